// Kinetic cell steps: one kinetic pass over a chunk holding 16,384 awake liquid and gas cells (two layers of
// water of uneven depth falling toward a bedrock floor, two layers of light and heavy gas of uneven amounts),
// against a plain loop that reads the same 16,384 cells from the store (word, strata, gas record, dynamics
// record). Every iteration starts from the same chunk, restored outside the timing, so each pass does the same
// work; the restored chunk is published as the store does, so the pass pays for un-sharing its arrays as the
// server's passes do after each tick's publish.
//
// Figures: the time of a kinetic cell step in read-loop times, and the cell steps per second of one core.
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "content/blocks.h"
#include "engine/net/buffer.h"
#include "engine/platform/rand.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr chunk_pos_t kPos{0, 0, 0};
constexpr uint32_t kCells = 16384;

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
        {"water", R"({"properties": {"density": 1000, "melting_point": 273.15, "boiling_point": 373.15}})"},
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
    chunk_void_fill(chunk, cell_word_make(air, 0, 0, 0, 0, CELL_PHASE_GAS));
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

BENCHMARK(BM_KineticPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCells)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    BenchContent content;
    if (!content.start(write_pack) || !build_scene()) {
        fprintf(stderr, "the benchmark scene could not be built\n");
        content.stop();
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    chunk_store_destroy(g_store);
    content.stop();

    const double pass = reporter.time("BM_KineticPass");
    const double read = reporter.time("BM_ReadCells");
    bench_figure("physics_kinetic_step_per_cell_read", read > 0 ? pass / read : 0.0);
    bench_goal("physics_kinetic_cell_steps_per_second", pass > 0 ? kCells / pass : 0.0, ">=", 1e6);
    return bench_goals_exit_code();
}
