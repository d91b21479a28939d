/*
 * Keeps a registry of console commands, C handlers and Lua functions alike, and runs typed lines
 * against it. Registration deep-copies the metadata into one heap block and stores it in a slot;
 * execution finds the slot by name, parses the arguments, copies what it needs and unlocks before
 * calling the handler or queueing the Lua job. All shared state sits in g_commands: an atomic flag
 * says whether the registry runs, and one mutex guards the slots and hooks. commands_init must
 * come first, since the other entry points that use the registry do nothing until then. Commands
 * registered by a script carry its key, so a new script load can drop them together.
 */
#include "console/commands.h"

#include "console/commands_parse.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"

#include <array>
#include <atomic>
#include <string>
#include <vector>

namespace {

const char *const _TAG = "Commands";
constexpr size_t _NAME_CAPACITY = 32;
constexpr size_t _INITIAL_SLOTS = 32;

struct _commands_slot_t {
    // Holds up to 31 characters and the terminator, a limit _commands_name_valid enforces before
    // anything is stored.
    char name[_NAME_CAPACITY];
    uint8_t in_use;
    uint8_t is_lua;
    // Null for a Lua command, which runs through session and ref instead.
    command_handler_fn handler;
    void *user;
    console_session_t *session; // owner of a Lua command
    int32_t ref;                // the Lua function reference of a Lua command
    char *script_key;           // the command script whose run registered it, or null
    command_meta_t *meta;       // the registry's own copy, one heap block
};

struct _commands_state_t {
    commands_iface_t *iface;
    // Read without the mutex, because the mutex itself exists only between commands_init and
    // commands_shutdown.
    std::atomic<uint8_t> initialised;
    thread_mutex_t mutex;
    _commands_slot_t *slots;
    // Slots handed out so far, including freed ones waiting for reuse, so every scan must check
    // in_use. Unregistering does not lower it.
    size_t count;
    size_t capacity;
    command_fallback_fn fallback;
    command_remote_provider_fn remote;
    command_players_provider_fn players;
    void *players_user;
    const _commands_lua_ops_t *lua_ops;
    uint64_t script_load; // number of the latest command-script load
};

// Static storage starts zeroed, so the registry counts as not running until commands_init sets the
// flag.
_commands_state_t g_commands;

// The command script the calling thread is running, if any, and the load it belongs to.
thread_local const char *_script_current = nullptr;
thread_local uint64_t _script_load = 0;

// Registers the built-in commands of every program (/help, /exec, /run) and the Commands script module.
bool _builtin_commands_register() {
    return _commands_builtin_register() && _commands_lua_register();
}

bool _commands_name_valid(const char *name) {
    if (!name || !name[0]) {
        return false;
    }
    size_t length = 0;
    // Length is the index of the character being checked: with 31 characters the last has index 30
    // and passes, while a 32nd has index 31 and fails, leaving room for the terminator.
    for (const char *c = name; *c; ++c, ++length) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_';
        if (!ok || length >= _NAME_CAPACITY - 1) {
            return false;
        }
    }
    return true;
}

// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 13 becomes 20, then
// 16, while 16 becomes 23, then 16 again.
size_t _align8(size_t size) {
    return (size + 7) & ~static_cast<size_t>(7);
}

// Counts the terminator too, and gives 0 for null, matching the writer below, which writes nothing
// for a null text.
size_t _text_size(const char *text) {
    return text ? string_length(text) + 1 : 0;
}

// Bump writer over the metadata block: pointer arrays first, then texts.
struct _meta_writer_t {
    // The next free byte. Nothing checks the end of the block, so the sizing pass in
    // _commands_meta_copy must count every text that is later written.
    char *cursor;

    const char *text(const char *src) {
        if (!src) {
            return nullptr;
        }
        size_t size = string_length(src) + 1;
        mem_copy(cursor, src, size);
        const char *copy = cursor;
        cursor += size;
        return copy;
    }
};

// The choices array ends with a null pointer, which is not counted. A null array gives 0.
size_t _choice_count(const char *const *choices) {
    size_t count = 0;
    while (choices && choices[count]) {
        ++count;
    }
    return count;
}

