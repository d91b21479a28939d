/*
 * Checks how a command line becomes arguments, usage texts and completions. The parsing half needs
 * no registry: the parse helper gives each call its own buffers and copies the outcome into a
 * Parsed, while a few tests call the parser directly to compare pointers. The completion half goes
 * through the real registry, so its fixture initialises it, registers four commands and shuts it
 * down after each test. The registry is shared by the whole process, which is why each test that
 * starts it must also shut it down.
 */
#include "console/commands_parse.h"

#include "console/command_recorder.h"
#include "fakes/fake_client_forward.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Stands for a null argv entry in the string vectors, which keeps an absent value apart from a
// present but empty one.
const char kNull[] = "(null)";

// Only one half is filled: argv after a successful parse, error after a failed one. argc starts at
// -1 so that a count the parser never wrote cannot pass for zero.
struct Parsed {
    bool ok = false;
    int argc = -1;
    std::vector<std::string> argv; // kNull for a null entry
    std::string error;
};

// Runs the parser on local buffers and copies everything into strings before returning, because
// argv entries may point into values, which ends with this call. Tests that care about which
// pointer comes back therefore can't use this helper.
Parsed parse(const char *rest, const command_meta_t *meta, const char *name = "cmd") {
    char values[COMMANDS_VALUE_BUFFER_SIZE];
    char error[COMMANDS_ERROR_BUFFER_SIZE];
    const char *argv[COMMANDS_MAX_PARAMS] = {};
    Parsed parsed;
    parsed.ok = _commands_parse_args(name, rest, meta, values, argv, &parsed.argc, error);
    if (parsed.ok) {
        for (int i = 0; i < parsed.argc; ++i) {
            // Building a std::string from a null pointer is undefined, so null entries are
            // translated first.
            parsed.argv.push_back(argv[i] ? argv[i] : kNull);
        }
    } else {
        parsed.error = error;
    }
    return parsed;
}

// Builds a parameter with a null description. Choices, where given, are a null-terminated array
// that must outlive the parameter, since only the pointer is stored here.
command_param_t param(const char *name, command_param_type_t type, bool required, const char *default_value = nullptr,
                      const char *const *choices = nullptr) {
    return command_param_t{name, nullptr, type, static_cast<uint8_t>(required), default_value, choices};
}

// A word followed by an optional rest-of-line text: "one two  three" gives "one" and "two  three".
const command_param_t kRunParams[] = {param("script", COMMAND_PARAM_STRING, true),
                                      param("args", COMMAND_PARAM_TEXT, false)};
const command_meta_t kRunMeta = {"Run a script", kRunParams, 2, false};
const command_param_t kOneString[] = {param("command", COMMAND_PARAM_STRING, false)};
const command_meta_t kOneStringMeta = {nullptr, kOneString, 1, false};

// The function call keeps the braced list together as one macro argument; a bare list with commas
// would be split by the preprocessor inside EXPECT_EQ. Entries must not be null, hence kNull.
std::vector<std::string> strings(std::initializer_list<const char *> list) {
    return std::vector<std::string>(list.begin(), list.end());
}

// The split skips whitespace before the word and between word and rest, but leaves whitespace at
// the end of the rest, as the first case shows.
TEST(CommandsParse, TokenSplit) {
    struct Case {
        const char *text;
        // Counts the terminator: capacity 5 keeps "abcd" of "abcdefgh". The rest still begins
        // after the whole word, so the cut letters do not leak into it.
        size_t capacity;
        const char *word;
        const char *rest;
    };
    const Case cases[] = {
        {"help   extra  more ", 32, "help", "extra  more "},
        {" \t\r\nhelp\nx", 32, "help", "x"},
        {"help", 32, "help", ""},
        {"   ", 32, "", ""},
        {"", 32, "", ""},
        {"abcdefgh rest", 5, "abcd", "rest"},
    };
    for (const Case &c : cases) {
        char word[64];
        const char *rest = _commands_token_split(c.text, word, c.capacity);
        EXPECT_STREQ(word, c.word) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
    }
    // Starts as junk so that the check proves a null text still writes an empty word.
    char word[8] = "junk";
    EXPECT_STREQ(_commands_token_split(nullptr, word, sizeof(word)), "");
    EXPECT_STREQ(word, "");
}

