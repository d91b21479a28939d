// Asset store: lifecycle, lookups, load batches and the events the store dispatches.
#include "console/assets_internal.h"

#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <cstring>

// Serves lookups from the process-wide asset index and runs its start, its shutdown, its load
// batches and its load_finished event. The whole store is this one record. The atomic initialised
// flag gates most entry points, and the mutex guards the entries, the folder list, the count and
// the version. A lookup tests the flag, finds its entry under the mutex and returns a pointer that
// outlives the lock, which is why callers need a reclaim read section. Batch depth and the pending
// flag are atomics beside the mutex, so batches open and close without waiting for a running load.
assets_state_t g_assets;

// Indexed by asset_kind_t, so the order must follow the enum. A kind added there without a name
// here would leave a null pointer in the table, not a compile error.
const char *const _assets_type_names[ASSET_KIND_COUNT] = {"json", "text", "font", "texture", "shader", "audio"};
// One distinct letter per kind in enum order: 't' is text, so texture is 'x'.
const char _assets_type_chars[ASSET_KIND_COUNT + 1] = "jtfxsa";

namespace {

// Longest normalised texture key, with its NUL.
constexpr size_t TEXTURE_KEY_CAPACITY = 144;
// An array rather than a pointer, because the code takes its length from sizeof: 10 bytes with the
// NUL, 9 characters without.
constexpr char TEXTURE_FOLDER[] = "textures/";

void _reload_requested(const event_t *, void *) {
    if (!assets_reload()) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Requested asset reload did not fully succeed");
    }
}

// Also used when only some registrations succeeded, so types still holding the invalid value are
// skipped.
void _types_unregister(void) {
    for (uint32_t type :
         {g_assets.type_started, g_assets.type_progress, g_assets.type_finished, g_assets.type_reload_requested}) {
        if (type != EVENTS_TYPE_INVALID) {
            events_type_unregister(type);
        }
    }
}

// The entry of (kind, key) looked up under the store mutex; the store must be initialised.
template <typename Fn> auto _with_entry(asset_kind_t kind, const char *key, Fn fn) {
    // The callback runs with the mutex held and gets null when there is no entry. It must not call
    // a store function that takes the mutex, and whatever it needs from the entry itself has to be
    // read before it returns.
    thread_mutex_lock(&g_assets.mutex);
    auto result = fn(_assets_entry_find(kind, key));
    thread_mutex_unlock(&g_assets.mutex);
    return result;
}

} // namespace

// ---- events

void _assets_finished_dispatch(void) {
    // Takes no lock itself although it reads count and version; assets_load_batch_end holds the
    // mutex around the call for that reason.
    assets_finished_event_t event{};
    event.count = static_cast<uint32_t>(g_assets.count);
    event.zero = 0;
    event.version = g_assets.version;
    if (!events_dispatch(g_assets.type_finished, &event, sizeof(event))) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Failed to dispatch assets:load_finished");
    }
}

// Inside a batch this only leaves a flag for the outermost end; outside one it dispatches at once.
void _assets_finished_after_load(void) {
    if (g_assets.batch_depth.load() > 0) {
        // Example of the race: a load sees depth 1, the end lowers it to 0 and finds no flag, then
        // the load stores 1. The second check sees depth 0, the exchange returns 1, and the load
        // dispatches. Had the end taken the flag first, the exchange would return 0 and the load
        // would return.
        g_assets.finished_pending.store(1);
        // The batch may have ended between the depth check and the store above; whoever takes the flag
        // back dispatches, so the event goes out exactly once.
        if (g_assets.batch_depth.load() > 0 || !g_assets.finished_pending.exchange(0)) {
            return;
        }
    }
    _assets_finished_dispatch();
}

void assets_load_batch_begin(void) {
    if (!g_assets.initialised.load()) {
        return;
    }
    g_assets.batch_depth.fetch_add(1);
}

void assets_load_batch_end(void) {
    if (!g_assets.initialised.load()) {
        return;
    }
    int32_t depth = g_assets.batch_depth.load();
    // A failed exchange reloads depth, so the test for zero runs again on the fresh value and
    // concurrent ends cannot push the depth below zero.
    do {
        if (depth <= 0) {
            return; // an end without a begin
        }
    } while (!g_assets.batch_depth.compare_exchange_weak(depth, depth - 1));
    // depth still holds the value before the decrement, so 1 means this call closed the outermost
    // batch. With two nested batches the inner end sees 2 and leaves the flag for the outer one.
    if (depth == 1 && g_assets.finished_pending.exchange(0)) {
        thread_mutex_lock(&g_assets.mutex);
        _assets_finished_dispatch();
        thread_mutex_unlock(&g_assets.mutex);
    }
}

// ---- lifecycle

