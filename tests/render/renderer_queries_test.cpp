// The renderer's queries over a render state set up by hand (no GPU, no network): the camera requests and their
// angles, what every query answers without a session, the use view's cooldowns and hold progress, the item box in
// its cell, the build shapes' configuration keys, the day length, the distant-weather map cells, the sound
// environment's classes and the statistics snapshot.
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/orient.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Most tests write values straight into the global g_renderer, call a query and check either its
// answer or the request fields it left behind. A few instead pass their own input to the internal
// builders for the use view, item stage and item box. The fixture starts the intern table, events,
// command line and configuration before each test, then marks the state as initialised and in
// session, so a test that needs no session clears that flag itself. Since the state is global, it
// is reset on both sides of each test.
class RendererQueries : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here makes the test framework skip the test body, so no test runs on
        // a half-built state.
        ASSERT_TRUE(intern_init());
        engine_.events = events_init();
        engine_.cmdline = cmdline_init();
        // config_init receives engine_, so the events and command line handles are stored in it
        // beforehand.
        ASSERT_NE(config_init(&engine_, nullptr), nullptr);
        // Both hands start at 0, which lets the build shape tests tell an untouched key from a
        // written one.
        ASSERT_TRUE(config_int_register("renderer.place_shape.left", 0, "left", config_meta_t{}));
        ASSERT_TRUE(config_int_register("renderer.place_shape.right", 0, "right", config_meta_t{}));
        ASSERT_TRUE(config_int_register("graphics.render_distance", 2, "distance", config_meta_t{}));
        // The reset comes before the mutex is made, because assigning a fresh state afterwards
        // would overwrite the live mutex.
        g_renderer = renderer_state_t{};
        ASSERT_TRUE(thread_mutex_init(&g_renderer.camera_mutex));
        g_renderer.initialised = 1;
        g_renderer.session_active = 1;
    }
    void TearDown() override {
        // The map is released here so that the weather map test needs no cleanup of its own, even
        // when an assertion ends it early.
        wx_map_destroy(g_renderer.atmos.map);
        // The mutex is destroyed while the state still holds it; the reset on the next line would
        // lose it.
        thread_mutex_destroy(&g_renderer.camera_mutex);
        g_renderer = renderer_state_t{};
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
    }
    engine_t engine_{};
};

// Radians per degree, pi / 180, so 90 * DEG is about 1.5708.
constexpr float DEG = 0.017453292f;

