/*
 * Exposes worlds and their dimensions to Lua scripts as tables of plain fields and C closures. A
 * call on such an object first resolves the dimension it acts in and checks its arguments, then
 * hands the work to the simulation clock or the world service and pushes the result. World and
 * dimension objects share many C functions; a boolean upvalue set when the closure is made tells
 * them apart. The world's clock setters work out day, year and time of day from one tick counter,
 * using the spawn dimension's day and year lengths. A file-wide mutex covers the Worlds list
 * functions and the reading of the spawn dimension, and two exported functions let other code take
 * it.
 */
#include "server/worlds_bindings.h"

#include "console/console.h"
#include "console/lua_util.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "content/items.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "net/packet.h"
#include "server/block_bindings.h"
#include "server/simulation.h"
#include "server/world_service.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/worlds.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Held by the Worlds functions that walk or change the world list and by _spawn_dimension while it
// reads world.json. It is not a recursive mutex, so code that holds it must not call
// _spawn_dimension, nor _method_dimension for a world object, which ends there.
thread_mutex_t g_worlds_mutex = {PTHREAD_MUTEX_INITIALIZER};

// Scoped holder of g_worlds_mutex: whichever return a function takes, the destructor unlocks. A
// Lua error may leave a C function by longjmp and skip destructors, so argument checks that can
// raise belong before the lock is taken.
struct _worlds_lock_t {
    _worlds_lock_t() { thread_mutex_lock(&g_worlds_mutex); }
    ~_worlds_lock_t() { thread_mutex_unlock(&g_worlds_mutex); }
    _worlds_lock_t(const _worlds_lock_t &) = delete;
    _worlds_lock_t &operator=(const _worlds_lock_t &) = delete;
};

// Cells fillBlock queues at most.
constexpr int64_t _FILL_MAX = 65536;
// Items the items method returns at most.
constexpr uint64_t _ITEMS_MAX = 4096;
// The most gas vent releases in one call: some 32768 pieces of 65535, each a step under the world lock.
constexpr int64_t _VENT_MAX = 2147483647;
// Day length used when a dimension gives none.
constexpr uint64_t _DAY_DEFAULT = 1500;

// ---- the open world and its dimensions

world_entry_t *_open_world() {
    // A world counts as open here once its dimension array is filled, so callers that get a
    // pointer may index dims[0] without a further check.
    world_entry_t *world = worlds_get();
    return world && world->dims && world->dim_count > 0 ? world : nullptr;
}

// Gives a pointer into the open world's own array, or null for an index past its end. Null is an
// expected result: _day_length, _year_length and the season and time helpers accept it and fall
// back to defaults.
const dimension_entry_t *_dimension(uint32_t index) {
    world_entry_t *world = _open_world();
    return world && index < world->dim_count ? &world->dims[index] : nullptr;
}

// The dimension whose "definition" is world.json "spawn_dimension"; the first when none matches.
uint16_t _spawn_dimension() {
    // The lock covers the lookup in the JSON tree and the comparison with its string. It is
    // released on return, so the callers go on with a plain index.
    _worlds_lock_t lock;
    world_entry_t *world = _open_world();
    if (!world || !world->root || !world->root->IsObject()) {
        return 0;
    }
    auto it = world->root->FindMember("spawn_dimension");
    if (it == world->root->MemberEnd() || !it->value.IsString()) {
        return 0;
    }
    // The second bound keeps the index within uint16_t, so the cast below cannot wrap. When two
    // dimensions share a definition, the lower index wins.
    for (uint64_t i = 0; i < world->dim_count && i <= 0xFFFF; ++i) {
        if (world->dims[i].definition && strcmp(world->dims[i].definition, it->value.GetString()) == 0) {
            return static_cast<uint16_t>(i);
        }
    }
    return 0;
}

// The result is never 0, which is what lets the clock code divide by it and take remainders
// without a test of its own.
uint64_t _day_length(const dimension_entry_t *dimension) {
    uint64_t length = dimension ? dimension_day_length_get(dimension) : 0;
    return length > 0 ? length : _DAY_DEFAULT;
}

// Counted in days, unlike the day length, which is in ticks. 0 means the dimension has no year, so
// a caller must test it before dividing.
uint64_t _year_length(const dimension_entry_t *dimension) {
    return dimension ? dimension_year_length_get(dimension) : 0;
}

// The dimension a method acts in: the spawn dimension for the world object, the object's "index" for a
// dimension object (the upvalue says which).
uint16_t _method_dimension(lua_State *state) {
    // The upvalue was stored by _methods_set when the closure was made. Pseudo-indices refer to
    // the running C function, so this helper can read it on behalf of whichever method called it.
    if (lua_toboolean(state, lua_upvalueindex(1))) {
        return _spawn_dimension();
    }
    // A first argument that is no table, or has no numeric "index", leaves 0 and so selects the
    // first dimension.
    double index = 0.0;
    if (lua_istable(state, 1)) {
        lua_getfield(state, 1, "index");
        if (lua_type(state, -1) == LUA_TNUMBER) {
            index = lua_tonumber(state, -1);
        }
        lua_pop(state, 1);
    }
    // The comparison also fails for NaN. A fraction is cut (2.7 gives 2), while a negative or too
    // large index becomes 0xFFFF, which _dimension turns into null unless the world really has
    // that many dimensions.
    return index >= 0 && index <= 65535 ? static_cast<uint16_t>(index) : 0xFFFF;
}

// A required integer argument, truncated; out of the int64 range clamps.
int64_t _check_integer(lua_State *state, int index) {
    double value = luaL_checknumber(state, index);
    // Written as a negated comparison so that NaN enters this branch too; there value != value
    // picks it out and yields 0.
    if (!(value > -9.2e18)) {
        return value != value ? 0 : INT64_MIN;
    }
    // 9.2e18 lies a little below 2^63 (about 9.223e18), so whatever passes both tests fits int64_t
    // and the cast is defined. For example -2.9 becomes -2.
    if (value > 9.2e18) {
        return INT64_MAX;
    }
    return static_cast<int64_t>(value);
}

// Stops a method with a Lua error when the world service reports its lock as held; the operation
// name goes into the message. luaL_error does not return, so the code after a call runs only when
// the lock was free. Call it before allocating anything that the error would leave behind.
void _lock_check(lua_State *state, const char *operation) {
    if (world_service_lock_held()) {
        luaL_error(state, WORLD_SERVICE_LOCK_HELD_ERROR, operation);
    }
}

