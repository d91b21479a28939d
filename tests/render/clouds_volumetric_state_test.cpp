// Clouds and volumetric light, CPU side: quality tables, target sizes, the history rules, the distance rule,
// the 4 × 4 inverse and the records the passes push.
#include "render/renderer_atmosphere_internal.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Both operands and the result are column-major: row r of column c sits at index c * 4 + r. The
// result is a · b, so b acts first on a column vector. Each element is stored while a and b are
// still being read, so out must not be the same array as either of them.
void mat4_mul(const float a[16], const float b[16], float out[16]) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) {
                sum += a[k * 4 + r] * b[c * 4 + k];
            }
            out[c * 4 + r] = sum;
        }
    }
}

// A perspective view-projection like the camera's (column-major, depth 0..1, Y flipped), looking along −z
// from a rotated eye.
void view_projection(float out[16]) {
    // 0.6 is half the vertical opening angle in radians. With these n and f, a point at z = −n
    // gets clip z 0, and one at z = −f gets clip z f with w = f, so the depth after the divide
    // runs from 0 to 1.
    const float k = 1.0f / std::tan(0.6f), aspect = 16.0f / 9.0f, n = 0.1f, f = 2048.0f;
    float proj[16] = {};
    proj[0] = k / aspect;
    proj[5] = -k;
    proj[10] = f / (n - f);
    proj[11] = -1.0f;
    proj[14] = n * f / (n - f);
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    // Each group of four is a column, so 3, −2, 5 is the last column and is added after the
    // rotation, in view space. Mixing rotation, translation and perspective leaves few zeros for a
    // wrong inverse to hide behind.
    float view[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 3, -2, 5, 1}; // yaw and a translation
    mat4_mul(proj, view, out);
}

// Sets just the three inputs the history tests vary and leaves the rest zero. Since the camera
// moves along x alone, the difference between two x values is the whole distance moved.
r_cloud_params_t cloud_params(uint32_t frame, float x, uint32_t no_history = 0) {
    r_cloud_params_t p = {};
    p.camera[0] = x;
    p.frame = frame;
    p.no_history = no_history;
    return p;
}

} // namespace

TEST(CloudsState, QualityAndTargetSizes) {
    struct Case {
        int32_t quality;
        uint32_t divisor, steps;
    };
    // Settings outside the range are covered too: −1 lands on the coarse row (a quarter of the
    // size, 96 steps) and 5 on the fine one (half the size, 128 steps).
    for (const Case &c : {Case{-1, 4, 96}, Case{0, 4, 96}, Case{1, 4, 96}, Case{2, 2, 128}, Case{5, 2, 128}}) {
        uint32_t divisor = 0, steps = 0;
        r_clouds_quality_settings(c.quality, &divisor, &steps);
        EXPECT_EQ(divisor, c.divisor) << c.quality;
        EXPECT_EQ(steps, c.steps) << c.quality;
    }
    struct Size {
        uint32_t w, h, divisor, mw, mh;
    };
    // The division rounds up, so the last partial block of pixels still gets a texel: 1921 / 4 =
    // 480.25 becomes 481, and 3 / 4 becomes 1. A zero size stays zero instead of being raised to
    // 1.
    for (const Size &s : {Size{1920, 1080, 4, 480, 270}, Size{1921, 1081, 4, 481, 271}, Size{1921, 1081, 2, 961, 541},
                          Size{3, 1, 4, 1, 1}, Size{0, 0, 4, 0, 0}}) {
        uint32_t w = 0, h = 0;
        r_clouds_target_size(s.w, s.h, s.divisor, &w, &h);
        EXPECT_EQ(w, s.mw) << s.w << "x" << s.h << " / " << s.divisor;
        EXPECT_EQ(h, s.mh) << s.w << "x" << s.h << " / " << s.divisor;
    }
}

