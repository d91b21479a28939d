// The LOD disk store: the list of per-dimension record logs behind one mutex, and saving, loading and indexing
// through them.
#include "render/lod_disk.h"

#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclog.h"
#include "net/compress.h"
#include "render/lod_cache.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t _PATH_MAX = 512;
constexpr uint32_t _SYNC_INTERVAL = 64;
constexpr uint32_t _LIST_FIRST = 4;

// One entry for each dimension whose log was opened or failed to open. Entries stay until the
// store closes, which is what keeps a failed open from being tried again.
struct _log_entry_t {
    uint16_t dimension;
    reclog_t *log; // null when its open failed
    uint8_t failed;
};

// Read and written only under g_mutex. The logs array can move when it grows, so callers keep the
// reclog_t pointer and not a pointer to an entry.
struct _store_t {
    bool open;
    char dir[_PATH_MAX];
    uint64_t budget;
    _log_entry_t *logs;
    uint32_t count;
    uint32_t capacity;
    uint32_t in_flight; // calls using a log outside the mutex
};

thread_mutex_t g_mutex = {PTHREAD_MUTEX_INITIALIZER};
// Signalled when in_flight falls to 0; r_lod_disk_close waits on it.
thread_cond_t g_idle = {PTHREAD_COND_INITIALIZER};
_store_t g_store;

// The header tag of a dimension's file: {u16 8, u16 dimension, u32 64, u16 0x0601}.
void _tag_of(uint16_t dimension, uint8_t out[10]) {
    const uint16_t a = 8;
    const uint32_t b = 64;
    const uint16_t c = 0x0601;
    // The fields are copied in the host's byte order. On a little-endian machine dimension 3 gives
    // 08 00 03 00 40 00 00 00 01 06.
    memcpy(out, &a, 2);
    memcpy(out + 2, &dimension, 2);
    memcpy(out + 4, &b, 4);
    memcpy(out + 8, &c, 2);
}

// Negative coordinates wrap to large unsigned values, -1 to 0xFFFFFFFF, and _ld_collect_visit
// casts them back.
void _key_of(chunk_pos_t pos, uint32_t key[3]) {
    key[0] = static_cast<uint32_t>(pos.x);
    key[1] = static_cast<uint32_t>(pos.y);
    key[2] = static_cast<uint32_t>(pos.z);
}

// The dimension's log, opened on first use; null when the store is closed or the log unusable. A returned log
// counts as in flight until _ld_log_done.
reclog_t *_ld_log_get(uint16_t dimension) {
    // The mutex stays held through the file open below, so two threads asking for a new dimension
    // at once cannot open its file twice. Calls for other dimensions wait meanwhile.
    thread_mutex_lock(&g_mutex);
    if (!g_store.open) {
        thread_mutex_unlock(&g_mutex);
        return nullptr;
    }
    for (uint32_t i = 0; i < g_store.count; ++i) {
        if (g_store.logs[i].dimension == dimension) {
            reclog_t *log = g_store.logs[i].log;
            // Counted before the mutex is released; otherwise a close could destroy the log
            // between this return and the caller's first use.
            g_store.in_flight += log != nullptr ? 1 : 0;
            thread_mutex_unlock(&g_mutex);
            return log;
        }
    }
    // Room in the list is made before the log is opened, so an opened log is sure to have a slot.
    // A failure here leaves no entry, and the next call tries again.
    if (g_store.count == g_store.capacity) {
        // The capacity goes 4, 8, 16 and so on.
        const uint32_t grown = g_store.capacity == 0 ? _LIST_FIRST : 2 * g_store.capacity;
        auto *logs = static_cast<_log_entry_t *>(mem_realloc_q(g_store.logs, sizeof(_log_entry_t) * grown));
        if (logs == nullptr) {
            thread_mutex_unlock(&g_mutex);
            return nullptr;
        }
        g_store.logs = logs;
        g_store.capacity = grown;
    }
    char path[_PATH_MAX];
    const int length = snprintf(path, sizeof path, "%s/%u.hml", g_store.dir, static_cast<unsigned>(dimension));
    // A name that was cut short is not used, since it could point to another file.
    if (length < 0 || static_cast<size_t>(length) >= _PATH_MAX) {
        thread_mutex_unlock(&g_mutex);
        return nullptr;
    }
    uint8_t tag[10];
    _tag_of(dimension, tag);
    reclog_options_t options{};
    options.tag = tag;
    options.tag_length = sizeof tag;
    options.size_budget = g_store.budget;
    options.sync_interval = _SYNC_INTERVAL;
    options.start_fresh = 1;
    reclog_t *log = reclog_create(path, &options);
    // A failed open is entered too, with a null log, so later calls find it in the search above
    // and return null without another attempt or warning.
    g_store.logs[g_store.count++] = {dimension, log, static_cast<uint8_t>(log == nullptr)};
    if (log == nullptr) {
        logger_log(LOG_WARN, "Renderer", "LOD disk cache '%s' unusable; persistence off for dim %u", path,
                   static_cast<unsigned>(dimension));
    } else {
        ++g_store.in_flight;
    }
    thread_mutex_unlock(&g_mutex);
    return log;
}