// The dimension a cell method acts in, given the dimensions its positions name (named[i] says whether position i
// names one): the world object works in a dimension its positions name, else in its spawn dimension; a dimension
// object works in its own, and a position that names another is refused rather than read in the wrong one.
// Positions that name different dimensions are refused too.
uint16_t _acting_dimension(lua_State *state, const char *method, const bool *named, const uint16_t *dims, int count) {
    const uint16_t own = _method_dimension(state);
    // An int with -1 for "none named yet", because 0 is a real dimension and every uint16_t value
    // may be named.
    int chosen = -1;
    for (int i = 0; i < count; ++i) {
        if (!named[i]) {
            continue;
        }
        // With named dimensions 2 and 2 the loop ends with 2; with 2 and 3 it raises here.
        // Positions without a dimension were skipped above, so one plain position and one that
        // names 2 still give 2.
        if (chosen >= 0 && dims[i] != chosen) {
            luaL_error(state, "%s: the positions name different dimensions (%d and %d)", method, chosen,
                       static_cast<int>(dims[i]));
        }
        chosen = dims[i];
    }
    if (chosen < 0) {
        return own;
    }
    // Just the dimension object is bound to its own index. A world object may follow the position
    // to another dimension, so its upvalue skips this test.
    if (!lua_toboolean(state, lua_upvalueindex(1)) && chosen != own) {
        luaL_error(state, "%s: the position names dimension %d, not this dimension object's %d", method, chosen,
                   static_cast<int>(own));
    }
    return static_cast<uint16_t>(chosen);
}

// The cell position argument (index 2) of a dimension method and the dimension to act in (_acting_dimension);
// raises "<method>: needs a {x,y,z} position", and the errors of block_bindings_cell_arg for a position the world
// does not have.
uint16_t _pos_arg(lua_State *state, const char *method, int32_t xyz[3]) {
    // Both values start as "no dimension named", the state _acting_dimension needs when the
    // position is plain {x,y,z} and the method's own dimension should apply.
    uint16_t dim = 0;
    bool named = false;
    if (!block_bindings_cell_arg(state, 2, method, xyz, &dim, &named)) {
        luaL_error(state, "%s: needs a {x,y,z} position", method);
    }
    return _acting_dimension(state, method, &named, &dim, 1);
}

// A block action from the properties table at the index (when it is a table).
void _props_read(lua_State *state, int index, const char *method, packet_block_action_t *action) {
    // Without a table the action keeps what the caller put there, so callers zero it with memset
    // first.
    if (!lua_istable(state, index)) {
        return;
    }
    action->extra = console_lua_props_color(state, index);
    action->temperature = console_lua_props_temperature(state, index);
    // Raises in the name of the calling method, which is why the method name is passed down. It
    // runs before the action reaches the world service, so a refused temperature changes no block.
    block_bindings_temperature_check(state, method, action->temperature, true);
    action->orientation = console_lua_props_axis(state, index);
    lua_getfield(state, index, "shape");
    // Tests the exact type, since lua_tostring would also turn a number into a string. Without a
    // string shape the field keeps the caller's value, 0 in setBlock and fillBlock.
    if (lua_type(state, -1) == LUA_TSTRING) {
        action->shape = shapes_id_get(lua_tostring(state, -1));
    }
    lua_pop(state, 1);
}

// ---- world and dimension objects

void _methods_set(lua_State *state, const char *const *names, const lua_CFunction *functions, size_t count,
                  bool world) {
    // Expects the target table on top of the stack: pushing the closure moves the table to -2, and
    // lua_setfield pops the closure again. The flag becomes upvalue 1 of each closure. names and
    // functions are read in parallel, so both need at least count entries in the same order.
    for (size_t i = 0; i < count; ++i) {
        lua_pushboolean(state, world ? 1 : 0);
        lua_pushcclosure(state, functions[i], 1);
        lua_setfield(state, -2, names[i]);
    }
}

// Declared ahead because getDimension and its relatives build dimension objects, while the method
// tables those objects are filled from can be written only after the methods.
void _dim_lua_push_object(lua_State *state, uint16_t index);
void _worlds_lua_push_object(lua_State *state, world_entry_t *entry, bool current);

// ---- clock

struct _clock_t {
    // Ticks since the clock's start. Whole days are tick / day_length and the time of day is tick
    // % day_length.
    uint64_t tick;
    // In ticks and never 0, since it comes from _day_length.
    uint64_t day_length;
    // In days; 0 when the spawn dimension has no year.
    uint64_t year_length;
};

// Reads the tick once, so a method that needs both the day and the time of day takes them from the
// same moment; two readings could fall on either side of midnight. The calendar is the spawn
// dimension's, and a missing dimension gives the default day and no year.
_clock_t _clock() {
    const dimension_entry_t *dimension = _dimension(_spawn_dimension());
    return {simulation_tick_get(), _day_length(dimension), _year_length(dimension)};
}

int _w_get_time(lua_State *state) {
    lua_pushnumber(state, static_cast<double>(simulation_tick_get()));
    return 1;
}

// A clock argument (a required number, truncated toward zero): raises "<method>: <what> is not a finite number" for
// NaN or an infinity, and the method's own "<method>: <what> must be >= 0" for a negative number.
uint64_t _clock_arg(lua_State *state, int index, const char *method, const char *what) {
    // Tested in this order because the conversion at the end is defined only for finite,
    // non-negative numbers. 5.9 gives 5, and a number at or above the clock's last tick gives
    // SIMULATION_TICK_MAX + 1, which the callers' upper limits refuse.
    const double value = luaL_checknumber(state, index);
    if (!std::isfinite(value)) {
        luaL_error(state, "%s: %s is not a finite number", method, what);
    }
    if (value < 0.0) {
        luaL_error(state, "%s: %s must be >= 0", method, what);
    }
    // Past the last tick every count is refused by the caller; this only keeps the conversion defined.
    return value >= static_cast<double>(SIMULATION_TICK_MAX) ? SIMULATION_TICK_MAX + 1 : static_cast<uint64_t>(value);
}

// Raises "<method>: <what> must be at most <largest>" (Lua's own formatter knows no 64-bit integers).
void _clock_too_late(lua_State *state, const char *method, const char *what, uint64_t largest) {
    char message[160];
    snprintf(message, sizeof(message), "%s: %s must be at most %llu (the clock ends at tick %llu)", method, what,
             static_cast<unsigned long long>(largest), static_cast<unsigned long long>(SIMULATION_TICK_MAX));
    // The finished text goes through "%s", so a percent sign in it would not be read as a format.
    luaL_error(state, "%s", message);
}

int _w_set_time(lua_State *state) {
    const uint64_t tick = _clock_arg(state, 2, "setTime", "tick");
    // The one setter that compares with the clock's end directly; setDay and setYear must first
    // turn that end into their own unit.
    if (tick > SIMULATION_TICK_MAX) {
        _clock_too_late(state, "setTime", "tick", SIMULATION_TICK_MAX);
    }
    simulation_tick_set(tick);
    return 0;
}

// Whole days since the clock's start, counted from 0: tick 3200 with days of 1500 ticks is day 2.
int _w_get_day(lua_State *state) {
    _clock_t c = _clock();
    lua_pushnumber(state, static_cast<double>(c.tick / c.day_length));
    return 1;
}

