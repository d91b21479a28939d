// Far terrain on one core, against baselines measured in the same run:
//   - building the LOD chunk of a 64³ chunk of terrain (hills, caves, a lake, snow) and meshing it at level 1
//     and level 3, against meshing the same chunk at full detail with its light and ambient occlusion;
//   - saving and loading its LOD record through the LOD disk cache (hash, compression, the record log),
//     against saving and loading the same raw record bytes through the record log alone.
//   - filling far terrain from a warm disk cache (read the record, parse it into the cache, mesh it at level 1)
//     against LOD-meshing the same chunk alone: goal at most 2; and the cold fill from a height region (build
//     the synthetic chunk, mesh it) as a figure against the same baseline.
#include "bench/bench_ratio.h"
#include "bench/bench_terrain.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/platform/mem.h"
#include "engine/reclog.h"
#include "render/lod_cache.h"
#include "render/lod_disk.h"
#include "render/lod_mesher.h"
#include "render/mesher.h"
#include "render/render_tables.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Fixture : BenchTerrain {
    engine_t engine{};
    lod_cache_t *cache = nullptr;
    std::vector<uint8_t> record[2]; // the centre's record and the same with another revision
    uint64_t hash[2] = {};
    std::string folder;
    reclog_t *plain = nullptr; // the record log alone
    bool ok = false;
};

const uint8_t kTag[10] = {8, 0, 0, 0, 64, 0, 0, 0, 1, 6};

Fixture &fixture() {
    static Fixture f;
    static bool started = false;
    if (started) {
        return f;
    }
    started = true;
    if (!f.start()) {
        return f;
    }
    r_render_tables_set(f.blocks.data(), 65536, nullptr, 0);
    f.engine.events = events_get();
    f.engine.cmdline = cmdline_init();
    f.engine.host_kind = ENGINE_HOST_CLIENT;
    f.engine.config = config_init(&f.engine, nullptr);
    if (f.engine.config == nullptr ||
        !config_int_register("graphics.lod_disk_mb", 1024, "LOD disk budget", config_meta_t{})) {
        return f;
    }

    // The LOD chunks of the centre and its six side neighbours, and the centre's record.
    f.cache = lod_cache_create(1ull << 30);
    for (int i : {4, 10, 12, 13, 14, 16, 22}) {
        if (!lod_cache_chunk_put(f.cache, 0, f.views[i])) {
            return f;
        }
    }
    lod_chunk_t *centre = lod_cache_chunk_acquire(f.cache, 0, {0, 0, 0});
    size_t size = 0;
    uint8_t *rec = lod_chunk_serialize_alloc(centre, &size);
    lod_cache_chunk_release(f.cache, centre);
    if (rec == nullptr) {
        return f;
    }
    f.record[0].assign(rec, rec + size);
    mem_free(rec);
    f.record[1] = f.record[0];
    f.record[1][0] ^= 1;
    for (int i = 0; i < 2; ++i) {
        f.hash[i] = reclog_hash(f.record[i].data(), f.record[i].size());
    }

    char folder[] = "/tmp/holmgar-lod-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        return f;
    }
    f.folder = folder;
    if (!r_lod_disk_open((f.folder + "/disk").c_str())) {
        return f;
    }
    reclog_options_t options{};
    options.tag = kTag;
    options.tag_length = sizeof kTag;
    options.size_budget = 1024ull << 20;
    options.sync_interval = 64;
    options.start_fresh = 1;
    f.plain = reclog_create((f.folder + "/plain.hml").c_str(), &options);
    f.ok = f.plain != nullptr;
    return f;
}

void fixture_stop() {
    Fixture &f = fixture();
    r_lod_disk_close();
    reclog_destroy(f.plain);
    lod_cache_destroy(f.cache);
    r_render_tables_set(nullptr, 0, nullptr, 0);
    f.release();
    config_shutdown();
    cmdline_shutdown();
    f.content.stop();
    if (!f.folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(f.folder, ignored);
    }
}

#define FIXTURE_OR_SKIP(f)                                                                                             \
    Fixture &f = fixture();                                                                                            \
    if (!f.ok) {                                                                                                       \
        state.SkipWithError("the fixture did not start");                                                              \
        return;                                                                                                        \
    }

void BM_FullDetailMesh(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    for (auto _ : state) {
        mesh_data_t data;
        if (!mesher_build_chunk(f.views, f.blocks.data(), 65536, f.shapes.data(), 256, f.map.data(), 1, &f.physics,
                                nullptr, 1, ~uint64_t{0}, nullptr, 0, &data)) {
            state.SkipWithError("meshing failed");
            return;
        }
        benchmark::DoNotOptimize(data.bricks[0].streams[0].vertices);
        mesh_data_free(&data);
    }
}

