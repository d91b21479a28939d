// The kinetic step: support and falling groups, fall speed, mixing, draining, shedding, vacuum collapse, and the
// cell queries.
#include "physics_fixture.h"

#include "content/blocks.h"
#include "support/chunk_uniform.h"

namespace {

class KineticTest : public PhysicsEnv {
protected:
    void SetUp() override {
        PhysicsEnv::SetUp();
        if (!HasFatalFailure()) {
            load(0, 0, 0);
        }
    }
    // One kinetic step of one cell, as the first cell of a fresh pass.
    void step(int32_t x, int32_t y, int32_t z, float dt = 0.1f) {
        _seen_advance(&g_moved_seen);
        _seen_advance(&g_verdict_seen);
        g_bulk_budget = PHYS_BULK_BUDGET;
        g_bulk_memo = 0;
        _kinetic_cell(store_, &params_, dt, x, y, z, record, this);
    }
    uint8_t support(int32_t x, int32_t y, int32_t z, uint8_t *reach = nullptr) {
        return physics_cell_support(store_, &params_, x, y, z, reach);
    }
    uint16_t block_at(int32_t x, int32_t y, int32_t z) {
        return cell_word_block(chunk_store_block_get(store_, x, y, z));
    }
};

TEST_F(KineticTest, SupportFollowsReachLiquidsAnchorsAndLoadedChunks) {
    put(10, 10, 10, w(sand_));
    EXPECT_EQ(support(10, 10, 10), 2); // over air
    put(10, 9, 10, liquid(water_));
    EXPECT_EQ(support(10, 10, 10), 1); // a liquid below holds it
    put(20, 0, 10, w(sand_));
    EXPECT_EQ(support(20, 0, 10), 1); // the chunk below is not loaded

    uint8_t reach = 9;
    put(30, 10, 10, w(stone_, 126));
    EXPECT_EQ(support(30, 10, 10, &reach), 2);
    EXPECT_EQ(reach, 0); // less than 127 of a block: no reach
    put(30, 10, 10, w(stone_));
    support(30, 10, 10, &reach);
    EXPECT_EQ(reach, 6);
    put(40, 10, 10, w(bedrock_));
    EXPECT_EQ(support(40, 10, 10, &reach), 0);
    EXPECT_EQ(reach, 255);
    put(41, 10, 10, w(anchor_));
    EXPECT_EQ(support(41, 10, 10, &reach), 0);
    EXPECT_EQ(reach, 255);
    EXPECT_EQ(support(42, 10, 10, &reach), 0); // only the medium
    EXPECT_EQ(reach, 0);
    put(43, 10, 10, liquid(water_));
    EXPECT_EQ(support(43, 10, 10), 0);

    // Eight falling solids below count as ground: the walk stops after seven downward hops.
    fill(50, 20, 10, 50, 28, 10, w(sand_));
    EXPECT_EQ(support(50, 28, 10), 1);
    EXPECT_EQ(support(50, 27, 10), 2);

    // A stone bridge reaches 6 cells from its pillar; an anchored block beside it holds at once.
    fill(10, 30, 20, 10, 40, 20, w(stone_));
    fill(11, 40, 20, 30, 40, 20, w(stone_));
    EXPECT_EQ(support(16, 40, 20), 1);
    EXPECT_EQ(support(17, 40, 20), 2);
    put(31, 40, 20, w(bedrock_));
    EXPECT_EQ(support(25, 40, 20), 1);

    // A face-mounted modeled block hangs on the cell it is mounted on (orientation 8: up is +Z).
    put(10, 50, 30, w(lamp_, 0, CELL_PHASE_SOLID, 0, 8));
    EXPECT_EQ(support(10, 50, 30), 2);
    put(10, 50, 29, w(stone_));
    EXPECT_EQ(support(10, 50, 30), 1);
}

TEST_F(KineticTest, ASupportSearchThatReachesItsBoundCountsAsSupported) {
    // A slab of stone seven cells thick over air: no load path, but more cells within reach than the search may pop.
    fill(0, 30, 0, 63, 36, 63, w(stone_));
    log_capture_begin();
    EXPECT_EQ(support(32, 33, 32), 1);
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][Physics] Support search from (32,33,32) reached its bound of 8192 cells"),
              std::string::npos)
        << log;
    // A narrow one is searched to the end and found wanting.
    fill(0, 10, 0, 3, 12, 3, w(stone_));
    EXPECT_EQ(support(1, 11, 1), 2);
}

