// The passes over woken cells, the random-tick driver, and the preparation and pruning of chunks that join
// a store.
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "engine/reclaim.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics_internal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// ---- the chunks around the one a pass works on --------------------------------------------------------------

constinit thread_local phys_near_t g_near{};
constinit thread_local phys_def_cache_t g_def_cache{};
constinit thread_local bool g_def_cache_on = false;
constinit thread_local uint64_t g_def_visit = 0;

const block_def_t *_def_fill(uint16_t block) {
    const block_def_t *def = blocks_def_by_id(block);
    const uint32_t i = (block ^ (block >> 8)) & 255u;
    g_def_cache.key[i] = block + 1u;
    g_def_cache.def[i] = def;
    return def;
}

void _near_set(chunk_store_t *store, chunk_pos_t pos) {
    // Definitions are kept while one chunk is worked on, then taken afresh.
    memset(g_def_cache.key, 0, sizeof(g_def_cache.key));
    g_def_cache_on = store != nullptr;
    g_def_visit++;
    g_near.store = store;
    g_near.cx = pos.x;
    g_near.cy = pos.y;
    g_near.cz = pos.z;
    g_near.known = 0;
}

chunk_t *_near_fill(uint32_t i) {
    const int32_t dx = static_cast<int32_t>(i % 3) - 1, dy = static_cast<int32_t>((i / 3) % 3) - 1,
                  dz = static_cast<int32_t>(i / 9) - 1;
    chunk_t *chunk = chunk_store_get(g_near.store, chunk_pos_t{g_near.cx + dx, g_near.cy + dy, g_near.cz + dz});
    g_near.chunks[i] = chunk;
    g_near.known |= 1u << i;
    return chunk;
}

// ---- waking and sleeping ------------------------------------------------------------------------------------

namespace {

// Cell masks of a few chunks, applied to each chunk's records in one pass.
constexpr uint32_t _MASK_CHUNKS = 8;

// A mask's words that have held a cell are marked in its words bitmap (bit w % 64 of word w / 64): a chunk visit
// gathers a few hundred cells at most, and the flush reads and clears those words alone.
struct _mask_set_t {
    chunk_t *chunks[_MASK_CHUNKS];
    uint64_t bits[_MASK_CHUNKS][CHUNK_CELL_MASK_WORDS];
    uint64_t words[_MASK_CHUNKS][CHUNK_CELL_MASK_WORDS / 64];
    uint32_t count;
};

_mask_set_t s_sleeping;
_mask_set_t s_vacated;
bool s_sleep_deferred = false;

// Clears the tiers of every gathered cell, one pass per chunk, and empties the set.
void _mask_flush(_mask_set_t &set, uint8_t tiers) {
    for (uint32_t i = 0; i < set.count; ++i) {
        chunk_dynamics_tier_clear_mask_sparse(set.chunks[i], set.bits[i], set.words[i], tiers);
        for (uint32_t g = 0; g < CHUNK_CELL_MASK_WORDS / 64; ++g) {
            for (uint64_t used = set.words[i][g]; used != 0; used &= used - 1) {
                set.bits[i][g * 64 + static_cast<uint32_t>(std::countr_zero(used))] = 0;
            }
            set.words[i][g] = 0;
        }
        set.chunks[i] = nullptr;
    }
    set.count = 0;
}

// Gathers the cell into mask, one of the set's masks.
void _mask_put(_mask_set_t &set, uint64_t *mask, uint32_t index) {
    const auto i = static_cast<uint32_t>((mask - set.bits[0]) / CHUNK_CELL_MASK_WORDS);
    mask[index >> 6] |= uint64_t{1} << (index & 63);
    set.words[i][index >> 12] |= uint64_t{1} << ((index >> 6) & 63);
}

// The mask of the chunk in the set, taking a free one; null when all are taken by other chunks.
uint64_t *_mask_of(_mask_set_t &set, chunk_t *chunk, bool take) {
    for (uint32_t i = 0; i < set.count; ++i) {
        if (set.chunks[i] == chunk) {
            return set.bits[i];
        }
    }
    if (!take || set.count == _MASK_CHUNKS) {
        return nullptr;
    }
    set.chunks[set.count] = chunk;
    return set.bits[set.count++];
}

void _sleep_flush() {
    _mask_flush(s_sleeping, CELL_TIER_KINETIC);
}

} // namespace

void _wake_cancel_sleep(chunk_t *chunk, uint32_t index) {
    if (s_sleep_deferred) {
        if (uint64_t *mask = _mask_of(s_sleeping, chunk, false)) {
            mask[index >> 6] &= ~(uint64_t{1} << (index & 63));
        }
    }
}

