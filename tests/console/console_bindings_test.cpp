/*
 * Checks the Lua functions a console session offers by default, by running Lua lines in real
 * sessions and comparing the output they leave. A test hands Lua text to the fixture's helpers,
 * which run it and reduce the output lines to strings, so results and error messages are compared
 * the same way. Functions that act on events, the log or the configuration are also checked from
 * the C side, through an event recorder, log capture and the saved file. Event delivery is queued,
 * so a test flushes the events before it looks at their effects. The configuration tests add a
 * registry on a temporary file to the same fixture and take it down before the console goes.
 */
#include "console/console_bindings.h"

#include "console_api_fixture.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A standard argument error (the function's name depends on how it was called).
auto ArgError(int position, const std::string &detail) {
    // The two parts are matched separately, so whatever name stands between them is accepted. A
    // detail may be left open at its end: ArgError(2, "(function expected") fits both a wrong type
    // and a missing argument.
    return AllOf(HasSubstr("bad argument #" + std::to_string(position) + " to "), HasSubstr(detail));
}

namespace {

using Strings = std::vector<std::string>;

// Gives a test one ordinary session named "api". There is no TearDown here: a session still alive
// at the end is left to the console_shutdown() in the base fixture.
class ConsoleBindings : public ConsoleApiFixture {
protected:
    // The base part has to run first, because it brings up the interned strings, assets and
    // commands.
    void SetUp() override {
        ConsoleApiFixture::SetUp();
        session = console_session_create("api");
        ASSERT_NE(session, nullptr);
    }

    // Keeps only the texts and drops the status, so an error line looks like a printed one here.
    Strings lines(const std::string &lua) { return texts(run(session, lua)); }

    // The single line the Lua printed, or the error text of a failing line.
    std::string one(const std::string &lua) {
        // A wrong number of lines becomes part of the result instead of a crash on out[0]: a line
        // that prints nothing gives "<0 lines>", which then shows up in the failed comparison.
        std::vector<ConsoleOutputLine> out = run(session, lua);
        if (out.size() != 1) {
            return "<" + std::to_string(out.size()) + " lines>";
        }
        return out[0].text;
    }

    // What the statements return, run as the body of a function.
    std::string value(const std::string &statements) { return one("(function() " + statements + " end)()"); }

    console_session_t *session = nullptr;
};

// Records the payloads of one event type.
struct EventRecorder {
    // Guards both vectors. on_event takes it while adding and a test takes it while reading.
    std::mutex mutex;
    // In order of arrival, with one entry per payload. One recorder can listen for several names,
    // and this tells their events apart.
    std::vector<uint32_t> types;
    std::vector<std::string> payloads; // "(none)" for an event without payload
    // Returns the listener id, which the tests expect to be nonzero. The listener keeps a pointer
    // to this recorder, so the recorder has to stay at its address as long as such events can be
    // delivered.
    uint64_t listen(const char *name) { return events_listen(events_type_register(name), on_event, this); }
    static void on_event(const event_t *event, void *user) {
        auto *self = static_cast<EventRecorder *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->types.push_back(event->type);
        // Built from pointer and size rather than as a C string, so a trailing NUL stays in the
        // payload and can be compared.
        self->payloads.push_back(event->data ? std::string(static_cast<const char *>(event->data), event->size)
                                             : "(none)");
    }
};

const Strings kDefaultNames = {"help",
                               "luaMeta",
                               "reload",
                               "wait",
                               "print",
                               "run",
                               "runAsync",
                               "Logger.log",
                               "Logger.getLevel",
                               "Logger.setLevel",
                               "Logger.isVerbose",
                               "Logger.setVerbose",
                               "Events.dispatch",
                               "Events.on",
                               "Events.off",
                               "Config.list",
                               "Config.get",
                               "Config.set"};

} // namespace

