// Side records: dynamics with their tiers and awake counts, gas records and their invariants, block entities and
// their payloads.
#include "chunk_fixture.h"

#include "content/block_entities.h"
#include "engine/intern.h"
#include "world/chunk_internal.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

// ---- dynamics ------------------------------------------------------------------------------------------------------

TEST(ChunkDynamics, WakingCountsEachTierOnce) {
    // Waking creates the record if the cell has none and then writes to the same record again, so
    // the second wake of cell 77 must not raise its tier's count a second time.
    chunk_t *chunk = chunk_create({0, 0, 0});
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 77, 5.0f, 6.0f, CELL_TIER_KINETIC));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 77, 7.0f, 8.0f, CELL_TIER_KINETIC));
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_KINETIC), 1u);
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_THERMAL), 0u);
    cell_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_get(chunk, 77, &d));
    EXPECT_EQ(d.temperature_delta, 7.0f) << "waking overwrites the two values";
    EXPECT_EQ(d.second_thermal, 8.0f);

    // Tiers 0 mean 1 and 2, as does chunk_dynamics_set.
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 78, 0, 0, 0));
    ASSERT_TRUE(chunk_dynamics_set(chunk, 79, 1.0f, 2.0f));
    for (uint32_t cell : {78u, 79u}) {
        ASSERT_TRUE(chunk_dynamics_get(chunk, cell, &d));
        EXPECT_EQ(d.tiers, CELL_TIER_KINETIC | CELL_TIER_THERMAL);
    }
    // A mask naming several tiers adds up their separate counts, so a cell awake in two tiers
    // counts twice. Cells 77, 78 and 79 are kinetic (3) and cells 78 and 79 are thermal (2), which
    // gives 5 from three records.
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_KINETIC | CELL_TIER_THERMAL), 5u);
    // CHUNK_CELL_COUNT is one past the last valid cell index, so this is the smallest index that
    // must be refused.
    EXPECT_FALSE(chunk_dynamics_wake(chunk, CHUNK_CELL_COUNT, 0, 0, 1));
    EXPECT_FALSE(chunk_dynamics_get(chunk, 80, &d));
    chunk_destroy(chunk);
}

// A dynamics record lives as long as it has an awake tier or a wet block. The test takes these
// reasons away one at a time and checks that the record goes with the last one, whichever call
// removes it.
TEST(ChunkDynamics, ClearingTiersRemovesRecordsWithNoReasonToExist) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    cell_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_set(chunk, 10, 1, 1));
    chunk_dynamics_tier_clear(chunk, 10, CELL_TIER_KINETIC);
    ASSERT_TRUE(chunk_dynamics_get(chunk, 10, &d)) << "still awake in tier 2";
    EXPECT_EQ(d.tiers, CELL_TIER_THERMAL);
    chunk_dynamics_tier_clear(chunk, 10, CELL_TIER_THERMAL);
    EXPECT_FALSE(chunk_dynamics_get(chunk, 10, &d));

    // A wet record survives losing its tiers; clearing the wetness then removes it.
    ASSERT_TRUE(chunk_dynamics_set(chunk, 11, 1, 1));
    ASSERT_TRUE(chunk_dynamics_set_wet(chunk, 11, 9));
    chunk_dynamics_tier_clear(chunk, 11, CELL_TIER_ALL);
    ASSERT_TRUE(chunk_dynamics_get(chunk, 11, &d));
    EXPECT_EQ(d.tiers, 0);
    // Wetness 0 means dry. With the tiers already gone nothing holds the record any more, so the
    // setter for wetness has to remove it as the tier clear does.
    ASSERT_TRUE(chunk_dynamics_set_wet(chunk, 11, 0));
    EXPECT_FALSE(chunk_dynamics_get(chunk, 11, &d));

    // Wetting a cell without record makes a record that is not awake.
    ASSERT_TRUE(chunk_dynamics_set_wet(chunk, 12, 4));
    ASSERT_TRUE(chunk_dynamics_get(chunk, 12, &d));
    EXPECT_EQ(d.tiers, 0);
    EXPECT_EQ(d.wet_block, 4);
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_ALL), 0u);
    // The call succeeds without creating anything, so the count below is still 1, for cell 12
    // alone.
    ASSERT_TRUE(chunk_dynamics_set_wet(chunk, 13, 0)) << "no record and no wetness: nothing to do";
    EXPECT_EQ(chunk_dynamics_count(chunk), 1u);
    // Unlike clearing tiers, this drops the record whatever it still holds. Cell 12 is wet with
    // block 4 and goes all the same.
    chunk_dynamics_clear(chunk, 12);
    EXPECT_EQ(chunk_dynamics_count(chunk), 0u);
    chunk_destroy(chunk);
}

// The field setters fail on a cell without record instead of making one; only once the cell is set
// do the same calls succeed. The second half sorts them by whether they count as a change of the
// chunk.
TEST(ChunkDynamics, FieldSettersNeedARecord) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    EXPECT_FALSE(chunk_dynamics_set_latent(chunk, 3, 1.0f));
    EXPECT_FALSE(chunk_dynamics_set_burn(chunk, 3, 7, 1.0f));
    EXPECT_FALSE(chunk_dynamics_glow_sent_set(chunk, 3, 1));
    EXPECT_FALSE(chunk_dynamics_fall_set(chunk, 3, 1, 2));
    ASSERT_TRUE(chunk_dynamics_set(chunk, 3, 0, 0));

    // Read after the record exists, so that making it does not count in the differences measured
    // below.
    uint32_t changes = chunk->change_counter;
    ASSERT_TRUE(chunk_dynamics_glow_sent_set(chunk, 3, 1));
    ASSERT_TRUE(chunk_dynamics_fall_set(chunk, 3, 4, 5));
    EXPECT_EQ(chunk->change_counter, changes) << "glow sent and fall state are not changes";
    ASSERT_TRUE(chunk_dynamics_set_latent(chunk, 3, 2.5f));
    ASSERT_TRUE(chunk_dynamics_set_burn(chunk, 3, 7, 9.0f));
    // Latent heat and burn state raise the counter by one each. The two setters before them left
    // it alone, so the total is exactly 2.
    EXPECT_EQ(chunk->change_counter, changes + 2);
    cell_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_get(chunk, 3, &d));
    EXPECT_EQ(d.glow_sent, 1);
    EXPECT_EQ(d.fall_state[0], 4);
    EXPECT_EQ(d.fall_state[1], 5);
    EXPECT_EQ(d.latent_heat, 2.5f);
    EXPECT_EQ(d.burning_block, 7);
    EXPECT_EQ(d.burn_time, 9.0f);
    // The time of 9 passed here must be dropped: block 0 means that nothing burns, and a time
    // without a block would be a state without meaning.
    ASSERT_TRUE(chunk_dynamics_set_burn(chunk, 3, 0, 9.0f));
    ASSERT_TRUE(chunk_dynamics_get(chunk, 3, &d));
    EXPECT_EQ(d.burn_time, 0.0f) << "no burning block, no burn time";
    chunk_destroy(chunk);
}

