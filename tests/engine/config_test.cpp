/*
 * Exercises the configuration registry through its public functions: typed registration, reads,
 * writes, clamping, iteration and removal. A test feeds a command line to parse, writes a config
 * file at the fixture's path where it needs one, then calls start and registers keys. Registration
 * is the step that settles a key's first value, so the log is captured around it when a warning is
 * expected. Change events are read back through take_events. One registry runs at a time, so tests
 * that loop over cases call TearDown and SetUp themselves between rows.
 */
#include "engine/config.h"

#include "config_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using ConfigTest = ConfigFixture;

// The key has default 5 and range 1 to 10. A later source replaces an earlier one and the clamp
// applies to the winner: file 50 alone gives 10, file 50 with --a.n=7 gives 7, and file 50 with
// --a.n=-3 gives 1.
TEST_F(ConfigTest, ValueIsDefaultThenFileThenCommandLineThenClamp) {
    struct Case {
        const char *file;              // file text, or null for no file
        std::vector<std::string> args; // command line
        int64_t expected;
        // A null here means that the row checks the resulting value and makes no claim about the
        // log.
        const char *warning; // expected warning, or null
    };
    // A source that cannot be used leaves the value found so far. With 4 in the file, "seven" or
    // an option without a value still yields 4, while a file value of the wrong type leaves the
    // default 5. The number 2.0 is refused for an int key even though it has no fractional part.
    const Case cases[] = {
        {nullptr, {}, 5, nullptr},
        {R"({"a":{"n":8}})", {}, 8, nullptr},
        {R"({"a":{"n":50}})", {}, 10, "Config 'a.n' value 50 is outside [1, 10], clamped to 10"},
        {R"({"a":{"n":50}})", {"--a.n=7"}, 7, nullptr},
        {R"({"a":{"n":50}})", {"--a.n", "7"}, 7, nullptr},
        {R"({"a":{"n":50}})", {"--a.n=-3"}, 1, "Config 'a.n' value -3 is outside [1, 10], clamped to 1"},
        {R"({"a":{"n":4}})",
         {"--a.n=seven"},
         4,
         "Invalid cmdline value 'seven' for config 'a.n', keeping current value"},
        {R"({"a":{"n":4}})", {"--a.n"}, 4, "Invalid cmdline value '(none)' for config 'a.n', keeping current value"},
        {R"({"a":{"n":"x"}})", {}, 5, "Config file value for 'a.n' has the wrong type, keeping current value"},
        {R"({"a":{"n":2.0}})", {}, 5, "Config file value for 'a.n' has the wrong type, keeping current value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "(no file)") + (c.args.empty() ? "" : " " + c.args[0]));
        if (c.file) {
            ASSERT_TRUE(test_write_text(path, c.file));
        }
        // The arguments are parsed before a.n exists, so its registration has to look them up
        // again.
        parse(c.args);
        ASSERT_NE(start(c.file != nullptr), nullptr);
        // The capture covers just the registration, since that is where the sources are combined
        // and the warnings arise.
        log_capture_begin();
        ASSERT_TRUE(config_int_register("a.n", 5, "A number", range(1, 10)));
        std::string log = log_capture_end();
        EXPECT_EQ(config_int_get("a.n"), c.expected);
        if (c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        }
        // gtest runs SetUp and TearDown once per test, so the loop does it per row. The file is
        // deleted between the two so that no row starts with the text of the one before, and the
        // last SetUp leaves a live fixture for gtest's own TearDown.
        TearDown();
        std::remove(path.c_str());
        SetUp();
    }
}

TEST_F(ConfigTest, EveryTypeReadsItsCommandLineOption) {
    // The arguments differ from the defaults given below, so a value that was not picked up would
    // show: b.v defaults to true and is given false, server.max_players defaults to 8 and is given
    // 12.
    parse({"--i.v=-12", "--f.v=2.5", "--s.v=hello", "--b.v=false", "--j.v=[1]", "--server.max-players=12"});
    ASSERT_NE(start(false), nullptr);
    ASSERT_TRUE(config_int_register("i.v", 0, "", {}));
    ASSERT_TRUE(config_float_register("f.v", 0, "", {}));
    ASSERT_TRUE(config_string_register("s.v", "", "", {}));
    ASSERT_TRUE(config_bool_register("b.v", true, "", {}));
    ASSERT_TRUE(config_json_register("j.v", "{}", "", {}));
    ASSERT_TRUE(config_int_register("server.max_players", 8, "", {}));
    EXPECT_EQ(config_int_get("i.v"), -12);
    // 2.5 has an exact binary form, so comparing floating-point values with == is reliable here.
    EXPECT_EQ(config_float_get("f.v"), 2.5);
    EXPECT_EQ(take_text(config_string_get("s.v")), "hello");
    EXPECT_FALSE(config_bool_get("b.v"));
    // JSON keys have no option: the argument is ignored.
    EXPECT_EQ(take_text(config_json_get("j.v")), "{}");
    EXPECT_FALSE(config_is_cmdline_provided("j.v"));
    // '_' in a key is '-' in its option.
    EXPECT_EQ(config_int_get("server.max_players"), 12);
    EXPECT_TRUE(config_is_cmdline_provided("server.max_players"));
    EXPECT_TRUE(config_is_cmdline_provided("i.v"));
    EXPECT_FALSE(config_is_cmdline_provided("nope"));

    // The options are in the command line's table: a second registration of the name is refused,
    // while the JSON key's name is free.
    EXPECT_FALSE(cmdline_register(0, "server.max-players", "", true, false));
    EXPECT_FALSE(cmdline_register(0, "b.v", "", true, false));
    EXPECT_TRUE(cmdline_register(0, "j.v", "", true, false));

    testing::internal::CaptureStdout();
    cmdline_print_help();
    std::string help = testing::internal::GetCapturedStdout();
    // With an empty description the help line still ends in a colon and a space, so the match pins
    // the layout up to the line break.
    EXPECT_NE(help.find("      --server.max-players: \n"), std::string::npos) << help;
}

// An option written with the underscore of the key matches nothing: the default 8 stays instead of
// 3, and the key is not reported as given on the command line.
TEST_F(ConfigTest, UnderscoreOptionNameIsTheOnlySpelling) {
    parse({"--server.max_players=3"});
    ASSERT_NE(start(false), nullptr);
    ASSERT_TRUE(config_int_register("server.max_players", 8, "", {}));
    EXPECT_EQ(config_int_get("server.max_players"), 8);
    EXPECT_FALSE(config_is_cmdline_provided("server.max_players"));
}

// The file says true and the default is false. A result of false therefore proves that the command
// line won, while a refused text must leave the file's true rather than fall back to the default.
TEST_F(ConfigTest, BoolOptionForms) {
    struct Case {
        std::vector<std::string> args;
        bool expected;
        bool warns;
    };
    // A bare option counts as true. The words are matched with case, so TRUE is refused just like
    // maybe.
    const Case cases[] = {
        {{"--graphics.wireframe"}, true, false},
        {{"--graphics.wireframe=1"}, true, false},
        {{"--graphics.wireframe=true"}, true, false},
        {{"--graphics.wireframe=0"}, false, false},
        {{"--graphics.wireframe=false"}, false, false},
        {{"--graphics.wireframe=maybe"}, true, true}, // keeps the file's value
        {{"--graphics.wireframe=TRUE"}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ASSERT_TRUE(test_write_text(path, R"({"graphics":{"wireframe":true}})"));
        parse(c.args);
        ASSERT_NE(start(), nullptr);
        log_capture_begin();
        ASSERT_TRUE(config_bool_register("graphics.wireframe", false, "", {}));
        std::string log = log_capture_end();
        EXPECT_EQ(config_bool_get("graphics.wireframe"), c.expected);
        // Compared in both directions, because an accepted true and a refused text both end with
        // the value true and differ only in the warning.
        EXPECT_EQ(log.find("Invalid cmdline value") != std::string::npos, c.warns) << log;
        // No file needs deleting between rows here, as each row writes it again before start.
        TearDown();
        SetUp();
    }
}

TEST_F(ConfigTest, LateRegistrationSeesArgumentsParsedBefore) {
    // The argument was skipped by the parse, as no option of that name existed yet.
    parse({"--plugin.speed=3.5", "-v"});
    ASSERT_NE(start(false), nullptr);
    // Registration searches the arguments that were parsed earlier and finds 3.5, which replaces
    // the default 1.0.
    ASSERT_TRUE(config_float_register("plugin.speed", 1.0, "", {}));
    EXPECT_EQ(config_float_get("plugin.speed"), 3.5);
    EXPECT_TRUE(config_is_cmdline_provided("plugin.speed"));
}

TEST_F(ConfigTest, ClampingOfSetsAndBounds) {
    ASSERT_NE(start(false), nullptr);
    ASSERT_TRUE(config_float_register("graphics.fov", 90, "", range(60, 120)));
    // For an int key the bounds lose their fraction: 0.5 to 3.9 becomes 0 to 3, as the warnings
    // below show.
    ASSERT_TRUE(config_int_register("i.frac", 1, "", range(0.5, 3.9)));
    ASSERT_TRUE(config_int_register("i.free", 1, "", range(5, 5))); // max not above min: no range
    // These bounds lie far outside int64_t, and a plain conversion of 1e300 to an integer is
    // undefined in C++. The registry has to limit them first, so that INT64_MIN and INT64_MAX both
    // pass unchanged below.
    ASSERT_TRUE(config_int_register("i.huge", 1, "", range(-1e300, 1e300)));

    log_capture_begin();
    config_float_set("graphics.fov", 200);
    std::string log = log_capture_end();
    EXPECT_EQ(config_float_get("graphics.fov"), 120);
    EXPECT_NE(log.find("Config 'graphics.fov' value 200 is outside [60, 120], clamped to 120"), std::string::npos)
        << log;

    log_capture_begin();
    // NaN compares false with any bound, so clamping has nothing to move it to. It is reported as
    // outside the range and stored as it is, and the check needs isnan because NaN is not equal to
    // itself.
    config_float_set("graphics.fov", NAN);
    log = log_capture_end();
    EXPECT_TRUE(std::isnan(config_float_get("graphics.fov")));
    EXPECT_NE(log.find("Config 'graphics.fov' value nan is outside [60, 120], clamped to nan"), std::string::npos)
        << log;

    // Both writes share one capture. The value read afterwards comes from the second, -2 clamped
    // to 0, so the clamp of 10 to 3 is visible only in its warning.
    log_capture_begin();
    config_int_set("i.frac", 10);
    config_int_set("i.frac", -2);
    log = log_capture_end();
    EXPECT_EQ(config_int_get("i.frac"), 0);
    EXPECT_NE(log.find("Config 'i.frac' value 10 is outside [0, 3], clamped to 3"), std::string::npos) << log;
    EXPECT_NE(log.find("Config 'i.frac' value -2 is outside [0, 3], clamped to 0"), std::string::npos) << log;
    // The upper bound itself belongs to the range, so 3 is kept.
    config_int_set("i.frac", 3);
    EXPECT_EQ(config_int_get("i.frac"), 3);

    config_int_set("i.free", 1000);
    EXPECT_EQ(config_int_get("i.free"), 1000);
    config_int_set("i.huge", INT64_MIN);
    EXPECT_EQ(config_int_get("i.huge"), INT64_MIN);
    config_int_set("i.huge", INT64_MAX);
    EXPECT_EQ(config_int_get("i.huge"), INT64_MAX);
}

TEST_F(ConfigTest, RegistrationRules) {
    ASSERT_NE(start(false), nullptr);
    // The length limit is checked from both sides: a key of 64 characters is refused and one of 63
    // is accepted.
    const std::string too_long(64, 'k');
    const std::string longest(63, 'k');
    const char *refused[] = {nullptr, "", too_long.c_str()};
    const std::string warnings[] = {"Invalid config key '(null)'", "Invalid config key ''",
                                    "Invalid config key '" + too_long + "'"};
    for (size_t i = 0; i < 3; i++) {
        log_capture_begin();
        EXPECT_FALSE(config_int_register(refused[i], 1, "", {}));
        std::string log = log_capture_end();
        EXPECT_NE(log.find(warnings[i]), std::string::npos) << log;
    }
    EXPECT_TRUE(config_int_register(longest.c_str(), 1, "", {}));

    ASSERT_TRUE(config_float_register("graphics.fov", 90, "Field of view", range(60, 120)));
    log_capture_begin();
    // A repeated key is refused whether or not the type matches, and the refused call leaves the
    // entry untouched, so the value stays 90 and not 70.
    EXPECT_FALSE(config_float_register("graphics.fov", 70, "Other", {}));
    EXPECT_FALSE(config_int_register("graphics.fov", 70, "Other", {}));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Config key 'graphics.fov' is already registered"), std::string::npos) << log;
    EXPECT_EQ(config_float_get("graphics.fov"), 90);
    // The first registration's range still applies.
    config_float_set("graphics.fov", 10);
    // The refused calls passed no range. Had one of them replaced the entry's range, the 10 would
    // have been stored unchanged.
    EXPECT_EQ(config_float_get("graphics.fov"), 60);

    // An invalid JSON default becomes null.
    log_capture_begin();
    // A default that does not parse is no reason to refuse the key: registration succeeds and the
    // value is the JSON null. A null pointer as default ends the same way.
    EXPECT_TRUE(config_json_register("servers", "[1,", "", {}));
    EXPECT_TRUE(config_json_register("other", nullptr, "", {}));
    log = log_capture_end();
    EXPECT_NE(log.find("Invalid default JSON for config 'servers', using null"), std::string::npos) << log;
    EXPECT_EQ(take_text(config_json_get("servers")), "null");
    EXPECT_EQ(take_text(config_json_get("other")), "null");

    // For a string key a null default becomes the empty string, so a getter that returns null
    // still means a refused read.
    EXPECT_TRUE(config_string_register("name", nullptr, nullptr, {}));
    EXPECT_EQ(take_text(config_string_get("name")), "");
}

// A refused read gives the zero value of the getter's type: 0, false, 0.0 or a null pointer.
// Numbers are not converted between types, so reading the int key n, which holds 7, as a float
// gives 0.0. A caller can tell a refused read from a stored zero only by the log.
TEST_F(ConfigTest, GettersRefuseUnknownKeysAndOtherTypes) {
    ASSERT_NE(start(false), nullptr);
    ASSERT_TRUE(config_float_register("graphics.fov", 90, "", {}));
    ASSERT_TRUE(config_int_register("n", 7, "", {}));
    log_capture_begin();
    EXPECT_EQ(config_int_get("graphics.fov"), 0);
    EXPECT_FALSE(config_bool_get("n"));
    EXPECT_EQ(config_float_get("n"), 0.0);
    EXPECT_EQ(config_string_get("n"), nullptr);
    EXPECT_EQ(config_json_get("n"), nullptr);
    EXPECT_EQ(config_int_get("missing"), 0);
    EXPECT_EQ(config_int_get(nullptr), 0);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Config key 'graphics.fov' accessed with the wrong type"), std::string::npos) << log;
    EXPECT_NE(log.find("Config key 'n' accessed with the wrong type"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown config key 'missing'"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown config key '(null)'"), std::string::npos) << log;
}

TEST_F(ConfigTest, SettersStoreAndAlwaysAnnounceTheKey) {
    ASSERT_NE(start(false), nullptr);
    ASSERT_TRUE(config_string_register("name", "Steve", "", {}));
    ASSERT_TRUE(config_json_register("servers", "[]", "", {}));
    ASSERT_TRUE(config_bool_register("b", false, "", {}));

    config_string_set("name", nullptr);
    // Both copies are held at once, because after a free the allocator could hand out the same
    // address again and the comparison would prove nothing. The caller owns the copies and frees
    // them with mem_free.
    char *first = config_string_get("name");
    char *second = config_string_get("name");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "");
    EXPECT_NE(first, second); // every get is a new copy
    mem_free(first);
    mem_free(second);

    config_json_set("servers", R"([{"host": "a"}])");
    // The text comes back exactly as it was set, including the space after the colon, so valid
    // JSON is checked but not reformatted.
    EXPECT_EQ(take_text(config_json_get("servers")), R"([{"host": "a"}])");
    config_bool_set("b", true);
    EXPECT_TRUE(config_bool_get("b"));

    // Refused calls still announce the key; invalid JSON is ignored without an event.
    log_capture_begin();
    config_bool_set("missing", true);
    config_int_set("name", 3);
    config_json_set("servers", "{oops");
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Unknown config key 'missing'"), std::string::npos) << log;
    EXPECT_NE(log.find("Config key 'name' accessed with the wrong type"), std::string::npos) << log;
    EXPECT_NE(log.find("Invalid JSON for config 'servers', ignoring"), std::string::npos) << log;
    EXPECT_EQ(take_text(config_string_get("name")), "");
    EXPECT_EQ(take_text(config_json_get("servers")), R"([{"host": "a"}])");

    // Without a file nothing is saved.
    std::vector<RecordedEvent> expected = {
        {"config:changed", "name", true},    {"config:changed", "servers", true}, {"config:changed", "b", true},
        {"config:changed", "missing", true}, {"config:changed", "name", true},
    };
    // Five events come from six attempts that follow the first three sets or are those sets: three
    // stored values, then the unknown key and the wrong type. The invalid JSON adds none, and the
    // order is that of the calls.
    std::vector<RecordedEvent> got = take_events();
    EXPECT_EQ(got, expected);
    for (const RecordedEvent &e : got) {
        EXPECT_TRUE(e.has_nul) << e;
    }
    EXPECT_FALSE(config_persist());
}

TEST_F(ConfigTest, IterateListsEveryKeyInOrderWithItsValueText) {
    ASSERT_NE(start(false), nullptr);
    // The values stand in the order group, subgroup, min, max, step, hidden, which the checks at
    // the end read back by name.
    config_meta_t meta{"base:ui.settings.groups.graphics", "base:ui.sub", 60, 120, 5, 1};
    ASSERT_TRUE(config_float_register("graphics.fov", 90.5, "Field of view", meta));
    ASSERT_TRUE(config_int_register("server.port", 25565, "Port", range(1, 65535)));
    ASSERT_TRUE(config_bool_register("graphics.vsync", true, nullptr, {}));
    ASSERT_TRUE(config_string_register("locale", "de_de", "Language", {}));
    ASSERT_TRUE(config_json_register("servers", "[1,2]", "Servers", {}));

    struct Seen {
        std::string key, value, description;
        int32_t type;
    };
    std::vector<Seen> seen;
    config_entry_view_t first{};
    // config_iterate hands its callback one user pointer and the lambda captures nothing, so
    // everything it fills is reached through this struct.
    struct Ctx {
        std::vector<Seen> *seen;
        config_entry_view_t *first;
        std::string group, subgroup;
    } ctx{&seen, &first, "", ""};
    config_iterate(
        [](const config_entry_view_t *view, void *user) {
            auto *c = static_cast<Ctx *>(user);
            // Only the first key, graphics.fov, was registered with full metadata. Its group and
            // subgroup are copied into strings during the callback, so the checks after the
            // iteration take nothing but numbers from the kept view.
            if (c->seen->empty()) {
                *c->first = *view;
                c->group = view->group;
                c->subgroup = view->subgroup;
            }
            c->seen->push_back({view->key, view->value, view->description, view->type});
        },
        &ctx);
    // This has to stop the test on a mismatch, since the loop below indexes arrays of five
    // elements by the same counter.
    ASSERT_EQ(seen.size(), 5u);
    // The order is that of registration and not alphabetical: server.port comes before
    // graphics.vsync.
    const char *keys[] = {"graphics.fov", "server.port", "graphics.vsync", "locale", "servers"};
    const char *values[] = {"90.5", "25565", "true", "de_de", "[1,2]"};
    const int32_t types[] = {CONFIG_TYPE_FLOAT, CONFIG_TYPE_INT, CONFIG_TYPE_BOOL, CONFIG_TYPE_STRING,
                             CONFIG_TYPE_JSON};
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].key, keys[i]);
        EXPECT_EQ(seen[i].value, values[i]);
        EXPECT_EQ(seen[i].type, types[i]);
    }
    // A null description is listed as an empty string, so a callback can build a string from it
    // directly.
    EXPECT_EQ(seen[2].description, "");
    EXPECT_EQ(ctx.group, "base:ui.settings.groups.graphics");
    EXPECT_EQ(ctx.subgroup, "base:ui.sub");
    EXPECT_EQ(first.min, 60);
    EXPECT_EQ(first.max, 120);
    EXPECT_EQ(first.step, 5);
    EXPECT_EQ(first.hidden, 1);
}

