// Snapshots: publishing, copy on write, lifetimes beyond the chunk, the entity blob, and readers on other threads
// while the writer edits and publishes.
#include "chunk_fixture.h"

#include "engine/intern.h"
#include "engine/net/buffer.h"
#include "support/test_support.h"
#include "world/chunk_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The two words differ in block id and colour, so a whole-word comparison shows which of them a
// cell holds.
constexpr cell_word_t kStoneSnapshot = cell_word_make(1, 0, 0, 0, 0, CELL_PHASE_SOLID);
constexpr cell_word_t kGlass = cell_word_make(9, 0, 0, cell_color_pack(1, 2, 3), 0, CELL_PHASE_SOLID);

class ChunkSnapshot : public ChunkEnv {};

// Identity is checked by pointer: a publish with nothing changed must hand out the same object,
// and one after a write a different one. The revision separates them too, going from 0 to 1
// because a single block write counts once.
TEST_F(ChunkSnapshot, PublishingWithoutAChangeKeepsTheSnapshot) {
    chunk_t *chunk = chunk_create({1, 2, 3});
    EXPECT_EQ(chunk_snapshot_acquire(chunk), nullptr) << "nothing published yet";
    EXPECT_EQ(chunk_snapshot_revision_get(chunk), 0u);
    ASSERT_TRUE(chunk_snapshot_publish(chunk)) << "a chunk without snapshot publishes even unchanged";
    chunk_snapshot_t *first = chunk_snapshot_acquire(chunk);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *second = chunk_snapshot_acquire(chunk);
    EXPECT_EQ(first, second);
    // Every acquire holds a reference of its own, so only the second is given back here. The first
    // stays held across the next publish; otherwise its memory could be freed and reused, and
    // comparing its address with the third would prove nothing.
    chunk_snapshot_release(second);

    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, kStoneSnapshot));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    EXPECT_EQ(chunk_snapshot_revision_get(chunk), 1u);
    chunk_snapshot_t *third = chunk_snapshot_acquire(chunk);
    EXPECT_NE(third, first);
    EXPECT_EQ(chunk_revision_get(chunk_snapshot_chunk_get(first)), 0u);
    EXPECT_EQ(chunk_revision_get(chunk_snapshot_chunk_get(third)), 1u);
    chunk_snapshot_release(first);
    chunk_snapshot_release(third);
    // A null snapshot or chunk is accepted by all four calls: release does nothing, the two
    // getters answer null and publish reports failure.
    chunk_snapshot_release(nullptr);
    EXPECT_EQ(chunk_snapshot_chunk_get(nullptr), nullptr);
    EXPECT_FALSE(chunk_snapshot_publish(nullptr));
    EXPECT_EQ(chunk_snapshot_acquire(nullptr), nullptr);
    chunk_destroy(chunk);
}

