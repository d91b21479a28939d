/*
 * Exercises the configuration registry against real files in a temporary folder: creating,
 * reading, rewriting, reloading and refusing them. A typical test writes a file, optionally parses
 * a command line, starts the registry, registers keys and then compares getters, the file's bytes,
 * the captured log and the recorded events. Order matters: arguments are parsed before the
 * registry starts, and a key's file value is observed only after the key is registered. The
 * registry, event bus and command line are global state, so a test that needs a second run calls
 * the fixture's TearDown and SetUp itself, which keep the same temporary folder.
 */
#include "engine/config.h"

#include "config_fixture.h"
#include "engine/config_file.h"
#include "engine/platform/file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rapidjson/document.h"

namespace {

using ConfigFileTest = ConfigFixture;

TEST_F(ConfigFileTest, MissingFileIsCreatedThenNestsKeysByTheirDots) {
    log_capture_begin();
    // Calls config_init directly because the fixture's start() throws away the events raised while
    // starting, and the "config:saved" of the file's creation is checked below.
    ASSERT_NE(config_init(&engine, path.c_str()), nullptr);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Created config file '" + path + "'"), std::string::npos) << log;
    EXPECT_TRUE(config_is_first_run());
    // No key is registered yet, so the new file holds just an empty object.
    EXPECT_EQ(test_read_text(path), "{}\n");
    EXPECT_EQ(take_events(), (std::vector<RecordedEvent>{{"config:saved", path, true}}));

    ASSERT_TRUE(config_bool_register("graphics.vsync", true, "", {}));
    ASSERT_TRUE(config_float_register("graphics.fov", 90, "", range(60, 120)));
    ASSERT_TRUE(config_int_register("server.port", 25565, "", {}));
    ASSERT_TRUE(config_string_register("locale", "en_us", "", {}));
    ASSERT_TRUE(config_json_register("ui.servers", R"([{"host":"a","port":1}])", "", {}));
    ASSERT_TRUE(config_persist());
    // Members appear in registration order, and keys sharing a prefix share one object:
    // "graphics.vsync" and "graphics.fov" both land in "graphics". The float registered as 90 is
    // written as 90.0, while the integer port has no fraction.
    EXPECT_EQ(test_read_text(path), R"({
    "graphics": {
        "vsync": true,
        "fov": 90.0
    },
    "server": {
        "port": 25565
    },
    "locale": "en_us",
    "ui": {
        "servers": [
            {
                "host": "a",
                "port": 1
            }
        ]
    }
}
)");
    // The rewrite goes through a ".tmp" file beside the target, which must be gone once the
    // rewrite has succeeded.
    EXPECT_FALSE(file_exists((path + ".tmp").c_str()));
    // One event in total: the five registrations announce nothing, only the persist does.
    EXPECT_EQ(take_events(), (std::vector<RecordedEvent>{{"config:saved", path, true}}));
}

TEST_F(ConfigFileTest, SetAnnouncesTheChangeThenRewritesThenAnnouncesTheSave) {
    ASSERT_NE(start(), nullptr);
    ASSERT_TRUE(config_int_register("server.port", 25565, "", range(1, 65535)));
    // Above the registered maximum, so 65535 is stored and written instead of 70000. Out of range
    // is clamped, not refused.
    config_int_set("server.port", 70000);
    EXPECT_EQ(take_events(),
              (std::vector<RecordedEvent>{{"config:changed", "server.port", true}, {"config:saved", path, true}}));
    EXPECT_EQ(test_read_text(path), "{\n    \"server\": {\n        \"port\": 65535\n    }\n}\n");

    // A refused set announces the key but writes nothing.
    ASSERT_TRUE(test_write_text(path, "sentinel"));
    // Refused for two different reasons: the first key is registered as an integer, the second is
    // not registered at all. A rewrite caused by either would have replaced the sentinel text.
    config_bool_set("server.port", true);
    config_bool_set("no.such.key", true);
    EXPECT_EQ(take_events(), (std::vector<RecordedEvent>{{"config:changed", "server.port", true},
                                                         {"config:changed", "no.such.key", true}}));
    EXPECT_EQ(test_read_text(path), "sentinel");
}

