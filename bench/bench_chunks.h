// Shared by the chunk generation benchmarks: a cube of chunks generated and serialised, against the cost floor of
// writing the same cells into fresh chunks from their precomputed cell words.
#pragma once

#include "engine/net/buffer.h"
#include "world/chunk.h"
#include "world/worldgen.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

// The goal of chunk generation: a generated cell (serialisation included) costs at most 0.8 samples of the
// lattice-noise reference (bench/bench_reference.h). That is the 15 million cells per second per core the generator
// was built for, on a core that makes 12 million reference samples per second (the machines this was developed on
// make 12 to 13 million).
inline constexpr double WORLDGEN_CELL_SAMPLES = 0.8;

inline std::vector<cell_word_t> bench_chunk_words(const worldgen_t *worldgen, chunk_pos_t pos) {
    std::vector<cell_word_t> words(CHUNK_CELL_COUNT);
    chunk_t *chunk = chunk_create(pos);
    worldgen_chunk_fill(worldgen, chunk, nullptr);
    for (int32_t y = 0; y < 64; ++y) {
        for (int32_t z = 0; z < 64; ++z) {
            for (int32_t x = 0; x < 64; ++x) {
                words[static_cast<size_t>(x + 64 * z + 4096 * y)] = chunk_block_get(chunk, x, y, z);
            }
        }
    }
    chunk_destroy(chunk);
    return words;
}

// Every chunk of the cube made and serialised per iteration.
inline void bench_chunks_generate(benchmark::State &state, const worldgen_t *worldgen,
                                  const std::vector<chunk_pos_t> &positions) {
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        for (const chunk_pos_t &pos : positions) {
            chunk_t *chunk = chunk_create(pos);
            worldgen_item_spawns_t spawns{};
            worldgen_chunk_fill(worldgen, chunk, &spawns);
            // the buffer only grows, as a server's send buffer would
            if (bytes.size() < chunk_serialized_bound(chunk)) {
                bytes.resize(chunk_serialized_bound(chunk));
            }
            net_buffer_t writer;
            net_buffer_write_init(&writer, bytes.data(), bytes.size());
            benchmark::DoNotOptimize(chunk_serialize(chunk, &writer));
            worldgen_item_spawns_free(&spawns);
            chunk_destroy(chunk);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * positions.size()) * CHUNK_CELL_COUNT);
}

// The same chunks written cell by cell from their precomputed words.
inline void bench_chunks_block_set(benchmark::State &state, const std::vector<chunk_pos_t> &positions,
                                   const std::vector<std::vector<cell_word_t>> &all) {
    for (auto _ : state) {
        for (size_t i = 0; i < positions.size(); ++i) {
            chunk_t *chunk = chunk_create(positions[i]);
            const cell_word_t *words = all[i].data();
            for (int32_t y = 0; y < 64; ++y) {
                for (int32_t z = 0; z < 64; ++z) {
                    for (int32_t x = 0; x < 64; ++x) {
                        chunk_block_set(chunk, x, y, z, words[x + 64 * z + 4096 * y]);
                    }
                }
            }
            benchmark::DoNotOptimize(chunk);
            chunk_destroy(chunk);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * positions.size()) * CHUNK_CELL_COUNT);
}