TEST(ChunkDynamics, CursorsAndStampsAnswerForTheFirstTierNamed) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    // Setting with several tiers writes the value to each tier named, while getting with several
    // reads just one, that of the lowest bit. Kinetic and third hold 11 after this call.
    chunk_dynamics_tier_cursor_set(chunk, CELL_TIER_KINETIC | CELL_TIER_THIRD, 11);
    chunk_dynamics_tier_cursor_set(chunk, CELL_TIER_THERMAL, 22);
    // The stamp is larger than 32 bits can hold (4294967295), so a narrowing anywhere on its way
    // in or out would show in the comparison below.
    chunk_dynamics_tier_stamp_set(chunk, CELL_TIER_THERMAL | CELL_TIER_THIRD, 1234567890123ull);
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(chunk, CELL_TIER_KINETIC), 11u);
    // The order in which the mask is written does not matter. Kinetic has the lower bit and wins,
    // which gives 11 and not the 22 of thermal.
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(chunk, CELL_TIER_THERMAL | CELL_TIER_KINETIC), 11u);
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(chunk, CELL_TIER_THERMAL | CELL_TIER_THIRD), 22u);
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(chunk, CELL_TIER_THIRD), 11u);
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(chunk, 0), 0u);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(chunk, CELL_TIER_KINETIC), 0u);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(chunk, CELL_TIER_THIRD), 1234567890123ull);
    // Bit 8 belongs to none of the three tiers, so the answer is 0, as it is for a tier whose
    // stamp was not set.
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(chunk, 8), 0u);
    chunk_destroy(chunk);
}

// A plain model of the dynamics array: cell -> (tiers, wet block).
struct ModelRecord {
    // Bit mask of awake tiers. The map's operator[] zeroes a new record, so the tests can use |=
    // on a cell that the model does not have yet.
    uint8_t tiers;
    // Wet block, 0 when dry. A model record with both fields 0 must be erased, because the chunk
    // keeps no such record.
    uint16_t wet;
};
using Model = std::map<uint32_t, ModelRecord>;

// Compares a chunk with the model by awake cells, count, position and side invariants. The model
// is a map sorted by cell, so walking it gives the order the chunk must answer in. A failed ASSERT
// here only leaves this helper; a caller that wants to stop has to ask HasFatalFailure.
void expect_matches(const chunk_t *chunk, const Model &model) {
    // The awake cells of each tier, read where the records lie (before the reads by position below put them in order).
    for (uint8_t tier : {CELL_TIER_KINETIC, CELL_TIER_THERMAL, CELL_TIER_THIRD}) {
        std::vector<uint32_t> expected;
        for (const auto &[cell, rec] : model) {
            if (rec.tiers & tier) {
                expected.push_back(cell);
            }
        }
        // One slot more than there are records: the buffer is not empty for an empty model, and
        // one surplus cell reported by the chunk would show up as a difference instead of being
        // cut off by the capacity.
        std::vector<uint32_t> cells(model.size() + 1);
        cells.resize(chunk_dynamics_awake_cells(chunk, tier, cells.data(), static_cast<uint32_t>(cells.size())));
        // The awake cells come in the order the records lie in, which need not be cell order, so
        // they are sorted before the comparison.
        std::sort(cells.begin(), cells.end());
        ASSERT_EQ(cells, expected) << "awake cells of tier " << int{tier};
        uint32_t one = 0;
        // With room for one cell, the call must stop at one however many are awake, and return 0
        // if there are none.
        ASSERT_EQ(chunk_dynamics_awake_cells(chunk, tier, &one, 1), expected.empty() ? 0u : 1u) << "capacity";
    }
    ASSERT_EQ(chunk_dynamics_count(chunk), model.size());
    uint32_t i = 0;
    for (const auto &[cell, rec] : model) {
        cell_dynamics_t d;
        ASSERT_TRUE(chunk_dynamics_at(chunk, i++, &d));
        ASSERT_EQ(d.cell_index, cell);
        ASSERT_EQ(d.tiers, rec.tiers) << "cell " << cell;
        ASSERT_EQ(d.wet_block, rec.wet) << "cell " << cell;
    }
    expect_side_invariants(chunk);
}