int _w_set_day(lua_State *state) {
    const uint64_t day = _clock_arg(state, 2, "setDay", "day");
    _clock_t c = _clock();
    // The day's tick keeps the time of day; the product is checked before it is taken, so it never wraps.
    const uint64_t last = (SIMULATION_TICK_MAX - c.tick % c.day_length) / c.day_length;
    // Refusing here is what keeps the multiplication below within 64 bits, so the test must stay
    // in front of it.
    if (day > last) {
        _clock_too_late(state, "setDay", "day", last);
    }
    // At tick 3200 with days of 1500 ticks the time of day is 200, so setDay(5) gives 5 * 1500 +
    // 200 = 7700.
    simulation_tick_set(day * c.day_length + c.tick % c.day_length);
    return 0;
}

// A fraction of the day from 0 (the day's first tick) up to but not including 1. Tick 3200 with
// days of 1500 ticks gives 200 / 1500, about 0.133.
int _w_get_time_of_day(lua_State *state) {
    _clock_t c = _clock();
    lua_pushnumber(state, static_cast<double>(c.tick % c.day_length) / static_cast<double>(c.day_length));
    return 1;
}

int _w_set_time_of_day(lua_State *state) {
    double f = luaL_checknumber(state, 2);
    if (!std::isfinite(f)) {
        return luaL_error(state, "setTimeOfDay: fraction is not a finite number");
    }
    // Keeps the fractional part, so 1.25 means the same as 0.25 and does not move the day on.
    // Negative numbers become 0, the start of the day.
    double fraction = f >= 0.0 ? f - std::floor(f) : 0.0;
    _clock_t c = _clock();
    uint64_t offset = static_cast<uint64_t>(static_cast<double>(c.day_length) * fraction);
    // The fraction is below 1, but a product in double can be rounded up to the full day length.
    // Without the clamp the clock would slip into the next day.
    if (offset >= c.day_length) {
        offset = c.day_length - 1;
    }
    // Goes back to the start of the current day and adds the offset: from tick 3200 with days of
    // 1500 ticks, 0.25 gives 3200 - 200 + 375 = 3375. This can move the clock backwards.
    simulation_tick_set(c.tick - c.tick % c.day_length + offset);
    return 0;
}

// Two whole divisions, ticks to days and days to years. Tick 50000 with days of 1500 ticks and
// years of 12 days is day 33, so year 2. Without a year in the dimension the answer is 0.
int _w_get_year(lua_State *state) {
    _clock_t c = _clock();
    lua_pushnumber(state, c.year_length > 0 ? static_cast<double>(c.tick / c.day_length / c.year_length) : 0.0);
    return 1;
}

int _w_set_year(lua_State *state) {
    const uint64_t year = _clock_arg(state, 2, "setYear", "year");
    _clock_t c = _clock();
    // Must come before the remainder and the division by year_length below, which are undefined
    // for 0.
    if (c.year_length == 0) {
        return luaL_error(state, "setYear: this dimension defines no year (ambience.year_length)");
    }
    const uint64_t day_of_year = c.tick / c.day_length % c.year_length;
    // The current tick is within the clock, so its day of the year is never past the last day.
    const uint64_t last_day = (SIMULATION_TICK_MAX - c.tick % c.day_length) / c.day_length;
    const uint64_t last = (last_day - day_of_year) / c.year_length;
    // last is the latest year in which the same day and time of day still lie within the clock, so
    // the products below cannot wrap.
    if (year > last) {
        _clock_too_late(state, "setYear", "year", last);
    }
    // Keeps both the day of the year and the time of day. From tick 50000 (day 33, so day 9 of a
    // 12-day year, 500 ticks in), setYear(5) gives day 5 * 12 + 9 = 69 and tick 69 * 1500 + 500 =
    // 104000.
    simulation_tick_set(c.tick % c.day_length + c.day_length * (year * c.year_length + day_of_year));
    return 0;
}

// Counted from 0. Without a year the whole day count is returned, which fits getYear answering 0:
// the world is then in one endless first year.
int _w_get_day_of_year(lua_State *state) {
    _clock_t c = _clock();
    uint64_t day = c.tick / c.day_length;
    lua_pushnumber(state, static_cast<double>(c.year_length > 0 ? day % c.year_length : day));
    return 1;
}

int _w_set_day_of_year(lua_State *state) {
    const double number = luaL_checknumber(state, 2);
    if (!std::isfinite(number)) {
        return luaL_error(state, "setDayOfYear: day is not a finite number");
    }
    _clock_t c = _clock();
    // Checked before the range test, whose message prints year_length - 1, and before the
    // remainder by year_length.
    if (c.year_length == 0) {
        return luaL_error(state, "setDayOfYear: this dimension defines no year (ambience.year_length)");
    }
    // Compared as doubles before the cast. Fractions are cut toward zero, so with a 12-day year
    // 11.9 means day 11 and -0.5 means day 0, while 12 and -1 are refused.
    if (!(number > -1.0 && number < static_cast<double>(c.year_length))) {
        return luaL_error(state, "setDayOfYear: day must be in 0..%d", static_cast<int>(c.year_length - 1));
    }
    const uint64_t day = static_cast<uint64_t>(number);
    const uint64_t days = c.tick / c.day_length;
    // Steps back to the first day of the current year and adds the wanted day. On day 33 of a
    // calendar with 12-day years, day 4 gives 33 - 9 + 4 = 28.
    const uint64_t new_days = days - days % c.year_length + day;
    if (new_days > (SIMULATION_TICK_MAX - c.tick % c.day_length) / c.day_length) {
        // Only in the clock's last year: the day asked for lies past its last tick.
        char message[160];
        snprintf(message, sizeof(message), "setDayOfYear: day %llu of this year lies past the clock's last tick (%llu)",
                 static_cast<unsigned long long>(day), static_cast<unsigned long long>(SIMULATION_TICK_MAX));
        return luaL_error(state, "%s", message);
    }
    // The time of day is carried over unchanged: day 28 at 500 ticks into a 1500-tick day is tick
    // 42500.
    simulation_tick_set(c.tick % c.day_length + c.day_length * new_days);
    return 0;
}

// The length the clock methods really count with, so it is _DAY_DEFAULT when the spawn dimension
// gives none.
int _w_get_day_length(lua_State *state) {
    lua_pushnumber(state, static_cast<double>(_clock().day_length));
    return 1;
}

int _w_get_year_length(lua_State *state) {
    lua_pushnumber(state, static_cast<double>(_clock().year_length));
    return 1;
}

// ---- seasons and time

