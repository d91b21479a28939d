// The fast emitters: cells of opaque blocks whose model is the unit cube, as a single full cube or as a stack of
// layers (a partial main block, solid strata above it). For them the general solid-layer emitter of
// mesher_solid.cpp reduces to lookups among the 3 x 3 x 3 cells around the cell: a face's neighbour decides its
// culling and clipping, the cells in front of it its smooth light, and the cells beside those its ambient
// occlusion. This file computes exactly what that emitter computes, in the same order and with the same
// floating-point operations, so the vertices are bit for bit the same.
#include "render/mesher_internal.h"

#include "content/blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// Face directions: the normal axis (0 x, 1 y, 2 z) and the two tangent axes of each (for a normal along x
// they are y, z; along y x, z; along z x, y).
constexpr uint8_t _AXIS[6] = {1, 1, 2, 2, 0, 0};
constexpr uint8_t _T1[6] = {0, 0, 0, 0, 1, 1};
constexpr uint8_t _T2[6] = {2, 2, 1, 1, 2, 2};
constexpr int32_t _LIGHT_AXIS_STEP[3] = {1, 8464, 92};

// Index of the cell at offset (dx, dy, dz) among the 3 x 3 x 3 cells around a cell.
constexpr uint32_t _at(int32_t dx, int32_t dy, int32_t dz) {
    return static_cast<uint32_t>((dx + 1) + 3 * (dz + 1) + 9 * (dy + 1));
}