// Random single and mask operations against the model, with snapshots taken now and then so that the mask
// passes also run on arrays they must copy first. Cells cluster in a few ranges so that masks and records meet.
TEST(ChunkDynamics, MaskPassesAgreeWithSingleCellOperations) {
    // A fixed seed makes the run repeatable, so the step number in a failure message leads back to
    // the same operation.
    SplitMix64 rng(0xD1CE);
    chunk_t *chunk = chunk_create({0, 0, 0});
    Model model;
    std::vector<uint64_t> mask(CHUNK_CELL_MASK_WORDS);
    auto random_cell = [&]() {
        // Four ranges of 300 cells. The last one ends exactly at the chunk's last cell, since the
        // largest draw of 299 gives CHUNK_CELL_COUNT - 1.
        static const uint32_t bases[] = {0, 4000, 131072, CHUNK_CELL_COUNT - 300};
        return bases[rng.below(4)] + rng.below(300);
    };
    // Draws 0 to 7, so each combination of the three tiers occurs, and also 0, which means two
    // tiers when waking but nothing when clearing.
    auto random_tiers = [&]() { return static_cast<uint8_t>(rng.below(8)); };
    std::vector<chunk_snapshot_t *> held;
    int unordered_checks = 0, mapped_clears = 0;
    for (int step = 0; step < 600; ++step) {
        uint32_t op = rng.below(6);
        if (op == 0) {
            uint32_t cell = random_cell();
            uint8_t tiers = random_tiers();
            ASSERT_TRUE(chunk_dynamics_wake(chunk, cell, 1.0f, 2.0f, tiers));
            // The 3 is kinetic and thermal together, the meaning that waking gives to a mask of 0.
            model[cell].tiers |= tiers == 0 ? 3 : tiers;
        } else if (op == 1) {
            uint32_t cell = random_cell();
            uint8_t tiers = random_tiers();
            chunk_dynamics_tier_clear(chunk, cell, tiers);
            auto it = model.find(cell);
            if (it != model.end()) {
                // With tiers 0 the complement keeps all bits, so the record stays as it was. The
                // erase below cannot fire then, as the model holds no record that is both asleep
                // and dry.
                it->second.tiers &= static_cast<uint8_t>(~tiers);
                if (it->second.tiers == 0 && it->second.wet == 0) {
                    model.erase(it);
                }
            }
        } else if (op == 2) {
            uint32_t cell = random_cell();
            // Draws 0, 1 or 2, so about a third of these calls dry the cell and may remove its
            // record.
            uint16_t wet = static_cast<uint16_t>(rng.below(3));
            ASSERT_TRUE(chunk_dynamics_set_wet(chunk, cell, wet));
            auto it = model.find(cell);
            if (it != model.end()) {
                it->second.wet = wet;
                if (it->second.tiers == 0 && wet == 0) {
                    model.erase(it);
                }
            } else if (wet != 0) {
                model[cell] = {0, wet};
            }
        } else if (op == 3 || op == 4) {
            std::fill(mask.begin(), mask.end(), 0);
            // Between 0 and 39 cells, so an empty mask occurs too. A cell drawn twice sets the
            // same bit twice and counts once.
            uint32_t n = rng.below(40);
            for (uint32_t k = 0; k < n; ++k) {
                uint32_t cell = random_cell();
                // One bit for each cell, 64 to a word. Cell 4000 is bit 32 of word 62, because 62
                // * 64 = 3968.
                mask[cell / 64] |= uint64_t{1} << (cell % 64);
            }
            uint8_t tiers = random_tiers();
            if (op == 3) {
                chunk_dynamics_wake_mask(chunk, mask.data(), tiers);
                // The model takes the mask cell by cell, the slow way, so that it shares no word
                // or merge logic with the pass it checks.
                for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT; ++cell) {
                    if ((mask[cell / 64] >> (cell % 64)) & 1) {
                        model[cell].tiers |= tiers == 0 ? 3 : tiers;
                    }
                }
            } else {
                chunk_dynamics_tier_clear_mask(chunk, mask.data(), tiers);
                for (auto it = model.begin(); it != model.end();) {
                    if ((mask[it->first / 64] >> (it->first % 64)) & 1) {
                        it->second.tiers &= static_cast<uint8_t>(~tiers);
                        if (it->second.tiers == 0 && it->second.wet == 0) {
                            // erase returns the next record, so the increment at the end of the
                            // loop must be skipped or that record would be missed.
                            it = model.erase(it);
                            continue;
                        }
                    }
                    ++it;
                }
            }
        } else {
            ASSERT_TRUE(chunk_snapshot_publish(chunk));
            // Each acquired snapshot is held until the end of the test. While it is held, edits of
            // the live chunk must not reach the arrays it shows.
            held.push_back(chunk_snapshot_acquire(chunk));
        }
        // Read before expect_matches, whose reads by position put the array in order and would
        // hide that it had been out of order.
        unordered_checks += chunk->dynamics_unsorted;
        mapped_clears += op == 4 && chunk->dynamics_map != nullptr;
        expect_matches(chunk, model);
        // The assertions in expect_matches end only that function. Without this test the loop
        // would go on from a chunk and a model that already differ, and bury the first failure
        // under later ones.
        if (HasFatalFailure()) {
            FAIL() << "at step " << step << " (operation " << op << ")";
        }
    }
    // These two counts guard the test itself: if the random steps no longer reached unordered or
    // mapped arrays, it would pass without having tried them.
    EXPECT_GT(unordered_checks, 0) << "the awake cells were read from an array out of order";
    EXPECT_GT(mapped_clears, 0) << "the mask clears ran on mapped arrays";
    for (chunk_snapshot_t *s : held) {
        // The snapshots are checked after the later edits, so an edit that wrote into a shared
        // array would be caught here.
        expect_side_invariants(chunk_snapshot_chunk_get(s));
        chunk_snapshot_release(s);
    }
    chunk_destroy(chunk);
}

