// World service: the chunk pipeline. Loading or generating chunks, serving CHUNK_DATA with coalescing and
// backlog deferral, height regions, the spawn area, residency and eviction.
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "engine/reclog.h"
#include "net/compress.h"
#include "net/packet.h"
#include "server/world_service_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/player_move.h"
#include "world/worldgen.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

const char *const _TAG = WORLD_SERVICE_TAG;
// The players cache is fetched again for an unknown requester at most this often.
constexpr uint64_t _PLAYERS_REFRESH_MS = 20;
constexpr uint32_t _PREGEN_POLL_MS = 20;
// Height regions are sampled every 4 cells: 16 × 16 columns.
constexpr uint32_t _HEIGHT_STEP = 4;
constexpr uint64_t _HEIGHT_BODY_BYTES = 3664;
static_assert(_HEIGHT_BODY_BYTES >= PACKET_HEIGHT_REGION_DATA_SIZE);
static_assert(CHUNK_SIZE / _HEIGHT_STEP * (CHUNK_SIZE / _HEIGHT_STEP) == PACKET_HEIGHT_SAMPLES);
// Spawn resolution climbs at most this many cells above the surface.
constexpr int32_t _SPAWN_CLIMB_MAX = 256;

// A chunk of a dimension, as the pending table and the oversized set key it.
struct _chunk_key_t {
    uint16_t dim;
    int32_t x;
    int32_t y;
    int32_t z;
    bool operator==(const _chunk_key_t &other) const {
        return dim == other.dim && x == other.x && y == other.y && z == other.z;
    }
};

