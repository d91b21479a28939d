/*
 * Drives console sessions through their public calls and the event bus, and checks what they
 * print, what they log and when they go away. A test creates a session, queues lines, events or
 * native call jobs on it, and reads the lines the base fixture recorded, which stay readable by id
 * after the session itself is gone. Native commands such as mark() and block() run on a session's
 * worker and meet the test thread through global atomics, so a test can wait until a script has
 * reached a known point before it acts. Those globals outlive a test, so SetUp() resets the shared
 * counters and the release flag, after the base fixture has started the bus and the console.
 */
#include "console/console_session.h"

#include "console/console.h"
#include "console_fixture.h"
#include "engine/events.h"
#include "engine/platform/thread.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits (bounded) until the predicate holds.
template <typename Predicate> bool _eventually(Predicate predicate) {
    // The steady clock keeps the 20 s bound independent of changes to the wall clock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!predicate()) {
        // The bound is looked at only after the predicate has failed, so a condition that already
        // holds succeeds without a sleep.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Scripts change the two counters from a worker thread while the test thread polls them, hence the
// atomics. g_release goes the other way: the test sets it and a worker polls it.
std::atomic<int> g_marks{0};
std::atomic<int> g_blocked{0};
std::atomic<bool> g_release{false};

// mark(): counts its calls, so a test knows a script has reached a point.
int _mark(lua_State *) {
    g_marks.fetch_add(1);
    return 0;
}

// block(): waits inside native code until the test releases it.
int _block(lua_State *) {
    g_blocked.fetch_add(1);
    // While this loop runs the worker is not in Lua, so an error raised to stop the script cannot
    // take effect until g_release is set. The tests use it to hold a session busy for as long as
    // they like.
    while (!g_release.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// thread(): the system id of the thread running the script, as text.
int _thread(lua_State *state) {
    // Passed as text, so that the id is not rounded or reformatted as a Lua number. lua_pushstring
    // copies the characters, which lets the temporary string go at the end of the statement.
    lua_pushstring(state, std::to_string(thread_current_id()).c_str());
    return 1;
}

// isInline(): whether the calling state belongs to an inline session.
int _is_inline(lua_State *state) {
    lua_pushboolean(state, console_lua_session_inline(state));
    return 1;
}

// subscribe(name, callbacks): stores the array of callbacks for the event and subscribes the session.
int _subscribe(lua_State *state) {
    const char *name = luaL_checkstring(state, 1);
    luaL_checktype(state, 2, LUA_TTABLE);
    // The registry table maps an event name to its array of callbacks. It is made on the first
    // subscription in a state and shared by the later ones.
    lua_getfield(state, LUA_REGISTRYINDEX, "holmgar.events");
    if (!lua_istable(state, -1)) {
        lua_pop(state, 1);
        lua_newtable(state);
        // lua_setfield pops the value it stores, so a second reference is pushed first. Both paths
        // then reach the next step with the events table on top of the stack.
        lua_pushvalue(state, -1);
        lua_setfield(state, LUA_REGISTRYINDEX, "holmgar.events");
    }
    // The callbacks are stored before the session subscribes, so they are in place when the first
    // event can arrive. Subscribing to the same name again replaces the whole array.
    lua_pushvalue(state, 2);
    lua_setfield(state, -2, name);
    lua_pushboolean(state, console_session_subscribe(console_session_current(state), name));
    return 1;
}

// unsubscribe(name)
int _unsubscribe(lua_State *state) {
    console_session_unsubscribe(console_session_current(state), luaL_checkstring(state, 1));
    return 0;
}

// dropFirst(name): removes the first callback of the event, as an Events.off of a callback would.
int _drop_first(lua_State *state) {
    const char *name = luaL_checkstring(state, 1);
    // Changes the stored array itself, not a copy. Called from inside a callback, it shifts the
    // entries while a delivery is going through them, which is the case the event test is after.
    lua_getfield(state, LUA_REGISTRYINDEX, "holmgar.events");
    lua_getfield(state, -1, name);
    lua_getglobal(state, "table");
    lua_getfield(state, -1, "remove");
    // The stack now holds the events table, the callbacks, the table library and table.remove, so
    // -3 is the callbacks array. Removing index 1 turns {first, second, third} into {second,
    // third}.
    lua_pushvalue(state, -3);
    lua_pushinteger(state, 1);
    lua_call(state, 2, 0);
    return 0;
}

// What the last call job was given. data_null is kept apart from data because an empty vector
// cannot tell a null pointer from an empty buffer.
struct CallRecord {
    std::vector<char> data;
    bool data_null = true;
    uint64_t size = 0;
    int calls = 0;
};
// Not atomic: a job writes it on the worker, and the test reads it only after run() has seen a
// later marker line answered.
CallRecord g_call;

void _record_call(lua_State *state, const void *data, uint64_t size) {
    g_call.calls++;
    g_call.data_null = data == nullptr;
    g_call.size = size;
    // For null data the end offset is 0, so both ends are the same null pointer and the vector
    // becomes empty.
    g_call.data.assign(static_cast<const char *>(data), static_cast<const char *>(data) + (data ? size : 0));
    // Leaves a trace in the Lua state, so a later line can show that call jobs and typed lines
    // work on the same globals.
    lua_pushinteger(state, 7);
    lua_setglobal(state, "fromCall");
}

// Compiles in a state of its own, outside any console session, so the bytes do not depend on what
// a session allows. Returns an empty string when the dump fails, which the caller must check.
std::string _bytecode() {
    lua_State *plain = luaL_newstate();
    luaL_openlibs(plain);
    std::string bytecode;
    if (luaL_dostring(plain, "return string.dump(function() return 'from bytecode' end)") == 0) {
        size_t length = 0;
        const char *bytes = lua_tolstring(plain, -1, &length);
        // The length is passed on because bytecode may contain NUL bytes. The copy has to be made
        // before lua_close, which frees the string behind the pointer.
        bytecode.assign(bytes, length);
    }
    lua_close(plain);
    return bytecode;
}

std::string g_bytecode;
// Starts at a value other than 0, so a job that has not run cannot be taken for a successful load.
int g_bytecode_status = -1;

// Runs as a call job, so the load happens in the session's own state. The global "loaded" is set
// only on success, and a later line asks for its type.
void _load_bytecode(lua_State *state, const void *, uint64_t) {
    g_bytecode_status = console_lua_load(state, g_bytecode.data(), g_bytecode.size(), "=bytecode");
    if (g_bytecode_status == 0) {
        lua_setglobal(state, "loaded");
    }
}

// Adds mark() and block() to the base fixture as global commands, registered before a test creates
// its first session.
class ConsoleSessions : public ConsoleFixture {
protected:
    void SetUp() override {
        // Must come first: it starts the event bus and the console that the registrations below
        // need.
        ConsoleFixture::SetUp();
        // Left over from an earlier test, a true g_release would let block() return at once, and
        // old counts would satisfy a wait too early.
        g_marks = 0;
        g_blocked = 0;
        g_release = false;
        ASSERT_TRUE(console_command_register(nullptr, "mark", _mark, nullptr, "mark()"));
        ASSERT_TRUE(console_command_register(nullptr, "block", _block, nullptr, "block()"));
    }
};

} // namespace

TEST_F(ConsoleSessions, InputLinesRunAndAnswerThroughTheConsoleEvents) {
    console_session_t *session = console_session_create("stdin");
    ASSERT_NE(session, nullptr);
    uint32_t id = console_session_id_get(session);
    // The payload is the session id in 4 bytes, the line and a closing NUL: 4 + 3 + 1 = 8 bytes
    // for this line.
    ASSERT_TRUE(send_input(id, "1+1"));
    std::vector<ConsoleOutputLine> lines = wait_lines(id, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].session_id, id);
    EXPECT_EQ(lines[0].status, CONSOLE_STATUS_OK);
    EXPECT_EQ(lines[0].text, "2");
}

TEST_F(ConsoleSessions, ExpressionsPrintTheirValuesAndStatementsPrintNothing) {
    console_session_t *session = console_session_create("lines");
    ASSERT_NE(session, nullptr);
    // output has one entry for each emitted line, not for each value: "1, nil, 'x'" gives a single
    // entry joined by tabs, two print calls give two entries. An empty list means that no line at
    // all was emitted.
    struct Case {
        const char *line;
        std::vector<std::string> output;
    };
    const Case cases[] = {
        {"1+1", {"2"}},
        {"x = 5", {}},
        {"x", {"5"}},
        {"1, nil, 'x'", {"1\tnil\tx"}},
        {"print()", {}},
        {"print(1, 'a', true, nil)", {"1\ta\ttrue\tnil"}},
        {"print('one') print('two')", {"one", "two"}},
        {"coroutine.wrap(function(a) print('in', a) end)('coroutine')", {"in\tcoroutine"}},
        {"local t = {} return", {}},
        {"return 'statement results are not printed'", {}},
        {"setmetatable({}, {__tostring = function() error('no') end}), 3", {"(error)\t3"}},
    };
    // The cases share one session and depend on their order: the line "x" prints 5 only because "x
    // = 5" ran before it.
    for (const Case &c : cases) {
        std::vector<ConsoleOutputLine> lines = run(session, c.line);
        EXPECT_EQ(texts(lines), c.output) << c.line;
        for (const ConsoleOutputLine &line : lines) {
            // Holds for the value whose __tostring raises as well: the failure becomes the text
            // "(error)" and does not fail the line.
            EXPECT_EQ(line.status, CONSOLE_STATUS_OK) << c.line;
        }
    }
    // A global tostring that returns no string gives "(nil)" for every value.
    EXPECT_EQ(texts(run(session, "local saved = tostring; tostring = function() return nil end; print(1, 'a'); "
                                 "tostring = saved")),
              std::vector<std::string>{"(nil)\t(nil)"});
}

TEST_F(ConsoleSessions, ALuaErrorIsLoggedWithoutItsTextAndAnsweredWithStatusOneAndTheSessionGoesOn) {
    console_session_t *session = console_session_create("errors");
    ASSERT_NE(session, nullptr);
    uint32_t id = console_session_id_get(session);

    // The capture spans just this one line. run() returns after its marker has answered, so the
    // failing job is over before the capture ends.
    log_capture_begin();
    std::vector<ConsoleOutputLine> lines = run(session, "nosuch.field");
    std::string log = log_capture_end();
    // The chunk is named "console": the message does not quote the line.
    const std::string message = "console:1: attempt to index global 'nosuch' (a nil value)";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, CONSOLE_STATUS_ERROR);
    EXPECT_EQ(lines[0].text, message);
    // A line's error is logged as an error, without the message (it may quote the line).
    std::string expected = "[errors:#" + std::to_string(id) + "] Error (its message is shown on the console";
    // The expected text stops inside the parenthesis, so the wording after it may change without
    // breaking the test.
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    // The name occurs both in the typed line and in the error message, so its absence shows that
    // neither was logged.
    EXPECT_EQ(log.find("nosuch"), std::string::npos) << log;

    // A line that compiles neither way reports the compile error of the line itself.
    lines = run(session, "1 +");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, CONSOLE_STATUS_ERROR);
    // rfind with position 0 is a test for a prefix: the chunk name and line number are fixed here,
    // the compiler's wording is not.
    EXPECT_EQ(lines[0].text.rfind("console:1:", 0), 0u) << lines[0].text;

    // A statement's runtime error, and an error value that is not a string.
    lines = run(session, "local x = nil; x.field = 1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, CONSOLE_STATUS_ERROR);
    EXPECT_NE(lines[0].text.find("attempt to index local 'x'"), std::string::npos) << lines[0].text;
    lines = run(session, "error({})");
    ASSERT_EQ(lines.size(), 1u);
    // The error value is a table without a text form, so a fixed text stands in for it.
    EXPECT_EQ(lines[0].text, "(unknown error)");

    // After four failed jobs the same session still evaluates an expression.
    lines = run(session, "1+1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, CONSOLE_STATUS_OK);
    EXPECT_EQ(lines[0].text, "2");
}

TEST_F(ConsoleSessions, RegistryChangesReachIdleSessionsAtTheirNextJob) {
    console_session_t *session = console_session_create("install");
    ASSERT_NE(session, nullptr);
    // Makes the session run a job before anything is registered, so the changes below reach a
    // session that already exists and is idle.
    EXPECT_EQ(texts(run(session, "type(later)")), std::vector<std::string>{"nil"});

    ASSERT_TRUE(console_command_register(nullptr, "later", _mark, nullptr, "later()"));
    // The dotted namespace becomes nested tables: the function is reached as kick in the table Ops
    // in the table Security.
    ASSERT_TRUE(console_command_register("Security.Ops", "kick", _mark, nullptr, "Security.Ops.kick()"));
    EXPECT_EQ(texts(run(session, "type(later), type(Security.Ops.kick)")),
              std::vector<std::string>{"function\tfunction"});

    ASSERT_TRUE(console_command_unregister(nullptr, "later"));
    ASSERT_TRUE(console_command_unregister("Security.Ops", "kick"));
    // Unregistering takes out the function but leaves the namespace table, which is why
    // type(Security.Ops.kick) gives "nil" here and does not fail on a missing table.
    EXPECT_EQ(texts(run(session, "type(later), type(Security.Ops), type(Security.Ops.kick)")),
              std::vector<std::string>{"nil\ttable\tnil"});

    // A global that a script overwrote comes back at the next registry change; a non-table field in
    // the way of a namespace is replaced by a table.
    ASSERT_TRUE(console_command_register(nullptr, "keep", _mark, nullptr, "keep()"));
    EXPECT_EQ(texts(run(session, "keep = 5; Tools = 5")), std::vector<std::string>{});
    // This registration concerns only Tools.fix, yet it also brings back keep, which the script
    // had set to 5: a registry change renews the other registered functions too.
    ASSERT_TRUE(console_command_register("Tools", "fix", _mark, nullptr, "Tools.fix()"));
    EXPECT_EQ(texts(run(session, "type(keep), type(Tools), type(Tools.fix)")),
              std::vector<std::string>{"function\ttable\tfunction"});
}

TEST_F(ConsoleSessions, InstallationSkipsEmptySegmentsAndCreatesNoTablesForRemovedEntries) {
    // Registered and removed before the session exists, so the session meets only an entry that is
    // already gone. Its namespace tables must not appear, unlike those that were installed earlier
    // and then emptied.
    ASSERT_TRUE(console_command_register("Ghost.Deep", "x", _mark, nullptr, "Ghost.Deep.x()"));
    ASSERT_TRUE(console_command_unregister("Ghost.Deep", "x"));
    // The empty segment stands first, last and in the middle. Registering such names succeeds; it
    // is the installation in a session that passes over them.
    for (const char *name_space : {".lead", "trail.", "dou..ble"}) {
        ASSERT_TRUE(console_command_register(name_space, "f", _mark, nullptr, "f()")) << name_space;
    }
    console_session_t *session = console_session_create("segments");
    ASSERT_NE(session, nullptr);
    // trail and dou are valid leading segments, so they would show up here if a path were built up
    // to its empty part. rawget looks for a table stored under the empty name.
    EXPECT_EQ(texts(run(session, "type(Ghost), type(rawget(_G, '')), type(trail), type(dou), type(lead)")),
              std::vector<std::string>{"nil\tnil\tnil\tnil\tnil"});
}

TEST_F(ConsoleSessions, DestroyStopsAnInterpretedEndlessLoopAndOtherSessionsKeepAnswering) {
    console_session_t *busy = console_session_create("busy");
    console_session_t *other = console_session_create("other");
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(other, nullptr);
    uint32_t busy_id = console_session_id_get(busy);
    // jit.off() keeps the loop in the interpreter. mark() is called right before the loop, so the
    // wait below ends only when the script is really running and not just queued.
    ASSERT_TRUE(console_session_execute(busy, "jit.off() mark() while true do end"));
    ASSERT_TRUE(_eventually([] { return g_marks.load() == 1; }));

    log_capture_begin();
    console_session_destroy(busy);
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("still running a script"), std::string::npos) << log;
    EXPECT_EQ(console_session_get(busy_id), nullptr);
    // Uses the saved id, since the session pointer must not be used after the destroy. The fixture
    // keeps the recorded lines.
    std::vector<ConsoleOutputLine> lines = wait_lines(busy_id, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, CONSOLE_STATUS_ERROR);
    EXPECT_EQ(lines[0].text, "the console session is shutting down");

    EXPECT_EQ(texts(run(other, "1+1")), std::vector<std::string>{"2"});
}

