// Cells and palette: reads and writes, strata, the palette's growth and limit, the cell index, revisions and
// dirty bricks, and filling empty cells.
#include "chunk_fixture.h"

#include "content/blocks.h"
#include "engine/net/buffer.h"
#include "support/content_fixture.h"
#include "support/test_support.h"
#include "world/chunk_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr cell_word_t kStone = cell_word_make(1, 0, 0, 0, 0, CELL_PHASE_SOLID);
constexpr cell_word_t kDirt = cell_word_make(2, 0, 0, 0, 0, CELL_PHASE_SOLID);
constexpr cell_word_t kWater = cell_word_make(3, 0, 0, 0, 128, CELL_PHASE_LIQUID);
// Air has a block number of its own, not 0, so a cell holding it counts as content and is no
// longer empty to the void fill.
constexpr cell_word_t kAir = cell_word_make(4, 0, 0, 0, 0, CELL_PHASE_GAS);

// A descriptor-only palette of count entries, block i + 1 each, written as format 14 with a uniform body.
std::vector<uint8_t> uniform_chunk_with_palette(uint32_t count) {
    // The version byte and the 2-byte count make 3 bytes, and each entry is an 8-byte word plus
    // one zero byte. Entry i therefore starts at 3 + 9 * i, an offset on which the test with two
    // equal entries relies to patch one. For 6 entries the size is 1 + 2 + 54 + 1 + 12 = 70.
    std::vector<uint8_t> bytes(1 + 2 + 9 * count + 1 + 12);
    net_buffer_t w;
    net_buffer_write_init(&w, bytes.data(), bytes.size());
    net_buffer_write_u8(&w, 14);
    net_buffer_write_u16(&w, static_cast<uint16_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        // The count must not pass 65,535: the block number i + 1 is 16 bits wide and would wrap to
        // 0.
        net_buffer_write_u64(&w, cell_word_make(static_cast<uint16_t>(i + 1), 0, 0, 0, 0, 0));
        net_buffer_write_u8(&w, 0);
    }
    net_buffer_write_u8(&w, 1);
    net_buffer_write_u32(&w, 0);
    net_buffer_write_u32(&w, 0);
    net_buffer_write_u32(&w, 0);
    EXPECT_TRUE(net_buffer_ok(&w));
    return bytes;
}

// Makes strata with rising tops, 10, 20, 30 and so on, and a different block each. Tops are 8 bits
// wide, so more than 25 would wrap, as 26 * 10 = 260 does not fit.
std::vector<cell_stratum_t> strata_of(uint32_t count) {
    std::vector<cell_stratum_t> s;
    for (uint32_t i = 0; i < count; ++i) {
        s.push_back({static_cast<uint16_t>(100 + i), static_cast<uint8_t>(10 * (i + 1)), CELL_PHASE_SOLID});
    }
    return s;
}

TEST(ChunkCells, NewChunkIsUniformAndEmpty) {
    chunk_t *chunk = chunk_create({3, -2, 7});
    ASSERT_NE(chunk, nullptr);
    chunk_pos_t pos;
    EXPECT_EQ(chunk_pos_get(&pos, chunk), &pos);
    EXPECT_EQ(pos.x, 3);
    EXPECT_EQ(pos.y, -2);
    EXPECT_EQ(pos.z, 7);
    EXPECT_EQ(chunk_palette_count(chunk), 1);
    EXPECT_EQ(chunk->cell_index, nullptr) << "a uniform chunk has no index";
    // Room for four entries is set aside at the start although one is in use, so the first three
    // new descriptors need no growth.
    EXPECT_EQ(chunk->palette_capacity, 4);
    EXPECT_EQ(chunk_revision_get(chunk), 0u);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 0u);
    // The three cells are (0, 63, 0), (17, 46, 8) and (63, 0, 31), spread over the chunk because
    // each must read as entry 0 without an index.
    for (int32_t c : {0, 17, 63}) {
        EXPECT_EQ(chunk_block_get(chunk, c, 63 - c, c / 2), 0u);
    }
    cell_desc_t d;
    ASSERT_TRUE(chunk_palette_at(chunk, 0, &d));
    EXPECT_EQ(d.word, 0u);
    EXPECT_EQ(d.strata_count, 0);
    EXPECT_FALSE(chunk_palette_at(chunk, 1, &d));
    EXPECT_FALSE(chunk_palette_at(chunk, 0, nullptr));
    chunk_destroy(chunk);
}

