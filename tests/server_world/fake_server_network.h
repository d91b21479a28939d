// Test double of the server's networking and player records as the world service and the simulation use
// them (server/server_network.h, server/players.h, server/server_bindings.h): scripted players with
// positions and stream backlogs, a record of every frame sent, and player records with the two hand slots
// (stacking by the items' stack sizes as the real records do). Thread-safe: the world service sends and
// moves items from its pool threads.
#pragma once

#include "server/server_network.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using fake_uuid_t = std::array<uint8_t, 16>;

// One frame the world service handed to the networking.
struct fake_frame_t {
    enum kind_t { to_player, to_all, to_all_but } kind;
    fake_uuid_t player; // the addressee (to_player) or the one left out (to_all_but)
    uint16_t type;
    std::vector<uint8_t> body;
};

// A position saved into a player record.
struct fake_position_t {
    fake_uuid_t player;
    double x, y, z;
    uint16_t dimension;
};

// The handle to pass as the network.
server_network_t *fake_net(void);
// Forgets players, frames, backlogs, saved positions and counters.
void fake_net_reset(void);
// A UUID whose bytes are all n.
fake_uuid_t fake_uuid(uint8_t n);

// Adds a handshaken player or moves an existing one; either changes the roster version.
void fake_net_player_set(const fake_uuid_t &player, double x, double y, double z, uint16_t dimension);
void fake_net_player_remove(const fake_uuid_t &player);
// The backlog server_network_client_backlog reports for the player (0 by default).
void fake_net_backlog_set(const fake_uuid_t &player, uint64_t bytes);

// Copies of the frames sent so far, in order; with a type, only that type.
std::vector<fake_frame_t> fake_net_frames(void);
std::vector<fake_frame_t> fake_net_frames(uint16_t type);
void fake_net_frames_clear(void);
// The last world tick the networking was told.
uint64_t fake_net_world_tick(void);

// Player-record calls seen.
std::vector<fake_position_t> fake_players_positions(void);
uint32_t fake_players_flushes(void);

// Player records. A player has one once added (or once a slot is put); the inventory functions of
// server/players.h work on these records and refuse unknown players.
struct fake_slot_t {
    std::string item;
    uint32_t count = 0;
};
void fake_players_add(const fake_uuid_t &player);
// Sets a slot ("slot.lefthand", "slot.righthand"); an empty item or a count of 0 clears it.
void fake_players_slot_put(const fake_uuid_t &player, const std::string &slot, const std::string &item, uint32_t count);
fake_slot_t fake_players_slot(const fake_uuid_t &player, const std::string &slot);
// The count of the item over every record's slots, and the counts of every item.
uint64_t fake_players_count(const std::string &item);
std::map<std::string, uint64_t> fake_players_totals(void);
// PLAYER_INVENTORY sends to the player so far.
uint32_t fake_players_inventory_sends(const fake_uuid_t &player);
// Makes every slot read wait 300 µs before it returns, so that a caller acting on a read that went stale shows.
void fake_players_slow_reads(bool slow);
