/*
 * Lets Lua scripts drive the client's windows, chat, console window, pause menu and cursor.
 * Opening runs in two steps: _open_reserve obtains a handle, then a mailbox message carries that
 * handle with the key and placement, so a script can hold a handle before its window exists.
 * Sandboxed sessions meet two gates: the content flag given to each k_bindings row at
 * registration, and the checks made inside the functions on each call. Those checks share
 * g_sandbox_handles, guarded by g_sandbox_mutex. The console echo and history functions work
 * through g_host and do nothing until ui_bindings_host_set has filled its slots.
 */
#include "ui/ui_bindings.h"

#include "client/graphics.h"
#include "client/main_thread.h"
#include "console/assets.h"
#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"
#include "ui/ui.h"
#include "ui/ui_chat.h"
#include "ui/ui_lua.h"
#include "ui/ui_models.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Starts with null slots, which the console functions test before calling. It is held by value, so
// the caller's table need not outlive ui_bindings_host_set.
ui_bindings_host_t g_host{};

// ---- what a server's scripts may do with windows
//
// A sandboxed session (a server's window or command scripts) opens only windows whose definition the
// server supplied, holds at most UI_SANDBOX_WINDOWS_MAX of them (open or waiting to open) at a time, and
// closes or moves only such windows. The client's own windows (the console, the settings, the menus)
// are neither opened nor filled nor closed by a server.

// Handles reserved by sandboxed sessions that may still be open or waiting to open.
thread_mutex_t g_sandbox_mutex = {PTHREAD_MUTEX_INITIALIZER};
// One list serves all sandboxed sessions, so the limit counts their windows together. It is pruned
// only in _open_reserve, when the next window is asked for.
std::vector<uint64_t> g_sandbox_handles;

bool _sandboxed(lua_State *L) {
    return console_lua_session_sandboxed(L);
}

// True when the key names a window definition a server supplied (or overrode).
bool _server_definition(const char *key) {
    // A null or empty key counts as not a server's, so sandboxed callers are refused without an
    // asset lookup.
    return key && key[0] && assets_is_outside(key, ASSET_KIND_JSON);
}

// True when the window is a server's: its definition came from outside, or a sandboxed session reserved
// it and it has not opened yet.
bool _server_window(uint64_t handle) {
    // The definition is tried first because it needs no lock and settles the case of a window
    // whose key can be read. The list covers the time between reserving a handle and the window
    // opening.
    char key[UI_WINDOW_KEY_MAX];
    if (ui_window_key_get(handle, key, sizeof(key)) && _server_definition(key)) {
        return true;
    }
    // Another session may be adding to the vector at this moment, which can move its storage, so
    // even the search has to hold the mutex.
    thread_mutex_lock(&g_sandbox_mutex);
    bool reserved = std::find(g_sandbox_handles.begin(), g_sandbox_handles.end(), handle) != g_sandbox_handles.end();
    thread_mutex_unlock(&g_sandbox_mutex);
    return reserved;
}

// Raises unless the calling session may act on the window.
void _window_access_check(lua_State *L, uint64_t handle, const char *what) {
    // The client's own sessions pass without a lookup. For the others luaL_error does not return,
    // so callers can post their message straight after this check.
    if (_sandboxed(L) && !_server_window(handle)) {
        // Lua's message formatter takes a lua_Number for %f, hence the cast of the 64-bit handle
        // to double.
        luaL_error(L, "%s: window %f is not a server's window", what, static_cast<double>(handle));
    }
}

