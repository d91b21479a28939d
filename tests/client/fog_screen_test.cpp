// The fog on screen against the real server: the client as the program assembles it joins the dedicated server
// under Xvfb with lavapipe, with far terrain two regions deep, and looks level over the land from 30 blocks above it
// with the world's clock stopped at noon, the weather forced over the area and the world of seed 1. The same view is
// pictured with "graphics.fog" on and off under a clear sky and under the fog weather; the pictures go to
// build/test-output/<program>/scene_fog_*.png and are compared by the mean colours of bands of rows: the sky just
// above the horizon, the far terrain just below it, and the land near the eye.
#include "scene_screen_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

class FogScreen : public SceneScreen {
protected:
    // The view: level, along +Z, from 30 blocks above the land at x 16.5, z 13.5 (the world of seed 1 has a bay
    // there with land round it out to the far terrain's edge).
    static constexpr double kEye[3] = {16.5, 100.0, 13.5};

    // The same view with the fog on and off, each once the frame shows the setting.
    void pair(const char *name, ScenePicture *on, ScenePicture *off) {
        config_bool_set("graphics.fog", true);
        ASSERT_TRUE(frames(3));
        *on = picture((std::string(name) + "_fog_on").c_str());
        config_bool_set("graphics.fog", false);
        ASSERT_TRUE(frames(3));
        *off = picture((std::string(name) + "_fog_off").c_str());
        config_bool_set("graphics.fog", true);
    }

    // The mean colour of the rows y0 <= y < y1, counted from the middle row (the horizon of a level view), over the
    // middle half of the columns: the bay, clear of the hills on either side.
    static Mean band(const ScenePicture &p, int y0, int y1) {
        const int middle = static_cast<int>(p.height) / 2;
        return p.mean(p.width / 4, static_cast<uint32_t>(middle + y0), p.width * 3 / 4,
                      static_cast<uint32_t>(middle + y1));
    }

    // The largest change of the mean colour (red, green and blue summed) from one row to the next over the rows
    // y0 <= y < y1: a hard edge across the view is a large one.
    static double largest_step(const ScenePicture &p, int y0, int y1) {
        double largest = 0.0;
        for (int y = y0; y + 1 < y1; ++y) {
            largest = std::max(largest, band(p, y, y + 1).distance(band(p, y + 1, y + 2)));
        }
        return largest;
    }

    // The mean over the pixels of the rows y0 <= y < y1 (middle half of the columns) of their distance from a colour
    // (red, green and blue summed): how far that part of the view stands out from it.
    static double deviation(const ScenePicture &p, int y0, int y1, const Mean &from) {
        const int middle = static_cast<int>(p.height) / 2;
        double sum = 0.0;
        size_t n = 0;
        for (int y = middle + y0; y < middle + y1 && y < static_cast<int>(p.height); ++y) {
            for (uint32_t x = p.width / 4; x < p.width * 3 / 4; ++x) {
                const uint8_t *px = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
                sum += std::fabs(px[0] - from.r) + std::fabs(px[1] - from.g) + std::fabs(px[2] - from.b);
                ++n;
            }
        }
        return n ? sum / static_cast<double>(n) : 0.0;
    }

    // The row means of the middle columns from 16 rows above the horizon to 40 below it, for a failure's message.
    static std::string profile(const ScenePicture &p) {
        std::string text;
        char item[48];
        for (int y = -16; y < 40; y += 2) {
            const Mean m = band(p, y, y + 1);
            snprintf(item, sizeof(item), " [%d] %.0f,%.0f,%.0f", y, m.r, m.g, m.b);
            text += item;
        }
        return text;
    }
};

