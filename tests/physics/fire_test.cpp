// Fire and wetness: ignition and its air, the burning step's portions, ignition by heat and spread, wetting,
// drying and seeping, and the single-cell actions.
#include "physics_fixture.h"

#include "content/actions.h"

#include <cmath>

namespace {

class FireTest : public HeatEnv {
protected:
    void extra_assets() override {
        HeatEnv::extra_assets();
        write("t/actions/burning/wood.json", R"({"target": {"block": "t:wood"}, "results": [{"block": "t:sand"}]})");
        write("t/actions/using/dig.json",
              R"({"target": {"block": "t:stone"}, "chance": 0.5, "results": [{"block": "t:sand"}]})");
        write("t/actions/using/heat.json",
              R"({"target": {"block": "t:stone"}, "consume": false,
                  "results": [{"modify": "temperature", "set": 1000}]})");
        write("t/actions/using/chill.json",
              R"({"target": {"block": "t:stone"}, "consume": false,
                  "results": [{"modify": "temperature", "add": -500}]})");
    }
    void SetUp() override {
        HeatEnv::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        load(0, 0, 0);
    }
    void enclose(int32_t x, int32_t y, int32_t z, cell_word_t word) {
        for (int32_t k = 0; k < 6; ++k) {
            put(x + PHYS_NEIGHBOURS[k][0], y + PHYS_NEIGHBOURS[k][1], z + PHYS_NEIGHBOURS[k][2], word);
        }
    }
    uint16_t burning(int32_t x, int32_t y, int32_t z) { return dyn(x, y, z).burning_block; }
    uint32_t wood_left(int32_t x, int32_t y, int32_t z) { return amount_of(wood_, x, y, z, x, y, z); }
};

TEST_F(FireTest, WoodIgnitesBesideAirButNotEnclosedInStone) {
    put(10, 10, 10, w(wood_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 10, 10, 10, 0, record, this));
    const cell_dynamics_t fire = dyn(10, 10, 10);
    EXPECT_EQ(fire.burning_block, wood_);
    EXPECT_FLOAT_EQ(fire.temperature_delta, 1100.0f - ambient(10, 10, 10)); // held at the burn temperature
    EXPECT_FLOAT_EQ(fire.burn_time, 1.0f);                                  // 20 ticks
    EXPECT_TRUE(awake(10, 10, 10, CELL_TIER_THERMAL));
    EXPECT_TRUE(awake(10, 11, 10, CELL_TIER_THERMAL)); // its neighbours follow the heat
    const std::vector<Change> reported = changes_at(10, 10, 10, PHYSICS_CHANGE_BURNING);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].burning, wood_);
    EXPECT_FALSE(physics_cell_ignite(store_, &params_, 10, 10, 10, 0, record, this)); // burns already

    put(20, 10, 10, w(wood_));
    enclose(20, 10, 10, w(stone_));
    EXPECT_FALSE(physics_cell_ignite(store_, &params_, 20, 10, 10, 0, record, this));
    EXPECT_EQ(burning(20, 10, 10), 0);
    put(30, 10, 10, w(stone_)); // no fuel at all
    EXPECT_FALSE(physics_cell_ignite(store_, &params_, 30, 10, 10, 0, record, this));
    EXPECT_FALSE(physics_cell_ignite(nullptr, &params_, 10, 10, 10, 0, record, this));
}

TEST_F(FireTest, AFireBurnsItsPortionOutAndGoesOutWhenTheAirRunsLow) {
    put(10, 10, 10, w(wood_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 10, 10, 10, 0, record, this));
    params_.atmosphere_oxygen = 0.12f; // below the minimum, above 0.7 of it
    thermal_at(10, 10, 10, 0.5f);      // the portion goes on
    EXPECT_EQ(burning(10, 10, 10), wood_);
    EXPECT_EQ(wood_left(10, 10, 10), 255u);
    thermal_at(10, 10, 10, 0.6f); // the portion ends: 0.12 still feeds the next
    EXPECT_EQ(burning(10, 10, 10), wood_);
    EXPECT_EQ(wood_left(10, 10, 10), 255u - 16u);
    EXPECT_EQ(amount_of(sand_, 10, 10, 10, 10, 10, 10), 16u); // the burning action's product
    EXPECT_NEAR(dyn(10, 10, 10).burn_time, 0.9f, 1e-5f);

    params_.atmosphere_oxygen = 0.10f; // below 0.105: the next portion does not start
    changes_.clear();
    thermal_at(10, 10, 10, 0.5f);
    EXPECT_EQ(burning(10, 10, 10), wood_);
    thermal_at(10, 10, 10, 0.5f);
    EXPECT_EQ(burning(10, 10, 10), 0);
    EXPECT_EQ(wood_left(10, 10, 10), 255u - 16u);
    EXPECT_FALSE(changes_at(10, 10, 10, PHYSICS_CHANGE_BURNING).empty());
    EXPECT_TRUE(awake(10, 10, 10, CELL_TIER_KINETIC));

    // Without any air the fire goes out when its portion ends.
    params_.atmosphere_oxygen = 0.21f;
    put(20, 10, 10, w(wood_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 20, 10, 10, 0, record, this));
    enclose(20, 10, 10, w(stone_));
    thermal_at(20, 10, 10, 2.0f);
    EXPECT_EQ(burning(20, 10, 10), 0);
    EXPECT_EQ(wood_left(20, 10, 10), 255u);
}

