// Block edits: placing whole cells, strata and layers, gas, clearing, where placements land and what they cost.
#include "block_edit_fixture.h"

#include "content/blocks.h"
#include "engine/net/buffer.h"
#include "support/chunk_uniform.h"

#include <tuple>

namespace {

using BlockEdit = BlockEditEnv;

// Far enough inside the chunk at the origin that all six neighbours lie in it as well.
constexpr int32_t X = 10, Y = 10, Z = 10;
constexpr uint8_t S = CELL_PHASE_SOLID, L = CELL_PHASE_LIQUID, G = CELL_PHASE_GAS;

// Packs the coordinates so that one EXPECT compares all three and prints them together.
std::tuple<int32_t, int32_t, int32_t> at(const block_edit_result_t &r) {
    return {r.x, r.y, r.z};
}
// The cell that took in the displaced gas; it is checked where gas_moved is 1.
std::tuple<int32_t, int32_t, int32_t> gas_at(const block_edit_result_t &r) {
    return {r.gas_x, r.gas_y, r.gas_z};
}

TEST_F(BlockEdit, StoneOverSandFillsTheRestAndMovesTheGasToTheLeastDenseNeighbour) {
    // Fill counts in 256ths of the cell and a slot is 16 of them, so fill 16 is slot 1 alone and
    // 15 slots stay open.
    cell(X, Y, Z, word(sand_, 16));
    gas(X, Y, Z, {{steam_, 300}});
    gas(X, Y + 1, Z, {{smoke_, 100}});
    gas(X - 1, Y, Z, {{smoke_, 40}});
    gas(X + 1, Y, Z, {{smoke_, 40}}); // as dense as -X, which comes first
    // Stone leaves no room for gas. This neighbour holds the least gas of all, none, and still
    // must not be chosen.
    cell(X, Y, Z - 1, word(stone_));
    gas(X, Y, Z + 1, {{smoke_, 80}});
    gas(X, Y - 1, Z, {{smoke_, 200}});

    const block_edit_result_t r = block_edit_set(store_, X, Y, Z, stone_, 0, 0, S, 0, 0, air_, G);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(at(r), std::make_tuple(X, Y, Z));
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), word(sand_, 16)) << "the sand stays in slot 1";
    EXPECT_EQ(strata(X, Y, Z), (std::vector<cell_stratum_t>{{stone_, 255, S}}));
    EXPECT_EQ(r.gas_moved, 1);
    EXPECT_EQ(gas_at(r), std::make_tuple(X - 1, Y, Z));
    // The whole record is gone from the source, not just emptied: a record without entries would
    // give 0.
    EXPECT_EQ(gas_total(X, Y, Z), -1);
    // The 40 units of smoke that were there plus the 300 of steam that moved in.
    EXPECT_EQ(gas_total(X - 1, Y, Z), 340);
}

TEST_F(BlockEdit, StoneOverSandChangesNothingWhenTheGasCannotLeave) {
    cell(X, Y, Z, word(sand_, 16));
    surround(X, Y, Z, word(stone_));
    // Opens the cell above again, which makes it the one neighbour that could take gas. Its limit
    // alone then decides: 65,300 + 300 = 65,600 is too much.
    cell(X, Y + 1, Z, air_word());
    gas(X, Y + 1, Z, {{smoke_, 65300}}); // 300 more would pass 65,535
    // The flag is part of the snapshot, so the refused edit must keep it along with the steam.
    gas(X, Y, Z, {{steam_, 300}}, CELL_GAS_FLAG_VACUUM);
    const CellState before = state(X, Y, Z);
    // Taken after the arranging, which writes to the chunk too. An unchanged revision shows that
    // the refused edit was not written and then undone.
    const uint32_t revision = chunk_revision_get(chunk_);

    const block_edit_result_t r = block_edit_set(store_, X, Y, Z, stone_, 0, 0, S, 0, 0, air_, G);
    EXPECT_EQ(r.changed, 0);
    EXPECT_EQ(r.gas_moved, 0);
    EXPECT_EQ(at(r), std::make_tuple(X, Y, Z)) << "filled in also when the edit fails";
    EXPECT_TRUE(state(X, Y, Z) == before);
    EXPECT_EQ(gas_total(X, Y + 1, Z), 65300);
    EXPECT_EQ(chunk_revision_get(chunk_), revision);

    // Once the neighbour has room, the same edit goes through.
    gas(X, Y + 1, Z, {{smoke_, 65000}});
    // 65,000 + 300 = 65,300 fits into the record.
    EXPECT_EQ(block_edit_set(store_, X, Y, Z, stone_, 0, 0, S, 0, 0, air_, G).gas_moved, 1);
}

