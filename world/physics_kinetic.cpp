// The kinetic cell step: gravity classes, the support search, falling groups, mixing, draining oriented cells
// and pushing layers into cells, and the cell queries built on them.
#include "content/actions.h"
#include "content/shapes.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "engine/platform/rand.h"
#include "engine/reclaim.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// ---- position tables ------------------------------------------------------------------------------------------

namespace {

// The arrays of one table.
struct _seen_arrays_t {
    // An entry counts as occupied only while its number here equals the table's current gen. Keys
    // and values of older generations stay in memory as leftovers and are overwritten when the
    // entry is claimed again.
    uint16_t gens[PHYS_SEEN_SIZE];
    uint64_t keys[PHYS_SEEN_SIZE];
    uint8_t values[PHYS_SEEN_SIZE];
};

_seen_arrays_t s_moved_arrays;
_seen_arrays_t s_verdict_arrays;
_seen_arrays_t s_support_arrays;
_seen_arrays_t s_body_arrays;

} // namespace

// Value 1 marks a cell that a falling member moved into during this pass. The tables start with
// gen 1 over zeroed gens arrays, so the entries begin free; a gen of 0 would make them look
// claimed.
phys_seen_table_t g_moved_seen = {s_moved_arrays.gens, s_moved_arrays.keys, s_moved_arrays.values, 1, 0};
// Holds support verdicts: 1 supported, 2 unsupported, 3 part of a body too large to fall. A value
// of 0 means that no verdict is known yet.
phys_seen_table_t g_verdict_seen = {s_verdict_arrays.gens, s_verdict_arrays.keys, s_verdict_arrays.values, 1, 0};
// Scratch table of one support search. It stores the largest reach a cell was entered with plus
// one, so that a reach of 0 can be told from a cell not yet entered.
phys_seen_table_t g_support_seen = {s_support_arrays.gens, s_support_arrays.keys, s_support_arrays.values, 1, 0};
// Scratch table of one falling group: 1 for a member, 2 for a neighbour that was examined and
// turned down.
phys_seen_table_t g_body_seen = {s_body_arrays.gens, s_body_arrays.keys, s_body_arrays.values, 1, 0};

void _seen_tables_write_once(void) {
    // Probes land anywhere in a table, so its pages would be backed with memory one at a time over many passes,
    // each at the cost of a fault in the middle of a step; one write per page, keeping what it holds, does it at once.
    static bool written = false;
    if (written) {
        return;
    }
    written = true;
    for (_seen_arrays_t *arrays : {&s_moved_arrays, &s_verdict_arrays, &s_support_arrays, &s_body_arrays}) {
        // The volatile access keeps the compiler from dropping a store that puts back the value
        // just read.
        auto *bytes = reinterpret_cast<volatile uint8_t *>(arrays);
        for (size_t at = 0; at < sizeof(_seen_arrays_t); at += 4096) {
            bytes[at] = bytes[at];
        }
    }
}

// Empties a table in constant time: with a new generation number the old entries no longer match.
// Pointers obtained from _seen_lookup before this call must not be used afterwards, because their
// entries can be claimed for other cells.
void _seen_advance(phys_seen_table_t *table) {
    table->claimed = 0;
    // The numbers in gens have 16 bits. Without the wipe at 65535 the counter would return to
    // numbers still stored from long ago, and stale entries would read as current. Restarting at 1
    // keeps 0 as the mark of a free entry.
    if (table->gen >= UINT16_MAX) {
        memset(table->gens, 0, sizeof(uint16_t) * PHYS_SEEN_SIZE);
        table->gen = 1;
        return;
    }
    table->gen++;
}

namespace {

// Packs the low 21 bits of each coordinate into 63 bits: (1, 2, 3) gives 1 << 42 | 2 << 21 | 3,
// and -1 becomes 0x1FFFFF. Two positions share a key only if they differ by a multiple of 2097152
// on each axis, far more than the extent of one group or search.
uint64_t _seen_key(int32_t x, int32_t y, int32_t z) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(x) & 0x1FFFFFu) << 42) |
           (static_cast<uint64_t>(static_cast<uint32_t>(y) & 0x1FFFFFu) << 21) |
           static_cast<uint64_t>(static_cast<uint32_t>(z) & 0x1FFFFFu);
}

uint32_t _seen_home(uint64_t key) {
    // The multiplication spreads neighbouring positions over the table, and the shift keeps the
    // upper 24 bits of the product, which depend on the most key bits. The mask needs
    // PHYS_SEEN_SIZE to be a power of two.
    return static_cast<uint32_t>((key * RAND_SPLITMIX64_INCREMENT) >> 40) & (PHYS_SEEN_SIZE - 1);
}

} // namespace

// Finds the cell's entry or claims one with value 0, so even a caller that just wants to look
// leaves the cell recorded; _seen_value is the variant without that effect. The result is null
// when the probed entries are all held by other cells of this generation, and callers have to
// handle that.
uint8_t *_seen_lookup(phys_seen_table_t *table, int32_t x, int32_t y, int32_t z) {
    const uint64_t key = _seen_key(x, y, z);
    const uint32_t home = _seen_home(key);
    const uint16_t gen = static_cast<uint16_t>(table->gen);
    for (uint32_t p = 0; p < PHYS_SEEN_PROBES; ++p) {
        const uint32_t at = (home + p) & (PHYS_SEEN_SIZE - 1);
        // A stale or unused entry ends the search: had the cell been recorded in this generation,
        // it would sit at or before this place. Claiming right here is what keeps the probe run
        // free of gaps for later lookups.
        if (table->gens[at] != gen) {
            table->gens[at] = gen;
            table->keys[at] = key;
            table->values[at] = 0;
            table->claimed++;
            return &table->values[at];
        }
        if (table->keys[at] == key) {
            return &table->values[at];
        }
    }
    static logger_throttle_t throttle;
    logger_log_throttled(&throttle, 5000, LOG_WARN, "Physics",
                         "Physics position table has no free entry within %u probes at (%d,%d,%d); the cell is treated "
                         "as not recorded for this pass",
                         PHYS_SEEN_PROBES, x, y, z);
    return nullptr;
}

// Entries are claimed from the home on without gaps, so a probe ends at the first entry of another generation.
uint8_t _seen_value(const phys_seen_table_t *table, int32_t x, int32_t y, int32_t z) {
    if (table->claimed == 0) {
        return 0; // most passes move no falling matter: the moved table stays empty
    }
    const uint64_t key = _seen_key(x, y, z);
    const uint32_t home = _seen_home(key);
    const uint16_t gen = static_cast<uint16_t>(table->gen);
    for (uint32_t p = 0; p < PHYS_SEEN_PROBES; ++p) {
        const uint32_t at = (home + p) & (PHYS_SEEN_SIZE - 1);
        if (table->gens[at] != gen) {
            return 0;
        }
        if (table->keys[at] == key) {
            return table->values[at];
        }
    }
    // A full probe run without the key means that the cell could not have been recorded, which
    // reads the same as an entry with value 0.
    return 0;
}

// Fetches the home entry's generation and key ahead of a later lookup. It reads nothing into the
// program and claims no entry, so leaving it out would change timing but no result.
void _seen_prefetch(const phys_seen_table_t *table, int32_t x, int32_t y, int32_t z) {
    const uint32_t home = _seen_home(_seen_key(x, y, z));
    __builtin_prefetch(&table->gens[home]);
    __builtin_prefetch(&table->keys[home]);
}

