// What a hostile server's window script can start on the client: code that would hold the main thread
// (message handlers, pattern matching in C, printing), output and model dumps that would grow without
// end, a budget that every window would add to, and slash commands registered as the client's own. Each
// case is stopped with one line naming what was refused, and the client's windows go on working.
#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "ui_lua_fixture.h"

#include <gmock/gmock.h>

#include <regex>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ServerScriptLimits : public UiLuaFixture {
protected:
    void SetUp() override {
        UiLuaFixture::SetUp();
        ASSERT_NE(commands_init(), nullptr);
        write_asset(false, "srv/ui/w.json", "{\"title\": \"server\"}");
        write_asset(true, "base/ui/own.lua", "return {on_open = function(win) win.model.ok = true end}");
        write_asset(false, "srv/ui/counter.lua",
                    "return {on_draw = function(win) win.model.frames = (win.model.frames or 0) + 1 end}");
    }
    void TearDown() override {
        commands_shutdown();
        UiLuaFixture::TearDown();
    }
    // A server script whose on_draw runs the body.
    void server_draw_script(const std::string &name, const std::string &body) {
        write_asset(false, "srv/ui/" + name + ".lua", "return {on_draw = function(win) " + body + " end}");
    }
};

// Each body would hold the main thread for minutes (or for ever) without the sandbox's bounds.
struct Freeze {
    const char *name;
    const char *body;
    const char *refusal; // what the one error line says
};
const Freeze kFreezes[] = {
    {"xpcall_both_loop", "xpcall(function() while true do end end, function() while true do end end)",
     "past its budget"},
    {"xpcall_handler_loops", "xpcall(error, function() while true do end end)", "past its budget"},
    {"xpcall_handler_recurses",
     "xpcall(function() error('x') end, function(m) return xpcall(function() while true do end end, print) end)",
     "past its budget"},
    {"handler_catches_forever", "while true do xpcall(function() while true do end end, function() return 1 end) end",
     "past its budget"},
    {"pcall_in_coroutine", "coroutine.wrap(function() while true do pcall(function() while true do end end) end end)()",
     "past its budget"},
    {"gsub_function_loops", "string.gsub(('x'):rep(10), '.', function() while true do end end)", "past its budget"},
    {"sort_comparator_loops", "table.sort({3, 2, 1}, function() while true do end end)", "past its budget"},
    {"tostring_loops", "tostring(setmetatable({}, {__tostring = function() while true do end end}))",
     "past its budget"},
    {"find_catastrophic", "string.find(('a'):rep(28), ('a*'):rep(28) .. 'b')", "string.find refused"},
    {"match_method", "local s = ('a'):rep(28) s:match(('a*'):rep(28) .. 'b')", "string.match refused"},
    {"gmatch_catastrophic", "for _ in ('a'):rep(18):gmatch(('a?'):rep(18) .. ('a'):rep(18) .. 'b') do end",
     "string.gmatch refused"},
    {"gsub_long_subject", "string.gsub(('a'):rep(300000), 'a-b', '')", "string.gsub refused"},
    {"balanced_long_subject", "string.find(('('):rep(200000), '%b()')", "string.find refused"},
};

} // namespace

TEST_F(ServerScriptLimits, EveryFreezeEndsItsWindowWithOneLineAndTheNextFrameRuns) {
    for (const Freeze &f : kFreezes) {
        server_draw_script(f.name, f.body);
    }
    load_assets();
    uint64_t handle = 100;
    for (const Freeze &f : kFreezes) {
        SCOPED_TRACE(f.name);
        const uint64_t hostile = ++handle;
        const uint64_t bystander = ++handle;
        closes().clear();
        ui_lua_pump();
        ui_lua_window_open(bystander, "srv:ui/w", "srv:ui/counter");
        ui_lua_window_open(hostile, "srv:ui/w", (std::string("srv:ui/") + f.name).c_str());
        log_capture_begin();
        ui_lua_window_draw(hostile);
        ui_lua_window_draw(hostile);
        std::string log = log_capture_end();
        EXPECT_EQ(closes(), (std::vector<uint64_t>{hostile}));
        EXPECT_EQ(test_count_of(log, "(window closed)"), 1u) << log;
        EXPECT_THAT(log, HasSubstr(f.refusal));

        // The next frame: the server's other window and the client's own code run as before.
        ui_lua_pump();
        ui_lua_window_draw(bystander);
        EXPECT_EQ(text(bystander, "$.frames"), "1");
        ui_lua_window_close(hostile);
        ui_lua_window_close(bystander);
    }
}