// Reserves a handle for opening the window; a sandboxed caller is held to the rules above (raising).
uint64_t _open_reserve(lua_State *L, const char *key, bool seeded, const char *what) {
    // The client's own sessions have no limit here, and their handles are never recorded in
    // g_sandbox_handles.
    if (!_sandboxed(L)) {
        return _ui_window_handle_reserve(key);
    }
    if (!_server_definition(key)) {
        luaL_error(L, "%s: '%s' is not a server's window%s", what, key,
                   seeded ? " (a server's script cannot open or fill the client's own windows)" : "");
    }
    // Pruning, counting, reserving and recording happen under one lock. Otherwise two sessions
    // could both count 15 windows, both go ahead, and end up with 17.
    thread_mutex_lock(&g_sandbox_mutex);
    // Handles whose window closed, or whose open request was dropped, no longer count.
    g_sandbox_handles.erase(std::remove_if(g_sandbox_handles.begin(), g_sandbox_handles.end(),
                                           [](uint64_t handle) {
                                               char ignored[UI_WINDOW_KEY_MAX];
                                               return !ui_window_key_get(handle, ignored, sizeof(ignored));
                                           }),
                            g_sandbox_handles.end());
    // The count is taken after pruning. With 16 recorded handles of which 3 have closed, 13 remain
    // and the request goes on; with 16 still live it is refused before any handle is reserved.
    bool full = g_sandbox_handles.size() >= UI_SANDBOX_WINDOWS_MAX;
    uint64_t handle = 0;
    if (!full) {
        handle = _ui_window_handle_reserve(key);
        if (handle) {
            // Growing the vector can throw. The exception must be caught here, because the mutex
            // is released by hand below and must not stay locked.
            try {
                g_sandbox_handles.push_back(handle);
            } catch (...) {
                // A handle that could not be recorded would escape the limit and the access check,
                // so it is given up and the caller gets 0, as for a failed reservation.
                _ui_snapshot_remove(handle);
                handle = 0;
            }
        }
    }
    thread_mutex_unlock(&g_sandbox_mutex);
    // The error is raised only after the unlock: luaL_error jumps out of the function, and a mutex
    // still held then would block every later sandboxed open.
    if (full) {
        luaL_error(L, "%s: a server's scripts may hold at most %d windows", what,
                   static_cast<int>(UI_SANDBOX_WINDOWS_MAX));
    }
    return handle;
}

// ---- handle objects

uint64_t _handle_arg(lua_State *L, int index) {
    // Accepts a handle object or a plain number. A table whose _id is missing or not numeric
    // yields 0, while any other argument that is not convertible to a number raises an error.
    if (lua_istable(L, index)) {
        lua_getfield(L, index, "_id");
        uint64_t id = static_cast<uint64_t>(lua_tonumber(L, -1));
        lua_pop(L, 1);
        return id;
    }
    return static_cast<uint64_t>(luaL_checknumber(L, index));
}

int _h_close(lua_State *L) {
    // _handle_arg would also take a bare number; this check insists on the handle object itself,
    // so the method has to be called as h:close() rather than h.close().
    luaL_checktype(L, 1, LUA_TTABLE);
    uint64_t handle = _handle_arg(L, 1);
    _window_access_check(L, handle, "close");
    _ui_mailbox_push(UI_MSG_CLOSE, handle, nullptr, 0.0f, 0.0f);
    return 0;
}

int _h_move(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    // Both coordinates are required here, unlike the optional ones of Window.show, and a missing
    // one raises before anything is posted.
    float x = static_cast<float>(luaL_checknumber(L, 2));
    float y = static_cast<float>(luaL_checknumber(L, 3));
    uint64_t handle = _handle_arg(L, 1);
    _window_access_check(L, handle, "move");
    _ui_mailbox_push(UI_MSG_MOVE, handle, nullptr, x, y);
    return 0;
}

