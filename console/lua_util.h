// Script argument helpers: one Lua shape for world positions, world seeds and block properties, shared
// by every module whose native script functions take or return them.
//
// - A position is a table: either named fields {x = , y = , z = [, dim = ]} or the array {x, y, z[, dim]}.
//   When "x" is a number the named form is required ("y" missing is a refusal, not a fallback to the
//   array form). The dimension is 0 when absent; a number that is no dimension (not a whole number from 0 to
//   65535) is refused.
// - A seed travels as a signed decimal string ("%lld"), since a Lua number holds only 53 bits exactly.
// - A colour is "#" and three hexadecimal digits, packed as red | green << 4 | blue << 8 | 0x1000 (the
//   13-bit colour field of a cell word with its present bit); further characters are ignored.
// - A properties table gives "color"/"paint", "temperature" (degrees Celsius), "axis" and "spin", "phase"
//   and boolean flags.
//
// Numbers: wherever a number is read, a numeric string counts too. Fields are read raw (no metamethods).
// None of the helpers raises a Lua error: a missing or malformed value gives false or 0 and the caller
// decides what to report. All of them leave the stack as they found it, apart from the value the two
// push helpers push. Stack indices may be relative (negative) or absolute.
#pragma once

#include <cstdint>

struct lua_State;

// What reading a position found.
enum console_lua_pos_status_t : uint8_t {
    CONSOLE_LUA_POS_OK = 0,
    CONSOLE_LUA_POS_MALFORMED = 1,     // not a table, or x, y or z missing or not a number
    CONSOLE_LUA_POS_NOT_FINITE = 2,    // a coordinate is NaN or infinite
    CONSOLE_LUA_POS_OUTSIDE = 3,       // a coordinate lies farther than the limit from the origin
    CONSOLE_LUA_POS_BAD_DIMENSION = 4, // the dimension is a number but not a whole number from 0 to 65535
};
// The farthest a cell coordinate may lie from the origin for its floor to fit an i32.
constexpr double CONSOLE_LUA_CELL_LIMIT = 2147483647.0;

// Reads a position table at the index into xyz and dimension; writes them only when returning true: a table
// of numbers (any number, NaN included) whose dimension, when it is a number, is a whole number from 0 to
// 65535 (a dimension such as NaN, 1e300 or 65536 is refused, never cut to another one).
bool console_lua_pos_get(lua_State *state, int index, double xyz[3], uint16_t *dimension);
// As console_lua_pos_get, and every coordinate must be finite and within limit of the origin; says what is
// wrong otherwise. Writes xyz and dimension only for CONSOLE_LUA_POS_OK.
console_lua_pos_status_t console_lua_pos_read(lua_State *state, int index, double limit, double xyz[3],
                                              uint16_t *dimension);
// As console_lua_pos_read, each coordinate floored to a whole cell (-0.5 gives -1, 2.7 gives 2); the limit is
// at most CONSOLE_LUA_CELL_LIMIT, so a position beyond the i32 cells is outside.
console_lua_pos_status_t console_lua_pos_read_block(lua_State *state, int index, double limit, int32_t xyz[3],
                                                    uint16_t *dimension);
// console_lua_pos_read_block with the limit CONSOLE_LUA_CELL_LIMIT: true only for CONSOLE_LUA_POS_OK, so a
// NaN, an infinity or a coordinate beyond the i32 cells is refused (it never becomes 0 or a clamped cell).
bool console_lua_pos_get_block(lua_State *state, int index, int32_t xyz[3], uint16_t *dimension);
// Whether the value at the index is a position table that names its dimension ("dim", or element 4 of the array
// form, is a number); a position without one stands for dimension 0, or for whatever dimension its caller acts in.
bool console_lua_pos_names_dimension(lua_State *state, int index);
// The judgement console_lua_pos_read makes of coordinates, for coordinates given as loose numbers: NOT_FINITE
// when one is NaN or infinite, OUTSIDE when one lies farther than limit from the origin, else OK.
console_lua_pos_status_t console_lua_coords_check(const double *values, int count, double limit);
// Pushes a new table {x = x, y = y, z = z, dim = dimension}.
void console_lua_pos_push(lua_State *state, double x, double y, double z, uint16_t dimension);

// Pushes the seed as a signed decimal string (values with the top bit set print as negative numbers).
void console_lua_seed_push(lua_State *state, uint64_t seed);
// Reads a seed: a string is parsed strictly as a signed 64-bit decimal; a number is truncated (exact up to
// 2^53; a NaN or a number outside the signed 64-bit range fails). False for any other type or a null out.
bool console_lua_seed_get(lua_State *state, int index, uint64_t *out);

// The packed colour of "#rgb"; 0 for null, a missing "#" or a non-hexadecimal digit among the three.
uint16_t console_lua_color_parse(const char *text);
// The packed colour of the table's "color", else of its "paint"; 0 when neither is a valid colour string.
uint16_t console_lua_props_color(lua_State *state, int index);
// The table's "temperature" (degrees Celsius) in kelvin as a 32-bit float; 0 when it is not a number, NaN for
// a NaN or a number beyond the float range.
float console_lua_props_temperature(lua_State *state, int index);
// The orientation field of an unshaped cell: "axis" x gives 1 and z gives 2 in bits 0-1 (first character,
// either case; anything else 0), "spin" modulo 4 in bits 2-3.
uint8_t console_lua_props_axis(lua_State *state, int index);
// "phase": 1 when it begins with l, 2 when it begins with g (either case), else 0 (solid).
uint8_t console_lua_props_phase(lua_State *state, int index);
// The Lua truth of the table's field (nil and false are false).
bool console_lua_props_flag(lua_State *state, int index, const char *field);

// Sets field key of the table on top of the stack to a string (null gives ""), a number or a boolean.
void console_lua_field_string(lua_State *state, const char *key, const char *value);
void console_lua_field_number(lua_State *state, const char *key, double value);
void console_lua_field_bool(lua_State *state, const char *key, bool value);