TEST_F(RendererQueries, DirectionRequestsTakeAVectorOrDegreesAndOnlyALockedCamera) {
    // up45 is deliberately not of unit length: its pitch of 45 degrees comes from equal parts up
    // and forward, whatever the length.
    const float north[3] = {0, 0, -1}, east[3] = {1, 0, 0}, up45[3] = {0, 2, -2}, zero[3] = {0, 0, 0},
                tiny[3] = {1e-7f, 0, 0};
    // Unlocked: refused, nothing pending.
    EXPECT_FALSE(renderer_camera_direction_set(north, 0, 0));
    EXPECT_EQ(g_renderer.request_direction, 0);

    ASSERT_TRUE(renderer_camera_lock_set(true));
    EXPECT_TRUE(renderer_camera_lock_get());
    struct Case {
        const float *dir;
        float yaw, pitch;           // degrees given
        float want_yaw, want_pitch; // radians stored
    } cases[] = {
        {north, 0, 0, 0, 0},
        {east, 0, 0, 90 * DEG, 0},
        {nullptr, 90, 0, 90 * DEG, 0},
        {up45, 10, 10, 0, 45 * DEG}, // the vector wins over the degrees
        {nullptr, -30, 20, -30 * DEG, 20 * DEG},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so the 1 checked below comes from this call and not from the one
        // before.
        g_renderer.request_direction = 0;
        ASSERT_TRUE(renderer_camera_direction_set(c.dir, c.yaw, c.pitch)) << c.yaw;
        EXPECT_EQ(g_renderer.request_direction, 1);
        // Yaw 0 looks along -z and grows towards +x, so east gives 90 degrees; a positive pitch
        // looks up.
        EXPECT_NEAR(g_renderer.requested_yaw, c.want_yaw, 1e-5f) << c.yaw;
        EXPECT_NEAR(g_renderer.requested_pitch, c.want_pitch, 1e-5f) << c.yaw;
    }
    g_renderer.request_direction = 0;
    // A vector that is given but has almost no length is refused; the call does not fall back to
    // the degrees.
    EXPECT_FALSE(renderer_camera_direction_set(zero, 0, 0));
    EXPECT_FALSE(renderer_camera_direction_set(tiny, 0, 0));
    EXPECT_EQ(g_renderer.request_direction, 0);

    // The angles the getter gives back are degrees.
    g_renderer.camera.yaw = 90 * DEG;
    g_renderer.camera.pitch = -10 * DEG;
    float forward[3], yaw = 0, pitch = 0;
    ASSERT_TRUE(renderer_camera_direction_get(forward, &yaw, &pitch));
    EXPECT_NEAR(yaw, 90.0f, 1e-3f);
    EXPECT_NEAR(pitch, -10.0f, 1e-3f);
    // Only yaw and pitch were set, so forward has to be derived from them: at yaw 90 and pitch -10
    // its x is cos(10 degrees), about 0.985.
    EXPECT_NEAR(forward[0], std::cos(10 * DEG), 1e-5f);
}

TEST_F(RendererQueries, UnlockingCancelsAPendingPositionRequest) {
    const float position[3] = {1, 2, 3};
    ASSERT_TRUE(renderer_camera_lock_set(true));
    ASSERT_TRUE(renderer_camera_position_set(position));
    EXPECT_EQ(g_renderer.request_position, 1);
    EXPECT_FLOAT_EQ(g_renderer.requested_position[2], 3.0f);
    // Giving up the lock drops the request made under it, so the camera is not moved after its
    // release.
    ASSERT_TRUE(renderer_camera_lock_set(false));
    EXPECT_EQ(g_renderer.request_position, 0);
    EXPECT_FALSE(renderer_camera_lock_get());
    // Unlocked, a position request stays pending for the next frame.
    ASSERT_TRUE(renderer_camera_position_set(position));
    EXPECT_EQ(g_renderer.request_position, 1);
}

