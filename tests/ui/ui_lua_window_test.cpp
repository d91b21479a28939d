// Window instances in the "UI" session: the script chunk per instance, on_open / on_draw / on_close, the
// callback latch, actions with their ctx, the draw module and widget-cache seams.
#include "console/console_session.h"
#include "ui_lua_fixture.h"

#include <gmock/gmock.h>
#include <lua.hpp>

#include <string>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char *const kTestScript = R"(
INSTANCES = (INSTANCES or 0) + 1
local mine = INSTANCES
return {
    on_open = function(win)
        win.model.was_empty = next(win.model) == nil
        win.model.instance = mine
        win.model.key = win.key
        win.model.handle = win.handle
    end,
    on_draw = function(win, draw)
        win.model.draws = (win.model.draws or 0) + 1
        win.model.draw_type = type(draw)
    end,
    on_close = function(win) LAST_CLOSED = win.handle end,
    refresh = function(win, ctx) win.model.ctx = ctx end,
    boom = function(win, ctx) error('boom ' .. tostring(ctx.id)) end,
}
)";

class UiLuaWindow : public UiLuaFixture {
protected:
    void SetUp() override {
        UiLuaFixture::SetUp();
        write_asset(true, "base/ui/test_window.lua", kTestScript);
        write_asset(true, "base/ui/broken.lua", "return {");
        write_asset(true, "base/ui/raises.lua", "error('at load')");
        write_asset(true, "base/ui/number.lua", "return 5");
        write_asset(true, "base/ui/bad_draw.lua",
                    "return {on_draw = function(win) win.model.tries = (win.model.tries or 0) + 1 "
                    "error('draw broke') end}");
        load_assets();
    }
};

} // namespace

TEST_F(UiLuaWindow, EachInstanceRunsItsOwnChunkAndTheCallbacksInOrder) {
    ui_lua_window_open(1, "base:ui/test_window", "base:ui/test_window");
    ui_lua_window_open(2, "base:ui/test_window", "base:ui/test_window");
    EXPECT_EQ(text(1, "$.was_empty"), "true"); // on_open sees an empty model
    EXPECT_EQ(text(1, "$.instance"), "1");
    EXPECT_EQ(text(2, "$.instance"), "2"); // shared globals, own chunk
    EXPECT_EQ(text(1, "$.key"), "base:ui/test_window");
    EXPECT_EQ(text(2, "$.handle"), "2");
    EXPECT_FALSE(ui_lua_window_sandboxed(1));

    ui_lua_window_draw(1);
    ui_lua_window_draw(1);
    EXPECT_EQ(text(1, "$.draws"), "2");
    EXPECT_EQ(text(1, "$.draw_type"), "table"); // without the draw module hook: an empty table
    EXPECT_EQ(text(2, "$.draws"), "<absent>");

    ui_lua_window_close(1);
    EXPECT_EQ(text(1, "$.instance"), "<absent>");
    ASSERT_TRUE(ui_lua_action(2, "win.model.last = LAST_CLOSED", nullptr));
    EXPECT_EQ(text(2, "$.last"), "1");

    // A handle opened again is a new instance.
    ui_lua_window_open(2, "base:ui/test_window", "base:ui/test_window");
    EXPECT_EQ(text(2, "$.instance"), "3");
    EXPECT_EQ(text(2, "$.last"), "<absent>");
}

TEST_F(UiLuaWindow, ScriptsThatCannotLoadLeaveTheWindowWithoutScript) {
    struct Case {
        const char *script;
        const char *log;
    } cases[] = {
        {"base:ui/nope", "Window 'base:ui/w': script asset 'base:ui/nope' not found"},
        {"base:ui/broken", "Window 'base:ui/w': script 'base:ui/broken' failed to load: "},
        {"base:ui/raises", "Window 'base:ui/w': script 'base:ui/raises' failed to load: "},
        {"base:ui/number", "Window 'base:ui/w': script 'base:ui/number' must return a table"},
    };
    uint64_t handle = 10;
    for (const Case &c : cases) {
        log_capture_begin();
        ui_lua_window_open(++handle, "base:ui/w", c.script);
        // The window keeps a Lua side; a name that is no script function goes to compilation.
        EXPECT_TRUE(ui_lua_action(handle, "win.model.alive = true", nullptr));
        EXPECT_TRUE(ui_lua_action(handle, "refresh", nullptr));
        std::string log = log_capture_end();
        EXPECT_THAT(log, HasSubstr(c.log)) << c.script;
        EXPECT_THAT(log, HasSubstr("Action 'refresh' does not compile: ")) << c.script;
        EXPECT_EQ(text(handle, "$.alive"), "true") << c.script;
    }
    EXPECT_TRUE(closes().empty()); // the client's own windows are never closed for a script fault
}

