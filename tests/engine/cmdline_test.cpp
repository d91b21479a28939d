#include "engine/cmdline.h"

#include "engine/version.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Registers the engine's own options the way boot does and parses argument lists.
class CmdlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        iface = cmdline_init();
        ASSERT_NE(iface, nullptr);
        ASSERT_TRUE(cmdline_register('h', "help", "Display this help message", false, false));
        ASSERT_TRUE(cmdline_register(0, "version", "Display the engine version", false, false));
        ASSERT_TRUE(cmdline_register('v', "verbose", "Enable verbose output", false, false));
        ASSERT_TRUE(cmdline_register('c', "config", "Path to the configuration file", true, false));
        ASSERT_TRUE(cmdline_register('l', "log-level", "Set the logging level", true, false));
        ASSERT_TRUE(cmdline_register('n', "no-config", "Do not load or persist the configuration file", false, false));
        ASSERT_TRUE(cmdline_register('w', "world", "World to open", true, true));
    }
    void TearDown() override { cmdline_shutdown(); }

    // Keeps the argument texts alive for as long as the test, as programs keep argv.
    bool parse(std::vector<std::string> args) {
        args.insert(args.begin(), "prog");
        storage.push_back(args);
        std::vector<std::string> &kept = storage.back();
        pointers.emplace_back();
        for (const std::string &a : kept) {
            pointers.back().push_back(a.c_str());
        }
        return cmdline_parse(static_cast<int>(pointers.back().size()), pointers.back().data());
    }

    bool has(const char *name) const { return iface->has(name); }
    std::string get(const char *name) const {
        const char *v = iface->get(name);
        return v ? v : "<null>";
    }

    cmdline_iface_t *iface = nullptr;
    std::vector<std::vector<std::string>> storage;
    std::vector<std::vector<const char *>> pointers;
};

TEST_F(CmdlineTest, ValueFormsAllGiveTheSameValue) {
    const std::vector<std::vector<std::string>> forms = {
        {"--config=my.json"}, {"--config", "my.json"}, {"-c", "my.json"}, {"-cmy.json"}};
    for (const auto &form : forms) {
        cmdline_shutdown();
        SetUp();
        ASSERT_TRUE(parse(form)) << form[0];
        EXPECT_TRUE(has("config")) << form[0];
        EXPECT_EQ(get("config"), "my.json") << form[0];
    }
}

TEST_F(CmdlineTest, ShortClusterSetsEveryLetterAndAValueOptionEndsIt) {
    ASSERT_TRUE(parse({"-vn"}));
    EXPECT_TRUE(has("verbose"));
    EXPECT_TRUE(has("no-config"));
    EXPECT_FALSE(has("help"));

    // -l takes the rest of the cluster, so the 'h' in "warnh" is not the help option.
    ASSERT_TRUE(parse({"-vlwarnh"}));
    EXPECT_EQ(get("log-level"), "warnh");
    EXPECT_FALSE(has("help"));

    // Letters without an option are skipped.
    ASSERT_TRUE(parse({"-xyzh"}));
    EXPECT_TRUE(has("help"));
}

TEST_F(CmdlineTest, OptionalValueLeftOutKeepsThePresence) {
    ASSERT_TRUE(parse({"--log-level", "--verbose"}));
    EXPECT_TRUE(has("log-level"));
    EXPECT_EQ(get("log-level"), "<null>");
    EXPECT_TRUE(has("verbose"));

    // An empty value after '=' is a value.
    ASSERT_TRUE(parse({"--config="}));
    EXPECT_EQ(get("config"), "");
}

TEST_F(CmdlineTest, LaterOccurrenceWinsAndPresenceAccumulates) {
    ASSERT_TRUE(parse({"--config=a.json", "-c", "b.json", "--config", "c.json"}));
    EXPECT_EQ(get("config"), "c.json");

    // A second parse adds to the first: verbose stays present, an occurrence without value keeps the old one.
    ASSERT_TRUE(parse({"-v"}));
    ASSERT_TRUE(parse({"--config"}));
    EXPECT_TRUE(has("verbose"));
    EXPECT_EQ(get("config"), "c.json");
}