// Copies the metadata into one heap block that owns every text and choices array it points at.
// Null metadata gives an empty copy. Null when memory runs out.
command_meta_t *_commands_meta_copy(const command_meta_t *src) {
    size_t param_count = 0;
    // A null params array counts as no parameters, whatever param_count says. Parameters past
    // COMMANDS_MAX_PARAMS are cut off, which keeps the count within the fixed-size arrays of
    // commands_execute.
    if (src && src->params) {
        param_count = src->param_count < COMMANDS_MAX_PARAMS ? src->param_count : COMMANDS_MAX_PARAMS;
    }
    // The size covers the header, the parameter array and the choice pointers; texts is summed
    // apart because characters need no alignment and go last. With two parameters, one of them
    // having two choices, the pointer area holds three entries: two choices and the closing null.
    size_t size = _align8(sizeof(command_meta_t)) + param_count * sizeof(command_param_t);
    size_t texts = src ? _text_size(src->description) : 0;
    for (size_t i = 0; i < param_count; ++i) {
        const command_param_t &param = src->params[i];
        if (param.choices) {
            size_t choices = _choice_count(param.choices);
            size += (choices + 1) * sizeof(const char *);
            for (size_t c = 0; c < choices; ++c) {
                texts += _text_size(param.choices[c]);
            }
        }
        texts += _text_size(param.name) + _text_size(param.description) + _text_size(param.default_value);
    }
    // Zeroed memory makes the copy of null metadata valid as it stands: no description, no
    // parameters. One block also means a single mem_free releases everything.
    char *block = static_cast<char *>(mem_calloc(1, size + texts));
    if (!block) {
        return nullptr;
    }
    auto *meta = reinterpret_cast<command_meta_t *>(block);
    auto *params = reinterpret_cast<command_param_t *>(block + _align8(sizeof(command_meta_t)));
    auto *pointers = reinterpret_cast<const char **>(params + param_count);
    // Texts start right behind the last choice pointer, at the offset the sizing pass reached.
    _meta_writer_t writer{block + size};
    if (src) {
        meta->description = writer.text(src->description);
        meta->op_only = src->op_only;
    }
    meta->params = param_count ? params : nullptr;
    meta->param_count = param_count;
    for (size_t i = 0; i < param_count; ++i) {
        const command_param_t &from = src->params[i];
        command_param_t &to = params[i];
        to.name = writer.text(from.name);
        to.description = writer.text(from.description);
        to.type = from.type;
        to.required = from.required;
        to.default_value = writer.text(from.default_value);
        to.choices = nullptr;
        if (from.choices) {
            size_t choices = _choice_count(from.choices);
            for (size_t c = 0; c < choices; ++c) {
                pointers[c] = writer.text(from.choices[c]);
            }
            pointers[choices] = nullptr;
            to.choices = pointers;
            // Moves past this parameter's choices and their closing null, so the next parameter
            // with choices gets its own stretch of the pointer area.
            pointers += choices + 1;
        }
    }
    return meta;
}

// Frees what the slot owns and zeroes it, which also marks it free for reuse. The caller must hold
// the mutex, and must first copy session and ref if the Lua reference is to be released, since
// that does not happen here.
void _commands_slot_clear(_commands_slot_t *slot) {
    mem_free(slot->meta);
    mem_free(slot->script_key);
    *slot = _commands_slot_t{};
}

// Under the mutex: the in-use slot with exactly this name, or null.
_commands_slot_t *_commands_find(const char *name) {
    for (size_t i = 0; i < g_commands.count; ++i) {
        _commands_slot_t *slot = &g_commands.slots[i];
        if (slot->in_use && string_equals(slot->name, name)) {
            return slot;
        }
    }
    return nullptr;
}

