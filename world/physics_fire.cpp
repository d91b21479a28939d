// Fire and wetness: the fuel and the air of a cell, ignition, the burning step of the thermal pass, ignition by
// heat, extinguishing, wetting, drying and the seeping of wetness, and the single-cell actions built on them.
#include "content/actions.h"
#include "content/shapes.h"
#include "engine/platform/rand.h"
#include "engine/reclaim.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Drives fire and wetness as state in a cell's dynamics record: the burning block, its burn time,
// a temperature delta over ambient and the wetting liquid. Fires start in _fire_ignite, reached by
// heat, spread, an action or a direct call; it picks a fuel, tests the air of the six neighbours
// and writes the record. _fire_burn then runs the fire down, turning portions of fuel into action
// results until fuel or air fails. Changes go out through the optional change callback. The
// physics_ functions check their pointers and open a read scope, which the underscore ones leave
// to their caller. g_fire_clock, only read here, times the spreading.
uint32_t g_fire_clock = 0;

// The four sideways neighbours at the cell's own level, then the same four one level up and one
// level down. Straight up, straight down and the diagonals within a level are not in the table, so
// instant spread does not reach them directly.
const int32_t PHYS_FIRE_SPREAD[12][3] = {{-1, 0, 0}, {1, 0, 0}, {0, 0, -1},  {0, 0, 1},  {-1, 1, 0},  {1, 1, 0},
                                         {0, 1, -1}, {0, 1, 1}, {-1, -1, 0}, {1, -1, 0}, {0, -1, -1}, {0, -1, 1}};

