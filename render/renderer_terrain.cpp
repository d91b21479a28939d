// Chunk slots, mesh jobs, installs and the terrain draw of the render session.
#include "render/renderer_terrain.h"

#include "client/gpu_memory.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "render/camera.h"
#include "render/msaa.h"
#include "render/r_lod.h"
#include "render/r_lod_internal.h"
#include "render/r_motion_settle.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

r_terrain_t g_r_terrain;

namespace {

constexpr const char *_TAG = "Renderer";
constexpr uint64_t _ALL_BRICKS = ~0ull;
constexpr uint32_t _DISPATCH_PER_FRAME = 16;
constexpr uint32_t _IN_FLIGHT_MAX = 32;
constexpr uint32_t _INSTALLS_PER_FRAME = 6;
constexpr uint64_t _UPLOAD_BYTES_PER_FRAME = 0xFFFFFF;
constexpr uint64_t _RETRY_MS = 2500;
constexpr uint64_t _THROTTLE_MS = 250;
constexpr uint32_t _MOTION_RECENT_MS = 600;
constexpr uint64_t _NEIGHBOURS_EVERY_MS = 200;
constexpr uint32_t _NEIGHBOURS_ALL = 0x7FFFFFF;
constexpr float _IN_VIEW_RADIUS = 80.0f;
constexpr int32_t _SKY_BELOW_MIN = 2;
constexpr int32_t _SKY_BELOW_MAX = 18;

struct _brick_task_t {
    r_mesh_job_t *job;
    uint32_t brick;
};

chunk_store_t *_default_store(void) {
    client_network_t *network = client_network_get();
    return network ? client_network_chunk_store_get(network) : nullptr;
}

bool _default_submit(thread_pool_t *pool, void (*fn)(void *), void *user) {
    return pool && thread_pool_submit(pool, fn, user);
}

const r_terrain_env_t &_env(void) {
    if (!g_r_terrain.env.store) {
        g_r_terrain.env.store = _default_store;
    }
    if (!g_r_terrain.env.submit) {
        g_r_terrain.env.submit = _default_submit;
    }
    return g_r_terrain.env;
}

r_terrain_models_t _models(void) {
    return {g_renderer.block_models, g_renderer.block_model_count, g_renderer.shape_models,
            g_renderer.shape_model_count};
}

void _done_push(r_mesh_job_t *job) {
    thread_mutex_lock(&g_renderer.done_mutex);
    job->next = g_r_terrain.done;
    g_r_terrain.done = job;
    thread_mutex_unlock(&g_renderer.done_mutex);
}

void _snapshots_release(r_mesh_job_t *job) {
    for (uint32_t i = 0; i < 27; ++i) {
        if (job->snapshots[i]) {
            chunk_snapshot_release(job->snapshots[i]);
        }
        job->snapshots[i] = nullptr;
        job->views[i] = nullptr;
    }
}

void _merged_free(r_mesh_job_t *job) {
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        mem_free(job->merged[m].vertices);
        mem_free(job->merged[m].indices);
        mem_free(job->positions[m]);
        job->merged[m] = mesh_stream_t{};
        job->positions[m] = nullptr;
    }
}

void _brick_cache_free(mesh_brick_t *cache) {
    if (!cache) {
        return;
    }
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        mesh_brick_free(&cache[b]);
    }
    mem_free(cache);
}

// The roof over the chunk's columns, read from the store on the worker: it walks up to 17 chunks above each of the
// nine columns and may have to judge their cells, which the main thread should not wait for.
void _job_scout(r_mesh_job_t *job) {
    const r_terrain_models_t models = _models();
    _sky_roof_scout(job->store, job->pos, &models, job->sky_roof);
}

void _job_run(void *user) {
    r_mesh_job_t *job = static_cast<r_mesh_job_t *>(user);
    job->start_us = time_monotonic_us_get();
    _job_scout(job);
    job->ok = mesher_build_chunk(job->views, g_renderer.block_models, g_renderer.block_model_count,
                                 g_renderer.shape_models, g_renderer.shape_model_count, g_renderer.material_map,
                                 job->ambient_occlusion, &g_renderer.dim.physics, job->sky_roof, job->tint_slot,
                                 job->dirty_bricks, job->moving, job->moving_count, &job->result)
                  ? 1
                  : 0;
    _mesh_job_assemble(job);
    _mesh_job_stage(job);
    _done_push(job);
}

// One brick of a split job; the thread that brings the pending count to 0 finishes the job.
void _brick_mesh(r_mesh_job_t *job, uint32_t brick) {
    if (!mesher_build_brick(job->views, g_renderer.block_models, g_renderer.block_model_count, g_renderer.shape_models,
                            g_renderer.shape_model_count, g_renderer.material_map, job->ambient_occlusion,
                            &g_renderer.dim.physics, job->light, job->tint_slot, brick, job->moving, job->moving_count,
                            &job->result.bricks[brick])) {
        std::atomic_ref<int32_t>(job->failures).fetch_add(1);
    }
}

void _job_pending_drop(r_mesh_job_t *job) {
    if (std::atomic_ref<int32_t>(job->pending).fetch_sub(1) != 1) {
        return;
    }
    job->ok = std::atomic_ref<int32_t>(job->failures).load() == 0 ? 1 : 0;
    mem_free(job->light);
    job->light = nullptr;
    _mesh_job_assemble(job);
    _mesh_job_stage(job);
    job->result.build_us = static_cast<uint32_t>(time_monotonic_us_get() - job->start_us);
    _done_push(job);
}

void _brick_run(void *user) {
    _brick_task_t *task = static_cast<_brick_task_t *>(user);
    r_mesh_job_t *job = task->job;
    const uint32_t brick = task->brick;
    mem_free(task);
    _brick_mesh(job, brick);
    _job_pending_drop(job);
}

void _prep_run(void *user) {
    r_mesh_job_t *job = static_cast<r_mesh_job_t *>(user);
    job->start_us = time_monotonic_us_get();
    _job_scout(job);
    job->light =
        mesher_light_compute(job->views, g_renderer.block_models, g_renderer.block_model_count, g_renderer.shape_models,
                             g_renderer.shape_model_count, &g_renderer.dim.physics, job->sky_roof);
    job->result.light_us = static_cast<uint32_t>(time_monotonic_us_get() - job->start_us);
    job->result.material_map = g_renderer.material_map;
    job->result.bricks_meshed = static_cast<uint32_t>(__builtin_popcountll(job->dirty_bricks));
    std::atomic_ref<int32_t>(job->pending).store(static_cast<int32_t>(job->result.bricks_meshed) + 1);
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        if (!(job->dirty_bricks >> b & 1)) {
            continue;
        }
        _brick_task_t *task = static_cast<_brick_task_t *>(mem_alloc(sizeof(_brick_task_t)));
        if (task) {
            task->job = job;
            task->brick = b;
            if (_env().submit(g_renderer.mesh_pool, _brick_run, task)) {
                continue;
            }
            mem_free(task);
        }
        _brick_mesh(job, b);
        _job_pending_drop(job);
    }
    _job_pending_drop(job);
}

void _group_free(r_mesh_group_t *group) {
    if (group->vertices || group->indices) {
        _defer_free_pair(group->vertices, group->vertices_allocation, group->indices, group->indices_allocation);
    }
    if (group->positions) {
        _defer_free_pair(group->positions, group->positions_allocation, VK_NULL_HANDLE, nullptr);
    }
    *group = r_mesh_group_t{};
}

void _slot_free(r_chunk_slot_t *slot) {
    for (r_mesh_group_t &group : slot->groups) {
        _group_free(&group);
    }
    _brick_cache_free(slot->brick_cache);
    slot->brick_cache = nullptr;
}

uint32_t _neighbours_of(chunk_store_t *store, chunk_pos_t pos) {
    uint32_t mask = 0;
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dz = -1; dz <= 1; ++dz) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                if (chunk_store_contains(store, {pos.x + dx, pos.y + dy, pos.z + dz})) {
                    mask |= 1u << ((dx + 1) + 3 * (dz + 1) + 9 * (dy + 1));
                }
            }
        }
    }
    return mask;
}

uint64_t _job_bytes(const r_mesh_job_t *job) {
    uint64_t bytes = 0;
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        const mesh_stream_t &s = job->merged[m];
        if (s.index_count) {
            bytes += static_cast<uint64_t>(s.index_count) * 4 + static_cast<uint64_t>(s.vertex_count) * 64;
            bytes += job->has_positions[m] ? static_cast<uint64_t>(s.vertex_count) * 12 : 0;
        }
    }
    return bytes;
}