// Under the mutex: the first free slot, or a new one at the end (null when the array cannot grow).
_commands_slot_t *_commands_slot_take() {
    for (size_t i = 0; i < g_commands.count; ++i) {
        if (!g_commands.slots[i].in_use) {
            return &g_commands.slots[i];
        }
    }
    if (g_commands.count == g_commands.capacity) {
        size_t capacity = g_commands.capacity ? g_commands.capacity * 2 : _INITIAL_SLOTS;
        // Growing may move the whole array, so a slot pointer must not be used after the mutex is
        // released. Capacity goes 32, 64, 128 and so on; on failure count and capacity keep their
        // values.
        void *grown = mem_realloc(g_commands.slots, capacity * sizeof(_commands_slot_t));
        if (!grown) {
            return nullptr;
        }
        g_commands.slots = static_cast<_commands_slot_t *>(grown);
        g_commands.capacity = capacity;
    }
    // The slot is blanked first, so nothing depends on what the grown array holds there. The
    // caller sets in_use once it fills the slot.
    _commands_slot_t *slot = &g_commands.slots[g_commands.count++];
    *slot = _commands_slot_t{};
    return slot;
}

// Shared path for C and Lua commands. The metadata copy and script key are allocated before the
// mutex is taken, to keep the locked part short. On success the slot owns both; on each failure
// after that they are freed here.
bool _commands_register_slot(const char *name, bool is_lua, command_handler_fn handler, void *user,
                             console_session_t *session, int32_t ref, const command_meta_t *meta) {
    if (!g_commands.initialised.load()) {
        return false;
    }
    command_meta_t *copy = _commands_meta_copy(meta);
    if (!_commands_name_valid(name)) {
        logger_log(LOG_WARN, _TAG, "Invalid command name '%s' (lower case letters, digits and '_' only)",
                   name ? name : "(null)");
        mem_free(copy);
        return false;
    }
    if (!copy) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate the metadata of command '/%s'", name);
        return false;
    }
    char *script_key = nullptr;
    // Only a thread that is running a command script leaves a key in the slot. Commands registered
    // outside scripts have none and survive a script reload.
    if (_script_current) {
        script_key = string_duplicate_alloc(_script_current);
        if (!script_key) {
            logger_log(LOG_ERROR, _TAG, "Failed to allocate a registry slot for command '/%s'", name);
            mem_free(copy);
            return false;
        }
    }

    thread_mutex_lock(&g_commands.mutex);
    // This is checked under the same mutex that guards the counter and the drop. A script of load
    // 3 either registers before the drop and is cleared by it, or arrives when the counter is 4
    // and is refused; no stale command can slip in between.
    if (script_key && _script_load != g_commands.script_load) {
        // A script of a load that a newer one has replaced: its commands were dropped already.
        thread_mutex_unlock(&g_commands.mutex);
        logger_log(LOG_DEBUG, _TAG, "Command '/%s' comes from a superseded script load, not registered", name);
        mem_free(script_key);
        mem_free(copy);
        return false;
    }
    // The first registration wins, which keeps names unique among the slots in use. To replace a
    // command, unregister it first.
    if (_commands_find(name)) {
        thread_mutex_unlock(&g_commands.mutex);
        logger_log(LOG_WARN, _TAG, "Command '/%s' is already registered, ignoring the second registration", name);
        mem_free(script_key);
        mem_free(copy);
        return false;
    }
    _commands_slot_t *slot = _commands_slot_take();
    if (!slot) {
        thread_mutex_unlock(&g_commands.mutex);
        logger_log(LOG_ERROR, _TAG, "Failed to allocate a registry slot for command '/%s'", name);
        mem_free(script_key);
        mem_free(copy);
        return false;
    }
    string_copy(slot->name, name, sizeof(slot->name));
    slot->in_use = 1;
    slot->is_lua = is_lua ? 1 : 0;
    slot->handler = handler;
    slot->user = user;
    slot->session = session;
    slot->ref = ref;
    slot->script_key = script_key;
    slot->meta = copy;
    thread_mutex_unlock(&g_commands.mutex);

    logger_log(LOG_DEBUG, _TAG, "Registered command '/%s'%s", name, is_lua ? " (Lua)" : "");
    return true;
}

bool _iface_register(const char *name, command_handler_fn handler, void *user, const command_meta_t *meta) {
    return commands_register(name, handler, user, meta);
}
bool _iface_unregister(const char *name) {
    return commands_unregister(name);
}
bool _iface_execute(const char *line, const command_context_t *context) {
    return commands_execute(line, context);
}
void _iface_iterate(command_iterate_fn fn, void *user) {
    commands_iterate(fn, user);
}

} // namespace

