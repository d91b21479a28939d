// The packed cell index: every kernel set this processor runs (scalar, SSSE3, AVX2) writes and reads the same bytes
// as a bit-by-bit model of the layout, on every width, for healthy and damaged indices alike. Packed buffers are
// sized exactly, so a kernel that reads or writes past them trips the address sanitizer.
#include "chunk_fixture.h"

#include "world/chunk_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Index = std::vector<uint16_t>;
using Packed = std::vector<uint8_t>;

// Cell i holds bits i * bits .. i * bits + bits - 1 of the stream, least significant first. Values that are not
// below the palette count, or do not fit the width, are written as 0.
Packed model_pack(const Index &index, uint32_t palette_count, uint32_t bits) {
    Packed out(bits * (CHUNK_CELL_COUNT / 8), 0);
    for (uint32_t i = 0; i < CHUNK_CELL_COUNT; ++i) {
        uint32_t value = index[i];
        if (value >= palette_count || (bits < 16 && value >= (1u << bits))) {
            value = 0;
        }
        for (uint32_t b = 0; b < bits; ++b) {
            uint64_t at = uint64_t{i} * bits + b;
            out[at / 8] |= static_cast<uint8_t>(((value >> b) & 1u) << (at % 8));
        }
    }
    return out;
}

Index model_unpack(const Packed &in, uint32_t palette_count, uint32_t bits, uint32_t *repaired) {
    Index out(CHUNK_CELL_COUNT);
    *repaired = 0;
    for (uint32_t i = 0; i < CHUNK_CELL_COUNT; ++i) {
        uint32_t value = 0;
        for (uint32_t b = 0; b < bits; ++b) {
            uint64_t at = uint64_t{i} * bits + b;
            value |= static_cast<uint32_t>((in[at / 8] >> (at % 8)) & 1u) << b;
        }
        if (value >= palette_count) {
            value = 0;
            ++*repaired;
        }
        out[i] = static_cast<uint16_t>(value);
    }
    return out;
}

const char *isa_name(chunk_index_isa_t isa) {
    return isa == CHUNK_INDEX_AVX2 ? "avx2" : (isa == CHUNK_INDEX_SSSE3 ? "ssse3" : "scalar");
}

// Runs body once per kernel set the processor supports, then goes back to the best.
template <typename Body> void for_each_isa(Body body) {
    for (chunk_index_isa_t isa : {CHUNK_INDEX_SCALAR, CHUNK_INDEX_SSSE3, CHUNK_INDEX_AVX2}) {
        if (chunk_index_isa_set(isa) != isa) {
            continue; // not on this processor
        }
        SCOPED_TRACE(isa_name(isa));
        body(isa);
    }
    chunk_index_isa_set(chunk_index_isa_best());
}

// The palette counts worth trying at a width: the smallest that needs it, a middle one and the one that fills it.
std::vector<uint32_t> palettes_for(uint32_t bits) {
    if (bits == 1) {
        return {2};
    }
    uint32_t full = bits == 16 ? 65535 : 1u << bits;
    return {(1u << (bits - 1)) + 1, ((1u << (bits - 1)) + full) / 2, full};
}

Index random_index(SplitMix64 &rng, uint32_t below) {
    Index index(CHUNK_CELL_COUNT);
    for (uint16_t &v : index) {
        v = static_cast<uint16_t>(rng.below(below));
    }
    return index;
}

TEST(ChunkIndex, TheWriterPicksTheNarrowestWidth) {
    const struct {
        uint32_t palette;
        uint32_t bits;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {256, 8}, {257, 9}, {32768, 15}, {32769, 16}, {65535, 16}};
    for (const auto &c : cases) {
        EXPECT_EQ(chunk_index_bits(c.palette), c.bits) << c.palette;
    }
}

