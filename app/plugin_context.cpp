// The services behind a plug-in's context and its undo ledger.
//
// Every slot that takes the context does three things around the module it forwards to: it refuses
// calls made at the wrong stage of the plug-in's life (the guarded slots work only while the context
// has an app record, between start and stop), it puts the plug-in's name in front of the names it
// registers (configuration keys, Lua functions, channels), so plug-ins cannot collide with each other or
// with the base game, and it records each registration in the plug-in's ledger so that stopping or
// unloading the plug-in removes it.
#include "app/plugin_context.h"

#include "app/app.h"
#include "console/assets.h"
#include "console/commands.h"
#include "console/console.h"
#include "console/locale.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "content/items.h"
#include "content/names.h"
#include "content/registries.h"
#include "content/shapes.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/net/channels.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

// Serves as the fallback log tag in _tag_of and as the tag of the drop message, where the text
// itself names the plug-in.
const char *const _TAG = PLUGINS_LOG_TAG;
// Settings group given to a plug-in's configuration keys when their meta record leaves the group
// null; see _config_register.
const char *const _PLUGINS_GROUP = "base:ui.settings.groups.plugins";
// Full channel names stay below this many characters.
constexpr size_t _CHANNEL_NAME_LIMIT = 64;

// ---- context helpers

// The app and client context fields are written by the host under its list mutex while services read
// them on other threads.
app_t *_app_of(plugin_context_t *context) {
    // The acquire load lets a service see what the host wrote before it published the app pointer,
    // provided the host stores it with release order. The context must not be null here, so
    // callers test it first. It is taken as non-const because atomic_ref needs a modifiable
    // object.
    return std::atomic_ref<app_t *>(context->app).load(std::memory_order_acquire);
}

// Accepts a null context and a context without a record. Both fall back to the general plug-in
// tag, so warnings can be logged even when the caller cannot be identified.
const char *_tag_of(const plugin_context_t *context) {
    plugin_record_t *record = context ? plugins_record_find(context) : nullptr;
    return record ? record->log_tag : _TAG;
}

// The guard of the slots that work only between start and stop: the app record, or null after the
// lifecycle warning naming the slot.
app_t *_guard(plugin_context_t *context, const char *slot) {
    // The app pointer is loaded once and that same value is returned, so a caller that uses the
    // result works with the pointer that passed the test instead of loading the field again. The
    // context must be non-null, which is why callers write the context test first and let it
    // short-circuit this call.
    app_t *app = _app_of(context);
    if (!app) {
        logger_log(LOG_WARN, _tag_of(context), "%s is not available at this lifecycle stage (start()..stop() only)",
                   slot);
    }
    return app;
}

// Turns null into the empty string both before and after interning, so ledger entries hold no null
// keys and string comparisons against them need no null test.
const char *_intern_or_empty(const char *text) {
    const char *interned = intern_get(text ? text : "");
    return interned ? interned : "";
}

// "<plugin>.<name>", cut to the longest configuration key.
void _config_key(const plugin_context_t *context, const char *name, char (&out)[CONFIG_KEY_MAX + 1]) {
    // The buffer is sized for CONFIG_KEY_MAX characters plus the terminator. Plug-in "foo" with
    // name "speed" gives "foo.speed". Registering and unregistering both build the key here, so a
    // long name is cut the same way both times and still matches its ledger entry.
    core_snprintf(out, sizeof out, "%s.%s", context->name ? context->name : "", name ? name : "");
}

// Leaves a valid empty string behind for callers that return early. A capacity of zero means there
// is no room even for the terminator, so nothing is written then.
void _output_clear(char *out, uint64_t capacity) {
    if (out && capacity > 0) {
        out[0] = '\0';
    }
}

// ---- undo functions

void _undo_config(plugin_context_t *, const char *key, const char *, uint64_t) {
    // The undo functions share one signature so the ledger can store them as plain pointers, and
    // each uses only the fields its slot pushed. They call the module directly instead of the
    // context slot, because the slot would search the ledger for an entry that plugin_ledger_drop
    // has already taken out.
    config_unregister(key);
}

// Listeners are identified by number alone, so both key strings are empty in the entry and the id
// travels in value.
void _undo_listener(plugin_context_t *, const char *, const char *, uint64_t value) {
    events_unlisten(value);
}

// The entry's key holds the hook point's name, but detaching needs only the handle in value.
void _undo_hook(plugin_context_t *, const char *, const char *, uint64_t value) {
    hooks_detach(value);
}

void _undo_command(plugin_context_t *, const char *key, const char *key2, uint64_t) {
    // The ledger cannot store null and keeps "" for a command registered without a namespace. This
    // turns "" back into null, so the console receives the same kind of argument as at
    // registration.
    console_command_unregister(key && key[0] ? key : nullptr, key2);
}

// Slash commands are keyed by their bare name, without a namespace, so the second key stays
// unused.
void _undo_slash_command(plugin_context_t *, const char *key, const char *, uint64_t) {
    commands_unregister(key);
}

// Unloading needs the app's asset service, so the ledger has to be dropped while the context still
// has its app record. If the app is already null, this does nothing and the folder stays loaded.
void _undo_assets(plugin_context_t *context, const char *key, const char *, uint64_t) {
    app_t *app = _app_of(context);
    if (app && app->assets && app->assets->folder_unload) {
        app->assets->folder_unload(key);
    }
}

// The type is found again by its string id; the index returned at registration is not kept in the
// ledger.
void _undo_be_type(plugin_context_t *, const char *key, const char *, uint64_t) {
    block_entity_type_unregister(key);
}