TEST_F(CmdlineTest, MissingRequiredValueFailsWithTheMessage) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"--world"}, "Option --world requires a value (use --world=<value>)"},
        {{"--world", "--verbose"}, "Option --world requires a value (use --world=<value>)"},
        {{"-vw"}, "Option -w requires a value but none was provided"},
        {{"-w", "-v"}, "Option -w requires a value but none was provided"},
    };
    for (const Case &c : cases) {
        log_capture_begin();
        EXPECT_FALSE(parse(c.args)) << c.args[0];
        std::string log = log_capture_end();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // The required value given in any form parses.
    EXPECT_TRUE(parse({"-wmyworld"}));
    EXPECT_EQ(get("world"), "myworld");
}

TEST_F(CmdlineTest, ToleratedOddities) {
    log_capture_begin();
    ASSERT_TRUE(parse({"stray", "--no-such-option", "--no-such=1", "-", "--", "--no-config=yes", "--verbose"}));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Ignoring bare '--'"), std::string::npos) << log;
    EXPECT_NE(log.find("Option --no-config does not take a value, ignoring '=yes'"), std::string::npos) << log;
    EXPECT_TRUE(has("no-config"));
    EXPECT_EQ(get("no-config"), "<null>");
    // "--" did not stop the parsing of the later option.
    EXPECT_TRUE(has("verbose"));
    EXPECT_FALSE(has("no-such-option"));
    EXPECT_EQ(get("no-such-option"), "<null>");
}

TEST_F(CmdlineTest, BadArgumentsFail) {
    log_capture_begin();
    EXPECT_FALSE(cmdline_parse(0, nullptr));
    const char *args[] = {"prog"};
    EXPECT_FALSE(cmdline_parse(0, args));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Invalid arguments passed to cmdline_parse"), std::string::npos);
    EXPECT_TRUE(cmdline_parse(1, args));
}

TEST_F(CmdlineTest, RefreshFindsAnOptionRegisteredAfterTheParse) {
    ASSERT_TRUE(parse({"--plugins-dir=mods", "--plugins-dirx=no", "--extra", "val", "--flag"}));
    EXPECT_FALSE(cmdline_option_refresh("plugins-dir")); // not registered yet
    ASSERT_TRUE(cmdline_register(0, "plugins-dir", "Plug-in folder", true, false));
    EXPECT_FALSE(has("plugins-dir"));
    EXPECT_TRUE(cmdline_option_refresh("plugins-dir"));
    EXPECT_EQ(get("plugins-dir"), "mods"); // "--plugins-dirx" did not match

    ASSERT_TRUE(cmdline_register(0, "extra", "", true, false));
    EXPECT_TRUE(cmdline_option_refresh("extra"));
    EXPECT_EQ(get("extra"), "val");

    ASSERT_TRUE(cmdline_register(0, "absent", "", true, false));
    EXPECT_FALSE(cmdline_option_refresh("absent"));

    // Short forms are not looked at by a refresh.
    ASSERT_TRUE(parse({"-q"}));
    ASSERT_TRUE(cmdline_register('q', "quiet", "", false, false));
    EXPECT_FALSE(cmdline_option_refresh("quiet"));
}

TEST(CmdlineRefresh, NothingParsedYetOrEmptyTable) {
    ASSERT_NE(cmdline_init(), nullptr);
    EXPECT_FALSE(cmdline_option_refresh("x"));
    ASSERT_TRUE(cmdline_register(0, "x", "", false, false));
    EXPECT_FALSE(cmdline_option_refresh("x"));
    cmdline_shutdown();
}

TEST_F(CmdlineTest, RegistrationRules) {
    log_capture_begin();
    EXPECT_FALSE(cmdline_register(0, "config", "again", true, false));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Command line option --config is already registered"), std::string::npos);
    EXPECT_FALSE(cmdline_register('x', nullptr, "", false, false));
    EXPECT_FALSE(cmdline_register('x', "", "", false, false));

    // A long name is cut to 63 characters, and the cut name is the one looked up.
    std::string long_name(70, 'a');
    EXPECT_TRUE(cmdline_register(0, long_name.c_str(), "", false, false));
    EXPECT_FALSE(cmdline_register(0, long_name.substr(0, 63).c_str(), "", false, false));
    ASSERT_TRUE(parse({"--" + long_name}));
    EXPECT_TRUE(has(long_name.substr(0, 63).c_str()));

    // Two options with one short letter: the first registered wins.
    ASSERT_TRUE(cmdline_register('v', "vivid", "", false, false));
    ASSERT_TRUE(parse({"-v"}));
    EXPECT_TRUE(has("verbose"));
    EXPECT_FALSE(has("vivid"));

    EXPECT_TRUE(cmdline_unregister("verbose"));
    EXPECT_FALSE(cmdline_unregister("verbose"));
    EXPECT_FALSE(has("verbose"));
    ASSERT_TRUE(parse({"-v"}));
    EXPECT_TRUE(has("vivid"));
}

