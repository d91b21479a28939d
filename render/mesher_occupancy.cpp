// What a cell holds, as the mesher asks it: palette-entry records, solid heights, opacity, and the grid of
// per-cell flags that answers most questions with one byte load.
#include "render/mesher_internal.h"

#include "content/blocks.h"
#include "engine/reclaim.h"
#include "world/physics_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

bool _def_opaque_solid(const block_def_t *def) {
    return def == nullptr || (blocks_def_state_solid(def, BLOCK_PHASE_SOLID) && def->transparency[0] <= 0.0f);
}

// The model the occupancy rules look at for a cell: the shape model of a shaped cell, else the block's.
const model_baked_t *_occupancy_model(cell_word_t word, const model_baked_t *blocks, uint32_t block_count,
                                      const model_baked_t *shapes, uint32_t shape_count) {
    uint32_t s = cell_word_shape(word);
    if (s != 0) {
        return s < shape_count ? &shapes[s] : nullptr;
    }
    uint32_t b = cell_word_block(word);
    return b < block_count ? &blocks[b] : nullptr;
}

// A stratum of opaque solid matter: solid phase, renderable full-cube model, definition solid and not
// transparent in phase 0.
bool _stratum_opaque(const cell_stratum_t &st, const model_baked_t *blocks, uint32_t block_count) {
    if (st.phase != CELL_PHASE_SOLID || st.block >= block_count) {
        return false;
    }
    const model_baked_t &m = blocks[st.block];
    return m.renderable && m.full_cube && _def_opaque_solid(blocks_def_by_id(st.block));
}

bool _faces_all_culled(const model_baked_t *m) {
    for (uint32_t f = 0; f < m->face_count; ++f) {
        if (m->faces[f].cull_face == MODEL_CULL_NONE) {
            return false;
        }
    }
    return true;
}

// The flag bytes of n cells whose palette indices are at src, for a view of at most 32 palette entries whose
// flags are in lut (an index past the palette reads entry 0).
void _row_map_scalar(const uint16_t *src, int32_t n, const uint8_t *lut, uint32_t count, uint8_t *out) {
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t idx = src[i];
        out[i] = lut[idx < count ? idx : 0];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen cells at a time: the indices packed to bytes pick their flags from the two halves of the table.
__attribute__((target("ssse3"))) void _row_map_ssse3(const uint16_t *src, int32_t n, const uint8_t *lut, uint32_t count,
                                                     uint8_t *out) {
    const __m128i low_half = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lut));
    const __m128i high_half = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lut + 16));
    const __m128i last = _mm_set1_epi8(static_cast<char>(count - 1));
    const __m128i fifteen = _mm_set1_epi8(15);
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Indices above 255 saturate to 255 (or 0 above 32767): past the palette either way, so entry 0.
        __m128i idx = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 8)));
        idx = _mm_and_si128(idx, _mm_cmpeq_epi8(_mm_min_epu8(idx, last), idx));
        const __m128i upper = _mm_cmpgt_epi8(idx, fifteen);
        const __m128i flags = _mm_or_si128(_mm_and_si128(upper, _mm_shuffle_epi8(high_half, idx)),
                                           _mm_andnot_si128(upper, _mm_shuffle_epi8(low_half, idx)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), flags);
    }
    _row_map_scalar(src + i, n - i, lut, count, out + i);
}

// Puts the bits of a view's segment (x -14..-1, 0..63 or 64..77 for xi 0, 1, 2) into a volume row.
inline void _row_place(uint64_t *row, int32_t xi, uint64_t bits) {
    if (xi == 0) {
        row[0] = bits;
        row[1] = 0;
    } else if (xi == 1) {
        row[0] |= bits << LIGHT_MARGIN;
        row[1] |= bits >> (64 - LIGHT_MARGIN);
    } else {
        row[1] |= bits << LIGHT_MARGIN;
    }
}

