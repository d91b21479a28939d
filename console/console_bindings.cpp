/*
 * Implements the functions that Lua code in a console session can call, and registers them from
 * one table when the console starts. Each takes its arguments from the Lua stack, finds its
 * session through the calling state and returns the number of results it pushed. No changing state
 * is kept in globals: event callbacks live in each Lua state's registry table, and a sandboxed run
 * shares one counted heap object between two sessions. The longest path is run, which loads a file
 * or an asset into the calling state, or sends an outside asset to a new sandboxed session, waits,
 * and copies plain values back.
 */
#include "console/console_bindings.h"

#include "console/assets.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include <lua.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *TAG = "Console";
// Field of the Lua registry that holds, for each state, a table from event name to an array of
// callbacks.
constexpr const char *EVENTS_KEY = "holmgar.events";
// Longest path or asset key that run builds; its buffer has one byte more for the NUL.
constexpr size_t SCRIPT_NAME_MAX = 255;
// Longest single sleep of wait, and so roughly the delay before a stopping session is noticed.
constexpr uint32_t WAIT_STEP_MS = 50;
// Tables below this depth are shown as "{ ... }", which also ends the output of a table that
// contains itself.
constexpr int PRINT_DEPTH_MAX = 8;

// The order matters: an index here is passed to the logger as the level, and a level from the
// logger is used as an index.
const char *const _console_level_names[] = {"debug", "info", "warn", "error", "fatal"};
// Indexed by the type of a config entry; _config_list checks the range 0 to 4 before it reads.
const char *const _console_config_type_names[] = {"int", "bool", "float", "string", "json"};

// Index of the level name, or -1.
int _level_find(const char *name) {
    // The bound is the length of _console_level_names and has to change with it.
    for (int i = 0; i < 5; ++i) {
        if (string_equals(name, _console_level_names[i])) {
            return i;
        }
    }
    return -1;
}

// ---- help, reload, wait ----------------------------------------------------------------------------

void _help_collect(const console_function_view_t *view, void *user) {
    char line[256];
    // Names shorter than 24 characters are padded so that the help texts line up; a line is cut at
    // 255 characters.
    core_snprintf(line, sizeof(line), "  %-24s %s", view->full_name, view->help ? view->help : "");
    // console_iterate calls this with the registry mutex locked, and an exception passing through
    // it would skip the unlock. Running out of memory therefore only loses a line of the list.
    try {
        static_cast<std::vector<std::string> *>(user)->emplace_back(line);
    } catch (...) {
    }
}

int _console_help(lua_State *L) {
    console_session_t *session = console_session_current(L);
    if (!session) {
        return 0;
    }
    // Copied first: the lines are emitted outside the registry mutex.
    std::vector<std::string> lines;
    console_iterate(_help_collect, &lines);
    console_session_output(session, CONSOLE_STATUS_OK, "Available commands:");
    for (const std::string &line : lines) {
        console_session_output(session, CONSOLE_STATUS_OK, line.c_str());
    }
    return 0;
}

// Only queues the two events and does not wait for their effect. The second is not sent when the
// first is refused, so "Reload requested" means that both were accepted.
int _console_reload(lua_State *L) {
    uint32_t config_type = events_type_register("config:reload_requested");
    uint32_t assets_type = events_type_register("assets:reload_requested");
    bool ok = config_type != EVENTS_TYPE_INVALID && assets_type != EVENTS_TYPE_INVALID;
    ok = ok && events_dispatch(config_type, nullptr, 0);
    ok = ok && events_dispatch(assets_type, nullptr, 0);
    lua_pushstring(L, ok ? "Reload requested" : "Reload failed: the event bus is not available");
    return 1;
}

int _console_wait(lua_State *L) {
    lua_Number seconds = luaL_checknumber(L, 1);
    console_session_t *session = console_session_current(L);
    if (!session) {
        return 0;
    }
    if (session->inline_session) {
        return luaL_error(L, "wait() cannot run in the inline '%s' session — use runAsync()", session->name);
    }
    // Written as a negation so that NaN, which fails every comparison, returns at once like zero
    // and negative values.
    if (!(seconds > 0)) {
        return 0;
    }
    // The bound used below, 1.8e19, lies just under 2^64, so the cast to 64 bits stays in range.
    // Fractions are dropped: 0.0005 seconds is 0.5 ms and becomes no wait at all.
    double milliseconds = seconds * 1000.0;
    // An enormous or infinite wait lasts until the session stops.
    uint64_t remaining = milliseconds >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(milliseconds);
    // Sleeps in slices and checks for a stop before each one: wait(0.125) sleeps 50, 50 and 25 ms.
    while (remaining > 0 && !console_session_stopping(session)) {
        uint32_t step = remaining < WAIT_STEP_MS ? static_cast<uint32_t>(remaining) : WAIT_STEP_MS;
        thread_sleep_ms(step);
        remaining -= step;
    }
    return 0;
}

// ---- print -----------------------------------------------------------------------------------------

// The value at index as print shows it, cut to capacity - 1 characters.
void _value_format(lua_State *L, int index, char *out, size_t capacity) {
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        string_copy(out, "nil", capacity);
        break;
    case LUA_TBOOLEAN:
        string_copy(out, lua_toboolean(L, index) ? "true" : "false", capacity);
        break;
    case LUA_TNUMBER:
        // Formatted here rather than with lua_tostring, which would turn the number on the stack
        // into a string and upset lua_next when it is a key.
        core_snprintf(out, capacity, "%.14g", static_cast<double>(lua_tonumber(L, index)));
        break;
    case LUA_TSTRING:
        // Output ends at the first zero byte inside the string, because "%s" stops there.
        core_snprintf(out, capacity, "\"%s\"", lua_tostring(L, index));
        break;
    default:
        core_snprintf(out, capacity, "<%s>", lua_typename(L, lua_type(L, index)));
        break;
    }
}

