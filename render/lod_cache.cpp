// The LOD cache: its table of chunks, budget and retired chunks, the downsampling of live chunks and the
// synthetic chunks built from height summaries.
#include "render/lod_cache_internal.h"

#include "content/blocks.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"
#include "render/render_tables.h"
#include "world/chunk.h"

#include <cstdlib>
#include <cstring>

namespace {

// Must stay 0, because new tables come from a zeroing allocation and have to start out empty.
constexpr uint8_t _SLOT_EMPTY = 0;
constexpr uint8_t _SLOT_USED = 1;
// Keeps a probe going past a removed entry; marking it empty would hide keys stored further along
// the same run.
constexpr uint8_t _SLOT_DELETED = 2;
constexpr uint32_t _CAPACITY_FIRST = 256;
// Bytes of each level's cell array, 32³ down to 1³, indexed by level - 1.
constexpr uint32_t _LEVEL_BYTES[LOD_LEVELS] = {32768, 4096, 512, 64, 8, 1};

struct _slot_t {
    lod_chunk_t *chunk;
    uint8_t state;
};

} // namespace

// The mutex guards the table, the counters, the retired list and the reference counts of the
// chunks. A chunk is either in a slot or on the retired list, never both.
struct lod_cache_t {
    thread_mutex_t mutex;
    _slot_t *slots;
    uint32_t capacity; // a power of two
    uint32_t used;
    uint32_t deleted;
    // Sum of the costs of the chunks in the table. Retired chunks are already subtracted, although
    // their memory lives until the last holder releases them.
    uint64_t bytes_used;
    uint64_t budget;
    lod_chunk_t *retired; // chunks dropped while held, linked through retired_prev / retired_next
};

// ---- chunks ---------------------------------------------------------------------------------------------------

lod_chunk_t *lod_chunk_alloc(void) {
    auto *chunk = static_cast<lod_chunk_t *>(mem_calloc_q(1, sizeof(lod_chunk_t)));
    if (chunk != nullptr) {
        // Entry 0 is the empty material, and the zeroed allocation already holds it. A new chunk
        // therefore reads as uniformly empty on every level until levels are built.
        chunk->material_count = 1;
    }
    return chunk;
}

// Accepts null, so that insertion and release can call it after unlocking whether or not there is
// something to free. It also takes half-built chunks whose later arrays are still null.
void lod_chunk_free(lod_chunk_t *chunk) {
    if (chunk == nullptr) {
        return;
    }
    for (uint8_t *level : chunk->levels) {
        mem_free_q(level);
    }
    mem_free_q(chunk->top_solid);
    mem_free_q(chunk->top_liquid);
    mem_free_q(chunk->low_solid);
    mem_free_q(chunk->low_liquid);
    mem_free_q(chunk);
}

// A collapsed level adds nothing. The four height maps are allocated together or not at all, so
// top_solid speaks for all of them. A chunk that keeps only its first level, without maps, costs
// the base plus 32768.
uint64_t lod_chunk_cost(const lod_chunk_t *chunk) {
    uint64_t cost = LOD_CHUNK_BASE_COST;
    for (uint32_t l = 0; l < LOD_LEVELS; ++l) {
        cost += chunk->levels[l] != nullptr ? _LEVEL_BYTES[l] : 0;
    }
    return cost + (chunk->top_solid != nullptr ? 4 * LOD_MAP_BYTES : 0);
}

void lod_chunk_levels_collapse(lod_chunk_t *chunk) {
    for (uint32_t l = 0; l < LOD_LEVELS; ++l) {
        uint8_t *a = chunk->levels[l];
        if (a == nullptr) {
            continue;
        }
        const uint32_t bytes = _LEVEL_BYTES[l];
        // Comparing the array with itself shifted by one byte proves that each byte equals its
        // neighbour, hence that all are equal. A one-byte level needs no test and always
        // collapses.
        if (bytes > 1 && memcmp(a, a + 1, bytes - 1) != 0) {
            continue;
        }
        // The value must be taken before the array is freed. From here on, a null level means that
        // uniform holds the answer.
        chunk->uniform[l] = a[0];
        mem_free_q(a);
        chunk->levels[l] = nullptr;
    }
}

// Only values are cleared: a zero there marks a free entry, and the key beside it is not read. The
// table is tied to this chunk and fills its material list as look-ups come in.
void lod_material_table_init(lod_material_table_t *table, lod_chunk_t *chunk) {
    table->chunk = chunk;
    memset(table->values, 0, sizeof table->values);
    chunk->material_count = 1;
    chunk->materials[0] = 0;
}

// Returns the chunk's index for a material, adding it on first use. The index is cast to a byte,
// so LOD_MATERIALS_MAX must not exceed 256; that also leaves free entries among the 512, without
// which the probe loop would not end.
uint8_t lod_material_table_index(lod_material_table_t *table, uint64_t material) {
    if (material == 0) {
        return 0;
    }
    // The shift by 55 leaves the top 9 bits of the product, which suits a table of 512.
    uint32_t h = static_cast<uint32_t>((material * 0x9E3779B97F4A7C15ull) >> 55); // 0..511
    while (table->values[h] != 0) {
        if (table->keys[h] == material) {
            // Values are stored as index + 1 so that 0 can mean free; index 4 is kept as 5.
            return static_cast<uint8_t>(table->values[h] - 1);
        }
        h = (h + 1) & 511;
    }
    lod_chunk_t *chunk = table->chunk;
    if (chunk->material_count < LOD_MATERIALS_MAX) {
        const uint8_t index = static_cast<uint8_t>(chunk->material_count++);
        chunk->materials[index] = material;
        table->keys[h] = material;
        table->values[h] = static_cast<uint16_t>(index + 1);
        return index;
    }
    // Full: the first material of the same class stands in.
    const uint8_t cls = lod_material_class(material);
    for (uint32_t i = 1; i < chunk->material_count; ++i) {
        if (lod_material_class(chunk->materials[i]) == cls) {
            return static_cast<uint8_t>(i);
        }
    }
    // No material of that class exists, so the cell turns empty.
    return 0;
}

