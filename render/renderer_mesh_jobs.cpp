// Mesh jobs of the render session: dispatch to the mesh workers, the work they do, and the install of finished
// jobs into their slots.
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

namespace {

constexpr const char *_TAG = "Renderer";
constexpr uint64_t _ALL_BRICKS = ~0ull;
// Jobs from the edit lane are installed past this limit, yet they still count towards it for the
// other jobs of the frame.
constexpr uint32_t _INSTALLS_PER_FRAME = 6;
// Checked before a job is added, so one frame can go over it by the size of the last job let in.
constexpr uint64_t _UPLOAD_BYTES_PER_FRAME = 0xFFFFFF;
constexpr uint64_t _RETRY_MS = 2500;
// One bit for each chunk of the 3x3x3 block around the job's chunk, 27 in all; bit 13 is the chunk
// itself.
constexpr uint32_t _NEIGHBOURS_ALL = 0x7FFFFFF;
constexpr uint32_t _IN_FLIGHT_MAX = R_MESH_JOBS_IN_FLIGHT_MAX;

// Allocated by _prep_run for each brick it submits and freed by _brick_run once the two fields are
// copied out.
struct _brick_task_t {
    r_mesh_job_t *job;
    uint32_t brick;
};

// Set while a session ends: a queued job then goes to the done list unbuilt instead of meshing a chunk nobody will
// see, so that leaving a world (or quitting) does not wait for a backlog of jobs. Counted for the end's log line.
std::atomic<bool> s_dropping{false};
std::atomic<uint32_t> s_dropped{0};

// Each call made while dropping adds one to the count, so a job must ask once, at its start.
// _brick_run reads the flag itself for this reason: a job split into many bricks would otherwise
// be counted many times.
bool _dropped_unbuilt(void) {
    if (!s_dropping.load(std::memory_order_acquire)) {
        return false;
    }
    s_dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Pushes at the head, so the list is newest first. Once the mutex is released the main thread may
// install and free the job, so a worker must be finished with it before this call.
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
        // The view was obtained from the snapshot, so both go together. The null pointers make a
        // second call do nothing, which matters because _mesh_reap releases the snapshots before
        // _mesh_job_free does so again.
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

} // namespace

void _brick_cache_free(mesh_brick_t *cache) {
    if (!cache) {
        return;
    }
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        mesh_brick_free(&cache[b]);
    }
    mem_free(cache);
}

