// The read side of deferred reclamation: what a reader pays for the read section that keeps what it looks up
// allocated while reloads run on other threads, against the same reads without one (as readers read before
// reclamation), in the same run and on the same data.
//   - An asset document: assets_json_get of one of 1,000 loaded JSON assets and one member read from it,
//     with a section of its own around every read, as the asset readers take them.
//   - A definition by index: registry_def_by_index over 5,000 definitions and one field read from it. The
//     hot readers of definitions (movement, meshing, physics) take one section per unit of work (a step, a
//     brick, a chunk) and read many definitions inside it; measured here as one section per 64 reads, a
//     row of a chunk. One section per single read is printed as a figure without a goal: a section costs a
//     few nanoseconds (two calls into engine/reclaim), several times a bare one-nanosecond array read, which
//     is why hot loops do not take one per read.
// Goal: the protected read is at most 1.5 times the unprotected one.
#include "bench/bench_ratio.h"
#include "console/assets.h"
#include "content/registry.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/reclaim.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr size_t kDocs = 1000;
constexpr size_t kDefs = 5000;
// Definition reads per read section in the batched form.
constexpr size_t kBatch = 64;

struct Def {
    uint32_t tag;
    float hardness;
};

void _def_destroy(void *def) {
    delete static_cast<Def *>(def);
}

struct Fixture {
    std::string folder;
    std::vector<std::string> keys;
    registry_t *registry = nullptr;
    std::vector<uint32_t> indices;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "holmgar-reclaim-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        const std::string dir = folder + "/bench/docs";
        file_dir_recursive_create(dir.c_str());
        for (size_t i = 0; i < kDocs; ++i) {
            std::string text = R"({"id": )";
            text += std::to_string(i);
            text += R"(, "stats": {"hardness": 1.5}})";
            std::string name = "d";
            name += std::to_string(i);
            file_write((dir + "/" + name + ".json").c_str(), text.data(), text.size());
            keys.push_back("bench:docs/" + name);
        }
        assets_folder_load(folder.c_str());

        registry = registry_create("block", 65536, _def_destroy);
        for (size_t i = 0; i < kDefs; ++i) {
            std::string id = "bench:block_";
            id += std::to_string(i * 7919 % 100000);
            indices.push_back(registry_register(registry, id.c_str(), new Def{static_cast<uint32_t>(i), 1.5f}));
        }
    }
    ~Fixture() {
        registry_destroy(registry);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Fixture *g_fixture = nullptr;

int _doc_read(size_t i) {
    const assets_json_doc_t *doc = assets_json_get(g_fixture->keys[i].c_str());
    return (*doc)["id"].GetInt();
}

void BM_AssetDocReadUnprotected(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(_doc_read(i));
        i = i + 1 == kDocs ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AssetDocReadInSection(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        reclaim_read_scope_t read;
        benchmark::DoNotOptimize(_doc_read(i));
        i = i + 1 == kDocs ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DefByIndexUnprotected(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        const auto *def = static_cast<const Def *>(registry_def_by_index(g_fixture->registry, g_fixture->indices[i]));
        benchmark::DoNotOptimize(def->hardness);
        i = i + 1 == kDefs ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DefByIndexSectionPerRead(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        reclaim_read_scope_t read;
        const auto *def = static_cast<const Def *>(registry_def_by_index(g_fixture->registry, g_fixture->indices[i]));
        benchmark::DoNotOptimize(def->hardness);
        i = i + 1 == kDefs ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// kBatch reads per iteration, without and with one section around them.
void BM_DefByIndexBatchUnprotected(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        for (size_t b = 0; b < kBatch; ++b) {
            const auto *def =
                static_cast<const Def *>(registry_def_by_index(g_fixture->registry, g_fixture->indices[i]));
            benchmark::DoNotOptimize(def->hardness);
            i = i + 1 == kDefs ? 0 : i + 1;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DefByIndexBatchInSection(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        reclaim_read_scope_t read;
        for (size_t b = 0; b < kBatch; ++b) {
            const auto *def =
                static_cast<const Def *>(registry_def_by_index(g_fixture->registry, g_fixture->indices[i]));
            benchmark::DoNotOptimize(def->hardness);
            i = i + 1 == kDefs ? 0 : i + 1;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_AssetDocReadUnprotected);
BENCHMARK(BM_AssetDocReadInSection);
BENCHMARK(BM_DefByIndexUnprotected);
BENCHMARK(BM_DefByIndexSectionPerRead);
BENCHMARK(BM_DefByIndexBatchUnprotected);
BENCHMARK(BM_DefByIndexBatchInSection);

} // namespace

int main(int argc, char **argv) {
    bench_initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    char log_folder[] = "/tmp/holmgar-bench-XXXXXX";
    if (!mkdtemp(log_folder) || !logger_init(log_folder, LOG_WARN, false, "bench") || !intern_init() ||
        !events_init()) {
        fprintf(stderr, "the engine services did not start\n");
        return 1;
    }
    assets_iface_t *assets = assets_init();
    if (!assets) {
        fprintf(stderr, "the asset store did not start\n");
        return 1;
    }
    g_fixture = new Fixture;

    RatioReporter reporter;
    bench_run(reporter);

    delete g_fixture;
    assets_shutdown(assets);
    events_shutdown();
    intern_shutdown();
    logger_shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(log_folder, ignored);

    const auto ratio = [&](const char *protected_name, const char *plain_name) {
        const double plain = reporter.time(plain_name);
        return plain > 0 ? reporter.time(protected_name) / plain : 0.0;
    };
    bench_goal("asset_doc_read_in_section_vs_unprotected",
               ratio("BM_AssetDocReadInSection", "BM_AssetDocReadUnprotected"), "<=", 1.5);
    bench_goal("def_by_index_in_section_vs_unprotected",
               ratio("BM_DefByIndexBatchInSection", "BM_DefByIndexBatchUnprotected"), "<=", 1.5);
    bench_figure("def_by_index_section_per_read_vs_unprotected",
                 ratio("BM_DefByIndexSectionPerRead", "BM_DefByIndexUnprotected"),
                 "one section per read is what hot loops avoid: they take one per unit of work (the goal above)");
    return bench_goals_exit_code();
}
