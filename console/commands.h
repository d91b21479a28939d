// Slash-command registry: every command of the local program, keyed by name, with the metadata
// (description, typed parameters, operator-only flag) that parsing, usage lines, help and completion
// work from.
//
// A line is run with `commands_execute` and a caller-built `command_context_t`. Native handlers reply
// on the caller's thread through the context they are given. Commands defined in Lua and commands
// forwarded to the server reply later, on other threads, with a pointer to a copy of the context, so
// callers keep their state in the context's 32 bytes of caller data, never behind its address.
//
// A name that is not registered locally goes to the fallback handler, if one is installed (the
// client forwards it to the server). Listing with `commands_iterate_all` also covers the remote
// provider's commands (the server's commands known to the client).
//
// Concurrency: one registry mutex guards the slots and the providers. It is never held while a
// handler, the fallback, a provider or a Lua session call runs, so a handler may register and
// unregister commands. `commands_iterate` is the exception: it calls its callback under the mutex,
// and the callback must not call back into the registry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct console_session_t;

// Status passed with each reply line.
enum command_status_t : int32_t {
    COMMAND_STATUS_OK = 0,
    COMMAND_STATUS_ERROR = 1,
};

struct command_context_t;

// Receives every line the command answers.
typedef void (*command_reply_fn)(const command_context_t *context, command_status_t status, const char *text);
// Called once when the command has finished.
typedef void (*command_done_fn)(const command_context_t *context);

// Built by the caller for one execution; its pointer is passed to handlers and reply functions.
// Plug-ins receive it through their command handlers, so its layout is fixed.
struct command_context_t {
    command_reply_fn reply;     // required
    command_done_fn done;       // may be null
    uint8_t caller_data[32];    // the caller's own state, read back in reply and done
    const char *source;         // who runs it: "console" (stdin console), "script" (Commands.execute), ...
    char player[48];            // the player who typed it; empty when none
    console_session_t *session; // the Lua session of the console the line came from, or null
};
static_assert(offsetof(command_context_t, reply) == 0);
static_assert(offsetof(command_context_t, done) == 8);
static_assert(offsetof(command_context_t, caller_data) == 16);
static_assert(offsetof(command_context_t, source) == 48);
static_assert(offsetof(command_context_t, player) == 56);
static_assert(offsetof(command_context_t, session) == 104);
static_assert(sizeof(command_context_t) == 112);

enum command_param_type_t : int32_t {
    COMMAND_PARAM_STRING = 0,
    COMMAND_PARAM_NUMBER = 1,
    COMMAND_PARAM_INT = 2,
    COMMAND_PARAM_BOOL = 3,
    COMMAND_PARAM_ENUM = 4,
    COMMAND_PARAM_PLAYER = 5,
    COMMAND_PARAM_TEXT = 6, // the rest of the line
};

// One parameter of a command.
struct command_param_t {
    const char *name;        // may be null ("?" in usage lines)
    const char *description; // may be null
    command_param_type_t type;
    uint8_t required;           // 1: missing it is an error
    const char *default_value;  // taken when an optional parameter is absent; may be null
    const char *const *choices; // null-terminated, may be null
};
static_assert(offsetof(command_param_t, name) == 0);
static_assert(offsetof(command_param_t, description) == 8);
static_assert(offsetof(command_param_t, type) == 16);
static_assert(offsetof(command_param_t, required) == 20);
static_assert(offsetof(command_param_t, default_value) == 24);
static_assert(offsetof(command_param_t, choices) == 32);
static_assert(sizeof(command_param_t) == 40);

// At most this many parameters of a command's metadata are kept.
#define COMMANDS_MAX_PARAMS 8

