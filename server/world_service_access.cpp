// World service: single-cell operations for scripts, the console and the network's physics probe, and the
// mark that tells a thread it holds the world lock.
#include "content/actions.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "net/packet.h"
#include "server/simulation.h"
#include "server/weather_service.h"
#include "server/world_service_internal.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/dimension.h"

#include <cstring>

namespace {

// Carries out reads and changes of single cells of the live world for callers inside and outside
// the tick. An operation from outside goes through _op_begin, which takes the world lock and finds
// the dimension, usually loads the chunk with _op_load, then runs a _locked helper or a physics
// call and unlocks. The sim operations enter through _sim_record instead and share several of
// those helpers, because their callers already hold the lock. A mark per thread, kept by
// _world_lock and _world_unlock, lets _op_begin refuse a nested call. The physics query takes
// neither path: it becomes a pool task that reads under the lock and sends afterwards.
const char *const _TAG = WORLD_SERVICE_TAG;

// Thread-local, so a thread learns only about itself and needs no synchronisation to read it. It
// says nothing about whether some other thread holds the lock.
thread_local bool t_world_lock_held = false;

logger_throttle_t g_refuse_throttle;

// Takes the world lock for a public operation: the dimension's record with the lock held, or null (lock not
// held) while the service is down, for a dimension past the last, or when this thread holds the lock already.
world_dim_t *_op_begin(uint16_t dim, const char *operation) {
    // This first look at the flag is made without the lock, so that a call to a stopped service
    // returns at once instead of queueing for the mutex.
    if (!g_service_active.load()) {
        return nullptr;
    }
    // Has to come before _world_lock: the mutex is not recursive, so a thread that already holds
    // it would wait for itself.
    if (t_world_lock_held) {
        logger_log_throttled(&g_refuse_throttle, 5000, LOG_ERROR, _TAG,
                             "%s called with the world lock held (from inside a block-entity callback or the world "
                             "tick); refused",
                             operation);
        return nullptr;
    }
    _world_lock();
    // The flag is read again because the service may have stopped while this thread waited for the
    // lock. When there is no record the lock is released here, so a caller must call _world_unlock
    // exactly when it got a record, on every path out.
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    if (!record) {
        _world_unlock();
    }
    return record;
}

// Loads the cell's chunk when it is not resident (world lock held); false when no chunk can be made.
bool _op_load(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    chunk_pos_t pos = chunk_pos_from_cell(x, y, z);
    // The load runs only when the store has no such chunk. It happens with the world lock held, so
    // the tick and other lock users wait for it.
    return chunk_store_get(record->store, pos) || _dim_chunk_load(record, pos);
}

// Only looks in the store and never loads, which lets the sim operations and the column read use
// it without making terrain.
bool _resident(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    return chunk_store_get(record->store, chunk_pos_from_cell(x, y, z)) != nullptr;
}

// The record for an operation under the lock the caller holds; null while down or for a bad dimension.
world_dim_t *_sim_record(uint16_t dim) {
    // Takes no lock and does not check the mark: holding the world lock is the caller's duty, also
    // for as long as it uses the record.
    return g_service_active.load() ? _dim_get(dim) : nullptr;
}

// The cell's current temperature delta (0 without a dynamics record).
float _delta(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    // The struct is left uninitialised and is read only when the store reports a record.
    cell_dynamics_t dynamics;
    return chunk_store_dynamics_get(record->store, x, y, z, &dynamics) ? dynamics.temperature_delta : 0.0f;
}

// The chunk joins the dirty list and every client gets the cell now.
void _change_broadcast(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
    _block_update_broadcast(record, x, y, z, _delta(record, x, y, z));
}

// Must run before a physics call that depends on the block flags. Ignite, wet and the random tick
// call it after their chunk is there; when nothing has marked the flags dirty it costs one test.
void _flags_refresh() {
    if (blocks_sim_flags_dirty()) {
        blocks_sim_flags_rebuild();
    }
}

// The dimension's parameters with the climate offset sampled at the cell's column.
physics_params_t _params_at(world_dim_t *record, int32_t x, int32_t z) {
    // The result is a struct of the caller's own, so it may be changed for one call, as the random
    // tick does with the weather, without altering the dimension's parameters.
    physics_params_t params;
    physics_params_at(&record->params, x, z, &params);
    return params;
}

// ---- the physics probe

struct _query_task_t {
    // The player's id is held by value, because the task runs on another thread after the callback
    // that supplied the pointer has returned.
    uint8_t player[16];
    uint16_t dim;
    int32_t x;
    int32_t y;
    int32_t z;
};

// Collects everything under the world lock, then serialises and sends after releasing it, so that
// the network call does not lengthen the time the lock is held. The response starts zeroed, and a
// cell that fails a test below simply leaves it so apart from the coordinates.
void _query_answer(_query_task_t *task) {
    packet_block_physics_response_t response = {};
    response.x = task->x;
    response.y = task->y;
    response.z = task->z;
    _world_lock();
    world_dim_t *record = g_service_active.load() ? _dim_get(task->dim) : nullptr;
    server_network_t *network = g_service.network;
    if (record && _resident(record, task->x, task->y, task->z)) {
        cell_word_t word = chunk_store_block_get(record->store, task->x, task->y, task->z);
        uint16_t block = cell_word_block(word);
        // Both tests count: block 0 is no block in whatever dimension, while dimension_is_empty
        // judges the block together with its phase for this particular dimension.
        if (block != 0 && !dimension_is_empty(record->dim, block, cell_word_phase(word))) {
            physics_params_t params = _params_at(record, task->x, task->z);
            response.has_block = 1;
            response.phase = cell_word_phase(word);
            response.temperature = physics_cell_temperature(record->store, &params, task->x, task->y, task->z);
            cell_dynamics_t dynamics;
            if (chunk_store_dynamics_get(record->store, task->x, task->y, task->z, &dynamics)) {
                // One tier bit is enough for the cell to count as awake.
                response.awake = dynamics.tiers != 0;
                response.burning_block = dynamics.burning_block;
                response.wet_block = dynamics.wet_block;
            }
            // The chunk cannot be null here: _resident found it above and the lock has been held
            // since.
            chunk_t *chunk = chunk_store_get(record->store, chunk_pos_from_cell(task->x, task->y, task->z));
            // The mask is 7, so a cell awake in one of these three tiers is enough to report the
            // whole chunk as active, even when the queried cell itself is asleep.
            response.chunk_active = chunk_dynamics_tier_count(chunk, 1 | 2 | 4) > 0;
            response.pressure = physics_cell_pressure(record->store, &params, task->x, task->y, task->z);
            response.mass = physics_cell_mass(record->store, task->x, task->y, task->z);
            response.support =
                physics_cell_support(record->store, &params, task->x, task->y, task->z, &response.support_flag);
        }
    }
    _world_unlock();
    uint8_t body[PACKET_BLOCK_PHYSICS_RESPONSE_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof(body));
    // Nothing is sent when there is no network or when the response could not be written;
    // otherwise the length sent is the writer's position, not the size of the array.
    if (network && packet_block_physics_response_write(&writer, &response)) {
        server_network_send_reliable(network, task->player, PACKET_BLOCK_PHYSICS_RESPONSE, body, writer.position);
    }
}

// The task owns its allocation once it has been queued, so it is freed here whatever the answer
// was.
void _query_task(void *user) {
    _query_answer(static_cast<_query_task_t *>(user));
    mem_free(user);
}

} // namespace