void _ld_log_done(void) {
    thread_mutex_lock(&g_mutex);
    if (--g_store.in_flight == 0) {
        thread_cond_broadcast(&g_idle);
    }
    thread_mutex_unlock(&g_mutex);
}

// Holds a log for the duration of one call.
struct _log_use_t {
    reclog_t *log;
    explicit _log_use_t(uint16_t dimension) : log(_ld_log_get(dimension)) {}
    // Runs on every return path of the calling function. A null log was not counted by
    // _ld_log_get, and releasing it would wrap the unsigned in_flight below 0.
    ~_log_use_t() {
        if (log != nullptr) {
            _ld_log_done();
        }
    }
    // A copy would release the same use twice.
    _log_use_t(const _log_use_t &) = delete;
    _log_use_t &operator=(const _log_use_t &) = delete;
};

} // namespace

bool r_lod_disk_open(const char *cache_dir) {
    // Runs before the arguments are checked, so a refused open still leaves the store closed.
    r_lod_disk_close();
    if (cache_dir == nullptr || cache_dir[0] == '\0') {
        return false;
    }
    const int64_t mb = config_int_get("graphics.lod_disk_mb");
    if (mb <= 0) {
        return false;
    }
    char dir[_PATH_MAX];
    const int length = snprintf(dir, sizeof dir, "%s/lod", cache_dir);
    if (length < 0 || static_cast<size_t>(length) >= _PATH_MAX) {
        logger_log(LOG_WARN, "Renderer", "LOD disk cache folder path too long; persistence off");
        return false;
    }
    if (!file_dir_recursive_create(dir)) {
        logger_log(LOG_WARN, "Renderer", "LOD disk cache folder '%s' cannot be created; persistence off", dir);
        return false;
    }
    thread_mutex_lock(&g_mutex);
    // The length was checked to be below _PATH_MAX, so the terminator copied by the + 1 fits as
    // well.
    memcpy(g_store.dir, dir, static_cast<size_t>(length) + 1);
    // Megabytes to bytes: 256 becomes 268435456.
    g_store.budget = static_cast<uint64_t>(mb) << 20;
    g_store.open = true;
    thread_mutex_unlock(&g_mutex);
    return true;
}

void r_lod_disk_close(void) {
    thread_mutex_lock(&g_mutex);
    // Cleared before the wait so that no new call can take a log. The wait gives up the mutex,
    // which lets the calls under way reach _ld_log_done. A thread that still holds a _log_use_t
    // must not call this, as it would wait for itself.
    g_store.open = false;
    // Checked again after each wake-up, since a condition wait may return without a signal.
    while (g_store.in_flight > 0) {
        thread_cond_wait(&g_idle, &g_mutex);
    }
    for (uint32_t i = 0; i < g_store.count; ++i) {
        reclog_destroy(g_store.logs[i].log);
    }
    mem_free_q(g_store.logs);
    g_store.logs = nullptr;
    g_store.count = 0;
    g_store.capacity = 0;
    g_store.dir[0] = '\0';
    g_store.budget = 0;
    thread_mutex_unlock(&g_mutex);
}

bool r_lod_disk_save(uint16_t dimension, chunk_pos_t pos, const void *record, size_t size) {
    if (record == nullptr || size == 0 || size > UINT32_MAX) {
        return false;
    }
    _log_use_t use(dimension);
    if (use.log == nullptr) {
        return false;
    }
    uint32_t key[3];
    _key_of(pos, key);
    // The hash covers the raw record, not the stored bytes, so the comparison below works whether
    // or not the earlier copy was compressed.
    const uint64_t hash = reclog_hash(record, size);
    uint64_t stored_hash = 0;
    uint32_t stored_raw = 0;
    // An unchanged record costs a hash and an index lookup, with no compression and no write.
    if (reclog_entry_get(use.log, key, &stored_hash, &stored_raw) && stored_hash == hash && stored_raw == size) {
        return true;
    }
    uint64_t packed_size = 0;
    uint8_t *packed = net_compress_alloc(record, size, &packed_size);
    // Strictly smaller is required because the log has no compression flag: the decoder takes
    // equal stored and raw sizes to mean uncompressed. A 1000-byte record that packs to 1000 bytes
    // must be stored raw, or it would be read back wrongly. A failed compression also falls back
    // to the raw bytes.
    const bool use_packed = packed != nullptr && packed_size < size;
    const bool ok =
        reclog_save(use.log, key, use_packed ? packed : record, static_cast<uint32_t>(use_packed ? packed_size : size),
                    hash, static_cast<uint32_t>(size));
    mem_free_q(packed);
    return ok;
}

