// Block raycast: the first thing a ray meets among the cells of a chunk store.
//
// raycast_blocks walks the cells along the ray (a voxel traversal of at most RAYCAST_CELLS_MAX cells), splits
// each cell into the boxes its contents occupy (cell runs, below), asks the caller's target predicate which of
// them count, and reports the nearest box the ray enters with its cell, cell word, face and point. The walk
// ends at the first cell with a hit, or at the cell whose far side lies beyond the maximum distance.
//
// Runs of one cell:
//   - a non-zero block without definition, a modeled block or a shaped cell: one run covering the whole cell
//     (shaped blocks are hit as full cells), and nothing else;
//   - otherwise the main content from the floor to its fill height, then each stratum that reaches above the
//     current top, from that top to its own; heights are whole sixteenths (level byte rounded up, 0 = full);
//     layers in the gas phase cover the whole cell, the others are slabs turned onto the cell's layering axis;
//   - a liquid top layer of a cell layered along Y reaches to the cell top when the cell above holds the same
//     block as a liquid, so that a water surface is one plane across cells;
//   - above the last layer that is not a gas, the cell's dominant gas (the largest amount, the first of equal
//     amounts) when it is a non-zero block and the cell's gases add up to more than 62; a cell without any
//     layer is filled by that gas alone.
// On equal entry distances within a cell the earlier run wins: lower layers before higher ones, layers before
// the gas.
//
// Faces are numbered 0 -Y, 1 +Y, 2 -Z, 3 +Z, 4 -X, 5 +X, and -1 for none: the face of the box the ray
// entered, and -1 when the ray starts inside what it hits.
//
// Read-only over the store through its thread-safe lookups; the caller guarantees that the chunks it reads stay
// alive (the client's main thread). Nothing is allocated.
#pragma once

#include <cstdint>

struct chunk_store_t;

// Cells a ray visits at most.
constexpr uint32_t RAYCAST_CELLS_MAX = 8192;
// Runs one cell yields at most: the main content, 15 strata and a gas.
constexpr uint32_t RAYCAST_CELL_RUNS_MAX = 17;

// What a ray hit. A miss has hit 0, the cell and word 0, face -1, distance and point 0.
struct raycast_hit_t {
    uint8_t hit;
    int32_t cell_x;
    int32_t cell_y;
    int32_t cell_z;
    uint64_t word;  // cell word of the hit cell
    int32_t face;   // 0..5, -1 when the ray started inside the box it hit
    float distance; // along the normalised direction
    float point_x;
    float point_y;
    float point_z;
};

// One box of a cell's contents, in world coordinates.
struct cell_run_t {
    float min[3];
    float max[3];
    uint16_t block;
    uint8_t phase; // 0 solid, 1 liquid, 2 gas
};

// Which materials a ray may stop at. The default (a null predicate) accepts every non-zero block.
typedef bool (*raycast_target_fn)(uint16_t block, uint8_t phase, void *user);

// Casts a ray from origin along direction (any length above 1e-8; normalised here) for at most max_distance
// cells. Fills out (when given) with the hit or a miss and returns whether something was hit. A null store,
// origin or direction, a shorter direction, or an origin or direction that is not finite misses.
bool raycast_blocks(chunk_store_t *store, const float origin[3], const float direction[3], float max_distance,
                    raycast_target_fn target, void *user, raycast_hit_t *out);

// The material at a point: the block and phase of the first run of the point's cell that has a non-zero block
// and contains the point (bounds inclusive). Both outputs (either may be null) are cleared first. False when
// the store or point is null, the cell's chunk is not held, or no run contains the point.
bool raycast_material_at(chunk_store_t *store, const float point[3], uint16_t *block_out, uint8_t *phase_out);

// Whether the ray origin + t direction meets the box for some t between 0 and max_t; the direction is not
// normalised, so t is in units of its length. t_out (when given) receives the entry, 0 when the origin lies in
// the box; it is left alone on a miss. False for any null array.
bool raycast_aabb(const float origin[3], const float direction[3], const float box_min[3], const float box_max[3],
                  float max_t, float *t_out);