TEST(ChunkCells, NullChunkAnswersNothing) {
    // Filled with nines so that the zero read back must come from the call: with a null chunk the
    // position is cleared, not left alone.
    chunk_pos_t pos{9, 9, 9};
    chunk_pos_get(&pos, nullptr);
    EXPECT_EQ(pos.x, 0);
    EXPECT_EQ(chunk_pos_get(nullptr, nullptr), nullptr);
    EXPECT_EQ(chunk_palette_count(nullptr), 0);
    EXPECT_EQ(chunk_block_get(nullptr, 0, 0, 0), 0u);
    EXPECT_FALSE(chunk_block_set(nullptr, 0, 0, 0, kStone));
    EXPECT_FALSE(chunk_strata_set(nullptr, 0, nullptr, 0));
    EXPECT_EQ(chunk_dirty_bricks_take(nullptr), 0u);
    EXPECT_FALSE(chunk_has_emitter_hint(nullptr));
    // These two calls return nothing to check. The test passes if they come back without touching
    // the null pointer.
    chunk_void_fill(nullptr, kStone);
    chunk_destroy(nullptr);
}

TEST(ChunkCells, CoordinatesOutsideTheChunkAreRefused) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    // 64 is the first coordinate past the edge. The negative values catch a check of the upper
    // bound alone.
    const int32_t bad[][3] = {{64, 0, 0}, {0, 64, 0}, {0, 0, 64}, {-1, 0, 0}, {0, -1, 0}, {0, 0, INT32_MIN}};
    for (const auto &c : bad) {
        EXPECT_FALSE(chunk_block_set(chunk, c[0], c[1], c[2], kStone));
        EXPECT_EQ(chunk_block_get(chunk, c[0], c[1], c[2]), 0u);
    }
    chunk_strata_t out;
    // The cell count is itself the first index out of range. The palette index reader has no way
    // to report failure and answers 0 instead, the index of the first entry.
    EXPECT_FALSE(chunk_strata_set(chunk, CHUNK_CELL_COUNT, nullptr, 0));
    EXPECT_FALSE(chunk_strata_get(chunk, CHUNK_CELL_COUNT, &out));
    EXPECT_EQ(chunk_cell_palette_index(chunk, CHUNK_CELL_COUNT), 0);
    // A refused write must not leave traces: no new revision and no palette entry for a word that
    // was never stored.
    EXPECT_EQ(chunk_revision_get(chunk), 0u);
    EXPECT_EQ(chunk_palette_count(chunk), 1);
    chunk_destroy(chunk);
}

TEST(ChunkCells, WritesCountRevisionsAndMarkTheirBrick) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    ASSERT_TRUE(chunk_block_set(chunk, 1, 2, 3, kStone));
    EXPECT_EQ(chunk_block_get(chunk, 1, 2, 3), kStone);
    EXPECT_EQ(chunk_block_get(chunk, 1, 2, 4), 0u) << "only that cell changed";
    EXPECT_NE(chunk->cell_index, nullptr) << "the first cell off entry 0 makes the index";
    // The cell index runs over x first, then z, then y: 1 + 64 * 3 + 4096 * 2 = 8385. The new word
    // became entry 1 behind the empty entry 0.
    EXPECT_EQ(chunk_cell_palette_index(chunk, 8385), 1);
    EXPECT_EQ(chunk_revision_get(chunk), 1u);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), uint64_t{1}) << "cell (1, 2, 3) lies in brick 0";
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 0u) << "taking clears the mask";

    // The same word again changes nothing.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 2, 3, kStone));
    EXPECT_EQ(chunk_revision_get(chunk), 1u);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 0u);

    // Bricks: (lx >> 4) + 4 (lz >> 4) + 16 (ly >> 4).
    ASSERT_TRUE(chunk_block_set(chunk, 63, 63, 63, kDirt));
    ASSERT_TRUE(chunk_block_set(chunk, 16, 0, 32, kDirt));
    // (63, 63, 63) gives 3 + 4 * 3 + 16 * 3 = 63, and (16, 0, 32) gives 1 + 4 * 2 + 0 = 9.
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), (uint64_t{1} << 63) | (uint64_t{1} << 9));
    EXPECT_EQ(chunk_revision_get(chunk), 3u);

    // Back to the first word: entries are never removed and the index stays.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 2, 3, 0));
    ASSERT_TRUE(chunk_block_set(chunk, 63, 63, 63, 0));
    ASSERT_TRUE(chunk_block_set(chunk, 16, 0, 32, 0));
    // The three entries are the empty word, stone and dirt. The two dirt cells share theirs, and
    // going back to 0 finds entry 0 again instead of adding another.
    EXPECT_EQ(chunk_palette_count(chunk), 3);
    EXPECT_NE(chunk->cell_index, nullptr);
    EXPECT_EQ(chunk_cell_palette_index(chunk, 8385), 0);
    EXPECT_EQ(chunk_revision_get(chunk), 6u);
    chunk_destroy(chunk);
}