void _job_install(r_mesh_job_t *job, uint64_t now) {
    r_chunk_slot_t *slot = _slot_find(job->pos);
    if (!slot) {
        return;
    }
    _brick_cache_free(slot->brick_cache);
    slot->brick_cache = job->brick_cache;
    job->brick_cache = nullptr;
    slot->idle = 1;
    if (!job->ok) {
        // A failed job comes back for another try with the bricks it was asked for.
        slot->pending_bricks = slot->brick_cache ? (slot->pending_bricks | job->dirty_bricks) : 0;
        slot->dirty = 1;
        return;
    }
    g_r_terrain.installs += 1;
    g_r_terrain.installs_since_busy += 1;
    g_r_terrain.bricks_meshed += static_cast<uint64_t>(__builtin_popcountll(job->dirty_bricks));
    _queries_mesh_job_note(job->result.build_us, job->result.light_us, job->result.bricks_meshed);
    if (job->result.build_us) {
        r_terrain_t &t = g_r_terrain;
        t.avg_build_ms += (static_cast<float>(job->result.build_us) / 1000.0f - t.avg_build_ms) * 0.125f;
        t.avg_light_ms += (static_cast<float>(job->result.light_us) / 1000.0f - t.avg_light_ms) * 0.125f;
        t.avg_bricks += (static_cast<float>(__builtin_popcountll(job->dirty_bricks)) - t.avg_bricks) * 0.125f;
    }
    if (job->neighbours != _NEIGHBOURS_ALL) {
        slot->retry_at_ms = now + _RETRY_MS;
    }
    const uint32_t missing = ~job->neighbours & _NEIGHBOURS_ALL;
    slot->mesh_missing = job->dirty_bricks == _ALL_BRICKS ? missing : (slot->mesh_missing | missing);
    slot->occupied = 0;
    slot->sky_lit = job->sky_lit;
    memcpy(slot->visibility, job->visibility, sizeof(slot->visibility));
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        r_mesh_group_t *group = &slot->groups[m];
        _group_free(group);
        const mesh_stream_t &s = job->merged[m];
        if (!s.index_count) {
            continue;
        }
        if (job->staged[m]) {
            // Prepared by the worker: the buffers change hands, and staged bytes still to be copied are queued.
            r_staged_buffer_t *b = job->buffers[m];
            bool queued = true;
            for (uint32_t k = 0; k < 3; ++k) {
                queued = (!b[k].buffer || !b[k].staging || r_staged_buffer_queue(&b[k])) && queued;
            }
            group->vertices = b[0].buffer;
            group->vertices_allocation = b[0].allocation;
            group->indices = b[1].buffer;
            group->indices_allocation = b[1].allocation;
            group->positions = b[2].buffer;
            group->positions_allocation = b[2].allocation;
            memset(b, 0, sizeof(job->buffers[m]));
            job->staged[m] = 0;
            if (!queued) {
                logger_log(LOG_WARN, _TAG, "Chunk (%d, %d, %d): upload of material %u failed", job->pos.x, job->pos.y,
                           job->pos.z, m);
                _group_free(group);
                continue;
            }
        } else if (!r_buffer_upload_device(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, s.vertices, uint64_t{s.vertex_count} * 64,
                                           &group->vertices, &group->vertices_allocation) ||
                   !r_buffer_upload_device(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, s.indices, uint64_t{s.index_count} * 4,
                                           &group->indices, &group->indices_allocation) ||
                   (job->positions[m] && !r_buffer_upload_device(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, job->positions[m],
                                                                 uint64_t{s.vertex_count} * 12, &group->positions,
                                                                 &group->positions_allocation))) {
            logger_log(LOG_WARN, _TAG, "Chunk (%d, %d, %d): upload of material %u failed", job->pos.x, job->pos.y,
                       job->pos.z, m);
            _group_free(group);
            continue;
        }
        group->index_count = s.index_count;
        memcpy(group->ranges, job->brick_starts[m], sizeof(group->ranges));
        for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
            if (group->ranges[b + 1] > group->ranges[b]) {
                slot->occupied |= 1ull << b;
            }
        }
    }
    slot->meshed = 1;
    slot->installed_frame = g_renderer.frame;
    slot->installed_bricks = static_cast<uint8_t>(__builtin_popcountll(job->dirty_bricks));
}

// ---- cave culling's copy of the slots, kept between frames so that a frame allocates nothing for it

struct _cull_slots_t {
    r_cull_slot_t *entries;
    uint32_t capacity;
};
_cull_slots_t s_cull{};

r_cull_slot_t *_cull_slots(uint32_t count) {
    if (count > s_cull.capacity) {
        uint32_t capacity = s_cull.capacity ? s_cull.capacity : 64;
        while (capacity < count) {
            capacity *= 2;
        }
        void *grown = mem_realloc(s_cull.entries, sizeof(r_cull_slot_t) * capacity);
        if (!grown) {
            return nullptr;
        }
        s_cull.entries = static_cast<r_cull_slot_t *>(grown);
        s_cull.capacity = capacity;
    }
    return s_cull.entries;
}

void _cull_slots_free(void) {
    mem_free(s_cull.entries);
    s_cull = _cull_slots_t{};
}

// ---- pending staging copies

struct _pending_copy_t {
    VkBuffer staging;
    gpu_allocation_t *staging_allocation;
    VkBuffer device;
    uint64_t size;
};

struct _pending_copies_t {
    _pending_copy_t *entries;
    uint32_t count;
    uint32_t capacity;
};
_pending_copies_t s_pending{};

bool _pending_push(const _pending_copy_t &copy) {
    if (s_pending.count == s_pending.capacity) {
        const uint32_t capacity = s_pending.capacity ? s_pending.capacity * 2 : 64;
        void *grown = mem_realloc(s_pending.entries, capacity * sizeof(_pending_copy_t));
        if (!grown) {
            return false;
        }
        s_pending.entries = static_cast<_pending_copy_t *>(grown);
        s_pending.capacity = capacity;
    }
    s_pending.entries[s_pending.count++] = copy;
    return true;
}

// ---- scene drawing

constexpr uint32_t _PUSH_BYTES = 128;

// The scene push block as the block shaders read it: camera-relative view-projection, the mesh origin relative to
// the camera with the render flags in its fourth float, then the frame's light (r_scene_push_light).
struct _scene_push_t {
    float view_proj[16];
    float origin[3];
    float flags;
    uint8_t light[R_SCENE_LIGHT_BYTES];
};
static_assert(sizeof(_scene_push_t) == _PUSH_BYTES);

float _render_flags(void) {
    return (config_bool_get("graphics.fullbright") ? 1.0f : 0.0f) + (r_msaa_samples() > 1 ? 32.0f : 0.0f);
}

// Draws one slot's mesh of one material: the visible bricks, adjacent ones merged into one indexed draw.
void _chunk_material_draw(VkCommandBuffer cb, const r_chunk_slot_t &slot, const r_mesh_group_t &group,
                          _scene_push_t *push, uint64_t *draws, uint64_t *triangles) {
    r_brick_run_t runs[R_BRICK_RUNS_MAX];
    const uint32_t count = _brick_runs_merge(group.ranges, slot.visible, runs);
    if (count == 0) {
        return;
    }
    push->origin[0] = static_cast<float>(slot.pos.x * 64.0 - g_renderer.camera.position[0]);
    push->origin[1] = static_cast<float>(slot.pos.y * 64.0 - g_renderer.camera.position[1]);
    push->origin[2] = static_cast<float>(slot.pos.z * 64.0 - g_renderer.camera.position[2]);
    vkCmdPushConstants(cb, g_renderer.block_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       _PUSH_BYTES, push);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &group.vertices, &offset);
    vkCmdBindIndexBuffer(cb, group.indices, 0, VK_INDEX_TYPE_UINT32);
    for (uint32_t r = 0; r < count; ++r) {
        vkCmdDrawIndexed(cb, runs[r].index_count, 1, runs[r].first_index, 0, 0);
        *draws += 1;
        *triangles += runs[r].index_count / 3;
    }
}

// Frustum test of cave culling for bricks of chunks without a slot: planes relative to the camera.
struct _relative_planes_t {
    const float (*planes)[4];
    double origin[3];
};

bool _relative_sphere_out(void *user, float x, float y, float z, float radius) {
    const _relative_planes_t *p = static_cast<const _relative_planes_t *>(user);
    return r_frustum_sphere_out(p->planes, static_cast<float>(x - p->origin[0]), static_cast<float>(y - p->origin[1]),
                                static_cast<float>(z - p->origin[2]), radius);
}

