// The plug-in host: discovery, the ABI checks, the lifecycle of every plug-in, live switching through
// its enable key, and the Plugins script module.
#include "app/plugins.h"

#include "app/app.h"
#include "app/plugin_context.h"
#include "console/console.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"
#include "engine/version.h"

#include <lua.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const _TAG = PLUGINS_LOG_TAG;
const char *const _DEFAULT_FOLDER = "plugins";
const char *const _OPTION = "plugins-dir";
const char *const _SETTINGS_GROUP = "base:ui.settings.groups.plugins";
const char *const _MODULE = "Plugins";
// Longest relative path of a library below the plug-ins folder.
constexpr size_t _RELATIVE_PATH_MAX = 127;
// Record arrays the list can grow through: 8, 16, 32, 64 places.
constexpr size_t _ARRAYS_MAX = 4;

// One path relative to the plug-ins folder, 127 bytes and a terminator. The fixed size lets the
// sort move whole entries with memcpy.
typedef char _relative_path_t[_RELATIVE_PATH_MAX + 1];

// Everything the host keeps from plugins_init to plugins_shutdown. The initialised flag is the
// gate: public functions test it before they lock a mutex, because the mutexes exist only while
// the host is up.
struct _state_t {
    std::atomic<uint8_t> initialised{0};
    thread_mutex_t list_mutex;
    thread_mutex_t ledger_mutex;
    plugins_iface_t *iface = nullptr;
    engine_t *engine = nullptr;

    // The list in load order. Readers that take no lock (the context services) load the count, then the
    // array: a grown array is published before the count that needs it, and arrays that were grown out
    // of stay allocated until shutdown, so a reader never sees freed or half-copied places.
    std::atomic<plugin_record_t **> records{nullptr};
    // Places below this number are filled and may be read without a lock; storing it is what makes
    // an appended record visible.
    std::atomic<size_t> count{0};
    size_t capacity = 0;
    // Every array the list has used, the current one last. Shutdown frees them from here, since
    // records points at the newest alone.
    plugin_record_t **arrays[_ARRAYS_MAX] = {};
    size_t array_count = 0;

    app_t *app = nullptr;                // between plugins_start and plugins_stop; list mutex
    client_context_t *client = nullptr;  // from plugins_client_context_set; list mutex
    char version[48] = {};               // the host's version text, handed to every context
    char folder[FILE_PATH_MAX + 1] = {}; // the plug-ins folder of this run
    // Ids of the events the host sends, registered before the first library is loaded because
    // loading dispatches type_loaded.
    uint32_t type_loaded = EVENTS_TYPE_INVALID;
    uint32_t type_enabled = EVENTS_TYPE_INVALID;
    uint32_t type_disabled = EVENTS_TYPE_INVALID;
    // 0 means that there is no listener to remove.
    uint64_t config_listener = 0;
};

_state_t _state;

// Holds the list mutex for a scope, so that the many early returns below release it too. Copying
// is ruled out because a copy would unlock a second time.
struct _list_lock_t {
    _list_lock_t() { thread_mutex_lock(&_state.list_mutex); }
    ~_list_lock_t() { thread_mutex_unlock(&_state.list_mutex); }
    _list_lock_t(const _list_lock_t &) = delete;
    _list_lock_t &operator=(const _list_lock_t &) = delete;
};

// The acquire load pairs with the release store in plugins_init: a thread that sees 1 also sees
// the mutexes, the interface and the event types that were set up before it.
bool _running() {
    return _state.initialised.load(std::memory_order_acquire) != 0;
}

size_t _count() {
    return _state.count.load(std::memory_order_acquire);
}

// Take the index from a _count() made beforehand. Loading the count first guarantees an array that
// is at least that long; the other way round, an old array of 8 places could be indexed with a new
// count of 9.
plugin_record_t *_at(size_t index) {
    return _state.records.load(std::memory_order_acquire)[index];
}

// Exact, case-sensitive match over the whole list, other-host records included. The name must not
// be null, and the search itself takes no lock.
plugin_record_t *_find_by_name(const char *name) {
    size_t count = _count();
    for (size_t i = 0; i < count; ++i) {
        plugin_record_t *record = _at(i);
        if (std::strcmp(record->name, name) == 0) {
            return record;
        }
    }
    return nullptr;
}