void _undo_channel(plugin_context_t *, const char *, const char *, uint64_t value) {
    // The cast back to 16 bits loses nothing, because the value pushed was a uint16_t channel id
    // widened to 64 bits.
    net_channels_unregister(static_cast<uint16_t>(value));
}

// ---- log

__attribute__((format(printf, 3, 4))) void _ctx_log(plugin_context_t *context, int32_t level, const char *fmt, ...) {
    if (!context || !fmt) {
        return;
    }
    char message[1024];
    va_list args;
    va_start(args, fmt);
    core_vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    // The finished text goes through "%s" and not as the format itself, so a percent sign that
    // came in through an argument is not interpreted a second time.
    logger_log(static_cast<uint32_t>(level), _tag_of(context), "%s", message);
}

// ---- config

// Registers "<plugin>.<name>" through register_fn with the plug-in's settings group filled in when the
// meta record names none.
template <typename RegisterFn>
bool _config_register(plugin_context_t *context, const char *name, const config_meta_t *meta, RegisterFn register_fn) {
    // A null meta record is refused because it is dereferenced below. There is no stage guard, so
    // keys can be registered before the context has an app record.
    if (!context || !meta) {
        return false;
    }
    char key[CONFIG_KEY_MAX + 1];
    _config_key(context, name, key);
    // The group is filled in on a copy, so the plug-in's own meta record stays unchanged and can
    // be reused for other keys.
    config_meta_t effective = *meta;
    if (!meta->group) {
        // The extra 8 bytes cover ":name" (5 characters) and the terminator. Plug-in "foo" gets
        // the subgroup "foo:name". A subgroup the plug-in set is replaced too when its group is
        // null, because the two are filled in as a pair.
        char subgroup[PLUGIN_NAME_MAX + 8];
        core_snprintf(subgroup, sizeof subgroup, "%s:name", context->name ? context->name : "");
        effective.group = _PLUGINS_GROUP;
        // The local buffer ends with this block while the meta record is still to be passed on, so
        // the subgroup must point at the interned copy.
        effective.subgroup = intern_get(subgroup);
    }
    if (!register_fn(key, effective)) {
        return false;
    }
    // Pushed only after the module accepted the key. Otherwise a refused duplicate would leave an
    // entry that later unregisters a key this call did not create.
    plugins_ledger_push(context, _undo_config, key, nullptr, 0);
    return true;
}

bool _ctx_config_int_register(plugin_context_t *context, const char *name, int64_t value, const char *description,
                              const config_meta_t *meta) {
    // The lambda carries the type-specific value and description, while _config_register supplies
    // the prefixed key and the completed meta record. The other typed register slots follow the
    // same pattern.
    return _config_register(context, name, meta, [&](const char *key, config_meta_t m) {
        return config_int_register(key, value, description, m);
    });
}

bool _ctx_config_bool_register(plugin_context_t *context, const char *name, bool value, const char *description,
                               const config_meta_t *meta) {
    return _config_register(context, name, meta, [&](const char *key, config_meta_t m) {
        return config_bool_register(key, value, description, m);
    });
}

bool _ctx_config_float_register(plugin_context_t *context, const char *name, double value, const char *description,
                                const config_meta_t *meta) {
    return _config_register(context, name, meta, [&](const char *key, config_meta_t m) {
        return config_float_register(key, value, description, m);
    });
}

bool _ctx_config_string_register(plugin_context_t *context, const char *name, const char *value,
                                 const char *description, const config_meta_t *meta) {
    return _config_register(context, name, meta, [&](const char *key, config_meta_t m) {
        return config_string_register(key, value, description, m);
    });
}

bool _ctx_config_json_register(plugin_context_t *context, const char *name, const char *json, const char *description,
                               const config_meta_t *meta) {
    return _config_register(context, name, meta, [&](const char *key, config_meta_t m) {
        return config_json_register(key, json, description, m);
    });
}

bool _ctx_config_unregister(plugin_context_t *context, const char *name) {
    if (!context) {
        return false;
    }
    char key[CONFIG_KEY_MAX + 1];
    _config_key(context, name, key);
    // The ledger entry goes first, so a later drop does not unregister the same key again, perhaps
    // after someone else has registered it. The value 0 must match the one pushed in
    // _config_register, because the search compares it.
    plugins_ledger_pop(context, _undo_config, key, nullptr, 0);
    return config_unregister(key);
}

// The getters and setters take the full key and add no prefix, unlike registration. Plug-in "foo"
// that registered "speed" reads it as "foo.speed", and it can reach keys of the base game in the
// same way. They have no stage guard.
int64_t _ctx_config_int_get(plugin_context_t *context, const char *key) {
    return context ? config_int_get(key) : 0;
}

bool _ctx_config_bool_get(plugin_context_t *context, const char *key) {
    return context ? config_bool_get(key) : false;
}

double _ctx_config_float_get(plugin_context_t *context, const char *key) {
    return context ? config_float_get(key) : 0.0;
}

// The module's pointer is passed through unchanged; null also stands for a missing context, so
// callers have to test the result.
char *_ctx_config_string_get(plugin_context_t *context, const char *key) {
    return context ? config_string_get(key) : nullptr;
}

char *_ctx_config_json_get(plugin_context_t *context, const char *key) {
    return context ? config_json_get(key) : nullptr;
}

void _ctx_config_int_set(plugin_context_t *context, const char *key, int64_t value) {
    if (context) {
        config_int_set(key, value);
    }
}

