// The chunk store's table: put, get, remove, pins and retired chunks, the per-thread cache, lists, publishing
// and statistics.
#include "chunk_store_fixture.h"

#include "engine/platform/mem.h"
#include "world/chunk_internal.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using ChunkStore = ChunkStoreEnv;

// Chunk coordinates, with 64 cells to a chunk edge. The three values differ and one is negative,
// so a lookup that swapped axes or dropped the sign would miss.
constexpr chunk_pos_t kPos{3, -2, 7};

// The first lookups run before the put on purpose: the put has to override the miss this thread
// has just remembered, or line after line below would still see no chunk.
TEST_F(ChunkStore, ALookupAfterAPutOnTheSameThreadFindsTheNewChunk) {
    chunk_store_t *store = chunk_store_create();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(chunk_store_get(store, kPos), nullptr); // the miss is cached now
    EXPECT_FALSE(chunk_store_contains(store, kPos));

    chunk_t *chunk = tagged_chunk(kPos, 1);
    // Put returns the chunk that ends up in the table. From here the store owns it, which is why
    // the test never destroys it itself.
    EXPECT_EQ(chunk_store_put(store, chunk), chunk);
    EXPECT_EQ(chunk_store_get(store, kPos), chunk);
    EXPECT_TRUE(chunk_store_contains(store, kPos));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    EXPECT_NE(snapshot, nullptr) << "put publishes the chunk";
    chunk_snapshot_release(snapshot);

    // Positions that share the cache slot or lie next door are told apart.
    EXPECT_EQ(chunk_store_get(store, chunk_pos_t{kPos.x + 1, kPos.y, kPos.z}), nullptr);
    EXPECT_EQ(chunk_store_get(store, kPos), chunk);

    // Without pins the entry goes at once, so the second remove finds nothing and returns false.
    EXPECT_TRUE(chunk_store_remove(store, kPos));
    EXPECT_EQ(chunk_store_get(store, kPos), nullptr);
    EXPECT_FALSE(chunk_store_remove(store, kPos));
    chunk_store_destroy(store);
}

// The chunk already in the table wins when its entry has not been removed. The live payload count
// shows which of the two objects was destroyed: 2 before the second put, 1 after it.
TEST_F(ChunkStore, ASecondChunkAtAnOccupiedPositionIsDestroyed) {
    chunk_store_t *store = chunk_store_create();
    chunk_t *first = tagged_chunk(kPos, 1);
    ASSERT_EQ(chunk_store_put(store, first), first);
    chunk_t *second = tagged_chunk(kPos, 2);
    EXPECT_EQ(g_tag_live.load(), 2);
    // Put takes ownership even when it does not store the chunk. After this call the second
    // pointer is dangling, so a caller must go on with the returned one.
    EXPECT_EQ(chunk_store_put(store, second), first);
    EXPECT_EQ(g_tag_live.load(), 1) << "the second chunk is gone";
    EXPECT_EQ(tag_of(chunk_store_get(store, kPos)), 1u);

    EXPECT_EQ(chunk_store_put(nullptr, nullptr), nullptr);
    EXPECT_EQ(chunk_store_put(store, nullptr), nullptr);
    chunk_store_destroy(store);
    EXPECT_EQ(g_tag_live.load(), 0);
}