// Shaped placements and modeled blocks replace the whole cell; floodable ones may overwrite fluids.
TEST_F(BlockEdit, WholeCellPlacementsFollowFloodingAndReplaceability) {
    struct Case {
        const char *what;
        cell_word_t content;
        uint16_t block;
        uint8_t shape;
        uint8_t force;
        bool changed;
    };
    const cell_word_t water = word(water_, 0, L);
    const cell_word_t sand_layer = word(sand_, 16);
    const Case cases[] = {
        {"an 8-unit shape floods water", water, stone_, slab_, 0, true},
        {"a non-replaceable solid layer refuses it", sand_layer, stone_, slab_, 0, false},
        {"unless forced", sand_layer, stone_, slab_, 1, true},
        {"a replaceable block gives way", word(grass_), stone_, slab_, 0, true},
        {"a 16-unit shape is not floodable: water refuses", water, stone_, full_, 0, false},
        {"empty gas is replaceable", air_word(), stone_, full_, 0, true},
        {"a floodable modeled block over water", water, torch_, 0, 0, true},
        {"a modeled block that is not floodable", water, lamp_, 0, 0, false},
        {"a floodable modeled block over sand", sand_layer, torch_, 0, 0, false},
        {"a modeled block over grass", word(grass_), lamp_, 0, 0, true},
    };
    const uint16_t color = cell_color_pack(15, 0, 7);
    for (const Case &c : cases) {
        // Sets the cell anew for each case, so no case depends on the one before. The gravel
        // stratum gives both outcomes something to show: a placement must remove it, a refusal
        // must keep it.
        cell(X, Y, Z, c.content, {{gravel_, 255, S}});
        const CellState before = state(X, Y, Z);
        const block_edit_result_t r = block_edit_set(store_, X, Y, Z, c.block, c.shape, 23, S, color, c.force, air_, G);
        EXPECT_EQ(r.changed != 0, c.changed) << c.what;
        if (c.changed) {
            // The new word carries the shape, orientation 23 and colour just as they were passed,
            // with fill 0 for a whole cell; nothing of the old word survives.
            EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), cell_word_make(c.block, c.shape, 23, color, 0, S))
                << c.what;
            EXPECT_TRUE(strata(X, Y, Z).empty()) << c.what;
        } else {
            EXPECT_TRUE(state(X, Y, Z) == before) << c.what;
        }
    }
}

TEST_F(BlockEdit, EmptyBlockAndClearingSetTheVacuumFlag) {
    cell(X, Y, Z, word(stone_), {{sand_, 255, S}});
    gas(X, Y, Z, {{steam_, 10}});
    block_edit_result_t r = block_edit_clear(store_, X, Y, Z, air_, G);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), air_word());
    EXPECT_TRUE(strata(X, Y, Z).empty());
    cell_gas_t g{};
    // The record must still exist although it has no entries, since it carries the vacuum flag.
    ASSERT_TRUE(chunk_store_gas_get(store_, X, Y, Z, &g));
    EXPECT_EQ(g.count, 0);
    EXPECT_EQ(g.flags, CELL_GAS_FLAG_VACUUM);

    // Placing the empty block (the medium flows back in) ends the vacuum.
    r = block_edit_set(store_, X, Y, Z, air_, 0, 0, G, 0, 0, air_, G);
    EXPECT_EQ(r.changed, 1);
    // With neither entries nor flags left, the cell has no gas record at all.
    EXPECT_FALSE(chunk_store_gas_get(store_, X, Y, Z, &g));

    // A placement of the empty block that fails leaves the flag where it was.
    cell(X, Y, Z, word(sand_, 16));
    gas(X, Y, Z, {}, CELL_GAS_FLAG_VACUUM);
    const CellState before = state(X, Y, Z);
    // The shape makes this a whole-cell placement, which the sand refuses. Ending the vacuum
    // before that check would lose the flag.
    EXPECT_EQ(block_edit_set(store_, X, Y, Z, air_, slab_, 0, G, 0, 0, air_, G).changed, 0);
    EXPECT_TRUE(state(X, Y, Z) == before);

    // Clearing without empty block leaves block 0; nothing happens where no chunk is loaded.
    EXPECT_EQ(block_edit_clear(store_, X, Y, Z, 0, 0).changed, 1);
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), 0u);
    // The one loaded chunk starts at 0, so x = -5 falls into a chunk that the store does not have.
    EXPECT_EQ(block_edit_clear(store_, -5, 0, 0, air_, G).changed, 0);
    EXPECT_EQ(block_edit_clear(nullptr, X, Y, Z, air_, G).changed, 0);
}

