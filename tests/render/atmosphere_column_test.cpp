// The sky cover count and the surface depth read through the client chunk store: the column adapter picks the
// camera's column and cell, reads opacity from the baked models and cover from the block definitions.
#include "engine/events.h"
#include "render/render_fixture.h"
#include "render/renderer.h"
#include "render/renderer_atmosphere_internal.h"
#include "render/renderer_internal.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class AtmosColumn : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        start_content({{"t/blocks/leaves.json", R"({"texture": "t:leaves"})"},
                       {"base/tags/blocks/canopy.json", R"({"values": ["t:leaves"]})"}});
        store_ = chunk_store_create();
        ASSERT_NE(store_, nullptr);
        // Two loaded chunks of the column around (-59, -54) (chunk -1, -1), nothing above them.
        for (int32_t y = 0; y <= 1; ++y) {
            ASSERT_NE(chunk_store_put(store_, chunk_create(chunk_pos_t{-1, y, -1})), nullptr);
        }
        models_.block_models = blocks_.data();
        models_.block_model_count = static_cast<uint32_t>(blocks_.size());
        models_.shape_models = shapes_.data();
        models_.shape_model_count = static_cast<uint32_t>(shapes_.size());
    }
    void TearDown() override {
        chunk_store_destroy(store_);
        RenderFixture::TearDown();
    }

    chunk_store_t *store_ = nullptr;
    r_session_gpu_t models_{};
};

TEST_F(AtmosColumn, CoverAndSurfaceDepthFromTheStore) {
    const double camera[3] = {-58.5, 10.0, -53.5}; // cell (-59, 10, -54): local (5, 10, 10) of chunk (-1, 0, -1)
    struct Case {
        const char *name;
        const char *block; // placed in the camera's column at y 14, null for none
        int32_t x_offset;  // 0: the camera's column; else a neighbouring column
        uint32_t cover;
        float depth;
    } cases[] = {
        {"nothing above: open sky", nullptr, 0, 0, 0.0f},
        {"one stone above: a roof, 5 blocks down", "t:stone", 0, 1, 5.0f},
        {"a canopy leaf is a surface but no cover", "t:leaves", 0, 0, 5.0f},
        {"glass lets the sky through and is no surface", "t:glass", 0, 0, 0.0f},
        {"stone in the next column does not count", "t:stone", 1, 0, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t dx = 0; dx <= 1; ++dx) {
            ASSERT_TRUE(chunk_store_block_set(store_, -59 + dx, 14, -54, 0));
        }
        if (c.block) {
            ASSERT_TRUE(chunk_store_block_set(store_, -59 + c.x_offset, 14, -54, solid(c.block)));
        }
        r_store_column_t column;
        r_column_source_t source;
        r_column_source_store(&column, store_, camera, &models_, &source);
        EXPECT_EQ(column.cx, -1);
        EXPECT_EQ(column.lx, 5);
        EXPECT_EQ(column.lz, 10);
        EXPECT_EQ(r_sky_cover_count(&source, 10), c.cover);
        EXPECT_FLOAT_EQ(r_surface_depth(&source, camera[1]), c.depth);
    }
    // Stone stacked three high stops the count at 3; a column without models has no opaque cell at all.
    for (int32_t y = 20; y < 24; ++y) {
        ASSERT_TRUE(chunk_store_block_set(store_, -59, y, -54, solid("t:stone")));
    }
    r_store_column_t column;
    r_column_source_t source;
    r_column_source_store(&column, store_, camera, &models_, &source);
    EXPECT_EQ(r_sky_cover_count(&source, 10), 3u);
    r_column_source_store(&column, store_, camera, nullptr, &source);
    EXPECT_EQ(r_sky_cover_count(&source, 10), 0u);
    EXPECT_FLOAT_EQ(r_surface_depth(&source, camera[1]), 0.0f);
}

TEST(AtmosStrike, RecordsAFlashOnlyWhileTheAtmosphereRuns) {
    r_atmos_session_t &a = g_renderer.atmos;
    const r_atmos_session_t saved = a;
    a = r_atmos_session_t{};
    const float at[3] = {10.0f, 90.0f, -4.0f};
    renderer_lightning_strike(at, nullptr, 0.0f);
    EXPECT_EQ(a.wx.flashes[0].time_ms, 0u) << "no session: nothing recorded";
    a.active = 1;
    a.sources.strike_event_type = EVENTS_TYPE_INVALID;
    renderer_lightning_strike(at, nullptr, 0.0f);
    EXPECT_NE(a.wx.flashes[0].time_ms, 0u);
    EXPECT_FLOAT_EQ(a.wx.flashes[0].position[1], 90.0f);
    EXPECT_FLOAT_EQ(a.wx.flashes[0].strength, 1.0f) << "a strength of 0 or below flashes at full strength";
    EXPECT_FLOAT_EQ(a.wx.flashes[0].color[2], 1.0f) << "white without a colour";
    a = saved;
}

} // namespace
