// Events through the frame loop: which reach ImGui, which reach the input actions, and how the chat's
// text field and a captured mouse change that.
#include "graphics_fixture.h"

#include "client/imgui_layer.h"
#include "client/input.h"
#include "client/window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

namespace {

std::atomic<bool> g_menu{false};

bool _menu_mode() {
    return g_menu.load();
}

struct _chat_t {
    char text[64] = "";
    bool focus = false;
    bool active = false;
};

// A chat line: a text field that takes the keyboard focus when asked.
void _chat_draw(graphics_t *, void *user) {
    auto *chat = static_cast<_chat_t *>(user);
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    ImGui::SetNextWindowSize(ImVec2(300, 120));
    ImGui::Begin("Chat");
    if (chat->focus) {
        ImGui::SetKeyboardFocusHere();
        chat->focus = false;
    }
    ImGui::InputText("##line", chat->text, sizeof(chat->text));
    chat->active = ImGui::IsItemActive();
    ImGui::End();
}

class GraphicsInputFixture : public GraphicsFixture {
protected:
    void TearDown() override {
        input_menu_mode_source_set(nullptr);
        g_menu.store(false);
        SDL_SetRelativeMouseMode(SDL_FALSE);
        GraphicsFixture::TearDown();
    }
    // The graphics object with a chat line in menu mode whose field has taken the focus.
    void focused_chat(_chat_t *chat) {
        graphics_start();
        input_menu_mode_source_set(_menu_mode);
        graphics_ui_draw_set(g, _chat_draw, chat);
        g_menu.store(true);
        chat->focus = true;
        ASSERT_TRUE(frames_until([] { return imgui_layer_text_field_active(); }, 5));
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
    void text(const char *utf8) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = SDL_GetWindowID(g->window->sdl);
        snprintf(e.text.text, sizeof(e.text.text), "%s", utf8);
        event_push(e);
    }
    // ImGui decides whether it wants the mouse once a frame, from where the mouse was: the pointer moves
    // there and a frame passes before the button changes.
    void click(bool down, int x, int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(g->window->sdl);
        e.motion.x = x;
        e.motion.y = y;
        event_push(e);
        frames(1);
        e = SDL_Event{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = SDL_GetWindowID(g->window->sdl);
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.button.x = x;
        e.button.y = y;
        event_push(e);
    }
};

} // namespace

TEST_F(GraphicsInputFixture, OutsideMenuModePressesAreTheGamesAndReleasesReachBoth) {
    graphics_start();
    input_menu_mode_source_set(_menu_mode);
    ImGuiIO &io = ImGui::GetIO();
    key(true, SDL_SCANCODE_W);
    frames(1);
    EXPECT_TRUE(input_action_active(INPUT_ACTION_FORWARD));
    EXPECT_FALSE(io.KeysDown[SDL_SCANCODE_W]) << "the press is withheld from ImGui";

    // A key pressed in menu mode is ImGui's too; its release outside menu mode still reaches ImGui.
    g_menu.store(true);
    key(true, SDL_SCANCODE_D);
    frames(1);
    EXPECT_TRUE(io.KeysDown[SDL_SCANCODE_D]);
    EXPECT_TRUE(input_action_active(INPUT_ACTION_RIGHT));
    g_menu.store(false);
    key(false, SDL_SCANCODE_D);
    key(false, SDL_SCANCODE_W);
    frames(1);
    EXPECT_FALSE(io.KeysDown[SDL_SCANCODE_D]);
    EXPECT_FALSE(input_action_active(INPUT_ACTION_RIGHT));
    EXPECT_FALSE(input_action_active(INPUT_ACTION_FORWARD));
}

TEST_F(GraphicsInputFixture, TypingIntoTheChatDoesNotMove) {
    graphics_start();
    input_menu_mode_source_set(_menu_mode);
    _chat_t chat;
    graphics_ui_draw_set(g, _chat_draw, &chat);
    frames(1);
    // D is held when the chat opens.
    key(true, SDL_SCANCODE_D);
    frames(1);
    EXPECT_TRUE(input_action_active(INPUT_ACTION_RIGHT));

    g_menu.store(true);
    chat.focus = true;
    // The field takes the focus in one frame; ImGui reports its wish for text at the start of the next.
    for (int i = 0; i < 5 && !imgui_layer_want_text_input(); ++i) {
        frames(1);
    }
    ASSERT_TRUE(chat.active);
    ASSERT_TRUE(imgui_layer_want_text_input());
    key(true, SDL_SCANCODE_W);
    text("w");
    key(false, SDL_SCANCODE_W);
    frames(2);
    EXPECT_FALSE(input_action_active(INPUT_ACTION_FORWARD));
    EXPECT_STREQ(chat.text, "w") << "the text reached the chat";
    // Releasing the key pressed before the chat took the keyboard still releases the action.
    key(false, SDL_SCANCODE_D);
    frames(1);
    EXPECT_FALSE(input_action_active(INPUT_ACTION_RIGHT));
    graphics_ui_draw_set(g, nullptr, nullptr);
}

// At a low frame rate a short tap falls between two frames: its press and its release arrive together. Each
// tap still reaches the text field, in the order it was typed.
TEST_F(GraphicsInputFixture, TapsWithinOneFrameEachReachTheTextField) {
    _chat_t chat;
    ASSERT_NO_FATAL_FAILURE(focused_chat(&chat));
    text("abc");
    for (int tap = 0; tap < 2; ++tap) {
        key(true, SDL_SCANCODE_BACKSPACE);
        key(false, SDL_SCANCODE_BACKSPACE);
    }
    text("d");
    frames(6);
    EXPECT_STREQ(chat.text, "ad") << "two taps of BackSpace between two frames delete two characters, before the d";
    EXPECT_FALSE(ImGui::GetIO().KeysDown[SDL_SCANCODE_BACKSPACE]);
    graphics_ui_draw_set(g, nullptr, nullptr);
}

// Keys typed before the window loses the keyboard, at a frame rate low enough that they still wait for the next
// frame, stay typed; what was held then is let go after them (the release happens elsewhere and never arrives).
TEST_F(GraphicsInputFixture, WhatWasTypedBeforeTheFocusWentStaysTyped) {
    _chat_t chat;
    ASSERT_NO_FATAL_FAILURE(focused_chat(&chat));
    text("abc");
    key(true, SDL_SCANCODE_BACKSPACE);
    SDL_Event lost{};
    lost.type = SDL_WINDOWEVENT;
    lost.window.windowID = SDL_GetWindowID(g->window->sdl);
    lost.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    event_push(lost);
    frames(4);
    EXPECT_STREQ(chat.text, "ab") << "the letters and the one BackSpace typed before the focus went";
    EXPECT_FALSE(ImGui::GetIO().KeysDown[SDL_SCANCODE_BACKSPACE]) << "the held key is let go";
    EXPECT_FALSE(ImGui::GetIO().KeyShift || ImGui::GetIO().KeyCtrl || ImGui::GetIO().KeyAlt);
    graphics_ui_draw_set(g, nullptr, nullptr);
}

// The keys of a line typed between two frames reach the field as typed: letters all in the next frame (their
// text carries them; at a fraction of a frame a second, a letter a frame would lag a line by minutes), a key the
// field acts on after the characters typed before it and before those typed after it.
TEST_F(GraphicsInputFixture, ALineTypedBetweenTwoFramesReachesTheFieldAsTyped) {
    _chat_t chat;
    ASSERT_NO_FATAL_FAILURE(focused_chat(&chat));
    auto letter = [&](SDL_Scancode code, const char *t) {
        key(true, code);
        text(t);
        key(false, code);
    };
    struct _case {
        const char *name;
        std::function<void()> typing;
        const char *expected;
        int frames; // frames the whole line takes at most
    };
    const _case cases[] = {
        {"letters in one frame",
         [&] {
             for (char c : std::string("hello")) {
                 letter(SDL_GetScancodeFromKey(static_cast<SDL_Keycode>(c)), std::string(1, c).c_str());
             }
         },
         "hello", 1},
        {"BackSpace held while the next letter goes down",
         [&] {
             text("ab");
             key(true, SDL_SCANCODE_BACKSPACE);
             key(true, SDL_SCANCODE_C);
             text("c");
             key(false, SDL_SCANCODE_BACKSPACE);
             key(false, SDL_SCANCODE_C);
         },
         "ac", 3},
        {"an arrow between two letters",
         [&] {
             letter(SDL_SCANCODE_A, "a");
             key(true, SDL_SCANCODE_LEFT);
             key(false, SDL_SCANCODE_LEFT);
             letter(SDL_SCANCODE_B, "b");
         },
         "ba", 3},
    };
    for (const _case &c : cases) {
        ImGui::ClearActiveID(); // the field reads its emptied buffer again when it takes the focus back
        chat.text[0] = '\0';
        chat.focus = true;
        frames(2);
        ASSERT_TRUE(chat.active) << c.name;
        c.typing();
        frames(c.frames);
        EXPECT_STREQ(chat.text, c.expected) << c.name;
    }
    graphics_ui_draw_set(g, nullptr, nullptr);
}

namespace {

// A console key's window opens and focuses its field some frames after the key; what is typed in between
// belongs to it. The stand-in UI claims the keyboard from the key's direct listener, as the UI core does, opens
// its field a frame later and releases the claim once the field is active.
struct _claim_ui_t {
    _chat_t field;
    int asked_frames = -1; // frames since the console key, -1 before it
    int chat_presses = 0;
    int browser_presses = 0;
};

void _claim_console_key(void *ctx, bool down, void *) {
    if (down) {
        input_keyboard_claim_set(true);
        static_cast<_claim_ui_t *>(ctx)->asked_frames = 0;
    }
}

void _claim_count(void *ctx, bool down, void *) {
    if (down) {
        ++*static_cast<int *>(ctx);
    }
}

void _claim_draw(graphics_t *g, void *user) {
    auto *ui = static_cast<_claim_ui_t *>(user);
    if (ui->asked_frames >= 0 && ++ui->asked_frames == 2) {
        g_menu.store(true);
        ui->field.focus = true;
    }
    if (ui->asked_frames >= 2) {
        _chat_draw(g, &ui->field);
    }
    if (input_keyboard_claimed() && imgui_layer_text_field_active()) {
        input_keyboard_claim_set(false);
    }
}

} // namespace

TEST_F(GraphicsInputFixture, WhatIsTypedRightAfterTheConsoleKeyReachesTheConsole) {
    graphics_start();
    input_menu_mode_source_set(_menu_mode);
    _claim_ui_t ui;
    ASSERT_NE(input_action_listen(INPUT_ACTION_CONSOLE, _claim_console_key, &ui, nullptr), 0u);
    ASSERT_NE(input_action_listen(INPUT_ACTION_CHAT, _claim_count, &ui.chat_presses, nullptr), 0u);
    ASSERT_NE(input_action_listen(INPUT_ACTION_ITEM_BROWSER, _claim_count, &ui.browser_presses, nullptr), 0u);
    graphics_ui_draw_set(g, _claim_draw, &ui);
    frames(1);
    // F1 and the line typed after it arrive between two frames, as at the lowest frame rate: "t" is the chat's
    // key and "i" the item browser's.
    key(true, SDL_SCANCODE_F1);
    key(false, SDL_SCANCODE_F1);
    for (const char *c : {"t", "i", "t"}) {
        const SDL_Scancode code = SDL_GetScancodeFromKey(static_cast<SDL_Keycode>(c[0]));
        key(true, code);
        text(c);
        key(false, code);
    }
    key(true, SDL_SCANCODE_W);
    text("w");
    for (int i = 0; i < 8 && strcmp(ui.field.text, "titw") != 0; ++i) {
        frames(1);
    }
    EXPECT_STREQ(ui.field.text, "titw") << "everything typed after the key, in its order";
    EXPECT_EQ(ui.chat_presses, 0);
    EXPECT_EQ(ui.browser_presses, 0);
    EXPECT_FALSE(input_action_active(INPUT_ACTION_FORWARD)) << "a key held while typing does not walk";
    EXPECT_FALSE(input_keyboard_claimed());
    key(false, SDL_SCANCODE_W);
    frames(1);

    // Once the field has the keyboard, the claim is over: outside menu mode the keys are the game's again.
    g_menu.store(false);
    key(true, SDL_SCANCODE_T);
    text("t");
    key(false, SDL_SCANCODE_T);
    frames(2);
    EXPECT_EQ(ui.chat_presses, 1);
    EXPECT_STREQ(ui.field.text, "titw");
    graphics_ui_draw_set(g, nullptr, nullptr);
}

// A key that claimed the keyboard drops the text it makes itself. A window made after one whose last key did that
// (nothing typed after it) still types its first text.
TEST_F(GraphicsInputFixture, ANewWindowTypesItsFirstText) {
    graphics_start();
    input_menu_mode_source_set(_menu_mode);
    _claim_ui_t ui;
    ASSERT_NE(input_action_listen(INPUT_ACTION_CONSOLE, _claim_console_key, &ui, nullptr), 0u);
    key(true, SDL_SCANCODE_F1);
    key(false, SDL_SCANCODE_F1);
    frames(2);
    ASSERT_TRUE(input_keyboard_claimed());
    input_keyboard_claim_set(false);
    graphics_shutdown();
    g = graphics_init();
    ASSERT_NE(g, nullptr);

    _chat_t chat;
    graphics_ui_draw_set(g, _chat_draw, &chat);
    g_menu.store(true);
    chat.focus = true;
    ASSERT_TRUE(frames_until([] { return imgui_layer_text_field_active(); }, 5));
    text("abc");
    frames(3);
    EXPECT_STREQ(chat.text, "abc");
    graphics_ui_draw_set(g, nullptr, nullptr);
}

TEST_F(GraphicsInputFixture, ClicksOnTheMenuAreNotTheGames) {
    graphics_start();
    input_menu_mode_source_set(_menu_mode);
    _chat_t chat;
    graphics_ui_draw_set(g, _chat_draw, &chat);
    g_menu.store(true);
    // Hover the chat window first so ImGui knows it wants the mouse.
    SDL_Event move{};
    move.type = SDL_MOUSEMOTION;
    move.motion.windowID = SDL_GetWindowID(g->window->sdl);
    move.motion.x = 100;
    move.motion.y = 60;
    event_push(move);
    frames(2);
    ASSERT_TRUE(imgui_layer_want_mouse());
    click(true, 100, 60);
    frames(1);
    EXPECT_FALSE(input_action_active(INPUT_ACTION_PRIMARY));
    click(false, 100, 60);
    frames(1);
    // Away from the menu's windows the click is the game's.
    click(true, 500, 300);
    frames(2);
    EXPECT_TRUE(input_action_active(INPUT_ACTION_PRIMARY));
    click(false, 500, 300);
    frames(1);
    EXPECT_FALSE(input_action_active(INPUT_ACTION_PRIMARY));
    graphics_ui_draw_set(g, nullptr, nullptr);
}

TEST_F(GraphicsInputFixture, CapturedMouseIsHiddenFromImGui) {
    graphics_start();
    frames(1);
    if (SDL_SetRelativeMouseMode(SDL_TRUE) != 0 || !window_relative_mouse_get()) {
        GTEST_SKIP() << "relative mouse mode is not available here: " << SDL_GetError();
    }
    frames(1);
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NoMouse);
    SDL_SetRelativeMouseMode(SDL_FALSE);
    frames(1);
    EXPECT_FALSE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NoMouse);
}
