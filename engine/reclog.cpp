#include "engine/reclog.h"

#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char *_TAG = "RecLog";
constexpr uint64_t _HEADER_SIZE = 32;
constexpr uint64_t _INDEX_START_CAPACITY = 256;
// Bytes read at a time while scanning record headers at open.
constexpr uint64_t _SCAN_CHUNK = 64 * 1024;
constexpr uint64_t _NO_OFFSET = UINT64_MAX;
constexpr char _FILE_MAGIC[4] = {'H', 'M', 'R', 'L'};
constexpr char _RECORD_MAGIC[4] = {'H', 'M', 'R', 'R'};

enum _state_t : uint8_t { _EMPTY = 0, _LIVE = 1, _REMOVED = 2 };

struct _entry_t {
    uint32_t key[3];
    uint64_t offset; // of the record header
    uint64_t hash;
    uint32_t extra;
    uint32_t size;
    uint8_t state;
};

// A save whose write is under way; linked into the log's list while it runs, so that a flush can
// wait for the writes in front of the end it syncs.
struct _pending_write_t {
    uint64_t offset;
    _pending_write_t *prev;
    _pending_write_t *next;
};

enum _outcome_t { _REWRITTEN, _KEPT, _LOST };

// Held while a "<path>.damaged.N" file is chosen and written, so that two threads keeping records of one log
// aside never pick the same free name.
thread_mutex_t g_side_mutex = {PTHREAD_MUTEX_INITIALIZER};

std::atomic<reclog_test_fault_fn> _fault_fn{nullptr};
std::atomic<void *> _fault_user{nullptr};
std::atomic<reclog_test_clock_fn> _clock_fn{nullptr};
std::atomic<void *> _clock_user{nullptr};

uint64_t _now_ms() {
    reclog_test_clock_fn fn = _clock_fn.load(std::memory_order_acquire);
    return fn ? fn(_clock_user.load(std::memory_order_acquire)) : time_monotonic_ms_get();
}

bool _fault(uint32_t step, uint64_t offset) {
    reclog_test_fault_fn fn = _fault_fn.load(std::memory_order_acquire);
    if (fn && fn(step, offset, _fault_user.load(std::memory_order_acquire))) {
        errno = EIO; // as the system would say it
        return true;
    }
    return false;
}

} // namespace

struct reclog_t {
    thread_mutex_t mutex;
    thread_cond_t io_done; // broadcast whenever a read, write or sync outside the mutex ends
    bool mutex_ready = false;
    bool cond_ready = false;

    file_handle_t *file = nullptr;
    char *path = nullptr;
    char *temp_path = nullptr; // path + ".tmp"
    char *dir_path = nullptr;  // the folder holding the file

    uint8_t tag[RECLOG_TAG_MAX] = {};
    uint16_t tag_length = 0;
    uint64_t size_budget = 0;
    uint32_t sync_interval = 0;
    // The owner's check of payloads, asked before a compaction copies a record, and whom it tells.
    reclog_check_fn check = nullptr;
    reclog_damaged_fn damaged = nullptr;
    reclog_read_only_fn read_only_told = nullptr;
    reclog_writable_fn writable_told = nullptr;
    void *check_user = nullptr;

    _entry_t *index = nullptr;
    uint64_t capacity = 0;
    uint64_t live_count = 0;
    uint64_t removed_count = 0;

    uint64_t end_offset = 0; // where the next record goes
    uint64_t live_bytes = 0; // 32 + payload size summed over live records
    uint32_t saves_since_sync = 0;
    // Written under the mutex; read without it by reclog_writable.
    std::atomic<bool> read_only{false};
    std::atomic<uint32_t> io_in_flight{0};

    _pending_write_t *pending_writes = nullptr;
    // Lowest offset of a failed record write since the file was last written whole: records
    // behind it would not be found by the next open's scan.
    uint64_t gap_offset = _NO_OFFSET;
    // A sync of the file failed since it was last written whole: what it holds is uncertain.
    bool sync_failed = false;
    // After a compaction that could not be done: reclog_compact_due stays false until the file reaches this end, so
    // that an owner asking after every save does not retry (and warn) at once.
    uint64_t compact_retry_end = 0;
    // While read-only: reclog_compact_due reports the compaction that would make the log writable again from this
    // time on (_now_ms), set when the log turned read-only and after each compaction that could not be done.
    uint64_t read_only_retry_ms = 0;
    // The folder has not been synced since the file was created or renamed into it.
    bool dir_sync_pending = false;
    // The file holds bytes that are not in the index: a record that could not be indexed (no memory
    // for a larger table), a stretch the open could not read or keep aside, or a damaged record that
    // reclog_record_keep could not copy aside. Compaction, which copies
    // only indexed records, is refused from then on so that such bytes are never dropped.
    bool unindexed = false;
    // What the open found damaged: the bytes of the damaged stretches and the file they were kept in
    // (empty when they could not be kept aside).
    uint64_t damage_bytes = 0;
    std::string damage_side;
    bool damage_whole = false; // the whole file was of an unknown format and kept aside
};

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers

char *_text_copy(const char *text, const char *suffix) {
    size_t a = strlen(text), b = strlen(suffix);
    char *out = static_cast<char *>(mem_alloc(a + b + 1));
    if (out) {
        memcpy(out, text, a);
        memcpy(out + a, suffix, b + 1);
    }
    return out;
}

// The folder part of a path: "." for a bare name, "/" for a file in the root.
char *_dir_copy(const char *path) {
    const char *slash = strrchr(path, '/');
    if (!slash) {
        return _text_copy(".", "");
    }
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    char *out = static_cast<char *>(mem_alloc(n + 1));
    if (out) {
        memcpy(out, path, n);
        out[n] = '\0';
    }
    return out;
}