// ---- the table ---------------------------------------------------------------------------------------------

namespace {

// Coordinates go through uint32_t so that a negative one does not spread its sign over the other
// fields. The fields still overlap, and the top bits of x are shifted out, which only costs extra
// probes since _key_equal decides. The multiply and shift rounds then carry all bits into the low
// ones, which the table's mask uses.
uint64_t _key_hash(uint16_t dimension, chunk_pos_t pos) {
    uint64_t h = (uint64_t{static_cast<uint32_t>(pos.x)} << 40) ^ (uint64_t{static_cast<uint32_t>(pos.y)} << 20) ^
                 uint64_t { static_cast<uint32_t>(pos.z) } ^ (uint64_t{dimension} << 56);
    h += 0x9E3779B97F4A7C15ull;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return h;
}

bool _key_equal(const lod_chunk_t *c, uint16_t dimension, chunk_pos_t pos) {
    return c->dimension == dimension && c->pos.x == pos.x && c->pos.y == pos.y && c->pos.z == pos.z;
}

// The slot of the key: a used slot holding it, else the first deleted slot met, else the empty slot where the
// probe stopped. UINT32_MAX when the table is full of other keys (cannot happen while growth keeps a quarter
// free).
uint32_t _lod_slot_find(const lod_cache_t *cache, uint16_t dimension, chunk_pos_t pos) {
    // Works as a modulo only because the capacity is a power of two.
    const uint32_t mask = cache->capacity - 1;
    uint32_t i = static_cast<uint32_t>(_key_hash(dimension, pos)) & mask;
    uint32_t deleted = UINT32_MAX;
    for (uint32_t probe = 0; probe < cache->capacity; ++probe, i = (i + 1) & mask) {
        const _slot_t &s = cache->slots[i];
        if (s.state == _SLOT_EMPTY) {
            // Only an empty slot proves the key absent. A deleted slot met earlier is preferred,
            // which keeps probe runs short, but it could not be returned sooner because the key
            // might have been further on.
            return deleted != UINT32_MAX ? deleted : i;
        }
        if (s.state == _SLOT_USED && _key_equal(s.chunk, dimension, pos)) {
            return i;
        }
        if (s.state == _SLOT_DELETED && deleted == UINT32_MAX) {
            deleted = i;
        }
    }
    return deleted;
}

// Rebuilds the table when used and deleted slots fill three quarters of it: twice as large when more than a
// quarter is used, else at the same size (only the deleted slots go). False when memory runs out.
bool _lod_map_ensure(lod_cache_t *cache) {
    // With 256 slots the rebuild starts once used and deleted together reach 192. If 65 or more of
    // those are used the table grows to 512; with 64 or fewer it stays at 256 and just loses its
    // deleted slots. The products are 64-bit so that large tables do not overflow.
    if (static_cast<uint64_t>(cache->used + cache->deleted) * 4 < static_cast<uint64_t>(cache->capacity) * 3) {
        return true;
    }
    const uint64_t grown =
        static_cast<uint64_t>(cache->used) * 4 > cache->capacity ? 2ull * cache->capacity : cache->capacity;
    // Keeps the capacity within 32 bits; at this limit the insertion fails and the old table stays
    // as it was.
    if (grown > (1u << 30)) {
        return false;
    }
    auto *slots = static_cast<_slot_t *>(mem_calloc_q(grown, sizeof(_slot_t)));
    if (slots == nullptr) {
        return false;
    }
    _slot_t *old = cache->slots;
    const uint32_t old_capacity = cache->capacity;
    // The new table must be in place before the loop, because _lod_slot_find searches whatever the
    // cache points to.
    cache->slots = slots;
    cache->capacity = static_cast<uint32_t>(grown);
    cache->deleted = 0;
    for (uint32_t i = 0; i < old_capacity; ++i) {
        if (old[i].state == _SLOT_USED) {
            // The new table has neither deleted slots nor equal keys, so this lands on an empty
            // slot.
            const uint32_t at = _lod_slot_find(cache, old[i].chunk->dimension, old[i].chunk->pos);
            cache->slots[at] = old[i];
        }
    }
    mem_free_q(old);
    return true;
}

// Takes a chunk out of the cache's books: a held chunk joins the retired list, a free one is freed.
void _lod_drop(lod_cache_t *cache, lod_chunk_t *chunk) {
    // Subtracts the cost stored at insertion rather than a fresh one, so the sum stays exact.
    cache->bytes_used -= chunk->cost;
    if (chunk->references > 0) {
        chunk->retired = 1;
        chunk->retired_prev = nullptr;
        chunk->retired_next = cache->retired;
        if (cache->retired != nullptr) {
            cache->retired->retired_prev = chunk;
        }
        cache->retired = chunk;
    } else {
        lod_chunk_free(chunk);
    }
}

// Empties a used slot, then tells the caller which chunk went. Other entries are not moved, so a
// loop over the slots can go on after it.
void _lod_slot_remove(lod_cache_t *cache, uint32_t i, lod_cache_drop_fn drop, void *user) {
    lod_chunk_t *chunk = cache->slots[i].chunk;
    // The key is copied first because _lod_drop may free the chunk, and the callback still needs
    // these values. The callback runs with the cache's mutex held.
    const uint16_t dimension = chunk->dimension;
    const chunk_pos_t pos = chunk->pos;
    const uint8_t synthetic = chunk->synthetic;
    cache->slots[i].chunk = nullptr;
    cache->slots[i].state = _SLOT_DELETED;
    --cache->used;
    ++cache->deleted;
    _lod_drop(cache, chunk);
    if (drop != nullptr) {
        drop(dimension, pos, synthetic, user);
    }
}

// The larger of the x and z distances. Height is ignored, so the chunks of one vertical column are
// equally far. The subtraction is done in 64 bits, where it cannot overflow.
int64_t _distance(const lod_chunk_t *c, chunk_pos_t centre) {
    const int64_t dx = std::llabs(static_cast<int64_t>(c->pos.x) - centre.x);
    const int64_t dz = std::llabs(static_cast<int64_t>(c->pos.z) - centre.z);
    return dx > dz ? dx : dz;
}

} // namespace