void _wake(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, float second, uint8_t tiers) {
    chunk_t *chunk = _pchunk(store, x, y, z);
    if (!chunk) {
        return;
    }
    const uint32_t index = cell_index_from_world(x, y, z);
    if (s_sleep_deferred && (tiers == 0 || (tiers & CELL_TIER_KINETIC))) {
        if (uint64_t *mask = _mask_of(s_sleeping, chunk, false)) {
            mask[index >> 6] &= ~(uint64_t{1} << (index & 63));
        }
    }
    chunk_dynamics_wake(chunk, index, delta, second, tiers);
}

void _sleep(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers) {
    if (!s_sleep_deferred || tiers != CELL_TIER_KINETIC) {
        _st_dynamics_tier_clear(store, x, y, z, tiers);
        return;
    }
    chunk_t *chunk = _pchunk(store, x, y, z);
    if (!chunk) {
        return;
    }
    uint64_t *mask = _mask_of(s_sleeping, chunk, true);
    if (!mask) {
        _sleep_flush();
        mask = _mask_of(s_sleeping, chunk, true);
    }
    _mask_put(s_sleeping, mask, cell_index_from_world(x, y, z));
}

void _vacate(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    chunk_t *chunk = _pchunk(store, x, y, z);
    if (!chunk) {
        return;
    }
    const uint32_t index = cell_index_from_world(x, y, z);
    cell_dynamics_t record;
    if (!chunk_dynamics_get(chunk, index, &record)) {
        return;
    }
    if (record.wet_block != 0) {
        chunk_dynamics_set_wet(chunk, index, 0);
    }
    uint64_t *mask = _mask_of(s_vacated, chunk, true);
    if (!mask) {
        chunk_dynamics_clear(chunk, index);
        return;
    }
    _mask_put(s_vacated, mask, index);
}

void _vacate_flush(void) {
    _mask_flush(s_vacated, CELL_TIER_ALL);
}

void _sleep_flush_now(void) {
    _sleep_flush();
}

namespace {

// One throttle for the budget warning of both passes, one for the refused body floods.
logger_throttle_t s_budget_throttle;
logger_throttle_t s_bulk_throttle;

// A chunk's cells in cell order: a bitmap of the chunk's cells with a second level of the words in use, so that putting
// n cells in order costs n plus the words they fall in. Both levels are left empty after each use.
uint64_t s_order_cells[CHUNK_CELL_MASK_WORDS];
uint64_t s_order_words[CHUNK_CELL_MASK_WORDS / 64];

// The list of a chunk's awake cells, kept from visit to visit: made anew for every chunk, a list of a busy chunk's
// cells (up to 1 MiB) would come fresh from the system each time, its pages backed with memory as they are written.
uint32_t *s_visit_cells = nullptr;
uint32_t s_visit_capacity = 0;

// Room for n cells in the kept list; null when it cannot grow (the list is unchanged then).
uint32_t *_visit_cells(uint32_t n) {
    if (n > s_visit_capacity) {
        const uint32_t want = std::max(n, std::min<uint32_t>(2 * s_visit_capacity, CHUNK_CELL_COUNT));
        auto *grown = static_cast<uint32_t *>(mem_realloc(s_visit_cells, sizeof(uint32_t) * want));
        if (!grown) {
            return nullptr;
        }
        s_visit_cells = grown;
        s_visit_capacity = want;
    }
    return s_visit_cells;
}

// Sorts n distinct cell indices in place; returns n.
uint32_t _cells_in_order(uint32_t *cells, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t cell = cells[i];
        s_order_cells[cell >> 6] |= uint64_t{1} << (cell & 63);
        s_order_words[cell >> 12] |= uint64_t{1} << ((cell >> 6) & 63);
    }
    uint32_t k = 0;
    for (uint32_t g = 0; g < CHUNK_CELL_MASK_WORDS / 64; ++g) {
        for (uint64_t words = s_order_words[g]; words != 0; words &= words - 1) {
            const uint32_t w = g * 64 + static_cast<uint32_t>(std::countr_zero(words));
            for (uint64_t bits = s_order_cells[w]; bits != 0; bits &= bits - 1) {
                cells[k++] = w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
            }
            s_order_cells[w] = 0;
        }
        s_order_words[g] = 0;
    }
    return k;
}