// Required parameters appear in angle brackets and optional ones in square brackets.
TEST(CommandsParse, UsageLine) {
    char buffer[256];
    _commands_usage_build("run", &kRunMeta, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "Usage: /run <script> [args]");

    // A parameter without a name is shown as a question mark here, while error messages call it
    // "argument".
    const command_param_t unnamed[] = {param(nullptr, COMMAND_PARAM_STRING, true),
                                       param(nullptr, COMMAND_PARAM_INT, false)};
    const command_meta_t unnamed_meta = {nullptr, unnamed, 2, false};
    _commands_usage_build("x", &unnamed_meta, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "Usage: /x <?> [?]");

    _commands_usage_build("quit", nullptr, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "Usage: /quit");

    // Sixteen bytes hold 15 characters and the terminator, and "Usage: /run <sc" is exactly 15
    // long.
    char small[16];
    _commands_usage_build("run", &kRunMeta, small, sizeof(small));
    EXPECT_STREQ(small, "Usage: /run <sc");
}

TEST(CommandsParse, WordsRestOfLineAndTooManyArguments) {
    Parsed run = parse("one two  three", &kRunMeta, "run");
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.argc, 2);
    EXPECT_EQ(run.argv, strings({"one", "two  three"}));

    // The text parameter keeps trailing whitespace; an absent one without default is null.
    EXPECT_EQ(parse("  one   two \t", &kRunMeta).argv, strings({"one", "two \t"}));
    // Whitespace alone after the first word does not count as a text value, so the second entry is
    // null rather than empty.
    EXPECT_EQ(parse("one   ", &kRunMeta).argv, strings({"one", kNull}));

    Parsed extra = parse("one two", &kOneStringMeta);
    EXPECT_FALSE(extra.ok);
    EXPECT_EQ(extra.error, "Too many arguments.");
    // Trailing whitespace, line ends included, is not an extra argument.
    EXPECT_TRUE(parse("  one \r\n", &kOneStringMeta).ok);

    // Without metadata, or with no parameters, a command takes no arguments.
    EXPECT_EQ(parse("x", nullptr).error, "Too many arguments.");
    Parsed none = parse(" \t", nullptr);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.argc, 0);
    const command_meta_t empty = {"Nothing", nullptr, 0, false};
    EXPECT_EQ(parse("x", &empty).error, "Too many arguments.");
    // A null rest is treated like an empty one and succeeds only because the single parameter is
    // optional.
    EXPECT_TRUE(parse(nullptr, &kOneStringMeta).ok);
}

TEST(CommandsParse, QuotesAndEscapes) {
    // The second parameter is optional, so cases with one value end in kNull instead of failing.
    const command_param_t two[] = {param("a", COMMAND_PARAM_STRING, true), param("b", COMMAND_PARAM_STRING, false)};
    const command_meta_t meta = {nullptr, two, 2, false};
    struct Case {
        const char *rest;
        std::vector<std::string> argv;
    };
    // Inputs are raw strings, so the backslashes reach the parser as written. In the third case
    // the backslash before n stays with its letter, and the last quote is escaped and becomes part
    // of the value, so the value never closes and runs to the end of the line.
    const Case cases[] = {
        {R"("say \"hi\"" x)", {R"(say "hi")", "x"}},
        {R"("a\\b")", {R"(a\b)", kNull}},
        {R"("a\nb\")", {R"(a\nb")", kNull}},                     // other backslashes stay; unterminated
        {R"("two words" "and more)", {"two words", "and more"}}, // an unterminated quote takes the rest
        {R"("" x)", {"", "x"}},                                  // two quotes: a present, empty value
        {R"("ab"cd)", {"ab", "cd"}},                             // parsing goes on after the closing quote
        {R"(plain"quote x)", {"plain\"quote", "x"}},             // a quote inside a word is just a character
    };
    for (const Case &c : cases) {
        Parsed parsed = parse(c.rest, &meta);
        ASSERT_TRUE(parsed.ok) << c.rest << ": " << parsed.error;
        EXPECT_EQ(parsed.argv, c.argv) << c.rest;
    }
    // A quoted empty value is present, so a required parameter is satisfied.
    EXPECT_TRUE(parse(R"("")", &meta).ok);
    EXPECT_EQ(parse(R"("a" "b" "c")", &meta).error, "Too many arguments.");
}

