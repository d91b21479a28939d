// Screens: the full-window backdrop of each phase of the client, stacked and cross-faded.
//
// Kinds: loading (the splash, a progress bar and the status text of g_ui), welcome (first start: the player
// picks a language and a name), menu (the menu backdrop; the menu itself is made of screen windows) and main
// (nothing: the world shows through). A small stack (UI_SCREEN_STACK_MAX) holds the kinds; the top is shown.
// ui_screen_replace starts a 500 ms cross-fade: 250 ms of a black veil growing over the old screen, then the
// new screen replaces the top and the veil fades for 250 ms. ui_screen_current already answers the new kind
// from the moment the fade starts.
//
// Backdrops: the menu picture is the texture asset "base:textures/ui/menu"; the loading picture is
// "base:textures/ui/splash", read straight from "assets/base/textures/ui/splash.png" until the assets are
// loaded so that the very first frames show it. Each is tried once per texture drop (every asset load); a
// missing picture leaves the screen black.
//
// Main thread only, inside the UI frame. The clock is injectable for tests (ui_screen_clock_set). Log tag "UI".
#pragma once

#include <cstdint>

enum : int32_t {
    UI_SCREEN_LOADING = 0,
    UI_SCREEN_WELCOME = 1,
    UI_SCREEN_MENU = 2,
    UI_SCREEN_MAIN = 3,
};

constexpr uint32_t UI_SCREEN_STACK_MAX = 8;
constexpr uint64_t UI_SCREEN_FADE_MS = 250;

void ui_screen_push(int32_t kind);
// Pops the top screen without a fade and releases its resources; nothing on an empty stack.
void ui_screen_pop(void);
void ui_screen_replace(int32_t kind);
int32_t ui_screen_current(void);
// Draws the current screen (behind all windows) and advances the fade.
void ui_screen_render(void);
void ui_screen_textures_drop(void);
void ui_screen_reset(void);

// True while a cross-fade runs.
bool ui_screen_fading(void);
// The black veil's opacity drawn by the last ui_screen_render (0 when none); for tests and diagnostics.
float ui_screen_veil_get(void);
// Replaces the monotonic millisecond clock (null: the system's).
void ui_screen_clock_set(uint64_t (*now_ms)(void));

// A generated player name "<prefix><suffix>_<nn>" from three random bytes, into out (at least 64 bytes).
void ui_screen_name_generate(const uint8_t bytes[3], char *out, uint64_t capacity);
// The welcome screen's name being edited (empty until the screen generated one).
const char *ui_screen_welcome_name(void);
// Screen rectangle of the welcome screen's continue button as last drawn; false before it was drawn. Lets tests
// and automation click it without knowing the layout.
bool ui_screen_welcome_continue_rect(float *x0, float *y0, float *x1, float *y1);
