// View models of windows: "$" paths, reads and writes, the JSON merge, capped lists with their revision
// counters, scopes, `when` conditions and the conversions between Lua and JSON.
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "ui_lua_fixture.h"

#include <lua.hpp>

#include <string>

namespace {

constexpr uint64_t WM = 7; // the window of every test

class UiLuaModel : public UiLuaFixture {
protected:
    void SetUp() override {
        UiLuaFixture::SetUp();
        ui_lua_window_open(WM, "base:ui/plain", nullptr);
        ui_lua_model_set_json(WM, R"({"a": 1, "s": "str", "t": true, "f": false, "zero": 0, "half": 2.5,
            "big": 1e20, "numtext": "12", "items": [{"name": "x", "n": 1}, {"name": "y", "n": "2"}],
            "stats": {"hp": 10}, "mode": "edit", "count": 5, "empty": ""})");
    }
};

} // namespace

TEST_F(UiLuaModel, PathsReadFromTheModelOrTheInnermostScopeElement) {
    const std::string name63(63, 'n');
    const std::string name64(64, 'n');
    ui_lua_model_set_json(WM, ("{\"" + name63 + "\": \"ok63\", \"" + name64 + "\": \"ok64\"}").c_str());
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"$.a", "1"},
        {"$$.a", "1"},
        {"$.items[2].name", "y"},
        {"$.items[1].n", "1"},
        {"$.stats.hp", "10"},
        {"$." + name63, "ok63"},
        // Everything malformed reads as absent.
        {"$." + name64, "<absent>"},
        {"$.items[x]", "<absent>"},
        {"$.items[2", "<absent>"},
        {"$.items[]", "<absent>"},
        {"$.items[2]x", "<absent>"},
        {"$.a..b", "<absent>"},
        {"$.", "<absent>"},
        {"$a", "<absent>"},
        {"a", "<absent>"},
        {"", "<absent>"},
        {"$.items[0].name", "<absent>"},
        {"$.items[3].name", "<absent>"},
        {"$.a.b", "<absent>"}, // a step through a number
        {"$.s.len", "<absent>"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text(WM, c.path.c_str()), c.expected) << c.path;
    }
    EXPECT_EQ(ui_lua_bind_length(WM, "$"), 0u); // the model is a table without array part
    EXPECT_EQ(ui_lua_bind_length(WM, "$$.items"), 2u);
    EXPECT_EQ(ui_lua_bind_length(WM, "$.a"), 0u);

    // Inside a list element "$" starts at the element, "$$" still at the model.
    ui_lua_scope_push(WM, "$.items", 2);
    EXPECT_EQ(text(WM, "$.name"), "y");
    EXPECT_EQ(text(WM, "$$.a"), "1");
    EXPECT_EQ(text(WM, "$.a"), "<absent>");
    uint8_t truth = 0;
    EXPECT_TRUE(ui_lua_bind_bool(WM, "$", &truth)); // "$" alone is the element itself
    EXPECT_EQ(truth, 1);
    ui_lua_scope_push(WM, "$$.stats", 1); // not a list: the level has no element
    EXPECT_FALSE(ui_lua_bind_bool(WM, "$", &truth));
    EXPECT_EQ(text(WM, "$$.stats.hp"), "10");
    ui_lua_scope_pop();
    EXPECT_EQ(text(WM, "$.name"), "y");
    ui_lua_scope_pop();
    EXPECT_EQ(text(WM, "$.name"), "<absent>");
    EXPECT_EQ(text(WM, "$.a"), "1");
}

