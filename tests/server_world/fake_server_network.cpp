/*
 * An in-memory fake of the server's networking and player records, for tests. Sent messages are
 * kept as frames in a list, and item operations change slots in per-player maps, so a test can set
 * up players, run server code and read back what happened. The state sits in one _state_t behind
 * one non-recursive mutex; the public functions take it, while helpers such as _known, _record_of
 * and _slot_take expect it to be held already. The network roster and the player records are
 * separate: a player added to one is not in the other. fake_net_reset clears both between tests.
 */
#include "server_world/fake_server_network.h"

#include "content/items.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"
#include "server/players.h"
#include "server/server_bindings.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>

// Only its address matters: the functions here test the pointer for null and never read the
// member.
struct server_network_t {
    int unused;
};

namespace {

// One roster entry, as server_network_players_get reports it. It holds no items; those are in the
// record of the same uuid.
struct _player_t {
    fake_uuid_t uuid;
    double x, y, z;
    uint16_t dimension;
};

// A slot without an entry is empty. The functions that change slots erase an entry rather than
// leave it with a count of zero, so an entry that exists holds at least one item.
struct fake_record_t {
    std::map<std::string, fake_slot_t> slots;
    uint32_t inventory_sends = 0;
};

// Shared by the threads that call the fake, so every member is read and written under the mutex.
// The mutex is not recursive: a function that holds it must not call another one that locks.
struct _state_t {
    std::mutex mutex;
    std::map<fake_uuid_t, fake_record_t> records;
    std::vector<_player_t> players;
    std::map<fake_uuid_t, uint64_t> backlogs;
    std::vector<fake_frame_t> frames;
    uint64_t world_tick = 0;
    uint64_t roster_version = 0;
    std::vector<fake_position_t> positions;
    uint32_t flushes = 0;
    bool slow_reads = false;
};

server_network_t g_network;

// Built on the first call, which the language makes safe between threads, so it does not depend on
// the order in which static objects are initialised.
_state_t &_state() {
    static _state_t state;
    return state;
}

// Null gives a uuid of zeros, which is how a frame to everyone is recorded without a player.
fake_uuid_t _uuid(const uint8_t *bytes) {
    fake_uuid_t uuid{};
    if (bytes) {
        memcpy(uuid.data(), bytes, 16);
    }
    return uuid;
}

// Copies the body, so the caller's buffer may be reused as soon as the send returns. The frame is
// built before the lock is taken, and the caller must not hold the mutex. Null data or a size of 0
// leaves an empty body.
void _record(fake_frame_t::kind_t kind, const uint8_t *player, uint16_t type, const void *data, uint64_t size) {
    fake_frame_t frame{kind, _uuid(player), type, {}};
    if (data && size) {
        frame.body.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.frames.push_back(std::move(frame));
}

// Looks in the roster, not in the records. The caller holds the state mutex.
bool _known(const uint8_t *player) {
    fake_uuid_t uuid = _uuid(player);
    for (const _player_t &p : _state().players) {
        if (p.uuid == uuid) {
            return true;
        }
    }
    return false;
}

} // namespace

server_network_t *fake_net(void) {
    return &g_network;
}

// The roster version is deliberately absent from the list: it keeps its value, so a number seen
// before the reset does not come round again.
void fake_net_reset(void) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.players.clear();
    s.backlogs.clear();
    s.frames.clear();
    s.world_tick = 0;
    s.positions.clear();
    s.flushes = 0;
    s.records.clear();
    s.slow_reads = false;
}

// All bytes equal n, so different values of n give different players. With n = 0 the uuid equals
// the zeros that _uuid gives for null.
fake_uuid_t fake_uuid(uint8_t n) {
    fake_uuid_t uuid;
    uuid.fill(n);
    return uuid;
}

// Replaces the entry of a player already in the roster in place, so its index stays the same;
// otherwise appends. No player record is made, so item calls need fake_players_add or
// fake_players_slot_put as well.
void fake_net_player_set(const fake_uuid_t &player, double x, double y, double z, uint16_t dimension) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.roster_version; // a join, or a move as far as a teleport
    for (_player_t &p : s.players) {
        if (p.uuid == player) {
            p = _player_t{player, x, y, z, dimension};
            return;
        }
    }
    s.players.push_back(_player_t{player, x, y, z, dimension});
}

