// Whole liquid bodies: when a body is levelled, how far it spreads, how the surface is shared and frozen, the
// flood budget, the log line, the frontier, and bodies that change phase as a whole.
#include "physics_fixture.h"

#include "engine/platform/rand.h"

#include <cmath>
#include <map>
#include <string>

namespace {

class BulkTest : public HeatEnv {
protected:
    void extra_assets() override {
        HeatEnv::extra_assets();
        write("t/blocks/syrup.json", R"({"properties": {"density": 1300, "viscosity": 0.5, "melting_point": 200,
                                         "boiling_point": 500}})");
        write("t/blocks/tar.json", R"({"properties": {"density": 1100, "viscosity": 2, "melting_point": 200,
                                       "boiling_point": 500}})");
    }
    void SetUp() override {
        HeatEnv::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        syrup_ = blocks_id_get("t:syrup");
        tar_ = blocks_id_get("t:tar");
        ASSERT_NE(syrup_, 0);
        ASSERT_NE(tar_, 0);
        load(0, 0, 0);
    }
    // A stone floor at y = 1 under the box x0..x1, z0..z1 and stone walls around it from y = 2 to y = top.
    void basin(int32_t x0, int32_t z0, int32_t x1, int32_t z1, int32_t top) {
        fill(x0 - 1, 1, z0 - 1, x1 + 1, 1, z1 + 1, w(stone_));
        for (int32_t y = 2; y <= top; ++y) {
            fill(x0 - 1, y, z0 - 1, x1 + 1, y, z0 - 1, w(stone_));
            fill(x0 - 1, y, z1 + 1, x1 + 1, y, z1 + 1, w(stone_));
            fill(x0 - 1, y, z0, x0 - 1, y, z1, w(stone_));
            fill(x1 + 1, y, z0, x1 + 1, y, z1, w(stone_));
        }
    }
    // Liquid amounts along a one-cell trough at y = 2, z = 10 from x = 10.
    void trough(const std::vector<uint8_t> &amounts, uint16_t block) {
        basin(10, 10, 10 + static_cast<int32_t>(amounts.size()) - 1, 10, 2);
        for (size_t i = 0; i < amounts.size(); ++i) {
            if (amounts[i] != 0) {
                put(10 + static_cast<int32_t>(i), 2, 10, liquid(block, amounts[i]));
            }
        }
    }
    std::vector<uint32_t> along(size_t n, uint16_t block) {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < n; ++i) {
            const int32_t x = 10 + static_cast<int32_t>(i);
            out.push_back(static_cast<uint32_t>(amount_of(block, x, 2, 10, x, 2, 10)));
        }
        return out;
    }
    uint16_t syrup_ = 0, tar_ = 0;
};

TEST_F(BulkTest, AFullCellOverEmptyCellsDropsIntoTheLowestAtOnce) {
    fill(0, 1, 0, 30, 1, 30, w(stone_));
    put(10, 5, 10, liquid(water_));
    wake(10, 5, 10);
    kinetic();
    EXPECT_EQ(g_bulk_budget, PHYS_BULK_BUDGET - 1);
    EXPECT_EQ(amount_of(water_, 10, 2, 10, 10, 2, 10), 255u);
    EXPECT_EQ(amount_of(water_, 0, 2, 0, 30, 10, 30), 255u);
}

TEST_F(BulkTest, BodiesAtRestOrOfOneMemberSpendNoBudget) {
    // A lake at rest: the floor holds it and no side is 32 units lower.
    basin(10, 10, 19, 19, 3);
    fill(10, 2, 10, 19, 2, 19, liquid(water_, 200));
    put(12, 2, 12, liquid(water_, 175));
    wake_box(10, 2, 10, 19, 2, 19);
    kinetic();
    EXPECT_EQ(g_bulk_budget, PHYS_BULK_BUDGET);

    // A cell whose only room below is a cell that keeps its own temperature: nothing left to level with.
    fill(30, 2, 30, 32, 6, 32, w(stone_));
    put(31, 5, 31, liquid(water_));
    put(31, 4, 31, air());
    wake(31, 4, 31, CELL_TIER_THERMAL, 5.0f);
    wake(31, 5, 31);
    kinetic();
    EXPECT_EQ(g_bulk_budget, PHYS_BULK_BUDGET);
    EXPECT_EQ(amount_of(water_, 31, 4, 31, 31, 4, 31), 16u); // per-cell flow took the cell instead
}

