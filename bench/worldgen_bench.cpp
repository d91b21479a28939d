// World generation's building blocks, each read against a baseline measured in the same run:
//   - noise samples of every type, one per iteration over a row of scattered points, against a plain hash of
//     the same points' lattice coordinates (the floor any lattice noise pays); and a three-octave channel in
//     batches of a column's 64 cells against the same channel one point at a time;
//   - a stratum condition and a surface spline compiled by the expression language, evaluated over a set of
//     varying records, against the same expressions written in C++ over the same records;
//   - the river query of every column of a chunk, with the lattice's cell cache and without it, on a surface
//     of two noise octaves.
// The ratios are printed after the benchmarks, as "ratio" lines.
#include "bench/bench_ratio.h"
#include "world/noise.h"
#include "world/worldgen_expr.h"
#include "world/worldgen_river.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t kPoints = 4096;

struct Point {
    float x, y, z;
};

const std::vector<Point> &points() {
    static std::vector<Point> out = [] {
        std::vector<Point> p;
        uint64_t s = 0x243f6a8885a308d3ull;
        const auto next = [&s] {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return (static_cast<float>(s >> 40) / 16777216.0f - 0.5f) * 100000.0f;
        };
        for (size_t i = 0; i < kPoints; ++i) {
            const float x = next(), y = next() * 0.01f, z = next();
            p.push_back({x, y, z});
        }
        return p;
    }();
    return out;
}

// A 32-bit mix of the lattice cell of the scaled point: what any lattice noise computes at least once.
inline uint32_t plain_hash(float x, float y, float z) {
    const int32_t ix = static_cast<int32_t>(x * 0.01f), iy = static_cast<int32_t>(y * 0.01f),
                  iz = static_cast<int32_t>(z * 0.01f);
    uint32_t h = static_cast<uint32_t>(ix) * 73856093u ^ static_cast<uint32_t>(iy) * 19349663u ^
                 static_cast<uint32_t>(iz) * 83492791u;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    return h;
}

void BM_NoiseHashBaseline(benchmark::State &state) {
    const std::vector<Point> &p = points();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plain_hash(p[i].x, p[i].y, p[i].z));
        i = (i + 1) & (kPoints - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoiseHashBaseline);

