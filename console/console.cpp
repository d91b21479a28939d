/*
 * Keeps the one console of the process: an array of native functions, a list of sessions and a
 * listener that turns input events into session work. Registering or unregistering changes only
 * the array and raises a generation number; a session compares that number with its own when it
 * installs and, if they differ, writes the whole array into its Lua state. The registry and
 * session functions test the initialised flag before they lock a mutex, so console_init sets the
 * flag only once the mutexes and fields are ready. console_shutdown goes the other way: input
 * first, then the sessions, then the flag, and last the memory and mutexes.
 */
#include "console/console.h"

#include "console/console_bindings.h"
#include "console/console_session.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"

#include <lua.hpp>

#include <atomic>

namespace {

constexpr const char *TAG = "Console";
// Means "no event type": console_init compares the registered ids with it, and
// console_output_type_get returns it while the console is down.
constexpr uint32_t NO_TYPE = 0xFFFFFFFFu;
// Slots allocated by the first registration; the array doubles from there (32, 64, 128).
constexpr uint64_t FIRST_CAPACITY = 32;

// The instance has static storage and so starts zeroed, with the flag down and run at 0. Shutdown
// resets or frees the rest but leaves run alone, so a later run gets a new number.
struct console_state_t {
    console_iface_t *interface;
    // Stored with release after the other fields are set and loaded with acquire in _up, so a
    // thread that sees 1 also sees those fields.
    std::atomic<uint8_t> initialised;
    thread_mutex_t sessions_mutex; // guards sessions and next_id
    console_session_t *sessions;   // newest first
    uint32_t next_id;
    uint64_t run;                  // console_run_get; counts every console_init that succeeded
    thread_mutex_t registry_mutex; // guards the function array and the generation
    console_function_t *functions;
    uint64_t count;
    uint64_t capacity;
    // Raised by each successful register and unregister; a session whose installed_generation
    // equals it has nothing to install.
    uint64_t generation;
    uint32_t input_type;
    uint32_t output_type;
    // 0 while nothing listens; console_init and console_shutdown unlisten only when it is set.
    uint64_t input_listener;
};

console_state_t g_console;

bool _up() {
    return g_console.initialised.load(std::memory_order_acquire) != 0;
}

// Builds the full name into out (64 bytes): "name_space.name", or the name alone.
void _full_name_build(char *out, const char *name_space, const char *name) {
    if (name_space) {
        core_snprintf(out, 64, "%s.%s", name_space, name);
    } else {
        string_copy(out, name, 64);
    }
}

// Index of the entry with that full name, removed entries included, or count. Registry mutex held.
uint64_t _function_find(const char *full_name) {
    for (uint64_t i = 0; i < g_console.count; ++i) {
        if (string_equals(g_console.functions[i].full_name, full_name)) {
            return i;
        }
    }
    // For registration, count is also the index the new entry will get, so the same value serves
    // as "not found" and as the place to append.
    return g_console.count;
}

// Runs a "console:input" line in the session it names (event-bus dispatcher thread).
void _input_bridge(const event_t *event, void *user) {
    (void)user;
    // A payload of 4 bytes is a header alone and is refused; 5 bytes, a header and a NUL, is an
    // empty line and passes.
    if (!event || !event->data || event->size <= CONSOLE_INPUT_LINE_OFFSET) {
        return;
    }
    const char *bytes = static_cast<const char *>(event->data);
    // The closing NUL lets the line be used in place as a C string without reading beyond the
    // payload.
    if (bytes[event->size - 1] != '\0') {
        return;
    }
    console_input_event_t header;
    // Copied out, because the payload bytes need not be aligned for a uint32_t.
    mem_copy(&header, bytes, sizeof(header));
    const char *line = bytes + CONSOLE_INPUT_LINE_OFFSET;

    bool queued = false;
    // Held until the line is queued: unlinking a session needs this mutex too, so the session
    // found stays listed during the call.
    thread_mutex_lock(&g_console.sessions_mutex);
    for (console_session_t *s = g_console.sessions; s; s = s->next) {
        if (s->id == header.session_id) {
            queued = console_session_execute(s, line);
            break;
        }
    }
    thread_mutex_unlock(&g_console.sessions_mutex);
    if (!queued) {
        logger_log(LOG_WARN, TAG, "Dropped console input for unknown or stopped session %u", header.session_id);
    }
}

// Runs without the registry mutex, after console_shutdown has destroyed the sessions and cleared
// the flag. Only the help texts belong to the entries; the user pointers are left to whoever
// registered them.
void _registry_free() {
    for (uint64_t i = 0; i < g_console.count; ++i) {
        mem_free(g_console.functions[i].help);
    }
    mem_free(g_console.functions);
    g_console.functions = nullptr;
    g_console.count = 0;
    g_console.capacity = 0;
    g_console.generation = 0;
}

// Walks the dotted namespace from the globals table and leaves the last table on the stack. For a live
// entry missing or non-table fields become new tables; for a removed one a missing table ends the walk.
// False (stack unchanged) when the walk ends early or a segment is empty.
bool _namespace_table_push(lua_State *state, const char *name_space, bool live) {
    // The whole name is checked before the stack is touched, so ".a", "a." and "a..b" fail without
    // creating a table for their first part.
    for (const char *p = name_space;; ++p) {
        if (*p == '.' && (p == name_space || p[1] == '.' || p[1] == '\0')) {
            return false;
        }
        if (*p == '\0') {
            break;
        }
    }
    int base = lua_gettop(state);
    lua_pushvalue(state, LUA_GLOBALSINDEX);
    const char *segment = name_space;
    while (*segment) {
        const char *dot = string_find_char(segment, '.');
        // "Security.Ops" gives a segment of 8 characters, then one of 3 that runs to the end of
        // the text.
        size_t length = dot ? static_cast<size_t>(dot - segment) : string_length(segment);
        lua_pushlstring(state, segment, length);
        // Raw access here and below keeps metamethods that a script set on these tables from
        // running.
        lua_rawget(state, -2);
        if (!lua_istable(state, -1)) {
            lua_pop(state, 1);
            if (!live) {
                lua_settop(state, base);
                return false;
            }
            // Replaces whatever non-table value the field held. With the key and a second
            // reference pushed, the parent table lies at -4, and the new table stays on top for
            // the next segment.
            lua_newtable(state);
            lua_pushlstring(state, segment, length);
            lua_pushvalue(state, -2);
            lua_rawset(state, -4);
        }
        // Drops the parent, so one table is left on the stack however deep the name goes.
        lua_remove(state, -2);
        segment = dot ? dot + 1 : segment + length;
    }
    return true;
}

// Writes one registry entry into a state and leaves the stack height as it was. An entry that is
// unregistered, or lacks CONSOLE_FUNC_CONTENT in a sandboxed session, is not live and has its
// field set to nil.
void _function_install(lua_State *state, const console_function_t *entry, bool sandboxed) {
    bool live = entry->function && (!sandboxed || (entry->flags & CONSOLE_FUNC_CONTENT));
    if (entry->name_space[0] == '\0') {
        lua_pushvalue(state, LUA_GLOBALSINDEX);
    } else if (!_namespace_table_push(state, entry->name_space, live)) {
        return;
    }
    lua_pushstring(state, entry->name);
    if (live) {
        // The closure's only upvalue, which the native function reads at lua_upvalueindex(1).
        lua_pushlightuserdata(state, entry->user);
        lua_pushcclosure(state, entry->function, 1);
    } else {
        // Assigning nil removes the field, which an earlier installation may have filled.
        lua_pushnil(state);
    }
    lua_rawset(state, -3);
    lua_pop(state, 1);
}

} // namespace

