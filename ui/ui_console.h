// Console window: the model source behind every window whose definition names the model `console`.
//
// Every console window talks to one shared console session, "GUI Console", with a worker thread of its own: it is
// made when the first console window opens and lives, with its Lua globals, its backlog and its history, until
// ui_console_shutdown, so a reopened console continues where it was. The module captures that session's output
// ("console:output" of its id only) and the lines echoed by the window scripts, keeps the last
// UI_CONSOLE_BACKLOG_MAX of them and the last UI_CONSOLE_HISTORY_MAX distinct input lines, and queues each new
// line for every open console window.
//
// A window's model:
//   - `session`: the session id, to pass to UI.consoleExecute;
//   - `lines`: {text, color} tables, oldest first, at most UI_CONSOLE_BACKLOG_MAX; seeded from the backlog when the
//     window opens, then appended once per frame (never resent whole); `lines_rev` starts at 0 and counts every
//     appended line;
//   - `history`: the input lines held when the window opened, oldest first (the window's script keeps its own
//     copy in step afterwards).
// `color` is a theme colour token: "console_echo" for an echo given a colour, "console_error" for a line of status
// 1 (a Lua error) and "console_text" for everything else.
//
// The seed of a new window and its joining of the list of sources happen under one hold of the shared lock, so a
// line emitted meanwhile reaches the window exactly once: either in the seed or as an appended line.
//
// The host. The client's remote server commands (`Server.*`, in the shell above this module) are attached to the
// session and detached from it through ui_console_host_t, installed by the integration; a null slot leaves the
// session without them. The model pushes default to the window runtime; tests replace them through the same table.
//
// Threads and locks. Output capture runs on the event-bus thread, ui_console_echo and ui_console_history_push on
// whatever thread calls them (console sessions through UI.consoleEcho and UI.consoleHistoryPush); create, tick,
// destroy and shutdown run on the main thread. The shared lock guards the session pointer and id, the backlog, the
// history and the list of sources; each source's lock guards its queue of pending lines. Order: the shared lock,
// then a source's lock. The tick holds only its source's lock, to take the queue, and writes to the model outside
// it. The shared lock is made once per process and never destroyed, so a late echo from a console thread during
// shutdown finds it intact.
#pragma once

#include <cstdint>

struct console_session_t;

// Lines kept in the backlog and in a window's `lines`.
constexpr uint32_t UI_CONSOLE_BACKLOG_MAX = 1000;
// Input lines kept in the history.
constexpr uint32_t UI_CONSOLE_HISTORY_MAX = 64;
// Bytes of one history line, with the NUL.
constexpr uint32_t UI_CONSOLE_HISTORY_LINE_SIZE = 512;

// One console window's source (opaque).
struct ui_console_source_t;

// What the integration provides. Every slot may be null.
struct ui_console_host_t {
    // The window runtime; null slots: ui_lua_model_set_json and ui_lua_model_array_push.
    void (*model_set_json)(uint64_t window, const char *json);
    void (*model_array_push)(uint64_t window, const char *path, const char *const *keys, const char *const *values,
                             uint32_t count, uint32_t cap);
    // The client's remote server commands on the session (client_commands_session_attach / _detach).
    void (*session_attach)(console_session_t *session);
    void (*session_detach)(console_session_t *session);
};

// Installs a copy of the table (null clears it). Main thread, while no console window exists.
void ui_console_host_set(const ui_console_host_t *host);
// The table installed last (all null when none was), so a later layer can add its slots to what the UI filled.
const ui_console_host_t *ui_console_host_get(void);

// Makes the source of a console window (and the shared session when none exists yet) and seeds the window's
// model. Null when the session, a lock or memory could not be had: the window then has no console model, and the
// next console window tries again.
ui_console_source_t *ui_console_source_create(uint64_t window);
// Moves the source's pending lines into the window's model. Nothing for a null source.
void ui_console_source_tick(ui_console_source_t *source, uint64_t window);
// Unlinks and frees a source; null is ignored.
void ui_console_source_destroy(ui_console_source_t *source);
// Ends the console: the listener, the session (its remote commands detached first), the backlog and the history;
// a later console window starts afresh. Called after every window was destroyed.
void ui_console_shutdown(void);

// Adds a line of status 0; with a non-empty colour the line's token is "console_echo". Ignored for a null text or
// while no session exists.
void ui_console_echo(const char *text, const char *color);
// Remembers an input line (cut to 511 bytes) unless it repeats the newest one. Ignored for a null or empty text or
// while no session exists.
void ui_console_history_push(const char *text);
