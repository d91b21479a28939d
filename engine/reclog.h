// Record log: a single-file keyed store for blobs.
//
// Every save appends a record (a 32-byte header and the payload) to the end of one file; an
// in-memory hash index maps each 12-byte key to its newest record, and compaction rewrites the
// file with only the live records. Logs are used from many worker threads at once: payload reads
// and record writes run outside the log's mutex on reserved ranges of the file.
//
// Durability: a record is on the storage device once reclog_flush returns true. A failed write or
// sync never loses what is already stored; it makes the log read-only (saves return false) until
// a reclog_compact rewrites the file: nothing is appended to a file whose end is uncertain. An owner that
// saves while it runs gets such a log back by the compaction reclog_compact_due reports (a disk full for a
// moment, then freed): the log is retried RECLOG_RETRY_MS after it turned read-only and again that long after
// each compaction that could not be done, so a disk that stays full costs one try, and one warning, that often.
//
// Crashes and damage: a save writes its payload first and its header last, so a record counts only
// once all of it is in the file; a save cut short leaves a stretch without a header. The open-time
// scan skips every stretch that holds no record (a torn save, or bytes damaged in the middle or at
// the end of the file) and searches on for the records after it, so no intact record is lost. The
// bytes of those stretches are copied into "<path>.damaged.N" (the first free N) with a warning
// naming it, and only then cut away by a compaction; when they cannot be kept aside the file is left
// as it is and never compacted. A "<path>.tmp" left by an unfinished compaction is removed at open;
// a compaction that fails removes its own.
//
// Damage inside a record (its header whole, its payload changed) is the owner's to find, since only the
// owner knows what its payloads hold: a reader that finds a payload that does not decode hands the record
// to reclog_record_keep, which copies its bytes (header and payload, as in the file) into their own
// "<path>.damaged.N" and forgets the key, before anything replaces it. Compaction, which copies records
// nobody may have read, asks the owner's check (options.check) about each one first: a record that fails it
// is kept aside the same way, told to options.damaged and left out of the new file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the record log file is written in host byte order");

// Longest tag, in bytes.
constexpr uint32_t RECLOG_TAG_MAX = 24;
// Largest payload of one record, in bytes.
constexpr uint32_t RECLOG_PAYLOAD_MAX = 16777216;
// Bytes of a record's header, in front of its payload.
constexpr uint32_t RECLOG_RECORD_HEADER_SIZE = 32;
// Milliseconds between a log turning read-only, or a compaction of a read-only log that could not be done, and
// the next compaction reclog_compact_due reports for it.
constexpr uint64_t RECLOG_RETRY_MS = 30000;

// ---- file format (little-endian)

// At offset 0 of the file.
struct reclog_file_header_t {
    char magic[4];       // "HMRL"
    uint16_t version;    // 1
    uint16_t tag_length; // 0..RECLOG_TAG_MAX
    uint8_t tag[24];     // the caller's tag, zero-padded
};
static_assert(sizeof(reclog_file_header_t) == 32);
static_assert(offsetof(reclog_file_header_t, magic) == 0);
static_assert(offsetof(reclog_file_header_t, version) == 4);
static_assert(offsetof(reclog_file_header_t, tag_length) == 6);
static_assert(offsetof(reclog_file_header_t, tag) == 8);

// Precedes each payload; records follow each other from offset 32. A later record with the same
// key supersedes earlier ones.
struct reclog_record_header_t {
    char magic[4];   // "HMRR"
    uint32_t key[3]; // compared as raw words
    uint64_t hash;   // chosen by the caller
    uint32_t extra;  // chosen by the caller
    uint32_t size;   // payload bytes, 1..RECLOG_PAYLOAD_MAX
};
static_assert(sizeof(reclog_record_header_t) == 32);
static_assert(offsetof(reclog_record_header_t, magic) == 0);
static_assert(offsetof(reclog_record_header_t, key) == 4);
static_assert(offsetof(reclog_record_header_t, hash) == 16);
static_assert(offsetof(reclog_record_header_t, extra) == 24);
static_assert(offsetof(reclog_record_header_t, size) == 28);

// ---- interface

struct reclog_t;

// Decides whether one record's payload decodes: null when it does, else a short reason for the owner's words
// ("it does not decompress"). Called by compaction with the log's mutex held: it must not call into the log.
typedef const char *(*reclog_check_fn)(const uint32_t *key, const void *payload, uint32_t size, uint64_t hash,
                                       uint32_t extra, void *user);
// Told once for each record a compaction found damaged by the check: the log's path, the key, the check's
// reason, the record's bytes (header and payload) and the "<path>.damaged.N" now holding them, or "" when they
// could not be kept aside (the record then stays in the file). Same conditions as the check.
typedef void (*reclog_damaged_fn)(const char *path, const uint32_t *key, const char *why, uint64_t bytes,
                                  const char *kept, void *user);