TEST(CommandsParse, MissingArgumentsAndDefaults) {
    // The message joins the absent parameter's name with the full usage line, so the command name
    // passed in shows up in the error text.
    EXPECT_EQ(parse("", &kRunMeta, "run").error, "Missing <script>. Usage: /run <script> [args]");
    EXPECT_EQ(parse("   ", &kRunMeta, "run").error, "Missing <script>. Usage: /run <script> [args]");

    const command_param_t unnamed[] = {param(nullptr, COMMAND_PARAM_TEXT, true)};
    const command_meta_t unnamed_meta = {nullptr, unnamed, 1, false};
    EXPECT_EQ(parse("", &unnamed_meta, "say").error, "Missing <argument>. Usage: /say <?>");

    // An optional parameter takes its default without any check.
    const command_param_t defaults[] = {param("n", COMMAND_PARAM_INT, false, "not a number"),
                                        param("b", COMMAND_PARAM_BOOL, false)};
    const command_meta_t defaults_meta = {nullptr, defaults, 2, false};
    // Called without the helper because the check below compares pointers: the default comes back
    // as the declared pointer and not as a copy in values. The metadata must therefore live as
    // long as argv is used.
    char values[COMMANDS_VALUE_BUFFER_SIZE];
    char error[COMMANDS_ERROR_BUFFER_SIZE];
    const char *argv[COMMANDS_MAX_PARAMS] = {};
    int argc = 0;
    ASSERT_TRUE(_commands_parse_args("d", "", &defaults_meta, values, argv, &argc, error));
    // argc counts the declared parameters, not the typed words, so it is 2 for an empty line.
    EXPECT_EQ(argc, 2);
    EXPECT_EQ(argv[0], defaults[0].default_value);
    EXPECT_EQ(argv[1], nullptr);
}

TEST(CommandsParse, TypedValues) {
    // No length travels with the choices; the null entry ends the list.
    const char *const modes[] = {"survival", "creative", nullptr};
    struct Case {
        command_param_t param;
        const char *text;
        bool ok;
        const char *result; // the value, or the error text
    };
    // Accepted booleans come out as "true" or "false" whatever the spelling, and a matched choice
    // takes its declared spelling, while numbers keep the typed text. The twenty-digit integer is
    // refused because it is beyond the 64-bit range. A choice parameter without choices and a
    // player parameter accept the word unchecked.
    const Case cases[] = {
        {param("n", COMMAND_PARAM_NUMBER, true), "1.5", true, "1.5"},
        {param("n", COMMAND_PARAM_NUMBER, true), "-2e3", true, "-2e3"},
        {param("n", COMMAND_PARAM_NUMBER, true), "1.5x", false, "<n> must be a number, got '1.5x'."},
        {param("n", COMMAND_PARAM_NUMBER, true), "abc", false, "<n> must be a number, got 'abc'."},
        {param("count", COMMAND_PARAM_INT, true), "-5", true, "-5"},
        {param("count", COMMAND_PARAM_INT, true), "5.5", false, "<count> must be a whole number, got '5.5'."},
        {param("count", COMMAND_PARAM_INT, true), "99999999999999999999", false,
         "<count> must be a whole number, got '99999999999999999999'."},
        {param("flag", COMMAND_PARAM_BOOL, true), "YES", true, "true"},
        {param("flag", COMMAND_PARAM_BOOL, true), "On", true, "true"},
        {param("flag", COMMAND_PARAM_BOOL, true), "1", true, "true"},
        {param("flag", COMMAND_PARAM_BOOL, true), "FALSE", true, "false"},
        {param("flag", COMMAND_PARAM_BOOL, true), "0", true, "false"},
        {param("flag", COMMAND_PARAM_BOOL, true), "off", true, "false"},
        {param("flag", COMMAND_PARAM_BOOL, true), "2", false, "<flag> must be true or false, got '2'."},
        {param("mode", COMMAND_PARAM_ENUM, true, nullptr, modes), "CREATIVE", true, "creative"},
        {param("mode", COMMAND_PARAM_ENUM, true, nullptr, modes), "x", false,
         "<mode> must be one of: survival, creative"},
        {param("mode", COMMAND_PARAM_ENUM, true), "anything", true, "anything"},
        {param("who", COMMAND_PARAM_PLAYER, true), "Bob", true, "Bob"},
        {param(nullptr, COMMAND_PARAM_INT, true), "x", false, "<argument> must be a whole number, got 'x'."},
    };
    for (const Case &c : cases) {
        // Points at the parameter inside the case table, which outlives the parse.
        const command_meta_t meta = {nullptr, &c.param, 1, false};
        Parsed parsed = parse(c.text, &meta);
        EXPECT_EQ(parsed.ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parsed.argv, strings({c.result})) << c.text;
        } else {
            EXPECT_EQ(parsed.error, c.result) << c.text;
        }
    }

    // A matched choice is the declared text itself.
    const command_param_t mode = param("mode", COMMAND_PARAM_ENUM, true, nullptr, modes);
    const command_meta_t meta = {nullptr, &mode, 1, false};
    // Direct call again, since the helper would copy the text and hide which pointer was returned.
    // "Survival" must yield the very pointer modes[0].
    char values[COMMANDS_VALUE_BUFFER_SIZE];
    char error[COMMANDS_ERROR_BUFFER_SIZE];
    const char *argv[COMMANDS_MAX_PARAMS] = {};
    int argc = 0;
    ASSERT_TRUE(_commands_parse_args("gm", "Survival", &meta, values, argv, &argc, error));
    EXPECT_EQ(argv[0], modes[0]);
}

