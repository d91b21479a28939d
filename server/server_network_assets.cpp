// The server's asset bundles: what the asset store holds, as the clients cache it, and the checksum of the
// whole set that the ready status announces.
#include "server/server_network_internal.h"

#include "console/assets.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include <cstring>

namespace {

constexpr uint32_t _BUNDLES_FIRST = 64;

// Writes the bundle name of the asset; false when it has none.
bool _bundle_name(const assets_entry_view_t *view, char *out, size_t capacity) {
    const char *colon = view->key ? string_find_char(view->key, ':') : nullptr;
    if (!colon) {
        return false;
    }
    size_t key_length = string_length(view->key);
    const char *extension = "";
    if (view->kind != ASSET_KIND_SHADER) {
        const char *source = view->source_file;
        if (!source || !source[0]) {
            return false;
        }
        const char *base = source;
        for (const char *c = source; *c; ++c) {
            if (*c == '/' || *c == '\\') {
                base = c + 1;
            }
        }
        const char *dot = nullptr;
        for (const char *c = base; *c; ++c) {
            if (*c == '.') {
                dot = c;
            }
        }
        if (!dot) {
            return false;
        }
        extension = dot;
    }
    if (key_length + string_length(extension) >= capacity) {
        return false;
    }
    memcpy(out, view->key, key_length + 1);
    out[colon - view->key] = '/';
    string_concat(out, extension, capacity);
    return true;
}

bool _server_assets_collect(const assets_entry_view_t *view, void *user) {
    server_asset_collection_t *collection = static_cast<server_asset_collection_t *>(user);
    if (collection->failed) {
        return true;
    }
    if (collection->count == collection->capacity) {
        uint32_t capacity = collection->capacity ? collection->capacity * 2 : _BUNDLES_FIRST;
        auto *bundles = static_cast<server_asset_bundle_t *>(
            mem_realloc(collection->bundles, capacity * sizeof(server_asset_bundle_t)));
        if (!bundles) {
            collection->failed = 1;
            return true;
        }
        collection->bundles = bundles;
        collection->capacity = capacity;
    }
    server_asset_bundle_t &bundle = collection->bundles[collection->count];
    memset(&bundle, 0, sizeof(bundle));
    if (!_bundle_name(view, bundle.name, sizeof(bundle.name))) {
        logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Asset '%s' has no bundle name, not streamed",
                   view->key ? view->key : "");
        return true;
    }
    string_copy(bundle.key, view->key, sizeof(bundle.key));
    bundle.kind = view->kind;
    bundle.content_hash = view->content_hash;
    bundle.bundle_key = net_asset_bundle_key(bundle.name, bundle.content_hash);
    collection->checksum += bundle.bundle_key;
    ++collection->count;
    return true;
}

} // namespace

bool _server_assets_collect_all(server_asset_collection_t *out) {
    memset(out, 0, sizeof(*out));
    assets_iterate(_server_assets_collect, out);
    if (out->failed) {
        mem_free(out->bundles);
        memset(out, 0, sizeof(*out));
        return false;
    }
    return true;
}

uint64_t _server_assets_checksum(server_network_t *network) {
    uint64_t version = assets_version();
    thread_mutex_lock(&network->mutex);
    bool cached = version != 0 && version == network->asset_version;
    uint64_t checksum = network->asset_checksum;
    thread_mutex_unlock(&network->mutex);
    if (cached) {
        return checksum;
    }
    server_asset_collection_t collection;
    if (!_server_assets_collect_all(&collection)) {
        return 0;
    }
    mem_free(collection.bundles);
    thread_mutex_lock(&network->mutex);
    network->asset_version = version;
    network->asset_checksum = collection.checksum;
    thread_mutex_unlock(&network->mutex);
    return collection.checksum;
}
