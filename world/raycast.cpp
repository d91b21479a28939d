// Block raycast: voxel traversal over the chunk store with per-cell content boxes.
#include "world/raycast.h"

#include "content/blocks.h"
#include "engine/orient.h"
#include "engine/reclaim.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <cmath>

namespace {

// Direction components shorter than this count as parallel to their slabs.
constexpr float _PARALLEL = 1e-8f;
// The boundary parameter and increment of an axis the ray does not move along.
constexpr float _NEVER = 1e30f;
// A cell's gases make a visible run only when their amounts add up to more than this.
constexpr uint32_t _GAS_VISIBLE_TOTAL = 62;
// Origins this far out cannot reach any cell of i32 coordinates within the walk; they miss at once.
constexpr float _ORIGIN_LIMIT = 1099511627776.0f; // 2^40

// Orientations that turn a slab layered along +Y onto the X and the Z axis.
constexpr uint8_t _ORIENT_LAYER_X = 16;
constexpr uint8_t _ORIENT_LAYER_Z = 8;

// Cell coordinates are walked as 64-bit integers and compared with these bounds before they are
// narrowed, so a step past the edge of the int32_t range neither overflows nor wraps to the
// opposite side of the world.
constexpr int64_t _CELL_MIN = INT32_MIN;
constexpr int64_t _CELL_MAX = INT32_MAX;

bool _default_target(uint16_t block, uint8_t, void *) {
    // The phase is ignored, so liquids and gases stop a ray by default. A caller that wants to see
    // through water or smoke has to pass its own predicate.
    return block != 0;
}

// The height in cells of a fill or stratum top byte: whole sixteenths rounded up, 0 meaning the full cell.
float _layer_height(uint8_t level) {
    if (level == 0) {
        return 1.0f;
    }
    // The sum is computed as a 32-bit unsigned value, so a high level does not wrap. Level 1 gives
    // 16 >> 4 = 1, a height of 1/16; level 200 gives 215 >> 4 = 13, or 0.8125; levels from 241 up
    // give 16, the full cell.
    return static_cast<float>((level + 15u) >> 4) / 16.0f;
}

uint8_t _fill_byte(cell_word_t w) {
    return static_cast<uint8_t>((w & CELL_WORD_FILL_MASK) >> CELL_WORD_FILL_SHIFT);
}

bool _cell_in_range(int64_t x, int64_t y, int64_t z) {
    return x >= _CELL_MIN && x <= _CELL_MAX && y >= _CELL_MIN && y <= _CELL_MAX && z >= _CELL_MIN && z <= _CELL_MAX;
}

// Remembers the chunk last looked up, so that a ray asks the store once per chunk it passes through.
struct _chunk_cursor_t {
    chunk_store_t *store;
    // False until the first lookup. It is needed because the initial position 0, 0, 0 is itself a
    // real chunk position and would otherwise match without the store having been asked.
    bool valid;
    chunk_pos_t pos;
    const chunk_t *chunk;
};

const chunk_t *_cursor_chunk(_chunk_cursor_t *cursor, chunk_pos_t pos) {
    // A null result is remembered like any other, so crossing a chunk that is not held also costs
    // one lookup. The pointer is reused for the rest of the cast, which is why the chunk has to
    // stay alive until then.
    if (!cursor->valid || !chunk_pos_equal(&cursor->pos, &pos)) {
        cursor->pos = pos;
        cursor->chunk = chunk_store_get(cursor->store, pos);
        cursor->valid = true;
    }
    return cursor->chunk;
}

// One cell being split into runs: its coordinates, the chunk holding it (null when not held) and its word.
struct _cell_t {
    int32_t x;
    int32_t y;
    int32_t z;
    const chunk_t *chunk;
    cell_word_t word;
};

_cell_t _cell_read(_chunk_cursor_t *cursor, int32_t x, int32_t y, int32_t z) {
    // The word stays 0 when the chunk is not held. _cell_runs then finds no main content, and its
    // strata and gas lookups are guarded by the chunk pointer, so such a cell yields no runs.
    _cell_t cell{x, y, z, _cursor_chunk(cursor, chunk_pos_from_cell(x, y, z)), 0};
    if (cell.chunk) {
        cell.word = chunk_block_get(cell.chunk, cell_local_coord(x), cell_local_coord(y), cell_local_coord(z));
    }
    return cell;
}

cell_run_t _run(const _cell_t &cell, const orient_aabb_t &box, uint16_t block, uint8_t phase) {
    const float origin[3] = {static_cast<float>(cell.x), static_cast<float>(cell.y), static_cast<float>(cell.z)};
    cell_run_t run;
    for (int a = 0; a < 3; ++a) {
        run.min[a] = origin[a] + box.min[a];
        run.max[a] = origin[a] + box.max[a];
    }
    run.block = block;
    run.phase = phase;
    return run;
}

constexpr orient_aabb_t _WHOLE_CELL{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};

// The cell's dominant gas when it shows: the largest amount (the first of equal amounts), a non-zero block,
// and all amounts together above the visible total.
bool _cell_gas(const _cell_t &cell, uint16_t *block) {
    cell_gas_t gas;
    if (!cell.chunk || !chunk_gas_get(cell.chunk, cell_index_from_world(cell.x, cell.y, cell.z), &gas)) {
        return false;
    }
    const uint32_t count = std::min<uint32_t>(gas.count, CELL_GAS_ENTRY_MAX);
    uint32_t total = 0;
    int best = -1;
    for (uint32_t i = 0; i < count; ++i) {
        total += gas.entries[i].amount;
        // The strict comparison keeps the first of equal amounts. The total covers every entry,
        // not just the winner: amounts 40 and 22 add up to 62 and stay invisible, while 40 and 23
        // make 63 and show the first gas.
        if (best < 0 || gas.entries[i].amount > gas.entries[best].amount) {
            best = static_cast<int>(i);
        }
    }
    if (best < 0 || gas.entries[best].block == 0 || total <= _GAS_VISIBLE_TOTAL) {
        return false;
    }
    *block = gas.entries[best].block;
    return true;
}

// Whether the cell above holds the block as a liquid.
bool _liquid_above(_chunk_cursor_t *cursor, const _cell_t &cell, uint16_t block) {
    // The topmost cell has no neighbour above, and adding 1 to its y would overflow a signed
    // integer.
    if (cell.y == INT32_MAX) {
        return false;
    }
    const int32_t y = cell.y + 1;
    const chunk_pos_t pos = chunk_pos_from_cell(cell.x, y, cell.z);
    // Start from the chunk already at hand; the store is asked only when the cell above has a
    // different chunk position.
    const chunk_t *chunk = cell.chunk;
    chunk_pos_t own;
    if (!chunk || !chunk_pos_equal(chunk_pos_get(&own, chunk), &pos)) {
        // The cell above lies in the next chunk up; look it up without moving the cursor off the ray's chunk.
        chunk = chunk_store_get(cursor->store, pos);
    }
    if (!chunk) {
        return false;
    }
    // Only the main content of the cell above is compared. A liquid that is present there merely
    // as a stratum does not count.
    const cell_word_t above =
        chunk_block_get(chunk, cell_local_coord(cell.x), cell_local_coord(y), cell_local_coord(cell.z));
    return cell_word_block(above) == block && cell_word_phase(above) == CELL_PHASE_LIQUID;
}

// One layer before it is turned: bottom and top are heights from 0 to 1 along the layering
// direction, not world coordinates.
struct _layer_t {
    float bottom;
    float top;
    uint16_t block;
    uint8_t phase;
};

// Splits one cell into the boxes of its contents; returns how many (at most RAYCAST_CELL_RUNS_MAX).
uint32_t _cell_runs(_chunk_cursor_t *cursor, const _cell_t &cell, cell_run_t out[RAYCAST_CELL_RUNS_MAX]) {
    _layer_t layers[1 + CELL_STRATA_MAX];
    uint32_t layer_count = 0;
    float top = 0.0f;

    const uint16_t block = cell_word_block(cell.word);
    const uint8_t phase = cell_word_phase(cell.word);
    if (block != 0) {
        // The definition is used only while this scope object lives. Keep the pointer from leaving
        // the block; what the code below needs is copied into the layer.
        reclaim_read_scope_t read;
        const block_def_t *def = blocks_def_by_id(block);
        if (!def || def->kind == BLOCK_KIND_MODELED || cell_word_shape(cell.word) != 0) {
            out[0] = _run(cell, _WHOLE_CELL, block, phase);
            return 1;
        }
        top = _layer_height(_fill_byte(cell.word));
        layers[layer_count++] = _layer_t{0.0f, top, block, phase};
    }

    chunk_strata_t strata;
    if (cell.chunk && chunk_strata_get(cell.chunk, cell_index_from_world(cell.x, cell.y, cell.z), &strata)) {
        const uint32_t count = std::min<uint32_t>(strata.count, CELL_STRATA_MAX);
        for (uint32_t i = 0; i < count; ++i) {
            const cell_stratum_t &s = strata.strata[i];
            const float height = _layer_height(s.top);
            // A stratum that does not rise above the current top is hidden and dropped, so the
            // kept layers ascend without gaps or overlaps. With a fill of 128 (height 0.5), a
            // stratum with top 100 (0.4375) is skipped and one with top 200 (0.8125) becomes the
            // layer 0.5 to 0.8125. Without main content the first stratum starts at the floor.
            if (height > top) {
                layers[layer_count++] = _layer_t{top, height, s.block, s.phase};
                top = height;
            }
        }
    }

    uint16_t gas_block = 0;
    if (layer_count == 0) {
        if (_cell_gas(cell, &gas_block)) {
            out[0] = _run(cell, _WHOLE_CELL, gas_block, CELL_PHASE_GAS);
            return 1;
        }
        return 0;
    }

    float solid_top = 0.0f;
    for (uint32_t i = 0; i < layer_count; ++i) {
        if (layers[i].phase != CELL_PHASE_GAS) {
            // Tops ascend, so the last assignment leaves the top of the highest layer that is not
            // a gas, or 0 when all layers are gases.
            solid_top = layers[i].top;
        }
    }

    const uint8_t axis = cell_word_axis(cell.word);
    _layer_t &last = layers[layer_count - 1];
    // Only a cell layered along Y has its last layer facing the cell above. A fill of 224 gives
    // 0.875, which is raised to 1 here when the liquid continues upwards; otherwise the ray would
    // meet a gap between the two cells. The list is not empty at this point, so the reference to
    // the last layer is valid.
    if (axis == CELL_AXIS_Y && last.phase == CELL_PHASE_LIQUID && last.top < 1.0f &&
        _liquid_above(cursor, cell, last.block)) {
        last.top = 1.0f;
    }

    // Slabs are built along Y and then turned. Any axis code other than X and Z keeps orientation
    // 0.
    const uint8_t orientation = axis == CELL_AXIS_X ? _ORIENT_LAYER_X : axis == CELL_AXIS_Z ? _ORIENT_LAYER_Z : 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < layer_count; ++i) {
        const _layer_t &layer = layers[i];
        if (layer.phase == CELL_PHASE_GAS) {
            out[count++] = _run(cell, _WHOLE_CELL, layer.block, layer.phase);
            continue;
        }
        const orient_aabb_t slab{{0.0f, layer.bottom, 0.0f}, {1.0f, layer.top, 1.0f}};
        orient_aabb_t turned;
        orient_apply_aabb(orientation, &slab, &turned);
        out[count++] = _run(cell, turned, layer.block, layer.phase);
    }

