// Cell operations at world coordinates: they land in the right chunk and cell, and do nothing without a chunk.
#include "chunk_store_fixture.h"

#include "world/chunk_internal.h"

namespace {

using ChunkStoreCells = ChunkStoreEnv;

// Three chunks on both sides of zero catch a conversion that truncates instead of rounding down.
// The store takes over the chunks put into it, so destroying it is all the cleanup needed; the
// pointers kept here are only for looking inside.
TEST_F(ChunkStoreCells, WorldCoordinatesAddressTheFlooredChunkAndLocalCell) {
    chunk_store_t *store = chunk_store_create();
    chunk_t *west = chunk_store_put(store, chunk_create(chunk_pos_t{-1, 0, 0}));
    chunk_t *origin = chunk_store_put(store, chunk_create(chunk_pos_t{0, 0, 0}));
    chunk_t *deep = chunk_store_put(store, chunk_create(chunk_pos_t{-2, -1, 1}));

    // World coordinates, the chunk they should fall into, and the local cell expected there.
    struct Case {
        int32_t x, y, z;
        chunk_t *chunk;
        int32_t lx, ly, lz;
    };
    // A chunk is 64 cells wide. For x = -65 the chunk is floor(-65 / 64) = -2 and the local cell
    // -65 + 128 = 63, where truncation would give chunk -1. For x = -64 the result is chunk -1,
    // cell 0, and z = 64 is the first cell of chunk 1.
    const Case cases[] = {
        {-1, 0, 0, west, 63, 0, 0},       {-64, 0, 0, west, 0, 0, 0},     {0, 0, 0, origin, 0, 0, 0},
        {63, 63, 63, origin, 63, 63, 63}, {-65, -1, 64, deep, 63, 63, 0}, {-128, -64, 127, deep, 0, 0, 63},
    };
    // Every case writes another block id, 1 to 6, so a value left by an earlier case cannot
    // satisfy a later check.
    uint16_t block = 1;
    for (const Case &c : cases) {
        const cell_word_t word = cell_word_make(block++, 0, 0, 0, 0, 0);
        ASSERT_TRUE(chunk_store_block_set(store, c.x, c.y, c.z, word)) << c.x << "," << c.y << "," << c.z;
        // Read from the chunk directly as well as through the store. A wrong conversion shared by
        // the store's setter and getter would agree with itself and pass the second check alone.
        EXPECT_EQ(chunk_block_get(c.chunk, c.lx, c.ly, c.lz), word) << c.x << "," << c.y << "," << c.z;
        EXPECT_EQ(chunk_store_block_get(store, c.x, c.y, c.z), word);
    }
    chunk_store_destroy(store);
}

// Every forwarder reaches the chunk at the cell index of the world cell (here in a chunk at negative coordinates).
TEST_F(ChunkStoreCells, ForwardersReachTheCellsRecords) {
    chunk_store_t *store = chunk_store_create();
    chunk_t *chunk = chunk_store_put(store, chunk_create(chunk_pos_t{-1, -1, -1}));
    const int32_t x = -2, y = -3, z = -4;
    // In chunk -1 the local coordinate is the world coordinate plus 64, so (-2, -3, -4) becomes
    // (62, 61, 60). Three different values also expose swapped axes.
    const uint32_t cell = cell_index_from_local(62, 61, 60);

    const cell_stratum_t strata[2] = {{4, 128, 0}, {5, 255, 1}};
    ASSERT_TRUE(chunk_store_strata_set(store, x, y, z, strata, 2));
    chunk_strata_t got{};
    ASSERT_TRUE(chunk_strata_get(chunk, cell, &got));
    EXPECT_EQ(got.count, 2);
    ASSERT_TRUE(chunk_store_strata_get(store, x, y, z, &got));
    EXPECT_EQ(got.strata[1].block, 5);

    const cell_gas_entry_t gas = {9, 300, CELL_PHASE_GAS, 0};
    ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, &gas, 1));
    // Setting the flags must keep the entries written just before, so amount and flags are both
    // checked in the same record.
    ASSERT_TRUE(chunk_store_gas_flags_set(store, x, y, z, CELL_GAS_FLAG_VACUUM));
    cell_gas_t g{};
    ASSERT_TRUE(chunk_gas_get(chunk, cell, &g));
    EXPECT_EQ(g.entries[0].amount, 300);
    EXPECT_EQ(g.flags, CELL_GAS_FLAG_VACUUM);
    ASSERT_TRUE(chunk_store_gas_get(store, x, y, z, &g));

    // The deltas 2 and 3 given here are replaced by the 4 and 5 of the next call. The values
    // expected in the record at the end all differ, so a forwarder that passes an argument to the
    // wrong field is noticed.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, x, y, z, 2.0f, 3.0f, CELL_TIER_THIRD));
    ASSERT_TRUE(chunk_store_dynamics_set(store, x, y, z, 4.0f, 5.0f));
    ASSERT_TRUE(chunk_store_dynamics_set_latent(store, x, y, z, 6.0f));
    ASSERT_TRUE(chunk_store_dynamics_set_burn(store, x, y, z, 7, 8.0f));
    ASSERT_TRUE(chunk_store_dynamics_glow_sent_set(store, x, y, z, 1));
    ASSERT_TRUE(chunk_store_dynamics_fall_set(store, x, y, z, 2, 3));
    ASSERT_TRUE(chunk_store_dynamics_set_wet(store, x, y, z, 10));
    chunk_store_dynamics_tier_clear(store, x, y, z, CELL_TIER_KINETIC);
    cell_dynamics_t d{};
    ASSERT_TRUE(chunk_dynamics_get(chunk, cell, &d));
    EXPECT_EQ(d.temperature_delta, 4.0f);
    EXPECT_EQ(d.second_thermal, 5.0f);
    EXPECT_EQ(d.latent_heat, 6.0f);
    EXPECT_EQ(d.burning_block, 7);
    EXPECT_EQ(d.burn_time, 8.0f);
    EXPECT_EQ(d.glow_sent, 1);
    EXPECT_EQ(d.fall_state[0], 2);
    EXPECT_EQ(d.fall_state[1], 3);
    EXPECT_EQ(d.wet_block, 10);
    // The wake asked for THIRD alone, and THERMAL was added by the setters after it. The clear
    // names only KINETIC, so it must leave these two standing.
    EXPECT_EQ(d.tiers, CELL_TIER_THERMAL | CELL_TIER_THIRD);
    ASSERT_TRUE(chunk_store_dynamics_get(store, x, y, z, &d));
    chunk_store_dynamics_clear(store, x, y, z);
    EXPECT_FALSE(chunk_dynamics_get(chunk, cell, &d));

    // The entity's cell index comes from the coordinates, whatever the record said.
    chunk_block_entity_t e = tag_entity(12345, 5);
    ASSERT_TRUE(chunk_store_block_entity_put(store, x, y, z, &e));
    chunk_block_entity_t *stored = chunk_store_block_entity_get(store, x, y, z);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored, chunk_block_entity_get(chunk, cell));
    EXPECT_EQ(stored->cell_index, cell);
    EXPECT_EQ(chunk_block_entity_get(chunk, 12345), nullptr);
    chunk_store_block_entity_awake_set(store, x, y, z, 1);
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 1u);
    // The counter is read after the put and the awake change, so the difference of exactly 1
    // belongs to the touch alone.
    const uint32_t counter = chunk->entity_counter;
    chunk_store_block_entity_touch(store, x, y, z);
    EXPECT_EQ(chunk->entity_counter, counter + 1);
    EXPECT_TRUE(chunk_store_block_entity_remove(store, x, y, z));
    // A second removal finds nothing and says so. The payload is already gone at this point,
    // before the store is destroyed.
    EXPECT_FALSE(chunk_store_block_entity_remove(store, x, y, z));
    EXPECT_EQ(g_tag_live.load(), 0);
    chunk_store_destroy(store);
}