struct _chunk_key_hash {
    size_t operator()(const _chunk_key_t &key) const {
        uint64_t h = static_cast<uint64_t>(key.dim) * 0x9e3779b97f4a7c15ull;
        h ^= static_cast<uint32_t>(key.x) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= static_cast<uint32_t>(key.y) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= static_cast<uint32_t>(key.z) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

// One pending chunk: the players waiting for the task already queued for it.
struct _pending_t {
    uint8_t requesters[WS_COALESCE_MAX][16];
    uint8_t count;
};

// A chunk-pool task that serves one chunk.
struct _chunk_task_t {
    uint8_t player[16];
    uint16_t dim;
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t coalesced; // the requester is recorded in a pending entry
};

// A serve deferred while the player's stream was congested.
struct _serve_defer_t {
    uint8_t player[16];
    uint16_t dim;
    int32_t x;
    int32_t y;
    int32_t z;
};

struct _height_task_t {
    uint8_t player[16];
    uint16_t dim;
    int32_t region_x;
    int32_t region_z;
};

struct _ensure_task_t {
    uint16_t dim;
    chunk_pos_t pos;
};

struct _pregen_task_t {
    world_dim_t *record;
    chunk_pos_t pos;
    std::atomic<uint64_t> *done;
};

// Where a connected player was at the last look: what the request range check needs.
struct _player_place_t {
    uint8_t uuid[16];
    uint16_t dim;
    chunk_pos_t chunk;
};

// Guarded by g_chunk_pending_mutex.
std::unordered_map<_chunk_key_t, _pending_t, _chunk_key_hash> *g_chunk_pending;
std::unordered_set<_chunk_key_t, _chunk_key_hash> *g_chunk_oversized;
// Guarded by g_serve_defer_mutex.
std::vector<_serve_defer_t> *g_serve_defer;
// Guarded by g_players_mutex.
std::vector<_player_place_t> *g_players_cache;
uint64_t g_players_refresh_ms;
// Chunk request tasks and height tasks queued or running.
std::atomic<uint64_t> g_request_tasks{0};
std::atomic<uint64_t> g_height_tasks{0};

logger_throttle_t g_drop_throttle;
logger_throttle_t g_range_throttle;
logger_throttle_t g_full_throttle;
logger_throttle_t g_serve_fail_throttle;
logger_throttle_t g_defer_throttle;

chunk_pos_t _chunk_of(double x, double y, double z) {
    return chunk_pos_t{static_cast<int32_t>(std::floor(x / CHUNK_SIZE)),
                       static_cast<int32_t>(std::floor(y / CHUNK_SIZE)),
                       static_cast<int32_t>(std::floor(z / CHUNK_SIZE))};
}

int32_t _axis_distance(int32_t a, int32_t b) {
    int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
    d = d < 0 ? -d : d;
    return d > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
}

// Replaces the players cache with rows; g_players_mutex held.
void _players_cache_fill(const net_client_info_t *rows, uint32_t count) {
    if (!g_players_cache) {
        g_players_cache = new (std::nothrow) std::vector<_player_place_t>();
        if (!g_players_cache) {
            return;
        }
    }
    g_players_cache->clear();
    for (uint32_t i = 0; i < count; ++i) {
        _player_place_t place;
        memcpy(place.uuid, rows[i].player_uuid, 16);
        place.dim = rows[i].dimension;
        place.chunk = _chunk_of(rows[i].x, rows[i].y, rows[i].z);
        g_players_cache->push_back(place);
    }
}

bool _players_cache_find(const uint8_t player[16], _player_place_t *out) {
    if (!g_players_cache) {
        return false;
    }
    for (const _player_place_t &place : *g_players_cache) {
        if (memcmp(place.uuid, player, 16) == 0) {
            *out = place;
            return true;
        }
    }
    return false;
}

// Where the requester is: from the cache, fetched anew from the networking when he is not in it (at most
// every _PLAYERS_REFRESH_MS). False when he is not a connected player.
bool _player_place(const uint8_t player[16], _player_place_t *out) {
    thread_mutex_lock(&g_players_mutex);
    bool found = _players_cache_find(player, out);
    uint64_t now = time_monotonic_ms_get();
    bool refresh = !found && (g_players_refresh_ms == 0 || now - g_players_refresh_ms >= _PLAYERS_REFRESH_MS);
    thread_mutex_unlock(&g_players_mutex);
    if (found || !refresh) {
        return found;
    }
    net_client_info_t *rows = nullptr;
    uint32_t count = server_network_players_get(g_service.network, &rows);
    thread_mutex_lock(&g_players_mutex);
    _players_cache_fill(rows, count);
    g_players_refresh_ms = now;
    found = _players_cache_find(player, out);
    thread_mutex_unlock(&g_players_mutex);
    mem_free(rows);
    return found;
}

// Whether the player is in the dimension and within WS_REQUEST_RANGE chunks of the chunk (y ignored for a
// height region, which is a whole column).
bool _request_in_range(const uint8_t player[16], uint16_t dim, int32_t cx, int32_t cy, int32_t cz, bool column,
                       _player_place_t *place) {
    if (!_player_place(player, place) || place->dim != dim) {
        return false;
    }
    return _axis_distance(cx, place->chunk.x) <= WS_REQUEST_RANGE &&
           _axis_distance(cz, place->chunk.z) <= WS_REQUEST_RANGE &&
           (column || _axis_distance(cy, place->chunk.y) <= WS_REQUEST_RANGE);
}

// ---- loading

// Writes the snapshot's serialisation to the chunk log.
void _snapshot_save(world_dim_t *record, chunk_pos_t pos, chunk_snapshot_t *snapshot) {
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
    uint64_t bound = chunk_serialized_bound(view);
    uint8_t *bytes = bound ? static_cast<uint8_t *>(mem_alloc(bound)) : nullptr;
    if (!bytes) {
        return;
    }
    net_buffer_t writer;
    net_buffer_write_init(&writer, bytes, bound);
    if (chunk_serialize(view, &writer)) {
        _dim_chunk_bytes_save(record, pos, bytes, writer.position);
    }
    mem_free(bytes);
}

// Puts a chunk that this thread made into the store; when it went in and save is set, saves it from a
// snapshot taken before the store could hand it to anyone (so that an eviction meanwhile cannot pull it
// away under the save). Returns the chunk in the store.
chunk_t *_dim_chunk_insert(world_dim_t *record, chunk_t *chunk, bool save, bool *inserted) {
    chunk_snapshot_t *snapshot = nullptr;
    if (save && record->chunk_log && chunk_snapshot_publish(chunk)) {
        snapshot = chunk_snapshot_acquire(chunk);
    }
    chunk_pos_t pos;
    chunk_pos_get(&pos, chunk);
    chunk_t *stored = chunk_store_put(record->store, chunk);
    *inserted = stored != nullptr && stored == chunk;
    if (*inserted && snapshot) {
        _snapshot_save(record, pos, snapshot);
    }
    chunk_snapshot_release(snapshot);
    return stored;
}

// The chunk from the log, or null when there is no usable record.
chunk_t *_dim_chunk_read(world_dim_t *record, chunk_pos_t pos) {
    uint32_t key[3] = {static_cast<uint32_t>(pos.x), static_cast<uint32_t>(pos.y), static_cast<uint32_t>(pos.z)};
    uint32_t stored_size = 0;
    uint32_t raw_size = 0;
    uint8_t *payload = static_cast<uint8_t *>(reclog_load_alloc(record->chunk_log, key, &stored_size, &raw_size));
    if (!payload) {
        return nullptr;
    }
    uint8_t *raw = payload;
    uint64_t size = stored_size;
    if (stored_size != raw_size) {
        raw = net_decompress_alloc(payload, stored_size, raw_size, &size);
        mem_free(payload);
        if (!raw) {
            logger_log(LOG_WARN, _TAG, "Chunk (%d,%d,%d) of dim %u does not decompress; generating it again", pos.x,
                       pos.y, pos.z, record->dim);
            reclog_entry_remove(record->chunk_log, key);
            return nullptr;
        }
    }
    net_buffer_t reader;
    net_buffer_read_init(&reader, raw, size);
    chunk_t *chunk = chunk_deserialize_alloc(&reader, pos);
    mem_free(raw);
    if (!chunk) {
        logger_log(LOG_WARN, _TAG, "Chunk (%d,%d,%d) of dim %u does not decode; generating it again", pos.x, pos.y,
                   pos.z, record->dim);
    }
    return chunk;
}

// ---- serving

void _chunk_task_free(_chunk_task_t *task) {
    mem_free(task);
    g_request_tasks.fetch_sub(1);
}

// Records a deferred serve unless an equal one exists; a full list loses it.
void _serve_defer_add(const uint8_t player[16], uint16_t dim, chunk_pos_t pos) {
    thread_mutex_lock(&g_serve_defer_mutex);
    if (!g_serve_defer) {
        g_serve_defer = new (std::nothrow) std::vector<_serve_defer_t>();
    }
    if (g_serve_defer) {
        bool known = false;
        for (const _serve_defer_t &entry : *g_serve_defer) {
            if (entry.dim == dim && entry.x == pos.x && entry.y == pos.y && entry.z == pos.z &&
                memcmp(entry.player, player, 16) == 0) {
                known = true;
                break;
            }
        }
        if (!known && g_serve_defer->size() < WS_DEFER_MAX) {
            _serve_defer_t entry;
            memcpy(entry.player, player, 16);
            entry.dim = dim;
            entry.x = pos.x;
            entry.y = pos.y;
            entry.z = pos.z;
            try {
                if (g_serve_defer->empty()) {
                    g_serve_defer->reserve(256);
                }
                g_serve_defer->push_back(entry);
            } catch (...) {
            }
        }
    }
    thread_mutex_unlock(&g_serve_defer_mutex);
}

// Whether the chunk was found too large to serve; remembers it when mark is set.
bool _oversized(uint16_t dim, chunk_pos_t pos, bool mark) {
    _chunk_key_t key{dim, pos.x, pos.y, pos.z};
    thread_mutex_lock(&g_chunk_pending_mutex);
    bool known = g_chunk_oversized && g_chunk_oversized->count(key) != 0;
    if (mark && !known) {
        if (!g_chunk_oversized) {
            g_chunk_oversized = new (std::nothrow) std::unordered_set<_chunk_key_t, _chunk_key_hash>();
        }
        if (g_chunk_oversized && g_chunk_oversized->size() < WS_OVERSIZED_MAX) {
            try {
                g_chunk_oversized->insert(key);
            } catch (...) {
            }
        }
    }
    thread_mutex_unlock(&g_chunk_pending_mutex);
    return known;
}

// Serialises, compresses and sends one chunk to the requesters; true when at least one was sent to or
// deferred.
bool _chunk_serve(world_dim_t *record, chunk_pos_t pos, const uint8_t (*requesters)[16], uint32_t count) {
    thread_mutex_lock(&g_edit_mutex);
    chunk_t *pinned = chunk_store_acquire(record->store, pos);
    if (pinned) {
        chunk_snapshot_publish(pinned);
    }
    thread_mutex_unlock(&g_edit_mutex);
    if (!pinned) {
        return false;
    }
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(pinned);
    const chunk_t *view = snapshot ? chunk_snapshot_chunk_get(snapshot) : pinned;
    uint64_t bound = chunk_serialized_bound(view);
    uint8_t *raw = bound ? static_cast<uint8_t *>(mem_alloc(bound)) : nullptr;
    bool serialized = false;
    net_buffer_t writer;
    if (raw) {
        net_buffer_write_init(&writer, raw, bound);
        serialized = chunk_serialize(view, &writer);
    }
    chunk_snapshot_release(snapshot);
    bool served = false;
    if (serialized) {
        uint64_t raw_size = writer.position;
        uint64_t packed_size = 0;
        uint8_t *packed = net_compress_alloc(raw, raw_size, &packed_size);
        bool use_packed = packed && packed_size < raw_size;
        const uint8_t *body = use_packed ? packed : raw;
        uint64_t body_size = use_packed ? packed_size : raw_size;
        uint64_t frame_size = PACKET_CHUNK_DATA_HEADER_SIZE + body_size;
        if (frame_size > g_chunk_frame_max) {
            if (!_oversized(record->dim, pos, true)) {
                logger_log(LOG_WARN, _TAG,
                           "Chunk (%d,%d,%d) dim %u does not fit one frame (%llu bytes); it will not be served", pos.x,
                           pos.y, pos.z, record->dim, static_cast<unsigned long long>(frame_size));
            }
            // Logged once; no requester is served, and the generic failure line would only repeat it.
            served = true;
        } else {
            uint8_t *frame = static_cast<uint8_t *>(mem_alloc(frame_size));
            if (frame) {
                net_buffer_t out;
                net_buffer_write_init(&out, frame, frame_size);
                packet_chunk_data_header_t header{record->dim, pos.x, pos.y, pos.z,
                                                  use_packed ? static_cast<uint32_t>(raw_size) : 0u};
                packet_chunk_data_header_write(&out, &header);
                net_buffer_write_bytes(&out, body, body_size);
                for (uint32_t i = 0; i < count && net_buffer_ok(&out); ++i) {
                    if (server_network_client_backlog(g_service.network, requesters[i]) <= WS_DEFER_ABOVE) {
                        served |= server_network_send_reliable(g_service.network, requesters[i], PACKET_CHUNK_DATA,
                                                               frame, out.position);
                    } else {
                        logger_log_throttled(&g_defer_throttle, 5000, LOG_DEBUG, _TAG,
                                             "Chunk serve deferred: a client's out-buffer backlog exceeds %u MB; "
                                             "re-serving when it drains",
                                             2u);
                        _serve_defer_add(requesters[i], record->dim, pos);
                        served = true;
                    }
                }
                mem_free(frame);
            }
        }
        mem_free(packed);
    }
    mem_free(raw);
    chunk_store_release(record->store, pinned);
    return served;
}

void _chunk_task(void *user) {
    _chunk_task_t *task = static_cast<_chunk_task_t *>(user);
    if (!g_service_active.load()) {
        _chunk_task_free(task);
        return;
    }
    world_dim_t *record = &g_service.dims[task->dim];
    chunk_pos_t pos{task->x, task->y, task->z};
    chunk_t *chunk = _dim_chunk_load(record, pos);

    uint8_t requesters[WS_COALESCE_MAX][16];
    uint32_t count = 0;
    if (task->coalesced) {
        thread_mutex_lock(&g_chunk_pending_mutex);
        if (g_chunk_pending) {
            auto found = g_chunk_pending->find(_chunk_key_t{task->dim, pos.x, pos.y, pos.z});
            if (found != g_chunk_pending->end()) {
                count = found->second.count;
                memcpy(requesters, found->second.requesters, sizeof(requesters));
                g_chunk_pending->erase(found);
            }
        }
        thread_mutex_unlock(&g_chunk_pending_mutex);
    }
    if (count == 0) {
        memcpy(requesters[0], task->player, 16);
        count = 1;
    }
    if (!chunk) {
        logger_log_throttled(&g_serve_fail_throttle, 5000, LOG_WARN, _TAG,
                             "Chunk serve failed: load/generate of (%d,%d,%d) dim %u returned nothing", pos.x, pos.y,
                             pos.z, task->dim);
    } else if (!_chunk_serve(record, pos, requesters, count)) {
        logger_log_throttled(&g_serve_fail_throttle, 5000, LOG_WARN, _TAG,
                             "Chunk serve failed: CHUNK_DATA (%d,%d,%d) dim %u was not sent (evicted mid-serve, "
                             "serialize/send failure or client gone)",
                             pos.x, pos.y, pos.z, task->dim);
    }
    _chunk_task_free(task);
}

// Takes a coalesced request's pending entry out again after its task could not be queued.
void _pending_remove(const _chunk_key_t &key) {
    thread_mutex_lock(&g_chunk_pending_mutex);
    if (g_chunk_pending) {
        g_chunk_pending->erase(key);
    }
    thread_mutex_unlock(&g_chunk_pending_mutex);
}

// ---- other tasks

void _ensure_task(void *user) {
    _ensure_task_t *task = static_cast<_ensure_task_t *>(user);
    if (g_service_active.load() && task->dim < g_service.dim_count) {
        _dim_chunk_load(&g_service.dims[task->dim], task->pos);
    }
    mem_free(task);
}

void _height_task(void *user) {
    _height_task_t *task = static_cast<_height_task_t *>(user);
    world_dim_t *record = g_service_active.load() ? &g_service.dims[task->dim] : nullptr;
    if (record && record->worldgen) {
        height_column_t columns[PACKET_HEIGHT_SAMPLES];
        worldgen_height_region_sample(record->worldgen, task->region_x, task->region_z, _HEIGHT_STEP, columns);
        packet_height_region_data_t *data =
            static_cast<packet_height_region_data_t *>(mem_calloc(1, sizeof(packet_height_region_data_t)));
        if (data) {
            data->dimension = task->dim;
            data->region_x = task->region_x;
            data->region_z = task->region_z;
            data->step = _HEIGHT_STEP;
            for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
                data->ground_level[i] = columns[i].ground_level;
                data->ground_block[i] = columns[i].ground_block;
                data->ground_phase[i] = columns[i].ground_phase;
                data->top_level[i] = columns[i].top_level;
                data->top_block[i] = columns[i].top_block;
                data->top_phase[i] = columns[i].top_phase;
            }
            uint8_t body[_HEIGHT_BODY_BYTES];
            net_buffer_t writer;
            net_buffer_write_init(&writer, body, sizeof(body));
            if (packet_height_region_data_write(&writer, data)) {
                server_network_send_reliable(g_service.network, task->player, PACKET_HEIGHT_REGION_DATA, body,
                                             writer.position);
            }
            mem_free(data);
        }
    }
    mem_free(task);
    g_height_tasks.fetch_sub(1);
}

void _pregen_task(void *user) {
    _pregen_task_t *task = static_cast<_pregen_task_t *>(user);
    _dim_chunk_load(task->record, task->pos);
    task->done->fetch_add(1);
}

} // namespace

