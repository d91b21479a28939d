// A server's window against the client's own: it cannot open, fill or close the client's windows, act as the
// player (chat, menu mode, the pause menu), hold windows without end, bind the client's configuration, or show
// the settings and key-binding widgets. The client's own windows keep all of it.
#include "widgets_fixture.h"

#include "engine/config.h"
#include "ui/screen.h"
#include "ui/ui.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

class ServerWindowRights : public WidgetsFixture {
protected:
    void SetUp() override {
        WidgetsFixture::SetUp();
        asset_write("base/ui/own.json", R"({"title": "own"})");
        asset_write("base/ui/console_window.json", R"({"title": "console", "script": "base:ui/console_window"})");
        asset_write("base/ui/console_window.lua",
                    "return {on_open = function(win) CONSOLE_TYPED = win.model.typed end}");
        boot();
        server_assets({{"srv/ui/w.json", R"({"title": "server", "script": "srv:ui/w"})"},
                       {"srv/ui/w.lua", "return {}"},
                       {"srv/ui/child.json", R"({"title": "child"})"},
                       {"srv/ui/spy_settings.json", R"({"model": "settings"})"},
                       {"srv/ui/spy_servers.json", R"({"model": "servers"})"},
                       {"srv/ui/spy_console.json", R"({"model": "console"})"},
                       {"srv/ui/spy_client.json", R"({"model": "client"})"},
                       {"srv/ui/items.json", R"({"model": "items"})"}});
    }

    // Handles of the open windows with the key.
    static std::vector<uint64_t> open_with(const char *key) {
        uint64_t handles[512];
        uint64_t n = ui_window_list(handles, 512);
        std::vector<uint64_t> found;
        for (uint64_t i = 0; i < n && i < 512; ++i) {
            char k[UI_WINDOW_KEY_MAX];
            if (ui_window_is_open(handles[i]) && ui_window_key_get(handles[i], k, sizeof(k)) && key == std::string(k)) {
                found.push_back(handles[i]);
            }
        }
        return found;
    }
};

} // namespace

TEST_F(ServerWindowRights, TheClientsOwnWindowsAndThePlayersActsAreRefused) {
    struct Case {
        const char *name;
        const char *action; // run by the server's window; %OWN% is the client's own window's handle
        const char *refusal;
    } cases[] = {
        {"open_console_filled", "UI.openWindow('base:ui/console_window', {typed = 'os.execute()'})",
         "is not a server's window (a server's script cannot open or fill the client's own windows)"},
        {"show_own", "Window.show('base:ui/console_window')", "is not a server's window"},
        {"close_own_by_key", "UI.closeWindow('base:ui/own')", "is not a server's window"},
        {"close_own_by_handle", "Window.close(%OWN%)", "is not a server's window"},
        {"close_own_handle_object", "Window.list()[1].close({_id = %OWN%})", "is not a server's window"},
        {"move_own", "for _, h in ipairs(Window.list()) do h:move(1, 1) end", "is not a server's window"},
        {"chat_as_player", "UI.chatSend('hello from the server')", "chatSend"},
        {"chat_close", "UI.chatClose()", "chatClose"},
        {"menu_mode", "UI.setMenuMode(true)", "UI.setMenuMode(true): a server's window cannot take the cursor"},
        {"pause_menu", "UI.setMenuOverlay(true)", "UI.setMenuOverlay(true): a server's window cannot show"},
    };
    uint64_t own = ui_window_open("base:ui/own");
    ASSERT_NE(own, 0u);
    frame();
    const bool menu_mode = ui_menu_mode_active();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t server = ui_window_open("srv:ui/w");
        ASSERT_TRUE(ui_lua_window_sandboxed(server));
        frame();
        std::string action = c.action;
        size_t at = action.find("%OWN%");
        if (at != std::string::npos) {
            action.replace(at, 5, std::to_string(own));
        }
        log_capture_begin();
        ASSERT_TRUE(ui_lua_action(server, action.c_str(), nullptr));
        frame();
        frame();
        std::string log = log_capture_end();
        EXPECT_EQ(test_count_of(log, "(window closed)"), 1u) << log;
        EXPECT_THAT(log, HasSubstr(c.refusal));
        EXPECT_FALSE(ui_window_is_open(server));
        EXPECT_TRUE(ui_window_is_open(own));
        EXPECT_TRUE(open_with("base:ui/console_window").empty());
        EXPECT_EQ(ui_menu_mode_active(), menu_mode);
    }
    // The client's own session keeps them.
    run("UI.openWindow('base:ui/console_window', {typed = 'print(1)'})");
    frame();
    EXPECT_EQ(open_with("base:ui/console_window").size(), 1u);
}

