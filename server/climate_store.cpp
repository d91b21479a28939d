#include "server/climate_store.h"

#include "content/climates.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclog.h"
#include "server/save_file.h"
#include "world/climate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const char *const _TAG = "ClimateStore";
const char *const _FILE_NAME = "climate.hmr";
const uint8_t _LOG_TAG[4] = {0x43, 0x4C, 0x01, 0x20};
constexpr uint32_t _PALETTE_MAX = 255;
// Regions a temperature blend remembers.
constexpr uint32_t _BLEND_REGIONS = 4;

struct _region_t {
    uint16_t cells[CLIMATE_STORE_REGION_CELLS];
};

uint64_t _region_key(int32_t region_x, int32_t region_z) {
    return static_cast<uint64_t>(static_cast<uint32_t>(region_x)) << 32 | static_cast<uint32_t>(region_z);
}

void _record_key(int32_t region_x, int32_t region_z, uint32_t key[3]) {
    key[0] = static_cast<uint32_t>(region_x);
    key[1] = 0;
    key[2] = static_cast<uint32_t>(region_z);
}

} // namespace

struct climate_store_t {
    reclog_t *log;
    std::string path; // of the log's file
    int open_error;   // why the log could not be opened (errno), 0 when it is open
    thread_mutex_t mutex;
    std::unordered_map<uint64_t, _region_t *> regions;
    // Regions whose save failed (their log was read-only or its write failed), by key: written once the log takes
    // saves again. Guarded by the mutex.
    std::vector<uint64_t> unsaved;
};

namespace {

// Walks a region payload; with cells, also fills them (each palette id looked up in the climate registry). False
// when the payload is empty or a palette entry or the cell bytes run past its end.
bool _payload_walk(const uint8_t *bytes, uint64_t size, uint16_t *cells) {
    if (!bytes || size == 0) {
        return false;
    }
    uint32_t count = bytes[0];
    uint64_t at = 1;
    uint16_t indices[_PALETTE_MAX] = {};
    char id[512];
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 2) {
            return false;
        }
        uint32_t length = static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8;
        at += 2;
        if (size - at < length) {
            return false;
        }
        // An id that cannot be a climate id (empty or longer than any key) reads as the default climate.
        if (cells && length > 0 && length < sizeof(id)) {
            memcpy(id, bytes + at, length);
            id[length] = '\0';
            indices[i] = climates_id_get(id);
        }
        at += length;
    }
    if (size - at < CLIMATE_STORE_REGION_CELLS) {
        return false;
    }
    for (uint32_t c = 0; cells && c < CLIMATE_STORE_REGION_CELLS; ++c) {
        uint32_t entry = bytes[at + c];
        cells[c] = entry < count ? indices[entry] : 0;
    }
    return true;
}

// Why a record of the climate log does not decode, or null when it does: its payload must be the bytes that were
// saved (the record's hash) and read as a region.
const char *_record_why(const void *payload, uint32_t size, uint64_t hash, uint16_t *cells) {
    if (reclog_hash(payload, size) != hash) {
        return "its bytes differ from those saved";
    }
    if (!_payload_walk(static_cast<const uint8_t *>(payload), size, cells)) {
        return "it does not read as a climate region";
    }
    return nullptr;
}

void _region_what(const uint32_t key[3], char *what, size_t capacity) {
    snprintf(what, capacity, "climate region (%d, %d)", static_cast<int32_t>(key[0]), static_cast<int32_t>(key[2]));
}

// A compaction's check of each record it copies.
const char *_record_check(const uint32_t *, const void *payload, uint32_t size, uint64_t hash, uint32_t, void *) {
    return _record_why(payload, size, hash, nullptr);
}

// A record the compaction's check refused: kept aside (or left in the file), told here.
void _record_told(const char *path, const uint32_t *key, const char *why, uint64_t bytes, const char *kept, void *) {
    char what[64];
    _region_what(key, what, sizeof(what));
    save_file_record_damaged(_TAG, path, what, why, bytes, kept, "computing the region again when it is next needed");
}

const char *const _UNSAVED_WHAT = "changes to its climate regions are";

// The log turned read-only during the session: told at once, and named at the stop unless it comes back.
void _read_only_told(const char *path, int error, void *) {
    save_file_unsaved(_TAG, path, error, _UNSAVED_WHAT);
}