assets_iface_t *assets_init(void) {
    if (g_assets.initialised.load()) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Asset store already initialized");
        return g_assets.iface;
    }
    // Checked before anything is acquired, so this failure has nothing to undo. The later steps
    // acquire the mutex, the table and the event types in that order, and each failure releases
    // what came before it.
    if (!events_get()) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "The asset store requires a running event bus");
        return nullptr;
    }
    if (!thread_mutex_init(&g_assets.mutex)) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to initialize assets mutex");
        return nullptr;
    }
    auto *iface = static_cast<assets_iface_t *>(mem_calloc_q(1, sizeof(assets_iface_t)));
    if (!iface) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for assets instance");
        thread_mutex_destroy(&g_assets.mutex);
        return nullptr;
    }
    iface->folder_load = assets_folder_load;
    iface->folder_unload = assets_folder_unload;
    iface->reload = assets_reload;
    iface->version = assets_version;
    iface->json_get = assets_json_get;
    iface->text_get = assets_text_get;
    iface->binary_get = assets_binary_get;
    iface->iterate = assets_iterate;

    g_assets.type_started = events_type_register("assets:load_started");
    g_assets.type_progress = events_type_register("assets:load_progress");
    g_assets.type_finished = events_type_register("assets:load_finished");
    g_assets.type_reload_requested = events_type_register("assets:reload_requested");
    // All four types are needed: if one fails, those that did register are given back.
    if (g_assets.type_started == EVENTS_TYPE_INVALID || g_assets.type_progress == EVENTS_TYPE_INVALID ||
        g_assets.type_finished == EVENTS_TYPE_INVALID || g_assets.type_reload_requested == EVENTS_TYPE_INVALID) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to register the assets event types");
        _types_unregister();
        mem_free(iface);
        thread_mutex_destroy(&g_assets.mutex);
        return nullptr;
    }

    g_assets.iface = iface;
    g_assets.shutting_down.store(0);
    g_assets.batch_depth.store(0);
    g_assets.finished_pending.store(0);
    g_assets.count = 0;
    g_assets.version = 0;
    g_assets.run = 0;
    // A missing listener is tolerated: direct calls of assets_reload do not depend on it, and
    // shutdown skips the unlisten when the handle is 0.
    g_assets.reload_listener = events_listen(g_assets.type_reload_requested, _reload_requested, nullptr);
    if (!g_assets.reload_listener) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG,
                   "Failed to listen for assets:reload_requested, reloading by event will not work");
    }
    // Set only after the mutex, table, event types and counters are ready, because lookups on
    // other threads test this flag and then lock the mutex straight away.
    g_assets.initialised.store(1);
    if (!_assets_bindings_register()) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Failed to register the Assets console commands");
    }
    logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Asset store initialized");
    return iface;
}

assets_iface_t *assets_get(void) {
    return g_assets.initialised.load() ? g_assets.iface : nullptr;
}

void assets_begin_shutdown(void) {
    if (!g_assets.initialised.load()) {
        return;
    }
    g_assets.shutting_down.store(1);
    logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Asset store entering shutdown; reloads are now no-ops");
}

void assets_shutdown(assets_iface_t *instance) {
    if (!g_assets.initialised.load()) {
        return;
    }
    // Set here too, so reloads are off even when assets_begin_shutdown was not called first.
    g_assets.shutting_down.store(1);
    // The argument is only compared. The table freed below is the store's own, whatever pointer
    // was passed.
    if (instance != g_assets.iface) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG,
                   "assets_shutdown called with an unknown instance, shutting down the store anyway");
    }
    logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Asset store shutting down");
    _assets_bindings_unregister();
    if (g_assets.reload_listener) {
        events_unlisten(g_assets.reload_listener);
        g_assets.reload_listener = 0;
    }
    // Flushed while the mutex and the entries still exist and with shutting_down already set, so a
    // reload request handled now does nothing. Clearing initialised comes after this.
    events_flush();
    g_assets.initialised.store(0);

    thread_mutex_lock(&g_assets.mutex);
    _assets_store_free_all();
    for (size_t i = 0; i < g_assets.folder_count; i++) {
        mem_free(g_assets.folders[i].path);
    }
    mem_free(g_assets.folders);
    // assets_init does not reset the folder list, so it must be left empty here for a later start.
    g_assets.folders = nullptr;
    g_assets.folder_count = 0;
    g_assets.folder_capacity = 0;
    thread_mutex_unlock(&g_assets.mutex);
    // Content retired by earlier reloads and by the clear above is freed before the store is gone.
    reclaim_barrier();

    mem_free(g_assets.iface);
    g_assets.iface = nullptr;
    thread_mutex_destroy(&g_assets.mutex);
    logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Asset store shut down");
}

// ---- lookups

