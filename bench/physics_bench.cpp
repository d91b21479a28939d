// The physics passes against plain reads of the same cells. Every iteration starts from the same chunk, restored
// outside the timing, so each pass does the same work; the restored chunk is published as the store does, so a
// pass pays for un-sharing its arrays as the server's passes do after each tick's publish.
//
// Kinetic cell steps: one kinetic pass over a chunk holding 16,384 awake liquid and gas cells (two layers of
// water of uneven depth falling toward a bedrock floor, two layers of light and heavy gas of uneven amounts),
// against a loop that reads the same 16,384 cells from the store (word, strata, gas record, dynamics record).
//
// Thermal cell steps: one thermal pass over 16,384 awake cells of mixed matter at uneven temperatures (stone,
// water, ice and sand under a layer of air holding steam, open to the sky), against the same read loop.
//
// Levelling a lake: one whole-body levelling of a 6,000-cell lake (a full bottom layer under a surface layer of
// uneven depth), against a loop that reads the same cells.
//
// Preparing a chunk: physics_chunk_init of a chunk as the terrain generator leaves it (rock, a soil layer and
// lakes under a hilly surface, every block in the solid phase), against a memcpy of its 262,144 cell words.
//
// Goals: each pass's and the levelling's time per cell against one visit of the fixed cell-stencil reference
// (bench/bench_reference.h: a chunk-sized grid, each visit reading a cell's six neighbours and marking the cell in
// hashed tables), and preparing a chunk within 20 copies of it. Figures without a goal: each pass's time in read-loop
// times (the read loop is this program's own store code, which changes with it) and the cells per second of one core
// (an absolute rate: it moved by half between runs and machines of one kind with the same code; against the
// reference it moves much less).
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "bench/bench_reference.h"
#include "content/blocks.h"
#include "engine/net/buffer.h"
#include "engine/platform/rand.h"
#include "tests/support/chunk_uniform.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr chunk_pos_t kPos{0, 0, 0};
constexpr uint32_t kCells = 16384;
// The goals of the passes and of levelling: a cell's step costs at most 60 visits of the reference stencil. The passes
// were built for a million cell steps per second per core; the machines this was developed on make 45 to 50 million
// visits per second when quiet, so that is 50 visits, and the goal leaves a fifth more for the part of other
// processes' load that the reference does not follow (sharing the caches, the passes slowed by up to half again as
// much as the reference in some runs).
constexpr double kStepVisits = 60;

chunk_store_t *g_store = nullptr;
physics_params_t g_params{};
std::vector<uint8_t> g_pristine; // the chunk before any pass, in chunk format
std::vector<uint32_t> g_awake;   // cell indices of the awake cells
uint64_t g_changes = 0;

bool write_pack(const std::string &root) {
    const std::filesystem::path blocks = std::filesystem::path(root) / "bench" / "blocks";
    std::error_code error;
    std::filesystem::create_directories(blocks, error);
    const std::pair<const char *, const char *> defs[] = {
        {"air", R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})"},
        {"bedrock", R"({"properties": {"density": 3000, "support_reach": -5}})"},
        {"water", R"({"properties": {"density": 1000, "melting_point": 273.15, "boiling_point": 373.15,
                      "heat_capacity": 4186, "thermal_conductivity": 0.6, "latent_heat": 334000,
                      "latent_heat_vaporization": 2260000}})"},
        {"ice", R"({"properties": {"density": 917, "melting_point": 273.15, "boiling_point": 373.15,
                    "heat_capacity": 2100, "thermal_conductivity": 2.2, "latent_heat": 334000,
                    "latent_heat_vaporization": 2260000}})"},
        {"stone", R"({"properties": {"density": 2600, "heat_capacity": 800, "thermal_conductivity": 2.5,
                      "support_reach": 6}})"},
        {"sand", R"({"properties": {"density": 1600, "heat_capacity": 830, "thermal_conductivity": 0.3}})"},
        {"steam", R"({"properties": {"density": {"gas": 0.6}, "melting_point": 100, "boiling_point": 150}})"},
        {"co2", R"({"properties": {"density": {"gas": 1.98}, "melting_point": 100, "boiling_point": 150}})"},
    };
    for (const auto &[name, json] : defs) {
        std::ofstream out(blocks / (std::string(name) + ".json"));
        out << json;
        if (!out) {
            return false;
        }
    }
    return true;
}