// What a command is and takes. The registry keeps its own deep copy, so a registrant may free its
// metadata as soon as registration returns.
struct command_meta_t {
    const char *description;       // may be null
    const command_param_t *params; // param_count entries
    size_t param_count;            // at most COMMANDS_MAX_PARAMS are kept
    bool op_only;                  // meant for operators: stored and reported, checked by the server only
};
static_assert(offsetof(command_meta_t, description) == 0);
static_assert(offsetof(command_meta_t, params) == 8);
static_assert(offsetof(command_meta_t, param_count) == 16);
static_assert(offsetof(command_meta_t, op_only) == 24);
static_assert(sizeof(command_meta_t) == 32);

// What the iterators hand their callback; valid only during the call.
struct command_view_t {
    const char *name;
    const command_meta_t *meta; // never null for local commands
    uint8_t is_lua;
    uint8_t is_remote;
};
static_assert(offsetof(command_view_t, name) == 0);
static_assert(offsetof(command_view_t, meta) == 8);
static_assert(offsetof(command_view_t, is_lua) == 16);
static_assert(offsetof(command_view_t, is_remote) == 17);
static_assert(sizeof(command_view_t) == 24);

// A native command: argc is always the command's parameter count; argv[i] is the value of parameter
// i, or null for an absent optional parameter without default. Returns false to report a failure
// (logged; the command still counts as run).
typedef bool (*command_handler_fn)(const command_context_t *context, int argc, const char *const *argv, void *user);
// Receives each command of an iteration.
typedef void (*command_iterate_fn)(const command_view_t *view, void *user);
// Handles a line (without "/") whose command is not registered locally; false means "unknown".
typedef bool (*command_fallback_fn)(const char *line, const command_context_t *context);
// Reports remote commands: calls fn(view, user) for each with is_remote 1.
typedef void (*command_remote_provider_fn)(command_iterate_fn fn, void *user);
// The name of player `index` (from 0), or null after the last one.
typedef const char *(*command_players_provider_fn)(size_t index, void *user);

// The registry's interface table, kept by the application record.
struct commands_iface_t {
    bool (*register_command)(const char *name, command_handler_fn handler, void *user, const command_meta_t *meta);
    bool (*unregister_command)(const char *name);
    bool (*execute)(const char *line, const command_context_t *context);
    void (*iterate)(command_iterate_fn fn, void *user);
};

// Starts the registry and registers the built-in commands. Returns the interface table, or null on
// failure. A second call warns and returns the same table.
commands_iface_t *commands_init(void);
// Frees every command and the table; does nothing before init.
void commands_shutdown(void);
// The interface table, or null before init.
commands_iface_t *commands_get(void);

// Registers a native command. The name is 1 to 31 characters of lower-case letters, digits and '_'.
// False before init, for a null handler, an invalid or already registered name, or when memory runs
// out; a second registration of a name keeps the first.
bool commands_register(const char *name, command_handler_fn handler, void *user, const command_meta_t *meta);
// Removes a command and its metadata. False for an unknown name or before init.
bool commands_unregister(const char *name);
// Runs a line without the leading "/". False before init, for a null line or context, a context
// without reply function, an empty command word, or an unknown name (unless the fallback takes it:
// then its result). True when the command existed, whatever it answered; a parse error is replied
// with status 1 and done is called.
bool commands_execute(const char *line, const command_context_t *context);
// The registry's copy of a command's metadata (valid until the command is unregistered), or null.
const command_meta_t *commands_get_meta(const char *name);
bool commands_exists(const char *name);
// Every local command in slot order, under the registry mutex (is_remote 0).
void commands_iterate(command_iterate_fn fn, void *user);
// The local commands, then the remote provider's (called outside the mutex), if one is installed.
void commands_iterate_all(command_iterate_fn fn, void *user);
// True when the line starts with "/" and then a digit, a letter of either case or "_".
bool commands_line_is_command(const char *line);

// Installs (or removes, with null) the handler of names that are not registered locally.
void commands_fallback_set(command_fallback_fn handler);
// Installs (or removes, with null) the provider of remote commands.
void commands_remote_provider_set(command_remote_provider_fn provider);
// Installs (or removes, with null) the source of player names for completing "player" parameters.
void commands_players_provider_set(command_players_provider_fn provider, void *user);

