// World service: the simulation passes of the dimensions inside a simulated world tick. The physics runs on
// even ticks near the players first (their halo of chunks), then on awake cells elsewhere with what is left
// of the same cell budget; awake block entities tick every tick within a budget that resumes where it ran
// out; once a second each dimension scans for multiblocks to form and lets the heat act on its dropped items.
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/multiblocks.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "server/world_service_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/climate.h"
#include "world/dimension.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Advances the dimensions of g_service by one simulated tick, entered through _sim_passes_run
// while world_service_tick holds the world lock. For physics, a sorted list of chunks around the
// players is built first, and the awake chunks are filtered against it so that no chunk is handed
// over in both lists. Cell changes come back through _physics_on_change, and chunks with dynamics
// records join the dirty list that the save pass later drains. Cursors and time stamps kept in the
// dimension's record carry the progress of the random, block entity and once-a-second passes from
// one tick to the next.
const char *const _TAG = WORLD_SERVICE_TAG;

// Each warning has a throttle of its own, shared by the dimensions.
logger_throttle_t g_fire_shed_throttle;
logger_throttle_t g_entity_budget_throttle;

// Orders by x, then y, then z. The sort in _halo_build and the binary search in _overflow_build
// must use this same order, or the search misses chunks that the halo holds.
bool _pos_less(const chunk_pos_t &a, const chunk_pos_t &b) {
    if (a.x != b.x) {
        return a.x < b.x;
    }
    if (a.y != b.y) {
        return a.y < b.y;
    }
    return a.z < b.z;
}

bool _pos_same(const chunk_pos_t &a, const chunk_pos_t &b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Floor rather than truncation puts -0.5 in chunk -1, not 0. The clamp stops one short of both
// int32 limits, so that _halo_build can add -1 or +1 without overflow: -2147483647 - 1 and
// 2147483646 + 1 still fit.
int32_t _player_chunk(double coordinate) {
    double c = std::floor(coordinate / CHUNK_SIZE);
    return c < -2147483647.0 ? -2147483647 : (c > 2147483646.0 ? 2147483646 : static_cast<int32_t>(c));
}

// The positions of the tier's awake chunks that the halo does not hold, in the store's order.
uint64_t _overflow_build(world_dim_t *record, uint8_t tier, const chunk_pos_t *halo, uint64_t halo_count,
                         chunk_pos_t **out) {
    // The store's list is filtered in place: with A, B, C awake and B in the halo, C moves to slot
    // 1 and the result is 2. An empty halo keeps the whole list. The caller frees the array.
    chunk_pos_t *awake = nullptr;
    uint32_t n = chunk_store_awake_positions(record->store, tier, &awake);
    uint64_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!std::binary_search(halo, halo + halo_count, awake[i], _pos_less)) {
            awake[kept++] = awake[i];
        }
    }
    *out = awake;
    return kept;
}

// Chunks of the list that are loaded and hold dynamics records join the dirty list.
void _dirty_if_dynamic(world_dim_t *record, const chunk_pos_t *positions, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        // Halo positions are computed from where players stand, so a position may have no loaded
        // chunk. One that is already dirty is not added twice, since _dim_dirty_add looks for it
        // first.
        chunk_t *chunk = chunk_store_get(record->store, positions[i]);
        if (chunk && chunk_dynamics_count(chunk) > 0) {
            _dim_dirty_add(record, positions[i]);
        }
    }
}

