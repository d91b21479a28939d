// UI command API: the `Window` and `UI` script functions through which any console session controls the
// client UI (open, close, list and inspect windows; alerts; chat; the console window; the hotbar notice; menu
// mode and the pause menu; quitting; item info; lower-casing).
//
// The functions run on the calling session's thread. They act by posting to the UI mailbox, through the
// window-handle registry (both thread-safe, ui/ui.h), by events, or, for what belongs to the main thread (chat
// submit and close, the item info model), by a call onto the main thread (client/main_thread.h) that fails
// quietly in a program without a frame loop.
//
// Rights. The functions that only drive windows, alerts and the hotbar notice are registered for content
// (CONSOLE_FUNC_CONTENT), so sandboxed window scripts of a server's windows have them too. Those that act on the
// client itself (UI.quit, UI.consoleExecute, which runs code in another session, and the console window's
// backlog functions) or as the player (UI.chatSubmit, UI.chatSend, UI.chatClose, UI.setMenuMode,
// UI.setMenuOverlay) are registered without the flag: only the client's own sessions have them. In a sandboxed
// session the window functions act only on a server's windows: Window.show and UI.openWindow open only
// definitions a server supplied, at most UI_SANDBOX_WINDOWS_MAX at a time (open or waiting to open), and
// closing or moving works only on such windows; anything else raises an error naming what was refused.
//
// The console window's echo and history live in a module built later; they reach this one through
// ui_bindings_host_t (null slots: the calls do nothing). Log tag "UI".
#pragma once

#include <cstdint>

// Windows the sandboxed sessions together may hold open or waiting to open.
constexpr uint32_t UI_SANDBOX_WINDOWS_MAX = 16;

struct ui_bindings_host_t {
    void (*console_echo)(const char *text, const char *colour);
    void (*console_history_push)(const char *text);
};
void ui_bindings_host_set(const ui_bindings_host_t *host);
// The table installed last (all null when none was).
const ui_bindings_host_t *ui_bindings_host_get(void);

// Registers the twenty functions; true when every registration succeeded.
bool _ui_commands_register(void);