TEST_F(UiLuaModel, ReadsConvertAsWidgetsExpect) {
    // Text: integral numbers without decimals, others with two.
    EXPECT_EQ(text(WM, "$.a"), "1");
    EXPECT_EQ(text(WM, "$.half"), "2.50");
    EXPECT_EQ(text(WM, "$.big"), "100000000000000000000.00"); // beyond the integers of %lld
    EXPECT_EQ(text(WM, "$.t"), "true");
    EXPECT_EQ(text(WM, "$.f"), "false");
    EXPECT_EQ(text(WM, "$.s"), "str");
    char out[8] = "junk";
    EXPECT_FALSE(ui_lua_bind_string(WM, "$.stats", out, sizeof(out))); // a table
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(ui_lua_bind_string(WM, "$.items[1].name", out, 2)); // cut to the buffer
    EXPECT_STREQ(out, "x");

    struct NumberCase {
        const char *path;
        bool ok;
        double value;
    } numbers[] = {
        {"$.a", true, 1.0},      {"$.numtext", true, 12.0}, {"$.t", true, 1.0},
        {"$.f", true, 0.0},      {"$.s", false, -1.0},      {"$.stats", false, -1.0},
        {"$.none", false, -1.0}, {"$.half", true, 2.5},     {"$.empty", false, -1.0},
    };
    for (const NumberCase &c : numbers) {
        double value = -1.0;
        EXPECT_EQ(ui_lua_bind_number(WM, c.path, &value), c.ok) << c.path;
        EXPECT_EQ(value, c.value) << c.path; // unchanged on failure
    }

    // Truth: 0 and "" are true; a missing value is false and reports absent.
    struct BoolCase {
        const char *path;
        bool present;
        uint8_t truth;
    } bools[] = {{"$.zero", true, 1}, {"$.empty", true, 1}, {"$.f", true, 0}, {"$.none", false, 0}, {"x", false, 0}};
    for (const BoolCase &c : bools) {
        uint8_t truth = 9;
        EXPECT_EQ(ui_lua_bind_bool(WM, c.path, &truth), c.present) << c.path;
        EXPECT_EQ(truth, c.truth) << c.path;
    }
}

TEST_F(UiLuaModel, WritesGoToTheContainerBeforeTheLastDot) {
    ui_lua_bind_set_number(WM, "$.stats.hp", 42);
    EXPECT_EQ(text(WM, "$.stats.hp"), "42");
    ui_lua_bind_set_number(WM, "$.missing.hp", 1); // no container: nothing happens
    EXPECT_EQ(text(WM, "$.missing"), "<absent>");
    ui_lua_bind_set_bool(WM, "$.flag", 1);
    EXPECT_EQ(text(WM, "$.flag"), "true");
    ui_lua_bind_set_string(WM, "$$.title", nullptr);
    EXPECT_EQ(text(WM, "$.title"), "");
    // The field name after the last dot is taken literally.
    ui_lua_bind_set_string(WM, "$.list[1]", "lit");
    EXPECT_NE(dump(WM).find("\"list[1]\": \"lit\""), std::string::npos);
    // Paths without a container or a field, or not starting with "$", write nothing.
    for (const char *path : {"flag2", "$", "$.", "$$", "stats.hp"}) {
        ui_lua_bind_set_number(WM, path, 9);
    }
    EXPECT_EQ(text(WM, "$.stats.hp"), "42");
    EXPECT_EQ(text(WM, "$.flag2"), "<absent>");

    // Inside a scope "$." writes the element's field, "$$." the model's.
    ui_lua_scope_push(WM, "$.items", 1);
    ui_lua_bind_set_string(WM, "$.name", "changed");
    ui_lua_bind_set_string(WM, "$$.name", "model");
    ui_lua_scope_pop();
    EXPECT_EQ(text(WM, "$.items[1].name"), "changed");
    EXPECT_EQ(text(WM, "$.name"), "model");
}

