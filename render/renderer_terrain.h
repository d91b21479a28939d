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
    VkBuffer positions; // 3 x f32 per vertex for depth-only drawing; null for displacing materials
    gpu_allocation_t *positions_allocation;
    uint32_t index_count;
    uint32_t ranges[65]; // first index of each brick's range, then the total
};

struct r_chunk_slot_t {
    chunk_pos_t pos;
    r_mesh_group_t groups[MESH_MATERIAL_SLOTS];
    mesh_brick_t *brick_cache; // 64 bricks; null while a job holds it or before the first mesh
    uint64_t pending_bricks;   // bricks to mesh at the next dispatch (0: all)
    uint64_t occupied;         // bricks holding geometry at the last install
    uint64_t sky_lit;          // bricks with a vertex that sky light reaches
    uint64_t visible;          // bricks drawn in the last scene frame
    uint64_t far_visible;      // bricks drawn into the far shadow cascade in the last frame
    uint16_t visibility[64];
    uint32_t neighbours; // 27 bits, (dx+1) + 3 (dz+1) + 9 (dy+1)
    // Neighbours that were missing when some brick of the brick cache was meshed (same bits): those bricks have
    // faces hidden toward them and corners darkened as if they were full, so once one of them is present the next
    // job meshes every brick, whatever else made the slot dirty.
    uint32_t mesh_missing;
    uint32_t revision;
    uint64_t retry_at_ms;
    uint64_t throttle_until_ms;
    uint8_t emitter_seen;     // a light-emitter hint was around the chunk at its last change
    uint64_t installed_frame; // renderer frame of the last install
    uint8_t installed_bricks; // bricks the job of the last install meshed (1..64), for the mesher statistics
    uint8_t idle;
    uint8_t dirty;
    uint8_t urgent;
    uint8_t meshed;
    uint8_t remesh_needed;
    uint8_t edit_pending;
    uint8_t in_view;   // inside the last drawn frame's frustum when last checked
    uint8_t tint_slot; // the climate tint slot the last job of the slot took
    // Moving cells of the last jobs: the bricks they touched and when their motion is over (0: none), after which
    // those bricks are meshed again without them (render/r_motion_settle.h).
    uint64_t motion_bricks;
    uint64_t motion_until_ms;
};

// A buffer of a finished mesh prepared off the main thread: the device-local buffer, and the staging buffer whose
// copy into it the install queues (null when the device-local memory is host-visible and took the bytes itself).
struct r_staged_buffer_t {
    VkBuffer buffer;
    gpu_allocation_t *allocation;
    VkBuffer staging;
    gpu_allocation_t *staging_allocation;
    uint64_t size;
};