// Runs of edits at neighbouring cells, sweeping up and down as the physics makes them, with removals between:
// records, gas records, snapshots taken on the way and the serialised chunk all keep the model's order and values.
TEST(ChunkDynamics, RecordArraysStayOrderedThroughSweepsOfNearbyEdits) {
    SplitMix64 rng(0x6A9);
    chunk_t *chunk = chunk_create({0, 0, 0});
    Model model;
    std::map<uint32_t, uint16_t> gases; // cell -> amount of block 7
    // Each snapshot is stored with copies of both models as they stood when it was taken, since
    // the live models move on.
    std::vector<std::pair<chunk_snapshot_t *, std::pair<Model, std::map<uint32_t, uint16_t>>>> held;
    // Each step moves the cursor by -4 to +4 (a draw of 0 to 8, less 4). The chunk size is added
    // before the 4 is taken off, so the unsigned sum does not go below zero: from cell 2 a draw of
    // 0 gives CHUNK_CELL_COUNT - 2.
    uint32_t cursor = 5000;
    for (int step = 0; step < 3000; ++step) {
        // Mostly small steps from the last edited cell, now and then a jump.
        cursor = rng.below(20) == 0 ? rng.below(CHUNK_CELL_COUNT)
                                    : (cursor + rng.below(9) + CHUNK_CELL_COUNT - 4) % CHUNK_CELL_COUNT;
        // Of ten draws, four wake, three clear, two set gas and one takes a snapshot. Waking
        // slightly outweighs clearing, so records build up along the path of the cursor.
        const uint32_t op = rng.below(10);
        if (op < 4) {
            ASSERT_TRUE(chunk_dynamics_wake(chunk, cursor, static_cast<float>(step), 0.0f, CELL_TIER_KINETIC));
            model[cursor].tiers |= CELL_TIER_KINETIC;
        } else if (op < 7) {
            // Nothing in this test wets a cell, so losing its tiers always ends the record and the
            // model can erase it outright.
            chunk_dynamics_tier_clear(chunk, cursor, CELL_TIER_ALL);
            model.erase(cursor);
        } else if (op < 9) {
            // Amounts are 0, 100 or 200. An entry of amount 0 is skipped, which leaves an empty
            // list, and with no flags set that removes the gas record.
            const uint16_t amount = static_cast<uint16_t>(rng.below(3) * 100);
            const cell_gas_entry_t entry{7, amount, CELL_PHASE_GAS, 0};
            ASSERT_TRUE(chunk_gas_set(chunk, cursor, &entry, 1));
            if (amount == 0) {
                gases.erase(cursor);
            } else {
                gases[cursor] = amount;
            }
        } else {
            ASSERT_TRUE(chunk_snapshot_publish(chunk));
            held.push_back({chunk_snapshot_acquire(chunk), {model, gases}});
        }
        // Comparing walks all records, so it is done every 50 steps and after each snapshot.
        // Between the checks the arrays take many edits without being put in order by a read.
        if (step % 50 == 0 || op == 9) {
            expect_matches(chunk, model);
            ASSERT_EQ(chunk_gas_count(chunk), gases.size());
            uint32_t i = 0;
            for (const auto &[cell, amount] : gases) {
                cell_gas_t g;
                ASSERT_TRUE(chunk_gas_at(chunk, i++, &g));
                ASSERT_EQ(g.cell_index, cell);
                ASSERT_EQ(g.entries[0].amount, amount);
                ASSERT_TRUE(chunk_gas_get(chunk, cell, &g));
            }
            for (const auto &[cell, record] : model) {
                cell_dynamics_t d;
                ASSERT_TRUE(chunk_dynamics_get(chunk, cell, &d)) << cell;
            }
        }
    }
    // A chunk read back from its bytes holds the same records in the same order.
    chunk_t *copy = chunk_from_bytes(chunk_bytes(chunk));
    ASSERT_NE(copy, nullptr);
    expect_matches(copy, model);
    // Equal bytes after a round trip cover the fields that the model does not track, such as the
    // temperatures.
    EXPECT_EQ(chunk_bytes(copy), chunk_bytes(chunk));
    chunk_destroy(copy);
    for (auto &[snapshot, expected] : held) {
        const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
        // The view must equal the model of the moment it was taken, although up to thousands of
        // edits have followed on the live chunk.
        expect_matches(view, expected.first);
        EXPECT_EQ(chunk_gas_count(view), expected.second.size());
        chunk_snapshot_release(snapshot);
    }
    chunk_destroy(chunk);
}

// Thousands of records edited in random order, as the physics edits a busy chunk: lookups of present and absent
// cells, removals from the middle, positions in cell order, the bytes written and snapshots taken on the way all
// agree with a plain model; the same holds for a chunk read back from those bytes (whose big arrays are indexed at
// once) and edited further, and once the records have thinned out again.
TEST(ChunkDynamics, ThousandsOfRecordsKeepLookupsOrderAndBytesThroughChurn) {
    SplitMix64 rng(0xC4A1);
    Model model;
    std::map<uint32_t, uint16_t> gases; // cell -> amount of block 7
    // Lookups first, while the arrays may be out of order; then the reads by position, which put them in order.
    auto check = [&](const chunk_t *c) {
        for (const auto &[cell, record] : model) {
            cell_dynamics_t d;
            ASSERT_TRUE(chunk_dynamics_get(c, cell, &d)) << cell;
            ASSERT_EQ(d.tiers, record.tiers);
        }
        for (const auto &[cell, amount] : gases) {
            cell_gas_t g;
            ASSERT_TRUE(chunk_gas_get(c, cell, &g)) << cell;
            ASSERT_EQ(g.entries[0].amount, amount);
        }
        // Random cells, to test the answer for absent ones as well. The draws come from the
        // generator that churn also uses, so an added or removed check changes the edits that
        // follow.
        for (uint32_t k = 0; k < 200; ++k) {
            const uint32_t cell = rng.below(CHUNK_CELL_COUNT);
            cell_dynamics_t d;
            cell_gas_t g;
            ASSERT_EQ(chunk_dynamics_get(c, cell, &d), model.count(cell) != 0) << cell;
            ASSERT_EQ(chunk_gas_get(c, cell, &g), gases.count(cell) != 0) << cell;
        }
        expect_matches(c, model);
        ASSERT_EQ(chunk_gas_count(c), gases.size());
        uint32_t i = 0;
        for (const auto &[cell, amount] : gases) {
            cell_gas_t g;
            ASSERT_TRUE(chunk_gas_at(c, i++, &g));
            ASSERT_EQ(g.cell_index, cell);
        }
    };
    // Mostly edits of layers of cells (the physics' pattern), now and then anywhere; a bias toward adding first.
    auto churn = [&](chunk_t *chunk, int steps, uint32_t add_of_10) {
        for (int step = 0; step < steps; ++step) {
            // Two draws in three fall in the layers 20 to 22, which are the cells 81920 to 94207.
            // That packs records densely there, while the rest lie scattered over the chunk.
            const uint32_t cell =
                rng.below(3) == 0 ? rng.below(CHUNK_CELL_COUNT) : 4096u * (20 + rng.below(3)) + rng.below(4096);
            const bool add = rng.below(10) < add_of_10;
            if (rng.below(2) == 0) {
                if (add) {
                    ASSERT_TRUE(chunk_dynamics_wake(chunk, cell, 1.0f, 0.0f, CELL_TIER_KINETIC));
                    model[cell].tiers |= CELL_TIER_KINETIC;
                } else {
                    chunk_dynamics_clear(chunk, cell);
                    model.erase(cell);
                }
            } else {
                // Adding draws 1 to 300 and never 0, because amount 0 is how a gas is removed. The
                // model relies on this when it stores the amount without a test.
                const cell_gas_entry_t entry{7, static_cast<uint16_t>(add ? 1 + rng.below(300) : 0), CELL_PHASE_GAS, 0};
                ASSERT_TRUE(chunk_gas_set(chunk, cell, &entry, 1));
                if (add) {
                    gases[cell] = entry.amount;
                } else {
                    gases.erase(cell);
                }
            }
        }
    };
    chunk_t *chunk = chunk_create({0, 0, 0});
    std::vector<chunk_snapshot_t *> held;
    for (int round = 0; round < 6; ++round) {
        // Seven edits in ten add, so the arrays grow over the rounds. The 500 even edits after the
        // check leave them freshly edited for the comparison of bytes.
        churn(chunk, 4000, 7);
        // An ASSERT inside the lambda returns only from the lambda, so the test has to stop itself
        // here.
        ASSERT_FALSE(HasFatalFailure());
        check(chunk);
        ASSERT_FALSE(HasFatalFailure()) << "round " << round;
        churn(chunk, 500, 5);
        // The bytes of the live chunk (its arrays out of order) are those of the snapshot published after it.
        const std::vector<uint8_t> live = chunk_bytes(chunk);
        ASSERT_TRUE(chunk_snapshot_publish(chunk));
        held.push_back(chunk_snapshot_acquire(chunk));
        // Writing the bytes must therefore not depend on whether the records are lying in cell
        // order at that moment.
        EXPECT_EQ(chunk_bytes(chunk_snapshot_chunk_get(held.back())), live);
    }
    // The part below is about a chunk whose arrays are big enough for a map when read back. With
    // fewer records it would test nothing of the kind, so the test stops here.
    ASSERT_GT(model.size(), CHUNK_SIDE_MAP_LOAD);
    const std::vector<uint8_t> bytes = chunk_bytes(chunk);
    // The bytes are already taken, so both the snapshots and the chunk can go. What follows works
    // only from the bytes and the models.
    for (chunk_snapshot_t *snapshot : held) {
        chunk_snapshot_release(snapshot);
    }
    chunk_destroy(chunk);

    chunk = chunk_from_bytes(bytes);
    ASSERT_NE(chunk, nullptr);
    check(chunk);
    churn(chunk, 3000, 6);
    check(chunk);
    // Thinned out again below the size that keeps a map.
    for (auto it = model.begin(); it != model.end();) {
        // The chunk loses every record, but the model keeps its last five. With eight left, the
        // first three are erased and the iterator then only steps over the other five, which are
        // the highest cells.
        chunk_dynamics_clear(chunk, it->first);
        it = model.size() > 5 ? model.erase(it) : std::next(it);
    }
    for (auto it = gases.begin(); it != gases.end();) {
        const cell_gas_entry_t none{7, 0, CELL_PHASE_GAS, 0};
        ASSERT_TRUE(chunk_gas_set(chunk, it->first, &none, 1));
        it = gases.erase(it);
    }
    for (const auto &[cell, record] : model) {
        // Puts the five records the model kept back into the emptied chunk, so that both agree
        // again. Their tiers are not 0, which would wake two tiers instead.
        ASSERT_TRUE(chunk_dynamics_wake(chunk, cell, 1.0f, 0.0f, record.tiers));
    }
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    check(chunk);
    // Edits go on after the thinning, to show that lookups and order still hold when small arrays
    // start to grow again.
    churn(chunk, 300, 5);
    check(chunk);
    chunk_t *copy = chunk_from_bytes(chunk_bytes(chunk));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(chunk_bytes(copy), chunk_bytes(chunk));
    chunk_destroy(copy);
    chunk_destroy(chunk);
}

