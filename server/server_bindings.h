// The server's administration vocabulary for Lua (the Security, Players and server script functions) and
// the inventory functions that the world service and the networking call.
//
// server_bindings_register keeps the networking handle that every function here sends through; until it ran,
// and after server_bindings_shutdown, they send nothing.
#pragma once

#include <cstdint>

struct server_network_t;

// Keeps the networking handle; called once by the server's start-up after networking started. True when
// every script function registered.
bool server_bindings_register(server_network_t *network);
// Forgets the networking handle; called before the networking is destroyed.
void server_bindings_shutdown(void);

// Sends PLAYER_INVENTORY with the player's stored slots (at most 32) to his client; nothing when he is not
// connected or no networking is registered.
void server_inventory_send(const uint8_t player_uuid[16]);
// The networking's INVENTORY_SET callback (it lets only a client in god mode reach it): a null or empty item
// or a count of 0 clears the slot, otherwise the slot is set; when the record changed the client is sent his
// inventory. A null or empty slot name does nothing.
void server_inventory_set_apply(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count,
                                void *user);
