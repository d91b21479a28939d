// Far-terrain streaming and drawing: the state g_r_lod, the per-frame update, the LOD pool's jobs, the network
// hooks and the draws. The slot index, level choice, column marks, spiral and draw selection live in
// r_lod_index.cpp and r_lod_frustum.cpp; the queues and choices without GPU work in this file's first section.
#include "client/gpu_memory.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/number.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "net/packet.h"
#include "render/lod_cache.h"
#include "render/lod_disk.h"
#include "render/lod_mesher.h"
#include "render/r_lod.h"
#include "render/r_lod_internal.h"
#include "render/r_lod_stream_internal.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {
constexpr const char *_TAG = "Renderer";
} // namespace

// ---- queues and choices ------------------------------------------------------------------------------------------

namespace {

// Grows by doubling, from first up to max, and refuses the entry once the list is full at max or
// memory runs out. With first 64 and max 200 the capacities would run 64, 128, 200. The old
// pointer stays in place until the reallocation succeeds, so a failed growth loses no queued
// entries.
template <typename T> bool _queue_push(r_lod_queue_t<T> *queue, const T *entry, uint32_t first, uint32_t max) {
    if (queue->count >= queue->capacity) {
        if (queue->capacity >= max) {
            return false;
        }
        const uint32_t capacity = queue->capacity ? std::min(queue->capacity * 2, max) : first;
        T *items = static_cast<T *>(mem_realloc_q(queue->items, sizeof(T) * capacity));
        if (!items) {
            return false;
        }
        queue->items = items;
        queue->capacity = capacity;
    }
    queue->items[queue->count++] = *entry;
    return true;
}

// Distance in whole chunk columns, counted in square rings: from (3,-2) to (0,5) it is max(3,7) =
// 7. Height plays no part, so a radius test with this covers a full vertical column.
int32_t _cheb(int32_t ax, int32_t az, int32_t bx, int32_t bz) {
    return std::max(std::abs(ax - bx), std::abs(az - bz));
}

} // namespace

bool _r_lod_arrival_push(r_lod_queue_t<r_lod_arrival_t> *queue, const r_lod_arrival_t *entry) {
    return _queue_push(queue, entry, R_LOD_ARRIVALS_FIRST, R_LOD_ARRIVALS_MAX);
}

// Takes from the end, so the newest arrivals come out first and nothing has to be shifted: from A,
// B, C with max 2 it gives C, B and leaves A. The caller holds the mutex; out must have room for
// max entries.
uint32_t _r_lod_arrivals_take(r_lod_queue_t<r_lod_arrival_t> *queue, r_lod_arrival_t *out, uint32_t max) {
    uint32_t n = 0;
    while (n < max && queue->count > 0) {
        out[n++] = queue->items[--queue->count];
    }
    return n;
}

bool _r_lod_done_push(r_lod_queue_t<r_lod_done_t> *list, const r_lod_done_t *entry) {
    return _queue_push(list, entry, R_LOD_ARRIVALS_FIRST, R_LOD_DONE_MAX);
}

// Resets the queue to its empty state after freeing, so a later push starts again from the first
// capacity instead of writing into freed memory.
template <typename T> void _r_lod_queue_free(r_lod_queue_t<T> *queue) {
    mem_free(queue->items);
    *queue = r_lod_queue_t<T>{};
}
// The template body is in this source file, so both element types are instantiated here for
// callers in other translation units to link against.
template void _r_lod_queue_free(r_lod_queue_t<r_lod_arrival_t> *);
template void _r_lod_queue_free(r_lod_queue_t<r_lod_done_t> *);

// Sorts farthest first, which puts the nearest key at the end of the array. _r_lod_loads_choose
// and _nearest_load rely on that: one pops from the end, the other reads the last key as the
// nearest one waiting.
void _r_lod_disk_keys_sort(r_lod_disk_key_t *keys, uint32_t count, int32_t cx, int32_t cz) {
    std::stable_sort(keys, keys + count, [cx, cz](const r_lod_disk_key_t &a, const r_lod_disk_key_t &b) {
        return _cheb(a.x, a.z, cx, cz) > _cheb(b.x, b.z, cx, cz);
    });
}

// Pops keys from the near end until max are chosen or the list is empty. A key that skip rejects
// is consumed as well and does not return until the list is collected again. out needs room for
// max keys.
uint32_t _r_lod_loads_choose(r_lod_disk_key_t *keys, uint32_t *count, uint32_t max, r_lod_key_skip_fn skip, void *user,
                             r_lod_disk_key_t *out) {
    uint32_t chosen = 0;
    while (chosen<max && * count> 0) {
        const r_lod_disk_key_t key = keys[--*count];
        if (skip && skip(user, &key)) {
            continue;
        }
        out[chosen++] = key;
    }
    // The choice was made by distance, but the chosen keys are handed out by ascending offset, so
    // the reads of one batch are requested in the order of their offsets.
    std::stable_sort(out, out + chosen,
                     [](const r_lod_disk_key_t &a, const r_lod_disk_key_t &b) { return a.offset < b.offset; });
    return chosen;
}

namespace {

void _height_sample(const packet_height_region_data_t *region, uint32_t i, lod_height_sample_t *out) {
    out->surface_height = region->ground_level[i];
    out->surface_block = region->ground_block[i];
    out->surface_phase = region->ground_phase[i];
    // The top layer counts only if it has a block and is not below the ground. Otherwise the
    // second surface collapses onto the ground with block 0, so second_height is never below
    // surface_height. Ground 60 with top 64 gives 64; ground 60 with top 50 gives 60 and no second
    // block.
    const bool top = region->top_block[i] != 0 && region->top_level[i] >= region->ground_level[i];
    out->second_height = top ? region->top_level[i] : region->ground_level[i];
    out->second_block = top ? region->top_block[i] : 0;
    out->second_phase = top ? region->top_phase[i] : 0;
}

} // namespace

// Finds the range of 64-high chunk levels that a height region touches. It returns false, with
// first and last untouched, when no sample has ground or when one used sample lies beyond the
// limit, so a single bad height rejects the whole region.
bool _r_lod_height_levels(const packet_height_region_data_t *region, int32_t *first, int32_t *last) {
    bool any = false;
    int32_t hi = INT32_MIN, lo = INT32_MAX;
    for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
        // A sample without a ground block carries no height worth reading, so it neither widens
        // the range nor fails the limit check.
        if (region->ground_block[i] == 0) {
            continue;
        }
        lod_height_sample_t s;
        _height_sample(region, i, &s);
        if (s.surface_height < -R_LOD_HEIGHT_LEVEL_LIMIT || s.surface_height > R_LOD_HEIGHT_LEVEL_LIMIT ||
            s.second_height < -R_LOD_HEIGHT_LEVEL_LIMIT || s.second_height > R_LOD_HEIGHT_LEVEL_LIMIT) {
            return false;
        }
        hi = std::max(hi, s.second_height);
        lo = std::min(lo, s.surface_height);
        any = true;
    }
    if (!any || hi < lo) {
        return false;
    }
    // Heights are treated as exclusive tops, hence hi - 1: a top at 128 ends in level 1, not 2.
    // One more level is taken below the lowest ground, and the range is cut to 65 levels counted
    // from the top. With lo 60 and hi 130 the levels are -1 to 2.
    const int32_t top = static_cast<int32_t>(number_floor_div(hi - 1, 64));
    *first = std::max(static_cast<int32_t>(number_floor_div(lo, 64)) - 1, top - 64);
    *last = top;
    return true;
}

// The array is a ring: when it is full, the next note overwrites an earlier request, and an answer
// to that one is then refused as not asked for. The caller holds the mutex.
void _r_lod_height_asked_note(r_lod_height_asked_t *asked, uint16_t dimension, int32_t x, int32_t z) {
    asked->entries[asked->next] = {x, z, dimension, 1};
    asked->next = (asked->next + 1) % R_LOD_HEIGHT_ASKED_MAX;
}

// Uses up one matching note, so each request admits one answer. A second answer for the same
// region needs a second request.
bool _r_lod_height_asked_take(r_lod_height_asked_t *asked, uint16_t dimension, int32_t x, int32_t z) {
    for (r_lod_height_asked_t::entry_t &e : asked->entries) {
        if (e.used && e.x == x && e.z == z && e.dimension == dimension) {
            e.used = 0;
            return true;
        }
    }
    return false;
}

