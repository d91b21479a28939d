// Heat figures of a cell, sky exposure, the phase of one component and the wakes that follow a transfer of
// matter or a phase that no longer fits.
#include "engine/reclaim.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A missing definition, one without properties, or a figure that is zero, negative or NaN gives
// 1000, so the capacities built on it stay positive instead of vanishing.
float _heat_capacity_of(const block_def_t *def) {
    return def && def->has_properties && def->heat_capacity > 0.0f ? def->heat_capacity : 1000.0f;
}
float _conductivity_of(const block_def_t *def) {
    return def && def->has_properties && def->thermal_conductivity > 0.0f ? def->thermal_conductivity : 1.0f;
}
// Unlike the two figures above, a missing emissivity stays 0: nothing is assumed to radiate unless
// its definition says so.
float _emissivity_of(const block_def_t *def) {
    return def && def->has_properties && def->emissivity > 0.0f ? def->emissivity : 0.0f;
}
// _run_density gives 0 for a block without a definition; 1000 takes its place so that masses and
// capacities do not drop to zero.
float _density_or_default(uint16_t block, uint8_t phase) {
    const float d = _run_density(block, phase);
    return d > 0.0f ? d : 1000.0f;
}

} // namespace

// Gathers word, runs and gas record from the store and leaves the arithmetic to _cell_heat_of; a
// cell without a gas record is passed as null there, not as an empty record.
void _cell_heat(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                cell_heat_t *out) {
    const cell_word_t word = _st_block_get(store, x, y, z);
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    cell_gas_t gas;
    const bool has_gas = _st_gas_get(store, x, y, z, &gas);
    _cell_heat_of(params, word, runs, n, has_gas ? &gas : nullptr, out);
}