// Later players move down one index, and their reported names follow: with three players, removing
// the first turns "player1" into "player0". The backlog and the item record stay. An unknown
// player changes nothing.
void fake_net_player_remove(const fake_uuid_t &player) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (size_t i = 0; i < s.players.size(); ++i) {
        if (s.players[i].uuid == player) {
            s.players.erase(s.players.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Needs no roster entry; the value stays until it is set again or the fake is reset.
void fake_net_backlog_set(const fake_uuid_t &player, uint64_t bytes) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.backlogs[player] = bytes;
}

// Returns a copy in the order of sending, so a test can walk it while other threads go on sending.
std::vector<fake_frame_t> fake_net_frames(void) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.frames;
}

// Takes no lock itself, because the call below does. The frames come from that call's private
// copy, so moving them out leaves the recorded list intact.
std::vector<fake_frame_t> fake_net_frames(uint16_t type) {
    std::vector<fake_frame_t> out;
    for (fake_frame_t &frame : fake_net_frames()) {
        if (frame.type == type) {
            out.push_back(std::move(frame));
        }
    }
    return out;
}

void fake_net_frames_clear(void) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.frames.clear();
}

uint64_t fake_net_world_tick(void) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.world_tick;
}

std::vector<fake_position_t> fake_players_positions(void) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.positions;
}

uint32_t fake_players_flushes(void) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.flushes;
}

// ---- the networking ----------------------------------------------------------------------------------------

uint32_t server_network_players_get(server_network_t *network, net_client_info_t **out_rows) {
    // Cleared before any early return, so a caller that gets 0 also holds a null pointer.
    if (out_rows) {
        *out_rows = nullptr;
    }
    if (!network || !out_rows) {
        return 0;
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.players.empty()) {
        return 0;
    }
    // The rows are a fresh allocation that the fake keeps no pointer to, so they belong to the
    // caller. Zeroed memory leaves the fields not set below at zero.
    net_client_info_t *rows = static_cast<net_client_info_t *>(mem_calloc(s.players.size(), sizeof(net_client_info_t)));
    for (size_t i = 0; i < s.players.size(); ++i) {
        memcpy(rows[i].player_uuid, s.players[i].uuid.data(), 16);
        snprintf(rows[i].name, sizeof(rows[i].name), "player%zu", i);
        rows[i].x = s.players[i].x;
        rows[i].y = s.players[i].y;
        rows[i].z = s.players[i].z;
        rows[i].dimension = s.players[i].dimension;
        rows[i].playing = 1;
    }
    *out_rows = rows;
    return static_cast<uint32_t>(s.players.size());
}

