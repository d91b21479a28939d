// Chunk generation on the game's own content: cells generated per second on one core, chunk-format serialisation
// included, for the default dimension of the vanilla content (plugins/vanilla/assets) set up as the server's
// world service sets it up (the generator, the dimension's climate map and its ambient temperature), against the
// cost floor of writing the same cells: chunk_block_set of every cell of the same chunks from a precomputed array
// of their cell words, and against the fixed lattice-noise reference (bench/bench_reference.h). The goal is on the
// time per cell in reference samples; the cells per second are printed without a goal.
//
// One iteration makes every chunk of a cube of 4 × 4 columns of chunks around the spawn, four chunks high from
// one chunk under the sea level (the rock with its caves and ores, the surface with its trees, rivers and lakes,
// and the air above), so that every figure is over the same mix of chunks. The cube is generated once before,
// so the river and tree caches are warm as on a running server. The figures are the fastest of several
// repetitions, interleaved with those of the baseline.
#include "bench/bench_chunks.h"
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "bench/bench_reference.h"
#include "bench/bench_world.h"

#include "content/blocks.h"
#include "engine/net/buffer.h"
#include "world/chunk.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/worldgen.h"
#include "world/worlds.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int32_t kSide = 4;
constexpr int64_t kSeed = 22;

bool copy_game(const std::string &folder) {
    return bench_source_copy("plugins/vanilla/assets", folder);
}

float climate_offset(void *user, int32_t x, int32_t z) {
    return climate_map_temperature_offset(static_cast<climate_map_t *>(user), x, z);
}

struct Game {
    worldgen_t *worldgen = nullptr;
    climate_map_t *map = nullptr;
    std::vector<chunk_pos_t> positions;
    std::vector<std::vector<cell_word_t>> words; // each chunk's cells, for the baseline
};

Game &game() {
    static Game g;
    return g;
}

// Every chunk of the cube made and serialised per iteration.
void BM_GameGenerate(benchmark::State &state) {
    bench_chunks_generate(state, game().worldgen, game().positions);
}

// The same chunks written cell by cell from their precomputed words.
void BM_GameBlockSetBaseline(benchmark::State &state) {
    bench_chunks_block_set(state, game().positions, game().words);
}

void cube_repeated(benchmark::internal::Benchmark *benchmark) {
    bench_repeated_fixed(benchmark, 1, 5);
}

BENCHMARK(BM_GameGenerate)->Unit(benchmark::kMillisecond)->Apply(cube_repeated);
BENCHMARK(BM_GameBlockSetBaseline)->Unit(benchmark::kMillisecond)->Apply(cube_repeated);
BENCHMARK(BM_ReferenceLattice)->Unit(benchmark::kMillisecond);

// The default dimension of a fresh world of the game's content, its generator, climate map and ambient.
bool game_start(const std::string &worlds_folder) {
    worlds_asset_source_set([](const char *key) -> const json_value_t * { return assets_json_get(key); });
    json_document_t overrides = json_document_make();
    overrides.Parse("{\"seed\": 22}");
    if (!worlds_init(worlds_folder.c_str(), 1) || !worlds_create("bench", &overrides) ||
        !worlds_open(worlds_list()[0]) || worlds_get()->dim_count < 1) {
        fprintf(stderr, "the world of the game's content did not open\n");
        return false;
    }
    const dimension_entry_t *dimension = &worlds_get()->dims[0];
    Game &g = game();
    g.worldgen = worldgen_create(dimension->worldgen, kSeed, blocks_id_get(dimension->empty_block));
    if (!g.worldgen) {
        fprintf(stderr, "the game's worldgen definition did not load\n");
        return false;
    }
    g.map = climate_map_create(dimension, g.worldgen, kSeed);
    worldgen_climate_map_set(g.worldgen, g.map);
    worldgen_ambient_set(g.worldgen, dimension, climate_offset, g.map);
    double spawn[3];
    dimension_spawn_get(dimension, spawn);
    const int32_t cx = static_cast<int32_t>(std::floor(spawn[0] / 64.0));
    const int32_t cz = static_cast<int32_t>(std::floor(spawn[2] / 64.0));
    const int32_t cy = static_cast<int32_t>(std::floor(g.worldgen->sea_level / 64.0)) - 1;
    for (int32_t y = cy; y < cy + kSide; ++y) {
        for (int32_t z = cz - kSide / 2; z < cz + kSide / 2; ++z) {
            for (int32_t x = cx - kSide / 2; x < cx + kSide / 2; ++x) {
                g.positions.push_back({x, y, z});
            }
        }
    }
    for (const chunk_pos_t &pos : g.positions) {
        g.words.push_back(bench_chunk_words(g.worldgen, pos));
    }
    return true;
}

void game_stop() {
    Game &g = game();
    worldgen_climate_map_set(g.worldgen, nullptr);
    climate_map_destroy(g.map);
    worldgen_destroy(g.worldgen);
    g.map = nullptr;
    g.worldgen = nullptr;
    worlds_shutdown();
    worlds_asset_source_set(nullptr);
}

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    BenchContent content;
    char folder[] = "/tmp/holmgar-bench-worldgen-XXXXXX";
    if (!bench_world_start(content, copy_game, folder)) {
        return 1;
    }
    if (!game_start(std::string(folder) + "/worlds")) {
        game_stop();
        content.stop();
        return 1;
    }

    RatioReporter reporter;
    bench_run(reporter);

    const double cells = static_cast<double>(game().positions.size()) * CHUNK_CELL_COUNT;
    const double generate = reporter.time("BM_GameGenerate"), base = reporter.time("BM_GameBlockSetBaseline");
    if (generate > 0) {
        printf("game content: %.2f M cells/s, %.1f ms per chunk\n", cells / generate * 1e-6,
               generate / static_cast<double>(game().positions.size()) * 1e3);
    }
    const double sample = bench_reference_sample_seconds(reporter);
    bench_goal("worldgen_game_cell_over_reference_sample", generate > 0 && sample > 0 ? generate / cells / sample : 0.0,
               "<=", WORLDGEN_CELL_SAMPLES);
    bench_figure("worldgen_game_cells_per_second_per_core", generate > 0 ? cells / generate : 0.0,
                 "an absolute rate; the goal reads the same time against the reference");
    bench_figure("worldgen_game_time_vs_block_set", generate > 0 && base > 0 ? generate / base : 0.0,
                 "writing the cells is a floor, not the same work");
    game_stop();
    content.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return bench_goals_exit_code();
}