// A compaction made the log writable again: the regions it could not take are written by the next
// climate_store_compact_if_due or climate_store_final_save.
void _writable_told(const char *path, void *) {
    save_file_saved_again(_TAG, path, _UNSAVED_WHAT);
}

} // namespace

bool climate_store_payload_read(const uint8_t *bytes, uint64_t size, uint16_t cells[CLIMATE_STORE_REGION_CELLS]) {
    return cells && _payload_walk(bytes, size, cells);
}

uint8_t *climate_store_payload_write_alloc(const uint16_t cells[CLIMATE_STORE_REGION_CELLS], uint64_t *out_size) {
    if (!cells || !out_size) {
        return nullptr;
    }
    uint16_t palette[_PALETTE_MAX];
    const char *ids[_PALETTE_MAX];
    uint32_t count = 0;
    uint8_t cell_entries[CLIMATE_STORE_REGION_CELLS];
    uint64_t size = 1 + CLIMATE_STORE_REGION_CELLS;
    for (uint32_t c = 0; c < CLIMATE_STORE_REGION_CELLS; ++c) {
        uint16_t climate = cells[c];
        uint32_t entry = 0;
        while (entry < count && palette[entry] != climate) {
            ++entry;
        }
        if (entry == count) {
            if (count == _PALETTE_MAX) {
                entry = 0;
            } else {
                const climate_def_t *def = climates_def_by_id(climate);
                const char *id = def && def->id ? def->id : "";
                palette[count] = climate;
                ids[count] = id;
                size += 2 + strlen(id);
                ++count;
            }
        }
        cell_entries[c] = static_cast<uint8_t>(entry);
    }
    uint8_t *bytes = static_cast<uint8_t *>(mem_alloc(size));
    if (!bytes) {
        return nullptr;
    }
    bytes[0] = static_cast<uint8_t>(count);
    uint64_t at = 1;
    for (uint32_t i = 0; i < count; ++i) {
        size_t length = strlen(ids[i]);
        bytes[at] = static_cast<uint8_t>(length & 0xFF);
        bytes[at + 1] = static_cast<uint8_t>(length >> 8);
        memcpy(bytes + at + 2, ids[i], length);
        at += 2 + length;
    }
    memcpy(bytes + at, cell_entries, CLIMATE_STORE_REGION_CELLS);
    *out_size = size;
    return bytes;
}