// Sums capacity over the runs, the gas record and the medium that fills the remaining space, while
// sorting conductivity and emissivity into two groups: condensed layers, which shape the faces one
// by one, and gases, which are averaged into one mixture. Works on the arguments alone, so callers
// that already hold the cell's contents need no second read.
void _cell_heat_of(const physics_params_t *params, cell_word_t word, const cell_run_t *runs, uint8_t n,
                   const cell_gas_t *gas, cell_heat_t *out) {
    memset(out, 0, sizeof(*out));
    const uint16_t main = cell_word_block(word);
    const block_def_t *main_def = _def(main);

    // A shaped or modeled block counts as a full cell of its main block: runs and gas are ignored
    // and the three faces are alike.
    if (cell_word_shape(word) != 0 || _def_modeled(main_def)) {
        const uint8_t phase = cell_word_phase(word);
        const float density = _density_or_default(main, phase);
        out->heat_capacity = _heat_capacity_of(main_def) * density;
        out->main_mass = main != 0 ? density : 0.0f;
        const heat_face_t face{_conductivity_of(main_def), _emissivity_of(main_def),
                               static_cast<uint8_t>(phase == CELL_PHASE_GAS)};
        out->side = out->bottom = out->top = face;
        out->has_condensed = phase != CELL_PHASE_GAS;
        out->medium_only = 0;
        out->top_emissivity = phase == CELL_PHASE_GAS ? 0.0f : face.emissivity;
        return;
    }

    const uint16_t medium = params ? params->medium_block : 0;
    // Starts true when there is a medium at all; the first run or gas entry of other matter clears
    // it.
    out->medium_only = medium != 0;
    float mix_amount = 0.0f, mix_k = 0.0f, mix_e = 0.0f;
    float condensed = 0.0f, side_k = 0.0f, fraction = 0.0f, emissivity_sum = 0.0f;
    bool first_condensed = true;

    for (uint8_t i = 0; i < n; ++i) {
        const cell_run_t &r = runs[i];
        // Medium gas is skipped here because the space left over is filled with medium further
        // down; counting the run as well would add it twice.
        if (r.block == 0 || _is_medium_gas(params, r.block, r.phase)) {
            continue;
        }
        const block_def_t *def = _def(r.block);
        const float share = r.amount / 255.0f;
        const float density = _density_or_default(r.block, r.phase);
        const float k = _conductivity_of(def);
        const float e = _emissivity_of(def);
        out->medium_only = 0;
        out->heat_capacity += share * density * _heat_capacity_of(def);
        // Gas runs add to the capacity but form no layer: they enter the mixture weighted by
        // amount and leave the bottom and top faces alone.
        if (r.phase == CELL_PHASE_GAS) {
            mix_amount += r.amount;
            mix_k += k * r.amount;
            mix_e += e * r.amount;
            continue;
        }
        condensed += r.amount;
        // Seen from the side the layers lie next to each other, so their conductivities add up by
        // thickness: 102 units at 2.0 contribute 0.4 * 2.0 = 0.8, and the gas above adds its own
        // part below.
        side_k += k * share;
        fraction += share;
        emissivity_sum += e * share;
        if (r.block == main && main != 0) {
            out->main_mass += share * density;
        }
        // Runs come bottom-up, so the first condensed one gives the bottom face, and the top face,
        // overwritten each time, ends as the last one's.
        if (first_condensed) {
            out->bottom = heat_face_t{k, e, 0};
            first_condensed = false;
        }
        out->top = heat_face_t{k, e, 0};
        out->top_emissivity = e;
        out->has_condensed = 1;
    }

    if (gas) {
        for (uint8_t i = 0; i < gas->count && i < CELL_GAS_ENTRY_MAX; ++i) {
            const cell_gas_entry_t &g = gas->entries[i];
            if (g.block == 0 || g.amount == 0) {
                continue;
            }
            const block_def_t *def = _def(g.block);
            // A gas record entry counts towards the capacity whatever its phase, at its gas
            // density; only entries in the gas phase join the mixture.
            out->heat_capacity +=
                g.amount / 255.0f * _density_or_default(g.block, CELL_PHASE_GAS) * _heat_capacity_of(def);
            if (g.phase == CELL_PHASE_GAS) {
                mix_amount += g.amount;
                mix_k += _conductivity_of(def) * g.amount;
                mix_e += _emissivity_of(def) * g.amount;
            }
            out->medium_only = 0;
        }
    }

    // Clamped so that condensed runs summing to more than 255 leave no space rather than a
    // negative one.
    const float free = 255.0f - std::min(condensed, 255.0f);
    float medium_k = 0.0f;
    if (medium != 0) {
        const block_def_t *medium_def = _def(medium);
        medium_k = _conductivity_of(medium_def);
        // The medium takes what the other gases leave: with 100 units condensed and 55 of gas,
        // free is 155 and d is 100. Gases that already fill or exceed the free space leave no room
        // for it.
        if (mix_amount < free) {
            const float d = free - mix_amount;
            const float capacity = params ? params->medium_heat_capacity : 0.0f;
            out->heat_capacity +=
                _heat_capacity_of(medium_def) * _density_or_default(medium, CELL_PHASE_GAS) * capacity * d / 255.0f;
            mix_k += medium_k * d;
            mix_e += _emissivity_of(medium_def) * d;
            mix_amount += d;
        }
    }

    float mixture_e = 0.0f;
    if (mix_amount > 0.0f) {
        const float mk = mix_k / mix_amount;
        mixture_e = mix_e / mix_amount;
        // With at least one unit free the gas lies over the layers, so the top face becomes the
        // open mixture. top_emissivity is not touched and still holds the figure of the topmost
        // condensed run beneath it.
        if (condensed <= 254.0f) {
            out->top = heat_face_t{mk, mixture_e, 1};
            if (!out->has_condensed) {
                out->bottom = out->top;
            }
            side_k += mk * free / 255.0f;
        }
    }

    out->side.conductivity = side_k > 0.0f ? side_k : medium_k;
    // Averaged over the condensed part alone: shares 0.2 at 0.9 and 0.6 at 0.5 give 0.48 / 0.8 =
    // 0.6. The mixture's figure serves only when nothing is condensed.
    out->side.emissivity = fraction > 0.0f ? emissivity_sum / fraction : mixture_e;
    out->side.open = !out->has_condensed;
    // Separate bottom and top figures assume layers stacked upwards; with a nonzero axis both
    // faces take the averaged side figures, open flag included.
    if (cell_word_axis(word) != 0) {
        out->top = out->bottom = out->side;
    }
}

namespace {

// Heat figures of plain cells by word, for the chunk visit of g_def_visit (a direct-mapped table; a collision
// replaces the entry).
struct _heat_memo_t {
    cell_word_t word;
    uint64_t visit; // g_def_visit + 1 when filled; 0 empty
    // The medium's block and capacity factor belong to the key because they are the fields of
    // params that _cell_heat_of works with; another field read there would have to be added here
    // and compared on lookup.
    uint16_t medium_block;
    float medium_heat_capacity;
    cell_heat_t heat;
};
constexpr uint32_t _HEAT_MEMO = 64;
// Per thread, as g_def_visit is, so no locking is needed. Zeroed entries have visit 0 and
// therefore count as empty.
constinit thread_local _heat_memo_t s_heat_memo[_HEAT_MEMO]{};

} // namespace

