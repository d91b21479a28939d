// Test double for the world generator's climate noise: the only definition of worldgen_column_noise in the
// test programs until world generation provides the real one, at which point this double must be deleted.
//
// A fake generator either hashes (seed, floor(x), floor(z), channel) into values in −1..1, or hands every
// sample to a function of the test. It counts its samples.
#pragma once

#include "world/worldgen.h"

#include <cstdint>

// Writes the four channels for the column (x, z); must be safe to call from several threads at once.
typedef void (*fake_worldgen_noise_fn)(void *user, double x, double z, double out[4]);

// A generator whose channels are a deterministic hash of the seed and the column.
worldgen_t *fake_worldgen_create(uint64_t seed);
// A generator that asks fn for every sample.
worldgen_t *fake_worldgen_create_fn(fake_worldgen_noise_fn fn, void *user);
// Null is ignored.
void fake_worldgen_destroy(worldgen_t *worldgen);
// Samples taken from the generator so far.
uint64_t fake_worldgen_samples(const worldgen_t *worldgen);
