// The controls window lists the key-binding table as it is now. And typing in the world, through the real frame loop,
// input and UI under Xvfb, at the lowest frame rates: lines typed right after F1, with their Returns, in the same
// batch of window events, or one key a frame, reach the console's field whole and in order and run there; none of
// their keys opens the chat or the item browser. The chat key likewise, without its own letter. A reopened console
// shows its newest lines. The pictures go to build/test-output/<program>/ for a person to look at.
#include "ui_menu_fixture.h"

#include "client/imgui_layer.h"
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
#include "ui/ui_console.h"
#include "ui/ui_lua.h"
#include "ui/window.h"

#include <imgui_internal.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

class ConsoleKeyTest : public UiMenuFixture {
protected:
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

    // As menu_start, then in the world, playing: the UI has neither cursor nor keyboard.
    void world_start(bool script_functions = false) {
        ASSERT_NO_FATAL_FAILURE(menu_start(script_functions));
        ui_screen_replace(UI_SCREEN_MAIN);
        ASSERT_TRUE(frames_until([] { return !ui_screen_fading() && !ui_menu_mode_active(); }));
    }

    void tap(SDL_Scancode scancode) {
        key(true, scancode);
        key(false, scancode);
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
};

} // namespace

TEST_F(ConsoleKeyTest, LinesTypedRightAfterTheConsoleKeyRunInTheConsoleInOrder) {
    ASSERT_NO_FATAL_FAILURE(world_start());

    // Two lines, each with its Return, in the same batch as the key: the second one is typed while the first one's
    // Return has taken the focus from the field, before the field takes it back.
    tap(SDL_SCANCODE_F1);
    type("print('tick')");
    tap(SDL_SCANCODE_RETURN);
    type("print('tock')");
    tap(SDL_SCANCODE_RETURN);
    uint64_t console = 0;
    char line[64] = "";
    ASSERT_TRUE(frames_until(
        [&] {
            console = window_of("base:ui/console_window");
            return console && ui_lua_bind_string(console, "$.history[2]", line, sizeof(line));
        },
        120));
    EXPECT_STREQ(line, "print('tock')");
    ASSERT_TRUE(ui_lua_bind_string(console, "$.history[1]", line, sizeof(line)));
    EXPECT_STREQ(line, "print('tick')");
    EXPECT_EQ(window_of("base:ui/item_browser_window"), 0u) << "the i of print opened the item browser";
    EXPECT_FALSE(ui_services_get()->chat_active && ui_services_get()->chat_active()) << "the t opened the chat";
    EXPECT_TRUE(frames_until([] { return !input_keyboard_claimed(); }, 8)) << "the field took the keyboard back";
    EXPECT_TRUE(ui_menu_mode_active());
    frames(6);
    shot("ui_console_key.png");
}

// At a frame rate of a frame every few seconds, a player types a long line right after F1 and its Return, then Esc,
// all between two frames: the line of 309 characters reaches the console's field whole (more keys than the ImGui
// layer holds at once, and more characters than a field's own 255), and the one Esc closes the console and gives the
// world its keys back.
TEST_F(ConsoleKeyTest, ALongLineTypedRightAfterTheConsoleKeyArrivesWholeAndEscClosesTheConsole) {
    ASSERT_NO_FATAL_FAILURE(world_start());
    std::string line = "print('";
    for (int i = 0; i < 300; ++i) {
        line += static_cast<char>('a' + i % 26);
    }
    line += "')";
    tap(SDL_SCANCODE_F1);
    type(line);
    tap(SDL_SCANCODE_RETURN);
    tap(SDL_SCANCODE_ESCAPE);
    uint64_t console = 0;
    char history[1024] = "";
    ASSERT_TRUE(frames_until(
        [&] {
            console = console ? console : window_of("base:ui/console_window");
            return console && ui_lua_bind_string(console, "$.history[1]", history, sizeof(history));
        },
        120));
    EXPECT_EQ(std::string(history), line);
    EXPECT_TRUE(frames_until([] { return window_of("base:ui/console_window") == 0 && !ui_menu_mode_active(); }, 8))
        << "Esc closed the console";
    EXPECT_FALSE(ui_services_get()->chat_active && ui_services_get()->chat_active()) << "a t opened the chat";
    EXPECT_EQ(window_of("base:ui/item_browser_window"), 0u) << "an i opened the item browser";
    EXPECT_FALSE(input_keyboard_claimed());

    // Open again with a line begun: a click outside the console leaves it open with its line (only Esc closes it).
    tap(SDL_SCANCODE_F1);
    type("abc");
    char typed[64] = "";
    ASSERT_TRUE(frames_until(
        [&] {
            console = window_of("base:ui/console_window");
            return console && ui_lua_bind_string(console, "$.typed", typed, sizeof(typed)) && strcmp(typed, "abc") == 0;
        },
        30));
    for (const uint32_t type : {SDL_MOUSEMOTION, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
        SDL_Event e{};
        e.type = type;
        e.motion.windowID = SDL_GetWindowID(g->window->sdl);
        if (type == SDL_MOUSEMOTION) {
            e.motion.x = 8;
            e.motion.y = 8;
        } else {
            e.button.button = SDL_BUTTON_LEFT;
            e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            e.button.x = 8;
            e.button.y = 8;
        }
        event_push(e);
        frames(1);
    }
    frames(2);
    EXPECT_EQ(window_of("base:ui/console_window"), console) << "a click outside closed the console";
    EXPECT_TRUE(ui_lua_bind_string(console, "$.typed", typed, sizeof(typed)));
    EXPECT_STREQ(typed, "abc");
}

namespace {

// The scrolling region of the open console's log as the last frame left it.
ImGuiWindow *_console_log_region() {
    for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows) {
        if (w->Active && (w->Flags & ImGuiWindowFlags_ChildWindow) && strstr(w->Name, "/##log_") && w->RootWindow &&
            strstr(w->RootWindow->Name, "###uiwin_base:ui/console_window")) {
            return w;
        }
    }
    return nullptr;
}

} // namespace