TEST_F(FireTest, WaterBesideAFirePutsItOut) {
    put(10, 10, 10, w(wood_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 10, 10, 10, 0, record, this));
    put(11, 10, 10, liquid(water_));
    thermal_at(10, 10, 10, 0.1f);
    EXPECT_EQ(burning(10, 10, 10), 0);
    EXPECT_EQ(wood_left(10, 10, 10), 255u);
}

TEST_F(FireTest, ALongStepBurnsSeveralPortionsButNeverMoreThanSixteen) {
    put(10, 10, 10, w(wood_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 10, 10, 10, 0, record, this));
    thermal_at(10, 10, 10, 3.5f); // 1 s portions: three end within the step
    EXPECT_EQ(wood_left(10, 10, 10), 255u - 3u * 16u);
    EXPECT_EQ(burning(10, 10, 10), wood_);
    EXPECT_NEAR(dyn(10, 10, 10).burn_time, 0.5f, 1e-5f);

    // A cell full of fuel gas: 255 units a portion, sixteen portions at most however long the step.
    gas(20, 10, 10, {{methane_, 65535, CELL_PHASE_GAS}});
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 20, 10, 10, 0, record, this));
    thermal_at(20, 10, 10, 100.0f);
    EXPECT_EQ(gas_amount(20, 10, 10, methane_), 65535u - 16u * 255u);
    EXPECT_EQ(burning(20, 10, 10), methane_);
}

TEST_F(FireTest, APlantBurnsUpInOnePortionAndFuelWithoutABurnTimeInOneStep) {
    put(10, 10, 10, w(leaf_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 10, 10, 10, 0, record, this));
    thermal_at(10, 10, 10, 1.5f);
    EXPECT_EQ(chunk_store_block_get(store_, 10, 10, 10), air());
    EXPECT_EQ(burning(10, 10, 10), 0);

    put(20, 10, 10, w(straw_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 20, 10, 10, 0, record, this));
    EXPECT_EQ(dyn(20, 10, 10).temperature_delta, 0.0f); // no burn temperature to hold
    thermal_at(20, 10, 10, 0.2f);
    EXPECT_EQ(amount_of(straw_, 20, 10, 10, 20, 10, 10), 0u); // 16 portions: the whole cell
    EXPECT_EQ(chunk_store_block_get(store_, 20, 10, 10), air());
    EXPECT_EQ(burning(20, 10, 10), 0);
}

TEST_F(FireTest, HeatIgnitesFuelAndAFireSpreadsToFuelThatBurnsAtOnce) {
    // Kindling burns at once past its ignite temperature; wood below its own never does.
    put(10, 10, 10, w(kindling_));
    wake(10, 10, 10, CELL_TIER_THERMAL, 450.0f - ambient(10, 10, 10));
    put(20, 10, 10, w(wood_));
    wake(20, 10, 10, CELL_TIER_THERMAL, 590.0f - ambient(20, 10, 10));
    thermal_at(10, 10, 10);
    thermal_at(20, 10, 10);
    EXPECT_EQ(burning(10, 10, 10), kindling_);
    EXPECT_FLOAT_EQ(dyn(10, 10, 10).temperature_delta, 800.0f - ambient(10, 10, 10));
    EXPECT_EQ(burning(20, 10, 10), 0);

    // A burning cell sets its instant-burning spread neighbours alight on its spread beat.
    put(30, 10, 10, w(wood_));
    ASSERT_TRUE(physics_cell_ignite(store_, &params_, 30, 10, 10, 0, record, this));
    put(31, 11, 10, w(kindling_)); // one of the twelve spread cells (a side, one up)
    put(29, 10, 10, w(wood_));     // fuel that needs a random tick to catch
    g_fire_clock = (8u - (_cell_hash(30, 10, 10) & 7u)) & 7u;
    thermal_at(30, 10, 10, 0.1f);
    EXPECT_EQ(burning(31, 11, 10), kindling_);
    EXPECT_EQ(burning(29, 10, 10), 0);
}