namespace {

// The roof over the chunk's columns, read from the store on the worker: it walks up to 17 chunks above each of the
// nine columns and may have to judge their cells, which the main thread should not wait for.
void _job_scout(r_mesh_job_t *job) {
    const r_terrain_models_t models = _models();
    _sky_roof_scout(job->store, job->pos, &models, job->sky_roof);
}

void _job_run(void *user) {
    r_mesh_job_t *job = static_cast<r_mesh_job_t *>(user);
    // A dropped job still has to reach the done list: _mesh_reap counts it out of jobs_in_flight
    // and frees what it holds.
    if (_dropped_unbuilt()) {
        job->ok = 0;
        _done_push(job);
        return;
    }
    job->start_us = time_monotonic_us_get();
    _job_scout(job);
    job->ok = mesher_build_chunk(job->views, g_renderer.block_models, g_renderer.block_model_count,
                                 g_renderer.shape_models, g_renderer.shape_model_count, r_material_map_get(),
                                 job->ambient_occlusion, &g_renderer.dim.physics, job->sky_roof, job->tint_slot,
                                 job->dirty_bricks, job->moving, job->moving_count, &job->result)
                  ? 1
                  : 0;
    // Assembling may clear ok when memory runs out, and staging then skips the job, so the order
    // of these two matters.
    _mesh_job_assemble(job);
    _mesh_job_stage(job);
    _done_push(job);
}

// One brick of a split job; the thread that brings the pending count to 0 finishes the job.
void _brick_mesh(r_mesh_job_t *job, uint32_t brick) {
    // Each brick writes to its own entry of the result and reads the shared views and light, so
    // the bricks of one job need no lock among themselves. Just the failure count is shared, and
    // it is atomic.
    if (!mesher_build_brick(job->views, g_renderer.block_models, g_renderer.block_model_count, g_renderer.shape_models,
                            g_renderer.shape_model_count, r_material_map_get(), job->ambient_occlusion,
                            &g_renderer.dim.physics, job->light, job->tint_slot, brick, job->moving, job->moving_count,
                            &job->result.bricks[brick])) {
        std::atomic_ref<int32_t>(job->failures).fetch_add(1);
    }
}

void _job_pending_drop(r_mesh_job_t *job) {
    // fetch_sub returns the value before the subtraction, so exactly one caller sees 1, and that
    // one finishes the job. The others must not touch the job after this line, as it may already
    // be on its way to the main thread.
    if (std::atomic_ref<int32_t>(job->pending).fetch_sub(1) != 1) {
        return;
    }
    job->ok = std::atomic_ref<int32_t>(job->failures).load() == 0 ? 1 : 0;
    // All bricks are meshed by now, so no thread reads the light any more.
    mem_free(job->light);
    job->light = nullptr;
    _mesh_job_assemble(job);
    _mesh_job_stage(job);
    // Must be written before the push, which hands the job over.
    job->result.build_us = static_cast<uint32_t>(time_monotonic_us_get() - job->start_us);
    _done_push(job);
}

void _brick_run(void *user) {
    _brick_task_t *task = static_cast<_brick_task_t *>(user);
    r_mesh_job_t *job = task->job;
    const uint32_t brick = task->brick;
    mem_free(task);
    // A skipped brick counts as a failure, so the whole job ends with ok at 0 and its incomplete
    // result is not assembled. Its share of pending is still dropped below, or the job would never
    // finish.
    if (s_dropping.load(std::memory_order_acquire)) {
        std::atomic_ref<int32_t>(job->failures).fetch_add(1);
    } else {
        _brick_mesh(job, brick);
    }
    _job_pending_drop(job);
}

// First stage of a split job: computes the light that all bricks share, then submits one task for
// each dirty brick.
void _prep_run(void *user) {
    r_mesh_job_t *job = static_cast<r_mesh_job_t *>(user);
    job->start_us = time_monotonic_us_get();
    if (_dropped_unbuilt()) {
        // One pending share and one failure let the ordinary end of a split job run at once:
        // _job_pending_drop finds the count at 1, sets ok to 0 and pushes the job.
        std::atomic_ref<int32_t>(job->pending).store(1);
        std::atomic_ref<int32_t>(job->failures).store(1);
        _job_pending_drop(job);
        return;
    }
    _job_scout(job);
    job->light =
        mesher_light_compute(job->views, g_renderer.block_models, g_renderer.block_model_count, g_renderer.shape_models,
                             g_renderer.shape_model_count, &g_renderer.dim.physics, job->sky_roof);
    job->result.light_us = static_cast<uint32_t>(time_monotonic_us_get() - job->start_us);
    job->result.material_map = r_material_map_get();
    job->result.bricks_meshed = static_cast<uint32_t>(__builtin_popcountll(job->dirty_bricks));
    // The extra share belongs to this function. With 12 dirty bricks pending starts at 13, so even
    // if all 12 finish while the loop is still running, the count stops at 1 and the job is not
    // handed over while the loop reads dirty_bricks.
    std::atomic_ref<int32_t>(job->pending).store(static_cast<int32_t>(job->result.bricks_meshed) + 1);
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        if (!(job->dirty_bricks >> b & 1)) {
            continue;
        }
        _brick_task_t *task = static_cast<_brick_task_t *>(mem_alloc(sizeof(_brick_task_t)));
        if (task) {
            task->job = job;
            task->brick = b;
            if (_env().submit(r_mesh_pool_get(), _brick_run, task)) {
                continue;
            }
            mem_free(task);
        }
        // Reached when the task could not be allocated or submitted: the brick is meshed on this
        // thread instead, and its share is dropped here because no task will do it.
        _brick_mesh(job, b);
        _job_pending_drop(job);
    }
    // Gives up this function's own share. If the bricks are already done, this call finishes the
    // job, so nothing may use the job afterwards.
    _job_pending_drop(job);
}

} // namespace

void _mesh_jobs_drop_begin(void) {
    // The count is cleared before the flag goes up, so a job dropped right after that is not lost
    // from it.
    s_dropped.store(0, std::memory_order_relaxed);
    s_dropping.store(true, std::memory_order_release);
}

uint32_t _mesh_jobs_drop_end(void) {
    s_dropping.store(false, std::memory_order_release);
    // Returns the number of jobs dropped since _mesh_jobs_drop_begin and leaves the counter at 0.
    return s_dropped.exchange(0, std::memory_order_relaxed);
}

void _group_free(r_mesh_group_t *group) {
    // Either buffer is enough to take this path, because an upload that failed halfway can leave
    // vertices without indices.
    if (group->vertices || group->indices) {
        r_buffers_defer_free(group->vertices, group->vertices_allocation, group->indices, group->indices_allocation);
    }
    if (group->positions) {
        r_buffers_defer_free(group->positions, group->positions_allocation, VK_NULL_HANDLE, nullptr);
    }
    *group = r_mesh_group_t{};
}