void on_change(void *, int32_t, int32_t, int32_t, uint64_t, float, uint32_t, uint32_t) {
    g_changes++;
}

bool build_scene() {
    const uint16_t air = blocks_id_get("bench:air"), bedrock = blocks_id_get("bench:bedrock");
    const uint16_t water = blocks_id_get("bench:water"), steam = blocks_id_get("bench:steam");
    const uint16_t co2 = blocks_id_get("bench:co2");
    if (!air || !bedrock || !water || !steam || !co2) {
        return false;
    }
    physics_params_from_dimension(nullptr, &g_params);
    g_params.medium_block = air;

    chunk_t *chunk = chunk_create(kPos);
    if (!chunk) {
        return false;
    }
    test_chunk_uniform(chunk, cell_word_make(air, 0, 0, 0, 0, CELL_PHASE_GAS));
    uint64_t random = 0xB0B;
    for (int32_t z = 0; z < 64; ++z) {
        for (int32_t x = 0; x < 64; ++x) {
            chunk_block_set(chunk, x, 0, z, cell_word_make(bedrock, 0, 0, 0, 0, CELL_PHASE_SOLID));
            for (int32_t y : {20, 21}) {
                const uint8_t fill = static_cast<uint8_t>(rand_range_u32(&random, 40, 255));
                chunk_block_set(chunk, x, y, z, cell_word_make(water, 0, 0, 0, fill, CELL_PHASE_LIQUID));
                g_awake.push_back(cell_index_from_local(x, y, z));
            }
            for (int32_t y : {40, 41}) {
                const cell_gas_entry_t gases[] = {
                    {steam, static_cast<uint16_t>(rand_range_u32(&random, 20, 300)), CELL_PHASE_GAS, 0},
                    {co2, static_cast<uint16_t>(rand_range_u32(&random, 20, 300)), CELL_PHASE_GAS, 0}};
                const uint32_t index = cell_index_from_local(x, y, z);
                chunk_gas_set(chunk, index, gases, 2);
                g_awake.push_back(index);
            }
        }
    }
    for (uint32_t index : g_awake) {
        chunk_dynamics_wake(chunk, index, 0.0f, 0.0f, CELL_TIER_KINETIC);
    }
    g_pristine.resize(chunk_serialized_bound(chunk));
    net_buffer_t writer;
    net_buffer_write_init(&writer, g_pristine.data(), g_pristine.size());
    const bool written = chunk_serialize(chunk, &writer);
    g_pristine.resize(writer.position);
    chunk_destroy(chunk);
    g_store = chunk_store_create();
    return written && g_store && g_awake.size() == kCells;
}

void restore() {
    chunk_store_remove(g_store, kPos);
    net_buffer_t reader;
    net_buffer_read_init(&reader, g_pristine.data(), g_pristine.size());
    chunk_store_put(g_store, chunk_deserialize_alloc(&reader, kPos));
}

// A chunk kept in chunk format and a store to put it back into before every iteration.
struct Scene {
    chunk_store_t *store = nullptr;
    std::vector<uint8_t> pristine;
    std::vector<uint32_t> cells; // the cells the pass works on, for the read loop

    bool save(chunk_t *chunk) {
        pristine.resize(chunk_serialized_bound(chunk));
        net_buffer_t writer;
        net_buffer_write_init(&writer, pristine.data(), pristine.size());
        const bool written = chunk_serialize(chunk, &writer);
        pristine.resize(writer.position);
        chunk_destroy(chunk);
        store = chunk_store_create();
        return written && store;
    }
    void restore() {
        chunk_store_remove(store, kPos);
        net_buffer_t reader;
        net_buffer_read_init(&reader, pristine.data(), pristine.size());
        chunk_store_put(store, chunk_deserialize_alloc(&reader, kPos));
    }
    // The cells read as the physics reads them, through the store's world-coordinate calls.
    uint64_t read() const {
        uint64_t sum = 0;
        for (uint32_t index : cells) {
            const int32_t x = static_cast<int32_t>(index & 63u), y = static_cast<int32_t>(index >> 12),
                          z = static_cast<int32_t>((index >> 6) & 63u);
            chunk_strata_t strata;
            cell_gas_t gas;
            cell_dynamics_t record;
            sum += chunk_store_block_get(store, x, y, z);
            sum += chunk_store_strata_get(store, x, y, z, &strata) ? strata.count : 0;
            sum += chunk_store_gas_get(store, x, y, z, &gas) ? gas.count : 0;
            sum += chunk_store_dynamics_get(store, x, y, z, &record) ? record.tiers : 0;
        }
        return sum;
    }
};

