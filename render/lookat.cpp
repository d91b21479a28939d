/*
 * Resolves one view ray into a single target and turns changes of that target into events. Each
 * lookat_update lists the materials around the eye, casts through the block cells under the
 * store's edit lock, then lets players and items compete for a shared nearest distance. The winner
 * is compared with the held record under g_lock, and the event goes out after that lock is
 * released. The getters read the same held state under g_lock, and g_lookat.state says which
 * record counts. lookat_init has to run before any event can be sent, because it registers the
 * event types.
 */
#include "render/lookat.h"

#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/platform/uuid.h"
#include "world/chunk_store.h"
#include "world/raycast.h"

#include <cmath>
#include <cstring>

namespace {

constexpr const char *TAG = "LookAt";
// Fills the remembered cell so that the first target after init cannot match it. Otherwise a clock
// reading 100 ms, compared with the initial 0, would count as a repeat within the interval.
constexpr int32_t NO_CELL = INT32_MIN;

// Block and phase must both match for the ray to pass, so the same block in another phase still
// stops it.
struct _pass_t {
    uint16_t block;
    uint8_t phase;
};

// The state selects which record is meaningful; a record of another kind can still hold an earlier
// target. The event types, the queried cell and the pass list are used outside the lock and belong
// to the main thread.
struct _lookat_t {
    uint32_t type_block = EVENTS_TYPE_INVALID;
    uint32_t type_player = EVENTS_TYPE_INVALID;
    uint32_t type_item = EVENTS_TYPE_INVALID;
    uint32_t type_none = EVENTS_TYPE_INVALID;
    lookat_kind_t state = LOOKAT_NONE;
    lookat_block_event_t block{};
    lookat_player_event_t player{};
    lookat_item_event_t item{};
    int32_t queried[3] = {NO_CELL, NO_CELL, NO_CELL};
    uint64_t queried_ms = 0;
    _pass_t pass[LOOKAT_PASS_THROUGH_MAX]{};
    uint8_t pass_count = 0;
};

_lookat_t g_lookat;
// Guards the state word and the held records against readers on other threads; the main thread is the only
// writer.
thread_mutex_t g_lock;
uint32_t g_lock_once = 0;
bool g_lock_ok = false;
const lookat_source_t *g_source = nullptr;
lookat_item_box_fn g_item_box = nullptr;

void _lock_create() {
    g_lock_ok = thread_mutex_init(&g_lock);
}

// Creates the mutex on first use, so a getter may be called before lookat_init. Releasing in the
// destructor covers the early returns inside guarded blocks.
struct _guard_t {
    _guard_t() {
        thread_once(&g_lock_once, _lock_create);
        if (g_lock_ok) {
            thread_mutex_lock(&g_lock);
        }
    }
    ~_guard_t() {
        if (g_lock_ok) {
            thread_mutex_unlock(&g_lock);
        }
    }
};

// ---- the default source: the client's network session

chunk_store_t *_net_store(void) {
    return client_network_chunk_store_get(client_network_get());
}
uint32_t _net_players(client_network_player_t **out) {
    return client_network_players_get(client_network_get(), out);
}
uint32_t _net_items(packet_item_spawn_t **out) {
    return client_network_items_get(client_network_get(), out);
}
void _net_physics(uint16_t dimension, int32_t x, int32_t y, int32_t z) {
    client_network_block_physics_query(client_network_get(), dimension, x, y, z);
}

const lookat_source_t g_network_source = {_net_store, _net_players, _net_items, _net_physics, time_monotonic_ms_get};

const lookat_source_t *_source(void) {
    return g_source ? g_source : &g_network_source;
}

// Before init, after shutdown or after a failed registration the type is invalid: the event is
// dropped, while the held target is still tracked.
void _dispatch(uint32_t type, const void *data, uint64_t size) {
    if (type != EVENTS_TYPE_INVALID) {
        events_dispatch(type, data, size);
    }
}

// Duplicates are skipped because the eye's own gas, added first, can come up again among the gas
// entries of its cell. Once the list is full, further pairs are ignored.
void _pass_add(uint16_t block, uint8_t phase) {
    for (uint8_t i = 0; i < g_lookat.pass_count; ++i) {
        if (g_lookat.pass[i].block == block && g_lookat.pass[i].phase == phase) {
            return;
        }
    }
    if (g_lookat.pass_count < LOOKAT_PASS_THROUGH_MAX) {
        g_lookat.pass[g_lookat.pass_count++] = _pass_t{block, phase};
    }
}

// The ray stops at any non-empty material that the eye is not inside of.
bool _target(uint16_t block, uint8_t phase, void *) {
    if (block == 0) {
        return false;
    }
    for (uint8_t i = 0; i < g_lookat.pass_count; ++i) {
        if (g_lookat.pass[i].block == block && g_lookat.pass[i].phase == phase) {
            return false;
        }
    }
    return true;
}

// The materials of the eye's cell: the liquid or gas the eye is in and every gas of that cell.
void _pass_build(chunk_store_t *store, const float eye[3]) {
    // Starting from zero means each early return leaves a correct list: with the eye in a solid
    // cell or after a failed lookup, the ray passes through nothing but empty cells.
    g_lookat.pass_count = 0;
    uint16_t block = 0;
    uint8_t phase = 0;
    if (!raycast_material_at(store, eye, &block, &phase) || (phase != CELL_PHASE_LIQUID && phase != CELL_PHASE_GAS)) {
        return;
    }
    _pass_add(block, phase);
    if (phase != CELL_PHASE_GAS) {
        return;
    }
    cell_gas_t gas{};
    // floor, not a plain cast, finds the cell on the negative side: -0.5 lies in cell -1, while a
    // cast would give 0.
    if (chunk_store_gas_get(store, static_cast<int32_t>(std::floor(eye[0])), static_cast<int32_t>(std::floor(eye[1])),
                            static_cast<int32_t>(std::floor(eye[2])), &gas)) {
        for (uint8_t i = 0; i < gas.count && i < CELL_GAS_ENTRY_MAX; ++i) {
            _pass_add(gas.entries[i].block, CELL_PHASE_GAS);
        }
    }
}

// Called on every update that has a block or item target; the throttle is here. After a query at
// 1000 ms the same cell is skipped at 1249 and asked again at 1250. Only the last cell is
// remembered, so another cell is asked at once.
void _physics_query(uint16_t dimension, int32_t x, int32_t y, int32_t z) {
    const lookat_source_t *source = _source();
    const uint64_t now = source->now_ms ? source->now_ms() : time_monotonic_ms_get();
    const bool same = g_lookat.queried[0] == x && g_lookat.queried[1] == y && g_lookat.queried[2] == z;
    if (same && now - g_lookat.queried_ms < LOOKAT_PHYSICS_INTERVAL_MS) {
        return;
    }
    g_lookat.queried[0] = x;
    g_lookat.queried[1] = y;
    g_lookat.queried[2] = z;
    g_lookat.queried_ms = now;
    if (source->physics_query) {
        source->physics_query(dimension, x, y, z);
    }
}

// The caller must hold the guard. Nothing is announced.
void _clear_locked(void) {
    g_lookat.state = LOOKAT_NONE;
    g_lookat.block = lookat_block_event_t{};
    g_lookat.player = lookat_player_event_t{};
    g_lookat.item = lookat_item_event_t{};
}

} // namespace