// The slot indices in drawing order for a walk: nearest first (backwards) or farthest first (forwards).
uint32_t _sorted_slot(uint32_t i, bool nearest_first) {
    const uint32_t n = g_r_terrain.slot_count;
    if (g_r_terrain.sort_count != n || !g_r_terrain.sort) {
        return i;
    }
    return g_r_terrain.sort[nearest_first ? n - 1 - i : i].slot;
}

// One material's slots: opaque nearest first with the material's far terrain after them, see-through farthest
// first with its far terrain before them (far_terrain: far terrain was prepared for this frame).
void _material_pass(VkCommandBuffer cb, uint32_t m, bool nearest_first, bool far_terrain, _scene_push_t *push,
                    uint64_t *draws, uint64_t *triangles) {
    const r_material_t &material = g_renderer.materials[m];
    VkPipeline pipeline = material.pipeline;
    if (m == static_cast<uint32_t>(g_renderer.default_material) && g_renderer.wireframe_pipeline &&
        config_bool_get("graphics.wireframe")) {
        pipeline = g_renderer.wireframe_pipeline;
    }
    bool bound = false;
    const bool translucent = g_renderer.materials[m].translucent != 0;
    if (far_terrain && translucent) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        bound = true;
        r_lod_translucent_draw(cb, g_renderer.block_layout, static_cast<int16_t>(m),
                               reinterpret_cast<const uint8_t *>(push), 0);
    }
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        const r_chunk_slot_t &slot = g_r_terrain.slots[_sorted_slot(i, nearest_first)];
        const r_mesh_group_t &group = slot.groups[m];
        if (!group.index_count || !slot.visible) {
            continue;
        }
        if (!bound) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            bound = true;
        }
        _chunk_material_draw(cb, slot, group, push, draws, triangles);
    }
    if (far_terrain && !translucent) {
        // Far terrain is drawn with the material's own pipeline, not the wireframe one.
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, material.pipeline);
        r_lod_opaque_draw(cb, g_renderer.block_layout, static_cast<int16_t>(m), reinterpret_cast<const uint8_t *>(push),
                          0);
    }
}

// The scene's terrain: visibility, then the opaque materials nearest first with far terrain behind them, then the
// see-through materials farthest first (liquids and gases before see-through solids).
void _terrain_scene_draw(VkCommandBuffer cb) {
    vk_context_t *vk = g_renderer.vk;
    if (!vk || !g_renderer.block_layout) {
        return;
    }
    const float aspect = r_view_aspect();
    const float fov = r_view_fov();
    _scene_push_t push{};
    const float lod_far = r_lod_far_plane();
    r_camera_view_proj_rel(&g_renderer.camera, aspect, fov, lod_far > R_CAMERA_FAR_MIN ? lod_far : R_CAMERA_FAR_MIN,
                           push.view_proj);
    push.flags = _render_flags();
    r_scene_push_light(push.light);
    VkViewport viewport{0, 0, static_cast<float>(vk->width), static_cast<float>(vk->height), 0, 1};
    VkRect2D scissor{{0, 0}, {vk->width, vk->height}};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_renderer.block_layout, 0, 1,
                            &g_renderer.frame_sets[vk->frame_index % VK_FRAMES_IN_FLIGHT], 0, nullptr);

    float planes[6][4];
    r_frustum_extract(push.view_proj, planes);
    const double camera[3] = {g_renderer.camera.position[0], g_renderer.camera.position[1],
                              g_renderer.camera.position[2]};
    memcpy(g_r_terrain.frustum, planes, sizeof(planes));
    memcpy(g_r_terrain.frustum_origin, camera, sizeof(camera));
    g_r_terrain.frustum_valid = 1;
    const int64_t distance = config_int_get("graphics.render_distance");
    _draw_sort_update(g_renderer.camera.position);
    _scene_visibility(planes, camera, g_renderer.camera_chunk, static_cast<int32_t>(distance),
                      !config_bool_get("graphics.cave_culling_off"));
    // Far terrain beyond the render distance, on the sides the cave walk left open.
    const bool far_terrain = config_bool_get("graphics.lod") && r_lod_drawing();
    if (far_terrain) {
        float absolute[16];
        r_camera_view_proj(&g_renderer.camera, aspect, fov, lod_far > R_CAMERA_FAR_MIN ? lod_far : R_CAMERA_FAR_MIN,
                           absolute);
        r_lod_draw_prepare(absolute, &g_renderer.camera, g_renderer.camera_chunk[0], g_renderer.camera_chunk[1],
                           g_renderer.camera_chunk[2], distance > 0 ? static_cast<int32_t>(distance) : 1,
                           g_r_terrain.open_directions);
    } else {
        r_lod_draw_hide();
    }

    uint64_t draws = 0, triangles = 0;
    const uint32_t materials = g_renderer.material_count < R_MATERIALS_MAX ? g_renderer.material_count : 0;
    for (uint32_t m = 0; m < materials; ++m) {
        if (!g_renderer.materials[m].translucent && g_renderer.materials[m].pipeline) {
            _material_pass(cb, m, true, far_terrain, &push, &draws, &triangles);
        }
    }
    if (g_r_terrain.passes.players) {
        g_r_terrain.passes.players(cb, &push);
    }
    // Items lying in the world draw after the near opaque terrain, before far terrain and see-through layers.
    if (g_r_terrain.passes.items) {
        g_r_terrain.passes.items(cb, push.view_proj);
    }
    if (g_r_terrain.passes.outline) {
        g_r_terrain.passes.outline(cb, push.view_proj);
    }
    // The sky fills what the opaque scene left at the far plane; the see-through layers blend over it.
    r_scene_sky_record(cb);
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_renderer.block_layout, 0, 1,
                            &g_renderer.frame_sets[vk->frame_index % VK_FRAMES_IN_FLIGHT], 0, nullptr);
    for (uint32_t round = 0; round < 2; ++round) {
        for (uint32_t m = 0; m < materials; ++m) {
            const r_material_t &material = g_renderer.materials[m];
            if (material.translucent && material.pipeline && (round == 0) == (material.phase != 0)) {
                _material_pass(cb, m, false, far_terrain, &push, &draws, &triangles);
            }
        }
    }
    if (g_r_terrain.passes.borders) {
        g_r_terrain.passes.borders(cb, push.view_proj);
    }
    if (g_r_terrain.passes.atmosphere) {
        g_r_terrain.passes.atmosphere(cb, push.view_proj);
    }
    g_r_terrain.draw_calls = draws;
    g_r_terrain.triangles = triangles;
}

// ---- shadow pass

void _shadow_barrier(VkCommandBuffer cb, VkImage image, bool to_attachment) {
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    if (to_attachment) {
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        barrier.dstStageMask =
            VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        barrier.dstAccessMask =
            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    } else {
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 2};
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cb, &dependency);
}

struct _shadow_push_t {
    float light[16];
    float origin[4];
};
static_assert(sizeof(_shadow_push_t) == 80);

