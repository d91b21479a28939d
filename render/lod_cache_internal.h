// Shared by the LOD cache's source files (lod_cache.cpp: the cache, downsampling and synthetic chunks;
// lod_cache_record.cpp: the record) and their white-box tests; everyone else uses render/lod_cache.h.
#pragma once

#include "render/lod_cache.h"

// A zeroed chunk with material 0 and one material; null when memory runs out.
lod_chunk_t *lod_chunk_alloc(void);
// Frees a chunk's arrays and the chunk; null is ignored.
void lod_chunk_free(lod_chunk_t *chunk);
// LOD_CHUNK_BASE_COST plus the chunk's level arrays and maps.
uint64_t lod_chunk_cost(const lod_chunk_t *chunk);
// Frees every level array whose bytes are all equal, leaving its uniform material.
void lod_chunk_levels_collapse(lod_chunk_t *chunk);

// How an insertion treats a chunk already cached under the key.
enum lod_insert_mode_t : uint32_t {
    LOD_INSERT_REPLACE = 0,   // replace it (a live chunk)
    LOD_INSERT_BLOB = 1,      // keep it unless synthetic; dropping the new chunk still succeeds (a disk record)
    LOD_INSERT_IF_ABSENT = 2, // fail (a synthetic chunk)
};

// Stores the chunk (its cost computed here) under its key. The cache takes the chunk in every case: a chunk
// that is not stored is freed. False when it was not stored for want of memory or by the mode's rule.
bool lod_cache_insert(lod_cache_t *cache, lod_chunk_t *chunk, lod_insert_mode_t mode);

// The material table of a chunk being built: finds or appends materials, and past 256 falls back to the
// first material of the same class (else material 0).
struct lod_material_table_t {
    lod_chunk_t *chunk;
    uint64_t keys[512];
    uint16_t values[512]; // index + 1; 0 empty
};
void lod_material_table_init(lod_material_table_t *table, lod_chunk_t *chunk);
uint8_t lod_material_table_index(lod_material_table_t *table, uint64_t material);
