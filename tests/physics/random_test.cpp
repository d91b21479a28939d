// Random ticks: the picks per sub-cube, precipitation, evaporation and drying and their probabilities, growing
// actions and their targets, and fires living or dying on a random tick.
#include "physics_fixture.h"

#include "engine/platform/mem.h"
#include "support/chunk_uniform.h"

#include <cmath>
#include <map>

namespace {

class RandomTickTest : public HeatEnv {
protected:
    void extra_assets() override {
        HeatEnv::extra_assets();
        write("t/blocks/bud.json", R"({"properties": {"density": 400}})");
        write("t/blocks/vine.json", R"({"properties": {"density": 400}})");
        write("t/actions/growing/moss.json",
              R"({"target": {"block": "t:moss"}, "consume": false, "results": [{"modify": "temperature", "add": 0}]})");
        write(
            "t/actions/growing/bud.json",
            R"({"target": {"block": "t:bud"}, "consume": false, "results": [{"block": "t:leaf", "place": "above"}]})");
        write(
            "t/actions/growing/vine.json",
            R"({"target": {"block": "t:vine"}, "consume": false, "results": [{"block": "t:vine", "place": "spread"}]})");
    }
    void SetUp() override {
        HeatEnv::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        bud_ = blocks_id_get("t:bud");
        vine_ = blocks_id_get("t:vine");
        ASSERT_NE(bud_, 0);
        ASSERT_NE(vine_, 0);
        load(0, 0, 0);
        // 30 % of the way from water's melting to its boiling point, no wind.
        params_.temperature = 273.15f + 0.3f * 100.0f;
        params_.weather = physics_weather_t{0, 0, 0.0f, 1.0f, 0.0f};
    }
    void tick(int32_t x, int32_t y, int32_t z, uint64_t tick, uint8_t flags = 1) {
        physics_random_tick_cell(store_, &params_, x, y, z, tick, flags, record, this);
    }
    // How many of n ticks (1..n) the trial reports true for, the cell reset before each.
    template <typename Reset, typename Trial> uint32_t count(uint32_t n, Reset reset, Trial trial) {
        uint32_t hits = 0;
        for (uint32_t t = 1; t <= n; ++t) {
            reset();
            hits += trial(t) ? 1 : 0;
        }
        return hits;
    }
    uint16_t bud_ = 0, vine_ = 0;
};

TEST_F(RandomTickTest, EverySubCubeGetsItsNumberOfPicks) {
    chunk_t *chunk = chunk_create(chunk_pos_t{1, 0, 0});
    EXPECT_TRUE(test_chunk_uniform(chunk, w(moss_)));
    ASSERT_NE(chunk_store_put(store_, chunk), nullptr);
    const chunk_pos_t list[] = {{1, 0, 0}};
    for (uint8_t frequency : {3, 5}) {
        SCOPED_TRACE(int(frequency));
        params_.random_tick_frequency = frequency;
        changes_.clear();
        physics_random_tick(store_, &params_, 0.2f, list, 1, 42, 4, record, this);
        std::map<uint32_t, uint32_t> per_cube;
        for (const Change &c : changes_) {
            if (c.kinds & PHYSICS_CHANGE_GLOW) {
                per_cube[((c.x - 64) >> 4) + 4 * (c.z >> 4) + 16 * (c.y >> 4)]++;
            }
        }
        ASSERT_EQ(per_cube.size(), 64u);
        for (const auto &[cube, picks] : per_cube) {
            EXPECT_EQ(picks, frequency) << cube;
        }
    }
}

TEST_F(RandomTickTest, PrecipitationSettlesOnTopOfWhatTakesIt) {
    params_.weather = physics_weather_t{snow_, CELL_PHASE_SOLID, 1.0f, 0.0f, 0.0f};
    // Open sky above y = 62: air at y = 63 and no chunk above.
    put(10, 62, 10, w(stone_));
    put(20, 62, 10, w(snow_, 100));
    put(30, 62, 10, w(snow_));
    put(40, 62, 10, w(stone_));
    put(40, 63, 10, w(bedrock_)); // a roof
    for (int32_t x : {10, 20, 30, 40}) {
        tick(x, 62, 10, 1);
    }
    EXPECT_EQ(amount_of(snow_, 10, 63, 10, 10, 63, 10), 16u);  // a full cell: the layer goes above
    EXPECT_EQ(amount_of(snow_, 20, 62, 10, 20, 63, 10), 116u); // into the cell that has room
    EXPECT_EQ(amount_of(snow_, 30, 62, 10, 30, 63, 10), 255u); // full of snow: nothing more
    EXPECT_EQ(amount_of(snow_, 40, 62, 10, 40, 63, 10), 0u);

    // Rain wets what can get wet under the open sky, and nothing under a roof.
    params_.weather = physics_weather_t{water_, CELL_PHASE_LIQUID, 1.0f, 0.0f, 0.0f};
    put(50, 62, 10, w(wood_));
    tick(50, 62, 10, 1);
    tick(40, 62, 10, 1);
    EXPECT_EQ(dyn(50, 62, 10).wet_block, water_);
    EXPECT_EQ(dyn(40, 62, 10).wet_block, 0);
    EXPECT_EQ(amount_of(water_, 40, 62, 10, 40, 63, 10), 0u);
}

TEST_F(RandomTickTest, ThinLayersEvaporateAndWetCellsDryWithTheirChance) {
    const uint32_t n = 20000;
    struct Case {
        const char *name;
        bool roof;
        double chance; // 0.32 x f with f = 0.3, and 0.15 of that under a roof
    } cases[] = {{"open sky", false, 0.096}, {"roof", true, 0.0144}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(10, 61, 10, w(stone_));
        put(10, 63, 10, c.roof ? w(bedrock_) : air());
        const uint32_t evaporated = count(
            n, [&] { put(10, 62, 10, liquid(water_, 40)); },
            [&](uint64_t t) {
                tick(10, 62, 10, t);
                return amount_of(water_, 10, 62, 10, 10, 62, 10) == 24u;
            });
        const double sigma = std::sqrt(n * c.chance * (1.0 - c.chance));
        EXPECT_NEAR(evaporated, n * c.chance, 4.0 * sigma);

        const uint32_t dried = count(
            n / 2,
            [&] {
                physics_cell_dry(store_, &params_, 10, 61, 10, nullptr, nullptr);
                ASSERT_TRUE(physics_cell_wet(store_, &params_, 10, 61, 10, water_, nullptr, nullptr));
            },
            [&](uint64_t t) {
                put(10, 62, 10, air());
                tick(10, 61, 10, t);
                return dyn(10, 61, 10).wet_block == 0;
            });
        const double dry_sigma = std::sqrt(n / 2 * c.chance * (1.0 - c.chance));
        EXPECT_NEAR(dried, n / 2 * c.chance, 4.0 * dry_sigma);
    }

    // The same tick gives the same outcome.
    put(10, 63, 10, air());
    std::vector<bool> first, again;
    for (uint64_t t = 1; t <= 300; ++t) {
        put(10, 62, 10, liquid(water_, 40));
        tick(10, 62, 10, t);
        first.push_back(amount_of(water_, 10, 62, 10, 10, 62, 10) == 24u);
    }
    for (uint64_t t = 1; t <= 300; ++t) {
        put(10, 62, 10, liquid(water_, 40));
        tick(10, 62, 10, t);
        again.push_back(amount_of(water_, 10, 62, 10, 10, 62, 10) == 24u);
    }
    EXPECT_EQ(first, again);

    // Beside a full cell of the same liquid a layer never evaporates; a cell under a wetting liquid never dries.
    put(11, 62, 10, liquid(water_));
    const uint32_t beside_pool = count(
        2000, [&] { put(10, 62, 10, liquid(water_, 40)); },
        [&](uint64_t t) {
            tick(10, 62, 10, t);
            return amount_of(water_, 10, 62, 10, 10, 62, 10) != 40u;
        });
    EXPECT_EQ(beside_pool, 0u);
    const uint32_t fed = count(
        2000,
        [&] {
            put(10, 62, 10, liquid(water_, 40));
            physics_cell_dry(store_, &params_, 10, 61, 10, nullptr, nullptr);
            ASSERT_TRUE(physics_cell_wet(store_, &params_, 10, 61, 10, brine_, nullptr, nullptr));
        },
        [&](uint64_t t) {
            tick(10, 61, 10, t);
            return dyn(10, 61, 10).wet_block == 0;
        });
    EXPECT_EQ(fed, 0u);
}

TEST_F(RandomTickTest, GrowthLandsOnlyInEmptyCellsItsPlaceAllows) {
    put(10, 10, 10, w(bud_));
    tick(10, 10, 10, 1, 4);
    EXPECT_EQ(cell_word_block(chunk_store_block_get(store_, 10, 11, 10)), leaf_);
    EXPECT_TRUE(awake(10, 11, 10, CELL_TIER_THERMAL));
    put(20, 10, 10, w(bud_));
    put(20, 11, 10, w(stone_));
    tick(20, 10, 10, 1, 4);
    EXPECT_EQ(cell_word_block(chunk_store_block_get(store_, 20, 11, 10)), stone_);

    // A vine spreads only sideways into an empty cell over the same ground.
    put(30, 9, 30, w(stone_));
    put(30, 10, 30, w(vine_));
    put(29, 9, 30, w(stone_));  // empty over stone: the one target
    put(31, 9, 30, w(sand_));   // empty over sand
    put(30, 10, 29, w(stone_)); // not empty
    for (uint64_t t = 1; t <= 20; ++t) {
        tick(30, 10, 30, t, 4);
    }
    EXPECT_EQ(cell_word_block(chunk_store_block_get(store_, 29, 10, 30)), vine_);
    EXPECT_EQ(chunk_store_block_get(store_, 31, 10, 30), air());
    EXPECT_EQ(chunk_store_block_get(store_, 30, 10, 31), air()); // over air
    EXPECT_EQ(cell_word_block(chunk_store_block_get(store_, 30, 10, 29)), stone_);
}

TEST_F(RandomTickTest, AFireDiesForWantOfAirOrDriesItsNeighboursAndSpreadsToOne) {
    put(10, 10, 10, w(wood_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 10, 10, 10, 0, record, this));
    params_.atmosphere_oxygen = 0.10f;
    tick(10, 10, 10, 1, 1);
    EXPECT_EQ(dyn(10, 10, 10).burning_block, 0);

    params_.atmosphere_oxygen = 0.21f;
    put(20, 10, 10, w(wood_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 20, 10, 10, 0, record, this));
    put(20, 11, 10, w(stone_));
    ASSERT_TRUE(physics_cell_wet(store_, &params_, 20, 11, 10, water_, nullptr, nullptr));
    put(21, 10, 10, w(wood_));
    put(19, 9, 10, w(wood_));
    tick(20, 10, 10, 7, 2);
    EXPECT_EQ(dyn(20, 11, 10).wet_block, 0);
    EXPECT_EQ(dyn(20, 10, 10).burning_block, wood_);
    EXPECT_EQ((dyn(21, 10, 10).burning_block != 0 ? 1 : 0) + (dyn(19, 9, 10).burning_block != 0 ? 1 : 0), 1);
}

} // namespace
