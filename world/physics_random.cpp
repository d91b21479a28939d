// One random tick at one cell: weather landing on it (precipitation, a thin liquid layer evaporating, wetness
// soaking down and drying), its "growing" actions, the phase audit, and a fire living on, dying or spreading. Every
// draw comes from the caller's random state, so the same world and tick give the same outcome.
#include "content/actions.h"
#include "engine/logger.h"
#include "engine/platform/rand.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics_internal.h"

#include <algorithm>
#include <cmath>

namespace {

// How far a stack of the same block is counted up and down for a growing action's condition.
constexpr int32_t _STACK_REACH = 4096;

// Parallel arrays describing one cell from bottom to top: index i holds the block, phase and
// amount of the same layer. Entries from count on are not part of the content and must not be
// read.
struct _slots_t {
    uint16_t blocks[PHYS_RUNS_MAX];
    uint8_t phases[PHYS_RUNS_MAX];
    uint16_t amounts[PHYS_RUNS_MAX];
    uint32_t count;
};

// Fills all three arrays, then counts the leading non-zero blocks. A zero block ends the content,
// so the last valid layer is at count - 1, and a count of 0 means no layer beyond the medium's
// gas.
void _slots_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, _slots_t *out) {
    _cell_to_slots(store, params, x, y, z, out->blocks, out->phases, out->amounts);
    out->count = 0;
    // The bound is tested before the array is read, so a cell using every slot stops at
    // PHYS_RUNS_MAX instead of reading past the end.
    while (out->count < PHYS_RUNS_MAX && out->blocks[out->count] != 0) {
        out->count++;
    }
}

bool _flag(uint16_t block, uint16_t flag) {
    return (blocks_sim_flags(block) & flag) != 0;
}

float _ambient_at(const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    float t = 0.0f;
    physics_ambient(params, x, y, z, &t, nullptr);
    return t;
}

// The uppermost block of a cell that is not the medium's gas, 0 when it holds only the medium or nothing.
uint16_t _top_block(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    _slots_t s;
    _slots_read(store, params, x, y, z, &s);
    return s.count > 0 ? s.blocks[s.count - 1] : 0;
}

bool _holds_nothing(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    return _top_block(store, params, x, y, z) == 0;
}

// The chance that a thin layer of the liquid evaporates in one tick here, 0 when it does not evaporate at all.
float _evaporation_chance(const physics_params_t *params, const block_def_t *def, float ambient) {
    // The negated comparison also turns away NaN points. Past this test the divisor below is
    // greater than zero.
    if (!def || !(def->melting_point < def->boiling_point)) {
        return 0.0f;
    }
    // Position of the ambient temperature between melting (0) and boiling (1). With points 273 and
    // 373 and an ambient of 293 it is 0.2.
    const float f = (ambient - def->melting_point) / (def->boiling_point - def->melting_point);
    if (!(f > 0.0f)) {
        return 0.0f;
    }
    // Wind scales the chance linearly, and only f is capped at 1. With f = 0.2, wind speed 4 and a
    // factor of 1 the result is 1.5 * 0.32 * 0.2 = 0.096.
    return (1.0f + 0.125f * params->weather.wind_speed) * 0.32f * std::min(f, 1.0f) *
           params->weather.evaporation_factor;
}

// One draw below the chance, and under a roof a second below 0.15.
bool _evaporation_draw(uint64_t *random, float chance, bool sky) {
    // The second draw is taken only when the first succeeds under a roof, so the number of draws
    // depends on the cell. Changing this order shifts every later result taken from the same
    // random state. A chance of 0.1 becomes 0.015 under a roof.
    if (!(rand_next_float(random) < chance)) {
        return false;
    }
    return sky || rand_next_float(random) < 0.15f;
}

