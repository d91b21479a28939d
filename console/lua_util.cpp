#include "console/lua_util.h"

#include "engine/platform/string.h"

#include <lua.hpp>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace {

// Field names of positions and properties.
constexpr const char *_KEY_X = "x";
constexpr const char *_KEY_Y = "y";
constexpr const char *_KEY_Z = "z";
constexpr const char *_KEY_DIM = "dim";
constexpr const char *_KEY_COLOR = "color";
constexpr const char *_KEY_PAINT = "paint";
constexpr const char *_KEY_TEMPERATURE = "temperature";
constexpr const char *_KEY_AXIS = "axis";
constexpr const char *_KEY_SPIN = "spin";
constexpr const char *_KEY_PHASE = "phase";

constexpr uint16_t _COLOR_PRESENT = 0x1000;
constexpr float _KELVIN_OFFSET = 273.15f;

// Turns a relative stack index into an absolute one, so that pushing values does not move it.
int _absolute(lua_State *state, int index) {
    if (index > 0 || index <= LUA_REGISTRYINDEX) {
        return index;
    }
    return lua_gettop(state) + index + 1;
}

// Pushes table[key] without metamethods; the table must be at an absolute index.
void _raw_field(lua_State *state, int table, const char *key) {
    lua_pushstring(state, key);
    lua_rawget(state, table);
}

// Reads the number on top of the stack and pops it; false (popped all the same) when it is not a number.
bool _pop_number(lua_State *state, double *out) {
    const bool ok = lua_isnumber(state, -1) != 0;
    if (ok) {
        *out = lua_tonumber(state, -1);
    }
    lua_pop(state, 1);
    return ok;
}

// The dimension on top of the stack, popped, into *dimension: 0 when it is not a number. False (the value
// left as it was) for a number that is no dimension: not a whole number from 0 to 65535 (NaN, 1e300 and 65536
// among them), which must not turn into dimension 0 or another cut-down one.
bool _pop_dimension(lua_State *state, uint16_t *dimension) {
    bool ok = true;
    *dimension = 0;
    if (lua_isnumber(state, -1)) {
        const double value = lua_tonumber(state, -1);
        ok = value >= 0.0 && value <= 65535.0 && value == std::floor(value);
        if (ok) {
            *dimension = static_cast<uint16_t>(value);
        }
    }
    lua_pop(state, 1);
    return ok;
}

// Floors a coordinate to a whole cell: truncation toward zero, minus one for a negative value that is not
// whole. The value must be finite and its floor within the i32 range (the callers check first).
int32_t _floor_cell(double value) {
    int32_t cell = static_cast<int32_t>(value);
    if (value < 0.0 && static_cast<double>(cell) != value) {
        --cell;
    }
    return cell;
}

// Reads the position table at the absolute index without judging the values; the dimension part as
// _pop_dimension. CONSOLE_LUA_POS_OK or CONSOLE_LUA_POS_MALFORMED or CONSOLE_LUA_POS_BAD_DIMENSION.
console_lua_pos_status_t _pos_read_raw(lua_State *state, int table, double values[3], uint16_t *dimension) {
    if (!lua_istable(state, table)) {
        return CONSOLE_LUA_POS_MALFORMED;
    }
    _raw_field(state, table, _KEY_X);
    const bool named = lua_isnumber(state, -1) != 0;
    lua_pop(state, 1);
    if (named) {
        const char *keys[3] = {_KEY_X, _KEY_Y, _KEY_Z};
        for (int i = 0; i < 3; ++i) {
            _raw_field(state, table, keys[i]);
            if (!_pop_number(state, &values[i])) {
                return CONSOLE_LUA_POS_MALFORMED;
            }
        }
        _raw_field(state, table, _KEY_DIM);
    } else {
        for (int i = 0; i < 3; ++i) {
            lua_rawgeti(state, table, i + 1);
            if (!_pop_number(state, &values[i])) {
                return CONSOLE_LUA_POS_MALFORMED;
            }
        }
        lua_rawgeti(state, table, 4);
    }
    return _pop_dimension(state, dimension) ? CONSOLE_LUA_POS_OK : CONSOLE_LUA_POS_BAD_DIMENSION;
}

// The first character of a non-empty string field, lower-cased; 0 when the field is not such a string.
char _string_field_initial(lua_State *state, int table, const char *key) {
    _raw_field(state, table, key);
    char initial = 0;
    if (lua_type(state, -1) == LUA_TSTRING) {
        size_t length = 0;
        const char *text = lua_tolstring(state, -1, &length);
        if (text && length > 0) {
            initial = text[0];
            if (initial >= 'A' && initial <= 'Z') {
                initial = static_cast<char>(initial - 'A' + 'a');
            }
        }
    }
    lua_pop(state, 1);
    return initial;
}

} // namespace

