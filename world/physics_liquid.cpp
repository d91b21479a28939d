// Per-cell liquid flow: a liquid falls, spills sideways as a thin layer, levels out with its lowest side
// neighbour, or trades places with a denser content resting on it; at most one of these per call.
#include "world/chunk_store.h"
#include "world/physics_internal.h"

#include <algorithm>

namespace {

// Fill (all slots) and level (the solid and liquid slots) of a slot list.
void _fill_and_level(const uint16_t blocks[16], const uint8_t phases[16], const uint16_t amounts[16], uint32_t *fill,
                     uint32_t *level) {
    *fill = 0;
    *level = 0;
    for (uint32_t i = 0; i < PHYS_RUNS_MAX; ++i) {
        if (blocks[i] == 0) {
            continue;
        }
        *fill += amounts[i];
        if (phases[i] != CELL_PHASE_GAS) {
            *level += amounts[i];
        }
    }
}

void _slot_take(uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16], uint8_t slot, uint16_t amount) {
    amounts[slot] = static_cast<uint16_t>(amounts[slot] - std::min(amounts[slot], amount));
    if (amounts[slot] == 0) {
        blocks[slot] = 0;
        phases[slot] = 0;
    }
}

} // namespace

bool _kinetic_move_liquid(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16], uint8_t slot, float delta,
                          physics_change_fn change, void *user) {
    const uint16_t block = blocks[slot];
    const uint8_t phase = phases[slot];
    const uint16_t amount = amounts[slot];
    if (block == 0 || amount == 0) {
        return false;
    }
    const uint16_t step = std::min<uint16_t>(amount, 16);
    uint32_t own_fill = 0, own_level = 0;
    _fill_and_level(blocks, phases, amounts, &own_fill, &own_level);

    // Fall into the cell below.
    const uint16_t fell = _push_layer(store, params, x, _coord_add(y, -1), z, block, phase, step, delta, change, user);
    if (fell > 0) {
        _slot_take(blocks, phases, amounts, slot, fell);
        return true;
    }

    // Read the side neighbours once: their fill decides whether they take anything, their level where it goes.
    uint32_t side_level[4];
    bool side_open[4];
    for (int32_t s = 0; s < 4; ++s) {
        uint16_t nb[PHYS_RUNS_MAX];
        uint8_t np[PHYS_RUNS_MAX];
        uint16_t na[PHYS_RUNS_MAX];
        _cell_to_slots(store, params, _coord_add(x, PHYS_SIDES[s][0]), y, _coord_add(z, PHYS_SIDES[s][1]), nb, np, na);
        uint32_t fill = 0;
        _fill_and_level(nb, np, na, &fill, &side_level[s]);
        side_open[s] = fill < 255;
    }

    // Spill a thin layer onto the lowest side much lower than this cell.
    int32_t spill = -1;
    for (int32_t s = 0; s < 4; ++s) {
        if (side_open[s] && own_level >= side_level[s] + 32 && (spill < 0 || side_level[s] < side_level[spill])) {
            spill = s;
        }
    }
    if (spill >= 0) {
        const uint16_t spilled =
            _push_layer(store, params, _coord_add(x, PHYS_SIDES[spill][0]), y, _coord_add(z, PHYS_SIDES[spill][1]),
                        block, phase, step, delta, change, user);
        if (spilled > 0) {
            _slot_take(blocks, phases, amounts, slot, spilled);
            return true;
        }
    }

    // Level out with the side that lies lowest by more than 7 units.
    int32_t level_to = -1;
    uint32_t best = 0;
    for (int32_t s = 0; s < 4; ++s) {
        if (!side_open[s] || side_level[s] >= own_level) {
            continue;
        }
        const uint32_t d = own_level - side_level[s];
        if (d > 7 && d > best) {
            level_to = s;
            best = d;
        }
    }
    if (level_to >= 0) {
        const uint16_t offer = static_cast<uint16_t>(std::min<uint32_t>(amounts[slot], best / 2));
        if (offer > 0) {
            const uint16_t levelled =
                _push_layer(store, params, _coord_add(x, PHYS_SIDES[level_to][0]), y,
                            _coord_add(z, PHYS_SIDES[level_to][1]), block, phase, offer, delta, change, user);
            if (levelled > 0) {
                _slot_take(blocks, phases, amounts, slot, levelled);
                return true;
            }
        }
    }

    // Trade places with a denser content resting on this cell.
    const int32_t uy = _coord_add(y, 1);
    if (!_loaded(store, x, uy, z)) {
        return false;
    }
    const cell_word_t upper_word = _st_block_get(store, x, uy, z);
    if (cell_word_shape(upper_word) != 0 || cell_word_axis(upper_word) != 0) {
        return false;
    }
    uint16_t ub[PHYS_RUNS_MAX];
    uint8_t up[PHYS_RUNS_MAX];
    uint16_t ua[PHYS_RUNS_MAX];
    _cell_to_slots(store, params, x, uy, z, ub, up, ua);
    uint32_t upper_fill = 0, upper_level = 0;
    _fill_and_level(ub, up, ua, &upper_fill, &upper_level);
    if (ub[0] == 0 || upper_fill < 255) {
        return false;
    }
    int32_t sink = -1;
    for (uint32_t i = 0; i < PHYS_RUNS_MAX; ++i) {
        if (ub[i] != 0 && up[i] != CELL_PHASE_SOLID && !_block_frozen_mass(ub[i])) {
            sink = static_cast<int32_t>(i);
            break;
        }
    }
    if (sink < 0 || (ub[sink] == block && up[sink] == phase)) {
        return false;
    }
    if (!(_run_density(ub[sink], up[sink]) > _run_density(block, phase) + 0.01f)) {
        return false;
    }
    const uint16_t traded = std::min({amounts[slot], step, ua[sink]});
    if (traded == 0) {
        return false;
    }
    const uint16_t heavy_block = ub[sink];
    const uint8_t heavy_phase = up[sink];

    // Both lists must take what they receive before the upper cell is written, so no matter is lost or made.
    uint16_t own_b[PHYS_RUNS_MAX], own_a[PHYS_RUNS_MAX];
    uint8_t own_p[PHYS_RUNS_MAX];
    std::copy(blocks, blocks + PHYS_RUNS_MAX, own_b);
    std::copy(phases, phases + PHYS_RUNS_MAX, own_p);
    std::copy(amounts, amounts + PHYS_RUNS_MAX, own_a);
    _slot_take(ub, up, ua, static_cast<uint8_t>(sink), traded);
    _slot_take(own_b, own_p, own_a, slot, traded);
    if (!_slots_add(ub, up, ua, block, phase, traded) ||
        !_slots_add(own_b, own_p, own_a, heavy_block, heavy_phase, traded)) {
        return false;
    }
    _sort_slots(ub, up, ua);
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _slots_to_runs(ub, up, ua, runs);
    if (_cell_write_runs_status(store, params, x, uy, z, runs, n) <= 0) {
        return false;
    }
    _sort_slots(own_b, own_p, own_a);
    std::copy(own_b, own_b + PHYS_RUNS_MAX, blocks);
    std::copy(own_p, own_p + PHYS_RUNS_MAX, phases);
    std::copy(own_a, own_a + PHYS_RUNS_MAX, amounts);

    const float share = traded / 255.0f;
    const float upper_delta = _dyn_delta(store, x, uy, z);
    const float new_upper = (1.0f - share) * upper_delta + share * delta;
    const float new_own = (1.0f - share) * delta + share * upper_delta;
    if (change) {
        change(user, x, uy, z, _st_block_get(store, x, uy, z), new_upper, _dyn_burning(store, x, uy, z),
               PHYSICS_CHANGE_CONTENTS);
    }
    _transfer_wake(store, params, x, uy, z, block, phase, new_upper);
    _transfer_wake(store, params, x, y, z, heavy_block, heavy_phase, new_own);
    return true;
}
