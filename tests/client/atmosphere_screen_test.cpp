// The atmosphere on screen against the real server: the client as the program assembles it joins the dedicated
// server under Xvfb with lavapipe, the test sets the time of day and the weather through the server's console
// (Worlds time functions, Weather.force, Weather.strike, a stone basin of water around the eye) and saves a picture
// of each state to build/test-output/<program>/: noon, dusk and night with the celestials, rain with clouds and a
// lightning flash, fog, and the view under water. The pictures are compared by their mean colours.
//
// The software rasteriser draws on the CPU, so one server and one client session serve every picture, the render
// distance is one chunk and the heavy passes (clouds) are switched on only for the pictures that show them. Every
// wait is on a state the client reports (the time of day it shows, the weather visuals reaching their targets, the
// eye in a liquid), never on a fixed time.
//
// A second suite breaks one effect's shader in the server's content and checks that only that effect goes off,
// with one warning, while the other effects draw and the session goes on. A third pictures the world's content on
// the same footing: leaves across a border of climates and coal.
#include "scene_screen_fixture.h"

#include "app/app.h"
#include "client/graphics.h"
#include "client/image.h"
#include "client/screenshot.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/config.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "render/r_lod.h"
#include "render/r_lod_internal.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "support/server_child.h"
#include "tests/net_client/session_fixture.h"
#include "tests/vanilla/vanilla_fixture.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>

