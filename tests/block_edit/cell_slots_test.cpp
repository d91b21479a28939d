// The slot view of a cell, packing it back, gas room and placement, the gas-way planner and the slot queries.
#include "block_edit_fixture.h"

namespace {

using CellSlots = BlockEditEnv;

constexpr int32_t SX = 10, SY = 10, SZ = 10;

// A column has 16 slots of 16 fill units each. A slot is covered when the content reaches past its
// lower edge, so fill 72 takes slots 1 to 5, the fifth starting at 64. A stratum's top counts from
// the floor of the cell, not from the layer below: after stone to 64, sand to 96 adds two slots,
// and water to 255 the last ten.
TEST_F(CellSlots, ColumnsFollowTheMainContentAndTheStrata) {
    const uint8_t S = CELL_PHASE_SOLID, L = CELL_PHASE_LIQUID;
    struct Case {
        const char *what;
        cell_word_t word;
        std::vector<cell_stratum_t> strata;
        Column want;
    };
    const Case cases[] = {
        {"full stone", word(stone_), {}, runs({{16, stone_, S}})},
        {"fill 255 reads like fill 0", word(stone_, 255), {}, runs({{16, stone_, S}})},
        {"half stone", word(stone_, 128), {}, runs({{8, stone_, S}})},
        {"a fill between slots covers the slot it starts", word(stone_, 72), {}, runs({{5, stone_, S}})},
        {"strata above",
         word(stone_, 64),
         {{sand_, 96, S}, {water_, 255, L}},
         runs({{4, stone_, S}, {2, sand_, S}, {10, water_, L}})},
        {"a stratum not above the previous top adds nothing",
         word(stone_, 64),
         {{sand_, 32, S}, {gravel_, 128, S}},
         runs({{4, stone_, S}, {4, gravel_, S}})},
        {"strata on block 0 start at the floor", 0, {{water_, 64, L}}, runs({{4, water_, L}})},
        {"block 0 without strata", 0, {}, runs({})},
    };
    for (const Case &c : cases) {
        cell(SX, SY, SZ, c.word, c.strata);
        EXPECT_EQ(column(SX, SY, SZ), c.want) << c.what;
    }
    EXPECT_EQ(column(-5, 0, 0), runs({})) << "a chunk that is not loaded";

    // Null outputs leave the other one alone.
    uint16_t blocks[16] = {7};
    // The 7 is a marker. The first call lacks the phases output and the second the store as well,
    // so neither may write a slot, not even into the valid array.
    block_edit_cell_slots(store_, SX, SY, SZ, blocks, nullptr);
    block_edit_cell_slots(nullptr, SX, SY, SZ, blocks, nullptr);
    EXPECT_EQ(blocks[0], 7);
}

// Packing runs the slot view backwards: each run of equal slots becomes one layer whose top is 16
// times the slots filled so far. Slots left at block 0 are squeezed out, so what lies above them
// sinks.
TEST_F(CellSlots, PackingJoinsRunsAndClosesFreeSlots) {
    const uint8_t S = CELL_PHASE_SOLID;
    uint16_t blocks[16] = {};
    uint8_t phases[16] = {};

    // [stone x 4, free, sand x 2, free x 9]: stone fill 64 and sand up to 96.
    for (int j = 0; j < 4; ++j) {
        blocks[j] = stone_;
    }
    // With slot 5 free, the sand lands in slots 5 and 6 after packing, so its top is 6 * 16 = 96
    // and not 7 * 16 = 112.
    blocks[5] = blocks[6] = sand_;
    const uint16_t color = cell_color_pack(1, 2, 3);
    // Read before packing, so that the later comparison sees the change made by this one call.
    const uint32_t revision = chunk_revision_get(chunk_);
    _cell_from_slots(store_, SX, SY, SZ, blocks, phases, color, cell_axis_spin_pack(CELL_AXIS_X, 2), air_,
                     CELL_PHASE_GAS);
    // Color and axis spin belong to the cell word and so go with the main content. A stratum
    // carries just block, top and phase.
    EXPECT_EQ(chunk_store_block_get(store_, SX, SY, SZ),
              cell_word_make(stone_, 0, cell_axis_spin_pack(CELL_AXIS_X, 2), color, 64, S));
    EXPECT_EQ(strata(SX, SY, SZ), (std::vector<cell_stratum_t>{{sand_, 96, S}}));
    EXPECT_GT(chunk_revision_get(chunk_), revision) << "the cell is touched";

    // Sixteen slots of one block: fill 255, no strata.
    for (int j = 0; j < 16; ++j) {
        blocks[j] = stone_;
    }
    _cell_from_slots(store_, SX, SY, SZ, blocks, phases, 0, 0, air_, CELL_PHASE_GAS);
    // Sixteen slots would give 16 * 16 = 256, which an 8-bit fill cannot hold, so the top is
    // capped at 255. Fill 0 would read as full too, but packing writes 255.
    EXPECT_EQ(chunk_store_block_get(store_, SX, SY, SZ), word(stone_, 255));
    EXPECT_TRUE(strata(SX, SY, SZ).empty());

    // Sixteen different blocks: the first is the main content, the other fifteen strata, the last up to 255.
    const uint16_t sixteen[16] = {stone_, sand_,  gravel_, water_,  grass_, steam_, smoke_, torch_,
                                  lamp_,  stone_, sand_,   gravel_, water_, grass_, steam_, smoke_};
    for (int j = 0; j < 16; ++j) {
        blocks[j] = sixteen[j];
    }
    _cell_from_slots(store_, SX, SY, SZ, blocks, phases, 0, 0, air_, CELL_PHASE_GAS);
    // One slot of main content is fill 16. Stratum i then tops out at 16 * (i + 2): 32 for the
    // first, 240 for index 13, and 256 capped to 255 for index 14.
    EXPECT_EQ(chunk_store_block_get(store_, SX, SY, SZ), word(stone_, 16));
    std::vector<cell_stratum_t> got = strata(SX, SY, SZ);
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(got[0], (cell_stratum_t{sand_, 32, S}));
    EXPECT_EQ(got[13], (cell_stratum_t{steam_, 240, S}));
    EXPECT_EQ(got[14], (cell_stratum_t{smoke_, 255, S}));
    Column want;
    for (int j = 0; j < 16; ++j) {
        want.emplace_back(sixteen[j], S);
    }
    EXPECT_EQ(column(SX, SY, SZ), want) << "packing and reading back agree";

    // An all-free column (empty gas counts as free) leaves the empty block, or 0 without one.
    for (int j = 0; j < 16; ++j) {
        // Even slots hold block 0 and odd ones air in the gas phase. Both count as free as long as
        // air is named as the empty block.
        blocks[j] = j % 2 ? air_ : 0;
        phases[j] = j % 2 ? CELL_PHASE_GAS : 0;
    }
    _cell_from_slots(store_, SX, SY, SZ, blocks, phases, color, 5, air_, CELL_PHASE_GAS);
    EXPECT_EQ(chunk_store_block_get(store_, SX, SY, SZ), air_word());
    EXPECT_TRUE(strata(SX, SY, SZ).empty());
    _cell_from_slots(store_, SX, SY, SZ, blocks, phases, color, 5, 0, 0);
    // The same slots now contain eight of real content, the odd ones, because no empty block is
    // given. They close up to 8 * 16 = 128, and this time color and spin 5 are kept.
    EXPECT_EQ(chunk_store_block_get(store_, SX, SY, SZ), cell_word_make(air_, 0, 5, color, 128, CELL_PHASE_GAS))
        << "without empty block, air is content: its eight slots drop together";
    for (int j = 0; j < 16; ++j) {
        blocks[j] = 0;
    }
    _cell_from_slots(store_, SX, SY, SZ, blocks, phases, color, 5, 0, 0);
    EXPECT_EQ(chunk_store_block_get(store_, SX, SY, SZ), 0u) << "all free without empty block: block 0";
    _cell_from_slots(store_, SX + 1, SY, SZ, blocks, phases, color, 5, air_, CELL_PHASE_LIQUID);
    // An emptied cell takes its phase from the argument passed along with the empty block, here
    // liquid, and has fill 0.
    EXPECT_EQ(chunk_store_block_get(store_, SX + 1, SY, SZ), word(air_, 0, CELL_PHASE_LIQUID));
}

// Room is counted in slots, 16 minus those held by solid or liquid. Modeled and shaped blocks
// leave none, whatever their fill. Block 0 offers room just when the empty block is itself 0; with
// air as the empty block it gives 0.
TEST_F(CellSlots, GasRoomIsWhatSolidAndLiquidSlotsLeave) {
    struct Case {
        const char *what;
        cell_word_t word;
        uint16_t empty;
        uint32_t room;
    };
    const Case cases[] = {
        {"empty gas", air_word(), air_, 16},
        {"half stone", word(stone_, 128), air_, 8},
        {"half water", word(water_, 128, CELL_PHASE_LIQUID), air_, 8},
        {"a gas main content takes no room", word(steam_, 0, CELL_PHASE_GAS), air_, 16},
        {"full stone", word(stone_), air_, 0},
        {"a modeled block", word(torch_), air_, 0},
        {"a shaped block", cell_word_make(stone_, slab_, 0, 0, 0, 0), air_, 0},
        {"block 0 without empty block", 0, 0, 16},
        {"block 0 with an empty block", 0, air_, 0},
    };
    for (const Case &c : cases) {
        cell(SX, SY, SZ, c.word);
        EXPECT_EQ(_cell_gas_room(store_, SX, SY, SZ, c.empty), c.room) << c.what;
    }
    EXPECT_EQ(_cell_gas_room(store_, -5, 0, 0, 0), 0u) << "not loaded";
    EXPECT_EQ(_cell_gas_room(nullptr, SX, SY, SZ, 0), 0u);
}

// An amount is added to the entry of the same gas if there is one and otherwise needs a new entry.
// The cell's total must stay within 65,535, and it holds at most eight entries.
TEST_F(CellSlots, GasPlacementMergesAndRefusesOverflowAndANinthGas) {
    EXPECT_TRUE(_gas_place(store_, SX, SY, SZ, steam_, 1000));
    EXPECT_TRUE(_gas_place(store_, SX, SY, SZ, steam_, 500));
    cell_gas_t g{};
    ASSERT_TRUE(chunk_store_gas_get(store_, SX, SY, SZ, &g));
    ASSERT_EQ(g.count, 1);
    EXPECT_EQ(g.entries[0].amount, 1500);
    EXPECT_EQ(g.entries[0].phase, CELL_PHASE_GAS);

    // The cell already has 1,500, and 1,500 + 64,036 = 65,536 is one too many. One unit less fits
    // exactly, and the failed call must not have used up any of that room.
    EXPECT_FALSE(_gas_place(store_, SX, SY, SZ, smoke_, 64036)) << "the sum would pass 65,535";
    EXPECT_TRUE(_gas_place(store_, SX, SY, SZ, smoke_, 64035));
    EXPECT_EQ(gas_total(SX, SY, SZ), 65535);

    // Eight distinct gases fit; a ninth is refused and changes nothing. The flags stay as they were.
    gas(SX, SY, SZ, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}, CELL_GAS_FLAG_VACUUM);
    EXPECT_TRUE(_gas_place(store_, SX, SY, SZ, 8, 1));
    // Taken after the eighth gas went in, so the comparison covers the whole cell state and not
    // just the gas count.
    const CellState before = state(SX, SY, SZ);
    EXPECT_FALSE(_gas_place(store_, SX, SY, SZ, 9, 1));
    EXPECT_TRUE(state(SX, SY, SZ) == before);
    EXPECT_EQ(before.gas.flags, CELL_GAS_FLAG_VACUUM);
    EXPECT_FALSE(_gas_place(store_, -5, 0, 0, steam_, 1)) << "not loaded";
}