TEST_F(ChunkStoreCells, WithoutAChunkEveryOperationAnswersNothingAndChangesNothing) {
    chunk_store_t *store = chunk_store_create();
    const int32_t x = 100, y = 0, z = 0; // chunk (1, 0, 0) is not in the store
    const cell_stratum_t stratum = {4, 128, 0};
    const cell_gas_entry_t gas = {9, 300, CELL_PHASE_GAS, 0};
    chunk_strata_t strata{};
    cell_gas_t g{};
    cell_dynamics_t d{};
    // The same answers are required from a store that lacks the chunk and from no store at all.
    // The cast is needed because a braced list of a pointer and a bare nullptr has no common type
    // to deduce.
    for (chunk_store_t *s : {store, static_cast<chunk_store_t *>(nullptr)}) {
        EXPECT_EQ(chunk_store_block_get(s, x, y, z), 0u);
        EXPECT_FALSE(chunk_store_block_set(s, x, y, z, cell_word_make(1, 0, 0, 0, 0, 0)));
        EXPECT_FALSE(chunk_store_strata_set(s, x, y, z, &stratum, 1));
        EXPECT_FALSE(chunk_store_strata_get(s, x, y, z, &strata));
        EXPECT_FALSE(chunk_store_gas_set(s, x, y, z, &gas, 1));
        EXPECT_FALSE(chunk_store_gas_flags_set(s, x, y, z, 1));
        EXPECT_FALSE(chunk_store_gas_get(s, x, y, z, &g));
        EXPECT_FALSE(chunk_store_dynamics_set(s, x, y, z, 1, 1));
        EXPECT_FALSE(chunk_store_dynamics_wake(s, x, y, z, 1, 1, 0));
        EXPECT_FALSE(chunk_store_dynamics_set_wet(s, x, y, z, 3));
        EXPECT_FALSE(chunk_store_dynamics_get(s, x, y, z, &d));
        EXPECT_EQ(chunk_store_block_entity_get(s, x, y, z), nullptr);
        EXPECT_FALSE(chunk_store_block_entity_remove(s, x, y, z));
        // These calls return nothing to check; the test is that they come back without a chunk to
        // work on.
        chunk_store_dynamics_clear(s, x, y, z);
        chunk_store_dynamics_tier_clear(s, x, y, z, 1);
        chunk_store_block_entity_touch(s, x, y, z);
        chunk_store_block_entity_awake_set(s, x, y, z, 1);
        chunk_store_touch(s, x, y, z);

        // The store owns the payload it is handed even when there is no chunk to hold it.
        chunk_block_entity_t e = tag_entity(0, 1);
        // Exactly one live payload also shows that the previous round left none behind.
        EXPECT_EQ(g_tag_live.load(), 1);
        EXPECT_FALSE(chunk_store_block_entity_put(s, x, y, z, &e));
        EXPECT_EQ(g_tag_live.load(), 0) << "the payload was destroyed";
    }
    EXPECT_FALSE(chunk_store_block_entity_put(store, 0, 0, 0, nullptr));
    // None of the writes above may have created the missing chunk as a side effect.
    EXPECT_FALSE(chunk_store_contains(store, chunk_pos_t{1, 0, 0}));
    chunk_store_edit_lock(nullptr);
    chunk_store_edit_unlock(nullptr);
    chunk_store_destroy(store);
}

} // namespace