// The full message would be 671 characters: 23 of introduction, 530 of names and 118 of
// separators. The cut is visible only while the error buffer is no larger than that.
TEST(CommandsParse, LongEnumErrorIsCut) {
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        names.push_back("choice_" + std::to_string(i));
    }
    // Pointers are collected only once names has stopped growing, because growth can move the
    // strings and leave earlier c_str results dangling.
    std::vector<const char *> choices;
    for (const std::string &name : names) {
        choices.push_back(name.c_str());
    }
    choices.push_back(nullptr);
    const command_param_t many = param("pick", COMMAND_PARAM_ENUM, true, nullptr, choices.data());
    const command_meta_t meta = {nullptr, &many, 1, false};
    Parsed parsed = parse("nope", &meta);
    EXPECT_FALSE(parsed.ok);
    // The cut message fills the buffer up to its terminator.
    EXPECT_EQ(parsed.error.size(), COMMANDS_ERROR_BUFFER_SIZE - 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(parsed.error.rfind("<pick> must be one of: choice_0, choice_1, ", 0), 0u);
}

// A value too long for the buffer is dropped whole rather than shortened: an optional parameter
// falls back to its default or null, and a required one is reported as missing.
TEST(CommandsParse, ValuesThatDoNotFitAreAbsent) {
    const std::string huge(COMMANDS_VALUE_BUFFER_SIZE + 10, 'x');
    const command_param_t optional[] = {param("a", COMMAND_PARAM_STRING, false, "fallback"),
                                        param("b", COMMAND_PARAM_STRING, false)};
    const command_meta_t optional_meta = {nullptr, optional, 2, false};
    // The oversized word is still consumed, so "tail" lands in the second parameter and not in the
    // first.
    Parsed parsed = parse((huge + " tail").c_str(), &optional_meta);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.argv, strings({"fallback", "tail"}));

    EXPECT_EQ(parse(huge.c_str(), &kRunMeta, "run").error, "Missing <script>. Usage: /run <script> [args]");
    EXPECT_EQ(parse(("\"" + huge + "\"").c_str(), &kRunMeta, "run").error,
              "Missing <script>. Usage: /run <script> [args]");

    // The text parameter gets only the room the earlier values left.
    const std::string most(COMMANDS_VALUE_BUFFER_SIZE - 5, 'y');
    Parsed text = parse(("s " + most).c_str(), &kRunMeta);
    ASSERT_TRUE(text.ok);
    EXPECT_EQ(text.argv, strings({"s", most.c_str()}));
    Parsed no_room = parse(("script " + most).c_str(), &kRunMeta);
    ASSERT_TRUE(no_room.ok);
    EXPECT_EQ(no_room.argv, strings({"script", kNull}));

    // The largest value that fits: 1023 bytes and its terminator.
    const std::string exact(COMMANDS_VALUE_BUFFER_SIZE - 1, 'z');
    EXPECT_EQ(parse(exact.c_str(), &kOneStringMeta).argv, strings({exact.c_str()}));
}

