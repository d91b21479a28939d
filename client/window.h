// The client's window and its connection to the platform's video system.
//
// This module (with client/input and client/audio) is the only code that talks to SDL. It brings SDL
// video up and down, makes the client's one window from "graphics.resolution" and "graphics.fullscreen",
// applies changes of those settings while the client runs, lists the primary display's fullscreen modes
// for the settings screen, sets the window's icon and title, and hands the rest of the client what it
// needs of the platform in SDL-free form: translated events (window_event_t), the Vulkan instance
// extensions and surface, the relative-mouse state, the clipboard and the primary display's modes.
//
// Sizes: the record's pixel width and height are the drawable size in pixels, which the swapchain uses;
// window_points_get gives the size in window coordinates (points), in which mouse positions arrive.
//
// Threads: everything here runs on the main thread (the frame loop), except window_resolution_parse,
// which is a pure function. Log tag "Window".
#pragma once

#include "volk.h"

#include <cstddef>
#include <cstdint>

struct SDL_Window;

// One fullscreen display mode.
struct window_display_mode_t {
    int32_t width;
    int32_t height;
    float refresh_rate; // Hz; 0 when unknown
};

struct game_window_t {
    SDL_Window *sdl;
    int32_t pixel_width;          // drawable size in pixels; set at creation and by the frame loop
    int32_t pixel_height;         //
    uint8_t fullscreen;           // fullscreen as last applied successfully
    uint8_t minimised;            // written by the frame loop on minimise and restore
    window_display_mode_t *modes; // fullscreen modes of the primary display at creation
    uint32_t mode_count;
};

// What the frame loop, the ImGui layer and the input actions get of a platform event. The kinds carry
// the numbers of the platform's event types (key down 0x300 and so on), so code that filters events reads
// like the event table it implements.
enum window_event_kind_t : uint32_t {
    WINDOW_EVENT_OTHER = 0,
    WINDOW_EVENT_QUIT = 0x100,
    WINDOW_EVENT_PIXEL_SIZE_CHANGED = 0x207, // data1, data2: the new drawable size in pixels
    WINDOW_EVENT_MINIMIZED = 0x209,
    WINDOW_EVENT_RESTORED = 0x20B,
    WINDOW_EVENT_MOUSE_LEAVE = 0x20D,
    WINDOW_EVENT_FOCUS_GAINED = 0x20E,
    WINDOW_EVENT_FOCUS_LOST = 0x20F,
    WINDOW_EVENT_CLOSE_REQUESTED = 0x210,
    WINDOW_EVENT_KEY_DOWN = 0x300,
    WINDOW_EVENT_KEY_UP = 0x301,
    WINDOW_EVENT_TEXT_EDITING = 0x302,
    WINDOW_EVENT_TEXT_INPUT = 0x303,
    WINDOW_EVENT_MOUSE_MOTION = 0x400,
    WINDOW_EVENT_MOUSE_BUTTON_DOWN = 0x401,
    WINDOW_EVENT_MOUSE_BUTTON_UP = 0x402,
    WINDOW_EVENT_MOUSE_WHEEL = 0x403,
};

// Modifier bits of key events.
enum window_keymod_t : uint32_t {
    WINDOW_MOD_SHIFT = 1,
    WINDOW_MOD_CTRL = 2,
    WINDOW_MOD_ALT = 4,
    WINDOW_MOD_SUPER = 8,
};

// Scancodes that the client names in code. Scancodes follow the USB keyboard usage numbering, which is
// also SDL's, so they are stable numbers (window.cpp checks that SDL agrees).
enum window_scancode_t : uint32_t {
    WINDOW_SCANCODE_A = 4,
    WINDOW_SCANCODE_C = 6,
    WINDOW_SCANCODE_V = 25,
    WINDOW_SCANCODE_W = 26,
    WINDOW_SCANCODE_X = 27,
    WINDOW_SCANCODE_Y = 28,
    WINDOW_SCANCODE_Z = 29,
    WINDOW_SCANCODE_RETURN = 40,
    WINDOW_SCANCODE_ESCAPE = 41,
    WINDOW_SCANCODE_BACKSPACE = 42,
    WINDOW_SCANCODE_TAB = 43,
    WINDOW_SCANCODE_SPACE = 44,
    WINDOW_SCANCODE_INSERT = 73,
    WINDOW_SCANCODE_HOME = 74,
    WINDOW_SCANCODE_PAGEUP = 75,
    WINDOW_SCANCODE_DELETE = 76,
    WINDOW_SCANCODE_END = 77,
    WINDOW_SCANCODE_PAGEDOWN = 78,
    WINDOW_SCANCODE_RIGHT = 79,
    WINDOW_SCANCODE_LEFT = 80,
    WINDOW_SCANCODE_DOWN = 81,
    WINDOW_SCANCODE_UP = 82,
    WINDOW_SCANCODE_KP_ENTER = 88,
    WINDOW_SCANCODE_COUNT = 512, // scancodes are below this
};