// One cascade: every slot's bricks inside the cascade's box (and reached by sky light unless buried bricks cast
// too), every opaque material's positions, visible bricks merged into runs.
void _shadow_cascade_draw(VkCommandBuffer cb, VkImageView view, uint32_t size, const float matrix[16], bool buried,
                          bool far_cascade, bool players) {
    VkRenderingAttachmentInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    depth.imageView = view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    depth.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {size, size}};
    rendering.layerCount = 1;
    rendering.pDepthAttachment = &depth;
    vkCmdBeginRendering(cb, &rendering);
    const VkViewport viewport{0, 0, static_cast<float>(size), static_cast<float>(size), 0, 1};
    const VkRect2D scissor{{0, 0}, {size, size}};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_renderer.shadow_pipeline);
    _shadow_push_t push{};
    memcpy(push.light, matrix, sizeof(push.light));
    vkCmdPushConstants(cb, g_renderer.shadow_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 64, push.light);
    float planes[6][4];
    r_frustum_extract(matrix, planes);
    static const double _ZERO[3] = {0.0, 0.0, 0.0};
    const uint32_t materials = g_renderer.material_count < R_MATERIALS_MAX ? g_renderer.material_count : 0;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t &slot = g_r_terrain.slots[i];
        const uint64_t mask = _chunk_brick_mask(planes, slot.pos, _ZERO) & (buried ? _ALL_BRICKS : slot.sky_lit);
        if (far_cascade) {
            slot.far_visible = mask;
            g_r_terrain.shadow_chunks += mask ? 1 : 0;
        }
        if (!mask) {
            continue;
        }
        bool origin_pushed = false;
        for (uint32_t m = 0; m < materials; ++m) {
            const r_mesh_group_t &group = slot.groups[m];
            if (g_renderer.materials[m].translucent || !group.index_count || !group.positions) {
                continue;
            }
            r_brick_run_t runs[R_BRICK_RUNS_MAX];
            const uint32_t count = _brick_runs_merge(group.ranges, mask, runs);
            if (count == 0) {
                continue;
            }
            if (!origin_pushed) {
                const float origin[4] = {slot.pos.x * 64.0f, slot.pos.y * 64.0f, slot.pos.z * 64.0f, 0.0f};
                vkCmdPushConstants(cb, g_renderer.shadow_layout, VK_SHADER_STAGE_VERTEX_BIT, 64, 16, origin);
                origin_pushed = true;
            }
            const VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(cb, 0, 1, &group.positions, &offset);
            vkCmdBindIndexBuffer(cb, group.indices, 0, VK_INDEX_TYPE_UINT32);
            for (uint32_t r = 0; r < count; ++r) {
                vkCmdDrawIndexed(cb, runs[r].index_count, 1, runs[r].first_index, 0, 0);
                g_r_terrain.shadow_draws += 1;
                g_r_terrain.shadow_triangles += runs[r].index_count / 3;
            }
        }
    }
    if (players && g_renderer.box_positions && g_renderer.box_indices && g_renderer.box_index_count) {
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &g_renderer.box_positions, &offset);
        vkCmdBindIndexBuffer(cb, g_renderer.box_indices, 0, VK_INDEX_TYPE_UINT32);
        for (uint32_t i = 0; i < g_renderer.remote_count; ++i) {
            const r_remote_player_t &player = g_renderer.remote[i];
            if (player.dimension != g_renderer.dimension) {
                continue;
            }
            const float origin[4] = {static_cast<float>(player.x - 0.3), static_cast<float>(player.y),
                                     static_cast<float>(player.z - 0.3), 0.0f};
            vkCmdPushConstants(cb, g_renderer.shadow_layout, VK_SHADER_STAGE_VERTEX_BIT, 64, 16, origin);
            vkCmdDrawIndexed(cb, g_renderer.box_index_count, 1, 0, 0, 0);
            g_r_terrain.shadow_draws += 1;
            g_r_terrain.shadow_triangles += g_renderer.box_index_count / 3;
        }
    }
    vkCmdEndRendering(cb);
}

bool _camera_chunk_idle(void) {
    const r_chunk_slot_t *slot =
        _slot_find({g_renderer.camera_chunk[0], g_renderer.camera_chunk[1], g_renderer.camera_chunk[2]});
    // A slot installed in this frame counts as idle even when this frame's scheduling sent it again: a chunk whose
    // cells keep changing would otherwise never be seen between two jobs.
    return slot && slot->meshed && (slot->idle || slot->installed_frame == g_renderer.frame);
}

size_t _edit_lane_backlog(void) {
    return g_renderer.edit_lane ? static_cast<size_t>(thread_pool_pending_get(g_renderer.edit_lane)) : 0;
}

bool _slot_add(chunk_pos_t pos) {
    if (g_r_terrain.slot_count == g_r_terrain.slot_capacity) {
        const uint32_t capacity = g_r_terrain.slot_capacity ? g_r_terrain.slot_capacity * 2 : 64;
        void *grown = mem_realloc(g_r_terrain.slots, sizeof(r_chunk_slot_t) * capacity);
        if (!grown) {
            return false;
        }
        g_r_terrain.slots = static_cast<r_chunk_slot_t *>(grown);
        g_r_terrain.slot_capacity = capacity;
    }
    r_chunk_slot_t *slot = &g_r_terrain.slots[g_r_terrain.slot_count++];
    g_r_terrain.generation += 1;
    *slot = r_chunk_slot_t{};
    slot->pos = pos;
    slot->idle = 1;
    slot->dirty = 1;
    slot->revision = ~0u;
    return true;
}

// A chunk of one palette entry that is not opaque (open air, say): it roofs nothing below it.
bool _chunk_uniform_clear(const chunk_t *view) {
    const r_terrain_models_t models = _models();
    return chunk_palette_count(view) == 1 && !_terrain_cell_opaque(view, 0, 0, 0, &models);
}

// A new chunk above changes the sky light below it: the meshed slots under it (2 to 18 chunks down, one column
// around) are meshed again.
void _sky_below_dirty(chunk_pos_t pos) {
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t &slot = g_r_terrain.slots[i];
        const int32_t below = pos.y - slot.pos.y;
        if (slot.meshed && std::abs(slot.pos.x - pos.x) <= 1 && std::abs(slot.pos.z - pos.z) <= 1 &&
            below >= _SKY_BELOW_MIN && below <= _SKY_BELOW_MAX) {
            slot.dirty = 1;
            slot.pending_bricks = 0;
        }
    }
}

// Sends the slot's next job; the slot is restored when the dispatch fails.
bool _slot_send(r_chunk_slot_t *slot, uint8_t urgent) {
    slot->idle = 0;
    slot->dirty = 0;
    if (_chunk_dispatch(slot->pos, urgent)) {
        return true;
    }
    slot = _slot_find(slot->pos);
    slot->idle = 1;
    slot->dirty = 1;
    return false;
}

} // namespace

r_chunk_slot_t *_slot_find(chunk_pos_t pos) {
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        if (slot->pos.x == pos.x && slot->pos.y == pos.y && slot->pos.z == pos.z) {
            return slot;
        }
    }
    return nullptr;
}

bool r_chunk_slot_ready(const chunk_pos_t *pos) {
    const r_chunk_slot_t *slot = pos ? _slot_find(*pos) : nullptr;
    return slot && slot->meshed;
}

bool r_buffer_upload(uint32_t usage, const void *bytes, uint64_t length, VkBuffer *buffer,
                     gpu_allocation_t **allocation) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    if (!g_renderer.vk || length == 0) {
        return false;
    }
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = length;
    info.usage = usage;
    if (gpu_buffer_create(g_renderer.vk->allocator, &info, GPU_MEMORY_UPLOAD, 0, nullptr, buffer, allocation) !=
        VK_SUCCESS) {
        return false;
    }
    void *mapped = gpu_allocation_mapped(*allocation);
    if (!mapped) {
        gpu_buffer_destroy(g_renderer.vk->allocator, *buffer, *allocation);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return false;
    }
    memcpy(mapped, bytes, length);
    gpu_allocation_flush(g_renderer.vk->allocator, *allocation, 0, VK_WHOLE_SIZE);
    return true;
}

namespace {

// Job records kept for the next dispatches (main thread): a record is large (the brick results, the sky roof, the
// draw ranges), and a fresh one per dispatch meant clearing newly mapped pages every frame the mesher is busy.
constexpr uint32_t _JOB_RECORDS_KEPT = _IN_FLIGHT_MAX + 16;
struct _job_records_t {
    r_mesh_job_t *free;
    uint32_t count;
};
_job_records_t s_job_records{};

r_mesh_job_t *_job_record_get(void) {
    r_mesh_job_t *job = s_job_records.free;
    if (!job) {
        return static_cast<r_mesh_job_t *>(mem_calloc(1, sizeof(r_mesh_job_t)));
    }
    s_job_records.free = job->next;
    s_job_records.count -= 1;
    memset(static_cast<void *>(job), 0, sizeof(r_mesh_job_t));
    return job;
}

void _job_record_put(r_mesh_job_t *job) {
    if (s_job_records.count >= _JOB_RECORDS_KEPT) {
        mem_free(job);
        return;
    }
    job->next = s_job_records.free;
    s_job_records.free = job;
    s_job_records.count += 1;
}

void _job_records_free(void) {
    while (s_job_records.free) {
        r_mesh_job_t *next = s_job_records.free->next;
        mem_free(s_job_records.free);
        s_job_records.free = next;
    }
    s_job_records = _job_records_t{};
}

} // namespace

void _mesh_job_free(r_mesh_job_t *job) {
    if (!job) {
        return;
    }
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        for (r_staged_buffer_t &b : job->buffers[m]) {
            r_staged_buffer_destroy(&b);
        }
    }
    _snapshots_release(job);
    _merged_free(job);
    _brick_cache_free(job->brick_cache);
    mem_free(job->moving);
    mem_free(job->light);
    mesh_data_free(&job->result);
    _job_record_put(job);
}

