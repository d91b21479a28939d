// A cell's matter as runs and slots: reading, ordering and writing them back, densities, the action
// substitutions of phase changes and the cell's mass, temperature and pressure.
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

// Moves a cell's matter between its stored form and lists that can be edited. The stored form is a
// word for the lowest content, strata above it and a separate gas record; reading turns word and
// strata into runs of block, amount and phase, and runs into slot arrays. Edited lists are sorted,
// turned back into runs and composed into word, strata and gas, and the parts that differ are
// written. Phase changes edit the same runs, with temperatures kept as offsets from ambient. Mass,
// temperature and pressure are worked out from the stored cell on demand.
const int32_t PHYS_NEIGHBOURS[6][3] = {{0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
// Each pair is an x and z offset. The order settles ties: the liquid step takes a later side only
// when it lies strictly lower, so among equal sides the earliest entry here wins.
const int32_t PHYS_SIDES[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

// ---- small helpers ------------------------------------------------------------------------------------------

uint64_t _cell_seed(int32_t x, int32_t y, int32_t z) {
    // The cast through 32 bits stops a negative coordinate from being sign-extended, which would
    // set all the high bits and swamp the other two axes in the XOR. The seed depends on the
    // position alone, so a cell draws the same random numbers on every run unless the caller mixes
    // in something else.
    const uint64_t ux = static_cast<uint32_t>(x);
    const uint64_t uy = static_cast<uint32_t>(y);
    const uint64_t uz = static_cast<uint32_t>(z);
    return (ux * RAND_SPLITMIX64_INCREMENT) ^ (uy << 21) ^ (uz << 42);
}

// Converts toward zero with a defined result for every input. A plain cast of NaN or of a value
// outside the 64-bit range is undefined behaviour in C++, so NaN becomes 0 and the rest is clamped
// before the cast is reached.
int64_t _float_trunc_i64(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or beyond it (or below -2^63) is clamped.
    if (value >= 9.223372036854775807e18f) {
        return INT64_MAX;
    }
    if (value <= -9.223372036854775808e18f) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(value);
}

float _float_clamp(float value, float lo, float hi) {
    // Written as a negated comparison so that NaN, which fails every comparison, also ends up at
    // lo instead of passing through.
    if (!(value >= lo)) {
        return lo;
    }
    return value > hi ? hi : value;
}

uint32_t _cell_hash(int32_t x, int32_t y, int32_t z) {
    // The products are taken in unsigned arithmetic, where overflow wraps by definition; signed
    // coordinates multiplied by these factors would overflow with undefined behaviour.
    return (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u) ^
           (static_cast<uint32_t>(z) * 83492791u);
}

// A cell without a dynamics record is exactly at ambient temperature, hence the 0. The value is an
// offset, so callers add the ambient temperature to get an absolute one.
float _dyn_delta(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    cell_dynamics_t record;
    return _st_dynamics_get(store, x, y, z, &record) ? record.temperature_delta : 0.0f;
}

uint16_t _dyn_burning(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    cell_dynamics_t record;
    return _st_dynamics_get(store, x, y, z, &record) ? record.burning_block : 0;
}

// Wakes a cell without changing its temperature: the stored offset is read first and handed back
// to the wake call. Without keep_second the second thermal value is passed as 0 even when the
// record holds one.
void _rewake(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers, bool keep_second) {
    cell_dynamics_t record;
    if (_st_dynamics_get(store, x, y, z, &record)) {
        _wake(store, x, y, z, record.temperature_delta, keep_second ? record.second_thermal : 0.0f, tiers);
    } else {
        _wake(store, x, y, z, 0.0f, 0.0f, tiers);
    }
}

// ---- densities ----------------------------------------------------------------------------------------------

float _run_density(uint16_t block, uint8_t phase) {
    // The sources are tried from most to least specific: a frozen mass overrides the phase, then
    // comes the density given for this phase, then the scalar density adjusted for phase. An
    // unknown block, or one without properties or a frozen mass, has density 0 and so settles
    // above fluids that have a positive one.
    const block_def_t *def = _def(block);
    if (!def) {
        return 0.0f;
    }
    if (def->frozen_mask & BLOCK_FROZEN_MASS) {
        return def->frozen_mass;
    }
    if (!def->has_properties) {
        return 0.0f;
    }
    const float by_phase = phase == CELL_PHASE_SOLID    ? def->density_solid
                           : phase == CELL_PHASE_LIQUID ? def->density_liquid
                                                        : def->density_gas;
    if (by_phase > 0.0f) {
        return by_phase;
    }
    const float d = def->density;
    if (!(d > 0.0f)) {
        return d;
    }
    // The scalar density describes the block in its natural phase at 288.15 K.
    const float m = def->melting_point;
    // A block with neither point set counts as naturally solid. With melting at 273 and boiling at
    // 373 it is neither solid nor gas at 288.15 K, so its scalar density is that of the liquid.
    const float b = def->boiling_point;
    const bool natural_solid = m > 288.15f || (!(m > 0.0f) && !(b > 0.0f));
    const bool natural_gas = !natural_solid && b > 0.0f && b < 288.15f;
    if (natural_gas) {
        // Gas is taken as a thousand times thinner than the condensed phases. A natural gas of 1.2
        // gives 1200 as a liquid or solid, and a natural liquid of 1000 gives 1 as a gas.
        return phase == CELL_PHASE_GAS ? d : d * 1000.0f;
    }
    return phase == CELL_PHASE_GAS ? d / 1000.0f : d;
}

// The word of a cell holding nothing but the surrounding medium, or 0 when there is no medium. Its
// phase is fixed at 288.15 K and a pressure of 100000, whatever the conditions at the cell that
// receives it.
cell_word_t _medium_word(const physics_params_t *params) {
    if (!params || params->medium_block == 0) {
        return 0;
    }
    // The phase depends on the definition's kind and phase points alone: the last ones asked about are kept.
    struct _memo_t {
        uint16_t block;
        uint32_t kind;
        float melt, boil;
        cell_word_t word;
    };
    // One entry per thread, so no lock is needed. The key includes the definition's kind and phase
    // points as well as the block id, so a definition changed under the same id misses the memo
    // and is worked out again. The initial block 0 cannot match, because a medium of 0 has already
    // returned.
    static thread_local _memo_t t_memo{0, 0, 0.0f, 0.0f, 0};
    const block_def_t *def = _def(params->medium_block);
    if (def && t_memo.block == params->medium_block && t_memo.kind == static_cast<uint32_t>(def->kind) &&
        t_memo.melt == def->melting_point && t_memo.boil == def->boiling_point) {
        return t_memo.word;
    }
    const uint8_t phase = def ? physics_phase_for(def, 288.15f, 100000.0f) : CELL_PHASE_GAS;
    const cell_word_t word = cell_word_make(params->medium_block, 0, 0, 0, 0, phase);
    if (def) {
        t_memo = _memo_t{params->medium_block, static_cast<uint32_t>(def->kind), def->melting_point, def->boiling_point,
                         word};
    }
    return word;
}

// ---- runs and slots -----------------------------------------------------------------------------------------

uint8_t _runs_from_desc(cell_word_t word, const cell_stratum_t *strata, uint32_t strata_count, cell_run_t out[16],
                        uint8_t *total) {
    // Strata store the height of their top, runs store an amount, so each amount is the top minus
    // the one below. A fill of 100 with tops 150 and 255 gives runs of 100, 50 and 105.
    uint8_t n = 0;
    uint32_t sum = 0;
    uint32_t previous = 0;
    if (cell_word_block(word) != 0) {
        const uint8_t fill = cell_word_fill(word);
        out[n++] = cell_run_t{cell_word_block(word), fill, cell_word_phase(word)};
        sum += fill;
        previous = fill;
    }
    for (uint32_t i = 0; i < strata_count && i < CELL_STRATA_MAX && n < PHYS_RUNS_MAX; ++i) {
        const cell_stratum_t &s = strata[i];
        // A stratum that does not rise above the previous top holds nothing and is skipped. The
        // check also keeps the unsigned subtraction from wrapping.
        if (s.top > previous) {
            out[n++] = cell_run_t{s.block, static_cast<uint16_t>(s.top - previous), s.phase};
            sum += s.top - previous;
            previous = s.top;
        }
    }
    if (total) {
        *total = static_cast<uint8_t>(std::min<uint32_t>(sum, 255));
    }
    return n;
}

uint8_t _cell_runs_at(chunk_store_t *store, cell_word_t word, int32_t x, int32_t y, int32_t z, cell_run_t out[16],
                      uint8_t *total) {
    // The strata come from the stored cell but the lowest run comes from the word passed in, so a
    // caller can ask about a word it already holds. Where no descriptor is found, the result is
    // that word's run alone.
    const cell_desc_t *desc = chunk_cell_desc(_pchunk(store, x, y, z), cell_index_from_world(x, y, z));
    return desc ? _runs_from_desc(word, desc->strata, desc->strata_count, out, total)
                : _runs_from_desc(word, nullptr, 0, out, total);
}

void _runs_to_slots(const physics_params_t *params, const cell_run_t *runs, uint8_t count, uint16_t blocks[16],
                    uint8_t phases[16], uint16_t amounts[16]) {
    // All slots are cleared first because the filled ones are packed from slot 0 and the first
    // block of 0 marks their end; the sort depends on that. The caller must pass no more runs than
    // there are slots.
    memset(blocks, 0, sizeof(uint16_t) * PHYS_RUNS_MAX);
    memset(phases, 0, sizeof(uint8_t) * PHYS_RUNS_MAX);
    memset(amounts, 0, sizeof(uint16_t) * PHYS_RUNS_MAX);
    uint32_t n = 0;
    for (uint8_t i = 0; i < count; ++i) {
        const cell_run_t &r = runs[i];
        // Gas of the medium counts as free space, so it takes no slot and adds nothing to the
        // fill. Dropping it lets the runs above close the gap.
        if (r.block == 0 || r.amount == 0 || _is_medium_gas(params, r.block, r.phase)) {
            continue;
        }
        // The comparison is with the last slot kept, not the last run read, so two equal runs
        // parted only by medium gas become one. Equal runs with other matter between them stay
        // separate.
        if (n > 0 && blocks[n - 1] == r.block && phases[n - 1] == r.phase) {
            amounts[n - 1] = static_cast<uint16_t>(amounts[n - 1] + r.amount);
            continue;
        }
        blocks[n] = r.block;
        phases[n] = r.phase;
        amounts[n] = r.amount;
        n++;
    }
}

void _cell_to_slots(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16]) {
    cell_run_t runs[PHYS_RUNS_MAX];
    const cell_desc_t *desc = chunk_cell_desc(_pchunk(store, x, y, z), cell_index_from_world(x, y, z));
    // A cell that has no descriptor gives empty slots, just like a cell full of medium. Callers
    // that must tell the two apart need a check of their own, as the liquid step does for the cell
    // above.
    const uint8_t n = desc ? _runs_from_desc(desc->word, desc->strata, desc->strata_count, runs, nullptr) : 0;
    _runs_to_slots(params, runs, n, blocks, phases, amounts);
}

namespace {

void _slot_swap(uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16], uint32_t a, uint32_t b) {
    std::swap(blocks[a], blocks[b]);
    std::swap(phases[a], phases[b]);
    std::swap(amounts[a], amounts[b]);
}

} // namespace

// Brings a slot list into resting order, solids at the bottom and fluids above by density, and
// tells whether anything moved. It works on the slots before the first empty one; entries behind a
// gap are not looked at.
bool _sort_slots(uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16]) {
    uint32_t n = 0;
    while (n < PHYS_RUNS_MAX && blocks[n] != 0) {
        n++;
    }
    if (n < 2) {
        return false;
    }
    bool moved = false;
    // Solids sink past the fluids directly below them, keeping their order among themselves.
    for (uint32_t i = 1; i < n; ++i) {
        if (phases[i] != CELL_PHASE_SOLID) {
            continue;
        }
        // Each solid is carried down until it meets another solid or the bottom. Liquid A, solid
        // B, gas C, solid D becomes B, A, C, D and then B, D, A, C, which leaves the solids as one
        // block at the front for the next pass.
        for (uint32_t j = i; j > 0 && phases[j - 1] != CELL_PHASE_SOLID; --j) {
            _slot_swap(blocks, phases, amounts, j - 1, j);
            moved = true;
        }
    }
    // Fluids above the solids settle by density, densest lowest; equal densities keep their order.
    uint32_t first = 0;
    while (first < n && phases[first] == CELL_PHASE_SOLID) {
        first++;
    }
    // Densities are looked up once and then swapped along with the slots, so each stays matched to
    // its content without a new definition lookup per comparison.
    float density[PHYS_RUNS_MAX];
    for (uint32_t i = first; i < n; ++i) {
        density[i] = _run_density(blocks[i], phases[i]);
    }
    for (uint32_t i = first + 1; i < n; ++i) {
        // The strict comparison is what keeps equal densities in place; accepting equality would
        // swap them on every call and report movement in a cell at rest.
        for (uint32_t j = i; j > first && density[j] > density[j - 1]; --j) {
            _slot_swap(blocks, phases, amounts, j - 1, j);
            std::swap(density[j - 1], density[j]);
            moved = true;
        }
    }
    return moved;
}