    // When every layer is a gas, solid_top is still 0 and this box is the whole cell. The run is
    // appended last, so a layer wins over it at an equal entry distance.
    if (cell.chunk && solid_top < 1.0f && _cell_gas(cell, &gas_block)) {
        const orient_aabb_t above{{0.0f, solid_top, 0.0f}, {1.0f, 1.0f, 1.0f}};
        out[count++] = _run(cell, above, gas_block, CELL_PHASE_GAS);
    }
    return count;
}

// Slab test of the ray (normalised direction) against a run between the parameters t_min and t_max. On a meet
// returns true with the entry parameter and the axis whose slab raised it last (-1 when none did).
bool _run_entry(const float origin[3], const float dir[3], const cell_run_t &run, float t_min, float t_max,
                float *entry, int *axis) {
    // The interval t0 to t1 is the part of the ray still inside every slab tested so far; each
    // axis can only shrink it. For an origin x of 0.5, direction +X and a box from 2 to 3, the X
    // slab narrows it to 1.5 to 2.5.
    float t0 = t_min;
    float t1 = t_max;
    int raised = -1;
    for (int a = 0; a < 3; ++a) {
        if (std::fabs(dir[a]) >= _PARALLEL) {
            const float ta = (run.min[a] - origin[a]) / dir[a];
            const float tb = (run.max[a] - origin[a]) / dir[a];
            const float lo = std::min(ta, tb);
            const float hi = std::max(ta, tb);
            // An equal value does not raise the axis. A box face lying on the cell boundary the
            // ray has just crossed therefore can leave raised at -1, and raycast_blocks falls back
            // to the axis it stepped along.
            if (lo > t0) {
                t0 = lo;
                raised = a;
            }
            if (hi < t1) {
                t1 = hi;
            }
        } else if (origin[a] < run.min[a] || origin[a] > run.max[a]) {
            return false;
        }
    }
    // Equality counts as a meet, so a box that is only touched at the limit is still hit.
    if (!(t0 <= t1)) {
        return false;
    }
    *entry = t0;
    *axis = raised;
    return true;
}