TEST_F(ConsoleBindings, TheEighteenDefaultsComeFirstAndOnlyTheContentOnesReachASandbox) {
    // Only the first eighteen names are compared, so further functions registered behind the
    // defaults do not disturb the test.
    Strings names;
    console_iterate([](const console_function_view_t *view,
                       void *user) { static_cast<Strings *>(user)->push_back(view->full_name); },
                    &names);
    // Has to stop the test when it fails, because the next line builds a range of eighteen names
    // from begin().
    ASSERT_GE(names.size(), kDefaultNames.size());
    EXPECT_EQ(Strings(names.begin(), names.begin() + kDefaultNames.size()), kDefaultNames);

    console_session_t *sandbox = console_session_create_sandboxed("content", false);
    ASSERT_NE(sandbox, nullptr);
    EXPECT_EQ(texts(run(sandbox, "type(help), type(wait), type(print), type(Logger.log), type(Logger.getLevel), "
                                 "type(Logger.isVerbose)")),
              Strings{"function\tfunction\tfunction\tfunction\tfunction\tfunction"});
    // A sandbox does have a Logger table, so asking for a missing field of it gives nil. Events
    // and Config are missing as a whole, and indexing them would raise an error, so the tables
    // themselves are asked for.
    EXPECT_EQ(texts(run(sandbox, "type(luaMeta), type(reload), type(run), type(runAsync), type(Logger.setLevel), "
                                 "type(Logger.setVerbose), type(Events), type(Config)")),
              Strings{"nil\tnil\tnil\tnil\tnil\tnil\tnil\tnil"});
}

TEST_F(ConsoleBindings, HelpListsEveryLiveFunctionWithItsHelpText) {
    // A command without help text. It is registered last, so it is expected at the end of the list
    // with an empty description.
    ASSERT_TRUE(console_command_register(
        "Zz", "nohelp", [](lua_State *) { return 0; }, nullptr, nullptr));
    Strings out = lines("help()");
    // One heading, eighteen defaults and at least the command registered above make twenty lines
    // or more.
    ASSERT_GT(out.size(), kDefaultNames.size() + 1);
    EXPECT_EQ(out[0], "Available commands:");
    auto line = [](const std::string &name, const std::string &help) {
        // Pads the name to 24 columns, so "help" is followed by 20 spaces and then the separating
        // one. The subtraction is unsigned, so a name given to this helper must not be longer than
        // 24 characters.
        return "  " + name + std::string(24 - name.size(), ' ') + " " + help;
    };
    EXPECT_EQ(out[1], line("help", "List all registered commands"));
    EXPECT_EQ(out[8], line("Logger.log", "Logger.log([level,] message): write a log line"));
    EXPECT_EQ(out.back(), line("Zz.nohelp", ""));
    // Long help texts are cut at 255 characters.
    ASSERT_TRUE(console_command_register(
        nullptr, "long", [](lua_State *) { return 0; }, nullptr, std::string(400, 'h').c_str()));
    out = lines("help()");
    // The limit applies to the whole line, not to the help text alone: 2 columns of indent, 24 of
    // name and 1 space leave room for 228 of the 400 letters.
    EXPECT_EQ(out.back().size(), 255u);

    // Outside a console session help does nothing.
    lua_CFunction help = native(session, nullptr, "help");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(call_outside_session(help, "nil"), "ok:0");
}