// Pins are counted for each entry. Two are taken before the remove and one after it, so it takes
// three releases (3, 2, 1, 0) until the chunk is destroyed.
TEST_F(ChunkStore, ARemovedChunkStaysUntilTheLastPinIsReleased) {
    chunk_store_t *store = chunk_store_create();
    chunk_t *chunk = chunk_store_put(store, tagged_chunk(kPos, 1));
    EXPECT_EQ(chunk_store_acquire(store, kPos), chunk);
    EXPECT_EQ(chunk_store_acquire(store, kPos), chunk);

    // True means the removal was accepted, not that the chunk is gone: while pins remain the entry
    // is merely marked, and lookups keep finding it.
    EXPECT_TRUE(chunk_store_remove(store, kPos));
    EXPECT_EQ(chunk_store_get(store, kPos), chunk) << "still visible while pinned";
    EXPECT_TRUE(chunk_store_contains(store, kPos));
    EXPECT_EQ(chunk_store_acquire(store, kPos), chunk) << "a removed chunk can still be pinned";

    chunk_store_release(store, chunk);
    chunk_store_release(store, chunk);
    EXPECT_EQ(g_tag_live.load(), 1);
    EXPECT_EQ(chunk_store_get(store, kPos), chunk);
    // The count reaches 0 on an entry marked as removed, so this release destroys the chunk. The
    // pointer must not be used afterwards; the checks below go by position and by the payload
    // count.
    chunk_store_release(store, chunk); // the last pin
    EXPECT_EQ(g_tag_live.load(), 0);
    EXPECT_EQ(chunk_store_get(store, kPos), nullptr);
    EXPECT_FALSE(chunk_store_remove(store, kPos));

    // Releasing a position without entry, or an unpinned one, is ignored.
    chunk_t *other = chunk_store_put(store, tagged_chunk(kPos, 2));
    chunk_store_release(store, other);
    chunk_store_release(store, other);
    EXPECT_EQ(chunk_store_get(store, kPos), other);
    // The two surplus releases above must leave the pin count at 0. Had it wrapped below zero, the
    // entry would look pinned here and the payload count would stay at 1.
    EXPECT_TRUE(chunk_store_remove(store, kPos)) << "unpinned: deleted at once";
    EXPECT_EQ(g_tag_live.load(), 0);
    chunk_store_destroy(store);
}

// Follows one position through remove, put, remove and put while readers hold pins. The live
// payload count tells a retired chunk, which still exists, from a destroyed one.
TEST_F(ChunkStore, AChunkReplacedWhilePinnedIsRetiredUntilThePinsDrop) {
    chunk_store_t *store = chunk_store_create();
    chunk_t *old_chunk = chunk_store_put(store, tagged_chunk(kPos, 1));
    ASSERT_EQ(chunk_store_acquire(store, kPos), old_chunk);
    ASSERT_TRUE(chunk_store_remove(store, kPos));

    chunk_t *fresh = tagged_chunk(kPos, 2);
    // The occupant is marked as removed, so the new chunk takes its place instead of being
    // destroyed as a duplicate. The old one must outlive the switch because its pin is still held.
    EXPECT_EQ(chunk_store_put(store, fresh), fresh);
    EXPECT_EQ(chunk_store_get(store, kPos), fresh);
    EXPECT_EQ(g_tag_live.load(), 2) << "the old chunk is retired, not destroyed";
    EXPECT_EQ(tag_of(old_chunk), 1u) << "and a reader holding its pin may still use it";

    // Removed again and put again while the old one is still retired: the current chunk comes back to life.
    ASSERT_EQ(chunk_store_acquire(store, kPos), fresh);
    ASSERT_TRUE(chunk_store_remove(store, kPos));
    // With one chunk already retired, the put clears the removal mark and keeps the current chunk.
    // The chunk with value 3 is destroyed, so the count stays at 2: value 1 retired, value 2
    // current.
    EXPECT_EQ(chunk_store_put(store, tagged_chunk(kPos, 3)), fresh);
    EXPECT_EQ(g_tag_live.load(), 2);

    // Pins count readers of the position: the pin taken on the old chunk and the one on the new both count.
    chunk_store_release(store, old_chunk);
    EXPECT_EQ(g_tag_live.load(), 2);
    // Two pins were taken, one before the replacement and one after. The release through the old
    // pointer left one, and this one brings the count to 0, which frees the retired chunk.
    chunk_store_release(store, fresh);
    EXPECT_EQ(g_tag_live.load(), 1) << "the retired chunk goes with the last pin";
    EXPECT_EQ(chunk_store_get(store, kPos), fresh) << "the entry is live again, so it stays";
    EXPECT_EQ(tag_of(chunk_store_get(store, kPos)), 2u);
    chunk_store_destroy(store);
}

// Three chunks are alive at the end: value 1 retired under a pin that is never released, value 2
// in its place and value 3 elsewhere. Destroy does not wait for pins, so no reader may still be
// using a chunk by then.
TEST_F(ChunkStore, DestroyTakesRetiredAndPinnedChunksToo) {
    chunk_store_t *store = chunk_store_create();
    chunk_store_put(store, tagged_chunk(kPos, 1));
    ASSERT_NE(chunk_store_acquire(store, kPos), nullptr);
    ASSERT_TRUE(chunk_store_remove(store, kPos));
    chunk_store_put(store, tagged_chunk(kPos, 2));
    chunk_store_put(store, tagged_chunk(chunk_pos_t{0, 0, 0}, 3));
    EXPECT_EQ(g_tag_live.load(), 3);
    chunk_store_destroy(store);
    EXPECT_EQ(g_tag_live.load(), 0);
    chunk_store_destroy(nullptr);
}

