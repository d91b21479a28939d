// Liquids and gases: liquid cells with sloped surfaces, liquid flowing into open cells, gas-phase cells, the
// gases mixed into a cell's free space, and liquid and gas strata.
//
// Only faces toward something that is neither an opaque full solid nor the same substance are drawn. Liquid
// quads mark the upper corners of their faces (MESH_FLAG_LIQUID_TOP) so that the liquid shader can move the
// surface; gas quads carry a per-corner density in the shade attribute. Both take the light of the single cell
// in front of the face.
#include "render/mesher_internal.h"

#include "content/blocks.h"

#include <cmath>

namespace {

// uv of the four corners of a box face.
constexpr float _UV[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
// Shade of a gas quad without densities: full density with six same-gas neighbours.
constexpr float _GAS_SHADE_FULL = 13.0f;

// What every vertex of a liquid or gas quad shares.
struct _look_t {
    uint32_t layer;
    uint32_t emission;
    uint32_t color_field;
    uint32_t flags; // only the low 9 bits (opacity and not solid) reach the vertices
};

// Light of the cell one step along the face direction: RGB888 with its sky level in the top byte.
uint32_t _light_word(const light_volume_t *light, int32_t x, int32_t y, int32_t z, uint32_t dir) {
    const int32_t nx = x + g_r_dir_offset[dir][0];
    const int32_t ny = y + g_r_dir_offset[dir][1];
    const int32_t nz = z + g_r_dir_offset[dir][2];
    return mesher_face_light(light, x, y, z, g_r_box_normal[dir]) | mesher_sky_sample_local(light, nx, ny, nz) << 24;
}

void _vertex_common(block_vertex_t *v, uint32_t dir, uint32_t corner, const _look_t &look, uint32_t light_word) {
    v->uv[0] = _UV[corner][0];
    v->uv[1] = _UV[corner][1];
    v->normal[0] = g_r_box_normal[dir][0];
    v->normal[1] = g_r_box_normal[dir][1];
    v->normal[2] = g_r_box_normal[dir][2];
    v->layer = look.layer;
    v->emission = look.emission;
    v->cell_color = look.color_field;
    v->block_light[0] = static_cast<float>(light_word & 0xFF) / 255.0f;
    v->block_light[1] = static_cast<float>((light_word >> 8) & 0xFF) / 255.0f;
    v->block_light[2] = static_cast<float>((light_word >> 16) & 0xFF) / 255.0f;
}

// A liquid quad: corners at the bottom of the unit-cube face take the bottom height, those at its top their
// corner height (indexed 2 cx + cz). The caller has grown the stream.
void _fluid_quad(mesh_stream_t *stream, int32_t x, int32_t y, int32_t z, uint32_t dir, float bottom,
                 const float heights[4], const _look_t &look, uint32_t light_word) {
    block_vertex_t *out = stream->vertices + stream->vertex_count;
    const uint32_t flags = (light_word >> 24) << MESH_FLAG_SKY_SHIFT | (look.flags & 0x1FFu);
    for (uint32_t i = 0; i < 4; ++i) {
        const float *c = g_r_box_face[dir][i];
        const bool upper = c[1] > 0.5f;
        const uint32_t cx = c[0] > 0.5f ? 1 : 0;
        const uint32_t cz = c[2] > 0.5f ? 1 : 0;
        block_vertex_t &v = out[i];
        v.position[0] = static_cast<float>(x) + c[0];
        v.position[1] = static_cast<float>(y) + (upper ? heights[2 * cx + cz] : bottom);
        v.position[2] = static_cast<float>(z) + c[2];
        v.shade = 1.0f;
        _vertex_common(&v, dir, i, look, light_word);
        v.flags = flags | (upper ? MESH_FLAG_LIQUID_TOP : 0u);
    }
    r_mesh_stream_quad_close(stream);
}

// A gas quad between bottom and top; densities (indexed 4 cx + 2 cy + cz) may be null.
bool _gas_quad(mesh_stream_t *stream, int32_t x, int32_t y, int32_t z, uint32_t dir, float bottom, float top,
               const _look_t &look, uint32_t light_word, const float *densities, uint32_t same_neighbours) {
    if (!mesher_stream_room(stream, 4, 6)) {
        return false;
    }
    block_vertex_t *out = stream->vertices + stream->vertex_count;
    const uint32_t flags = (light_word >> 24) << MESH_FLAG_SKY_SHIFT | (look.flags & 0x1FFu);
    for (uint32_t i = 0; i < 4; ++i) {
        const float *c = g_r_box_face[dir][i];
        const uint32_t cx = c[0] > 0.5f ? 1 : 0;
        const uint32_t cy = c[1] > 0.5f ? 1 : 0;
        const uint32_t cz = c[2] > 0.5f ? 1 : 0;
        block_vertex_t &v = out[i];
        v.position[0] = static_cast<float>(x) + c[0];
        v.position[1] = static_cast<float>(y) + (cy ? top : bottom);
        v.position[2] = static_cast<float>(z) + c[2];
        v.shade = densities != nullptr ? densities[4 * cx + 2 * cy + cz] + 2.0f * static_cast<float>(same_neighbours)
                                       : _GAS_SHADE_FULL;
        _vertex_common(&v, dir, i, look, light_word);
        v.flags = flags;
    }
    r_mesh_stream_quad_close(stream);
    return true;
}

// The descriptor (word and strata) of a cell of the neighbourhood; false for a missing chunk.
bool _desc_at(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, cell_desc_t *out) {
    const mesher_view_t *view = &ctx->views[mesher_view_index(x, y, z)];
    if (view->chunk == nullptr) {
        return false;
    }
    const mesher_entry_t *e = mesher_entry_at(ctx, x, y, z);
    out->word = e->word;
    out->strata_count = 0;
    if (e->strata_count > 0 && chunk_palette_at(view->chunk, static_cast<uint32_t>(e - view->entries), out)) {
        out->strata_count = e->strata_count;
    }
    return true;
}

// The cell holds the block in the phase as its main content.
bool _holds(cell_word_t w, uint32_t block, uint32_t phase) {
    return cell_word_block(w) == block && cell_word_phase(w) == phase;
}

// The model of a cell that decides whether liquid may flow into it: the shape model of a shaped cell, else the
// block's.
bool _floodable(const mesher_ctx_t *ctx, cell_word_t w) {
    const uint32_t s = cell_word_shape(w);
    if (s != 0) {
        return s < ctx->shape_count && ctx->shapes[s].floodable;
    }
    const uint32_t b = cell_word_block(w);
    return b < ctx->block_count && ctx->blocks[b].floodable;
}

// Liquid flowing into a cell from above or the four sides: the highest offer (1.0 from above, the fill height
// from a side), the first in that order on a tie.
struct _inflow_t {
    bool found;
    uint32_t block;
    float height;
};

_inflow_t _flood_fake(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
    static constexpr uint32_t order[5] = {1, 4, 5, 2, 3}; // above, west, east, north, south
    _inflow_t best{false, 0, 0.0f};
    for (uint32_t d : order) {
        const int32_t nx = x + g_r_dir_offset[d][0];
        const int32_t ny = y + g_r_dir_offset[d][1];
        const int32_t nz = z + g_r_dir_offset[d][2];
        if (mesher_missing_at(ctx, nx, ny, nz)) {
            continue;
        }
        const cell_word_t w = mesher_entry_at(ctx, nx, ny, nz)->word;
        if (cell_word_phase(w) != CELL_PHASE_LIQUID || cell_word_block(w) == 0) {
            continue;
        }
        const float offer = d == 1 ? 1.0f : mesher_fill_height(w);
        if (!best.found || offer > best.height) {
            best = {true, cell_word_block(w), offer};
        }
    }
    return best;
}

// The height of liquid b in a cell: its fill height when it holds b as a liquid, the inflow height when it is
// an open (floodable) solid cell that b flows into; -1 otherwise. A missing chunk sets *missing and gives -1.
float _fluid_body_at(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, uint32_t b, bool *missing) {
    *missing = false;
    // The view once for both questions: is the chunk there, and what does the cell hold.
    const mesher_view_t *view = &ctx->views[mesher_view_index(x, y, z)];
    if (view->chunk == nullptr) {
        *missing = true;
        return -1.0f;
    }
    const uint32_t idx = mesher_view_palette_index(view, x & 63, y & 63, z & 63);
    const mesher_entry_t *e = &view->entries[idx];
    if (!e->ready) {
        mesher_entry_fill(ctx, view, idx);
    }
    const cell_word_t w = e->word;
    if (_holds(w, b, CELL_PHASE_LIQUID)) {
        return mesher_fill_height(w);
    }
    if (cell_word_phase(w) == CELL_PHASE_SOLID && cell_word_block(w) != 0 && _floodable(ctx, w)) {
        const _inflow_t in = _flood_fake(ctx, x, y, z);
        if (in.found && in.block == b) {
            return in.height;
        }
    }
    return -1.0f;
}

float _fluid_body_at(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, uint32_t b) {
    bool missing;
    return _fluid_body_at(ctx, x, y, z, b, &missing);
}

// A liquid cell of block b with the given fill byte, into stream.
bool _fluid_cell(const mesher_ctx_t *ctx, const light_volume_t *light, mesh_stream_t *stream, int32_t x, int32_t y,
                 int32_t z, uint32_t b, uint8_t fill, const _look_t &look_in, bool skip_top) {
    float p = fill == 0 ? 1.0f : static_cast<float>((fill + 15) >> 4) / 16.0f;
    // The liquid of the cells around at this row and the one above, each looked up once: the corner heights and
    // the faces ask for most of them more than once.
    float near[18];
    uint32_t near_known = 0;
    auto body = [&](int32_t dx, int32_t dy, int32_t dz) {
        if (dy < 0) {
            return _fluid_body_at(ctx, x + dx, y + dy, z + dz, b);
        }
        const uint32_t k = static_cast<uint32_t>(9 * dy + (dx + 1) + 3 * (dz + 1));
        if (!((near_known >> k) & 1u)) {
            near[k] = _fluid_body_at(ctx, x + dx, y + dy, z + dz, b);
            near_known |= 1u << k;
        }
        return near[k];
    };
    float heights[4];
    if (body(0, 1, 0) >= 0.0f) {
        p = 1.0f;
        heights[0] = heights[1] = heights[2] = heights[3] = 1.0f;
    } else {
        for (int32_t cx = 0; cx < 2; ++cx) {
            for (int32_t cz = 0; cz < 2; ++cz) {
                const int32_t sx = cx != 0 ? 1 : -1;
                const int32_t sz = cz != 0 ? 1 : -1;
                float sum = 0.0f;
                uint32_t n = 0;
                for (int32_t dx = 0; dx < 2; ++dx) {
                    for (int32_t dz = 0; dz < 2; ++dz) {
                        const float h = body(dx * sx, 0, dz * sz);
                        if (h < 0.0f) {
                            continue;
                        }
                        sum += body(dx * sx, 1, dz * sz) >= 0.0f ? 1.0f : h;
                        ++n;
                    }
                }
                heights[2 * cx + cz] = n > 0 ? sum / static_cast<float>(n) : p;
            }
        }
    }
    _look_t look = look_in;
    look.flags = mesher_phase_vis(b, CELL_PHASE_LIQUID, ctx->empty_block);
    for (uint32_t dir = 0; dir < 6; ++dir) {
        const int32_t nx = x + g_r_dir_offset[dir][0];
        const int32_t ny = y + g_r_dir_offset[dir][1];
        const int32_t nz = z + g_r_dir_offset[dir][2];
        if (mesher_missing_at(ctx, nx, ny, nz) || (skip_top && dir == 1) || mesher_full_solid_at(ctx, nx, ny, nz)) {
            continue;
        }
        const float w = body(g_r_dir_offset[dir][0], g_r_dir_offset[dir][1], g_r_dir_offset[dir][2]);
        float bottom = 0.0f;
        if (dir >= 2) {
            bottom = std::fmax(0.0f, mesher_solid_nodef_at(ctx, nx, ny, nz));
            if (bottom >= p - MESH_EPS) {
                continue;
            }
            if (w >= 0.0f) {
                if (body(g_r_dir_offset[dir][0], 1, g_r_dir_offset[dir][2]) >= 0.0f || w >= p) {
                    continue;
                }
                bottom = std::fmax(w, bottom);
            }
        } else if (dir == 1) {
            if ((p >= MESH_FULL && mesher_solid_nodef_at(ctx, nx, ny, nz) > MESH_EPS) || w >= 0.0f) {
                continue;
            }
        } else if (w >= 0.0f) {
            continue;
        }
        if (!mesher_stream_room(stream, 4, 6)) {
            return false;
        }
        _fluid_quad(stream, x, y, z, dir, bottom, heights, look, _light_word(light, x, y, z, dir));
    }
    return true;
}

// The layer of a block's model for a phase, or its first face's when that is 0.
uint32_t _phase_layer(const model_baked_t &m, uint32_t phase) {
    uint32_t layer = m.phase_layers[phase];
    if (layer == 0 && m.face_count > 0) {
        layer = m.faces[0].layer;
    }
    return layer;
}

// The density by which a gas rises or sinks: a frozen mass, else the "density" property, else 0.
float _density(uint32_t block) {
    const block_def_t *def = blocks_def_by_id(block);
    if (def == nullptr) {
        return 0.0f;
    }
    if (def->frozen_mask & BLOCK_FROZEN_MASS) {
        return def->frozen_mass;
    }
    return def->has_properties ? def->density : 0.0f;
}

// A gas rises when the medium is missing, has no density, or is denser than the gas by more than 0.01.
bool _gas_rises(const mesher_ctx_t *ctx, uint32_t gas) {
    if (ctx->empty_block == 0 || blocks_def_by_id(ctx->empty_block) == nullptr) {
        return true;
    }
    const float medium = _density(ctx->empty_block);
    return medium <= 0.0f || medium > _density(gas) + 0.01f;
}

bool _gas_holds(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, uint32_t b) {
    return !mesher_missing_at(ctx, x, y, z) && _holds(mesher_entry_at(ctx, x, y, z)->word, b, CELL_PHASE_GAS);
}

// The gas records of the 3 x 3 x 3 cells around a cell, read once.
struct _gas_block_t {
    bool present[27];
    cell_gas_t rec[27];

    void read(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
        for (int32_t i = 0; i < 27; ++i) {
            const int32_t cx = x + i % 3 - 1;
            const int32_t cy = y + i / 9 - 1;
            const int32_t cz = z + (i / 3) % 3 - 1;
            const mesher_view_t *view = &ctx->views[mesher_view_index(cx, cy, cz)];
            present[i] = view->chunk != nullptr && chunk_gas_count(view->chunk) > 0 &&
                         chunk_gas_get(view->chunk, cell_index_from_local(cx & 63, cy & 63, cz & 63), &rec[i]);
        }
    }
    // The record at offset (dx, dy, dz) in -1..1 holds the gas with a non-zero amount.
    bool holds(int32_t dx, int32_t dy, int32_t dz, uint32_t gas) const {
        const int32_t i = (dx + 1) + 3 * (dz + 1) + 9 * (dy + 1);
        if (!present[i]) {
            return false;
        }
        const cell_gas_t &r = rec[i];
        const uint32_t count = r.count < CELL_GAS_ENTRY_MAX ? r.count : CELL_GAS_ENTRY_MAX;
        for (uint32_t e = 0; e < count; ++e) {
            if (r.entries[e].block == gas && r.entries[e].amount > 0) {
                return true;
            }
        }
        return false;
    }
};

} // namespace

float mesher_gas_record_floor(const cell_desc_t *desc) {
    const cell_desc_t &d = *desc;
    const uint32_t b = cell_word_block(d.word);
    if (b == 0) {
        return 0.0f;
    }
    const block_def_t *def = blocks_def_by_id(b);
    if (cell_word_shape(d.word) != 0 || def == nullptr || def->kind == BLOCK_KIND_MODELED) {
        return 1.0f;
    }
    float floor = cell_word_phase(d.word) != CELL_PHASE_GAS ? mesher_fill_height(d.word) : 0.0f;
    const uint32_t count = d.strata_count < CELL_STRATA_MAX ? d.strata_count : CELL_STRATA_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        if (d.strata[i].phase != CELL_PHASE_GAS) {
            floor = std::fmax(floor, mesher_level_height(d.strata[i].top));
        }
    }
    return floor;
}