// Strata and word are set through separate calls but live in one descriptor, so each setter has to
// carry over the other part. The exception is a word of block 0, which clears the strata.
TEST(ChunkCells, StrataFollowTheirRules) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    uint32_t cell = cell_index_from_local(5, 6, 7);
    std::vector<cell_stratum_t> twenty = strata_of(20);
    chunk_strata_t out;
    EXPECT_FALSE(chunk_strata_get(chunk, cell, &out)) << "no strata yet";

    // On a cell of block 0 the strata are kept, and at most 15 of them.
    ASSERT_TRUE(chunk_strata_set(chunk, cell, twenty.data(), 20));
    // Garbage in the output shows that the getter itself fills in the cell index, the count and
    // the strata.
    std::memset(&out, 0xEE, sizeof(out));
    ASSERT_TRUE(chunk_strata_get(chunk, cell, &out));
    EXPECT_EQ(out.cell_index, cell);
    EXPECT_EQ(out.count, 15);
    for (uint32_t i = 0; i < 15; ++i) {
        EXPECT_EQ(out.strata[i].block, twenty[i].block);
        EXPECT_EQ(out.strata[i].top, twenty[i].top);
    }
    EXPECT_EQ(chunk_block_get(chunk, 5, 6, 7), 0u);
    EXPECT_FALSE(chunk_strata_get(chunk, cell, nullptr));

    // A word with a block keeps the strata; a word of block 0 drops them.
    ASSERT_TRUE(chunk_block_set(chunk, 5, 6, 7, kWater));
    ASSERT_TRUE(chunk_strata_get(chunk, cell, &out));
    EXPECT_EQ(out.count, 15);
    // The word is not zero, since its fill is 200, yet the strata go. The block number decides
    // this, not the whole word.
    ASSERT_TRUE(chunk_block_set(chunk, 5, 6, 7, cell_word_with_fill(0, 200)));
    EXPECT_FALSE(chunk_strata_get(chunk, cell, &out));
    EXPECT_EQ(chunk_block_get(chunk, 5, 6, 7), cell_word_with_fill(0, 200));

    // Strata again, then cleared with count 0 and a null list.
    ASSERT_TRUE(chunk_strata_set(chunk, cell, twenty.data(), 2));
    ASSERT_TRUE(chunk_strata_get(chunk, cell, &out));
    EXPECT_EQ(out.count, 2);
    EXPECT_FALSE(chunk_strata_set(chunk, cell, nullptr, 3)) << "a null list needs count 0";
    ASSERT_TRUE(chunk_strata_set(chunk, cell, nullptr, 0));
    EXPECT_FALSE(chunk_strata_get(chunk, cell, &out));
    chunk_destroy(chunk);
}

TEST(ChunkCells, DescriptorsDifferingOnlyPastTheirStrataCountShareAnEntry) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    std::vector<cell_stratum_t> a = strata_of(4);
    std::vector<cell_stratum_t> b = a;
    b[3].block = 999; // beyond the three that are used
    ASSERT_TRUE(chunk_strata_set(chunk, 10, a.data(), 3));
    ASSERT_TRUE(chunk_strata_set(chunk, 11, b.data(), 3));
    // Two entries are the empty one and a single shared one. Comparing whole descriptors,
    // leftovers past the count included, would give three and let the palette fill up with equal
    // content.
    EXPECT_EQ(chunk_palette_count(chunk), 2);
    EXPECT_EQ(chunk_cell_palette_index(chunk, 10), chunk_cell_palette_index(chunk, 11));
    chunk_destroy(chunk);
}