// The caller must know that the cell has neither strata nor a gas record, since both are passed on
// as absent and would silently be missing from the figures.
void _cell_heat_of_word(const physics_params_t *params, cell_word_t word, cell_heat_t *out) {
    cell_run_t runs[PHYS_RUNS_MAX];
    // Without the definition cache no chunk visit bounds how long an entry holds, and without
    // params there is no medium to compare, so the figures are worked out afresh.
    if (!g_def_cache_on || !params) {
        _cell_heat_of(params, word, runs, _runs_from_desc(word, nullptr, 0, runs, nullptr), nullptr, out);
        return;
    }
    // The modulo keeps only the lowest six bits, so higher bits of the word are folded in first;
    // otherwise words differing only there would share an entry and keep evicting each other.
    _heat_memo_t &memo = s_heat_memo[(word ^ (word >> 17) ^ (word >> 35)) % _HEAT_MEMO];
    // The capacity factor is compared by its bits, so a hit needs exactly the value the entry was
    // filled with.
    if (memo.visit == g_def_visit + 1u && memo.word == word && memo.medium_block == params->medium_block &&
        std::memcmp(&memo.medium_heat_capacity, &params->medium_heat_capacity, sizeof(float)) == 0) {
        *out = memo.heat;
        return;
    }
    _cell_heat_of(params, word, runs, _runs_from_desc(word, nullptr, 0, runs, nullptr), nullptr, out);
    memo.word = word;
    memo.visit = g_def_visit + 1u;
    memo.medium_block = params->medium_block;
    memo.medium_heat_capacity = params->medium_heat_capacity;
    memo.heat = *out;
}

// Leaves out the faces and the mixture's figures; condensed and mix_amount are tracked only to
// find how much medium fills the cell. Any change to a capacity term in _cell_heat_of, its order
// or its defaults has to be made here too.
float _cell_heat_capacity_of(const physics_params_t *params, cell_word_t word, const cell_run_t *runs, uint8_t n,
                             const cell_gas_t *gas) {
    // The same terms in the same order as the heat capacity of _cell_heat_of, so both give the same float.
    const uint16_t main = cell_word_block(word);
    const block_def_t *main_def = _def(main);
    if (cell_word_shape(word) != 0 || _def_modeled(main_def)) {
        const float density = _density_or_default(main, cell_word_phase(word));
        return _heat_capacity_of(main_def) * density;
    }
    const uint16_t medium = params ? params->medium_block : 0;
    float heat_capacity = 0.0f, mix_amount = 0.0f, condensed = 0.0f;
    for (uint8_t i = 0; i < n; ++i) {
        const cell_run_t &r = runs[i];
        if (r.block == 0 || _is_medium_gas(params, r.block, r.phase)) {
            continue;
        }
        const block_def_t *def = _def(r.block);
        const float share = r.amount / 255.0f;
        const float density = _density_or_default(r.block, r.phase);
        heat_capacity += share * density * _heat_capacity_of(def);
        if (r.phase == CELL_PHASE_GAS) {
            mix_amount += r.amount;
            continue;
        }
        condensed += r.amount;
    }
    if (gas) {
        for (uint8_t i = 0; i < gas->count && i < CELL_GAS_ENTRY_MAX; ++i) {
            const cell_gas_entry_t &g = gas->entries[i];
            if (g.block == 0 || g.amount == 0) {
                continue;
            }
            const block_def_t *def = _def(g.block);
            heat_capacity += g.amount / 255.0f * _density_or_default(g.block, CELL_PHASE_GAS) * _heat_capacity_of(def);
            if (g.phase == CELL_PHASE_GAS) {
                mix_amount += g.amount;
            }
        }
    }
    const float free = 255.0f - std::min(condensed, 255.0f);
    if (medium != 0 && mix_amount < free) {
        const block_def_t *medium_def = _def(medium);
        const float d = free - mix_amount;
        const float capacity = params ? params->medium_heat_capacity : 0.0f;
        // Must stay the last term added, as in _cell_heat_of: float sums depend on their order.
        heat_capacity +=
            _heat_capacity_of(medium_def) * _density_or_default(medium, CELL_PHASE_GAS) * capacity * d / 255.0f;
    }
    return heat_capacity;
}

constexpr int32_t _SKY_AHEAD = 12;

