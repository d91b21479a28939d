/*
 * Runs the client's UI frame and is the way for other threads to reach it. Event listeners and
 * posting functions turn requests into messages in a bounded mailbox; _ui_draw drains it on the
 * main thread, applies each message to g_ui, the screens and the service callbacks, and then
 * draws. A second mutex guards a registry of window handles that can be queried while windows are
 * still waiting to open. Each frame ends by deciding whether the UI or the game owns cursor and
 * keyboard. ui_services_set comes before ui_init, which reads the callbacks, and ui_shutdown takes
 * things down in a fixed order.
 */
#include "ui/ui.h"

#include "client/audio.h"
#include "client/graphics.h"
#include "client/imgui_layer.h"
#include "client/input.h"
#include "console/assets.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "net/client.h"
#include "ui/screen.h"
#include "ui/ui_draw.h"
#include "ui/ui_texture.h"
#include "ui/ui_theme.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstring>

// The mailbox fields are guarded by mailbox_mutex and the registry fields by registry_mutex; the
// initialised flag is read and written atomically. ui_init and ui_shutdown zero the whole
// structure.
ui_state_t g_ui;

namespace {

const char *const TAG = "UI";

// A copy of the caller's table. Null entries mean that the part is absent, hence the check before
// the calls. It is not part of g_ui, so it outlives ui_shutdown and serves a later ui_init.
ui_services_t s_services;
logger_throttle_t s_drop_throttle;

// Screen-window sync state: the screen and asset generation of the last sync.
bool s_synced_once = false;
// -1 matches no screen kind, so the first comparison in _ui_draw always differs.
int32_t s_synced = -1;
uint64_t s_synced_assets = 0;
// The alert box is placed each time it opens.
bool s_alert_was_open = false;

// Indexed by the UI_SCREEN_ values, so the order must follow that enum.
const char *const k_screen_names[4] = {"loading", "welcome", "menu", "main"};
const char *const k_item_browser = "base:ui/item_browser_window";

// Posting and registry calls may come from any thread: they read the flag atomically. Posts racing ui_shutdown
// itself are the callers' to avoid (the listeners are removed and drained before the mailbox goes).
bool _ready() {
    // Pairs with the release store in ui_init: a thread that sees the flag set also sees the
    // initialised mutexes.
    return __atomic_load_n(&g_ui.initialised, __ATOMIC_ACQUIRE) != 0;
}

// ---- mailbox

void _msg_free(ui_msg_t *msg) {
    // The message owns its seed, so both go together.
    if (msg) {
        mem_free(msg->seed);
        mem_free(msg);
    }
}

void _reservation_drop(uint64_t handle);

// Takes ownership of the message. When the mailbox is full the oldest message makes room, so the
// newest request gets through and a stalled main thread cannot make the queue grow without bound.
void _ui_mailbox_enqueue(ui_msg_t *msg) {
    uint64_t dropped_open = 0;
    thread_mutex_lock(&g_ui.mailbox_mutex);
    if (g_ui.mailbox_count >= UI_MAILBOX_MAX && g_ui.mailbox_head) {
        ui_msg_t *oldest = g_ui.mailbox_head;
        g_ui.mailbox_head = oldest->next;
        // When the dropped message was also the last one, the tail must go too, or the append
        // below would write into freed memory.
        if (!g_ui.mailbox_head) {
            g_ui.mailbox_tail = nullptr;
        }
        --g_ui.mailbox_count;
        // The type and handle are read before the message is freed, because the log line and the
        // reservation still need them.
        int type = static_cast<int>(oldest->type);
        if (oldest->type == UI_MSG_OPEN) {
            dropped_open = oldest->handle;
        }
        _msg_free(oldest);
        logger_log_throttled(&s_drop_throttle, 5000, LOG_WARN, TAG,
                             "UI mailbox full; dropping the oldest message (type %d) — main thread not draining", type);
    }
    msg->next = nullptr;
    if (g_ui.mailbox_tail) {
        g_ui.mailbox_tail->next = msg;
    } else {
        g_ui.mailbox_head = msg;
    }
    g_ui.mailbox_tail = msg;
    ++g_ui.mailbox_count;
    thread_mutex_unlock(&g_ui.mailbox_mutex);
    // Done after the unlock, so the mailbox and registry mutexes are not held at the same time and
    // no lock order arises between them.
    if (dropped_open != 0) {
        // The window of a dropped open request never opens: its reserved handle goes too.
        _reservation_drop(dropped_open);
    }
}

ui_msg_t *_msg_new(ui_msg_type_t type, uint64_t handle, const char *text, float a, float b) {
    // Posting before ui_init (or after ui_shutdown) has no mailbox to post to.
    if (!_ready()) {
        return nullptr;
    }
    // Zeroed memory gives flags, code, size and seed their defaults, so callers set just what
    // their message type uses.
    ui_msg_t *msg = static_cast<ui_msg_t *>(mem_calloc(1, sizeof(ui_msg_t)));
    if (!msg) {
        return nullptr;
    }
    msg->type = type;
    msg->handle = handle;
    msg->a = a;
    msg->b = b;
    // The text is copied into the fixed field of the message, so the caller's buffer may go as
    // soon as the post returns.
    string_copy(msg->text, text, sizeof(msg->text));
    return msg;
}

// ---- screens and status helpers

void _status_set(const char *text, float progress) {
    string_copy(g_ui.loading_status, text, sizeof(g_ui.loading_status));
    // A progress below 0 makes the loading screen show the sliding segment instead of a filled
    // bar.
    g_ui.loading_progress = progress;
}

// There is a single alert: a new one replaces the text of one that is still open.
void _alert(const char *text) {
    string_copy(g_ui.alert_text, text, sizeof(g_ui.alert_text));
    g_ui.alert_open = 1;
}

void _close_all_with_key(const char *key) {
    if (s_services.window_close_by_key) {
        s_services.window_close_by_key(key);
    }
}

void _open_key(const char *key) {
    if (s_services.window_open) {
        s_services.window_open(key);
    }
}

// Menu mode is written on the main thread and read by console scripts on their worker threads: stored atomically.
void _menu_mode_set(uint8_t on) {
    __atomic_store_n(&g_ui.menu_mode, on, __ATOMIC_RELAXED);
}

bool _chat_active() {
    return s_services.chat_active && s_services.chat_active();
}

// The game takes cursor and keyboard back: the chat box closes, and so do the windows that made the menu mode
// (a window left open would stay on screen, out of the player's reach, until menu mode came back).
void _menu_exit() {
    // Clearing the request and the overlay matters beyond this frame: _menu_bookkeeping reacts to
    // their change from off to on, so a value left set would hide the next request.
    g_ui.menu_request = 0;
    _menu_mode_set(0);
    g_ui.menu_overlay = 0;
    if (s_services.chat_close) {
        s_services.chat_close();
    }
    if (s_services.window_close_unscreened) {
        s_services.window_close_unscreened();
    }
}

void _theme_load() {
    // When the theme cannot be reloaded, the applied colours and fonts stay as they are.
    if (!ui_theme_reload()) {
        return;
    }
    ui_theme_apply();
    graphics_fonts_t fonts;
    memset(&fonts, 0, sizeof(fonts));
    // The position in this list is the font slot passed to the graphics side, so the order must
    // not change by itself.
    static const char *const slots[GRAPHICS_FONT_SLOTS] = {"body", "bold", "mono", "mono_bold"};
    for (uint32_t i = 0; i < GRAPHICS_FONT_SLOTS; ++i) {
        ui_theme_font_get(slots[i], fonts.keys[i], sizeof(fonts.keys[i]), &fonts.sizes[i]);
    }
    if (g_ui.graphics) {
        graphics_fonts_set(g_ui.graphics, &fonts);
    }
}

void _handle_connection(const ui_msg_t *msg) {
    // A connection report replaces the launcher's waiting state, so a later app-init message no
    // longer restores the launcher's status line.
    g_ui.launcher_pending = 0;
    uint8_t state = msg->flags;
    // States 1 to 4 are the stages of joining. A text in the message is used as the translation
    // key in place of the stage's own.
    if (state >= 1 && state <= 4) {
        static const char *const stages[5] = {"", "base:loading.connecting", "base:loading.handshake",
                                              "base:loading.awaiting_server", "base:loading.downloading_assets"};
        ui_screen_replace(UI_SCREEN_LOADING);
        _status_set(ui_tr(msg->text[0] ? msg->text : stages[state]), msg->a);
        return;
    }
    // Changes the status line but not the screen; the move to the main screen comes with
    // UI_MSG_RENDERER_READY.
    if (state == 5) {
        _status_set(ui_tr("base:loading.finalizing"), -1.0f);
        return;
    }
    // The remaining states end up at the menu: the status is cleared, the overlay flag falls and
    // the item browser is closed before the fade starts.
    _status_set("", -1.0f);
    g_ui.menu_overlay = 0;
    _close_all_with_key(k_item_browser);
    ui_screen_replace(UI_SCREEN_MENU);
    static const char *const reasons[6] = {nullptr,
                                           "base:ui.connect.version_mismatch",
                                           "base:ui.connect.server_full",
                                           "base:ui.connect.banned",
                                           "base:ui.connect.rejected",
                                           "base:ui.connect.wrong_password"};
    // A known code takes precedence over the message's text, and the range check keeps the index
    // within the table. Code 0 with an empty text returns to the menu without an alert.
    if (msg->code >= 1 && msg->code <= 5) {
        _alert(ui_tr(reasons[msg->code]));
    } else if (msg->text[0]) {
        _alert(msg->text);
    }
}

// Borrows the message, which _mailbox_drain frees afterwards. A message whose service callback is
// absent has no effect.
void _handle(const ui_msg_t *msg) {
    switch (msg->type) {
    case UI_MSG_OPEN: {
        ui_window_placement_t placement;
        memset(&placement, 0, sizeof(placement));
        // Position and size have their own flags, because 0 is a valid coordinate and cannot stand
        // for "not given".
        placement.has_position = (msg->flags & UI_OPEN_HAS_POSITION) ? 1 : 0;
        placement.x = msg->a;
        placement.y = msg->b;
        placement.has_size = (msg->flags & UI_OPEN_HAS_SIZE) ? 1 : 0;
        placement.w = msg->w;
        placement.h = msg->h;
        if (s_services.window_open_ex) {
            s_services.window_open_ex(msg->text, msg->handle, &placement, msg->seed);
        }
        break;
    }
    case UI_MSG_CLOSE:
        if (s_services.window_close) {
            s_services.window_close(msg->handle);
        }
        break;
    case UI_MSG_MOVE:
        if (s_services.window_move) {
            s_services.window_move(msg->handle, msg->a, msg->b);
        }
        break;
    case UI_MSG_ALERT:
        _alert(msg->text);
        break;
    case UI_MSG_APP_INIT: {
        g_ui.app_ready = 1;
        char *name = config_string_get("player.name");
        bool named = name && name[0];
        mem_free(name);
        // While a launcher or join is pending the loading screen stays. Otherwise the start screen
        // is chosen just when loading is still current, so a screen reached earlier is not
        // replaced.
        if (g_ui.launcher_pending) {
            _status_set(ui_tr(g_ui.pending_status_key), -1.0f);
        } else if (ui_screen_current() == UI_SCREEN_LOADING) {
            ui_screen_replace(named ? UI_SCREEN_MENU : UI_SCREEN_WELCOME);
        }
        break;
    }
    case UI_MSG_ASSETS_LOADED:
        g_ui.assets_loaded = 1;
        // Pictures and window caches from the earlier assets go first. The raised generation then
        // makes _ui_draw synchronise the windows again in this same frame, since the drain comes
        // before the drawing.
        ui_screen_textures_drop();
        if (s_services.windows_cache_drop) {
            s_services.windows_cache_drop();
        }
        ui_textures_drop();
        ++g_ui.asset_generation;
        _theme_load();
        break;
    case UI_MSG_CONFIG_CHANGED:
    case UI_MSG_LOCALE_CHANGED:
        // Texts and settings may appear in any window, so raising the generation makes _ui_draw
        // call the window sync even though the screen is the same.
        ++g_ui.asset_generation;
        break;
    case UI_MSG_LOADING:
        _status_set(msg->text, msg->a);
        break;
    case UI_MSG_CONNECTION:
        _handle_connection(msg);
        break;
    case UI_MSG_LAUNCHER:
        // Zero flags mean that something is starting and the text is a translation key. Otherwise
        // the wait is over and the text, if there is one, is shown as it stands.
        if (!msg->flags) {
            string_copy(g_ui.pending_status_key, msg->text, sizeof(g_ui.pending_status_key));
            g_ui.launcher_pending = 1;
            ui_screen_replace(UI_SCREEN_LOADING);
            _status_set(ui_tr(g_ui.pending_status_key), -1.0f);
        } else {
            g_ui.launcher_pending = 0;
            _status_set("", -1.0f);
            // Before app init the screen is left alone, because UI_MSG_APP_INIT still has to
            // choose between menu and welcome.
            if (g_ui.app_ready && ui_screen_current() == UI_SCREEN_LOADING) {
                ui_screen_replace(UI_SCREEN_MENU);
            }
            if (msg->text[0]) {
                _alert(msg->text);
            }
        }
        break;
    case UI_MSG_CONSOLE:
        if (!(s_services.window_open && s_services.window_open("base:ui/console_window"))) {
            input_keyboard_claim_set(false); // nothing will take what was typed: the game has its keys back
        }
        break;
    case UI_MSG_RENDERER_READY:
        // Acts just while loading is the current or coming screen. If the join has failed
        // meanwhile and the menu is on its way, a late ready event does not pull the player into
        // the world.
        if (ui_screen_current() == UI_SCREEN_LOADING) {
            _status_set("", -1.0f);
            ui_screen_replace(UI_SCREEN_MAIN);
        }
        break;
    case UI_MSG_MENU_KEY:
        if (ui_screen_current() == UI_SCREEN_MAIN) {
            if (g_ui.menu_mode) {
                // One press closes one window, the one in front (Controls opened from the pause menu goes, the
                // pause menu stays); with none open the game takes the cursor back.
                if (!(s_services.window_close_front && s_services.window_close_front())) {
                    _menu_exit();
                }
            } else {
                // Sets the flag and leaves the mode itself to _menu_bookkeeping, which sees the
                // change at the end of this frame and turns menu mode on.
                g_ui.menu_overlay = 1;
            }
        }
        break;
    case UI_MSG_MENU_MODE:
        // A request to turn the mode on is remembered on any screen. Turning it off needs the main
        // screen, since the others keep menu mode on anyway.
        if (msg->a != 0.0f) {
            g_ui.menu_request = 1;
        } else if (ui_screen_current() == UI_SCREEN_MAIN) {
            _menu_exit();
        }
        break;
    case UI_MSG_ITEM_BROWSER:
        if (ui_screen_current() == UI_SCREEN_MAIN) {
            if (_ui_window_open_by_key(k_item_browser)) {
                _close_all_with_key(k_item_browser);
            } else {
                _open_key(k_item_browser);
            }
        }
        break;
    case UI_MSG_HOTBAR_NOTICE:
        if (s_services.hotbar_notice_set) {
            s_services.hotbar_notice_set(msg->text);
        }
        break;
    case UI_MSG_TOGGLE_KEY:
        // The same message opens or closes, decided when it is handled and not when it was posted,
        // so two presses in one frame undo each other in order.
        if (_ui_window_open_by_key(msg->text)) {
            _close_all_with_key(msg->text);
        } else {
            _open_key(msg->text);
        }
        break;
    case UI_MSG_CLOSE_KEY:
        _close_all_with_key(msg->text);
        break;
    case UI_MSG_MENU_OVERLAY:
        // Off is accepted everywhere, on just on the main screen.
        g_ui.menu_overlay = (msg->a != 0.0f && ui_screen_current() == UI_SCREEN_MAIN) ? 1 : 0;
        break;
    default:
        break; // unknown kinds are dropped
    }
}

// Detaches the whole list under the lock and handles it unlocked, in posting order. Handlers may
// therefore post without a deadlock; what they post waits for the next drain.
void _mailbox_drain() {
    thread_mutex_lock(&g_ui.mailbox_mutex);
    ui_msg_t *msg = g_ui.mailbox_head;
    g_ui.mailbox_head = nullptr;
    g_ui.mailbox_tail = nullptr;
    g_ui.mailbox_count = 0;
    thread_mutex_unlock(&g_ui.mailbox_mutex);
    while (msg) {
        ui_msg_t *next = msg->next;
        _handle(msg);
        _msg_free(msg);
        msg = next;
    }
}

// ---- event listeners (event-bus thread: validate and post only)

void _ui_app_init_handle(const event_t *, void *) {
    // The flag is set before the attempt, so the registration runs at most once per ui_init and is
    // not repeated after a failure.
    if (!g_ui.commands_registered && s_services.commands_register) {
        g_ui.commands_registered = 1;
        if (!s_services.commands_register()) {
            logger_log(LOG_WARN, TAG, "Failed to register the Window.* console commands");
        }
    }
    _ui_mailbox_push(UI_MSG_APP_INIT, 0, nullptr, 0.0f, 0.0f);
}

void _ui_load_progress_handle(const event_t *event, void *) {
    const char *data = static_cast<const char *>(event->data);
    // The payload is two 32-bit counts followed by a terminated string. Nine bytes, with an empty
    // string, is the smallest size accepted.
    if (!data || event->size <= 8 || data[event->size - 1] != '\0') {
        return;
    }
    uint32_t done = 0;
    uint32_t total = 0;
    // Copied byte by byte because the event data need not be aligned for 32-bit reads.
    memcpy(&done, data, 4);
    memcpy(&total, data + 4, 4);
    char text[UI_MSG_TEXT_MAX];
    snprintf(text, sizeof(text), "Loading %u/%u: %s", done, total, data + 8);
    // 3 of 12 gives 0.25. A total of 0 gives 0, which avoids the division and shows an empty bar
    // rather than the sliding segment.
    float progress = total ? static_cast<float>(done) / static_cast<float>(total) : 0.0f;
    _ui_mailbox_push(UI_MSG_LOADING, 0, text, progress, 0.0f);
}

void _ui_load_finished_handle(const event_t *, void *) {
    _ui_mailbox_push(UI_MSG_ASSETS_LOADED, 0, nullptr, 0.0f, 0.0f);
    // Posted after the assets message, so it is handled later and wipes the last "Loading n/m"
    // line.
    ui_loading_status_set("");
}

void _ui_locale_changed_handle(const event_t *, void *) {
    _ui_mailbox_push(UI_MSG_LOCALE_CHANGED, 0, nullptr, 0.0f, 0.0f);
}

void _ui_config_changed_handle(const event_t *, void *) {
    _ui_mailbox_push(UI_MSG_CONFIG_CHANGED, 0, nullptr, 0.0f, 0.0f);
}

void _ui_renderer_ready_handle(const event_t *, void *) {
    _ui_mailbox_push(UI_MSG_RENDERER_READY, 0, nullptr, 0.0f, 0.0f);
}

void _ui_app_error_handle(const event_t *event, void *) {
    const char *data = static_cast<const char *>(event->data);
    // The last byte must be the terminator, because ui_alert_show reads the data as a string.
    if (!data || event->size == 0 || data[event->size - 1] != '\0') {
        return;
    }
    ui_alert_show(data);
}

void _ui_connection_handle(const event_t *event, void *) {
    // A larger payload is accepted and its extra bytes are ignored.
    if (!event->data || event->size < sizeof(net_connection_event_t)) {
        return;
    }
    net_connection_event_t connection;
    memcpy(&connection, event->data, sizeof(connection));
    // Terminates the local copy, so an unterminated text in the event cannot be read past its end.
    connection.text[sizeof(connection.text) - 1] = '\0';
    ui_msg_t *msg = _msg_new(UI_MSG_CONNECTION, 0, connection.text, connection.progress, 0.0f);
    if (msg) {
        msg->flags = connection.state;
        msg->code = connection.reason_code;
        _ui_mailbox_enqueue(msg);
    }
}

void _ui_input_action_handle(const event_t *event, void *) {
    const uint8_t *data = static_cast<const uint8_t *>(event->data);
    // Byte 0 selects the action. A zero in byte 1 is ignored, so one press followed by its release
    // posts one message.
    if (!data || event->size < 2 || !data[1]) {
        return;
    }
    switch (data[0]) {
    case 9:
        _ui_mailbox_push(UI_MSG_MENU_KEY, 0, nullptr, 0.0f, 0.0f);
        break;
    case 10:
        // With the console key's direct listener (the windowed client) the console was asked for there.
        if (!g_ui.console_key_listener) {
            _ui_mailbox_push(UI_MSG_CONSOLE, 0, nullptr, 0.0f, 0.0f);
        }
        break;
    case 18:
        _ui_mailbox_push(UI_MSG_ITEM_BROWSER, 0, nullptr, 0.0f, 0.0f);
        break;
    default:
        break;
    }
}

// The console key, seen on the main thread while its event is still being processed: the keyboard is
// claimed before the next key of the same batch, so that what is typed right after the key reaches the
// console's field however many frames the window takes to open and focus it.
void _ui_console_key(void *, bool down, void *) {
    if (!down) {
        return;
    }
    ui_keyboard_claim();
    // The window is not opened from here but in the next drain, where the claim is given back if
    // the opening fails.
    _ui_mailbox_push(UI_MSG_CONSOLE, 0, nullptr, 0.0f, 0.0f);
}

} // namespace