void _ctx_config_bool_set(plugin_context_t *context, const char *key, bool value) {
    if (context) {
        config_bool_set(key, value);
    }
}

void _ctx_config_float_set(plugin_context_t *context, const char *key, double value) {
    if (context) {
        config_float_set(key, value);
    }
}

void _ctx_config_string_set(plugin_context_t *context, const char *key, const char *value) {
    if (context) {
        config_string_set(key, value);
    }
}

void _ctx_config_json_set(plugin_context_t *context, const char *key, const char *json) {
    if (context) {
        config_json_set(key, json);
    }
}

// ---- cmdline

bool _ctx_cmdline_has(plugin_context_t *context, const char *option) {
    // The command line hangs off the engine and not the app, so these two slots also work before
    // start. The engine and its command-line service are both tested, as either pointer may be
    // null in the context the host filled.
    if (!context || !context->engine || !context->engine->cmdline) {
        return false;
    }
    return context->engine->cmdline->has(option);
}

const char *_ctx_cmdline_get(plugin_context_t *context, const char *option) {
    if (!context || !context->engine || !context->engine->cmdline) {
        return nullptr;
    }
    return context->engine->cmdline->get(option);
}

// ---- events

uint32_t _ctx_events_type_register(plugin_context_t *context, const char *name) {
    return context ? events_type_register(name) : EVENTS_TYPE_INVALID;
}

// Not limited to start..stop. A listener added earlier is recorded as such by plugins_ledger_push
// and survives a drop limited to the start stage.
uint64_t _ctx_events_listen(plugin_context_t *context, uint32_t type, event_listener_fn fn, void *user) {
    if (!context) {
        return 0;
    }
    uint64_t id = events_listen(type, fn, user);
    // An id of 0 means the listener was not added, so there is nothing to undo and no entry is
    // made.
    if (id != 0) {
        plugins_ledger_push(context, _undo_listener, nullptr, nullptr, id);
    }
    return id;
}

bool _ctx_events_unlisten(plugin_context_t *context, uint64_t listener_id) {
    if (!context) {
        return false;
    }
    // Matching by id is enough, so null keys are passed, which plugins_ledger_pop treats as "do
    // not compare". The undo function still has to match, which keeps a hook handle with the same
    // number from being removed by mistake.
    plugins_ledger_pop(context, _undo_listener, nullptr, nullptr, listener_id);
    return events_unlisten(listener_id);
}

bool _ctx_events_dispatch(plugin_context_t *context, uint32_t type, const void *data, uint64_t size) {
    return context ? events_dispatch(type, data, size) : false;
}

// ---- hooks

uint64_t _ctx_hooks_attach(plugin_context_t *context, const char *point, hooks_fn fn, void *user, int32_t priority) {
    if (!context) {
        return 0;
    }
    // A null point name becomes -1 and so takes the same path as a name this host does not know: a
    // warning and handle 0. A plug-in can use that result to detect a missing hook point.
    int32_t index = point ? hooks_point_find(point) : -1;
    if (index < 0) {
        logger_log(LOG_WARN, _tag_of(context), "This host has no hook point '%s'", point ? point : "(null)");
        return 0;
    }
    // The context is handed over together with the callback, so the hook module knows which
    // plug-in the attachment belongs to.
    uint64_t handle = hooks_attach(index, fn, user, context, priority);
    if (handle != 0) {
        plugins_ledger_push(context, _undo_hook, point, nullptr, handle);
    }
    return handle;
}

bool _ctx_hooks_detach(plugin_context_t *context, uint64_t handle) {
    if (!context) {
        return false;
    }
    // The entry was pushed with the point's name as its key, but the caller has only the handle. A
    // null key skips the name comparison and lets the handle decide.
    plugins_ledger_pop(context, _undo_hook, nullptr, nullptr, handle);
    return hooks_detach(handle);
}

// ---- console (Lua functions)

bool _ctx_console_command_register(plugin_context_t *context, const char *name, console_native_fn function, void *user,
                                   const char *help) {
    if (!context || !_guard(context, "console.command_register")) {
        return false;
    }
    // The plug-in's name acts as the Lua namespace, and it is stored with the function name as a
    // key pair, since both are needed to find the command again.
    if (!console_command_register(context->name, name, function, user, help)) {
        return false;
    }
    plugins_ledger_push(context, _undo_command, context->name, name, 0);
    return true;
}

// Has no stage guard, so a plug-in can remove its functions even when the app record is gone.
bool _ctx_console_command_unregister(plugin_context_t *context, const char *name) {
    if (!context) {
        return false;
    }
    plugins_ledger_pop(context, _undo_command, context->name, name, 0);
    return console_command_unregister(context->name, name);
}

// Registers in a namespace the plug-in chooses, with no prefix added, so avoiding a collision is
// up to the caller. A null namespace is passed on to the console as it is.
bool _ctx_console_command_register_in(plugin_context_t *context, const char *name_space, const char *name,
                                      console_native_fn function, void *user, const char *help) {
    if (!context || !_guard(context, "console.command_register")) {
        return false;
    }
    if (!console_command_register(name_space, name, function, user, help)) {
        return false;
    }
    plugins_ledger_push(context, _undo_command, name_space ? name_space : "", name, 0);
    return true;
}

