// The LOD chunk record: a LOD chunk written as self-contained bytes, and read back with every field checked.
// Records come back from the disk cache and are untrusted: sizes and counts are checked against the record's
// length before anything is allocated, every index against the material count and every height against 64,
// and block ids against the current block registry.
#include "render/lod_cache_internal.h"

#include "content/blocks.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "render/render_tables.h"

#include <cstring>

namespace {

// Each cell takes one byte, so these are the cubes of the level sides 32, 16, 8, 4, 2 and 1.
// Writer and reader both step through a record by this table, which makes it part of the record's
// layout.
constexpr uint32_t _LEVEL_BYTES[LOD_LEVELS] = {32768, 4096, 512, 64, 8, 1};
// One bit for each level; six levels give 0x3F.
constexpr uint8_t _MASK_ALL = (1u << LOD_LEVELS) - 1;

// Writes byte by byte, low byte first, so a record does not depend on the host's byte order and p
// needs no alignment: 0x1234 becomes 34 12.
void _put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void _put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint16_t _get_u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Every byte is widened before its shift, because p[3] << 24 on a promoted int would overflow from
// 0x80 up.
uint32_t _get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Whether every byte is below the bound. Records run it over whole level arrays and maps (up to 32,768 bytes at a
// time); kept out of line so that the fuzz build can leave its loop's comparisons untraced by name
// (tools/fuzz/coverage_ignorelist.txt), while the caller's branch on the answer stays traced.
[[gnu::noinline]] bool _lod_bytes_below(const uint8_t *bytes, size_t count, uint32_t bound) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] >= bound) {
            return false;
        }
    }
    return true;
}

// The result is false in every case, so a check can log and leave in one return statement.
bool _reject(uint16_t dimension, chunk_pos_t pos, const char *why) {
    logger_log(LOG_WARN, "Renderer", "LOD record of chunk (%d,%d,%d) in dim %u refused: %s", pos.x, pos.y, pos.z,
               dimension, why);
    return false;
}

} // namespace

// The one formula for a record's length: the writer allocates by it and the reader demands an
// exact match, so it must change together with both. A set mask bit leaves that level's array out.
// With 3 materials, mask 0x3E and no maps, the size is the header, 3 material entries and the
// 32768 bytes of level 0.
size_t lod_record_size(uint32_t material_count, uint8_t uniform_mask, bool has_maps) {
    size_t size = LOD_RECORD_HEADER + static_cast<size_t>(LOD_RECORD_MATERIAL) * material_count;
    for (uint32_t l = 0; l < LOD_LEVELS; ++l) {
        size += (uniform_mask >> l) & 1u ? 0 : _LEVEL_BYTES[l];
    }
    return size + (has_maps ? 4 * LOD_MAP_BYTES : 0);
}

