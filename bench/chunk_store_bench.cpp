// Chunk store lookups: chunk_store_get with a warm per-thread cache against the same lookup when every call misses
// the cache (the positions all share one cache slot, so each evicts the one before and the call takes the table
// mutex and hashes into the table), plus a world-coordinate cell read on the warm path.
//
// The figures are printed after the benchmarks.
#include "bench/bench_ratio.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kPositions = 16;

// The store's cache slot of a position (the hash the store uses for its 16-slot per-thread cache).
uint32_t slot_of(chunk_pos_t p) {
    return ((static_cast<uint32_t>(p.x) * 73856093u) ^ (static_cast<uint32_t>(p.y) * 19349663u) ^
            (static_cast<uint32_t>(p.z) * 83492791u)) &
           15u;
}

struct Fixture {
    chunk_store_t *store = nullptr;
    std::vector<chunk_pos_t> distinct_slots; // one position per cache slot: all stay cached
    std::vector<chunk_pos_t> one_slot;       // positions sharing one slot: every lookup misses
};

Fixture &fixture() {
    static Fixture f = [] {
        Fixture f;
        f.store = chunk_store_create();
        bool slot_taken[16] = {};
        const uint32_t shared_slot = slot_of(chunk_pos_t{0, 0, 0});
        for (int32_t x = -16; x < 16; ++x) {
            for (int32_t z = -16; z < 16; ++z) {
                const chunk_pos_t p{x, 0, z};
                const uint32_t s = slot_of(p);
                bool wanted = false;
                if (!slot_taken[s] && f.distinct_slots.size() < kPositions) {
                    slot_taken[s] = true;
                    f.distinct_slots.push_back(p);
                    wanted = true;
                }
                if (s == shared_slot && f.one_slot.size() < kPositions &&
                    (f.one_slot.empty() || !chunk_pos_equal(&f.one_slot.back(), &p))) {
                    f.one_slot.push_back(p);
                    wanted = true;
                }
                if (wanted && !chunk_store_contains(f.store, p)) {
                    chunk_t *chunk = chunk_create(p);
                    chunk_block_set(chunk, 1, 2, 3, cell_word_make(7, 0, 0, 0, 0, 0));
                    chunk_store_put(f.store, chunk);
                }
            }
        }
        return f;
    }();
    return f;
}

void BM_ChunkStoreGetWarm(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chunk_store_get(f.store, f.distinct_slots[i]));
        i = (i + 1) % f.distinct_slots.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ChunkStoreGetUncached(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chunk_store_get(f.store, f.one_slot[i]));
        i = (i + 1) % f.one_slot.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A cell read at world coordinates on the warm path: what the physics and the mesher pay per neighbour cell.
void BM_ChunkStoreBlockGetWarm(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        const chunk_pos_t p = f.distinct_slots[i];
        benchmark::DoNotOptimize(chunk_store_block_get(f.store, p.x * 64 + 1, p.y * 64 + 2, p.z * 64 + 3));
        i = (i + 1) % f.distinct_slots.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ChunkStoreGetWarm);
BENCHMARK(BM_ChunkStoreGetUncached);
BENCHMARK(BM_ChunkStoreBlockGetWarm);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    Fixture &f = fixture();
    if (f.distinct_slots.size() != kPositions || f.one_slot.size() != kPositions) {
        fprintf(stderr, "could not pick the benchmark positions\n");
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);
    chunk_store_destroy(f.store);

    const double warm = reporter.time("BM_ChunkStoreGetWarm");
    const double uncached = reporter.time("BM_ChunkStoreGetUncached");
    const double block_get = reporter.time("BM_ChunkStoreBlockGetWarm");
    bench_figure("chunk_store_get_uncached_vs_warm", warm > 0 ? uncached / warm : 0.0, BENCH_WHY_DESIGN);
    bench_figure("chunk_store_block_get_vs_get_warm", warm > 0 ? block_get / warm : 0.0, BENCH_WHY_DESIGN);
    return bench_goals_exit_code();
}