// The cell steps read rows of the cell index and records of the cell map that lie far apart in memory, so the walk asks
// for them ahead of the step that reads them, and the memory fetches them while earlier cells are stepped. The kinetic
// step reads the cell and its own record, and a solid its support verdict and the column below (the support search
// walks down it first); the thermal step reads the cell and its face neighbours with their records (those along x
// share the cell's rows). A record is found in three reads, the map's row entry, the cell's entry in the row's page and
// the record the entry names: the first is asked for _PREFETCH_FAR cells ahead, the second, which needs the first,
// _PREFETCH_NEAR, and the record, which needs the second, _PREFETCH_RECORD.
constexpr uint32_t _PREFETCH_RECORD = 2;
constexpr uint32_t _PREFETCH_NEAR = 4;
constexpr uint32_t _PREFETCH_FAR = 8;
constexpr int32_t _PREFETCH_BELOW = 8;

// The cells whose records the step of the tier reads: the cell, then for the thermal step its neighbours along y and
// z. Returns the count.
uint32_t _prefetch_record_cells(uint32_t cell, uint8_t tier, uint32_t out[5]) {
    uint32_t n = 0;
    out[n++] = cell;
    if (tier == CELL_TIER_THERMAL) {
        const uint32_t y = cell >> 12, z = (cell >> 6) & 63u;
        if (y > 0) {
            out[n++] = cell - 4096u;
        }
        if (y < CHUNK_SIZE - 1) {
            out[n++] = cell + 4096u;
        }
        if (z > 0) {
            out[n++] = cell - 64u;
        }
        if (z < CHUNK_SIZE - 1) {
            out[n++] = cell + 64u;
        }
    }
    return n;
}

void _prefetch_far(const chunk_t *chunk, uint32_t cell, uint8_t tier) {
    uint32_t cells[5];
    const uint32_t n = _prefetch_record_cells(cell, tier, cells);
    for (uint32_t i = 0; i < n; ++i) {
        chunk_dynamics_prefetch(chunk, cells[i], 0);
    }
    if (const uint16_t *indices = chunk_cell_palette_indices(chunk)) {
        __builtin_prefetch(&indices[cell]);
    }
}

// The records themselves, of the cells above and, for the thermal step, of the neighbours along x too.
void _prefetch_records(const chunk_t *chunk, uint32_t cell, uint8_t tier) {
    uint32_t cells[5];
    const uint32_t n = _prefetch_record_cells(cell, tier, cells);
    for (uint32_t i = 0; i < n; ++i) {
        chunk_dynamics_prefetch(chunk, cells[i], 2);
    }
    if (tier == CELL_TIER_THERMAL) {
        const uint32_t x = cell & 63u;
        if (x > 0) {
            chunk_dynamics_prefetch(chunk, cell - 1u, 2);
        }
        if (x < CHUNK_SIZE - 1) {
            chunk_dynamics_prefetch(chunk, cell + 1u, 2);
        }
    }
}

void _prefetch_near(const chunk_t *chunk, chunk_pos_t pos, uint32_t cell, uint8_t tier) {
    uint32_t cells[5];
    const uint32_t n = _prefetch_record_cells(cell, tier, cells);
    for (uint32_t i = 0; i < n; ++i) {
        chunk_dynamics_prefetch(chunk, cells[i], 1);
    }
    const int32_t y = static_cast<int32_t>(cell >> 12);
    const uint16_t *indices = chunk_cell_palette_indices(chunk);
    const uint32_t column = cell & 4095u;
    if (tier == CELL_TIER_KINETIC) {
        // Only a solid searches for support (its own row was asked for _PREFETCH_FAR cells ahead).
        const cell_desc_t *desc = chunk_cell_desc(chunk, cell);
        if (!desc || cell_word_block(desc->word) == 0 || cell_word_phase(desc->word) != CELL_PHASE_SOLID) {
            return;
        }
        _seen_prefetch(&g_verdict_seen, pos.x * CHUNK_SIZE + static_cast<int32_t>(cell & 63u), pos.y * CHUNK_SIZE + y,
                       pos.z * CHUNK_SIZE + static_cast<int32_t>((cell >> 6) & 63u));
        for (int32_t dy = 1; dy <= _PREFETCH_BELOW && indices && y - dy >= 0; ++dy) {
            __builtin_prefetch(&indices[static_cast<uint32_t>(y - dy) * 4096u + column]);
        }
        return;
    }
    if (!indices) {
        return;
    }
    for (int32_t dy = -1; dy <= 1; dy += 2) {
        if (y + dy >= 0 && y + dy < CHUNK_SIZE) {
            __builtin_prefetch(&indices[static_cast<uint32_t>(y + dy) * 4096u + column]);
        }
    }
    {
        const uint32_t z = (cell >> 6) & 63u;
        if (z > 0) {
            __builtin_prefetch(&indices[cell - 64u]);
        }
        if (z < CHUNK_SIZE - 1) {
            __builtin_prefetch(&indices[cell + 64u]);
        }
    }
}