// A chunk outside the area the last trim kept would be removed by a new trim, so it makes the memo
// stale. With radius 20 around (0,0), a chunk at (20,20) changes nothing and one at (21,0) does.
void _r_lod_trim_note(r_lod_trim_t *trim, uint16_t dimension, int32_t x, int32_t z) {
    if (dimension != trim->dimension || _cheb(x, z, trim->cx, trim->cz) > trim->radius) {
        trim->stale = 1;
    }
}

// True when a trim could have something to remove: none has run yet, an input differs from the
// last run, a chunk came in outside the kept area, or the cache is over budget. While the bytes
// stay over budget it is true on each update.
bool _r_lod_trim_wanted(const r_lod_trim_t *trim, uint16_t dimension, int32_t cx, int32_t cz, int32_t radius,
                        uint64_t budget, uint64_t bytes_used) {
    return !trim->valid || trim->stale || trim->dimension != dimension || trim->cx != cx || trim->cz != cz ||
           trim->radius != radius || trim->budget != budget || bytes_used > budget;
}

// Overwrites the whole memo, so what _r_lod_trim_note recorded before this trim does not ask for
// another one.
void _r_lod_trim_ran(r_lod_trim_t *trim, uint16_t dimension, int32_t cx, int32_t cz, int32_t radius, uint64_t budget) {
    *trim = r_lod_trim_t{1, 0, dimension, cx, cz, radius, budget};
}

// ---- the far-terrain state -----------------------------------------------------------------------------------

namespace {

// One disk load in progress. The update writes the position only while busy is 0 and then sets
// busy; the pool job reads the position and clears busy as its last access. Changing the position
// while busy is set would make the job store a record under the wrong place.
struct _load_slot_t {
    uint16_t dimension;
    int32_t x, y, z;
    std::atomic<uint8_t> busy;
};

// Carries one mesh build from _dispatch through the pool and the mesh_done list to _installs. It
// holds cache references on the centre and on the sides that were cached, and owns its streams and
// GPU buffers until _install takes the buffers; _job_free gives back the rest.
struct r_lod_mesh_job_t {
    int32_t x, y, z;
    int16_t dimension;
    uint8_t level;
    // Whether the mesher succeeded. It is separate from uploaded, because _installs decides on a
    // retry from this one and _install decides on the swap from the other.
    uint8_t result;
    lod_chunk_t *centre;
    lod_chunk_t *sides[LOD_NEIGHBOURS];
    const model_baked_t *models;
    uint32_t model_count;
    const uint16_t *material_map;
    uint32_t tint_slot;
    mesh_stream_t streams[MESH_MATERIAL_SLOTS];
    // The GPU buffers of the result, filled on the pool: the main thread only swaps them into the slot.
    r_lod_mesh_t meshes[R_LOD_MESHES_MAX];
    uint8_t mesh_count;
    uint8_t uploaded; // every stream with indices is in a buffer; 0 when the mesher or an upload failed
    uint8_t too_many; // the result had more streams than a slot holds; the extras were dropped
    r_lod_mesh_job_t *next;
};

// Owns its snapshot: whoever ends the job, the pool function or a submitter whose submit was
// refused, must release the snapshot and free the job.
struct _ds_job_t {
    uint16_t dimension;
    chunk_snapshot_t *snapshot;
};

// Holds the region by value, so the pool job does not depend on how long the packet handed to the
// network hook lives.
struct _height_job_t {
    packet_height_region_data_t region;
};

// Chunks and height regions come in through the hooks, pool jobs put them into the cache and leave
// done records, and the update turns those records into slots and mesh jobs. The slots, keys,
// spiral, trim memo and draw data have no lock: pool jobs must not touch them and report through
// the two guarded lists and the atomics instead.
struct _state_t {
    uint8_t active;
    lod_cache_t *cache;
    thread_mutex_t mutex;      // arrivals and the done list
    thread_mutex_t mesh_mutex; // the mesh done list
    uint8_t mutex_ready, mesh_mutex_ready;
    r_lod_queue_t<r_lod_arrival_t> arrivals;
    r_lod_queue_t<r_lod_done_t> done;
    r_lod_queue_t<r_lod_done_t> done_spare; // the list taken last frame, emptied: swapped in so workers reuse it
    // Each counter is raised before the submit, so a job that finishes at once cannot lower it
    // first. ds_jobs and height_jobs fall at the end of the job, but mesh_jobs falls in _installs,
    // so it also counts finished meshes still waiting to be installed.
    std::atomic<uint32_t> ds_jobs, height_jobs, mesh_jobs;
    std::atomic<uint32_t> disk_loads, installs;
    uint8_t disk_open;
    _load_slot_t loads[R_LOD_LOAD_SLOTS];
    r_lod_disk_key_t *keys;
    uint32_t key_count, key_capacity;
    // The centre for which keys was last collected and sorted; _disk_seed compares the current
    // position with it.
    int32_t key_cx, key_cz;
    uint16_t key_dimension;
    // key_truncated means the disk index had more entries in range than keys could hold, so an
    // emptied list does not mean everything was loaded.
    uint8_t key_valid, key_truncated;
    // Column distance of the nearest disk load running or waiting, or INT32_MAX when there is
    // none. _dispatch passes it to the candidate search, and r_lod_update raises the install limit
    // while it is set.
    int32_t nearest_load;
    r_lod_spiral_t spiral;
    r_lod_slots_t slots;
    r_lod_mesh_job_t *mesh_done;
    int32_t distance; // W
    r_lod_draw_t draw;
    uint8_t pick_real; // the next dispatch pick prefers real data
    // Bytes the cache held after the last update's trim, or simply the bytes in use when that
    // update did not trim.
    uint64_t trimmed_bytes;
    r_lod_trim_t trim;
    // A chunk entered the cache without a done record (one downsampled inline, or a record the full done list
    // refused): the next update trims whatever the memo says.
    std::atomic<uint8_t> put_unseen;
    client_network_t *network;
    // Height requests not answered yet (under mutex), and whether a refused region was warned about this session.
    r_lod_height_asked_t height_asked;
    std::atomic<uint8_t> height_refusal_warned;
};

_state_t g_r_lod;

// Clamps to 0..64 while the value is still 64 bits wide, so a huge setting cannot wrap when
// narrowed: 200 gives 64 and -5 gives 0. Zero turns far terrain off.
int32_t _distance_config(void) {
    const int64_t w = config_int_get("graphics.lod_distance");
    return static_cast<int32_t>(w > 64 ? 64 : (w < 0 ? 0 : w));
}

// Megabytes to bytes by a shift of 20, so 512 becomes 536870912. The value is widened to 64 bits
// before the shift, and a negative setting counts as 0.
uint64_t _budget(void) {
    const int64_t mb = config_int_get("graphics.lod_cache_mb");
    return static_cast<uint64_t>(mb > 0 ? mb : 0) << 20;
}

// For meshes that may have been drawn: the buffers go to the deferred-free list, since frames
// still on the GPU can refer to them. The unused second parameter lets it serve as the callback of
// _r_lod_slot_remove.
void _mesh_release(r_lod_mesh_t *mesh, void *) {
    if (mesh->vertex_buffer || mesh->index_buffer) {
        r_buffers_defer_free(mesh->vertex_buffer, mesh->vertex_allocation, mesh->index_buffer, mesh->index_allocation);
    }
    *mesh = r_lod_mesh_t{};
}

void _slot_meshes_release(r_lod_slot_t *slot) {
    for (uint32_t i = 0; i < slot->mesh_count; ++i) {
        _mesh_release(&slot->meshes[i], nullptr);
    }
    slot->mesh_count = 0;
    // Level 0 stands for no installed mesh. _r_lod_level_choose is given this field, so leaving
    // the old level here would make the next choice start from a mesh that is gone.
    slot->installed_level = 0;
}

// Called from pool jobs after the chunk is in the cache, so _arrivals can look it up when it reads
// the record. The lock covers only the push; the refusal flag is atomic.
void _done_push(const r_lod_done_t &record) {
    thread_mutex_lock(&g_r_lod.mutex);
    const bool pushed = _r_lod_done_push(&g_r_lod.done, &record);
    thread_mutex_unlock(&g_r_lod.mutex);
    if (!pushed) {
        g_r_lod.put_unseen.store(1);
    }
}

// Buffers of a result that never reached a slot: the GPU has not seen them, so they go at once.
void _job_meshes_destroy(r_lod_mesh_job_t *job) {
    for (uint32_t i = 0; i < job->mesh_count && g_renderer.vk; ++i) {
        r_lod_mesh_t &m = job->meshes[i];
        gpu_buffer_destroy(g_renderer.vk->allocator, m.vertex_buffer, m.vertex_allocation);
        gpu_buffer_destroy(g_renderer.vk->allocator, m.index_buffer, m.index_allocation);
        m = r_lod_mesh_t{};
    }
    job->mesh_count = 0;
}

// Does not lower mesh_jobs; a caller that still needs the count right does that itself. It also
// serves jobs that were only partly filled, because the job is allocated zeroed and null sides are
// passed over.
void _job_free(r_lod_mesh_job_t *job) {
    _job_meshes_destroy(job);
    for (auto &stream : job->streams) {
        mem_free(stream.vertices);
        mem_free(stream.indices);
    }
    if (job->centre) {
        lod_cache_chunk_release(g_r_lod.cache, job->centre);
    }
    for (lod_chunk_t *side : job->sides) {
        if (side) {
            lod_cache_chunk_release(g_r_lod.cache, side);
        }
    }
    mem_free(job);
}

// ---- jobs on the LOD pool

// Copies a finished mesh into GPU buffers on the pool thread (the allocator takes its own lock), one vertex and one
// index buffer per stream with indices, in stream order, so that installing it costs the frame no copy. The mesher's
// streams are freed as soon as they are copied. When an upload fails the buffers made so far are freed and the job
// says so: the slot then keeps what it has.
void _job_upload(r_lod_mesh_job_t *job) {
    bool ok = true;
    for (uint32_t s = 0; s < MESH_MATERIAL_SLOTS && ok; ++s) {
        mesh_stream_t &stream = job->streams[s];
        // A stream without indices draws nothing and takes none of the slot's mesh places.
        if (stream.index_count == 0) {
            continue;
        }
        if (job->mesh_count == R_LOD_MESHES_MAX) {
            job->too_many = 1;
            continue;
        }
        // The entry is filled before it is counted. Until mesh_count is raised below,
        // _job_meshes_destroy does not see it, so a failure halfway must be undone here.
        r_lod_mesh_t &m = job->meshes[job->mesh_count];
        m.material = static_cast<int16_t>(s);
        m.index_count = stream.index_count;
        ok = r_buffer_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, stream.vertices,
                             uint64_t{stream.vertex_count} * sizeof(block_vertex_t), &m.vertex_buffer,
                             &m.vertex_allocation);
        if (ok) {
            ok = r_buffer_upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, stream.indices, uint64_t{stream.index_count} * 4,
                                 &m.index_buffer, &m.index_allocation);
            if (!ok) {
                // The index upload failed after the vertex upload succeeded. This mesh is not
                // counted yet, so its vertex buffer has to be destroyed on the spot or it would
                // leak.
                gpu_buffer_destroy(g_renderer.vk->allocator, m.vertex_buffer, m.vertex_allocation);
            }
        }
        if (ok) {
            job->mesh_count += 1;
        } else {
            m = r_lod_mesh_t{};
        }
    }
    for (auto &stream : job->streams) {
        mem_free(stream.vertices);
        mem_free(stream.indices);
        stream = mesh_stream_t{};
    }
    if (!ok) {
        _job_meshes_destroy(job);
    }
    // A result whose streams all lack indices also ends up here with ok set and no meshes.
    // Installing it then clears the slot's old meshes, which is right for a chunk with nothing
    // left to show.
    job->uploaded = ok ? 1 : 0;
}