// Planning and applying are two steps: the plan copies the cell's gas and picks a neighbour, and
// the apply step carries it out. The plan struct is reused throughout, so each call has to
// overwrite the earlier answer.
TEST_F(CellSlots, TheGasWayGoesToTheLowestDensityUpFirst) {
    gas(SX, SY, SZ, {{steam_, 300}});
    gas_way_plan_t plan{};

    // Every neighbour empty: all score 0 and the one above wins.
    ASSERT_TRUE(_gas_way_plan(store_, SX, SY, SZ, air_, &plan));
    EXPECT_EQ(plan.has_gas, 1);
    EXPECT_EQ(plan.gas.entries[0].amount, 300);
    EXPECT_EQ(std::make_tuple(plan.target_x, plan.target_y, plan.target_z), std::make_tuple(SX, SY + 1, SZ));

    // Up and down equal, the sides taken: up still wins.
    for (auto [dx, dz] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
        // Full stone leaves no gas room, which takes the four sides out of the choice.
        cell(SX + dx, SY, SZ + dz, word(stone_));
    }
    gas(SX, SY + 1, SZ, {{smoke_, 200}});
    gas(SX, SY - 1, SZ, {{smoke_, 200}});
    ASSERT_TRUE(_gas_way_plan(store_, SX, SY, SZ, air_, &plan));
    EXPECT_EQ(plan.target_y, SY + 1);

    // Density is the amount per room: 200 in half a cell is denser than 300 in a whole one.
    cell(SX, SY + 1, SZ, word(stone_, 128));
    gas(SX, SY + 1, SZ, {{smoke_, 200}});
    gas(SX, SY - 1, SZ, {{smoke_, 300}});
    ASSERT_TRUE(_gas_way_plan(store_, SX, SY, SZ, air_, &plan));
    EXPECT_EQ(plan.target_y, SY - 1);

    // Applying moves the entries (merged with the target's) and leaves the cell without gases.
    block_edit_result_t result{};
    _gas_way_apply(store_, SX, SY, SZ, &plan, &result);
    EXPECT_EQ(result.gas_moved, 1);
    EXPECT_EQ(std::make_tuple(result.gas_x, result.gas_y, result.gas_z), std::make_tuple(SX, SY - 1, SZ));
    // A sum of amounts cannot be negative, so -1 tells a cell left without gases from one with a
    // total of 0. Below, the 300 of steam joins the 300 of smoke.
    EXPECT_EQ(gas_total(SX, SY, SZ), -1);
    EXPECT_EQ(gas_total(SX, SY - 1, SZ), 600);

    // No gas record: nothing to move, and the plan needs no neighbour.
    surround(SX, SY, SZ, word(stone_));
    ASSERT_TRUE(_gas_way_plan(store_, SX, SY, SZ, air_, &plan));
    EXPECT_EQ(plan.has_gas, 0);
}

