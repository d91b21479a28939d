// Ambient occlusion and smooth vertex light of solid and shape faces. The occlusion is continuous: a
// neighbour contributes the fraction by which its opaque solid height rises above the vertex, so layers of a
// sixteenth of a cell shade their neighbours smoothly.
#include "render/mesher_internal.h"

#include <algorithm>
#include <cmath>

namespace {

// Computes two values for a face vertex: an ambient-occlusion factor and a smoothed light colour
// with its sky level. Both start by reducing the face normal to a dominant axis with two tangent
// axes, then look at cells around the vertex along those axes. Occlusion combines two side
// neighbours and a diagonal one, measured by solid height or, for a face lying inside its cell, by
// reach along the face axis. Light works in two steps: a gather stores the 3 x 3 cells in front of
// a face, and a vertex step averages the four that touch one corner.
float _clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// The face frame of a vertex: normal axis m with sign s, tangent axes t1 and t2 with the corner's signs.
struct _frame_t {
    int m;
    int s;
    int t1;
    int t2;
    int sg1;
    int sg2;
};

// The largest normal component picks the axis, with ties going to x, then y. On x faces t1 is the
// vertical axis and on z faces t2 is, which later code relies on to find the vertical side. The
// corner k (0..1 per axis) gives the tangent signs: above 0.5 points to the high side.
_frame_t _frame_of(const float normal[3], const float k[3]) {
    _frame_t f;
    const float ax = std::fabs(normal[0]);
    const float ay = std::fabs(normal[1]);
    const float az = std::fabs(normal[2]);
    f.m = (ax >= ay && ax >= az) ? 0 : (ay >= az ? 1 : 2);
    f.s = normal[f.m] > 0.0f ? 1 : -1;
    f.t1 = f.m == 0 ? 1 : 0;
    f.t2 = f.m == 2 ? 1 : 2;
    f.sg1 = k[f.t1] > 0.5f ? 1 : -1;
    f.sg2 = k[f.t2] > 0.5f ? 1 : -1;
    return f;
}

struct _cell_t {
    int32_t v[3];
};

// Moves a cell along up to three axes; an axis of -1 means that step is unused.
_cell_t _offset(int32_t x, int32_t y, int32_t z, int a0, int d0, int a1 = -1, int d1 = 0, int a2 = -1, int d2 = 0) {
    _cell_t c{{x, y, z}};
    c.v[a0] += d0;
    if (a1 >= 0) {
        c.v[a1] += d1;
    }
    if (a2 >= 0) {
        c.v[a2] += d2;
    }
    return c;
}

// Neighbour rule: the occlusion of the cell at offset d from the vertex's cell.
inline __attribute__((always_inline)) float _ao_occlusion(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z,
                                                          const int32_t d[3], float h, bool lid, bool models) {
    int32_t row = y;
    // A downward neighbour of a vertex on the cell floor, or an upward one of a vertex at the cell
    // top, lies in the next row. For a height in between, the neighbour that can reach the vertex
    // is still in this row.
    if (d[1] < 0 && h <= MESH_EPS) {
        row = y - 1;
    } else if (d[1] > 0 && h >= MESH_FULL) {
        row = y + 1;
    }
    const int32_t nx = x + d[0];
    const int32_t nz = z + d[2];
    const float o = mesher_solid_def_at(ctx, nx, row, nz, models);
    // In the next row the vertex sits at that cell's boundary, so its solid height counts as it
    // is, without subtracting h.
    if (row != y) {
        return _clamp01(o);
    }
    if (d[1] < 0) {
        // Looking down, the gap between vertex and neighbour top lightens the result: h 0.75 over
        // o 0.5 gives 0.75, and o at or above h gives 1.
        return _clamp01(1.0f - (h - o));
    }
    if (d[1] == 0 && lid) {
        if (h >= MESH_FULL) {
            return _clamp01(o);
        }
        // Beside an upper vertex below the cell top, a neighbour that reaches the vertex height
        // occludes fully. A lower one falls through and gives 0.
        if (o >= h - MESH_EPS) {
            return 1.0f;
        }
    }
    float r = o - h;
    // A full neighbour continues into the cell above it: with h 0.5, o 1 and 0.25 above, the
    // result is 0.5 + 0.25 = 0.75.
    if (o >= MESH_FULL) {
        r += mesher_solid_def_at(ctx, nx, row + 1, nz, models);
    }
    return _clamp01(r);
}

// Reach of opaque matter in a cell along an axis, from the cell's low end or its high end.
float _opaque_axis_reach(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, int axis, bool from_high,
                         bool models) {
    const uint8_t f = mesher_flags_at(ctx, x, y, z);
    if (f & CF_MISSING) {
        return 1.0f;
    }
    if (!models) {
        return 0.0f;
    }
    const mesher_entry_t *e = mesher_entry_at(ctx, x, y, z);
    // A cell filled from its low end to the top blocks along whichever axis is asked, so this test
    // must precede the layer-axis test.
    if (e->reach_low >= MESH_FULL) {
        return 1.0f;
    }
    // layer_axis has its own numbering: 0 is y, 1 is x, anything else z. Layers stacked along a
    // different axis than the one asked count as no reach.
    if (axis != (e->layer_axis == 0 ? 1 : (e->layer_axis == 1 ? 0 : 2))) {
        return 0.0f;
    }
    return from_high ? e->reach_high : e->reach_low;
}

// Lid rule: the neighbour beside the cell, measured along the face axis against the lid height.
float _ao_lid_occlusion(const mesher_ctx_t *ctx, const _cell_t &n, float lid, const _frame_t &fr, bool models) {
    const bool from_high = fr.s < 0;
    float r = _opaque_axis_reach(ctx, n.v[0], n.v[1], n.v[2], fr.m, from_high, models);
    // For a face toward the negative side, both reach and lid are measured from the high end. With
    // lid 0.75 the face is 0.25 from that end, so a reach of 0.5 gives an occlusion of 0.25.
    float occ = fr.s > 0 ? r - lid : r - (1.0f - lid);
    // A full neighbour may continue past the cell boundary, so the next cell in the face direction
    // adds its own reach before the clamp.
    if (r >= MESH_FULL) {
        _cell_t beyond = n;
        beyond.v[fr.m] += fr.s;
        occ += _opaque_axis_reach(ctx, beyond.v[0], beyond.v[1], beyond.v[2], fr.m, from_high, models);
    }
    return _clamp01(occ);
}

} // namespace