bool _ctx_console_command_unregister_in(plugin_context_t *context, const char *name_space, const char *name) {
    if (!context) {
        return false;
    }
    // A null namespace must become "" here, because a null key would match any namespace. Say
    // (null, "go") was registered first and ("a", "go") after it: removing (null, "go") with a
    // null key would take the newer "a" entry, while "" finds the right one.
    plugins_ledger_pop(context, _undo_command, name_space ? name_space : "", name, 0);
    return console_command_unregister(name_space, name);
}

// ---- commands (slash commands)

bool _ctx_command_register(plugin_context_t *context, const char *name, command_handler_fn handler, void *user,
                           const command_meta_t *meta) {
    if (!context || !_guard(context, "commands.command_register")) {
        return false;
    }
    // The name is registered as given, without the plug-in's name in front, so two plug-ins asking
    // for the same slash command compete for it. Only the one whose call succeeded gets a ledger
    // entry.
    if (!commands_register(name, handler, user, meta)) {
        return false;
    }
    plugins_ledger_push(context, _undo_slash_command, name, nullptr, 0);
    return true;
}

bool _ctx_command_unregister(plugin_context_t *context, const char *name) {
    if (!context) {
        return false;
    }
    // Takes the entry out before the command itself, so the drop at stop does not later remove a
    // command of the same name that was registered in the meantime.
    plugins_ledger_pop(context, _undo_slash_command, name, nullptr, 0);
    return commands_unregister(name);
}

// ---- assets

// "<plug-ins folder>/<plugin>/assets". The plug-in's name becomes a folder name here, so a name that is
// not a plain folder name (one with a separator, or "." or "..") gets no folder: false, with a warning.
bool _assets_path(const plugin_context_t *context, char (&out)[FILE_PATH_MAX + 1]) {
    const char *name = context->name ? context->name : "";
    // Both separators are refused on every platform, so a name such as "a/b" or "..\\x" cannot
    // lead the path out of the plug-in's own folder. An empty name is refused too, since it would
    // give "<plug-ins folder>//assets".
    if (!name[0] || std::strchr(name, '/') || std::strchr(name, '\\') || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        logger_log(LOG_WARN, _tag_of(context), "Plugin name '%s' cannot name an asset folder", name);
        return false;
    }
    int length = core_snprintf(out, sizeof out, "%s/%s/assets", plugins_folder_get(), name);
    // A negative length is a formatting error, and a length equal to the buffer size already means
    // the last character was cut. A cut path could name a different folder, so it counts as a
    // failure.
    return length > 0 && static_cast<size_t>(length) < sizeof out;
}

bool _ctx_assets_folder_register(plugin_context_t *context) {
    if (!context) {
        return false;
    }
    // The app pointer is kept from the guard, so the tests and the load below use the same one.
    // The folder functions are tested as well, because an asset service may come without them.
    app_t *app = _guard(context, "assets.folder_register");
    if (!app || !app->assets || !app->assets->folder_load) {
        return false;
    }
    char path[FILE_PATH_MAX + 1];
    // The path is built before loading and the same string becomes the ledger key. If either step
    // fails, nothing is recorded.
    if (!_assets_path(context, path) || !app->assets->folder_load(path)) {
        return false;
    }
    plugins_ledger_push(context, _undo_assets, path, nullptr, 0);
    return true;
}

bool _ctx_assets_folder_unregister(plugin_context_t *context) {
    // Reads the app without the guard, so a call outside start..stop returns false without a
    // warning. It also returns before the pop, so the ledger entry stays in place when the folder
    // could not be unloaded.
    app_t *app = context ? _app_of(context) : nullptr;
    if (!app || !app->assets || !app->assets->folder_unload) {
        return false;
    }
    // The path is rebuilt and not remembered, so it matches the ledger entry only as long as the
    // plug-ins folder is the same as when the assets were registered.
    char path[FILE_PATH_MAX + 1];
    if (!_assets_path(context, path)) {
        return false;
    }
    plugins_ledger_pop(context, _undo_assets, path, nullptr, 0);
    return app->assets->folder_unload(path);
}

// Null covers several cases alike: a missing context, the wrong stage, an app without assets, and
// whatever the asset service itself reports as null.
assets_json_doc_t *_ctx_assets_json_get(plugin_context_t *context, const char *key) {
    app_t *app = context ? _guard(context, "assets.json_get") : nullptr;
    return app && app->assets ? app->assets->json_get(key) : nullptr;
}

const char *_ctx_assets_text_get(plugin_context_t *context, const char *key) {
    app_t *app = context ? _guard(context, "assets.text_get") : nullptr;
    return app && app->assets ? app->assets->text_get(key) : nullptr;
}

// The size is set to 0 before any test, so a refused call leaves the caller with a null pointer
// and size 0 and not with an old value. The kind arrives as a plain 32-bit number and is cast to
// the asset enum without a range check here.
const void *_ctx_assets_binary_get(plugin_context_t *context, const char *key, uint32_t kind, uint64_t *size_out) {
    if (size_out) {
        *size_out = 0;
    }
    app_t *app = context ? _guard(context, "assets.binary_get") : nullptr;
    return app && app->assets ? app->assets->binary_get(key, static_cast<asset_kind_t>(kind), size_out) : nullptr;
}

void _ctx_assets_iterate(plugin_context_t *context, assets_iterate_fn fn, void *user) {
    app_t *app = context ? _guard(context, "assets.iterate") : nullptr;
    if (app && app->assets) {
        app->assets->iterate(fn, user);
    }
}

// Reads the app directly, so polling the version outside start..stop gives 0 without filling the
// log with warnings, which the guard would write on each call.
uint64_t _ctx_assets_version(plugin_context_t *context) {
    app_t *app = context ? _app_of(context) : nullptr;
    return app && app->assets ? app->assets->version() : 0;
}