Scene g_thermal;
Scene g_lake;
int32_t g_lake_start[3] = {0, 0, 0};
constexpr uint32_t kLakeCells = 6000;
chunk_t *g_terrain = nullptr;  // a chunk as the generator leaves it, never stored
std::vector<uint64_t> g_words; // its cell words

cell_word_t word_of(const char *id, uint8_t phase, uint8_t fill = 0) {
    return cell_word_make(blocks_id_get(id), 0, 0, 0, fill, phase);
}

// Four layers of 64 x 64 awake cells at uneven temperatures on bedrock: stone, water, a mix of ice, sand and
// stone, and air holding steam, with open sky above.
bool build_thermal_scene() {
    chunk_t *chunk = chunk_create(kPos);
    if (!chunk) {
        return false;
    }
    test_chunk_uniform(chunk, word_of("bench:air", CELL_PHASE_GAS));
    const uint16_t steam = blocks_id_get("bench:steam");
    const cell_word_t mix[3] = {word_of("bench:ice", CELL_PHASE_SOLID), word_of("bench:sand", CELL_PHASE_SOLID),
                                word_of("bench:stone", CELL_PHASE_SOLID)};
    uint64_t random = 0x7E47;
    for (int32_t z = 0; z < 64; ++z) {
        for (int32_t x = 0; x < 64; ++x) {
            chunk_block_set(chunk, x, 0, z, word_of("bench:bedrock", CELL_PHASE_SOLID));
            chunk_block_set(chunk, x, 1, z, word_of("bench:stone", CELL_PHASE_SOLID));
            chunk_block_set(chunk, x, 2, z, word_of("bench:water", CELL_PHASE_LIQUID));
            chunk_block_set(chunk, x, 3, z, mix[(x + z) % 3]);
            const cell_gas_entry_t gases[] = {
                {steam, static_cast<uint16_t>(rand_range_u32(&random, 20, 300)), CELL_PHASE_GAS, 0}};
            chunk_gas_set(chunk, cell_index_from_local(x, 4, z), gases, 1);
            for (int32_t y = 1; y <= 4; ++y) {
                const uint32_t index = cell_index_from_local(x, y, z);
                const float delta = static_cast<float>(rand_range_u32(&random, 0, 6000)) / 100.0f - 20.0f;
                chunk_dynamics_wake(chunk, index, delta, 0.0f, CELL_TIER_THERMAL);
                g_thermal.cells.push_back(index);
            }
        }
    }
    return g_thermal.save(chunk) && g_thermal.cells.size() == kCells;
}

// A basin of 60 x 50 cells: a full layer of water under a layer of uneven depth.
bool build_lake_scene() {
    chunk_t *chunk = chunk_create(kPos);
    if (!chunk) {
        return false;
    }
    test_chunk_uniform(chunk, word_of("bench:air", CELL_PHASE_GAS));
    const cell_word_t rock = word_of("bench:stone", CELL_PHASE_SOLID);
    for (int32_t z = 1; z <= 52; ++z) {
        for (int32_t x = 1; x <= 62; ++x) {
            chunk_block_set(chunk, x, 1, z, rock);
            if (x == 1 || x == 62 || z == 1 || z == 52) {
                for (int32_t y = 2; y <= 4; ++y) {
                    chunk_block_set(chunk, x, y, z, rock);
                }
            }
        }
    }
    uint64_t random = 0x1A4E;
    std::vector<uint8_t> top(64 * 64, 0);
    for (int32_t z = 2; z <= 51; ++z) {
        for (int32_t x = 2; x <= 61; ++x) {
            const uint8_t amount = static_cast<uint8_t>(rand_range_u32(&random, 1, 255));
            top[x + 64 * z] = amount;
            chunk_block_set(chunk, x, 2, z, word_of("bench:water", CELL_PHASE_LIQUID));
            chunk_block_set(chunk, x, 3, z, word_of("bench:water", CELL_PHASE_LIQUID, amount));
            g_lake.cells.push_back(cell_index_from_local(x, 2, z));
            g_lake.cells.push_back(cell_index_from_local(x, 3, z));
        }
    }
    // Start where the surface drops by 32 units or more to a side, as a woken cell that levels the body would.
    bool found = false;
    for (int32_t z = 2; z <= 51 && !found; ++z) {
        for (int32_t x = 2; x <= 60 && !found; ++x) {
            if (top[x + 64 * z] >= top[x + 1 + 64 * z] + 32) {
                g_lake_start[0] = x, g_lake_start[1] = 3, g_lake_start[2] = z;
                found = true;
            }
        }
    }
    return found && g_lake.save(chunk) && g_lake.cells.size() == kLakeCells;
}

