// LOD cache: far terrain as downsampled copies of chunks, kept in RAM under a byte budget.
//
// A LOD chunk (lod_chunk_t) is a chunk reduced to a palette of at most 256 LOD materials, six coarser levels of
// its cells (level L has cells of 2^L blocks, n = 64 >> L per side: 32, 16, 8, 4, 2, 1) and four 32 x 32
// height maps. Chunks enter the cache from three sources: a live chunk of the client's chunk store
// (lod_cache_chunk_put, normally the view of a published snapshot), a LOD chunk record read back from the disk
// cache (lod_cache_chunk_put_blob, see render/lod_disk.h), and the server's height summaries for terrain never
// visited (lod_cache_chunk_put_synthetic). The cache is keyed by dimension and chunk position.
//
// LOD material: 8 bytes, also the 64-bit value of a LOD cell, little-endian: bits 0-15 top block (drawn on
// the top face), 16-23 phase (0 solid, 1 liquid), 24-31 class (0 empty, 1 liquid, 2 translucent solid,
// 3 opaque solid), 32-47 side block (drawn on side and bottom faces), 48-55 side phase, 56-63 zero. Material 0
// of every chunk is the all-zero empty material.
//
// Levels are arrays of material indices (u8), n^3 bytes indexed (y n + z) n + x like a chunk's own cells; a
// level whose cells all hold one material keeps no array and its uniform material stands in. Height maps are
// 32 x 32 bytes indexed (z >> 1) 32 + (x >> 1) over the block columns of the chunk, each entry covering 2 x 2
// columns; values are heights in blocks above the chunk's bottom, 0..64. The solid height of a column is y + 1
// of its highest cell of class 2 or 3 (0 when none); its liquid height y + 1 of its highest class-1 cell above
// that (0 when none). The top maps hold the maximum over the 2 x 2 columns, the low maps the minimum. All four
// maps are present or none (a chunk of one palette entry has none).
//
// LOD chunk record: the serialised form of a LOD chunk, little-endian without padding:
//   0  u32 revision;  4  u16 material count m (1..256);  6  u8 uniform-level mask (bit L-1: level L has no
//   array);  7  u8 has maps (0 or 1);  8  u8 x 6 uniform material of levels 1..6;  14  m materials of 7 bytes
//   (u16 top block, u8 phase, u8 class, u16 side block, u8 side phase);  then the arrays of the non-uniform
//   levels in order 1..6;  then, with maps, the top solid, top liquid, low solid and low liquid maps.
// Its size is exactly 14 + 7 m + the present arrays + 4096 with maps. Records come back from disk and are
// untrusted: lod_cache_chunk_put_blob checks every field before it sizes anything and refuses the record
// (with a warning, tag "Renderer") at the first fault.
//
// Budget. Every chunk costs LOD_CHUNK_BASE_COST (the record and its full material table) plus its level arrays
// and 4096 bytes of maps. Puts add their chunk's cost whatever the budget; lod_cache_trim brings the bytes used
// back under the budget, and when it returns they are at most the budget however other threads acquire and
// release chunks meanwhile: a chunk that is held when it leaves the cache is retired (its cost leaves the
// cache at once, its memory at its last release) and retiring never fails.
//
// Lifetimes. A chunk returned by lod_cache_chunk_acquire stays valid and unchanged until the matching
// lod_cache_chunk_release, even if the cache replaces or trims it meanwhile; a held chunk is read without any
// lock. The cache owns every chunk; lod_cache_destroy frees them all, held or not, so holders must be done
// first.
//
// Threads. Every public call may run on any thread; each takes the cache's one mutex for its own work only.
// Downsampling, record parsing and synthetic building run outside the mutex and lock only to insert. The trim
// callback runs with the mutex held and must not call back into the cache.
//
// Blocks. Materials are built from the block definitions (content/blocks.h) and from the render session's
// baked models (r_block_model_empty, render/render_tables.h): blocks without a renderable model are left out.
#pragma once

#include "world/cell.h"

#include <cstddef>
#include <cstdint>

struct chunk_t;