bool console_output_event_read(const event_t *event, console_output_event_t *header, const char **text) {
    if (!event || !event->data || event->size <= CONSOLE_OUTPUT_TEXT_OFFSET) {
        return false;
    }
    const char *bytes = static_cast<const char *>(event->data);
    if (bytes[event->size - 1] != '\0') {
        return false;
    }
    // Copied because the payload may be unaligned, and only after both checks, so a refused event
    // leaves the caller's variables alone.
    mem_copy(header, bytes, sizeof(*header));
    *text = bytes + CONSOLE_OUTPUT_TEXT_OFFSET;
    return true;
}

// Each failing step undoes the ones before it. No lock guards the sequence, so calls must not
// overlap with each other or with console_shutdown.
console_iface_t *console_init(void) {
    if (_up()) {
        logger_log(LOG_WARN, TAG, "Console already initialized");
        return g_console.interface;
    }
    // Both mutexes come before the listener, because _input_bridge locks the sessions mutex as
    // soon as an event arrives.
    if (!thread_mutex_init(&g_console.sessions_mutex)) {
        logger_log(LOG_ERROR, TAG, "Failed to initialize console sessions mutex");
        return nullptr;
    }
    if (!thread_mutex_init(&g_console.registry_mutex)) {
        logger_log(LOG_ERROR, TAG, "Failed to initialize console commands mutex");
        thread_mutex_destroy(&g_console.sessions_mutex);
        return nullptr;
    }

    g_console.input_type = events_type_register("console:input");
    g_console.output_type = events_type_register("console:output");
    g_console.input_listener = 0;
    if (g_console.input_type != NO_TYPE && g_console.output_type != NO_TYPE) {
        g_console.input_listener = events_listen(g_console.input_type, _input_bridge, nullptr);
    }
    // A null table stands for three failures at once: no event type, no listener, or no memory for
    // the table.
    g_console.interface = g_console.input_listener != 0
                              ? static_cast<console_iface_t *>(mem_calloc(1, sizeof(console_iface_t)))
                              : nullptr;
    if (!g_console.interface) {
        logger_log(LOG_ERROR, TAG, "Failed to initialize console state (event bus down?)");
        if (g_console.input_listener != 0) {
            events_unlisten(g_console.input_listener);
            g_console.input_listener = 0;
        }
        thread_mutex_destroy(&g_console.registry_mutex);
        thread_mutex_destroy(&g_console.sessions_mutex);
        return nullptr;
    }

    console_iface_t *table = g_console.interface;
    table->session_create = console_session_create;
    table->session_destroy = console_session_destroy;
    table->session_execute = console_session_execute;
    table->session_id_get = console_session_id_get;
    table->session_state_lock = console_session_state_lock;
    table->session_state_unlock = console_session_state_unlock;
    table->command_register = console_command_register;
    table->command_unregister = console_command_unregister;
    table->iterate = console_iterate;
    g_console.sessions = nullptr;
    // Ids start at 1, which leaves 0 free to mean no session; console_sessions_find refuses it.
    g_console.next_id = 1;
    g_console.functions = nullptr;
    g_console.count = 0;
    g_console.capacity = 0;
    g_console.generation = 0;
    ++g_console.run;
    // Must come before the bindings, since console_command_register_flags refuses to work while
    // the flag is 0.
    g_console.initialised.store(1, std::memory_order_release);

    if (!console_bindings_register()) {
        logger_log(LOG_ERROR, TAG, "Failed to register the default console commands");
        // With the flag up, the normal shutdown does the whole cleanup. It also frees the table,
        // so null is returned.
        console_shutdown();
        return nullptr;
    }
    logger_log(LOG_DEBUG, TAG, "Console initialized");
    return table;
}

