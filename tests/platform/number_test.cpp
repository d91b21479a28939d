// Floor division: the grids of chunks, regions and climate cells extend below zero.
#include "engine/platform/number.h"

#include <gtest/gtest.h>

namespace {

// Truncating division differs from flooring when the signs differ and a remainder is left: -65 /
// 64 truncates to -1 but must give -2, and 7 / -2 is -3.5, so -4.
TEST(Number, FloorDivisionRoundsTowardNegativeInfinity) {
    const struct {
        int64_t value;
        int64_t divisor;
        int64_t quotient;
    } cases[] = {
        {0, 64, 0},
        {63, 64, 0},
        {64, 64, 1},
        {-1, 64, -1},
        {-64, 64, -1},
        {-65, 64, -2},
        {7, -2, -4},
        {-7, -2, 3},
        {-8, -2, 4},
        {-2147483648, 64, -33554432},
        {-2147483647 - int64_t{1} - 1, 64, -33554433},
        {INT64_MIN, 4, INT64_MIN / 4},
        {INT64_MIN + 1, 4, INT64_MIN / 4},
    };
    for (const auto &c : cases) {
        // The operands are printed because all rows fail on this line.
        EXPECT_EQ(number_floor_div(c.value, c.divisor), c.quotient) << c.value << " / " << c.divisor;
    }
}

} // namespace