// --- Completion ---

bool noop_handler(const command_context_t *, int, const char *const *, void *) {
    // Completion never runs a handler, but commands_register refuses a null one.
    return true;
}

// Lists names by index until it returns null. The pointers belong to the vector passed as user,
// which must stay alive and unchanged while the provider is set.
const char *players(size_t index, void *user) {
    const auto *names = static_cast<const std::vector<std::string> *>(user);
    return index < names->size() ? (*names)[index].c_str() : nullptr;
}

// Starts each test with a registry that holds exactly four commands, so that expected counts and
// orders can be written out.
class CommandsCompleteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(commands_init(), nullptr);
        // Without this, built-in commands would appear among the candidates and change the counts.
        commands_builtins_remove();
        static const char *const modes[] = {"survival", "creative", "spectator", nullptr};
        // Three kinds of values at indexes 0, 1 and 2, so a test can tell from the candidates
        // which parameter was picked.
        static const command_param_t gamemode[] = {
            param("mode", COMMAND_PARAM_ENUM, true, nullptr, modes),
            param("flag", COMMAND_PARAM_BOOL, false),
            param("who", COMMAND_PARAM_PLAYER, false),
        };
        static const command_meta_t gamemode_meta = {"Change the game mode", gamemode, 3, false};
        // Candidates come back in slot order, so the order of these calls is part of the expected
        // results.
        ASSERT_TRUE(commands_register("help", noop_handler, nullptr, &kOneStringMeta));
        ASSERT_TRUE(commands_register("teleport", noop_handler, nullptr, nullptr));
        ASSERT_TRUE(commands_register("tell", noop_handler, nullptr, nullptr));
        ASSERT_TRUE(commands_register("gamemode", noop_handler, nullptr, &gamemode_meta));
    }
    void TearDown() override {
        fake_client_forward_remove();
        commands_shutdown();
    }

    struct Result {
        size_t count;
        std::string out;
        std::vector<std::string> candidates;
    };

    // Copies output and candidates into strings, so several results can be compared after later
    // calls. out_size must stay within 256 and capacity within 128, the sizes of the local arrays.
    static Result complete(const char *line, size_t out_size = 64, size_t capacity = 16) {
        char out[256] = "junk";
        const char *candidates[128] = {};
        Result result;
        result.count = commands_complete(line, out, out_size, candidates, capacity);
        result.out = out;
        // The array starts out null, so the first null entry marks the end of what was stored; a
        // full array ends at capacity.
        for (size_t i = 0; i < capacity && candidates[i]; ++i) {
            result.candidates.push_back(candidates[i]);
        }
        return result;
    }
};

TEST_F(CommandsCompleteTest, CommandNames) {
    Result he = complete("he");
    EXPECT_EQ(he.count, 1u);
    EXPECT_EQ(he.out, "help");
    EXPECT_EQ(he.candidates, strings({"help"}));

    // Longest common prefix of several candidates, case-sensitive, in slot order.
    Result te = complete("te");
    EXPECT_EQ(te.count, 2u);
    EXPECT_EQ(te.out, "tel");
    EXPECT_EQ(te.candidates, strings({"teleport", "tell"}));
    EXPECT_EQ(complete("TE").count, 0u);

    // An empty line matches each command, but with no common first letter the output stays empty.
    Result all = complete("");
    EXPECT_EQ(all.count, 4u);
    EXPECT_EQ(all.out, "");
    EXPECT_EQ(all.candidates, strings({"help", "teleport", "tell", "gamemode"}));

    Result none = complete("zz");
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(none.candidates.empty());

    // The output is cut to the caller's buffer.
    EXPECT_EQ(complete("tele", 4).out, "tel");
}