// The nine cells in front of a face of each direction (index a + 3 b by the steps along the face's two tangent
// axes), as indices of the 3 x 3 x 3 cells around the cell.
struct _plane27_t {
    uint8_t of[6][9];
};
constexpr _plane27_t _plane27_build() {
    constexpr int32_t dir_offset[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    _plane27_t t{};
    for (uint32_t dir = 0; dir < 6; ++dir) {
        for (int32_t b = 0; b < 3; ++b) {
            for (int32_t a = 0; a < 3; ++a) {
                int32_t q[3] = {dir_offset[dir][0], dir_offset[dir][1], dir_offset[dir][2]};
                q[_T1[dir]] += a - 1;
                q[_T2[dir]] += b - 1;
                t.of[dir][a + 3 * b] = static_cast<uint8_t>(_at(q[0], q[1], q[2]));
            }
        }
    }
    return t;
}
constexpr _plane27_t _PLANE27 = _plane27_build();

// Ambient occlusion of a corner whose three neighbours each occlude fully or not at all, by the bits side 1,
// side 2 << 1, corner << 2: the factor and the shade it gives.
struct _ao_table_t {
    float ao[8];
    float shade[8];
};

_ao_table_t _ao_table_build() {
    _ao_table_t t{};
    for (uint32_t code = 0; code < 8; ++code) {
        const float o1 = (code & 1u) ? 1.0f : 0.0f;
        const float o2 = (code & 2u) ? 1.0f : 0.0f;
        const float oc = (code & 4u) ? 1.0f : 0.0f;
        t.ao[code] = mesher_ao_curve(3.0f - (std::max(oc, o1 * o2) + o1 + o2));
        t.shade[code] = 1.0f - (1.0f - t.ao[code]) * 1.2f;
    }
    return t;
}

const _ao_table_t _AO = _ao_table_build();

uint32_t _tint_bits(uint32_t base_flags, uint8_t tint_index, uint8_t tint_slot) {
    if (tint_index >= 128) {
        return base_flags & ~MESH_FLAG_TINT_MASK;
    }
    if (tint_index == 0) {
        return base_flags;
    }
    return (base_flags & ~MESH_FLAG_TINT_MASK) | static_cast<uint32_t>(tint_slot) << MESH_FLAG_TINT_SHIFT;
}

// Whether the model is the unit cube: faces with distinct cull directions, each lying on the cell boundary of
// its direction with the outward normal and its corners on the cell's corners.
bool _model_is_cube(const model_baked_t *model) {
    if (model->face_count == 0 || model->face_count > 6) {
        return false;
    }
    uint32_t seen = 0;
    for (uint32_t f = 0; f < model->face_count; ++f) {
        const baked_face_t &face = model->faces[f];
        const uint32_t dir = face.cull_face;
        if (dir >= 6 || (seen & (1u << dir))) {
            return false;
        }
        seen |= 1u << dir;
        for (int a = 0; a < 3; ++a) {
            if (face.normal[a] != g_r_box_normal[dir][a]) {
                return false;
            }
        }
        const float side = (dir & 1u) ? 1.0f : 0.0f;
        for (const auto &corner : face.corners) {
            for (int a = 0; a < 3; ++a) {
                if (corner[a] != 0.0f && corner[a] != 1.0f) {
                    return false;
                }
            }
            if (corner[_AXIS[dir]] != side) {
                return false;
            }
        }
    }
    return true;
}

// The cube record of an opaque block with a unit-cube model (shared by every entry of that block), or -1 when
// the pool is full.
int32_t _cube_index(const mesher_ctx_t *ctx, uint32_t block, uint32_t base_flags) {
    const uint32_t count = ctx->cube_count;
    for (uint32_t i = 0; i < count; ++i) {
        if (ctx->cubes[i].block == block) {
            return static_cast<int32_t>(i);
        }
    }
    if (count >= std::min<uint32_t>(ctx->views[13].palette_count, MESHER_FAST_RECORDS)) {
        return -1;
    }
    mesher_cube_t *cube = &ctx->cubes[count];
    const model_baked_t *model = &ctx->blocks[block];
    memset(cube, 0, sizeof *cube);
    cube->block = block;
    cube->slot = mesher_material_slot(ctx, block, CELL_PHASE_SOLID);
    cube->face_count = model->face_count;
    cube->shaded_ao = ctx->ambient_occlusion != 0 && !model->no_ambient_occlusion;
    for (uint32_t f = 0; f < model->face_count; ++f) {
        const baked_face_t &face = model->faces[f];
        mesher_cube_face_t &out = cube->faces[f];
        out.face = &face;
        out.dir = face.cull_face;
        out.vertical = face.normal[1] == 0.0f;
        out.flags = _tint_bits(base_flags, face.tint_index, face.tint_slot) | (face.shade ? 0u : MESH_FLAG_UNSHADED);
        out.vmin = face.uvs[0][1];
        out.vmax = face.uvs[0][1];
        for (int i = 1; i < 4; ++i) {
            out.vmin = std::fmin(out.vmin, face.uvs[i][1]);
            out.vmax = std::fmax(out.vmax, face.uvs[i][1]);
        }
        const uint32_t t1 = _T1[out.dir];
        const uint32_t t2 = _T2[out.dir];
        for (int i = 0; i < 4; ++i) {
            // A layer spanning the whole cell leaves the corner's height where it is.
            const float y = face.corners[i][1] * (1.0f - 0.0f) + 0.0f;
            out.v0[i][0] = face.corners[i][0];
            out.v0[i][1] = y;
            out.v0[i][2] = face.corners[i][2];
            out.v0[i][3] = face.uvs[i][0];
            out.v1[i][0] = out.vertical ? out.vmax - y * (out.vmax - out.vmin) : face.uvs[i][1];
            out.v1[i][1] = face.normal[0];
            out.v1[i][2] = face.normal[1];
            out.v1[i][3] = face.normal[2];
            const uint32_t a = face.corners[i][t1] > 0.5f ? 2 : 0;
            const uint32_t b = face.corners[i][t2] > 0.5f ? 2 : 0;
            out.pick[i][0] = static_cast<uint8_t>(a + 3);
            out.pick[i][1] = static_cast<uint8_t>(1 + 3 * b);
            out.pick[i][2] = static_cast<uint8_t>(a + 3 * b);
            out.quadrant[i] = static_cast<uint8_t>(a / 2 + 2 * (b / 2));
        }
        // Per lower corner, the upper corner straight above it (a side face of a clipped layer takes its light).
        for (int i = 0; i < 4; ++i) {
            out.above[i] = -1;
            if (face.corners[i][1] > 0.5f) {
                continue;
            }
            for (int j = 0; j < 4; ++j) {
                const float dx = face.corners[j][0] - face.corners[i][0];
                const float dz = face.corners[j][2] - face.corners[i][2];
                if (j != i && face.corners[j][1] > 0.5f && dx * dx + dz * dz < 1e-6f) {
                    out.above[i] = static_cast<int8_t>(j);
                    break;
                }
            }
        }
    }
    for (uint32_t f = 0; f < model->face_count; ++f) {
        cube->dirs = static_cast<uint8_t>(cube->dirs | 1u << cube->faces[f].dir);
    }
    for (uint32_t set = 0; set < 64; ++set) {
        for (uint32_t f = 0; f < model->face_count; ++f) {
            if ((set >> cube->faces[f].dir) & 1u) {
                cube->faces_of_dirs[set] = static_cast<uint8_t>(cube->faces_of_dirs[set] | 1u << f);
            }
        }
    }
    ctx->cube_count = count + 1;
    return static_cast<int32_t>(count);
}

// Sixteenths of a fill or stratum height.
uint8_t _sixteenths(uint8_t level) {
    return level == 0 ? 16 : static_cast<uint8_t>((level + 15) >> 4);
}

// Decides how the fast emitters draw a centre-chunk palette entry.
void _classify(const mesher_ctx_t *ctx, mesher_entry_t *entry) {
    entry->fast = MESHER_FAST_NONE;
    const cell_word_t w = entry->word;
    const uint32_t b = cell_word_block(w);
    if (ctx->cubes == nullptr || !ctx->ambient_cool || !(entry->flags & CF_ACTIVE) ||
        (entry->flags & (CF_DISPLACES | CF_MULTIBLOCK)) || cell_word_phase(w) != CELL_PHASE_SOLID ||
        cell_word_shape(w) != 0 || mesher_layer_orientation(w) != 0) {
        return;
    }
    const block_def_t *def = blocks_def_by_id(b);
    const model_baked_t *model = &ctx->blocks[b];
    const uint32_t opacity = mesher_phase_vis(b, CELL_PHASE_SOLID, ctx->empty_block);
    if ((def != nullptr && def->kind == BLOCK_KIND_MODELED) || (opacity & MESH_FLAG_OPACITY_MASK) != 255 ||
        model->floodable || !_model_is_cube(model)) {
        return;
    }
    const uint32_t tint = static_cast<uint32_t>(ctx->tint_slot) << MESH_FLAG_TINT_SHIFT;
    const int32_t cube = _cube_index(ctx, b, opacity | tint);
    if (cube < 0) {
        return;
    }
    float rgb[3];
    entry->emission = mesher_cell_emit_rgb(w, b, 0.0f, 0, rgb) ? mesher_emission_word(rgb) : 0;
    entry->color_field = cell_word_color_present(w) ? cell_word_color(w) : 0;
    const uint8_t main_top = _sixteenths(cell_word_fill(w));
    if (entry->strata_count == 0 && main_top == 16) {
        entry->fast = MESHER_FAST_CUBE;
        entry->fast_index = static_cast<uint16_t>(cube);
        return;
    }
    if (ctx->stack_count >= std::min<uint32_t>(ctx->views[13].palette_count, MESHER_FAST_RECORDS)) {
        return;
    }
    cell_desc_t desc;
    desc.strata_count = 0;
    if (entry->strata_count > 0 &&
        !chunk_palette_at(ctx->views[13].chunk, static_cast<uint32_t>(entry - ctx->views[13].entries), &desc)) {
        return;
    }
    const uint32_t strata = entry->strata_count;
    mesher_stack_t *stack = &ctx->stacks[ctx->stack_count];
    stack->count = 0;
    // Neither the main block nor a stratum displaces, so a face between two solid layers is always hidden.
    mesher_stack_layer_t &main = stack->layers[stack->count++];
    main.cube = static_cast<uint16_t>(cube);
    main.bottom = 0;
    main.top = main_top;
    main.skip_down = 0;
    main.skip_up = strata > 0 && desc.strata[0].phase == CELL_PHASE_SOLID;
    main.emission = entry->emission;
    uint8_t bottom = main_top;
    for (uint32_t i = 0; i < strata; ++i) {
        const cell_stratum_t &st = desc.strata[i];
        const uint8_t top = _sixteenths(st.top);
        const uint8_t band_bottom = bottom;
        bottom = top;
        if (st.block == 0 || st.block >= ctx->block_count || !ctx->blocks[st.block].renderable ||
            (st.block == ctx->empty_block && st.phase == CELL_PHASE_GAS)) {
            continue;
        }
        const uint32_t vis = mesher_phase_vis(st.block, st.phase, ctx->empty_block);
        if ((vis & MESH_FLAG_OPACITY_MASK) == 0) {
            continue;
        }
        if (st.phase != CELL_PHASE_SOLID || (vis & MESH_FLAG_OPACITY_MASK) != 255 || top <= band_bottom ||
            !_model_is_cube(&ctx->blocks[st.block])) {
            return; // liquid and gas strata, see-through or odd layers: the general emitters
        }
        const int32_t st_cube = _cube_index(ctx, st.block, vis | tint);
        if (st_cube < 0) {
            return;
        }
        const uint32_t below_phase = i == 0 ? CELL_PHASE_SOLID : desc.strata[i - 1].phase;
        mesher_stack_layer_t &layer = stack->layers[stack->count++];
        layer.cube = static_cast<uint16_t>(st_cube);
        layer.bottom = band_bottom;
        layer.top = top;
        layer.skip_down = below_phase == CELL_PHASE_SOLID;
        layer.skip_up = i + 1 < strata && desc.strata[i + 1].phase == CELL_PHASE_SOLID;
        const cell_word_t plain = cell_word_make(st.block, 0, 0, 0, 0, CELL_PHASE_SOLID);
        layer.emission = mesher_cell_emit_rgb(plain, st.block, 0.0f, 0, rgb) ? mesher_emission_word(rgb) : 0;
    }
    entry->fast = MESHER_FAST_STACK;
    entry->fast_index = static_cast<uint16_t>(ctx->stack_count);
    ctx->stack_count = ctx->stack_count + 1;
}

// The grid and light offsets of the nine cells in front of each face direction, for the context's grid.
void _offsets_prepare(const mesher_ctx_t *ctx) {
    mesher_fast_offsets_t &off = ctx->fast_offsets;
    const int32_t grid_axis[3] = {1, ctx->gnx * ctx->gnz, ctx->gnx};
    for (uint32_t dir = 0; dir < 6; ++dir) {
        for (int32_t b = 0; b < 3; ++b) {
            for (int32_t a = 0; a < 3; ++a) {
                int32_t q[3] = {g_r_dir_offset[dir][0], g_r_dir_offset[dir][1], g_r_dir_offset[dir][2]};
                q[_T1[dir]] += a - 1;
                q[_T2[dir]] += b - 1;
                off.grid[dir][a + 3 * b] = q[0] * grid_axis[0] + q[1] * grid_axis[1] + q[2] * grid_axis[2];
                off.light[dir][a + 3 * b] =
                    q[0] * _LIGHT_AXIS_STEP[0] + q[1] * _LIGHT_AXIS_STEP[1] + q[2] * _LIGHT_AXIS_STEP[2];
            }
        }
    }
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dz = -1; dz <= 1; ++dz) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t n = (dx + 1) + 3 * (dz + 1) + 9 * (dy + 1);
                off.grid27[n] = dx * grid_axis[0] + dy * grid_axis[1] + dz * grid_axis[2];
                off.light27[n] = dx * _LIGHT_AXIS_STEP[0] + dy * _LIGHT_AXIS_STEP[1] + dz * _LIGHT_AXIS_STEP[2];
            }
        }
    }
    off.gnx = ctx->gnx;
    off.gnz = ctx->gnz;
}

