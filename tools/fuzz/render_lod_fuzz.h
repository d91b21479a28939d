// What the far-terrain fuzz driver (render_lod_fuzz.cpp) does with one input, shared with the short corpus run
// in the render tests, and the content both run against (its block indices are the ones the seed corpus in
// tools/fuzz/corpus/render_lod names).
//
// An input's first byte picks the path of untrusted bytes it takes:
//   0  a LOD chunk record, as the disk cache hands it to lod_cache_chunk_put_blob;
//   1  a stored payload of the disk cache: u32 raw size, u64 hash, then the payload, through
//      r_lod_disk_payload_decode and, when it decodes, the record parser;
//   2  height summaries for a synthetic chunk: u8 cells per sample, then samples of 14 bytes (i32 surface
//      height, u16 surface block, u8 surface phase, i32 second height, u16 second block, u8 second phase);
//      missing samples read as zeros.
// A chunk that enters the cache is meshed at every level (its maps and levels need not agree), written back
// as a record, and that record must parse again and write the same bytes. Both run with the content's baked
// block models installed as the render session's (render/render_tables.h), as a client would.
#pragma once

#include "engine/platform/mem.h"
#include "render/lod_cache.h"
#include "render/lod_disk.h"
#include "render/lod_mesher.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

inline std::vector<std::pair<const char *, const char *>> render_lod_fuzz_content() {
    return {
        {"f/blocks/stone.json", R"({"texture": "f:stone"})"},
        {"f/blocks/sand.json", R"({"texture": "f:sand"})"},
        {"f/blocks/glass.json", R"({"texture": "f:glass", "properties": {"transparency": 0.5}})"},
        {"f/blocks/water.json", R"({"states": {"liquid": {"texture": "f:water"}}})"},
        {"f/blocks/air.json", R"({"solid": false})"},
    };
}

enum render_lod_fuzz_result_t : int {
    RENDER_LOD_FUZZ_BROKEN = -1, // an invariant failed
    RENDER_LOD_FUZZ_REFUSED = 0,
    RENDER_LOD_FUZZ_ACCEPTED = 1,
};

