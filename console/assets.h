// Asset store: the process-wide index of every content file the programs read.
//
// Callers register asset folders; the store walks each folder, derives a "namespace:path" key for every
// file it recognises by extension, keeps the file's content in memory under that key and its kind,
// deep-merges JSON files that several folders supply under one key, and keeps a 64-bit version of the
// whole content that changes whenever any asset changes. Loads report their progress and completion on
// the event bus ("assets:load_started", "assets:load_progress", "assets:load_finished"); any module may
// dispatch "assets:reload_requested" to have the store reload on the event-bus thread.
//
// Keys: the first component of a file's path relative to its folder is the namespace, the rest the
// path, so base/sounds/place.ogg is the audio asset base:sounds/place. The extension is dropped except
// for shaders (base:shaders/sky.frag). Keys have at most ASSETS_KEY_MAX characters; the store holds one
// entry per (kind, key) pair.
//
// Lifetimes: lookups return content owned by the store, valid until the next reload, unload or later folder
// load replaces it. What those replace is not freed on the spot but handed to deferred reclamation
// (engine/reclaim.h): a reader that looks content up inside a reclaim read section keeps valid, unchanged
// memory for as long as it stays inside that section, however many reloads run meanwhile on other threads,
// and the content is freed once the last such section has ended. Readers on threads where a reload may run
// concurrently (every thread but the one reloading) therefore look content up and use it inside one read
// section, copy what they keep, and look it up again in their next section; readers pick up new content
// after "assets:load_finished". Content replaced within one load run, before any lookup could see it, is
// freed at once. assets_shutdown frees the rest and waits for the deferred frees; every pointer the store
// handed out is invalid afterwards.
//
// Origins: a folder is either the program's own or comes from outside (a server's asset bundle cache).
// An asset whose current content came in whole or in part from an outside folder is an outside asset;
// code taken from it must run in a sandboxed console session.
//
// Concurrency: one store mutex guards the entries, the folder list, the count and the version; loads,
// reloads and unloads hold it for their whole run, lookups only for the table lookup. assets_iterate
// calls its callback under that mutex: the callback must not call back into the store.
#pragma once

#include "engine/json_alloc.h"

#include <cstddef>
#include <cstdint>

// Longest asset key in characters.
constexpr size_t ASSETS_KEY_MAX = 127;

enum asset_kind_t : int32_t {
    ASSET_KIND_JSON = 0,
    ASSET_KIND_TEXT = 1,
    ASSET_KIND_FONT = 2,
    ASSET_KIND_TEXTURE = 3,
    ASSET_KIND_SHADER = 4,
    ASSET_KIND_AUDIO = 5,
};
constexpr int32_t ASSET_KIND_COUNT = 6;

// The document type of JSON assets: every document the store parses, copies or serialises allocates
// through the engine's quiet allocation functions.
typedef json_document_t assets_json_doc_t;

// What assets_iterate hands its callback; valid only during the call. Plug-ins may iterate through the
// interface table, so the layout is fixed.
struct assets_entry_view_t {
    const char *key;
    asset_kind_t kind;
    const char *source_file; // the file that last supplied or changed the content
    uint64_t size;           // content bytes; for JSON the length of the compact serialisation
    uint64_t content_hash;   // FNV-1a 64 of the bytes or of the compact serialisation
    uint8_t outside;         // 1 when an outside folder supplied or changed the content
};
static_assert(offsetof(assets_entry_view_t, key) == 0);
static_assert(offsetof(assets_entry_view_t, kind) == 8);
static_assert(offsetof(assets_entry_view_t, source_file) == 16);
static_assert(offsetof(assets_entry_view_t, size) == 24);
static_assert(offsetof(assets_entry_view_t, content_hash) == 32);
static_assert(offsetof(assets_entry_view_t, outside) == 40);
static_assert(sizeof(assets_entry_view_t) == 48);

// The callback's result is ignored.
typedef bool (*assets_iterate_fn)(const assets_entry_view_t *view, void *user);

// The store's interface table, kept in the application record; plug-ins read it, so its layout is fixed.
struct assets_iface_t {
    bool (*folder_load)(const char *path);
    bool (*folder_unload)(const char *path);
    bool (*reload)(void);
    uint64_t (*version)(void);
    assets_json_doc_t *(*json_get)(const char *key);
    const char *(*text_get)(const char *key);
    const void *(*binary_get)(const char *key, asset_kind_t kind, uint64_t *size_out);
    void (*iterate)(assets_iterate_fn fn, void *user);
};
static_assert(offsetof(assets_iface_t, folder_load) == 0);
static_assert(offsetof(assets_iface_t, folder_unload) == 8);
static_assert(offsetof(assets_iface_t, reload) == 16);
static_assert(offsetof(assets_iface_t, version) == 24);
static_assert(offsetof(assets_iface_t, json_get) == 32);
static_assert(offsetof(assets_iface_t, text_get) == 40);
static_assert(offsetof(assets_iface_t, binary_get) == 48);
static_assert(offsetof(assets_iface_t, iterate) == 56);
static_assert(sizeof(assets_iface_t) == 64);

