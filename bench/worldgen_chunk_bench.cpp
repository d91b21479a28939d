// Chunk generation: cells generated per second on one core, chunk-format serialisation included, for
//   (a) the full test definition: a noise surface with rivers, layered and filtered strata, ores, tunnels and
//       caverns as carvers, and placed features with three kinds of tree;
//   (b) a flat definition, which takes the flat fill;
// each against the cost floor of writing the same cells: chunk_block_set of every cell of the same chunk from a
// precomputed array of its cell words, on the same chunks; and against the fixed lattice-noise reference
// (bench/bench_reference.h), whose samples per second follow the machine as the generator's cells do. The goal is
// on the full definition's time per cell in reference samples; the cells per second are printed without a goal. Every
// iteration makes every chunk of a 4 × 4 × 4 cube (chunk y from -1 to 2 around the sea level at 64); the cube is
// generated once before, so the river and tree caches are warm as on a running server. The figures are the fastest of
// several repetitions, interleaved with those of the baselines.
//
// The definitions are the test pack tests/data/worldgen/pack, found from the program's folder (build-bench/..)
// or the working folder.
#include "bench/bench_chunks.h"
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "bench/bench_reference.h"
#include "bench/bench_world.h"

#include "content/blocks.h"
#include "engine/net/buffer.h"
#include "world/chunk.h"
#include "world/worldgen.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kSide = 4;

bool copy_pack(const std::string &folder) {
    return bench_source_copy("tests/data/worldgen/pack", folder);
}

struct Generators {
    worldgen_t *full = nullptr;
    worldgen_t *flat = nullptr;
    std::vector<chunk_pos_t> positions;
    // the cell words of each chunk of each definition, for the baseline
    std::vector<std::vector<cell_word_t>> full_words, flat_words;
};

Generators &generators() {
    static Generators g;
    return g;
}

void BM_FullGenerate(benchmark::State &state) {
    bench_chunks_generate(state, generators().full, generators().positions);
}
void BM_FullBlockSetBaseline(benchmark::State &state) {
    bench_chunks_block_set(state, generators().positions, generators().full_words);
}
void BM_FlatGenerate(benchmark::State &state) {
    bench_chunks_generate(state, generators().flat, generators().positions);
}
void BM_FlatBlockSetBaseline(benchmark::State &state) {
    bench_chunks_block_set(state, generators().positions, generators().flat_words);
}
// One cube per repetition, so that every chunk counts the same; the fastest of seven.
void cube_repeated(benchmark::internal::Benchmark *benchmark) {
    bench_repeated_fixed(benchmark, 1, 7);
}
BENCHMARK(BM_FullGenerate)->Unit(benchmark::kMillisecond)->Apply(cube_repeated);
BENCHMARK(BM_FullBlockSetBaseline)->Unit(benchmark::kMillisecond)->Apply(cube_repeated);
BENCHMARK(BM_FlatGenerate)->Unit(benchmark::kMillisecond)->Apply(cube_repeated);
BENCHMARK(BM_FlatBlockSetBaseline)->Unit(benchmark::kMillisecond)->Apply(cube_repeated);
BENCHMARK(BM_ReferenceLattice)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    BenchContent content;
    if (!content.start(copy_pack)) {
        content.stop();
        return 1;
    }
    Generators &g = generators();
    const uint16_t air = blocks_id_get("wg:air");
    g.full = worldgen_create("wg:worldgen/full", 20240611, air);
    g.flat = worldgen_create("wg:worldgen/flat", 20240611, air);
    if (!g.full || !g.flat || air == 0) {
        fprintf(stderr, "the test definitions did not load\n");
        content.stop();
        return 1;
    }
    for (int32_t y = -1; y < kSide - 1; ++y) {
        for (int32_t z = -kSide / 2; z < kSide / 2; ++z) {
            for (int32_t x = -kSide / 2; x < kSide / 2; ++x) {
                g.positions.push_back({x, y, z});
            }
        }
    }
    for (const chunk_pos_t &pos : g.positions) {
        g.full_words.push_back(bench_chunk_words(g.full, pos));
        g.flat_words.push_back(bench_chunk_words(g.flat, pos));
    }

    RatioReporter reporter;
    bench_run(reporter);

    const double cells = static_cast<double>(g.positions.size()) * CHUNK_CELL_COUNT;
    const double full = reporter.time("BM_FullGenerate"), full_base = reporter.time("BM_FullBlockSetBaseline");
    const double flat = reporter.time("BM_FlatGenerate"), flat_base = reporter.time("BM_FlatBlockSetBaseline");
    const double sample = bench_reference_sample_seconds(reporter);
    const char *const rate_why = "an absolute rate; the goal reads the same time against the reference";
    const char *const floor_why = "writing the cells is a floor, not the same work";
    bench_goal("worldgen_full_cell_over_reference_sample", full > 0 && sample > 0 ? full / cells / sample : 0.0,
               "<=", WORLDGEN_CELL_SAMPLES);
    bench_figure("worldgen_full_million_cells_per_second_per_core", full > 0 ? cells / full * 1e-6 : 0.0, rate_why);
    bench_figure("worldgen_full_time_vs_block_set", full > 0 && full_base > 0 ? full / full_base : 0.0, floor_why);
    bench_figure("worldgen_flat_cell_over_reference_sample", flat > 0 && sample > 0 ? flat / cells / sample : 0.0,
                 "the flat fill is the cheapest case, far below any budget");
    bench_figure("worldgen_flat_million_cells_per_second_per_core", flat > 0 ? cells / flat * 1e-6 : 0.0, rate_why);
    bench_figure("worldgen_flat_time_vs_block_set", flat > 0 && flat_base > 0 ? flat / flat_base : 0.0, floor_why);
    worldgen_destroy(g.full);
    worldgen_destroy(g.flat);
    content.stop();
    return bench_goals_exit_code();
}