TEST_F(ConsoleSessions, DestroyAbandonsAScriptHeldInANativeCallAfterItsWait) {
    console_session_t *busy = console_session_create("stuck");
    console_session_t *other = console_session_create("other");
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(other, nullptr);
    uint32_t busy_id = console_session_id_get(busy);
    // The finaliser tells when the worker has finally freed the state.
    ASSERT_TRUE(console_session_execute(busy, "keep = newproxy(true) getmetatable(keep).__gc = function() mark() end "
                                              "block()"));
    // From here the worker sits in native code, where the stop cannot reach the script.
    ASSERT_TRUE(_eventually([] { return g_blocked.load() == 1; }));

    log_capture_begin();
    console_session_destroy(busy);
    std::string log = log_capture_end();
    // The warning is the visible sign that destroy gave up after its 1000 ms wait and left the
    // thread and the state to the worker.
    EXPECT_NE(log.find("Session 'stuck' (#" + std::to_string(busy_id) +
                       ") is still running a script after 1000 ms (inside a native call?); abandoning its thread "
                       "and state"),
              std::string::npos)
        << log;
    EXPECT_EQ(console_session_get(busy_id), nullptr);
    EXPECT_EQ(texts(run(other, "1+1")), std::vector<std::string>{"2"});
    // The result tells that the event was dispatched, not that a session took the line: the id is
    // no longer known.
    EXPECT_TRUE(send_input(busy_id, "1+1"));
    // Lets the event be handled before the count is taken, so an answer could not slip in after
    // the check.
    events_flush();
    EXPECT_EQ(lines_of(busy_id).size(), 0u);
    g_release = true; // the worker then frees what it was left
    // Only the finaliser calls mark() here, so the count goes from 0 to 1 when the state is
    // closed. Waiting for it also means the worker has left block() before the next test resets
    // g_release.
    EXPECT_TRUE(_eventually([] { return g_marks.load() == 1; }));
}