// The file may hold settings of plugins that are not present in this run. Members without a
// registered key, such as "plugins.absent" and "graphics.shadows", must keep their value and their
// place. New keys go to the end of their own object, and a new parent such as "audio" goes to the
// end of the root.
TEST_F(ConfigFileTest, UnknownMembersSurviveEveryRewriteAndNewKeysAreAppended) {
    ASSERT_TRUE(test_write_text(path, R"({"plugins":{"absent":{"speed":3,"list":[1,2]}},)"
                                      R"("graphics":{"shadows":"high","fov":75}})"));
    ASSERT_NE(start(), nullptr);
    EXPECT_FALSE(config_is_first_run());
    ASSERT_TRUE(config_float_register("graphics.fov", 90, "", {}));
    ASSERT_TRUE(config_bool_register("graphics.vsync", false, "", {}));
    ASSERT_TRUE(config_int_register("audio.volume", 80, "", {}));
    // The file's 75 wins over the default of 90, and an integer in the file is accepted for a
    // float key.
    EXPECT_EQ(config_float_get("graphics.fov"), 75);
    config_float_set("graphics.fov", 100);
    config_bool_set("graphics.vsync", true);
    EXPECT_EQ(test_read_text(path), R"({
    "plugins": {
        "absent": {
            "speed": 3,
            "list": [
                1,
                2
            ]
        }
    },
    "graphics": {
        "shadows": "high",
        "fov": 100.0,
        "vsync": true
    },
    "audio": {
        "volume": 80
    }
}
)");
}

