// Chunk side records: the dynamics records of the physics with their awake counts, the gas records and the
// block entities with their list encoding. One record per cell in each array; the block entities stay sorted by
// cell index, the dynamics and gas records as chunk_internal.h ("side record arrays") describes.
#include "world/chunk_internal.h"

#include "content/block_entities.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"

#include <algorithm>
#include <bit>
#include <cstring>

// ---- shared helpers ------------------------------------------------------------------------------------------------

// Position of the first record whose cell index is not below cell, in an array sorted by cell index.
template <typename T> static uint32_t _lower_bound(const T *records, uint32_t count, uint32_t cell) {
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (records[mid].cell_index < cell) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Position of the cell's record, or -1.
template <typename T> static int64_t _find(const T *records, uint32_t count, uint32_t cell) {
    if (records == nullptr || !cell_index_valid(cell)) {
        return -1;
    }
    uint32_t at = _lower_bound(records, count, cell);
    return at < count && records[at].cell_index == cell ? int64_t{at} : -1;
}

const uint8_t *chunk_reader_take(net_buffer_t *reader, uint64_t n) {
    return net_buffer_read_claim(reader, n);
}

// ---- cell maps (chunk_internal.h) -----------------------------------------------------------------------------------
//
// A table in two levels: each run of 16 cells along x (cell index >> 4, a quarter of a row) has a page of 16 entries,
// one cache line, once one of its cells has been entered, each entry 0 (no record) or slot + 1. A cell's neighbours
// along x mostly share its page, so the lookups of a pass over a region stay in few cache lines, and entering a cell in
// a run without a page clears the one line that the entry is written to anyway; every edit costs the same. A run keeps
// its page while the map lives; putting the array in order makes the map anew when it holds far more pages than runs
// in use.

constexpr uint32_t CHUNK_SIDE_NONE = UINT32_MAX;
constexpr uint32_t CHUNK_SIDE_RUN = 16;
constexpr uint32_t CHUNK_SIDE_RUNS = CHUNK_CELL_COUNT / CHUNK_SIDE_RUN;

struct chunk_side_map_t {
    uint32_t used;          // cells entered
    uint32_t page_count;    // pages in use
    uint32_t page_capacity; // pages allocated
    uint32_t page_written;  // pages of the block written so far, for its pool (they may be fewer than in use)
    uint32_t (*pages)[CHUNK_SIDE_RUN]; // page_capacity pages
    uint16_t run[CHUNK_SIDE_RUNS];     // page number + 1 of each run, 0 while it has none
};
static_assert(CHUNK_SIDE_RUNS <= UINT16_MAX, "a run's page number must fit its entry");
static_assert(CHUNK_SIDE_RUN * CHUNK_SIDE_RUNS * sizeof(uint32_t) == CHUNK_SIDE_MAP_BLOCK, "the pool's block size");
static_assert(CHUNK_CELL_MASK_WORDS * 64 == CHUNK_CELL_COUNT, "a word of a cell mask covers four runs");

static void _map_free(chunk_side_map_t *map) {
    if (map != nullptr) {
        const uint32_t written = std::max(map->page_written, map->page_count);
        chunk_pool_give(CHUNK_POOL_SIDE_MAP, map->pages, sizeof(map->pages[0]) * written);
        mem_free(map);
    }
}

// The entry of the cell, or null when its run has no page.
static inline uint32_t *_map_entry(const chunk_side_map_t *map, uint32_t cell) {
    const uint32_t page = map->run[cell / CHUNK_SIDE_RUN];
    return page == 0 ? nullptr : &map->pages[page - 1][cell % CHUNK_SIDE_RUN];
}

// The slot of the cell's record, or CHUNK_SIDE_NONE.
static inline uint32_t _map_get(const chunk_side_map_t *map, uint32_t cell) {
    const uint32_t *entry = _map_entry(map, cell);
    return entry == nullptr ? CHUNK_SIDE_NONE : *entry - 1; // an empty entry (0) gives CHUNK_SIDE_NONE
}

// Moves the map's pages into a block of the warm pool (chunk_internal.h, "block pools") when there is one: the map is
// about to write a page of its block that was never written, and the system would back it with memory on the spot, a
// cost that on some systems far exceeds copying the pages in use. The old block goes back to the pool of map blocks.
constexpr uint32_t _MAP_MOVE_PAGES = 256;

static void _map_warm_move(chunk_side_map_t *map) {
    const size_t used = sizeof(map->pages[0]) * map->page_count;
    size_t touched = 0;
    void *warm = chunk_pool_take_touched(CHUNK_POOL_SIDE_MAP_WARM, used, &touched);
    if (warm == nullptr) {
        return;
    }
    std::memcpy(warm, map->pages, used);
    chunk_pool_give(CHUNK_POOL_SIDE_MAP, map->pages, sizeof(map->pages[0]) * map->page_written);
    map->pages = static_cast<uint32_t(*)[CHUNK_SIDE_RUN]>(warm);
    map->page_written = static_cast<uint32_t>(touched / sizeof(map->pages[0]));
}

// Enters a cell that is not in the map; the map must have room (_map_reserve).
static inline void _map_put(chunk_side_map_t *map, uint32_t cell, uint32_t slot) {
    uint16_t &page = map->run[cell / CHUNK_SIDE_RUN];
    if (page == 0) {
        if (map->page_count >= map->page_written) {
            // A page never written. A map that has already written a few system pages' worth of them is a busy one:
            // at each new system page of its block, it looks for a warm block to move into.
            if (map->page_count >= _MAP_MOVE_PAGES && (sizeof(map->pages[0]) * map->page_count) % 4096 == 0) {
                _map_warm_move(map);
            }
            map->page_written = std::max(map->page_written, map->page_count + 1);
        }
        std::memset(map->pages[map->page_count], 0, sizeof(map->pages[0]));
        page = static_cast<uint16_t>(++map->page_count);
    }
    map->pages[page - 1][cell % CHUNK_SIDE_RUN] = slot + 1;
    map->used++;
}

// Changes the slot of a cell that is in the map.
static inline void _map_set(chunk_side_map_t *map, uint32_t cell, uint32_t slot) {
    *_map_entry(map, cell) = slot + 1;
}

static void _map_erase(chunk_side_map_t *map, uint32_t cell) {
    uint32_t *entry = _map_entry(map, cell);
    if (entry == nullptr || *entry == 0) {
        return;
    }
    *entry = 0;
    map->used--;
}

// Makes sure the map has extra more pages to give runs that have none; false when memory runs out (the map is unchanged
// then).
static bool _map_reserve(chunk_side_map_t *map, uint32_t extra) {
    const uint32_t needed = std::min<uint32_t>(CHUNK_SIDE_RUNS, map->page_count + std::min(extra, CHUNK_SIDE_RUNS));
    if (needed <= map->page_capacity) {
        return true;
    }
    // One block with a page for every run, for the life of the map: a pass that wakes cells run after run would
    // otherwise grow it page by page, copied at every doubling. Only the pages in use are ever written, so the
    // system backs only those with memory. The block comes from the pool of map blocks (world/chunk_internal.h),
    // which keeps the memory of maps that were freed: maps come and go with the cells a busy region wakes.
    size_t written = 0;
    auto *pages = static_cast<uint32_t(*)[CHUNK_SIDE_RUN]>(chunk_pool_take(CHUNK_POOL_SIDE_MAP, &written));
    if (pages == nullptr) {
        return false;
    }
    map->pages = pages;
    map->page_capacity = CHUNK_SIDE_RUNS;
    map->page_written = static_cast<uint32_t>(written / sizeof(map->pages[0]));
    return true;
}

// An empty map with pages for runs runs; null when memory runs out.
static chunk_side_map_t *_map_new(uint32_t runs) {
    auto *map = static_cast<chunk_side_map_t *>(mem_calloc(1, sizeof(chunk_side_map_t)));
    if (map == nullptr) {
        return nullptr;
    }
    if (!_map_reserve(map, runs)) {
        mem_free(map);
        return nullptr;
    }
    return map;
}

// The number of runs of cells that the count records lie in.
template <typename T> static uint32_t _map_runs(const T *records, uint32_t count) {
    uint64_t seen[CHUNK_SIDE_RUNS / 64] = {};
    uint32_t runs = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t run = records[i].cell_index / CHUNK_SIDE_RUN;
        const uint64_t bit = uint64_t{1} << (run & 63);
        runs += (seen[run >> 6] & bit) == 0 ? 1 : 0;
        seen[run >> 6] |= bit;
    }
    return runs;
}