constexpr uint32_t LOD_LEVELS = 6;
constexpr uint32_t LOD_MATERIALS_MAX = 256;
constexpr uint32_t LOD_MAP_SIDE = 32;
constexpr uint32_t LOD_MAP_BYTES = LOD_MAP_SIDE * LOD_MAP_SIDE;
// The cost of a chunk before its level arrays and maps.
constexpr uint64_t LOD_CHUNK_BASE_COST = 2192;
// Size of the record's header and of one material in it.
constexpr uint32_t LOD_RECORD_HEADER = 14;
constexpr uint32_t LOD_RECORD_MATERIAL = 7;

constexpr uint8_t LOD_CLASS_EMPTY = 0;
constexpr uint8_t LOD_CLASS_LIQUID = 1;
constexpr uint8_t LOD_CLASS_TRANSLUCENT = 2;
constexpr uint8_t LOD_CLASS_OPAQUE = 3;

// A LOD material (and LOD cell value) from its fields, and its fields back.
constexpr uint64_t lod_material_make(uint16_t top, uint8_t phase, uint8_t cls, uint16_t side, uint8_t side_phase) {
    return uint64_t{top} | uint64_t{phase} << 16 | uint64_t{cls} << 24 | uint64_t{side} << 32 |
           uint64_t{side_phase} << 48;
}
constexpr uint16_t lod_material_top(uint64_t m) {
    return static_cast<uint16_t>(m);
}
constexpr uint8_t lod_material_phase(uint64_t m) {
    return static_cast<uint8_t>(m >> 16);
}
constexpr uint8_t lod_material_class(uint64_t m) {
    return static_cast<uint8_t>(m >> 24);
}
constexpr uint16_t lod_material_side(uint64_t m) {
    return static_cast<uint16_t>(m >> 32);
}
constexpr uint8_t lod_material_side_phase(uint64_t m) {
    return static_cast<uint8_t>(m >> 48);
}

// Cells per side of a level (1..6): 64 >> level.
constexpr uint32_t lod_level_side(uint32_t level) {
    return 64u >> level;
}

// A LOD chunk. Readers that hold a reference may read every field but the cache's own (cost on, which the
// cache changes under its mutex).
struct lod_chunk_t {
    chunk_pos_t pos;
    uint16_t dimension;
    uint32_t revision;       // of the chunk when downsampled; from the record for disk chunks; 0 for synthetic
    uint16_t material_count; // 1..256
    uint64_t materials[LOD_MATERIALS_MAX];
    uint8_t *levels[LOD_LEVELS]; // level 1..6 at [0..5]; null when the level is uniform
    uint8_t uniform[LOD_LEVELS]; // material index of each uniform level
    uint8_t *top_solid;          // the four height maps, LOD_MAP_BYTES each; all present or all null
    uint8_t *top_liquid;
    uint8_t *low_solid;
    uint8_t *low_liquid;
    uint8_t synthetic; // built from height summaries
    // The cache's own:
    uint64_t cost;
    int32_t references;
    uint8_t retired;
    lod_chunk_t *retired_prev;
    lod_chunk_t *retired_next;
};

// One sample of the server's height summaries: the ground and a layer on it (water, snow), world heights.
struct lod_height_sample_t {
    int32_t surface_height; // world block y of the top of the ground
    uint16_t surface_block;
    uint8_t surface_phase;
    int32_t second_height; // world y of the top of the layer above the ground
    uint16_t second_block; // 0: none
    uint8_t second_phase;
};

struct lod_cache_stats_t {
    uint32_t chunks;
    uint32_t uniform_levels; // levels without an array, over all cached chunks
    uint64_t bytes_used;
};

struct lod_cache_t;

// Called by lod_cache_trim for every chunk it removes, with the cache's mutex held.
typedef void (*lod_cache_drop_fn)(uint16_t dimension, chunk_pos_t pos, uint8_t synthetic, void *user);

// A cache with a byte budget; null when the table or the mutex cannot be made.
lod_cache_t *lod_cache_create(uint64_t budget_bytes);
// Frees every cached and retired chunk, held or not, and the cache. Null is ignored.
void lod_cache_destroy(lod_cache_t *cache);
// Takes effect at the next trim.
void lod_cache_budget_set(lod_cache_t *cache, uint64_t budget_bytes);