TEST_F(RendererQueries, WithoutASessionTheQueriesAnswerFalse) {
    // initialised stays 1, so the refusals below come from the missing session alone.
    g_renderer.session_active = 0;
    float v3[3];
    uint16_t dimension = 0;
    uint8_t rgb[3];
    renderer_time_debug_t time{};
    renderer_audio_env_t env{};
    renderer_mesh_stats_t mesh{};
    renderer_memory_stats_t memory{};
    renderer_lod_stats_t lod{};
    renderer_use_view_t use{};
    renderer_wx_cell_t cell{};
    renderer_gpu_stats_t gpu{};
    // The calls run while this table is being filled, in the order of its rows, so the session
    // flag must be cleared first. That order also puts camera_lock_get after the attempt to lock,
    // which must have had no effect.
    const struct {
        const char *name;
        bool answer;
    } cases[] = {
        {"camera_position_get", renderer_camera_position_get(v3)},
        {"player_dim_get", renderer_player_dim_get(&dimension)},
        {"camera_direction_get", renderer_camera_direction_get(v3, nullptr, nullptr)},
        {"camera_lock_set", renderer_camera_lock_set(true)},
        {"camera_lock_get", renderer_camera_lock_get()},
        {"camera_position_set", renderer_camera_position_set(v3)},
        {"player_debug_get", renderer_player_debug_get(nullptr, nullptr, nullptr, nullptr)},
        {"world_ready", renderer_world_ready()},
        {"use_view_get", renderer_use_view_get(&use)},
        {"item_world_aabb_get", renderer_item_world_aabb_get(1, 0, 1, 0, 0, 0, 0.5f, 0, 0.5f, v3, v3)},
        {"time_debug_get", renderer_time_debug_get(&time)},
        {"wx_cell_get", renderer_wx_cell_get(0, 0, &cell)},
        {"block_light_get", renderer_block_light_get(0, 0, 0, rgb, nullptr)},
        {"audio_ground_get", renderer_audio_ground_get(0, 0, 0, nullptr, nullptr, nullptr)},
        {"audio_env_get", renderer_audio_env_get(&env)},
        {"ambience_sources_get", renderer_ambience_sources_get(nullptr, nullptr)},
        {"mesh_stats_get", renderer_mesh_stats_get(&mesh)},
        {"memory_stats_get", renderer_memory_stats_get(&memory)},
        {"lod_stats_get", renderer_lod_stats_get(&lod)},
        {"gpu_stats_get (no snapshot yet)", renderer_gpu_stats_get(&gpu)},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(c.answer) << c.name;
    }
    EXPECT_EQ(renderer_dimension_thunder_get(), nullptr);
    // The refused lock call in the table must not leave a request for a later frame either.
    EXPECT_EQ(g_renderer.request_lock, 0);
    // Lifting the weather pin needs no session; naming a weather does.
    EXPECT_TRUE(renderer_weather_override("auto", 1.0f));
    // A null name lifts the pin just as "auto" does.
    EXPECT_TRUE(renderer_weather_override(nullptr, 1.0f));
    EXPECT_FALSE(renderer_weather_override("base:weather/rain", 1.0f));
}

TEST_F(RendererQueries, UseViewCooldownsAndProgressOutsideGodModeOnly) {
    r_use_source_t use{};
    use.count = 3;
    use.primary = 0;
    use.selected = 2;
    use.holding = 0;
    use.held_seconds = 0.5f;
    use.entries[0] = {0, 0, "a:chop", "icon:chop", "a:chop.name", 2.0f, 0.0f};
    use.entries[1] = {1, 1, "a:take", nullptr, nullptr, 0.0f, 0.0f};
    use.entries[2] = {0, 1, "a:drink", nullptr, nullptr, 1.0f, 0.0f};
    // The first matching row counts; an ended cooldown and one of no length give 0.
    use.cooldowns[0] = {"a:drink", 10500, 2.0f};
    use.cooldowns[1] = {"a:drink", 20000, 1.0f};
    use.cooldowns[2] = {"a:chop", 9000, 3.0f};
    use.cooldowns[3] = {"a:take", 12000, 0.0f};

    renderer_use_view_t view{};
    // The time 10000 is in milliseconds while lengths are in seconds. The first a:drink row has
    // 500 ms left of 2 s, so 500 / 2000 = 0.25; the second row would give another value. a:chop
    // ended at 9000, and the zero length of a:take must not be divided by.
    _use_view_build(&use, false, 10000, &view);
    EXPECT_EQ(view.count, 3);
    EXPECT_EQ(view.primary, 0);
    EXPECT_EQ(view.selected, 2);
    EXPECT_EQ(view.holding, 0);
    EXPECT_FLOAT_EQ(view.entries[2].cooldown, 0.25f);
    EXPECT_FLOAT_EQ(view.entries[0].cooldown, 0.0f);
    EXPECT_FLOAT_EQ(view.entries[1].cooldown, 0.0f);
    EXPECT_FLOAT_EQ(view.entries[0].duration, 2.0f);
    EXPECT_STREQ(view.entries[0].icon, "icon:chop");
    // Entry 0 is held for 0.5 of its 2.0 seconds.
    EXPECT_FLOAT_EQ(view.progress, 0.25f);

    // Held for 5 of 2 seconds stops at 1. Entry 1 has no duration and gives 0 instead of a
    // division by zero, and so do the "none" mark and index 7, which lies past the three entries.
    struct Case {
        uint8_t holding;
        float held;
        float progress;
    } progress[] = {{0, 5.0f, 1.0f}, {1, 5.0f, 0.0f}, {RENDERER_USE_NONE, 1.0f, 0.0f}, {7, 1.0f, 0.0f}};
    for (const Case &c : progress) {
        use.holding = c.holding;
        use.held_seconds = c.held;
        // The same view is filled again each time, so a progress of 1 from the first case must be
        // overwritten by the later zeros.
        _use_view_build(&use, false, 10000, &view);
        EXPECT_FLOAT_EQ(view.progress, c.progress) << int(c.holding);
    }

    use.holding = 0;
    _use_view_build(&use, true, 10000, &view);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(view.entries[i].cooldown, 0.0f) << i;
        EXPECT_EQ(view.entries[i].duration, 0.0f) << i;
    }
    // held_seconds is still 1.0 from the last case, which would be a progress of 0.5 outside god
    // mode.
    EXPECT_EQ(view.progress, 0.0f);
    // Nothing in hand (the interaction code keeps no use state yet): no view.
    EXPECT_FALSE(renderer_use_view_get(&view));
}