void _indices_push(mesh_stream_t *stream, uint32_t base, bool flip) {
    uint32_t *idx = stream->indices + stream->index_count;
    const uint32_t first = flip ? 1 : 0;
    idx[0] = base + first;
    idx[1] = base + first + 1;
    idx[2] = base + first + 2;
    idx[3] = base + first;
    idx[4] = base + first + 2;
    idx[5] = base + ((first + 3) & 3);
    stream->index_count += 6;
}

// The cells around a stacked cell: index (dx + 1) + 3 (dz + 1) + 9 (dy + 1). Each array has one entry more, which a
// run of three written as four spills into.
struct _hood_t {
    uint8_t flags[28];
    uint8_t solid[28]; // sixteenths of solid height with the definition check, as ambient occlusion sees it
    uint16_t light[28];
};

// The neighbour rule of the ambient occlusion (mesher_vertex_ao, lid off) for one neighbour of a layer's vertex
// at height h, reading the solid heights of the neighbour's column: column[0] at row -1, column[9] at the
// vertex's own row, column[18] at row +1. Every height a stacked cell meets is a whole number of sixteenths, so
// the rule is worked out on sixteenths: the float rule gives exactly k / 16 where this gives k, and an occlusion
// sum exactly s / 256 where _ao_sum gives s.
inline int32_t _c16(int32_t v) {
    return v < 0 ? 0 : (v > 16 ? 16 : v);
}

// A neighbour one row up (rising toward the vertex's top) or at its own row: o - h, plus the cell above when the
// neighbour is full; at the top of the cell, the row above itself.
inline int32_t _occlusion_up(const uint8_t *column, int32_t h) {
    if (h >= 16) {
        return _c16(column[18]);
    }
    const int32_t o = column[9];
    return _c16(o - h + (o >= 16 ? column[18] : 0));
}

// A neighbour one row down: 1 - (h - o) at its own row; at the bottom of the cell, the row below itself.
inline int32_t _occlusion_down(const uint8_t *column, int32_t h) {
    if (h <= 0) {
        return _c16(column[0]);
    }
    return _c16(16 - (h - column[9]));
}

// A neighbour beside a side face's vertex at its own row, with the lid flag of the vertex's upper half.
inline int32_t _occlusion_beside(const uint8_t *column, int32_t h, bool lid) {
    const int32_t o = column[9];
    if (lid) {
        if (h >= 16) {
            return _c16(o);
        }
        if (o >= h) {
            return 16;
        }
    }
    return _c16(o - h + (o >= 16 ? column[18] : 0));
}

// The occlusion sum max(oc, o1 o2) + o1 + o2 in 256ths, from the three occlusions in sixteenths.
inline uint32_t _ao_sum(int32_t o1, int32_t o2, int32_t oc) {
    return static_cast<uint32_t>(std::max(16 * oc, o1 * o2) + 16 * o1 + 16 * o2);
}

// By occlusion sum: the ambient-occlusion factor (the curve at 3 - sum) and the shade it gives.
struct _ao_by_sum_t {
    float ao[769];
    float shade[769];
};

// Built when the program starts, so that the drawing code reads it without a guard.
const _ao_by_sum_t _AO_BY_SUM = [] {
    _ao_by_sum_t t{};
    for (uint32_t s = 0; s <= 768; ++s) {
        t.ao[s] = mesher_ao_curve(3.0f - static_cast<float>(s) / 256.0f);
        t.shade[s] = 1.0f - (1.0f - t.ao[s]) * 1.2f;
    }
    return t;
}();

inline const _ao_by_sum_t &_ao_by_sum() {
    return _AO_BY_SUM;
}

// The occlusion sum of a vertex of a layer's face of direction dir: hi1 and hi2 whether the corner lies on the
// high side of the face's first and second tangent axis, h the vertex height in sixteenths. solid holds the
// sixteenths of the 3 x 3 x 3 cells around the cell, as ambient occlusion sees them.
template <uint32_t dir> inline uint32_t _face_ao(const uint8_t *solid, bool hi1, bool hi2, int32_t h) {
    // Column index at dy = -1 of the cell at horizontal offset (dx, dz).
    auto column = [solid](int32_t dx, int32_t dz) { return solid + (dx + 1) + 3 * (dz + 1); };
    if constexpr (dir < 2) {
        // Up or down face: the tangents are x (first) and z (second).
        const int32_t sx = hi1 ? 1 : -1;
        const int32_t sz = hi2 ? 1 : -1;
        if constexpr (dir == 1) {
            return _ao_sum(_occlusion_up(column(sx, 0), h), _occlusion_up(column(0, sz), h),
                           _occlusion_up(column(sx, sz), h));
        } else {
            return _ao_sum(_occlusion_down(column(sx, 0), h), _occlusion_down(column(0, sz), h),
                           _occlusion_down(column(sx, sz), h));
        }
    } else {
        // A side face: the neighbour along y and the one along the horizontal tangent; for a normal along x the
        // tangents are y (first) and z (second), along z they are x (first) and y (second).
        constexpr bool along_x = dir >= 4;
        constexpr int32_t s = (dir & 1u) ? 1 : -1;
        constexpr int32_t fx = along_x ? s : 0;
        constexpr int32_t fz = along_x ? 0 : s;
        const int32_t sh = (along_x ? hi2 : hi1) ? 1 : -1;
        const bool upper = h > 8;
        const uint8_t *front = column(fx, fz);
        const uint8_t *side = column(fx + (along_x ? 0 : sh), fz + (along_x ? sh : 0));
        int32_t oy = upper ? _occlusion_up(front, h) : _occlusion_down(front, h);
        int32_t oh = _occlusion_beside(side, h, upper);
        int32_t oc = upper ? _occlusion_up(side, h) : _occlusion_down(side, h);
        if (upper && h >= 16) {
            // The cell in front of the face at the vertex's own height may rise higher than the side above.
            const int32_t r = _c16(front[9]);
            if (r > oy) {
                const int32_t former = oh;
                oy = r;
                oh = oc;
                oc = former;
            }
        }
        return along_x ? _ao_sum(oy, oh, oc) : _ao_sum(oh, oy, oc);
    }
}

