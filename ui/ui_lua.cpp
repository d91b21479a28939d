// Sessions, window instances, script callbacks and actions of the window scripting runtime. Paths,
// scopes, model reads and writes, conditions and the JSON bridge are in ui_lua_model.cpp.
#include "ui/ui_lua.h"

#include "console/assets.h"
#include "console/console.h"
#include "console/console_session.h"
#include "console/lua_util.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"
#include "ui/ui_lua_internal.h"

#include <lua.hpp>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr const char *TAG = "UI";
constexpr const char *WINDOWS_KEY = "holmgar.ui.windows";
constexpr const char *DRAW_KEY = "holmgar.ui.draw";
constexpr uint32_t SWEEP_EVERY = 64;
constexpr size_t ACTION_BUFFER = 256;
// Longest log message of a failure; longer error texts are cut.
constexpr size_t MESSAGE_MAX = 1024;
// Stack slots an operation may use above what the state already holds.
constexpr int STACK_ROOM = 32;

// The "UI" session (the client's own windows) and the sandbox session (windows from outside folders),
// each with the console run and the session id it had when it was made: the console destroys its
// sessions when it shuts down (a plug-in reload, leaving and joining restart it while this module lives
// on), so a kept pointer is used only while the same run still lists that id.
console_session_t *g_session;
bool g_session_tried;
console_session_t *g_sandbox;
struct _session_mark_t {
    uint64_t run;
    uint32_t id;
};
_session_mark_t g_session_mark;
_session_mark_t g_sandbox_mark;

// How this module holds a session's state: depth of nested locks taken by its operations (the outer one
// took the state mutex), depth of nested protected runs (the outer one holds the budgets), and the state.
struct _lock_t {
    uint32_t depth;
    uint32_t runs;
    lua_State *state;
};
_lock_t g_locks[UI_LUA_KIND_COUNT];

struct _window_record_t {
    uint8_t kind;   // _ui_lua_kind_t
    uint8_t failed; // sandbox: the instance failed; it is being closed and none of its Lua runs any more
};
// Every window with a Lua side, by handle (main thread).
std::unordered_map<uint64_t, _window_record_t> g_windows;
uint32_t g_sandbox_windows;

// Windows whose definition or script came from outside, with or without a Lua side (main thread).
std::unordered_set<uint64_t> g_outside;

// Instructions the sandbox's code has run since the frame began (ui_lua_pump); all of a server's window
// scripts share UI_LUA_SANDBOX_INSTRUCTIONS per frame.
uint64_t g_frame_used;
bool g_frame_skip_logged;

uint64_t g_draw_handle;
uint32_t g_widget_frame;
ui_lua_hooks_t g_hooks;

console_session_t *_session_of(uint8_t kind) {
    return kind == UI_LUA_KIND_SANDBOX ? g_sandbox : g_session;
}

_session_mark_t _mark_of(console_session_t *session) {
    return {console_run_get(), console_session_id_get(session)};
}

bool _session_alive(console_session_t *session, const _session_mark_t &mark) {
    return mark.run != 0 && console_run_get() == mark.run && console_session_get(mark.id) == session;
}

// Forgets everything of the kind's session, which the console already destroyed: its windows lose their
// Lua side and the next need makes a new session.
void _session_forget(uint8_t kind) {
    _ui_lua_scopes_forget(kind);
    g_locks[kind] = {};
    for (auto at = g_windows.begin(); at != g_windows.end();) {
        at = at->second.kind == kind ? g_windows.erase(at) : std::next(at);
    }
    if (kind == UI_LUA_KIND_SANDBOX) {
        g_sandbox = nullptr;
        g_sandbox_windows = 0;
        g_sandbox_mark = {};
    } else {
        g_session = nullptr;
        g_session_tried = false;
        g_session_mark = {};
    }
    logger_log(LOG_INFO, TAG, "%s Lua session ended with the console",
               kind == UI_LUA_KIND_SANDBOX ? "UI sandbox" : "UI");
}

// Drops the sessions the console ended behind this module's back. Not while an operation holds them.
void _sessions_validate() {
    if (g_session && g_locks[UI_LUA_KIND_TRUSTED].depth == 0 && !_session_alive(g_session, g_session_mark)) {
        _session_forget(UI_LUA_KIND_TRUSTED);
    }
    if (g_sandbox && g_locks[UI_LUA_KIND_SANDBOX].depth == 0 && !_session_alive(g_sandbox, g_sandbox_mark)) {
        _session_forget(UI_LUA_KIND_SANDBOX);
    }
}