uint64_t server_network_roster_version_get(server_network_t *network) {
    if (!network) {
        return 0;
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.roster_version;
}

// Fails for a player outside the roster and records nothing then.
bool server_network_send_reliable(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                  const void *data, uint64_t size) {
    if (!network || !player_uuid) {
        return false;
    }
    {
        // The inner block releases the mutex before _record locks it again; holding it across that
        // call would deadlock.
        std::lock_guard<std::mutex> lock(_state().mutex);
        if (!_known(player_uuid)) {
            return false;
        }
    }
    _record(fake_frame_t::to_player, player_uuid, type, data, size);
    return true;
}

void server_network_broadcast_reliable(server_network_t *network, uint16_t type, const void *data, uint64_t size) {
    if (network) {
        _record(fake_frame_t::to_all, nullptr, type, data, size);
    }
}

// The uuid in the frame is the player left out, not a receiver. It is not checked against the
// roster.
void server_network_broadcast_reliable_except(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                              const void *data, uint64_t size) {
    if (network) {
        _record(fake_frame_t::to_all_but, player_uuid, type, data, size);
    }
}

// A player without a value set has a backlog of 0.
uint64_t server_network_client_backlog(server_network_t *network, const uint8_t player_uuid[16]) {
    if (!network || !player_uuid) {
        return 0;
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.backlogs.find(_uuid(player_uuid));
    return found == s.backlogs.end() ? 0 : found->second;
}

void server_network_world_tick_set(server_network_t *network, uint64_t tick) {
    if (network) {
        std::lock_guard<std::mutex> lock(_state().mutex);
        _state().world_tick = tick;
    }
}

// ---- player records ------------------------------------------------------------------------------------------

namespace {

// Never below 1, also for an unknown item, so _slot_fill can put at least one item in an empty
// slot. The read scope lasts while the definition is in use; only the number leaves it.
uint32_t _stack_size(const char *item_id) {
    reclaim_read_scope_t section;
    const item_def_t *def = items_def_get(item_id);
    return def && def->components.stack_size > 0 ? static_cast<uint32_t>(def->components.stack_size) : 1;
}

// The record of a known player, or null (state mutex held).
fake_record_t *_record_of(const uint8_t *player) {
    if (!player) {
        return nullptr;
    }
    auto found = _state().records.find(_uuid(player));
    return found == _state().records.end() ? nullptr : &found->second;
}

// Puts up to `count` of the item into one slot that is empty or holds the item below its stack size; how many it
// took (state mutex held).
uint32_t _slot_fill(fake_record_t *record, const char *slot, const char *item_id, uint32_t stack, uint32_t count) {
    // For a stack size of 10, a request for 15 puts 10 in an empty slot; a slot already holding 7
    // of the item takes 3.
    auto found = record->slots.find(slot);
    if (found == record->slots.end()) {
        uint32_t add = std::min(count, stack);
        record->slots[slot] = fake_slot_t{item_id, add};
        return add;
    }
    // This test also keeps the subtraction below from wrapping: a slot set directly may hold more
    // than a stack, and it takes nothing.
    if (found->second.item != item_id || found->second.count >= stack) {
        return 0;
    }
    uint32_t add = std::min(count, stack - found->second.count);
    found->second.count += add;
    return add;
}

// Fills the player's slots with the item in order; how many found no room (all of them for an unknown player).
uint32_t _slots_fill(const uint8_t *player, std::initializer_list<const char *> slots, const char *item_id,
                     uint32_t count) {
    // Looked up before locking, so the item registry is not entered with the state mutex held.
    uint32_t stack = _stack_size(item_id);
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player);
    for (const char *slot : slots) {
        if (!record || count == 0) {
            break;
        }
        // The slot takes no more than count, so this cannot go below zero. Adding 15 with a stack
        // size of 10, to a left hand holding 7 and an empty right hand, places 3 and then 10 and
        // returns 2.
        count -= _slot_fill(record, slot, item_id, stack, count);
    }
    return count;
}

// Takes up to `count` of the item from one slot that holds it; how many it took (state mutex held).
uint32_t _slot_take(fake_record_t *record, const char *slot, const char *item_id, uint32_t count) {
    auto found = record->slots.find(slot);
    if (found == record->slots.end() || found->second.item != item_id) {
        return 0;
    }
    uint32_t take = std::min(count, found->second.count);
    found->second.count -= take;
    // An emptied slot loses its entry, so a later fill may put another item there.
    if (found->second.count == 0) {
        record->slots.erase(found);
    }
    return take;
}

} // namespace

// Creates an empty record if there is none; an existing one keeps its slots.
void fake_players_add(const fake_uuid_t &player) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    _state().records[player];
}

// Creates the record when needed, unlike players_slot_set, and does not cap the count at the stack
// size. An empty item or a count of 0 empties the slot.
void fake_players_slot_put(const fake_uuid_t &player, const std::string &slot, const std::string &item,
                           uint32_t count) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t &record = _state().records[player];
    if (item.empty() || count == 0) {
        record.slots.erase(slot);
    } else {
        record.slots[slot] = fake_slot_t{item, count};
    }
}

fake_slot_t fake_players_slot(const fake_uuid_t &player, const std::string &slot) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player.data());
    if (!record) {
        return {};
    }
    auto found = record->slots.find(slot);
    return found == record->slots.end() ? fake_slot_t{} : found->second;
}

// Sums over the slots of all records, so moving items between players leaves the result unchanged.
uint64_t fake_players_count(const std::string &item) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    uint64_t total = 0;
    for (const auto &record : _state().records) {
        for (const auto &slot : record.second.slots) {
            total += slot.second.item == item ? slot.second.count : 0;
        }
    }
    return total;
}

// The same sum for every item at once; an item nobody holds has no key. Comparing two results
// shows whether anything was lost or duplicated in between.
std::map<std::string, uint64_t> fake_players_totals(void) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    std::map<std::string, uint64_t> totals;
    for (const auto &record : _state().records) {
        for (const auto &slot : record.second.slots) {
            totals[slot.second.item] += slot.second.count;
        }
    }
    return totals;
}

void fake_players_slow_reads(bool slow) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    _state().slow_reads = slow;
}

uint32_t fake_players_inventory_sends(const fake_uuid_t &player) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player.data());
    return record ? record->inventory_sends : 0;
}

// Overwrites whatever the slot held, without a stack limit. Emptying a slot that is already empty
// still succeeds; only an unknown player or a null slot fails.
bool players_slot_set(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player_uuid);
    if (!record || !slot) {
        return false;
    }
    if (item_id && item_id[0] && count > 0) {
        record->slots[slot] = fake_slot_t{item_id, count};
    } else {
        record->slots.erase(slot);
    }
    return true;
}