// Emits the entries of the table at index (absolute) at depth 1..8. A sandboxed session's print shows at
// most CONSOLE_SANDBOX_PRINT_ENTRIES entries in all (left counts down); false once it stopped there.
bool _table_entries_print(console_session_t *session, lua_State *L, int table, int depth, uint32_t *left) {
    // Each level keeps a key and a value on the stack while it prints a nested table, so each call
    // reserves its own slots.
    luaL_checkstack(L, 4, "table nested too deeply to print");
    char key[160];
    char value[256];
    char line[512];
    int indent = 2 * depth;
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        // A null left means no limit. Nested entries use the same counter: with 2 left, two
        // entries are shown and the third ends the print. The counter wraps at that point, but
        // false makes every level above return, so it is not read again.
        if (left && (*left)-- == 0) {
            console_session_output(session, CONSOLE_STATUS_OK, "  ... (print shows no more entries)");
            // Removes the key and the value, since lua_next will not be called again to take the
            // key.
            lua_pop(L, 2);
            return false;
        }
        // The key is never converted in place, so lua_next keeps working.
        if (lua_type(L, -2) == LUA_TSTRING) {
            // String keys appear bare and others in brackets, so the key "1" prints as 1 and the
            // number 1 as [1].
            string_copy(key, lua_tostring(L, -2), 128);
        } else {
            char formatted[64];
            _value_format(L, -2, formatted, sizeof(formatted));
            core_snprintf(key, sizeof(key), "[%s]", formatted);
        }
        if (lua_type(L, -1) == LUA_TTABLE) {
            if (depth < PRINT_DEPTH_MAX) {
                // "%*s" with an empty text writes only the indent: 2 spaces at depth 1, 6 at depth
                // 3.
                core_snprintf(line, sizeof(line), "%*s%s = {", indent, "", key);
                console_session_output(session, CONSOLE_STATUS_OK, line);
                // The table is passed by its absolute index, because an index counted from the top
                // would shift as the nested call pushes values.
                if (!_table_entries_print(session, L, lua_gettop(L), depth + 1, left)) {
                    lua_pop(L, 2);
                    return false;
                }
                core_snprintf(line, sizeof(line), "%*s}", indent, "");
            } else {
                core_snprintf(line, sizeof(line), "%*s%s = { ... }", indent, "", key);
            }
        } else {
            _value_format(L, -1, value, sizeof(value));
            core_snprintf(line, sizeof(line), "%*s%s = %s", indent, "", key, value);
        }
        // Prints the line left by whichever branch ran: a simple value, a table that was too deep,
        // or the closing brace of a nested one.
        console_session_output(session, CONSOLE_STATUS_OK, line);
        // Only the value goes; lua_next needs the key to find the next entry.
        lua_pop(L, 1);
    }
    return true;
}

// print(...): runs of non-table values become one values line each; a table is pretty-printed. The
// values are read from the calling state, which may be a coroutine of the session's state.
int _console_print(lua_State *L) {
    console_session_t *session = console_session_current(L);
    int top = lua_gettop(L);
    if (!session || top == 0) {
        return 0;
    }
    // 0 means that no run is open, as Lua's stack indexes start at 1. For print(1, "a", {}, true)
    // the values 1 to 2 form one line, then comes the table, then value 4 alone.
    int run_start = 0;
    uint32_t entries = CONSOLE_SANDBOX_PRINT_ENTRIES;
    // One counter serves all tables of the call, so a sandboxed script cannot get more entries by
    // passing several tables.
    uint32_t *left = session->sandboxed ? &entries : nullptr;
    for (int i = 1; i <= top; ++i) {
        if (lua_type(L, i) != LUA_TTABLE) {
            run_start = run_start ? run_start : i;
            continue;
        }
        if (run_start) {
            console_session_values_output(session, L, run_start, i - 1);
            run_start = 0;
        }
        console_session_output(session, CONSOLE_STATUS_OK, "{");
        bool whole = _table_entries_print(session, L, i, 1, left);
        console_session_output(session, CONSOLE_STATUS_OK, "}");
        // Once the limit is reached the remaining arguments are dropped, after the closing brace
        // has been written.
        if (!whole) {
            return 0;
        }
    }
    if (run_start) {
        console_session_values_output(session, L, run_start, top);
    }
    return 0;
}

// ---- run -------------------------------------------------------------------------------------------

bool _name_char(char c) {
    // The ranges cover ASCII only and do not depend on the locale.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Letters, digits, '_' and '-' in dot-separated segments (none empty), after an optional namespace of
// the same characters and a ':'. Nothing else can reach a path: no '/', no "..", no '\\'.
bool _script_name_valid(const char *name, size_t length) {
    // Index of the first character after the first colon, or 0 without one: "core:ui.main" gives
    // 5.
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] == ':') {
            start = i + 1;
            break;
        }
    }
    if (start == 1) {
        return false; // empty namespace
    }
    // Covers the namespace without its colon, and runs zero times when start is 0. A dot is
    // refused here, as namespaces have no segments.
    for (size_t i = 0; i + 1 < start; ++i) {
        if (!_name_char(name[i])) {
            return false;
        }
    }
    // Starting as true makes an empty name, "ns:", ".a", "a..b" and "a." all fail. A second colon
    // or a zero byte fails the character test, so the caller may treat a valid name as a plain C
    // string.
    bool segment_empty = true;
    for (size_t i = start; i < length; ++i) {
        if (name[i] == '.') {
            if (segment_empty) {
                return false;
            }
            segment_empty = true;
        } else if (_name_char(name[i])) {
            segment_empty = false;
        } else {
            return false;
        }
    }
    return !segment_empty;
}