void BM_Noise(benchmark::State &state) {
    noise_t n;
    noise_state_default(&n, 1337);
    n.noise_type = static_cast<int32_t>(state.range(0));
    const std::vector<Point> &p = points();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(noise_get(&n, p[i].x, p[i].y, p[i].z));
        i = (i + 1) & (kPoints - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Noise)->DenseRange(0, NOISE_TYPE_COUNT - 1);

void BM_NoiseFbm3(benchmark::State &state) {
    noise_t n;
    noise_state_default(&n, 1337);
    n.fractal_type = NOISE_FRACTAL_FBM;
    const std::vector<Point> &p = points();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(noise_get(&n, p[i].x, p[i].y, p[i].z));
        i = (i + 1) & (kPoints - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoiseFbm3);

// The same channel sampled as the chunk fill samples it: a batch of the 64 cells of a column per call (eight at a
// time with AVX2 where the processor has it), over the same scattered columns.
void BM_NoiseFbm3Batch(benchmark::State &state) {
    noise_t n;
    noise_state_default(&n, 1337);
    n.fractal_type = NOISE_FRACTAL_FBM;
    const std::vector<Point> &p = points();
    float xs[64], ys[64], zs[64], out[64];
    size_t i = 0;
    for (auto _ : state) {
        for (int32_t k = 0; k < 64; ++k) {
            xs[k] = p[i].x;
            ys[k] = p[i].y + static_cast<float>(k);
            zs[k] = p[i].z;
        }
        noise_get_many(&n, xs, ys, zs, 64, out);
        benchmark::DoNotOptimize(out);
        i = (i + 1) & (kPoints - 1);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_NoiseFbm3Batch);

// ---- expressions

constexpr const char *kCondition = "depth > 3 && temperature < 0.2 || current_y < sea_level - 20 && !(humidity > 0.5)";
constexpr const char *kSurface = "spline(continentalness, -1, 20, -0.2, 60, 0.3, 70, 1, 140) + base * 8 + "
                                 "clamp(mountains, 0, 1) * 60";

struct Records {
    std::vector<std::vector<double>> values;
    Records() {
        uint64_t s = 99;
        const auto next = [&s] {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(s >> 11) * 0x1.0p-53 * 2.0 - 1.0;
        };
        for (size_t i = 0; i < 1024; ++i) {
            std::vector<double> v(WORLDGEN_VAR_MAX, 0.0);
            v[WORLDGEN_VAR_CURRENT_Y] = next() * 64;
            v[WORLDGEN_VAR_DEPTH] = next() * 10;
            v[WORLDGEN_VAR_SEA_LEVEL] = 62;
            for (uint32_t slot : {WORLDGEN_VAR_CONTINENTALNESS, WORLDGEN_VAR_BASE, WORLDGEN_VAR_TEMPERATURE,
                                  WORLDGEN_VAR_HUMIDITY, WORLDGEN_VAR_MOUNTAINS}) {
                v[slot] = next();
            }
            values.push_back(v);
        }
    }
};

const Records &records() {
    static Records r;
    return r;
}

double condition_cpp(const double *v) {
    return ((v[WORLDGEN_VAR_DEPTH] > 3 && v[WORLDGEN_VAR_TEMPERATURE] < 0.2) ||
            (v[WORLDGEN_VAR_CURRENT_Y] < v[WORLDGEN_VAR_SEA_LEVEL] - 20 && !(v[WORLDGEN_VAR_HUMIDITY] > 0.5)))
               ? 1.0
               : 0.0;
}

double surface_cpp(const double *v) {
    static const double knots[4][2] = {{-1, 20}, {-0.2, 60}, {0.3, 70}, {1, 140}};
    const double c = v[WORLDGEN_VAR_CONTINENTALNESS];
    double s;
    if (c >= knots[3][0]) {
        s = knots[3][1];
    } else if (c <= knots[0][0]) {
        s = knots[0][1];
    } else {
        s = knots[3][1];
        for (int j = 1; j < 4; ++j) {
            if (knots[j][0] >= c) {
                s = knots[j - 1][1] +
                    (knots[j][1] - knots[j - 1][1]) * (c - knots[j - 1][0]) / (knots[j][0] - knots[j - 1][0]);
                break;
            }
        }
    }
    const double m = v[WORLDGEN_VAR_MOUNTAINS];
    return s + v[WORLDGEN_VAR_BASE] * 8 + (m < 0 ? 0 : (m > 1 ? 1 : m)) * 60;
}

template <typename Fn> void run_records(benchmark::State &state, Fn fn) {
    const Records &r = records();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(r.values[i].data()));
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ConditionCpp(benchmark::State &state) {
    run_records(state, condition_cpp);
}
BENCHMARK(BM_ConditionCpp);

void BM_ConditionExpr(benchmark::State &state) {
    worldgen_expr_t *expr = worldgen_expr_compile(kCondition, nullptr);
    run_records(state, [expr](const double *v) { return worldgen_expr_eval(expr, v); });
    worldgen_expr_destroy(expr);
}
BENCHMARK(BM_ConditionExpr);

void BM_SurfaceCpp(benchmark::State &state) {
    run_records(state, surface_cpp);
}
BENCHMARK(BM_SurfaceCpp);

void BM_SurfaceExpr(benchmark::State &state) {
    worldgen_expr_t *expr = worldgen_expr_compile(kSurface, nullptr);
    run_records(state, [expr](const double *v) { return worldgen_expr_eval(expr, v); });
    worldgen_expr_destroy(expr);
}
BENCHMARK(BM_SurfaceExpr);

// ---- rivers

noise_t g_surface_noise;

// Rolling land around 40 with two octaves, much like a definition's surface.
double surface(void *, double x, double z) {
    return 40.0 + 24.0 * noise_get(&g_surface_noise, static_cast<float>(x), 0.0f, static_cast<float>(z));
}

worldgen_river_t *make_lattice(bool cache) {
    noise_state_default(&g_surface_noise, 4242);
    g_surface_noise.frequency = 0.004f;
    g_surface_noise.fractal_type = NOISE_FRACTAL_FBM;
    g_surface_noise.octaves = 2;
    json_document_t *doc = json_document_create();
    doc->Parse(R"({"density": 0.7, "min_level": 0})");
    worldgen_river_t *lattice = worldgen_river_create(doc, 77, 32.0, surface, nullptr);
    json_document_destroy(doc);
    if (lattice && !cache) {
        worldgen_river_cache_drop(lattice);
    }
    return lattice;
}

// The columns of one chunk per iteration, walking over chunks along x as a streaming player would.
void river_chunks(benchmark::State &state, bool cache) {
    worldgen_river_t *lattice = make_lattice(cache);
    int32_t chunk = 0;
    size_t columns = 0;
    for (auto _ : state) {
        double inside = 0;
        for (int32_t lz = 0; lz < 64; ++lz) {
            for (int32_t lx = 0; lx < 64; ++lx) {
                double factor = 0;
                inside += worldgen_river_at(lattice, chunk * 64.0 + lx, 300.0 + lz, &factor, nullptr) ? factor : 0;
            }
        }
        benchmark::DoNotOptimize(inside);
        columns += 4096;
        chunk = (chunk + 1) % 48;
    }
    state.SetItemsProcessed(static_cast<int64_t>(columns));
    worldgen_river_destroy(lattice);
}

void BM_RiverChunkCached(benchmark::State &state) {
    river_chunks(state, true);
}
BENCHMARK(BM_RiverChunkCached)->Unit(benchmark::kMicrosecond);

void BM_RiverChunkUncached(benchmark::State &state) {
    river_chunks(state, false);
}
// Uncached queries are slow: 24 chunks in all, spread over repetitions.
BENCHMARK(BM_RiverChunkUncached)->Unit(benchmark::kMicrosecond)->Apply([](benchmark::internal::Benchmark *b) {
    bench_repeated_fixed(b, 4, 6);
});

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    const char *names[NOISE_TYPE_COUNT] = {"opensimplex2", "opensimplex2s", "cellular",
                                           "perlin",       "value_cubic",   "value"};
    const double hash = reporter.time("BM_NoiseHashBaseline");
    // The hash is a floor, not the same work; the generator's own goals read noise as the terrain uses it.
    const char *const floor_why = "a hash is a floor, not the same work; the generation goals cover noise in use";
    for (int32_t type = 0; type < NOISE_TYPE_COUNT; ++type) {
        const double t = reporter.time("BM_Noise/" + std::to_string(type));
        if (hash > 0 && t > 0) {
            printf("noise %s: %.1f M samples/s\n", names[type], 1e-6 / t);
            bench_figure(std::string("noise_") + names[type] + "_vs_hash", t / hash, floor_why);
        }
    }
    const double fbm = reporter.time("BM_NoiseFbm3");
    if (hash > 0 && fbm > 0) {
        bench_figure("noise_opensimplex2_fbm3_vs_hash", fbm / hash, floor_why);
    }
    const double batch = reporter.time("BM_NoiseFbm3Batch") / 64;
    if (fbm > 0 && batch > 0) {
        printf("noise opensimplex2 fbm3 in batches of 64: %.1f M samples/s (one at a time %.1f M)\n", 1e-6 / batch,
               1e-6 / fbm);
        bench_figure("noise_opensimplex2_fbm3_batch_vs_single", batch / fbm, BENCH_WHY_DESIGN);
    }
    // An interpreted expression pays a dispatch per instruction; within a small factor of the compiled C++ it
    // stays a minor part of a cell's cost next to the noise it reads.
    bench_goal("worldgen_condition_expr_vs_cpp", reporter.time("BM_ConditionExpr") / reporter.time("BM_ConditionCpp"),
               "<=", 20);
    bench_goal("worldgen_surface_expr_vs_cpp", reporter.time("BM_SurfaceExpr") / reporter.time("BM_SurfaceCpp"),
               "<=", 16);
    const double cached = reporter.time("BM_RiverChunkCached");
    const double uncached = reporter.time("BM_RiverChunkUncached");
    if (cached > 0) {
        printf("river query: %.0f ns per column cached, %.0f ns uncached\n", cached / 4096 * 1e9,
               uncached / 4096 * 1e9);
    }
    // The cache exists because a resolution samples the terrain hundreds of times: it must pay off by far.
    bench_goal("worldgen_river_uncached_vs_cached", uncached / cached, ">=", 20);
    return bench_goals_exit_code();
}