uint8_t _slots_to_runs(const uint16_t blocks[16], const uint8_t phases[16], const uint16_t amounts[16],
                       cell_run_t out[16]) {
    uint8_t n = 0;
    for (uint32_t i = 0; i < PHYS_RUNS_MAX; ++i) {
        // Emptied slots are left out, so the runs come out packed even when the list has gaps.
        // Slot order is kept, lowest first.
        if (blocks[i] != 0 && amounts[i] != 0) {
            out[n++] = cell_run_t{blocks[i], amounts[i], phases[i]};
        }
    }
    return n;
}

// Adds the amounts without looking at the blocks, so a slot that is emptied must have its amount
// set to 0 as well.
uint32_t _slots_fill(const uint16_t amounts[16]) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < PHYS_RUNS_MAX; ++i) {
        sum += amounts[i];
    }
    return sum;
}

// Joins the amount to a slot of the same block and phase wherever it lies, or else takes the first
// empty slot. The total is not checked against the 255 units of a cell; the caller has to keep
// within them. On false nothing was changed. The block must not be 0, since that marks an empty
// slot.
bool _slots_add(uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16], uint16_t block, uint8_t phase,
                uint16_t amount) {
    int32_t empty = -1;
    for (uint32_t i = 0; i < PHYS_RUNS_MAX; ++i) {
        if (blocks[i] == block && phases[i] == phase) {
            amounts[i] = static_cast<uint16_t>(amounts[i] + amount);
            return true;
        }
        if (blocks[i] == 0 && empty < 0) {
            empty = static_cast<int32_t>(i);
        }
    }
    if (empty < 0) {
        return false;
    }
    blocks[empty] = block;
    phases[empty] = phase;
    amounts[empty] = amount;
    return true;
}

