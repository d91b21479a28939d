// World service: the world tick, the dirty list, the physics change callback and the save pass (chunks on the
// chunk pool from snapshots, changed item lists written once the world lock is released).
#include "content/blocks.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "engine/reclog.h"
#include "server/climate_store.h"
#include "server/entity_vm.h"
#include "server/players.h"
#include "server/save_file.h"
#include "server/simulation.h"
#include "server/world_service_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *const _TAG = WORLD_SERVICE_TAG;
constexpr uint64_t _DIRTY_FIRST = 16;
constexpr uint64_t _JOBS_FIRST = 16;
// The serialised chunks a save holds at once before it compresses and writes them.
constexpr uint64_t _SAVE_BATCH_BYTES = uint64_t{64} << 20;

logger_throttle_t g_backlog_throttle;

bool _jobs_add(save_jobs_t *jobs, const save_job_t &job) {
    if (jobs->count == jobs->capacity) {
        uint64_t capacity = jobs->capacity ? jobs->capacity * 2 : _JOBS_FIRST;
        save_job_t *grown = static_cast<save_job_t *>(mem_realloc(jobs->jobs, capacity * sizeof(save_job_t)));
        if (!grown) {
            return false;
        }
        jobs->jobs = grown;
        jobs->capacity = capacity;
    }
    jobs->jobs[jobs->count++] = job;
    return true;
}

// Chunks a save could not write (their log turned read-only, or no memory to serialise them) join their dirty lists
// again, so that they stay loaded and are written once the log takes saves (unwritten null: every job). The dirty
// lists are the tick's: taken under the world lock.
void _jobs_keep_dirty(const save_jobs_t *jobs, const uint8_t *unwritten) {
    _world_lock();
    for (uint64_t i = 0; i < jobs->count; ++i) {
        if (!unwritten || unwritten[i]) {
            _dim_dirty_add(jobs->jobs[i].record, jobs->jobs[i].pos);
        }
    }
    _world_unlock();
}

void _save_task(void *user) {
    _save_jobs_write(static_cast<save_jobs_t *>(user), true);
    mem_free(user);
}

// The save on the tick's own thread, when the chunk pool could not take it: it never compacts there.
void _save_inline(save_jobs_t *jobs) {
    _save_jobs_write(jobs, false);
    mem_free(jobs);
}

// One warming of the chunks' block pools at a time (world/chunk.h).
std::atomic<uint8_t> g_warm_in_flight{0};

void _warm_task(void *) {
    chunk_pool_warm();
    g_warm_in_flight.store(0);
}

// The chunks' growing arrays (the physics' records above all) take their blocks from pools; a pool that ran empty
// is refilled on a worker, so that this thread does not pay for the system backing new memory page by page.
void _warm_submit() {
    if (!chunk_pool_warm_wanted() || g_warm_in_flight.exchange(1) != 0) {
        return;
    }
    thread_mutex_lock(&g_request_mutex);
    const bool queued = g_service.chunk_pool && thread_pool_submit(g_service.chunk_pool, _warm_task, nullptr);
    thread_mutex_unlock(&g_request_mutex);
    if (!queued) {
        g_warm_in_flight.store(0);
    }
}

// One items.dat to write once the world lock is released.
struct _item_write_t {
    char *path;
    uint8_t *bytes;
    uint64_t size;
    uint64_t dim;     // the dimension's index
    std::string what; // what a failed write leaves unsaved
};

// Serialises the item lists that changed since they were last written (world lock held). A list whose
// write cannot be queued is written at once.
std::vector<_item_write_t> _items_collect(void) {
    std::vector<_item_write_t> writes;
    for (uint64_t d = 0; d < g_service.dim_count; ++d) {
        world_dim_t *record = &g_service.dims[d];
        if (!record->items_dirty || !record->folder) {
            continue;
        }
        char *path = file_path_join_alloc(record->folder, "items.dat");
        uint8_t *bytes = nullptr;
        uint64_t size = 0;
        if (!path || !_items_serialize(record, &bytes, &size)) {
            free(path);
            continue;
        }
        writes.push_back(_item_write_t{path, bytes, size, d, _items_unsaved_what(record)});
    }
    return writes;
}

// Writes the serialised lists (world lock not held). A list whose write failed is marked changed again, so that
// the next save pass tries again rather than waiting for the next change of its items.
void _items_write(std::vector<_item_write_t> &writes) {
    for (_item_write_t &write : writes) {
        if (!save_file_write(_TAG, write.path, write.bytes, write.size, write.what.c_str())) {
            _world_lock();
            if (g_service_active.load() && write.dim < g_service.dim_count) {
                g_service.dims[write.dim].items_dirty = 1;
            }
            _world_unlock();
        }
        free(write.path);
        mem_free(write.bytes);
    }
    writes.clear();
}

} // namespace