float mesher_vertex_ao(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, const float normal[3],
                       const float k[3], float h, float lid, bool models_visible) {
    const _frame_t fr = _frame_of(normal, k);
    h = _clamp01(h);
    float o1;
    float o2;
    float oc;
    // A negative lid means none. A lid on the cell boundary toward which the face looks also takes
    // the ordinary path, since its occluders are then in the next cell rather than beside this
    // one.
    const bool lid_inside = lid >= 0.0f && (fr.s > 0 ? lid < MESH_FULL : lid > MESH_EPS);
    if (fr.m != 1 && lid_inside) {
        o1 = _ao_lid_occlusion(ctx, _offset(x, y, z, fr.t1, fr.sg1), lid, fr, models_visible);
        o2 = _ao_lid_occlusion(ctx, _offset(x, y, z, fr.t2, fr.sg2), lid, fr, models_visible);
        oc = _ao_lid_occlusion(ctx, _offset(x, y, z, fr.t1, fr.sg1, fr.t2, fr.sg2), lid, fr, models_visible);
    } else {
        const bool upper = k[1] > 0.5f;
        const bool lid_flag = fr.m != 1 && upper;
        int32_t d1[3] = {0, 0, 0};
        int32_t d2[3] = {0, 0, 0};
        int32_t dc[3] = {0, 0, 0};
        d1[fr.m] = d2[fr.m] = dc[fr.m] = fr.s;
        d1[fr.t1] = dc[fr.t1] = fr.sg1;
        d2[fr.t2] = dc[fr.t2] = fr.sg2;
        o1 = _ao_occlusion(ctx, x, y, z, d1, h, lid_flag, models_visible);
        o2 = _ao_occlusion(ctx, x, y, z, d2, h, lid_flag, models_visible);
        oc = _ao_occlusion(ctx, x, y, z, dc, h, lid_flag, models_visible);
        if (fr.m != 1 && upper && h >= MESH_FULL) {
            // The cell in front of the face at the vertex's own height may rise higher than the side above.
            _cell_t front = _offset(x, y, z, fr.m, fr.s);
            const float r = mesher_solid_def_at(ctx, front.v[0], front.v[1], front.v[2], models_visible);
            // The vertical tangent is t1 on x faces and t2 on z faces; these references let the
            // exchange below serve both.
            float &y_side = fr.t1 == 1 ? o1 : o2;
            float &other = fr.t1 == 1 ? o2 : o1;
            if (r > y_side) {
                // Once the front cell stands in for the vertical side, the old diagonal becomes
                // the other side and the old side becomes the diagonal. The former value must be
                // saved before it is overwritten.
                const float former_other = other;
                y_side = r;
                other = oc;
                oc = former_other;
            }
        }
    }
    // Two occluded sides hide the diagonal, so their product sets a floor for it: sides of 1 and 1
    // give light 0 whatever oc is, and 0.5 and 0.5 with oc 0 give 3 - 1.25 = 1.75. With terms in
    // 0..1 the light stays in 0..3.
    const float light = 3.0f - (std::max(oc, o1 * o2) + o1 + o2);
    return mesher_ao_curve(light);
}