// Appends text with every '.' turned into '/'.
void _dots_to_slashes(char *out, size_t *length, const char *text, size_t count) {
    // The caller must have room for count characters and the NUL; there is no check here.
    // "ui.main" becomes "ui/main", and the length moves on so that more can be appended.
    for (size_t i = 0; i < count; ++i) {
        out[(*length)++] = text[i] == '.' ? '/' : text[i];
    }
    out[*length] = '\0';
}

// A value that can cross between two Lua states.
struct _plain_value_t {
    int type; // LUA_TNIL, LUA_TBOOLEAN, LUA_TNUMBER or LUA_TSTRING
    // Also carries a boolean, as 0 or 1.
    lua_Number number;
    std::string text;
};

// nil counts as plain, so run("x", nil, 2) passes the check and 2 keeps its position.
bool _plain_type(int type) {
    return type == LUA_TNIL || type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING;
}

// Copies a value out of its state. Strings are taken with their length, so zero bytes survive, and
// lua_tolstring is called only on real strings because it would convert a number in place. The
// copy can throw, so both callers wrap it in a try block.
_plain_value_t _plain_read(lua_State *L, int index) {
    _plain_value_t value{lua_type(L, index), 0, {}};
    if (value.type == LUA_TBOOLEAN) {
        value.number = lua_toboolean(L, index);
    } else if (value.type == LUA_TNUMBER) {
        value.number = lua_tonumber(L, index);
    } else if (value.type == LUA_TSTRING) {
        size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        value.text.assign(text, length);
    } else {
        value.type = LUA_TNIL; // tables, functions and the like stay in their state
    }
    return value;
}

void _plain_push(lua_State *L, const _plain_value_t &value) {
    switch (value.type) {
    case LUA_TBOOLEAN:
        lua_pushboolean(L, value.number != 0);
        break;
    case LUA_TNUMBER:
        lua_pushnumber(L, value.number);
        break;
    case LUA_TSTRING:
        lua_pushlstring(L, value.text.data(), value.text.size());
        break;
    default:
        lua_pushnil(L);
        break;
    }
}

// A script asset from outside the program, run in a sandboxed session for a caller that is not
// sandboxed. Shared by the caller and the job: whichever lets go last frees it (a job that never ran
// because its session was destroyed first keeps its share).
struct _sandboxed_run_t {
    // One share for the caller and one for the job, counted from the start, before the job is
    // queued.
    std::atomic<int> refs{2};
    // Set last by the job. The caller reads failed, error and results only after it has seen 1
    // here, so those fields need no lock of their own.
    std::atomic<uint8_t> done{0};
    std::string key;
    std::string text;
    std::vector<_plain_value_t> args;
    bool failed = false;
    std::string error;
    std::vector<_plain_value_t> results;
};

void _sandboxed_release(_sandboxed_run_t *run) {
    // The acquire-release order makes the other thread's last writes visible to the one that
    // deletes the object.
    if (run->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete run;
    }
}

// Body of the protected call: lua_cpcall passes the run object as a light userdata at index 1, and
// an error raised here returns to _sandboxed_job as a status.
int _sandboxed_protected(lua_State *L) {
    auto *run = static_cast<_sandboxed_run_t *>(lua_touserdata(L, 1));
    // Empties the stack, so that after the script ends the values from index 1 to the top are
    // exactly its results.
    lua_settop(L, 0);
    if (console_lua_load(L, run->text.data(), run->text.size(), run->key.c_str()) != 0) {
        return lua_error(L);
    }
    luaL_checkstack(L, static_cast<int>(run->args.size()) + 1, "too many arguments");
    for (const _plain_value_t &value : run->args) {
        _plain_push(L, value);
    }
    lua_call(L, static_cast<int>(run->args.size()), LUA_MULTRET);
    // A C++ exception must not travel through Lua's own frames, so it is turned into a Lua error
    // here, and a half-filled result list is dropped.
    try {
        for (int i = 1; i <= lua_gettop(L); ++i) {
            // Tables and functions arrive as nil, so the results after them keep their positions.
            run->results.push_back(_plain_read(L, i));
        }
    } catch (...) {
        run->results.clear();
        lua_pushstring(L, "not enough memory");
        return lua_error(L);
    }
    return 0;
}

// Sandboxed session's thread: runs the script and hands the outcome back.
void _sandboxed_job(lua_State *L, const void *data, uint64_t size) {
    // The job data are the bytes of a pointer to the run object, not the object itself.
    if (!data || size != sizeof(_sandboxed_run_t *)) {
        return;
    }
    _sandboxed_run_t *run = nullptr;
    mem_copy(&run, data, sizeof(run));
    if (lua_cpcall(L, _sandboxed_protected, run) != 0) {
        run->failed = true;
        // Lua allows any value as an error; one that is not a string, such as a table, is reported
        // with the fixed text.
        const char *message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(unknown error)";
        // If even the message cannot be copied, failed is already set and the caller raises an
        // error with an empty text.
        try {
            run->error = message;
        } catch (...) {
        }
    }
    // Must come before the release: after it the caller may hold the last share and delete the
    // object.
    run->done.store(1, std::memory_order_release);
    _sandboxed_release(run);
}