// Told once each time the log turns read-only (a write or sync failed, or a compaction lost the file): the log's
// path and the system's reason (an errno value, 0 when none is known). Called with the log's mutex held, from the
// thread whose write failed: it must not call into the log.
typedef void (*reclog_read_only_fn)(const char *path, int error, void *user);
// Told once each time a compaction ends a read-only spell: the log takes saves again. Called with the log's mutex
// held, from the thread that compacted: it must not call into the log.
typedef void (*reclog_writable_fn)(const char *path, void *user);

struct reclog_options_t {
    const void *tag;        // bytes identifying the content and its layout; needed when tag_length > 0
    uint16_t tag_length;    // at most RECLOG_TAG_MAX
    uint64_t size_budget;   // bytes the file may hold after a compaction; 0 = no budget
    uint32_t sync_interval; // sync the file after this many saves; 0 = only on flush, compaction and destroy
    uint8_t start_fresh;    // 1: a file of unknown format is truncated and started anew; 0: it is refused
    // With start_fresh: 1 keeps a file of unknown format whole as "<path>.damaged.N" (the first free N) before
    // a fresh one takes its name, or refuses it when it cannot be moved; 0 truncates it (a cache).
    uint8_t keep_unknown;
    // The owner's check of a record's payload, asked by every compaction before it copies a record; null copies
    // every record unchecked. damaged (may be null) is told of each record the check refused; check_user is
    // handed to both.
    reclog_check_fn check;
    reclog_damaged_fn damaged;
    void *check_user;
    // Told when the log turns read-only (may be null); check_user is handed to it too.
    reclog_read_only_fn read_only;
    // Told when a compaction makes a read-only log writable again (may be null); check_user is handed to it too.
    reclog_writable_fn writable;
};

// Where a record is, as reclog_record_load_alloc found it.
struct reclog_record_info_t {
    uint64_t offset; // of the record header in the file
    uint64_t hash;
    uint32_t extra;
    uint32_t size; // payload bytes
};

// What reclog_record_keep did.
enum reclog_keep_t : uint32_t {
    RECLOG_KEEP_KEPT = 0, // the record's bytes are in a new "<path>.damaged.N" and the key is forgotten
    RECLOG_KEEP_LEFT = 1, // they could not be copied: the key is forgotten, the bytes stay and the file is never
                          // compacted from then on, so they are not lost
    RECLOG_KEEP_GONE = 2, // the key's newest record is no longer the one at that offset: nothing was done
};

// What reclog_index_walk shows of one live entry.
struct reclog_entry_view_t {
    uint32_t key[3];
    uint64_t offset; // of the record header in the file
};

// Returns false to stop the walk.
typedef bool (*reclog_visit_fn)(const reclog_entry_view_t *entry, void *user);

// Opens or creates the log at path. Damaged stretches are kept aside and cut off (see above), and the
// file is compacted when its superseded bytes exceed about half the live bytes or the live bytes
// exceed the budget. Fewer than 32 bytes after the last record are zeroed and later overwritten. Null
// for bad arguments, a file that cannot be opened, or one of unknown format without start_fresh; for a file
// that cannot be opened (or sized) errno then holds the system's reason (EISDIR for a folder, EACCES).
reclog_t *reclog_create(const char *path, const reclog_options_t *options);
// What the open found damaged: the bytes of the damaged stretches (0 when none, and for a null log), and in
// *kept_out (may be null) the "<path>.damaged.N" they were kept in, or "" when they could not be kept aside
// (the file was then left as it is). *whole_out (may be null) is true when that was the whole file, of an
// unknown format, kept by keep_unknown. The text lives as long as the log.
uint64_t reclog_damage_found(const reclog_t *log, const char **kept_out, bool *whole_out);
// Syncs and closes the file and frees the log; null is ignored. Does not compact.
void reclog_destroy(reclog_t *log);

// FNV-1a 64 of the bytes (null with length 0 gives the offset basis).
uint64_t reclog_hash(const void *bytes, uint64_t length);

