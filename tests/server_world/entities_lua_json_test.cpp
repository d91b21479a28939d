// The Lua-JSON bridge: Lua values to JSON text and JSON text to Lua values, with its depth and size limits.
#include "engine/platform/mem.h"
#include "server/lua_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <lua.hpp>
#include <string>

namespace {

class LuaJsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = luaL_newstate();
        ASSERT_NE(state_, nullptr);
        luaL_openlibs(state_);
    }
    void TearDown() override { lua_close(state_); }

    // Evaluates the expression and leaves its value on the stack.
    void eval(const std::string &expression) {
        std::string chunk = "return " + expression;
        ASSERT_EQ(luaL_dostring(state_, chunk.c_str()), 0) << lua_tostring(state_, -1);
    }

    // The expression's value as compact JSON text; "<fail>" when the encoder refuses it.
    std::string encode(const std::string &expression) {
        eval(expression);
        size_t length = 0;
        char *text = lua_json_encode_alloc(state_, -1, &length);
        lua_pop(state_, 1);
        if (!text) {
            return "<fail>";
        }
        std::string out(text, length);
        mem_free(text);
        return out;
    }

    // Decodes the JSON into the global v and runs the Lua check, which must return true.
    void decoded(const std::string &json, const std::string &check) {
        EXPECT_TRUE(lua_json_decode_push(state_, json.data(), json.size())) << json;
        lua_setglobal(state_, "v");
        std::string chunk = "return " + check;
        ASSERT_EQ(luaL_dostring(state_, chunk.c_str()), 0) << lua_tostring(state_, -1);
        EXPECT_TRUE(lua_toboolean(state_, -1)) << json << " fails " << check;
        lua_pop(state_, 1);
    }

    lua_State *state_ = nullptr;
};

TEST_F(LuaJsonTest, LuaValuesBecomeJson) {
    struct row_t {
        const char *lua;
        const char *json;
    };
    const row_t rows[] = {
        {"{1, 2, 3}", "[1,2,3]"},
        {"{1, 2, x = 3}", "{\"x\":3}"},
        {"{}", "{}"},
        {"{[1.5] = 1, [-1] = 2}", "{}"},
        {"{a = {b = {true, false}}}", "{\"a\":{\"b\":[true,false]}}"},
        {"{f = print}", "{\"f\":null}"},
        {"{coroutine.create(print)}", "[null]"},
        {"3.0", "3"},
        {"-0.0", "0"},
        {"0.5", "0.5"},
        {"-12", "-12"},
        {"2^53", "9007199254740992"},
        {"2^63 - 1024", "9223372036854774784"},
        {"2^63", "9223372036854776000.0"},
        {"-(2^63)", "-9223372036854776000.0"},
        {"2^70", "1.1805916207174114e21"},
        {"'a\\0b'", "\"a\""},
        {"{['k\\0x'] = 1}", "{\"k\":1}"},
        {"'caf\\195\\169 \"q\"'", "\"café \\\"q\\\"\""},
        {"nil", "null"},
        {"0/0", "<fail>"},
        {"{x = 1/0}", "<fail>"},
    };
    for (const row_t &row : rows) {
        EXPECT_EQ(encode(row.lua), row.json) << row.lua;
    }
}

TEST_F(LuaJsonTest, NumbersOutsideTheIntegerRangeStayReal) {
    json_document_t document = json_document_make();
    for (const char *expression : {"0/0", "1/0", "-1/0", "2^63", "-(2^63)", "1e300"}) {
        eval(expression);
        json_value_t value;
        ASSERT_TRUE(lua_json_from(state_, -1, &document, &value)) << expression;
        lua_pop(state_, 1);
        EXPECT_TRUE(value.IsDouble()) << expression;
        EXPECT_FALSE(value.IsInt64()) << expression;
    }
    eval("-(2^63) + 1024");
    json_value_t value;
    ASSERT_TRUE(lua_json_from(state_, -1, &document, &value));
    EXPECT_TRUE(value.IsInt64());
    EXPECT_EQ(value.GetInt64(), INT64_MIN + 1024);
}

