/*
 * Keeps a table of typed settings in one shared config_state and answers reads and writes from it
 * by key. Registration copies the default into a new entry, then lets the loaded file, and after
 * it the command line, replace the value before it is clamped to its range. A setter changes the
 * entry under the mutex, releases it to send "config:changed", then takes it again to have the
 * file rewritten. The atomic initialized flag is tested before the mutex is touched, because the
 * mutex exists just between config_init and config_shutdown. The engine's events and command line
 * must be up before config_init, and shutdown drains events before it frees the table.
 */
#include "engine/config.h"

#include "engine/cmdline.h"
#include "engine/config_file.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include "rapidjson/writer.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

// Starts zeroed, which reads as "not running". The table, document and path are reached under the
// mutex once the registry is published, while initialized is read without it.
config_state_t config_state{};

namespace {

constexpr const char *_TAG = "Config";
// Size of the first allocation; the table then doubles, so it grows 16, 32, 64 and so on.
constexpr uint32_t _INITIAL_CAPACITY = 16;

// Stands in for a null pointer in log calls, since passing null for %s is undefined.
const char *_show(const char *text) {
    return text ? text : "(null)";
}

// The acquire load pairs with the release store in config_init: a thread that sees 1 here also
// sees the mutex, interface and event types that were written before it.
bool _running() {
    return config_state.initialized.load(std::memory_order_acquire) != 0;
}

// RAII hold of the registry mutex for the paths that do not hand the lock over.
class _lock_guard {
public:
    _lock_guard() { thread_mutex_lock(&config_state.mutex); }
    ~_lock_guard() { thread_mutex_unlock(&config_state.mutex); }
    // A copy would unlock the mutex a second time when it is destroyed.
    _lock_guard(const _lock_guard &) = delete;
    _lock_guard &operator=(const _lock_guard &) = delete;
};

// Linear search by exact key. The caller holds the lock, and the pointer is good just while it
// does: a registration may move the whole array and an unregistration shifts later entries down
// over earlier ones.
config_entry_t *_find(const char *key) {
    if (!key) {
        return nullptr;
    }
    for (uint32_t i = 0; i < config_state.count; i++) {
        if (string_equals(config_state.entries[i].key, key)) {
            return &config_state.entries[i];
        }
    }
    return nullptr;
}

// Releases the heap texts but not the entry itself; key and option are stored inline. The pointers
// are nulled so that the entry no longer refers to freed memory. A failed registration calls this
// with some of the copies still null.
void _entry_free(config_entry_t *entry) {
    mem_free_q(entry->description);
    mem_free_q(entry->group);
    mem_free_q(entry->subgroup);
    mem_free_q(entry->text_value);
    mem_free_q(entry->default_text);
    entry->description = entry->group = entry->subgroup = entry->text_value = entry->default_text = nullptr;
}

// Dispatches an event whose payload is a text and its NUL; a null text gives no event.
void _dispatch_text(uint32_t type, const char *text) {
    if (text) {
        events_dispatch(type, text, string_length(text) + 1);
    }
}

// Clamps an f64 bound to the signed 64-bit range and truncates it toward zero.
int64_t _int_bound(double bound) {
    // The literal rounds to 2^63, as a double cannot hold 2^63 - 1, and casting 2^63 to int64_t is
    // undefined, hence >= here. Bounds inside the range lose their fraction: 10.9 gives 10 and
    // -3.7 gives -3. A NaN bound does not get this far, because _clamp_int first asks for max >
    // min.
    if (bound >= 9223372036854775807.0) {
        return INT64_MAX;
    }
    if (bound <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(bound);
}

// A range counts only when max is greater than min, so metadata that leaves both at zero means no
// limit. With a range of 1 to 10, a value of 25 comes back as 10. The result is returned, not
// stored, and warn is switched off where the same value will be clamped and reported again later.
int64_t _clamp_int(const config_entry_t *entry, int64_t value, bool warn = true) {
    if (!(entry->max > entry->min)) {
        return value;
    }
    int64_t lo = _int_bound(entry->min);
    int64_t hi = _int_bound(entry->max);
    int64_t clamped = value < lo ? lo : value > hi ? hi : value;
    if (clamped != value && warn) {
        logger_log(LOG_WARN, _TAG, "Config '%s' value %lld is outside [%lld, %lld], clamped to %lld", entry->key,
                   static_cast<long long>(value), static_cast<long long>(lo), static_cast<long long>(hi),
                   static_cast<long long>(clamped));
    }
    return clamped;
}

// Same rule as _clamp_int, but the bounds are used as they are, without truncation.
double _clamp_float(const config_entry_t *entry, double value, bool warn = true) {
    if (!(entry->max > entry->min)) {
        return value;
    }
    double clamped = value;
    if (value < entry->min) {
        clamped = entry->min;
    } else if (value > entry->max) {
        clamped = entry->max;
    } else if (!std::isnan(value)) {
        // Ordinary numbers inside the range leave here. A NaN also fails both comparisons above,
        // so without the isnan test it would pass for a value in range and go unreported.
        return value;
    }
    // A NaN is reported and kept.
    if (warn) {
        logger_log(LOG_WARN, _TAG, "Config '%s' value %g is outside [%g, %g], clamped to %g", entry->key, value,
                   entry->min, entry->max, clamped);
    }
    return clamped;
}

// Applied after the sources have been merged, so one check covers the default, the file and the
// command line. The other types have no range.
void _clamp(config_entry_t *entry) {
    if (entry->type == CONFIG_TYPE_INT) {
        entry->int_value = _clamp_int(entry, entry->int_value);
    } else if (entry->type == CONFIG_TYPE_FLOAT) {
        entry->float_value = _clamp_float(entry, entry->float_value);
    }
}

// Compact JSON text of a value in a new heap block, or null when memory runs out.
char *_json_text(const json_value_t &value) {
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    if (!value.Accept(writer)) {
        return nullptr;
    }
    // The buffer frees its text when this function returns, so the caller gets a separate block,
    // to be released with mem_free_q.
    return string_duplicate_alloc(buffer.GetString());
}

// Takes the loaded file's value for the entry, when the file holds one.
void _resolve_from_file(config_entry_t *entry) {
    // With no parsed document, or no value under this key, the entry keeps what it holds, which
    // during registration is the default.
    if (!config_state.document) {
        return;
    }
    const json_value_t *found = config_file_lookup(*config_state.document, entry->key);
    if (!found) {
        return;
    }
    const json_value_t &v = *found;
    switch (entry->type) {
    case CONFIG_TYPE_INT:
        if (v.IsInt64()) {
            entry->int_value = v.GetInt64();
            return;
        }
        if (v.IsUint64()) {
            entry->int_value = static_cast<int64_t>(v.GetUint64());
            return;
        }
        // A number written with a fraction, such as 5.0, is a double to RapidJSON and not an
        // integer, so it ends at the warning below and the old value stays.
        break;
    case CONFIG_TYPE_BOOL:
        if (v.IsBool()) {
            entry->bool_value = v.GetBool() ? 1 : 0;
            return;
        }
        break;
    case CONFIG_TYPE_FLOAT:
        // IsNumber also accepts integers, so a plain 3 in the file sets a float key to 3.0.
        if (v.IsNumber()) {
            entry->float_value = v.GetDouble();
            return;
        }
        break;
    case CONFIG_TYPE_STRING:
        if (v.IsString()) {
            // The copy is made before the old text is freed, so running out of memory leaves the
            // previous value in place. The return follows either way: the type was right, and the
            // wrong-type warning would mislead.
            if (char *copy = string_duplicate_alloc(v.GetString())) {
                mem_free_q(entry->text_value);
                entry->text_value = copy;
            }
            return;
        }
        break;
    case CONFIG_TYPE_JSON:
        // Any JSON value suits this type, so there is no type test; it is kept as compact text
        // rather than as a reference into the document.
        if (char *copy = _json_text(v)) {
            mem_free_q(entry->text_value);
            entry->text_value = copy;
        }
        return;
    default:
        return;
    }
    logger_log(LOG_WARN, _TAG, "Config file value for '%s' has the wrong type, keeping current value", entry->key);
}

// Applies the option's value text when the option is on the command line; true when it is there.
bool _resolve_from_cmdline(config_entry_t *entry) {
    // JSON keys get no option. For the others the saved arguments have to be read again, because
    // the key is usually registered after the command line was parsed and its option was unknown,
    // and so ignored, at that time. This must come before get, which returns what the refresh
    // found.
    if (entry->type == CONFIG_TYPE_JSON || !cmdline_option_refresh(entry->option)) {
        return false;
    }
    cmdline_iface_t *cmdline = config_state.engine ? config_state.engine->cmdline : nullptr;
    const char *text = cmdline ? cmdline->get(entry->option) : nullptr;
    bool ok = false;
    switch (entry->type) {
    case CONFIG_TYPE_INT: {
        int64_t parsed = 0;
        ok = string_parse_int64(text, &parsed);
        if (ok) {
            entry->int_value = parsed;
        }
        break;
    }
    case CONFIG_TYPE_FLOAT: {
        double parsed = 0;
        ok = string_parse_double(text, &parsed);
        if (ok) {
            entry->float_value = parsed;
        }
        break;
    }
    case CONFIG_TYPE_BOOL:
        // The option is registered with an optional value, so a bare --name arrives as null text
        // and turns the setting on. --name=0 and --name=false turn it off; other words, such as
        // yes, leave ok false and the value as it was.
        if (!text || string_equals(text, "true") || string_equals(text, "1")) {
            entry->bool_value = 1;
            ok = true;
        } else if (string_equals(text, "false") || string_equals(text, "0")) {
            entry->bool_value = 0;
            ok = true;
        }
        break;
    case CONFIG_TYPE_STRING:
        if (text) {
            if (char *copy = string_duplicate_alloc(text)) {
                mem_free_q(entry->text_value);
                entry->text_value = copy;
            }
            // Set even when the copy could not be made, because the text itself was valid and the
            // warning below is about bad text.
            ok = true;
        }
        break;
    default:
        return false;
    }
    if (!ok) {
        logger_log(LOG_WARN, _TAG, "Invalid cmdline value '%s' for config '%s', keeping current value",
                   text ? text : "(none)", entry->key);
    }
    // Also true when the text was rejected: the caller learns that the option was given, not that
    // its value was used.
    return true;
}

// What a register call stores before the entry is resolved.
struct _default_t {
    // A register call fills in just the member for its own type; the rest keep these neutral
    // values and are copied along unused.
    int64_t int_value = 0;
    bool bool_value = false;
    double float_value = 0.0;
    const char *text = nullptr;
};

// Builds the entry as a local, makes sure the table has room, registers the option, then appends
// the entry and resolves it. The lock is held throughout, so the duplicate test stays true until
// the entry is in and no other thread sees an unresolved value.
bool _register(const char *key, config_type_t type, const _default_t &value, const char *description,
               const config_meta_t &meta) {
    if (!_running()) {
        return false;
    }
    _lock_guard lock;
    uint64_t key_length = string_length(key);
    // Long keys are refused rather than cut, since a cut key could match another one. The option
    // loop below also relies on this bound, as it writes up to CONFIG_KEY_MAX characters and the
    // NUL without a check of its own.
    if (!key || key_length == 0 || key_length > CONFIG_KEY_MAX) {
        logger_log(LOG_WARN, _TAG, "Invalid config key '%s'", _show(key));
        return false;
    }
    if (_find(key)) {
        logger_log(LOG_WARN, _TAG, "Config key '%s' is already registered", key);
        return false;
    }

    // Every copy is made before the entry joins the table, so a failure leaves nothing behind.
    config_entry_t entry{};
    string_copy(entry.key, key, sizeof(entry.key));
    // Running to key_length inclusive copies the NUL as well. Dots are kept and underscores become
    // dashes: log.max_size is given as --log.max-size.
    for (uint64_t i = 0; i <= key_length; i++) {
        entry.option[i] = key[i] == '_' ? '-' : key[i];
    }
    entry.type = type;
    // A missing description is stored as an empty text, so a null here can mean just one thing, a
    // failed allocation.
    entry.description = string_duplicate_alloc(description ? description : "");
    entry.group = meta.group ? string_duplicate_alloc(meta.group) : nullptr;
    entry.subgroup = meta.subgroup ? string_duplicate_alloc(meta.subgroup) : nullptr;
    // The range has to be in the entry before the defaults are clamped further down, because the
    // clamp functions read it from there.
    entry.min = meta.min;
    entry.max = meta.max;
    entry.step = meta.step;
    entry.hidden = meta.hidden;
    entry.int_value = value.int_value;
    entry.bool_value = value.bool_value ? 1 : 0;
    entry.float_value = value.float_value;
    if (type == CONFIG_TYPE_STRING || type == CONFIG_TYPE_JSON) {
        entry.text_value = string_duplicate_alloc(value.text ? value.text : "");
    }
    // Kept apart for the rewrites of a key the command line gives; the resolution below reports a default
    // outside the range once.
    entry.default_int = type == CONFIG_TYPE_INT ? _clamp_int(&entry, value.int_value, false) : 0;
    entry.default_bool = entry.bool_value;
    entry.default_float = type == CONFIG_TYPE_FLOAT ? _clamp_float(&entry, value.float_value, false) : 0.0;
    if (type == CONFIG_TYPE_STRING) {
        entry.default_text = string_duplicate_alloc(value.text ? value.text : "");
    }
    // A null copy is a failure only where there was something to copy: an absent group, or the
    // text of a number or a bool, is rightly null.
    bool copies_ok = entry.description && (!meta.group || entry.group) && (!meta.subgroup || entry.subgroup) &&
                     (entry.text_value || (type != CONFIG_TYPE_STRING && type != CONFIG_TYPE_JSON)) &&
                     (entry.default_text || type != CONFIG_TYPE_STRING);
    if (copies_ok && config_state.count == config_state.capacity) {
        uint32_t capacity = config_state.capacity ? config_state.capacity * 2 : _INITIAL_CAPACITY;
        // The array may move, which makes earlier entry pointers stale, and its entries are moved
        // as raw bytes, so config_entry_t must stay trivially copyable. On failure the old array
        // is still in place and still owned by config_state.
        auto *grown =
            static_cast<config_entry_t *>(mem_realloc_q(config_state.entries, sizeof(config_entry_t) * capacity));
        if (grown) {
            config_state.entries = grown;
            config_state.capacity = capacity;
        } else {
            copies_ok = false;
        }
    }
    if (!copies_ok) {
        _entry_free(&entry);
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for config key '%s'", key);
        return false;
    }

    if (type != CONFIG_TYPE_JSON) {
        // No short letter, and a value that is taken but not required, which is what lets a bool
        // be given as a bare option.
        entry.option_registered = cmdline_register(0, entry.option, entry.description, true, false) ? 1 : 0;
        // This happens when two keys map to the same option, as a_b and a-b both do. The key is
        // registered all the same, and the cleared flag keeps config_unregister from removing an
        // option that belongs to the other key.
        if (!entry.option_registered) {
            logger_log(LOG_WARN, _TAG, "Failed to register cmdline option --%s for config '%s'", entry.option, key);
        }
    }
    logger_log(LOG_DEBUG, _TAG, "Registered config '%s'", key);
    // The count goes up only after the steps that can fail. The assignment hands the heap texts
    // over to the table, so the local must not be freed from here on, and resolving works on the
    // stored entry because it may replace text_value.
    config_entry_t *stored = &config_state.entries[config_state.count++];
    *stored = entry;
    config_entry_resolve(stored);
    return true;
}

// Finds the key for a getter or setter; warns when it is unknown or of another type.
config_entry_t *_find_typed(const char *key, config_type_t type) {
    config_entry_t *entry = _find(key);
    if (!entry) {
        logger_log(LOG_WARN, _TAG, "Unknown config key '%s'", _show(key));
        return nullptr;
    }
    if (entry->type != type) {
        // The key cannot be null here, since _find gives no entry for null, so it is printed
        // directly.
        logger_log(LOG_WARN, _TAG, "Config key '%s' accessed with the wrong type", key);
        return nullptr;
    }
    return entry;
}

// The common tail of every setter. store runs with the lock held on the key's entry and returns
// whether the value was stored; then "config:changed" goes out and, after a store, the file is
// rewritten. A stored value is the key's own from now on, so the file takes it even when the command
// line gave the key, unless the call only restates the value the command line gave in another form.
template <typename Store> void _set(const char *key, config_type_t type, Store store, bool restate = false) {
    if (!_running()) {
        return;
    }
    // Locked by hand instead of with _lock_guard, because the mutex has to be free while the event
    // goes out, so that a listener can call the registry, and is later handed over to the file
    // writer.
    thread_mutex_lock(&config_state.mutex);
    config_entry_t *entry = _find_typed(key, type);
    bool stored = entry && store(entry);
    if (stored) {
        if (!restate) {
            // Clearing the mark makes the value the key's own; a restated value keeps the mark, so
            // it still counts as given for this run.
            entry->one_run = 0;
        }
        // A value changed, so a file that could not be loaded may now be replaced.
        config_state.file_unreadable = false;
    }
    thread_mutex_unlock(&config_state.mutex);
    // Sent for an unknown key or a failed store too, so a listener should read the value instead
    // of assuming that it changed.
    _dispatch_text(config_state.event_changed, key);
    // The mutex was free during the dispatch, so the registry may have been shut down in between;
    // it is asked again before the mutex is touched.
    if (!stored || !_running()) {
        return;
    }
    thread_mutex_lock(&config_state.mutex);
    if (config_state.path) {
        // Takes over the held mutex and releases it, which is why only the other branch unlocks.
        config_file_persist_locked();
    } else {
        thread_mutex_unlock(&config_state.mutex);
    }
}

// Null is stored as an empty text. The new copy comes first, so a failed allocation keeps the old
// value and the setter then skips the file.
bool _store_text(config_entry_t *entry, const char *text) {
    char *copy = string_duplicate_alloc(text ? text : "");
    if (!copy) {
        return false;
    }
    mem_free_q(entry->text_value);
    entry->text_value = copy;
    return true;
}

// Why the text cannot be the key's JSON value (null when it can): it must be one complete JSON value. The parser
// recurses once per level, and the file holds the value inside one object per segment of the key, the root
// included, so it may nest at most JSON_DEPTH_MAX less those levels: a deeper value would make a file that
// no later start reads.
const char *_json_refusal(const char *key, const char *text, char *reason, size_t reason_size) {
    // The result is null, a fixed text, or the reason buffer itself; config_json_set compares the
    // pointers to tell a depth refusal from a syntax one. Only the arguments are used, so no lock
    // is needed.
    if (!text) {
        return "is not valid JSON";
    }
    const size_t limit = config_json_depth_max(key);
    // Depth is measured before parsing, because the recursion of the parser is what the limit
    // guards against.
    if (!json_depth_ok(text, string_length(text), nullptr, limit)) {
        core_snprintf(reason, reason_size, "nests deeper than %zu levels", limit);
        return reason;
    }
    // Numbers the full-precision parser cannot take are tamed (or refused) first, on a copy.
    std::string tamed(text);
    if (!json_numbers_tame(tamed.data(), tamed.size(), nullptr)) {
        return "is not valid JSON";
    }
    json_document_t document = json_document_make();
    document.Parse<rapidjson::kParseFullPrecisionFlag>(tamed.c_str());
    // The document serves just this test. The callers go on to store the text they were given, not
    // the tamed copy.
    return document.HasParseError() ? "is not valid JSON" : nullptr;
}

// Works on a half-built state as well, as config_init uses it when a step fails. The mutex and the
// initialized flag are left to the caller, which must make sure that nobody else is using the
// state.
void _state_free() {
    for (uint32_t i = 0; i < config_state.count; i++) {
        _entry_free(&config_state.entries[i]);
    }
    mem_free_q(config_state.entries);
    config_state.entries = nullptr;
    config_state.count = config_state.capacity = 0;
    json_document_destroy(config_state.document);
    config_state.document = nullptr;
    mem_free_q(config_state.path);
    config_state.path = nullptr;
    mem_free_q(config_state.iface);
    config_state.iface = nullptr;
    config_state.engine = nullptr;
    config_state.first_run = false;
    config_state.file_unreadable = false;
    config_state.file_damaged = false;
    config_state.file_mode = 0;
    config_state.reload_listener = 0;
}

} // namespace

// The order sets the precedence: the file overrides the current value, the command line overrides
// the file, and the range has the last word. With a default of 5, 8 in the file, --name=20 and a
// range of 1 to 10, the value goes 5, 8, 20, 10 and one_run becomes 1. A source that has nothing
// for the key leaves the value alone. The caller holds the lock.
void config_entry_resolve(config_entry_t *entry) {
    _resolve_from_file(entry);
    entry->one_run = _resolve_from_cmdline(entry) ? 1 : 0;
    _clamp(entry);
}

config_iface_t *config_init(engine_t *engine, const char *path) {
    if (_running()) {
        logger_log(LOG_WARN, _TAG, "Configuration registry already initialized");
        return config_state.iface;
    }
    if (!engine || !engine->events || !engine->cmdline) {
        logger_log(LOG_ERROR, _TAG, "Config requires an engine with events and cmdline initialized");
        return nullptr;
    }
    if (!thread_mutex_init(&config_state.mutex)) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize config mutex");
        return nullptr;
    }
    // For failures between the creation of the mutex and the publishing of the registry; it undoes
    // both the state and the mutex, so config_init can be tried again.
    auto fail = [](const char *message) -> config_iface_t * {
        logger_log(LOG_ERROR, _TAG, "%s", message);
        _state_free();
        thread_mutex_destroy(&config_state.mutex);
        return nullptr;
    };
    config_state.engine = engine;
    // The table is filled by position below, so the order there must follow config_iface_t.
    // Getters with the same signature, such as those for strings and JSON, would swap without a
    // compile error.
    config_state.iface = static_cast<config_iface_t *>(mem_alloc_q(sizeof(config_iface_t)));
    if (!config_state.iface) {
        return fail("Failed to allocate memory for config instance");
    }
    *config_state.iface = config_iface_t{
        config_int_register, config_bool_register, config_float_register, config_string_register, config_json_register,
        config_unregister,   config_int_get,       config_bool_get,       config_float_get,       config_string_get,
        config_json_get,     config_int_set,       config_bool_set,       config_float_set,       config_string_set,
        config_json_set,     config_persist,       config_iterate,
    };
    if (path) {
        config_state.path = string_duplicate_alloc(path);
        if (!config_state.path) {
            return fail("Failed to allocate memory for config filename");
        }
    }