// Walks one list of chunks: rotation (optional) picks the first chunk, the budget is shared with the caller.
bool _tick_chunk_set(chunk_store_t *store, const physics_params_t *params, float dt, const chunk_pos_t *list,
                     uint64_t count, uint8_t tier, uint64_t *rotation, uint64_t stamp, uint32_t *budget,
                     uint64_t *deferred, phys_cell_fn step, physics_change_fn change, void *user) {
    if (!list || count == 0) {
        return false;
    }
    uint64_t start = 0;
    if (rotation) {
        start = *rotation % count;
        (*rotation)++;
    }
    bool out = false;
    for (uint64_t v = 0; v < count; ++v) {
        if (*budget == 0) {
            for (uint64_t w = v; w < count; ++w) {
                if (chunk_t *chunk = chunk_store_get(store, list[(start + w) % count])) {
                    *deferred += chunk_dynamics_tier_count(chunk, tier);
                }
            }
            return true;
        }
        const chunk_pos_t pos = list[(start + v) % count];
        chunk_t *chunk = chunk_store_get(store, pos);
        if (!chunk) {
            continue;
        }
        float chunk_dt = dt;
        const uint64_t last = chunk_dynamics_tier_stamp_get(chunk, tier);
        if (stamp != 0 && last != 0 && last < stamp) {
            chunk_dt = dt * static_cast<float>(std::min<uint64_t>(stamp - last, PHYSICS_CATCH_UP_MAX));
        }
        const uint32_t awake = chunk_dynamics_tier_count(chunk, tier);
        if (awake == 0) {
            if (stamp != 0) {
                chunk_dynamics_tier_stamp_set(chunk, tier, stamp);
            }
            continue;
        }
        // The awake cells as they are now, in cell order; cells woken while the chunk is worked on wait for a later
        // pass.
        const uint32_t records = chunk_dynamics_count(chunk);
        uint32_t *cells = _visit_cells(std::max(records, awake));
        if (!cells) {
            continue;
        }
        const uint32_t m =
            std::min(_cells_in_order(cells, chunk_dynamics_awake_cells(chunk, tier, cells, records)), awake);
        if (m == 0) {
            continue;
        }
        physics_params_t local;
        physics_params_at_region(params, pos.x * CHUNK_SIZE, pos.z * CHUNK_SIZE, CHUNK_SIZE, &local);
        const uint32_t cursor = chunk_dynamics_tier_cursor_get(chunk, tier) % m;
        const uint32_t k = std::min(m, *budget);
        *budget -= k;
        s_sleep_deferred = tier == CELL_TIER_KINETIC;
        _near_set(store, pos);
        for (uint32_t j = 0; j < k; ++j) {
            if (j + _PREFETCH_FAR < k) {
                _prefetch_far(chunk, cells[(cursor + j + _PREFETCH_FAR) % m], tier);
            }
            if (j + _PREFETCH_NEAR < k) {
                _prefetch_near(chunk, pos, cells[(cursor + j + _PREFETCH_NEAR) % m], tier);
            }
            if (j + _PREFETCH_RECORD < k) {
                _prefetch_records(chunk, cells[(cursor + j + _PREFETCH_RECORD) % m], tier);
            }
            const uint32_t i = cells[(cursor + j) % m];
            step(store, &local, chunk_dt, pos.x * CHUNK_SIZE + static_cast<int32_t>(i & 63u),
                 pos.y * CHUNK_SIZE + static_cast<int32_t>(i >> 12),
                 pos.z * CHUNK_SIZE + static_cast<int32_t>((i >> 6) & 63u), change, user);
        }
        _near_set(nullptr, pos);
        _sleep_flush();
        s_sleep_deferred = false;
        if (k < m) {
            chunk_dynamics_tier_cursor_set(chunk, tier, cursor + k);
            out = true;
        } else {
            chunk_dynamics_tier_cursor_set(chunk, tier, 0);
            if (stamp != 0) {
                chunk_dynamics_tier_stamp_set(chunk, tier, stamp);
            }
        }
    }
    return out;
}

bool _tick_valid(chunk_store_t *store, const physics_params_t *params, float dt) {
    return store && params && dt > 0.0f && std::isfinite(dt);
}