// Creates the registry table that maps handles to window tables.
void _windows_table_create(console_session_t *session) {
    lua_State *L = console_session_state_lock(session);
    if (L) {
        lua_newtable(L);
        lua_setfield(L, LUA_REGISTRYINDEX, WINDOWS_KEY);
        console_session_state_unlock(session);
    }
}

// The "UI" session, created on first need (once until ui_lua_shutdown).
console_session_t *_session_obtain() {
    _sessions_validate();
    if (g_session) {
        return g_session;
    }
    if (g_session_tried || !console_get()) {
        return nullptr;
    }
    g_session_tried = true;
    g_session = console_session_create_inline("UI");
    if (!g_session) {
        logger_log(LOG_WARN, TAG, "UI Lua session unavailable: windows run without scripts");
        return nullptr;
    }
    g_session_mark = _mark_of(g_session);
    _windows_table_create(g_session);
    // Installs the script functions before any window code runs in the new state.
    console_session_pump(g_session);
    if (g_hooks.session_attach) {
        g_hooks.session_attach(g_session);
    }
    logger_log(LOG_INFO, TAG, "UI Lua session ready");
    return g_session;
}

// The sandbox session, created when a window from outside opens and none exists.
console_session_t *_sandbox_obtain(const char *window_key) {
    _sessions_validate();
    if (g_sandbox) {
        return g_sandbox;
    }
    if (!console_get()) {
        return nullptr;
    }
    g_sandbox = console_session_create_sandboxed("UI sandbox", true);
    if (!g_sandbox) {
        logger_log(LOG_WARN, TAG, "UI sandbox session unavailable: window '%s' runs without its script", window_key);
        return nullptr;
    }
    g_sandbox_mark = _mark_of(g_sandbox);
    g_sandbox->window_scripts = 1;
    g_frame_used = 0;
    console_session_limits_set(g_sandbox, UI_LUA_SANDBOX_INSTRUCTIONS, UI_LUA_SANDBOX_MEMORY);
    _windows_table_create(g_sandbox);
    console_session_pump(g_sandbox);
    logger_log(LOG_INFO, TAG, "UI sandbox session ready");
    return g_sandbox;
}

void _sandbox_destroy() {
    _ui_lua_scopes_forget(UI_LUA_KIND_SANDBOX);
    console_session_destroy(g_sandbox);
    g_sandbox = nullptr;
    g_sandbox_mark = {};
    g_locks[UI_LUA_KIND_SANDBOX] = {};
}

// Runs the kind's queued jobs. Code inside a job already holds the state: calls it makes into this module
// reuse that lock and its budgets.
void _pump(uint8_t kind) {
    console_session_t *session = _session_of(kind);
    _lock_t &lock = g_locks[kind];
    if (!session || lock.depth != 0) {
        return;
    }
    lock = {1, 1, session->state};
    console_session_pump(session);
    lock = {};
}

_window_record_t *_record(uint64_t handle) {
    auto found = g_windows.find(handle);
    return found == g_windows.end() ? nullptr : &found->second;
}

void _record_erase(uint64_t handle) {
    auto found = g_windows.find(handle);
    if (found == g_windows.end()) {
        return;
    }
    if (found->second.kind == UI_LUA_KIND_SANDBOX) {
        --g_sandbox_windows;
    }
    g_windows.erase(found);
}

// Pushes the registry table of window tables (nil when it is missing).
void _windows_push(lua_State *L) {
    lua_getfield(L, LUA_REGISTRYINDEX, WINDOWS_KEY);
}

// Sets windows[handle] to the value on top of the stack (popped).
void _windows_set(lua_State *L, uint64_t handle) {
    _windows_push(L);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 2);
        return;
    }
    lua_pushnumber(L, static_cast<double>(handle));
    lua_pushvalue(L, -3);
    lua_rawset(L, -3);
    lua_pop(L, 2);
}

// The text of the error value on top of the stack, or the fallback.
const char *_error_text(lua_State *L, const char *fallback) {
    return lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : fallback;
}

