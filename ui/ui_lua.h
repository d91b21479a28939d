// Window scripting runtime: the Lua side of every JSON-defined window.
//
// Each open window instance has a window table in a console session's Lua state: `handle`, `key` (the
// definition key, "" when none), `model` (the view model, a table that starts empty), `_failed` (the
// callbacks switched off for this instance), the native method `close`, the table `entity` with `take`,
// `put` and `action`, and `script`, the table the window's script asset returned. Tables live in the
// registry table "holmgar.ui.windows" of their session, keyed by the handle (a Lua number).
//
// Two sessions. Windows whose definition and script come from the client's own folder run in the inline
// session "UI" with every script function. A window whose definition or script an outside folder (a
// server's streamed assets) supplied or overrode runs in the inline sandboxed session "UI sandbox": the Lua
// base library without io, os beyond time and date, ffi, debug, package/require, load/loadstring/dofile or
// bytecode; only the script functions registered for content (CONSOLE_FUNC_CONTENT); none of the client's
// administration; an instruction budget per frame for all its code (UI_LUA_SANDBOX_INSTRUCTIONS) and a memory budget
// for the session (UI_LUA_SANDBOX_MEMORY). The asset store says where each asset came from; window open asks it. The
// sandbox session is made when its first window opens and ended by the next pump after its last window closed, so what
// one server's scripts left in its globals does not outlive their windows.
//
// Failures. In the "UI" session a callback (on_open, on_draw, on_close, an action naming a script
// function) that raises is logged once, "Window '%s' %s failed: %s (disabled for this instance)", and
// switched off for that instance; action code that fails is logged and stays on. In the sandbox any
// failure of the instance's Lua (its script chunk, a callback, an action, a budget overrun) logs one error,
// "Window '%s' %s failed: %s (window closed)", asks the window manager to close the window and runs
// nothing more of that instance; the client goes on.
//
// View models. Model sources never touch Lua: they merge a JSON object into the model
// (ui_lua_model_set_json: each top-level member replaces the model field of its name whole, null removes
// it) and append to capped lists (ui_lua_model_array_push, which also increments the number field named
// "%s_rev" after the list). Widgets read and write model values by "$" paths:
//   "$$" starts at the model; "$" starts at the innermost scope element while a scope is active, else at
//   the model; then segments ".name" (1 to 63 characters, up to the next "." or "[") and "[N]" (a decimal
//   raw index, 1 the first element). A malformed segment, a longer name, a step through a value that is
//   not a table, or a path not beginning with "$" reads as nil. "$" or "$$" alone is the start itself.
// Every read and write is raw (no metamethods run), so a script's metatables cannot run code from inside
// a read.
//
// JSON and Lua. JSON to Lua: booleans, numbers (as doubles) and strings map over; an array becomes a table
// at 1..n with a null element becoming false; an object becomes a table of its members, a null member
// leaving its key absent. Lua to JSON: booleans, numbers (reals) and strings map over; a table with a
// length above 0 becomes an array of its elements 1..length (nil becoming null), any other table an object
// of its string keys that do not begin with "_"; everything else is null. Tables nest at most 17 levels
// (the outermost is level 0): a table at level 17 becomes null. One conversion holds at most
// UI_LUA_JSON_BYTES_MAX bytes (16 per value plus its strings), so a table that refers to itself many times
// over cannot make the client write an exponential document; past it the conversion fails.
//
// Seams. What the later UI modules supply (posting a close request to the UI mailbox, the draw module of
// the window script modules, the block-entity methods, the script widget cache, the client's remote
// server commands) reaches this module through ui_lua_hooks_set. Without a hook the runtime does without:
// close requests go nowhere, on_draw receives an empty draw module, the entity methods return false.
//
// Threads: every function runs on the main thread (the UI draw hook and the model-source ticks it drives).
// Each call takes the state lock of the window's session once and holds it for the call; calls nested
// inside a script callback of the same session (a draw function rendering a widget that reads the model)
// reuse the lock the outer call holds. Other threads reach the sessions only through their state locks
// and job queues; queued jobs run inside ui_lua_pump.
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;
struct console_session_t;

