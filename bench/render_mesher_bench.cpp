// Meshing a 64³ chunk of terrain (hills, caves, ores, a lake, snow, torches, slabs, a hot cell) with its light
// volume and ambient occlusion, on one core, against two baselines over the same chunk in the same run:
//   - a pass that only finds the visible faces of opaque cells with bit operations: the floor any mesher pays;
//   - memcpy of the vertex bytes the mesher emits.
// The mesher runs as a meshing worker of a running client does: chunk after chunk into one result whose arrays it
// keeps (mesher_build_chunk_kept). Its time against the memcpy, the time of the call that gives arrays of the exact
// sizes (mesher_build_chunk) and the milliseconds per chunk are printed as figures without a goal. Each figure is
// the fastest of repetitions interleaved with its baselines'.
#include "bench/bench_ratio.h"
#include "bench/bench_terrain.h"
#include "render/mesher.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Fixture : BenchTerrain {
    uint64_t vertex_bytes = 0;
    uint64_t quads = 0;
    bool ok = false;
    mesh_data_t kept{}; // the meshing worker's result, kept from chunk to chunk
};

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
    mesh_data_t data;
    if (mesher_build_chunk(f.views, f.blocks.data(), 65536, f.shapes.data(), 256, f.map.data(), 1, &f.physics, nullptr,
                           1, ~uint64_t{0}, nullptr, 0, &data)) {
        for (const mesh_brick_t &brick : data.bricks) {
            for (const mesh_stream_t &s : brick.streams) {
                f.vertex_bytes += sizeof(block_vertex_t) * s.vertex_count;
                f.quads += s.vertex_count / 4;
            }
        }
        mesh_data_free(&data);
        f.ok = true;
    }
    return f;
}

void fixture_stop() {
    Fixture &f = fixture();
    mesh_data_free(&f.kept);
    f.release();
    f.content.stop();
}

void BM_MeshChunkWithLightAndAo(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError("the fixture did not start");
        return;
    }
    mesh_data_t &data = f.kept;
    uint64_t light_us = 0;
    for (auto _ : state) {
        if (!mesher_build_chunk_kept(f.views, f.blocks.data(), 65536, f.shapes.data(), 256, f.map.data(), 1, &f.physics,
                                     nullptr, 1, ~uint64_t{0}, nullptr, 0, &data)) {
            state.SkipWithError("meshing failed");
            return;
        }
        light_us += data.light_us;
        benchmark::DoNotOptimize(data.bricks[0].streams[0].vertices);
        benchmark::ClobberMemory();
    }
    state.counters["light_us"] = static_cast<double>(light_us) / static_cast<double>(state.iterations());
}

// The same chunk into arrays of the exact sizes, allocated per chunk and freed after it.
void BM_MeshChunkCompacted(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError("the fixture did not start");
        return;
    }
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