namespace {

// The band [lo, hi] that substance (b, p) takes in a cell: the main block from 0 to its fill height, extended
// by every stratum of it. False when the cell has none (also for a missing chunk or block 0).
bool _cell_run_band(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, uint32_t b, uint32_t p, float *lo,
                    float *hi) {
    cell_desc_t d;
    if (b == 0 || !_desc_at(ctx, x, y, z, &d)) {
        return false;
    }
    bool found = false;
    float bottom = mesher_fill_height(d.word);
    if (_holds(d.word, b, p)) {
        *lo = 0.0f;
        *hi = bottom;
        found = true;
    }
    for (uint32_t i = 0; i < d.strata_count; ++i) {
        const float top = mesher_level_height(d.strata[i].top);
        if (d.strata[i].block == b && d.strata[i].phase == p) {
            *lo = found ? std::fmin(*lo, bottom) : bottom;
            *hi = found ? std::fmax(*hi, top) : top;
            found = true;
        }
        bottom = top;
    }
    return found;
}

// Whether a face of a layer [bottom, top] toward a neighbour shows, clipped against the band the same
// substance takes in the neighbour.
bool _layer_seam(uint32_t dir, bool has_band, float lo, float hi, float *bottom, float *top) {
    if (!has_band) {
        return true;
    }
    if (dir == 1) {
        return *top < MESH_FULL || lo > MESH_EPS;
    }
    if (dir == 0) {
        return *bottom > MESH_EPS || hi < MESH_FULL;
    }
    if (lo <= *bottom + MESH_EPS) {
        if (hi >= *top - MESH_EPS) {
            return false;
        }
        if (hi > *bottom + MESH_EPS) {
            *bottom = hi;
            return *top > hi + MESH_EPS;
        }
        return true;
    }
    if (hi >= *top - MESH_EPS && lo < *top - MESH_EPS) {
        *top = lo;
        return *bottom + MESH_EPS < *top;
    }
    return true;
}

} // namespace

