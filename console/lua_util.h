// Script argument helpers: one Lua shape for world positions, world seeds and block properties, shared
// by every module whose native script functions take or return them.
//
// - A position is a table: either named fields {x = , y = , z = [, dim = ]} or the array {x, y, z[, dim]}.
//   When "x" is a number the named form is required ("y" missing is a refusal, not a fallback to the
//   array form). The dimension is 0 when absent and is cut to 16 bits.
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

// Reads a position table at the index into xyz and dimension; writes them only when returning true.
bool console_lua_pos_get(lua_State *state, int index, double xyz[3], uint16_t *dimension);
// As console_lua_pos_get, each coordinate floored to a whole cell (-0.5 gives -1, 2.7 gives 2).
// Coordinates beyond the i32 range are clamped to it; a NaN coordinate gives 0.
bool console_lua_pos_get_block(lua_State *state, int index, int32_t xyz[3], uint16_t *dimension);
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
// The table's "temperature" (degrees Celsius) in kelvin as a 32-bit float; 0 when it is not a number.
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