// Runs an outside script asset in a new sandboxed session and waits for it; the arguments after the
// name (stack index 2 on) go with it, and its plain results come back.
int _run_sandboxed(lua_State *L, const char *key, const char *text) {
    int top = lua_gettop(L);
    for (int i = 2; i <= top; ++i) {
        // All arguments are checked before anything is allocated, because luaL_error does not
        // return and would skip the cleanup. The script's name is not counted, so stack index 2 is
        // reported as argument 1.
        if (!_plain_type(lua_type(L, i))) {
            return luaL_error(L,
                              "run: argument %d is a %s; only strings, numbers and booleans reach a script from "
                              "outside the program",
                              i - 1, luaL_typename(L, i));
        }
    }
    // On the heap, because a caller that is being stopped can leave this function while the job
    // still uses the object.
    auto *run = new (std::nothrow) _sandboxed_run_t;
    bool prepared = run != nullptr;
    if (prepared) {
        try {
            run->key = key;
            run->text = text;
            for (int i = 2; i <= top; ++i) {
                run->args.push_back(_plain_read(L, i));
            }
        } catch (...) {
            prepared = false;
        }
    }
    char name[32];
    // Cut to 31 characters: "run:" and at most 27 of the key.
    core_snprintf(name, sizeof(name), "run:%s", key);
    console_session_t *sandbox = prepared ? console_session_create_sandboxed(name, false) : nullptr;
    if (!sandbox || !console_session_call(sandbox, _sandboxed_job, &run, sizeof(run))) {
        if (sandbox) {
            console_session_destroy(sandbox);
        }
        // Deleted directly instead of released, which relies on a refused call never running the
        // job that would own the second share. The pointer may be null here, which delete accepts.
        delete run;
        return luaL_error(L, "run: could not start a sandboxed session for '%s'", key);
    }

    // The caller's session keeps its state mutex while it waits, as in wait().
    uint32_t sandbox_id = console_session_id_get(sandbox);
    console_session_t *caller = console_session_current(L);
    while (!run->done.load(std::memory_order_acquire)) {
        // Looks the session up by id and compares only the pointers, so a sandbox that has been
        // freed in the meantime is not dereferenced.
        if (console_session_get(sandbox_id) != sandbox) {
            break; // destroyed by someone else (the console is shutting down)
        }
        if (caller && console_session_stopping(caller)) {
            break; // the caller is being stopped: its stop ends the sandbox as well
        }
        thread_sleep_ms(2);
    }
    // Reached by each way out of the loop, so the sandbox is destroyed here unless another thread
    // has already removed it.
    if (console_session_get(sandbox_id) == sandbox) {
        console_session_destroy(sandbox);
    }

    // Tested again, because the script may have finished between the end of the loop and the
    // destruction of its session.
    if (!run->done.load(std::memory_order_acquire)) {
        // The job may still hold its share, so the caller only gives up its own. The message uses
        // key, which belongs to the caller and not to the released object.
        _sandboxed_release(run);
        return luaL_error(L, "run: the sandboxed session of '%s' stopped before the script ended", key);
    }
    if (run->failed) {
        // Copied into Lua before the release, which may free the text.
        lua_pushlstring(L, run->error.data(), run->error.size());
        _sandboxed_release(run);
        return lua_error(L);
    }
    int count = static_cast<int>(run->results.size());
    // Room is reserved while failure can still be reported; lua_checkstack returns false instead
    // of raising, so the share can be given back first.
    if (!lua_checkstack(L, count + 1)) {
        _sandboxed_release(run);
        return luaL_error(L, "run: too many results from '%s'", key);
    }
    // Removes the name and the arguments, leaving only the results that the returned count
    // promises.
    lua_settop(L, 0);
    for (const _plain_value_t &value : run->results) {
        _plain_push(L, value);
    }
    _sandboxed_release(run);
    return count;
}

int _console_run(lua_State *L) {
    size_t length = 0;
    const char *name = luaL_checklstring(L, 1, &length);
    if (!_script_name_valid(name, length)) {
        return luaL_error(L,
                          "invalid script name '%s' (use letters, digits, '_' and '-', with '.' between folders and "
                          "an optional 'namespace:' prefix)",
                          name);
    }
    // The colon picks the source: with one the script comes from the asset store, without one from
    // a file below "scripts/".
    const char *colon = string_find_char(name, ':');
    // "ns:scripts/" + rest is the name and 8 more characters; "scripts/" + name + ".lua" 12 more.
    if (length + (colon ? 8 : 12) > SCRIPT_NAME_MAX) {
        return luaL_error(L, "script name '%s' is too long", name);
    }
    char where[SCRIPT_NAME_MAX + 1];
    size_t where_length = 0;
    if (colon) {
        // Example: "core:ui.main" becomes "core:scripts/ui/main". The 9 bytes copied leave out the
        // NUL, which _dots_to_slashes writes at the end.
        size_t ns_length = static_cast<size_t>(colon - name);
        mem_copy(where, name, ns_length);
        mem_copy(where + ns_length, ":scripts/", 9);
        where_length = ns_length + 9;
        _dots_to_slashes(where, &where_length, colon + 1, length - ns_length - 1);

        bool outside = false;
        // found and copied carry the outcome out of the block below. luaL_error does not return,
        // so errors are raised only after the read section has closed.
        bool found = false;
        bool copied = false;
        std::string text;
        {
            // A reload on another thread may replace the text as soon as the store lets go of it: copy it
            // inside a read section (engine/reclaim.h), then run the copy.
            reclaim_read_scope_t read;
            const char *stored = assets_text_get_origin(where, &outside);
            found = stored != nullptr;
            try {
                text.assign(found ? stored : "");
                copied = true;
            } catch (...) {
            }
        }
        if (!found) {
            return luaL_error(L, "script '%s' not found", where);
        }
        if (!copied) {
            return luaL_error(L, "not enough memory for script '%s'", where);
        }
        // In an ordinary session an outside script gets a sandbox of its own; a session that is
        // already sandboxed runs it in place.
        if (outside && !console_lua_session_sandboxed(L)) {
            return _run_sandboxed(L, where, text.c_str());
        }
        if (console_lua_load(L, text.data(), text.size(), where) != 0) {
            return lua_error(L);
        }
    } else {
        mem_copy(where, "scripts/", 8);
        where_length = 8;
        _dots_to_slashes(where, &where_length, name, length);
        // Five bytes, so the NUL comes along: "ui.main" ends as "scripts/ui/main.lua".
        mem_copy(where + where_length, ".lua", 5);
        size_t size = 0;
        char *buffer = file_read_alloc(where, &size);
        if (!buffer) {
            return luaL_error(L, "script '%s' not found", where);
        }
        int status = console_lua_load(L, buffer, size, where);
        // Freed before the status is looked at, because lua_error does not return.
        free(buffer);
        if (status != 0) {
            return lua_error(L);
        }
    }
    // The chunk goes below the extra arguments, which become its varargs.
    int top = lua_gettop(L);
    // With run("x", 7, 8) the stack is name, 7, 8, chunk, and top is 4. The insert makes it name,
    // chunk, 7, 8, so the chunk is called with top - 2 = 2 arguments.
    lua_insert(L, 2);
    lua_call(L, top - 2, LUA_MULTRET);
    // The results have replaced the chunk and its arguments; the name at index 1 is still there
    // and is not returned.
    return lua_gettop(L) - 1;
}