void ui_keyboard_claim(void) {
    input_keyboard_claim_set(true);
    // Starts the countdown of _keyboard_claim_update afresh, so a second press gets the full
    // waiting time again.
    g_ui.keyboard_claim_frames = 0;
}

namespace {

// End of a frame, after the menu-mode bookkeeping: the claim ends once a text field has the keyboard, when the UI
// no longer owns the keyboard (a line said in the chat closed its box), or a few frames after the window was asked
// for when none took it.
void _keyboard_claim_update() {
    if (!input_keyboard_claimed()) {
        return;
    }
    // The counter goes up just when the first two tests are false. With a limit of N the claim
    // survives N frame ends and is dropped at the next one.
    if (imgui_layer_text_field_active() || !g_ui.menu_mode || ++g_ui.keyboard_claim_frames > UI_KEYBOARD_CLAIM_FRAMES) {
        input_keyboard_claim_set(false);
    }
}

void _ui_launch_handle(const event_t *event, void *) {
    const char *data = static_cast<const char *>(event->data);
    // One byte for failure and 128 bytes of text, so 129 is the smallest size accepted. The text
    // is copied with one extra byte for the terminator, as it may fill all 128.
    if (!data || event->size <= 128) {
        return;
    }
    uint8_t failed = static_cast<uint8_t>(data[0]);
    char message[129];
    memcpy(message, data + 1, 128);
    message[128] = '\0';
    ui_msg_t *msg = _msg_new(UI_MSG_LAUNCHER, 0, failed ? message : "base:loading.starting_server", 0.0f, 0.0f);
    if (msg) {
        msg->flags = failed ? 1 : 0;
        _ui_mailbox_enqueue(msg);
    }
}

struct _listener_spec_t {
    const char *type;
    event_listener_fn fn;
};

// The count of 10 is repeated in the loop of ui_init, which also stores one id per entry in
// g_ui.listeners; a new entry must fit all three.
const _listener_spec_t k_listeners[10] = {
    {"app:init", _ui_app_init_handle},
    {"assets:load_progress", _ui_load_progress_handle},
    {"assets:load_finished", _ui_load_finished_handle},
    {"locale:changed", _ui_locale_changed_handle},
    {"config:changed", _ui_config_changed_handle},
    {"app:error", _ui_app_error_handle},
    {"net:connection", _ui_connection_handle},
    {"input:action", _ui_input_action_handle},
    {"renderer:ready", _ui_renderer_ready_handle},
    {"launcher:state", _ui_launch_handle},
};

// ---- per-frame parts

void _crosshair() {
    ImGuiViewport *vp = ImGui::GetMainViewport();
    ImVec2 c(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f);
    ImDrawList *dl = ImGui::GetForegroundDrawList();
    const float gap = 3.0f;
    const float end = 10.0f;
    const ImVec2 arms[4][2] = {{ImVec2(c.x - gap, c.y), ImVec2(c.x - end, c.y)},
                               {ImVec2(c.x + gap, c.y), ImVec2(c.x + end, c.y)},
                               {ImVec2(c.x, c.y - gap), ImVec2(c.x, c.y - end)},
                               {ImVec2(c.x, c.y + gap), ImVec2(c.x, c.y + end)}};
    // A wider dark line goes down first and a narrower light one on top, which leaves a dark rim
    // and keeps the cross visible on bright ground. The arms run from 3 to 10 pixels off the
    // centre.
    for (const auto &arm : arms) {
        dl->AddLine(arm[0], arm[1], IM_COL32(0, 0, 0, 0x82), 3.0f);
    }
    for (const auto &arm : arms) {
        dl->AddLine(arm[0], arm[1], IM_COL32(255, 255, 255, 0xDC), 1.5f);
    }
}

void _alert_box() {
    if (!g_ui.alert_open) {
        // Forgetting the open state here makes the next alert centred and focused again, wherever
        // the player had dragged the last one.
        s_alert_was_open = false;
        return;
    }
    ImGuiViewport *vp = ImGui::GetMainViewport();
    // The pivot of 0.5 puts the window's middle at the viewport's centre. It is placed once per
    // opening, so the player can move it afterwards.
    if (!s_alert_was_open) {
        ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                                ImVec2(0.5f, 0.5f));
        ImGui::SetNextWindowFocus();
    }
    // As wide as always and as tall as its wrapped text and button: a long reason is read whole, with its button
    // below it, never behind a scroll bar.
    ImGui::SetNextWindowSizeConstraints(ImVec2(420.0f, 0.0f), ImVec2(420.0f, vp->Size.y * 0.9f));
    s_alert_was_open = true;
    char title[320];
    // ImGui takes the window's identity from "###ui_alert" alone, so a change of language does not
    // make it a different window.
    snprintf(title, sizeof(title), "%s###ui_alert", ui_tr("base:errors.title"));
    // Opaque like every other window: what lies behind never shows through the message.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0x78, 0x18, 0x18, 0xFF));
    ImGui::PushStyleColor(ImGuiCol_TitleBg, IM_COL32(0x5A, 0x10, 0x10, 0xFF));
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, IM_COL32(0x5A, 0x10, 0x10, 0xFF));
    // Turned false by the title bar's close button or by the OK button, and evaluated once after
    // End.
    bool open = true;
    if (ImGui::Begin(title, &open,
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_AlwaysAutoResize)) {
        // In front of every window, also of those that open after it (the menu's, when a refused join
        // leaves the loading screen), so that its text and its button are never covered.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(g_ui.alert_text);
        ImGui::PopTextWrapPos();
        ImGui::Spacing();
        // Centres the 96-pixel button: in the 420-pixel window it starts at 162.
        ImGui::SetCursorPosX((ImGui::GetWindowWidth() - 96.0f) * 0.5f);
        ui_button_padding_push();
        if (ImGui::Button(ui_tr("base:menu.ok"), ImVec2(96.0f, 0.0f))) {
            open = false;
        }
        ui_button_padding_pop();
    }
    ImGui::End();
    ImGui::PopStyleColor(3);
    if (!open) {
        g_ui.alert_open = 0;
    }
}