    config_state.event_loaded = events_type_register("config:loaded");
    config_state.event_reload_requested = events_type_register("config:reload_requested");
    config_state.event_changed = events_type_register("config:changed");
    config_state.event_saved = events_type_register("config:saved");
    if (config_state.event_loaded == EVENTS_TYPE_INVALID ||
        config_state.event_reload_requested == EVENTS_TYPE_INVALID ||
        config_state.event_changed == EVENTS_TYPE_INVALID || config_state.event_saved == EVENTS_TYPE_INVALID) {
        return fail("Failed to register config event types");
    }
    config_state.reload_listener = events_listen(config_state.event_reload_requested, config_file_reload, nullptr);
    if (config_state.reload_listener == 0) {
        logger_log(LOG_WARN, _TAG, "Failed to listen for config:reload_requested, reloading will not work");
    }

    if (config_state.path && file_exists(config_state.path) && !file_regular_check(config_state.path)) {
        // A FIFO would hold the start up forever and a rewrite would replace whatever is there.
        logger_log(LOG_WARN, _TAG, "Config path '%s' is not a regular file; running without a configuration file",
                   config_state.path);
        // A null path is how the registry runs without a file: nothing is loaded or created,
        // setters skip the rewrite and config_persist returns false.
        mem_free_q(config_state.path);
        config_state.path = nullptr;
    }
    // Calls from other threads are accepted from here on, so the file work that follows takes the
    // lock like everyone else.
    config_state.initialized.store(1, std::memory_order_release);
    if (config_state.path) {
        // Existence is asked of the file system rather than by opening the file, so a file that exists
        // but cannot be read is never taken for a missing one and overwritten.
        if (file_exists(config_state.path)) {
            thread_mutex_lock(&config_state.mutex);
            bool loaded = config_file_load();
            thread_mutex_unlock(&config_state.mutex);
            config_state.first_run = false;
            // Dispatched after the unlock, so that a listener can use the registry. The payload is
            // the path with its NUL.
            if (loaded &&
                !events_dispatch(config_state.event_loaded, config_state.path, string_length(config_state.path) + 1)) {
                logger_log(LOG_WARN, _TAG, "Failed to dispatch config:loaded");
            }
        } else {
            config_state.first_run = true;
            thread_mutex_lock(&config_state.mutex);
            // The writer releases the mutex, so there is no unlock in either branch.
            if (config_file_persist_locked()) {
                logger_log(LOG_INFO, _TAG, "Created config file '%s'", config_state.path);
            } else {
                logger_log(LOG_WARN, _TAG, "Failed to create config file '%s'", config_state.path);
            }
        }
    }
    logger_log(LOG_DEBUG, _TAG, "Configuration registry initialized");
    return config_state.iface;
}