TEST_F(ConsoleBindings, PrintJoinsRunsOfValuesAndPrettyPrintsTables) {
    struct Case {
        const char *lua;
        Strings printed;
    };
    // Neighbouring plain values share one line, joined by tabs, and a table ends that run and gets
    // lines of its own. So 1, 'a', {}, 2, true makes four lines. A table's __tostring is not
    // consulted, as the last case shows.
    const Case cases[] = {
        {"print()", {}},
        {"print(nil, nil)", {"nil\tnil"}},
        {"print(1, 'a', {}, 2, true)", {"1\ta", "{", "}", "2\ttrue"}},
        {"print({10, 'x', false}, {})", {"{", "  [1] = 10", "  [2] = \"x\"", "  [3] = false", "}", "{", "}"}},
        {"print({k = {inner = 'v'}})", {"{", "  k = {", "    inner = \"v\"", "  }", "}"}},
        {"local t = setmetatable({}, {__tostring = function() return 'T' end}) print(1, t)", {"1", "{", "}"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lines(c.lua), c.printed) << c.lua;
    }
    // Other keys in brackets, other values by type; the order of a hash part is Lua's.
    Strings mixed = lines("print({[1.5] = 1 / 3, [true] = print})");
    ASSERT_EQ(mixed.size(), 4u);
    Strings middle(mixed.begin() + 1, mixed.begin() + 3);
    // Sorting makes the comparison independent of the order in which Lua walks the two keys. The
    // braces in the first and last line are left out of it.
    std::sort(middle.begin(), middle.end());
    EXPECT_EQ(middle, (Strings{"  [1.5] = 0.33333333333333", "  [true] = <function>"}));

    // Keys are cut at 127 characters, values at 255, whole lines at 511.
    Strings cut = lines("print({[string.rep('k', 200)] = string.rep('v', 300)})");
    ASSERT_EQ(cut.size(), 3u);
    // The opening quote counts towards the 255 characters of the value, so 254 letters remain and
    // the closing quote is cut off. The line has 2 + 127 + 3 + 255 = 387 characters and stays
    // below the limit for lines.
    EXPECT_EQ(cut[1], "  " + std::string(127, 'k') + " = \"" + std::string(254, 'v'));
}

TEST_F(ConsoleBindings, PrintOpensSevenLevelsAndShowsTheEighthClosed) {
    // Builds a chain of ten tables below t. Seven of them are opened, the eighth is shown as "{
    // ... }" and the last two do not appear.
    Strings out = lines("local t = {} local c = t for i = 1, 10 do c.n = {} c = c.n end print(t)");
    Strings expected = {"{"};
    for (int depth = 1; depth <= 7; ++depth) {
        expected.push_back(std::string(2 * depth, ' ') + "n = {");
    }
    // The eighth nested table would be indented by 2 * 8 = 16 columns, and it has no closing line
    // of its own.
    expected.push_back(std::string(16, ' ') + "n = { ... }");
    for (int depth = 7; depth >= 1; --depth) {
        expected.push_back(std::string(2 * depth, ' ') + "}");
    }
    expected.push_back("}");
    EXPECT_EQ(out, expected);
}

TEST_F(ConsoleBindings, RunMapsNamesToFilesAndAssetsAndForwardsArguments) {
    ASSERT_TRUE(load_assets(console_test_data("assets")));
    EXPECT_EQ(one("run('tools.fix', 1, 'x')"), "fix\t1\tx");
    // The script ran in the session's own Lua state, so a global it set is still there for the
    // next line.
    EXPECT_EQ(one("fixed_by_file"), "true");
    EXPECT_EQ(one("run('base:tools.fix', 'y', 2)"), "asset fix\ty\t2");
    EXPECT_EQ(one("fixed_by_asset"), "true"); // an asset of the program's own folder runs in this state
    // select('#', ...) counts the results, so this tells no result apart from a single nil.
    EXPECT_EQ(one("select('#', run('echo'))"), "0");

    // Errors are ordinary Lua errors that a calling script can catch.
    EXPECT_EQ(one("select(2, pcall(run, 'fail'))"), "[string \"scripts/fail.lua\"]:1: boom");
    EXPECT_THAT(one("select(2, pcall(run, 'broken'))"), HasSubstr("[string \"scripts/broken.lua\"]:1:"));
    EXPECT_EQ(one("select(2, pcall(run, 'missing'))"), "script 'scripts/missing.lua' not found");
    EXPECT_EQ(one("select(2, pcall(run, 'base:missing.one'))"), "script 'base:scripts/missing/one' not found");

    // The path may have 255 characters: "scripts/" + 243 + ".lua".
    const std::string fits(243, 'a');
    // 8 + 243 + 4 = 255 characters still fit, so the lookup goes ahead and fails with "not found".
    // One letter more is refused for its length before any lookup result is reported.
    EXPECT_EQ(one("select(2, pcall(run, '" + fits + "'))"), "script 'scripts/" + fits + ".lua' not found");
    EXPECT_EQ(one("select(2, pcall(run, '" + fits + "a'))"), "script name '" + fits + "a' is too long");
}

TEST_F(ConsoleBindings, RunRefusesNamesThatCouldLeaveTheScriptsFolder) {
    // The names pass through two languages: "a\\\\b" here is a\\b in the Lua source and a\b as the
    // name that run() gets.
    for (const char *name : {"../x", "/etc/passwd", "a\\\\b", "a..b", ".a", "a.", ":a", "ns:", "", "a/b", "ns:a:b",
                             "tools.fix ", "~/x", "ns.x:y"}) {
        std::string out = one(std::string("select(2, pcall(run, '") + name + "'))");
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the text.
        EXPECT_EQ(out.rfind("invalid script name '", 0), 0u) << name << " -> " << out;
    }
    // An embedded NUL cannot cut a name short.
    EXPECT_EQ(one("select(2, pcall(run, 'tools.fix\\0/../../x'))").rfind("invalid script name", 0), 0u);
}

TEST_F(ConsoleBindings, RunOfAnOutsideScriptAssetRunsItInASandbox) {
    ASSERT_TRUE(load_assets(console_test_data("outside"), true));
    // The last four values are the arguments as passed. The trailing nil arrives too, so the
    // number of arguments is kept.
    EXPECT_EQ(one("run('srv:probe', 5, 'x', true, nil)"), "nil\tnil\tnil\t5\tx\ttrue\tnil");
    EXPECT_EQ(one("type(probed)"), "nil"); // its globals stayed in the sandbox
    EXPECT_EQ(one("select(2, pcall(run, 'srv:probe', {}))"),
              "run: argument 1 is a table; only strings, numbers and booleans reach a script from outside the program");
    EXPECT_THAT(one("select(2, pcall(run, 'srv:boom'))"), HasSubstr("outside boom"));
    // The sandboxed sessions are gone afterwards.
    EXPECT_EQ(console_session_get(console_session_id_get(session) + 1), nullptr);
}

TEST_F(ConsoleBindings, RunAsyncForwardsExactBytesInAThrowawaySession) {
    EXPECT_EQ(one("select(2, pcall(runAsync, 'shout', 'a', {}))"),
              "runAsync: argument 2 is a table; only strings, numbers and booleans can be forwarded");
    // After the C++ and the Lua escapes the first argument is q, a quote, b, one backslash, s, a
    // newline, n and the byte 255. These are the characters that would break if the arguments were
    // pasted into source text unescaped.
    std::string id_text = one("runAsync('shout', 'q\"b\\\\s\\nn\\255', 5, true, 2.5)");
    // runAsync returns the id of the new session, which is printed as text. An error message
    // instead of a number makes stoul throw and so fails the test.
    uint32_t id = static_cast<uint32_t>(std::stoul(id_text));
    EXPECT_GT(id, console_session_id_get(session));
    // The script runs in another session, so its output has to be waited for; run() covered only
    // the call itself.
    std::vector<ConsoleOutputLine> out = wait_lines(id, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "q\"b\\s\nn\xff\t5\ttrue\t2.5");

    // A finished one-shot session is destroyed by the next runAsync.
    ASSERT_TRUE(console_test_eventually([&] {
        console_session_t *first = console_session_get(id);
        return first && first->finished.load();
    }));
    uint32_t second = static_cast<uint32_t>(std::stoul(one("runAsync('shout', 'again')")));
    EXPECT_NE(second, id);
    EXPECT_EQ(console_session_get(id), nullptr);
    EXPECT_EQ(texts(wait_lines(second, 1)), Strings{"again"});
}

TEST_F(ConsoleBindings, WaitChecksItsArgumentAndItsSession) {
    // Zero and negative times are no error: the line simply goes on.
    EXPECT_EQ(lines("wait(0) wait(-1) print('after')"), Strings{"after"});
    EXPECT_THAT(one("wait('x')"), ArgError(1, "(number expected, got string)"));

    console_session_t *window = console_session_create_inline("win");
    ASSERT_NE(window, nullptr);
    // The line is handed over first and carried out by the pump call that follows, so its output
    // is looked for only after both.
    ASSERT_TRUE(console_session_execute(window, "wait(1)"));
    console_session_pump(window);
    std::vector<ConsoleOutputLine> out = wait_lines(console_session_id_get(window), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, CONSOLE_STATUS_ERROR);
    EXPECT_THAT(out[0].text, HasSubstr("wait() cannot run in the inline 'win' session — use runAsync()"));
}

TEST_F(ConsoleBindings, ALongWaitEndsWhenItsSessionIsDestroyed) {
    ASSERT_TRUE(console_session_execute(session, "print('waiting') wait(1e300)"));
    // Makes sure the line is under way before the session is destroyed; otherwise the destroy
    // could come before the wait had been reached.
    ASSERT_TRUE(wait_text(console_session_id_get(session), "waiting"));
    log_capture_begin();
    // The pointer in the fixture must not be used after this call.
    console_session_destroy(session);
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("abandoning"), std::string::npos) << log;
}