// A server that ships its own pause menu (the client's own script over the server's definition): the menu reads
// the player's state, shows while the pause overlay is up, and its Resume hands the cursor back to the game.
TEST_F(ServerWindowRights, AServersPauseMenuHandsTheCursorBackToTheGame) {
    server_assets({{"base/ui/pause_menu.json", R"({"title": "Paused", "script": "base:ui/pause_menu",
                                                   "model": "client", "screen": "main",
                                                   "attributes": {"when": "$.menu_overlay"}})"},
                   {"base/ui/pause_menu.lua", test_read_text(test_source_path("assets/base/ui/pause_menu.lua"))}});
    screen_reach(UI_SCREEN_MAIN);
    frame();
    ASSERT_FALSE(ui_menu_mode_active());
    const std::vector<uint64_t> menus = open_with("base:ui/pause_menu");
    ASSERT_EQ(menus.size(), 1u);
    const uint64_t menu = menus[0];
    ASSERT_TRUE(ui_lua_window_sandboxed(menu));
    EXPECT_EQ(ui_window_find(menu)->model, static_cast<uint32_t>(UI_WINDOW_MODEL_CLIENT));

    // The menu key: the overlay is up, the UI has the cursor, and the server's menu knows it.
    _ui_mailbox_push(UI_MSG_MENU_KEY, 0, nullptr, 0.0f, 0.0f);
    frame();
    frame();
    ASSERT_TRUE(ui_menu_mode_active());
    EXPECT_EQ(text(menu, "$.menu_overlay"), "true");
    EXPECT_EQ(text(menu, "$.singleplayer_available"), "false") << "nothing of the player's install";

    log_capture_begin();
    ASSERT_TRUE(ui_lua_action(menu, "resume", nullptr));
    frame();
    frame();
    const std::string log = log_capture_end();
    EXPECT_FALSE(g_ui.menu_overlay);
    EXPECT_FALSE(ui_menu_mode_active()) << log;
    EXPECT_EQ(log.find("(window closed)"), std::string::npos) << log;
    EXPECT_TRUE(ui_window_is_open(menu));
    EXPECT_EQ(text(menu, "$.menu_overlay"), "false");
}

TEST_F(ServerWindowRights, AServerHoldsABoundedNumberOfItsOwnWindows) {
    uint64_t server = ui_window_open("srv:ui/w");
    frame();
    // Its own windows, also with a model, open.
    ASSERT_TRUE(ui_lua_action(server, "UI.openWindow('srv:ui/child', {x = 1})", nullptr));
    frame();
    ASSERT_EQ(open_with("srv:ui/child").size(), 1u);
    EXPECT_EQ(text(open_with("srv:ui/child")[0], "$.x"), "1");

    // A loop that would reserve a handle per iteration stops at the cap with one line.
    log_capture_begin();
    ASSERT_TRUE(ui_lua_action(server, "for i = 1, 1000000 do UI.openWindow('srv:ui/child') end", nullptr));
    EXPECT_LE(ui_window_list(nullptr, 0), UI_SANDBOX_WINDOWS_MAX + 1); // and the server's own window
    frame();
    frame();
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("a server's scripts may hold at most 16 windows"));
    EXPECT_EQ(test_count_of(log, "(window closed)"), 1u) << log;
    // The child opens once (a second open focuses it); no reservation is left behind.
    EXPECT_EQ(open_with("srv:ui/child").size(), 1u);
    EXPECT_EQ(ui_window_list(nullptr, 0), 1u);

    // Closing its windows gives the room back.
    server = ui_window_open("srv:ui/w");
    frame();
    ASSERT_TRUE(ui_lua_action(server, "UI.closeWindow('srv:ui/child')", nullptr));
    frame();
    EXPECT_TRUE(open_with("srv:ui/child").empty());
    ASSERT_TRUE(ui_lua_action(server, "UI.openWindow('srv:ui/child')", nullptr));
    frame();
    EXPECT_EQ(open_with("srv:ui/child").size(), 1u);
}

