// Chunk slots, mesh jobs, installs and the terrain draw of the render session.
#include "render/renderer_terrain.h"

#include "client/gpu_memory.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "render/camera.h"
#include "render/r_lod_internal.h"
#include "render/renderer_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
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
constexpr uint64_t _NEIGHBOURS_EVERY_MS = 200;
constexpr uint32_t _NEIGHBOURS_ALL = 0x7FFFFFF;
constexpr float _CHUNK_RADIUS = 55.425625f; // half the diagonal of a 64-cell cube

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
        job->merged[m] = mesh_stream_t{};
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

void _job_run(void *user) {
    r_mesh_job_t *job = static_cast<r_mesh_job_t *>(user);
    job->start_us = time_monotonic_us_get();
    job->ok = mesher_build_chunk(job->views, g_renderer.block_models, g_renderer.block_model_count,
                                 g_renderer.shape_models, g_renderer.shape_model_count, g_renderer.material_map,
                                 job->ambient_occlusion, &g_renderer.dim.physics, job->sky_roof, job->tint_slot,
                                 job->dirty_bricks, nullptr, 0, &job->result)
                  ? 1
                  : 0;
    _mesh_job_assemble(job);
    _done_push(job);
}

// One brick of a split job; the thread that brings the pending count to 0 finishes the job.
void _brick_mesh(r_mesh_job_t *job, uint32_t brick) {
    if (!mesher_build_brick(job->views, g_renderer.block_models, g_renderer.block_model_count, g_renderer.shape_models,
                            g_renderer.shape_model_count, g_renderer.material_map, job->ambient_occlusion,
                            &g_renderer.dim.physics, job->light, job->tint_slot, brick, nullptr, 0,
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
    for (const mesh_stream_t &s : job->merged) {
        if (s.index_count) {
            bytes += static_cast<uint64_t>(s.index_count) * 4 + static_cast<uint64_t>(s.vertex_count) * 64;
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
    g_r_terrain.bricks_meshed += static_cast<uint64_t>(__builtin_popcountll(job->dirty_bricks));
    if (job->neighbours != _NEIGHBOURS_ALL) {
        slot->retry_at_ms = now + _RETRY_MS;
    }
    slot->occupied = 0;
    memcpy(slot->visibility, job->visibility, sizeof(slot->visibility));
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        r_mesh_group_t *group = &slot->groups[m];
        _group_free(group);
        const mesh_stream_t &s = job->merged[m];
        if (!s.index_count) {
            continue;
        }
        if (!r_buffer_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, s.vertices, uint64_t{s.vertex_count} * 64,
                             &group->vertices, &group->vertices_allocation) ||
            !r_buffer_upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, s.indices, uint64_t{s.index_count} * 4, &group->indices,
                             &group->indices_allocation)) {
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
}

void _terrain_draw(VkCommandBuffer cb) {
    vk_context_t *vk = g_renderer.vk;
    if (!vk || !g_renderer.block_layout) {
        return;
    }
    const float aspect = vk->height ? static_cast<float>(vk->width) / static_cast<float>(vk->height) : 1.0f;
    float fov = static_cast<float>(config_float_get("graphics.fov")) * 3.14159265f / 180.0f;
    if (fov < 0.35f) {
        fov = 3.14159265f / 2.0f;
    }
    struct {
        float view_proj[16];
        float origin[4];
        float params[4];
        float extra[8];
    } push{};
    static_assert(sizeof(push) == 128);
    r_camera_view_proj_rel(&g_renderer.camera, aspect, fov, R_CAMERA_FAR_MIN, push.view_proj);
    push.params[0] = static_cast<float>(g_renderer.frame) / 60.0f;
    push.params[1] = 1.0f;
    VkViewport viewport{0, 0, static_cast<float>(vk->width), static_cast<float>(vk->height), 0, 1};
    VkRect2D scissor{{0, 0}, {vk->width, vk->height}};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_renderer.block_layout, 0, 1,
                            &g_renderer.frame_sets[vk->frame_index % VK_FRAMES_IN_FLIGHT], 0, nullptr);
    uint64_t draws = 0, triangles = 0, culled = 0;
    // Slots whose bounding sphere lies outside the view are left out (centres relative to the camera).
    float planes[6][4];
    r_frustum_extract(push.view_proj, planes);
    bool *visible = static_cast<bool *>(mem_alloc(g_r_terrain.slot_count + 1u));
    if (!visible) {
        return;
    }
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        const r_chunk_slot_t &slot = g_r_terrain.slots[i];
        const float c[3] = {static_cast<float>((slot.pos.x + 0.5) * 64.0 - g_renderer.camera.position[0]),
                            static_cast<float>((slot.pos.y + 0.5) * 64.0 - g_renderer.camera.position[1]),
                            static_cast<float>((slot.pos.z + 0.5) * 64.0 - g_renderer.camera.position[2])};
        visible[i] = !r_frustum_sphere_out(planes, c[0], c[1], c[2], _CHUNK_RADIUS);
        culled += visible[i] ? 0 : 1;
    }
    // Opaque materials first, then see-through ones over them; far terrain between the two.
    for (uint32_t pass = 0; pass < 2; ++pass) {
        if (pass == 1 && g_r_terrain.passes.items) {
            g_r_terrain.passes.items(cb, push.view_proj);
        }
        if (pass == 1 && g_r_terrain.passes.far_opaque) {
            g_r_terrain.passes.far_opaque(cb, push.view_proj);
        }
        if (pass == 1 && g_r_terrain.passes.far_translucent) {
            g_r_terrain.passes.far_translucent(cb, push.view_proj);
        }
        for (uint32_t m = 0; m < g_renderer.material_count && m < R_MATERIALS_MAX; ++m) {
            const r_material_t &material = g_renderer.materials[m];
            if (!material.pipeline || (material.translucent ? 1u : 0u) != pass) {
                continue;
            }
            bool bound = false;
            for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
                const r_chunk_slot_t &slot = g_r_terrain.slots[i];
                const r_mesh_group_t &group = slot.groups[m];
                if (!group.index_count || !visible[i]) {
                    continue;
                }
                if (!bound) {
                    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, material.pipeline);
                    bound = true;
                }
                push.origin[0] = static_cast<float>(slot.pos.x * 64.0 - g_renderer.camera.position[0]);
                push.origin[1] = static_cast<float>(slot.pos.y * 64.0 - g_renderer.camera.position[1]);
                push.origin[2] = static_cast<float>(slot.pos.z * 64.0 - g_renderer.camera.position[2]);
                vkCmdPushConstants(cb, g_renderer.block_layout,
                                   VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
                const VkDeviceSize offset = 0;
                vkCmdBindVertexBuffers(cb, 0, 1, &group.vertices, &offset);
                vkCmdBindIndexBuffer(cb, group.indices, 0, VK_INDEX_TYPE_UINT32);
                vkCmdDrawIndexed(cb, group.index_count, 1, 0, 0, 0);
                draws += 1;
                triangles += group.index_count / 3;
            }
        }
    }
    mem_free(visible);
    if (g_r_terrain.passes.atmosphere) {
        g_r_terrain.passes.atmosphere(cb, push.view_proj);
    }
    g_r_terrain.draw_calls = draws;
    g_r_terrain.triangles = triangles;
    g_r_terrain.culled = culled;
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
    *slot = r_chunk_slot_t{};
    slot->pos = pos;
    slot->idle = 1;
    slot->dirty = 1;
    slot->revision = ~0u;
    return true;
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

void _mesh_job_free(r_mesh_job_t *job) {
    if (!job) {
        return;
    }
    _snapshots_release(job);
    _merged_free(job);
    _brick_cache_free(job->brick_cache);
    mem_free(job->light);
    mesh_data_free(&job->result);
    mem_free(job);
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
    }
}