TEST_F(BlockEdit, StrataPlacementsFillReplaceableSlotsOnly) {
    // Grass is replaceable, sand is not: stone takes the grass slots and everything above.
    const uint16_t color = cell_color_pack(3, 3, 3);
    const cell_word_t sand_colored = cell_word_make(sand_, 0, cell_axis_spin_pack(CELL_AXIS_Z, 1), color, 16, S);
    // Sand is slot 1 and grass, with its top at 64, slots 2 to 4. Stone takes those three and the
    // twelve free ones above, which gives a single stratum up to 255.
    cell(X, Y, Z, sand_colored, {{grass_, 64, S}});
    block_edit_result_t r =
        block_edit_set(store_, X, Y, Z, stone_, 0, cell_axis_spin_pack(CELL_AXIS_X, 0), S, 0, 0, air_, G);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z),
              cell_word_make(sand_, 0, cell_axis_spin_pack(CELL_AXIS_X, 0), color, 16, S))
        << "colour 0 keeps the cell's colour; the orientation nibble is the argument's";
    EXPECT_EQ(strata(X, Y, Z), (std::vector<cell_stratum_t>{{stone_, 255, S}}));

    // A liquid placement over half a cell of sand fills the top half; liquid leaves gases no room either, so the
    // cell's gas goes to the cell above.
    cell(X, Y, Z, word(sand_, 128));
    gas(X, Y, Z, {{steam_, 10}});
    r = block_edit_set(store_, X, Y, Z, water_, 0, 0, L, cell_color_pack(1, 1, 1), 0, air_, G);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(r.gas_moved, 1);
    // No neighbour holds any gas here, so all are equally dense and the cell above, first in the
    // order, takes it.
    EXPECT_EQ(gas_at(r), std::make_tuple(X, Y + 1, Z));
    EXPECT_EQ(column(X, Y, Z), runs({{8, sand_, S}, {8, water_, L}}));
    // A colour other than 0 recolours the whole cell, the sand included, because the word holds
    // one colour for the entire column.
    EXPECT_EQ(cell_word_color(chunk_store_block_get(store_, X, Y, Z)), cell_color_pack(1, 1, 1));
    EXPECT_EQ(gas_total(X, Y + 1, Z), 10);

    // Nothing replaceable: nothing is placed and the edit fails. Forced, every slot takes the block.
    cell(X, Y, Z, word(sand_));
    const CellState before = state(X, Y, Z);
    EXPECT_EQ(block_edit_set(store_, X, Y, Z, stone_, 0, 0, S, 0, 0, air_, G).changed, 0);
    EXPECT_TRUE(state(X, Y, Z) == before);
    EXPECT_EQ(block_edit_set(store_, X, Y, Z, stone_, 0, 0, S, 0, 1, air_, G).changed, 1);
    // A column filled slot by slot ends with fill 255, whereas the whole cell arranged above has
    // fill 0. Both are full, but the words differ.
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), word(stone_, 255));

    // Refused outright: block 0, a block without definition, no store, a chunk that is not loaded.
    uint16_t undefined = 1;
    // Walks up from 1 to the first id without a definition, so the test does not depend on how
    // many blocks are loaded.
    while (blocks_def_by_id(undefined) != nullptr) {
        ++undefined;
    }
    EXPECT_EQ(block_edit_set(store_, X, Y, Z, 0, 0, 0, S, 0, 1, air_, G).changed, 0);
    EXPECT_EQ(block_edit_set(store_, X, Y, Z, undefined, 0, 0, S, 0, 1, air_, G).changed, 0);
    EXPECT_EQ(block_edit_set(nullptr, X, Y, Z, stone_, 0, 0, S, 0, 1, air_, G).changed, 0);
    // Forced, so the missing chunk is the one reason to refuse. The result still names the
    // requested cell.
    const block_edit_result_t far = block_edit_set(store_, -5, 7, 9, stone_, 0, 0, S, 0, 1, air_, G);
    EXPECT_EQ(far.changed, 0);
    EXPECT_EQ(at(far), std::make_tuple(-5, 7, 9));
}