// The face a ray moving along dir enters through on an axis.
int32_t _face(int axis, const float dir[3]) {
    switch (axis) {
    case 0:
        // The face looks against the ray: moving towards +X enters through the -X side, so the
        // result is 4.
        return dir[0] > 0.0f ? 4 : 5;
    case 1:
        return dir[1] > 0.0f ? 0 : 1;
    case 2:
        return dir[2] > 0.0f ? 2 : 3;
    default:
        return -1;
    }
}

bool _finite3(const float v[3]) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

} // namespace

bool raycast_blocks(chunk_store_t *store, const float origin[3], const float direction[3], float max_distance,
                    raycast_target_fn target, void *user, raycast_hit_t *out) {
    raycast_hit_t hit{};
    hit.face = -1;
    // Writing the miss first means that every later return without a hit leaves a defined result
    // in out.
    if (out) {
        *out = hit;
    }
    if (!store || !origin || !direction || !_finite3(origin) || !_finite3(direction)) {
        return false;
    }
    const float length =
        std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    // The finite check is needed even for finite input, because the squares can overflow: a
    // component of 1e30 makes the length infinite. The negated comparison also rejects NaN.
    if (!(length >= _PARALLEL) || !std::isfinite(length)) {
        return false;
    }
    for (int a = 0; a < 3; ++a) {
        // This must come before the conversion to int64_t below, which is undefined for values the
        // type cannot hold.
        if (std::fabs(origin[a]) > _ORIGIN_LIMIT) {
            return false;
        }
    }
    if (!target) {
        target = _default_target;
    }
    // With a unit direction the ray parameter is a distance in cells and can be compared with
    // max_distance directly.
    const float dir[3] = {direction[0] / length, direction[1] / length, direction[2] / length};

    int64_t cell[3];
    int64_t step[3];
    float t_next[3];
    float t_delta[3];
    // t_next is the parameter at which the ray leaves the current cell on an axis, t_delta the
    // distance between two boundaries. From 2.25 with component 0.5 the cell is 2, t_next is (3 -
    // 2.25) / 0.5 = 1.5 and t_delta is 2; with -0.5, t_next is 0.5. An origin exactly on a
    // boundary with a negative component gets t_next 0 and leaves its first cell at once.
    for (int a = 0; a < 3; ++a) {
        cell[a] = static_cast<int64_t>(std::floor(origin[a]));
        const float c = static_cast<float>(cell[a]);
        if (dir[a] > 0.0f) {
            step[a] = 1;
            t_next[a] = (c + 1.0f - origin[a]) / dir[a];
            t_delta[a] = 1.0f / dir[a];
        } else if (dir[a] < 0.0f) {
            step[a] = -1;
            t_next[a] = (c - origin[a]) / dir[a];
            t_delta[a] = -1.0f / dir[a];
        } else {
            step[a] = 0;
            t_next[a] = _NEVER;
            t_delta[a] = _NEVER;
        }
    }

    _chunk_cursor_t cursor{store, false, {0, 0, 0}, nullptr};
    cell_run_t runs[RAYCAST_CELL_RUNS_MAX];
    float t_enter = 0.0f;
    int entered_axis = -1;
    for (uint32_t visited = 0; visited < RAYCAST_CELLS_MAX; ++visited) {
        int axis;
        // The nearest boundary decides the step. Ties go to X, then Y, then Z, one axis at a time,
        // so a ray through an edge or corner also visits the cells between with a stretch of zero
        // length.
        if (t_next[0] <= t_next[1] && t_next[0] <= t_next[2]) {
            axis = 0;
        } else if (t_next[2] < t_next[1]) {
            axis = 2;
        } else {
            axis = 1;
        }
        const float t_exit = t_next[axis];

        uint32_t run_count = 0;
        _cell_t current{0, 0, 0, nullptr, 0};
        // A cell out of range has no runs, but the walk goes on, since a ray that starts outside
        // the range may still enter it.
        if (_cell_in_range(cell[0], cell[1], cell[2])) {
            current = _cell_read(&cursor, static_cast<int32_t>(cell[0]), static_cast<int32_t>(cell[1]),
                                 static_cast<int32_t>(cell[2]));
            run_count = _cell_runs(&cursor, current, runs);
        }

        // Runs are tested only against the ray's stretch inside this cell. Stretches follow each
        // other in order of distance, so the first cell with a hit holds the nearest one.
        const float t_limit = std::min(t_exit, max_distance);
        int best = -1;
        float best_entry = 0.0f;
        int best_axis = -1;
        for (uint32_t i = 0; i < run_count; ++i) {
            // Rejected runs are dropped before the distance comparison, so they never hide an
            // accepted run behind them.
            if (!target(runs[i].block, runs[i].phase, user)) {
                continue;
            }
            float entry;
            int raised;
            if (_run_entry(origin, dir, runs[i], t_enter, t_limit, &entry, &raised) &&
                (best < 0 || entry < best_entry)) {
                best = static_cast<int>(i);
                best_entry = entry;
                best_axis = raised;
            }
        }

        if (best >= 0) {
            hit.hit = 1;
            hit.cell_x = current.x;
            hit.cell_y = current.y;
            hit.cell_z = current.z;
            hit.word = current.word;
            // In the first cell entered_axis is still -1, so a ray that starts inside the box
            // reports face -1.
            hit.face = _face(best_axis >= 0 ? best_axis : entered_axis, dir);
            hit.distance = best_entry;
            hit.point_x = origin[0] + dir[0] * best_entry;
            hit.point_y = origin[1] + dir[1] * best_entry;
            hit.point_z = origin[2] + dir[2] * best_entry;
            if (out) {
                *out = hit;
            }
            return true;
        }
        // Equality continues the walk, so a face exactly at the maximum distance is hit. From x
        // 0.5 along +X with a limit of 1.5, a full block in cell 2 is entered at 1.5 and counts.
        if (t_exit > max_distance) {
            return false;
        }
        cell[axis] += step[axis];
        // t_enter has to take the boundary before t_next moves on to the following one.
        t_enter = t_next[axis];
        t_next[axis] += t_delta[axis];
        entered_axis = axis;
    }
    // The cell budget is used up: a miss, even if max_distance has not been reached.
    return false;
}