// Appends a record (heap, owned by the list); false when the list cannot grow.
bool _append(plugin_record_t *record) {
    // With 8 records in 8 places, the ninth allocates 16 places, copies the 8 pointers, publishes
    // the new array, fills place 8 and then stores count 9. With 64 records all four arrays are
    // used up and the append is refused. On false the record still belongs to the caller.
    size_t count = _count();
    if (count == _state.capacity) {
        size_t capacity = _state.capacity ? _state.capacity * 2 : 8;
        if (_state.array_count == _ARRAYS_MAX) {
            return false;
        }
        auto **grown = static_cast<plugin_record_t **>(mem_calloc_q(capacity, sizeof(plugin_record_t *)));
        if (!grown) {
            return false;
        }
        // On the first append there is no old array, and memcpy must not be given a null source.
        if (count > 0) {
            std::memcpy(grown, _state.records.load(std::memory_order_relaxed), count * sizeof(plugin_record_t *));
        }
        // The array just outgrown is not freed here: a reader may have loaded its address a moment
        // ago and still be indexing it.
        _state.arrays[_state.array_count++] = grown;
        _state.records.store(grown, std::memory_order_release);
        _state.capacity = capacity;
    }
    // This place lies at or beyond the published count, so no reader looks at it until the store
    // on the next line.
    _state.records.load(std::memory_order_relaxed)[count] = record;
    _state.count.store(count + 1, std::memory_order_release);
    return true;
}

// The payload is the name with its terminator, so "abc" is sent as 4 bytes. A failed dispatch is
// logged and changes nothing about the plug-in's state.
void _dispatch(uint32_t type, const char *name) {
    if (!events_dispatch(type, name, std::strlen(name) + 1)) {
        logger_log(LOG_WARN, _TAG, "Failed to dispatch a plugin event for '%s'", name);
    }
}

// The fields are plain pointers in the plug-in's context, hence atomic_ref. The client is stored
// before the app: a reader that acquires the new app pointer is sure to see the client that
// belongs to it.
void _context_app_set(plugin_context_t *context, app_t *app, client_context_t *client) {
    std::atomic_ref<client_context_t *>(context->client_context).store(client, std::memory_order_release);
    std::atomic_ref<app_t *>(context->app).store(app, std::memory_order_release);
}

// ---- enabling and disabling one record; the caller holds the list mutex

bool _enable_locked(plugin_record_t *record, app_t *app) {
    // Starts one plug-in and returns whether it runs afterwards. Calling it on a running plug-in
    // is harmless, which lets plugins_start and the live switch call it without checking first. It
    // does not touch the enable key; that is left to plugins_enable.
    if (!record->applicable) {
        return false;
    }
    if (record->enabled) {
        return true;
    }
    // The context gets its app before start runs, so that services called from start find it, and
    // what they register is marked as made during the start stage. Without an app there is no
    // client either.
    _context_app_set(record->context, app, app ? _state.client : nullptr);
    // A plug-in without a start function counts as started.
    if (record->info->start && !record->info->start(record->context, record->context->client_context)) {
        logger_log(LOG_WARN, _TAG, "Plugin '%s' refused to enable", record->name);
        // A refused start may have registered things before it gave up. They are undone while the
        // app is still set, and what the plug-in registered before that stage stays.
        plugin_ledger_drop(record, true);
        _context_app_set(record->context, nullptr, nullptr);
        return false;
    }
    // The flag goes up after start has succeeded and before the event goes out, so a receiver that
    // asks about the plug-in gets the new state.
    record->enabled = 1;
    _dispatch(_state.type_enabled, record->name);
    return true;
}

// The caller has checked that the plug-in is enabled, which also means that info and context are
// not null. The stop function and the undo functions still see the app; it is taken away after
// them. Registrations from before start survive, so the plug-in can be enabled again without
// another init.
void _disable_locked(plugin_record_t *record) {
    if (record->info->stop) {
        record->info->stop(record->context);
    }
    plugin_ledger_drop(record, true);
    _context_app_set(record->context, nullptr, nullptr);
    record->enabled = 0;
    _dispatch(_state.type_disabled, record->name);
}

// ---- live switching

void _on_config_changed(const event_t *event, void *) {
    // The payload should be the changed key with its terminator; anything else is ignored, because
    // strcmp below relies on that final zero. _running() is tested before locking, as the mutex
    // exists only while the host is up.
    const char *key = static_cast<const char *>(event->data);
    if (!key || event->size == 0 || key[event->size - 1] != '\0' || !_running()) {
        return;
    }
    _list_lock_t lock;
    // Tested again because shutdown may have begun while this thread waited for the mutex. Without
    // an app, before plugins_start or after plugins_stop, a change is not acted on: plugins_start
    // reads the keys itself.
    if (!_running() || !_state.app) {
        return;
    }
    size_t count = _count();
    for (size_t i = 0; i < count; ++i) {
        plugin_record_t *record = _at(i);
        // Records of the other host have no enable key and nothing that could be started.
        if (!record->applicable || std::strcmp(record->enable_key, key) != 0) {
            continue;
        }
        if (record->key_pending) {
            // A change from before plugins_enable or plugins_disable switched it: their own write follows.
            return;
        }
        // The event carries just the key, so the value is read now. If a key goes to false and
        // back to true before either event is delivered, both deliveries read true and the running
        // plug-in is left alone.
        if (config_bool_get(key)) {
            _enable_locked(record, _state.app);
        } else if (record->enabled) {
            _disable_locked(record);
        }
        return;
    }
}

// ---- discovery

