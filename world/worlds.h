// The worlds folder: one sub-folder per world, named by its key.
//
// The module keeps the list of world folders, creates new worlds (from the world template asset on the
// server), opens one world per process (taking its "lock" file and preparing one "dimension.json" per
// dimension), renames, deletes and reloads worlds, and keeps each world's list of disabled plug-ins. The
// open world and its dimensions are handed out as borrowed records.
//
// World folder layout: "world.json" (the world configuration), "lock" (the owning server's process id and
// a newline; the server holds an advisory lock on it while the world is open, which the system drops when
// the process ends: a world whose lock can be taken is free, whatever process id the text names; the text is
// for people), "disabled_plugins.json" ({"disabled": [names]}) and "dimensions/<name>/dimension.json".
// Other files in these folders belong to other modules and are only ever removed with the whole world.
//
// World keys and dimension names become folder names, so both must be 1 to WORLDS_KEY_MAX characters of
// a-z, A-Z, 0-9, '-' and '_'. A name that fails, wherever it comes from (a caller, a folder listing or
// world.json), is refused with a warning and never joined into a path.
//
// The module is a process-wide singleton without a lock: every call comes from the program's main thread.
// It owns every JSON document it reads. Documents are never changed once made, so other threads may read a
// borrowed root while the main thread does not replace it. Replacing an entry's document (worlds_open,
// worlds_name_set, worlds_reload) frees the old one, so pointers into an entry's root, its display name
// and worlds_uuid_get results stay valid only until then; dimension entries stay valid until the next
// worlds_open of that entry, its deletion or worlds_shutdown.
//
// Events (payload: the world key with its NUL): "worlds:created", "worlds:loaded" (after worlds_open and
// worlds_reload) and "worlds:closed" (from worlds_shutdown when a world was open). Log tag "Worlds".
#pragma once

#include "engine/json_alloc.h"

#include <cstddef>
#include <cstdint>

// Longest world key or dimension name: what a folder listing slot keeps.
constexpr size_t WORLDS_KEY_MAX = 63;
// Size of one slot filled by worlds_disabled_plugins_get; names are cut to 47 bytes.
constexpr size_t WORLDS_PLUGIN_NAME_SIZE = 48;

// One dimension of the open world; owned by its world entry.
struct dimension_entry_t {
    char *name;               // the dimension folder name
    const json_value_t *root; // the dimension.json root object
    const char *definition;   // "definition", "worldgen", "empty_block": the strings, or null when the
    const char *worldgen;     // key is absent or not a string
    const char *empty_block;
    int64_t base_y;               // integer part of "base_y"; 0 when absent or not a number
    const json_value_t *physics;  // the "physics" value, whatever its type, or null when absent
    const json_value_t *ambience; // the "ambience" value, whatever its type, or null when absent
};

// One world folder; allocated by the module, freed by worlds_delete and worlds_shutdown.
struct world_entry_t {
    char *key;                // the folder name
    char *path;               // the worlds folder and the key joined by "/"
    char *name;               // display name: world.json "name" when a string, else the key
    const json_value_t *root; // the world.json root object
    dimension_entry_t *dims;  // filled by worlds_open; null before
    uint64_t dim_count;
    json_document_t *doc;       // the parsed world.json
    json_document_t **dim_docs; // dim_count dimension.json documents, parallel to dims
};

// Source of JSON assets: the root value of the asset with that key, or null when there is none. The
// module reads two kinds through it: the world template "base:world/world" and the dimension definitions
// named by world.json "dimensions". The program wires it to its asset store at start-up; without a source
// no asset exists. The returned value is only read during the call that asked for it, inside a reclaim
// read section (engine/reclaim.h), so a reload on another thread cannot free it meanwhile.
typedef const json_value_t *(*worlds_asset_json_fn)(const char *key);
void worlds_asset_source_set(worlds_asset_json_fn fn);

// Where a damaged dimension.json, kept aside and replaced by its definition asset, is told besides the log: the
// server points it at its terminal, one line per file ("Damaged file '<path>' kept as '<kept>'; using the
// definition asset '<key>'"). Null (the default) tells nobody. A dimension.json that is there but cannot be read
// (no permission, a folder in its place) is no damage: it is left as it is, logged at error level
// ("'<path>' cannot be read (<reason>); it is left as it is") and the world does not open.
typedef void (*worlds_notice_fn)(const char *line);
void worlds_notice_set(worlds_notice_fn fn);

