// The LOD cache: materials of cells, levels and their aggregation, height maps, synthetic chunks, replacement,
// trimming and the budget, retired chunks, and the cache under concurrent use.
#include "lod_fixture.h"

#include "engine/platform/thread.h"
#include "support/chunk_uniform.h"

#include <atomic>
#include <set>

namespace {

// Puts chunks built from block words into the fixture's cache_ and checks what the cache answers:
// the material of a cell, how levels and height maps condense it, and the byte count it keeps.
// Chunks go in by put or as synthetic height samples and are read back under a reference, which
// keeps a chunk readable after a replacement or a trim has taken it out of the cache. A chunk with
// six uniform levels costs 2192 bytes, and the budget tests count in that unit. The last test runs
// puts, reads and trims on several threads at once.
class LodCache : public LodFixture {};

// The expected material of a block in phase 0 on top and sides, which is why the liquid case
// spells out lod_material_make with phase 1 instead. Class 3 is the opaque one and 2 the
// translucent one.
uint64_t mat(const char *top, uint8_t cls, const char *side) {
    return lod_material_make(blocks_id_get(intern_get(top)), 0, cls, blocks_id_get(intern_get(side)), 0);
}

TEST_F(LodCache, MaterialsShowWhatCoversACell) {
    const uint16_t snow = block("t:snow");
    const uint16_t water = block("t:water");
    struct Case {
        const char *what;
        cell_word_t word;
        std::vector<cell_stratum_t> strata;
        uint64_t material;
    };
    // A stratum's second number is the level its top reaches, so its thickness is the distance to
    // the layer below. Snow to 160 over grass of fill 128 is 32 thick; snow to 48 over grass of
    // fill 32 is 16 thick.
    const Case cases[] = {
        {"a full block", solid("t:stone"), {}, mat("t:stone", 3, "t:stone")},
        {"a translucent block", solid("t:glass"), {}, mat("t:glass", 2, "t:glass")},
        {"a thin snow layer alone is no surface", solid("t:snow", 32), {}, 0},
        {"a main block 64 levels thick is", solid("t:snow", 64), {}, mat("t:snow", 3, "t:snow")},
        {"snow 32 levels thick over grass of fill 128: snow on top, grass on the sides",
         solid("t:grass", 128),
         {{snow, 160, CELL_PHASE_SOLID}},
         mat("t:snow", 3, "t:grass")},
        {"a thin stratum over a thin main block takes the first layer met",
         solid("t:grass", 32),
         {{snow, 48, CELL_PHASE_SOLID}},
         mat("t:snow", 3, "t:grass")},
        {"water over sand shows the sand",
         solid("t:sand", 128),
         {{water, 255, CELL_PHASE_LIQUID}},
         mat("t:sand", 3, "t:sand")},
        {"water alone is a liquid material",
         liquid("t:water"),
         {},
         lod_material_make(water, 1, LOD_CLASS_LIQUID, water, 1)},
        {"a gas shows nothing", air(), {}, 0},
        {"a block without a model shows nothing", solid("t:invisible"), {}, 0},
        {"a block not solid in phase 0 shows nothing", solid("t:leaves"), {}, 0},
        {"a gas stratum over stone is passed",
         solid("t:stone"),
         {{block("t:ghost"), 0, CELL_PHASE_GAS}},
         mat("t:stone", 3, "t:stone")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The case fills the 2 x 2 x 2 group at the origin, so the first cell of level 1 is its material.
        chunk_t *chunk = make_chunk({0, 0, 0}, air(), [&](int x, int y, int z) {
            // The dirt slab at x 40 keeps the chunk from being empty or uniform, so a case that
            // expects 0 is read from a chunk that does hold other materials.
            return x < 2 && y < 2 && z < 2 ? c.word : (x == 40 ? solid("t:dirt") : 0);
        });
        if (!c.strata.empty()) {
            // The bits of i give the local position: bit 0 is x, bit 1 is y, bit 2 is z, so i = 6
            // is the cell (0, 1, 1). All eight cells get the same strata, so aggregation has
            // nothing to choose between and the result is the material of one cell.
            for (int i = 0; i < 8; ++i) {
                ASSERT_TRUE(chunk_strata_set(chunk, cell_index_from_local(i & 1, (i >> 1) & 1, i >> 2), c.strata.data(),
                                             static_cast<uint32_t>(c.strata.size())));
            }
        }
        ASSERT_TRUE(put(chunk));
        Held held(cache_, 0, {0, 0, 0});
        ASSERT_TRUE(held);
        EXPECT_EQ(lod_chunk_cell_get(held.get(), 1, 0, 0, 0), c.material);
    }
}

TEST_F(LodCache, UniformChunksAndLevels) {
    // A chunk of one block: six uniform levels, no maps, the base cost.
    ASSERT_TRUE(put(make_chunk({2, 0, 0}, solid("t:stone"))));
    lod_cache_stats_t stats;
    lod_cache_stats_get(cache_, &stats);
    EXPECT_EQ(stats.chunks, 1u);
    EXPECT_EQ(stats.uniform_levels, 6u);
    // The cost of a chunk that stores neither level arrays nor maps. Other tests multiply this
    // number to set budgets, so a change in the base cost has to be carried through to them.
    EXPECT_EQ(stats.bytes_used, 2192u);
    {
        Held held(cache_, 0, {2, 0, 0});
        ASSERT_TRUE(held);
        EXPECT_EQ(lod_chunk_top_map(held.get(), false), nullptr);
        EXPECT_FALSE(lod_chunk_has_surface(held.get()));
        for (uint32_t level = 1; level <= 6; ++level) {
            EXPECT_TRUE(lod_chunk_uniform_opaque(held.get(), level));
            EXPECT_FALSE(lod_chunk_uniform_empty(held.get(), level));
        }
        EXPECT_EQ(lod_chunk_cell_get(held.get(), 6, 0, 0, 0), mat("t:stone", 3, "t:stone"));
        // Level 6 has one cell for all 64 blocks, so x = 1 already lies outside. Levels run from 1
        // to 6; a cell out of range and a level out of range both read as the empty material 0.
        EXPECT_EQ(lod_chunk_cell_get(held.get(), 6, 1, 0, 0), 0u) << "past the level's side";
        EXPECT_EQ(lod_chunk_cell_get(held.get(), 7, 0, 0, 0), 0u);
        EXPECT_EQ(lod_chunk_cell_get(held.get(), 0, 0, 0, 0), 0u);
    }
    // Ground up to 32: level 1 keeps an array; level 6 is one cell; the maps hold the heights.
    ASSERT_TRUE(put(ground({0, 0, 0}, [](int, int) { return 32; })));
    Held held(cache_, 0, {0, 0, 0});
    ASSERT_TRUE(held);
    // The array index is the level minus one, and a null entry marks a uniform level. Level 1
    // holds both stone and air here, while the single cell of level 6 is uniform by nature.
    EXPECT_NE(held->levels[0], nullptr);
    EXPECT_EQ(held->levels[5], nullptr);
    EXPECT_TRUE(lod_chunk_has_surface(held.get()));
    // A level 1 cell spans two blocks, so y 15 covers blocks 30 and 31, the last of the ground,
    // and y 16 covers 32 and 33, which are air.
    EXPECT_EQ(lod_chunk_cell_get(held.get(), 1, 5, 15, 5), mat("t:stone", 3, "t:stone"));
    EXPECT_EQ(lod_chunk_cell_get(held.get(), 1, 5, 16, 5), 0u);
    EXPECT_EQ(lod_chunk_top_map(held.get(), false)[0], 32u);
    lod_cache_stats_get(cache_, &stats);
    // The first 2192 is the stone chunk put before. The second chunk adds one byte per cell for
    // levels 1 to 5 (32, 16, 8, 4 and 2 cells cubed) and 4096 for four maps of 32 x 32 bytes: top
    // and low, solid and liquid.
    EXPECT_EQ(stats.bytes_used, 2192u + (2192u + 32768 + 4096 + 512 + 64 + 8 + 4096));
}

// Each of the four columns of a group offers its upper cell, or the lower one if the upper is
// empty. Among these candidates the highest class wins, then the most frequent material, then the
// first column. With dirt over three of four stone cells the candidates are dirt, dirt, dirt,
// stone, so dirt wins by three to one.
TEST_F(LodCache, GroupsOfEightAggregateByClassAndCount) {
    const cell_word_t stone = solid("t:stone");
    const cell_word_t dirt = solid("t:dirt");
    const cell_word_t water = liquid("t:water");
    const cell_word_t a = air();
    struct Case {
        const char *what;
        cell_word_t cells[8]; // (x,y,z) (x+1,y,z) (x,y,z+1) (x+1,y,z+1), then the same at y+1
        uint64_t result;
    };
    const Case cases[] = {
        {"four stone under four air", {stone, stone, stone, stone, a, a, a, a}, mat("t:stone", 3, "t:stone")},
        {"two opaque materials twice each: the first column's",
         {dirt, stone, stone, dirt, a, a, a, a},
         mat("t:dirt", 3, "t:dirt")},
        {"one stone among water: the highest class",
         {water, water, water, water, water, water, stone, water},
         mat("t:stone", 3, "t:stone")},
        {"the upper cell of a pair is its candidate",
         {stone, stone, stone, stone, dirt, dirt, dirt, a},
         mat("t:dirt", 3, "t:dirt")},
        {"all empty: the first sample", {a, a, a, a, a, a, a, a}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        chunk_t *chunk = make_chunk({0, 0, 0}, air(), [&](int x, int y, int z) {
            if (x < 2 && y < 2 && z < 2) {
                // Index 6 is x 0, z 1, y 1: the stone of the water case therefore sits in an upper
                // cell and is its column's candidate.
                const cell_word_t w = c.cells[(x) + 2 * z + 4 * y];
                return w == a ? cell_word_t{0} : w;
            }
            return x == 40 ? solid("t:sand") : cell_word_t{0};
        });
        ASSERT_TRUE(put(chunk));
        Held held(cache_, 0, {0, 0, 0});
        EXPECT_EQ(lod_chunk_cell_get(held.get(), 1, 0, 0, 0), c.result);
    }
}

TEST_F(LodCache, MoreThan256MaterialsFallBackToTheirClass) {
    // 20 x 20 pairs of a thin top over a thick side block: 400 materials, each in its own group of eight.
    std::vector<uint64_t> wanted;
    chunk_t *chunk = make_chunk({0, 0, 0}, air());
    int group = 0;
    for (int a = 0; a < 20; ++a) {
        // The counter runs on through both loops and is also the index into wanted. With a = 3 and
        // b = 5 it is 65, which puts the group at x 2, z 4.
        for (int b = 0; b < 20; ++b, ++group) {
            char top[16], side[16];
            snprintf(top, sizeof top, "t:m%02d", a);
            snprintf(side, sizeof side, "t:m%02d", b);
            const int gx = 2 * (group % 32), gz = 2 * ((group / 32) % 32), gy = 2 * (group / 1024);
            // Groups fill rows of 32 along x, then along z; 400 of them need 13 rows and stay at y
            // 0. The stratum to 160 is thin and the block below it is 128 thick, so each names one
            // half of the material: top and side.
            const cell_stratum_t st{block(top), 160, CELL_PHASE_SOLID};
            for (int i = 0; i < 8; ++i) {
                const int x = gx + (i & 1), y = gy + ((i >> 1) & 1), z = gz + (i >> 2);
                ASSERT_TRUE(chunk_block_set(chunk, x, y, z, solid(side, 128)));
                ASSERT_TRUE(chunk_strata_set(chunk, cell_index_from_local(x, y, z), &st, 1));
            }
            wanted.push_back(mat(top, 3, side));
        }
    }
    ASSERT_TRUE(put(chunk));
    Held held(cache_, 0, {0, 0, 0});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->material_count, 256u);
    // Entry 0 of the table is the empty material, so entry 1 is the first real one. Cells whose
    // material found no room in the table are expected to show this one, since it has their class.
    const uint64_t first_opaque = held->materials[1];
    EXPECT_EQ(lod_material_class(first_opaque), LOD_CLASS_OPAQUE);
    size_t own = 0, fallback = 0;
    for (int g = 0; g < 400; ++g) {
        const uint64_t v = lod_chunk_cell_get(held.get(), 1, g % 32, g / 1024, (g / 32) % 32);
        // The group that really owns the first opaque material counts as its own and not as a
        // fallback, so the two counts never overlap and their sum shows that no cell took a third
        // value.
        own += v == wanted[g];
        fallback += v != wanted[g] && v == first_opaque;
    }
    EXPECT_EQ(own + fallback, 400u);
    // 400 materials compete for 255 places, so at least 145 groups must have fallen back.
    EXPECT_GE(fallback, 400u - 255u) << "at most 255 materials besides the empty one";
}

TEST_F(LodCache, HeightMapsOverTwoByTwoColumns) {
    // Column heights (solid, then water up to) in the first map entry's four columns, and a lake elsewhere.
    chunk_t *chunk = make_chunk({0, 0, 0}, air(), [](int x, int y, int z) -> cell_word_t {
        // One map entry covers these four columns: the top map keeps the highest of 20, 10, 15 and
        // 15, the low map the lowest. A height is the number of blocks up to the surface, so a
        // floor of one block at y 0 has height 1.
        static const int solid_h[2][2] = {{20, 10}, {15, 15}}; // [z][x]
        if (x < 2 && z < 2) {
            return y < solid_h[z][x] ? solid("t:stone") : 0;
        }
        if (x >= 10 && x < 12 && z >= 10 && z < 12) {
            return y < 5 ? solid("t:sand") : (y < 9 ? liquid("t:water") : 0);
        }
        return y == 0 ? solid("t:stone") : 0;
    });
    ASSERT_TRUE(put(chunk));
    Held held(cache_, 0, {0, 0, 0});
    ASSERT_TRUE(held);
    EXPECT_EQ(lod_chunk_top_map(held.get(), false)[0], 20u);
    EXPECT_EQ(lod_chunk_low_map(held.get(), false)[0], 10u);
    EXPECT_EQ(lod_chunk_top_map(held.get(), true)[0], 0u);
    // Map entries go row by row along z, 32 to a row, and each covers 2 x 2 blocks, so blocks 10
    // and 11 on both axes fall into entry 5 of row 5. The lake has its bed at 5 and its water
    // surface at 9, kept in separate maps.
    const uint32_t lake = 5 * 32 + 5;
    EXPECT_EQ(lod_chunk_top_map(held.get(), false)[lake], 5u);
    EXPECT_EQ(lod_chunk_top_map(held.get(), true)[lake], 9u);
    EXPECT_EQ(lod_chunk_low_map(held.get(), true)[lake], 9u);
    EXPECT_EQ(lod_chunk_top_map(held.get(), false)[31 * 32 + 31], 1u);
}

TEST_F(LodCache, SyntheticChunksFromHeightSummaries) {
    const uint16_t stone = block("t:stone");
    const uint16_t water = block("t:water");
    // 4 x 4 samples of 16 cells: ground at 20, water up to 25; one column of deep ground.
    std::vector<lod_height_sample_t> samples(16, lod_height_sample_t{20, stone, 0, 25, water, 1});
    // Index 5 is row 1, column 1 of the 4 x 4 samples, that is blocks 16 to 31 on both axes. Cell
    // 5 of level 2 (blocks 20 to 23) and map entry 8 (blocks 16 and 17) both lie inside it.
    samples[5] = {1000, stone, 0, 0, 0, 0};
    ASSERT_TRUE(lod_cache_chunk_put_synthetic(cache_, 0, {0, 0, 0}, samples.data(), 16));
    {
        Held held(cache_, 0, {0, 0, 0});
        ASSERT_TRUE(held);
        EXPECT_TRUE(lod_chunk_synthetic_get(held.get()));
        EXPECT_EQ(lod_chunk_revision_get(held.get()), 0u);
        // Level 2: cells of 4 blocks; y 4 (16..19) is ground, y 5 (20..23) water, y 6 (24..27) water, y 7 air.
        EXPECT_EQ(lod_chunk_cell_get(held.get(), 2, 0, 4, 0), mat("t:stone", 3, "t:stone"));
        // Water up to 25 fills only the lowest block of this cell, block 24, yet the cell still
        // counts as liquid.
        EXPECT_EQ(lod_material_class(lod_chunk_cell_get(held.get(), 2, 0, 6, 0)), LOD_CLASS_LIQUID);
        EXPECT_EQ(lod_chunk_cell_get(held.get(), 2, 0, 7, 0), 0u);
        EXPECT_EQ(lod_chunk_cell_get(held.get(), 2, 5, 15, 5), mat("t:stone", 3, "t:stone")) << "the deep column";
        EXPECT_EQ(lod_chunk_top_map(held.get(), false)[0], 20u);
        EXPECT_EQ(lod_chunk_top_map(held.get(), true)[0], 25u);
        EXPECT_EQ(lod_chunk_top_map(held.get(), false)[8 * 32 + 8], 64u) << "heights cap at the chunk's top";
    }
    struct Refusal {
        const char *what;
        chunk_pos_t pos;
        uint32_t cells_per_sample;
    };
    // Each of the last three uses a key that is not cached, so only the sample size can be the
    // reason for the refusal.
    const Refusal refusals[] = {
        {"the key is cached", {0, 0, 0}, 16},
        {"64 is not a multiple of 3", {1, 0, 0}, 3},
        {"no cells per sample", {1, 0, 0}, 0},
        {"more than the chunk", {1, 0, 0}, 128},
    };
    for (const Refusal &r : refusals) {
        EXPECT_FALSE(lod_cache_chunk_put_synthetic(cache_, 0, r.pos, samples.data(), r.cells_per_sample)) << r.what;
    }
    // A live chunk replaces a synthetic one; a synthetic one never replaces anything.
    ASSERT_TRUE(put(make_chunk({0, 0, 0}, solid("t:dirt"))));
    Held held(cache_, 0, {0, 0, 0});
    EXPECT_FALSE(lod_chunk_synthetic_get(held.get()));
    // Samples far below a chunk high up leave it empty.
    ASSERT_TRUE(lod_cache_chunk_put_synthetic(cache_, 0, {0, 3, 0}, samples.data(), 64));
    Held high(cache_, 0, {0, 3, 0});
    EXPECT_TRUE(lod_chunk_uniform_empty(high.get(), 1));
}

TEST_F(LodCache, ReplacingAHeldChunkRetiresIt) {
    ASSERT_TRUE(put(make_chunk({0, 0, 0}, solid("t:stone"))));
    // Taken by hand and not through a Held, because the reference has to outlast the replacement
    // and be given back at a chosen moment.
    lod_chunk_t *old = lod_cache_chunk_acquire(cache_, 0, {0, 0, 0});
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(put(ground({0, 0, 0}, [](int, int) { return 10; })));
    lod_cache_stats_t stats;
    lod_cache_stats_get(cache_, &stats);
    EXPECT_EQ(stats.chunks, 1u);
    EXPECT_GT(stats.bytes_used, 2192u) << "only the new chunk is counted";
    // Cell y 20 covers blocks 40 and 41, above the new ground of height 10, so stone there can
    // only come from the old chunk.
    EXPECT_EQ(lod_chunk_cell_get(old, 1, 0, 20, 0), mat("t:stone", 3, "t:stone")) << "the held chunk is unchanged";
    Held now(cache_, 0, {0, 0, 0});
    EXPECT_NE(now.get(), old);
    lod_cache_chunk_release(cache_, old); // frees it; the leak checker watches
}

TEST_F(LodCache, TrimByDistanceThenBudget) {
    struct Drop {
        uint16_t dimension;
        chunk_pos_t pos;
    };
    std::vector<Drop> drops;
    // The callback captures nothing, so that it converts to a plain function pointer; the vector
    // travels through the user argument instead.
    auto record = [](uint16_t dimension, chunk_pos_t pos, uint8_t, void *user) {
        static_cast<std::vector<Drop> *>(user)->push_back({dimension, pos});
    };
    // Radius 0 keeps only the centre column (any y) of the dimension.
    for (chunk_pos_t p : {chunk_pos_t{0, 0, 0}, chunk_pos_t{0, 5, 0}, chunk_pos_t{1, 0, 0}, chunk_pos_t{0, 0, -1}}) {
        ASSERT_TRUE(put(make_chunk(p, solid("t:stone"))));
    }
    ASSERT_TRUE(put(make_chunk({0, 0, 0}, solid("t:stone")), 1));
    lod_cache_trim(cache_, 0, {0, 3, 0}, 0, record, &drops);
    // Dropped are the chunks at x 1 and at z -1, and also the one of dimension 1: a trim clears
    // other dimensions than the one it is given, even at the same position.
    EXPECT_EQ(drops.size(), 3u);
    lod_cache_stats_t stats;
    lod_cache_stats_get(cache_, &stats);
    EXPECT_EQ(stats.chunks, 2u);
    EXPECT_TRUE(Held(cache_, 0, {0, 5, 0}));
    EXPECT_FALSE(Held(cache_, 1, {0, 0, 0}));

    // Over the budget the farthest go first.
    drops.clear();
    for (int x = 1; x <= 4; ++x) {
        ASSERT_TRUE(put(make_chunk({x, 0, x % 2}, solid("t:stone"))));
    }
    // Six chunks are cached and three fit. Radius 100 spares them all by distance, so the budget
    // alone decides, and x 4, 3 and 2 leave in that order while the two centre chunks and x 1
    // stay.
    lod_cache_budget_set(cache_, 3 * 2192);
    const uint64_t left = lod_cache_trim(cache_, 0, {0, 0, 0}, 100, record, &drops);
    lod_cache_stats_get(cache_, &stats);
    EXPECT_LE(stats.bytes_used, 3u * 2192);
    EXPECT_EQ(left, stats.bytes_used) << "the trim answers the bytes it left";
    EXPECT_EQ(stats.chunks, 3u);
    ASSERT_EQ(drops.size(), 3u);
    EXPECT_EQ(drops[0].pos.x, 4);
    EXPECT_EQ(drops[1].pos.x, 3);
    EXPECT_EQ(drops[2].pos.x, 2);
    // A budget of 0 empties the cache.
    lod_cache_budget_set(cache_, 0);
    lod_cache_trim(cache_, 0, {0, 0, 0}, 100, nullptr, nullptr);
    lod_cache_stats_get(cache_, &stats);
    EXPECT_EQ(stats.chunks, 0u);
    EXPECT_EQ(stats.bytes_used, 0u);
}

TEST_F(LodCache, ATrimmedHeldChunkLivesUntilItsLastRelease) {
    ASSERT_TRUE(put(ground({3, 0, 0}, [](int x, int) { return x; })));
    lod_chunk_t *a = lod_cache_chunk_acquire(cache_, 0, {3, 0, 0});
    lod_chunk_t *b = lod_cache_chunk_acquire(cache_, 0, {3, 0, 0});
    ASSERT_NE(a, nullptr);
    // Both calls answer the same chunk, but each counts as a reference of its own and needs its
    // own release.
    ASSERT_EQ(a, b);
    lod_cache_trim(cache_, 0, {0, 0, 0}, 0, nullptr, nullptr);
    EXPECT_EQ(lod_cache_chunk_acquire(cache_, 0, {3, 0, 0}), nullptr) << "acquiring a trimmed key finds nothing";
    lod_cache_stats_t stats;
    lod_cache_stats_get(cache_, &stats);
    EXPECT_EQ(stats.bytes_used, 0u) << "a retired chunk's cost has left the budget";
    lod_cache_chunk_release(cache_, a);
    // The ground rises with local x, and map entry 10 covers columns 20 and 21, so its top is 21.
    EXPECT_EQ(lod_chunk_top_map(b, false)[10], 21u) << "still readable after the first release";
    lod_cache_chunk_release(cache_, b);
    // Retired chunks still held when the cache goes are freed with it.
    ASSERT_TRUE(put(make_chunk({0, 0, 0}, solid("t:stone"))));
    // The pointer is dropped on purpose and the reference never given back. The trim for dimension
    // 1 then retires this chunk of dimension 0, which is left for the destruction of the cache.
    ASSERT_NE(lod_cache_chunk_acquire(cache_, 0, {0, 0, 0}), nullptr);
    lod_cache_trim(cache_, 1, {0, 0, 0}, 0, nullptr, nullptr);
}

TEST_F(LodCache, NullArgumentsAreHarmless) {
    // Filled with ones, so that the 0 read afterwards proves the call wrote to the struct even
    // without a cache.
    lod_cache_stats_t stats{1, 1, 1};
    lod_cache_stats_get(nullptr, &stats);
    EXPECT_EQ(stats.chunks, 0u);
    EXPECT_FALSE(lod_cache_chunk_put(nullptr, 0, nullptr));
    EXPECT_FALSE(lod_cache_chunk_put(cache_, 0, nullptr));
    EXPECT_EQ(lod_cache_chunk_acquire(nullptr, 0, {0, 0, 0}), nullptr);
    lod_cache_chunk_release(cache_, nullptr);
    lod_cache_trim(nullptr, 0, {0, 0, 0}, 0, nullptr, nullptr);
    lod_cache_destroy(nullptr);
    EXPECT_EQ(lod_chunk_pos_get(nullptr).x, 0);
    EXPECT_FALSE(lod_chunk_has_surface(nullptr));
    EXPECT_EQ(lod_chunk_cell_get(nullptr, 1, 0, 0, 0), 0u);
}

// ---- the cache under concurrent use --------------------------------------------------------------------------

struct Worker {
    lod_cache_t *cache;
    bool puts;
    std::atomic<bool> *stop;
    std::atomic<uint64_t> *reads;
    uint64_t seed;
    uint64_t checksum;
};

void *worker_run(void *arg) {
    auto *w = static_cast<Worker *>(arg);
    uint64_t s = w->seed;
    // A mixing generator whose state is local to the thread, so that workers need no lock for it
    // and each seed repeats its own sequence.
    auto next = [&s]() {
        s += 0x9E3779B97F4A7C15ull;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    while (!w->stop->load()) {
        const uint64_t r = next();
        // Different bits of one number choose x, z, whether to put, and the block, so the choices
        // do not follow each other. The 8 x 8 positions are those the test stocks, which makes
        // workers and main thread meet on the same keys.
        const chunk_pos_t pos{static_cast<int32_t>(r % 8), 0, static_cast<int32_t>((r >> 8) % 8)};
        if (w->puts && (r >> 16) % 4 == 0) {
            chunk_t *c = chunk_create(pos);
            // The chunk is of one block throughout, so it costs the same 2192 bytes as the chunks
            // of the main thread; the final check of the books depends on that.
            EXPECT_TRUE(test_chunk_uniform(c, cell_word_make(static_cast<uint16_t>(1 + (r >> 20) % 3), 0, 0, 0, 0, 0)));
            lod_cache_chunk_put(w->cache, 0, c);
            chunk_destroy(c);
            continue;
        }
        lod_chunk_t *held = lod_cache_chunk_acquire(w->cache, 0, pos);
        // Finding nothing is normal here, as a trim may have emptied the key a moment ago.
        if (held != nullptr) {
            // Read it while others trim and replace it.
            uint64_t sum = 0;
            for (uint32_t level = 1; level <= LOD_LEVELS; ++level) {
                sum += lod_chunk_cell_get(held, level, 0, 0, 0);
            }
            sum += held->pos.x + held->material_count;
            w->checksum += sum;
            w->reads->fetch_add(1);
            lod_cache_chunk_release(w->cache, held);
        }
    }
    return nullptr;
}

TEST_F(LodCache, TrimKeepsTheBudgetUnderConcurrentUse) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    for (bool puts : {false, true}) {
        SCOPED_TRACE(puts ? "with puts" : "acquire and release only");
        for (int x = 0; x < 8; ++x) {
            for (int z = 0; z < 8; ++z) {
                ASSERT_TRUE(put(make_chunk({x, 0, z}, solid("t:stone"))));
            }
        }
        lod_cache_budget_set(cache_, 64 * 2192);
        // The first pass leaves the flag set, and workers started with it would end at once.
        stop = false;
        Worker workers[3];
        thread_t *threads[3];
        for (int i = 0; i < 3; ++i) {
            workers[i] = Worker{cache_, puts, &stop, &reads, 1000u + static_cast<uint64_t>(i), 0};
            threads[i] = thread_create(worker_run, &workers[i]);
            ASSERT_NE(threads[i], nullptr);
        }
        for (int round = 0; round < 300; ++round) {
            // Keep the cache stocked; only the workers' puts race with the check below.
            for (int k = 0; k < 6; ++k) {
                ASSERT_TRUE(put(make_chunk({(round + 3 * k) % 8, 0, (round * 5 + k) % 8}, solid("t:stone"))));
            }
            // The budget goes through 0 to 19 chunks while the centre wanders over the grid, so
            // the trims drop by distance as well as by size.
            const uint64_t budget = static_cast<uint64_t>(round % 20) * 2192;
            lod_cache_budget_set(cache_, budget);
            lod_cache_trim(cache_, 0, {round % 8, 0, (round / 8) % 8}, 5, nullptr, nullptr);
            thread_sleep_us(200);
            if (!puts) {
                lod_cache_stats_t stats;
                lod_cache_stats_get(cache_, &stats);
                // Without putting workers only this thread adds chunks, so the bytes cannot grow
                // between the trim and this check. A chunk that a worker still holds has already
                // left the count.
                ASSERT_LE(stats.bytes_used, budget) << round;
            }
        }
        stop = true;
        for (thread_t *t : threads) {
            // The workers use variables on this stack frame, and the check below needs a cache
            // that nobody else is filling.
            thread_join(t, nullptr);
        }
        const uint64_t budget = 10 * 2192;
        lod_cache_budget_set(cache_, budget);
        lod_cache_trim(cache_, 0, {0, 0, 0}, 100, nullptr, nullptr);
        lod_cache_stats_t stats;
        lod_cache_stats_get(cache_, &stats);
        EXPECT_LE(stats.bytes_used, budget);
        EXPECT_EQ(stats.bytes_used, uint64_t{stats.chunks} * 2192) << "the books match the chunks cached";
    }
    EXPECT_GT(reads.load(), 0u);
}

} // namespace