// Called on even ticks, so the kinetic step covers 2 dt. The thermal and random steps run when the
// tick divides by 4 and cover 4 dt: tick 8 runs the three of them, tick 10 the kinetic one alone.
void _physics_pass(world_dim_t *record, const net_client_info_t *players, uint32_t player_count, float dt,
                   uint64_t tick) {
    chunk_pos_t *halo = nullptr;
    uint64_t halo_count = _halo_build(record->dim, players, player_count, &halo);
    // Paired with the null call at the end of the function; a return added between the two would
    // leave this record set.
    _climate_offsets_keep(record);

    physics_params_t &params = record->params;
    params.convective_coefficient = dimension_convective_coefficient(record->dimension);
    params.temperature = climate_ambient_temperature_k(record->dimension, record->dim, nullptr, nullptr, tick);
    params.vent_fn = _physics_on_vent;
    params.vent_user = &record->vent;
    params.action_item_fn = _physics_on_action_item;
    params.action_item_user = &record->vent;
    const char *season = nullptr;
    uint32_t season_index = 0;
    uint32_t season_count = 0;
    // The season stays null when the dimension reports none, so a name from an earlier tick does
    // not linger in the record's params.
    params.season =
        dimension_season_get(record->dimension, tick, &season_index, &season, &season_count) ? season : nullptr;
    _atmosphere_year_check(record, tick);

    // Lives on this stack frame and is what _physics_on_change receives as its user pointer, which
    // it casts back to change_ctx_t.
    change_ctx_t context = {g_service.network, record};
    chunk_pos_t *overflow = nullptr;
    uint64_t overflow_count = _overflow_build(record, CELL_TIER_KINETIC, halo, halo_count, &overflow);
    // This assignment also clears the mark left by the previous pass. The thermal step below can
    // raise it but not lower it, so the random ticks see whether either step ran over.
    record->over_budget = physics_kinetic_tick(record->store, &params, 2.0f * dt, halo, halo_count, overflow,
                                               overflow_count, &record->kinetic_state, _physics_on_change, &context)
                              ? 1
                              : 0;
    _dirty_if_dynamic(record, overflow, overflow_count);
    mem_free(overflow);

    if (tick % 4 == 0) {
        overflow = nullptr;
        // Built afresh because the thermal tier has its own awake chunks; the kinetic list is
        // already freed.
        overflow_count = _overflow_build(record, CELL_TIER_THERMAL, halo, halo_count, &overflow);
        if (physics_thermal_tick(record->store, &params, 4.0f * dt, halo, halo_count, overflow, overflow_count,
                                 &record->thermal_state, _physics_on_change, &context)) {
            record->over_budget = 1;
        }
        _dirty_if_dynamic(record, overflow, overflow_count);
        mem_free(overflow);

        if (params.random_tick_frequency != 0) {
            // The three low bits are on; 5 turns off just the bit of value 2.
            uint8_t flags = 7;
            if (record->over_budget) {
                flags = 5; // fire spread is shed first when the physics is behind
                logger_log_throttled(&g_fire_shed_throttle, 5000, LOG_WARN, _TAG,
                                     "Fire-spread random ticks shed in dim %zu: physics is over its cell budget "
                                     "(weather and growth still running)",
                                     static_cast<size_t>(record->dim));
            }
            chunk_pos_t *loaded = nullptr;
            uint32_t n = chunk_store_loaded_positions(record->store, &loaded);
            if (n > 0) {
                uint64_t count = std::min<uint64_t>(n, WS_RANDOM_TICK_CHUNKS);
                // A window slides round the loaded chunks. With 10 loaded, a window of 4 and the
                // cursor at 8, it takes 8, 9, 0 and 1 and leaves the cursor at 2. With fewer
                // chunks than the window, count drops to n, so that none is taken twice in a pass.
                uint64_t start = record->random_tick_cursor % n;
                record->random_tick_cursor = (start + count) % n;
                chunk_pos_t window[WS_RANDOM_TICK_CHUNKS];
                for (uint64_t i = 0; i < count; ++i) {
                    window[i] = loaded[(start + i) % n];
                }
                physics_random_tick(record->store, &params, 4.0f * dt, window, count, tick, flags, _physics_on_change,
                                    &context);
                _dirty_if_dynamic(record, window, count);
            }
            mem_free(loaded);
        }
    }
    // Done once, after the last step, because the kinetic and thermal steps share this halo.
    _dirty_if_dynamic(record, halo, halo_count);
    mem_free(halo);
    _climate_offsets_keep(nullptr);
}

} // namespace