void _dim_dirty_add(world_dim_t *record, chunk_pos_t pos) {
    for (uint64_t i = 0; i < record->dirty_count; ++i) {
        if (chunk_pos_equal(&record->dirty[i], &pos)) {
            return;
        }
    }
    if (record->dirty_count == record->dirty_capacity) {
        uint64_t capacity = record->dirty_capacity ? record->dirty_capacity * 2 : _DIRTY_FIRST;
        chunk_pos_t *grown = static_cast<chunk_pos_t *>(mem_realloc(record->dirty, capacity * sizeof(chunk_pos_t)));
        if (!grown) {
            return;
        }
        record->dirty = grown;
        record->dirty_capacity = capacity;
    }
    record->dirty[record->dirty_count++] = pos;
}

void _physics_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t, float temperature_delta, uint32_t,
                        uint32_t kinds) {
    change_ctx_t *context = static_cast<change_ctx_t *>(user);
    world_dim_t *record = context->record;
    if (!_bcast_cell_add(record, x, y, z)) {
        _block_update_broadcast(record, x, y, z, temperature_delta);
    }
    _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
    if (kinds & PHYSICS_CHANGE_CONTENTS) {
        _items_drop_above(record, x, y, z);
        _block_entity_sync(record, x, y, z);
    }
}

void _save_pass_collect(save_jobs_t *out) {
    for (uint64_t d = 0; d < g_service.dim_count; ++d) {
        world_dim_t *record = &g_service.dims[d];
        if (record->chunk_log && !reclog_writable(record->chunk_log)) {
            // A log that a failed write made read-only takes nothing until a compaction brings it back (the save
            // task's retry): its chunks stay dirty, and so stay loaded, until they are written.
            _atmosphere_save(record, static_cast<uint16_t>(d));
            continue;
        }
        for (uint64_t i = 0; record->chunk_log && i < record->dirty_count; ++i) {
            chunk_t *chunk = chunk_store_get(record->store, record->dirty[i]);
            if (!chunk) {
                continue;
            }
            // A snapshot of the save's own: once the save has written it, the chunk's arrays are the chunk's alone
            // again and the physics writes them in place instead of copying them (512 KiB of cell index each).
            chunk_snapshot_t *snapshot = chunk_snapshot_take(chunk);
            if (snapshot && !_jobs_add(out, save_job_t{record, record->dirty[i], snapshot})) {
                chunk_snapshot_release(snapshot);
            }
        }
        record->dirty_count = 0;
        _atmosphere_save(record, static_cast<uint16_t>(d));
    }
}

bool _save_jobs_write(save_jobs_t *jobs, bool compact) {
    // A job's snapshot shares the chunk's arrays, so every write the simulation makes to that chunk while the job
    // holds it copies them first (512 KiB of cell index each). Serialising is quick beside hashing, compressing and
    // writing, so each batch of jobs is serialised first and its snapshots released at once, and only then written.
    bool ok = true;
    uint8_t *bytes = nullptr;
    uint64_t capacity = 0;
    auto *sizes = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * (jobs->count ? jobs->count : 1)));
    // The jobs not written (without room for the marks, every job once one is not).
    auto *unwritten = static_cast<uint8_t *>(mem_calloc(jobs->count ? jobs->count : 1, 1));
    bool any_unwritten = false;
    auto unwritten_mark = [&](uint64_t i) {
        ok = false;
        any_unwritten = true;
        if (unwritten) {
            unwritten[i] = 1;
        }
    };
    for (uint64_t first = 0; first < jobs->count;) {
        // The batch: jobs from first whose bounds together stay within _SAVE_BATCH_BYTES (at least one job).
        uint64_t end = first;
        uint64_t total = 0;
        while (end < jobs->count) {
            const uint64_t bound = chunk_serialized_bound(chunk_snapshot_chunk_get(jobs->jobs[end].snapshot));
            if (end > first && (!sizes || total + bound > _SAVE_BATCH_BYTES)) {
                break;
            }
            total += bound;
            end++;
        }
        if (total > capacity) {
            mem_free(bytes);
            bytes = static_cast<uint8_t *>(mem_alloc(total));
            capacity = bytes ? total : 0;
        }
        uint64_t used = 0;
        for (uint64_t i = first; i < end; ++i) {
            save_job_t &job = jobs->jobs[i];
            const chunk_t *view = chunk_snapshot_chunk_get(job.snapshot);
            net_buffer_t writer;
            uint64_t size = 0;
            if (bytes) {
                net_buffer_write_init(&writer, bytes + used, capacity - used);
                if (chunk_serialize(view, &writer)) {
                    size = writer.position;
                }
            }
            if (size == 0) {
                unwritten_mark(i);
            }
            if (sizes) {
                sizes[i] = size;
            } else if (size > 0 && !_dim_chunk_bytes_save(job.record, job.pos, bytes + used, size)) {
                unwritten_mark(i); // without room for the sizes the batch is one job, written at once
            }
            used += sizes ? size : 0;
            chunk_snapshot_release(job.snapshot);
            job.snapshot = nullptr;
        }
        used = 0;
        for (uint64_t i = first; sizes && i < end; ++i) {
            if (sizes[i] > 0 &&
                !_dim_chunk_bytes_save(jobs->jobs[i].record, jobs->jobs[i].pos, bytes + used, sizes[i])) {
                unwritten_mark(i);
            }
            used += sizes[i];
        }
        first = end;
    }
    mem_free(sizes);
    mem_free(bytes);
    if (any_unwritten) {
        _jobs_keep_dirty(jobs, unwritten);
    }
    mem_free(unwritten);
    // Each log of a dimension that had a job is flushed once.
    for (uint64_t i = 0; i < jobs->count; ++i) {
        bool first = true;
        for (uint64_t j = 0; j < i && first; ++j) {
            first = jobs->jobs[j].record != jobs->jobs[i].record;
        }
        if (first && !reclog_flush(jobs->jobs[i].record->chunk_log)) {
            ok = false;
        }
    }
    mem_free(jobs->jobs);
    jobs->jobs = nullptr;
    jobs->count = 0;
    jobs->capacity = 0;
    // While the logs compact, g_save_in_flight holds the next save pass back, so its chunks stay in the dirty lists
    // rather than waiting on a log.
    if (compact) {
        _logs_compact_due();
    }
    g_save_in_flight.store(0);
    return ok;
}

