// Script argument helpers: positions in both table forms, block floors, seeds round-tripping through
// strings, colours, and the fields of a block properties table, each leaving the Lua stack as it was.
#include "console/lua_util.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Each test gets its own Lua state, so the stack starts empty and absolute index 1 is the first
// value pushed. The exact stack heights checked below rely on that.
class LuaUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = luaL_newstate();
        ASSERT_NE(state_, nullptr);
        // The standard libraries are needed for expressions that call them, such as string.format.
        luaL_openlibs(state_);
    }
    void TearDown() override { lua_close(state_); }

    // Evaluates one Lua expression and leaves its value on the stack.
    void push(const std::string &expression) {
        const std::string chunk = "return " + expression;
        ASSERT_EQ(luaL_loadstring(state_, chunk.c_str()), 0) << expression;
        // Exactly one result is requested, so even "nil" takes up a stack slot. A failed assertion
        // returns from this helper alone; the calling test carries on.
        ASSERT_EQ(lua_pcall(state_, 0, 1, 0), 0) << lua_tostring(state_, -1);
    }

    lua_State *state_ = nullptr;
};

TEST_F(LuaUtilTest, PositionsInNamedAndArrayFormsReadAlike) {
    struct Case {
        const char *table;
        bool ok;
        double x, y, z;
        uint16_t dim;
    };
    // A numeric x selects the named form, and from then on the array part is not consulted. So {1,
    // 2, 3, x = 1} fails for want of y, while x = 'one' is no number and leaves the array form in
    // charge.
    const Case cases[] = {
        {"{x = 1, y = 2, z = 3, dim = 1}", true, 1, 2, 3, 1},
        {"{1, 2, 3, 1}", true, 1, 2, 3, 1},
        {"{x = 1.5, y = -2, z = 3}", true, 1.5, -2, 3, 0},              // no dimension: 0
        {"{4, 5, 6}", true, 4, 5, 6, 0},                                //
        {"{x = '7', y = '8.5', z = 9, dim = '2'}", true, 7, 8.5, 9, 2}, // numeric strings count
        {"{x = 1, y = 2, z = 3, dim = 'nether'}", true, 1, 2, 3, 0},    // a dimension that is no number: 0
        {"{x = 1, y = 2, z = 3, dim = 65535}", true, 1, 2, 3, 65535},   // the last dimension number
        {"{x = 1, y = 2, z = 3, dim = 65536}", false, 0, 0, 0, 0},      // no dimension, never cut to 0
        {"{x = 1, y = 2, z = 3, dim = 65537}", false, 0, 0, 0, 0},      // ... nor to 1
        {"{1, 2, 3, 0/0}", false, 0, 0, 0, 0},                          //
        {"{1, 2, 3, 1e300}", false, 0, 0, 0, 0},                        //
        {"{1, 2, 3, -1}", false, 0, 0, 0, 0},                           //
        {"{1, 2, 3, 1.5}", false, 0, 0, 0, 0},                          //
        {"{0/0, 1/0, -1e300}", true, NAN, INFINITY, -1e300, 0},         // any number: judged by the callers
        {"{1, 2, 3, x = 1}", false, 0, 0, 0, 0},                        // named form chosen, y missing
        {"{x = 1, z = 3, 1, 2, 3}", false, 0, 0, 0, 0},                 // ... not read as an array
        {"{x = 'one', 1, 2, 3}", true, 1, 2, 3, 0},                     // x no number: the array form
        {"{1, 2}", false, 0, 0, 0, 0},                                  //
        {"{1, 'two', 3}", false, 0, 0, 0, 0},                           //
        {"'1,2,3'", false, 0, 0, 0, 0},                                 //
        {"nil", false, 0, 0, 0, 0},                                     //
    };
    for (const Case &c : cases) {
        push(c.table);
        lua_pushinteger(state_, 99); // the helpers must cope with relative indices under other values
        // Marker values that no row expects, so a write on a failed read shows up.
        double xyz[3] = {-7, -7, -7};
        uint16_t dim = 77;
        // The table sits at -2 because 99 lies above it. A helper that pushes a field and then
        // reuses the relative index would look at the wrong value.
        EXPECT_EQ(console_lua_pos_get(state_, -2, xyz, &dim), c.ok) << c.table;
        EXPECT_EQ(lua_gettop(state_), 2) << c.table;
        // NaN compares unequal to itself, so that row needs isnan for x. Its infinite y and huge z
        // still compare normally.
        if (c.ok && std::isnan(c.x)) {
            EXPECT_TRUE(std::isnan(xyz[0])) << c.table;
            EXPECT_EQ(xyz[1], c.y) << c.table;
            EXPECT_EQ(xyz[2], c.z) << c.table;
        } else if (c.ok) {
            EXPECT_EQ(xyz[0], c.x) << c.table;
            EXPECT_EQ(xyz[1], c.y) << c.table;
            EXPECT_EQ(xyz[2], c.z) << c.table;
            EXPECT_EQ(dim, c.dim) << c.table;
        } else {
            EXPECT_EQ(xyz[0], -7) << "nothing is written on failure: " << c.table;
            EXPECT_EQ(dim, 77) << c.table;
        }
        lua_settop(state_, 0);
    }
}