// The CF_OPAQUE and CF_LUMINOUS bits of blocks x 16 cells (blocks <= 4) by the same table lookup, for nz rows of a
// view at once (the index rows 64 apart, the volume rows one apart), each segment shifted by drop, cut to keep and
// placed by xi into rows and (unless null) luminous: one call per run of rows, the table loaded once.
__attribute__((target("ssse3"))) void _rows_bits_ssse3(const uint16_t *src, int32_t nz, int32_t blocks,
                                                       const uint8_t *lut, uint32_t count, int32_t drop, uint64_t keep,
                                                       int32_t xi, uint64_t *rows, uint64_t *luminous) {
    const __m128i low_half = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lut));
    const __m128i high_half = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lut + 16));
    const __m128i last = _mm_set1_epi8(static_cast<char>(count - 1));
    const __m128i fifteen = _mm_set1_epi8(15);
    for (int32_t z = 0; z < nz; ++z, src += 64, rows += 2, luminous = luminous != nullptr ? luminous + 2 : nullptr) {
        uint64_t o = 0;
        uint64_t l = 0;
        for (int32_t k = 0; k < blocks; ++k) {
            __m128i idx = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * k)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * k + 8)));
            idx = _mm_and_si128(idx, _mm_cmpeq_epi8(_mm_min_epu8(idx, last), idx));
            const __m128i upper = _mm_cmpgt_epi8(idx, fifteen);
            const __m128i flags = _mm_or_si128(_mm_and_si128(upper, _mm_shuffle_epi8(high_half, idx)),
                                               _mm_andnot_si128(upper, _mm_shuffle_epi8(low_half, idx)));
            o |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(flags, 7))) & 0xFFFFu)
                 << (16 * k);
            l |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(flags)) & 0xFFFFu) << (16 * k);
        }
        _row_place(rows, xi, (o >> drop) & keep);
        if (luminous != nullptr) {
            _row_place(luminous, xi, (l >> drop) & keep);
        }
    }
}

// The flags and heights of n cells at once, by the same table lookups as _row_map_ssse3.
__attribute__((target("ssse3"))) void _row_map2_ssse3(const uint16_t *src, int32_t n, const uint8_t *lut,
                                                      const uint8_t *hlut, uint32_t count, uint8_t *out,
                                                      uint8_t *heights) {
    const __m128i low_half = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lut));
    const __m128i high_half = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lut + 16));
    const __m128i h_low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hlut));
    const __m128i h_high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hlut + 16));
    const __m128i last = _mm_set1_epi8(static_cast<char>(count - 1));
    const __m128i fifteen = _mm_set1_epi8(15);
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i idx = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 8)));
        idx = _mm_and_si128(idx, _mm_cmpeq_epi8(_mm_min_epu8(idx, last), idx));
        const __m128i upper = _mm_cmpgt_epi8(idx, fifteen);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                         _mm_or_si128(_mm_and_si128(upper, _mm_shuffle_epi8(high_half, idx)),
                                      _mm_andnot_si128(upper, _mm_shuffle_epi8(low_half, idx))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(heights + i),
                         _mm_or_si128(_mm_and_si128(upper, _mm_shuffle_epi8(h_high, idx)),
                                      _mm_andnot_si128(upper, _mm_shuffle_epi8(h_low, idx))));
    }
    _row_map_scalar(src + i, n - i, lut, count, out + i);
    _row_map_scalar(src + i, n - i, hlut, count, heights + i);
}

// The same lookups 32 cells at a time. The 16-bit indices of 32 cells pack to bytes lane by lane (cells 0-7 and
// 16-23 in the low lane), and a permutation puts them back in order before the table picks.
#define MESHER_AVX2 __attribute__((target("avx2")))

// The palette indices of 32 cells as bytes in cell order, 0 for an index past the palette.
MESHER_AVX2 inline __m256i _indices32_avx2(const uint16_t *src, __m256i last) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 16));
    __m256i idx = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    return _mm256_and_si256(idx, _mm256_cmpeq_epi8(_mm256_min_epu8(idx, last), idx));
}

// A 32-entry table's pick for 32 byte indices below 32.
MESHER_AVX2 inline __m256i _pick32_avx2(__m256i idx, __m256i low_half, __m256i high_half, __m256i upper) {
    return _mm256_blendv_epi8(_mm256_shuffle_epi8(low_half, idx), _mm256_shuffle_epi8(high_half, idx), upper);
}

MESHER_AVX2 void _rows_bits_avx2(const uint16_t *src, int32_t nz, int32_t blocks, const uint8_t *lut, uint32_t count,
                                 int32_t drop, uint64_t keep, int32_t xi, uint64_t *rows, uint64_t *luminous) {
    const __m256i low_half = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lut)));
    const __m256i high_half = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lut + 16)));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(count - 1));
    const __m256i fifteen = _mm256_set1_epi8(15);
    for (int32_t z = 0; z < nz; ++z, src += 64, rows += 2, luminous = luminous != nullptr ? luminous + 2 : nullptr) {
        uint64_t o = 0;
        uint64_t l = 0;
        if (blocks == 4) {
            for (int32_t k = 0; k < 2; ++k) {
                const __m256i idx = _indices32_avx2(src + 32 * k, last);
                const __m256i flags = _pick32_avx2(idx, low_half, high_half, _mm256_cmpgt_epi8(idx, fifteen));
                o |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(flags, 7))))
                     << (32 * k);
                l |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(flags))) << (32 * k);
            }
        } else {
            // A single run of 16 cells: the table in the low lane is enough.
            for (int32_t k = 0; k < blocks; ++k) {
                __m128i idx = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * k)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * k + 8)));
                idx = _mm_and_si128(idx, _mm_cmpeq_epi8(_mm_min_epu8(idx, _mm256_castsi256_si128(last)), idx));
                const __m128i upper = _mm_cmpgt_epi8(idx, _mm256_castsi256_si128(fifteen));
                const __m128i flags = _mm_blendv_epi8(_mm_shuffle_epi8(_mm256_castsi256_si128(low_half), idx),
                                                      _mm_shuffle_epi8(_mm256_castsi256_si128(high_half), idx), upper);
                o |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(flags, 7))) & 0xFFFFu)
                     << (16 * k);
                l |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(flags)) & 0xFFFFu) << (16 * k);
            }
        }
        _row_place(rows, xi, (o >> drop) & keep);
        if (luminous != nullptr) {
            _row_place(luminous, xi, (l >> drop) & keep);
        }
    }
}

