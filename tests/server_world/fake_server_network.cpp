#include "server_world/fake_server_network.h"

#include "content/items.h"
#include "engine/platform/mem.h"
#include "server/players.h"
#include "server/server_bindings.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

struct server_network_t {
    int unused;
};

namespace {

struct _player_t {
    fake_uuid_t uuid;
    double x, y, z;
    uint16_t dimension;
};

struct _state_t {
    std::mutex mutex;
    std::vector<_player_t> players;
    std::map<fake_uuid_t, uint64_t> backlogs;
    std::vector<fake_frame_t> frames;
    uint64_t world_tick = 0;
    std::vector<fake_position_t> positions;
    uint32_t flushes = 0;
    std::map<fake_uuid_t, std::map<std::string, fake_stack_t>> inventories;
    uint32_t inventory_sends = 0;
};

server_network_t g_network;

_state_t &_state() {
    static _state_t state;
    return state;
}

fake_uuid_t _uuid(const uint8_t *bytes) {
    fake_uuid_t uuid{};
    if (bytes) {
        memcpy(uuid.data(), bytes, 16);
    }
    return uuid;
}

void _record(fake_frame_t::kind_t kind, const uint8_t *player, uint16_t type, const void *data, uint64_t size) {
    fake_frame_t frame{kind, _uuid(player), type, {}};
    if (data && size) {
        frame.body.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.frames.push_back(std::move(frame));
}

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

void fake_net_reset(void) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.players.clear();
    s.backlogs.clear();
    s.frames.clear();
    s.world_tick = 0;
    s.positions.clear();
    s.flushes = 0;
    s.inventories.clear();
    s.inventory_sends = 0;
}

fake_uuid_t fake_uuid(uint8_t n) {
    fake_uuid_t uuid;
    uuid.fill(n);
    return uuid;
}

void fake_net_player_set(const fake_uuid_t &player, double x, double y, double z, uint16_t dimension) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (_player_t &p : s.players) {
        if (p.uuid == player) {
            p = _player_t{player, x, y, z, dimension};
            return;
        }
    }
    s.players.push_back(_player_t{player, x, y, z, dimension});
}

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

void fake_net_backlog_set(const fake_uuid_t &player, uint64_t bytes) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.backlogs[player] = bytes;
}

std::vector<fake_frame_t> fake_net_frames(void) {
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.frames;
}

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
    net_client_info_t *rows = static_cast<net_client_info_t *>(mem_calloc(s.players.size(), sizeof(net_client_info_t)));
    for (size_t i = 0; i < s.players.size(); ++i) {
        memcpy(rows[i].player_uuid, s.players[i].uuid.data(), 16);
        snprintf(rows[i].name, sizeof(rows[i].name), "player%zu", i);
        rows[i].x = s.players[i].x;
        rows[i].y = s.players[i].y;
        rows[i].z = s.players[i].z;
        rows[i].dimension = s.players[i].dimension;
    }
    *out_rows = rows;
    return static_cast<uint32_t>(s.players.size());
}

bool server_network_send_reliable(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                  const void *data, uint64_t size) {
    if (!network || !player_uuid) {
        return false;
    }
    {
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

void server_network_broadcast_reliable_except(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                              const void *data, uint64_t size) {
    if (network) {
        _record(fake_frame_t::to_all_but, player_uuid, type, data, size);
    }
}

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

bool players_slot_set(const uint8_t *player, const char *slot, const char *item_id, uint32_t count) {
    if (!player || !slot) {
        return false;
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto &slots = s.inventories[_uuid(player)];
    if (item_id && item_id[0] && count > 0) {
        slots[slot] = fake_stack_t{item_id, count};
    } else {
        slots.erase(slot);
    }
    return true;
}

bool players_slot_item_get(const uint8_t *player, const char *slot, char *item_id, uint64_t capacity,
                           uint32_t *count) {
    if (item_id && capacity) {
        item_id[0] = '\0';
    }
    if (count) {
        *count = 0;
    }
    if (!player || !slot) {
        return false;
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto owner = s.inventories.find(_uuid(player));
    if (owner == s.inventories.end()) {
        return false;
    }
    auto found = owner->second.find(slot);
    if (found == owner->second.end()) {
        return false;
    }
    if (item_id && capacity) {
        snprintf(item_id, capacity, "%s", found->second.item.c_str());
    }
    if (count) {
        *count = found->second.count;
    }
    return true;
}

uint32_t players_inventory_add(const uint8_t *player, const char *item_id, uint32_t count) {
    if (!player || !item_id || count == 0) {
        return count;
    }
    const item_def_t *def = items_def_get(item_id);
    uint32_t stack = def && def->components.stack_size > 0 ? static_cast<uint32_t>(def->components.stack_size) : 1;
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto &slots = s.inventories[_uuid(player)];
    for (const char *hand : {"slot.lefthand", "slot.righthand"}) {
        auto found = slots.find(hand);
        uint32_t held = found == slots.end() ? 0 : found->second.count;
        if (held > 0 && found->second.item != item_id) {
            continue;
        }
        uint32_t room = held < stack ? stack - held : 0;
        uint32_t take = room < count ? room : count;
        if (take > 0) {
            slots[hand] = fake_stack_t{item_id, held + take};
            count -= take;
        }
    }
    return count;
}

bool players_inventory_consume(const uint8_t *player, const char *slot, uint32_t count) {
    if (!player || !slot || count == 0) {
        return false;
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto &slots = s.inventories[_uuid(player)];
    auto found = slots.find(slot);
    if (found == slots.end()) {
        return false;
    }
    if (count >= found->second.count) {
        slots.erase(found);
    } else {
        found->second.count -= count;
    }
    return true;
}

uint32_t players_inventory_take(const uint8_t *player, const char *item_id, uint32_t count) {
    if (!player || !item_id) {
        return 0;
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto &slots = s.inventories[_uuid(player)];
    uint32_t taken = 0;
    for (auto it = slots.begin(); it != slots.end() && taken < count;) {
        if (it->second.item != item_id) {
            ++it;
            continue;
        }
        uint32_t take = count - taken < it->second.count ? count - taken : it->second.count;
        taken += take;
        it->second.count -= take;
        it = it->second.count == 0 ? slots.erase(it) : std::next(it);
    }
    return taken;
}

uint32_t players_inventory_count(const uint8_t *player, const char *item_id) {
    if (!player || !item_id) {
        return 0;
    }
    _state_t &s = _state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint32_t total = 0;
    for (const auto &slot : s.inventories[_uuid(player)]) {
        total += slot.second.item == item_id ? slot.second.count : 0;
    }
    return total;
}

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

void server_inventory_send(const uint8_t *) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    ++_state().inventory_sends;
}

uint32_t fake_inventory_sends(void) {
    std::lock_guard<std::mutex> lock(_state().mutex);
    return _state().inventory_sends;
}
