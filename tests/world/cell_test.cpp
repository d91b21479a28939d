/*
 * Pins down the bit layout of the 64-bit cell word, the addressing of cells inside 64-cell chunks,
 * and the comparison of cell descriptors. The word tests run over a table of fields with masks and
 * accessors, so that each field is also checked for its effect on the others. The addressing tests
 * compare hand-worked numbers first and then walk a whole chunk to show that the mapping is
 * one-to-one. The descriptor tests build their input over chosen filler bytes, which shows whether
 * a comparison reads more than it should. The tests share constant tables and helpers but no
 * changing state.
 */
#include "world/cell.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// ---- cell word ----------------------------------------------------------------------------------------------

// One field of the cell word: where its bits lie, its widest value and its accessors on plain integers.
struct WordField {
    const char *name;
    cell_word_t mask;
    // The mask moved down to bit 0, which EveryFieldPacksAtItsBitsAndLimits confirms for each row.
    uint64_t max;
    // The accessors differ in their integer types, so each row wraps them in lambdas without
    // captures, which convert to these plain function pointers.
    uint64_t (*get)(cell_word_t);
    cell_word_t (*set)(cell_word_t, uint64_t);
};

// The rows run from the lowest bit to the highest. "colour" covers bits 30 to 42 and so includes
// the single bit of "colour present"; the other rows do not overlap. Bits 59 and 60 belong to no
// row.
const WordField kFields[] = {
    {"block", cell_word_t{0xFFFF}, 0xFFFF, [](cell_word_t w) -> uint64_t { return cell_word_block(w); },
     [](cell_word_t w, uint64_t v) { return cell_word_with_block(w, static_cast<uint16_t>(v)); }},
    {"shape", cell_word_t{0xFF} << 16, 0xFF, [](cell_word_t w) -> uint64_t { return cell_word_shape(w); },
     [](cell_word_t w, uint64_t v) { return cell_word_with_shape(w, static_cast<uint8_t>(v)); }},
    {"orientation", cell_word_t{0x3F} << 24, 0x3F, [](cell_word_t w) -> uint64_t { return cell_word_orientation(w); },
     [](cell_word_t w, uint64_t v) { return cell_word_with_orientation(w, static_cast<uint8_t>(v)); }},
    {"colour", cell_word_t{0x1FFF} << 30, 0x1FFF, [](cell_word_t w) -> uint64_t { return cell_word_color(w); },
     [](cell_word_t w, uint64_t v) { return cell_word_with_color(w, static_cast<uint16_t>(v)); }},
    {"colour present", cell_word_t{1} << 42, 1, [](cell_word_t w) -> uint64_t { return cell_word_color_present(w); },
     [](cell_word_t w, uint64_t v) { return cell_word_with_color_present(w, v != 0); }},
    {"reserved", cell_word_t{0xFF} << 43, 0xFF, [](cell_word_t w) -> uint64_t { return cell_word_reserved(w); },
     [](cell_word_t w, uint64_t v) { return cell_word_with_reserved(w, static_cast<uint8_t>(v)); }},
    // The stored fill; a stored 0 reads as 255 through cell_word_fill (tested on its own below).
    {"fill", cell_word_t{0xFF} << 51, 0xFF, [](cell_word_t w) -> uint64_t { return (w >> 51) & 0xFF; },
     [](cell_word_t w, uint64_t v) { return cell_word_with_fill(w, static_cast<uint8_t>(v)); }},
    {"multiblock", cell_word_t{1} << 61, 1, [](cell_word_t w) -> uint64_t { return cell_word_multiblock(w); },
     [](cell_word_t w, uint64_t v) { return cell_word_with_multiblock(w, v != 0); }},
    {"phase", cell_word_t{0x3} << 62, 0x3, [](cell_word_t w) -> uint64_t { return cell_word_phase(w); },
     [](cell_word_t w, uint64_t v) { return cell_word_with_phase(w, static_cast<uint8_t>(v)); }},
};

// The position of a field's first bit. The builtin is undefined for 0, so a mask must have at
// least one bit set.
int lowest_bit(cell_word_t mask) {
    return __builtin_ctzll(mask);
}