TEST_F(KineticTest, FallSpeedGrowsWithTheFallAndMovesAtMostFourCells) {
    struct Case {
        uint8_t fallen; // 0: no record
        float dt;
        int32_t moved;
    };
    const Case cases[] = {{0, 0.1f, 1}, {8, 0.1f, 1}, {8, 0.4f, 4}, {50, 0.1f, 3}, {255, 10.0f, 4}};
    int32_t x = 2;
    for (const Case &c : cases) {
        x += 3;
        put(x, 50, 10, w(sand_));
        if (c.fallen) {
            wake(x, 50, 10);
            ASSERT_TRUE(chunk_store_dynamics_fall_set(store_, x, 50, 10, c.fallen, 0));
        }
        step(x, 50, 10, c.dt);
        EXPECT_EQ(block_at(x, 50 - c.moved, 10), sand_) << int(c.fallen) << " " << c.dt;
        EXPECT_EQ(block_at(x, 50, 10), air_);
        cell_dynamics_t record;
        ASSERT_TRUE(chunk_store_dynamics_get(store_, x, 50 - c.moved, 10, &record));
        EXPECT_EQ(record.fall_state[0], std::min(255, c.fallen + c.moved));
        EXPECT_EQ(record.fall_state[1], c.moved);
        EXPECT_TRUE(record.tiers & CELL_TIER_KINETIC);
    }
}

TEST_F(KineticTest, AFallingGroupMovesTogetherAndLandsOnTheFirstSolidBelowAnyMember) {
    // Two cells of sand fall four cells a step; the first one to meet bedrock stops both.
    put(10, 30, 10, w(sand_));
    put(11, 30, 10, w(sand_));
    put(10, 27, 10, w(bedrock_));
    gas(11, 29, 10, {{argon_, 40, CELL_PHASE_GAS}});
    wake(10, 30, 10);
    ASSERT_TRUE(chunk_store_dynamics_fall_set(store_, 10, 30, 10, 8, 0));
    step(10, 30, 10, 0.4f);
    EXPECT_EQ(block_at(10, 28, 10), sand_);
    EXPECT_EQ(block_at(11, 28, 10), sand_); // held over air: the group landed as a whole
    EXPECT_EQ(block_at(10, 30, 10), air_);
    EXPECT_EQ(block_at(11, 30, 10), air_);
    // Gas swaps upward past the falling cells rather than being crushed.
    EXPECT_EQ(gas_amount(11, 30, 10, argon_), 40u);
    // Only the member resting on something reports its landing; both go to sleep (their records, left with
    // no tier, are dropped by the store).
    EXPECT_EQ(changes_at(10, 28, 10, PHYSICS_CHANGE_LANDED).size(), 1u);
    EXPECT_TRUE(changes_at(11, 28, 10, PHYSICS_CHANGE_LANDED).empty());
    EXPECT_FALSE(awake(10, 28, 10));
    EXPECT_FALSE(awake(11, 28, 10));

    // Gas held as a stratum below a falling cell changes places with it instead of being overwritten.
    put(20, 30, 10, w(sand_));
    put(20, 29, 10, w(steam_, 0, CELL_PHASE_GAS));
    put(20, 28, 10, w(bedrock_));
    step(20, 30, 10);
    EXPECT_EQ(block_at(20, 29, 10), sand_);
    EXPECT_EQ(chunk_store_block_get(store_, 20, 30, 10), w(steam_, 0, CELL_PHASE_GAS));

    // A column falls one cell on its first step and lands on the floor after some passes.
    fill(30, 20, 10, 30, 22, 10, w(sand_));
    put(30, 5, 10, w(bedrock_));
    wake(30, 20, 10);
    EXPECT_GT(settle(40), 3u);
    EXPECT_EQ(amount_of(sand_, 30, 6, 10, 30, 8, 10), 3u * 255);
    EXPECT_EQ(amount_of(sand_, 30, 9, 10, 30, 22, 10), 0u);
    EXPECT_FALSE(changes_at(30, 6, 10, PHYSICS_CHANGE_LANDED).empty());
}