TEST_F(CommandsCompleteTest, RemoteCommandsAreNotOffered) {
    fake_client_forward_install();
    EXPECT_EQ(complete("ki").count, 0u);
    EXPECT_EQ(complete("").count, 4u);
    EXPECT_EQ(complete("kick ").count, 0u); // the remote command's parameters neither
    // The remote provider is not even asked, so completion does not depend on it.
    EXPECT_EQ(fake_client_forward_provider_calls(), 0u);
}

TEST_F(CommandsCompleteTest, ParameterValues) {
    // help's parameter is a string without choices.
    Result help = complete("help ");
    EXPECT_EQ(help.count, 0u);
    EXPECT_EQ(help.out, "");

    Result modes = complete("gamemode ");
    EXPECT_EQ(modes.count, 3u);
    EXPECT_EQ(modes.out, "");
    EXPECT_EQ(modes.candidates, strings({"survival", "creative", "spectator"}));

    Result s = complete("gamemode s");
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.out, "s");
    EXPECT_EQ(complete("gamemode cr").out, "creative");
    // Completion compares case exactly, although the parser would accept "CREATIVE" as a value.
    EXPECT_EQ(complete("gamemode CR").count, 0u);

    // The number of complete words picks the parameter; quotes are not considered.
    Result flag = complete("gamemode creative ");
    EXPECT_EQ(flag.candidates, strings({"true", "false"}));
    // The quoted text counts as two words here, while the parser would take it as one value. With
    // no player provider set, index 2 offers nothing.
    EXPECT_EQ(complete("gamemode \"creative x\" t").count, 0u); // index 2: the player parameter
    EXPECT_EQ(complete("gamemode  creative  f").out, "false");
    EXPECT_EQ(complete(" gamemode\tcreative\tt").out, "true");

    // Past the last parameter, or for an unknown command: nothing.
    EXPECT_EQ(complete("gamemode a b c ").count, 0u);
    EXPECT_EQ(complete("nosuch ").count, 0u);
}

TEST_F(CommandsCompleteTest, PlayerNamesComeFromTheProvider) {
    EXPECT_EQ(complete("gamemode creative true ").count, 0u);

    std::vector<std::string> names = {"Alice", "Albert", "bob"};
    // The registry gets a pointer to a local vector, so the provider is cleared again before the
    // test ends.
    commands_players_provider_set(players, &names);
    Result all = complete("gamemode creative true ");
    EXPECT_EQ(all.candidates, strings({"Alice", "Albert", "bob"}));
    Result al = complete("gamemode creative true Al");
    EXPECT_EQ(al.count, 2u);
    EXPECT_EQ(al.out, "Al");
    EXPECT_EQ(complete("gamemode creative true Ali").out, "Alice");
    // Only player parameters ask for player names.
    EXPECT_EQ(complete("gamemode A").count, 0u);

    commands_players_provider_set(nullptr, nullptr);
    EXPECT_EQ(complete("gamemode creative true ").count, 0u);
}