namespace {

float _ambient_at(const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    float t = 0.0f;
    physics_ambient(params, x, y, z, &t, nullptr);
    return t;
}

bool _flag(uint16_t block, uint16_t flag) {
    return (blocks_sim_flags(block) & flag) != 0;
}

// Reads the cell's word at the moment of the call, so it must come after the store has been
// written; called earlier, it would hand the callback the old contents.
void _report(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, uint16_t burning, uint32_t kinds,
             physics_change_fn change, void *user) {
    if (change) {
        change(user, x, y, z, _st_block_get(store, x, y, z), delta, burning, kinds);
    }
}

// Wakes every face neighbour that holds a block in the tiers, with its own delta and second value 0.
void _wake_neighbours(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers) {
    for (int32_t k = 0; k < 6; ++k) {
        const int32_t nx = _coord_add(x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(y, PHYS_NEIGHBOURS[k][1]),
                      nz = _coord_add(z, PHYS_NEIGHBOURS[k][2]);
        if (cell_word_block(_st_block_get(store, nx, ny, nz)) != 0) {
            _rewake(store, nx, ny, nz, tiers, false);
        }
    }
}

// A draw against a chance: at least 1 always, at most 0 never, otherwise the first float of the seed.
bool _chance(float chance, uint64_t seed) {
    if (chance >= 1.0f) {
        return true;
    }
    // A NaN chance fails both this comparison and the one above, so it ends here as never.
    if (!(chance > 0.0f)) {
        return false;
    }
    // The seed is a by-value copy, so the draw advances nothing outside: the same seed and chance
    // give the same answer again.
    return rand_next_float(&seed) < chance;
}

// A block without a "fire" object has no fire figures: it is held at no temperature and a portion of it burns in
// no time.
float _burn_temperature(const block_def_t *def) {
    return def && def->has_fire ? def->burn_temperature : 0.0f;
}
float _burn_time(const block_def_t *def) {
    return def && def->has_fire ? def->burn_time : 0.0f;
}

// Marks environment and state as known, so conditions on temperature, pressure and phase can be
// judged by the action matcher. Everything not set here stays zero, the held item included;
// physics_cell_action_fire fills that one in itself.
action_context_t _context(const physics_params_t *params, uint8_t phase, float temperature, float pressure) {
    action_context_t context{};
    context.temperature = temperature;
    context.pressure = pressure;
    context.season = params ? params->season : nullptr;
    context.environment_known = 1;
    context.state = phase;
    context.state_known = 1;
    return context;
}

} // namespace

// ---- fuel and air -----------------------------------------------------------------------------------------------

uint16_t _fire_fuel_def(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t wanted) {
    // Picks the block that would burn in this cell, or 0 for none. With wanted 0 any burnable
    // block will do; otherwise only that block counts, which is how _fire_burn asks whether its
    // fuel is still there. The gas record is searched before the runs, so a burnable gas wins over
    // a burnable solid in the same cell. The medium is never a fuel.
    chunk_t *chunk = _pchunk(store, x, y, z);
    if (!chunk) {
        return 0;
    }
    const uint16_t medium = params ? params->medium_block : 0;
    auto matches = [&](uint16_t block) {
        return block != 0 && block != medium && (wanted == 0 || block == wanted) && _flag(block, BLOCK_SIM_CAN_BURN);
    };
    const uint32_t index = cell_index_from_world(x, y, z);
    cell_gas_t gas;
    if (chunk_gas_count(chunk) != 0 && chunk_gas_get(chunk, index, &gas)) {
        int32_t best = -1;
        for (uint8_t i = 0; i < gas.count; ++i) {
            const cell_gas_entry_t &e = gas.entries[i];
            // Under 16 units a gas is too thin to burn, the same limit _burn_gas_portion uses to
            // decide whether a fire goes on; the two must stay in step. The strict comparison
            // keeps the earlier entry when two amounts are equal.
            if (e.phase == CELL_PHASE_GAS && e.amount > 15 && matches(e.block) &&
                (best < 0 || e.amount > gas.entries[best].amount)) {
                best = i;
            }
        }
        if (best >= 0) {
            return gas.entries[best].block;
        }
    }
    const cell_word_t word = chunk_block_get(chunk, cell_local_coord(x), cell_local_coord(y), cell_local_coord(z));
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    // Runs are searched from the last to the first, and here any amount above 0 is enough, unlike
    // the 16 units asked of a gas record entry.
    for (int32_t i = n - 1; i >= 0; --i) {
        if (runs[i].amount > 0 && matches(runs[i].block)) {
            return runs[i].block;
        }
    }
    return 0;
}

// Judges the air around a cell from its six face neighbours, not from the cell's own gas. Oxygen
// is the best share found on any side, so one open side can feed a fire, while a single smothering
// side is enough to set smothered. Either output pointer may be null.
void _fire_neighbour_air(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float *oxygen_out, uint8_t *smothered_out) {
    float oxygen = 0.0f;
    bool smothered = false;
    const uint16_t medium = params ? params->medium_block : 0;
    // The loop may stop early only when both answers are final: oxygen cannot be beaten above 1
    // and smothered never goes back to false.
    for (int32_t k = 0; k < 6 && !(oxygen >= 1.0f && smothered); ++k) {
        const int32_t nx = _coord_add(x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(y, PHYS_NEIGHBOURS[k][1]),
                      nz = _coord_add(z, PHYS_NEIGHBOURS[k][2]);
        const cell_word_t word = _st_block_get(store, nx, ny, nz);
        // A neighbour without a block gives neither oxygen nor smothering; a cell with six such
        // neighbours ends with oxygen 0.
        if (cell_word_block(word) == 0) {
            continue;
        }
        float gas_total = 0.0f, oxygen_amount = 0.0f, smother_amount = 0.0f;
        uint32_t condensed = 0;
        // Adds one gas to the sums of this neighbour. Both flags are tested apart, so a block
        // carrying both counts on both sides.
        auto gas_part = [&](uint16_t block, uint32_t amount) {
            gas_total += static_cast<float>(amount);
            if (_flag(block, BLOCK_SIM_FEEDS_FIRE)) {
                oxygen_amount += static_cast<float>(amount);
            }
            if (_flag(block, BLOCK_SIM_KILLS_FIRE)) {
                smother_amount += static_cast<float>(amount);
            }
        };
        cell_run_t runs[PHYS_RUNS_MAX];
        const uint8_t n = _cell_runs_at(store, word, nx, ny, nz, runs, nullptr);
        for (uint8_t i = 0; i < n; ++i) {
            const cell_run_t &r = runs[i];
            // The medium is left out here because it is added below as whatever space remains;
            // counting it in both places would distort the shares.
            if (r.block == 0 || r.amount == 0 || _is_medium_gas(params, r.block, r.phase)) {
                continue;
            }
            if (r.phase == CELL_PHASE_GAS) {
                gas_part(r.block, r.amount);
                continue;
            }
            condensed += r.amount;
            // For solids and liquids the amount does not matter: one unit of a fire-killing block
            // smothers, and one unit of a fire-feeding block counts as full oxygen.
            smothered = smothered || _flag(r.block, BLOCK_SIM_KILLS_FIRE);
            if (_flag(r.block, BLOCK_SIM_FEEDS_FIRE)) {
                oxygen = 1.0f;
            }
        }
        bool vacuum = false;
        cell_gas_t gas;
        if (_st_gas_get(store, nx, ny, nz, &gas)) {
            vacuum = (gas.flags & CELL_GAS_FLAG_VACUUM) != 0;
            for (uint8_t i = 0; i < gas.count; ++i) {
                if (gas.entries[i].phase == CELL_PHASE_GAS && gas.entries[i].block != 0) {
                    gas_part(gas.entries[i].block, gas.entries[i].amount);
                }
            }
        }
        // The medium fills the room that runs and gases leave, unless the cell is marked as
        // vacuum. With 155 condensed units, 100 are free; 40 units of an inert gas leave 60 for
        // the medium, and at an atmosphere_oxygen of 0.2 that gives 12 units of oxygen out of 100,
        // a share of 0.12.
        const float free = condensed > 254 ? 0.0f : static_cast<float>(255 - condensed);
        if (medium != 0 && !vacuum && gas_total < free) {
            const float d = free - gas_total;
            if (_flag(medium, BLOCK_SIM_FEEDS_FIRE)) {
                oxygen_amount += params->atmosphere_oxygen * d;
            }
            if (_flag(medium, BLOCK_SIM_KILLS_FIRE)) {
                smother_amount += d;
            }
            gas_total = free;
        }
        if (gas_total > 0.0f) {
            // Gas smothers only when it makes up half or more of the neighbour's gas, so 50 of 100
            // units do and 49 do not.
            smothered = smothered || smother_amount >= 0.5f * gas_total;
            oxygen = std::max(oxygen, oxygen_amount / gas_total);
        }
    }
    if (oxygen_out) {
        *oxygen_out = oxygen;
    }
    if (smothered_out) {
        *smothered_out = smothered ? 1 : 0;
    }
}

// Gives the seconds one portion of the fuel lasts. Fuel held in a run keeps the nominal time; fuel
// in the gas record gets it scaled by its mass and crowding. The amounts are read as they stand
// now, so a call after a portion has burnt sees what is left.
float _fire_cycle_s(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel, float seconds) {
    const cell_word_t word = _st_block_get(store, x, y, z);
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    uint32_t condensed = 0;
    for (uint8_t i = 0; i < n; ++i) {
        if (runs[i].block == fuel && runs[i].amount > 0) {
            return seconds;
        }
        if (runs[i].phase != CELL_PHASE_GAS) {
            condensed += runs[i].amount;
        }
    }
    cell_gas_t gas;
    uint32_t amount = 0;
    if (_st_gas_get(store, x, y, z, &gas)) {
        for (uint8_t i = 0; i < gas.count; ++i) {
            if (gas.entries[i].block == fuel && gas.entries[i].phase == CELL_PHASE_GAS) {
                amount = gas.entries[i].amount;
            }
        }
    }
    if (amount == 0) {
        return seconds;
    }
    // A portion of a gas burns as fast as the same mass of the fuel in its state at 288.15 K would.
    const block_def_t *def = _def(fuel);
    const float gas_density = _run_density(fuel, CELL_PHASE_GAS);
    float reference = gas_density;
    if (def) {
        const float m = def->melting_point, b = def->boiling_point;
        // Chooses the state the fuel has at 288.15 K. A melting point above that, or no melting
        // and boiling point at all, means solid; a boiling point below it means gas; the rest is
        // liquid. Solid and liquid are weighed as a portion of 16 of 255 units, a gas as a full
        // cell.
        if (m > 288.15f || (!(m > 0.0f) && !(b > 0.0f))) {
            reference = 16.0f / 255.0f * _run_density(fuel, CELL_PHASE_SOLID);
        } else if (b > 0.0f && b < 288.15f) {
            reference = gas_density;
        } else {
            reference = 16.0f / 255.0f * _run_density(fuel, CELL_PHASE_LIQUID);
        }
    }
    // Mass is capped at one full cell, since a gas portion takes at most 255 units. For a fuel
    // that is a gas at 288.15 K, 51 units are a fifth of the reference, so 10 seconds become 2.
    const float mass = static_cast<float>(std::min<uint32_t>(amount, 255)) / 255.0f * gas_density;
    float t = reference > 0.0f && mass > 0.0f ? mass * seconds / reference : seconds;
    // Crowded gas burns faster.
    float ratio = 0.0f;
    // Crowding compares the gas with the space it has. With 155 condensed units, 200 units of gas
    // sit in room for 100, the ratio is 2 and the time is halved. A cell with no free room would
    // divide by zero, so it takes a fixed divisor instead.
    if (n == 0) {
        ratio = static_cast<float>(amount) / 255.0f;
    } else if (condensed > 254) {
        t /= 255.0f;
    } else {
        ratio = static_cast<float>(amount) / static_cast<float>(255 - condensed);
    }
    if (ratio > 1.0f) {
        t /= ratio;
    }
    // The floor keeps a thin or crowded gas from giving a time near zero, which would make
    // _fire_burn run through many portions in one step.
    return std::max(t, 0.2f);
}

// ---- ignition and extinguishing ---------------------------------------------------------------------------------

bool _fire_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                  uint16_t wanted, physics_change_fn change, void *user) {
    // Lights the cell if it is not burning yet, holds a matching fuel and has fit air; on any
    // refusal nothing has been written. The params pointer is read without a check, so it must not
    // be null.
    cell_dynamics_t record;
    const bool has_record = _st_dynamics_get(store, x, y, z, &record);
    if (has_record && record.burning_block != 0) {
        return false;
    }
    const uint16_t fuel = _fire_fuel_def(store, params, x, y, z, wanted);
    if (fuel == 0) {
        return false;
    }
    float oxygen = 0.0f;
    uint8_t smothered = 0;
    _fire_neighbour_air(store, params, x, y, z, &oxygen, &smothered);
    // Starting a fire takes the full fire_min_oxygen, while _fire_burn lets one go on down to 0.7
    // of it, so air near the limit does not make a fire flicker.
    if (smothered || oxygen < params->fire_min_oxygen) {
        return false;
    }
    const block_def_t *def = _def(fuel);
    if (!def) {
        return false;
    }
    const float ambient = _ambient_at(params, x, y, z);
    const float held = _burn_temperature(def) - ambient;
    // Lighting a cell never cools it. A fuel burning at 1100 over an ambient of 288 gives a delta
    // of 812; a cell already at 900 keeps 900. Without a record the delta is at least 0, which
    // also covers a fuel with no fire figures, whose held value would be below zero.
    const float delta = has_record ? std::max(held, record.temperature_delta) : std::max(held, 0.0f);
    // The second thermal value of an existing record is passed back in, so that lighting the cell
    // changes only its delta and its burning state.
    _wake(store, x, y, z, delta, has_record ? record.second_thermal : 0.0f, CELL_TIER_KINETIC | CELL_TIER_THERMAL);
    _st_dynamics_set_burn(store, x, y, z, fuel, _fire_cycle_s(store, x, y, z, fuel, _burn_time(def)));
    chunk_store_touch(store, x, y, z);
    _wake_neighbours(store, x, y, z, CELL_TIER_THERMAL);
    _report(store, x, y, z, delta, fuel, PHYSICS_CHANGE_BURNING, change, user);
    return true;
}

// Clears only the burning state. The temperature delta stays and is reported as it was, so a
// put-out cell is still hot and may be lit again by heat. Returns false when nothing was burning.
bool _fire_extinguish(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      physics_change_fn change, void *user) {
    (void)params;
    cell_dynamics_t record;
    if (!_st_dynamics_get(store, x, y, z, &record) || record.burning_block == 0) {
        return false;
    }
    _st_dynamics_set_burn(store, x, y, z, 0, 0.0f);
    chunk_store_touch(store, x, y, z);
    _report(store, x, y, z, record.temperature_delta, 0, PHYSICS_CHANGE_BURNING, change, user);
    return true;
}

// A fuel of 0 lets the cell's own contents decide what burns; another value lights the cell only
// if that very block is there and can burn.
bool physics_cell_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t fuel, physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    return store && params && _fire_ignite(store, params, x, y, z, fuel, change, user);
}