void _r_lod_ds_run(void *user) {
    _ds_job_t *job = static_cast<_ds_job_t *>(user);
    const chunk_t *chunk = chunk_snapshot_chunk_get(job->snapshot);
    chunk_pos_t pos{};
    chunk_pos_get(&pos, chunk);
    if (lod_cache_chunk_put(g_r_lod.cache, job->dimension, chunk)) {
        // The record goes out before the disk save below, so remeshing does not wait for the disk.
        _done_push(r_lod_done_t{job->dimension, pos.x, pos.y, pos.z, 0, 0});
        if (g_r_lod.disk_open) {
            // The cache built the reduced chunk itself, so it is fetched back for serializing. A
            // trim on the main thread may have removed it in between; then nothing is saved.
            lod_chunk_t *cached = lod_cache_chunk_acquire(g_r_lod.cache, job->dimension, pos);
            if (cached) {
                size_t size = 0;
                uint8_t *record = lod_chunk_serialize_alloc(cached, &size);
                lod_cache_chunk_release(g_r_lod.cache, cached);
                if (record) {
                    r_lod_disk_save(job->dimension, pos, record, size);
                    mem_free(record);
                }
            }
        }
    } else {
        logger_log(LOG_WARN, _TAG, "LOD downsample failed for chunk (%d,%d,%d)", pos.x, pos.y, pos.z);
    }
    chunk_snapshot_release(job->snapshot);
    mem_free(job);
    g_r_lod.ds_jobs.fetch_sub(1);
}

void _r_lod_load_run(void *user) {
    _load_slot_t *slot = static_cast<_load_slot_t *>(user);
    const chunk_pos_t pos{slot->x, slot->y, slot->z};
    size_t size = 0;
    uint8_t *record = r_lod_disk_load_alloc(slot->dimension, pos, &size);
    if (record) {
        if (lod_cache_chunk_put_blob(g_r_lod.cache, slot->dimension, pos, record, size)) {
            g_r_lod.disk_loads.fetch_add(1);
            _done_push(r_lod_done_t{slot->dimension, pos.x, pos.y, pos.z, 0, 0});
        }
        mem_free(record);
    }
    // Must stay the last access to the slot: once busy is 0 the update may fill in another
    // position and submit the slot again.
    slot->busy.exchange(0);
}

// Turns one height region into synthetic chunks, one for each level the heights touch, all built
// from the same samples.
void _r_lod_height_run(void *user) {
    _height_job_t *job = static_cast<_height_job_t *>(user);
    const packet_height_region_data_t *region = &job->region;
    // An empty range to begin with. A region with no levels skips the loop but still reaches the
    // column record below.
    int32_t first = 0, last = -1;
    if (_r_lod_height_levels(region, &first, &last)) {
        lod_height_sample_t samples[PACKET_HEIGHT_SAMPLES];
        for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
            _height_sample(region, i, &samples[i]);
        }
        for (int32_t y = first; y <= last; ++y) {
            const chunk_pos_t pos{region->region_x, y, region->region_z};
            if (lod_cache_chunk_put_synthetic(g_r_lod.cache, region->dimension, pos, samples, region->step)) {
                _done_push(r_lod_done_t{region->dimension, pos.x, pos.y, pos.z, 1, 0});
            }
        }
    }
    // Marks the whole column as answered, even when no chunk came of it. It is pushed after the
    // chunk records, so _arrivals handles it last and the column ends with a lasting mark instead
    // of being requested again.
    _done_push(r_lod_done_t{region->dimension, region->region_x, 0, region->region_z, 1, 1});
    mem_free(job);
    g_r_lod.height_jobs.fetch_sub(1);
}

void _r_lod_mesh_run(void *user) {
    r_lod_mesh_job_t *job = static_cast<r_lod_mesh_job_t *>(user);
    const lod_chunk_t *sides[LOD_NEIGHBOURS];
    for (uint32_t i = 0; i < LOD_NEIGHBOURS; ++i) {
        sides[i] = job->sides[i];
    }
    job->result = lod_mesher_build_chunk(job->centre, sides, job->level, job->models, job->model_count,
                                         job->material_map, static_cast<uint8_t>(job->tint_slot), job->streams)
                      ? 1
                      : 0;
    if (job->result) {
        _job_upload(job);
    }
    // Failed jobs are queued too: only _installs lowers mesh_jobs and clears the slot's in_flight,
    // so a job that vanished here would block its slot and hold a place in the pool limit for
    // good.
    thread_mutex_lock(&g_r_lod.mesh_mutex);
    job->next = g_r_lod.mesh_done;
    g_r_lod.mesh_done = job;
    thread_mutex_unlock(&g_r_lod.mesh_mutex);
}

// ---- hooks