TEST_F(RendererQueries, ItemBoxesFollowTheirOffsetInsideTheCell) {
    // The expected stages fit (count - 1) * 15 / (units - 1), capped at 15: 2 of 4 gives 15 / 3 =
    // 5, and 8 of 16 gives 7. With one unit there is nothing to divide by and the stage is 0.
    struct Stage {
        uint16_t units;
        uint32_t count;
        uint8_t stage;
    } stages[] = {{1, 5, 0}, {4, 1, 0}, {4, 2, 5}, {4, 4, 15}, {4, 64, 15}, {16, 8, 7}};
    for (const Stage &s : stages) {
        EXPECT_EQ(_item_stage(s.units, s.count), s.stage) << s.units << " " << s.count;
    }

    // A box 0.2 wide and 0.1 high centred in the cell, lying up (orientation 0): x and z follow the offset but stay
    // inside the cell, y does not move.
    const float lo[3] = {0.4f, 0.0f, 0.4f}, hi[3] = {0.6f, 0.1f, 0.6f};
    const int32_t cell[3] = {10, -3, 7};
    // The offset is first kept at least half the box's width from the cell's sides, then its
    // distance from 0.5 moves the box. For x, 0.05 becomes 0.1, a shift of -0.4, so 0.4 lands on
    // 0.0 and the result is 10.0. For z, 0.97 becomes 0.9, a shift of +0.4, giving 7.8.
    struct Case {
        uint8_t orientation;
        float f[3];
        float min_x, min_y, min_z;
    } cases[] = {
        {0, {0.5f, 0.9f, 0.5f}, 10.4f, -3.0f, 7.4f},
        {0, {0.05f, 0.0f, 0.97f}, 10.0f, -3.0f, 7.8f},
        {0, {0.3f, 0.5f, 0.7f}, 10.2f, -3.0f, 7.6f},
        {30, {0.05f, 0.0f, 0.97f}, 10.0f, -3.0f, 7.8f}, // past 23 counts as 0
    };
    for (const Case &c : cases) {
        float out_min[3], out_max[3];
        _item_box_place(lo, hi, c.orientation, cell, c.f, out_min, out_max);
        EXPECT_NEAR(out_min[0], c.min_x, 1e-5f) << int(c.orientation) << " " << c.f[0];
        EXPECT_NEAR(out_min[1], c.min_y, 1e-5f) << int(c.orientation) << " " << c.f[0];
        EXPECT_NEAR(out_min[2], c.min_z, 1e-5f) << int(c.orientation) << " " << c.f[0];
        // Both corners take the same shift, so the box keeps its width even when the offset was
        // limited.
        EXPECT_NEAR(out_max[0] - out_min[0], 0.2f, 1e-5f);
    }
    // An orientation whose up points along x: x stays put and y follows the offset instead.
    uint8_t sideways = 255;
    // The search asks the orientation code itself instead of relying on a fixed number, and stops
    // at the first match.
    for (uint8_t o = 0; o < 24 && sideways == 255; ++o) {
        const int8_t up[3] = {0, 1, 0};
        int8_t turned[3];
        orient_apply_dir_i(o, up, turned);
        if (turned[0] != 0) {
            sideways = o;
        }
    }
    ASSERT_NE(sideways, 255);
    const float f[3] = {0.05f, 0.05f, 0.5f};
    float out_min[3], out_max[3];
    // lo and hi are used as given, not turned: the orientation only chooses which axis stays
    // fixed. That is why half the size along y is 0.05 here.
    _item_box_place(lo, hi, sideways, cell, f, out_min, out_max);
    EXPECT_NEAR(out_min[0], 10.4f, 1e-5f);
    EXPECT_NEAR(out_min[1], -3.0f + 0.05f - 0.5f + 0.0f, 1e-5f); // half 0.05 fits at 0.05: shift -0.45
    EXPECT_NEAR(out_min[2], 7.4f, 1e-5f);
}

