// Player records: one JSON file per player in the world's "players" folder, with the player's inventory
// slots and last position. This header lists what the world service and the simulation use of them.
//
// Players are named by their server UUID (16 bytes). Slot changes and position saves only change the
// record in memory and mark it dirty; players_flush writes the dirty records. Any thread may call these;
// the module has its own lock.
#pragma once

#include <cstdint>

// Sets (item id non-null, count above 0) or clears one slot ("slot.lefthand", "slot.righthand", ...).
// True when the player has a record.
bool players_slot_set(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count);
// The item (cut to capacity − 1 bytes) and count of a slot; false when the slot is empty or the player
// unknown.
bool players_slot_item_get(const uint8_t player_uuid[16], const char *slot, char *item_id, uint64_t capacity,
                           uint32_t *count);
// Puts count of the item into the hands, "slot.lefthand" then "slot.righthand", stacking onto the same
// item up to its stack size or filling an empty hand. Returns what did not fit (all of it for bad
// arguments).
uint32_t players_inventory_add(const uint8_t player_uuid[16], const char *item_id, uint32_t count);
// Removes count from the slot, clearing it when count reaches what it holds; false for a count of 0 or an
// empty slot.
bool players_inventory_consume(const uint8_t player_uuid[16], const char *slot, uint32_t count);
// Takes up to count of the item from the hands; returns the count taken.
uint32_t players_inventory_take(const uint8_t player_uuid[16], const char *item_id, uint32_t count);
// The count of the item over the player's slots.
uint32_t players_inventory_count(const uint8_t player_uuid[16], const char *item_id);
// Stores the player's position and dimension in his record (written by the next players_flush). True when
// the player has a record.
bool players_position_save(const uint8_t player_uuid[16], double x, double y, double z, uint16_t dimension);
// Writes every changed record to disk.
void players_flush(void);