// The window key of the table for messages: "?" when it is not a string.
void _window_key(lua_State *L, int window, char *out, size_t capacity) {
    lua_pushliteral(L, "key");
    lua_rawget(L, window);
    string_copy(out, lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?", capacity);
    lua_pop(L, 1);
}

// A sandboxed window's Lua failed: one error line (its text escaped, since the script made it), then the
// window is closed and nothing more of the instance runs.
void _sandbox_fail(uint64_t handle, const char *message) {
    _window_record_t *record = _record(handle);
    if (!record || record->failed) {
        return;
    }
    record->failed = 1;
    char *escaped = string_controls_escape_alloc(message);
    logger_log(LOG_ERROR, TAG, "%s (window closed)", escaped ? escaped : "(message lost)");
    mem_free(escaped);
    if (g_hooks.window_close) {
        g_hooks.window_close(handle);
    }
}

// Logs a failure of the window's Lua; in the sandbox this fails the instance.
void _report(const _ui_lua_window_ref_t &ref, const char *message) {
    if (ref.kind == UI_LUA_KIND_SANDBOX) {
        _sandbox_fail(ref.handle, message);
    } else {
        logger_log(LOG_ERROR, TAG, "%s", message);
    }
}

bool _instance_failed(uint64_t handle) {
    _window_record_t *record = _record(handle);
    return record && record->failed;
}

// False, after one log line per frame, when the sandbox used up this frame's budget: the kind's Lua then
// does not start (it runs again next frame).
bool _frame_budget_left(uint8_t kind) {
    if (kind != UI_LUA_KIND_SANDBOX || g_locks[kind].runs != 0 || g_frame_used < UI_LUA_SANDBOX_INSTRUCTIONS) {
        return true;
    }
    if (!g_frame_skip_logged) {
        g_frame_skip_logged = true;
        logger_log(LOG_WARN, TAG, "Server window scripts used up this frame's budget; they wait for the next frame");
    }
    return false;
}

// Holds the kind's session to its budgets while the Lua code of one operation runs (nested runs share
// the outer one's budget). In the sandbox the instruction count goes on from what the frame's earlier
// runs used, so the budget holds for all of the frame's runs together.
class _run_scope_t {
public:
    explicit _run_scope_t(uint8_t kind) : kind_(kind) {
        if (g_locks[kind_].runs++ == 0) {
            console_session_t *session = _session_of(kind_);
            console_session_run_begin(session);
            if (session && kind_ == UI_LUA_KIND_SANDBOX) {
                session->instructions = g_frame_used;
            }
        }
    }
    ~_run_scope_t() {
        if (--g_locks[kind_].runs == 0) {
            console_session_t *session = _session_of(kind_);
            if (session && kind_ == UI_LUA_KIND_SANDBOX) {
                g_frame_used = session->instructions;
            }
            console_session_run_end(session);
        }
    }
    _run_scope_t(const _run_scope_t &) = delete;
    _run_scope_t &operator=(const _run_scope_t &) = delete;

private:
    uint8_t kind_;
};

// Compiles a chunk (text only in the sandbox), pushing the function or the error message.
int _load(uint8_t kind, lua_State *L, const char *text, size_t size, const char *chunk_name) {
    _run_scope_t run(kind);
    return console_lua_load(L, text, size, chunk_name);
}

// Pushes script[name] when the callback rule lets it run: its entry in _failed is not true and it is a
// function of the script table. Returns false, with nothing pushed, otherwise.
bool _callback_push(const _ui_lua_window_ref_t &ref, const char *name) {
    lua_State *L = ref.state;
    if (_instance_failed(ref.handle)) {
        return false;
    }
    lua_pushliteral(L, "_failed");
    lua_rawget(L, ref.window);
    if (lua_istable(L, -1)) {
        lua_pushstring(L, name);
        lua_rawget(L, -2);
        bool latched = lua_toboolean(L, -1) && lua_type(L, -1) == LUA_TBOOLEAN;
        lua_pop(L, 1);
        if (latched) {
            lua_pop(L, 1);
            return false;
        }
    }
    lua_pop(L, 1);
    lua_pushliteral(L, "script");
    lua_rawget(L, ref.window);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

// Sets _failed[name] = true, making the table when a script replaced it.
void _callback_latch(const _ui_lua_window_ref_t &ref, const char *name) {
    lua_State *L = ref.state;
    lua_pushliteral(L, "_failed");
    lua_rawget(L, ref.window);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushliteral(L, "_failed");
        lua_pushvalue(L, -2);
        lua_rawset(L, ref.window);
    }
    lua_pushstring(L, name);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Pushes an argument after win for a callback.
typedef void (*_extra_push_fn)(lua_State *L, const void *user);

// Calls the callback pushed by _callback_push with (win[, the extra argument]) and no results. An error is
// logged and latches the callback for this instance; in the sandbox it fails the instance.
void _callback_call(const _ui_lua_window_ref_t &ref, const char *name, _extra_push_fn extra, const void *user) {
    lua_State *L = ref.state;
    if (!_frame_budget_left(ref.kind)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushvalue(L, ref.window);
    int nargs = 1;
    if (extra) {
        extra(L, user);
        nargs = 2;
    }
    if (_ui_lua_pcall(ref.kind, L, nargs, 0) == 0) {
        return;
    }
    char key[ASSETS_KEY_MAX + 1];
    _window_key(L, ref.window, key, sizeof(key));
    char message[MESSAGE_MAX];
    core_snprintf(message, sizeof(message), "Window '%s' %s failed: %s", key, name, _error_text(L, "(unknown error)"));
    lua_pop(L, 1);
    _callback_latch(ref, name);
    if (ref.kind == UI_LUA_KIND_SANDBOX) {
        _sandbox_fail(ref.handle, message);
    } else {
        logger_log(LOG_ERROR, TAG, "%s (disabled for this instance)", message);
    }
}

// A bare Lua identifier: a letter or "_", then letters, digits or "_".
bool _is_identifier(const char *text) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(text[0])) {
        return false;
    }
    for (const char *at = text + 1; *at; ++at) {
        if (!letter(*at) && !(*at >= '0' && *at <= '9')) {
            return false;
        }
    }
    return true;
}

// Pushes the ctx table of an action.
void _ctx_push(lua_State *L, uint8_t kind, const ui_action_ctx_t *ctx) {
    lua_newtable(L);
    if (ctx) {
        console_lua_field_number(L, "hand", ctx->hand);
        if (ctx->slot >= 0) {
            console_lua_field_number(L, "slot", ctx->slot);
        }
        if (ctx->item) {
            console_lua_field_string(L, "item", ctx->item);
        }
        console_lua_field_number(L, "count", ctx->count);
        console_lua_field_number(L, "button", ctx->button);
        console_lua_field_bool(L, "shift", ctx->shift != 0);
        if (ctx->id) {
            console_lua_field_string(L, "id", ctx->id);
        }
        if (ctx->text) {
            console_lua_field_string(L, "text", ctx->text);
        }
        if (ctx->has_value) {
            console_lua_field_number(L, "value", ctx->value);
        }
        if (ctx->has_checked) {
            console_lua_field_bool(L, "checked", ctx->checked != 0);
        }
        if (ctx->drop) {
            console_lua_field_string(L, "drop", ctx->drop);
            if (ctx->drop_item) {
                console_lua_field_string(L, "drop_item", ctx->drop_item);
            }
            console_lua_field_number(L, "drop_index", ctx->drop_index);
            console_lua_field_number(L, "drop_hand", ctx->drop_hand);
        }
    }
    int32_t index = ctx && ctx->index != 0 ? ctx->index : _ui_lua_scope_index_get();
    if (index != 0) {
        console_lua_field_number(L, "index", index);
    }
    lua_pushliteral(L, "element");
    if (_ui_lua_scope_element_push(L, kind)) {
        lua_rawset(L, -3);
    } else {
        lua_pop(L, 1);
    }
}

// ---- window table methods -------------------------------------------------------------------------

// win:close(): a close request for the table's handle.
int _window_close_method(lua_State *L) {
    if (!lua_istable(L, 1)) {
        return luaL_argerror(L, 1, "window table expected (call it as win:close())");
    }
    lua_pushliteral(L, "handle");
    lua_rawget(L, 1);
    double handle = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
    if (handle < 1.0 || handle >= 18446744073709551616.0) {
        return 0;
    }
    // A server's script may have put another window's handle into its table: it closes only windows
    // that are its own.
    auto target = static_cast<uint64_t>(handle);
    if (console_lua_session_sandboxed(L) && !ui_lua_window_outside(target)) {
        return luaL_error(L, "win:close(): window %f is not a server's window", static_cast<double>(target));
    }
    if (g_hooks.window_close) {
        g_hooks.window_close(target);
    }
    return 0;
}

// The entity methods without a network session: nothing can be queued.
int _entity_unavailable(lua_State *L) {
    lua_pushboolean(L, 0);
    return 1;
}

void _entity_push(lua_State *L) {
    if (g_hooks.entity_push) {
        int top = lua_gettop(L);
        g_hooks.entity_push(L);
        lua_settop(L, top + 1);
        return;
    }
    lua_createtable(L, 0, 3);
    for (const char *name : {"take", "put", "action"}) {
        lua_pushcfunction(L, _entity_unavailable);
        lua_setfield(L, -2, name);
    }
}

struct _ctx_args_t {
    uint8_t kind;
    const ui_action_ctx_t *ctx;
};

void _ctx_args_push(lua_State *L, const void *user) {
    const auto *args = static_cast<const _ctx_args_t *>(user);
    _ctx_push(L, args->kind, args->ctx);
}

// Pushes the session's draw module, building and keeping it on first use.
void _draw_module_push(lua_State *L, const void *) {
    lua_getfield(L, LUA_REGISTRYINDEX, DRAW_KEY);
    if (lua_istable(L, -1)) {
        return;
    }
    lua_pop(L, 1);
    int top = lua_gettop(L);
    if (g_hooks.draw_module_push) {
        g_hooks.draw_module_push(L);
        lua_settop(L, top + 1);
    }
    if (!lua_istable(L, -1) || lua_gettop(L) == top) {
        lua_settop(L, top);
        lua_newtable(L);
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, DRAW_KEY);
}

// Builds the window table on the stack (handle, key, model, _failed, close, entity).
void _window_table_push(lua_State *L, uint64_t handle, const char *key) {
    lua_createtable(L, 0, 8);
    console_lua_field_number(L, "handle", static_cast<double>(handle));
    console_lua_field_string(L, "key", key);
    lua_newtable(L);
    lua_setfield(L, -2, "model");
    lua_newtable(L);
    lua_setfield(L, -2, "_failed");
    lua_pushcfunction(L, _window_close_method);
    lua_setfield(L, -2, "close");
    _entity_push(L);
    lua_setfield(L, -2, "entity");
}

// Loads the script text into the window table on top of the stack (its field script).
void _script_load(uint8_t kind, lua_State *L, uint64_t handle, const char *key, const char *script_key,
                  const std::string &text) {
    int window = lua_gettop(L);
    if (!_frame_budget_left(kind)) {
        // The script chunk of a window opened after the frame's budget ran out: the window stays without it.
        char message[MESSAGE_MAX];
        core_snprintf(message, sizeof(message), "Window '%s': script '%s' not run: this frame's budget is used up", key,
                      script_key);
        _sandbox_fail(handle, message);
        return;
    }
    int status = _load(kind, L, text.data(), text.size(), script_key);
    if (status == 0) {
        status = _ui_lua_pcall(kind, L, 0, 1);
    }
    if (status != 0) {
        char message[MESSAGE_MAX];
        core_snprintf(message, sizeof(message), "Window '%s': script '%s' failed to load: %s", key, script_key,
                      _error_text(L, "(unknown error)"));
        lua_settop(L, window);
        if (kind == UI_LUA_KIND_SANDBOX) {
            _sandbox_fail(handle, message);
        } else {
            logger_log(LOG_ERROR, TAG, "%s", message);
        }
        return;
    }
    if (!lua_istable(L, -1)) {
        logger_log(LOG_ERROR, TAG, "Window '%s': script '%s' must return a table", key, script_key);
        lua_settop(L, window);
        return;
    }
    lua_setfield(L, window, "script");
}

} // namespace