TEST_F(ConsoleBindings, ReloadAsksTheConfigurationAndTheAssetsInThatOrder) {
    EventRecorder recorder;
    ASSERT_NE(recorder.listen("config:reload_requested"), 0u);
    ASSERT_NE(recorder.listen("assets:reload_requested"), 0u);
    EXPECT_EQ(one("reload()"), "Reload requested");
    // Both events have to be delivered before the lock is taken: on_event needs the same mutex, so
    // flushing while holding it would block.
    events_flush();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Registering a known name again gives its existing type, so the ids can be compared. The
    // order in the vector proves that the configuration is asked before the assets.
    EXPECT_EQ(recorder.types, (std::vector<uint32_t>{events_type_register("config:reload_requested"),
                                                     events_type_register("assets:reload_requested")}));
    EXPECT_EQ(recorder.payloads, (Strings{"(none)", "(none)"}));
}

TEST_F(ConsoleBindings, LoggerLogWritesAtTheNamedLevel) {
    log_capture_begin();
    // With one argument the text is the message and the level is info; with two the first names
    // the level. Numbers are accepted as messages because Lua converts them to strings.
    EXPECT_EQ(lines("Logger.log('plain') Logger.log(42) Logger.log('warn', 'careful') Logger.log('error', 7)"),
              Strings{});
    std::string log = log_capture_end();
    for (const char *line : {"[I][Console] plain", "[I][Console] 42", "[W][Console] careful", "[E][Console] 7"}) {
        EXPECT_THAT(log, HasSubstr(line)) << line << "\n" << log;
    }
    EXPECT_THAT(one("Logger.log('loud', 'x')"), HasSubstr("unknown log level (debug, info, warn, error, fatal)"));
    EXPECT_THAT(one("Logger.log({})"), ArgError(1, "(string expected, got table)"));
}