// Payload of "assets:load_progress": files done (counting this one, from 1), files total, then the key
// of the file just handled with its NUL. The dispatched size is 8 + key length + 1.
struct assets_progress_event_t {
    uint32_t done;
    uint32_t total;
    char key[ASSETS_KEY_MAX + 1];
};
static_assert(offsetof(assets_progress_event_t, done) == 0);
static_assert(offsetof(assets_progress_event_t, total) == 4);
static_assert(offsetof(assets_progress_event_t, key) == 8);

// Payload of "assets:load_finished", 16 bytes.
struct assets_finished_event_t {
    uint32_t count;   // low 32 bits of the entry count
    uint32_t zero;    // always 0
    uint64_t version; // store version
};
static_assert(offsetof(assets_finished_event_t, count) == 0);
static_assert(offsetof(assets_finished_event_t, zero) == 4);
static_assert(offsetof(assets_finished_event_t, version) == 8);
static_assert(sizeof(assets_finished_event_t) == 16);

// ---- lifecycle

// Starts the store (the event bus must be running) and registers the Assets script functions. A second
// call warns "Asset store already initialized" and returns the existing table. Null on failure.
assets_iface_t *assets_init(void);
// The interface table, or null before init.
assets_iface_t *assets_get(void);
// From now on reloads, and the reloads that unloads would run, do nothing. Called before plug-ins stop,
// so their folder unregistrations leave the store as it is.
void assets_begin_shutdown(void);
// Stops the store and frees every entry, all retired content and the folder list, waiting for deferred
// frees (so not inside a read section). The instance should be the table from assets_init; another pointer
// is warned about and the store shuts down anyway.
void assets_shutdown(assets_iface_t *instance);

// ---- folders and loads

// Registers the folder as one of the program's own (when its path is not registered yet) and loads it
// over the current content. False for a null or empty path, before init, when the folder cannot be
// opened, or when any asset file of it failed to read, parse or store (the others still load).
bool assets_folder_load(const char *path);
// The same for a folder that comes from outside the program (a server's asset bundle cache). A folder
// registered as outside stays outside for as long as it is registered, also when it is loaded again
// through assets_folder_load.
bool assets_folder_load_outside(const char *path);
// Removes the folder from the list and reloads the whole store (nothing is reloaded once shutdown has
// begun). False for an unknown path.
bool assets_folder_unload(const char *path);
// Clears the store and loads every registered folder again. True without doing anything once shutdown
// has begun; false before init or when a folder cannot be opened or a file fails.
bool assets_reload(void);
// Open and close a load batch (they nest). Folder loads inside a batch do not dispatch
// "assets:load_finished"; the outermost end dispatches one if any load happened inside. Full reloads
// are never deferred.
void assets_load_batch_begin(void);
void assets_load_batch_end(void);

// ---- lookups (content owned by the store; see Lifetimes above: use it inside a read section)

// The store version; 0 before init.
uint64_t assets_version(void);
// The JSON asset's document, or null.
assets_json_doc_t *assets_json_get(const char *key);
// The NUL-terminated content of a text asset (a txt or lua file), or null.
const char *assets_text_get(const char *key);
// The text asset as assets_text_get, and in outside (when not null) whether it is an outside asset. Both
// come from one look at the store, so a reload in between cannot pair one folder's text with another's
// origin. Script runners use this form.
const char *assets_text_get_origin(const char *key, bool *outside);
// Bytes (followed by one NUL) and size of a non-JSON asset of that kind, or null. size_out (may be null)
// is set to 0 first. For textures the key is normalised as by assets_texture_key_intern first. Kind
// json is refused with a warning.
const void *assets_binary_get(const char *key, asset_kind_t kind, uint64_t *size_out);
// Lets go of the bytes of a non-JSON asset that will not be used (a sound refused for its length): the entry stays,
// and lookups find no bytes until the next load or reload reads its file again. The bytes are freed once every read
// section that may hold them has ended. False when there is no such asset with bytes.
bool assets_binary_release(const char *key, asset_kind_t kind);
// True when the (kind, key) asset exists and an outside folder supplied or changed its current content.
bool assets_is_outside(const char *key, asset_kind_t kind);
// The interned texture key: ns:x becomes ns:textures/x unless x already begins with "textures/"; a key
// without ":" or one whose normalised form would not fit 144 bytes is kept. Null gives null.
const char *assets_texture_key_intern(const char *key);
// Calls fn for every entry in table order under the store mutex. Nothing happens for a null fn or
// before init.
void assets_iterate(assets_iterate_fn fn, void *user);
// The interned keys of the JSON assets whose path (the part after the key's first ":") begins with folder
// (say "shapes/") and has at least one more character, in the order assets_iterate visits them; count_out
// gets their number. The array is the caller's, to free with mem_free; the keys stay valid while the
// interned strings do. Null with a count of 0 when no asset matches, for a null folder or count_out,
// before init, or when the array cannot be allocated (logged); a key that cannot be interned is left out.
const char **assets_json_keys_alloc(const char *folder, uint32_t *count_out);
// A heap copy (free with mem_free) of the content: for kind json the compact serialisation, else the
// bytes; null when missing. size_out (may be null) is set to 0 first and then to the byte count.
void *assets_entry_content_copy_alloc(const char *key, asset_kind_t kind, uint64_t *size_out);