bool raycast_material_at(chunk_store_t *store, const float point[3], uint16_t *block_out, uint8_t *phase_out) {
    if (block_out) {
        *block_out = 0;
    }
    if (phase_out) {
        *phase_out = 0;
    }
    if (!store || !point || !_finite3(point)) {
        return false;
    }
    int64_t cell[3];
    for (int a = 0; a < 3; ++a) {
        if (std::fabs(point[a]) > _ORIGIN_LIMIT) {
            return false;
        }
        cell[a] = static_cast<int64_t>(std::floor(point[a]));
    }
    if (!_cell_in_range(cell[0], cell[1], cell[2])) {
        return false;
    }
    _chunk_cursor_t cursor{store, false, {0, 0, 0}, nullptr};
    const _cell_t current = _cell_read(&cursor, static_cast<int32_t>(cell[0]), static_cast<int32_t>(cell[1]),
                                       static_cast<int32_t>(cell[2]));
    if (!current.chunk) {
        return false;
    }
    cell_run_t runs[RAYCAST_CELL_RUNS_MAX];
    const uint32_t count = _cell_runs(&cursor, current, runs);
    for (uint32_t i = 0; i < count; ++i) {
        const cell_run_t &run = runs[i];
        // A stratum can yield a run with block 0; it is passed over so that a later run may still
        // answer.
        if (run.block == 0) {
            continue;
        }
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            // Bounds are inclusive, so a point exactly where two slabs meet lies in both and the
            // earlier, lower one is reported.
            if (point[a] < run.min[a] || point[a] > run.max[a]) {
                inside = false;
            }
        }
        if (inside) {
            if (block_out) {
                *block_out = run.block;
            }
            if (phase_out) {
                *phase_out = run.phase;
            }
            return true;
        }
    }
    return false;
}

bool raycast_aabb(const float origin[3], const float direction[3], const float box_min[3], const float box_max[3],
                  float max_t, float *t_out) {
    if (!origin || !direction || !box_min || !box_max) {
        return false;
    }
    // Starting at 0 rules out boxes behind the origin, whose exit is negative, and gives 0 for an
    // origin inside the box. With direction (2, 0, 0) from the origin, a box spanning x 4 to 6 is
    // entered at 2 and left at 3.
    float entry = 0.0f;
    float exit = max_t;
    for (int a = 0; a < 3; ++a) {
        if (std::fabs(direction[a]) >= _PARALLEL) {
            const float ta = (box_min[a] - origin[a]) / direction[a];
            const float tb = (box_max[a] - origin[a]) / direction[a];
            entry = std::max(entry, std::min(ta, tb));
            exit = std::min(exit, std::max(ta, tb));
        } else if (origin[a] < box_min[a] || origin[a] > box_max[a]) {
            return false;
        }
    }
    if (entry > exit) {
        return false;
    }
    if (t_out) {
        *t_out = entry;
    }
    return true;
}
