/*
 * Turns Lua calls into queries and changes of the climate and weather models. A function that
 * takes arguments reads its numbers first and raises a Lua error on a bad one, then lets _dim_arg
 * pick the dimension, and only then asks a service, so a call refused for an argument has changed
 * nothing. Block coordinates pass through _cell wherever the model counts in climate cells, while
 * blended temperatures and the weather services take blocks. No state is kept here between calls:
 * levels, overrides and forecasts live behind the services. Scripts reach the functions through
 * the table that climate_commands_register walks.
 */
#include "server/climate_bindings.h"
#include "console/lua_util.h"

#include "console/console.h"
#include "content/climates.h"
#include "content/registry.h"
#include "server/block_bindings.h"
#include "server/simulation.h"
#include "server/weather_service.h"
#include "server/world_service.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/physics_params.h"
#include "world/worlds.h"

#include <lua.hpp>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Climate.map shows at most this many cells on each side of the centre.
constexpr int64_t _MAP_RADIUS_MAX = 64;
// Forecast rows at most, and by default.
constexpr int64_t _FORECAST_MAX = 32;
// Must stay at or below _FORECAST_MAX: the default skips the clamp applied to a script's number,
// and the row buffer of _climate_forecast holds only _FORECAST_MAX rows.
constexpr int64_t _FORECAST_DEFAULT = 8;
// Weather.force reaches at most this many blocks.
constexpr double _FORCE_RADIUS_MAX = 8192.0;
// The largest value a pollution, greenhouse, wind or lightning figure may take: they are held as 32-bit floats.
constexpr double _FLOAT_MAX = static_cast<double>(FLT_MAX);

// The dimension of the optional argument counted from 1 (default 1); false without an open world or for a
// whole number outside 1 to the dimension count. A number that is no dimension at all (NaN, an infinity, a
// fraction) raises "<function>: the dimension must be a whole number (counted from 1)": it never stands for
// another dimension.
bool _dim_arg(lua_State *state, int index, const char *function, uint16_t *dim, const dimension_entry_t **entry) {
    // Kept as a double until every range test has passed, since converting an out-of-range double
    // to an integer is undefined. The argument is judged before the world is looked up, so a
    // fraction raises its error even when no world is open.
    double number = 1.0;
    if (!lua_isnoneornil(state, index)) {
        number = luaL_checknumber(state, index);
        if (!std::isfinite(number) || number != std::floor(number)) {
            luaL_error(state, "%s: the dimension must be a whole number (counted from 1)", function);
        }
    }
    world_entry_t *world = worlds_get();
    // The 65536 bound keeps the zero-based index within uint16_t: 65536 becomes 65535, the largest
    // value *dim can hold. On a false return neither *dim nor *entry has been written, so callers
    // must leave before using them.
    if (!world || !world->dims || !(number >= 1.0) || number > static_cast<double>(world->dim_count) ||
        number > 65536.0) {
        return false;
    }
    // Scripts count dimensions from 1 and the world from 0: argument 3 gives n = 2 and the entry
    // dims[2]. The entry points into the world's own table and is not a copy.
    uint64_t n = static_cast<uint64_t>(number) - 1;
    *dim = static_cast<uint16_t>(n);
    if (entry) {
        *entry = &world->dims[n];
    }
    return true;
}

// The column (x, z) at arguments index and index + 1: required numbers, finite and inside the world, else the
// world functions' position errors.
void _column_arg(lua_State *state, int index, const char *function, double *x, double *z) {
    // Both numbers are read before either is checked, and the outputs are written only after the
    // check has passed. The check also bounds the later conversions to int32_t in the callers.
    const double values[2] = {luaL_checknumber(state, index), luaL_checknumber(state, index + 1)};
    block_bindings_coords_check(state, function, values, 2);
    *x = values[0];
    *z = values[1];
}

// A figure the world keeps as a 32-bit float: raises "<function>: <what> must be a number from <low> to
// 3.40282e+38 (given <value>)" unless it is finite and within low to the float range.
void _figure_check(lua_State *state, const char *function, const char *what, double value, double low) {
    // The limit is inclusive and tested on the double, before any narrowing. NaN and the
    // infinities fail isfinite, so a caller that gets past this call can cast to float and still
    // hold a finite number.
    if (std::isfinite(value) && value >= low && value <= _FLOAT_MAX) {
        return;
    }
    // Lua's own formatter knows no %g.
    char message[192];
    snprintf(message, sizeof(message), "%s: %s must be a number from %g to %g (given %g)", function, what, low,
             _FLOAT_MAX, value);
    // luaL_error does not return, so callers need no failure branch. The finished text goes
    // through "%s" so that nothing in it is read as a format again.
    luaL_error(state, "%s", message);
}

