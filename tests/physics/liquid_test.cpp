// Per-cell liquid flow: falling, the thin-layer spill, levelling and the trade with a denser content above.
#include "physics_fixture.h"

namespace {

// Each test builds a small scene in chunk (0,0,0), runs the flow of one cell through flow() or
// pushes a layer directly, and then compares the amounts in the cells around it. Since only one
// cell acts per call, every unit gained by a receiver must be missing from the source.
class LiquidTest : public PhysicsEnv {
protected:
    void SetUp() override {
        PhysicsEnv::SetUp();
        // If the base SetUp failed fatally, loading a chunk would work on a store that may not
        // exist.
        if (!HasFatalFailure()) {
            load(0, 0, 0);
        }
    }

    // One flow step of the topmost liquid of the cell, written back as the kinetic step does.
    bool flow(int32_t x, int32_t y, int32_t z, float delta = 0.0f) {
        Slots s = slots(x, y, z);
        int slot = -1;
        // Slots run from bottom to top, so the search starts at 15. It skips gas but not solids,
        // so a scene must have its liquid above any solid in the cell.
        for (int i = 15; i >= 0 && slot < 0; --i) {
            if (s.blocks[i] != 0 && s.phases[i] != CELL_PHASE_GAS) {
                slot = i;
            }
        }
        EXPECT_GE(slot, 0);
        const bool moved = _kinetic_move_liquid(store_, &params_, x, y, z, s.blocks, s.phases, s.amounts,
                                                static_cast<uint8_t>(slot), delta, record, this);
        // The move changes only the local slot arrays for the source cell. Without packing them
        // into runs and writing those back, the source would keep what its receiver has already
        // gained.
        cell_run_t out[16];
        const uint8_t n = _slots_to_runs(s.blocks, s.phases, s.amounts, out);
        _cell_write_runs(store_, &params_, x, y, z, out, n);
        return moved;
    }
    uint32_t liquid_in(int32_t x, int32_t y, int32_t z, uint16_t block) {
        return static_cast<uint32_t>(amount_of(block, x, y, z, x, y, z));
    }
    // A cell on a stone floor with stone on the sides not listed in open.
    void basin(int32_t x, int32_t y, int32_t z, cell_word_t word, std::initializer_list<int> open = {}) {
        // An open side is left as it is, not cleared, so a test that needs something there places
        // it itself.
        put(x, y - 1, z, w(stone_));
        for (int s = 0; s < 4; ++s) {
            if (std::find(open.begin(), open.end(), s) == open.end()) {
                put(x + PHYS_SIDES[s][0], y, z + PHYS_SIDES[s][1], w(stone_));
            }
        }
        put(x, y, z, word);
    }
};

TEST_F(LiquidTest, LiquidFallsSixteenUnitsAStepOrAllOfASmallerRest) {
    // Sixteen units fall per step: 40 becomes 24 above and 16 below, then 8 above and 32 below.
    put(10, 10, 10, liquid(water_, 40));
    EXPECT_TRUE(flow(10, 10, 10));
    EXPECT_EQ(liquid_in(10, 9, 10, water_), 16u);
    EXPECT_EQ(liquid_in(10, 10, 10, water_), 24u);
    EXPECT_TRUE(flow(10, 10, 10));
    EXPECT_EQ(liquid_in(10, 9, 10, water_), 32u);
    EXPECT_EQ(liquid_in(10, 10, 10, water_), 8u);
    ASSERT_FALSE(changes_at(10, 9, 10, PHYSICS_CHANGE_CONTENTS).empty());
    EXPECT_TRUE(awake(10, 9, 10));

    // Less than sixteen units go down in one step, and the emptied cell becomes plain air again.
    put(20, 10, 10, liquid(water_, 5));
    EXPECT_TRUE(flow(20, 10, 10));
    EXPECT_EQ(liquid_in(20, 9, 10, water_), 5u);
    EXPECT_EQ(chunk_store_block_get(store_, 20, 10, 10), air());
}

TEST_F(LiquidTest, SideMovesPickTheLowestNeighbourFirstInOrder) {
    struct Case {
        const char *name;
        uint8_t own;
        int levels[4]; // -x, +x, -z, +z; -1 stone (full)
        int receiver;  // side index, -1 none
        uint32_t moved;
    };
    // The lowest side receives half the difference, at most 16, and only from a difference of 8
    // on. Levels 91 and 90 against 100 differ by 9 and 10, so +x gets 5. A side at 50 would get 25
    // but is held to 16, and of two such sides the earlier index wins.
    const Case cases[] = {
        {"a thin layer spills to the emptiest side", 255, {0, 200, -1, -1}, 0, 16},
        {"levelling toward the largest difference", 100, {91, 90, -1, -1}, 1, 5},
        {"a difference of 7 moves nothing", 100, {93, 93, 93, 93}, -1, 0},
        {"a difference of 8 moves 4", 100, {92, 92, 92, 92}, 0, 4},
        {"equal lowest sides: the first in order", 100, {-1, 50, 50, -1}, 1, 16},
    };
    int32_t x = 4;
    for (const Case &c : cases) {
        // Scenes stand four cells apart, so the side cells of one never touch those of the next.
        x += 4;
        put(x, 9, 10, w(stone_));
        put(x, 10, 10, liquid(water_, c.own));
        for (int s = 0; s < 4; ++s) {
            const int32_t nx = x + PHYS_SIDES[s][0], nz = 10 + PHYS_SIDES[s][1];
            put(nx, 9, nz, w(stone_));
            // Level 0 has to be written as air, because a fill of 0 in a cell word stands for a
            // full cell.
            put(nx, 10, nz, c.levels[s] < 0 ? w(stone_) : c.levels[s] == 0 ? air() : liquid(water_, c.levels[s]));
        }
        EXPECT_EQ(flow(x, 10, 10), c.receiver >= 0) << c.name;
        for (int s = 0; s < 4; ++s) {
            const int32_t nx = x + PHYS_SIDES[s][0], nz = 10 + PHYS_SIDES[s][1];
            const uint32_t before = c.levels[s] < 0 ? 0 : c.levels[s];
            // Checking all four sides shows that one step feeds a single receiver and leaves the
            // others untouched.
            EXPECT_EQ(liquid_in(nx, 10, nz, water_), before + (s == c.receiver ? c.moved : 0))
                << c.name << " side " << s;
        }
        EXPECT_EQ(liquid_in(x, 10, 10, water_), c.own - c.moved) << c.name;
    }
}

TEST_F(LiquidTest, AFullNeighbourTakesNothingEvenWhenPartOfItIsGas) {
    // Only -x is open, and the cell there is filled in by hand below.
    basin(10, 10, 10, liquid(water_), {0});
    put(9, 9, 10, w(stone_));
    // The second number of a stratum is its top, not its thickness: water reaches 100 and steam
    // fills the rest up to 255. The water levels differ by 155, yet the neighbour has no free
    // room, and the flow does not displace its steam.
    put(9, 10, 10, liquid(water_, 100), {{steam_, 255, CELL_PHASE_GAS}});
    EXPECT_FALSE(flow(10, 10, 10));
    EXPECT_EQ(liquid_in(9, 10, 10, water_), 100u);
    EXPECT_EQ(liquid_in(10, 10, 10, water_), 255u);
}

TEST_F(LiquidTest, ADenserContentAboveSinksSixteenUnitsAtATime) {
    struct Case {
        const char *name;
        uint16_t upper;
        uint8_t upper_fill;
        bool trades;
    };
    // An upper_fill of 0 means full, so 254 is the case that falls one unit short.
    const Case cases[] = {
        {"brine on water", brine_, 0, true},
        {"equal densities never trade", juice_, 0, false},
        {"densities within 0.01 never trade", murk_, 0, false},
        {"an upper cell not completely full never trades", brine_, 254, false},
        {"the same liquid never trades", water_, 0, false},
    };
    for (const Case &c : cases) {
        // The cases reuse the same two cells, and the count of changes at the end must cover this
        // case only.
        changes_.clear();
        basin(10, 10, 10, liquid(water_));
        put(10, 11, 10, liquid(c.upper, c.upper_fill));
        // The upper cell starts at a delta of 4, while the lower one gets its 20 as an argument of
        // flow().
        wake(10, 11, 10, CELL_TIER_KINETIC, 4.0f);
        EXPECT_EQ(flow(10, 10, 10, 20.0f), c.trades) << c.name;
        if (!c.trades) {
            EXPECT_EQ(liquid_in(10, 10, 10, water_), 255u) << c.name;
            continue;
        }
        // Sixteen units change places, 255 - 16 = 239, so both cells stay exactly full.
        EXPECT_EQ(liquid_in(10, 11, 10, brine_), 239u);
        EXPECT_EQ(liquid_in(10, 11, 10, water_), 16u);
        EXPECT_EQ(liquid_in(10, 10, 10, brine_), 16u);
        EXPECT_EQ(liquid_in(10, 10, 10, water_), 239u);
        // The denser brine lies below the water in both cells.
        EXPECT_EQ(runs(10, 11, 10)[0].block, brine_);
        EXPECT_EQ(runs(10, 10, 10)[0].block, brine_);
        // Temperatures mix by the traded share.
        const float f = 16 / 255.0f;
        // The share is 16/255, about 0.063. Over a gap of 16 degrees each side shifts by about
        // 1.0: the upper cell from 4 to 5.0, the lower from 20 to 19.0.
        EXPECT_NEAR(_dyn_delta(store_, 10, 11, 10), (1 - f) * 4.0f + f * 20.0f, 1e-4);
        EXPECT_NEAR(_dyn_delta(store_, 10, 10, 10), (1 - f) * 20.0f + f * 4.0f, 1e-4);
        EXPECT_EQ(changes_at(10, 11, 10, PHYSICS_CHANGE_CONTENTS).size(), 1u);
    }
}

TEST_F(LiquidTest, ATradeThatTheOwnSlotsCannotTakeChangesNothing) {
    // Sixteen occupied slots below the water, none of them brine: the trade has nowhere to put the brine.
    std::vector<cell_stratum_t> strata;
    // Sand and stone alternate so that neighbouring layers cannot merge into one run. Each is 15
    // thick, the last one ends at 225, and the water on top takes the remaining 30.
    for (int i = 1; i <= 14; ++i) {
        strata.push_back(cell_stratum_t{i % 2 ? stone_ : sand_, static_cast<uint8_t>(15 * (i + 1)), 0});
    }
    strata.push_back(cell_stratum_t{water_, 255, CELL_PHASE_LIQUID});
    basin(10, 10, 10, w(sand_, 15));
    put(10, 10, 10, w(sand_, 15), strata);
    // The test depends on every slot being in use; with one free, the brine would have a place to
    // go.
    ASSERT_EQ(runs(10, 10, 10).size(), 16u);
    put(10, 11, 10, liquid(brine_));
    // Trading 16 of the 30 units would leave 14 of water, so its slot would not come free and the
    // brine would need a seventeenth. The trade must be refused before either cell is altered.
    EXPECT_FALSE(flow(10, 10, 10));
    EXPECT_EQ(liquid_in(10, 11, 10, brine_), 255u);
    EXPECT_EQ(liquid_in(10, 11, 10, water_), 0u);
    EXPECT_EQ(liquid_in(10, 10, 10, water_), 30u);
    EXPECT_EQ(liquid_in(10, 10, 10, brine_), 0u);
}

TEST_F(LiquidTest, PushingALayerTakesOnlyTheRoomLeft) {
    put(10, 10, 10, w(sand_, 200));
    // The result is the amount taken: 255 - 200 = 55 of 100. The second push finds the cell full
    // and returns 0.
    EXPECT_EQ(_push_layer(store_, &params_, 10, 10, 10, water_, CELL_PHASE_LIQUID, 100, 0.0f, record, this), 55);
    EXPECT_EQ(liquid_in(10, 10, 10, water_), 55u);
    EXPECT_EQ(_push_layer(store_, &params_, 10, 10, 10, water_, CELL_PHASE_LIQUID, 100, 0.0f, record, this), 0);
    // Sideways-oriented plain cells and unloaded chunks take nothing.
    put(11, 10, 10, w(sand_, 100, CELL_PHASE_SOLID, 0, cell_axis_spin_pack(CELL_AXIS_X, 0)));
    // This cell has 155 units free, so it is its orientation that refuses the layer, not a lack of
    // room.
    EXPECT_EQ(_push_layer(store_, &params_, 11, 10, 10, water_, CELL_PHASE_LIQUID, 16, 0.0f, record, this), 0);
    EXPECT_EQ(_push_layer(store_, &params_, 10, 100, 10, water_, CELL_PHASE_LIQUID, 16, 0.0f, record, this), 0);
    // The pushed temperature mixes by weight: a warm layer into an empty cell keeps its delta.
    EXPECT_EQ(_push_layer(store_, &params_, 12, 10, 10, water_, CELL_PHASE_LIQUID, 16, 30.0f, record, this), 16);
    EXPECT_FLOAT_EQ(_dyn_delta(store_, 12, 10, 10), 30.0f);
    EXPECT_TRUE(awake(12, 10, 10, CELL_TIER_THERMAL));
}

} // namespace