void _r_lod_chunk_added(uint16_t dimension, chunk_pos_t pos, void *) {
    // A chunk that streams out and back in may carry the revision of the one before: its sky columns are read anew.
    _skycol_cache_forget(pos);
    if (!g_r_lod.mutex_ready) {
        return;
    }
    // Only the position is queued. The chunk is looked up in the store when the update takes the
    // entry, so one that has left by then is simply passed over.
    const r_lod_arrival_t entry{dimension, pos.x, pos.y, pos.z};
    thread_mutex_lock(&g_r_lod.mutex);
    _r_lod_arrival_push(&g_r_lod.arrivals, &entry);
    thread_mutex_unlock(&g_r_lod.mutex);
}

// The last chance to keep a leaving chunk as far terrain. It is downsampled again unless the cache
// already holds real data of the same revision; a synthetic or differing version does not count.
void _r_lod_chunk_release(uint16_t dimension, chunk_pos_t pos, void *) {
    if (!g_r_lod.active || !g_r_lod.network) {
        return;
    }
    chunk_store_t *store = client_network_chunk_store_get(g_r_lod.network);
    chunk_t *chunk = store ? chunk_store_acquire(store, pos) : nullptr;
    if (!chunk) {
        return;
    }
    lod_chunk_t *cached = lod_cache_chunk_acquire(g_r_lod.cache, dimension, pos);
    const bool same =
        cached && !lod_chunk_synthetic_get(cached) && lod_chunk_revision_get(cached) == chunk_revision_get(chunk);
    if (cached) {
        lod_cache_chunk_release(g_r_lod.cache, cached);
    }
    if (!same) {
        thread_pool_t *pool = r_lod_pool_get();
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
        _ds_job_t *job = snapshot ? static_cast<_ds_job_t *>(mem_alloc_q(sizeof(_ds_job_t))) : nullptr;
        if (job && pool) {
            job->dimension = dimension;
            job->snapshot = snapshot;
            g_r_lod.ds_jobs.fetch_add(1);
            if (!thread_pool_submit(pool, _r_lod_ds_run, job)) {
                g_r_lod.ds_jobs.fetch_sub(1);
                chunk_snapshot_release(snapshot);
                mem_free(job);
            }
        } else {
            // Reached when the pool, the snapshot or the job is lacking, so either pointer may be
            // null. The downsample then runs on the calling thread, straight from the chunk that
            // is still held.
            mem_free(job);
            if (snapshot) {
                chunk_snapshot_release(snapshot);
            }
            if (!lod_cache_chunk_put(g_r_lod.cache, dimension, chunk)) {
                logger_log(LOG_WARN, _TAG, "Inline LOD downsample failed for (%d,%d,%d)", pos.x, pos.y, pos.z);
            }
            g_r_lod.put_unseen.store(1);
        }
    }
    chunk_store_release(store, chunk);
}

// Refuses a height region the server sent unasked, one whose levels no world has, or one beyond the height jobs
// the pool may hold; the first refusal of a session is warned about.
bool _height_region_refused(const packet_height_region_data_t *region) {
    const char *why = nullptr;
    thread_mutex_lock(&g_r_lod.mutex);
    // The note is used up before the other checks, so a region refused for another reason below
    // does not leave its request open.
    const bool asked =
        _r_lod_height_asked_take(&g_r_lod.height_asked, region->dimension, region->region_x, region->region_z);
    thread_mutex_unlock(&g_r_lod.mutex);
    int32_t first = 0, last = 0;
    if (!asked) {
        why = "it was not asked for";
    } else if (g_r_lod.height_jobs.load() >= R_LOD_HEIGHT_JOBS_MAX) {
        why = "too many height regions are being built";
    } else if (!_r_lod_height_levels(region, &first, &last) && [&] {
                   // The level check also fails for a region without any ground, which is a valid
                   // answer. This tells the two apart: a region with at least one ground block is
                   // out of range, while an empty one is accepted so that its job can mark the
                   // column complete.
                   for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
                       if (region->ground_block[i] != 0) {
                           return true;
                       }
                   }
                   return false;
               }()) {
        why = "its heights are out of range";
    }
    // The exchange runs only when there is a reason to refuse, so an accepted region does not use
    // up the session's one warning.
    if (why && !g_r_lod.height_refusal_warned.exchange(1)) {
        logger_log(LOG_WARN, _TAG, "Refused the height region (%d,%d) from the server: %s", region->region_x,
                   region->region_z, why);
    }
    return why != nullptr;
}

void _r_lod_height_data(const packet_height_region_data_t *region, void *) {
    // A region with another step is dropped before its request note is looked at, so that note
    // stays open.
    if (!g_r_lod.active || region->step != 4 || _height_region_refused(region)) {
        return;
    }
    thread_pool_t *pool = r_lod_pool_get();
    _height_job_t *job = pool ? static_cast<_height_job_t *>(mem_alloc_q(sizeof(_height_job_t))) : nullptr;
    if (!job) {
        return;
    }
    job->region = *region;
    g_r_lod.height_jobs.fetch_add(1);
    if (!thread_pool_submit(pool, _r_lod_height_run, job)) {
        g_r_lod.height_jobs.fetch_sub(1);
        mem_free(job);
    }
}

// Called by the trim for dropped chunks. Losing a synthetic chunk deletes its column's mark;
// otherwise the mark would still say the heights are there and the spiral would not ask for them
// again.
void _r_lod_cache_dropped(uint16_t dimension, chunk_pos_t pos, uint8_t synthetic, void *) {
    if (!synthetic || !g_r_lod.spiral.active || g_r_lod.spiral.dimension != dimension) {
        return;
    }
    _r_lod_mark_delete(&g_r_lod.spiral.marks, _r_lod_column_key(pos.x, pos.z));
}

bool _height_request(void *, uint16_t dimension, int32_t x, int32_t z) {
    // Noted before the request leaves, so that an answer cannot arrive first.
    thread_mutex_lock(&g_r_lod.mutex);
    _r_lod_height_asked_note(&g_r_lod.height_asked, dimension, x, z);
    thread_mutex_unlock(&g_r_lod.mutex);
    if (client_network_height_region_request(g_r_lod.network, dimension, x, z)) {
        return true;
    }
    thread_mutex_lock(&g_r_lod.mutex);
    // The send failed, so no answer can come; the note is taken back rather than left to fill the
    // ring.
    _r_lod_height_asked_take(&g_r_lod.height_asked, dimension, x, z);
    thread_mutex_unlock(&g_r_lod.mutex);
    return false;
}

// ---- update steps

uint32_t _pool_limit(thread_pool_t *pool) {
    // Four jobs for each pool thread, and at least 4: 8 threads allow 32. Work beyond that stays
    // in this code's own queues, where it can still be reordered or dropped.
    return 4 * std::max(thread_pool_thread_count(pool), 1u);
}

// Takes a batch under the lock and does the chunk work without it, so the hooks are not held up
// while snapshots are made.
void _downsample_arrivals(thread_pool_t *pool) {
    r_lod_arrival_t taken[R_LOD_ARRIVALS_PER_UPDATE];
    thread_mutex_lock(&g_r_lod.mutex);
    const uint32_t n = _r_lod_arrivals_take(&g_r_lod.arrivals, taken, R_LOD_ARRIVALS_PER_UPDATE);
    thread_mutex_unlock(&g_r_lod.mutex);
    chunk_store_t *store = client_network_chunk_store_get(g_r_lod.network);
    for (uint32_t i = 0; i < n; ++i) {
        const r_lod_arrival_t &a = taken[i];
        bool submitted = false;
        // Tells a lost entry from a delayed one. A chunk that is gone or gives no snapshot is
        // skipped for good; a full pool, a failed allocation or a refused submit leaves both flags
        // false and the entry returns to the queue below.
        bool skip = false;
        if (g_r_lod.ds_jobs.load() < _pool_limit(pool)) {
            chunk_t *chunk = store ? chunk_store_acquire(store, chunk_pos_t{a.x, a.y, a.z}) : nullptr;
            if (!chunk) {
                skip = true;
            } else {
                chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
                // The job works from the snapshot, so the chunk itself goes back to the store at
                // once.
                chunk_store_release(store, chunk);
                if (!snapshot) {
                    logger_log(LOG_WARN, _TAG, "No snapshot for LOD downsample of (%d,%d,%d)", a.x, a.y, a.z);
                    skip = true;
                } else {
                    _ds_job_t *job = static_cast<_ds_job_t *>(mem_alloc_q(sizeof(_ds_job_t)));
                    if (job) {
                        job->dimension = a.dimension;
                        job->snapshot = snapshot;
                        g_r_lod.ds_jobs.fetch_add(1);
                        submitted = thread_pool_submit(pool, _r_lod_ds_run, job);
                        if (!submitted) {
                            g_r_lod.ds_jobs.fetch_sub(1);
                            mem_free(job);
                        }
                    }
                    if (!submitted) {
                        chunk_snapshot_release(snapshot);
                    }
                }
            }
        }
        if (!submitted && !skip) {
            thread_mutex_lock(&g_r_lod.mutex);
            _r_lod_arrival_push(&g_r_lod.arrivals, &a);
            thread_mutex_unlock(&g_r_lod.mutex);
        }
    }
}