// A frame for every key, as when each key arrives while the last frame is still being drawn: the keys after F1 and
// after Return wait for the field that takes the focus (the t and i of "tip" open neither the chat nor the item
// browser). A console closed and opened again shows its newest lines from its first frame on. The reopened console
// is written to build/test-output/<program>/ui_console_reopened.png.
TEST_F(ConsoleKeyTest, AtOneKeyAFrameEveryKeyReachesTheConsoleAndAReopenedConsoleShowsItsNewestLines) {
    ASSERT_NO_FATAL_FAILURE(world_start());
    tap(SDL_SCANCODE_F1);
    frames(1);
    for (const char *keys : {"t", "i", "p"}) {
        type(keys);
        frames(1);
    }
    tap(SDL_SCANCODE_RETURN);
    frames(1);
    for (const char *keys : {"x", "y"}) {
        type(keys);
        frames(1);
    }
    const uint64_t console = window_of("base:ui/console_window");
    ASSERT_NE(console, 0u);
    char typed[64] = "";
    EXPECT_TRUE(frames_until(
        [&] { return ui_lua_bind_string(console, "$.typed", typed, sizeof(typed)) && strcmp(typed, "xy") == 0; }, 8))
        << "typed: " << typed;
    char line[64] = "";
    ASSERT_TRUE(ui_lua_bind_string(console, "$.history[1]", line, sizeof(line)));
    EXPECT_STREQ(line, "tip");
    EXPECT_EQ(window_of("base:ui/item_browser_window"), 0u);
    EXPECT_FALSE(ui_services_get()->chat_active && ui_services_get()->chat_active());

    // Closed with three lines on show; eighty more arrive meanwhile.
    ui_window_close(console);
    frames(2);
    for (int i = 1; i <= 80; ++i) {
        ui_console_echo(("while closed " + std::to_string(i)).c_str(), nullptr);
    }
    tap(SDL_SCANCODE_F1);
    frames(1);
    ImGuiWindow *region = _console_log_region();
    ASSERT_NE(region, nullptr);
    EXPECT_GT(region->ScrollMax.y, 0.0f);
    EXPECT_GE(region->Scroll.y, region->ScrollMax.y - 1.0f) << "the first frame shows the newest lines";
    shot("ui_console_reopened.png");
    EXPECT_GE(region->Scroll.y, region->ScrollMax.y - 1.0f);
}

// The chat key in the world, the same way: its own "t" does not land in the box's line, and a line typed right after
// it, in the same batch of window events, lands there whole and in order (none of its keys walks or opens the item
// browser); Return says it. Written to build/test-output/<program>/ui_chat_key.png.
TEST_F(ConsoleKeyTest, ALineTypedRightAfterTheChatKeyLandsInTheChatLine) {
    ASSERT_NO_FATAL_FAILURE(world_start());
    uint64_t chat = 0;
    ASSERT_TRUE(frames_until([&] { return (chat = window_of("base:ui/chat_window")) != 0; }));

    // "t" opens the box; "twist it" follows in the same batch: its t's, w and i are game keys outside the box.
    type("t");
    type("twist it");
    tap(SDL_SCANCODE_RETURN);
    char line[64] = "";
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_string(chat, "$.history[1]", line, sizeof(line)); }, 120));
    EXPECT_STREQ(line, "twist it");
    EXPECT_FALSE(ui_services_get()->chat_active());

    // Opened, and with its field taking the keys, a line, Return, the chat key and a second line in one batch: the
    // Return closes the box, the t opens it again, and the second line is said after the first.
    type("t");
    ASSERT_TRUE(frames_until([] { return imgui_layer_text_field_active(); }, 8));
    type("say one");
    tap(SDL_SCANCODE_RETURN);
    type("t");
    type("say two");
    tap(SDL_SCANCODE_RETURN);
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_string(chat, "$.history[3]", line, sizeof(line)); }, 120));
    EXPECT_STREQ(line, "say two");
    ASSERT_TRUE(ui_lua_bind_string(chat, "$.history[2]", line, sizeof(line)));
    EXPECT_STREQ(line, "say one");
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
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_string(chat, "$.history[4]", line, sizeof(line)); }, 120));
    EXPECT_STREQ(line, "ok");
    type("t");
    frames(6);
    shot("ui_chat_key.png");
}