TEST_F(FogScreen, TheFogFadesTheFarTerrainAndAFoggyDayIntoTheSky) {
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    weather("clear", nullptr);
    // No bloom, sun shafts, shadows or clouds: the pictures are of the fog, and lavapipe draws on the CPU. Far
    // terrain two regions deep (its far plane at 256 blocks: the distance fog runs from 134 to 192 blocks).
    client_start({"--graphics.bloom=0", "--graphics.shadow-quality=0", "--graphics.clouds=0", "--graphics.volumetric=0",
                  "--graphics.cloud-shadows=false", "--graphics.lod=true", "--graphics.lod-distance=2"});
    ASSERT_FALSE(HasFatalFailure());
    join();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(frames_until([] {
        const wx_state_t &wx = g_renderer.atmos.wx;
        return wx.targets_set && wx.precipitation.target < 0.02f && wx.fog.target < 0.02f &&
               std::fabs(wx.coverage.current - wx.coverage.target) < 0.05f;
    })) << "the clear weather did not reach the client";
    console("freeze(true)");
    time_of_day(0.25);
    ASSERT_FALSE(HasFatalFailure());
    camera_look(kEye[0], kEye[1], kEye[2], 3.14159265f, 0.0f);
    // The chunks round the eye meshed, and far terrain in view that has stopped changing.
    const int lo[3] = {static_cast<int>(kEye[0]) - 64, 0, static_cast<int>(kEye[2]) - 64};
    const int hi[3] = {static_cast<int>(kEye[0]) + 64, 127, static_cast<int>(kEye[2]) + 64};
    ASSERT_TRUE(meshes_shown(lo, hi)) << client_log();
    r_lod_stats_t stats{};
    uint32_t quiet = 0, installs = 0;
    ASSERT_TRUE(frames_until([&] {
        r_lod_stats_get(&stats);
        quiet = stats.visible_slots > 0 && stats.mesh_jobs == 0 && stats.installs == installs ? quiet + 1 : 0;
        installs = stats.installs;
        return quiet >= 10;
    })) << "far terrain did not settle: visible "
        << stats.visible_slots << ", installs " << stats.installs;
    ASSERT_GT(r_lod_far_plane(), 0.0f);

    // A clear day. The view's rows, from the middle down: to row 8 the sky below the horizon (the far terrain ends
    // nearer than it), rows 9 to 17 far terrain (the bay's water out to the far plane, a little lighter with distance),
    // from row 18 the land and water within the full-detail chunks, from row 40 less than 80 blocks away.
    ScenePicture clear_on, clear_off;
    pair("fog_clear", &clear_on, &clear_off);
    ASSERT_FALSE(HasFatalFailure());
    // Without fog the far terrain ends in a hard edge against the sky; with it, it has faded into the colour the sky
    // shows at the horizon, and nothing across the horizon steps from one row to the next as that edge did. Measured
    // over four runs (each figure moved by 2 at most): the far terrain 0.6 from the sky with fog and 47 without, the
    // largest step 27 with fog and 152 without; with the world's shaders drawing no fog, 32 and 85.
    const double seam_on = band(clear_on, 9, 18).distance(band(clear_on, 0, 9));
    const double seam_off = band(clear_off, 9, 18).distance(band(clear_off, 0, 9));
    EXPECT_LT(seam_on, 10.0) << "the far terrain does not melt into the sky\non:" << profile(clear_on)
                             << "\noff:" << profile(clear_off);
    EXPECT_GT(seam_off, 30.0) << "off:" << profile(clear_off);
    EXPECT_LT(largest_step(clear_on, 0, 30), 45.0) << "the far terrain's edge stays hard\non:" << profile(clear_on);
    EXPECT_GT(largest_step(clear_off, 0, 30), 100.0) << "off:" << profile(clear_off);
    // What the distance fog leaves alone: the land near the eye, and the clear sky high above the horizon.
    EXPECT_LT(band(clear_on, 40, 90).distance(band(clear_off, 40, 90)), 3.0) << "the fog reaches the near land";
    EXPECT_LT(band(clear_on, -40, -20).distance(band(clear_off, -40, -20)), 3.0) << "the fog greys the clear sky";

    // The fog weather, settled: its fog amount at the camera no longer moves.
    console("freeze(false)");
    weather("fog", [](const wx_state_t &wx) { return wx.fog.target > 0.5f; });
    ASSERT_FALSE(HasFatalFailure());
    console("freeze(true)");
    time_of_day(0.25, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(frames_until([] {
        const wx_state_t &wx = g_renderer.atmos.wx;
        return std::fabs(wx.fog.current - wx.fog.target) < 0.005f &&
               std::fabs(wx.coverage.current - wx.coverage.target) < 0.005f;
    }));
    ScenePicture fog_on, fog_off;
    pair("fog_weather", &fog_on, &fog_off);
    ASSERT_FALSE(HasFatalFailure());
    // A foggy day: the fog wall is close, and the land and water below the horizon fade into the fog colour the
    // sky shows at the horizon. Measured: the land 30 from it with fog and 115 without; 113 with the world's shaders
    // drawing no fog.
    const Mean fog_color = band(fog_on, -8, 8);
    const double land_on = deviation(fog_on, 16, 90, fog_color);
    const double land_off = deviation(fog_off, 16, 90, fog_color);
    printf("clear: seam %.1f / %.1f, step %.1f / %.1f; fog: land %.1f / %.1f\n", seam_on, seam_off,
           largest_step(clear_on, 0, 30), largest_step(clear_off, 0, 30), land_on, land_off);
    EXPECT_LT(land_on, 0.5 * land_off) << "the fog does not fade the land\non:" << profile(fog_on)
                                       << "\noff:" << profile(fog_off);

    const std::string log = client_log();
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

} // namespace