void _mesh_job_assemble(r_mesh_job_t *job) {
    if (!job->ok) {
        return;
    }
    if (!job->brick_cache) {
        job->brick_cache = static_cast<mesh_brick_t *>(mem_calloc(MESH_BRICKS, sizeof(mesh_brick_t)));
        if (!job->brick_cache) {
            job->ok = 0;
            return;
        }
    }
    mesh_brick_t *cache = job->brick_cache;
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        if (!(job->dirty_bricks >> b & 1)) {
            continue;
        }
        mesh_brick_t &fresh = job->result.bricks[b];
        uint8_t sky_lit = 0;
        for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
            mem_free(cache[b].streams[m].vertices);
            mem_free(cache[b].streams[m].indices);
            cache[b].streams[m] = fresh.streams[m];
            fresh.streams[m] = mesh_stream_t{};
            const mesh_stream_t &s = cache[b].streams[m];
            for (uint32_t v = 0; v < s.vertex_count && !sky_lit; ++v) {
                sky_lit = (s.vertices[v].flags >> MESH_FLAG_SKY_SHIFT & 0x0F) != 0;
            }
        }
        cache[b].sky_lit = sky_lit;
        cache[b].visibility = fresh.visibility;
    }
    job->sky_lit = 0;
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        job->sky_lit |= static_cast<uint64_t>(cache[b].sky_lit ? 1 : 0) << b;
        job->visibility[b] = cache[b].visibility;
    }
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        uint64_t vertices = 0, indices = 0;
        for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
            vertices += cache[b].streams[m].vertex_count;
            indices += cache[b].streams[m].index_count;
        }
        if (indices == 0 || vertices > UINT32_MAX || indices > UINT32_MAX) {
            continue;
        }
        mesh_stream_t &out = job->merged[m];
        out.vertices = static_cast<block_vertex_t *>(mem_alloc(vertices * sizeof(block_vertex_t)));
        out.indices = static_cast<uint32_t *>(mem_alloc(indices * sizeof(uint32_t)));
        if (!out.vertices || !out.indices) {
            mem_free(out.vertices);
            mem_free(out.indices);
            out = mesh_stream_t{};
            continue;
        }
        for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
            const mesh_stream_t &s = cache[b].streams[m];
            job->brick_starts[m][b] = out.index_count;
            if (s.vertex_count) {
                memcpy(out.vertices + out.vertex_count, s.vertices, sizeof(block_vertex_t) * s.vertex_count);
            }
            for (uint32_t i = 0; i < s.index_count; ++i) {
                out.indices[out.index_count + i] = s.indices[i] + out.vertex_count;
            }
            out.vertex_count += s.vertex_count;
            out.index_count += s.index_count;
        }
        job->brick_starts[m][64] = out.index_count;
        // Depth-only drawing reads positions alone; a displacing material moves its vertices in its own vertex
        // stage, which the shadow pass does not run, so it casts no shadow.
        const bool displaces =
            m < R_MATERIALS_MAX && m < g_renderer.material_count && g_renderer.materials[m].displaces;
        if (!displaces) {
            job->positions[m] = static_cast<float *>(mem_alloc(uint64_t{out.vertex_count} * 12));
            for (uint32_t v = 0; job->positions[m] && v < out.vertex_count; ++v) {
                memcpy(job->positions[m] + 3 * v, out.vertices[v].position, 12);
            }
            job->has_positions[m] = job->positions[m] ? 1 : 0;
        }
    }
}

void _mesh_job_stage(r_mesh_job_t *job) {
    if (!job->ok || !g_renderer.vk) {
        return;
    }
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        mesh_stream_t &s = job->merged[m];
        if (!s.index_count) {
            continue;
        }
        r_staged_buffer_t *b = job->buffers[m];
        bool ok = r_buffer_stage(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, s.vertices, uint64_t{s.vertex_count} * 64, &b[0]) &&
                  r_buffer_stage(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, s.indices, uint64_t{s.index_count} * 4, &b[1]) &&
                  (!job->positions[m] || r_buffer_stage(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, job->positions[m],
                                                        uint64_t{s.vertex_count} * 12, &b[2]));
        if (!ok) {
            // The install uploads this material from the merged arrays on the main thread instead.
            for (uint32_t k = 0; k < 3; ++k) {
                r_staged_buffer_destroy(&b[k]);
            }
            continue;
        }
        job->staged[m] = 1;
        mem_free(s.vertices);
        mem_free(s.indices);
        mem_free(job->positions[m]);
        s.vertices = nullptr;
        s.indices = nullptr;
        job->positions[m] = nullptr;
    }
}

// Whether the client still records moving cells of the chunk that a job would carry.
bool _motion_recorded(chunk_pos_t pos) {
    return client_network_motion_pending(client_network_get(), pos, 2000);
}

int _motion_cell_compare(const void *a, const void *b) {
    const uint32_t x = static_cast<const mesher_moving_cell_t *>(a)->cell_index;
    const uint32_t y = static_cast<const mesher_moving_cell_t *>(b)->cell_index;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The chunk's cells that moved in the last two seconds, as the mesher reads them: chunk-local cell index, kind,
// value and the time the client first saw the motion, sorted by cell index.
void _job_motion_gather(r_mesh_job_t *job) {
    client_network_t *network = client_network_get();
    client_network_motion_t *motion = nullptr;
    const uint32_t count = network ? client_network_motion_snapshot(network, job->pos, &motion) : 0;
    if (count == 0) {
        return;
    }
    job->moving = static_cast<mesher_moving_cell_t *>(mem_alloc(count * sizeof(mesher_moving_cell_t)));
    if (job->moving) {
        for (uint32_t i = 0; i < count; ++i) {
            const client_network_motion_t &m = motion[i];
            mesher_moving_cell_t &cell = job->moving[i];
            cell.cell_index =
                cell_index_from_local(m.x - job->pos.x * 64, m.y - job->pos.y * 64, m.z - job->pos.z * 64);
            cell.kind = m.kind;
            cell.value = m.value;
            cell.time = m.first_seen;
        }
        qsort(job->moving, count, sizeof(mesher_moving_cell_t), _motion_cell_compare);
        job->moving_count = count;
    }
    mem_free_q(motion);
}

bool _chunk_dispatch(chunk_pos_t pos, uint8_t edit) {
    chunk_store_t *store = _env().store();
    if (!store) {
        return false;
    }
    r_mesh_job_t *job = _job_record_get();
    if (!job) {
        return false;
    }
    job->pos = pos;
    job->ambient_occlusion = config_bool_get("graphics.ao") ? 1 : 0;
    job->edit_lane = edit;
    r_chunk_slot_t *slot = _slot_find(pos);
    job->dirty_bricks = _ALL_BRICKS;
    if (slot) {
        if (slot->pending_bricks && slot->brick_cache) {
            job->dirty_bricks = slot->pending_bricks;
        }
        job->brick_cache = slot->brick_cache;
        slot->brick_cache = nullptr;
        slot->pending_bricks = 0;
    }
    // A job that is not sent gives the brick cache back; the pending bricks stay cleared, so the slot's next job
    // meshes all of them.
    auto abandon = [&]() {
        if (slot) {
            slot->brick_cache = job->brick_cache;
            job->brick_cache = nullptr;
        }
        _mesh_job_free(job);
        return false;
    };
    uint32_t present = 0;
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dz = -1; dz <= 1; ++dz) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const uint32_t n = static_cast<uint32_t>((dx + 1) + 3 * (dz + 1) + 9 * (dy + 1));
                chunk_t *chunk = chunk_store_acquire(store, {pos.x + dx, pos.y + dy, pos.z + dz});
                if (!chunk) {
                    continue;
                }
                present |= 1u << n;
                job->snapshots[n] = chunk_snapshot_acquire(chunk);
                chunk_store_release(store, chunk);
                job->views[n] = job->snapshots[n] ? chunk_snapshot_chunk_get(job->snapshots[n]) : nullptr;
                if (n == 13 && !job->views[n]) {
                    return abandon();
                }
            }
        }
    }
    job->neighbours = present;
    if (slot) {
        slot->neighbours = present;
        // Cached bricks meshed without a neighbour that is here now are stale at that border even when the slot was
        // made dirty for a change elsewhere in the chunk (a partial job would install them as they are, and the
        // slot would count as complete from then on).
        if (job->brick_cache && (present & slot->mesh_missing)) {
            job->dirty_bricks = _ALL_BRICKS;
        }
    }
    job->store = store;
    job->tint_slot = static_cast<uint8_t>(r_tint_slot_column(64.0 * (pos.x + 0.5), 64.0 * (pos.z + 0.5)));
    if (slot) {
        slot->tint_slot = job->tint_slot;
    }
    _job_motion_gather(job);
    r_motion_slot_note(slot, job->moving, job->moving_count, time_monotonic_ms_get());

    thread_pool_t *pool = g_renderer.mesh_pool;
    void (*task)(void *) = _job_run;
    if (edit) {
        pool = g_renderer.edit_lane;
    } else if (__builtin_popcountll(job->dirty_bricks) >= 8 && pool && thread_pool_thread_count(pool) > 1) {
        task = _prep_run;
    }
    if (!_env().submit(pool, task, job)) {
        return abandon();
    }
    g_r_terrain.jobs_in_flight += 1;
    return true;
}