MESHER_AVX2 void _row_map2_avx2(const uint16_t *src, int32_t n, const uint8_t *lut, const uint8_t *hlut, uint32_t count,
                                uint8_t *out, uint8_t *heights) {
    const __m256i low_half = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lut)));
    const __m256i high_half = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lut + 16)));
    const __m256i h_low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(hlut)));
    const __m256i h_high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(hlut + 16)));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(count - 1));
    const __m256i fifteen = _mm256_set1_epi8(15);
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i idx = _indices32_avx2(src + i, last);
        const __m256i upper = _mm256_cmpgt_epi8(idx, fifteen);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _pick32_avx2(idx, low_half, high_half, upper));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(heights + i), _pick32_avx2(idx, h_low, h_high, upper));
    }
    if (i < n) {
        _row_map2_ssse3(src + i, n - i, lut, hlut, count, out + i, heights + i);
    }
}

bool _has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

bool _has_ssse3() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}
#endif

// The flag table of a view's palette when it has at most 32 entries (computing every entry); false otherwise.
bool _view_lut(const mesher_ctx_t *ctx, mesher_view_t *view) {
    if (view->lut_state == 0) {
        view->lut_state = 1;
        if (view->palette_count <= 32) {
            for (uint32_t idx = 0; idx < 32; ++idx) {
                const uint32_t e = idx < view->palette_count ? idx : 0;
                if (!view->entries[e].ready) {
                    mesher_entry_fill(ctx, view, e);
                }
                view->lut[idx] = view->entries[e].flags;
                view->hlut[idx] = view->entries[e].height16;
            }
            view->lut_state = 2;
        }
    }
    return view->lut_state == 2;
}

// The flag bytes of n cells of a loaded, non-uniform view, whose palette indices start at src.
void _row_flags(const mesher_ctx_t *ctx, mesher_view_t *view, const uint16_t *src, int32_t n, uint8_t *out) {
    if (_view_lut(ctx, view)) {
#if defined(__x86_64__) || defined(__i386__)
        if (_has_ssse3()) {
            _row_map_ssse3(src, n, view->lut, view->palette_count, out);
            return;
        }
#endif
        _row_map_scalar(src, n, view->lut, view->palette_count, out);
        return;
    }
    mesher_entry_t *entries = view->entries;
    const uint32_t count = view->palette_count;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t idx = src[i];
        idx = idx < count ? idx : 0;
        if (!entries[idx].ready) {
            mesher_entry_fill(ctx, view, idx);
        }
        out[i] = entries[idx].flags;
    }
}

// The flag and height bytes of n cells of a loaded, non-uniform view, whose palette indices start at src.
void _row_flags_heights(const mesher_ctx_t *ctx, mesher_view_t *view, const uint16_t *src, int32_t n, uint8_t *out,
                        uint8_t *heights) {
    if (_view_lut(ctx, view)) {
        if (n < 16) {
            // The short pieces beside the chunk: a table call would cost more than the cells.
            const uint32_t count = view->palette_count;
            for (int32_t i = 0; i < n; ++i) {
                const uint32_t idx = src[i] < count ? src[i] : 0;
                out[i] = view->lut[idx];
                heights[i] = view->hlut[idx];
            }
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        if (_has_avx2()) {
            _row_map2_avx2(src, n, view->lut, view->hlut, view->palette_count, out, heights);
            return;
        }
        if (_has_ssse3()) {
            _row_map2_ssse3(src, n, view->lut, view->hlut, view->palette_count, out, heights);
            return;
        }
#endif
        _row_map_scalar(src, n, view->lut, view->palette_count, out);
        _row_map_scalar(src, n, view->hlut, view->palette_count, heights);
        return;
    }
    mesher_entry_t *entries = view->entries;
    const uint32_t count = view->palette_count;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t idx = src[i];
        idx = idx < count ? idx : 0;
        if (!entries[idx].ready) {
            mesher_entry_fill(ctx, view, idx);
        }
        out[i] = entries[idx].flags;
        heights[i] = entries[idx].height16;
    }
}

