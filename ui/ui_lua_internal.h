// Shared between the files of the window scripting runtime (ui_lua.cpp: sessions, windows, callbacks and
// actions; ui_lua_model.cpp: paths, scopes, model reads and writes, conditions and the JSON bridge). Not
// for other modules: they use ui/ui_lua.h.
#pragma once

#include "ui/ui_lua.h"

#include <cstdint>

struct lua_State;

// The session a window's Lua side lives in.
enum _ui_lua_kind_t : uint8_t {
    UI_LUA_KIND_TRUSTED = 0, // "UI": the client's own windows
    UI_LUA_KIND_SANDBOX = 1, // "UI sandbox": windows from outside folders
    UI_LUA_KIND_COUNT = 2,
};

// The state of the kind's session, locked for the calling main-thread operation (a nested call reuses the
// outer lock), or null when that session does not exist. Every successful call is paired with
// _ui_lua_unlock.
lua_State *_ui_lua_lock(uint8_t kind);
void _ui_lua_unlock(uint8_t kind);
// Runs a protected call (lua_pcall with nargs and nresults, no handler) held to the session's budgets.
int _ui_lua_pcall(uint8_t kind, lua_State *state, int nargs, int nresults);

// A window's Lua side for the length of one operation: the session state locked and the window table on
// its stack. Without a Lua side state is null. The destructor restores the stack and unlocks.
class _ui_lua_window_ref_t {
public:
    explicit _ui_lua_window_ref_t(uint64_t handle);
    ~_ui_lua_window_ref_t();
    _ui_lua_window_ref_t(const _ui_lua_window_ref_t &) = delete;
    _ui_lua_window_ref_t &operator=(const _ui_lua_window_ref_t &) = delete;

    lua_State *state = nullptr;
    int window = 0; // absolute stack index of the window table
    uint8_t kind = UI_LUA_KIND_TRUSTED;
    uint64_t handle = 0;

private:
    int top_ = 0;
};

// Pushes the value at the "$" path, starting from the window table at the index (nil when it does not
// resolve).
void _ui_lua_path_push(lua_State *state, int window, uint8_t kind, const char *path);
// Pushes the innermost scope's element (nil when it has none or it belongs to another session); false,
// with nothing pushed, when no scope level is in use.
bool _ui_lua_scope_element_push(lua_State *state, uint8_t kind);
// The innermost scope level's index; 0 when no level is in use.
int32_t _ui_lua_scope_index_get(void);
// Forgets the references the scope levels hold into the kind's session (which is being destroyed).
void _ui_lua_scopes_forget(uint8_t kind);