void _paths_sort(_relative_path_t *paths, size_t count) {
    // Insertion sort by plain byte comparison: equal paths keep their order.
    for (size_t i = 1; i < count; ++i) {
        // The order set here is the load order and therefore decides which of two libraries with
        // the same plug-in name is kept, the order of starting, and in reverse the order of
        // stopping. Comparing bytes makes it independent of locale and directory order: "b",
        // "a/x", "Z" becomes "Z", "a/x", "b".
        _relative_path_t current;
        // Set aside first, because the shifting below overwrites place i.
        std::memcpy(current, paths[i], sizeof current);
        size_t j = i;
        while (j > 0 && std::strcmp(paths[j - 1], current) > 0) {
            std::memcpy(paths[j], paths[j - 1], sizeof current);
            --j;
        }
        std::memcpy(paths[j], current, sizeof current);
    }
}

// What one discovery works with: 64 × 128 bytes of paths and two lists of names, too much for the stack
// of every thread that boots.
struct _discovery_t {
    // The result of the discovery; the two name lists are scratch space for it, and names is
    // filled anew for each directory that is read.
    _relative_path_t paths[PLUGINS_MAX];
    char names[PLUGINS_MAX][FILE_NAME_SLOT_SIZE];
    char subdirs[PLUGINS_MAX][FILE_NAME_SLOT_SIZE];
};

// Fills the relative paths of the libraries to load, at most PLUGINS_MAX, in directory order: the
// libraries directly in the folder and, only when there are fewer than PLUGINS_MAX of them, those one
// level down. Returns their number.
size_t _discover(const char *folder, _discovery_t *d) {
    // The count is also the next free place in d->paths. A full list of libraries directly in the
    // folder ends the search before a subfolder is looked at.
    size_t count = 0;
    uint32_t found = file_dir_files_list(folder, PLUGINS_LIBRARY_SUFFIX, d->names, PLUGINS_MAX);
    for (uint32_t i = 0; i < found; ++i) {
        string_copy(d->paths[count++], d->names[i], sizeof d->paths[0]);
    }
    if (count >= PLUGINS_MAX) {
        return count;
    }
    uint32_t subdir_count = file_dir_subdirs_list(folder, nullptr, d->subdirs, PLUGINS_MAX);
    for (uint32_t s = 0; s < subdir_count && count < PLUGINS_MAX; ++s) {
        const char *subdir = d->subdirs[s];
        char subpath[FILE_PATH_MAX + 1];
        int length = core_snprintf(subpath, sizeof subpath, "%s/%s", folder, subdir);
        // A result of exactly FILE_PATH_MAX still fits, since the buffer has one more byte for the
        // terminator.
        if (length < 0 || static_cast<size_t>(length) > FILE_PATH_MAX) {
            logger_log(LOG_WARN, _TAG, "Plugin subdir path too long, skipping: %s/%s", folder, subdir);
            continue;
        }
        // The limit passed is the room that is left, which keeps count from passing PLUGINS_MAX:
        // with 60 of 64 places taken, the subfolder may return at most 4 names.
        uint32_t files =
            file_dir_files_list(subpath, PLUGINS_LIBRARY_SUFFIX, d->names, static_cast<uint32_t>(PLUGINS_MAX - count));
        for (uint32_t f = 0; f < files; ++f) {
            length = core_snprintf(d->paths[count], sizeof d->paths[0], "%s/%s", subdir, d->names[f]);
            // A path that was cut off would name a different file, so it is dropped. The count
            // stays as it is and the next name reuses the place.
            if (length < 0 || static_cast<size_t>(length) > _RELATIVE_PATH_MAX) {
                logger_log(LOG_WARN, _TAG, "Plugin path too long, skipping: %s/%s", subdir, d->names[f]);
                continue;
            }
            count++;
        }
    }
    return count;
}

// Takes copies of the name, kind and version, so the record stays readable after its library is
// closed. Everything else is left zero, which is what a record of the other host needs; _load
// fills in the rest for an applicable one. The caller owns the result until _append accepts it.
plugin_record_t *_record_new(const plugin_info_t *info, const char *name) {
    auto *record = static_cast<plugin_record_t *>(mem_calloc_q(1, sizeof(plugin_record_t)));
    if (!record) {
        return nullptr;
    }
    string_copy(record->name, name, sizeof record->name);
    core_snprintf(record->log_tag, sizeof record->log_tag, "Plugin.%s", name);
    record->kind = info->kind;
    record->version_major = info->version_major;
    record->version_minor = info->version_minor;
    return record;
}

// The default is true: a newly found plug-in runs until the user turns it off. For a plug-in "abc"
// the subgroup is "abc:name", interned because the buffer it is built in ends with this function.
void _enable_key_register(const plugin_record_t *record) {
    char description[96];
    core_snprintf(description, sizeof description, "Enable the %s plugin", record->name);
    char subgroup[PLUGIN_NAME_MAX + 8];
    core_snprintf(subgroup, sizeof subgroup, "%s:name", record->name);
    config_meta_t meta{};
    meta.group = _SETTINGS_GROUP;
    meta.subgroup = intern_get(subgroup);
    config_bool_register(record->enable_key, true, description, meta);
}

