// Asset store loading: key derivation from file paths, the folder list, folder loads, unloads and full
// reloads with their progress events.
#include "console/assets_internal.h"

#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct _assets_extension_t {
    const char *extension;
    asset_kind_t kind;
    bool keep_extension;
};

// Only these extensions are assets; they compare case-sensitively, in this order.
const _assets_extension_t _assets_extensions[] = {
    {"json", ASSET_KIND_JSON, false},  {"txt", ASSET_KIND_TEXT, false},    {"lua", ASSET_KIND_TEXT, false},
    {"ttf", ASSET_KIND_FONT, false},   {"png", ASSET_KIND_TEXTURE, false}, {"vsf", ASSET_KIND_SHADER, true},
    {"vsh", ASSET_KIND_SHADER, true},  {"fsh", ASSET_KIND_SHADER, true},   {"vert", ASSET_KIND_SHADER, true},
    {"frag", ASSET_KIND_SHADER, true}, {"glsl", ASSET_KIND_SHADER, true},  {"ogg", ASSET_KIND_AUDIO, false},
    {"wav", ASSET_KIND_AUDIO, false},
};

// True when some '/'-separated component of the path is "..", or the path is absolute: a key made from it
// would name a place outside its folder once code turns the key back into a file path.
bool _key_path_climbs(const char *path) {
    if (path[0] == '/') {
        return true;
    }
    const char *component = path;
    while (true) {
        const char *end = strchr(component, '/');
        size_t length = end ? static_cast<size_t>(end - component) : strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            return true;
        }
        if (!end) {
            return false;
        }
        component = end + 1;
    }
}

// The files of one walk over a folder, as the walk found them (full path, path relative to the folder).
// Listing a folder once and then loading what the list holds opens every directory once per load, where a
// counting walk and a loading walk opened each twice.
struct _listing_t {
    std::vector<std::pair<std::string, std::string>> files;
    bool failed = false; // a path could not be kept (memory)
};

bool _file_list(const char *path, const char *relative_path, void *user) {
    auto *listing = static_cast<_listing_t *>(user);
    try {
        listing->files.emplace_back(path, relative_path);
    } catch (...) {
        listing->failed = true;
        return false;
    }
    return true;
}

// The asset files of the listing: the count the progress events announce.
uint32_t _listing_count(const _listing_t &listing) {
    uint32_t total = 0;
    char key[ASSETS_KEY_MAX + 1];
    asset_kind_t kind = ASSET_KIND_JSON;
    for (const auto &file : listing.files) {
        total += _assets_key_derive(file.second.c_str(), key, &kind) == ASSETS_KEY_OK ? 1 : 0;
    }
    return total;
}

// Loading the files of listings.
struct _pass_t {
    bool outside;   // the folder's origin
    uint32_t done;  // asset files handled so far (across all folders of a full reload)
    uint32_t total; // asset files the listings hold
    bool ok;
};

void _dispatch_progress(uint32_t done, uint32_t total, const char *key) {
    assets_progress_event_t event{};
    event.done = done;
    event.total = total;
    size_t length = string_copy(event.key, key, sizeof(event.key));
    events_dispatch(g_assets.type_progress, &event, offsetof(assets_progress_event_t, key) + length + 1);
}

void _dispatch_started(const char *what) {
    if (!events_dispatch(g_assets.type_started, what, strlen(what) + 1)) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Failed to dispatch assets:load_started");
    }
}