// Takes ownership of the chunk whatever the result: it ends up in the table or is freed, so the
// caller must not touch it afterwards. It also resets the reference count, so the chunk must not
// be shared yet.
bool lod_cache_insert(lod_cache_t *cache, lod_chunk_t *chunk, lod_insert_mode_t mode) {
    chunk->cost = lod_chunk_cost(chunk);
    chunk->references = 0;
    chunk->retired = 0;
    lod_chunk_t *to_free = nullptr;
    bool stored = false;
    thread_mutex_lock(&cache->mutex);
    if (_lod_map_ensure(cache)) {
        const uint32_t i = _lod_slot_find(cache, chunk->dimension, chunk->pos);
        _slot_t *slot = i != UINT32_MAX ? &cache->slots[i] : nullptr;
        if (slot == nullptr) {
            to_free = chunk;
        } else if (slot->state == _SLOT_USED) {
            lod_chunk_t *old = slot->chunk;
            // A blob replaces a synthetic chunk but never a real one. In that case the blob is
            // freed and the result is still true, because the cache holds a real chunk for the
            // key; an if-absent insertion reports false.
            if (mode == LOD_INSERT_IF_ABSENT || (mode == LOD_INSERT_BLOB && !old->synthetic)) {
                to_free = chunk;
                stored = mode == LOD_INSERT_BLOB;
            } else {
                // The slot stays used, so only the bytes change and not the counters. Readers
                // still holding the old chunk keep it through the retired list.
                _lod_drop(cache, old);
                slot->chunk = chunk;
                cache->bytes_used += chunk->cost;
                stored = true;
            }
        } else {
            // A deleted slot taken into use again must leave the deleted count, or the table would
            // be rebuilt too early.
            if (slot->state == _SLOT_DELETED) {
                --cache->deleted;
            }
            slot->chunk = chunk;
            slot->state = _SLOT_USED;
            ++cache->used;
            cache->bytes_used += chunk->cost;
            stored = true;
        }
    } else {
        to_free = chunk;
    }
    thread_mutex_unlock(&cache->mutex);
    // Freed after unlocking, so that other threads do not wait on the allocator.
    lod_chunk_free(to_free);
    return stored;
}

// ---- the cache ------------------------------------------------------------------------------------------------

lod_cache_t *lod_cache_create(uint64_t budget_bytes) {
    auto *cache = static_cast<lod_cache_t *>(mem_calloc_q(1, sizeof(lod_cache_t)));
    if (cache == nullptr) {
        return nullptr;
    }
    cache->slots = static_cast<_slot_t *>(mem_calloc_q(_CAPACITY_FIRST, sizeof(_slot_t)));
    // The mutex is created last, so a failure here leaves just the two allocations to undo.
    if (cache->slots == nullptr || !thread_mutex_init(&cache->mutex)) {
        mem_free_q(cache->slots);
        mem_free_q(cache);
        return nullptr;
    }
    cache->capacity = _CAPACITY_FIRST;
    cache->budget = budget_bytes;
    return cache;
}

// Takes no lock and frees retired chunks even if they are still held. All users must have stopped
// and let go of their chunks before this call.
void lod_cache_destroy(lod_cache_t *cache) {
    if (cache == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < cache->capacity; ++i) {
        if (cache->slots[i].state == _SLOT_USED) {
            lod_chunk_free(cache->slots[i].chunk);
        }
    }
    for (lod_chunk_t *c = cache->retired; c != nullptr;) {
        lod_chunk_t *next = c->retired_next;
        lod_chunk_free(c);
        c = next;
    }
    mem_free_q(cache->slots);
    thread_mutex_destroy(&cache->mutex);
    mem_free_q(cache);
}

void lod_cache_budget_set(lod_cache_t *cache, uint64_t budget_bytes) {
    if (cache == nullptr) {
        return;
    }
    thread_mutex_lock(&cache->mutex);
    // Only records the limit; chunks are dropped at the next lod_cache_trim.
    cache->budget = budget_bytes;
    thread_mutex_unlock(&cache->mutex);
}

// Null means the key is not in the cache. Each chunk returned must be given back with
// lod_cache_chunk_release, or it can never be freed once it is dropped.
lod_chunk_t *lod_cache_chunk_acquire(lod_cache_t *cache, uint16_t dimension, chunk_pos_t pos) {
    if (cache == nullptr) {
        return nullptr;
    }
    lod_chunk_t *chunk = nullptr;
    thread_mutex_lock(&cache->mutex);
    const uint32_t i = _lod_slot_find(cache, dimension, pos);
    if (i != UINT32_MAX && cache->slots[i].state == _SLOT_USED) {
        chunk = cache->slots[i].chunk;
        // Counted under the same lock as the look-up, so no trim or replacement can free the chunk
        // in between.
        ++chunk->references;
    }
    thread_mutex_unlock(&cache->mutex);
    return chunk;
}