TEST_F(UiLuaWindow, AFailingCallbackLogsOnceAndStaysOffForThatInstance) {
    log_capture_begin();
    ui_lua_window_open(1, "base:ui/bad", "base:ui/bad_draw");
    for (int frame = 0; frame < 3; ++frame) {
        ui_lua_window_draw(1);
    }
    std::string log = log_capture_end();
    EXPECT_EQ(text(1, "$.tries"), "1");
    EXPECT_EQ(test_count_of(log, "Window 'base:ui/bad' on_draw failed: "), 1u) << log;
    EXPECT_THAT(log, HasSubstr("draw broke (disabled for this instance)"));

    // Reopening makes a new instance, whose on_draw runs (and fails) again.
    ui_lua_window_close(1);
    ui_lua_window_open(1, "base:ui/bad", "base:ui/bad_draw");
    ui_lua_window_draw(1);
    EXPECT_EQ(text(1, "$.tries"), "1");
    EXPECT_TRUE(closes().empty());
}

TEST_F(UiLuaWindow, ActionsCallScriptFunctionsOrRunAsCode) {
    ui_lua_window_open(1, "base:ui/test_window", "base:ui/test_window");
    ui_action_ctx_t ctx = {};
    ctx.hand = 1;
    ctx.slot = 4;
    ctx.item = "base:stone";
    ctx.count = 3;
    ctx.button = 2;
    ctx.shift = 1;
    ctx.id = "ok";
    ctx.text = "typed";
    ctx.has_value = 1;
    ctx.value = 0.5;
    ctx.has_checked = 1;
    ctx.checked = 0;
    ctx.drop = "item";
    ctx.drop_item = "base:dirt";
    ctx.drop_index = 6;
    ctx.drop_hand = 0;
    EXPECT_TRUE(ui_lua_action(1, "refresh", &ctx));
    std::string json = dump(1);
    for (const char *part :
         {"\"hand\": 1.0", "\"slot\": 4.0", "\"item\": \"base:stone\"", "\"count\": 3.0", "\"button\": 2.0",
          "\"shift\": true", "\"id\": \"ok\"", "\"text\": \"typed\"", "\"value\": 0.5", "\"checked\": false",
          "\"drop\": \"item\"", "\"drop_item\": \"base:dirt\"", "\"drop_index\": 6.0", "\"drop_hand\": 0.0"}) {
        EXPECT_THAT(json, HasSubstr(part));
    }
    EXPECT_THAT(json, Not(HasSubstr("\"index\"")));

    // Fields that are not meaningful stay absent; index and element come from the innermost scope.
    ui_lua_model_set_json(1, R"({"rows": [{"name": "first"}, {"name": "second"}]})");
    ui_action_ctx_t bare = {};
    bare.slot = -1;
    ui_lua_scope_push(1, "$.rows", 2);
    EXPECT_TRUE(ui_lua_action(1, "refresh", &bare));
    ui_lua_scope_pop();
    EXPECT_EQ(text(1, "$.ctx.index"), "2");
    EXPECT_EQ(text(1, "$.ctx.element.name"), "second");
    for (const char *absent : {"$.ctx.slot", "$.ctx.item", "$.ctx.value", "$.ctx.checked", "$.ctx.drop_index"}) {
        EXPECT_EQ(text(1, absent), "<absent>") << absent;
    }
    bare.index = 9; // the record's own index wins
    ui_lua_scope_push(1, "$.rows", 1);
    EXPECT_TRUE(ui_lua_action(1, "refresh", &bare));
    ui_lua_scope_pop();
    EXPECT_EQ(text(1, "$.ctx.index"), "9");
    EXPECT_TRUE(ui_lua_action(1, "refresh", nullptr)); // a null record gives an empty ctx
    EXPECT_THAT(dump(1), HasSubstr("\"ctx\": {}"));

    // Code sees win and ctx.
    ctx.id = "code";
    EXPECT_TRUE(ui_lua_action(1, "win.model.from_code = ctx.id", &ctx));
    EXPECT_EQ(text(1, "$.from_code"), "code");
}

