// The text of Weather.map and the cell Client.blockLight reads by default, over a render state set up by hand: the
// glyph of a map cell, the map's size for radii out of range, blanks outside the map, the player's "@" in the middle,
// and the cell in front of each face of a block target.
#include "render/renderer_internal.h"
#include "shell/client_bindings_internal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(WeatherMapText, EachCellShowsItsCoverageInNinthsAndWetCellsAsLetters) {
    const struct {
        float coverage, wetness;
        char glyph;
    } cases[] = {
        {1.0f, 0.0f, '9'},  {1.0f, 0.9f, 'I'},  {0.04f, 0.0f, '.'}, {0.04f, 1.0f, '.'}, {0.06f, 0.0f, '1'},
        {0.06f, 0.3f, 'A'}, {0.5f, 0.25f, '5'}, {3.0f, 0.0f, '9'},  {-1.0f, 0.0f, '.'},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(_client_bindings_weather_glyph(c.coverage, c.wetness), c.glyph) << c.coverage << " " << c.wetness;
    }
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class WeatherMap : public ::testing::Test {
protected:
    void SetUp() override {
        g_renderer = renderer_state_t{};
        g_renderer.session_active = 1;
        g_renderer.atmos.map = wx_map_create();
        ASSERT_NE(g_renderer.atmos.map, nullptr);
    }
    void TearDown() override {
        wx_map_destroy(g_renderer.atmos.map);
        g_renderer = renderer_state_t{};
    }
};

TEST_F(WeatherMap, TheMapIsSquareAroundTheCameraWithBlanksOutsideTheSyncedCells) {
    std::string text;
    g_renderer.session_active = 0;
    EXPECT_FALSE(_client_bindings_weather_map(3, &text)); // no camera
    g_renderer.session_active = 1;

    // The camera in cell (0, 0); the map covers cells from (0, -1): one column west of the camera is outside.
    g_renderer.camera.position[0] = 10.0f;
    g_renderer.camera.position[2] = 60.0f;
    wx_map_t *map = g_renderer.atmos.map;
    map->valid = 1;
    map->origin[0] = 0;
    map->origin[1] = -1;
    auto at = [&](int32_t x, int32_t z) -> float * { return map->values[(z - map->origin[1]) * WX_MAP_SIZE + x]; };
    at(1, 0)[0] = 1.0f; // east of the camera: full and dry
    at(0, 1)[0] = 1.0f; // south: full and wet
    at(0, 1)[1] = 0.5f;
    at(0, -1)[0] = 0.0f; // north: clear

    ASSERT_TRUE(_client_bindings_weather_map(1, &text));
    EXPECT_EQ(text, " ..\n @9\n I.\n");

    const struct {
        int32_t radius;
        size_t lines;
    } sizes[] = {{0, 3}, {-5, 3}, {3, 7}, {47, 95}, {100, 95}};
    for (const auto &s : sizes) {
        ASSERT_TRUE(_client_bindings_weather_map(s.radius, &text));
        const std::vector<std::string> lines = lines_of(text);
        ASSERT_EQ(lines.size(), s.lines) << s.radius;
        for (const std::string &line : lines) {
            EXPECT_EQ(line.size(), s.lines) << s.radius;
        }
        EXPECT_EQ(lines[s.lines / 2][s.lines / 2], '@') << s.radius;
    }
    map->valid = 0;
    ASSERT_TRUE(_client_bindings_weather_map(1, &text));
    EXPECT_EQ(text, "   \n @ \n   \n");
}

TEST(BlockLightCell, TheCellInFrontOfTheTargetsFace) {
    const int32_t target[3] = {5, 64, -3};
    const struct {
        uint8_t face;
        int32_t x, y, z;
    } cases[] = {{0, 5, 63, -3}, {1, 5, 65, -3}, {2, 5, 64, -4}, {3, 5, 64, -2}, {4, 4, 64, -3}, {5, 6, 64, -3}};
    for (const auto &c : cases) {
        int32_t cell[3];
        _client_bindings_face_cell(target, c.face, cell);
        EXPECT_EQ(cell[0], c.x) << int(c.face);
        EXPECT_EQ(cell[1], c.y) << int(c.face);
        EXPECT_EQ(cell[2], c.z) << int(c.face);
    }
}

} // namespace