// A map of the count records, with pages for just the runs they lie in; null when memory runs out.
template <typename T> static chunk_side_map_t *_map_build(const T *records, uint32_t count) {
    chunk_side_map_t *map = _map_new(_map_runs(records, count));
    if (map != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            _map_put(map, records[i].cell_index, i);
        }
    }
    return map;
}

// Enters the count records again into the map's own pages, from an empty table; the map must have a page for every
// run they lie in, as it has when they are already in it.
template <typename T> static void _map_refill(chunk_side_map_t *map, const T *records, uint32_t count) {
    map->page_written = std::max(map->page_written, map->page_count);
    std::memset(map->run, 0, sizeof(map->run));
    map->page_count = 0;
    map->used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        _map_put(map, records[i].cell_index, i);
    }
}

// ---- side record arrays (chunk_internal.h) --------------------------------------------------------------------------

// The fields of one side record array of a chunk.
template <typename T> struct _side_t {
    T *&records;
    uint32_t &count;
    uint32_t &capacity;
    uint8_t &unsorted;
    chunk_side_map_t *&map;
};

static _side_t<cell_dynamics_t> _dynamics_side(chunk_t *chunk) {
    return {chunk->dynamics, chunk->dynamics_count, chunk->dynamics_capacity, chunk->dynamics_unsorted,
            chunk->dynamics_map};
}

static _side_t<cell_gas_t> _gas_side(chunk_t *chunk) {
    return {chunk->gases, chunk->gas_count, chunk->gas_capacity, chunk->gas_unsorted, chunk->gas_map};
}

// The slot of the cell's record, or -1.
template <typename T>
static int64_t _side_find(const T *records, uint32_t count, const chunk_side_map_t *map, uint32_t cell) {
    if (records == nullptr || !cell_index_valid(cell)) {
        return -1;
    }
    if (map != nullptr) {
        const uint32_t slot = _map_get(map, cell);
        return slot == CHUNK_SIDE_NONE ? -1 : int64_t{slot};
    }
    return _find(records, count, cell);
}

// Makes a shared record array the chunk's own with room for at least needed records. The capacity doubles from 8
// until it suffices; a copy keeps it. One allocation at most; on failure the array is unchanged. Copying and growing
// keep every record in its slot, so the map stays right.
template <typename T> static bool _side_own_slow(_side_t<T> s, uint32_t needed);

template <typename T> static inline bool _side_own(_side_t<T> s, uint32_t needed) {
    // The common case first: the chunk's own array with room.
    if (s.records != nullptr && needed <= s.capacity && chunk_shared_refs(s.records) == 1) {
        return true;
    }
    return _side_own_slow(s, needed);
}

template <typename T> static bool _side_own_slow(_side_t<T> s, uint32_t needed) {
    uint32_t want = s.capacity;
    if (needed > want) {
        want = want == 0 ? 8 : want;
        while (want < needed) {
            want *= 2;
        }
    }
    const bool shared = s.records != nullptr && chunk_shared_refs(s.records) > 1;
    if (!shared && s.records != nullptr && want == s.capacity) {
        return true;
    }
    if (s.records == nullptr && want == 0) {
        return true;
    }
    // A big array moves into a block of the pool of its size (chunk_internal.h, "block pools"), whose pages are
    // likely written already, and gives its old block back; copying the records costs less than the system backing
    // fresh pages with memory as the records reach them.
    const bool pooled = chunk_pool_array_kind(CHUNK_SHARED_HEADER + sizeof(T) * want) != CHUNK_POOL_KINDS;
    void *next;
    if (shared || pooled || s.records == nullptr) {
        next = chunk_shared_copy(s.records, sizeof(T) * s.count, sizeof(T) * want);
    } else {
        next = chunk_shared_realloc(s.records, sizeof(T) * want);
    }
    if (next == nullptr) {
        return false;
    }
    if (s.records != nullptr && next != s.records && (shared || pooled)) {
        chunk_shared_release(s.records);
    }
    s.records = static_cast<T *>(next);
    s.capacity = want;
    return true;
}

// Readies an owned array with room for one more record: the map made when the array grows past its threshold, room in
// it. False when memory runs out; nothing a reader sees has changed then.
template <typename T> static bool _side_ready_insert(_side_t<T> s) {
    if (!_side_own(s, s.count + 1)) {
        return false;
    }
    if (s.map == nullptr && s.count + 1 > CHUNK_SIDE_MAP_MIN) {
        s.map = _map_build(s.records, s.count);
        if (s.map == nullptr) {
            return false;
        }
    }
    return s.map == nullptr || _map_reserve(s.map, 1);
}

// Inserts a zeroed record for a cell without one into an array readied for it; returns the record.
template <typename T> static T *_side_insert(_side_t<T> s, uint32_t cell) {
    uint32_t slot = s.count;
    if (s.map != nullptr) {
        if (slot > 0 && s.records[slot - 1].cell_index > cell) {
            s.unsorted = 1;
        }
        _map_put(s.map, cell, slot);
    } else {
        slot = _lower_bound(s.records, s.count, cell);
        std::memmove(&s.records[slot + 1], &s.records[slot], sizeof(T) * (s.count - slot));
    }
    T *record = &s.records[slot];
    std::memset(record, 0, sizeof(*record));
    record->cell_index = cell;
    s.count++;
    return record;
}