// The worker of a session, noted by a call job, and a signal handler that holds it back as a busy machine may: it
// returns only when the test lets it go.
std::atomic<bool> g_worker_known{false};
// A plain variable, published by g_worker_known: the id is written before the flag is set, and the
// test reads it only after seeing the flag.
pthread_t g_worker;
std::atomic<int> g_held{0};
std::atomic<bool> g_let_go{false};

// Queued as a call job because only code running on the worker can get that thread's id from
// pthread_self().
void _worker_note(lua_State *, const void *, uint64_t) {
    g_worker = pthread_self();
    g_worker_known = true;
}

void _hold_handler(int) {
    // Tells the test that the signal has arrived. pthread_kill returns without waiting for the
    // handler to start.
    g_held.store(1);
    while (!g_let_go.load()) {
        // One million nanoseconds, a pause of 1 ms between two looks at the flag.
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

TEST_F(ConsoleSessions, DestroyJoinsAnIdleWorkerThatIsHeldBackInsteadOfAbandoningIt) {
    console_session_t *session = console_session_create("idle");
    ASSERT_NE(session, nullptr);
    const uint32_t id = console_session_id_get(session);
    ASSERT_TRUE(console_session_call(session, _worker_note, nullptr, 0));
    // The worker must be out of its job as well: a thread held back in the middle of a job would
    // count as running a script, and this test is about an idle one.
    ASSERT_TRUE(_eventually([&] { return g_worker_known.load() && session->in_job.load() == 0; }));
    struct sigaction hold {};
    struct sigaction previous {};
    hold.sa_handler = _hold_handler;
    sigemptyset(&hold.sa_mask);
    // The handler has to be in place before the signal is sent, since the default action of
    // SIGUSR2 ends the process. The old action is kept and put back at the end.
    ASSERT_EQ(sigaction(SIGUSR2, &hold, &previous), 0);
    ASSERT_EQ(pthread_kill(g_worker, SIGUSR2), 0);
    ASSERT_TRUE(_eventually([] { return g_held.load() == 1; }));

    log_capture_begin();
    // Destroy waits for the held worker, so it needs a thread of its own: this one has to stay
    // free to let the worker go.
    std::thread destroyer([&] { console_session_destroy(session); });
    // Longer than the destroy's wait for its worker, after which it decides what to do with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Has to come before the join. The destroyer waits for the worker, and the worker waits for
    // this flag.
    g_let_go = true;
    destroyer.join();
    const std::string log = log_capture_end();
    sigaction(SIGUSR2, &previous, nullptr);
    // With no job running there is no script to abandon, so destroy keeps waiting for the thread
    // although its usual wait has passed.
    EXPECT_EQ(log.find("still running a script"), std::string::npos) << log;
    EXPECT_EQ(console_session_get(id), nullptr);
}

TEST_F(ConsoleSessions, AnAbandonedSessionIsFreedByItsWorkerWhenTheScriptFinallyEnds) {
    console_session_t *busy = console_session_create("late");
    ASSERT_NE(busy, nullptr);
    // The state's finaliser calls mark() when the state is closed.
    ASSERT_TRUE(console_session_execute(busy, "keep = newproxy(true) getmetatable(keep).__gc = function() mark() end "
                                              "block()"));
    ASSERT_TRUE(_eventually([] { return g_blocked.load() == 1; }));

    log_capture_begin();
    console_session_destroy(busy);
    std::string log = log_capture_end();
    // The rest makes sense only if the session was really abandoned, so the test stops here
    // otherwise.
    ASSERT_NE(log.find("abandoning its thread and state"), std::string::npos) << log;

    // Set only after destroy has returned, so the mark that follows comes from the worker closing
    // the state on its own.
    g_release = true;
    EXPECT_TRUE(_eventually([] { return g_marks.load() == 1; }));
}

TEST_F(ConsoleSessions, DestroyStopsLoopsThatTheCompilerWouldHaveTaken) {
    // A hot loop, and one that polls a flag through the FFI: both stay interpreted, so the stop reaches
    // them and nothing is abandoned.
    static int32_t flag = 0;
    // The second line carries the address of flag as a decimal number and polls it through a
    // pointer. Nothing changes flag, so only the stop ends that loop. Both call mark() at pass
    // 100000, far beyond the point where LuaJIT regards a loop as hot.
    const std::string lines[] = {
        "local i = 0 while true do i = i + 1 if i == 100000 then mark() end end",
        "local ffi = require('ffi') local flag = ffi.cast('int32_t *', " +
            std::to_string(reinterpret_cast<uintptr_t>(&flag)) +
            ") local i = 0 while flag[0] == 0 do i = i + 1 if i == 100000 then mark() end end",
    };
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        // Without this reset the mark of the first loop would satisfy the wait for the second, and
        // destroy could come before that loop is hot.
        g_marks = 0;
        console_session_t *busy = console_session_create("spin");
        ASSERT_NE(busy, nullptr);
        uint32_t busy_id = console_session_id_get(busy);
        ASSERT_TRUE(console_session_execute(busy, line.c_str()));
        ASSERT_TRUE(_eventually([] { return g_marks.load() == 1; }));
        log_capture_begin();
        console_session_destroy(busy);
        std::string log = log_capture_end();
        EXPECT_EQ(log.find("still running a script"), std::string::npos) << log;
        std::vector<ConsoleOutputLine> out = wait_lines(busy_id, 1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].text, "the console session is shutting down");
    }
}