namespace {

// Counts what the install sends to the GPU: 4 bytes per index, 64 per vertex and 12 per separate
// position. A stream of 1000 vertices and 1500 indices with positions gives 6000 + 64000 + 12000 =
// 82000 bytes.
uint64_t _job_bytes(const r_mesh_job_t *job) {
    uint64_t bytes = 0;
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        const mesh_stream_t &s = job->merged[m];
        if (s.index_count) {
            bytes += static_cast<uint64_t>(s.index_count) * 4 + static_cast<uint64_t>(s.vertex_count) * 64;
            // Asks has_positions and not the positions pointer, which staging has already set to
            // null.
            bytes += job->has_positions[m] ? static_cast<uint64_t>(s.vertex_count) * 12 : 0;
        }
    }
    return bytes;
}

void _job_install(r_mesh_job_t *job, uint64_t now) {
    r_chunk_slot_t *slot = _slot_find(job->pos);
    // The slot may have gone while the job was being built. The caller then frees the job along
    // with its brick cache.
    if (!slot) {
        return;
    }
    // The cache that _chunk_dispatch lent to the job returns to the slot, for failed jobs as well.
    // Clearing the job's pointer keeps _mesh_job_free from freeing it.
    _brick_cache_free(slot->brick_cache);
    slot->brick_cache = job->brick_cache;
    job->brick_cache = nullptr;
    slot->idle = 1;
    if (!job->ok) {
        // A failed job comes back for another try with the bricks it was asked for.
        slot->pending_bricks = slot->brick_cache ? (slot->pending_bricks | job->dirty_bricks) : 0;
        // Pending bricks of 0 make the next dispatch mesh the whole chunk, as it must when there
        // is no cache. The groups of the previous mesh are left as they were.
        slot->dirty = 1;
        return;
    }
    g_r_terrain.installs += 1;
    g_r_terrain.installs_since_busy += 1;
    g_r_terrain.bricks_meshed += static_cast<uint64_t>(__builtin_popcountll(job->dirty_bricks));
    if (job->result.build_us) {
        r_terrain_t &t = g_r_terrain;
        // Running averages in which a new job weighs one eighth: at an average of 8 ms, a build of
        // 16 ms moves it to 9 ms.
        t.avg_build_ms += (static_cast<float>(job->result.build_us) / 1000.0f - t.avg_build_ms) * 0.125f;
        t.avg_light_ms += (static_cast<float>(job->result.light_us) / 1000.0f - t.avg_light_ms) * 0.125f;
        t.avg_bricks += (static_cast<float>(job->result.bricks_meshed) - t.avg_bricks) * 0.125f;
    }
    if (job->neighbours != _NEIGHBOURS_ALL) {
        slot->retry_at_ms = now + _RETRY_MS;
    }
    const uint32_t missing = ~job->neighbours & _NEIGHBOURS_ALL;
    // A full job meshed every brick against the neighbours it had, so its gaps replace the old
    // ones. A partial job can only add gaps, since its untouched bricks may still lack a neighbour
    // from an earlier build; the bit stays until _chunk_dispatch sees that neighbour present and
    // meshes all bricks.
    slot->mesh_missing = job->dirty_bricks == _ALL_BRICKS ? missing : (slot->mesh_missing | missing);
    slot->occupied = 0;
    slot->sky_lit = job->sky_lit;
    memcpy(slot->visibility, job->visibility, sizeof(slot->visibility));
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        r_mesh_group_t *group = &slot->groups[m];
        // Runs before the test for an empty stream, so a material that has vanished from the chunk
        // also loses its old buffers.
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
                // The call stands before "&& queued" so that the remaining buffers are still
                // queued after one has failed. Entries without a buffer or without staging have
                // nothing to copy and count as done.
                queued = (!b[k].buffer || !b[k].staging || r_staged_buffer_queue(&b[k])) && queued;
            }
            group->vertices = b[0].buffer;
            group->vertices_allocation = b[0].allocation;
            group->indices = b[1].buffer;
            group->indices_allocation = b[1].allocation;
            group->positions = b[2].buffer;
            group->positions_allocation = b[2].allocation;
            // The group owns the buffers now; clearing the job's entries keeps _mesh_job_free from
            // destroying them.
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
            // Gives back whichever buffers were made before the failure and leaves the group
            // empty, with an index count of 0.
            _group_free(group);
            continue;
        }
        group->index_count = s.index_count;
        memcpy(group->ranges, job->brick_starts[m], sizeof(group->ranges));
        for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
            // Brick b owns the indices from ranges[b] up to ranges[b + 1]. Ranges starting 0, 36,
            // 36 mean that brick 0 has geometry and brick 1 has none. The bits gather over all
            // materials.
            if (group->ranges[b + 1] > group->ranges[b]) {
                slot->occupied |= 1ull << b;
            }
        }
    }
    slot->meshed = 1;
    slot->installed_frame = g_renderer.frame;
    slot->installed_bricks = static_cast<uint8_t>(__builtin_popcountll(job->dirty_bricks));
}