// Removes the record in a slot of an owned array.
template <typename T> static void _side_remove(_side_t<T> s, uint32_t slot) {
    const uint32_t last = s.count - 1;
    if (s.map != nullptr) {
        _map_erase(s.map, s.records[slot].cell_index);
        if (slot != last) {
            s.records[slot] = s.records[last];
            _map_set(s.map, s.records[slot].cell_index, slot);
            s.unsorted = 1;
        }
    } else {
        std::memmove(&s.records[slot], &s.records[slot + 1], sizeof(T) * (last - slot));
    }
    s.count--;
}

// The working memory of putting arrays in order, kept by each thread that does it: a bitmap of the cells and room for
// the records of the largest array seen. Sorting happens whenever a busy chunk is published or saved, so memory
// allocated and freed for every sort would be fresh from the system, its pages faulted in each time.
struct _sort_scratch_t {
    uint64_t cells[CHUNK_CELL_MASK_WORDS] = {}; // left all zero after each use
    void *records = nullptr;
    size_t bytes = 0;

    // Room for at least want bytes of records; null when memory runs out.
    void *reserve(size_t want) {
        if (want > bytes) {
            void *grown = mem_realloc(records, want);
            if (grown == nullptr) {
                return nullptr;
            }
            records = grown;
            bytes = want;
        }
        return records;
    }
    ~_sort_scratch_t() { mem_free(records); }
};
static thread_local _sort_scratch_t s_sort_scratch;

// Puts an array in cell order, renumbering its map, and drops the map once few records are left. The records are
// gathered in order through a bitmap of their cells into the thread's scratch and copied back in place, or sorted where
// they lie when the scratch cannot grow.
template <typename T> static void _side_sort(_side_t<T> s) {
    if (s.map == nullptr) {
        s.unsorted = 0;
        return;
    }
    if (s.unsorted) {
        _sort_scratch_t &scratch = s_sort_scratch;
        T *ordered = static_cast<T *>(scratch.reserve(sizeof(T) * s.count));
        if (ordered != nullptr) {
            uint64_t *cells = scratch.cells;
            for (uint32_t i = 0; i < s.count; ++i) {
                const uint32_t cell = s.records[i].cell_index;
                cells[cell >> 6] |= uint64_t{1} << (cell & 63);
            }
            uint32_t n = 0;
            for (uint32_t w = 0; w < CHUNK_CELL_MASK_WORDS; ++w) {
                for (uint64_t bits = cells[w]; bits != 0; bits &= bits - 1) {
                    const uint32_t cell = w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
                    uint32_t *entry = _map_entry(s.map, cell);
                    ordered[n] = s.records[*entry - 1];
                    *entry = n + 1;
                    n++;
                }
                cells[w] = 0;
            }
            std::memcpy(s.records, ordered, sizeof(T) * n);
        } else {
            std::sort(s.records, s.records + s.count,
                      [](const T &a, const T &b) { return a.cell_index < b.cell_index; });
            for (uint32_t i = 0; i < s.count; ++i) {
                _map_set(s.map, s.records[i].cell_index, i);
            }
        }
        s.unsorted = 0;
    }
    if (s.count <= CHUNK_SIDE_MAP_MIN / 2) {
        _map_free(s.map);
        s.map = nullptr;
        return;
    }
    // Records that wandered over many runs leave pages behind; a map with far more pages than runs in use is filled
    // anew in the pages it has. It keeps their block: the records of a busy chunk wander again by the next sort, and
    // a block made smaller would grow back page by page, copied at every doubling.
    if (s.map->page_count > 8 && s.map->page_count > 2 * _map_runs(s.records, s.count)) {
        _map_refill(s.map, s.records, s.count);
    }
}

void chunk_side_sort(chunk_t *chunk) {
    if (chunk == nullptr) {
        return;
    }
    _side_sort(_dynamics_side(chunk));
    _side_sort(_gas_side(chunk));
}

void chunk_side_maps_free(chunk_t *chunk) {
    if (chunk == nullptr) {
        return;
    }
    _map_free(chunk->dynamics_map);
    _map_free(chunk->gas_map);
    chunk->dynamics_map = nullptr;
    chunk->gas_map = nullptr;
}

// Only an array the chunk owns alone is ever out of order, and only the writer's thread reads a live chunk, so
// putting it in order for a reader changes nothing any other reader can see.
void chunk_side_ordered(const chunk_t *chunk) {
    if (chunk != nullptr && chunk->dynamics_unsorted) {
        _side_sort(_dynamics_side(const_cast<chunk_t *>(chunk)));
    }
    if (chunk != nullptr && chunk->gas_unsorted) {
        _side_sort(_gas_side(const_cast<chunk_t *>(chunk)));
    }
}

void chunk_side_maps_load(chunk_t *chunk) {
    if (chunk->dynamics_map == nullptr && chunk->dynamics_count >= CHUNK_SIDE_MAP_LOAD) {
        chunk->dynamics_map = _map_build(chunk->dynamics, chunk->dynamics_count);
    }
    if (chunk->gas_map == nullptr && chunk->gas_count >= CHUNK_SIDE_MAP_LOAD) {
        chunk->gas_map = _map_build(chunk->gases, chunk->gas_count);
    }
}

// ---- dynamics ------------------------------------------------------------------------------------------------------

static bool _dynamics_own(chunk_t *chunk, uint32_t needed) {
    return _side_own(_dynamics_side(chunk), needed);
}

static int64_t _dynamics_find(const chunk_t *chunk, uint32_t cell) {
    return _side_find(chunk->dynamics, chunk->dynamics_count, chunk->dynamics_map, cell);
}

// Adds delta to the awake count of every tier bit in bits.
static void _awake_add(chunk_t *chunk, uint8_t bits, int32_t delta) {
    for (uint32_t t = 0; t < 3; ++t) {
        if (bits & CHUNK_TIER_BITS[t]) {
            chunk->awake_counts[t] += delta;
        }
    }
}

static void _dynamics_remove_at(chunk_t *chunk, uint32_t slot) {
    _awake_add(chunk, chunk->dynamics[slot].tiers, -1);
    _side_remove(_dynamics_side(chunk), slot);
}

// A new zeroed record for a cell without one; null when memory runs out (nothing changed then).
static cell_dynamics_t *_dynamics_insert(chunk_t *chunk, uint32_t cell) {
    if (!_side_ready_insert(_dynamics_side(chunk))) {
        return nullptr;
    }
    return _side_insert(_dynamics_side(chunk), cell);
}

static bool _mask_has(const uint64_t *mask, uint32_t cell) {
    return (mask[cell >> 6] >> (cell & 63)) & 1u;
}

bool chunk_dynamics_get(const chunk_t *chunk, uint32_t cell_index, cell_dynamics_t *out) {
    if (chunk == nullptr || out == nullptr) {
        return false;
    }
    int64_t at = _dynamics_find(chunk, cell_index);
    if (at < 0) {
        return false;
    }
    *out = chunk->dynamics[at];
    return true;
}

