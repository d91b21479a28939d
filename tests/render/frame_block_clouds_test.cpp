// The frame uniform block's cloud fields (the cloud shadow map the terrain samples, wind, drift, darkening) and the
// buried-shadow rule as the prepass applies it to the session's atmosphere.
#include "render/r_frame_block.h"
#include "render/renderer_atmosphere_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Reads one float at a byte offset of the block. Copying the bytes avoids reading a byte array
// through a float pointer, which the language does not allow.
float at(const uint8_t *block, uint32_t offset) {
    float v;
    memcpy(&v, block + offset, 4);
    return v;
}

TEST(FrameBlockClouds, CloudShadowMapFieldsAndTheirNeutralValues) {
    // The float at 0x09C needs atmosphere, a drawn map and the setting together, while the map's
    // corner, inverse width and drawn flag need just the first two.
    struct Case {
        const char *what;
        bool atmosphere, drawn, setting;
        float on_09c, origin_x, origin_z, inv_width, drawn_0cc;
    } cases[] = {
        {"map drawn, cloud shadows on", true, true, true, 1.0f, -1536.0f, 282.0f, 1.0f / 3072.0f, 1.0f},
        // Drawn for the sun shafts alone: the map is there, the terrain does not darken under it.
        {"map drawn for volumetric light only", true, true, false, 0.0f, -1536.0f, 282.0f, 1.0f / 3072.0f, 1.0f},
        {"no map this frame", true, false, true, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {"no atmosphere", false, true, true, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Case &c : cases) {
        uint8_t block[R_FRAME_BLOCK_BYTES];
        // Four 0xEE bytes read as a huge negative float, so a field left unwritten matches neither
        // the zeros nor the real values expected below.
        memset(block, 0xEE, sizeof(block)); // every field written must be overwritten
        r_frame_clouds_in_t in{};
        in.atmosphere = c.atmosphere;
        in.shadow_drawn = c.drawn;
        in.cloud_shadows = c.setting;
        // The corner is supplied in every row, also where no map counts, so the zeros expected
        // there must come from the function and not from the input.
        in.shadow_origin[0] = -1536.0f;
        in.shadow_origin[1] = 282.0f;
        in.wind[0] = 3.0f;
        in.wind[1] = -1.5f;
        in.wind_phase = 2.0f;
        in.drift[0] = 100.0f;
        in.drift[1] = -3000.0f;
        // Coverage equal to the dimension's own means no darkening, which is why 0x0F8 is 1 in all
        // rows.
        in.coverage = 0.25f;
        in.dimension_coverage = 0.25f;
        _frame_block_clouds(block, &in);
        EXPECT_EQ(at(block, 0x09C), c.on_09c) << c.what;
        EXPECT_EQ(at(block, 0x0C0), c.origin_x) << c.what;
        EXPECT_EQ(at(block, 0x0C4), c.origin_z) << c.what;
        EXPECT_EQ(at(block, 0x0C8), c.inv_width) << c.what;
        EXPECT_EQ(at(block, 0x0CC), c.drawn_0cc) << c.what;
        // Wind, phase and drift follow the atmosphere alone: they are kept in the row without a
        // map.
        EXPECT_EQ(at(block, 0x080), c.atmosphere ? 3.0f : 0.0f) << c.what;
        EXPECT_EQ(at(block, 0x084), c.atmosphere ? -1.5f : 0.0f) << c.what;
        EXPECT_EQ(at(block, 0x088), c.atmosphere ? 2.0f : 0.0f) << c.what;
        EXPECT_EQ(at(block, 0x0A0), c.atmosphere ? 100.0f : 0.0f) << c.what;
        EXPECT_EQ(at(block, 0x0A4), c.atmosphere ? -3000.0f : 0.0f) << c.what;
        EXPECT_EQ(at(block, 0x0F8), 1.0f) << c.what;
    }
}

TEST(FrameBlockClouds, DarkeningFollowsCoverageAboveTheDimensionsOwn) {
    // The excess over the dimension's coverage is scaled by the room left above it and takes away
    // up to 0.45: (0.625 − 0.25) / 0.75 = 0.5, and 1 − 0.45 × 0.5 = 0.775. With a dimension
    // coverage of 1 that room is zero, and the result must still be 1.
    struct Case {
        float coverage, dimension, darkening;
    } cases[] = {
        {0.25f, 0.25f, 1.0f},                        // the dimension's usual sky
        {0.1f, 0.25f, 1.0f},                         // clearer than usual: nothing darkened
        {1.0f, 0.25f, 0.55f},                        // overcast
        {0.625f, 0.25f, 0.775f}, {1.0f, 1.0f, 1.0f}, // a dimension that is always overcast
    };
    for (const Case &c : cases) {
        uint8_t block[R_FRAME_BLOCK_BYTES] = {};
        r_frame_clouds_in_t in{};
        in.atmosphere = true;
        in.coverage = c.coverage;
        in.dimension_coverage = c.dimension;
        _frame_block_clouds(block, &in);
        EXPECT_NEAR(at(block, 0x0F8), c.darkening, 1e-6) << c.coverage << " " << c.dimension;
    }
}

TEST(FrameBlockBuried, TheFarCascadeReadsTheCamerasSurfaceDepth) {
    // Without the setting, buried needs everything at once: an active atmosphere, a measured depth
    // above 0, a sky that is not fully open, and volumetric light. Each false row takes one of
    // these away. The last row shows that the setting decides alone, even with no atmosphere.
    struct Case {
        const char *what;
        uint8_t active, depth_valid;
        float depth, openness;
        uint8_t cast_buried;
        int32_t volumetric;
        bool buried;
    } cases[] = {
        {"deep in a cave with volumetric light", 1, 1, 30.0f, 0.0f, 0, 2, true},
        {"just below a roof", 1, 1, 2.0f, 0.5f, 0, 1, true},
        {"under cover at the surface", 1, 1, 0.0f, 0.0f, 0, 2, false},
        {"depth not measured yet", 1, 0, 30.0f, 0.0f, 0, 2, false},
        {"open sky", 1, 1, 30.0f, 1.0f, 0, 2, false},
        {"volumetric light off", 1, 1, 30.0f, 0.0f, 0, 0, false},
        {"no atmosphere", 0, 1, 30.0f, 0.0f, 0, 2, false},
        {"the setting on", 0, 0, 0.0f, 1.0f, 1, 0, true},
    };
    // One session serves all rows and is reset at the start of each, so no value carries over from
    // the row before.
    auto atmos = std::make_unique<r_atmos_session_t>();
    for (const Case &c : cases) {
        *atmos = r_atmos_session_t{};
        atmos->active = c.active;
        atmos->cover.depth_valid = c.depth_valid;
        atmos->cover.depth = c.depth;
        atmos->wx.sky.openness = c.openness;
        EXPECT_EQ(_shadow_buried_session(atmos.get(), c.cast_buried, c.volumetric), c.buried) << c.what;
        // The depth depends only on the atmosphere and a valid measurement. In the open sky row it
        // is still 30 although nothing counts as buried.
        EXPECT_EQ(_camera_surface_depth_of(atmos.get()), c.active && c.depth_valid ? c.depth : 0.0f) << c.what;
    }
    // A missing session is accepted and reads as depth 0.
    EXPECT_EQ(_camera_surface_depth_of(nullptr), 0.0f);
}

} // namespace
