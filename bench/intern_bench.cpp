// Interned-string lookups: intern_get of a text already in the table, against a lookup of the same texts in a
// plain std::unordered_map<std::string, ...> measured in the same run. intern_get also measures the text and
// takes the table's mutex, which the map lookup does not. The figure is printed after the benchmarks.
#include "bench/bench_ratio.h"
#include "engine/intern.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kTexts = 4096; // a power of two: the index wraps with a mask

// Content-id-like texts of the usual lengths.
const std::vector<std::string> &texts() {
    static const std::vector<std::string> t = [] {
        std::vector<std::string> out;
        const char *folders[] = {"blocks", "items", "sounds", "fonts", "textures/blocks"};
        for (size_t i = 0; i < kTexts; ++i) {
            out.push_back("base:" + std::string(folders[i % 5]) + "/thing_" + std::to_string(i * 7919 % 100000));
        }
        return out;
    }();
    return t;
}

void BM_UnorderedMapFind(benchmark::State &state) {
    const std::vector<std::string> &keys = texts();
    std::unordered_map<std::string, const char *> map;
    for (const std::string &k : keys) {
        map.emplace(k, k.c_str());
    }
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(keys[i++ & (kTexts - 1)]);
        benchmark::DoNotOptimize(it->second);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InternGetHit(benchmark::State &state) {
    const std::vector<std::string> &keys = texts();
    if (!intern_init()) {
        state.SkipWithError("the intern table did not start");
        return;
    }
    std::vector<const char *> texts_c;
    for (const std::string &k : keys) {
        intern_get(k.c_str());
        texts_c.push_back(k.c_str());
    }
    size_t i = 0;
    for (auto _ : state) {
        const char *p = intern_get(texts_c[i++ & (kTexts - 1)]);
        benchmark::DoNotOptimize(p);
    }
    intern_shutdown();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UnorderedMapFind);
BENCHMARK(BM_InternGetHit);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    double base = reporter.time("BM_UnorderedMapFind");
    double intern = reporter.time("BM_InternGetHit");
    printf("%zu texts\n", kTexts);
    bench_figure("intern_get_hit_vs_map_find", base > 0 ? intern / base : 0.0, BENCH_WHY_DESIGN);
    return bench_goals_exit_code();
}