bool chunk_dynamics_set(chunk_t *chunk, uint32_t cell_index, float temperature_delta, float second_thermal) {
    return chunk_dynamics_wake(chunk, cell_index, temperature_delta, second_thermal,
                               CELL_TIER_KINETIC | CELL_TIER_THERMAL);
}

bool chunk_dynamics_wake(chunk_t *chunk, uint32_t cell_index, float temperature_delta, float second_thermal,
                         uint8_t tiers) {
    if (chunk == nullptr || !cell_index_valid(cell_index)) {
        return false;
    }
    if (tiers == 0) {
        tiers = CELL_TIER_KINETIC | CELL_TIER_THERMAL;
    }
    int64_t found = _dynamics_find(chunk, cell_index);
    cell_dynamics_t *record;
    if (found >= 0) {
        if (!_dynamics_own(chunk, chunk->dynamics_count)) {
            return false;
        }
        record = &chunk->dynamics[found];
    } else {
        record = _dynamics_insert(chunk, cell_index);
        if (record == nullptr) {
            return false;
        }
    }
    record->temperature_delta = temperature_delta;
    record->second_thermal = second_thermal;
    _awake_add(chunk, static_cast<uint8_t>(tiers & ~record->tiers), 1);
    record->tiers |= tiers;
    chunk->change_counter++;
    return true;
}

// The cell's record made writable (the array unshared), or null when it has none or unsharing fails.
static cell_dynamics_t *_dynamics_writable(chunk_t *chunk, uint32_t cell_index) {
    if (chunk == nullptr) {
        return nullptr;
    }
    int64_t at = _dynamics_find(chunk, cell_index);
    if (at < 0 || !_dynamics_own(chunk, chunk->dynamics_count)) {
        return nullptr;
    }
    return &chunk->dynamics[at];
}

bool chunk_dynamics_set_latent(chunk_t *chunk, uint32_t cell_index, float latent_heat) {
    cell_dynamics_t *record = _dynamics_writable(chunk, cell_index);
    if (record == nullptr) {
        return false;
    }
    record->latent_heat = latent_heat;
    chunk->change_counter++;
    return true;
}

bool chunk_dynamics_set_burn(chunk_t *chunk, uint32_t cell_index, uint16_t burning_block, float burn_time) {
    cell_dynamics_t *record = _dynamics_writable(chunk, cell_index);
    if (record == nullptr) {
        return false;
    }
    record->burning_block = burning_block;
    record->burn_time = burning_block == 0 ? 0.0f : burn_time;
    chunk->change_counter++;
    return true;
}

bool chunk_dynamics_glow_sent_set(chunk_t *chunk, uint32_t cell_index, uint8_t glow_sent) {
    cell_dynamics_t *record = _dynamics_writable(chunk, cell_index);
    if (record == nullptr) {
        return false;
    }
    record->glow_sent = glow_sent;
    return true;
}

bool chunk_dynamics_fall_set(chunk_t *chunk, uint32_t cell_index, uint8_t fall0, uint8_t fall1) {
    cell_dynamics_t *record = _dynamics_writable(chunk, cell_index);
    if (record == nullptr) {
        return false;
    }
    record->fall_state[0] = fall0;
    record->fall_state[1] = fall1;
    return true;
}

bool chunk_dynamics_set_wet(chunk_t *chunk, uint32_t cell_index, uint16_t wet_block) {
    if (chunk == nullptr || !cell_index_valid(cell_index)) {
        return false;
    }
    int64_t found = _dynamics_find(chunk, cell_index);
    if (found >= 0) {
        if (chunk->dynamics[found].wet_block == wet_block) {
            return true;
        }
        if (!_dynamics_own(chunk, chunk->dynamics_count)) {
            return false;
        }
        cell_dynamics_t *record = &chunk->dynamics[found];
        record->wet_block = wet_block;
        if (wet_block == 0 && record->tiers == 0) {
            _dynamics_remove_at(chunk, static_cast<uint32_t>(found));
        }
        chunk->change_counter++;
        return true;
    }
    if (wet_block == 0) {
        return true;
    }
    // A wet cell is not awake by being wet: the record has no tier bit.
    cell_dynamics_t *record = _dynamics_insert(chunk, cell_index);
    if (record == nullptr) {
        return false;
    }
    record->wet_block = wet_block;
    chunk->change_counter++;
    return true;
}

void chunk_dynamics_tier_clear(chunk_t *chunk, uint32_t cell_index, uint8_t tiers) {
    if (chunk == nullptr) {
        return;
    }
    int64_t found = _dynamics_find(chunk, cell_index);
    if (found < 0) {
        return;
    }
    uint8_t bits = tiers & chunk->dynamics[found].tiers;
    if (bits == 0 || !_dynamics_own(chunk, chunk->dynamics_count)) {
        return;
    }
    cell_dynamics_t *record = &chunk->dynamics[found];
    _awake_add(chunk, bits, -1);
    record->tiers &= static_cast<uint8_t>(~bits);
    if (record->tiers == 0 && record->wet_block == 0) {
        _dynamics_remove_at(chunk, static_cast<uint32_t>(found));
    }
    chunk->change_counter++;
}

// chunk_dynamics_tier_clear_mask on an array with a cell map: the mask's cells are looked up in the map, so the cost
// follows the cells of the mask rather than the records (the physics clears a chunk's sleepers after every visit, in
// chunks that may hold thousands of records). A removed record's slot takes the last record, as every removal from a
// mapped array does.
// words (optional) marks the mask's words that may hold cells (bit w % 64 of words[w / 64]); the others are not read.
static void _dynamics_tier_clear_mapped(chunk_t *chunk, const uint64_t *mask, const uint64_t *words, uint8_t tiers) {
    // Returns true at the first cell to clear when apply is false.
    auto word = [&](uint32_t w, bool apply) {
        for (uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
            const uint32_t slot = _map_get(chunk->dynamics_map, w * 64 + static_cast<uint32_t>(std::countr_zero(bits)));
            if (slot == CHUNK_SIDE_NONE || (chunk->dynamics[slot].tiers & tiers) == 0) {
                continue;
            }
            if (!apply) {
                return true;
            }
            cell_dynamics_t &record = chunk->dynamics[slot];
            const uint8_t cleared = record.tiers & tiers;
            _awake_add(chunk, cleared, -1);
            record.tiers &= static_cast<uint8_t>(~cleared);
            if (record.tiers == 0 && record.wet_block == 0) {
                _side_remove(_dynamics_side(chunk), slot);
            }
        }
        return false;
    };
    auto clear = [&](bool apply) {
        if (words == nullptr) {
            for (uint32_t w = 0; w < CHUNK_CELL_MASK_WORDS; ++w) {
                if (word(w, apply)) {
                    return true;
                }
            }
            return false;
        }
        for (uint32_t g = 0; g < CHUNK_CELL_MASK_WORDS / 64; ++g) {
            for (uint64_t used = words[g]; used != 0; used &= used - 1) {
                if (word(g * 64 + static_cast<uint32_t>(std::countr_zero(used)), apply)) {
                    return true;
                }
            }
        }
        return false;
    };
    if (!clear(false) || !_dynamics_own(chunk, chunk->dynamics_count)) {
        return;
    }
    clear(true);
    chunk->change_counter++;
}