TEST_F(BulkTest, AThirdBodyInAPassFallsBackToPerCellFlow) {
    fill(0, 1, 0, 40, 1, 20, w(stone_));
    for (int32_t x : {10, 20, 30}) {
        put(x, 5, 10, liquid(water_));
        wake(x, 5, 10);
    }
    kinetic();
    EXPECT_EQ(amount_of(water_, 10, 2, 10, 10, 2, 10), 255u);
    EXPECT_EQ(amount_of(water_, 20, 2, 10, 20, 2, 10), 255u);
    EXPECT_EQ(amount_of(water_, 30, 5, 10, 30, 5, 10), 255u - 16u);
    EXPECT_EQ(amount_of(water_, 30, 4, 10, 30, 4, 10), 16u);
    EXPECT_TRUE(awake(30, 5, 10)); // retried on a later pass
}

TEST_F(BulkTest, ThickLiquidsReachLessAndTheReachCanBeUnlimited) {
    struct Case {
        const char *name;
        uint16_t block;
        float reach;
        uint32_t wetted; // cells holding liquid after the pass
    } cases[] = {{"syrup, reach 6", syrup_, 6.0f, 5}, {"syrup, no limit", syrup_, 0.0f, 24}, {"tar", tar_, 6.0f, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        chunk_store_remove(store_, chunk_pos_t{0, 0, 0});
        load(0, 0, 0);
        params_.bulk_flow_reach = c.reach;
        fill(0, 1, 0, 30, 1, 30, w(stone_));
        put(15, 2, 15, liquid(c.block));
        wake(15, 2, 15);
        kinetic();
        uint32_t wetted = 0;
        for (int32_t z = 0; z <= 30; ++z) {
            for (int32_t x = 0; x <= 30; ++x) {
                wetted += amount_of(c.block, x, 2, z, x, 2, z) > 0 ? 1 : 0;
            }
        }
        EXPECT_EQ(wetted, c.wetted);
        EXPECT_EQ(amount_of(c.block, 0, 2, 0, 30, 2, 30), 255u);
    }
    params_.bulk_flow_reach = 6.0f;
}

TEST_F(BulkTest, TheSurfaceIsSharedInOrderAndSmallDifferencesStay) {
    struct Case {
        std::vector<uint8_t> before, after;
    } cases[] = {
        {{77, 7, 8, 8}, {25, 25, 25, 25}},
        {{78, 7, 8, 8}, {26, 25, 25, 25}},     // the largest cell takes the odd unit
        {{100, 60, 70, 73}, {80, 80, 70, 73}}, // two cells within 7 of their share keep what they have
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.before));
        chunk_store_remove(store_, chunk_pos_t{0, 0, 0});
        load(0, 0, 0);
        trough(c.before, water_);
        physics_bulk_body_t body;
        ASSERT_TRUE(physics_bulk_body(store_, &params_, 10, 2, 10, &body));
        EXPECT_EQ(body.block, water_);
        EXPECT_EQ(body.cells, 4u);
        EXPECT_EQ(body.members, 4u);
        EXPECT_TRUE(body.solved);
        EXPECT_EQ(body.surface_y, 2);
        EXPECT_EQ(body.volume, uint32_t(c.before[0] + c.before[1] + c.before[2] + c.before[3]));
        EXPECT_FALSE(body.frontier_open);
        ASSERT_TRUE(physics_bulk_level(store_, &params_, 10, 2, 10, record, this));
        const std::vector<uint32_t> after = along(4, water_);
        EXPECT_EQ(after, std::vector<uint32_t>(c.after.begin(), c.after.end()));
    }
    physics_bulk_body_t body;
    EXPECT_FALSE(physics_bulk_body(store_, &params_, 10, 20, 10, &body)); // only air
    EXPECT_FALSE(physics_bulk_body(nullptr, &params_, 10, 2, 10, &body));
}

