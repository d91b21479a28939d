// Whole liquid bodies: a bounded flood fill finds the connected body of one block in one phase, a solver puts the
// body's volume at rest (the lowest levels filled, the rest shared over the surface level), and the levelling step
// rewrites every changed cell at once. The same flood lets a body whose ambient temperature no longer fits its
// phase freeze, melt, boil or condense as a whole, a bounded number of cells per thermal step, top layers first.
//
// All state is process-wide scratch valid for one body at a time (the physics is single-threaded). The cell map
// from position to body index is emptied in constant time by a generation counter.
#include "engine/logger.h"
#include "engine/platform/rand.h"
#include "engine/reclaim.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Bodies that may still be flooded and changed. _bulk_level and _bulk_phase take one off once a
// flood has found at least two members, and refuse at zero; a flood that fails costs nothing. The
// public entry points lift it to at least 1 for their own call and put the old value back.
uint32_t g_bulk_budget = PHYS_BULK_BUDGET;
// Set while the scratch arrays and the cell map hold a completed flood. While it is set, a call
// for a member of that body returns true at once, so one body is not flooded again for each of its
// cells.
uint8_t g_bulk_memo = 0;
// Counts the calls turned away because the budget was zero. The cheaper tests come first, so cells
// that had no reason to flood are not counted.
uint32_t g_bulk_refused = 0;

