// Sun shadow cascades: extents per setting, the light matrix and its texel snapping, buried casters, brick runs.
#include "render/renderer_terrain_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Clip-space position after the divide by w. It holds doubles, so checking large world coordinates
// adds little rounding beyond what the float matrix already carries.
struct Clip {
    double x, y, z;
};

// Reads the matrix as column-major: m[12] to m[14] hold the translation, and m[3], m[7], m[11] and
// m[15] form the row that gives w. The point is passed in doubles, so a failed tolerance points at
// the matrix rather than at this helper.
Clip apply(const float m[16], double x, double y, double z) {
    const double w = m[3] * x + m[7] * y + m[11] * z + m[15];
    return {(m[0] * x + m[4] * y + m[8] * z + m[12]) / w, (m[1] * x + m[5] * y + m[9] * z + m[13]) / w,
            (m[2] * x + m[6] * y + m[10] * z + m[14]) / w};
}

TEST(ShadowCascades, SizesCoverageAndExtents) {
    // Indexed by quality + 1, so the loop also covers values outside 1 to 3: -1 and 0 give a
    // 1-texel map with full coverage, and 4 gives the same result as 3.
    const uint32_t sizes[] = {1, 1, 1024, 2048, 4096, 4096};
    const float coverage[] = {1.0f, 1.0f, 0.5f, 0.75f, 1.0f, 1.0f};
    for (int q = -1; q <= 4; ++q) {
        EXPECT_EQ(_shadow_map_size(q), sizes[q + 1]) << q;
        EXPECT_EQ(_shadow_coverage(q), coverage[q + 1]) << q;
    }

    // The far extent is coverage times a reach of 128 blocks at distance 1 or 192 at distance 2:
    // quality 2 at distance 2 gives 0.75 x 192 = 144. Distance 0 behaves as 1 and 5 as 2. Depth is
    // four times the far extent, and the near cascade shares it. The near resolution stops at 2048
    // even when the far map has 4096, which keeps its extent at 2048 x 0.015 = 30.72.
    struct Case {
        int32_t distance, quality;
        uint8_t near_off;
        r_shadow_cascade_t far, near;
        uint8_t near_on;
    } cases[] = {
        // Quality 1 at distance 1: the near cascade is min(0.5 x 128 / 2, 1024 x 0.015) = 15.36 blocks half-wide.
        {1, 1, 0, {64.0f, 256.0f, 1024}, {15.36f, 256.0f, 1024}, 1},
        {0, 1, 0, {64.0f, 256.0f, 1024}, {15.36f, 256.0f, 1024}, 1},
        {2, 2, 0, {144.0f, 576.0f, 2048}, {30.72f, 576.0f, 2048}, 1},
        {2, 3, 0, {192.0f, 768.0f, 4096}, {30.72f, 768.0f, 2048}, 1},
        {5, 3, 0, {192.0f, 768.0f, 4096}, {30.72f, 768.0f, 2048}, 1},
        {2, 3, 1, {192.0f, 768.0f, 4096}, {0.0f, 0.0f, 0}, 0},
    };
    for (const Case &c : cases) {
        // Left uninitialised on purpose of the check: with near_off set, the zeros expected in the
        // near cascade have to be written by the call itself.
        r_shadow_cascades_t out;
        _shadow_cascades(c.distance, c.quality, c.near_off, &out);
        EXPECT_FLOAT_EQ(out.far_cascade.extent, c.far.extent) << c.distance << "/" << c.quality;
        EXPECT_FLOAT_EQ(out.far_cascade.depth, c.far.depth);
        EXPECT_EQ(out.far_cascade.resolution, c.far.resolution);
        EXPECT_EQ(out.near_on, c.near_on);
        EXPECT_FLOAT_EQ(out.near_cascade.extent, c.near.extent) << c.distance << "/" << c.quality;
        EXPECT_FLOAT_EQ(out.near_cascade.depth, c.near.depth);
        EXPECT_EQ(out.near_cascade.resolution, c.near.resolution);
    }
}