TEST_F(CommandsCompleteTest, ManyMatchesAreCountedButOnlySomeStored) {
    for (int i = 0; i < 70; ++i) {
        char name[16];
        // Two digits for each name make "cmd6" match exactly cmd60 to cmd69.
        snprintf(name, sizeof(name), "cmd%02d", i);
        ASSERT_TRUE(commands_register(name, noop_handler, nullptr, nullptr));
    }
    const char *candidates[100] = {};
    char out[64];
    EXPECT_EQ(commands_complete("cmd", out, sizeof(out), candidates, 100), 70u);
    EXPECT_STREQ(out, "cmd");
    size_t stored = 0;
    while (stored < 100 && candidates[stored]) {
        ++stored;
    }
    EXPECT_EQ(stored, static_cast<size_t>(COMMANDS_COMPLETE_MAX_CANDIDATES));
    EXPECT_STREQ(candidates[63], "cmd63");

    const char *few[10] = {};
    const char *sentinel = "untouched";
    // One entry more than the capacity passed below: the eleventh must keep the sentinel, so a
    // full array gets no null terminator.
    const char *guarded[11];
    std::fill(std::begin(guarded), std::end(guarded), sentinel);
    EXPECT_EQ(commands_complete("cmd", nullptr, 0, guarded, 10), 70u);
    EXPECT_STREQ(guarded[9], "cmd09");
    EXPECT_EQ(guarded[10], sentinel);
    EXPECT_EQ(commands_complete("cmd6", nullptr, 0, few, 10), 10u);
    EXPECT_STREQ(few[9], "cmd69");
    // Without output and candidates the call only counts.
    EXPECT_EQ(commands_complete("cmd", nullptr, 0, nullptr, 0), 70u);
}

TEST_F(CommandsCompleteTest, TheTextPoolLimitsWhatIsStored) {
    // 2048 bytes hold 32 names of 63 bytes with their terminators (64 each), not 33.
    std::vector<std::string> long_choices;
    for (int i = 0; i < 40; ++i) {
        char name[64];
        // 61 letters and 2 digits make 63 bytes, which fills name together with the terminator.
        snprintf(name, sizeof(name), "%s%02d", std::string(61, 'v').c_str(), i);
        long_choices.push_back(name);
    }
    std::vector<const char *> choices;
    for (const std::string &choice : long_choices) {
        choices.push_back(choice.c_str());
    }
    choices.push_back(nullptr);
    const command_param_t pick = param("pick", COMMAND_PARAM_ENUM, true, nullptr, choices.data());
    const command_meta_t meta = {nullptr, &pick, 1, false};
    ASSERT_TRUE(commands_register("pick", noop_handler, nullptr, &meta));

    const char *candidates[64] = {};
    char out[128];
    // The count includes matches that could not be stored. The numbers 00 to 39 differ in their
    // first digit, so the common prefix is just the 61 letters.
    EXPECT_EQ(commands_complete("pick v", out, sizeof(out), candidates, 64), 40u);
    size_t stored = 0;
    while (stored < 64 && candidates[stored]) {
        ++stored;
    }
    EXPECT_EQ(stored, 32u);
    EXPECT_EQ(std::string(out), std::string(61, 'v'));
}

TEST_F(CommandsCompleteTest, WorkspacesArePerThread) {
    const char *mine[4] = {};
    ASSERT_EQ(commands_complete("te", nullptr, 0, mine, 4), 2u);
    std::string other_first;
    // The other thread copies its first candidate into a string before it ends, because the
    // pointer may refer to storage that belongs to that thread.
    std::thread other([&other_first] {
        const char *theirs[4] = {};
        commands_complete("gamemode ", nullptr, 0, theirs, 4);
        other_first = theirs[0] ? theirs[0] : "";
    });
    other.join();
    EXPECT_EQ(other_first, "survival");
    // These pointers came from the call before the other thread ran and must still show this
    // thread's own results.
    EXPECT_STREQ(mine[0], "teleport");
    EXPECT_STREQ(mine[1], "tell");
}

// Uses no fixture because the first check needs a registry that has not been initialised yet.
TEST(CommandsCompleteLifecycle, NothingBeforeInitOrForANullLine) {
    char out[16] = "junk";
    EXPECT_EQ(commands_complete("he", out, sizeof(out), nullptr, 0), 0u);
    EXPECT_STREQ(out, "");
    ASSERT_NE(commands_init(), nullptr);
    commands_builtins_remove();
    ASSERT_TRUE(commands_register("help", noop_handler, nullptr, nullptr));
    // Filled again so that the empty output is known to come from the call with the null line.
    strcpy(out, "junk");
    EXPECT_EQ(commands_complete(nullptr, out, sizeof(out), nullptr, 0), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(commands_complete("he", out, sizeof(out), nullptr, 0), 1u);
    EXPECT_STREQ(out, "help");
    commands_shutdown();
}

} // namespace
