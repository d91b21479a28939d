// Internal to the configuration registry: the state shared by config.cpp (keys and values) and
// config_file.cpp (reading and rewriting the JSON file). Other modules include engine/config.h.
#pragma once

#include "engine/config.h"
#include "engine/json_alloc.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstdint>

// Size cap of the configuration file: a larger one is refused unread (a configuration is a few kilobytes).
constexpr size_t CONFIG_FILE_SIZE_MAX = 4 * 1024 * 1024;

struct engine_t;
struct event_t;

struct config_entry_t {
    char key[CONFIG_KEY_MAX + 1];
    char option[CONFIG_KEY_MAX + 1]; // the key with every '_' written '-'
    int32_t type;                    // config_type_t
    char *description;               // never null
    char *group;                     // or null
    char *subgroup;                  // or null
    double min;
    double max;
    double step;
    uint8_t hidden;
    uint8_t option_registered; // this key added its command-line option (and so removes it)
    uint8_t secret;            // the value is a credential: whoever reads it keeps it out of logs
    // The command line gave the value for this run only: a rewrite leaves the file's member for the key as the
    // loaded file held it (or writes the default when it held none), until the key is set while running.
    uint8_t one_run;
    int64_t int_value;
    uint8_t bool_value;
    double float_value;
    char *text_value; // string, or JSON text; null reads as the empty text or "null"
    // The registered default, clamped to the range: what the file gets for a one-run key it does not hold.
    int64_t default_int;
    uint8_t default_bool;
    double default_float;
    char *default_text; // string keys only, else null
};

struct config_state_t {
    config_entry_t *entries; // registration order
    uint32_t count;
    uint32_t capacity;
    engine_t *engine;
    char *path;                // null: no file
    json_document_t *document; // last successfully loaded file, or null
    bool first_run;
    // The file exists but could not be loaded; it is not rewritten until a value changes.
    bool file_unreadable;
    // The file on disk is one that could not be loaded: a rewrite first keeps it as "<path>.damaged.N".
    bool file_damaged;
    uint32_t file_mode; // permission bits of every rewrite, 0 for the process's default
    uint32_t event_loaded;
    uint32_t event_reload_requested;
    uint32_t event_changed;
    uint32_t event_saved;
    uint64_t reload_listener;
    thread_mutex_t mutex;
    config_iface_t *iface;
    std::atomic<uint8_t> initialized;
};

extern config_state_t config_state;

// Resolves one entry: the loaded file's value, then the command line, then the clamp; marks the entry
// one-run when its option is on the command line. Called with the lock held. Defined in config.cpp.
void config_entry_resolve(config_entry_t *entry);

// The value at the key's dotted path below root, or null when a segment is missing or a parent on
// the way is not an object.
const json_value_t *config_file_lookup(const json_value_t &root, const char *key);

// Reads and parses the file at config_state.path and keeps it as the loaded document. Called with the
// lock held. On failure (warning logged) nothing in memory changes and file_unreadable and file_damaged are
// set. A file larger than CONFIG_FILE_SIZE_MAX is refused unread.
bool config_file_load(void);

// The rewrite pass: entered with the lock held, releases it, then dispatches "config:saved" when a
// document was built. Returns whether the file was written.
bool config_file_persist_locked(void);

// Listener of "config:reload_requested": reloads the file and resolves every key again.
void config_file_reload(const event_t *event, void *user);
