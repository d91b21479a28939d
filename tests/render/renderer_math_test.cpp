// The renderer's pure parts, without a GPU: the camera's conventions and matrices, the MSAA latch, the material
// variant rule, the deferred-free frame rule, the ground probe and the player box geometry.
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "render/camera.h"
#include "render/mesher.h"
#include "render/msaa.h"
#include "render/renderer_internal.h"
#include "render/weather_draw.h"
#include "support/test_support.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The yaw tests compare against this exact float, so the range they hold the camera to is above
// -PI and up to and including PI as rounded here.
constexpr float PI = 3.1415927f;

// clip = M * (x, y, z, 1), column-major.
void transform(const float m[16], const float p[3], float out[4]) {
    // Column c of the matrix starts at m[4 * c], so one row gathers entries four apart. The
    // point's w is 1, which adds the last column unscaled. The result is not divided by w; callers
    // do that with out[3].
    for (int row = 0; row < 4; ++row) {
        out[row] = m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
    }
}

// Both ends of the yaw range are fed in: -PI must come out as PI, since only the positive end
// belongs to the range. 7.0 is more than half a turn and loses one full turn, giving about 0.717.
TEST(Camera, YawWrapsIntoTheHalfOpenCircleAndPitchClamps) {
    struct Case {
        float in, yaw;
    } yaws[] = {{PI, PI},
                {-PI, PI},
                {PI + 0.1f, -PI + 0.1f},
                {0.5f, 0.5f},
                {7.0f, 7.0f - 2.0f * PI},
                {-7.0f, -7.0f + 2.0f * PI}};
    for (const Case &c : yaws) {
        r_camera_t camera{};
        r_camera_look_set(&camera, c.in, 0.0f);
        // The tolerance alone would let a value slightly outside the range pass, so the two strict
        // bounds follow it.
        EXPECT_NEAR(camera.yaw, c.yaw, 1e-5f) << c.in;
        EXPECT_GT(camera.yaw, -PI) << c.in;
        EXPECT_LE(camera.yaw, PI) << c.in;
    }
    // 2.0 clamps to 1.5533, both -2.0 and -1.6 clamp to -1.5533, and the limit itself passes
    // unchanged. The limit lies just below a quarter turn (about 1.5708), so the view never points
    // straight up or down.
    for (float pitch : {2.0f, -2.0f, 1.5533f, -1.6f}) {
        r_camera_t camera{};
        r_camera_look_set(&camera, 0.3f, pitch);
        EXPECT_FLOAT_EQ(camera.pitch, std::fmax(-1.5533f, std::fmin(1.5533f, pitch)));
        float right[3], up[3], forward[3];
        r_camera_basis(&camera, right, up, forward);
        // Even at the clamped pitch the right vector must stay exactly horizontal and of unit
        // length; otherwise the picture would roll or the basis collapse near the vertical.
        EXPECT_EQ(right[1], 0.0f);
        EXPECT_NEAR(std::sqrt(right[0] * right[0] + right[2] * right[2]), 1.0f, 1e-5f);
    }
    // Mouse look accumulates past pi and wraps to just above -pi; moving the mouse down looks down.
    r_camera_t camera{};
    // Yaw: PI - 0.01 + 10 * 0.0025 = PI + 0.015, which wraps to -PI + 0.015. Pitch: 20 * 0.0025 =
    // 0.05, subtracted because a positive vertical mouse delta looks down.
    r_camera_look_set(&camera, PI - 0.01f, 0.0f);
    r_camera_look(&camera, 10.0f, 20.0f, 0.0025f);
    EXPECT_NEAR(camera.yaw, -PI + 0.015f, 1e-5f);
    EXPECT_NEAR(camera.pitch, -0.05f, 1e-6f);
}