// Instructions all sandboxed windows' Lua together may run per frame (callbacks, actions, script chunks,
// message handlers). The call that runs past it fails its window; later calls of the frame wait for the
// next one (ui_lua_pump starts a frame).
constexpr uint64_t UI_LUA_SANDBOX_INSTRUCTIONS = 10000000;
// Bytes the sandbox session's Lua state may hold while its code runs.
constexpr uint64_t UI_LUA_SANDBOX_MEMORY = 64ull << 20;
// Deepest nesting of scope levels (ui_lua_scope_push).
constexpr int32_t UI_LUA_SCOPE_MAX = 16;
// Levels a Lua table keeps when it becomes JSON (0..16).
constexpr uint32_t UI_LUA_JSON_DEPTH_MAX = 17;
// Byte budget of one Lua-to-JSON conversion.
constexpr uint64_t UI_LUA_JSON_BYTES_MAX = 8ull << 20;
// A model dump's byte budget per byte of its output.
constexpr uint64_t UI_LUA_DUMP_BUDGET_FACTOR = 4;

// The context of one UI action, filled by the widget, draw function or model source that fires it and
// handed to the script as the table ctx. Texts are borrowed for the call.
struct ui_action_ctx_t {
    uint8_t hand;          // ctx.hand, always set
    int32_t slot;          // ctx.slot when 0 or greater
    const char *item;      // ctx.item when not null
    uint32_t count;        // ctx.count, always set
    int32_t button;        // ctx.button, always set
    uint8_t shift;         // ctx.shift (boolean), always set
    const char *id;        // ctx.id when not null
    int32_t index;         // element index, 0 = none; ctx.index (else the innermost scope's index)
    const char *text;      // ctx.text when not null
    uint8_t has_value;     // value is meaningful
    double value;          // ctx.value when has_value
    uint8_t has_checked;   // checked is meaningful
    uint8_t checked;       // ctx.checked (boolean) when has_checked
    const char *drop;      // kind of the dropped payload ("item", "container", "hand"); ctx.drop
    const char *drop_item; // ctx.drop_item when drop is set and this is not null
    int32_t drop_index;    // ctx.drop_index when drop is set
    int32_t drop_hand;     // ctx.drop_hand when drop is set
};

// An element of a model array as ui_lua_array_each hands it over; valid during that callback only.
struct ui_lua_element_t {
    lua_State *state;
    int index; // absolute stack index of the element
};

typedef void (*ui_lua_each_fn)(void *user, uint32_t index, const ui_lua_element_t *element);

// What later modules plug in. Every member may be null.
struct ui_lua_hooks_t {
    // Posts a close request for the window (UI_MSG_CLOSE through the UI mailbox); the window manager then
    // closes it, calling ui_lua_window_close. Used by win:close() and for failed sandboxed windows.
    void (*window_close)(uint64_t handle);
    // Pushes exactly one value, the draw module table of the window script modules, built on the given
    // state. Called once per session; the table is kept in its registry under "holmgar.ui.draw".
    void (*draw_module_push)(lua_State *state);
    // Pushes exactly one value, the `entity` table with the methods take, put and action.
    void (*entity_push)(lua_State *state);
    // Script widget cache: swept on every 64th counted draw (with that counter value), and a window's
    // entries freed when it closes.
    void (*widget_cache_sweep)(uint32_t frame);
    void (*widget_cache_free)(uint64_t handle);
    // The client's remote server commands attached to, and detached from, the "UI" session (never the
    // sandbox).
    void (*session_attach)(console_session_t *session);
    void (*session_detach)(console_session_t *session);
};

// Installs the hooks (copied; null clears them all).
void ui_lua_hooks_set(const ui_lua_hooks_t *hooks);
// The hooks installed last (all null when none were).
const ui_lua_hooks_t *ui_lua_hooks_get(void);

// Creates the "UI" session when needed (once per run until ui_lua_shutdown; never while the console is
// down), then runs every job queued to the sessions on the calling thread. Once per frame.
void ui_lua_pump(void);
// Detaches the client commands, destroys both sessions and forgets every window; a later need creates
// the sessions anew.
void ui_lua_shutdown(void);
// The "UI" session, or null while none exists.
console_session_t *ui_lua_session_get(void);

// Creates the window table, runs the script asset (key may be null or empty: no script) and calls
// on_open. The window runs sandboxed when the definition (JSON asset window_key) or the script (text asset
// script_key) came from outside. Without a session the window works without a Lua side.
void ui_lua_window_open(uint64_t handle, const char *window_key, const char *script_key);
// Calls on_close, removes the window table and frees the window's script widgets.
void ui_lua_window_close(uint64_t handle);
// Calls on_draw(win, draw module) with the draw handle set; every 64th counted call sweeps the script
// widget cache. Windows without a Lua side neither call nor count.
void ui_lua_window_draw(uint64_t handle);
// True when the window has a Lua side in the sandbox session.
bool ui_lua_window_sandboxed(uint64_t handle);
// True for an open window whose definition or script came from outside (a server's), Lua side or not:
// such a window never binds configuration, shows settings or key bindings, and is the only kind a
// server's script may close.
bool ui_lua_window_outside(uint64_t handle);
// The window whose on_draw runs now; 0 outside on_draw.
uint64_t ui_lua_draw_handle_get(void);
// The widget-cache frame counter (incremented by every counted ui_lua_window_draw).
uint32_t ui_lua_widget_frame_get(void);