namespace {

// Saves a region's record; false when it was not written (no memory, or the log refused it).
bool _region_save(climate_store_t *store, int32_t region_x, int32_t region_z, const uint16_t *cells) {
    uint32_t key[3];
    _record_key(region_x, region_z, key);
    uint64_t size = 0;
    uint8_t *payload = climate_store_payload_write_alloc(cells, &size);
    const bool saved = payload && reclog_save(store->log, key, payload, static_cast<uint32_t>(size),
                                              reclog_hash(payload, size), static_cast<uint32_t>(size));
    mem_free(payload);
    return saved;
}

// Reads the region from the log or computes (and saves) it; null when memory runs out.
_region_t *_region_make(climate_store_t *store, climate_map_t *map, int32_t region_x, int32_t region_z) {
    _region_t *region = static_cast<_region_t *>(mem_alloc(sizeof(_region_t)));
    if (!region) {
        return nullptr;
    }
    uint32_t key[3];
    _record_key(region_x, region_z, key);
    if (store->log) {
        reclog_record_info_t info;
        uint8_t *payload = static_cast<uint8_t *>(reclog_record_load_alloc(store->log, key, &info));
        const char *why = payload ? _record_why(payload, info.size, info.hash, region->cells) : nullptr;
        mem_free(payload);
        if (payload && !why) {
            return region;
        }
        // Kept aside and told before the computed region is saved over it.
        char *kept = nullptr;
        if (why && reclog_record_keep(store->log, key, info.offset, &kept) != RECLOG_KEEP_GONE) {
            char what[64];
            _region_what(key, what, sizeof(what));
            save_file_record_damaged(_TAG, store->path.c_str(), what, why, RECLOG_RECORD_HEADER_SIZE + info.size, kept,
                                     "computing the region again");
            free(kept);
        }
    }
    for (int32_t j = 0; j < CLIMATE_STORE_REGION_SIZE; ++j) {
        for (int32_t i = 0; i < CLIMATE_STORE_REGION_SIZE; ++i) {
            region->cells[i + CLIMATE_STORE_REGION_SIZE * j] = climate_map_select(
                map, CLIMATE_STORE_REGION_SIZE * region_x + i, CLIMATE_STORE_REGION_SIZE * region_z + j);
        }
    }
    if (store->log && !_region_save(store, region_x, region_z, region->cells)) {
        // Kept in memory like every region; written once the log takes saves again.
        thread_mutex_lock(&store->mutex);
        try {
            store->unsaved.push_back(_region_key(region_x, region_z));
        } catch (...) {
        }
        thread_mutex_unlock(&store->mutex);
    }
    return region;
}

// Writes the regions whose saves failed, once the log takes saves again; those that fail again stay listed.
// True when none is left unsaved.
bool _unsaved_write(climate_store_t *store) {
    if (!store->log) {
        return true;
    }
    std::vector<uint64_t> keys;
    thread_mutex_lock(&store->mutex);
    if (reclog_writable(store->log)) {
        keys.swap(store->unsaved);
    }
    const bool waiting = !store->unsaved.empty();
    thread_mutex_unlock(&store->mutex);
    std::vector<uint64_t> failed;
    for (uint64_t key : keys) {
        const int32_t region_x = static_cast<int32_t>(static_cast<uint32_t>(key >> 32));
        const int32_t region_z = static_cast<int32_t>(static_cast<uint32_t>(key));
        thread_mutex_lock(&store->mutex);
        auto found = store->regions.find(key);
        const _region_t *region = found != store->regions.end() ? found->second : nullptr;
        thread_mutex_unlock(&store->mutex);
        // A region not in the table yet (its thread has still to insert it) waits for the next call.
        if (!region || !_region_save(store, region_x, region_z, region->cells)) {
            failed.push_back(key);
        }
    }
    if (failed.empty()) {
        return !waiting;
    }
    thread_mutex_lock(&store->mutex);
    try {
        store->unsaved.insert(store->unsaved.end(), failed.begin(), failed.end());
    } catch (...) {
    }
    thread_mutex_unlock(&store->mutex);
    return false;
}

// What one temperature blend remembers of the regions it looked up.
struct _blend_t {
    climate_store_t *store;
    climate_map_t *map;
    uint64_t keys[_BLEND_REGIONS];
    const uint16_t *cells[_BLEND_REGIONS];
    uint32_t count;
};

uint16_t _blend_lookup(void *user, int32_t cell_x, int32_t cell_z) {
    _blend_t *blend = static_cast<_blend_t *>(user);
    int32_t region_x = cell_x >> 5;
    int32_t region_z = cell_z >> 5;
    uint64_t key = _region_key(region_x, region_z);
    const uint16_t *cells = nullptr;
    for (uint32_t i = 0; i < blend->count; ++i) {
        if (blend->keys[i] == key) {
            cells = blend->cells[i];
            break;
        }
    }
    if (!cells) {
        cells = climate_store_region_get(blend->store, blend->map, region_x, region_z);
        if (!cells) {
            return climate_map_select(blend->map, cell_x, cell_z);
        }
        if (blend->count < _BLEND_REGIONS) {
            blend->keys[blend->count] = key;
            blend->cells[blend->count] = cells;
            ++blend->count;
        }
    }
    int32_t local_x = cell_x - CLIMATE_STORE_REGION_SIZE * region_x;
    int32_t local_z = cell_z - CLIMATE_STORE_REGION_SIZE * region_z;
    return cells[local_x + CLIMATE_STORE_REGION_SIZE * local_z];
}

} // namespace