TEST_F(ConsoleBindings, LoggerSettingsNeedTheLogger) {
    // This part has to come before logger_init(), since it needs the state without a logger.
    for (const char *lua :
         {"Logger.getLevel()", "Logger.setLevel('info')", "Logger.isVerbose()", "Logger.setVerbose(true)"}) {
        EXPECT_THAT(one(lua), HasSubstr("the logger is not available")) << lua;
    }
    TempDir dir;
    ASSERT_NE(logger_init(dir.path().c_str(), LOG_INFO, false, "test"), nullptr);
    EXPECT_EQ(one("Logger.getLevel()"), "info");
    EXPECT_EQ(value("Logger.setLevel('debug') return Logger.getLevel()"), "debug");
    EXPECT_THAT(one("Logger.setLevel('chatty')"), HasSubstr("unknown log level (debug, info, warn, error, fatal)"));
    // The refused name has left the level at "debug".
    EXPECT_EQ(one("Logger.getLevel()"), "debug");
    EXPECT_EQ(one("Logger.isVerbose()"), "false");
    EXPECT_EQ(value("Logger.setVerbose(true) return Logger.isVerbose()"), "true");
    EXPECT_THAT(one("Logger.setVerbose('yes')"), ArgError(1, "(boolean expected, got string)"));
    EXPECT_EQ(value("Logger.setVerbose(false) return Logger.isVerbose()"), "false");
    // Comes before dir goes out of scope, because the logger was given that directory.
    logger_shutdown();
}

TEST_F(ConsoleBindings, EventsDispatchSendsTextPayloadsWithTheirNul) {
    EventRecorder recorder;
    ASSERT_NE(recorder.listen("test:ping"), 0u);
    // A missing payload and an explicit nil are the same: both send an event without data.
    EXPECT_EQ(one("Events.dispatch('test:ping', 'hello'), Events.dispatch('test:ping', 42), "
                  "Events.dispatch('test:ping'), Events.dispatch('test:ping', nil)"),
              "true\ttrue\ttrue\ttrue");
    log_capture_begin();
    EXPECT_EQ(one("Events.dispatch('')"), "false");
    log_capture_end();
    events_flush();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // The sizes are given because a plain C string would stop at the NUL: "hello" travels as 6
    // bytes and the number 42, turned into text, as 3.
    EXPECT_EQ(recorder.payloads, (Strings{std::string("hello\0", 6), std::string("42\0", 3), "(none)", "(none)"}));
}