// Loads one library; it is closed again whenever it does not end up listed.
void _load(const char *folder, const char *relative) {
    // The joined path is released with std::free, unlike the blocks from mem_calloc_q. It is
    // needed for opening the library and for the messages of the checks.
    char *path = file_path_join_alloc(folder, relative);
    if (!path) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for plugin path '%s'", relative);
        return;
    }
    logger_log(LOG_DEBUG, _TAG, "Loading plugin library '%s'", path);
    dynlib_t *library = dynlib_open(path);
    if (!library) {
        std::free(path);
        return;
    }
    // The info lives inside the library and is valid only while that stays open. The checks go
    // from general to specific: the ABI version comes first, because the other fields can be
    // relied on only when both sides agree on the layout. Each failed check sets info to null, so
    // that one place below closes the library.
    auto entry = reinterpret_cast<plugin_entry_fn>(dynlib_function_get(library, PLUGIN_ENTRY_SYMBOL));
    const plugin_info_t *info = entry ? entry() : nullptr;
    if (!info) {
        logger_log(LOG_WARN, _TAG, "'%s' is not a valid Holmgar plugin, skipping", path);
    } else if (info->abi_version != PLUGIN_ABI_VERSION) {
        logger_log(LOG_WARN, _TAG, "'%s' was built for plugin ABI %u, this host is %u; skipping it", path,
                   info->abi_version, PLUGIN_ABI_VERSION);
        info = nullptr;
    } else if (info->context_size != PLUGIN_CONTEXT_SIZE) {
        logger_log(LOG_WARN, _TAG,
                   "'%s' was built against a plugin_context_t of %zu bytes, this host's is %zu (ABI %u on both: the "
                   "bump was forgotten); skipping it",
                   path, static_cast<size_t>(info->context_size), static_cast<size_t>(PLUGIN_CONTEXT_SIZE),
                   PLUGIN_ABI_VERSION);
        info = nullptr;
    } else if (!info->name || !info->name[0] || strnlen(info->name, PLUGIN_NAME_MAX + 1) > PLUGIN_NAME_MAX ||
               !info->init) {
        info = nullptr;
    } else if (_find_by_name(info->name)) {
        logger_log(LOG_WARN, _TAG, "Plugin '%s' is already registered, skipping '%s'", info->name, relative);
        info = nullptr;
    }
    std::free(path);
    if (!info) {
        dynlib_close(library);
        return;
    }

    // The sign is tested before the cast, since a kind of -1 would turn into a huge unsigned
    // number.
    uint32_t host_kind = _state.engine->host_kind;
    bool applicable =
        info->kind == PLUGIN_KIND_BOTH || (info->kind >= 0 && static_cast<uint32_t>(info->kind) == host_kind);
    if (!applicable) {
        // The name lives in the library, which is closed now: the record keeps its own copy.
        plugin_record_t *record = _record_new(info, info->name);
        dynlib_close(library);
        if (!record) {
            return;
        }
        if (!_append(record)) {
            mem_free_q(record);
            return;
        }
        // Reads the record and not info, which went away with the library.
        logger_log(LOG_DEBUG, _TAG, "Plugin '%s' v%d.%d is for the other host; listed only", record->name,
                   record->version_major, record->version_minor);
        return;
    }

    // From here to the append, context and library belong to this function, and each way out has
    // to release both, the library last.
    auto *context = static_cast<plugin_context_t *>(mem_calloc_q(1, sizeof(plugin_context_t)));
    if (!context || !plugin_context_fill(context, info->name, host_kind, _state.version, _state.engine)) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate the context for plugin '%s', unloading it", info->name);
        mem_free_q(context);
        dynlib_close(library);
        return;
    }
    // The plug-in is not listed yet and its context has no app, so plugins_record_find returns
    // null for services called from init. When init fails, shutdown is not called.
    if (!info->init(context)) {
        logger_log(LOG_WARN, _TAG, "Plugin '%s' failed to initialize, unloading it", info->name);
        mem_free_q(context);
        dynlib_close(library);
        return;
    }
    plugin_record_t *record = _record_new(info, info->name);
    if (record) {
        // For a plug-in "abc" this gives "plugins.abc.enable". All fields are filled before the
        // append, because from then on threads without the lock can see the record.
        core_snprintf(record->enable_key, sizeof record->enable_key, "plugins.%s.enable", record->name);
        record->applicable = 1;
        record->info = info;
        record->library = library;
        record->context = context;
    }
    // Here init has succeeded, so the plug-in gets its shutdown call before its context and code
    // go. The message uses info->name because record may be null.
    if (!record || !_append(record)) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for plugin '%s', unloading it", info->name);
        if (info->shutdown) {
            info->shutdown(context);
        }
        mem_free_q(record);
        mem_free_q(context);
        dynlib_close(library);
        return;
    }
    logger_log(LOG_INFO, _TAG, "Loaded plugin '%s' v%d.%d", record->name, record->version_major, record->version_minor);
    // Registered before the event goes out, so that a receiver can already read the key, and well
    // before plugins_start asks for it.
    _enable_key_register(record);
    _dispatch(_state.type_loaded, record->name);
}