// ---- the lock mark ------------------------------------------------------------------------------------------------

void _world_lock(void) {
    // The mark is set only after the mutex is owned; while a thread is still waiting it does not
    // count as the holder.
    thread_mutex_lock(&g_edit_mutex);
    t_world_lock_held = true;
}

void _world_unlock(void) {
    // Cleared while the mutex is still owned, so the mark set by _world_lock never outlasts the
    // ownership it stands for.
    t_world_lock_held = false;
    thread_mutex_unlock(&g_edit_mutex);
}

// Sets the mark without touching the mutex, and remembers the former value so that marks can nest.
// With the mark false at first, the outer object saves false and an inner one saves true; the
// inner destructor puts back true and the outer one false.
world_lock_mark_t::world_lock_mark_t() : previous_(t_world_lock_held) {
    t_world_lock_held = true;
}

world_lock_mark_t::~world_lock_mark_t() {
    t_world_lock_held = previous_;
}

bool world_service_lock_held(void) {
    return t_world_lock_held;
}

// Fits the weather service to the callback form the physics expects: the user pointer is the
// dimension's record, and a null one reads dimension 0.
void _weather_field(void *user, int32_t x, int32_t z, physics_weather_t *out) {
    const world_dim_t *record = static_cast<const world_dim_t *>(user);
    weather_service_field(record ? record->dim : 0, x, z, out);
}

