// Shared pieces of the multiblock tests: the content set started over the test pack and a folder the
// test writes, and a probe backed by a small grid of cells.
#pragma once

#include "content/blocks.h"
#include "content/multiblocks.h"
#include "support/test_support.h"

#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

using multiblock_pos_t = std::array<int32_t, 3>;

// What a grid cell holds. Cells the grid does not list are empty.
struct GridCell {
    std::vector<uint16_t> blocks;
    bool full = true;
    bool solid = true;
};

// A world of a few cells for the probe: unlisted cells are empty, cells in unloaded cannot be examined.
struct Grid {
    std::map<multiblock_pos_t, GridCell> cells;
    std::set<multiblock_pos_t> unloaded;
    std::vector<multiblock_pos_t> probed;

    void put(multiblock_pos_t at, const char *block, bool full = true, bool solid = true) {
        cells[at] = GridCell{{blocks_id_get(block)}, full, solid};
    }
    void put_many(multiblock_pos_t at, std::initializer_list<const char *> blocks) {
        GridCell cell;
        for (const char *block : blocks) {
            cell.blocks.push_back(blocks_id_get(block));
        }
        cells[at] = cell;
    }

    // The probe the way the world reports a cell: empty, full and solid until something says otherwise.
    static bool probe(void *user, int32_t x, int32_t y, int32_t z, multiblock_probe_t *out) {
        auto *grid = static_cast<Grid *>(user);
        const multiblock_pos_t at{x, y, z};
        grid->probed.push_back(at);
        if (grid->unloaded.count(at)) {
            return false;
        }
        out->empty = 1;
        out->full = 1;
        out->solid = 1;
        auto it = grid->cells.find(at);
        if (it == grid->cells.end()) {
            return true;
        }
        for (uint16_t block : it->second.blocks) {
            if (out->block_count < MULTIBLOCK_PROBE_BLOCKS_MAX) {
                out->blocks[out->block_count++] = block;
            }
            out->empty = 0;
        }
        out->full = it->second.full ? 1 : 0;
        out->solid = it->second.solid ? 1 : 0;
        return true;
    }
};

inline std::string multiblocks_test_pack() {
    return test_data_dir() + "/multiblocks/pack";
}

// The content fixture whose start() loads the pack and the test's own folder (the namespace "t" is its first
// folder) and brings up the registries set.
class MultiblocksFixture : public ContentFixture {
protected:
    void registries_stopped() override { EXPECT_EQ(multiblocks_registry_get(), nullptr); }

    using ContentFixture::start;
    std::string start() { return start({multiblocks_test_pack(), folder()}); }
};