TEST_F(ConsoleBindings, EventsOnRunsCallbacksInTheSessionAndOffRemovesThem) {
    const uint32_t id = console_session_id_get(session);
    const uint32_t type = events_type_register("test:on");
    // Fires the event and returns what the session printed for it.
    auto fire = [&](const char *payload) {
        // Remembers how many lines there are, so that only those added by this event are returned.
        size_t before = lines_of(id).size();
        // The size includes the closing NUL, as in the payloads that Events.dispatch sends.
        EXPECT_TRUE(payload ? events_dispatch(type, payload, std::strlen(payload) + 1)
                            : events_dispatch(type, nullptr, 0));
        events_flush(); // the event job is queued before the next line
        // A Lua comment prints nothing itself. Running it makes the session work through the event
        // job queued ahead of it, so the callbacks have printed by the time the lines are read.
        run(session, "-- after the event");
        Strings printed;
        std::vector<ConsoleOutputLine> all = lines_of(id);
        for (size_t i = before; i < all.size(); ++i) {
            // Leaves out the "#done" lines, which are not output of a callback.
            if (all[i].text.rfind("#done", 0) != 0) {
                printed.push_back(all[i].text);
            }
        }
        return printed;
    };
    // The functions are globals so that later lines can name them again for Events.off. Both
    // Events.on and Events:on are accepted, although the colon passes the table as an extra first
    // argument.
    EXPECT_EQ(value("a = function(p, n) print('a', p, n) end b = function(p) print('b', p) end "
                    "return Events.on('test:on', a), Events:on('test:on', b), Events.on('test:on', a)"),
              "true\ttrue\ttrue");
    // The same callback registered twice runs twice, in the order of registration. The event name
    // comes as second argument, and b ignores it.
    EXPECT_EQ(fire("x"), (Strings{"a\tx\ttest:on", "b\tx", "a\tx\ttest:on"}));
    EXPECT_EQ(fire(nullptr), (Strings{"a\tnil\ttest:on", "b\tnil", "a\tnil\ttest:on"}));

    // With a callback: every copy of it goes, the others keep their order.
    EXPECT_EQ(one("Events.off('test:on', a)"), "true");
    EXPECT_EQ(one("Events:off('test:on', a)"), "false");
    EXPECT_EQ(fire("y"), Strings{"b\ty"});

    // Without one: all go and the session stops listening.
    EXPECT_EQ(one("Events.on('test:on', a)"), "true");
    // At this point b and the newly added a are registered, and one call without a callback
    // removes both.
    EXPECT_EQ(one("Events:off('test:on')"), "true");
    EXPECT_EQ(fire("z"), Strings{});
    EXPECT_EQ(one("Events.off('test:on')"), "false");
    EXPECT_EQ(one("Events.off('never:seen')"), "false");
    EXPECT_THAT(one("Events.off('test:on', 5)"), ArgError(2, "(function expected"));
    EXPECT_THAT(one("Events.on('test:on')"), ArgError(2, "(function expected"));

    // An over-long name is refused, but its callback stays in the array.
    EXPECT_EQ(one("Events.on(string.rep('e', 64), a)"), "false");
    EXPECT_EQ(one("Events.off(string.rep('e', 64))"), "true");

    lua_CFunction on = native(session, "Events", "on");
    lua_CFunction off = native(session, "Events", "off");
    // The message uses the colon form however the function was reached. Here it was called through
    // its C pointer.
    EXPECT_EQ(call_outside_session(on, "'test:on', print"), "error:Events:on requires a console session");
    EXPECT_EQ(call_outside_session(off, "'test:on'"), "error:Events:off requires a console session");
}

namespace {

// Adds a configuration of five keys, one of each type. Tests rely on their values and, for the
// listing, on the order in which they are registered.
class ConsoleBindingsConfig : public ConsoleBindings {
protected:
    void SetUp() override {
        ConsoleBindings::SetUp();
        // The engine's event and command-line members have to be filled in before config_init()
        // receives the engine.
        engine.events = events_get();
        engine.cmdline = cmdline_init();
        ASSERT_NE(engine.cmdline, nullptr);
        path = dir.file("config.json");
        ASSERT_NE(config_init(&engine, path.c_str()), nullptr);
        // The options are group, no subgroup, minimum 0, maximum 10 and step 1, as the listing
        // test reads them back. The other keys have no range.
        ASSERT_TRUE(config_int_register("test.count", 4, "How many", {"grp", nullptr, 0, 10, 1, 0}));
        ASSERT_TRUE(config_bool_register("test.flag", true, "A switch", {}));
        ASSERT_TRUE(config_float_register("test.ratio", 0.5, "A ratio", {}));
        ASSERT_TRUE(config_string_register("test.name", "bob", nullptr, {}));
        ASSERT_TRUE(config_json_register("test.data", "[1,2]", "Some data", {}));
    }
    // The reverse of SetUp: configuration first, then the command line, and the console and its
    // events last.
    void TearDown() override {
        config_shutdown();
        cmdline_shutdown();
        ConsoleBindings::TearDown();
    }

    // Kept as a member because config_init() is given its address, and one test starts the
    // configuration a second time with it.
    engine_t engine{};
    TempDir dir;
    std::string path;
};

} // namespace

TEST_F(ConsoleBindingsConfig, GetReturnsEachTypeAsItsLuaValue) {
    // A JSON value comes back as its text, not as a Lua table.
    EXPECT_EQ(one("Config.get('test.count'), Config.get('test.flag'), Config.get('test.ratio'), "
                  "Config.get('test.name'), Config.get('test.data')"),
              "4\ttrue\t0.5\tbob\t[1,2]");
    EXPECT_EQ(one("type(Config.get('test.count')), type(Config.get('test.flag'))"), "number\tboolean");
    EXPECT_THAT(one("Config.get('test.nope')"), HasSubstr("unknown config key 'test.nope'"));
}

