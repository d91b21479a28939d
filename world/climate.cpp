// The climate map: climate selection per climate cell, locating a climate, smoothed temperature offsets.
#include "world/climate.h"
#include "world/climate_internal.h"

#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "engine/reclaim.h"

#include <new>

namespace {

// The two salts keep site placement and the rarity draw on different random streams, although both
// mix the same world seed and candidate number. Changing either one moves climates in a world with
// an unchanged seed.
constexpr uint64_t _SITE_SALT = 0x636c696d53697465ull; // "climSite"
constexpr uint64_t _RARE_SALT = 0x636c696d52617265ull; // "climRare"
constexpr uint64_t _MIX = 0xff51afd7ed558ccdull;
constexpr uint64_t _CACHE_SLOT_MASK = CLIMATE_MAP_CACHE_SIZE - 1;
// The low 16 bits of a cache entry hold the climate index plus one, so 0 there means an empty
// slot.
constexpr uint64_t _CACHE_VALUE_MASK = 0xFFFF;
static_assert((CLIMATE_MAP_CACHE_SIZE & _CACHE_SLOT_MASK) == 0, "the cache size must be a power of two");

// Cells around the column's cell that the temperature smoothing reads on each side.
constexpr int32_t _OFFSET_REACH = 3;
constexpr int32_t _CELL_BLOCKS = 64;

// Squared distances are formed in 128 bits: grid radii come from content and may be large.
using _distance_t = __int128;

uint64_t _bits(int64_t value) {
    return static_cast<uint64_t>(value);
}

// Both operands are widened before the subtraction, because the difference of two 64-bit values
// can itself overflow 64 bits.
_distance_t _distance2(int64_t ax, int64_t az, int64_t bx, int64_t bz) {
    const _distance_t dx = static_cast<_distance_t>(ax) - bx;
    const _distance_t dz = static_cast<_distance_t>(az) - bz;
    return dx * dx + dz * dz;
}

// The radius is used as a divisor and as a grid spacing, so anything below 1 becomes 1.
int64_t _radius(const climate_def_t *def) {
    return def->min_cell_radius > 1 ? def->min_cell_radius : 1;
}

// The seed depends on the candidate's position in the dimension's list, not on its climate id, so
// reordering the list moves the sites.
uint64_t _site_seed(const climate_map_t *map, size_t candidate) {
    return map->seed ^ _SITE_SALT ^ (static_cast<uint64_t>(candidate) * _CLIMATE_K_G);
}

// Whether the site is valid for the candidate: the noise at its cell centre lies in every target range
// (bounds included) and its rarity draw passes.
bool _site_valid(const climate_map_t *map, size_t candidate, const climate_def_t *def, const _climate_site_t &site) {
    double noise[CLIMATE_NOISE_COUNT];
    // Sites are in climate cells and noise is sampled in blocks: site 3 is sampled at 3 * 64 + 32
    // = 224, site -1 at -32.
    worldgen_column_noise(map->worldgen, static_cast<double>(site.x) * _CELL_BLOCKS + _CELL_BLOCKS / 2,
                          static_cast<double>(site.z) * _CELL_BLOCKS + _CELL_BLOCKS / 2, noise);
    for (uint32_t c = 0; c < CLIMATE_NOISE_COUNT; ++c) {
        // The negated form also rejects a NaN noise value, which fails both comparisons.
        if (!(noise[c] >= def->noise_min[c] && noise[c] <= def->noise_max[c])) {
            return false;
        }
    }
    if (def->rarity < 1.0f) {
        // The draw is seeded from the site's grid square, not from the queried cell, so cells that
        // share a site pass or fail together.
        uint64_t state = (static_cast<uint64_t>(candidate) * _CLIMATE_K_G) ^ map->seed ^
                         (_bits(site.grid_x) * _CLIMATE_K_X) ^ (_bits(site.grid_z) * _CLIMATE_K_Z) ^ _RARE_SALT;
        return rand_next_float(&state) < def->rarity;
    }
    return true;
}

// Whether candidate number `candidate` claims the cell: its nearest site is valid.
bool _climate_candidate_claims(const climate_map_t *map, size_t candidate, const climate_def_t *def, int64_t x,
                               int64_t z) {
    const _climate_site_t site = _climate_worley_site(_site_seed(map, candidate), _radius(def), x, z);
    return _site_valid(map, candidate, def, site);
}

// The cache key of a cell: a 64-bit mix whose upper 48 bits are the tag.
uint64_t _cache_key(int32_t x, int32_t z) {
    // Both coordinates go through uint32_t; otherwise a negative z would sign-extend over the half
    // that holds x. Cell (1, -1) packs to 0x00000001FFFFFFFF.
    uint64_t k = (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(z);
    k ^= k >> 33;
    k *= _MIX;
    k ^= k >> 33;
    return k;
}

// Averages the temperature offsets of the surrounding cells with the weight (1 - q)^2, where q is
// the squared distance over 4 cells squared. A cell centre one cell away has q = 0.0625 and weighs
// about 0.88. Dividing by the weight sum means that an area of one climate yields that climate's
// own offset.
template <typename Lookup> float _smoothed_offset(Lookup lookup, int32_t x, int32_t z) {
    // Subtracting 0.5 puts cell centres on whole numbers: block 32 becomes 0.0, the centre of cell
    // 0.
    const double px = static_cast<double>(x) / _CELL_BLOCKS - 0.5;
    const double pz = static_cast<double>(z) / _CELL_BLOCKS - 0.5;
    const int32_t cx = static_cast<int32_t>(number_floor_div(x, _CELL_BLOCKS));
    const int32_t cz = static_cast<int32_t>(number_floor_div(z, _CELL_BLOCKS));
    double sum = 0.0;
    double total = 0.0;
    reclaim_read_scope_t read;
    for (int32_t j = cz - _OFFSET_REACH; j <= cz + _OFFSET_REACH; ++j) {
        for (int32_t i = cx - _OFFSET_REACH; i <= cx + _OFFSET_REACH; ++i) {
            const double dx = (i - px) * 0.25;
            const double dz = (j - pz) * 0.25;
            const double q = dx * dx + dz * dz;
            // Seen from a cell's centre, the corner (3, 3) of the scanned square has q = 18 / 16
            // and is skipped. Without this test the squared weight would grow again beyond q = 1.
            if (q >= 1.0) {
                continue;
            }
            const double w = (1.0 - q) * (1.0 - q);
            // The result is dereferenced unchecked, so every id the lookup returns, including 0
            // for no climate, must resolve to a definition.
            sum += climates_def_by_id(lookup(i, j))->temperature_offset * w;
            total += w;
        }
    }
    return total > 0.0 ? static_cast<float>(sum / total) : 0.0f;
}

} // namespace

// Returns null only when the map itself cannot be allocated. A missing dimension or climate list
// gives an empty map. The worldgen pointer is kept, not copied, so it must outlive the map.
climate_map_t *climate_map_create(const dimension_entry_t *dimension, const worldgen_t *worldgen, uint64_t seed) {
    climate_map_t *map = static_cast<climate_map_t *>(mem_calloc(1, sizeof(climate_map_t)));
    if (!map) {
        return nullptr;
    }
    map->worldgen = worldgen;
    map->seed = seed;

    const json_value_t *ambience = dimension ? dimension->ambience : nullptr;
    const json_value_t *climates = nullptr;
    if (ambience && ambience->IsObject()) {
        json_value_t::ConstMemberIterator it = ambience->FindMember("climates");
        climates = it != ambience->MemberEnd() && it->value.IsArray() ? &it->value : nullptr;
    }
    size_t count = 0;
    if (climates) {
        for (const json_value_t &element : climates->GetArray()) {
            count += element.IsString() ? 1 : 0;
        }
    }
    if (count > 0) {
        map->candidates = static_cast<const char **>(mem_alloc(count * sizeof(const char *)));
        // If this allocation fails, candidate_count stays 0 and the map behaves as an empty one.
        if (map->candidates) {
            for (const json_value_t &element : climates->GetArray()) {
                if (element.IsString()) {
                    // Non-string elements take no candidate number. The order kept here feeds the
                    // site seeds and decides ties in climate_map_select.
                    map->candidates[map->candidate_count++] =
                        intern_get_n(element.GetString(), element.GetStringLength());
                }
            }
        }
    }

    void *cache = mem_alloc(CLIMATE_MAP_CACHE_SIZE * sizeof(std::atomic<uint64_t>));
    // The cache is optional: without it climate_map_select computes every answer afresh.
    if (cache) {
        map->cache = static_cast<std::atomic<uint64_t> *>(cache);
        for (size_t i = 0; i < CLIMATE_MAP_CACHE_SIZE; ++i) {
            new (&map->cache[i]) std::atomic<uint64_t>(0);
        }
    }
    logger_log(LOG_DEBUG, "Climate", "Climate map ready: %zu candidate climate(s)", map->candidate_count);
    return map;
}

void climate_map_destroy(climate_map_t *map) {
    if (!map) {
        return;
    }
    mem_free(map->cache);
    mem_free(map->candidates);
    mem_free(map);
}

bool climate_map_empty(const climate_map_t *map) {
    return !map || map->candidate_count == 0;
}

// Returns the climate with the highest selection priority among the candidates that claim the
// cell, or 0 when none does. That 0 is cached too, stored as 1.
uint16_t climate_map_select(climate_map_t *map, int32_t cell_x, int32_t cell_z) {
    if (climate_map_empty(map)) {
        return 0;
    }
    const uint64_t key = _cache_key(cell_x, cell_z);
    const uint64_t tag = key >> 16;
    const uint64_t slot = tag & _CACHE_SLOT_MASK;
    if (map->cache) {
        // Tag and value share one 64-bit word, so relaxed order is enough: a reader sees a whole
        // entry or a different one, and a lost race costs only a recomputation.
        const uint64_t entry = map->cache[slot].load(std::memory_order_relaxed);
        // The non-zero test matters for cell (0, 0), whose key and tag are 0 and would otherwise
        // match an unused slot.
        if ((entry >> 16) == tag && (entry & _CACHE_VALUE_MASK) != 0) {
            return static_cast<uint16_t>((entry & _CACHE_VALUE_MASK) - 1);
        }
    }

    uint16_t best = 0;
    const climate_def_t *best_def = nullptr;
    reclaim_read_scope_t read;
    for (size_t j = 0; j < map->candidate_count; ++j) {
        const uint16_t index = climates_id_get(map->candidates[j]);
        if (index == 0) {
            continue;
        }
        const climate_def_t *def = climates_def_by_id(index);
        // Priority is compared first, so noise is not sampled for a candidate that cannot win. The
        // strict comparison leaves ties to the earlier one in the list.
        if ((!best_def || def->selection_priority > best_def->selection_priority) &&
            _climate_candidate_claims(map, j, def, cell_x, cell_z)) {
            best = index;
            best_def = def;
        }
    }

    // Index 65535 has no room for its + 1 in the low 16 bits; it is simply not cached.
    if (map->cache && best != UINT16_MAX) {
        map->cache[slot].store((key & ~_CACHE_VALUE_MASK) | (static_cast<uint64_t>(best) + 1),
                               std::memory_order_relaxed);
    }
    return best;
}

// Searches the candidate's site grid in square rings around the start and keeps the nearest cell
// that climate_map_select confirms. Coordinates and radius are in climate cells, and the radius is
// inclusive. The outputs are written only when a cell is found.
bool climate_map_locate(climate_map_t *map, uint16_t climate, int32_t cell_x, int32_t cell_z, int32_t radius,
                        int32_t *out_x, int32_t *out_z) {
    if (climate_map_empty(map) || !out_x || !out_z || radius < 0 || climate == 0) {
        return false;
    }
    size_t candidate = map->candidate_count;
    for (size_t j = 0; j < map->candidate_count; ++j) {
        if (climates_id_get(map->candidates[j]) == climate) {
            candidate = j;
            break;
        }
    }
    if (candidate == map->candidate_count) {
        return false;
    }
    reclaim_read_scope_t read;
    const climate_def_t *def = climates_def_by_id(climate);
    const int64_t r = _radius(def);
    const uint64_t seed = _site_seed(map, candidate);
    const int64_t gx0 = number_floor_div(cell_x, r);
    const int64_t gz0 = number_floor_div(cell_z, r);
    const _distance_t radius2 = static_cast<_distance_t>(radius) * radius;
    const int64_t rings = radius / r + 3;

    bool found = false;
    _distance_t best_distance = 0;
    for (int64_t k = 0; k <= rings; ++k) {
        // Ring k is taken to hold no cell nearer than (k - 2) * r. With r = 8 and a hit at
        // distance 20, ring 5 gives 24 and ends the search. Rings below 3 are exempt because
        // squaring a negative reach would make it look large.
        if (found && k >= 3) {
            const _distance_t reach = static_cast<_distance_t>(k - 2) * r;
            if (reach * reach > best_distance) {
                break;
            }
        }
        for (int64_t gz = gz0 - k; gz <= gz0 + k; ++gz) {
            const bool full_row = gz == gz0 - k || gz == gz0 + k;
            // Only the ring's border is visited: full top and bottom rows, and the two end columns
            // of the rows between. Ring 2 has 5 + 5 + 3 * 2 = 16 squares. Ring 0 must step by 1,
            // since a step of 0 would never end.
            const int64_t step = full_row || k == 0 ? 1 : 2 * k;
            for (int64_t gx = gx0 - k; gx <= gx0 + k; gx += step) {
                const _climate_site_t site = _climate_grid_site(seed, r, gx, gz);
                // Rejecting a site here saves scanning its (2r + 1)^2 cells, 289 for r = 8.
                if (!_climate_candidate_claims(map, candidate, def, site.x, site.z)) {
                    continue;
                }
                for (int64_t dz = -r; dz <= r; ++dz) {
                    for (int64_t dx = -r; dx <= r; ++dx) {
                        const int64_t x = site.x + dx;
                        const int64_t z = site.z + dz;
                        // The range check must come before the casts to int32_t below, as sites
                        // near the world's limits can reach past them.
                        if (x < INT32_MIN || x > INT32_MAX || z < INT32_MIN || z > INT32_MAX) {
                            continue;
                        }
                        const _distance_t distance = _distance2(x, z, cell_x, cell_z);
                        // The cheap distance tests run before the costly selection. Among equally
                        // near cells the first one found stays.
                        if (distance > radius2 || (found && !(distance < best_distance))) {
                            continue;
                        }
                        // A valid site is not enough: a candidate with higher priority may hold
                        // this cell, so the actual selection decides.
                        if (climate_map_select(map, static_cast<int32_t>(x), static_cast<int32_t>(z)) == climate) {
                            *out_x = static_cast<int32_t>(x);
                            *out_z = static_cast<int32_t>(z);
                            best_distance = distance;
                            found = true;
                        }
                    }
                }
            }
        }
    }
    return found;
}

// Takes block coordinates, unlike climate_map_select, and makes up to 49 selections per call,
// which the cache makes cheap for neighbouring columns.
float climate_map_temperature_offset(climate_map_t *map, int32_t x, int32_t z) {
    if (climate_map_empty(map)) {
        return 0.0f;
    }
    return _smoothed_offset([map](int32_t i, int32_t j) { return climate_map_select(map, i, j); }, x, z);
}

// Applies the same smoothing to a caller's own cell lookup, without a map. The callback receives
// cell coordinates and runs inside the read scope opened by _smoothed_offset.
float climate_temperature_offset(climate_lookup_fn lookup, void *user, int32_t x, int32_t z) {
    if (!lookup) {
        return 0.0f;
    }
    return _smoothed_offset([lookup, user](int32_t i, int32_t j) { return lookup(user, i, j); }, x, z);
}
