// Gases and suspended matter: adding and releasing gas, settling, merging, venting, buoyancy, pressure
// relief and spreading.
#include "physics_fixture.h"

#include <algorithm>

namespace {

// One recorded call of vent_fn: which block left the world, how much of it, and the cell it left
// from.
struct Vent {
    uint16_t block;
    uint16_t amount;
    int32_t x, y, z;
};

// Each test starts with chunk (0,0,0) loaded and its neighbours absent, places gas records and
// stone by hand, and then steps one chosen cell with _gas_step. Only that cell acts, so the
// expected amounts can be worked out exactly. Vented gas ends up in vents_, and reported changes
// go through record to the fixture.
class GasTest : public PhysicsEnv {
protected:
    void SetUp() override {
        PhysicsEnv::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before the store is used.
        if (HasFatalFailure()) {
            return;
        }
        load(0, 0, 0);
        // The lambda captures nothing and finds the fixture through user, which is the vent_user
        // pointer set below.
        params_.vent_fn = [](void *user, uint16_t block, uint16_t amount, int32_t x, int32_t y, int32_t z) {
            static_cast<GasTest *>(user)->vents_.push_back(Vent{block, amount, x, y, z});
        };
        params_.vent_user = this;
    }
    // Tests read the result as "something happened": false means that nothing moved and the cell
    // may sleep.
    bool step(int32_t x, int32_t y, int32_t z) { return _gas_step(store_, &params_, x, y, z, record, this); }
    // Stone on the listed neighbours (indices into PHYS_NEIGHBOURS: -y, +y, -x, +x, -z, +z).
    void wall(int32_t x, int32_t y, int32_t z, std::initializer_list<int> sides) {
        for (int k : sides) {
            put(x + PHYS_NEIGHBOURS[k][0], y + PHYS_NEIGHBOURS[k][1], z + PHYS_NEIGHBOURS[k][2], w(stone_));
        }
    }
    // Grows over a whole test and is not cleared between steps, so later counts include earlier
    // vents.
    std::vector<Vent> vents_;
};

constexpr uint8_t L = CELL_PHASE_LIQUID, G = CELL_PHASE_GAS;

TEST_F(GasTest, GivingGasRespectsTheRecordLimits) {
    gas(10, 10, 10, {{steam_, 65500, G}});
    // Loose gas is clipped to the room left: 65535 - 65500 = 35 of the 100 offered.
    EXPECT_EQ(_gas_give(store_, &params_, 10, 10, 10, steam_, G, 100, 0.0f, record, this), 35u);
    EXPECT_EQ(gas_amount(10, 10, 10, steam_), 65535u);
    // The co2 would be a new entry, yet it is refused: steam alone has used up the limit. The
    // refusal also reports nothing, so the next check finds one change, not two.
    EXPECT_EQ(_gas_give(store_, &params_, 10, 10, 10, co2_, G, 1, 0.0f, record, this), 0u);
    EXPECT_EQ(changes_at(10, 10, 10, PHYSICS_CHANGE_GAS).size(), 1u);

    // Eight entries refuse a ninth; a suspended entry refuses what would pass 65535.
    gas(11, 10, 10,
        {{steam_, 1, G},
         {co2_, 1, G},
         {argon_, 1, G},
         {water_, 60000, L},
         {oil_, 1, G},
         {brine_, 1, G},
         {murk_, 1, G},
         {juice_, 1, G}});
    EXPECT_EQ(_gas_give(store_, &params_, 11, 10, 10, ice_, G, 10, 0.0f, nullptr, nullptr), 0u);
    // Suspended matter is taken whole or not at all: 60000 + 6000 passes 65535, so none of it goes
    // in rather than the 5535 that would fit. The 5000 after it fits.
    EXPECT_EQ(_gas_give(store_, &params_, 11, 10, 10, water_, L, 6000, 0.0f, nullptr, nullptr), 0u);
    EXPECT_EQ(_gas_give(store_, &params_, 11, 10, 10, water_, L, 5000, 0.0f, nullptr, nullptr), 5000u);
    // A full list still accepts more of a kind it already holds.
    EXPECT_EQ(_gas_give(store_, &params_, 11, 10, 10, steam_, G, 10, 0.0f, nullptr, nullptr), 10u);

    // A cell without free volume and an unloaded cell take nothing.
    put(12, 10, 10, w(stone_));
    EXPECT_EQ(_gas_give(store_, &params_, 12, 10, 10, steam_, G, 10, 0.0f, nullptr, nullptr), 0u);
    EXPECT_EQ(_gas_give(store_, &params_, 12, 100, 10, steam_, G, 10, 0.0f, nullptr, nullptr), 0u);
}

TEST_F(GasTest, TheFlueKeepsWhatTheCellTakesAndOffersTheRestAround) {
    _gas_flue(store_, &params_, 10, 10, 10, steam_, 300, 0.0f);
    EXPECT_EQ(gas_amount(10, 10, 10, steam_), 300u);

    // With the cell itself blocked, the gas goes to the cell above.
    put(20, 10, 10, w(stone_));
    _gas_flue(store_, &params_, 20, 10, 10, steam_, 300, 0.0f);
    EXPECT_EQ(gas_amount(20, 11, 10, steam_), 300u);

    put(30, 10, 10, w(stone_));
    put(30, 11, 10, w(stone_));
    // With the cell above blocked too, -x is next. The free cell below is passed over.
    _gas_flue(store_, &params_, 30, 10, 10, steam_, 300, 0.0f);
    EXPECT_EQ(gas_amount(29, 10, 10, steam_), 300u);
    EXPECT_TRUE(changes_.empty()); // the flue reports nothing itself
}

TEST_F(GasTest, SuspendedMatterSettlesOrFallsWhole) {
    // The floor makes the water settle inside its own cell. A thousand suspended units become one
    // unit of layer, so 1500 leaves 500 suspended. amount_of counts both forms, hence the
    // subtraction.
    put(10, 9, 10, w(stone_));
    gas(10, 10, 10, {{water_, 1500, L}});
    EXPECT_TRUE(step(10, 10, 10));
    EXPECT_EQ(amount_of(water_, 10, 10, 10, 10, 10, 10) - gas_amount(10, 10, 10, water_, L), 1u);
    EXPECT_EQ(gas_amount(10, 10, 10, water_, L), 500u);

    // Without a floor nothing is converted: all 1500 units move down one cell, still suspended.
    gas(20, 10, 10, {{water_, 1500, L}});
    EXPECT_TRUE(step(20, 10, 10));
    EXPECT_EQ(gas_amount(20, 9, 10, water_, L), 1500u);
    EXPECT_EQ(gas_amount(20, 10, 10, water_, L), 0u);
}

TEST_F(GasTest, ARestMergesIntoAnEqualNeighbourOnlyByHashOrder) {
    int merged = 0, kept = 0;
    for (int32_t x = 4; x < 60; x += 8) {
        put(x, 9, 10, w(stone_));
        // 300 units are too few to form a layer, so merging sideways is the only move left above
        // the stone.
        gas(x, 10, 10, {{water_, 300, L}});
        gas(x + 1, 10, 10, {{water_, 300, L}});
        step(x, 10, 10);
        // The amounts are equal, so the hash breaks the tie. Where the two hashes differ, only one
        // cell of the pair may give to the other, which keeps them from passing the same matter
        // back and forth.
        const bool expected = _cell_hash(x + 1, 10, 10) >= _cell_hash(x, 10, 10);
        EXPECT_EQ(gas_amount(x + 1, 10, 10, water_, L), expected ? 600u : 300u) << x;
        EXPECT_EQ(gas_amount(x, 10, 10, water_, L), expected ? 0u : 300u) << x;
        (expected ? merged : kept)++;
    }
    // Both outcomes must occur among the seven pairs, or the loop would have tested only one
    // branch.
    EXPECT_GT(merged, 0);
    EXPECT_GT(kept, 0);
}

TEST_F(GasTest, LightGasVentsIntoAnUnloadedSkyAboveItsMinimumHeight) {
    // y = 63 is the top layer of the loaded chunk, so the cell above belongs to a chunk that is
    // not loaded.
    gas(10, 63, 10, {{steam_, 100, G}});
    EXPECT_TRUE(step(10, 63, 10));
    ASSERT_EQ(vents_.size(), 1u);
    EXPECT_EQ(vents_[0].block, steam_);
    EXPECT_EQ(vents_[0].amount, 100);
    EXPECT_EQ(vents_[0].y, 63);
    EXPECT_EQ(gas_amount(10, 63, 10, steam_), 0u);

    // The cell at 63 is now below the minimum height. The vent count stays at the one from before,
    // and the steam is summed over a 5 x 5 area because it may have spread sideways.
    params_.atmosphere_min_y = 64;
    gas(20, 63, 10, {{steam_, 100, G}});
    step(20, 63, 10);
    EXPECT_EQ(vents_.size(), 1u);
    EXPECT_EQ(amount_of(steam_, 18, 63, 8, 22, 63, 12), 100u);
}

TEST_F(GasTest, ANeutralGasOnlySpreadsTowardALargeEnoughDifference) {
    gas(10, 10, 10, {{argon_, 100, G}});
    gas(9, 10, 10, {{argon_, 80, G}});
    gas(11, 10, 10, {{argon_, 60, G}});
    gas(10, 10, 9, {{argon_, 70, G}});
    gas(10, 10, 11, {{argon_, 100, G}});
    // The differences to the sides are 20, 40, 30 and 0. The largest wins and half of it moves: 20
    // units to +x, leaving 80 in both cells.
    EXPECT_TRUE(step(10, 10, 10));
    EXPECT_EQ(gas_amount(10, 10, 10, argon_), 80u);
    EXPECT_EQ(gas_amount(11, 10, 10, argon_), 80u);
    EXPECT_EQ(gas_amount(9, 10, 10, argon_), 80u);
    EXPECT_EQ(gas_amount(10, 11, 10, argon_) + gas_amount(10, 9, 10, argon_), 0u);
    EXPECT_TRUE(awake(11, 10, 10));

    // Within 31 of every side: nothing moves and the cell may sleep.
    gas(30, 10, 10, {{argon_, 100, G}});
    // Only the four sides are filled, each 100 - 69 = 31 lower. The empty cells above and below
    // differ by 100 but do not attract a neutral gas.
    for (int k = 2; k < 6; ++k) {
        gas(30 + PHYS_NEIGHBOURS[k][0], 10, 10 + PHYS_NEIGHBOURS[k][2], {{argon_, 69, G}});
    }
    EXPECT_FALSE(step(30, 10, 10));
}

TEST_F(GasTest, CompressedGasEqualisesWithAnOpenNeighbour) {
    // Only the cell above stays open.
    wall(10, 10, 10, {0, 2, 3, 4, 5});
    gas(10, 10, 10, {{argon_, 400, G}});
    EXPECT_TRUE(step(10, 10, 10));
    // The cell keeps 255 and passes on just the excess, 400 - 255 = 145, instead of splitting the
    // gas in halves.
    EXPECT_EQ(gas_amount(10, 10, 10, argon_), 255u);
    EXPECT_EQ(gas_amount(10, 11, 10, argon_), 145u);
}

TEST_F(GasTest, ACellWithoutFreeVolumePushesItsGasToTheLowestPressure) {
    put(10, 10, 10, w(stone_));
    gas(10, 10, 10, {{steam_, 300, G}, {water_, 40, L}});
    // Above (empty) and below (200 steam) remain as ways out. The emptier one receives everything,
    // suspended water included, and the record left behind is dropped.
    wall(10, 10, 10, {2, 3, 4, 5});
    gas(10, 9, 10, {{steam_, 200, G}});
    EXPECT_TRUE(step(10, 10, 10));
    EXPECT_EQ(gas_amount(10, 11, 10, steam_), 300u);
    EXPECT_EQ(gas_amount(10, 11, 10, water_, L), 40u);
    EXPECT_EQ(gas_amount(10, 9, 10, steam_), 200u);
    cell_gas_t left;
    EXPECT_FALSE(chunk_store_gas_get(store_, 10, 10, 10, &left));
}

TEST_F(GasTest, HeavyGasOverAWarmFloorSpreadsTowardTheCoolestFloor) {
    wall(10, 10, 10, {4, 5});
    // The floor is the layer of cells at y = 9. Its deltas are 20 under the gas, 5 toward +x and
    // an untouched 0 toward -x, so the gas moves to -x although the cell below is free.
    wake(10, 9, 10, CELL_TIER_KINETIC, 20.0f);
    wake(11, 9, 10, CELL_TIER_KINETIC, 5.0f);
    gas(10, 10, 10, {{co2_, 100, G}});
    EXPECT_TRUE(step(10, 10, 10));
    EXPECT_EQ(gas_amount(9, 10, 10, co2_), 100u);
    EXPECT_EQ(gas_amount(10, 9, 10, co2_), 0u);

    // Over a floor at the same temperature it sinks.
    gas(20, 10, 10, {{co2_, 100, G}});
    EXPECT_TRUE(step(20, 10, 10));
    EXPECT_EQ(gas_amount(20, 9, 10, co2_), 100u);
}

TEST_F(GasTest, LightGasUnderAFullCellTradesWithHeavierGasAbove) {
    wall(10, 10, 10, {0, 2, 3, 4, 5});
    gas(10, 10, 10, {{steam_, 100, G}});
    gas(10, 11, 10, {{co2_, 255, G}});
    // Side 0 is left out because it is the steam cell itself. Both cells are now sealed except
    // toward each other.
    wall(10, 11, 10, {1, 2, 3, 4, 5});
    // The upper cell is full at 255, so the steam can only rise by an equal exchange: 100 up, 100
    // co2 down, 155 co2 left above. The upper cell reports this once although two gases changed in
    // it.
    EXPECT_TRUE(step(10, 10, 10));
    EXPECT_EQ(gas_amount(10, 11, 10, steam_), 100u);
    EXPECT_EQ(gas_amount(10, 11, 10, co2_), 155u);
    EXPECT_EQ(gas_amount(10, 10, 10, co2_), 100u);
    EXPECT_EQ(gas_amount(10, 10, 10, steam_), 0u);
    EXPECT_EQ(changes_at(10, 11, 10, PHYSICS_CHANGE_GAS).size(), 1u);
}

} // namespace