// A line is what a person typed or a script file holds, passwords included. On each road into a session (a
// typed line, the "console:input" event the console window sends, a whole --exec file) the log notes the line
// by its length alone, and no error message quotes it: neither the compiler's nor a run-time error naming a
// password typed by mistake. The console itself still shows every message.
TEST_F(ConsoleSessions, NoLineTextReachesTheLogOnAnyRoad) {
    const std::string secret = "hunter2secret";
    using Queue = bool (*)(console_session_t *, const std::string &);
    // One way of queueing a line. The lambdas capture nothing, so they convert to plain function
    // pointers.
    struct Road {
        const char *name;
        Queue queue;
    };
    const Road roads[] = {
        {"typed line",
         [](console_session_t *s, const std::string &l) { return console_session_execute(s, l.c_str()); }},
        {"console window",
         [](console_session_t *s, const std::string &l) { return send_input(console_session_id_get(s), l); }},
        {"script file",
         [](console_session_t *s, const std::string &l) { return console_session_execute_quiet(s, l.c_str()); }},
    };
    const std::string lines[] = {
        "Servers = {create = function() return true end} return Servers.create('mine', '127.0.0.1:1', '" + secret +
            "')",
        secret + "()",                                     // a password typed by mistake: the error names it
        "x = 'a' ..  '" + secret + "' +",                  // the compiler quotes what it stopped at
        secret + " = nil\nlocal y = " + secret + ".field", // a file of several lines
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        console_session_t *session = console_session_create("road");
        ASSERT_NE(session, nullptr);
        const uint32_t id = console_session_id_get(session);
        // The capture covers queueing, running and destroying, so text logged at any of these
        // stages would be found.
        log_capture_begin();
        for (const std::string &line : lines) {
            ASSERT_TRUE(road.queue(session, line));
        }
        // The marker takes the same road as the lines, so it is queued behind them. run() would
        // not do here, since it queues through console_session_execute whatever the road.
        ASSERT_TRUE(road.queue(session, "'#done'"));
        ASSERT_TRUE(wait_text(id, "#done"));
        console_session_destroy(session);
        const std::string log = log_capture_end();
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        // Looks for the first part as well, so a quote that was cut short would still be noticed.
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
        // the window still shows the errors, with the names they are about
        bool shown = false;
        for (const ConsoleOutputLine &out : lines_of(id)) {
            // One error line that names the secret is enough. The successful line adds nothing
            // here, because its status is not an error.
            shown = shown || (out.status == CONSOLE_STATUS_ERROR && out.text.find(secret) != std::string::npos);
        }
        EXPECT_TRUE(shown);
    }
}