// The season table (blended figures with `figures`); false (nothing pushed) when there are no seasons.
bool _season_push(lua_State *state, const dimension_entry_t *dimension, uint64_t tick, bool figures) {
    // On success exactly one table is left on the stack. Failure is decided before anything is
    // pushed, so the caller can push nil in its place.
    uint32_t index = 0, count = 0;
    dimension_season_info_t info;
    memset(&info, 0, sizeof(info));
    if (!dimension || !dimension_season_info_get(dimension, tick, &index, &info, &count) || count == 0) {
        return false;
    }
    lua_newtable(state);
    // Scripts see seasons numbered from 1, while the season lookup counts from 0.
    console_lua_field_number(state, "index", index + 1);
    console_lua_field_string(state, "id", info.id);
    console_lua_field_string(state, "name", info.name);
    console_lua_field_number(state, "count", count);
    // World objects stop here with the season's names and position; dimension objects go on to the
    // climate figures.
    if (!figures) {
        return true;
    }
    // Blend toward the next season by the part of this season that has passed.
    float cur[6] = {info.temperature,   info.humidity,           info.wind,
                    info.precipitation, info.atmospheric_events, info.clouds};
    double blend[6];
    // Starting from the season's own figures gives a usable result when no blend follows: no year,
    // a single season, or a failed lookup of the next one.
    for (int i = 0; i < 6; ++i) {
        blend[i] = cur[i];
    }
    uint64_t day_length = _day_length(dimension);
    uint64_t year_length = _year_length(dimension);
    if (year_length > 0 && count > 1) {
        // The position in the year as a fractional day. Tick 6750 with days of 1500 ticks and
        // years of 12 days is 4.5.
        double day = static_cast<double>(tick / day_length % year_length) +
                     static_cast<double>(tick % day_length) / static_cast<double>(day_length);
        double season_days = static_cast<double>(year_length) / count;
        // How far the season has run, taking seasons as equally long. With 4 seasons in 12 days
        // each lasts 3, so day 4.5 gives 4.5 / 3 - 1 = 0.5 in the season with index 1.
        double fraction = day / season_days - index;
        // Keeps the blend between the two seasons' figures even if rounding at a border puts the
        // quotient just outside the season the lookup chose.
        fraction = fraction < 0.0 ? 0.0 : (fraction > 1.0 ? 1.0 : fraction);
        // A tick just inside the next season, used to look that season up. From tick 6750, half of
        // 3 days is 2250 ticks, plus 1 gives 9001, one past the border at 9000. After the year's
        // last season it falls in the following year, so the lookup itself handles the wrap.
        uint64_t next_tick =
            tick + static_cast<uint64_t>(std::ceil((1.0 - fraction) * season_days * static_cast<double>(day_length))) +
            1;
        dimension_season_info_t next;
        memset(&next, 0, sizeof(next));
        uint32_t next_index = 0, next_count = 0;
        if (dimension_season_info_get(dimension, next_tick, &next_index, &next, &next_count)) {
            float to[6] = {next.temperature,   next.humidity,           next.wind,
                           next.precipitation, next.atmospheric_events, next.clouds};
            for (int i = 0; i < 6; ++i) {
                // A linear step: a temperature of 10 now and 20 in the next season gives 15
                // halfway through.
                blend[i] = cur[i] + (to[i] - cur[i]) * fraction;
            }
        }
    }
    // Same order as cur and to above; the three lists must be changed together or figures end up
    // under the wrong key.
    const char *keys[6] = {"temperature", "humidity", "wind", "precipitation", "atmospheric_events", "clouds"};
    for (int i = 0; i < 6; ++i) {
        console_lua_field_number(state, keys[i], blend[i]);
    }
    return true;
}

// Leaves one table on the stack, even for a null dimension: that one is counted with the default
// day length, has no year and gets empty season strings. The figures follow the given dimension's
// calendar, which may differ from the one the world's clock setters use.
void _time_info_push(lua_State *state, const dimension_entry_t *dimension, uint64_t tick) {
    uint64_t day_length = _day_length(dimension);
    uint64_t year_length = _year_length(dimension);
    uint64_t day = tick / day_length;
    lua_newtable(state);
    console_lua_field_number(state, "tick", static_cast<double>(tick));
    console_lua_field_number(state, "day", static_cast<double>(day));
    console_lua_field_number(state, "year", year_length > 0 ? static_cast<double>(day / year_length) : 0.0);
    console_lua_field_number(state, "day_of_year", static_cast<double>(year_length > 0 ? day % year_length : day));
    console_lua_field_number(state, "time_of_day",
                             static_cast<double>(tick % day_length) / static_cast<double>(day_length));
    console_lua_field_number(state, "day_length", static_cast<double>(day_length));
    console_lua_field_number(state, "year_length", static_cast<double>(year_length));
    uint32_t index = 0, count = 0;
    dimension_season_info_t info;
    memset(&info, 0, sizeof(info));
    bool seasons = dimension && dimension_season_info_get(dimension, tick, &index, &info, &count);
    console_lua_field_string(state, "season", seasons ? info.id : "");
    console_lua_field_string(state, "season_name", seasons ? info.name : "");
}

// The tick argument of a dimension method: the given number, else the current tick.
uint64_t _tick_arg(lua_State *state, int index) {
    // Looks at the exact type, so a numeric string counts as absent and gives the current tick.
    // Zero, negative numbers, NaN and values from 1.8e19 up give 0; that limit is just below 2^64,
    // which keeps the cast defined.
    if (lua_type(state, index) == LUA_TNUMBER) {
        double value = lua_tonumber(state, index);
        return value > 0 && value < 1.8e19 ? static_cast<uint64_t>(value) : 0;
    }
    return simulation_tick_get();
}

// The world object ignores a tick argument and reports the present; a dimension object may ask
// about another tick and also gets the blended figures. Nil stands for a dimension without
// seasons, so there is one result either way.
int _m_get_season(lua_State *state) {
    bool world = lua_toboolean(state, lua_upvalueindex(1));
    uint16_t dim = _method_dimension(state);
    uint64_t tick = world ? simulation_tick_get() : _tick_arg(state, 2);
    if (!_season_push(state, _dimension(dim), tick, !world)) {
        lua_pushnil(state);
    }
    return 1;
}

// Chooses the tick as getSeason does: the present for the world object, an optional argument for a
// dimension object.
int _m_get_time_info(lua_State *state) {
    bool world = lua_toboolean(state, lua_upvalueindex(1));
    uint16_t dim = _method_dimension(state);
    uint64_t tick = world ? simulation_tick_get() : _tick_arg(state, 2);
    _time_info_push(state, _dimension(dim), tick);
    return 1;
}

// ---- cell editing

int _m_get_block(lua_State *state) {
    int32_t xyz[3];
    const uint16_t dim = _pos_arg(state, "getBlock", xyz);
    block_bindings_push(state, dim, xyz[0], xyz[1], xyz[2]);
    return 1;
}

