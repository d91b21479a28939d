// Content registry lookups and rescans.
//
// Lookups of 5,000 content ids: registry_def_by_index (the lock-free path of the hot loops) and
// registry_def_get by id (intern, then the registry's mutex and its name index), against a find of the
// same ids in a plain std::unordered_map<std::string, ...> measured in the same run. Sweeps of 5,000
// definitions: the first registration into an empty registry, and a rescan that registers a fresh
// definition for every id of a filled registry. Registrations dispatch their events to a running bus,
// as they do in the programs; the logger runs at warning level so that the info line of each
// registration costs what a filtered line costs. The figures are printed after the benchmarks.
#include "bench/bench_ratio.h"
#include "content/registry.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kIds = 5000;

struct Def {
    uint32_t tag;
};

void destroy_def(void *p) {
    delete static_cast<Def *>(p);
}

const std::vector<std::string> &ids() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> v;
        const char *folders[] = {"blocks", "items", "shapes", "climates", "actions/use"};
        for (size_t i = 0; i < kIds; ++i) {
            v.push_back("base:" + std::string(folders[i % 5]) + "/thing_" + std::to_string(i * 7919 % 100000));
        }
        return v;
    }();
    return out;
}

// A registry of 65,536 places holding a definition for every id; the indices in registration order.
registry_t *filled_registry(std::vector<uint32_t> *indices) {
    registry_t *r = registry_create("block", 65536, destroy_def);
    for (size_t i = 0; i < kIds; ++i) {
        uint32_t index = registry_register(r, ids()[i].c_str(), new Def{static_cast<uint32_t>(i)});
        if (indices) {
            indices->push_back(index);
        }
    }
    return r;
}

void BM_UnorderedMapFind(benchmark::State &state) {
    std::unordered_map<std::string, Def *> map;
    std::vector<Def> defs(kIds);
    for (size_t i = 0; i < kIds; ++i) {
        map.emplace(ids()[i], &defs[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(ids()[i]);
        benchmark::DoNotOptimize(it->second);
        i = i + 1 == kIds ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RegistryDefByIndex(benchmark::State &state) {
    std::vector<uint32_t> indices;
    registry_t *r = filled_registry(&indices);
    size_t i = 0;
    for (auto _ : state) {
        void *d = registry_def_by_index(r, indices[i]);
        benchmark::DoNotOptimize(d);
        i = i + 1 == kIds ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
    registry_destroy(r);
}

void BM_RegistryDefGetById(benchmark::State &state) {
    registry_t *r = filled_registry(nullptr);
    std::vector<const char *> texts;
    for (const std::string &id : ids()) {
        texts.push_back(id.c_str());
    }
    size_t i = 0;
    for (auto _ : state) {
        void *d = registry_def_get(r, texts[i]);
        benchmark::DoNotOptimize(d);
        i = i + 1 == kIds ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
    registry_destroy(r);
}

// The first rescan of a kind: every id is new and its index is chosen by hash and probe.
void BM_RegistrationSweep5000(benchmark::State &state) {
    for (auto _ : state) {
        registry_t *r = registry_create("block", 65536, destroy_def);
        registry_sweep_begin(r);
        for (size_t i = 0; i < kIds; ++i) {
            registry_register(r, ids()[i].c_str(), new Def{static_cast<uint32_t>(i)});
        }
        benchmark::DoNotOptimize(registry_sweep_end(r));
        state.PauseTiming();
        registry_destroy(r);
        events_flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kIds);
}

// A reload: every id is known and gets a fresh definition; the old ones are retired.
void BM_Rescan5000(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        registry_t *r = filled_registry(nullptr);
        events_flush();
        state.ResumeTiming();
        registry_sweep_begin(r);
        for (size_t i = 0; i < kIds; ++i) {
            registry_register(r, ids()[i].c_str(), new Def{static_cast<uint32_t>(i)});
        }
        benchmark::DoNotOptimize(registry_sweep_end(r));
        state.PauseTiming();
        registry_destroy(r);
        events_flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kIds);
}

BENCHMARK(BM_UnorderedMapFind);
BENCHMARK(BM_RegistryDefByIndex);
BENCHMARK(BM_RegistryDefGetById);
BENCHMARK(BM_RegistrationSweep5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rescan5000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    char folder[] = "/tmp/holmgar-bench-XXXXXX";
    if (!mkdtemp(folder) || !logger_init(folder, LOG_WARN, false, "bench") || !intern_init() || !events_init()) {
        fprintf(stderr, "the engine services did not start\n");
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);
    events_shutdown();
    intern_shutdown();
    logger_shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    const double base = reporter.time("BM_UnorderedMapFind");
    const double by_index = reporter.time("BM_RegistryDefByIndex");
    const double by_id = reporter.time("BM_RegistryDefGetById");
    printf("%zu ids\n", kIds);
    bench_figure("registry_def_by_index_vs_map_find", base > 0 ? by_index / base : 0.0, BENCH_WHY_DESIGN);
    bench_figure("registry_def_get_by_id_vs_map_find", base > 0 ? by_id / base : 0.0, BENCH_WHY_DESIGN);
    return bench_goals_exit_code();
}