console_iface_t *console_get(void) {
    return _up() ? g_console.interface : nullptr;
}

uint64_t console_run_get(void) {
    return _up() ? g_console.run : 0;
}

void console_shutdown(void) {
    if (!_up()) {
        return;
    }
    logger_log(LOG_DEBUG, TAG, "Console shutting down");
    if (g_console.input_listener != 0) {
        // Input is cut off first, so that no further lines are queued into sessions about to be
        // destroyed.
        events_unlisten(g_console.input_listener);
        g_console.input_listener = 0;
    }
    events_flush();

    // Reads the head anew each time and unlocks before destroying it, because
    // console_sessions_unlink locks the same mutex. The loop ends only when the list is empty, so
    // it depends on each destroy taking its session out.
    for (;;) {
        thread_mutex_lock(&g_console.sessions_mutex);
        console_session_t *head = g_console.sessions;
        thread_mutex_unlock(&g_console.sessions_mutex);
        if (!head) {
            break;
        }
        console_session_destroy(head);
    }

    // Cleared only after the sessions are gone: console_sessions_unlink returns false once the
    // flag is down, and the loop above would not end.
    g_console.initialised.store(0, std::memory_order_release);
    _registry_free();
    thread_mutex_destroy(&g_console.registry_mutex);
    thread_mutex_destroy(&g_console.sessions_mutex);
    mem_free(g_console.interface);
    g_console.interface = nullptr;
    g_console.input_type = NO_TYPE;
    g_console.output_type = NO_TYPE;
    logger_log(LOG_DEBUG, TAG, "Console shut down");
}