void _menu_bookkeeping() {
    // Taken and cleared before the screen is checked, so a window opened on another screen does
    // not switch on menu mode later in the game.
    bool opened = g_ui.window_opened != 0;
    g_ui.window_opened = 0;
    bool chat = _chat_active();
    // Outside the main screen menu mode is always on. The previous values are still recorded, so a
    // chat or request already active on entering the game is not mistaken for a new one.
    if (ui_screen_current() != UI_SCREEN_MAIN) {
        _menu_mode_set(1);
        g_ui.menu_overlay = 0;
        g_ui.previous_overlay = 0;
        g_ui.previous_chat = chat ? 1 : 0;
        g_ui.previous_request = g_ui.menu_request;
        return;
    }
    bool overlay = g_ui.menu_overlay != 0;
    bool request = g_ui.menu_request != 0;
    uint32_t open_windows = s_services.window_open_count ? s_services.window_open_count() : 0;
    // Changes from off to on switch the mode on, not the mere presence of a window. After the
    // player has left menu mode, a window that is still open does not take the cursor back.
    if (opened || (overlay && !g_ui.previous_overlay) || (chat && !g_ui.previous_chat) ||
        (request && !g_ui.previous_request)) {
        _menu_mode_set(1);
    } else if (open_windows == 0 && !chat && !overlay && !request) {
        _menu_mode_set(0);
    }
    g_ui.previous_overlay = overlay ? 1 : 0;
    g_ui.previous_chat = chat ? 1 : 0;
    g_ui.previous_request = request ? 1 : 0;
}

} // namespace