// ---- loading --------------------------------------------------------------------------------------------------

chunk_t *_dim_chunk_load(world_dim_t *record, chunk_pos_t pos) {
    chunk_t *chunk = chunk_store_get(record->store, pos);
    if (chunk) {
        return chunk;
    }
    bool inserted = false;
    if (record->chunk_log) {
        chunk = _dim_chunk_read(record, pos);
        if (chunk) {
            uint32_t pruned = physics_chunk_prune_settled(chunk, &record->load_params);
            return _dim_chunk_insert(record, chunk, pruned > 0, &inserted);
        }
    }
    chunk = chunk_create(pos);
    if (!chunk) {
        return nullptr;
    }
    worldgen_item_spawns_t spawns = {};
    if (record->worldgen) {
        worldgen_chunk_fill(record->worldgen, chunk, &spawns);
        physics_chunk_init(chunk, &record->load_params);
    }
    chunk_t *stored = _dim_chunk_insert(record, chunk, true, &inserted);
    // Only the thread whose copy went in hands the chunk's items on; a copy that lost the race is gone.
    if (inserted && spawns.count > 0) {
        _edit_queue_worldgen_spawns(record, &spawns);
    }
    worldgen_item_spawns_free(&spawns);
    return stored;
}

void _dim_chunk_ensure(uint16_t dim, chunk_pos_t pos) {
    thread_mutex_lock(&g_request_mutex);
    if (g_service.chunk_pool && dim < g_service.dim_count) {
        _ensure_task_t *task = static_cast<_ensure_task_t *>(mem_alloc(sizeof(_ensure_task_t)));
        if (task) {
            task->dim = dim;
            task->pos = pos;
            if (!thread_pool_submit_front(g_service.chunk_pool, _ensure_task, task)) {
                mem_free(task);
            }
        }
    }
    thread_mutex_unlock(&g_request_mutex);
}