// ---- writing runs back ----------------------------------------------------------------------------------------

namespace {

// A cell's word, strata and gas entries as runs compose them.
struct _composed_t {
    cell_word_t word;
    cell_stratum_t strata[CELL_STRATA_MAX];
    uint8_t strata_count;
    cell_gas_entry_t gas[CELL_GAS_ENTRY_MAX];
    uint8_t gas_count;
    // Set when a run was added to the record, so an untouched record is not written again.
    bool gas_changed;
};

// Gas runs join the gas record within its limits, the rest becomes the word and strata.
void _compose(const physics_params_t *params, cell_word_t old_word, const cell_gas_t *old_gas, const cell_run_t *runs,
              uint8_t count, _composed_t *out) {
    out->gas_count = 0;
    out->gas_changed = false;
    if (old_gas) {
        // The old entries are carried over and the runs are added on top. A caller must therefore
        // not pass gas that is already in the record as a run, or it would be counted twice.
        for (uint8_t i = 0; i < old_gas->count && i < CELL_GAS_ENTRY_MAX; ++i) {
            out->gas[out->gas_count++] = old_gas->entries[i];
        }
    }
    const uint16_t medium = params ? params->medium_block : 0;
    cell_run_t condensed[PHYS_RUNS_MAX];
    uint32_t n = 0;
    for (uint8_t i = 0; i < count; ++i) {
        const cell_run_t &r = runs[i];
        if (r.amount == 0 || r.block == 0) {
            continue;
        }
        if (r.phase == CELL_PHASE_GAS && r.block != medium) {
            uint32_t gas_sum = 0;
            int32_t entry = -1;
            for (uint8_t g = 0; g < out->gas_count; ++g) {
                // Entries in another phase stay in the record but do not count toward the gas
                // limit and cannot take in a gas run.
                if (out->gas[g].phase == CELL_PHASE_GAS) {
                    gas_sum += out->gas[g].amount;
                    if (out->gas[g].block == r.block) {
                        entry = g;
                    }
                }
            }
            // A run joins the record whole or not at all; it is never split to fill the remaining
            // room.
            if (gas_sum + r.amount <= PHYS_GAS_MAX) {
                if (entry >= 0) {
                    out->gas[entry].amount = static_cast<uint16_t>(out->gas[entry].amount + r.amount);
                    out->gas_changed = true;
                    continue;
                }
                if (out->gas_count < CELL_GAS_ENTRY_MAX) {
                    out->gas[out->gas_count++] = cell_gas_entry_t{r.block, r.amount, CELL_PHASE_GAS, 0};
                    out->gas_changed = true;
                    continue;
                }
            }
            // No room in the record: it stays in the cell as a gas stratum.
        }
        // Neighbouring runs may have become equal because a gas run between them went into the
        // record, so they are merged here to save strata.
        if (n > 0 && condensed[n - 1].block == r.block && condensed[n - 1].phase == r.phase) {
            condensed[n - 1].amount = static_cast<uint16_t>(condensed[n - 1].amount + r.amount);
        } else if (n < PHYS_RUNS_MAX) {
            condensed[n++] = r;
        }
    }
    // Medium gas on top is simply the unfilled part of the cell and is not stored. Between two
    // other runs it stays, as it holds up what lies above.
    while (n > 0 && _is_medium_gas(params, condensed[n - 1].block, condensed[n - 1].phase)) {
        n--;
    }

    out->strata_count = 0;
    if (n == 0) {
        out->word = _medium_word(params);
        return;
    }
    // Composed cells are plain, with shape 0. The old orientation is kept only if the cell was
    // plain before, because the same bits mean something else for a shaped one. The colour is kept
    // in both cases.
    const uint8_t orientation = cell_word_shape(old_word) == 0 ? (cell_word_orientation(old_word) & 0xF) : 0;
    const uint32_t main = condensed[0].amount;
    out->word = cell_word_make(condensed[0].block, 0, orientation, cell_word_color(old_word),
                               static_cast<uint8_t>(std::min<uint32_t>(main, 255)), condensed[0].phase);
    // Turns amounts back into tops, the reverse of reading them. Amounts 100, 50 and 80 give a
    // fill of 100 and tops of 150 and 230. Tops stop at 255, so callers must keep the sum within
    // that for nothing to be cut off.
    uint32_t level = std::min<uint32_t>(main, 255);
    for (uint32_t i = 1; i < n && out->strata_count < CELL_STRATA_MAX; ++i) {
        level = std::min<uint32_t>(255, level + condensed[i].amount);
        out->strata[out->strata_count++] =
            cell_stratum_t{condensed[i].block, static_cast<uint8_t>(level), condensed[i].phase};
    }
}

// Words compared with a full fill read as such (stored as 0 or 255).
bool _word_same(cell_word_t a, cell_word_t b) {
    return cell_word_with_fill(a, cell_word_fill(a)) == cell_word_with_fill(b, cell_word_fill(b));
}

bool _strata_same(const cell_desc_t &old, const _composed_t &c) {
    const uint8_t count = old.strata_count < CELL_STRATA_MAX ? old.strata_count : CELL_STRATA_MAX;
    if (count != c.strata_count) {
        return false;
    }
    for (uint8_t i = 0; i < c.strata_count; ++i) {
        const cell_stratum_t &a = old.strata[i];
        const cell_stratum_t &b = c.strata[i];
        if (a.block != b.block || a.top != b.top || a.phase != b.phase) {
            return false;
        }
    }
    return true;
}

// Writes the composed cell into the chunk: 2 word or strata changed, 1 only the gas record, 0 nothing, -1 a
// write failed.
int _chunk_apply(chunk_t *chunk, const physics_params_t *params, uint32_t index, const cell_run_t *runs,
                 uint8_t count) {
    int32_t lx = 0, ly = 0, lz = 0;
    cell_index_to_local(index, &lx, &ly, &lz);
    const cell_desc_t *old = chunk_cell_desc(chunk, index);
    if (!old) {
        return -1;
    }
    const cell_word_t old_word = old->word;
    cell_gas_t old_gas;
    const bool has_gas = chunk_gas_get(chunk, index, &old_gas);
    _composed_t c;
    _compose(params, old_word, has_gas ? &old_gas : nullptr, runs, count, &c);
    // Compared before anything is written: the descriptor is read in place.
    const bool word_same = _word_same(old_word, c.word);
    const bool strata_same = _strata_same(*old, c);
    // The gas goes first, so if the record cannot be written the word and strata are still as they
    // were.
    if (c.gas_changed && !chunk_gas_set(chunk, index, c.gas, c.gas_count)) {
        return -1;
    }
    if (word_same && strata_same) {
        return c.gas_changed ? 1 : 0;
    }
    // Only the parts that differ are written, so an unchanged part adds no palette entry.
    if (!strata_same && !chunk_strata_set(chunk, index, c.strata, c.strata_count)) {
        return -1;
    }
    if (!word_same && !chunk_block_set(chunk, lx, ly, lz, c.word)) {
        return -1;
    }
    return 2;
}

} // namespace