// ---- locale

const char *_ctx_locale_get(plugin_context_t *context, const char *key) {
    app_t *app = context ? _guard(context, "locale.get") : nullptr;
    // Falls back to the key itself, so the caller still has some text to show when the call is
    // refused or the app has no locale service. The result is then the caller's own pointer and
    // lives only as long as that string.
    return app && app->locale ? app->locale->get(key) : key;
}

// The array size in the parameter is only a note to the caller, since C++ passes a plain pointer;
// the buffer must really hold 16 bytes. It is emptied first, so a refused call leaves an empty
// string.
void _ctx_locale_code_get(plugin_context_t *context, char out[16]) {
    if (!out) {
        return;
    }
    out[0] = '\0';
    app_t *app = context ? _guard(context, "locale.code_get") : nullptr;
    if (app && app->locale) {
        app->locale->code_get(out);
    }
}

// ---- registries

registry_t *_ctx_registries_get(plugin_context_t *context, const char *type_name) {
    // The registries belong to the app and not to the engine, hence the guard: before start there
    // is no set of registries to look in.
    app_t *app = context ? _guard(context, "registries.get") : nullptr;
    return app && app->registries ? app->registries->get(type_name) : nullptr;
}

registry_t *_ctx_registries_add(plugin_context_t *context, const char *type_name, uint32_t index_space,
                                registry_destroy_fn destroy) {
    app_t *app = context ? _guard(context, "registries.add") : nullptr;
    return app && app->registries ? app->registries->add(type_name, index_space, destroy) : nullptr;
}

void _ctx_registries_iterate(plugin_context_t *context, registries_iterate_fn fn, void *user) {
    app_t *app = context ? _guard(context, "registries.iterate") : nullptr;
    if (app && app->registries) {
        app->registries->iterate(fn, user);
    }
}

// ---- block-entity types

uint16_t _ctx_be_type_register(plugin_context_t *context, const char *type_id, const block_entity_ops_t *ops,
                               uint64_t user) {
    if (!context || !_guard(context, "block_entities.type_register")) {
        return 0;
    }
    // The type id is used as given, without a plug-in prefix. Index 0 is the failure value, so it
    // is returned without a ledger entry.
    uint16_t index = block_entity_type_register(type_id, ops, user);
    if (index != 0) {
        plugins_ledger_push(context, _undo_be_type, type_id, nullptr, 0);
    }
    return index;
}

bool _ctx_be_type_unregister(plugin_context_t *context, const char *type_id) {
    if (!context) {
        return false;
    }
    // The id string identifies the entry, with the value 0 that registration pushed. Like the
    // other unregister slots, it needs no app record.
    plugins_ledger_pop(context, _undo_be_type, type_id, nullptr, 0);
    return block_entity_type_unregister(type_id);
}

// ---- content definitions and display names

uint32_t _capacity32(uint64_t capacity) {
    // Clamps instead of narrowing. A plain cast would turn a capacity of 4294967297 into 1 and
    // 4294967296 into 0, while this gives 4294967295 for both.
    return capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
}

// The definition tables are reached through module functions and not through the app record, so
// the guard is used here only as a stage test and its result is dropped. The other definition
// slots do the same.
const block_def_t *_ctx_defs_block_get(plugin_context_t *context, const char *block_id) {
    return context && _guard(context, "defs.block_get") ? blocks_def_get(block_id) : nullptr;
}

const block_def_t *_ctx_defs_block_by_id(plugin_context_t *context, uint16_t block) {
    return context && _guard(context, "defs.block_by_id") ? blocks_def_by_id(block) : nullptr;
}

bool _ctx_defs_block_state_solid(plugin_context_t *context, const block_def_t *block, uint8_t phase) {
    return context && _guard(context, "defs.block_state_solid") ? blocks_def_state_solid(block, phase) : false;
}

// Returns 0 and leaves the array untouched when the call is refused or there is no array to fill.
// The capacity counts array elements, not bytes.
uint64_t _ctx_defs_block_tags_get(plugin_context_t *context, uint16_t block, const char **out, uint64_t capacity) {
    if (!context || !_guard(context, "defs.block_tags_get") || !out) {
        return 0;
    }
    return blocks_tags_get(block, out, _capacity32(capacity));
}

const item_def_t *_ctx_defs_item_by_id(plugin_context_t *context, uint16_t item) {
    return context && _guard(context, "defs.item_by_id") ? items_def_by_id(item) : nullptr;
}

const char *_ctx_defs_item_material(plugin_context_t *context, const item_def_t *item) {
    return context && _guard(context, "defs.item_material") ? items_def_material(item) : nullptr;
}

uint64_t _ctx_defs_item_tags_get(plugin_context_t *context, uint16_t item, const char **out, uint64_t capacity) {
    if (!context || !_guard(context, "defs.item_tags_get") || !out) {
        return 0;
    }
    return items_tags_get(item, out, _capacity32(capacity));
}

const shape_def_t *_ctx_defs_shape_by_id(plugin_context_t *context, uint8_t shape) {
    return context && _guard(context, "defs.shape_by_id") ? shapes_def_by_id(shape) : nullptr;
}

const climate_def_t *_ctx_defs_climate_by_id(plugin_context_t *context, uint16_t climate) {
    return context && _guard(context, "defs.climate_by_id") ? climates_def_by_id(climate) : nullptr;
}