void chunk_dynamics_tier_clear_mask(chunk_t *chunk, const uint64_t *mask, uint8_t tiers) {
    chunk_dynamics_tier_clear_mask_sparse(chunk, mask, nullptr, tiers);
}

void chunk_dynamics_tier_clear_mask_sparse(chunk_t *chunk, const uint64_t *mask, const uint64_t *words, uint8_t tiers) {
    if (chunk == nullptr || mask == nullptr || tiers == 0) {
        return;
    }
    if (chunk->dynamics_map != nullptr) {
        _dynamics_tier_clear_mapped(chunk, mask, words, tiers);
        return;
    }
    bool any = false;
    for (uint32_t i = 0; i < chunk->dynamics_count && !any; ++i) {
        const cell_dynamics_t &record = chunk->dynamics[i];
        any = (record.tiers & tiers) != 0 && _mask_has(mask, record.cell_index);
    }
    if (!any || !_dynamics_own(chunk, chunk->dynamics_count)) {
        return;
    }
    // One pass that keeps the records left in their relative order (an ordered array stays ordered) and moves the
    // map's slots along with them.
    chunk_side_map_t *map = chunk->dynamics_map;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < chunk->dynamics_count; ++i) {
        cell_dynamics_t record = chunk->dynamics[i];
        if (_mask_has(mask, record.cell_index)) {
            uint8_t bits = record.tiers & tiers;
            if (bits != 0) {
                _awake_add(chunk, bits, -1);
                record.tiers &= static_cast<uint8_t>(~bits);
                if (record.tiers == 0 && record.wet_block == 0) {
                    if (map != nullptr) {
                        _map_erase(map, record.cell_index);
                    }
                    continue;
                }
            }
        }
        if (map != nullptr && kept != i) {
            _map_set(map, record.cell_index, kept);
        }
        chunk->dynamics[kept++] = record;
    }
    chunk->dynamics_count = kept;
    chunk->change_counter++;
}

void chunk_dynamics_wake_mask(chunk_t *chunk, const uint64_t *mask, uint8_t tiers) {
    if (chunk == nullptr || mask == nullptr) {
        return;
    }
    if (tiers == 0) {
        tiers = CELL_TIER_KINETIC | CELL_TIER_THERMAL;
    }
    uint32_t wanted = 0;
    for (uint32_t w = 0; w < CHUNK_CELL_MASK_WORDS; ++w) {
        wanted += static_cast<uint32_t>(std::popcount(mask[w]));
    }
    if (wanted == 0) {
        return;
    }
    uint32_t existing = 0;
    for (uint32_t i = 0; i < chunk->dynamics_count; ++i) {
        existing += _mask_has(mask, chunk->dynamics[i].cell_index) ? 1u : 0u;
    }
    uint32_t old_count = chunk->dynamics_count;
    uint32_t new_count = old_count + wanted - existing;
    if (!_dynamics_own(chunk, new_count)) {
        return;
    }

    if (chunk->dynamics_map != nullptr || new_count > CHUNK_SIDE_MAP_MIN) {
        // Through the map, which makes its room first, so that nothing changes on a failure.
        chunk_side_map_t *map = chunk->dynamics_map;
        if (map == nullptr) {
            map = _map_build(chunk->dynamics, old_count);
            if (map == nullptr) {
                return;
            }
            chunk->dynamics_map = map;
        }
        uint32_t runs = 0;
        for (uint32_t w = 0; w < CHUNK_CELL_MASK_WORDS; ++w) {
            for (uint32_t r = 0; r < 64 / CHUNK_SIDE_RUN && mask[w] != 0; ++r) {
                const uint64_t run_bits = (mask[w] >> (r * CHUNK_SIDE_RUN)) & ((uint64_t{1} << CHUNK_SIDE_RUN) - 1);
                runs += run_bits != 0 && map->run[w * (64 / CHUNK_SIDE_RUN) + r] == 0 ? 1 : 0;
            }
        }
        if (!_map_reserve(map, runs)) {
            return;
        }
        _side_t<cell_dynamics_t> side = _dynamics_side(chunk);
        for (uint32_t w = 0; w < CHUNK_CELL_MASK_WORDS; ++w) {
            uint64_t bits = mask[w];
            while (bits != 0) {
                const uint32_t cell = w * 64u + static_cast<uint32_t>(std::countr_zero(bits));
                bits &= bits - 1;
                const uint32_t slot = _map_get(map, cell);
                cell_dynamics_t *record = slot != CHUNK_SIDE_NONE ? &chunk->dynamics[slot] : _side_insert(side, cell);
                _awake_add(chunk, static_cast<uint8_t>(tiers & ~record->tiers), 1);
                record->tiers |= tiers;
            }
        }
        chunk->change_counter++;
        return;
    }

    // Few records, in order: merge from the back. The result fills positions new_count - 1 downwards while old
    // records are read from old_count - 1 downwards, so no record is overwritten before it has moved.
    cell_dynamics_t *records = chunk->dynamics;
    int64_t read = static_cast<int64_t>(old_count) - 1;
    int64_t write = static_cast<int64_t>(new_count) - 1;
    for (int32_t w = static_cast<int32_t>(CHUNK_CELL_MASK_WORDS) - 1; w >= 0; --w) {
        uint64_t bits = mask[w];
        while (bits != 0) {
            uint32_t bit = 63u - static_cast<uint32_t>(std::countl_zero(bits));
            bits &= ~(uint64_t{1} << bit);
            uint32_t cell = static_cast<uint32_t>(w) * 64u + bit;
            while (read >= 0 && records[read].cell_index > cell) {
                records[write--] = records[read--];
            }
            cell_dynamics_t record;
            if (read >= 0 && records[read].cell_index == cell) {
                record = records[read--];
            } else {
                std::memset(&record, 0, sizeof(record));
                record.cell_index = cell;
            }
            _awake_add(chunk, static_cast<uint8_t>(tiers & ~record.tiers), 1);
            record.tiers |= tiers;
            records[write--] = record;
        }
    }
    // What remains below the lowest cell of the mask already sits in place (read == write here).
    chunk->dynamics_count = new_count;
    chunk->change_counter++;
}

void chunk_dynamics_clear(chunk_t *chunk, uint32_t cell_index) {
    if (chunk == nullptr) {
        return;
    }
    int64_t found = _dynamics_find(chunk, cell_index);
    if (found < 0 || !_dynamics_own(chunk, chunk->dynamics_count)) {
        return;
    }
    _dynamics_remove_at(chunk, static_cast<uint32_t>(found));
    chunk->change_counter++;
}

uint32_t chunk_dynamics_count(const chunk_t *chunk) {
    return chunk == nullptr ? 0 : chunk->dynamics_count;
}