int _h_key(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    char key[UI_WINDOW_KEY_MAX];
    // The lookup happens on each call instead of storing the key in the object, so a handle that
    // no longer resolves gives nil.
    if (ui_window_key_get(_handle_arg(L, 1), key, sizeof(key))) {
        lua_pushstring(L, key);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int _h_is_open(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushboolean(L, ui_window_is_open(_handle_arg(L, 1)));
    return 1;
}

void _handle_push(lua_State *L, uint64_t handle) {
    lua_createtable(L, 0, 5);
    // The handle travels as a Lua number. With Lua's usual double this is exact up to 2^53, and
    // _handle_arg converts it back.
    lua_pushnumber(L, static_cast<lua_Number>(handle));
    lua_setfield(L, -2, "_id");
    lua_pushcfunction(L, _h_close);
    lua_setfield(L, -2, "close");
    lua_pushcfunction(L, _h_move);
    lua_setfield(L, -2, "move");
    lua_pushcfunction(L, _h_key);
    lua_setfield(L, -2, "key");
    lua_pushcfunction(L, _h_is_open);
    lua_setfield(L, -2, "is_open");
}

// Placement from four arguments starting at first.
ui_window_placement_t _placement(lua_State *L, int first) {
    ui_window_placement_t p{};
    // Position and size are separate pairs, each taken only when both halves are numbers; lua_type
    // does not accept the string "10". Arguments 100, 50 set the position alone, and nil, nil,
    // 300, 200 set the size alone. Missing arguments simply fail the test, so nothing here raises.
    if (lua_type(L, first) == LUA_TNUMBER && lua_type(L, first + 1) == LUA_TNUMBER) {
        p.has_position = 1;
        p.x = static_cast<float>(lua_tonumber(L, first));
        p.y = static_cast<float>(lua_tonumber(L, first + 1));
    }
    if (lua_type(L, first + 2) == LUA_TNUMBER && lua_type(L, first + 3) == LUA_TNUMBER) {
        p.has_size = 1;
        p.w = static_cast<float>(lua_tonumber(L, first + 2));
        p.h = static_cast<float>(lua_tonumber(L, first + 3));
    }
    return p;
}

// ---- Window

int _window_show(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    ui_window_placement_t p = _placement(L, 2);
    uint64_t handle = _open_reserve(L, key, false, "Window.show");
    // When no handle could be reserved nothing is posted, but the script still receives a handle
    // object, with _id 0.
    if (handle) {
        _ui_mailbox_push_open(handle, key, &p, nullptr);
    }
    _handle_push(L, handle);
    return 1;
}

int _window_close(lua_State *L) {
    uint64_t handle = _handle_arg(L, 1);
    _window_access_check(L, handle, "Window.close");
    _ui_mailbox_push(UI_MSG_CLOSE, handle, nullptr, 0.0f, 0.0f);
    return 0;
}

int _window_list(lua_State *L) {
    uint64_t handles[64];
    // The buffer bounds the list: at most 64 handles are asked for.
    uint64_t n = ui_window_list(handles, 64);
    lua_createtable(L, static_cast<int>(n), 0);
    for (uint64_t i = 0; i < n; ++i) {
        _handle_push(L, handles[i]);
        // Lua arrays start at 1, so handles[0] becomes element 1.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

void _json_push(lua_State *L, const json_value_t &v, int depth) {
    // Every path leaves exactly one value on the stack, which the callers rely on when they store
    // it. Nesting deeper than 64 levels, or a Lua stack that cannot grow, gives nil in place of
    // the value. The four slots cover the table, a key and its value.
    if (depth > 64 || !lua_checkstack(L, 4)) {
        lua_pushnil(L);
        return;
    }
    if (v.IsBool()) {
        lua_pushboolean(L, v.GetBool());
    } else if (v.IsNumber()) {
        lua_pushnumber(L, v.GetDouble());
    } else if (v.IsString()) {
        lua_pushlstring(L, v.GetString(), v.GetStringLength());
    } else if (v.IsArray()) {
        lua_createtable(L, static_cast<int>(v.Size()), 0);
        int i = 0;
        for (const auto &e : v.GetArray()) {
            // The index advances for nulls too, so later elements keep their positions: [1, null,
            // 3] becomes t[1] = 1 and t[3] = 3, with t[2] absent.
            ++i;
            if (!e.IsNull()) {
                _json_push(L, e, depth + 1);
                lua_rawseti(L, -2, i);
            }
        }
    } else if (v.IsObject()) {
        lua_createtable(L, 0, static_cast<int>(v.MemberCount()));
        for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
            // Storing nil in a Lua table means having no entry, so a null member is left out, and
            // a script cannot tell it from a missing one.
            if (!it->value.IsNull()) {
                lua_pushlstring(L, it->name.GetString(), it->name.GetStringLength());
                _json_push(L, it->value, depth + 1);
                lua_rawset(L, -3);
            }
        }
    } else {
        lua_pushnil(L);
    }
}

int _window_get(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    // Opened before the lookup and held until the function returns, so the scope spans the whole
    // conversion of the definition.
    reclaim_read_scope_t read;
    const json_value_t *def = assets_json_get(key);
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    _json_push(L, *def, 0);
    return 1;
}

// ---- UI

int _ui_open_window(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    // Reserving comes before the seed is converted, so a refused sandboxed caller raises while
    // there is no seed to free. Whether a table was given only alters the wording of the refusal.
    uint64_t handle = _open_reserve(L, key, lua_istable(L, 2), "UI.openWindow");
    char *seed = nullptr;
    int first = 2;
    if (lua_istable(L, 2)) {
        seed = ui_lua_json_from_table_alloc(L, 2);
        // The table takes argument 2, which moves the placement along: x, y, w and h are then
        // arguments 3 to 6 instead of 2 to 5.
        first = 3;
    }
    ui_window_placement_t p = _placement(L, first);
    if (handle) {
        _ui_mailbox_push_open(handle, key, &p, seed);
    }
    // The seed still belongs to this function after the push. _placement raises no errors, so a
    // converted seed reaches this line.
    mem_free(seed);
    lua_pushboolean(L, handle != 0);
    return 1;
}

int _ui_close_window(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    if (_sandboxed(L) && !_server_definition(key)) {
        return luaL_error(L, "UI.closeWindow: '%s' is not a server's window", key);
    }
    uint64_t handles[64];
    uint64_t n = ui_window_list(handles, 64);
    bool any = false;
    // Several windows may share one key, so each match among the listed handles gets its own close
    // message. The result tells whether a close was posted, not that a window has already gone.
    for (uint64_t i = 0; i < n; ++i) {
        char k[UI_WINDOW_KEY_MAX];
        if (ui_window_key_get(handles[i], k, sizeof(k)) && strcmp(k, key) == 0) {
            _ui_mailbox_push(UI_MSG_CLOSE, handles[i], nullptr, 0.0f, 0.0f);
            any = true;
        }
    }
    lua_pushboolean(L, any);
    return 1;
}

int _ui_quit(lua_State *) {
    if (g_ui.graphics) {
        graphics_quit_request(g_ui.graphics);
    }
    return 0;
}

// Carries the argument to the main thread and the result back, since the lambda captures nothing
// and receives a single pointer.
struct _item_info_call_t {
    const char *id;
    char *json;
};

int _ui_item_info(lua_State *L) {
    // The id points into the Lua string at argument 1, which stays on the stack while this call
    // waits. If the main thread does not run the lambda, json stays null and the script gets nil.
    _item_info_call_t call{luaL_checkstring(L, 1), nullptr};
    main_thread_call(
        [](void *user) {
            auto *c = static_cast<_item_info_call_t *>(user);
            c->json = ui_models_item_info_json_alloc(c->id);
        },
        &call, MAIN_THREAD_CALL_TIMEOUT_MS);
    if (call.json) {
        lua_pushstring(L, call.json);
        mem_free(call.json);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int _ui_alert(lua_State *L) {
    ui_alert_show(luaL_checkstring(L, 1));
    return 0;
}

int _ui_chat_submit(lua_State *L) {
    std::string line = luaL_checkstring(L, 1);
    // The line is handed to the main thread; one that is busy past the time-out (a world session starting) never
    // takes it, and the caller is told rather than losing the line in silence.
    if (!main_thread_call([](void *user) { ui_chat_source_submit(static_cast<std::string *>(user)->c_str()); }, &line,
                          MAIN_THREAD_CALL_TIMEOUT_MS)) {
        return luaL_error(L, "UI.chatSubmit: the game was busy and did not take the line; nothing was sent");
    }
    return 0;
}

int _ui_chat_send(lua_State *L) {
    const char *text = luaL_checkstring(L, 1);
    // A missing player is passed on as null, which ui_chat_send turns into an empty name. A number
    // also passes lua_isstring and is converted to text.
    const char *player = lua_isstring(L, 2) ? lua_tostring(L, 2) : nullptr;
    ui_chat_send(text, player);
    return 0;
}

int _chat_close_fn(lua_State *L) {
    if (!main_thread_call([](void *) { ::_ui_chat_close(); }, nullptr, MAIN_THREAD_CALL_TIMEOUT_MS)) {
        return luaL_error(L, "UI.chatClose: the game was busy and did not close the chat box");
    }
    return 0;
}

// A server's window (a sandboxed session) may hand the cursor back to the game, closing the pause menu and
// leaving menu mode, as a Resume button does; it may not take the cursor from the player.
int _ui_set_menu_overlay(lua_State *L) {
    // Only nil and false count as false in Lua: a missing argument hides the overlay, while 0
    // shows it.
    bool shown = lua_toboolean(L, 1) != 0;
    if (shown && _sandboxed(L)) {
        return luaL_error(L, "UI.setMenuOverlay(true): a server's window cannot show the pause menu");
    }
    // The flag travels in the message's first float, 1 for shown and 0 for hidden.
    _ui_mailbox_push(UI_MSG_MENU_OVERLAY, 0, nullptr, shown ? 1.0f : 0.0f, 0.0f);
    return 0;
}

void _console_command_reply(const command_context_t *context, command_status_t status, const char *text) {
    uint32_t type = events_type_register("console:output");
    if (type == EVENTS_TYPE_INVALID) {
        return;
    }
    size_t length = text ? strlen(text) : 0;
    // The payload is the session id (4 bytes), an error flag (4 bytes), then the text with its
    // terminator. The reply "ok" takes 8 + 2 + 1 = 11 bytes; a null text still sends the header
    // and the terminator.
    char *payload = static_cast<char *>(mem_alloc_q(8 + length + 1));
    if (!payload) {
        return;
    }
    uint32_t session = 0;
    // The id was placed in caller_data by _ui_console_execute. It is copied bytewise because that
    // field is raw storage; both sides must agree on its size.
    memcpy(&session, context->caller_data, sizeof(session));
    int32_t error = status == COMMAND_STATUS_ERROR ? 1 : 0;
    memcpy(payload, &session, 4);
    memcpy(payload + 4, &error, 4);
    if (length) {
        memcpy(payload + 8, text, length);
    }
    payload[8 + length] = '\0';
    events_dispatch(type, payload, 8 + length + 1);
    mem_free_q(payload);
}

int _ui_console_execute(lua_State *L) {
    uint32_t session = static_cast<uint32_t>(luaL_checkinteger(L, 1));
    const char *code = luaL_checkstring(L, 2);
    // Ordinary code is not run here: it is announced as "console:input" for a listener to pick up.
    // Only command lines continue below.
    if (!commands_line_is_command(code)) {
        uint32_t type = events_type_register("console:input");
        if (type == EVENTS_TYPE_INVALID) {
            return 0;
        }
        size_t length = strlen(code);
        // The session id comes first, then the code with its terminator: "x=1" takes 4 + 3 + 1 = 8
        // bytes.
        char *payload = static_cast<char *>(mem_alloc_q(4 + length + 1));
        if (!payload) {
            return 0;
        }
        memcpy(payload, &session, 4);
        memcpy(payload + 4, code, length + 1);
        events_dispatch(type, payload, 4 + length + 1);
        mem_free_q(payload);
        return 0;
    }
    command_context_t context;
    memset(&context, 0, sizeof(context));
    context.reply = _console_command_reply;
    // The reply callback gets only the context, so the id must be stored here before the command
    // executes for its output to reach the right console window.
    memcpy(context.caller_data, &session, sizeof(session));
    context.source = "console";
    context.session = console_sessions_find(session);
    // The first character marks the line as a command and is skipped. An unknown name is answered
    // through the same callback, so it appears as an error in that session.
    if (!commands_execute(code + 1, &context)) {
        char text[256];
        // Cuts a long line to fit the buffer, which keeps the terminator within its 256 bytes.
        snprintf(text, sizeof(text), "Unknown command: %s -- type <b>/help</b> for the list", code);
        _console_command_reply(&context, COMMAND_STATUS_ERROR, text);
    }
    return 0;
}

int _ui_console_echo(lua_State *L) {
    const char *text = luaL_checkstring(L, 1);
    const char *colour = lua_isstring(L, 2) ? lua_tostring(L, 2) : nullptr;
    if (g_host.console_echo) {
        g_host.console_echo(text, colour);
    }
    return 0;
}

int _ui_console_history_push(lua_State *L) {
    const char *text = luaL_checkstring(L, 1);
    if (g_host.console_history_push) {
        g_host.console_history_push(text);
    }
    return 0;
}

int _ui_hotbar_notice(lua_State *L) {
    // A missing argument is posted as an empty string instead of raising.
    const char *text = lua_isstring(L, 1) ? lua_tostring(L, 1) : "";
    _ui_mailbox_push(UI_MSG_HOTBAR_NOTICE, 0, text, 0.0f, 0.0f);
    return 0;
}

int _ui_lower(lua_State *L) {
    size_t length = 0;
    // The length stays 0 for an argument that is neither string nor number, so the result is then
    // an empty string.
    const char *text = lua_isstring(L, 1) ? lua_tolstring(L, 1, &length) : "";
    char *out = static_cast<char *>(mem_alloc_q(length + 1));
    if (!out) {
        return luaL_error(L, "UI.lower: out of memory");
    }
    string_lower_utf8(out, text, length + 1);
    // Lua makes its own copy of the text, so the buffer can be freed straight afterwards.
    lua_pushstring(L, out);
    mem_free_q(out);
    return 1;
}

int _ui_set_menu_mode(lua_State *L) {
    bool on = lua_toboolean(L, 1) != 0;
    // The function is registered for sandboxed sessions too, so the right is decided by the value:
    // true raises, false goes through.
    if (on && _sandboxed(L)) {
        return luaL_error(L, "UI.setMenuMode(true): a server's window cannot take the cursor from the game");
    }
    ui_menu_mode_request(on);
    return 0;
}

int _ui_is_menu_mode(lua_State *L) {
    // Reads a flag shared between threads. Relaxed order is enough because nothing else is read on
    // the strength of it.
    lua_pushboolean(L, __atomic_load_n(&g_ui.menu_mode, __ATOMIC_RELAXED) != 0);
    return 1;
}

struct _binding_t {
    const char *space;
    const char *name;
    console_native_fn fn;
    const char *help;
    // Also in sandboxed sessions. A server's scripts never act as the player: chat, closing the chat box,
    // taking the cursor and showing the pause menu are the player's own (handing the cursor back is not).
    bool content;
};

const _binding_t k_bindings[] = {
    {"Window", "show", _window_show,
     "Window.show(key [, x, y, w, h]): open the window (optional position/size); returns a handle object", true},
    {"Window", "close", _window_close, "Window.close(handle): force-close a window instance (handle object or id)",
     true},
    {"Window", "list", _window_list, "Window.list(): the currently open windows as handle objects", true},
    {"Window", "get", _window_get, "Window.get(key): the window definition as a table (nil when missing)", true},
    {"UI", "openWindow", _ui_open_window,
     "UI.openWindow(key [, seedTable] [, x, y [, w, h]]): open a JSON-defined window; a table seeds its model "
     "(win.model), then an optional position/size",
     true},
    {"UI", "closeWindow", _ui_close_window, "UI.closeWindow(key): close open instances of a window", true},
    {"UI", "quit", _ui_quit, "UI.quit(): stop the application (the menu's Quit)", false},
    {"UI", "itemInfo", _ui_item_info,
     "UI.itemInfo(id): the item info window's model as JSON text (properties, sources, uses, recipes, tags)", true},
    {"UI", "alert", _ui_alert, "UI.alert(message): show a modal alert dialog", true},
    {"UI", "chatSubmit", _ui_chat_submit,
     "UI.chatSubmit(text): send a chat line (a /command runs through the command registry); closes the box", false},
    {"UI", "chatSend", _ui_chat_send,
     "UI.chatSend(text[, player]): send chat text to the server; a player name makes it a private message", false},
    {"UI", "chatClose", _chat_close_fn, "UI.chatClose(): shut the chat box", false},
    {"UI", "setMenuOverlay", _ui_set_menu_overlay, "UI.setMenuOverlay(shown): show/hide the in-game pause menu", true},
    {"UI", "consoleExecute", _ui_console_execute,
     "UI.consoleExecute(session_id, code): run a chunk in a console window's session (its model.session)", false},
    {"UI", "consoleEcho", _ui_console_echo,
     "UI.consoleEcho(text[, color]): add a line to the console log and its kept backlog", false},
    {"UI", "consoleHistoryPush", _ui_console_history_push,
     "UI.consoleHistoryPush(text): remember a line in the console's kept input history", false},
    {"UI", "hotbarNotice", _ui_hotbar_notice,
     "UI.hotbarNotice(text): show a transient message above the hand slots (empty clears)", true},
    {"UI", "lower", _ui_lower,
     "UI.lower(text): lowercase that also folds accented letters (\xC3\x93 -> \xC3\xB3), for search boxes", true},
    {"UI", "setMenuMode", _ui_set_menu_mode,
     "UI.setMenuMode(bool): free the cursor for the UI (true) or hand it back to the world (false)", true},
    {"UI", "isMenuMode", _ui_is_menu_mode, "UI.isMenuMode(): whether the UI owns the cursor and keyboard", true},
};
// Adding or removing a row stops the build until this number is changed too; the header's
// description also states the count.
static_assert(sizeof(k_bindings) / sizeof(k_bindings[0]) == 20);

} // namespace

void ui_bindings_host_set(const ui_bindings_host_t *host) {
    // A null host puts back the empty table, after which the console functions do nothing again.
    g_host = host ? *host : ui_bindings_host_t{};
}

const ui_bindings_host_t *ui_bindings_host_get(void) {
    return &g_host;
}

bool _ui_commands_register(void) {
    bool all = true;
    for (const _binding_t &b : k_bindings) {
        // The registration stands before "&& all" on purpose: with the order reversed, one failure
        // would short-circuit the expression and leave all later functions unregistered.
        all = console_command_register_flags(b.space, b.name, b.fn, nullptr, b.help,
                                             b.content ? static_cast<uint32_t>(CONSOLE_FUNC_CONTENT) : 0u) &&
              all;
    }
    return all;
}