// The entry every cell of a missing or uniform view has.
const mesher_entry_t *_uniform_entry(const mesher_ctx_t *ctx, const mesher_view_t *view) {
    if (view->chunk == nullptr) {
        return &ctx->missing;
    }
    if (!view->entries[0].ready) {
        mesher_entry_fill(ctx, view, 0);
    }
    return &view->entries[0];
}

// The flags every cell of a missing or uniform view has.
uint8_t _uniform_flags(const mesher_ctx_t *ctx, const mesher_view_t *view) {
    if (view->chunk == nullptr) {
        return ctx->missing.flags;
    }
    if (!view->entries[0].ready) {
        mesher_entry_fill(ctx, view, 0);
    }
    return view->entries[0].flags;
}

// Bits of the n <= 64 flag bytes at p: CF_OPAQUE into opaque, CF_LUMINOUS (the top bit) into luminous.
void _row_bits2(const uint8_t *p, int32_t n, uint64_t *opaque, uint64_t *luminous) {
    uint64_t o = 0;
    uint64_t l = 0;
    int32_t i = 0;
#if defined(__SSE2__)
    static_assert(CF_OPAQUE == 0x01 && CF_LUMINOUS == 0x80, "the masks below take bit 0 and bit 7 of each flag byte");
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        o |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(bytes, 7))) & 0xFFFFu) << i;
        l |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(bytes)) & 0xFFFFu) << i;
    }
#endif
    for (; i < n; ++i) {
        o |= (p[i] & CF_OPAQUE) ? uint64_t{1} << i : 0;
        l |= (p[i] & CF_LUMINOUS) ? uint64_t{1} << i : 0;
    }
    *opaque = o;
    *luminous = l;
}

} // namespace

float mesher_solid_height(const cell_desc_t *desc, const model_baked_t *blocks, uint32_t block_count,
                          const model_baked_t *shapes, uint32_t shape_count, bool definition_check) {
    cell_word_t w = desc->word;
    if (cell_word_phase(w) != CELL_PHASE_SOLID) {
        return 0.0f;
    }
    uint32_t b = cell_word_block(w);
    if (b >= block_count || !blocks[b].renderable) {
        return 0.0f;
    }
    const model_baked_t *m = _occupancy_model(w, blocks, block_count, shapes, shape_count);
    if (m == nullptr || !m->full_cube) {
        return 0.0f;
    }
    if (definition_check && !_def_opaque_solid(blocks_def_by_id(b))) {
        return 0.0f;
    }
    float h = mesher_fill_height(w);
    if (h >= 1.0f) {
        return 1.0f;
    }
    if (mesher_layer_axis(w) != CELL_AXIS_Y) {
        return 0.0f;
    }
    uint32_t count = desc->strata_count < CELL_STRATA_MAX ? desc->strata_count : CELL_STRATA_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const cell_stratum_t &st = desc->strata[i];
        float t = mesher_level_height(st.top);
        if (st.block >= block_count || !blocks[st.block].full_cube || st.phase != CELL_PHASE_SOLID || !(t > h)) {
            break;
        }
        h = t;
    }
    return h;
}

uint32_t mesher_phase_vis(uint32_t block, uint32_t phase, uint16_t empty_block) {
    if (block == 0 || (block == empty_block && phase == CELL_PHASE_GAS)) {
        return 0;
    }
    const block_def_t *def = blocks_def_by_id(block);
    if (def == nullptr) {
        return 255;
    }
    float t = def->transparency[phase < 3 ? phase : 0];
    uint32_t opacity = t < 0.0f ? 255u : (t > 1.0f ? 0u : static_cast<uint32_t>(std::lround((1.0f - t) * 255.0f)));
    if (!blocks_def_state_solid(def, phase)) {
        opacity += MESH_FLAG_NOT_SOLID;
    }
    return opacity;
}

int32_t r_cell_opacity(uint32_t block_index, uint32_t phase) {
    if (block_index == 0 || (block_index == mesher_empty_block() && phase == CELL_PHASE_GAS)) {
        return 0;
    }
    reclaim_read_scope_t read;
    const block_def_t *def = blocks_def_by_id(block_index);
    if (def == nullptr) {
        return 255;
    }
    float t = def->transparency[phase < 3 ? phase : 0];
    if (t < 0.0f) {
        return -1;
    }
    return static_cast<int32_t>(std::lround((1.0f - std::fmin(t, 1.0f)) * 255.0f));
}

float mesher_column_opaque_height(const chunk_t *view, int32_t x, int32_t y, int32_t z,
                                  const model_baked_t *block_models, uint32_t block_model_count,
                                  const model_baked_t *shape_models, uint32_t shape_model_count) {
    uint32_t cell = cell_index_from_local(x, y, z);
    cell_desc_t desc;
    if (view == nullptr || !cell_index_valid(cell) ||
        !chunk_palette_at(view, chunk_cell_palette_index(view, cell), &desc)) {
        return 0.0f;
    }
    reclaim_read_scope_t read;
    return mesher_solid_height(&desc, block_models, block_model_count, shape_models, shape_model_count, true);
}

