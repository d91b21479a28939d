// World service: the chunk pipeline. Loading or generating chunks, serving CHUNK_DATA with coalescing and
// backlog deferral, height regions, the spawn area, residency and eviction.
#include "content/multiblocks.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/reclog.h"
#include "net/compress.h"
#include "net/packet.h"
#include "server/world_service_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/player_move.h"
#include "world/worldgen.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

const char *const _TAG = WORLD_SERVICE_TAG;
constexpr uint32_t _PREGEN_POLL_MS = 20;
// Height regions are sampled every 4 cells: 16 × 16 columns.
constexpr uint32_t _HEIGHT_STEP = 4;
constexpr uint64_t _HEIGHT_BODY_BYTES = 3664;
static_assert(_HEIGHT_BODY_BYTES >= PACKET_HEIGHT_REGION_DATA_SIZE);
static_assert(CHUNK_SIZE / _HEIGHT_STEP * (CHUNK_SIZE / _HEIGHT_STEP) == PACKET_HEIGHT_SAMPLES);
// Spawn resolution climbs at most this many cells above the surface.
constexpr int32_t _SPAWN_CLIMB_MAX = 256;
// A spawn column under a liquid moves to the nearest dry column on square rings of this spacing around it, at
// most this many rings out (a search of at most about 4 × 64² columns of the generator's summaries).
constexpr int32_t _SPAWN_DRY_STEP = 8;
constexpr int32_t _SPAWN_DRY_RINGS = 64;
// The chunks one spawn search may read or generate for itself to look at the cells of the columns it tries.
constexpr size_t _SPAWN_PRIVATE_CHUNKS = 8;
// A spawn's feet may start this many cells above the ground, which the player then drops onto.
constexpr int32_t _SPAWN_DROP_MAX = 8;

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

// One pending chunk: the players waiting for it. The first turn that reaches one of their requests for it
// starts it (started), loads the chunk and serves every requester listed by then.
struct _pending_t {
    uint8_t requesters[WS_COALESCE_MAX][16];
    uint8_t count;
    uint8_t started;
};

// One queued chunk request of a player.
struct _chunk_entry_t {
    uint16_t dim;
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t coalesced; // the player is a requester of the chunk's pending entry
};

// A player's queued chunk requests, oldest first.
struct _player_queue_t {
    uint8_t player[16];
    std::deque<_chunk_entry_t> entries;
};

