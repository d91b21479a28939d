// The guard every session runs under: recursion through C functions, endless loops, memory hunger and
// control characters in a sandbox's text end the job (or are escaped), never the process.
#include "console/console_session.h"

#include "console_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class ConsoleGuard : public ConsoleFixture {
protected:
    // The text of the one line a Lua line printed or returned.
    std::string one(console_session_t *session, const std::string &lua) {
        std::vector<std::string> out = texts(run(session, lua));
        std::string all;
        for (const std::string &line : out) {
            all += "[" + line + "]";
        }
        return out.size() == 1 ? out[0] : "(" + std::to_string(out.size()) + " lines: " + all + ")";
    }
};

} // namespace

TEST_F(ConsoleGuard, RecursionThroughCFunctionsIsALuaErrorInEverySession) {
    const char *scripts[] = {
        "local f; f = function() return string.gsub('x', 'x', f) end; print(pcall(f))",
        "local f; f = function() return coroutine.wrap(f)() end; print(pcall(f))",
        "local f; f = function() local ok, e = coroutine.resume(coroutine.create(f)) error(e, 0) end; print(pcall(f))",
        "local f; f = function() local t = {1, 2, 3} table.sort(t, function(a, b) f() return a < b end) end; "
        "print(pcall(f))",
    };
    console_session_t *sessions[] = {console_session_create("plain"),
                                     console_session_create_sandboxed("sandbox", false)};
    // Without a memory budget, so that the deepest coroutine chain reaches the C stack's end first.
    console_session_limits_set(sessions[1], CONSOLE_SANDBOX_INSTRUCTIONS, 0);
    for (console_session_t *session : sessions) {
        ASSERT_NE(session, nullptr);
        for (const char *script : scripts) {
            SCOPED_TRACE(std::string(session->name) + ": " + script);
            std::string result = one(session, script);
            EXPECT_EQ(result.rfind("false\t", 0), 0u) << result;
            EXPECT_NE(result.find("stack overflow"), std::string::npos) << result;
            // The session goes on.
            EXPECT_EQ(one(session, "1 + 1"), "2");
        }
    }
}

TEST_F(ConsoleGuard, SandboxedJobsStopAtTheirInstructionBudget) {
    console_session_t *sandbox = console_session_create_sandboxed("budget", false);
    ASSERT_NE(sandbox, nullptr);
    EXPECT_EQ(sandbox->instruction_budget, CONSOLE_SANDBOX_INSTRUCTIONS);
    console_session_limits_set(sandbox, 2000000, 0);
    const char *loops[] = {
        "while true do end",
        // A loop that catches the error does not escape it: the guard fires again outside the pcall.
        "while true do pcall(function() while true do end end) end",
        "local co = coroutine.wrap(function() while true do end end) co()",
    };
    for (const char *loop : loops) {
        SCOPED_TRACE(loop);
        std::vector<ConsoleOutputLine> lines = run(sandbox, loop);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].status, CONSOLE_STATUS_ERROR);
        // (An error passed on by coroutine.wrap gets the place it passed through in front.)
        const std::string message = "the script ran past its budget of 2000000 instructions";
        ASSERT_GE(lines[0].text.size(), message.size());
        EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - message.size()), message) << lines[0].text;
        // The budget is per job: the next one runs.
        EXPECT_EQ(one(sandbox, "1 + 1"), "2");
    }
}

TEST_F(ConsoleGuard, SandboxedSessionsRunOutOfMemoryAtTheirBudget) {
    console_session_t *sandbox = console_session_create_sandboxed("memory", false);
    ASSERT_NE(sandbox, nullptr);
    // The default budget stops a single huge allocation.
    EXPECT_EQ(one(sandbox, "select(2, pcall(string.rep, 'x', 2^30))"), "not enough memory");
    console_session_limits_set(sandbox, 0, 8u << 20);
    const char *hungry[] = {
        "t = {} for i = 1, 1e7 do t[i] = string.rep('x', 1000) .. i end",
        "local s = 'x' while true do s = s .. s end",
    };
    for (const char *lua : hungry) {
        SCOPED_TRACE(lua);
        std::vector<ConsoleOutputLine> lines = run(sandbox, lua);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].status, CONSOLE_STATUS_ERROR);
        EXPECT_EQ(lines[0].text, "not enough memory");
        EXPECT_LE(sandbox->memory_used, 8u << 20);
        EXPECT_EQ(one(sandbox, "(function() t = nil collectgarbage() return 1 + 1 end)()"), "2");
    }
}