void mesher_entry_fill(const mesher_ctx_t *ctx, const mesher_view_t *view, uint32_t idx) {
    mesher_entry_t *e = &view->entries[idx];
    cell_desc_t d;
    if (!chunk_palette_at(view->chunk, idx, &d)) {
        memset(&d, 0, sizeof d);
    }
    const uint32_t strata = d.strata_count < CELL_STRATA_MAX ? d.strata_count : CELL_STRATA_MAX;
    d.strata_count = static_cast<uint8_t>(strata);
    const cell_word_t w = d.word;
    const uint32_t b = cell_word_block(w);
    const uint32_t s = cell_word_shape(w);
    const uint32_t phase = cell_word_phase(w);
    const model_baked_t *blocks = ctx->blocks;
    const uint32_t block_count = ctx->block_count;
    const block_def_t *def = blocks_def_by_id(b);

    memset(e, 0, sizeof *e);
    e->word = w;
    e->strata_count = static_cast<uint8_t>(strata);
    e->solid_def = mesher_solid_height(&d, blocks, block_count, ctx->shapes, ctx->shape_count, true);
    e->height16 = static_cast<uint8_t>(e->solid_def * 16.0f);
    e->solid_nodef = mesher_solid_height(&d, blocks, block_count, ctx->shapes, ctx->shape_count, false);
    e->layer_axis = mesher_layer_axis(w);
    const float fill = mesher_fill_height(w);
    const model_baked_t *occ = _occupancy_model(w, blocks, block_count, ctx->shapes, ctx->shape_count);
    e->full_solid = (phase == CELL_PHASE_SOLID && occ != nullptr && occ->full_cube && fill >= MESH_FULL) ? 1 : 0;

    // Reach of opaque matter from the floor and from the top of the cell.
    const bool main_opaque = phase == CELL_PHASE_SOLID && b < block_count && blocks[b].renderable && occ != nullptr &&
                             occ->full_cube && _def_opaque_solid(def);
    if (main_opaque) {
        float h = fill;
        float below = fill;
        for (uint32_t i = 0; i < strata; ++i) {
            float top = mesher_level_height(d.strata[i].top);
            if (!_stratum_opaque(d.strata[i], blocks, block_count) || std::fabs(below - h) > MESH_EPS) {
                break;
            }
            h = std::fmax(h, top);
            below = top;
        }
        e->reach_low = h;
    }
    {
        float hang = 1.0f; // lower end of the stack hanging from the top
        uint32_t i = strata;
        while (i > 0) {
            const cell_stratum_t &st = d.strata[i - 1];
            float top = mesher_level_height(st.top);
            if (top < hang - MESH_EPS || !_stratum_opaque(st, blocks, block_count)) {
                break;
            }
            hang = i - 1 > 0 ? mesher_level_height(d.strata[i - 2].top) : fill;
            --i;
        }
        if (i == 0 && strata > 0 && main_opaque && fill >= hang - MESH_EPS) {
            e->reach_high = 1.0f;
        } else {
            e->reach_high = 1.0f - hang;
        }
    }

    uint8_t flags = 0;
    if (e->solid_def >= MESH_FULL) {
        flags |= CF_OPAQUE;
    } else if (e->solid_def > 0.0f) {
        flags |= CF_PARTIAL;
    }
    bool displaces = b < block_count && blocks[b].displaces;
    for (uint32_t i = 0; i < strata && !displaces; ++i) {
        displaces = d.strata[i].block < block_count && blocks[d.strata[i].block].displaces;
    }
    if (displaces) {
        flags |= CF_DISPLACES;
    }
    const bool active = b != 0 && b < block_count && blocks[b].renderable;
    if (active) {
        flags |= CF_ACTIVE;
    }
    if (cell_word_multiblock(w)) {
        flags |= CF_MULTIBLOCK;
    }
    if (def != nullptr && def->has_properties && def->luminosity_intensity > 0.0f) {
        flags |= CF_LUMINOUS;
        float intensity = std::fmin(def->luminosity_intensity, 1.0f);
        uint16_t lc = def->luminosity_color;
        uint16_t cc = cell_word_color(w);
        const float channel[3] = {static_cast<float>(lc & 0xF), static_cast<float>((lc >> 4) & 0xF),
                                  static_cast<float>((lc >> 8) & 0xF)};
        const float tint[3] = {static_cast<float>(cc & 0xF), static_cast<float>((cc >> 4) & 0xF),
                               static_cast<float>((cc >> 8) & 0xF)};
        for (uint32_t c = 0; c < 3; ++c) {
            float v = intensity * channel[c] / 15.0f;
            if (cell_word_color_present(w)) {
                v = v * tint[c] / 15.0f;
            }
            e->luminous[c] = static_cast<uint8_t>(mesher_light_level(std::fmax(0.0f, v)));
        }
    }
    // A cell that can draw nothing once its six neighbours are opaque and keep no displaced faces: its whole
    // geometry is the faces of one full-height layer (or shape), each culled against a neighbour.
    if (active && !displaces && !cell_word_multiblock(w) && strata == 0 && phase == CELL_PHASE_SOLID && fill >= 1.0f) {
        const model_baked_t *drawn = nullptr;
        if (s != 0 && s < ctx->shape_count && ctx->shapes[s].renderable) {
            drawn = &ctx->shapes[s];
        } else if (def == nullptr || def->kind != BLOCK_KIND_MODELED) {
            drawn = &blocks[b];
        }
        if (drawn != nullptr && _faces_all_culled(drawn)) {
            flags |= CF_SEALED;
        }
    }
    e->flags = flags;
    e->ready = 1;
}