// The request a turn took: what to load and whom to serve.
struct _chunk_pick_t {
    uint8_t player[16];
    uint16_t dim;
    chunk_pos_t pos;
    uint8_t coalesced;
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
// The players with queued requests, in turn order, and the index of the one whose turn is next; requests in
// every queue; serve jobs submitted to the chunk pool and not yet finished (at most one per pool worker).
std::vector<_player_queue_t> *g_chunk_queues;
size_t g_chunk_turn;
uint64_t g_chunk_queued;
uint32_t g_serve_jobs;
// Guarded by g_serve_defer_mutex.
std::vector<_serve_defer_t> *g_serve_defer;
// Guarded by g_players_mutex: the cached players and the networking's roster version read before their rows
// were taken.
std::vector<_player_place_t> *g_players_cache;
uint64_t g_players_version;
// Height tasks queued or running.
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

// Where the requester is, from the cache; false when he is not in it.
bool _player_place(const uint8_t player[16], _player_place_t *out) {
    thread_mutex_lock(&g_players_mutex);
    bool found = _players_cache_find(player, out);
    thread_mutex_unlock(&g_players_mutex);
    return found;
}

// Fetches the players anew when the networking's roster changed since the cache was filled (a player joined,
// was teleported or changed dimension since); false when it did not, so the cache is as good as a fresh copy.
// The cache is filled by the tick, so a player who joined since would otherwise have his first requests
// refused until the next tick; and an unknown requester costs no more than a version read.
bool _players_cache_refresh() {
    uint64_t version = server_network_roster_version_get(g_service.network);
    thread_mutex_lock(&g_players_mutex);
    bool current = g_players_cache && g_players_version == version;
    thread_mutex_unlock(&g_players_mutex);
    if (current) {
        return false;
    }
    net_client_info_t *rows = nullptr;
    uint32_t count = server_network_players_get(g_service.network, &rows);
    thread_mutex_lock(&g_players_mutex);
    _players_cache_fill(rows, count);
    g_players_version = version;
    thread_mutex_unlock(&g_players_mutex);
    mem_free(rows);
    return true;
}

bool _place_in_range(const _player_place_t &place, uint16_t dim, int32_t cx, int32_t cy, int32_t cz, bool column) {
    return place.dim == dim && _axis_distance(cx, place.chunk.x) <= WS_REQUEST_RANGE &&
           _axis_distance(cz, place.chunk.z) <= WS_REQUEST_RANGE &&
           (column || _axis_distance(cy, place.chunk.y) <= WS_REQUEST_RANGE);
}

// Whether the player is a connected player in the dimension and within WS_REQUEST_RANGE chunks of the chunk (y
// ignored for a height region, which is a whole column). A cache that says no is refreshed once when the
// roster changed since it was filled.
bool _request_in_range(const uint8_t player[16], uint16_t dim, int32_t cx, int32_t cy, int32_t cz, bool column,
                       _player_place_t *place) {
    if (_player_place(player, place) && _place_in_range(*place, dim, cx, cy, cz, column)) {
        return true;
    }
    return _players_cache_refresh() && _player_place(player, place) && _place_in_range(*place, dim, cx, cy, cz, column);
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
    chunk_snapshot_t *snapshot = save && record->chunk_log ? chunk_snapshot_take(chunk) : nullptr;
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

// Whether a chunk read under the key pos is that chunk: null when nothing in it says otherwise, else why, in the words
// of the damage line (written into text). The key is not covered by the record's hash and the chunk's cells carry
// no position, but a formed multiblock names its master's world cell in each of its block entities: the master's
// own entity names its own cell, a member a cell at most MULTIBLOCK_REACH_MAX away on every axis. Entities that name
// a master out of that reach were saved at another position: the record's key was changed.
const char *_chunk_position_check(chunk_t *chunk, chunk_pos_t pos, char *text, size_t size) {
    const uint32_t count = chunk_block_entity_count(chunk);
    for (uint32_t i = 0; i < count; ++i) {
        const chunk_block_entity_t *entity = chunk_block_entity_at(chunk, i);
        int32_t lx = 0, ly = 0, lz = 0;
        if (!entity || !entity->pattern_id || !cell_index_to_local(entity->cell_index, &lx, &ly, &lz)) {
            continue;
        }
        // In 64 bits: a key near the ends of the 32-bit range must not overflow.
        const int64_t cell[3] = {int64_t{pos.x} * CHUNK_SIZE + lx, int64_t{pos.y} * CHUNK_SIZE + ly,
                                 int64_t{pos.z} * CHUNK_SIZE + lz};
        const int64_t master[3] = {entity->master_x, entity->master_y, entity->master_z};
        bool within = true;
        for (int axis = 0; axis < 3; ++axis) {
            const int64_t apart = master[axis] - cell[axis];
            within = within && apart >= -MULTIBLOCK_REACH_MAX && apart <= MULTIBLOCK_REACH_MAX;
        }
        if (!within) {
            snprintf(text, size,
                     "its multiblock at (%d,%d,%d) is out of reach of its cell (%lld,%lld,%lld): the record is another "
                     "chunk's",
                     entity->master_x, entity->master_y, entity->master_z, static_cast<long long>(cell[0]),
                     static_cast<long long>(cell[1]), static_cast<long long>(cell[2]));
            return text;
        }
    }
    return nullptr;
}

// The chunk from the log, or null when there is no usable record. A record that does not decode, or that holds
// another chunk (_chunk_position_check), is kept aside and told before the caller generates the chunk in its place.
chunk_t *_dim_chunk_read(world_dim_t *record, chunk_pos_t pos) {
    uint32_t key[3] = {static_cast<uint32_t>(pos.x), static_cast<uint32_t>(pos.y), static_cast<uint32_t>(pos.z)};
    reclog_record_info_t info;
    uint8_t *payload = static_cast<uint8_t *>(reclog_record_load_alloc(record->chunk_log, key, &info));
    if (!payload) {
        return nullptr;
    }
    uint8_t *unpacked = nullptr;
    const uint8_t *raw = nullptr;
    uint64_t size = 0;
    const char *why = _chunk_record_open(payload, info.size, info.hash, info.extra, &unpacked, &raw, &size);
    chunk_t *chunk = nullptr;
    if (!why) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, raw, size);
        chunk = chunk_deserialize_alloc(&reader, pos);
        why = chunk ? nullptr : "it does not read as a chunk";
    }
    char elsewhere[200];
    if (chunk && (why = _chunk_position_check(chunk, pos, elsewhere, sizeof(elsewhere))) != nullptr) {
        chunk_destroy(chunk);
        chunk = nullptr;
    }
    mem_free(unpacked);
    mem_free(payload);
    if (why) {
        _chunk_record_damaged(record, pos, &info, why);
    }
    return chunk;
}