// ---- requests -------------------------------------------------------------------------------------------------

void world_service_chunk_request(const uint8_t player_uuid[16], uint16_t dim, int32_t cx, int32_t cy, int32_t cz) {
    if (!player_uuid) {
        return;
    }
    thread_mutex_lock(&g_request_mutex);
    if (!g_service.chunk_pool || dim >= g_service.dim_count) {
        thread_mutex_unlock(&g_request_mutex);
        logger_log_throttled(&g_drop_throttle, 5000, LOG_WARN, _TAG,
                             "Dropping CHUNK_REQUEST (%d,%d,%d): service down or bad dimension %u", cx, cy, cz, dim);
        return;
    }
    _player_place_t place;
    if (!_request_in_range(player_uuid, dim, cx, cy, cz, false, &place)) {
        thread_mutex_unlock(&g_request_mutex);
        logger_log_throttled(&g_range_throttle, 5000, LOG_WARN, _TAG,
                             "Dropping CHUNK_REQUEST (%d,%d,%d) dim %u: not within %d chunks of the player in his "
                             "dimension",
                             cx, cy, cz, dim, WS_REQUEST_RANGE);
        return;
    }
    chunk_pos_t pos{cx, cy, cz};
    if (_oversized(dim, pos, false)) {
        thread_mutex_unlock(&g_request_mutex);
        return;
    }

    _chunk_key_t key{dim, cx, cy, cz};
    uint8_t coalesced = 0;
    bool refused = false;
    thread_mutex_lock(&g_chunk_pending_mutex);
    if (!g_chunk_pending) {
        g_chunk_pending = new (std::nothrow) std::unordered_map<_chunk_key_t, _pending_t, _chunk_key_hash>();
    }
    if (g_chunk_pending) {
        auto found = g_chunk_pending->find(key);
        if (found != g_chunk_pending->end()) {
            _pending_t &entry = found->second;
            bool known = false;
            for (uint32_t i = 0; i < entry.count && !known; ++i) {
                known = memcmp(entry.requesters[i], player_uuid, 16) == 0;
            }
            if (known) {
                thread_mutex_unlock(&g_chunk_pending_mutex);
                thread_mutex_unlock(&g_request_mutex);
                return;
            }
            if (entry.count < WS_COALESCE_MAX) {
                memcpy(entry.requesters[entry.count++], player_uuid, 16);
                thread_mutex_unlock(&g_chunk_pending_mutex);
                thread_mutex_unlock(&g_request_mutex);
                return;
            }
        } else if (g_chunk_pending->size() >= WS_PENDING_MAX) {
            refused = true;
        } else {
            try {
                _pending_t entry = {};
                memcpy(entry.requesters[0], player_uuid, 16);
                entry.count = 1;
                g_chunk_pending->emplace(key, entry);
                coalesced = 1;
            } catch (...) {
            }
        }
    }
    thread_mutex_unlock(&g_chunk_pending_mutex);
    if (refused || g_request_tasks.load() >= WS_REQUEST_TASKS_MAX) {
        if (coalesced) {
            _pending_remove(key);
        }
        thread_mutex_unlock(&g_request_mutex);
        logger_log_throttled(&g_full_throttle, 5000, LOG_WARN, _TAG,
                             "Dropping CHUNK_REQUEST (%d,%d,%d) dim %u: too many chunk requests waiting", cx, cy, cz,
                             dim);
        return;
    }

    _chunk_task_t *task = static_cast<_chunk_task_t *>(mem_alloc(sizeof(_chunk_task_t)));
    if (!task) {
        if (coalesced) {
            _pending_remove(key);
        }
        thread_mutex_unlock(&g_request_mutex);
        return;
    }
    memcpy(task->player, player_uuid, 16);
    task->dim = dim;
    task->x = cx;
    task->y = cy;
    task->z = cz;
    task->coalesced = coalesced;
    g_request_tasks.fetch_add(1);
    if (!thread_pool_submit(g_service.chunk_pool, _chunk_task, task)) {
        logger_log_throttled(&g_drop_throttle, 5000, LOG_WARN, _TAG,
                             "Dropping CHUNK_REQUEST (%d,%d,%d) dim %u: pool submit failed", cx, cy, cz, dim);
        _chunk_task_free(task);
        if (coalesced) {
            _pending_remove(key);
        }
    }
    thread_mutex_unlock(&g_request_mutex);
}