namespace {

class AtmosphereScreen : public AtmosphereClient {};

TEST_F(AtmosphereScreen, TimeWeatherAndWaterSetOnTheServerChangeWhatTheSkyShows) {
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    // Clear weather before the join: the world's own weather would otherwise decide what noon looks like, and the
    // client starts from it instead of turning to it.
    weather("clear", nullptr);
    // No bloom (and so no sun shafts), no sun shadows, no clouds until the pictures that show them.
    client_start({"--graphics.bloom=0", "--graphics.shadow-quality=0", "--graphics.clouds=0", "--graphics.volumetric=0",
                  "--graphics.cloud-shadows=false"});
    ASSERT_FALSE(HasFatalFailure());
    join();
    ASSERT_FALSE(HasFatalFailure());
    // Remember the spawn for the last picture, and hold the camera high above the ground, looking up a little so
    // the sky, the sun's path and the cloud deck fill the view. From there little terrain is in view: the
    // software rasteriser shades its vertices on one thread, and the pictures are of the sky.
    const float spawn[3] = {g_renderer.camera.position[0], g_renderer.camera.position[1],
                            g_renderer.camera.position[2]};
    camera_at(spawn[0], 150.0f, spawn[2]);

    // The weather reaches the client only while the world runs; for the pictures of the times of day the world's
    // clock stands still: frames are slow on a software renderer and the sun would otherwise move on between
    // setting the time and the picture.
    ASSERT_TRUE(frames_until([] {
        const wx_state_t &wx = g_renderer.atmos.wx;
        return wx.targets_set && wx.precipitation.target < 0.02f && wx.fog.target < 0.02f &&
               std::fabs(wx.coverage.current - wx.coverage.target) < 0.1f;
    })) << "the clear weather did not reach the client";
    console("freeze(true)");
    time_of_day(0.25);
    const Mean noon = shot("noon");
    time_of_day(0.49);
    const Mean dusk = shot("dusk");
    time_of_day(0.75);
    const Mean night = shot("night");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(noon.luma(), dusk.luma() + 10.0);
    EXPECT_GT(dusk.luma(), night.luma() + 5.0);
    EXPECT_LT(night.luma(), 40.0);
    EXPECT_GT(noon.b, noon.r) << "a blue noon sky";

    // Rain at noon with the clouds on: the deck, rain streaks, a greyer sky.
    config_int_set("graphics.clouds", 1);
    console("freeze(false)");
    weather("rain", [](const wx_state_t &wx) { return wx.precipitation.target > 0.5f; });
    ASSERT_FALSE(HasFatalFailure());
    console("freeze(true)");
    time_of_day(0.25, true);
    ASSERT_TRUE(frames_until([] { return g_renderer.atmos.clouds_drawn != 0; })) << "no clouds drawn";
    const Mean rain = shot("rain");
    // Then a strike in front of the camera (rain brings no lightning of its own). A flash shows for 800 ms, about a
    // frame of this renderer under load: a picture is asked for every frame from the strike on, and the one kept
    // is that of the first frame that drew the bolt.
    const double x = g_renderer.camera.position[0], z = g_renderer.camera.position[2];
    ASSERT_TRUE(
        server_.write_stdin("Weather.strike(" + std::to_string(x) + ", 180, " + std::to_string(z - 150.0) + ")\n"));
    char flash_file[64] = "";
    const uint64_t strike_end = time_monotonic_ms_get() + 180000;
    while (!flash_file[0] && time_monotonic_ms_get() < strike_end) {
        char file[64] = "";
        char error[128] = "";
        ASSERT_TRUE(screenshot_take(true, false, file, sizeof(file), error, sizeof(error))) << error;
        ASSERT_TRUE(graphics_frame(g_));
        if (g_renderer.atmos.bolt_count > 0) {
            memcpy(flash_file, file, sizeof(file));
        } else {
            std::error_code ignored;
            fs::remove(file, ignored); // written by now or never
        }
    }
    ASSERT_TRUE(flash_file[0]) << "no flash reached the view";
    const Mean flash = shot_load("lightning", flash_file);
    // The same rain once the flash is over: the flash is what made the difference.
    ASSERT_TRUE(frames_until([&] { return g_renderer.atmos.bolt_count == 0; }));
    const Mean after = shot("after_flash");
    EXPECT_GT(rain.distance(noon), 15.0) << "the rain changes the noon sky";
    EXPECT_LT(rain.b - rain.r, noon.b - noon.r) << "the rain greys the blue";
    EXPECT_GT(flash.luma(), after.luma() + 3.0) << "the flash lights the view";
    // The same rain at night: the streaks and the deck take the night's light.
    time_of_day(0.75);
    const Mean rain_night = shot("rain_night");
    EXPECT_LT(rain_night.luma() + 20.0, rain.luma()) << "the rain at night is as bright as by day";
    time_of_day(0.25, true);

    // Fog lays the cloud deck on the ground and thickens the air. The clouds are off again: a march through a
    // deck around the eye is the costliest frame there is on a software renderer, and the fog is the air's.
    config_int_set("graphics.clouds", 0);
    console("freeze(false)");
    weather("fog", [](const wx_state_t &wx) { return wx.cloud_height.target < 50.0f; });
    ASSERT_FALSE(HasFatalFailure());
    const Mean fog = shot("fog");
    EXPECT_GT(fog.distance(noon), 10.0);
    EXPECT_LT(fog.b - fog.r, noon.b - noon.r) << "fog washes the blue out";

    // Under water: a stone basin around the eye at the spawn, open to the sky, filled with water one block above
    // the eye. The walls keep the water from running off, so the eye stays in it. Both fills pass the replace
    // flag: without it a fill only takes the free or replaceable room of a cell, so water would not go where the
    // stone (or the spawn's sand) already is, and the stone would stay round the eye.
    camera_at(spawn[0], spawn[1], spawn[2]);
    const int ex = static_cast<int>(std::floor(spawn[0]));
    const int ey = static_cast<int>(std::floor(spawn[1]));
    const int ez = static_cast<int>(std::floor(spawn[2]));
    auto at = [](int x, int y, int z) {
        return "{" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}";
    };
    console("w = Worlds.current() w:fillBlock(" + at(ex - 3, ey - 3, ez - 3) + ", " + at(ex + 3, ey + 1, ez + 3) +
            ", 'base:stone', nil, true) " + "w:fillBlock(" + at(ex - 2, ey - 2, ez - 2) + ", " +
            at(ex + 2, ey + 1, ez + 2) + ", 'base:water', nil, true)");
    ASSERT_TRUE(frames_until([&] { return g_renderer.atmos.medium.medium == R_MEDIUM_LIQUID; }))
        << "the eye did not reach the water; the eye's column in the client: " << column_text(ex, ey, ez);
    // The picture waits for the basin in the meshes too: the eye's cell can hold the water a few frames before the
    // chunks round it are meshed again, and the view would still show the lake shore that was there.
    const int lo[3] = {ex - 3, ey - 3, ez - 3}, hi[3] = {ex + 3, ey + 1, ez + 3};
    std::vector<SlotWatch> basin = slots_watch(lo, hi);
    ASSERT_TRUE(frames_until([&] { return meshed_twice(basin); })) << "the meshes round the basin did not catch up";
    const Mean water = shot("underwater");
    EXPECT_GT(water.distance(noon), 20.0) << "the water tints the view";
    EXPECT_GT(water.b, water.r + 10.0) << "a blue-green water tint";