bool mesher_ctx_init(mesher_ctx_t *ctx, const chunk_t *const views[27], const model_baked_t *block_models,
                     uint32_t block_model_count, const model_baked_t *shape_models, uint32_t shape_model_count,
                     const uint16_t *material_map, uint8_t ambient_occlusion, const physics_params_t *physics,
                     const uint64_t *sky_roof, uint8_t tint_slot) {
    memset(ctx, 0, sizeof *ctx);
    ctx->blocks = block_models;
    ctx->block_count = block_models != nullptr ? block_model_count : 0;
    ctx->shapes = shape_models;
    ctx->shape_count = shape_models != nullptr ? shape_model_count : 0;
    ctx->material_map = material_map;
    ctx->ambient_occlusion = ambient_occlusion;
    ctx->physics = physics;
    ctx->sky_roof = sky_roof;
    ctx->tint_slot = tint_slot;
    ctx->empty_block = mesher_empty_block();
    mesher_formed_tables_get(&ctx->formed, &ctx->lit, &ctx->lit_flames, &ctx->formed_count);

    ctx->missing.solid_def = 1.0f;
    ctx->missing.height16 = 16;
    ctx->missing.solid_nodef = 1.0f;
    ctx->missing.reach_low = 1.0f;
    ctx->missing.reach_high = 1.0f;
    ctx->missing.full_solid = 1;
    ctx->missing.flags = CF_OPAQUE | CF_MISSING;
    ctx->missing.ready = 1;

    size_t total = 0;
    for (uint32_t i = 0; i < 27; ++i) {
        mesher_view_t &v = ctx->views[i];
        v.chunk = views != nullptr ? views[i] : nullptr;
        if (v.chunk == nullptr) {
            continue;
        }
        v.index = chunk_cell_palette_indices(v.chunk);
        v.palette_count = chunk_palette_count(v.chunk);
        chunk_pos_get(&v.pos, v.chunk);
        total += v.palette_count;
    }
    // The fast emitters' records: at most one per palette entry of the centre chunk.
    if (ctx->views[13].chunk != nullptr) {
        const uint32_t records = std::min<uint32_t>(ctx->views[13].palette_count, MESHER_FAST_RECORDS);
        ctx->cubes =
            static_cast<mesher_cube_t *>(mesher_scratch_reserve(MESHER_SCRATCH_CUBES, sizeof(mesher_cube_t) * records));
        ctx->stacks = static_cast<mesher_stack_t *>(
            mesher_scratch_reserve(MESHER_SCRATCH_STACKS, sizeof(mesher_stack_t) * records));
        if (ctx->cubes == nullptr || ctx->stacks == nullptr) {
            ctx->cubes = nullptr;
            ctx->stacks = nullptr;
        }
    }
    // A cell's temperature is its dynamics delta plus the ambient temperature, which is linear in y and
    // bilinear in x and z, so over the centre chunk it peaks at a corner. Well below the glow threshold there,
    // cells without a dynamics record never glow.
    ctx->ambient_cool = true;
    if (physics != nullptr && ctx->views[13].chunk != nullptr) {
        const chunk_pos_t &pos = ctx->views[13].pos;
        for (int corner = 0; corner < 8; ++corner) {
            float t = 0.0f;
            physics_ambient(physics, 64 * pos.x + ((corner & 1) ? 63 : 0), 64 * pos.y + ((corner & 2) ? 63 : 0),
                            64 * pos.z + ((corner & 4) ? 63 : 0), &t, nullptr);
            if (!(t < 790.0f)) {
                ctx->ambient_cool = false;
            }
        }
    }
    auto *entries =
        static_cast<mesher_entry_t *>(mesher_scratch_reserve(MESHER_SCRATCH_ENTRIES, total * sizeof(mesher_entry_t)));
    if (entries == nullptr && total > 0) {
        return false;
    }
    memset(entries, 0, total * sizeof(mesher_entry_t));
    for (uint32_t i = 0; i < 27; ++i) {
        mesher_view_t &v = ctx->views[i];
        if (v.chunk != nullptr) {
            v.entries = entries;
            entries += v.palette_count;
        }
    }
    return true;
}