// ---- serving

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
    // The serve reads a snapshot of its own, taken under the world lock: the live chunk is the tick's to change.
    thread_mutex_lock(&g_edit_mutex);
    chunk_t *pinned = chunk_store_acquire(record->store, pos);
    chunk_snapshot_t *snapshot = pinned ? chunk_snapshot_take(pinned) : nullptr;
    thread_mutex_unlock(&g_edit_mutex);
    if (!snapshot) {
        chunk_store_release(record->store, pinned);
        return false;
    }
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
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

// Takes the next request in turn: the players with queued requests take turns, one request each, their own
// oldest first, so that one player's burst never holds another's request back by more than one request per
// player. A coalesced request whose chunk another player's turn has already started or served is skipped.
// False when no request waits. g_chunk_pending_mutex held.
bool _chunk_next_locked(_chunk_pick_t *out) {
    while (g_chunk_queues && !g_chunk_queues->empty()) {
        if (g_chunk_turn >= g_chunk_queues->size()) {
            g_chunk_turn = 0;
        }
        _player_queue_t &queue = (*g_chunk_queues)[g_chunk_turn];
        _chunk_entry_t entry = queue.entries.front();
        queue.entries.pop_front();
        --g_chunk_queued;
        memcpy(out->player, queue.player, 16);
        if (queue.entries.empty()) {
            // The next player moves into this index: the turn stays put.
            g_chunk_queues->erase(g_chunk_queues->begin() + static_cast<std::ptrdiff_t>(g_chunk_turn));
        } else {
            ++g_chunk_turn;
        }
        if (entry.coalesced) {
            _pending_t *pending = nullptr;
            if (g_chunk_pending) {
                auto found = g_chunk_pending->find(_chunk_key_t{entry.dim, entry.x, entry.y, entry.z});
                pending = found != g_chunk_pending->end() ? &found->second : nullptr;
            }
            if (!pending || pending->started) {
                continue;
            }
            pending->started = 1;
        }
        out->dim = entry.dim;
        out->pos = chunk_pos_t{entry.x, entry.y, entry.z};
        out->coalesced = entry.coalesced;
        return true;
    }
    return false;
}

// Forgets every queued request and pending entry (an inactive service). g_chunk_pending_mutex held.
void _chunk_queues_clear_locked() {
    if (g_chunk_queues) {
        g_chunk_queues->clear();
    }
    g_chunk_turn = 0;
    g_chunk_queued = 0;
    if (g_chunk_pending) {
        g_chunk_pending->clear();
    }
}

// Loads the chunk of a request taken in turn and serves it to its requesters: every player listed in its
// pending entry by the time the chunk is there, or the one player of a request that was not coalesced.
void _chunk_pick_serve(const _chunk_pick_t &pick) {
    world_dim_t *record = &g_service.dims[pick.dim];
    chunk_t *chunk = _dim_chunk_load(record, pick.pos);

    uint8_t requesters[WS_COALESCE_MAX][16];
    uint32_t count = 0;
    if (pick.coalesced) {
        thread_mutex_lock(&g_chunk_pending_mutex);
        if (g_chunk_pending) {
            auto found = g_chunk_pending->find(_chunk_key_t{pick.dim, pick.pos.x, pick.pos.y, pick.pos.z});
            if (found != g_chunk_pending->end()) {
                count = found->second.count;
                memcpy(requesters, found->second.requesters, sizeof(requesters));
                g_chunk_pending->erase(found);
            }
        }
        thread_mutex_unlock(&g_chunk_pending_mutex);
    } else {
        memcpy(requesters[0], pick.player, 16);
        count = 1;
    }
    if (count == 0) {
        return; // every requester left while the chunk was being made
    }
    if (!chunk) {
        logger_log_throttled(&g_serve_fail_throttle, 5000, LOG_WARN, _TAG,
                             "Chunk serve failed: load/generate of (%d,%d,%d) dim %u returned nothing", pick.pos.x,
                             pick.pos.y, pick.pos.z, pick.dim);
    } else if (!_chunk_serve(record, pick.pos, requesters, count)) {
        logger_log_throttled(&g_serve_fail_throttle, 5000, LOG_WARN, _TAG,
                             "Chunk serve failed: CHUNK_DATA (%d,%d,%d) dim %u was not sent (evicted mid-serve, "
                             "serialize/send failure or client gone)",
                             pick.pos.x, pick.pos.y, pick.pos.z, pick.dim);
    }
}