// Sizes the record first, then fills it front to back with one moving pointer: header, materials,
// the level arrays present, maps. The caller owns the returned buffer; on failure out_size is left
// untouched.
uint8_t *lod_chunk_serialize_alloc(const lod_chunk_t *chunk, size_t *out_size) {
    if (chunk == nullptr || out_size == nullptr) {
        return nullptr;
    }
    uint8_t mask = 0;
    for (uint32_t l = 0; l < LOD_LEVELS; ++l) {
        // A level without an array is uniform: its bit is set and its material is found in the
        // uniform bytes instead.
        mask = static_cast<uint8_t>(mask | (chunk->levels[l] == nullptr ? 1u << l : 0u));
    }
    // top_solid stands for all four maps, so a chunk that has it must have the other three as
    // well; they are copied below without a check of their own.
    const bool maps = chunk->top_solid != nullptr;
    const uint32_t m = chunk->material_count;
    const size_t size = lod_record_size(m, mask, maps);
    auto *out = static_cast<uint8_t *>(mem_alloc_q(size));
    if (out == nullptr) {
        return nullptr;
    }
    _put_u32(out, chunk->revision);
    _put_u16(out + 4, static_cast<uint16_t>(m));
    out[6] = mask;
    out[7] = maps ? 1 : 0;
    // The bytes of all levels are written, also of those that have an array. The reader checks
    // only the ones whose mask bit is set.
    memcpy(out + 8, chunk->uniform, LOD_LEVELS);
    uint8_t *p = out + LOD_RECORD_HEADER;
    for (uint32_t i = 0; i < m; ++i, p += LOD_RECORD_MATERIAL) {
        const uint64_t mat = chunk->materials[i];
        // The packed material is split into its fields, so the record does not depend on how
        // lod_material_make lays them out in 64 bits.
        _put_u16(p, lod_material_top(mat));
        p[2] = lod_material_phase(mat);
        p[3] = lod_material_class(mat);
        _put_u16(p + 4, lod_material_side(mat));
        p[6] = lod_material_side_phase(mat);
    }
    for (uint32_t l = 0; l < LOD_LEVELS; ++l) {
        if (chunk->levels[l] != nullptr) {
            memcpy(p, chunk->levels[l], _LEVEL_BYTES[l]);
            p += _LEVEL_BYTES[l];
        }
    }
    if (maps) {
        // The reader's dst list names the maps in this same order; changing one alone would swap
        // heights between maps.
        for (const uint8_t *map : {chunk->top_solid, chunk->top_liquid, chunk->low_solid, chunk->low_liquid}) {
            memcpy(p, map, LOD_MAP_BYTES);
            p += LOD_MAP_BYTES;
        }
    }
    *out_size = size;
    return out;
}