bool lookat_init(void) {
    if (!events_get()) {
        return false;
    }
    {
        _guard_t guard;
        _clear_locked();
    }
    g_lookat.queried[0] = g_lookat.queried[1] = g_lookat.queried[2] = NO_CELL;
    g_lookat.queried_ms = 0;
    g_lookat.type_block = events_type_register("lookat:block");
    g_lookat.type_player = events_type_register("lookat:player");
    g_lookat.type_item = events_type_register("lookat:item");
    g_lookat.type_none = events_type_register("lookat:none");
    logger_log(LOG_INFO, TAG, "Look-at ready (reach %.0fm)", static_cast<double>(LOOKAT_REACH));
    // A failure does not undo the other registrations: valid types stay stored and keep working,
    // and _dispatch skips the invalid ones.
    if (g_lookat.type_block == EVENTS_TYPE_INVALID || g_lookat.type_player == EVENTS_TYPE_INVALID ||
        g_lookat.type_item == EVENTS_TYPE_INVALID || g_lookat.type_none == EVENTS_TYPE_INVALID) {
        logger_log(LOG_WARN, TAG, "Failed to register look-at event types");
        return false;
    }
    return true;
}

void lookat_shutdown(void) {
    {
        _guard_t guard;
        _clear_locked();
    }
    g_lookat.type_block = g_lookat.type_player = g_lookat.type_item = g_lookat.type_none = EVENTS_TYPE_INVALID;
}