// Registers the command-line option "worlds-dir". Both programs call it before parsing the command line.
void worlds_cmdline_register(void);

// Opens (creating when missing) the worlds folder, null or empty meaning "worlds", and lists its worlds.
// use_template: 1 on the server (new worlds come from the template asset), 0 on the client.
bool worlds_init(const char *folder, uint8_t use_template);
// The worlds sorted by display name (bytewise, equal names in discovery order), null-terminated; null
// when not initialised. Borrowed; valid until the next change of the list.
world_entry_t **worlds_list(void);
// The open world, or null.
world_entry_t *worlds_get(void);
// The worlds folder path, or null when not initialised.
const char *worlds_base_path_get(void);
// The entry's world.json "uuid" when it is a string, else null.
const char *worlds_uuid_get(const world_entry_t *entry);
// The entry's world.json "seed" as the signed 64-bit number it stands for (a whole double in range is cut to an
// integer); 0 when the entry is null or the seed is absent, not a number or out of range.
uint64_t worlds_seed_get(const world_entry_t *entry);
// Writes a free key for a display name into out (size at least 64): its ASCII slug ("world" when
// empty), or the first free "<slug>_<n>" for n = 2..9999. False when none is free.
bool worlds_key_from_name(const char *name, char *out, size_t size);
// Creates a world folder and its world.json; overrides is a JSON value (only an object is used) or null.
bool worlds_create(const char *key, const json_value_t *overrides);
// Opens a listed world for this process's server: lock, completion of a template-less world, identity,
// dimensions. At most one world per process.
bool worlds_open(world_entry_t *entry);
// Sets a world's display name (world.json "name"); the key and folder never change.
bool worlds_name_set(const char *key, const char *name);
// Removes a world that is not open, folder and all. A world whose lock another holds (a server of this process or any
// other, whatever the lock's text names) is refused with "Cannot delete world '<key>': <why>", and so is one whose
// lock cannot be read (it may be open). Its lock is held while the folder goes, and the folder is first moved aside in
// one step, so a server starting meanwhile finds either the whole world, locked, or none. False when refused or not
// removed in full; the reason ("not found", "it is open", "it is open in another process (pid <n>)", ...) is copied
// into reason (when given) for the caller to show where the player asked.
bool worlds_delete(const char *key, char *reason = nullptr, size_t capacity = 0);
// Reads up to max disabled plug-in names of a world into out; returns the count.
uint32_t worlds_disabled_plugins_get(const char *key, char (*out)[WORLDS_PLUGIN_NAME_SIZE], uint32_t max);
// Writes the world's disabled plug-ins (null and empty names left out).
bool worlds_disabled_plugins_set(const char *key, const char *const *names, uint32_t count);
// Re-reads the open world's world.json; an unreadable one keeps the current configuration.
bool worlds_reload(void);
// Closes the open world (removing its lock when it is still this process's) and frees everything.
void worlds_shutdown(void);

// Size cap of the JSON files of a world folder (world.json, dimension.json, disabled_plugins.json): a larger
// one is refused unread.
constexpr uint64_t WORLDS_FILE_SIZE_MAX = 1024 * 1024;

// JSON files of this module's format, also used by the server's player store; they work at any time.
// Reads and parses a file (standard JSON); null when it is missing or unreadable, with the warning
// "Refused '<path>': <n> bytes, over the limit of <max_size>" when it is larger than max_size, and with the
// warning "Invalid JSON in '<path>': <message> (position <n>)" when it does not parse. damaged_out (when not
// null) tells a file that exists but gave no document from a missing one. With unreadable_out (when not null) a
// file that exists but whose bytes cannot be had (no permission, a folder, a read error) is not damaged: it gets
// the system's reason (an errno value) there, 0 otherwise. Free with json_document_destroy.
json_document_t *_worlds_json_file_read(const char *path, uint64_t max_size = WORLDS_FILE_SIZE_MAX,
                                        bool *damaged_out = nullptr, int *unreadable_out = nullptr);
// Writes the document pretty-printed (two-space indentation, no final newline) through "<path>.tmp",
// forced to the device and renamed over the file, so a crash never leaves a truncated file. A failed
// file write logs "Failed to write '<path>'" and leaves the system's reason in errno; a document with a number that is
// not finite (which has no JSON form) logs "Failed to write '<path>': a number in it is not finite" and leaves the file
// as it was.
bool _worlds_json_file_write(const char *path, const json_document_t *document);
