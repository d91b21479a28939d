// Stand-ins for the server's networking and player records in the benchmark programs that tick a world with
// players in it: connected players with positions, sends counted by packet type, and player records with the
// two hand slots, stacking by the items' stack sizes as the real records do. Include it in exactly one source
// file of a program (it defines the functions of server/server_network.h, server/players.h and
// server/server_bindings.h). Thread-safe: the world service sends and moves items from its pool threads.
#pragma once

#include "content/items.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/server_network.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The definition has to be complete because network() keeps an instance by value. Its content is
// never read: the functions below ignore the pointer they are given and work on stand_in::state()
// instead.
struct server_network_t {
    int unused;
};

namespace stand_in {

using uuid_t = std::array<uint8_t, 16>;

struct slot_t {
    std::string item;
    uint32_t count = 0;
};

// The mutex guards players and records, while the counters are atomic so that a send never waits
// for a thread moving items. The mutex is not recursive: a function that locks it must not be
// called with it held.
struct state_t {
    std::mutex mutex;
    std::vector<net_client_info_t> players;
    // Slots are keyed by name and an empty slot has no entry. Every writer keeps to this by
    // erasing a slot whose count reaches zero, so an entry that is found holds at least one item.
    std::map<uuid_t, std::map<std::string, slot_t>> records;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> roster_version{0};
};

// The state is built on the first call, which the language makes safe when several threads arrive
// at once.
inline state_t &state() {
    static state_t s;
    return s;
}

inline server_network_t *network() {
    static server_network_t n;
    return &n;
}

inline uuid_t uuid_of(const uint8_t *bytes) {
    uuid_t u{};
    memcpy(u.data(), bytes, 16);
    return u;
}

inline uuid_t player_uuid(uint8_t n) {
    uuid_t u;
    u.fill(n);
    return u;
}

// Adds a connected player with a record, or moves one.
inline void player_set(const uuid_t &uuid, double x, double y, double z, uint16_t dimension) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // The version rises for a plain move as well as for a new player, so a reader comparing
    // versions also notices changed positions.
    state().roster_version.fetch_add(1);
    // Indexing creates an empty record for a new player and leaves an existing one as it is.
    // Without a record, record_of answers null and the player can be given nothing through the
    // players_ functions.
    state().records[uuid];
    for (net_client_info_t &row : state().players) {
        if (memcmp(row.player_uuid, uuid.data(), 16) == 0) {
            row.x = x;
            row.y = y;
            row.z = z;
            row.dimension = dimension;
            return;
        }
    }
    net_client_info_t row = {};
    memcpy(row.player_uuid, uuid.data(), 16);
    row.x = x;
    row.y = y;
    row.z = z;
    row.dimension = dimension;
    state().players.push_back(row);
}

// Overwrites the slot without regard to the stack size, and creates the record when the uuid has
// none, unlike players_slot_set, which refuses an unknown player.
inline void slot_put(const uuid_t &uuid, const std::string &slot, const std::string &item, uint32_t count) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (item.empty() || count == 0) {
        state().records[uuid].erase(slot);
    } else {
        state().records[uuid][slot] = slot_t{item, count};
    }
}

// The count of each item over every record.
inline std::map<std::string, uint64_t> totals() {
    // One lock covers the whole sum, but a transfer made of a take and a later add is two locked
    // steps: items between them are in no record and are missing from the totals.
    std::lock_guard<std::mutex> lock(state().mutex);
    std::map<std::string, uint64_t> out;
    for (const auto &record : state().records) {
        for (const auto &slot : record.second) {
            out[slot.second.item] += slot.second.count;
        }
    }
    return out;
}

// Answers at least 1, also for an unknown item or a stack size that is not positive, so slots_fill
// can always put something into an empty slot. Only the number leaves the read scope, never the
// definition's pointer.
inline uint32_t stack_size(const char *item_id) {
    reclaim_read_scope_t section;
    const item_def_t *def = items_def_get(item_id);
    return def && def->components.stack_size > 0 ? static_cast<uint32_t>(def->components.stack_size) : 1;
}

// The caller must hold the state's mutex for the call and for as long as it uses the pointer. An
// unknown uuid gives null and no record is created.
inline std::map<std::string, slot_t> *record_of(const uint8_t *uuid) {
    if (!uuid) {
        return nullptr;
    }
    auto found = state().records.find(uuid_of(uuid));
    return found == state().records.end() ? nullptr : &found->second;
}

