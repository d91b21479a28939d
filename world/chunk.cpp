// Chunk cells: creation and destruction, the shared arrays, the palette, the cell index and the cell accessors.
#include "world/chunk_internal.h"

#include "content/blocks.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include <atomic>
#include <cstring>

// ---- block pools -------------------------------------------------------------------------------------------------

namespace {

struct _pooled_t {
    void *block;
    size_t touched;
};

struct _pool_t {
    thread_mutex_t mutex = {PTHREAD_MUTEX_INITIALIZER};
    _pooled_t blocks[CHUNK_POOL_BLOCKS] = {};
    uint32_t count = 0;
    size_t touched = 0;  // bytes written in the pooled blocks, summed
    uint32_t wanted = 0; // warm blocks the pool is to hold: raised by takes that found it empty
    uint32_t warm = 0;   // pooled blocks written whole
};

_pool_t g_pools[CHUNK_POOL_KINDS];

// The warm blocks a kind may ask for: CHUNK_POOL_WARM_BYTES of them, at least one. A new cell map takes a plain
// block, of which it writes only the pages it uses; only a map that has grown into pages never written moves into a
// warm one.
uint32_t _warm_limit(chunk_pool_kind_t kind) {
    if (kind == CHUNK_POOL_SIDE_MAP) {
        return 0;
    }
    // Busy maps move once each, in the passes' first few chunks; twice the bytes let a pass move more of them.
    const size_t bytes = kind == CHUNK_POOL_SIDE_MAP_WARM ? 2 * CHUNK_POOL_WARM_BYTES : CHUNK_POOL_WARM_BYTES;
    const size_t size = chunk_pool_block_size(kind);
    return size >= bytes ? 1u : static_cast<uint32_t>(bytes / size);
}

} // namespace

size_t chunk_pool_block_size(chunk_pool_kind_t kind) {
    if (kind >= CHUNK_POOL_ARRAY_FIRST) {
        return CHUNK_POOL_ARRAY_MIN << (kind - CHUNK_POOL_ARRAY_FIRST);
    }
    return kind == CHUNK_POOL_CELL_INDEX ? CHUNK_SHARED_HEADER + sizeof(uint16_t) * CHUNK_CELL_COUNT
                                         : CHUNK_SIDE_MAP_BLOCK;
}

chunk_pool_kind_t chunk_pool_array_kind(size_t bytes) {
    if (bytes < CHUNK_POOL_ARRAY_MIN || bytes > CHUNK_POOL_ARRAY_MAX) {
        return CHUNK_POOL_KINDS;
    }
    uint32_t kind = CHUNK_POOL_ARRAY_FIRST;
    while (chunk_pool_block_size(static_cast<chunk_pool_kind_t>(kind)) < bytes) {
        kind++;
    }
    return static_cast<chunk_pool_kind_t>(kind);
}

void *chunk_pool_take(chunk_pool_kind_t kind, size_t *touched) {
    _pool_t &pool = g_pools[kind];
    void *block = nullptr;
    size_t written = 0;
    thread_mutex_lock(&pool.mutex);
    if (pool.count > 0) {
        const _pooled_t &top = pool.blocks[--pool.count];
        block = top.block;
        written = top.touched;
        pool.touched -= written;
        pool.warm -= written == chunk_pool_block_size(kind) ? 1 : 0;
    } else if (pool.wanted < _warm_limit(kind)) {
        pool.wanted++;
    }
    thread_mutex_unlock(&pool.mutex);
    if (block == nullptr) {
        block = mem_alloc(chunk_pool_block_size(kind));
    }
    if (touched != nullptr) {
        *touched = written;
    }
    return block;
}

void *chunk_pool_take_touched(chunk_pool_kind_t kind, size_t beyond, size_t *touched) {
    _pool_t &pool = g_pools[kind];
    void *block = nullptr;
    thread_mutex_lock(&pool.mutex);
    for (uint32_t i = pool.count; i-- > 0;) {
        if (pool.blocks[i].touched > beyond) {
            block = pool.blocks[i].block;
            *touched = pool.blocks[i].touched;
            pool.touched -= *touched;
            pool.warm -= *touched == chunk_pool_block_size(kind) ? 1 : 0;
            pool.blocks[i] = pool.blocks[--pool.count];
            break;
        }
    }
    if (block == nullptr && pool.wanted < _warm_limit(kind)) {
        pool.wanted++;
    }
    thread_mutex_unlock(&pool.mutex);
    return block;
}