TEST_F(BulkTest, WhatFrozenSurfaceCellsOweIsSettledUnitByUnit) {
    // A pit under the first of eight surface cells: filling it takes 55 units from the surface, 7 from each cell
    // or nearly, so every surface cell keeps what it has and the debt is taken back one unit at a time, from the
    // first cell on.
    fill(9, 1, 9, 18, 1, 11, w(stone_));
    fill(9, 2, 9, 18, 2, 11, w(stone_));
    fill(9, 3, 9, 18, 3, 9, w(stone_));
    fill(9, 3, 11, 18, 3, 11, w(stone_));
    put(9, 3, 10, w(stone_));
    put(18, 3, 10, w(stone_));
    put(10, 2, 10, liquid(water_, 200));
    fill(10, 3, 10, 17, 3, 10, liquid(water_, 100));
    ASSERT_TRUE(physics_bulk_level(store_, &params_, 10, 3, 10, record, this));
    EXPECT_EQ(amount_of(water_, 10, 2, 10, 10, 2, 10), 255u);
    const std::vector<uint32_t> surface = [&] {
        std::vector<uint32_t> out;
        for (int32_t x = 10; x <= 17; ++x) {
            out.push_back(static_cast<uint32_t>(amount_of(water_, x, 3, 10, x, 3, 10)));
        }
        return out;
    }();
    // Shared afresh the first cell would have taken the odd unit; settled, the last one keeps it.
    EXPECT_EQ(surface, (std::vector<uint32_t>{93, 93, 93, 93, 93, 93, 93, 94}));
}

TEST_F(BulkTest, LevellingSixtyFourCellsOrMoreLogsOneLine) {
    params_.bulk_flow_reach = 0.0f;
    for (int32_t length : {64, 63}) {
        SCOPED_TRACE(length);
        chunk_store_remove(store_, chunk_pos_t{0, 0, 0});
        chunk_store_remove(store_, chunk_pos_t{1, 0, 0});
        load(0, 0, 0);
        load(1, 0, 0);
        basin(1, 10, length, 10, 2); // eight full cells at one end of a trough
        fill(1, 2, 10, 8, 2, 10, liquid(water_));
        log_capture_begin();
        ASSERT_TRUE(physics_bulk_level(store_, &params_, 8, 2, 10, record, this));
        const std::string log = log_capture_end();
        size_t lines = 0;
        for (size_t at = log.find("Bulk level: body of"); at != std::string::npos;
             at = log.find("Bulk level: body of", at + 1)) {
            lines++;
        }
        EXPECT_EQ(lines, length >= 64 ? 1u : 0u) << log;
        EXPECT_EQ(amount_of(water_, 1, 2, 10, length, 2, 10), 8u * 255u);
        EXPECT_GT(amount_of(water_, length, 2, 10, length, 2, 10), 30u);
    }
    params_.bulk_flow_reach = 6.0f;
}

TEST_F(BulkTest, ALakeAtTheEdgeOfTheLoadedWorldKeepsItsFrontierAwake) {
    // A floor and three walls; to the east the chunk that is not loaded.
    fill(49, 1, 9, 63, 1, 13, w(stone_));
    fill(49, 2, 9, 63, 3, 9, w(stone_));
    fill(49, 2, 13, 63, 3, 13, w(stone_));
    fill(49, 2, 10, 49, 3, 12, w(stone_));
    fill(50, 2, 10, 55, 2, 12, liquid(water_));
    params_.bulk_flow_reach = 0.0f;
    wake_box(50, 2, 10, 55, 2, 12);
    kinetic();
    EXPECT_GT(amount_of(water_, 63, 2, 10, 63, 2, 12), 0u);
    EXPECT_EQ(amount_of(water_, 50, 2, 10, 63, 2, 12), 18u * 255u);
    for (int32_t z = 10; z <= 12; ++z) {
        EXPECT_TRUE(awake(63, 2, z)) << z;
        EXPECT_FALSE(awake(58, 2, z)) << z;
    }
    params_.bulk_flow_reach = 6.0f;
}