// Just the cell below is open in this test, so a refusal there leaves the planner without a target
// and it returns false.
TEST_F(CellSlots, TheGasWaySkipsNeighboursThatWouldOverflow) {
    surround(SX, SY, SZ, word(stone_));
    gas_way_plan_t plan{};

    // 60,000 of gas cannot go where 6,000 already are.
    cell(SX, SY - 1, SZ, air_word());
    gas(SX, SY - 1, SZ, {{smoke_, 6000}});
    gas(SX, SY, SZ, {{steam_, 60000}});
    EXPECT_FALSE(_gas_way_plan(store_, SX, SY, SZ, air_, &plan));
    // 60,000 + 5,535 = 65,535 is exactly the limit, while the 6,000 before made 66,000.
    gas(SX, SY - 1, SZ, {{smoke_, 5535}});
    EXPECT_TRUE(_gas_way_plan(store_, SX, SY, SZ, air_, &plan));

    // A merge that would leave more than eight entries is refused; one that merges into equal entries fits.
    gas(SX, SY - 1, SZ, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}});
    gas(SX, SY, SZ, {{9, 10}});
    EXPECT_FALSE(_gas_way_plan(store_, SX, SY, SZ, air_, &plan));
    // Gas 8 is already in the target, so the merge keeps eight entries. Gas 9 would have been the
    // ninth.
    gas(SX, SY, SZ, {{8, 10}});
    EXPECT_TRUE(_gas_way_plan(store_, SX, SY, SZ, air_, &plan));
    EXPECT_EQ(plan.target_y, SY - 1);
}