void chunk_pool_give(chunk_pool_kind_t kind, void *block, size_t touched) {
    if (block == nullptr) {
        return;
    }
    _pool_t &pool = g_pools[kind];
    const size_t size = chunk_pool_block_size(kind);
    touched = touched < size ? touched : size;
    thread_mutex_lock(&pool.mutex);
    const size_t bound = kind >= CHUNK_POOL_ARRAY_FIRST ? CHUNK_POOL_ARRAY_BYTES : CHUNK_POOL_BYTES;
    const bool kept = pool.count < CHUNK_POOL_BLOCKS && pool.touched + touched <= bound;
    if (kept) {
        pool.blocks[pool.count++] = _pooled_t{block, touched};
        pool.touched += touched;
        pool.warm += touched == size ? 1 : 0;
    }
    thread_mutex_unlock(&pool.mutex);
    if (!kept) {
        mem_free(block);
    }
}

void chunk_pool_drain(void) {
    for (_pool_t &pool : g_pools) {
        thread_mutex_lock(&pool.mutex);
        for (uint32_t i = 0; i < pool.count; ++i) {
            mem_free(pool.blocks[i].block);
        }
        pool.count = 0;
        pool.touched = 0;
        pool.wanted = 0;
        pool.warm = 0;
        thread_mutex_unlock(&pool.mutex);
    }
}

bool chunk_pool_warm_wanted(void) {
    for (_pool_t &pool : g_pools) {
        thread_mutex_lock(&pool.mutex);
        const bool short_of = pool.warm < pool.wanted;
        thread_mutex_unlock(&pool.mutex);
        if (short_of) {
            return true;
        }
    }
    return false;
}

void chunk_pool_warm(void) {
    for (uint32_t k = 0; k < CHUNK_POOL_KINDS; ++k) {
        const auto kind = static_cast<chunk_pool_kind_t>(k);
        _pool_t &pool = g_pools[k];
        const size_t size = chunk_pool_block_size(kind);
        for (uint32_t made = 0; made < _warm_limit(kind); ++made) {
            thread_mutex_lock(&pool.mutex);
            const bool short_of = pool.warm < pool.wanted;
            thread_mutex_unlock(&pool.mutex);
            if (!short_of) {
                break;
            }
            auto *block = static_cast<uint8_t *>(mem_alloc_q(size));
            if (block == nullptr) {
                return;
            }
            // One byte of every page written is enough for the system to back the page with memory.
            for (size_t at = 0; at < size; at += 4096) {
                block[at] = 0;
            }
            block[size - 1] = 0;
            chunk_pool_give(kind, block, size);
        }
    }
}

uint32_t chunk_pool_count(chunk_pool_kind_t kind) {
    _pool_t &pool = g_pools[kind];
    thread_mutex_lock(&pool.mutex);
    const uint32_t count = pool.count;
    thread_mutex_unlock(&pool.mutex);
    return count;
}

// ---- shared arrays -----------------------------------------------------------------------------------------------

static uint8_t *_shared_base(const void *elements) {
    return const_cast<uint8_t *>(static_cast<const uint8_t *>(elements)) - CHUNK_SHARED_HEADER;
}

static std::atomic_ref<uint32_t> _shared_count(const void *elements) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(_shared_base(elements)));
}

// The pool kind + 1 that the array's block came from, 0 for an ordinary allocation.
static uint32_t _shared_pool_tag(const void *elements) {
    uint32_t tag;
    std::memcpy(&tag, _shared_base(elements) + CHUNK_SHARED_POOL_TAG, sizeof tag);
    return tag;
}