// ---- services

void ui_services_set(const ui_services_t *services) {
    if (services) {
        // The table is copied, so the caller's structure need not live on; null removes all
        // callbacks.
        s_services = *services;
    } else {
        memset(&s_services, 0, sizeof(s_services));
    }
}

const ui_services_t *ui_services_get(void) {
    return &s_services;
}

const char *ui_tr(const char *key) {
    if (!key) {
        return "";
    }
    const char *text = locale_get(key);
    // A key without a translation is returned itself, so a missing text is visible on screen and
    // the result is never null.
    return text ? text : key;
}

// ---- posting

void _ui_mailbox_push(ui_msg_type_t type, uint64_t handle, const char *text, float a, float b) {
    // Posting is fire and forget: before ui_init, after ui_shutdown or without memory the message
    // is dropped silently.
    ui_msg_t *msg = _msg_new(type, handle, text, a, b);
    if (msg) {
        _ui_mailbox_enqueue(msg);
    }
}

void _ui_mailbox_push_open(uint64_t handle, const char *key, const ui_window_placement_t *placement, const char *seed) {
    ui_msg_t *msg = _msg_new(UI_MSG_OPEN, handle, key, 0.0f, 0.0f);
    if (!msg) {
        return;
    }
    // A missing part leaves its flag clear, and _handle passes that on as has_position or has_size
    // being 0.
    if (placement) {
        if (placement->has_position) {
            msg->flags |= UI_OPEN_HAS_POSITION;
            msg->a = placement->x;
            msg->b = placement->y;
        }
        if (placement->has_size) {
            msg->flags |= UI_OPEN_HAS_SIZE;
            msg->w = placement->w;
            msg->h = placement->h;
        }
    }
    if (seed && seed[0]) {
        size_t length = strlen(seed);
        // The seed may be of any length, so it gets its own allocation, which _msg_free releases
        // with the message.
        msg->seed = static_cast<char *>(mem_alloc(length + 1));
        if (!msg->seed) {
            _msg_free(msg);
            return;
        }
        memcpy(msg->seed, seed, length + 1);
    }
    _ui_mailbox_enqueue(msg);
}