// Job records kept for the next dispatches (main thread): a record is large (the brick results, the sky roof, the
// draw ranges), and a fresh one per dispatch meant clearing newly mapped pages every frame the mesher is busy.
constexpr uint32_t _JOB_RECORDS_KEPT = _IN_FLIGHT_MAX + 16;
struct _job_records_t {
    r_mesh_job_t *free;
    uint32_t count;
};
_job_records_t s_job_records{};

// Returns a record of zeroes whether it is new or reused, or null when memory runs out. The other
// functions rely on the zeroes: null pointers mean "not owned" and counts start at 0.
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

// Everything the job owns must be freed before this call, because the next _job_record_get wipes
// the pointers. The list is linked through next, the same field the done list uses.
void _job_record_put(r_mesh_job_t *job) {
    if (s_job_records.count >= _JOB_RECORDS_KEPT) {
        mem_free(job);
        return;
    }
    job->next = s_job_records.free;
    s_job_records.free = job;
    s_job_records.count += 1;
}

} // namespace

// Frees the idle records alone; a record still in use by a job is not on this list.
void _job_records_free(void) {
    while (s_job_records.free) {
        r_mesh_job_t *next = s_job_records.free->next;
        mem_free(s_job_records.free);
        s_job_records.free = next;
    }
    s_job_records = _job_records_t{};
}

// Takes a job at any stage, from an abandoned dispatch to a finished install: whatever was handed
// on has been cleared in the job, and the rest is released here.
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

// Moves the freshly meshed bricks into the cache, then joins the streams of all 64 cached bricks
// into one per material. A partial job thus yields a full chunk mesh although it built a few
// bricks.
void _mesh_job_assemble(r_mesh_job_t *job) {
    if (!job->ok) {
        return;
    }
    if (!job->brick_cache) {
        // A job without a cache has all bricks dirty, as _chunk_dispatch asks for fewer only when
        // the slot has one. Every zeroed entry is therefore filled below.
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
            // The arrays belong to the cache now, so the result must not keep pointers that
            // mesh_data_free would free.
            fresh.streams[m] = mesh_stream_t{};
            const mesh_stream_t &s = cache[b].streams[m];
            // Stops at the first vertex with a sky value above 0. The flag carries over to the
            // brick's other materials, so one such vertex in any of them is enough.
            for (uint32_t v = 0; v < s.vertex_count && !sky_lit; ++v) {
                sky_lit = (s.vertices[v].flags >> MESH_FLAG_SKY_SHIFT & 0x0F) != 0;
            }
        }
        cache[b].sky_lit = sky_lit;
        cache[b].visibility = fresh.visibility;
    }
    job->sky_lit = 0;
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        // Read from the cache and not from the result, so bricks that were not meshed this time
        // keep their earlier values.
        job->sky_lit |= static_cast<uint64_t>(cache[b].sky_lit ? 1 : 0) << b;
        job->visibility[b] = cache[b].visibility;
    }
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        uint64_t vertices = 0, indices = 0;
        for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
            vertices += cache[b].streams[m].vertex_count;
            indices += cache[b].streams[m].index_count;
        }
        // The sums are 64-bit so that this test can catch totals that would not fit the stream's
        // 32-bit counts. A skipped material keeps an empty stream.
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
            // Stored for empty bricks too, whose start then equals that of the next brick.
            job->brick_starts[m][b] = out.index_count;
            if (s.vertex_count) {
                memcpy(out.vertices + out.vertex_count, s.vertices, sizeof(block_vertex_t) * s.vertex_count);
            }
            for (uint32_t i = 0; i < s.index_count; ++i) {
                // Indices count from the brick's own first vertex and must be shifted to its place
                // in the joined array: after a first brick of 24 vertices, index 0 of the second
                // becomes 24.
                out.indices[out.index_count + i] = s.indices[i] + out.vertex_count;
            }
            out.vertex_count += s.vertex_count;
            out.index_count += s.index_count;
        }
        // The entry past the last brick closes its range, so readers can take b + 1 for every
        // brick.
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
            // Running out of memory for the positions does not fail the job; the material is then
            // installed without them.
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
        // The calls stop at the first failure, so later entries may still be zeroed when the loop
        // below destroys all three.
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
        // Just the pointers are cleared. The vertex and index counts stay, since _job_bytes and
        // _job_install still need them after the arrays are gone.
        s.vertices = nullptr;
        s.indices = nullptr;
        job->positions[m] = nullptr;
    }
}