// Called by the console when a session is destroyed or a one-shot session ends: frees every Lua
// command the session owns without touching its (gone) Lua state.
void commands_session_dropped(console_session_t *session);

// Registers /quit for the application record's running flag: it answers "Shutting down" and clears the
// flag. Operator-only when it arrives from the network. Called by the application stage after
// commands_init; false before init, for a null flag or when the name is taken.
bool commands_quit_register(std::atomic<uint8_t> *running);

// Runs the command scripts: every text asset whose path is "scripts/commands" or
// "scripts/commands_<host>", in any namespace. A script from the program's own folders runs in the
// given session; one from an outside folder runs in a sandboxed session of its own. Commands that a
// script registers while it runs belong to that script. Both arguments are remembered and the load
// runs again on every "assets:load_finished", first dropping the commands of the previous load (and
// the sandboxed sessions). Nothing happens before init or with a null session or host.
void commands_scripts_load(console_session_t *session, const char *host);

// --- Between the registry and its Lua half ------------------------------------------------------
// Commands defined in Lua live in the same slots as native ones; the Lua half of this module runs
// them in their owning session through the operations it installs here.

// What the registry asks of the Lua half. Both are called outside the registry mutex.
struct _commands_lua_ops_t {
    // Queues the call of the function `ref` in `session` with a copy of the context. name is the
    // command's name; types[i] and names[i] (null when unnamed) describe parameter i and argv[i] is
    // its value or null; every pointer is valid only during the call. False when it cannot be queued.
    bool (*queue)(console_session_t *session, int32_t ref, const command_context_t *context, const char *name, int argc,
                  const command_param_type_t *types, const char *const *names, const char *const *argv);
    // Releases a function reference in its session (a queued call).
    void (*release)(console_session_t *session, int32_t ref);
};

// Installs (or removes, with null) the Lua half's operations; the record must outlive the registry.
void _commands_lua_ops_set(const _commands_lua_ops_t *ops);
// Registers a Lua command owned by `session` whose handler is the function reference `ref`; the same
// rules and messages as commands_register. The owner does not release `ref` when this succeeds.
bool _commands_register_lua(const char *name, console_session_t *session, int32_t ref, const command_meta_t *meta);
// Sets (or clears, with null) the key of the command script the calling thread is running and the
// script load it belongs to; commands registered on this thread meanwhile are owned by that script
// (each keeps its own copy of the key). While the load is not the latest, they are refused.
void _commands_script_current_set(const char *key, uint64_t load);
// The number of the latest script load (0 before the first).
uint64_t _commands_script_load_current(void);
// The players provider and its user pointer, read under the registry mutex (both null when none).
void _commands_players_provider_get(command_players_provider_fn *provider, void **user);
// Starts a new script load: under one hold of the registry mutex, removes every command that a
// command script registered (those with an owning script key) and numbers the new load, stored in
// *load. Scripts of earlier loads that run later can no longer register. The function references of
// removed Lua commands are released afterwards. Returns how many commands were removed.
size_t _commands_drop_script_owned(uint64_t *load);

// --- Between the registry and its built-in halves -----------------------------------------------

// Registers /help, /exec and /run (commands_builtin.cpp); logs "Failed to register a built-in command"
// and returns false when one of them fails.
bool _commands_builtin_register(void);
// Installs the Lua half's operations and registers the Commands script module while the console runs
// (commands_lua.cpp).
bool _commands_lua_register(void);
// Forgets the command scripts: stops listening to "assets:load_finished", destroys their sandboxed
// sessions and clears the remembered session and host. Called by commands_shutdown.
void _commands_scripts_shutdown(void);
// Forgets a destroyed session wherever the command scripts remember it.
void _commands_scripts_session_dropped(console_session_t *session);