config_iface_t *config_get(void) {
    return _running() ? config_state.iface : nullptr;
}

// Other threads must have stopped calling the registry, since the table and the mutex both go away
// here. The reload listener is removed first, so the flush has no new reload to wait for, and the
// flag is cleared before anything is freed.
void config_shutdown(void) {
    if (!_running()) {
        return;
    }
    logger_log(LOG_DEBUG, _TAG, "Configuration registry shutting down");
    if (config_state.reload_listener) {
        events_unlisten(config_state.reload_listener);
    }
    // No reload may still be running once the state is freed.
    events_flush();
    config_state.initialized.store(0, std::memory_order_release);
    _state_free();
    thread_mutex_destroy(&config_state.mutex);
    logger_log(LOG_DEBUG, _TAG, "Configuration registry shut down");
}

// The value is just a starting point: when this returns, the entry may already hold the value from
// the file or the command line, clamped to the range.
bool config_int_register(const char *key, int64_t value, const char *description, config_meta_t meta) {
    _default_t d;
    d.int_value = value;
    return _register(key, CONFIG_TYPE_INT, d, description, meta);
}

bool config_bool_register(const char *key, bool value, const char *description, config_meta_t meta) {
    _default_t d;
    d.bool_value = value;
    return _register(key, CONFIG_TYPE_BOOL, d, description, meta);
}