commands_iface_t *commands_init(void) {
    if (g_commands.initialised.load()) {
        logger_log(LOG_WARN, _TAG, "Commands already initialized");
        return g_commands.iface;
    }
    if (!thread_mutex_init(&g_commands.mutex)) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize the commands mutex");
        return nullptr;
    }
    auto *iface = static_cast<commands_iface_t *>(mem_calloc(1, sizeof(commands_iface_t)));
    if (!iface) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate the commands interface");
        thread_mutex_destroy(&g_commands.mutex);
        return nullptr;
    }
    iface->register_command = _iface_register;
    iface->unregister_command = _iface_unregister;
    iface->execute = _iface_execute;
    iface->iterate = _iface_iterate;
    g_commands.iface = iface;
    // Must be set before the built-ins are registered, because registration refuses to work while
    // the flag is 0.
    g_commands.initialised.store(1);

    if (!_builtin_commands_register()) {
        logger_log(LOG_ERROR, _TAG, "Failed to register the built-in commands");
        // Undoes everything set up so far, including any built-in that did register, so a later
        // commands_init starts afresh.
        commands_shutdown();
        return nullptr;
    }
    logger_log(LOG_DEBUG, _TAG, "Commands initialized");
    return iface;
}

void commands_shutdown(void) {
    if (!g_commands.initialised.load()) {
        return;
    }
    logger_log(LOG_DEBUG, _TAG, "Commands shutting down");
    // Runs while the flag is still set, so registry calls made during this step are still
    // accepted.
    _commands_scripts_shutdown();
    // Calls that start from here on return early at their own check of the flag.
    g_commands.initialised.store(0);

    thread_mutex_lock(&g_commands.mutex);
    for (size_t i = 0; i < g_commands.count; ++i) {
        // Lua references are not released here: their sessions are torn down separately.
        _commands_slot_clear(&g_commands.slots[i]);
    }
    mem_free(g_commands.slots);
    g_commands.slots = nullptr;
    g_commands.count = 0;
    g_commands.capacity = 0;
    g_commands.fallback = nullptr;
    g_commands.remote = nullptr;
    g_commands.players = nullptr;
    g_commands.players_user = nullptr;
    g_commands.lua_ops = nullptr;
    thread_mutex_unlock(&g_commands.mutex);

    thread_mutex_destroy(&g_commands.mutex);
    mem_free(g_commands.iface);
    g_commands.iface = nullptr;
}

// Null before commands_init and after commands_shutdown. The table is freed at shutdown, so
// callers should not keep the pointer beyond it.
commands_iface_t *commands_get(void) {
    return g_commands.initialised.load() ? g_commands.iface : nullptr;
}

bool commands_register(const char *name, command_handler_fn handler, void *user, const command_meta_t *meta) {
    // Refusing null here lets commands_execute call the handler of a C command without checking
    // it.
    if (!handler) {
        return false;
    }
    return _commands_register_slot(name, false, handler, user, nullptr, 0, meta);
}

// Stores the session and function reference in place of a handler. When this returns false the
// reference has not been released, so it is still the caller's to deal with.
bool _commands_register_lua(const char *name, console_session_t *session, int32_t ref, const command_meta_t *meta) {
    return _commands_register_slot(name, true, nullptr, nullptr, session, ref, meta);
}

bool commands_unregister(const char *name) {
    if (!g_commands.initialised.load() || !name) {
        return false;
    }
    thread_mutex_lock(&g_commands.mutex);
    _commands_slot_t *slot = _commands_find(name);
    if (!slot) {
        thread_mutex_unlock(&g_commands.mutex);
        return false;
    }
    // Everything needed after the unlock is copied now, because clearing the slot wipes it.
    bool is_lua = slot->is_lua;
    console_session_t *session = slot->session;
    int32_t ref = slot->ref;
    const _commands_lua_ops_t *ops = g_commands.lua_ops;
    // The caller's name may point into the slot itself, for instance when taken from an iteration
    // view, so the log message uses a copy.
    char slot_name[_NAME_CAPACITY];
    string_copy(slot_name, slot->name, sizeof(slot_name));
    _commands_slot_clear(slot);
    thread_mutex_unlock(&g_commands.mutex);

    // The reference is released after the unlock, so the Lua side never runs its release with the
    // registry locked. C commands have no reference to give back.
    if (is_lua && ops && ops->release) {
        ops->release(session, ref);
    }
    logger_log(LOG_DEBUG, _TAG, "Unregistered command '/%s'", slot_name);
    return true;
}