// Records spread over every row of a chunk and then cleared from all but a few rows: putting the array in order
// (publishing) remakes its map for the rows still in use, after which every record is still found, absent cells are
// not, and records added in new rows and by a mask pass land where they belong.
TEST(ChunkDynamics, AMapLeftWithFewRowsInUseKeepsFindingEveryRecord) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    Model model;
    // A row is 64 neighbouring cells, one word of a cell mask. Each row gets one record at a
    // shifting place: row 10 has 70 % 64 = 6, so cell 646.
    for (uint32_t row = 0; row < CHUNK_CELL_COUNT / 64; ++row) {
        const uint32_t cell = row * 64 + (row * 7) % 64;
        ASSERT_TRUE(chunk_dynamics_wake(chunk, cell, 0.5f, 0.0f, CELL_TIER_KINETIC));
        model[cell].tiers = CELL_TIER_KINETIC;
    }
    // Keep the whole of three rows and nothing else.
    for (uint32_t x = 0; x < 64; ++x) {
        for (uint32_t row : {5u, 2000u, 4095u}) {
            // One cell in each of these rows is already awake, cell 355 in row 5 for example.
            // Waking it again adds no record, so the three rows hold 192 in the end.
            ASSERT_TRUE(chunk_dynamics_wake(chunk, row * 64 + x, 0.5f, 0.0f, CELL_TIER_KINETIC));
            model[row * 64 + x].tiers = CELL_TIER_KINETIC;
        }
    }
    for (auto it = model.begin(); it != model.end();) {
        const uint32_t row = it->first / 64;
        if (row == 5 || row == 2000 || row == 4095) {
            ++it;
            continue;
        }
        chunk_dynamics_clear(chunk, it->first);
        it = model.erase(it);
    }
    // Publishing has to come after the clearing, because it is the step that orders the array
    // while only three rows are in use.
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    auto check = [&] {
        // The step of 61 is less than the 64 cells of a row, so no row is passed over, and the
        // place within the row shifts from probe to probe.
        for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT; cell += 61) {
            cell_dynamics_t d;
            ASSERT_EQ(chunk_dynamics_get(chunk, cell, &d), model.count(cell) != 0) << cell;
        }
        for (const auto &[cell, record] : model) {
            cell_dynamics_t d;
            ASSERT_TRUE(chunk_dynamics_get(chunk, cell, &d)) << cell;
            ASSERT_EQ(d.cell_index, cell);
        }
        expect_matches(chunk, model);
    };
    // Checked once before anything is added, so a fault in the remade map is told apart from one
    // in the additions below.
    check();
    ASSERT_FALSE(HasFatalFailure());
    // Both rows were emptied above. Row 6 lies right beside a kept row and row 3000 between two of
    // them, so the new records belong in the middle of the array.
    for (uint32_t row : {6u, 3000u}) {
        ASSERT_TRUE(chunk_dynamics_wake(chunk, row * 64 + 9, 0.5f, 0.0f, CELL_TIER_KINETIC));
        model[row * 64 + 9].tiers = CELL_TIER_KINETIC;
    }
    std::vector<uint64_t> mask(CHUNK_CELL_MASK_WORDS, 0);
    for (uint32_t row : {5u, 100u, 101u, 4000u}) {
        // Bits 0 and 63 are the first and last cell of the row. The word index equals the row
        // number, because both are the cell index divided by 64.
        mask[row] = 0x8000000000000001ull;
        for (uint32_t x : {0u, 63u}) {
            // In row 5 the two cells already have kinetic records and gain a tier, while rows 100,
            // 101 and 4000 get new records. One pass thus has to merge and insert.
            model[row * 64 + x].tiers |= CELL_TIER_THERMAL;
        }
    }
    chunk_dynamics_wake_mask(chunk, mask.data(), CELL_TIER_THERMAL);
    check();
    chunk_destroy(chunk);
}