void mesher_face_light_gather(const mesher_ctx_t *ctx, const light_volume_t *light, int32_t x, int32_t y, int32_t z,
                              const float normal[3], mesher_face_light_t *out) {
    // The corner affects just the tangent signs, which the gather ignores, so one result serves
    // any corner of the face.
    const float k[3] = {0.0f, 0.0f, 0.0f};
    const _frame_t fr = _frame_of(normal, k);
    out->t1 = fr.t1;
    out->t2 = fr.t2;
    out->lit = light != nullptr;
    // open and value stay unwritten here; the vertex step must check lit before reading them.
    if (light == nullptr) {
        return;
    }
    int32_t front[3] = {x, y, z};
    front[fr.m] += fr.s;
    const bool volume_grid = ctx->gx0 == -LIGHT_MARGIN && ctx->gy0 == -LIGHT_MARGIN && ctx->gz0 == -LIGHT_MARGIN &&
                             ctx->gnx == LIGHT_DIM && ctx->gny == LIGHT_DIM && ctx->gnz == LIGHT_DIM;
    int32_t lo[3] = {front[0], front[1], front[2]};
    int32_t hi[3] = {front[0], front[1], front[2]};
    lo[fr.t1] -= 1;
    lo[fr.t2] -= 1;
    hi[fr.t1] += 1;
    hi[fr.t2] += 1;
    // Testing two opposite corners of the 3 x 3 patch is enough to prove that the whole patch lies
    // inside the volume.
    if (volume_grid && mesher_light_inside(lo[0], lo[1], lo[2]) && mesher_light_inside(hi[0], hi[1], hi[2])) {
        // The flag grid and the volume share their indexing.
        static constexpr int32_t stride[3] = {1, 8464, 92};
        // Signed, because steps toward the low side are negative: on an upward face a = 0, b = 2
        // gives centre - 1 + 92.
        const int32_t centre = static_cast<int32_t>(mesher_light_index(front[0], front[1], front[2]));
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                const uint32_t i = static_cast<uint32_t>(centre + (a - 1) * stride[fr.t1] + (b - 1) * stride[fr.t2]);
                out->open[a][b] = !(ctx->grid[i] & CF_OPAQUE);
                out->value[a][b] = light->cells[i];
            }
        }
        return;
    }
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            int32_t c[3] = {front[0], front[1], front[2]};
            c[fr.t1] += a - 1;
            c[fr.t2] += b - 1;
            out->open[a][b] = !(mesher_flags_at(ctx, c[0], c[1], c[2]) & CF_OPAQUE);
            // A cell outside the volume reads as dark but may still be open, in which case it
            // pulls the average down.
            out->value[a][b] =
                mesher_light_inside(c[0], c[1], c[2]) ? light->cells[mesher_light_index(c[0], c[1], c[2])] : 0;
        }
    }
}