// ---- internal operations (world lock held) ----------------------------------------------------------------------

bool _block_read_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, block_read_t *out) {
    // A chunk that is not resident gives false before the output is cleared, so the caller's
    // struct keeps its old contents then.
    if (!out || !_resident(record, x, y, z)) {
        return false;
    }
    memset(out, 0, sizeof(*out));
    cell_word_t word = chunk_store_block_get(record->store, x, y, z);
    out->dimension = record->dim;
    out->block = cell_word_block(word);
    out->shape = cell_word_shape(word);
    out->color = cell_word_color(word);
    // The shift brings the lowest fill bit to bit 0 and the cast keeps eight bits, which drops the
    // higher bits of the word, the phase among them.
    out->fill = static_cast<uint8_t>(word >> CELL_WORD_FILL_SHIFT);
    out->phase = cell_word_phase(word);
    out->orientation = cell_word_orientation(word);
    out->empty = dimension_is_empty(record->dim, out->block, out->phase) ? 1 : 0;
    cell_dynamics_t dynamics;
    if (chunk_store_dynamics_get(record->store, x, y, z, &dynamics)) {
        out->has_dynamics = 1;
        // The burn time is copied only while something burns; a time in the record of a cell that
        // is not burning stays hidden as 0.
        if (dynamics.burning_block != 0) {
            out->burning_block = dynamics.burning_block;
            out->burn_time = dynamics.burn_time;
        }
    }
    physics_params_t params = _params_at(record, x, z);
    out->temperature = physics_cell_temperature(record->store, &params, x, y, z);
    out->pressure = physics_cell_pressure(record->store, &params, x, y, z);
    out->mass = physics_cell_mass(record->store, x, y, z);
    chunk_strata_t strata;
    if (chunk_store_strata_get(record->store, x, y, z, &strata)) {
        // The count is limited before the copy, so that it can never run past the fixed array in
        // the output.
        out->strata_count = strata.count > CELL_STRATA_MAX ? CELL_STRATA_MAX : strata.count;
        memcpy(out->strata, strata.strata, sizeof(cell_stratum_t) * out->strata_count);
    }
    cell_gas_t gas;
    if (chunk_store_gas_get(record->store, x, y, z, &gas)) {
        // Same limit for the gases: a count of 10 would be reported as 8 and only the first 8
        // entries copied.
        out->gas_count = gas.count > 8 ? 8 : gas.count;
        out->vacuum = gas.flags & 1;
        memcpy(out->gases, gas.entries, sizeof(cell_gas_entry_t) * out->gas_count);
    }
    return true;
}

bool _temperature_set_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, float kelvin) {
    // All refusals come before the first write, so a rejected temperature, a missing chunk or a
    // cell without a block leaves the world as it was.
    if (!physics_temperature_held(kelvin) || !_resident(record, x, y, z) ||
        cell_word_block(chunk_store_block_get(record->store, x, y, z)) == 0) {
        return false;
    }
    cell_dynamics_t dynamics;
    // The store sets the delta and this second value together, so the present one is read first
    // and handed back; otherwise setting a temperature would reset it.
    float second = chunk_store_dynamics_get(record->store, x, y, z, &dynamics) ? dynamics.second_thermal : 0.0f;
    physics_params_t params = _params_at(record, x, z);
    float ambient = 0.0f;
    physics_ambient(&params, x, y, z, &ambient, nullptr);
    // The store keeps the difference from the ambient temperature at this cell, not kelvin. With
    // an ambient of 288, setting 300 stores 12 and setting 270 stores -18.
    if (!chunk_store_dynamics_set(record->store, x, y, z, kelvin - ambient, second)) {
        return false;
    }
    // These steps follow the write because they depend on it: _change_broadcast reads the stored
    // delta back and sends it with the cell.
    chunk_store_touch(record->store, x, y, z);
    _edit_propagate(record, x, y, z);
    _change_broadcast(record, x, y, z);
    return true;
}