void _pass_warnings(const char *name, bool out, uint64_t halo_count, uint64_t overflow_count, uint64_t deferred) {
    if (out) {
        logger_log_throttled(&s_budget_throttle, 5000, LOG_WARN, "Physics",
                             "Physics %s tick hit the %d-cell budget with %zu active chunks (%zu halo + %zu overflow); "
                             "~%zu cells deferred to later ticks (rotating, so none are starved) — a backlog that "
                             "GROWS pass over pass is a bug, not load",
                             name, static_cast<int>(PHYSICS_CELL_BUDGET),
                             static_cast<size_t>(halo_count + overflow_count), static_cast<size_t>(halo_count),
                             static_cast<size_t>(overflow_count), static_cast<size_t>(deferred));
    }
    // Bodies past the per-tick flood budget are the budget doing its work, not a fault: they flow cell by
    // cell this tick and are levelled on a later one. Liquid that keeps moving (generated water running
    // into caves) meets the budget tick after tick, so this is for someone tuning the budget only.
    if (g_bulk_refused != 0) {
        logger_log_throttled(&s_bulk_throttle, 5000, LOG_DEBUG, "Physics",
                             "Physics bulk regime refused %u connected-body passes for want of its %u-flood per-tick "
                             "budget; those bodies fall back to per-cell flow this tick and are retried on later ones "
                             "(rotating, so none are starved)",
                             g_bulk_refused, PHYS_BULK_BUDGET);
        g_bulk_refused = 0;
    }
}

} // namespace

bool _pass_walk(chunk_store_t *store, const physics_params_t *params, float dt, const chunk_pos_t *halo,
                uint64_t halo_count, const chunk_pos_t *overflow, uint64_t overflow_count, physics_tick_state_t *state,
                uint8_t tier, phys_cell_fn step, physics_change_fn change, void *user, uint64_t *deferred_out) {
    uint32_t budget = PHYSICS_CELL_BUDGET;
    uint64_t deferred = 0;
    const uint64_t stamp = state ? ++state->pass_counter : 0;
    const bool halo_out =
        _tick_chunk_set(store, params, dt, halo, halo_count, tier, state ? &state->halo_rotation : nullptr, stamp,
                        &budget, &deferred, step, change, user);
    const bool overflow_out =
        _tick_chunk_set(store, params, dt, overflow, overflow_count, tier, state ? &state->overflow_rotation : nullptr,
                        stamp, &budget, &deferred, step, change, user);
    if (deferred_out) {
        *deferred_out = deferred;
    }
    return halo_out || overflow_out;
}

bool physics_kinetic_tick(chunk_store_t *store, const physics_params_t *params, float dt, const chunk_pos_t *halo,
                          uint64_t halo_count, const chunk_pos_t *overflow, uint64_t overflow_count,
                          physics_tick_state_t *state, physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    _seen_tables_write_once();
    _seen_advance(&g_moved_seen);
    _seen_advance(&g_verdict_seen);
    g_gas_dew_clock++;
    if (!_tick_valid(store, params, dt)) {
        return false;
    }
    g_bulk_budget = PHYS_BULK_BUDGET;
    g_bulk_memo = 0;
    uint64_t deferred = 0;
    const bool out = _pass_walk(store, params, dt, halo, halo_count, overflow, overflow_count, state, CELL_TIER_KINETIC,
                                _kinetic_cell, change, user, &deferred);
    _pass_warnings("kinetic", out, halo_count, overflow_count, deferred);
    return out;
}

bool physics_thermal_tick(chunk_store_t *store, const physics_params_t *params, float dt, const chunk_pos_t *halo,
                          uint64_t halo_count, const chunk_pos_t *overflow, uint64_t overflow_count,
                          physics_tick_state_t *state, physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    g_fire_clock++;
    if (!_tick_valid(store, params, dt)) {
        return false;
    }
    g_bulk_budget = PHYS_BULK_BUDGET;
    g_bulk_memo = 0;
    uint64_t deferred = 0;
    const bool out = _pass_walk(store, params, dt, halo, halo_count, overflow, overflow_count, state, CELL_TIER_THERMAL,
                                _thermal_cell, change, user, &deferred);
    _pass_warnings("thermal", out, halo_count, overflow_count, deferred);
    return out;
}

// ---- random ticks ---------------------------------------------------------------------------------------------

namespace {

// Asks for the rows a random pick in sub-cube sub would read when drawn from the state random: the sub-cube's column
// at the drawn x and z (or only the drawn cell when the pick is not surface-biased).
void _random_pick_prefetch(const chunk_t *chunk, uint64_t random, uint32_t sub) {
    const uint16_t *indices = chunk_cell_palette_indices(chunk);
    if (!indices) {
        return;
    }
    const int32_t sy = static_cast<int32_t>(sub / 16) * 16, sz = static_cast<int32_t>((sub / 4) % 4) * 16,
                  sx = static_cast<int32_t>(sub % 4) * 16;
    const int32_t lx = rand_range_i32(&random, 0, 15);
    const int32_t lz = rand_range_i32(&random, 0, 15);
    const int32_t ly = rand_range_i32(&random, 0, 15);
    if (rand_next_float(&random) < 0.7f) {
        for (int32_t cy = sy + 15; cy >= sy; --cy) {
            __builtin_prefetch(&indices[cell_index_from_local(sx + lx, cy, sz + lz)]);
        }
    } else {
        __builtin_prefetch(&indices[cell_index_from_local(sx + lx, sy + ly, sz + lz)]);
    }
}

} // namespace