namespace {

// Must stay a power of two: the probes wrap with a mask of _MAP_SLOTS - 1.
constexpr uint32_t _MAP_SLOTS = 16384;
// Size of g_bulk_bucket. The solver uses one bucket per level and the phase step up to 16 per
// level, so both compare their count with this before they clear or index the array.
constexpr uint32_t _LEVELS_MAX = 8200;
constexpr uint32_t _FREEZE_ITERATIONS = 6;
constexpr uint32_t _PHASE_CELLS_MAX = 512;
constexpr uint32_t _PARAMS_CACHED = 4;
// Means "no index" both for a map lookup and for _slots_top.
constexpr uint32_t _NONE = 0xFFFFFFFFu;

struct _bpos_t {
    int32_t x, y, z;
};

// Body cells in flood order.
_bpos_t g_bulk_cell[PHYSICS_BULK_CELLS_MAX];
// Units of the body's block and phase found by the flood. It is not updated when a cell is
// rewritten, so target minus have stays the change made to the cell.
uint16_t g_bulk_have[PHYSICS_BULK_CELLS_MAX];
// The most units of the body the cell can take: 255 less what its other runs occupy, with the
// medium's gas left out of the count.
uint16_t g_bulk_cap[PHYSICS_BULK_CELLS_MAX];
uint16_t g_bulk_target[PHYSICS_BULK_CELLS_MAX];
// Zero for pinned cells and their neighbours. They remain in the map, so they still count as
// inside the body, but the solver, the rewriting and the settling pass them over.
uint8_t g_bulk_member[PHYSICS_BULK_CELLS_MAX];
// Marks cells where the flood stopped short of a possible continuation: an unloaded neighbour, a
// size limit or the reach. _settle_members keeps these awake.
uint8_t g_bulk_edge[PHYSICS_BULK_CELLS_MAX];
// Marks cells the solver leaves at the amount they have. Only _join and the solver's fallback
// clear it, so each solve expects a fresh flood.
uint8_t g_bulk_frozen[PHYSICS_BULK_CELLS_MAX];
uint8_t g_bulk_grouped[PHYSICS_BULK_CELLS_MAX];
uint32_t g_bulk_count = 0;
uint32_t g_bulk_pinned[PHYSICS_BULK_PINNED_MAX];
uint32_t g_bulk_pinned_count = 0;

// Cell map: packed position to body index; a slot is taken while its stamp is the current generation.
// One slot per 16 bytes, so that a probe reads one cache line.
struct _bulk_slot_t {
    uint64_t key;
    uint32_t stamp;
    uint32_t val;
};
_bulk_slot_t g_bulk_slots[_MAP_SLOTS];
// A slot counts as taken when its stamp equals this number. Stamps and counter both start at zero,
// so _map_new has to run before the first lookup; the flood does that, and the other callers test
// g_bulk_memo first.
uint32_t g_bulk_gen = 0;

// Solver scratch and the figures of the last solve.
uint32_t g_bulk_bucket[_LEVELS_MAX];
// Body indices in the order they are served: surface cells for the solver, all members from the
// top down for the phase step.
uint32_t g_bulk_order[PHYSICS_BULK_CELLS_MAX];
int32_t g_bulk_dbg_surface_y = 0;
uint32_t g_bulk_dbg_sc = 0;
int64_t g_bulk_dbg_rem = 0;
uint32_t g_bulk_dbg_frozen = 0;
int64_t g_bulk_dbg_left = 0;
uint8_t g_bulk_dbg_fallback = 0;

// Parameters sampled per chunk column for the body phase step.
physics_params_t g_bulk_pcached[_PARAMS_CACHED];
int32_t g_bulk_pchunk[_PARAMS_CACHED][2];
uint32_t g_bulk_pcount = 0;
// The cache entry to be replaced next once all are in use; replacement goes round in turn. Each
// flood empties the cache, so samples do not outlive the body they were taken for.
uint32_t g_bulk_pnext = 0;

// Both masks must be all zero between chunks, because _settle_members only sets bits in them and
// relies on finding no leftovers.
uint64_t g_bulk_mask_settle[CHUNK_CELL_MASK_WORDS];
uint64_t g_bulk_mask_wake[CHUNK_CELL_MASK_WORDS];

// What a flood reports. The lowest and highest level cover every joined cell, excluded cells and
// empty room included, so a body index always maps to a level within them.
struct bulk_summary_t {
    uint32_t cells;
    uint32_t members;
    int32_t lowest_y;
    int32_t highest_y;
    uint8_t frontier_open;
};

logger_throttle_t s_body_throttle;
logger_throttle_t s_expand_throttle;
logger_throttle_t s_pinned_throttle;
logger_throttle_t s_map_throttle;
logger_throttle_t s_levels_throttle;
logger_throttle_t s_freeze_throttle;
logger_throttle_t s_phase_throttle;

// ---- cell map ---------------------------------------------------------------------------------------------------

// 21 bits per axis, two's complement truncated; unsigned shifts throughout.
uint64_t _bulk_key(int32_t x, int32_t y, int32_t z) {
    // The cast to 32 bits comes before widening so that a negative coordinate does not spill sign
    // bits into the other axes: x = -1 becomes 0xFFFFFFFF and, masked, 0x1FFFFF in the low 21
    // bits.
    const uint64_t ux = static_cast<uint32_t>(x);
    const uint64_t uy = static_cast<uint32_t>(y);
    const uint64_t uz = static_cast<uint32_t>(z);
    return (ux & 0x1FFFFFull) | ((uy << 21) & 0x3FFFFE00000ull) | ((uz << 42) & 0x7FFFFC0000000000ull);
}

// Multiplicative hashing: the product spreads neighbouring positions, and bits 40 to 53 give the
// 14-bit slot number. Low product bits would depend on the low key bits alone, which hold only x.
uint32_t _bulk_home(uint64_t key) {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (_MAP_SLOTS - 1);
}

void _map_new() {
    g_bulk_gen++;
    // After the counter wraps, stamps left from very old generations could match again, so all are
    // cleared once and counting restarts at 1, keeping 0 as a stamp that is not current.
    if (g_bulk_gen == 0) {
        for (_bulk_slot_t &slot : g_bulk_slots) {
            slot.stamp = 0;
        }
        g_bulk_gen = 1;
    }
}

// The body index of the cell, _NONE when it is not in the map.
uint32_t _map_find(int32_t x, int32_t y, int32_t z) {
    const uint64_t key = _bulk_key(x, y, z);
    uint32_t slot = _bulk_home(key);
    for (uint32_t p = 0; p < _MAP_SLOTS; ++p) {
        // A slot from an older generation ends the probe. This is sound because entries are not
        // removed within a generation, so a chain from the home slot to its key has no gaps.
        if (g_bulk_slots[slot].stamp != g_bulk_gen) {
            return _NONE;
        }
        if (g_bulk_slots[slot].key == key) {
            return g_bulk_slots[slot].val;
        }
        slot = (slot + 1) & (_MAP_SLOTS - 1);
    }
    return _NONE;
}

// Inserts by linear probing without looking for the key. Callers must have checked that the cell
// is absent, as the flood does with _in_body; a second entry would use up a slot and stay hidden
// behind the first.
bool _map_put(int32_t x, int32_t y, int32_t z, uint32_t value) {
    const uint64_t key = _bulk_key(x, y, z);
    uint32_t slot = _bulk_home(key);
    for (uint32_t p = 0; p < _MAP_SLOTS; ++p) {
        if (g_bulk_slots[slot].stamp != g_bulk_gen) {
            g_bulk_slots[slot] = _bulk_slot_t{key, g_bulk_gen, value};
            return true;
        }
        slot = (slot + 1) & (_MAP_SLOTS - 1);
    }
    logger_log_throttled(&s_map_throttle, 5000, LOG_WARN, "Physics",
                         "Liquid body cell map is full (%u slots) at (%d,%d,%d); the body is left to per-cell flow",
                         _MAP_SLOTS, x, y, z);
    return false;
}

bool _in_body(int32_t x, int32_t y, int32_t z) {
    return _map_find(x, y, z) != _NONE;
}

// False both for a cell outside the body and for one that is in it but excluded, which is the
// difference from _in_body.
bool _is_member(int32_t x, int32_t y, int32_t z) {
    const uint32_t i = _map_find(x, y, z);
    return i != _NONE && g_bulk_member[i];
}

// ---- cells ---------------------------------------------------------------------------------------------------

bool _bulk_loaded(chunk_store_t *store, int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1) {
    // The first cell must be known to be loaded. A neighbour in the same chunk then needs no store
    // lookup, which is the usual case during a flood.
    const chunk_pos_t a = chunk_pos_from_cell(x0, y0, z0);
    const chunk_pos_t b = chunk_pos_from_cell(x1, y1, z1);
    if (a.x == b.x && a.y == b.y && a.z == b.z) {
        return true;
    }
    return _pchunk(store, x1, y1, z1) != nullptr;
}

// Whether the cell can be part of a body of (block, phase): have gets the units of it there, room the units
// everything else leaves free (the medium's gas not counted).
bool _bulk_cell_holds(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      uint16_t block, uint8_t phase, uint16_t *have, uint16_t *room) {
    // A cell without a descriptor is read as word 0 with no runs; if it passes the shape test it
    // holds nothing and has room for the full 255 units.
    const cell_desc_t *desc = chunk_cell_desc(_pchunk(store, x, y, z), cell_index_from_world(x, y, z));
    const cell_word_t word = desc ? desc->word : 0;
    // Cells with a shape, an axis or a modelled block do not take part at all, so they bound the
    // body like a wall.
    if (cell_word_shape(word) != 0 || cell_word_axis(word) != 0 || _def_modeled(_def(cell_word_block(word)))) {
        return false;
    }
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = desc ? _runs_from_desc(word, desc->strata, desc->strata_count, runs, nullptr) : 0;
    // Runs of the body's block and phase add up in own, everything else but the medium's gas in
    // other. With 100 units of the liquid and 55 of another block, have is 100 and room is 200;
    // from 255 other units on, room is 0.
    uint32_t own = 0, other = 0;
    for (uint8_t i = 0; i < n; ++i) {
        if (runs[i].block == block && runs[i].phase == phase) {
            own += runs[i].amount;
        } else if (!_is_medium_gas(params, runs[i].block, runs[i].phase)) {
            other += runs[i].amount;
        }
    }
    if (n >= PHYS_RUNS_MAX && own == 0) {
        return false; // no place for a new run
    }
    *have = static_cast<uint16_t>(std::min<uint32_t>(own, 255));
    *room = static_cast<uint16_t>(other >= 255 ? 0 : 255 - other);
    return true;
}

// A cell that keeps its own state: burning, holding latent heat, or warmer or colder than its body.
bool _pinned(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    // No record means nothing to protect. The temperature offset counts only while the thermal
    // tier is set, and only past half a degree, so small drifts do not break a body up.
    cell_dynamics_t record;
    if (!_st_dynamics_get(store, x, y, z, &record)) {
        return false;
    }
    return record.burning_block != 0 || record.latent_heat > 0.0f ||
           ((record.tiers & CELL_TIER_THERMAL) && std::fabs(record.temperature_delta) > 0.5f);
}

enum class _join_t { ok, failed };

// Adds a cell to the body (a member, not frontier); failed when the map is full or too many cells are pinned.
_join_t _join(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t have, uint16_t room, bool test_pin,
              bulk_summary_t *summary) {
    // The caller guarantees a free array entry. After a failure the body is only partly built; the
    // flood then returns false with g_bulk_memo still clear, so nobody uses it.
    const uint32_t i = g_bulk_count;
    if (!_map_put(x, y, z, i)) {
        return _join_t::failed;
    }
    g_bulk_cell[i] = _bpos_t{x, y, z};
    g_bulk_have[i] = have;
    g_bulk_cap[i] = room;
    g_bulk_target[i] = 0;
    g_bulk_member[i] = 1;
    g_bulk_edge[i] = 0;
    g_bulk_frozen[i] = 0;
    g_bulk_grouped[i] = 0;
    g_bulk_count++;
    summary->lowest_y = std::min(summary->lowest_y, y);
    summary->highest_y = std::max(summary->highest_y, y);
    // The start cell is joined with test_pin off, so its own state does not exclude it here; it
    // can still lose membership as the neighbour of a pinned cell.
    if (test_pin && _pinned(store, x, y, z)) {
        // Too many pinned cells give up the whole body. Dropping just the surplus would let the
        // solver rewrite cells that must keep their state.
        if (g_bulk_pinned_count >= PHYSICS_BULK_PINNED_MAX) {
            logger_log_throttled(&s_pinned_throttle, 5000, LOG_WARN, "Physics",
                                 "Liquid body at (%d,%d,%d) has more than %u pinned cells (burning, holding latent "
                                 "heat or at a temperature of their own); it is left to per-cell flow",
                                 x, y, z, PHYSICS_BULK_PINNED_MAX);
            return _join_t::failed;
        }
        g_bulk_pinned[g_bulk_pinned_count++] = i;
    }
    return _join_t::ok;
}

void _frontier(uint32_t i, bulk_summary_t *summary) {
    g_bulk_edge[i] = 1;
    summary->frontier_open = 1;
}

// Finds the body of (block, phase) at the cell; expand lets a liquid spread into empty room below and beside it,
// within reach of the start (reach < 1: no limit).
bool _bulk_flood(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t block,
                 uint8_t phase, bool expand, int32_t reach, bulk_summary_t *out) {
    // Cleared before any scratch is touched, so every early return leaves the memo off and no
    // later call trusts a half-built body.
    g_bulk_memo = 0;
    *out = bulk_summary_t{0, 0, y, y, 0};
    uint16_t have = 0, room = 0;
    if (!_bulk_cell_holds(store, params, x, y, z, block, phase, &have, &room) || have == 0) {
        return false;
    }
    _map_new();
    g_bulk_pcount = 0;
    g_bulk_pnext = 0;
    g_bulk_count = 0;
    g_bulk_pinned_count = 0;
    if (_join(store, x, y, z, have, room, false, out) != _join_t::ok) {
        return false;
    }

    // The body itself, breadth-first.
    bool cut = false;
    // g_bulk_cell doubles as the queue: _join appends to it while the loop runs, and the bound is
    // read again each time, so the loop ends when no cell adds another.
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        const _bpos_t c = g_bulk_cell[i];
        for (int32_t k = 0; k < 6; ++k) {
            const int32_t nx = _coord_add(c.x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(c.y, PHYS_NEIGHBOURS[k][1]),
                          nz = _coord_add(c.z, PHYS_NEIGHBOURS[k][2]);
            if (_in_body(nx, ny, nz)) {
                continue;
            }
            // What lies in an unloaded chunk is unknown, so the cell becomes frontier and the body
            // counts as open instead of being closed off there.
            if (!_bulk_loaded(store, c.x, c.y, c.z, nx, ny, nz)) {
                _frontier(i, out);
                continue;
            }
            uint16_t h = 0, r = 0;
            // Only cells that already hold the liquid join in this pass. Empty room is left to the
            // expansion, whose limits need the complete volume.
            if (!_bulk_cell_holds(store, params, nx, ny, nz, block, phase, &h, &r) || h == 0) {
                continue;
            }
            // The flood goes on after the limit is reached, without joining, so that every cell
            // along the cut gets its frontier mark and not just the first.
            if (g_bulk_count >= PHYSICS_BULK_BODY_MAX) {
                _frontier(i, out);
                cut = true;
                continue;
            }
            if (_join(store, nx, ny, nz, h, r, true, out) != _join_t::ok) {
                return false;
            }
        }
    }
    if (cut) {
        logger_log_throttled(&s_body_throttle, 5000, LOG_WARN, "Physics",
                             "Liquid body at (%d,%d,%d) has more than %u cells; it is cut there and its frontier "
                             "stays awake to be levelled again from elsewhere",
                             x, y, z, PHYSICS_BULK_BODY_MAX);
    }

    // Room below and beside the body that its liquid may spread into.
    if (expand) {
        uint64_t volume = 0;
        for (uint32_t i = 0; i < g_bulk_count; ++i) {
            volume += g_bulk_have[i];
        }
        // Ties the room to the amount of liquid: roughly one extra cell for 16 units, plus 8. A
        // body of 100 full cells holds 25500 units and may grow to 1593 + 100 + 8 = 1701 cells, if
        // PHYSICS_BULK_CELLS_MAX allows; one cell with 40 units may grow to 11.
        const uint64_t limit = std::min<uint64_t>(volume / 16 + g_bulk_count + 8, PHYSICS_BULK_CELLS_MAX);
        const int32_t top = out->highest_y;
        bool capped = false;
        // Starts again from the first cell and also visits the room it adds, so the spread
        // continues through empty cells ring by ring.
        for (uint32_t i = 0; i < g_bulk_count; ++i) {
            const _bpos_t c = g_bulk_cell[i];
            for (int32_t k = 0; k < 6; ++k) {
                if (PHYS_NEIGHBOURS[k][1] > 0 && c.y >= top) {
                    continue; // never above the body's highest level
                }
                const int32_t nx = _coord_add(c.x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(c.y, PHYS_NEIGHBOURS[k][1]),
                              nz = _coord_add(c.z, PHYS_NEIGHBOURS[k][2]);
                if (_in_body(nx, ny, nz)) {
                    continue;
                }
                if (!_bulk_loaded(store, c.x, c.y, c.z, nx, ny, nz)) {
                    _frontier(i, out);
                    continue;
                }
                uint16_t h = 0, r = 0;
                // A cell that holds the same liquid but is not in the body, such as one behind the
                // size cut or a separate pool met through empty room, is not taken in. Joined room
                // therefore adds no volume.
                if (!_bulk_cell_holds(store, params, nx, ny, nz, block, phase, &h, &r) || h != 0 || r == 0) {
                    continue;
                }
                // Sideways and upward steps count against the reach, downward ones are free, so
                // liquid can drop any depth. From a start at (0,10,0), the cell (3,4,-2) is at
                // distance 5 and (3,12,-2) at 7. The 64-bit differences cannot overflow.
                const int64_t distance = std::llabs(static_cast<int64_t>(nx) - x) +
                                         std::llabs(static_cast<int64_t>(nz) - z) +
                                         std::max<int64_t>(0, static_cast<int64_t>(ny) - y);
                const bool within = reach < 1 || distance <= reach;
                // Beyond the reach or at the limit the cell becomes frontier, which keeps the body
                // open for another round. Only the hard cell maximum is worth a warning; running
                // into the volume limit is normal.
                if (!within || g_bulk_count >= limit) {
                    capped = capped || (within && g_bulk_count >= PHYSICS_BULK_CELLS_MAX);
                    _frontier(i, out);
                    continue;
                }
                if (_join(store, nx, ny, nz, 0, r, true, out) != _join_t::ok) {
                    return false;
                }
            }
        }
        if (capped) {
            logger_log_throttled(&s_expand_throttle, 5000, LOG_WARN, "Physics",
                                 "Liquid body at (%d,%d,%d) reached %u cells with the room it may spread into; its "
                                 "spread is cut there",
                                 x, y, z, PHYSICS_BULK_CELLS_MAX);
        }
    }

    // Pinned cells and their neighbours in the body keep their state.
    for (uint32_t p = 0; p < g_bulk_pinned_count; ++p) {
        const uint32_t i = g_bulk_pinned[p];
        // Exclusion waits until the flood is complete, so a pinned cell still connects the parts
        // of the body on either side of it. Its neighbours go too, which leaves a ring of
        // untouched cells around it.
        g_bulk_member[i] = 0;
        const _bpos_t c = g_bulk_cell[i];
        for (int32_t k = 0; k < 6; ++k) {
            const uint32_t n = _map_find(_coord_add(c.x, PHYS_NEIGHBOURS[k][0]), _coord_add(c.y, PHYS_NEIGHBOURS[k][1]),
                                         _coord_add(c.z, PHYS_NEIGHBOURS[k][2]));
            if (n != _NONE) {
                g_bulk_member[n] = 0;
            }
        }
    }
    out->cells = g_bulk_count;
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        out->members += g_bulk_member[i];
    }
    // Set last, when cells, map and membership all agree.
    g_bulk_memo = 1;
    return true;
}

// ---- solver ---------------------------------------------------------------------------------------------------

bool _bulk_order_by_have(uint32_t a, uint32_t b) {
    if (g_bulk_have[a] != g_bulk_have[b]) {
        return g_bulk_have[a] > g_bulk_have[b];
    }
    return a < b;
}

uint32_t g_bulk_order_scratch[PHYSICS_BULK_CELLS_MAX];

// Orders the first count entries of g_bulk_order by _bulk_order_by_have: most held first, then by body index. The
// entries come in rising index order, so a stable counting sort on what they hold gives that order in linear time
// (amounts stay within a cell, 0..255); anything else falls back to a comparison sort, which the tie-break makes
// give the same order.
void _order_sort(uint32_t count) {
    // One entry more than there are amounts: an amount is counted one place above its own bucket,
    // so the running sum below turns the counts directly into start positions.
    uint32_t starts[257] = {};
    bool rising = true;
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t i = g_bulk_order[j];
        // Checks the two conditions the counting sort depends on, indices rising and amounts
        // within 255. If either fails the comparison sort does the work.
        rising = rising && (j == 0 || g_bulk_order[j - 1] < i) && g_bulk_have[i] <= 255;
        starts[255 - std::min<uint32_t>(g_bulk_have[i], 255) + 1]++;
    }
    if (!rising) {
        std::sort(g_bulk_order, g_bulk_order + count, _bulk_order_by_have);
        return;
    }
    for (uint32_t b = 1; b <= 256; ++b) {
        starts[b] += starts[b - 1];
    }
    // Going through the entries in their given order keeps equal amounts in index order. Indices
    // 2, 5 and 9 holding 10, 200 and 10 units fall into buckets 245, 55 and 245 and come out as 5,
    // 2, 9.
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t i = g_bulk_order[j];
        g_bulk_order_scratch[starts[255 - g_bulk_have[i]]++] = i;
    }
    memcpy(g_bulk_order, g_bulk_order_scratch, sizeof(uint32_t) * count);
}