TEST_F(LuaUtilTest, BlockPositionsFloorEachCoordinate) {
    // Flooring goes towards negative infinity: -0.5 becomes -1, where a plain cast to int would
    // give 0 and place the block one cell off. The exact -1.0 stays -1.
    push("{x = -0.5, y = -1.0, z = 0.9, dim = 3}");
    int32_t cell[3];
    uint16_t dim = 0;
    ASSERT_TRUE(console_lua_pos_get_block(state_, 1, cell, &dim));
    EXPECT_EQ(cell[0], -1);
    EXPECT_EQ(cell[1], -1);
    EXPECT_EQ(cell[2], 0);
    EXPECT_EQ(dim, 3);

    // Earlier values stay on the stack on purpose, so -1 addresses the newest table here, and the
    // height after the third push is 3.
    push("{2.7, -64.25, -65}");
    ASSERT_TRUE(console_lua_pos_get_block(state_, -1, cell, &dim));
    EXPECT_EQ(cell[0], 2);
    EXPECT_EQ(cell[1], -65);
    EXPECT_EQ(cell[2], -65);
    // dim still held 3 from the first read, so the 0 proves that a table without a dimension
    // overwrites it.
    EXPECT_EQ(dim, 0);

    push("{x = 1}");
    EXPECT_FALSE(console_lua_pos_get_block(state_, -1, cell, &dim));
    EXPECT_EQ(lua_gettop(state_), 3);
}