void ui_alert_show(const char *text) {
    _ui_mailbox_push(UI_MSG_ALERT, 0, text, 0.0f, 0.0f);
}

void ui_loading_status_set(const char *text) {
    // The progress of -1 selects the sliding segment, since a plain status text has no known
    // amount.
    _ui_mailbox_push(UI_MSG_LOADING, 0, text, -1.0f, 0.0f);
}

void ui_menu_mode_request(bool on) {
    _ui_mailbox_push(UI_MSG_MENU_MODE, 0, nullptr, on ? 1.0f : 0.0f, 0.0f);
}

void ui_session_pending_set(bool connecting, const char *text) {
    // Uses the launcher's message with the flag inverted: 0 while connecting, 1 when it is over.
    // With connecting false and an empty text, a loading screen gives way to the menu without an
    // alert, once the app is ready.
    ui_msg_t *msg = _msg_new(UI_MSG_LAUNCHER, 0, connecting ? "base:loading.connecting" : text, 0.0f, 0.0f);
    if (msg) {
        msg->flags = connecting ? 0 : 1;
        _ui_mailbox_enqueue(msg);
    }
}

uint64_t ui_mailbox_count(void) {
    if (!_ready()) {
        return 0;
    }
    thread_mutex_lock(&g_ui.mailbox_mutex);
    uint64_t count = g_ui.mailbox_count;
    thread_mutex_unlock(&g_ui.mailbox_mutex);
    return count;
}