// Lua arguments are the object, position, block, an optional properties table and an optional
// flag. Position, block and temperature are checked before the action is handed over, so an error
// there leaves the world untouched.
int _m_set_block(lua_State *state) {
    int32_t xyz[3];
    const uint16_t dim = _pos_arg(state, "setBlock", xyz);
    packet_block_action_t action;
    // Properties the script leaves out keep these zeros; _props_read and the lines below overwrite
    // just part of the struct.
    memset(&action, 0, sizeof(action));
    action.op = 0;
    action.x = xyz[0];
    action.y = xyz[1];
    action.z = xyz[2];
    action.block = block_bindings_block_arg(state, 3);
    _props_read(state, 4, "setBlock", &action);
    action.flag = lua_toboolean(state, 5) ? 1 : 0;
    world_service_block_action_sync(dim, &action);
    lua_pushboolean(state, 1);
    return 1;
}

int _m_clear_block(lua_State *state) {
    int32_t xyz[3];
    const uint16_t dim = _pos_arg(state, "clearBlock", xyz);
    packet_block_action_t action;
    memset(&action, 0, sizeof(action));
    // Op 1 clears the cell, op 0 in setBlock places a block. The block and its properties stay
    // zero.
    action.op = 1;
    action.x = xyz[0];
    action.y = xyz[1];
    action.z = xyz[2];
    world_service_block_action_sync(dim, &action);
    lua_pushboolean(state, 1);
    return 1;
}

int _m_fill_block(lua_State *state) {
    int32_t a[3], b[3];
    uint16_t dims[2] = {0, 0};
    bool named[2] = {false, false};
    // The second position is read only when the first is usable, and both are checked before the
    // block argument is looked at.
    if (!block_bindings_cell_arg(state, 2, "fillBlock", a, &dims[0], &named[0]) ||
        !block_bindings_cell_arg(state, 3, "fillBlock", b, &dims[1], &named[1])) {
        return luaL_error(state, "fillBlock: needs two {x,y,z} positions");
    }
    const uint16_t dim = _acting_dimension(state, "fillBlock", named, dims, 2);
    packet_block_action_t action;
    memset(&action, 0, sizeof(action));
    action.block = block_bindings_block_arg(state, 4);
    _props_read(state, 5, "fillBlock", &action);
    action.flag = lua_toboolean(state, 6) ? 1 : 0;
    // Held in 64 bits because the distance between two int32 coordinates, plus one, can reach
    // 2^32.
    int64_t lo[3], hi[3];
    // Three sides of up to 2^32 cells multiply to as much as 2^96. In 64 bits the product could
    // wrap to a small number and slip under the limit.
    unsigned __int128 cells = 1;
    for (int i = 0; i < 3; ++i) {
        // The corners may come in either order. From (0, 0, 0) to (3, 1, -2) the sides are 4, 2
        // and 3 cells, 24 in all, since both ends are included.
        lo[i] = a[i] < b[i] ? a[i] : b[i];
        hi[i] = a[i] < b[i] ? b[i] : a[i];
        cells *= static_cast<unsigned __int128>(hi[i] - lo[i] + 1);
    }
    if (cells > static_cast<unsigned __int128>(_FILL_MAX)) {
        // Just the number shown in the message is cut to what %lld can print; the decision above
        // used the full count.
        long long shown = cells > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<long long>(cells);
        // Lua's own formatter knows no 64-bit integers.
        char message[96];
        snprintf(message, sizeof(message), "fillBlock: region too large (%lld cells, max %d)", shown,
                 static_cast<int>(_FILL_MAX));
        return luaL_error(state, "%s", message);
    }
    // The counters are 64-bit because a region may end at the largest int32 value, where a 32-bit
    // counter would overflow before the loop could stop.
    for (int64_t y = lo[1]; y <= hi[1]; ++y) {
        for (int64_t z = lo[2]; z <= hi[2]; ++z) {
            for (int64_t x = lo[0]; x <= hi[0]; ++x) {
                action.x = static_cast<int32_t>(x);
                action.y = static_cast<int32_t>(y);
                action.z = static_cast<int32_t>(z);
                // The same action is sent for each cell with new coordinates, so block, properties
                // and flag are identical across the region.
                world_service_block_action_sync(dim, &action);
            }
        }
    }
    // The number of cells in the region, not of those that changed.
    lua_pushnumber(state, static_cast<double>(cells));
    return 1;
}

int _m_add_gas(lua_State *state) {
    int32_t xyz[3];
    const uint16_t dim = _pos_arg(state, "addGas", xyz);
    uint16_t gas = block_bindings_block_arg(state, 3);
    int64_t amount = _check_integer(state, 4);
    // Without a properties table the temperature is 0, which still goes through the check below.
    float temperature = lua_istable(state, 5) ? console_lua_props_temperature(state, 5) : 0.0f;
    block_bindings_temperature_check(state, "addGas", temperature, true);
    // An amount outside 1..65535 or block index 0 answers false, while a wrong argument type has
    // already raised above.
    if (amount < 1 || amount > 65535 || gas == 0) {
        lua_pushboolean(state, 0);
        return 1;
    }
    _lock_check(state, "addGas");
    bool ok = world_service_block_gas_add(dim, xyz[0], xyz[1], xyz[2], gas, static_cast<uint32_t>(amount), temperature);
    lua_pushboolean(state, ok ? 1 : 0);
    return 1;
}

int _m_vent(lua_State *state) {
    uint16_t gas = block_bindings_block_arg(state, 2);
    const double number = luaL_checknumber(state, 3);
    // The gas leaves in pieces of 65535 under the world lock: an amount without bound would hold it for ever.
    if (!std::isfinite(number)) {
        return luaL_error(state, "vent: amount is not a finite number");
    }
    // Compared as a double before the cast, since a larger number might not fit the integer type.
    if (number > static_cast<double>(_VENT_MAX)) {
        return luaL_error(state, "vent: amount must be at most %d", static_cast<int>(_VENT_MAX));
    }
    int64_t amount = static_cast<int64_t>(number);
    if (amount <= 0 || gas == 0) {
        lua_pushboolean(state, 0);
        return 1;
    }
    _lock_check(state, "vent");
    // For a world object, _method_dimension takes and releases the worlds mutex while the
    // arguments are evaluated, so that mutex is no longer held when the venting starts.
    lua_pushboolean(state, world_service_gas_vent(_method_dimension(state), gas, static_cast<uint64_t>(amount)));
    return 1;
}

