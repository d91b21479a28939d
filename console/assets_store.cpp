// Asset store entries: storing files by kind, deep-merging JSON documents, retiring replaced content and
// computing the store version. Every function here runs with the store mutex held.
//
// Retiring: content replaced after readers may have looked it up goes to deferred reclamation at once. That
// is safe while the entry still points at it, because the mutex is held: a reader that starts after the
// deferral must take the mutex to find the entry and then finds the new content (or none), and the readers
// that looked the old content up before are inside read sections that the free waits for.
#include "console/assets_internal.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include "rapidjson/error/en.h"
#include "rapidjson/writer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

// Longest wait of a load run for what it replaced (see _assets_retired_wait).
constexpr uint32_t RETIRED_WAIT_MS_MAX = 1000;

// Deferred frees of replaced content that have not run yet.
std::atomic<uint64_t> _retired_in_flight{0};

void _json_free_deferred(void *doc) {
    json_document_destroy(static_cast<assets_json_doc_t *>(doc));
    _retired_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

void _bytes_free_deferred(void *bytes) {
    free(bytes);
    _retired_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

// Hands replaced content to deferred reclamation, counted until its free has run.
void _retire_deferred(reclaim_free_fn fn, void *content) {
    _retired_in_flight.fetch_add(1, std::memory_order_acq_rel);
    if (!reclaim_defer(fn, content)) {
        _retired_in_flight.fetch_sub(1, std::memory_order_acq_rel); // left allocated, see _retire_json
    }
}

// Gives up a document that has been replaced: freed at once when it was made in the current run (no
// reader can hold it), else once every read section that may hold it has ended. Should that deferral fail,
// the document is left allocated: leaking it is safe, freeing it under a reader is not.
void _retire_json(assets_entry_t *entry) {
    assets_json_doc_t *doc = entry->json;
    entry->json = nullptr;
    if (!doc) {
        return;
    }
    if (entry->content_run == g_assets.run) {
        json_document_destroy(doc);
        return;
    }
    _retire_deferred(_json_free_deferred, doc);
}

void _retire_bytes(assets_entry_t *entry) {
    char *bytes = entry->bytes;
    entry->bytes = nullptr;
    if (!bytes) {
        return;
    }
    if (entry->content_run == g_assets.run) {
        free(bytes);
        return;
    }
    _retire_deferred(_bytes_free_deferred, bytes);
}

void _entry_free(assets_entry_t *entry) {
    _retire_json(entry);
    _retire_bytes(entry);
    mem_free(entry->source_file);
    mem_free(entry);
}

// Finds the entry of (kind, key) or appends a new one; null (with an error) when memory runs out.
assets_entry_t *_entry_find_or_create(asset_kind_t kind, const char *key) {
    if (assets_entry_t *found = _assets_entry_find(kind, key)) {
        return found;
    }
    auto *entry = static_cast<assets_entry_t *>(mem_calloc_q(1, sizeof(assets_entry_t)));
    if (!entry) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for asset '%s'", key);
        return nullptr;
    }
    string_copy(entry->key, key, sizeof(entry->key));
    entry->lookup_key[0] = _assets_type_chars[kind];
    entry->lookup_key[1] = '|';
    string_copy(entry->lookup_key + 2, key, sizeof(entry->lookup_key) - 2);
    entry->kind = kind;
    entry->content_run = g_assets.run;
    try {
        g_assets.order.reserve(g_assets.order.size() + 1);
        g_assets.table.emplace(std::string_view(entry->lookup_key), entry);
        g_assets.order.push_back(entry);
    } catch (...) {
        g_assets.table.erase(std::string_view(entry->lookup_key));
        mem_free(entry);
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for asset '%s'", key);
        return nullptr;
    }
    g_assets.count++;
    return entry;
}

// Replaces the entry's source file with a copy of path; false when the copy cannot be made.
bool _entry_source_set(assets_entry_t *entry, const char *path) {
    char *copy = string_duplicate_alloc(path);
    if (!copy) {
        return false;
    }
    mem_free(entry->source_file);
    entry->source_file = copy;
    return true;
}

// Deep merge of the source object into the destination object, key by key in source order: two objects
// merge recursively; in append mode two arrays join (copies of the source elements go to the end);
// anything else takes a copy of the source value, in place of the first destination pair of that key
// (later pairs of the key are removed) or appended at the end when the destination lacks the key.
bool _json_merge(json_value_t &dst, const json_value_t &src, json_allocator_t &alloc, bool append) {
    for (auto m = src.MemberBegin(); m != src.MemberEnd(); ++m) {
        auto d = dst.FindMember(m->name);
        if (d != dst.MemberEnd() && d->value.IsObject() && m->value.IsObject()) {
            if (!_json_merge(d->value, m->value, alloc, append)) {
                return false;
            }
        } else if (append && d != dst.MemberEnd() && d->value.IsArray() && m->value.IsArray()) {
            for (const json_value_t &element : m->value.GetArray()) {
                d->value.PushBack(json_value_t(element, alloc), alloc);
            }
        } else if (d != dst.MemberEnd()) {
            // The first pair keeps its place and takes the new value; later pairs of that key go.
            d->value.CopyFrom(m->value, alloc);
            rapidjson::SizeType index = static_cast<rapidjson::SizeType>(d - dst.MemberBegin()) + 1;
            while (index < dst.MemberCount()) {
                auto later = dst.MemberBegin() + index;
                if (later->name == m->name) {
                    dst.EraseMember(later);
                } else {
                    index++;
                }
            }
        } else {
            dst.AddMember(json_value_t(m->name, alloc), json_value_t(m->value, alloc), alloc);
        }
    }
    return true;
}

// True when the root's first "replace" member is the boolean false: arrays are then appended.
bool _json_append_mode(const json_value_t &root) {
    auto m = root.FindMember("replace");
    return m != root.MemberEnd() && m->value.IsBool() && !m->value.GetBool();
}

// Size and hash of the entry from the compact serialisation of its document; left as they were when
// the document cannot be serialised.
void _entry_json_measure(assets_entry_t *entry) {
    size_t size = 0;
    char *text = _assets_json_serialise_alloc(entry->json, &size);
    if (!text) {
        return;
    }
    entry->size = size;
    entry->content_hash = _assets_fnv1a64(text, size);
    mem_free(text);
}

} // namespace

