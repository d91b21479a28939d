// Cell occupancy: solid heights with and without the definition check, missing neighbours, and opacity.
#include "render_fixture.h"

namespace {

// Checks how much of a cell counts as solid and how opaque it is, first on tables of single cells
// and then on whole neighbourhoods. The fixture loads the test content, and its helper measures
// one hand-built cell against the block and shape tables. Neighbourhood tests fill a Hood, set up
// a mesher context over it and query that by cell coordinates, which may lie in the chunks around
// the centre. The last test takes the per-cell record as its reference and holds the bulk-built
// grid and bit rows against it.
class MesherOccupancy : public RenderFixture {
protected:
    // The base SetUp runs before the content starts. The extra block has transparency 1.5 so that
    // Opacity can see a value above 1 come out as 0 and not as a negative number.
    void SetUp() override {
        RenderFixture::SetUp();
        start_content({{"t/blocks/clear.json", R"({"texture": "t:clear", "properties": {"transparency": 1.5}})"}});
    }
    // The cell starts zeroed and the strata are copied in list order. The loop is bounded by the
    // list alone, so the list must fit d.strata.
    float height(cell_word_t word, std::vector<cell_stratum_t> strata, bool def_check) {
        cell_desc_t d{};
        d.word = word;
        d.strata_count = static_cast<uint8_t>(strata.size());
        for (size_t i = 0; i < strata.size(); ++i) {
            d.strata[i] = strata[i];
        }
        return mesher_solid_height(&d, blocks_.data(), static_cast<uint32_t>(blocks_.size()), shapes_.data(),
                                   static_cast<uint32_t>(shapes_.size()), def_check);
    }
};

TEST_F(MesherOccupancy, SolidHeights) {
    const uint16_t stone = block("t:stone");
    const uint16_t water = block("t:water");
    const uint8_t along_x = cell_axis_spin_pack(CELL_AXIS_X, 0);
    struct Case {
        const char *what;
        cell_word_t word;
        std::vector<cell_stratum_t> strata;
        // The two columns differ just for t:ghost: the definition check drops a transparent block
        // to 0, while without it the block keeps the height its fill gives.
        float with_check;
        float without_check;
    };
    // Fill 128 must give exactly 0.5, so heights count in 256ths, not 255ths. A partial layer
    // along x has no height, but at 241 the cell is full and the axis stops mattering. In the
    // strata walk, fill 64 is raised to 128 by the first stone, then the water ends the walk, so
    // the stone at 255 is not reached and the result is 0.5.
    const Case cases[] = {
        {"full stone", solid("t:stone"), {}, 1.0f, 1.0f},
        {"liquid", cell_word_make(water, 0, 0, 0, 0, CELL_PHASE_LIQUID), {}, 0.0f, 0.0f},
        {"stone as a gas", cell_word_make(stone, 0, 0, 0, 0, CELL_PHASE_GAS), {}, 0.0f, 0.0f},
        {"half layer along y", solid("t:stone", 128), {}, 0.5f, 0.5f},
        {"half layer along x", solid("t:stone", 128, along_x), {}, 0.0f, 0.0f},
        {"fill 241 reads as full", solid("t:stone", 241, along_x), {}, 1.0f, 1.0f},
        {"half layer under opaque stratum", solid("t:stone", 128), {{stone, 255, CELL_PHASE_SOLID}}, 1.0f, 1.0f},
        {"half layer under stratum of top 0", solid("t:stone", 128), {{stone, 0, CELL_PHASE_SOLID}}, 1.0f, 1.0f},
        {"half layer under liquid stratum", solid("t:stone", 128), {{water, 255, CELL_PHASE_LIQUID}}, 0.5f, 0.5f},
        {"strata walk stops at the first miss",
         solid("t:stone", 64),
         {{stone, 128, 0}, {water, 192, 1}, {stone, 255, 0}},
         0.5f,
         0.5f},
        {"transparent block", solid("t:ghost"), {}, 0.0f, 1.0f},
        {"transparent half layer", solid("t:ghost", 128), {}, 0.0f, 0.5f},
        {"not solid", solid("t:shadow"), {}, 0.0f, 0.0f},
        {"no renderable model", solid("t:air"), {}, 0.0f, 0.0f},
        {"slab shape", shaped("t:stone", "t:shapes/slab", 0), {}, 0.0f, 0.0f},
        {"full shape", shaped("t:stone", "t:shapes/post", 5), {}, 1.0f, 1.0f},
        {"block past the model table", cell_word_make(65535, 0, 0, 0, 0, 0), {}, 0.0f, 0.0f},
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(height(c.word, c.strata, true), c.with_check) << c.what;
        EXPECT_FLOAT_EQ(height(c.word, c.strata, false), c.without_check) << c.what;
    }

    chunk_t *chunk = chunk_create({0, 0, 0});
    ASSERT_TRUE(chunk_block_set(chunk, 3, 4, 5, solid("t:stone", 128)));
    EXPECT_FLOAT_EQ(mesher_column_opaque_height(chunk, 3, 4, 5, blocks_.data(), 65536, shapes_.data(), 256), 0.5f);
    // y = 64 is one past the chunk's last layer, 63. This lookup in a single chunk gives height 0
    // there, whereas a context reports a missing neighbour as full.
    EXPECT_FLOAT_EQ(mesher_column_opaque_height(chunk, 3, 64, 5, blocks_.data(), 65536, shapes_.data(), 256), 0.0f);
    chunk_destroy(chunk);
}

TEST_F(MesherOccupancy, MissingNeighboursCountAsFull) {
    Hood hood;
    hood.fill(13, air());
    mesher_ctx_t ctx;
    context(hood, &ctx);
    // (64, 10, 10) lies in the east neighbour, which is not loaded; (63, 10, 10) is open air.
    EXPECT_TRUE(mesher_full_solid_at(&ctx, 64, 10, 10));
    EXPECT_FLOAT_EQ(mesher_solid_def_at(&ctx, 64, 10, 10), 1.0f);
    EXPECT_FLOAT_EQ(mesher_solid_nodef_at(&ctx, 64, 10, 10), 1.0f);
    // The flag tells an assumed full cell from real stone, since both have height 1.0.
    EXPECT_TRUE(mesher_flags_at(&ctx, 64, 10, 10) & CF_MISSING);
    EXPECT_FALSE(mesher_full_solid_at(&ctx, 63, 10, 10));
    EXPECT_FLOAT_EQ(mesher_solid_def_at(&ctx, 63, 10, 10), 0.0f);
    // Beyond the grid the views answer the same.
    EXPECT_TRUE(mesher_flags_at(&ctx, 100, 10, 10) & CF_MISSING);
    EXPECT_FALSE(mesher_flags_at(&ctx, 30, 10, 10) & CF_MISSING);
}

TEST_F(MesherOccupancy, Opacity) {
    const uint16_t air_block = block("t:air");
    // r_cell_opacity has no parameter for the empty block, so it must be set before the loop;
    // mesher_phase_vis is handed it directly.
    r_mesher_empty_def_set(air_block);
    struct Case {
        const char *what;
        uint32_t block;
        uint32_t phase;
        int32_t opacity;
        // Equals the opacity, except that -1 becomes 255 plus the not-solid flag, and the empty
        // block in solid phase gains that flag too.
        uint32_t vis;
    };
    // Opacity is (1 - transparency) * 255, rounded and not below 0 for a value above 1: water
    // gives 0.7 * 255 = 178.5, so 179. A block without a definition counts as opaque.
    const Case cases[] = {
        {"stone", block("t:stone"), 0, 255, 255},
        {"half transparent", block("t:glass"), 0, 128, 128},
        {"transparency above 1", block("t:clear"), 0, 0, 0},
        {"negative transparency, not solid", block("t:shadow"), 0, -1, 255 + MESH_FLAG_NOT_SOLID},
        {"the void block", 0, 0, 0, 0},
        {"the empty block as a gas", air_block, CELL_PHASE_GAS, 0, 0},
        {"the empty block as a solid", air_block, CELL_PHASE_SOLID, 255, 255 + MESH_FLAG_NOT_SOLID},
        {"water as a liquid (default 0.3)", block("t:water"), CELL_PHASE_LIQUID, 179, 179},
        {"no definition", 64999, 0, 255, 255},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(r_cell_opacity(c.block, c.phase), c.opacity) << c.what;
        EXPECT_EQ(mesher_phase_vis(c.block, c.phase, air_block), c.vis) << c.what;
    }
}

} // namespace