namespace {

// Drops the value when the table has no entry to give. For the verdict table this costs a repeated
// search, since the cell then reads as 0, not yet decided.
void _seen_set(phys_seen_table_t *table, int32_t x, int32_t y, int32_t z, uint8_t value) {
    if (uint8_t *entry = _seen_lookup(table, x, y, z)) {
        *entry = value;
    }
}

// Tells the listener about a cell as the store holds it now, so it has to be called after the cell
// is written and before its dynamics record is cleared. A cell without a record is reported with
// temperature delta 0 and nothing burning.
void _report(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint32_t kinds, physics_change_fn change,
             void *user) {
    if (!change) {
        return;
    }
    cell_dynamics_t record;
    const bool has = _st_dynamics_get(store, x, y, z, &record);
    change(user, x, y, z, _st_block_get(store, x, y, z), has ? record.temperature_delta : 0.0f,
           has ? record.burning_block : 0, kinds);
}

bool _word_is_medium_gas(const physics_params_t *params, cell_word_t word) {
    return _is_medium_gas(params, cell_word_block(word), cell_word_phase(word));
}

// A cell holding the medium alone, in the word the physics writes for empty space (no shape, no axis, no strata).
bool _pure_medium(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                  cell_word_t word) {
    if (!_word_is_medium_gas(params, word) || cell_word_shape(word) != 0 || cell_word_axis(word) != 0 ||
        _def_modeled(_def(cell_word_block(word)))) {
        return false;
    }
    chunk_strata_t strata;
    if (_st_strata_get(store, x, y, z, &strata)) {
        return false;
    }
    const cell_word_t medium = _medium_word(params);
    // Each word is rebuilt with its own fill, so the fill level still takes part in the
    // comparison: medium at a different level than the medium word's is not treated as empty
    // space.
    return cell_word_with_fill(word, cell_word_fill(word)) == cell_word_with_fill(medium, cell_word_fill(medium));
}

} // namespace

// ---- gravity and support --------------------------------------------------------------------------------------

uint8_t _gravity_classify(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          uint8_t *reach) {
    if (reach) {
        *reach = 0;
    }
    // The word and strata read in place, once: the support search classifies many cells per step.
    const cell_desc_t *desc = chunk_cell_desc(_pchunk(store, x, y, z), cell_index_from_world(x, y, z));
    // Unloaded cells and block 0 are fixed but keep reach 0 instead of PHYS_REACH_ANCHORED. The
    // support search therefore accepts them as ground from below, while beside or above a cell
    // they give no hold.
    if (!desc || cell_word_block(desc->word) == 0) {
        return PHYS_CLASS_FIXED; // also every cell of a chunk that is not loaded
    }
    cell_run_t runs[PHYS_RUNS_MAX];
    int32_t deciding = -1;
    uint32_t held = 0;
    if (desc->strata_count == 0) {
        // Most cells hold one run, the word's block up to its fill level.
        runs[0] = cell_run_t{cell_word_block(desc->word), cell_word_fill(desc->word), cell_word_phase(desc->word)};
        if (!_is_medium_gas(params, runs[0].block, runs[0].phase)) {
            deciding = 0;
            held = runs[0].amount;
        }
    } else {
        const uint8_t n = _runs_from_desc(desc->word, desc->strata, desc->strata_count, runs, nullptr);
        for (uint8_t i = 0; i < n; ++i) {
            // Runs are read from the bottom up. The lowest one that is neither empty nor medium
            // gas decides the class of the whole cell, and the amounts of the others still add to
            // what the cell holds.
            if (runs[i].block == 0 || _is_medium_gas(params, runs[i].block, runs[i].phase)) {
                continue;
            }
            if (deciding < 0) {
                deciding = i;
            }
            held += runs[i].amount;
        }
    }
    if (deciding < 0) {
        return PHYS_CLASS_GAS;
    }
    const cell_run_t &run = runs[deciding];
    const block_def_t *def = _def(run.block);
    if (!def) {
        return PHYS_CLASS_FIXED;
    }
    // Tested before the phase, so a block with frozen mass or a support_reach of 128 or more is
    // fixed even as a liquid or gas. It also means that a reach handed out further down is at most
    // 127 and fits the int8_t the search uses.
    if (def->support_reach >= 128 || _def_frozen_mass(def)) {
        if (reach) {
            *reach = PHYS_REACH_ANCHORED;
        }
        return PHYS_CLASS_FIXED;
    }
    if (run.phase == CELL_PHASE_GAS) {
        return PHYS_CLASS_GAS;
    }
    if (run.phase == CELL_PHASE_LIQUID) {
        return PHYS_CLASS_LIQUID;
    }
    // A cell needs at least 127 units of matter to carry load sideways. With runs of 60 and 80
    // units it holds 140 and passes on its material's reach; with a single run of 100 it gets 0
    // and can rest only on what is below it.
    if (reach) {
        *reach = def->has_properties && held >= 127 ? def->support_reach : 0;
    }
    return PHYS_CLASS_FALLING;
}

namespace {

// One cell still to be examined. reach is the number of steps up or sideways the path may still
// take from here, and hops counts the downward steps since the last step up or sideways.
struct _support_entry_t {
    int32_t x, y, z;
    int8_t reach;
    uint8_t hops;
};

// A cell entered by the current search, with the full reach of its own material. The comparison
// with the reach it was entered with decides at the end whether a failed search proves anything
// about it.
struct _support_cell_t {
    int32_t x, y, z;
    uint8_t own;
};

// One pop pushes at most six cells, five from the sides table and the one below, and the start
// adds one. The list therefore has room for what a search within its pop bound can enter.
constexpr uint32_t _RECORDED_MAX = PHYS_SUPPORT_POPS * 6 + 1;

// The stack, the list and the support table are shared statics without a lock, and the query
// physics_cell_support uses them too. Two searches must not overlap.
_support_entry_t s_support_stack[PHYS_SUPPORT_STACK];
uint32_t s_support_depth = 0;
_support_cell_t s_support_cells[_RECORDED_MAX];
uint32_t s_support_cell_count = 0;

// full means that the stack or the table had no room. The caller then has to give up through
// _support_bound, since going on without that cell could wrongly prove a body unsupported.
enum class _push_t { ok, full };

// Pushes a cell unless it was reached in this search with at least the same reach.
_push_t _support_push(int32_t x, int32_t y, int32_t z, int8_t reach, uint8_t hops, uint8_t own) {
    uint8_t *entry = _seen_lookup(&g_support_seen, x, y, z);
    if (!entry) {
        return _push_t::full; // no room to remember the cell: counts as supported
    }
    const uint8_t stored = static_cast<uint8_t>(reach + 1);
    // Entering again pays off only with more reach than before. A cell entered with reach 2 stores
    // 3; a later path with reach 1 is ignored, while one with reach 4 raises the entry to 5 and
    // examines the cell again, as it can now get further.
    if (*entry != 0 && *entry >= stored) {
        return _push_t::ok;
    }
    if (*entry == 0 && s_support_cell_count < _RECORDED_MAX) {
        s_support_cells[s_support_cell_count++] = _support_cell_t{x, y, z, own};
    }
    *entry = stored;
    if (s_support_depth >= PHYS_SUPPORT_STACK) {
        return _push_t::full;
    }
    s_support_stack[s_support_depth++] = _support_entry_t{x, y, z, reach, hops};
    return _push_t::ok;
}

} // namespace

namespace {

// The search gave up at its bound: the cell counts as supported.
uint8_t _support_bound(int32_t x, int32_t y, int32_t z) {
    static logger_throttle_t throttle;
    logger_log_throttled(&throttle, 5000, LOG_WARN, "Physics",
                         "Support search from (%d,%d,%d) reached its bound of %u cells; the cell counts as supported",
                         x, y, z, PHYS_SUPPORT_POPS);
    return 2;
}

} // namespace