// Shares units over the first count entries of the order, raising each target toward its room in sweeps; returns
// the units left over.
int64_t _bulk_share_surface(uint32_t count, int64_t units) {
    // Each sweep divides what is left among the cells that still have room. For 10 units over
    // three empty cells with room 2, 255 and 255, the first sweep gives 2, 3 and 3, the second one
    // more to each of the last two: 2, 4, 4. Zero or negative units change nothing.
    while (units > 0) {
        uint32_t open = 0;
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t i = g_bulk_order[j];
            open += g_bulk_target[i] < g_bulk_cap[i] ? 1 : 0;
        }
        if (open == 0) {
            break;
        }
        bool gave = false;
        if (units >= open) {
            const int64_t each = units / open;
            int64_t extra = units % open;
            for (uint32_t j = 0; j < count; ++j) {
                const uint32_t i = g_bulk_order[j];
                if (g_bulk_target[i] >= g_bulk_cap[i]) {
                    continue;
                }
                int64_t give = each;
                if (extra > 0) {
                    give++;
                    extra--;
                }
                // A share is cut to the room left in the cell; the part cut off stays in units and
                // goes into the next sweep.
                give = std::min<int64_t>(give, g_bulk_cap[i] - g_bulk_target[i]);
                g_bulk_target[i] = static_cast<uint16_t>(g_bulk_target[i] + give);
                units -= give;
                gave = gave || give > 0;
            }
        } else {
            // Fewer units than open cells: the first in the order get one each. The order puts the
            // fullest first, so the odd units tend to stay where liquid already is.
            int64_t ones = units;
            for (uint32_t j = 0; j < count && ones > 0; ++j) {
                const uint32_t i = g_bulk_order[j];
                if (g_bulk_target[i] < g_bulk_cap[i]) {
                    g_bulk_target[i]++;
                    units--;
                    ones--;
                    gave = true;
                }
            }
        }
        if (!gave) {
            break;
        }
    }
    return units;
}