TEST_F(ConsoleGuard, NativeRunsBetweenLockAndUnlockAreHeldToTheBudgetsLikeJobs) {
    console_session_t *sandbox = console_session_create_sandboxed("runs", true);
    ASSERT_NE(sandbox, nullptr);
    console_session_limits_set(sandbox, 1000000, 8u << 20);
    lua_State *L = console_session_state_lock(sandbox);
    ASSERT_NE(L, nullptr);
    // Runs the chunk protected, bracketed as a run when asked; the error text, or "ok".
    auto run = [&](const char *lua, bool bracketed) {
        if (console_lua_load(L, lua, strlen(lua), "run") != 0) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return error;
        }
        if (bracketed) {
            console_session_run_begin(sandbox);
        }
        int status = lua_pcall(L, 0, 0, 0);
        if (bracketed) {
            console_session_run_end(sandbox);
        }
        std::string result = status == 0 ? "ok" : lua_tostring(L, -1);
        lua_settop(L, 0);
        return result;
    };
    EXPECT_EQ(run("while true do end", true), "the script ran past its budget of 1000000 instructions");
    // The next run starts afresh: the stop of the last one does not hang over it.
    EXPECT_EQ(run("for i = 1, 1000 do end", true), "ok");
    EXPECT_EQ(run("local s = string.rep('x', 2^24)", true), "not enough memory");
    // Outside a run the memory budget is not armed (an allocation failure there would not be protected).
    EXPECT_EQ(run("BIG = string.rep('x', 2^24)", false), "ok");
    EXPECT_EQ(run("BIG = nil", true), "ok");
    console_session_state_unlock(sandbox);
    console_session_destroy(sandbox);
}

TEST_F(ConsoleGuard, SandboxesCannotMakeBytecode) {
    console_session_t *sessions[] = {console_session_create("plain"), console_session_create_sandboxed("box", false)};
    ASSERT_NE(sessions[0], nullptr);
    ASSERT_NE(sessions[1], nullptr);
    EXPECT_EQ(one(sessions[0], "type(string.dump)"), "function");
    EXPECT_EQ(one(sessions[1], "type(string.dump), type(('').dump)"), "nil\tnil");
}

TEST_F(ConsoleGuard, InterruptStopsTheRunningJobOnlyAndDestroyIsImmediate) {
    console_session_t *session = console_session_create("stdin");
    ASSERT_NE(session, nullptr);
    uint32_t id = console_session_id_get(session);
    EXPECT_FALSE(console_session_interrupt(session)); // nothing runs
    ASSERT_TRUE(console_session_execute(session, "while true do end"));
    ASSERT_TRUE(console_session_execute(session, "'next'"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (console_session_busy_ms(session) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(console_session_interrupt(session));
    std::vector<ConsoleOutputLine> lines = wait_lines(id, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].status, CONSOLE_STATUS_ERROR);
    EXPECT_EQ(lines[0].text, "the script was interrupted");
    EXPECT_EQ(lines[1].text, "next");
    EXPECT_EQ(one(session, "1 + 1"), "2");

    // A loop running when the session goes is stopped at once, not abandoned after a wait.
    ASSERT_TRUE(console_session_execute(session, "while true do end"));
    while (console_session_busy_ms(session) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto start = std::chrono::steady_clock::now();
    log_capture_begin();
    console_session_destroy(session);
    std::string log = log_capture_end();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(log.find("still running a script"), std::string::npos) << log;
}

TEST_F(ConsoleGuard, TextFromSandboxedSessionsReachesConsolesAndTheLogEscaped) {
    console_session_t *sandbox = console_session_create_sandboxed("outside", false);
    console_session_t *plain = console_session_create("own");
    ASSERT_NE(sandbox, nullptr);
    ASSERT_NE(plain, nullptr);
    log_capture_begin();
    EXPECT_EQ(one(sandbox, "print('a\\n[00:00:00][E][Core] forged\\27[2J\\t\\194\\155 ok \\226\\156\\147')"),
              "a\\n[00:00:00][E][Core] forged\\x1b[2J\t\\xc2\\x9b ok \xe2\x9c\x93");
    run(sandbox, "Logger.log('warn', 'one\\rtwo\\nthree')");
    std::vector<ConsoleOutputLine> failed = run(sandbox, "error('bad\\27]0;title\\7', 0)");
    std::string log = log_capture_end();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text, "bad\\x1b]0;title\\x07");
    EXPECT_NE(log.find("one\\rtwo\\nthree"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nthree"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    // The operator's own session prints what it is told.
    EXPECT_EQ(one(plain, "print('a\\27[1mb')"), "a\x1b[1mb");
}
