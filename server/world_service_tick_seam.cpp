// World service: stand-ins for the settle, dropped-item and edit-queue steps of the world tick, which live in
// the tick's own modules. Settling follows the tick's rules closely enough for block entities to follow their
// blocks; dropped items, queued edits and crafting do nothing here. This file goes once those modules land.
#include "net/packet.h"
#include "server/world_service_internal.h"
#include "world/chunk_store.h"

namespace {

// The six cells that share a face with a cell, as x, y, z steps; _edit_propagate does not visit
// diagonal cells.
constexpr int32_t _NEIGHBOURS[6][3] = {{0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};

// The parameters are looked up for the column (x, z), and the height enters only in the
// physics_ambient call.
float _ambient(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    physics_params_t params;
    physics_params_at(&record->params, x, z, &params);
    float ambient = 0.0f;
    physics_ambient(&params, x, y, z, &ambient, nullptr);
    return ambient;
}

} // namespace

void _edit_settled(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature, bool absolute) {
    cell_dynamics_t dynamics;
    bool has = chunk_store_dynamics_get(record->store, x, y, z, &dynamics);
    // With absolute set, the argument is turned into a difference from the ambient: 30 given where
    // the ambient is 20 stores 10. Otherwise the argument is ignored and the stored delta is kept,
    // or 0 when the cell has none.
    float delta = absolute ? temperature - _ambient(record, x, y, z) : (has ? dynamics.temperature_delta : 0.0f);
    if (cell_word_block(chunk_store_block_get(record->store, x, y, z)) != 0) {
        // The set writes both thermal values, so the second one is read first and passed through
        // unchanged.
        chunk_store_dynamics_set(record->store, x, y, z, delta, has ? dynamics.second_thermal : 0.0f);
    } else {
        // A cell without a block keeps no dynamics, but the steps below still run for it, so
        // clearing a cell is synced, propagated and broadcast too.
        chunk_store_dynamics_clear(record->store, x, y, z);
    }
    _block_entity_sync(record, x, y, z);
    _edit_propagate(record, x, y, z);
    _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
    _block_update_broadcast(record, x, y, z, delta);
}

void _settled_seeded(world_dim_t *record, int32_t x, int32_t y, int32_t z, float heat_capacity, float temperature) {
    physics_params_t params;
    physics_params_at(&record->params, x, z, &params);
    float total = physics_cell_matter_heat_capacity(record->store, &params, x, y, z);
    // A negative heat capacity stands for the whole cell, and one above the total is cut to it, so
    // the share stays between 0 and the total.
    float share = heat_capacity < 0.0f || heat_capacity > total ? total : heat_capacity;
    cell_dynamics_t dynamics;
    float old_delta = chunk_store_dynamics_get(record->store, x, y, z, &dynamics) ? dynamics.temperature_delta : 0.0f;
    float ambient = _ambient(record, x, y, z);
    float new_delta = temperature - ambient;
    // Mean weighted by heat capacity: with a total of 100, a share of 25, an old delta of 0 and a
    // new one of 40, the result is 10. Without matter there is nothing to weigh, and the division
    // by zero is avoided.
    float delta = total > 0.0f ? ((total - share) * old_delta + share * new_delta) / total : new_delta;
    // The ambient is added back because _edit_settled subtracts it again when absolute is set.
    _edit_settled(record, x, y, z, ambient + delta, true);
}

void _edit_propagate(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    for (const auto &offset : _NEIGHBOURS) {
        int32_t nx = x + offset[0];
        int32_t ny = y + offset[1];
        int32_t nz = z + offset[2];
        if (cell_word_block(chunk_store_block_get(record->store, nx, ny, nz)) == 0) {
            continue;
        }
        cell_dynamics_t dynamics;
        bool has = chunk_store_dynamics_get(record->store, nx, ny, nz, &dynamics);
        // The neighbour is woken with the values it already has, so waking it does not alter its
        // temperature.
        chunk_store_dynamics_wake(record->store, nx, ny, nz, has ? dynamics.temperature_delta : 0.0f,
                                  has ? dynamics.second_thermal : 0.0f, 3);
    }
    // The record travels as the user pointer, which _fire_on_change casts back to world_dim_t.
    physics_cell_wet_spread(record->store, &record->params, x, y, z, _fire_on_change, record);
}

void _fire_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t, float temperature_delta, uint32_t,
                     uint32_t) {
    auto *record = static_cast<world_dim_t *>(user);
    _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
    _block_update_broadcast(record, x, y, z, temperature_delta);
}

void _item_place_overflow_locked(uint16_t, int32_t, int32_t, int32_t, uint16_t, uint32_t) {}

void world_service_block_action_sync(uint16_t, const packet_block_action_t *) {}

void world_service_layer_action_sync(uint16_t, const packet_layer_action_t *) {}

bool _action_craft_locked(world_dim_t *, const action_def_t *, int32_t, int32_t, int32_t, const item_def_t *) {
    return false;
}