bool _key_equal(const uint32_t *a, const uint32_t *b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

bool _file_sync(file_handle_t *file) {
    return !_fault(RECLOG_TEST_FILE_SYNC, 0) && file_handle_sync(file);
}

bool _dir_sync(const reclog_t *log) {
    return !_fault(RECLOG_TEST_DIR_SYNC, 0) && file_dir_sync(log->dir_path);
}

void _header_build(const reclog_t *log, reclog_file_header_t *h) {
    memset(h, 0, sizeof *h);
    memcpy(h->magic, _FILE_MAGIC, 4);
    h->version = 1;
    h->tag_length = log->tag_length;
    memcpy(h->tag, log->tag, log->tag_length);
}

void _record_header_build(reclog_record_header_t *h, const uint32_t *key, uint64_t hash, uint32_t extra,
                          uint32_t size) {
    memcpy(h->magic, _RECORD_MAGIC, 4);
    memcpy(h->key, key, sizeof h->key);
    h->hash = hash;
    h->extra = extra;
    h->size = size;
}

// Writes a record at its offset: the payload first and the header after it, so that a record is found by
// the next open only once all of it is in the file. A write cut short (the process killed, the system
// down) leaves a stretch without a header, which the open-time scan skips; the key's older record then
// stays its newest. (One write of both would put the header first, and a torn one would count.)
bool _record_write(file_handle_t *file, uint64_t offset, const reclog_record_header_t &header, const void *payload,
                   uint32_t size) {
    if (_fault(RECLOG_TEST_RECORD_TEAR, offset)) {
        // As a process killed in the middle of the payload's write leaves the file.
        file_handle_write_at(file, offset + _HEADER_SIZE, payload, std::min<uint64_t>(size, 4096));
        return false;
    }
    return file_handle_write_at(file, offset + _HEADER_SIZE, payload, size) &&
           file_handle_write_at(file, offset, &header, sizeof header);
}

// Wakes whoever waits for I/O to end; the caller holds the mutex.
void _io_end(reclog_t *log) {
    log->io_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    thread_cond_broadcast(&log->io_done);
}

// A write or sync failed (error: its errno value, 0 when unknown): the file can no longer take records. Warns
// and tells the owner once per read-only spell.
void _read_only_enter(reclog_t *log, int error) {
    if (!log->read_only) {
        log->read_only = true;
        log->read_only_retry_ms = _now_ms() + RECLOG_RETRY_MS;
        logger_log(LOG_WARN, _TAG, "Write to '%s' failed; log is read-only for the session", log->path);
        if (log->read_only_told) {
            log->read_only_told(log->path, error, log->check_user);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Index

uint64_t _key_mix(const uint32_t *key) {
    uint64_t x = (static_cast<uint64_t>(key[0]) << 40) ^ (static_cast<uint64_t>(key[1]) << 20) ^ key[2];
    uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Slot of the key's live entry (found = true), else the slot a new entry takes: the first removed
// entry passed, else the empty entry reached; capacity when the table has neither.
uint64_t _slot_find(const _entry_t *table, uint64_t capacity, const uint32_t *key, bool *found) {
    uint64_t mask = capacity - 1;
    uint64_t slot = _key_mix(key) & mask;
    uint64_t first_removed = capacity;
    *found = false;
    for (uint64_t i = 0; i < capacity; ++i, slot = (slot + 1) & mask) {
        const _entry_t &e = table[slot];
        if (e.state == _EMPTY) {
            return first_removed < capacity ? first_removed : slot;
        }
        if (e.state == _REMOVED) {
            if (first_removed == capacity) {
                first_removed = slot;
            }
        } else if (_key_equal(e.key, key)) {
            *found = true;
            return slot;
        }
    }
    return first_removed;
}

_entry_t *_index_alloc(uint64_t capacity) {
    if (_fault(RECLOG_TEST_INDEX_ALLOC, capacity)) {
        return nullptr;
    }
    return static_cast<_entry_t *>(mem_calloc_q(capacity, sizeof(_entry_t)));
}

// Moves the live entries into a new table of the given capacity, dropping removed ones.
bool _index_rebuild(reclog_t *log, uint64_t capacity) {
    _entry_t *table = _index_alloc(capacity);
    if (!table) {
        return false;
    }
    for (uint64_t i = 0; i < log->capacity; ++i) {
        const _entry_t &e = log->index[i];
        if (e.state == _LIVE) {
            bool found;
            table[_slot_find(table, capacity, e.key, &found)] = e;
        }
    }
    mem_free_q(log->index);
    log->index = table;
    log->capacity = capacity;
    log->removed_count = 0;
    return true;
}

_entry_t *_index_get(reclog_t *log, const uint32_t *key) {
    bool found;
    uint64_t slot = _slot_find(log->index, log->capacity, key, &found);
    return found ? &log->index[slot] : nullptr;
}

void _index_insert(reclog_t *log, const uint32_t *key, uint64_t offset, uint64_t hash, uint32_t extra, uint32_t size) {
    if ((log->live_count + log->removed_count) * 4 >= log->capacity * 3) {
        uint64_t capacity = log->capacity < log->live_count * 4 ? log->capacity * 2 : log->capacity;
        // Without memory for a new table the entry still goes into the current one while it has
        // a free slot; a key that is already live is always updated, so a load never returns a
        // record older than the newest one saved.
        _index_rebuild(log, capacity);
    }
    bool found;
    uint64_t slot = _slot_find(log->index, log->capacity, key, &found);
    if (slot == log->capacity) {
        log->unindexed = true; // table full: the record stays in the file but is not indexed
        return;
    }
    _entry_t &e = log->index[slot];
    if (found) {
        // Two saves of one key may finish out of order; the record further along the file is the
        // one the next open keeps, so it stays the newest here too.
        if (e.offset > offset) {
            return;
        }
        log->live_bytes -= _HEADER_SIZE + e.size;
    } else {
        if (e.state == _REMOVED) {
            log->removed_count--;
        }
        log->live_count++;
    }
    memcpy(e.key, key, sizeof e.key);
    e.offset = offset;
    e.hash = hash;
    e.extra = extra;
    e.size = size;
    e.state = _LIVE;
    log->live_bytes += _HEADER_SIZE + size;
}

void _entry_remove(reclog_t *log, _entry_t *e) {
    log->live_bytes -= _HEADER_SIZE + e->size;
    memset(e, 0, sizeof *e);
    e->state = _REMOVED;
    log->live_count--;
    log->removed_count++;
}

// The open-time rule: the live bytes exceed the budget, or the superseded bytes exceed about half the live bytes.
bool _over_bound(const reclog_t *log) {
    return (log->size_budget && log->size_budget < log->live_bytes + _HEADER_SIZE) ||
           log->live_bytes / 2 * 3 < log->end_offset - _HEADER_SIZE;
}

// True when a failed write left a hole in front of a live record: the next open's scan would
// stop at the hole and never reach that record.
bool _gap_below_live(const reclog_t *log) {
    if (log->gap_offset == _NO_OFFSET) {
        return false;
    }
    for (uint64_t i = 0; i < log->capacity; ++i) {
        const _entry_t &e = log->index[i];
        if (e.state == _LIVE && e.offset > log->gap_offset) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Damaged records

// Writes one damaged record's bytes (header and payload) into the first free "<path>.damaged.N" and syncs it;
// the new file's path, empty when the bytes could not be kept (no file is left behind then).
std::string _record_side_write(const reclog_t *log, const void *bytes, uint64_t size) {
    thread_mutex_lock(&g_side_mutex);
    char *free_side = file_damaged_path_alloc(log->path);
    std::string side = free_side ? free_side : "";
    free(free_side);
    file_handle_t *out = side.empty() ? nullptr : file_handle_open(side.c_str(), FILE_HANDLE_CREATE_TRUNCATE);
    bool ok =
        out && !_fault(RECLOG_TEST_SIDE_WRITE, 0) && file_handle_write_at(out, 0, bytes, size) && file_handle_sync(out);
    file_handle_close(out);
    if (!ok) {
        if (out) {
            file_remove(side.c_str());
        }
        side.clear();
    }
    thread_mutex_unlock(&g_side_mutex);
    if (ok) {
        _dir_sync(log); // the name is durable once the folder is; the bytes are already on the device
        logger_log(LOG_WARN, _TAG, "Kept a damaged record of '%s' (%llu bytes) in '%s'", log->path,
                   static_cast<unsigned long long>(size), side.c_str());
    } else {
        logger_log(LOG_WARN, _TAG, "Could not keep a damaged record of '%s' aside; leaving it in the file", log->path);
    }
    return side;
}

// ---------------------------------------------------------------------------------------------
// Compaction

// The copy is of no use once the compaction failed: it is removed, so that no stale half copy sits beside the log
// (and takes the disk space a full disk needs most).
void _compaction_failed(reclog_t *log, file_handle_t *temp) {
    file_handle_close(temp);
    file_remove(log->temp_path);
    logger_log(LOG_WARN, _TAG, "Compaction of '%s' failed; keeping the old log", log->path);
}

// Rewrites the file with the live records, oldest first, evicting the oldest beyond the budget.
// The caller holds the mutex with no I/O in flight (or is still creating the log).
_outcome_t _compact(reclog_t *log) {
    if (log->unindexed) {
        logger_log(LOG_WARN, _TAG, "Compaction of '%s' failed; keeping the old log", log->path);
        return _KEPT;
    }
    uint64_t count = log->live_count;
    uint64_t *slots = static_cast<uint64_t *>(mem_alloc_q((count ? count : 1) * sizeof(uint64_t)));
    if (!slots) {
        return _KEPT;
    }
    uint64_t n = 0;
    for (uint64_t i = 0; i < log->capacity && n < count; ++i) {
        if (log->index[i].state == _LIVE) {
            slots[n++] = i;
        }
    }
    const _entry_t *index = log->index;
    std::sort(slots, slots + n, [index](uint64_t a, uint64_t b) { return index[a].offset < index[b].offset; });

    uint64_t first_kept = 0;
    if (log->size_budget) {
        uint64_t bytes = log->live_bytes;
        while (first_kept < n && bytes + _HEADER_SIZE > log->size_budget) {
            bytes -= _HEADER_SIZE + index[slots[first_kept]].size;
            first_kept++;
        }
    }

    file_handle_t *temp = file_handle_open(log->temp_path, FILE_HANDLE_CREATE_TRUNCATE);
    if (!temp) {
        logger_log(LOG_WARN, _TAG, "Compaction of '%s' failed; keeping the old log", log->path);
        mem_free_q(slots);
        return _KEPT;
    }

    bool ok = true;
    reclog_file_header_t header;
    _header_build(log, &header);
    ok = !_fault(RECLOG_TEST_TEMP_WRITE, 0) && file_handle_write_at(temp, 0, &header, sizeof header);

    uint64_t out = _HEADER_SIZE;
    uint8_t *buffer = nullptr;
    uint64_t buffer_size = 0;
    // Records the owner's check refused and that were kept aside: left out of the new file and forgotten.
    uint8_t *dropped = static_cast<uint8_t *>(mem_calloc_q(n ? n : 1, 1));
    ok = ok && dropped;
    for (uint64_t i = first_kept; ok && i < n; ++i) {
        const _entry_t &e = index[slots[i]];
        uint64_t record_size = _HEADER_SIZE + e.size;
        if (record_size > buffer_size) {
            uint8_t *grown = static_cast<uint8_t *>(mem_realloc_q(buffer, record_size));
            if (!grown) {
                ok = false;
                break;
            }
            buffer = grown;
            buffer_size = record_size;
        }
        reclog_record_header_t rh;
        _record_header_build(&rh, e.key, e.hash, e.extra, e.size);
        memcpy(buffer, &rh, sizeof rh);
        ok = file_handle_read_at(log->file, e.offset + _HEADER_SIZE, buffer + _HEADER_SIZE, e.size);
        const char *why = ok && log->check
                              ? log->check(e.key, buffer + _HEADER_SIZE, e.size, e.hash, e.extra, log->check_user)
                              : nullptr;
        if (why) {
            // Never copied on unchecked: kept aside and told, or, when it cannot be kept, carried and told.
            std::string side = _record_side_write(log, buffer, record_size);
            if (log->damaged) {
                log->damaged(log->path, e.key, why, record_size, side.c_str(), log->check_user);
            }
            if (!side.empty()) {
                dropped[i] = 1;
                continue;
            }
        }
        ok = ok && !_fault(RECLOG_TEST_TEMP_WRITE, out) && file_handle_write_at(temp, out, buffer, record_size);
        out += record_size;
    }
    mem_free_q(buffer);
    // A record kept aside is forgotten whatever becomes of the compaction: it has been told, and it does not
    // decode.
    auto forget_dropped = [&]() {
        for (uint64_t i = first_kept; dropped && i < n; ++i) {
            if (dropped[i]) {
                _entry_remove(log, &log->index[slots[i]]);
            }
        }
    };
    if (!ok || !file_handle_sync(temp)) {
        _compaction_failed(log, temp);
        forget_dropped();
        mem_free_q(dropped);
        mem_free_q(slots);
        return _KEPT;
    }

    file_handle_close(temp);
    file_handle_close(log->file);
    log->file = nullptr;
    forget_dropped();
    if (_fault(RECLOG_TEST_RENAME, 0) || !file_rename(log->temp_path, log->path)) {
        // The old file is still in its place, whole: the copy is not needed.
        file_remove(log->temp_path);
        logger_log(LOG_ERROR, _TAG, "Could not put the compacted copy of '%s' in its place", log->path);
        mem_free_q(dropped);
        mem_free_q(slots);
        return _LOST;
    }
    // The rename is durable only once the folder is synced; a flush tries again when this fails.
    log->dir_sync_pending = !_dir_sync(log);
    log->file = file_handle_open(log->path, FILE_HANDLE_READ_WRITE);
    if (!log->file) {
        logger_log(LOG_ERROR, _TAG, "Could not reopen '%s' after compaction", log->path);
        mem_free_q(dropped);
        mem_free_q(slots);
        return _LOST;
    }

    for (uint64_t i = 0; i < first_kept; ++i) {
        _entry_remove(log, &log->index[slots[i]]);
    }
    uint64_t offset = _HEADER_SIZE;
    for (uint64_t i = first_kept; i < n; ++i) {
        if (dropped[i]) {
            continue;
        }
        _entry_t &e = log->index[slots[i]];
        e.offset = offset;
        offset += _HEADER_SIZE + e.size;
    }
    mem_free_q(dropped);
    mem_free_q(slots);
    log->end_offset = out;
    log->live_bytes = out - _HEADER_SIZE;
    log->gap_offset = _NO_OFFSET;
    log->sync_failed = false;
    return _REWRITTEN;
}

// ---------------------------------------------------------------------------------------------
// Open

void _log_free(reclog_t *log) {
    file_handle_close(log->file);
    mem_free_q(log->index);
    mem_free(log->path);
    mem_free(log->temp_path);
    mem_free(log->dir_path);
    if (log->cond_ready) {
        thread_cond_destroy(&log->io_done);
    }
    if (log->mutex_ready) {
        thread_mutex_destroy(&log->mutex);
    }
    delete log;
}

// Starts the file anew: truncated, with only the header.
bool _fresh_header_write(reclog_t *log) {
    file_handle_close(log->file);
    log->file = file_handle_open(log->path, FILE_HANDLE_CREATE_TRUNCATE);
    if (!log->file) {
        return false;
    }
    reclog_file_header_t header;
    _header_build(log, &header);
    if (!file_handle_write_at(log->file, 0, &header, sizeof header) || !_file_sync(log->file)) {
        return false;
    }
    log->dir_sync_pending = !_dir_sync(log);
    log->end_offset = _HEADER_SIZE;
    log->live_bytes = 0;
    return true;
}

bool _header_matches(reclog_t *log) {
    reclog_file_header_t expected, found;
    _header_build(log, &expected);
    return file_handle_read_at(log->file, 0, &found, sizeof found) && memcmp(&expected, &found, sizeof found) == 0;
}

bool _record_valid(const reclog_record_header_t &h, uint64_t offset, uint64_t file_size) {
    return memcmp(h.magic, _RECORD_MAGIC, 4) == 0 && h.size >= 1 && h.size <= RECLOG_PAYLOAD_MAX &&
           h.size <= file_size - offset - _HEADER_SIZE;
}

// A stretch of the file that holds no whole record: a torn write, or damage done to the file.
struct _damage_t {
    uint64_t start;
    uint64_t end;
};

// What the open-time scan found.
struct _scan_result_t {
    _damage_t *damage = nullptr; // in file order
    uint32_t damage_count = 0;
    uint64_t damage_bytes = 0;
    uint64_t records_end = _HEADER_SIZE; // end of the last whole record
    bool read_failed = false;            // the file could not be read to its end
    bool damage_untracked = false;       // more stretches than the list could hold
};

// Reads the file through a window of _SCAN_CHUNK bytes; falls back to direct reads without one.
struct _window_t {
    file_handle_t *file;
    uint64_t file_size;
    uint8_t *bytes;
    uint64_t start = 0;
    uint64_t length = 0;

    bool read(uint64_t offset, void *out, uint64_t size) {
        if (bytes && offset >= start && offset + size <= start + length) {
            memcpy(out, bytes + (offset - start), size);
            return true;
        }
        if (!bytes || size > _SCAN_CHUNK) {
            return file_handle_read_at(file, offset, out, size);
        }
        start = offset;
        length = std::min(_SCAN_CHUNK, file_size - offset);
        if (!file_handle_read_at(file, start, bytes, length)) {
            length = 0;
            return false;
        }
        memcpy(out, bytes, size);
        return true;
    }
};

// True when a record header found while searching past damage is believed: it is valid, and what
// follows its payload is the end of the file, too little for a header, or the start of another record
// (its magic) or of a torn one (whose header is never written, so it reads as zeros).
bool _resync_candidate(file_handle_t *file, uint64_t offset, uint64_t file_size) {
    reclog_record_header_t h;
    if (!file_handle_read_at(file, offset, &h, sizeof h) || !_record_valid(h, offset, file_size)) {
        return false;
    }
    uint64_t next = offset + _HEADER_SIZE + h.size;
    if (file_size - next < _HEADER_SIZE) {
        return true;
    }
    char magic[4];
    static const char zeros[4] = {};
    return file_handle_read_at(file, next, magic, 4) &&
           (memcmp(magic, _RECORD_MAGIC, 4) == 0 || memcmp(magic, zeros, 4) == 0);
}

// Offset of the first believable record header at or after from; the file size when there is none.
// UINT64_MAX when the file could not be read.
uint64_t _resync(file_handle_t *file, uint64_t from, uint64_t file_size) {
    uint8_t *buffer = static_cast<uint8_t *>(mem_alloc_q(_SCAN_CHUNK));
    if (!buffer) {
        return UINT64_MAX;
    }
    uint64_t found = file_size;
    uint64_t pos = from;
    while (file_size - pos >= _HEADER_SIZE) {
        uint64_t length = std::min(_SCAN_CHUNK, file_size - pos);
        if (!file_handle_read_at(file, pos, buffer, length)) {
            found = UINT64_MAX;
            break;
        }
        const uint8_t *at = buffer;
        const uint8_t *end = buffer + length;
        bool hit = false;
        while (end - at >= 4) {
            const void *match = memmem(at, static_cast<size_t>(end - at), _RECORD_MAGIC, 4);
            if (!match) {
                break;
            }
            uint64_t candidate = pos + static_cast<uint64_t>(static_cast<const uint8_t *>(match) - buffer);
            if (file_size - candidate < _HEADER_SIZE) {
                break;
            }
            if (_resync_candidate(file, candidate, file_size)) {
                found = candidate;
                hit = true;
                break;
            }
            at = static_cast<const uint8_t *>(match) + 1;
        }
        if (hit || length < _SCAN_CHUNK) {
            break;
        }
        pos += length - 3; // a magic split across two windows is found in the next one
    }
    mem_free_q(buffer);
    return found;
}

// Indexes every whole record from offset 32 on. A stretch that holds no record (a torn write, or
// damage) is noted and skipped: the scan searches on for the next believable record, so records
// written after the damage are still found.
void _scan(reclog_t *log, uint64_t file_size, _scan_result_t *result) {
    _window_t window{log->file, file_size, static_cast<uint8_t *>(mem_alloc_q(_SCAN_CHUNK))};
    uint32_t damage_capacity = 0;
    uint64_t offset = _HEADER_SIZE;
    while (file_size - offset >= _HEADER_SIZE) {
        reclog_record_header_t h;
        if (!window.read(offset, &h, sizeof h)) {
            result->read_failed = true;
            break;
        }
        if (_record_valid(h, offset, file_size)) {
            _index_insert(log, h.key, offset, h.hash, h.extra, h.size);
            offset += _HEADER_SIZE + h.size;
            result->records_end = offset;
            continue;
        }
        uint64_t next = _resync(log->file, offset + 1, file_size);
        if (next == UINT64_MAX) {
            result->read_failed = true;
            break;
        }
        if (result->damage_count == damage_capacity) {
            uint32_t capacity = damage_capacity ? damage_capacity * 2 : 4;
            void *grown = mem_realloc_q(result->damage, capacity * sizeof(_damage_t));
            if (!grown) {
                result->damage_untracked = true;
                break;
            }
            result->damage = static_cast<_damage_t *>(grown);
            damage_capacity = capacity;
        }
        result->damage[result->damage_count++] = {offset, next};
        result->damage_bytes += next - offset;
        offset = next;
    }
    mem_free_q(window.bytes);
}

// Copies the damaged stretches, one after the other, into the first free "<path>.damaged.N" beside
// the log and syncs it. Empty when they could not be kept.
std::string _damage_keep(reclog_t *log, const _scan_result_t &scan) {
    char *free_side = file_damaged_path_alloc(log->path);
    if (!free_side) {
        return std::string();
    }
    std::string side(free_side);
    free(free_side);
    file_handle_t *out = file_handle_open(side.c_str(), FILE_HANDLE_CREATE_TRUNCATE);
    uint8_t *buffer = static_cast<uint8_t *>(mem_alloc_q(_SCAN_CHUNK));
    bool ok = out && buffer;
    uint64_t written = 0;
    for (uint32_t i = 0; ok && i < scan.damage_count; ++i) {
        for (uint64_t at = scan.damage[i].start; ok && at < scan.damage[i].end;) {
            uint64_t length = std::min(_SCAN_CHUNK, scan.damage[i].end - at);
            ok = file_handle_read_at(log->file, at, buffer, length) && !_fault(RECLOG_TEST_SIDE_WRITE, written) &&
                 file_handle_write_at(out, written, buffer, length);
            at += length;
            written += length;
        }
    }
    ok = ok && file_handle_sync(out) && _dir_sync(log);
    mem_free_q(buffer);
    file_handle_close(out);
    if (!ok) {
        file_remove(side.c_str());
        side.clear();
    }
    return side;
}

// Overwrites a few trailing bytes that cannot hold a record header with zeros, so that the start of
// a header torn long ago can never be read as the header of a record written over it later.
void _short_tail_clear(reclog_t *log, uint64_t from, uint64_t file_size) {
    static const uint8_t zeros[_HEADER_SIZE] = {};
    if (from < file_size) {
        file_handle_write_at(log->file, from, zeros, file_size - from);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Interface

reclog_t *reclog_create(const char *path, const reclog_options_t *options) {
    if (!path || !options || options->tag_length > RECLOG_TAG_MAX || (options->tag_length && !options->tag)) {
        return nullptr;
    }
    reclog_t *log = new (std::nothrow) reclog_t;
    if (!log) {
        return nullptr;
    }
    if (options->tag_length) {
        memcpy(log->tag, options->tag, options->tag_length);
    }
    log->tag_length = options->tag_length;
    log->size_budget = options->size_budget;
    log->sync_interval = options->sync_interval;
    log->check = options->check;
    log->damaged = options->damaged;
    log->read_only_told = options->read_only;
    log->writable_told = options->writable;
    log->check_user = options->check_user;
    log->mutex_ready = thread_mutex_init(&log->mutex);
    log->cond_ready = thread_cond_init(&log->io_done);
    log->path = _text_copy(path, "");
    log->temp_path = _text_copy(path, ".tmp");
    log->dir_path = _dir_copy(path);
    log->index = _index_alloc(_INDEX_START_CAPACITY);
    log->capacity = _INDEX_START_CAPACITY;
    if (!log->mutex_ready || !log->cond_ready || !log->path || !log->temp_path || !log->dir_path || !log->index) {
        _log_free(log);
        return nullptr;
    }
    log->file = file_handle_open(path, FILE_HANDLE_OPEN_OR_CREATE);
    uint64_t size = log->file ? file_handle_size_get(log->file) : UINT64_MAX;
    if (log->file && file_remove(log->temp_path)) {
        // The copy of a compaction that was cut short: the log itself is whole without it.
        logger_log(LOG_INFO, _TAG, "Removed '%s' left by an unfinished compaction", log->temp_path);
    }
    if (size == UINT64_MAX) {
        const int why = errno;
        _log_free(log);
        errno = why;
        return nullptr;
    }

    bool fresh = size == 0;
    if (!fresh && (size < _HEADER_SIZE || !_header_matches(log))) {
        if (!options->start_fresh) {
            logger_log(LOG_ERROR, _TAG, "'%s' has an unknown format; refusing to touch it", path);
            _log_free(log);
            return nullptr;
        }
        if (options->keep_unknown) {
            // The whole file is kept aside before a fresh one takes its name.
            file_handle_close(log->file);
            log->file = nullptr;
            char *side = file_damaged_keep(path);
            if (!side) {
                logger_log(LOG_ERROR, _TAG,
                           "'%s' has an unknown format and could not be kept aside; refusing to touch it", path);
                _log_free(log);
                return nullptr;
            }
            logger_log(LOG_WARN, _TAG, "'%s' has an unknown format; kept as '%s', starting fresh", path, side);
            log->damage_side = side;
            log->damage_bytes = size;
            log->damage_whole = true;
            free(side);
            log->file = file_handle_open(path, FILE_HANDLE_OPEN_OR_CREATE);
            if (!log->file) {
                const int why = errno;
                _log_free(log);
                errno = why;
                return nullptr;
            }
        } else {
            logger_log(LOG_INFO, _TAG, "'%s' has an unknown format; starting fresh", path);
        }
        fresh = true;
    }
    if (fresh) {
        if (!_fresh_header_write(log)) {
            _log_free(log);
            return nullptr;
        }
        return log;
    }

    _scan_result_t scan;
    _scan(log, size, &scan);
    bool compact = false;
    if (scan.read_failed || scan.damage_untracked) {
        // Nothing past this point is known to be damage: keep every byte and never compact it away.
        logger_log(LOG_WARN, _TAG, "Could not read '%s' to its end; keeping the file as it is", path);
        log->unindexed = true;
        log->end_offset = size;
    } else if (scan.damage_count > 0) {
        for (uint32_t i = 0; i < scan.damage_count; ++i) {
            logger_log(LOG_WARN, _TAG, "'%s' is damaged at %llu (%llu bytes)", path,
                       static_cast<unsigned long long>(scan.damage[i].start),
                       static_cast<unsigned long long>(scan.damage[i].end - scan.damage[i].start));
        }
        std::string side = _damage_keep(log, scan);
        log->damage_bytes = scan.damage_bytes;
        if (side.empty()) {
            logger_log(LOG_WARN, _TAG, "Could not keep the damaged bytes of '%s' aside; leaving the file as it is",
                       path);
            log->unindexed = true;
            log->end_offset = size;
        } else {
            logger_log(LOG_WARN, _TAG, "Kept %llu damaged bytes of '%s' in '%s'; compacting",
                       static_cast<unsigned long long>(scan.damage_bytes), path, side.c_str());
            log->damage_side = side;
            // Bytes past the last record are kept aside now, so new records may go over them.
            log->end_offset = scan.records_end;
            compact = true;
        }
    } else {
        _short_tail_clear(log, scan.records_end, size);
        log->end_offset = scan.records_end;
        compact = _over_bound(log);
    }
    mem_free_q(scan.damage);
    if (compact && _compact(log) == _LOST) {
        _log_free(log);
        return nullptr;
    }
    return log;
}

uint64_t reclog_damage_found(const reclog_t *log, const char **kept_out, bool *whole_out) {
    if (kept_out) {
        *kept_out = log ? log->damage_side.c_str() : "";
    }
    if (whole_out) {
        *whole_out = log && log->damage_whole;
    }
    return log ? log->damage_bytes : 0;
}

void reclog_destroy(reclog_t *log) {
    if (!log) {
        return;
    }
    if (log->file) {
        _file_sync(log->file);
        if (log->dir_sync_pending) {
            _dir_sync(log);
        }
    }
    _log_free(log);
}

uint64_t reclog_hash(const void *bytes, uint64_t length) {
    uint64_t h = 0xcbf29ce484222325ull;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (!p) {
        return h;
    }
    for (uint64_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

bool reclog_save(reclog_t *log, const uint32_t *key, const void *payload, uint32_t size, uint64_t hash,
                 uint32_t extra) {
    if (!log || !key || !payload || size == 0 || size > RECLOG_PAYLOAD_MAX) {
        return false;
    }
    uint64_t record_size = _HEADER_SIZE + size;
    // The payload goes out from the caller's buffer, then the header (see _record_write); nothing is copied.
    reclog_record_header_t h;
    _record_header_build(&h, key, hash, extra, size);

    thread_mutex_lock(&log->mutex);
    if (log->read_only || !log->file) {
        thread_mutex_unlock(&log->mutex);
        return false;
    }
    _pending_write_t pending{log->end_offset, nullptr, log->pending_writes};
    if (log->pending_writes) {
        log->pending_writes->prev = &pending;
    }
    log->pending_writes = &pending;
    uint64_t offset = log->end_offset;
    log->end_offset += record_size;
    log->io_in_flight.fetch_add(1, std::memory_order_acq_rel);
    file_handle_t *file = log->file;
    thread_mutex_unlock(&log->mutex);

    bool ok = !_fault(RECLOG_TEST_RECORD_WRITE, offset) && _record_write(file, offset, h, payload, size);
    const int write_error = ok ? 0 : errno;

    thread_mutex_lock(&log->mutex);
    if (pending.prev) {
        pending.prev->next = pending.next;
    } else {
        log->pending_writes = pending.next;
    }
    if (pending.next) {
        pending.next->prev = pending.prev;
    }
    bool sync_now = false;
    if (ok) {
        _index_insert(log, key, offset, hash, extra, size);
        if (log->sync_interval > 0 && ++log->saves_since_sync >= log->sync_interval) {
            log->saves_since_sync = 0;
            sync_now = true;
        }
    } else {
        log->gap_offset = std::min(log->gap_offset, offset);
        _read_only_enter(log, write_error);
    }
    if (!sync_now) {
        _io_end(log);
        thread_mutex_unlock(&log->mutex);
    } else {
        thread_cond_broadcast(&log->io_done); // the write has ended; a waiting flush may go on
        thread_mutex_unlock(&log->mutex);
        bool synced = _file_sync(file);
        const int sync_error = synced ? 0 : errno;
        thread_mutex_lock(&log->mutex);
        if (!synced) {
            log->sync_failed = true;
            _read_only_enter(log, sync_error);
        }
        _io_end(log);
        thread_mutex_unlock(&log->mutex);
    }
    return ok;
}

bool reclog_entry_get(reclog_t *log, const uint32_t *key, uint64_t *hash_out, uint32_t *extra_out) {
    if (!log || !key) {
        return false;
    }
    thread_mutex_lock(&log->mutex);
    const _entry_t *e = _index_get(log, key);
    if (e) {
        if (hash_out) {
            *hash_out = e->hash;
        }
        if (extra_out) {
            *extra_out = e->extra;
        }
    }
    thread_mutex_unlock(&log->mutex);
    return e != nullptr;
}

void *reclog_record_load_alloc(reclog_t *log, const uint32_t *key, reclog_record_info_t *info) {
    if (!log || !info || !key) {
        return nullptr;
    }
    thread_mutex_lock(&log->mutex);
    const _entry_t *e = _index_get(log, key);
    if (!e || !log->file) {
        thread_mutex_unlock(&log->mutex);
        return nullptr;
    }
    reclog_record_info_t found = {e->offset, e->hash, e->extra, e->size};
    file_handle_t *file = log->file;
    log->io_in_flight.fetch_add(1, std::memory_order_acq_rel);
    thread_mutex_unlock(&log->mutex);

    void *payload = mem_alloc(found.size);
    bool ok = payload && file_handle_read_at(file, found.offset + _HEADER_SIZE, payload, found.size);

    thread_mutex_lock(&log->mutex);
    if (payload && !ok) {
        // Forget the record that could not be read, unless a newer save has replaced it meanwhile.
        _entry_t *now = _index_get(log, key);
        if (now && now->offset == found.offset) {
            _entry_remove(log, now);
        }
    }
    _io_end(log);
    thread_mutex_unlock(&log->mutex);
    if (!ok) {
        mem_free(payload);
        return nullptr;
    }
    *info = found;
    return payload;
}

void *reclog_load_alloc(reclog_t *log, const uint32_t *key, uint32_t *size_out, uint32_t *extra_out) {
    if (!size_out) {
        return nullptr;
    }
    reclog_record_info_t info;
    void *payload = reclog_record_load_alloc(log, key, &info);
    if (payload) {
        *size_out = info.size;
        if (extra_out) {
            *extra_out = info.extra;
        }
    }
    return payload;
}

reclog_keep_t reclog_record_keep(reclog_t *log, const uint32_t *key, uint64_t offset, char **kept_out) {
    if (kept_out) {
        *kept_out = nullptr;
    }
    if (!log || !key) {
        return RECLOG_KEEP_GONE;
    }
    thread_mutex_lock(&log->mutex);
    const _entry_t *e = _index_get(log, key);
    if (!e || e->offset != offset || !log->file) {
        thread_mutex_unlock(&log->mutex);
        return RECLOG_KEEP_GONE;
    }
    uint64_t record_size = _HEADER_SIZE + e->size;
    file_handle_t *file = log->file;
    log->io_in_flight.fetch_add(1, std::memory_order_acq_rel);
    thread_mutex_unlock(&log->mutex);

    uint8_t *bytes = static_cast<uint8_t *>(mem_alloc_q(record_size));
    std::string side;
    if (bytes && file_handle_read_at(file, offset, bytes, record_size)) {
        side = _record_side_write(log, bytes, record_size);
    }
    mem_free_q(bytes);

    thread_mutex_lock(&log->mutex);
    _entry_t *now = _index_get(log, key);
    if (now && now->offset == offset) {
        _entry_remove(log, now);
    }
    if (side.empty()) {
        // The damaged bytes are the only copy: no compaction may drop them.
        log->unindexed = true;
    }
    _io_end(log);
    thread_mutex_unlock(&log->mutex);
    if (side.empty()) {
        return RECLOG_KEEP_LEFT;
    }
    if (kept_out) {
        *kept_out = strdup(side.c_str());
    }
    return RECLOG_KEEP_KEPT;
}

void reclog_entry_remove(reclog_t *log, const uint32_t *key) {
    if (!log || !key) {
        return;
    }
    thread_mutex_lock(&log->mutex);
    _entry_t *e = _index_get(log, key);
    if (e) {
        _entry_remove(log, e);
    }
    thread_mutex_unlock(&log->mutex);
}

void reclog_index_walk(reclog_t *log, reclog_visit_fn visitor, void *user) {
    if (!log || !visitor) {
        return;
    }
    thread_mutex_lock(&log->mutex);
    for (uint64_t i = 0; i < log->capacity; ++i) {
        const _entry_t &e = log->index[i];
        if (e.state != _LIVE) {
            continue;
        }
        reclog_entry_view_t view;
        memcpy(view.key, e.key, sizeof view.key);
        view.offset = e.offset;
        if (!visitor(&view, user)) {
            break;
        }
    }
    thread_mutex_unlock(&log->mutex);
}

bool reclog_flush(reclog_t *log) {
    if (!log) {
        return false;
    }
    thread_mutex_lock(&log->mutex);
    // Every save that has returned must survive; a write still under way in front of it would
    // otherwise leave a hole at which the next open's scan stops.
    uint64_t end = log->end_offset;
    for (;;) {
        bool waiting = false;
        for (const _pending_write_t *p = log->pending_writes; p; p = p->next) {
            waiting = waiting || p->offset < end;
        }
        if (!waiting) {
            break;
        }
        thread_cond_wait(&log->io_done, &log->mutex);
    }
    if (!log->file) {
        thread_mutex_unlock(&log->mutex);
        return false;
    }
    log->saves_since_sync = 0;
    bool dir_pending = log->dir_sync_pending;
    file_handle_t *file = log->file;
    log->io_in_flight.fetch_add(1, std::memory_order_acq_rel);
    thread_mutex_unlock(&log->mutex);

    bool synced = _file_sync(file);
    const int sync_error = synced ? 0 : errno;
    bool dir_synced = !dir_pending || _dir_sync(log);

    thread_mutex_lock(&log->mutex);
    if (!synced) {
        log->sync_failed = true;
        _read_only_enter(log, sync_error);
    }
    if (dir_pending && dir_synced) {
        log->dir_sync_pending = false;
    }
    bool ok = synced && dir_synced && !log->sync_failed && !_gap_below_live(log);
    _io_end(log);
    thread_mutex_unlock(&log->mutex);
    return ok;
}

bool reclog_compact(reclog_t *log) {
    if (!log) {
        return false;
    }
    thread_mutex_lock(&log->mutex);
    while (log->io_in_flight.load(std::memory_order_acquire) > 0) {
        thread_cond_wait(&log->io_done, &log->mutex);
    }
    if (!log->file) {
        log->read_only = true;
        thread_mutex_unlock(&log->mutex);
        return false;
    }
    uint64_t old_end = log->end_offset;
    _outcome_t outcome = _compact(log);
    bool ok = outcome == _REWRITTEN;
    if (ok) {
        log->saves_since_sync = 0;
        log->compact_retry_end = 0;
        if (log->read_only) {
            log->read_only = false;
            logger_log(LOG_INFO, _TAG, "'%s' is writable again after compaction", log->path);
            if (log->writable_told) {
                log->writable_told(log->path, log->check_user);
            }
        }
        logger_log(LOG_INFO, _TAG, "Compacted '%s': %llu -> %llu bytes (%u records)", log->path,
                   static_cast<unsigned long long>(old_end), static_cast<unsigned long long>(log->end_offset),
                   static_cast<unsigned>(log->live_count));
    } else if (outcome == _LOST) {
        _read_only_enter(log, 0);
    } else {
        log->compact_retry_end = log->end_offset + log->live_bytes / 2;
        // A read-only log does not grow: its next try is spaced in time.
        log->read_only_retry_ms = _now_ms() + RECLOG_RETRY_MS;
    }
    thread_mutex_unlock(&log->mutex);
    return ok;
}

bool reclog_compact_due(reclog_t *log) {
    if (!log) {
        return false;
    }
    thread_mutex_lock(&log->mutex);
    bool due = log->file && !log->unindexed;
    if (log->read_only) {
        due = due && _now_ms() >= log->read_only_retry_ms;
    } else {
        due = due && log->end_offset >= log->compact_retry_end && _over_bound(log);
    }
    thread_mutex_unlock(&log->mutex);
    return due;
}

bool reclog_writable(const reclog_t *log) {
    return log && !log->read_only.load();
}

void reclog_test_fault_set(reclog_test_fault_fn fn, void *user) {
    _fault_user.store(user, std::memory_order_release);
    _fault_fn.store(fn, std::memory_order_release);
}

void reclog_test_clock_set(reclog_test_clock_fn fn, void *user) {
    _clock_user.store(user, std::memory_order_release);
    _clock_fn.store(fn, std::memory_order_release);
}