// Fills the folder that discovery and plugins_folder_get use. The option is refreshed before it is
// read, and a missing or empty value gives "plugins".
void _folder_resolve() {
    if (!plugins_options_register()) {
        logger_log(LOG_WARN, _TAG, "Failed to register the --plugins-dir cmdline option");
    }
    cmdline_option_refresh(_OPTION);
    const char *value = _state.engine->cmdline->get ? _state.engine->cmdline->get(_OPTION) : nullptr;
    string_copy(_state.folder, value && value[0] ? value : _DEFAULT_FOLDER, sizeof _state.folder);
}

// ---- the Plugins script module

int _lua_enable(lua_State *L) {
    // The app was handed over as the command's upvalue in _module_register. The type is checked
    // because lua_tostring would accept a number and convert it in place; any argument that is not
    // a string becomes null, for which plugins_enable returns false.
    auto *app = static_cast<app_t *>(lua_touserdata(L, lua_upvalueindex(1)));
    const char *name = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    lua_pushboolean(L, plugins_enable(name, app));
    return 1;
}

int _lua_disable(lua_State *L) {
    auto *app = static_cast<app_t *>(lua_touserdata(L, lua_upvalueindex(1)));
    const char *name = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    lua_pushboolean(L, plugins_disable(name, app));
    return 1;
}

int _lua_is_enabled(lua_State *L) {
    const char *name = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    lua_pushboolean(L, plugins_is_enabled(name));
    return 1;
}

// Holds its own copy of the name, because the one in a view belongs to the record and is used here
// after the list mutex has been released.
struct _listed_t {
    std::string name;
    int32_t kind;
    int32_t major;
    int32_t minor;
    bool enabled;
    bool applicable;
};

// Runs under the list mutex, so it copies and does nothing else. An exception is caught here and
// does not travel through plugins_iterate into Lua.
void _list_collect(const plugin_view_t *view, void *user) {
    auto *listed = static_cast<std::vector<_listed_t> *>(user);
    try {
        listed->push_back({view->name, view->kind, view->version_major, view->version_minor, view->enabled != 0,
                           view->applicable != 0});
    } catch (...) {
        // A shorter list is all that can be shown.
    }
}

const char *_kind_name(int32_t kind) {
    switch (kind) {
    case PLUGIN_KIND_CLIENT:
        return "client";
    case PLUGIN_KIND_SERVER:
        return "server";
    case PLUGIN_KIND_BOTH:
        return "both";
    default:
        return "unknown";
    }
}