void _file_load(const char *path, const char *relative_path, _pass_t *pass) {
    char key[ASSETS_KEY_MAX + 1];
    asset_kind_t kind = ASSET_KIND_JSON;
    assets_key_result_t result = _assets_key_derive(relative_path, key, &kind);
    switch (result) {
    case ASSETS_KEY_OK:
        break;
    case ASSETS_KEY_TOO_LONG:
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Asset path '%s' is too long for a key, skipping it", relative_path);
        return;
    case ASSETS_KEY_UNSAFE:
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Asset path '%s' would give a key outside its folder, skipping it",
                   relative_path);
        return;
    default:
        logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Skipping non-asset file '%s'", path);
        return;
    }

    size_t size = 0;
    char *bytes = file_read_alloc(path, &size);
    if (!bytes) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Failed to read asset file '%s'", path);
        pass->ok = false;
    } else if (kind == ASSET_KIND_JSON) {
        pass->ok &= _assets_store_json(key, path, bytes, size, pass->outside);
        free(bytes);
    } else {
        pass->ok &= _assets_store_blob(key, kind, path, bytes, size, pass->outside);
    }
    pass->done++;
    _dispatch_progress(pass->done, pass->total, key);
}

void _listing_load(const _listing_t &listing, _pass_t *pass) {
    for (const auto &file : listing.files) {
        _file_load(file.first.c_str(), file.second.c_str(), pass);
    }
}

// Index of the registered folder with exactly this path, or -1.
ptrdiff_t _folder_find(const char *path) {
    for (size_t i = 0; i < g_assets.folder_count; i++) {
        if (strcmp(g_assets.folders[i].path, path) == 0) {
            return static_cast<ptrdiff_t>(i);
        }
    }
    return -1;
}

// Appends the folder to the list; false (with an error) when memory runs out.
bool _folder_register(const char *path, bool outside) {
    if (g_assets.folder_count == g_assets.folder_capacity) {
        size_t capacity = g_assets.folder_capacity ? g_assets.folder_capacity * 2 : 4;
        void *grown = mem_realloc_q(g_assets.folders, capacity * sizeof(assets_folder_t));
        if (!grown) {
            logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for the assets folder list");
            return false;
        }
        g_assets.folders = static_cast<assets_folder_t *>(grown);
        g_assets.folder_capacity = capacity;
    }
    char *copy = string_duplicate_alloc(path);
    if (!copy) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for the assets folder path");
        return false;
    }
    g_assets.folders[g_assets.folder_count++] = {copy, outside};
    logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Registered assets folder '%s'", path);
    return true;
}

bool _folder_load(const char *path, bool outside) {
    if (!path || !*path || !g_assets.initialised.load()) {
        return false;
    }
    thread_mutex_lock(&g_assets.mutex);
    ptrdiff_t index = _folder_find(path);
    if (index < 0) {
        if (!_folder_register(path, outside)) {
            thread_mutex_unlock(&g_assets.mutex);
            return false;
        }
        index = static_cast<ptrdiff_t>(g_assets.folder_count - 1);
    } else if (outside) {
        // Once a folder is known to come from outside it is never taken for one of ours again.
        g_assets.folders[index].outside = true;
    }
    g_assets.run++;

    _listing_t listing;
    if (!file_dir_walk(path, _file_list, &listing) || listing.failed) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Cannot open assets folder '%s'", path);
        thread_mutex_unlock(&g_assets.mutex);
        return false;
    }
    _pass_t pass{};
    pass.outside = g_assets.folders[index].outside;
    pass.ok = true;
    pass.total = _listing_count(listing);
    _dispatch_started(path);
    _listing_load(listing, &pass);
    _assets_version_recompute();
    _assets_finished_after_load();
    logger_log(LOG_INFO, ASSETS_LOG_TAG, "Loaded %u asset files from '%s' (%zu entries, version %016llx)", pass.done,
               path, g_assets.count, static_cast<unsigned long long>(g_assets.version));
    thread_mutex_unlock(&g_assets.mutex);
    _assets_retired_wait();
    return pass.ok;
}