void physics_random_tick(chunk_store_t *store, const physics_params_t *params, float dt, const chunk_pos_t *chunks,
                         uint64_t count, uint64_t tick, uint8_t flags, physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    (void)dt;
    if (!store || !params || !chunks || count == 0 || params->random_tick_frequency == 0 || flags == 0) {
        return;
    }
    const uint32_t frequency = params->random_tick_frequency;
    for (uint64_t c = 0; c < count; ++c) {
        const chunk_pos_t pos = chunks[c];
        chunk_t *chunk = chunk_store_get(store, pos);
        if (!chunk) {
            continue;
        }
        uint64_t random = (static_cast<uint64_t>(static_cast<uint32_t>(pos.x)) * RAND_SPLITMIX64_INCREMENT) ^
                          (static_cast<uint64_t>(static_cast<uint32_t>(pos.y)) << 21) ^
                          (static_cast<uint64_t>(static_cast<uint32_t>(pos.z)) << 42) ^ tick;
        const int32_t x0 = pos.x * CHUNK_SIZE, y0 = pos.y * CHUNK_SIZE, z0 = pos.z * CHUNK_SIZE;
        physics_params_t local;
        physics_params_at_region(params, x0, z0, CHUNK_SIZE, &local);
        if (local.weather_fn) {
            local.weather_fn(local.weather_user, x0, z0, &local.weather);
        }
        auto holds_matter = [&](int32_t x, int32_t y, int32_t z) {
            const cell_word_t word = _st_block_get(store, x, y, z);
            return cell_word_block(word) != 0 && !_is_medium_gas(&local, cell_word_block(word), cell_word_phase(word));
        };
        // The ticks of a chunk read and write around it: its neighbourhood answers their lookups.
        _near_set(store, pos);
        // The sub-cubes with y outermost, then z, then x; frequency picks in each.
        const uint32_t picks = 64 * frequency;
        for (uint32_t q = 0; q < 2 && q < picks; ++q) {
            _random_pick_prefetch(chunk, random + q * 4 * RAND_SPLITMIX64_INCREMENT, q / frequency);
        }
        for (uint32_t q = 0; q < picks; ++q) {
            const uint32_t sub = q / frequency;
            const int32_t sy = static_cast<int32_t>(sub / 16) * 16, sz = static_cast<int32_t>((sub / 4) % 4) * 16,
                          sx = static_cast<int32_t>(sub % 4) * 16;
            const int32_t lx = rand_range_i32(&random, 0, 15);
            const int32_t lz = rand_range_i32(&random, 0, 15);
            const int32_t ly = rand_range_i32(&random, 0, 15);
            const float bias = rand_next_float(&random);
            const int32_t x = x0 + sx + lx, z = z0 + sz + lz;
            int32_t y = y0 + sy + ly;
            // The column of the pick after next, as it falls when this pick's tick and the next one draw nothing (as
            // almost all do: a pick draws four values, so the state then lies four draws on), is asked for now, so
            // that its fetch overlaps the work of two picks; a wrong guess costs a fetch.
            if (q + 2 < picks) {
                _random_pick_prefetch(chunk, random + 4 * RAND_SPLITMIX64_INCREMENT, (q + 2) / frequency);
            }
            if (bias < 0.7f) {
                // Surface-biased: the topmost cell of the sub-cube's column that holds matter.
                // The column spans 16 rows of the cell index, each far from the next: asking for all
                // of them before the scan lets the memory fetch them at once, not one after the other.
                const uint16_t *indices = chunk_cell_palette_indices(chunk);
                if (indices) {
                    for (int32_t cy = sy; cy < sy + 16; ++cy) {
                        __builtin_prefetch(&indices[cell_index_from_local(sx + lx, cy, sz + lz)]);
                    }
                }
                // Cells of one palette entry hold the same word, and the empty part of a column is mostly one entry
                // (the medium): an entry found empty is not read again in this column.
                uint32_t empty_entry = UINT32_MAX;
                bool found = false;
                for (int32_t cy = y0 + sy + 15; cy >= y0 + sy && !found; --cy) {
                    const uint32_t entry =
                        indices ? indices[cell_index_from_local(sx + lx, cy - y0, sz + lz)] : UINT32_MAX - 1;
                    if (entry == empty_entry) {
                        continue;
                    }
                    if (holds_matter(x, cy, z)) {
                        y = cy;
                        found = true;
                    } else {
                        empty_entry = entry;
                    }
                }
                if (!found) {
                    continue;
                }
            }
            if (holds_matter(x, y, z)) {
                _random_tick_cell(store, &local, &random, x, y, z, flags, change, user);
            }
        }
        if ((flags & 1) != 0) {
            for (uint32_t pick = 0; pick < frequency; ++pick) {
                const uint32_t records = chunk_gas_count(chunk);
                if (records == 0) {
                    break;
                }
                const int32_t at = rand_range_i32(&random, 0, static_cast<int32_t>(records) - 1);
                cell_gas_t gas;
                if (chunk_gas_at(chunk, static_cast<uint32_t>(at), &gas)) {
                    const uint32_t i = gas.cell_index;
                    _phase_audit(store, &local, x0 + static_cast<int32_t>(i & 63u), y0 + static_cast<int32_t>(i >> 12),
                                 z0 + static_cast<int32_t>((i >> 6) & 63u));
                }
            }
        }
        _near_set(nullptr, pos);
    }
}

