// Shared by the chunk generation and feature tests: the content of tests/data/worldgen/pack (blocks "wg:...",
// the "base:" flag tags, the full and flat definitions) plus the test's own folder for further definitions
// ("x:worldgen/<name>"), and helpers to make generators and chunks and read their cells.
#pragma once

#include "world/chunk.h"
#include "world/worldgen.h"
#include "world/worldgen_feature.h"
#include "world/worldgen_internal.h"

#include "content/blocks.h"
#include "content/items.h"
#include "engine/intern.h"
#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

struct WorldgenDeleter {
    void operator()(worldgen_t *worldgen) const { worldgen_destroy(worldgen); }
};
using WorldgenPtr = std::unique_ptr<worldgen_t, WorldgenDeleter>;

struct ChunkDeleter {
    void operator()(chunk_t *chunk) const { chunk_destroy(chunk); }
};
using ChunkPtr = std::unique_ptr<chunk_t, ChunkDeleter>;

struct GridDeleter {
    void operator()(worldgen_grid_t *grid) const {
        worldgen_grid_free(grid);
        delete grid;
    }
};
using GridPtr = std::unique_ptr<worldgen_grid_t, GridDeleter>;

// A grid of empty cells at the chunk position, as the chunk fill starts one.
inline GridPtr empty_grid(chunk_pos_t pos = {0, 0, 0}) {
    GridPtr grid(new worldgen_grid_t{});
    EXPECT_TRUE(worldgen_grid_init(grid.get(), pos));
    return grid;
}
// Sets the grid's cell at the local position to the word without strata.
inline void grid_block_set(worldgen_grid_t *grid, int32_t lx, int32_t ly, int32_t lz, cell_word_t word) {
    cell_desc_t desc{};
    desc.word = word;
    EXPECT_TRUE(worldgen_grid_set(grid, cell_index_from_local(lx, ly, lz), &desc));
}

class WorldgenFill : public ContentFixture {
protected:
    void block(const std::string &name, const std::string &json) { write("x/blocks/" + name + ".json", json); }
    void definition(const std::string &name, const std::string &json) { write("x/worldgen/" + name + ".json", json); }
    // Loads the test's folder and the pack.
    void start() { ContentFixture::start({folder(), test_data_dir() + "/worldgen/pack"}); }

    // "x:worldgen/<name>", or a full asset id; the empty block is wg:air unless another (or "" for none) is given.
    static WorldgenPtr make(const std::string &name, uint64_t seed = 1234, const char *empty = "wg:air") {
        const std::string id = name.find(':') == std::string::npos ? "x:worldgen/" + name : name;
        return WorldgenPtr(worldgen_create(id.c_str(), seed, empty && *empty ? blocks_id_get(empty) : 0));
    }
    static ChunkPtr fill(const worldgen_t *worldgen, chunk_pos_t pos, worldgen_item_spawns_t *spawns = nullptr) {
        ChunkPtr chunk(chunk_create(pos));
        worldgen_chunk_fill(worldgen, chunk.get(), spawns);
        return chunk;
    }
    static uint16_t block(const char *name) { return blocks_id_get((std::string("wg:") + name).c_str()); }
    static cell_desc_t cell_at(const chunk_t *chunk, int32_t lx, int32_t ly, int32_t lz) {
        cell_desc_t desc{};
        desc.word = chunk_block_get(chunk, lx, ly, lz);
        chunk_strata_t strata;
        if (chunk_strata_get(chunk, cell_index_from_local(lx, ly, lz), &strata)) {
            desc.strata_count = strata.count;
            for (uint32_t i = 0; i < strata.count; ++i) {
                desc.strata[i] = strata.strata[i];
            }
        }
        return desc;
    }
    static uint16_t block_at(const chunk_t *chunk, int32_t lx, int32_t ly, int32_t lz) {
        return cell_word_block(chunk_block_get(chunk, lx, ly, lz));
    }
};