// The floor: which faces of opaque full cells are visible, by shifts and masks over rows of 64 cells. Opaque
// is read from the same palette entries and model table as the mesher's, one lookup per cell.
void BM_VisibleFacesBitOps(benchmark::State &state) {
    Fixture &f = fixture();
    // Per view: an opacity byte per palette entry.
    std::vector<std::vector<uint8_t>> opaque(27);
    for (int v = 0; v < 27; ++v) {
        const uint16_t count = chunk_palette_count(f.views[v]);
        opaque[v].resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            cell_desc_t d;
            chunk_palette_at(f.views[v], i, &d);
            const uint32_t b = cell_word_block(d.word);
            opaque[v][i] = cell_word_phase(d.word) == 0 && cell_word_fill(d.word) == 255 && b < f.blocks.size() &&
                           f.blocks[b].full_cube;
        }
    }
    // Rows y, z in -1..64 (66 x 66), bit x of the centre chunk plus the two margin cells.
    std::vector<uint64_t> rows(66 * 66);
    std::vector<uint8_t> left(66 * 66), right(66 * 66);
    auto opaque_at = [&](int x, int y, int z) -> uint8_t {
        const int slot =
            (x < 0 ? 0 : (x < 64 ? 1 : 2)) + 3 * (z < 0 ? 0 : (z < 64 ? 1 : 2)) + 9 * (y < 0 ? 0 : (y < 64 ? 1 : 2));
        const chunk_t *view = f.views[slot];
        const uint16_t *index = chunk_cell_palette_indices(view);
        const uint32_t idx = index ? index[(x & 63) + 64 * (z & 63) + 4096 * (y & 63)] : 0;
        return opaque[slot][idx < opaque[slot].size() ? idx : 0];
    };
    for (auto _ : state) {
        for (int y = -1; y <= 64; ++y) {
            for (int z = -1; z <= 64; ++z) {
                const int slot = 1 + 3 * (z < 0 ? 0 : (z < 64 ? 1 : 2)) + 9 * (y < 0 ? 0 : (y < 64 ? 1 : 2));
                const chunk_t *view = f.views[slot];
                const uint16_t *index = chunk_cell_palette_indices(view);
                const uint8_t *op = opaque[slot].data();
                const uint32_t count = static_cast<uint32_t>(opaque[slot].size());
                uint64_t m = 0;
                if (index == nullptr) {
                    m = op[0] ? ~uint64_t{0} : 0;
                } else {
                    const uint16_t *row = index + 64 * (z & 63) + 4096 * (y & 63);
                    for (int x = 0; x < 64; ++x) {
                        const uint32_t idx = row[x];
                        m |= static_cast<uint64_t>(op[idx < count ? idx : 0]) << x;
                    }
                }
                const size_t r = static_cast<size_t>(y + 1) * 66 + static_cast<size_t>(z + 1);
                rows[r] = m;
                left[r] = opaque_at(-1, y, z);
                right[r] = opaque_at(64, y, z);
            }
        }
        uint64_t faces = 0;
        for (int y = 0; y < 64; ++y) {
            for (int z = 0; z < 64; ++z) {
                const size_t r = static_cast<size_t>(y + 1) * 66 + static_cast<size_t>(z + 1);
                const uint64_t m = rows[r];
                const uint64_t west = (m << 1) | left[r];
                const uint64_t east = (m >> 1) | (static_cast<uint64_t>(right[r]) << 63);
                faces += __builtin_popcountll(m & ~west) + __builtin_popcountll(m & ~east) +
                         __builtin_popcountll(m & ~rows[r - 66]) + __builtin_popcountll(m & ~rows[r + 66]) +
                         __builtin_popcountll(m & ~rows[r - 1]) + __builtin_popcountll(m & ~rows[r + 1]);
            }
        }
        benchmark::DoNotOptimize(faces);
    }
}

void BM_MemcpyVertexBytes(benchmark::State &state) {
    Fixture &f = fixture();
    std::vector<uint8_t> src(f.vertex_bytes + 1, 1), dst(f.vertex_bytes + 1);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), f.vertex_bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_MeshChunkWithLightAndAo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeshChunkCompacted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VisibleFacesBitOps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyVertexBytes)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    bench_initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    Fixture &f = fixture();
    printf("terrain chunk: %u palette entries, %llu quads, %llu vertex bytes\n", chunk_palette_count(f.views[13]),
           static_cast<unsigned long long>(f.quads), static_cast<unsigned long long>(f.vertex_bytes));
    const double mesh = reporter.time("BM_MeshChunkWithLightAndAo");
    const double faces = reporter.time("BM_VisibleFacesBitOps");
    const double copy = reporter.time("BM_MemcpyVertexBytes");
    const double compacted = reporter.time("BM_MeshChunkCompacted");
    // A copy of the output is no measure of the mesher's work: a larger vertex format would make the ratio look
    // better while meshing the same chunk no faster.
    const char *const copy_why = "a copy of the output rewards a larger vertex format, not faster meshing";
    bench_figure("render_mesher_chunk_vs_memcpy_output", copy > 0 ? mesh / copy : 0.0, copy_why);
    bench_figure("render_mesher_chunk_ms", mesh * 1e3, BENCH_WHY_ABSOLUTE);
    bench_figure(
        "render_mesher_over_visible_faces", faces > 0 ? mesh / faces : 0.0,
        "finding the faces is a small part of meshing (light, ambient occlusion, models), so the floor is far");
    bench_figure("render_mesher_compacted_vs_memcpy_output", copy > 0 ? compacted / copy : 0.0, copy_why);
    fixture_stop();
    return bench_goals_exit_code();
}
