// Shared between the climate map and the climate state: hash constants and the jittered-grid site search.
#pragma once

#include "engine/platform/number.h"

#include <cstdint>

constexpr uint64_t _CLIMATE_K_X = 0xc2b2ae3d27d4eb4full; // per x cell
constexpr uint64_t _CLIMATE_K_Z = 0x165667b19e3779f9ull; // per z cell
constexpr uint64_t _CLIMATE_K_G = 0x9e3779b97f4a7c15ull; // per candidate or per index

// A site of a jittered grid: its position and the grid square it was drawn for.
struct _climate_site_t {
    int64_t x;
    int64_t z;
    int64_t grid_x;
    int64_t grid_z;
};

// The site of square (grid_x, grid_z) of a grid of size r ≥ 1 under seed: two draws from the square's hash.
_climate_site_t _climate_grid_site(uint64_t seed, int64_t r, int64_t grid_x, int64_t grid_z);
// The nearest site to (x, z) among the squares around it (rows, then columns, from −1 to +1); on equal
// squared distance the first in that order.
_climate_site_t _climate_worley_site(uint64_t seed, int64_t r, int64_t x, int64_t z);