// The list is copied out under the list mutex first: building Lua tables may raise a Lua error, which
// must not happen while the mutex is held.
int _lua_list(lua_State *L) {
    std::vector<_listed_t> listed;
    plugins_iterate(_list_collect, &listed);
    // Sized in advance for the array part; with no plug-ins the script gets an empty table, not
    // nil.
    lua_createtable(L, static_cast<int>(listed.size()), 0);
    int index = 1;
    for (const _listed_t &entry : listed) {
        // While a field is set, its value is on top of the stack and the entry's table is at -2;
        // lua_setfield pops the value again.
        lua_createtable(L, 0, 5);
        lua_pushlstring(L, entry.name.data(), entry.name.size());
        lua_setfield(L, -2, "name");
        lua_pushstring(L, _kind_name(entry.kind));
        lua_setfield(L, -2, "type");
        lua_pushfstring(L, "%d.%d", static_cast<int>(entry.major), static_cast<int>(entry.minor));
        lua_setfield(L, -2, "version");
        lua_pushboolean(L, entry.enabled);
        lua_setfield(L, -2, "enabled");
        lua_pushboolean(L, entry.applicable);
        lua_setfield(L, -2, "applicable");
        // Pops the finished entry into the list table beneath it, counting from 1 as Lua arrays
        // do.
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

void _module_register(app_t *app) {
    // Each later call stands before "&& ok", so a command is still registered when an earlier one
    // failed; a single warning covers them all. enable and disable need the app, the other two do
    // not.
    bool ok = console_command_register(_MODULE, "enable", _lua_enable, app,
                                       "Plugins.enable(name): start a plugin and persist the choice");
    ok = console_command_register(_MODULE, "disable", _lua_disable, app,
                                  "Plugins.disable(name): stop a plugin and persist the choice") &&
         ok;
    ok = console_command_register(_MODULE, "isEnabled", _lua_is_enabled, nullptr,
                                  "Plugins.isEnabled(name): whether a plugin is running") &&
         ok;
    ok = console_command_register(_MODULE, "list", _lua_list, nullptr,
                                  "Plugins.list(): every plugin library found as { name, type = client|server|both, "
                                  "version, enabled, applicable } (applicable = built for this host)") &&
         ok;
    if (!ok) {
        logger_log(LOG_WARN, _TAG, "Failed to register the Plugins console commands");
    }
}

// Undoes a partly made start of the host.
void _init_undo(bool ledger_mutex) {
    // Used before the initialised flag is set, while public functions still turn callers away.
    // Leaves iface and engine null, so that plugins_init can be tried again.
    if (_state.config_listener) {
        events_unlisten(_state.config_listener);
        _state.config_listener = 0;
    }
    mem_free_q(_state.iface);
    _state.iface = nullptr;
    if (ledger_mutex) {
        thread_mutex_destroy(&_state.ledger_mutex);
    }
    thread_mutex_destroy(&_state.list_mutex);
    _state.engine = nullptr;
}

} // namespace

// ---- between the host and the context services

plugin_record_t *plugins_record_find(const plugin_context_t *context) {
    // Records of the other host have a null context, so without this test a null argument would
    // match the first of them.
    if (!context) {
        return nullptr;
    }
    size_t count = _count();
    for (size_t i = 0; i < count; ++i) {
        plugin_record_t *record = _at(i);
        if (record->context == context) {
            return record;
        }
    }
    return nullptr;
}

// Ledgers are dropped with the list mutex already held, so the order is list mutex first, ledger
// mutex second. Code between lock and unlock must not wait for the list mutex.
void plugins_ledger_lock(void) {
    thread_mutex_lock(&_state.ledger_mutex);
}

void plugins_ledger_unlock(void) {
    thread_mutex_unlock(&_state.ledger_mutex);
}

// The folder text is empty before plugins_init and after shutdown; the default stands in for it
// then.
const char *plugins_folder_get(void) {
    return _state.folder[0] ? _state.folder : _DEFAULT_FOLDER;
}

// ---- lifecycle

bool plugins_options_register(void) {
    return cmdline_register(0, _OPTION, "Directory to load plugins from", true, true);
}

plugins_iface_t *plugins_init(engine_t *engine) {
    // A second call changes nothing and returns the existing interface, whichever engine it was
    // given.
    if (_running()) {
        logger_log(LOG_WARN, _TAG, "Plugin manager already initialized");
        return _state.iface;
    }
    if (!engine || !engine->events || !engine->config || !engine->cmdline) {
        logger_log(LOG_ERROR, _TAG, "Plugin manager requires an engine with events, config and cmdline initialized");
        return nullptr;
    }
    // From here on each failure has to take back what was made before it. The two mutexes are
    // handled by hand, later failures go through _init_undo.
    if (!thread_mutex_init(&_state.list_mutex)) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize plugin manager mutex");
        return nullptr;
    }
    if (!thread_mutex_init(&_state.ledger_mutex)) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize the plugin ledger mutex");
        thread_mutex_destroy(&_state.list_mutex);
        return nullptr;
    }
    _state.engine = engine;
    _state.iface = static_cast<plugins_iface_t *>(mem_calloc_q(1, sizeof(plugins_iface_t)));
    if (!_state.iface) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for plugin manager instance");
        _init_undo(true);
        return nullptr;
    }
    _state.iface->find = plugins_find;
    _state.iface->is_enabled = plugins_is_enabled;
    _state.iface->enable = plugins_enable;
    _state.iface->disable = plugins_disable;
    _state.iface->iterate = plugins_iterate;
    string_copy(_state.version, version_string_get(), sizeof _state.version);

    _state.type_loaded = events_type_register("plugins:loaded");
    _state.type_enabled = events_type_register("plugins:enabled");
    _state.type_disabled = events_type_register("plugins:disabled");
    uint32_t type_changed = events_type_register("config:changed");
    if (_state.type_loaded == EVENTS_TYPE_INVALID || _state.type_enabled == EVENTS_TYPE_INVALID ||
        _state.type_disabled == EVENTS_TYPE_INVALID || type_changed == EVENTS_TYPE_INVALID) {
        logger_log(LOG_ERROR, _TAG, "Failed to register the plugin event types");
        _init_undo(true);
        return nullptr;
    }
    // Not fatal when it fails: plug-ins still load, start and can be switched through
    // plugins_enable and plugins_disable. An event delivered before the flag below is set is
    // turned away by _running().
    _state.config_listener = events_listen(type_changed, _on_config_changed, nullptr);
    if (_state.config_listener == 0) {
        logger_log(LOG_WARN, _TAG, "Failed to listen for config:changed; plugins won't toggle live");
    }
    _state.app = nullptr;
    // Set before the libraries are loaded, since a plug-in's init may call public functions that
    // return early while the flag is 0.
    _state.initialised.store(1, std::memory_order_release);

    _folder_resolve();

    auto *discovery = static_cast<_discovery_t *>(mem_calloc_q(1, sizeof(_discovery_t)));
    // When the work area cannot be allocated the host comes up with an empty list, just as for an
    // empty folder.
    size_t path_count = discovery ? _discover(_state.folder, discovery) : 0;
    if (path_count == 0) {
        logger_log(LOG_INFO, _TAG, "No plugins found in '%s'", _state.folder);
    }
    if (discovery) {
        _paths_sort(discovery->paths, path_count);
        for (size_t i = 0; i < path_count; ++i) {
            _load(_state.folder, discovery->paths[i]);
        }
    }
    mem_free_q(discovery);

    logger_log(LOG_INFO, _TAG, "Plugin manager initialized with %zu plugin(s)", _count());
    return _state.iface;
}