// Targets without frozen cells: full below the surface, empty above, the rest shared on it. Returns the leftover.
int64_t _solve_plain(int32_t surface, int64_t rest) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        if (!g_bulk_member[i]) {
            continue;
        }
        const int32_t y = g_bulk_cell[i].y;
        // Surface cells start at zero and are raised by the sharing alone. When the surface lies
        // above the highest level, no cell is on it and any rest comes back as the leftover.
        g_bulk_target[i] = y < surface ? g_bulk_cap[i] : 0;
        if (y == surface) {
            g_bulk_order[count++] = i;
        }
    }
    _order_sort(count);
    g_bulk_dbg_sc = count;
    return _bulk_share_surface(count, rest);
}

// Fills g_bulk_target for the members of the last flood and writes nothing to the world. False
// means there is no usable solution, because the body spans too many levels or the volume does not
// fit the members' room; the targets must then not be used.
bool _bulk_solve(const bulk_summary_t *summary, int32_t *surface_out, int64_t *total_out) {
    const int64_t levels = static_cast<int64_t>(summary->highest_y) - summary->lowest_y + 1;
    if (levels <= 0 || levels > static_cast<int64_t>(_LEVELS_MAX)) {
        logger_log_throttled(&s_levels_throttle, 5000, LOG_WARN, "Physics",
                             "Liquid body spans %lld levels, more than the %u the solver takes; it is left as it is",
                             static_cast<long long>(levels), _LEVELS_MAX);
        return false;
    }
    memset(g_bulk_bucket, 0, sizeof(uint32_t) * static_cast<size_t>(levels));
    int64_t total = 0;
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        if (g_bulk_member[i]) {
            g_bulk_bucket[g_bulk_cell[i].y - summary->lowest_y] += g_bulk_cap[i];
            total += g_bulk_have[i];
        }
    }
    // The surface: the first level that the volume left does not fill.
    int64_t rest = total;
    // One above the highest level stands for "every level is full" and remains if the loop finds
    // no level that the volume fails to fill.
    int32_t surface = static_cast<int32_t>(static_cast<int64_t>(summary->highest_y) + 1);
    for (int64_t l = 0; l < levels; ++l) {
        const uint32_t bucket = g_bulk_bucket[l];
        if (bucket == 0) {
            continue;
        }
        // Strictly greater, so a level that is filled exactly counts as full and the surface moves
        // up with a rest of 0. With level capacities 510, 765 and 255 and 900 units, the lowest
        // fills, 390 remain, and the second level is the surface at 130 units in each of its three
        // full-room cells.
        if (bucket > rest) {
            surface = static_cast<int32_t>(summary->lowest_y + l);
            break;
        }
        rest -= bucket;
    }
    if (_solve_plain(surface, rest) != 0) {
        return false; // the volume has no place
    }
    g_bulk_dbg_surface_y = surface;
    g_bulk_dbg_rem = rest;
    g_bulk_dbg_frozen = 0;
    g_bulk_dbg_left = 0;
    g_bulk_dbg_fallback = 0;

    // Cells that would change by only a few units keep what they have, so a body at rest stops shuffling.
    int64_t left = 0;
    uint32_t frozen_total = 0;
    bool converged = false;
    for (uint32_t iteration = 0; iteration < _FREEZE_ITERATIONS; ++iteration) {
        uint32_t frozen = 0;
        for (uint32_t i = 0; i < g_bulk_count; ++i) {
            if (g_bulk_member[i] && !g_bulk_frozen[i]) {
                const int32_t d = std::abs(static_cast<int32_t>(g_bulk_target[i]) - g_bulk_have[i]);
                // A difference of 0 needs no freezing, and from 8 units on the cell really moves.
                // A cell with 126 units and a target of 130 is held at 126, and its 4 units go
                // back to be shared among the others.
                if (d >= 1 && d <= 7) {
                    g_bulk_frozen[i] = 1;
                    frozen++;
                }
            }
        }
        // New sharing can bring further cells into the small range, hence the repetition. Once a
        // pass freezes nothing, the targets already fit the frozen cells.
        if (frozen == 0) {
            converged = true;
            break;
        }
        frozen_total += frozen;
        int64_t placed = 0;
        uint32_t count = 0;
        for (uint32_t i = 0; i < g_bulk_count; ++i) {
            if (!g_bulk_member[i]) {
                continue;
            }
            const int32_t y = g_bulk_cell[i].y;
            if (g_bulk_frozen[i]) {
                g_bulk_target[i] = g_bulk_have[i];
            } else if (y < surface) {
                g_bulk_target[i] = g_bulk_cap[i];
            } else {
                g_bulk_target[i] = 0;
                if (y == surface) {
                    g_bulk_order[count++] = i;
                }
            }
            placed += g_bulk_target[i];
        }
        // Negative when the frozen cells hold more than the plain solution gave them. Sharing can
        // only add, so a deficit is left for the unit-by-unit step after the loop.
        left = total - placed;
        if (left > 0) {
            _order_sort(count);
            left = _bulk_share_surface(count, left);
        }
    }
    if (!converged && frozen_total > 0) {
        logger_log_throttled(&s_freeze_throttle, 5000, LOG_WARN, "Physics",
                             "Liquid body solve still froze cells after %u iterations; it settles what is left over "
                             "unit by unit",
                             _FREEZE_ITERATIONS);
    }
    g_bulk_dbg_frozen = frozen_total;
    if (frozen_total > 0 && left != 0) {
        // The leftover goes unit by unit to the frozen cells at or above the surface.
        uint32_t count = 0;
        for (uint32_t i = 0; i < g_bulk_count; ++i) {
            if (g_bulk_member[i] && g_bulk_frozen[i] && g_bulk_cell[i].y >= surface) {
                g_bulk_order[count++] = i;
            }
        }
        // The fullest cells come first again, so they are the first to gain a unit and the first
        // to give one up.
        _order_sort(count);
        bool moved = true;
        // Runs until the difference is gone or a whole pass finds no cell that can move. Each step
        // changes one target by one unit within 0 and its room, so the sum of all targets ends
        // equal to the volume exactly when left reaches 0.
        while (left != 0 && moved) {
            moved = false;
            for (uint32_t j = 0; j < count && left != 0; ++j) {
                const uint32_t i = g_bulk_order[j];
                if (left > 0 && g_bulk_target[i] < g_bulk_cap[i]) {
                    g_bulk_target[i]++;
                    left--;
                    moved = true;
                } else if (left < 0 && g_bulk_target[i] > 0) {
                    g_bulk_target[i]--;
                    left++;
                    moved = true;
                }
            }
        }
        g_bulk_dbg_left = left;
        if (left != 0) {
            // Back to the solution without frozen cells.
            g_bulk_dbg_fallback = 1;
            // Freezing is only a refinement. If it cannot keep the volume exact, the flags are
            // dropped and the plain solution, which does, is built again.
            for (uint32_t i = 0; i < g_bulk_count; ++i) {
                g_bulk_frozen[i] = 0;
            }
            if (_solve_plain(surface, rest) != 0) {
                return false;
            }
        }
    }
    if (surface_out) {
        *surface_out = surface;
    }
    if (total_out) {
        *total_out = total;
    }
    return true;
}