TEST(ChunkIndex, EveryKernelSetPacksAndUnpacksEveryWidthLikeTheModel) {
    SplitMix64 rng(0xB175);
    EXPECT_GE(chunk_index_isa_best(), CHUNK_INDEX_SCALAR);
    for (uint32_t bits = 1; bits <= 16; ++bits) {
        for (uint32_t palette : palettes_for(bits)) {
            SCOPED_TRACE(testing::Message() << bits << " bits, palette " << palette);
            Index index = random_index(rng, palette);
            Packed expected = model_pack(index, palette, bits);
            for_each_isa([&](chunk_index_isa_t) {
                Packed packed(expected.size(), 0xA5);
                chunk_index_pack(index.data(), palette, bits, packed.data());
                EXPECT_EQ(packed, expected);
                Index back(CHUNK_CELL_COUNT, 0xFFFF);
                EXPECT_EQ(chunk_index_unpack(expected.data(), palette, bits, back.data()), 0u);
                EXPECT_EQ(back, index);
            });
        }
    }
}

// Packed bytes from outside: every value of the width occurs, most of them past a small palette. A kernel must
// repair exactly the cells the model repairs, count them alike, and find lone damaged cells wherever they are:
// at the start, at the last cell the vector loops see, in the scalar tail.
TEST(ChunkIndex, DamagedPackedIndicesAreRepairedAlikeOnEverySet) {
    SplitMix64 rng(0xDA11);
    for (uint32_t bits = 1; bits <= 16; ++bits) {
        uint32_t small_palette = bits == 1 ? 1 : (1u << (bits - 1)) + 1;
        Packed noise(bits * (CHUNK_CELL_COUNT / 8));
        for (uint8_t &b : noise) {
            b = static_cast<uint8_t>(rng.next());
        }
        std::vector<Packed> inputs = {noise};
        Index healthy = random_index(rng, small_palette);
        uint32_t wide = bits == 16 ? 65535 : (1u << bits) - 1; // the largest value of the width
        for (uint32_t cell : {0u, CHUNK_CELL_COUNT - 129, CHUNK_CELL_COUNT - 128, CHUNK_CELL_COUNT - 1}) {
            Packed lone = model_pack(healthy, small_palette, bits);
            for (uint32_t b = 0; b < bits; ++b) {
                if ((wide >> b) & 1u) {
                    uint64_t at = uint64_t{cell} * bits + b;
                    lone[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
                }
            }
            inputs.push_back(lone);
        }
        for (size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE(testing::Message() << bits << " bits, input " << k);
            uint32_t expected_repairs = 0;
            Index expected = model_unpack(inputs[k], small_palette, bits, &expected_repairs);
            if (k > 0) {
                EXPECT_EQ(expected_repairs, small_palette <= wide ? 1u : 0u);
            }
            for_each_isa([&](chunk_index_isa_t) {
                Index back(CHUNK_CELL_COUNT, 0xFFFF);
                EXPECT_EQ(chunk_index_unpack(inputs[k].data(), small_palette, bits, back.data()), expected_repairs);
                EXPECT_EQ(back, expected);
            });
        }
    }
}

// An index in memory holding values past its palette (or past the width) packs them as entry 0 on every set.
TEST(ChunkIndex, DamagedIndicesInMemoryPackAsTheFirstEntry) {
    SplitMix64 rng(0x9ACC);
    for (uint32_t bits = 1; bits <= 16; ++bits) {
        uint32_t palette = palettes_for(bits).front();
        Index index = random_index(rng, palette);
        const uint32_t cells[] = {0, 4097, CHUNK_CELL_COUNT - 129, CHUNK_CELL_COUNT - 1};
        const uint16_t values[] = {static_cast<uint16_t>(palette), 0xFFFF, static_cast<uint16_t>(palette + 7), 0x8000};
        for (uint32_t k = 0; k < 4; ++k) {
            index[cells[k]] = values[k];
        }
        Packed expected = model_pack(index, palette, bits);
        SCOPED_TRACE(testing::Message() << bits << " bits");
        for_each_isa([&](chunk_index_isa_t) {
            Packed packed(expected.size(), 0x5A);
            chunk_index_pack(index.data(), palette, bits, packed.data());
            EXPECT_EQ(packed, expected);
        });
    }
}

} // namespace