// Starts the applicable plug-ins whose key is true, in load order. A plug-in that refuses does not
// change the result; false means that the host is not running or the app is null.
bool plugins_start(app_t *app) {
    if (!_running() || !app) {
        return false;
    }
    size_t started = 0;
    {
        _list_lock_t lock;
        // From here the live switch acts on key changes. It needs the same mutex, so it waits
        // until this pass is done.
        _state.app = app;
        size_t count = _count();
        for (size_t i = 0; i < count; ++i) {
            plugin_record_t *record = _at(i);
            if (!record->applicable) {
                continue;
            }
            if (!config_bool_get(record->enable_key)) {
                logger_log(LOG_INFO, _TAG, "Plugin '%s' is disabled by configuration", record->name);
                continue;
            }
            // A plug-in switched on earlier through plugins_enable makes _enable_locked return
            // true without a start; it is left out of the number in the log.
            bool was_enabled = record->enabled != 0;
            if (_enable_locked(record, app) && !was_enabled) {
                started++;
            }
        }
    }
    // Done after the list mutex is released; the commands take that mutex themselves when they
    // run.
    _module_register(app);
    logger_log(LOG_INFO, _TAG, "Started %zu plugin(s)", started);
    return true;
}

void plugins_stop(app_t *app) {
    (void)app;
    logger_log(LOG_DEBUG, _TAG, "Stopping plugins");
    if (!_running()) {
        return;
    }
    _list_lock_t lock;
    // Newest first, so a plug-in stops before those loaded ahead of it. With 3 records this visits
    // 2, 1, 0; with none the test fails at once and the unsigned index is not used.
    for (size_t i = _count(); i-- > 0;) {
        plugin_record_t *record = _at(i);
        if (!record->enabled) {
            continue;
        }
        logger_log(LOG_DEBUG, _TAG, "Stopping plugin '%s'", record->name);
        _disable_locked(record);
    }
    // The enable keys are not written here, so a later start brings back the same plug-ins.
    _state.app = nullptr;
}

// Expects plugins_stop to have run, as no stop function is called here. The order matters: close
// the gate, end the deliveries, run the deferred frees, and after that take the plug-ins down,
// because the earlier steps may still run plug-in code.
void plugins_shutdown(engine_t *engine) {
    (void)engine;
    logger_log(LOG_DEBUG, _TAG, "Plugin manager shutting down");
    if (!_running()) {
        return;
    }
    // New calls to the public functions return early from here on.
    _state.initialised.store(0, std::memory_order_release);
    if (_state.config_listener) {
        events_unlisten(_state.config_listener);
        _state.config_listener = 0;
    }
    // A delivery of the listener that began before it was removed finishes before the list goes away.
    events_flush();
    // Deferred frees may call destroy callbacks of registries a plug-in made: they run before its code goes.
    reclaim_barrier();
    {
        _list_lock_t lock;
        // For each plug-in in reverse load order: its shutdown function, then the undoing of
        // everything still in its ledger, then closing the library. Undo functions and info may
        // lie inside the library, so neither is used after dynlib_close.
        for (size_t i = _count(); i-- > 0;) {
            plugin_record_t *record = _at(i);
            if (record->applicable) {
                if (record->info->shutdown) {
                    record->info->shutdown(record->context);
                }
                plugin_ledger_drop(record, false);
            }
            dynlib_close(record->library);
            // Unlisted before it is freed, so a service called meanwhile no longer finds it.
            _state.count.store(i, std::memory_order_release);
            plugin_ledger_free(record);
            mem_free_q(record->context);
            mem_free_q(record);
        }
        // The count is 0 by now, so the arrays, outgrown ones included, have no readers left to
        // index them.
        _state.records.store(nullptr, std::memory_order_release);
        for (size_t i = 0; i < _state.array_count; ++i) {
            mem_free_q(_state.arrays[i]);
            _state.arrays[i] = nullptr;
        }
        _state.array_count = 0;
        // With both numbers back at 0, a later plugins_init grows its list from 8 places again.
        _state.capacity = 0;
        _state.app = nullptr;
        _state.client = nullptr;
    }
    mem_free_q(_state.iface);
    _state.iface = nullptr;
    _state.engine = nullptr;
    _state.folder[0] = '\0';
    // The block above has ended and released the list mutex; a mutex must not be destroyed while
    // it is held.
    thread_mutex_destroy(&_state.ledger_mutex);
    thread_mutex_destroy(&_state.list_mutex);
    logger_log(LOG_DEBUG, _TAG, "Plugin manager shut down");
}