void _block_entity_ticks(world_dim_t *record, float dt) {
    chunk_pos_t *loaded = nullptr;
    uint32_t n = chunk_store_loaded_positions(record->store, &loaded);
    if (n == 0) {
        record->block_entity_cursor = 0;
        mem_free(loaded);
        return;
    }
    // Lives until the function returns, so it spans the use of the chunk and entity pointers
    // below.
    reclaim_read_scope_t section;
    uint32_t budget = WS_BLOCK_ENTITY_BUDGET;
    // The modulo keeps a saved cursor in range when fewer chunks are loaded than last time.
    uint64_t start = record->block_entity_cursor % n;
    bool exhausted = false;
    for (uint32_t visited = 0; visited < n && !exhausted; ++visited) {
        uint64_t at = (start + visited) % n;
        chunk_pos_t pos = loaded[at];
        chunk_t *chunk = chunk_store_get(record->store, pos);
        if (!chunk || chunk_block_entity_awake_count(chunk) == 0) {
            continue;
        }
        // The count is read again on each round because a tick may change the list.
        for (uint32_t i = 0; i < chunk_block_entity_count(chunk); ++i) {
            chunk_block_entity_t *entity = chunk_block_entity_at(chunk, i);
            if (!entity || !entity->awake) {
                continue;
            }
            // An entity whose type has no tick costs one unit too, but it is put to sleep at once
            // and so is passed over until something wakes it.
            --budget;
            const block_entity_type_t *type = block_entity_type_by_id(entity->type_index);
            if (!type || !type->ops.tick) {
                chunk_block_entity_awake_set(chunk, entity, 0);
            } else {
                // Copied before the tick, since the entity pointer may no longer hold afterwards.
                uint32_t cell = entity->cell_index;
                // The cell index runs along x first, then z, then y. If the chunk size were 16,
                // cell 565 = 2 * 256 + 3 * 16 + 5 would give local x 5, z 3 and y 2; in a chunk at
                // x = -1 the world x is -16 + 5 = -11.
                int32_t x = pos.x * CHUNK_SIZE + static_cast<int32_t>(cell % CHUNK_SIZE);
                int32_t z = pos.z * CHUNK_SIZE + static_cast<int32_t>((cell / CHUNK_SIZE) % CHUNK_SIZE);
                int32_t y = pos.y * CHUNK_SIZE + static_cast<int32_t>(cell / (CHUNK_SIZE * CHUNK_SIZE));
                block_entity_ctx_t context = {record->dim, x, y, z, dt};
                bool awake = type->ops.tick(type, entity->payload, &context);
                // The tick may have changed the chunk's entity list: find the entity again by its cell.
                entity = chunk_block_entity_get(chunk, cell);
                chunk_block_entity_touch(chunk, cell);
                // The tick may have removed its own entity, in which case there is nothing left to
                // put to sleep.
                if (entity && !awake) {
                    chunk_block_entity_awake_set(chunk, entity, 0);
                }
                _block_entity_changed(record, x, y, z);
            }
            if (budget == 0) {
                // The cursor holds a chunk's index in the loaded list, not an entity's; the flag
                // ends the outer loop, which the break alone would not.
                record->block_entity_cursor = at;
                exhausted = true;
                logger_log_throttled(&g_entity_budget_throttle, 5000, LOG_WARN, _TAG,
                                     "Block entity tick budget (%d) exhausted in dim %u; the rest tick next time",
                                     static_cast<int>(WS_BLOCK_ENTITY_BUDGET), static_cast<unsigned>(record->dim));
                break;
            }
        }
    }
    // A full round was made within the budget, so the next call starts from the front of the list.
    if (!exhausted) {
        record->block_entity_cursor = 0;
    }
    mem_free(loaded);
}

// Walks the block entities of the loaded chunks, awake or not. Those already in a pattern have
// their flag set again; the others are tried as the master of a new multiblock.
void _multiblock_scan(world_dim_t *record) {
    chunk_pos_t *loaded = nullptr;
    uint32_t n = chunk_store_loaded_positions(record->store, &loaded);
    reclaim_read_scope_t section;
    for (uint32_t c = 0; c < n; ++c) {
        chunk_pos_t pos = loaded[c];
        chunk_t *chunk = chunk_store_get(record->store, pos);
        if (!chunk || chunk_block_entity_count(chunk) == 0) {
            continue;
        }
        for (uint32_t i = 0; i < chunk_block_entity_count(chunk); ++i) {
            chunk_block_entity_t *entity = chunk_block_entity_at(chunk, i);
            // Member entities are passed over: forming starts from a master block.
            if (!entity || (entity->type_id && strcmp(entity->type_id, "base:member") == 0)) {
                continue;
            }
            uint32_t cell = entity->cell_index;
            int32_t x = pos.x * CHUNK_SIZE + static_cast<int32_t>(cell % CHUNK_SIZE);
            int32_t z = pos.z * CHUNK_SIZE + static_cast<int32_t>((cell / CHUNK_SIZE) % CHUNK_SIZE);
            int32_t y = pos.y * CHUNK_SIZE + static_cast<int32_t>(cell / (CHUNK_SIZE * CHUNK_SIZE));
            if (entity->pattern_id) {
                _multiblock_flag_set(record, x, y, z, true, true);
                continue;
            }
            const block_def_t *def = blocks_def_by_id(cell_word_block(chunk_store_block_get(record->store, x, y, z)));
            // The tests run from cheap to costly, and forming is tried just for blocks known as
            // masters.
            if (def && def->id && multiblocks_master_is(def->id) && _multiblock_try_form(record, x, y, z, nullptr, 0)) {
                break; // the chunk's entity list changed: go on with the next chunk
            }
        }
    }
    mem_free(loaded);
}

