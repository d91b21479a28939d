// The server's world script modules from a console session against the real world service: the Worlds
// module (world list, clock arithmetic, cell editing), the block object, and the Climate, Weather and Actions
// modules.
#include "server_world/world_fixture.h"
#include "support/lua_session_capture.h"

#include "console/console.h"
#include "console/console_session.h"
#include "server/actions_bindings.h"
#include "server/climate_bindings.h"
#include "server/simulation.h"
#include "server/world_service.h"
#include "server/worlds_bindings.h"
#include "world/cell.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

class ScriptModules : public WorldFixture {
protected:
    void SetUp() override {
        WorldFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        service_start();
        ASSERT_TRUE(service_running_);
        ASSERT_TRUE(worlds_commands_register());
        ASSERT_TRUE(climate_commands_register());
        ASSERT_TRUE(actions_commands_register());
        ASSERT_TRUE(lua_.open("modules"));
    }
    void extra_assets() override {
        write("t/climates/warm.json", "{}");
        write("t/items/chip.json", R"({"components": {"stack_size": 4}})");
        write("t/actions/melting/plain.json", R"({"target": {"block": "t:stone"}})");
    }
    // One world tick: the queued edits are applied.
    void tick() {
        simulation_tick_set(simulation_tick_get() + 1);
        world_service_tick(0.05f, false);
    }
    void TearDown() override {
        lua_.close();
        WorldFixture::TearDown();
    }

    // Runs the chunk as a function body; what it printed and returned (lines joined by "\n", errors "E:").
    std::string run(const std::string &lua) { return lua_.run(lua); }
    // The message of the error the chunk raised, without the chunk name and line; empty when none.
    std::string error_of(const std::string &lua) { return lua_.error_of(lua); }

private:
    LuaSessionCapture lua_;
};

// The world spawns in the dimension without a year and with the default day of 1500 ticks.
class ScriptModulesDeepSpawn : public ScriptModules {
protected:
    void extra_assets() override {
        ScriptModules::extra_assets();
        write("base/world/world.json", R"({"name": "Test", "seed": 7, "spawn_dimension": "base:world/dimensions/deep",
              "dimensions": ["base:world/dimensions/overworld", "base:world/dimensions/deep"]})");
    }
};

} // namespace

