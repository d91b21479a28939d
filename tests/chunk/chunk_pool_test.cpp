// The pools of big chunk blocks: cell index arrays and cell map pages go back to their pool when the last holder lets
// go, come out of it for the next taker with whatever a former owner wrote in them, and the pool keeps no more than
// its bounds.
#include "chunk_fixture.h"

#include "world/chunk_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr cell_word_t kStone = cell_word_make(1, 0, 0, 0, 0, CELL_PHASE_SOLID);
constexpr cell_word_t kDirt = cell_word_make(2, 0, 0, 0, 0, CELL_PHASE_SOLID);

class ChunkPool : public ::testing::Test {
protected:
    void SetUp() override { chunk_pool_drain(); }
    void TearDown() override { chunk_pool_drain(); }
};

// The index a snapshot shared comes back to the pool once both the chunk (which copied it before its next write) and
// the snapshot have let go; the next chunk that needs an index takes that block, full of the old chunk's values, and
// must still read every cell it did not write as its first palette entry.
TEST_F(ChunkPool, ACellIndexComesBackAndAReusedOneStartsClear) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    for (int32_t y = 0; y < 64; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            ASSERT_TRUE(chunk_block_set(chunk, x, y, (x + y) % 64, kStone));
        }
    }
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    ASSERT_NE(snapshot, nullptr);
    const uint16_t *shared = chunk->cell_index;
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, kDirt)); // copy before write
    EXPECT_NE(chunk->cell_index, shared);
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(snapshot), 1, 1, 1), 0u) << "the snapshot kept its cells";
    EXPECT_EQ(chunk_block_get(chunk, 1, 1, 1), kDirt);
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_CELL_INDEX), 0u);
    chunk_snapshot_release(snapshot);
    chunk_destroy(chunk);
    // The snapshot's array went when its chunk view did; the chunk's own with the chunk.
    EXPECT_GE(chunk_pool_count(CHUNK_POOL_CELL_INDEX), 1u);

    const uint32_t pooled = chunk_pool_count(CHUNK_POOL_CELL_INDEX);
    chunk_t *fresh = chunk_create({1, 0, 0});
    ASSERT_TRUE(chunk_block_set(fresh, 5, 6, 7, kDirt));
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_CELL_INDEX), pooled - 1) << "the new index came from the pool";
    for (int32_t y = 0; y < 64; ++y) {
        for (int32_t z = 0; z < 64; ++z) {
            for (int32_t x = 0; x < 64; ++x) {
                const cell_word_t want = (x == 5 && y == 6 && z == 7) ? kDirt : 0u;
                ASSERT_EQ(chunk_block_get(fresh, x, y, z), want) << x << " " << y << " " << z;
            }
        }
    }
    chunk_destroy(fresh);
}

TEST_F(ChunkPool, BoundsOnBlocksAndWrittenBytes) {
    const size_t map_block = chunk_pool_block_size(CHUNK_POOL_SIDE_MAP);
    // A block given back is the next one taken, with the bytes it had written.
    size_t written = 99;
    void *block = chunk_pool_take(CHUNK_POOL_SIDE_MAP, &written);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(written, 0u) << "a new block has nothing written";
    chunk_pool_give(CHUNK_POOL_SIDE_MAP, block, 4096);
    EXPECT_EQ(chunk_pool_take(CHUNK_POOL_SIDE_MAP, &written), block);
    EXPECT_EQ(written, 4096u);
    chunk_pool_give(CHUNK_POOL_SIDE_MAP, block, 0);

    struct Case {
        size_t touched; // bytes written in each block given back
        uint32_t kept;  // blocks the pool holds after more than enough were given
    };
    const Case cases[] = {
        {4096, CHUNK_POOL_BLOCKS},                                             // bounded by the block count
        {map_block, static_cast<uint32_t>(CHUNK_POOL_BYTES / map_block)},      // by the written bytes
        {10 * map_block, static_cast<uint32_t>(CHUNK_POOL_BYTES / map_block)}, // a claim past the block's size
    };
    for (const Case &c : cases) {
        chunk_pool_drain();
        std::vector<void *> blocks(CHUNK_POOL_BLOCKS + 8);
        for (void *&b : blocks) {
            b = chunk_pool_take(CHUNK_POOL_SIDE_MAP, nullptr);
            ASSERT_NE(b, nullptr);
        }
        for (void *b : blocks) {
            chunk_pool_give(CHUNK_POOL_SIDE_MAP, b, c.touched);
        }
        EXPECT_EQ(chunk_pool_count(CHUNK_POOL_SIDE_MAP), c.kept) << "touched " << c.touched;
    }
    chunk_pool_give(CHUNK_POOL_CELL_INDEX, nullptr, 0);
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_CELL_INDEX), 0u);
    chunk_pool_drain();
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_SIDE_MAP), 0u);
}

