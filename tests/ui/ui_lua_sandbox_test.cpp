// Windows whose definition or script a server streamed run in the sandboxed session: the client's
// administration and the dangerous libraries are refused, budgets stop runaway scripts, a failing or
// overrunning script closes its window with one message, and the client's own windows keep their rights.
#include "console/console.h"
#include "console/console_session.h"
#include "ui_lua_fixture.h"

#include <gmock/gmock.h>
#include <lua.hpp>

#include <string>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Pushes one boolean and returns it as the only result, so type() of any call backed by it gives
// "boolean", never "nil". It also backs Game.info, whose result the fine script stores and the
// test reads as the text "true".
int _fake_admin(lua_State *L) {
    lua_pushboolean(L, 1);
    return 1;
}

// What a server's window script might try; each must fail in the sandbox and work in the client's own
// window. The client's administration functions are stand-ins registered the way the client registers
// them (without the content flag).
struct Refused {
    const char *name;
    const char *call;
};
// Each name ends an asset file name and labels the trace; each call is pasted into type(...). The
// call has to yield at least one value, because type() without an argument raises an error even
// where the call is allowed. A file with no content returns nothing from dofile, so select('#',
// ...) turns that into the number 0.
const Refused kRefused[] = {
    {"io_open", "io.open('/dev/null')"},
    {"os_execute", "os.execute()"},
    {"require", "require('string')"},
    {"load", "load('return 1')"},
    {"loadstring", "loadstring('return 1')"},
    {"dofile", "select('#', dofile('/dev/null'))"},
    {"bytecode", "string.dump(function() end)"},
    {"debug", "debug.getinfo(1)"},
    {"ffi", "require('ffi')"},
    {"config_set", "Config.set('player.name', 'x')"},
    {"servers_list", "Servers.list()"},
    {"updater_update", "Updater.update()"},
    {"client_launch", "Client.launch()"},
    {"server_worlds_list", "Server.Worlds.list()"},
};

// The result field is assigned only after the call has returned, so a raised error leaves it
// absent, while success leaves a type name. For io.open the body becomes win.model.result =
// type(io.open('/dev/null')), which reads as "userdata".
std::string probe_script(const char *call) {
    return std::string("return {on_open = function(win) win.model.result = type(") + call + ") end}";
}

// Registers the console functions and writes the scripts and definitions of both folders, then
// loads them in one go, so a test only has to open windows by key. Keys under srv: exist in the
// server's folder alone; keys under base: come from the client's folder unless the server's folder
// has the same path.
class UiLuaSandbox : public UiLuaFixture {
protected:
    void SetUp() override {
        UiLuaFixture::SetUp();
        ASSERT_TRUE(console_command_register("Config", "set", _fake_admin, nullptr, "Config.set(key, value)"));
        ASSERT_TRUE(console_command_register("Servers", "list", _fake_admin, nullptr, "Servers.list()"));
        ASSERT_TRUE(console_command_register("Updater", "update", _fake_admin, nullptr, "Updater.update()"));
        ASSERT_TRUE(console_command_register("Client", "launch", _fake_admin, nullptr, "Client.launch()"));
        ASSERT_TRUE(console_command_register("Server.Worlds", "list", _fake_admin, nullptr, "Server.Worlds.list()"));
        // Differs from the registrations above only by its flag, which is what lets a sandboxed
        // window call it.
        ASSERT_TRUE(
            console_command_register_flags("Game", "info", _fake_admin, nullptr, "Game.info()", CONSOLE_FUNC_CONTENT));
        // Both folders get the identical script, so a different outcome can come only from where
        // the script was loaded.
        for (const Refused &r : kRefused) {
            write_asset(true, std::string("base/ui/probe_") + r.name + ".lua", probe_script(r.call));
            write_asset(false, std::string("srv/ui/probe_") + r.name + ".lua", probe_script(r.call));
        }
        write_asset(true, "base/ui/client_def.json", "{\"title\": \"own\"}");
        write_asset(true, "base/ui/overridden.json", "{\"title\": \"own\"}");
        // Same path as the client's file just above. The server's folder is loaded second and over
        // the client's, so base:ui/overridden counts as the server's although its key looks like
        // the client's own.
        write_asset(false, "base/ui/overridden.json", "{\"title\": \"server\"}");
        write_asset(false, "srv/ui/server_def.json", "{\"title\": \"server\"}");
        write_asset(true, "base/ui/own_script.lua", "return {}");
        write_asset(false, "srv/ui/server_script.lua", "return {}");
        write_asset(false, "srv/ui/bytecode.lua", "\x1bLJ\x02\x0a\x05hello");
        write_asset(true, "base/ui/counter.lua",
                    "return {on_draw = function(win) win.model.frames = (win.model.frames or 0) + 1 end}");
        write_asset(false, "srv/ui/runaway_chunk.lua", "while true do end");
        write_asset(false, "srv/ui/open_loop.lua", "return {on_open = function(win) while true do end end}");
        // The inner pcall catches an error raised inside the inner loop, and the outer loop then
        // starts over. An instruction budget that raised one catchable error would therefore never
        // end this script.
        write_asset(false, "srv/ui/draw_catching_loop.lua",
                    "return {on_draw = function(win) while true do pcall(function() while true do end end) end end}");
        // Asks for 2^30 bytes in a single library call, which costs hardly any instructions, so
        // the memory limit has to stop it. The table growth script below reaches for memory in
        // many small allocations instead.
        write_asset(false, "srv/ui/draw_gib.lua",
                    "return {on_draw = function(win) win.model.s = string.rep('x', 2^30) end}");
        write_asset(false, "srv/ui/open_table_growth.lua",
                    "return {on_open = function(win) local t = {} for i = 1, 1e9 do t[i] = {i} end end}");
        // SHARED is a plain global, so it counts how often this script was opened within one
        // session. The copy in the model is what a test can read back.
        write_asset(false, "srv/ui/fine.lua",
                    "return {on_open = function(win) win.model.ok = true; SHARED = (SHARED or 0) + 1; "
                    "win.model.shared = SHARED; win.model.info = Game.info() end}");
        // The doubled backslashes leave the escapes to Lua, which turns them into a real ESC byte
        // and a real newline. Written out raw, the rest of the message would look like a separate
        // log line.
        write_asset(false, "srv/ui/noisy.lua",
                    "return {on_open = function(win) error('\\27[2Jforged\\n[00:00:00][E][Core] line') end}");
        load_assets();
    }
};

} // namespace

