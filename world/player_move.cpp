// Player movement against the solid parts of cells.
//
// Everything here runs on the client every frame and on the server for every position check, and both must
// come to the same result, so the arithmetic follows one fixed order: velocities in f32, positions in f64,
// axes resolved X, Y, Z in equal sub-steps, each axis tested with the box at its new coordinate and pushed
// back to just outside the cell boundary it crossed.
#include "world/player_move.h"

#include "content/blocks.h"
#include "content/shapes.h"
#include "engine/orient.h"
#include "engine/reclaim.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <cmath>

namespace {

// A solid box counts as touched only when the player box overlaps it by more than this on every axis, so that
// a player resting exactly on a surface or against a wall does not touch it.
constexpr double _TOUCH_MARGIN = 0.0001;
// How far outside a cell boundary a blocked move leaves the box.
constexpr double _SNAP_GAP = 0.001;
// Tolerance when deciding whether a snap lies within the move that was attempted.
constexpr double _SNAP_SLACK = 0.002;
// How much lower the box is tested after the move to tell whether the player stands on something.
constexpr double _GROUND_PROBE = 0.002;
// The longest move of one sub-step on any axis, and the most sub-steps one step may take.
constexpr double _SUBSTEP_REACH = 0.45;
constexpr int _SUBSTEPS_MAX = 16;

constexpr float _CLIMB_SPEED_DEFAULT = 2.0f;
constexpr float _TERMINAL_SPEED_DEFAULT = 60.0f;

// Solid boxes of one cell at most: 15 collision boxes of a shape, or the main content and 15 strata.
constexpr uint32_t _CELL_BOXES_MAX = 16;
// Layers of a layered cell that are looked at: the main content and the strata.
constexpr uint32_t _LAYERS_MAX = 1 + CELL_STRATA_MAX;

// Orientations that turn a slab layered along +Y onto the X and the Z axis.
constexpr uint8_t _ORIENT_LAYER_X = 16;
constexpr uint8_t _ORIENT_LAYER_Z = 8;

// Cell coordinates are i32; the loops below run in i64 so that a box at the edge of that range neither
// overflows nor loops forever. Coordinates outside the range name no cell of any chunk.
constexpr int64_t _CELL_MIN = INT32_MIN;
constexpr int64_t _CELL_MAX = INT32_MAX;

int64_t _floor_cell(double v) {
    if (!(v >= static_cast<double>(_CELL_MIN))) {
        return _CELL_MIN - 1; // below the range, and NaN
    }
    if (v >= static_cast<double>(_CELL_MAX) + 1.0) {
        return _CELL_MAX + 1;
    }
    return static_cast<int64_t>(std::floor(v));
}

bool _cell_in_range(int64_t x, int64_t y, int64_t z) {
    return x >= _CELL_MIN && x <= _CELL_MAX && y >= _CELL_MIN && y <= _CELL_MAX && z >= _CELL_MIN && z <= _CELL_MAX;
}

// The height in cells of a fill or stratum top byte: whole sixteenths rounded up, 0 meaning the full cell.
float _layer_height(uint8_t level) {
    if (level == 0) {
        return 1.0f;
    }
    return static_cast<float>((level + 15u) >> 4) / 16.0f;
}

// The fill byte exactly as stored in the cell word.
uint8_t _fill_byte(cell_word_t w) {
    return static_cast<uint8_t>((w & CELL_WORD_FILL_MASK) >> CELL_WORD_FILL_SHIFT);
}

// One cell of the store as the movement code reads it: whether its chunk is held, its cell word, and where
// to find its strata when they are needed.
struct _cell_t {
    const chunk_t *chunk; // null when the store does not hold the cell's chunk
    uint32_t index;
    cell_word_t word;
};

_cell_t _cell_read(chunk_store_t *store, int64_t x, int64_t y, int64_t z) {
    _cell_t cell{nullptr, CELL_INDEX_NONE, 0};
    if (!_cell_in_range(x, y, z)) {
        return cell;
    }
    const auto cx = static_cast<int32_t>(x);
    const auto cy = static_cast<int32_t>(y);
    const auto cz = static_cast<int32_t>(z);
    const chunk_pos_t pos = chunk_pos_from_cell(cx, cy, cz);
    cell.chunk = chunk_store_get(store, pos);
    if (cell.chunk) {
        cell.index = cell_index_from_world(cx, cy, cz);
        cell.word = chunk_block_get(cell.chunk, cell_local_coord(cx), cell_local_coord(cy), cell_local_coord(cz));
    }
    return cell;
}

// The strata of a held cell; count 0 when it has none.
void _cell_strata(const _cell_t &cell, chunk_strata_t *out) {
    out->count = 0;
    if (!chunk_strata_get(cell.chunk, cell.index, out)) {
        out->count = 0;
    }
    if (out->count > CELL_STRATA_MAX) {
        out->count = CELL_STRATA_MAX;
    }
}

constexpr orient_aabb_t _WHOLE_CELL{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};

// The solid parts of a layered cell: its main content and strata stacked along the layering axis, each solid
// layer a slab from the running bottom to its top, turned onto the axis.
uint32_t _layer_boxes(const _cell_t &cell, const block_def_t *def, const chunk_strata_t &strata,
                      orient_aabb_t out[_CELL_BOXES_MAX]) {
    const uint8_t axis = cell_word_axis(cell.word);
    const uint8_t orientation = axis == CELL_AXIS_X ? _ORIENT_LAYER_X : axis == CELL_AXIS_Z ? _ORIENT_LAYER_Z : 0;
    uint32_t count = 0;
    float bottom = 0.0f;
    const uint32_t layers = std::min<uint32_t>(_LAYERS_MAX, 1u + strata.count);
    for (uint32_t i = 0; i < layers; ++i) {
        float top;
        bool solid;
        if (i == 0) {
            top = _layer_height(_fill_byte(cell.word));
            solid = def && def->kind != BLOCK_KIND_VOID && cell_word_phase(cell.word) == CELL_PHASE_SOLID;
        } else {
            const cell_stratum_t &s = strata.strata[i - 1];
            top = _layer_height(s.top);
            solid = s.block != 0 && s.phase == CELL_PHASE_SOLID;
        }
        if (solid && top > bottom && count < _CELL_BOXES_MAX) {
            const orient_aabb_t slab{{0.0f, bottom, 0.0f}, {1.0f, top, 1.0f}};
            orient_apply_aabb(orientation, &slab, &out[count++]);
        }
        bottom = std::max(bottom, top);
    }
    return count;
}

// The solid parts of one cell in cell units (0..1 spans the cell); returns how many.
uint32_t _cell_solid_boxes(const _cell_t &cell, bool unloaded_solid, orient_aabb_t out[_CELL_BOXES_MAX]) {
    if (!cell.chunk) {
        if (unloaded_solid) {
            out[0] = _WHOLE_CELL;
            return 1;
        }
        return 0;
    }

    const block_def_t *def = blocks_def_by_id(cell_word_block(cell.word));
    chunk_strata_t strata;
    strata.count = 0;
    bool strata_read = false;
    if (def && def->kind == BLOCK_KIND_MODELED) {
        if (def->no_collision) {
            return 0;
        }
    } else if (!(def && def->kind == BLOCK_KIND_STRATA && cell_word_phase(cell.word) == CELL_PHASE_SOLID)) {
        // Liquid, gas, block 0 or an unknown block: solid only through a solid stratum.
        _cell_strata(cell, &strata);
        strata_read = true;
        bool any_solid = false;
        for (uint32_t i = 0; i < strata.count; ++i) {
            if (strata.strata[i].block != 0 && strata.strata[i].phase == CELL_PHASE_SOLID) {
                any_solid = true;
                break;
            }
        }
        if (!any_solid) {
            return 0;
        }
    }

    const uint8_t shape_index = cell_word_shape(cell.word);
    if (shape_index != 0) {
        const shape_def_t *shape = shapes_def_by_id(shape_index);
        if (!shape || !shape->boxes || shape->box_count == 0) {
            out[0] = _WHOLE_CELL;
            return 1;
        }
        const uint32_t n = std::min<uint32_t>(shape->box_count, SHAPES_BOX_MAX);
        const uint8_t orientation = cell_word_orientation(cell.word);
        for (uint32_t i = 0; i < n; ++i) {
            orient_apply_aabb(orientation, &shape->boxes[i], &out[i]);
        }
        return n;
    }
    if ((def && def->kind == BLOCK_KIND_MODELED) || cell_word_axis(cell.word) == CELL_AXIS_Y) {
        out[0] = _WHOLE_CELL;
        return 1;
    }
    if (!strata_read) {
        _cell_strata(cell, &strata);
    }
    return _layer_boxes(cell, def, strata, out);
}

// The player box at a feet position, in world coordinates.
struct _player_box_t {
    double min[3];
    double max[3];
};

_player_box_t _player_box(double x, double y, double z) {
    return _player_box_t{{x - PLAYER_MOVE_HALF_WIDTH, y, z - PLAYER_MOVE_HALF_WIDTH},
                         {x + PLAYER_MOVE_HALF_WIDTH, y + PLAYER_MOVE_HEIGHT, z + PLAYER_MOVE_HALF_WIDTH}};
}

// The cells the player box covers, each axis from the cell of its minimum to the cell just inside its maximum.
struct _cell_range_t {
    int64_t min[3];
    int64_t max[3];
};

_cell_range_t _cell_range(const _player_box_t &box) {
    _cell_range_t range;
    for (int a = 0; a < 3; ++a) {
        range.min[a] = _floor_cell(box.min[a]);
        range.max[a] = _floor_cell(box.max[a] - _TOUCH_MARGIN);
    }
    return range;
}

bool _touches(const _player_box_t &player, int64_t cx, int64_t cy, int64_t cz, const orient_aabb_t &box) {
    const double cell[3] = {static_cast<double>(cx), static_cast<double>(cy), static_cast<double>(cz)};
    for (int a = 0; a < 3; ++a) {
        const double lo = cell[a] + static_cast<double>(box.min[a]);
        const double hi = cell[a] + static_cast<double>(box.max[a]);
        if (!(player.min[a] < hi - _TOUCH_MARGIN && player.max[a] > lo + _TOUCH_MARGIN)) {
            return false;
        }
    }
    return true;
}

// Whether the player box at the feet position touches a solid part of any cell; stops at the first touch.
bool _box_blocked(chunk_store_t *store, double x, double y, double z, bool unloaded_solid) {
    const _player_box_t player = _player_box(x, y, z);
    const _cell_range_t range = _cell_range(player);
    orient_aabb_t boxes[_CELL_BOXES_MAX];
    for (int64_t cy = range.min[1]; cy <= range.max[1]; ++cy) {
        for (int64_t cz = range.min[2]; cz <= range.max[2]; ++cz) {
            for (int64_t cx = range.min[0]; cx <= range.max[0]; ++cx) {
                const _cell_t cell = _cell_read(store, cx, cy, cz);
                const uint32_t n = _cell_solid_boxes(cell, unloaded_solid, boxes);
                for (uint32_t i = 0; i < n; ++i) {
                    if (_touches(player, cx, cy, cz, boxes[i])) {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

// Whether any cell the player box covers holds a block whose definition is climbable.
bool _box_climbable(chunk_store_t *store, double x, double y, double z) {
    const _cell_range_t range = _cell_range(_player_box(x, y, z));
    for (int64_t cy = range.min[1]; cy <= range.max[1]; ++cy) {
        for (int64_t cz = range.min[2]; cz <= range.max[2]; ++cz) {
            for (int64_t cx = range.min[0]; cx <= range.max[0]; ++cx) {
                const _cell_t cell = _cell_read(store, cx, cy, cz);
                if (!cell.chunk) {
                    continue;
                }
                const block_def_t *def = blocks_def_by_id(cell_word_block(cell.word));
                if (def && def->climbable) {
                    return true;
                }
            }
        }
    }
    return false;
}

void _apply_gravity(const player_move_input_t *input, player_move_state_t *state, float dt) {
    if (input->jump && state->on_ground) {
        state->vy = input->jump_velocity;
    }
    state->vy -= input->gravity * dt;
    const float terminal = input->terminal_speed > 0.0f ? input->terminal_speed : _TERMINAL_SPEED_DEFAULT;
    if (state->vy < -terminal) {
        state->vy = -terminal;
    }
}

// Moves along X (axis 0) or Z (axis 2) by one sub-step. A blocked move ends just outside the boundary of the
// cell the box's leading side reached, when that lies within the attempted move; otherwise the coordinate
// stays. The velocity on the axis is zero after any block.
void _move_horizontal(chunk_store_t *store, bool unloaded_solid, player_move_state_t *state, int axis, double sub_dt) {
    double &pos = axis == 0 ? state->x : state->z;
    float &v = axis == 0 ? state->vx : state->vz;
    const double old = pos;
    const double next = old + static_cast<double>(v) * sub_dt;
    const bool blocked = axis == 0 ? _box_blocked(store, next, state->y, state->z, unloaded_solid)
                                   : _box_blocked(store, state->x, state->y, next, unloaded_solid);
    if (!blocked) {
        pos = next;
        return;
    }
    const double snap = v > 0.0f ? std::floor(next + PLAYER_MOVE_HALF_WIDTH) - PLAYER_MOVE_HALF_WIDTH - _SNAP_GAP
                                 : std::floor(next - PLAYER_MOVE_HALF_WIDTH) + 1.0 + PLAYER_MOVE_HALF_WIDTH + _SNAP_GAP;
    const double lo = std::min(old, next) - _SNAP_SLACK;
    const double hi = std::max(old, next) + _SNAP_SLACK;
    pos = snap >= lo && snap <= hi ? snap : old;
    v = 0.0f;
}

// Moves along Y by one sub-step; returns whether a downward move was blocked (the player landed).
bool _move_vertical(chunk_store_t *store, bool unloaded_solid, player_move_state_t *state, double sub_dt) {
    const double old = state->y;
    const double next = old + static_cast<double>(state->vy) * sub_dt;
    if (!_box_blocked(store, state->x, next, state->z, unloaded_solid)) {
        state->y = next;
        return false;
    }
    bool landed = false;
    if (state->vy > 0.0f) {
        // Head against a ceiling: the box's top ends just below the boundary its top reached.
        const double snap = std::floor(next + PLAYER_MOVE_HEIGHT) - PLAYER_MOVE_HEIGHT - _SNAP_GAP;
        if (snap < old - _SNAP_SLACK || snap > next + _SNAP_SLACK) {
            state->y = old;
        } else {
            state->y = snap;
        }
    } else {
        // Feet on a floor: they rest just above the top of the cell they reached.
        const double snap = std::floor(next) + 1.0 + _SNAP_GAP;
        state->y = snap >= next - _SNAP_SLACK && snap <= old + _SNAP_SLACK ? snap : old;
        landed = state->vy < 0.0f;
    }
    state->vy = 0.0f;
    return landed;
}

// Sub-steps of a move: enough that no axis moves more than 0.45 cells in one, at most 16.
int _substep_count(const player_move_state_t *state, float dt) {
    const double reach =
        std::max({std::fabs(static_cast<double>(state->vx) * dt), std::fabs(static_cast<double>(state->vy) * dt),
                  std::fabs(static_cast<double>(state->vz) * dt)});
    const double q = reach / _SUBSTEP_REACH;
    if (!(q < static_cast<double>(_SUBSTEPS_MAX - 1))) {
        return _SUBSTEPS_MAX; // also for a velocity that is not finite
    }
    return 1 + static_cast<int>(q);
}

} // namespace

void player_move_step(chunk_store_t *store, const player_move_input_t *input, player_move_state_t *state, float dt) {
    if (!store || !input || !state || !(dt > 0.0f)) {
        return;
    }
    // One read section for the whole step: the block and shape definitions read cell by cell stay
    // allocated while a rescan on another thread replaces them.
    reclaim_read_scope_t read;

    // Horizontal velocity follows the input at once; there is no acceleration.
    state->vx = input->move_x * input->speed;
    state->vz = input->move_z * input->speed;

    if (input->fly) {
        state->climbing = 0;
        state->vy = input->speed * input->vertical;
    } else if (input->no_clip) {
        state->climbing = 0;
        _apply_gravity(input, state, dt);
    } else if (_box_climbable(store, state->x, state->y, state->z)) {
        state->climbing = 1;
        const float climb = input->climb_speed > 0.0f ? input->climb_speed : _CLIMB_SPEED_DEFAULT;
        if (input->jump || input->vertical > 0.0f) {
            state->vy = climb;
        } else if (input->vertical < 0.0f) {
            state->vy = -climb;
        } else {
            state->vy = 0.0f;
        }
    } else {
        state->climbing = 0;
        _apply_gravity(input, state, dt);
    }

    if (input->no_clip) {
        state->on_ground = 0;
        state->x += static_cast<double>(state->vx) * dt;
        state->y += static_cast<double>(state->vy) * dt;
        state->z += static_cast<double>(state->vz) * dt;
        return;
    }

    const bool unloaded_solid = input->unloaded_solid != 0;
    const int n = _substep_count(state, dt);
    const double sub_dt = static_cast<double>(dt) / n;
    bool landed = false;
    for (int i = 0; i < n; ++i) {
        _move_horizontal(store, unloaded_solid, state, 0, sub_dt);
        landed = _move_vertical(store, unloaded_solid, state, sub_dt) || landed;
        _move_horizontal(store, unloaded_solid, state, 2, sub_dt);
    }

    if (landed ||
        (state->vy <= 0.0f && _box_blocked(store, state->x, state->y - _GROUND_PROBE, state->z, unloaded_solid))) {
        state->on_ground = 1;
        state->vy = 0.0f;
    } else {
        state->on_ground = 0;
    }
}

bool player_move_position_valid(chunk_store_t *store, double x, double y, double z) {
    if (!store) {
        return true;
    }
    // A position that is not a number is no place a player can be.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        return false;
    }
    reclaim_read_scope_t read;
    return !_box_blocked(store, x, y, z, false);
}

bool player_move_position_inside(double x, double y, double z) {
    // Written so that a NaN fails every comparison and so the test.
    return std::fabs(x) <= PLAYER_MOVE_COORD_MAX && std::fabs(y) <= PLAYER_MOVE_COORD_MAX &&
           std::fabs(z) <= PLAYER_MOVE_COORD_MAX;
}