int _cell_write_runs_status(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            const cell_run_t *runs, uint8_t count) {
    chunk_t *chunk = _pchunk(store, x, y, z);
    if (!chunk) {
        return -1;
    }
    const int status = _chunk_apply(chunk, params, cell_index_from_world(x, y, z), runs, count);
    // The store is told only about a changed word or strata. A change to the gas record alone
    // still returns 1 but does not touch the cell.
    if (status == 2) {
        chunk_store_touch(store, x, y, z);
    }
    return status < 0 ? -1 : (status > 0 ? 1 : 0);
}

bool _cell_write_runs(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      const cell_run_t *runs, uint8_t count) {
    // False means either unchanged or failed. A caller that must know which, for instance before
    // giving up its own matter, needs the status version.
    return _cell_write_runs_status(store, params, x, y, z, runs, count) > 0;
}

bool _chunk_write_runs(chunk_t *chunk, const physics_params_t *params, uint32_t cell_index, const cell_run_t *runs,
                       uint8_t count) {
    // Works on a chunk without its store, so nothing is touched here even when the word or strata
    // change.
    return _chunk_apply(chunk, params, cell_index, runs, count) > 0;
}

// ---- action substitution ----------------------------------------------------------------------------------

uint8_t _runs_action_substitute(const physics_params_t *params, cell_run_t runs[16], uint8_t count, uint8_t index,
                                uint16_t amount, const action_def_t *action, int32_t x, int32_t y, int32_t z,
                                float *temperature, float pressure, uint8_t *products_out) {
    if (products_out) {
        *products_out = 0;
    }
    if (!action || index >= count) {
        return count;
    }
    cell_run_t &target = runs[index];
    // No more than the run holds is converted, so the later subtraction cannot go below 0.
    const uint16_t a = std::min(amount, target.amount);
    const uint16_t source_block = target.block;

    cell_run_t products[PHYS_RUNS_MAX];
    uint32_t product_count = 0;
    for (uint8_t i = 0; i < action->result_count; ++i) {
        const action_result_t &result = action->results[i];
        if (!result.block) {
            continue;
        }
        const uint16_t block = actions_result_block(&result, source_block);
        if (block == 0) {
            continue;
        }
        // Set before the phase is chosen, so this product and the ones after it get their phase at
        // the new temperature. The caller's value changes with it.
        if (result.temperature > 0.0f) {
            *temperature = result.temperature;
        }
        // The result count is applied per unit converted: 100 units with a count of 2 give 200,
        // and with a count of 3 they give 255 instead of 300, the most a cell can hold.
        const uint32_t produced = std::min<uint32_t>(static_cast<uint32_t>(result.count) * a, 255);
        if (produced == 0 || product_count >= PHYS_RUNS_MAX) {
            continue;
        }
        const block_def_t *def = _def(block);
        const uint8_t phase = def && (def->frozen_mask & BLOCK_FROZEN_PHASE)
                                  ? def->frozen_phase
                                  : physics_phase_for(def, *temperature, pressure);
        products[product_count++] = cell_run_t{block, static_cast<uint16_t>(produced), phase};
    }
    // Results without a block are handed out as items, one per 16 units for each count. Converting
    // 100 units with a count of 1 gives 6 items and the remainder is dropped; 15 units give none.
    if (params && params->action_item_fn) {
        for (uint8_t i = 0; i < action->result_count; ++i) {
            const action_result_t &result = action->results[i];
            if (result.block || !result.item) {
                continue;
            }
            const char *item = actions_result_item(&result, source_block);
            const int32_t items = static_cast<int32_t>((static_cast<uint32_t>(result.count) * a) / 16);
            if (item && items > 0) {
                params->action_item_fn(params->action_item_user, item, items, x, y, z, result.max_per_cell);
            }
        }
    }

    target.amount = static_cast<uint16_t>(target.amount - a);
    // Products take the emptied run's place, or go directly above the run that is left.
    const uint8_t at = target.amount == 0 ? index : static_cast<uint8_t>(index + 1);
    cell_run_t merged[PHYS_RUNS_MAX * 2];
    uint32_t n = 0;
    for (uint8_t i = 0; i < at; ++i) {
        merged[n++] = runs[i];
    }
    for (uint32_t i = 0; i < product_count; ++i) {
        merged[n++] = products[i];
    }
    // Both cases go on at index + 1: an emptied run is left out this way, and one with something
    // left was already copied below the products.
    for (uint8_t i = target.amount == 0 ? static_cast<uint8_t>(index + 1) : at; i < count; ++i) {
        merged[n++] = runs[i];
    }
    // The merged list can be longer than a run list, and what does not fit is dropped from the
    // top.
    const uint32_t kept = std::min<uint32_t>(n, PHYS_RUNS_MAX);
    for (uint32_t i = 0; i < kept; ++i) {
        runs[i] = merged[i];
    }
    if (products_out) {
        *products_out = static_cast<uint8_t>(std::min<uint32_t>(product_count, kept > at ? kept - at : 0));
    }
    return static_cast<uint8_t>(kept);
}