bool console_command_register(const char *name_space, const char *name, console_native_fn function, void *user,
                              const char *help) {
    return console_command_register_flags(name_space, name, function, user, help, 0);
}

bool console_command_register_flags(const char *name_space, const char *name, console_native_fn function, void *user,
                                    const char *help, uint32_t flags) {
    if (!_up() || !function) {
        return false;
    }
    uint64_t name_length = string_length(name);
    bool valid = name_length > 0;
    if (valid && name_space) {
        uint64_t ns_length = string_length(name_space);
        // The dot counts too, because full_name holds 63 characters and a NUL: a name space of 40
        // characters leaves 22 for the name.
        valid = ns_length > 0 && ns_length + 1 + name_length <= 63;
    } else if (valid) {
        valid = name_length <= 63;
    }
    if (!valid) {
        logger_log(LOG_WARN, TAG, "Invalid command name '%s.%s'", name_space ? name_space : "", name ? name : "(null)");
        return false;
    }
    char full_name[64];
    _full_name_build(full_name, name_space, name);

    thread_mutex_lock(&g_console.registry_mutex);
    uint64_t index = _function_find(full_name);
    if (index == g_console.count) {
        if (g_console.count == g_console.capacity) {
            uint64_t capacity = g_console.capacity ? g_console.capacity * 2 : FIRST_CAPACITY;
            // Kept in a separate pointer first, so a failed growth does not overwrite the pointer
            // to the present array.
            void *grown = mem_realloc(g_console.functions, capacity * sizeof(console_function_t));
            if (!grown) {
                thread_mutex_unlock(&g_console.registry_mutex);
                logger_log(LOG_ERROR, TAG, "Failed to allocate memory for command '%s'", full_name);
                return false;
            }
            // The array may have a new address now, so no pointer to an entry may be kept once the
            // mutex is released; indexes stay valid.
            g_console.functions = static_cast<console_function_t *>(grown);
            g_console.capacity = capacity;
        }
        // The new slot holds arbitrary bytes until it is cleared. Its help pointer must be null
        // before the shared code below frees the old text.
        console_function_t *entry = &g_console.functions[g_console.count++];
        *entry = console_function_t{};
        string_copy(entry->name_space, name_space, sizeof(entry->name_space));
        string_copy(entry->name, name, sizeof(entry->name));
        string_copy(entry->full_name, full_name, sizeof(entry->full_name));
    }
    // Right for both cases: an appended entry sits at the old count, which is what index holds.
    console_function_t *entry = &g_console.functions[index];
    entry->function = function;
    entry->user = user;
    entry->flags = flags;
    mem_free(entry->help);
    entry->help = help ? string_duplicate_alloc(help) : nullptr;
    ++g_console.generation;
    thread_mutex_unlock(&g_console.registry_mutex);
    logger_log(LOG_DEBUG, TAG, "Registered command '%s'", full_name);
    return true;
}

// Clears the entry but keeps its slot and names, because sessions that already installed the
// function need them to set the field to nil.
bool console_command_unregister(const char *name_space, const char *name) {
    if (!_up() || !name || name[0] == '\0' || (name_space && name_space[0] == '\0')) {
        return false;
    }
    char full_name[64];
    _full_name_build(full_name, name_space, name);

    thread_mutex_lock(&g_console.registry_mutex);
    uint64_t index = _function_find(full_name);
    // An entry cleared earlier counts as not found, so a second call returns false and does not
    // raise the generation.
    if (index == g_console.count || !g_console.functions[index].function) {
        thread_mutex_unlock(&g_console.registry_mutex);
        return false;
    }
    console_function_t *entry = &g_console.functions[index];
    entry->function = nullptr;
    entry->user = nullptr;
    entry->flags = 0;
    mem_free(entry->help);
    entry->help = nullptr;
    ++g_console.generation;
    thread_mutex_unlock(&g_console.registry_mutex);
    logger_log(LOG_DEBUG, TAG, "Unregistered command '%s'", full_name);
    return true;
}