TEST_F(CellSlots, LayeredHarvestAndAimQueries) {
    // Layered: block 0, or an unshaped strata block.
    struct Layered {
        cell_word_t word;
        bool layered;
    };
    const Layered layered[] = {
        {0, true},
        {air_word(), true},
        {word(stone_, 64), true},
        {cell_word_make(stone_, slab_, 0, 0, 0, 0), false},
        {word(torch_), false},
    };
    for (const Layered &c : layered) {
        cell(SX, SY, SZ, c.word);
        EXPECT_EQ(block_edit_is_layered(store_, SX, SY, SZ), c.layered) << std::hex << c.word;
    }
    EXPECT_FALSE(block_edit_is_layered(store_, -5, 0, 0));

    // Harvest: slots 1-4 stone, 5-6 sand, then empty gas above.
    cell(SX, SY, SZ, word(stone_, 64), {{sand_, 96, 0}, {air_, 255, CELL_PHASE_GAS}});
    struct Harvest {
        uint8_t hint;
        uint8_t slot;
    };
    // Slots count from 1 here, and 0 means no hint. A hint on a filled slot is used as it is; 7
    // and 16 point at empty gas and 200 lies past the column, so these fall back to the topmost
    // filled slot, 6.
    const Harvest harvest[] = {{0, 6}, {2, 2}, {6, 6}, {7, 6}, {16, 6}, {200, 6}};
    for (const Harvest &c : harvest) {
        EXPECT_EQ(block_edit_harvest_slot(store_, SX, SY, SZ, c.hint, air_), c.slot) << int(c.hint);
    }
    cell(SX, SY, SZ, air_word());
    // With nothing to harvest the answer is 0. Once the empty block is 0, the same air fills the
    // cell as content and its top slot is 16.
    EXPECT_EQ(block_edit_harvest_slot(store_, SX, SY, SZ, 0, air_), 0);
    EXPECT_EQ(block_edit_harvest_slot(store_, SX, SY, SZ, 0, 0), 16) << "without empty block air is content";

    // Gas aim: the largest amount, the first of equals in record order.
    uint8_t phase = 9;
    EXPECT_EQ(block_edit_gas_aim(store_, SX, SY, SZ, &phase), 0);
    EXPECT_EQ(phase, 9) << "no record: phase untouched";
    gas(SX, SY, SZ, {}, CELL_GAS_FLAG_VACUUM);
    EXPECT_EQ(block_edit_gas_aim(store_, SX, SY, SZ, &phase), 0);
    EXPECT_EQ(phase, 0);
    const cell_gas_entry_t entries[3] = {
        {smoke_, 50, CELL_PHASE_GAS, 0}, {steam_, 80, CELL_PHASE_LIQUID, 0}, {steam_, 80, CELL_PHASE_GAS, 0}};
    ASSERT_TRUE(chunk_store_gas_set(store_, SX, SY, SZ, entries, 3));
    EXPECT_EQ(block_edit_gas_aim(store_, SX, SY, SZ, &phase), steam_);
    EXPECT_EQ(phase, CELL_PHASE_LIQUID) << "(steam, liquid) sorts before (steam, gas)";
    // The phase output is optional, and leaving it out does not change the block returned.
    EXPECT_EQ(block_edit_gas_aim(store_, SX, SY, SZ, nullptr), steam_);
}

} // namespace