bool physics_cell_extinguish(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    return store && params && _fire_extinguish(store, params, x, y, z, change, user);
}

// ---- the burning step ---------------------------------------------------------------------------------------------

namespace {

// Ignites every fire-spread neighbour whose fuel burns at once.
void _fire_spread_instant(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          physics_change_fn change, void *user) {
    // Each neighbour is lit with the fuel just tested, so the flag and the fire concern the same
    // block. Only the fuel _fire_fuel_def prefers is looked at: an instant one behind it is passed
    // over. The chain does not run on within this call, because _fire_ignite does not spread.
    for (const auto &d : PHYS_FIRE_SPREAD) {
        const int32_t nx = _coord_add(x, d[0]), ny = _coord_add(y, d[1]), nz = _coord_add(z, d[2]);
        const uint16_t fuel = _fire_fuel_def(store, params, nx, ny, nz, 0);
        if (fuel != 0 && _flag(fuel, BLOCK_SIM_INSTANT_BURN)) {
            _fire_ignite(store, params, nx, ny, nz, fuel, change, user);
        }
    }
}

// Whether a burning action applies to the fuel now: it must consume, and a chance below 1 is drawn from the cell
// and the temperature.
const action_def_t *_burning_action(const physics_params_t *params, uint16_t fuel, uint8_t phase, float temperature,
                                    float pressure, int32_t x, int32_t y, int32_t z) {
    // A null result does not stop the fire: the callers still remove the portion, it just leaves
    // no products.
    if (!actions_type_present(ACTION_TYPE_BURNING)) {
        return nullptr;
    }
    const action_context_t context = _context(params, phase, temperature, pressure);
    const action_def_t *action = actions_block_match(ACTION_TYPE_BURNING, fuel, &context);
    if (!action || !action->consume) {
        return nullptr;
    }
    // The temperature enters as a whole number, so 900.2 and 900.8 draw alike in the same cell.
    // The constant sets this draw apart from those of heat ignition and of actions at the same
    // cell and temperature.
    const uint64_t seed = _cell_seed(x, y, z) ^ 0xb52u ^ static_cast<uint64_t>(_float_trunc_i64(temperature));
    return _chance(action->chance, seed) ? action : nullptr;
}

// One portion of fuel in the cell's runs: false when the cell has no run of the fuel.
bool _burn_run_portion(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       uint16_t fuel, float ambient, float *temperature, float pressure, bool *left) {
    // Burns up to 16 units of the fuel run nearest the end of the list. A full run of 255 units
    // thus lasts 16 portions, fifteen of 16 units and one of 15. On false neither the store nor
    // left has been touched, and _fire_burn turns to the gas record.
    const cell_word_t word = _st_block_get(store, x, y, z);
    cell_run_t runs[PHYS_RUNS_MAX];
    uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    int32_t at = -1;
    for (int32_t i = n - 1; i >= 0 && at < 0; --i) {
        if (runs[i].block == fuel && runs[i].amount > 0) {
            at = i;
        }
    }
    if (at < 0) {
        return false;
    }
    if (_def_modeled(_def(fuel))) {
        runs[at].amount = 16; // a plant burns up in one portion
    }
    const uint16_t portion = std::min<uint16_t>(runs[at].amount, 16);
    const action_def_t *action = _burning_action(params, fuel, runs[at].phase, *temperature, pressure, x, y, z);
    if (action) {
        // The action may raise or lower the temperature through the pointer, so the delta for
        // released gases must be worked out after this call, as it is below.
        n = _runs_action_substitute(params, runs, n, static_cast<uint8_t>(at), portion, action, x, y, z, temperature,
                                    pressure, nullptr);
    } else {
        runs[at].amount = static_cast<uint16_t>(runs[at].amount - portion);
    }
    _runs_write_split(store, params, x, y, z, runs, n, *temperature - ambient, nullptr);
    _wake_neighbours(store, x, y, z, CELL_TIER_KINETIC | CELL_TIER_THERMAL);
    cell_run_t after[PHYS_RUNS_MAX];
    // The cell is read again instead of trusting the local runs, because writing them and
    // releasing gases may have changed what it holds.
    const uint8_t m = _cell_runs_at(store, _st_block_get(store, x, y, z), x, y, z, after, nullptr);
    *left = false;
    for (uint8_t i = 0; i < m; ++i) {
        *left = *left || (after[i].block == fuel && after[i].amount > 0);
    }
    return true;
}

// One portion of a fuel gas in the cell's gas record; left tells whether enough of it stays to burn on.
void _burn_gas_portion(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       uint16_t fuel, float ambient, float *temperature, float pressure, bool *left) {
    *left = false;
    // Burns up to 255 units of the fuel gas at once, against 16 for a run. From 300 units 45
    // remain and the fire goes on; from 260 only 5 remain, which is under the 16 needed, so it
    // ends with those 5 unburnt.
    cell_gas_t gas;
    if (!_st_gas_get(store, x, y, z, &gas)) {
        return;
    }
    int32_t at = -1;
    for (uint8_t i = 0; i < gas.count; ++i) {
        if (gas.entries[i].block == fuel && gas.entries[i].phase == CELL_PHASE_GAS && gas.entries[i].amount > 0) {
            at = i;
        }
    }
    if (at < 0) {
        return;
    }
    const uint32_t had = gas.entries[at].amount;
    const uint32_t portion = std::min<uint32_t>(had, 255);
    gas.entries[at].amount = static_cast<uint16_t>(had < 256 ? 0 : had - portion);
    struct product_t {
        uint16_t block;
        uint16_t amount;
        uint8_t phase;
    };
    // Products are gathered first and placed only after the reduced gas record is stored. Placing
    // them at once would let that later store overwrite gases just added to the cell.
    product_t products[PHYS_RUNS_MAX];
    uint32_t product_count = 0;
    if (const action_def_t *action = _burning_action(params, fuel, CELL_PHASE_GAS, *temperature, pressure, x, y, z)) {
        for (uint8_t r = 0; r < action->result_count; ++r) {
            const action_result_t &result = action->results[r];
            if (result.block) {
                const uint16_t block = actions_result_block(&result, fuel);
                if (block == 0) {
                    continue;
                }
                // A result's temperature applies from here on, so it decides the phase of this
                // product and of the ones after it; the order of the results matters.
                if (result.temperature > 0.0f) {
                    *temperature = result.temperature;
                }
                // Each unit burnt yields count units, held to 255 for one product: 200 units at
                // count 2 give 255, not 400.
                const uint32_t amount = static_cast<uint32_t>(result.count) * portion;
                if (amount > 0 && product_count < PHYS_RUNS_MAX) {
                    const block_def_t *def = _def(block);
                    const uint8_t phase = def && (def->frozen_mask & BLOCK_FROZEN_PHASE)
                                              ? def->frozen_phase
                                              : physics_phase_for(def, *temperature, pressure);
                    products[product_count++] =
                        product_t{block, static_cast<uint16_t>(std::min<uint32_t>(amount, 255)), phase};
                }
            } else if (result.item && params->action_item_fn) {
                // Items are counted per 16 units burnt and rounded down: 255 units at count 1 give
                // 15 items, while 10 units give none and the callback is not called.
                const uint32_t count = static_cast<uint32_t>(result.count) * portion / 16;
                const char *item = actions_result_item(&result, fuel);
                if (item && count >= 1) {
                    params->action_item_fn(params->action_item_user, item, static_cast<int32_t>(count), x, y, z,
                                           result.max_per_cell);
                }
            }
        }
    }
    cell_gas_entry_t entries[CELL_GAS_ENTRY_MAX];
    uint8_t count = 0;
    // Entries that reached 0 are dropped, so the stored record holds only gases that are present.
    for (uint8_t i = 0; i < gas.count; ++i) {
        if (gas.entries[i].amount > 0) {
            entries[count++] = gas.entries[i];
        }
    }
    _st_gas_set(store, x, y, z, entries, count);
    const float delta = *temperature - ambient;
    for (uint32_t i = 0; i < product_count; ++i) {
        const product_t &p = products[i];
        if (p.phase == CELL_PHASE_GAS) {
            _gas_flue(store, params, x, y, z, p.block, p.amount, delta);
        } else {
            _cell_add_condensed(store, params, x, y, z, p.block, p.phase, p.amount);
        }
    }
    _wake_neighbours(store, x, y, z, CELL_TIER_KINETIC | CELL_TIER_THERMAL);
    _rewake(store, x, y, z, CELL_TIER_KINETIC | CELL_TIER_THERMAL, false);
    if (_st_gas_get(store, x, y, z, &gas)) {
        for (uint8_t i = 0; i < gas.count; ++i) {
            if (gas.entries[i].block == fuel && gas.entries[i].phase == CELL_PHASE_GAS && gas.entries[i].amount >= 16) {
                *left = true;
            }
        }
    }
}

} // namespace