bool config_float_register(const char *key, double value, const char *description, config_meta_t meta) {
    _default_t d;
    d.float_value = value;
    return _register(key, CONFIG_TYPE_FLOAT, d, description, meta);
}

bool config_string_register(const char *key, const char *value, const char *description, config_meta_t meta) {
    _default_t d;
    d.text = value;
    return _register(key, CONFIG_TYPE_STRING, d, description, meta);
}

bool config_json_register(const char *key, const char *json, const char *description, config_meta_t meta) {
    // Tested here as well as in _register, so that a bad default is not reported when there is no
    // registry to put it in.
    if (!_running()) {
        return false;
    }
    _default_t d;
    d.text = json;
    char reason[64];
    // A null or unusable default does not stop the registration; the key starts as the JSON value
    // null, which the file may still replace.
    if (_json_refusal(key, json, reason, sizeof(reason))) {
        logger_log(LOG_WARN, _TAG, "Invalid default JSON for config '%s', using null", _show(key));
        d.text = "null";
    }
    return _register(key, CONFIG_TYPE_JSON, d, description, meta);
}

bool config_unregister(const char *key) {
    if (!_running() || !key) {
        return false;
    }
    _lock_guard lock;
    config_entry_t *entry = _find(key);
    if (!entry) {
        logger_log(LOG_WARN, _TAG, "Cannot unregister unknown config key '%s'", key);
        return false;
    }
    if (entry->option_registered) {
        // Must come before the entries are shifted, because option lies inside the entry and would
        // then be the next key's name.
        cmdline_unregister(entry->option);
    }
    _entry_free(entry);
    uint32_t index = static_cast<uint32_t>(entry - config_state.entries);
    // Closes the gap and keeps registration order, which config_iterate follows. Removing index 1
    // of 5 moves 3 entries; removing the last moves none.
    mem_move(entry, entry + 1, sizeof(config_entry_t) * (config_state.count - index - 1));
    config_state.count--;
    logger_log(LOG_DEBUG, _TAG, "Unregistered config '%s'", key);
    return true;
}