bool chunk_dynamics_at(const chunk_t *chunk, uint32_t position, cell_dynamics_t *out) {
    if (chunk == nullptr || out == nullptr || position >= chunk->dynamics_count) {
        return false;
    }
    chunk_side_ordered(chunk);
    *out = chunk->dynamics[position];
    return true;
}

uint32_t chunk_dynamics_awake_cells(const chunk_t *chunk, uint8_t tiers, uint32_t *out, uint32_t capacity) {
    if (chunk == nullptr || out == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < chunk->dynamics_count && n < capacity; ++i) {
        if (chunk->dynamics[i].tiers & tiers) {
            out[n++] = chunk->dynamics[i].cell_index;
        }
    }
    return n;
}

void chunk_dynamics_prefetch(const chunk_t *chunk, uint32_t cell_index, uint32_t stage) {
    if (chunk == nullptr || chunk->dynamics_map == nullptr || !cell_index_valid(cell_index)) {
        return;
    }
    const chunk_side_map_t *map = chunk->dynamics_map;
    if (stage == 0) {
        __builtin_prefetch(&map->run[cell_index / CHUNK_SIDE_RUN]);
        return;
    }
    const uint32_t page = map->run[cell_index / CHUNK_SIDE_RUN];
    if (page == 0) {
        return;
    }
    const uint32_t *entry = &map->pages[page - 1][cell_index % CHUNK_SIDE_RUN];
    if (stage == 1) {
        __builtin_prefetch(entry);
        return;
    }
    // An entry of 0 (no record) names no slot; a slot past the count cannot be there either.
    const uint32_t slot = *entry - 1;
    if (slot < chunk->dynamics_count) {
        __builtin_prefetch(&chunk->dynamics[slot]);
    }
}

uint32_t chunk_dynamics_tier_count(const chunk_t *chunk, uint8_t tiers) {
    if (chunk == nullptr) {
        return 0;
    }
    int64_t sum = 0;
    for (uint32_t t = 0; t < 3; ++t) {
        if (tiers & CHUNK_TIER_BITS[t]) {
            sum += chunk->awake_counts[t];
        }
    }
    return static_cast<uint32_t>(sum);
}

// Slot 0, 1, 2 of the first of tier bits 1, 2, 4 in tiers; -1 for none.
static int32_t _tier_slot(uint8_t tiers) {
    for (int32_t t = 0; t < 3; ++t) {
        if (tiers & CHUNK_TIER_BITS[t]) {
            return t;
        }
    }
    return -1;
}

uint32_t chunk_dynamics_tier_cursor_get(const chunk_t *chunk, uint8_t tier) {
    int32_t slot = _tier_slot(tier);
    return chunk == nullptr || slot < 0 ? 0 : chunk->tier_cursors[slot];
}

void chunk_dynamics_tier_cursor_set(chunk_t *chunk, uint8_t tiers, uint32_t cursor) {
    if (chunk == nullptr) {
        return;
    }
    for (uint32_t t = 0; t < 3; ++t) {
        if (tiers & CHUNK_TIER_BITS[t]) {
            chunk->tier_cursors[t] = cursor;
        }
    }
}

uint64_t chunk_dynamics_tier_stamp_get(const chunk_t *chunk, uint8_t tier) {
    int32_t slot = _tier_slot(tier);
    return chunk == nullptr || slot < 0 ? 0 : chunk->tier_stamps[slot];
}

void chunk_dynamics_tier_stamp_set(chunk_t *chunk, uint8_t tiers, uint64_t stamp) {
    if (chunk == nullptr) {
        return;
    }
    for (uint32_t t = 0; t < 3; ++t) {
        if (tiers & CHUNK_TIER_BITS[t]) {
            chunk->tier_stamps[t] = stamp;
        }
    }
}

// ---- gases ---------------------------------------------------------------------------------------------------------

static bool _gases_own(chunk_t *chunk, uint32_t needed) {
    return _side_own(_gas_side(chunk), needed);
}

static int64_t _gases_find(const chunk_t *chunk, uint32_t cell) {
    return _side_find(chunk->gases, chunk->gas_count, chunk->gas_map, cell);
}

// Normalises a gas list into out (sorted by block, then phase; merged; at most 8). False for a ninth distinct
// (block, phase).
bool chunk_gas_normalise(const cell_gas_entry_t *entries, uint32_t count, cell_gas_entry_t *out, uint8_t *out_count) {
    uint32_t n = 0;
    for (uint32_t i = 0; entries != nullptr && i < count; ++i) {
        cell_gas_entry_t entry = entries[i];
        if (entry.block == 0 || entry.amount == 0) {
            continue;
        }
        entry.phase = entry.phase > CELL_PHASE_GAS ? CELL_PHASE_GAS : entry.phase;
        entry.pad = 0;
        // From the back: lists mostly come in order already, so an entry usually goes last.
        uint32_t at = n;
        while (at > 0 && (out[at - 1].block > entry.block ||
                          (out[at - 1].block == entry.block && out[at - 1].phase > entry.phase))) {
            at--;
        }
        if (at > 0 && out[at - 1].block == entry.block && out[at - 1].phase == entry.phase) {
            uint32_t sum = uint32_t{out[at - 1].amount} + entry.amount;
            out[at - 1].amount = static_cast<uint16_t>(sum > CELL_GAS_AMOUNT_MAX ? CELL_GAS_AMOUNT_MAX : sum);
            continue;
        }
        if (n == CELL_GAS_ENTRY_MAX) {
            return false;
        }
        for (uint32_t i = n; i > at; --i) {
            out[i] = out[i - 1];
        }
        out[at] = entry;
        n++;
    }
    *out_count = static_cast<uint8_t>(n);
    return true;
}

static void _gas_remove_at(chunk_t *chunk, uint32_t slot) {
    _side_remove(_gas_side(chunk), slot);
}

// A new zeroed record for a cell without one; null when memory runs out (nothing changed then).
static cell_gas_t *_gas_insert(chunk_t *chunk, uint32_t cell) {
    if (!_side_ready_insert(_gas_side(chunk))) {
        return nullptr;
    }
    return _side_insert(_gas_side(chunk), cell);
}

// Writes the entries into the record, zeroing the unused ones.
static void _gas_fill(cell_gas_t *record, const cell_gas_entry_t *entries, uint8_t count) {
    for (uint8_t i = 0; i < CELL_GAS_ENTRY_MAX; ++i) {
        record->entries[i] = i < count ? entries[i] : cell_gas_entry_t{};
    }
    record->count = count;
}

bool chunk_gas_get(const chunk_t *chunk, uint32_t cell_index, cell_gas_t *out) {
    if (chunk == nullptr || out == nullptr) {
        return false;
    }
    int64_t at = _gases_find(chunk, cell_index);
    if (at < 0) {
        return false;
    }
    *out = chunk->gases[at];
    return true;
}