// Advances one burning cell by dt. The fire ends when the fuel is gone, when a neighbour smothers
// it, or when air is short as a portion runs out. The returned bits tell the caller what was
// touched, consumed or ended; the temperature is handed back through the pointer and not stored
// here.
uint32_t _fire_burn(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float dt,
                    uint16_t burning, float *temperature, float pressure, physics_change_fn change, void *user) {
    uint32_t out = 0;
    const block_def_t *def = _def(burning);
    bool goes_on = def && _fire_fuel_def(store, params, x, y, z, burning) != 0;
    if (goes_on) {
        // Smothering is checked on every step and ends the fire at once, whereas oxygen is asked
        // for only when a portion ends.
        uint8_t smothered = 0;
        _fire_neighbour_air(store, params, x, y, z, nullptr, &smothered);
        goes_on = !smothered;
    }
    if (goes_on) {
        *temperature = std::max(*temperature, _burn_temperature(def));
        // Spreads the work over time: a cell takes its turn when its hash plus the clock is a
        // multiple of 8. With hash 13 that is at clock 3, then 11, while cells with other hashes
        // fall on other steps.
        const bool spread_now = ((_cell_hash(x, y, z) + g_fire_clock) & 7u) == 0;
        if (spread_now) {
            _fire_spread_instant(store, params, x, y, z, change, user);
            out |= PHYS_BURN_TOUCHED;
        }
        cell_dynamics_t record;
        const float had = _st_dynamics_get(store, x, y, z, &record) ? record.burn_time : 0.0f;
        // The time left may fall below zero, and that debt is carried into the next portions. With
        // 0.1 s left and a dt of 0.5 the debt is 0.4; portions of 0.3 s bring it to -0.1 and then
        // 0.2, so two portions burn in this step.
        float left = had - dt;
        if (left > 0.0f) {
            _st_dynamics_set_burn(store, x, y, z, burning, left);
            return out;
        }
        // A portion ends: it needs air to go on.
        float oxygen = 0.0f;
        _fire_neighbour_air(store, params, x, y, z, &oxygen, nullptr);
        if (oxygen < 0.7f * params->fire_min_oxygen) {
            goes_on = false;
            out |= PHYS_BURN_CONSUMED;
        } else {
            // If this step already spread on its clock turn, doing it again would only repeat the
            // same twelve tests.
            if (!spread_now) {
                _fire_spread_instant(store, params, x, y, z, change, user);
            }
            out |= PHYS_BURN_TOUCHED;
            const float ambient = _ambient_at(params, x, y, z);
            uint32_t portions = 0;
            while (goes_on) {
                bool fuel_left = false;
                // The runs go first on every portion, and the gas record is used only when no run
                // holds the fuel.
                if (!_burn_run_portion(store, params, x, y, z, burning, ambient, temperature, pressure, &fuel_left)) {
                    _burn_gas_portion(store, params, x, y, z, burning, ambient, temperature, pressure, &fuel_left);
                }
                portions++;
                out |= PHYS_BURN_CONSUMED;
                if (!fuel_left) {
                    goes_on = false;
                    break;
                }
                left += _fire_cycle_s(store, x, y, z, burning, _burn_time(def));
                // The cap bounds the loop when dt is long or the burn time is tiny; with a burn
                // time of 0 the debt would never be paid and the loop would last until the fuel
                // was gone.
                if (left > 0.0f || portions >= PHYS_FIRE_PORTIONS_MAX) {
                    break;
                }
            }
            if (goes_on) {
                // The cap was hit with debt still open. The debt is dropped and a fresh portion
                // begins, so the next step does not inherit an ever growing backlog.
                if (!(left > 0.0f)) {
                    left = _fire_cycle_s(store, x, y, z, burning, _burn_time(def));
                }
                _st_dynamics_set_burn(store, x, y, z, burning, left);
                return out;
            }
        }
    }
    // All ways of ending meet here. Only the burning state is cleared; the temperature keeps the
    // value it has reached.
    _st_dynamics_set_burn(store, x, y, z, 0, 0.0f);
    chunk_store_touch(store, x, y, z);
    return out | PHYS_BURN_ENDED;
}