void _assets_store_bytes_release(assets_entry_t *entry) {
    char *bytes = entry->bytes;
    entry->bytes = nullptr;
    entry->size = 0;
    if (bytes) {
        _retire_deferred(_bytes_free_deferred, bytes);
    }
}

uint64_t _assets_fnv1a64(const void *data, size_t size) {
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t h = FNV_OFFSET_BASIS;
    for (size_t i = 0; i < size; i++) {
        h ^= p[i];
        h *= FNV_PRIME;
    }
    return h;
}

assets_entry_t *_assets_entry_find(asset_kind_t kind, const char *key) {
    if (!key || kind < 0 || kind >= ASSET_KIND_COUNT) {
        return nullptr;
    }
    size_t length = string_length(key);
    if (length > ASSETS_KEY_MAX) {
        return nullptr;
    }
    char lookup[ASSETS_KEY_MAX + 3];
    lookup[0] = _assets_type_chars[kind];
    lookup[1] = '|';
    memcpy(lookup + 2, key, length);
    auto found = g_assets.table.find(std::string_view(lookup, length + 2));
    return found == g_assets.table.end() ? nullptr : found->second;
}

bool _assets_store_blob(const char *key, asset_kind_t kind, const char *path, char *bytes, size_t size, bool outside) {
    assets_entry_t *entry = _entry_find_or_create(kind, key);
    if (!entry) {
        free(bytes);
        return false;
    }
    if (entry->source_file) {
        logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Asset '%s' overridden by '%s'", key, path);
    }
    if (!_entry_source_set(entry, path)) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for asset '%s'", key);
        free(bytes);
        return false;
    }
    _retire_bytes(entry);
    entry->bytes = bytes;
    entry->size = size;
    entry->content_hash = _assets_fnv1a64(bytes, size);
    entry->outside = outside;
    entry->content_run = g_assets.run;
    return true;
}