void lod_cache_chunk_release(lod_cache_t *cache, lod_chunk_t *chunk) {
    if (cache == nullptr || chunk == nullptr) {
        return;
    }
    lod_chunk_t *to_free = nullptr;
    thread_mutex_lock(&cache->mutex);
    if (chunk->references > 0) {
        --chunk->references;
    }
    // A chunk still in the table stays there with zero references. Only one that was dropped while
    // held goes away with its last holder.
    if (chunk->retired && chunk->references == 0) {
        // No predecessor means the chunk is the head of the list, so the head itself must move on.
        if (chunk->retired_prev != nullptr) {
            chunk->retired_prev->retired_next = chunk->retired_next;
        } else {
            cache->retired = chunk->retired_next;
        }
        if (chunk->retired_next != nullptr) {
            chunk->retired_next->retired_prev = chunk->retired_prev;
        }
        to_free = chunk;
    }
    thread_mutex_unlock(&cache->mutex);
    lod_chunk_free(to_free);
}

// Works in two passes: first everything in another dimension or beyond the radius goes, then the
// farthest chunks until the budget is met. A chunk exactly at the radius survives the first pass.
// Returns the bytes still used.
uint64_t lod_cache_trim(lod_cache_t *cache, uint16_t dimension, chunk_pos_t centre, int32_t radius,
                        lod_cache_drop_fn drop, void *user) {
    if (cache == nullptr) {
        return 0;
    }
    thread_mutex_lock(&cache->mutex);
    for (uint32_t i = 0; i < cache->capacity; ++i) {
        const _slot_t &s = cache->slots[i];
        if (s.state == _SLOT_USED && (s.chunk->dimension != dimension || _distance(s.chunk, centre) > radius)) {
            _lod_slot_remove(cache, i, drop, user);
        }
    }
    // Over the budget: the farthest chunks go first, in table order among equals.
    while (cache->bytes_used > cache->budget && cache->used > 0) {
        // Each round finds the largest distance among the remaining chunks and removes at least
        // one at it, so the loop ends. Held chunks count as gone too, since dropping them lowers
        // bytes_used at once.
        int64_t farthest = -1;
        for (uint32_t i = 0; i < cache->capacity; ++i) {
            if (cache->slots[i].state == _SLOT_USED) {
                const int64_t d = _distance(cache->slots[i].chunk, centre);
                farthest = d > farthest ? d : farthest;
            }
        }
        // The budget is tested again for each slot, so only as many of the equally far chunks go
        // as needed. With distances 9, 9 and 4, the second 9 stays if removing the first is
        // enough.
        for (uint32_t i = 0; i < cache->capacity && cache->bytes_used > cache->budget; ++i) {
            if (cache->slots[i].state == _SLOT_USED && _distance(cache->slots[i].chunk, centre) == farthest) {
                _lod_slot_remove(cache, i, drop, user);
            }
        }
    }
    const uint64_t used = cache->bytes_used;
    thread_mutex_unlock(&cache->mutex);
    return used;
}

uint64_t lod_cache_bytes_used_get(lod_cache_t *cache) {
    if (cache == nullptr) {
        return 0;
    }
    thread_mutex_lock(&cache->mutex);
    const uint64_t used = cache->bytes_used;
    thread_mutex_unlock(&cache->mutex);
    return used;
}

void lod_cache_stats_get(const lod_cache_t *cache, lod_cache_stats_t *out) {
    if (out == nullptr) {
        return;
    }
    memset(out, 0, sizeof *out);
    if (cache == nullptr) {
        return;
    }
    // Locking changes the mutex, even though the call only reads the cache.
    auto *c = const_cast<lod_cache_t *>(cache);
    thread_mutex_lock(&c->mutex);
    out->chunks = c->used;
    out->bytes_used = c->bytes_used;
    for (uint32_t i = 0; i < c->capacity; ++i) {
        if (c->slots[i].state == _SLOT_USED) {
            for (const uint8_t *level : c->slots[i].chunk->levels) {
                // A null level is one that collapsed to a single material.
                out->uniform_levels += level == nullptr ? 1 : 0;
            }
        }
    }
    thread_mutex_unlock(&c->mutex);
}

// ---- downsampling ------------------------------------------------------------------------------------------