// A value given on the command line holds for its run: every rewrite keeps what the file held for the key (a
// wrong type included), or the default when it held nothing, until the key is set while the program runs.
TEST_F(ConfigFileTest, CommandLineValuesHoldForTheirRunUnlessSetWhileRunning) {
    ASSERT_TRUE(test_write_text(path, R"({"server":{"max_players":8,"motd":"hello"},"graphics":{"vsync":true,)"
                                      R"("fov":"wide"}})"));
    // The same keys are registered in both runs, so differences between the runs come from the
    // file and the command line alone. An ASSERT that fails in here leaves only the lambda, not
    // the test.
    auto register_keys = [] {
        ASSERT_TRUE(config_int_register("server.max_players", 10, "", range(1, 64)));
        ASSERT_TRUE(config_string_register("server.motd", "", "", {}));
        ASSERT_TRUE(config_int_register("server.port", 1983, "", range(1, 65535)));
        ASSERT_TRUE(config_bool_register("graphics.vsync", true, "", {}));
        ASSERT_TRUE(config_float_register("graphics.fov", 90, "", range(60, 120)));
        ASSERT_TRUE(config_string_register("server.name", "Holmgar", "", {}));
    };
    // Covers both spellings, "--key=value" and "--key value". The options also meet three states
    // of the file: a valid value (max_players 8), a value of the wrong type (fov "wide") and no
    // value at all (port).
    parse({"--server.max-players=3", "--server.motd", "one run", "--graphics.vsync=false", "--graphics.fov=70",
           "--server.port=27000"});
    ASSERT_NE(start(), nullptr);
    register_keys();
    EXPECT_EQ(config_int_get("server.max_players"), 3);
    EXPECT_EQ(take_text(config_string_get("server.motd")), "one run");
    EXPECT_EQ(config_int_get("server.port"), 27000);
    EXPECT_FALSE(config_bool_get("graphics.vsync"));
    EXPECT_EQ(config_float_get("graphics.fov"), 70);

    // The rewrite of the start, and every rewrite for a change of another key.
    const std::string held = R"({
    "server": {
        "max_players": 8,
        "motd": "hello",
        "port": 1983,
        "name": "Holmgar"
    },
    "graphics": {
        "vsync": true,
        "fov": "wide"
    }
}
)";
    // For example, port reads as 27000 in this run, but the file had none, so the default 1983 is
    // written. The fov reads as 70, yet the file keeps the string "wide".
    ASSERT_TRUE(config_persist());
    EXPECT_EQ(test_read_text(path), held);
    config_string_set("server.name", "Holmgar");
    EXPECT_EQ(test_read_text(path), held);

    // Set while running, a key's value is its own and is written, the command line's value again included;
    // a restatement of the command line's value (a password by its hash) is not.
    config_int_set("server.max_players", 5);
    // Equal to what the command line already gave, so the value in memory does not change. The
    // explicit set still makes it the key's own value, and the file goes from true to false.
    config_bool_set("graphics.vsync", false);
    // Changes what the getter returns but leaves the key tied to the command line, so the file
    // still says "hello" below.
    config_string_restate("server.motd", "ONE RUN");
    EXPECT_EQ(take_text(config_string_get("server.motd")), "ONE RUN");
    const std::string set = R"({
    "server": {
        "max_players": 5,
        "motd": "hello",
        "port": 1983,
        "name": "Holmgar"
    },
    "graphics": {
        "vsync": false,
        "fov": "wide"
    }
}
)";
    EXPECT_EQ(test_read_text(path), set);
    config_string_set("server.name", "Holmgar");
    EXPECT_EQ(test_read_text(path), set);

    // The next run without options takes what the file holds.
    TearDown();
    // The temporary folder belongs to the fixture object and outlives this pair of calls, so the
    // second run finds the file the first one left.
    SetUp();
    parse({});
    ASSERT_NE(start(), nullptr);
    register_keys();
    EXPECT_EQ(config_int_get("server.max_players"), 5);
    EXPECT_EQ(take_text(config_string_get("server.motd")), "hello");
    EXPECT_EQ(config_int_get("server.port"), 1983);
    EXPECT_FALSE(config_bool_get("graphics.vsync"));
}

// "graphics" holds 5, so there is no object to look up "vsync" in and the default applies. The
// rewrite needs an object there and replaces the 5 in the same position, ahead of "after".
TEST_F(ConfigFileTest, NonObjectParentIsSkippedWhenReadAndReplacedWhenWritten) {
    ASSERT_TRUE(test_write_text(path, R"({"graphics":5,"after":true})"));
    ASSERT_NE(start(), nullptr);
    ASSERT_TRUE(config_bool_register("graphics.vsync", true, "", {}));
    EXPECT_TRUE(config_bool_get("graphics.vsync"));
    ASSERT_TRUE(config_persist());
    EXPECT_EQ(test_read_text(path),
              "{\n    \"graphics\": {\n        \"vsync\": true\n    },\n    \"after\": true\n}\n");
}

// With "fov" given as 70 and again as 80, the 70 is used. The rewrite writes one "fov" where the
// first stood and drops the second.
TEST_F(ConfigFileTest, DuplicateMemberFirstIsReadAndRewriteKeepsOneInItsPlace) {
    ASSERT_TRUE(test_write_text(path, R"({"graphics":{"fov":70,"vsync":false,"fov":80}})"));
    ASSERT_NE(start(), nullptr);
    ASSERT_TRUE(config_float_register("graphics.fov", 90, "", {}));
    EXPECT_EQ(config_float_get("graphics.fov"), 70);
    ASSERT_TRUE(config_persist());
    EXPECT_EQ(test_read_text(path),
              "{\n    \"graphics\": {\n        \"fov\": 70.0,\n        \"vsync\": false\n    }\n}\n");
}