TEST(Camera, InitAndBasisFollowTheAxisConventions) {
    r_camera_t camera{};
    // The y passed in is raised by 1.7, so 64 becomes 65.7, while x and z are taken as given. The
    // start pitch of -0.35 looks slightly downward.
    r_camera_init(&camera, 10.0, 64.0, -3.0);
    EXPECT_FLOAT_EQ(camera.position[0], 10.0f);
    EXPECT_FLOAT_EQ(camera.position[1], 65.7f);
    EXPECT_FLOAT_EQ(camera.position[2], -3.0f);
    EXPECT_EQ(camera.yaw, 0.0f);
    EXPECT_FLOAT_EQ(camera.pitch, -0.35f);

    // With no rotation the view runs along -Z with +X to the right. In the pitched row, right
    // stays put while up and forward turn together and remain perpendicular: cos(1) * sin(1) -
    // sin(1) * cos(1) = 0.
    struct Case {
        float yaw, pitch;
        float right[3], up[3], forward[3];
    } cases[] = {
        {0.0f, 0.0f, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        {PI / 2, 0.0f, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}}, // a positive yaw turns toward +X
        {0.0f, 1.0f, {1, 0, 0}, {0, std::cos(1.0f), std::sin(1.0f)}, {0, std::sin(1.0f), -std::cos(1.0f)}},
    };
    for (const Case &c : cases) {
        // The camera keeps its position from the init above, so getting plain unit axes also shows
        // that the basis depends on the angles alone.
        r_camera_look_set(&camera, c.yaw, c.pitch);
        float right[3], up[3], forward[3];
        r_camera_basis(&camera, right, up, forward);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(right[i], c.right[i], 1e-5f) << c.yaw << " " << c.pitch << " axis " << i;
            EXPECT_NEAR(up[i], c.up[i], 1e-5f) << c.yaw << " " << c.pitch << " axis " << i;
            EXPECT_NEAR(forward[i], c.forward[i], 1e-5f) << c.yaw << " " << c.pitch << " axis " << i;
        }
    }
}

TEST(Camera, ProjectionMapsNearAndFarToDepthZeroAndOneWithYFlipped) {
    r_camera_t camera{};
    r_camera_look_set(&camera, 0.0f, 0.0f);
    // A position away from the origin makes the two matrices differ: the absolute one takes world
    // points, the relative one takes points with the camera position already subtracted.
    camera.position[0] = 100.0f;
    camera.position[1] = 50.0f;
    camera.position[2] = -20.0f;
    float absolute[16], relative[16];
    r_camera_view_proj(&camera, 16.0f / 9.0f, PI / 2, 500.0f, absolute); // far 500 is raised to 2048
    r_camera_view_proj_rel(&camera, 16.0f / 9.0f, PI / 2, 500.0f, relative);
    // Distances of the near and far planes. The second row holds only because the far distance of
    // 500 passed above is replaced by 2048.
    struct Case {
        float distance;
        float depth;
    } cases[] = {{0.1f, 0.0f}, {2048.0f, 1.0f}};
    for (const Case &c : cases) {
        // At yaw 0 the camera looks along -Z, so a point ahead has a smaller z. For a distance of
        // 2048 the world z is -2068 and the relative z is -2048; both must give the same depth.
        const float world[3] = {100.0f, 50.0f, -20.0f - c.distance};
        const float rel[3] = {0.0f, 0.0f, -c.distance};
        float a[4], r[4];
        transform(absolute, world, a);
        transform(relative, rel, r);
        // Depth exists only after the division by w, so the clip values are divided here before
        // comparing.
        EXPECT_NEAR(a[2] / a[3], c.depth, 1e-4f) << c.distance;
        EXPECT_NEAR(r[2] / r[3], c.depth, 1e-4f) << c.distance;
        EXPECT_NEAR(a[0] / a[3], 0.0f, 1e-5f);
    }
    // Above the view axis: negative clip-space Y.
    const float above[3] = {0.0f, 1.0f, -10.0f};
    float clip[4];
    transform(relative, above, clip);
    EXPECT_LT(clip[1], 0.0f);
    // An aspect of 0 or below counts as 1: x and y scale alike.
    float square[16], zero[16];
    r_camera_view_proj_rel(&camera, 1.0f, PI / 2, 3000.0f, square);
    r_camera_view_proj_rel(&camera, 0.0f, PI / 2, 3000.0f, zero);
    r_camera_view_proj_rel(&camera, 1.0f, PI / 2, 3000.0f, square);
    // All 16 entries are compared, so an aspect of 0 must neither divide by zero nor disturb any
    // other part of the matrix.
    for (int i = 0; i < 16; ++i) {
        EXPECT_FLOAT_EQ(zero[i], square[i]) << i;
    }
}

