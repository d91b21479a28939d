// Clouds behind water, against the real server under Xvfb: a glass tank of water on a stone post in front of the
// rain's cloud deck, pictured with the clouds on and off (build/test-output/<program>/scene_water_tank_*.png). Water is
// a see-through layer whose shader discards nothing; were its surface in the depth the cloud march stops at, the tank
// would show a cloudless window. The clouds behind it show through as they do through glass.
#include "scene_screen_fixture.h"

namespace {

// Its own suite: a test suite's fixture class is one class, and the anonymous SceneScreen of each test file is another.
class WaterScreen : public SceneScreen {};

TEST_F(WaterScreen, CloudsShowThroughWaterAsThroughGlass) {
    int eye[3];
    ASSERT_NO_FATAL_FAILURE(start_and_join("rain",
                                           {"--graphics.bloom=0", "--graphics.shadow-quality=0", "--graphics.clouds=1",
                                            "--graphics.volumetric=0", "--graphics.cloud-shadows=false"},
                                           eye));
    const int ex = eye[0], ey = eye[1], ez = eye[2];
    // Noon under the rain, the world's clock and its weather held: the deck hangs low and dense, and only the clouds
    // switch differs between the two pictures.
    ASSERT_TRUE(frames_until([] { return g_renderer.atmos.wx.precipitation.target > 0.5f; }))
        << "the rain did not reach the client";
    console("freeze(true)");
    time_of_day(0.25, true);
    ASSERT_FALSE(HasFatalFailure());

    // The camera twenty blocks above the spawn looks along -Z and up. The tank (glass, five wide, five deep, four
    // high, open at the top) stands on a stone post four blocks away; its water fills it to the brim and reaches its
    // front, so the camera looks at the water's face with the tank's back wall and the sky behind it (a face of water
    // against glass is not drawn). The world's simulation is frozen: the water stays as it was placed.
    const int cy = ey + 20;
    camera_look(ex + 0.5, cy + 0.5, ez + 0.5, 0.0f, 0.35f);
    const int tank_lo[3] = {ex - 2, cy + 1, ez - 8}, tank_hi[3] = {ex + 2, cy + 4, ez - 4};
    const int water_lo[3] = {ex - 1, cy + 2, ez - 7}, water_hi[3] = {ex + 1, cy + 4, ez - 4};
    const int post_lo[3] = {ex - 2, cy - 2, ez - 8}, post_hi[3] = {ex + 2, cy, ez - 4};
    ASSERT_TRUE(meshes_shown(post_lo, tank_hi)) << "the chunks in front of the camera were not shown";
    console("w = Worlds.current() w:fillBlock(" + scene_at(post_lo[0], post_lo[1], post_lo[2]) + ", " +
            scene_at(post_hi[0], post_hi[1], post_hi[2]) + ", 'base:stone', nil, true) w:fillBlock(" +
            scene_at(tank_lo[0], tank_lo[1], tank_lo[2]) + ", " + scene_at(tank_hi[0], tank_hi[1], tank_hi[2]) +
            ", 'base:glass', nil, true) w:fillBlock(" + scene_at(water_lo[0], water_lo[1], water_lo[2]) + ", " +
            scene_at(water_hi[0], water_hi[1], water_hi[2]) + ", 'base:water', nil, true)");
    ASSERT_TRUE(meshes_caught_up("base:water", water_hi, post_lo, tank_hi)) << "the water was not meshed";
    const wx_state_t &wx = g_renderer.atmos.wx;
    ASSERT_TRUE(frames_until([&] {
        return g_renderer.atmos.clouds_drawn != 0 && std::fabs(wx.coverage.current - wx.coverage.target) < 0.05f &&
               std::fabs(wx.cloud_height.current - wx.cloud_height.target) < 10.0f;
    })) << "no settled clouds drawn";
    // The frame clock stands still from here to the second picture, so that the two differ by the clouds alone.
    // The clouds accumulate over frames: a few more settle their history.
    g_renderer.clock_hold_ms = g_renderer.frame_ms;
    ASSERT_TRUE(frames(4));
    const ScenePicture on = picture("water_tank_before_clouds");
    config_int_set("graphics.clouds", 0);
    ASSERT_TRUE(frames_until([] { return g_renderer.atmos.clouds_drawn == 0; }));
    ASSERT_TRUE(frames(3));
    const ScenePicture off = picture("water_tank_without_clouds");
    g_renderer.clock_hold_ms = 0;
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(on.width, off.width);
    ASSERT_EQ(on.height, off.height);

    // The water: the middle of its outline on screen, with the sky behind the tank's back wall. The sky: the rows
    // above the tank, across the view.
    uint32_t box[4];
    screen_box(water_lo, water_hi, on.width, on.height, box);
    const uint32_t inset_x = (box[2] - box[0]) / 4, inset_y = (box[3] - box[1]) / 4;
    ASSERT_GT(box[2] - box[0], 8u) << "the water covers pixels " << box[0] << ".." << box[2];
    ASSERT_GT(box[3] - box[1], 8u) << "the water covers rows " << box[1] << ".." << box[3];
    const Mean water_on = on.mean(box[0] + inset_x, box[1] + inset_y, box[2] - inset_x, box[3] - inset_y);
    const Mean water_off = off.mean(box[0] + inset_x, box[1] + inset_y, box[2] - inset_x, box[3] - inset_y);
    uint32_t tank_box[4];
    screen_box(tank_lo, tank_hi, on.width, on.height, tank_box);
    const uint32_t sky_bottom = tank_box[1] > 6 ? tank_box[1] - 4 : 2;
    const Mean sky_on = on.mean(0, 0, on.width, sky_bottom), sky_off = off.mean(0, 0, off.width, sky_bottom);
    const double sky_change = sky_on.distance(sky_off), water_change = water_on.distance(water_off);
    printf("clouds on/off: sky %.1f %.1f %.1f / %.1f %.1f %.1f (change %.1f), water %.1f %.1f %.1f / %.1f %.1f %.1f "
           "(change %.1f)\n",
           sky_on.r, sky_on.g, sky_on.b, sky_off.r, sky_off.g, sky_off.b, sky_change, water_on.r, water_on.g,
           water_on.b, water_off.r, water_off.g, water_off.b, water_change);
    EXPECT_GT(sky_change, 20.0) << "the clouds do not show in the sky";
    // Through the water the clouds change the view about as much as above it; a water surface in the depth would
    // leave it as it was.
    EXPECT_GT(water_change, 0.5 * sky_change) << "the clouds do not show through the water";

    const std::string log = client_log();
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

} // namespace