// A position the world cannot have is refused with its reason, never turned into cell 0 or a clamped cell; the
// limit is inclusive, and no limit reaches past the cells an i32 holds.
TEST_F(LuaUtilTest, BlockPositionsBeyondTheLimitOrNotFiniteAreRefused) {
    struct Case {
        const char *table;
        double limit;
        console_lua_pos_status_t status;
        int32_t x; // the floored x when read
    };
    // The limit applies to the coordinate before flooring: -2147483000.5 is half a unit past
    // 2147483000 and is refused, while 2147483000.75 equals its limit and floors to 2147483000.
    // With 1e300 as the limit, INT32_MAX takes over as the cap on both sides. A bad dimension is
    // reported ahead of a coordinate that is not finite, as the row with both shows.
    const Case cases[] = {
        {"{0/0, 70, 0}", 1e9, CONSOLE_LUA_POS_NOT_FINITE, 0},
        {"{0, 0/0, 0}", 1e9, CONSOLE_LUA_POS_NOT_FINITE, 0},
        {"{1/0, 70, 0}", 1e9, CONSOLE_LUA_POS_NOT_FINITE, 0},
        {"{0, 70, -1/0}", 1e9, CONSOLE_LUA_POS_NOT_FINITE, 0},
        {"{1e300, 70, 0}", 1e9, CONSOLE_LUA_POS_OUTSIDE, 0},
        {"{0, -1e300, 0}", 1e9, CONSOLE_LUA_POS_OUTSIDE, 0},
        {"{2147483647, 70, 0}", 2147483000.0, CONSOLE_LUA_POS_OUTSIDE, 0},
        {"{-2147483000.5, 70, 0}", 2147483000.0, CONSOLE_LUA_POS_OUTSIDE, 0},
        {"{-2147483000, 70, 0}", 2147483000.0, CONSOLE_LUA_POS_OK, -2147483000},
        {"{2147483000.75, 70, 0}", 2147483000.75, CONSOLE_LUA_POS_OK, 2147483000},
        {"{2147483647.5, 0, 0}", 1e300, CONSOLE_LUA_POS_OUTSIDE, 0}, // its floor fits, but past the cap
        {"{-2147483647.5, 0, 0}", 1e300, CONSOLE_LUA_POS_OUTSIDE, 0},
        {"{2147483647, 0, 0}", 1e300, CONSOLE_LUA_POS_OK, INT32_MAX},
        {"{-2147483647, 0, 0}", 1e300, CONSOLE_LUA_POS_OK, -INT32_MAX},
        {"{1, 2, 3, 65536}", 1e9, CONSOLE_LUA_POS_BAD_DIMENSION, 0},
        {"{0/0, 2, 3, 65536}", 1e9, CONSOLE_LUA_POS_BAD_DIMENSION, 0},
        {"{1, 2}", 1e9, CONSOLE_LUA_POS_MALFORMED, 0},
    };
    for (const Case &c : cases) {
        push(c.table);
        int32_t cell[3] = {-7, -7, -7};
        uint16_t dim = 77;
        // The caller passes the limit and gets a status naming the reason, unlike the boolean
        // reader tested further down.
        EXPECT_EQ(console_lua_pos_read_block(state_, -1, c.limit, cell, &dim), c.status) << c.table;
        if (c.status == CONSOLE_LUA_POS_OK) {
            EXPECT_EQ(cell[0], c.x) << c.table;
        } else {
            EXPECT_EQ(cell[0], -7) << "nothing is written on refusal: " << c.table;
            EXPECT_EQ(dim, 77) << c.table;
        }
        EXPECT_EQ(lua_gettop(state_), 1) << c.table;
        lua_settop(state_, 0);
    }
    // The boolean reader takes every cell of the i32 range and nothing else.
    const char *const refused[] = {"{0/0, 70, 0/0}", "{1e300, 0, 0}", "{0, 0, -1/0}", "{2147483648, 0, 0}"};
    // These rows cover not-a-number, infinity, a huge value and 2147483648, which is one past
    // INT32_MAX. Only the result is checked, so the cell needs no starting value.
    for (const char *table : refused) {
        push(table);
        int32_t cell[3];
        uint16_t dim = 0;
        EXPECT_FALSE(console_lua_pos_get_block(state_, -1, cell, &dim)) << table;
        lua_settop(state_, 0);
    }
}

TEST_F(LuaUtilTest, PushedPositionHasNamedFields) {
    console_lua_pos_push(state_, 1.25, -2, 3, 7);
    ASSERT_EQ(lua_gettop(state_), 1);
    // Storing the table as a global takes it off the stack and lets the next expression refer to
    // it by name.
    lua_setglobal(state_, "p");
    // The final 0 is #p: the pushed table has no array part, so scripts reach the coordinates
    // through x, y, z and dim.
    push("string.format('%g %g %g %d %d', p.x, p.y, p.z, p.dim, #p)");
    EXPECT_STREQ(lua_tostring(state_, -1), "1.25 -2 3 7 0");

    // What was pushed reads back as the same position.
    lua_getglobal(state_, "p");
    double xyz[3];
    uint16_t dim = 0;
    ASSERT_TRUE(console_lua_pos_get(state_, -1, xyz, &dim));
    EXPECT_EQ(xyz[0], 1.25);
    EXPECT_EQ(dim, 7);
}

