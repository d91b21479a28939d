// The pools of big chunk blocks: cell index arrays and cell map pages go back to their pool when the last holder lets
// go, come out of it for the next taker with whatever a former owner wrote in them, and the pool keeps no more than
// its bounds.
#include "chunk_fixture.h"

#include "world/chunk_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr cell_word_t kStonePool = cell_word_make(1, 0, 0, 0, 0, CELL_PHASE_SOLID);
constexpr cell_word_t kDirtPool = cell_word_make(2, 0, 0, 0, 0, CELL_PHASE_SOLID);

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
            ASSERT_TRUE(chunk_block_set(chunk, x, y, (x + y) % 64, kStonePool));
        }
    }
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    ASSERT_NE(snapshot, nullptr);
    const uint16_t *shared = chunk->cell_index;
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, kDirtPool)); // copy before write
    EXPECT_NE(chunk->cell_index, shared);
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(snapshot), 1, 1, 1), 0u) << "the snapshot kept its cells";
    EXPECT_EQ(chunk_block_get(chunk, 1, 1, 1), kDirtPool);
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_CELL_INDEX), 0u);
    chunk_snapshot_release(snapshot);
    chunk_destroy(chunk);
    // The snapshot's array went when its chunk view did; the chunk's own with the chunk.
    EXPECT_GE(chunk_pool_count(CHUNK_POOL_CELL_INDEX), 1u);

    const uint32_t pooled = chunk_pool_count(CHUNK_POOL_CELL_INDEX);
    chunk_t *fresh = chunk_create({1, 0, 0});
    ASSERT_TRUE(chunk_block_set(fresh, 5, 6, 7, kDirtPool));
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_CELL_INDEX), pooled - 1) << "the new index came from the pool";
    for (int32_t y = 0; y < 64; ++y) {
        for (int32_t z = 0; z < 64; ++z) {
            for (int32_t x = 0; x < 64; ++x) {
                const cell_word_t want = (x == 5 && y == 6 && z == 7) ? kDirtPool : 0u;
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

// Shared arrays from CHUNK_POOL_ARRAY_MIN bytes (header included) come from the pool of the next power of two; smaller
// and larger ones are ordinary allocations. A block given back serves the next array of its size, and an array that
// grows moves into a bigger block with its elements.
TEST_F(ChunkPool, BigArraysComeFromThePoolOfTheirSize) {
    const auto last = static_cast<chunk_pool_kind_t>(CHUNK_POOL_KINDS - 1);
    const struct {
        size_t bytes; // with the header
        chunk_pool_kind_t kind;
    } cases[] = {
        {1000, CHUNK_POOL_KINDS},
        {CHUNK_POOL_ARRAY_MIN - 1, CHUNK_POOL_KINDS},
        {CHUNK_POOL_ARRAY_MIN, CHUNK_POOL_ARRAY_FIRST},
        {CHUNK_POOL_ARRAY_MIN + 1, static_cast<chunk_pool_kind_t>(CHUNK_POOL_ARRAY_FIRST + 1)},
        {CHUNK_POOL_ARRAY_MAX, last},
        {CHUNK_POOL_ARRAY_MAX + 1, CHUNK_POOL_KINDS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(chunk_pool_array_kind(c.bytes), c.kind) << c.bytes;
    }
    EXPECT_EQ(chunk_pool_block_size(last), CHUNK_POOL_ARRAY_MAX);

    const size_t small = 70u << 10, big = 100u << 10; // both in the 128 KiB blocks
    const chunk_pool_kind_t kind = chunk_pool_array_kind(CHUNK_SHARED_HEADER + big);
    auto *array = static_cast<uint32_t *>(chunk_shared_alloc(big, true));
    ASSERT_NE(array, nullptr);
    for (size_t i = 0; i < big / sizeof(uint32_t); ++i) {
        ASSERT_EQ(array[i], 0u) << "zeroed on request";
        array[i] = static_cast<uint32_t>(i * 3);
    }
    auto *grown = static_cast<uint32_t *>(chunk_shared_realloc(array, 3 * big));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(chunk_pool_count(kind), 1u) << "the old block went back";
    for (size_t i = 0; i < big / sizeof(uint32_t); ++i) {
        ASSERT_EQ(grown[i], static_cast<uint32_t>(i * 3)) << i;
    }
    chunk_shared_release(grown);
    EXPECT_EQ(chunk_pool_count(chunk_pool_array_kind(CHUNK_SHARED_HEADER + 3 * big)), 1u);
    void *again = chunk_shared_alloc(small, false);
    EXPECT_EQ(chunk_pool_count(kind), 0u) << "a smaller array of the same block size took the pooled block";
    chunk_shared_release(again);
    EXPECT_EQ(chunk_pool_count(kind), 1u);
}

// A take that finds its pool empty asks for warm blocks; warming makes them, every byte writable, up to the kind's
// bound however often the pool ran empty, and never for plain map blocks (a new map writes only the pages it uses).
TEST_F(ChunkPool, WarmingFillsThePoolsThatRanShort) {
    EXPECT_FALSE(chunk_pool_warm_wanted());
    void *plain_map = chunk_pool_take(CHUNK_POOL_SIDE_MAP, nullptr);
    EXPECT_FALSE(chunk_pool_warm_wanted()) << "plain map blocks are never warmed";

    const auto largest = static_cast<chunk_pool_kind_t>(CHUNK_POOL_KINDS - 1);
    const chunk_pool_kind_t mid = chunk_pool_array_kind(CHUNK_POOL_WARM_BYTES / 4);
    std::vector<std::pair<chunk_pool_kind_t, void *>> taken;
    for (chunk_pool_kind_t kind : {largest, largest, largest, mid}) {
        taken.emplace_back(kind, chunk_pool_take(kind, nullptr));
        ASSERT_NE(taken.back().second, nullptr);
    }
    size_t touched = 0;
    EXPECT_EQ(chunk_pool_take_touched(CHUNK_POOL_SIDE_MAP_WARM, 0, &touched), nullptr) << "never makes a block";
    EXPECT_TRUE(chunk_pool_warm_wanted());

    chunk_pool_warm();
    EXPECT_FALSE(chunk_pool_warm_wanted());
    EXPECT_EQ(chunk_pool_count(largest), 1u) << "three misses, but room for one block of the largest size";
    EXPECT_EQ(chunk_pool_count(mid), 1u) << "one miss, one block";
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_SIDE_MAP), 0u);
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_SIDE_MAP_WARM), 1u);

    // A warm block is written whole, so it is found for any extent a taker has already written.
    const size_t map_block = chunk_pool_block_size(CHUNK_POOL_SIDE_MAP_WARM);
    auto *warm = static_cast<uint8_t *>(chunk_pool_take_touched(CHUNK_POOL_SIDE_MAP_WARM, map_block - 1, &touched));
    ASSERT_NE(warm, nullptr);
    EXPECT_EQ(touched, map_block);
    std::fill(warm, warm + map_block, uint8_t{0xAB}); // writable from end to end (the sanitizer checks the bounds)
    chunk_pool_give(CHUNK_POOL_SIDE_MAP_WARM, warm, map_block);

    // Blocks given back half written do not count as warm: the pool still asks for its warm one.
    chunk_pool_drain();
    void *block = chunk_pool_take(mid, nullptr);
    chunk_pool_give(mid, block, 4096);
    EXPECT_TRUE(chunk_pool_warm_wanted());
    chunk_pool_warm();
    EXPECT_EQ(chunk_pool_count(mid), 2u);
    void *warmed = chunk_pool_take_touched(mid, 4096, &touched);
    ASSERT_NE(warmed, nullptr);
    EXPECT_EQ(touched, chunk_pool_block_size(mid));
    chunk_pool_give(mid, warmed, touched);

    for (auto &[kind, b] : taken) {
        chunk_pool_give(kind, b, 0);
    }
    chunk_pool_give(CHUNK_POOL_SIDE_MAP, plain_map, 0);
}