// Fills the named slots in order with up to a stack each: a slot holding the same item takes what fits, an empty
// slot takes a new stack, a slot holding another item is passed over. Answers what did not fit.
inline uint32_t slots_fill(const uint8_t *uuid, std::initializer_list<const char *> names, const char *item_id,
                           uint32_t count) {
    if (!item_id || !item_id[0] || count == 0) {
        return count;
    }
    // The item is looked up before the mutex is taken, so the content lookup never runs under this
    // lock.
    uint32_t stack = stack_size(item_id);
    std::lock_guard<std::mutex> lock(state().mutex);
    auto *record = record_of(uuid);
    if (!record) {
        return count;
    }
    for (const char *name : names) {
        auto found = record->find(name);
        // The test against the stack size also protects the subtraction below: slot_put and
        // players_slot_set can store more than a stack, and the unsigned difference would then
        // wrap.
        if (found != record->end() && found->second.item == item_id && found->second.count < stack) {
            // With stacks of 64, 60 in the first slot, an empty second slot and 100 to add, the
            // first takes 4, the second 64, and 32 are returned.
            uint32_t add = std::min(count, stack - found->second.count);
            found->second.count += add;
            count -= add;
        } else if (found == record->end()) {
            uint32_t add = std::min(count, stack);
            (*record)[name] = slot_t{item_id, add};
            count -= add;
        }
        // Stopping here matters for more than speed: with nothing left, the next empty slot would
        // be given an entry with a count of zero.
        if (count == 0) {
            break;
        }
    }
    return count;
}

} // namespace stand_in

// Hands out a copy made under the lock in memory from mem_alloc, so later moves do not change the
// rows. With no players the pointer is null and the answer 0.
uint32_t server_network_players_get(server_network_t *, net_client_info_t **out_rows) {
    std::lock_guard<std::mutex> lock(stand_in::state().mutex);
    std::vector<net_client_info_t> &players = stand_in::state().players;
    *out_rows = nullptr;
    if (players.empty()) {
        return 0;
    }
    *out_rows = static_cast<net_client_info_t *>(mem_alloc(players.size() * sizeof(net_client_info_t)));
    memcpy(*out_rows, players.data(), players.size() * sizeof(net_client_info_t));
    return static_cast<uint32_t>(players.size());
}
uint64_t server_network_roster_version_get(server_network_t *) {
    return stand_in::state().roster_version.load();
}
// Adds one frame and the payload's size to the totals, whatever the type or recipient, and
// delivers nothing. It reports success each time.
bool server_network_send_reliable(server_network_t *, const uint8_t *, uint16_t, const void *, uint64_t size) {
    stand_in::state().frames.fetch_add(1);
    stand_in::state().bytes.fetch_add(size);
    return true;
}
// A broadcast counts once, not once per player: 100 bytes sent to 50 players add one frame and 100
// bytes.
void server_network_broadcast_reliable(server_network_t *, uint16_t, const void *, uint64_t size) {
    stand_in::state().frames.fetch_add(1);
    stand_in::state().bytes.fetch_add(size);
}
void server_network_broadcast_reliable_except(server_network_t *, const uint8_t *, uint16_t, const void *,
                                              uint64_t size) {
    stand_in::state().frames.fetch_add(1);
    stand_in::state().bytes.fetch_add(size);
}
// An empty backlog means that a caller pacing itself by it is never held back.
uint64_t server_network_client_backlog(server_network_t *, const uint8_t *) {
    return 0;
}
void server_network_world_tick_set(server_network_t *, uint64_t) {}

