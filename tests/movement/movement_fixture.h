// Shared fixture of the movement and raycast tests: a block registry and a shape registry loaded from a small
// asset folder written by the fixture, and a chunk store holding empty chunks around the origin.
#pragma once

#include "content/blocks.h"
#include "content/shapes.h"

#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <string>

// Builds a small real world for each test, so that movement runs against loaded content and not
// mocks. SetUp works in a fixed order: asset files are written, loaded and turned into registries,
// and only then can ids be looked up and the chunk store filled. Tests build cell words with
// word() and place them with the set and fill helpers, which all write to the shared store. Only
// cells -64..63 on each axis are held unless a test loads more chunks.
class WorldFixture : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be checked
        // here before its folder is used.
        if (HasFatalFailure()) {
            return;
        }

        write("t/blocks/stone.json", "{}");
        write("t/blocks/sand.json", "{}");
        // Water, smoke and steam are defined just like stone. What makes a cell liquid or gas is
        // the phase in its cell word.
        write("t/blocks/water.json", "{}");
        write("t/blocks/smoke.json", "{}");
        write("t/blocks/steam.json", "{}");
        write("t/blocks/post.json", R"({"kind": "modeled"})");
        write("t/blocks/tuft.json", R"({"kind": "modeled", "collision": false})");
        write("t/blocks/ladder.json", R"({"kind": "modeled", "collision": false, "climbable": true})");
        write("t/shapes/slab.json", R"({"collision": [{"min": [0, 0, 0], "max": [1, 0.5, 1]}]})");
        write("t/shapes/bare.json", R"({"volume": 1})");
        log_capture_begin();
        ASSERT_TRUE(assets_folder_load(folder().c_str()));
        events_flush();
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        log_capture_end();

        stone = blocks_id_get("t:stone");
        sand = blocks_id_get("t:sand");
        water = blocks_id_get("t:water");
        smoke = blocks_id_get("t:smoke");
        steam = blocks_id_get("t:steam");
        post = blocks_id_get("t:post");
        tuft = blocks_id_get("t:tuft");
        ladder = blocks_id_get("t:ladder");
        slab = shapes_id_get("t:shapes/slab");
        bare = shapes_id_get("t:shapes/bare");
        // Id 0 means an empty cell, so a block that failed to load would otherwise turn walls into
        // air without notice.
        for (uint16_t b : {stone, sand, water, smoke, steam, post, tuft, ladder}) {
            ASSERT_NE(b, 0);
        }
        ASSERT_NE(slab, 0);
        ASSERT_NE(bare, 0);

        store = chunk_store_create();
        ASSERT_NE(store, nullptr);
        // Chunks -1..0 on every axis: cells -64..63.
        for (int32_t cx = -1; cx <= 0; ++cx) {
            for (int32_t cy = -1; cy <= 0; ++cy) {
                for (int32_t cz = -1; cz <= 0; ++cz) {
                    load_chunk(cx, cy, cz);
                }
            }
        }
    }

    void TearDown() override {
        chunk_store_destroy(store);
        ContentFixture::TearDown();
    }

    void load_chunk(int32_t cx, int32_t cy, int32_t cz) {
        chunk_t *chunk = chunk_create(chunk_pos_t{cx, cy, cz});
        ASSERT_NE(chunk, nullptr);
        ASSERT_NE(chunk_store_put(store, chunk), nullptr);
    }

    // A cell word as the world builds one.
    static cell_word_t word(uint16_t block, uint8_t phase = CELL_PHASE_SOLID, uint8_t fill = 0, uint8_t axis = 0,
                            uint8_t shape = 0, uint8_t orientation = 0) {
        // Axis and orientation share one argument: a shaped cell passes its orientation and
        // ignores the axis, an unshaped one packs the axis. Fill counts in 256ths, so 128 is half
        // a cell, while the default 0 gives a whole one.
        return cell_word_make(block, shape, shape ? orientation : cell_axis_spin_pack(axis, 0), 0, fill, phase);
    }

    void set(int32_t x, int32_t y, int32_t z, cell_word_t w) { ASSERT_TRUE(chunk_store_block_set(store, x, y, z, w)); }
    void set_strata(int32_t x, int32_t y, int32_t z, std::initializer_list<cell_stratum_t> strata) {
        ASSERT_TRUE(chunk_store_strata_set(store, x, y, z, strata.begin(), static_cast<uint32_t>(strata.size())));
    }
    void set_gas(int32_t x, int32_t y, int32_t z, std::initializer_list<cell_gas_entry_t> gases) {
        // The count is narrowed to 8 bits, so a list may hold at most 255 entries.
        ASSERT_TRUE(chunk_store_gas_set(store, x, y, z, gases.begin(), static_cast<uint8_t>(gases.size())));
    }
    // Fills the box of cells x0..x1, y0..y1, z0..z1 (inclusive) with the word.
    void fill(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1, cell_word_t w) {
        // A box with a lower bound above its upper bound places nothing. Bounds count both ends:
        // -8..15 is 24 cells.
        for (int32_t y = y0; y <= y1; ++y) {
            for (int32_t z = z0; z <= z1; ++z) {
                for (int32_t x = x0; x <= x1; ++x) {
                    set(x, y, z, w);
                }
            }
        }
    }

    chunk_store_t *store = nullptr;
    uint16_t stone = 0, sand = 0, water = 0, smoke = 0, steam = 0, post = 0, tuft = 0, ladder = 0;
    uint8_t slab = 0, bare = 0;
};
