// Chunk costs, each read against a baseline measured in the same run:
//   - writing and reading format 14 of a terrain-like chunk against memcpy of its decoded bytes (the cell index,
//     the palette and the side arrays: what the reader builds and the writer reads), with the best index kernels
//     and with the scalar ones;
//   - zstd on the encoded chunk: level 3 compression, and decompression of the compressed chunk, the body a
//     chunk-data packet carries, also against memcpy of the decoded bytes;
//   - chunk_block_set of random cells, with the palette growing and with a snapshot to copy on write, in cells per
//     second against plain stores of random u16 values into a 262,144-entry array.
// The figures are printed after the benchmarks; the codec's have goals.
#include "bench/bench_ratio.h"
#include "engine/intern.h"
#include "engine/net/buffer.h"
#include "world/chunk.h"
#include "world/chunk_internal.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// A terrain-like chunk: stone with ores and caves below, layered dirt and grass, water in hollows, snow strata on
// the surface, air above; a few hundred dynamics records, some gas and a handful of block entities.
chunk_t *terrain_chunk() {
    chunk_t *chunk = chunk_create({3, 1, -2});
    SplitMix64 rng{2024};
    const cell_word_t stone = cell_word_make(1, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t dirt = cell_word_make(2, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t grass = cell_word_make(3, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t water = cell_word_make(4, 0, 0, 0, 0, CELL_PHASE_LIQUID);
    const cell_word_t air = cell_word_make(5, 0, 0, 0, 0, CELL_PHASE_GAS);
    const cell_stratum_t snow[] = {{6, 40, CELL_PHASE_SOLID}};
    for (int32_t z = 0; z < 64; ++z) {
        for (int32_t x = 0; x < 64; ++x) {
            int32_t surface = 36 + static_cast<int32_t>((x * 7 + z * 3) % 11) - 5;
            for (int32_t y = 0; y < 64; ++y) {
                cell_word_t w = air;
                if (y < surface - 4) {
                    uint32_t roll = rng.below(100);
                    w = roll < 3 ? cell_word_make(static_cast<uint16_t>(10 + rng.below(20)), 0, 0, 0, 0, 0)
                                 : (roll < 6 ? air : stone);
                } else if (y < surface - 1) {
                    w = dirt;
                } else if (y == surface - 1) {
                    w = grass;
                } else if (y < 34) {
                    w = water;
                }
                chunk_block_set(chunk, x, y, z, w);
                if (y == surface - 1 && (x + z) % 5 == 0) {
                    chunk_strata_set(chunk, cell_index_from_local(x, y, z), snow, 1);
                }
            }
        }
    }
    // A few shaped and tinted blocks, as players leave them: three blocks, two shapes, two turns.
    for (uint32_t i = 0; i < 200; ++i) {
        chunk_block_set(chunk, static_cast<int32_t>(rng.below(64)), 40 + static_cast<int32_t>(rng.below(8)),
                        static_cast<int32_t>(rng.below(64)),
                        cell_word_make(static_cast<uint16_t>(50 + rng.below(3)), static_cast<uint8_t>(1 + rng.below(2)),
                                       static_cast<uint8_t>(4 * rng.below(2)), cell_color_pack(3, 3, 9), 0, 0));
    }
    for (uint32_t i = 0; i < 400; ++i) {
        uint32_t cell = rng.below(CHUNK_CELL_COUNT);
        chunk_dynamics_wake(chunk, cell, 2.0f, 1.0f, static_cast<uint8_t>(1 + rng.below(7)));
        chunk_dynamics_set_wet(chunk, cell, static_cast<uint16_t>(rng.below(2) * 4));
    }
    for (uint32_t i = 0; i < 150; ++i) {
        cell_gas_entry_t gases[3] = {
            {7, 500, CELL_PHASE_GAS, 0}, {8, 20, CELL_PHASE_GAS, 0}, {9, 3, CELL_PHASE_LIQUID, 0}};
        chunk_gas_set(chunk, rng.below(CHUNK_CELL_COUNT), gases, static_cast<uint8_t>(1 + rng.below(3)));
    }
    for (uint32_t i = 0; i < 6; ++i) {
        chunk_block_entity_t e{};
        e.cell_index = 1000 + i * 777;
        e.type_id = intern_get("mod:crate");
        e.raw_size = 120;
        e.payload = calloc(1, e.raw_size);
        chunk_block_entity_put(chunk, &e);
    }
    return chunk;
}

struct Fixture {
    chunk_t *chunk;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> compressed;
    uint64_t decoded_bytes; // the cell index, the palette and the side arrays of the chunk as read
};

const Fixture &fixture() {
    static const Fixture f = [] {
        intern_init();
        Fixture out;
        out.chunk = terrain_chunk();
        out.bytes.resize(chunk_serialized_bound(out.chunk));
        net_buffer_t w;
        net_buffer_write_init(&w, out.bytes.data(), out.bytes.size());
        if (!chunk_serialize(out.chunk, &w)) {
            fprintf(stderr, "chunk_bench: the chunk did not serialise\n");
            abort();
        }
        out.bytes.resize(w.position);
        out.compressed.resize(ZSTD_compressBound(out.bytes.size()));
        size_t n = ZSTD_compress(out.compressed.data(), out.compressed.size(), out.bytes.data(), out.bytes.size(), 3);
        out.compressed.resize(ZSTD_isError(n) ? 0 : n);
        const chunk_t *c = out.chunk;
        out.decoded_bytes = sizeof(uint16_t) * CHUNK_CELL_COUNT + sizeof(cell_desc_t) * c->palette_count +
                            sizeof(cell_dynamics_t) * c->dynamics_count + sizeof(cell_gas_t) * c->gas_count +
                            sizeof(chunk_block_entity_t) * c->entity_count + c->entity_blob_size;
        for (uint32_t i = 0; i < c->entity_count; ++i) {
            out.decoded_bytes += c->entities[i].raw_size;
        }
        return out;
    }();
    return f;
}

// One memcpy of as many bytes as the reader builds, between two buffers that stay allocated.
void BM_MemcpyDecodedBaseline(benchmark::State &state) {
    const Fixture &f = fixture();
    std::vector<uint8_t> src(f.decoded_bytes, 0x5A), dst(f.decoded_bytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.decoded_bytes));
}

// Both codec benchmarks take the index kernels to use as their argument.
void BM_ChunkSerialize(benchmark::State &state) {
    const Fixture &f = fixture();
    chunk_index_isa_t isa = chunk_index_isa_set(static_cast<chunk_index_isa_t>(state.range(0)));
    std::vector<uint8_t> dst(chunk_serialized_bound(f.chunk));
    for (auto _ : state) {
        net_buffer_t w;
        net_buffer_write_init(&w, dst.data(), dst.size());
        if (!chunk_serialize(f.chunk, &w)) {
            state.SkipWithError("serialise failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    chunk_index_isa_set(chunk_index_isa_best());
    state.SetLabel(isa == state.range(0) ? "" : "set not supported here");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.decoded_bytes));
}

// Reading includes freeing the chunk again, as a loader that drops what it read would.
void BM_ChunkDeserialize(benchmark::State &state) {
    const Fixture &f = fixture();
    chunk_index_isa_t isa = chunk_index_isa_set(static_cast<chunk_index_isa_t>(state.range(0)));
    for (auto _ : state) {
        net_buffer_t r;
        net_buffer_read_init(&r, f.bytes.data(), f.bytes.size());
        chunk_t *chunk = chunk_deserialize_alloc(&r, {0, 0, 0});
        if (chunk == nullptr) {
            state.SkipWithError("deserialise failed");
            break;
        }
        benchmark::DoNotOptimize(chunk);
        chunk_destroy(chunk);
    }
    chunk_index_isa_set(chunk_index_isa_best());
    state.SetLabel(isa == state.range(0) ? "" : "set not supported here");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.decoded_bytes));
}

void BM_ZstdLevel3(benchmark::State &state) {
    const Fixture &f = fixture();
    std::vector<uint8_t> dst(ZSTD_compressBound(f.bytes.size()));
    ZSTD_CCtx *ctx = ZSTD_createCCtx();
    for (auto _ : state) {
        size_t n = ZSTD_compressCCtx(ctx, dst.data(), dst.size(), f.bytes.data(), f.bytes.size(), 3);
        benchmark::DoNotOptimize(n);
    }
    ZSTD_freeCCtx(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
    state.counters["compressed_bytes"] = static_cast<double>(f.compressed.size());
}

// The compressed chunk back to format 14, as a client does with every chunk-data packet before reading it.
void BM_ZstdDecompress(benchmark::State &state) {
    const Fixture &f = fixture();
    std::vector<uint8_t> dst(f.bytes.size());
    ZSTD_DCtx *ctx = ZSTD_createDCtx();
    for (auto _ : state) {
        size_t n = ZSTD_decompressDCtx(ctx, dst.data(), dst.size(), f.compressed.data(), f.compressed.size());
        if (ZSTD_isError(n) || n != f.bytes.size()) {
            state.SkipWithError("decompression failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    ZSTD_freeDCtx(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

constexpr uint32_t kWritesPerBatch = 65536;

// Plain stores of random u16 values into an index-sized array: the floor under any cell write.
void BM_RandomStoreBaseline(benchmark::State &state) {
    std::vector<uint16_t> cells(CHUNK_CELL_COUNT);
    SplitMix64 rng{7};
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWritesPerBatch; ++i) {
            uint64_t r = rng.next();
            cells[r & (CHUNK_CELL_COUNT - 1)] = static_cast<uint16_t>((r >> 32) % 48);
        }
        benchmark::DoNotOptimize(cells.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWritesPerBatch));
}

// Random cells of a fresh chunk get one of 48 words: the palette grows from 1 to 49 and the index is made.
void BM_BlockSetRandom(benchmark::State &state) {
    SplitMix64 rng{7};
    for (auto _ : state) {
        chunk_t *chunk = chunk_create({0, 0, 0});
        for (uint32_t i = 0; i < kWritesPerBatch; ++i) {
            uint64_t r = rng.next();
            uint32_t cell = static_cast<uint32_t>(r & (CHUNK_CELL_COUNT - 1));
            chunk_block_set(chunk, static_cast<int32_t>(cell & 63), static_cast<int32_t>(cell >> 12),
                            static_cast<int32_t>((cell >> 6) & 63),
                            cell_word_make(static_cast<uint16_t>(1 + (r >> 32) % 48), 0, 0, 0, 0, 0));
        }
        benchmark::DoNotOptimize(chunk);
        chunk_destroy(chunk);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWritesPerBatch));
}

// As above on the terrain chunk, publishing a snapshot (held by a reader) before every 4,096 writes, so that the
// first write after each publish copies the palette and the index.
void BM_BlockSetAfterSnapshot(benchmark::State &state) {
    const Fixture &f = fixture();
    net_buffer_t r;
    net_buffer_read_init(&r, f.bytes.data(), f.bytes.size());
    chunk_t *chunk = chunk_deserialize_alloc(&r, {0, 0, 0});
    SplitMix64 rng{9};
    for (auto _ : state) {
        for (uint32_t batch = 0; batch < kWritesPerBatch / 4096; ++batch) {
            chunk_snapshot_publish(chunk);
            chunk_snapshot_t *held = chunk_snapshot_acquire(chunk);
            for (uint32_t i = 0; i < 4096; ++i) {
                uint64_t x = rng.next();
                uint32_t cell = static_cast<uint32_t>(x & (CHUNK_CELL_COUNT - 1));
                chunk_block_set(chunk, static_cast<int32_t>(cell & 63), static_cast<int32_t>(cell >> 12),
                                static_cast<int32_t>((cell >> 6) & 63),
                                cell_word_make(static_cast<uint16_t>(1 + (x >> 32) % 48), 0, 0, 0, 0, 0));
            }
            chunk_snapshot_release(held);
        }
        benchmark::DoNotOptimize(chunk);
    }
    chunk_destroy(chunk);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWritesPerBatch));
}

BENCHMARK(BM_MemcpyDecodedBaseline);
BENCHMARK(BM_ChunkSerialize)->Arg(CHUNK_INDEX_AVX2)->Arg(CHUNK_INDEX_SCALAR);
BENCHMARK(BM_ChunkDeserialize)->Arg(CHUNK_INDEX_AVX2)->Arg(CHUNK_INDEX_SCALAR);
BENCHMARK(BM_ZstdLevel3);
BENCHMARK(BM_ZstdDecompress);
BENCHMARK(BM_RandomStoreBaseline);
BENCHMARK(BM_BlockSetRandom);
BENCHMARK(BM_BlockSetAfterSnapshot);

} // namespace