uint64_t assets_version(void) {
    if (!g_assets.initialised.load()) {
        return 0;
    }
    // Loads hold the mutex for their whole run, so this waits for a running load and does not
    // return a version from the middle of one.
    thread_mutex_lock(&g_assets.mutex);
    uint64_t version = g_assets.version;
    thread_mutex_unlock(&g_assets.mutex);
    return version;
}

assets_json_doc_t *assets_json_get(const char *key) {
    if (!key || !g_assets.initialised.load()) {
        return nullptr;
    }
    assets_json_doc_t *doc =
        _with_entry(ASSET_KIND_JSON, key, [](assets_entry_t *entry) { return entry ? entry->json : nullptr; });
    if (!doc) {
        logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "JSON asset '%s' not found", key);
    }
    return doc;
}

const char *assets_text_get_origin(const char *key, bool *outside) {
    if (outside) {
        *outside = false;
    }
    if (!key || !g_assets.initialised.load()) {
        return nullptr;
    }
    // Text and origin are read in the same locked step; two separate lookups could straddle a
    // reload.
    const char *text = _with_entry(ASSET_KIND_TEXT, key, [outside](assets_entry_t *entry) -> const char * {
        if (!entry) {
            return nullptr;
        }
        if (outside) {
            *outside = entry->outside;
        }
        return entry->bytes;
    });
    if (!text) {
        logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Text asset '%s' not found", key);
    }
    return text;
}

const char *assets_text_get(const char *key) {
    return assets_text_get_origin(key, nullptr);
}

const void *assets_binary_get(const char *key, asset_kind_t kind, uint64_t *size_out) {
    if (size_out) {
        *size_out = 0;
    }
    // The enum's underlying type is int32_t, so a caller can pass a negative or too large kind;
    // both are refused before the lookup.
    if (!key || !g_assets.initialised.load() || kind < 0 || kind >= ASSET_KIND_COUNT) {
        return nullptr;
    }
    if (kind == ASSET_KIND_JSON) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "JSON assets have no raw bytes, use assets_json_get for '%s'", key);
        return nullptr;
    }
    const char *lookup = key;
    if (kind == ASSET_KIND_TEXTURE) {
        // When interning gives null, the key is looked up as the caller wrote it.
        if (const char *normalised = assets_texture_key_intern(key)) {
            lookup = normalised;
        }
    }
    const void *bytes = _with_entry(kind, lookup, [size_out](assets_entry_t *entry) -> const void * {
        // An entry can exist without bytes, for instance after assets_binary_release; that counts
        // as not found and leaves the size at 0.
        if (!entry || !entry->bytes) {
            return nullptr;
        }
        if (size_out) {
            *size_out = entry->size;
        }
        return entry->bytes;
    });
    if (!bytes) {
        logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Binary asset '%s' not found", lookup);
    }
    return bytes;
}

bool assets_binary_release(const char *key, asset_kind_t kind) {
    // The comparison with ASSET_KIND_JSON turns away JSON and negative kinds in one test.
    if (!key || !g_assets.initialised.load() || kind <= ASSET_KIND_JSON || kind >= ASSET_KIND_COUNT) {
        return false;
    }
    // The key is used as given, without the texture normalising of assets_binary_get, so a texture
    // is named by its full key, such as base:textures/stone.
    return _with_entry(kind, key, [](assets_entry_t *entry) {
        if (!entry || !entry->bytes) {
            return false;
        }
        _assets_store_bytes_release(entry);
        return true;
    });
}

bool assets_is_outside(const char *key, asset_kind_t kind) {
    if (!key || !g_assets.initialised.load()) {
        return false;
    }
    return _with_entry(kind, key, [](assets_entry_t *entry) { return entry && entry->outside; });
}

const char *assets_texture_key_intern(const char *key) {
    if (!key) {
        return nullptr;
    }
    const char *colon = strchr(key, ':');
    // Only the first colon separates the namespace. A key already under the folder is interned
    // unchanged, so normalising twice gives the same result as once.
    if (!colon || strncmp(colon + 1, TEXTURE_FOLDER, sizeof(TEXTURE_FOLDER) - 1) == 0) {
        return intern_get(key);
    }
    size_t length = strlen(key);
    // The sum counts the key, the 9 inserted characters and the NUL. A key of 134 characters needs
    // exactly 144 bytes and fits; one of 135 is interned unchanged.
    if (length + (sizeof(TEXTURE_FOLDER) - 1) + 1 > TEXTURE_KEY_CAPACITY) {
        return intern_get(key);
    }
    char normalised[TEXTURE_KEY_CAPACITY];
    // Includes the colon. For "base:stone" this is 5: the copies put "base:" at 0, "textures/" at
    // 5 and the last 10 - 5 + 1 = 6 bytes, "stone" with its NUL, at 14.
    size_t namespace_length = static_cast<size_t>(colon - key) + 1;
    memcpy(normalised, key, namespace_length);
    memcpy(normalised + namespace_length, TEXTURE_FOLDER, sizeof(TEXTURE_FOLDER) - 1);
    memcpy(normalised + namespace_length + sizeof(TEXTURE_FOLDER) - 1, colon + 1, length - namespace_length + 1);
    return intern_get(normalised);
}