// ---- shared with ui_lua_model.cpp ---------------------------------------------------------------------

lua_State *_ui_lua_lock(uint8_t kind) {
    console_session_t *session = _session_of(kind);
    _lock_t &lock = g_locks[kind];
    if (!session) {
        return nullptr;
    }
    if (lock.depth == 0) {
        lock.state = console_session_state_lock(session);
        if (!lock.state) {
            return nullptr;
        }
    }
    ++lock.depth;
    return lock.state;
}

void _ui_lua_unlock(uint8_t kind) {
    _lock_t &lock = g_locks[kind];
    if (lock.depth == 0) {
        return;
    }
    if (--lock.depth == 0) {
        console_session_state_unlock(_session_of(kind));
        lock.state = nullptr;
    }
}

int _ui_lua_pcall(uint8_t kind, lua_State *state, int nargs, int nresults) {
    _run_scope_t run(kind);
    return lua_pcall(state, nargs, nresults, 0);
}

_ui_lua_window_ref_t::_ui_lua_window_ref_t(uint64_t window_handle) : handle(window_handle) {
    _session_obtain();
    _window_record_t *record = _record(window_handle);
    if (!record) {
        return;
    }
    lua_State *L = _ui_lua_lock(record->kind);
    if (!L) {
        return;
    }
    kind = record->kind;
    top_ = lua_gettop(L);
    if (lua_checkstack(L, STACK_ROOM)) {
        _windows_push(L);
        if (lua_istable(L, -1)) {
            lua_pushnumber(L, static_cast<double>(window_handle));
            lua_rawget(L, -2);
            if (lua_istable(L, -1)) {
                state = L;
                window = lua_gettop(L);
                return;
            }
        }
    }
    lua_settop(L, top_);
    _ui_lua_unlock(kind);
}