bool mesher_emit_fluid_cell(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                            bool skip_top, mesh_brick_t *brick) {
    const uint32_t b = cell_word_block(cell->desc.word);
    const _look_t look{_phase_layer(ctx->blocks[b], CELL_PHASE_LIQUID), cell->emission, cell->color_field, 0};
    return _fluid_cell(ctx, light, &brick->streams[cell->slot], cell->x, cell->y, cell->z, b,
                       cell_word_fill(cell->desc.word), look, skip_top);
}

bool mesher_emit_flood(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                       mesh_brick_t *brick) {
    const _inflow_t in = _flood_fake(ctx, cell->x, cell->y, cell->z);
    if (!in.found || in.block >= ctx->block_count || !ctx->blocks[in.block].renderable ||
        (mesher_phase_vis(in.block, CELL_PHASE_LIQUID, ctx->empty_block) & MESH_FLAG_OPACITY_MASK) == 0) {
        return true;
    }
    const uint8_t fill =
        in.height >= 1.0f ? CELL_FILL_FULL : static_cast<uint8_t>(std::lround(std::fmax(in.height, 0.0f) * 255.0f));
    float rgb[3];
    const uint32_t emission =
        mesher_cell_emit_rgb(cell->desc.word, in.block, cell->temperature, 0, rgb) ? mesher_emission_word(rgb) : 0;
    const _look_t look{_phase_layer(ctx->blocks[in.block], CELL_PHASE_LIQUID), emission, cell->color_field, 0};
    mesh_stream_t *stream = &brick->streams[mesher_material_slot(ctx, in.block, CELL_PHASE_LIQUID)];
    return _fluid_cell(ctx, light, stream, cell->x, cell->y, cell->z, in.block, fill, look, false);
}