// Appends the bytes as a Lua string literal that reads back as the same bytes.
void _quoted_add(luaL_Buffer *buffer, const char *text, size_t length) {
    luaL_addchar(buffer, '"');
    for (size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Without the backslash a quote in the text would end the literal, and the rest would be
        // read as Lua code.
        if (byte == '"' || byte == '\\') {
            luaL_addchar(buffer, '\\');
            luaL_addchar(buffer, static_cast<char>(byte));
        } else if (byte >= 0x20 && byte <= 0x7E) {
            luaL_addchar(buffer, static_cast<char>(byte));
        } else {
            char escaped[8];
            // Always three digits, so a digit that follows is not taken into the escape: a newline
            // and then 5 gives \0105, read back as \010 and 5. UTF-8 characters are escaped byte
            // by byte.
            core_snprintf(escaped, sizeof(escaped), "\\%03u", static_cast<unsigned>(byte));
            luaL_addstring(buffer, escaped);
        }
    }
    luaL_addchar(buffer, '"');
}

// Builds a line of Lua source and gives it to a new one-shot session: runAsync("ui.main", 3, true)
// becomes run("ui.main", 3, true). The name is not validated here, so a bad one fails in the new
// session and not in the caller.
int _console_run_async(lua_State *L) {
    size_t name_length = 0;
    const char *name = luaL_checklstring(L, 1, &name_length);
    console_sessions_reap();
    int top = lua_gettop(L);
    for (int i = 2; i <= top; ++i) {
        int type = lua_type(L, i);
        // nil is refused, unlike in _plain_type, so runAsync("x", nil) raises an error.
        if (type != LUA_TSTRING && type != LUA_TNUMBER && type != LUA_TBOOLEAN) {
            return luaL_error(L, "runAsync: argument %d is a %s; only strings, numbers and booleans can be forwarded",
                              i - 1, luaL_typename(L, i));
        }
    }

    // The buffer may keep pieces of text on the Lua stack while it grows, so the arguments are
    // read by their fixed indexes and not relative to the top.
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    luaL_addstring(&buffer, "run(");
    _quoted_add(&buffer, name, name_length);
    for (int i = 2; i <= top; ++i) {
        luaL_addstring(&buffer, ", ");
        int type = lua_type(L, i);
        if (type == LUA_TSTRING) {
            size_t length = 0;
            const char *text = lua_tolstring(L, i, &length);
            _quoted_add(&buffer, text, length);
        } else if (type == LUA_TNUMBER) {
            // lua_tostring converts in place, so it works on a copy and the argument stays a
            // number; luaL_addvalue then pops that copy.
            lua_pushvalue(L, i);
            lua_tostring(L, -1); // the copy becomes its string form
            luaL_addvalue(&buffer);
        } else {
            luaL_addstring(&buffer, lua_toboolean(L, i) ? "true" : "false");
        }
    }
    luaL_addchar(&buffer, ')');
    luaL_pushresult(&buffer);
    // Valid as long as the string stays on the stack, which it does until the session has been
    // created.
    const char *line = lua_tostring(L, -1);

    char session_name[32];
    core_snprintf(session_name, sizeof(session_name), "async:%s", name);
    console_session_t *session = console_session_create_one_shot(session_name, line);
    if (!session) {
        return luaL_error(L, "runAsync: could not start a session for '%s'", name);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(console_session_id_get(session)));
    return 1;
}

// ---- Logger ----------------------------------------------------------------------------------------

