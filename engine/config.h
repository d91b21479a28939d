// Configuration registry: every setting of the program is a typed key in one process-wide registry.
//
// The module that owns a setting registers it with a default, a description and settings-screen
// metadata. Its value is resolved from the default, then the configuration file, then the command
// line (every non-JSON key is also the option --<key> with each '_' written '-'), and is clamped to
// its range. Anyone reads and writes it through the typed getters and setters.
//
// A value given on the command line holds for that run only: rewrites of the file keep what the file
// held for that key (the key's default when it held nothing), until the key is set while the program
// runs; from then on the set value is the key's own and is written like any other. A reload of the
// file applies the command line again.
//
// The file is one JSON object nesting keys by their dots ("graphics.fov" is the member "fov" of the
// object "graphics"). It is read at start and on "config:reload_requested", and rewritten whole after
// every successful set; members no registered key claims are carried over untouched, as are the
// members of keys whose value the command line gave. A file that exists but cannot be read or is not
// a JSON object is left as it is until a value changes.
//
// Events (payloads are copied by the bus):
//   "config:loaded"           path and its NUL, after the file was loaded at start or reloaded
//   "config:reload_requested" no payload; the registry listens and reloads the file
//   "config:changed"          key and its NUL, after every set call naming a key, also a refused one
//   "config:saved"            path and its NUL, after every rewrite pass that built a document
//
// Any thread may read and write settings. One non-recursive mutex guards the registry; getters
// return values or copies, never pointers into the registry. Events are dispatched after the lock is
// released. An iterate callback runs with the lock held and must not call any configuration function.
#pragma once

#include <cstddef>
#include <cstdint>

struct engine_t;

enum config_type_t : int32_t {
    CONFIG_TYPE_INT = 0,    // signed 64-bit
    CONFIG_TYPE_BOOL = 1,   //
    CONFIG_TYPE_FLOAT = 2,  // f64
    CONFIG_TYPE_STRING = 3, //
    CONFIG_TYPE_JSON = 4,   // stored as JSON text; no command-line option
};

// Longest key, in characters.
constexpr uint32_t CONFIG_KEY_MAX = 63;

// Settings-screen metadata, passed by value to every register call. The registry itself uses only
// min and max; it stores and reports the others.
struct config_meta_t {
    const char *group;    // locale key of the settings group, or null
    const char *subgroup; // locale key, or null
    double min;           // the range applies only when max > min
    double max;
    double step;    // step of the settings screen, used when > 0
    uint8_t hidden; // 1: the settings screen does not list the key
};
static_assert(sizeof(config_meta_t) == 48);
static_assert(offsetof(config_meta_t, group) == 0);
static_assert(offsetof(config_meta_t, subgroup) == 8);
static_assert(offsetof(config_meta_t, min) == 16);
static_assert(offsetof(config_meta_t, max) == 24);
static_assert(offsetof(config_meta_t, step) == 32);
static_assert(offsetof(config_meta_t, hidden) == 40);

// One key as seen by an iterate callback; valid only during the call.
struct config_entry_view_t {
    const char *key;
    int32_t type; // config_type_t
    const char *description;
    const char *value; // as text: "%lld", "true"/"false", "%g", the string or the JSON text
    const char *group;
    const char *subgroup;
    double min;
    double max;
    double step;
    uint8_t hidden;
};
static_assert(sizeof(config_entry_view_t) == 80);
static_assert(offsetof(config_entry_view_t, key) == 0);
static_assert(offsetof(config_entry_view_t, type) == 8);
static_assert(offsetof(config_entry_view_t, description) == 16);
static_assert(offsetof(config_entry_view_t, value) == 24);
static_assert(offsetof(config_entry_view_t, group) == 32);
static_assert(offsetof(config_entry_view_t, subgroup) == 40);
static_assert(offsetof(config_entry_view_t, min) == 48);
static_assert(offsetof(config_entry_view_t, max) == 56);
static_assert(offsetof(config_entry_view_t, step) == 64);
static_assert(offsetof(config_entry_view_t, hidden) == 72);

typedef void (*config_iterate_fn)(const config_entry_view_t *view, void *user);