TEST_F(LuaJsonTest, DeepAndCyclicTablesEndInNull) {
    // Twenty levels: tables keep depths 0 to 16; the value at depth 17 becomes null.
    ASSERT_EQ(luaL_dostring(state_, "deep = {} local t = deep for i = 1, 20 do t.n = {} t = t.n end "
                                    "loop = {name = 'x'} loop.self = loop"),
              0);
    std::string deep = encode("deep");
    std::string expected;
    for (int i = 0; i < 17; ++i) {
        expected += "{\"n\":";
    }
    expected += "null";
    for (int i = 0; i < 17; ++i) {
        expected += "}";
    }
    EXPECT_EQ(deep, expected);
    std::string loop = encode("loop");
    EXPECT_NE(loop, "<fail>");
    EXPECT_NE(loop.find("null"), std::string::npos);
}

TEST_F(LuaJsonTest, SparseTablesFollowTheLengthOperator) {
    // Keys 1 and 3: an array with a hole when the length reads 3, an object without members when it reads 1.
    eval("(function() local t = {1, 2, 3} t[2] = nil return t end)()");
    size_t n = lua_objlen(state_, -1);
    size_t length = 0;
    char *text = lua_json_encode_alloc(state_, -1, &length);
    lua_pop(state_, 1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, n == 3 ? "[1,null,3]" : "{}") << "length " << n;
    mem_free(text);
}

TEST_F(LuaJsonTest, JsonValuesBecomeLua) {
    decoded(R"({"a": [1, null, 2]})", "v.a[1] == 1 and v.a[2] == nil and v.a[3] == 2");
    decoded(R"({"k": 1, "k": 2})", "v.k == 2");
    decoded(R"({"s": "x", "t": true, "f": false, "n": null, "r": 0.25})",
            "v.s == 'x' and v.t == true and v.f == false and v.n == nil and v.r == 0.25");
    decoded(R"({"big": 18446744073709551615, "neg": -9223372036854775808})", "v.big > 1.8e19 and v.neg < -9.2e18");
    decoded(R"([[], {}])", "type(v[1]) == 'table' and next(v[1]) == nil and type(v[2]) == 'table'");
    decoded("7", "v == 7");
}