// The outputs are reset first, so on failure they read as an empty slot. Either may be null when
// not wanted, and an id longer than the capacity is cut off but terminated.
bool players_slot_item_get(const uint8_t player_uuid[16], const char *slot, char *item_id, uint64_t capacity,
                           uint32_t *count) {
    if (item_id && capacity) {
        item_id[0] = '\0';
    }
    if (count) {
        *count = 0;
    }
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player_uuid);
    // Without a record or slot the iterator is only a placeholder that must not be compared, so
    // the test below checks both pointers before it looks at the iterator.
    auto found = record && slot ? record->slots.find(slot) : decltype(record->slots.end()){};
    if (!record || !slot || found == record->slots.end()) {
        return false;
    }
    if (item_id && capacity) {
        snprintf(item_id, capacity, "%s", found->second.item.c_str());
    }
    if (count) {
        *count = found->second.count;
    }
    if (_state().slow_reads) {
        // What was read may be stale by the time the caller acts on it: widen that window.
        _state().mutex.unlock();
        thread_sleep_us(300);
        // The guard unlocks on return, so the mutex must be held again by then. Another thread may
        // have erased the entry meanwhile, which is why the results are copied out before the
        // pause and the iterator is not used after it.
        _state().mutex.lock();
    }
    return true;
}

// Returns what did not fit, so 0 means everything was placed. The left hand fills before the
// right, and other slots are not tried.
uint32_t players_inventory_add(const uint8_t player_uuid[16], const char *item_id, uint32_t count) {
    if (!item_id || !item_id[0] || count == 0) {
        return count;
    }
    return _slots_fill(player_uuid, {"slot.lefthand", "slot.righthand"}, item_id, count);
}

// Takes from the slot whatever item it holds. Asking for more than is there empties it and still
// succeeds: 5 from a slot of 3 erases the entry and returns true.
bool players_inventory_consume(const uint8_t player_uuid[16], const char *slot, uint32_t count) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player_uuid);
    auto found = record && slot ? record->slots.find(slot) : decltype(record->slots.end()){};
    if (!record || !slot || count == 0 || found == record->slots.end()) {
        return false;
    }
    if (count >= found->second.count) {
        record->slots.erase(found);
    } else {
        found->second.count -= count;
    }
    return true;
}

// Returns what was really taken, which may be less than asked. With 4 in the left hand and 6 in
// the right, a request for 7 takes 4 and then 3.
uint32_t players_inventory_take(const uint8_t player_uuid[16], const char *item_id, uint32_t count) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player_uuid);
    if (!record || !item_id) {
        return 0;
    }
    uint32_t taken = 0;
    for (const char *name : {"slot.lefthand", "slot.righthand"}) {
        if (taken < count) {
            taken += _slot_take(record, name, item_id, count - taken);
        }
    }
    return taken;
}

// The item is checked and removed under one lock, so nothing can change the slot between the two,
// as it can between players_slot_item_get and players_inventory_consume.
uint32_t players_slot_take(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player_uuid);
    return record && slot && item_id ? _slot_take(record, slot, item_id, count) : 0;
}

// Returns the part that did not fit; a slot holding another item gives back the full count.
uint32_t players_slot_add(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count) {
    if (!slot || !item_id || !item_id[0] || count == 0) {
        return count;
    }
    return _slots_fill(player_uuid, {slot}, item_id, count);
}

// Counts every slot of the record, while players_inventory_take draws on the two hands only, so
// this can report more than that call can take.
uint32_t players_inventory_count(const uint8_t player_uuid[16], const char *item_id) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player_uuid);
    uint32_t total = 0;
    for (const auto &slot : record &&item_id ? record->slots : std::map<std::string, fake_slot_t>{}) {
        total += slot.second.item == item_id ? slot.second.count : 0;
    }
    return total;
}

// Appends each save in order and succeeds for unknown players too; a test reads them back with
// fake_players_positions.
bool players_position_save(const uint8_t player_uuid[16], double x, double y, double z, uint16_t dimension) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.positions.push_back(fake_position_t{_uuid(player_uuid), x, y, z, dimension});
    return true;
}

void players_flush(void) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.flushes;
}

// Only counts the call, for a player with a record; no frame is added to the list.
void server_inventory_send(const uint8_t player_uuid[16]) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    fake_record_t *record = _record_of(player_uuid);
    if (record) {
        ++record->inventory_sends;
    }
}