// ---- phase transitions ----------------------------------------------------------------------------------------

namespace {

// Marks a change that has no action type, such as gas turning straight into a solid; the run then
// just changes phase.
constexpr uint8_t _NO_ACTION = 0xFF;

// Without a boiling point a melting point is enough. If boiling is at or below melting there is no
// liquid range, so the block cannot melt.
bool _can_melt(const block_def_t *def) {
    return def && def->melting_point > 0.0f &&
           (!(def->boiling_point > 0.0f) || def->melting_point < def->boiling_point);
}

// The phase a run changes to here and the trigger type of its action; false when it stays.
bool _transition_target(const physics_params_t *params, const cell_run_t &run, float temperature, float pressure,
                        uint8_t *target, uint8_t *trigger) {
    const uint8_t want = _cell_phase(params, run.block, run.phase, temperature, pressure);
    if (want == run.phase) {
        return false;
    }
    switch (run.phase) {
    case CELL_PHASE_SOLID:
        // Solids go through the liquid phase even when the temperature already calls for gas, so
        // melting actions are not skipped.
        if (want == CELL_PHASE_GAS && !_can_melt(_def(run.block))) {
            return false; // a solid that cannot melt is left alone
        }
        *target = CELL_PHASE_LIQUID;
        *trigger = ACTION_TYPE_MELTING;
        return true;
    case CELL_PHASE_LIQUID:
        if (want == CELL_PHASE_GAS) {
            return false; // boiling takes latent heat: the thermal step's business
        }
        *target = CELL_PHASE_SOLID;
        *trigger = ACTION_TYPE_FREEZING;
        return true;
    default:
        *target = want;
        *trigger = want == CELL_PHASE_LIQUID ? static_cast<uint8_t>(ACTION_TYPE_CONDENSING) : _NO_ACTION;
        return true;
    }
}

const action_def_t *_transition_action(const physics_params_t *params, uint8_t trigger, uint16_t block, uint8_t target,
                                       float temperature, float pressure, int32_t x, int32_t y, int32_t z) {
    // Returns null when the run should change phase without an action: there is no trigger,
    // nothing matches, the match does not consume its block, or the chance roll fails.
    if (trigger == _NO_ACTION || !actions_type_present(trigger)) {
        return nullptr;
    }
    action_context_t context{};
    context.temperature = temperature;
    context.pressure = pressure;
    context.season = params ? params->season : nullptr;
    context.environment_known = 1;
    context.state = target;
    context.state_known = 1;
    const action_def_t *action = actions_block_match(trigger, block, &context);
    if (!action || !action->consume) {
        return nullptr;
    }
    if (action->chance >= 1.0f) {
        return action;
    }
    if (!(action->chance > 0.0f)) {
        return nullptr;
    }
    // The roll is repeatable: it depends on the position and the whole degrees of the temperature.
    // At 273.2 and 273.9 the same cell draws the same number, so calling again does not improve
    // the odds.
    uint64_t state = _cell_seed(x, y, z) ^ static_cast<uint64_t>(_float_trunc_i64(temperature));
    return rand_next_float(&state) < action->chance ? action : nullptr;
}

// Ignition before a solid changes; on success the cell's fire state is read back.
bool _transition_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t block, float ambient, float *temperature, uint16_t *burning, physics_change_fn change,
                        void *user) {
    const block_def_t *def = _def(block);
    // The negated comparisons also turn away NaN. A block without an ignition temperature above 0
    // does not ignite here.
    if (!def || !(blocks_sim_flags(block) & BLOCK_SIM_CAN_BURN) || !(def->ignite_temperature > 0.0f) ||
        !(*temperature >= def->ignite_temperature)) {
        return false;
    }
    if (!_fire_ignite(store, params, x, y, z, block, change, user)) {
        return false;
    }
    // Ignition may have changed the cell's record, so the caller's copies are refreshed. The
    // temperature can rise through this but not fall.
    cell_dynamics_t record;
    if (_st_dynamics_get(store, x, y, z, &record)) {
        *burning = record.burning_block;
        *temperature = std::max(*temperature, ambient + record.temperature_delta);
    }
    return true;
}

} // namespace