// Walks up the column from the cell above (x, y, z) and stops at the first solid or liquid run,
// however thin. Gases of any kind do not close the sky, and gas records are not read. A chunk that
// is not loaded ends the search as open.
bool _sky_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    // Widened to 64 bits so that the step above the highest cell does not overflow.
    const int64_t start = static_cast<int64_t>(y) + 1;
    if (start > INT32_MAX) {
        return true;
    }
    // The shift rounds down for negative heights too: y = -65 starts at -64, which is cell 0 of
    // chunk -1, and y = 130 starts at 131, cell 3 of chunk 2.
    const int64_t first_chunk = start >> 6;
    const uint32_t index_xz = static_cast<uint32_t>(cell_local_coord(x)) + 64u * cell_local_coord(z);
    // The search is bounded to 32 chunks, the one holding the start included; a column without
    // condensed matter up to there counts as open.
    for (int64_t c = 0; c < 32; ++c) {
        const int64_t cy = first_chunk + c;
        if (cy > (INT32_MAX >> 6)) {
            return true;
        }
        chunk_t *chunk = _pchunk(store, x, static_cast<int32_t>(cy * CHUNK_SIZE), z);
        if (!chunk) {
            return true;
        }
        const int32_t from = c == 0 ? cell_local_coord(static_cast<int32_t>(start)) : 0;
        // A chunk with a single palette entry is uniform, so one cell answers for the whole column
        // in it.
        const int32_t to = chunk_palette_count(chunk) == 1 ? from : 63;
        // Each cell of the column lies in its own row of the cell index, far from the next: the rows are asked for
        // _SKY_AHEAD cells before they are read, so that the memory fetches several at once. Most columns asked about
        // are closed by the first cell (a cell under ground), so the rows above it are asked for only once that cell
        // is found open.
        const uint16_t *indices = chunk_cell_palette_indices(chunk);
        // The bound on ly keeps the address inside the index array near the top of the chunk; a
        // chunk without an index array has nothing to fetch.
        auto ask = [&](int32_t ly) {
            if (indices && ly <= to) {
                __builtin_prefetch(&indices[index_xz + 4096u * static_cast<uint32_t>(ly)]);
            }
        };
        // Cells of one palette entry hold the same matter, and a column of open sky is mostly one entry (the
        // medium): an entry found open is not read again in this chunk's part of the column.
        uint32_t open_entry = UINT32_MAX;
        for (int32_t ly = from; ly <= to; ++ly) {
            // Reaching the second cell means the first was open: twelve rows are asked for at
            // once, and from then on each step asks for one more, which keeps the lead constant.
            if (ly == from + 1) {
                for (int32_t ahead = ly; ahead < ly + _SKY_AHEAD; ++ahead) {
                    ask(ahead);
                }
            }
            if (ly > from) {
                ask(ly + _SKY_AHEAD);
            }
            const uint32_t cell = index_xz + 4096u * static_cast<uint32_t>(ly);
            if (indices && indices[cell] == open_entry) {
                continue;
            }
            const cell_desc_t *desc = chunk_cell_desc(chunk, cell);
            cell_run_t runs[PHYS_RUNS_MAX];
            const uint8_t n = _runs_from_desc(desc->word, desc->strata, desc->strata_count, runs, nullptr);
            for (uint8_t i = 0; i < n; ++i) {
                if (runs[i].block != 0 && runs[i].amount != 0 &&
                    !_is_medium_gas(params, runs[i].block, runs[i].phase) && runs[i].phase != CELL_PHASE_GAS) {
                    return false;
                }
            }
            if (indices) {
                open_entry = indices[cell];
            }
        }
    }
    return true;
}

bool physics_cell_sky_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    // Opened before any lookup, because _sky_open reads definitions through pointers that must
    // stay valid until it returns.
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params) {
        return false;
    }
    return _sky_open(store, params, x, y, z);
}

// Decides by precedence: a missing definition, then a phase frozen by the definition, then the
// medium as gas, and only then temperature and pressure.
uint8_t _cell_phase(const physics_params_t *params, uint16_t block, uint8_t phase, float temperature, float pressure) {
    const block_def_t *def = _def(block);
    const uint16_t medium = params ? params->medium_block : 0;
    if (!def) {
        // Without a definition there are no phase points to compare, so everything but the
        // medium's gas counts as solid.
        return medium != 0 && block == medium && phase == CELL_PHASE_GAS ? CELL_PHASE_GAS : CELL_PHASE_SOLID;
    }
    if (def->frozen_mask & BLOCK_FROZEN_PHASE) {
        return def->frozen_phase;
    }
    // Medium that is gas stays gas at any temperature; its liquid or solid form still follows the
    // phase rule below.
    if (medium != 0 && block == medium && phase == CELL_PHASE_GAS) {
        return CELL_PHASE_GAS;
    }
    return physics_phase_for(def, temperature, pressure);
}