uint32_t mesher_face_light_vertex(const mesher_face_light_t *face, const float k[3], float out_rgb[3]) {
    out_rgb[0] = out_rgb[1] = out_rgb[2] = 0.0f;
    if (!face->lit) {
        return 0;
    }
    // Index 1 is the middle of the patch, so the corner selects the front cell, its two side
    // neighbours and the diagonal between them.
    const int a = k[face->t1] > 0.5f ? 2 : 0;
    const int b = k[face->t2] > 0.5f ? 2 : 0;
    // Opaque cells and cells of chunks that are not loaded count nothing.
    const uint64_t v0 = face->open[1][1] ? face->value[1][1] : 0u;
    const uint64_t v1 = face->open[a][1] ? face->value[a][1] : 0u;
    const uint64_t v2 = face->open[1][b] ? face->value[1][b] : 0u;
    const uint64_t v3 = face->open[a][b] ? face->value[a][b] : 0u;
    const uint32_t count = face->open[1][1] + face->open[a][1] + face->open[1][b] + face->open[a][b];
    // With the four cells opaque there is nothing to average, so the front cell's stored light is
    // used unaveraged; this also avoids dividing by zero below.
    if (count == 0) {
        const uint32_t v = face->value[1][1];
        out_rgb[0] = g_mesher_level_average.of[1][v & 0xF];
        out_rgb[1] = g_mesher_level_average.of[1][(v >> 4) & 0xF];
        out_rgb[2] = g_mesher_level_average.of[1][(v >> 8) & 0xF];
        return v >> 12;
    }
    // The four nibbles spread 16 bits apart, so one addition sums every channel.
    auto spread = [](uint64_t v) {
        return (v & 0xF) | ((v >> 4) & 0xF) << 16 | ((v >> 8) & 0xF) << 32 | ((v >> 12) & 0xF) << 48;
    };
    // Four levels of at most 15 sum to 60, so no channel carries into the next.
    const uint64_t sum = spread(v0) + spread(v1) + spread(v2) + spread(v3);
    const float *average = g_mesher_level_average.of[count];
    out_rgb[0] = average[sum & 0xFFFF];
    out_rgb[1] = average[(sum >> 16) & 0xFFFF];
    out_rgb[2] = average[(sum >> 32) & 0xFFFF];
    const uint32_t sky = static_cast<uint32_t>(sum >> 48);
    // Rounds to the nearest level, halves upward: a sum of 22 over 4 cells gives 24 / 4 = 6.
    return (sky + count / 2) / count;
}

// Gathers the whole patch for a single vertex. For several corners of the same face, gathering
// once and calling mesher_face_light_vertex per corner gives the same values with fewer cell
// reads.
uint32_t mesher_vertex_light(const mesher_ctx_t *ctx, const light_volume_t *light, int32_t x, int32_t y, int32_t z,
                             const float normal[3], const float k[3], float out_rgb[3]) {
    mesher_face_light_t face;
    mesher_face_light_gather(ctx, light, x, y, z, normal, &face);
    return mesher_face_light_vertex(&face, k, out_rgb);
}
