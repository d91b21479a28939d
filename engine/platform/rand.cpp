#include "engine/platform/rand.h"

uint64_t rand_splitmix64_mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t rand_next_u64(uint64_t *state) {
    *state += RAND_SPLITMIX64_INCREMENT;
    return rand_splitmix64_mix(*state);
}

float rand_next_float(uint64_t *state) {
    return static_cast<float>(rand_next_u64(state) >> 40) * (1.0f / 16777216.0f);
}

uint32_t rand_range_u32(uint64_t *state, uint32_t lo, uint32_t hi) {
    if (lo >= hi) {
        return lo;
    }
    uint32_t size = hi - lo + 1u;
    uint64_t next = rand_next_u64(state);
    if (size == 0) {
        // [0, 0xFFFFFFFF]: every 32-bit value is in range.
        return static_cast<uint32_t>(next);
    }
    return lo + static_cast<uint32_t>(next % size);
}

int32_t rand_range_i32(uint64_t *state, int32_t lo, int32_t hi) {
    if (lo >= hi) {
        return lo;
    }
    uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(hi) - static_cast<int64_t>(lo)) + 1u;
    uint64_t offset = rand_next_u64(state) % size;
    return static_cast<int32_t>(static_cast<int64_t>(lo) + static_cast<int64_t>(offset));
}