TEST(CellWord, EveryFieldPacksAtItsBitsAndLimits) {
    const cell_word_t kAllOnes = ~cell_word_t{0};
    for (const WordField &f : kFields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.mask, f.max << lowest_bit(f.mask));

        // The widest value fills exactly the field's bits, the smallest non-zero value its lowest bit.
        EXPECT_EQ(f.set(0, f.max), f.mask);
        // Reading back through the getter shows that both accessors agree on the place of the
        // field, after the raw bits were checked on their own.
        EXPECT_EQ(f.get(f.set(0, f.max)), f.max);
        EXPECT_EQ(f.set(0, 1), cell_word_t{1} << lowest_bit(f.mask));
        EXPECT_EQ(f.get(f.set(0, 1)), 1u);

        // Writing a field never disturbs the others, whatever they hold.
        EXPECT_EQ(f.set(kAllOnes, 0), kAllOnes & ~f.mask);
        // Clearing inside a word full of ones catches a setter that merely ORs the new value in.
        EXPECT_EQ(f.get(f.set(kAllOnes, 0)), 0u);
        EXPECT_EQ(f.set(kAllOnes & ~f.mask, f.max), kAllOnes);

        // Every other field reads the same before and after.
        const cell_word_t base = 0xA5A5'5A5A'C3C3'3C3Cull;
        // The XOR with the widest value flips every bit of the field, so the new value is sure to
        // differ. The orientation in base is 0x03 and becomes 0x3C.
        const cell_word_t changed = f.set(base, f.get(base) ^ f.max);
        EXPECT_EQ(changed & ~f.mask, base & ~f.mask);
        for (const WordField &other : kFields) {
            // Fields that share bits are left out: writing "colour" rightly changes "colour
            // present", and the other way round.
            if (&other != &f && (other.mask & f.mask) == 0) {
                EXPECT_EQ(other.get(changed), other.get(base)) << other.name;
            }
        }
    }
}

TEST(CellWord, OverWideValuesAreCutToTheirField) {
    struct Case {
        const char *name;
        cell_word_t got;
        cell_word_t want;
    };
    // The values 64, 0x2000 and 4 each set just the first bit beyond their field. Without the cut,
    // orientation 64 would land in bit 30, the lowest bit of the colour, and colour 0x2000 in bit
    // 43, the lowest of the reserved bits.
    const Case cases[] = {
        {"orientation 0xFF keeps 6 bits", cell_word_with_orientation(0, 0xFF), cell_word_t{0x3F} << 24},
        {"orientation 64 is 0", cell_word_with_orientation(0, 64), 0},
        {"colour 0xFFFF keeps 13 bits", cell_word_with_color(0, 0xFFFF), cell_word_t{0x1FFF} << 30},
        {"colour 0x2000 is 0", cell_word_with_color(0, 0x2000), 0},
        {"phase 0xFF keeps 2 bits", cell_word_with_phase(0, 0xFF), cell_word_t{3} << 62},
        {"phase 4 is 0", cell_word_with_phase(0, 4), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }
}

TEST(CellWord, BuiltWordsCarry255InTheReservedBits) {
    struct Case {
        uint16_t block;
        uint8_t shape, orientation;
        uint16_t color;
        uint8_t fill, phase;
    };
    // The third row is over-wide on purpose in orientation, colour and phase, which is why the
    // checks below mask the expected values.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 0, CELL_PHASE_SOLID},
        {0xFFFF, 0xFF, 0xFF, 0xFFFF, 0xFF, 0xFF},
        {42, 3, 23, cell_color_pack(15, 8, 0), 128, CELL_PHASE_GAS},
        {7, 0, cell_axis_spin_pack(CELL_AXIS_Z, 3), 0, 16, CELL_PHASE_LIQUID},
    };
    for (const Case &c : cases) {
        cell_word_t w = cell_word_make(c.block, c.shape, c.orientation, c.color, c.fill, c.phase);
        SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << w);
        // Holds even for the row of zeroes, so a built word differs from the empty word 0 whatever
        // its arguments are.
        EXPECT_EQ(cell_word_reserved(w), 255);
        EXPECT_EQ(cell_word_block(w), c.block);
        EXPECT_EQ(cell_word_shape(w), c.shape);
        EXPECT_EQ(cell_word_orientation(w), c.orientation & 0x3F);
        EXPECT_EQ(cell_word_color(w), c.color & 0x1FFF);
        // Reads the stored bits directly, because cell_word_fill would turn a stored 0 into 255
        // and hide it.
        EXPECT_EQ(w >> 51 & 0xFF, c.fill);
        EXPECT_EQ(cell_word_phase(w), c.phase & 3);
        // cell_word_make takes no multiblock argument, so the flag starts clear and has to be set
        // on its own.
        EXPECT_FALSE(cell_word_multiblock(w));
        EXPECT_EQ(w & CELL_WORD_ZERO_MASK, 0u);
        // Changing other fields of a built word keeps the reserved bits.
        EXPECT_EQ(cell_word_reserved(cell_word_with_multiblock(cell_word_with_fill(w, 1), true)), 255);
    }
    // The empty cell is the one word without them.
    EXPECT_EQ(cell_word_reserved(0), 0);
    EXPECT_EQ(cell_word_block(0), 0);
}