bool _assets_store_json(const char *key, const char *path, const char *bytes, size_t size, bool outside) {
    size_t deep_at = 0;
    if (!json_depth_ok(bytes, size, &deep_at)) {
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Failed to parse asset '%s': %s (at byte %zu)", path, "nesting too deep",
                   deep_at);
        return false;
    }
    auto *parsed = json_document_create();
    if (!parsed) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for asset '%s'", key);
        return false;
    }
    parsed->Parse<rapidjson::kParseDefaultFlags>(bytes, size);
    if (parsed->HasParseError()) {
        const char *message = rapidjson::GetParseError_En(parsed->GetParseError());
        logger_log(LOG_WARN, ASSETS_LOG_TAG, "Failed to parse asset '%s': %s (at byte %zu)", path,
                   message && *message ? message : "unknown error", parsed->GetErrorOffset());
        json_document_destroy(parsed);
        return false;
    }

    assets_entry_t *entry = _entry_find_or_create(ASSET_KIND_JSON, key);
    if (!entry) {
        json_document_destroy(parsed);
        return false;
    }

    if (entry->json && entry->json->IsObject() && parsed->IsObject()) {
        // A document readers may already hold is never changed: merge into a copy and retire the old.
        assets_json_doc_t *target = entry->json;
        if (entry->content_run != g_assets.run) {
            target = json_document_create();
            if (!target) {
                logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to copy the JSON document of '%s'", path);
                json_document_destroy(parsed);
                return false;
            }
            target->CopyFrom(*entry->json, target->GetAllocator());
        }
        bool merged = _json_merge(*target, *parsed, target->GetAllocator(), _json_append_mode(*parsed));
        if (target != entry->json) {
            _retire_json(entry);
            entry->json = target;
            entry->content_run = g_assets.run;
        }
        json_document_destroy(parsed);
        if (!merged) {
            logger_log(LOG_WARN, ASSETS_LOG_TAG, "Failed to merge '%s' into asset '%s'", path, key);
            return false;
        }
        entry->outside = entry->outside || outside;
        logger_log(LOG_DEBUG, ASSETS_LOG_TAG, "Merged '%s' into asset '%s'", path, key);
    } else {
        // The parsed document becomes the entry's own; it is mutable like any other.
        _retire_json(entry);
        entry->json = parsed;
        entry->content_run = g_assets.run;
        entry->outside = outside;
    }

    if (!_entry_source_set(entry, path)) {
        logger_log(LOG_ERROR, ASSETS_LOG_TAG, "Failed to allocate memory for asset '%s'", key);
        return false;
    }
    _entry_json_measure(entry);
    return true;
}

void _assets_store_clear(void) {
    for (assets_entry_t *entry : g_assets.order) {
        _entry_free(entry);
    }
    g_assets.table.clear();
    g_assets.order.clear();
    g_assets.count = 0;
    g_assets.version = 0;
}

void _assets_store_free_all(void) {
    _assets_store_clear();
    std::unordered_map<std::string_view, assets_entry_t *>().swap(g_assets.table);
    std::vector<assets_entry_t *>().swap(g_assets.order);
}

void _assets_retired_wait(void) {
    if (reclaim_read_held()) {
        return; // the caller's own section holds them
    }
    for (uint32_t waited = 0; _retired_in_flight.load(std::memory_order_acquire) > 0 && waited < RETIRED_WAIT_MS_MAX;
         ++waited) {
        thread_sleep_ms(1);
    }
}

void _assets_version_recompute(void) {
    uint64_t version = 0;
    for (const assets_entry_t *entry : g_assets.order) {
        uint64_t h = _assets_fnv1a64(entry->lookup_key, strlen(entry->lookup_key));
        h ^= entry->content_hash;
        version += rand_splitmix64_mix(h);
    }
    g_assets.version = version;
}

char *_assets_json_serialise_alloc(const assets_json_doc_t *doc, size_t *size_out) {
    *size_out = 0;
    if (!doc) {
        return nullptr;
    }
    try {
        json_string_buffer_t buffer(&json_allocator);
        rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
            buffer, &json_allocator);
        if (!doc->Accept(writer)) {
            return nullptr;
        }
        size_t size = buffer.GetSize();
        auto *text = static_cast<char *>(mem_alloc_q(size + 1));
        if (!text) {
            return nullptr;
        }
        memcpy(text, buffer.GetString(), size);
        text[size] = '\0';
        *size_out = size;
        return text;
    } catch (...) {
        return nullptr;
    }
}
