// Fixed reference workloads, for figures that would otherwise be absolute rates (cells per second on one core). Such a
// rate moves with the machine: its clock, its caches, what else runs on it. Read against a reference workload of the
// same kind, run in the same program with its repetitions interleaved with the measured ones, the figure keeps what
// the code costs and loses much of what the machine adds. Two kinds:
//
//   BM_ReferenceStencil: visits to cells of a 64 x 64 x 64 grid of 8-byte cells (2 MiB, a chunk's size). Each visit
//   reads the cell and its six neighbours, marks the cell in two hashed tables of 65,536 entries (1 MiB each, probed
//   from a scattered home slot), mixes what it read with integer arithmetic, takes a branch on the result and writes
//   the cell back; visits walk along x in runs of 16 and jump to a scattered cell between runs. The kind of work a
//   physics pass does per cell: nearby loads in a chunk-sized array, scattered probes of the tables in which it marks
//   what it has seen, arithmetic and unpredictable branches. It follows only part of what other processes sharing
//   the caches add to the passes: in runs where the kinetic pass took up to twice as long, this took a quarter to a
//   half longer (the grid without the tables, a fifth).
//
//   BM_ReferenceLattice: samples of three octaves of value noise at scattered points, each octave hashing the eight
//   corners of its lattice cell and blending them with smoothstep weights, written into a 64-cell column. The kind
//   of work terrain generation does per cell: floating-point arithmetic and integer hashing on a small working set.
//   It too follows only part of other processes' load: at a load average of 25 on 8 cores generation took 1.9 times
//   as long as on the quiet machine, this 1.35 times.
//
// The code below is part of the measuring stick: changing it changes the meaning of every goal read against it.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

// Cell visits and noise samples per iteration of the reference benchmarks.
inline constexpr uint32_t BENCH_REFERENCE_VISITS = 16384;
inline constexpr uint32_t BENCH_REFERENCE_SAMPLES = 16384;

// One entry of the reference's hashed tables.
struct bench_reference_mark_t {
    uint64_t key;
    uint32_t value;
    uint32_t stamp;
};

inline uint64_t bench_reference_stencil(uint32_t visits) {
    constexpr uint32_t side = 64, cells = side * side * side, marks = 65536;
    static std::vector<uint64_t> grid = [] {
        std::vector<uint64_t> g(cells);
        uint64_t s = 0x9E3779B97F4A7C15ull;
        for (uint64_t &c : g) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            c = s ^ (s >> 29);
        }
        return g;
    }();
    static std::vector<bench_reference_mark_t> tables[2] = {std::vector<bench_reference_mark_t>(marks),
                                                            std::vector<bench_reference_mark_t>(marks)};
    static uint32_t at = 0;
    static uint32_t stamp = 0;
    ++stamp; // each call starts with empty tables
    uint64_t total = 0;
    for (uint32_t v = 0; v < visits; ++v) {
        // A full-period step over the grid's 2^18 cells between runs, one cell along x within a run.
        at = (v & 15) == 0 ? (at * 2654435761u + 40503u) & (cells - 1) : (at & ~(side - 1)) | ((at + 1) & (side - 1));
        const uint32_t x = at & (side - 1), z = (at >> 6) & (side - 1), y = at >> 12;
        const uint32_t row = at - x, column = at - (z << 6), layer = at - (y << 12);
        const uint64_t sum =
            grid[row | ((x + 1) & (side - 1))] + grid[row | ((x - 1) & (side - 1))] +
            grid[column | (((z + 1) & (side - 1)) << 6)] + grid[column | (((z - 1) & (side - 1)) << 6)] +
            grid[layer | (((y + 1) & (side - 1)) << 12)] + grid[layer | (((y - 1) & (side - 1)) << 12)];
        uint64_t cell = grid[at];
        // The cell marked in both tables: a hashed home slot, probing on to a free or matching entry.
        for (uint32_t t = 0; t < 2; ++t) {
            const uint64_t key = (static_cast<uint64_t>(at) << 1 | t) + (static_cast<uint64_t>(stamp) << 32);
            const uint32_t home = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (marks - 1);
            for (uint32_t p = 0; p < 8; ++p) {
                bench_reference_mark_t &mark = tables[t][(home + p) & (marks - 1)];
                if (mark.stamp != stamp) {
                    mark = bench_reference_mark_t{key, static_cast<uint32_t>(cell), stamp};
                    break;
                }
                if (mark.key == key) {
                    cell += mark.value;
                    break;
                }
            }
        }
        if (((cell ^ sum) >> 17) & 1) {
            cell += sum >> 3;
        } else {
            cell ^= sum * 0x9E3779B97F4A7C15ull;
        }
        grid[at] = cell;
        total += cell;
    }
    return total;
}