bool _gas_add_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t amount,
                     float temperature) {
    // An amount above 65535 is refused whole, not cut down to the limit. As in the temperature
    // helper, these tests precede every change.
    if (gas == 0 || amount == 0 || amount > 65535 || !_temperature_override_ok(temperature) ||
        !_resident(record, x, y, z)) {
        return false;
    }
    block_edit_result_t result = block_edit_gas_add(record->store, x, y, z, gas, amount, record->empty_block);
    if (!result.changed) {
        return false;
    }
    // A positive temperature is the gas's own, so the settling step gets it along with the heat
    // capacity of the added amount alone. At 0 or below the gas brings no temperature and the cell
    // is settled without one.
    if (temperature > 0.0f) {
        _settled_seeded(record, x, y, z, physics_run_heat_capacity(gas, CELL_PHASE_GAS, amount), temperature);
    } else {
        _edit_settled(record, x, y, z, 0.0f, false);
    }
    cell_dynamics_t dynamics;
    // Read only now, because the settling above may have changed the record. Waking also writes
    // the two thermal values, so the current ones are passed back to keep them; a cell without a
    // record starts at 0. The mask 1 | 2 wakes two of the tiers.
    bool has = chunk_store_dynamics_get(record->store, x, y, z, &dynamics);
    chunk_store_dynamics_wake(record->store, x, y, z, has ? dynamics.temperature_delta : 0.0f,
                              has ? dynamics.second_thermal : 0.0f, 1 | 2);
    return true;
}

void _gas_vent(world_dim_t *record, uint16_t gas, uint64_t amount) {
    // The exchange takes the mark before the rebuild begins. A change that sets it again during
    // the rebuild is therefore not lost: the next vent rebuilds once more.
    if (g_vent_tags_dirty.exchange(0)) {
        _vent_tags_rebuild();
    }
    while (amount > 0) {
        // The vent callback gets 16-bit amounts, so a larger one goes in pieces: 150000 becomes
        // 65535, 65535 and 18930. The position is passed as 0, 0, 0 because a vent here belongs to
        // a dimension and not to a cell.
        uint16_t piece = amount > 65535 ? 65535 : static_cast<uint16_t>(amount);
        _physics_on_vent(&record->vent, gas, piece, 0, 0, 0);
        amount -= piece;
    }
}

// ---- operations that take the world lock ----------------------------------------------------------------------

bool world_service_block_read(uint16_t dim, int32_t x, int32_t y, int32_t z, block_read_t *out) {
    // Tested before the lock, so a call that could give no result neither waits for the tick nor
    // loads a chunk.
    if (!out) {
        return false;
    }
    world_dim_t *record = _op_begin(dim, "world_service_block_read");
    if (!record) {
        return false;
    }
    bool ok = _op_load(record, x, y, z) && _block_read_locked(record, x, y, z, out);
    _world_unlock();
    return ok;
}

