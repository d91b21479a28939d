// Asset store throughput: loading a folder of 10,000 small JSON assets, and looking JSON assets up by key.
//
// Baselines measured in the same run: reading and parsing the same files into a std::unordered_map
// without the store, and looking the same keys up in a plain std::unordered_map<std::string, ...>. The figures
// are printed after the benchmarks.
#include "bench/bench_ratio.h"
#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform/file.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int FILE_COUNT = 10000;

// The generated folder and the keys of its assets; made once per process, removed at exit.
struct Fixture {
    std::string folder;
    std::vector<std::string> keys;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "holmgar-assets-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        for (int i = 0; i < FILE_COUNT; i++) {
            std::string dir = folder + "/bench/group" + std::to_string(i % 100);
            std::string name = "item" + std::to_string(i);
            if (i < 100) {
                file_dir_recursive_create(dir.c_str());
            }
            std::string text = R"({"id": )" + std::to_string(i) + R"(, "name": ")" + name +
                               R"(", "tags": ["a", "b"], "stats": {"hardness": 1.5, "stack": 64}})";
            file_write((dir + "/" + name + ".json").c_str(), text.data(), text.size());
            keys.push_back("bench:group" + std::to_string(i % 100) + "/" + name);
        }
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Fixture &_fixture() {
    static Fixture fixture;
    return fixture;
}

void _engine_start() {
    intern_init();
    events_init();
}

void _engine_stop() {
    events_shutdown();
    intern_shutdown();
}

void BM_AssetsFolderLoad(benchmark::State &state) {
    Fixture &fixture = _fixture();
    _engine_start();
    for (auto _ : state) {
        state.PauseTiming();
        assets_iface_t *iface = assets_init();
        state.ResumeTiming();
        benchmark::DoNotOptimize(assets_folder_load(fixture.folder.c_str()));
        state.PauseTiming();
        assets_shutdown(iface);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * FILE_COUNT);
    _engine_stop();
}
BENCHMARK(BM_AssetsFolderLoad)->Unit(benchmark::kMillisecond);

struct _baseline_walk_t {
    std::unordered_map<std::string, json_document_t> *documents;
};

bool _baseline_visit(const char *path, const char *relative_path, void *user) {
    auto *walk = static_cast<_baseline_walk_t *>(user);
    size_t size = 0;
    char *bytes = file_read_alloc(path, &size);
    if (bytes) {
        json_document_t doc = json_document_make();
        doc.Parse(bytes, size);
        walk->documents->emplace(relative_path, std::move(doc));
        free(bytes);
    }
    return true;
}

// Baseline: the same walk, reads and parses into a plain map, without keys, merging, events or hashing.
void BM_BaselineReadAndParse(benchmark::State &state) {
    Fixture &fixture = _fixture();
    for (auto _ : state) {
        std::unordered_map<std::string, json_document_t> documents;
        _baseline_walk_t walk{&documents};
        file_dir_walk(fixture.folder.c_str(), _baseline_visit, &walk);
        benchmark::DoNotOptimize(documents.size());
    }
    state.SetItemsProcessed(state.iterations() * FILE_COUNT);
}
BENCHMARK(BM_BaselineReadAndParse)->Unit(benchmark::kMillisecond);

void BM_AssetsJsonGet(benchmark::State &state) {
    Fixture &fixture = _fixture();
    _engine_start();
    assets_iface_t *iface = assets_init();
    assets_folder_load(fixture.folder.c_str());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(assets_json_get(fixture.keys[i].c_str()));
        i = i + 1 == fixture.keys.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
    assets_shutdown(iface);
    _engine_stop();
}
BENCHMARK(BM_AssetsJsonGet);

// Baseline: the same keys in a plain map, looked up with ready-made std::string keys and no lock.
void BM_BaselineMapLookup(benchmark::State &state) {
    Fixture &fixture = _fixture();
    std::unordered_map<std::string, size_t> map;
    for (size_t k = 0; k < fixture.keys.size(); k++) {
        map.emplace(fixture.keys[k], k);
    }
    size_t i = 0;
    for (auto _ : state) {
        auto found = map.find(fixture.keys[i]);
        benchmark::DoNotOptimize(found);
        i = i + 1 == fixture.keys.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineMapLookup);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    const double load = reporter.time("BM_AssetsFolderLoad"), parse = reporter.time("BM_BaselineReadAndParse");
    const double get = reporter.time("BM_AssetsJsonGet"), lookup = reporter.time("BM_BaselineMapLookup");
    bench_figure("assets_folder_load_vs_read_and_parse", parse > 0 ? load / parse : 0.0, BENCH_WHY_DESIGN);
    bench_figure("assets_json_get_vs_map_lookup", lookup > 0 ? get / lookup : 0.0, BENCH_WHY_DESIGN);
    return bench_goals_exit_code();
}