TEST(CellWord, FillZeroReadsAsFull) {
    const cell_word_t zero = cell_word_make(5, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t full = cell_word_make(5, 0, 0, 0, 255, CELL_PHASE_SOLID);
    EXPECT_EQ(cell_word_fill(zero), 255);
    EXPECT_EQ(cell_word_fill(full), 255);
    // Just the stored 0 is special; a fill of 1 is read as it stands.
    EXPECT_EQ(cell_word_fill(cell_word_with_fill(zero, 1)), 1);
    EXPECT_EQ(cell_word_fill(cell_word_with_fill(zero, 16)), 16);
    EXPECT_EQ(cell_word_fill(cell_word_with_fill(zero, 254)), 254);
    // The word stores what it was given; only the reading treats 0 as full.
    EXPECT_NE(zero, full);
}

TEST(CellWord, ColourIsOneThirteenBitValueWithItsPresentBit) {
    // #f80: red 15, green 8, blue 0, present.
    const uint16_t orange = cell_color_pack(15, 8, 0);
    // Red takes the lowest four bits, then green, then blue, with the present bit on top: 15 + (8
    // << 4) + (0 << 8) + (1 << 12) = 0x108F.
    EXPECT_EQ(orange, 0x108F);
    // Each channel keeps its low four bits, and 0xFF, 0x1F and 0x2F all end in 0xF.
    EXPECT_EQ(cell_color_pack(0xFF, 0x1F, 0x2F), cell_color_pack(15, 15, 15));
    EXPECT_EQ(cell_color_red(orange), 15);
    EXPECT_EQ(cell_color_green(orange), 8);
    EXPECT_EQ(cell_color_blue(orange), 0);

    const cell_word_t w = cell_word_with_color(0, orange);
    EXPECT_EQ(w >> 30 & 0xF, 15u); // red, bits 30-33
    EXPECT_EQ(w >> 34 & 0xF, 8u);  // green, bits 34-37
    EXPECT_EQ(w >> 38 & 0xF, 0u);  // blue, bits 38-41
    EXPECT_EQ(w >> 42 & 0x1, 1u);  // present, bit 42
    EXPECT_TRUE(cell_word_color_present(w));
    EXPECT_EQ(cell_word_color(w), orange);

    // A tint without the present bit leaves the cell untinted but keeps the bits.
    const cell_word_t untinted = cell_word_with_color(w, orange & 0x0FFF);
    EXPECT_FALSE(cell_word_color_present(untinted));
    // Clearing bit 12 of 0x108F leaves 0x08F, which still holds red 15 and green 8.
    EXPECT_EQ(cell_word_color(untinted), 0x08F);
    // Switching the flag by itself gives the very same word as writing the colour without it, and
    // switching it back restores the tint.
    EXPECT_EQ(cell_word_with_color_present(w, false), untinted);
    EXPECT_EQ(cell_word_with_color_present(untinted, true), w);
    // Colour 0 is "no colour".
    EXPECT_EQ(cell_word_color(cell_word_with_color(w, 0)), 0);
}

TEST(CellWord, UnshapedOrientationIsAxisAndSpin) {
    // Axis takes the lower two bits and spin the two above. The highest pair, axis 2 with spin 3,
    // packs to 2 + (3 << 2) = 14, which stays below 16.
    for (uint8_t axis = 0; axis < 3; ++axis) {
        for (uint8_t spin = 0; spin < 4; ++spin) {
            const uint8_t o = cell_axis_spin_pack(axis, spin);
            EXPECT_LT(o, 16) << "bits 28-29 stay zero";
            const cell_word_t w = cell_word_make(1, 0, o, 0, 0, 0);
            EXPECT_EQ(cell_word_axis(w), axis);
            EXPECT_EQ(cell_word_spin(w), spin);
            EXPECT_EQ(w >> 24 & 0x3, axis);
            EXPECT_EQ(w >> 26 & 0x3, spin);
        }
    }
    // A shaped cell's orientation uses the whole 0..23 range of the field.
    const cell_word_t shaped = cell_word_make(1, 9, 23, 0, 0, 0);
    // 23 needs the fifth bit of the field (16 + 7), which the axis and spin accessors do not read,
    // so a shaped cell is read through the whole orientation.
    EXPECT_EQ(cell_word_orientation(shaped), 23);
    EXPECT_EQ(cell_word_shape(shaped), 9);
}

// ---- addressing ---------------------------------------------------------------------------------------------

TEST(CellAddress, ChunkIsTheFloorOfTheCoordinateOver64) {
    struct Case {
        int32_t coord, chunk, local;
    };
    // Negative rows show the floor: -65 is -2 × 64 + 63, where division towards zero would give
    // chunk -1. The last two rows are the ends of the coordinate range.
    const Case cases[] = {
        {0, 0, 0},
        {63, 0, 63},
        {64, 1, 0},
        {-1, -1, 63},
        {-64, -1, 0},
        {-65, -2, 63},
        {-128, -2, 0},
        {1000, 15, 40},
        {INT32_MAX, 33554431, 63},
        {INT32_MIN, -33554432, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.coord);
        // Each coordinate is tried on each axis while the other two stay at 7, inside chunk 0, so
        // a mix-up of axes shows up as a wrong position.
        for (int axis = 0; axis < 3; ++axis) {
            int32_t xyz[3] = {7, 7, 7};
            xyz[axis] = c.coord;
            const chunk_pos_t p = chunk_pos_from_cell(xyz[0], xyz[1], xyz[2]);
            const int32_t got[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(got[a], a == axis ? c.chunk : 0) << "axis " << a;
            }
        }
        EXPECT_EQ(cell_local_coord(c.coord), c.local);
        // World coordinate = 64 * chunk + local.
        EXPECT_EQ(int64_t{c.chunk} * 64 + c.local, c.coord);
    }
}

TEST(CellAddress, ChunkPositionsCompareAsBytes) {
    const chunk_pos_t a = chunk_pos_from_cell(-1, 64, -64);
    const chunk_pos_t b{-1, 1, -1};
    // Holds the same numbers as b with y and z exchanged, so the comparison has to respect their
    // order.
    const chunk_pos_t c{-1, -1, 1};
    EXPECT_TRUE(chunk_pos_equal(&a, &b));
    EXPECT_FALSE(chunk_pos_equal(&a, &c));
}

TEST(CellAddress, CellIndexAndBrickOfKnownCells) {
    struct Case {
        int32_t lx, ly, lz;
        uint32_t index, brick;
    };
    // The index is lx + 64 × lz + 4096 × ly, so 1, 2, 3 gives 1 + 192 + 8192 = 8385. Bricks are 16
    // cells wide and follow the same axis order, four to a side: 17, 33, 50 lies in brick 1 + 4 ×
    // 3 + 16 × 2 = 45.
    const Case cases[] = {
        {0, 0, 0, 0, 0},       {1, 2, 3, 8385, 0},       {63, 0, 0, 63, 3},        {0, 0, 1, 64, 0},
        {0, 1, 0, 4096, 0},    {15, 15, 15, 62415, 0},   {16, 0, 0, 16, 1},        {0, 0, 16, 1024, 4},
        {0, 16, 0, 65536, 16}, {63, 63, 63, 262143, 63}, {17, 33, 50, 138385, 45},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lx << "," << c.ly << "," << c.lz);
        EXPECT_EQ(cell_index_from_local(c.lx, c.ly, c.lz), c.index);
        EXPECT_EQ(cell_brick_from_local(c.lx, c.ly, c.lz), c.brick);
        EXPECT_EQ(cell_brick_from_index(c.index), c.brick);
        // The 64 bricks of a chunk fit one 64-bit mask, with one bit for each.
        EXPECT_EQ(cell_brick_bit(c.index), uint64_t{1} << c.brick);
        // A world cell in any chunk maps to the same index.
        EXPECT_EQ(cell_index_from_world(c.lx - 128, c.ly + 64 * 5, c.lz - 64), c.index);
    }
}

