// The UI core: the single entry point of the client UI.
//
// It owns the process-wide record g_ui, a bounded cross-thread mailbox through which every other thread asks
// the UI to do something, the per-frame UI callback (installed with graphics_ui_draw_set) that the graphics
// frame runs on the main thread between the ImGui frame begin and the Vulkan frame, the loading status and
// the alert box, menu mode (whether the UI owns cursor and keyboard), the UI's virtual game pointer, and a
// registry of window handles that any thread may ask which windows are open.
//
// Threads: all drawing, screens, windows and every field of g_ui but the mailbox and the registry belong to
// the main thread. The posting functions and the registry functions may run on any thread; each takes only
// its own mutex (mailbox or registry), never both, so there is no lock order between them. The drain holds
// the mailbox mutex only to detach the queue; messages are handled unlocked, so a handler may post again
// (handled the next frame).
//
// The mailbox holds at most UI_MAILBOX_MAX messages: a post into a full mailbox drops (and frees) the oldest
// message with a warning throttled to one per 5 s, so a stalled main thread cannot grow memory and a poster
// never waits. Handles are never reused during a run; 0 means no window.
//
// Modules built above the core (window manager, window scripts, chat, tooltip, console window, HUD, widget
// registry, UI commands) and what the core reads from the renderer and the shell reach it through the service
// table ui_services_t: each slot is optional, and an empty slot means that service is not part of this
// program (the core then skips that step). Log tag "UI".
#pragma once

#include "engine/logger.h"
#include "engine/platform/thread.h"

#include <cstddef>
#include <cstdint>

struct graphics_t;

constexpr uint32_t UI_MAILBOX_MAX = 256;
constexpr size_t UI_MSG_TEXT_MAX = 256;
constexpr size_t UI_WINDOW_KEY_MAX = 128;

enum ui_msg_type_t : uint32_t {
    UI_MSG_OPEN = 0,
    UI_MSG_CLOSE = 1,
    UI_MSG_MOVE = 2,
    UI_MSG_ALERT = 3,
    UI_MSG_APP_INIT = 4,
    UI_MSG_ASSETS_LOADED = 5,
    UI_MSG_CONFIG_CHANGED = 6,
    UI_MSG_LOCALE_CHANGED = 7,
    UI_MSG_LOADING = 8,
    UI_MSG_CONNECTION = 9,
    UI_MSG_LAUNCHER = 10,
    UI_MSG_CONSOLE = 11,
    UI_MSG_RENDERER_READY = 12,
    UI_MSG_MENU_KEY = 13,
    UI_MSG_MENU_MODE = 14,
    UI_MSG_ITEM_BROWSER = 15,
    UI_MSG_HOTBAR_NOTICE = 16,
    UI_MSG_TOGGLE_KEY = 17,
    UI_MSG_CLOSE_KEY = 18,
    UI_MSG_MENU_OVERLAY = 19,
    UI_MSG_TYPE_COUNT = 20,
};

// Flags of UI_MSG_OPEN.
constexpr uint8_t UI_OPEN_HAS_POSITION = 1;
constexpr uint8_t UI_OPEN_HAS_SIZE = 2;

// One mailbox message: a zeroed heap record owned by the mailbox from enqueue until the drain frees it.
struct ui_msg_t {
    uint32_t type; // ui_msg_type_t
    uint64_t handle;
    float a; // x, progress or value
    float b; // y
    float w, h;
    uint8_t flags; // OPEN: UI_OPEN_*; CONNECTION: the state; LAUNCHER: ended
    uint8_t code;  // connection reason
    char text[UI_MSG_TEXT_MAX];
    char *seed; // OPEN: an owned copy of a JSON object text, else null
    ui_msg_t *next;
};

// Optional placement of a window being opened.
struct ui_window_placement_t {
    uint8_t has_position;
    float x, y;
    uint8_t has_size;
    float w, h;
};

// One entry of the window-handle registry.
struct ui_window_snapshot_t {
    uint64_t handle;
    char key[UI_WINDOW_KEY_MAX]; // the window definition's asset key
    uint8_t open;
};

// The UI core's process-wide record; zeroed at init and at shutdown.
struct ui_state_t {
    graphics_t *graphics;
    uint8_t initialised;
    uint8_t app_ready;
    uint8_t launcher_pending;
    char pending_status_key[64];
    uint8_t assets_loaded; // set by the first UI_MSG_ASSETS_LOADED, never cleared
    uint8_t commands_registered;
    uint64_t asset_generation; // raised by asset loads, configuration and language changes
    char loading_status[256];
    float loading_progress; // 0..1, or -1 for an indeterminate bar
    char alert_text[256];
    uint8_t alert_open;
    uint8_t menu_mode;     // the UI owns cursor and keyboard (stored atomically: console scripts read it)
    uint8_t menu_overlay;  // the pause overlay is wanted
    uint8_t window_opened; // one-frame flag, set by the window manager
    uint8_t menu_request;
    uint8_t previous_overlay, previous_chat, previous_request;
    uint8_t game_pointer_claimed;
    float game_pointer_x, game_pointer_y;
    thread_mutex_t mailbox_mutex;
    ui_msg_t *mailbox_head;
    ui_msg_t *mailbox_tail;
    uint64_t mailbox_count;
    thread_mutex_t registry_mutex;
    ui_window_snapshot_t *registry_entries;
    uint64_t registry_count;
    uint64_t registry_capacity;
    uint64_t handle_counter;
    uint32_t window_open_type, window_close_type;
    uint64_t listeners[10];
    // The console key's direct input listener (0 without one) and the frames the keyboard has been claimed
    // since the console was asked for (see input_keyboard_claim_set).
    uint64_t console_key_listener;
    uint32_t keyboard_claim_frames;
};