bool console_lua_pos_get(lua_State *state, int index, double xyz[3], uint16_t *dimension) {
    if (!state || !xyz || !dimension) {
        return false;
    }
    double values[3];
    uint16_t dim = 0;
    if (_pos_read_raw(state, _absolute(state, index), values, &dim) != CONSOLE_LUA_POS_OK) {
        return false;
    }
    xyz[0] = values[0];
    xyz[1] = values[1];
    xyz[2] = values[2];
    *dimension = dim;
    return true;
}

console_lua_pos_status_t console_lua_pos_read(lua_State *state, int index, double limit, double xyz[3],
                                              uint16_t *dimension) {
    if (!state || !xyz || !dimension) {
        return CONSOLE_LUA_POS_MALFORMED;
    }
    double values[3];
    uint16_t dim = 0;
    const console_lua_pos_status_t status = _pos_read_raw(state, _absolute(state, index), values, &dim);
    if (status != CONSOLE_LUA_POS_OK) {
        return status;
    }
    const console_lua_pos_status_t judged = console_lua_coords_check(values, 3, limit);
    if (judged != CONSOLE_LUA_POS_OK) {
        return judged;
    }
    xyz[0] = values[0];
    xyz[1] = values[1];
    xyz[2] = values[2];
    *dimension = dim;
    return CONSOLE_LUA_POS_OK;
}

console_lua_pos_status_t console_lua_pos_read_block(lua_State *state, int index, double limit, int32_t xyz[3],
                                                    uint16_t *dimension) {
    if (!xyz) {
        return CONSOLE_LUA_POS_MALFORMED;
    }
    // No limit reaches past the cells an i32 holds.
    const double bound = limit < CONSOLE_LUA_CELL_LIMIT ? limit : CONSOLE_LUA_CELL_LIMIT;
    double values[3];
    const console_lua_pos_status_t status = console_lua_pos_read(state, index, bound, values, dimension);
    if (status == CONSOLE_LUA_POS_OK) {
        for (int i = 0; i < 3; ++i) {
            xyz[i] = _floor_cell(values[i]);
        }
    }
    return status;
}

bool console_lua_pos_get_block(lua_State *state, int index, int32_t xyz[3], uint16_t *dimension) {
    return console_lua_pos_read_block(state, index, CONSOLE_LUA_CELL_LIMIT, xyz, dimension) == CONSOLE_LUA_POS_OK;
}

bool console_lua_pos_names_dimension(lua_State *state, int index) {
    if (!state) {
        return false;
    }
    const int table = _absolute(state, index);
    if (!lua_istable(state, table)) {
        return false;
    }
    _raw_field(state, table, _KEY_X);
    const bool named = lua_isnumber(state, -1) != 0;
    lua_pop(state, 1);
    if (named) {
        _raw_field(state, table, _KEY_DIM);
    } else {
        lua_rawgeti(state, table, 4);
    }
    const bool given = lua_isnumber(state, -1) != 0;
    lua_pop(state, 1);
    return given;
}

console_lua_pos_status_t console_lua_coords_check(const double *values, int count, double limit) {
    if (!values || count < 0) {
        return CONSOLE_LUA_POS_MALFORMED;
    }
    // Every coordinate is judged finite before any is judged far, so that the message names the worse fault.
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return CONSOLE_LUA_POS_NOT_FINITE;
        }
    }
    for (int i = 0; i < count; ++i) {
        // Written so that a NaN limit refuses everything.
        if (!(std::fabs(values[i]) <= limit)) {
            return CONSOLE_LUA_POS_OUTSIDE;
        }
    }
    return CONSOLE_LUA_POS_OK;
}

void console_lua_pos_push(lua_State *state, double x, double y, double z, uint16_t dimension) {
    if (!state) {
        return;
    }
    lua_createtable(state, 0, 4);
    lua_pushnumber(state, x);
    lua_setfield(state, -2, _KEY_X);
    lua_pushnumber(state, y);
    lua_setfield(state, -2, _KEY_Y);
    lua_pushnumber(state, z);
    lua_setfield(state, -2, _KEY_Z);
    lua_pushinteger(state, dimension);
    lua_setfield(state, -2, _KEY_DIM);
}