// Walks one history through its life in order: zeroed, targets made, first commit, second commit,
// targets made again. Each step depends on the state left by the one before, so the calls cannot
// be reordered.
TEST(CloudsState, HistoryRules) {
    r_clouds_history_t history = {};
    // A zeroed history matches no real size, which is what makes the first frame create its
    // targets.
    ASSERT_TRUE(r_clouds_targets_stale(&history, 640, 360, 4));
    r_clouds_targets_made(&history, 640, 360, 4);
    EXPECT_EQ(history.march_width, 160u);
    EXPECT_EQ(history.march_height, 90u);
    EXPECT_FALSE(r_clouds_targets_stale(&history, 640, 360, 4));
    EXPECT_TRUE(r_clouds_targets_stale(&history, 640, 360, 2)); // the quality changed
    // One more pixel of width is enough: 641 / 4 rounds up to 161 columns where the targets have
    // 160.
    EXPECT_TRUE(r_clouds_targets_stale(&history, 641, 360, 4));

    // new targets: no history for the first frame, then frame by frame
    r_cloud_params_t first = cloud_params(10, 0.0f);
    EXPECT_FALSE(r_clouds_history_usable(&history, &first));
    // A commit records this frame's number and camera for the next comparison and flips the
    // parity, here from 0 to 1; the second commit below brings it back to 0.
    r_clouds_history_commit(&history, &first);
    EXPECT_EQ(history.parity, 1u);

    struct Case {
        const char *name;
        r_cloud_params_t params;
        bool usable;
    };
    // Every row is judged against the same commit, frame 10 at x = 0. History counts only for the
    // directly following frame, with a move of less than 64 blocks and the switch not set; each
    // refused row breaks exactly one of these conditions.
    const Case cases[] = {
        {"next frame, still", cloud_params(11, 0.0f), true},
        {"moved 63.9 blocks", cloud_params(11, 63.9f), true},
        {"moved exactly 64 blocks", cloud_params(11, 64.0f), false},
        {"skipped a frame", cloud_params(12, 0.0f), false},
        {"same frame again", cloud_params(10, 0.0f), false},
        {"history switched off", cloud_params(11, 0.0f, 1), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(r_clouds_history_usable(&history, &c.params), c.usable) << c.name;
    }
    r_cloud_params_t next = cloud_params(11, 1.0f);
    r_clouds_history_commit(&history, &next);
    EXPECT_EQ(history.parity, 0u);
    EXPECT_FLOAT_EQ(history.last_camera[0], 1.0f);
    // remade targets drop the history
    r_clouds_targets_made(&history, 1280, 720, 2);
    // Frame 12 at x = 1 directly follows the committed frame 11 without any movement, so the
    // remade targets are the sole reason for the refusal.
    r_cloud_params_t after = cloud_params(12, 1.0f);
    EXPECT_FALSE(r_clouds_history_usable(&history, &after));

    // The second value carries the history flag as a float, 1 when the history may be used and 0
    // when not.
    r_cloud_push4_t push;
    r_cloud_resolve_push_build(true, &push);
    EXPECT_FLOAT_EQ(push.values[0], 0.1f);
    EXPECT_FLOAT_EQ(push.values[1], 1.0f);
    r_cloud_resolve_push_build(false, &push);
    EXPECT_FLOAT_EQ(push.values[1], 0.0f);
}

// The inputs are numbered so that float i of the march record should hold i + 1. A swapped or
// shifted field then shows up as a wrong number at its own index.
TEST(CloudsState, PushRecords) {
    r_cloud_params_t params = {};
    for (int i = 0; i < 16; ++i) {
        params.inv_view_proj[i] = static_cast<float>(i + 1);
    }
    const float camera[3] = {17, 18, 19}, sun[3] = {21, 22, 23}, sun_color[3] = {25, 26, 27}, cloud[3] = {28, 29, 30};
    memcpy(params.camera, camera, sizeof(camera));
    params.time = 20;
    memcpy(params.sun, sun, sizeof(sun));
    params.day_factor = 24;
    memcpy(params.sun_color, sun_color, sizeof(sun_color));
    memcpy(params.cloud_color, cloud, sizeof(cloud));
    // The near and far distances are not among the 32 floats of the march record; the composite
    // record further down carries them.
    params.near_value = 0.1f;
    params.far_distance = 4096.0f;
    r_cloud_march_push_t push;
    r_cloud_march_push_build(&params, &push);
    for (int i = 0; i < 27; ++i) { // bytes 0..107 in place: values 1..27
        EXPECT_FLOAT_EQ(push.values[i], static_cast<float>(i + 1)) << "float " << i;
    }
    // Float 27 is padding. The cloud colour starts at float 28, byte 112, on a 16-byte boundary,
    // so from here on the value equals the index instead of index + 1.
    EXPECT_FLOAT_EQ(push.values[27], 0.0f);
    EXPECT_FLOAT_EQ(push.values[28], 28.0f);
    EXPECT_FLOAT_EQ(push.values[29], 29.0f);
    EXPECT_FLOAT_EQ(push.values[30], 30.0f);
    EXPECT_FLOAT_EQ(push.values[31], 0.0f);

    r_cloud_push4_t composite;
    // The order is divisor, near distance, far distance.
    r_cloud_composite_push_build(4, &params, &composite);
    EXPECT_FLOAT_EQ(composite.values[0], 4.0f);
    EXPECT_FLOAT_EQ(composite.values[1], 0.1f);
    EXPECT_FLOAT_EQ(composite.values[2], 4096.0f);

    // the shadow map corner: camera shifted along the sun up to the cloud base, minus 1536, on a 6-block grid
    const float eye[3] = {100.0f, 64.0f, -50.0f}, high_sun[3] = {0.6f, 0.8f, 0.0f}, low_sun[3] = {0.99f, 0.01f, 0.1f};
    r_cloud_shadow_params_t shadow;
    r_cloud_shadow_params_build(eye, high_sun, 320.0f, &shadow);
    // The cloud base lies 320 − 64 = 256 above the eye and the sun's slope is 0.6 / 0.8 = 0.75,
    // which shifts x by 192. 192 + 100 − 1536 = −1244, and −1244 / 6 = −207.33 floors to −208,
    // giving −1248. Rounding toward zero would give −1242 instead.
    EXPECT_FLOAT_EQ(shadow.origin_x, std::floor((256.0f * 0.75f + 100.0f - 1536.0f) / 6.0f) * 6.0f);
    EXPECT_FLOAT_EQ(shadow.origin_z, std::floor((-50.0f - 1536.0f) / 6.0f) * 6.0f);
    // The corner moves in whole texels, so the map samples the same world positions while the
    // camera stays within one grid cell.
    EXPECT_FLOAT_EQ(std::fmod(shadow.origin_x, 6.0f), 0.0f);
    EXPECT_FLOAT_EQ(shadow.texel, 6.0f);
    EXPECT_FLOAT_EQ(shadow.sun_x, 0.75f);
    EXPECT_FLOAT_EQ(shadow.cloud_base, 320.0f);
    r_cloud_shadow_params_build(eye, low_sun, 320.0f, &shadow); // the sun height counts 0.08 at least
    // Dividing by the real height 0.01 would give a slope of 99; with the lower bound it is
    // 12.375, which keeps the shift limited when the sun is near the horizon.
    EXPECT_FLOAT_EQ(shadow.sun_x, 0.99f / 0.08f);
    const float above[3] = {0.0f, 500.0f, 0.0f}; // above the clouds: no shift
    r_cloud_shadow_params_build(above, high_sun, 320.0f, &shadow);
    // An eye at 500 is 180 above the base, and an unclamped shift would be −135. With the shift
    // held at zero the corner is −1536, already a multiple of 6.
    EXPECT_FLOAT_EQ(shadow.origin_x, -1536.0f);
}

TEST(CloudsState, ParametersFromTheFrame) {
    float vp[16];
    view_projection(vp);
    r_cloud_params_input_t input = {};
    input.view_proj_rel = vp;
    input.camera[1] = 70.0f;
    // The clock reads 5028.048 s, which wraps to about 1.49975 s.
    input.now_ms = 5026548ull + 1500; // one clock period and 1.5 s
    input.sun[1] = 1.0f;
    input.day_factor = 0.8f;
    input.sun_color[2] = 0.85f;
    input.cloud_color[0] = 0.96f;
    input.far_plane = 2176.0f;
    input.shader = "test:clouds";
    input.frame = 77;
    input.no_history = true;
    r_cloud_params_t params;
    ASSERT_TRUE(r_cloud_params_build(&input, &params));
    float inv[16];
    ASSERT_TRUE(r_mat4_inverse(vp, inv));
    // A byte comparison is possible because the same inverse function runs on the same matrix, so
    // both results must agree to the last bit.
    EXPECT_EQ(memcmp(params.inv_view_proj, inv, sizeof(inv)), 0);
    EXPECT_FLOAT_EQ(params.camera[1], 70.0f);
    // The expected sum is partly formed in single precision, where values near 5028 are about
    // 0.0005 apart, hence the tolerance of a millisecond.
    EXPECT_NEAR(params.time, 1.5f + 5026.548f - 5026.548245743664f, 1e-3f);
    EXPECT_FLOAT_EQ(params.day_factor, 0.8f);
    EXPECT_FLOAT_EQ(params.sun_color[2], 0.85f);
    EXPECT_FLOAT_EQ(params.cloud_color[0], 0.96f);
    // The input sets no near distance; 0.1 equals the n that view_projection uses.
    EXPECT_FLOAT_EQ(params.near_value, 0.1f);
    EXPECT_FLOAT_EQ(params.far_distance, 2176.0f);
    EXPECT_STREQ(params.shader, "test:clouds");
    EXPECT_EQ(params.frame, 77u);
    EXPECT_EQ(params.no_history, 1u);

    // a view-projection that cannot be inverted draws no clouds and leaves the block zero
    const float zero[16] = {};
    // params still holds frame 77 and far distance 2176 from the successful call, so the zeros
    // checked below show that a failed build clears the block.
    input.view_proj_rel = zero;
    EXPECT_FALSE(r_cloud_params_build(&input, &params));
    EXPECT_EQ(params.frame, 0u);
    EXPECT_FLOAT_EQ(params.far_distance, 0.0f);
}

// The shader clock keeps whole milliseconds in single precision: it wraps at its period, also after a month of
// uptime.
TEST(CloudsState, ShaderClockWrapsAtItsPeriod) {
    struct Case {
        uint64_t ms;
        double seconds;
    } cases[] = {
        {0, 0.0},
        {1500, 1.5},
        {5026548, 5026.548},                                   // just below the period
        {5026549, 5026.549 - R_CLOCK_PERIOD},                  // just past it
        {2592000000ull, std::fmod(2592000.0, R_CLOCK_PERIOD)}, // thirty days
    };
    // Single precision near 5026 has steps of about 0.0005 s, fine enough for milliseconds. At
    // thirty days, 2592000 s, the steps are 0.25 s, so the wrap has to happen before the value is
    // narrowed to a float.
    for (const Case &c : cases) {
        EXPECT_NEAR(r_clock_seconds(c.ms), c.seconds, 1e-3) << c.ms;
    }
}

TEST(CloudsState, Decision) {
    struct Case {
        const char *name;
        bool objects, atmosphere;
        float coverage;
        bool map_valid;
        uint8_t map_max;
        int32_t setting;
        float sun;
        bool shadows, volumetric;
        r_clouds_decision_t expected;
    };
    // The expected triple is considered, active, shadow. Considered needs cloud objects, an
    // atmosphere and some cover, either from the coverage or from a valid map; 0.003 is too
    // little, and a map maximum of 200 counts for nothing while the map is invalid. Active also
    // needs a nonzero setting. Shadow does not depend on that setting: it needs a high enough sun
    // and one user of the map, cloud shadows or volumetric light.
    const Case cases[] = {
        {"clear sky", true, true, 0.003f, false, 200, 1, 0.5f, true, false, {0, 0, 0}},
        {"cloudy", true, true, 0.3f, false, 0, 1, 0.5f, true, false, {1, 1, 1}},
        {"clouds only in the map", true, true, 0.0f, true, 5, 2, 0.5f, false, false, {1, 1, 0}},
        {"clouds off still shade for shafts", true, true, 0.3f, false, 0, 0, 0.5f, false, true, {1, 0, 1}},
        {"sun too low for the shadow map", true, true, 0.3f, false, 0, 1, 0.012f, true, true, {1, 1, 0}},
        {"no atmosphere", true, false, 0.3f, false, 0, 1, 0.5f, true, false, {0, 0, 0}},
        {"no cloud object", false, true, 0.3f, false, 0, 1, 0.5f, true, false, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        r_clouds_decision_t d = r_clouds_decide(c.objects, c.atmosphere, c.coverage, c.map_valid, c.map_max, c.setting,
                                                c.sun, c.shadows, c.volumetric);
        EXPECT_EQ(d.considered, c.expected.considered) << c.name;
        EXPECT_EQ(d.active, c.expected.active) << c.name;
        EXPECT_EQ(d.shadow, c.expected.shadow) << c.name;
    }
}

TEST(VolumetricState, QualityTargetsAndDistance) {
    struct Quality {
        int32_t level;
        uint32_t steps, divisor, iterations;
    };
    // Levels outside 1 to 3 get the settings of level 3, as the rows for 0 and 9 show.
    for (const Quality &q : {Quality{1, 12, 4, 1}, Quality{2, 24, 2, 1}, Quality{3, 40, 2, 2}, Quality{0, 40, 2, 2},
                             Quality{9, 40, 2, 2}}) {
        r_volumetric_quality_t got = r_volumetric_quality(q.level);
        EXPECT_EQ(got.steps, q.steps) << q.level;
        EXPECT_EQ(got.divisor, q.divisor) << q.level;
        EXPECT_EQ(got.blur_iterations, q.iterations) << q.level;
    }
    struct Size {
        uint32_t w, h, divisor, tw, th;
    };
    // Unlike the cloud targets, this division rounds down, 1921 / 2 to 960, and is then raised to
    // at least 1, so 3 / 4 does not end as an empty target.
    for (const Size &s : {Size{1920, 1080, 4, 480, 270}, Size{3, 1080, 4, 1, 270}, Size{1921, 1081, 2, 960, 540},
                          Size{1, 1, 2, 1, 1}}) {
        uint32_t w = 0, h = 0;
        r_volumetric_target_size(s.w, s.h, s.divisor, &w, &h);
        EXPECT_EQ(w, s.tw) << s.w;
        EXPECT_EQ(h, s.th) << s.h;
    }
    struct Distance {
        float medium, range, march;
    };
    // The march ends at the medium's distance or at 92% of the shadow range, whichever is shorter:
    // 0.92 × 200 = 184 against 300. A range of 1 sets no limit, so 300 stays, while 1.1 already
    // does: 0.92 × 1.1 = 1.012.
    for (const Distance &d : {Distance{300, 200, 184}, Distance{300, 1, 300}, Distance{100, 200, 100},
                              Distance{300, 1.1f, 1.012f}, Distance{0.5f, 200, 0.5f}}) {
        EXPECT_NEAR(r_volumetric_march_distance(d.medium, d.range), d.march, 1e-4f) << d.medium << " in " << d.range;
    }
    EXPECT_FLOAT_EQ(r_volumetric_shadow_range(0, 1.0f), 128.0f);
    EXPECT_FLOAT_EQ(r_volumetric_shadow_range(1, 1.0f), 128.0f);
    // The top shadow setting reaches 192 blocks, times the scale: 192 × 1.5 = 288. Setting 5 is
    // treated like 2.
    EXPECT_FLOAT_EQ(r_volumetric_shadow_range(2, 1.5f), 288.0f);
    EXPECT_FLOAT_EQ(r_volumetric_shadow_range(5, 1.0f), 192.0f);

    // The level is clamped to 0..3, and becomes 0 when the first flag is false or the second is
    // true.
    EXPECT_EQ(r_volumetric_level(5, true, false), 3);
    EXPECT_EQ(r_volumetric_level(-2, true, false), 0);
    EXPECT_EQ(r_volumetric_level(2, false, false), 0);
    EXPECT_EQ(r_volumetric_level(2, true, true), 0);
    // A sun strength of 0.001 is enough and 0.0001 is not, so the threshold lies between them;
    // level 0 is off whatever the strength.
    EXPECT_TRUE(r_volumetric_active(1, true, 0.001f));
    EXPECT_FALSE(r_volumetric_active(1, true, 0.0001f));
    EXPECT_FALSE(r_volumetric_active(1, false, 0.5f));
    EXPECT_FALSE(r_volumetric_active(0, true, 0.5f));
}

TEST(VolumetricState, MatrixInverse) {
    float m[16];
    view_projection(m);
    float inv[16], product[16];
    ASSERT_TRUE(r_mat4_inverse(m, inv));
    mat4_mul(m, inv, product);
    for (int i = 0; i < 16; ++i) {
        // In a 4 × 4 array, the indices divisible by 5 (0, 5, 10, 15) are the diagonal.
        EXPECT_NEAR(product[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-4f) << "element " << i;
    }
    // a known inverse: scale and translation
    const float st[16] = {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0.5f, 0, 6, -8, 1, 1};
    ASSERT_TRUE(r_mat4_inverse(st, inv));
    // Scales turn into reciprocals and each translation into −t / s: −6 / 2 = −3, 8 / 4 = 2, −1 /
    // 0.5 = −2.
    const float expected[16] = {0.5f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 2, 0, -3, 2, -2, 1};
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(inv[i], expected[i], 1e-6f) << "element " << i;
    }
    // in place
    float copy[16];
    memcpy(copy, st, sizeof(copy));
    // Input and output are the same array, so the inverse must not read an element after
    // overwriting it.
    ASSERT_TRUE(r_mat4_inverse(copy, copy));
    EXPECT_NEAR(copy[12], -3.0f, 1e-6f);

    // singular and nearly singular matrices are refused and leave the output alone
    float untouched[16];
    // Seven is a marker that none of the refused calls below may overwrite.
    for (float &v : untouched) {
        v = 7.0f;
    }
    const float zero[16] = {};
    EXPECT_FALSE(r_mat4_inverse(zero, untouched));
    const float rank3[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 0, 0, 0, 1, 1}; // column 1 = 2 × column 0
    EXPECT_FALSE(r_mat4_inverse(rank3, untouched));
    const float tiny[16] = {1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 1e-4f}; // det 1e-13
    EXPECT_FALSE(r_mat4_inverse(tiny, untouched));
    EXPECT_FLOAT_EQ(untouched[0], 7.0f);
    // Only the last element differs from the refused matrix, raising the determinant from 1e-13 to
    // 1e-11; the cutoff lies between the two. This call does write the output, so the marker has
    // to be checked before it.
    const float small[16] = {1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 1e-2f}; // det 1e-11
    EXPECT_TRUE(r_mat4_inverse(small, untouched));
    EXPECT_NEAR(untouched[0], 1000.0f, 1e-2f);
}

TEST(VolumetricState, PlanAndPush) {
    float vp[16];
    view_projection(vp);
    const float sun[3] = {0.0f, 0.970f, 0.243f};
    r_volumetric_params_t params = {};
    params.color[0] = 1.0f;
    params.color[1] = 0.9f;
    params.color[2] = 0.8f;
    params.density = 0.05f;
    params.anisotropy = 0.7f;
    params.distance = 300.0f;
    params.intensity = 2.0f;
    params.user_intensity = 0.5f;
    params.horizon = 0.3f;
    params.horizon_lobe = 0.4f;
    params.aureole = 0.6f;

    r_volumetric_plan_t plan;
    // Level 1 selects 12 steps at a quarter of the size, and the shadow range of 200 shortens the
    // medium's 300 to 184.
    ASSERT_TRUE(r_volumetric_plan(&params, vp, sun, 0.9f, 200.0f, 1, &plan));
    EXPECT_EQ(plan.quality.divisor, 4u);
    EXPECT_FLOAT_EQ(plan.march_distance, 184.0f);
    // This refers into plan and is no copy. The checks through it belong before the loop below,
    // which hands the same plan to further calls.
    const r_volumetric_push_t &push = plan.push;
    EXPECT_FLOAT_EQ(push.sun[1], 0.970f);
    EXPECT_FLOAT_EQ(push.sun_strength, 0.9f);
    EXPECT_FLOAT_EQ(push.color[1], 0.9f);
    EXPECT_FLOAT_EQ(push.density, 0.05f);
    EXPECT_FLOAT_EQ(push.anisotropy, 0.7f);
    EXPECT_FLOAT_EQ(push.distance, 184.0f);
    EXPECT_FLOAT_EQ(push.steps, 12.0f);
    // The medium's intensity times the user's: 2 × 0.5 = 1.
    EXPECT_FLOAT_EQ(push.intensity, 1.0f);
    // The fade distance is three quarters of the march distance: 0.75 × 184 = 138.
    EXPECT_FLOAT_EQ(push.fade, 138.0f);
    EXPECT_FLOAT_EQ(push.aureole, 0.6f);
    EXPECT_FLOAT_EQ(push.horizon, 0.3f);
    EXPECT_FLOAT_EQ(push.horizon_lobe, 0.4f);
    float inv[16];
    ASSERT_TRUE(r_mat4_inverse(vp, inv));
    EXPECT_EQ(memcmp(push.inv_view_proj, inv, sizeof(inv)), 0);

    // nothing is drawn for a dark medium, no sun, a singular matrix or a march shorter than a block
    struct Off {
        const char *name;
        float density, intensity, strength, distance;
        bool singular;
    };
    // Each row spoils one input of the plan that succeeded above, so that input alone must cause
    // the refusal. In the short march the medium ends at 0.9, below one block, although the shadow
    // range would allow 184.
    for (const Off &o : {Off{"density 0", 0, 2, 0.9f, 300, false}, Off{"intensity 0", 0.05f, 0, 0.9f, 300, false},
                         Off{"no sun", 0.05f, 2, 0, 300, false}, Off{"short march", 0.05f, 2, 0.9f, 0.9f, false},
                         Off{"singular", 0.05f, 2, 0.9f, 300, true}}) {
        r_volumetric_params_t p = params;
        p.density = o.density;
        p.intensity = o.intensity;
        p.distance = o.distance;
        const float zero[16] = {};
        EXPECT_FALSE(r_volumetric_plan(&p, o.singular ? zero : vp, sun, o.strength, 200.0f, 2, &plan)) << o.name;
    }

    float blur[4];
    // The step is one texel along a single axis: 1 / width for the horizontal pass, 1 / height for
    // the vertical one, with the other component zero.
    r_volumetric_blur_push(false, 480, 270, blur);
    EXPECT_FLOAT_EQ(blur[0], 1.0f / 480.0f);
    EXPECT_FLOAT_EQ(blur[1], 0.0f);
    r_volumetric_blur_push(true, 480, 270, blur);
    EXPECT_FLOAT_EQ(blur[0], 0.0f);
    EXPECT_FLOAT_EQ(blur[1], 1.0f / 270.0f);
}