void _mesh_reap(void) {
    if (!g_renderer.done_mutex_ready) {
        return;
    }
    thread_mutex_lock(&g_renderer.done_mutex);
    r_mesh_job_t *list = g_r_terrain.done;
    g_r_terrain.done = nullptr;
    thread_mutex_unlock(&g_renderer.done_mutex);
    // The list is newest first; install in the order the jobs finished.
    r_mesh_job_t *ordered = nullptr;
    while (list) {
        r_mesh_job_t *next = list->next;
        list->next = ordered;
        ordered = list;
        list = next;
    }
    const uint64_t now = time_monotonic_ms_get();
    uint32_t installed = 0;
    uint64_t bytes = 0;
    r_mesh_job_t *kept = nullptr;
    r_mesh_job_t **kept_tail = &kept;
    while (ordered) {
        r_mesh_job_t *job = ordered;
        ordered = job->next;
        job->next = nullptr;
        const bool fits = installed == 0 || (installed < _INSTALLS_PER_FRAME && bytes <= _UPLOAD_BYTES_PER_FRAME);
        if (!job->edit_lane && !fits) {
            *kept_tail = job;
            kept_tail = &job->next;
            continue;
        }
        installed += 1;
        bytes += _job_bytes(job);
        if (g_r_terrain.jobs_in_flight) {
            g_r_terrain.jobs_in_flight -= 1;
        }
        _snapshots_release(job);
        _job_install(job, now);
        _mesh_job_free(job);
    }
    if (kept) {
        // Kept jobs are installed before anything that finished meanwhile: the list is newest first, so they go
        // after its last entry, newest of them first.
        r_mesh_job_t *reversed = nullptr;
        while (kept) {
            r_mesh_job_t *next = kept->next;
            kept->next = reversed;
            reversed = kept;
            kept = next;
        }
        thread_mutex_lock(&g_renderer.done_mutex);
        r_mesh_job_t **tail = &g_r_terrain.done;
        while (*tail) {
            tail = &(*tail)->next;
        }
        *tail = reversed;
        thread_mutex_unlock(&g_renderer.done_mutex);
    }
}

namespace {

// The mesher-drained report: once the mesher has been quiet for a second after a burst of more than 15 installs.
void _drained_report(uint64_t now) {
    r_terrain_t &t = g_r_terrain;
    bool busy = t.jobs_in_flight > 0;
    for (uint32_t i = 0; i < t.slot_count && !busy; ++i) {
        busy = t.slots[i].dirty || !t.slots[i].idle;
    }
    if (busy) {
        if (!t.busy) {
            t.busy = 1;
            t.busy_since_ms = now;
            t.installs_since_busy = 0;
        }
        t.last_busy_ms = now;
    } else if (t.busy && now - t.last_busy_ms > 999) {
        t.busy = 0;
        if (t.installs_since_busy > 15) {
            logger_log(
                LOG_INFO, _TAG,
                "Mesher drained: %u mesh install(s) in %.1fs (avg build %.0f ms, light %.0f ms, %.1f bricks/job)",
                t.installs_since_busy, static_cast<double>(t.last_busy_ms - t.busy_since_ms) / 1000.0,
                static_cast<double>(t.avg_build_ms), static_cast<double>(t.avg_light_ms),
                static_cast<double>(t.avg_bricks));
        }
    }
}

} // namespace

void _slots_update(int32_t cx, int32_t cy, int32_t cz, int32_t radius) {
    radius = radius < 1 ? 1 : (radius > 2 ? 2 : radius);
    // Eviction of idle slots out of range.
    for (uint32_t i = 0; i < g_r_terrain.slot_count;) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        const int32_t d =
            std::max({std::abs(slot->pos.x - cx), std::abs(slot->pos.y - cy), std::abs(slot->pos.z - cz)});
        if (slot->idle && d > radius + 1) {
            _slot_free(slot);
            *slot = g_r_terrain.slots[--g_r_terrain.slot_count];
            g_r_terrain.generation += 1;
            continue;
        }
        ++i;
    }
    chunk_store_t *store = _env().store();
    if (!store || !g_renderer.mesh_pool) {
        return;
    }
    const int32_t ao = config_bool_get("graphics.ao") ? 1 : 0;
    if (ao != g_r_terrain.ao_seen) {
        g_r_terrain.ao_seen = ao;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            g_r_terrain.slots[i].dirty = 1;
            g_r_terrain.slots[i].pending_bricks = 0;
        }
    }
    for (int32_t y = cy - radius; y <= cy + radius; ++y) {
        for (int32_t z = cz - radius; z <= cz + radius; ++z) {
            for (int32_t x = cx - radius; x <= cx + radius; ++x) {
                const chunk_pos_t pos{x, y, z};
                // A chunk gets its slot once it has published its cells (a job could not read it before).
                r_terrain_view_t view{};
                if (_slot_find(pos) || !_terrain_view_acquire(store, pos, &view)) {
                    continue;
                }
                const bool clear = _chunk_uniform_clear(view.chunk);
                _terrain_view_release(&view);
                if (_slot_add(pos) && !clear) {
                    _sky_below_dirty(pos);
                }
            }
        }
    }
    const uint64_t now = time_monotonic_ms_get();
    r_motion_slots_settle(g_r_terrain.slots, g_r_terrain.slot_count, now, _motion_recorded);
    if (now - g_r_terrain.neighbours_checked_ms >= _NEIGHBOURS_EVERY_MS) {
        g_r_terrain.neighbours_checked_ms = now;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            r_chunk_slot_t *slot = &g_r_terrain.slots[i];
            if (!slot->idle || slot->neighbours == _NEIGHBOURS_ALL) {
                continue;
            }
            const uint32_t mask = _neighbours_of(store, slot->pos);
            if (mask & ~slot->neighbours) {
                slot->dirty = 1;
                slot->pending_bricks = 0;
            }
            slot->neighbours = mask;
        }
    }
    r_dirty_ctx_t ctx{};
    ctx.store = store;
    ctx.models = _models();
    ctx.slot_find = [](void *, chunk_pos_t pos, r_dirty_slot_ref_t *out) {
        r_chunk_slot_t *slot = _slot_find(pos);
        if (!slot) {
            return false;
        }
        out->pending_bricks = &slot->pending_bricks;
        out->remesh_needed = &slot->dirty;
        out->edit_pending = &slot->urgent;
        out->holds_cache = slot->brick_cache ? 1 : 0;
        out->idle = slot->idle;
        return true;
    };
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        chunk_t *chunk = chunk_store_acquire(store, slot->pos);
        if (!chunk) {
            continue;
        }
        const uint32_t revision = chunk_snapshot_revision_get(chunk);
        if (slot->retry_at_ms && now >= slot->retry_at_ms && slot->idle) {
            // A mesh made without some neighbours is made again, but only when the neighbourhood changed since:
            // a slot at the edge of the held chunks would otherwise be meshed whole every few seconds for ever,
            // starving the slots that have no mesh yet.
            slot->retry_at_ms = 0;
            const uint32_t neighbours = _neighbours_of(store, slot->pos);
            if (neighbours != slot->neighbours) {
                slot->neighbours = neighbours;
                slot->dirty = 1;
                slot->pending_bricks = 0;
                slot->revision = revision;
            }
        } else if (revision != slot->revision && slot->idle &&
                   (now >= slot->throttle_until_ms ||
                    client_network_motion_pending(client_network_get(), slot->pos, _MOTION_RECENT_MS))) {
            // Cells moving in the chunk are shown in every step of their travel: their remeshes are not spaced.
            // A slot whose job is in flight keeps its revision: the change is taken when the job is back and the
            // brick cache with it, so only the changed bricks are meshed again rather than the whole chunk.
            const bool first = slot->revision == ~0u;
            slot->revision = revision;
            slot->dirty = 1;
            slot->throttle_until_ms = now + _THROTTLE_MS;
            uint64_t changed = chunk_dirty_bricks_take(chunk);
            // Light from an emitter nearby reaches past the changed bricks into their neighbours.
            const bool emitter = _emitter_near(store, slot->pos);
            if ((emitter || slot->emitter_seen) && changed != 0) {
                changed = _brick_mask_dilate(changed);
            }
            slot->emitter_seen = emitter ? 1 : 0;
            if (!first) {
                if (changed == 0 || changed == _ALL_BRICKS) {
                    slot->pending_bricks = 0;
                } else if (slot->brick_cache) {
                    if (slot->pending_bricks || !slot->meshed) {
                        slot->pending_bricks |= changed;
                    } else {
                        slot->pending_bricks = changed;
                    }
                }
                _neighbour_border_slabs_mark(&ctx, slot->pos, changed ? changed : _ALL_BRICKS);
            }
        }
        chunk_store_release(store, chunk);
    }
    // Edits first, on their own lane; then the nearest dirty slots.
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        if (slot->idle && slot->dirty && slot->urgent && _slot_send(slot, 1)) {
            slot->urgent = 0;
        }
    }
    // In view: against the last drawn frame's frustum (every slot counts as in view before the first frame).
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        if (slot->idle && slot->dirty) {
            slot->in_view =
                !g_r_terrain.frustum_valid ||
                !r_frustum_sphere_out(
                    g_r_terrain.frustum, static_cast<float>((slot->pos.x + 0.5) * 64.0 - g_r_terrain.frustum_origin[0]),
                    static_cast<float>((slot->pos.y + 0.5) * 64.0 - g_r_terrain.frustum_origin[1]),
                    static_cast<float>((slot->pos.z + 0.5) * 64.0 - g_r_terrain.frustum_origin[2]), _IN_VIEW_RADIUS);
        }
    }
    // A slot whose dispatch is refused (its chunk not published yet, the pool full) waits for the next frame without
    // ending this one's, and slots out of view take at most two tries a frame without ending it either: as the first
    // choice either would otherwise hold back every slot in view (an edited chunk among them), frame after frame.
    r_chunk_slot_t *refused[_DISPATCH_PER_FRAME];
    uint32_t refused_count = 0, away = 0;
    for (uint32_t sent = 0; sent < _DISPATCH_PER_FRAME && g_r_terrain.jobs_in_flight < _IN_FLIGHT_MAX; ++sent) {
        r_chunk_slot_t *best = nullptr;
        int64_t best_d = 0;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            r_chunk_slot_t *slot = &g_r_terrain.slots[i];
            if (!slot->idle || !slot->dirty || (!slot->in_view && away >= 2) ||
                std::find(refused, refused + refused_count, slot) != refused + refused_count) {
                continue;
            }
            const int64_t dx = slot->pos.x - cx, dy = slot->pos.y - cy, dz = slot->pos.z - cz;
            const int64_t d = dx * dx + dy * dy + dz * dz;
            // A slot without a mesh beats one that has one (a hole is worse than an old mesh, and cells that keep
            // changing nearby would otherwise hold the pool while the chunks behind the camera never get a mesh);
            // then a slot in view beats one out of view; then the nearer one; on equal terms the earlier one stays.
            const bool better = !best || (slot->meshed != best->meshed
                                              ? !slot->meshed
                                              : (slot->in_view != best->in_view ? slot->in_view != 0 : d < best_d));
            if (better) {
                best = slot;
                best_d = d;
            }
        }
        if (!best) {
            break;
        }
        away += best->in_view ? 0 : 1;
        if (!_slot_send(best, 0)) {
            refused[refused_count++] = best;
        }
    }
    _drained_report(now);
}

