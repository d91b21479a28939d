// Flames: open boxes (a top and four sides, no bottom) drawn over the burning part of a cell and above the
// master cell of a lit formed multiblock, in the stream of the fire material the renderer gives the burning
// block. The flame's colour and intensity travel in the vertex (emission and layer); the fire shader animates
// it.
#include "render/mesher_internal.h"

#include "content/blocks.h"
#include "content/multiblocks.h"
#include "content/registry.h"
#include "engine/orient.h"
#include "render/render_tables.h"

#include <cmath>

namespace {

// Margin of a flame box around the burning part.
constexpr float _MARGIN = 0.03f;
constexpr float _UV[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};

struct _fire_color_t {
    float rgb[3];
    float intensity;
};

struct _box_t {
    float lo[3];
    float hi[3];
};

uint32_t _byte_of(float v) {
    const long b = std::lround(static_cast<double>(v) * 255.0);
    return static_cast<uint32_t>(b < 0 ? 0 : (b > 255 ? 255 : b));
}

// A side neighbour that hides the flame's face: solid phase, a renderable full-cube model (the shape's for a
// shaped cell) and, with a definition, solid and not transparent in phase 0, whatever its fill.
bool _blocks_flame(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
    const cell_word_t w = mesher_entry_at(ctx, x, y, z)->word;
    const uint32_t b = cell_word_block(w);
    if (cell_word_phase(w) != CELL_PHASE_SOLID || b >= ctx->block_count || !ctx->blocks[b].renderable) {
        return false;
    }
    const uint32_t s = cell_word_shape(w);
    const model_baked_t *occ = s != 0 ? (s < ctx->shape_count ? &ctx->shapes[s] : nullptr) : &ctx->blocks[b];
    if (occ == nullptr || !occ->full_cube) {
        return false;
    }
    const block_def_t *def = blocks_def_by_id(b);
    return def == nullptr || (blocks_def_state_solid(def, BLOCK_PHASE_SOLID) && def->transparency[0] <= 0.0f);
}

// The open box of a flame at cell (x, y, z).
bool _emit_fire_cell(const mesher_ctx_t *ctx, mesh_stream_t *stream, int32_t x, int32_t y, int32_t z,
                     const _fire_color_t &color, const _box_t &box) {
    if (box.hi[1] - box.lo[1] <= 0.0f) {
        return true;
    }
    const float c3[3] = {color.rgb[0], color.rgb[1], color.rgb[2]};
    const uint32_t emission = _byte_of(c3[0]) | _byte_of(c3[1]) << 8 | _byte_of(c3[2]) << 16;
    const uint32_t layer = _byte_of(color.intensity);
    static constexpr uint32_t faces[5] = {1, 2, 3, 4, 5}; // up, north, south, west, east
    for (uint32_t dir : faces) {
        if (dir != 1) {
            const int32_t nx = x + g_r_dir_offset[dir][0];
            const int32_t nz = z + g_r_dir_offset[dir][2];
            if (mesher_missing_at(ctx, nx, y, nz) || _blocks_flame(ctx, nx, y, nz)) {
                continue;
            }
        }
        if (!mesher_stream_room(stream, 4, 6)) {
            return false;
        }
        block_vertex_t *out = stream->vertices + stream->vertex_count;
        for (uint32_t i = 0; i < 4; ++i) {
            const float *c = g_r_box_face[dir][i];
            block_vertex_t &v = out[i];
            v.position[0] = static_cast<float>(x) + (c[0] > 0.5f ? box.hi[0] : box.lo[0]);
            v.position[1] = static_cast<float>(y) + (c[1] > 0.5f ? box.hi[1] : box.lo[1]);
            v.position[2] = static_cast<float>(z) + (c[2] > 0.5f ? box.hi[2] : box.lo[2]);
            v.uv[0] = _UV[i][0];
            v.uv[1] = _UV[i][1];
            v.normal[0] = g_r_box_normal[dir][0];
            v.normal[1] = g_r_box_normal[dir][1];
            v.normal[2] = g_r_box_normal[dir][2];
            v.shade = dir == 1 ? 0.86f : (c[1] > 0.5f ? 1.0f : 0.0f);
            v.layer = layer;
            v.emission = emission;
            v.cell_color = 0;
            v.block_light[0] = v.block_light[1] = v.block_light[2] = 1.0f;
            v.flags = 255;
        }
        r_mesh_stream_quad_close(stream);
    }
    return true;
}

// The box of a band [lo, hi] along axis a (0 x, 1 y, 2 z), with the margin all round.
_box_t _band_box(float lo, float hi, uint32_t axis) {
    _box_t box{{-_MARGIN, -_MARGIN, -_MARGIN}, {1.0f + _MARGIN, 1.0f + _MARGIN, 1.0f + _MARGIN}};
    box.lo[axis] = lo - _MARGIN;
    box.hi[axis] = hi + _MARGIN;
    return box;
}

// The world axis of a cell's layers: y for axis codes 0 and 3, x for 1, z for 2.
uint32_t _fire_axis_component(cell_word_t w) {
    switch (mesher_layer_axis(w)) {
    case CELL_AXIS_X:
        return 0;
    case CELL_AXIS_Z:
        return 2;
    default:
        return 1;
    }
}

// The box of the burning part of the cell, before raising; false when nothing of the cell burns. raise is
// cleared for the flame box of a modeled block's own flame elements.
bool _burning_box(const mesher_ctx_t *ctx, const mesher_cell_t *cell, const block_def_t *def_b, _box_t *box,
                  bool *raise) {
    const cell_desc_t &d = cell->desc;
    const uint32_t b = cell->burning;
    const uint32_t main = cell_word_block(d.word);
    *raise = true;
    if (main == b && def_b->kind == BLOCK_KIND_MODELED && cell->model != nullptr && cell->model->renderable) {
        uint8_t spin = 0;
        const model_baked_t *placed = r_placed_model(def_b, cell->model, cell_word_orientation(d.word), &spin);
        if (placed->has_flame_box) {
            const float *fb = placed->flame_box;
            for (int a = 0; a < 3; ++a) {
                box->lo[a] = 1e30f;
                box->hi[a] = -1e30f;
            }
            for (uint32_t i = 0; i < 8; ++i) {
                float p[3] = {fb[(i & 1) ? 3 : 0], fb[(i & 2) ? 4 : 1], fb[(i & 4) ? 5 : 2]};
                orient_apply_point(spin, p, p);
                for (int a = 0; a < 3; ++a) {
                    box->lo[a] = std::fmin(box->lo[a], p[a]);
                    box->hi[a] = std::fmax(box->hi[a], p[a]);
                }
            }
            for (int a = 0; a < 3; ++a) {
                box->lo[a] -= _MARGIN;
                box->hi[a] += _MARGIN;
            }
            box->hi[1] += 0.35f;
            *raise = false;
            return true;
        }
        if (placed->vertical_extent[0] < placed->vertical_extent[1]) {
            *box = _band_box(placed->vertical_extent[0], placed->vertical_extent[1], 1);
            return true;
        }
    }
    const uint32_t axis = _fire_axis_component(d.word);
    if (main == b) {
        float hi = mesher_fill_height(d.word);
        for (uint32_t i = 0; i < d.strata_count; ++i) {
            if (d.strata[i].block == b) {
                hi = std::fmax(hi, mesher_level_height(d.strata[i].top));
            }
        }
        *box = _band_box(0.0f, hi, axis);
        return true;
    }
    bool found = false;
    float lo = 0.0f;
    float hi = 0.0f;
    float bottom = mesher_fill_height(d.word);
    for (uint32_t i = 0; i < d.strata_count; ++i) {
        const float top = mesher_level_height(d.strata[i].top);
        if (d.strata[i].block == b) {
            lo = found ? std::fmin(lo, bottom) : bottom;
            hi = found ? std::fmax(hi, top) : top;
            found = true;
        }
        bottom = top;
    }
    if (found) {
        *box = _band_box(lo, hi, axis);
        return true;
    }
    cell_gas_t gas;
    if (!chunk_gas_get(ctx->views[13].chunk, cell->index, &gas)) {
        return false;
    }
    const uint32_t count = gas.count < CELL_GAS_ENTRY_MAX ? gas.count : CELL_GAS_ENTRY_MAX;
    for (uint32_t e = 0; e < count; ++e) {
        if (gas.entries[e].block != b) {
            continue;
        }
        const float floor = mesher_gas_record_floor(&d);
        if (floor >= 1.0f) {
            return false;
        }
        *box = _band_box(floor, 1.0f, 1);
        return true;
    }
    return false;
}

} // namespace