inline float bench_reference_corner(int32_t x, int32_t y, int32_t z, uint32_t seed) {
    uint32_t h = seed ^ (static_cast<uint32_t>(x) * 0x27d4eb2du) ^ (static_cast<uint32_t>(y) * 0x165667b1u) ^
                 (static_cast<uint32_t>(z) * 0x9e3779b1u);
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return static_cast<float>(h & 0xffffffu) * (2.0f / 16777216.0f) - 1.0f;
}

inline float bench_reference_value_noise(float x, float y, float z, uint32_t seed) {
    const float fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy), iz = static_cast<int32_t>(fz);
    const auto smooth = [](float t) { return t * t * (3.0f - 2.0f * t); };
    const float tx = smooth(x - fx), ty = smooth(y - fy), tz = smooth(z - fz);
    const auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
    const float x00 = lerp(bench_reference_corner(ix, iy, iz, seed), bench_reference_corner(ix + 1, iy, iz, seed), tx);
    const float x10 =
        lerp(bench_reference_corner(ix, iy + 1, iz, seed), bench_reference_corner(ix + 1, iy + 1, iz, seed), tx);
    const float x01 =
        lerp(bench_reference_corner(ix, iy, iz + 1, seed), bench_reference_corner(ix + 1, iy, iz + 1, seed), tx);
    const float x11 = lerp(bench_reference_corner(ix, iy + 1, iz + 1, seed),
                           bench_reference_corner(ix + 1, iy + 1, iz + 1, seed), tx);
    return lerp(lerp(x00, x10, ty), lerp(x01, x11, ty), tz);
}

inline double bench_reference_lattice(uint32_t samples) {
    static float column[64];
    static uint32_t next = 0;
    double total = 0.0;
    for (uint32_t s = 0; s < samples; ++s, ++next) {
        const float x = static_cast<float>(next % 4093u) * 0.37f, y = static_cast<float>(next & 63u) * 0.61f,
                    z = static_cast<float>(next / 4093u % 4099u) * 0.53f;
        float value = 0.0f, amplitude = 1.0f, frequency = 0.05f;
        for (uint32_t octave = 0; octave < 3; ++octave) {
            value +=
                amplitude * bench_reference_value_noise(x * frequency, y * frequency, z * frequency, 1234u + octave);
            amplitude *= 0.5f;
            frequency *= 2.0f;
        }
        column[next & 63u] = value;
        total += value;
    }
    benchmark::DoNotOptimize(column);
    return total;
}

inline void BM_ReferenceStencil(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench_reference_stencil(BENCH_REFERENCE_VISITS));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BENCH_REFERENCE_VISITS);
}

inline void BM_ReferenceLattice(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench_reference_lattice(BENCH_REFERENCE_SAMPLES));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BENCH_REFERENCE_SAMPLES);
}

// The time of one unit of work (a cell visit, a sample) of a reference benchmark that the program registered, in
// seconds; 0 when it did not run.
template <typename Reporter> double bench_reference_visit_seconds(const Reporter &reporter) {
    return reporter.time("BM_ReferenceStencil") / BENCH_REFERENCE_VISITS;
}
template <typename Reporter> double bench_reference_sample_seconds(const Reporter &reporter) {
    return reporter.time("BM_ReferenceLattice") / BENCH_REFERENCE_SAMPLES;
}