// An unknown key or one of another type logs a warning and gives 0, which the caller cannot tell
// from a stored 0. The bool and float getters work the same way with false and 0.0.
int64_t config_int_get(const char *key) {
    if (!_running()) {
        return 0;
    }
    _lock_guard lock;
    const config_entry_t *entry = _find_typed(key, CONFIG_TYPE_INT);
    return entry ? entry->int_value : 0;
}

bool config_bool_get(const char *key) {
    if (!_running()) {
        return false;
    }
    _lock_guard lock;
    const config_entry_t *entry = _find_typed(key, CONFIG_TYPE_BOOL);
    return entry && entry->bool_value;
}

double config_float_get(const char *key) {
    if (!_running()) {
        return 0.0;
    }
    _lock_guard lock;
    const config_entry_t *entry = _find_typed(key, CONFIG_TYPE_FLOAT);
    return entry ? entry->float_value : 0.0;
}

// Returns a copy that the caller owns, made under the lock because a setter on another thread
// frees the old text. An empty setting gives an empty string; null means no such string key, no
// registry or no memory.
char *config_string_get(const char *key) {
    if (!_running()) {
        return nullptr;
    }
    _lock_guard lock;
    const config_entry_t *entry = _find_typed(key, CONFIG_TYPE_STRING);
    if (!entry) {
        return nullptr;
    }
    return string_duplicate_alloc(entry->text_value ? entry->text_value : "");
}