TEST_F(CmdlineTest, HelpListsOptionsInRegistrationOrder) {
    ASSERT_TRUE(cmdline_unregister("world"));
    testing::internal::CaptureStdout();
    cmdline_print_header();
    cmdline_print_help();
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected = std::string("Holmgar v") + version_string_get() + "\n" +
                           "Available command line options:\n"
                           "  -h, --help: Display this help message\n"
                           "      --version: Display the engine version\n"
                           "  -v, --verbose: Enable verbose output\n"
                           "  -c, --config: Path to the configuration file\n"
                           "  -l, --log-level: Set the logging level\n"
                           "  -n, --no-config: Do not load or persist the configuration file\n";
    EXPECT_EQ(out, expected);
}

// Unknown options are named once on standard error, in the order given, after everything is registered; values of
// known options, stray words, "-" and "--" are not options, and an '_' spelling of a registered name is pointed at.
TEST_F(CmdlineTest, UnknownOptionsAreNamedOnce) {
    ASSERT_TRUE(cmdline_register(0, "graphics.lod-distance", "", true, false));
    struct case_t {
        std::vector<std::string> args;
        std::string line; // empty: nothing is said
        uint32_t count;
    };
    const case_t cases[] = {
        {{"-v", "--config", "--x.json", "--world=a", "word", "-", "--"}, "--x.json", 1},
        {{"--config", "c.json", "-lwarn", "-w", "w1", "--graphics.lod-distance=8"}, "", 0},
        {{"--graphics.lod_distance=32", "--bogus", "value", "--bogus=2", "-vqc", "q.json", "-z"},
         "--graphics.lod_distance (did you mean --graphics.lod-distance?), --bogus, -q, -z",
         4},
        {{"--no_config"}, "--no_config (did you mean --no-config?)", 1},
        {{"--help", "--version"}, "", 0},
    };
    for (const case_t &c : cases) {
        ASSERT_TRUE(parse(c.args));
        log_capture_begin();
        const uint32_t count = cmdline_unknown_report();
        // Standard error gets the line itself; the log (its start-up buffer here) gets it as a warning.
        const std::string said = log_capture_end();
        EXPECT_EQ(count, c.count) << c.line;
        if (c.line.empty()) {
            EXPECT_EQ(said.find("Unknown"), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.rfind("Unknown command line option(s), ignored: " + c.line + "\n", 0), 0u) << said;
            EXPECT_EQ(test_count_of(said, "Unknown command line option(s), ignored: " + c.line + "\n"), 2u) << said;
        }
    }
    cmdline_shutdown();
    iface = cmdline_init();
    EXPECT_EQ(cmdline_unknown_report(), 0u); // nothing parsed yet
}

// Whether the command line may ask for --help or --version is told before anything is registered, so that both
// are answered without booting: long forms (with or without a value), and any cluster of short letters with 'h'.
TEST(CmdlineInfo, HelpAndVersionAreSeenBeforeAnythingIsRegistered) {
    struct case_t {
        std::vector<const char *> args;
        bool asked;
    };
    const case_t cases[] = {
        {{"p"}, false},
        {{"p", "--help"}, true},
        {{"p", "--version=1"}, true},
        {{"p", "-vh"}, true},
        {{"p", "--helpful", "--versions", "help", "-v", "--"}, false},
        {{"p", "--world", "--help"}, true},
        {{"p", nullptr}, false},
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(cmdline_info_asked(static_cast<int>(c.args.size()), c.args.data()), c.asked)
            << (c.args.size() > 1 && c.args[1] ? c.args[1] : "");
    }
}

TEST_F(CmdlineTest, InitStartsFromAnEmptyTable) {
    ASSERT_TRUE(parse({"-v"}));
    cmdline_shutdown();
    iface = cmdline_init();
    ASSERT_NE(iface, nullptr);
    EXPECT_FALSE(has("verbose"));
    EXPECT_TRUE(cmdline_register('v', "verbose", "", false, false));
}

} // namespace