uint32_t world_service_column_read(uint16_t dim, int32_t x, int32_t y_top, int32_t z, uint32_t count,
                                   block_read_t *out) {
    if (!out || count == 0) {
        return 0;
    }
    world_dim_t *record = _op_begin(dim, "world_service_column_read");
    if (!record) {
        return 0;
    }
    uint32_t filled = 0;
    for (; filled < count; ++filled) {
        // Computed in 64 bits so that a column reaching the lowest coordinate cannot wrap round to
        // the top. From one above INT32_MIN with a count of 5, two rows are filled and the third
        // step ends the loop.
        int64_t y = static_cast<int64_t>(y_top) - filled;
        // Residence is tested for every cell, since the column crosses into other chunks on its
        // way down. The rows stay contiguous from y_top: the first gap ends the read, even if
        // chunks below it are resident.
        if (y < INT32_MIN || !_resident(record, x, static_cast<int32_t>(y), z)) {
            break;
        }
        block_read_t &row = out[filled];
        // Each row is cleared just before it is filled, so rows at and beyond the returned count
        // still hold whatever the caller had there.
        memset(&row, 0, sizeof(row));
        cell_word_t word = chunk_store_block_get(record->store, x, static_cast<int32_t>(y), z);
        row.dimension = dim;
        row.block = cell_word_block(word);
        row.shape = cell_word_shape(word);
        row.color = cell_word_color(word);
        row.fill = static_cast<uint8_t>(word >> CELL_WORD_FILL_SHIFT);
        row.phase = cell_word_phase(word);
        row.empty = dimension_is_empty(dim, row.block, row.phase) ? 1 : 0;
        chunk_strata_t strata;
        if (chunk_store_strata_get(record->store, x, static_cast<int32_t>(y), z, &strata)) {
            row.strata_count = strata.count > CELL_STRATA_MAX ? CELL_STRATA_MAX : strata.count;
            memcpy(row.strata, strata.strata, sizeof(cell_stratum_t) * row.strata_count);
        }
    }
    _world_unlock();
    return filled;
}

void world_service_block_physics_query(const uint8_t player_uuid[16], uint16_t dim, int32_t x, int32_t y, int32_t z) {
    if (!player_uuid || !g_service_active.load()) {
        return;
    }
    auto *task = static_cast<_query_task_t *>(mem_calloc(1, sizeof(_query_task_t)));
    if (!task) {
        return;
    }
    memcpy(task->player, player_uuid, 16);
    task->dim = dim;
    task->x = x;
    task->y = y;
    task->z = z;
    // The pool pointer is tested and used under the request lock in one step, so it cannot change
    // between the two for others who respect that lock. This is not the world lock, which the task
    // itself takes later.
    thread_mutex_lock(&g_request_mutex);
    bool queued = g_service.chunk_pool && thread_pool_submit_front(g_service.chunk_pool, _query_task, task);
    thread_mutex_unlock(&g_request_mutex);
    // A task that was not queued still belongs to this function; a queued one may already have run
    // and been freed, so it must not be touched here.
    if (!queued) {
        mem_free(task);
    }
}

bool world_service_block_set_temperature(uint16_t dim, int32_t x, int32_t y, int32_t z, float kelvin) {
    world_dim_t *record = _op_begin(dim, "world_service_block_set_temperature");
    if (!record) {
        return false;
    }
    bool ok = _op_load(record, x, y, z) && _temperature_set_locked(record, x, y, z, kelvin);
    _world_unlock();
    return ok;
}

bool world_service_block_set_color(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t color) {
    world_dim_t *record = _op_begin(dim, "world_service_block_set_color");
    if (!record) {
        return false;
    }
    bool ok = false;
    if (_op_load(record, x, y, z)) {
        cell_word_t word = chunk_store_block_get(record->store, x, y, z);
        if (cell_word_block(word) != 0) {
            // The mask keeps the low 13 bits: 0x2001 is stored as 1. The rest of the cell word is
            // carried over from the word just read.
            ok = chunk_store_block_set(record->store, x, y, z, cell_word_with_color(word, color & 0x1FFF));
            if (ok) {
                _change_broadcast(record, x, y, z);
            }
        }
    }
    _world_unlock();
    return ok;
}

bool world_service_block_ignite(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t fuel) {
    world_dim_t *record = _op_begin(dim, "world_service_block_ignite");
    if (!record) {
        return false;
    }
    bool ok = false;
    if (_op_load(record, x, y, z)) {
        _flags_refresh();
        ok = physics_cell_ignite(record->store, &record->params, x, y, z, fuel, _fire_on_change, record);
        // Neighbours are told only when the fire took hold. The cell's own change is reported
        // through _fire_on_change, which gets the record as its user pointer.
        if (ok) {
            _edit_propagate(record, x, y, z);
        }
    }
    _world_unlock();
    return ok;
}