TEST_F(ConsoleSessions, AStoppingSessionRefusesNewLinesWithoutLoggingThem) {
    console_session_t *session = console_session_create("stopping");
    ASSERT_NE(session, nullptr);
    uint32_t id = console_session_id_get(session);
    ASSERT_TRUE(console_session_execute(session, "block() return 'after block'"));
    ASSERT_TRUE(_eventually([] { return g_blocked.load() == 1; }));

    // Destroy waits while block() holds the worker, so it runs on a second thread and this one can
    // try the refused calls in the meantime.
    std::thread destroyer([&] { console_session_destroy(session); });
    // The session stays allocated while its worker is held inside block().
    ASSERT_TRUE(_eventually([&] { return session->running.load() == 0; }));
    log_capture_begin();
    // Both kinds of job are refused once running is 0, although the worker is still busy with the
    // earlier line.
    EXPECT_FALSE(console_session_execute(session, "return 1"));
    EXPECT_FALSE(console_session_call(session, _record_call, nullptr, 0));
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("return 1"), std::string::npos) << log; // a refused line is not logged either
    // Frees the worker while destroy is still waiting, so it can be joined. block() returns into
    // Lua, where the pending stop raises an error before the return statement completes.
    g_release = true;
    destroyer.join();

    // The job that was running ends with the shutdown error as soon as it is back in Lua.
    std::vector<ConsoleOutputLine> lines = wait_lines(id, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, CONSOLE_STATUS_ERROR);
    EXPECT_EQ(lines[0].text, "the console session is shutting down");
}

TEST_F(ConsoleSessions, DestroyingAnUnknownOrNullSessionDoesNothingHarmful) {
    console_session_t *session = console_session_create("gone");
    ASSERT_NE(session, nullptr);
    // Lives through all three destroy calls, to show that they leave the other sessions alone.
    console_session_t *other = console_session_create("stays");
    ASSERT_NE(other, nullptr);
    console_session_destroy(nullptr);
    console_session_destroy(session);
    // A pointer that is not in the sessions list is only compared, never used.
    console_session_t stranger{};
    log_capture_begin();
    console_session_destroy(&stranger);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Cannot destroy an unknown console session"), std::string::npos) << log;
    EXPECT_EQ(texts(run(other, "'still here'")), std::vector<std::string>{"still here"});
}

TEST_F(ConsoleSessions, InlineSessionsRunTheirJobsOnlyWhenTheOwnerPumps) {
    ASSERT_TRUE(console_command_register(nullptr, "thread", _thread, nullptr, "thread()"));
    ASSERT_TRUE(console_command_register(nullptr, "isInline", _is_inline, nullptr, "isInline()"));
    console_session_t *window = console_session_create_inline("window");
    ASSERT_NE(window, nullptr);
    uint32_t id = console_session_id_get(window);
    // An inline session has no worker, so its lines stay queued until someone pumps it.
    EXPECT_EQ(window->thread, nullptr);

    ASSERT_TRUE(console_session_execute(window, "thread()"));
    ASSERT_TRUE(console_session_execute(window, "isInline()"));
    ASSERT_TRUE(console_session_execute(window, "1+1"));
    // Lets pending events through first, so an empty result means that the jobs have not run, not
    // that their output is still under way.
    events_flush();
    EXPECT_TRUE(lines_of(id).empty());

    // One pump runs all three queued lines in order.
    console_session_pump(window);
    std::vector<ConsoleOutputLine> lines = wait_lines(id, 3);
    // thread() answers with the id of the test's own thread, which shows that the jobs ran on the
    // thread that called the pump.
    EXPECT_EQ(texts(lines), (std::vector<std::string>{std::to_string(thread_current_id()), "true", "2"}));

    // A pump without jobs still installs what was registered since the last one.
    ASSERT_TRUE(console_command_register(nullptr, "fresh", _mark, nullptr, "fresh()"));
    console_session_pump(window);
    // Gives the test direct use of the Lua state. Each successful lock needs its unlock, and the
    // value pushed in between is popped so the stack is left as it was.
    lua_State *state = console_session_state_lock(window);
    ASSERT_NE(state, nullptr);
    lua_getglobal(state, "fresh");
    EXPECT_EQ(lua_type(state, -1), LUA_TFUNCTION);
    lua_pop(state, 1);
    EXPECT_EQ(console_session_current(state), window);
    console_session_state_unlock(window);

    // Threaded sessions are not pumped, and their states are not inline.
    console_session_t *threaded = console_session_create("threaded");
    ASSERT_NE(threaded, nullptr);
    console_session_pump(threaded);
    EXPECT_EQ(texts(run(threaded, "isInline()")), std::vector<std::string>{"false"});
}