TEST(ChunkDynamics, MaskPassesIgnoreNullAndEmptyInput) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    std::vector<uint64_t> mask(CHUNK_CELL_MASK_WORDS, 0);
    // Gives cell 5 a record awake in kinetic and thermal, so that a call which wrongly did
    // something would have a record to change.
    ASSERT_TRUE(chunk_dynamics_set(chunk, 5, 0, 0));
    uint32_t changes = chunk->change_counter;
    chunk_dynamics_wake_mask(chunk, nullptr, 1);
    chunk_dynamics_wake_mask(chunk, mask.data(), 1);
    chunk_dynamics_tier_clear_mask(chunk, nullptr, 1);
    chunk_dynamics_tier_clear_mask(chunk, mask.data(), 1);
    mask[0] = 1u << 5;
    // When clearing, tiers 0 names no tier and does nothing, unlike in waking, where it stands for
    // two.
    chunk_dynamics_tier_clear_mask(chunk, mask.data(), 0);
    chunk_dynamics_tier_clear_mask(chunk, mask.data(), CELL_TIER_THIRD) /* the record has none */;
    EXPECT_EQ(chunk->change_counter, changes);
    // A whole chunk wakes in one pass.
    std::fill(mask.begin(), mask.end(), ~uint64_t{0});
    chunk_dynamics_wake_mask(chunk, mask.data(), CELL_TIER_THIRD);
    EXPECT_EQ(chunk_dynamics_count(chunk), CHUNK_CELL_COUNT);
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_THIRD), CHUNK_CELL_COUNT);
    // Only cell 5 was kinetic before the pass. It must keep that tier, and the pass must not wake
    // the other cells in it.
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_KINETIC), 1u);
    // No cell is wet, so clearing the tiers leaves no record a reason to exist and the array must
    // become empty.
    chunk_dynamics_tier_clear_mask(chunk, mask.data(), CELL_TIER_ALL);
    EXPECT_EQ(chunk_dynamics_count(chunk), 0u);
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_ALL), 0u);
    chunk_destroy(chunk);
}

// ---- gases ---------------------------------------------------------------------------------------------------------

constexpr uint16_t kSteam = 20;
// Above kSteam, so smoke comes after steam in the ordered entries checked below.
constexpr uint16_t kSmoke = 21;

// Seven raw entries go in and three come out, sorted by block and then by phase. Liquid comes
// before gas, so liquid steam is first although it stands near the end of the list.
TEST(ChunkGas, EntriesAreNormalisedMergedAndSaturated) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    const cell_gas_entry_t list[] = {
        {kSmoke, 5, 7, 0},                  // phase clamps to 2
        {kSteam, 100, CELL_PHASE_GAS, 0},   // merges with the next
        {kSteam, 65500, CELL_PHASE_GAS, 0}, //
        {0, 50, CELL_PHASE_GAS, 0},         // block 0: skipped
        {kSteam, 0, CELL_PHASE_GAS, 0},     // amount 0: skipped
        {kSteam, 9, CELL_PHASE_LIQUID, 0},  // another phase: another entry
        {kSmoke, 1, CELL_PHASE_GAS, 0},     // merges with the clamped one
    };
    ASSERT_TRUE(chunk_gas_set(chunk, 40, list, 7));
    cell_gas_t g;
    ASSERT_TRUE(chunk_gas_get(chunk, 40, &g));
    EXPECT_EQ(g.cell_index, 40u);
    ASSERT_EQ(g.count, 3);
    EXPECT_EQ(g.entries[0].block, kSteam);
    EXPECT_EQ(g.entries[0].phase, CELL_PHASE_LIQUID);
    EXPECT_EQ(g.entries[1].block, kSteam);
    // The sum would be 65600, which wrapped in 16 bits would leave just 64.
    EXPECT_EQ(g.entries[1].amount, 65535) << "100 + 65500 saturates";
    EXPECT_EQ(g.entries[2].block, kSmoke);
    // The entry with phase 7 is clamped to gas before merging, so 5 and 1 add up. Merging first
    // would leave two smoke entries.
    EXPECT_EQ(g.entries[2].amount, 6);
    EXPECT_EQ(g.entries[2].phase, CELL_PHASE_GAS);
    expect_side_invariants(chunk);

    // The same list again is no change.
    uint32_t changes = chunk->change_counter;
    ASSERT_TRUE(chunk_gas_set(chunk, 40, list, 7));
    // The comparison is made with the normalised result, not with the raw list, so setting the
    // same list again must not raise the counter.
    EXPECT_EQ(chunk->change_counter, changes);
    chunk_destroy(chunk);
}

TEST(ChunkGas, ANinthDistinctGasFailsButOneGasNineTimesIsOneEntry) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    cell_gas_entry_t nine[9];
    for (uint16_t i = 0; i < 9; ++i) {
        // The blocks 30 to 38 are all different, so none of these entries merge and the ninth has
        // no place.
        nine[i] = {static_cast<uint16_t>(30 + i), 10, CELL_PHASE_GAS, 0};
    }
    ASSERT_TRUE(chunk_gas_set(chunk, 1, nine, 2));
    cell_gas_t before;
    ASSERT_TRUE(chunk_gas_get(chunk, 1, &before));
    EXPECT_FALSE(chunk_gas_set(chunk, 1, nine, 9));
    // Cell 2 has no record yet. The failed set must not leave an empty one behind, which the get
    // below confirms.
    EXPECT_FALSE(chunk_gas_set(chunk, 2, nine, 9));
    cell_gas_t after;
    ASSERT_TRUE(chunk_gas_get(chunk, 1, &after));
    // Compares the full structs, unused entries included, so chunk_gas_get has to fill those in
    // the same way each time.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(cell_gas_t)), 0) << "a failed set changes nothing";
    EXPECT_FALSE(chunk_gas_get(chunk, 2, &after));
    ASSERT_TRUE(chunk_gas_set(chunk, 2, nine, 8));
    ASSERT_TRUE(chunk_gas_get(chunk, 2, &after));
    EXPECT_EQ(after.count, 8);

    for (auto &e : nine) {
        e.block = kSteam;
    }
    // The limit of eight applies after merging, not to the length of the list: nine entries of 10
    // become one of 90.
    ASSERT_TRUE(chunk_gas_set(chunk, 3, nine, 9));
    ASSERT_TRUE(chunk_gas_get(chunk, 3, &after));
    ASSERT_EQ(after.count, 1);
    EXPECT_EQ(after.entries[0].amount, 90);
    EXPECT_FALSE(chunk_gas_set(chunk, CHUNK_CELL_COUNT, nine, 1));
    chunk_destroy(chunk);
}