bool world_service_block_extinguish(uint16_t dim, int32_t x, int32_t y, int32_t z) {
    world_dim_t *record = _op_begin(dim, "world_service_block_extinguish");
    if (!record) {
        return false;
    }
    // There is no load step: putting out a fire, like drying below, should not bring a chunk into
    // memory.
    bool ok = physics_cell_extinguish(record->store, &record->params, x, y, z, _fire_on_change, record);
    _world_unlock();
    return ok;
}

bool world_service_block_wet(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t liquid) {
    world_dim_t *record = _op_begin(dim, "world_service_block_wet");
    if (!record) {
        return false;
    }
    bool ok = false;
    if (_op_load(record, x, y, z)) {
        _flags_refresh();
        ok = physics_cell_wet(record->store, &record->params, x, y, z, liquid, _fire_on_change, record);
    }
    _world_unlock();
    return ok;
}

bool world_service_block_dry(uint16_t dim, int32_t x, int32_t y, int32_t z) {
    world_dim_t *record = _op_begin(dim, "world_service_block_dry");
    if (!record) {
        return false;
    }
    bool ok = physics_cell_dry(record->store, &record->params, x, y, z, _fire_on_change, record);
    _world_unlock();
    return ok;
}

bool world_service_block_wet_state(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t *out_block) {
    world_dim_t *record = _op_begin(dim, "world_service_block_wet_state");
    if (!record) {
        return false;
    }
    cell_dynamics_t dynamics;
    // The order matters: the record is filled only when the lookup succeeds, and only then may its
    // wet block be read. On false the caller's output is not written.
    bool ok = chunk_store_dynamics_get(record->store, x, y, z, &dynamics) && dynamics.wet_block != 0;
    if (ok && out_block) {
        *out_block = dynamics.wet_block;
    }
    _world_unlock();
    return ok;
}

bool world_service_block_burn_state(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t *out_block,
                                    float *out_time) {
    world_dim_t *record = _op_begin(dim, "world_service_block_burn_state");
    if (!record) {
        return false;
    }
    cell_dynamics_t dynamics;
    // Same order as in the wet state. Either output may be null, and both keep their old values
    // when the cell is not burning.
    bool ok = chunk_store_dynamics_get(record->store, x, y, z, &dynamics) && dynamics.burning_block != 0;
    if (ok) {
        if (out_block) {
            *out_block = dynamics.burning_block;
        }
        if (out_time) {
            *out_time = dynamics.burn_time;
        }
    }
    _world_unlock();
    return ok;
}

bool world_service_block_set_gases(uint16_t dim, int32_t x, int32_t y, int32_t z, const cell_gas_entry_t *entries,
                                   uint8_t count) {
    // A null list is accepted together with a count of 0, which passes an empty list on to the
    // store.
    if (count > 0 && !entries) {
        return false;
    }
    world_dim_t *record = _op_begin(dim, "world_service_block_set_gases");
    if (!record) {
        return false;
    }
    bool ok = _op_load(record, x, y, z) && chunk_store_gas_set(record->store, x, y, z, entries, count);
    if (ok) {
        cell_dynamics_t dynamics;
        bool has = chunk_store_dynamics_get(record->store, x, y, z, &dynamics);
        // The thermal values are handed back as they are, for the same reason as in
        // _gas_add_locked, so that replacing the gases does not move the cell's temperature delta.
        chunk_store_dynamics_wake(record->store, x, y, z, has ? dynamics.temperature_delta : 0.0f,
                                  has ? dynamics.second_thermal : 0.0f, 1 | 2);
        chunk_store_touch(record->store, x, y, z);
        _change_broadcast(record, x, y, z);
    }
    _world_unlock();
    return ok;
}

bool world_service_block_gas_add(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t amount,
                                 float temperature) {
    // Only the gas number is tested ahead of the lock; the amount and the temperature are judged
    // in _gas_add_locked, after the chunk has been loaded.
    if (gas == 0) {
        return false;
    }
    world_dim_t *record = _op_begin(dim, "world_service_block_gas_add");
    if (!record) {
        return false;
    }
    bool ok = _op_load(record, x, y, z) && _gas_add_locked(record, x, y, z, gas, amount, temperature);
    _world_unlock();
    return ok;
}