TEST_F(BulkTest, ALakeOfSixThousandCellsLevelsInOnePass) {
    basin(2, 2, 61, 51, 4);
    fill(2, 2, 2, 61, 2, 51, liquid(water_));
    uint64_t random = 0x1A4E;
    uint64_t total = 60u * 50u * 255u;
    for (int32_t z = 2; z <= 51; ++z) {
        for (int32_t x = 2; x <= 61; ++x) {
            const uint32_t amount = rand_range_u32(&random, 1, 255);
            put(x, 3, z, liquid(water_, static_cast<uint8_t>(amount)));
            total += amount;
        }
    }
    wake_box(2, 2, 2, 61, 3, 51);
    physics_bulk_body_t body;
    ASSERT_TRUE(physics_bulk_body(store_, &params_, 10, 3, 10, &body));
    ASSERT_EQ(body.members, 6000u);
    ASSERT_EQ(body.frontier_open, 0);

    log_capture_begin();
    kinetic();
    const std::string log = log_capture_end();
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(amount_of(water_, 2, 2, 2, 61, 4, 51), total);
    const double mean = static_cast<double>(total - 60u * 50u * 255u) / (60.0 * 50.0);
    for (int32_t z = 2; z <= 51; ++z) {
        for (int32_t x = 2; x <= 61; ++x) {
            ASSERT_EQ(amount_of(water_, x, 2, z, x, 2, z), 255u) << x << "," << z;
            ASSERT_NEAR(static_cast<double>(amount_of(water_, x, 3, z, x, 3, z)), mean, 8.0) << x << "," << z;
        }
    }
}

TEST_F(BulkTest, AFrozenPondMeltsFromTheTopAFewCellsAStep) {
    basin(10, 10, 19, 19, 8);
    fill(10, 2, 10, 19, 7, 19, w(ice_)); // 600 cells of ice at 288 K: the wrong phase
    auto liquid_per_level = [&]() {
        std::map<int32_t, uint32_t> out;
        for (int32_t y = 2; y <= 7; ++y) {
            for (int32_t z = 10; z <= 19; ++z) {
                for (int32_t x = 10; x <= 19; ++x) {
                    out[y] += cell_word_phase(chunk_store_block_get(store_, x, y, z)) == CELL_PHASE_LIQUID ? 1 : 0;
                }
            }
        }
        return out;
    };
    // The heat through the body's open faces (convection only: ice does not radiate) over a cell's latent heat.
    const double faces = 2.0 * 10 * 10 + 4.0 * 10 * 6;
    const double melt = 273.15 * (1.0 + 0.01 * std::log(100000.0 / 101325.0));
    const double heat = faces * std::fabs((melt - 288.15) * 20.0) * 500000.0 * 0.2;
    const uint32_t cells = static_cast<uint32_t>(heat / (917.0 * 334000.0));
    ASSERT_GT(cells, 10u);
    ASSERT_TRUE(physics_bulk_transition(store_, &params_, 0.2f, 15, 7, 15, record, this));
    EXPECT_EQ(liquid_per_level()[7], cells);
    EXPECT_EQ(liquid_per_level()[6], 0u);

    // A stronger flow melts more, top layers first, but never more than 512 cells a step.
    params_.convective_coefficient = 10000.0f;
    ASSERT_TRUE(physics_bulk_transition(store_, &params_, 0.2f, 15, 2, 15, record, this));
    std::map<int32_t, uint32_t> levels = liquid_per_level();
    EXPECT_EQ(levels[7] + levels[6] + levels[5] + levels[4] + levels[3] + levels[2], 512u + cells);
    EXPECT_EQ(levels[3], 100u);
    EXPECT_LT(levels[2], 100u);

    // The thermal step hands a cell at ambient temperature in the wrong phase, without latent heat to hold it, to its
    // body: all of it freezes in one step.
    params_.convective_coefficient = 20.0f;
    params_.temperature = 240.0f;
    basin(30, 30, 39, 39, 3);
    fill(30, 2, 30, 39, 2, 39, liquid(juice_));
    wake(35, 2, 35, CELL_TIER_THERMAL);
    changes_.clear();
    thermal_at(35, 2, 35);
    uint32_t frozen = 0;
    for (const Change &c : changes_) {
        frozen += (c.kinds & PHYSICS_CHANGE_PHASE) && cell_word_phase(c.word) == CELL_PHASE_SOLID ? 1 : 0;
    }
    EXPECT_EQ(frozen, 100u);
}

} // namespace