TEST_F(ConsoleSessions, StateLockAndSessionLookupRefuseWhatIsNotASession) {
    EXPECT_EQ(console_session_state_lock(nullptr), nullptr);
    EXPECT_EQ(console_session_id_get(nullptr), 0u);
    lua_State *plain = luaL_newstate();
    // A Lua state that no session made has no owner, so the lookup gives null and the inline
    // question is answered with false.
    EXPECT_EQ(console_session_current(plain), nullptr);
    EXPECT_FALSE(console_lua_session_inline(plain));
    lua_close(plain);
    console_session_output(nullptr, CONSOLE_STATUS_OK, "x");
    EXPECT_FALSE(console_session_execute(nullptr, "1"));

    console_session_t *session = console_session_create(nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_STREQ(session->name, "unnamed");
    EXPECT_FALSE(console_session_execute(session, nullptr));
    console_session_t *long_name = console_session_create_inline("a-name-that-is-longer-than-thirty-one-chars");
    ASSERT_NE(long_name, nullptr);
    // The kept part is the first 31 characters, so it ends in the middle of "thirty".
    EXPECT_STREQ(long_name->name, "a-name-that-is-longer-than-thir");
}

TEST_F(ConsoleSessions, CallJobsGetACopyOfTheCallersData) {
    console_session_t *session = console_session_create("calls");
    ASSERT_NE(session, nullptr);
    g_call = CallRecord{};
    char buffer[4] = {'a', 'b', 'c', 'd'};
    ASSERT_TRUE(console_session_call(session, _record_call, buffer, sizeof(buffer)));
    // Overwrites the buffer as soon as the job is queued. Whenever the worker gets to it, the job
    // must see "abcd", which it can only do from a copy.
    std::memset(buffer, 'x', sizeof(buffer));
    // Doubles as a barrier: when run() returns, the call job queued before it is over and g_call
    // can be read.
    EXPECT_EQ(texts(run(session, "fromCall")), std::vector<std::string>{"7"});
    EXPECT_EQ(g_call.calls, 1);
    EXPECT_FALSE(g_call.data_null);
    EXPECT_EQ(std::string(g_call.data.begin(), g_call.data.end()), "abcd");

    ASSERT_TRUE(console_session_call(session, _record_call, nullptr, 0));
    // The empty line prints nothing; it is there only to wait until the call job is done.
    run(session, "");
    EXPECT_EQ(g_call.calls, 2);
    EXPECT_TRUE(g_call.data_null);
    EXPECT_FALSE(console_session_call(session, nullptr, buffer, 4));
}

TEST_F(ConsoleSessions, EventJobsDeliverToEveryCallbackRegisteredWhenTheJobStarts) {
    ASSERT_TRUE(console_command_register(nullptr, "subscribe", _subscribe, nullptr, "subscribe(name, fns)"));
    ASSERT_TRUE(console_command_register(nullptr, "unsubscribe", _unsubscribe, nullptr, "unsubscribe(name)"));
    ASSERT_TRUE(console_command_register(nullptr, "dropFirst", _drop_first, nullptr, "dropFirst(name)"));
    console_session_t *session = console_session_create("events");
    ASSERT_NE(session, nullptr);
    uint32_t id = console_session_id_get(session);
    EXPECT_EQ(texts(run(session, "seen = {}\n"
                                 "function first(p, n) seen[#seen + 1] = 'first:' .. tostring(p) .. ':' .. n; "
                                 "dropFirst(n) end\n"
                                 "function second() error('boom', 0) end\n"
                                 "function third(p) seen[#seen + 1] = 'third:' .. (p and (p:gsub('%z', '~')) or 'nil') "
                                 ".. ':' .. (p and #p or 0) end")),
              std::vector<std::string>{});
    EXPECT_EQ(texts(run(session, "subscribe('test:ping', {first, second, third})")), std::vector<std::string>{"true"});
    uint32_t ping = events_type_register("test:ping");
    ASSERT_NE(ping, EVENTS_TYPE_INVALID);

    // first removes itself while the first delivery runs: second and third still get that event. Only
    // one trailing NUL is taken off a payload; an event without payload passes nil.
    ASSERT_TRUE(events_dispatch(ping, "hi", 3));
    // Only the last NUL goes, so the payload arrives as "a" and one NUL, still of length 2. The
    // callback shows that NUL as "~".
    const char two_nuls[] = {'a', '\0', '\0'};
    ASSERT_TRUE(events_dispatch(ping, two_nuls, sizeof(two_nuls)));
    ASSERT_TRUE(events_dispatch(ping, nullptr, 0));
    // The deliveries must be queued before the next line is, otherwise that line could read the
    // seen table too early.
    events_flush();
    std::vector<std::string> result = texts(run(session, "table.concat(seen, ',')"));
    // The delivery errors may fall among the lines of this run, so only the last line is the
    // answer to the query.
    ASSERT_FALSE(result.empty());
    // first appears once, because it removed itself during the first delivery; third appears at
    // each of the three. That makes four entries.
    EXPECT_EQ(result.back(), "first:hi:test:ping,third:hi:2,third:a~:2,third:nil:0");
    // second failed at each delivery, as an error line of the session.
    int booms = 0;
    for (const ConsoleOutputLine &line : lines_of(id)) {
        booms += line.text == "boom" && line.status == CONSOLE_STATUS_ERROR ? 1 : 0;
    }
    // One failure for each of the three events. An error in second does not keep third from being
    // called.
    EXPECT_EQ(booms, 3);

    // After unsubscribing nothing more arrives; subscribing again reuses the record.
    EXPECT_EQ(texts(run(session, "unsubscribe('test:ping')")), std::vector<std::string>{});
    ASSERT_TRUE(events_dispatch(ping, "late", 5));
    events_flush();
    // The count is still four, so the late event added nothing.
    EXPECT_EQ(texts(run(session, "#seen")), std::vector<std::string>{"4"});
    EXPECT_EQ(texts(run(session, "subscribe('test:ping', {third})")), std::vector<std::string>{"true"});
    ASSERT_NE(session->subscriptions, nullptr);
    // A head without a successor: the second subscription to the same name did not add another
    // record.
    EXPECT_EQ(session->subscriptions->next, nullptr);
    // The empty name and a name of 64 characters are both refused, with false and not with a Lua
    // error.
    EXPECT_EQ(texts(run(session, "subscribe('', {third}), subscribe(string.rep('n', 64), {third})")),
              std::vector<std::string>{"false\tfalse"});

    // A destroyed session stops listening: later events reach nobody.
    console_session_destroy(session);
    EXPECT_TRUE(events_dispatch(ping, "after", 6));
    // Brings any delivery to the destroyed session into this test, and does not leave it to a
    // later one.
    events_flush();
}

TEST_F(ConsoleSessions, OneShotSessionsRunTheirFirstLineAndAreReapedOnceFinished) {
    console_session_t *shot = console_session_create_one_shot("async:first", "'first'");
    ASSERT_NE(shot, nullptr);
    uint32_t shot_id = console_session_id_get(shot);
    EXPECT_TRUE(wait_text(shot_id, "first"));
    // The output comes before the worker is finished, so seeing the line is not enough: reaping
    // depends on this flag.
    ASSERT_TRUE(_eventually([&] { return shot->finished.load() == 1; }));
    // Still listed and still accepting lines, which will never run.
    EXPECT_EQ(console_session_get(shot_id), shot);
    EXPECT_TRUE(console_session_execute(shot, "'second'"));

    console_session_t *busy = console_session_create_one_shot("async:busy", "block()");
    ASSERT_NE(busy, nullptr);
    uint32_t busy_id = console_session_id_get(busy);
    ASSERT_TRUE(_eventually([] { return g_blocked.load() == 1; }));
    // Run while one session is finished and the other is held in block(): it takes the first and
    // must leave the second.
    console_sessions_reap();
    EXPECT_EQ(console_session_get(shot_id), nullptr);
    EXPECT_EQ(console_session_get(busy_id), busy);

    g_release = true;
    ASSERT_TRUE(_eventually([&] { return busy->finished.load() == 1; }));
    console_sessions_reap();
    EXPECT_EQ(console_session_get(busy_id), nullptr);
    // The line 'second' was accepted but left no output, even after the reaping.
    EXPECT_EQ(texts(lines_of(shot_id)), std::vector<std::string>{"first"});

    EXPECT_EQ(console_session_create_one_shot("async:none", nullptr), nullptr);
    EXPECT_EQ(console_session_get(busy_id + 1), nullptr);
}

TEST_F(ConsoleSessions, SandboxedSessionsKeepOnlySafeLibrariesAndContentFunctions) {
    // The flag is what lets the function into a sandbox. Admin.kill below is registered without
    // it, so the sandbox does not even get an Admin table.
    ASSERT_TRUE(
        console_command_register_flags("Content", "get", _mark, nullptr, "Content.get()", CONSOLE_FUNC_CONTENT));
    ASSERT_TRUE(console_command_register("Admin", "kill", _mark, nullptr, "Admin.kill()"));
    console_session_t *sandbox = console_session_create_sandboxed("content", false);
    console_session_t *ordinary = console_session_create("ordinary");
    ASSERT_NE(sandbox, nullptr);
    ASSERT_NE(ordinary, nullptr);

    // One line and the answer expected from each of the two sessions, so a change to the ordinary
    // session's libraries shows up as well.
    struct Case {
        const char *line;
        const char *sandboxed;
        const char *ordinary;
    };
    const Case cases[] = {
        {"type(io), type(os.execute), type(os.getenv), type(os.remove)", "nil\tnil\tnil\tnil",
         "table\tfunction\tfunction\tfunction"},
        {"type(os.time), type(os.clock), type(os.date)", "function\tfunction\tfunction",
         "function\tfunction\tfunction"},
        {"type(load), type(loadstring), type(loadfile), type(dofile)", "nil\tnil\tnil\tnil",
         "function\tfunction\tfunction\tfunction"},
        {"type(newproxy)", "nil", "function"},
        {"type(require), type(package), type(debug), type(jit), type(ffi)", "nil\tnil\tnil\tnil\tnil",
         "function\ttable\ttable\ttable\tnil"},
        {"type(string), type(table), type(math), type(bit), type(coroutine), type(pcall)",
         "table\ttable\ttable\ttable\ttable\tfunction", "table\ttable\ttable\ttable\ttable\tfunction"},
        {"type(Content.get), type(Admin)", "function\tnil", "function\ttable"},
        {"print('printed')", "printed", "printed"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(texts(run(sandbox, c.line)), std::vector<std::string>{c.sandboxed}) << c.line;
        EXPECT_EQ(texts(run(ordinary, c.line)), std::vector<std::string>{c.ordinary}) << c.line;
    }

    // No way to a file or a command.
    TempDir dir;
    std::string path = dir.file("secret.txt");
    // The file really exists, so the attempts below cannot fail merely because there is nothing to
    // open.
    ASSERT_TRUE(test_write_text(path, "secret"));
    for (const std::string &line :
         std::vector<std::string>{"io.open('" + path + "')", "os.execute('true')", "io.popen('true')",
                                  "dofile('" + path + "')", "loadfile('" + path + "')", "require('os')",
                                  "ffi = require('ffi')", "getfenv(0).io.open('" + path + "')"}) {
        // Each attempt must raise an error, not just return nil: the function or library it names
        // is missing from the sandbox. getfenv(0) tries the same through the thread's global
        // environment.
        std::vector<ConsoleOutputLine> lines = run(sandbox, line);
        ASSERT_EQ(lines.size(), 1u) << line;
        EXPECT_EQ(lines[0].status, CONSOLE_STATUS_ERROR) << line;
    }

    // Bytecode does not load in the sandbox; text still does.
    g_bytecode = _bytecode();
    ASSERT_FALSE(g_bytecode.empty());
    // Precompiled Lua chunks begin with the ESC byte, so this confirms that the test holds
    // bytecode and not source text.
    ASSERT_EQ(g_bytecode[0], '\x1b');
    ASSERT_TRUE(console_session_call(sandbox, _load_bytecode, nullptr, 0));
    // Also waits for the load job queued before it, so the status below is the one that this job
    // wrote.
    EXPECT_EQ(texts(run(sandbox, "type(loaded)")), std::vector<std::string>{"nil"});
    EXPECT_NE(g_bytecode_status, 0);
    ASSERT_TRUE(console_session_call(ordinary, _load_bytecode, nullptr, 0));
    // The same bytes load and run in an ordinary session, so the refusal comes from the sandbox
    // and not from a damaged chunk.
    EXPECT_EQ(texts(run(ordinary, "loaded()")), std::vector<std::string>{"from bytecode"});
    EXPECT_EQ(g_bytecode_status, 0);

    // The content flag is part of the registration: registering again without it takes the function
    // out of the sandbox.
    ASSERT_TRUE(console_command_register("Content", "get", _mark, nullptr, "Content.get()"));
    // The function is gone but the Content table stays, otherwise indexing it would be an error.
    EXPECT_EQ(texts(run(sandbox, "type(Content.get)")), std::vector<std::string>{"nil"});
    EXPECT_EQ(texts(run(ordinary, "type(Content.get)")), std::vector<std::string>{"function"});

    // Inline sandboxes work the same way.
    console_session_t *window = console_session_create_sandboxed("window", true);
    ASSERT_NE(window, nullptr);
    uint32_t window_id = console_session_id_get(window);
    ASSERT_TRUE(console_session_execute(window, "type(io), type(print)"));
    console_session_pump(window);
    EXPECT_EQ(texts(wait_lines(window_id, 1)), std::vector<std::string>{"nil\tfunction"});
}

TEST_F(ConsoleSessions, ManyThreadsFeedSessionsWhileOthersComeAndGo) {
    constexpr int STEADY = 3;
    constexpr int FEEDERS = 4;
    constexpr int LINES_PER_FEEDER = 150;
    std::vector<uint32_t> steady_ids;
    for (int i = 0; i < STEADY; ++i) {
        console_session_t *session = console_session_create(("steady" + std::to_string(i)).c_str());
        ASSERT_NE(session, nullptr);
        steady_ids.push_back(console_session_id_get(session));
    }
    // Ids of the churning sessions: the newest one (alive, being destroyed or gone) and the next.
    std::atomic<uint32_t> newest{steady_ids.back() + 1};
    std::atomic<bool> churning{true};
    // Sized once and for all here, since atomics can be neither copied nor moved. Entry i counts
    // the lines accepted for steady session i.
    std::vector<std::atomic<int>> sent(STEADY);

    // Keeps the messages of this test out of the normal log; the captured text itself is not
    // examined.
    log_capture_begin();
    std::thread churn([&] {
        // Every third round, starting with round 0, uses an inline session: 14 of the 40, and 26
        // with a worker.
        for (int round = 0; round < 40; ++round) {
            console_session_t *session =
                round % 3 == 0 ? console_session_create_inline("churn") : console_session_create("churn");
            if (!session) {
                continue;
            }
            // Published before the session is used and destroyed, so the feeders hit it while it
            // runs, while it goes and after it is gone.
            newest = console_session_id_get(session);
            console_session_execute(session, "local x = 0 for i = 1, 100 do x = x + i end return x");
            if (round % 3 == 0) {
                console_session_pump(session);
            }
            // Changes the registry while other sessions are running jobs, so that installation
            // overlaps with the feeders' lines.
            console_command_register(nullptr, "churned", _mark, nullptr, "churned()");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            console_command_unregister(nullptr, "churned");
            console_session_destroy(session);
        }
        churning = false;
    });
    std::vector<std::thread> feeders;
    for (int f = 0; f < FEEDERS; ++f) {
        feeders.emplace_back([&, f] {
            // Seeded with the feeder's number, so each feeder draws the same sequence on every
            // run; only the timing varies.
            std::mt19937 random(static_cast<uint32_t>(f));
            for (int n = 0; n < LINES_PER_FEEDER; ++n) {
                // Even numbers go to steady sessions, 75 from each feeder and 300 in all; odd
                // numbers go to the churning ids.
                if (n % 2 == 0) {
                    int target = static_cast<int>(random() % STEADY);
                    // Only accepted events are counted, since the final check compares this count
                    // with the lines that came back.
                    if (send_input(steady_ids[target], std::to_string(n))) {
                        sent[target]++;
                    }
                } else {
                    // Picks the newest id or the one after it, which may not exist yet. What these
                    // lines answer is not checked.
                    send_input(newest.load() + static_cast<uint32_t>(random() % 2), "churn");
                }
            }
        });
    }
    for (std::thread &feeder : feeders) {
        feeder.join();
    }
    // All threads must have ended before the function returns, because they use its local
    // variables by reference.
    churn.join();
    events_flush();
    for (int i = 0; i < STEADY; ++i) {
        // Each accepted line is a number and so prints exactly one line. wait_lines returns once
        // at least that many are there, and the comparison also fails if there are more.
        EXPECT_EQ(wait_lines(steady_ids[i], static_cast<size_t>(sent[i].load())).size(),
                  static_cast<size_t>(sent[i].load()));
    }
    log_capture_end();
    EXPECT_FALSE(churning.load());
}