bool world_service_gas_vent(uint16_t dim, uint16_t gas, uint64_t amount) {
    if (gas == 0 || amount == 0) {
        return false;
    }
    world_dim_t *record = _op_begin(dim, "world_service_gas_vent");
    if (!record) {
        return false;
    }
    // Needs the dimension's record, so it cannot join the argument tests above the lock: venting
    // the medium the dimension is already filled with is refused.
    bool ok = gas != record->empty_block;
    if (ok) {
        _gas_vent(record, gas, amount);
    }
    _world_unlock();
    return ok;
}

bool world_service_block_random_tick(uint16_t dim, int32_t x, int32_t y, int32_t z) {
    world_dim_t *record = _op_begin(dim, "world_service_block_random_tick");
    if (!record) {
        return false;
    }
    if (_op_load(record, x, y, z)) {
        _flags_refresh();
        physics_params_t params = _params_at(record, x, z);
        // The weather at this column is put into the local copy of the parameters before the tick
        // uses it. Without a weather source, the weather that came with the parameters stays.
        if (params.weather_fn) {
            params.weather_fn(params.weather_user, x, z, &params.weather);
        }
        physics_random_tick_cell(record->store, &params, x, y, z, time_monotonic_us_get(), 7, _fire_on_change, record);
    }
    _world_unlock();
    return true;
}

bool world_service_block_body(uint16_t dim, int32_t x, int32_t y, int32_t z, physics_bulk_body_t *out) {
    if (!out) {
        return false;
    }
    world_dim_t *record = _op_begin(dim, "world_service_block_body");
    if (!record) {
        return false;
    }
    bool ok = false;
    if (_op_load(record, x, y, z)) {
        physics_params_t params = _params_at(record, x, z);
        ok = physics_bulk_body(record->store, &params, x, y, z, out);
    }
    _world_unlock();
    return ok;
}

uint8_t world_service_block_support(uint16_t dim, int32_t x, int32_t y, int32_t z, uint8_t *reach) {
    world_dim_t *record = _op_begin(dim, "world_service_block_support");
    if (!record) {
        return 0;
    }
    // Stays 0 when no chunk can be made, the same answer as for a cell that gravity does not act
    // on; reach is then left as the caller had it.
    uint8_t verdict = 0;
    if (_op_load(record, x, y, z)) {
        physics_params_t params = _params_at(record, x, z);
        verdict = physics_cell_support(record->store, &params, x, y, z, reach);
    }
    _world_unlock();
    return verdict;
}

bool world_service_block_bulk_level(uint16_t dim, int32_t x, int32_t y, int32_t z) {
    world_dim_t *record = _op_begin(dim, "world_service_block_bulk_level");
    if (!record) {
        return false;
    }
    bool ok = false;
    if (_op_load(record, x, y, z)) {
        physics_params_t params = _params_at(record, x, z);
        ok = physics_bulk_level(record->store, &params, x, y, z, _fire_on_change, record);
    }
    _world_unlock();
    return ok;
}

bool world_service_block_bulk_transition(uint16_t dim, int32_t x, int32_t y, int32_t z) {
    world_dim_t *record = _op_begin(dim, "world_service_block_bulk_transition");
    if (!record) {
        return false;
    }
    bool ok = false;
    if (_op_load(record, x, y, z)) {
        uint32_t rate = simulation_tick_rate_get();
        // The step covers four ticks, as the thermal pass does: at 20 ticks per second it is 4 /
        // 20 = 0.2 s. A rate of 0 would divide by zero, so it takes the same 0.2 s.
        float dt = rate ? 4.0f / static_cast<float>(rate) : 0.2f;
        physics_params_t params = _params_at(record, x, z);
        ok = physics_bulk_transition(record->store, &params, dt, x, y, z, _fire_on_change, record);
    }
    _world_unlock();
    return ok;
}