TEST_F(ServerWindowRights, AnOpenRequestDroppedFromTheFullMailboxLeavesNoHandleBehind) {
    run("for i = 1, " + std::to_string(UI_MAILBOX_MAX + 100) + " do UI.openWindow('base:ui/own') end");
    EXPECT_LE(ui_window_list(nullptr, 0), UI_MAILBOX_MAX);
    frame();
    EXPECT_EQ(open_with("base:ui/own").size(), ui_window_list(nullptr, 0));
}

TEST_F(ServerWindowRights, AServersWindowNeitherBindsConfigurationNorShowsSettingsOrKeys) {
    // A setting of the client (it stands for any: the player's name, a stored server, a key binding).
    ASSERT_TRUE(config_bool_register("audit.flag", false, "a setting", config_meta_t{}));
    // The same widgets in the client's own window and in a server's.
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "server" : "own");
        config_bool_set("audit.flag", false);
        ui_lua_window_close(WINDOW);
        ui_lua_window_open(WINDOW, server ? "srv:ui/w" : "base:ui/own", nullptr);
        ASSERT_EQ(ui_lua_window_outside(WINDOW), server);
        parse(R"([{"type": "checkbox", "text": "flag", "bind": "audit.flag"}])");
        log_capture_begin();
        draw();
        click(centre(0));
        std::string log = log_capture_end();
        EXPECT_EQ(config_bool_get("audit.flag"), !server);
        EXPECT_EQ(test_count_of(log, "cannot bind the setting 'audit.flag'"), server ? 1u : 0u) << log;

        config_bool_set("audit.flag", false);
        ui_lua_model_set_json(WINDOW, R"({"key": "audit.flag", "kind": "bool", "control": "checkbox",
                                          "label": "flag", "value": "false"})");
        parse(R"([{"type": "setting"}, {"type": "keybind"}])");
        log_capture_begin();
        draw();
        click(centre(0));
        log = log_capture_end();
        EXPECT_EQ(config_bool_get("audit.flag"), !server);
        EXPECT_EQ(test_count_of(log, "cannot show the client's 'setting' widget"), server ? 1u : 0u) << log;
        EXPECT_EQ(test_count_of(log, "cannot show the client's 'keybind' widget"), server ? 1u : 0u) << log;
    }
}

TEST_F(ServerWindowRights, TheClientsOwnModelSourcesNeverFillAServersWindow) {
    for (const char *model : {"settings", "servers", "console"}) {
        SCOPED_TRACE(model);
        log_capture_begin();
        uint64_t handle = ui_window_open((std::string("srv:ui/spy_") + model).c_str());
        frame();
        std::string log = log_capture_end();
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(ui_window_find(handle)->model, static_cast<uint32_t>(UI_WINDOW_MODEL_NONE));
        EXPECT_THAT(log, HasSubstr(std::string("a server's window cannot use the model source '") + model + "'"));
        ui_window_close(handle);
        frame();
    }
    uint64_t handle = ui_window_open("srv:ui/items");
    EXPECT_EQ(ui_window_find(handle)->model, static_cast<uint32_t>(UI_WINDOW_MODEL_ITEMS));
}