void world_service_height_request(const uint8_t player_uuid[16], uint16_t dim, int32_t region_x, int32_t region_z) {
    if (!player_uuid) {
        return;
    }
    thread_mutex_lock(&g_request_mutex);
    if (!g_service.height_pool || dim >= g_service.dim_count) {
        thread_mutex_unlock(&g_request_mutex);
        return;
    }
    _player_place_t place;
    if (!_request_in_range(player_uuid, dim, region_x, 0, region_z, true, &place)) {
        thread_mutex_unlock(&g_request_mutex);
        logger_log_throttled(&g_range_throttle, 5000, LOG_WARN, _TAG,
                             "Dropping HEIGHT_REGION_REQUEST (%d,%d) dim %u: not within %d chunks of the player in "
                             "his dimension",
                             region_x, region_z, dim, WS_REQUEST_RANGE);
        return;
    }
    if (g_height_tasks.load() >= WS_HEIGHT_TASKS_MAX) {
        thread_mutex_unlock(&g_request_mutex);
        logger_log_throttled(&g_full_throttle, 5000, LOG_WARN, _TAG,
                             "Dropping HEIGHT_REGION_REQUEST (%d,%d) dim %u: too many height requests waiting",
                             region_x, region_z, dim);
        return;
    }
    _height_task_t *task = static_cast<_height_task_t *>(mem_alloc(sizeof(_height_task_t)));
    if (task) {
        memcpy(task->player, player_uuid, 16);
        task->dim = dim;
        task->region_x = region_x;
        task->region_z = region_z;
        g_height_tasks.fetch_add(1);
        if (!thread_pool_submit(g_service.height_pool, _height_task, task)) {
            mem_free(task);
            g_height_tasks.fetch_sub(1);
        }
    }
    thread_mutex_unlock(&g_request_mutex);
}