// Touches only slots that exist. A neighbour without a slot has no mesh to bring up to date, so
// none is created for it.
void _remesh_at(int32_t x, int32_t y, int32_t z, int16_t dimension) {
    const int32_t slot = _r_lod_slot_find(&g_r_lod.slots, x, y, z, dimension);
    if (slot >= 0) {
        g_r_lod.slots.items[slot].remesh = 1;
    }
}

void _arrivals(int32_t cx, int32_t cz, uint16_t dimension, int32_t keep, uint64_t now) {
    thread_mutex_lock(&g_r_lod.mutex);
    // Swaps the lists instead of copying them: the workers continue on the emptied spare while
    // this frame reads the full one without a lock. The spare is cleared just after, so two queues
    // never own the same items, and gets this buffer back at the end.
    r_lod_queue_t<r_lod_done_t> done = g_r_lod.done;
    g_r_lod.done = g_r_lod.done_spare;
    thread_mutex_unlock(&g_r_lod.mutex);
    g_r_lod.done_spare = r_lod_queue_t<r_lod_done_t>{};
    r_lod_marks_t *marks = &g_r_lod.spiral.marks;
    for (uint32_t i = 0; i < done.count; ++i) {
        const r_lod_done_t &d = done.items[i];
        // A column record put no chunk into the cache, so it gives the trim nothing to remove.
        if (!d.column_complete) {
            _r_lod_trim_note(&g_r_lod.trim, d.dimension, d.x, d.z);
        }
        // Records of another dimension count for the trim but create neither marks nor slots here.
        if (d.dimension != dimension) {
            continue;
        }
        const uint64_t column = _r_lod_column_key(d.x, d.z);
        if (d.column_complete) {
            _r_lod_mark_set(marks, column, R_LOD_MARK_FOREVER, R_LOD_MARK_REQUESTED, now);
            continue;
        }
        // Set only for a real chunk that contains a surface. That settles the column for good,
        // since the heights from the server would add nothing to it.
        bool surface = false;
        if (!d.synthetic) {
            lod_chunk_t *chunk = lod_cache_chunk_acquire(g_r_lod.cache, d.dimension, chunk_pos_t{d.x, d.y, d.z});
            surface = chunk && lod_chunk_has_surface(chunk);
            if (chunk) {
                lod_cache_chunk_release(g_r_lod.cache, chunk);
            }
        }
        if (surface) {
            _r_lod_mark_set(marks, column, R_LOD_MARK_FOREVER, R_LOD_MARK_REQUESTED, now);
        } else {
            const r_lod_mark_t *mark = _r_lod_mark_get(marks, column);
            // A seeded column was expected to get its surface from disk. This record did not bring
            // one, so the seeded mark is ended and the column is queued for a height request.
            if (mark && mark->state == R_LOD_MARK_SEEDED) {
                _r_lod_mark_set(marks, column, 0, R_LOD_MARK_REQUESTED, now);
                _r_lod_rerequest_push(&g_r_lod.spiral, column);
            }
        }
        if (_cheb(d.x, d.z, cx, cz) <= keep) {
            const int16_t dim = static_cast<int16_t>(d.dimension);
            const int32_t slot = _r_lod_slot_find_or_create(&g_r_lod.slots, d.x, d.y, d.z, dim);
            if (slot >= 0) {
                g_r_lod.slots.items[slot].remesh = 1;
                g_r_lod.slots.items[slot].synthetic = d.synthetic;
                // Meshes are built with the six side chunks as input, so a new or changed chunk
                // makes the meshes of its neighbours out of date too. The chunk's own slot was
                // flagged above.
                _remesh_at(d.x, d.y - 1, d.z, dim);
                _remesh_at(d.x, d.y + 1, d.z, dim);
                _remesh_at(d.x, d.y, d.z - 1, dim);
                _remesh_at(d.x, d.y, d.z + 1, dim);
                _remesh_at(d.x - 1, d.y, d.z, dim);
                _remesh_at(d.x + 1, d.y, d.z, dim);
            }
        }
    }
    done.count = 0;
    g_r_lod.done_spare = done;
}

void _disk_seed(int32_t cx, int32_t cz, uint16_t dimension, int32_t keep, uint64_t now) {
    // A step of one chunk is tolerated so that walking does not collect the index at each border:
    // from 10 to 11 the list is kept, at 12 it is rebuilt. It is also rebuilt on a dimension
    // change, or when a truncated list has been used up.
    const bool moved = std::abs(cx - g_r_lod.key_cx) > 1 || std::abs(cz - g_r_lod.key_cz) > 1;
    if (g_r_lod.key_valid && g_r_lod.key_dimension == dimension && !moved &&
        !(g_r_lod.key_truncated && g_r_lod.key_count == 0)) {
        return;
    }
    const chunk_pos_t centre{cx, 0, cz};
    if (!g_r_lod.keys) {
        g_r_lod.keys = static_cast<r_lod_disk_key_t *>(mem_alloc_q(sizeof(r_lod_disk_key_t) * R_LOD_DISK_KEYS_FIRST));
        g_r_lod.key_capacity = g_r_lod.keys ? R_LOD_DISK_KEYS_FIRST : 0;
    }
    static_assert(sizeof(lod_disk_entry_t) == sizeof(r_lod_disk_key_t));
    // The first call passes no buffer and only counts. The key array then grows to that count, up
    // to the limit, and the second call fills it. If growing fails, the old array stays and the
    // list comes out truncated.
    uint32_t found = r_lod_disk_index_collect(dimension, centre, keep, nullptr, 0);
    const uint32_t wanted = std::min(found, R_LOD_DISK_KEYS_MAX);
    if (wanted > g_r_lod.key_capacity) {
        auto *grown = static_cast<r_lod_disk_key_t *>(mem_realloc_q(g_r_lod.keys, sizeof(r_lod_disk_key_t) * wanted));
        if (grown) {
            g_r_lod.keys = grown;
            g_r_lod.key_capacity = wanted;
        }
    }
    std::vector<lod_disk_entry_t> entries(g_r_lod.key_capacity);
    found = r_lod_disk_index_collect(dimension, centre, keep, entries.data(), g_r_lod.key_capacity);
    // The index can report more entries than the buffer took, so the count is cut to what was
    // written; key_truncated keeps the difference in mind.
    const uint32_t n = std::min(found, g_r_lod.key_capacity);
    for (uint32_t i = 0; i < n; ++i) {
        g_r_lod.keys[i] = r_lod_disk_key_t{entries[i].x, entries[i].y, entries[i].z, 0, entries[i].offset};
    }
    g_r_lod.key_count = n;
    g_r_lod.key_truncated = found > n ? 1 : 0;
    g_r_lod.key_valid = 1;
    g_r_lod.key_dimension = dimension;
    g_r_lod.key_cx = cx;
    g_r_lod.key_cz = cz;
    _r_lod_disk_keys_sort(g_r_lod.keys, n, cx, cz);
    g_r_lod.spiral.marks.keep_x = cx;
    g_r_lod.spiral.marks.keep_z = cz;
    g_r_lod.spiral.marks.keep_radius = keep;
    for (uint32_t i = 0; i < n; ++i) {
        // Holds the column as seeded for 30 seconds, as now is in milliseconds. A load that brings
        // no surface ends this earlier through _arrivals.
        _r_lod_mark(&g_r_lod.spiral.marks, _r_lod_column_key(g_r_lod.keys[i].x, g_r_lod.keys[i].z), now + 30000,
                    R_LOD_MARK_SEEDED, now);
    }
}

struct _skip_ctx_t {
    uint16_t dimension;
};