void physics_random_tick_cell(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              uint64_t tick, uint8_t flags, physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params || flags == 0) {
        return;
    }
    uint64_t random = _cell_seed(x, y, z) ^ tick;
    _random_tick_cell(store, params, &random, x, y, z, flags, change, user);
}

// ---- chunks joining a store -----------------------------------------------------------------------------------

namespace {

// The phase a component takes when a chunk is prepared.
uint8_t _init_phase(const physics_params_t *params, uint16_t block, uint8_t phase, float temperature, float pressure) {
    const block_def_t *def = _def(block);
    if (_is_medium_gas(params, block, phase)) {
        return phase;
    }
    if (!def) {
        return CELL_PHASE_SOLID;
    }
    if (def->frozen_mask & BLOCK_FROZEN_PHASE) {
        return def->frozen_phase;
    }
    if (_def_modeled(def)) {
        return CELL_PHASE_SOLID;
    }
    return physics_phase_for(def, temperature, pressure);
}

// Prepares one cell; false when it needed no write.
bool _init_cell(chunk_t *chunk, const physics_params_t *params, uint32_t index, const cell_desc_t &desc,
                float temperature, float pressure) {
    const uint16_t main = cell_word_block(desc.word);
    const block_def_t *main_def = _def(main);
    if (main == 0 || !main_def) {
        return false;
    }
    const uint16_t medium = params->medium_block;
    cell_word_t word =
        cell_word_with_phase(desc.word, _init_phase(params, main, cell_word_phase(desc.word), temperature, pressure));
    cell_stratum_t strata[CELL_STRATA_MAX];
    const uint8_t strata_count = std::min<uint8_t>(desc.strata_count, CELL_STRATA_MAX);
    bool strata_changed = false;
    bool gas = main != medium && cell_word_phase(word) == CELL_PHASE_GAS;
    for (uint8_t i = 0; i < strata_count; ++i) {
        strata[i] = desc.strata[i];
        const uint8_t phase = _init_phase(params, strata[i].block, strata[i].phase, temperature, pressure);
        strata_changed = strata_changed || phase != strata[i].phase;
        strata[i].phase = phase;
        gas = gas || (strata[i].block != medium && strata[i].block != 0 && phase == CELL_PHASE_GAS);
    }
    const bool word_changed = word != desc.word;
    int32_t lx = 0, ly = 0, lz = 0;
    cell_index_to_local(index, &lx, &ly, &lz);
    if (gas && !_def_modeled(main_def) && cell_word_shape(word) == 0) {
        cell_run_t runs[PHYS_RUNS_MAX];
        const uint8_t n = _runs_from_desc(word, strata, strata_count, runs, nullptr);
        return _chunk_write_runs(chunk, params, index, runs, n) || word_changed || strata_changed;
    }
    if (strata_changed) {
        chunk_strata_set(chunk, index, strata, strata_count);
    }
    if (word_changed) {
        chunk_block_set(chunk, lx, ly, lz, word);
    }
    return word_changed || strata_changed;
}

struct _init_memo_t {
    float temperature;
    float pressure;
    uint8_t settled;
};

} // namespace