const weather_def_t *_ctx_defs_weather_by_id(plugin_context_t *context, uint16_t weather) {
    return context && _guard(context, "defs.weather_by_id") ? weather_def_by_id(weather) : nullptr;
}

void _ctx_defs_block_name(plugin_context_t *context, const block_def_t *block, uint8_t phase, char *out,
                          uint64_t capacity) {
    // Cleared before the tests, so the buffer holds a terminated string on the refused paths too.
    // The second test then stops calls with no usable buffer before the guard, so those do not log
    // a stage warning.
    _output_clear(out, capacity);
    if (!out || capacity == 0 || !context || !_guard(context, "defs.block_name")) {
        return;
    }
    names_block_phased(block, phase, out, static_cast<size_t>(capacity));
}

// Takes the definition and the id side by side and hands both to the naming module unchanged, so
// the choice between them is made there.
void _ctx_defs_item_name(plugin_context_t *context, const item_def_t *item, const char *item_id, char *out,
                         uint64_t capacity) {
    _output_clear(out, capacity);
    if (!out || capacity == 0 || !context || !_guard(context, "defs.item_name")) {
        return;
    }
    names_item(item, item_id, out, static_cast<size_t>(capacity));
}

// ---- net channels

uint16_t _ctx_net_channel_register(plugin_context_t *context, const char *name, uint32_t flags,
                                   net_channel_handler_fn handler, void *user) {
    if (!context || !_guard(context, "net.channel_register")) {
        return 0;
    }
    // An empty name would otherwise register "<plugin>:", so it is refused along with null.
    if (!name || !name[0]) {
        return 0;
    }
    // The limit includes the terminator, so the longest full name has 63 characters. A plug-in
    // name of 10 characters and the colon leave 52 for the channel: 10 + 1 + 52 = 63 passes, one
    // more is refused.
    char full[_CHANNEL_NAME_LIMIT];
    int length = core_snprintf(full, sizeof full, "%s:%s", context->name ? context->name : "", name);
    // A name that does not fit is refused and not cut, because two long names with the same
    // beginning would otherwise end up as one channel.
    if (length < 0 || static_cast<size_t>(length) >= sizeof full) {
        logger_log(LOG_WARN, _tag_of(context), "Channel name '%s' is too long", name);
        return 0;
    }
    uint16_t id = net_channels_register(context, full, flags, handler, user);
    if (id != 0) {
        // The full name is stored as the key, though undoing needs only the id. plugins_ledger_pop
        // is called with a null key for channels and matches by id.
        plugins_ledger_push(context, _undo_channel, full, nullptr, id);
    }
    return id;
}

bool _ctx_net_channel_unregister(plugin_context_t *context, uint16_t channel) {
    if (!context) {
        return false;
    }
    plugins_ledger_pop(context, _undo_channel, nullptr, nullptr, channel);
    return net_channels_unregister(channel);
}

bool _ctx_net_send(plugin_context_t *context, uint16_t channel, const net_peer_t *peer, const void *data,
                   uint64_t size) {
    if (!context || !_guard(context, "net.send")) {
        return false;
    }
    // The module is given the address of a local copy, so it works on its own record and not on
    // the plug-in's memory. The copy exists only during the call. A null peer stays null and is
    // not replaced by the zeroed copy, so the module can tell the two apart.
    net_peer_t copy{};
    if (peer) {
        copy = *peer;
    }
    return net_channels_send(channel, peer ? &copy : nullptr, data, size);
}

bool _ctx_net_broadcast(plugin_context_t *context, uint16_t channel, const void *data, uint64_t size) {
    return context && _guard(context, "net.broadcast") ? net_channels_broadcast(channel, data, size) : false;
}

bool _ctx_net_peer_info(plugin_context_t *context, const net_peer_t *peer, net_peer_info_t *out) {
    // Zeroed before the guard, so a refused call leaves no leftover data in the caller's
    // structure.
    if (out) {
        std::memset(out, 0, sizeof *out);
    }
    if (!context || !_guard(context, "net.peer_info")) {
        return false;
    }
    net_peer_t copy{};
    if (peer) {
        copy = *peer;
    }
    return net_channels_peer_info(peer ? &copy : nullptr, out);
}

// ---- ledger helpers

bool _grow(plugin_record_t *record) {
    if (record->ledger_count < record->ledger_capacity) {
        return true;
    }
    size_t capacity = record->ledger_capacity ? record->ledger_capacity * 2 : 8;
    auto *grown =
        static_cast<plugin_ledger_record_t *>(mem_realloc_q(record->ledger, capacity * sizeof(plugin_ledger_record_t)));
    // The result is tested before it is stored, so a failed reallocation leaves the old array and
    // capacity in place and the existing entries can still be undone.
    if (!grown) {
        return false;
    }
    record->ledger = grown;
    record->ledger_capacity = capacity;
    return true;
}

} // namespace