bool mesher_emit_cell_fire(const mesher_ctx_t *ctx, const mesher_cell_t *cell, mesh_brick_t *brick) {
    const uint32_t b = cell->burning;
    const block_def_t *def = blocks_def_by_id(b);
    const int32_t material = r_fire_material_get(b);
    if (b == 0 || def == nullptr || material < 0) {
        return true;
    }
    _box_t box;
    bool raise = true;
    if (!_burning_box(ctx, cell, def, &box, &raise)) {
        return true;
    }
    if (raise) {
        box.hi[1] = std::fmax(box.hi[1], box.lo[1] + 0.25f) + 0.7f;
    }
    const _fire_color_t color{{def->burn_color[0], def->burn_color[1], def->burn_color[2]}, def->burn_color[3]};
    return _emit_fire_cell(ctx, &brick->streams[material], cell->x, cell->y, cell->z, color, box);
}

bool mesher_emit_multiblock_flame(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, mesh_brick_t *brick) {
    if (ctx->lit_flames == nullptr || ctx->formed_count == 0) {
        return true;
    }
    const int32_t by = y - 1;
    const mesher_view_t *view = &ctx->views[mesher_view_index(x, by, z)];
    if (view->chunk == nullptr) {
        return true;
    }
    const cell_word_t w = mesher_entry_at(ctx, x, by, z)->word;
    if (!cell_word_multiblock(w)) {
        return true;
    }
    chunk_multiblock_ref_t ref;
    if (!chunk_entity_multiblock_at(view->chunk, cell_index_from_local(x & 63, by & 63, z & 63), &ref)) {
        return true;
    }
    const int32_t wx = 64 * view->pos.x + (x & 63);
    const int32_t wy = 64 * view->pos.y + (by & 63);
    const int32_t wz = 64 * view->pos.z + (z & 63);
    if (ref.master_x != wx || ref.master_y != wy || ref.master_z != wz) {
        return true;
    }
    registry_t *registry = multiblocks_registry_get();
    const uint32_t index = registry != nullptr ? registry_index_get(registry, ref.pattern_id) : REGISTRY_INDEX_INVALID;
    if (index >= ctx->formed_count) {
        return true;
    }
    const mesher_lit_flame_t &flame = ctx->lit_flames[index];
    const int32_t material = r_fire_material_get(cell_word_block(w));
    if (!(flame.intensity > 0.0f) || material < 0) {
        return true;
    }
    const _fire_color_t color{{flame.red, flame.green, flame.blue}, flame.intensity};
    const _box_t box{{-_MARGIN, 0.0f, -_MARGIN}, {1.0f + _MARGIN, 0.95f, 1.0f + _MARGIN}};
    return _emit_fire_cell(ctx, &brick->streams[material], x, y, z, color, box);
}
