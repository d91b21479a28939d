// What a cell holds, as the mesher asks it: palette-entry records, solid heights, opacity, and the grid of
// per-cell flags that answers most questions with one byte load.
#include "render/mesher_internal.h"

#include "content/blocks.h"
#include "engine/reclaim.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// The flags of n cells whose palette indices are at src. Terrain rows are mostly runs of one index, so runs
// of eight are compared at once and stored as one word.
void _grid_row_fill(const mesher_ctx_t *ctx, const mesher_view_t *view, const uint16_t *src, uint8_t *out, int32_t n) {
    mesher_entry_t *entries = view->entries;
    const uint32_t count = view->palette_count;
    uint32_t raw = src[0];
    auto flags_of = [&](uint32_t idx) {
        idx = idx < count ? idx : 0;
        if (!entries[idx].ready) {
            mesher_entry_fill(ctx, view, idx);
        }
        return entries[idx].flags;
    };
    uint8_t f = flags_of(raw);
    int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(raw)))) == 0xFFFF) {
            const uint64_t word = 0x0101010101010101ull * f;
            memcpy(out + i, &word, sizeof word);
            continue;
        }
        for (int32_t k = i; k < i + 8; ++k) {
            if (src[k] != raw) {
                raw = src[k];
                f = flags_of(raw);
            }
            out[k] = f;
        }
    }
#endif
    for (; i < n; ++i) {
        if (src[i] != raw) {
            raw = src[i];
            f = flags_of(raw);
        }
        out[i] = f;
    }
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
    auto *grid = static_cast<uint8_t *>(
        mesher_scratch_reserve(MESHER_SCRATCH_GRID, static_cast<size_t>(nx) * static_cast<size_t>(ny) * nz));
    if (grid == nullptr) {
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
        const mesher_view_t *view = &ctx->views[v];
        uint8_t uniform = ctx->missing.flags;
        if (view->chunk != nullptr && view->index == nullptr) {
            if (!view->entries[0].ready) {
                mesher_entry_fill(ctx, view, 0);
            }
            uniform = view->entries[0].flags;
        }
        const int32_t n = b[0] - a[0];
        for (int32_t y = a[1]; y < b[1]; ++y) {
            for (int32_t z = a[2]; z < b[2]; ++z) {
                uint8_t *out = grid + (static_cast<size_t>(y - y0) * nz + (z - z0)) * nx + (a[0] - x0);
                if (view->chunk == nullptr || view->index == nullptr) {
                    memset(out, uniform, static_cast<size_t>(n));
                } else {
                    const uint16_t *src = view->index + ((y & 63) * 4096 + (z & 63) * 64 + (a[0] & 63));
                    __builtin_prefetch(src + 4 * 64);
                    __builtin_prefetch(src + 4 * 64 + n - 1);
                    _grid_row_fill(ctx, view, src, out, n);
                }
            }
        }
    }
    ctx->grid = grid;
    ctx->gx0 = x0;
    ctx->gy0 = y0;
    ctx->gz0 = z0;
    ctx->gnx = nx;
    ctx->gny = ny;
    ctx->gnz = nz;
    return true;
}