// ---- window-handle registry

namespace {

// The index of the handle's entry, or count when absent. Registry mutex held.
uint64_t _entry_find(uint64_t handle) {
    for (uint64_t i = 0; i < g_ui.registry_count; ++i) {
        if (g_ui.registry_entries[i].handle == handle) {
            return i;
        }
    }
    // The count is the sign for "absent", so callers compare the index with registry_count before
    // using it.
    return g_ui.registry_count;
}

// Appends an entry; false when the array cannot grow. Registry mutex held.
bool _entry_append(uint64_t handle, const char *key, uint8_t open) {
    if (g_ui.registry_count == g_ui.registry_capacity) {
        // The capacity goes 0, 8, 16, 32 and so on. The pointer is replaced after the check, so a
        // failed growth leaves the existing entries usable.
        uint64_t capacity = g_ui.registry_capacity ? g_ui.registry_capacity * 2 : 8;
        void *grown = mem_realloc(g_ui.registry_entries, capacity * sizeof(ui_window_snapshot_t));
        if (!grown) {
            return false;
        }
        g_ui.registry_entries = static_cast<ui_window_snapshot_t *>(grown);
        g_ui.registry_capacity = capacity;
    }
    ui_window_snapshot_t *entry = &g_ui.registry_entries[g_ui.registry_count++];
    entry->handle = handle;
    string_copy(entry->key, key, sizeof(entry->key));
    entry->open = open;
    return true;
}

// Removes a reserved handle whose window has not opened (registry mutex not held).
void _reservation_drop(uint64_t handle) {
    thread_mutex_lock(&g_ui.registry_mutex);
    uint64_t i = _entry_find(handle);
    // An entry already marked open is kept, because its window exists. The last entry moves into
    // the gap, so the registry keeps no order and indexes are valid just while the mutex is held.
    if (i < g_ui.registry_count && !g_ui.registry_entries[i].open) {
        g_ui.registry_entries[i] = g_ui.registry_entries[g_ui.registry_count - 1];
        --g_ui.registry_count;
    }
    thread_mutex_unlock(&g_ui.registry_mutex);
}

} // namespace

uint64_t _ui_window_handle_reserve(const char *key) {
    if (!_ready()) {
        return 0;
    }
    thread_mutex_lock(&g_ui.registry_mutex);
    // Counting starts at 1, which leaves 0 free to mean "no handle".
    uint64_t handle = ++g_ui.handle_counter;
    // If the entry cannot be added the handle is still returned; _ui_snapshot_open_mark then tries
    // again when the window opens.
    _entry_append(handle, key, 0);
    thread_mutex_unlock(&g_ui.registry_mutex);
    return handle;
}

void _ui_snapshot_open_mark(uint64_t handle, const char *key) {
    if (!_ready() || handle == 0) {
        return;
    }
    thread_mutex_lock(&g_ui.registry_mutex);
    uint64_t i = _entry_find(handle);
    // A reserved handle is normally found here and turned into an open one, with the key of the
    // window that really opened.
    if (i < g_ui.registry_count) {
        string_copy(g_ui.registry_entries[i].key, key, sizeof(g_ui.registry_entries[i].key));
        g_ui.registry_entries[i].open = 1;
    } else {
        _entry_append(handle, key, 1);
    }
    thread_mutex_unlock(&g_ui.registry_mutex);
}

void _ui_snapshot_remove(uint64_t handle) {
    if (!_ready()) {
        return;
    }
    thread_mutex_lock(&g_ui.registry_mutex);
    uint64_t i = _entry_find(handle);
    // Removes the entry whether it was open or just reserved; an unknown handle is ignored. The
    // last entry fills the gap.
    if (i < g_ui.registry_count) {
        g_ui.registry_entries[i] = g_ui.registry_entries[g_ui.registry_count - 1];
        --g_ui.registry_count;
    }
    thread_mutex_unlock(&g_ui.registry_mutex);
}