int _logger_log(lua_State *L) {
    uint32_t level = LOG_INFO;
    const char *message = nullptr;
    // A single argument is the message, so Logger.log("warn") writes the word "warn" at info
    // level.
    if (lua_gettop(L) < 2) {
        message = luaL_checkstring(L, 1);
    } else {
        int found = _level_find(luaL_checkstring(L, 1));
        message = luaL_checkstring(L, 2);
        if (found < 0) {
            return luaL_error(L, "unknown log level (debug, info, warn, error, fatal)");
        }
        level = static_cast<uint32_t>(found);
    }
    // Text from a sandboxed session cannot forge log lines or reach a terminal as control sequences, and
    // stays within the session's output limits.
    console_session_t *session = console_session_current(L);
    if (!session || !session->sandboxed) {
        // The message goes in as an argument of "%s", so percent signs in it are not read as
        // format directives.
        logger_log(level, TAG, "%s", message);
        return 0;
    }
    size_t length = string_length(message);
    // Asked with the length before escaping, and before any memory is allocated for a message that
    // will be dropped.
    if (!console_session_output_admit(session, length)) {
        return 0;
    }
    char *escaped = string_controls_escape_alloc(message);
    if (!escaped) {
        return 0;
    }
    // Escaping can lengthen the text, so the line limit is applied to the escaped form.
    if (string_length(escaped) > CONSOLE_SANDBOX_LINE_MAX) {
        size_t cut = CONSOLE_SANDBOX_LINE_MAX;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut falls on the second
        // byte of a two-byte character, it moves back one place and the whole character is
        // dropped.
        while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        escaped[cut] = '\0';
    }
    logger_log(level, TAG, "%s", escaped);
    mem_free(escaped);
    return 0;
}

logger_iface_t *_logger_required(lua_State *L) {
    logger_iface_t *logger = logger_get();
    if (!logger) {
        // luaL_error does not return, so callers can use the result without a null check.
        luaL_error(L, "the logger is not available");
    }
    return logger;
}

int _logger_get_level(lua_State *L) {
    logger_iface_t *logger = _logger_required(L);
    uint32_t level = logger->get_level();
    lua_pushstring(L, level < 5 ? _console_level_names[level] : "unknown");
    return 1;
}

int _logger_set_level(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    logger_iface_t *logger = _logger_required(L);
    int level = _level_find(name);
    if (level < 0) {
        return luaL_error(L, "unknown log level (debug, info, warn, error, fatal)");
    }
    logger->set_level(static_cast<uint32_t>(level));
    return 0;
}

int _logger_is_verbose(lua_State *L) {
    logger_iface_t *logger = _logger_required(L);
    lua_pushboolean(L, logger->is_verbose());
    return 1;
}

int _logger_set_verbose(lua_State *L) {
    // Only a real boolean is accepted: lua_toboolean would take the number 0 as true.
    luaL_checktype(L, 1, LUA_TBOOLEAN);
    logger_iface_t *logger = _logger_required(L);
    logger->set_verbose(lua_toboolean(L, 1) != 0);
    return 0;
}

// ---- Events ----------------------------------------------------------------------------------------

int _events_dispatch(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    // Registers the name if necessary, so an event can be dispatched before other code has used
    // its name.
    uint32_t type = events_type_register(name);
    if (type == EVENTS_TYPE_INVALID) {
        lua_pushboolean(L, 0);
        return 1;
    }
    int payload_type = lua_type(L, 2);
    bool dispatched = false;
    if (payload_type == LUA_TSTRING || payload_type == LUA_TNUMBER) {
        size_t length = 0;
        // Turns a number into text in its own stack slot. The payload includes the closing NUL:
        // "hi" is sent as 3 bytes and 5 as 2.
        const char *payload = lua_tolstring(L, 2, &length);
        dispatched = events_dispatch(type, payload, length + 1);
    } else {
        // Reached for nil, tables, booleans and functions as well: the event goes out without a
        // payload.
        dispatched = events_dispatch(type, nullptr, 0);
    }
    lua_pushboolean(L, dispatched);
    return 1;
}

// Events.on and Events.off take the name first, or second when called with a colon.
int _events_name_index(lua_State *L) {
    return lua_type(L, 1) == LUA_TSTRING ? 1 : 2;
}

// Pushes the table of callback arrays from the Lua registry, made when create is set; false (nothing
// pushed) when it is missing.
bool _events_table_push(lua_State *L, bool create) {
    lua_getfield(L, LUA_REGISTRYINDEX, EVENTS_KEY);
    if (lua_istable(L, -1)) {
        return true;
    }
    lua_pop(L, 1);
    if (!create) {
        return false;
    }
    lua_newtable(L);
    // lua_setfield pops this second reference, so the new table itself stays on the stack for the
    // caller.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, EVENTS_KEY);
    return true;
}

int _events_on(lua_State *L) {
    int name_index = _events_name_index(L);
    const char *name = luaL_checkstring(L, name_index);
    luaL_checktype(L, name_index + 1, LUA_TFUNCTION);
    console_session_t *session = console_session_current(L);
    if (!session) {
        return luaL_error(L, "Events:on requires a console session");
    }
    // Coroutines share the registry of their main state, so a callback added inside one is found
    // from the whole session.
    _events_table_push(L, true);
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        // Stores the new array under the event's name and keeps a reference on top; the table of
        // events lies at -4 once the key and value are pushed.
        lua_pushstring(L, name);
        lua_pushvalue(L, -2);
        lua_rawset(L, -4);
    }
    // The length is a reliable count because _events_off closes the gaps it makes. A function
    // added twice is stored twice, and runs of the array see both.
    int count = static_cast<int>(lua_objlen(L, -1));
    lua_pushvalue(L, name_index + 1);
    lua_rawseti(L, -2, count + 1);
    lua_pop(L, 2);
    // Subscribes only after the callback is stored, so the array is filled by the time the first
    // event is delivered.
    lua_pushboolean(L, console_session_subscribe(session, name));
    return 1;
}