bool _chunk_dispatch(chunk_pos_t pos, uint8_t edit) {
    chunk_store_t *store = _env().store();
    if (!store) {
        return false;
    }
    r_mesh_job_t *job = static_cast<r_mesh_job_t *>(mem_calloc(1, sizeof(r_mesh_job_t)));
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
    const uint64_t pending_before = job->dirty_bricks == _ALL_BRICKS ? 0 : job->dirty_bricks;
    auto abandon = [&]() {
        if (slot) {
            slot->brick_cache = job->brick_cache;
            slot->pending_bricks = pending_before;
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
    }
    const r_terrain_models_t models = _models();
    _sky_roof_scout(store, pos, &models, job->sky_roof);
    job->tint_slot = static_cast<uint8_t>(r_tint_slot_column(64.0 * (pos.x + 0.5), 64.0 * (pos.z + 0.5)));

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
                if (!_slot_find(pos) && chunk_store_contains(store, pos)) {
                    _slot_add(pos);
                }
            }
        }
    }
    const uint64_t now = time_monotonic_ms_get();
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
            slot->retry_at_ms = 0;
            slot->dirty = 1;
            slot->pending_bricks = 0;
            slot->revision = revision;
        } else if (revision != slot->revision && now >= slot->throttle_until_ms) {
            const bool first = slot->revision == ~0u;
            slot->revision = revision;
            slot->dirty = 1;
            slot->throttle_until_ms = now + _THROTTLE_MS;
            const uint64_t changed = chunk_dirty_bricks_take(chunk);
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
    for (uint32_t sent = 0; sent < _DISPATCH_PER_FRAME && g_r_terrain.jobs_in_flight < _IN_FLIGHT_MAX; ++sent) {
        r_chunk_slot_t *best = nullptr;
        int64_t best_d = 0;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            r_chunk_slot_t *slot = &g_r_terrain.slots[i];
            if (!slot->idle || !slot->dirty) {
                continue;
            }
            const int64_t dx = slot->pos.x - cx, dy = slot->pos.y - cy, dz = slot->pos.z - cz;
            const int64_t d = dx * dx + dy * dy + dz * dz;
            if (!best || d < best_d) {
                best = slot;
                best_d = d;
            }
        }
        if (!best || !_slot_send(best, 0)) {
            break;
        }
    }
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
    const r_terrain_env_t env = g_r_terrain.env;
    const r_frame_passes_t passes = g_r_terrain.passes; // installed by the other pieces; they outlive a session
    g_r_terrain = r_terrain_t{};
    g_r_terrain.env = env;
    g_r_terrain.passes = passes;
    g_r_terrain.ao_seen = -1;
    _skycol_cache_clear();
}

void r_terrain_hooks_install(void) {
    g_r_terrain.ao_seen = -1;
    g_renderer.hooks.mesh_reap = _mesh_reap;
    g_renderer.hooks.slots_update = _slots_update;
    g_renderer.hooks.camera_chunk_idle = _camera_chunk_idle;
    g_renderer.hooks.edit_lane_backlog = _edit_lane_backlog;
    g_renderer.hooks.session_end = _terrain_session_end;
    g_renderer.hooks.scene_draw = _terrain_draw;
}