bool mesher_emit_gas_cell(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                          mesh_brick_t *brick) {
    const uint32_t b = cell_word_block(cell->desc.word);
    if (b == ctx->empty_block) {
        return true; // the medium is never drawn
    }
    const int32_t x = cell->x;
    const int32_t y = cell->y;
    const int32_t z = cell->z;
    const bool rises = _gas_rises(ctx, b);
    const int32_t against = rises ? -1 : 1; // the next cell against the direction of travel
    const float t = mesher_fill_height(cell->desc.word);
    float own_bottom = rises ? 1.0f - t : 0.0f;
    float own_top = rises ? 1.0f : t;
    if (_gas_holds(ctx, x, y + against, z, b)) {
        own_bottom = 0.0f;
        own_top = 1.0f;
    }
    // Which of the 3 x 3 x 3 cells around hold the gas, for corner densities and neighbour counts.
    bool same[27];
    for (int32_t i = 0; i < 27; ++i) {
        same[i] = _gas_holds(ctx, x + i % 3 - 1, y + i / 9 - 1, z + (i / 3) % 3 - 1, b);
    }
    float densities[8];
    for (int32_t cx = 0; cx < 2; ++cx) {
        for (int32_t cy = 0; cy < 2; ++cy) {
            for (int32_t cz = 0; cz < 2; ++cz) {
                uint32_t n = 0;
                for (int32_t i = 0; i < 8; ++i) {
                    const int32_t ox = cx - 1 + (i & 1);
                    const int32_t oy = cy - 1 + ((i >> 1) & 1);
                    const int32_t oz = cz - 1 + ((i >> 2) & 1);
                    n += same[(ox + 1) + 3 * (oz + 1) + 9 * (oy + 1)] ? 1u : 0u;
                }
                densities[4 * cx + 2 * cy + cz] = 0.125f * static_cast<float>(n);
            }
        }
    }
    uint32_t neighbours = 0;
    for (const auto &o : g_r_dir_offset) {
        neighbours += same[(o[0] + 1) + 3 * (o[2] + 1) + 9 * (o[1] + 1)] ? 1u : 0u;
    }
    const _look_t look{_phase_layer(ctx->blocks[b], CELL_PHASE_GAS), cell->emission, cell->color_field,
                       mesher_phase_vis(b, CELL_PHASE_GAS, ctx->empty_block)};
    mesh_stream_t *stream = &brick->streams[cell->slot];
    for (uint32_t dir = 0; dir < 6; ++dir) {
        const int32_t nx = x + g_r_dir_offset[dir][0];
        const int32_t ny = y + g_r_dir_offset[dir][1];
        const int32_t nz = z + g_r_dir_offset[dir][2];
        if (mesher_missing_at(ctx, nx, ny, nz) || mesher_full_solid_at(ctx, nx, ny, nz)) {
            continue;
        }
        const bool n_same = _gas_holds(ctx, nx, ny, nz, b);
        float bottom = own_bottom;
        float top = own_top;
        if (dir >= 2) {
            bottom = std::fmax(mesher_solid_nodef_at(ctx, nx, ny, nz), own_bottom);
            if (bottom >= own_top - MESH_EPS) {
                continue;
            }
            if (n_same) {
                if (_gas_holds(ctx, nx, ny + against, nz, b)) {
                    continue;
                }
                const float nfill = mesher_fill_height(mesher_entry_at(ctx, nx, ny, nz)->word);
                if (rises) {
                    top = 1.0f - nfill;
                    if (!(top > bottom)) {
                        continue;
                    }
                } else {
                    bottom = nfill;
                    if (!(own_top > bottom)) {
                        continue;
                    }
                }
            }
        } else if (dir == 1) {
            if ((own_top >= MESH_FULL && mesher_solid_nodef_at(ctx, nx, ny, nz) > MESH_EPS) || n_same) {
                continue;
            }
        } else if (n_same) {
            continue;
        }
        if (!_gas_quad(stream, x, y, z, dir, bottom, top, look, _light_word(light, x, y, z, dir), densities,
                       neighbours)) {
            return false;
        }
    }
    return true;
}