// A gas record exists while it has entries or flags. The steps empty one of the two while the
// other remains, in both orders of creation, and then take away the last.
TEST(ChunkGas, FlagsKeepAnEmptyRecordAlive) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    const cell_gas_entry_t steam = {kSteam, 50, CELL_PHASE_GAS, 0};
    cell_gas_t g;
    ASSERT_TRUE(chunk_gas_set(chunk, 9, nullptr, 0)) << "an empty list on a cell without record";
    // Flags of 0 on a cell without record must succeed and create nothing, as the empty list does
    // in the call before.
    ASSERT_TRUE(chunk_gas_flags_set(chunk, 9, 0));
    EXPECT_EQ(chunk_gas_count(chunk), 0u);

    ASSERT_TRUE(chunk_gas_set(chunk, 9, &steam, 1));
    ASSERT_TRUE(chunk_gas_flags_set(chunk, 9, CELL_GAS_FLAG_VACUUM));
    ASSERT_TRUE(chunk_gas_set(chunk, 9, nullptr, 0));
    ASSERT_TRUE(chunk_gas_get(chunk, 9, &g)) << "the vacuum flag keeps the record";
    EXPECT_EQ(g.count, 0);
    EXPECT_EQ(g.flags, CELL_GAS_FLAG_VACUUM);
    ASSERT_TRUE(chunk_gas_set(chunk, 9, &steam, 1));
    ASSERT_TRUE(chunk_gas_get(chunk, 9, &g));
    EXPECT_EQ(g.flags, CELL_GAS_FLAG_VACUUM) << "setting gases keeps the flags";
    // Emptying the list leaves the record, because the flag is still set. The next call takes the
    // flag and with it the record.
    ASSERT_TRUE(chunk_gas_set(chunk, 9, nullptr, 0));
    ASSERT_TRUE(chunk_gas_flags_set(chunk, 9, 0));
    EXPECT_FALSE(chunk_gas_get(chunk, 9, &g)) << "no entries and no flags: removed";

    // Flags alone make an empty record.
    ASSERT_TRUE(chunk_gas_flags_set(chunk, 12, CELL_GAS_FLAG_VACUUM));
    ASSERT_TRUE(chunk_gas_get(chunk, 12, &g));
    EXPECT_EQ(g.count, 0);
    expect_side_invariants(chunk);
    chunk_destroy(chunk);
}

TEST(ChunkGas, RandomEditsKeepTheRecordInvariants) {
    SplitMix64 rng(77);
    chunk_t *chunk = chunk_create({0, 0, 0});
    std::map<uint32_t, bool> present;
    for (int step = 0; step < 2000; ++step) {
        // At most 64 different cells for 2000 steps, so the same records are changed, emptied and
        // filled again many times.
        uint32_t cell = rng.below(64) * 4099u % CHUNK_CELL_COUNT;
        if (rng.below(4) == 0) {
            chunk_gas_flags_set(chunk, cell, static_cast<uint8_t>(rng.below(2)));
        } else {
            cell_gas_entry_t list[12];
            uint8_t n = static_cast<uint8_t>(rng.below(12));
            for (uint8_t i = 0; i < n; ++i) {
                // Small ranges make the special cases frequent: block 0 and amount 0 are skipped,
                // phases 3 and 4 are clamped, and two amounts of 60000 saturate when merged.
                list[i] = {static_cast<uint16_t>(rng.below(6)), static_cast<uint16_t>(rng.below(3) * 30000),
                           static_cast<uint8_t>(rng.below(5)), static_cast<uint8_t>(rng.below(255))};
            }
            // The result is not checked, because a list can rightly fail: five blocks in three
            // phases allow more than eight distinct entries. The invariants must hold either way.
            chunk_gas_set(chunk, cell, list, n);
        }
        if (step % 100 == 0) {
            expect_side_invariants(chunk);
        }
    }
    expect_side_invariants(chunk);
    chunk_destroy(chunk);
}

// ---- block entities ------------------------------------------------------------------------------------------------

class ChunkEntities : public ChunkEnv {};