// Returns false when the line was not handled, and true once a command was found, even if its
// arguments were bad or its handler failed; those cases are reported through the context or the
// log.
bool commands_execute(const char *line, const command_context_t *context) {
    if (!g_commands.initialised.load() || !line || !context || !context->reply) {
        return false;
    }
    char name[_NAME_CAPACITY];
    const char *rest = _commands_token_split(line, name, sizeof(name));
    // A line without a name ends here and is not offered to the fallback.
    if (!name[0]) {
        return false;
    }

    thread_mutex_lock(&g_commands.mutex);
    _commands_slot_t *slot = _commands_find(name);
    if (!slot) {
        // Copied under the mutex and called after it, so the fallback may use the registry itself.
        // It gets the whole original line, and its answer becomes the result.
        command_fallback_fn fallback = g_commands.fallback;
        thread_mutex_unlock(&g_commands.mutex);
        return fallback ? fallback(line, context) : false;
    }

    char values[COMMANDS_VALUE_BUFFER_SIZE];
    char error[COMMANDS_ERROR_BUFFER_SIZE];
    const char *argv[COMMANDS_MAX_PARAMS] = {};
    int argc = 0;
    // Parsing reads the slot's metadata, so the mutex is still held. The error text lands in a
    // local buffer, which lets the reply go out after the unlock.
    if (!_commands_parse_args(name, rest, slot->meta, values, argv, &argc, error)) {
        thread_mutex_unlock(&g_commands.mutex);
        context->reply(context, COMMAND_STATUS_ERROR, error);
        if (context->done) {
            context->done(context);
        }
        return true;
    }

    // Defaults and choices point into the slot's metadata, which another thread may free once the
    // mutex is released: the handler gets copies of them, and of what a Lua job needs of the slot.
    std::array<std::string, COMMANDS_MAX_PARAMS> held;
    std::array<std::string, COMMANDS_MAX_PARAMS> param_names;
    const char *names[COMMANDS_MAX_PARAMS] = {};
    command_param_type_t types[COMMANDS_MAX_PARAMS] = {};
    for (int i = 0; i < argc; ++i) {
        // Arguments inside values live on this stack and can stay as they are. Anything else
        // points into the metadata: an omitted parameter with default "10", say, is copied to held
        // and its argv entry redirected. Null entries stay null.
        if (argv[i] && (argv[i] < values || argv[i] >= values + sizeof(values))) {
            held[i] = argv[i];
            argv[i] = held[i].c_str();
        }
    }
    bool is_lua = slot->is_lua;
    command_handler_fn handler = slot->handler;
    void *user = slot->user;
    console_session_t *session = slot->session;
    int32_t ref = slot->ref;
    const _commands_lua_ops_t *ops = g_commands.lua_ops;
    // Only the Lua queue takes parameter names and types; a C handler gets just the argument
    // values.
    if (is_lua) {
        for (int i = 0; i < argc; ++i) {
            const command_param_t &param = slot->meta->params[i];
            types[i] = param.type;
            if (param.name) {
                param_names[i] = param.name;
                names[i] = param_names[i].c_str();
            }
        }
    }
    thread_mutex_unlock(&g_commands.mutex);

    if (!is_lua) {
        if (!handler(context, argc, argv, user)) {
            logger_log(LOG_DEBUG, _TAG, "Command '/%s' reported a failure", name);
        }
        // Called whatever the handler returned, so a C handler must be finished with the context
        // when it returns and must leave done to this function.
        if (context->done) {
            context->done(context);
        }
        return true;
    }
    // The owning session replies and calls done itself.
    if (!ops || !ops->queue || !ops->queue(session, ref, context, name, argc, types, names, argv)) {
        context->reply(context, COMMAND_STATUS_ERROR, "The command could not be started (its script session is gone).");
        if (context->done) {
            context->done(context);
        }
    }
    return true;
}