// May be called before plugins_init, when there is no mutex to take yet; init keeps the value.
// Plug-ins that are already running keep the client they were started with, the new one is used
// from the next enabling on.
void plugins_client_context_set(client_context_t *client) {
    if (!_running()) {
        _state.client = client;
        return;
    }
    _list_lock_t lock;
    _state.client = client;
}

// ---- manager

const plugin_info_t *plugins_find(const char *name) {
    if (!_running() || !name) {
        return nullptr;
    }
    plugin_record_t *record = _find_by_name(name);
    return record ? record->info : nullptr;
}

bool plugins_is_enabled(const char *name) {
    if (!_running() || !name) {
        return false;
    }
    // The lookup would do without the mutex, but the enabled flag is guarded by it.
    _list_lock_t lock;
    plugin_record_t *record = _find_by_name(name);
    return record && record->enabled;
}

namespace {

// The enable key of the named plug-in now holds what plugins_enable or plugins_disable made it: the live switch
// acts on its changes again.
void _key_written(const char *name) {
    // Looks the record up again by name, because the mutex was released while the key was written.
    _list_lock_t lock;
    if (plugin_record_t *record = _find_by_name(name)) {
        record->key_pending = 0;
    }
}

} // namespace

// Starts the plug-in first and saves the choice afterwards, so a refused start leaves the key as
// it was. A plug-in that already runs gives true without a write.
bool plugins_enable(const char *name, app_t *app) {
    if (!_running() || !name) {
        return false;
    }
    // A copy on the stack, so that writing the key needs neither the record nor the mutex.
    char key[sizeof(plugin_record_t::enable_key)];
    {
        _list_lock_t lock;
        plugin_record_t *record = _find_by_name(name);
        if (!record) {
            logger_log(LOG_WARN, _TAG, "Cannot enable unknown plugin '%s'", name);
            return false;
        }
        if (!record->applicable) {
            logger_log(LOG_WARN, _TAG, "Cannot enable plugin '%s': it is built for the other host", name);
            return false;
        }
        if (record->enabled) {
            return true;
        }
        if (!_enable_locked(record, app)) {
            return false;
        }
        string_copy(key, record->enable_key, sizeof key);
        // The plug-in runs now while its key may still say false. Without this mark, an older
        // change event delivered at this moment would read false and stop it again.
        record->key_pending = 1;
    }
    // Outside the list mutex: the change comes back to the live switch, which finds the plug-in running.
    config_bool_set(key, true);
    // Cleared after the write: an event delivered during the write is skipped, and one delivered
    // later reads true and finds the plug-in running.
    _key_written(name);
    return true;
}

// The mirror of plugins_enable: stop under the mutex, mark the key as pending, write false outside
// the mutex, clear the mark. A plug-in that is not running gives true straight away.
bool plugins_disable(const char *name, app_t *app) {
    (void)app;
    if (!_running() || !name) {
        return false;
    }
    char key[sizeof(plugin_record_t::enable_key)];
    {
        _list_lock_t lock;
        plugin_record_t *record = _find_by_name(name);
        if (!record) {
            logger_log(LOG_WARN, _TAG, "Cannot disable unknown plugin '%s'", name);
            return false;
        }
        if (!record->applicable) {
            logger_log(LOG_WARN, _TAG, "Cannot disable plugin '%s': it is built for the other host", name);
            return false;
        }
        if (!record->enabled) {
            return true;
        }
        _disable_locked(record);
        string_copy(key, record->enable_key, sizeof key);
        // Guards against the opposite mix-up: the key may still say true, and an older event would
        // start the plug-in again.
        record->key_pending = 1;
    }
    config_bool_set(key, false);
    _key_written(name);
    return true;
}

// fn runs with the list mutex held, so it should copy what it needs and return, as _list_collect
// does. The view is built anew for each record and is gone after the call. A null fn is accepted
// and gives true.
bool plugins_iterate(plugins_iterate_fn fn, void *user) {
    if (!_running()) {
        return false;
    }
    if (!fn) {
        return true;
    }
    _list_lock_t lock;
    size_t count = _count();
    for (size_t i = 0; i < count; ++i) {
        const plugin_record_t *record = _at(i);
        plugin_view_t view{record->name,       record->kind,    record->version_major, record->version_minor,
                           record->applicable, record->enabled, record->info};
        fn(&view, user);
    }
    return true;
}

// Counts the listed plug-ins, those of the other host and disabled ones included.
size_t plugins_count(void) {
    return _running() ? _count() : 0;
}

// The interface is freed at shutdown, so a pointer obtained here must not be kept beyond that.
plugins_iface_t *plugins_get(void) {
    return _running() ? _state.iface : nullptr;
}