TEST_F(LuaUtilTest, SeedsRoundTripThroughDecimalStrings) {
    // A Lua number is a double here and holds every integer exactly only up to 2^53, so seeds
    // travel as strings. The value 2^53 + 1 would already come back changed if it passed through a
    // number.
    const uint64_t seeds[] = {0,
                              1,
                              42,
                              (1ull << 53) + 1, // beyond what a Lua number holds exactly
                              0x7FFFFFFFFFFFFFFFull,
                              0x8000000000000000ull, // top bit set: prints as a negative number
                              0xFFFFFFFFFFFFFFFFull,
                              0xDEADBEEFCAFEF00Dull};
    for (uint64_t seed : seeds) {
        console_lua_seed_push(state_, seed);
        ASSERT_EQ(lua_type(state_, -1), LUA_TSTRING);
        uint64_t back = 0;
        EXPECT_TRUE(console_lua_seed_get(state_, -1, &back)) << seed;
        EXPECT_EQ(back, seed);
        lua_pop(state_, 1);
    }
    // The string is the signed reading of the same 64 bits: all bits set prints as -1, and the top
    // bit alone prints as the smallest signed value.
    console_lua_seed_push(state_, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_STREQ(lua_tostring(state_, -1), "-1");
    console_lua_seed_push(state_, 0x8000000000000000ull);
    EXPECT_STREQ(lua_tostring(state_, -1), "-9223372036854775808");
    lua_settop(state_, 0);

    struct Case {
        const char *value;
        bool ok;
        uint64_t seed;
    };
    // Strings must be a complete signed decimal number, with no spaces, fraction or trailing
    // letters. Numbers are cut towards zero instead, so -3.5 gives -3 and not -4. 2^63 is one more
    // than the largest signed 64-bit value and is refused.
    const Case cases[] = {
        {"'12345'", true, 12345},
        {"'-2'", true, static_cast<uint64_t>(-2)},
        {"12345.9", true, 12345},                  // numbers are truncated
        {"-3.5", true, static_cast<uint64_t>(-3)}, //
        {"2^53", true, 1ull << 53},                //
        {"'12x'", false, 0},                       // strings are parsed strictly
        {"' 12'", false, 0},                       //
        {"'1.5'", false, 0},                       //
        {"'99999999999999999999'", false, 0},      // out of range
        {"2^63", false, 0},                        // no signed 64-bit form
        {"0/0", false, 0},                         //
        {"true", false, 0},                        //
        {"{}", false, 0},                          //
        {"nil", false, 0},                         //
    };
    for (const Case &c : cases) {
        push(c.value);
        uint64_t out = 77;
        EXPECT_EQ(console_lua_seed_get(state_, -1, &out), c.ok) << c.value;
        // A refused value must leave the output alone, hence the 77 that has to survive.
        EXPECT_EQ(out, c.ok ? c.seed : 77) << c.value;
        EXPECT_EQ(lua_gettop(state_), 1);
        lua_settop(state_, 0);
    }
    // The string is valid, so it is the missing output pointer that causes the refusal.
    push("'5'");
    EXPECT_FALSE(console_lua_seed_get(state_, -1, nullptr));
}

TEST_F(LuaUtilTest, ColoursPackFourBitsPerChannelWithThePresentBit) {
    struct Case {
        const char *text;
        uint16_t packed;
    };
    // Red sits in the lowest four bits, green in the next four, blue above them, and 0x1000 marks
    // a colour as present. For #f80 that is 0x1000 + 0x080 + 0x00F = 0x108F. The mark keeps black,
    // 0x1000, apart from 0, which means no colour.
    const Case cases[] = {
        {"#f80", 0x108F}, {"#F80", 0x108F}, {"#ff8800", 0x18FF}, // six digits: only the first three count
        {"#000", 0x1000}, {"#abc", 0x1CBA}, {"#g00", 0},         //
        {"#f8", 0},       {"f80", 0},       {"", 0},             //
    };
    for (const Case &c : cases) {
        EXPECT_EQ(console_lua_color_parse(c.text), c.packed) << c.text;
    }
    EXPECT_EQ(console_lua_color_parse(nullptr), 0);

    struct Props {
        const char *table;
        uint16_t packed;
    };
    // A valid color wins over paint: #001 has blue 1 and packs to 0x1100. A color that does not
    // parse does not block paint.
    const Props props[] = {
        {"{color = '#f80'}", 0x108F},
        {"{paint = '#f80'}", 0x108F},
        {"{color = '#001', paint = '#f80'}", 0x1100}, // color first
        {"{color = 'red', paint = '#f80'}", 0x108F},  // an invalid color falls back to paint
        {"{color = 123, paint = 'x'}", 0},
        {"{}", 0},
        {"'#f80'", 0}, // not a table
    };
    for (const Props &p : props) {
        push(p.table);
        EXPECT_EQ(console_lua_props_color(state_, -1), p.packed) << p.table;
        EXPECT_EQ(lua_gettop(state_), 1);
        lua_settop(state_, 0);
    }
}

TEST_F(LuaUtilTest, PropertiesTableFields) {
    push("{temperature = 20, axis = 'X', spin = 5, phase = 'Liquid', glow = 0, dull = false}");
    // Celsius goes in and Kelvin comes out. The expectation repeats the float addition instead of
    // giving 293.15, so that both sides round alike.
    EXPECT_EQ(console_lua_props_temperature(state_, -1), 20.0f + 273.15f);
    // The low two bits hold the axis, with x as 1, z as 2 and y as 0, and the spin starts at bit
    // 2, modulo 4. Here spin 5 becomes 1, so the result is 1 + 4 = 5.
    EXPECT_EQ(console_lua_props_axis(state_, -1), 1 | 1 << 2);
    EXPECT_EQ(console_lua_props_phase(state_, -1), 1);
    EXPECT_TRUE(console_lua_props_flag(state_, -1, "glow")) << "0 is true in Lua";
    EXPECT_FALSE(console_lua_props_flag(state_, -1, "dull"));
    EXPECT_FALSE(console_lua_props_flag(state_, -1, "absent"));
    EXPECT_FALSE(console_lua_props_flag(state_, -1, nullptr));
    EXPECT_EQ(lua_gettop(state_), 1);
    lua_settop(state_, 0);

    struct Case {
        const char *table;
        float kelvin;
        uint8_t axis;
        uint8_t phase;
    };
    // Words are accepted by their beginning, so 'zebra' counts as z and 's' as a solid. An
    // unusable temperature gives 0, the same as an absent one. Spin 3 on axis z packs as 2 + 12 =
    // 14. A value that is not a table yields 0 from all three readers.
    const Case cases[] = {
        {"{}", 0.0f, 0, 0},
        {"{temperature = '-273.15', axis = 'y', phase = 'gas'}", -273.15f + 273.15f, 0, 2},
        {"{temperature = 'hot', axis = 'z', spin = 3, phase = 's'}", 0.0f, 2 | 3 << 2, 0},
        {"{axis = 'zebra', spin = -1, phase = ''}", 0.0f, 2 | 3 << 2, 0}, // -1 modulo 4 is 3
        {"{axis = '', spin = 4.9, phase = 'Gas'}", 0.0f, 0, 2},
        {"{axis = 1, spin = 'two', phase = 1}", 0.0f, 0, 0},
        {"nil", 0.0f, 0, 0},
    };
    for (const Case &c : cases) {
        // The stack is cleared after each row, so the table is at absolute index 1 every time.
        push(c.table);
        EXPECT_EQ(console_lua_props_temperature(state_, 1), c.kelvin) << c.table;
        EXPECT_EQ(console_lua_props_axis(state_, 1), c.axis) << c.table;
        EXPECT_EQ(console_lua_props_phase(state_, 1), c.phase) << c.table;
        EXPECT_EQ(lua_gettop(state_), 1);
        lua_settop(state_, 0);
    }
}

} // namespace