bool mesher_grid_build(mesher_ctx_t *ctx, int32_t x0, int32_t y0, int32_t z0, int32_t nx, int32_t ny, int32_t nz) {
    ctx->gnx = ctx->gny = ctx->gnz = 0;
    const size_t cells = static_cast<size_t>(nx) * static_cast<size_t>(ny) * static_cast<size_t>(nz);
    auto *grid = static_cast<uint8_t *>(mesher_scratch_reserve(MESHER_SCRATCH_GRID, cells));
    auto *heights = static_cast<uint8_t *>(mesher_scratch_reserve(MESHER_SCRATCH_HEIGHTS, cells));
    if (grid == nullptr || heights == nullptr) {
        return false;
    }
    // View by view, so that each chunk's index array is read in its own order.
    const int32_t lo[3] = {x0, y0, z0};
    const int32_t hi[3] = {x0 + nx, y0 + ny, z0 + nz}; // exclusive
    for (int32_t v = 0; v < 27; ++v) {
        const int32_t off[3] = {64 * (v % 3 - 1), 64 * (v / 9 - 1), 64 * ((v / 3) % 3 - 1)};
        int32_t a[3];
        int32_t b[3];
        bool empty = false;
        for (int i = 0; i < 3; ++i) {
            a[i] = std::max(lo[i], off[i]);
            b[i] = std::min(hi[i], off[i] + 64);
            empty = empty || a[i] >= b[i];
        }
        if (empty) {
            continue;
        }
        mesher_view_t *view = &ctx->views[v];
        const bool uniform = view->chunk == nullptr || view->index == nullptr;
        const mesher_entry_t *all = uniform ? _uniform_entry(ctx, view) : nullptr;
        const int32_t n = b[0] - a[0];
        // A view whose palette fits a table and whose piece of a row is whole 32-cell blocks maps its rows with
        // the table directly.
        bool table32 = false;
#if defined(__x86_64__) || defined(__i386__)
        table32 = !uniform && n % 32 == 0 && _has_avx2() && _view_lut(ctx, view);
#endif
        for (int32_t y = a[1]; y < b[1]; ++y) {
            for (int32_t z = a[2]; z < b[2]; ++z) {
                const size_t at = (static_cast<size_t>(y - y0) * nz + (z - z0)) * nx + (a[0] - x0);
#if defined(__x86_64__) || defined(__i386__)
                if (table32) {
                    _row_map2_avx2(view->index + ((y & 63) * 4096 + (z & 63) * 64 + (a[0] & 63)), n, view->lut,
                                   view->hlut, view->palette_count, grid + at, heights + at);
                    continue;
                }
#endif
                if (uniform) {
                    memset(grid + at, all->flags, static_cast<size_t>(n));
                    memset(heights + at, all->height16, static_cast<size_t>(n));
                } else {
                    _row_flags_heights(ctx, view, view->index + ((y & 63) * 4096 + (z & 63) * 64 + (a[0] & 63)), n,
                                       grid + at, heights + at);
                }
            }
        }
    }
    ctx->grid = grid;
    ctx->heights = heights;
    ctx->gx0 = x0;
    ctx->gy0 = y0;
    ctx->gz0 = z0;
    ctx->gnx = nx;
    ctx->gny = ny;
    ctx->gnz = nz;
    return true;
}