void physics_chunk_init(chunk_t *chunk, const physics_params_t *params) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!chunk || !params) {
        return;
    }
    chunk_pos_t pos;
    chunk_pos_get(&pos, chunk);
    physics_params_t local;
    physics_params_at_region(params, pos.x * CHUNK_SIZE, pos.z * CHUNK_SIZE, CHUNK_SIZE, &local);
    // A palette entry that needed nothing at a temperature and pressure needs nothing at the same ones again.
    const uint32_t memo_count = chunk_palette_count(chunk);
    auto *memo = static_cast<_init_memo_t *>(mem_calloc(memo_count, sizeof(_init_memo_t)));
    // The ambient temperature of a cell is its height's part plus its column's climate offset: the offsets are
    // sampled once per column, the height's part once per layer.
    float climate[CHUNK_SIZE * CHUNK_SIZE];
    for (int32_t lz = 0; lz < CHUNK_SIZE; ++lz) {
        for (int32_t lx = 0; lx < CHUNK_SIZE; ++lx) {
            climate[lx + CHUNK_SIZE * lz] =
                physics_climate_offset(&local, pos.x * CHUNK_SIZE + lx, pos.z * CHUNK_SIZE + lz);
        }
    }
    // The cells' palette indices (null for a uniform chunk), read again whenever a cell was changed.
    const uint16_t *indices = chunk_cell_palette_indices(chunk);
    uint32_t palette_count = chunk_palette_count(chunk);
    for (int32_t ly = 0; ly < CHUNK_SIZE; ++ly) {
        float height_temperature = 0.0f, pressure = 0.0f;
        physics_ambient_height(&local, pos.y * CHUNK_SIZE + ly, &height_temperature, &pressure);
        for (int32_t lz = 0; lz < CHUNK_SIZE; ++lz) {
            const float *row_climate = climate + CHUNK_SIZE * lz;
            for (int32_t lx = 0; lx < CHUNK_SIZE; ++lx) {
                const float temperature = height_temperature + row_climate[lx];
                const uint32_t index = cell_index_from_local(lx, ly, lz);
                uint16_t entry = indices ? indices[index] : 0;
                entry = entry < palette_count ? entry : 0;
                if (memo && entry < memo_count && memo[entry].settled && memo[entry].temperature == temperature &&
                    memo[entry].pressure == pressure) {
                    continue;
                }
                cell_desc_t desc;
                if (!chunk_palette_at(chunk, entry, &desc)) {
                    continue;
                }
                const bool changed = _init_cell(chunk, &local, index, desc, temperature, pressure);
                indices = chunk_cell_palette_indices(chunk);
                palette_count = chunk_palette_count(chunk);
                if (!changed && memo && entry < memo_count) {
                    memo[entry] = _init_memo_t{temperature, pressure, 1};
                }
            }
        }
    }
    mem_free(memo);
}

uint32_t physics_chunk_prune_settled(chunk_t *chunk, const physics_params_t *params) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!chunk || !params) {
        return 0;
    }
    const uint32_t count = chunk_dynamics_count(chunk);
    if (count == 0) {
        return 0;
    }
    auto *records = static_cast<cell_dynamics_t *>(mem_alloc(sizeof(cell_dynamics_t) * count));
    if (!records) {
        return 0;
    }
    uint32_t n = 0;
    for (uint32_t p = 0; p < count; ++p) {
        if (chunk_dynamics_at(chunk, p, &records[n])) {
            n++;
        }
    }
    uint32_t pruned = 0;
    for (uint32_t r = 0; r < n; ++r) {
        const cell_dynamics_t &record = records[r];
        const bool settled = std::fabs(record.temperature_delta) < 50.0f && record.latent_heat == 0.0f &&
                             record.burning_block == 0 && record.wet_block == 0;
        if (!settled) {
            continue;
        }
        int32_t lx = 0, ly = 0, lz = 0;
        cell_index_to_local(record.cell_index, &lx, &ly, &lz);
        cell_gas_t gas;
        bool moving = chunk_gas_get(chunk, record.cell_index, &gas);
        if (!moving) {
            const cell_word_t word = chunk_block_get(chunk, lx, ly, lz);
            chunk_strata_t strata;
            if (!chunk_strata_get(chunk, record.cell_index, &strata)) {
                strata.count = 0;
            }
            auto moves = [&](uint16_t block, uint8_t phase) {
                return block != 0 && phase != CELL_PHASE_SOLID && !_is_medium_gas(params, block, phase) &&
                       !_block_frozen_mass(block);
            };
            moving = moves(cell_word_block(word), cell_word_phase(word));
            for (uint8_t i = 0; i < strata.count && !moving; ++i) {
                moving = moves(strata.strata[i].block, strata.strata[i].phase);
            }
        }
        if (moving) {
            chunk_dynamics_tier_clear(chunk, record.cell_index, CELL_TIER_THERMAL);
        } else {
            chunk_dynamics_clear(chunk, record.cell_index);
        }
        pruned++;
    }
    mem_free(records);
    return pruned;
}