int _motion_cell_compare(const void *a, const void *b) {
    const uint32_t x = static_cast<const mesher_moving_cell_t *>(a)->cell_index;
    const uint32_t y = static_cast<const mesher_moving_cell_t *>(b)->cell_index;
    // Compared rather than subtracted, because the unsigned difference of 1 and 2 would wrap to a
    // huge value.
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
    // Without memory the job goes on with no moving cells and a count of 0.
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

// Returns true when a pool has taken the job. On false the slot has its brick cache back, if it
// had one.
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
        // The cache is lent to the job, which changes it on a worker; the slot holds none until
        // the job is installed or abandoned.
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
                // x runs fastest, then z, then y. The centre gives 1 + 3 + 9 = 13, and the
                // neighbour at dx = 1 gives 14.
                const uint32_t n = static_cast<uint32_t>((dx + 1) + 3 * (dz + 1) + 9 * (dy + 1));
                chunk_t *chunk = chunk_store_acquire(store, {pos.x + dx, pos.y + dy, pos.z + dz});
                if (!chunk) {
                    continue;
                }
                present |= 1u << n;
                // The workers read the snapshot, so the chunk itself can be returned to the store
                // on the next line.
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
    // Takes the middle of the chunk's column: chunk 2 covers 128 to 191, and 64 * 2.5 gives 160.
    job->tint_slot = static_cast<uint8_t>(r_tint_slot_column(64.0 * (pos.x + 0.5), 64.0 * (pos.z + 0.5)));
    if (slot) {
        slot->tint_slot = job->tint_slot;
    }
    _job_motion_gather(job);
    // The motion plays on the frame clock, so its end is counted there too.
    r_motion_slot_note(slot, job->moving, job->moving_count, g_renderer.frame_ms);

    thread_pool_t *pool = r_mesh_pool_get();
    void (*task)(void *) = _job_run;
    if (edit) {
        // An edit runs whole on its own lane through _job_run, so it does not queue behind the
        // jobs of the mesh pool.
        pool = g_renderer.edit_lane;
    } else if (__builtin_popcountll(job->dirty_bricks) >= 8 && pool && thread_pool_thread_count(pool) > 1) {
        // Eight or more dirty bricks are spread over the pool's threads. Smaller jobs, and those
        // on a pool of one thread, are built whole by _job_run.
        task = _prep_run;
    }
    if (!_env().submit(pool, task, job)) {
        return abandon();
    }
    // Raised after a successful submit, so abandoned jobs are not counted. The job itself may
    // already be running and is not touched here.
    g_r_terrain.jobs_in_flight += 1;
    return true;
}

void _mesh_reap(void) {
    if (!g_renderer.done_mutex_ready) {
        return;
    }
    thread_mutex_lock(&g_renderer.done_mutex);
    // The whole list is taken at once and installed outside the lock, so workers can push finished
    // jobs during the uploads.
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
        // The first job always fits, or one larger than the byte limit would wait forever. With
        // 16,000,000 bytes installed by two jobs, a third of 5,000,000 still goes in, and a fourth
        // is kept for a later frame.
        const bool fits = installed == 0 || (installed < _INSTALLS_PER_FRAME && bytes <= _UPLOAD_BYTES_PER_FRAME);
        // Edits may overtake waiting jobs. Other jobs keep their order: both totals only grow, so
        // after one is kept, every later one is kept too.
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
        // If B and C are kept, this makes C, B. With D finished meanwhile the list reads D, C, B,
        // and the next reap turns it into B, C, D.
        while (kept) {
            r_mesh_job_t *next = kept->next;
            kept->next = reversed;
            reversed = kept;
            kept = next;
        }
        thread_mutex_lock(&g_renderer.done_mutex);
        r_mesh_job_t **tail = &g_r_terrain.done;
        // Walked under the lock from the current head, since workers may have pushed new jobs
        // after the list was taken.
        while (*tail) {
            tail = &(*tail)->next;
        }
        *tail = reversed;
        thread_mutex_unlock(&g_renderer.done_mutex);
    }
}