// The pause menu's controls list reads the key-binding table: every action with its binding and its label, and a
// key the player changed shows at once. Written to build/test-output/<program>/ui_controls.png.
TEST_F(ConsoleKeyTest, TheControlsListShowsTheBindingsAsTheyAreNow) {
    ASSERT_NO_FATAL_FAILURE(menu_start(true));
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
// front of them, its text and its button uncovered. Written to build/test-output/<program>/ui_alert_over_menu.png.
TEST_F(ConsoleKeyTest, TheAlertStaysInFrontOfTheWindowsThatOpenAfterIt) {
    ASSERT_NO_FATAL_FAILURE(menu_start());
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

namespace {

// The spread of brightness over a rectangle of a picture: 0 where it is one flat colour.
int _spread(const shot_t &s, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    int lo = 255 * 3, hi = 0;
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
            const uint8_t *p = s.pixel(x, y);
            const int v = p[0] + p[1] + p[2];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    return hi - lo;
}

void _mouse(graphics_t *g, uint32_t type, int x, int y) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.windowID = SDL_GetWindowID(g->window->sdl);
        e.motion.x = x;
        e.motion.y = y;
    } else {
        e.button.windowID = SDL_GetWindowID(g->window->sdl);
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.x = x;
        e.button.y = y;
    }
    SDL_PushEvent(&e);
}

} // namespace

// A window opened from the pause menu hides the menu behind it, and an open list hides the settings under it: nothing
// of what lies behind shows through an empty part of the window or the list. Written to build/test-output/<program>/
// ui_pause_controls.png, ui_pause_settings.png and ui_settings_msaa_list.png.
TEST_F(ConsoleKeyTest, WindowsOverThePauseMenuAndAnOpenListHideWhatIsBehind) {
    ASSERT_NO_FATAL_FAILURE(world_start(true));
    tap(SDL_SCANCODE_ESCAPE);
    ASSERT_TRUE(frames_until([] { return g_ui.menu_overlay && ui_menu_mode_active(); }, 8));
    frames(2);

    const uint64_t controls = ui_window_open("base:ui/controls_window");
    ASSERT_NE(controls, 0u);
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_length(controls, "$.rows") >= INPUT_BUILTIN_COUNT; }));
    frames(3);
    shot("ui_pause_controls.png");
    ui_window_close(controls);

    // The general tab leaves the lower half of the window empty, just over the pause menu's last buttons.
    const uint64_t settings = ui_window_open("base:ui/settings_window");
    ASSERT_NE(settings, 0u);
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_length(settings, "$.tabs") >= 3; }));
    frames(4);
    const shot_t over_menu = shot("ui_pause_settings.png");
    EXPECT_LE(_spread(over_menu, 200, 245, 440, 320), 3) << "the pause menu shows through the settings";

    // The graphics tab, scrolled to the anti-aliasing list, and the list opened over the rows under it.
    ImGuiTabBar *bar = nullptr;
    for (int i = 0; i < GImGui->TabBars.GetMapSize(); ++i) {
        if (ImGuiTabBar *candidate = GImGui->TabBars.TryGetMapData(i); candidate && candidate->Tabs.Size >= 3) {
            bar = candidate;
        }
    }
    ASSERT_NE(bar, nullptr);
    bar->NextSelectedTabId = bar->Tabs[1].ID;
    frames(3);
    bool scrolled = false;
    for (ImGuiWindow *w : GImGui->Windows) {
        if (w->Active && (w->Flags & ImGuiWindowFlags_ChildWindow) && w->ScrollMax.y > 0.0f &&
            strstr(w->Name, "###uiwin_base:ui/settings_window/")) {
            ImGui::SetScrollY(w, 330.0f);
            scrolled = true;
        }
    }
    ASSERT_TRUE(scrolled);
    frames(2);
    _mouse(g, SDL_MOUSEMOTION, 300, 222);
    frames(1);
    _mouse(g, SDL_MOUSEBUTTONDOWN, 300, 222);
    frames(1);
    _mouse(g, SDL_MOUSEBUTTONUP, 300, 222);
    frames(3);
    ASSERT_EQ(GImGui->OpenPopupStack.Size, 1) << "the anti-aliasing list did not open";
    const ImGuiWindow *list = GImGui->OpenPopupStack[0].Window;
    ASSERT_NE(list, nullptr);
    const shot_t open_list = shot("ui_settings_msaa_list.png");
    // Right of its one entry ("Off" here, without a renderer), where the ambient occlusion row lies under the list.
    const uint32_t x0 = static_cast<uint32_t>(list->Pos.x) + 40, y0 = static_cast<uint32_t>(list->Pos.y) + 4;
    EXPECT_LE(_spread(open_list, x0, y0, static_cast<uint32_t>(list->Pos.x + list->Size.x) - 4,
                      static_cast<uint32_t>(list->Pos.y + list->Size.y) - 4),
              3)
        << "the rows under the list show through it";
}
