// Internal state and helpers shared by the asset store's source files (assets, assets_load,
// assets_store, assets_bindings). Nothing outside the store includes this header, except its tests.
#pragma once

#include "console/assets.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#define ASSETS_LOG_TAG "Assets"

// One (kind, key) entry: a zeroed heap record. What a lookup touches (content, kind, origin and the
// start of the lookup key) comes first, so that a lookup of a short key reads one cache line of it.
struct assets_entry_t {
    assets_json_doc_t *json; // json kind only
    char *bytes;             // other kinds: the file content with one NUL after it
    uint64_t size;
    asset_kind_t kind;
    bool outside;                        // an outside folder supplied or changed the content
    char lookup_key[ASSETS_KEY_MAX + 3]; // kind letter, '|', key
    char key[ASSETS_KEY_MAX + 1];
    char *source_file; // heap copy of the file that last supplied or changed the content
    uint64_t content_hash;
    uint64_t content_run; // load run that made json/bytes; content of earlier runs may be held by readers
};

struct assets_folder_t {
    char *path;
    bool outside;
};

struct assets_state_t {
    assets_iface_t *iface;
    std::atomic<uint8_t> initialised;
    std::atomic<uint8_t> shutting_down;
    std::atomic<int32_t> batch_depth;
    std::atomic<uint8_t> finished_pending;
    thread_mutex_t mutex;

    // Entries keyed by their lookup key (the view points into the entry); order is insertion order.
    std::unordered_map<std::string_view, assets_entry_t *> table;
    std::vector<assets_entry_t *> order;
    size_t count;
    uint64_t version;

    // Registered folders in registration order; capacity starts at 4 and doubles.
    assets_folder_t *folders;
    size_t folder_count;
    size_t folder_capacity;

    uint32_t type_started;
    uint32_t type_progress;
    uint32_t type_finished;
    uint32_t type_reload_requested;
    uint64_t reload_listener;

    // Serial of the load run in progress (or the last one); each folder load and full reload starts a new
    // run. Content made in the current run has not been handed to any reader yet, so what replaces it within
    // the run frees it at once; older content goes to deferred reclamation (engine/reclaim.h).
    uint64_t run;
};

extern assets_state_t g_assets;

extern const char *const _assets_type_names[ASSET_KIND_COUNT];
extern const char _assets_type_chars[ASSET_KIND_COUNT + 1];

// ---- key derivation (assets_load.cpp)

enum assets_key_result_t {
    ASSETS_KEY_OK = 0,
    ASSETS_KEY_NOT_ASSET = 1, // no namespace folder, no extension, or an extension that is not an asset
    ASSETS_KEY_TOO_LONG = 2,  // the key would exceed ASSETS_KEY_MAX characters
    ASSETS_KEY_UNSAFE = 3,    // the key's path would climb out of its folder (a ".." component)
};

// Derives the key and kind of a file from its '/'-separated path relative to the asset folder. key_out
// holds ASSETS_KEY_MAX + 1 bytes; its content is the key only for ASSETS_KEY_OK.
assets_key_result_t _assets_key_derive(const char *relative_path, char *key_out, asset_kind_t *kind_out);

// ---- entries, storing and the version (assets_store.cpp); all with the store mutex held

// FNV-1a 64 over the bytes.
uint64_t _assets_fnv1a64(const void *data, size_t size);
// The entry of (kind, key), or null.
assets_entry_t *_assets_entry_find(asset_kind_t kind, const char *key);
// Stores a non-JSON file: the entry takes ownership of bytes (allocated with a NUL after size bytes).
bool _assets_store_blob(const char *key, asset_kind_t kind, const char *path, char *bytes, size_t size, bool outside);
// Parses the bytes and stores or merges the document under key. The bytes stay the caller's.
bool _assets_store_json(const char *key, const char *path, const char *bytes, size_t size, bool outside);
// Frees every entry; their content is retired (or freed when no reader can have seen it).
void _assets_store_clear(void);
// Gives up the bytes of an entry that readers may have seen (freed once every read section that may hold them has
// ended); the entry stays, empty. Call under the store mutex.
void _assets_store_bytes_release(assets_entry_t *entry);
// Frees every entry and the table itself; only at shutdown. Content readers may have seen is retired as by
// _assets_store_clear; assets_shutdown then waits for those frees.
void _assets_store_free_all(void);
// Waits, without the store mutex, until the content that load runs replaced has been freed: readers end
// their read sections soon after the mutex is released, and a run that returns only then keeps back-to-back
// reloads from piling up copies of the content. Gives up after a second (a reader that holds a section that
// long only delays the free); returns at once inside a read section of the caller's own.
void _assets_retired_wait(void);
// Recomputes g_assets.version from every entry.
void _assets_version_recompute(void);
// Compact serialisation of a document into a new heap block with a NUL (free with mem_free); null on failure.
char *_assets_json_serialise_alloc(const assets_json_doc_t *doc, size_t *size_out);

// ---- events (assets.cpp)

// Dispatches "assets:load_finished" with the current count and version; the store mutex is held.
void _assets_finished_dispatch(void);
// Called after a folder load: dispatches "assets:load_finished" now, or marks it pending inside a batch.
void _assets_finished_after_load(void);

// ---- script module (assets_bindings.cpp)

// Registers the Assets functions with the console; false when any registration failed.
bool _assets_bindings_register(void);
void _assets_bindings_unregister(void);
