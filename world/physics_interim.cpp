// Interim steps of the parts of the physics that are still to come: heat exchange and latent heat, fire,
// wetness, whole liquid bodies and the processes of random ticks. Each keeps the contract its callers rely on
// and does the least that is sound meanwhile:
//   - the thermal step applies phase transitions at the cell's stored temperature (phase bits and the
//     melting, freezing and condensing actions) and lets the cell settle; no heat moves;
//   - a random tick only audits the cell's phases (flag 1);
//   - ignition never succeeds, wetness never spreads;
//   - no liquid body is levelled as a whole, so every liquid cell flows cell by cell.
#include "world/chunk_store.h"
#include "world/physics_internal.h"

uint32_t g_bulk_budget = PHYS_BULK_BUDGET;
uint8_t g_bulk_memo = 0;
uint32_t g_bulk_refused = 0;
uint32_t g_fire_clock = 0;

void _thermal_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                   physics_change_fn change, void *user) {
    (void)dt;
    const cell_word_t word = chunk_store_block_get(store, x, y, z);
    if (cell_word_block(word) == 0) {
        _sleep(store, x, y, z, CELL_TIER_THERMAL);
        return;
    }
    cell_dynamics_t record;
    const bool has_record = chunk_store_dynamics_get(store, x, y, z, &record);
    float ambient = 0.0f;
    physics_ambient(params, x, y, z, &ambient, nullptr);
    const float pressure = physics_cell_pressure(store, params, x, y, z);
    float temperature = ambient + (has_record ? record.temperature_delta : 0.0f);
    uint16_t burning = has_record ? record.burning_block : 0;
    cell_word_t next = word;
    if (_cell_transition_apply(store, params, x, y, z, ambient, pressure, &temperature, &burning, &next, change,
                               user)) {
        const uint32_t kinds = PHYSICS_CHANGE_PHASE | (next != word ? PHYSICS_CHANGE_CONTENTS : 0);
        if (change) {
            change(user, x, y, z, next, temperature - ambient, burning, kinds);
        }
        _wake(store, x, y, z, temperature - ambient, has_record ? record.second_thermal : 0.0f, CELL_TIER_KINETIC);
    }
    if (cell_word_block(next) == 0) {
        chunk_store_dynamics_clear(store, x, y, z);
        return;
    }
    _sleep(store, x, y, z, CELL_TIER_THERMAL);
}

void _random_tick_cell(chunk_store_t *store, const physics_params_t *params, uint64_t *random, int32_t x, int32_t y,
                       int32_t z, uint8_t flags, physics_change_fn change, void *user) {
    (void)random;
    (void)change;
    (void)user;
    if (flags & 1) {
        _phase_audit(store, params, x, y, z);
    }
}

bool _fire_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t fuel,
                  physics_change_fn change, void *user) {
    (void)store, (void)params, (void)x, (void)y, (void)z, (void)fuel, (void)change, (void)user;
    return false;
}

void _wet_spread(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t liquid,
                 physics_change_fn change, void *user) {
    (void)store, (void)params, (void)x, (void)y, (void)z, (void)liquid, (void)change, (void)user;
}

bool _bulk_level(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                 physics_change_fn change, void *user) {
    (void)store, (void)params, (void)x, (void)y, (void)z, (void)change, (void)user;
    return false;
}