bool _fire_heat_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       float ambient, float t_start, const cell_gas_t *gas, float *temperature, uint16_t *burning,
                       physics_change_fn change, void *user) {
    // Takes the hotter of the start of the step and now, so a cell that was hot enough but has
    // since cooled in this step still gets its chance.
    const float hottest = std::max(t_start, *temperature);
    const uint16_t main = cell_word_block(_st_block_get(store, x, y, z));
    uint16_t candidate = 0, wanted = 0;
    float ignite = 0.0f;
    // The cell's main block is tried first. The gas is looked at whenever that block does not
    // qualify, also when it can burn but is not hot enough yet.
    if (const block_def_t *def = _def(main); def && _flag(main, BLOCK_SIM_CAN_BURN) && def->ignite_temperature > 0.0f &&
                                             def->ignite_temperature <= hottest) {
        candidate = main;
        ignite = def->ignite_temperature;
    } else if (gas) {
        int32_t best = -1;
        for (uint8_t i = 0; i < gas->count; ++i) {
            const cell_gas_entry_t &e = gas->entries[i];
            if (e.phase == CELL_PHASE_GAS && e.amount >= 16 && e.block != params->medium_block &&
                _flag(e.block, BLOCK_SIM_CAN_BURN) && (best < 0 || e.amount > gas->entries[best].amount)) {
                best = i;
            }
        }
        // Only the most plentiful burnable gas is tested. If it is too cool to light, a scarcer
        // gas with a lower ignition point is not tried.
        if (best >= 0) {
            const block_def_t *gas_def = _def(gas->entries[best].block);
            if (gas_def && gas_def->ignite_temperature > 0.0f && gas_def->ignite_temperature <= hottest) {
                // For a gas, wanted names it, so exactly this gas is lit. For the main block
                // wanted stays 0 and _fire_ignite chooses by its own order, gas record first.
                candidate = wanted = gas->entries[best].block;
                ignite = gas_def->ignite_temperature;
            }
        }
    }
    if (candidate == 0) {
        return false;
    }
    // The chance grows from 0 at the ignition point to 1 at one and a half times it. With an
    // ignition point of 500, a cell at 600 has 100 / 250 = 0.4, and from 750 on it is certain.
    // Instantly burning blocks skip the ramp.
    const float chance =
        _flag(candidate, BLOCK_SIM_INSTANT_BURN) ? 1.0f : std::min(1.0f, (hottest - ignite) / (0.5f * ignite));
    uint64_t seed = _cell_seed(x, y, z) ^ static_cast<uint64_t>(_float_trunc_i64(*temperature));
    if (!(rand_next_float(&seed) < chance) || !_fire_ignite(store, params, x, y, z, wanted, change, user)) {
        return false;
    }
    // The record is read back so the caller goes on with the fire's temperature and burning block;
    // with its older, cooler value it would work against the delta just written.
    cell_dynamics_t record;
    if (_st_dynamics_get(store, x, y, z, &record)) {
        *temperature = std::max(*temperature, ambient + record.temperature_delta);
        *burning = record.burning_block;
    }
    return true;
}