// One serve job of the chunk pool (user: the pool): serves the next request in turn, then queues itself again
// at the pool's tail while requests wait, so that the pool's other jobs (front loads, saves) run in between.
// An inactive service drops what is queued.
void _serve_job(void *user) {
    thread_pool_t *pool = static_cast<thread_pool_t *>(user);
    _chunk_pick_t pick;
    thread_mutex_lock(&g_chunk_pending_mutex);
    bool active = g_service_active.load() != 0;
    if (!active) {
        _chunk_queues_clear_locked();
    }
    bool taken = active && _chunk_next_locked(&pick);
    if (!taken) {
        --g_serve_jobs;
    }
    thread_mutex_unlock(&g_chunk_pending_mutex);
    if (!taken) {
        return;
    }
    _chunk_pick_serve(pick);
    thread_mutex_lock(&g_chunk_pending_mutex);
    bool again = g_chunk_queued > 0;
    if (!again) {
        --g_serve_jobs;
    }
    thread_mutex_unlock(&g_chunk_pending_mutex);
    if (again && !thread_pool_submit(pool, _serve_job, pool)) {
        thread_mutex_lock(&g_chunk_pending_mutex);
        --g_serve_jobs;
        thread_mutex_unlock(&g_chunk_pending_mutex);
    }
}

// Takes a coalesced request's pending entry out again after the request could not be queued.
void _pending_remove(const _chunk_key_t &key) {
    if (g_chunk_pending) {
        g_chunk_pending->erase(key);
    }
}

// The queue of the player, made (at the end of the turn order) when missing; null when memory runs out.
// g_chunk_pending_mutex held.
_player_queue_t *_player_queue_locked(const uint8_t player[16], bool make) {
    if (!g_chunk_queues) {
        if (!make) {
            return nullptr;
        }
        g_chunk_queues = new (std::nothrow) std::vector<_player_queue_t>();
        if (!g_chunk_queues) {
            return nullptr;
        }
    }
    for (_player_queue_t &queue : *g_chunk_queues) {
        if (memcmp(queue.player, player, 16) == 0) {
            return &queue;
        }
    }
    if (!make) {
        return nullptr;
    }
    try {
        _player_queue_t queue;
        memcpy(queue.player, player, 16);
        g_chunk_queues->push_back(std::move(queue));
        return &g_chunk_queues->back();
    } catch (...) {
        return nullptr;
    }
}

// Takes the queue out of the turn order; g_chunk_pending_mutex held.
void _player_queue_drop_locked(const _player_queue_t *queue) {
    for (size_t i = 0; g_chunk_queues && i < g_chunk_queues->size(); ++i) {
        if (&(*g_chunk_queues)[i] == queue) {
            g_chunk_queued -= queue->entries.size();
            g_chunk_queues->erase(g_chunk_queues->begin() + static_cast<std::ptrdiff_t>(i));
            if (g_chunk_turn > i) {
                --g_chunk_turn;
            }
            return;
        }
    }
}

// Drops the queued requests of the departed players (gone: their UUIDs, 16 bytes each) and takes them off the
// requester lists of every pending entry; an entry left without requesters and not started goes too, and their
// deferred serves are forgotten.
void _chunk_departed_drop(const std::vector<std::array<uint8_t, 16>> &gone) {
    if (gone.empty()) {
        return;
    }
    thread_mutex_lock(&g_chunk_pending_mutex);
    for (const std::array<uint8_t, 16> &player : gone) {
        if (!g_chunk_queues) {
            break;
        }
        _player_queue_t *queue = _player_queue_locked(player.data(), false);
        if (queue) {
            _player_queue_drop_locked(queue);
        }
    }
    if (g_chunk_pending) {
        for (auto it = g_chunk_pending->begin(); it != g_chunk_pending->end();) {
            _pending_t &entry = it->second;
            uint32_t kept = 0;
            for (uint32_t r = 0; r < entry.count; ++r) {
                bool departed = false;
                for (const std::array<uint8_t, 16> &player : gone) {
                    departed |= memcmp(entry.requesters[r], player.data(), 16) == 0;
                }
                if (!departed) {
                    memmove(entry.requesters[kept++], entry.requesters[r], 16);
                }
            }
            entry.count = static_cast<uint8_t>(kept);
            if (kept == 0 && !entry.started) {
                it = g_chunk_pending->erase(it);
            } else {
                ++it;
            }
        }
    }
    thread_mutex_unlock(&g_chunk_pending_mutex);
    thread_mutex_lock(&g_serve_defer_mutex);
    if (g_serve_defer) {
        std::vector<_serve_defer_t> &list = *g_serve_defer;
        size_t i = 0;
        while (i < list.size()) {
            bool departed = false;
            for (const std::array<uint8_t, 16> &player : gone) {
                departed |= memcmp(list[i].player, player.data(), 16) == 0;
            }
            if (departed) {
                list[i] = list.back();
                list.pop_back();
            } else {
                ++i;
            }
        }
    }
    thread_mutex_unlock(&g_serve_defer_mutex);
}