// Downsamples a chunk (a read-only view) into a new LOD chunk and stores it, replacing any chunk with the same
// key (a held one is retired). False, with the cache unchanged, for null arguments or when memory runs out.
bool lod_cache_chunk_put(lod_cache_t *cache, uint16_t dimension, const chunk_t *chunk);
// Parses a LOD chunk record into a new chunk (not synthetic, revision from the record) and stores it. Over a
// cached chunk that is not synthetic the record is dropped and the call still returns true; over a synthetic
// one it replaces it. False for a record that fails validation (logged) or when memory runs out.
bool lod_cache_chunk_put_blob(lod_cache_t *cache, uint16_t dimension, chunk_pos_t pos, const void *record, size_t size);
// Builds a synthetic chunk from (64 / cells_per_sample)^2 samples, row-major by z then x, and stores it only
// when the key is absent. False when 64 is not a multiple of cells_per_sample (1..64), when the key is cached,
// or when memory runs out.
bool lod_cache_chunk_put_synthetic(lod_cache_t *cache, uint16_t dimension, chunk_pos_t pos,
                                   const lod_height_sample_t *samples, uint32_t cells_per_sample);

// The cached chunk with one more reference, or null.
lod_chunk_t *lod_cache_chunk_acquire(lod_cache_t *cache, uint16_t dimension, chunk_pos_t pos);
// Drops one reference; a retired chunk is freed at its last release.
void lod_cache_chunk_release(lod_cache_t *cache, lod_chunk_t *chunk);

// Removes every chunk of another dimension or farther than radius chunks from the centre (Chebyshev distance
// over x and z; y is ignored), then, while the bytes used exceed the budget, the farthest chunks (the first in
// table order on ties). drop (may be null) is called for each removed chunk. Returns the bytes used when it is done
// (0 for a null cache), read before other threads' puts can add to them again.
uint64_t lod_cache_trim(lod_cache_t *cache, uint16_t dimension, chunk_pos_t centre, int32_t radius,
                        lod_cache_drop_fn drop, void *user);
// The bytes the cached chunks cost now (0 for a null cache), without walking the table.
uint64_t lod_cache_bytes_used_get(lod_cache_t *cache);
// Counts of the cache; zeros for a null cache.
void lod_cache_stats_get(const lod_cache_t *cache, lod_cache_stats_t *out);

// The chunk's record as a new heap buffer (free with mem_free) and its size; null for null arguments or when
// memory runs out.
uint8_t *lod_chunk_serialize_alloc(const lod_chunk_t *chunk, size_t *out_size);
// The exact size of a record with these counts, and the largest any record can have.
size_t lod_record_size(uint32_t material_count, uint8_t uniform_mask, bool has_maps);
constexpr size_t LOD_RECORD_MAX =
    LOD_RECORD_HEADER + LOD_RECORD_MATERIAL * LOD_MATERIALS_MAX + 32768 + 4096 + 512 + 64 + 8 + 1 + 4 * LOD_MAP_BYTES;

// Accessors of a held chunk (no lock).
chunk_pos_t lod_chunk_pos_get(const lod_chunk_t *chunk); // 0, 0, 0 for null
uint32_t lod_chunk_revision_get(const lod_chunk_t *chunk);
bool lod_chunk_synthetic_get(const lod_chunk_t *chunk);
// The material (cell value) of a level's cell; 0 for a level outside 1..6, a null chunk or a coordinate >= n.
uint64_t lod_chunk_cell_get(const lod_chunk_t *chunk, uint32_t level, uint32_t x, uint32_t y, uint32_t z);
// A uniform level whose material is of class 3 (opaque), respectively 0 (empty).
bool lod_chunk_uniform_opaque(const lod_chunk_t *chunk, uint32_t level);
bool lod_chunk_uniform_empty(const lod_chunk_t *chunk, uint32_t level);
// A top solid or top liquid map entry lies in 1..63: the chunk holds a surface.
bool lod_chunk_has_surface(const lod_chunk_t *chunk);
// A map, or null.
const uint8_t *lod_chunk_top_map(const lod_chunk_t *chunk, bool liquid);
const uint8_t *lod_chunk_low_map(const lod_chunk_t *chunk, bool liquid);
