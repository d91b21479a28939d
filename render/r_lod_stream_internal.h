// The queues and choices of far-terrain streaming that need neither the GPU nor the session: the arrival queue
// (chunks announced by the network worker), the done list (chunks that entered the LOD cache, pushed by the LOD
// pool's jobs), the choice of disk records to read next, and the chunk levels a height region fills. The
// far-terrain state (render/r_lod_stream.cpp) holds these records under its far-terrain mutex; the functions
// themselves never lock.
#pragma once

#include "world/cell.h"

#include <cstdint>

struct packet_height_region_data_t;

// Most entries the arrival queue and the done list hold; a push beyond is refused (the entry is lost, as when the
// queue cannot grow: the chunk is downsampled again when it is dropped, or its column re-requested).
constexpr uint32_t R_LOD_ARRIVALS_FIRST = 64;
constexpr uint32_t R_LOD_ARRIVALS_MAX = 16384;
constexpr uint32_t R_LOD_DONE_MAX = 65536;
constexpr uint32_t R_LOD_ARRIVALS_PER_UPDATE = 16;
// The disk key list: first capacity and hard cap.
constexpr uint32_t R_LOD_DISK_KEYS_FIRST = 4096;
constexpr uint32_t R_LOD_DISK_KEYS_MAX = 262144;
constexpr uint32_t R_LOD_LOAD_SLOTS = 32;

struct r_lod_arrival_t {
    uint16_t dimension;
    int32_t x, y, z;
};

struct r_lod_done_t {
    uint16_t dimension;
    int32_t x, y, z;
    uint8_t synthetic;
    uint8_t column_complete;
};

// A growable array of T, doubling from its first capacity up to its cap.
template <typename T> struct r_lod_queue_t {
    T *items;
    uint32_t count;
    uint32_t capacity;
};

// Appends; false when the queue is at its cap or cannot grow.
bool _r_lod_arrival_push(r_lod_queue_t<r_lod_arrival_t> *queue, const r_lod_arrival_t *entry);
// Moves up to max entries from the end of the queue into out (newest first); returns how many.
uint32_t _r_lod_arrivals_take(r_lod_queue_t<r_lod_arrival_t> *queue, r_lod_arrival_t *out, uint32_t max);
bool _r_lod_done_push(r_lod_queue_t<r_lod_done_t> *list, const r_lod_done_t *entry);
template <typename T> void _r_lod_queue_free(r_lod_queue_t<T> *queue);

// One key of the disk index (24 bytes as collected; the 32-bit field is not read).
struct r_lod_disk_key_t {
    int32_t x, y, z;
    uint32_t unused;
    uint64_t offset;
};

// Sorts the key list farthest first (Chebyshev x/z from the centre), so that the nearest key is taken from the end.
void _r_lod_disk_keys_sort(r_lod_disk_key_t *keys, uint32_t count, int32_t cx, int32_t cz);
// Whether a chunk is already held with real data, or being read.
typedef bool (*r_lod_key_skip_fn)(void *user, const r_lod_disk_key_t *key);
// Takes keys from the end of the list (each taken key leaves the list) and chooses up to max of them that skip
// does not refuse; the chosen keys are written to out sorted by record offset, ascending. Returns how many.
uint32_t _r_lod_loads_choose(r_lod_disk_key_t *keys, uint32_t *count, uint32_t max, r_lod_key_skip_fn skip, void *user,
                             r_lod_disk_key_t *out);

// The chunk levels a height region's samples span: over samples with a ground block, hi = the highest top (the
// top layer counts only when it has a block and is at least the ground) and lo = the lowest ground; levels from
// max(floor(lo / 64) - 1, floor((hi - 1) / 64) - 64) to floor((hi - 1) / 64). False when no sample has ground,
// or when a counted level lies beyond plus or minus R_LOD_HEIGHT_LEVEL_LIMIT (a server's region no world has).
bool _r_lod_height_levels(const packet_height_region_data_t *region, int32_t *first, int32_t *last);
constexpr int32_t R_LOD_HEIGHT_LEVEL_LIMIT = 1 << 30;

// The height regions the client asked for and has not received yet, so that the height hook takes only those. A
// ring: past R_LOD_HEIGHT_ASKED_MAX outstanding requests the oldest is forgotten (it is asked again later).
constexpr uint32_t R_LOD_HEIGHT_ASKED_MAX = 4096;
struct r_lod_height_asked_t {
    struct entry_t {
        int32_t x, z;
        uint16_t dimension;
        uint8_t used;
    } entries[R_LOD_HEIGHT_ASKED_MAX];
    uint32_t next;
};
void _r_lod_height_asked_note(r_lod_height_asked_t *asked, uint16_t dimension, int32_t x, int32_t z);
// True when the region was asked for; its entry is then cleared, so one request takes one answer.
bool _r_lod_height_asked_take(r_lod_height_asked_t *asked, uint16_t dimension, int32_t x, int32_t z);

// What the last cache trim left: nothing of another dimension, nothing beyond the radius around the centre column,
// and the bytes within the budget. While none of these inputs changes and no chunk entered the cache that the trim
// would remove, trimming again removes nothing and the frame skips it.
struct r_lod_trim_t {
    uint8_t valid;
    uint8_t stale; // a chunk of another dimension or beyond the radius entered the cache since the trim
    uint16_t dimension;
    int32_t cx, cz, radius;
    uint64_t budget;
};

// Notes a chunk put into the cache after the trim (its done record): marks the memo stale when the trim would
// remove it.
void _r_lod_trim_note(r_lod_trim_t *trim, uint16_t dimension, int32_t x, int32_t z);
// Whether the trim must run for these inputs, with the cache holding bytes_used now.
bool _r_lod_trim_wanted(const r_lod_trim_t *trim, uint16_t dimension, int32_t cx, int32_t cz, int32_t radius,
                        uint64_t budget, uint64_t bytes_used);
// Records the inputs of a trim that just ran.
void _r_lod_trim_ran(r_lod_trim_t *trim, uint16_t dimension, int32_t cx, int32_t cz, int32_t radius, uint64_t budget);
