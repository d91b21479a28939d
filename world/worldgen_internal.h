// What the world generation's source files share (worldgen.cpp, worldgen_fill.cpp, worldgen_feature.cpp) and
// white-box tests include; everyone else goes through world/worldgen.h and world/worldgen_feature.h.
//
// The cell grid is the fill's working copy of a chunk's cells: a palette of distinct descriptors with a hash
// index and one palette index per cell, written in bulk and handed to the chunk at the end with
// chunk_cells_replace. Features are placed on it before the chunk sees any cell.
#pragma once

#include "world/chunk.h"
#include "world/worldgen.h"

#include <cstdint>

struct worldgen_grid_t {
    chunk_pos_t pos;
    uint16_t *index;      // CHUNK_CELL_COUNT palette indices
    cell_desc_t *palette; // count entries, no two equal; entry 0 starts as the empty descriptor
    uint32_t count;
    uint32_t capacity;
    uint32_t *table; // open addressing: palette index + 1, 0 free; table_mask + 1 slots
    uint32_t table_mask;
};

// A grid of empty cells at the position; false when memory runs out (the grid is then empty and freeable).
bool worldgen_grid_init(worldgen_grid_t *grid, chunk_pos_t pos);
void worldgen_grid_free(worldgen_grid_t *grid);
// The palette index of the descriptor, appended when new; -1 when the palette is full or memory runs out.
// Strata past the descriptor's count are ignored.
int32_t worldgen_grid_intern(worldgen_grid_t *grid, const cell_desc_t *desc);
inline const cell_desc_t *worldgen_grid_at(const worldgen_grid_t *grid, uint32_t cell) {
    return &grid->palette[grid->index[cell]];
}
// Sets the cell (an index below CHUNK_CELL_COUNT) to the descriptor; false, cell unchanged, when it cannot be
// interned.
bool worldgen_grid_set(worldgen_grid_t *grid, uint32_t cell, const cell_desc_t *desc);
// The grid's cells into the chunk; false when memory runs out or the chunk refuses them.
bool worldgen_grid_to_chunk(const worldgen_grid_t *grid, chunk_t *chunk);

// What a cell shows once the dimension's empty block in its gas form is ignored: the topmost strata run that
// is neither block 0 nor a gas run of the empty block, else the main block unless it is block 0 or the empty
// block as a gas. False when there is nothing.
bool worldgen_desc_content(const cell_desc_t *desc, uint16_t empty_block, uint16_t *block, uint8_t *phase);

// The selection channel's raw value interpolated from the values at the corners of the lattice cell around a
// point: corners[dy][dz][dx] (0: the lower lattice point on that axis), the point's offsets from the lower
// corner as fractions (i / spacing) fx, fz and fy. Bilinear in x and z on each level, then linear in y: the same
// operations in the same order as the chunk fill's lattice columns, so the two agree to the last bit.
inline double worldgen_lattice_blend(const float corners[2][2][2], double fx, double fz, double fy) {
    double level[2];
    for (int32_t j = 0; j < 2; ++j) {
        const double a = corners[j][0][0] + (corners[j][0][1] - static_cast<double>(corners[j][0][0])) * fx;
        const double b = corners[j][1][0] + (corners[j][1][1] - static_cast<double>(corners[j][1][0])) * fx;
        level[j] = a + (b - a) * fz;
    }
    return level[0] + (level[1] - level[0]) * fy;
}
// A raw selection value in [−1, 1] mapped through the generator's equalisation table to [0, 1].
double worldgen_selection_equalise(const worldgen_t *worldgen, double n);

// Runs the late resolution of the list when it is due (see worldgen.h).
void worldgen_candidates_ready(const worldgen_t *worldgen, worldgen_candidates_t *list);
// The content a stratum whose condition holds gives the cell (the stratum pick's last steps): true with out
// filled, false when it picks nothing. The lists must be ready.
bool worldgen_stratum_content(const worldgen_t *worldgen, worldgen_stratum_t *stratum, const worldgen_eval_t *record,
                              int32_t x, int32_t y, int32_t z, cell_desc_t *out);

// The summary of the column (x, z): ground and top from the stratum pick (no carvers, no features); out is
// zeroed for a null generator.
void worldgen_column_summary(const worldgen_t *worldgen, int32_t x, int32_t z, height_column_t *out);

// Appends one spawn (the first allocation holds WORLDGEN_ITEM_SPAWNS_FIRST, then the capacity doubles);
// false when memory runs out or the list is full (the list is unchanged).
bool worldgen_item_spawns_push(worldgen_item_spawns_t *spawns, const worldgen_item_spawn_t *spawn);

// Places every feature into the grid of a chunk being filled (worldgen_chunk_fill does this for the chunks it
// generates): the ordinary ones in set order, then the trees of the chunk's own and eight neighbouring columns.
// Item features append to spawns (may be null). Nothing happens for a null argument.
void worldgen_features_apply(const worldgen_t *worldgen, worldgen_features_t *set, worldgen_grid_t *grid, uint64_t seed,
                             worldgen_item_spawns_t *spawns);