// Cells 1,1,1, 5 and 9 get one record of each kind before the publish. Each is then overwritten or
// cleared in the chunk, and the view must go on answering with the old values.
TEST_F(ChunkSnapshot, ASnapshotKeepsItsContentAfterLaterWrites) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    const cell_stratum_t snow[] = {{40, 200, CELL_PHASE_SOLID}};
    const cell_gas_entry_t steam[] = {{20, 300, CELL_PHASE_GAS, 0}};
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, kStoneSnapshot));
    ASSERT_TRUE(chunk_strata_set(chunk, 5, snow, 1));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 9, 1.0f, 2.0f, CELL_TIER_KINETIC));
    ASSERT_TRUE(chunk_gas_set(chunk, 9, steam, 1));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    // The view is borrowed from the snapshot and is usable only as long as a reference to that
    // snapshot is held.
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);

    // Every kind of write, including a palette that has to grow and fields that are not counted as changes.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, kGlass));
    // Twenty new block ids, 100 to 119, go to x 0 to 19 at y 3, z 0. They force new palette
    // entries, while the view must keep its count of 3 and still read 0 at (0, 3, 0).
    for (uint16_t b = 100; b < 120; ++b) {
        ASSERT_TRUE(chunk_block_set(chunk, b - 100, 3, 0, cell_word_make(b, 0, 0, 0, 0, 0)));
    }
    ASSERT_TRUE(chunk_strata_set(chunk, 5, nullptr, 0));
    // Writes that leave the revision alone must still copy shared arrays first. If they did not,
    // glow_sent and fall_state would change under the holder of the snapshot without any sign of
    // it.
    ASSERT_TRUE(chunk_dynamics_glow_sent_set(chunk, 9, 1));
    ASSERT_TRUE(chunk_dynamics_fall_set(chunk, 9, 3, 4));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 9, 50.0f, 60.0f, CELL_TIER_THIRD));
    // The snapshot has no dynamics record for cell 10 and no gas record for cell 11. Records added
    // to a shared array would show up in the counts read from the view below, which must both stay
    // at 1.
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 10, 0, 0, 0));
    ASSERT_TRUE(chunk_gas_set(chunk, 9, nullptr, 0));
    ASSERT_TRUE(chunk_gas_flags_set(chunk, 11, CELL_GAS_FLAG_VACUUM));
    // the bulk replacement of the generator: gas everywhere but the glass cell
    cell_desc_t bulk[2] = {};
    bulk[0].word = cell_word_make(2, 0, 0, 0, 0, CELL_PHASE_GAS);
    bulk[1].word = kGlass;
    // One entry per cell selects a word of the bulk array. All are 0, the gas, except the cell at
    // (1, 1, 1), which selects 1, the glass; so (60, 60, 60) reads gas in the chunk and 0 in the
    // view.
    std::vector<uint16_t> index(CHUNK_CELL_COUNT, 0);
    index[cell_index_from_local(1, 1, 1)] = 1;
    ASSERT_TRUE(chunk_cells_replace(chunk, bulk, 2, index.data()));

    EXPECT_EQ(chunk_block_get(view, 1, 1, 1), kStoneSnapshot);
    EXPECT_EQ(chunk_block_get(view, 0, 3, 0), 0u);
    EXPECT_EQ(chunk_block_get(view, 60, 60, 60), 0u);
    EXPECT_EQ(chunk_palette_count(view), 3);
    chunk_strata_t strata;
    ASSERT_TRUE(chunk_strata_get(view, 5, &strata));
    EXPECT_EQ(strata.strata[0].block, 40);
    cell_dynamics_t d;
    ASSERT_TRUE(chunk_dynamics_get(view, 9, &d));
    EXPECT_EQ(d.temperature_delta, 1.0f);
    EXPECT_EQ(d.tiers, CELL_TIER_KINETIC);
    EXPECT_EQ(d.glow_sent, 0);
    EXPECT_EQ(d.fall_state[0], 0);
    EXPECT_EQ(chunk_dynamics_count(view), 1u);
    // The tier counts are kept apart from the record count, so they are checked separately for
    // leaking into the view.
    EXPECT_EQ(chunk_dynamics_tier_count(view, CELL_TIER_ALL), 1u);
    cell_gas_t g;
    ASSERT_TRUE(chunk_gas_get(view, 9, &g));
    EXPECT_EQ(g.entries[0].amount, 300);
    EXPECT_EQ(chunk_gas_count(view), 1u);

    // The chunk reads the new content.
    EXPECT_EQ(chunk_block_get(chunk, 1, 1, 1), kGlass);
    EXPECT_EQ(chunk_block_get(chunk, 60, 60, 60), cell_word_make(2, 0, 0, 0, 0, CELL_PHASE_GAS));
    ASSERT_TRUE(chunk_dynamics_get(chunk, 9, &d));
    EXPECT_EQ(d.glow_sent, 1);
    // Waking a cell that already has a record adds to its tiers instead of replacing them: KINETIC
    // came from the wake before the publish, THIRD from the one after it.
    EXPECT_EQ(d.tiers, CELL_TIER_KINETIC | CELL_TIER_THIRD);
    // Cell 9 was cleared, so the one gas record left is that of cell 11, which exists for its flag
    // alone. The bulk replacement of the cells does not remove it.
    EXPECT_EQ(chunk_gas_count(chunk), 1u);
    chunk_snapshot_release(snapshot);
    chunk_destroy(chunk);
}