_ui_lua_window_ref_t::~_ui_lua_window_ref_t() {
    if (state) {
        lua_settop(state, top_);
        _ui_lua_unlock(kind);
    }
}

// ---- interface ----------------------------------------------------------------------------------------

void ui_lua_hooks_set(const ui_lua_hooks_t *hooks) {
    g_hooks = hooks ? *hooks : ui_lua_hooks_t{};
}

const ui_lua_hooks_t *ui_lua_hooks_get(void) {
    return &g_hooks;
}

void ui_lua_pump(void) {
    g_frame_used = 0; // a new frame: the server's scripts have their budget again
    g_frame_skip_logged = false;
    _session_obtain();
    _pump(UI_LUA_KIND_TRUSTED);
    _pump(UI_LUA_KIND_SANDBOX);
    if (g_sandbox && g_sandbox_windows == 0 && g_locks[UI_LUA_KIND_SANDBOX].depth == 0) {
        // Nothing from outside is open any more: its globals go with the session.
        _sandbox_destroy();
    }
}

void ui_lua_shutdown(void) {
    _sessions_validate();
    _ui_lua_scopes_forget(UI_LUA_KIND_TRUSTED);
    if (g_session) {
        if (g_hooks.session_detach) {
            g_hooks.session_detach(g_session);
        }
        console_session_destroy(g_session);
    }
    if (g_sandbox) {
        _sandbox_destroy();
    }
    g_session = nullptr;
    g_session_mark = {};
    g_session_tried = false;
    g_locks[UI_LUA_KIND_TRUSTED] = {};
    g_windows.clear();
    g_outside.clear();
    g_sandbox_windows = 0;
    g_draw_handle = 0;
    g_widget_frame = 0;
}