// Gives out the slot's own block, not a copy: the caller must not free it, and it lasts only as
// long as the command stays registered. A command registered without metadata yields an empty
// block, so null means there is no such command.
const command_meta_t *commands_get_meta(const char *name) {
    if (!g_commands.initialised.load() || !name) {
        return nullptr;
    }
    thread_mutex_lock(&g_commands.mutex);
    _commands_slot_t *slot = _commands_find(name);
    const command_meta_t *meta = slot ? slot->meta : nullptr;
    thread_mutex_unlock(&g_commands.mutex);
    return meta;
}

bool commands_exists(const char *name) {
    if (!g_commands.initialised.load() || !name) {
        return false;
    }
    thread_mutex_lock(&g_commands.mutex);
    bool found = _commands_find(name) != nullptr;
    thread_mutex_unlock(&g_commands.mutex);
    return found;
}

// Visits slots in array order, which is not always registration order, since freed slots are
// reused.
void commands_iterate(command_iterate_fn fn, void *user) {
    if (!g_commands.initialised.load() || !fn) {
        return;
    }
    thread_mutex_lock(&g_commands.mutex);
    for (size_t i = 0; i < g_commands.count; ++i) {
        const _commands_slot_t &slot = g_commands.slots[i];
        if (slot.in_use) {
            command_view_t view{slot.name, slot.meta, slot.is_lua, 0};
            // Runs with the mutex held, so the slots cannot move or change meanwhile. The view
            // borrows the slot's name and metadata, so a callback that wants to keep them must
            // copy them.
            fn(&view, user);
        }
    }
    thread_mutex_unlock(&g_commands.mutex);
}

void commands_iterate_all(command_iterate_fn fn, void *user) {
    if (!g_commands.initialised.load() || !fn) {
        return;
    }
    commands_iterate(fn, user);
    thread_mutex_lock(&g_commands.mutex);
    // Local commands come first, then the provider's, called after the unlock. Names are not
    // compared, so one known to both is reported twice.
    command_remote_provider_fn remote = g_commands.remote;
    thread_mutex_unlock(&g_commands.mutex);
    if (remote) {
        remote(fn, user);
    }
}