TEST(ShadowLightMatrix, BoxAroundTheCameraAlongTheSun) {
    struct Case {
        float sun[3];
        const char *what;
    } cases[] = {
        {{0.3f, 0.8f, -0.2f}, "a morning sun"},
        {{0.0f, 3.0f, 4.0f}, "an unnormalised sun"},
        {{0.0f, 1.0f, 0.0f}, "a vertical sun uses x as up"},
        {{0.05f, -0.995f, 0.0f}, "a sun straight below"},
    };
    const float camera[3] = {-1234.5f, 70.25f, 987.75f};
    const float e = 64.0f, d = 256.0f;
    for (const Case &c : cases) {
        float m[16];
        // Resolution 1 leaves out the texel snapping, so the camera must land on the centre of the
        // box within 1e-4 instead of within a texel.
        _shadow_light_matrix(c.sun, camera, e, d, 1, m);
        // An up vector parallel to the sun would make the cross product zero and its normalisation
        // NaN, which is what the vertical cases probe. The assert ends the test before such values
        // reach the later checks.
        for (float v : m) {
            ASSERT_TRUE(std::isfinite(v)) << c.what;
        }
        // The expected direction is normalised here independently of the matrix code: {0, 3, 4}
        // has length 5 and becomes {0, 0.6, 0.8}.
        double s[3] = {c.sun[0], c.sun[1], c.sun[2]};
        const double l = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        for (double &v : s) {
            v /= l;
        }
        const Clip mid = apply(m, camera[0], camera[1], camera[2]);
        EXPECT_NEAR(mid.x, 0.0, 1e-4) << c.what;
        EXPECT_NEAR(mid.y, 0.0, 1e-4) << c.what;
        EXPECT_NEAR(mid.z, 0.5, 1e-4) << c.what;
        // The eye sits D / 2 = 128 blocks from the camera towards the sun, so depth runs from 0
        // there, through 0.5 at the camera, to 1 at 128 blocks beyond it.
        const Clip eye = apply(m, camera[0] + s[0] * d / 2, camera[1] + s[1] * d / 2, camera[2] + s[2] * d / 2);
        EXPECT_NEAR(eye.z, 0.0, 1e-4) << c.what << ": depth 0 at the eye";
        const Clip end = apply(m, camera[0] - s[0] * d / 2, camera[1] - s[1] * d / 2, camera[2] - s[2] * d / 2);
        EXPECT_NEAR(end.z, 1.0, 1e-4) << c.what << ": depth 1 at distance D";
        // A point E blocks from the camera across the sun lies on the edge of the box.
        double across[3] = {s[1], -s[0], 0.0};
        // Both forms are perpendicular to the sun, since their dot product with s cancels. For a
        // nearly vertical sun the second one probes mainly along z instead of x.
        if (std::fabs(s[1]) > 0.99) {
            across[0] = 0;
            across[1] = s[2];
            across[2] = -s[1];
        }
        const double al = std::sqrt(across[0] * across[0] + across[1] * across[1] + across[2] * across[2]);
        const Clip edge =
            apply(m, camera[0] + across[0] / al * e, camera[1] + across[1] / al * e, camera[2] + across[2] / al * e);
        // How the offset splits between x and y depends on the up vector the matrix picked, so
        // only the distance from the centre is compared. Being perpendicular to the sun, the
        // offset must leave depth at 0.5.
        EXPECT_NEAR(std::hypot(edge.x, edge.y), 1.0, 1e-4) << c.what;
        EXPECT_NEAR(edge.z, 0.5, 1e-4) << c.what;
    }
}

TEST(ShadowLightMatrix, TexelSnapping) {
    const float sun[3] = {0.4f, 0.7f, 0.3f};
    // With R 2048 a texel covers 2 x 96 / 2048 = 0.09375 blocks.
    const float e = 96.0f;
    const uint32_t r = 2048;
    const double texel_ndc = 2.0 / r; // one texel of the 2 E / R grid, in clip units
    float first[16];
    const float base[3] = {100.0f, 64.0f, -50.0f};
    _shadow_light_matrix(sun, base, e, 384.0f, r, first);
    // A world point fixed on the ground moves across the map in whole texels as the camera moves.
    const Clip p0 = apply(first, 120.0, 60.0, -40.0);
    int moved = 0;
    for (int i = 1; i <= 40; ++i) {
        // Each step moves the camera about 0.45 blocks, close to 4.8 texels and not a whole number
        // of them, so an unsnapped matrix would show fractional shifts.
        const float camera[3] = {base[0] + 0.37f * i, base[1] + 0.11f * i, base[2] - 0.23f * i};
        float m[16];
        _shadow_light_matrix(sun, camera, e, 384.0f, r, m);
        const Clip p = apply(m, 120.0, 60.0, -40.0);
        const double tx = (p.x - p0.x) / texel_ndc, ty = (p.y - p0.y) / texel_ndc;
        EXPECT_NEAR(tx, std::round(tx), 2e-3) << i;
        EXPECT_NEAR(ty, std::round(ty), 2e-3) << i;
        // Counts the steps with a real shift along x. A matrix that ignored the camera would pass
        // the whole-texel checks with a shift of zero each time.
        moved += std::round(tx) != 0 ? 1 : 0;
        // The camera stays within one texel of the centre.
        const Clip c = apply(m, camera[0], camera[1], camera[2]);
        EXPECT_LE(std::fabs(c.x), texel_ndc + 1e-5);
        EXPECT_LE(std::fabs(c.y), texel_ndc + 1e-5);
    }
    EXPECT_GT(moved, 0) << "the camera moved far enough to shift the map";

    // Without snapping (R 1) the same fixed point slides continuously.
    float a[16], b[16];
    // A move of 0.01 blocks is at most about 0.11 texels of the 2048 grid, so the slide cannot
    // reach a whole texel and must show up as a fraction.
    const float moved_camera[3] = {base[0] + 0.01f, base[1], base[2]};
    _shadow_light_matrix(sun, base, e, 384.0f, 1, a);
    _shadow_light_matrix(sun, moved_camera, e, 384.0f, 1, b);
    const double slide = (apply(b, 120.0, 60.0, -40.0).x - apply(a, 120.0, 60.0, -40.0).x) / texel_ndc;
    EXPECT_GT(std::fabs(slide - std::round(slide)), 1e-3);

    // Far from the origin the snapped matrix still centres the camera.
    const float far_camera[3] = {1000000.5f, 80.0f, -999999.25f};
    float f[16];
    _shadow_light_matrix(sun, far_camera, e, 384.0f, r, f);
    // At a million blocks the translation terms divided by E can exceed 10000, where neighbouring
    // floats are about 0.001 apart, roughly one texel in clip units. Hence the tolerance of two
    // texels here against one above.
    const Clip c = apply(f, far_camera[0], far_camera[1], far_camera[2]);
    EXPECT_LE(std::fabs(c.x), 2 * texel_ndc);
    EXPECT_LE(std::fabs(c.y), 2 * texel_ndc);
}