TEST_F(RendererQueries, BuildShapeGoesToTheSelectedHandsKeyOnly) {
    g_renderer.hand = 0;
    EXPECT_TRUE(renderer_build_shape_set(3));
    EXPECT_EQ(config_int_get("renderer.place_shape.left"), 3);
    // The other hand's key is read after each write, so a value written to both would show.
    EXPECT_EQ(config_int_get("renderer.place_shape.right"), 0);
    g_renderer.hand = 1;
    EXPECT_TRUE(renderer_build_shape_set(5));
    EXPECT_EQ(config_int_get("renderer.place_shape.left"), 3);
    EXPECT_EQ(config_int_get("renderer.place_shape.right"), 5);
    // Without a hand argument the getter reads the selected hand, which is now 1.
    EXPECT_EQ(renderer_build_shape_get(), 5);
    EXPECT_EQ(renderer_build_shape_get_hand(0), 3);
    EXPECT_EQ(renderer_build_shape_get_hand(2), 3); // hand & 1
    EXPECT_EQ(renderer_selected_hand(), 1);
}

TEST_F(RendererQueries, BuildShapeReportsAKeyTheRegistryRefuses) {
    // The hand keeps the shape either way; the answer says whether the setting took it.
    struct Case {
        const char *name;
        // A plain function pointer is enough because the setups capture nothing and change only
        // the global registry.
        void (*setup)();
        bool accepted;
    };
    const Case cases[] = {
        {"an integer key", [] {}, true},
        {"the key gone", [] { ASSERT_TRUE(config_unregister("renderer.place_shape.left")); }, false},
        {"the key of another type",
         [] {
             ASSERT_TRUE(config_unregister("renderer.place_shape.left"));
             ASSERT_TRUE(config_bool_register("renderer.place_shape.left", false, "left", config_meta_t{}));
         },
         false},
        {"no registry", [] { config_shutdown(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages the registry, so it is rebuilt by hand between cases. The last case
        // leaves the registry already shut down, so the fixture's own teardown then calls
        // config_shutdown a second time.
        TearDown();
        SetUp();
        c.setup();
        g_renderer.hand = 0;
        EXPECT_EQ(renderer_build_shape_set(4), c.accepted);
        EXPECT_EQ(renderer_build_shape_get_hand(0), 4);
        // In the refused cases no integer key is left to read back.
        if (c.accepted) {
            EXPECT_EQ(config_int_get("renderer.place_shape.left"), 4);
        }
    }
}

TEST_F(RendererQueries, TheDayLastsThe1500TicksWhenTheDimensionSetsNone) {
    renderer_time_debug_t time{};
    ASSERT_TRUE(renderer_time_debug_get(&time));
    // A day_length of 0 in the state means that none is set. Without seasons the answers are -1,
    // null and year 0.
    EXPECT_EQ(time.day_length, 1500u);
    EXPECT_EQ(time.season, -1);
    EXPECT_EQ(time.season_name, nullptr);
    EXPECT_EQ(time.year, 0u);
    g_renderer.dim.day_length = 2400;
    ASSERT_TRUE(renderer_time_debug_get(&time));
    EXPECT_EQ(time.day_length, 2400u);
}

TEST_F(RendererQueries, WeatherMapCellsAnswerOnlyInsideTheMap) {
    g_renderer.atmos.map = wx_map_create();
    wx_map_t *map = g_renderer.atmos.map;
    ASSERT_NE(map, nullptr);
    map->origin[0] = 10;
    map->origin[1] = -5;
    // Values lie row by row along z: column 12 - 10 = 2, row -2 - (-5) = 3.
    const uint32_t inside = 3 * WX_MAP_SIZE + 2; // cell (12, -2)
    map->values[inside][0] = 0.8f;
    map->values[inside][1] = 0.3f;
    // Thickness is stored in thousandths of what the query returns, so 0.25 comes back as 250.
    map->values[inside][2] = 0.25f;
    map->values[inside][3] = 0.6f;
    map->cloud_height[inside] = 410.0f;
    renderer_wx_cell_t cell{};
    EXPECT_FALSE(renderer_wx_cell_get(12 * 64.0 + 1, -2 * 64.0 + 1, &cell)); // not valid yet
    map->valid = 1;
    // Positions are divided by the 64-block cell and rounded down: 831.5 is still cell 12, and
    // exactly -128 is already cell -2.
    ASSERT_TRUE(renderer_wx_cell_get(12 * 64.0 + 63.5, -2 * 64.0, &cell));
    EXPECT_EQ(cell.cell_x, 12);
    EXPECT_EQ(cell.cell_z, -2);
    EXPECT_FLOAT_EQ(cell.coverage, 0.8f);
    EXPECT_FLOAT_EQ(cell.wetness, 0.3f);
    EXPECT_FLOAT_EQ(cell.thickness, 250.0f);
    EXPECT_FLOAT_EQ(cell.density, 0.6f);
    EXPECT_FLOAT_EQ(cell.altitude, 410.0f);
    // The map covers 96 cells each way, x 10 to 105 and z -5 to 90. At z -320.5 rounding towards
    // zero would give cell -5 and wrongly count as inside; rounding down gives -6. 1e300 fits no
    // integer cell, so it has to be refused by range.
    const struct {
        double x, z;
        bool inside;
    } edges[] = {
        {10 * 64.0, -5 * 64.0, true},
        {10 * 64.0 - 0.5, -5 * 64.0, false},
        {10 * 64.0, -5 * 64.0 - 0.5, false},
        {(10 + 95) * 64.0 + 63.0, (-5 + 95) * 64.0, true},
        {(10 + 96) * 64.0, 0.0, false},
        {0.0, (-5 + 96) * 64.0, false},
        {1e300, 0.0, false},
    };
    for (const auto &e : edges) {
        EXPECT_EQ(renderer_wx_cell_get(e.x, e.z, &cell), e.inside) << e.x << " " << e.z;
    }
    float coverage = 0, thickness = 0;
    // This query takes cell numbers instead of positions. The negative z arrives wrapped to a
    // large unsigned value and must be read as -2 again. Outputs passed as null are skipped.
    EXPECT_TRUE(renderer_wx_map_cell_get(12, static_cast<uint32_t>(-2), &coverage, nullptr, &thickness, nullptr));
    EXPECT_FLOAT_EQ(coverage, 0.8f);
    EXPECT_FLOAT_EQ(thickness, 250.0f);
    // Column 9 lies just before the map's origin at 10.
    EXPECT_FALSE(renderer_wx_map_cell_get(9, 0, &coverage, nullptr, nullptr, nullptr));
}

TEST_F(RendererQueries, TheSoundEnvironmentIsOpenHighEnclosedOrDeep) {
    g_renderer.dim.altitude_high = 200.0f;
    g_renderer.dim.altitude_deep = -40.0f;
    g_renderer.atmos.cover.depth_valid = 1;
    // Classes 0 and 1 blend by openness itself. Classes 2 and 3 use min(1, depth / 12) * (1 -
    // openness), so 6 deep at openness 0.2 gives 0.5 * 0.8 = 0.4, and 30 deep at 0.4 gives 1 *
    // 0.6. An openness of 0.5 still counts as open, while 0.4 is enclosed.
    struct Case {
        float openness, exposure, depth, camera_y;
        uint8_t klass;
        float blend;
    } cases[] = {
        {1.0f, 1.0f, 0.0f, 80.0f, 0, 1.0f},   // open sky
        {0.5f, 1.0f, 0.0f, 250.0f, 1, 0.5f},  // open and high
        {0.2f, 0.0f, 6.0f, 20.0f, 2, 0.4f},   // enclosed: min(1, 6 / 12) x 0.8
        {0.0f, 0.0f, 30.0f, -60.0f, 3, 1.0f}, // enclosed and deep
        {0.4f, 0.5f, 30.0f, -40.0f, 2, 0.6f}, // exactly at the deep height is not below it
    };
    for (const Case &c : cases) {
        g_renderer.atmos.wx.sky.openness = c.openness;
        g_renderer.atmos.wx.sky.exposure = c.exposure;
        g_renderer.atmos.cover.depth = c.depth;
        g_renderer.camera.position[1] = c.camera_y;
        renderer_audio_env_t env{};
        ASSERT_TRUE(renderer_audio_env_get(&env));
        EXPECT_EQ(env.environment_class, c.klass) << c.openness << " " << c.camera_y;
        EXPECT_NEAR(env.environment_blend, c.blend, 1e-5f) << c.openness << " " << c.camera_y;
        // Cover follows exposure alone, whatever class was chosen.
        EXPECT_NEAR(env.cover, 1.0f - c.exposure, 1e-6f);
        EXPECT_FLOAT_EQ(env.surface_depth, c.depth);
    }
}

TEST_F(RendererQueries, TheStatisticsSnapshotHasNoSceneFiguresWithoutASession) {
    // The figures of a session's frames are checked over the passes that count them (renderer_statistics_test).
    g_renderer.session_active = 0;
    renderer_gpu_stats_t s{};
    // Until the first fill there is no snapshot, so the query refuses.
    EXPECT_FALSE(renderer_gpu_stats_get(&s));
    // The terrain counters are made nonzero so that the zeros below prove they were left out, not
    // merely empty.
    g_r_terrain.draw_calls = 40;
    g_r_terrain.triangles = 1234;
    g_r_terrain.visible_bricks = 9;
    g_r_terrain.shadow_draws = 3;
    g_r_terrain.shadow_size = 2048;
    _queries_statistics_fill(16.0f);
    // A filled snapshot is answered even without a session; its valid field is what tells the
    // reader that it holds no scene figures.
    ASSERT_TRUE(renderer_gpu_stats_get(&s));
    EXPECT_FLOAT_EQ(s.cpu_frame, 16.0f);
    EXPECT_EQ(s.valid, 0);
    EXPECT_EQ(s.scene_draws, 0u);
    EXPECT_EQ(s.scene_bricks, 0u);
    EXPECT_EQ(s.shadow_dim, 0u);
    EXPECT_EQ(s.shadow_draws, 0u);
    EXPECT_EQ(s.msaa_max, 1);
    // The terrain state is a global of its own that the fixture does not reset, so these counters
    // would otherwise reach later tests.
    g_r_terrain = r_terrain_t{};
}

} // namespace