bool _cell_transition_apply(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float ambient, float pressure, float *temperature, uint16_t *burning, cell_word_t *word_out,
                            physics_change_fn change, void *user) {
    chunk_t *chunk = _pchunk(store, x, y, z);
    cell_word_t word = _st_block_get(store, x, y, z);
    if (word_out) {
        *word_out = word;
    }
    // The word has been handed out by now, so the caller has a valid one even on this early
    // return.
    if (!chunk || cell_word_block(word) == 0) {
        return false;
    }
    chunk_strata_t strata;
    if (!chunk_strata_get(chunk, cell_index_from_world(x, y, z), &strata)) {
        strata.count = 0;
    }
    cell_run_t runs[PHYS_RUNS_MAX];
    uint8_t n = _runs_from_desc(word, strata.strata, strata.count, runs, nullptr);
    bool changed = false;

    if (strata.count > 0) {
        bool any = false;
        uint8_t i = 0;
        while (i < n) {
            const cell_run_t run = runs[i];
            // In a burning cell the burning block and everything else that can burn are left to
            // the fire; other runs still change phase.
            if (run.block == 0 || run.amount == 0 || _is_medium_gas(params, run.block, run.phase) ||
                (*burning != 0 && (run.block == *burning || (blocks_sim_flags(run.block) & BLOCK_SIM_CAN_BURN)))) {
                i++;
                continue;
            }
            uint8_t target = 0, trigger = _NO_ACTION;
            if (!_transition_target(params, run, *temperature, pressure, &target, &trigger)) {
                i++;
                continue;
            }
            if (run.phase == CELL_PHASE_SOLID &&
                _transition_ignite(store, params, x, y, z, run.block, ambient, temperature, burning, change, user)) {
                break; // what changed so far is written; the rest waits for a later call
            }
            const action_def_t *action =
                _transition_action(params, trigger, run.block, target, *temperature, pressure, x, y, z);
            if (action) {
                uint8_t products = 0;
                n = _runs_action_substitute(params, runs, n, i, run.amount, action, x, y, z, temperature, pressure,
                                            &products);
                any = true;
                // The whole run was consumed, so its products now stand in its place and are
                // stepped over to keep them from changing again in the same call. At index 1 with
                // two products the next run is at 3; with none it has moved down to 1.
                i = static_cast<uint8_t>(i + products);
                continue;
            }
            runs[i].phase = target;
            any = true;
            i++;
        }
        if (any) {
            // The list is written once after the loop, with the temperature as an offset because
            // results may have changed it on the way.
            changed = _runs_write_split(store, params, x, y, z, runs, n, *temperature - ambient, nullptr) || changed;
        }
    } else if (*burning == 0) {
        // The word's block is known to be non-zero here, so run 0 exists and is the whole content.
        const cell_run_t run = runs[0];
        uint8_t target = 0, trigger = _NO_ACTION;
        if (!_is_medium_gas(params, run.block, run.phase) &&
            _transition_target(params, run, *temperature, pressure, &target, &trigger) &&
            !(run.phase == CELL_PHASE_SOLID &&
              _transition_ignite(store, params, x, y, z, run.block, ambient, temperature, burning, change, user))) {
            const action_def_t *action =
                _transition_action(params, trigger, run.block, target, *temperature, pressure, x, y, z);
            // Composing runs would lose a shape, so a shaped cell is changed through its word
            // instead. A plain cell without an action takes that way too and keeps its fill,
            // colour and orientation.
            if (action && cell_word_shape(word) == 0) {
                n = _runs_action_substitute(params, runs, n, 0, run.amount, action, x, y, z, temperature, pressure,
                                            nullptr);
                changed =
                    _runs_write_split(store, params, x, y, z, runs, n, *temperature - ambient, nullptr) || changed;
            } else {
                cell_word_t next = cell_word_with_phase(word, target);
                if (action) {
                    // A shaped cell keeps its shape: the first block result takes the block's place.
                    for (uint8_t r = 0; r < action->result_count; ++r) {
                        const uint16_t block =
                            action->results[r].block ? actions_result_block(&action->results[r], run.block) : 0;
                        if (block != 0) {
                            const uint8_t phase = _cell_phase(params, block, target, *temperature, pressure);
                            next = cell_word_with_phase(cell_word_with_block(word, block), phase);
                            break;
                        }
                    }
                }
                if (next != word && _st_block_set(store, x, y, z, next)) {
                    chunk_store_touch(store, x, y, z);
                    changed = true;
                }
            }
        }
    }

    // Read again because the steps above may have replaced the word.
    word = _st_block_get(store, x, y, z);
    const uint16_t main = cell_word_block(word);
    if (main != 0) {
        const block_def_t *def = _def(main);
        const uint8_t want = _cell_phase(params, main, cell_word_phase(word), *temperature, pressure);
        const bool stuck_solid = cell_word_phase(word) == CELL_PHASE_SOLID && want == CELL_PHASE_GAS && !_can_melt(def);
        // Decided by the phase the block should have here rather than the one stored. A solid that
        // should be gas but cannot melt stays solid, so it keeps its shape.
        if (want != CELL_PHASE_SOLID && !stuck_solid) {
            const cell_word_t shed = _shed_shape_if_nonsolid(store, params, x, y, z, word, def);
            changed = changed || shed != word;
            word = shed;
        }
    }
    if (word_out) {
        *word_out = word;
    }
    return changed;
}