TEST_F(KineticTest, ABodyTooLargeToFallStaysUpWithAWarning) {
    // 41 x 8 x 41 cells of sand over air: every one of them lacks a load path (eight layers, seven hops).
    fill(4, 30, 4, 44, 37, 44, w(sand_));
    wake(24, 30, 24);
    log_capture_begin();
    kinetic();
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][Physics] Gravity held an unsupported body at (24,30,24): more than 4096 cells within 16 "
                       "of it"),
              std::string::npos)
        << log;
    EXPECT_EQ(block_at(24, 30, 24), sand_);
    EXPECT_EQ(block_at(24, 29, 24), air_);
    EXPECT_FALSE(awake(24, 30, 24));
}

TEST_F(KineticTest, ASidewaysCellDrainsItsLiquidIntoTheCellBelow) {
    const uint8_t axis_x = cell_axis_spin_pack(CELL_AXIS_X, 0);
    put(10, 10, 10, w(stone_, 100, CELL_PHASE_SOLID, 0, axis_x), {{water_, 200, CELL_PHASE_LIQUID}});
    put(10, 11, 10, w(bedrock_));
    wake(10, 10, 10);
    step(10, 10, 10);
    EXPECT_EQ(amount_of(water_, 10, 9, 10, 10, 9, 10), 16u);
    EXPECT_EQ(amount_of(water_, 10, 10, 10, 10, 10, 10), 84u);
    EXPECT_EQ(cell_word_axis(chunk_store_block_get(store_, 10, 10, 10)), CELL_AXIS_X);
    EXPECT_FALSE(changes_at(10, 10, 10, PHYSICS_CHANGE_CONTENTS).empty());

    // A sideways cell without liquid goes to sleep.
    put(20, 10, 10, w(stone_, 0, CELL_PHASE_SOLID, 0, axis_x));
    put(20, 9, 10, w(bedrock_));
    wake(20, 10, 10);
    step(20, 10, 10);
    EXPECT_FALSE(awake(20, 10, 10));
}

TEST_F(KineticTest, NonSolidShapesShedAndSolidShapesSleep) {
    put(10, 9, 10, w(bedrock_));
    fill(9, 10, 10, 9, 10, 10, w(bedrock_));
    fill(11, 10, 10, 11, 10, 10, w(bedrock_));
    fill(10, 10, 9, 10, 10, 9, w(bedrock_));
    fill(10, 10, 11, 10, 10, 11, w(bedrock_));
    put(10, 10, 10, w(butter_, 0, CELL_PHASE_LIQUID, slab_));
    wake(10, 10, 10);
    step(10, 10, 10);
    EXPECT_EQ(chunk_store_block_get(store_, 10, 10, 10), w(butter_, 128, CELL_PHASE_LIQUID));
    EXPECT_TRUE(awake(10, 10, 10));

    put(20, 10, 10, w(butter_, 0, CELL_PHASE_SOLID, slab_));
    put(20, 9, 10, w(bedrock_));
    wake(20, 10, 10);
    step(20, 10, 10);
    EXPECT_FALSE(awake(20, 10, 10));

    // A modeled block that is not solid leaves the medium and its record.
    put(30, 10, 10, w(wax_, 0, CELL_PHASE_LIQUID));
    wake(30, 10, 10);
    step(30, 10, 10);
    EXPECT_EQ(chunk_store_block_get(store_, 30, 10, 10), air());
    cell_dynamics_t record;
    EXPECT_FALSE(chunk_store_dynamics_get(store_, 30, 10, 10, &record));
    EXPECT_FALSE(changes_at(30, 10, 10, PHYSICS_CHANGE_CONTENTS).empty());
}

TEST_F(KineticTest, AVacuumCollapsesNextToAirAndWakesNeighbouringVacuums) {
    gas(10, 10, 10, {}, CELL_GAS_FLAG_VACUUM);
    gas(10, 10, 11, {}, CELL_GAS_FLAG_VACUUM);
    wake(10, 10, 10);
    step(10, 10, 10);
    cell_gas_t record;
    EXPECT_FALSE(chunk_store_gas_get(store_, 10, 10, 10, &record));
    EXPECT_TRUE(awake(10, 10, 11));

    // Surrounded by stone it stays a vacuum.
    gas(30, 10, 10, {}, CELL_GAS_FLAG_VACUUM);
    for (int k = 0; k < 6; ++k) {
        put(30 + PHYS_NEIGHBOURS[k][0], 10 + PHYS_NEIGHBOURS[k][1], 10 + PHYS_NEIGHBOURS[k][2], w(stone_));
    }
    step(30, 10, 10);
    ASSERT_TRUE(chunk_store_gas_get(store_, 30, 10, 10, &record));
    EXPECT_EQ(record.flags, CELL_GAS_FLAG_VACUUM);
}