void console_iterate(console_iterate_fn callback, void *user) {
    if (!callback || !_up()) {
        return;
    }
    thread_mutex_lock(&g_console.registry_mutex);
    for (uint64_t i = 0; i < g_console.count; ++i) {
        const console_function_t *entry = &g_console.functions[i];
        if (entry->function) {
            console_function_view_t view = {entry->full_name, entry->help};
            callback(&view, user);
        }
    }
    thread_mutex_unlock(&g_console.registry_mutex);
}

bool console_sessions_link(console_session_t *session) {
    if (!_up() || !session) {
        return false;
    }
    thread_mutex_lock(&g_console.sessions_mutex);
    // Taken under the same mutex as the linking, so two sessions created at once get different
    // ids.
    session->id = g_console.next_id++;
    session->next = g_console.sessions;
    g_console.sessions = session;
    thread_mutex_unlock(&g_console.sessions_mutex);
    return true;
}

bool console_sessions_unlink(console_session_t *session) {
    if (!_up() || !session) {
        return false;
    }
    bool found = false;
    thread_mutex_lock(&g_console.sessions_mutex);
    // link addresses the pointer that leads to the current session, so the head needs no case of
    // its own. Of two threads unlinking the same session, only one gets true.
    for (console_session_t **link = &g_console.sessions; *link; link = &(*link)->next) {
        if (*link == session) {
            *link = session->next;
            session->next = nullptr;
            found = true;
            break;
        }
    }
    thread_mutex_unlock(&g_console.sessions_mutex);
    return found;
}

console_session_t *console_sessions_find(uint32_t id) {
    if (!_up() || id == 0) {
        return nullptr;
    }
    console_session_t *found = nullptr;
    thread_mutex_lock(&g_console.sessions_mutex);
    for (console_session_t *s = g_console.sessions; s; s = s->next) {
        if (s->id == id) {
            found = s;
            break;
        }
    }
    // The lock ends here, so the result only says that the session was listed at that moment; it
    // does not keep the session alive.
    thread_mutex_unlock(&g_console.sessions_mutex);
    return found;
}

console_session_t *console_sessions_take_finished_one_shot(void) {
    if (!_up()) {
        return nullptr;
    }
    console_session_t *found = nullptr;
    thread_mutex_lock(&g_console.sessions_mutex);
    // Takes at most one session per call, so a caller repeats until it gets null. Unlinking under
    // the mutex keeps two callers from getting the same one.
    for (console_session_t **link = &g_console.sessions; *link; link = &(*link)->next) {
        console_session_t *s = *link;
        if (s->one_shot && s->finished.load(std::memory_order_acquire)) {
            *link = s->next;
            s->next = nullptr;
            found = s;
            break;
        }
    }
    thread_mutex_unlock(&g_console.sessions_mutex);
    return found;
}

void console_functions_install(console_session_t *session) {
    if (!_up() || !session || !session->state) {
        return;
    }
    lua_State *state = session->state;
    thread_mutex_lock(&g_console.registry_mutex);
    if (session->installed_generation != g_console.generation) {
        int top = lua_gettop(state);
        // Replays the whole array, cleared entries included, so a script's own value in a
        // registered field is overwritten whenever the generation has changed.
        for (uint64_t i = 0; i < g_console.count; ++i) {
            _function_install(state, &g_console.functions[i], session->sandboxed != 0);
        }
        lua_settop(state, top);
        // Stored while the mutex is still held, so the number matches the entries just installed.
        session->installed_generation = g_console.generation;
    }
    thread_mutex_unlock(&g_console.registry_mutex);
}

uint32_t console_output_type_get(void) {
    return _up() ? g_console.output_type : NO_TYPE;
}