bool _rows_hold(const net_client_info_t *rows, uint32_t count, const uint8_t player[16]) {
    for (uint32_t i = 0; i < count; ++i) {
        if (memcmp(rows[i].player_uuid, player, 16) == 0) {
            return true;
        }
    }
    return false;
}

// Drops the work of players with queued requests who are not among the connected players (rows). The
// snapshot may be older than a request just queued by a player who joined since, so a player missing from
// it is looked up once more before his work goes.
void _chunk_queues_prune(const net_client_info_t *rows, uint32_t count) {
    std::vector<std::array<uint8_t, 16>> missing;
    thread_mutex_lock(&g_chunk_pending_mutex);
    if (g_chunk_queues) {
        for (const _player_queue_t &queue : *g_chunk_queues) {
            if (!_rows_hold(rows, count, queue.player)) {
                std::array<uint8_t, 16> player;
                memcpy(player.data(), queue.player, 16);
                try {
                    missing.push_back(player);
                } catch (...) {
                }
            }
        }
    }
    thread_mutex_unlock(&g_chunk_pending_mutex);
    if (missing.empty() || !g_service.network) {
        return;
    }
    net_client_info_t *fresh = nullptr;
    uint32_t fresh_count = server_network_players_get(g_service.network, &fresh);
    std::vector<std::array<uint8_t, 16>> gone;
    for (const std::array<uint8_t, 16> &player : missing) {
        if (!_rows_hold(fresh, fresh_count, player.data())) {
            try {
                gone.push_back(player);
            } catch (...) {
            }
        }
    }
    mem_free(fresh);
    if (!gone.empty()) {
        logger_log(LOG_DEBUG, _TAG, "Dropping the queued chunk requests of %zu departed player(s)", gone.size());
    }
    _chunk_departed_drop(gone);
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
            chunk_t *stored = _dim_chunk_insert(record, chunk, pruned > 0, &inserted);
            if (inserted) {
                _edit_queue_wet_seams(record, pos);
            }
            return stored;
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
    // Only the thread whose copy went in hands the chunk's items and faces on; a copy that lost the race is gone.
    if (inserted && spawns.count > 0) {
        _edit_queue_worldgen_spawns(record, &spawns);
    }
    if (inserted) {
        _edit_queue_wet_seams(record, pos);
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

bool _player_view_holds(const uint8_t player[16], uint16_t dim, int32_t x, int32_t y, int32_t z) {
    // The cells past the players' extent (the world's outermost, whose neighbours lie beyond the cell
    // coordinates) are no player's to name, however near he stands.
    const double limit = PLAYER_MOVE_COORD_MAX;
    if (std::fabs(static_cast<double>(x)) > limit || std::fabs(static_cast<double>(y)) > limit ||
        std::fabs(static_cast<double>(z)) > limit) {
        return false;
    }
    const chunk_pos_t pos = chunk_pos_from_cell(x, y, z);
    _player_place_t place;
    return player && _request_in_range(player, dim, pos.x, pos.y, pos.z, false, &place);
}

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

    // The request joins the player's queue; one that shares a chunk with other players' requests is coalesced
    // with theirs (up to WS_COALESCE_MAX requesters), and the first turn that reaches any of them serves all.
    _chunk_key_t key{dim, cx, cy, cz};
    const char *refused = nullptr;
    bool submit = false;
    thread_mutex_lock(&g_chunk_pending_mutex);
    if (!g_chunk_pending) {
        g_chunk_pending = new (std::nothrow) std::unordered_map<_chunk_key_t, _pending_t, _chunk_key_hash>();
    }
    _player_queue_t *queue = _player_queue_locked(player_uuid, true);
    if (!g_chunk_pending || !queue) {
        refused = "out of memory";
    } else if (queue->entries.size() >= WS_PLAYER_REQUESTS_MAX || g_chunk_queued >= WS_REQUEST_TASKS_MAX) {
        refused = "too many chunk requests waiting";
    } else {
        _chunk_entry_t entry{dim, cx, cy, cz, 0};
        bool inserted = false;
        auto found = g_chunk_pending->find(key);
        if (found != g_chunk_pending->end()) {
            _pending_t &pending = found->second;
            bool known = false;
            for (uint32_t i = 0; i < pending.count && !known; ++i) {
                known = memcmp(pending.requesters[i], player_uuid, 16) == 0;
            }
            bool listed = known;
            if (!known && pending.count < WS_COALESCE_MAX) {
                memcpy(pending.requesters[pending.count++], player_uuid, 16);
                entry.coalesced = 1;
                // A serve under way lists its requesters once its chunk is there: no turn of his own needed.
                listed = pending.started != 0;
            }
            if (listed) {
                // A repeat while waiting is the same request.
                if (queue->entries.empty()) {
                    _player_queue_drop_locked(queue);
                }
                thread_mutex_unlock(&g_chunk_pending_mutex);
                thread_mutex_unlock(&g_request_mutex);
                return;
            }
        } else {
            if (g_chunk_pending->size() >= WS_PENDING_MAX) {
                refused = "too many chunk requests waiting";
            } else {
                try {
                    _pending_t pending = {};
                    memcpy(pending.requesters[0], player_uuid, 16);
                    pending.count = 1;
                    g_chunk_pending->emplace(key, pending);
                    entry.coalesced = 1;
                    inserted = true;
                } catch (...) {
                }
            }
        }
        // A request not coalesced (the chunk's list is full) gets a turn and a serve of its own.
        if (!refused) {
            try {
                queue->entries.push_back(entry);
                ++g_chunk_queued;
            } catch (...) {
                if (inserted) {
                    _pending_remove(key);
                } else if (entry.coalesced) {
                    --found->second.count;
                }
                refused = "out of memory";
            }
        }
        if (!refused && g_serve_jobs < thread_pool_thread_count(g_service.chunk_pool)) {
            ++g_serve_jobs;
            submit = true;
        }
    }
    if (queue && queue->entries.empty()) {
        _player_queue_drop_locked(queue); // made for a refused request only
    }
    thread_mutex_unlock(&g_chunk_pending_mutex);
    if (refused) {
        thread_mutex_unlock(&g_request_mutex);
        logger_log_throttled(&g_full_throttle, 5000, LOG_WARN, _TAG, "Dropping CHUNK_REQUEST (%d,%d,%d) dim %u: %s", cx,
                             cy, cz, dim, refused);
        return;
    }
    if (submit && !thread_pool_submit(g_service.chunk_pool, _serve_job, g_service.chunk_pool)) {
        // The request stays queued for the next serve job.
        thread_mutex_lock(&g_chunk_pending_mutex);
        --g_serve_jobs;
        thread_mutex_unlock(&g_chunk_pending_mutex);
        logger_log_throttled(&g_drop_throttle, 5000, LOG_WARN, _TAG, "Chunk pool submit failed for (%d,%d,%d) dim %u",
                             cx, cy, cz, dim);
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

void _players_cache_set(const net_client_info_t *rows, uint32_t count, uint64_t version) {
    thread_mutex_lock(&g_players_mutex);
    _players_cache_fill(rows, count);
    g_players_version = version;
    thread_mutex_unlock(&g_players_mutex);
    _chunk_queues_prune(rows, count);
}

uint64_t _chunk_queue_length(const uint8_t player[16]) {
    thread_mutex_lock(&g_chunk_pending_mutex);
    uint64_t length = g_chunk_queued;
    if (player) {
        _player_queue_t *queue = _player_queue_locked(player, false);
        length = queue ? queue->entries.size() : 0;
    }
    thread_mutex_unlock(&g_chunk_pending_mutex);
    return length;
}

uint64_t _chunk_pending_count(void) {
    thread_mutex_lock(&g_chunk_pending_mutex);
    uint64_t count = g_chunk_pending ? g_chunk_pending->size() : 0;
    thread_mutex_unlock(&g_chunk_pending_mutex);
    return count;
}

bool _chunk_serve_next(void) {
    _chunk_pick_t pick;
    thread_mutex_lock(&g_chunk_pending_mutex);
    bool taken = g_service_active.load() && _chunk_next_locked(&pick);
    thread_mutex_unlock(&g_chunk_pending_mutex);
    if (taken) {
        _chunk_pick_serve(pick);
    }
    return taken;
}

void _chunk_tables_free(void) {
    thread_mutex_lock(&g_chunk_pending_mutex);
    delete g_chunk_pending;
    g_chunk_pending = nullptr;
    delete g_chunk_oversized;
    g_chunk_oversized = nullptr;
    delete g_chunk_queues;
    g_chunk_queues = nullptr;
    g_chunk_turn = 0;
    g_chunk_queued = 0;
    g_serve_jobs = 0;
    thread_mutex_unlock(&g_chunk_pending_mutex);
    thread_mutex_lock(&g_serve_defer_mutex);
    delete g_serve_defer;
    g_serve_defer = nullptr;
    thread_mutex_unlock(&g_serve_defer_mutex);
    thread_mutex_lock(&g_players_mutex);
    delete g_players_cache;
    g_players_cache = nullptr;
    g_players_version = 0;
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

namespace {

// Chunks looked at by one spawn search: the world's own where it holds them, else private copies read from the
// dimension's log or generated, which the search owns and drops at its end (the world is left as it was).
class _spawn_chunks_t {
public:
    explicit _spawn_chunks_t(world_dim_t *record) : record_(record) {}
    ~_spawn_chunks_t() {
        for (auto &entry : own_) {
            chunk_destroy(entry.second);
        }
    }
    _spawn_chunks_t(const _spawn_chunks_t &) = delete;
    _spawn_chunks_t &operator=(const _spawn_chunks_t &) = delete;

    // The phase of the world cell; false when its chunk could not be had (the search's budget of private chunks
    // is spent, or memory ran out).
    bool phase(int32_t x, int32_t y, int32_t z, uint8_t *out) {
        const chunk_pos_t pos = chunk_pos_from_cell(x, y, z);
        _world_lock();
        const bool resident = chunk_store_contains(record_->store, pos);
        if (resident) {
            *out = cell_word_phase(chunk_store_block_get(record_->store, x, y, z));
        }
        _world_unlock();
        if (resident) {
            return true;
        }
        const chunk_t *chunk = own(pos);
        if (!chunk) {
            return false;
        }
        *out = cell_word_phase(chunk_block_get(chunk, cell_local_coord(x), cell_local_coord(y), cell_local_coord(z)));
        return true;
    }

private:
    const chunk_t *own(chunk_pos_t pos) {
        for (const auto &entry : own_) {
            if (chunk_pos_equal(&entry.first, &pos)) {
                return entry.second;
            }
        }
        if (own_.size() >= _SPAWN_PRIVATE_CHUNKS) {
            return nullptr;
        }
        chunk_t *chunk = record_->chunk_log ? _dim_chunk_read(record_, pos) : nullptr;
        if (!chunk) {
            chunk = chunk_create(pos);
            if (!chunk) {
                return nullptr;
            }
            worldgen_chunk_fill(record_->worldgen, chunk, nullptr);
            physics_chunk_init(chunk, &record_->load_params);
        }
        own_.push_back({pos, chunk});
        return chunk;
    }

    world_dim_t *record_;
    std::vector<std::pair<chunk_pos_t, chunk_t *>> own_;
};

// Whether a player starts dry on the column: the generator puts a solid on top of it, not a liquid (the column is
// not under the sea), and in the world's cells the one the player stands in and the one above hold no liquid (the
// column summary calls a sand column at the waterline dry where the sea still washes over it), nor does the first
// cell below that is not a gas, which lies within a short drop. Cells whose chunk the search can no longer look at
// are taken on the summary's word.
bool _spawn_column_dry(world_dim_t *record, _spawn_chunks_t *chunks, double fx, double fz) {
    const int32_t x = static_cast<int32_t>(std::floor(fx));
    const int32_t z = static_cast<int32_t>(std::floor(fz));
    double height = 0.0;
    uint16_t block = 0;
    uint8_t phase = 0;
    worldgen_surface_sample(record->worldgen, x, z, &height, &block, &phase);
    if (block == 0 || phase != CELL_PHASE_SOLID) {
        return false;
    }
    // The cell the spawn's climb starts from, found as world_service_spawn_resolve finds it.
    const double feet = std::floor(worldgen_surface_y(record->worldgen, fx, fz)) + 1.0;
    if (!(std::fabs(feet) < 1073741824.0)) {
        return true;
    }
    const int32_t y = static_cast<int32_t>(feet);
    for (int32_t dy = 0; dy <= 1; ++dy) {
        uint8_t cell = 0;
        if (chunks->phase(x, y + dy, z, &cell) && cell == CELL_PHASE_LIQUID) {
            return false;
        }
    }
    // Where the ground lies a little below the summary's surface, the player drops onto it: not into a liquid.
    for (int32_t dy = 1; dy <= _SPAWN_DROP_MAX; ++dy) {
        uint8_t cell = 0;
        if (!chunks->phase(x, y - dy, z, &cell) || cell == CELL_PHASE_SOLID) {
            return true;
        }
        if (cell == CELL_PHASE_LIQUID) {
            return false;
        }
    }
    // Nothing but gas that far below the summary's surface: the ground here lies deeper than the summary says (a
    // river or a ravine carved into it), and what the player would fall onto is unknown; another column is taken.
    return false;
}

// The offset from (x, z) of the nearest dry column: (0, 0) when the column itself is dry or no ring holds one.
// Rings are walked outwards, each from its north-west corner along its four sides, so the answer depends only
// on the world and the column.
void _spawn_dry_offset(world_dim_t *record, double x, double z, int32_t *dx, int32_t *dz) {
    *dx = 0;
    *dz = 0;
    _spawn_chunks_t chunks(record);
    if (_spawn_column_dry(record, &chunks, x, z)) {
        return;
    }
    for (int32_t ring = 1; ring <= _SPAWN_DRY_RINGS; ++ring) {
        const int32_t r = ring * _SPAWN_DRY_STEP;
        for (int32_t side = 0; side < 4; ++side) {
            for (int32_t i = -ring; i < ring; ++i) {
                const int32_t a = i * _SPAWN_DRY_STEP;
                const int32_t ox = side == 0 ? a : side == 1 ? r : side == 2 ? -a : -r;
                const int32_t oz = side == 0 ? -r : side == 1 ? a : side == 2 ? r : -a;
                if (_spawn_column_dry(record, &chunks, x + ox, z + oz)) {
                    *dx = ox;
                    *dz = oz;
                    return;
                }
            }
        }
    }
}

// Loads every chunk the player box at (x, y, z) covers (read from the log, or generated), so that the climb reads
// the terrain itself: a server that has just started has loaded nothing around a spawn yet, and the generator's
// column summary can put the surface a cell or more below the ground its chunks hold.
void _spawn_box_chunks_load(world_dim_t *record, double x, double y, double z) {
    if (!(std::fabs(x) < 1073741824.0 && std::fabs(y) < 1073741824.0 && std::fabs(z) < 1073741824.0)) {
        return;
    }
    const int32_t xs[2] = {static_cast<int32_t>(std::floor(x - PLAYER_MOVE_HALF_WIDTH)),
                           static_cast<int32_t>(std::floor(x + PLAYER_MOVE_HALF_WIDTH))};
    const int32_t ys[2] = {static_cast<int32_t>(std::floor(y)),
                           static_cast<int32_t>(std::floor(y + PLAYER_MOVE_HEIGHT))};
    const int32_t zs[2] = {static_cast<int32_t>(std::floor(z - PLAYER_MOVE_HALF_WIDTH)),
                           static_cast<int32_t>(std::floor(z + PLAYER_MOVE_HALF_WIDTH))};
    chunk_pos_t loaded[8];
    size_t count = 0;
    for (int32_t cx : xs) {
        for (int32_t cy : ys) {
            for (int32_t cz : zs) {
                const chunk_pos_t pos = chunk_pos_from_cell(cx, cy, cz);
                bool seen = false;
                for (size_t i = 0; i < count && !seen; ++i) {
                    seen = chunk_pos_equal(&loaded[i], &pos);
                }
                if (!seen) {
                    loaded[count++] = pos;
                    _dim_chunk_load(record, pos);
                }
            }
        }
    }
}

} // namespace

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
    // A player does not start under the sea: the column moves to dry land nearby when there is some.
    int32_t dx = 0;
    int32_t dz = 0;
    _spawn_dry_offset(record, x, z, &dx, &dz);
    x += dx;
    z += dz;
    double y = std::floor(worldgen_surface_y(record->worldgen, x, z)) + 1.0;
    // The climb reads live cells, which the tick writes and evicts under the world lock; the chunks it reads are
    // loaded first, outside that lock.
    for (int32_t climbed = 0;; ++climbed) {
        _spawn_box_chunks_load(record, x, y, z);
        _world_lock();
        const bool blocked = !player_move_position_valid(record->store, x, y, z);
        _world_unlock();
        if (!blocked || climbed >= _SPAWN_CLIMB_MAX) {
            break;
        }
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