// Passes over keys whose chunk is already cached as real data or is being loaded. A synthetic
// chunk does not count, because the record on disk is better and should replace it.
bool _load_skip(void *user, const r_lod_disk_key_t *key) {
    const uint16_t dimension = static_cast<_skip_ctx_t *>(user)->dimension;
    lod_chunk_t *chunk = lod_cache_chunk_acquire(g_r_lod.cache, dimension, chunk_pos_t{key->x, key->y, key->z});
    const bool real = chunk && !lod_chunk_synthetic_get(chunk);
    if (chunk) {
        lod_cache_chunk_release(g_r_lod.cache, chunk);
    }
    if (real) {
        return true;
    }
    for (const _load_slot_t &slot : g_r_lod.loads) {
        if (slot.busy.load() && slot.dimension == dimension && slot.x == key->x && slot.y == key->y &&
            slot.z == key->z) {
            return true;
        }
    }
    return false;
}

void _disk_loads(thread_pool_t *pool, uint16_t dimension) {
    // Only this function sets busy and the pool jobs only clear it, so the number of free slots
    // can grow but not shrink before the keys are placed.
    uint32_t free_slots = 0;
    for (const _load_slot_t &slot : g_r_lod.loads) {
        free_slots += slot.busy.load() ? 0 : 1;
    }
    if (free_slots == 0 || g_r_lod.key_count == 0) {
        return;
    }
    r_lod_disk_key_t chosen[R_LOD_LOAD_SLOTS];
    _skip_ctx_t ctx{dimension};
    const uint32_t n = _r_lod_loads_choose(g_r_lod.keys, &g_r_lod.key_count, free_slots, _load_skip, &ctx, chosen);
    uint32_t next = 0;
    for (_load_slot_t &slot : g_r_lod.loads) {
        if (next >= n) {
            break;
        }
        if (slot.busy.load()) {
            continue;
        }
        slot.dimension = dimension;
        slot.x = chosen[next].x;
        slot.y = chosen[next].y;
        slot.z = chosen[next].z;
        // Set after the position is written and before the submit. Set any later, a fast job could
        // clear busy first and the slot would then stay taken for ever.
        slot.busy.store(1);
        if (!thread_pool_submit(pool, _r_lod_load_run, &slot)) {
            slot.busy.store(0);
            break;
        }
        ++next;
    }
    // Keys not submitted go back to the list's end (nearest first again).
    for (uint32_t i = n; i > next; --i) {
        if (g_r_lod.key_count < g_r_lod.key_capacity) {
            g_r_lod.keys[g_r_lod.key_count++] = chosen[i - 1];
        }
    }
}

// Running loads come first. Only when none runs in this dimension does the nearest waiting key
// count, which is the last one in the sorted list.
void _nearest_load(int32_t cx, int32_t cz, uint16_t dimension) {
    int32_t nearest = INT32_MAX;
    bool any = false;
    for (const _load_slot_t &slot : g_r_lod.loads) {
        if (slot.busy.load() && slot.dimension == dimension) {
            nearest = std::min(nearest, _cheb(slot.x, slot.z, cx, cz));
            any = true;
        }
    }
    if (!any && g_r_lod.key_count > 0) {
        const r_lod_disk_key_t &key = g_r_lod.keys[g_r_lod.key_count - 1];
        nearest = _cheb(key.x, key.z, cx, cz);
    }
    g_r_lod.nearest_load = nearest;
}

// Swaps the buffers the pool made into the slot; the old meshes go to the deferred-free list. A result whose upload
// failed is dropped and the slot keeps its old meshes.
void _install(r_lod_slot_t *slot, r_lod_mesh_job_t *job) {
    if (job->too_many) {
        logger_log(LOG_WARN, _TAG, "LOD chunk (%d,%d,%d) exceeds %u materials; extras dropped", job->x, job->y, job->z,
                   R_LOD_MESHES_MAX);
    }
    if (!job->uploaded) {
        return;
    }
    // The old meshes go first, as the copy below overwrites the only handles to them. The job's
    // entries are then zeroed, or _job_free would destroy buffers that the slot now draws from.
    _slot_meshes_release(slot);
    memcpy(slot->meshes, job->meshes, sizeof(job->meshes));
    slot->mesh_count = job->mesh_count;
    slot->installed_level = job->level;
    // The slot owns the buffers now.
    memset(job->meshes, 0, sizeof(job->meshes));
    job->mesh_count = 0;
    g_r_lod.installs.fetch_add(1);
}

// Handles at most max results, which bounds the swapping done in one frame. Each handled job
// lowers mesh_jobs, whether or not its slot still exists or its mesh is used.
void _installs(uint32_t max) {
    thread_mutex_lock(&g_r_lod.mesh_mutex);
    r_lod_mesh_job_t *list = g_r_lod.mesh_done;
    g_r_lod.mesh_done = nullptr;
    thread_mutex_unlock(&g_r_lod.mesh_mutex);
    uint32_t handled = 0;
    while (list && handled < max) {
        r_lod_mesh_job_t *job = list;
        list = job->next;
        ++handled;
        g_r_lod.mesh_jobs.fetch_sub(1);
        const int32_t index = _r_lod_slot_find(&g_r_lod.slots, job->x, job->y, job->z, job->dimension);
        if (index >= 0) {
            r_lod_slot_t *slot = &g_r_lod.slots.items[index];
            slot->in_flight = 0;
            // A mesh of the wrong level is still installed when the slot is flagged for remeshing:
            // a newer mesh is coming anyway, and remesh stays set.
            if (job->result && (job->level == slot->wanted_level || slot->remesh)) {
                _install(slot, job);
            } else if (job->result || job->level != slot->wanted_level) {
                // Reached when the level no longer fits. Built at 2 while 3 is wanted, the result
                // is dropped and the slot flagged again; with 0 wanted nothing is rebuilt. A build
                // that failed at the wanted level does not come here, so it is not repeated until
                // something else flags the slot.
                slot->remesh = slot->wanted_level != 0 ? 1 : 0;
            }
        }
        _job_free(job);
    }
    if (list) {
        // What was not handled this frame goes back in front of what arrived meanwhile.
        r_lod_mesh_job_t *tail = list;
        while (tail->next) {
            tail = tail->next;
        }
        thread_mutex_lock(&g_r_lod.mesh_mutex);
        tail->next = g_r_lod.mesh_done;
        g_r_lod.mesh_done = list;
        thread_mutex_unlock(&g_r_lod.mesh_mutex);
    }
}

// Decides for each slot whether it stays and which level it should have; _dispatch then acts on
// wanted_level. Removal uses the column distance alone, so a slot does not go because of its
// height.
void _levels(int32_t cx, int32_t cy, int32_t cz, uint16_t dimension, int32_t r, int32_t keep) {
    const int32_t w = g_r_lod.distance;
    uint32_t i = 0;
    while (i < g_r_lod.slots.count) {
        r_lod_slot_t *slot = &g_r_lod.slots.items[i];
        const int32_t h = _cheb(slot->x, slot->z, cx, cz);
        if (static_cast<uint16_t>(slot->dimension) != dimension || h > keep || w < 1) {
            // A slot with a running job must stay, as _installs finds it by position to clear
            // in_flight. Its wanted level becomes 0, and a later update removes it once the job is
            // back.
            if (slot->in_flight) {
                slot->wanted_level = 0;
                ++i;
            } else {
                // The index is not advanced, since removal reorders the array and another slot may
                // now be at i.
                _r_lod_slot_remove(&g_r_lod.slots, i, _mesh_release, nullptr);
            }
            continue;
        }
        // The level depends on the larger of the column and vertical distance: 5 columns away but
        // 9 levels below counts as 9.
        const int32_t t = std::max(h, std::abs(slot->y - cy));
        const uint8_t choice = _r_lod_level_choose(t, r, slot->installed_level);
        slot->wanted_level = h <= w ? choice : 0;
        // Frees meshes that are no longer wanted close by. With r = 8 this applies up to distance
        // 6; from 7 outward an unwanted mesh is kept, as it is between the draw distance and the
        // keep radius.
        if (slot->wanted_level == 0 && t < r - 1 && !slot->in_flight && slot->mesh_count > 0) {
            _slot_meshes_release(slot);
        }
        ++i;
    }
}