// The kinetic tier is always woken; the thermal tier is spared only when the matter arrives within
// 0.25 of ambient and its phase already fits there. So a delta of 0.1 with a fitting phase wakes
// the kinetic tier alone, while 0.3 wakes both.
void _transfer_wake(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    uint16_t block, uint8_t phase, float delta) {
    uint8_t tiers = CELL_TIER_KINETIC | CELL_TIER_THERMAL;
    if (!(std::fabs(delta) > 0.25f)) {
        float ambient_t = 0.0f, ambient_p = 0.0f;
        physics_ambient(params, x, y, z, &ambient_t, &ambient_p);
        if (_cell_phase(params, block, phase, ambient_t + delta, ambient_p) == phase) {
            tiers = CELL_TIER_KINETIC;
        }
    }
    _wake(store, x, y, z, delta, 0.0f, tiers);
}

// Compares the phases of the word, strata and gas entries with what _cell_phase gives at the
// stored temperature and ambient pressure. Changes no matter itself: one misfit is enough to wake
// the cell thermally, and the checks after it are skipped.
void _phase_audit(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    chunk_t *chunk = _pchunk(store, x, y, z);
    if (!chunk) {
        return;
    }
    const uint32_t index = cell_index_from_world(x, y, z);
    const cell_word_t word = chunk_block_get(chunk, cell_local_coord(x), cell_local_coord(y), cell_local_coord(z));
    if (cell_word_block(word) == 0) {
        return;
    }
    cell_dynamics_t record;
    const bool has_record = chunk_dynamics_get(chunk, index, &record);
    // Already awake in the thermal tier, so a wake would add nothing.
    if (has_record && (record.tiers & CELL_TIER_THERMAL)) {
        return;
    }
    const float delta = has_record ? record.temperature_delta : 0.0f;
    float ambient_t = 0.0f, ambient_p = 0.0f;
    physics_ambient(params, x, y, z, &ambient_t, &ambient_p);
    const float t = ambient_t + delta;
    bool wrong =
        _cell_phase(params, cell_word_block(word), cell_word_phase(word), t, ambient_p) != cell_word_phase(word);
    chunk_strata_t strata;
    if (!wrong && chunk_strata_get(chunk, index, &strata)) {
        for (uint8_t i = 0; i < strata.count && !wrong; ++i) {
            const cell_stratum_t &s = strata.strata[i];
            // Strata entries with block 0 hold no matter and cannot be in a wrong phase.
            wrong = s.block != 0 && _cell_phase(params, s.block, s.phase, t, ambient_p) != s.phase;
        }
    }
    cell_gas_t gas;
    if (!wrong && chunk_gas_get(chunk, index, &gas)) {
        for (uint8_t i = 0; i < gas.count && !wrong; ++i) {
            const cell_gas_entry_t &g = gas.entries[i];
            wrong = _cell_phase(params, g.block, g.phase, t, ambient_p) != g.phase;
        }
    }
    if (wrong) {
        _wake(store, x, y, z, delta, 0.0f, CELL_TIER_THERMAL);
    }
}

// ---- phase boundaries ---------------------------------------------------------------------------------------

void _phase_points(const block_def_t *def, float pressure, phase_points_t *out) {
    out->melt = 1.0f;
    // Far above any real temperature, so even a comparison that ignores has_boil does not reach
    // it.
    out->boil = PHYS_NO_BOIL;
    out->has_boil = 0;
    if (!def) {
        return;
    }
    // The same expressions as physics_phase_for, so a temperature compares with the boundary exactly as the
    // phase rule does.
    const float ratio = pressure > 1.0f ? pressure / 101325.0f : 1e-5f;
    // The thermal step asks at the same few pressures cell after cell: the last logarithm is kept (ratio is never 0).
    static thread_local float t_ratio = 0.0f;
    static thread_local float t_ln = 0.0f;
    // t_ratio starts at 0, which no ratio equals, so the first call on a thread computes the
    // logarithm.
    if (ratio != t_ratio) {
        t_ratio = ratio;
        t_ln = std::log(ratio);
    }
    const float ln = t_ln;
    const float m = def->melting_point;
    const float b = def->boiling_point;
    // At 101325 Pa the logarithm is 0 and the point is unchanged; at twice that it is about 0.693,
    // which moves a melting point of 273.15 to about 275.04. The floor of 1 keeps the point
    // positive.
    out->melt = m > 0.0f ? std::max(1.0f, m * (1.0f + 0.01f * ln)) : 1.0f;
    if (b > 0.0f) {
        // Boiling reacts ten times as strongly: 373.15 becomes about 399 at double pressure. Near
        // vacuum the logarithm is about -11.5 and the factor turns negative, which is where the
        // floor of 1 takes over.
        out->boil = std::max(1.0f, b * (1.0f + 0.1f * ln));
        out->has_boil = 1;
    }
}