TEST_F(UiLuaModel, MergeReplacesNamedFieldsWholeAndNullRemovesThem) {
    ui_lua_model_set_json(WM, R"({"stats": {"mp": 3}, "s": null})");
    EXPECT_EQ(text(WM, "$.stats.hp"), "<absent>"); // replaced whole, not merged deeply
    EXPECT_EQ(text(WM, "$.stats.mp"), "3");
    EXPECT_EQ(text(WM, "$.s"), "<absent>");
    EXPECT_EQ(text(WM, "$.a"), "1"); // not named: stays

    // Anything but a JSON object changes nothing.
    std::string before = dump(WM);
    for (const char *json : {"[1, 2]", "\"text\"", "3", "{\"a\": ", "", "null"}) {
        ui_lua_model_set_json(WM, json);
        ui_lua_model_seed(WM, json);
    }
    ui_lua_model_set_json(WM, nullptr);
    ui_lua_model_set_json(WM, (std::string(600, '[') + std::string(600, ']')).c_str());
    EXPECT_EQ(dump(WM), before);

    // Null elements of arrays become false; null members leave their key absent.
    ui_lua_model_seed(WM, R"({"arr": [1, null, 3], "obj": {"k": null, "v": 1}})");
    EXPECT_EQ(ui_lua_bind_length(WM, "$.arr"), 3u);
    EXPECT_EQ(text(WM, "$.arr[2]"), "false");
    EXPECT_EQ(text(WM, "$.obj.k"), "<absent>");
    EXPECT_EQ(text(WM, "$.obj.v"), "1");

    // Numbers read as the very doubles their texts name, so that a dump merged again gives the same model;
    // numbers beyond any double refuse the text, ones that round to zero read as zero.
    ui_lua_model_set_json(WM, R"({"n": 11e23, "tiny": 1e-400})");
    double number = 0.0;
    ASSERT_TRUE(ui_lua_bind_number(WM, "$.n", &number));
    EXPECT_EQ(number, 1.1e24);
    ASSERT_TRUE(ui_lua_bind_number(WM, "$.tiny", &number));
    EXPECT_EQ(number, 0.0);
    // (the same document: members of a table come out in the order the table holds them)
    json_document_t once = json_document_make();
    once.Parse(dump(WM).c_str());
    ui_lua_model_set_json(WM, dump(WM).c_str());
    json_document_t twice = json_document_make();
    twice.Parse(dump(WM).c_str());
    ASSERT_FALSE(once.HasParseError());
    EXPECT_TRUE(once == twice) << dump(WM);
    ui_lua_model_set_json(WM, R"({"n": 1e400})");
    ASSERT_TRUE(ui_lua_bind_number(WM, "$.n", &number));
    EXPECT_EQ(number, 1.1e24);

    // A script that replaced its model with something else gets a fresh table.
    ASSERT_TRUE(ui_lua_action(WM, "win.model = 5", nullptr));
    ui_lua_model_set_json(WM, R"({"a": 2})");
    EXPECT_EQ(text(WM, "$.a"), "2");
}

TEST_F(UiLuaModel, ArrayPushKeepsTheNewestEntriesAndCountsRevisions) {
    const char *keys[] = {"text", "kind"};
    for (int i = 1; i <= 1001; ++i) {
        std::string line = "line " + std::to_string(i);
        const char *values[] = {line.c_str(), nullptr};
        ui_lua_model_array_push(WM, "$.lines", keys, values, 2, 1000);
    }
    EXPECT_EQ(ui_lua_bind_length(WM, "$.lines"), 1000u);
    EXPECT_EQ(text(WM, "$.lines[1].text"), "line 2");
    EXPECT_EQ(text(WM, "$.lines[1000].text"), "line 1001");
    EXPECT_EQ(text(WM, "$.lines[1000].kind"), ""); // a null value is stored as ""
    EXPECT_EQ(text(WM, "$.lines[1001]"), "<absent>");
    EXPECT_EQ(text(WM, "$.lines_rev"), "1001");

    // Without a cap the list keeps everything; inside a scope the name is still the model's field.
    ui_lua_scope_push(WM, "$.items", 1);
    const char *values[] = {"a"};
    ui_lua_model_array_push(WM, "$.log", keys, values, 1, 0);
    ui_lua_model_array_push(WM, "$.log", keys, values, 1, 0);
    ui_lua_scope_pop();
    EXPECT_EQ(ui_lua_bind_length(WM, "$.log"), 2u);
    EXPECT_EQ(text(WM, "$.log_rev"), "2");
    EXPECT_EQ(text(WM, "$.items[1].log"), "<absent>");

    // A counter a script broke restarts from 0; a field that is not a list becomes one.
    ASSERT_TRUE(ui_lua_action(WM, "win.model.log_rev = 'x'; win.model.s = 3", nullptr));
    ui_lua_model_array_push(WM, "$.log", keys, values, 1, 0);
    EXPECT_EQ(text(WM, "$.log_rev"), "1");
    ui_lua_model_array_push(WM, "$.s", keys, values, 1, 0);
    EXPECT_EQ(ui_lua_bind_length(WM, "$.s"), 1u);

    // Paths that do not name a top-level field do nothing.
    std::string before = dump(WM);
    for (const char *path : {"$$.lines", "$.a.b", "$.a[1]", "lines", "$.", "$"}) {
        ui_lua_model_array_push(WM, path, keys, values, 1, 0);
    }
    EXPECT_EQ(dump(WM), before);
}