// Clears the store and loads every registered folder again; the store mutex is held.
bool _reload_locked(void) {
    g_assets.run++;
    _assets_store_clear();

    _pass_t pass{};
    pass.ok = true;
    std::vector<_listing_t> listings;
    try {
        listings.resize(g_assets.folder_count);
    } catch (...) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for the assets folder listings");
        pass.ok = false;
    }
    for (size_t i = 0; i < listings.size(); i++) {
        if (!file_dir_walk(g_assets.folders[i].path, _file_list, &listings[i]) || listings[i].failed) {
            logger_log(LOG_WARN, ASSETS_LOG_TAG, "Cannot open assets folder '%s'", g_assets.folders[i].path);
            pass.ok = false;
        }
        pass.total += _listing_count(listings[i]);
    }
    _dispatch_started("*");
    for (size_t i = 0; i < listings.size(); i++) {
        pass.outside = g_assets.folders[i].outside;
        _listing_load(listings[i], &pass);
    }
    _assets_version_recompute();
    _assets_finished_dispatch();
    logger_log(LOG_INFO, ASSETS_LOG_TAG, "Reloaded %u asset files from %zu folders (%zu entries, version %016llx)",
               pass.done, g_assets.folder_count, g_assets.count, static_cast<unsigned long long>(g_assets.version));
    return pass.ok;
}

} // namespace

assets_key_result_t _assets_key_derive(const char *relative_path, char *key_out, asset_kind_t *kind_out) {
    const char *slash = relative_path ? strchr(relative_path, '/') : nullptr;
    if (!slash || slash == relative_path) {
        return ASSETS_KEY_NOT_ASSET;
    }
    const char *dot = strrchr(slash, '.');
    if (!dot || dot[1] == '\0') {
        return ASSETS_KEY_NOT_ASSET;
    }
    const _assets_extension_t *row = nullptr;
    for (const _assets_extension_t &candidate : _assets_extensions) {
        if (strcmp(dot + 1, candidate.extension) == 0) {
            row = &candidate;
            break;
        }
    }
    if (!row) {
        return ASSETS_KEY_NOT_ASSET;
    }
    size_t length = row->keep_extension ? strlen(relative_path) : static_cast<size_t>(dot - relative_path);
    if (length > ASSETS_KEY_MAX) {
        return ASSETS_KEY_TOO_LONG;
    }
    memcpy(key_out, relative_path, length);
    key_out[length] = '\0';
    if (_key_path_climbs(key_out)) {
        return ASSETS_KEY_UNSAFE;
    }
    key_out[slash - relative_path] = ':';
    *kind_out = row->kind;
    return ASSETS_KEY_OK;
}

bool assets_folder_load(const char *path) {
    return _folder_load(path, false);
}

bool assets_folder_load_outside(const char *path) {
    return _folder_load(path, true);
}

bool assets_folder_unload(const char *path) {
    if (!path || !g_assets.initialised.load()) {
        return false;
    }
    thread_mutex_lock(&g_assets.mutex);
    ptrdiff_t index = _folder_find(path);
    if (index < 0) {
        thread_mutex_unlock(&g_assets.mutex);
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Cannot unload unknown assets folder '%s'", path);
        return false;
    }
    mem_free(g_assets.folders[index].path);
    memmove(g_assets.folders + index, g_assets.folders + index + 1,
            (g_assets.folder_count - static_cast<size_t>(index) - 1) * sizeof(assets_folder_t));
    g_assets.folder_count--;
    logger_log(LOG_INFO, ASSETS_LOG_TAG, "Unregistered assets folder '%s'", path);
    bool ok = true;
    if (!g_assets.shutting_down.load()) {
        ok = _reload_locked();
    }
    thread_mutex_unlock(&g_assets.mutex);
    _assets_retired_wait();
    return ok;
}

bool assets_reload(void) {
    if (!g_assets.initialised.load()) {
        return false;
    }
    if (g_assets.shutting_down.load()) {
        return true;
    }
    thread_mutex_lock(&g_assets.mutex);
    bool ok = _reload_locked();
    thread_mutex_unlock(&g_assets.mutex);
    _assets_retired_wait();
    return ok;
}