// Appends a record for the key (3 words). Size must be 1..RECLOG_PAYLOAD_MAX. True when the record
// was written; false for bad arguments, a read-only log, or a failed write (which makes the log
// read-only).
bool reclog_save(reclog_t *log, const uint32_t *key, const void *payload, uint32_t size, uint64_t hash, uint32_t extra);
// True when the key has a live record; its hash and extra go to the outputs that are not null.
bool reclog_entry_get(reclog_t *log, const uint32_t *key, uint64_t *hash_out, uint32_t *extra_out);
// A new copy of the key's payload (free with mem_free) and its size, or null. The stored hash is not
// checked. A failed read forgets the key so that the caller makes the data anew.
void *reclog_load_alloc(reclog_t *log, const uint32_t *key, uint32_t *size_out, uint32_t *extra_out);
// As reclog_load_alloc, with where the record is, its hash and extra in *info (required).
void *reclog_record_load_alloc(reclog_t *log, const uint32_t *key, reclog_record_info_t *info);
// Keeps a damaged record aside: when the key's newest record is still the one at offset (as
// reclog_record_load_alloc reported it), copies its bytes into the first free "<path>.damaged.N", synced, and
// forgets the key, so that a new record can take its place. *kept_out (may be null) receives the new file's path
// (free with free()) for RECLOG_KEEP_KEPT, else null. Null arguments give RECLOG_KEEP_GONE.
reclog_keep_t reclog_record_keep(reclog_t *log, const uint32_t *key, uint64_t offset, char **kept_out);
// Forgets the key in memory; its records stay in the file until the next compaction.
void reclog_entry_remove(reclog_t *log, const uint32_t *key);
// Calls the visitor for every live key in index order, with the log's mutex held: the visitor must
// not call into the same log.
void reclog_index_walk(reclog_t *log, reclog_visit_fn visitor, void *user);

// Waits for the saves already under way, syncs the file (and the folder after a compaction) and
// resets the count of saves since the last sync. True when every record the index holds is on the
// storage device and will be found when the log is opened again; false when a sync failed or a
// failed write left a hole in front of stored records (a reclog_compact then rewrites them).
bool reclog_flush(reclog_t *log);
// Waits for all reads and writes under way, then rewrites the file with the live records (evicting
// the oldest beyond the budget). True when the file was rewritten; the log is then writable again.
// False when the compaction could not be done (nothing changes) or the file was lost (read-only).
bool reclog_compact(reclog_t *log);
// True when a compaction is due: the log has outgrown the bound it is held to at open (its superseded bytes exceed
// about half its live bytes, or its live bytes exceed the budget), or a failed write or sync made it read-only and
// RECLOG_RETRY_MS have passed since then or since its last compaction that could not be done (a compaction is what
// makes it writable again). An owner that saves while it runs asks after its saves and, when it is due, calls
// reclog_compact on a thread that may wait (never one that must keep time), so that the file stays within that
// bound while it runs and not only from one open to the next, and a log that a full disk made read-only comes back
// once the disk has room. False for a null log, one without a file, one whose file holds bytes a compaction must not
// drop, and, for a writable log, after a compaction that could not be done until the file has grown by another half
// of its live bytes.
bool reclog_compact_due(reclog_t *log);
// True when the log takes saves: no failed write or sync has made it read-only since it was opened or last
// compacted. Takes no lock (a thread that must keep time may ask); false for a null log.
bool reclog_writable(const reclog_t *log);

// ---- test support

// Steps at which a test can make the log fail as though the system had refused.
enum reclog_test_step_t : uint32_t {
    RECLOG_TEST_RECORD_WRITE = 0, // a save's write; offset: the record's offset
    RECLOG_TEST_FILE_SYNC = 1,    // a sync of the log's file
    RECLOG_TEST_TEMP_WRITE = 2,   // a write to a compaction's temporary file; offset within it
    RECLOG_TEST_RENAME = 3,       // the rename of the temporary file over the log
    RECLOG_TEST_DIR_SYNC = 4,     // a sync of the log's folder
    RECLOG_TEST_INDEX_ALLOC = 5,  // a new index table; offset: its capacity
    // A save's write torn as a killed process leaves it: only the first 4,096 bytes of the payload
    // reach the file and the save fails. Asked after RECLOG_TEST_RECORD_WRITE; offset: the record's.
    RECLOG_TEST_RECORD_TEAR = 6,
    RECLOG_TEST_SIDE_WRITE = 7, // a write to a "<path>.damaged.N" file that keeps damaged bytes aside
};

// Asked at each step above; returning true makes that step fail. The function may block (tests
// use that to order concurrent saves). Called from any thread that uses a log.
typedef bool (*reclog_test_fault_fn)(uint32_t step, uint64_t offset, void *user);

// For tests only: installs the fault function for every log of the process; null removes it.
void reclog_test_fault_set(reclog_test_fault_fn fn, void *user);

// The clock that spaces the retries of a read-only log (milliseconds, never going back).
typedef uint64_t (*reclog_test_clock_fn)(void *user);
// For tests only: installs the clock for every log of the process in place of the monotonic clock; null removes it.
void reclog_test_clock_set(reclog_test_clock_fn fn, void *user);