void _serve_defer_resume(void) {
    if (!g_service.network) {
        return;
    }
    _serve_defer_t taken[WS_RESUME_PER_TICK];
    uint32_t count = 0;
    thread_mutex_lock(&g_serve_defer_mutex);
    if (g_serve_defer) {
        std::vector<_serve_defer_t> &list = *g_serve_defer;
        size_t i = 0;
        while (i < list.size() && count < WS_RESUME_PER_TICK) {
            if (server_network_client_backlog(g_service.network, list[i].player) <= WS_RESUME_AT) {
                taken[count++] = list[i];
                list[i] = list.back();
                list.pop_back();
            } else {
                ++i;
            }
        }
    }
    thread_mutex_unlock(&g_serve_defer_mutex);
    for (uint32_t i = 0; i < count; ++i) {
        world_service_chunk_request(taken[i].player, taken[i].dim, taken[i].x, taken[i].y, taken[i].z);
    }
}

void _players_cache_set(const net_client_info_t *rows, uint32_t count) {
    thread_mutex_lock(&g_players_mutex);
    _players_cache_fill(rows, count);
    g_players_refresh_ms = time_monotonic_ms_get();
    thread_mutex_unlock(&g_players_mutex);
}

void _chunk_tables_free(void) {
    thread_mutex_lock(&g_chunk_pending_mutex);
    delete g_chunk_pending;
    g_chunk_pending = nullptr;
    delete g_chunk_oversized;
    g_chunk_oversized = nullptr;
    thread_mutex_unlock(&g_chunk_pending_mutex);
    thread_mutex_lock(&g_serve_defer_mutex);
    delete g_serve_defer;
    g_serve_defer = nullptr;
    thread_mutex_unlock(&g_serve_defer_mutex);
    thread_mutex_lock(&g_players_mutex);
    delete g_players_cache;
    g_players_cache = nullptr;
    g_players_refresh_ms = 0;
    thread_mutex_unlock(&g_players_mutex);
}

