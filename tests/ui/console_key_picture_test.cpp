// The controls window lists the key-binding table as it is now. And the console key in the world, through the real
// frame loop, input and UI under Xvfb: a line typed right after F1, in the same batch of window events (the lowest
// frame rate), reaches the console's field whole and in order and runs there; none of its keys opens the chat or the
// item browser. The chat key likewise, without its own letter. The console is written to
// build/test-output/ui_console_key.png for a person to look at.
#include "graphics_fixture.h"

#include "client/input.h"
#include "client/window.h"
#include "console/assets.h"
#include "console/console.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/events.h"
#include "shell/gui_bindings.h"
#include "shell/identity.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_lua.h"
#include "ui/window.h"

#include <imgui_internal.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

class ConsoleKeyTest : public GraphicsFixture {
protected:
    void TearDown() override {
        ui_shutdown();
        console_shutdown();
        ui_lua_hooks_set(nullptr);
        ui_services_set(nullptr);
        if (locale_) {
            locale_shutdown(locale_);
        }
        GraphicsFixture::TearDown();
    }

    void key(bool down, SDL_Scancode scancode) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(g->window->sdl);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = scancode;
        e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
        event_push(e);
    }

    // Each character as a player types it: its key (when it has one of its own) and its text.
    void type(const std::string &line) {
        for (char c : line) {
            const char text[2] = {c, '\0'};
            const SDL_Scancode code = SDL_GetScancodeFromKey(static_cast<SDL_Keycode>(c));
            if (code != SDL_SCANCODE_UNKNOWN) {
                key(true, code);
            }
            SDL_Event e{};
            e.type = SDL_TEXTINPUT;
            e.text.windowID = SDL_GetWindowID(g->window->sdl);
            snprintf(e.text.text, sizeof(e.text.text), "%s", text);
            event_push(e);
            if (code != SDL_SCANCODE_UNKNOWN) {
                key(false, code);
            }
        }
    }

    static uint64_t window_of(const char *key) {
        uint64_t handles[32];
        const uint64_t n = ui_window_list(handles, 32);
        for (uint64_t i = 0; i < n && i < 32; ++i) {
            char k[UI_WINDOW_KEY_MAX];
            if (ui_window_is_open(handles[i]) && ui_window_key_get(handles[i], k, sizeof(k)) && strcmp(k, key) == 0) {
                return handles[i];
            }
        }
        return 0;
    }

    locale_iface_t *locale_ = nullptr;
};

} // namespace

TEST_F(ConsoleKeyTest, ALineTypedRightAfterTheConsoleKeyRunsInTheConsole) {
    std::filesystem::copy(test_source_path("assets"), folder() + "/assets",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    graphics_start();
    client_identity_keys_register();
    config_string_set("player.name", "Tester");
    locale_ = locale_init();
    ASSERT_NE(locale_, nullptr);
    ASSERT_NE(console_init(), nullptr);
    ui_windows_install();
    ASSERT_TRUE(ui_init(g));
    assets_finished_event_t finished{};
    events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
    events_dispatch(events_type_register("app:init"), nullptr, 0);
    events_flush();
    ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
    // In the world, playing: the UI has neither cursor nor keyboard.
    ui_screen_replace(UI_SCREEN_MAIN);
    ASSERT_TRUE(frames_until([] { return !ui_screen_fading() && !ui_menu_mode_active(); }));

    key(true, SDL_SCANCODE_F1);
    key(false, SDL_SCANCODE_F1);
    type("print('tick')");
    key(true, SDL_SCANCODE_RETURN);
    key(false, SDL_SCANCODE_RETURN);
    uint64_t console = 0;
    char line[64] = "";
    ASSERT_TRUE(frames_until(
        [&] {
            console = window_of("base:ui/console_window");
            return console && ui_lua_bind_string(console, "$.history[1]", line, sizeof(line));
        },
        120));
    EXPECT_STREQ(line, "print('tick')");
    EXPECT_EQ(window_of("base:ui/item_browser_window"), 0u) << "the i of print opened the item browser";
    EXPECT_FALSE(ui_services_get()->chat_active && ui_services_get()->chat_active()) << "the t opened the chat";
    EXPECT_FALSE(input_keyboard_claimed());
    EXPECT_TRUE(ui_menu_mode_active());
    frames(6);
    shot("ui_console_key.png");
}

// The chat key in the world, the same way: its own "t" does not land in the box's line, and a line typed right after
// it, in the same batch of window events, lands there whole and in order (none of its keys walks or opens the item
// browser); Return says it. Written to build/test-output/ui_chat_key.png.
TEST_F(ConsoleKeyTest, ALineTypedRightAfterTheChatKeyLandsInTheChatLine) {
    std::filesystem::copy(test_source_path("assets"), folder() + "/assets",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    graphics_start();
    client_identity_keys_register();
    config_string_set("player.name", "Tester");
    locale_ = locale_init();
    ASSERT_NE(locale_, nullptr);
    ASSERT_NE(console_init(), nullptr);
    ui_windows_install();
    ASSERT_TRUE(ui_init(g));
    assets_finished_event_t finished{};
    events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
    events_dispatch(events_type_register("app:init"), nullptr, 0);
    events_flush();
    ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
    ui_screen_replace(UI_SCREEN_MAIN);
    ASSERT_TRUE(frames_until([] { return !ui_screen_fading() && !ui_menu_mode_active(); }));
    uint64_t chat = 0;
    ASSERT_TRUE(frames_until([&] { return (chat = window_of("base:ui/chat_window")) != 0; }));

    // "t" opens the box; "twist it" follows in the same batch: its t's, w and i are game keys outside the box.
    type("t");
    type("twist it");
    key(true, SDL_SCANCODE_RETURN);
    key(false, SDL_SCANCODE_RETURN);
    char line[64] = "";
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_string(chat, "$.history[1]", line, sizeof(line)); }, 120));
    EXPECT_STREQ(line, "twist it");
    EXPECT_EQ(window_of("base:ui/item_browser_window"), 0u) << "the i opened the item browser";
    EXPECT_FALSE(input_action_active(INPUT_ACTION_FORWARD));
    EXPECT_FALSE(input_keyboard_claimed());

    // Opened again and typed into at a good frame rate, a frame between each key: the same.
    frames(2);
    type("t");
    frames(3);
    for (char c : std::string("ok")) {
        type(std::string(1, c));
        frames(1);
    }
    key(true, SDL_SCANCODE_RETURN);
    key(false, SDL_SCANCODE_RETURN);
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_string(chat, "$.history[2]", line, sizeof(line)); }, 120));
    EXPECT_STREQ(line, "ok");
    type("t");
    frames(6);
    shot("ui_chat_key.png");
}

