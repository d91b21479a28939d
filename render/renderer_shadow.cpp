// Sun shadow cascades: the extents of the far and near cascades, their texel-snapped light matrices, the buried
// geometry rule and the merging of visible bricks into indexed draws.
#include "render/renderer_terrain_internal.h"

#include <cmath>
#include <cstring>

namespace {

// Does the arithmetic behind the sun shadows and the frame setup without making a graphics call. A
// quality level, clamped to 0 to 3, picks the map size and coverage; _shadow_cascades turns those
// into two boxes, and _shadow_light_matrix turns one box into a clip transform. _brick_runs_merge
// reduces a visibility mask to index ranges, and _frame_block_shadow writes the shadow figures at
// fixed byte offsets. Nothing is kept between calls: results are returned or go to the caller's
// buffers.
inline int32_t _quality_clamp(int32_t quality) {
    return quality < 0 ? 0 : (quality > 3 ? 3 : quality);
}

// A vector no longer than 1e-8 is left as it is, which avoids dividing by zero but means the
// result is then not a unit vector.
inline void _normalise(double v[3]) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 1e-8) {
        v[0] /= length;
        v[1] /= length;
        v[2] /= length;
    }
}

inline void _cross(const double a[3], const double b[3], double out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

inline double _dot(const double a[3], const double b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

} // namespace

// Level 0 gives a single texel instead of zero, so the size can still be used as a divisor.
uint32_t _shadow_map_size(int32_t quality) {
    static const uint32_t sizes[4] = {1, 1024, 2048, 4096};
    return sizes[_quality_clamp(quality)];
}

float _shadow_coverage(int32_t quality) {
    static const float coverage[4] = {1.0f, 0.5f, 0.75f, 1.0f};
    return coverage[_quality_clamp(quality)];
}

// With render distance 2 and quality 2 the far extent is 192 * 0.75 = 144 and its depth 576, on a
// 2048 map. With near_off set, the near fields keep the zeros from the memset.
void _shadow_cascades(int32_t render_distance, int32_t quality, uint8_t near_off, r_shadow_cascades_t *out) {
    memset(out, 0, sizeof *out);
    const float base = render_distance <= 1 ? 128.0f : 192.0f;
    const float covered = base * _shadow_coverage(quality);
    const uint32_t size = _shadow_map_size(quality);
    out->far_cascade.extent = covered;
    out->far_cascade.depth = 4.0f * covered;
    out->far_cascade.resolution = size;
    if (near_off) {
        return;
    }
    const uint32_t near_size = size < 2048 ? size : 2048;
    // A half extent of 0.015 per texel keeps a near texel at most 0.03 units wide. For a 2048 map
    // the bound is 30.72, which wins over 144 / 2 = 72.
    const float texel_bound = static_cast<float>(near_size) * 0.015f;
    out->near_on = 1;
    out->near_cascade.extent = covered / 2.0f < texel_bound ? covered / 2.0f : texel_bound;
    out->near_cascade.depth = 4.0f * covered;
    out->near_cascade.resolution = near_size;
}

void _shadow_light_matrix(const float sun[3], const float camera[3], float extent, float depth, uint32_t resolution,
                          float out[16]) {
    double s[3] = {sun[0], sun[1], sun[2]};
    _normalise(s);
    const double cam[3] = {camera[0], camera[1], camera[2]};
    // The eye sits half the depth towards the sun, so casters on both sides of the camera fall
    // inside the box.
    const double eye[3] = {cam[0] + s[0] * depth / 2.0, cam[1] + s[1] * depth / 2.0, cam[2] + s[2] * depth / 2.0};
    double f[3] = {cam[0] - eye[0], cam[1] - eye[1], cam[2] - eye[2]};
    _normalise(f);
    // With the sun almost vertical, the y axis is nearly parallel to f and their cross product
    // would vanish, so the x axis serves as up instead.
    const double up[3] = {s[1] > 0.99 || s[1] < -0.99 ? 1.0 : 0.0, s[1] > 0.99 || s[1] < -0.99 ? 0.0 : 1.0, 0.0};
    double side[3];
    _cross(f, up, side);
    _normalise(side);
    double u[3];
    _cross(side, f, u);

    // View rows: side, up', -f; translation -side.eye, -up'.eye, f.eye.
    double tx = -_dot(side, eye);
    double ty = -_dot(u, eye);
    const double tz = _dot(f, eye);
    if (resolution > 1 && extent > 0.0f) {
        const double texel = 2.0 * extent / resolution;
        // Snapping the translation to whole texels stops shadow edges crawling as the camera moves
        // under a fixed sun. With extent 144 and 2048 texels a texel is 0.140625, so tx = 10
        // becomes 71 texels, or 9.984375.
        tx = std::floor(tx / texel) * texel;
        ty = std::floor(ty / texel) * texel;
    }
    // Orthographic box [-E, E] in x and y; view z 0 (the eye) to -D (the far end) becomes depth 0 to 1.
    const double sx = extent > 0.0f ? 1.0 / extent : 1.0;
    // The negative sz cancels the minus signs in the third row, so a point p gets dot(f, p - eye)
    // / depth; the camera lands at 0.5.
    const double sz = depth > 0.0f ? -1.0 / depth : -1.0;
    const double rows[3][4] = {
        {side[0] * sx, side[1] * sx, side[2] * sx, tx * sx},
        {u[0] * sx, u[1] * sx, u[2] * sx, ty * sx},
        {-f[0] * sz, -f[1] * sz, -f[2] * sz, tz * sz},
    };
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 3; ++i) {
            // Stored column by column: the translation ends up in out[12] to out[14].
            out[4 * j + i] = static_cast<float>(rows[i][j]);
        }
        out[4 * j + 3] = j == 3 ? 1.0f : 0.0f;
    }
}

