// The boxes the scene outlines: the push block of a box far from the origin, the selection outline of a cell and of
// a formed multiblock, and the chunk-border view around the camera's chunk.
#include "render/r_overlay.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace {

TEST(OverlayOutline, PushBlockIsCameraRelativeAndLaidOutForTheShader) {
    float view_proj[16];
    for (int i = 0; i < 16; ++i) {
        view_proj[i] = static_cast<float>(i);
    }
    // Far from the origin a float cannot hold the corner: the difference is taken in double precision.
    const double camera[3] = {16777216.5, 70.25, -16777300.75};
    r_outline_box_t box{};
    box.min[0] = 16777219.0;
    box.min[1] = 64.0;
    box.min[2] = -16777303.0;
    box.size[0] = 2.0;
    box.size[1] = 3.0;
    box.size[2] = 1.0;
    box.offset = 0.006f;
    box.color[0] = 1.0f;
    box.color[1] = 0.62f;
    box.color[2] = 0.15f;
    box.color[3] = 0.7f;
    box.width = 2.5f;
    r_outline_push_t push;
    r_outline_push_fill(view_proj, camera, &box, 640, 360, &push);
    EXPECT_EQ(push.view_proj[7], 7.0f);
    EXPECT_EQ(push.box_min[0], 2.5f);
    EXPECT_EQ(push.box_min[1], -6.25f);
    EXPECT_EQ(push.box_min[2], -2.25f);
    EXPECT_EQ(push.offset, 0.006f);
    EXPECT_EQ(push.color[1], 0.62f);
    EXPECT_EQ(push.width, 2.5f);
    EXPECT_EQ(push.screen[0], 640.0f);
    EXPECT_EQ(push.screen[1], 360.0f);
    EXPECT_EQ(push.size[1], 3.0f);
    EXPECT_EQ(push.zero0, 0.0f);
    EXPECT_EQ(push.zero1, 0.0f);
}

TEST(OverlayOutline, SelectionOfACellAndOfAMultiblock) {
    const int32_t cell[3] = {-5, 12, 7};
    struct Case {
        float width_setting;
        float width;
    } widths[] = {{2.5f, 2.5f}, {0.5f, 0.5f}, {0.1f, 0.5f}, {10.0f, 10.0f}};
    for (const Case &c : widths) {
        r_outline_box_t box;
        r_selection_box(cell, nullptr, 0, c.width_setting, &box);
        EXPECT_EQ(box.width, c.width) << c.width_setting;
        EXPECT_EQ(box.min[0], -5.0);
        EXPECT_EQ(box.min[1], 12.0);
        EXPECT_EQ(box.min[2], 7.0);
        EXPECT_EQ(box.size[0], 1.0);
        EXPECT_EQ(box.size[1], 1.0);
        EXPECT_EQ(box.size[2], 1.0);
        EXPECT_EQ(box.offset, 0.0025f);
        EXPECT_EQ(box.color[0], 0.02f);
        EXPECT_EQ(box.color[3], 0.5f);
    }

    // The master and the cells it claims, in any order and on both sides of it: their bounding box.
    const multiblock_cell_t cells[] = {{-5, 12, 7, 0}, {-4, 12, 7, 0}, {-5, 14, 7, 0}, {-6, 13, 6, 0}, {-4, 13, 7, 0}};
    r_outline_box_t box;
    r_selection_box(cell, cells, 5, 2.0f, &box);
    EXPECT_EQ(box.min[0], -6.0);
    EXPECT_EQ(box.min[1], 12.0);
    EXPECT_EQ(box.min[2], 6.0);
    EXPECT_EQ(box.size[0], 3.0);
    EXPECT_EQ(box.size[1], 3.0);
    EXPECT_EQ(box.size[2], 2.0);
    EXPECT_EQ(box.offset, 0.006f);
    EXPECT_EQ(box.color[0], 1.0f);
    EXPECT_EQ(box.color[1], 0.62f);
    EXPECT_EQ(box.color[2], 0.15f);
    EXPECT_EQ(box.color[3], 0.7f);
    EXPECT_EQ(box.width, 2.0f);
}

TEST(OverlayBorders, TheChunksAroundTheCameraAndTheBricksOfItsOwn) {
    const int32_t chunk[3] = {-1, 0, 2};
    r_outline_box_t boxes[R_BORDER_BOXES];
    r_chunk_border_boxes(chunk, boxes);

    std::set<std::tuple<double, double, double>> chunks;
    uint32_t own = 0;
    for (uint32_t i = 0; i < R_BORDER_CHUNKS; ++i) {
        const r_outline_box_t &b = boxes[i];
        EXPECT_EQ(b.size[0], 64.0);
        EXPECT_EQ(b.size[2], 64.0);
        EXPECT_EQ(b.offset, 0.0f);
        chunks.insert({b.min[0], b.min[1], b.min[2]});
        const bool is_own = b.min[0] == -64.0 && b.min[1] == 0.0 && b.min[2] == 128.0;
        own += is_own ? 1 : 0;
        EXPECT_EQ(b.width, is_own ? 2.5f : 1.5f) << i;
        EXPECT_EQ(b.color[1], is_own ? 0.9f : 0.2f) << i;
        EXPECT_EQ(b.color[3], is_own ? 0.9f : 0.55f) << i;
    }
    EXPECT_EQ(own, 1u);
    ASSERT_EQ(chunks.size(), 27u);
    EXPECT_EQ(*chunks.begin(), std::make_tuple(-128.0, -64.0, 64.0));
    EXPECT_EQ(*chunks.rbegin(), std::make_tuple(0.0, 64.0, 192.0));

    // The bricks tile the camera's chunk: 64 distinct 16-block boxes inside it, in brick order.
    std::set<std::tuple<double, double, double>> bricks;
    for (uint32_t b = 0; b < 64; ++b) {
        const r_outline_box_t &box = boxes[R_BORDER_CHUNKS + b];
        EXPECT_EQ(box.size[1], 16.0);
        EXPECT_EQ(box.width, 1.0f);
        EXPECT_EQ(box.color[2], 1.0f);
        EXPECT_EQ(box.color[3], 0.4f);
        EXPECT_EQ(box.min[0], -64.0 + 16.0 * (b % 4)) << b;
        EXPECT_EQ(box.min[2], 128.0 + 16.0 * ((b / 4) % 4)) << b;
        EXPECT_EQ(box.min[1], 16.0 * (b / 16)) << b;
        bricks.insert({box.min[0], box.min[1], box.min[2]});
    }
    EXPECT_EQ(bricks.size(), 64u);
}

TEST(OverlayPlayers, TheBoxStandsCentredOnTheFeet) {
    const double camera[3] = {1000000.25, 70.0, -2000000.5};
    float origin[3];
    r_player_box_origin(1000003.5, 64.0, -2000001.0, camera, origin);
    // The box is 0.6 wide: its corner is 0.3 back from the feet in x and z.
    EXPECT_FLOAT_EQ(origin[0], 2.95f);
    EXPECT_FLOAT_EQ(origin[1], -6.0f);
    EXPECT_FLOAT_EQ(origin[2], -0.8f);
}

} // namespace