struct r_mesh_job_t {
    chunk_pos_t pos;
    const chunk_t *views[27];
    chunk_snapshot_t *snapshots[27];
    uint8_t ambient_occlusion;
    uint8_t edit_lane;
    uint8_t ok;
    uint64_t sky_roof[R_SKY_ROOF_WORDS]; // scouted by the worker before it meshes
    chunk_store_t *store;                // the store the job's chunks came from
    uint64_t dirty_bricks;
    uint8_t tint_slot;
    mesher_moving_cell_t *moving; // the chunk's moving cells at dispatch, by cell index; null when none
    uint32_t moving_count;
    mesh_data_t result;
    mesh_brick_t *brick_cache;
    mesh_stream_t merged[MESH_MATERIAL_SLOTS];
    float *positions[MESH_MATERIAL_SLOTS]; // per material 3 x f32 per merged vertex, or null
    uint32_t brick_starts[MESH_MATERIAL_SLOTS][65];
    // Per material: vertices, indices and positions already in GPU buffers (the merged arrays are then freed);
    // staged[m] is set only when every buffer of the material was prepared.
    r_staged_buffer_t buffers[MESH_MATERIAL_SLOTS][3];
    uint8_t staged[MESH_MATERIAL_SLOTS];
    uint8_t has_positions[MESH_MATERIAL_SLOTS];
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

// One entry of the scene's distance sort.
struct r_draw_sort_t {
    float distance_sq;
    uint32_t slot;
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
    // Scene statistics of the last frame.
    uint32_t visible_chunks;
    uint32_t visible_bricks;
    uint32_t hidden_bricks;  // removed by cave culling
    uint8_t open_directions; // cave culling's open sides (bit 0 -x .. 5 +z) for far terrain
    // Shadow statistics of the last frame, all 0 when the frame drew no shadow pass: the map size and quality the
    // pass drew with, the slots drawn into the far cascade, and the draws and triangles of both cascades.
    uint32_t shadow_size;
    int32_t shadow_quality;
    uint32_t shadow_chunks;
    uint32_t shadow_draws;
    uint64_t shadow_triangles;
    // Distance sort of the slots (farthest first) and what it was made for.
    r_draw_sort_t *sort;
    uint32_t sort_capacity;
    uint32_t sort_count; // 0 while unsorted: slot order
    uint32_t sort_generation;
    float sort_camera[3];
    uint32_t generation; // +1 whenever a slot is created or removed
    // The frustum of the last drawn frame (planes relative to frustum_origin), for the dispatch order.
    float frustum[6][4];
    double frustum_origin[3];
    uint8_t frustum_valid;
    // The mesher's statistics: running averages over installs, and the busy spell of the drained report.
    float avg_build_ms;
    float avg_light_ms;
    float avg_bricks;
    uint8_t busy;
    uint64_t busy_since_ms;
    uint64_t last_busy_ms;
    uint32_t installs_since_busy;
    r_terrain_env_t env;
};

extern r_terrain_t g_r_terrain;

// The terrain's state before the first session (called once by renderer_init).
void r_terrain_init(void);

// Most mesh jobs on the workers at once.
constexpr uint32_t R_MESH_JOBS_IN_FLIGHT_MAX = 32;

// The camera chunk's slot holds a mesh and has no job in flight (or was installed in this frame).
bool _camera_chunk_idle(void);
// Jobs waiting on the edit remesh lane.
size_t _edit_lane_backlog(void);
// The terrain environment with its defaults filled in (the client's chunk store, the thread pool).
const r_terrain_env_t &_env(void);
// The session's baked model tables.
r_terrain_models_t _models(void);
// Frees a brick cache (null is ignored).
void _brick_cache_free(mesh_brick_t *cache);
// Hands a group's buffers to the deferred frees and zeroes it.
void _group_free(r_mesh_group_t *group);
// Frees the job records kept for the next dispatches.
void _job_records_free(void);
// Frees cave culling's copy of the slots.
void _cull_slots_free(void);

// Builds and queues a mesh job for the chunk (edit: the edit lane). False, with nothing borrowed, without a
// store, when the centre chunk exists without a published snapshot, or when the pool refuses the task.
bool _chunk_dispatch(chunk_pos_t pos, uint8_t edit);
// Merges the job's new bricks into its brick cache and builds the merged per-material streams.
void _mesh_job_assemble(r_mesh_job_t *job);
// Puts a finished job's merged streams into GPU buffers on the worker that built it (nothing without a Vulkan
// context); a material whose buffers cannot be made keeps its arrays for the install to upload.
void _mesh_job_stage(r_mesh_job_t *job);
// Releases what a job holds and frees it.
void _mesh_job_free(r_mesh_job_t *job);
// Installs finished jobs (main thread).
void _mesh_reap(void);
// Slot scheduling around the camera chunk (main thread).
void _slots_update(int32_t cx, int32_t cy, int32_t cz, int32_t radius);
// The slot at a position, or null.
r_chunk_slot_t *_slot_find(chunk_pos_t pos);
// Marks the bricks of the session's slots that a local edit of the world cell changes (_chunk_remesh_cell over the
// slots and the session's baked models).
void _terrain_remesh_cell(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Frees every slot and job (the session's pools are idle).
void _terrain_session_end(void);
// From begin to end, mesh jobs that start go to the done list unbuilt (a session that ends drops its backlog);
// end returns how many did.
void _mesh_jobs_drop_begin(void);
uint32_t _mesh_jobs_drop_end(void);
// The slot holds an installed mesh.
bool r_chunk_slot_ready(const chunk_pos_t *pos);
// The memory pools that r_buffer_upload and r_buffer_stage take the session's buffers from (main thread, at a
// session's start; those that cannot be made leave their buffers to the allocator's shared blocks), and their end
// (renderer shutdown, no buffer of them alive). Memory the session's meshes used then never shares a block with
// anything that outlives the session, so the trim at its end gives every one of those blocks back.
void r_buffer_pools_make(void);
void r_buffer_pools_destroy(void);
// A host-visible buffer filled with the bytes.
bool r_buffer_upload(uint32_t usage, const void *bytes, uint64_t length, VkBuffer *buffer,
                     gpu_allocation_t **allocation);
// A device-local buffer filled through a staging buffer whose copy the next prepass records (the pending copies);
// the host-visible path when no device-local buffer can be made. False when staging fails (nothing is kept).
// Where the device-local memory is host-visible (integrated GPUs, software rasterisers) the bytes are written into
// the buffer directly and nothing is copied on the GPU.
bool r_buffer_upload_device(uint32_t usage, const void *bytes, uint64_t length, VkBuffer *buffer,
                            gpu_allocation_t **allocation);
// The first half of r_buffer_upload_device, safe on any thread: the device-local buffer and, unless it took the
// bytes itself, a filled staging buffer. False (nothing kept) when the device-local buffer or the staging fails;
// the caller then uploads on the main thread. r_staged_buffer_queue hands a staged buffer's copy to the pending
// copies (main thread; false, with both buffers destroyed, when the list cannot grow); r_staged_buffer_destroy
// destroys a staged buffer that is not installed.
bool r_buffer_stage(uint32_t usage, const void *bytes, uint64_t length, r_staged_buffer_t *out);
bool r_staged_buffer_queue(r_staged_buffer_t *staged);
void r_staged_buffer_destroy(r_staged_buffer_t *staged);
// Records the pending staging copies into the command buffer with one barrier before vertex input, and hands the
// staging buffers to the deferred frees.
void r_pending_copies_record(VkCommandBuffer cb);
// Drops the pending copies without recording them (session end, GPU idle).
void r_pending_copies_drop(void);

// ---- scene drawing

// The bricks of a chunk whose bounding spheres are not wholly outside the frustum; 0 when the chunk's own sphere
// is outside. The planes are in coordinates relative to origin (the camera position for camera-relative planes).
uint64_t _chunk_brick_mask(const float planes[6][4], chunk_pos_t pos, const double origin[3]);
// Orders sort entries farthest first (1 when a is nearer, -1 when farther, 0 when equal).
int _draw_sort_cmp(const r_draw_sort_t *a, const r_draw_sort_t *b);
// Rebuilds the distance sort when the slot set changed or the camera moved 4 blocks or more since the last one.
void _draw_sort_update(const float camera[3]);
// The bricks each slot draws this frame: the frustum mask within the render distance of the camera chunk, then
// cave culling unless it is off. Fills the slots' visible masks, the statistics and the open directions.
void _scene_visibility(const float planes[6][4], const double camera[3], const int32_t camera_chunk[3],
                       int32_t render_distance, bool cave_culling);

// ---- sun shadows

// The shadow pass over the slots into this frame's shadow target (prepass, outside any rendering).
struct r_shadow_pass_t {
    const float *far_matrix;  // light matrix of the far cascade (layer 1)
    const float *near_matrix; // of the near cascade (layer 0), or null when it is off
    uint32_t far_size;
    uint32_t near_size;
    int32_t quality;  // the shadow quality the frame draws with (1..3)
    bool buried;      // the far cascade also takes bricks no sky light reaches
    bool cast_buried; // the near cascade does ("graphics.shadow_cast_buried")
    bool players;     // other players cast shadows (quality 2 and 3)
};
// The shadow statistics are zeroed first and filled by the pass; a null pass (no shadows this frame) leaves them 0.
void _shadow_pass_record(VkCommandBuffer cb, const r_shadow_pass_t *pass);

// ---- movement hold

// Whether the player's movement waits this frame: before the world is ready to show, and while the chunk of the
// feet or the one below them is not in the store (the player would otherwise fall into space that is not there
// yet; in god mode the player flies through it and nothing waits).
bool r_movement_hold(chunk_store_t *store, bool ready, bool god, double x, double y, double z);