// Looks for a load path from a cell to ground, depth first. Returns 0 when there is none, 1 when
// one was found and 2 when the search gave up. These codes are not those of the verdict table,
// where 2 stands for unsupported; _support_verdict translates between them.
uint8_t _support_walk(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      int8_t reach) {
    const cell_word_t word = _st_block_get(store, x, y, z);
    const block_def_t *def = _def(cell_word_block(word));
    if (_def_modeled(def) && def->placement_mode == BLOCK_PLACEMENT_FACE) {
        int8_t ax[3], ay[3], az[3];
        orient_basis(cell_word_orientation(word), ax, ay, az);
        // A face-mounted block hangs on the one cell opposite its ay vector: with ay = (1, 0, 0)
        // that is the neighbour at x - 1. A fixed or falling-class cell there holds it, liquid and
        // gas do not. The support of the mount itself is not examined here.
        const uint8_t mount = _gravity_classify(store, params, _coord_add(x, -ay[0]), _coord_add(y, -ay[1]),
                                                _coord_add(z, -ay[2]), nullptr);
        return mount == PHYS_CLASS_FIXED || mount == PHYS_CLASS_FALLING ? 1 : 0;
    }

    // The column straight down first. The search pushes the cell below after the neighbours of an entry, so it pops
    // that column first, one cell after the other; while every cell below is a falling solid it answers 1 at the
    // eighth (seven downward hops) at the latest, or earlier on fixed or liquid ground or next to an anchored block.
    // Nothing on the way can end it otherwise: at most 48 cells are entered in fresh tables, far from the bounds of
    // the stack, the pops and the 64 probes of a lookup. So the search answers 1 exactly when this walk does, and only
    // a column that reaches a gas cell needs the whole search (which then starts from scratch).
    for (int32_t hops = 0, cy = y;; ++hops) {
        cy = _coord_add(cy, -1);
        const uint8_t below = _gravity_classify(store, params, x, cy, z, nullptr);
        if (below == PHYS_CLASS_FIXED || below == PHYS_CLASS_LIQUID) {
            return 1;
        }
        if (below != PHYS_CLASS_FALLING) {
            break;
        }
        // This limit has to agree with the e.hops > 6 test in the search below. If one changes
        // without the other, the shortcut and the full search can give different answers for the
        // same column.
        if (hops > 6) {
            return 1;
        }
    }

    _seen_advance(&g_support_seen);
    s_support_depth = 0;
    s_support_cell_count = 0;
    if (_support_push(x, y, z, reach, 0, static_cast<uint8_t>(reach)) == _push_t::full) {
        return _support_bound(x, y, z);
    }
    uint32_t pops = 0;
    while (s_support_depth > 0) {
        // The check comes before the pop, so a search that empties its stack at exactly
        // PHYS_SUPPORT_POPS pops still ends with a proper answer.
        if (pops == PHYS_SUPPORT_POPS) {
            return _support_bound(x, y, z);
        }
        pops++;
        const _support_entry_t e = s_support_stack[--s_support_depth];
        const int32_t by = _coord_add(e.y, -1);
        uint8_t below_reach = 0;
        const uint8_t below = _gravity_classify(store, params, e.x, by, e.z, &below_reach);
        if (below == PHYS_CLASS_FIXED || below == PHYS_CLASS_LIQUID) {
            return 1;
        }
        // The eighth falling-class cell in an unbroken way down is taken as ground without looking
        // further, which keeps tall columns cheap.
        if (below == PHYS_CLASS_FALLING && e.hops > 6) {
            return 1;
        }
        const uint8_t next_hops = static_cast<uint8_t>(std::min(255, e.hops + 1));
        // With no reach left the path can only go down. The cell below is entered with its own
        // full reach, so a path that descends gets new steps to spend, while one that moves
        // sideways uses them up.
        if (e.reach <= 0) {
            if (below == PHYS_CLASS_FALLING && _support_push(e.x, by, e.z, static_cast<int8_t>(below_reach), next_hops,
                                                             below_reach) == _push_t::full) {
                return _support_bound(x, y, z);
            }
            continue;
        }
        // Up and the four sides: the candidates with the largest reach are examined first.
        static const int32_t sides[5][3] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
        int32_t cand[5];
        uint8_t cand_reach[5];
        int32_t count = 0;
        for (int32_t k = 0; k < 5; ++k) {
            uint8_t r = 0;
            const uint8_t cls = _gravity_classify(store, params, _coord_add(e.x, sides[k][0]),
                                                  _coord_add(e.y, sides[k][1]), _coord_add(e.z, sides[k][2]), &r);
            // An anchored block beside or above holds the cell directly. A fixed cell without the
            // anchored mark is not enough in these directions.
            if (cls == PHYS_CLASS_FIXED && r == PHYS_REACH_ANCHORED) {
                return 1;
            }
            // The comparison is with the reach of the start cell, not of the entry at hand: load
            // is led up or sideways only through material whose reach is at least that of the
            // block being examined.
            if (cls == PHYS_CLASS_FALLING && static_cast<int32_t>(r) >= reach) {
                int32_t at = count++;
                // Insertion sort by rising reach. Reaches found as 2, 5, 3 are pushed as 2, 3, 5,
                // so the stack returns 5 first. The cell below is pushed after them and is popped
                // before all of them.
                while (at > 0 && cand_reach[at - 1] > r) {
                    cand[at] = cand[at - 1];
                    cand_reach[at] = cand_reach[at - 1];
                    at--;
                }
                cand[at] = k;
                cand_reach[at] = r;
            }
        }
        for (int32_t c = 0; c < count; ++c) {
            const int32_t k = cand[c];
            // A step costs one, and the path cannot carry further than the material it enters.
            // From an entry with reach 4, a neighbour of reach 6 is entered with 3 and a neighbour
            // of reach 2 with 2. The hop count restarts at 0 because the way down is broken.
            const int8_t remaining = static_cast<int8_t>(std::min<int32_t>(cand_reach[c], e.reach - 1));
            if (_support_push(_coord_add(e.x, sides[k][0]), _coord_add(e.y, sides[k][1]), _coord_add(e.z, sides[k][2]),
                              remaining, 0, cand_reach[c]) == _push_t::full) {
                return _support_bound(x, y, z);
            }
        }
        if (below == PHYS_CLASS_FALLING &&
            _support_push(e.x, by, e.z, static_cast<int8_t>(below_reach), next_hops, below_reach) == _push_t::full) {
            return _support_bound(x, y, z);
        }
    }
    // Unsupported: every cell reached with its own full reach is proven unsupported for the rest of the pass.
    for (uint32_t i = 0; i < s_support_cell_count; ++i) {
        const _support_cell_t &c = s_support_cells[i];
        // A cell entered with less than its own reach might find ground in a search of its own, so
        // it gets no verdict. With own reach 3 an entry of 4 counts as proof, while an entry of 2,
        // left by a path with one step to spare, does not.
        if (_seen_value(&g_support_seen, c.x, c.y, c.z) == static_cast<uint8_t>(c.own + 1)) {
            _seen_set(&g_verdict_seen, c.x, c.y, c.z, 2);
        }
    }
    return 0;
}

// Returns 1 for supported, 2 for unsupported or 3 for held, and searches only when the verdict
// table has no answer. The 3 is not produced here: _fall writes it for a body over its size limit,
// and it comes back through the cached value.
uint8_t _support_verdict(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         int8_t reach) {
    const uint8_t cached = _seen_value(&g_verdict_seen, x, y, z);
    if (cached != 0) {
        return cached;
    }
    const uint8_t found = _support_walk(store, params, x, y, z, reach);
    if (found == 2) {
        return 1; // bound reached: supported, not remembered
    }
    const uint8_t verdict = found == 1 ? 1 : 2;
    _seen_set(&g_verdict_seen, x, y, z, verdict);
    return verdict;
}

// ---- falling groups -------------------------------------------------------------------------------------------