TEST_F(ConfigFileTest, FileValuesOfEveryType) {
    ASSERT_TRUE(test_write_text(path, R"({"i":{"big":18446744073709551615,"neg":-4},"f":{"int":3},)"
                                      R"("s":"text","j":{"v":{ "a" : [1, 2.5, null] }},"b":"true"})"));
    ASSERT_NE(start(), nullptr);
    ASSERT_TRUE(config_int_register("i.neg", 0, "", {}));
    ASSERT_TRUE(config_int_register("i.big", 0, "", {}));
    ASSERT_TRUE(config_float_register("f.int", 0, "", {}));
    ASSERT_TRUE(config_string_register("s", "", "", {}));
    ASSERT_TRUE(config_json_register("j.v", "null", "", {}));
    // Only the registration of "b" is captured, since a wrong type is reported when the key is
    // registered.
    log_capture_begin();
    ASSERT_TRUE(config_bool_register("b", true, "", {}));
    std::string log = log_capture_end();
    EXPECT_EQ(config_int_get("i.neg"), -4);
    EXPECT_EQ(config_int_get("i.big"), -1); // an unsigned integer is taken as its 64 bits
    EXPECT_EQ(config_float_get("f.int"), 3.0);
    EXPECT_EQ(take_text(config_string_get("s")), "text");
    EXPECT_EQ(take_text(config_json_get("j.v")), R"({"a":[1,2.5,null]})"); // stored compact
    // The default is also true, so this alone would not show whether the string "true" had been
    // converted. The warning checked next shows that it was not.
    EXPECT_TRUE(config_bool_get("b"));
    EXPECT_NE(log.find("Config file value for 'b' has the wrong type, keeping current value"), std::string::npos)
        << log;
}

