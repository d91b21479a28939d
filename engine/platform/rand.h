// SplitMix64 random numbers on a state owned by the caller.
//
// Every draw advances the caller's u64 state, so a sequence depends only on its seed: world
// generation, the climate and the physics keep their own states. A state must be used by one
// thread at a time.
#pragma once

#include <cstdint>

// The SplitMix64 increment; one draw adds it to the state.
constexpr uint64_t RAND_SPLITMIX64_INCREMENT = 0x9E3779B97F4A7C15ull;

// The draws are defined here, inline: the physics draws several values per cell it picks, and a caller's constant
// range then needs no division.

// The SplitMix64 output for a state that has already been advanced (no state change).
inline uint64_t rand_splitmix64_mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Advances the state and returns the next 64-bit value.
inline uint64_t rand_next_u64(uint64_t *state) {
    *state += RAND_SPLITMIX64_INCREMENT;
    return rand_splitmix64_mix(*state);
}

// A float in [0, 1): the top 24 bits of the next value times 2^-24.
inline float rand_next_float(uint64_t *state) {
    return static_cast<float>(rand_next_u64(state) >> 40) * (1.0f / 16777216.0f);
}

// A value in [lo, hi]: lo + next % (hi - lo + 1). When lo >= hi returns lo without advancing the
// state. For the full range [0, 0xFFFFFFFF], whose size does not fit in 32 bits, the low 32 bits
// of the next value.
uint32_t rand_range_u32(uint64_t *state, uint32_t lo, uint32_t hi);

// A value in [lo, hi]: lo + next % (hi - lo + 1), the range size computed in 64 bits. When lo >= hi
// returns lo without advancing the state.
inline int32_t rand_range_i32(uint64_t *state, int32_t lo, int32_t hi) {
    if (lo >= hi) {
        return lo;
    }
    const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(hi) - static_cast<int64_t>(lo)) + 1u;
    const uint64_t offset = rand_next_u64(state) % size;
    return static_cast<int32_t>(static_cast<int64_t>(lo) + static_cast<int64_t>(offset));
}