// Each entry takes two handles, 101 and 102 for the first. Neither window key has a definition
// asset, so the script's origin alone decides the session.
TEST_F(UiLuaSandbox, AServersScriptIsRefusedWhatTheClientsOwnWindowMayDo) {
    uint64_t handle = 100;
    for (const Refused &r : kRefused) {
        SCOPED_TRACE(r.name);
        // The server's window: the call fails, the window closes, one message.
        const uint64_t server_window = ++handle;
        closes().clear();
        log_capture_begin();
        ui_lua_window_open(server_window, "srv:ui/probe", (std::string("srv:ui/probe_") + r.name).c_str());
        // Drawing twice after the failed open checks that a failed window neither logs again nor
        // asks to be closed again.
        ui_lua_window_draw(server_window);
        ui_lua_window_draw(server_window);
        std::string log = log_capture_end();
        EXPECT_TRUE(ui_lua_window_sandboxed(server_window));
        EXPECT_EQ(text(server_window, "$.result"), "<absent>");
        EXPECT_EQ(closes(), (std::vector<uint64_t>{server_window}));
        EXPECT_EQ(test_count_of(log, "(window closed)"), 1u) << log;
        EXPECT_THAT(log, HasSubstr("Window 'srv:ui/probe' on_open failed: "));
        // The hook merely records the close request, so the test has to close the window itself.
        ui_lua_window_close(server_window);

        // The client's own window with the same script keeps its rights.
        const uint64_t own_window = ++handle;
        closes().clear();
        ui_lua_window_open(own_window, "base:ui/probe", (std::string("base:ui/probe_") + r.name).c_str());
        EXPECT_FALSE(ui_lua_window_sandboxed(own_window));
        EXPECT_NE(text(own_window, "$.result"), "<absent>");
        // A raised error would leave the field absent, whereas a call that returned nil would
        // store the text "nil"; the two checks rule out both.
        EXPECT_NE(text(own_window, "$.result"), "nil");
        EXPECT_TRUE(closes().empty());
    }
}

TEST_F(UiLuaSandbox, ContentFunctionsAndTheBaseLibraryStayAvailable) {
    ui_lua_window_open(1, "srv:ui/fine", "srv:ui/fine");
    ASSERT_TRUE(ui_lua_window_sandboxed(1));
    EXPECT_EQ(text(1, "$.ok"), "true");
    EXPECT_EQ(text(1, "$.info"), "true");
    ASSERT_TRUE(ui_lua_action(1,
                              "win.model.libs = type(string.format) .. type(table.insert) .. type(math.floor) .. "
                              "type(os.time) .. type(os.date) .. type(pcall) .. type(coroutine.wrap)",
                              nullptr));
    // Seven type names joined without a separator. Were a library table missing, indexing it would
    // raise an error and leave the field absent.
    EXPECT_EQ(text(1, "$.libs"), "functionfunctionfunctionfunctionfunctionfunctionfunction");
    EXPECT_TRUE(closes().empty());
}