// A store created where a destroyed one lived must not answer from the cache slots the old one left.
TEST_F(ChunkStore, ARecreatedStoreNeverServesStaleCacheEntries) {
    bool same_address_seen = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        chunk_store_t *first = chunk_store_create();
        chunk_t *chunk = chunk_store_put(first, tagged_chunk(kPos, 1));
        // Leaves a hit for this position in the cache, and the next line a miss for the origin.
        // The second store holds the opposite, so a stale hit and a stale miss would both show.
        ASSERT_EQ(chunk_store_get(first, kPos), chunk);
        EXPECT_EQ(chunk_store_get(first, chunk_pos_t{0, 0, 0}), nullptr);
        chunk_store_destroy(first);

        // Created right after the destroy, when the allocator is most likely to hand out the same
        // address. A cache that told stores apart by address alone would then answer for the old
        // one.
        chunk_store_t *second = chunk_store_create();
        same_address_seen = same_address_seen || second == first;
        EXPECT_EQ(chunk_store_get(second, kPos), nullptr);
        chunk_t *other = chunk_store_put(second, tagged_chunk(chunk_pos_t{0, 0, 0}, 2));
        EXPECT_EQ(chunk_store_get(second, chunk_pos_t{0, 0, 0}), other);
        chunk_store_destroy(second);
    }
    // The allocator normally hands the freed block straight back; say so when it did not.
    if (!same_address_seen) {
        // Address reuse is up to the allocator, so its absence is logged and does not fail the
        // test.
        GTEST_LOG_(INFO) << "the second store never reused the first one's address";
    }
}

TEST_F(ChunkStore, EveryThreadSeesAPutOnAnotherThread) {
    chunk_store_t *store = chunk_store_create();
    // A non-null marker that is never dereferenced: it proves that the thread really stored a null
    // result. The other variable starts as null because a chunk is expected there.
    chunk_t *seen_before = reinterpret_cast<chunk_t *>(1);
    chunk_t *seen_after = nullptr;
    // Joining at once finishes the lookup before the put and makes its result visible here, so the
    // plain variables need no lock.
    std::thread([&] { seen_before = chunk_store_get(store, kPos); }).join();
    // The other thread cached a miss; the put on this thread invalidates it there as well.
    chunk_t *chunk = chunk_store_put(store, tagged_chunk(kPos, 1));
    std::thread([&] { seen_after = chunk_store_get(store, kPos); }).join();
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_EQ(seen_after, chunk);
    chunk_store_destroy(store);
}