void *chunk_shared_alloc(size_t bytes, bool zero) {
    // Cell index arrays come from their pool; such an array is written whole, so the pool keeps all of its pages.
    // Big arrays of other sizes come from the pool of their size.
    chunk_pool_kind_t kind = bytes == sizeof(uint16_t) * CHUNK_CELL_COUNT
                                 ? CHUNK_POOL_CELL_INDEX
                                 : chunk_pool_array_kind(CHUNK_SHARED_HEADER + bytes);
    const bool pooled = kind != CHUNK_POOL_KINDS;
    uint8_t *base;
    if (pooled) {
        base = static_cast<uint8_t *>(chunk_pool_take(kind, nullptr));
        if (base != nullptr && zero) {
            std::memset(base + CHUNK_SHARED_HEADER, 0, bytes);
        }
    } else {
        base = static_cast<uint8_t *>(zero ? mem_calloc(1, CHUNK_SHARED_HEADER + bytes)
                                           : mem_alloc(CHUNK_SHARED_HEADER + bytes));
    }
    if (base == nullptr) {
        return nullptr;
    }
    std::memset(base, 0, CHUNK_SHARED_HEADER);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(base)).store(1, std::memory_order_relaxed);
    if (pooled) {
        const uint32_t tag = kind + 1;
        std::memcpy(base + CHUNK_SHARED_POOL_TAG, &tag, sizeof tag);
    }
    return base + CHUNK_SHARED_HEADER;
}

void *chunk_shared_realloc(void *elements, size_t bytes) {
    if (elements == nullptr) {
        return chunk_shared_alloc(bytes, false);
    }
    if (const uint32_t tag = _shared_pool_tag(elements); tag != 0) {
        // A pooled block is not the C library's to resize: a new array takes what fits of it.
        void *moved = chunk_shared_alloc(bytes, false);
        if (moved != nullptr) {
            const size_t had = chunk_pool_block_size(static_cast<chunk_pool_kind_t>(tag - 1)) - CHUNK_SHARED_HEADER;
            std::memcpy(moved, elements, bytes < had ? bytes : had);
            chunk_shared_release(elements);
        }
        return moved;
    }
    uint8_t *base = static_cast<uint8_t *>(mem_realloc(_shared_base(elements), CHUNK_SHARED_HEADER + bytes));
    return base == nullptr ? nullptr : base + CHUNK_SHARED_HEADER;
}

void *chunk_shared_copy(const void *source, size_t copy_bytes, size_t bytes) {
    void *copy = chunk_shared_alloc(bytes, false);
    if (copy != nullptr && copy_bytes > 0) {
        std::memcpy(copy, source, copy_bytes);
    }
    return copy;
}

void chunk_shared_retain(void *elements) {
    if (elements != nullptr) {
        _shared_count(elements).fetch_add(1, std::memory_order_relaxed);
    }
}

void chunk_shared_release(void *elements) {
    if (elements == nullptr) {
        return;
    }
    // acq_rel: the holder that frees must see every other holder's reads finished.
    if (_shared_count(elements).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const uint32_t tag = _shared_pool_tag(elements);
        if (tag != 0) {
            const auto kind = static_cast<chunk_pool_kind_t>(tag - 1);
            chunk_pool_give(kind, _shared_base(elements), chunk_pool_block_size(kind));
        } else {
            mem_free(_shared_base(elements));
        }
    }
}

// ---- small helpers -------------------------------------------------------------------------------------------------

void chunk_dirty_mark(chunk_t *chunk, uint64_t bits) {
    std::atomic_ref<uint64_t>(chunk->dirty_bricks).fetch_or(bits, std::memory_order_relaxed);
}

// The descriptor the cell uses: entry 0 without an index or for a damaged stored value.
static const cell_desc_t *_cell_desc(const chunk_t *chunk, uint32_t cell_index) {
    if (chunk->cell_index != nullptr) {
        uint16_t stored = chunk->cell_index[cell_index];
        if (stored < chunk->palette_count) {
            return &chunk->palette[stored];
        }
    }
    return &chunk->palette[0];
}