bool ui_window_is_open(uint64_t handle) {
    if (!_ready()) {
        return false;
    }
    thread_mutex_lock(&g_ui.registry_mutex);
    uint64_t i = _entry_find(handle);
    // A reserved handle answers false until its window has opened.
    bool open = i < g_ui.registry_count && g_ui.registry_entries[i].open;
    thread_mutex_unlock(&g_ui.registry_mutex);
    return open;
}

uint64_t ui_window_list(uint64_t *out, uint64_t cap) {
    if (!_ready()) {
        return 0;
    }
    thread_mutex_lock(&g_ui.registry_mutex);
    // Returns the full number even when out is null or cap is smaller, so a caller can ask for the
    // size first. Reserved handles are listed as well.
    uint64_t count = g_ui.registry_count;
    if (out) {
        for (uint64_t i = 0; i < count && i < cap; ++i) {
            out[i] = g_ui.registry_entries[i].handle;
        }
    }
    thread_mutex_unlock(&g_ui.registry_mutex);
    return count;
}

bool ui_window_key_get(uint64_t handle, char *dst, uint64_t size) {
    if (!_ready()) {
        return false;
    }
    thread_mutex_lock(&g_ui.registry_mutex);
    uint64_t i = _entry_find(handle);
    bool found = i < g_ui.registry_count;
    // The destination is optional: without one the call just tells whether the handle is known.
    if (found && dst && size > 0) {
        string_copy(dst, g_ui.registry_entries[i].key, size);
    }
    thread_mutex_unlock(&g_ui.registry_mutex);
    return found;
}

bool _ui_window_open_by_key(const char *key) {
    if (!key || !_ready()) {
        return false;
    }
    // Works on a copy of at most 64 handles and takes the lock anew for each key. A handle removed
    // in between makes ui_window_key_get return false and is skipped.
    uint64_t handles[64];
    uint64_t count = ui_window_list(handles, 64);
    if (count > 64) {
        count = 64;
    }
    for (uint64_t i = 0; i < count; ++i) {
        char entry_key[UI_WINDOW_KEY_MAX];
        if (ui_window_key_get(handles[i], entry_key, sizeof(entry_key)) && strcmp(entry_key, key) == 0) {
            return true;
        }
    }
    return false;
}

// ---- menu mode and game pointer

bool ui_menu_mode_active(void) {
    return g_ui.menu_mode != 0;
}

void ui_menu_mode_exit(void) {
    // On the other screens there is nothing to leave, as _menu_bookkeeping would turn the mode on
    // again at the end of the frame.
    if (ui_screen_current() == UI_SCREEN_MAIN) {
        _menu_exit();
    }
}

void _ui_game_pointer_claim(float x, float y) {
    // The first claim sets the position. Later claims leave it alone, so repeating the claim does
    // not throw the pointer back to its starting point.
    if (!g_ui.game_pointer_claimed) {
        g_ui.game_pointer_claimed = 1;
        g_ui.game_pointer_x = x;
        g_ui.game_pointer_y = y;
    }
}

void _ui_game_pointer_release(void) {
    g_ui.game_pointer_claimed = 0;
}

bool ui_game_pointer_active(void) {
    return g_ui.game_pointer_claimed != 0;
}

bool _ui_game_pointer_get(float *x, float *y) {
    // When the pointer is not claimed the outputs are left untouched; either of them may be null.
    if (!g_ui.game_pointer_claimed) {
        return false;
    }
    if (x) {
        *x = g_ui.game_pointer_x;
    }
    if (y) {
        *y = g_ui.game_pointer_y;
    }
    return true;
}

void ui_game_pointer_move(float dx, float dy) {
    // The viewport below needs an ImGui context, and moves may arrive when there is none.
    if (!g_ui.game_pointer_claimed || !ImGui::GetCurrentContext()) {
        return;
    }
    ImGuiViewport *vp = ImGui::GetMainViewport();
    float x = g_ui.game_pointer_x + dx;
    float y = g_ui.game_pointer_y + dy;
    // Keeps the pointer within the viewport, edges included: at x = 1270 in a viewport 1280 wide
    // from 0, a move of 30 ends at 1280.
    x = x < vp->Pos.x ? vp->Pos.x : (x > vp->Pos.x + vp->Size.x ? vp->Pos.x + vp->Size.x : x);
    y = y < vp->Pos.y ? vp->Pos.y : (y > vp->Pos.y + vp->Size.y ? vp->Pos.y + vp->Size.y : y);
    g_ui.game_pointer_x = x;
    g_ui.game_pointer_y = y;
}

// ---- the frame

void _ui_draw(graphics_t *, void *) {
    // Drained first, so that what was posted before the frame already shows in it.
    _mailbox_drain();
    if (s_services.lua_pump) {
        s_services.lua_pump();
    }
    int32_t screen = ui_screen_current();
    if (screen == UI_SCREEN_LOADING && s_services.renderer_waiting_for_terrain &&
        s_services.renderer_waiting_for_terrain()) {
        // Set before ui_screen_render, which draws this line, and after the drain, so it wins over
        // a status message handled in this frame.
        _status_set(ui_tr("base:loading.waiting_terrain"), -1.0f);
    }
    ui_screen_render();
    // Asked again because drawing can change the answer: the welcome screen's continue button
    // starts a fade inside the render call.
    screen = ui_screen_current();
    // Runs on a change of screen or asset generation. Since the current screen is already the
    // fade's target, the windows change when the fade starts and not when it ends.
    if (!s_synced_once || screen != s_synced || g_ui.asset_generation != s_synced_assets) {
        if (g_ui.assets_loaded && s_services.window_screen_sync && screen >= 0 && screen < 4) {
            s_services.window_screen_sync(k_screen_names[screen]);
        }
        // Stays false until the assets are loaded, so the check comes back each frame and the
        // first real sync happens in the first frame that has them.
        s_synced_once = g_ui.assets_loaded != 0;
        s_synced = screen;
        s_synced_assets = g_ui.asset_generation;
    }
    // The order of the tests matters: the prompt is not taken before the menu is current and the
    // assets are there, so it is not used up where its window could not be shown.
    if (screen == UI_SCREEN_MENU && g_ui.assets_loaded && s_services.updater_prompt_take &&
        s_services.updater_prompt_take()) {
        _open_key("base:ui/updater_window");
    }
    if (s_services.window_render_all) {
        s_services.window_render_all();
    }
    if (screen == UI_SCREEN_MAIN && !g_ui.menu_mode) {
        _crosshair();
    }
    _alert_box();
    // Checked after the windows are drawn, when a click of this frame has already made its item
    // active.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsAnyItemActive()) {
        audio_play("base:sounds/ui/click", 4, nullptr);
    }
    _menu_bookkeeping();
    // Needs the fresh menu mode: a console window opened in this frame must have switched it on,
    // or the claim would end at once.
    _keyboard_claim_update();
}