TEST(CellAddress, IndexAndLocalCoordinatesAreOneToOne) {
    // Marks the indices already given out. With 64 × 64 × 64 cells, no repeats and every index in
    // range, each index is used exactly once.
    std::vector<bool> seen(CHUNK_CELL_COUNT, false);
    std::vector<uint32_t> per_brick(CHUNK_BRICK_COUNT, 0);
    for (int32_t ly = 0; ly < 64; ++ly) {
        for (int32_t lz = 0; lz < 64; ++lz) {
            for (int32_t lx = 0; lx < 64; ++lx) {
                const uint32_t i = cell_index_from_local(lx, ly, lz);
                // Checked before seen is touched, so a bad index ends the test and does not reach
                // past the vector.
                ASSERT_TRUE(cell_index_valid(i));
                ASSERT_FALSE(seen[i]);
                seen[i] = true;
                // -1 is no local coordinate, so an output that is left unwritten fails the
                // comparisons.
                int32_t x = -1, y = -1, z = -1;
                ASSERT_TRUE(cell_index_to_local(i, &x, &y, &z));
                ASSERT_EQ(x, lx);
                ASSERT_EQ(y, ly);
                ASSERT_EQ(z, lz);
                const uint32_t brick = cell_brick_from_local(lx, ly, lz);
                ASSERT_EQ(cell_brick_from_index(i), brick);
                ++per_brick[brick];
            }
        }
    }
    for (uint32_t b = 0; b < CHUNK_BRICK_COUNT; ++b) {
        // 16 × 16 × 16 cells make up a brick.
        EXPECT_EQ(per_brick[b], 4096u) << "brick " << b;
    }
}