// The 4-bit levels of a cell spread into the bytes of a u32 (red, blue, green, sky), so that one addition sums
// every channel of up to four cells (at most 60 each).
inline uint32_t _spread(uint32_t v) {
    return (v & 0x0F0Fu) | (v & 0xF0F0u) << 12;
}

// (sum + count / 2) / count for count 1..4 and a sum of at most 60: the sky level of a corner.
struct _sky_average_t {
    uint8_t of[5][64];
};
constexpr _sky_average_t _sky_average_build() {
    _sky_average_t t{};
    for (uint32_t count = 1; count <= 4; ++count) {
        for (uint32_t s = 0; s < 64; ++s) {
            t.of[count][s] = static_cast<uint8_t>((s + count / 2) / count);
        }
    }
    return t;
}
constexpr _sky_average_t _SKY_AVERAGE = _sky_average_build();

// Writes one vertex as four 16-byte pieces (the portable path; with SSE2 the face loop stores them itself).
[[maybe_unused]] inline void _vertex_store(block_vertex_t *out, float px, float py, float pz, float u, float v,
                                           const float normal[3], float shade, uint32_t layer, uint32_t emission,
                                           uint32_t color_field, const float rgb[3], uint32_t flags) {
#if defined(__SSE2__)
    float *f = reinterpret_cast<float *>(out);
    _mm_storeu_ps(f, _mm_set_ps(u, pz, py, px));
    _mm_storeu_ps(f + 4, _mm_set_ps(normal[2], normal[1], normal[0], v));
    uint32_t shade_bits;
    memcpy(&shade_bits, &shade, 4);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(f + 8),
                     _mm_set_epi32(static_cast<int>(color_field), static_cast<int>(emission), static_cast<int>(layer),
                                   static_cast<int>(shade_bits)));
    uint32_t light_bits[3];
    memcpy(light_bits, rgb, 12);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(f + 12),
                     _mm_set_epi32(static_cast<int>(flags), static_cast<int>(light_bits[2]),
                                   static_cast<int>(light_bits[1]), static_cast<int>(light_bits[0])));
#else
    out->position[0] = px;
    out->position[1] = py;
    out->position[2] = pz;
    out->uv[0] = u;
    out->uv[1] = v;
    out->normal[0] = normal[0];
    out->normal[1] = normal[1];
    out->normal[2] = normal[2];
    out->shade = shade;
    out->layer = layer;
    out->emission = emission;
    out->cell_color = color_field;
    out->block_light[0] = rgb[0];
    out->block_light[1] = rgb[1];
    out->block_light[2] = rgb[2];
    out->flags = flags;
#endif
}

// Writes the four vertices of a quad of a full cube and its indices. light holds each corner's block light and,
// in its fourth lane, the bits of its flags word.
inline void _cube_quad(mesh_stream_t *stream, const mesher_cube_face_t &face, uint32_t emission, uint32_t color_field,
                       float fx, float fy, float fz, const float shade[4], const float light[4][4], bool flip) {
    const uint32_t base = stream->vertex_count;
    block_vertex_t *out = stream->vertices + base;
#if defined(__SSE2__)
    // -0.0 leaves the u in the fourth lane exactly as it is.
    const __m128 cell = _mm_set_ps(-0.0f, fz, fy, fx);
    // Layer, emission and colour are the face's; the shade goes into the first lane per corner.
    const __m128 common = _mm_castsi128_ps(_mm_set_epi32(static_cast<int>(color_field), static_cast<int>(emission),
                                                         static_cast<int>(face.face->layer), 0));
    for (int i = 0; i < 4; ++i) {
        float *v = reinterpret_cast<float *>(out + i);
        _mm_storeu_ps(v, _mm_add_ps(_mm_loadu_ps(face.v0[i]), cell));
        _mm_storeu_ps(v + 4, _mm_loadu_ps(face.v1[i]));
        _mm_storeu_ps(v + 8, _mm_move_ss(common, _mm_load_ss(&shade[i])));
        _mm_storeu_ps(v + 12, _mm_loadu_ps(light[i]));
    }
#else
    for (int i = 0; i < 4; ++i) {
        block_vertex_t &v = out[i];
        v.position[0] = fx + face.v0[i][0];
        v.position[1] = fy + face.v0[i][1];
        v.position[2] = fz + face.v0[i][2];
        v.uv[0] = face.v0[i][3];
        v.uv[1] = face.v1[i][0];
        v.normal[0] = face.v1[i][1];
        v.normal[1] = face.v1[i][2];
        v.normal[2] = face.v1[i][3];
        v.shade = shade[i];
        v.layer = face.face->layer;
        v.emission = emission;
        v.cell_color = color_field;
        v.block_light[0] = light[i][0];
        v.block_light[1] = light[i][1];
        v.block_light[2] = light[i][2];
        memcpy(&v.flags, &light[i][3], 4);
    }
#endif
    stream->vertex_count = base + 4;
    _indices_push(stream, base, flip);
}

constexpr float _UNSHADED[4] = {1.0f, 1.0f, 1.0f, 1.0f};

// Ambient occlusion of corner i of a full cube's face when a cell beside its front cell has partial height; heights
// are the grid's solid heights at the cell and grid_off the grid offsets of the nine cells in front of the face.
float _partial_ao(const mesher_cube_face_t &face, uint32_t full, uint32_t partial, int i, const uint8_t *heights,
                  const int32_t *grid_off) {
    float o[3];
    for (int k = 0; k < 3; ++k) {
        const uint32_t p = face.pick[i][k];
        if (full & (1u << p)) {
            o[k] = 1.0f;
        } else if (partial & (1u << p)) {
            o[k] = static_cast<float>(heights[grid_off[p]]) / 16.0f;
        } else {
            o[k] = 0.0f;
        }
    }
    return mesher_ao_curve(3.0f - (std::max(o[2], o[0] * o[1]) + o[0] + o[1]));
}