TEST(Camera, FreeMoveAddsDirectionsAndOppositesCancel) {
    r_camera_t camera{};
    r_camera_look_set(&camera, 0.0f, 0.0f);
    // The step is 0.5 * 4 = 2, and each of the three directions adds it in full. The diagonal is
    // not normalised: the camera travels about 3.46 in total.
    r_camera_move(&camera, true, false, false, true, true, false, 0.5f, 4.0f); // step 2
    EXPECT_NEAR(camera.position[0], 2.0f, 1e-5f);
    EXPECT_NEAR(camera.position[1], 2.0f, 1e-5f);
    EXPECT_NEAR(camera.position[2], -2.0f, 1e-5f);
    // With all six flags set, each direction meets its opposite, so a step of 3 leaves the
    // position from the first move unchanged.
    r_camera_move(&camera, true, true, true, true, true, true, 1.0f, 3.0f);
    EXPECT_NEAR(camera.position[0], 2.0f, 1e-5f);
    EXPECT_NEAR(camera.position[1], 2.0f, 1e-5f);
    EXPECT_NEAR(camera.position[2], -2.0f, 1e-5f);
}

// The latch reads "graphics.msaa" and a context's sample-count mask.
class MsaaLatch : public ::testing::Test {
protected:
    // The setting must be registered, here with a default of 2, before a test can change it and
    // the latch can read it. The services are shut down in the reverse of this order.
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        engine_.events = events_init();
        engine_.cmdline = cmdline_init();
        ASSERT_NE(config_init(&engine_, nullptr), nullptr);
        ASSERT_TRUE(config_int_register("graphics.msaa", 2, "samples", config_meta_t{}));
    }
    void TearDown() override {
        // The latched count is global and would outlive the fixture, so it is reset before the
        // services go away.
        r_msaa_reset();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
    }
    engine_t engine_{};
};

// Each mask bit has the value of the sample count it stands for: 0x5 is 1 and 4 samples, 0xF is 1,
// 2, 4 and 8. A setting between powers of two rounds down, so 3 gives 2 and 5 gives 4; the device
// limit then applies, and 0 counts as 1.
TEST_F(MsaaLatch, TheSettingIsRoundedDownAndLimitedByTheDevice) {
    struct Case {
        int64_t setting;
        uint32_t mask;
        uint32_t latched;
        const char *log; // what the latch logs, "" for nothing
    } cases[] = {
        {0, 0x5, 1, ""},
        {1, 0x5, 1, ""},
        {3, 0xF, 2, "MSAA enabled at 2x"},
        {5, 0xF, 4, "MSAA enabled at 4x"},
        {8, 0xF, 8, "MSAA enabled at 8x"},
        // lavapipe offers 1 and 4 samples
        {8, 0x5, 4, "MSAA 8x is past this device's 4x limit; using 4x"},
        {2, 0x1, 1, "MSAA 2x is past this device's 1x limit; using 1x"},
    };
    for (const Case &c : cases) {
        config_int_set("graphics.msaa", c.setting);
        vk_context_t vk{};
        vk.sample_count_mask = c.mask;
        // The capture encloses only the latch call, so messages from changing the setting cannot
        // reach the checks below.
        log_capture_begin();
        const uint32_t latched = r_msaa_latch(&vk);
        const std::string log = log_capture_end();
        EXPECT_EQ(latched, c.latched) << c.setting << " on mask " << c.mask;
        // Reading the stored count and working out the wanted count from the context must agree as
        // long as the setting has not changed since the latch.
        EXPECT_EQ(r_msaa_samples(), c.latched);
        EXPECT_EQ(r_msaa_wanted(&vk), c.latched);
        if (*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("MSAA"), std::string::npos) << log;
        }
        // A limited request that still ends above 1 logs both messages: 8 on mask 0x5 reports the
        // limit and then 4x enabled. Ending at 1, as with 2 on mask 0x1, gives the limit message
        // alone.
        const bool info = log.find("MSAA enabled at") != std::string::npos;
        EXPECT_EQ(info, c.latched > 1) << log;
    }
    // Without a context there is no mask to read, and the answer falls back to a single sample.
    EXPECT_EQ(r_msaa_max_supported(nullptr), 1u);
    r_msaa_reset();
    EXPECT_EQ(r_msaa_samples(), 1u);
}