uint32_t _logs_compact_due(void) {
    // The dimension records' logs and stores are set only by start-up and shutdown, and shutdown stops the chunk
    // pool, letting this task finish, before it closes them. A read-only log is due for its retry (spaced by the log,
    // reclog_compact_due); the climate store also writes the regions it could not save once its log is back.
    uint32_t compacted = 0;
    for (uint64_t d = 0; d < g_service.dim_count; ++d) {
        world_dim_t *record = &g_service.dims[d];
        if (reclog_compact_due(record->chunk_log) && reclog_compact(record->chunk_log)) {
            ++compacted;
        }
        if (climate_store_compact_if_due(record->climate_store)) {
            ++compacted;
        }
    }
    return compacted;
}

void world_service_tick(float dt, bool simulate) {
    if (!g_service.chunk_pool || g_service.dim_count == 0) {
        return;
    }
    net_client_info_t *players = nullptr;
    uint64_t roster = server_network_roster_version_get(g_service.network);
    uint32_t player_count = server_network_players_get(g_service.network, &players);
    _players_cache_set(players, player_count, roster);
    uint64_t pending = thread_pool_pending_get(g_service.chunk_pool);
    if (pending > WS_POOL_BACKLOG_WARN) {
        logger_log_throttled(&g_backlog_throttle, 5000, LOG_WARN, _TAG,
                             "Chunk pool backlog: %zu queued tasks (gen/serve requests outrunning the workers)",
                             static_cast<size_t>(pending));
    }
    _serve_defer_resume();

    _world_lock();
    // The vent tags and the blocks' simulation flags are read under the world lock (by the physics and by the
    // world operations of scripts), so they are rebuilt under it too.
    if (g_vent_tags_dirty.exchange(0)) {
        _vent_tags_rebuild();
    }
    if (blocks_sim_flags_dirty()) {
        blocks_sim_flags_rebuild();
    }
    entity_vm_scripts_run_if_dirty();
    _block_entity_interactions_apply();
    use_results_t results = {};
    _edit_queues_apply(&results, players, player_count);
    if (simulate) {
        _sim_passes_run(players, player_count, dt, simulation_tick_get());
    }
    uint64_t now = time_monotonic_ms_get();
    _bcast_flush(players, player_count, now);
    save_jobs_t *jobs = nullptr;
    std::vector<_item_write_t> item_writes;
    bool saved = false;
    if ((g_service.last_save_ms == 0 || now - g_service.last_save_ms > WS_SAVE_GAP_MS) && !g_save_in_flight.load()) {
        jobs = static_cast<save_jobs_t *>(mem_calloc(1, sizeof(save_jobs_t)));
        if (jobs) {
            _save_pass_collect(jobs);
            saved = true;
        }
        item_writes = _items_collect();
        g_service.last_save_ms = now;
    }
    // A chunk is not dirty while its save is under way, and a save that fails makes it dirty again: eviction waits
    // for the save, so that it never drops a chunk whose changes are not written.
    const bool saving = g_save_in_flight.load() || (jobs && jobs->count > 0);
    if (player_count > 0 && !saving &&
        (g_service.last_evict_ms == 0 || now - g_service.last_evict_ms > WS_EVICT_GAP_MS)) {
        g_service.last_evict_ms = now;
        _evict_run(players, player_count);
    }
    _world_unlock();

    _edit_results_hand_over(&results);
    // A pass with no chunk to write still hands the logs to the save task: a log that a failed write made read-only
    // is retried there, and climate regions that could not be saved are written once their log takes saves again.
    if (jobs) {
        g_save_in_flight.store(1);
        thread_mutex_lock(&g_request_mutex);
        bool queued = g_service.chunk_pool && thread_pool_submit(g_service.chunk_pool, _save_task, jobs);
        thread_mutex_unlock(&g_request_mutex);
        if (!queued) {
            _save_inline(jobs);
        }
    }
    _warm_submit();
    _items_write(item_writes);
    if (saved) {
        players_flush();
    }
    mem_free(players);
}