TEST(ChunkCells, PaletteGrowsByDoublingAndHoldsAtMost65535Entries) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    std::vector<uint16_t> capacities;
    // Entry 0 is taken from the start, so after writing block b the palette has b + 1 entries.
    // Block 3 is the fourth entry and still fits, block 4 is the fifth and doubles the capacity to
    // 8, and block 16 is the seventeenth and needs 32.
    for (uint16_t b = 1; b <= 16; ++b) {
        ASSERT_TRUE(chunk_block_set(chunk, b, 0, 0, cell_word_make(b, 0, 0, 0, 0, 0)));
        capacities.push_back(chunk->palette_capacity);
    }
    EXPECT_EQ(chunk_palette_count(chunk), 17);
    EXPECT_EQ(capacities[2], 4) << "4 entries fit the first allocation";
    EXPECT_EQ(capacities[3], 8);
    EXPECT_EQ(capacities[15], 32);
    chunk_destroy(chunk);

    // A full palette of 32,768 or more entries grows straight to the limit.
    chunk = chunk_from_bytes(uniform_chunk_with_palette(32768));
    ASSERT_NE(chunk, nullptr);
    // A chunk read from bytes gets room for exactly 32,768 entries here, so the very next new
    // descriptor has to grow the palette.
    EXPECT_EQ(chunk->palette_capacity, 32768);
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, kWater));
    // Doubling would give 65,536, which no longer fits the 16-bit capacity and would wrap to 0.
    // Growth therefore stops at 65,535.
    EXPECT_EQ(chunk->palette_capacity, 65535);
    chunk_destroy(chunk);

    // At 65,535 entries a write needing another fails and changes nothing; existing entries still serve.
    chunk = chunk_from_bytes(uniform_chunk_with_palette(65535));
    ASSERT_NE(chunk, nullptr);
    ASSERT_EQ(chunk_palette_count(chunk), 65535);
    // The palette has block 1 with a 0 in the second field, so the 5 makes this a descriptor it
    // does not contain.
    cell_word_t missing = cell_word_make(1, 5, 0, 0, 0, 0);
    EXPECT_FALSE(chunk_block_set(chunk, 0, 0, 0, missing));
    std::vector<cell_stratum_t> one = strata_of(1);
    // Block 1 with a stratum is a new descriptor as well, so the strata setter runs into the same
    // limit.
    EXPECT_FALSE(chunk_strata_set(chunk, 0, one.data(), 1));
    EXPECT_EQ(chunk_palette_count(chunk), 65535);
    EXPECT_EQ(chunk_revision_get(chunk), 0u);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), 0u);
    EXPECT_EQ(chunk_block_get(chunk, 0, 0, 0), cell_word_make(1, 0, 0, 0, 0, 0));
    // Block 65,535 sits in the last entry, 65,534, because entry i holds block i + 1. Reusing it
    // needs no room, so the write succeeds in a full palette.
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, cell_word_make(65535, 0, 0, 0, 0, 0)));
    EXPECT_EQ(chunk_cell_palette_index(chunk, 0), 65534);
    chunk_destroy(chunk);
}