// Prepares a context before the host hands it to a plug-in. The fields are written without atomics
// or locks, so it must finish before another thread can see the context. The host version and
// engine pointers are stored as given and must stay valid as long as the context is used.
bool plugin_context_fill(plugin_context_t *context, const char *name, uint32_t host_kind, const char *host_version,
                         engine_t *engine) {
    if (!context) {
        return false;
    }
    // The ABI version and the size describe the table layout, so a plug-in can check what it was
    // built against before it calls a slot.
    context->abi_version = PLUGIN_ABI_VERSION;
    context->size = PLUGIN_CONTEXT_SIZE;
    context->name = intern_get(name);
    // A name is required, because prefixes, Lua namespaces and the asset folder derive from it. On
    // failure the function pointers below have not been set, so the context must not be used.
    if (!context->name) {
        return false;
    }
    context->host_kind = host_kind;
    context->host_version = host_version;
    context->engine = engine;
    // With the app null, the guarded slots refuse calls until the host sets it for the start
    // stage.
    context->app = nullptr;
    context->client_context = nullptr;

    context->log = _ctx_log;
    // The memory, string and buffer slots point straight at engine functions. They take no
    // context, so they have no stage guard and leave nothing in the ledger.
    context->mem_alloc = mem_alloc_q;
    context->mem_calloc = mem_calloc_q;
    context->mem_realloc = mem_realloc_q;
    context->mem_free = mem_free_q;
    context->string_copy = string_copy;
    context->string_length = string_length;
    context->string_equals = string_equals;
    context->buffer_write_u32 = net_buffer_write_u32;
    context->buffer_read_u32 = net_buffer_read_u32;
    context->buffer_write_bytes = net_buffer_write_bytes;
    context->buffer_read_bytes = net_buffer_read_bytes;
    context->buffer_write_string = net_buffer_write_string;
    context->buffer_read_string = net_buffer_read_string;
    context->buffer_remaining = net_buffer_remaining_get;
    context->buffer_ok = net_buffer_ok;
    context->mem_process_stats = mem_process_stats_get;
    context->mem_stats = mem_stats_get;
    context->config_int_register = _ctx_config_int_register;
    context->config_bool_register = _ctx_config_bool_register;
    context->config_float_register = _ctx_config_float_register;
    context->config_string_register = _ctx_config_string_register;
    context->config_json_register = _ctx_config_json_register;
    context->config_unregister = _ctx_config_unregister;
    context->config_int_get = _ctx_config_int_get;
    context->config_bool_get = _ctx_config_bool_get;
    context->config_float_get = _ctx_config_float_get;
    context->config_string_get = _ctx_config_string_get;
    context->config_json_get = _ctx_config_json_get;
    context->config_int_set = _ctx_config_int_set;
    context->config_bool_set = _ctx_config_bool_set;
    context->config_float_set = _ctx_config_float_set;
    context->config_string_set = _ctx_config_string_set;
    context->config_json_set = _ctx_config_json_set;
    context->cmdline_has = _ctx_cmdline_has;
    context->cmdline_get = _ctx_cmdline_get;
    context->events_type_register = _ctx_events_type_register;
    context->events_listen = _ctx_events_listen;
    context->events_unlisten = _ctx_events_unlisten;
    context->events_dispatch = _ctx_events_dispatch;
    context->hooks_attach = _ctx_hooks_attach;
    context->hooks_detach = _ctx_hooks_detach;
    context->console_command_register = _ctx_console_command_register;
    context->console_command_unregister = _ctx_console_command_unregister;
    context->console_command_register_in = _ctx_console_command_register_in;
    context->console_command_unregister_in = _ctx_console_command_unregister_in;
    context->commands_command_register = _ctx_command_register;
    context->commands_command_unregister = _ctx_command_unregister;
    context->assets_folder_register = _ctx_assets_folder_register;
    context->assets_folder_unregister = _ctx_assets_folder_unregister;
    context->assets_json_get = _ctx_assets_json_get;
    context->assets_text_get = _ctx_assets_text_get;
    context->assets_binary_get = _ctx_assets_binary_get;
    context->assets_iterate = _ctx_assets_iterate;
    context->assets_version = _ctx_assets_version;
    context->locale_get = _ctx_locale_get;
    context->locale_code_get = _ctx_locale_code_get;
    context->registries_get = _ctx_registries_get;
    context->registries_add = _ctx_registries_add;
    context->registries_iterate = _ctx_registries_iterate;
    context->block_entities_type_register = _ctx_be_type_register;
    context->block_entities_type_unregister = _ctx_be_type_unregister;
    context->defs_block_get = _ctx_defs_block_get;
    context->defs_block_by_id = _ctx_defs_block_by_id;
    context->defs_block_state_solid = _ctx_defs_block_state_solid;
    context->defs_block_tags_get = _ctx_defs_block_tags_get;
    context->defs_item_by_id = _ctx_defs_item_by_id;
    context->defs_item_material = _ctx_defs_item_material;
    context->defs_item_tags_get = _ctx_defs_item_tags_get;
    context->defs_shape_by_id = _ctx_defs_shape_by_id;
    context->defs_climate_by_id = _ctx_defs_climate_by_id;
    context->defs_weather_by_id = _ctx_defs_weather_by_id;
    context->defs_block_name = _ctx_defs_block_name;
    context->defs_item_name = _ctx_defs_item_name;
    context->net_channel_register = _ctx_net_channel_register;
    context->net_channel_unregister = _ctx_net_channel_unregister;
    context->net_send = _ctx_net_send;
    context->net_broadcast = _ctx_net_broadcast;
    context->net_peer_info = _ctx_net_peer_info;
    return true;
}