TEST_F(ChunkStore, PositionListsNameEveryEntryOrTheAwakeOnes) {
    chunk_store_t *store = chunk_store_create();
    std::vector<chunk_pos_t> all;
    for (int32_t i = 0; i < 40; ++i) { // past 16 and 32, so the list grows twice
        chunk_pos_t pos{i, -i, i % 3};
        chunk_store_put(store, chunk_create(pos));
        all.push_back(pos);
    }
    // Wake takes cell coordinates: 5 * 64, -5 * 64, 2 * 64 is the first cell of chunk (5, -5, 2),
    // which the loop created because 5 % 3 is 2.
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 5 * 64, -5 * 64, 2 * 64, 0, 0, CELL_TIER_THIRD));
    ASSERT_TRUE(chunk_store_dynamics_wake(store, 7 * 64, -7 * 64, 1 * 64, 0, 0, CELL_TIER_KINETIC));
    // A removed entry that is still pinned is listed.
    ASSERT_NE(chunk_store_acquire(store, chunk_pos_t{9, -9, 0}), nullptr);
    ASSERT_TRUE(chunk_store_remove(store, chunk_pos_t{9, -9, 0}));

    // Copies the list, then frees it, since the caller owns the array. The x values are unique, so
    // sorting by x gives the order of insertion whatever order the store listed them in.
    auto sorted = [](chunk_pos_t *list, uint32_t n) {
        std::vector<chunk_pos_t> v(list, list + n);
        std::sort(v.begin(), v.end(), [](const chunk_pos_t &a, const chunk_pos_t &b) { return a.x < b.x; });
        mem_free(list);
        return v;
    };
    chunk_pos_t *list = nullptr;
    uint32_t n = chunk_store_loaded_positions(store, &list);
    // The count includes chunk 9, which is removed but still pinned.
    ASSERT_EQ(n, 40u);
    std::vector<chunk_pos_t> got = sorted(list, n);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(chunk_pos_equal(&got[i], &all[i])) << i;
    }

    struct Case {
        uint8_t tiers;
        std::vector<int32_t> xs;
    };
    // One shared bit is enough for a match: the kinetic and thermal mask finds chunk 7, which is
    // awake in the kinetic tier alone.
    const Case cases[] = {
        {CELL_TIER_ALL, {5, 7}},
        {CELL_TIER_THIRD, {5}},
        {CELL_TIER_KINETIC | CELL_TIER_THERMAL, {7}},
        {CELL_TIER_THERMAL, {}},
    };
    for (const Case &c : cases) {
        n = chunk_store_awake_positions(store, c.tiers, &list);
        got = sorted(list, n);
        ASSERT_EQ(got.size(), c.xs.size()) << int(c.tiers);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].x, c.xs[i]);
        }
    }
    // The marker shows that the output pointer is reset to null even when there is nothing to
    // list, so a caller is not left with an old pointer.
    list = reinterpret_cast<chunk_pos_t *>(1);
    EXPECT_EQ(chunk_store_awake_positions(store, 0, &list), 0u) << "an empty mask gives none";
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(chunk_store_loaded_positions(store, nullptr), 0u);
    list = reinterpret_cast<chunk_pos_t *>(1);
    EXPECT_EQ(chunk_store_loaded_positions(nullptr, &list), 0u);
    EXPECT_EQ(list, nullptr);

    // Drops the last pin of the removed chunk 9, which deletes its entry and takes the count from
    // 40 to 39.
    chunk_store_release(store, chunk_store_get(store, chunk_pos_t{9, -9, 0}));
    n = chunk_store_loaded_positions(store, &list);
    mem_free(list);
    EXPECT_EQ(n, 39u);
    chunk_store_destroy(store);
}

TEST_F(ChunkStore, PublishStaleSnapshotsOnlyTheChangedChunks) {
    chunk_store_t *store = chunk_store_create();
    chunk_store_put(store, chunk_create(chunk_pos_t{0, 0, 0}));
    chunk_t *b = chunk_store_put(store, chunk_create(chunk_pos_t{1, 0, 0}));
    EXPECT_EQ(chunk_store_publish_stale(store), 0u) << "put published both";

    const cell_word_t stone = cell_word_make(5, 0, 0, 0, 0, 0);
    // Cell x 67 is 64 + 3, so the write lands in chunk 1 at local x 3, and the other chunk stays
    // up to date.
    ASSERT_TRUE(chunk_store_block_set(store, 64 + 3, 0, 0, stone));
    EXPECT_EQ(chunk_store_publish_stale(store), 1u);
    EXPECT_EQ(chunk_store_publish_stale(store), 0u);
    chunk_snapshot_t *s = chunk_snapshot_acquire(b);
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(s), 3, 0, 0), stone);
    chunk_snapshot_release(s);

    // A touch changes no content but makes the chunk stale, bumps its revision and marks the cell's brick.
    const uint32_t revision = chunk_revision_get(b);
    (void)chunk_dirty_bricks_take(b);
    chunk_store_touch(store, 64 + 20, 40, 63);
    EXPECT_EQ(chunk_revision_get(b), revision + 1);
    // Taking the mask also clears it. The marks of the earlier block write were taken before the
    // touch, so just the bit of the touched cell's brick is left.
    EXPECT_EQ(chunk_dirty_bricks_take(b), uint64_t{1} << cell_brick_from_local(20, 40, 63));
    EXPECT_EQ(chunk_store_publish_stale(store), 1u);
    EXPECT_EQ(chunk_snapshot_revision_get(b), revision + 1);
    chunk_store_touch(store, 64 * 5, 0, 0); // no chunk there: nothing happens
    EXPECT_EQ(chunk_store_publish_stale(nullptr), 0u);
    chunk_store_destroy(store);
}