// The switch to variant 1 lies somewhere between 0.001 and 0.003, so a tiny transparency still
// counts as opaque. Values past 1 stay translucent, negative ones are opaque, and NaN must end up
// opaque too.
TEST(MaterialVariant, SeeThroughPhasesGetTheTranslucentVariant) {
    struct Case {
        float transparency;
        uint32_t variant;
    } cases[] = {{0.0f, 0}, {0.3f, 1}, {1.0f, 1}, {2.0f, 1}, {-0.5f, 0}, {0.001f, 0}, {0.003f, 1}, {NAN, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(_material_variant(c.transparency), c.variant) << c.transparency;
    }
}

TEST(DeferredFrees, ABufferIsReleasedThreeFramesAfterItsRequestAndAtMost128PerFrameUnlessABacklogBuilt) {
    // The queue lives in the global renderer state, so the test starts from a cleared one and
    // counts frames by setting the number itself.
    g_renderer = renderer_state_t{};
    g_renderer.frame = 10;
    // The handles are plain numbers cast to the handle type; no buffer stands behind them, and
    // only the bookkeeping is under test.
    auto fake = [](uintptr_t v) { return reinterpret_cast<VkBuffer>(v); };
    // Both buffers of one call share a single record, which is why the count below is 1 and not 2.
    r_buffers_defer_free(fake(1), nullptr, fake(2), nullptr);
    r_buffers_defer_free(VK_NULL_HANDLE, nullptr, VK_NULL_HANDLE, nullptr); // nothing to free: no record
    EXPECT_EQ(g_renderer.deferred_count, 1u);
    for (uint64_t frame = 11; frame <= 12; ++frame) {
        g_renderer.frame = frame;
        EXPECT_EQ(_deferred_release_due(), 0u) << frame;
    }
    // Requested in frame 10, the record falls due at 10 + 3 = 13 and not in 11 or 12.
    g_renderer.frame = 13;
    EXPECT_EQ(_deferred_release_due(), 1u);
    EXPECT_EQ(g_renderer.deferred_count, 0u);

    // A backlog drains 128 a frame; the list grew past its first 32 records.
    for (uintptr_t i = 1; i <= 200; ++i) {
        r_buffers_defer_free(fake(i), nullptr, VK_NULL_HANDLE, nullptr);
    }
    EXPECT_GE(g_renderer.deferred_capacity, 200u);
    // The 200 records were queued in frame 13 and fall due now. The limit holds per call, so
    // calling twice in the same frame yields 128 and then the remaining 72.
    g_renderer.frame = 16;
    EXPECT_EQ(_deferred_release_due(), 128u);
    EXPECT_EQ(_deferred_release_due(), 72u);

    // Slow frames that retire more than a frame frees: past the backlog bound every due record goes at once,
    // while records not yet due stay.
    for (uintptr_t i = 1; i <= R_DEFERRED_BACKLOG_MAX + 100; ++i) {
        r_buffers_defer_free(fake(i), nullptr, VK_NULL_HANDLE, nullptr);
    }
    // The large batch was queued in frame 16 and is due in 19. This extra record from frame 17 is
    // due in 20, so it must be the one left behind.
    g_renderer.frame = 17;
    r_buffers_defer_free(fake(1), nullptr, VK_NULL_HANDLE, nullptr);
    g_renderer.frame = 19;
    EXPECT_EQ(_deferred_release_due(), R_DEFERRED_BACKLOG_MAX + 100);
    EXPECT_EQ(g_renderer.deferred_count, 1u);
    // The record array is on the heap and reachable only through the global state, so it has to be
    // freed before the state is cleared.
    mem_free(g_renderer.deferred);
    g_renderer = renderer_state_t{};
}

// Cells for the ground probe: a column of cells at x = z = 0 in one chunk.
class GroundProbe : public ::testing::Test {
protected:
    void SetUp() override { store_ = chunk_store_create(); }
    void TearDown() override { chunk_store_destroy(store_); }
    // The chunk is added only when absent, so several cells set in one test end up in the same
    // chunk. Until the first call the store stays empty, which gives the unloaded case.
    void chunk_ensure() {
        if (!chunk_store_contains(store_, {0, 0, 0})) {
            chunk_store_put(store_, chunk_create({0, 0, 0}));
        }
    }
    // A failed ASSERT returns from this helper only; the calling test carries on with the cell
    // unset.
    void block(int32_t y, uint16_t id, uint8_t phase, uint8_t fill = 0) {
        chunk_ensure();
        ASSERT_TRUE(chunk_store_block_set(store_, 0, y, 0, cell_word_make(id, 0, 0, 0, fill, phase)));
    }
    void strata(int32_t y, std::vector<cell_stratum_t> layers) {
        chunk_ensure();
        ASSERT_TRUE(chunk_store_strata_set(store_, 0, y, 0, layers.data(), static_cast<uint32_t>(layers.size())));
    }
    // The probe point is the middle of the column at x = z = 0, so only the height decides which
    // cell is examined.
    void probe(double y, uint16_t *ground, uint8_t *phase, uint16_t *liquid) {
        _audio_ground_resolve_in(store_, 0.5, y, 0.5, ground, phase, liquid);
    }
    chunk_store_t *store_ = nullptr;
};

TEST_F(GroundProbe, FindsWhatThePlayerStandsOnAndWadesIn) {
    // The outputs start at 99, so reading zeros afterwards proves that the probe wrote them even
    // when it found nothing.
    constexpr uint16_t STONE = 7, WATER = 9, SAND = 11;
    uint16_t ground = 99, liquid = 99;
    uint8_t phase = 99;
    // Over an unloaded chunk: zeros.
    probe(10.0, &ground, &phase, &liquid);
    EXPECT_EQ(ground, 0);
    EXPECT_EQ(phase, 0);
    EXPECT_EQ(liquid, 0);

    // On a full stone cell: the probe cell above it is empty; the second pass finds the stone.
    block(10, STONE, CELL_PHASE_SOLID);
    // Cell 10 spans heights 10 to 11, so 11.0 is exactly its top face and already belongs to the
    // empty cell above.
    probe(11.0, &ground, &phase, &liquid);
    EXPECT_EQ(ground, STONE);
    EXPECT_EQ(liquid, 0);

    // Knee-deep in water over a sand stratum in the same cell.
    block(20, WATER, CELL_PHASE_LIQUID, 200);
    strata(20, {{SAND, 64, CELL_PHASE_SOLID}});
    probe(20.3, &ground, &phase, &liquid);
    // One cell supplies both answers: the liquid comes from its own block, the ground and its
    // phase from the stratum inside it.
    EXPECT_EQ(liquid, WATER);
    EXPECT_EQ(ground, SAND);
    EXPECT_EQ(phase, CELL_PHASE_SOLID);

    // Standing in the air above only water: the liquid is reported, no ground.
    block(30, WATER, CELL_PHASE_LIQUID);
    probe(31.0, &ground, &phase, &liquid);
    EXPECT_EQ(liquid, WATER);
    // The ground variable still held SAND from the previous probe, so a zero here shows that the
    // result is cleared and not merely left alone.
    EXPECT_EQ(ground, 0);
}

// Six faces of four vertices give 24, because corners are not shared: each face needs its own
// normal. Two triangles per face give 6 * 6 = 36 indices.
TEST(PlayerBox, TwentyFourVerticesWithOutwardNormalsAndTwoTrianglesPerFace) {
    block_vertex_t vertices[24];
    uint32_t indices[36];
    float positions[24][3];
    _player_box_geometry(vertices, indices, positions);
    for (uint32_t f = 0; f < 6; ++f) {
        const uint32_t v = f * 4;
        // Both triangles share the diagonal from the first to the third vertex. Face 2 starts at
        // vertex 8 and must use 8, 9, 10 and 8, 10, 11.
        const uint32_t expected[6] = {v, v + 1, v + 2, v, v + 2, v + 3};
        EXPECT_EQ(0, memcmp(indices + f * 6, expected, sizeof(expected))) << f;
        // The winding is counter-clockwise seen from outside: the triangle's normal agrees with the face's.
        const float *a = vertices[v].position, *b = vertices[v + 1].position, *c = vertices[v + 2].position;
        const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        // Only the sign matters: the cross product of the two edges is not normalised, and a
        // reversed winding would make the dot product negative.
        EXPECT_GT(n[0] * vertices[v].normal[0] + n[1] * vertices[v].normal[1] + n[2] * vertices[v].normal[2], 0.0f)
            << f;
    }
    // The bounds start inverted and far outside the box, so the first vertex replaces them all.
    float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
    for (const block_vertex_t &v : vertices) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::fmin(lo[a], v.position[a]);
            hi[a] = std::fmax(hi[a], v.position[a]);
        }
        EXPECT_EQ(v.emission, 0x80FFFF00u);
        EXPECT_EQ(v.flags, 0x0F0000FFu);
        EXPECT_EQ(v.shade, 1.0f);
    }
    // The box is 0.6 wide and deep and 1.8 tall. In x it runs from 0 to 0.6, so its origin lies on
    // a side and not in the centre.
    EXPECT_EQ(hi[0], 0.6f);
    EXPECT_EQ(hi[1], 1.8f);
    EXPECT_EQ(hi[2], 0.6f);
    EXPECT_EQ(lo[0], 0.0f);
}

} // namespace