// ---- spawn, residency, storage --------------------------------------------------------------------------------

bool world_service_spawn_pregenerate(uint16_t dim, const world_service_position_t *spawn, int32_t radius,
                                     world_service_progress_fn progress, void *user) {
    thread_mutex_lock(&g_request_mutex);
    thread_pool_t *pool = g_service.chunk_pool;
    world_dim_t *record = pool ? _dim_get(dim) : nullptr;
    if (!pool || !record || !spawn) {
        thread_mutex_unlock(&g_request_mutex);
        return false;
    }
    chunk_pos_t centre = _chunk_of(spawn->x, spawn->y, spawn->z);
    int32_t r = radius > 0 ? radius : 0;
    uint64_t side = static_cast<uint64_t>(2 * r + 1);
    uint64_t total = side * side * side;
    logger_log(LOG_INFO, _TAG, "Pre-generating %zu spawn chunk(s) around chunk (%d, %d, %d)",
               static_cast<size_t>(total), centre.x, centre.y, centre.z);
    std::atomic<uint64_t> done{0};
    _pregen_task_t *tasks = static_cast<_pregen_task_t *>(mem_calloc(total, sizeof(_pregen_task_t)));
    uint64_t n = 0;
    for (int32_t y = centre.y - r; y <= centre.y + r; ++y) {
        for (int32_t z = centre.z - r; z <= centre.z + r; ++z) {
            for (int32_t x = centre.x - r; x <= centre.x + r; ++x) {
                chunk_pos_t pos{x, y, z};
                if (!tasks) {
                    _dim_chunk_load(record, pos);
                    done.fetch_add(1);
                    if (progress) {
                        progress(done.load(), total, user);
                    }
                    continue;
                }
                _pregen_task_t *task = &tasks[n++];
                task->record = record;
                task->pos = pos;
                task->done = &done;
                if (!thread_pool_submit(pool, _pregen_task, task)) {
                    _pregen_task(task);
                }
            }
        }
    }
    // The main thread that pre-generates is the one that shuts the service down, so the pool stays.
    thread_mutex_unlock(&g_request_mutex);
    if (tasks) {
        uint64_t reported = UINT64_MAX;
        for (;;) {
            uint64_t now = done.load();
            if (now >= total) {
                break;
            }
            if (progress && now != reported) {
                progress(now, total, user);
                reported = now;
            }
            thread_sleep_ms(_PREGEN_POLL_MS);
        }
        thread_pool_wait(pool);
        mem_free(tasks);
    }
    if (progress) {
        progress(total, total, user);
    }
    return true;
}