struct window_event_t {
    uint32_t kind;     // window_event_kind_t
    uint32_t scancode; // key events
    uint32_t keymod;   // key events: window_keymod_t bits
    uint8_t repeat;    // key down: 1 for an auto-repeat
    uint8_t button;    // mouse button events: 1 left, 2 middle, 3 right, 4 X1, 5 X2
    uint8_t flipped;   // mouse wheel: the platform reports the direction flipped
    float x, y;        // mouse motion, buttons: position in window points
    float wheel_x;     // mouse wheel: notches, horizontal (positive right)
    float wheel_y;     // mouse wheel: notches, vertical (positive away from the user), as reported
    int32_t data1;     // pixel size changed: width
    int32_t data2;     // pixel size changed: height
    char text[32];     // text input and editing: UTF-8, NUL-terminated
};

// The primary display as the first-start detection reads it.
struct window_display_info_t {
    uint32_t id;          // display id (its index)
    int32_t width;        // desktop mode
    int32_t height;       //
    float pixel_density;  // desktop mode's pixels per point (1 where the platform does not tell)
    uint8_t usable_valid; // the usable bounds could be read
    int32_t usable_width; // the desktop without task bars and docks
    int32_t usable_height;
};

// Parses "<width>x<height>": two decimal integers from 1 to 2147483647 separated by the first lower-case
// 'x', the width part 1 to 15 characters long. False (outputs untouched) for anything else or null.
bool window_resolution_parse(const char *text, int32_t *width, int32_t *height);

// Brings up the platform's video subsystem (nothing else). On failure writes the platform's reason to
// error (when not null) and returns false.
bool window_video_init(char *error, size_t error_capacity);
// Name of the running video driver ("x11", "wayland", ...), "" when video is down.
const char *window_video_driver(void);
// Shuts the platform layer down entirely.
void window_video_quit(void);
// The application's name, version and id as the platform shows them (window class, audio stream
// names). Call before window_video_init; name alone may be refreshed later.
void window_app_metadata_set(const char *name, const char *version, const char *id);
void window_app_name_set(const char *name);

// The client's base asset folder (--assets-dir, "assets" by default), where the window icon is read from;
// set before window_create.
void window_assets_folder_set(const char *folder);
// Makes the window (see window.cpp for the steps); null on failure ("Failed to create the window: %s").
game_window_t *window_create(void);
// Destroys the window and frees the mode list; null allowed.
void window_destroy(game_window_t *window);
// Takes the window off the screen at once, as the program ends; it stays valid until window_destroy.
void window_hide(game_window_t *window);
// Sets the title to the translation of "base:name"; nothing for null.
void window_title_update(game_window_t *window);
// Applies the current "graphics.resolution" and "graphics.fullscreen"; nothing for null.
void window_mode_apply(game_window_t *window);
// The fullscreen modes of the primary display (count 0 and null for null).
const window_display_mode_t *window_modes_get(game_window_t *window, uint32_t *count);

// Takes the next pending platform event, translated; false when none is pending.
bool window_event_poll(window_event_t *out);

// Window size in points; 0 × 0 for null.
void window_points_get(game_window_t *window, int32_t *width, int32_t *height);
// Pixels per point of the window (drawable width over window width), 1 when unknown.
float window_pixel_scale_get(game_window_t *window);
// Whether the mouse is captured in relative mode (looking around).
bool window_relative_mouse_get(void);
// Switches relative mode (the cursor hidden and held, motion reported as deltas); false when the platform refused.
bool window_relative_mouse_set(bool on);
// The relative motion since the last call, in pixels (this drains it).
void window_relative_mouse_motion_take(float *dx, float *dy);

// Clipboard text as a heap copy the caller frees with mem_free (null when empty or on failure); set
// copies the text to the clipboard.
char *window_clipboard_get(void);
void window_clipboard_set(const char *text);

// The Vulkan instance extensions the window's surface needs: a new heap array of the names (owned by the
// platform layer, valid while video is up) that the caller frees with mem_free; its count in count.
// Null with count 0 on failure; the platform's reason is in error.
const char **window_vulkan_extensions_alloc(game_window_t *window, uint32_t *count, char *error, size_t error_capacity);
// Makes a Vulkan surface for the window; false (reason in error) on failure.
bool window_vulkan_surface_create(game_window_t *window, VkInstance instance, VkSurfaceKHR *surface, char *error,
                                  size_t error_capacity);
// The drawable size in pixels as the platform reports it now.
void window_pixel_size_query(game_window_t *window, int32_t *width, int32_t *height);

// The primary display; false with the platform's reason in error when there is none or no desktop mode.
bool window_display_primary_get(window_display_info_t *out, char *error, size_t error_capacity);