TEST_F(BlockEdit, GasPlacementsGoIntoTheGasRecord) {
    // Without force only where gas has room.
    block_edit_result_t r = block_edit_set(store_, X, Y, Z, steam_, 0, 0, G, 0, 0, air_, G);
    EXPECT_EQ(r.changed, 1);
    // A whole-cell gas placement adds 255 units.
    EXPECT_EQ(gas_total(X, Y, Z), 255);
    // The gas lives in the record alone; the cell's word stays the empty block.
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), air_word());

    cell(X + 1, Y, Z, word(stone_));
    EXPECT_EQ(block_edit_set(store_, X + 1, Y, Z, steam_, 0, 0, G, 0, 0, air_, G).changed, 0);
    EXPECT_EQ(gas_total(X + 1, Y, Z), -1);

    // Forced, the gas takes the cell and its solid content goes.
    cell(X + 1, Y, Z, word(stone_, 64), {{water_, 255, L}});
    // Force removes the stone in slots 1 to 4 and the water above it, and the word becomes the
    // empty block before the gas counts as the cell's content.
    r = block_edit_set(store_, X + 1, Y, Z, steam_, 0, 0, G, 0, 1, air_, G);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(chunk_store_block_get(store_, X + 1, Y, Z), air_word());
    EXPECT_TRUE(strata(X + 1, Y, Z).empty());
    EXPECT_EQ(gas_total(X + 1, Y, Z), 255);

    // A record that cannot take 255 more refuses, forced or not, and nothing changes.
    gas(X, Y, Z, {{smoke_, 65300}});
    const CellState before = state(X, Y, Z);
    EXPECT_EQ(block_edit_set(store_, X, Y, Z, steam_, 0, 0, G, 0, 0, air_, G).changed, 0);
    EXPECT_EQ(block_edit_set(store_, X, Y, Z, steam_, 0, 0, G, 0, 1, air_, G).changed, 0);
    EXPECT_TRUE(state(X, Y, Z) == before);
}

TEST_F(BlockEdit, AddingGasChecksBlockAmountAndRoom) {
    struct Case {
        const char *what;
        uint16_t block;
        uint32_t amount;
        bool changed;
    };
    const Case cases[] = {
        {"the empty block", air_, 100, false},  {"block 0", 0, 100, false},
        {"amount 0", steam_, 0, false},         {"amount 65,536", steam_, 65536, false},
        {"amount 65,535", steam_, 65535, true}, {"amount 1", smoke_, 1, false}, // the record is full now
    };
    // The cases share one cell that is not reset in between, so their order matters: 65,535 fits
    // because the earlier ones added nothing, and the last one then finds the record full.
    for (const Case &c : cases) {
        EXPECT_EQ(block_edit_gas_add(store_, X, Y, Z, c.block, c.amount, air_).changed != 0, c.changed) << c.what;
    }
    EXPECT_EQ(gas_total(X, Y, Z), 65535);
    // Arranging the cell also drops the full gas record, so the refusal below comes from the stone
    // and not from the limit.
    cell(X, Y, Z, word(stone_));
    EXPECT_EQ(block_edit_gas_add(store_, X, Y, Z, steam_, 10, air_).changed, 0) << "no room in stone";
    cell(X, Y, Z, word(stone_, 240));
    EXPECT_EQ(block_edit_gas_add(store_, X, Y, Z, steam_, 10, air_).changed, 1) << "one sixteenth is room";
}