// ---- wetness ----------------------------------------------------------------------------------------------------

bool _cell_wet(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t liquid,
               physics_change_fn change, void *user) {
    (void)params;
    // Wets the cell with one liquid. Being wet with the same liquid already counts as no change
    // and returns false, while a different wetting liquid takes its place.
    if (liquid == 0 || !_flag(liquid, BLOCK_SIM_WETTING)) {
        return false;
    }
    cell_dynamics_t record;
    const bool has_record = _st_dynamics_get(store, x, y, z, &record);
    if (has_record && record.wet_block == liquid) {
        return false;
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    bool can = cell_word_block(word) != 0 && _flag(cell_word_block(word), BLOCK_SIM_CAN_GET_WET);
    chunk_strata_t strata;
    // A cell whose main block cannot get wet still can if one of its strata does, so the strata
    // are searched only in that case.
    if (!can && _st_strata_get(store, x, y, z, &strata)) {
        for (uint8_t i = 0; i < strata.count && !can; ++i) {
            can = strata.strata[i].block != 0 && _flag(strata.strata[i].block, BLOCK_SIM_CAN_GET_WET);
        }
    }
    if (!can || !_st_dynamics_set_wet(store, x, y, z, liquid)) {
        return false;
    }
    chunk_store_touch(store, x, y, z);
    _report(store, x, y, z, has_record ? record.temperature_delta : 0.0f, has_record ? record.burning_block : 0,
            PHYSICS_CHANGE_WET, change, user);
    return true;
}

// Removes whatever liquid wets the cell and leaves heat and fire as they are; both are passed on
// unchanged in the report. Returns false if the cell was not wet.
bool _cell_dry(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
               physics_change_fn change, void *user) {
    (void)params;
    cell_dynamics_t record;
    if (!_st_dynamics_get(store, x, y, z, &record) || record.wet_block == 0) {
        return false;
    }
    _st_dynamics_set_wet(store, x, y, z, 0);
    chunk_store_touch(store, x, y, z);
    _report(store, x, y, z, record.temperature_delta, record.burning_block, PHYSICS_CHANGE_WET, change, user);
    return true;
}

bool physics_cell_floodable(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    if (!store) {
        return false;
    }
    reclaim_read_scope_t read; // the definitions read during the call
    const cell_word_t word = _st_block_get(store, x, y, z);
    const uint16_t block = cell_word_block(word);
    if (block == 0 || cell_word_phase(word) != CELL_PHASE_SOLID) {
        return false;
    }
    // For a shaped solid the units alone decide: 8 units pass, while 0 or 16 fail. The flag of the
    // block is asked only when there is no shape, and then the block must be a modeled one too.
    if (cell_word_shape(word) != 0) {
        const uint32_t units = shapes_units(cell_word_shape(word));
        return units >= 1 && units <= 15;
    }
    return _def_modeled(_def(block)) && _flag(block, BLOCK_SIM_FLOODABLE);
}

// Wets the cell itself and the one below, and goes one further down when the cell below is
// floodable. From y 10 that is 10 and 9, and also 8 if 9 is floodable. Each cell is judged on its
// own, so a refusal by one does not stop the next.
void _wet_spread(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t liquid,
                 physics_change_fn change, void *user) {
    const int32_t below = _coord_add(y, -1);
    _cell_wet(store, params, x, y, z, liquid, change, user);
    _cell_wet(store, params, x, below, z, liquid, change, user);
    if (physics_cell_floodable(store, x, below, z)) {
        _cell_wet(store, params, x, _coord_add(y, -2), z, liquid, change, user);
    }
}

bool physics_cell_wet(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      uint16_t liquid, physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    return store && params && _cell_wet(store, params, x, y, z, liquid, change, user);
}

bool physics_cell_dry(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    return store && params && _cell_dry(store, params, x, y, z, change, user);
}

// Spreads wetness from the liquid the cell itself holds. Only the last filled slot counts, so a
// wetting liquid with another block after it in the slots wets nothing.
void physics_cell_wet_spread(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params) {
        return;
    }
    uint16_t blocks[PHYS_RUNS_MAX];
    uint8_t phases[PHYS_RUNS_MAX];
    uint16_t amounts[PHYS_RUNS_MAX];
    _cell_to_slots(store, params, x, y, z, blocks, phases, amounts);
    uint16_t top = 0;
    // The slots are filled without gaps up to the first 0, which ends the search; the last block
    // seen is the top.
    for (uint32_t i = 0; i < PHYS_RUNS_MAX && blocks[i] != 0; ++i) {
        top = blocks[i];
    }
    if (top != 0 && _flag(top, BLOCK_SIM_WETTING)) {
        _wet_spread(store, params, x, y, z, top, change, user);
    }
}