// The front plane's cells averaged by each quadrant's corner: the front cell, the side along the first tangent,
// the side along the second and the corner cell.
constexpr uint8_t _QUADRANT_CELLS[4][4] = {{4, 3, 1, 0}, {4, 5, 1, 2}, {4, 3, 7, 6}, {4, 5, 7, 8}};

// By the occluding cells of the ring around the front cell (plane cells 0..3 and 5..8 as bits 0..7): the
// occlusion factor and shade of each quadrant's corner.
struct _ring_t {
    float ao[256][4];
    float shade[256][4];
};

// Built when the program starts, so that the drawing code reads it without a guard.
const _ring_t _RING = [] {
    _ring_t t{};
    for (uint32_t r = 0; r < 256; ++r) {
        const uint32_t full = (r & 0xFu) | (r >> 4) << 5;
        for (uint32_t q = 0; q < 4; ++q) {
            const uint32_t code = ((full >> _QUADRANT_CELLS[q][1]) & 1u) | ((full >> _QUADRANT_CELLS[q][2]) & 1u) << 1 |
                                  ((full >> _QUADRANT_CELLS[q][3]) & 1u) << 2;
            t.ao[r][q] = _AO.ao[code];
            t.shade[r][q] = _AO.shade[code];
        }
    }
    return t;
}();

inline const _ring_t &_ring() {
    return _RING;
}

// By the open cells of the front plane: how many cells each quadrant's corner averages.
struct _counts_t {
    uint8_t of[512][4];
};

// Built when the program starts, so that the drawing code reads it without a guard.
const _counts_t _COUNTS = [] {
    _counts_t t{};
    for (uint32_t open = 0; open < 512; ++open) {
        for (uint32_t q = 0; q < 4; ++q) {
            uint32_t n = 0;
            for (uint32_t k = 0; k < 4; ++k) {
                n += (open >> _QUADRANT_CELLS[q][k]) & 1u;
            }
            t.of[open][q] = static_cast<uint8_t>(n);
        }
    }
    return t;
}();

inline const _counts_t &_counts() {
    return _COUNTS;
}

// Draws one whole face of a unit-cube model whose cell in front is not opaque (for a side face, not of partial
// height either), from the cells in front of it. False when the stream cannot grow.
__attribute__((always_inline)) inline bool _cube_face(const mesher_ctx_t *ctx, const uint16_t *light_cell,
                                                      const uint8_t *cell, const mesher_cube_face_t &face,
                                                      bool shaded_ao, uint32_t emission, uint32_t color_field,
                                                      int32_t x, int32_t y, int32_t z, mesh_stream_t *stream) {
    if (!mesher_stream_room(stream, 4, 6)) {
        return false;
    }
    const mesher_fast_offsets_t &off = ctx->fast_offsets;
    // With ambient occlusion off only missing cells occlude (and nothing is partial).
    const uint32_t full_shift = ctx->ambient_occlusion != 0 ? 0 : 2;
    const uint32_t partial_mask = ctx->ambient_occlusion != 0 ? 1u : 0u;
    static_assert(CF_OPAQUE == 1 && CF_PARTIAL == 2 && CF_MISSING == 4, "the bit picks below");
    const _ring_t &ring_table = _ring();
    const _counts_t &count_table = _counts();
    // The nine cells in front of the face, indexed a + 3 b by their steps along the two tangent axes.
    const int32_t *grid_off = off.grid[face.dir];
    uint32_t open = 0;
    uint32_t full = 0;
    uint32_t partial = 0;
#if defined(__SSE2__)
    if (face.dir < 4) {
        // Faces along y or z: the nine cells are three runs of three bytes along x (read with the byte after
        // each, which the flag grid always holds: it reaches two cells past the brick).
        uint32_t r[3];
        memcpy(&r[0], cell + grid_off[0], 4);
        memcpy(&r[1], cell + grid_off[3], 4);
        memcpy(&r[2], cell + grid_off[6], 4);
        const __m128i v = _mm_set_epi32(0, static_cast<int>(r[2]), static_cast<int>(r[1]), static_cast<int>(r[0]));
        // A flag bit of every byte, moved to the byte's top bit, as a mask of three runs of four.
        auto runs = [](__m128i moved) {
            const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(moved));
            return (m & 0x7u) | ((m >> 1) & 0x38u) | ((m >> 2) & 0x1C0u);
        };
        const uint32_t opaque = runs(_mm_slli_epi16(v, 7));
        open = ~opaque & 0x1FFu;
        full = full_shift == 0 ? opaque : runs(_mm_slli_epi16(v, 5));
        partial = partial_mask != 0 ? runs(_mm_slli_epi16(v, 6)) : 0;
    } else
