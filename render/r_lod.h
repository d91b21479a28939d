// Far terrain of the render session: the data flow into the LOD cache (chunks downsampled on arrival and on
// unload, records read back from the disk cache, synthetic chunks built from the server's height regions), the
// far-terrain slots meshed on the LOD pool and installed into GPU buffers, and their draws in the scene pass.
//
// One state per process (g_r_lod, r_lod_stream.cpp), live between r_lod_session_begin and r_lod_session_end.
// Threads: the session calls, r_lod_update, the draws and the chunk-unload hook run on the main thread; the
// chunk-arrival and height hooks run on the client network's worker and only append or submit; the jobs run on
// the session's LOD pool and touch only the LOD cache (its own mutex), the done list (the far-terrain mutex) and
// the mesh done list (the mesh-result mutex). Lock order: the two mutexes are never held together.
//
// Tables a server can grow have hard caps: the arrival queue (R_LOD_ARRIVALS_MAX) and the done list
// (R_LOD_DONE_MAX) refuse what does not fit, the slot index, the column marks and the re-request queue are capped
// in render/r_lod_internal.h, and the disk key list holds at most R_LOD_DISK_KEYS_MAX keys.
#pragma once

#include "client/vulkan.h"
#include "render/camera.h"
#include "world/cell.h"

#include <cstdint>

struct r_lod_stats_t {
    uint32_t cached_chunks;
    uint32_t absent_levels; // uniform levels of the cached chunks (no array)
    uint64_t cache_bytes;
    uint32_t queued_arrivals;
    uint32_t downsample_jobs;
    uint32_t slots;
    uint32_t mesh_jobs;
    uint32_t visible_slots;
    uint32_t disk_keys_waiting;
    uint32_t disk_loads;    // records read back from the disk cache into the LOD cache this session
    uint32_t installs;      // meshes installed this session
    uint64_t trimmed_bytes; // cache bytes right after the last update's trim (at most the budget)
};

// Starts far terrain for the session; true when it runs (also when it already did).
bool r_lod_session_begin(void);
// Removes the chunk and height hooks from the client network.
void r_lod_hooks_detach(void);
// Tears everything down (pools must already be stopped, the GPU idle).
void r_lod_session_end(void);
// Per-frame work; r is the full-detail render distance.
void r_lod_update(int32_t cx, int32_t cy, int32_t cz, uint16_t dimension, int32_t r);
void r_lod_stats_get(r_lod_stats_t *out);

// ---- drawing (main thread, while the scene pass records)

void r_lod_draw_hide(void);
// Culls the slots against the view-projection (absolute), leaves out what the full-detail chunks cover within g and
// lies on closed sides, and orders the visible slots far to near.
void r_lod_draw_prepare(const float view_proj[16], const r_camera_t *camera, int32_t cx, int32_t cy, int32_t cz,
                        int32_t g, uint32_t side_mask);
// Records the meshes of one material slot of the visible slots (opaque: slot order; translucent: far to near).
void r_lod_opaque_draw(VkCommandBuffer cb, VkPipelineLayout layout, int16_t material, const uint8_t push[128],
                       uint32_t flags);
void r_lod_translucent_draw(VkCommandBuffer cb, VkPipelineLayout layout, int16_t material, const uint8_t push[128],
                            uint32_t flags);
float r_lod_far_plane(void);
// Far terrain runs this session and has a distance to draw.
bool r_lod_drawing(void);
bool r_lod_floor_y_get(int32_t *y);
