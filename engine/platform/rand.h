// SplitMix64 random numbers on a state owned by the caller.
//
// Every draw advances the caller's u64 state, so a sequence depends only on its seed: world
// generation, the climate and the physics keep their own states. A state must be used by one
// thread at a time.
#pragma once

#include <cstdint>

// The SplitMix64 increment; one draw adds it to the state.
constexpr uint64_t RAND_SPLITMIX64_INCREMENT = 0x9E3779B97F4A7C15ull;

// The SplitMix64 output for a state that has already been advanced (no state change).
uint64_t rand_splitmix64_mix(uint64_t z);

// Advances the state and returns the next 64-bit value.
uint64_t rand_next_u64(uint64_t *state);
// A float in [0, 1): the top 24 bits of the next value times 2^-24.
float rand_next_float(uint64_t *state);
// A value in [lo, hi]: lo + next % (hi - lo + 1). When lo >= hi returns lo without advancing the
// state. For the full range [0, 0xFFFFFFFF], whose size does not fit in 32 bits, the low 32 bits
// of the next value.
uint32_t rand_range_u32(uint64_t *state, uint32_t lo, uint32_t hi);
// A value in [lo, hi]: lo + next % (hi - lo + 1), the range size computed in 64 bits. When lo >= hi
// returns lo without advancing the state.
int32_t rand_range_i32(uint64_t *state, int32_t lo, int32_t hi);