TEST_F(UiLuaWindow, ActionErrorsAreLoggedAndOnlyScriptFunctionsLatch) {
    ui_lua_window_open(1, "base:ui/test_window", "base:ui/test_window");
    log_capture_begin();
    ui_action_ctx_t ctx = {};
    ctx.id = "b1";
    EXPECT_TRUE(ui_lua_action(1, "boom", &ctx));
    EXPECT_TRUE(ui_lua_action(1, "boom", &ctx)); // latched: now a bare name that does not compile
    EXPECT_TRUE(ui_lua_action(1, "error('plain')", nullptr));
    EXPECT_TRUE(ui_lua_action(1, "error('plain')", nullptr)); // code is never latched
    EXPECT_TRUE(ui_lua_action(1, "error()", nullptr));
    // 300 characters are cut to the 256-byte buffer: an open string no longer compiles, a comment does.
    EXPECT_TRUE(ui_lua_action(1, ("win.model.s = '" + std::string(284, 'x') + "'").c_str(), nullptr));
    EXPECT_TRUE(ui_lua_action(1, ("win.model.cut = 1 --" + std::string(280, 'x')).c_str(), nullptr));
    std::string log = log_capture_end();
    EXPECT_EQ(test_count_of(log, "Window 'base:ui/test_window' boom failed: "), 1u) << log;
    EXPECT_THAT(log, HasSubstr("boom b1 (disabled for this instance)"));
    EXPECT_THAT(log, HasSubstr("Action 'boom' does not compile: "));
    EXPECT_EQ(test_count_of(log, "Action 'error('plain')' failed: "), 2u) << log;
    EXPECT_THAT(log, HasSubstr("Action 'error()' failed: ?"));
    EXPECT_THAT(log, HasSubstr("Action 'win.model.s = 'xxx"));
    EXPECT_EQ(text(1, "$.s"), "<absent>");
    EXPECT_EQ(text(1, "$.cut"), "1");
    EXPECT_TRUE(ui_lua_action(1, "refresh", nullptr)); // other functions still run
    EXPECT_TRUE(closes().empty());
}

namespace {

// A stand-in draw module: reads the model of the window being drawn through the runtime, as a widget
// drawn from a script does; counts how often it was built.
int g_draw_builds;
std::vector<uint32_t> g_sweeps;
std::vector<uint64_t> g_frees;
std::vector<console_session_t *> g_lua_window_attached;

int _draw_read(lua_State *L) {
    double value = -1;
    ui_lua_bind_number(ui_lua_draw_handle_get(), luaL_checkstring(L, 1), &value);
    lua_pushnumber(L, value);
    lua_pushnumber(L, static_cast<double>(ui_lua_draw_handle_get()));
    return 2;
}

void _draw_push(lua_State *L) {
    ++g_draw_builds;
    lua_newtable(L);
    lua_pushcfunction(L, _draw_read);
    lua_setfield(L, -2, "read");
}

class UiLuaSeams : public UiLuaWindow {
protected:
    void SetUp() override {
        UiLuaWindow::SetUp();
        g_draw_builds = 0;
        g_sweeps.clear();
        g_frees.clear();
        g_lua_window_attached.clear();
        ui_lua_hooks_t hooks = {};
        hooks.window_close = [](uint64_t handle) { closes().push_back(handle); };
        hooks.draw_module_push = _draw_push;
        hooks.widget_cache_sweep = [](uint32_t frame) { g_sweeps.push_back(frame); };
        hooks.widget_cache_free = [](uint64_t handle) { g_frees.push_back(handle); };
        hooks.session_attach = [](console_session_t *session) { g_lua_window_attached.push_back(session); };
        ui_lua_hooks_set(&hooks);
        write_asset(true, "base/ui/drawer.lua",
                    "return {on_draw = function(win, draw) win.model.read, win.model.drawn = draw.read('$.v') end, "
                    "close_me = function(win) win:close() end, "
                    "entity = function(win) win.model.took = win.entity:take(1) end}");
        load_assets();
    }
};

} // namespace