namespace render_lod_fuzz_detail {

// The mesher appends to its streams, so they are emptied and used again for every level and input: growing a
// new set of streams from nothing for each level cost more than the meshing. Their memory lives as long as the
// program.
inline mesh_stream_t *fuzz_streams() {
    static mesh_stream_t streams[MESH_MATERIAL_SLOTS] = {};
    return streams;
}

inline bool mesh_all_levels(const lod_chunk_t *chunk) {
    mesh_stream_t *streams = fuzz_streams();
    for (uint32_t level = 1; level <= LOD_LEVELS; ++level) {
        for (uint32_t i = 0; i < MESH_MATERIAL_SLOTS; ++i) {
            streams[i].vertex_count = 0;
            streams[i].index_count = 0;
        }
        const lod_chunk_t *neighbours[LOD_NEIGHBOURS] = {chunk, chunk, nullptr, chunk, nullptr, chunk};
        const bool ok = lod_mesher_build_chunk(chunk, neighbours, level, nullptr, 0, nullptr, 0, streams);
        for (uint32_t i = 0; i < MESH_MATERIAL_SLOTS; ++i) {
            const mesh_stream_t &s = streams[i];
            for (uint32_t v = 0; v < s.vertex_count; ++v) {
                const float *p = s.vertices[v].position;
                if (!(p[0] >= -1.0f && p[0] <= 65.0f && p[1] >= 0.0f && p[1] <= 64.0f && p[2] >= -1.0f &&
                      p[2] <= 65.0f)) {
                    return false;
                }
            }
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The cached chunk at the key, meshed, written back, parsed again at a second key and written the same.
inline render_lod_fuzz_result_t check_cached(lod_cache_t *cache, chunk_pos_t pos) {
    lod_chunk_t *chunk = lod_cache_chunk_acquire(cache, 0, pos);
    if (chunk == nullptr) {
        return RENDER_LOD_FUZZ_BROKEN;
    }
    bool ok = mesh_all_levels(chunk);
    size_t size = 0;
    uint8_t *first = lod_chunk_serialize_alloc(chunk, &size);
    lod_cache_chunk_release(cache, chunk);
    const chunk_pos_t again{pos.x + 1, pos.y, pos.z};
    ok = ok && first != nullptr && lod_cache_chunk_put_blob(cache, 0, again, first, size);
    if (ok) {
        lod_chunk_t *copy = lod_cache_chunk_acquire(cache, 0, again);
        size_t size2 = 0;
        uint8_t *second = lod_chunk_serialize_alloc(copy, &size2);
        ok = copy != nullptr && second != nullptr && size2 == size && memcmp(first, second, size) == 0;
        mem_free(second);
        lod_cache_chunk_release(cache, copy);
    }
    mem_free(first);
    lod_cache_trim(cache, 0, {0, 0, 0}, -1, nullptr, nullptr);
    return ok ? RENDER_LOD_FUZZ_ACCEPTED : RENDER_LOD_FUZZ_BROKEN;
}

inline uint32_t get_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace render_lod_fuzz_detail

// Runs one input against the cache (empty before and after).
inline render_lod_fuzz_result_t render_lod_fuzz_one(lod_cache_t *cache, const uint8_t *data, size_t size) {
    using namespace render_lod_fuzz_detail;
    if (size < 1) {
        return RENDER_LOD_FUZZ_REFUSED;
    }
    const chunk_pos_t pos{0, 0, 0};
    const uint8_t mode = data[0];
    data += 1;
    size -= 1;
    if (mode == 0) {
        if (!lod_cache_chunk_put_blob(cache, 0, pos, data, size)) {
            return RENDER_LOD_FUZZ_REFUSED;
        }
        return check_cached(cache, pos);
    }
    if (mode == 1) {
        if (size < 12) {
            return RENDER_LOD_FUZZ_REFUSED;
        }
        uint64_t hash;
        memcpy(&hash, data + 4, 8);
        const uint32_t stored = static_cast<uint32_t>(size - 12 > UINT32_MAX ? UINT32_MAX : size - 12);
        uint8_t *raw = r_lod_disk_payload_decode(data + 12, stored, get_u32(data), hash, nullptr);
        if (raw == nullptr) {
            return RENDER_LOD_FUZZ_REFUSED;
        }
        const bool put = lod_cache_chunk_put_blob(cache, 0, pos, raw, get_u32(data));
        mem_free(raw);
        return put ? check_cached(cache, pos) : RENDER_LOD_FUZZ_REFUSED;
    }
    if (mode == 2) {
        if (size < 1) {
            return RENDER_LOD_FUZZ_REFUSED;
        }
        const uint32_t cells = data[0];
        const uint32_t per_row = cells != 0 && cells <= 64 && 64 % cells == 0 ? 64 / cells : 1;
        std::vector<lod_height_sample_t> samples(static_cast<size_t>(per_row) * per_row, lod_height_sample_t{});
        const uint8_t *p = data + 1;
        size_t left = size - 1;
        for (lod_height_sample_t &s : samples) {
            if (left < 14) {
                break;
            }
            memcpy(&s.surface_height, p, 4);
            memcpy(&s.surface_block, p + 4, 2);
            s.surface_phase = p[6];
            memcpy(&s.second_height, p + 7, 4);
            memcpy(&s.second_block, p + 11, 2);
            s.second_phase = p[13];
            p += 14;
            left -= 14;
        }
        // The chunk sits at the height its first sample names, so that its levels are not all empty.
        const chunk_pos_t at{0, samples[0].surface_height >> 6, 0};
        if (!lod_cache_chunk_put_synthetic(cache, 0, at, samples.data(), cells)) {
            return RENDER_LOD_FUZZ_REFUSED;
        }
        return check_cached(cache, at);
    }
    return RENDER_LOD_FUZZ_REFUSED;
}