TEST(ShadowBuried, CastersThatNoSkyReaches) {
    // The setting alone is enough for true. Without it, the true rows combine volumetric light,
    // openness below 1 and a depth above 0, and each false row lacks one of these.
    struct Case {
        uint8_t cast_buried;
        int32_t volumetric;
        float openness, depth;
        bool buried;
    } cases[] = {
        {1, 0, 1.0f, 0.0f, true},   // the setting on
        {0, 0, 0.0f, 30.0f, false}, // underground without volumetric light
        {0, 2, 0.0f, 30.0f, true},  // underground with it
        {0, 2, 1.0f, 30.0f, false}, // open sky
        {0, 2, 0.5f, 0.0f, false},  // at the surface
        {0, 1, 0.9f, 3.0f, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(_shadow_buried_flag(c.cast_buried, c.volumetric, c.openness, c.depth), c.buried)
            << int(c.cast_buried) << " " << c.volumetric << " " << c.openness << " " << c.depth;
    }
}

TEST(ShadowBrickRuns, MergeVisibleBricks) {
    // Bricks 0..5 with 6, 0, 6, 12, 0, 6 indices, the rest empty.
    uint32_t starts[65];
    // Turned into prefix sums, these give starts of 0, 6, 6, 12, 24, 24, 30 and then 30 up to
    // entry 64. Brick b owns the indices from starts[b] up to starts[b + 1], which is why 64
    // bricks need 65 entries.
    const uint32_t counts[6] = {6, 0, 6, 12, 0, 6};
    starts[0] = 0;
    for (uint32_t b = 0; b < 64; ++b) {
        starts[b + 1] = starts[b] + (b < 6 ? counts[b] : 0);
    }
    // Bit b of visible stands for brick b, and a run is {first index, index count}. For 0x29,
    // bricks 0, 3 and 5 are visible: brick 0 gives {0, 6}, hidden brick 2 ends that run, and
    // bricks 3 and 5 join across empty brick 4 as {12, 18}.
    struct Case {
        uint64_t visible;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        const char *what;
    } cases[] = {
        {0x3F, {{0, 30}}, "all visible: one draw"},
        {0x2D, {{0, 30}}, "hidden bricks without indices do not split the run"},
        {0x29, {{0, 6}, {12, 18}}, "a hidden brick with indices does"},
        {0x0D, {{0, 24}}, "empty bricks between visible ones join the run"},
        {0x09, {{0, 6}, {12, 12}}, "brick 2 has geometry and is hidden"},
        {0x20, {{24, 6}}, "the last brick with geometry alone, still open at the end"},
        {0x12, {}, "only empty bricks visible"},
        {0, {}, "nothing visible"},
        {~uint64_t{0}, {{0, 30}}, "every bit"},
    };
    for (const Case &c : cases) {
        r_brick_run_t out[R_BRICK_RUNS_MAX];
        const uint32_t n = _brick_runs_merge(starts, c.visible, out);
        // Copies just the n reported runs, because the rest of the uninitialised array has no
        // defined content. Comparing vectors checks the number of runs as well.
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (uint32_t i = 0; i < n; ++i) {
            got.push_back({out[i].first_index, out[i].index_count});
        }
        EXPECT_EQ(got, c.runs) << c.what;
    }

    // The most runs: every other brick visible, all with geometry.
    for (uint32_t b = 0; b <= 64; ++b) {
        starts[b] = 6 * b;
    }
    r_brick_run_t out[R_BRICK_RUNS_MAX];
    EXPECT_EQ(_brick_runs_merge(starts, 0x5555555555555555ull, out), R_BRICK_RUNS_MAX);
    // The last run belongs to brick 62, the highest even one, and starts at index 372.
    EXPECT_EQ(out[31].first_index, 6u * 62u);
}

} // namespace