// Climate cells are 64 blocks wide. Flooring before the cast keeps cells even across the origin:
// block 63.9 gives cell 0, 64 gives 1 and -1 gives -1, where plain truncation would put -1 into
// cell 0 as well. The value must already have passed the coordinate check, which keeps the
// quotient far inside int32_t.
int32_t _cell(double value) {
    return static_cast<int32_t>(std::floor(value / 64.0));
}

// Meant for "return _nil(state)": the 1 tells Lua that one value, the nil, is the call's result.
int _nil(lua_State *state) {
    lua_pushnil(state);
    return 1;
}

// The setters' counterpart of _nil: a script can test the result directly, as success pushes true
// in the same place.
int _false(lua_State *state) {
    lua_pushboolean(state, 0);
    return 1;
}

// ---- Climate

struct _climate_row_t {
    // The three strings are borrowed from the climate definition, not copied, and are read after
    // the registry walk has ended. The definitions must therefore stay alive until _climate_list
    // has pushed its rows.
    const char *id;
    const char *name;
    const char *description;
    uint32_t index;
};

// Collects the rows under the registry's mutex; they are pushed after it is released, so that a Lua error
// (out of memory) can never leave the mutex held.
void _list_entry(const registry_entry_t *entry, void *user) {
    const climate_def_t *def = static_cast<const climate_def_t *>(entry->definition);
    // Entries without a definition are left out, so a row's place in the list can differ from its
    // registry index; that is why the index is carried along.
    if (def) {
        static_cast<std::vector<_climate_row_t> *>(user)->push_back(
            {def->id, def->name, def->description, entry->index});
    }
}