TEST_F(ChunkStore, MemoryStatisticsCountArraysAndWhatSnapshotsStillHold) {
    chunk_store_memory_t m;
    // Filling the struct with a non-zero byte makes any field the call leaves unwritten fail the
    // comparison with zeros.
    std::memset(&m, 0xAB, sizeof m);
    ASSERT_EQ(chunk_store_memory_get(&m, nullptr), &m);
    const chunk_store_memory_t zero{};
    EXPECT_EQ(std::memcmp(&m, &zero, sizeof m), 0) << "a null store gives zeros";
    EXPECT_EQ(chunk_store_memory_get(nullptr, nullptr), nullptr);

    chunk_store_t *store = chunk_store_create();
    // This chunk is never written and stays uniform, without an index array. The writes below use
    // y 64, which is local y 0 of the second chunk.
    chunk_store_put(store, chunk_create(chunk_pos_t{0, 0, 0}));
    chunk_t *varied = chunk_store_put(store, chunk_create(chunk_pos_t{0, 1, 0}));
    for (uint16_t b = 1; b <= 5; ++b) { // five more descriptors: palette count 6, capacity 8
        ASSERT_TRUE(chunk_store_block_set(store, b, 64, 0, cell_word_make(b, 0, 0, 0, 0, 0)));
    }
    const cell_gas_entry_t gas = {9, 100, CELL_PHASE_GAS, 0};
    ASSERT_TRUE(chunk_store_gas_set(store, 0, 64, 0, &gas, 1));
    ASSERT_TRUE(chunk_store_gas_set(store, 1, 64, 0, &gas, 1));
    ASSERT_TRUE(chunk_store_dynamics_set(store, 0, 64, 0, 1, 1));
    chunk_block_entity_t e = tag_entity(0, 7);
    ASSERT_TRUE(chunk_store_block_entity_put(store, 0, 64, 0, &e));

    ASSERT_EQ(chunk_store_memory_get(&m, store), &m);
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(m.uniform, 1u);
    // One index array, of the varied chunk: 64 * 64 * 64 cells at 2 bytes each.
    EXPECT_EQ(m.indices, 524288u);
    // Arrays are counted by capacity, not by use: room for 4 descriptors in the uniform chunk and
    // 8 in the varied one, at 72 bytes each. The gases below likewise count 8 slots for 2 records.
    EXPECT_EQ(m.palette, (4u + 8u) * 72u);
    EXPECT_EQ(m.palette_entries, 1u + 6u);
    EXPECT_EQ(m.palette_max, 6u);
    EXPECT_EQ(m.dynamics, 8u * 28u);
    EXPECT_EQ(m.gases, 8u * 56u);
    EXPECT_EQ(m.gas_records, 2u);
    EXPECT_EQ(m.block_entities, 4u * 64u) << "no encoded list before the next publish";
    EXPECT_EQ(m.block_entity_count, 1u);
    EXPECT_EQ(m.palette_hist[0], 1u);
    EXPECT_EQ(m.palette_hist[1], 1u);
    // The snapshot published at put still holds the first palette (one entry); the chunk copied it on write.
    EXPECT_EQ(m.snapshot_extra, 72u);

    // After a publish the snapshot shares every array: nothing extra. The encoded entity list is counted.
    EXPECT_EQ(chunk_store_publish_stale(store), 1u);
    ASSERT_EQ(chunk_store_memory_get(&m, store), &m);
    EXPECT_EQ(m.snapshot_extra, 0u);
    EXPECT_EQ(m.block_entities, 4u * 64u + varied->entity_blob_size);
    EXPECT_GT(varied->entity_blob_size, 0u);

    // A write after the publish leaves the old palette, index and gases to the snapshot.
    ASSERT_TRUE(chunk_store_block_set(store, 10, 64, 0, cell_word_make(11, 0, 0, 0, 0, 0)));
    ASSERT_TRUE(chunk_store_gas_set(store, 2, 64, 0, &gas, 1));
    ASSERT_EQ(chunk_store_memory_get(&m, store), &m);
    // What the snapshot alone still holds, by used entries: 6 descriptors, the whole index and 2
    // gas records, 524832 bytes in all. Dynamics and block entities were not written, so they are
    // still shared and add nothing.
    EXPECT_EQ(m.snapshot_extra, 6u * 72u + 524288u + 2u * 56u);
    chunk_store_destroy(store);
}

} // namespace