// One server asset is enough to sandbox the window, be it the definition or the script. A
// definition that does not exist does not count as the server's.
TEST_F(UiLuaSandbox, WhereTheDefinitionOrScriptCameFromDecidesTheSession) {
    struct Case {
        const char *window_key;
        const char *script_key;
        bool sandboxed;
    } cases[] = {
        {"base:ui/client_def", "base:ui/own_script", false},  {"base:ui/client_def", nullptr, false},
        {"base:ui/missing_def", "base:ui/own_script", false}, {"base:ui/client_def", "srv:ui/server_script", true},
        {"srv:ui/server_def", "base:ui/own_script", true},    {"srv:ui/server_def", nullptr, true},
        {"base:ui/overridden", "base:ui/own_script", true}, // the server changed the client's definition
    };
    uint64_t handle = 0;
    for (const Case &c : cases) {
        ui_lua_window_open(++handle, c.window_key, c.script_key);
        EXPECT_EQ(ui_lua_window_sandboxed(handle), c.sandboxed) << c.window_key << " / " << c.script_key;
        // Actions from the definition run in the same session.
        ASSERT_TRUE(ui_lua_action(handle, "win.model.io = type(io)", nullptr));
        EXPECT_EQ(text(handle, "$.io"), c.sandboxed ? "nil" : "table") << c.window_key;
    }
    EXPECT_TRUE(closes().empty());
}

TEST_F(UiLuaSandbox, BytecodeNeverLoads) {
    log_capture_begin();
    ui_lua_window_open(1, "srv:ui/b", "srv:ui/bytecode");
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("Window 'srv:ui/b': script 'srv:ui/bytecode' failed to load: "));
    // This is Lua's message for a chunk kind that the load does not permit, so the refusal is
    // about the kind of chunk and not a syntax error.
    EXPECT_THAT(log, HasSubstr("wrong mode"));
    EXPECT_THAT(log, HasSubstr("(window closed)"));
    EXPECT_EQ(closes(), (std::vector<uint64_t>{1}));
    // Nor can an action of a server's window make any.
    ui_lua_window_open(2, "srv:ui/server_def", nullptr);
    ASSERT_TRUE(ui_lua_action(2, "win.model.dump = type(string.dump)", nullptr));
    EXPECT_EQ(text(2, "$.dump"), "nil");
}

TEST_F(UiLuaSandbox, BudgetsStopRunawayScriptsWhileOtherWindowsKeepDrawing) {
    struct Case {
        const char *name;
        const char *script;
        const char *action; // run after the open when not null
        const char *reason;
    } cases[] = {
        {"chunk", "srv:ui/runaway_chunk", nullptr, "budget of 10000000 instructions"},
        {"on_open", "srv:ui/open_loop", nullptr, "budget of 10000000 instructions"},
        {"on_draw catching", "srv:ui/draw_catching_loop", nullptr, "budget of 10000000 instructions"},
        {"on_draw memory", "srv:ui/draw_gib", nullptr, "not enough memory"},
        {"growth", "srv:ui/open_table_growth", nullptr, ""},
        {"action", "srv:ui/server_script", "while true do end", "budget of 10000000 instructions"},
    };
    // Opened once, before the loop, and kept open through every case, so its frame count shows
    // whether any runaway script held up the client's drawing.
    ui_lua_window_open(1, "base:ui/client_def", "base:ui/counter");
    uint64_t handle = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t server_window = ++handle;
        closes().clear();
        log_capture_begin();
        ui_lua_window_open(server_window, "srv:ui/server_def", c.script);
        if (c.action) {
            // True means the window took the action, not that the script finished: this one is
            // stopped by its budget.
            EXPECT_TRUE(ui_lua_action(server_window, c.action, nullptr));
        }
        // Frames go on: both windows are drawn, the client's keeps counting.
        for (int frame = 0; frame < 3; ++frame) {
            ui_lua_pump();
            ui_lua_window_draw(1);
            ui_lua_window_draw(server_window);
        }
        std::string log = log_capture_end();
        EXPECT_EQ(closes(), (std::vector<uint64_t>{server_window}));
        EXPECT_EQ(test_count_of(log, "(window closed)"), 1u) << log;
        EXPECT_THAT(log, HasSubstr(c.reason));
        ui_lua_window_close(server_window);
        ui_lua_pump();
    }
    // Six cases of three frames each give 18.
    EXPECT_EQ(text(1, "$.frames"), std::to_string(3 * std::size(cases)));

    // The sandbox is usable again afterwards, and the client's own window has no memory budget.
    ui_lua_window_open(2, "srv:ui/fine", "srv:ui/fine");
    EXPECT_EQ(text(2, "$.ok"), "true");
    // 80 * 2^20 is 83886080 bytes, the same number as 80 << 20 in the check below.
    ASSERT_TRUE(ui_lua_action(1, "win.model.big = #string.rep('x', 80 * 2^20)", nullptr));
    EXPECT_EQ(text(1, "$.big"), std::to_string(80 << 20));
}