// A palette read from a file may hold one descriptor twice; writes use the first, whichever way the chunk finds
// entries (a short palette is searched, a long one looked up).
TEST(ChunkCells, WritesUseTheFirstOfTwoEqualPaletteEntries) {
    for (const uint32_t count : {6u, 40u, 3000u}) {
        std::vector<uint8_t> bytes = uniform_chunk_with_palette(count);
        // Entry count - 1 gets the word of entry 2 (block 3).
        net_buffer_t w;
        // Skips the 3 header bytes and the 9-byte entries before the last. The window of 8 bytes
        // covers the word alone and leaves the entry's closing byte as it is. For 6 entries the
        // write starts at 3 + 45 = 48.
        net_buffer_write_init(&w, bytes.data() + 3 + 9 * (count - 1), 8);
        net_buffer_write_u64(&w, cell_word_make(3, 0, 0, 0, 0, 0));
        chunk_t *chunk = chunk_from_bytes(bytes);
        ASSERT_NE(chunk, nullptr) << count;
        ASSERT_TRUE(chunk_block_set(chunk, 5, 5, 5, cell_word_make(3, 0, 0, 0, 0, 0)));
        // Entries 2 and count - 1 both match. A lookup that let the later one win would answer 5
        // for the short palette where 2 is expected.
        EXPECT_EQ(chunk_cell_palette_index(chunk, cell_index_from_local(5, 5, 5)), 2) << count;
        // New descriptors go on appending and are found again, also past a growth of the palette.
        for (uint16_t b = 1; b <= 40; ++b) {
            // Blocks 10,001 to 10,040 lie above the largest block in these palettes, 3,000, so
            // each one adds an entry.
            ASSERT_TRUE(
                chunk_block_set(chunk, b, 1, 1, cell_word_make(static_cast<uint16_t>(10000 + b), 0, 0, 0, 0, 0)));
        }
        for (uint16_t b = 1; b <= 40; ++b) {
            // The second row writes the same forty words to other cells. They must land on the
            // entries of the first row, or the final count would exceed count + 40.
            ASSERT_TRUE(
                chunk_block_set(chunk, b, 2, 1, cell_word_make(static_cast<uint16_t>(10000 + b), 0, 0, 0, 0, 0)));
            EXPECT_EQ(chunk_cell_palette_index(chunk, cell_index_from_local(b, 2, 1)),
                      chunk_cell_palette_index(chunk, cell_index_from_local(b, 1, 1)));
        }
        EXPECT_EQ(chunk_palette_count(chunk), count + 40) << count;
        chunk_destroy(chunk);
    }
}

TEST(ChunkCells, DamagedIndexValuesReadAsTheFirstEntry) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, kStone));
    // The palette has two entries at this point, so 500 is far out of range.
    chunk->cell_index[1] = 500; // only possible through memory damage; readers must not index past the palette
    EXPECT_EQ(chunk_cell_palette_index(chunk, 1), 0);
    EXPECT_EQ(chunk_block_get(chunk, 1, 0, 0), 0u);
    // Writing does not depend on the damaged value being valid; it puts a good index in its place.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 0, 0, kStone));
    EXPECT_EQ(chunk_cell_palette_index(chunk, 1), 1);
    chunk_destroy(chunk);
}

TEST(ChunkCells, VoidFillGivesEmptyCellsTheWord) {
    // Without index, entry 0 is rewritten in place.
    chunk_t *chunk = chunk_create({0, 0, 0});
    chunk_void_fill(chunk, cell_word_with_block(kAir, 0));
    EXPECT_EQ(chunk_revision_get(chunk), 0u) << "a word of block 0 does nothing";
    chunk_void_fill(chunk, kAir);
    EXPECT_EQ(chunk_palette_count(chunk), 1);
    EXPECT_EQ(chunk->cell_index, nullptr);
    EXPECT_EQ(chunk_block_get(chunk, 40, 40, 40), kAir);
    EXPECT_EQ(chunk_revision_get(chunk), 1u);
    // One bit for each of the 64 bricks. Rewriting entry 0 changes the whole chunk at once, though
    // no single cell was written.
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), ~uint64_t{0});
    chunk_void_fill(chunk, kWater);
    EXPECT_EQ(chunk_block_get(chunk, 40, 40, 40), kAir) << "entry 0 is no longer empty";
    EXPECT_EQ(chunk_revision_get(chunk), 1u);
    chunk_destroy(chunk);

    // With index: empty cells (block 0, no strata) change, cells with content or strata keep theirs.
    chunk = chunk_create({0, 0, 0});
    std::vector<cell_stratum_t> one = strata_of(1);
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, kStone));
    ASSERT_TRUE(chunk_strata_set(chunk, 1, one.data(), 1));
    ASSERT_TRUE(chunk_block_set(chunk, 2, 0, 0, cell_word_with_fill(0, 100))); // block 0, not all-zero
    // Drops the marks left by the three writes above, so the mask read later comes from the fill
    // alone.
    chunk_dirty_bricks_take(chunk);
    uint32_t revision = chunk_revision_get(chunk);
    chunk_void_fill(chunk, kAir);
    EXPECT_EQ(chunk_block_get(chunk, 0, 0, 0), kStone);
    // Cell 1 has block 0 too, but its stratum makes it content. Filling it would put a block
    // underneath strata that were set on an empty floor.
    EXPECT_EQ(chunk_block_get(chunk, 1, 0, 0), 0u);
    EXPECT_EQ(chunk_block_get(chunk, 2, 0, 0), kAir);
    EXPECT_EQ(chunk_block_get(chunk, 63, 63, 63), kAir);
    chunk_strata_t out;
    EXPECT_TRUE(chunk_strata_get(chunk, 1, &out));
    // The fill counts as one change, however many cells it reaches.
    EXPECT_EQ(chunk_revision_get(chunk), revision + 1);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), ~uint64_t{0});
    chunk_void_fill(chunk, kWater);
    EXPECT_EQ(chunk_revision_get(chunk), revision + 1) << "no empty cell is left";
    EXPECT_EQ(chunk_block_get(chunk, 2, 0, 0), kAir);
    chunk_destroy(chunk);
}