void BM_LodChunkBuild(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    for (auto _ : state) {
        if (!lod_cache_chunk_put(f.cache, 0, f.views[13])) {
            state.SkipWithError("downsampling failed");
            return;
        }
    }
}

void BM_LodMesh(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    const uint32_t level = static_cast<uint32_t>(state.range(0));
    static const chunk_pos_t step[6] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    lod_chunk_t *centre = lod_cache_chunk_acquire(f.cache, 0, {0, 0, 0});
    lod_chunk_t *nb[6];
    for (int d = 0; d < 6; ++d) {
        nb[d] = lod_cache_chunk_acquire(f.cache, 0, step[d]);
    }
    uint64_t quads = 0;
    for (auto _ : state) {
        mesh_stream_t streams[MESH_MATERIAL_SLOTS] = {};
        const lod_chunk_t *const *view = nb;
        if (!lod_mesher_build_chunk(centre, view, level, f.blocks.data(), 65536, f.map.data(), 1, streams)) {
            state.SkipWithError("LOD meshing failed");
            break;
        }
        quads = 0;
        for (mesh_stream_t &s : streams) {
            quads += s.vertex_count / 4;
            mem_free(s.vertices);
            mem_free(s.indices);
        }
    }
    state.counters["quads"] = static_cast<double>(quads);
    for (lod_chunk_t *c : nb) {
        lod_cache_chunk_release(f.cache, c);
    }
    lod_cache_chunk_release(f.cache, centre);
}

// Saves alternate between two records of one key, so that every save writes.
void BM_LodDiskSave(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    uint32_t i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &r = f.record[i++ & 1];
        if (!r_lod_disk_save(0, {0, 0, 0}, r.data(), r.size())) {
            state.SkipWithError("save failed");
            return;
        }
    }
}

void BM_ReclogSave(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    const uint32_t key[3] = {0, 0, 0};
    uint32_t i = 0;
    for (auto _ : state) {
        const uint32_t k = i++ & 1;
        const std::vector<uint8_t> &r = f.record[k];
        if (!reclog_save(f.plain, key, r.data(), static_cast<uint32_t>(r.size()), f.hash[k],
                         static_cast<uint32_t>(r.size()))) {
            state.SkipWithError("save failed");
            return;
        }
    }
}

void BM_LodDiskSaveUnchanged(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    r_lod_disk_save(0, {1, 0, 0}, f.record[0].data(), f.record[0].size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(r_lod_disk_save(0, {1, 0, 0}, f.record[0].data(), f.record[0].size()));
    }
}

void BM_LodDiskLoad(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    r_lod_disk_save(0, {2, 0, 0}, f.record[0].data(), f.record[0].size());
    for (auto _ : state) {
        size_t size = 0;
        uint8_t *raw = r_lod_disk_load_alloc(0, {2, 0, 0}, &size);
        if (raw == nullptr) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(raw[size - 1]);
        mem_free(raw);
    }
}

void BM_ReclogLoad(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    const uint32_t key[3] = {2, 0, 0};
    reclog_save(f.plain, key, f.record[0].data(), static_cast<uint32_t>(f.record[0].size()), f.hash[0],
                static_cast<uint32_t>(f.record[0].size()));
    for (auto _ : state) {
        uint32_t size = 0;
        auto *raw = static_cast<uint8_t *>(reclog_load_alloc(f.plain, key, &size, nullptr));
        if (raw == nullptr) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(raw[size - 1]);
        mem_free(raw);
    }
}

// One far-terrain chunk as the update fills it: the record read from the disk cache, parsed into a fresh cache
// and meshed at level 1 with the same neighbours as BM_LodMesh/1.
uint64_t _mesh_once(Fixture &f, lod_cache_t *cache, chunk_pos_t pos, benchmark::State &state) {
    static const chunk_pos_t step[6] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    lod_chunk_t *centre = lod_cache_chunk_acquire(cache, 0, pos);
    lod_chunk_t *nb[6];
    for (int d = 0; d < 6; ++d) {
        nb[d] = lod_cache_chunk_acquire(f.cache, 0, step[d]);
    }
    mesh_stream_t streams[MESH_MATERIAL_SLOTS] = {};
    const lod_chunk_t *const *view = nb;
    if (!centre || !lod_mesher_build_chunk(centre, view, 1, f.blocks.data(), 65536, f.map.data(), 1, streams)) {
        state.SkipWithError("fill failed");
    }
    uint64_t quads = 0;
    for (mesh_stream_t &st : streams) {
        quads += st.vertex_count / 4;
        mem_free(st.vertices);
        mem_free(st.indices);
    }
    for (lod_chunk_t *c : nb) {
        lod_cache_chunk_release(f.cache, c);
    }
    lod_cache_chunk_release(cache, centre);
    return quads;
}