int _climate_list(lua_State *state) {
    std::vector<_climate_row_t> rows;
    // The walk only fills the vector; no Lua function is called until it has returned.
    registry_iterate(climates_registry_get(), _list_entry, &rows);
    lua_createtable(state, static_cast<int>(rows.size()), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        lua_newtable(state);
        console_lua_field_string(state, "id", rows[i].id);
        console_lua_field_string(state, "name", rows[i].name);
        console_lua_field_string(state, "description", rows[i].description);
        console_lua_field_number(state, "index", rows[i].index);
        // Pops the finished row into the list below it on the stack. Lua lists start at 1, so
        // rows[0] becomes element 1.
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int _climate_at(lua_State *state) {
    double x = 0.0, z = 0.0;
    _column_arg(state, 1, "Climate.at", &x, &z);
    uint16_t dim = 0;
    const dimension_entry_t *entry = nullptr;
    if (!_dim_arg(state, 3, "Climate.at", &dim, &entry)) {
        return _nil(state);
    }
    climate_map_t *map = world_service_climate_map_get(dim);
    if (!map) {
        return _nil(state);
    }
    // Two scales are used from here on: the selection of the climate takes cell coordinates, the
    // temperature offset below takes floored block coordinates, so positions within one cell can
    // differ in temperature while sharing a climate.
    int32_t cx = _cell(x), cz = _cell(z);
    uint16_t index = climate_map_select(map, cx, cz);
    const climate_def_t *def = climates_def_by_id(index);
    // The dimension's ambient temperature at the current tick; the offset of the column is added
    // to it only when the table is filled.
    float ambient = climate_ambient_temperature_k(entry, dim, nullptr, nullptr, simulation_tick_get());
    float offset =
        climate_map_temperature_offset(map, static_cast<int32_t>(std::floor(x)), static_cast<int32_t>(std::floor(z)));
    lua_newtable(state);
    // An index without a definition still yields a table, with empty texts beside the real index,
    // so nil keeps meaning that the dimension or its climate map is not there.
    console_lua_field_string(state, "id", def ? def->id : "");
    console_lua_field_string(state, "name", def ? def->name : "");
    console_lua_field_string(state, "description", def ? def->description : "");
    console_lua_field_number(state, "index", index);
    console_lua_field_number(state, "cell_x", cx);
    console_lua_field_number(state, "cell_z", cz);
    console_lua_field_number(state, "temperature", static_cast<double>(ambient) + offset);
    return 1;
}

int _climate_ambient(lua_State *state) {
    const double position[3] = {luaL_checknumber(state, 1), luaL_checknumber(state, 2), luaL_checknumber(state, 3)};
    block_bindings_coords_check(state, "Climate.ambient", position, 3);
    const double x = position[0], y = position[1], z = position[2];
    uint16_t dim = 0;
    const dimension_entry_t *entry = nullptr;
    if (!_dim_arg(state, 4, "Climate.ambient", &dim, &entry)) {
        return _nil(state);
    }
    climate_map_t *map = world_service_climate_map_get(dim);
    if (!map) {
        return _nil(state);
    }
    // The position's baseline comes from the world service, while the change over time is worked
    // out for the dimension as a whole and added to it.
    double baseline = world_service_ambient_temperature(dim, x, y, z);
    physics_params_t params;
    physics_params_from_dimension(entry, &params);
    // The delta is how far the dimension's current ambient temperature has moved from the
    // temperature in its physics parameters. With 288 K in the parameters and 291 K now, delta is
    // 3; a baseline of 280 K then gives a live value of 283 K.
    double delta =
        static_cast<double>(climate_ambient_temperature_k(entry, dim, nullptr, nullptr, simulation_tick_get())) -
        params.temperature;
    int32_t bx = static_cast<int32_t>(std::floor(x)), bz = static_cast<int32_t>(std::floor(z));
    // The climate of the single cell under the position: its own offset is reported as cell_delta,
    // next to the map's offset at the block in climate_delta, so that a script can compare the
    // two.
    const climate_def_t *def = climates_def_by_id(climate_map_select(map, _cell(x), _cell(z)));
    lua_newtable(state);
    console_lua_field_number(state, "baseline", baseline);
    console_lua_field_number(state, "live", baseline + delta);
    console_lua_field_number(state, "delta", delta);
    console_lua_field_number(state, "climate_delta", climate_map_temperature_offset(map, bx, bz));
    console_lua_field_number(state, "cell_delta", def ? def->temperature_offset : 0.0);
    console_lua_field_string(state, "climate", def ? def->id : "");
    return 1;
}

int _climate_map(lua_State *state) {
    double x = 0.0, z = 0.0;
    _column_arg(state, 1, "Climate.map", &x, &z);
    double number = luaL_checknumber(state, 3);
    if (number != number) {
        return luaL_error(state, "Climate.map: radius is not a number");
    }
    // Clamped while still a double, so a huge number or an infinity is never cast: 0 and negative
    // numbers give 1, 2.9 gives 2 and 1000 gives 64. NaN has to be refused before this line, as it
    // would fail the first comparison and pass for radius 1.
    int64_t radius = !(number >= 1.0) ? 1 : (number > _MAP_RADIUS_MAX ? _MAP_RADIUS_MAX : static_cast<int64_t>(number));
    uint16_t dim = 0;
    if (!_dim_arg(state, 4, "Climate.map", &dim, nullptr)) {
        return _nil(state);
    }
    climate_map_t *map = world_service_climate_map_get(dim);
    if (!map) {
        return _nil(state);
    }
    int64_t cx = _cell(x), cz = _cell(z);
    // The centre cell plus radius cells on both sides: radius 2 makes 5 rows of 5 characters, the
    // largest radius 129 rows of 129.
    int64_t size = 2 * radius + 1;
    lua_createtable(state, static_cast<int>(size), 0);
    std::string row;
    for (int64_t i = 1; i <= size; ++i) {
        // Rows run from the smallest z to the largest: with cz = 10 and radius 2, i = 1 gives cell
        // row 8 and i = 5 gives row 12. The centre is thus character radius + 1 of row radius + 1.
        int64_t row_z = cz - radius - 1 + i;
        row.clear();
        for (int64_t cell_x = cx - radius; cell_x <= cx + radius; ++cell_x) {
            uint16_t index = climate_map_select(map, static_cast<int32_t>(cell_x), static_cast<int32_t>(row_z));
            // Index 0 is drawn as a dot and the others as letters that repeat every 26: index 1 is
            // 'B', 25 is 'Z', 26 is 'A' and 27 is 'B' again. Equal letters therefore do not prove
            // equal climates; Climate.at gives the exact index.
            row += index == 0 ? '.' : static_cast<char>('A' + index % 26);
        }
        lua_pushlstring(state, row.data(), row.size());
        lua_rawseti(state, -2, static_cast<int>(i));
    }
    return 1;
}

int _climate_noise(lua_State *state) {
    double x = 0.0, z = 0.0;
    _column_arg(state, 1, "Climate.noise", &x, &z);
    uint16_t dim = 0;
    double noise[4];
    // The dimension is resolved first, as the noise query needs it; when either fails the script
    // gets a plain nil and the noise array is never read.
    if (!_dim_arg(state, 3, "Climate.noise", &dim, nullptr) || !world_service_column_noise(dim, x, z, noise)) {
        return _nil(state);
    }
    lua_newtable(state);
    console_lua_field_number(state, "temperature", noise[0]);
    console_lua_field_number(state, "humidity", noise[1]);
    console_lua_field_number(state, "continentalness", noise[2]);
    console_lua_field_number(state, "erosion", noise[3]);
    console_lua_field_number(state, "surface_y", world_service_surface_y(dim, x, z));
    double factor = 0.0, level = 0.0;
    // The two river fields are added only when a river is found, so a script tells a dry column by
    // river being nil, not by a factor of 0.
    if (world_service_river_at(dim, x, z, &factor, &level)) {
        console_lua_field_number(state, "river", factor);
        console_lua_field_number(state, "river_level", level);
    }
    return 1;
}

int _climate_river_stats(lua_State *state) {
    double x0 = 0.0, z0 = 0.0, x1 = 0.0, z1 = 0.0;
    _column_arg(state, 1, "Climate.riverStats", &x0, &z0);
    // The second corner takes arguments 3 and 4, which is why the dimension comes fifth here. Both
    // corners are checked before the dimension.
    _column_arg(state, 3, "Climate.riverStats", &x1, &z1);
    uint16_t dim = 0;
    if (!_dim_arg(state, 5, "Climate.riverStats", &dim, nullptr)) {
        return _nil(state);
    }
    // The river lattice refuses a rectangle of too many lattice cells before it allocates anything.
    worldgen_river_summary_t summary{};
    double longest[2] = {0.0, 0.0};
    if (!world_service_river_stats(dim, x0, z0, x1, z1, &summary, longest)) {
        return _nil(state);
    }
    lua_newtable(state);
    console_lua_field_number(state, "cells", summary.cells);
    console_lua_field_number(state, "nodes", summary.nodes);
    console_lua_field_number(state, "pairs", summary.pairs);
    console_lua_field_number(state, "level_matched", summary.level_matched);
    console_lua_field_number(state, "edges", summary.edges);
    console_lua_field_number(state, "rivers", summary.rivers);
    console_lua_field_number(state, "longest", summary.longest);
    // The summary holds the mean as a whole number of hundredths: 1234 is reported as 12.34.
    console_lua_field_number(state, "mean", summary.mean_x100 / 100.0);
    console_lua_field_number(state, "longest_x", longest[0]);
    console_lua_field_number(state, "longest_z", longest[1]);
    return 1;
}

int _climate_forecast(lua_State *state) {
    double x = 0.0, z = 0.0;
    _column_arg(state, 1, "Climate.forecast", &x, &z);
    int64_t max = _FORECAST_DEFAULT;
    if (!lua_isnoneornil(state, 3)) {
        double number = luaL_checknumber(state, 3);
        if (number != number) {
            return luaL_error(state, "Climate.forecast: max is not a number");
        }
        // A negative count asks for the maximum, as does one above it: -1 and 100 both give 32.
        // Fractions are cut, so 0.5 gives 0, which yields an empty list and not nil.
        max = number < 0 || number > _FORECAST_MAX || number != number ? _FORECAST_MAX : static_cast<int64_t>(number);
    }
    uint16_t dim = 0;
    if (!_dim_arg(state, 4, "Climate.forecast", &dim, nullptr)) {
        return _nil(state);
    }
    // A fixed buffer on the stack; max is passed on as its capacity, so max may never exceed
    // _FORECAST_MAX. With max at 0 the weather service is not asked at all.
    weather_forecast_entry_t rows[_FORECAST_MAX];
    uint32_t count =
        max > 0 ? weather_service_forecast(dim, x, z, simulation_tick_get(), rows, static_cast<uint32_t>(max)) : 0;
    lua_createtable(state, static_cast<int>(count), 0);
    for (uint32_t i = 0; i < count && i < _FORECAST_MAX; ++i) {
        const weather_def_t *def = weather_def_by_id(rows[i].weather);
        lua_newtable(state);
        console_lua_field_string(state, "weather", def ? def->id : "");
        console_lua_field_string(state, "name", def ? def->name : "");
        // Lua receives ticks as doubles, which hold whole numbers exactly up to 2 to the power of
        // 53.
        console_lua_field_number(state, "start_tick", static_cast<double>(rows[i].start));
        console_lua_field_number(state, "end_tick", static_cast<double>(rows[i].end));
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int _climate_pollution(lua_State *state) {
    uint16_t dim = 0;
    const dimension_entry_t *entry = nullptr;
    climate_atmosphere_t atmosphere{};
    if (!_dim_arg(state, 1, "Climate.pollution", &dim, &entry) || !climate_atmosphere_get(dim, &atmosphere)) {
        return _nil(state);
    }
    // The table joins two sources: the current level from the atmosphere, and the threshold and
    // rates from the dimension's own settings.
    dimension_pollution_t pollution{};
    dimension_pollution_get(entry, &pollution);
    lua_newtable(state);
    console_lua_field_number(state, "value", atmosphere.pollution);
    console_lua_field_number(state, "normalized", climate_pollution_normalized(entry, dim));
    console_lua_field_number(state, "threshold", pollution.threshold);
    console_lua_field_number(state, "increase", pollution.increase);
    console_lua_field_number(state, "decay", pollution.decay);
    return 1;
}

int _climate_greenhouse(lua_State *state) {
    uint16_t dim = 0;
    const dimension_entry_t *entry = nullptr;
    climate_atmosphere_t atmosphere{};
    if (!_dim_arg(state, 1, "Climate.greenhouse", &dim, &entry) || !climate_atmosphere_get(dim, &atmosphere)) {
        return _nil(state);
    }
    dimension_greenhouse_t greenhouse{};
    dimension_greenhouse_get(entry, &greenhouse);
    lua_newtable(state);
    console_lua_field_number(state, "value", atmosphere.greenhouse);
    console_lua_field_number(state, "base", greenhouse.base);
    // The extra kelvin are computed by the climate model from the current level; the other figures
    // below are the dimension's settings as they stand.
    console_lua_field_number(state, "delta_k", climate_greenhouse_delta_k(entry, dim));
    console_lua_field_number(state, "increase", greenhouse.increase);
    console_lua_field_number(state, "decay", greenhouse.decay);
    console_lua_field_number(state, "sensitivity", greenhouse.sensitivity);
    console_lua_field_number(state, "max_delta_k", greenhouse.max_delta_k);
    return 1;
}

// Serves both setters, with the flag choosing the error texts and the field to replace. The value
// is checked before the dimension, so a bad level raises even where a missing dimension would have
// answered false.
int _climate_set_atmosphere(lua_State *state, bool pollution) {
    const char *function = pollution ? "Climate.setPollution" : "Climate.setGreenhouse";
    double value = luaL_checknumber(state, 1);
    // The level is kept as a 32-bit float and saved in atmosphere.json, which holds 0 to the float range: a value
    // past it would be kept as infinity and never saved, a negative one cut to 0 without a word.
    _figure_check(state, function, pollution ? "pollution" : "greenhouse", value, 0.0);
    uint16_t dim = 0;
    climate_atmosphere_t atmosphere{};
    // The whole atmosphere is read first because it is also written back whole: setting one level
    // must carry the other along, or it would fall to the zero of the empty struct.
    if (!_dim_arg(state, 2, function, &dim, nullptr) || !climate_atmosphere_get(dim, &atmosphere)) {
        return _false(state);
    }
    (pollution ? atmosphere.pollution : atmosphere.greenhouse) = static_cast<float>(value);
    climate_atmosphere_set(dim, &atmosphere);
    lua_pushboolean(state, 1);
    return 1;
}

int _climate_set_pollution(lua_State *state) {
    return _climate_set_atmosphere(state, true);
}

int _climate_set_greenhouse(lua_State *state) {
    return _climate_set_atmosphere(state, false);
}

// ---- Weather

// The weather active over the column (0 for clear or none).
uint16_t _weather_at(uint16_t dim, double x, double z, uint64_t *start, uint64_t *end) {
    // Callers must test the result for 0 before looking up a definition. The start and end
    // pointers are handed straight to the weather service; Weather.wind passes null for both
    // because it needs only the id.
    uint16_t weather = 0;
    if (!weather_service_current(dim, x, z, &weather, start, end)) {
        return 0;
    }
    return weather;
}

int _weather_current(lua_State *state) {
    double x = 0.0, z = 0.0;
    _column_arg(state, 1, "Weather.current", &x, &z);
    uint16_t dim = 0;
    const dimension_entry_t *entry = nullptr;
    if (!_dim_arg(state, 3, "Weather.current", &dim, &entry)) {
        return _nil(state);
    }
    uint64_t start = 0, end = 0;
    uint16_t weather = _weather_at(dim, x, z, &start, &end);
    const weather_def_t *def = weather ? weather_def_by_id(weather) : nullptr;
    // Covers both a column without active weather and an id that has no definition, so every field
    // below can rely on def.
    if (!def) {
        return _nil(state);
    }
    // Read once, so that the speed and the direction describe the same tick.
    uint64_t tick = simulation_tick_get();
    lua_newtable(state);
    console_lua_field_string(state, "id", def->id);
    console_lua_field_string(state, "name", def->name);
    console_lua_field_number(state, "start_tick", static_cast<double>(start));
    console_lua_field_number(state, "end_tick", static_cast<double>(end));
    console_lua_field_number(state, "wind_speed", weather_service_wind_speed_of(dim, entry, def, tick));
    console_lua_field_number(state, "wind_dir", climate_wind_direction_at(dim, _cell(x), _cell(z), tick));
    return 1;
}

int _weather_force(lua_State *state) {
    double x = 0.0, z = 0.0;
    _column_arg(state, 1, "force", &x, &z);
    const char *weather = luaL_checkstring(state, 3);
    // The optional arguments are read out of order: duration is the fourth, the dimension the
    // fifth and radius the sixth. A missing duration or radius is passed on as 0.
    double duration = lua_isnoneornil(state, 4) ? 0.0 : luaL_checknumber(state, 4);
    double radius = lua_isnoneornil(state, 6) ? 0.0 : luaL_checknumber(state, 6);
    // Written as a negated range so that NaN, which fails every comparison, is refused along with
    // values outside it.
    if (!(radius >= 0.0 && radius <= _FORCE_RADIUS_MAX)) {
        return luaL_error(state, "force: radius must be 0..%d blocks", static_cast<int>(_FORCE_RADIUS_MAX));
    }
    // The override keeps its end tick: a NaN or a count past the u32 ticks must not become another length.
    if (!(duration > -1.0 && duration < 4294967296.0)) {
        // Formatted here because Lua's formatter has no %u, and its %d would show the limit
        // 4294967295 as -1.
        char message[96];
        snprintf(message, sizeof(message), "force: duration must be 0..%u ticks", UINT32_MAX);
        return luaL_error(state, "%s", message);
    }
    uint16_t dim = 0;
    if (!_dim_arg(state, 5, "force", &dim, nullptr)) {
        return _false(state);
    }
    // Fractions are cut: 20.7 becomes 20 ticks, while 0.9 and -0.5, which the range above lets
    // through, become 0.
    uint32_t ticks = duration > 0.0 ? static_cast<uint32_t>(duration) : 0;
    // The weather id goes to the service as the script wrote it, and the service's answer is the
    // result. A false can thus mean a missing dimension or an override the service did not accept.
    lua_pushboolean(state, weather_service_force(dim, x, z, weather, ticks, radius) ? 1 : 0);
    return 1;
}

int _weather_blob(lua_State *state) {
    double x = 0.0, z = 0.0;
    _column_arg(state, 1, "Weather.blob", &x, &z);
    uint16_t dim = 0;
    int32_t site_x = 0, site_z = 0;
    uint32_t size = 0;
    if (!_dim_arg(state, 3, "Weather.blob", &dim, nullptr) ||
        !weather_service_blob(dim, x, z, &site_x, &site_z, &size)) {
        return _nil(state);
    }
    lua_newtable(state);
    // The site is given in climate cells, not blocks: multiply by 64 to get the block where the
    // cell starts, so site 3 begins at block 192.
    console_lua_field_number(state, "x", site_x);
    console_lua_field_number(state, "z", site_z);
    console_lua_field_number(state, "cells", size);
    return 1;
}

int _weather_wind(lua_State *state) {
    double x = 0.0, z = 0.0;
    _column_arg(state, 1, "Weather.wind", &x, &z);
    uint16_t dim = 0;
    const dimension_entry_t *entry = nullptr;
    if (!_dim_arg(state, 3, "Weather.wind", &dim, &entry)) {
        return _nil(state);
    }
    uint64_t tick = simulation_tick_get();
    uint16_t weather = _weather_at(dim, x, z, nullptr, nullptr);
    // Unlike Weather.current, clear weather is no reason to answer nil: def stays null and the
    // wind speed is still asked for.
    const weather_def_t *def = weather ? weather_def_by_id(weather) : nullptr;
    climate_wind_override_t pinned{};
    bool has_override = climate_wind_override_get(dim, &pinned);
    lua_newtable(state);
    console_lua_field_number(state, "speed", weather_service_wind_speed_of(dim, entry, def, tick));
    console_lua_field_number(state, "direction", climate_wind_direction_at(dim, _cell(x), _cell(z), tick));
    // Both flags depend on has_override, so without an override they are false. A script can tell
    // by them which half of the wind was fixed and which is derived.
    console_lua_field_bool(state, "speed_pinned", has_override && pinned.speed_set);
    console_lua_field_bool(state, "direction_pinned", has_override && pinned.direction_set);
    return 1;
}

int _weather_force_wind(lua_State *state) {
    // Starts with both halves unset; each argument given fills one half and marks it. A half left
    // nil is passed on as unset, not filled from an override already in force.
    climate_wind_override_t pin{};
    if (!lua_isnoneornil(state, 1)) {
        double speed = luaL_checknumber(state, 1);
        // Gives a negative speed a shorter message of its own. NaN is not below 0, so it passes
        // this test and is caught by _figure_check.
        if (speed < 0.0) {
            return luaL_error(state, "forceWind: speed must be >= 0");
        }
        // Kept as a 32-bit float and sent to every client: NaN or a speed past the float range is refused.
        _figure_check(state, "forceWind", "speed (m/s)", speed, 0.0);
        pin.speed_set = 1;
        pin.speed = static_cast<float>(speed);
    }
    if (!lua_isnoneornil(state, 2)) {
        const double direction = luaL_checknumber(state, 2);
        // The lower limit is the negative end of the float range, so any finite angle in range is
        // taken, negative ones and those beyond a full turn included; it is not wrapped.
        _figure_check(state, "forceWind", "direction (radians)", direction, -_FLOAT_MAX);
        pin.direction_set = 1;
        pin.direction = static_cast<float>(direction);
    }
    uint16_t dim = 0;
    if (!_dim_arg(state, 3, "forceWind", &dim, nullptr)) {
        return _false(state);
    }
    // A null pointer stands for no override: forceWind() clears the first dimension's wind and
    // forceWind(nil, nil, 2) the second's, while forceWind(nil, 1.57) pins the direction alone.
    weather_service_wind_override(dim, pin.speed_set || pin.direction_set ? &pin : nullptr);
    lua_pushboolean(state, 1);
    return 1;
}

int _weather_strike(lua_State *state) {
    const double position[3] = {luaL_checknumber(state, 1), luaL_checknumber(state, 2), luaL_checknumber(state, 3)};
    block_bindings_coords_check(state, "Weather.strike", position, 3);
    const double x = position[0], y = position[1], z = position[2];
    // The colour and intensity go to every client as 32-bit floats.
    const char *const figures[4] = {"r", "g", "b", "intensity"};
    // Defaults for arguments 4 to 7. Each is optional by itself: passing only g changes the green
    // and leaves the other three as set here.
    float color[3] = {0.85f, 0.9f, 1.0f};
    float intensity = 1.0f;
    // One loop covers the colour and the intensity: i = 0 to 2 are arguments 4 to 6 and go to
    // color, i = 3 is argument 7 and goes to intensity.
    for (int i = 0; i < 4; ++i) {
        if (!lua_isnoneornil(state, 4 + i)) {
            const double value = luaL_checknumber(state, 4 + i);
            _figure_check(state, "Weather.strike", figures[i], value, 0.0);
            (i < 3 ? color[i] : intensity) = static_cast<float>(value);
        }
    }
    uint16_t dim = 0;
    if (!_dim_arg(state, 8, "Weather.strike", &dim, nullptr)) {
        return _false(state);
    }
    // Stops the strike with an error when this thread already holds the world lock, before the
    // weather service is called. It comes after the argument checks, so a bad argument is named
    // first.
    if (world_service_lock_held()) {
        return luaL_error(state, WORLD_SERVICE_LOCK_HELD_ERROR, "strike");
    }
    lua_pushboolean(state, weather_service_strike(dim, x, y, z, color, intensity) ? 1 : 0);
    return 1;
}

} // namespace

bool climate_commands_register(void) {
    // The table lasts only for this call, but its texts are string literals, which live as long as
    // the program. A new function needs just one more row, with the namespace and name that
    // scripts will use.
    struct {
        const char *name_space;
        const char *name;
        lua_CFunction function;
        const char *help;
    } const functions[] = {
        {"Climate", "list", _climate_list,
         "Climate.list(): every registered climate \u2014 { id, name, description, index }"},
        {"Climate", "at", _climate_at,
         "Climate.at(x, z[, dim]): the climate cell at world (x, z) \u2014 { id, name, index, cell_x, cell_z, "
         "temperature (blended, live) }"},
        {"Climate", "ambient", _climate_ambient,
         "Climate.ambient(x, y, z[, dim]): the ambient temperature at a position \u2014 { baseline (what worldgen "
         "places against), live (what the sim relaxes toward now), delta, climate_delta (blended), cell_delta, "
         "climate }"},
        {"Climate", "map", _climate_map,
         "Climate.map(x, z, radius[, dim]): ASCII rows of the climate cells around (x, z) for tuning"},
        {"Climate", "noise", _climate_noise,
         "Climate.noise(x, z[, dim]): the column's worldgen readout \u2014 { temperature, humidity, "
         "continentalness, erosion } (the field noise_target is tested against) + analytic surface_y, plus "
         "river/river_level when a river runs over the column"},
        {"Climate", "riverStats", _climate_river_stats,
         "Climate.riverStats(x0, z0, x1, z1[, dim]): the river lattice's per-stage counts over a world rectangle "
         "\u2014 { cells, nodes, pairs, level_matched, edges, rivers, longest, mean, longest_x, longest_z }; nil "
         "when the generator has no rivers"},
        {"Climate", "forecast", _climate_forecast,
         "Climate.forecast(x, z[, max[, dim]]): upcoming weather entries { weather, name, start_tick, end_tick }"},
        {"Climate", "pollution", _climate_pollution,
         "Climate.pollution([dim]): the dimension's pollution \u2014 { value, normalized (0..1 of threshold), "
         "threshold, increase, decay }"},
        {"Climate", "setPollution", _climate_set_pollution,
         "Climate.setPollution(value[, dim]): set the pollution level (testing hook; drives the sky tint and the "
         "acid-rain gate)"},
        {"Climate", "greenhouse", _climate_greenhouse,
         "Climate.greenhouse([dim]): the dimension's greenhouse level \u2014 { value, base, delta_k (ambient K "
         "added), increase, decay, sensitivity, max_delta_k }"},
        {"Climate", "setGreenhouse", _climate_set_greenhouse,
         "Climate.setGreenhouse(value[, dim]): set the greenhouse level (testing hook; warms the whole dimension "
         "above `base`)"},
        {"Weather", "current", _weather_current,
         "Weather.current(x, z[, dim]): the active weather over (x, z) incl. wind_speed/wind_dir, or nil for "
         "clear"},
        {"Weather", "force", _weather_force,
         "Weather.force(x, z, weather_id[, duration[, dim[, radius]]]): override the weather of the blob under "
         "(x, z), or of every blob within radius blocks ('clear' = base:weather/clear, 'auto' releases the "
         "override)"},
        {"Weather", "blob", _weather_blob,
         "Weather.blob(x, z[, dim]): the weather blob over (x, z) \u2014 { x, z (site, in climate cells), cells "
         "(blob size) }"},
        {"Weather", "wind", _weather_wind,
         "Weather.wind(x, z[, dim]): the wind over (x, z) \u2014 { speed (m/s), direction (radians, 0 = +X), "
         "speed_pinned, direction_pinned }"},
        {"Weather", "forceWind", _weather_force_wind,
         "Weather.forceWind([speed[, direction[, dim]]]): pin the dimension's wind (m/s, radians \u2014 "
         "math.rad(deg)); nil keeps that half derived, no args clears"},
        {"Weather", "strike", _weather_strike,
         "Weather.strike(x, y, z[, r, g, b[, intensity[, dim]]]): broadcast a lightning strike at the position"},
    };
    bool ok = true;
    // A failed registration does not end the loop: the remaining functions are still registered,
    // and the caller learns from false that at least one is missing.
    for (const auto &entry : functions) {
        if (!console_command_register(entry.name_space, entry.name, entry.function, nullptr, entry.help)) {
            ok = false;
        }
    }
    return ok;
}