void assets_iterate(assets_iterate_fn fn, void *user) {
    if (!fn || !g_assets.initialised.load()) {
        return;
    }
    thread_mutex_lock(&g_assets.mutex);
    for (const assets_entry_t *entry : g_assets.order) {
        // The view borrows the entry's strings, so a callback that wants to keep a key or file
        // name has to copy it.
        assets_entry_view_t view{};
        view.key = entry->key;
        view.kind = entry->kind;
        view.source_file = entry->source_file;
        view.size = entry->size;
        view.content_hash = entry->content_hash;
        view.outside = entry->outside ? 1 : 0;
        fn(&view, user);
    }
    thread_mutex_unlock(&g_assets.mutex);
}

const char **assets_json_keys_alloc(const char *folder, uint32_t *count_out) {
    if (count_out) {
        *count_out = 0;
    }
    if (!folder || !count_out || !g_assets.initialised.load()) {
        return nullptr;
    }
    const size_t folder_length = strlen(folder);
    auto in_folder = [folder, folder_length](const assets_entry_t *entry) {
        if (entry->kind != ASSET_KIND_JSON) {
            return false;
        }
        const char *colon = strchr(entry->key, ':');
        // Reading the character after the prefix stays within the key because the comparison has
        // already matched that many characters. With "shapes/" (7 characters), "base:shapes/cube"
        // has 'c' at colon[8] and matches, while "base:shapes/" has the NUL there and does not.
        return colon && strncmp(colon + 1, folder, folder_length) == 0 && colon[1 + folder_length] != '\0';
    };

    // Counted first so the array is allocated once; the keys are interned under the mutex because the
    // entries they come from may be freed by a reload as soon as it is released.
    thread_mutex_lock(&g_assets.mutex);
    size_t matches = 0;
    for (const assets_entry_t *entry : g_assets.order) {
        matches += in_folder(entry) ? 1 : 0;
    }
    const char **keys = nullptr;
    uint32_t count = 0;
    // The count handed out is 32 bits wide, so a larger number of matches takes the failure path
    // below instead of being cut short.
    if (matches > 0 && matches <= UINT32_MAX) {
        keys = static_cast<const char **>(mem_alloc_q(matches * sizeof(const char *)));
        for (size_t i = 0; keys && i < g_assets.order.size(); i++) {
            const assets_entry_t *entry = g_assets.order[i];
            if (!in_folder(entry)) {
                continue;
            }
            // A failed intern leaves no gap: count advances only for stored keys, so it may end
            // below matches, with unused slots at the end of the array.
            if (const char *key = intern_get(entry->key)) {
                keys[count++] = key;
            }
        }
    }
    thread_mutex_unlock(&g_assets.mutex);

    if (matches > 0 && !keys) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for the keys of %zu asset(s) in '%s'", matches,
                   folder);
        return nullptr;
    }
    // Reached with no matches, or with an array in which no key could be interned; the caller gets
    // null in both cases and has nothing to free.
    if (count == 0) {
        mem_free(keys);
        return nullptr;
    }
    *count_out = count;
    return keys;
}

void *assets_entry_content_copy_alloc(const char *key, asset_kind_t kind, uint64_t *size_out) {
    if (size_out) {
        *size_out = 0;
    }
    if (!key || !g_assets.initialised.load()) {
        return nullptr;
    }
    size_t size = 0;
    // The copy is made under the mutex, so the caller needs no read section, but loads and other
    // lookups wait while a large document is serialised.
    void *copy = _with_entry(kind, key, [&size](assets_entry_t *entry) -> void * {
        if (!entry) {
            return nullptr;
        }
        if (entry->json) {
            return _assets_json_serialise_alloc(entry->json, &size);
        }
        if (!entry->bytes) {
            return nullptr;
        }
        // One byte more than the size, to take along the NUL that follows the content; the
        // reported size leaves it out.
        auto *bytes = static_cast<char *>(mem_alloc(entry->size + 1));
        if (bytes) {
            memcpy(bytes, entry->bytes, entry->size + 1);
            size = entry->size;
        }
        return bytes;
    });
    // The size is passed on only with a copy, so a failed call leaves the 0 set at the start.
    if (copy && size_out) {
        *size_out = size;
    }
    return copy;
}