#endif
    {
        // The first eight cells as the bytes of a word; a flag bit of every byte is gathered into the low bits by one
        // multiplication (each byte's bit lands in its own bit of the top byte, with no carries between them).
        uint64_t bytes = 0;
#pragma GCC unroll 8
        for (uint32_t p = 0; p < 8; ++p) {
            bytes |= static_cast<uint64_t>(cell[grid_off[p]]) << (8 * p);
        }
        const uint32_t last = cell[grid_off[8]];
        constexpr uint64_t lsb = 0x0101010101010101ull;
        constexpr uint64_t gather = 0x0102040810204080ull;
        auto bits = [&](uint32_t shift) {
            return static_cast<uint32_t>((((bytes >> shift) & lsb) * gather) >> 56) | ((last >> shift) & 1u) << 8;
        };
        open = ~bits(0) & 0x1FFu;
        full = bits(full_shift);
        partial = partial_mask != 0 ? bits(1) : 0;
    }
    float ao[4];
    float shade[4];
    if ((partial & 0x1EFu) == 0) {
        const uint32_t ring = (full & 0xFu) | (full >> 5) << 4;
        const float *ring_ao = ring_table.ao[ring];
        const float *ring_shade = shaded_ao ? ring_table.shade[ring] : _UNSHADED;
        for (int i = 0; i < 4; ++i) {
            ao[i] = ring_ao[face.quadrant[i]];
            shade[i] = ring_shade[face.quadrant[i]];
        }
    } else {
        // Cells of partial height beside the front cell need the general occlusion rule.
        for (int i = 0; i < 4; ++i) {
            ao[i] = _partial_ao(face, full, partial, i, ctx->heights + (cell - ctx->grid), grid_off);
            shade[i] = shaded_ao ? 1.0f - (1.0f - ao[i]) * 1.2f : 1.0f;
        }
    }
    // Smooth light: each corner averages the open cells among the front cell, its two sides and its corner
    // cell (the front cell is open, or the face would be hidden).
    uint16_t level[9];
    bool even = true;
    if (light_cell != nullptr && face.dir < 4) {
        // Three runs of three levels along x, read as words (with the level after each run, which the volume
        // holds: its rows reach 14 cells past the chunk).
        const int32_t *light_off = off.light[face.dir];
        uint64_t run[3];
        memcpy(&run[0], light_cell + light_off[0], 8);
        memcpy(&run[1], light_cell + light_off[3], 8);
        memcpy(&run[2], light_cell + light_off[6], 8);
        constexpr uint64_t three = 0xFFFFFFFFFFFFull;
        const uint64_t first = (run[0] & 0xFFFFu) * 0x000100010001ull;
        even = ((run[0] ^ first) & three) == 0 && ((run[1] ^ first) & three) == 0 && ((run[2] ^ first) & three) == 0;
#pragma GCC unroll 3
        for (uint32_t b = 0; b < 3; ++b) {
            level[3 * b] = static_cast<uint16_t>(run[b]);
            level[3 * b + 1] = static_cast<uint16_t>(run[b] >> 16);
            level[3 * b + 2] = static_cast<uint16_t>(run[b] >> 32);
        }
    } else if (light_cell != nullptr) {
        const int32_t *light_off = off.light[face.dir];
#pragma GCC unroll 9
        for (uint32_t p = 0; p < 9; ++p) {
            level[p] = light_cell[light_off[p]];
        }
#pragma GCC unroll 8
        for (uint32_t p = 1; p < 9; ++p) {
            even = even && level[p] == level[0];
        }
    } else {
        memset(level, 0, sizeof level);
    }
    // Per corner: red, green, blue and the flags word (its bits) with the sky level.
    alignas(16) float light4[4][4];
    if (even) {
        // The average of equal levels is that level, whatever the count.
        const uint32_t v = level[0];
        const float *one = g_mesher_level_average.of[1];
        const uint32_t flags = face.flags | (v >> 12) << MESH_FLAG_SKY_SHIFT;
        float corner[4] = {one[v & 0xF], one[(v >> 4) & 0xF], one[(v >> 8) & 0xF], 0.0f};
        memcpy(&corner[3], &flags, 4);
        for (int i = 0; i < 4; ++i) {
            memcpy(light4[i], corner, sizeof corner);
        }
    } else {
        uint32_t spread[9];
#pragma GCC unroll 9
        for (uint32_t p = 0; p < 9; ++p) {
            spread[p] = _spread(level[p]) & (0u - ((open >> p) & 1u));
        }
        const uint32_t base = spread[4];
        const uint32_t sums[4] = {base + spread[3] + spread[1] + spread[0], base + spread[5] + spread[1] + spread[2],
                                  base + spread[3] + spread[7] + spread[6], base + spread[5] + spread[7] + spread[8]};
        const uint8_t *counts = count_table.of[open];
        for (int i = 0; i < 4; ++i) {
            const uint32_t q = face.quadrant[i];
            const uint32_t sum = sums[q];
            const uint32_t count = counts[q];
            const float *average = g_mesher_level_average.of[count];
            light4[i][0] = average[sum & 0xFF];
            light4[i][1] = average[(sum >> 16) & 0xFF];
            light4[i][2] = average[(sum >> 8) & 0xFF];
            const uint32_t flags = face.flags | static_cast<uint32_t>(_SKY_AVERAGE.of[count][sum >> 24])
                                                    << MESH_FLAG_SKY_SHIFT;
            memcpy(&light4[i][3], &flags, 4);
        }
    }
    _cube_quad(stream, face, emission, color_field, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
               shade, light4, ao[1] + ao[3] > ao[0] + ao[2]);
    return true;
}

// The flag bytes of a cell's six face neighbours, in face direction order, as the low six bytes of a word.
inline uint64_t _neighbour_bytes(const mesher_ctx_t *ctx, const uint8_t *cell) {
    const mesher_fast_offsets_t &off = ctx->fast_offsets;
    const int32_t step_y = off.gnx * off.gnz;
    const int32_t step_z = off.gnx;
    return static_cast<uint64_t>(cell[-step_y]) | static_cast<uint64_t>(cell[step_y]) << 8 |
           static_cast<uint64_t>(cell[-step_z]) << 16 | static_cast<uint64_t>(cell[step_z]) << 24 |
           static_cast<uint64_t>(cell[-1]) << 32 | static_cast<uint64_t>(cell[1]) << 40;
}

// Bit shift of each of the eight bytes of a word, gathered as bit i for byte i by one multiplication (each byte's bit
// lands in its own bit of the top byte, with no carries between them).
inline uint32_t _byte_bits(uint64_t bytes, uint32_t shift) {
    constexpr uint64_t lsb = 0x0101010101010101ull;
    constexpr uint64_t gather = 0x0102040810204080ull;
    return static_cast<uint32_t>((((bytes >> shift) & lsb) * gather) >> 56);
}

// Draws a full cube whose neighbours are each opaque or open (every face whole): 1 done, 0 when a neighbour of
// partial height or one that may keep displaced faces needs the general emitters, -1 when a stream cannot grow.
int _cube_emit(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cube_t *cube,
               const mesher_entry_t *entry, const uint8_t *cell, int32_t x, int32_t y, int32_t z, mesh_brick_t *brick) {
    // The six face neighbours as bits per direction: displacing, of partial height, open.
    const uint64_t n = _neighbour_bytes(ctx, cell);
    const uint32_t displaces = _byte_bits(n, 3);
    const uint32_t partial = _byte_bits(n, 1);
    const uint32_t open = ~_byte_bits(n, 0) & 0x3Fu;
    static_assert(CF_OPAQUE == 1 && CF_PARTIAL == 2 && CF_DISPLACES == 8, "the bit picks above");
    // Side faces (directions 2..5) against a neighbour of partial height are clipped: the general emitters.
    if ((displaces & cube->dirs) != 0 || (partial & cube->dirs & 0x3Cu) != 0) {
        return 0;
    }
    uint32_t visible = cube->faces_of_dirs[open & cube->dirs];
    if (visible == 0) {
        return 1;
    }
    mesh_stream_t *stream = &brick->streams[cube->slot];
    const uint16_t *light_cell = light != nullptr ? light->cells + mesher_light_index(x, y, z) : nullptr;
    while (visible != 0) {
        const mesher_cube_face_t &face = cube->faces[__builtin_ctz(visible)];
        visible &= visible - 1;
        if (!_cube_face(ctx, light_cell, cell, face, cube->shaded_ao, entry->emission, entry->color_field, x, y, z,
                        stream)) {
            return -1;
        }
    }
    return 1;
}