TEST_F(ScriptModulesDeepSpawn, ClockArithmeticWithoutAYear) {
    EXPECT_EQ(run("local w = Worlds.current() return w:getDayLength(), w:getYearLength(), "
                  "w:getSpawnDimension().index"),
              "1500\t0\t1");
    EXPECT_EQ(run("local w = Worlds.current() w:setTime(4000) return w:getDay(), w:getTimeOfDay() * 1500"), "2\t1000");
    EXPECT_EQ(run("local w = Worlds.current() w:setTimeOfDay(1.25) return w:getTime(), w:getDay()"), "3375\t2");
    EXPECT_EQ(run("local w = Worlds.current() w:setTimeOfDay(-3) return w:getTime()"), "3000");
    EXPECT_EQ(run("local w = Worlds.current() w:setTime(3100) w:setDay(5) return w:getTime()"), "7600");
    EXPECT_EQ(simulation_tick_get(), 7600u);
    // Without a year: the day of the year is the day, the year 0, and setting either is refused.
    EXPECT_EQ(run("local w = Worlds.current() return w:getYear(), w:getDayOfYear()"), "0\t5");
    struct Case {
        const char *lua;
        const char *error;
    };
    const Case cases[] = {
        {"Worlds.current():setTime(-1)", "setTime: tick must be >= 0"},
        {"Worlds.current():setDay(-1)", "setDay: day must be >= 0"},
        {"Worlds.current():setYear(1)", "setYear: this dimension defines no year (ambience.year_length)"},
        {"Worlds.current():setYear(-1)", "setYear: year must be >= 0"},
        {"Worlds.current():setDayOfYear(0)", "setDayOfYear: this dimension defines no year (ambience.year_length)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.lua), c.error) << c.lua;
    }
    EXPECT_EQ(run("local t = Worlds.current():getTimeInfo() return t.tick, t.day, t.year, t.day_of_year, "
                  "t.day_length, t.year_length, t.season"),
              "7600\t5\t0\t5\t1500\t0\t");
}

TEST_F(ScriptModules, ClockArithmeticWithAYear) {
    // The overworld: 1000 ticks a day, 2 days a year.
    EXPECT_EQ(run("local w = Worlds.current() w:setTime(5250) return w:getYear(), w:getDayOfYear(), w:getDay()"),
              "2\t1\t5");
    EXPECT_EQ(run("local w = Worlds.current() w:setYear(7) return w:getTime()"), "15250");
    EXPECT_EQ(run("local w = Worlds.current() w:setDayOfYear(0) return w:getTime()"), "14250");
    EXPECT_EQ(error_of("Worlds.current():setDayOfYear(2)"), "setDayOfYear: day must be in 0..1");
    // A dimension object reads its own clock at any tick.
    EXPECT_EQ(run("local d = Worlds.current():getDimension(1) local t = d:getTimeInfo(4000) "
                  "return t.day, t.time_of_day * 1500, t.year"),
              "2\t1000\t0");
}

TEST_F(ScriptModules, WorldListDimensionsAndCreation) {
    EXPECT_EQ(run("local l = Worlds.list() return #l, l[1].key, l[1].seed, l[1].current, l[1].dimensions"),
              "1\tw\t7\ttrue\t2");
    EXPECT_EQ(run("return Worlds.get('nope'), Worlds.get('w').name"), "nil\tTest");
    // A seed of 19 digits keeps every digit; a number is truncated; anything else is refused.
    EXPECT_EQ(run("return Worlds.create('big', '-9123456789012345678')"), "true");
    EXPECT_EQ(run("return Worlds.get('big').seed, Worlds.get('big').current, Worlds.get('big').getTime"),
              "-9123456789012345678\tfalse\tnil");
    EXPECT_EQ(run("return Worlds.create('half', 1.5)"), "true");
    EXPECT_EQ(run("return Worlds.get('half').seed"), "1");
    EXPECT_EQ(error_of("Worlds.create('t', {})"), "Worlds.create: seed must be a decimal string (or a number)");
    // Keys become folder names: anything outside the key alphabet is refused before it reaches a path.
    for (const char *key : {"../escape", "a/b", "", "dot.dot"}) {
        EXPECT_EQ(run(std::string("return Worlds.create('") + key + "')"), "false") << key;
    }
    // getDimension by string matches the definition id, not the folder name.
    EXPECT_EQ(run("local w = Worlds.current() local d = w:getDimension('base:world/dimensions/deep') "
                  "return d.index, d.dayLength, w:getDimension(d.name), w:getDimension(5), #w:getDimensions()"),
              "1\t1500\tnil\tnil\t2");
}

TEST_F(ScriptModules, CellEditingArgumentsAndLimits) {
    EXPECT_EQ(error_of("Worlds.current():fillBlock({0, 0, 0}, {256, 0, 255}, 't:stone')"),
              "fillBlock: region too large (65792 cells, max 65536)");
    EXPECT_EQ(error_of("Worlds.current():fillBlock({0, 0, 0}, {-2147483000, 2147483000, 0}, 't:stone')"),
              "fillBlock: region too large (4611683239583966001 cells, max 65536)");
    EXPECT_EQ(error_of("Worlds.current():fillBlock({0, 0, 0}, {64, 15, 63}, 't:stone')"),
              "fillBlock: region too large (66560 cells, max 65536)");
    EXPECT_EQ(error_of("Worlds.current():fillBlock({0, 0, 0}, {65536, 0, 0}, 't:stone')"),
              "fillBlock: region too large (65537 cells, max 65536)");
    EXPECT_EQ(run("return Worlds.current():fillBlock({255, 0, 0}, {0, 0, 255}, 't:stone')"), "65536");
    EXPECT_EQ(run("return Worlds.current():setBlock({1.5, 2, 3}, 't:stone', {color = '#123'}, true)"), "true");
    EXPECT_EQ(run("return Worlds.current():clearBlock({x = 1, y = 2, z = 3})"), "true");
    // Gas above the amount range is no error, only false.
    EXPECT_EQ(run("return Worlds.current():addGas({0, 80, 0}, 't:fume', 70000)"), "false");
    EXPECT_EQ(run("return Worlds.current():addGas({0, 80, 0}, 't:fume', 100)"), "true");
    EXPECT_EQ(run("return Worlds.current():vent('t:fume', 0), Worlds.current():removeItem(0)"), "false\tfalse");
    struct Case {
        const char *lua;
        const char *error;
    };
    const Case cases[] = {
        {"Worlds.current():setBlock({0, 0, 0}, 't:nothing')", "unknown block 't:nothing'"},
        {"Worlds.current():setBlock(5, 't:stone')", "setBlock: needs a {x,y,z} position"},
        {"Worlds.current():getBlock({x = 1})", "getBlock: needs a {x,y,z} position"},
        {"Worlds.current():clearBlock()", "clearBlock: needs a {x,y,z} position"},
        {"Worlds.current():fillBlock({0, 0, 0}, 't:stone')", "fillBlock: needs two {x,y,z} positions"},
        {"Worlds.current():addGas(nil, 't:fume', 1)", "addGas: needs a {x,y,z} position"},
        {"Worlds.current():vent('t:none', 5)", "unknown block 't:none'"},
        {"Worlds.current():items('here')", "items: position must be {x,y,z}"},
        {"Worlds.current():spawnItem({0, 0, 0}, 't:none')", "spawnItem: unknown item 't:none'"},
        {"Worlds.current():spawnItem({0, 0})", "spawnItem: needs a {x,y,z} position"},
        {"Worlds.current():getDimension(0):locate('biome', 'x')", "locate: unknown type 'biome' (supported: climate)"},
        {"Worlds.current():getDimension(0):locate('climate', 't:none')", "locate: unknown climate 't:none'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.lua), c.error) << c.lua;
    }
}

// Every script function that takes a cell refuses a coordinate that is not finite or lies outside the world
// (farther from the origin than the players' bound) with an error, in each of the three coordinates, for the
// world and the dimension object alike; nothing is queued, so the cells at and around the origin keep what
// they held. A temperature no cell can hold is refused the same way.
TEST_F(ScriptModules, PositionsAndTemperaturesTheWorldCannotHoldAreErrors) {
    chunk_load(0, chunk_pos_t{0, 0, 0});
    chunk_load(0, chunk_pos_t{0, 1, 0});
    const std::string before = run("local w = Worlds.current() return w:getBlock({0, 0, 0}).id, "
                                   "w:getBlock({0, 70, 0}).id, w:getBlock({0, 70, 0}).temperature");
    ASSERT_EQ(before.rfind("E:", 0), std::string::npos) << before;
    const char *const calls[] = {
        "Worlds.current():getBlock(%s)",
        "Worlds.current():setBlock(%s, 't:stone')",
        "Worlds.current():clearBlock(%s)",
        "Worlds.current():fillBlock(%s, {0, 70, 0}, 't:stone')",
        "Worlds.current():fillBlock({0, 70, 0}, %s, 't:stone')",
        "Worlds.current():addGas(%s, 't:fume', 5)",
        "Worlds.current():items(%s)",
        "Worlds.current():spawnItem(%s, 't:chip')",
        "Worlds.current():getDimension(0):getBlock(%s)",
        "Worlds.current():getDimension(0):setBlock(%s, 't:stone')",
        "Worlds.current():getDimension(0):fillBlock(%s, %s, 't:stone')",
        "local b = Worlds.current():getBlock({0, 70, 0}) b.pos = %s b:setTemperature(20)",
        "local b = Worlds.current():getBlock({0, 70, 0}) b.pos = %s b:fillLayers('t:stone')",
    };
    struct Value {
        const char *number;
        const char *error;
    };
    const Value values[] = {
        {"0/0", "the position is not a finite number"},
        {"1/0", "the position is not a finite number"},
        {"-1/0", "the position is not a finite number"},
        {"1e300", "the position is outside the world (more than 2147483000 blocks from the origin)"},
        {"-1e300", "the position is outside the world (more than 2147483000 blocks from the origin)"},
        {"2147483647", "the position is outside the world (more than 2147483000 blocks from the origin)"},
        {"-2147483001", "the position is outside the world (more than 2147483000 blocks from the origin)"},
    };
    for (const char *call : calls) {
        for (const Value &v : values) {
            for (int axis = 0; axis < 3; ++axis) {
                std::string position = "{";
                for (int i = 0; i < 3; ++i) {
                    position += std::string(i ? ", " : "") + (i == axis ? v.number : (i == 1 ? "70" : "0"));
                }
                position += "}";
                char lua[256];
                snprintf(lua, sizeof(lua), call, position.c_str(), position.c_str());
                const std::string error = error_of(lua);
                EXPECT_NE(error.find(std::string(": ") + v.error), std::string::npos) << lua << " -> " << error;
            }
        }
    }
    // The examples that used to land at the origin or run into world generation.
    EXPECT_EQ(error_of("Worlds.current():setBlock({0/0, 70, 0/0}, 't:stone')"),
              "setBlock: the position is not a finite number");
    EXPECT_EQ(error_of("Worlds.current():getBlock({2147483647, 70, 0})"),
              "getBlock: the position is outside the world (more than 2147483000 blocks from the origin)");
    EXPECT_EQ(error_of("Actions.fire('t:none', 0, 0, 0)"), "unknown action 't:none'");
    // The farthest cell inside the world still reads (its chunk is generated without overflow).
    EXPECT_EQ(run("return Worlds.current():getBlock({2147483000, -2147483000, 2147483000}) ~= nil"), "true");
    EXPECT_EQ(run("return Worlds.current():getBlock({-2147483000, 2147483000, -2147483000}) ~= nil"), "true");

    const std::string hot = "the temperature must be above absolute zero and at most 1e+29 K";
    for (const char *number : {"1e30", "1/0", "0/0", "-1e300", "3e38", "-300"}) {
        const std::string props = std::string("{temperature = ") + number + "}";
        const std::string cases[] = {
            "Worlds.current():setBlock({0, 70, 0}, 't:stone', " + props + ")",
            "Worlds.current():fillBlock({0, 70, 0}, {1, 70, 0}, 't:stone', " + props + ")",
            "Worlds.current():addGas({0, 70, 0}, 't:fume', 5, " + props + ")",
            "Worlds.current():getBlock({0, 70, 0}):setLayer(1, 't:stone', " + props + ")",
            "Worlds.current():getBlock({0, 70, 0}):fillLayers('t:stone', " + props + ")",
            "Worlds.current():getBlock({0, 70, 0}):setTemperature(" + std::string(number) + ")",
        };
        for (const std::string &lua : cases) {
            const std::string error = error_of(lua);
            EXPECT_NE(error.find(": " + hot), std::string::npos) << lua << " -> " << error;
        }
    }
    // A temperature within what the physics holds is taken.
    EXPECT_EQ(run("return Worlds.current():getBlock({0, 69, 0}):setTemperature(1e28)"), "true");
    EXPECT_EQ(run("return Worlds.current():getBlock({0, 69, 0}):setTemperature(20)"), "true");

    for (int i = 0; i < 3; ++i) {
        tick();
    }
    EXPECT_EQ(run("local w = Worlds.current() return w:getBlock({0, 0, 0}).id, w:getBlock({0, 70, 0}).id, "
                  "w:getBlock({0, 70, 0}).temperature"),
              before);
    EXPECT_EQ(run("return #Worlds.current():items()"), "0");
}

// Every value a script hands the world to keep (pollution, greenhouse, wind, the clock, forced weather, positions
// and their dimensions, vented gas, item counts) is checked where it enters: NaN, an infinity, a number past what
// the world holds or a dimension it lacks is an error that names the value, and nothing changes.
TEST_F(ScriptModules, ScriptValuesTheWorldCannotHoldAreErrorsThatChangeNothing) {
    chunk_load(0, chunk_pos_t{0, 1, 0});
    chunk_load(1, chunk_pos_t{0, 1, 0});
    ASSERT_EQ(run("Climate.setPollution(5) Climate.setGreenhouse(3) Weather.forceWind(2, 1) "
                  "Worlds.current():setTime(5250) return true"),
              "true");
    // What the world holds, read the same way before and after.
    const std::string state_lua =
        "local w = Worlds.current() local p, g, v = Climate.pollution(), Climate.greenhouse(), Weather.wind(0, 0) "
        "return p.value, g.value, v.speed, v.direction, w:getTime(), w:getBlock({0, 70, 0}).id, "
        "w:getDimension(1):getBlock({0, 70, 0}).id, #w:items(), #w:getDimension(1):items()";
    const std::string before = run(state_lua);
    ASSERT_EQ(before, "5\t3\t2\t1\t5250\tt:air\tt:air\t0\t0");

    const std::string outside = "the position is outside the world (more than 2147483000 blocks from the origin)";
    struct Case {
        const char *lua;
        std::string error; // the whole message, or its beginning when it ends in "..."
    };
    const Case cases[] = {
        // Pollution and greenhouse: 32-bit floats saved in atmosphere.json (0 to the float range).
        {"Climate.setPollution(1e300)",
         "Climate.setPollution: pollution must be a number from 0 to 3.40282e+38 (given 1e+300)"},
        {"Climate.setPollution(0/0)", "Climate.setPollution: pollution must be a number from 0 to 3.40282e+38..."},
        {"Climate.setPollution(-1)",
         "Climate.setPollution: pollution must be a number from 0 to 3.40282e+38 (given -1)"},
        {"Climate.setGreenhouse(1/0)",
         "Climate.setGreenhouse: greenhouse must be a number from 0 to 3.40282e+38 (given inf)"},
        {"Climate.setPollution(1, 1.5)", "Climate.setPollution: the dimension must be a whole number (counted from 1)"},
        {"Climate.setGreenhouse(1, 0/0)",
         "Climate.setGreenhouse: the dimension must be a whole number (counted from 1)"},
        // Wind: each half.
        {"Weather.forceWind(1e300, 0/0)",
         "forceWind: speed (m/s) must be a number from 0 to 3.40282e+38 (given 1e+300)"},
        {"Weather.forceWind(0/0)", "forceWind: speed (m/s) must be a number from 0 to 3.40282e+38..."},
        {"Weather.forceWind(3, 0/0)", "forceWind: direction (radians) must be a number from -3.40282e+38 to..."},
        {"Weather.forceWind(nil, -1/0)", "forceWind: direction (radians) must be a number from -3.40282e+38 to..."},
        {"Weather.forceWind(3, 1, 1/0)", "forceWind: the dimension must be a whole number (counted from 1)"},
        // The clock: never wrapped, never cut to its end.
        {"Worlds.current():setDay(1e18)", "setDay: day must be at most 9007199254740 (the clock ends at tick "
                                          "9007199254740992)"},
        {"Worlds.current():setDay(0/0)", "setDay: day is not a finite number"},
        {"Worlds.current():setTime(1e300)", "setTime: tick must be at most 9007199254740992 (the clock ends at tick "
                                            "9007199254740992)"},
        {"Worlds.current():setTime(-1/0)", "setTime: tick is not a finite number"},
        {"Worlds.current():setYear(1e18)", "setYear: year must be at most 4503599627369 (the clock ends at tick "
                                           "9007199254740992)"},
        {"Worlds.current():setDayOfYear(0/0)", "setDayOfYear: day is not a finite number"},
        {"Worlds.current():setTimeOfDay(1/0)", "setTimeOfDay: fraction is not a finite number"},
        // Forced weather and lightning.
        {"Weather.force(0, 0, 'clear', 0/0)", "force: duration must be 0..4294967295 ticks"},
        {"Weather.force(0, 0, 'clear', 1e300)", "force: duration must be 0..4294967295 ticks"},
        {"Weather.strike(0, 70, 0, 0/0)", "Weather.strike: r must be a number from 0 to 3.40282e+38..."},
        {"Weather.strike(0, 70, 0, 1, 1, 1, 1e300)",
         "Weather.strike: intensity must be a number from 0 to 3.40282e+38 (given 1e+300)"},
        // Columns and positions of the Climate and Weather functions, as the world functions refuse them.
        {"Climate.at(0/0, 0)", "Climate.at: the position is not a finite number"},
        {"Climate.at(0, 0, 0/0)", "Climate.at: the dimension must be a whole number (counted from 1)"},
        {"Climate.ambient(0, 1/0, 0)", "Climate.ambient: the position is not a finite number"},
        {"Climate.map(1e300, 0, 1)", "Climate.map: " + outside},
        {"Climate.map(0, 0, 0/0)", "Climate.map: radius is not a number"},
        {"Climate.noise(0, -1/0)", "Climate.noise: the position is not a finite number"},
        {"Climate.riverStats(0, 0, 0/0, 0)", "Climate.riverStats: the position is not a finite number"},
        {"Climate.forecast(0, 3e9)", "Climate.forecast: " + outside},
        {"Weather.current(0/0, 0)", "Weather.current: the position is not a finite number"},
        {"Weather.force(0/0, 0, 'rain')", "force: the position is not a finite number"},
        {"Weather.blob(0, 2147483647)", "Weather.blob: " + outside},
        {"Weather.wind(1/0, 0)", "Weather.wind: the position is not a finite number"},
        {"Weather.strike(0, 0/0, 0)", "Weather.strike: the position is not a finite number"},
        {"Worlds.current():getDimension(0):locate('climate', 't:climates/warm', 0/0)",
         "locate: the position is not a finite number"},
        // A position's dimension is the one it means.
        {"Worlds.current():getBlock({x = 0, y = 70, z = 0, dim = 2})",
         "getBlock: the position's dimension 2 is not in this world (it has dimensions 0 to 1)"},
        {"Worlds.current():setBlock({0, 70, 0, 5}, 't:stone')",
         "setBlock: the position's dimension 5 is not in this world (it has dimensions 0 to 1)"},
        {"Worlds.current():getDimension(0):setBlock({x = 0, y = 70, z = 0, dim = 1}, 't:stone')",
         "setBlock: the position names dimension 1, not this dimension object's 0"},
        {"Worlds.current():fillBlock({0, 70, 0, 0}, {1, 70, 0, 1}, 't:stone')",
         "fillBlock: the positions name different dimensions (0 and 1)"},
        {"Worlds.current():spawnItem({x = 0, y = 70, z = 0, dim = 0/0}, 't:chip')",
         "spawnItem: the position's dimension is not a whole number from 0 to 65535"},
        {"local b = Worlds.current():getBlock({0, 70, 0}) b.pos.dim = 3 b:setTemperature(20)",
         "setTemperature: the position's dimension 3 is not in this world (it has dimensions 0 to 1)"},
        // Actions and amounts.
        {"Actions.fire('t:actions/melting/plain', 0, 70, 0, 0.5)",
         "Actions.fire: the dimension must be a whole number from 0 to 65535"},
        {"Actions.fire('t:actions/melting/plain', 0, 70, 0, 0/0)",
         "Actions.fire: the dimension must be a whole number from 0 to 65535"},
        {"Worlds.current():vent('t:fume', 1e300)", "vent: amount must be at most 2147483647"},
        {"Worlds.current():vent('t:fume', 0/0)", "vent: amount is not a finite number"},
        {"Worlds.current():spawnItem({0, 70, 0}, 't:chip', 1/0)", "spawnItem: count is not a finite number"},
        {"Worlds.current():spawnItem({0, 70, 0}, 't:chip', 2^32)", "spawnItem: count must be at most 4294967295"},
    };
    for (const Case &c : cases) {
        const std::string error = error_of(c.lua);
        const bool prefix = c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0;
        if (prefix) {
            EXPECT_EQ(error.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << c.lua;
        } else {
            EXPECT_EQ(error, c.error) << c.lua;
        }
    }
    // Nothing changed, also once the queued edits (none) had their ticks.
    EXPECT_EQ(run(state_lua), before);
    for (int i = 0; i < 3; ++i) {
        tick();
    }
    EXPECT_EQ(run(state_lua), "5\t3\t2\t1\t5253\tt:air\tt:air\t0\t0");

    // The largest values the world holds are taken; a position that names a dimension acts there.
    EXPECT_EQ(run("local d = math.floor(9007199254740992 / 1000) local w = Worlds.current() w:setTime(0) "
                  "w:setDay(d) local t = w:getTime() w:setTime(5250) return t == d * 1000"),
              "true");
    EXPECT_EQ(run("return Climate.setPollution(3.4e38), math.abs(Climate.pollution().value - 3.4e38) < 1e32"),
              "true\ttrue");
    EXPECT_EQ(run("return Worlds.current():setBlock({x = 0, y = 70, z = 0, dim = 1}, 't:stone'), "
                  "Worlds.current():getBlock({0, 70, 0, 1}).pos.dim"),
              "true\t1");
    tick();
    EXPECT_EQ(run("local w = Worlds.current() return w:getBlock({0, 70, 0}).id, w:getDimension(1):getBlock({0, 70, "
                  "0}).id"),
              "t:air\tt:stone");
}

TEST_F(ScriptModules, BlockObjectReadsTheCell) {
    chunk_load(0, chunk_pos_t{0, 0, 0});
    // Red 1, green 2, blue 3 with the present bit; an unshaped block has axis and spin.
    cell_set(0, 1, 50, 1, cell_word_make(stone_, 0, 1 | (2 << 2), 0x1000 | 1 | (2 << 4) | (3 << 8), 0, 0));
    EXPECT_EQ(run("local b = Worlds.current():getBlock({1, 50, 1}) "
                  "return b.id, b.color, b.fill, b.axis, b.spin, b.is_solid, b.is_empty, b.static.kind, b.pos.y"),
              "t:stone\t#123\t255\tX\t2\ttrue\tfalse\tstrata\t50");
    // A shaped block has neither axis nor spin; a block without a colour has no "color".
    cell_set(0, 2, 50, 1, cell_word_make(stone_, 1, 1, 0, 0, 0));
    EXPECT_EQ(run("local b = Worlds.current():getBlock({2, 50, 1}) return b.axis, b.spin, b.color"), "nil\tnil\tnil");
    EXPECT_EQ(error_of("Worlds.current():getBlock({2, 50, 1}):setLayer(1, 't:stone')"),
              "setLayer: not a layered strata block");
    // A full cell: its top slot is the main block, at 255 and 100 %.
    EXPECT_EQ(run("local l = Worlds.current():getBlock({1, 50, 1}):getLayer(16) "
                  "return l.id, l.top, l.percent, l.phase, l.is_empty, l.static.kind"),
              "t:stone\t255\t100\tsolid\tfalse\tstrata");
    EXPECT_EQ(error_of("Worlds.current():getBlock({1, 50, 1}):getLayer(17)"), "getLayer: index must be 1..16");
    EXPECT_EQ(run("return Worlds.current():getBlock({1, 50, 1}):setLayer(3, 't:stone', {phase = 'liquid'})"), "true");
    // An empty cell: fill 0, empty.
    cell_set(0, 3, 50, 1, cell_word_make(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(run("local b = Worlds.current():getBlock({3, 50, 1}) return b.index, b.fill, b.is_empty"), "0\t0\ttrue");

    // setColor with a text that is no colour clears the colour.
    EXPECT_EQ(run("return Worlds.current():getBlock({1, 50, 1}):setColor('red')"), "true");
    EXPECT_EQ(run("return Worlds.current():getBlock({1, 50, 1}).color"), "nil");
    EXPECT_EQ(run("local b = Worlds.current():getBlock({1, 50, 1}) b:setTemperature(100) "
                  "return math.floor(Worlds.current():getBlock({1, 50, 1}).temperature + 0.5)"),
              "100");

    struct Case {
        const char *lua;
        const char *error;
    };
    const Case cases[] = {
        {"local g = {} for i = 1, 17 do g[i] = {id = 't:fume', quantity = 1} end "
         "Worlds.current():getBlock({1, 50, 1}):setGases(g)",
         "setGases: at most 16 entries"},
        {"Worlds.current():getBlock({1, 50, 1}):setGases({{id = 't:fume', quantity = 70000}})",
         "setGases: quantity 70000 out of 0..65535"},
        {"Worlds.current():getBlock({1, 50, 1}):setGases({5})", "setGases: entry 1 is not a { id, quantity } table"},
        {"Worlds.current():getBlock({1, 50, 1}).setTemperature({}, 5)", "setTemperature: block has no position"},
        {"local b = Worlds.current():getBlock({1, 50, 1}) b.getLayer({pos = 'x'}, 1)",
         "getLayer: block has no position"},
        {"Worlds.current():getBlock({1, 50, 1}):soak('t:none')", "unknown block 't:none'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.lua), c.error) << c.lua;
    }
    EXPECT_EQ(run("return Worlds.current():getBlock({1, 50, 1}):setGases({{id = 't:fume', quantity = 5}})"), "true");
    EXPECT_EQ(run("local g = Worlds.current():getBlock({1, 50, 1}).gases return #g, g[1].id, g[1].quantity"),
              "1\tt:fume\t5");
    EXPECT_EQ(run("Worlds.current():getBlock({1, 50, 1}):setGases() "
                  "return #Worlds.current():getBlock({1, 50, 1}).gases"),
              "0");
    // No block entity: the entity calls answer nothing.
    EXPECT_EQ(run("local b = Worlds.current():getBlock({1, 50, 1}) return select('#', b:entity()), b.entityType"),
              "0\t");
}

TEST_F(ScriptModules, ClimateWeatherAndActionsArguments) {
    EXPECT_EQ(run("local m = Climate.map(0, 0, 0) return #m, #m[1], #m[3]"), "3\t3\t3");
    EXPECT_EQ(run("local m = Climate.map(0, 0, 100) return #m, #m[1], #m[129]"), "129\t129\t129");
    EXPECT_EQ(run("return Climate.map(0, 0, 1)[2]"), "...");
    EXPECT_EQ(run("return #Climate.forecast(0, 0, 0)"), "0");
    EXPECT_EQ(run("return #Climate.forecast(0, 0, 100) <= 32"), "true");
    // The radius is checked before the dimension.
    EXPECT_EQ(error_of("Weather.force(0, 0, 'clear', 10, 9, 9000)"), "force: radius must be 0..8192 blocks");
    EXPECT_EQ(run("return Weather.force(0, 0, 'clear', 10, 9, 100)"), "false");
    // Dimensions count from 1 here; a number past the last answers nil or false.
    EXPECT_EQ(run("return Climate.pollution(3), Climate.setPollution(1, 3), Climate.at(0, 0, 0)"), "nil\tfalse\tnil");
    EXPECT_EQ(run("Climate.setPollution(5) local p = Climate.pollution() return p.value, p.normalized, p.threshold"),
              "5\t0.5\t10");
    EXPECT_EQ(run("Climate.setGreenhouse(3, 2) return Climate.greenhouse(2).value, Climate.greenhouse(1).base"),
              "3\t1");
    // forceWind: no argument clears, nil and a direction pins only the direction.
    EXPECT_EQ(run("Weather.forceWind(nil, 1.5) local w = Weather.wind(0, 0) return w.speed_pinned, w.direction_pinned, "
                  "w.direction"),
              "false\ttrue\t1.5");
    EXPECT_EQ(run("Weather.forceWind() local w = Weather.wind(0, 0) return w.speed_pinned, w.direction_pinned"),
              "false\tfalse");
    EXPECT_EQ(error_of("Weather.forceWind(-1)"), "forceWind: speed must be >= 0");
    EXPECT_EQ(run("local l = Climate.list() local last = l[#l] return last.id, last.description, last.index > 0"),
              "t:climates/warm\t\ttrue");
    EXPECT_EQ(error_of("Actions.fire('t:none', 0, 0, 0)"), "unknown action 't:none'");
}

TEST_F(ScriptModules, EditsLandAtTheNextTickAndItemsAtOnce) {
    chunk_load(0, chunk_pos_t{0, 0, 0});
    EXPECT_EQ(run("return Worlds.current():setBlock({1, 50, 1}, 't:stone', {color = '#123'}, true)"), "true");
    EXPECT_EQ(run("return Worlds.current():getBlock({1, 50, 1}).id"), "t:air"); // queued, not applied yet
    tick();
    EXPECT_EQ(run("local b = Worlds.current():getBlock({1, 50, 1}) return b.id, b.color"), "t:stone\t#123");
    // A refused fill queues nothing; an accepted one queues every cell of the box.
    EXPECT_NE(error_of("Worlds.current():fillBlock({0, 52, 0}, {65536, 52, 0}, 't:stone')"), "");
    tick();
    EXPECT_EQ(run("return Worlds.current():getBlock({3, 52, 0}).id"), "t:air");
    EXPECT_EQ(run("return Worlds.current():fillBlock({3, 52, 0}, {0, 53, 1}, 't:stone')"), "16");
    tick();
    EXPECT_EQ(run("local w = Worlds.current() return w:getBlock({3, 52, 0}).id, w:getBlock({0, 53, 1}).id, "
                  "w:getBlock({4, 52, 0}).id"),
              "t:stone\tt:stone\tt:air");
    EXPECT_EQ(run("Worlds.current():clearBlock({3, 52, 0}) return true"), "true");
    tick();
    EXPECT_EQ(run("return Worlds.current():getBlock({3, 52, 0}).is_empty"), "true");

    // Dropped items act at once; a dimension object works in its own dimension.
    EXPECT_EQ(run("id = Worlds.current():spawnItem({5, 50, 5}, 't:chip', 3) return id ~= nil"), "true");
    EXPECT_EQ(run("local l = Worlds.current():items({5, 50, 5}, 0) return #l, l[1].item, l[1].count, l[1].id == id"),
              "1\tt:chip\t3\ttrue");
    EXPECT_EQ(run("return #Worlds.current():items({50, 50, 50}), #Worlds.current():getDimension(1):items()"), "0\t0");
    EXPECT_EQ(run("return Worlds.current():removeItem(id), Worlds.current():removeItem(id), "
                  "#Worlds.current():items()"),
              "true\tfalse\t0");
}
