// The UI command API from a console session: handle objects before and after the main thread opened the window,
// placement and seed arguments, closing by handle, by object and by key, definitions as tables, console
// execution, lower-casing, and the rights of sandboxed sessions.
#include "windows_fixture.h"

#include "ui/screen.h"

#include <gmock/gmock.h>
#include <lua.hpp>

using ::testing::HasSubstr;

namespace {

// These tests run Lua in a console session and check what the window functions did to the open
// windows and their models. A script call only requests a window or its closing, and frame()
// carries the request out, so the tests go run(), frame(), then look. Results come back either as
// text through eval() or directly from the C++ window list through only().
class UiBindings : public WindowsFixture {
protected:
    void SetUp() override {
        WindowsFixture::SetUp();
        // The null in the middle is deliberate: a later test checks that it leaves a hole and does
        // not shift the spacer down.
        asset_write("base/ui/w.json", R"({"attributes":{"remember":false},"components":[{"type":"label"},null,
                                          {"type":"spacer","size":3}]})");
        boot();
        screen_reach(UI_SCREEN_MENU);
    }
    // Evaluates an expression in the console session and returns it as text (through a global).
    std::string eval(const std::string &expression) {
        run("RESULT = tostring(" + expression + ")");
        lua_State *L = console_session_state_lock(session_);
        lua_getglobal(L, "RESULT");
        // The text is copied before the pop, because Lua guarantees the pointer only while the
        // value is on the stack.
        std::string out = lua_isstring(L, -1) ? lua_tostring(L, -1) : "<error>";
        lua_pop(L, 1);
        console_session_state_unlock(session_);
        return out;
    }
    // Gives null for no window and also for two or more, so a non-null result proves that exactly
    // one is open.
    const ui_window_t *only() {
        uint64_t handles[8];
        return ui_window_list(handles, 8) == 1 ? ui_window_find(handles[0]) : nullptr;
    }
};

TEST_F(UiBindings, HandleObjectsKnowTheirKeyAtOnceAndTheirOpenStateAfterTheFrame) {
    run("H = Window.show('base:ui/w', 10, 20)");
    EXPECT_EQ(eval("H:key()"), "base:ui/w");
    // The key is known from the call itself, but the window does not exist until the next frame.
    EXPECT_EQ(eval("H:is_open()"), "false");
    frame();
    EXPECT_EQ(eval("H:is_open()"), "true");
    const ui_window_t *w = only();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->placement.has_position);
    EXPECT_FALSE(w->placement.has_size);
    EXPECT_EQ(w->placement.x, 10.0f);
    EXPECT_EQ(eval("#Window.list()"), "1");
    EXPECT_EQ(eval("Window.list()[1]._id == H._id"), "true");
    run("H:close()");
    frame();
    EXPECT_EQ(eval("H:key()"), "nil");
    EXPECT_EQ(eval("H:is_open()"), "false");
}

TEST_F(UiBindings, OpenWindowTakesASeedThenPlacementAndClosesByKeyOrHandle) {
    // With no table after the key, the numbers are the position: 30 is x and 40 is y, and neither
    // may turn up in the model as "$.x".
    run("UI.openWindow('base:ui/w', 30, 40)");
    frame();
    const ui_window_t *w = only();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->placement.has_position);
    EXPECT_EQ(w->placement.y, 40.0f);
    EXPECT_EQ(text(w->handle, "$.x"), "<absent>");
    EXPECT_EQ(eval("UI.closeWindow('base:ui/w')"), "true");
    frame();
    EXPECT_EQ(only(), nullptr);
    EXPECT_EQ(eval("UI.closeWindow('base:ui/w')"), "false");

    // A table after the key seeds the model and moves the placement along: "$.x" becomes 5 while
    // the window is placed at 1, 2 with size 300 by 200. The underscore key must not reach the
    // model.
    run("UI.openWindow('base:ui/w', {x = 5, _hidden = 1}, 1, 2, 300, 200)");
    frame();
    w = only();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(text(w->handle, "$.x"), "5");
    EXPECT_EQ(text(w->handle, "$._hidden"), "<absent>");
    EXPECT_TRUE(w->placement.has_size);
    EXPECT_EQ(w->placement.w, 300.0f);
    uint64_t handle = w->handle;
    run("Window.close(" + std::to_string(handle) + ")");
    frame();
    EXPECT_EQ(only(), nullptr);
    run("H = Window.show('base:ui/w')");
    frame();
    run("Window.close(H)");
    frame();
    EXPECT_EQ(only(), nullptr);
}