TEST_F(MesherOccupancy, GridAndOpaqueRowsReadEveryPaletteEntry) {
    // Chunks of more than 16 palette entries (the upper half of the lookup tables), a few damaged indices past the
    // palette (read as entry 0), a uniform and a missing neighbour. The flag grid and the light volume's opaque and
    // luminous rows, built from the index arrays many cells at a time, must agree with the record of every cell.
    std::vector<cell_word_t> words = {air(), solid("t:stone"), solid("t:glass"), solid("t:lamp"), solid("t:water")};
    // The size bound ends this loop. Fill runs from 16 to 240, wraps to 0 and goes on to 48, which
    // brings the 5 starting words to 24 and gives more than 16 different ones.
    for (uint8_t fill = 16; fill < 255 && words.size() < 24; fill = static_cast<uint8_t>(fill + 16)) {
        words.push_back(solid("t:stone", fill));
    }
    Hood hood;
    hood.fill_all(air());
    hood.fill(10, solid("t:stone")); // uniform, north-west below
    hood.drop(4);                    // missing, below
    const int slots[] = {12, 13, 14, 16, 22, 26};
    for (int slot : slots) {
        // A slot number is x + 3 * z + 9 * y with each part from 0 to 2, so 13 is the centre, 14
        // starts at (64, 0, 0) and 22 at (0, 64, 0).
        const int x0 = 64 * (slot % 3 - 1);
        const int y0 = 64 * (slot / 9 - 1);
        const int z0 = 64 * ((slot / 3) % 3 - 1);
        // Clips the chunk to the light volume, -14 to 77 on each axis; the west neighbour gets
        // just x from -14 to -1.
        for (int y = std::max(y0, -14); y < std::min(y0 + 64, 78); ++y) {
            for (int z = std::max(z0, -14); z < std::min(z0 + 64, 78); ++z) {
                for (int x = std::max(x0, -14); x < std::min(x0 + 64, 78); ++x) {
                    // The cast comes before the remainder, so a negative sum still gives 0 to 96.
                    // At (1, 0, 0) k is 7 and picks words[7]; at (-1, 0, 0) it is 28, past the
                    // list, and the cell becomes air.
                    const uint32_t k = static_cast<uint32_t>(x * 7 + y * 13 + z * 5 + (x * z) % 11) % 97;
                    hood.set(x, y, z, words[k < words.size() ? k : 0]);
                }
            }
        }
    }
    // Damaged indices in the centre chunk and its east neighbour, at both ends of rows and in their middles.
    for (int slot : {13, 14}) {
        // Writing straight into the index array leaves the palette and its count alone, so the new
        // values point past its end.
        auto *index = const_cast<uint16_t *>(chunk_cell_palette_indices(hood.chunk(slot)));
        ASSERT_NE(index, nullptr);
        const uint16_t count = chunk_palette_count(hood.chunk(slot));
        ASSERT_GT(count, 16u);
        const uint16_t bad[] = {count, static_cast<uint16_t>(count + 9), 255, 256, 300, 40000};
        for (uint32_t i = 0; i < 48; ++i) {
            // The last coordinate, 1 + i, differs on each pass, so 48 separate cells are damaged.
            // For i = 5 the cell (63, 20, 6) gets 40000.
            index[cell_index_from_local(i % 2 ? 63 : static_cast<int32_t>(i), 20 + static_cast<int32_t>(i % 5),
                                        1 + i)] = bad[i % 6];
        }
    }
    mesher_ctx_t grid_ctx;
    context(hood, &grid_ctx);
    // The grid has to span the whole light volume, because the loops below use mesher_grid_index
    // for all of its cells.
    ASSERT_TRUE(
        mesher_grid_build(&grid_ctx, -LIGHT_MARGIN, -LIGHT_MARGIN, -LIGHT_MARGIN, LIGHT_DIM, LIGHT_DIM, LIGHT_DIM));
    size_t checked = 0;
    for (int y = -LIGHT_MARGIN; y < 64 + LIGHT_MARGIN; ++y) {
        for (int z = -LIGHT_MARGIN; z < 64 + LIGHT_MARGIN; ++z) {
            for (int x = -LIGHT_MARGIN; x < 64 + LIGHT_MARGIN; ++x) {
                const int64_t i = mesher_grid_index(&grid_ctx, x, y, z);
                const mesher_entry_t *e = mesher_entry_at(&grid_ctx, x, y, z);
                ASSERT_EQ(grid_ctx.grid[i], e->flags) << "at " << x << ", " << y << ", " << z;
                ASSERT_EQ(grid_ctx.heights[i], e->height16) << "at " << x << ", " << y << ", " << z;
                ++checked;
            }
        }
    }
    // Guards the loops themselves: 92 * 92 * 92 cells must have been compared.
    EXPECT_EQ(checked, size_t{LIGHT_CELLS});

    mesher_ctx_t rows_ctx; // no grid: every row read from the index arrays
    ASSERT_TRUE(mesher_ctx_init(&rows_ctx, hood.views(), blocks_.data(), static_cast<uint32_t>(blocks_.size()),
                                shapes_.data(), static_cast<uint32_t>(shapes_.size()), map_.data(), 1, nullptr, nullptr,
                                0));
    // A row is 92 cells wide, so it takes two 64-bit words.
    std::vector<uint64_t> opaque(2 * LIGHT_ROWS), luminous(2 * LIGHT_ROWS);
    // The mask sets 27 bits, as many as the neighbourhood has chunk slots.
    mesher_volume_opaque(&rows_ctx, opaque.data(), luminous.data(), (1u << 27) - 1);
    size_t lamps = 0;
    for (int y = -LIGHT_MARGIN; y < 64 + LIGHT_MARGIN; ++y) {
        for (int z = -LIGHT_MARGIN; z < 64 + LIGHT_MARGIN; ++z) {
            const size_t r = 2 * static_cast<size_t>((y + LIGHT_MARGIN) * LIGHT_DIM + (z + LIGHT_MARGIN));
            for (int x = -LIGHT_MARGIN; x < 64 + LIGHT_MARGIN; ++x) {
                // Bit 0 is x = -14. x = 49 is bit 63 of the row's first word, and x = 50 is bit 0
                // of the second.
                const uint32_t bit = static_cast<uint32_t>(x + LIGHT_MARGIN);
                const uint8_t flags = mesher_entry_at(&rows_ctx, x, y, z)->flags;
                ASSERT_EQ((opaque[r + bit / 64] >> (bit % 64)) & 1u, (flags & CF_OPAQUE) ? 1u : 0u)
                    << "at " << x << ", " << y << ", " << z;
                ASSERT_EQ((luminous[r + bit / 64] >> (bit % 64)) & 1u, (flags & CF_LUMINOUS) ? 1u : 0u)
                    << "at " << x << ", " << y << ", " << z;
                lamps += (flags & CF_LUMINOUS) != 0;
            }
        }
    }
    // Without luminous cells the comparison above would pass on rows of zeros, so a good number of
    // them must have been seen.
    EXPECT_GT(lamps, 1000u);
}