// Each branch leaves either a buffer in raw or a reason; the hash check then covers copied and
// decompressed bytes alike. The caller owns the result.
uint8_t *r_lod_disk_payload_decode(const void *stored, uint32_t stored_size, uint32_t raw_size, uint64_t hash,
                                   const char **why) {
    const char *reason = nullptr;
    uint8_t *raw = nullptr;
    if (stored == nullptr || stored_size == 0) {
        reason = "empty payload";
    } else if (raw_size == 0 || raw_size > LOD_RECORD_MAX) {
        reason = "raw size out of range";
    } else if (stored_size == raw_size) {
        // Copied even though nothing is decoded, so the caller frees the result the same way in
        // both cases.
        raw = static_cast<uint8_t *>(mem_alloc_q(raw_size));
        if (raw == nullptr) {
            reason = "out of memory";
        } else {
            memcpy(raw, stored, raw_size);
        }
    } else {
        raw = net_decompress_alloc(stored, stored_size, raw_size, nullptr);
        if (raw == nullptr) {
            reason = "does not decompress";
        }
    }
    if (raw != nullptr && reclog_hash(raw, raw_size) != hash) {
        mem_free_q(raw);
        raw = nullptr;
        reason = "hash mismatch";
    }
    // On success the reason is written too, as null.
    if (why != nullptr) {
        *why = reason;
    }
    return raw;
}

uint8_t *r_lod_disk_load_alloc(uint16_t dimension, chunk_pos_t pos, size_t *out_size) {
    if (out_size == nullptr) {
        return nullptr;
    }
    *out_size = 0;
    _log_use_t use(dimension);
    if (use.log == nullptr) {
        return nullptr;
    }
    uint32_t key[3];
    _key_of(pos, key);
    uint64_t hash = 0;
    // The expected hash comes from the index before the payload is read. These are two separate
    // calls, so a save from another thread can fall between them.
    if (!reclog_entry_get(use.log, key, &hash, nullptr)) {
        return nullptr;
    }
    uint32_t stored_size = 0;
    uint32_t raw_size = 0;
    uint8_t *stored = static_cast<uint8_t *>(reclog_load_alloc(use.log, key, &stored_size, &raw_size));
    if (stored == nullptr) {
        return nullptr;
    }
    const char *why = nullptr;
    uint8_t *raw = r_lod_disk_payload_decode(stored, stored_size, raw_size, hash, &why);
    mem_free_q(stored);
    if (raw == nullptr) {
        // A save of the same key between the two lookups is not damage: leave the newer record alone.
        uint64_t now = 0;
        // Only an entry that still has the hash read at the start is removed. If it changed, the
        // mismatch came from a newer save.
        if (reclog_entry_get(use.log, key, &now, nullptr) && now == hash) {
            reclog_entry_remove(use.log, key);
            logger_log(LOG_WARN, "Renderer", "LOD disk record of chunk (%d,%d,%d) in dim %u removed: %s", pos.x, pos.y,
                       pos.z, static_cast<unsigned>(dimension), why != nullptr ? why : "damaged");
        }
        return nullptr;
    }
    *out_size = raw_size;
    return raw;
}

namespace {

// State of one index walk. count covers all matches and can pass capacity; it is the position of
// the next entry only while it is below capacity.
struct _collect_t {
    chunk_pos_t centre;
    int64_t radius;
    lod_disk_entry_t *out;
    uint32_t capacity;
    uint32_t count;
};

// Returns true in every case, also once out is full, so that the walk goes on and the count is
// complete.
bool _ld_collect_visit(const reclog_entry_view_t *entry, void *user) {
    auto *c = static_cast<_collect_t *>(user);
    const auto x = static_cast<int32_t>(entry->key[0]);
    const auto y = static_cast<int32_t>(entry->key[1]);
    const auto z = static_cast<int32_t>(entry->key[2]);
    // Widened before the subtraction: 2147483647 minus a centre of -1 is 2147483648, which does
    // not fit 32 bits.
    const int64_t dx = static_cast<int64_t>(x) - c->centre.x;
    const int64_t dz = static_cast<int64_t>(z) - c->centre.z;
    // The larger of the two absolute distances: dx = -3 and dz = 2 give 3. Height plays no part,
    // so every stored y of a column in range matches.
    const int64_t d = (dx < 0 ? -dx : dx) > (dz < 0 ? -dz : dz) ? (dx < 0 ? -dx : dx) : (dz < 0 ? -dz : dz);
    // A negative radius matches nothing, since d is at least 0.
    if (d > c->radius) {
        return true;
    }
    if (c->count < c->capacity && c->out != nullptr) {
        c->out[c->count] = {x, y, z, entry->offset};
    }
    ++c->count;
    return true;
}

} // namespace

uint32_t r_lod_disk_index_collect(uint16_t dimension, chunk_pos_t centre, int32_t radius, lod_disk_entry_t *out,
                                  uint32_t capacity) {
    // Keeps the log in flight for the whole walk, so a close waits until it ends.
    _log_use_t use(dimension);
    if (use.log == nullptr) {
        return 0;
    }
    _collect_t c{centre, radius, out, capacity, 0};
    reclog_index_walk(use.log, _ld_collect_visit, &c);
    return c.count;
}