// The bridge's allocator record is one shared record over the quiet allocation functions: a document built on it
// takes a converted value, and blocks it hands out grow keeping their bytes.
TEST_F(LuaJsonTest, DocumentsOnTheBridgeAllocatorHoldConvertedValues) {
    json_allocator_t *alc = lua_json_alc();
    ASSERT_NE(alc, nullptr);
    EXPECT_EQ(alc, lua_json_alc());
    EXPECT_EQ(alc->Malloc(0), nullptr);
    char *block = static_cast<char *>(alc->Malloc(4));
    ASSERT_NE(block, nullptr);
    memcpy(block, "abc", 4);
    block = static_cast<char *>(alc->Realloc(block, 4, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    json_allocator_t::Free(block);

    json_document_t document(alc, JSON_STACK_CAPACITY, alc);
    json_value_t value;
    eval("{name = 'oven', slots = {1, 2}}");
    ASSERT_TRUE(lua_json_from(state_, -1, &document, &value));
    lua_pop(state_, 1);
    ASSERT_TRUE(value.IsObject());
    EXPECT_STREQ(value["name"].GetString(), "oven");
    EXPECT_EQ(value["slots"].Size(), 2u);
}

TEST_F(LuaJsonTest, RoundTripKeepsTheState) {
    std::string text = encode("{count = 3, name = 'oven', slots = {{item = 't:coal', count = 2}, {item = 't:ore', "
                              "count = 1}}, flags = {lit = true}, ratio = 0.75}");
    ASSERT_NE(text, "<fail>");
    decoded(text, "v.count == 3 and v.name == 'oven' and #v.slots == 2 and v.slots[2].item == 't:ore' and "
                  "v.slots[1].count == 2 and v.flags.lit == true and v.ratio == 0.75");
}

// Every number a state holds reads back as the same double, however many digits it was written with: a
// saved state does not drift from one save to the next. Numbers below a double's range read as zero; those
// beyond it have no double and fail the decode.
TEST_F(LuaJsonTest, NumbersReadBackExactly) {
    for (const char *expression :
         {"9.999999999999999e26", "1e27", "0.1 + 0.2", "2^53 + 1", "-1.7976931348623157e308", "5e-324", "1/3"}) {
        SCOPED_TRACE(expression);
        std::string text = encode("{x = " + std::string(expression) + "}");
        ASSERT_NE(text, "<fail>");
        decoded(text, "v.x == " + std::string(expression));
        EXPECT_EQ(encode("v"), text) << "written again the same";
    }
    decoded("{\"x\": 1000000000000000001390459498}", "v.x == 1e27");
    decoded("{\"x\": 1e-400, \"y\": -0.0000e-5000}", "v.x == 0 and v.y == 0");
    EXPECT_FALSE(lua_json_decode_push(state_, "[1e400]", 7));
    lua_pop(state_, 1);
}

TEST_F(LuaJsonTest, SizeLimitsFailBothWays) {
    lua_json_limits_t small = {LUA_JSON_DEPTH_MAX, 4096};
    json_document_t document = json_document_make();
    eval("(function() local t = {} for i = 1, 1000 do t[i] = i end return t end)()");
    json_value_t value;
    EXPECT_FALSE(lua_json_from(state_, -1, &document, &value, &small));
    EXPECT_TRUE(value.IsNull());
    lua_pop(state_, 1);
    // A huge length with a few keys is refused before anything is reserved for it.
    eval("(function() local t = {} t[1] = 1 t[2^30] = 2 for i = 2, 40 do t[i] = i end return t end)()");
    json_value_t sparse;
    bool converted = lua_json_from(state_, -1, &document, &sparse);
    lua_pop(state_, 1);
    EXPECT_TRUE(!converted || sparse.IsObject());

    std::string big = "[";
    for (int i = 0; i < 1000; ++i) {
        big += (i ? ",\"" : "\"") + std::string(40, 'x') + "\"";
    }
    big += "]";
    json_document_t parsed = json_document_make();
    parsed.Parse(big.c_str());
    int top = lua_gettop(state_);
    EXPECT_FALSE(lua_json_push(state_, &parsed, &small));
    EXPECT_EQ(lua_gettop(state_), top + 1);
    EXPECT_TRUE(lua_isnil(state_, -1));
    lua_pop(state_, 1);
    EXPECT_TRUE(lua_json_push(state_, &parsed));
    EXPECT_EQ(lua_objlen(state_, -1), 1000u);
    lua_pop(state_, 1);

    // Depth going in: levels past the limit are nil.
    std::string nested;
    for (int i = 0; i < 100; ++i) {
        nested += "[";
    }
    nested += "1";
    for (int i = 0; i < 100; ++i) {
        nested += "]";
    }
    EXPECT_TRUE(lua_json_decode_push(state_, nested.data(), nested.size()));
    lua_setglobal(state_, "v");
    ASSERT_EQ(luaL_dostring(state_, "local d, t = 0, v while type(t) == 'table' do d = d + 1 t = t[1] end return d"),
              0);
    EXPECT_EQ(lua_tointeger(state_, -1), static_cast<lua_Integer>(LUA_JSON_PUSH_DEPTH_MAX));
    lua_pop(state_, 1);
    EXPECT_FALSE(lua_json_decode_push(state_, "{\"a\":", 5));
    EXPECT_TRUE(lua_isnil(state_, -1));
    lua_pop(state_, 1);
}

} // namespace