// ---- levelling -------------------------------------------------------------------------------------------------

uint32_t _slots_top(const uint16_t blocks[16]) {
    // Slots are packed from index 0 and block 0 ends the list, so this is the index of the last
    // used slot, or _NONE for an empty cell.
    uint32_t top = _NONE;
    for (uint32_t i = 0; i < PHYS_RUNS_MAX && blocks[i] != 0; ++i) {
        top = i;
    }
    return top;
}

uint32_t _slots_level(const uint16_t blocks[16], const uint8_t phases[16], const uint16_t amounts[16]) {
    // Solid runs count like liquid ones; only gas is left out, since it does not hold the liquid's
    // surface up.
    uint32_t level = 0;
    for (uint32_t i = 0; i < PHYS_RUNS_MAX && blocks[i] != 0; ++i) {
        level += phases[i] != CELL_PHASE_GAS ? amounts[i] : 0;
    }
    return level;
}

// Figures for the log line of a large levelling. Only written has a further use: zero means that
// nothing changed.
struct _level_stats_t {
    uint32_t written, up, down;
    int64_t units;
    int32_t x0, x1, y0, y1, z0, z1;
    uint32_t below, on, beyond;
    uint32_t small, medium, large;
};

// Rewrites a member cell with its target amount of the body's liquid; true when the cell changed.
bool _rewrite(chunk_store_t *store, const physics_params_t *params, uint32_t i, uint16_t block) {
    const _bpos_t c = g_bulk_cell[i];
    uint16_t blocks[PHYS_RUNS_MAX];
    uint8_t phases[PHYS_RUNS_MAX];
    uint16_t amounts[PHYS_RUNS_MAX];
    _cell_to_slots(store, params, c.x, c.y, c.z, blocks, phases, amounts);
    // The new slots are zeroed because block 0 marks their end.
    uint16_t nb[PHYS_RUNS_MAX] = {};
    uint8_t np[PHYS_RUNS_MAX] = {};
    uint16_t na[PHYS_RUNS_MAX] = {};
    uint32_t n = 0;
    for (uint32_t s = 0; s < PHYS_RUNS_MAX && blocks[s] != 0; ++s) {
        // All runs of the body's liquid are dropped and replaced by a single run with the target
        // amount, so several runs of it merge and a target of 0 removes it entirely.
        if (blocks[s] == block && phases[s] == CELL_PHASE_LIQUID) {
            continue;
        }
        nb[n] = blocks[s];
        np[n] = phases[s];
        na[n] = amounts[s];
        n++;
    }
    if (g_bulk_target[i] > 0) {
        // Without a free slot the cell stays exactly as it is, because nothing has been written
        // yet.
        if (n >= PHYS_RUNS_MAX) {
            return false;
        }
        nb[n] = block;
        np[n] = CELL_PHASE_LIQUID;
        na[n] = g_bulk_target[i];
    }
    _sort_slots(nb, np, na);
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t count = _slots_to_runs(nb, np, na, runs);
    return _cell_write_runs(store, params, c.x, c.y, c.z, runs, count);
}

// Every member leaves the kinetic tier, one mask pass per chunk; an open body's frontier cells stay awake.
void _settle_members(chunk_store_t *store, bool open) {
    _sleep_flush_now();
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        g_bulk_grouped[i] = 0;
    }
    // The first member not yet grouped names a chunk, and the inner loop collects every later
    // member of the same chunk. Earlier members need no second look, as they are grouped already.
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        if (!g_bulk_member[i] || g_bulk_grouped[i]) {
            continue;
        }
        const chunk_pos_t pos = chunk_pos_from_cell(g_bulk_cell[i].x, g_bulk_cell[i].y, g_bulk_cell[i].z);
        bool any_wake = false;
        for (uint32_t j = i; j < g_bulk_count; ++j) {
            const _bpos_t c = g_bulk_cell[j];
            const chunk_pos_t at = chunk_pos_from_cell(c.x, c.y, c.z);
            if (!g_bulk_member[j] || g_bulk_grouped[j] || at.x != pos.x || at.y != pos.y || at.z != pos.z) {
                continue;
            }
            g_bulk_grouped[j] = 1;
            const uint32_t index = cell_index_from_world(c.x, c.y, c.z);
            g_bulk_mask_settle[index >> 6] |= uint64_t{1} << (index & 63);
            if (open && g_bulk_edge[j]) {
                g_bulk_mask_wake[index >> 6] |= uint64_t{1} << (index & 63);
                any_wake = true;
            }
        }
        if (chunk_t *chunk = chunk_store_get(store, pos)) {
            // Clearing has to come before waking: the wake mask is a part of the settle mask, so
            // the other way round the frontier cells would be put to rest again.
            chunk_dynamics_tier_clear_mask(chunk, g_bulk_mask_settle, CELL_TIER_KINETIC);
            if (any_wake) {
                chunk_dynamics_wake_mask(chunk, g_bulk_mask_wake, CELL_TIER_KINETIC);
            }
        }
        // Zeroes just the words these cells can have touched instead of the whole masks, and does
        // so even if the chunk was not found, so the next chunk starts clean.
        for (uint32_t j = i; j < g_bulk_count; ++j) {
            const _bpos_t c = g_bulk_cell[j];
            const uint32_t index = cell_index_from_world(c.x, c.y, c.z);
            g_bulk_mask_settle[index >> 6] = 0;
            g_bulk_mask_wake[index >> 6] = 0;
        }
    }
    // A member's free volume may have changed: its gases move on.
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        const _bpos_t c = g_bulk_cell[i];
        cell_gas_t gas;
        if (g_bulk_member[i] && _st_gas_get(store, c.x, c.y, c.z, &gas)) {
            _rewake(store, c.x, c.y, c.z, CELL_TIER_KINETIC, true);
        }
    }
}