climate_store_t *climate_store_create(const char *folder) {
    if (!folder) {
        return nullptr;
    }
    void *block = mem_alloc(sizeof(climate_store_t));
    if (!block) {
        return nullptr;
    }
    climate_store_t *store = new (block) climate_store_t();
    if (!thread_mutex_init(&store->mutex)) {
        store->~climate_store_t();
        mem_free(block);
        return nullptr;
    }
    char *path = file_path_join_alloc(folder, _FILE_NAME);
    if (path) {
        reclog_options_t options = {};
        options.tag = _LOG_TAG;
        options.tag_length = sizeof(_LOG_TAG);
        options.start_fresh = 1;
        options.keep_unknown = 1;
        options.check = _record_check;
        options.damaged = _record_told;
        options.read_only = _read_only_told;
        options.writable = _writable_told;
        store->path = path;
        errno = 0;
        store->log = reclog_create(path, &options);
        store->open_error = store->log ? 0 : (errno ? errno : EIO);
        const char *kept = nullptr;
        bool whole = false;
        if (uint64_t damaged = reclog_damage_found(store->log, &kept, &whole)) {
            if (whole) {
                save_file_damage_notice(path, kept, "starting it afresh");
            } else if (*kept) {
                save_file_notice("Damaged file '%s': its %llu damaged bytes kept as '%s' and cut out; using its "
                                 "intact regions",
                                 path, static_cast<unsigned long long>(damaged), kept);
            } else {
                save_file_notice("Damaged file '%s' left as it is (%llu damaged bytes); using its intact regions", path,
                                 static_cast<unsigned long long>(damaged));
            }
        }
        if (!store->log) {
            logger_log(LOG_WARN, _TAG, "Could not open '%s'; climate cells run without persistence", path);
        }
        free(path);
    } else {
        store->open_error = ENOMEM;
    }
    return store;
}

int climate_store_file_error(const climate_store_t *store) {
    return store ? store->open_error : 0;
}

void climate_store_destroy(climate_store_t *store) {
    if (!store) {
        return;
    }
    reclog_destroy(store->log);
    for (auto &entry : store->regions) {
        mem_free(entry.second);
    }
    thread_mutex_destroy(&store->mutex);
    store->~climate_store_t();
    mem_free(store);
}

bool climate_store_compact_if_due(climate_store_t *store) {
    if (!store) {
        return false;
    }
    const bool compacted = reclog_compact_due(store->log) && reclog_compact(store->log);
    _unsaved_write(store);
    return compacted;
}

bool climate_store_final_save(climate_store_t *store) {
    if (!store || !store->log) {
        return true;
    }
    if (!reclog_writable(store->log)) {
        reclog_compact(store->log);
    }
    return _unsaved_write(store);
}

const uint16_t *climate_store_region_get(climate_store_t *store, climate_map_t *map, int32_t region_x,
                                         int32_t region_z) {
    if (!store || !map) {
        return nullptr;
    }
    uint64_t key = _region_key(region_x, region_z);
    thread_mutex_lock(&store->mutex);
    auto found = store->regions.find(key);
    _region_t *known = found != store->regions.end() ? found->second : nullptr;
    thread_mutex_unlock(&store->mutex);
    if (known) {
        return known->cells;
    }
    _region_t *region = _region_make(store, map, region_x, region_z);
    if (!region) {
        return nullptr;
    }
    thread_mutex_lock(&store->mutex);
    _region_t *kept = region;
    try {
        auto inserted = store->regions.emplace(key, region);
        kept = inserted.first->second;
    } catch (...) {
        kept = nullptr;
    }
    thread_mutex_unlock(&store->mutex);
    if (kept != region) {
        // Another thread inserted the region first (or the table could not grow): keep one copy.
        mem_free(region);
    }
    return kept ? kept->cells : nullptr;
}

uint16_t climate_store_cell_get(climate_store_t *store, climate_map_t *map, int32_t cell_x, int32_t cell_z) {
    int32_t region_x = cell_x >> 5;
    int32_t region_z = cell_z >> 5;
    const uint16_t *cells = climate_store_region_get(store, map, region_x, region_z);
    if (!cells) {
        return climate_map_select(map, cell_x, cell_z);
    }
    int32_t local_x = cell_x - CLIMATE_STORE_REGION_SIZE * region_x;
    int32_t local_z = cell_z - CLIMATE_STORE_REGION_SIZE * region_z;
    return cells[local_x + CLIMATE_STORE_REGION_SIZE * local_z];
}

float climate_store_temperature_offset(climate_store_t *store, climate_map_t *map, int32_t x, int32_t z) {
    if (climate_map_empty(map)) {
        return 0.0f;
    }
    _blend_t blend = {};
    blend.store = store;
    blend.map = map;
    return climate_temperature_offset(_blend_lookup, &blend, x, z);
}
