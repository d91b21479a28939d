// Stand-in for world generation's worldgen_column_noise, which the climate map samples. It is the only
// definition of that function in the test programs for now (every test executable links the fakes);
// delete this file and its header when world generation lands with the real generator.
#include "fakes/fake_worldgen.h"

#include "engine/platform/rand.h"

#include <atomic>
#include <cmath>

struct worldgen_t {
    uint64_t seed;
    fake_worldgen_noise_fn fn;
    void *user;
    mutable std::atomic<uint64_t> samples;
};

worldgen_t *fake_worldgen_create(uint64_t seed) {
    worldgen_t *worldgen = new worldgen_t;
    worldgen->seed = seed;
    worldgen->fn = nullptr;
    worldgen->user = nullptr;
    worldgen->samples = 0;
    return worldgen;
}

worldgen_t *fake_worldgen_create_fn(fake_worldgen_noise_fn fn, void *user) {
    worldgen_t *worldgen = fake_worldgen_create(0);
    worldgen->fn = fn;
    worldgen->user = user;
    return worldgen;
}

void fake_worldgen_destroy(worldgen_t *worldgen) {
    delete worldgen;
}

uint64_t fake_worldgen_samples(const worldgen_t *worldgen) {
    return worldgen ? worldgen->samples.load() : 0;
}

void worldgen_column_noise(const worldgen_t *worldgen, double x, double z, double out[4]) {
    if (!worldgen) {
        out[0] = out[1] = out[2] = out[3] = 0.0;
        return;
    }
    worldgen->samples.fetch_add(1);
    if (worldgen->fn) {
        worldgen->fn(worldgen->user, x, z, out);
        return;
    }
    const uint64_t column = (static_cast<uint64_t>(static_cast<int64_t>(std::floor(x))) * 0xc2b2ae3d27d4eb4full) ^
                            (static_cast<uint64_t>(static_cast<int64_t>(std::floor(z))) * 0x165667b19e3779f9ull);
    for (uint64_t c = 0; c < 4; ++c) {
        const uint64_t h = rand_splitmix64_mix(worldgen->seed ^ column ^ ((c + 1) * RAND_SPLITMIX64_INCREMENT));
        out[c] = static_cast<double>(h >> 11) * 0x1.0p-52 - 1.0;
    }
}