// Kept in the engine record; the slots are the free functions below, in this order.
struct config_iface_t {
    bool (*int_register)(const char *key, int64_t value, const char *description, config_meta_t meta);
    bool (*bool_register)(const char *key, bool value, const char *description, config_meta_t meta);
    bool (*float_register)(const char *key, double value, const char *description, config_meta_t meta);
    bool (*string_register)(const char *key, const char *value, const char *description, config_meta_t meta);
    bool (*json_register)(const char *key, const char *json, const char *description, config_meta_t meta);
    bool (*unregister)(const char *key);
    int64_t (*int_get)(const char *key);
    bool (*bool_get)(const char *key);
    double (*float_get)(const char *key);
    char *(*string_get)(const char *key);
    char *(*json_get)(const char *key);
    void (*int_set)(const char *key, int64_t value);
    void (*bool_set)(const char *key, bool value);
    void (*float_set)(const char *key, double value);
    void (*string_set)(const char *key, const char *value);
    void (*json_set)(const char *key, const char *json);
    bool (*persist)(void);
    void (*iterate)(config_iterate_fn callback, void *user);
};
static_assert(sizeof(config_iface_t) == 18 * sizeof(void *));

// Starts the registry for the engine (which must have its event bus and command line up) with the
// file path, or null to run without a file. Loads the file when it exists, else creates it. Null on
// failure; a second call warns and returns the existing interface.
config_iface_t *config_init(engine_t *engine, const char *path);
// The interface while the registry is initialized, else null.
config_iface_t *config_get(void);
// Frees everything; nothing is written.
void config_shutdown(void);

// Register a key with its default (null string default: the empty text; null or invalid JSON
// default: "null"). False, with a warning, for an invalid or already registered key; false without
// a message when the registry is not running.
bool config_int_register(const char *key, int64_t value, const char *description, config_meta_t meta);
bool config_bool_register(const char *key, bool value, const char *description, config_meta_t meta);
bool config_float_register(const char *key, double value, const char *description, config_meta_t meta);
bool config_string_register(const char *key, const char *value, const char *description, config_meta_t meta);
bool config_json_register(const char *key, const char *json, const char *description, config_meta_t meta);
// Removes the key and its command-line option; nothing is dispatched or written.
bool config_unregister(const char *key);

// 0, false or 0.0 when the key is unknown or of another type (with a warning).
int64_t config_int_get(const char *key);
bool config_bool_get(const char *key);
double config_float_get(const char *key);
// A new heap copy the caller frees with mem_free; null when the key cannot be read.
char *config_string_get(const char *key);
char *config_json_get(const char *key);

// Store the value (int and float clamped to the range), dispatch "config:changed", then rewrite the
// file when one is in use. An unknown key or another type is refused with a warning, and
// "config:changed" is still dispatched.
void config_int_set(const char *key, int64_t value);
void config_bool_set(const char *key, bool value);
void config_float_set(const char *key, double value);
void config_string_set(const char *key, const char *value);
// As config_string_set, for a value that is another form of the one the key holds (a password replaced by
// its hash): a value the command line gave stays a value for this run, which the file does not take.
void config_string_restate(const char *key, const char *value);
// Invalid JSON text, and text nested deeper than config_json_depth_max(key), is ignored with a warning,
// without any event.
void config_json_set(const char *key, const char *json);
// Levels a JSON value of the key may nest: the file holds it inside one object per segment of the key (the
// root included) and is read up to JSON_DEPTH_MAX levels, so "server.whitelist" takes JSON_DEPTH_MAX - 2.
size_t config_json_depth_max(const char *key);
// True when config_json_set would take the text for the key (one complete JSON value, nested at most
// config_json_depth_max(key) levels). Otherwise false, with the reason ("is not valid JSON", "nests deeper
// than N levels") in reason (when not null), for callers that tell theirs why.
bool config_json_check(const char *key, const char *json, char *reason, size_t reason_size);

// Calls the callback for every key in registration order, with the lock held.
void config_iterate(config_iterate_fn callback, void *user);

// Rewrites the file from the registered values and the unknown members of the loaded file. False
// when the registry is not running, has no file, the file could not be loaded and no value changed
// since, or the rewrite failed.
bool config_persist(void);

// Permission bits of the configuration file from now on (0600 for a file that holds secrets): applied to the
// file at once when it exists (a file found with wider bits that this run did not create is named in one
// warning), and to every rewrite as soon as its temporary copy is created, before anything is written to it.
// 0 goes back to the process's default for the rewrites. False when the file exists and its bits could not
// be set.
bool config_file_mode_set(uint32_t mode);

// Marks a registered key as holding a credential (the player's UUID, stored passwords): the console's
// Config.get does not let its value reach a log. False for an unknown key.
bool config_secret_mark(const char *key);
// Whether the key was marked with config_secret_mark.
bool config_secret_is(const char *key);

// True when no configuration file existed when config_init ran.
bool config_is_first_run(void);
// True when the key's option is present on the command line (false for JSON keys).
bool config_is_cmdline_provided(const char *key);