bool _shadow_buried_flag(uint8_t cast_buried, int32_t volumetric_level, float sky_openness, float surface_depth) {
    if (cast_buried) {
        return true;
    }
    // The negated comparison also sends a NaN openness to false.
    if (volumetric_level == 0 || !(sky_openness < 1.0f)) {
        return false;
    }
    const float depth = surface_depth / 12.0f < 1.0f ? surface_depth / 12.0f : 1.0f;
    return depth * (1.0f - sky_openness) > 0.0f;
}

// Brick b owns indices starts[b] up to starts[b + 1], so neighbours are contiguous. With starts 0,
// 6, 6, 18, 24 and bricks 0 and 2 visible, the empty brick 1 is bridged and one run {0, 18}
// results. Two runs need a hidden non-empty brick between them, so there are at most 32.
uint32_t _brick_runs_merge(const uint32_t starts[65], uint64_t visible, r_brick_run_t out[R_BRICK_RUNS_MAX]) {
    uint32_t runs = 0;
    bool open = false;
    uint32_t first = 0;
    uint32_t end = 0;
    for (uint32_t b = 0; b < 64; ++b) {
        const uint32_t lo = starts[b];
        const uint32_t hi = starts[b + 1];
        if (hi <= lo) {
            continue; // no geometry: neither starts nor ends a run
        }
        if ((visible >> b) & 1u) {
            if (!open) {
                open = true;
                first = lo;
            }
            end = hi;
        } else if (open) {
            out[runs++] = {first, end - first};
            open = false;
        }
    }
    if (open) {
        out[runs++] = {first, end - first};
    }
    return runs;
}

r_frame_plan_t _frame_plan(const r_frame_plan_in_t *in) {
    r_frame_plan_t plan{};
    const bool wanted = in->bloom_level > 0 || in->volumetric || in->msaa_samples > 1 || in->clouds;
    plan.offscreen = wanted && in->bloom_object && in->targets_ok;
    // Multisampling alone already makes offscreen wanted, so this is set only when the bloom
    // object or the targets are missing.
    plan.single_first = !plan.offscreen && in->msaa_samples > 1;
    return plan;
}

void _frame_block_shadow(uint8_t block[R_FRAME_BLOCK_BYTES], const r_frame_shadow_in_t *in) {
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // A missing matrix counts as not drawn: identity is copied in its place and the flag is 0. The
    // near cascade also needs the far one.
    const bool drawn = in->drawn && in->far_matrix;
    const bool near_drawn = drawn && in->near_drawn && in->near_matrix;
    memcpy(block + 0x000, drawn ? in->far_matrix : identity, 64);
    memcpy(block + 0x120, near_drawn ? in->near_matrix : identity, 64);
    const bool tiny = in->map_size <= 1;
    // Pairs of byte offset and value; the offsets are small integers, which a float holds exactly.
    // The last entry is the near map's share of the full map, such as 2048 / 4096 = 0.5.
    const float values[][2] = {
        {0x040, tiny ? 1.0f : 1.0f / static_cast<float>(in->map_size)},
        {0x044, static_cast<float>(_quality_clamp(in->quality))},
        {0x048, 0.0006f},
        {0x04C, drawn ? 1.0f : 0.0f},
        {0x050, 0.035f},
        {0x160, near_drawn ? 1.0f : 0.0f},
        {0x164, 0.1f},
        {0x168, tiny ? 1.0f : static_cast<float>(in->near_size) / static_cast<float>(in->map_size)},
    };
    for (const auto &v : values) {
        memcpy(block + static_cast<uint32_t>(v[0]), &v[1], 4);
    }
}