void lookat_clear(void) {
    {
        _guard_t guard;
        if (g_lookat.state == LOOKAT_NONE) {
            return;
        }
        // Only the state is reset; the old record stays but is unreachable, since the getters test
        // the state first.
        g_lookat.state = LOOKAT_NONE;
    }
    _dispatch(g_lookat.type_none, nullptr, 0);
}

void lookat_update(const float eye[3], const float dir[3], uint16_t dimension) {
    const lookat_source_t *source = _source();
    chunk_store_t *store = source->store_get ? source->store_get() : nullptr;
    // Without a store there is no world to look at, so a held target is dropped and announced as
    // lost.
    if (!eye || !dir || !store) {
        lookat_clear();
        return;
    }
    // The network worker writes the cells under the edit lock while it applies the server's packets.
    chunk_store_edit_lock(store);
    // Must come before the cast, because _target reads this list. Both run under one edit lock and
    // so see the same cells.
    _pass_build(store, eye);
    raycast_hit_t hit{};
    const bool block_hit = raycast_blocks(store, eye, dir, LOOKAT_REACH, _target, nullptr, &hit) && hit.hit;
    chunk_store_edit_unlock(store);

    lookat_kind_t kind = block_hit ? LOOKAT_BLOCK : LOOKAT_NONE;
    lookat_player_event_t player{};
    lookat_item_event_t item{};
    // With a unit direction the box distances are in blocks and comparable with the block hit: (0,
    // 3, 4) has length 5 and becomes (0, 0.6, 0.8). A near-zero direction skips players and items,
    // avoiding a division by zero.
    const float length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    if (length > 1e-6f) {
        const float unit[3] = {dir[0] / length, dir[1] / length, dir[2] / length};
        const float block_distance = block_hit ? std::fmin(hit.distance, LOOKAT_REACH) : LOOKAT_REACH;
        // Shrinks with each nearer hit and is also the ray limit for the next box. With a block at
        // 5, a player at 3 and an item at 3.5, the player sets it to 3 and the item fails. The
        // strict comparison settles ties for the earlier candidate.
        float best = block_distance;

        client_network_player_t *players = nullptr;
        const uint32_t player_count = source->players_get ? source->players_get(&players) : 0;
        bool player_found = false;
        for (uint32_t i = 0; i < player_count && players; ++i) {
            const client_network_player_t &p = players[i];
            if (p.dimension != dimension) {
                continue;
            }
            const float x = static_cast<float>(p.x), y = static_cast<float>(p.y), z = static_cast<float>(p.z);
            // The position is the middle of the feet: a player at (10, 64, 10) spans 9.7 to 10.3
            // sideways and 64 to 65.8 in height.
            const float lo[3] = {x - 0.3f, y, z - 0.3f};
            const float hi[3] = {x + 0.3f, y + 1.8f, z + 0.3f};
            float t = 0.0f;
            if (raycast_aabb(eye, unit, lo, hi, best, &t) && t < best) {
                best = t;
                player_found = true;
                memcpy(player.uuid, p.uuid, sizeof(player.uuid));
                memcpy(player.name, p.name, sizeof(player.name));
                // The copied bytes may fill the whole array without a terminator.
                player.name[sizeof(player.name) - 1] = '\0';
                player.distance = t;
            }
        }
        // The record holds copies, so nothing points into the list after this.
        mem_free(players);
        if (player_found && best < block_distance) {
            kind = LOOKAT_PLAYER;
        }

        packet_item_spawn_t *items = nullptr;
        const uint32_t item_count = source->items_get ? source->items_get(&items) : 0;
        for (uint32_t i = 0; i < item_count && items; ++i) {
            const packet_item_spawn_t &it = items[i];
            if (it.dimension != dimension) {
                continue;
            }
            const int32_t cell[3] = {it.x, it.y, it.z};
            const float offset[3] = {it.offset_x, it.offset_y, it.offset_z};
            float lo[3], hi[3];
            if (!g_item_box || !g_item_box(it.item, it.orientation, it.count, cell, offset, lo, hi)) {
                const float cx = static_cast<float>(it.x) + it.offset_x;
                const float cy = static_cast<float>(it.y) + it.offset_y;
                const float cz = static_cast<float>(it.z) + it.offset_z;
                lo[0] = cx - 0.22f, lo[1] = cy, lo[2] = cz - 0.22f;
                hi[0] = cx + 0.22f, hi[1] = cy + 0.44f, hi[2] = cz + 0.22f;
            }
            float t = 0.0f;
            if (raycast_aabb(eye, unit, lo, hi, best, &t) && t < best) {
                best = t;
                kind = LOOKAT_ITEM;
                // Filled by position, so the order must follow the field order of
                // lookat_item_event_t. This overrides a player found earlier, as the item is
                // strictly nearer.
                item = lookat_item_event_t{it.id, it.item, it.count, t, it.x, it.y, it.z, it.face, it.orientation};
            }
        }
        mem_free(items);
    }

    switch (kind) {
    case LOOKAT_BLOCK: {
        lookat_block_event_t record{};
        record.x = hit.cell_x;
        record.y = hit.cell_y;
        record.z = hit.cell_z;
        record.cell = hit.word;
        // The low 16 bits of the cell word are the block index: 0x00031234 gives 0x1234.
        record.block = static_cast<uint16_t>(hit.word & 0xFFFFu);
        record.dimension = dimension;
        // A negative face would wrap in the unsigned byte, -1 becoming 255, so it is stored as 0.
        record.face = static_cast<uint8_t>(hit.face < 0 ? 0 : hit.face);
        record.distance = hit.distance;
        bool changed;
        {
            _guard_t guard;
            const lookat_block_event_t &held = g_lookat.block;
            // The whole cell word and the face count as identity, so a changed cell or a move to
            // another side of the same block is announced again.
            changed = g_lookat.state != LOOKAT_BLOCK || held.x != record.x || held.y != record.y ||
                      held.z != record.z || held.cell != record.cell || held.face != record.face;
            if (changed) {
                g_lookat.state = LOOKAT_BLOCK;
                g_lookat.block = record;
            } else {
                g_lookat.block.distance = record.distance;
            }
        }
        if (changed) {
            _dispatch(g_lookat.type_block, &record, sizeof(record));
        }
        _physics_query(dimension, record.x, record.y, record.z);
        break;
    }
    case LOOKAT_ITEM: {
        bool changed;
        {
            _guard_t guard;
            changed = g_lookat.state != LOOKAT_ITEM || g_lookat.item.id != item.id;
            if (changed) {
                g_lookat.state = LOOKAT_ITEM;
                g_lookat.item = item;
            } else {
                g_lookat.item.count = item.count;
                g_lookat.item.distance = item.distance;
            }
        }
        if (changed) {
            _dispatch(g_lookat.type_item, &item, sizeof(item));
        }
        _physics_query(dimension, item.x, item.y, item.z);
        break;
    }
    case LOOKAT_PLAYER: {
        bool changed;
        {
            _guard_t guard;
            uuid_t held{}, now{};
            // The state is compared as well as the uuid, because after a clear the old uuid is
            // still in the record and the same player must be announced anew.
            memcpy(held.bytes, g_lookat.player.uuid, 16);
            memcpy(now.bytes, player.uuid, 16);
            changed = g_lookat.state != LOOKAT_PLAYER || !uuid_equals(&held, &now);
            if (changed) {
                g_lookat.state = LOOKAT_PLAYER;
                g_lookat.player = player;
            } else {
                g_lookat.player.distance = player.distance;
            }
        }
        if (changed) {
            _dispatch(g_lookat.type_player, &player, sizeof(player));
        }
        break;
    }
    case LOOKAT_NONE:
        lookat_clear();
        break;
    }
}

// Copying under the lock keeps a reader from seeing half of an update. On false, out is left
// untouched.
bool lookat_current_get(lookat_block_event_t *out) {
    _guard_t guard;
    if (!out || g_lookat.state != LOOKAT_BLOCK) {
        return false;
    }
    *out = g_lookat.block;
    return true;
}

bool lookat_current_player_get(lookat_player_event_t *out) {
    _guard_t guard;
    if (!out || g_lookat.state != LOOKAT_PLAYER) {
        return false;
    }
    *out = g_lookat.player;
    return true;
}

bool lookat_current_item_get(lookat_item_event_t *out) {
    _guard_t guard;
    if (!out || g_lookat.state != LOOKAT_ITEM) {
        return false;
    }
    *out = g_lookat.item;
    return true;
}

// The target may change between this call and a getter, so rely on the getter's own result.
lookat_kind_t lookat_kind_get(void) {
    _guard_t guard;
    return g_lookat.state;
}

// Stored without the lock because only lookat_update reads it; set it from the main thread.
void lookat_item_box_set(lookat_item_box_fn fn) {
    g_item_box = fn;
}

// Keeps the pointer, not a copy: the table must outlive its use here.
void lookat_source_set(const lookat_source_t *source) {
    g_source = source;
}