TEST_F(KineticTest, QueriesForFloorsFloodingAndSky) {
    struct Floor {
        cell_word_t word;
        bool floor;
    };
    const Floor floors[] = {{w(stone_), true},
                            {liquid(water_), true},
                            {air(), false},
                            {w(steam_, 0, CELL_PHASE_GAS), false},
                            {w(anchor_, 0, CELL_PHASE_GAS), true},
                            {0, true}};
    for (const Floor &f : floors) {
        put(10, 10, 10, f.word);
        EXPECT_EQ(physics_cell_is_floor(store_, &params_, 10, 10, 10), f.floor) << std::hex << f.word;
    }
    EXPECT_TRUE(physics_cell_is_floor(nullptr, &params_, 10, 10, 10));

    write("base/tags/blocks/floodable.json", R"({"values": ["t:lamp"]})");
    reload();
    blocks_sim_flags_rebuild();
    struct Flood {
        cell_word_t word;
        bool floodable;
    };
    const Flood floods[] = {{w(stone_), false},      {w(butter_, 0, CELL_PHASE_SOLID, slab_), true},
                            {w(lamp_), true},        {w(wax_), false},
                            {liquid(water_), false}, {0, false}};
    for (const Flood &f : floods) {
        put(10, 10, 10, f.word);
        EXPECT_EQ(physics_cell_floodable(store_, 10, 10, 10), f.floodable) << std::hex << f.word;
    }
    EXPECT_FALSE(physics_cell_floodable(nullptr, 10, 10, 10));

    // The sky is open through gas and the medium up to an unloaded chunk, closed by one solid layer.
    gas(20, 40, 20, {{steam_, 100, CELL_PHASE_GAS}});
    put(20, 41, 20, w(steam_, 0, CELL_PHASE_GAS));
    EXPECT_TRUE(physics_cell_sky_open(store_, &params_, 20, 10, 20));
    put(20, 50, 20, w(sand_, 16));
    EXPECT_FALSE(physics_cell_sky_open(store_, &params_, 20, 10, 20));
    EXPECT_TRUE(physics_cell_sky_open(store_, &params_, 20, 50, 20));
    EXPECT_FALSE(physics_cell_sky_open(store_, nullptr, 20, 50, 20));
    chunk_t *above = chunk_create(chunk_pos_t{0, 1, 0});
    EXPECT_TRUE(test_chunk_uniform(above, w(stone_)));
    ASSERT_NE(chunk_store_put(store_, above), nullptr);
    EXPECT_FALSE(physics_cell_sky_open(store_, &params_, 20, 50, 20));
}

class MixingTest : public KineticTest {
protected:
    void extra_assets() override {
        write("t/actions/mixing/fizz.json", R"({"targets": [{"block": "t:water", "count": 4},
            {"block": "t:oil", "count": 2}], "results": [{"block": "t:brine", "count": 20}]})");
    }
};

TEST_F(MixingTest, AMixingPairNeedsSixteenTimesItsSharesAndAddsAtMostAFullCell) {
    for (int32_t x : {10, 20}) {
        put(x, 9, 10, w(bedrock_));
        for (int s = 0; s < 4; ++s) {
            put(x + PHYS_SIDES[s][0], 10, 10 + PHYS_SIDES[s][1], w(bedrock_));
        }
    }
    put(10, 10, 10, liquid(water_, 64), {{oil_, 96, CELL_PHASE_LIQUID}});
    wake(10, 10, 10);
    step(10, 10, 10);
    EXPECT_EQ(amount_of(brine_, 10, 10, 10, 10, 10, 10), 255u);
    EXPECT_EQ(amount_of(water_, 10, 10, 10, 10, 10, 10), 0u);
    EXPECT_EQ(amount_of(oil_, 10, 10, 10, 10, 10, 10), 0u);

    put(20, 10, 10, liquid(water_, 63), {{oil_, 95, CELL_PHASE_LIQUID}});
    wake(20, 10, 10);
    step(20, 10, 10);
    EXPECT_EQ(amount_of(brine_, 20, 10, 10, 20, 10, 10), 0u);
    EXPECT_EQ(amount_of(water_, 20, 10, 10, 20, 10, 10), 63u);
}

} // namespace
