// The river lattice: a deterministic network of level, meandering river channels between the sites of a
// jittered square lattice, resolved lazily per lattice cell from the world seed and the terrain's height.
//
// Sites. Every lattice cell (cx, cz), cell_size blocks square, holds a site with probability "density", at a
// random spot in the middle 60 % of the cell on each axis; a site's water level is its terrain height rounded
// down to a multiple of "level_step". Two neighbouring sites (of the 8 around) are joined only when their
// levels are equal, at least "min_level", and each keeps the edge among its "max_branches" best same-level
// edges (a fixed pseudo-random priority per edge). A joined edge becomes a channel piece when the land along
// it, and "width" + "bank" to either side, stays between "bank_margin" and "max_relief" above the water: the
// longest run of valid samples along the meandering course, trimmed by the channel's width at an end that
// stopped short, and kept when at least "min_length" long. A lattice cell owns the edges towards (1, 0),
// (0, 1), (1, 1) and (1, −1), so every edge belongs to one cell; its resolved pieces (at most 4) are its
// segments, each 24 points along the centre line with a bounding box.
//
// Queries. worldgen_river_at looks at the segments of the 3 × 3 lattice cells around a column: the column
// is in a river when it lies within "width" + "bank" of a centre line; the factor is 1 within "width" and
// falls smoothly to 0 across the bank; the level is that of the nearest piece.
//
// The definition is the "rivers" object of a worldgen definition (every key optional; a key that is not a
// number keeps its default; bounds applied after reading):
//   "disabled" (false)  true: no lattice          "cell_size" (384, >= 32)     "density" (0.55)
//   "level_step" (16, >= 1)   "width" (5, >= 1)   "bank" (8, >= 1)   "depth" (3, >= 1; reported only)
//   "bank_margin" (2)   "max_relief" (12, >= bank_margin + 1)   "min_level" (the sea level)
//   "meander" (cell_size as read / 12)   "meander_scale" (96, >= 1; × 1.37 along z)
//   "validate_step" (6, 1 .. width)   "min_length" (48)
//   "max_branches" (2; integer part, 0 gives 1, 1..8 kept, anything else 8)
//
// The height function is the caller's: the terrain surface at a column before rivers are carved. It must be
// deterministic and callable from any thread; the lattice calls it without holding any lock.
//
// Cache. Resolved cells are kept in a direct-mapped cache of WORLDGEN_RIVER_CACHE_SLOTS records, a cell at
// its position modulo 64 on each axis (so that the cells of a region never evict one another), guarded by
// one mutex, held only to look a slot up (and to pick the segments near the column out of a hit) and to store
// a record; resolution runs outside it. Resolution is deterministic, so a colliding cell is simply replaced
// and two threads resolving the same cell store the same record: answers never depend on the cache.
//
// Concurrency: everything but the cache is read-only after creation; any number of threads may query and
// gather statistics at once. Log tag "Worldgen".
#pragma once

#include "engine/json_alloc.h"

#include <cstdint>

// Slots of a lattice's cell cache.
constexpr uint32_t WORLDGEN_RIVER_CACHE_SLOTS = 4096;
// Columns along each side of a rectangle that worldgen_river_area answers at once.
constexpr uint32_t WORLDGEN_RIVER_AREA_MAX = 256;
// Lattice cells a statistics window may cover; a larger request is refused before anything is allocated.
constexpr uint64_t WORLDGEN_RIVER_STATS_CELLS_MAX = 16384;

// The terrain height at a world column; context is the caller's.
typedef double (*worldgen_height_fn)(void *context, double x, double z);

struct worldgen_river_t;

// Statistics of the network over a window of lattice cells.
struct river_stats_t {
    uint32_t cells;         // lattice cells in the window
    uint32_t nodes;         // of them with a site
    uint32_t pairs;         // owned edges whose both ends have sites
    uint32_t level_matched; // of them at equal levels
    uint32_t edges;         // segments resolved
    uint32_t rivers;        // connected networks of full segments
    uint32_t longest;       // full segments of the largest network
    double mean;            // full segments per network
    double longest_x;       // a site of the largest network
    double longest_z;
};

// A lattice from the definition; null for a null or non-object definition, "disabled": true, a null height
// function, or when the record or its mutex cannot be made (a missing cache leaves a working lattice that
// resolves every cell anew). Logs "River lattice: ..." with the numbers at debug level.
worldgen_river_t *worldgen_river_create(const json_value_t *definition, uint64_t seed, double sea_level,
                                        worldgen_height_fn height, void *context);
// Null is ignored.
void worldgen_river_destroy(worldgen_river_t *lattice);
// Frees the cell cache: from now on every query resolves its cells anew, with the same answers. For
// measurements and tests; call it before the lattice is shared between threads.
void worldgen_river_cache_drop(worldgen_river_t *lattice);
// "depth", or 0 for null.
double worldgen_river_depth(const worldgen_river_t *lattice);
// Whether the column lies within "width" + "bank" of a channel's centre line; then the factor (1 in the
// channel, falling to 0 at the bank's outer edge) and the water level of the nearest piece go to the outputs
// given. False, outputs untouched, for a null lattice, a coordinate that is not finite, or a column out of
// reach.
bool worldgen_river_at(worldgen_river_t *lattice, double x, double z, double *factor, double *level);
// The river samples of a rectangle of width × depth columns whose first column is (x0, z0), row by row (z
// outer): hit[i] tells whether column i lies in a river, and factor[i] and level[i] hold then what
// worldgen_river_at gives for it (0 otherwise). The answers are those of worldgen_river_at column by column;
// each lattice cell is fetched once. False, nothing written, for a null argument or a side of 0 or above
// WORLDGEN_RIVER_AREA_MAX.
bool worldgen_river_area(worldgen_river_t *lattice, int32_t x0, int32_t z0, uint32_t width, uint32_t depth,
                         double *factor, double *level, uint8_t *hit);
// Statistics over the lattice cells the world rectangle between the corners touches. Zeroes out first
// (unless null); false for a null lattice or out, a corner that is not finite, or a window of more than
// WORLDGEN_RIVER_STATS_CELLS_MAX cells (logged as an error); true otherwise.
bool worldgen_river_stats(worldgen_river_t *lattice, double x0, double z0, double x1, double z1, river_stats_t *out);