namespace {

// One layer of a cell, from the top down: its strata, then the main block.
struct _layer_t {
    uint16_t block;
    uint8_t phase;
    uint32_t thickness; // in 1/255 of the cell
    bool main;
    bool full; // a full main block
};

// A solid layer that can show: solid phase, a block with a model, solid in phase 0 (or without definition) and
// not fully transparent.
bool _qualifies(const _layer_t &l) {
    if (l.block == 0 || l.phase != CELL_PHASE_SOLID || r_block_model_empty(l.block)) {
        return false;
    }
    const block_def_t *def = blocks_def_by_id(l.block);
    // An unknown block counts as solid and visible. The test uses transparency in phase 0 because
    // only solid layers get this far.
    return def == nullptr || (blocks_def_state_solid(def, BLOCK_PHASE_SOLID) && def->transparency[0] < 1.0f);
}

uint8_t _solid_class(uint16_t block) {
    const block_def_t *def = blocks_def_by_id(block);
    return def == nullptr || def->transparency[0] <= 0.0f ? LOD_CLASS_OPAQUE : LOD_CLASS_TRANSLUCENT;
}

// The LOD material of a cell descriptor: what shows on top and on the sides of the cell seen from afar.
uint64_t _lod_material_of(const cell_desc_t &d) {
    _layer_t layers[CELL_STRATA_MAX + 1];
    uint32_t n = 0;
    const uint32_t strata = d.strata_count < CELL_STRATA_MAX ? d.strata_count : CELL_STRATA_MAX;
    const uint32_t main_fill = cell_word_fill(d.word);
    // Strata are stored from the bottom up and each gives only its top, where 0 stands for 255.
    // Thickness is the distance to the layer below: main fill 200 with tops 220 and 0 gives layers
    // of 35, 20 and 200.
    for (uint32_t i = strata; i > 0; --i) {
        const cell_stratum_t &st = d.strata[i - 1];
        const uint32_t top = st.top == 0 ? 255u : st.top;
        const uint32_t below = i - 1 > 0 ? (d.strata[i - 2].top == 0 ? 255u : d.strata[i - 2].top) : main_fill;
        layers[n++] = {st.block, st.phase, top > below ? top - below : 0, false, false};
    }
    layers[n++] = {cell_word_block(d.word), cell_word_phase(d.word), main_fill, true, main_fill >= 255};

    int32_t liquid = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const _layer_t &l = layers[i];
        const block_def_t *def = blocks_def_by_id(l.block);
        // The phase is compared with gas before it serves as an index into the transparency
        // values.
        if (l.block == 0 || l.phase >= CELL_PHASE_GAS || r_block_model_empty(l.block) ||
            (def != nullptr && def->transparency[l.phase] >= 1.0f)) {
            continue;
        }
        if (l.phase == CELL_PHASE_LIQUID) {
            // Keeps the uppermost liquid.
            if (liquid < 0) {
                liquid = static_cast<int32_t>(i);
            }
            continue;
        }
        if (def != nullptr && !blocks_def_state_solid(def, BLOCK_PHASE_SOLID)) {
            continue;
        }
        // A candidate top; find the block its sides show.
        int32_t side = -1;
        if (l.main) {
            if (!l.full && l.thickness < 64) {
                continue; // a thin main block alone is no surface
            }
            side = static_cast<int32_t>(i);
        } else if (l.thickness >= 64) {
            // From 64, about a quarter of the cell, a layer is thick enough to show its own block
            // on the sides.
            side = static_cast<int32_t>(i);
        } else if (i + 2 == n && layers[n - 1].full && layers[n - 1].block != 0 &&
                   layers[n - 1].phase == CELL_PHASE_SOLID) {
            side = static_cast<int32_t>(n - 1); // the lowest stratum over a full main block
        } else {
            // A thin top borrows its sides from below: the first visible solid layer that is at
            // least 64 thick, or failing that the first visible one. Layers of 20, 30 and 200 take
            // the sides from the last.
            int32_t first = -1;
            for (uint32_t j = i + 1; j < n; ++j) {
                if (!_qualifies(layers[j])) {
                    continue;
                }
                if (first < 0) {
                    first = static_cast<int32_t>(j);
                }
                if (layers[j].thickness >= 64 || layers[j].full) {
                    side = static_cast<int32_t>(j);
                    break;
                }
            }
            if (side < 0) {
                side = first;
            }
            if (side < 0) {
                continue; // nothing under a thin top: it does not count
            }
        }
        // The class follows the top block alone; the side block affects only what the sides show.
        return lod_material_make(l.block, 0, _solid_class(l.block), layers[side].block, 0);
    }
    if (liquid >= 0) {
        const _layer_t &l = layers[liquid];
        return lod_material_make(l.block, CELL_PHASE_LIQUID, LOD_CLASS_LIQUID, l.block, CELL_PHASE_LIQUID);
    }
    return 0;
}

// One of the eight material indices of a 2 x 2 x 2 group, in the order (x, y, z), (x+1, y, z), (x, y, z+1),
// (x+1, y, z+1), then the same four at y + 1, reduced to one: the highest class wins, one candidate per
// vertical pair (the upper cell when of that class, else the lower), and the candidate met most often (the
// first on ties).
uint8_t _lod_aggregate8(const uint8_t s[8], const uint8_t *cls) {
    uint8_t t = 0;
    for (int i = 0; i < 8; ++i) {
        t = cls[s[i]] > t ? cls[s[i]] : t;
    }
    // Class 0 is the lowest, so here all eight cells are empty and the first stands for them.
    if (t == 0) {
        return s[0];
    }
    uint8_t cand[4];
    int n = 0;
    // Looking at the upper cell first makes the coarse cell show what lies on top, as a viewer
    // from above would see it.
    for (int p = 0; p < 4; ++p) {
        if (cls[s[4 + p]] == t) {
            cand[n++] = s[4 + p];
        } else if (cls[s[p]] == t) {
            cand[n++] = s[p];
        }
    }
    uint8_t best = cand[0];
    int best_count = 0;
    for (int i = 0; i < n; ++i) {
        int count = 0;
        for (int j = 0; j < n; ++j) {
            count += cand[j] == cand[i] ? 1 : 0;
        }
        // The strict comparison keeps the earlier candidate on a tie: candidates a, a, b, b give
        // a.
        if (count > best_count) {
            best = cand[i];
            best_count = count;
        }
    }
    return best;
}

// Builds level l (1..6) of the chunk from the previous level (src, side 2n, or uniform when null).
bool _lod_level_build(lod_chunk_t *chunk, uint32_t level, const uint8_t *src, uint8_t src_uniform, const uint8_t *cls) {
    if (src == nullptr) {
        chunk->uniform[level - 1] = src_uniform;
        return true;
    }
    const uint32_t n = lod_level_side(level);
    const uint32_t m = 2 * n;
    auto *out = static_cast<uint8_t *>(mem_alloc_q(static_cast<size_t>(n) * n * n));
    if (out == nullptr) {
        return false;
    }
    for (uint32_t y = 0; y < n; ++y) {
        for (uint32_t z = 0; z < n; ++z) {
            // Cells are stored with x running fastest, then z, then y. The four row pointers cover
            // the 2 x 2 rows that feed one output row.
            const uint8_t *r00 = src + (static_cast<size_t>(2 * y) * m + 2 * z) * m; // (y, z)
            const uint8_t *r01 = r00 + m;                                            // (y, z + 1)
            const uint8_t *r10 = r00 + static_cast<size_t>(m) * m;                   // (y + 1, z)
            const uint8_t *r11 = r10 + m;                                            // (y + 1, z + 1)
            uint8_t *o = out + (static_cast<size_t>(y) * n + z) * n;
            for (uint32_t x = 0; x < n; ++x) {
                const uint32_t a = 2 * x;
                const uint8_t s[8] = {r00[a], r00[a + 1], r01[a], r01[a + 1], r10[a], r10[a + 1], r11[a], r11[a + 1]};
                uint64_t word;
                memcpy(&word, s, 8);
                // Multiplying by the repeated ones copies the first index into all eight bytes, 5
                // becoming 0x0505050505050505, so one comparison finds groups that agree. Byte
                // order does not matter, as all bytes are the same.
                o[x] = word == 0x0101010101010101ull * s[0] ? s[0] : _lod_aggregate8(s, cls);
            }
        }
    }
    chunk->levels[level - 1] = out;
    return true;
}