// Lists the 3 by 3 by 3 chunks around each player of the dimension, sorted and without duplicates.
// Two players in one chunk give 54 entries cut to 27; one chunk apart along x, 36 remain. With no
// player here or no memory it returns 0 and a null list, and the awake chunks then all count as
// overflow. The caller frees the list.
uint64_t _halo_build(uint16_t dim, const net_client_info_t *players, uint32_t player_count, chunk_pos_t **out) {
    *out = nullptr;
    uint64_t in_dim = 0;
    for (uint32_t i = 0; i < player_count; ++i) {
        in_dim += players[i].dimension == dim ? 1 : 0;
    }
    if (in_dim == 0) {
        return 0;
    }
    // Sized for the list before duplicates are dropped, so the loops below cannot write past its
    // end.
    chunk_pos_t *halo = static_cast<chunk_pos_t *>(mem_alloc(in_dim * 27 * sizeof(chunk_pos_t)));
    if (!halo) {
        return 0;
    }
    uint64_t n = 0;
    for (uint32_t i = 0; i < player_count; ++i) {
        if (players[i].dimension != dim) {
            continue;
        }
        int32_t cx = _player_chunk(players[i].x);
        int32_t cy = _player_chunk(players[i].y);
        int32_t cz = _player_chunk(players[i].z);
        for (int32_t dx = -1; dx <= 1; ++dx) {
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dz = -1; dz <= 1; ++dz) {
                    halo[n++] = chunk_pos_t{cx + dx, cy + dy, cz + dz};
                }
            }
        }
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first.
    std::sort(halo, halo + n, _pos_less);
    n = static_cast<uint64_t>(std::unique(halo, halo + n, _pos_same) - halo);
    *out = halo;
    return n;
}

// Finishes one kind of pass for the dimensions before starting the next, so block entities tick
// after the physics of the same tick.
void _sim_passes_run(const net_client_info_t *players, uint32_t player_count, float dt, uint64_t tick) {
    if (tick % 2 == 0) {
        for (uint64_t d = 0; d < g_service.dim_count; ++d) {
            _physics_pass(&g_service.dims[d], players, player_count, dt, tick);
        }
    }
    for (uint64_t d = 0; d < g_service.dim_count; ++d) {
        _block_entity_ticks(&g_service.dims[d], dt);
    }
    uint64_t now = time_monotonic_ms_get();
    for (uint64_t d = 0; d < g_service.dim_count; ++d) {
        world_dim_t *record = &g_service.dims[d];
        // Zero means the pass has not run yet, so it runs at once. The stamp is taken before the
        // scan, which makes the gap count from start to start.
        if (record->multiblock_scan_ms == 0 || now - record->multiblock_scan_ms > WS_SECOND_PASS_GAP_MS) {
            record->multiblock_scan_ms = now;
            _multiblock_scan(record);
        }
    }
    for (uint64_t d = 0; d < g_service.dim_count; ++d) {
        world_dim_t *record = &g_service.dims[d];
        // The heat pass has its own stamp, so its timing does not depend on the scan's.
        if (record->item_pass_ms == 0 || now - record->item_pass_ms > WS_SECOND_PASS_GAP_MS) {
            record->item_pass_ms = now;
            _items_heat_pass(record);
        }
    }
}