TEST_F(BlockEdit, SettingALayer) {
    // The first layer of an empty cell takes the argument's orientation; later layers keep the cell's.
    const uint8_t along_x = cell_axis_spin_pack(CELL_AXIS_X, 3);
    block_edit_result_t r = block_edit_layer_set(store_, X, Y, Z, 1, sand_, S, 0, along_x, air_, G);
    EXPECT_EQ(r.changed, 1);
    // One layer in slot 1 is fill 16, and it is stored in the word because it is the lowest run.
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), cell_word_make(sand_, 0, along_x, 0, 16, S));
    r = block_edit_layer_set(store_, X, Y, Z, 2, gravel_, S, 0, cell_axis_spin_pack(CELL_AXIS_Z, 0), air_, G);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(cell_word_orientation(chunk_store_block_get(store_, X, Y, Z)), along_x);
    // Gravel in slot 2 ends at 2 * 16 = 32. Runs above the lowest one go into the strata, each
    // with its upper end.
    EXPECT_EQ(strata(X, Y, Z), (std::vector<cell_stratum_t>{{gravel_, 32, S}}));

    // A layer put high up drops onto what is below it.
    EXPECT_EQ(block_edit_layer_set(store_, X, Y, Z, 10, stone_, S, 0, 0, air_, G).changed, 1);
    EXPECT_EQ(column(X, Y, Z), runs({{1, sand_, S}, {1, gravel_, S}, {1, stone_, S}}));

    // An occupied slot that is not replaceable refuses without force.
    const CellState before = state(X, Y, Z);
    EXPECT_EQ(block_edit_layer_set(store_, X, Y, Z, 1, stone_, S, 0, 0, air_, G).changed, 0);
    EXPECT_TRUE(state(X, Y, Z) == before);
    // Force exchanges the block in slot 1 and leaves slots 2 and 3 where they are.
    EXPECT_EQ(block_edit_layer_set(store_, X, Y, Z, 1, stone_, S, 1, 0, air_, G).changed, 1);
    EXPECT_EQ(column(X, Y, Z), runs({{1, stone_, S}, {1, gravel_, S}, {1, stone_, S}}));

    // Refused outright: slot 0 or 17, block 0, a cell that is not layered.
    EXPECT_EQ(block_edit_layer_set(store_, X, Y, Z, 0, stone_, S, 1, 0, air_, G).changed, 0);
    EXPECT_EQ(block_edit_layer_set(store_, X, Y, Z, 17, stone_, S, 1, 0, air_, G).changed, 0);
    EXPECT_EQ(block_edit_layer_set(store_, X, Y, Z, 5, 0, S, 1, 0, air_, G).changed, 0);
    cell(X + 1, Y, Z, word(torch_));
    EXPECT_EQ(block_edit_layer_set(store_, X + 1, Y, Z, 1, stone_, S, 1, 0, air_, G).changed, 0);

    // The last free slot: the cell's gases must find a way out first.
    cell(X, Y, Z, word(stone_, 240));
    gas(X, Y, Z, {{steam_, 16}});
    surround(X, Y, Z, word(stone_));
    const CellState full = state(X, Y, Z);
    EXPECT_EQ(block_edit_layer_set(store_, X, Y, Z, 16, sand_, S, 0, 0, air_, G).changed, 0);
    EXPECT_TRUE(state(X, Y, Z) == full);
    // Opens the cell below alone, so the gas has to go there although the other neighbours would
    // be preferred in a tie.
    cell(X, Y - 1, Z, air_word());
    r = block_edit_layer_set(store_, X, Y, Z, 16, sand_, S, 0, 0, air_, G);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(r.gas_moved, 1);
    EXPECT_EQ(gas_at(r), std::make_tuple(X, Y - 1, Z));
    // Slot 16 ends at 255, not at 16 * 16 = 256.
    EXPECT_EQ(strata(X, Y, Z), (std::vector<cell_stratum_t>{{sand_, 255, S}}));
}

TEST_F(BlockEdit, AGasLayerNeedsOneFreeSlot) {
    cell(X, Y, Z, word(stone_));
    EXPECT_EQ(block_edit_layer_set(store_, X, Y, Z, 16, steam_, G, 0, 0, air_, G).changed, 0);
    EXPECT_EQ(gas_total(X, Y, Z), -1);
    cell(X, Y, Z, word(stone_, 240));
    EXPECT_EQ(block_edit_layer_set(store_, X, Y, Z, 16, steam_, G, 0, 0, air_, G).changed, 1);
    // One layer of gas is 16 units, against the 255 of a whole-cell placement.
    EXPECT_EQ(gas_total(X, Y, Z), 16);
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), word(stone_, 240)) << "gas takes no slot";
}

TEST_F(BlockEdit, RemovingALayerLetsTheContentAboveDropDown) {
    const uint16_t color = cell_color_pack(9, 8, 7);
    const uint8_t along_z = cell_axis_spin_pack(CELL_AXIS_Z, 2);
    // Slot 1 is sand, slot 2 gravel, slot 3 sand. Without the gravel the upper sand drops onto the
    // lower one and both become a single run.
    cell(X, Y, Z, cell_word_make(sand_, 0, along_z, color, 16, S), {{gravel_, 32, S}, {sand_, 48, S}});
    const block_edit_result_t r = block_edit_layer_clear(store_, X, Y, Z, 2, air_, G);
    EXPECT_EQ(r.changed, 1);
    // Two slots of sand give fill 2 * 16 = 32 in the word and leave no stratum. Orientation and
    // colour of the cell stay.
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), cell_word_make(sand_, 0, along_z, color, 32, S));
    EXPECT_TRUE(strata(X, Y, Z).empty());
    cell_gas_t g{};
    ASSERT_TRUE(chunk_store_gas_get(store_, X, Y, Z, &g));
    // Removing a layer marks the cell as a vacuum, as clearing the whole cell does.
    EXPECT_EQ(g.flags, CELL_GAS_FLAG_VACUUM);

    // A free slot, a slot out of range and a cell that is not layered refuse.
    const CellState before = state(X, Y, Z);
    // After the drop only slots 1 and 2 are filled, so slot 3 is in range but free, while 0 and 17
    // are out of range.
    for (uint8_t slot : {uint8_t{3}, uint8_t{0}, uint8_t{17}}) {
        EXPECT_EQ(block_edit_layer_clear(store_, X, Y, Z, slot, air_, G).changed, 0) << int(slot);
    }
    EXPECT_TRUE(state(X, Y, Z) == before);
    // A shape makes the cell a whole-cell block even though it is stone, so it has no layers to
    // remove.
    cell(X, Y, Z, cell_word_make(stone_, slab_, 0, 0, 0, S));
    EXPECT_EQ(block_edit_layer_clear(store_, X, Y, Z, 1, air_, G).changed, 0);

    // The last layer gone: the cell holds the empty block again.
    cell(X, Y, Z, word(sand_, 16));
    EXPECT_EQ(block_edit_layer_clear(store_, X, Y, Z, 1, air_, G).changed, 1);
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), air_word());
}

