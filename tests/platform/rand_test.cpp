/*
 * Pins the random functions to exact outputs, so that a change which alters the sequence for a
 * given state fails here. The caller owns the 64-bit state; a draw adds a fixed step to it, and
 * the float and range forms are checked as derived from that same sequence.
 */
#include "engine/platform/rand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(Rand, SplitMix64SequenceFromZero) {
    uint64_t state = 0;
    EXPECT_EQ(rand_next_u64(&state), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(state, 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(rand_next_u64(&state), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(rand_next_u64(&state), 0x06C45D188009454Full);
    EXPECT_EQ(rand_next_u64(&state), 0xF88BB8A8724C81ECull);
    // Four draws add the step four times; the product wraps modulo 2^64 just as the state does.
    EXPECT_EQ(state, 4 * 0x9E3779B97F4A7C15ull);
}

TEST(Rand, FloatIsTopTwentyFourBitsAndBelowOne) {
    uint64_t state = 0;
    // The first draw's top 24 bits over 2^24, about 0.883.
    EXPECT_EQ(rand_next_float(&state), static_cast<float>(0xE220A8) / 16777216.0f);
    EXPECT_EQ(state, 0x9E3779B97F4A7C15ull);

    state = 12345;
    for (int i = 0; i < 10000; ++i) {
        float f = rand_next_float(&state);
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
    }
    // The largest possible draw, 24 one-bits, still lies below 1.
    EXPECT_LT(static_cast<float>(0xFFFFFF) * (1.0f / 16777216.0f), 1.0f);
}

TEST(Rand, EmptyOrInvertedRangeReturnsLoWithoutAdvancing) {
    uint64_t state = 99;
    EXPECT_EQ(rand_range_i32(&state, 7, 7), 7);
    EXPECT_EQ(rand_range_i32(&state, 9, -3), 9);
    EXPECT_EQ(rand_range_u32(&state, 7, 7), 7u);
    EXPECT_EQ(rand_range_u32(&state, 10, 2), 10u);
    // No draw was used up by the four calls above.
    EXPECT_EQ(state, 99u);
}

TEST(Rand, RangeIsLoPlusNextModuloSize) {
    uint64_t state = 0;
    // Ten values, both ends included: the remainder is 5, so the result is 105.
    EXPECT_EQ(rand_range_u32(&state, 100, 109), 100u + static_cast<uint32_t>(0xE220A8397B1DCDAFull % 10));
    // Eleven values: the remainder is 10, so this draw lands on the upper bound 5.
    EXPECT_EQ(rand_range_i32(&state, -5, 5), -5 + static_cast<int32_t>(0x6E789E6AA1B965F4ull % 11));
    EXPECT_EQ(state, 2 * 0x9E3779B97F4A7C15ull);

    state = 7;
    for (int i = 0; i < 5000; ++i) {
        uint32_t u = rand_range_u32(&state, 3, 8);
        ASSERT_GE(u, 3u);
        ASSERT_LE(u, 8u);
        int32_t s = rand_range_i32(&state, -4, 2);
        ASSERT_GE(s, -4);
        ASSERT_LE(s, 2);
    }
}

TEST(Rand, FullRangesDoNotOverflow) {
    // The size of [0, 0xFFFFFFFF] wraps to 0 in 32 bits: the draw is the next value's low 32 bits.
    uint64_t state = 0;
    EXPECT_EQ(rand_range_u32(&state, 0, std::numeric_limits<uint32_t>::max()), 0x7B1DCDAFu);
    EXPECT_EQ(state, 0x9E3779B97F4A7C15ull);

    // The signed full range is 2^32 values, which fits in the 64-bit size.
    state = 0;
    int32_t lo = std::numeric_limits<int32_t>::min();
    int32_t hi = std::numeric_limits<int32_t>::max();
    // Added in 64 bits, then narrowed; the sum is negative and fits.
    EXPECT_EQ(rand_range_i32(&state, lo, hi), static_cast<int32_t>(static_cast<int64_t>(lo) + 0x7B1DCDAFll));
}