TEST_F(UiLuaSandbox, TheSandboxEndsWithItsLastWindowAndItsGlobalsWithIt) {
    ui_lua_window_open(1, "srv:ui/fine", "srv:ui/fine");
    ui_lua_window_open(2, "srv:ui/fine", "srv:ui/fine");
    EXPECT_EQ(text(2, "$.shared"), "2"); // server windows share one session while they are open
    ui_lua_window_close(1);
    // Window 2 is still open, so this pump must keep the session; window 3 then counts on to 3.
    // After the last close, the pump further down ends it, and window 4 starts again from 1.
    ui_lua_pump();
    ui_lua_window_open(3, "srv:ui/fine", "srv:ui/fine");
    EXPECT_EQ(text(3, "$.shared"), "3");
    ui_lua_window_close(2);
    ui_lua_window_close(3);
    ui_lua_pump();
    ui_lua_window_open(4, "srv:ui/fine", "srv:ui/fine");
    EXPECT_EQ(text(4, "$.shared"), "1");
    // The client's own session never sees them.
    ui_lua_window_open(5, "base:ui/client_def", nullptr);
    ASSERT_TRUE(ui_lua_action(5, "win.model.shared = type(SHARED)", nullptr));
    EXPECT_EQ(text(5, "$.shared"), "nil");
}

TEST_F(UiLuaSandbox, AFailedServerWindowRunsNothingMoreAndItsMessageIsEscaped) {
    log_capture_begin();
    ui_lua_window_open(1, "srv:ui/n", "srv:ui/noisy");
    EXPECT_TRUE(ui_lua_action(1, "win.model.after = true", nullptr)); // taken, but nothing runs
    ui_lua_window_draw(1);
    std::string log = log_capture_end();
    EXPECT_EQ(text(1, "$.after"), "<absent>");
    EXPECT_EQ(test_count_of(log, "(window closed)"), 1u) << log;
    // The ESC byte comes out as the four characters \x1b and the newline as the two characters \n,
    // which keeps the message on one line.
    EXPECT_THAT(log, HasSubstr("\\x1b[2Jforged\\n[00:00:00][E][Core] line (window closed)"));
    EXPECT_THAT(log, Not(HasSubstr("\x1b[2J")));
    EXPECT_EQ(closes(), (std::vector<uint64_t>{1}));
}

namespace {

// The hook lambdas below capture nothing, so they record into these globals, which the test clears
// first.
std::vector<lua_State *> g_draw_states;
std::vector<console_session_t *> g_attached;

} // namespace

TEST_F(UiLuaSandbox, RemoteCommandsReachOnlyTheClientsSessionAndEachSessionHasItsDrawModule) {
    g_draw_states.clear();
    g_attached.clear();
    ui_lua_hooks_t hooks = {};
    hooks.window_close = [](uint64_t handle) { closes().push_back(handle); };
    // Leaves exactly one value on the stack, the module table, since lua_setfield pops the string.
    // Scripts receive that table as the second argument of on_draw.
    hooks.draw_module_push = [](lua_State *L) {
        g_draw_states.push_back(L);
        lua_newtable(L);
        lua_pushliteral(L, "module");
        lua_setfield(L, -2, "name");
    };
    hooks.session_attach = [](console_session_t *session) { g_attached.push_back(session); };
    ui_lua_hooks_set(&hooks);
    write_asset(false, "srv/ui/drawn.lua", "return {on_draw = function(win, draw) win.model.draw = draw.name end}");
    write_asset(true, "base/ui/drawn.lua", "return {on_draw = function(win, draw) win.model.draw = draw.name end}");
    // SetUp has already loaded the folders, so the two scripts just written need another load.
    load_assets();
    ui_lua_window_open(1, "srv:ui/d", "srv:ui/drawn");
    ui_lua_window_open(2, "base:ui/d", "base:ui/drawn");
    for (int frame = 0; frame < 2; ++frame) {
        ui_lua_window_draw(1);
        ui_lua_window_draw(2);
    }
    EXPECT_EQ(text(1, "$.draw"), "module");
    EXPECT_EQ(text(2, "$.draw"), "module");
    // Four draws but two pushes: the module is made at a session's first draw and reused after
    // that.
    ASSERT_EQ(g_draw_states.size(), 2u); // once per session
    EXPECT_NE(g_draw_states[0], g_draw_states[1]);
    // Two sessions exist here, yet only the client's is handed to the attach hook.
    ASSERT_EQ(g_attached.size(), 1u);
    EXPECT_EQ(g_attached[0], ui_lua_session_get());
    EXPECT_TRUE(ui_lua_window_sandboxed(1));
}