// The sampled parameters of a cell's chunk column, through the small cache of the body phase step.
const physics_params_t *_column_params(const physics_params_t *params, int32_t x, int32_t z) {
    // The shift rounds down for negative coordinates, so x = -1 is in column -1 and not 0. It has
    // to agree with CHUNK_SIZE, because the column's origin is worked out below as cx *
    // CHUNK_SIZE.
    const int32_t cx = x >> 6, cz = z >> 6;
    for (uint32_t e = 0; e < g_bulk_pcount; ++e) {
        if (g_bulk_pchunk[e][0] == cx && g_bulk_pchunk[e][1] == cz) {
            return &g_bulk_pcached[e];
        }
    }
    // A free entry is used first, then the oldest is overwritten. A returned pointer therefore
    // holds good only until later calls reuse its entry; the phase step asks again for every cell.
    uint32_t e = 0;
    if (g_bulk_pcount < _PARAMS_CACHED) {
        e = g_bulk_pcount++;
    } else {
        e = g_bulk_pnext;
        g_bulk_pnext = (g_bulk_pnext + 1) % _PARAMS_CACHED;
    }
    physics_params_at_region(params, cx * CHUNK_SIZE, cz * CHUNK_SIZE, CHUNK_SIZE, &g_bulk_pcached[e]);
    g_bulk_pchunk[e][0] = cx;
    g_bulk_pchunk[e][1] = cz;
    return &g_bulk_pcached[e];
}

} // namespace

// Levels the body of the topmost liquid at the cell. True means the body was rewritten now or the
// cell belongs to one handled earlier in the pass; false leaves the cell to per-cell flow. The
// tests run from cheap to costly, with the flood last.
bool _bulk_level(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                 physics_change_fn change, void *user) {
    uint16_t blocks[PHYS_RUNS_MAX];
    uint8_t phases[PHYS_RUNS_MAX];
    uint16_t amounts[PHYS_RUNS_MAX];
    _cell_to_slots(store, params, x, y, z, blocks, phases, amounts);
    const uint32_t top = _slots_top(blocks);
    if (top == _NONE || phases[top] != CELL_PHASE_LIQUID) {
        return false;
    }
    const uint16_t block = blocks[top];
    const block_def_t *def = _def(block);
    if (_def_frozen_mass(def)) {
        return false;
    }
    // Missing or non-positive viscosity counts as 0.001. Liquids thicker than 1 are not levelled
    // as a body.
    const float viscosity = def && def->has_properties && def->viscosity > 0.0f ? def->viscosity : 0.001f;
    if (viscosity > 1.0f) {
        return false;
    }
    cell_dynamics_t record;
    // The same conditions as in _pinned. They are needed here because the flood does not test its
    // start cell.
    if (_st_dynamics_get(store, x, y, z, &record) &&
        (record.burning_block != 0 || record.latent_heat > 0.0f ||
         ((record.tiers & CELL_TIER_THERMAL) && std::fabs(record.temperature_delta) > 0.5f))) {
        return false;
    }
    if (g_bulk_memo && _is_member(x, y, z)) {
        return true; // levelled earlier in this pass
    }

    // Only a body whose liquid has somewhere to go is levelled; small differences are per-cell flow's.
    const uint32_t level = _slots_level(blocks, phases, amounts);
    bool need = false;
    const int32_t below = _coord_add(y, -1);
    if (_loaded(store, x, below, z)) {
        uint16_t b[PHYS_RUNS_MAX], a[PHYS_RUNS_MAX];
        uint8_t p[PHYS_RUNS_MAX];
        _cell_to_slots(store, params, x, below, z, b, p, a);
        // Any free space below is reason enough, with no minimum difference, since the liquid can
        // fall into it.
        need = _slots_fill(a) < 255;
    }
    for (int32_t s = 0; s < 4 && !need; ++s) {
        const int32_t nx = _coord_add(x, PHYS_SIDES[s][0]), nz = _coord_add(z, PHYS_SIDES[s][1]);
        if (!_loaded(store, nx, y, nz)) {
            continue;
        }
        uint16_t b[PHYS_RUNS_MAX], a[PHYS_RUNS_MAX];
        uint8_t p[PHYS_RUNS_MAX];
        _cell_to_slots(store, params, nx, y, nz, b, p, a);
        // Sideways the neighbour must have space and stand at least 32 units lower: from a level
        // of 200, a neighbour at 168 starts the levelling and one at 169 does not.
        need = _slots_fill(a) < 255 && level >= _slots_level(b, p, a) + 32;
    }
    if (!need) {
        return false;
    }
    if (g_bulk_budget == 0) {
        g_bulk_refused++;
        return false;
    }
    int32_t reach = 0;
    const float r = params->bulk_flow_reach;
    if (r > 0.0f) {
        // Thicker liquid spreads less far. With a flow reach of 64, a viscosity of 0.001 gives 64
        // cells, 0.01 gives 6, and 1 gives the minimum of 1; thinner liquids are held at the
        // configured reach. A setting of 0 or less leaves reach at 0, which the flood takes as no
        // limit.
        const float q = 0.001f * r / viscosity;
        reach = q < 1.0f ? 1 : static_cast<int32_t>(std::min(q, r));
    }
    bulk_summary_t summary;
    if (!_bulk_flood(store, params, x, y, z, block, CELL_PHASE_LIQUID, true, reach, &summary) || summary.members < 2) {
        return false;
    }
    // Paid once the flood has succeeded, even if the solver then finds no solution, because the
    // flood is already done.
    g_bulk_budget--;
    int32_t surface = 0;
    if (!_bulk_solve(&summary, &surface, nullptr)) {
        return false;
    }

    _level_stats_t stats{};
    stats.x0 = stats.y0 = stats.z0 = INT32_MAX;
    stats.x1 = stats.y1 = stats.z1 = INT32_MIN;
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        // The rewrite stands last in the condition, so it runs only for members whose amount
        // differs, and cells it could not change are left out of the figures and the callbacks.
        if (!g_bulk_member[i] || g_bulk_target[i] == g_bulk_have[i] || !_rewrite(store, params, i, block)) {
            continue;
        }
        const _bpos_t c = g_bulk_cell[i];
        const int32_t d = static_cast<int32_t>(g_bulk_target[i]) - g_bulk_have[i];
        stats.written++;
        (d > 0 ? stats.up : stats.down)++;
        stats.units += std::abs(d);
        stats.x0 = std::min(stats.x0, c.x), stats.x1 = std::max(stats.x1, c.x);
        stats.y0 = std::min(stats.y0, c.y), stats.y1 = std::max(stats.y1, c.y);
        stats.z0 = std::min(stats.z0, c.z), stats.z1 = std::max(stats.z1, c.z);
        (c.y < surface ? stats.below : c.y == surface ? stats.on : stats.beyond)++;
        (std::abs(d) < 8 ? stats.small : std::abs(d) < 16 ? stats.medium : stats.large)++;
        // Called after the write, so the block passed on is the one now stored in the cell.
        if (change) {
            cell_dynamics_t rec;
            const bool has = _st_dynamics_get(store, c.x, c.y, c.z, &rec);
            change(user, c.x, c.y, c.z, _st_block_get(store, c.x, c.y, c.z), has ? rec.temperature_delta : 0.0f,
                   has ? rec.burning_block : 0, PHYSICS_CHANGE_CONTENTS);
        }
        for (int32_t k = 0; k < 6; ++k) {
            const int32_t nx = _coord_add(c.x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(c.y, PHYS_NEIGHBOURS[k][1]),
                          nz = _coord_add(c.z, PHYS_NEIGHBOURS[k][2]);
            // Cells inside the body are dealt with by _settle_members at the end. Only contents
            // outside it, other than the medium's gas, are woken, as they may have lost support or
            // gained space.
            if (_in_body(nx, ny, nz)) {
                continue;
            }
            const cell_word_t word = _st_block_get(store, nx, ny, nz);
            if (cell_word_block(word) != 0 && !_is_medium_gas(params, cell_word_block(word), cell_word_phase(word))) {
                _rewake(store, nx, ny, nz, CELL_TIER_KINETIC, true);
            }
        }
    }
    // With nothing written the members are not settled either, and the cell goes on with per-cell
    // flow.
    if (stats.written == 0) {
        return false;
    }
    if (stats.written >= 64) {
        const double mean = g_bulk_dbg_sc > 0 ? static_cast<double>(g_bulk_dbg_rem) / g_bulk_dbg_sc : 0.0;
        logger_log(LOG_INFO, "Physics",
                   "Bulk level: body of %u cells from (%d,%d,%d): %u cells rewritten (%u up, %u down, %lld units) in "
                   "[%d..%d] y[%d..%d] [%d..%d]; surface y%d (%u cells, %lld units = mean %.1f); written "
                   "below/surface/beyond %u/%u/%u, |d| <8/<16/16+ %u/%u/%u; frozen %u, leftover %lld, fallback %s",
                   summary.cells, x, y, z, stats.written, stats.up, stats.down, static_cast<long long>(stats.units),
                   stats.x0, stats.x1, stats.y0, stats.y1, stats.z0, stats.z1, g_bulk_dbg_surface_y, g_bulk_dbg_sc,
                   static_cast<long long>(g_bulk_dbg_rem), mean, stats.below, stats.on, stats.beyond, stats.small,
                   stats.medium, stats.large, g_bulk_dbg_frozen, static_cast<long long>(g_bulk_dbg_left),
                   g_bulk_dbg_fallback ? "yes" : "no");
    }
    _settle_members(store, summary.frontier_open != 0);
    return true;
}

