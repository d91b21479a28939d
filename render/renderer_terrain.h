// The render session's chunk slots, mesh jobs and terrain drawing.
//
// One chunk render slot per chunk near the camera that the client holds. Each frame the world update evicts
// slots out of range, creates slots for newly held chunks, watches revisions and neighbours, and hands dirty
// slots to the mesh workers (_chunk_dispatch). A job freezes what the mesher needs (27 snapshot views, the
// sky-roof mask, the tint slot, the bricks to mesh and the slot's brick cache, which travels with the job) and
// runs on the mesh pool (one task per chunk, or one per brick for 8 or more dirty bricks) or on the edit lane.
// The worker that finishes a job assembles the merged per-material streams and pushes the job on the done list;
// _mesh_reap installs finished jobs into their slots within a per-frame budget, uploading the streams into GPU
// buffers, and the scene pass draws every slot's groups with the render materials.
//
// Threads: everything here runs on the main thread except the job tasks, which read only the job, its
// snapshots and the session's read-only tables, and push on the done list under the session's done mutex.
// Old buffers are freed three frames late through the session's deferred-free list.
#pragma once

#include "client/vulkan.h"
#include "render/mesher.h"
#include "render/renderer_terrain_internal.h"
#include "world/cell.h"

#include <cstddef>
#include <cstdint>

struct chunk_snapshot_t;
struct light_volume_t;
struct thread_pool_t;
struct gpu_allocation_t;

// One material's geometry of a slot on the GPU.
struct r_mesh_group_t {
    VkBuffer vertices;
    gpu_allocation_t *vertices_allocation;
    VkBuffer indices;
    gpu_allocation_t *indices_allocation;
    uint32_t index_count;
    uint32_t ranges[65]; // first index of each brick's range, then the total
};

struct r_chunk_slot_t {
    chunk_pos_t pos;
    r_mesh_group_t groups[MESH_MATERIAL_SLOTS];
    mesh_brick_t *brick_cache; // 64 bricks; null while a job holds it or before the first mesh
    uint64_t pending_bricks;   // bricks to mesh at the next dispatch (0: all)
    uint64_t occupied;         // bricks holding geometry at the last install
    uint16_t visibility[64];
    uint32_t neighbours; // 27 bits, (dx+1) + 3 (dz+1) + 9 (dy+1)
    uint32_t revision;
    uint64_t retry_at_ms;
    uint64_t throttle_until_ms;
    uint64_t installed_frame; // renderer frame of the last install
    uint8_t idle;
    uint8_t dirty;
    uint8_t urgent;
    uint8_t meshed;
    uint8_t remesh_needed;
    uint8_t edit_pending;
};

struct r_mesh_job_t {
    chunk_pos_t pos;
    const chunk_t *views[27];
    chunk_snapshot_t *snapshots[27];
    uint8_t ambient_occlusion;
    uint8_t edit_lane;
    uint8_t ok;
    uint64_t sky_roof[R_SKY_ROOF_WORDS];
    uint64_t dirty_bricks;
    uint8_t tint_slot;
    mesh_data_t result;
    mesh_brick_t *brick_cache;
    mesh_stream_t merged[MESH_MATERIAL_SLOTS];
    uint32_t brick_starts[MESH_MATERIAL_SLOTS][65];
    uint64_t sky_lit;
    uint16_t visibility[64];
    uint32_t neighbours;
    r_mesh_job_t *next;
    light_volume_t *light;
    int32_t pending; // atomic (brick-split path)
    int32_t failures;
    uint64_t start_us;
};

// What the dispatch needs from outside: replaced by tests to run dispatch with a fake store and pools.
struct r_terrain_env_t {
    chunk_store_t *(*store)(void);
    bool (*submit)(thread_pool_t *pool, void (*fn)(void *), void *user);
};

// Passes of the scene that other pieces of the renderer record around the terrain; a null entry is skipped. The
// matrix is the camera-relative view-projection of the frame (geometry given relative to the camera position).
struct r_frame_passes_t {
    void (*far_opaque)(VkCommandBuffer cb, const float view_proj[16]);      // far terrain, after the near opaque
    void (*far_translucent)(VkCommandBuffer cb, const float view_proj[16]); // far terrain, before the near translucent
    void (*atmosphere)(VkCommandBuffer cb, const float view_proj[16]);      // end of the scene: world overlays
    void (*before_scene)(VkCommandBuffer cb); // outside rendering, before the scene: weather map, cloud shadow map
    void (*sky)(VkCommandBuffer cb, uint8_t offscreen); // right after the sky: celestials, the weather's sky layer
    // After the off-screen scene pass (colour still a colour attachment): clouds, sun shafts, world overlays.
    void (*after_scene)(VkCommandBuffer cb, const struct r_bloom_scene_t *scene);
};

// The terrain's part of the render session.
struct r_terrain_t {
    r_chunk_slot_t *slots;
    uint32_t slot_count;
    uint32_t slot_capacity;
    r_mesh_job_t *done; // newest first, under g_renderer.done_mutex
    uint32_t jobs_in_flight;
    int32_t ao_seen;
    uint64_t neighbours_checked_ms;
    uint32_t installs;
    uint64_t bricks_meshed;
    uint64_t draw_calls;
    uint64_t triangles;
    uint64_t culled; // slots left out by the frustum in the last frame
    r_terrain_env_t env;
    r_frame_passes_t passes;
};

extern r_terrain_t g_r_terrain;

// Installs the terrain's session hooks into the renderer (called once by renderer_init).
void r_terrain_hooks_install(void);

// Builds and queues a mesh job for the chunk (edit: the edit lane). False, with nothing borrowed, without a
// store, when the centre chunk exists without a published snapshot, or when the pool refuses the task.
bool _chunk_dispatch(chunk_pos_t pos, uint8_t edit);
// Merges the job's new bricks into its brick cache and builds the merged per-material streams.
void _mesh_job_assemble(r_mesh_job_t *job);
// Releases what a job holds and frees it.
void _mesh_job_free(r_mesh_job_t *job);
// Installs finished jobs (main thread).
void _mesh_reap(void);
// Slot scheduling around the camera chunk (main thread).
void _slots_update(int32_t cx, int32_t cy, int32_t cz, int32_t radius);
// The slot at a position, or null.
r_chunk_slot_t *_slot_find(chunk_pos_t pos);
// Frees every slot and job (the session's pools are idle).
void _terrain_session_end(void);
// The slot holds an installed mesh.
bool r_chunk_slot_ready(const chunk_pos_t *pos);
// A host-visible buffer filled with the bytes.
bool r_buffer_upload(uint32_t usage, const void *bytes, uint64_t length, VkBuffer *buffer,
                     gpu_allocation_t **allocation);
