// Stand-ins that do nothing for the server's networking and player records, for benchmark programs that run
// a world service without players who hold items: broadcasts go nowhere, no client has a backlog, and player
// records hold nothing (what is given to a hand is all left over). Include it in exactly one source file of a
// program; that file defines the two stand-ins it wants to watch itself: server_network_players_get and
// server_network_send_reliable.
#pragma once

#include "server/players.h"
#include "server/server_bindings.h"
#include "server/server_network.h"

struct server_network_t {
    int unused;
};

void server_network_broadcast_reliable(server_network_t *, uint16_t, const void *, uint64_t) {}
void server_network_broadcast_reliable_except(server_network_t *, const uint8_t *, uint16_t, const void *, uint64_t) {}
uint64_t server_network_client_backlog(server_network_t *, const uint8_t *) {
    return 0;
}
void server_network_world_tick_set(server_network_t *, uint64_t) {}
// The roster never changes behind the world service's back: a program that moves its players hands the world
// service the new rows itself.
uint64_t server_network_roster_version_get(server_network_t *) {
    return 0;
}
bool players_slot_set(const uint8_t *, const char *, const char *, uint32_t) {
    return false;
}
bool players_slot_item_get(const uint8_t *, const char *, char *, uint64_t, uint32_t *) {
    return false;
}
uint32_t players_inventory_add(const uint8_t *, const char *, uint32_t count) {
    return count;
}
bool players_inventory_consume(const uint8_t *, const char *, uint32_t) {
    return false;
}
uint32_t players_inventory_take(const uint8_t *, const char *, uint32_t) {
    return 0;
}
uint32_t players_inventory_count(const uint8_t *, const char *) {
    return 0;
}
uint32_t players_slot_take(const uint8_t *, const char *, const char *, uint32_t) {
    return 0;
}
uint32_t players_slot_add(const uint8_t *, const char *, const char *, uint32_t count) {
    return count;
}
bool players_position_save(const uint8_t *, double, double, double, uint16_t) {
    return true;
}
void players_flush(void) {}
void server_inventory_send(const uint8_t *) {}