// ---- lifecycle

bool ui_init(graphics_t *graphics) {
    // A second call changes nothing and reports success.
    if (g_ui.initialised) {
        return true;
    }
    if (!graphics) {
        return false;
    }
    logger_log(LOG_INFO, TAG, "Initializing UI");
    memset(&g_ui, 0, sizeof(g_ui));
    s_drop_throttle = {}; // a new UI warns about its own first full mailbox, whatever an earlier one dropped
    g_ui.graphics = graphics;
    // The UI starts out owning the input, as the loading screen comes first.
    _menu_mode_set(1);
    if (!thread_mutex_init(&g_ui.mailbox_mutex)) {
        return false;
    }
    // Nothing else has been set up yet, so undoing the first mutex is enough and a later ui_init
    // starts afresh.
    if (!thread_mutex_init(&g_ui.registry_mutex)) {
        thread_mutex_destroy(&g_ui.mailbox_mutex);
        return false;
    }
    ui_textures_init();
    g_ui.window_open_type = events_type_register("window:open");
    g_ui.window_close_type = events_type_register("window:close");
    // Posting is allowed from here on: the listeners below may fire at once.
    __atomic_store_n(&g_ui.initialised, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
    g_ui.pending_status_key[0] = '\0';
    // The default text for a launcher that is already pending: UI_MSG_APP_INIT shows it even if no
    // launcher message has arrived by then.
    string_copy(g_ui.pending_status_key, "base:loading.starting_server", sizeof(g_ui.pending_status_key));
    _status_set(ui_tr("base:ui.loading"), -1.0f);
    g_ui.launcher_pending = (s_services.launcher_pending && s_services.launcher_pending()) ? 1 : 0;
    // Before the event listeners, which read it: 0 where input has no console action (a client without
    // input), and the console then opens through "input:action" alone.
    g_ui.console_key_listener = input_action_listen(INPUT_ACTION_CONSOLE, _ui_console_key, nullptr, nullptr);
    for (size_t i = 0; i < 10; ++i) {
        uint32_t type = events_type_register(k_listeners[i].type);
        // A type that could not be registered leaves id 0, which ui_shutdown skips; the other
        // listeners still work.
        g_ui.listeners[i] = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, k_listeners[i].fn, nullptr);
    }
    // The tooltip and the chat are optional: a failure is logged and the UI starts without them.
    if (s_services.tooltip_init && !s_services.tooltip_init()) {
        logger_log(LOG_WARN, TAG, "Look-at tooltip unavailable");
    }
    if (s_services.chat_init && !s_services.chat_init()) {
        logger_log(LOG_WARN, TAG, "Chat unavailable");
    }
    if (s_services.widgets_register) {
        s_services.widgets_register();
    }
    s_synced_once = false;
    s_synced = -1;
    s_synced_assets = 0;
    s_alert_was_open = false;
    // The listeners may have posted already, but nothing is handled before _ui_draw runs, so the
    // first messages find the loading screen on the stack.
    ui_screen_push(UI_SCREEN_LOADING);
    // Input and the frame loop ask the UI whether it owns cursor and keyboard.
    input_menu_mode_source_set(ui_menu_mode_active);
    // Set last, when the state that a frame reads is complete.
    graphics_ui_draw_set(graphics, _ui_draw, nullptr);
    return true;
}

void ui_shutdown(void) {
    if (!g_ui.initialised) {
        return;
    }
    logger_log(LOG_INFO, TAG, "Shutting down UI");
    // No further frame may start while its parts are being taken down, so the draw callback goes
    // first.
    graphics_ui_draw_set(g_ui.graphics, nullptr, nullptr);
    input_menu_mode_source_set(nullptr);
    if (g_ui.console_key_listener) {
        input_action_unlisten(g_ui.console_key_listener);
        input_keyboard_claim_set(false);
    }
    for (uint64_t &id : g_ui.listeners) {
        if (id) {
            events_unlisten(id);
            id = 0;
        }
    }
    // Waits for listeners that are still running; after this the event bus no longer posts into
    // the mailbox.
    events_flush();
    if (s_services.tooltip_shutdown) {
        s_services.tooltip_shutdown();
    }
    if (s_services.chat_shutdown) {
        s_services.chat_shutdown();
    }
    if (s_services.window_destroy_all) {
        s_services.window_destroy_all();
    }
    if (s_services.console_shutdown) {
        s_services.console_shutdown();
    }
    if (s_services.lua_shutdown) {
        s_services.lua_shutdown();
    }
    // The pictures are destroyed through g_ui.graphics, so this must come before the structure is
    // zeroed.
    ui_screen_reset();
    ui_textures_drop();
    thread_mutex_lock(&g_ui.mailbox_mutex);
    // What is still waiting is freed without being handled, including anything the shutdown
    // callbacks above may have posted.
    ui_msg_t *msg = g_ui.mailbox_head;
    g_ui.mailbox_head = nullptr;
    g_ui.mailbox_tail = nullptr;
    g_ui.mailbox_count = 0;
    thread_mutex_unlock(&g_ui.mailbox_mutex);
    while (msg) {
        ui_msg_t *next = msg->next;
        _msg_free(msg);
        msg = next;
    }
    // Cleared before the mutexes are destroyed, so that later posts and registry calls return
    // early instead of locking them.
    __atomic_store_n(&g_ui.initialised, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
    mem_free(g_ui.registry_entries);
    thread_mutex_destroy(&g_ui.mailbox_mutex);
    thread_mutex_destroy(&g_ui.registry_mutex);
    // Also restarts the handle counter, so handles from before are not unique across a new
    // ui_init.
    memset(&g_ui, 0, sizeof(g_ui));
}