int _events_off(lua_State *L) {
    int name_index = _events_name_index(L);
    const char *name = luaL_checkstring(L, name_index);
    int fn_index = name_index + 1;
    bool with_fn = !lua_isnoneornil(L, fn_index);
    if (with_fn) {
        luaL_checktype(L, fn_index, LUA_TFUNCTION);
    }
    console_session_t *session = console_session_current(L);
    if (!session) {
        return luaL_error(L, "Events:off requires a console session");
    }
    if (!_events_table_push(L, false)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    int events = lua_gettop(L);
    lua_pushstring(L, name);
    lua_rawget(L, events);
    int count = lua_istable(L, -1) ? static_cast<int>(lua_objlen(L, -1)) : 0;
    if (count == 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    int callbacks = lua_gettop(L);
    // Without a function argument kept stays at 0, so the block below drops the whole array and
    // true is returned.
    bool removed = true;
    int kept = 0;
    // Removing a from {a, b, a, c} moves b to 1 and c to 2, then clears 3 and 4. Each occurrence
    // of the function goes, and removed is true because 2 < 4.
    if (with_fn) {
        // Closes the gaps in place, keeping the order.
        for (int i = 1; i <= count; ++i) {
            lua_rawgeti(L, callbacks, i);
            if (!lua_rawequal(L, -1, fn_index)) {
                lua_rawseti(L, callbacks, ++kept);
            } else {
                lua_pop(L, 1);
            }
        }
        // The old tail must be cleared: lua_objlen would otherwise still count it, and its
        // callbacks would stay registered.
        for (int i = kept + 1; i <= count; ++i) {
            lua_pushnil(L);
            lua_rawseti(L, callbacks, i);
        }
        // False when the function was not in the array, since nothing was left out.
        removed = kept < count;
    }
    // When the last callback goes, so do the array and the session's subscription; while one
    // remains, both are kept.
    if (kept == 0) {
        lua_pushstring(L, name);
        lua_pushnil(L);
        lua_rawset(L, events);
        console_session_unsubscribe(session, name);
    }
    lua_pushboolean(L, removed);
    return 1;
}

// ---- Config ----------------------------------------------------------------------------------------

struct _config_entry_t {
    std::string key;
    int32_t type;
    std::string description;
    std::string value;
    std::string group;
    std::string subgroup;
    double min;
    double max;
    double step;
};

void _config_collect(const config_entry_view_t *view, void *user) {
    // Copies the texts so that the Lua tables can be built after config_iterate has returned. An
    // entry that cannot be copied is left out, and the exception does not pass through the
    // iteration.
    try {
        static_cast<std::vector<_config_entry_t> *>(user)->push_back(
            {view->key ? view->key : "", view->type, view->description ? view->description : "",
             view->value ? view->value : "", view->group ? view->group : "", view->subgroup ? view->subgroup : "",
             view->min, view->max, view->step});
    } catch (...) {
    }
}

void _field_set(lua_State *L, const char *field, const std::string &text) {
    lua_pushlstring(L, text.data(), text.size());
    lua_setfield(L, -2, field);
}

int _config_list(lua_State *L) {
    if (!console_session_current(L)) {
        return 0;
    }
    std::vector<_config_entry_t> entries;
    config_iterate(_config_collect, &entries);
    lua_createtable(L, static_cast<int>(entries.size()), 0);
    int index = 1;
    for (const _config_entry_t &entry : entries) {
        // Nine is the most fields an entry can have; the range and the step are set only when they
        // apply.
        lua_createtable(L, 0, 9);
        _field_set(L, "key", entry.key);
        // A type outside the table of names is shown as an empty string and does not read beyond
        // the array.
        lua_pushstring(L, entry.type >= 0 && entry.type < 5 ? _console_config_type_names[entry.type] : "");
        lua_setfield(L, -2, "type");
        _field_set(L, "description", entry.description);
        _field_set(L, "value", entry.value);
        _field_set(L, "group", entry.group);
        _field_set(L, "subgroup", entry.subgroup);
        // An entry with min and max both 0 has no range, so its table has neither field and
        // scripts must expect nil.
        if (entry.max > entry.min) {
            lua_pushnumber(L, entry.min);
            lua_setfield(L, -2, "min");
            lua_pushnumber(L, entry.max);
            lua_setfield(L, -2, "max");
        }
        if (entry.step > 0) {
            lua_pushnumber(L, entry.step);
            lua_setfield(L, -2, "step");
        }
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

struct _config_lookup_t {
    const char *key;
    int32_t type; // -1 until found
};

void _config_type_collect(const config_entry_view_t *view, void *user) {
    auto *lookup = static_cast<_config_lookup_t *>(user);
    // The iteration visits all entries, so the test for a negative type keeps the first match.
    if (lookup->type < 0 && string_equals(view->key, lookup->key)) {
        lookup->type = view->type;
    }
}

// The key's type; raises the unknown-key error when no key has that name.
int32_t _config_type_required(lua_State *L, const char *key) {
    _config_lookup_t lookup = {key, -1};
    config_iterate(_config_type_collect, &lookup);
    if (lookup.type < 0) {
        // Does not return, so callers never see the -1.
        luaL_error(L, "unknown config key '%s'", key);
    }
    return lookup.type;
}

// Takes over the text: Lua makes its own copy, then the original is freed. Null is pushed as an
// empty string.
void _config_text_push(lua_State *L, char *text) {
    lua_pushstring(L, text ? text : "");
    mem_free(text);
}

int _config_get(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    const int32_t type = _config_type_required(L, key);
    if (config_secret_is(key)) {
        // The value is a credential: whatever the session prints from now on stays out of the log.
        console_session_secret_note(console_session_current(L));
    }
    switch (type) {
    case CONFIG_TYPE_INT:
        // Lua numbers are doubles here, so integers beyond 2^53 may lose their last digits.
        lua_pushnumber(L, static_cast<lua_Number>(config_int_get(key)));
        break;
    case CONFIG_TYPE_BOOL:
        lua_pushboolean(L, config_bool_get(key));
        break;
    case CONFIG_TYPE_FLOAT:
        lua_pushnumber(L, config_float_get(key));
        break;
    case CONFIG_TYPE_STRING:
        _config_text_push(L, config_string_get(key));
        break;
    default:
        // Types other than the four above are returned as JSON text; the script gets a string, not
        // a table.
        _config_text_push(L, config_json_get(key));
        break;
    }
    return 1;
}

// The number truncated toward zero, held inside the signed 64-bit range (NaN gives 0).
int64_t _int_from_number(lua_Number number) {
    if (!(number == number)) {
        return 0;
    }
    // The limit is 2^63, one more than INT64_MAX, which a double cannot hold exactly. Values that
    // pass both tests fit, so the cast is defined: -2.7 becomes -2.
    if (number >= 9.2233720368547758e18) {
        return INT64_MAX;
    }
    if (number <= -9.2233720368547758e18) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(number);
}

int _config_set(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    // The registered type decides how the value is read, not the Lua type given. An int key also
    // accepts the string "42", as luaL_checknumber converts it, while a bool key accepts only true
    // or false.
    switch (_config_type_required(L, key)) {
    case CONFIG_TYPE_INT:
        config_int_set(key, _int_from_number(luaL_checknumber(L, 2)));
        break;
    case CONFIG_TYPE_BOOL:
        luaL_checktype(L, 2, LUA_TBOOLEAN);
        config_bool_set(key, lua_toboolean(L, 2) != 0);
        break;
    case CONFIG_TYPE_FLOAT:
        config_float_set(key, luaL_checknumber(L, 2));
        break;
    case CONFIG_TYPE_STRING:
        config_string_set(key, luaL_checkstring(L, 2));
        break;
    default: {
        // The registry only logs a value it refuses; the caller is told why here.
        const char *json = luaL_checkstring(L, 2);
        char reason[64];
        if (!config_json_check(key, json, reason, sizeof(reason))) {
            // Does not return, so a refused value never reaches config_json_set.
            luaL_error(L, "value for config key '%s' %s", key, reason);
        }
        config_json_set(key, json);
        break;
    }
    }
    return 0;
}

// ---- registration ----------------------------------------------------------------------------------

struct _binding_t {
    // Null puts the function among the globals.
    const char *name_space;
    const char *name;
    console_native_fn fn;
    const char *help;
    // 0 keeps the function out of sandboxed sessions.
    uint32_t flags;
};

// Registration order is the order help and luaMeta see.
const _binding_t _bindings[] = {
    {nullptr, "help", _console_help, "List all registered commands", CONSOLE_FUNC_CONTENT},
    {nullptr, "luaMeta", _console_meta_lua,
     "luaMeta(path[, proxy]): write a LuaLS ---@meta stub of every registered command (editor completion); proxy "
     "(\"Server\") also aliases them under that table",
     0},
    {nullptr, "reload", _console_reload, "Reload the configuration and the assets", 0},
    {nullptr, "wait", _console_wait, "wait(seconds): pause this session (for scripts)", CONSOLE_FUNC_CONTENT},
    {nullptr, "print", _console_print,
     "print(...): write arguments to the console; a table argument is pretty-printed (nested up to 8 levels)",
     CONSOLE_FUNC_CONTENT},
    {nullptr, "run", _console_run,
     "run(name, ...): execute scripts/<name>.lua in this session, forwarding extra args to it as varargs", 0},
    {nullptr, "runAsync", _console_run_async,
     "runAsync(name, ...): execute scripts/<name>.lua in a throwaway session of its own (never blocks the caller; "
     "returns the session id, drops the script's results)",
     0},
    {"Logger", "log", _logger_log, "Logger.log([level,] message): write a log line", CONSOLE_FUNC_CONTENT},
    {"Logger", "getLevel", _logger_get_level, "Current log level", CONSOLE_FUNC_CONTENT},
    {"Logger", "setLevel", _logger_set_level, "Logger.setLevel(\"debug|info|warn|error|fatal\")", 0},
    {"Logger", "isVerbose", _logger_is_verbose, "Whether logs also go to stdout", CONSOLE_FUNC_CONTENT},
    {"Logger", "setVerbose", _logger_set_verbose, "Logger.setVerbose(bool): toggle logging to stdout", 0},
    {"Events", "dispatch", _events_dispatch, "Events.dispatch(\"namespace:name\"[, payload]): queue an event", 0},
    {"Events", "on", _events_on, "Events:on(\"namespace:name\", fn): run fn(payload, name) when the event fires", 0},
    {"Events", "off", _events_off, "Events:off(\"namespace:name\"[, fn]): remove fn, or all callbacks when omitted", 0},
    {"Config", "list", _config_list, "List all configuration entries", 0},
    {"Config", "get", _config_get, "Config.get(key): read a configuration value", 0},
    {"Config", "set", _config_set, "Config.set(key, value): write and persist a configuration value", 0},
};

} // namespace

bool console_bindings_register(void) {
    // Stops at the first failure and leaves the earlier entries registered; console_init then
    // shuts the console down, which frees them.
    for (const _binding_t &binding : _bindings) {
        // The user pointer is null, because these functions find what they need through the
        // calling state.
        if (!console_command_register_flags(binding.name_space, binding.name, binding.fn, nullptr, binding.help,
                                            binding.flags)) {
            return false;
        }
    }
    return true;
}
