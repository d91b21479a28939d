// LOD disk cache: far-terrain chunks kept on disk across sessions, so that a client coming back to a server
// sees distant terrain at once.
//
// One process-wide store, opened at render-session start with the connected server's cache folder and closed
// at session end. Under the store folder ("<cache folder>/lod") each dimension has one record-log file
// (engine/reclog.h) named "%u.hml" with the dimension index, opened lazily on its first use. The log's header
// tag is the 10 bytes {u16 8, u16 dimension, u32 64, u16 0x0601}; a file of another format is started anew.
// A record's key is the 12 bytes {i32 x, i32 y, i32 z} of the chunk position; its payload is a LOD chunk record
// (render/lod_cache.h), zstd-compressed when that is strictly smaller; the log keeps the payload's size, the
// record's raw size (the log's "extra") and the FNV-1a 64 hash of the raw record. The log's size limit is the
// store's budget, "graphics.lod_disk_mb" << 20 bytes, read when the store opens.
//
// The cache folder. The caller passes the client's per-server cache folder, which the client session forms from
// the server's world UUID (client_network_cache_dir_get, net/client.h), never from any text the server sends,
// so a server cannot steer where these files go. This module only appends "/lod" and the dimension's file
// name.
//
// Trust. Files on disk are untrusted: a stored payload is decompressed only to the raw size the log recorded,
// which must lie within LOD_RECORD_MAX, and the result must match the stored hash. A record that fails either
// is removed from the log (logged as a warning) and the load returns null; the caller parses what loads with
// lod_cache_chunk_put_blob, which validates every field.
//
// Failure never reaches the player: every failure degrades to "no persistence" for the call or the dimension.
// A dimension whose file cannot be opened is reported once ("LOD disk cache '%s' unusable; persistence off for
// dim %u", tag "Renderer") and not retried while the store stays open.
//
// Threads. Any thread may save, load and index at once: the store's mutex guards only its list of logs, and
// each log has its own lock. r_lod_disk_close (and r_lod_disk_open, which closes first) waits for the calls
// under way to finish with their logs before it destroys them; calls that begin after it return false or null.
#pragma once

#include "world/cell.h"

#include <cstddef>
#include <cstdint>

// One stored chunk found by r_lod_disk_index_collect.
struct lod_disk_entry_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint64_t offset; // of its record in the dimension's file
};

// Opens the store in "<cache_dir>/lod" (created with its parents), closing any open store first. False, with
// persistence off, for a null or empty folder, a "graphics.lod_disk_mb" of 0, a path of 512 characters or more,
// or a folder that cannot be created.
bool r_lod_disk_open(const char *cache_dir);
// Closes every log (each flushed) and clears the store; nothing when closed.
void r_lod_disk_close(void);

// Stores a LOD chunk record. True when written, and also when the same record (by hash) is already stored;
// false when the store is closed, the record is null or empty or does not fit 32 bits, the dimension's log is
// unusable, or the write fails.
bool r_lod_disk_save(uint16_t dimension, chunk_pos_t pos, const void *record, size_t size);
// The stored record of the chunk as a new heap buffer (free with mem_free) and its size; null when the store is
// closed, out_size is null, the log is unusable, the key is absent, or the stored payload is damaged (it is
// then removed).
uint8_t *r_lod_disk_load_alloc(uint16_t dimension, chunk_pos_t pos, size_t *out_size);
// Counts the stored chunks of the dimension within radius chunks of the centre (Chebyshev distance over x and
// z) and writes the first capacity of them, in the log's index order, to out (may be null with capacity 0).
// Returns the number of all matches, also when it exceeds the capacity; 0 when closed or unusable.
uint32_t r_lod_disk_index_collect(uint16_t dimension, chunk_pos_t centre, int32_t radius, lod_disk_entry_t *out,
                                  uint32_t capacity);

// The raw record of a stored payload: the bytes themselves when stored_size equals raw_size, else their
// decompression to exactly raw_size. Null (with a short reason in why, when given) when raw_size is 0 or above
// LOD_RECORD_MAX, the payload does not decompress to that size, or the result does not hash to hash. The
// loader's decoder of untrusted bytes; exported for its fuzz driver.
uint8_t *r_lod_disk_payload_decode(const void *stored, uint32_t stored_size, uint32_t raw_size, uint64_t hash,
                                   const char **why);