TEST_F(UiLuaSeams, DrawModuleWidgetCacheAndCloseGoThroughTheHooks) {
    ui_lua_window_open(1, "base:ui/d", "base:ui/drawer");
    ui_lua_window_open(2, "base:ui/d", "base:ui/drawer");
    ASSERT_EQ(g_lua_window_attached.size(), 1u);
    EXPECT_EQ(g_lua_window_attached[0], ui_lua_session_get());
    ui_lua_model_set_json(1, R"({"v": 11})");
    // A read made from inside on_draw reuses the lock the draw holds (it would deadlock otherwise).
    ui_lua_window_draw(1);
    ui_lua_window_draw(2);
    EXPECT_EQ(text(1, "$.read"), "11");
    EXPECT_EQ(text(1, "$.drawn"), "1");
    EXPECT_EQ(text(2, "$.drawn"), "2");
    EXPECT_EQ(g_draw_builds, 1); // built once per session
    EXPECT_EQ(ui_lua_draw_handle_get(), 0u);

    // Every 64th counted draw sweeps the script widget cache; windows without a Lua side do not count.
    uint32_t start = ui_lua_widget_frame_get();
    EXPECT_EQ(start, 2u);
    for (int i = 0; i < 126; ++i) {
        ui_lua_window_draw(1);
        ui_lua_window_draw(999);
    }
    EXPECT_EQ(g_sweeps, (std::vector<uint32_t>{64, 128}));

    // win:close() asks the window manager; closing frees the window's cached widgets.
    EXPECT_TRUE(ui_lua_action(1, "close_me", nullptr));
    EXPECT_EQ(closes(), (std::vector<uint64_t>{1}));
    ui_lua_window_close(1);
    EXPECT_EQ(g_frees, (std::vector<uint64_t>{1}));
    // Without a network session the entity methods answer false.
    EXPECT_TRUE(ui_lua_action(2, "entity", nullptr));
    EXPECT_EQ(text(2, "$.took"), "false");
}

TEST_F(UiLuaWindow, ThePumpRunsJobsQueuedToTheSession) {
    ui_lua_pump();
    console_session_t *session = ui_lua_session_get();
    ASSERT_NE(session, nullptr);
    EXPECT_STREQ(session->name, "UI");
    ASSERT_TRUE(console_session_execute(session, "QUEUED = 'ran'"));
    ui_lua_window_open(1, "base:ui/w", nullptr);
    ASSERT_TRUE(ui_lua_action(1, "win.model.q = QUEUED", nullptr));
    EXPECT_EQ(text(1, "$.q"), "<absent>");
    ui_lua_pump();
    ASSERT_TRUE(ui_lua_action(1, "win.model.q = QUEUED", nullptr));
    EXPECT_EQ(text(1, "$.q"), "ran");
}

TEST_F(UiLuaWindow, WithoutAConsoleWindowsRunWithoutLua) {
    ui_lua_shutdown();
    console_shutdown();
    ui_lua_pump();
    ui_lua_window_open(1, "base:ui/test_window", "base:ui/test_window");
    EXPECT_EQ(ui_lua_session_get(), nullptr);
    EXPECT_FALSE(ui_lua_action(1, "x = 1", nullptr));
    EXPECT_FALSE(ui_lua_when(1, "true"));
    ui_lua_window_draw(1);
    ui_lua_window_close(1);
    // Once the console runs again, a shut-down runtime makes its session anew.
    ASSERT_NE(console_init(), nullptr);
    ui_lua_window_open(1, "base:ui/test_window", "base:ui/test_window");
    EXPECT_EQ(text(1, "$.instance"), "1");
}

// The console restarts while the runtime lives on (a plug-in reload, leaving and joining): the sessions the
// console destroyed are never touched again; the next pump makes new ones and windows opened then work.
TEST_F(UiLuaWindow, AConsoleRestartedUnderneathLeavesNoDanglingSession) {
    write_asset(false, "srv/ui/server_window.lua", "return {on_open = function(win) win.model.ok = 1 end}");
    load_assets();
    ui_lua_pump();
    ui_lua_window_open(1, "base:ui/test_window", "base:ui/test_window");
    ui_lua_window_open(2, "srv:ui/server_window", "srv:ui/server_window");
    ASSERT_TRUE(ui_lua_window_sandboxed(2));
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        console_shutdown();
        ASSERT_NE(console_init(), nullptr);
        // A session another module makes in the new run may take the id the old "UI" session had.
        console_session_t *other = console_session_create_inline("other");
        ASSERT_NE(other, nullptr);
        ui_lua_pump();
        ui_lua_window_draw(1);
        EXPECT_FALSE(ui_lua_action(2, "win.model.ok = 2", nullptr));
        ui_lua_window_close(1);
        ui_lua_window_close(2);
        console_session_t *session = ui_lua_session_get();
        ASSERT_NE(session, nullptr);
        EXPECT_NE(session, other);
        EXPECT_STREQ(session->name, "UI");
        ui_lua_window_open(1, "base:ui/test_window", "base:ui/test_window");
        EXPECT_EQ(text(1, "$.instance"), "1");
        ui_lua_window_open(2, "srv:ui/server_window", "srv:ui/server_window");
        EXPECT_EQ(text(2, "$.ok"), "1");
        console_session_destroy(other);
    }
}