// A taken snapshot is the caller's alone: it keeps its content while held, the chunk does not publish it, and once
// it is released the chunk writes its arrays in place again. A published snapshot that is up to date is the one
// taken.
TEST_F(ChunkSnapshot, ATakenSnapshotLeavesTheArraysToTheChunkOnceReleased) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, kStoneSnapshot));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 9, 1.0f, 2.0f, CELL_TIER_KINETIC));
    // The serialized bytes stand for the whole content, so one comparison later covers cells and
    // dynamics together.
    const std::vector<uint8_t> before = chunk_bytes(chunk);

    chunk_snapshot_t *taken = chunk_snapshot_take(chunk);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(chunk_snapshot_acquire(chunk), nullptr) << "nothing was published";
    // The first write changes a cell the snapshot also has, the second adds a record it lacks.
    // Both need a copy of a shared array while the snapshot is held.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, kGlass));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 10, 3.0f, 0.0f, CELL_TIER_KINETIC));
    EXPECT_EQ(chunk_bytes(chunk_snapshot_chunk_get(taken)), before) << "copy on write while it is held";
    chunk_snapshot_release(taken);

    // Released: the arrays are the chunk's own, and the next writes go where they lie.
    EXPECT_EQ(chunk_shared_refs(chunk->cell_index), 1u);
    EXPECT_EQ(chunk_shared_refs(chunk->dynamics), 1u);
    // The raw addresses are kept to prove that the next writes happen in place, since a copy would
    // put the arrays elsewhere. The writes are chosen so that nothing has to grow: glass is
    // already in use at (1, 1, 1) and cell 9 already has its dynamics record.
    const uint16_t *index = chunk->cell_index;
    const cell_dynamics_t *dynamics = chunk->dynamics;
    ASSERT_TRUE(chunk_block_set(chunk, 2, 2, 2, kGlass));
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 9, 5.0f, 0.0f, CELL_TIER_KINETIC));
    EXPECT_EQ(chunk->cell_index, index);
    EXPECT_EQ(chunk->dynamics, dynamics);

    // Up to date, the published snapshot is the one taken; after a change a new one is made, and the published one
    // stays as it was.
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *published = chunk_snapshot_acquire(chunk);
    // Taking returns a counted reference even when it is the published object, so it needs its own
    // release besides that of the acquire above.
    taken = chunk_snapshot_take(chunk);
    EXPECT_EQ(taken, published);
    chunk_snapshot_release(taken);
    ASSERT_TRUE(chunk_block_set(chunk, 3, 3, 3, kStoneSnapshot));
    taken = chunk_snapshot_take(chunk);
    EXPECT_NE(taken, published);
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(taken), 3, 3, 3), kStoneSnapshot);
    // Taking a newer snapshot must not replace the published one. Acquire still returns the older
    // object, where (3, 3, 3) is empty, until the chunk is published again.
    chunk_snapshot_t *current = chunk_snapshot_acquire(chunk);
    EXPECT_EQ(current, published);
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(current), 3, 3, 3), 0u);
    chunk_snapshot_release(current);
    chunk_snapshot_release(taken);
    chunk_snapshot_release(published);
    chunk_destroy(chunk);
}

// The references taken here are the only things left after the chunk is destroyed, so whatever the
// view answers must come from memory the snapshot itself keeps alive.
TEST_F(ChunkSnapshot, ASnapshotOutlivesItsChunk) {
    chunk_t *chunk = chunk_create({4, 5, 6});
    ASSERT_TRUE(chunk_block_set(chunk, 2, 2, 2, kStoneSnapshot));
    ASSERT_TRUE(chunk_dynamics_set(chunk, 3, 1, 1));
    const cell_gas_entry_t steam[] = {{20, 300, CELL_PHASE_GAS, 0}};
    ASSERT_TRUE(chunk_gas_set(chunk, 3, steam, 1));
    chunk_block_entity_t e = box_entity(3, 42);
    // The pattern id makes the entity count as a member of a multiblock, which is what
    // chunk_entity_multiblock_at reports for its cell.
    e.pattern_id = intern_get("test:tower");
    ASSERT_TRUE(chunk_block_entity_put(chunk, &e));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    // Taken from the live chunk before it goes, so the later comparison requires that a snapshot
    // serializes to exactly the bytes its chunk would have produced.
    std::vector<uint8_t> expected = chunk_bytes(chunk);
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    chunk_snapshot_t *second = chunk_snapshot_acquire(chunk);
    chunk_destroy(chunk);
    // The payload objects belong to the chunk and die with it. The snapshot holds no live payload,
    // only the entities in serialized form.
    EXPECT_EQ(g_test_box_live, 0);

    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
    chunk_pos_t pos;
    chunk_pos_get(&pos, view);
    EXPECT_EQ(pos.z, 6);
    EXPECT_EQ(chunk_block_get(view, 2, 2, 2), kStoneSnapshot);
    chunk_multiblock_ref_t ref;
    ASSERT_TRUE(chunk_entity_multiblock_at(view, 3, &ref)) << "the view answers from the blob";
    EXPECT_EQ(ref.pattern_id, intern_get("test:tower"));
    EXPECT_EQ(chunk_bytes(view), expected) << "the server saves from a snapshot";
    chunk_snapshot_release(snapshot);
    // Releasing one of two references must leave the content readable through the other.
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(second), 2, 2, 2), kStoneSnapshot);
    chunk_snapshot_release(second); // the last reference frees the arrays; ASan reports a double free or a leak
}