void _terrain_session_end(void) {
    if (g_renderer.mesh_pool) {
        thread_pool_wait(g_renderer.mesh_pool);
    }
    if (g_renderer.edit_lane) {
        thread_pool_wait(g_renderer.edit_lane);
    }
    r_mesh_job_t *job = g_r_terrain.done;
    g_r_terrain.done = nullptr;
    while (job) {
        r_mesh_job_t *next = job->next;
        _mesh_job_free(job);
        job = next;
    }
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        _slot_free(&g_r_terrain.slots[i]);
    }
    mem_free(g_r_terrain.slots);
    mem_free(g_r_terrain.sort);
    _cull_slots_free();
    _job_records_free();
    r_pending_copies_drop();
    const r_terrain_env_t env = g_r_terrain.env;
    const r_frame_passes_t passes = g_r_terrain.passes; // installed by the other pieces; they outlive a session
    g_r_terrain = r_terrain_t{};
    g_r_terrain.env = env;
    g_r_terrain.passes = passes;
    g_r_terrain.ao_seen = -1;
    g_r_terrain.open_directions = R_OPEN_ALL;
    _skycol_cache_clear();
}

void r_terrain_hooks_install(void) {
    g_r_terrain.ao_seen = -1;
    g_r_terrain.open_directions = R_OPEN_ALL;
    g_renderer.hooks.mesh_reap = _mesh_reap;
    g_renderer.hooks.slots_update = _slots_update;
    g_renderer.hooks.camera_chunk_idle = _camera_chunk_idle;
    g_renderer.hooks.edit_lane_backlog = _edit_lane_backlog;
    g_renderer.hooks.session_end = _terrain_session_end;
    g_renderer.hooks.scene_draw = _terrain_scene_draw;
}

namespace {

// r_buffer_stage; *no_device tells a failed device-local buffer (the host-visible path may stand in) from a
// failed staging buffer.
bool _buffer_stage(uint32_t usage, const void *bytes, uint64_t length, r_staged_buffer_t *out, bool *no_device) {
    *out = r_staged_buffer_t{};
    *no_device = false;
    vk_context_t *vk = g_renderer.vk;
    if (!vk || length == 0) {
        return false;
    }
    gpu_allocator_t *allocator = vk->allocator;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = length;
    info.usage = usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (gpu_buffer_create(allocator, &info, GPU_MEMORY_DEVICE, 0, nullptr, &out->buffer, &out->allocation) !=
        VK_SUCCESS) {
        *out = r_staged_buffer_t{};
        *no_device = true;
        return false;
    }
    out->size = length;
    // Device-local memory the host can write (one memory for both, as on integrated GPUs and software
    // rasterisers) takes the bytes at once: a staging copy would only copy them a second time.
    void *direct = gpu_allocation_mapped(out->allocation);
    if (direct) {
        memcpy(direct, bytes, length);
        gpu_allocation_flush(allocator, out->allocation, 0, VK_WHOLE_SIZE);
        return true;
    }
    VkBufferCreateInfo staging_info = info;
    staging_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    const bool ok = gpu_buffer_create(allocator, &staging_info, GPU_MEMORY_UPLOAD, 0, vk->staging_pool, &out->staging,
                                      &out->staging_allocation) == VK_SUCCESS ||
                    gpu_buffer_create(allocator, &staging_info, GPU_MEMORY_UPLOAD, 0, nullptr, &out->staging,
                                      &out->staging_allocation) == VK_SUCCESS;
    void *mapped = ok ? gpu_allocation_mapped(out->staging_allocation) : nullptr;
    if (!mapped) {
        r_staged_buffer_destroy(out);
        return false;
    }
    memcpy(mapped, bytes, length);
    gpu_allocation_flush(allocator, out->staging_allocation, 0, VK_WHOLE_SIZE);
    return true;
}

} // namespace

bool r_buffer_stage(uint32_t usage, const void *bytes, uint64_t length, r_staged_buffer_t *out) {
    bool no_device = false;
    return _buffer_stage(usage, bytes, length, out, &no_device);
}

bool r_staged_buffer_queue(r_staged_buffer_t *staged) {
    if (!staged->staging) {
        return true;
    }
    if (!_pending_push({staged->staging, staged->staging_allocation, staged->buffer, staged->size})) {
        r_staged_buffer_destroy(staged);
        return false;
    }
    staged->staging = VK_NULL_HANDLE;
    staged->staging_allocation = nullptr;
    return true;
}

void r_staged_buffer_destroy(r_staged_buffer_t *staged) {
    if ((staged->buffer || staged->staging) && g_renderer.vk) {
        // Never handed to a command buffer: nothing on the GPU can be using them.
        gpu_buffer_destroy(g_renderer.vk->allocator, staged->staging, staged->staging_allocation);
        gpu_buffer_destroy(g_renderer.vk->allocator, staged->buffer, staged->allocation);
    }
    *staged = r_staged_buffer_t{};
}