bool chunk_gas_set(chunk_t *chunk, uint32_t cell_index, const cell_gas_entry_t *entries, uint8_t count) {
    if (chunk == nullptr || !cell_index_valid(cell_index)) {
        return false;
    }
    cell_gas_entry_t list[CELL_GAS_ENTRY_MAX];
    uint8_t n = 0;
    if (!chunk_gas_normalise(entries, count, list, &n)) {
        return false;
    }
    int64_t found = _gases_find(chunk, cell_index);
    if (found >= 0) {
        const cell_gas_t &old = chunk->gases[found];
        if (old.count == n) {
            bool same = true;
            for (uint32_t i = 0; i < n && same; ++i) {
                same = old.entries[i].block == list[i].block && old.entries[i].amount == list[i].amount &&
                       old.entries[i].phase == list[i].phase;
            }
            if (same) {
                return true;
            }
        }
        if (!_gases_own(chunk, chunk->gas_count)) {
            return false;
        }
        cell_gas_t *record = &chunk->gases[found];
        if (n == 0 && record->flags == 0) {
            _gas_remove_at(chunk, static_cast<uint32_t>(found));
        } else {
            _gas_fill(record, list, n);
        }
        chunk->change_counter++;
        return true;
    }
    if (n == 0) {
        return true;
    }
    cell_gas_t *record = _gas_insert(chunk, cell_index);
    if (record == nullptr) {
        return false;
    }
    _gas_fill(record, list, n);
    chunk->change_counter++;
    return true;
}

bool chunk_gas_flags_set(chunk_t *chunk, uint32_t cell_index, uint8_t flags) {
    if (chunk == nullptr || !cell_index_valid(cell_index)) {
        return false;
    }
    int64_t found = _gases_find(chunk, cell_index);
    if (found >= 0) {
        if (chunk->gases[found].flags == flags) {
            return true;
        }
        if (!_gases_own(chunk, chunk->gas_count)) {
            return false;
        }
        cell_gas_t *record = &chunk->gases[found];
        record->flags = flags;
        if (flags == 0 && record->count == 0) {
            _gas_remove_at(chunk, static_cast<uint32_t>(found));
        }
        chunk->change_counter++;
        return true;
    }
    if (flags == 0) {
        return true;
    }
    cell_gas_t *record = _gas_insert(chunk, cell_index);
    if (record == nullptr) {
        return false;
    }
    record->flags = flags;
    chunk->change_counter++;
    return true;
}

uint32_t chunk_gas_count(const chunk_t *chunk) {
    return chunk == nullptr ? 0 : chunk->gas_count;
}

bool chunk_gas_at(const chunk_t *chunk, uint32_t position, cell_gas_t *out) {
    if (chunk == nullptr || out == nullptr || position >= chunk->gas_count) {
        return false;
    }
    chunk_side_ordered(chunk);
    *out = chunk->gases[position];
    return true;
}

// ---- block entities ------------------------------------------------------------------------------------------------

void chunk_entity_payload_destroy(const chunk_block_entity_t *entity) {
    if (entity->payload == nullptr) {
        return;
    }
    reclaim_read_scope_t read;
    const block_entity_type_t *type = entity->type_index != 0 ? block_entity_type_by_id(entity->type_index) : nullptr;
    if (type != nullptr && type->ops.destroy != nullptr) {
        type->ops.destroy(type, entity->payload);
    } else {
        mem_free(entity->payload);
    }
}

static void _entity_changed(chunk_t *chunk) {
    chunk->entity_counter++;
    chunk->change_counter++;
}

chunk_block_entity_t *chunk_block_entity_get(chunk_t *chunk, uint32_t cell_index) {
    if (chunk == nullptr) {
        return nullptr;
    }
    int64_t at = _find(chunk->entities, chunk->entity_count, cell_index);
    return at < 0 ? nullptr : &chunk->entities[at];
}

bool chunk_block_entity_put(chunk_t *chunk, const chunk_block_entity_t *entity) {
    if (entity == nullptr) {
        return false;
    }
    // A copy first: the record may point into this chunk's own array, which moves below.
    const chunk_block_entity_t incoming = *entity;
    if (chunk == nullptr || !cell_index_valid(incoming.cell_index)) {
        chunk_entity_payload_destroy(&incoming);
        return false;
    }
    // The chunk format carries ids of 1..127 bytes and the reader refuses a chunk holding any other: an
    // entity that could not be read back would cost the whole chunk at its next load.
    const size_t type_length = incoming.type_id ? strnlen(incoming.type_id, 128) : 0;
    const size_t pattern_length = incoming.pattern_id ? strnlen(incoming.pattern_id, 128) : 0;
    if (type_length == 0 || type_length >= 128 || pattern_length >= 128) {
        logger_log(LOG_WARN, "Chunk", "Block entity at cell %u refused: its type or pattern id cannot be saved",
                   incoming.cell_index);
        chunk_entity_payload_destroy(&incoming);
        return false;
    }
    int64_t found = _find(chunk->entities, chunk->entity_count, incoming.cell_index);
    if (found >= 0) {
        // Replacing in place: the old payload goes as by chunk_block_entity_remove, unless the caller handed
        // back the very payload the chunk holds.
        chunk_block_entity_t &old = chunk->entities[found];
        if (old.payload != incoming.payload) {
            chunk_entity_payload_destroy(&old);
        }
        chunk->awake_entities -= old.awake != 0 ? 1u : 0u;
        old = incoming;
        chunk->awake_entities += incoming.awake != 0 ? 1u : 0u;
        _entity_changed(chunk);
        return true;
    }
    if (chunk->entity_count == chunk->entity_capacity) {
        uint32_t capacity = chunk->entity_capacity == 0 ? 4u : chunk->entity_capacity * 2u;
        void *grown = mem_realloc(chunk->entities, sizeof(chunk_block_entity_t) * capacity);
        if (grown == nullptr) {
            chunk_entity_payload_destroy(&incoming);
            return false;
        }
        chunk->entities = static_cast<chunk_block_entity_t *>(grown);
        chunk->entity_capacity = capacity;
    }
    uint32_t at = _lower_bound(chunk->entities, chunk->entity_count, incoming.cell_index);
    std::memmove(&chunk->entities[at + 1], &chunk->entities[at],
                 sizeof(chunk_block_entity_t) * (chunk->entity_count - at));
    chunk->entities[at] = incoming;
    chunk->entity_count++;
    chunk->awake_entities += incoming.awake != 0 ? 1u : 0u;
    _entity_changed(chunk);
    return true;
}

bool chunk_block_entity_remove(chunk_t *chunk, uint32_t cell_index) {
    if (chunk == nullptr) {
        return false;
    }
    int64_t found = _find(chunk->entities, chunk->entity_count, cell_index);
    if (found < 0) {
        return false;
    }
    uint32_t at = static_cast<uint32_t>(found);
    chunk->awake_entities -= chunk->entities[at].awake != 0 ? 1u : 0u;
    chunk_entity_payload_destroy(&chunk->entities[at]);
    std::memmove(&chunk->entities[at], &chunk->entities[at + 1],
                 sizeof(chunk_block_entity_t) * (chunk->entity_count - at - 1));
    chunk->entity_count--;
    _entity_changed(chunk);
    return true;
}