TEST_F(ChunkSnapshot, TheBlobIsRebuiltOnlyWhenEntitiesChange) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    chunk_block_entity_t e = box_entity(100, 1);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &e));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    // The blob's address serves as the sign of a rebuild: the same pointer after a publish means
    // reuse, another one means the entities were serialized again.
    uint8_t *blob = chunk->entity_blob;
    ASSERT_NE(blob, nullptr);

    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, kStoneSnapshot));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    EXPECT_EQ(chunk->entity_blob, blob) << "a cell change reuses the blob";
    chunk_snapshot_t *s = chunk_snapshot_acquire(chunk);
    EXPECT_EQ(chunk_snapshot_chunk_get(s)->entity_blob, blob);
    chunk_snapshot_release(s);

    // Writing through the payload pointer goes past the chunk, which cannot notice it. The touch
    // marks the entities as changed; without it the next publish would reuse the blob holding the
    // old value 1.
    static_cast<TestBox *>(chunk_block_entity_get(chunk, 100)->payload)->value = 2;
    chunk_block_entity_touch(chunk, 100);
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    EXPECT_NE(chunk->entity_blob, blob) << "a touched entity rebuilds it";

    // The last entity removed: a snapshot without blob, and no membership to report.
    chunk_block_entity_t m = box_entity(7, 1);
    m.pattern_id = intern_get("test:tower");
    ASSERT_TRUE(chunk_block_entity_put(chunk, &m));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    s = chunk_snapshot_acquire(chunk);
    chunk_multiblock_ref_t ref;
    EXPECT_TRUE(chunk_entity_multiblock_at(chunk_snapshot_chunk_get(s), 7, &ref));
    ASSERT_TRUE(chunk_block_entity_remove(chunk, 7));
    EXPECT_TRUE(chunk_entity_multiblock_at(chunk_snapshot_chunk_get(s), 7, &ref))
        << "an older view answers from the entities as they were";
    chunk_snapshot_release(s);
    // With cell 7 already removed, this empties the chunk of entities, and the next publish has to
    // drop the blob instead of carrying on with the last one.
    ASSERT_TRUE(chunk_block_entity_remove(chunk, 100));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    s = chunk_snapshot_acquire(chunk);
    EXPECT_EQ(chunk_snapshot_chunk_get(s)->entity_blob, nullptr);
    EXPECT_FALSE(chunk_entity_multiblock_at(chunk_snapshot_chunk_get(s), 7, &ref));
    chunk_snapshot_release(s);
    chunk_destroy(chunk);
}

TEST_F(ChunkSnapshot, AFailedBlobRebuildPublishesThePreviousBlob) {
    chunk_t *chunk = chunk_create({-1, 2, -3});
    chunk_block_entity_t e = box_entity(100, 1);
    ASSERT_TRUE(chunk_block_entity_put(chunk, &e));
    // This publish leaves a good blob with the value 1, which is what the failing rebuild below
    // falls back on.
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    std::vector<uint8_t> before = chunk_bytes(chunk);

    static_cast<TestBox *>(chunk_block_entity_get(chunk, 100)->payload)->value = 2;
    chunk_block_entity_touch(chunk, 100);
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, kStoneSnapshot));
    // The failure is switched on for this one publish only. The cell write before it gives the
    // snapshot something new to show, so the test can tell a publish with an old blob from no
    // publish at all.
    g_test_box_fail_serialize = true;
    log_capture_begin();
    ASSERT_TRUE(chunk_snapshot_publish(chunk)) << "the cells are still published";
    std::string log = log_capture_end();
    g_test_box_fail_serialize = false;
    EXPECT_NE(log.find("[Chunk] Chunk (-1,2,-3): block entity blob rebuild failed; publishing the previous one"),
              std::string::npos)
        << log;
    chunk_snapshot_t *s = chunk_snapshot_acquire(chunk);
    const chunk_t *view = chunk_snapshot_chunk_get(s);
    EXPECT_EQ(chunk_block_get(view, 0, 0, 0), kStoneSnapshot);
    // A view has no live payloads to look into, so its bytes are loaded into a fresh chunk and the
    // value is read there. It is still 1, although the live payload already holds 2.
    chunk_t *old = chunk_from_bytes(chunk_bytes(view));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(static_cast<TestBox *>(chunk_block_entity_get(old, 100)->payload)->value, 1u) << "the previous blob";
    chunk_destroy(old);
    chunk_snapshot_release(s);

    // The next publish tries again.
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, kGlass));
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    s = chunk_snapshot_acquire(chunk);
    old = chunk_from_bytes(chunk_bytes(chunk_snapshot_chunk_get(s)));
    EXPECT_EQ(static_cast<TestBox *>(chunk_block_entity_get(old, 100)->payload)->value, 2u);
    chunk_destroy(old);
    chunk_snapshot_release(s);
    EXPECT_NE(chunk_bytes(chunk), before);
    chunk_destroy(chunk);
}