namespace {

TEST(WeatherPush, BlocksCarryTheBasisAndTheirEdgeRules) {
    r_camera_t camera{};
    r_camera_look_set(&camera, 0.0f, 0.0f);
    camera.position[0] = 5.0f;
    camera.position[1] = 70.0f;
    camera.position[2] = -9.0f;
    const float fov = PI / 2; // tan(fov / 2) = 1

    // The sky layer: an aspect of 0 makes the horizontal half-extent the vertical one; a cloud base of 1 or less
    // becomes 320.
    struct SkyCase {
        float aspect, base;
        float half_x, base_out;
    } sky_cases[] = {{2.0f, 500.0f, 2.0f, 500.0f}, {0.0f, 1.0f, 1.0f, 320.0f}, {-1.0f, 0.5f, 1.0f, 320.0f}};
    for (const SkyCase &c : sky_cases) {
        r_weather_sky_params_t params{};
        params.shader = "base:shaders/weather/test";
        params.cloud_band[0] = c.base;
        params.cloud_band[1] = 7.0f;
        params.weather_amount = 0.4f;
        // Thirty-two floats are 128 bytes, the push constant size that every Vulkan device must
        // offer.
        float push[32];
        r_weather_sky_push_fill(&camera, c.aspect, fov, 12.5f, &params, push);
        // The horizontal half-extent is the aspect times tan(fov / 2): 2 * 1 = 2 in the first
        // case. Aspects of 0 and -1 both count as 1.
        EXPECT_NEAR(push[3], c.half_x, 1e-5f) << c.aspect;
        EXPECT_NEAR(push[7], 1.0f, 1e-5f);
        EXPECT_NEAR(push[10], -1.0f, 1e-5f); // forward z
        EXPECT_EQ(push[19], 1.0f);
        EXPECT_EQ(push[22], 12.5f);
        EXPECT_EQ(push[23], 0.4f);
        EXPECT_EQ(push[24], c.base_out) << c.base;
        EXPECT_EQ(push[25], 70.0f);
        EXPECT_EQ(push[26], 7.0f);
        // These are the same near and far distances that the projection maps to depth 0 and 1, so
        // both must change together.
        EXPECT_EQ(push[28], 0.1f);
        EXPECT_EQ(push[29], 2048.0f);
        EXPECT_EQ(push[30], 5.0f);
        EXPECT_EQ(push[31], -9.0f);
    }

    // Lightning: an age of exactly 1 draws nothing, 0.999 draws.
    struct FlashCase {
        float age;
        bool drawn;
    } flashes[] = {{1.0f, false}, {1.5f, false}, {0.999f, true}, {0.0f, true}};
    for (const FlashCase &c : flashes) {
        r_weather_lightning_params_t params{};
        params.age = c.age;
        params.intensity = 0.7f;
        float push[24];
        // The return value tells whether to draw. The block is inspected only when it is true, as
        // nothing is promised about its contents otherwise.
        EXPECT_EQ(r_weather_lightning_push_fill(&camera, 1.5f, fov, 3.0f, &params, push), c.drawn) << c.age;
        if (c.drawn) {
            EXPECT_EQ(push[15], c.age);
            EXPECT_EQ(push[19], 0.7f);
            EXPECT_EQ(push[21], 1.5f);
        }
    }

    // The overlay: an intensity of exactly 0.005 draws nothing; without a shader nothing either.
    struct OverlayCase {
        const char *shader;
        float intensity;
        bool drawn;
    } overlays[] = {{"base:shaders/weather/rain", 0.005f, false},
                    {"base:shaders/weather/rain", 0.0051f, true},
                    {nullptr, 0.9f, false}};
    // The limit is exclusive: 0.005 is rejected and 0.0051 passes. The row without a shader has a
    // high intensity, so only the missing shader can stop it.
    for (const OverlayCase &c : overlays) {
        r_weather_overlay_params_t params{};
        params.shader = c.shader;
        params.intensity = c.intensity;
        params.cross_wind = -0.3f;
        float push[12];
        EXPECT_EQ(r_weather_overlay_push_fill(1.5f, 2.0f, &params, push), c.drawn) << c.intensity;
        if (c.drawn) {
            // 0.75 is 1.5 / 2.0, the first argument divided by the second.
            EXPECT_EQ(push[0], 0.75f);
            EXPECT_EQ(push[5], c.intensity);
            EXPECT_EQ(push[8], -0.3f);
        }
    }
}

} // namespace