TEST_F(UiLuaModel, ArrayEachHandsOverEveryElement) {
    struct Seen {
        std::vector<std::string> names;
        std::vector<double> numbers;
        std::vector<uint32_t> indices;
    } seen;
    uint32_t count = ui_lua_array_each(
        WM, "$.items",
        [](void *user, uint32_t index, const ui_lua_element_t *element) {
            auto *s = static_cast<Seen *>(user);
            char name[8];
            double number = -1;
            s->names.push_back(ui_lua_element_string(element, "name", name, sizeof(name)) ? name : "-");
            ui_lua_element_number(element, "n", &number); // "2" counts as a number
            s->numbers.push_back(number);
            s->indices.push_back(index);
            if (index == 0) {
                EXPECT_FALSE(ui_lua_element_string(element, "n", name, sizeof(name))); // no number-to-text
            }
        },
        &seen);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(seen.numbers, (std::vector<double>{1, 2}));
    EXPECT_EQ(seen.indices, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(ui_lua_array_each(WM, "$.a", nullptr, nullptr), 0u);
    EXPECT_EQ(ui_lua_array_each(WM, "$.items", nullptr, nullptr), 2u);
}

TEST_F(UiLuaModel, ScopesNestToSixteenLevelsAndEveryPopMatchesItsPush) {
    ui_lua_model_set_json(WM, R"({"deep": [{"v": 1}]})");
    for (int i = 0; i < 20; ++i) {
        ui_lua_scope_push(WM, i == 0 ? "$.deep" : "$$.deep", 1);
    }
    EXPECT_EQ(ui_lua_scope_depth(), 20);
    EXPECT_EQ(text(WM, "$.v"), "<absent>"); // levels past the limit keep no element
    for (int i = 0; i < 4; ++i) {
        ui_lua_scope_pop();
    }
    EXPECT_EQ(text(WM, "$.v"), "1"); // the sixteenth level is the list element again
    for (int i = 0; i < 16; ++i) {
        ui_lua_scope_pop();
    }
    EXPECT_EQ(ui_lua_scope_depth(), 0);
    ui_lua_scope_pop(); // nothing to pop
    EXPECT_EQ(ui_lua_scope_depth(), 0);
    EXPECT_EQ(text(WM, "$.a"), "1");
}

TEST_F(UiLuaModel, WhenConditions) {
    ui_lua_model_set_json(WM, R"({"open": true, "closed": false, "nothing": null, "count": 5, "ctext": "5",
        "mode": "edit", "quoted": "a b"})");
    struct Case {
        const char *condition;
        bool expected;
    } cases[] = {
        {"", true},
        {"   ", true},
        {"$.open", true},
        {"not $.open", false},
        {"not $.closed", true},
        {"$.missing", false},
        {"not $.missing", true},
        {"$.zero", true}, // 0 is true in Lua
        {"$.empty", true},
        {"not", false},
        {"$.count >= 3", true},
        {"$.count >= 6", false},
        {"$.count > 4.5", true},
        {"$.count < 5", false},
        {"$.count <= 5", true},
        {"$.ctext >= 5", true}, // numeric strings compare as numbers
        {"$.mode < 5", false},  // a text that is not a number
        {"$.mode == 'edit'", true},
        {"$.mode == \"edit\"", true},
        {"$.mode == edit", true}, // a bare word is itself
        {"$.mode != 'edit'", false},
        {"$.mode ~= 'view'", true},
        {"$.count == 5", true},
        {"$.ctext == 5", false}, // equality does not convert
        {"$.quoted == 'a b'", true},
        {"$.open == true", true},
        {"$.missing == nil", true},
        {"$.count <> 5", false},   // unknown operator
        {"$.open $.count", false}, // two operands without an operator
        {"not $.open $.count", true},
        {"not $.count == 5", true},
        {"$.count   ==    5   trailing words", true},
        {"  $.open  ", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ui_lua_when(WM, c.condition), c.expected) << "'" << c.condition << "'";
    }
    EXPECT_TRUE(ui_lua_when(WM, nullptr));
    // A token of 96 characters makes the condition false; 95 are still read.
    EXPECT_FALSE(ui_lua_when(WM, ("not $." + std::string(94, 'x')).c_str()));
    EXPECT_TRUE(ui_lua_when(WM, ("not $." + std::string(93, 'x')).c_str()));
    // Any condition on a window without a Lua side is false; an empty one is still true.
    EXPECT_FALSE(ui_lua_when(999, "not $.open"));
    EXPECT_FALSE(ui_lua_when(999, "1 == 1"));
    EXPECT_TRUE(ui_lua_when(999, ""));
}