TEST_F(BlockEdit, FillingTheFreeSlots) {
    // Solid: the replaceable slots, or all of them.
    cell(X, Y, Z, word(sand_, 16), {{grass_, 64, S}});
    EXPECT_EQ(block_edit_layers_fill(store_, X, Y, Z, stone_, S, 0, air_, G).changed, 1);
    EXPECT_EQ(column(X, Y, Z), runs({{1, sand_, S}, {15, stone_, S}}));
    EXPECT_EQ(block_edit_layers_fill(store_, X, Y, Z, gravel_, S, 1, air_, G).changed, 1);
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), word(gravel_, 255));

    // Nothing replaceable and not all slots: nothing to fill.
    EXPECT_EQ(block_edit_layers_fill(store_, X, Y, Z, stone_, S, 0, air_, G).changed, 0);

    // Gas: with all slots the column is wiped and the gas takes the cell; otherwise it needs a free slot.
    EXPECT_EQ(block_edit_layers_fill(store_, X, Y, Z, steam_, G, 0, air_, G).changed, 0);
    EXPECT_EQ(block_edit_layers_fill(store_, X, Y, Z, steam_, G, 1, air_, G).changed, 1);
    EXPECT_EQ(chunk_store_block_get(store_, X, Y, Z), air_word());
    EXPECT_EQ(gas_total(X, Y, Z), 255);
    // The cell holds only the empty block now, so the same call goes through and adds its 255 to
    // the 255 already there.
    EXPECT_EQ(block_edit_layers_fill(store_, X, Y, Z, steam_, G, 0, air_, G).changed, 1);
    EXPECT_EQ(gas_total(X, Y, Z), 510);

    // Not layered, or block 0: refused.
    cell(X, Y, Z, word(torch_));
    EXPECT_EQ(block_edit_layers_fill(store_, X, Y, Z, stone_, S, 1, air_, G).changed, 0);
    cell(X, Y, Z, air_word());
    EXPECT_EQ(block_edit_layers_fill(store_, X, Y, Z, 0, S, 1, air_, G).changed, 0);
}