static bool _desc_empty(const cell_desc_t *desc) {
    return cell_word_block(desc->word) == 0 && desc->strata_count == 0;
}

// Drops the palette's lookup table; the next search past the threshold builds a new one.
static void _palette_table_drop(chunk_t *chunk) {
    mem_free(chunk->palette_table);
    chunk->palette_table = nullptr;
    chunk->palette_table_size = 0;
}

// Marks a change that may touch every cell: a new revision, and the whole chunk dirty.
static void _chunk_changed_whole(chunk_t *chunk) {
    chunk->revision++;
    chunk->change_counter++;
    chunk_dirty_mark(chunk, ~uint64_t{0});
}

// ---- palette lookup ------------------------------------------------------------------------------------------------
//
// A write finds the palette entry of its descriptor. Past _PALETTE_TABLE_MIN entries a linear search costs more than
// the write itself, so the chunk keeps a table of its own (never shared) from descriptor to entry: open addressing
// with linear probing, each slot 0 or 1 + a palette index, at most half full. Palette entries never move, so the
// table holds as long as the chunk; it is made at the first search past the threshold and extended as entries are
// appended. Where two entries are equal (a palette read from a file may repeat one) it names the first, as the
// linear search does. Without memory for a table the search stays linear.

constexpr uint32_t _PALETTE_TABLE_MIN = 8;

// A hash of everything cell_desc_equal compares.
static uint32_t _desc_hash(const cell_desc_t *desc) {
    uint64_t h = (desc->word ^ (uint64_t{desc->strata_count} << 59)) * 0x9E3779B97F4A7C15ull;
    uint32_t count = desc->strata_count < CELL_STRATA_MAX ? desc->strata_count : CELL_STRATA_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const cell_stratum_t &s = desc->strata[i];
        h = (h ^ (uint64_t{s.block} | uint64_t{s.top} << 16 | uint64_t{s.phase} << 24)) * 0xBF58476D1CE4E5B9ull;
    }
    // Every bit of the word reaches the low bits that pick the slot.
    h ^= h >> 31;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 29;
    return static_cast<uint32_t>(h);
}

static bool _desc_same(const cell_desc_t *a, const cell_desc_t *b) {
    return a->word == b->word && a->strata_count == b->strata_count && (b->strata_count == 0 || cell_desc_equal(a, b));
}

// Enters palette entry index into the table unless an equal entry is there already.
static void _palette_table_put(uint32_t *table, uint32_t size, const cell_desc_t *palette, uint32_t index) {
    for (uint32_t at = _desc_hash(&palette[index]) & (size - 1);; at = (at + 1) & (size - 1)) {
        if (table[at] == 0) {
            table[at] = index + 1;
            return;
        }
        if (_desc_same(&palette[table[at] - 1], &palette[index])) {
            return;
        }
    }
}

// Rebuilds the table for at least entries palette entries; false when memory runs out (the old table stays).
static bool _palette_table_build(chunk_t *chunk, uint32_t entries) {
    uint32_t size = 32;
    while (size < 2 * entries) {
        size *= 2;
    }
    uint32_t *table = static_cast<uint32_t *>(mem_calloc(size, sizeof(uint32_t)));
    if (table == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < chunk->palette_count; ++i) {
        _palette_table_put(table, size, chunk->palette, i);
    }
    mem_free(chunk->palette_table);
    chunk->palette_table = table;
    chunk->palette_table_size = size;
    return true;
}