// Ownership and null results are as in config_string_get. The text is compact when it came from
// the file and as written when it came from a setter or the default.
char *config_json_get(const char *key) {
    if (!_running()) {
        return nullptr;
    }
    _lock_guard lock;
    const config_entry_t *entry = _find_typed(key, CONFIG_TYPE_JSON);
    if (!entry) {
        return nullptr;
    }
    return string_duplicate_alloc(entry->text_value ? entry->text_value : "null");
}

// Clamping happens inside the store step, where the entry and its range are at hand under the
// lock. An out-of-range value is not refused: with a range of 0 to 100, setting 150 stores 100,
// and the event and the rewrite follow as usual.
void config_int_set(const char *key, int64_t value) {
    _set(key, CONFIG_TYPE_INT, [value](config_entry_t *entry) {
        entry->int_value = _clamp_int(entry, value);
        return true;
    });
}

void config_bool_set(const char *key, bool value) {
    _set(key, CONFIG_TYPE_BOOL, [value](config_entry_t *entry) {
        entry->bool_value = value ? 1 : 0;
        return true;
    });
}

void config_float_set(const char *key, double value) {
    _set(key, CONFIG_TYPE_FLOAT, [value](config_entry_t *entry) {
        entry->float_value = _clamp_float(entry, value);
        return true;
    });
}