// Records how to reverse a registration that has already succeeded. It returns false when the
// context has no record, the undo function is null or memory runs out; the registration itself
// stays in force in those cases.
bool plugins_ledger_push(plugin_context_t *context, plugins_undo_fn undo, const char *key, const char *key2,
                         uint64_t value) {
    plugin_record_t *record = context ? plugins_record_find(context) : nullptr;
    if (!record || !undo) {
        return false;
    }
    // Interned because callers pass short-lived strings, such as the local key buffer in
    // _config_register, while the entry outlives their call. This is done before taking the ledger
    // lock, which keeps the locked part short.
    const char *interned_key = _intern_or_empty(key);
    const char *interned_key2 = _intern_or_empty(key2);
    // Marks whether the context had its app record at the time of registration. Entries made
    // earlier get 0 and stay when only the start stage is dropped, for example a configuration key
    // registered before start.
    uint8_t during_start = _app_of(context) ? 1 : 0;

    plugins_ledger_lock();
    if (!_grow(record)) {
        // The lock is released before logging, so the logger does not run while the ledger is
        // held.
        plugins_ledger_unlock();
        logger_log(LOG_WARN, record->log_tag,
                   "Out of memory tracking a registration ('%s'); it will not be dropped automatically",
                   key ? key : "");
        return false;
    }
    // New entries go to the end, so array order is registration order. The newest-first search in
    // plugins_ledger_pop and the reverse undo in plugin_ledger_drop both depend on this.
    record->ledger[record->ledger_count++] = {undo, interned_key, interned_key2, value, during_start};
    plugins_ledger_unlock();
    return true;
}

// Forgets one entry without running its undo function; the caller does the unregistering itself. A
// null key means "any", whereas "" matches only an entry stored with an empty key. The return
// value tells whether an entry was found.
bool plugins_ledger_pop(plugin_context_t *context, plugins_undo_fn undo, const char *key, const char *key2,
                        uint64_t value) {
    plugin_record_t *record = context ? plugins_record_find(context) : nullptr;
    if (!record) {
        return false;
    }
    const char *interned_key = key ? _intern_or_empty(key) : nullptr;
    const char *interned_key2 = key2 ? _intern_or_empty(key2) : nullptr;

    bool found = false;
    plugins_ledger_lock();
    // Searches from the newest entry, so among equal entries the latest goes first. The decrement
    // inside the condition lets the unsigned index reach 0 and stop without wrapping, also for an
    // empty ledger.
    for (size_t i = record->ledger_count; i-- > 0;) {
        const plugin_ledger_record_t &entry = record->ledger[i];
        if (entry.undo != undo || entry.value != value) {
            continue;
        }
        if ((interned_key && !string_equals(entry.key, interned_key)) ||
            (interned_key2 && !string_equals(entry.key2, interned_key2))) {
            continue;
        }
        // Closes the gap while keeping the order, which swapping in the last entry would break.
        // With 5 entries and i = 1, the 3 entries at 2..4 move down by one; for the last entry the
        // size is 0. The reference above refers to a different entry after this, so the loop ends
        // here.
        std::memmove(&record->ledger[i], &record->ledger[i + 1],
                     (record->ledger_count - i - 1) * sizeof(plugin_ledger_record_t));
        record->ledger_count--;
        found = true;
        break;
    }
    plugins_ledger_unlock();
    return found;
}

// Reverses what the plug-in left registered: with start_stage_only just the entries made while the
// context had an app record, otherwise the whole ledger. Entries are moved to a scratch array
// under the lock and undone after it is released, so the modules' unregister functions do not run
// while the ledger is locked.
void plugin_ledger_drop(plugin_record_t *record, bool start_stage_only) {
    if (!record || !record->context) {
        return;
    }
    plugin_ledger_record_t *scratch = nullptr;
    size_t dropped = 0;

    plugins_ledger_lock();
    // Counts first, so the scratch array has exactly the needed size and no allocation is made
    // when nothing matches.
    size_t wanted = 0;
    for (size_t i = 0; i < record->ledger_count; ++i) {
        wanted += !start_stage_only || record->ledger[i].during_start;
    }
    if (wanted > 0) {
        scratch = static_cast<plugin_ledger_record_t *>(mem_alloc_q(wanted * sizeof(plugin_ledger_record_t)));
    }
    // Without a scratch array the ledger is left as it was, so no entry is lost without having
    // been undone.
    if (scratch) {
        size_t kept = 0;
        for (size_t i = 0; i < record->ledger_count; ++i) {
            const plugin_ledger_record_t &entry = record->ledger[i];
            if (!start_stage_only || entry.during_start) {
                scratch[dropped++] = entry;
            } else {
                // Kept entries are packed towards the front in their old order. For load A, start
                // B, load C, start D, a start-stage drop puts B and D in scratch and leaves A and
                // C at 0 and 1 with a count of 2. Writing in place is fine because kept is at most
                // i.
                record->ledger[kept++] = entry;
            }
        }
        record->ledger_count = kept;
    }
    plugins_ledger_unlock();

    if (dropped > 0) {
        logger_log(LOG_DEBUG, _TAG, "Plugin '%s' left %zu registration(s); dropping them", record->name, dropped);
        // Undone newest first, so a registration that builds on an earlier one goes before it; in
        // the example D is undone, then B.
        for (size_t i = dropped; i-- > 0;) {
            scratch[i].undo(record->context, scratch[i].key, scratch[i].key2, scratch[i].value);
        }
    }
    mem_free_q(scratch);
}

// Releases only the array and runs no undo function, so plugin_ledger_drop has to come first if
// registrations are still to be reversed. The fields are reset under the lock, so a later push
// finds an empty ledger and starts again at capacity 8.
void plugin_ledger_free(plugin_record_t *record) {
    if (!record) {
        return;
    }
    plugins_ledger_lock();
    mem_free_q(record->ledger);
    record->ledger = nullptr;
    record->ledger_count = 0;
    record->ledger_capacity = 0;
    plugins_ledger_unlock();
}