TEST_F(FireTest, WetnessTakesAnotherLiquidSeepsThroughSlabsAndDries) {
    put(10, 10, 10, w(stone_));
    EXPECT_TRUE(physics_cell_wet(store_, &params_, 10, 10, 10, water_, record, this));
    EXPECT_EQ(dyn(10, 10, 10).wet_block, water_);
    changes_.clear();
    EXPECT_FALSE(physics_cell_wet(store_, &params_, 10, 10, 10, water_, record, this));
    EXPECT_TRUE(changes_.empty());
    EXPECT_TRUE(physics_cell_wet(store_, &params_, 10, 10, 10, brine_, record, this));
    EXPECT_EQ(dyn(10, 10, 10).wet_block, brine_);
    EXPECT_FALSE(physics_cell_wet(store_, &params_, 10, 10, 10, oil_, record, this));   // oil does not wet
    EXPECT_FALSE(physics_cell_wet(store_, &params_, 10, 11, 10, water_, record, this)); // air cannot get wet
    EXPECT_TRUE(physics_cell_dry(store_, &params_, 10, 10, 10, record, this));
    EXPECT_FALSE(physics_cell_dry(store_, &params_, 10, 10, 10, record, this));
    EXPECT_EQ(dyn(10, 10, 10).wet_block, 0);

    // Water on a slab wets the slab and the cell below it; on a full block only the block.
    put(20, 11, 10, liquid(water_));
    put(20, 10, 10, w(stone_, 0, CELL_PHASE_SOLID, slab_));
    put(20, 9, 10, w(stone_));
    put(30, 11, 10, liquid(water_));
    put(30, 10, 10, w(stone_));
    put(30, 9, 10, w(stone_));
    physics_cell_wet_spread(store_, &params_, 20, 11, 10, record, this);
    physics_cell_wet_spread(store_, &params_, 30, 11, 10, record, this);
    EXPECT_EQ(dyn(20, 10, 10).wet_block, water_);
    EXPECT_EQ(dyn(20, 9, 10).wet_block, water_);
    EXPECT_EQ(dyn(30, 10, 10).wet_block, water_);
    EXPECT_EQ(dyn(30, 9, 10).wet_block, 0);
}

TEST_F(FireTest, ActionsAtACellDrawTheirChanceFromTheCellAndSetTemperatures) {
    const action_def_t *dig = actions_def_get("t:actions/using/dig");
    ASSERT_NE(dig, nullptr);
    int dug = 0;
    for (int32_t x = 0; x < 32; ++x) {
        put(x, 5, 5, w(stone_));
        const bool first = physics_cell_action_fire(store_, &params_, dig, x, 5, 5, nullptr, record, this);
        EXPECT_EQ(first, cell_word_block(chunk_store_block_get(store_, x, 5, 5)) == sand_) << x;
        put(x, 5, 5, w(stone_));
        EXPECT_EQ(physics_cell_action_fire(store_, &params_, dig, x, 5, 5, nullptr, record, this), first) << x;
        dug += first ? 1 : 0;
    }
    EXPECT_GT(dug, 4);
    EXPECT_LT(dug, 28);
    EXPECT_FALSE(physics_cell_action_fire(store_, &params_, dig, 5, 20, 5, nullptr, record, this)); // air

    put(10, 10, 10, w(stone_));
    changes_.clear();
    ASSERT_TRUE(physics_cell_action_modifiers(store_, &params_, actions_def_get("t:actions/using/heat"), 10, 10, 10, 0,
                                              record, this));
    EXPECT_FLOAT_EQ(dyn(10, 10, 10).temperature_delta, 1000.0f - ambient(10, 10, 10));
    EXPECT_EQ(changes_at(10, 10, 10, PHYSICS_CHANGE_GLOW).size(), 1u);
    EXPECT_TRUE(awake(10, 10, 10, CELL_TIER_KINETIC) && awake(10, 10, 10, CELL_TIER_THERMAL));
    put(20, 10, 10, w(stone_));
    ASSERT_TRUE(physics_cell_action_modifiers(store_, &params_, actions_def_get("t:actions/using/chill"), 20, 10, 10, 0,
                                              record, this));
    EXPECT_FLOAT_EQ(dyn(20, 10, 10).temperature_delta, -ambient(20, 10, 10)); // 0 K, not 500 below ambient
    EXPECT_FALSE(physics_cell_action_modifiers(store_, &params_, nullptr, 20, 10, 10, 0, record, this));
}

} // namespace