bool mesher_emit_mixed_gases(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                             const cell_gas_t *gas, mesh_brick_t *brick) {
    const uint32_t count = gas->count < CELL_GAS_ENTRY_MAX ? gas->count : CELL_GAS_ENTRY_MAX;
    if (count == 0) {
        return true;
    }
    const float floor = mesher_gas_record_floor(&cell->desc);
    if (floor >= MESH_FULL) {
        return true;
    }
    // Entries merged by gas, in order of first appearance.
    uint32_t blocks[CELL_GAS_ENTRY_MAX];
    uint32_t amounts[CELL_GAS_ENTRY_MAX];
    uint32_t merged = 0;
    for (uint32_t e = 0; e < count; ++e) {
        const uint32_t g = gas->entries[e].block;
        uint32_t m = 0;
        while (m < merged && blocks[m] != g) {
            ++m;
        }
        if (m == merged) {
            blocks[merged] = g;
            amounts[merged] = 0;
            ++merged;
        }
        amounts[m] += gas->entries[e].amount;
    }
    const int32_t x = cell->x;
    const int32_t y = cell->y;
    const int32_t z = cell->z;
    _gas_block_t around;
    bool around_read = false;
    for (uint32_t m = 0; m < merged; ++m) {
        const uint32_t g = blocks[m];
        if (g == 0 || g >= ctx->block_count || ctx->blocks[g].phase_layers[CELL_PHASE_GAS] == 0 ||
            g == ctx->empty_block) {
            continue;
        }
        const uint32_t vis = mesher_phase_vis(g, CELL_PHASE_GAS, ctx->empty_block);
        const uint32_t vis_opacity = vis & MESH_FLAG_OPACITY_MASK;
        if (vis_opacity == 0) {
            continue;
        }
        const float share = std::fmin(1.0f, std::pow(static_cast<float>(amounts[m]) / 255.0f, 0.66f));
        const uint32_t opacity =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<float>(vis_opacity) * share + 0.5f));
        if (opacity == 0) {
            continue;
        }
        if (!around_read) {
            around.read(ctx, x, y, z);
            around_read = true;
        }
        float densities[8];
        for (int32_t cx = 0; cx < 2; ++cx) {
            for (int32_t cy = 0; cy < 2; ++cy) {
                for (int32_t cz = 0; cz < 2; ++cz) {
                    uint32_t n = 0;
                    for (int32_t i = 0; i < 8; ++i) {
                        n += around.holds(cx - 1 + (i & 1), cy - 1 + ((i >> 1) & 1), cz - 1 + ((i >> 2) & 1), g) ? 1u
                                                                                                                 : 0u;
                    }
                    densities[4 * cx + 2 * cy + cz] = 0.125f * static_cast<float>(n);
                }
            }
        }
        uint32_t neighbours = 0;
        for (const auto &o : g_r_dir_offset) {
            neighbours += around.holds(o[0], o[1], o[2], g) ? 1u : 0u;
        }
        const _look_t look{ctx->blocks[g].phase_layers[CELL_PHASE_GAS], 0, 0, opacity | (vis & MESH_FLAG_NOT_SOLID)};
        mesh_stream_t *stream = &brick->streams[mesher_material_slot(ctx, g, CELL_PHASE_GAS)];
        for (uint32_t dir = 0; dir < 6; ++dir) {
            const int32_t nx = x + g_r_dir_offset[dir][0];
            const int32_t ny = y + g_r_dir_offset[dir][1];
            const int32_t nz = z + g_r_dir_offset[dir][2];
            if (mesher_missing_at(ctx, nx, ny, nz) || mesher_full_solid_at(ctx, nx, ny, nz) ||
                around.holds(g_r_dir_offset[dir][0], g_r_dir_offset[dir][1], g_r_dir_offset[dir][2], g)) {
                continue;
            }
            float bottom = floor;
            if (dir == 0 && floor > MESH_EPS) {
                continue;
            }
            if (dir >= 2) {
                bottom = std::fmax(floor, mesher_solid_nodef_at(ctx, nx, ny, nz));
                if (bottom >= MESH_FULL) {
                    continue;
                }
            }
            if (!_gas_quad(stream, x, y, z, dir, bottom, 1.0f, look, _light_word(light, x, y, z, dir), densities,
                           neighbours)) {
                return false;
            }
        }
    }
    return true;
}