// Works in two passes: the first checks the whole record without touching the heap, the second
// allocates the chunk and copies into it. A refused record therefore leaves nothing to undo.
bool lod_cache_chunk_put_blob(lod_cache_t *cache, uint16_t dimension, chunk_pos_t pos, const void *record,
                              size_t size) {
    if (cache == nullptr || record == nullptr) {
        return false;
    }
    const auto *in = static_cast<const uint8_t *>(record);
    if (size < LOD_RECORD_HEADER) {
        return _reject(dimension, pos, "shorter than its header");
    }
    const uint32_t m = _get_u16(in + 4);
    const uint8_t mask = in[6];
    const uint8_t has_maps = in[7];
    if (has_maps > 1) {
        return _reject(dimension, pos, "bad map flag");
    }
    // The upper limit also keeps the loop below inside the materials array on the stack.
    if (m == 0 || m > LOD_MATERIALS_MAX) {
        return _reject(dimension, pos, "bad material count");
    }
    // lod_record_size ignores bits beyond the last level, so the size check would not notice them.
    if ((mask & ~_MASK_ALL) != 0) {
        return _reject(dimension, pos, "bad uniform-level mask");
    }
    // From here on every offset derived from m, mask and has_maps lies inside the record, so the
    // passes below read without further length checks. A record that is too long is refused like
    // one that is too short.
    if (size != lod_record_size(m, mask, has_maps != 0)) {
        return _reject(dimension, pos, "size does not match its counts");
    }
    // Materials: fields in range, blocks that exist; then adapted to the blocks that still draw.
    uint64_t materials[LOD_MATERIALS_MAX];
    const uint8_t *p = in + LOD_RECORD_HEADER;
    for (uint32_t i = 0; i < m; ++i, p += LOD_RECORD_MATERIAL) {
        uint16_t top = _get_u16(p);
        uint8_t phase = p[2];
        const uint8_t cls = p[3];
        uint16_t side = _get_u16(p + 4);
        uint8_t side_phase = p[6];
        if (cls > LOD_CLASS_OPAQUE || phase > 2 || side_phase > 2) {
            return _reject(dimension, pos, "bad material field");
        }
        // Block 0 is not looked up, so a material may lack a top or a side.
        if ((top != 0 && blocks_def_by_id(top) == nullptr) || (side != 0 && blocks_def_by_id(side) == nullptr)) {
            return _reject(dimension, pos, "names a block that no longer exists");
        }
        // A top block with an empty model blanks the material but keeps its slot; removing the
        // entry would shift the indices stored in the level cells.
        if (top != 0 && r_block_model_empty(top)) {
            materials[i] = 0;
            continue;
        }
        // A side that no longer draws takes over the top: top 5 with an empty side 9 becomes 5 on
        // both, in the top's phase.
        if (top != 0 && side != 0 && r_block_model_empty(side)) {
            side = top;
            side_phase = phase;
        } else if (top == 0 && side != 0 && r_block_model_empty(side)) {
            side = 0;
            side_phase = phase;
        }
        materials[i] = lod_material_make(top, phase, cls, side, side_phase);
    }
    // Entry 0 becomes material 0 whatever the record holds there, as in a freshly allocated chunk.
    materials[0] = 0;
    // Levels and maps: every index below m, every height at most 64.
    for (uint32_t l = 0; l < LOD_LEVELS; ++l) {
        if (((mask >> l) & 1u) && in[8 + l] >= m) {
            return _reject(dimension, pos, "uniform level names no material");
        }
    }
    // Remembered for the second pass, which copies the arrays from here once the chunk exists.
    const uint8_t *arrays = p;
    for (uint32_t l = 0; l < LOD_LEVELS; ++l) {
        if ((mask >> l) & 1u) {
            continue;
        }
        // With m = 3 the cell bytes 0, 1 and 2 pass and 3 is refused.
        if (!_lod_bytes_below(p, _LEVEL_BYTES[l], m)) {
            return _reject(dimension, pos, "level cell names no material");
        }
        p += _LEVEL_BYTES[l];
    }
    const uint8_t *maps = p;
    // The four maps lie back to back, so one scan covers them. The bound is exclusive: 65 lets the
    // full height 64 through.
    if (has_maps && !_lod_bytes_below(maps, 4 * LOD_MAP_BYTES, 65)) {
        return _reject(dimension, pos, "height above 64");
    }

    lod_chunk_t *chunk = lod_chunk_alloc();
    if (chunk == nullptr) {
        return false;
    }
    chunk->pos = pos;
    chunk->dimension = dimension;
    chunk->revision = _get_u32(in);
    chunk->material_count = static_cast<uint16_t>(m);
    memcpy(chunk->materials, materials, sizeof(uint64_t) * m);
    memcpy(chunk->uniform, in + 8, LOD_LEVELS);
    bool ok = true;
    p = arrays;
    // Stops at the first failed allocation. The chunk started zeroed, so the arrays not reached
    // stay null and lod_chunk_free can release what is there.
    for (uint32_t l = 0; l < LOD_LEVELS && ok; ++l) {
        if ((mask >> l) & 1u) {
            continue;
        }
        chunk->levels[l] = static_cast<uint8_t *>(mem_alloc_q(_LEVEL_BYTES[l]));
        ok = chunk->levels[l] != nullptr;
        if (ok) {
            memcpy(chunk->levels[l], p, _LEVEL_BYTES[l]);
            p += _LEVEL_BYTES[l];
        }
    }
    if (ok && has_maps) {
        uint8_t **dst[4] = {&chunk->top_solid, &chunk->top_liquid, &chunk->low_solid, &chunk->low_liquid};
        for (uint32_t k = 0; k < 4 && ok; ++k) {
            *dst[k] = static_cast<uint8_t *>(mem_alloc_q(LOD_MAP_BYTES));
            ok = *dst[k] != nullptr;
            if (ok) {
                memcpy(*dst[k], maps + k * LOD_MAP_BYTES, LOD_MAP_BYTES);
            }
        }
    }
    if (!ok) {
        lod_chunk_free(chunk); // a partial set of maps is freed with the chunk
        return false;
    }
    // The chunk belongs to the cache from this call on, also when it returns false, so it must not
    // be freed or read here. True does not prove that this record is now cached: a chunk already
    // there that is not synthetic is kept.
    return lod_cache_insert(cache, chunk, LOD_INSERT_BLOB);
}