void _dispatch(thread_pool_t *pool, int32_t cx, int32_t cy, int32_t cz) {
    r_session_gpu_t gpu{};
    if (!r_session_gpu_get(&gpu)) {
        return;
    }
    const uint16_t *material_map = r_lod_material_map_get();
    // One pass finds the nearest candidates of each kind; a dispatched slot only leaves its list, so the picks
    // below come out as a fresh search per pick would give them. Removing a slot reorders the array: search again.
    r_lod_candidates_t candidates;
    bool collected = false;
    uint32_t next[2] = {0, 0};
    // Two limits apply: a fixed number of picks per update, and the pool limit, which also counts
    // finished meshes not yet installed. A slow install rate therefore slows the dispatch.
    for (uint32_t round = 0; round < R_LOD_DISPATCH_MAX && g_r_lod.mesh_jobs.load() < _pool_limit(pool); ++round) {
        if (!collected) {
            _r_lod_candidates_collect(&g_r_lod.slots, cx, cy, cz, g_r_lod.nearest_load, &candidates);
            next[0] = next[1] = 0;
            collected = true;
        }
        const uint32_t prefer = g_r_lod.pick_real ? 1 : 0;
        // Takes the preferred kind, or the other one if the preferred list is used up; when both
        // are, the update is done. The preference flips after each pick, so neither real nor
        // synthetic chunks starve the other.
        const uint32_t kind = next[prefer] < candidates.count[prefer] ? prefer : 1 - prefer;
        if (next[kind] >= candidates.count[kind]) {
            return;
        }
        const uint32_t pick = candidates.slot[kind][next[kind]++];
        g_r_lod.pick_real ^= 1;
        r_lod_slot_t *slot = &g_r_lod.slots.items[pick];
        const chunk_pos_t pos{slot->x, slot->y, slot->z};
        const uint16_t dim = static_cast<uint16_t>(slot->dimension);
        lod_chunk_t *centre = lod_cache_chunk_acquire(g_r_lod.cache, dim, pos);
        // The chunk has left the cache since the slot was made, so there is nothing to mesh. The
        // slot goes too, unless a job still needs to find it.
        if (!centre) {
            if (!slot->in_flight) {
                _r_lod_slot_remove(&g_r_lod.slots, pick, _mesh_release, nullptr);
                collected = false;
            }
            continue;
        }
        auto *job = static_cast<r_lod_mesh_job_t *>(mem_calloc_q(1, sizeof(r_lod_mesh_job_t)));
        if (!job) {
            lod_cache_chunk_release(g_r_lod.cache, centre);
            return;
        }
        // The mesher's side order: down, up, north, south, west, east.
        static constexpr int32_t _SIDES[LOD_NEIGHBOURS][3] = {{0, -1, 0}, {0, 1, 0},  {0, 0, -1},
                                                              {0, 0, 1},  {-1, 0, 0}, {1, 0, 0}};
        job->x = pos.x;
        job->y = pos.y;
        job->z = pos.z;
        job->dimension = slot->dimension;
        job->level = slot->wanted_level;
        job->centre = centre;
        for (uint32_t k = 0; k < LOD_NEIGHBOURS; ++k) {
            // A neighbour that is not cached gives a null side, which the job carries to the
            // mesher as it is.
            job->sides[k] = lod_cache_chunk_acquire(
                g_r_lod.cache, dim, chunk_pos_t{pos.x + _SIDES[k][0], pos.y + _SIDES[k][1], pos.z + _SIDES[k][2]});
        }
        job->models = gpu.block_models;
        job->model_count = gpu.block_model_count;
        job->material_map = material_map;
        // The tint column is looked up at the middle of the chunk in blocks: chunk x = 2 gives (2
        // + 0.5) * 64 = 160.
        job->tint_slot = r_tint_slot_column((pos.x + 0.5) * 64.0, (pos.z + 0.5) * 64.0);
        g_r_lod.mesh_jobs.fetch_add(1);
        if (!thread_pool_submit(pool, _r_lod_mesh_run, job)) {
            g_r_lod.mesh_jobs.fetch_sub(1);
            _job_free(job);
            return;
        }
        // Cleared only once the job is accepted, so a refused submit leaves the slot flagged for
        // the next update. If remesh is set again while in_flight is 1, the data changed after
        // this job took its chunks.
        slot->remesh = 0;
        slot->in_flight = 1;
    }
}

void _free_all(void) {
    // Reads the list without its mutex, so no mesh job may still be running when this is called.
    r_lod_mesh_job_t *job = g_r_lod.mesh_done;
    while (job) {
        r_lod_mesh_job_t *next = job->next;
        _job_free(job);
        job = next;
    }
    g_r_lod.mesh_done = nullptr;
    // The session end runs with the GPU idle: the meshes go at once.
    for (uint32_t i = 0; i < g_r_lod.slots.count; ++i) {
        r_lod_slot_t &slot = g_r_lod.slots.items[i];
        for (uint32_t m = 0; m < slot.mesh_count && g_renderer.vk; ++m) {
            gpu_buffer_destroy(g_renderer.vk->allocator, slot.meshes[m].vertex_buffer,
                               slot.meshes[m].vertex_allocation);
            gpu_buffer_destroy(g_renderer.vk->allocator, slot.meshes[m].index_buffer, slot.meshes[m].index_allocation);
        }
        slot.mesh_count = 0;
    }
    _r_lod_slots_free(&g_r_lod.slots);
    _r_lod_draw_free(&g_r_lod.draw);
    _r_lod_queue_free(&g_r_lod.arrivals);
    _r_lod_queue_free(&g_r_lod.done);
    _r_lod_queue_free(&g_r_lod.done_spare);
    mem_free(g_r_lod.keys);
    g_r_lod.keys = nullptr;
    _r_lod_spiral_free(&g_r_lod.spiral);
}

void _slot_draw(VkCommandBuffer cb, VkPipelineLayout layout, const r_lod_slot_t &slot, int16_t material,
                const uint8_t push[128], uint32_t flags) {
    for (uint32_t m = 0; m < slot.mesh_count; ++m) {
        const r_lod_mesh_t &mesh = slot.meshes[m];
        if (mesh.material != material) {
            continue;
        }
        // Each draw gets its own copy of the caller's block, with the slot's values filled in. 128
        // bytes is the push constant size that Vulkan guarantees on every device.
        uint8_t block[128];
        _r_lod_push_fill(block, push, &slot, g_r_lod.draw.camera,
                         _r_lod_draw_flags(&slot, flags, g_r_lod.draw.heightmap_tint, g_r_lod.draw.level_tint));
        vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 128, block);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &mesh.vertex_buffer, &offset);
        vkCmdBindIndexBuffer(cb, mesh.index_buffer, 0, VK_INDEX_TYPE_UINT32);
        _terrain_draw_indexed(cb, mesh.index_count, 0);
        // _job_upload makes at most one mesh per material stream, so the first match is the only
        // one.
        return;
    }
}

} // namespace

// ---- public

bool r_lod_session_begin(void) {
    if (g_r_lod.active) {
        return true;
    }
    g_r_lod.cache = lod_cache_create(_budget());
    // Each step depends on the one before, so the last flag alone tells whether the cache and both
    // mutexes exist. On failure only what was made is undone.
    g_r_lod.mutex_ready = g_r_lod.cache && thread_mutex_init(&g_r_lod.mutex) ? 1 : 0;
    g_r_lod.mesh_mutex_ready = g_r_lod.mutex_ready && thread_mutex_init(&g_r_lod.mesh_mutex) ? 1 : 0;
    if (!g_r_lod.mesh_mutex_ready) {
        if (g_r_lod.mutex_ready) {
            thread_mutex_destroy(&g_r_lod.mutex);
        }
        lod_cache_destroy(g_r_lod.cache);
        g_r_lod.cache = nullptr;
        g_r_lod.mutex_ready = 0;
        return false;
    }
    // Zeroed state would mean a load waiting at distance 0, so the value for none is set
    // explicitly.
    g_r_lod.nearest_load = INT32_MAX;
    g_r_lod.distance = _distance_config();
    g_r_lod.network = client_network_get();
    g_r_lod.active = 1;
    // A disk cache that does not open is no reason to fail: the session goes on with disk_open at
    // 0, which skips seeding, loading and saving.
    if (config_int_get("graphics.lod_disk_mb") > 0) {
        g_r_lod.disk_open = r_lod_disk_open(client_network_cache_dir_get(g_r_lod.network)) ? 1 : 0;
        if (!g_r_lod.disk_open) {
            logger_log(LOG_WARN, _TAG, "LOD disk cache unavailable; far terrain is RAM-only");
        }
    }
    // The hooks go in last, because they can be called as soon as they are set and use the cache,
    // the mutexes and active.
    client_network_chunk_hooks_set(g_r_lod.network, _r_lod_chunk_added, _r_lod_chunk_release, nullptr);
    client_network_height_hook_set(g_r_lod.network, _r_lod_height_data, nullptr);
    return true;
}