void config_string_set(const char *key, const char *value) {
    _set(key, CONFIG_TYPE_STRING, [value](config_entry_t *entry) { return _store_text(entry, value); });
}

// Differs from config_string_set only in the last argument, which leaves one_run as it is.
void config_string_restate(const char *key, const char *value) {
    _set(
        key, CONFIG_TYPE_STRING, [value](config_entry_t *entry) { return _store_text(entry, value); }, true);
}

// Counts one level per key segment: ui.theme.colors has two dots, so three levels, and leaves
// JSON_DEPTH_MAX - 3 for the value. Zero is returned when the key uses up the limit, as the
// unsigned subtraction would wrap.
size_t config_json_depth_max(const char *key) {
    size_t levels = 1;
    for (const char *c = key; c && *c; c++) {
        levels += *c == '.' ? 1 : 0;
    }
    return levels < JSON_DEPTH_MAX ? JSON_DEPTH_MAX - levels : 0;
}

bool config_json_check(const char *key, const char *json, char *reason, size_t reason_size) {
    // A local buffer lets the caller pass no buffer at all. When there is one, it is written on
    // success too, with an empty text.
    char own[64];
    const char *refusal = _json_refusal(key, json, own, sizeof(own));
    if (reason && reason_size) {
        core_snprintf(reason, reason_size, "%s", refusal ? refusal : "");
    }
    return refusal == nullptr;
}

void config_json_set(const char *key, const char *json) {
    if (!_running()) {
        return;
    }
    char reason[64];
    // Checked before the lock is taken, so a long parse holds nobody up. Refused text ends here,
    // without the event that _set would send.
    if (const char *refusal = _json_refusal(key, json, reason, sizeof(reason))) {
        if (refusal == reason) { // nested too deep: the reason names the bound
            logger_log(LOG_WARN, _TAG, "JSON for config '%s' %s, ignoring", _show(key), refusal);
        } else {
            logger_log(LOG_WARN, _TAG, "Invalid JSON for config '%s', ignoring", _show(key));
        }
        return;
    }
    _set(key, CONFIG_TYPE_JSON, [json](config_entry_t *entry) { return _store_text(entry, json); });
}

