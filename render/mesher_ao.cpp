// Ambient occlusion and smooth vertex light of solid and shape faces. The occlusion is continuous: a
// neighbour contributes the fraction by which its opaque solid height rises above the vertex, so layers of a
// sixteenth of a cell shade their neighbours smoothly.
#include "render/mesher_internal.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float _AO_CURVE[4] = {0.35f, 0.55f, 0.75f, 1.0f};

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
float _ao_occlusion(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, const int32_t d[3], float h, bool lid,
                    bool models) {
    int32_t row = y;
    if (d[1] < 0 && h <= MESH_EPS) {
        row = y - 1;
    } else if (d[1] > 0 && h >= MESH_FULL) {
        row = y + 1;
    }
    const int32_t nx = x + d[0];
    const int32_t nz = z + d[2];
    const float o = mesher_solid_def_at(ctx, nx, row, nz, models);
    if (row != y) {
        return _clamp01(o);
    }
    if (d[1] < 0) {
        return _clamp01(1.0f - (h - o));
    }
    if (d[1] == 0 && lid) {
        if (h >= MESH_FULL) {
            return _clamp01(o);
        }
        if (o >= h - MESH_EPS) {
            return 1.0f;
        }
    }
    float r = o - h;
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
    if (e->reach_low >= MESH_FULL) {
        return 1.0f;
    }
    if (axis != (e->layer_axis == 0 ? 1 : (e->layer_axis == 1 ? 0 : 2))) {
        return 0.0f;
    }
    return from_high ? e->reach_high : e->reach_low;
}

// Lid rule: the neighbour beside the cell, measured along the face axis against the lid height.
float _ao_lid_occlusion(const mesher_ctx_t *ctx, const _cell_t &n, float lid, const _frame_t &fr, bool models) {
    const bool from_high = fr.s < 0;
    float r = _opaque_axis_reach(ctx, n.v[0], n.v[1], n.v[2], fr.m, from_high, models);
    float occ = fr.s > 0 ? r - lid : r - (1.0f - lid);
    if (r >= MESH_FULL) {
        _cell_t beyond = n;
        beyond.v[fr.m] += fr.s;
        occ += _opaque_axis_reach(ctx, beyond.v[0], beyond.v[1], beyond.v[2], fr.m, from_high, models);
    }
    return _clamp01(occ);
}

} // namespace

float mesher_ao_curve(float light) {
    if (light <= 0.0f) {
        return _AO_CURVE[0];
    }
    if (light >= 3.0f) {
        return _AO_CURVE[3];
    }
    const int i = static_cast<int>(light);
    const float f = light - static_cast<float>(i);
    return _AO_CURVE[i] + (_AO_CURVE[i + 1] - _AO_CURVE[i]) * f;
}

float mesher_vertex_ao(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, const float normal[3],
                       const float k[3], float h, float lid, bool models_visible) {
    const _frame_t fr = _frame_of(normal, k);
    h = _clamp01(h);
    float o1;
    float o2;
    float oc;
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
            float &y_side = fr.t1 == 1 ? o1 : o2;
            float &other = fr.t1 == 1 ? o2 : o1;
            if (r > y_side) {
                const float former_other = other;
                y_side = r;
                other = oc;
                oc = former_other;
            }
        }
    }
    const float light = 3.0f - (std::max(oc, o1 * o2) + o1 + o2);
    return mesher_ao_curve(light);
}

uint32_t mesher_vertex_light(const mesher_ctx_t *ctx, const light_volume_t *light, int32_t x, int32_t y, int32_t z,
                             const float normal[3], const float k[3], float out_rgb[3]) {
    out_rgb[0] = out_rgb[1] = out_rgb[2] = 0.0f;
    if (light == nullptr) {
        return 0;
    }
    const _frame_t fr = _frame_of(normal, k);
    const _cell_t samples[4] = {
        _offset(x, y, z, fr.m, fr.s),
        _offset(x, y, z, fr.m, fr.s, fr.t1, fr.sg1),
        _offset(x, y, z, fr.m, fr.s, fr.t2, fr.sg2),
        _offset(x, y, z, fr.m, fr.s, fr.t1, fr.sg1),
    };
    _cell_t all[4] = {samples[0], samples[1], samples[2], samples[3]};
    all[3].v[fr.t2] += fr.sg2;
    uint32_t sum[3] = {0, 0, 0};
    uint32_t sky = 0;
    uint32_t count = 0;
    for (const _cell_t &c : all) {
        if (mesher_flags_at(ctx, c.v[0], c.v[1], c.v[2]) & CF_OPAQUE) {
            continue; // opaque, or in a chunk that is not loaded
        }
        const uint32_t rgb = mesher_bl_sample_local(light, c.v[0], c.v[1], c.v[2]);
        sum[0] += rgb & 0xFF;
        sum[1] += (rgb >> 8) & 0xFF;
        sum[2] += (rgb >> 16) & 0xFF;
        sky += mesher_sky_sample_local(light, c.v[0], c.v[1], c.v[2]);
        ++count;
    }
    if (count > 0) {
        for (int c = 0; c < 3; ++c) {
            out_rgb[c] = static_cast<float>(sum[c]) / (255.0f * static_cast<float>(count));
        }
        return (sky + count / 2) / count;
    }
    const _cell_t &front = all[0];
    const uint32_t rgb = mesher_bl_sample_local(light, front.v[0], front.v[1], front.v[2]);
    out_rgb[0] = static_cast<float>(rgb & 0xFF) / 255.0f;
    out_rgb[1] = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
    out_rgb[2] = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
    return mesher_sky_sample_local(light, front.v[0], front.v[1], front.v[2]);
}