TEST_F(ChunkEntities, PutReplaceRemoveAndAwakeCounts) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    chunk_block_entity_t a = box_entity(500, 1);
    // Entities from box_entity are awake unless the third argument is true, which puts them to
    // sleep. The one awake entity counted below is therefore the one at cell 500.
    chunk_block_entity_t b = box_entity(20, 2, true);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &a));
    ASSERT_TRUE(chunk_block_entity_put(chunk, &b));
    chunk_block_entity_t raw = raw_entity(90, "other:thing", {1, 2});
    ASSERT_TRUE(chunk_block_entity_put(chunk, &raw));
    EXPECT_EQ(chunk_block_entity_count(chunk), 3u);
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 1u);
    // They were put at 500, 20 and 90, so the chunk has to insert them in order rather than
    // append.
    EXPECT_EQ(chunk_block_entity_at(chunk, 0)->cell_index, 20u) << "kept in cell order";
    EXPECT_EQ(chunk_block_entity_at(chunk, 1)->cell_index, 90u);
    EXPECT_EQ(chunk_block_entity_at(chunk, 3), nullptr);
    EXPECT_EQ(g_test_box_live, 2);

    // Replacing destroys the old payload and keeps one entity at the cell.
    chunk_block_entity_t c = box_entity(500, 3, true);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &c));
    EXPECT_EQ(chunk_block_entity_count(chunk), 3u);
    // Still 2: the new box came in and the old one at cell 500 was destroyed. The raw entity has
    // no TestBox and does not count here.
    EXPECT_EQ(g_test_box_live, 2);
    // The new entity at 500 is asleep and replaces the only awake one, so the count has to drop
    // with the old record.
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 0u);
    EXPECT_EQ(static_cast<TestBox *>(chunk_block_entity_get(chunk, 500)->payload)->value, 3u);

    // Putting back the chunk's own record (changed in place) keeps its payload rather than freeing it.
    chunk_block_entity_t *held = chunk_block_entity_get(chunk, 90);
    held->state = 4;
    // Here the old and the new record are the same object. Destroying the old payload first, as in
    // an ordinary replacement, would free the bytes read below.
    ASSERT_TRUE(chunk_block_entity_put(chunk, held));
    EXPECT_EQ(chunk_block_entity_get(chunk, 90)->state, 4);
    ASSERT_EQ(chunk_block_entity_get(chunk, 90)->raw_size, 2u);
    EXPECT_EQ(static_cast<uint8_t *>(chunk_block_entity_get(chunk, 90)->payload)[1], 2);
    EXPECT_EQ(chunk_block_entity_count(chunk), 3u);

    chunk_block_entity_t *e = chunk_block_entity_get(chunk, 20);
    ASSERT_NE(e, nullptr);
    uint32_t entity_changes = chunk->entity_counter;
    chunk_block_entity_awake_set(chunk, e, 1);
    // 5 counts as awake just like 1, so this second call changes nothing and raises neither count.
    chunk_block_entity_awake_set(chunk, e, 5);
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 1u);
    EXPECT_EQ(chunk->entity_counter, entity_changes + 1) << "only a different flag is a change";
    chunk_block_entity_touch(chunk, 20);
    // Cell 21 has no entity, so this touch is not a change. The total of 2 comes from the first
    // wake and the touch of cell 20.
    chunk_block_entity_touch(chunk, 21);
    EXPECT_EQ(chunk->entity_counter, entity_changes + 2);

    EXPECT_TRUE(chunk_block_entity_remove(chunk, 20));
    EXPECT_FALSE(chunk_block_entity_remove(chunk, 20));
    // The entity at cell 20 was awake when removed, so the removal has to lower the awake count
    // too.
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 0u);
    EXPECT_EQ(g_test_box_live, 1);
    EXPECT_EQ(chunk_block_entity_get(chunk, 20), nullptr);
    chunk_destroy(chunk);
    EXPECT_EQ(g_test_box_live, 0) << "destroying the chunk destroys the payloads";
}

// Put takes over the payload whether it succeeds or not. A caller must not free or use it after a
// refusal, and these cases check that each kind of refusal destroys it.
TEST_F(ChunkEntities, ARefusedPutDestroysThePayload) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    chunk_block_entity_t bad = box_entity(CHUNK_CELL_COUNT, 1);
    EXPECT_FALSE(chunk_block_entity_put(chunk, &bad));
    chunk_block_entity_t orphan = box_entity(1, 1);
    // Even without a chunk the payload is taken and destroyed, so that a caller needs no separate
    // path for this failure.
    EXPECT_FALSE(chunk_block_entity_put(nullptr, &orphan));
    chunk_block_entity_t raw = raw_entity(CHUNK_CELL_COUNT + 5, "other:thing", {1});
    EXPECT_FALSE(chunk_block_entity_put(chunk, &raw)); // freed; the leak checker would see it otherwise
    EXPECT_EQ(g_test_box_live, 0);
    EXPECT_EQ(chunk_block_entity_count(chunk), 0u);

    // Ids the chunk format cannot carry would make the whole chunk unreadable at its next load.
    const std::string long_id = "x:" + std::string(126, 'a'); // 128 bytes
    chunk_block_entity_t empty_type = raw_entity(2, "", {1});
    chunk_block_entity_t long_type = raw_entity(3, intern_get(long_id.c_str()), {1});
    chunk_block_entity_t long_pattern = box_entity(4, 1);
    // The type of this box is fine and only the pattern id is too long, so both ids have to be
    // checked on a put.
    long_pattern.pattern_id = intern_get(long_id.c_str());
    // The capture has to begin before the puts, since the refusals write to the log, and
    // chunk_block_entity_put itself returns only false.
    log_capture_begin();
    EXPECT_FALSE(chunk_block_entity_put(chunk, &empty_type));
    EXPECT_FALSE(chunk_block_entity_put(chunk, &long_type));
    EXPECT_FALSE(chunk_block_entity_put(chunk, &long_pattern));
    EXPECT_NE(log_capture_end().find("Block entity at cell 4 refused"), std::string::npos);
    EXPECT_EQ(g_test_box_live, 0);
    EXPECT_EQ(chunk_block_entity_count(chunk), 0u);

    // The longest storable id still goes in.
    const std::string longest = long_id.substr(0, 127);
    // 127 bytes, one less than the id refused above, which fixes the limit from both sides.
    chunk_block_entity_t fits = raw_entity(5, intern_get(longest.c_str()), {7});
    EXPECT_TRUE(chunk_block_entity_put(chunk, &fits));
    chunk_destroy(chunk);
}

// Membership in a multiblock is read from the entity at the cell, and it depends on the pattern
// id: an entity without one belongs to none, whatever its other fields hold.
TEST_F(ChunkEntities, MultiblockMembershipFromTheEntities) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    chunk_multiblock_ref_t ref;
    EXPECT_FALSE(chunk_entity_multiblock_at(chunk, 7, &ref)) << "no entity, no blob";
    chunk_block_entity_t member = box_entity(7, 1);
    member.pattern_id = intern_get("test:furnace");
    member.rotation = 2;
    member.state = 9;
    // The master's coordinates differ from each other, one is negative and one is large, so a
    // swapped axis, a lost sign or a value cut to 16 bits would show.
    member.master_x = -5;
    member.master_y = 70;
    member.master_z = 123456;
    ASSERT_TRUE(chunk_block_entity_put(chunk, &member));
    chunk_block_entity_t plain = box_entity(8, 2);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &plain));
    ASSERT_TRUE(chunk_entity_multiblock_at(chunk, 7, &ref));
    // Interning the same text again must give the same value, so ids can be compared directly
    // without comparing their characters.
    EXPECT_EQ(ref.pattern_id, intern_get("test:furnace"));
    EXPECT_EQ(ref.rotation, 2);
    EXPECT_EQ(ref.state, 9);
    EXPECT_EQ(ref.master_x, -5);
    EXPECT_EQ(ref.master_y, 70);
    EXPECT_EQ(ref.master_z, 123456);
    EXPECT_FALSE(chunk_entity_multiblock_at(chunk, 8, &ref)) << "an entity without pattern";
    EXPECT_FALSE(chunk_entity_multiblock_at(chunk, 9, &ref));
    chunk_destroy(chunk);
}

} // namespace