namespace {

struct _gpos_t {
    int32_t x, y, z;
};

// The members of the group being moved; while the group is collected the array also serves as the
// queue of cells to expand. g_body_before keeps their positions from before a move, so that the
// places left empty can be found afterwards.
_gpos_t g_body[PHYS_BODY_MAX];
_gpos_t g_body_before[PHYS_BODY_MAX];
uint32_t g_body_count = 0;

bool _gpos_compare_y(const _gpos_t &a, const _gpos_t &b) {
    return a.y < b.y;
}

bool _within_box(const _gpos_t &origin, int32_t x, int32_t y, int32_t z) {
    // The difference is taken in 64 bits, as two int32_t coordinates far apart would overflow. The
    // limit is inclusive, so the box spans 2 * PHYS_BODY_BOX + 1 cells on each axis.
    return std::llabs(static_cast<int64_t>(x) - origin.x) <= PHYS_BODY_BOX &&
           std::llabs(static_cast<int64_t>(y) - origin.y) <= PHYS_BODY_BOX &&
           std::llabs(static_cast<int64_t>(z) - origin.z) <= PHYS_BODY_BOX;
}

// A null record clears both the entries and the flags, so a cell that receives no gas does not
// keep what the former occupant of the place had.
void _gas_record_put(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const cell_gas_t *record) {
    if (record) {
        _st_gas_set(store, x, y, z, record->entries, record->count);
        _st_gas_flags_set(store, x, y, z, record->flags);
    } else {
        _st_gas_set(store, x, y, z, nullptr, 0);
        _st_gas_flags_set(store, x, y, z, 0);
    }
}

// Moves one member of a falling group one cell down, with its strata, gases swapped and its dynamics record.
void _member_move_down(chunk_store_t *store, const physics_params_t *params, _gpos_t &m, uint8_t planned,
                       physics_change_fn change, void *user) {
    const int32_t by = _coord_add(m.y, -1);
    // Word, strata and gas records of both cells are read before the first write. Since the two
    // cells exchange contents, a write in between would destroy what still has to be copied.
    const cell_word_t word = _st_block_get(store, m.x, m.y, m.z);
    chunk_strata_t strata;
    if (!_st_strata_get(store, m.x, m.y, m.z, &strata)) {
        strata.count = 0;
    }
    cell_gas_t upper_gas, lower_gas;
    const bool has_upper_gas = _st_gas_get(store, m.x, m.y, m.z, &upper_gas);
    const bool has_lower_gas = _st_gas_get(store, m.x, by, m.z, &lower_gas);

    // The cell below holds gas (its class is 1). Usually that is only the medium, and the member's old cell
    // becomes the medium; gas held there as a stratum (a full gas record) changes places with the member instead
    // of being overwritten.
    const cell_word_t below_word = _st_block_get(store, m.x, by, m.z);
    chunk_strata_t below_strata;
    if (!_st_strata_get(store, m.x, by, m.z, &below_strata)) {
        below_strata.count = 0;
    }
    cell_run_t below_runs[PHYS_RUNS_MAX];
    const uint8_t below_n = _runs_from_desc(below_word, below_strata.strata, below_strata.count, below_runs, nullptr);
    bool below_holds = false;
    for (uint8_t i = 0; i < below_n; ++i) {
        below_holds = below_holds || (below_runs[i].block != 0 && below_runs[i].amount > 0 &&
                                      !_is_medium_gas(params, below_runs[i].block, below_runs[i].phase));
    }
    _st_block_set(store, m.x, by, m.z, word);
    _st_strata_set(store, m.x, by, m.z, strata.strata, strata.count);
    const cell_word_t medium = below_holds ? below_word : _medium_word(params);
    _st_block_set(store, m.x, m.y, m.z, medium);
    _st_strata_set(store, m.x, m.y, m.z, below_strata.strata, below_holds ? below_strata.count : 0);
    _gas_record_put(store, m.x, by, m.z, has_upper_gas ? &upper_gas : nullptr);
    _gas_record_put(store, m.x, m.y, m.z, has_lower_gas ? &lower_gas : nullptr);
    chunk_store_touch(store, m.x, m.y, m.z);
    chunk_store_touch(store, m.x, by, m.z);

    // The member's record moves with it. The record at the destination is overwritten in place (the cell
    // held gas or the member that moved on from there); the records of cells left empty are removed together
    // after the move.
    cell_dynamics_t record;
    const bool has_record = _st_dynamics_get(store, m.x, m.y, m.z, &record);
    if (!has_record) {
        memset(&record, 0, sizeof(record));
        record.tiers = CELL_TIER_KINETIC;
    }
    const uint8_t tiers = static_cast<uint8_t>(record.tiers | CELL_TIER_KINETIC);
    // The record is carried over by hand: temperature, second_thermal, burning and wetness go
    // along, and tiers the member did not have are removed so that a former record at the
    // destination leaves none behind. The latent value and the glow mark start again at 0.
    _wake(store, m.x, by, m.z, record.temperature_delta, record.second_thermal, tiers);
    if (CELL_TIER_ALL & ~tiers) {
        _st_dynamics_tier_clear(store, m.x, by, m.z, static_cast<uint8_t>(CELL_TIER_ALL & ~tiers));
    }
    _st_dynamics_set_burn(store, m.x, by, m.z, record.burning_block, record.burn_time);
    _st_dynamics_set_wet(store, m.x, by, m.z, record.wet_block);
    _st_dynamics_set_latent(store, m.x, by, m.z, 0.0f);
    _st_dynamics_glow_sent_set(store, m.x, by, m.z, 0);
    // The first number counts the cells fallen and stops at 255 instead of wrapping to 0, which
    // would look like a member at rest. A member without a record has now fallen one cell. _fall
    // derives the speed from this count.
    _st_dynamics_fall_set(store, m.x, by, m.z,
                          has_record ? static_cast<uint8_t>(std::min(255, record.fall_state[0] + 1)) : 1, planned);
    // Without this mark _kinetic_cell could meet the member again at its new place in the same
    // pass and let it fall a second time.
    _seen_set(&g_moved_seen, m.x, by, m.z, 1);
    if (change) {
        change(user, m.x, m.y, m.z, medium, 0.0f, 0, PHYSICS_CHANGE_CONTENTS);
    }
    _report(store, m.x, by, m.z, PHYSICS_CHANGE_CONTENTS, change, user);

    for (int32_t k = 1; k < 6; ++k) {
        const int32_t nx = _coord_add(m.x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(m.y, PHYS_NEIGHBOURS[k][1]),
                      nz = _coord_add(m.z, PHYS_NEIGHBOURS[k][2]);
        // The body table still holds the positions from before this move, so other members are
        // skipped here; they are moved by the same loop in _fall. Matter next to the old place is
        // woken because it may have lost its support.
        if (_seen_value(&g_body_seen, nx, ny, nz) == 1) {
            continue;
        }
        const cell_word_t neighbour = _st_block_get(store, nx, ny, nz);
        if (cell_word_block(neighbour) != 0 && !_word_is_medium_gas(params, neighbour)) {
            _rewake(store, nx, ny, nz, CELL_TIER_KINETIC, true);
        }
    }
    // m refers into g_body, so this updates the group itself. It stands last because the lines
    // above address the old place through m.y.
    m.y = by;
}

// Collects the unsupported cells connected to the given one and moves them down together, as many
// cells as the speed allows. The caller must already have found the start cell unsupported, since
// it becomes a member without a check.
void _fall(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
           physics_change_fn change, void *user) {
    _seen_advance(&g_body_seen);
    _seen_set(&g_body_seen, x, y, z, 1);
    g_body[0] = _gpos_t{x, y, z};
    g_body_count = 1;
    const _gpos_t origin = g_body[0];
    // g_body_count grows while the loop runs, so new members are expanded in turn until no
    // unsupported neighbour inside the box is left.
    for (uint32_t i = 0; i < g_body_count; ++i) {
        const _gpos_t m = g_body[i];
        for (int32_t k = 0; k < 6; ++k) {
            const int32_t nx = _coord_add(m.x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(m.y, PHYS_NEIGHBOURS[k][1]),
                          nz = _coord_add(m.z, PHYS_NEIGHBOURS[k][2]);
            if (!_within_box(origin, nx, ny, nz)) {
                continue;
            }
            uint8_t *entry = _seen_lookup(&g_body_seen, nx, ny, nz);
            if (!entry || *entry != 0) {
                continue;
            }
            *entry = 2;
            uint8_t reach = 0;
            // The verdict may run a support search, but that resets only the support table. The
            // entry pointer into the body table therefore stays valid and can be raised from 2 to
            // 1 below.
            if (_gravity_classify(store, params, nx, ny, nz, &reach) != PHYS_CLASS_FALLING ||
                _support_verdict(store, params, nx, ny, nz, static_cast<int8_t>(reach)) != 2) {
                continue;
            }
            if (g_body_count == PHYS_BODY_MAX) {
                // Too large to fall as one: it stays up for this pass rather than collapse half-evaluated.
                for (uint32_t j = 0; j < g_body_count; ++j) {
                    _seen_set(&g_verdict_seen, g_body[j].x, g_body[j].y, g_body[j].z, 3);
                }
                // The cell that did not fit gets the mark as well. _kinetic_cell then puts marked
                // cells to sleep when it reaches them in this pass, instead of starting the same
                // collection from each.
                _seen_set(&g_verdict_seen, nx, ny, nz, 3);
                static logger_throttle_t throttle;
                logger_log_throttled(&throttle, 5000, LOG_WARN, "Physics",
                                     "Gravity held an unsupported body at (%d,%d,%d): more than %u cells within %d of "
                                     "it have no load path to ground, so it stays up rather than collapse "
                                     "half-evaluated (a natural cave roof wider than 2x its material's support_reach "
                                     "looks like this)",
                                     x, y, z, PHYS_BODY_MAX, PHYS_BODY_BOX);
                _sleep(store, x, y, z, CELL_TIER_KINETIC);
                return;
            }
            *entry = 1;
            g_body[g_body_count++] = _gpos_t{nx, ny, nz};
        }
    }

    cell_dynamics_t first;
    const uint32_t fallen = _st_dynamics_get(store, x, y, z, &first) ? first.fall_state[0] : 0;
    // Speed after falling h cells from rest, the square root of 2 * g * h, with the fall count of
    // the start cell standing for the whole group. With gravity 20 and 10 cells fallen it is 20
    // cells per second, so a dt of 0.1 gives 2 moves if the maximum allows it.
    const float speed = std::sqrt(2.0f * params->gravity * static_cast<float>(fallen));
    // Clamped while still a float, because converting a value outside the range of uint32_t is
    // undefined. The second clamp raises the result to at least 1: a group that has just come
    // loose has speed 0 and would otherwise never start.
    uint32_t moves = static_cast<uint32_t>(_float_clamp(speed * dt, 0.0f, static_cast<float>(PHYS_FALL_MOVES_MAX)));
    moves = std::clamp<uint32_t>(moves, 1, PHYS_FALL_MOVES_MAX);

    for (uint32_t move = 0; move < moves; ++move) {
        bool landed = false;
        for (uint32_t i = 0; i < g_body_count && !landed; ++i) {
            const _gpos_t &m = g_body[i];
            const int32_t by = _coord_add(m.y, -1);
            // One member with something other than gas beneath it stops the whole group; cells of
            // the group itself do not count as an obstacle. An unloaded cell is fixed, so a group
            // comes to rest above a chunk that is not loaded.
            landed = _seen_value(&g_body_seen, m.x, by, m.z) != 1 &&
                     _gravity_classify(store, params, m.x, by, m.z, nullptr) != PHYS_CLASS_GAS;
        }
        if (landed) {
            for (uint32_t i = 0; i < g_body_count; ++i) {
                const _gpos_t &m = g_body[i];
                cell_dynamics_t record;
                const bool has = _st_dynamics_get(store, m.x, m.y, m.z, &record);
                const int32_t by = _coord_add(m.y, -1);
                const bool rests = _seen_value(&g_body_seen, m.x, by, m.z) != 1 &&
                                   _gravity_classify(store, params, m.x, by, m.z, nullptr) != PHYS_CLASS_GAS;
                if (has) {
                    _st_dynamics_fall_set(store, m.x, m.y, m.z, 0, record.fall_state[1]);
                }
                _sleep(store, m.x, m.y, m.z, CELL_TIER_KINETIC);
                // Of a landed group, a member is reported only if it really fell and itself rests
                // on something outside the group. The record was copied before the count was set
                // to 0, so the old count is still available here.
                if (has && record.fall_state[0] > 0 && rests) {
                    _report(store, m.x, m.y, m.z, PHYSICS_CHANGE_LANDED, change, user);
                }
            }
            return;
        }
        // The lowest members go first, so each place is already vacated when the member above
        // arrives. With members at y 10 and 11, the first goes to 9 and then the second to 10; in
        // reverse order the upper one would overwrite the lower.
        std::stable_sort(g_body, g_body + g_body_count, _gpos_compare_y);
        memcpy(g_body_before, g_body, sizeof(_gpos_t) * g_body_count);
        for (uint32_t i = 0; i < g_body_count; ++i) {
            _member_move_down(store, params, g_body[i], static_cast<uint8_t>(moves), change, user);
        }
        // The table is rebuilt at the new positions before it is used again: the search for
        // vacated places below and the landing test of the next move both ask it where the members
        // are now.
        _seen_advance(&g_body_seen);
        for (uint32_t i = 0; i < g_body_count; ++i) {
            _seen_set(&g_body_seen, g_body[i].x, g_body[i].y, g_body[i].z, 1);
        }
        // The cells no member moved into keep no record.
        for (uint32_t i = 0; i < g_body_count; ++i) {
            const _gpos_t &old = g_body_before[i];
            if (_seen_value(&g_body_seen, old.x, old.y, old.z) != 1) {
                _vacate(store, old.x, old.y, old.z);
            }
        }
        _vacate_flush();
    }
}

// ---- mixing and draining ------------------------------------------------------------------------------------

// The first adjacent pair of slots that a "mixing" action takes is replaced by the action's results.
bool _mix(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t blocks[16],
          uint8_t phases[16], uint16_t amounts[16], float *delta) {
    if (!actions_type_present(ACTION_TYPE_MIXING)) {
        return false;
    }
    float ambient_t = 0.0f;
    physics_ambient(params, x, y, z, &ambient_t, nullptr);
    const float temperature = ambient_t + *delta;
    action_context_t context{};
    context.temperature = temperature;
    context.pressure = physics_cell_pressure(store, params, x, y, z);
    context.season = params->season;
    context.environment_known = 1;
    // The loop ends at the first empty slot, so the slots have to be packed from index 0. Only
    // direct neighbours are compared, which makes the order left by _sort_slots decide what can
    // react.
    for (uint32_t a = 0; a + 1 < PHYS_RUNS_MAX && blocks[a + 1] != 0; ++a) {
        const uint32_t b = a + 1;
        if (blocks[a] == blocks[b]) {
            continue;
        }
        action_mix_result_t mix{};
        if (!actions_mixing_match(blocks[a], phases[a], blocks[b], phases[b], &context, &mix) || !mix.action ||
            !mix.action->consume) {
            continue;
        }
        // Recipe amounts count in sixteenths of a cell, 16 units each: a recipe that takes 3 of
        // the first block needs 48 units. With less of either block the pair is passed over and
        // the next one is tried.
        const uint32_t need_a = 16u * mix.amount_a, need_b = 16u * mix.amount_b;
        if (amounts[a] < need_a || amounts[b] < need_b) {
            continue;
        }
        const action_def_t *action = mix.action;
        if (action->chance < 1.0f) {
            // The draw depends only on the position and the whole-number part of the temperature
            // delta. A pair that fails here fails again in later passes until the delta reaches
            // another whole number.
            uint64_t state = (static_cast<uint64_t>(static_cast<uint32_t>(z)) << 42) ^
                             (static_cast<uint64_t>(static_cast<uint32_t>(y)) << 21) ^
                             (static_cast<uint64_t>(static_cast<uint32_t>(x)) * RAND_SPLITMIX64_INCREMENT) ^
                             static_cast<uint64_t>(_float_trunc_i64(*delta)) ^ 0x313u;
            if (!(action->chance > 0.0f) || !(rand_next_float(&state) < action->chance)) {
                continue;
            }
        }
        amounts[a] = static_cast<uint16_t>(amounts[a] - need_a);
        amounts[b] = static_cast<uint16_t>(amounts[b] - need_b);
        // Emptied slots are removed.
        uint32_t n = 0;
        // Packing in place works because n never gets ahead of i. The remaining slots are zeroed
        // afterwards, as an empty slot is recognized by block 0.
        for (uint32_t i = 0; i < PHYS_RUNS_MAX; ++i) {
            if (blocks[i] != 0 && amounts[i] > 0) {
                blocks[n] = blocks[i];
                phases[n] = phases[i];
                amounts[n] = amounts[i];
                n++;
            }
        }
        for (uint32_t i = n; i < PHYS_RUNS_MAX; ++i) {
            blocks[i] = 0;
            phases[i] = 0;
            amounts[i] = 0;
        }
        for (uint8_t r = 0; r < action->result_count; ++r) {
            const action_result_t &result = action->results[r];
            const uint16_t block = result.block ? actions_result_block(&result, 0) : 0;
            if (block != 0) {
                const block_def_t *def = _def(block);
                const uint8_t phase = def && (def->frozen_mask & BLOCK_FROZEN_PHASE)
                                          ? def->frozen_phase
                                          : physics_phase_for(def, temperature, context.pressure);
                // One sixteenth is 16 units, so a count of 15 adds 240. A count of 16 would give
                // 256, one more than a full cell of 255, and is therefore set to 255 directly.
                const uint16_t add = result.count >= 16 ? 255 : static_cast<uint16_t>(result.count * 16u);
                int32_t at = -1;
                for (int32_t i = static_cast<int32_t>(n) - 1; i >= 0; --i) {
                    if (blocks[i] == block && phases[i] == phase) {
                        at = i;
                        break;
                    }
                }
                if (at >= 0) {
                    amounts[at] = static_cast<uint16_t>(amounts[at] + add);
                } else if (n < PHYS_RUNS_MAX) {
                    blocks[n] = block;
                    phases[n] = phase;
                    amounts[n] = add;
                    n++;
                }
                if (result.temperature > 0.0f) {
                    *delta = result.temperature - ambient_t;
                    cell_dynamics_t record;
                    const float second = _st_dynamics_get(store, x, y, z, &record) ? record.second_thermal : 0.0f;
                    _wake(store, x, y, z, *delta, second, 0);
                }
            } else if (result.item && params->action_item_fn) {
                if (const char *item = actions_result_item(&result, 0)) {
                    params->action_item_fn(params->action_item_user, item, result.count, x, y, z, result.max_per_cell);
                }
            }
        }
        return true;
    }
    return false;
}

// A cell held sideways lets its lowest free liquid run drain into the cell below, medium gas taking its place.
void _drain(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
            physics_change_fn change, void *user) {
    const cell_word_t word = _st_block_get(store, x, y, z);
    // One element more than PHYS_RUNS_MAX leaves room for the medium run that may be inserted
    // above the drained liquid.
    cell_run_t runs[PHYS_RUNS_MAX + 1];
    uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    const uint16_t medium = params->medium_block;
    int32_t at = -1;
    for (uint8_t i = 0; i < n; ++i) {
        if (runs[i].phase == CELL_PHASE_LIQUID && runs[i].block != 0 && runs[i].block != medium && runs[i].amount > 0 &&
            !_block_frozen_mass(runs[i].block)) {
            at = i;
            break;
        }
    }
    if (at < 0) {
        _sleep(store, x, y, z, CELL_TIER_KINETIC);
        return;
    }
    auto holds_space = [&](const cell_run_t &r) {
        return r.block == 0 || (r.block == medium && r.phase == CELL_PHASE_GAS);
    };
    const bool top = at == n - 1;
    if (n >= PHYS_RUNS_MAX && !top && !holds_space(runs[at + 1])) {
        return; // no room for the medium that would take the drained liquid's place
    }
    const uint16_t take = std::min<uint16_t>(runs[at].amount, 16);
    // The liquid is offered to the cell below first, at most 16 units per call, and only what was
    // really taken is removed here. A full, sideways or unloaded cell below takes 0, and this cell
    // then stays unchanged.
    const uint16_t taken = _push_layer(store, params, x, _coord_add(y, -1), z, runs[at].block, CELL_PHASE_LIQUID, take,
                                       _dyn_delta(store, x, y, z), change, user);
    if (taken == 0) {
        return;
    }
    runs[at].amount = static_cast<uint16_t>(runs[at].amount - taken);
    // The whole run drained, so taken equals its former amount and medium gas of the same size
    // replaces it without moving the runs above.
    if (runs[at].amount == 0) {
        runs[at] = cell_run_t{medium, taken, CELL_PHASE_GAS};
    } else if (!top) {
        if (holds_space(runs[at + 1])) {
            // Space directly above the liquid just grows downward: 40 units under 100 of medium
            // become 24 under 116 after 16 have drained. The total stays the same, so the runs
            // above keep their height. A liquid on top needs no medium; the cell simply ends
            // lower.
            runs[at + 1] = cell_run_t{medium, static_cast<uint16_t>(runs[at + 1].amount + taken), CELL_PHASE_GAS};
        } else {
            for (int32_t i = n; i > at + 1; --i) {
                runs[i] = runs[i - 1];
            }
            runs[at + 1] = cell_run_t{medium, taken, CELL_PHASE_GAS};
            n++;
        }
    }
    if (_cell_write_runs(store, params, x, y, z, runs, n)) {
        _report(store, x, y, z, PHYSICS_CHANGE_CONTENTS, change, user);
    }
}

} // namespace

// ---- pushing a layer ------------------------------------------------------------------------------------------

uint16_t _push_layer(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     uint16_t block, uint8_t phase, uint16_t amount, float delta, physics_change_fn change,
                     void *user) {
    if (amount == 0 || block == 0 || !_loaded(store, x, y, z)) {
        return 0;
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    if (cell_word_shape(word) == 0 && cell_word_axis(word) != 0) {
        return 0;
    }
    uint16_t blocks[PHYS_RUNS_MAX];
    uint8_t phases[PHYS_RUNS_MAX];
    uint16_t amounts[PHYS_RUNS_MAX];
    _cell_to_slots(store, params, x, y, z, blocks, phases, amounts);
    const uint32_t fill = _slots_fill(amounts);
    if (fill > 254) {
        return 0;
    }
    // A cell holds 255 units, so with a fill of 250 an offer of 16 is cut to 5.
    const uint16_t taken = static_cast<uint16_t>(std::min<uint32_t>(amount, 255 - fill));
    bool new_slot = true;
    for (uint32_t i = 0; i < PHYS_RUNS_MAX; ++i) {
        // Determined before _slots_add changes the arrays, since afterwards the block would be
        // found in any case. The answer is needed at the end to start wetting only when the
        // material is new to the cell.
        new_slot = new_slot && !(blocks[i] == block && phases[i] == phase);
    }
    if (!_slots_add(blocks, phases, amounts, block, phase, taken)) {
        return 0;
    }
    _sort_slots(blocks, phases, amounts);
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _slots_to_runs(blocks, phases, amounts, runs);
    if (_cell_write_runs_status(store, params, x, y, z, runs, n) <= 0) {
        return 0;
    }

    const float old_delta = _dyn_delta(store, x, y, z);
    const float pushed_density = _run_density(block, phase);
    const float cell_density = _run_density(cell_word_block(word), cell_word_phase(word));
    float weight = taken;
    if (pushed_density > 0.0f && cell_density > 0.0f) {
        // The pushed units are weighted by their density relative to the cell's word, held between
        // a thousandth and a thousand times their number. With 100 units at delta 0 and 50 units
        // of twice the density at delta 30, the weight is 100 and the mixed delta 15.
        weight = std::clamp(taken * (pushed_density / cell_density), 0.001f * taken, 1000.0f * taken);
    }
    const float mixed = (old_delta * static_cast<float>(fill) + delta * weight) / (static_cast<float>(fill) + weight);
    if (change) {
        // Called directly instead of through _report because the mixed temperature is not in the
        // dynamics record yet; _report would still pass on the old one.
        change(user, x, y, z, _st_block_get(store, x, y, z), mixed, _dyn_burning(store, x, y, z),
               PHYSICS_CHANGE_CONTENTS);
    }
    _transfer_wake(store, params, x, y, z, block, phase, mixed);
    if (new_slot && (blocks_sim_flags(block) & BLOCK_SIM_WETTING)) {
        _wet_spread(store, params, x, y, z, block, change, user);
    }
    return taken;
}

// ---- the kinetic cell step ----------------------------------------------------------------------------------

void _kinetic_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                   physics_change_fn change, void *user) {
    if (!_loaded(store, x, y, z)) {
        return;
    }
    bool gas_moved = false;

    // A vacuum collapses once a neighbour has gas or medium to give; neighbouring vacuums follow. The record read
    // here is handed on to the gas step unless something writes the cell before it.
    cell_gas_t own_gas;
    bool own_gas_known = false;
    if (params->medium_block != 0) {
        own_gas_known = true;
        if (!_st_gas_get(store, x, y, z, &own_gas)) {
            own_gas.count = CELL_GAS_NONE;
        }
    }
    if (own_gas_known && own_gas.count != CELL_GAS_NONE && (own_gas.flags & CELL_GAS_FLAG_VACUUM)) {
        own_gas_known = false;
        bool cleared = false;
        for (int32_t k = 0; k < 6 && !cleared; ++k) {
            const int32_t nx = _coord_add(x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(y, PHYS_NEIGHBOURS[k][1]),
                          nz = _coord_add(z, PHYS_NEIGHBOURS[k][2]);
            gas_view_t view;
            _gas_cell_read(store, params, nx, ny, nz, &view);
            // A neighbour ends the vacuum only if it is loaded, not block 0, no vacuum itself and
            // its gas_total is below its free space. If none qualifies, the flag stays for a later
            // pass.
            if (!view.loaded || cell_word_block(_st_block_get(store, nx, ny, nz)) == 0 || view.vacuum ||
                view.gas_total >= view.free) {
                continue;
            }
            _st_gas_flags_set(store, x, y, z, static_cast<uint8_t>(own_gas.flags & ~CELL_GAS_FLAG_VACUUM));
            cleared = true;
        }
        if (cleared) {
            for (int32_t k = 0; k < 6; ++k) {
                const int32_t nx = _coord_add(x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(y, PHYS_NEIGHBOURS[k][1]),
                              nz = _coord_add(z, PHYS_NEIGHBOURS[k][2]);
                cell_gas_t gas;
                // Neighbouring vacuums are woken once this one has collapsed, so the collapse
                // travels outward from cell to cell.
                if (_st_gas_get(store, nx, ny, nz, &gas) && (gas.flags & CELL_GAS_FLAG_VACUUM)) {
                    _rewake(store, nx, ny, nz, CELL_TIER_KINETIC, true);
                }
            }
        }
    }

    cell_word_t word = _st_block_get(store, x, y, z);
    const bool gravity = params->gravity > 0.0f;
    if (gravity) {
        // Gas held as a stratum joins the gas record before the gases move.
        if (cell_word_block(word) != 0 && cell_word_shape(word) == 0 && !_def_modeled(_def(cell_word_block(word)))) {
            cell_run_t runs[PHYS_RUNS_MAX];
            const uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
            bool has_gas_run = false;
            for (uint8_t i = 0; i < n; ++i) {
                has_gas_run = has_gas_run || (runs[i].phase == CELL_PHASE_GAS && runs[i].block != 0 &&
                                              runs[i].block != params->medium_block);
            }
            if (has_gas_run) {
                // Writing the runs changes the gas record, so the copy read at the start must not
                // be handed on. _gas_step then reads the cell anew.
                own_gas_known = false;
                if (_cell_write_runs(store, params, x, y, z, runs, n)) {
                    _report(store, x, y, z, PHYSICS_CHANGE_CONTENTS | PHYSICS_CHANGE_GAS, change, user);
                    word = _st_block_get(store, x, y, z);
                }
            }
        }
        gas_moved = own_gas_known ? _gas_step_known(store, params, x, y, z, &own_gas, change, user)
                                  : _gas_step(store, params, x, y, z, change, user);
        word = _st_block_get(store, x, y, z);
    }

    // The loop body runs once. It exists so that break can leave the sequence early from several
    // places and still reach the gas_moved check after it.
    do {
        if (!gravity || cell_word_block(word) == 0) {
            _sleep(store, x, y, z, CELL_TIER_KINETIC);
            break;
        }
        // The cell was filled by a falling member earlier in this pass. It stays awake, and its
        // next move waits for the next pass.
        if (_seen_value(&g_moved_seen, x, y, z) == 1) {
            _rewake(store, x, y, z, CELL_TIER_KINETIC, false);
            break;
        }
        if (_pure_medium(store, params, x, y, z, word)) {
            // Empty space: nothing in it falls, flows or mixes, and writing it back would change nothing.
            _sleep(store, x, y, z, CELL_TIER_KINETIC);
            break;
        }
        uint8_t reach = 0;
        if (_gravity_classify(store, params, x, y, z, &reach) == PHYS_CLASS_FALLING) {
            const uint8_t verdict = _support_verdict(store, params, x, y, z, static_cast<int8_t>(reach));
            if (verdict == 3) {
                _sleep(store, x, y, z, CELL_TIER_KINETIC);
                break;
            }
            if (verdict == 2) {
                _fall(store, params, dt, x, y, z, change, user);
                break;
            }
            // A cell that fell and now has a load path has landed, also when its fall did not end inside a
            // fall step: its fall count restarts and the landing is reported.
            cell_dynamics_t record;
            if (_st_dynamics_get(store, x, y, z, &record) && record.fall_state[0] > 0) {
                _st_dynamics_fall_set(store, x, y, z, 0, record.fall_state[1]);
                _report(store, x, y, z, PHYSICS_CHANGE_LANDED, change, user);
            }
        }

        bool changed = false;
        bool drain = cell_word_shape(word) == 0 && cell_word_axis(word) != 0;
        const block_def_t *def = _def(cell_word_block(word));
        if (cell_word_shape(word) != 0 || _def_modeled(def)) {
            if (cell_word_phase(word) == CELL_PHASE_SOLID) {
                _sleep(store, x, y, z, CELL_TIER_KINETIC);
                break;
            }
            const cell_word_t shed = _shed_shape_if_nonsolid(store, params, x, y, z, word, def);
            if (cell_word_block(shed) == 0 || _word_is_medium_gas(params, shed)) {
                // Reported before the record is cleared, because the report takes the temperature
                // and the burning block from that record.
                _report(store, x, y, z, PHYSICS_CHANGE_CONTENTS, change, user);
                _st_dynamics_clear(store, x, y, z);
                break;
            }
            changed = shed != word;
            word = shed;
            drain = cell_word_axis(word) != 0;
        }
        if (drain) {
            _drain(store, params, x, y, z, change, user);
            break;
        }
        if (_bulk_level(store, params, x, y, z, change, user)) {
            break;
        }

        uint16_t blocks[PHYS_RUNS_MAX];
        uint8_t phases[PHYS_RUNS_MAX];
        uint16_t amounts[PHYS_RUNS_MAX];
        _cell_to_slots(store, params, x, y, z, blocks, phases, amounts);
        _sort_slots(blocks, phases, amounts);
        float delta = _dyn_delta(store, x, y, z);
        if (_mix(store, params, x, y, z, blocks, phases, amounts, &delta)) {
            _sort_slots(blocks, phases, amounts);
        }
        bool moved = false;
        for (int32_t i = PHYS_RUNS_MAX - 1; i >= 0; --i) {
            // The search runs from the last slot down, and the first one that is neither empty nor
            // gas decides. If it is a free liquid it flows; if it is a solid nothing flows, so
            // liquid covered by a solid stays in place.
            if (blocks[i] == 0 || phases[i] == CELL_PHASE_GAS) {
                continue;
            }
            if (phases[i] == CELL_PHASE_LIQUID && !_block_frozen_mass(blocks[i])) {
                moved = _kinetic_move_liquid(store, params, x, y, z, blocks, phases, amounts, static_cast<uint8_t>(i),
                                             delta, change, user);
            }
            break;
        }

        cell_run_t runs[PHYS_RUNS_MAX];
        const uint8_t n = _slots_to_runs(blocks, phases, amounts, runs);
        // The write stands on the left of the || on purpose of order: with changed first, a cell
        // that had just lost its shape would skip the write, and the mixed or moved amounts would
        // be lost.
        changed = _cell_write_runs(store, params, x, y, z, runs, n) || changed;
        if (changed) {
            _report(store, x, y, z, PHYSICS_CHANGE_CONTENTS, change, user);
        }
        if (moved) {
            const bool has_slots = n > 0;
            for (int32_t k = 0; k < 6; ++k) {
                const int32_t nx = _coord_add(x, PHYS_NEIGHBOURS[k][0]), ny = _coord_add(y, PHYS_NEIGHBOURS[k][1]),
                              nz = _coord_add(z, PHYS_NEIGHBOURS[k][2]);
                const cell_word_t neighbour = _st_block_get(store, nx, ny, nz);
                // Solid neighbours are left asleep while the cell still holds something. Once it
                // has been emptied they are woken too, because one of them may have been resting
                // on what flowed away.
                if (cell_word_block(neighbour) == 0 || _word_is_medium_gas(params, neighbour) ||
                    (has_slots && cell_word_phase(neighbour) == CELL_PHASE_SOLID)) {
                    continue;
                }
                _rewake(store, nx, ny, nz, CELL_TIER_KINETIC, true);
            }
        }
        if (changed || moved) {
            _rewake(store, x, y, z, CELL_TIER_KINETIC, true);
        } else {
            _sleep(store, x, y, z, CELL_TIER_KINETIC);
        }
    } while (false);

    if (gas_moved) {
        // Runs after the sequence so that it overrides a _sleep from one of its branches: a cell
        // whose gas is still moving has to be visited again even when its solids and liquids are
        // at rest.
        _rewake(store, x, y, z, CELL_TIER_KINETIC, false);
    }
}

// ---- queries ------------------------------------------------------------------------------------------------

uint8_t physics_cell_support(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             uint8_t *reach) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (reach) {
        *reach = 0;
    }
    if (!store || !params) {
        return 0;
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    if (cell_word_block(word) == 0 || !_def(cell_word_block(word))) {
        return 0;
    }
    uint8_t used = 0;
    const uint8_t cls = _gravity_classify(store, params, x, y, z, &used);
    if (reach) {
        *reach = used;
    }
    if (cls != PHYS_CLASS_FALLING) {
        // Of the cells that cannot fall, only anchored ones keep their reach value, which lets the
        // caller tell them from gas, liquid and plain fixed cells.
        if (reach && used != PHYS_REACH_ANCHORED) {
            *reach = 0;
        }
        return 0;
    }
    // Asks the search directly instead of the verdict table, so a verdict left over from a pass
    // cannot answer for a cell that has changed since. A search that gave up counts as supported.
    return _support_walk(store, params, x, y, z, static_cast<int8_t>(used)) == 0 ? 2 : 1;
}

// Tells whether the cell counts as something to stand on. Null arguments, block 0, as in unloaded
// cells, and blocks without a definition answer true. As in _gravity_classify, the lowest run that
// is neither empty nor medium gas decides.
bool physics_cell_is_floor(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params) {
        return true;
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    if (cell_word_block(word) == 0 || !_def(cell_word_block(word))) {
        return true;
    }
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    for (uint8_t i = 0; i < n; ++i) {
        if (runs[i].block == 0 || _is_medium_gas(params, runs[i].block, runs[i].phase)) {
            continue;
        }
        const block_def_t *def = _def(runs[i].block);
        if (def && (def->support_reach >= 128 || _def_frozen_mass(def))) {
            return true;
        }
        // Liquids count as a floor just like solids; only gas does not. A cell with nothing but
        // medium leaves the loop and also answers false.
        return runs[i].phase != CELL_PHASE_GAS;
    }
    return false;
}

// Works out which block and phase a placed block takes on at the given temperature and pressure,
// following melting and evaporating actions. It neither reads nor writes the store; x, y and z
// serve only as the seed for actions with a chance.
uint16_t physics_place_resolve(uint16_t block, int32_t x, int32_t y, int32_t z, float temperature, float pressure,
                               uint8_t *phase_out) {
    reclaim_read_scope_t read; // the definitions read during the call
    uint8_t phase = physics_phase_for(_def(block), temperature, pressure);
    // Two rounds allow a chain of two changes, such as a solid block whose melted form evaporates
    // at once. The fixed limit also ends actions that lead back to each other. A block that is
    // solid under these conditions is returned as it came.
    for (uint32_t round = 0; round < 2 && phase != CELL_PHASE_SOLID; ++round) {
        action_context_t context{};
        context.temperature = temperature;
        context.pressure = pressure;
        context.environment_known = 1;
        context.state = phase;
        context.state_known = 1;
        const action_def_t *action = nullptr;
        if (phase == CELL_PHASE_GAS && actions_type_present(ACTION_TYPE_EVAPORATING)) {
            action = actions_block_match(ACTION_TYPE_EVAPORATING, block, &context);
        }
        // Also tried for a gas when no evaporating action matches, so a block that has only a
        // melting action still changes when it is placed in far greater heat.
        if (!action && actions_type_present(ACTION_TYPE_MELTING)) {
            action = actions_block_match(ACTION_TYPE_MELTING, block, &context);
        }
        if (!action || !(action->chance > 0.0f)) {
            break;
        }
        if (action->chance < 1.0f) {
            // Seeded from the position and the whole degrees of the temperature, so asking again
            // with the same values gives the same block.
            uint64_t state = _cell_seed(x, y, z) ^ static_cast<uint64_t>(_float_trunc_i64(temperature));
            if (!(rand_next_float(&state) < action->chance)) {
                break;
            }
        }
        uint16_t next = 0;
        for (uint8_t r = 0; r < action->result_count && next == 0; ++r) {
            next = action->results[r].block ? actions_result_block(&action->results[r], block) : 0;
        }
        // Without a result block, or with one equal to the current block, another round would find
        // the same action again, so the block stays as it is.
        if (next == 0 || next == block) {
            break;
        }
        block = next;
        phase = physics_phase_for(_def(block), temperature, pressure);
    }
    if (phase_out) {
        *phase_out = phase;
    }
    return block;
}