TEST_F(BlockEdit, WherePlacementsLand) {
    const cell_word_t stone_y = word(stone_);
    const cell_word_t stone_z = cell_word_make(stone_, 0, cell_axis_spin_pack(CELL_AXIS_Z, 0), 0, 0, S);
    // Fill 64 is four slots, so the next free slot is 5. The three variants differ in the axis
    // along which the column is stacked.
    const cell_word_t quarter_y = word(stone_, 64);
    const cell_word_t quarter_x = cell_word_make(stone_, 0, cell_axis_spin_pack(CELL_AXIS_X, 0), 0, 64, S);
    const cell_word_t quarter_z = cell_word_make(stone_, 0, cell_axis_spin_pack(CELL_AXIS_Z, 0), 0, 64, S);
    struct Case {
        const char *what;
        cell_word_t clicked;
        cell_word_t neighbour; // the cell across the face
        uint8_t face;
        int32_t dx, dy, dz; // of the target from the clicked cell
        uint8_t slot, axis;
    };
    // The expected axis is always that of the clicked face, or Y for face 9, even where the target
    // cell has another one. With the Y column behind face 4 the slot is counted in that cell's own
    // column, hence 5, while the axis returned is X. Columns along X or Z that are reached through
    // faces 4 or 2 are filled from the top, slot 16.
    const Case cases[] = {
        {"a full cell: the cell above, slot 1", stone_y, air_word(), 1, 0, 1, 0, 1, CELL_AXIS_Y},
        {"a layered cell with room: itself", quarter_y, air_word(), 1, 0, 0, 0, 5, CELL_AXIS_Y},
        {"an X column from face 4: from the top", quarter_x, air_word(), 4, 0, 0, 0, 16, CELL_AXIS_X},
        {"an X column from face 5: from the bottom", quarter_x, air_word(), 5, 0, 0, 0, 5, CELL_AXIS_X},
        {"a Z column from face 2: from the top", quarter_z, air_word(), 2, 0, 0, 0, 16, CELL_AXIS_Z},
        {"replaceable content counts as free", word(grass_), air_word(), 1, 0, 0, 0, 1, CELL_AXIS_Y},
        {"a modeled block is not layered", word(torch_), air_word(), 5, 1, 0, 0, 1, CELL_AXIS_X},
        {"an empty neighbour takes the face's axis", stone_y, air_word(), 4, -1, 0, 0, 16, CELL_AXIS_X},
        {"a partly filled neighbour keeps its axis", stone_y, quarter_y, 4, -1, 0, 0, 5, CELL_AXIS_X},
        {"a partly filled X neighbour from face 4", stone_y, quarter_x, 4, -1, 0, 0, 16, CELL_AXIS_X},
        {"a full Z neighbour from face 2: slot 16", stone_z, stone_z, 2, 0, 0, -1, 16, CELL_AXIS_Z},
        {"a full neighbour from face 3: slot 1", stone_z, stone_z, 3, 0, 0, 1, 1, CELL_AXIS_Z},
        {"below", stone_y, air_word(), 0, 0, -1, 0, 1, CELL_AXIS_Y},
        {"a face above 5 stays in the cell", stone_y, air_word(), 9, 0, 0, 0, 1, CELL_AXIS_Y},
    };
    // Indexed by face: 0 and 1 are down and up, 2 and 3 are -Z and +Z, 4 and 5 are -X and +X.
    static const int32_t across[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    for (const Case &c : cases) {
        cell(X, Y, Z, c.clicked);
        // The case with face 9 has no cell across the face, and the index would lie beyond the six
        // rows.
        if (c.face < 6) {
            cell(X + across[c.face][0], Y + across[c.face][1], Z + across[c.face][2], c.neighbour);
        }
        const block_place_target_t t = block_edit_place_resolve(store_, X, Y, Z, c.face, air_);
        EXPECT_EQ(std::make_tuple(t.x, t.y, t.z), std::make_tuple(X + c.dx, Y + c.dy, Z + c.dz)) << c.what;
        EXPECT_EQ(t.slot, c.slot) << c.what;
        EXPECT_EQ(t.axis, c.axis) << c.what;
    }
    // Without a store the answer is the clicked cell with slot 1, and the axis still follows face
    // 4.
    const block_place_target_t t = block_edit_place_resolve(nullptr, X, Y, Z, 4, air_);
    EXPECT_EQ(std::make_tuple(t.x, t.y, t.z, t.slot, t.axis), std::make_tuple(X, Y, Z, 1, CELL_AXIS_X));
}

TEST_F(BlockEdit, PlacementCostAndFloodableContent) {
    uint16_t undefined = 1;
    while (blocks_def_by_id(undefined) != nullptr) {
        ++undefined;
    }
    const block_def_t *stone = blocks_def_by_id(stone_);
    const block_def_t *torch = blocks_def_by_id(torch_);
    // A shaped placement of a strata block costs the units of the shape, and one without a shape
    // costs 1. A modeled block costs 1 even when a shape is passed.
    EXPECT_EQ(block_edit_place_cost(stone, quarter_), 4u);
    EXPECT_EQ(block_edit_place_cost(stone, slab_), 8u);
    EXPECT_EQ(block_edit_place_cost(stone, 0), 1u);
    EXPECT_EQ(block_edit_place_cost(torch, slab_), 1u);
    EXPECT_EQ(block_edit_place_cost(torch, 0), 1u);
    EXPECT_EQ(block_edit_place_cost(nullptr, slab_), 0u);

    struct Case {
        uint16_t block;
        uint8_t shape;
        bool floodable;
    };
    // With a valid shape its size decides, whatever the block: the lamp floods as a slab though it
    // has no tag, and stone at 16 units does not. Without a shape the block's tag decides, which
    // tells torch from lamp. A block that does not exist is never floodable, even with a small
    // shape.
    const Case cases[] = {
        {stone_, quarter_, true}, {stone_, slab_, true},     {stone_, full_, false}, {stone_, 0, false},
        {torch_, 0, true},        {lamp_, 0, false},         {lamp_, slab_, true},   {stone_, 200, false},
        {0, slab_, false},        {undefined, slab_, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(block_edit_is_floodable(c.block, c.shape), c.floodable) << c.block << " shape " << int(c.shape);
    }
}

// The client predicts with the same code the server applies: the same edits on equal stores give equal chunks,
// byte for byte.
TEST_F(BlockEdit, TheSameEditsOnEqualStoresGiveEqualChunks) {
    chunk_store_t *other = chunk_store_create();
    chunk_t *fresh = chunk_create(chunk_pos_t{0, 0, 0});
    EXPECT_TRUE(test_chunk_uniform(fresh, air_word()));
    // Kept because the chunk is serialized at the end; the fixture's own chunk_ is its
    // counterpart.
    chunk_t *other_chunk = chunk_store_put(other, fresh);

    const uint16_t blocks[] = {stone_, sand_, gravel_, water_, grass_, torch_, lamp_, steam_, smoke_, air_};
    // 0 stands for no shape. Three of the six entries are 0, so about half of the draws place
    // without one.
    const uint8_t shapes[] = {0, 0, 0, quarter_, slab_, full_};
    // A fixed seed repeats the same sequence in every run, so a failure can be reproduced.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after few steps, so they are shifted out before
        // the remainder is taken. The 32-bit product wraps around, which is well defined for
        // unsigned values.
        return (seed >> 8) % n;
    };
    uint32_t changed = 0;
    for (int step = 0; step < 3000; ++step) {
        // 64 cells for 3,000 steps is about 47 edits each, so edits meet the results of earlier
        // ones and also push gas into each other's cells.
        const int32_t x = 4 + int32_t(next(4)), y = 4 + int32_t(next(4)), z = 4 + int32_t(next(4));
        const uint16_t block = blocks[next(10)];
        const uint8_t phase = block == steam_ || block == smoke_ || block == air_ ? G : block == water_ ? L : S;
        const uint8_t op = uint8_t(next(8));
        // The range of a is 0 to 16, so as a slot it includes the invalid 0. b serves as shape
        // index, colour part, orientation or face, and about one edit in five is forced.
        const uint8_t a = uint8_t(next(17)), b = uint8_t(next(6)), force = next(5) == 0;
        // All random values are drawn before this loop; a draw inside it would give the two stores
        // different edits.
        for (chunk_store_t *s : {store_, other}) {
            block_edit_result_t r{};
            switch (op) {
            case 0:
                r = block_edit_set(s, x, y, z, block, shapes[b], a, phase, 0, force, air_, G);
                break;
            case 1:
                r = block_edit_set(s, x, y, z, block, 0, a, phase, cell_color_pack(a, b, 1), force, air_, G);
                break;
            case 2:
                r = block_edit_clear(s, x, y, z, air_, G);
                break;
            case 3:
                r = block_edit_gas_add(s, x, y, z, block, 1000u * a, air_);
                break;
            case 4:
                r = block_edit_layer_set(s, x, y, z, a, block, phase, force, b, air_, G);
                break;
            case 5:
                r = block_edit_layer_clear(s, x, y, z, a, air_, G);
                break;
            case 6:
                r = block_edit_layers_fill(s, x, y, z, block, phase, force, air_, G);
                break;
            default: {
                // Resolved against the store being edited and not once for both, so a difference
                // in resolving would show in the chunks as well.
                const block_place_target_t t = block_edit_place_resolve(s, x, y, z, b, air_);
                r = block_edit_layer_set(s, t.x, t.y, t.z, t.slot, block, phase, 0, t.axis, air_, G);
                break;
            }
            }
            // Counts the edits of one store only, so each successful step adds once.
            changed += s == store_ ? r.changed : 0;
        }
    }
    // Two chunks that were hardly touched would be equal too, so the comparison below needs enough
    // edits that went through.
    EXPECT_GT(changed, 500u) << "the sequence exercises the edits";

    auto bytes = [](const chunk_t *c) {
        // Allocated at the upper bound and cut to the bytes written, so unused space does not
        // enter the comparison.
        std::vector<uint8_t> out(chunk_serialized_bound(c));
        net_buffer_t w;
        net_buffer_write_init(&w, out.data(), out.size());
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // vector.
        EXPECT_TRUE(chunk_serialize(c, &w));
        out.resize(w.position);
        return out;
    };
    EXPECT_EQ(bytes(chunk_), bytes(other_chunk));
    // TearDown destroys store_ alone, so the second store has to go here, after its chunk has been
    // read.
    chunk_store_destroy(other);
}

} // namespace