// Looks at the main word first and then at every stratum, because a wetting liquid may lie in a
// layer that the word does not name. Amounts are not considered.
bool _has_wetting(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    const cell_word_t word = _st_block_get(store, x, y, z);
    if (cell_word_block(word) != 0 && _flag(cell_word_block(word), BLOCK_SIM_WETTING)) {
        return true;
    }
    chunk_strata_t strata;
    if (_st_strata_get(store, x, y, z, &strata)) {
        for (uint8_t i = 0; i < strata.count; ++i) {
            if (strata.strata[i].block != 0 && _flag(strata.strata[i].block, BLOCK_SIM_WETTING)) {
                return true;
            }
        }
    }
    return false;
}

// Runs precipitation, evaporation, wetness spreading and drying in that order on one local copy of
// the layers. A step that may have written the cell reads the copy again, so the next step works
// on what the store really holds.
void _weather(chunk_store_t *store, const physics_params_t *params, uint64_t *random, int32_t x, int32_t y, int32_t z,
              physics_change_fn change, void *user) {
    _slots_t s;
    _slots_read(store, params, x, y, z, &s);
    if (s.count == 0) {
        return;
    }
    // -1 means not asked yet, 0 covered, 1 open. The lambda below asks the store at most once per
    // tick, and not at all when no branch needs the answer.
    int8_t sky = -1; // asked once, when needed
    auto sky_open = [&]() {
        if (sky < 0) {
            sky = _sky_open(store, params, x, y, z) ? 1 : 0;
        }
        return sky == 1;
    };
    const physics_weather_t &weather = params->weather;

    // Precipitation.
    if (weather.precipitation_block != 0 && weather.precipitation_chance > 0.0f &&
        rand_next_float(random) < weather.precipitation_chance) {
        // The early return above guarantees at least one layer, so this index cannot wrap.
        const uint16_t top = s.blocks[s.count - 1];
        const bool receives = _flag(top, BLOCK_SIM_RECEIVES_PRECIPITATION);
        bool settle = false;
        int32_t wettable = -1;
        // Stops at the lowest layer that can get wet. Only whether one exists matters afterwards,
        // not which one it is.
        for (uint32_t i = 0; i < s.count && wettable < 0; ++i) {
            wettable = _flag(s.blocks[i], BLOCK_SIM_CAN_GET_WET) ? static_cast<int32_t>(i) : -1;
        }
        // Wetting precipitation on a cell that can get wet soaks it under an open sky, and leaves
        // a layer as well only if the top block receives precipitation. In every other case
        // wetting is skipped and only the layer is considered.
        if (wettable >= 0 && _flag(weather.precipitation_block, BLOCK_SIM_WETTING)) {
            if (sky_open()) {
                _cell_wet(store, params, x, y, z, weather.precipitation_block, change, user);
                settle = receives;
            }
        } else {
            settle = receives && sky_open();
        }
        // Amounts run to 255, so anything above 254 is a full layer. Without this test
        // precipitation would go on piling up into the cell above a layer of its own kind that is
        // already full.
        const bool topped_full = top == weather.precipitation_block && s.amounts[s.count - 1] > 254;
        if (settle && !topped_full) {
            const uint32_t filled = _slots_fill(s.amounts);
            // A cell with room left takes the layer itself, and a filled one passes it to the cell
            // above: a fill of 200 gives y, a fill of 255 gives y + 1.
            const int32_t ty = filled < 255 ? y : _coord_add(y, 1);
            if (_push_layer(store, params, x, ty, z, weather.precipitation_block, weather.precipitation_phase, 16, 0.0f,
                            change, user) > 0) {
                static logger_throttle_t throttle;
                logger_log_throttled(&throttle, 5000, LOG_DEBUG, "Physics", "Precipitation landed at (%d, %d, %d)", x,
                                     ty, z);
            }
            // Both the wetting and the pushed layer may have changed this cell, and the
            // evaporation step below must not write back old amounts.
            _slots_read(store, params, x, y, z, &s);
        }
    }

    // A thin layer of an evaporating liquid on top.
    if (s.count > 0 && weather.evaporation_factor > 0.0f) {
        const uint32_t top = s.count - 1;
        const uint16_t block = s.blocks[top];
        // Thin means less than a full 255. A full liquid layer is left alone here whatever its
        // neighbours are.
        if (s.phases[top] == CELL_PHASE_LIQUID && _flag(block, BLOCK_SIM_EVAPORATES) && s.amounts[top] < 255) {
            const float chance = _evaporation_chance(params, _def(block), _ambient_at(params, x, y, z));
            // The sky is looked up before the draw because it is an argument of it, but the chance
            // test in front keeps both from happening when nothing can evaporate.
            if (chance > 0.0f && _evaporation_draw(random, chance, sky_open())) {
                // Never beside or on a pool of the same liquid.
                bool pool = false;
                // Below and the four sides; the cell above is left out.
                const int32_t around[5][3] = {{0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
                for (const auto &d : around) {
                    const int32_t nx = _coord_add(x, d[0]), ny = _coord_add(y, d[1]), nz = _coord_add(z, d[2]);
                    // Once a pool is found the remaining neighbours are skipped. A neighbour that
                    // is not loaded counts as holding no pool.
                    if (pool || !_loaded(store, nx, ny, nz)) {
                        continue;
                    }
                    _slots_t n;
                    _slots_read(store, params, nx, ny, nz, &n);
                    for (uint32_t i = 0; i < n.count && !pool; ++i) {
                        pool = n.blocks[i] == block && n.phases[i] == CELL_PHASE_LIQUID && n.amounts[i] > 254;
                    }
                }
                if (!pool) {
                    // Takes 16 units, or what is left when there is less, so the unsigned amount
                    // cannot wrap: 40 becomes 24 and 10 becomes 0.
                    s.amounts[top] = static_cast<uint16_t>(s.amounts[top] - std::min<uint16_t>(s.amounts[top], 16));
                    cell_run_t runs[PHYS_RUNS_MAX];
                    const uint8_t n = _slots_to_runs(s.blocks, s.phases, s.amounts, runs);
                    // The report and the wake follow only a successful write, so a listener is not
                    // told of a layer that is still there.
                    if (_cell_write_runs(store, params, x, y, z, runs, n)) {
                        if (change) {
                            change(user, x, y, z, _st_block_get(store, x, y, z), 0.0f, _dyn_burning(store, x, y, z),
                                   PHYSICS_CHANGE_CONTENTS);
                        }
                        _wake(store, x, y, z, 0.0f, 0.0f, CELL_TIER_KINETIC | CELL_TIER_THERMAL);
                        static logger_throttle_t throttle;
                        logger_log_throttled(&throttle, 5000, LOG_DEBUG, "Physics",
                                             "Evaporated a layer at (%d, %d, %d), %u/%u fill left", x, y, z,
                                             static_cast<unsigned>(_slots_fill(s.amounts)), 255u);
                    }
                    // Replaces the locally reduced amounts with the stored ones, which also undoes
                    // the subtraction when the write was refused.
                    _slots_read(store, params, x, y, z, &s);
                }
            }
        }
    }

    // Wetness spreads from the first wetting layer.
    for (uint32_t i = 0; i < s.count; ++i) {
        // Layers are visited from the bottom, and the break lets just one of them spread per tick
        // even when several are wetting.
        if (_flag(s.blocks[i], BLOCK_SIM_WETTING)) {
            _wet_spread(store, params, x, y, z, s.blocks[i], change, user);
            break;
        }
    }

    // Drying, unless a wetting liquid feeds the cell.
    bool wettable = false;
    // Asked again rather than taken from the precipitation step, since that step may not have run
    // and the layers may have changed since.
    for (uint32_t i = 0; i < s.count && !wettable; ++i) {
        wettable = _flag(s.blocks[i], BLOCK_SIM_CAN_GET_WET);
    }
    cell_dynamics_t record;
    if (!wettable || weather.evaporation_factor <= 0.0f || !_st_dynamics_get(store, x, y, z, &record) ||
        record.wet_block == 0) {
        return;
    }
    // The chance comes from the liquid the cell is wet with, not from the block that is drying. A
    // liquid without a usable melting and boiling range gives 0 and the cell stays wet.
    const float chance = _evaporation_chance(params, _def(record.wet_block), _ambient_at(params, x, y, z));
    if (!(chance > 0.0f) || !_evaporation_draw(random, chance, sky_open())) {
        return;
    }
    const int32_t above = _coord_add(y, 1);
    // A wetting liquid in the cell or right above it would soak it again, so the cell keeps its
    // wetness. The draw has already been spent by then.
    if (_has_wetting(store, x, y, z) || _has_wetting(store, x, above, z)) {
        return;
    }
    // When the cell above can be flooded, a wetting liquid two cells up counts as feeding this one
    // too.
    if (physics_cell_floodable(store, x, above, z) && _has_wetting(store, x, _coord_add(y, 2), z)) {
        return;
    }
    _cell_dry(store, params, x, y, z, change, user);
}

// The empty targets of a result's place, in neighbour order; the count.
uint32_t _grow_targets(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       uint8_t place, int32_t out[6][3]) {
    // Writes at most one target for above, six for the faces and four for spreading, which fits
    // the six rows of out. Any other place yields 0, and the caller then skips the result.
    uint32_t n = 0;
    switch (place) {
    case ACTION_PLACE_ABOVE:
        if (_holds_nothing(store, params, x, _coord_add(y, 1), z)) {
            out[n][0] = x, out[n][1] = _coord_add(y, 1), out[n][2] = z;
            n++;
        }
        break;
    case ACTION_PLACE_FACE:
        for (int32_t k = 0; k < 6; ++k) {
            const int32_t nx = _coord_add(x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(y, PHYS_NEIGHBOURS[k][1]),
                          nz = _coord_add(z, PHYS_NEIGHBOURS[k][2]);
            if (_holds_nothing(store, params, nx, ny, nz)) {
                out[n][0] = nx, out[n][1] = ny, out[n][2] = nz;
                n++;
            }
        }
        break;
    case ACTION_PLACE_SPREAD: {
        const int32_t below = _coord_add(y, -1);
        const uint16_t ground = _top_block(store, params, x, below, z);
        for (int32_t s = 0; s < 4; ++s) {
            const int32_t nx = _coord_add(x, PHYS_SIDES[s][0]), nz = _coord_add(z, PHYS_SIDES[s][1]);
            // A side qualifies when it is empty and rests on the same block as the grower does. If
            // nothing lies under the grower, ground is 0 and matches only sides with nothing
            // beneath them either.
            if (_holds_nothing(store, params, nx, y, nz) && _top_block(store, params, nx, below, nz) == ground) {
                out[n][0] = nx, out[n][1] = y, out[n][2] = nz;
                n++;
            }
        }
        break;
    }
    default:
        break;
    }
    return n;
}

// A block result lands in an empty target cell.
void _grow_block(chunk_store_t *store, const physics_params_t *params, int32_t tx, int32_t ty, int32_t tz,
                 uint16_t block, float temperature, float pressure, physics_change_fn change, void *user) {
    // A block with a frozen phase keeps it. Otherwise the phase follows from the temperature and
    // pressure handed in, which are those of the growing cell and not of the target.
    const block_def_t *def = _def(block);
    const uint8_t phase = def && (def->frozen_mask & BLOCK_FROZEN_PHASE)
                              ? def->frozen_phase
                              : physics_phase_for(def, temperature, pressure);
    const uint16_t medium = params->medium_block;
    // A gas other than the medium is passed to _gas_flue with an amount of 255 and reported as a
    // gas change. The code below, which replaces the cell's word, is not reached.
    if (phase == CELL_PHASE_GAS && block != medium) {
        _gas_flue(store, params, tx, ty, tz, block, 255, 0.0f);
        if (change) {
            cell_dynamics_t record;
            const bool has = _st_dynamics_get(store, tx, ty, tz, &record);
            change(user, tx, ty, tz, _st_block_get(store, tx, ty, tz), has ? record.temperature_delta : 0.0f,
                   has ? record.burning_block : 0, PHYSICS_CHANGE_GAS);
        }
        return;
    }
    const cell_word_t old = _st_block_get(store, tx, ty, tz);
    cell_word_t next = 0;
    if (block == medium && phase == CELL_PHASE_GAS) {
        const block_def_t *medium_def = _def(medium);
        const uint8_t medium_phase = medium_def ? physics_phase_for(medium_def, temperature, pressure) : CELL_PHASE_GAS;
        next = cell_word_make(medium, 0, 0, 0, 0, medium_phase);
    } else {
        // The old orientation is kept only if the old word had shape 0; the colour is carried over
        // in either case.
        const uint8_t orientation = cell_word_shape(old) == 0 ? cell_word_orientation(old) : 0;
        next = cell_word_make(block, 0, orientation, cell_word_color(old), 0, phase);
    }
    chunk_strata_t strata;
    const bool has_strata = _st_strata_get(store, tx, ty, tz, &strata);
    // The target already holds exactly this word and no layers, so there is no write, no report
    // and no wake.
    if (next == old && !has_strata) {
        return;
    }
    // Layers are removed before the word is replaced. If that fails the word stays as it was, so
    // the new block never ends up beneath old layers.
    if (has_strata && !_st_strata_set(store, tx, ty, tz, nullptr, 0)) {
        return;
    }
    if (!_st_block_set(store, tx, ty, tz, next)) {
        return;
    }
    chunk_store_touch(store, tx, ty, tz);
    if (change) {
        change(user, tx, ty, tz, next, 0.0f, _dyn_burning(store, tx, ty, tz), PHYSICS_CHANGE_CONTENTS);
    }
    _wake(store, tx, ty, tz, 0.0f, 0.0f, CELL_TIER_KINETIC | CELL_TIER_THERMAL);
}

// Finds the uppermost block, gathers the conditions around it, picks a matching growing action and
// applies its modifiers, its results and finally its consumption. The cell is read a second time
// before consumption because the earlier steps may have changed it.
void _grow(chunk_store_t *store, const physics_params_t *params, uint64_t *random, int32_t x, int32_t y, int32_t z,
           physics_change_fn change, void *user) {
    const cell_word_t word = _st_block_get(store, x, y, z);
    cell_run_t runs[PHYS_RUNS_MAX];
    uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    int32_t at = -1;
    // Searches from the top down and passes over empty runs and the medium's gas, so the block
    // that grows is the highest real one.
    for (int32_t i = n - 1; i >= 0 && at < 0; --i) {
        if (runs[i].block != 0 && runs[i].amount > 0 && !_is_medium_gas(params, runs[i].block, runs[i].phase)) {
            at = i;
        }
    }
    if (at < 0) {
        return;
    }
    const uint16_t grower = runs[at].block;
    // Leaves before the costly part: the pressure and the walk along the stack are worked out only
    // for blocks that have a growing action.
    if (!actions_block_any(ACTION_TYPE_GROWING, grower)) {
        return;
    }
    const float ambient = _ambient_at(params, x, y, z);
    cell_dynamics_t record;
    const bool has_record = _st_dynamics_get(store, x, y, z, &record);
    float temperature = ambient + (has_record ? record.temperature_delta : 0.0f);
    const float pressure = physics_cell_pressure(store, params, x, y, z);
    // The cell itself counts as one. With the same block on top at y - 2, y - 1 and y + 1 the
    // height is 4.
    int32_t stack = 1;
    for (int32_t d = 1; d <= _STACK_REACH; ++d) {
        // The sum is made in 64 bits so that it cannot overflow. The walk down ends below height
        // 0, the walk up at the largest int32_t, and both at the first cell with another top
        // block.
        const int64_t by = static_cast<int64_t>(y) - d;
        if (by < 0 || _top_block(store, params, x, static_cast<int32_t>(by), z) != grower) {
            break;
        }
        stack++;
    }
    for (int32_t d = 1; d <= _STACK_REACH; ++d) {
        const int64_t ay = static_cast<int64_t>(y) + d;
        if (ay > INT32_MAX || _top_block(store, params, x, static_cast<int32_t>(ay), z) != grower) {
            break;
        }
        stack++;
    }
    // Starts zeroed, and each condition filled in gets its matching known flag set next to it. A
    // new condition needs both.
    action_context_t context{};
    context.temperature = temperature;
    context.pressure = pressure;
    context.season = params->season;
    context.environment_known = 1;
    context.state = runs[at].phase;
    context.state_known = 1;
    context.stack_height = stack;
    context.stack_height_known = 1;
    context.sky_open = _sky_open(store, params, x, y, z) ? 1 : 0;
    context.sky_known = 1;
    context.wet = has_record && record.wet_block != 0 ? 1 : 0;
    context.wet_known = 1;
    const action_def_t *action = actions_block_match(ACTION_TYPE_GROWING, grower, &context);
    if (!action) {
        return;
    }
    // An action with a chance of 1 or more takes no draw, so the random state moves on only for
    // uncertain actions.
    if (action->chance < 1.0f && !(rand_next_float(random) < action->chance)) {
        return;
    }
    _action_modifiers(store, params, action, x, y, z, grower, change, user);
    for (uint8_t r = 0; r < action->result_count; ++r) {
        const action_result_t &result = action->results[r];
        // A result placed in the grower's own cell has no target to look for. What happens to that
        // cell is settled by the consume step at the end.
        if (result.place == ACTION_PLACE_SELF) {
            continue;
        }
        int32_t targets[6][3];
        // Targets are looked up anew for every result, so a cell filled by an earlier result of
        // the same action no longer counts as empty.
        const uint32_t count = _grow_targets(store, params, x, y, z, result.place, targets);
        if (count == 0) {
            continue;
        }
        // Growing upwards has a single possible target and needs no draw. The other places draw
        // even when just one target is left.
        const uint32_t pick =
            result.place == ACTION_PLACE_ABOVE ? 0 : static_cast<uint32_t>(rand_range_i32(random, 0, count - 1));
        const int32_t tx = targets[pick][0], ty = targets[pick][1], tz = targets[pick][2];
        // A block takes precedence over an item. The item is handed out only when no block results
        // and a receiver is set.
        const uint16_t block = result.block ? actions_result_block(&result, grower) : 0;
        if (block != 0) {
            _grow_block(store, params, tx, ty, tz, block, temperature, pressure, change, user);
        } else if (result.item && params->action_item_fn && result.count > 0) {
            if (const char *item = actions_result_item(&result, grower)) {
                params->action_item_fn(params->action_item_user, item, result.count, tx, ty, tz, result.max_per_cell);
            }
        }
    }
    if (!action->consume) {
        return;
    }
    // Modifiers and results may have altered this cell, so the runs read at the start can no
    // longer be written back.
    n = _cell_runs_at(store, _st_block_get(store, x, y, z), x, y, z, runs, nullptr);
    at = -1;
    for (int32_t i = n - 1; i >= 0 && at < 0; --i) {
        if (runs[i].block == grower && runs[i].amount > 0) {
            at = i;
        }
    }
    // The grower is gone by now, which leaves nothing to consume.
    if (at < 0) {
        return;
    }
    const float before = temperature;
    n = _runs_action_substitute(params, runs, n, static_cast<uint8_t>(at), runs[at].amount, action, x, y, z,
                                &temperature, pressure, nullptr);
    // If the substitution changed the temperature, the new delta is measured from ambient.
    // Otherwise the stored delta is read again, which keeps changes made to it since this function
    // began.
    const float delta = temperature != before ? temperature - ambient : _dyn_delta(store, x, y, z);
    if (_runs_write_split(store, params, x, y, z, runs, n, delta, nullptr)) {
        if (change) {
            change(user, x, y, z, _st_block_get(store, x, y, z), delta, _dyn_burning(store, x, y, z),
                   PHYSICS_CHANGE_CONTENTS);
        }
        _wake(store, x, y, z, delta, 0.0f, CELL_TIER_KINETIC | CELL_TIER_THERMAL);
    }
}

// A burning cell goes out when its air holds too little oxygen; with spread it first dries its neighbours and,
// staying lit, ignites one fuel neighbour.
void _fire_tick(chunk_store_t *store, const physics_params_t *params, uint64_t *random, int32_t x, int32_t y, int32_t z,
                bool spread, physics_change_fn change, void *user) {
    cell_dynamics_t record;
    if (!_st_dynamics_get(store, x, y, z, &record) || record.burning_block == 0) {
        return;
    }
    // The neighbours are dried before the oxygen test, so this happens even in the tick in which
    // the fire goes out.
    if (spread) {
        for (int32_t k = 0; k < 6; ++k) {
            _cell_dry(store, params, _coord_add(x, PHYS_NEIGHBOURS[k][0]), _coord_add(y, PHYS_NEIGHBOURS[k][1]),
                      _coord_add(z, PHYS_NEIGHBOURS[k][2]), change, user);
        }
    }
    float oxygen = 0.0f;
    _fire_neighbour_air(store, params, x, y, z, &oxygen, nullptr);
    if (oxygen < params->fire_min_oxygen) {
        _fire_extinguish(store, params, x, y, z, change, user);
        return;
    }
    if (!spread) {
        return;
    }
    // The loop below does not check the count against this array, so it must have at least as many
    // rows as PHYS_FIRE_SPREAD has entries.
    int32_t candidates[12][3];
    int32_t count = 0;
    for (const auto &d : PHYS_FIRE_SPREAD) {
        const int32_t nx = _coord_add(x, d[0]), ny = _coord_add(y, d[1]), nz = _coord_add(z, d[2]);
        // Cells already burning are left out, so the single pick is not wasted on them.
        if (_dyn_burning(store, nx, ny, nz) == 0 && _fire_fuel_def(store, params, nx, ny, nz, 0) != 0) {
            candidates[count][0] = nx, candidates[count][1] = ny, candidates[count][2] = nz;
            count++;
        }
    }
    if (count > 0) {
        // One draw gives each candidate the same chance, and none is taken when there is no fuel
        // around.
        const int32_t pick = rand_range_i32(random, 0, count - 1);
        _fire_ignite(store, params, candidates[pick][0], candidates[pick][1], candidates[pick][2], 0, change, user);
    }
}

} // namespace

// Bit 1 of flags enables weather and the phase audit, bit 2 lets a fire spread, and bit 4 enables
// growing. The oxygen check of a burning cell runs whatever the flags are. All steps share one
// random state, so their order is part of the outcome.
void _random_tick_cell(chunk_store_t *store, const physics_params_t *params, uint64_t *random, int32_t x, int32_t y,
                       int32_t z, uint8_t flags, physics_change_fn change, void *user) {
    if (flags & 1) {
        _weather(store, params, random, x, y, z, change, user);
    }
    if ((flags & 4) && actions_type_present(ACTION_TYPE_GROWING)) {
        _grow(store, params, random, x, y, z, change, user);
    }
    // Comes after weather and growing, so that the audit sees the contents those steps left
    // behind.
    if (flags & 1) {
        _phase_audit(store, params, x, y, z);
    }
    _fire_tick(store, params, random, x, y, z, (flags & 2) != 0, change, user);
}