// Rock up to a hilly surface, three cells of sand on it, water up to a sea level, air above: every block in
// the phase the generator gives it.
bool build_terrain() {
    g_terrain = chunk_create(kPos);
    if (!g_terrain) {
        return false;
    }
    test_chunk_uniform(g_terrain, word_of("bench:air", CELL_PHASE_GAS));
    const cell_word_t rock = word_of("bench:stone", CELL_PHASE_SOLID);
    const cell_word_t sand = word_of("bench:sand", CELL_PHASE_SOLID);
    const cell_word_t water = word_of("bench:water", CELL_PHASE_LIQUID);
    for (int32_t z = 0; z < 64; ++z) {
        for (int32_t x = 0; x < 64; ++x) {
            const int32_t surface = 30 + static_cast<int32_t>(8.0 * std::sin(x / 9.0) + 6.0 * std::cos(z / 7.0));
            for (int32_t y = 0; y < 64; ++y) {
                if (y < surface - 3) {
                    chunk_block_set(g_terrain, x, y, z, rock);
                } else if (y < surface) {
                    chunk_block_set(g_terrain, x, y, z, sand);
                } else if (y < 30) {
                    chunk_block_set(g_terrain, x, y, z, water);
                }
            }
        }
    }
    g_words.resize(CHUNK_CELL_COUNT);
    for (uint32_t i = 0; i < CHUNK_CELL_COUNT; ++i) {
        int32_t lx = 0, ly = 0, lz = 0;
        cell_index_to_local(i, &lx, &ly, &lz);
        g_words[i] = chunk_block_get(g_terrain, lx, ly, lz);
    }
    return true;
}

void BM_KineticPass(benchmark::State &state) {
    physics_tick_state_t tick{};
    for (auto _ : state) {
        state.PauseTiming();
        restore();
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            physics_kinetic_tick(g_store, &g_params, 0.1f, &kPos, 1, nullptr, 0, &tick, on_change, nullptr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCells);
}

// The same cells read as the physics reads them, through the store's world-coordinate calls.
void BM_ReadCells(benchmark::State &state) {
    restore();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t index : g_awake) {
            const int32_t x = static_cast<int32_t>(index & 63u), y = static_cast<int32_t>(index >> 12),
                          z = static_cast<int32_t>((index >> 6) & 63u);
            chunk_strata_t strata;
            cell_gas_t gas;
            cell_dynamics_t record;
            sum += chunk_store_block_get(g_store, x, y, z);
            sum += chunk_store_strata_get(g_store, x, y, z, &strata) ? strata.count : 0;
            sum += chunk_store_gas_get(g_store, x, y, z, &gas) ? gas.count : 0;
            sum += chunk_store_dynamics_get(g_store, x, y, z, &record) ? record.tiers : 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCells);
}

void BM_ThermalPass(benchmark::State &state) {
    physics_tick_state_t tick{};
    for (auto _ : state) {
        state.PauseTiming();
        g_thermal.restore();
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            physics_thermal_tick(g_thermal.store, &g_params, 0.2f, &kPos, 1, nullptr, 0, &tick, on_change, nullptr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCells);
}

void BM_ThermalReadCells(benchmark::State &state) {
    g_thermal.restore();
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_thermal.read());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCells);
}

void BM_LakeLevel(benchmark::State &state) {
    bool levelled = true;
    for (auto _ : state) {
        state.PauseTiming();
        g_lake.restore();
        state.ResumeTiming();
        levelled = physics_bulk_level(g_lake.store, &g_params, g_lake_start[0], g_lake_start[1], g_lake_start[2],
                                      on_change, nullptr) &&
                   levelled;
    }
    if (!levelled) {
        state.SkipWithError("the lake was not levelled");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLakeCells);
}