bool r_buffer_upload_device(uint32_t usage, const void *bytes, uint64_t length, VkBuffer *buffer,
                            gpu_allocation_t **allocation) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    if (!g_renderer.vk || length == 0) {
        return false;
    }
    r_staged_buffer_t staged;
    bool no_device = false;
    if (!_buffer_stage(usage, bytes, length, &staged, &no_device)) {
        // Without a device-local buffer the host-visible one stands in; a failed staging buffer fails the upload.
        return no_device && r_buffer_upload(usage, bytes, length, buffer, allocation);
    }
    if (!r_staged_buffer_queue(&staged)) {
        return false;
    }
    *buffer = staged.buffer;
    *allocation = staged.allocation;
    return true;
}

void r_pending_copies_record(VkCommandBuffer cb) {
    if (s_pending.count == 0) {
        return;
    }
    for (uint32_t i = 0; i < s_pending.count; ++i) {
        const _pending_copy_t &copy = s_pending.entries[i];
        const VkBufferCopy region{0, 0, copy.size};
        vkCmdCopyBuffer(cb, copy.staging, copy.device, 1, &region);
        _defer_free_pair(copy.staging, copy.staging_allocation, VK_NULL_HANDLE, nullptr);
    }
    VkMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_INDEX_READ_BIT | VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT;
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cb, &dependency);
    s_pending.count = 0;
}

void r_pending_copies_drop(void) {
    for (uint32_t i = 0; i < s_pending.count; ++i) {
        _defer_free_pair(s_pending.entries[i].staging, s_pending.entries[i].staging_allocation, VK_NULL_HANDLE,
                         nullptr);
    }
    mem_free(s_pending.entries);
    s_pending = _pending_copies_t{};
}

uint64_t _chunk_brick_mask(const float planes[6][4], chunk_pos_t pos, const double origin[3]) {
    const double base[3] = {pos.x * 64.0 - origin[0], pos.y * 64.0 - origin[1], pos.z * 64.0 - origin[2]};
    if (r_frustum_sphere_out(planes, static_cast<float>(base[0] + 32.0), static_cast<float>(base[1] + 32.0),
                             static_cast<float>(base[2] + 32.0), 55.4256f)) {
        return 0;
    }
    uint64_t mask = 0;
    for (uint32_t b = 0; b < 64; ++b) {
        const double x = base[0] + 16.0 * (b % 4) + 8.0;
        const double z = base[2] + 16.0 * ((b / 4) % 4) + 8.0;
        const double y = base[1] + 16.0 * (b / 16) + 8.0;
        if (!r_frustum_sphere_out(planes, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  R_BRICK_RADIUS)) {
            mask |= 1ull << b;
        }
    }
    return mask;
}

int _draw_sort_cmp(const r_draw_sort_t *a, const r_draw_sort_t *b) {
    if (a->distance_sq < b->distance_sq) {
        return 1;
    }
    if (a->distance_sq > b->distance_sq) {
        return -1;
    }
    return 0;
}

void _draw_sort_update(const float camera[3]) {
    const uint32_t n = g_r_terrain.slot_count;
    const float dx = camera[0] - g_r_terrain.sort_camera[0];
    const float dy = camera[1] - g_r_terrain.sort_camera[1];
    const float dz = camera[2] - g_r_terrain.sort_camera[2];
    if (g_r_terrain.sort_count == n && g_r_terrain.sort_generation == g_r_terrain.generation &&
        dx * dx + dy * dy + dz * dz < 16.0f && (n == 0 || g_r_terrain.sort)) {
        return;
    }
    if (n > g_r_terrain.sort_capacity) {
        void *grown = mem_realloc(g_r_terrain.sort, sizeof(r_draw_sort_t) * n);
        if (!grown) {
            g_r_terrain.sort_count = UINT32_MAX; // unsorted: slot order
            return;
        }
        g_r_terrain.sort = static_cast<r_draw_sort_t *>(grown);
        g_r_terrain.sort_capacity = n;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const r_chunk_slot_t &slot = g_r_terrain.slots[i];
        const double cx = slot.pos.x * 64.0 + 32.0 - camera[0];
        const double cy = slot.pos.y * 64.0 + 32.0 - camera[1];
        const double cz = slot.pos.z * 64.0 + 32.0 - camera[2];
        g_r_terrain.sort[i] = {static_cast<float>(cx * cx + cy * cy + cz * cz), i};
    }
    std::sort(g_r_terrain.sort, g_r_terrain.sort + n,
              [](const r_draw_sort_t &a, const r_draw_sort_t &b) { return _draw_sort_cmp(&a, &b) < 0; });
    g_r_terrain.sort_count = n;
    g_r_terrain.sort_generation = g_r_terrain.generation;
    memcpy(g_r_terrain.sort_camera, camera, sizeof(g_r_terrain.sort_camera));
}

void _scene_visibility(const float planes[6][4], const double camera[3], const int32_t camera_chunk[3],
                       int32_t render_distance, bool cave_culling) {
    const int32_t d = render_distance < 1 ? 1 : (render_distance > 2 ? 2 : render_distance);
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t &slot = g_r_terrain.slots[i];
        const int32_t far = std::max({std::abs(slot.pos.x - camera_chunk[0]), std::abs(slot.pos.y - camera_chunk[1]),
                                      std::abs(slot.pos.z - camera_chunk[2])});
        slot.visible = far > d ? 0 : _chunk_brick_mask(planes, slot.pos, camera);
    }
    uint32_t hidden = 0;
    g_r_terrain.open_directions = R_OPEN_ALL;
    if (cave_culling && g_r_terrain.slot_count) {
        r_cull_slot_t *cull = _cull_slots(g_r_terrain.slot_count);
        if (cull) {
            for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
                const r_chunk_slot_t &slot = g_r_terrain.slots[i];
                cull[i] = {slot.pos, slot.visible, slot.meshed ? slot.visibility : nullptr};
            }
            r_cave_cull_input_t input{};
            for (int a = 0; a < 3; ++a) {
                input.camera[a] = static_cast<float>(camera[a]);
            }
            input.render_distance = d;
            const r_terrain_models_t models = _models();
            input.camera_cell_opaque = _camera_cell_opaque(_env().store(), input.camera, &models) ? 1 : 0;
            _relative_planes_t relative{planes, {camera[0], camera[1], camera[2]}};
            input.sphere_out = _relative_sphere_out;
            input.sphere_user = &relative;
            g_r_terrain.open_directions = _cave_cull(&input, cull, g_r_terrain.slot_count, &hidden);
            for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
                g_r_terrain.slots[i].visible = cull[i].visible;
            }
        }
    }
    uint32_t chunks = 0, bricks = 0, culled = 0;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        const uint64_t visible = g_r_terrain.slots[i].visible;
        chunks += visible ? 1 : 0;
        culled += visible ? 0 : 1;
        bricks += static_cast<uint32_t>(__builtin_popcountll(visible));
    }
    g_r_terrain.visible_chunks = chunks;
    g_r_terrain.visible_bricks = bricks;
    g_r_terrain.hidden_bricks = hidden;
    g_r_terrain.culled = culled;
}

uint8_t r_terrain_open_directions(void) {
    return g_r_terrain.open_directions;
}

void _shadow_pass_record(VkCommandBuffer cb, const r_shadow_pass_t *pass) {
    vk_context_t *vk = g_renderer.vk;
    g_r_terrain.shadow_chunks = 0;
    g_r_terrain.shadow_draws = 0;
    g_r_terrain.shadow_triangles = 0;
    if (!vk || !pass || !g_renderer.shadow_pipeline || !pass->far_matrix) {
        return;
    }
    const r_shadow_target_t &target = g_renderer.shadow_targets[vk->frame_index % VK_FRAMES_IN_FLIGHT];
    if (!target.image) {
        return;
    }
    _shadow_barrier(cb, target.image, true);
    _shadow_cascade_draw(cb, target.layer_views[1], pass->far_size, pass->far_matrix, pass->buried, true,
                         pass->players);
    if (pass->near_matrix) {
        _shadow_cascade_draw(cb, target.layer_views[0], pass->near_size, pass->near_matrix, pass->cast_buried, false,
                             pass->players);
    }
    _shadow_barrier(cb, target.image, false);
}

bool r_movement_hold(chunk_store_t *store, bool ready, bool god, double x, double y, double z) {
    if (god) {
        return false;
    }
    if (!ready || !store) {
        return true;
    }
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        return true;
    }
    const int32_t cx = static_cast<int32_t>(std::floor(x / 64.0));
    const int32_t cz = static_cast<int32_t>(std::floor(z / 64.0));
    const int32_t feet = static_cast<int32_t>(std::floor(y / 64.0));
    const int32_t below = static_cast<int32_t>(std::floor((y - 1.0) / 64.0));
    return !chunk_store_contains(store, {cx, feet, cz}) || !chunk_store_contains(store, {cx, below, cz});
}