// ---- actions at a cell ----------------------------------------------------------------------------------------------

bool _runs_write_split(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       const cell_run_t *runs, uint8_t count, float delta, bool *released) {
    // Parts a run list into what stays in the cell and what leaves as gas. Runs of the medium and
    // empty runs are kept with the rest, in their order; only real gases other than the medium are
    // released, at the given delta.
    cell_run_t kept[PHYS_RUNS_MAX] = {};
    cell_run_t gases[PHYS_RUNS_MAX] = {};
    uint8_t nk = 0, ng = 0;
    const uint16_t medium = params ? params->medium_block : 0;
    for (uint8_t i = 0; i < count && i < PHYS_RUNS_MAX; ++i) {
        if (runs[i].phase == CELL_PHASE_GAS && runs[i].block != 0 && runs[i].block != medium && runs[i].amount > 0) {
            gases[ng++] = runs[i];
        } else {
            kept[nk++] = runs[i];
        }
    }
    // The kept runs are written before any gas is released, so the gas meets the cell in its new
    // state and not the contents about to be replaced.
    const bool written = _cell_write_runs(store, params, x, y, z, kept, nk);
    for (uint8_t i = 0; i < ng; ++i) {
        _gas_flue(store, params, x, y, z, gases[i].block, gases[i].amount, delta);
    }
    if (released) {
        *released = ng > 0;
    }
    return written || ng > 0;
}