void BM_LakeReadCells(benchmark::State &state) {
    g_lake.restore();
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_lake.read());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLakeCells);
}

void BM_ChunkInit(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        chunk_t *chunk = chunk_create(kPos);
        for (uint32_t i = 0; i < CHUNK_CELL_COUNT; ++i) {
            int32_t lx = 0, ly = 0, lz = 0;
            cell_index_to_local(i, &lx, &ly, &lz);
            chunk_block_set(chunk, lx, ly, lz, g_words[i]);
        }
        state.ResumeTiming();
        physics_chunk_init(chunk, &g_params);
        state.PauseTiming();
        chunk_destroy(chunk);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CHUNK_CELL_COUNT);
}

// The same cells copied: what a pass over every cell costs at the least.
void BM_ChunkCopy(benchmark::State &state) {
    std::vector<uint64_t> copy(CHUNK_CELL_COUNT);
    for (auto _ : state) {
        memcpy(copy.data(), g_words.data(), sizeof(uint64_t) * CHUNK_CELL_COUNT);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CHUNK_CELL_COUNT);
}

BENCHMARK(BM_KineticPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThermalPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThermalReadCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LakeLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LakeReadCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkInit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceStencil)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    BenchContent content;
    if (!content.start(write_pack) || !build_scene() || !build_thermal_scene() || !build_lake_scene() ||
        !build_terrain()) {
        fprintf(stderr, "the benchmark scene could not be built\n");
        content.stop();
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);
    chunk_store_destroy(g_store);
    chunk_store_destroy(g_thermal.store);
    chunk_store_destroy(g_lake.store);
    chunk_destroy(g_terrain);
    content.stop();

    // A cell's step in visits of the reference stencil, and the same as a rate on this machine.
    const double visit = bench_reference_visit_seconds(reporter);
    const auto per_visit = [visit](double seconds, uint32_t cells) {
        return visit > 0 ? seconds / cells / visit : 0.0;
    };
    const auto per_second = [](double seconds, uint32_t cells) { return seconds > 0 ? cells / seconds : 0.0; };
    const char *const read_why = "the read loop is the store's own code, which changes with it";
    const char *const rate_why = "an absolute rate; the goal beside it reads the same time against a baseline";

    const double pass = reporter.time("BM_KineticPass");
    const double read = reporter.time("BM_ReadCells");
    bench_figure("physics_kinetic_step_per_cell_read", read > 0 ? pass / read : 0.0, read_why);
    bench_goal("physics_kinetic_step_over_reference_visit", per_visit(pass, kCells), "<=", kStepVisits);
    bench_figure("physics_kinetic_cell_steps_per_second", per_second(pass, kCells), rate_why);

    const double thermal = reporter.time("BM_ThermalPass");
    const double thermal_read = reporter.time("BM_ThermalReadCells");
    bench_figure("physics_thermal_step_per_cell_read", thermal_read > 0 ? thermal / thermal_read : 0.0, read_why);
    bench_goal("physics_thermal_step_over_reference_visit", per_visit(thermal, kCells), "<=", kStepVisits);
    bench_figure("physics_thermal_cell_steps_per_second", per_second(thermal, kCells), rate_why);

    const double lake = reporter.time("BM_LakeLevel");
    const double lake_read = reporter.time("BM_LakeReadCells");
    bench_figure("physics_lake_level_per_cell_read", lake_read > 0 ? lake / lake_read : 0.0, read_why);
    bench_goal("physics_lake_level_cell_over_reference_visit", per_visit(lake, kLakeCells), "<=", kStepVisits);
    bench_figure("physics_lake_level_cells_per_second", per_second(lake, kLakeCells), rate_why);

    const double init = reporter.time("BM_ChunkInit");
    const double copy = reporter.time("BM_ChunkCopy");
    // Preparing a generated chunk visits every cell at its own ambient temperature; it should stay within a small
    // multiple of copying the cells once.
    bench_goal("physics_chunk_init_per_memcpy", copy > 0 ? init / copy : 0.0, "<=", 20.0);
    bench_figure("physics_chunk_init_cells_per_second", per_second(init, CHUNK_CELL_COUNT), rate_why);
    return bench_goals_exit_code();
}