TEST(ChunkCells, EmitterHintFollowsAwakeDynamics) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    EXPECT_FALSE(chunk_has_luminous_block(chunk)) << "no block registry, no definitions";
    EXPECT_FALSE(chunk_has_luminous_block(nullptr));
    EXPECT_FALSE(chunk_has_emitter_hint(chunk));
    // Wetness makes a dynamics record for the cell. The hint has to look at whether a record is
    // awake, since its mere existence is not enough.
    ASSERT_TRUE(chunk_dynamics_set_wet(chunk, 5, 3));
    EXPECT_FALSE(chunk_has_emitter_hint(chunk)) << "a wet record is not awake";
    ASSERT_TRUE(chunk_dynamics_wake(chunk, 5, 1.0f, 0.0f, CELL_TIER_THIRD));
    EXPECT_TRUE(chunk_has_emitter_hint(chunk));
    // Clearing the tiers puts the cell back to sleep, and the hint follows at once because nothing
    // else in this chunk could emit.
    chunk_dynamics_tier_clear(chunk, 5, CELL_TIER_ALL);
    EXPECT_FALSE(chunk_has_emitter_hint(chunk));
    chunk_destroy(chunk);
}

// A block registry over an asset folder with a lamp that glows and a rock that does not.
class ChunkLuminous : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the code would go on with a half-built fixture.
        if (HasFatalFailure()) {
            return;
        }
        // The asset files must be in the folder before the start call below, which reads the
        // blocks from it.
        write("t/blocks/lamp.json", R"({"properties": {"luminosity_intensity": 0.5}})");
        write("t/blocks/rock.json", R"({"properties": {"hardness": 3}})");
        start_captured({folder()});
    }
};

TEST_F(ChunkLuminous, AnyPaletteEntryOfAGlowingBlockCounts) {
    uint16_t lamp = blocks_id_get("t:lamp");
    uint16_t rock = blocks_id_get("t:rock");
    // Id 0 is base:void. If a lookup gave 0, the writes below would store empty cells and the
    // checks would tell nothing about lamp or rock.
    ASSERT_NE(lamp, 0);
    ASSERT_NE(rock, 0);
    chunk_t *chunk = chunk_create({0, 0, 0});
    EXPECT_FALSE(chunk_has_luminous_block(chunk)) << "base:void does not glow";
    ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, cell_word_make(rock, 0, 0, 0, 0, 0)));
    EXPECT_FALSE(chunk_has_luminous_block(chunk));
    EXPECT_FALSE(chunk_has_emitter_hint(chunk));
    ASSERT_TRUE(chunk_block_set(chunk, 2, 1, 1, cell_word_make(lamp, 0, 0, 0, 0, 0)));
    EXPECT_TRUE(chunk_has_luminous_block(chunk));
    EXPECT_TRUE(chunk_has_emitter_hint(chunk));
    ASSERT_TRUE(chunk_block_set(chunk, 2, 1, 1, 0));
    // The answer comes from the palette and not from the cells, so true means that a glowing block
    // may be present. It can stay true after the last lamp is gone, which callers must allow for.
    EXPECT_TRUE(chunk_has_luminous_block(chunk)) << "the palette keeps the entry after its last cell is gone";
    chunk_destroy(chunk);
}

} // namespace