void console_lua_seed_push(lua_State *state, uint64_t seed) {
    if (!state) {
        return;
    }
    char text[32];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(static_cast<int64_t>(seed)));
    lua_pushstring(state, text);
}

bool console_lua_seed_get(lua_State *state, int index, uint64_t *out) {
    if (!state || !out) {
        return false;
    }
    const int type = lua_type(state, index);
    if (type == LUA_TSTRING) {
        int64_t value = 0;
        if (!string_parse_int64(lua_tostring(state, index), &value)) {
            return false;
        }
        *out = static_cast<uint64_t>(value);
        return true;
    }
    if (type == LUA_TNUMBER) {
        const double value = lua_tonumber(state, index);
        // Only values in [-2^63, 2^63) convert; anything else (NaN included) has no signed 64-bit form.
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
            return false;
        }
        *out = static_cast<uint64_t>(static_cast<int64_t>(value));
        return true;
    }
    return false;
}

uint16_t console_lua_color_parse(const char *text) {
    if (!text || text[0] != '#') {
        return 0;
    }
    int digits[3];
    for (int i = 0; i < 3; ++i) {
        digits[i] = string_hex_digit(text[1 + i]);
        if (digits[i] < 0) {
            return 0;
        }
    }
    return static_cast<uint16_t>(digits[0] | digits[1] << 4 | digits[2] << 8 | _COLOR_PRESENT);
}

uint16_t console_lua_props_color(lua_State *state, int index) {
    if (!state) {
        return 0;
    }
    const int table = _absolute(state, index);
    if (!lua_istable(state, table)) {
        return 0;
    }
    for (const char *key : {_KEY_COLOR, _KEY_PAINT}) {
        _raw_field(state, table, key);
        const uint16_t color =
            lua_type(state, -1) == LUA_TSTRING ? console_lua_color_parse(lua_tostring(state, -1)) : 0;
        lua_pop(state, 1);
        if (color) {
            return color;
        }
    }
    return 0;
}

float console_lua_props_temperature(lua_State *state, int index) {
    if (!state) {
        return 0.0f;
    }
    const int table = _absolute(state, index);
    if (!lua_istable(state, table)) {
        return 0.0f;
    }
    _raw_field(state, table, _KEY_TEMPERATURE);
    double celsius = 0.0;
    if (!_pop_number(state, &celsius)) {
        return 0.0f;
    }
    if (!(std::fabs(celsius) <= static_cast<double>(FLT_MAX))) {
        return NAN; // no float holds it (or it is NaN): a value that no edit takes, never a clipped one
    }
    return static_cast<float>(celsius) + _KELVIN_OFFSET;
}

uint8_t console_lua_props_axis(lua_State *state, int index) {
    if (!state) {
        return 0;
    }
    const int table = _absolute(state, index);
    if (!lua_istable(state, table)) {
        return 0;
    }
    const char axis_initial = _string_field_initial(state, table, _KEY_AXIS);
    uint8_t result = axis_initial == 'x' ? 1 : axis_initial == 'z' ? 2 : 0;

    _raw_field(state, table, _KEY_SPIN);
    if (lua_isnumber(state, -1)) {
        // The low two bits of the integer are its value modulo 4, also for negative spins.
        const lua_Integer spin = lua_tointeger(state, -1);
        result = static_cast<uint8_t>(result | (static_cast<uint64_t>(spin) & 3u) << 2);
    }
    lua_pop(state, 1);
    return result;
}

uint8_t console_lua_props_phase(lua_State *state, int index) {
    if (!state) {
        return 0;
    }
    const int table = _absolute(state, index);
    if (!lua_istable(state, table)) {
        return 0;
    }
    const char initial = _string_field_initial(state, table, _KEY_PHASE);
    return initial == 'l' ? 1 : initial == 'g' ? 2 : 0;
}

bool console_lua_props_flag(lua_State *state, int index, const char *field) {
    if (!state || !field) {
        return false;
    }
    const int table = _absolute(state, index);
    if (!lua_istable(state, table)) {
        return false;
    }
    _raw_field(state, table, field);
    const bool truth = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    return truth;
}

void console_lua_field_string(lua_State *state, const char *key, const char *value) {
    lua_pushstring(state, value ? value : "");
    lua_setfield(state, -2, key);
}

void console_lua_field_number(lua_State *state, const char *key, double value) {
    lua_pushnumber(state, value);
    lua_setfield(state, -2, key);
}

void console_lua_field_bool(lua_State *state, const char *key, bool value) {
    lua_pushboolean(state, value ? 1 : 0);
    lua_setfield(state, -2, key);
}