// The first palette entry equal to the descriptor (equal words, strata counts and strata within the count), or
// -1. Words are compared first: most entries differ there.
static int32_t _chunk_palette_find(chunk_t *chunk, const cell_desc_t *desc) {
    const cell_desc_t *palette = chunk->palette;
    if (chunk->palette_table == nullptr && chunk->palette_count > _PALETTE_TABLE_MIN) {
        _palette_table_build(chunk, chunk->palette_count);
    }
    if (const uint32_t *table = chunk->palette_table) {
        const uint32_t mask = chunk->palette_table_size - 1;
        for (uint32_t at = _desc_hash(desc) & mask; table[at] != 0; at = (at + 1) & mask) {
            if (_desc_same(&palette[table[at] - 1], desc)) {
                return static_cast<int32_t>(table[at] - 1);
            }
        }
        return -1;
    }
    for (uint32_t i = 0, n = chunk->palette_count; i < n; ++i) {
        if (_desc_same(&palette[i], desc)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Enters the palette's last entry, just appended, into the table; a table that cannot grow is dropped.
static void _palette_table_appended(chunk_t *chunk) {
    if (chunk->palette_table == nullptr) {
        return;
    }
    if (2u * chunk->palette_count > chunk->palette_table_size) {
        if (!_palette_table_build(chunk, chunk->palette_count)) {
            _palette_table_drop(chunk);
        }
        return;
    }
    _palette_table_put(chunk->palette_table, chunk->palette_table_size, chunk->palette, chunk->palette_count - 1u);
}

// Gives the chunk its own copies of the palette and the cell index when a snapshot shares them. Both copies
// are made before either is installed, so a failure leaves the chunk as it was.
static bool _chunk_cells_unshare(chunk_t *chunk) {
    bool palette_shared = chunk_shared_refs(chunk->palette) > 1;
    bool index_shared = chunk->cell_index != nullptr && chunk_shared_refs(chunk->cell_index) > 1;
    cell_desc_t *palette = chunk->palette;
    uint16_t *index = chunk->cell_index;
    if (palette_shared) {
        palette = static_cast<cell_desc_t *>(chunk_shared_copy(
            chunk->palette, sizeof(cell_desc_t) * chunk->palette_count, sizeof(cell_desc_t) * chunk->palette_capacity));
        if (palette == nullptr) {
            return false;
        }
    }
    if (index_shared) {
        index = static_cast<uint16_t *>(chunk_shared_copy(chunk->cell_index, sizeof(uint16_t) * CHUNK_CELL_COUNT,
                                                          sizeof(uint16_t) * CHUNK_CELL_COUNT));
        if (index == nullptr) {
            if (palette_shared) {
                chunk_shared_release(palette);
            }
            return false;
        }
    }
    if (palette_shared) {
        chunk_shared_release(chunk->palette);
        chunk->palette = palette;
    }
    if (index_shared) {
        chunk_shared_release(chunk->cell_index);
        chunk->cell_index = index;
    }
    return true;
}

// Appends the descriptor to the palette, growing it when full; its index, or -1 when the palette is full or
// cannot grow. The cell storage must be unshared.
static int32_t _chunk_palette_append(chunk_t *chunk, const cell_desc_t *desc) {
    if (chunk->palette_count >= CHUNK_PALETTE_MAX) {
        return -1;
    }
    if (chunk->palette_count >= chunk->palette_capacity) {
        uint32_t capacity = chunk->palette_capacity == 0 ? 4u : chunk->palette_capacity * 2u;
        if (chunk->palette_count >= 32768 || capacity > CHUNK_PALETTE_MAX) {
            capacity = CHUNK_PALETTE_MAX;
        }
        void *grown = chunk_shared_realloc(chunk->palette, sizeof(cell_desc_t) * capacity);
        if (grown == nullptr) {
            return -1;
        }
        chunk->palette = static_cast<cell_desc_t *>(grown);
        chunk->palette_capacity = static_cast<uint16_t>(capacity);
    }
    cell_desc_t &slot = chunk->palette[chunk->palette_count];
    std::memset(&slot, 0, sizeof(slot));
    slot.word = desc->word;
    slot.strata_count = desc->strata_count;
    std::memcpy(slot.strata, desc->strata, sizeof(cell_stratum_t) * desc->strata_count);
    chunk->palette_count++;
    _palette_table_appended(chunk);
    return chunk->palette_count - 1;
}

// The palette index of the first entry equal to the descriptor, appending it when there is none; -1 on failure.
// The cell storage must be unshared.
static int32_t _chunk_palette_intern(chunk_t *chunk, const cell_desc_t *desc) {
    int32_t found = _chunk_palette_find(chunk, desc);
    return found >= 0 ? found : _chunk_palette_append(chunk, desc);
}

// Points the cell at the descriptor, whose palette index is found (-1: not in the palette yet, append it). The
// cell storage must be unshared.
static bool _chunk_cell_desc_set(chunk_t *chunk, uint32_t cell_index, const cell_desc_t *desc, int32_t found) {
    int32_t interned = found >= 0 ? found : _chunk_palette_append(chunk, desc);
    if (interned < 0) {
        return false;
    }
    if (chunk->cell_index == nullptr) {
        if (interned == 0) {
            return true;
        }
        chunk->cell_index = static_cast<uint16_t *>(chunk_shared_alloc(sizeof(uint16_t) * CHUNK_CELL_COUNT, true));
        if (chunk->cell_index == nullptr) {
            return false;
        }
    }
    if (chunk->cell_index[cell_index] != interned) {
        chunk->cell_index[cell_index] = static_cast<uint16_t>(interned);
        chunk->revision++;
        chunk->change_counter++;
        chunk_dirty_mark(chunk, cell_brick_bit(cell_index));
    }
    return true;
}

// Sets the cell to desc. When the cell already uses the entry desc interns to, nothing changes and nothing is
// copied, so a write that changes nothing after a publish stays free.
static bool _chunk_cell_write(chunk_t *chunk, uint32_t cell_index, const cell_desc_t *desc) {
    int32_t found = _chunk_palette_find(chunk, desc);
    if (found >= 0) {
        uint16_t stored = chunk->cell_index == nullptr ? 0 : chunk->cell_index[cell_index];
        if (stored == found) {
            return true;
        }
    }
    // Unsharing copies the palette as it is, so the index found stays right.
    if (!_chunk_cells_unshare(chunk)) {
        return false;
    }
    return _chunk_cell_desc_set(chunk, cell_index, desc, found);
}

// ---- life ----------------------------------------------------------------------------------------------------------

chunk_t *chunk_create(chunk_pos_t pos) {
    chunk_t *chunk = static_cast<chunk_t *>(mem_calloc(1, sizeof(chunk_t)));
    if (chunk == nullptr) {
        return nullptr;
    }
    chunk->palette = static_cast<cell_desc_t *>(chunk_shared_alloc(sizeof(cell_desc_t) * 4, true));
    if (chunk->palette == nullptr) {
        mem_free(chunk);
        return nullptr;
    }
    chunk->pos = pos;
    chunk->palette_count = 1;
    chunk->palette_capacity = 4;
    return chunk;
}

void chunk_destroy(chunk_t *chunk) {
    if (chunk == nullptr) {
        return;
    }
    chunk_snapshot_flag_take(chunk);
    chunk_snapshot_t *snapshot = chunk->snapshot;
    chunk->snapshot = nullptr;
    chunk_snapshot_flag_drop(chunk);
    chunk_snapshot_release(snapshot);

    chunk_shared_release(chunk->palette);
    chunk_shared_release(chunk->cell_index);
    chunk_shared_release(chunk->dynamics);
    chunk_shared_release(chunk->gases);
    chunk_side_maps_free(chunk);
    chunk_shared_release(chunk->entity_blob);
    for (uint32_t i = 0; i < chunk->entity_count; ++i) {
        chunk_entity_payload_destroy(&chunk->entities[i]);
    }
    mem_free(chunk->entities);
    mem_free(chunk->palette_table);
    mem_free(chunk);
}

// ---- reads ---------------------------------------------------------------------------------------------------------

chunk_pos_t *chunk_pos_get(chunk_pos_t *out, const chunk_t *chunk) {
    if (out == nullptr) {
        return nullptr;
    }
    *out = chunk == nullptr ? chunk_pos_t{0, 0, 0} : chunk->pos;
    return out;
}

uint16_t chunk_palette_count(const chunk_t *chunk) {
    return chunk == nullptr ? 0 : chunk->palette_count;
}

bool chunk_palette_at(const chunk_t *chunk, uint32_t index, cell_desc_t *out) {
    if (chunk == nullptr || out == nullptr || index >= chunk->palette_count) {
        return false;
    }
    *out = chunk->palette[index];
    return true;
}

uint16_t chunk_cell_palette_index(const chunk_t *chunk, uint32_t cell_index) {
    if (chunk == nullptr || chunk->cell_index == nullptr || !cell_index_valid(cell_index)) {
        return 0;
    }
    uint16_t stored = chunk->cell_index[cell_index];
    return stored < chunk->palette_count ? stored : 0;
}

const uint16_t *chunk_cell_palette_indices(const chunk_t *chunk) {
    return chunk == nullptr ? nullptr : chunk->cell_index;
}

const cell_desc_t *chunk_cell_desc(const chunk_t *chunk, uint32_t cell_index) {
    if (chunk == nullptr || !cell_index_valid(cell_index)) {
        return nullptr;
    }
    return _cell_desc(chunk, cell_index);
}

cell_word_t chunk_block_get(const chunk_t *chunk, int32_t lx, int32_t ly, int32_t lz) {
    uint32_t cell = cell_index_from_local(lx, ly, lz);
    if (chunk == nullptr || !cell_index_valid(cell)) {
        return 0;
    }
    return _cell_desc(chunk, cell)->word;
}

bool chunk_strata_get(const chunk_t *chunk, uint32_t cell_index, chunk_strata_t *out) {
    if (chunk == nullptr || out == nullptr || !cell_index_valid(cell_index)) {
        return false;
    }
    const cell_desc_t *desc = _cell_desc(chunk, cell_index);
    uint32_t count = desc->strata_count < CELL_STRATA_MAX ? desc->strata_count : CELL_STRATA_MAX;
    if (count == 0) {
        return false;
    }
    out->cell_index = cell_index;
    out->count = static_cast<uint8_t>(count);
    std::memcpy(out->strata, desc->strata, sizeof(cell_stratum_t) * count);
    return true;
}

uint32_t chunk_revision_get(const chunk_t *chunk) {
    return chunk == nullptr ? 0 : chunk->revision;
}

uint64_t chunk_dirty_bricks_take(chunk_t *chunk) {
    if (chunk == nullptr) {
        return 0;
    }
    return std::atomic_ref<uint64_t>(chunk->dirty_bricks).exchange(0, std::memory_order_relaxed);
}

bool chunk_has_luminous_block(const chunk_t *chunk) {
    if (chunk == nullptr) {
        return false;
    }
    reclaim_read_scope_t read;
    for (uint32_t i = 0; i < chunk->palette_count; ++i) {
        const block_def_t *def = blocks_def_by_id(cell_word_block(chunk->palette[i].word));
        if (def != nullptr && def->luminosity_intensity > 0.0f) {
            return true;
        }
    }
    return false;
}

bool chunk_has_emitter_hint(const chunk_t *chunk) {
    if (chunk == nullptr) {
        return false;
    }
    int64_t awake = int64_t{chunk->awake_counts[0]} + chunk->awake_counts[1] + chunk->awake_counts[2];
    return awake != 0 || chunk_has_luminous_block(chunk);
}

// ---- writes --------------------------------------------------------------------------------------------------------

bool chunk_block_set(chunk_t *chunk, int32_t lx, int32_t ly, int32_t lz, cell_word_t word) {
    uint32_t cell = cell_index_from_local(lx, ly, lz);
    if (chunk == nullptr || !cell_index_valid(cell)) {
        return false;
    }
    cell_desc_t desc = *_cell_desc(chunk, cell);
    desc.word = word;
    if (cell_word_block(word) == 0) {
        desc.strata_count = 0;
    }
    return _chunk_cell_write(chunk, cell, &desc);
}

bool chunk_strata_set(chunk_t *chunk, uint32_t cell_index, const cell_stratum_t *strata, uint32_t count) {
    if (chunk == nullptr || !cell_index_valid(cell_index) || (strata == nullptr && count != 0)) {
        return false;
    }
    uint32_t kept = count < CELL_STRATA_MAX ? count : CELL_STRATA_MAX;
    cell_desc_t desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.word = _cell_desc(chunk, cell_index)->word;
    desc.strata_count = static_cast<uint8_t>(kept);
    if (kept > 0) {
        std::memcpy(desc.strata, strata, sizeof(cell_stratum_t) * kept);
    }
    return _chunk_cell_write(chunk, cell_index, &desc);
}

void chunk_void_fill(chunk_t *chunk, cell_word_t word) {
    if (chunk == nullptr || cell_word_block(word) == 0) {
        return;
    }
    cell_desc_t desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.word = word;

    if (chunk->cell_index == nullptr) {
        if (!_desc_empty(&chunk->palette[0]) || !_chunk_cells_unshare(chunk)) {
            return;
        }
        chunk->palette[0] = desc;
        // The only entry changed in place: a table (there is none at one entry) would no longer hold.
        _palette_table_drop(chunk);
        _chunk_changed_whole(chunk);
        return;
    }

    // Which entries are empty; damaged stored values read as entry 0, like everywhere else.
    uint32_t old_count = chunk->palette_count;
    uint8_t *empty = static_cast<uint8_t *>(mem_alloc(old_count));
    if (empty == nullptr) {
        return;
    }
    bool any_empty = false;
    for (uint32_t i = 0; i < old_count; ++i) {
        empty[i] = _desc_empty(&chunk->palette[i]) ? 1 : 0;
        any_empty = any_empty || empty[i] != 0;
    }
    int32_t interned = -1;
    if (any_empty && _chunk_cells_unshare(chunk)) {
        interned = _chunk_palette_intern(chunk, &desc);
    }
    if (interned < 0) {
        mem_free(empty);
        return;
    }
    // The interned entry is never empty (its block is not 0), so cells already using it are left alone.
    uint32_t count = chunk->palette_count;
    bool changed = false;
    uint16_t *index = chunk->cell_index;
    for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT; ++cell) {
        uint16_t stored = index[cell];
        uint16_t used = stored < count ? stored : 0;
        if (used < old_count && empty[used] != 0) {
            index[cell] = static_cast<uint16_t>(interned);
            changed = true;
        }
    }
    mem_free(empty);
    if (changed) {
        _chunk_changed_whole(chunk);
    }
}

bool chunk_cells_replace(chunk_t *chunk, const cell_desc_t *palette, uint32_t count, const uint16_t *index) {
    if (chunk == nullptr || palette == nullptr || count == 0 || count > CHUNK_PALETTE_MAX) {
        return false;
    }
    if (index != nullptr) {
        uint16_t top = 0;
        for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT; ++cell) {
            top = index[cell] > top ? index[cell] : top;
        }
        if (top >= count) {
            return false;
        }
    }
    const uint32_t capacity = count < 4 ? 4 : count;
    cell_desc_t *entries = static_cast<cell_desc_t *>(chunk_shared_alloc(sizeof(cell_desc_t) * capacity, true));
    uint16_t *cells = nullptr;
    if (entries != nullptr && index != nullptr && count > 1) {
        cells = static_cast<uint16_t *>(
            chunk_shared_copy(index, sizeof(uint16_t) * CHUNK_CELL_COUNT, sizeof(uint16_t) * CHUNK_CELL_COUNT));
    }
    if (entries == nullptr || (index != nullptr && count > 1 && cells == nullptr)) {
        chunk_shared_release(entries);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t strata = palette[i].strata_count < CELL_STRATA_MAX ? palette[i].strata_count : CELL_STRATA_MAX;
        entries[i].word = palette[i].word;
        entries[i].strata_count = strata;
        std::memcpy(entries[i].strata, palette[i].strata, sizeof(cell_stratum_t) * strata);
    }
    chunk_shared_release(chunk->palette);
    chunk_shared_release(chunk->cell_index);
    chunk->palette = entries;
    chunk->palette_count = static_cast<uint16_t>(count);
    chunk->palette_capacity = static_cast<uint16_t>(capacity);
    chunk->cell_index = cells;
    // The lookup table named entries of the old palette.
    _palette_table_drop(chunk);
    _chunk_changed_whole(chunk);
    return true;
}