// One writer edits and publishes while readers on other threads acquire, read and release. Each step writes two
// cells, a dynamics record and a gas record, so a reader can tell a torn or changing view from a consistent one.
TEST_F(ChunkSnapshot, ReadersSeeConsistentSnapshotsWhileTheWriterPublishes) {
    constexpr uint32_t kSteps = 600;
    constexpr int kReaders = 4;
    chunk_t *chunk = chunk_create({0, 0, 0});
    // Published before any reader starts, so that acquire has a snapshot to return from the first
    // pass on. That one is step 0: empty corners, no dynamics and revision 0.
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    std::atomic<bool> done{false};
    std::atomic<uint32_t> bad{0};
    std::atomic<uint64_t> reads{0};

    auto reader = [&]() {
        // Each reader remembers the last step it saw, because a later acquire may return the same
        // snapshot or a newer one but never an older one.
        uint32_t last = 0;
        std::vector<uint8_t> buffer;
        while (!done.load(std::memory_order_acquire)) {
            chunk_snapshot_t *s = chunk_snapshot_acquire(chunk);
            const chunk_t *view = chunk_snapshot_chunk_get(s);
            uint32_t a = cell_word_block(chunk_block_get(view, 0, 0, 0));
            uint32_t b = cell_word_block(chunk_block_get(view, 63, 63, 63));
            uint32_t n = chunk_dynamics_count(view);
            cell_gas_t g{};
            bool has_gas = chunk_gas_get(view, a, &g);
            // The step number ties all fields together. At step 5 both corners hold block 5, cells
            // 1 to 5 give five dynamics records, the gas at cell 5 has amount 5, and the revision
            // is 10, since only the two block writes per step count. Step 0 has no gas, hence the
            // a > 0 condition.
            if (a != b || n != a || a < last || (a > 0 && (!has_gas || g.entries[0].amount != a)) ||
                chunk_revision_get(view) != 2 * a) {
                bad.fetch_add(1);
            }
            // Serializing walks the whole view and is slow, so it runs only when the shared read
            // count is a multiple of 64. The buffer is sized anew each time because the content
            // grows with the steps.
            if ((reads.load(std::memory_order_relaxed) & 63) == 0) {
                buffer.resize(chunk_serialized_bound(view));
                net_buffer_t w;
                net_buffer_write_init(&w, buffer.data(), buffer.size());
                if (!chunk_serialize(view, &w)) {
                    bad.fetch_add(1);
                }
            }
            last = a;
            (void)chunk_snapshot_revision_get(chunk);
            chunk_snapshot_release(s);
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back(reader);
    }
    for (uint32_t step = 1; step <= kSteps; ++step) {
        // The step doubles as block id, cell index and gas amount, so each publish differs from
        // the one before in every field the readers compare.
        cell_word_t word = cell_word_make(static_cast<uint16_t>(step), 0, 0, 0, 0, 0);
        ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, word));
        ASSERT_TRUE(chunk_block_set(chunk, 63, 63, 63, word));
        ASSERT_TRUE(chunk_dynamics_set(chunk, step, 1.0f, 1.0f));
        const cell_gas_entry_t gas = {7, static_cast<uint16_t>(step), CELL_PHASE_GAS, 0};
        ASSERT_TRUE(chunk_gas_set(chunk, step, &gas, 1));
        ASSERT_TRUE(chunk_snapshot_publish(chunk));
    }
    // The writer may finish before the readers have done much. Waiting for 100 reads keeps the
    // final check from passing just because hardly anything was read.
    while (reads.load() < 100) {
        std::this_thread::yield();
    }
    // Pairs with the acquire load in the reader loop. The chunk may be destroyed only after the
    // joins, since readers acquire from the chunk itself until they see the flag.
    done.store(true, std::memory_order_release);
    for (auto &t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0u);
    chunk_destroy(chunk);
}

} // namespace
