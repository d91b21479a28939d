// Test double of the server's networking and player records (with hands that hold items) as the world service and the simulation use
// them (server/server_network.h, server/players.h, server/server_bindings.h): scripted players with
// positions and stream backlogs, and a record of every frame sent. Thread-safe: the world service sends
// from its pool threads.
#pragma once

#include "server/server_network.h"

#include <array>
#include <cstdint>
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

// Adds a handshaken player or moves an existing one.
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

// A hand or inventory slot of the player records' double.
struct fake_stack_t {
    std::string item;
    uint32_t count;
};
// Times PLAYER_INVENTORY was asked for.
uint32_t fake_inventory_sends(void);

// Player-record calls seen.
std::vector<fake_position_t> fake_players_positions(void);
uint32_t fake_players_flushes(void);
