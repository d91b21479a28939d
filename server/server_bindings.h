// The server's administration vocabulary for Lua and the inventory functions that the world service and
// the networking call. This header lists the inventory functions.
#pragma once

#include <cstdint>

// Sends PLAYER_INVENTORY with the player's stored slots to his client.
void server_inventory_send(const uint8_t player_uuid[16]);
