// The Lua block object: a snapshot of one cell of a dimension as a table (block and phase, colour,
// temperature, pressure, fill, orientation, strata, gases, tags, fire and wetness, the block's static figures)
// with methods that act on that cell through the world service: heat, colour, ignite, wet, gases, physics
// queries, the 16 height slots of layered cells and the cell's block entity.
//
// The snapshot is read once under the world lock (world_service_block_read, which loads the chunk when
// needed) and is never refreshed. Every method reads the cell's position from the table's "pos"; the layer
// edits are queued for the next world tick, every other method acts at once and takes the world lock itself,
// so methods called where the world lock is held raise the world service's "lock held" error.
#pragma once

#include <cstdint>

struct lua_State;

// Pushes the block object of the cell, or nil when the world service cannot read it. Raises the "lock held"
// error when the calling thread holds the world lock.
void block_bindings_push(lua_State *state, uint16_t dim, int32_t x, int32_t y, int32_t z);

// The block index of the block id at the argument; raises "unknown block '%s'" (also used by the Worlds
// module).
uint16_t block_bindings_block_arg(lua_State *state, int index);