cell_word_t _shed_shape_if_nonsolid(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                    int32_t z, cell_word_t word, const block_def_t *def) {
    cell_word_t next = word;
    if (_def_modeled(def)) {
        next = _medium_word(params);
        // The modelled block gives way to the medium as a whole, so the strata that lay on it are
        // cleared too.
        _st_strata_set(store, x, y, z, nullptr, 0);
    } else if (cell_word_shape(word) != 0) {
        const uint32_t units = shapes_units(cell_word_shape(word));
        // A shape's volume in sixteenths becomes a fill: 8 units give 128 and 15 give 240. Any
        // other count gives 0, which a plain word reads as full.
        const uint8_t fill = units >= 1 && units <= 15 ? static_cast<uint8_t>(units * 16) : 0;
        // The orientation of a shaped cell becomes the axis and spin of a plain one: the axis bits (and the bits
        // a plain word keeps zero) are cleared, the spin stays.
        const uint8_t orientation = static_cast<uint8_t>(cell_word_orientation(word) & 0x0C);
        next = cell_word_with_fill(cell_word_with_orientation(cell_word_with_shape(word, 0), orientation), fill);
    } else {
        return word;
    }
    if (next != word && _st_block_set(store, x, y, z, next)) {
        chunk_store_touch(store, x, y, z);
        return next;
    }
    // When nothing was written, the caller gets what the cell really holds, not the word it was
    // meant to get.
    return _st_block_get(store, x, y, z);
}