// Levels 1..6 from a full-resolution array of material indices (or from one uniform index), collapsing every
// level whose cells all agree.
bool _lod_levels_from(lod_chunk_t *chunk, const uint8_t *cells, uint8_t uniform) {
    uint8_t cls[LOD_MATERIALS_MAX] = {};
    for (uint32_t i = 0; i < chunk->material_count; ++i) {
        cls[i] = lod_material_class(chunk->materials[i]);
    }
    const uint8_t *src = cells;
    uint8_t src_uniform = uniform;
    for (uint32_t level = 1; level <= LOD_LEVELS; ++level) {
        if (!_lod_level_build(chunk, level, src, src_uniform, cls)) {
            return false;
        }
        // Collapsing at once lets the next level take the uniform shortcut. The source is read
        // again afterwards because the collapse may have freed the array just built.
        lod_chunk_levels_collapse(chunk);
        src = chunk->levels[level - 1];
        src_uniform = chunk->uniform[level - 1];
    }
    return true;
}

// All four maps or none: a partial set is freed and nulled, which lod_chunk_cost and the map
// readers rely on.
bool _lod_top_maps_alloc(lod_chunk_t *chunk) {
    chunk->top_solid = static_cast<uint8_t *>(mem_calloc_q(1, LOD_MAP_BYTES));
    chunk->top_liquid = static_cast<uint8_t *>(mem_calloc_q(1, LOD_MAP_BYTES));
    chunk->low_solid = static_cast<uint8_t *>(mem_calloc_q(1, LOD_MAP_BYTES));
    chunk->low_liquid = static_cast<uint8_t *>(mem_calloc_q(1, LOD_MAP_BYTES));
    if (chunk->top_solid == nullptr || chunk->top_liquid == nullptr || chunk->low_solid == nullptr ||
        chunk->low_liquid == nullptr) {
        mem_free_q(chunk->top_solid);
        mem_free_q(chunk->top_liquid);
        mem_free_q(chunk->low_solid);
        mem_free_q(chunk->low_liquid);
        chunk->top_solid = chunk->top_liquid = chunk->low_solid = chunk->low_liquid = nullptr;
        return false;
    }
    return true;
}

// One column's heights into the maps; the first column of each 2 x 2 group sets the low maps.
void _map_column(lod_chunk_t *chunk, uint32_t x, uint32_t z, uint8_t solid, uint8_t liquid) {
    const uint32_t i = (z >> 1) * LOD_MAP_SIDE + (x >> 1);
    const bool first = (x & 1) == 0 && (z & 1) == 0;
    chunk->top_solid[i] = solid > chunk->top_solid[i] ? solid : chunk->top_solid[i];
    chunk->top_liquid[i] = liquid > chunk->top_liquid[i] ? liquid : chunk->top_liquid[i];
    chunk->low_solid[i] = first || solid < chunk->low_solid[i] ? solid : chunk->low_solid[i];
    chunk->low_liquid[i] = first || liquid < chunk->low_liquid[i] ? liquid : chunk->low_liquid[i];
}

} // namespace

// Summarises a live chunk: each palette entry becomes a material once, cells then turn into
// indices by look-up, and the height maps and levels follow. The result replaces whatever the
// cache held for that position. Returns false when the chunk has no palette, memory runs out or
// the insertion fails.
bool lod_cache_chunk_put(lod_cache_t *cache, uint16_t dimension, const chunk_t *chunk) {
    reclaim_read_scope_t read; // the block definitions read while the chunk is summarised
    if (cache == nullptr || chunk == nullptr) {
        return false;
    }
    const uint32_t palette = chunk_palette_count(chunk);
    if (palette == 0) {
        return false;
    }
    lod_chunk_t *lod = lod_chunk_alloc();
    auto *of_palette = static_cast<uint8_t *>(mem_alloc_q(palette));
    if (lod == nullptr || of_palette == nullptr) {
        lod_chunk_free(lod);
        mem_free_q(of_palette);
        return false;
    }
    chunk_pos_get(&lod->pos, chunk);
    lod->dimension = dimension;
    lod->revision = chunk_revision_get(chunk);
    lod_material_table_t table;
    lod_material_table_init(&table, lod);
    for (uint32_t p = 0; p < palette; ++p) {
        cell_desc_t d;
        // Different palette entries can share one index when they look the same from afar. An
        // entry that cannot be read becomes empty.
        of_palette[p] = chunk_palette_at(chunk, p, &d) ? lod_material_table_index(&table, _lod_material_of(d)) : 0;
    }
    const uint16_t *index = chunk_cell_palette_indices(chunk);
    bool ok = true;
    if (palette == 1 || index == nullptr) {
        // A uniform chunk gets no height maps, so its map accessors return null.
        ok = _lod_levels_from(lod, nullptr, of_palette[0]);
    } else {
        auto *cells = static_cast<uint8_t *>(mem_alloc_q(CHUNK_CELL_COUNT));
        ok = cells != nullptr && _lod_top_maps_alloc(lod);
        if (ok) {
            uint8_t cls[LOD_MATERIALS_MAX] = {};
            for (uint32_t i = 0; i < lod->material_count; ++i) {
                cls[i] = lod_material_class(lod->materials[i]);
            }
            for (uint32_t i = 0; i < CHUNK_CELL_COUNT; ++i) {
                const uint32_t p = index[i];
                // An index beyond the palette reads as empty instead of running past of_palette.
                cells[i] = p < palette ? of_palette[p] : 0;
            }
            for (uint32_t z = 0; z < 64; ++z) {
                for (uint32_t x = 0; x < 64; ++x) {
                    uint8_t solid = 0;
                    uint8_t liquid = 0;
                    // Scans down from the top and stores heights as y + 1, so 0 means none and 64
                    // the chunk's top. Solid up to y 9 under liquid up to y 14 gives 10 and 15.
                    // Stopping at the first solid cell ignores any liquid beneath it.
                    for (int32_t y = 63; y >= 0; --y) {
                        const uint8_t c = cls[cells[static_cast<uint32_t>(y) * 4096 + z * 64 + x]];
                        if (c >= LOD_CLASS_TRANSLUCENT) {
                            solid = static_cast<uint8_t>(y + 1);
                            break;
                        }
                        if (c == LOD_CLASS_LIQUID && liquid == 0) {
                            liquid = static_cast<uint8_t>(y + 1);
                        }
                    }
                    _map_column(lod, x, z, solid, liquid);
                }
            }
            ok = _lod_levels_from(lod, cells, 0);
        }
        mem_free_q(cells);
    }
    mem_free_q(of_palette);
    if (!ok) {
        lod_chunk_free(lod);
        return false;
    }
    return lod_cache_insert(cache, lod, LOD_INSERT_REPLACE);
}