void BM_LodWarmFill(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    constexpr int32_t kKeys = 64;
    for (int32_t k = 0; k < kKeys; ++k) {
        r_lod_disk_save(0, {100 + k, 0, 0}, f.record[0].data(), f.record[0].size());
    }
    lod_cache_t *cache = lod_cache_create(1ull << 30);
    int32_t k = 0;
    for (auto _ : state) {
        const chunk_pos_t pos{100 + k, 0, 0};
        size_t size = 0;
        uint8_t *raw = r_lod_disk_load_alloc(0, pos, &size);
        if (!raw || !lod_cache_chunk_put_blob(cache, 0, pos, raw, size)) {
            mem_free(raw);
            state.SkipWithError("warm load failed");
            break;
        }
        mem_free(raw);
        benchmark::DoNotOptimize(_mesh_once(f, cache, pos, state));
        if (++k == kKeys) {
            // Keys come back only into an empty cache (a held real chunk would keep the first record).
            state.PauseTiming();
            lod_cache_destroy(cache);
            cache = lod_cache_create(1ull << 30);
            k = 0;
            state.ResumeTiming();
        }
    }
    lod_cache_destroy(cache);
}

// The cold fill: a height region's 16 x 16 samples (rolling grass hills) become a synthetic chunk, meshed.
void BM_LodColdFill(benchmark::State &state) {
    FIXTURE_OR_SKIP(f);
    lod_height_sample_t samples[256];
    for (uint32_t i = 0; i < 256; ++i) {
        samples[i] = lod_height_sample_t{static_cast<int32_t>(20 + (i % 16) + (i / 16) / 2), 2, 0,
                                         static_cast<int32_t>(20 + (i % 16) + (i / 16) / 2), 0, 0};
    }
    lod_cache_t *cache = lod_cache_create(1ull << 30);
    int32_t k = 0;
    for (auto _ : state) {
        const chunk_pos_t pos{500 + k++, 0, 0};
        if (!lod_cache_chunk_put_synthetic(cache, 0, pos, samples, 4)) {
            state.SkipWithError("synthetic build failed");
            break;
        }
        benchmark::DoNotOptimize(_mesh_once(f, cache, pos, state));
    }
    lod_cache_destroy(cache);
}

BENCHMARK(BM_FullDetailMesh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LodChunkBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LodMesh)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
// Every save appends to the file: a fixed count (1,024 saves in all) keeps the files small.
void saves_repeated(benchmark::internal::Benchmark *benchmark) {
    bench_repeated_fixed(benchmark, 128, 8);
    benchmark->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_LodDiskSave)->Apply(saves_repeated);
BENCHMARK(BM_ReclogSave)->Apply(saves_repeated);
BENCHMARK(BM_LodDiskSaveUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LodDiskLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReclogLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LodWarmFill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LodColdFill)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    Fixture &f = fixture();
    printf("terrain LOD record: %zu bytes\n", f.record[0].size());
    const double full = reporter.time("BM_FullDetailMesh");
    auto over = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    bench_figure("render_lod_build_over_full_mesh", over(reporter.time("BM_LodChunkBuild"), full), BENCH_WHY_DESIGN);
    bench_figure("render_lod_mesh_level1_over_full_mesh", over(reporter.time("BM_LodMesh/1"), full), BENCH_WHY_DESIGN);
    bench_figure("render_lod_mesh_level3_over_full_mesh", over(reporter.time("BM_LodMesh/3"), full), BENCH_WHY_DESIGN);
    // The disk cache's own cost (hash, compression) over the record log; a player waits on it in the warm fill.
    const char *const disk_why = "the warm fill's goal covers the disk cache where a player waits on it";
    bench_figure("render_lod_disk_save_over_reclog",
                 over(reporter.time("BM_LodDiskSave"), reporter.time("BM_ReclogSave")), disk_why);
    bench_figure("render_lod_disk_save_unchanged_over_reclog",
                 over(reporter.time("BM_LodDiskSaveUnchanged"), reporter.time("BM_ReclogSave")), disk_why);
    bench_figure("render_lod_disk_load_over_reclog",
                 over(reporter.time("BM_LodDiskLoad"), reporter.time("BM_ReclogLoad")), disk_why);
    bench_goal("render_lod_fill_over_mesh_alone", over(reporter.time("BM_LodWarmFill"), reporter.time("BM_LodMesh/1")),
               "<=", 2.0);
    bench_figure(
        "render_lod_cold_fill_over_mesh_alone", over(reporter.time("BM_LodColdFill"), reporter.time("BM_LodMesh/1")),
        "a cold fill happens once per far chunk and place; the warm fill beside it is the one a player waits on");
    fixture_stop();
    return bench_goals_exit_code();
}