// A shared array that came from the pool is resized by copying into a new array; the old block returns to the pool.
TEST_F(ChunkPool, ResizingAPooledArrayKeepsItsElements) {
    const size_t index_bytes = sizeof(uint16_t) * CHUNK_CELL_COUNT;
    for (size_t bytes : {size_t{64}, index_bytes + 4096}) {
        chunk_pool_drain();
        auto *array = static_cast<uint16_t *>(chunk_shared_alloc(index_bytes, false));
        ASSERT_NE(array, nullptr);
        for (uint32_t i = 0; i < CHUNK_CELL_COUNT; ++i) {
            array[i] = static_cast<uint16_t>(i * 7);
        }
        auto *resized = static_cast<uint16_t *>(chunk_shared_realloc(array, bytes));
        ASSERT_NE(resized, nullptr);
        EXPECT_EQ(chunk_shared_refs(resized), 1u);
        EXPECT_EQ(chunk_pool_count(CHUNK_POOL_CELL_INDEX), 1u) << "the pooled block went back";
        const size_t kept = std::min(bytes, index_bytes) / sizeof(uint16_t);
        for (size_t i = 0; i < kept; ++i) {
            ASSERT_EQ(resized[i], static_cast<uint16_t>(i * 7)) << i;
        }
        chunk_shared_release(resized);
        EXPECT_EQ(chunk_pool_count(CHUNK_POOL_CELL_INDEX), 1u) << "an ordinary array is not pooled";
    }
}

// A map block that held another chunk's records (stale slot numbers in its pages) serves a new map: only the cells
// entered into the new map are found, wherever the old ones lay.
TEST_F(ChunkPool, AReusedMapBlockFindsOnlyItsOwnRecords) {
    chunk_t *first = chunk_create({0, 0, 0});
    for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT; cell += 37) {
        ASSERT_TRUE(chunk_dynamics_wake(first, cell, 1.0f, 0.0f, CELL_TIER_KINETIC));
    }
    ASSERT_NE(first->dynamics_map, nullptr);
    chunk_destroy(first);
    ASSERT_EQ(chunk_pool_count(CHUNK_POOL_SIDE_MAP), 1u);

    chunk_t *second = chunk_create({1, 0, 0});
    std::vector<uint32_t> cells;
    for (uint32_t cell = 5; cell < CHUNK_CELL_COUNT; cell += 1001) {
        cells.push_back(cell);
        ASSERT_TRUE(chunk_dynamics_wake(second, cell, 2.0f, 0.0f, CELL_TIER_THERMAL));
    }
    ASSERT_NE(second->dynamics_map, nullptr);
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_SIDE_MAP), 0u) << "the map took the pooled block";
    uint32_t found = 0;
    for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT; ++cell) {
        cell_dynamics_t d;
        if (chunk_dynamics_get(second, cell, &d)) {
            ASSERT_EQ(d.cell_index, cell);
            ASSERT_EQ(d.tiers, CELL_TIER_THERMAL) << cell;
            ++found;
        }
    }
    EXPECT_EQ(found, cells.size());
    // Thinned out and put in order, the map goes back to the pool.
    for (size_t i = 4; i < cells.size(); ++i) {
        chunk_dynamics_clear(second, cells[i]);
    }
    ASSERT_TRUE(chunk_snapshot_publish(second));
    EXPECT_EQ(second->dynamics_map, nullptr);
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_SIDE_MAP), 1u);
    for (size_t i = 0; i < cells.size(); ++i) {
        cell_dynamics_t d;
        EXPECT_EQ(chunk_dynamics_get(second, cells[i], &d), i < 4) << cells[i];
    }
    chunk_destroy(second);
}

} // namespace