// ---- synthetic chunks ------------------------------------------------------------------------------------------

namespace {

// The LOD cell of a block in a phase, as height summaries give it.
uint64_t _lod_cell_from(uint16_t block, uint8_t phase) {
    if (block == 0 || phase >= CELL_PHASE_GAS || r_block_model_empty(block)) {
        return 0;
    }
    const block_def_t *def = blocks_def_by_id(block);
    if (def != nullptr && def->transparency[phase] >= 1.0f) {
        return 0;
    }
    if (phase == CELL_PHASE_LIQUID) {
        return lod_material_make(block, CELL_PHASE_LIQUID, LOD_CLASS_LIQUID, block, CELL_PHASE_LIQUID);
    }
    return lod_material_make(block, 0, _solid_class(block), block, 0);
}

// Clamps a world height to the chunk: with the bottom at 64, a top of 100 gives 36, 200 gives 64
// and 50 gives 0.
uint8_t _map_height(int64_t top, int64_t bottom) {
    const int64_t h = top - bottom;
    return static_cast<uint8_t>(h <= 0 ? 0 : (h > 64 ? 64 : h));
}

} // namespace

bool lod_cache_chunk_put_synthetic(lod_cache_t *cache, uint16_t dimension, chunk_pos_t pos,
                                   const lod_height_sample_t *samples, uint32_t cells_per_sample) {
    reclaim_read_scope_t read; // the block definitions read while the chunk is summarised
    // The sample width must divide 64 evenly, or the grid would not cover the chunk. A width of 16
    // expects 4 x 4 samples, stored row by row along x.
    if (cache == nullptr || samples == nullptr || cells_per_sample == 0 || cells_per_sample > 64 ||
        64 % cells_per_sample != 0) {
        return false;
    }
    // Cheap refusal before any work; the insertion checks again under the mutex.
    if (lod_chunk_t *held = lod_cache_chunk_acquire(cache, dimension, pos)) {
        // Only its presence matters, so the reference goes back at once.
        lod_cache_chunk_release(cache, held);
        return false;
    }
    const uint32_t b = cells_per_sample;
    const uint32_t s = 64 / b;
    lod_chunk_t *lod = lod_chunk_alloc();
    if (lod == nullptr || !_lod_top_maps_alloc(lod)) {
        lod_chunk_free(lod);
        return false;
    }
    lod->pos = pos;
    lod->dimension = dimension;
    lod->revision = 0;
    // Marks the chunk as one that a later blob insertion may replace.
    lod->synthetic = 1;
    lod_material_table_t table;
    lod_material_table_init(&table, lod);
    const int64_t chunk_bottom = 64 * static_cast<int64_t>(pos.y);
    auto sample_at = [&](uint32_t bx, uint32_t bz) -> const lod_height_sample_t & {
        // Takes columns from 0 to 63 within the chunk, not world coordinates.
        return samples[(bz / b) * s + bx / b];
    };
    // Every level from the sample under each column's centre.
    for (uint32_t level = 1; level <= LOD_LEVELS; ++level) {
        const uint32_t n = lod_level_side(level);
        // Width of one cell in blocks. At level 3 it is 8, so cell 2 has its centre at 2 × 8 + 4 =
        // 20, which falls in sample 1 when samples are 16 wide.
        const uint32_t w = 1u << level;
        auto *out = static_cast<uint8_t *>(mem_alloc_q(static_cast<size_t>(n) * n * n));
        if (out == nullptr) {
            lod_chunk_free(lod);
            return false;
        }
        // Handed to the chunk straight away, so that a later failure frees it with the rest.
        lod->levels[level - 1] = out;
        for (uint32_t z = 0; z < n; ++z) {
            for (uint32_t x = 0; x < n; ++x) {
                const lod_height_sample_t &smp = sample_at(x * w + w / 2, z * w + w / 2);
                // A column holds at most two materials; each is looked up when its first cell needs it, so the
                // table takes them in the order the cells ask for them.
                int32_t ground = -1;
                int32_t layer = -1;
                for (uint32_t y = 0; y < n; ++y) {
                    const int64_t bottom = chunk_bottom + static_cast<int64_t>(y) * w;
                    uint8_t cell = 0;
                    // A cell counts as filled when its bottom lies below the surface, even if only
                    // partly. At level 3, a surface 20 blocks above the chunk's bottom fills the
                    // cells starting at 0, 8 and 16. The second material occupies only cells above
                    // that.
                    if (bottom < smp.surface_height) {
                        if (ground < 0) {
                            ground =
                                lod_material_table_index(&table, _lod_cell_from(smp.surface_block, smp.surface_phase));
                        }
                        cell = static_cast<uint8_t>(ground);
                    } else if (smp.second_block != 0 && bottom < smp.second_height) {
                        if (layer < 0) {
                            layer =
                                lod_material_table_index(&table, _lod_cell_from(smp.second_block, smp.second_phase));
                        }
                        cell = static_cast<uint8_t>(layer);
                    }
                    out[(static_cast<size_t>(y) * n + z) * n + x] = cell;
                }
            }
        }
        lod_chunk_levels_collapse(lod);
    }
    for (uint32_t mz = 0; mz < LOD_MAP_SIDE; ++mz) {
        for (uint32_t mx = 0; mx < LOD_MAP_SIDE; ++mx) {
            const lod_height_sample_t &smp = sample_at(2 * mx + 1, 2 * mz + 1);
            const uint32_t i = mz * LOD_MAP_SIDE + mx;
            if (smp.surface_block != 0) {
                const uint8_t h = _map_height(smp.surface_height, chunk_bottom);
                if (h > 0) {
                    // One sample describes the whole 2 x 2 group, so its highest and lowest
                    // heights are the same.
                    lod->top_solid[i] = lod->low_solid[i] = h;
                }
            }
            if (smp.second_block != 0) {
                const uint8_t m = _map_height(smp.second_height, chunk_bottom);
                if (m > 0) {
                    if (smp.second_phase == CELL_PHASE_LIQUID) {
                        lod->top_liquid[i] = lod->low_liquid[i] = m;
                    } else if (m > lod->top_solid[i]) {
                        // A second layer that is not liquid raises the solid height only where it
                        // rises above the ground.
                        lod->top_solid[i] = lod->low_solid[i] = m;
                    }
                }
            }
        }
    }
    // A chunk that another thread put in since the first check wins; this one is then freed and
    // the result is false.
    return lod_cache_insert(cache, lod, LOD_INSERT_IF_ABSENT);
}