// A key marked as a credential (the player's UUID, stored passwords) can still be read by the player's console,
// but from then on that session's output and errors stay out of the log; other sessions are unaffected.
TEST_F(ConsoleBindingsConfig, ReadingACredentialKeepsTheSessionsOutputOutOfTheLog) {
    ASSERT_TRUE(config_string_register("test.secret", "7c1e0b5a-0000-4000-8000-00000000cafe", nullptr, {}));
    ASSERT_TRUE(config_secret_mark("test.secret"));
    EXPECT_TRUE(config_secret_is("test.secret"));
    EXPECT_FALSE(config_secret_is("test.name"));
    // Only a registered key can be marked.
    EXPECT_FALSE(config_secret_mark("test.nope"));

    log_capture_begin();
    // The counter-check: before the credential is read, this session's output does reach the log,
    // so its absence later means something.
    EXPECT_EQ(one("Config.get('test.name')"), "bob");
    std::string log = log_capture_end();
    EXPECT_NE(log.find("bob"), std::string::npos) << log; // an ordinary output is logged as before

    log_capture_begin();
    EXPECT_EQ(one("Config.get('test.secret')"), "7c1e0b5a-0000-4000-8000-00000000cafe");
    // Prints nothing but stores the value. The next two lines bring it out through a variable and
    // through an error, which is why the whole session has to stay out of the log and not just the
    // line that read the key.
    EXPECT_EQ(lines("id = Config.get('test.secret')"), Strings{});
    EXPECT_EQ(one("id"), "7c1e0b5a-0000-4000-8000-00000000cafe");
    EXPECT_THAT(one("error(id)"), HasSubstr("cafe"));
    log = log_capture_end();
    EXPECT_EQ(log.find("cafe"), std::string::npos) << log;

    console_session_t *other = console_session_create("other");
    ASSERT_NE(other, nullptr);
    log_capture_begin();
    EXPECT_EQ(texts(run(other, "'plain'")), Strings{"plain"});
    log = log_capture_end();
    EXPECT_NE(log.find("plain"), std::string::npos) << log;
    console_session_destroy(other);
}

TEST_F(ConsoleBindingsConfig, SetChecksTypesTruncatesIntsAndPersists) {
    EXPECT_EQ(lines("Config.set('test.count', 3.9) Config.set('test.flag', false) Config.set('test.ratio', 2.25) "
                    "Config.set('test.name', 'ann') Config.set('test.data', '{\"a\":1}')"),
              Strings{});
    EXPECT_EQ(one("Config.get('test.count'), Config.get('test.flag'), Config.get('test.ratio'), "
                  "Config.get('test.name'), Config.get('test.data')"),
              "3\tfalse\t2.25\tann\t{\"a\":1}");
    // Truncation goes towards zero and comes before the range check: -2.9 becomes -2 and then the
    // minimum 0.
    EXPECT_EQ(value("Config.set('test.count', -2.9) return Config.get('test.count')"), "0"); // -2, clamped
    // A number far beyond any int ends at the maximum 10 instead of overflowing in the conversion.
    EXPECT_EQ(value("Config.set('test.count', 1e300) return Config.get('test.count')"), "10");
    EXPECT_THAT(one("Config.set('test.flag', 1)"), ArgError(2, "(boolean expected, got number)"));
    EXPECT_THAT(one("Config.set('test.count', 'many')"), ArgError(2, "(number expected, got string)"));
    EXPECT_THAT(one("Config.set('test.nope', 1)"), HasSubstr("unknown config key 'test.nope'"));
    EXPECT_THAT(one("Config.set('test.data', '{oops')"),
                HasSubstr("value for config key 'test.data' is not valid JSON"));
    // The refused text has left the earlier value in place.
    EXPECT_EQ(one("Config.get('test.data')"), "{\"a\":1}");
    // The file is read only after the queued events have been handled.
    events_flush();
    EXPECT_THAT(test_read_text(path), HasSubstr("\"name\": \"ann\"")) << test_read_text(path);
}