int _m_items(lua_State *state) {
    uint16_t dim = _method_dimension(state);
    int32_t xyz[3] = {0, 0, 0};
    // Decides between two searches: around a position, or through the whole dimension when none is
    // given.
    bool near = !lua_isnoneornil(state, 2);
    if (near) {
        bool named = false;
        uint16_t given = 0;
        if (!block_bindings_cell_arg(state, 2, "items", xyz, &given, &named)) {
            return luaL_error(state, "items: position must be {x,y,z}");
        }
        // A position may redirect a world object to the dimension it names; a dimension object
        // refuses another one.
        dim = _acting_dimension(state, "items", &named, &given, 1);
    }
    // The default is 8. The value is clamped to 0..INT32_MAX so the cast below is exact; without a
    // position it is not used.
    int64_t radius = lua_isnoneornil(state, 3) ? 8 : _check_integer(state, 3);
    radius = radius < 0 ? 0 : (radius > INT32_MAX ? INT32_MAX : radius);
    // Stands before the allocation, because the error it may raise would skip mem_free_q.
    _lock_check(state, "items");
    dropped_item_t *rows = static_cast<dropped_item_t *>(mem_alloc_q(_ITEMS_MAX * sizeof(dropped_item_t)));
    // When memory runs out the script gets an empty list rather than an error.
    if (!rows) {
        lua_newtable(state);
        return 1;
    }
    uint64_t found =
        near ? world_service_items_near(dim, xyz[0], xyz[1], xyz[2], static_cast<int32_t>(radius), rows, _ITEMS_MAX)
             : world_service_items_get(dim, rows, _ITEMS_MAX);
    // Never reads past the buffer, whatever total the service reports. A dimension with more items
    // than _ITEMS_MAX is cut off without a sign to the script.
    uint64_t count = found < _ITEMS_MAX ? found : _ITEMS_MAX;
    lua_createtable(state, static_cast<int>(count), 0);
    registry_t *items = items_registry_get();
    for (uint64_t i = 0; i < count; ++i) {
        const dropped_item_t &row = rows[i];
        lua_createtable(state, 0, 11);
        console_lua_field_number(state, "id", row.id);
        console_lua_field_number(state, "x", row.x);
        console_lua_field_number(state, "y", row.y);
        console_lua_field_number(state, "z", row.z);
        console_lua_field_number(state, "ox", row.ox);
        console_lua_field_number(state, "oy", row.oy);
        console_lua_field_number(state, "oz", row.oz);
        console_lua_field_number(state, "face", row.face);
        console_lua_field_number(state, "orient", row.orientation);
        // The row holds the item as a registry index; scripts get its string id, or an empty
        // string when the registry has no such entry.
        const registry_entry_t *entry = registry_entry_by_index(items, row.item);
        console_lua_field_string(state, "item", entry ? entry->id : "");
        console_lua_field_number(state, "count", row.count);
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    mem_free_q(rows);
    return 1;
}

int _m_spawn_item(lua_State *state) {
    int32_t xyz[3];
    const uint16_t dim = _pos_arg(state, "spawnItem", xyz);
    const char *item = luaL_checkstring(state, 3);
    // An unknown item raises here, before the world service is asked to do anything.
    if (!items_def_get(item)) {
        return luaL_error(state, "spawnItem: unknown item '%s'", item);
    }
    int64_t count = 1;
    if (!lua_isnoneornil(state, 4)) {
        const double number = luaL_checknumber(state, 4);
        if (!std::isfinite(number)) {
            return luaL_error(state, "spawnItem: count is not a finite number");
        }
        // The bound is 2^32, so 4294967295.5 still passes and is cut to UINT32_MAX. Testing the
        // double first keeps the casts below in range.
        if (number >= 4294967296.0) {
            char message[96];
            snprintf(message, sizeof(message), "spawnItem: count must be at most %u", UINT32_MAX);
            return luaL_error(state, "%s", message);
        }
        // Anything below 1, negative numbers included, means one item; 2.7 means two.
        count = number < 1.0 ? 1 : static_cast<int64_t>(number);
    }
    _lock_check(state, "spawnItem");
    uint32_t id = world_service_item_spawn_sync(dim, xyz[0], xyz[1], xyz[2], item, static_cast<uint32_t>(count));
    // An id of 0 is the service's sign that nothing was spawned, passed on to the script as nil.
    if (id == 0) {
        lua_pushnil(state);
    } else {
        lua_pushnumber(state, id);
    }
    return 1;
}

int _m_remove_item(lua_State *state) {
    int64_t id = _check_integer(state, 2);
    // Ids are 32-bit and 0 stands for "no item" in spawnItem, so values outside 1..UINT32_MAX
    // answer false without asking the service.
    if (id <= 0 || id > UINT32_MAX) {
        lua_pushboolean(state, 0);
        return 1;
    }
    _lock_check(state, "removeItem");
    lua_pushboolean(state, world_service_item_remove_sync(_method_dimension(state), static_cast<uint32_t>(id)));
    return 1;
}

// ---- climate search

int _d_locate(lua_State *state) {
    const char *type = luaL_checkstring(state, 2);
    if (strcmp(type, "climate") != 0) {
        return luaL_error(state, "locate: unknown type '%s' (supported: climate)", type);
    }
    const char *climate_id = luaL_checkstring(state, 3);
    uint32_t climate = registry_index_get(climates_registry_get(), climate_id);
    // The climate must fit the 16-bit type the map search takes. Index 0 is accepted only under
    // the id of the default climate, so another name that resolves to 0 is reported as unknown.
    if (climate == REGISTRY_INDEX_INVALID || climate > 0xFFFF ||
        (climate == 0 && strcmp(climate_id, "base:climates/default") != 0)) {
        return luaL_error(state, "locate: unknown climate '%s'", climate_id);
    }
    // A column given is checked whether or not the dimension has a map to search.
    for (int index = 4; index <= 5; ++index) {
        if (lua_type(state, index) == LUA_TNUMBER) {
            const double value = lua_tonumber(state, index);
            block_bindings_coords_check(state, "locate", &value, 1);
        }
    }
    uint16_t dim = _method_dimension(state);
    climate_map_t *map = world_service_climate_map_get(dim);
    if (!map) {
        lua_pushnil(state);
        return 1;
    }
    // The search starts at the dimension's spawn column unless the script gives x or z; each falls
    // back on its own. Without dimension data the start is 0, 0.
    double spawn[3] = {0.0, 0.0, 0.0};
    const dimension_entry_t *dimension = _dimension(dim);
    if (dimension) {
        dimension_spawn_get(dimension, spawn);
    }
    double x = lua_type(state, 4) == LUA_TNUMBER ? lua_tonumber(state, 4) : spawn[0];
    double z = lua_type(state, 5) == LUA_TNUMBER ? lua_tonumber(state, 5) : spawn[2];
    double radius = lua_type(state, 6) == LUA_TNUMBER ? lua_tonumber(state, 6) : 512.0;
    // The negated comparison sends NaN to 1 as well. The upper bound limits how much one call can
    // search.
    radius = !(radius >= 1.0) ? 1.0 : (radius > 8192.0 ? 8192.0 : radius);
    // The map is searched in cells of 64 blocks. Rounding down matters for negative columns: x =
    // -10 lies in cell -1, while a bare cast would give 0.
    int32_t cell_x = static_cast<int32_t>(std::floor(x / 64.0));
    int32_t cell_z = static_cast<int32_t>(std::floor(z / 64.0));
    int32_t found_x = 0, found_z = 0;
    if (!climate_map_locate(map, static_cast<uint16_t>(climate), cell_x, cell_z, static_cast<int32_t>(radius), &found_x,
                            &found_z)) {
        lua_pushnil(state);
        return 1;
    }
    // Turns the cell back into the block column at its centre: cell -1 gives -64 + 32 = -32.
    double center_x = static_cast<double>(found_x) * 64.0 + 32.0;
    double center_z = static_cast<double>(found_z) * 64.0 + 32.0;
    lua_newtable(state);
    console_lua_field_number(state, "x", center_x);
    console_lua_field_number(state, "z", center_z);
    console_lua_field_number(state, "cell_x", found_x);
    console_lua_field_number(state, "cell_z", found_z);
    // Measured from the column asked for to the cell's centre, so it is usually not 0 even when
    // the start cell itself matches. From x = -10 to -32 at equal z it is 22.
    console_lua_field_number(state, "distance", std::hypot(center_x - x, center_z - z));
    return 1;
}

// ---- the dimension list

int _w_get_dimensions(lua_State *state) {
    world_entry_t *world = _open_world();
    lua_newtable(state);
    // Lua arrays start at 1 but dimension indexes at 0, so list element 1 is the object whose
    // "index" is 0. Without an open world the list is empty.
    for (uint64_t i = 0; world && i < world->dim_count && i <= 0xFFFF; ++i) {
        _dim_lua_push_object(state, static_cast<uint16_t>(i));
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int _w_get_dimension(lua_State *state) {
    world_entry_t *world = _open_world();
    if (!world) {
        lua_pushnil(state);
        return 1;
    }
    // A number is the 0-based index, as in the object's "index" field, and must be whole: 1.5
    // gives nil instead of being cut.
    if (lua_type(state, 2) == LUA_TNUMBER) {
        double index = lua_tonumber(state, 2);
        if (index >= 0 && index < static_cast<double>(world->dim_count) && index == std::floor(index)) {
            _dim_lua_push_object(state, static_cast<uint16_t>(index));
            return 1;
        }
    } else if (lua_type(state, 2) == LUA_TSTRING) {
        const char *id = lua_tostring(state, 2);
        // A string is compared with the dimension's definition id, not its display name; the first
        // match wins.
        for (uint64_t i = 0; i < world->dim_count && i <= 0xFFFF; ++i) {
            if (world->dims[i].definition && strcmp(world->dims[i].definition, id) == 0) {
                _dim_lua_push_object(state, static_cast<uint16_t>(i));
                return 1;
            }
        }
    }
    lua_pushnil(state);
    return 1;
}

int _w_get_spawn_dimension(lua_State *state) {
    // Tested here because _spawn_dimension answers 0 both for the first dimension and for no open
    // world.
    if (!_open_world()) {
        lua_pushnil(state);
        return 1;
    }
    _dim_lua_push_object(state, _spawn_dimension());
    return 1;
}

// Paired by position with _WORLD_FUNCTIONS: a name added here needs its function at the same place
// there.
const char *const _WORLD_METHODS[] = {
    "getDimensions", "getDimension", "getSpawnDimension", "getTime",      "setTime",
    "getDay",        "setDay",       "getTimeOfDay",      "setTimeOfDay", "getYear",
    "setYear",       "getDayOfYear", "setDayOfYear",      "getDayLength", "getYearLength",
    "getSeason",     "getTimeInfo",  "getBlock",          "setBlock",     "addGas",
    "vent",          "clearBlock",   "fillBlock",         "items",        "spawnItem",
    "removeItem"};
const lua_CFunction _WORLD_FUNCTIONS[] = {
    _w_get_dimensions, _w_get_dimension,   _w_get_spawn_dimension, _w_get_time,        _w_set_time,
    _w_get_day,        _w_set_day,         _w_get_time_of_day,     _w_set_time_of_day, _w_get_year,
    _w_set_year,       _w_get_day_of_year, _w_set_day_of_year,     _w_get_day_length,  _w_get_year_length,
    _m_get_season,     _m_get_time_info,   _m_get_block,           _m_set_block,       _m_add_gas,
    _m_vent,           _m_clear_block,     _m_fill_block,          _m_items,           _m_spawn_item,
    _m_remove_item};
// Ties both tables to the count given to _methods_set in _worlds_lua_push_object. A table of
// another length stops the build, but two entries in swapped order would not be noticed.
static_assert(sizeof(_WORLD_METHODS) / sizeof(_WORLD_METHODS[0]) == 26);
static_assert(sizeof(_WORLD_FUNCTIONS) / sizeof(_WORLD_FUNCTIONS[0]) == 26);

// Dimension objects have no clock methods, since there is one clock for the whole world; locate
// exists just here. The order must match _DIM_FUNCTIONS.
const char *const _DIM_METHODS[] = {"getBlock", "setBlock",  "addGas",     "vent",      "clearBlock",  "fillBlock",
                                    "items",    "spawnItem", "removeItem", "getSeason", "getTimeInfo", "locate"};
const lua_CFunction _DIM_FUNCTIONS[] = {_m_get_block,   _m_set_block,  _m_add_gas,       _m_vent,
                                        _m_clear_block, _m_fill_block, _m_items,         _m_spawn_item,
                                        _m_remove_item, _m_get_season, _m_get_time_info, _d_locate};
static_assert(sizeof(_DIM_METHODS) / sizeof(_DIM_METHODS[0]) == 12);
static_assert(sizeof(_DIM_FUNCTIONS) / sizeof(_DIM_FUNCTIONS[0]) == 12);

// Leaves one table on the stack. Its fields are a snapshot, and the methods find their dimension
// again through "index", so a script that changes that field redirects them.
void _dim_lua_push_object(lua_State *state, uint16_t index) {
    const dimension_entry_t *dimension = _dimension(index);
    lua_newtable(state);
    console_lua_field_string(state, "id", dimension ? dimension->definition : "");
    console_lua_field_number(state, "index", index);
    console_lua_field_string(state, "name",
                             dimension ? (dimension->name ? dimension->name : dimension->definition) : "");
    const char *empty = dimension && dimension->empty_block ? dimension->empty_block : "base:void";
    console_lua_field_string(state, "emptyBlock", empty);
    // The dimension's raw figure, 0 when it gives none, unlike getDayLength and getTimeInfo, which
    // put _DAY_DEFAULT in its place.
    console_lua_field_number(state, "dayLength", dimension ? dimension_day_length_get(dimension) : 0);
    console_lua_field_number(state, "yearLength", dimension ? dimension_year_length_get(dimension) : 0);
    _methods_set(state, _DIM_METHODS, _DIM_FUNCTIONS, 12, false);
}

// The seed of world.json as the signed 64-bit number it stands for; 0 when absent.
uint64_t _world_seed(const world_entry_t *entry) {
    if (!entry->root || !entry->root->IsObject()) {
        return 0;
    }
    auto it = entry->root->FindMember("seed");
    if (it == entry->root->MemberEnd() || !it->value.IsNumber()) {
        return 0;
    }
    const json_value_t &seed = it->value;
    // Signed values are tried first, and the unsigned return type just carries the bits: -1
    // becomes 2^64 - 1. A seed above INT64_MAX fails this test and is taken by the unsigned one,
    // with the same bit pattern.
    if (seed.IsInt64()) {
        return static_cast<uint64_t>(seed.GetInt64());
    }
    if (seed.IsUint64()) {
        return seed.GetUint64();
    }
    double value = seed.GetDouble();
    // A seed written with a fraction or exponent is cut to a whole number (1.5e3 gives 1500).
    // Beyond the range the cast can hold it counts as absent.
    if (!(value > -9.2e18 && value < 9.2e18)) {
        return 0;
    }
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// Prefers the loaded dimensions. An entry without them, such as a world that is listed but not
// open, is counted from the "dimensions" array of its world.json, and 0 means neither is there.
uint64_t _world_dimension_count(const world_entry_t *entry) {
    if (entry->dim_count > 0) {
        return entry->dim_count;
    }
    if (entry->root && entry->root->IsObject()) {
        auto it = entry->root->FindMember("dimensions");
        if (it != entry->root->MemberEnd() && it->value.IsArray()) {
            return it->value.Size();
        }
    }
    return 0;
}

// Leaves one table on the stack. The callers hold g_worlds_mutex while the entry is read, so
// nothing called from here may take it.
void _worlds_lua_push_object(lua_State *state, world_entry_t *entry, bool current) {
    lua_newtable(state);
    console_lua_field_string(state, "key", entry->key);
    console_lua_field_string(state, "name", entry->name ? entry->name : entry->key);
    console_lua_field_number(state, "dimensions", static_cast<double>(_world_dimension_count(entry)));
    console_lua_field_string(state, "path", entry->path);
    console_lua_seed_push(state, _world_seed(entry));
    lua_setfield(state, -2, "seed");
    lua_pushboolean(state, current ? 1 : 0);
    lua_setfield(state, -2, "current");
    // The methods act on the open world, whichever object they are called on, so other worlds get
    // plain data fields only.
    if (current) {
        _methods_set(state, _WORLD_METHODS, _WORLD_FUNCTIONS, 26, true);
    }
}

// ---- Worlds functions

int _worlds_list(lua_State *state) {
    _worlds_lock_t lock;
    lua_newtable(state);
    world_entry_t **list = worlds_list();
    world_entry_t *open = worlds_get();
    // The list ends with a null pointer. The open world is recognised by pointer identity, which
    // marks its object as current and gives it methods.
    for (int i = 0; list && list[i]; ++i) {
        _worlds_lua_push_object(state, list[i], list[i] == open);
        lua_rawseti(state, -2, i + 1);
    }
    return 1;
}

int _worlds_current(lua_State *state) {
    _worlds_lock_t lock;
    world_entry_t *open = worlds_get();
    if (!open) {
        lua_pushnil(state);
        return 1;
    }
    _worlds_lua_push_object(state, open, true);
    return 1;
}

int _worlds_get(lua_State *state) {
    // Checked before the lock is taken, since a wrong type raises a Lua error.
    const char *key = luaL_checkstring(state, 1);
    _worlds_lock_t lock;
    world_entry_t **list = worlds_list();
    world_entry_t *open = worlds_get();
    for (int i = 0; list && list[i]; ++i) {
        if (list[i]->key && strcmp(list[i]->key, key) == 0) {
            _worlds_lua_push_object(state, list[i], list[i] == open);
            return 1;
        }
    }
    lua_pushnil(state);
    return 1;
}

// True for 1 to 63 characters of a-z, A-Z, 0-9, '-' and '_': the only names that become folders.
bool _key_valid(const char *key) {
    size_t length = strlen(key);
    if (length == 0 || length > WORLDS_KEY_MAX) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char c = key[i];
        // Explicit ASCII ranges, independent of the locale. Dots and slashes are left out, so a
        // key cannot name a parent folder or a path.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

int _worlds_create(lua_State *state) {
    const char *key = luaL_checkstring(state, 1);
    bool has_seed = !lua_isnoneornil(state, 2);
    uint64_t seed = 0;
    // An unreadable seed raises, while an invalid key below just answers false. Both are settled
    // before the lock is taken.
    if (has_seed && !console_lua_seed_get(state, 2, &seed)) {
        return luaL_error(state, "Worlds.create: seed must be a decimal string (or a number)");
    }
    if (!_key_valid(key)) {
        lua_pushboolean(state, 0);
        return 1;
    }
    bool ok = false;
    _worlds_lock_t lock;
    if (has_seed) {
        json_document_t overrides = json_document_make();
        overrides.SetObject();
        // Stored as a signed number holding the same 64 bits, the form _world_seed reads back:
        // 2^64 - 1 is written as -1 and returns as 2^64 - 1.
        overrides.AddMember("seed", json_value_t(static_cast<int64_t>(seed)), overrides.GetAllocator());
        ok = worlds_create(key, &overrides);
    } else {
        ok = worlds_create(key, nullptr);
    }
    lua_pushboolean(state, ok ? 1 : 0);
    return 1;
}

int _worlds_compact(lua_State *state) {
    lua_pushboolean(state, world_service_storage_compact() ? 1 : 0);
    return 1;
}

} // namespace

// Lets code elsewhere hold the same mutex as the functions above. Each call needs a matching
// worlds_bindings_unlock on the same thread, and until then that thread must not run a binding
// that takes the mutex itself.
void worlds_bindings_lock(void) {
    thread_mutex_lock(&g_worlds_mutex);
}

void worlds_bindings_unlock(void) {
    thread_mutex_unlock(&g_worlds_mutex);
}

// Goes on after a failed registration, so the remaining functions are still offered; the result is
// true only when all of them were registered.
bool worlds_commands_register(void) {
    struct {
        const char *name;
        lua_CFunction function;
        const char *help;
    } const functions[] = {
        {"list", _worlds_list,
         "Worlds.list(): array of world objects {key, name, dimensions, path, seed (decimal string), current}"},
        {"current", _worlds_current,
         "Worlds.current(): the open world object (:getDimension(s)/:getSpawnDimension, "
         ":getTime/:setTime/:getDay/:setDay/:getTimeOfDay/:setTimeOfDay/:getTimeInfo, "
         ":getBlock/:setBlock/:clearBlock/:fillBlock), or nil"},
        {"get", _worlds_get, "Worlds.get(key): a world object, or nil"},
        {"create", _worlds_create,
         "Worlds.create(key[, seed]): create a new world folder; seed is a decimal STRING (64-bit, exact)"},
        {"compact", _worlds_compact, "Worlds.compact(): compact the open world's chunk logs (maintenance)"},
    };
    bool ok = true;
    for (const auto &entry : functions) {
        if (!console_command_register("Worlds", entry.name, entry.function, nullptr, entry.help)) {
            ok = false;
        }
    }
    return ok;
}