// Replacing cells in bulk swaps palette and index together. The input is checked before anything
// changes, the lookup used by writes must follow the new palette, and a snapshot taken earlier
// must keep the old content.
TEST(ChunkCells, CellsReplacedInBulkReadAsWrittenAndRefuseBadIndices) {
    chunk_t *chunk = chunk_create({1, 2, 3});
    ASSERT_NE(chunk, nullptr);
    ASSERT_TRUE(chunk_block_set(chunk, 5, 5, 5, kAir));
    // a palette past the size where writes search it through a lookup table
    for (uint16_t b = 100; b < 120; ++b) {
        // Twenty blocks join the empty entry and air, which makes 22 entries. Block 110 is among
        // them and is needed again further down.
        ASSERT_TRUE(chunk_block_set(chunk, b - 100, 9, 9, cell_word_make(b, 0, 0, 0, 0, 0)));
    }
    chunk_snapshot_publish(chunk); // the old arrays are shared with a snapshot, which must not change
    chunk_snapshot_t *before = chunk_snapshot_acquire(chunk);
    const uint32_t revision = chunk_revision_get(chunk);
    chunk_dirty_bricks_take(chunk);

    cell_desc_t palette[3] = {};
    palette[0].word = kStone;
    palette[1].word = kDirt;
    palette[2].word = kWater;
    palette[2].strata_count = 1;
    palette[2].strata[0] = {4, 255, CELL_PHASE_GAS};
    std::vector<uint16_t> index(CHUNK_CELL_COUNT, 0);
    for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT; ++cell) {
        index[cell] = static_cast<uint16_t>(cell % 3);
    }
    // an index past the palette, a null palette and counts outside 1..65535 leave the chunk as it was
    index[1000] = 3;
    EXPECT_FALSE(chunk_cells_replace(chunk, palette, 3, index.data()));
    index[1000] = 1000 % 3;
    EXPECT_FALSE(chunk_cells_replace(chunk, nullptr, 3, index.data()));
    EXPECT_FALSE(chunk_cells_replace(chunk, palette, 0, index.data()));
    EXPECT_FALSE(chunk_cells_replace(nullptr, palette, 3, index.data()));
    EXPECT_EQ(chunk_block_get(chunk, 5, 5, 5), kAir);
    EXPECT_EQ(chunk_revision_get(chunk), revision);

    ASSERT_TRUE(chunk_cells_replace(chunk, palette, 3, index.data()));
    EXPECT_EQ(chunk_palette_count(chunk), 3);
    EXPECT_GT(chunk_revision_get(chunk), revision);
    EXPECT_EQ(chunk_dirty_bricks_take(chunk), ~uint64_t{0});
    // The cells map to entries 0, 1, 2, 2 and 0, so each entry is read at least once. 262,143 is
    // the last cell of the chunk, at (63, 63, 63).
    for (uint32_t cell : {0u, 1u, 2u, 4097u, 262143u}) {
        int32_t x, y, z;
        cell_index_to_local(cell, &x, &y, &z);
        EXPECT_EQ(chunk_block_get(chunk, x, y, z), palette[cell % 3].word) << cell;
        chunk_strata_t strata;
        // Strata are expected just where entry 2 is used, as it is the one descriptor given a
        // stratum.
        EXPECT_EQ(chunk_strata_get(chunk, cell, &strata), cell % 3 == 2) << cell;
    }
    // single writes afterwards find the bulk entries, not those of the palette they replaced
    ASSERT_TRUE(chunk_block_set(chunk, 0, 0, 0, kDirt));
    EXPECT_EQ(chunk_palette_count(chunk), 3);
    // Block 110 was in the old palette but is not in the new one. A lookup table left over from
    // before would return an old position; the right result is a fourth entry.
    ASSERT_TRUE(chunk_block_set(chunk, 1, 0, 0, cell_word_make(110, 0, 0, 0, 0, 0)));
    EXPECT_EQ(chunk_palette_count(chunk), 4);
    EXPECT_EQ(chunk_block_get(chunk, 1, 0, 0), cell_word_make(110, 0, 0, 0, 0, 0));
    // the snapshot still shows the chunk before the replacement
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(before), 5, 5, 5), kAir);
    chunk_snapshot_release(before);

    // one entry without an index is a uniform chunk
    ASSERT_TRUE(chunk_cells_replace(chunk, &palette[1], 1, nullptr));
    EXPECT_EQ(chunk_palette_count(chunk), 1);
    EXPECT_EQ(chunk_block_get(chunk, 63, 63, 63), kDirt);
    chunk_destroy(chunk);
}