// Draws the layers of a stacked cell: 1 done, 0 when a neighbour may keep displaced faces, -1 when a stream
// cannot grow.
int _stack_emit(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_stack_t *stack,
                const mesher_entry_t *entry, const uint8_t *cell, int32_t x, int32_t y, int32_t z,
                mesh_brick_t *brick) {
    const mesher_fast_offsets_t &off = ctx->fast_offsets;
    static constexpr uint32_t faces_of[6] = {_at(0, -1, 0), _at(0, 1, 0),  _at(0, 0, -1),
                                             _at(0, 0, 1),  _at(-1, 0, 0), _at(1, 0, 0)};
    const uint64_t side_flags = _neighbour_bytes(ctx, cell);
    if (_byte_bits(side_flags, 3) != 0) {
        return 0;
    }
    const bool models = ctx->ambient_occlusion != 0;
    const uint8_t *heights = ctx->heights + (cell - ctx->grid);
    // The six face neighbours decide which faces are drawn; the whole 3 x 3 x 3 hood with its light is read
    // only once a face needs more than a full cube's face (many stacked cells draw none such).
    const uint16_t *light_cell = light != nullptr ? light->cells + mesher_light_index(x, y, z) : nullptr;
    _hood_t hood;
    bool hood_ready = false;
    auto hood_build = [&] {
    // Nine runs of three cells along x, each read as four (the grid reaches two cells past the brick along x,
    // the volume's rows 14), in increasing order so that each run overwrites the spill of the one before.
#pragma GCC unroll 9
        for (uint32_t r = 0; r < 9; ++r) {
            memcpy(&hood.flags[3 * r], cell + off.grid27[3 * r], 4);
        }
        if (models) {
#pragma GCC unroll 9
            for (uint32_t r = 0; r < 9; ++r) {
                memcpy(&hood.solid[3 * r], heights + off.grid27[3 * r], 4);
            }
        } else {
            for (uint32_t n = 0; n < 27; ++n) {
                hood.solid[n] = (hood.flags[n] & CF_MISSING) ? 16 : 0;
            }
        }
        if (light_cell != nullptr) {
#pragma GCC unroll 9
            for (uint32_t r = 0; r < 9; ++r) {
                memcpy(&hood.light[3 * r], light_cell + off.light27[3 * r], 8);
            }
        } else {
            memset(hood.light, 0, sizeof hood.light);
        }
        hood_ready = true;
    };
    // The light of each quadrant of a face direction's front plane, worked out once per direction: the layers of a
    // cell that show on one side share it.
    // Per direction and quadrant: red, green, blue and, in the fourth lane, the bits of the sky level << 24.
    alignas(16) float plane_light[6][4][4];
    uint32_t plane_ready = 0;
    const _counts_t &count_table = _counts();
    const _ao_by_sum_t &ao_table = _ao_by_sum();
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    const float fz = static_cast<float>(z);
    // The neighbours' solid heights in sixteenths (a missing cell counts as full): every height here is a whole number
    // of sixteenths, so the float rules of the solid-layer emitter are decided exactly on them.
    uint32_t beside[6];
    for (uint32_t d = 0; d < 6; ++d) {
        beside[d] = ((side_flags >> (8 * d)) & CF_MISSING) ? 16u : heights[off.grid27[faces_of[d]]];
    }
    for (uint32_t l = 0; l < stack->count; ++l) {
        const mesher_stack_layer_t &layer = stack->layers[l];
        const mesher_cube_t *cube = &ctx->cubes[layer.cube];
        mesh_stream_t *stream = &brick->streams[cube->slot];
        const float layer_bottom = static_cast<float>(layer.bottom) / 16.0f;
        const float layer_top = static_cast<float>(layer.top) / 16.0f;
        // The directions whose face is drawn: a top or bottom face unless a solid layer of the cell covers it or it
        // lies on the cell's boundary against a full neighbour; a side face unless the neighbour's solid height
        // reaches the layer's top (it is clipped from below by that height).
        uint32_t drawn = 0;
        if (!layer.skip_down && !(layer.bottom == 0 && beside[0] >= 16)) {
            drawn |= 1u;
        }
        if (!layer.skip_up && !(layer.top == 16 && beside[1] >= 16)) {
            drawn |= 2u;
        }
#pragma GCC unroll 4
        for (uint32_t d = 2; d < 6; ++d) {
            drawn |= (std::max<uint32_t>(beside[d], layer.bottom) < layer.top ? 1u : 0u) << d;
        }
        uint32_t faces = cube->faces_of_dirs[drawn & cube->dirs];
        while (faces != 0) {
            const mesher_cube_face_t &cf = cube->faces[__builtin_ctz(faces)];
            faces &= faces - 1;
            const baked_face_t &face = *cf.face;
            float bottom = layer_bottom;
            int32_t bottom16 = layer.bottom;
            if (cf.dir >= 2) {
                bottom16 = static_cast<int32_t>(std::max<uint32_t>(beside[cf.dir], layer.bottom));
                bottom = static_cast<float>(bottom16) / 16.0f;
            } else if (cf.dir == 1 ? layer.top == 16 : layer.bottom == 0) {
                // A face on the cell's own top or bottom: exactly a full cube's face.
                if (!_cube_face(ctx, light_cell, cell, cf, cube->shaded_ao, layer.emission, entry->color_field, x, y, z,
                                stream)) {
                    return -1;
                }
                continue;
            }
            if (!mesher_stream_room(stream, 4, 6)) {
                return -1;
            }
            if (!hood_ready) {
                hood_build();
            }
            // The face's direction as a constant, so that its axes and its occlusion rule fold into the code.
            auto emit = [&](auto dir_c) {
                // The front plane: the cell the face looks at and the cells beside it along the tangent axes, and
                // the light of each quadrant's corner from the open ones among them (without a light volume the
                // plane reads all 0, and so does every corner).
                constexpr uint32_t dir = decltype(dir_c)::value;
                float(&quad_rgb)[4][4] = plane_light[dir];
                uint32_t quad_sky[4];
                if (!((plane_ready >> dir) & 1u)) {
                    plane_ready |= 1u << dir;
                    uint16_t level[9];
                    uint32_t open = 0;
#pragma GCC unroll 9
                    for (uint32_t p = 0; p < 9; ++p) {
                        const uint32_t at = _PLANE27.of[dir][p];
                        level[p] = hood.light[at];
                        open |= (hood.flags[at] & CF_OPAQUE) ? 0u : 1u << p;
                    }
                    bool even = true;
                    for (uint32_t p = 1; p < 9; ++p) {
                        even = even && level[p] == level[0];
                    }
                    if (even) {
                        // The average of equal levels is that level, whatever the count; so is the front cell's.
                        const float *one = g_mesher_level_average.of[1];
                        const uint32_t v = level[0];
                        for (uint32_t q = 0; q < 4; ++q) {
                            quad_rgb[q][0] = one[v & 0xF];
                            quad_rgb[q][1] = one[(v >> 4) & 0xF];
                            quad_rgb[q][2] = one[(v >> 8) & 0xF];
                            quad_sky[q] = v >> 12;
                        }
                    } else {
                        uint32_t spread[9];
                        for (uint32_t p = 0; p < 9; ++p) {
                            spread[p] = _spread(level[p]) & (0u - ((open >> p) & 1u));
                        }
                        const uint32_t sums[4] = {spread[4] + spread[3] + spread[1] + spread[0],
                                                  spread[4] + spread[5] + spread[1] + spread[2],
                                                  spread[4] + spread[3] + spread[7] + spread[6],
                                                  spread[4] + spread[5] + spread[7] + spread[8]};
                        const uint16_t front_level = level[4];
                        for (uint32_t q = 0; q < 4; ++q) {
                            const uint32_t count = count_table.of[open][q];
                            if (count == 0) {
                                // Every cell the corner averages is opaque: the front cell alone, whatever it
                                // holds.
                                const float *one = g_mesher_level_average.of[1];
                                quad_rgb[q][0] = one[front_level & 0xF];
                                quad_rgb[q][1] = one[(front_level >> 4) & 0xF];
                                quad_rgb[q][2] = one[(front_level >> 8) & 0xF];
                                quad_sky[q] = front_level >> 12u;
                            } else {
                                const uint32_t sum = sums[q];
                                const float *average = g_mesher_level_average.of[count];
                                quad_rgb[q][0] = average[sum & 0xFF];
                                quad_rgb[q][1] = average[(sum >> 16) & 0xFF];
                                quad_rgb[q][2] = average[(sum >> 8) & 0xFF];
                                quad_sky[q] = _SKY_AVERAGE.of[count][sum >> 24];
                            }
                        }
                    }
                    for (uint32_t q = 0; q < 4; ++q) {
                        const uint32_t bits = quad_sky[q] << MESH_FLAG_SKY_SHIFT;
                        memcpy(&quad_rgb[q][3], &bits, 4);
                    }
                }
                // Each corner's values first, then the four vertices in whole 16-byte pieces. A unit-cube face's
                // corner lies at the layer's top or at its (clipped) bottom, so its height, the quadrant of the front
                // plane it averages and its occlusion follow from that alone.
                constexpr uint32_t y_bit = dir < 2 ? 0u : (dir < 4 ? 2u : 1u); // the quadrant bit along y
                float ao[4];
                float shade[4];
                float ys[4];
                alignas(16) float light4[4][4];
                for (int i = 0; i < 4; ++i) {
                    const bool up = face.corners[i][1] > 0.5f;
                    const int32_t h16 = up ? static_cast<int32_t>(layer.top) : bottom16;
                    ys[i] = up ? layer_top : bottom;
                    uint32_t q = cf.quadrant[i];
                    if constexpr (y_bit != 0) {
                        q = (q & ~y_bit) | (h16 > 8 ? y_bit : 0u);
                    }
                    memcpy(light4[i], plane_light[dir][q], sizeof light4[i]);
                    const uint32_t sum = _face_ao<dir>(hood.solid, (q & 1u) != 0, (q & 2u) != 0, h16);
                    ao[i] = ao_table.ao[sum];
                    shade[i] = cube->shaded_ao ? ao_table.shade[sum] : 1.0f;
                }
                if (bottom > layer_bottom + MESH_EPS) {
                    // The lower corners of a face clipped from below take light from the corners above them.
                    const float s = std::fmin(1.0f, (bottom - layer_bottom) / (layer_top - layer_bottom));
                    for (int i = 0; i < 4; ++i) {
                        const int j = cf.above[i];
                        if (j < 0) {
                            continue;
                        }
                        for (int c = 0; c < 3; ++c) {
                            const float own = light4[i][c];
                            light4[i][c] = own + (light4[j][c] - own) * s;
                        }
                    }
                }
                const uint32_t base = stream->vertex_count;
                block_vertex_t *out = stream->vertices + base;
#if defined(__SSE2__)
                // -0.0 leaves the u in the fourth lane exactly as it is.
                const __m128 cell_pos = _mm_set_ps(-0.0f, fz, fy, fx);
                const __m128 y_lane = _mm_castsi128_ps(_mm_set_epi32(0, 0, -1, 0));
                const __m128 common =
                    _mm_castsi128_ps(_mm_set_epi32(static_cast<int>(entry->color_field),
                                                   static_cast<int>(layer.emission), static_cast<int>(face.layer), 0));
                const __m128 flags = _mm_castsi128_ps(_mm_set_epi32(static_cast<int>(cf.flags), 0, 0, 0));
                for (int i = 0; i < 4; ++i) {
                    float *v = reinterpret_cast<float *>(out + i);
                    const __m128 corner = _mm_loadu_ps(cf.v0[i]);
                    const __m128 at = _mm_or_ps(_mm_andnot_ps(y_lane, corner), _mm_and_ps(y_lane, _mm_set1_ps(ys[i])));
                    _mm_storeu_ps(v, _mm_add_ps(at, cell_pos));
                    __m128 second = _mm_loadu_ps(cf.v1[i]);
                    if constexpr (dir >= 2) {
                        second = _mm_move_ss(second, _mm_set_ss(cf.vmax - ys[i] * (cf.vmax - cf.vmin)));
                    }
                    _mm_storeu_ps(v + 4, second);
                    _mm_storeu_ps(v + 8, _mm_move_ss(common, _mm_load_ss(&shade[i])));
                    _mm_storeu_ps(v + 12, _mm_or_ps(_mm_loadu_ps(light4[i]), flags));
                }
#else
                for (int i = 0; i < 4; ++i) {
                    const float v = dir < 2 ? face.uvs[i][1] : cf.vmax - ys[i] * (cf.vmax - cf.vmin);
                    uint32_t sky_bits;
                    memcpy(&sky_bits, &light4[i][3], 4);
                    _vertex_store(out + i, fx + face.corners[i][0], fy + ys[i], fz + face.corners[i][2], face.uvs[i][0],
                                  v, face.normal, shade[i], face.layer, layer.emission, entry->color_field, light4[i],
                                  cf.flags | sky_bits);
                }
#endif
                stream->vertex_count = base + 4;
                _indices_push(stream, base, ao[1] + ao[3] > ao[0] + ao[2]);
            };
            switch (cf.dir) {
            case 0:
                emit(std::integral_constant<uint32_t, 0>{});
                break;
            case 1:
                emit(std::integral_constant<uint32_t, 1>{});
                break;
            case 2:
                emit(std::integral_constant<uint32_t, 2>{});
                break;
            case 3:
                emit(std::integral_constant<uint32_t, 3>{});
                break;
            case 4:
                emit(std::integral_constant<uint32_t, 4>{});
                break;
            default:
                emit(std::integral_constant<uint32_t, 5>{});
                break;
            }
        }
    }
    return 1;
}

} // namespace

void mesher_fast_prepare(const mesher_ctx_t *ctx) {
    if (ctx->fast_offsets.gnx != ctx->gnx || ctx->fast_offsets.gnz != ctx->gnz) {
        _offsets_prepare(ctx);
    }
}

int mesher_fast_emit(const mesher_ctx_t *ctx, const light_volume_t *light, mesher_entry_t *entry, const uint8_t *cell,
                     int32_t x, int32_t y, int32_t z, mesh_brick_t *brick) {
    if (entry->fast == MESHER_FAST_UNKNOWN) {
        _classify(ctx, entry);
    }
    if (entry->fast == MESHER_FAST_CUBE) {
        return _cube_emit(ctx, light, &ctx->cubes[entry->fast_index], entry, cell, x, y, z, brick);
    }
    if (entry->fast == MESHER_FAST_STACK) {
        return _stack_emit(ctx, light, &ctx->stacks[entry->fast_index], entry, cell, x, y, z, brick);
    }
    return 0;
}
