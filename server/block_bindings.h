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

// The cell of the script position at the argument, read by console_lua_pos_read_block within
// PLAYER_MOVE_COORD_MAX of the origin (world/player_move.h: the world's extent for players, teleports and movement
// packets alike, which keeps every cell, its neighbours and their chunks inside the i32 coordinates). False,
// nothing raised, when the value is not a position, so that the caller raises its own message. A position the
// world does not have raises "<function>: the position is not a finite number", "<function>: the position is
// outside the world (more than 2147483000 blocks from the origin)", "<function>: the position's dimension is
// not a whole number from 0 to 65535" or, for a position that names a dimension the open world lacks,
// "<function>: the position's dimension N is not in this world (it has dimensions 0 to M)". dimension gets the
// position's dimension (0 when it names none) and named whether it names one; either may be null.
bool block_bindings_cell_arg(lua_State *state, int index, const char *function, int32_t xyz[3], uint16_t *dimension,
                             bool *named = nullptr);
// The same test for coordinates given as loose numbers (count of them, such as x and z of a column): raises the
// same errors for a value that is not finite or lies outside the world.
void block_bindings_coords_check(lua_State *state, const char *function, const double *values, int count);
// block_bindings_coords_check of x, y, z, then writes the cells (each number floored).
void block_bindings_cell_check(lua_State *state, const char *function, const double position[3], int32_t xyz[3]);
// A temperature (kelvin) a script gives for a cell: raises "<function>: the temperature must be above
// absolute zero and at most 1e+29 K" unless the physics holds it (physics_temperature_held). A properties table's
// temperature of 0 (none given) passes when absent_ok.
void block_bindings_temperature_check(lua_State *state, const char *function, double kelvin, bool absent_ok);
