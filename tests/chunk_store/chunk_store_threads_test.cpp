// Many readers and one editor on one store: readers look up, pin, read snapshots and list positions while the
// editor puts, removes, writes cells and publishes under the edit lock. Run under ThreadSanitizer by make tsan.
#include "chunk_store_fixture.h"

#include "engine/platform/mem.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ChunkStoreThreads = ChunkStoreEnv;

constexpr int32_t kPositions = 8;
constexpr uint32_t kSteps = 1000;
constexpr int kReaders = 4;

chunk_pos_t _pos(int32_t i) {
    return chunk_pos_t{i, 0, -i};
}

// Cell (0, 0, 0) of every chunk put at position i holds block i + 1, written before the put: every snapshot a
// reader can see carries it. Cell (1, 0, 0) holds the editor's step at the last write.
TEST_F(ChunkStoreThreads, ReadersPinAndReadWhileOneEditorChangesTheTable) {
    chunk_store_t *store = chunk_store_create();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> bad{0};
    std::atomic<uint64_t> pinned_reads{0};

    auto reader = [&](uint32_t seed) {
        uint32_t i = seed;
        uint32_t lists = 0;
        while (!done.load(std::memory_order_acquire)) {
            i = i * 1103515245u + 12345u;
            const int32_t p = static_cast<int32_t>((i >> 16) % kPositions);
            // Lookups without a pin only say whether a chunk is there; the pointer is not used.
            (void)chunk_store_get(store, _pos(p));
            (void)chunk_store_contains(store, _pos((p + 1) % kPositions));
            chunk_t *chunk = chunk_store_acquire(store, _pos(p));
            if (chunk != nullptr) {
                chunk_snapshot_t *s = chunk_snapshot_acquire(chunk);
                const chunk_t *view = chunk_snapshot_chunk_get(s);
                chunk_pos_t pos{};
                const chunk_pos_t want = _pos(p);
                chunk_pos_get(&pos, view);
                if (view == nullptr || cell_word_block(chunk_block_get(view, 0, 0, 0)) != uint32_t(p + 1) ||
                    !chunk_pos_equal(&pos, &want)) {
                    bad.fetch_add(1);
                }
                chunk_snapshot_release(s);
                chunk_store_release(store, chunk);
                pinned_reads.fetch_add(1, std::memory_order_relaxed);
            }
            if ((++lists & 31) == 0) {
                chunk_pos_t *list = nullptr;
                const uint32_t n = chunk_store_loaded_positions(store, &list);
                if (n > kPositions) {
                    bad.fetch_add(1);
                }
                mem_free(list);
            }
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back(reader, 7u + 31u * r);
    }

    bool present[kPositions] = {};
    for (uint32_t step = 1; step <= kSteps; ++step) {
        chunk_store_edit_lock(store);
        const int32_t p = static_cast<int32_t>((step * 5) % kPositions);
        if (!present[p]) {
            chunk_t *chunk = chunk_create(_pos(p));
            chunk_block_set(chunk, 0, 0, 0, cell_word_make(static_cast<uint16_t>(p + 1), 0, 0, 0, 0, 0));
            chunk_t *stored = chunk_store_put(store, chunk);
            if (stored == nullptr || chunk_store_get(store, _pos(p)) != stored) {
                bad.fetch_add(1);
            }
            present[p] = true;
        } else if (step % 3 == 0) {
            // A removed chunk may still be pinned by a reader; the editor no longer writes to it.
            if (!chunk_store_remove(store, _pos(p))) {
                bad.fetch_add(1);
            }
            present[p] = false;
        } else {
            chunk_store_block_set(store, p * 64 + 1, 0, -p * 64,
                                  cell_word_make(static_cast<uint16_t>(step), 0, 0, 0, 0, 0));
        }
        chunk_store_publish_stale(store);
        chunk_store_edit_unlock(store);
    }
    if (!present[0]) {
        chunk_t *chunk = chunk_create(_pos(0));
        chunk_block_set(chunk, 0, 0, 0, cell_word_make(1, 0, 0, 0, 0, 0));
        chunk_store_put(store, chunk);
    }
    while (pinned_reads.load() < 200) {
        std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    for (auto &t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0u);
    chunk_store_destroy(store);
}

} // namespace