// A busy chunk's records grow through pooled blocks of every size and its map moves into a warm block when it reaches
// pages it never wrote; a snapshot taken on the way keeps the records it shared. Every record stays findable with its
// values.
TEST_F(ChunkPool, GrowingRecordsMoveThroughPooledBlocksIntact) {
    size_t touched = 0;
    ASSERT_EQ(chunk_pool_take_touched(CHUNK_POOL_SIDE_MAP_WARM, 0, &touched), nullptr);
    chunk_pool_warm();
    ASSERT_GE(chunk_pool_count(CHUNK_POOL_SIDE_MAP_WARM), 1u);
    const uint32_t warm_maps = chunk_pool_count(CHUNK_POOL_SIDE_MAP_WARM);

    chunk_t *chunk = chunk_create({0, 0, 0});
    constexpr uint32_t kRecords = 12000, kShared = 5000;
    auto cell_of = [](uint32_t i) { return (i * 21u) % CHUNK_CELL_COUNT; }; // a run of its own for most records
    chunk_snapshot_t *snapshot = nullptr;
    for (uint32_t i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(chunk_dynamics_wake(chunk, cell_of(i), static_cast<float>(i), 0.5f, CELL_TIER_THERMAL)) << i;
        if (i + 1 == kShared) {
            ASSERT_TRUE(chunk_snapshot_publish(chunk));
            snapshot = chunk_snapshot_acquire(chunk);
            ASSERT_NE(snapshot, nullptr);
        }
    }
    EXPECT_EQ(chunk_pool_count(CHUNK_POOL_SIDE_MAP_WARM), warm_maps - 1) << "the map moved into a warm block";
    EXPECT_EQ(chunk_dynamics_count(chunk), kRecords);
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_THERMAL), kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) {
        cell_dynamics_t d;
        ASSERT_TRUE(chunk_dynamics_get(chunk, cell_of(i), &d)) << i;
        ASSERT_EQ(d.temperature_delta, static_cast<float>(i)) << i;
    }
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
    ASSERT_EQ(chunk_dynamics_count(view), kShared);
    for (uint32_t i = 0; i < kRecords; ++i) {
        cell_dynamics_t d;
        ASSERT_EQ(chunk_dynamics_get(view, cell_of(i), &d), i < kShared) << i;
    }
    chunk_snapshot_release(snapshot);
    const chunk_pool_kind_t kind = chunk_pool_array_kind(CHUNK_SHARED_HEADER + sizeof(cell_dynamics_t) * 16384);
    const uint32_t before = chunk_pool_count(kind);
    chunk_destroy(chunk);
    EXPECT_EQ(chunk_pool_count(kind), before + 1) << "the records' block went back to its pool";
}

} // namespace
