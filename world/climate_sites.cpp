// The jittered-grid site search shared by the climate map (climate sites) and the climate state (weather
// blobs). Kept apart from the map so that the climate state does not pull in the map and its noise source.
#include "world/climate_internal.h"

#include "engine/platform/rand.h"

namespace {

uint64_t _bits(int64_t value) {
    return static_cast<uint64_t>(value);
}

// Squared distance in 128 bits: grid sizes come from content and may be large.
__int128 _distance2(int64_t ax, int64_t az, int64_t bx, int64_t bz) {
    const __int128 dx = static_cast<__int128>(ax) - bx;
    const __int128 dz = static_cast<__int128>(az) - bz;
    return dx * dx + dz * dz;
}

} // namespace

_climate_site_t _climate_grid_site(uint64_t seed, int64_t r, int64_t grid_x, int64_t grid_z) {
    uint64_t state = seed ^ (_bits(grid_z) * _CLIMATE_K_Z) ^ (_bits(grid_x) * _CLIMATE_K_X);
    const uint32_t top = static_cast<uint32_t>(r - 1);
    const uint32_t ox = rand_range_u32(&state, 0, top);
    const uint32_t oz = rand_range_u32(&state, 0, top);
    return {grid_x * r + ox, grid_z * r + oz, grid_x, grid_z};
}

_climate_site_t _climate_worley_site(uint64_t seed, int64_t r, int64_t x, int64_t z) {
    const int64_t gx0 = number_floor_div(x, r);
    const int64_t gz0 = number_floor_div(z, r);
    _climate_site_t best{};
    __int128 best_distance = 0;
    bool have = false;
    for (int64_t gz = gz0 - 1; gz <= gz0 + 1; ++gz) {
        for (int64_t gx = gx0 - 1; gx <= gx0 + 1; ++gx) {
            const _climate_site_t site = _climate_grid_site(seed, r, gx, gz);
            const __int128 distance = _distance2(site.x, site.z, x, z);
            if (!have || distance < best_distance) {
                best = site;
                best_distance = distance;
                have = true;
            }
        }
    }
    return best;
}