TEST_F(UiBindings, DefinitionsAsTablesLowerCaseAndArgumentErrors) {
    EXPECT_EQ(eval("Window.get('base:ui/w').components[1].type"), "label");
    // Lua counts from 1, so the null is entry 2 and the spacer keeps index 3.
    EXPECT_EQ(eval("Window.get('base:ui/w').components[2]"), "nil");
    EXPECT_EQ(eval("Window.get('base:ui/w').components[3].size"), "3");
    EXPECT_EQ(eval("Window.get('base:ui/missing')"), "nil");
    // Lowering must cover two-byte UTF-8 letters too: C3 93 becomes C3 B3, which an ASCII-only
    // conversion would leave alone.
    EXPECT_EQ(eval("UI.lower('\xC3\x93RBITA \xC3\x84\xC5\x81 ABC')"), "\xC3\xB3rbita \xC3\xA4\xC5\x82 abc");
    EXPECT_EQ(eval("UI.lower()"), "");
    // pcall returns false and then the message, so select(2, ...) picks the message. The function
    // is called without a name, hence the '?'.
    EXPECT_EQ(eval("select(2, pcall(UI.alert))"), "bad argument #1 to '?' (string expected, got no value)");
    EXPECT_EQ(eval("select(1, pcall(Window.close, 'x'))"), "false");
    EXPECT_EQ(eval("UI.isMenuMode()"), "true");
    // No main thread takes these calls here, as when the game is busy past the time-out: the script is told.
    EXPECT_THAT(eval("select(2, pcall(UI.chatSubmit, 'hello'))"), HasSubstr("nothing was sent"));
    EXPECT_THAT(eval("select(2, pcall(UI.chatClose))"), HasSubstr("did not close the chat box"));
}

// Global because the listener below is a lambda without captures and has no other place to store
// lines.
std::vector<std::string> g_outputs;

TEST_F(UiBindings, ConsoleExecuteSendsLuaAsInputAndAnswersUnknownCommandsAsErrors) {
    g_outputs.clear();
    uint64_t listener = events_listen(
        events_type_register("console:output"),
        [](const event_t *event, void *) {
            const char *data = static_cast<const char *>(event->data);
            int32_t status = 0;
            // The status is read from byte 4 and the text from byte 8, giving entries such as "1
            // Unknown command: ...".
            memcpy(&status, data + 4, 4);
            g_outputs.push_back(std::to_string(status) + " " + (data + 8));
        },
        nullptr);
    console_session_t *target = console_session_create_inline("target");
    ASSERT_NE(target, nullptr);
    uint32_t id = console_session_id_get(target);
    run("UI.consoleExecute(" + std::to_string(id) + ", '/nosuchcommand x')");
    run("UI.consoleExecute(" + std::to_string(id) + ", 'TARGET_RAN = 42')");
    events_flush();
    console_session_pump(target);
    lua_State *L = console_session_state_lock(target);
    lua_getglobal(L, "TARGET_RAN");
    // The value is read from the target's own state, which proves the line ran there and not in
    // the calling session.
    EXPECT_EQ(lua_tonumber(L, -1), 42.0);
    lua_pop(L, 1);
    console_session_state_unlock(target);
    // Delivers output dispatched during the pump while the listener is still registered.
    events_flush();
    events_unlisten(listener);
    console_session_destroy(target);
    bool found = false;
    for (const std::string &line : g_outputs) {
        found = found || line == "1 Unknown command: /nosuchcommand x -- type <b>/help</b> for the list";
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(g_outputs);
}

TEST_F(UiBindings, ASandboxedSessionHasTheWindowFunctionsButNotTheClientsOwn) {
    console_session_t *sandbox = console_session_create_sandboxed("sandbox", true);
    ASSERT_NE(sandbox, nullptr);
    // Each type() adds "function" or "nil", so the expected text is three functions followed by
    // four nils, in this order.
    ASSERT_TRUE(console_session_execute(
        sandbox, "R = type(UI.openWindow) .. type(Window.show) .. type(UI.alert) .. type(UI.quit) .. "
                 "type(UI.consoleExecute) .. type(UI.chatSubmit) .. type(UI.consoleEcho)"));
    console_session_pump(sandbox);
    lua_State *L = console_session_state_lock(sandbox);
    lua_getglobal(L, "R");
    EXPECT_STREQ(lua_tostring(L, -1), "functionfunctionfunctionnilnilnilnil");
    lua_pop(L, 1);
    console_session_state_unlock(sandbox);
    console_session_destroy(sandbox);
}

} // namespace