void chunk_block_entity_touch(chunk_t *chunk, uint32_t cell_index) {
    if (chunk_block_entity_get(chunk, cell_index) != nullptr) {
        _entity_changed(chunk);
    }
}

void chunk_block_entity_awake_set(chunk_t *chunk, chunk_block_entity_t *entity, uint8_t awake) {
    if (chunk == nullptr || entity == nullptr || entity < chunk->entities ||
        entity >= chunk->entities + chunk->entity_count) {
        return;
    }
    bool was = entity->awake != 0;
    bool now = awake != 0;
    if (was == now) {
        return;
    }
    entity->awake = now ? 1 : 0;
    if (now) {
        chunk->awake_entities++;
    } else {
        chunk->awake_entities--;
    }
    _entity_changed(chunk);
}

uint32_t chunk_block_entity_count(const chunk_t *chunk) {
    return chunk == nullptr ? 0 : chunk->entity_count;
}

uint32_t chunk_block_entity_awake_count(const chunk_t *chunk) {
    return chunk == nullptr ? 0 : chunk->awake_entities;
}

chunk_block_entity_t *chunk_block_entity_at(chunk_t *chunk, uint32_t position) {
    if (chunk == nullptr || position >= chunk->entity_count) {
        return nullptr;
    }
    return &chunk->entities[position];
}

// Membership from the encoded entity list (a snapshot view's blob).
static bool _multiblock_from_blob(const chunk_t *chunk, uint32_t cell_index, chunk_multiblock_ref_t *out) {
    if (chunk->entity_blob == nullptr || chunk->entity_blob_size < 4) {
        return false;
    }
    net_buffer_t reader;
    net_buffer_read_init(&reader, chunk->entity_blob, chunk->entity_blob_size);
    uint32_t count = net_buffer_read_u32(&reader);
    char type_id[128];
    char pattern[128];
    for (uint32_t i = 0; i < count && net_buffer_ok(&reader); ++i) {
        uint32_t cell = net_buffer_read_u32(&reader);
        net_buffer_read_string(&reader, type_id, sizeof(type_id));
        net_buffer_read_u8(&reader);
        uint32_t pattern_length = net_buffer_read_string(&reader, pattern, sizeof(pattern));
        chunk_multiblock_ref_t ref{};
        bool has_pattern = pattern_length >= 1 && pattern_length <= 127;
        if (has_pattern) {
            ref.rotation = net_buffer_read_u8(&reader) & 3u;
            ref.state = net_buffer_read_u8(&reader);
            ref.master_x = net_buffer_read_i32(&reader);
            ref.master_y = net_buffer_read_i32(&reader);
            ref.master_z = net_buffer_read_i32(&reader);
        }
        uint32_t payload_size = net_buffer_read_u32(&reader);
        if (!net_buffer_ok(&reader)) {
            return false;
        }
        if (cell == cell_index) {
            if (!has_pattern) {
                return false;
            }
            ref.pattern_id = intern_get(pattern);
            if (ref.pattern_id == nullptr) {
                return false;
            }
            *out = ref;
            return true;
        }
        if (chunk_reader_take(&reader, payload_size) == nullptr) {
            return false;
        }
    }
    return false;
}

bool chunk_entity_multiblock_at(const chunk_t *chunk, uint32_t cell_index, chunk_multiblock_ref_t *out) {
    if (chunk == nullptr || out == nullptr || !cell_index_valid(cell_index)) {
        return false;
    }
    if (chunk->entities == nullptr) {
        return _multiblock_from_blob(chunk, cell_index, out);
    }
    int64_t found = _find(chunk->entities, chunk->entity_count, cell_index);
    if (found < 0 || chunk->entities[found].pattern_id == nullptr) {
        return false;
    }
    const chunk_block_entity_t &entity = chunk->entities[found];
    out->pattern_id = entity.pattern_id;
    out->rotation = entity.rotation;
    out->state = entity.state;
    out->master_x = entity.master_x;
    out->master_y = entity.master_y;
    out->master_z = entity.master_z;
    return true;
}

// ---- block-entity list encoding ------------------------------------------------------------------------------------

uint64_t _chunk_entities_encoded_size(const chunk_t *chunk) {
    uint64_t size = 4;
    for (uint32_t i = 0; i < chunk->entity_count; ++i) {
        const chunk_block_entity_t &entity = chunk->entities[i];
        size += entity.type_id == nullptr ? 0 : std::strlen(entity.type_id);
        size += entity.pattern_id != nullptr ? std::strlen(entity.pattern_id) + 16 : 2;
        size += 11;
        size += entity.type_index != 0 ? CHUNK_ENTITY_PAYLOAD_MAX : entity.raw_size;
    }
    return size;
}

// Overwrites the u32 at an earlier position of a healthy writer.
static void _patch_u32(net_buffer_t *writer, uint64_t at, uint32_t value) {
    uint64_t end = writer->position;
    writer->position = at;
    net_buffer_write_u32(writer, value);
    writer->position = end;
}

bool _chunk_entities_write_array(const chunk_t *chunk, net_buffer_t *writer) {
    uint64_t length_at = writer->position;
    net_buffer_write_u32(writer, 0);
    net_buffer_write_u32(writer, chunk->entity_count);
    for (uint32_t i = 0; i < chunk->entity_count && net_buffer_ok(writer); ++i) {
        const chunk_block_entity_t &entity = chunk->entities[i];
        net_buffer_write_u32(writer, entity.cell_index);
        net_buffer_write_string(writer, entity.type_id);
        net_buffer_write_u8(writer, entity.awake);
        net_buffer_write_string(writer, entity.pattern_id);
        if (entity.pattern_id != nullptr && entity.pattern_id[0] != '\0') {
            net_buffer_write_u8(writer, entity.rotation);
            net_buffer_write_u8(writer, entity.state);
            net_buffer_write_i32(writer, entity.master_x);
            net_buffer_write_i32(writer, entity.master_y);
            net_buffer_write_i32(writer, entity.master_z);
        }
        reclaim_read_scope_t read;
        const block_entity_type_t *type = entity.type_index != 0 ? block_entity_type_by_id(entity.type_index) : nullptr;
        if (type != nullptr) {
            uint64_t size_at = writer->position;
            net_buffer_write_u32(writer, 0);
            if (!net_buffer_ok(writer)) {
                break;
            }
            if (type->ops.serialize == nullptr || !type->ops.serialize(type, entity.payload, writer)) {
                writer->error = 1;
            }
            if (net_buffer_ok(writer)) {
                _patch_u32(writer, size_at, static_cast<uint32_t>(writer->position - size_at - 4));
            }
        } else {
            net_buffer_write_u32(writer, entity.raw_size);
            net_buffer_write_bytes(writer, entity.payload, entity.raw_size);
        }
    }
    if (net_buffer_ok(writer)) {
        _patch_u32(writer, length_at, static_cast<uint32_t>(writer->position - length_at - 4));
    }
    return net_buffer_ok(writer);
}
