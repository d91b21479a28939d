// Integer helpers the modules share: floor division for grids that extend below zero (chunks, regions, climate
// cells), where C++ division rounds toward zero. Pure, so safe from any thread.
#pragma once

#include <cstdint>

// The quotient rounded toward negative infinity: -1 / 64 is -1, -64 / 64 is -1, -65 / 64 is -2. The divisor must not
// be 0 (nor -1 with INT64_MIN).
inline int64_t number_floor_div(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}