bool world_service_action_fire(uint16_t dim, const char *action_id, int32_t x, int32_t y, int32_t z,
                               const char *held_item_id) {
    if (!action_id) {
        return false;
    }
    world_dim_t *record = _op_begin(dim, "world_service_action_fire");
    if (!record) {
        return false;
    }
    bool ok = false;
    if (_op_load(record, x, y, z)) {
        // Opened before the first lookup and held to the end of this block, because the action and
        // item definitions found inside it are used until then.
        reclaim_read_scope_t section;
        const action_def_t *action = actions_def_get(action_id);
        // A null or empty id means a bare hand and is passed on as a null item.
        const item_def_t *held = held_item_id && held_item_id[0] ? items_def_get(held_item_id) : nullptr;
        // Crafting goes to its own handler and does not pass through the physics. An unknown
        // action matches neither branch, so the result stays false.
        if (action && action->trigger_type == ACTION_TYPE_CRAFT) {
            ok = _action_craft_locked(record, action, x, y, z, held);
        } else if (action) {
            physics_params_t params = _params_at(record, x, z);
            ok = physics_cell_action_fire(record->store, &params, action, x, y, z, held, _fire_on_change, record);
            if (ok) {
                _edit_propagate(record, x, y, z);
            }
        }
    }
    _world_unlock();
    return ok;
}

// ---- operations for code under the world lock ---------------------------------------------------------------------

bool world_service_sim_block_read(uint16_t dim, int32_t x, int32_t y, int32_t z, block_read_t *out) {
    world_dim_t *record = _sim_record(dim);
    // Shares the helper of the locking read, so both families give the same fields; the difference
    // is that a chunk that is not resident gives false here instead of being loaded.
    return record && _block_read_locked(record, x, y, z, out);
}

bool world_service_sim_temperature_set(uint16_t dim, int32_t x, int32_t y, int32_t z, float kelvin) {
    world_dim_t *record = _sim_record(dim);
    return record && _temperature_set_locked(record, x, y, z, kelvin);
}

bool world_service_sim_gas_add(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t amount,
                               float temperature) {
    world_dim_t *record = _sim_record(dim);
    return record && _gas_add_locked(record, x, y, z, gas, amount, temperature);
}

bool world_service_sim_gas_vent(uint16_t dim, uint16_t gas, uint64_t amount) {
    world_dim_t *record = _sim_record(dim);
    // Makes the same refusals as the locking version, which has to split them because it gets the
    // record only with the lock.
    if (!record || gas == 0 || amount == 0 || gas == record->empty_block) {
        return false;
    }
    _gas_vent(record, gas, amount);
    return true;
}

bool world_service_sim_layer_add(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t block, float temperature) {
    world_dim_t *record = _sim_record(dim);
    if (!record || !block_edit_is_layered(record->store, x, y, z)) {
        return false;
    }
    uint16_t blocks[BLOCK_EDIT_SLOTS];
    uint8_t phases[BLOCK_EDIT_SLOTS];
    block_edit_cell_slots(record->store, x, y, z, blocks, phases);
    // Goes up from slot 0, so the lowest gap is filled first even when slots above it are
    // occupied.
    for (uint8_t slot = 0; slot < BLOCK_EDIT_SLOTS; ++slot) {
        if (dimension_is_empty(dim, blocks[slot], phases[slot])) {
            packet_layer_action_t action = {};
            action.op = 0;
            action.x = x;
            action.y = y;
            action.z = z;
            // The action counts slots from 1 while the arrays count from 0: a gap at index 0 is
            // sent as slot 1.
            action.slot = static_cast<uint8_t>(slot + 1);
            action.block = block;
            action.temperature = temperature;
            // The edit goes into the queue, which does not need the world lock the caller is
            // holding. The result true therefore means queued: the cell is still unchanged on
            // return and gets the layer when a later tick applies it.
            world_service_layer_action_sync(dim, &action);
            return true;
        }
    }
    return false;
}

uint32_t world_service_sim_item_spawn(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *item_id,
                                      uint32_t count) {
    world_dim_t *record = _sim_record(dim);
    // A missing id becomes item 0, the number that also stands for an unknown item, so one test
    // below refuses both.
    uint16_t item = item_id ? items_id_get(item_id) : 0;
    if (!record || item == 0 || count == 0) {
        return 0;
    }
    _item_place_overflow_locked(record, x, y, z, item, count);
    return count;
}