int main(int argc, char **argv) {
    bench_initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    const Fixture &f = fixture();
    printf("terrain chunk: %u palette entries, %u dynamics, %u gas records, %u block entities, %zu bytes encoded, "
           "%llu decoded, index kernels: %s\n",
           chunk_palette_count(f.chunk), chunk_dynamics_count(f.chunk), chunk_gas_count(f.chunk),
           chunk_block_entity_count(f.chunk), f.bytes.size(), static_cast<unsigned long long>(f.decoded_bytes),
           chunk_index_isa_best() == CHUNK_INDEX_AVX2
               ? "avx2"
               : (chunk_index_isa_best() == CHUNK_INDEX_SSSE3 ? "ssse3" : "scalar"));
    const double base = reporter.time("BM_MemcpyDecodedBaseline");
    auto ratio = [&](const std::string &name) {
        double t = reporter.time(name);
        return base > 0 ? t / base : 0.0;
    };
    const std::string best = "/" + std::to_string(CHUNK_INDEX_AVX2), scalar = "/" + std::to_string(CHUNK_INDEX_SCALAR);
    bench_goal("chunk_serialize_vs_memcpy_decoded", ratio("BM_ChunkSerialize" + best), "<=", 4);
    bench_goal("chunk_deserialize_vs_memcpy_decoded", ratio("BM_ChunkDeserialize" + best), "<=", 3);
    // The scalar kernels serve only processors without SSSE3; the goals above read the kernels this one uses.
    const char *const scalar_why = "the scalar index kernels run only where SSSE3 is missing";
    bench_figure("chunk_serialize_scalar_index_vs_memcpy_decoded", ratio("BM_ChunkSerialize" + scalar), scalar_why);
    bench_figure("chunk_deserialize_scalar_index_vs_memcpy_decoded", ratio("BM_ChunkDeserialize" + scalar), scalar_why);
    const char *const zstd_why = "zstd's own speed, not this program's code";
    bench_figure("zstd_level3_vs_memcpy_decoded", ratio("BM_ZstdLevel3"), zstd_why);
    bench_figure("zstd_decompress_vs_memcpy_decoded", ratio("BM_ZstdDecompress"), zstd_why);
    double zstd = reporter.time("BM_ZstdLevel3"), unzstd = reporter.time("BM_ZstdDecompress");
    if (zstd > 0 && unzstd > 0) {
        printf("zstd level 3: %zu -> %zu bytes (%.1f%%), %.0f MB/s; decompression %.0f MB/s\n", f.bytes.size(),
               f.compressed.size(),
               100.0 * static_cast<double>(f.compressed.size()) / static_cast<double>(f.bytes.size()),
               static_cast<double>(f.bytes.size()) / zstd / 1e6, static_cast<double>(f.bytes.size()) / unzstd / 1e6);
    }
    double store = reporter.time("BM_RandomStoreBaseline");
    const char *block_sets[][2] = {{"BM_BlockSetRandom", "block_set_random_vs_random_store"},
                                   {"BM_BlockSetAfterSnapshot", "block_set_after_snapshot_vs_random_store"}};
    for (const auto &pair : block_sets) {
        double t = reporter.time(pair[0]);
        bench_figure(pair[1], store > 0 ? t / store : 0.0,
                     "single-cell edits; the world tick's goal covers the edits a server makes");
        if (t > 0) {
            printf("%s: %.1f M cells/s\n", pair[0], kWritesPerBatch / t / 1e6);
        }
    }
    chunk_destroy(f.chunk);
    intern_shutdown();
    return bench_goals_exit_code();
}