// Applies the modifiers of an action's results in list order, so an ignite followed by an
// extinguish leaves the cell unlit. Returns true if at least one changed something. The fuel
// matters only for igniting, where 0 means any.
bool _action_modifiers(chunk_store_t *store, const physics_params_t *params, const action_def_t *action, int32_t x,
                       int32_t y, int32_t z, uint16_t fuel, physics_change_fn change, void *user) {
    bool any = false;
    for (uint8_t r = 0; r < action->result_count; ++r) {
        const action_result_t &result = action->results[r];
        switch (result.modifier) {
        case ACTION_MODIFIER_IGNITE:
            // The call stands left of the "or" on purpose of order: swapped, an earlier success
            // would short-circuit it and the modifier would not run.
            any = _fire_ignite(store, params, x, y, z, fuel, change, user) || any;
            break;
        case ACTION_MODIFIER_EXTINGUISH:
            any = _fire_extinguish(store, params, x, y, z, change, user) || any;
            break;
        case ACTION_MODIFIER_TEMPERATURE: {
            if (cell_word_block(_st_block_get(store, x, y, z)) == 0) {
                break;
            }
            const float ambient = _ambient_at(params, x, y, z);
            cell_dynamics_t record;
            const bool has_record = _st_dynamics_get(store, x, y, z, &record);
            const float old = has_record ? record.temperature_delta : 0.0f;
            // A set value is an absolute temperature, any other is added to the present delta.
            // With ambient 288 and a delta of 12, setting 500 gives 212, while adding 100 gives
            // 112, a cell at 400.
            float delta = result.temperature_set ? result.modifier_value - ambient : old + result.modifier_value;
            if (ambient + delta < 0.0f) {
                delta = -ambient; // nothing is colder than 0 K
            }
            _wake(store, x, y, z, delta, has_record ? record.second_thermal : 0.0f,
                  CELL_TIER_KINETIC | CELL_TIER_THERMAL);
            chunk_store_touch(store, x, y, z);
            _wake_neighbours(store, x, y, z, CELL_TIER_THERMAL);
            _report(store, x, y, z, delta, has_record ? record.burning_block : 0, PHYSICS_CHANGE_GLOW, change, user);
            any = true;
            break;
        }
        default:
            break;
        }
    }
    return any;
}

bool physics_cell_action_modifiers(chunk_store_t *store, const physics_params_t *params, const action_def_t *action,
                                   int32_t x, int32_t y, int32_t z, uint16_t fuel, physics_change_fn change,
                                   void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    return store && params && action && _action_modifiers(store, params, action, x, y, z, fuel, change, user);
}

// Runs an action on one cell in a fixed order: find the run it applies to, draw the chance, apply
// the modifiers, then consume and replace the run. A failed draw leaves the cell untouched. True
// means that a modifier worked or the contents changed.
bool physics_cell_action_fire(chunk_store_t *store, const physics_params_t *params, const action_def_t *action,
                              int32_t x, int32_t y, int32_t z, const item_def_t *held, physics_change_fn change,
                              void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params || !action) {
        return false;
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    cell_run_t runs[PHYS_RUNS_MAX];
    uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    if (n == 0) {
        return false;
    }
    const float ambient = _ambient_at(params, x, y, z);
    float temperature = ambient + _dyn_delta(store, x, y, z);
    const float pressure = physics_cell_pressure(store, params, x, y, z);
    int32_t target = -1;
    // The run nearest the end that the action accepts is the target. Each run is tested with its
    // own phase, so an action bound to a liquid passes over a solid lying after it.
    for (int32_t i = n - 1; i >= 0 && target < 0; --i) {
        const cell_run_t &r = runs[i];
        if (r.block == 0 || r.amount == 0 || _is_medium_gas(params, r.block, r.phase)) {
            continue;
        }
        action_context_t context = _context(params, r.phase, temperature, pressure);
        context.held_item = held;
        if (actions_block_applies(action, r.block, &context)) {
            target = i;
        }
    }
    if (target < 0) {
        return false;
    }
    const uint64_t seed = _cell_seed(x, y, z) ^ static_cast<uint64_t>(_float_trunc_i64(temperature)) ^ 0xf17eu;
    if (!_chance(action->chance, seed)) {
        return false;
    }
    const uint16_t fuel = runs[target].block;
    // The modifiers run before the fuel is consumed, since igniting needs the fuel still in the
    // cell. They change only the dynamics record, so the runs read above still match the store.
    const bool modified = _action_modifiers(store, params, action, x, y, z, fuel, change, user);
    if (!action->consume) {
        return modified;
    }
    if (_def_modeled(_def(fuel))) {
        runs[target].amount = 16;
    }
    const float before = temperature;
    // The whole run is replaced here, not a portion of 16 as in burning.
    n = _runs_action_substitute(params, runs, n, static_cast<uint8_t>(target), runs[target].amount, action, x, y, z,
                                &temperature, pressure, nullptr);
    // A result temperature sets the cell's; otherwise the delta the modifiers may have set stands.
    const float delta = temperature != before ? temperature - ambient : _dyn_delta(store, x, y, z);
    bool released = false;
    const bool written = _runs_write_split(store, params, x, y, z, runs, n, delta, &released);
    // If the contents did not change, no report of new contents goes out, but a modifier that
    // worked still makes the action count.
    if (!written && !released) {
        return modified;
    }
    _report(store, x, y, z, delta, _dyn_burning(store, x, y, z), PHYSICS_CHANGE_CONTENTS, change, user);
    _wake(store, x, y, z, delta, 0.0f, CELL_TIER_KINETIC | CELL_TIER_THERMAL);
    return true;
}