void mesher_volume_opaque(mesher_ctx_t *ctx, uint64_t *rows, uint64_t *luminous, uint32_t luminous_views) {
    // Rows need no clearing: views are taken in order of xi, and the first piece of a row (xi 0) sets the whole row.
    // Luminous rows are written only for the views that have luminous blocks, so they are cleared first.
    if (luminous != nullptr) {
        memset(luminous, 0, sizeof(uint64_t) * 2 * LIGHT_ROWS);
    }
    alignas(16) uint8_t flags[64];
#if defined(__x86_64__) || defined(__i386__)
    const bool ssse3 = _has_ssse3();
    const bool avx2 = _has_avx2();
#endif
    // View by view; each view covers x -14..-1, 0..63 or 64..77 of the rows it crosses. The 14-cell pieces are
    // read as the 16 cells at that end of the chunk's row.
    for (int32_t v = 0; v < 27; ++v) {
        const int32_t xi = v % 3;
        const int32_t yi = v / 9;
        const int32_t zi = (v / 3) % 3;
        const int32_t n = xi == 1 ? 64 : 16;
        const int32_t lx0 = xi == 0 ? 48 : 0;
        const int32_t drop = xi == 0 ? 2 : 0; // cells read before the segment
        const uint64_t keep = xi == 1 ? ~uint64_t{0} : (uint64_t{1} << LIGHT_MARGIN) - 1;
        const int32_t x0 = 64 * (xi - 1) + lx0 + drop; // centre coordinates of the segment's start
        const int32_t y_lo = std::max(-LIGHT_MARGIN, 64 * (yi - 1));
        const int32_t y_hi = std::min(63 + LIGHT_MARGIN, 64 * yi - 1);
        const int32_t z_lo = std::max(-LIGHT_MARGIN, 64 * (zi - 1));
        const int32_t z_hi = std::min(63 + LIGHT_MARGIN, 64 * zi - 1);
        mesher_view_t *view = &ctx->views[v];
        const bool uniform = view->chunk == nullptr || view->index == nullptr;
        const uint8_t uniform_flags = uniform ? _uniform_flags(ctx, view) : 0;
        const uint64_t uniform_opaque = (uniform_flags & CF_OPAQUE) ? keep : 0;
        const uint64_t uniform_luminous = (uniform_flags & CF_LUMINOUS) ? keep : 0;
        uint64_t *lum = ((luminous_views >> v) & 1u) ? luminous : nullptr;
        const bool table = !uniform && _view_lut(ctx, view);
        // Rows whose segment lies inside the flag grid read it from there.
        const int32_t seg_n = xi == 1 ? 64 : LIGHT_MARGIN;
        const bool grid_x = ctx->gnx > 0 && x0 >= ctx->gx0 && x0 + seg_n <= ctx->gx0 + ctx->gnx;
        for (int32_t y = y_lo; y <= y_hi; ++y) {
            // The rows of this layer that the flag grid covers (an empty range when it covers none).
            const bool grid_y = grid_x && y >= ctx->gy0 && y < ctx->gy0 + ctx->gny;
            const int32_t gz_lo = grid_y ? std::max(z_lo, ctx->gz0) : z_hi + 1;
            const int32_t gz_hi = grid_y ? std::min(z_hi, ctx->gz0 + ctx->gnz - 1) : z_hi;
            for (int32_t z = z_lo; z <= z_hi; ++z) {
                const size_t r = 2 * static_cast<size_t>((y + LIGHT_MARGIN) * LIGHT_DIM + (z + LIGHT_MARGIN));
                if (uniform) {
                    _row_place(rows + r, xi, uniform_opaque);
                    if (lum != nullptr) {
                        _row_place(lum + r, xi, uniform_luminous);
                    }
                    continue;
                }
                uint64_t bits;
                uint64_t lit;
                if (z >= gz_lo && z <= gz_hi) {
                    const uint8_t *src = ctx->grid +
                                         (static_cast<size_t>(y - ctx->gy0) * static_cast<size_t>(ctx->gnz) +
                                          static_cast<size_t>(z - ctx->gz0)) *
                                             static_cast<size_t>(ctx->gnx) +
                                         static_cast<size_t>(x0 - ctx->gx0);
                    _row_bits2(src, seg_n, &bits, &lit);
                } else {
                    const uint16_t *src = view->index + ((y & 63) * 4096 + (z & 63) * 64 + lx0);
#if defined(__x86_64__) || defined(__i386__)
                    if (table && ssse3) {
                        // The run of rows up to the grid's rows or the end of the view, in one call.
                        const int32_t last = z < gz_lo ? std::min(z_hi, gz_lo - 1) : z_hi;
                        (avx2 ? _rows_bits_avx2 : _rows_bits_ssse3)(src, last - z + 1, n / 16, view->lut,
                                                                    view->palette_count, drop, keep, xi, rows + r,
                                                                    lum != nullptr ? lum + r : nullptr);
                        z = last;
                        continue;
                    }
#endif
                    _row_flags(ctx, view, src, n, flags);
                    _row_bits2(flags, n, &bits, &lit);
                    bits = (bits >> drop) & keep;
                    lit = (lit >> drop) & keep;
                }
                _row_place(rows + r, xi, bits);
                if (lum != nullptr) {
                    _row_place(lum + r, xi, lit);
                }
            }
        }
    }
}

uint64_t mesher_view_row_opaque(mesher_ctx_t *ctx, mesher_view_t *view, int32_t lx0, int32_t ly, int32_t lz,
                                int32_t n) {
    const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    if (view->chunk == nullptr || view->index == nullptr) {
        return (_uniform_flags(ctx, view) & CF_OPAQUE) ? all : 0;
    }
    alignas(16) uint8_t flags[64];
    _row_flags(ctx, view, view->index + (ly * 4096 + lz * 64 + lx0), n, flags);
    return mesher_row_bits(flags, static_cast<uint32_t>(n), CF_OPAQUE, CF_OPAQUE);
}