TEST_F(ConfigTest, UnregisterRemovesTheKeyAndItsOption) {
    ASSERT_NE(start(false), nullptr);
    ASSERT_TRUE(config_int_register("a", 1, "", {}));
    ASSERT_TRUE(config_int_register("b", 2, "", {}));
    ASSERT_TRUE(config_int_register("c", 3, "", {}));
    // The key in the middle is removed, so the later listing can show that its neighbours keep
    // their order.
    EXPECT_TRUE(config_unregister("b"));
    log_capture_begin();
    EXPECT_FALSE(config_unregister("b"));
    EXPECT_EQ(config_int_get("b"), 0);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Cannot unregister unknown config key 'b'"), std::string::npos) << log;
    EXPECT_FALSE(config_unregister(nullptr));
    // Its option is gone, the others are kept.
    EXPECT_TRUE(cmdline_register(0, "b", "", true, false));
    EXPECT_FALSE(cmdline_register(0, "c", "", true, false));

    std::vector<std::string> keys;
    config_iterate(
        [](const config_entry_view_t *v, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(v->key); },
        &keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
    // The key may come back.
    EXPECT_TRUE(config_int_register("b", 5, "", {}));
    // The option name b was taken by the direct cmdline_register call above. The key still
    // registers and holds its default 5, as a taken option name does not stop a registration.
    EXPECT_EQ(config_int_get("b"), 5);
}

// A key whose option name is already in use is registered all the same, only without an option of
// its own. Removing such a key must not remove the option, which belongs to someone else;
// otherwise --config would disappear from the command line.
TEST_F(ConfigTest, KeyWhoseOptionNameIsTakenLeavesTheOtherOptionAlone) {
    ASSERT_TRUE(cmdline_register('c', "config", "Path to the configuration file", true, false));
    ASSERT_NE(start(false), nullptr);
    log_capture_begin();
    EXPECT_TRUE(config_string_register("config", "", "", {}));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Failed to register cmdline option --config for config 'config'"), std::string::npos) << log;
    EXPECT_TRUE(config_unregister("config"));
    // The engine's option is still registered.
    EXPECT_FALSE(cmdline_register(0, "config", "", true, false));
}

// The test leaves out start, so every call before the init attempts meets no registry:
// registrations return false and reads return 0 or null.
TEST_F(ConfigTest, NotRunning) {
    EXPECT_EQ(config_get(), nullptr);
    EXPECT_FALSE(config_int_register("a", 1, "", {}));
    EXPECT_FALSE(config_json_register("a", "{", "", {}));
    EXPECT_EQ(config_int_get("a"), 0);
    EXPECT_EQ(config_string_get("a"), nullptr);
    // On a running registry even a refused set announces its key. Without a registry nothing is
    // posted, as the empty event list below confirms.
    config_int_set("a", 1);
    EXPECT_FALSE(config_persist());
    EXPECT_FALSE(config_is_first_run());
    EXPECT_TRUE(take_events().empty());

    // A zeroed engine has neither events nor a command line, and the registry needs both, so init
    // refuses it as it refuses a null engine.
    engine_t bare{};
    log_capture_begin();
    EXPECT_EQ(config_init(&bare, nullptr), nullptr);
    EXPECT_EQ(config_init(nullptr, nullptr), nullptr);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Config requires an engine with events and cmdline initialized"), std::string::npos) << log;
}

TEST_F(ConfigTest, InitTwiceReturnsTheRunningRegistry) {
    config_iface_t *iface = start(false);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(config_get(), iface);
    log_capture_begin();
    // A second init hands back the running interface with a warning, so a caller that gets a
    // non-null result may not be the one that started the registry.
    EXPECT_EQ(config_init(&engine, nullptr), iface);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Configuration registry already initialized"), std::string::npos) << log;

    // The interface slots are the free functions.
    ASSERT_TRUE(iface->int_register("x", 4, "", {}));
    iface->int_set("x", 9);
    EXPECT_EQ(iface->int_get("x"), 9);
    EXPECT_TRUE(iface->unregister("x"));

    // Shutdown is called here, ahead of the fixture's TearDown, so that its effect on config_get
    // can be observed.
    config_shutdown();
    EXPECT_EQ(config_get(), nullptr);
}

} // namespace