// Changes part of a body to the phase its ambient conditions call for. The call's own cell decides
// for the whole body, while each cell changed is then judged by its own conditions. True means the
// body was handled in this step, even if not one cell changed in the end.
bool _bulk_phase(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                 uint16_t block, uint8_t phase, physics_change_fn change, void *user) {
    const block_def_t *def = _def(block);
    if (!def || !def->has_properties || !(params->bulk_freeze_rate > 0.0f)) {
        return false;
    }
    // Another cell of a body already handled must not flood it again, or the body would change
    // more cells than one step allows.
    if (g_bulk_memo && _is_member(x, y, z)) {
        return true;
    }
    float ambient_t = 0.0f, ambient_p = 0.0f;
    physics_ambient(params, x, y, z, &ambient_t, &ambient_p);
    const uint8_t want = _cell_phase(params, block, phase, ambient_t, ambient_p);
    if (want == phase) {
        return false;
    }
    // Pressure relative to 101325 Pa, one standard atmosphere. At 1 Pa or below a fixed small
    // ratio stands in, since the logarithm of zero is not finite.
    const float ratio = ambient_p > 1.0f ? ambient_p / 101325.0f : 1e-5f;
    const float ln = std::log(ratio);
    const bool gas = phase == CELL_PHASE_GAS || want == CELL_PHASE_GAS;
    float boundary = 0.0f;
    if (gas) {
        // The boiling point shifts with the logarithm of pressure: 373 at half an atmosphere gives
        // 373 * (1 - 0.069), about 347. The melting point below moves a tenth as much, 273 to
        // about 271.
        boundary = def->boiling_point > 0.0f ? std::max(1.0f, def->boiling_point * (1.0f + 0.1f * ln)) : 1e30f;
    } else {
        const float melt = def->melting_point * (1.0f + 0.01f * ln);
        if (!(def->melting_point > 0.0f) || melt < 1.0f) {
            return false;
        }
        boundary = melt;
    }
    if (boundary <= 1.0f || boundary > PHYSICS_TEMPERATURE_MAX) {
        return false;
    }
    if (g_bulk_budget == 0) {
        g_bulk_refused++;
        return false;
    }
    bulk_summary_t summary;
    // Flooded without expansion, since a phase change needs the cells that hold the block and no
    // empty room. A body with a single member is not handled here.
    if (!_bulk_flood(store, params, x, y, z, block, phase, false, 0, &summary) || summary.members <= 1) {
        return false;
    }
    g_bulk_budget--;

    // Cells this step: the heat that flows through the body's exposed faces over the latent heat of a cell.
    uint32_t cells = _PHASE_CELLS_MAX;
    // Changes to or from gas use the heat of vaporization where the block has one, otherwise its
    // general latent heat. If the heat or the density is not positive, the step keeps the maximum
    // of 512 cells.
    const float latent = gas && def->latent_heat_vaporization > 0.0f ? def->latent_heat_vaporization : def->latent_heat;
    if (latent > 0.0f) {
        const float density = _run_density(block, phase);
        const double k = 500000.0 * params->bulk_freeze_rate;
        if (density > 0.0f && k > 0.0) {
            // A negative sky coefficient means that none is set, and the ordinary convective one
            // applies.
            const float cc = params->sky_convective_coefficient < 0.0f ? params->convective_coefficient
                                                                       : params->sky_convective_coefficient;
            const double w = boundary, t = ambient_t;
            // Positive when the surroundings are colder than the boundary and the body loses heat,
            // negative when it gains. The absolute value taken per cell makes freezing and melting
            // advance by the same rule.
            const double convection = (w - t) * cc;
            const double radiation = (w * w * w * w - t * t * t * t) * params->sky_radiation *
                                     (def->emissivity > 0.0f ? def->emissivity : 0.0f) * 5.670374e-8;
            double heat = 0.0;
            for (uint32_t i = 0; i < g_bulk_count; ++i) {
                if (!g_bulk_member[i]) {
                    continue;
                }
                const _bpos_t c = g_bulk_cell[i];
                uint32_t faces = 0;
                for (int32_t f = 0; f < 6; ++f) {
                    // Only faces toward cells outside the map count. Excluded cells are still in
                    // the map, so they do not expose their neighbours.
                    faces += _in_body(_coord_add(c.x, PHYS_NEIGHBOURS[f][0]), _coord_add(c.y, PHYS_NEIGHBOURS[f][1]),
                                      _coord_add(c.z, PHYS_NEIGHBOURS[f][2]))
                                 ? 0
                                 : 1;
                }
                // Radiation is counted once, for a top face that is not covered by the body.
                const bool top_open = !_in_body(c.x, _coord_add(c.y, 1), c.z);
                heat += std::fabs(faces * convection + (top_open ? radiation : 0.0)) * k * dt;
            }
            const double h = heat / (static_cast<double>(density) * latent);
            // At least one cell changes, so a slow body still makes progress: 0.3 gives 1, 37.9
            // gives 37, 900 gives 512. The comparison is made before the cast, so a huge value
            // cannot overflow the integer.
            cells = h >= _PHASE_CELLS_MAX ? _PHASE_CELLS_MAX : std::max<uint32_t>(1, static_cast<uint32_t>(h));
        }
    }

    // Top levels first; within a level cells are spread over sub-buckets by a hash, so a level changes evenly.
    const int64_t levels = static_cast<int64_t>(summary.highest_y) - summary.lowest_y + 1;
    // Up to 16 sub-buckets per level, halved for tall bodies until the total fits
    // PHYSICS_BULK_CELLS_MAX or one per level is left.
    uint32_t sub = 16;
    while (sub > 1 && levels * sub > static_cast<int64_t>(PHYSICS_BULK_CELLS_MAX)) {
        sub /= 2;
    }
    const uint64_t buckets = static_cast<uint64_t>(levels) * sub;
    if (buckets > _LEVELS_MAX) {
        logger_log_throttled(&s_levels_throttle, 5000, LOG_WARN, "Physics",
                             "Liquid body spans %lld levels, more than the %u the solver takes; it is left as it is",
                             static_cast<long long>(levels), _LEVELS_MAX);
        return false;
    }
    // The highest level gets the lowest numbers: with 16 sub-buckets, a cell two levels below the
    // top with a hash remainder of 5 lands in 2 * 16 + 5 = 37. The result depends only on position
    // and the body's figures, so the counting and placing passes agree.
    auto bucket_of = [&](uint32_t i) {
        const _bpos_t c = g_bulk_cell[i];
        const uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(c.x)) * 0x9E3779B97F4A7C15ull ^
                           (static_cast<uint64_t>(static_cast<uint32_t>(c.y)) << 29) ^
                           static_cast<uint64_t>(static_cast<uint32_t>(c.z)) * 0xC2B2AE3D27D4EB4Full;
        const uint64_t s = ((h >> 33) ^ h) % sub;
        return static_cast<uint32_t>(static_cast<uint64_t>(summary.highest_y - c.y) * sub + s);
    };
    memset(g_bulk_bucket, 0, sizeof(uint32_t) * buckets);
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        if (g_bulk_member[i]) {
            g_bulk_bucket[bucket_of(i)]++;
        }
    }
    // Turns the counts into start positions. Placing then advances each start, so g_bulk_order
    // receives every member once, from the top level down.
    uint32_t start = 0;
    for (uint64_t b = 0; b < buckets; ++b) {
        const uint32_t n = g_bulk_bucket[b];
        g_bulk_bucket[b] = start;
        start += n;
    }
    for (uint32_t i = 0; i < g_bulk_count; ++i) {
        if (g_bulk_member[i]) {
            g_bulk_order[g_bulk_bucket[bucket_of(i)]++] = i;
        }
    }
    const uint32_t take = std::min(cells, summary.members);
    if (take == _PHASE_CELLS_MAX && summary.members > _PHASE_CELLS_MAX) {
        logger_log_throttled(&s_phase_throttle, 5000, LOG_WARN, "Physics",
                             "Liquid body at (%d,%d,%d) changes phase by at most %u cells a step; %u cells wait", x, y,
                             z, _PHASE_CELLS_MAX, summary.members - _PHASE_CELLS_MAX);
    }
    for (uint32_t j = 0; j < take; ++j) {
        const _bpos_t c = g_bulk_cell[g_bulk_order[j]];
        // A body can span several chunk columns with different conditions, so each cell gets the
        // parameters of its own column.
        const physics_params_t *local = _column_params(params, c.x, c.z);
        float t = 0.0f;
        physics_ambient(local, c.x, c.y, c.z, &t, nullptr);
        const float p = physics_cell_pressure(store, local, c.x, c.y, c.z);
        cell_dynamics_t record;
        const bool has_record = _st_dynamics_get(store, c.x, c.y, c.z, &record);
        // A burning cell is left alone. It still uses up its place in this step's share.
        if (has_record && record.burning_block != 0) {
            continue;
        }
        // Starts from the cell's own temperature. _cell_transition_apply receives its address and
        // may alter it, so what is reported and stored afterwards is the difference from ambient.
        float temperature = t + (has_record ? record.temperature_delta : 0.0f);
        uint16_t burning = 0;
        cell_word_t word = 0;
        if (_cell_transition_apply(store, local, c.x, c.y, c.z, t, p, &temperature, &burning, &word, change, user)) {
            if (change) {
                change(user, c.x, c.y, c.z, word, temperature - t, burning,
                       PHYSICS_CHANGE_CONTENTS | PHYSICS_CHANGE_PHASE);
            }
            _wake(store, c.x, c.y, c.z, temperature - t, has_record ? record.second_thermal : 0.0f, CELL_TIER_KINETIC);
        }
    }
    return true;
}