// Shallow merge of a JSON object text into the model (null text, invalid JSON or a root that is not an
// object: no effect).
void ui_lua_model_set_json(uint64_t handle, const char *json);
// The same merge, for the seed given when a window opens.
void ui_lua_model_seed(uint64_t handle, const char *json);
// The model as indented JSON in out, cut to capacity - 1; false, with out emptied, when out is null,
// capacity is 0, the window has no Lua side or the conversion fails. Its byte budget is
// UI_LUA_DUMP_BUDGET_FACTOR times the capacity (at most UI_LUA_JSON_BYTES_MAX).
bool ui_lua_model_dump(uint64_t handle, char *out, size_t capacity);
// A new compact JSON text of the table at the stack index (free with mem_free); null when the value is not
// a table or the conversion fails. The stack is left as it was.
char *ui_lua_json_from_table_alloc(lua_State *state, int index);

// Reads. A number or numeric string gives its value, a boolean 1.0 or 0.0; false otherwise (out unchanged).
bool ui_lua_bind_number(uint64_t handle, const char *path, double *out);
// out receives the value's truth; the result is whether the value is not nil.
bool ui_lua_bind_bool(uint64_t handle, const char *path, uint8_t *out);
// out emptied, then: a string copied (cut), an integral number "%lld", another number "%.2f", a boolean
// "true" or "false"; false for anything else.
bool ui_lua_bind_string(uint64_t handle, const char *path, char *out, size_t capacity);
// Length of the table at the path; 0 when it is not a table.
uint32_t ui_lua_bind_length(uint64_t handle, const char *path);

// Writes: the part of the path before its last "." names the container ("$" the innermost scope element or
// the model, "$$" the model, else a path); when that is a table its field named by the rest (taken
// literally) is set. Nothing happens otherwise.
void ui_lua_bind_set_string(uint64_t handle, const char *path, const char *text);
void ui_lua_bind_set_number(uint64_t handle, const char *path, double value);
void ui_lua_bind_set_bool(uint64_t handle, const char *path, uint8_t value);

// Appends {keys[i] = values[i]} (a null value becomes "") to the top-level model list named by the path
// "$.name" (a name without "." or "[", up to 63 characters), keeps its newest cap entries (0: all) and
// increments the model number "name_rev".
void ui_lua_model_array_push(uint64_t handle, const char *path, const char *const *keys, const char *const *values,
                             uint32_t count, uint32_t cap);
// Calls fn(user, zero-based index, element) for each element 1..n of the table at the path; returns n.
uint32_t ui_lua_array_each(uint64_t handle, const char *path, ui_lua_each_fn fn, void *user);
// Copies a string field of a table element (no conversion of numbers); true when copied. out is emptied.
bool ui_lua_element_string(const ui_lua_element_t *element, const char *field, char *out, size_t capacity);
// Reads a number or numeric string field of a table element; true when stored.
bool ui_lua_element_number(const ui_lua_element_t *element, const char *field, double *out);

// Pushes a scope level whose element is (value at path)[index]; the index is recorded even when there is
// no element. Pushes beyond UI_LUA_SCOPE_MAX levels are counted but keep no element, so that every pop
// still matches its push.
void ui_lua_scope_push(uint64_t handle, const char *path, int32_t index);
// Pops the innermost level (nothing when none is in use).
void ui_lua_scope_pop(void);
// Number of scope levels in use (counted pushes beyond the limit included).
int32_t ui_lua_scope_depth(void);

// Evaluates a `when` condition: empty is true; "operand", "not operand" or "operand op operand" with the
// operators ==, !=, ~=, <, <=, >, >=; operands are "$" paths, true, false, nil, numbers, quoted texts or
// bare words. False for a window without a Lua side.
bool ui_lua_when(uint64_t handle, const char *condition);
// Runs an action: a bare identifier naming a script function calls it with (win, ctx); any other text runs
// as Lua code with win and ctx as locals. False only for an empty text or a window without a Lua side.
bool ui_lua_action(uint64_t handle, const char *action, const ui_action_ctx_t *ctx);