bool commands_line_is_command(const char *line) {
    if (!line || line[0] != '/') {
        return false;
    }
    // Looks only at the first character after the slash: "/help" and "/Help" pass, while "/", "//
    // note" and "/ help" do not. Capitals count here although registered names are lower case, and
    // the name need not exist.
    char c = line[1];
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The setters need the registry mutex, so they take effect only while the registry runs.
void commands_fallback_set(command_fallback_fn handler) {
    if (!g_commands.initialised.load()) {
        return;
    }
    thread_mutex_lock(&g_commands.mutex);
    // Null removes the fallback, after which commands_execute returns false for unknown names.
    g_commands.fallback = handler;
    thread_mutex_unlock(&g_commands.mutex);
}

void commands_remote_provider_set(command_remote_provider_fn provider) {
    if (!g_commands.initialised.load()) {
        return;
    }
    thread_mutex_lock(&g_commands.mutex);
    g_commands.remote = provider;
    thread_mutex_unlock(&g_commands.mutex);
}

void commands_players_provider_set(command_players_provider_fn provider, void *user) {
    if (!g_commands.initialised.load()) {
        return;
    }
    thread_mutex_lock(&g_commands.mutex);
    g_commands.players = provider;
    // The user pointer is dropped along with the provider, so no stale pointer remains without a
    // function to use it.
    g_commands.players_user = provider ? user : nullptr;
    thread_mutex_unlock(&g_commands.mutex);
}

// Reads both values under one lock, so the user pointer always belongs to the provider returned
// with it. Either output may be null if not wanted, and both results are null while the registry
// is not running.
void _commands_players_provider_get(command_players_provider_fn *provider, void **user) {
    command_players_provider_fn found = nullptr;
    void *found_user = nullptr;
    if (g_commands.initialised.load()) {
        thread_mutex_lock(&g_commands.mutex);
        found = g_commands.players;
        found_user = g_commands.players_user;
        thread_mutex_unlock(&g_commands.mutex);
    }
    if (provider) {
        *provider = found;
    }
    if (user) {
        *user = found_user;
    }
}

void commands_session_dropped(console_session_t *session) {
    if (!g_commands.initialised.load() || !session) {
        return;
    }
    _commands_scripts_session_dropped(session);
    size_t dropped = 0;
    thread_mutex_lock(&g_commands.mutex);
    for (size_t i = 0; i < g_commands.count; ++i) {
        _commands_slot_t *slot = &g_commands.slots[i];
        if (slot->in_use && slot->is_lua && slot->session == session) {
            // The Lua reference is not released separately, because it belongs to the very session
            // that is going away.
            _commands_slot_clear(slot);
            ++dropped;
        }
    }
    thread_mutex_unlock(&g_commands.mutex);
    if (dropped) {
        logger_log(LOG_DEBUG, _TAG, "Dropped %zu command(s) owned by a destroyed session", dropped);
    }
}

// Starts a new script load: raises the load number and removes the commands of earlier scripts,
// returning how many went. Scripts of the new load must run under the number written to load, or
// their registrations are refused.
size_t _commands_drop_script_owned(uint64_t *load) {
    if (!g_commands.initialised.load()) {
        return 0;
    }
    struct _released_t {
        console_session_t *session;
        int32_t ref;
    };
    std::vector<_released_t> released;
    size_t dropped = 0;
    thread_mutex_lock(&g_commands.mutex);
    const _commands_lua_ops_t *ops = g_commands.lua_ops;
    // Raised under the same lock as the removal below, so a script still running from the previous
    // load cannot register again afterwards. Shutdown does not reset the number.
    ++g_commands.script_load;
    if (load) {
        *load = g_commands.script_load;
    }
    for (size_t i = 0; i < g_commands.count; ++i) {
        _commands_slot_t *slot = &g_commands.slots[i];
        // Commands without a script key, such as those registered by the program itself, stay.
        if (!slot->in_use || !slot->script_key) {
            continue;
        }
        if (slot->is_lua) {
            // An exception leaving this loop would skip the unlock and leave the mutex held, so it
            // is caught on the spot and the slot is still cleared.
            try {
                released.push_back({slot->session, slot->ref});
            } catch (...) {
                // Out of memory: the reference stays in its session until the session goes.
            }
        }
        _commands_slot_clear(slot);
        ++dropped;
    }
    thread_mutex_unlock(&g_commands.mutex);
    // Released outside the mutex, as commands_unregister does.
    if (ops && ops->release) {
        for (const _released_t &entry : released) {
            ops->release(entry.session, entry.ref);
        }
    }
    return dropped;
}

// Keeps the pointer, not a copy. Other functions read it under the mutex but call through it after
// unlocking, so the table must stay valid even for a while after it is replaced.
void _commands_lua_ops_set(const _commands_lua_ops_t *ops) {
    if (!g_commands.initialised.load()) {
        return;
    }
    thread_mutex_lock(&g_commands.mutex);
    g_commands.lua_ops = ops;
    thread_mutex_unlock(&g_commands.mutex);
}

// Marks the calling thread as running a script; a null key ends that, and later registrations have
// no owner. The key is not copied here, so it must stay alive until it is replaced or cleared,
// though each registration makes its own copy.
void _commands_script_current_set(const char *key, uint64_t load) {
    _script_current = key;
    _script_load = key ? load : 0;
}

// Gives 0 while the registry is not running, which is also the number before the first load.
uint64_t _commands_script_load_current(void) {
    if (!g_commands.initialised.load()) {
        return 0;
    }
    thread_mutex_lock(&g_commands.mutex);
    uint64_t load = g_commands.script_load;
    thread_mutex_unlock(&g_commands.mutex);
    return load;
}