console_session_t *ui_lua_session_get(void) {
    _sessions_validate();
    return g_session;
}

void ui_lua_window_open(uint64_t handle, const char *window_key, const char *script_key) {
    const char *key = window_key ? window_key : "";
    bool has_script = script_key && script_key[0];
    _sessions_validate();
    // Where the definition and the script came from decides the session. The text is copied inside a read
    // section: a reload on another thread may replace it.
    bool outside = key[0] && assets_is_outside(key, ASSET_KIND_JSON);
    bool found = false;
    std::string text;
    if (has_script) {
        reclaim_read_scope_t read;
        bool script_outside = false;
        const char *stored = assets_text_get_origin(script_key, &script_outside);
        if (stored) {
            try {
                text.assign(stored);
                found = true;
            } catch (...) {
                logger_log(LOG_ERROR, TAG, "Window '%s': not enough memory for script '%s'", key, script_key);
            }
        }
        outside = outside || script_outside;
    }
    uint8_t kind = outside ? UI_LUA_KIND_SANDBOX : UI_LUA_KIND_TRUSTED;
    try {
        if (outside) {
            g_outside.insert(handle);
        } else {
            g_outside.erase(handle);
        }
    } catch (...) {
        logger_log(LOG_ERROR, TAG, "Window '%s': not enough memory; it is not opened", key);
        if (g_hooks.window_close) {
            g_hooks.window_close(handle);
        }
        return;
    }

    // A handle opened again replaces its earlier Lua side, in whichever session that was.
    if (_record(handle)) {
        _window_record_t earlier = *_record(handle);
        lua_State *L = _ui_lua_lock(earlier.kind);
        if (L) {
            lua_pushnil(L);
            _windows_set(L, handle);
            _ui_lua_unlock(earlier.kind);
        }
        _record_erase(handle);
    }
    console_session_t *session = outside ? _sandbox_obtain(key) : _session_obtain();
    if (!session) {
        return;
    }
    try {
        g_windows[handle] = {kind, 0};
    } catch (...) {
        return;
    }
    if (kind == UI_LUA_KIND_SANDBOX) {
        ++g_sandbox_windows;
    }
    lua_State *L = _ui_lua_lock(kind);
    if (!L) {
        _record_erase(handle);
        return;
    }
    int top = lua_gettop(L);
    if (lua_checkstack(L, STACK_ROOM)) {
        _window_table_push(L, handle, key);
        if (has_script && !found) {
            logger_log(LOG_WARN, TAG, "Window '%s': script asset '%s' not found", key, script_key);
        } else if (has_script) {
            _script_load(kind, L, handle, key, script_key, text);
        }
        _windows_set(L, handle);
    }
    lua_settop(L, top);
    _ui_lua_unlock(kind);

    _ui_lua_window_ref_t ref(handle);
    if (ref.state && _callback_push(ref, "on_open")) {
        _callback_call(ref, "on_open", nullptr, nullptr);
    }
}