// ---- mass, temperature, pressure ----------------------------------------------------------------------------

float physics_cell_mass(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store) {
        return 0.0f;
    }
    float mass = 0.0f;
    cell_gas_t gas;
    if (_st_gas_get(store, x, y, z, &gas)) {
        for (uint8_t i = 0; i < gas.count; ++i) {
            // Each amount is a share of 255 units, so a full cell weighs its density. The gas
            // record is counted apart from the runs and also when the cell has no block.
            mass += gas.entries[i].amount / 255.0f * _run_density(gas.entries[i].block, CELL_PHASE_GAS);
        }
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    if (cell_word_block(word) == 0) {
        return mass;
    }
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    uint32_t main_amount = cell_word_fill(word);
    const uint32_t units = cell_word_shape(word) != 0 ? shapes_units(cell_word_shape(word)) : 0;
    if (units >= 1 && units <= 15) {
        // A shaped cell's volume comes from its shape, not its fill: 8 units count as 128, so at a
        // density of 1000 it weighs about 502.
        main_amount = units * 16;
    }
    mass += main_amount / 255.0f * _run_density(cell_word_block(word), cell_word_phase(word));
    // Starts at 1 because run 0 is the main block, which was added above with its shape taken into
    // account.
    for (uint8_t i = 1; i < n; ++i) {
        mass += runs[i].amount / 255.0f * _run_density(runs[i].block, runs[i].phase);
    }
    return mass;
}

// Without params the ambient part is 0 and the result is the bare offset. The public function
// returns 0 in that case instead.
float _cell_temperature_any(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    float ambient = 0.0f;
    if (params) {
        physics_ambient(params, x, y, z, &ambient, nullptr);
    }
    return ambient + _dyn_delta(store, x, y, z);
}

float physics_cell_temperature(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params) {
        return 0.0f;
    }
    return _cell_temperature_any(store, params, x, y, z);
}

float physics_cell_pressure(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params) {
        return 0.0f;
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    const block_def_t *def = _def(cell_word_block(word));
    if (cell_word_block(word) != 0 && def && (def->frozen_mask & BLOCK_FROZEN_PRESSURE)) {
        return def->frozen_pressure;
    }
    float ambient_t = 0.0f, ambient_p = 0.0f;
    physics_ambient(params, x, y, z, &ambient_t, &ambient_p);
    gas_view_t view;
    _gas_cell_read(store, params, x, y, z, &view);
    // The pressure without extra gas: nothing in a vacuum, ambient elsewhere. The gas in the
    // record can then replace it.
    float result = view.vacuum ? 0.0f : ambient_p;
    if (view.record.count > 0 && view.gas_total > 0) {
        const float g = static_cast<float>(view.gas_total);
        // Gas is measured against the room left for it. With no free units the total itself is
        // used, which avoids a division by zero.
        const float r = view.free > 0 ? g / static_cast<float>(view.free) : g;
        const float delta = _dyn_delta(store, x, y, z);
        // Pressure grows with absolute temperature: at an ambient of 288, a cell 144 warmer gets a
        // factor of 1.5.
        const float k = ambient_t > 0.0f ? (ambient_t + delta) / ambient_t : 1.0f;
        if (view.vacuum || params->medium_block == 0) {
            // With no medium to push back, the gas alone sets the pressure: 51 units in 255 free
            // ones at ambient temperature give 0.2 of 101325, or 20265.
            result = r * 101325.0f * k;
        } else if (view.gas_total > view.free) {
            // Within a medium, gas matters once there is more of it than free room. 300 units in
            // 200 free at an ambient of 100000 give 150000, and a cold cell does not drop below
            // ambient.
            result = std::max(ambient_p, r * ambient_p * k);
        }
    }
    if (cell_word_block(word) != 0 && cell_word_phase(word) == CELL_PHASE_LIQUID) {
        const float density = def && def->density > 0.0f ? def->density : 1000.0f;
        const float gravity = params->gravity > 0.0f ? params->gravity : 9.81f;
        // Adds the weight of one cell's depth of liquid, 9810 for a density of 1000 and a gravity
        // of 9.81. Liquid in the cells above is not summed.
        result += density * gravity;
    }
    return result;
}