TEST(CellAddress, IndicesAbove262143AreAbsent) {
    EXPECT_TRUE(cell_index_valid(262143));
    // Covers the first two indices past the end, one with just the top bit set, and the marker for
    // no cell, which has to count as invalid too.
    for (uint32_t bad : {262144u, 262145u, 0x80000000u, CELL_INDEX_NONE}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cell_index_valid(bad));
        EXPECT_EQ(cell_brick_from_index(bad), CELL_BRICK_NONE);
        // An empty mask, which no valid index gives, so ORing it into a set of bricks adds
        // nothing.
        EXPECT_EQ(cell_brick_bit(bad), 0u);
        int32_t x = 5, y = 6, z = 7;
        EXPECT_FALSE(cell_index_to_local(bad, &x, &y, &z));
        // A failed conversion leaves the caller's variables as they were.
        EXPECT_EQ(x, 5);
        EXPECT_EQ(y, 6);
        EXPECT_EQ(z, 7);
    }
    // Local coordinates outside 0..63 name no cell.
    const int32_t bad_locals[][3] = {{64, 0, 0}, {0, 64, 0}, {0, 0, 64}, {-1, 0, 0}, {0, -1, 0}, {0, 0, INT32_MIN}};
    for (const auto &l : bad_locals) {
        // Without the range check a local x of 64 would come out as index 64, which is the cell 0,
        // 0, 1.
        EXPECT_EQ(cell_index_from_local(l[0], l[1], l[2]), CELL_INDEX_NONE);
        EXPECT_EQ(cell_brick_from_local(l[0], l[1], l[2]), CELL_BRICK_NONE);
    }
}