// The pause menu's controls list reads the key-binding table: every action with its binding and its label, and a
// key the player changed shows at once. Written to build/test-output/ui_controls.png.
TEST_F(ConsoleKeyTest, TheControlsListShowsTheBindingsAsTheyAreNow) {
    std::filesystem::copy(test_source_path("assets"), folder() + "/assets",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    graphics_start();
    client_identity_keys_register();
    config_string_set("player.name", "Tester");
    locale_ = locale_init();
    ASSERT_NE(locale_, nullptr);
    ASSERT_NE(console_init(), nullptr);
    ASSERT_TRUE(gui_bindings_register());
    ui_windows_install();
    ASSERT_TRUE(ui_init(g));
    assets_finished_event_t finished{};
    events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
    events_dispatch(events_type_register("app:init"), nullptr, 0);
    events_flush();
    ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
    ASSERT_TRUE(input_binding_set(INPUT_ACTION_JUMP, "F7"));
    frames(2); // the configuration's change reopens the menu's windows; then they are closed for the picture
    ui_window_screen_sync("");
    const uint64_t controls = ui_window_open("base:ui/controls_window");
    ASSERT_NE(controls, 0u);
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_length(controls, "$.rows") >= INPUT_BUILTIN_COUNT; }));
    struct _row {
        uint32_t action;
        const char *binding;
        const char *label;
    };
    const _row rows[] = {
        {INPUT_ACTION_FORWARD, "W", "Forward"},
        {INPUT_ACTION_PRIMARY, "Mouse Left", "Break / attack"},
        {INPUT_ACTION_SECONDARY, "Mouse Right", "Place"},
        {INPUT_ACTION_JUMP, "F7", "Jump"},
        {INPUT_ACTION_SHAPE_SELECT, "Mouse Middle", "Choose a shape"},
        {INPUT_ACTION_CONSOLE, "F1", "Console"},
        {INPUT_ACTION_SCREENSHOT, "F2", "Screenshot"},
    };
    for (const _row &r : rows) {
        const std::string at = "$.rows[" + std::to_string(r.action + 1) + "]";
        char text[64] = "";
        ASSERT_TRUE(ui_lua_bind_string(controls, (at + ".binding").c_str(), text, sizeof(text))) << at;
        EXPECT_STREQ(text, r.binding) << at;
        ASSERT_TRUE(ui_lua_bind_string(controls, (at + ".label").c_str(), text, sizeof(text))) << at;
        EXPECT_STREQ(text, r.label) << at;
    }
    frames(4);
    shot("ui_controls.png");
}

// A refused join leaves the loading screen with an alert, and the menu's windows open after it: the alert stays in
// front of them, its text and its button uncovered. Written to build/test-output/ui_alert_over_menu.png.
TEST_F(ConsoleKeyTest, TheAlertStaysInFrontOfTheWindowsThatOpenAfterIt) {
    std::filesystem::copy(test_source_path("assets"), folder() + "/assets",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    graphics_start();
    client_identity_keys_register();
    config_string_set("player.name", "Tester");
    locale_ = locale_init();
    ASSERT_NE(locale_, nullptr);
    ASSERT_NE(console_init(), nullptr);
    ui_windows_install();
    ASSERT_TRUE(ui_init(g));
    assets_finished_event_t finished{};
    events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
    events_dispatch(events_type_register("app:init"), nullptr, 0);
    events_flush();
    ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
    ui_alert_show("The server refused you.");
    frames(2);
    ui_window_screen_sync(""); // the menu's windows open again, after the alert
    ui_window_screen_sync("menu");
    frames(3);
    ASSERT_TRUE(g_ui.alert_open);
    ImGuiWindow *alert = ImGui::FindWindowByName("###ui_alert");
    ASSERT_NE(alert, nullptr);
    ImGuiContext &context = *ImGui::GetCurrentContext();
    ASSERT_GT(context.Windows.Size, 1);
    EXPECT_EQ(context.Windows.back(), alert) << "frontmost: " << context.Windows.back()->Name;
    shot("ui_alert_over_menu.png");
}
