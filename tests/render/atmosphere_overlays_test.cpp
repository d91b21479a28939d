// World overlays: the weather overlay choice, the submersion rules for liquids, rising and heavy gases, the
// tint, and the pipeline caches by shader name.
#include "content/blocks.h"
#include "render/renderer_atmosphere_internal.h"
#include "support/test_support.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

constexpr uint16_t WATER = 10, STONE = 11, SMOKE = 20, CO2 = 21, AIR = 1, HAZE = 22;

// smoke rises, CO2 is heavy, air is the dimension's (invisible) empty block, haze is invisible
r_gas_info_t gas_info(void *, uint16_t block) {
    switch (block) {
    case SMOKE:
        return {1, 0};
    case CO2:
        return {1, 1};
    default:
        return {0, 0};
    }
}

struct Cell {
    r_submerge_cell_t cell = {};
    uint16_t above = 0, below = 0;

    Cell &layer(uint16_t block, uint8_t phase, float top) {
        cell.layers[cell.layer_count++] = {block, phase, top};
        return *this;
    }
    Cell &gas(uint16_t block, uint8_t amount) {
        cell.gases[cell.gas_count++] = {block, amount};
        return *this;
    }
    Cell &neighbours(uint16_t up, uint16_t down) {
        above = up;
        below = down;
        return *this;
    }
    r_submerge_result_t at(float f) {
        cell.user = this;
        cell.neighbour_holds = [](void *user, int32_t dy, uint16_t block) {
            const Cell *c = static_cast<const Cell *>(user);
            return (dy > 0 ? c->above : c->below) == block;
        };
        return r_submerge_resolve(&cell, f, gas_info, nullptr);
    }
};

} // namespace

TEST(AtmosOverlays, GasVisibilityAndWeight) {
    EXPECT_TRUE(r_gas_visible(SMOKE, AIR, false, 80));
    EXPECT_FALSE(r_gas_visible(0, AIR, false, 80));
    EXPECT_FALSE(r_gas_visible(AIR, AIR, false, 80));  // the empty block
    EXPECT_FALSE(r_gas_visible(SMOKE, AIR, true, 80)); // tagged "base:atmosphere"
    EXPECT_FALSE(r_gas_visible(HAZE, AIR, false, 0));  // no opacity
    EXPECT_TRUE(r_gas_heavy(1.2f, 1.19f));             // within 0.01 of the air
    EXPECT_FALSE(r_gas_heavy(1.2f, 1.18f));
    EXPECT_FALSE(r_gas_heavy(0.0f, 5.0f)); // an empty block without density makes nothing heavy
}

