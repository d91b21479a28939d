// The console module: the registry of native script functions, the list of console sessions and the
// bridge from the event "console:input" to those sessions.
//
// Every module with a script API registers its functions here once, each with a one-line help text
// that begins with its call form ("Config.get(key): read a configuration value"). Every session
// installs the registry into its Lua state before its next job, so a function registered or
// unregistered at any time becomes callable, or disappears, in every session.
//
// Lock order: a session's state mutex, then the registry mutex (installation); the sessions mutex,
// then a session's queue mutex (input bridge). Neither of the console's own mutexes is held while the
// other is taken.
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;
struct console_session_t;

// A natively implemented script function (the same type as Lua's lua_CFunction).
typedef int (*console_native_fn)(lua_State *state);

// Status of every console output line.
enum console_status_t : int32_t {
    CONSOLE_STATUS_OK = 0,    // results, printed text
    CONSOLE_STATUS_ERROR = 1, // Lua errors
};

// Flags of a registered function.
enum console_function_flags_t : uint32_t {
    // The function is meant for content scripts: it is installed in sandboxed sessions as well.
    // Functions without it exist only in ordinary sessions.
    CONSOLE_FUNC_CONTENT = 1u << 0,
};

// One registered function. Entries are never removed or moved: unregistering clears the function,
// the user pointer and the help text, and registering the same full name again revives the entry.
struct console_function_t {
    char name_space[64];        // possibly dotted ("Security.Ops"); empty for a global function
    char name[64];              // the function's own name
    char full_name[64];         // name_space.name, or the name alone; the registry key
    console_native_fn function; // null marks an unregistered entry
    void *user;                 // reaches the function as its upvalue 1 (a light userdata)
    char *help;                 // owned copy of the help text; may be null
    uint32_t flags;             // console_function_flags_t
};

// What console_iterate hands to its callback; both texts point into the registry and are valid only
// during the call.
struct console_function_view_t {
    const char *full_name;
    const char *help; // may be null
};

typedef void (*console_iterate_fn)(const console_function_view_t *view, void *user);

// The console's interface table, as kept by the application record.
struct console_iface_t {
    console_session_t *(*session_create)(const char *name);
    void (*session_destroy)(console_session_t *session);
    bool (*session_execute)(console_session_t *session, const char *line);
    uint32_t (*session_id_get)(const console_session_t *session);
    lua_State *(*session_state_lock)(console_session_t *session);
    void (*session_state_unlock)(console_session_t *session);
    bool (*command_register)(const char *name_space, const char *name, console_native_fn function, void *user,
                             const char *help);
    bool (*command_unregister)(const char *name_space, const char *name);
    void (*iterate)(console_iterate_fn callback, void *user);
};

// Payload of "console:input": this header, then the Lua line and its terminating NUL
// (payload size = 5 + line length).
struct console_input_event_t {
    uint32_t session_id;
};
static_assert(sizeof(console_input_event_t) == 4);
static_assert(offsetof(console_input_event_t, session_id) == 0);
constexpr size_t CONSOLE_INPUT_LINE_OFFSET = 4;

// Payload of "console:output": this header, then the text and its terminating NUL
// (payload size = 9 + text length).
struct console_output_event_t {
    uint32_t session_id;
    int32_t status; // console_status_t
};
static_assert(sizeof(console_output_event_t) == 8);
static_assert(offsetof(console_output_event_t, session_id) == 0);
static_assert(offsetof(console_output_event_t, status) == 4);
constexpr size_t CONSOLE_OUTPUT_TEXT_OFFSET = 8;

struct event_t;
// Reads a "console:output" event: its header and its text (within the payload). False for an event without data,
// shorter than a header and one byte, or whose text does not end in a NUL; header and text are then untouched.
bool console_output_event_read(const event_t *event, console_output_event_t *header, const char **text);

// Starts the console (needs the event bus): registers "console:input" and "console:output", listens to
// "console:input" and registers the default script functions. Returns the interface table, or null.
// A second call warns and returns the existing table.
console_iface_t *console_init(void);
// The interface table, or null while the console is down.
console_iface_t *console_get(void);
// Destroys every session, empties the registry and stops the console; nothing when it is down.
void console_shutdown(void);
// The number of the console's current run: 1 for the first console_init of the process, one more for
// every later one; 0 while the console is down. Session ids start again with each run, so a module that
// keeps a session across frames checks both the run and the id before it uses the session again.
uint64_t console_run_get(void);

// Registers, or replaces in place, the function name_space.name (name_space null for a global one).
// The help text is copied; null is allowed. Registered functions carry no flags.
bool console_command_register(const char *name_space, const char *name, console_native_fn function, void *user,
                              const char *help);
// The same with flags (console_function_flags_t); registering again replaces the flags as well.
bool console_command_register_flags(const char *name_space, const char *name, console_native_fn function, void *user,
                                    const char *help, uint32_t flags);
// True when a live entry of that full name was removed.
bool console_command_unregister(const char *name_space, const char *name);
// Calls callback(view, user) for every live entry in registration order, under the registry mutex:
// the callback must not register, unregister or iterate.
void console_iterate(console_iterate_fn callback, void *user);

// ---- Used by the session module (console_session.cpp); other modules use its functions instead ----

// Takes the next session id for the session and links it at the head of the sessions list; false
// while the console is down.
bool console_sessions_link(console_session_t *session);
// Unlinks the session; false when it is not in the list.
bool console_sessions_unlink(console_session_t *session);
// The listed session with that id, or null.
console_session_t *console_sessions_find(uint32_t id);
// Unlinks and returns a one-shot session whose worker has finished, or null when there is none.
console_session_t *console_sessions_take_finished_one_shot(void);
// Installs the registry changes made since the session's last installation into its Lua state. The
// caller holds the session's state mutex.
void console_functions_install(console_session_t *session);
// Event type id of "console:output"; 0xFFFFFFFF while the console is down.
uint32_t console_output_type_get(void);