void r_lod_hooks_detach(void) {
    if (g_r_lod.network) {
        client_network_chunk_hooks_set(g_r_lod.network, nullptr, nullptr, nullptr);
        client_network_height_hook_set(g_r_lod.network, nullptr, nullptr);
    }
}

void r_lod_session_end(void) {
    r_lod_hooks_detach();
    if (!g_r_lod.active && !g_r_lod.cache) {
        return;
    }
    // Must come before the cache is destroyed, since waiting mesh jobs still hold references to
    // cached chunks and give them back here.
    _free_all();
    if (g_r_lod.disk_open) {
        r_lod_disk_close();
    }
    lod_cache_destroy(g_r_lod.cache);
    if (g_r_lod.mutex_ready) {
        thread_mutex_destroy(&g_r_lod.mutex);
    }
    if (g_r_lod.mesh_mutex_ready) {
        thread_mutex_destroy(&g_r_lod.mesh_mutex);
    }
    // The state holds atomics, which cannot be assigned, so it is destroyed and built again in
    // place. That resets every counter, flag and pointer for the next session.
    g_r_lod.~_state_t();
    new (&g_r_lod) _state_t{};
}

// One frame's step, run in a fixed order: records become slots, disk and height requests go out,
// finished meshes are installed, levels are chosen, and new meshes are dispatched. Installing
// first frees room under the pool limit, and _dispatch needs the levels of this frame.
void r_lod_update(int32_t cx, int32_t cy, int32_t cz, uint16_t dimension, int32_t r) {
    thread_pool_t *pool = r_lod_pool_get();
    if (!g_r_lod.active || !pool || !client_network_chunk_store_get(g_r_lod.network)) {
        return;
    }
    g_r_lod.distance = _distance_config();
    const int32_t w = g_r_lod.distance;
    // Data is kept 4 columns beyond the drawn distance, so moving back and forth over the edge
    // does not drop and rebuild the same chunks: at 32 it is kept up to 36.
    const int32_t keep = w + 4;
    const uint64_t now = time_monotonic_ms_get();
    _downsample_arrivals(pool);
    _arrivals(cx, cz, dimension, keep, now);
    uint32_t install_max = 8;
    if (w >= 1) {
        if (g_r_lod.disk_open) {
            _disk_seed(cx, cz, dimension, keep, now);
            _disk_loads(pool, dimension);
        }
        _nearest_load(cx, cz, dimension);
        if (config_bool_get("graphics.lod_heightmap")) {
            g_r_lod.spiral.marks.keep_x = cx;
            g_r_lod.spiral.marks.keep_z = cz;
            g_r_lod.spiral.marks.keep_radius = keep;
            _r_lod_spiral_update(&g_r_lod.spiral, dimension, cx, cz, w, now, g_r_lod.height_jobs.load(),
                                 _height_request, nullptr);
        }
        // While disk loads run or wait, many meshes finish together, so up to 32 may be installed
        // in a frame instead of 8.
        install_max = g_r_lod.nearest_load != INT32_MAX ? 32 : 8;
    }
    _installs(install_max);
    _levels(cx, cy, cz, dimension, r, keep);
    _dispatch(pool, cx, cy, cz);
    const uint64_t budget = _budget();
    lod_cache_budget_set(g_r_lod.cache, budget);
    // The trim walks the whole cache. It runs when its inputs changed, when a chunk it would remove came in (seen
    // in the done records), or when the bytes are over the budget; otherwise it would remove nothing. The bytes it
    // leaves are read under the cache's lock: the far-terrain pool puts chunks meanwhile.
    const bool unseen = g_r_lod.put_unseen.exchange(0) != 0;
    const uint64_t used = lod_cache_bytes_used_get(g_r_lod.cache);
    if (unseen || _r_lod_trim_wanted(&g_r_lod.trim, dimension, cx, cz, keep, budget, used)) {
        g_r_lod.trimmed_bytes =
            lod_cache_trim(g_r_lod.cache, dimension, chunk_pos_t{cx, cy, cz}, keep, _r_lod_cache_dropped, nullptr);
        // Noted after the trim with the same inputs, so the next update skips the walk unless
        // something has changed.
        _r_lod_trim_ran(&g_r_lod.trim, dimension, cx, cz, keep, budget);
    } else {
        g_r_lod.trimmed_bytes = used;
    }
}

void r_lod_stats_get(r_lod_stats_t *out) {
    *out = r_lod_stats_t{};
    if (!g_r_lod.active) {
        return;
    }
    lod_cache_stats_t cache{};
    lod_cache_stats_get(g_r_lod.cache, &cache);
    out->cached_chunks = cache.chunks;
    out->absent_levels = cache.uniform_levels;
    out->cache_bytes = cache.bytes_used;
    // The arrivals are changed by the network hooks as well, so their count is read under the
    // lock. The other numbers are atomics or fields that only the update and the draws change.
    thread_mutex_lock(&g_r_lod.mutex);
    out->queued_arrivals = g_r_lod.arrivals.count;
    thread_mutex_unlock(&g_r_lod.mutex);
    out->downsample_jobs = g_r_lod.ds_jobs.load();
    out->slots = g_r_lod.slots.count;
    out->mesh_jobs = g_r_lod.mesh_jobs.load();
    out->visible_slots = g_r_lod.draw.order_count;
    out->disk_keys_waiting = g_r_lod.key_count;
    out->disk_loads = g_r_lod.disk_loads.load();
    out->installs = g_r_lod.installs.load();
    out->trimmed_bytes = g_r_lod.trimmed_bytes;
}

void r_lod_draw_hide(void) {
    _r_lod_draw_hide(&g_r_lod.draw, &g_r_lod.slots);
}

void r_lod_draw_prepare(const float view_proj[16], const r_camera_t *camera, int32_t cx, int32_t cy, int32_t cz,
                        int32_t g, uint32_t side_mask) {
    r_lod_prepare_t args{};
    args.view_proj = view_proj;
    memcpy(args.camera, camera->position, sizeof(args.camera));
    args.camera_chunk = chunk_pos_t{cx, cy, cz};
    args.near_radius = g;
    args.side_mask = side_mask;
    // With far terrain off, the prepare call still runs with active 0, so the draw data is brought
    // in line rather than left from an earlier frame.
    args.active = g_r_lod.active && g_r_lod.distance > 0 ? 1 : 0;
    args.heightmap_tint = config_bool_get("graphics.lod_heightmap_tint") ? 1 : 0;
    args.level_tint = config_bool_get("graphics.lod_level_tint") ? 1 : 0;
    _r_lod_draw_prepare(&g_r_lod.draw, &g_r_lod.slots, &args);
}

void r_lod_opaque_draw(VkCommandBuffer cb, VkPipelineLayout layout, int16_t material, const uint8_t push[128],
                       uint32_t flags) {
    if (!g_r_lod.active || g_r_lod.distance <= 0) {
        return;
    }
    // Opaque terrain can be drawn in any order, so the slots are taken as they lie in the array,
    // checking the visible flag.
    for (uint32_t i = 0; i < g_r_lod.slots.count; ++i) {
        if (g_r_lod.slots.items[i].visible) {
            _slot_draw(cb, layout, g_r_lod.slots.items[i], material, push, flags);
        }
    }
}

void r_lod_translucent_draw(VkCommandBuffer cb, VkPipelineLayout layout, int16_t material, const uint8_t push[128],
                            uint32_t flags) {
    if (!g_r_lod.active || g_r_lod.distance <= 0) {
        return;
    }
    // Blending depends on the order, so this follows the list that _r_lod_draw_prepare made. It
    // holds indices into the slot array, so it fits only the array as it was at that call.
    for (uint32_t i = 0; i < g_r_lod.draw.order_count; ++i) {
        _slot_draw(cb, layout, g_r_lod.slots.items[g_r_lod.draw.order[i]], material, push, flags);
    }
}

float r_lod_far_plane(void) {
    // Reads the setting directly, so a changed distance shows here before the next update copies
    // it into the state.
    return _r_lod_far_plane(g_r_lod.active, _distance_config());
}

bool r_lod_drawing(void) {
    return g_r_lod.active && g_r_lod.distance > 0;
}

bool r_lod_floor_y_get(int32_t *y) {
    // Without a valid floor from the last prepare call it returns false and leaves y untouched.
    if (!g_r_lod.active || !g_r_lod.draw.floor_valid) {
        return false;
    }
    *y = g_r_lod.draw.floor_y;
    return true;
}
