// Block definition lookups and rescans.
//
// 5,000 block definitions are generated into a temporary asset folder and loaded through the asset store
// and the registries set, as the programs do. Lookups: registry_def_by_index and blocks_def_by_id (the
// lock-free paths of the hot loops, by block index) and blocks_def_get (by id: intern, then the registry's
// mutex and its name index), against a find of the same ids in a plain std::unordered_map<std::string,
// ...> measured in the same run. Rescans: a full block rescan of the 5,000 definitions (walk, parse,
// register, sweep), against the least any rescan must do, walking the store and fetching each document.
// The shape registry rescans on the same event and finds no shapes among the 5,000 assets; that walk is
// part of the figure. Each rescan retires the definitions it replaces, so the rescans run a fixed number
// of times. The logger
// runs at warning level so that the info line of each registration costs what a filtered line costs.
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "console/assets.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kBlocks = 5000;
constexpr int kRescans = 30;

std::vector<std::string> g_ids;
std::vector<uint16_t> g_indices;

// A definition with the keys real blocks use: texture, phases, properties, fire, sounds, tags and shapes.
std::string definition_text(size_t i) {
    const std::string n = std::to_string(i);
    return R"({"texture": "bench:block_)" + n + R"(", "tints": ["#)" + std::to_string(100000 + i % 800000) +
           R"("], "tint_index": 0, "shape": ["bench:shapes/slab", "bench:shapes/stair"], "tags": ["bench:group_)" +
           std::to_string(i % 50) + R"("], "states": {"liquid": {"texture": "bench:molten_)" + n +
           R"(", "color": "#f80", "solid": false}, "fire": {"color": "#fa0"}}, "properties": {"density": )" +
           std::to_string(500 + i % 3000) +
           R"(, "heat_capacity": 1.2, "thermal_conductivity": 0.5, "hardness": 3, "melting_point": 1400,
           "boiling_point": 2800, "transparency": {"solid": 0, "liquid": 0.4}}, "fire": {"ignite_temperature_k": 600,
           "burn_time_ticks": 400}, "sounds": {"place": "bench:place", "walk": ["bench:step_a", "bench:step_b"]},
           "placement": "yaw"})";
}

// Writes the definitions under folders of 100 files each.
bool write_pack(const std::string &root) {
    for (size_t i = 0; i < kBlocks; ++i) {
        const std::string name = "block_" + std::to_string(i * 7919 % 100000);
        std::filesystem::path path =
            std::filesystem::path(root) / "bench" / "blocks" / ("group_" + std::to_string(i / 100)) / (name + ".json");
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        std::ofstream out(path);
        out << definition_text(i);
        if (!out) {
            return false;
        }
        g_ids.push_back("bench:" + name);
    }
    return true;
}

void BM_UnorderedMapFind(benchmark::State &state) {
    std::unordered_map<std::string, const block_def_t *> map;
    for (const std::string &block : g_ids) {
        map.emplace(block, blocks_def_get(block.c_str()));
    }
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(g_ids[i]);
        benchmark::DoNotOptimize(it->second);
        i = i + 1 == kBlocks ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RegistryDefByIndex(benchmark::State &state) {
    registry_t *registry = blocks_registry_get();
    size_t i = 0;
    for (auto _ : state) {
        void *def = registry_def_by_index(registry, g_indices[i]);
        benchmark::DoNotOptimize(def);
        i = i + 1 == kBlocks ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BlocksDefById(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        const block_def_t *def = blocks_def_by_id(g_indices[i]);
        benchmark::DoNotOptimize(def);
        i = i + 1 == kBlocks ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BlocksDefGet(benchmark::State &state) {
    std::vector<const char *> texts;
    for (const std::string &block : g_ids) {
        texts.push_back(block.c_str());
    }
    size_t i = 0;
    for (auto _ : state) {
        const block_def_t *def = blocks_def_get(texts[i]);
        benchmark::DoNotOptimize(def);
        i = i + 1 == kBlocks ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// Every JSON document under "blocks/" fetched from the store: what any rescan has to do at least.
void BM_AssetWalk5000(benchmark::State &state) {
    for (auto _ : state) {
        std::vector<const char *> keys;
        assets_iterate(
            [](const assets_entry_view_t *view, void *user) {
                if (view->kind == ASSET_KIND_JSON && strstr(view->key, ":blocks/")) {
                    static_cast<std::vector<const char *> *>(user)->push_back(intern_get(view->key));
                }
                return true;
            },
            &keys);
        size_t members = 0;
        for (const char *key : keys) {
            const assets_json_doc_t *doc = assets_json_get(key);
            members += doc ? doc->MemberCount() : 0;
        }
        benchmark::DoNotOptimize(members);
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// A full rescan, as "assets:load_finished" starts it on the event bus's thread.
void BM_BlockRescan5000(benchmark::State &state) {
    const uint32_t type = events_type_register("assets:load_finished");
    const assets_finished_event_t payload{static_cast<uint32_t>(kBlocks), 0, assets_version()};
    for (auto _ : state) {
        events_dispatch(type, &payload, sizeof payload);
        events_flush();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

BENCHMARK(BM_UnorderedMapFind);
BENCHMARK(BM_RegistryDefByIndex);
BENCHMARK(BM_BlocksDefById);
BENCHMARK(BM_BlocksDefGet);
// The fixed number of rescans, spread over repetitions.
void rescans_repeated(benchmark::internal::Benchmark *benchmark) {
    bench_repeated_fixed(benchmark, kRescans / 15, 15);
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_AssetWalk5000)->Apply(rescans_repeated);
BENCHMARK(BM_BlockRescan5000)->Apply(rescans_repeated);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    BenchContent content;
    int status = 0;
    if (!content.start(write_pack)) {
        status = 1;
    } else {
        for (const std::string &block : g_ids) {
            g_indices.push_back(blocks_id_get(block.c_str()));
        }
        const uint32_t registered = registry_count(blocks_registry_get());
        if (registered != kBlocks + 1) {
            fprintf(stderr, "expected %zu blocks and base:void, found %u\n", kBlocks, registered);
            status = 1;
        }
    }

    RatioReporter reporter;
    if (status == 0) {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();
    content.stop();
    if (status != 0) {
        return status;
    }

    const double base = reporter.time("BM_UnorderedMapFind");
    const double by_index = reporter.time("BM_RegistryDefByIndex");
    const double blocks_by_index = reporter.time("BM_BlocksDefById");
    const double by_id = reporter.time("BM_BlocksDefGet");
    printf("%zu block definitions\n", kBlocks);
    bench_figure("registry_def_by_index_vs_map_find", base > 0 ? by_index / base : 0.0, BENCH_WHY_DESIGN);
    bench_figure("blocks_def_by_id_vs_map_find", base > 0 ? blocks_by_index / base : 0.0, BENCH_WHY_DESIGN);
    bench_figure("blocks_def_get_vs_map_find", base > 0 ? by_id / base : 0.0, BENCH_WHY_DESIGN);
    const double walk = reporter.time("BM_AssetWalk5000");
    const double rescan = reporter.time("BM_BlockRescan5000");
    bench_figure("block_rescan_vs_asset_walk", walk > 0 ? rescan / walk : 0.0, BENCH_WHY_DESIGN);
    return bench_goals_exit_code();
}