TEST_F(ServerScriptLimits, GuardedFormsBehaveAsTheLibraryForOrdinaryCalls) {
    load_assets();
    ui_lua_window_open(1, "srv:ui/w", nullptr);
    ASSERT_TRUE(ui_lua_window_sandboxed(1));
    struct Case {
        const char *code;
        const char *expected;
    } cases[] = {
        {"local ok, v = xpcall(function() error('boom', 0) end, function(m) return 'handled ' .. m end) "
         "R = tostring(ok) .. ' ' .. v",
         "false handled boom"},
        {"R = table.concat({xpcall(function(a, b) return a + b, 'x', nil end, print, 1, 2)}, ',', 2, 3)", "3,x"},
        {"R = select('#', xpcall(function() return 1, nil, nil end, print))", "4"},
        {"R = select(2, xpcall(error, error))", "error in error handling"},
        {"R = table.concat({('key = value'):match('^(%w+)%s*=%s*(%w+)$')}, '|')", "key|value"},
        {"R = (('a b   c'):gsub('%s+', ' '))", "a b c"},
        {"R = (('x'):rep(2000) .. ' y'):find('%s+y')", "2001"},
        {"R = (('a'):rep(100000) .. '*'):find('*', 1, true)", "100001"},
        {"local n = 0 for w in ('one two three'):gmatch('%a+') do n = n + 1 end R = n", "3"},
        {"R = ('f(a(b)c)'):match('%b()')", "(a(b)c)"},
        {"R = ('THE (quick) fox'):find('%f[%a]%a+%f[%A]', 5)", "6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(ui_lua_action(1, (std::string(c.code) + " win.model.r = tostring(R)").c_str(), nullptr));
        EXPECT_EQ(text(1, "$.r"), c.expected);
    }
    EXPECT_TRUE(closes().empty());
}

TEST_F(ServerScriptLimits, PrintAndLogOutputIsCappedAndTheRestSummarised) {
    // A table of shared references 40 wide and 5 deep is 40^5 entries for a naive printer; a 1 MiB line
    // each frame would fill the disk.
    server_draw_script("print_shared", "local t = {} for i = 1, 40 do t[i] = i end "
                                       "for d = 1, 5 do local n = {} for i = 1, 40 do n[i] = t end t = n end "
                                       "print(t)");
    server_draw_script("log_huge", "Logger.log(('x'):rep(2^20)) print(('y'):rep(2^20))");
    load_assets();
    ui_lua_window_open(1, "srv:ui/w", "srv:ui/print_shared");
    ui_lua_window_open(2, "srv:ui/w", "srv:ui/log_huge");
    log_capture_begin();
    for (int frame = 0; frame < 36; ++frame) {
        ui_lua_pump();
        ui_lua_window_draw(1);
        ui_lua_window_draw(2);
    }
    ui_lua_window_close(1);
    ui_lua_window_close(2);
    ui_lua_pump(); // the last window closed: the session ends and reports what it dropped
    std::string log = log_capture_end();
    EXPECT_TRUE(closes().empty());
    EXPECT_LT(log.size(), CONSOLE_SANDBOX_BYTES_TOTAL + 64 * 1024);
    EXPECT_LT(test_count_of(log, "\n"), CONSOLE_SANDBOX_LINES_TOTAL + 64);
    // What was refused is summarised, and it is what 36 capped prints and logs make, not 40^5 entries each.
    uint64_t dropped = 0;
    const std::regex summary(R"((\d+) lines \(\d+ bytes\) of script output not logged \(output limit\))");
    for (std::sregex_iterator at(log.begin(), log.end(), summary), end; at != end; ++at) {
        dropped += std::stoull((*at)[1].str());
    }
    EXPECT_GT(dropped, 0u) << log.substr(0, 2000);
    EXPECT_LT(dropped, 36u * (2 * CONSOLE_SANDBOX_PRINT_ENTRIES + 16)); // an entry is one line, a table two
    EXPECT_THAT(log, Not(HasSubstr(std::string(CONSOLE_SANDBOX_LINE_MAX + 1, 'x'))));
}

TEST_F(ServerScriptLimits, TheBudgetHoldsForAllOfAServersWindowsTogetherPerFrame) {
    // Each window alone stays within the budget; together they do not.
    server_draw_script("heavy", "local x = 0 for i = 1, 3000000 do x = x + i end "
                                "win.model.frames = (win.model.frames or 0) + 1");
    server_draw_script("runaway", "while true do end");
    load_assets();
    ui_lua_pump();
    ui_lua_window_open(1, "srv:ui/w", "srv:ui/heavy");
    ui_lua_window_open(2, "srv:ui/w", "srv:ui/heavy");
    ui_lua_window_draw(1);
    ui_lua_window_draw(2);
    EXPECT_EQ(text(1, "$.frames"), "1");
    EXPECT_EQ(text(2, "$.frames"), "<absent>");
    EXPECT_EQ(closes(), (std::vector<uint64_t>{2}));
    ui_lua_window_close(2);

    // A window that used up the frame's budget fails; the frame's later calls wait for the next frame.
    closes().clear();
    ui_lua_pump();
    ui_lua_window_open(3, "srv:ui/w", "srv:ui/runaway");
    ui_lua_window_open(4, "srv:ui/w", "srv:ui/counter");
    log_capture_begin();
    ui_lua_window_draw(3);
    ui_lua_window_draw(4);
    EXPECT_TRUE(ui_lua_action(4, "win.model.acted = true", nullptr));
    std::string log = log_capture_end();
    EXPECT_EQ(closes(), (std::vector<uint64_t>{3}));
    EXPECT_EQ(text(4, "$.frames"), "<absent>");
    EXPECT_EQ(text(4, "$.acted"), "<absent>");
    EXPECT_EQ(test_count_of(log, "used up this frame's budget"), 1u) << log;
    ui_lua_pump();
    ui_lua_window_draw(4);
    EXPECT_EQ(text(4, "$.frames"), "1");
    // The client's own windows are not held to it.
    ui_lua_window_open(3, "srv:ui/w", "srv:ui/runaway");
    ui_lua_window_draw(3);
    ui_lua_window_open(5, "base:ui/own", "base:ui/own");
    EXPECT_EQ(text(5, "$.ok"), "true");
}

TEST_F(ServerScriptLimits, AServersWindowRegistersNoCommandAndClosesOnlyItsOwnWindows) {
    load_assets();
    ui_lua_window_open(1, "base:ui/own", "base:ui/own");
    ui_lua_window_open(2, "srv:ui/w", nullptr);
    ui_lua_window_open(3, "srv:ui/w", nullptr);

    // The server's script cannot take over a slash command; the client's own window can add one.
    log_capture_begin();
    ASSERT_TRUE(ui_lua_action(2, "Commands.register('connect', function() end)", nullptr));
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("Commands.register is not available to a server's window scripts"));
    EXPECT_EQ(closes(), (std::vector<uint64_t>{2}));
    ASSERT_TRUE(ui_lua_action(1, "win.model.r = Commands.register('ownprobe', function() end)", nullptr));
    EXPECT_EQ(text(1, "$.r"), "true");

    // win:close() with another window's handle put into the table closes only a server's window.
    closes().clear();
    ASSERT_TRUE(ui_lua_action(3, "win.handle = 1 win:close()", nullptr));
    EXPECT_EQ(closes(), (std::vector<uint64_t>{3})); // the failure closed the window itself, not window 1
    ui_lua_window_open(4, "srv:ui/w", nullptr);
    ui_lua_window_open(5, "srv:ui/w", nullptr);
    closes().clear();
    ASSERT_TRUE(ui_lua_action(4, "win.handle = 5 win:close()", nullptr));
    EXPECT_EQ(closes(), (std::vector<uint64_t>{5}));
}

TEST_F(ServerScriptLimits, AModelDumpStopsAtABudgetOfItsOutputSize) {
    load_assets();
    ui_lua_window_open(1, "srv:ui/w", nullptr);
    ASSERT_TRUE(ui_lua_action(1, "for i = 1, 50000 do win.model['k' .. i] = {i, 'v'} end", nullptr));
    char out[8192];
    EXPECT_FALSE(ui_lua_model_dump(1, out, sizeof(out)));
    ASSERT_TRUE(ui_lua_action(1, "for i = 1, 50000 do win.model['k' .. i] = nil end win.model.small = 1", nullptr));
    EXPECT_TRUE(ui_lua_model_dump(1, out, sizeof(out)));
    EXPECT_THAT(std::string(out), HasSubstr("\"small\": 1"));
}