bool mesher_emit_fluid_stratum(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                               uint32_t stratum, float bottom, float top, mesh_brick_t *brick) {
    const cell_desc_t &d = cell->desc;
    const cell_stratum_t &st = d.strata[stratum];
    const uint32_t b = st.block;
    const uint32_t p = st.phase;
    if (p != CELL_PHASE_LIQUID && p != CELL_PHASE_GAS) {
        return true; // only damaged data has another phase
    }
    const model_baked_t &model = ctx->blocks[b];
    const uint32_t layer = p == CELL_PHASE_LIQUID ? _phase_layer(model, CELL_PHASE_LIQUID) : model.phase_layers[p];
    if (layer == 0) {
        return true;
    }
    const bool above = stratum + 1 < d.strata_count;
    const uint32_t below_phase = stratum == 0 ? cell->drawn_phase : d.strata[stratum - 1].phase;
    bool draw[6] = {true, true, true, true, true, true};
    if (p == CELL_PHASE_LIQUID) {
        draw[0] = false;
        draw[1] = !above;
    } else {
        draw[0] = below_phase != CELL_PHASE_SOLID;
        draw[1] = !above || d.strata[stratum + 1].phase != CELL_PHASE_SOLID;
    }
    float rgb[3];
    const cell_word_t plain = cell_word_make(static_cast<uint16_t>(b), 0, 0, 0, 0, CELL_PHASE_SOLID);
    const uint32_t emission =
        mesher_cell_emit_rgb(plain, b, cell->temperature, cell->burning, rgb) ? mesher_emission_word(rgb) : 0;
    const _look_t look{layer, emission, cell->color_field, mesher_phase_vis(b, p, ctx->empty_block) | cell->wet};
    mesh_stream_t *stream = &brick->streams[mesher_material_slot(ctx, b, p)];
    for (uint32_t dir = 0; dir < 6; ++dir) {
        if (!draw[dir]) {
            continue;
        }
        const int32_t nx = cell->x + g_r_dir_offset[dir][0];
        const int32_t ny = cell->y + g_r_dir_offset[dir][1];
        const int32_t nz = cell->z + g_r_dir_offset[dir][2];
        if (mesher_full_solid_at(ctx, nx, ny, nz)) {
            continue;
        }
        float lo = 0.0f;
        float hi = 0.0f;
        const bool band = _cell_run_band(ctx, nx, ny, nz, b, p, &lo, &hi);
        float face_bottom = bottom;
        float face_top = top;
        if (!_layer_seam(dir, band, lo, hi, &face_bottom, &face_top)) {
            continue;
        }
        const uint32_t light_word = _light_word(light, cell->x, cell->y, cell->z, dir);
        if (p == CELL_PHASE_LIQUID) {
            if (!mesher_stream_room(stream, 4, 6)) {
                return false;
            }
            const float heights[4] = {face_top, face_top, face_top, face_top};
            _fluid_quad(stream, cell->x, cell->y, cell->z, dir, face_bottom, heights, look, light_word);
        } else if (!_gas_quad(stream, cell->x, cell->y, cell->z, dir, face_bottom, face_top, look, light_word, nullptr,
                              0)) {
            return false;
        }
    }
    return true;
}