void ui_lua_window_close(uint64_t handle) {
    {
        _ui_lua_window_ref_t ref(handle);
        if (ref.state) {
            if (_callback_push(ref, "on_close")) {
                _callback_call(ref, "on_close", nullptr, nullptr);
            }
            lua_pushnil(ref.state);
            _windows_set(ref.state, handle);
        }
    }
    _record_erase(handle);
    g_outside.erase(handle);
    if (g_hooks.widget_cache_free) {
        g_hooks.widget_cache_free(handle);
    }
}

void ui_lua_window_draw(uint64_t handle) {
    {
        _ui_lua_window_ref_t ref(handle);
        if (!ref.state) {
            return;
        }
        if (_callback_push(ref, "on_draw")) {
            uint64_t outer = g_draw_handle;
            g_draw_handle = handle;
            _callback_call(ref, "on_draw", _draw_module_push, nullptr);
            g_draw_handle = outer;
        }
    }
    ++g_widget_frame;
    if (g_widget_frame % SWEEP_EVERY == 0 && g_hooks.widget_cache_sweep) {
        g_hooks.widget_cache_sweep(g_widget_frame);
    }
}

bool ui_lua_window_sandboxed(uint64_t handle) {
    _window_record_t *record = _record(handle);
    return record && record->kind == UI_LUA_KIND_SANDBOX;
}

bool ui_lua_window_outside(uint64_t handle) {
    return g_outside.count(handle) != 0;
}

uint64_t ui_lua_draw_handle_get(void) {
    return g_draw_handle;
}

uint32_t ui_lua_widget_frame_get(void) {
    return g_widget_frame;
}

bool ui_lua_action(uint64_t handle, const char *action, const ui_action_ctx_t *ctx) {
    if (!action || !action[0]) {
        return false;
    }
    _ui_lua_window_ref_t ref(handle);
    if (!ref.state) {
        return false;
    }
    if (_instance_failed(handle)) {
        return true; // the instance is being closed; its Lua runs no more
    }
    if (!_frame_budget_left(ref.kind)) {
        return true;
    }
    lua_State *L = ref.state;
    _ctx_args_t args = {ref.kind, ctx};
    if (_is_identifier(action) && _callback_push(ref, action)) {
        _callback_call(ref, action, _ctx_args_push, &args);
        return true;
    }
    char code[ACTION_BUFFER];
    core_snprintf(code, sizeof(code), "local win, ctx = ...; %s", action);
    char message[MESSAGE_MAX];
    if (_load(ref.kind, L, code, string_length(code), action) != 0) {
        core_snprintf(message, sizeof(message), "Action '%s' does not compile: %s", action,
                      _error_text(L, "(unknown error)"));
        _report(ref, message);
        return true;
    }
    lua_pushvalue(L, ref.window);
    _ctx_push(L, ref.kind, ctx);
    if (_ui_lua_pcall(ref.kind, L, 2, 0) != 0) {
        core_snprintf(message, sizeof(message), "Action '%s' failed: %s", action, _error_text(L, "?"));
        _report(ref, message);
    }
    return true;
}