// A file that is not a JSON object (or is too large) is reported, left byte for byte as it is by start-up and by
// a plain persist, and replaced only once a value changes, when it is kept beside as "<path>.damaged.1".
TEST_F(ConfigFileTest, BrokenFileIsReportedAndKeptUntilAValueChanges) {
    struct Case {
        std::string text;
        // A fragment expected in the log. Byte offsets count from 0: in the first case the brace
        // after the stray comma is byte 24, and in the nesting case the 513th bracket, at byte
        // 512, is the first one refused.
        const char *warning;
    };
    const Case cases[] = {
        {"{\"graphics\": {\"fov\": 75,}}", "(at byte 24)"},
        // A number no double holds is refused before the parser misreads it.
        {"{\"graphics\": {\"fov\": 1e400}}", "number out of range (at byte 21)"},
        // Nesting that would overflow the parser's stack is refused before parsing.
        {std::string(10000, '[') + std::string(10000, ']'), "nesting too deep (at byte 512)"},
        {"{\"a\": 1} trailing", "(at byte 9)"},
        {"// comment\n{}", "(at byte 0)"},
        {"", "(at byte 0)"},
        {"[1, 2]", "root is not an object, ignoring it"},
        {"\"text\"", "root is not an object, ignoring it"},
        // Refused unread.
        {std::string(CONFIG_FILE_SIZE_MAX + 1, ' '), "is 4194305 bytes, over the limit of 4194304; keeping current"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        ASSERT_TRUE(test_write_text(path, c.text));
        // Removes the copy kept by the previous case, so the check further down can be met only by
        // a copy made in this one.
        std::filesystem::remove(path + ".damaged.1");
        parse({"--graphics.vsync=false"});
        log_capture_begin();
        // Started without start(), which would drop the events that must be shown to be absent
        // below.
        ASSERT_NE(config_init(&engine, path.c_str()), nullptr);
        ASSERT_TRUE(config_float_register("graphics.fov", 90, "", {}));
        ASSERT_TRUE(config_bool_register("graphics.vsync", true, "", {}));
        // Returns false because the file could not be loaded. Writing here would replace the
        // user's text with defaults although no value has changed.
        EXPECT_FALSE(config_persist());
        std::string log = log_capture_end();
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        // The fragment also selects the sentence around it: syntax, number range and nesting
        // errors carry a byte offset, the size limit names both sizes, and the rest concern the
        // root's type.
        if (std::string(c.warning).find("(at byte") != std::string::npos) {
            EXPECT_NE(log.find("Failed to parse config file '" + path + "': "), std::string::npos) << log;
        } else if (std::string(c.warning).find("bytes, over") != std::string::npos) {
            EXPECT_NE(log.find("Config file '" + path + "' is "), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("Config file '" + path + "' root is not an object, ignoring it"), std::string::npos)
                << log;
        }
        EXPECT_FALSE(config_is_first_run());
        // Defaults and the command line.
        EXPECT_EQ(config_float_get("graphics.fov"), 90);
        EXPECT_FALSE(config_bool_get("graphics.vsync"));
        // Neither "config:loaded" nor "config:saved".
        EXPECT_TRUE(take_events().empty());
        EXPECT_EQ(test_read_text(path), c.text);

        // A refused set changes no value, so the file stays.
        config_float_set("no.such", 1);
        EXPECT_EQ(test_read_text(path), c.text);

        log_capture_begin();
        // The first real change of a value. From here on the broken file may be replaced, after
        // its text has been kept aside.
        config_float_set("graphics.fov", 100);
        log = log_capture_end();
        // The command line's vsync holds for this run only: the new file gets the default.
        EXPECT_EQ(test_read_text(path),
                  "{\n    \"graphics\": {\n        \"fov\": 100.0,\n        \"vsync\": true\n    }\n}\n");
        // What the file held is kept beside the new one.
        EXPECT_EQ(test_read_text(path + ".damaged.1"), c.text);
        EXPECT_NE(log.find("Config file '" + path + "' could not be loaded; kept it as '" + path + ".damaged.1'"),
                  std::string::npos)
            << log;
        // Gives the next case a fresh registry and command line. The last SetUp of the loop is
        // matched by the TearDown that gtest runs after the test.
        TearDown();
        SetUp();
    }
}

TEST_F(ConfigFileTest, PathThatIsNotARegularFileIsNeitherReadNorReplaced) {
    // A FIFO would hold the start up forever waiting for a writer; a folder cannot be read.
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        // Clears the FIFO of the first pass, otherwise the folder could not be created under the
        // same name in the second.
        std::filesystem::remove_all(path);
        if (fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(file_dir_recursive_create(path.c_str()));
        }
        log_capture_begin();
        ASSERT_NE(start(), nullptr);
        ASSERT_TRUE(config_int_register("n", 3, "", {}));
        // Setting still works in memory, but neither this nor the persist may replace what stands
        // at the path. A rename over the FIFO would succeed and turn it into a regular file.
        config_int_set("n", 4);
        EXPECT_FALSE(config_persist());
        std::string log = log_capture_end();
        EXPECT_NE(log.find("Config path '" + path + "' is not a regular file; running without a configuration file"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Created config file"), std::string::npos) << log;
        EXPECT_FALSE(config_is_first_run());
        EXPECT_EQ(config_int_get("n"), 4);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The path must still be the same kind of object as before the start.
        EXPECT_EQ(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true);
        TearDown();
        SetUp();
    }
}

TEST_F(ConfigFileTest, WithoutAFileSettersStoreAndNothingIsSaved) {
    ASSERT_NE(start(false), nullptr);
    EXPECT_FALSE(config_is_first_run());
    ASSERT_TRUE(config_int_register("server.port", 1, "", {}));
    config_int_set("server.port", 2);
    EXPECT_EQ(config_int_get("server.port"), 2);
    // The change is announced, but without a file no "config:saved" follows.
    EXPECT_EQ(take_events(), (std::vector<RecordedEvent>{{"config:changed", "server.port", true}}));
    EXPECT_FALSE(config_persist());
    EXPECT_FALSE(file_exists(path.c_str()));
}

TEST_F(ConfigFileTest, UnwritableLocationWarnsYetTheValueChangesAndSavedIsDispatched) {
    // The folder is missing and is not created by the registry, so both the creation at start and
    // the later rewrite fail.
    path = dir.file("missing-folder/config.json");
    log_capture_begin();
    ASSERT_NE(start(), nullptr);
    EXPECT_TRUE(config_is_first_run());
    ASSERT_TRUE(config_int_register("n", 1, "", {}));
    config_int_set("n", 5);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Failed to create config file '" + path + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to open config file '" + path + "' for writing"), std::string::npos) << log;
    EXPECT_EQ(config_int_get("n"), 5);
    // "config:saved" follows the set even though the write failed, so a listener cannot take it as
    // proof that the file is on disk.
    EXPECT_EQ(take_events(), (std::vector<RecordedEvent>{{"config:changed", "n", true}, {"config:saved", path, true}}));
}

TEST_F(ConfigFileTest, FailedRewriteLeavesTheOldFileWhole) {
    const std::string original = "{\n    \"n\": 1\n}\n";
    ASSERT_TRUE(test_write_text(path, original));
    ASSERT_NE(start(), nullptr);
    ASSERT_TRUE(config_int_register("n", 0, "", {}));
    // The temporary file beside it cannot be made.
    ASSERT_TRUE(file_dir_recursive_create((path + ".tmp").c_str()));
    log_capture_begin();
    // A folder occupies the temporary file's name, so opening it for writing fails before the real
    // file is touched. The value in memory still becomes 2 while the file keeps 1.
    config_int_set("n", 2);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Failed to open config file '" + path + "' for writing"), std::string::npos) << log;
    EXPECT_EQ(test_read_text(path), original);
    EXPECT_EQ(config_int_get("n"), 2);

    // A float without a JSON form cannot be written either; the file stays as it was.
    ASSERT_TRUE(file_dir_remove((path + ".tmp").c_str()));
    ASSERT_TRUE(config_float_register("f", 0, "", {}));
    log_capture_begin();
    // This time the temporary file can be opened and the failure comes while writing the value.
    // The old file must survive and the partial temporary file must be removed.
    config_float_set("f", INFINITY);
    log = log_capture_end();
    EXPECT_NE(log.find("Failed to write config file '" + path + "'"), std::string::npos) << log;
    EXPECT_EQ(test_read_text(path), original);
    EXPECT_FALSE(file_exists((path + ".tmp").c_str()));
}

TEST_F(ConfigFileTest, ReloadTakesTheFileAgainWithoutRewritingIt) {
    ASSERT_TRUE(test_write_text(path, R"({"a":1,"b":2,"c":3})"));
    parse({"--c=30"});
    ASSERT_NE(config_init(&engine, path.c_str()), nullptr);
    EXPECT_EQ(take_events(), (std::vector<RecordedEvent>{{"config:loaded", path, true}}));
    ASSERT_TRUE(config_int_register("a", 0, "", {}));
    ASSERT_TRUE(config_int_register("b", 0, "", range(0, 50)));
    ASSERT_TRUE(config_int_register("c", 0, "", {}));
    config_int_set("a", 7); // rewrites the file, then the file is edited by hand
    // Drops the "config:changed" and "config:saved" of the set, so the next check sees only what
    // the reload raises.
    take_events();

    const std::string edited = R"({"b":200,"c":4})";
    ASSERT_TRUE(test_write_text(path, edited));
    uint32_t reload = events_type_register("config:reload_requested");
    // The reload is requested through the event bus. The take_events() that follows flushes the
    // bus first, so the values below are read after the request has been handled.
    ASSERT_TRUE(events_dispatch(reload, nullptr, 0));
    EXPECT_EQ(take_events(), (std::vector<RecordedEvent>{{"config:loaded", path, true}}));
    EXPECT_EQ(config_int_get("a"), 7);  // absent from the file: keeps its current value
    EXPECT_EQ(config_int_get("b"), 50); // clamped
    EXPECT_EQ(config_int_get("c"), 30); // the command line still wins
    // The clamped 50 and the command line's 30 stay in memory. The file keeps its 200 and 4, and
    // its compact formatting.
    EXPECT_EQ(test_read_text(path), edited);

    // A reload of a broken file keeps every value and announces nothing; the file stays for the user to fix.
    ASSERT_TRUE(test_write_text(path, "{oops"));
    ASSERT_TRUE(events_dispatch(reload, nullptr, 0));
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(config_int_get("b"), 50);
    EXPECT_FALSE(config_persist());
    EXPECT_EQ(test_read_text(path), "{oops");
}

// Each thread owns one key, but all of them rewrite the same file. A setter that wrote an older
// snapshot after a newer one would leave another thread's last value out of the final file.
TEST_F(ConfigFileTest, ConcurrentSettersEachWriteACompleteFile) {
    ASSERT_NE(start(), nullptr);
    const int threads = 4;
    const int sets = 25;
    for (int t = 0; t < threads; t++) {
        ASSERT_TRUE(config_int_register(("worker.n" + std::to_string(t)).c_str(), 0, "", {}));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        // The index is captured by value, since the loop changes it while the threads are already
        // running.
        workers.emplace_back([t] {
            std::string key = "worker.n" + std::to_string(t);
            for (int i = 1; i <= sets; i++) {
                config_int_set(key.c_str(), i);
            }
        });
    }
    for (std::thread &w : workers) {
        w.join();
    }
    rapidjson::Document parsed;
    parsed.Parse(test_read_text(path).c_str());
    ASSERT_FALSE(parsed.HasParseError());
    for (int t = 0; t < threads; t++) {
        // The last set of each thread stores 25, so that is what the final file must hold for
        // every worker, whatever the order in which the threads ran.
        EXPECT_EQ(parsed["worker"][("n" + std::to_string(t)).c_str()].GetInt(), sets);
    }
    // The recorder also holds the "config:changed" events, so only the saves are counted. Every
    // set must announce its own: 4 threads times 25 sets gives 100, with none merged or lost.
    size_t saved = 0;
    for (const RecordedEvent &e : take_events()) {
        saved += e.name == "config:saved";
    }
    EXPECT_EQ(saved, static_cast<size_t>(threads * sets));
}

} // namespace

// The seed files of the configuration's fuzz driver, whole and with a few hundred deterministic mutations:
// whatever a file holds, the values read from it survive the rewrite.
TEST_F(ConfigFileTest, CorpusFilesAndTheirMutationsSurviveTheirRewrite) {
    std::vector<std::string> seeds;
    for (const auto &entry : std::filesystem::directory_iterator(test_source_path("tools/fuzz/corpus/config"))) {
        seeds.push_back(test_read_text(entry.path().string()));
    }
    ASSERT_FALSE(seeds.empty());
    struct Values {
        int64_t number;
        bool flag;
        double fraction;
        std::string text;
        // The fraction is compared exactly, so a double that lost precision on its way through the
        // file counts as a difference.
        bool operator==(const Values &o) const {
            return number == o.number && flag == o.flag && fraction == o.fraction && text == o.text;
        }
    };
    auto read = [this]() {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
        // returns Values.
        EXPECT_NE(config_init(&engine, path.c_str()), nullptr);
        config_int_register("number", 7, "", {nullptr, nullptr, -1000, 1000, 0, 0});
        config_bool_register("graphics.vsync", true, "", {});
        config_float_register("graphics.fov", 90.5, "", {});
        config_string_register("name", "server", "", {});
        char *text = config_string_get("name");
        Values v{config_int_get("number"), config_bool_get("graphics.vsync"), config_float_get("graphics.fov"),
                 text ? text : ""};
        // The getter hands over a buffer the caller must free. It is released only after its text
        // has been copied into the result.
        mem_free(text);
        return v;
    };
    // A fixed seed makes the generator give the same sequence on every run. Plain remainders are
    // used since the standard distributions may differ between library implementations.
    std::mt19937 rng(0xC0F1);
    log_capture_begin();
    for (int round = 0; round < 300; ++round) {
        std::string bytes = seeds[rng() % seeds.size()];
        // Round 0 uses a seed file unchanged; later rounds apply one to three edits. The loop
        // stops once the text is empty, because the remainder by its size would then divide by
        // zero.
        for (int edits = round == 0 ? 0 : 1 + static_cast<int>(rng() % 3); edits > 0 && !bytes.empty(); --edits) {
            size_t at = rng() % bytes.size();
            switch (rng() % 4) {
            case 0:
                // Puts in one of 13 characters that matter to JSON's structure, numbers or
                // escapes. The index runs from 0 to 12, so the literal's closing NUL is not
                // picked.
                bytes[at] = "{}[]\",:0e-9.\\"[rng() % 13];
                break;
            case 1:
                bytes.erase(at, 1 + rng() % 8);
                break;
            case 2:
                // Copies a piece of 1 to 16 bytes from elsewhere in the text, which can produce
                // duplicate members and deeper nesting.
                bytes.insert(at, bytes.substr(rng() % bytes.size(), 1 + rng() % 16));
                break;
            default:
                // Cuts the text off at the chosen byte, as a half-written file would be. A cut at
                // 0 leaves it empty.
                bytes.resize(at);
                break;
            }
        }
        ASSERT_TRUE(test_write_text(path, bytes));
        Values first = read();
        bool persisted = config_persist();
        // Shut down before reading again, so the second set of values comes from the rewritten
        // file and not from memory.
        config_shutdown();
        // A persist that returns false left no rewritten file to compare, as with text that is not
        // a JSON object. Such a round only shows that start-up copes with the input.
        if (persisted) {
            EXPECT_EQ(read(), first) << bytes;
            config_shutdown();
        }
    }
    log_capture_end();
}

// A number far below the smallest double (which crashed the full-precision parser) and a zero written with
// an exponent (which it misread as a huge number) read as zero, in the file and in a JSON value set later.
TEST_F(ConfigFileTest, NumbersFarBelowTheRangeOfADoubleReadAsZero) {
    // This is 1e-351, while the smallest positive double is about 4.9e-324, so the nearest double
    // is zero.
    const std::string tiny = "0." + std::string(350, '0') + "1";
    // A zero written with an exponent, which the parser read as about 1.8e44.
    ASSERT_TRUE(test_write_text(path, "{\"graphics\": {\"fov\": " + tiny + ", \"zoom\": 0e-30}}"));
    ASSERT_NE(start(), nullptr);
    ASSERT_TRUE(config_float_register("graphics.fov", 90, "", {}));
    ASSERT_TRUE(config_float_register("graphics.zoom", 1, "", {}));
    EXPECT_EQ(config_float_get("graphics.fov"), 0.0);
    EXPECT_EQ(config_float_get("graphics.zoom"), 0.0);
    ASSERT_TRUE(config_json_register("rules", "[1]", "", {}));
    config_json_set("rules", ("[" + tiny + ", 2]").c_str());
    char *json = config_json_get("rules");
    // A JSON value set at run time keeps its text as given, including the space after the comma
    // and all the digits. The number becomes 0.0 only when the value is written into the file, as
    // checked below.
    EXPECT_STREQ(json, ("[" + tiny + ", 2]").c_str());
    mem_free(json);
    EXPECT_TRUE(config_persist());
    EXPECT_NE(test_read_text(path).find("\"rules\": [\n        0.0,\n        2\n    ]"), std::string::npos)
        << test_read_text(path);
}