    const std::string log = client_log();
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
    EXPECT_EQ(log.find("unavailable"), std::string::npos) << log;
}

// The sun shafts need the scene target (bloom's) and the sun's shadow maps, nothing of the weather visuals: in a
// session whose weather visuals could not be made, the clouds are off and the shafts still draw.
TEST_F(AtmosphereScreen, SunShaftsDrawWithoutTheWeatherVisuals) {
    struct FaultGuard {
        FaultGuard() {
            r_test_fault_set([](uint32_t step, void *) { return step == R_TEST_STEP_WEATHER_VISUALS; }, nullptr);
        }
        ~FaultGuard() { r_test_fault_set(nullptr, nullptr); }
    } fault;
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    console("w = Worlds.current() w:setTimeOfDay(0.25)");
    client_start({"--graphics.bloom=1", "--graphics.shadow-quality=1", "--graphics.clouds=1", "--graphics.volumetric=1",
                  "--graphics.cloud-shadows=false"});
    ASSERT_FALSE(HasFatalFailure());
    join();
    ASSERT_FALSE(HasFatalFailure());
    const r_atmos_session_t &a = g_renderer.atmos;
    EXPECT_EQ(g_renderer.weather, nullptr);
    ASSERT_NE(a.volumetric_gpu, nullptr) << client_log();
    EXPECT_EQ(a.clouds_gpu, nullptr);
    ASSERT_TRUE(frames_until([&] { return a.volumetric_drawn != 0; })) << "no sun shafts drawn\n" << client_log();
    EXPECT_EQ(a.clouds_drawn, 0);
    const std::string log = client_log();
    EXPECT_EQ(test_count_of(log, "Weather visuals unavailable — clouds/overlays disabled"), 1u) << log;
    EXPECT_EQ(test_count_of(log, "Volumetric clouds unavailable: no clouds this session"), 1u) << log;
    EXPECT_EQ(log.find("Volumetric lighting unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

// With far terrain at its usual distance of 32 chunks the far plane lies beyond 2048 blocks. The clouds and the sun
// shafts turn the scene's depth back into distances: they must be handed the very projection the scene was drawn
// with, far plane included. The scene's is seen in the frustum it culled with (the planes of its push block).
TEST_F(AtmosphereScreen, CloudsAndSunShaftsProjectAsTheSceneDid) {
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    console("w = Worlds.current() w:setTimeOfDay(0.25)");
    client_start({"--graphics.bloom=1", "--graphics.shadow-quality=1", "--graphics.clouds=1", "--graphics.volumetric=1",
                  "--graphics.cloud-shadows=false", "--graphics.lod=true", "--graphics.lod-distance=32"});
    ASSERT_FALSE(HasFatalFailure());
    join();
    ASSERT_FALSE(HasFatalFailure());
    camera_at(g_renderer.camera.position[0], 120.0f, g_renderer.camera.position[2]);
    const r_atmos_session_t &a = g_renderer.atmos;
    ASSERT_TRUE(frames_until([&] { return a.clouds_drawn != 0 && a.volumetric_drawn != 0; }))
        << "clouds " << int(a.clouds_drawn) << ", sun shafts " << int(a.volumetric_drawn) << "\n"
        << client_log();
    const float far_plane = (32 + 2) * 64.0f;
    ASSERT_EQ(r_lod_far_plane(), far_plane);
    EXPECT_EQ(g_renderer.view.far_plane, far_plane);
    EXPECT_EQ(a.cloud_params.far_distance, far_plane);
    ASSERT_TRUE(g_r_terrain.frustum_valid);
    float clouds[16];
    ASSERT_TRUE(r_mat4_inverse(a.cloud_params.inv_view_proj, clouds));
    const struct {
        const char *pass;
        const float *view_proj;
    } passes[] = {{"clouds", clouds}, {"sun shafts", a.shaft_view_proj}};
    for (const auto &p : passes) {
        float planes[6][4];
        r_frustum_extract(p.view_proj, planes);
        for (int i = 0; i < 6; ++i) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(planes[i][k], g_r_terrain.frustum[i][k], 1e-3f) << p.pass << ", plane " << i;
            }
            // The far plane's distance: 2176 blocks for the scene, as for the passes. Single-precision matrices hold
            // it to a few blocks; a pass projecting to 2048 would be 128 off.
            EXPECT_NEAR(planes[i][3], g_r_terrain.frustum[i][3], 16.0f) << p.pass << ", plane " << i;
        }
    }
    EXPECT_NEAR(g_r_terrain.frustum[5][3], far_plane, 16.0f);
}

// Every effect degrades alone: with one effect's shader broken in the server's content, that effect is off with
// one warning, the other effects still draw frame after frame, and the session goes on.
struct BrokenEffect {
    const char *shader;  // the asset broken in the server's content
    const char *warning; // the one line the client logs
    uint8_t r_atmos_session_t::*broken_drawn;
    uint8_t r_atmos_session_t::*other_drawn;
};

class AtmosphereDegrades : public AtmosphereClient, public ::testing::WithParamInterface<BrokenEffect> {};

TEST_P(AtmosphereDegrades, OneBrokenEffectShaderSwitchesOffOnlyThatEffect) {
    const BrokenEffect &c = GetParam();
    content_write(c.shader, "#version 450\nvoid main() { not glsl }\n");
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    // Noon under rain from the start: the sun for the shafts, a deck for the clouds, a rain overlay beside them.
    console("w = Worlds.current() w:setTimeOfDay(0.25)");
    weather("rain", nullptr);
    // Clouds and sun shafts both on (the shafts need bloom and sun shadows), the lowest quality of each.
    client_start({"--graphics.bloom=1", "--graphics.shadow-quality=1", "--graphics.clouds=1", "--graphics.volumetric=1",
                  "--graphics.cloud-shadows=false"});
    ASSERT_FALSE(HasFatalFailure());
    join();
    ASSERT_FALSE(HasFatalFailure());
    camera_at(g_renderer.camera.position[0], 120.0f, g_renderer.camera.position[2]);
    const r_atmos_session_t &a = g_renderer.atmos;
    ASSERT_TRUE(frames_until([&] { return a.*c.other_drawn != 0 && a.overlay.shader != nullptr; }))
        << "the other effect or the rain does not draw";
    // Frames on: the broken effect stays off, the other one and the rain keep drawing.
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(graphics_frame(g_));
        EXPECT_EQ(a.*c.broken_drawn, 0) << "frame " << frame;
        EXPECT_NE(a.*c.other_drawn, 0) << "frame " << frame;
        EXPECT_NE(a.overlay.shader, nullptr) << "frame " << frame;
    }
    EXPECT_TRUE(renderer_session_active());
    const std::string log = client_log();
    EXPECT_EQ(test_count_of(log, c.warning), 1u) << log;
    EXPECT_EQ(test_count_of(log, "World session started (spawn "), 1u) << log;
    EXPECT_EQ(log.find("World session failed to start"), std::string::npos) << log;
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    // The session ends cleanly, and a later join would start afresh.
    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([] { return !renderer_session_active(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Effects, AtmosphereDegrades,
    ::testing::Values(BrokenEffect{"shaders/clouds.frag", "Cloud shader 'base:shaders/clouds' unavailable",
                                   &r_atmos_session_t::clouds_drawn, &r_atmos_session_t::volumetric_drawn},
                      BrokenEffect{"shaders/post/volumetric.frag",
                                   "Volumetric shader 'base:shaders/post/volumetric' unavailable",
                                   &r_atmos_session_t::volumetric_drawn, &r_atmos_session_t::clouds_drawn}),
    [](const ::testing::TestParamInfo<BrokenEffect> &info) { return info.index == 0 ? "Clouds" : "Volumetric"; });

} // namespace

namespace {

TEST_F(SceneScreen, LeavesInTwoClimatesAndCoal) {
    int eye[3];
    ASSERT_NO_FATAL_FAILURE(start_and_join("clear",
                                           {"--graphics.bloom=0", "--graphics.shadow-quality=0", "--graphics.clouds=0",
                                            "--graphics.volumetric=0", "--graphics.cloud-shadows=false"},
                                           eye));
    const int ex = eye[0], ey = eye[1], ez = eye[2];
    ASSERT_TRUE(frames_until([] {
        const wx_state_t &wx = g_renderer.atmos.wx;
        return wx.targets_set && wx.precipitation.target < 0.02f && wx.fog.target < 0.02f;
    })) << "the clear weather did not reach the client";
    console("freeze(true)");
    time_of_day(0.25);
    ASSERT_FALSE(HasFatalFailure());

    // Coal's model takes the content's dark tint: its faces point at a palette entry of that colour.
    const uint16_t coal = items_id_get("base:coal");
    ASSERT_GT(coal, 0);
    ASSERT_LT(coal, g_renderer.item_model_count);
    const model_baked_t &coal_model = g_renderer.item_models[coal];
    ASSERT_GT(coal_model.face_count, 0u);
    for (uint32_t f = 0; f < coal_model.face_count; ++f) {
        const uint32_t slot = coal_model.faces[f].tint_slot;
        ASSERT_GE(slot, g_renderer.tint_count) << "face " << f;
        ASSERT_LT(slot, g_renderer.tint_size) << "face " << f;
        EXPECT_EQ(g_renderer.tint_colors[slot], 0x222222u) << "face " << f;
        EXPECT_NEAR(g_renderer.tint_rows[slot][0], 0x22 / 255.0f, 0.002f) << "face " << f;
    }

    // Leaves: a border between two climates near the spawn (two chunk columns side by side along x whose climate
    // cells two different climates claim, the nearest to the spawn's column; a column no climate claims, index 0, is
    // no climate of its own: the renderer tints it like the first one, and near the spawn of this world most columns
    // are such), and on each side of it a hedge of oak leaves on a stone wall (the stone holds the leaves up) high in
    // the air, seen from the border with the sky behind.
    const int cx = static_cast<int>(std::floor(ex / 64.0)), cz = static_cast<int>(std::floor(ez / 64.0));
    console("local best, bx, bz = nil for z = " + std::to_string(cz - 12) + ", " + std::to_string(cz + 12) +
            " do for x = " + std::to_string(cx - 12) + ", " + std::to_string(cx + 11) +
            " do local a0 = Climate.at(x * 64 + 32, z * 64 + 32) local a1 = Climate.at(x * 64 + 96, z * 64 + 32) "
            "if a0 and a1 and a0.index ~= 0 and a1.index ~= 0 and a0.id ~= a1.id then "
            "local d = (x - " +
            std::to_string(cx) + ") ^ 2 + (z - " + std::to_string(cz) +
            ") ^ 2 if not best or d < best then best, bx, bz = d, (x + 1) * 64, z end end end end "
            "if best then print('scene' .. '-border', bx) print('scene' .. '-row', bz) end");
    const long border = printed("scene-border", LONG_MIN), row = printed("scene-row", LONG_MIN);
    ASSERT_NE(border, LONG_MIN) << "no border between two climates near the spawn\n" << server_.out();
    const int bx = static_cast<int>(border), wz = static_cast<int>(row) * 64 + 16;
    // The border may run through hills that rise above the spawn: the hedges (and the camera) go two cells above
    // whatever the client holds in their columns, or a hedge sits in a pocket of rock where no light reaches it.
    chunk_store_t *store = client_network_chunk_store_get(network_);
    const uint16_t air = blocks_id_get("base:air");
    int wy = ey + 20;
    for (int tries = 0;; ++tries) {
        ASSERT_LT(tries, 4) << "no open air above the border near y " << wy;
        camera_look(bx + 0.5, wy + 2.5, wz + 8.5, 0.0f, -0.1f);
        const int lo[3] = {bx - 7, wy, wz - 2}, hi[3] = {bx + 6, wy + 24, wz + 9};
        ASSERT_TRUE(meshes_shown(lo, hi)) << "the border's chunks were not shown";
        int top = wy - 1;
        chunk_store_edit_lock(store);
        for (int z = lo[2]; z <= hi[2]; ++z) {
            for (int x = lo[0]; x <= hi[0]; ++x) {
                for (int y = hi[1]; y > top; --y) {
                    const uint16_t block = cell_word_block(chunk_store_block_get(store, x, y, z));
                    if (block != 0 && block != air) {
                        top = y;
                        break;
                    }
                }
            }
        }
        chunk_store_edit_unlock(store);
        if (top < wy) {
            break;
        }
        wy = top + 2;
    }
    const int wall_lo[3] = {bx - 6, wy, wz - 1}, wall_hi[3] = {bx + 5, wy + 3, wz + 1};
    std::string hedges = "w = Worlds.current()";
    for (const int x0 : {bx - 6, bx + 1}) {
        hedges += " w:fillBlock(" + scene_at(x0, wy, wz - 1) + ", " + scene_at(x0 + 4, wy, wz + 1) +
                  ", 'base:stone', nil, true) w:fillBlock(" + scene_at(x0, wy + 1, wz - 1) + ", " +
                  scene_at(x0 + 4, wy + 3, wz + 1) + ", 'base:oak_leaves', nil, true)";
    }
    console(hedges);
    ASSERT_TRUE(meshes_caught_up("base:oak_leaves", wall_hi, wall_lo, wall_hi)) << "the leaves were not meshed";
    // The climates of the border's regions reach the client with the server's climate data, which may come after
    // the leaves' meshes: until then a chunk is tinted as no climate. Wait until each hedge's chunk was meshed with
    // the tint of its own climate.
    const chunk_pos_t hedge_chunks[2] = {chunk_pos_from_cell(bx - 4, wy + 2, wz),
                                         chunk_pos_from_cell(bx + 3, wy + 2, wz)};
    ASSERT_TRUE(frames_until([&] {
        uint32_t tints[2];
        for (int side = 0; side < 2; ++side) {
            const chunk_pos_t pos = hedge_chunks[side];
            tints[side] = r_tint_slot_column(64.0 * (pos.x + 0.5), 64.0 * (pos.z + 0.5));
            const r_chunk_slot_t *slot = slot_find(pos);
            if (!slot || !slot->meshed || !slot->idle || slot->dirty || slot->tint_slot != tints[side]) {
                return false;
            }
        }
        return tints[0] != tints[1];
    })) << "the hedges' chunks were not meshed with the tints of their two climates";
    const ScenePicture leaves = picture("leaves_two_climates");
    ASSERT_FALSE(HasFatalFailure());
    // Each hedge alone: from the camera's place relative to them, the west hedge's face covers x 68..146 and the east
    // one's x 165..238 of a 320-pixel row, both rows 60..101 of 180; the samples keep a few pixels inside those
    // edges, so that trees, sky and the walls stay out of them.
    const uint32_t w = leaves.width, h = leaves.height;
    const Mean hedges_seen[2] = {leaves.mean(w * 19 / 80, h * 16 / 45, w * 7 / 16, h * 8 / 15),
                                 leaves.mean(w * 43 / 80, h * 16 / 45, w * 29 / 40, h * 8 / 15)};
    for (int side = 0; side < 2; ++side) {
        // Leaves in daylight: green above blue, and bright enough to be lit (a hedge that no light reaches is black;
        // the darkest foliage colour, a swamp's, is far above this).
        const Mean &m = hedges_seen[side];
        const char *name = side == 0 ? "west" : "east";
        EXPECT_GT(m.g, m.b) << "green leaves to the " << name << ": " << m.r << " " << m.g << " " << m.b;
        EXPECT_GT(m.luma(), 20.0) << "lit leaves to the " << name << ": " << m.r << " " << m.g << " " << m.b;
    }
    const Mean &west = hedges_seen[0], &east = hedges_seen[1];
    EXPECT_GT(west.distance(east), 8.0) << "the leaves of the two climates look alike: " << west.r << " " << west.g
                                        << " " << west.b << " / " << east.r << " " << east.g << " " << east.b;

    // A stone floor in the air over the spawn with a lump of coal on it.
    const int py = ey + 8;
    const int stage_lo[3] = {ex - 2, py, ez - 7}, stage_hi[3] = {ex + 4, py, ez - 1};
    camera_look(ex - 0.5, py + 1.8, ez - 2.8, 0.0f, -0.6f);
    ASSERT_TRUE(meshes_shown(stage_lo, stage_hi)) << "the spawn's chunks were not shown";
    console("w = Worlds.current() w:fillBlock(" + scene_at(ex - 2, py, ez - 7) + ", " + scene_at(ex + 4, py, ez - 1) +
            ", 'base:stone', nil, true) w:spawnItem(" + scene_at(ex - 1, py + 1, ez - 4) + ", 'base:coal', 1)");
    ASSERT_TRUE(meshes_caught_up("base:stone", stage_hi, stage_lo, stage_hi)) << "the stage was not meshed";
    ASSERT_TRUE(frames_until([&] {
        packet_item_spawn_t *items = nullptr;
        const uint32_t n = client_network_items_get(network_, &items);
        mem_free(items);
        return n > 0;
    })) << "the coal did not reach the client";
    ASSERT_TRUE(frames(3));
    picture("coal");
    ASSERT_FALSE(HasFatalFailure());

    const std::string log = client_log();
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

// A cube of oak leaves on a stone post, five blocks in front of the camera, with the rain's cloud deck behind it.
// Leaves are a see-through layer: blended over the scene, they write no depth. The cloud march stops at the scene's
// depth, so it must learn of them some other way, or it takes their pixels for open sky and lays the deck and its
// haze over them. Two pictures of the same view, with the clouds on and off: the sky above the cube changes, the
// leaves do not.
TEST_F(SceneScreen, CloudsStayBehindLeavesNearerThanThem) {
    int eye[3];
    ASSERT_NO_FATAL_FAILURE(start_and_join("rain",
                                           {"--graphics.bloom=0", "--graphics.shadow-quality=0", "--graphics.clouds=1",
                                            "--graphics.volumetric=0", "--graphics.cloud-shadows=false"},
                                           eye));
    const int ex = eye[0], ey = eye[1], ez = eye[2];
    // Noon under the rain: the deck hangs low and dense.
    ASSERT_TRUE(frames_until([] { return g_renderer.atmos.wx.precipitation.target > 0.5f; }))
        << "the rain did not reach the client";
    console("freeze(true)");
    time_of_day(0.25, true);
    ASSERT_FALSE(HasFatalFailure());

    // The camera twenty blocks above the spawn looks along -Z and up; the cube's near face is five blocks away,
    // centred on the view, the stone post under it.
    const int cy = ey + 20;
    camera_look(ex + 0.5, cy + 0.5, ez + 0.5, 0.0f, 0.35f);
    const int leaves_lo[3] = {ex - 1, cy + 1, ez - 7}, leaves_hi[3] = {ex + 1, cy + 3, ez - 5};
    const int post_lo[3] = {ex - 1, cy - 2, ez - 7}, post_hi[3] = {ex + 1, cy, ez - 5};
    ASSERT_TRUE(meshes_shown(post_lo, leaves_hi)) << "the chunks in front of the camera were not shown";
    console("w = Worlds.current() w:fillBlock(" + scene_at(post_lo[0], post_lo[1], post_lo[2]) + ", " +
            scene_at(post_hi[0], post_hi[1], post_hi[2]) + ", 'base:stone', nil, true) w:fillBlock(" +
            scene_at(leaves_lo[0], leaves_lo[1], leaves_lo[2]) + ", " +
            scene_at(leaves_hi[0], leaves_hi[1], leaves_hi[2]) + ", 'base:oak_leaves', nil, true)");
    ASSERT_TRUE(meshes_caught_up("base:oak_leaves", leaves_hi, post_lo, leaves_hi)) << "the leaves were not meshed";
    const wx_state_t &wx = g_renderer.atmos.wx;
    ASSERT_TRUE(frames_until([&] {
        return g_renderer.atmos.clouds_drawn != 0 && std::fabs(wx.coverage.current - wx.coverage.target) < 0.05f &&
               std::fabs(wx.cloud_height.current - wx.cloud_height.target) < 10.0f;
    })) << "no settled clouds drawn";
    // The frame clock stands still from here to the second picture: the rain's streaks, the weather's smoothing,
    // the clouds' drift and any lightning stay where they are, however long a frame takes, so the two pictures
    // differ by the clouds alone (the world's clock is frozen on the server). The clouds accumulate over frames:
    // a few more settle their history.
    g_renderer.clock_hold_ms = g_renderer.frame_ms;
    ASSERT_TRUE(frames(4));
    const ScenePicture on = picture("leaves_before_clouds");
    config_int_set("graphics.clouds", 0);
    ASSERT_TRUE(frames(3));
    const ScenePicture off = picture("leaves_without_clouds");
    g_renderer.clock_hold_ms = 0;
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(on.width, off.width);
    ASSERT_EQ(on.height, off.height);

    // The leaves: pixels inside the cube's outline that are leaf-green without the clouds (the holes between the
    // leaves show the sky, and through them the clouds belong).
    uint32_t box[4];
    screen_box(leaves_lo, leaves_hi, on.width, on.height, box);
    Mean leaves_on, leaves_off;
    size_t leaf_pixels = 0;
    for (uint32_t y = box[1]; y < box[3]; ++y) {
        for (uint32_t x = box[0]; x < box[2]; ++x) {
            const uint8_t *a = &on.rgba[(static_cast<size_t>(y) * on.width + x) * 4];
            const uint8_t *b = &off.rgba[(static_cast<size_t>(y) * off.width + x) * 4];
            if (!(b[1] > b[0] + 8 && b[1] > b[2] + 8)) {
                continue;
            }
            leaves_on.r += a[0];
            leaves_on.g += a[1];
            leaves_on.b += a[2];
            leaves_off.r += b[0];
            leaves_off.g += b[1];
            leaves_off.b += b[2];
            ++leaf_pixels;
        }
    }
    ASSERT_GT(leaf_pixels, 100u) << "the cube covers pixels " << box[0] << ".." << box[2] << " x " << box[1] << ".."
                                 << box[3];
    for (Mean *m : {&leaves_on, &leaves_off}) {
        m->r /= static_cast<double>(leaf_pixels);
        m->g /= static_cast<double>(leaf_pixels);
        m->b /= static_cast<double>(leaf_pixels);
    }
    // The sky: the rows above the cube, across the view.
    const uint32_t sky_bottom = box[1] > 6 ? box[1] - 4 : 2;
    const Mean sky_on = on.mean(0, 0, on.width, sky_bottom), sky_off = off.mean(0, 0, off.width, sky_bottom);
    EXPECT_GT(sky_on.distance(sky_off), 20.0)
        << "the clouds do not show in the sky: " << sky_on.r << " " << sky_on.g << " " << sky_on.b << " / " << sky_off.r
        << " " << sky_off.g << " " << sky_off.b;
    // The figures, for the spread of runs.
    std::printf("figure leaves_distance %.3f sky_distance %.3f\n", leaves_on.distance(leaves_off),
                sky_on.distance(sky_off));
    // Nothing but the clouds tells the two pictures apart, and they are behind the leaves: the leaves read 0 to 2
    // apart, and over 100 when the clouds are drawn over them.
    EXPECT_LT(leaves_on.distance(leaves_off), 8.0)
        << "the clouds are drawn over the leaves (" << leaf_pixels << " pixels): " << leaves_on.r << " " << leaves_on.g
        << " " << leaves_on.b << " / " << leaves_off.r << " " << leaves_off.g << " " << leaves_off.b;

    const std::string log = client_log();
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

} // namespace