// Replaces whatever the slot held, with no stack limit. A null or empty item or a zero count
// clears the slot and still answers true; false means an unknown player or a null slot.
bool players_slot_set(const uint8_t *uuid, const char *slot, const char *item_id, uint32_t count) {
    std::lock_guard<std::mutex> lock(stand_in::state().mutex);
    auto *record = stand_in::record_of(uuid);
    if (!record || !slot) {
        return false;
    }
    if (item_id && item_id[0] && count > 0) {
        (*record)[slot] = stand_in::slot_t{item_id, count};
    } else {
        record->erase(slot);
    }
    return true;
}
bool players_slot_item_get(const uint8_t *uuid, const char *slot, char *item_id, uint64_t capacity, uint32_t *count) {
    // The outputs are cleared before anything can fail, so a false answer leaves an empty string
    // and a zero count instead of old values.
    if (item_id && capacity) {
        item_id[0] = '\0';
    }
    if (count) {
        *count = 0;
    }
    std::lock_guard<std::mutex> lock(stand_in::state().mutex);
    auto *record = stand_in::record_of(uuid);
    if (!record || !slot) {
        return false;
    }
    auto found = record->find(slot);
    if (found == record->end()) {
        return false;
    }
    if (item_id && capacity) {
        // An id longer than the buffer is cut to fit and still terminated.
        snprintf(item_id, capacity, "%s", found->second.item.c_str());
    }
    if (count) {
        *count = found->second.count;
    }
    return true;
}
uint32_t players_inventory_add(const uint8_t *uuid, const char *item_id, uint32_t count) {
    return stand_in::slots_fill(uuid, {"slot.lefthand", "slot.righthand"}, item_id, count);
}
bool players_inventory_consume(const uint8_t *uuid, const char *slot, uint32_t count) {
    std::lock_guard<std::mutex> lock(stand_in::state().mutex);
    auto *record = stand_in::record_of(uuid);
    if (!record || !slot || count == 0) {
        return false;
    }
    auto found = record->find(slot);
    if (found == record->end()) {
        return false;
    }
    // Asking for more than the slot holds empties it and still answers true: 10 from a slot of 4
    // removes 4. This also keeps the subtraction below from wrapping.
    if (count >= found->second.count) {
        record->erase(found);
    } else {
        found->second.count -= count;
    }
    return true;
}
uint32_t players_inventory_take(const uint8_t *uuid, const char *item_id, uint32_t count) {
    std::lock_guard<std::mutex> lock(stand_in::state().mutex);
    auto *record = stand_in::record_of(uuid);
    if (!record || !item_id) {
        return 0;
    }
    uint32_t taken = 0;
    for (const char *name : {"slot.lefthand", "slot.righthand"}) {
        auto found = record->find(name);
        // Passes over a hand that is empty or holds another item, and the second hand once the
        // first gave enough. With 5 and 8 held and 10 wanted, the hands give 5 and 5, leaving 3 in
        // the right.
        if (found == record->end() || found->second.item != item_id || taken == count) {
            continue;
        }
        uint32_t take = std::min(count - taken, found->second.count);
        taken += take;
        found->second.count -= take;
        if (found->second.count == 0) {
            record->erase(found);
        }
    }
    return taken;
}
// Sums every slot in the record, whatever its name, while players_inventory_take draws on the two
// hands alone.
uint32_t players_inventory_count(const uint8_t *uuid, const char *item_id) {
    std::lock_guard<std::mutex> lock(stand_in::state().mutex);
    auto *record = stand_in::record_of(uuid);
    uint32_t total = 0;
    if (record && item_id) {
        for (const auto &slot : *record) {
            total += slot.second.item == item_id ? slot.second.count : 0;
        }
    }
    return total;
}
uint32_t players_slot_take(const uint8_t *uuid, const char *slot, const char *item_id, uint32_t count) {
    std::lock_guard<std::mutex> lock(stand_in::state().mutex);
    auto *record = stand_in::record_of(uuid);
    if (!record || !slot || !item_id) {
        return 0;
    }
    auto found = record->find(slot);
    if (found == record->end() || found->second.item != item_id) {
        return 0;
    }
    // Takes what is there when the slot holds less than asked, so the caller must go by the
    // returned count.
    uint32_t take = std::min(count, found->second.count);
    found->second.count -= take;
    if (found->second.count == 0) {
        record->erase(found);
    }
    return take;
}
uint32_t players_slot_add(const uint8_t *uuid, const char *slot, const char *item_id, uint32_t count) {
    // Checked first because slots_fill looks names up as strings, which cannot be made from null.
    // The whole count comes back as not placed.
    if (!slot) {
        return count;
    }
    return stand_in::slots_fill(uuid, {slot}, item_id, count);
}
// Reports success but stores nothing: the positions that server_network_players_get hands out
// change only through player_set.
bool players_position_save(const uint8_t *, double, double, double, uint16_t) {
    return true;
}
void players_flush(void) {}
void server_inventory_send(const uint8_t *) {}