TEST(AtmosOverlays, SubmersionRules) {
    struct Case {
        const char *name;
        Cell cell;
        float f;
        uint8_t medium;
        uint16_t block;
        float strength;
    };
    const Case cases[] = {
        {"water surface at 0.5, eye at 0.6", Cell().layer(WATER, 1, 0.5f), 0.6f, R_MEDIUM_NONE, 0, 0},
        {"water surface at 0.5, eye at 0.4", Cell().layer(WATER, 1, 0.5f), 0.4f, R_MEDIUM_LIQUID, WATER, 1},
        {"half water with water above reaches the top", Cell().layer(WATER, 1, 0.5f).neighbours(WATER, 0), 0.9f,
         R_MEDIUM_LIQUID, WATER, 1},
        {"rising gas above the same gas tints in full", Cell().layer(SMOKE, 2, 0.5f).neighbours(0, SMOKE), 0.1f,
         R_MEDIUM_GAS, SMOKE, 1},
        {"half rising gas above stone: lower half clear", Cell().layer(SMOKE, 2, 0.5f).neighbours(0, STONE), 0.4f,
         R_MEDIUM_NONE, 0, 0},
        {"half rising gas above stone: upper half tints", Cell().layer(SMOKE, 2, 0.5f).neighbours(0, STONE), 0.6f,
         R_MEDIUM_GAS, SMOKE, 1},
        {"half heavy gas: lower half tints", Cell().layer(CO2, 2, 0.5f), 0.4f, R_MEDIUM_GAS, CO2, 1},
        {"half heavy gas: upper half clear", Cell().layer(CO2, 2, 0.5f), 0.6f, R_MEDIUM_NONE, 0, 0},
        {"invisible gas layer", Cell().layer(HAZE, 2, 1.0f), 0.5f, R_MEDIUM_NONE, 0, 0},
        {"inside a solid layer", Cell().layer(STONE, 0, 1.0f).gas(SMOKE, 255), 0.5f, R_MEDIUM_NONE, 0, 0},
        {"water over a slab", Cell().layer(STONE, 0, 0.25f).layer(WATER, 1, 0.75f), 0.5f, R_MEDIUM_LIQUID, WATER, 1},
        {"below the slab top: inside the stone", Cell().layer(STONE, 0, 0.25f).layer(WATER, 1, 0.75f), 0.1f,
         R_MEDIUM_NONE, 0, 0},
        {"above a slab in smoke entries", Cell().layer(STONE, 0, 0.25f).gas(SMOKE, 255), 0.5f, R_MEDIUM_GAS, SMOKE, 1},
        {"gas entries sum per gas; the largest wins", Cell().gas(CO2, 40).gas(SMOKE, 30).gas(HAZE, 250).gas(SMOKE, 30),
         0.5f, R_MEDIUM_GAS, SMOKE, std::pow(60.0f / 255.0f, 0.66f)},
        {"a tie goes to the first", Cell().gas(CO2, 50).gas(SMOKE, 50), 0.5f, R_MEDIUM_GAS, CO2,
         std::pow(50.0f / 255.0f, 0.66f)},
        {"only invisible gases", Cell().gas(HAZE, 200).gas(AIR, 255), 0.5f, R_MEDIUM_NONE, 0, 0},
        {"empty cell", Cell(), 0.5f, R_MEDIUM_NONE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cell cell = c.cell;
        r_submerge_result_t r = cell.at(c.f);
        EXPECT_EQ(r.medium, c.medium);
        EXPECT_EQ(r.block, c.block);
        EXPECT_NEAR(r.strength, c.strength, 1e-5f);
    }
}

// The tint takes the colour and the submerged shader of the medium's own phase: water's liquid state is blue
// with the liquid shader, its gas state (steam) white with the gas shader; no definition or no medium, no tint.
TEST(AtmosOverlays, TintLookComesFromTheMediumsPhase) {
    block_def_t water = {};
    water.visuals[0] = {nullptr, nullptr, nullptr, "test:solid_tint", 0x1000 | 10 | 13 << 4 | 15 << 8, {}, 0, 1};
    water.visuals[1] = {nullptr, nullptr, nullptr, "test:liquid_tint", 0x1000 | 3 | 7 << 4 | 12 << 8, {}, 0, 0};
    water.visuals[2] = {nullptr, nullptr, nullptr, "test:gas_tint", 0x1000 | 14 | 14 << 4 | 15 << 8, {}, 0, 0};
    struct Case {
        const char *name;
        r_submerge_result_t medium;
        const block_def_t *def;
        const char *shader;
        float rgba[4];
    };
    const Case cases[] = {
        {"in water",
         {R_MEDIUM_LIQUID, WATER, 1.0f},
         &water,
         "test:liquid_tint",
         {3 / 15.f, 7 / 15.f, 12 / 15.f, 0.55f}},
        {"in steam",
         {R_MEDIUM_GAS, WATER, 0.5f},
         &water,
         "test:gas_tint",
         {14 / 15.f, 14 / 15.f, 1.0f, 200 / 255.f * 0.42f * 0.5f}},
        {"unknown block", {R_MEDIUM_LIQUID, 999, 1.0f}, nullptr, nullptr, {0.45f, 0.45f, 0.47f, 0.55f}},
        {"no medium", {R_MEDIUM_NONE, 0, 0.0f}, &water, nullptr, {0.72f, 0.76f, 0.74f, 0.0f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        float rgba[4] = {-1, -1, -1, -1};
        const char *shader = r_submerge_look(&c.medium, c.def, 200, rgba);
        if (c.shader) {
            ASSERT_NE(shader, nullptr);
            EXPECT_STREQ(shader, c.shader);
        } else {
            EXPECT_EQ(shader, nullptr);
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(rgba[i], c.rgba[i], 1e-6f) << "channel " << i;
        }
    }
}

TEST(AtmosOverlays, TintAndSubmersionState) {
    float rgba[4];
    r_submerge_result_t water = {R_MEDIUM_LIQUID, WATER, 1.0f};
    r_submerge_tint(&water, 0, 0, rgba);
    EXPECT_FLOAT_EQ(rgba[0], 0.45f);
    EXPECT_FLOAT_EQ(rgba[2], 0.47f);
    EXPECT_FLOAT_EQ(rgba[3], 0.55f);
    r_submerge_tint(&water, 0x1000 | 3 | 15 << 4 | 8 << 8, 0, rgba); // R | G << 4 | B << 8, channels / 15
    EXPECT_FLOAT_EQ(rgba[0], 3.0f / 15.0f);
    EXPECT_FLOAT_EQ(rgba[1], 1.0f);
    EXPECT_FLOAT_EQ(rgba[2], 8.0f / 15.0f);
    EXPECT_FLOAT_EQ(rgba[3], 0.55f);
    r_submerge_tint(&water, 0x0FFF, 0, rgba); // channels without the given bit: no colour
    EXPECT_FLOAT_EQ(rgba[0], 0.45f);
    r_submerge_result_t smoke = {R_MEDIUM_GAS, SMOKE, 0.5f};
    r_submerge_tint(&smoke, 0, 200, rgba);
    EXPECT_FLOAT_EQ(rgba[1], 0.76f);
    EXPECT_NEAR(rgba[3], 200.0f / 255.0f * 0.42f * 0.5f, 1e-6f);

    r_overlay_state_t state;
    r_overlay_state_init(&state);
    r_overlay_state_record(&state, &water);
    EXPECT_EQ(state.submerged, 1);
    EXPECT_EQ(state.submerged_block, WATER);
    r_overlay_state_record(&state, &smoke); // a gas clears the liquid state
    EXPECT_EQ(state.submerged, 0);
    EXPECT_EQ(state.submerged_block, 0);
}

TEST(AtmosOverlays, WeatherOverlayChoice) {
    struct Case {
        const char *shader;
        float overlay, precipitation, exposure;
        const char *picked;
        float strength;
    };
    const Case cases[] = {
        {nullptr, 0.0f, 0.8f, 1.0f, R_RAIN_SHADER, 0.8f},   // rain by default
        {nullptr, 0.0f, 0.8f, 0.0f, nullptr, 0.0f},         // under a roof: no rain
        {nullptr, 0.0f, 0.005f, 1.0f, nullptr, 0.005f},     // too weak
        {"test:snow", 0.6f, 0.9f, 0.5f, "test:snow", 0.3f}, // the weather's own overlay
    };
    for (const Case &c : cases) {
        r_weather_overlay_t o = r_weather_overlay_pick(c.shader, c.overlay, c.precipitation, c.exposure);
        EXPECT_EQ(o.shader ? std::string(o.shader) : "", c.picked ? c.picked : "");
        EXPECT_NEAR(o.strength, c.strength, 1e-6f);
    }
}

// The surface of a liquid the eye is under hides the rain and the flashes, as a roof does; just above the
// surface, or in a gas, the weather is seen.
TEST(AtmosOverlays, WeatherIsHiddenUnderALiquidOnly) {
    struct Case {
        const char *name;
        Cell cell;
        float f;
        bool seen;
    };
    const Case cases[] = {
        {"under the water surface", Cell().layer(WATER, 1, 0.5f), 0.4f, false},
        {"in a water cell below more water", Cell().layer(WATER, 1, 1.0f).neighbours(WATER, WATER), 0.9f, false},
        {"just above the water surface", Cell().layer(WATER, 1, 0.5f), 0.6f, true},
        {"in rising smoke", Cell().layer(SMOKE, 2, 1.0f).neighbours(0, SMOKE), 0.5f, true},
        {"in heavy gas", Cell().layer(CO2, 2, 0.5f), 0.4f, true},
        {"in the open air", Cell(), 0.5f, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cell cell = c.cell;
        const r_submerge_result_t medium = cell.at(c.f);
        EXPECT_EQ(r_weather_seen_from(&medium), c.seen);
    }
    EXPECT_TRUE(r_weather_seen_from(nullptr));
}

namespace {

int g_builds = 0;
VkPipeline build_even(void *, const char *name) {
    ++g_builds;
    // names ending in an even digit build (a made-up handle: nothing is drawn with it); the others fail
    char last = name[std::string(name).size() - 1];
    return ((last - '0') % 2 == 0) ? reinterpret_cast<VkPipeline>(static_cast<uintptr_t>(0x1000 + last))
                                   : VK_NULL_HANDLE;
}

} // namespace

TEST(AtmosOverlays, PipelineCacheRemembersFailuresAndFills) {
    r_pipeline_cache_t cache;
    r_pipeline_cache_init(&cache, 8);
    g_builds = 0;
    log_capture_begin();
    for (int i = 0; i < 8; ++i) {
        std::string name = "test:tint" + std::to_string(i);
        const VkPipeline p =
            r_pipeline_cache_get(&cache, name.c_str(), build_even, nullptr, "Submerged shader '%s' unavailable");
        EXPECT_EQ(p != VK_NULL_HANDLE, i % 2 == 0) << name;
    }
    // a second look-up neither builds nor warns again, for either outcome
    EXPECT_NE(r_pipeline_cache_get(&cache, "test:tint0", build_even, nullptr, "unused %s"), VK_NULL_HANDLE);
    EXPECT_EQ(r_pipeline_cache_get(&cache, "test:tint1", build_even, nullptr, "unused %s"), VK_NULL_HANDLE);
    EXPECT_EQ(g_builds, 8);
    // a ninth distinct shader is not built and not drawn
    EXPECT_EQ(r_pipeline_cache_get(&cache, "test:tint8", build_even, nullptr, "unused %s"), VK_NULL_HANDLE);
    EXPECT_EQ(g_builds, 8);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Submerged shader 'test:tint1' unavailable"), std::string::npos);
    EXPECT_NE(log.find("Submerged shader 'test:tint7' unavailable"), std::string::npos);
    EXPECT_EQ(log.find("tint0' unavailable"), std::string::npos);
    EXPECT_EQ(log.find("unused"), std::string::npos);

    int destroyed = 0;
    r_pipeline_cache_clear(
        &cache, [](void *user, VkPipeline) { ++*static_cast<int *>(user); }, &destroyed);
    EXPECT_EQ(destroyed, 4); // only the built ones
    EXPECT_EQ(cache.count, 0u);

    // a name too long for the cache is refused without building
    std::string long_name(200, 'a');
    EXPECT_EQ(r_pipeline_cache_get(&cache, long_name.c_str(), build_even, nullptr, "x %s"), VK_NULL_HANDLE);
    EXPECT_EQ(g_builds, 8);
}

TEST(AtmosOverlays, EyeCellFromTheChunkStore) {
    chunk_store_t *store = chunk_store_create();
    ASSERT_NE(store, nullptr);
    ASSERT_NE(chunk_store_put(store, chunk_create(chunk_pos_t{0, 0, 0})), nullptr);
    // water half up the cell at (5, 5, 5) over a stone stratum, smoke entries in the cell, water above
    ASSERT_TRUE(chunk_store_block_set(store, 5, 5, 5, cell_word_make(WATER, 0, 0, 0, 128, 1)));
    const cell_stratum_t strata[] = {{STONE, 64, 0}};
    ASSERT_TRUE(chunk_store_strata_set(store, 5, 5, 5, strata, 1));
    const cell_gas_entry_t gases[] = {{SMOKE, 300, 2, 0}};
    ASSERT_TRUE(chunk_store_gas_set(store, 5, 5, 5, gases, 1));
    ASSERT_TRUE(chunk_store_block_set(store, 5, 6, 5, cell_word_make(WATER, 0, 0, 0, 0, 1)));

    r_submerge_store_cell_t eye;
    r_submerge_cell_read(store, 5, 5, 5, &eye);
    ASSERT_EQ(eye.cell.layer_count, 2u);
    EXPECT_EQ(eye.cell.layers[0].block, WATER);
    EXPECT_EQ(eye.cell.layers[0].phase, 1);
    EXPECT_FLOAT_EQ(eye.cell.layers[0].top, 128.0f / 255.0f);
    EXPECT_EQ(eye.cell.layers[1].block, STONE);
    EXPECT_FLOAT_EQ(eye.cell.layers[1].top, 64.0f / 255.0f);
    ASSERT_EQ(eye.cell.gas_count, 1u);
    EXPECT_EQ(eye.cell.gases[0].amount, 300);
    // the last layer (stone) is not above; water above the cell does not reach down through stone
    EXPECT_TRUE(eye.cell.neighbour_holds(eye.cell.user, 1, WATER));
    EXPECT_FALSE(eye.cell.neighbour_holds(eye.cell.user, -1, WATER));
    r_submerge_result_t r = r_submerge_resolve(&eye.cell, 0.3f, gas_info, nullptr);
    EXPECT_EQ(r.medium, R_MEDIUM_LIQUID);
    r = r_submerge_resolve(&eye.cell, 0.9f, gas_info, nullptr); // above both: the smoke entries, in full
    EXPECT_EQ(r.medium, R_MEDIUM_GAS);
    EXPECT_FLOAT_EQ(r.strength, 1.0f);

    // a full cell (stored fill 0) reaches the top; an unloaded cell has nothing
    ASSERT_TRUE(chunk_store_block_set(store, 1, 1, 1, cell_word_make(WATER, 0, 0, 0, 0, 1)));
    r_submerge_cell_read(store, 1, 1, 1, &eye);
    ASSERT_EQ(eye.cell.layer_count, 1u);
    EXPECT_FLOAT_EQ(eye.cell.layers[0].top, 1.0f);
    r_submerge_cell_read(store, 100, 1, 1, &eye);
    EXPECT_EQ(eye.cell.layer_count, 0u);
    EXPECT_EQ(r_submerge_resolve(&eye.cell, 0.5f, gas_info, nullptr).medium, R_MEDIUM_NONE);
    chunk_store_destroy(store);
}