// ---- public entry points ------------------------------------------------------------------------------------------

bool physics_bulk_body(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       physics_bulk_body_t *out) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params || !out) {
        return false;
    }
    memset(out, 0, sizeof(*out));
    uint16_t blocks[PHYS_RUNS_MAX];
    uint8_t phases[PHYS_RUNS_MAX];
    uint16_t amounts[PHYS_RUNS_MAX];
    _cell_to_slots(store, params, x, y, z, blocks, phases, amounts);
    const uint32_t top = _slots_top(blocks);
    if (top == _NONE || phases[top] == CELL_PHASE_GAS) {
        return false;
    }
    bulk_summary_t summary;
    // Only a liquid is given room to spread into, here without a reach limit; a solid body is
    // reported as it lies. The solve that follows only computes targets, so the query moves
    // nothing.
    if (!_bulk_flood(store, params, x, y, z, blocks[top], phases[top], phases[top] == CELL_PHASE_LIQUID, 0, &summary)) {
        return false;
    }
    out->block = blocks[top];
    out->phase = phases[top];
    out->cells = summary.cells;
    out->members = summary.members;
    out->excluded = summary.cells - summary.members;
    out->min_y = summary.lowest_y;
    out->max_y = summary.highest_y;
    out->frontier_open = summary.frontier_open;
    int32_t surface = 0;
    int64_t total = 0;
    // A body that cannot be solved is still reported: the call returns true with solved, volume
    // and surface_y left at 0.
    if (_bulk_solve(&summary, &surface, &total)) {
        out->solved = 1;
        out->volume = static_cast<uint32_t>(total);
        out->surface_y = surface;
    }
    return true;
}

bool physics_bulk_level(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params) {
        return false;
    }
    // A direct call must be able to run even when the pass has used up its budget, and must not
    // use up the pass's share, so the old value is restored afterwards. Clearing the memo forces a
    // fresh flood.
    const uint32_t saved = g_bulk_budget;
    g_bulk_budget = std::max<uint32_t>(g_bulk_budget, 1);
    g_bulk_memo = 0;
    const bool levelled = _bulk_level(store, params, x, y, z, change, user);
    g_bulk_budget = saved;
    return levelled;
}

bool physics_bulk_transition(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y,
                             int32_t z, physics_change_fn change, void *user) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params) {
        return false;
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    float ambient = 0.0f;
    physics_ambient(params, x, y, z, &ambient, nullptr);
    // The runs are judged by the cell's own temperature and pressure, whereas _bulk_phase decides
    // by the ambient ones. A cell that is merely hot or cold by itself can pass here and still be
    // refused there.
    const float temperature = ambient + _dyn_delta(store, x, y, z);
    const float pressure = physics_cell_pressure(store, params, x, y, z);
    for (uint8_t i = 0; i < n; ++i) {
        const cell_run_t &r = runs[i];
        if (r.block == 0 || r.amount == 0 || _is_medium_gas(params, r.block, r.phase) ||
            _cell_phase(params, r.block, r.phase, temperature, pressure) == r.phase) {
            continue;
        }
        const uint32_t saved = g_bulk_budget;
        g_bulk_budget = std::max<uint32_t>(g_bulk_budget, 1);
        g_bulk_memo = 0;
        // Only the first run that does not fit its phase is tried, and its result is the answer;
        // later runs wait for another call.
        const bool changed = _bulk_phase(store, params, dt, x, y, z, r.block, r.phase, change, user);
        g_bulk_budget = saved;
        return changed;
    }
    return false;
}