// First looks for a point inside the range, ends included, then for one the phase has yet to catch
// up with. boundary and kind are written only when the result is true.
bool _latent_boundary(const block_def_t *def, uint8_t phase, float pressure, float t_from, float t_to, float *boundary,
                      uint8_t *kind) {
    phase_points_t points;
    _phase_points(def, pressure, &points);
    const float lo = std::min(t_from, t_to);
    const float hi = std::max(t_from, t_to);
    auto take = [&](float at, uint8_t k) {
        *boundary = at;
        *kind = k;
        return true;
    };
    // Tested before boiling, so a change spanning both points reports the melting point, whichever
    // way the temperature moves.
    if (lo <= points.melt && points.melt <= hi) {
        return take(points.melt, 0);
    }
    if (points.has_boil && lo <= points.boil && points.boil <= hi) {
        return take(points.boil, 1);
    }
    // No point lies in the range, but the phase may lag behind the temperature: a solid warming
    // from 300 to 305 with a melting point of 273 still has to melt, so 273 is returned.
    switch (phase) {
    case CELL_PHASE_SOLID:
        if (t_to > points.melt) {
            return take(points.melt, 0);
        }
        break;
    case CELL_PHASE_LIQUID:
        if (points.has_boil && t_to > points.boil) {
            return take(points.boil, 1);
        }
        if (t_to < points.melt) {
            return take(points.melt, 0);
        }
        break;
    // Covers gas: it has to condense when it ends below its boiling point, and without one there
    // is no boundary to reach.
    default:
        if (points.has_boil && t_to < points.boil) {
            return take(points.boil, 1);
        }
        break;
    }
    return false;
}

uint8_t _glow_band(const physics_params_t *params, float temperature) {
    const float tmin = params ? params->blackbody_min_temperature : 0.0f;
    // The negated comparisons also send NaN to band 0, as they do a minimum that is zero or
    // negative.
    if (!(tmin > 0.0f) || !(temperature >= tmin)) {
        return 0;
    }
    // With a minimum of 800, a temperature of 930 gives floor(130 / 60) + 1 = 3; the minimum
    // itself gives 1, leaving 0 for no glow.
    const float band = std::floor((temperature - tmin) / 60.0f) + 1.0f;
    // Capped before the cast, since converting a float beyond the range of uint8_t is undefined.
    return band >= 255.0f ? 255 : static_cast<uint8_t>(band);
}

// ---- heat capacities ------------------------------------------------------------------------------------------

float physics_run_heat_capacity(uint16_t block, uint8_t phase, uint32_t amount) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (block == 0 || amount == 0) {
        return 0.0f;
    }
    // The amount is not capped at a full cell: 510 units give twice the capacity of 255.
    return static_cast<float>(amount) * _heat_capacity_of(_def(block)) * _density_or_default(block, phase) / 255.0f;
}

// Sums the cell's own matter, gas record and runs, through physics_run_heat_capacity. Unlike
// _cell_heat_capacity_of it does not fill the free space with medium.
float physics_cell_matter_heat_capacity(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                        int32_t z) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!store || !params) {
        return 0.0f;
    }
    float total = 0.0f;
    cell_gas_t gas;
    if (_st_gas_get(store, x, y, z, &gas)) {
        for (uint8_t i = 0; i < gas.count; ++i) {
            total += physics_run_heat_capacity(gas.entries[i].block, CELL_PHASE_GAS, gas.entries[i].amount);
        }
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
    for (uint8_t i = 0; i < n; ++i) {
        // Medium gas among the runs is empty space, not matter, and is left out.
        if (!_is_medium_gas(params, runs[i].block, runs[i].phase)) {
            total += physics_run_heat_capacity(runs[i].block, runs[i].phase, runs[i].amount);
        }
    }
    return total;
}
