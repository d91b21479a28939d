/*
 * Reduces one 64-bit draw to an inclusive range by modulo.
 */
#include "engine/platform/rand.h"

uint32_t rand_range_u32(uint64_t *state, uint32_t lo, uint32_t hi) {
    if (lo >= hi) {
        return lo;
    }
    // Wraps to 0 for the full range, avoiding % 0.
    uint32_t size = hi - lo + 1u;
    uint64_t next = rand_next_u64(state);
    if (size == 0) {
        // [0, 0xFFFFFFFF]: every 32-bit value is in range.
        return static_cast<uint32_t>(next);
    }
    return lo + static_cast<uint32_t>(next % size);
}