// Frames the keyboard stays claimed after the console was asked for when no text field took it.
constexpr uint32_t UI_KEYBOARD_CLAIM_FRAMES = 4;

extern ui_state_t g_ui;

// Services of the modules above the core and of the layers it may not include. Every slot may be null.
struct ui_services_t {
    // window manager
    bool (*window_open_ex)(const char *key, uint64_t handle, const ui_window_placement_t *placement, const char *seed);
    uint64_t (*window_open)(const char *key);
    void (*window_close)(uint64_t handle);
    void (*window_move)(uint64_t handle, float x, float y);
    void (*window_close_by_key)(const char *key);
    void (*window_screen_sync)(const char *screen);
    void (*window_render_all)(void);
    uint32_t (*window_open_count)(void);
    void (*window_close_unscreened)(void);
    bool (*window_close_front)(void);
    void (*window_destroy_all)(void);
    void (*windows_cache_drop)(void);
    // window scripts, console window, chat, look-at tooltip, HUD, widget types, UI console commands
    void (*lua_pump)(void);
    void (*lua_shutdown)(void);
    void (*console_shutdown)(void);
    bool (*chat_init)(void);
    void (*chat_shutdown)(void);
    void (*chat_close)(void);
    bool (*chat_active)(void);
    bool (*tooltip_init)(void);
    void (*tooltip_shutdown)(void);
    void (*hotbar_notice_set)(const char *text);
    void (*widgets_register)(void);
    bool (*commands_register)(void);
    // renderer and shell
    bool (*renderer_waiting_for_terrain)(void);
    bool (*launcher_pending)(void);
    bool (*updater_prompt_take)(void);
};

// Installs the service table (copied); null clears it. Main thread, before ui_init or between frames.
void ui_services_set(const ui_services_t *services);
const ui_services_t *ui_services_get(void);

// ---- lifecycle (main thread)

// Starts the UI on the graphics object; true when it runs (also when it already did), false for null.
bool ui_init(graphics_t *graphics);
// Tears everything down; nothing when the UI was never initialised.
void ui_shutdown(void);
// The per-frame callback; installed by ui_init, public so a headless ImGui context can run it in tests.
void _ui_draw(graphics_t *graphics, void *user);

// ---- posting (any thread)

void _ui_mailbox_push(ui_msg_type_t type, uint64_t handle, const char *text, float a, float b);
void _ui_mailbox_push_open(uint64_t handle, const char *key, const ui_window_placement_t *placement, const char *seed);
void ui_alert_show(const char *text);
void ui_loading_status_set(const char *text);
void ui_menu_mode_request(bool on);
// connecting: the loading screen shows the connecting status; otherwise it is left and a non-empty text is
// shown as an alert.
void ui_session_pending_set(bool connecting, const char *text);
// Number of messages waiting (any thread).
uint64_t ui_mailbox_count(void);

// ---- window-handle registry (any thread)

uint64_t _ui_window_handle_reserve(const char *key);
void _ui_snapshot_open_mark(uint64_t handle, const char *key);
void _ui_snapshot_remove(uint64_t handle);
bool ui_window_is_open(uint64_t handle);
uint64_t ui_window_list(uint64_t *out, uint64_t cap);
bool ui_window_key_get(uint64_t handle, char *dst, uint64_t size);
bool _ui_window_open_by_key(const char *key);

// ---- menu mode and game pointer (main thread)

bool ui_menu_mode_active(void);
void ui_menu_mode_exit(void);
// Claims the keyboard for a text field that is about to take the focus (see input_keyboard_claim_set): from the
// direct input listener of a key that opens a window taking text, and from a command line whose Return took its
// focus away until it takes it back. The claim ends at the end of the frame in which a text field holds the focus,
// of a frame after which the UI no longer owns the keyboard, or a few frames later when no field took it.
void ui_keyboard_claim(void);
void _ui_game_pointer_claim(float x, float y);
void _ui_game_pointer_release(void);
bool ui_game_pointer_active(void);
bool _ui_game_pointer_get(float *x, float *y);
void ui_game_pointer_move(float dx, float dy);

// Translation of a locale key; the key itself when the locale is not running or has no translation.
const char *ui_tr(const char *key);