// The callback runs with the lock held, so it must not call back into functions here that take the
// lock. The view and its texts are valid only during the call, as number is reused and the rest
// belongs to the entry.
void config_iterate(config_iterate_fn callback, void *user) {
    if (!_running() || !callback) {
        return;
    }
    _lock_guard lock;
    for (uint32_t i = 0; i < config_state.count; i++) {
        const config_entry_t &entry = config_state.entries[i];
        char number[64];
        const char *value = "";
        switch (entry.type) {
        case CONFIG_TYPE_INT:
            core_snprintf(number, sizeof(number), "%lld", static_cast<long long>(entry.int_value));
            value = number;
            break;
        case CONFIG_TYPE_BOOL:
            value = entry.bool_value ? "true" : "false";
            break;
        case CONFIG_TYPE_FLOAT:
            // Gives six significant digits, for showing rather than for storing: 3.14159265
            // appears as 3.14159.
            core_snprintf(number, sizeof(number), "%g", entry.float_value);
            value = number;
            break;
        default:
            value = entry.text_value ? entry.text_value : "";
            break;
        }
        config_entry_view_t view{};
        view.key = entry.key;
        view.type = entry.type;
        view.description = entry.description;
        view.value = value;
        view.group = entry.group;
        view.subgroup = entry.subgroup;
        view.min = entry.min;
        view.max = entry.max;
        view.step = entry.step;
        view.hidden = entry.hidden;
        callback(&view, user);
    }
}

// False when there is no path, when the file on disk is being spared, or when the write fails. The
// mutex is locked by hand because the last step hands it over.
bool config_persist(void) {
    if (!_running()) {
        return false;
    }
    thread_mutex_lock(&config_state.mutex);
    if (!config_state.path) {
        thread_mutex_unlock(&config_state.mutex);
        return false;
    }
    if (config_state.file_unreadable) {
        // Replacing a file that could not be read would lose what the user wrote in it; it is rewritten
        // only once a value changes.
        logger_log(LOG_WARN, _TAG, "Config file '%s' could not be loaded, leaving it unchanged until a setting changes",
                   config_state.path);
        thread_mutex_unlock(&config_state.mutex);
        return false;
    }
    return config_file_persist_locked();
}

bool config_file_mode_set(uint32_t mode) {
    if (!_running()) {
        return false;
    }
    thread_mutex_lock(&config_state.mutex);
    config_state.file_mode = mode;
    // The path is copied so that the file system calls below run without the lock.
    std::string path = config_state.path ? config_state.path : "";
    bool created_now = config_state.first_run;
    thread_mutex_unlock(&config_state.mutex);
    // The mode has been recorded by now; zero asks for no tightening, and without a path there is
    // no file to tighten.
    if (mode == 0 || path.empty()) {
        return true;
    }
    int32_t bits = file_mode_get(path.c_str());
    if (bits < 0) {
        return true;
    }
    // Keeps the permission bits that the file has and mode does not allow. For 0644 against 0600
    // that is 0044, so the file is tightened; for 0400 it is 0, and the stricter file stays as it
    // is.
    if ((static_cast<uint32_t>(bits) & 0777 & ~mode) == 0) {
        return true;
    }
    if (!file_mode_set(path.c_str(), mode)) {
        logger_log(LOG_WARN, _TAG, "Config file '%s' is open to other users (mode %03o) and cannot be tightened",
                   path.c_str(), static_cast<unsigned>(bits & 0777));
        return false;
    }
    // A file that this run created has not been exposed by the user, so tightening it needs no
    // warning.
    if (!created_now) {
        logger_log(LOG_WARN, _TAG, "Config file '%s' was open to other users (mode %03o); tightened to %03o",
                   path.c_str(), static_cast<unsigned>(bits & 0777), static_cast<unsigned>(mode & 0777));
    }
    return true;
}

// The mark lives in the entry, so the key must be registered first, and a key that is removed and
// registered again starts unmarked.
bool config_secret_mark(const char *key) {
    if (!_running()) {
        return false;
    }
    _lock_guard lock;
    config_entry_t *entry = _find(key);
    if (entry) {
        entry->secret = 1;
    }
    return entry != nullptr;
}

bool config_secret_is(const char *key) {
    if (!_running()) {
        return false;
    }
    _lock_guard lock;
    const config_entry_t *entry = _find(key);
    return entry && entry->secret != 0;
}

// True when config_init found no file at its path; a registry without a path reports false.
bool config_is_first_run(void) {
    if (!_running()) {
        return false;
    }
    _lock_guard lock;
    return config_state.first_run;
}

bool config_is_cmdline_provided(const char *key) {
    if (!_running()) {
        return false;
    }
    // The command line has no lock of its own and this registry adds and removes options under its lock,
    // so the presence test is asked with the lock held.
    _lock_guard lock;
    cmdline_iface_t *cmdline = config_state.engine ? config_state.engine->cmdline : nullptr;
    const config_entry_t *entry = _find(key);
    if (!cmdline || !entry || entry->type == CONFIG_TYPE_JSON) {
        return false;
    }
    // Tells whether the option was given, even if its value was rejected or a setter has since
    // replaced it, unlike one_run, which a setter clears.
    return cmdline->has(entry->option);
}