// ---- descriptors --------------------------------------------------------------------------------------------

cell_desc_t make_desc(cell_word_t word, uint8_t count, uint8_t garbage) {
    cell_desc_t d;
    // Fills the whole struct, so that the strata past the count, and any padding, hold the chosen
    // byte instead of chance values.
    std::memset(&d, garbage, sizeof d);
    d.word = word;
    d.strata_count = count;
    // Writes no further than the array even if count is larger, while strata_count keeps the count
    // as given.
    for (uint8_t i = 0; i < count && i < CELL_STRATA_MAX; ++i) {
        // The strata differ from each other: the third one, i = 2, has block 102 and top 48. The
        // highest top, at i = 14, is 240 and still fits its byte.
        d.strata[i] =
            cell_stratum_t{static_cast<uint16_t>(100 + i), static_cast<uint8_t>(16 * (i + 1)), CELL_PHASE_SOLID};
    }
    return d;
}

TEST(CellDesc, EqualityLooksOnlyAtTheCountedStrata) {
    const cell_word_t sand = cell_word_make(12, 0, 0, 0, 32, CELL_PHASE_SOLID);
    const cell_desc_t base = make_desc(sand, 3, 0x00);

    struct Case {
        const char *name;
        cell_desc_t other;
        bool equal;
    };
    // A copy of base with one change applied.
    auto edited = [&base](void (*edit)(cell_desc_t &)) {
        cell_desc_t d = base;
        edit(d);
        return d;
    };
    // The edits sit on both sides of the count of three: strata[2] is the last one that matters
    // and strata[3] the first that does not. The XOR with 1 is sure to change the value.
    const Case cases[] = {
        {"same content, different leftovers", make_desc(sand, 3, 0xEE), true},
        {"different word", make_desc(cell_word_with_fill(sand, 48), 3, 0x00), false},
        {"different count", make_desc(sand, 2, 0x00), false},
        {"stratum block differs", edited([](cell_desc_t &d) { d.strata[2].block ^= 1; }), false},
        {"stratum top differs", edited([](cell_desc_t &d) { d.strata[2].top ^= 1; }), false},
        {"stratum phase differs", edited([](cell_desc_t &d) { d.strata[2].phase ^= 1; }), false},
        {"stratum past the count differs", edited([](cell_desc_t &d) {
             d.strata[3] = cell_stratum_t{999, 255, CELL_PHASE_LIQUID};
         }),
         true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cell_desc_equal(&base, &c.other), c.equal) << c.name;
        // Equality has to hold in both directions, so each pair is compared again with its sides
        // exchanged.
        EXPECT_EQ(cell_desc_equal(&c.other, &base), c.equal) << c.name << " (swapped)";
    }

    // With no strata only the words count.
    const cell_desc_t a = make_desc(sand, 0, 0x11);
    const cell_desc_t b = make_desc(sand, 0, 0x77);
    EXPECT_TRUE(cell_desc_equal(&a, &b));
    // Two null pointers are equal, and null differs from any descriptor on either side.
    EXPECT_TRUE(cell_desc_equal(nullptr, nullptr));
    EXPECT_FALSE(cell_desc_equal(&a, nullptr));
    EXPECT_FALSE(cell_desc_equal(nullptr, &a));
}

TEST(CellDesc, ADamagedCountComparesNoMoreThanFifteenStrata) {
    // Heap copies so that a read past the strata array shows up under the address sanitizer.
    auto a = std::make_unique<cell_desc_t>(make_desc(1, 15, 0));
    auto b = std::make_unique<cell_desc_t>(make_desc(1, 15, 0));
    // Set after both were built, so the fifteen real strata match and just the count is out of
    // range.
    a->strata_count = b->strata_count = 200;
    EXPECT_TRUE(cell_desc_equal(a.get(), b.get()));
    // Alters the last stratum of the array: the comparison must stop at fifteen but still has to
    // look at all of them.
    b->strata[14].top ^= 1;
    EXPECT_FALSE(cell_desc_equal(a.get(), b.get()));
}

} // namespace