// The JSON reader recurses once per level: a value of a million '[' overflowed the stack of whoever set it. The
// file holds "test.data" two objects deep and is read up to JSON_DEPTH_MAX levels, so its value may nest
// JSON_DEPTH_MAX - 2 levels; a deeper one is refused by every setter, a script is told why, and the key keeps
// its value. A value at the bound is taken and reads back from the file at the next start.
TEST_F(ConsoleBindingsConfig, JsonNestedPastWhatTheFileHoldsIsRefusedAndTheKeyKept) {
    const size_t bound = JSON_DEPTH_MAX - 2;
    ASSERT_EQ(config_json_depth_max("test.data"), bound);
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto stored = [](const char *key) {
        // The caller owns the returned text and frees it with mem_free(). "<null>" stands for no
        // text at all, which is different from the JSON value null.
        char *text = config_json_get(key);
        std::string out = text ? text : "<null>";
        mem_free(text);
        return out;
    };
    // What the caller is shown: the script's error line, or the registry's log for a C caller.
    auto script_set = [&](const std::string &text) {
        // Puts the text into a Lua global directly, so a million characters need not be quoted
        // into a source line. The state may be touched only while it is locked, and the lock has
        // to be released before one() lets the session run its line.
        lua_State *L = console_session_state_lock(session);
        lua_pushlstring(L, text.data(), text.size());
        lua_setglobal(L, "text");
        console_session_state_unlock(session);
        return one("Config.set('test.data', text)");
    };
    auto c_set = [](const std::string &text) {
        // The result of config_json_set() is not used, so the captured log is what tells whether
        // the value was refused.
        log_capture_begin();
        config_json_set("test.data", text.c_str());
        return log_capture_end();
    };
    struct Case {
        const char *setter;
        std::function<std::string(const std::string &)> set;
        std::string refusal;
    };
    const std::string reason = "nests deeper than " + std::to_string(bound) + " levels";
    const Case cases[] = {
        {"Config.set", script_set, "value for config key 'test.data' " + reason},
        {"config_json_set", c_set, "JSON for config 'test.data' " + reason + ", ignoring"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setter);
        // Sets a known starting value, because the case before this one leaves the deepest allowed
        // value behind.
        config_json_set("test.data", "[1,2]");
        // The first text is far too deep and also unclosed; the second is well-formed and just one
        // level too deep. Both must be refused for their depth, not for their syntax.
        for (const std::string &deep : {std::string(1000000, '['), nested(bound + 1)}) {
            SCOPED_TRACE(deep.size());
            EXPECT_THAT(c.set(deep), HasSubstr(c.refusal));
            EXPECT_EQ(stored("test.data"), "[1,2]");
        }
        EXPECT_THAT(c.set(nested(bound)), Not(HasSubstr(reason)));
        EXPECT_EQ(stored("test.data"), nested(bound));
        config_shutdown();
        ASSERT_NE(config_init(&engine, path.c_str()), nullptr);
        ASSERT_TRUE(config_json_register("test.data", "[1,2]", "Some data", {}));
        // The default given above is "[1,2]", so reading the nested value shows that it came from
        // the file.
        EXPECT_EQ(stored("test.data"), nested(bound));
    }
    // A default nested as deep is refused as an invalid one is: the key starts at null.
    ASSERT_TRUE(config_json_register("test.deep", std::string(1000000, '[').c_str(), "", {}));
    EXPECT_EQ(stored("test.deep"), "null");
}

TEST_F(ConsoleBindingsConfig, ListDescribesEveryKeyWithRangesOnlyWhereTheyExist) {
    // The first entry is printed with every field, the others without the subgroup. A missing
    // group or description is an empty string, while a missing range is nil, so a script can tell
    // it from a range starting at 0.
    EXPECT_EQ(
        lines("local l = Config.list() local c = l[1] "
              "print(#l, c.key, c.type, c.description, c.value, c.group, c.subgroup, c.min, c.max, c.step) "
              "for i = 2, #l do local e = l[i] print(e.key, e.type, e.value, e.description, e.group, e.min, "
              "e.max, e.step) end"),
        (Strings{"5\ttest.count\tint\tHow many\t4\tgrp\t\t0\t10\t1", "test.flag\tbool\ttrue\tA switch\t\tnil\tnil\tnil",
                 "test.ratio\tfloat\t0.5\tA ratio\t\tnil\tnil\tnil", "test.name\tstring\tbob\t\t\tnil\tnil\tnil",
                 "test.data\tjson\t[1,2]\tSome data\t\tnil\tnil\tnil"}));
    lua_CFunction list = native(session, "Config", "list");
    // Outside a console session the call returns no result at all, not an empty table.
    EXPECT_EQ(call_outside_session(list, "nil"), "ok:0");
}