bool world_service_spawn_resolve(uint16_t dim, double x, double z, world_service_position_t *out) {
    if (!out || !g_service_active.load()) {
        return false;
    }
    thread_mutex_lock(&g_service_mutex);
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    if (!record || !record->worldgen) {
        thread_mutex_unlock(&g_service_mutex);
        return false;
    }
    double y = std::floor(worldgen_surface_y(record->worldgen, x, z)) + 1.0;
    for (int32_t climbed = 0; climbed < _SPAWN_CLIMB_MAX && !player_move_position_valid(record->store, x, y, z);
         ++climbed) {
        y += 1.0;
    }
    thread_mutex_unlock(&g_service_mutex);
    *out = world_service_position_t{x, y, z};
    return true;
}

bool world_service_storage_compact(void) {
    if (!g_service_active.load()) {
        return false;
    }
    thread_mutex_lock(&g_service_mutex);
    bool ok = g_service_active.load() != 0;
    for (uint64_t i = 0; ok && i < g_service.dim_count; ++i) {
        if (g_service.dims[i].chunk_log && !reclog_compact(g_service.dims[i].chunk_log)) {
            ok = false;
        }
    }
    thread_mutex_unlock(&g_service_mutex);
    return ok;
}

bool world_service_chunk_resident(uint16_t dim, int32_t x, int32_t y, int32_t z) {
    if (!g_service_active.load()) {
        return false;
    }
    thread_mutex_lock(&g_edit_mutex);
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    bool resident = record && chunk_store_contains(record->store, chunk_pos_from_cell(x, y, z));
    thread_mutex_unlock(&g_edit_mutex);
    return resident;
}

void _evict_run(const net_client_info_t *players, uint32_t count) {
    int64_t radius = config_get() ? config_int_get("server.chunk_evict_radius") : 3;
    if (radius <= 0) {
        return;
    }
    for (uint64_t d = 0; d < g_service.dim_count; ++d) {
        world_dim_t *record = &g_service.dims[d];
        std::vector<chunk_pos_t> near;
        for (uint32_t p = 0; p < count; ++p) {
            if (players[p].dimension == d) {
                near.push_back(_chunk_of(players[p].x, players[p].y, players[p].z));
            }
        }
        std::unordered_set<_chunk_key_t, _chunk_key_hash> dirty;
        for (uint64_t i = 0; i < record->dirty_count; ++i) {
            dirty.insert(_chunk_key_t{0, record->dirty[i].x, record->dirty[i].y, record->dirty[i].z});
        }
        chunk_pos_t *positions = nullptr;
        uint32_t loaded = chunk_store_loaded_positions(record->store, &positions);
        uint32_t removed = 0;
        for (uint32_t i = 0; i < loaded; ++i) {
            chunk_pos_t pos = positions[i];
            bool keep = false;
            for (const chunk_pos_t &player : near) {
                if (_axis_distance(pos.x, player.x) <= radius && _axis_distance(pos.y, player.y) <= radius &&
                    _axis_distance(pos.z, player.z) <= radius) {
                    keep = true;
                    break;
                }
            }
            if (!keep) {
                chunk_t *chunk = chunk_store_get(record->store, pos);
                keep = dirty.count(_chunk_key_t{0, pos.x, pos.y, pos.z}) != 0 ||
                       (chunk && chunk_dynamics_count(chunk) > 0);
            }
            if (!keep && chunk_store_remove(record->store, pos)) {
                ++removed;
            }
        }
        mem_free(positions);
        if (removed > 0) {
            logger_log(LOG_DEBUG, _TAG, "Evicted %u settled chunk(s) from dim %zu (%zu stay resident)", removed,
                       static_cast<size_t>(d), static_cast<size_t>(loaded - removed));
        }
    }
}