TEST_F(UiLuaModel, LuaBecomesJsonByTheModelRules) {
    ASSERT_TRUE(ui_lua_action(WM,
                              "win.model = {n = 1.5, b = true, s = 'q\"', _private = 1, arr = {1, nil, 3}, "
                              "mixed = {1, 2, x = 3}, fn = print, [5] = 'numkey', sub = {_h = 1, k = 'v'}}",
                              nullptr));
    std::string json = dump(WM);
    for (const char *part : {"\"n\": 1.5", "\"b\": true", "\"s\": \"q\\\"\"", "\"fn\": null", "\"k\": \"v\""}) {
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
    }
    for (const char *part : {"_private", "_h", "numkey", "\"x\""}) {
        EXPECT_EQ(json.find(part), std::string::npos) << part << " in " << json;
    }
    EXPECT_NE(json.find("\n    \"b\": true"), std::string::npos) << "indented: " << json;

    // A table with a length is an array of its elements 1..length.
    ASSERT_TRUE(ui_lua_action(WM, "win.model = {1, 'two', false, x = 1}", nullptr));
    EXPECT_EQ(dump(WM), "[\n    1.0,\n    \"two\",\n    false\n]");

    // Seventeen levels are kept; the table at level 17 is null. A cycle therefore ends.
    ASSERT_TRUE(ui_lua_action(WM, "local t = {} t.next = t win.model = t", nullptr));
    std::string cycle = dump(WM);
    EXPECT_NE(cycle.find("\"next\": null"), std::string::npos);
    size_t nexts = 0;
    for (size_t at = cycle.find("next"); at != std::string::npos; at = cycle.find("next", at + 1)) {
        ++nexts;
    }
    EXPECT_EQ(nexts, 17u);

    // A table that refers to itself many times over stops at the budget instead of writing 100^16 values.
    ASSERT_TRUE(ui_lua_action(WM, "local t = {} for i = 1, 100 do t[i] = t end win.model = t", nullptr));
    char out[64] = "junk";
    EXPECT_FALSE(ui_lua_model_dump(WM, out, sizeof(out)));
    EXPECT_STREQ(out, "");

    // The dump is cut to the buffer.
    ASSERT_TRUE(ui_lua_action(WM, "win.model = {s = string.rep('x', 100)}", nullptr));
    EXPECT_TRUE(ui_lua_model_dump(WM, out, sizeof(out)));
    EXPECT_EQ(std::string(out).size(), sizeof(out) - 1);
    EXPECT_FALSE(ui_lua_model_dump(WM, nullptr, 10));
    EXPECT_FALSE(ui_lua_model_dump(999, out, sizeof(out)));
}

TEST_F(UiLuaModel, TablesOnAnyStateBecomeCompactJson) {
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(luaL_dostring(L, "return {a = {1, 2}, _b = 3}, 5"), 0);
    int top = lua_gettop(L);
    char *json = ui_lua_json_from_table_alloc(L, -2);
    ASSERT_NE(json, nullptr);
    EXPECT_STREQ(json, "{\"a\":[1.0,2.0]}");
    mem_free(json);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(ui_lua_json_from_table_alloc(L, -1), nullptr); // not a table
    ASSERT_EQ(luaL_dostring(L, "return {v = 0/0}"), 0);
    EXPECT_EQ(ui_lua_json_from_table_alloc(L, -1), nullptr); // JSON has no NaN
    lua_close(L);
}

TEST_F(UiLuaModel, WithoutALuaSideReadsAreAbsentAndWritesDoNothing) {
    const uint64_t none = 999;
    double number = -1;
    uint8_t truth = 9;
    EXPECT_FALSE(ui_lua_bind_number(none, "$.a", &number));
    EXPECT_FALSE(ui_lua_bind_bool(none, "$.a", &truth));
    EXPECT_EQ(truth, 0);
    EXPECT_EQ(text(none, "$.a"), "<absent>");
    EXPECT_EQ(ui_lua_bind_length(none, "$.items"), 0u);
    ui_lua_bind_set_number(none, "$.a", 1);
    ui_lua_model_set_json(none, "{\"a\": 1}");
    EXPECT_EQ(text(none, "$.a"), "<absent>");
    EXPECT_FALSE(ui_lua_action(none, "x = 1", nullptr));
    EXPECT_FALSE(ui_lua_action(WM, "", nullptr));
    EXPECT_FALSE(ui_lua_action(WM, nullptr, nullptr));
    ui_lua_scope_push(none, "$.items", 1); // recorded without an element
    EXPECT_EQ(ui_lua_scope_depth(), 1);
    ui_lua_scope_pop();

    // A closed window has no Lua side either.
    ui_lua_window_close(WM);
    EXPECT_EQ(text(WM, "$.a"), "<absent>");
}