// ---- accessors ----------------------------------------------------------------------------------------------

chunk_pos_t lod_chunk_pos_get(const lod_chunk_t *chunk) {
    return chunk != nullptr ? chunk->pos : chunk_pos_t{0, 0, 0};
}

uint32_t lod_chunk_revision_get(const lod_chunk_t *chunk) {
    return chunk != nullptr ? chunk->revision : 0;
}

bool lod_chunk_synthetic_get(const lod_chunk_t *chunk) {
    return chunk != nullptr && chunk->synthetic != 0;
}

// Anything out of range, and a null chunk, reads as 0, the empty material. A collapsed level
// answers with its uniform material for each position.
uint64_t lod_chunk_cell_get(const lod_chunk_t *chunk, uint32_t level, uint32_t x, uint32_t y, uint32_t z) {
    if (chunk == nullptr || level < 1 || level > LOD_LEVELS) {
        return 0;
    }
    const uint32_t n = lod_level_side(level);
    if (x >= n || y >= n || z >= n) {
        return 0;
    }
    const uint8_t *a = chunk->levels[level - 1];
    const uint8_t index = a != nullptr ? a[(static_cast<size_t>(y) * n + z) * n + x] : chunk->uniform[level - 1];
    return index < chunk->material_count ? chunk->materials[index] : 0;
}

// True only for a collapsed level, so false also covers a level still stored as an array and does
// not mean that something shows through.
bool lod_chunk_uniform_opaque(const lod_chunk_t *chunk, uint32_t level) {
    if (chunk == nullptr || level < 1 || level > LOD_LEVELS || chunk->levels[level - 1] != nullptr) {
        return false;
    }
    return lod_material_class(chunk->materials[chunk->uniform[level - 1]]) == LOD_CLASS_OPAQUE;
}

// The counterpart for emptiness, with the same limit: a level that is stored as an array gives
// false.
bool lod_chunk_uniform_empty(const lod_chunk_t *chunk, uint32_t level) {
    if (chunk == nullptr || level < 1 || level > LOD_LEVELS || chunk->levels[level - 1] != nullptr) {
        return false;
    }
    return lod_material_class(chunk->materials[chunk->uniform[level - 1]]) == LOD_CLASS_EMPTY;
}

// Looks for a height strictly inside the chunk. 0 means nothing in that group and 64 reaches the
// chunk's top, so neither shows a surface ending here. A chunk without maps has none either.
bool lod_chunk_has_surface(const lod_chunk_t *chunk) {
    if (chunk == nullptr || chunk->top_solid == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < LOD_MAP_BYTES; ++i) {
        if ((chunk->top_solid[i] >= 1 && chunk->top_solid[i] <= 63) ||
            (chunk->top_liquid[i] >= 1 && chunk->top_liquid[i] <= 63)) {
            return true;
        }
    }
    return false;
}

// The map belongs to the chunk, so the pointer is good only while the caller holds its reference.
// Entries are LOD_MAP_SIDE to a row, indexed by z, then x. Null when the chunk has no maps.
const uint8_t *lod_chunk_top_map(const lod_chunk_t *chunk, bool liquid) {
    return chunk == nullptr ? nullptr : (liquid ? chunk->top_liquid : chunk->top_solid);
}

// Smallest heights of the same groups, under the same lifetime and null rules as the top map; a
// gap between the two shows how uneven a group is.
const uint8_t *lod_chunk_low_map(const lod_chunk_t *chunk, bool liquid) {
    return chunk == nullptr ? nullptr : (liquid ? chunk->low_liquid : chunk->low_solid);
}
