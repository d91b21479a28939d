// The thermal cell step: heat exchange with the six face neighbours and the sky, latent heat held at a melting or
// boiling point, boiling into the gas record, phase changes of the gas record, the fire step, whole bodies in the
// wrong phase handed to the liquid bodies, phase transitions, the change report and settling.
//
// The step reads each cell it needs once into a record on the stack (word, runs, gas record, dynamics record) and
// reaches the neighbours through index arithmetic inside the cell's chunk; it allocates nothing.
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The Stefan-Boltzmann constant in W/(m² K⁴), used for radiation between faces and towards the
// sky.
constexpr double _SIGMA = 5.670374e-8;

// A cell as the step reads it.
struct _tcell_t {
    // The runs are valid up to run_count, gas only with has_gas set and record only with
    // has_record set. The other parts stay uninitialised, so test the flag before reading them.
    chunk_t *chunk;
    uint32_t index;
    cell_word_t word;
    cell_run_t runs[PHYS_RUNS_MAX];
    uint8_t run_count;
    uint8_t strata_count;
    uint8_t has_gas;
    uint8_t has_record;
    cell_gas_t gas;
    cell_dynamics_t record;
};

// What the step keeps of a face neighbour.
struct _tneighbour_t {
    uint16_t block; // 0: skipped everywhere
    uint8_t awake;  // awake in the thermal tier
    float delta;
};

// Reads the stepped cell in full, runs included. A missing chunk or descriptor gives word 0 with
// every count and flag at 0, which callers treat as an empty cell.
void _tread(chunk_t *chunk, uint32_t index, _tcell_t *out) {
    // The flags are written after the calls that take the records' addresses (see _tread_face).
    out->chunk = chunk;
    out->index = index;
    const cell_desc_t *desc = chunk ? chunk_cell_desc(chunk, index) : nullptr;
    const cell_word_t word = desc ? desc->word : 0;
    uint8_t strata_count = 0, has_gas = 0, has_record = 0, run_count = 0;
    if (desc) {
        run_count = _runs_from_desc(word, desc->strata, desc->strata_count, out->runs, nullptr);
        strata_count = desc->strata_count;
        has_gas = chunk_gas_get(chunk, index, &out->gas) ? 1 : 0;
        has_record = chunk_dynamics_get(chunk, index, &out->record) ? 1 : 0;
    }
    out->word = word;
    out->strata_count = strata_count;
    out->has_gas = has_gas;
    out->has_record = has_record;
    out->run_count = run_count;
}

// A face neighbour as the heat exchange reads it: an empty cell is skipped there, so only its word is read; the
// runs are made only for a cell whose heat figures need them (strata or a gas record), as _tcell_heat reads them.
void _tread_face(chunk_t *chunk, uint32_t index, _tcell_t *out) {
    // The flags are written after the reads that take the record's address: written before, they would be read back
    // through memory right after those calls, a load the store buffer cannot always serve.
    out->chunk = chunk;
    out->index = index;
    const cell_desc_t *desc = chunk ? chunk_cell_desc(chunk, index) : nullptr;
    const cell_word_t word = desc ? desc->word : 0;
    uint8_t strata_count = 0, has_gas = 0, has_record = 0, run_count = 0;
    if (desc && cell_word_block(word) != 0) {
        strata_count = desc->strata_count;
        has_gas = chunk_gas_get(chunk, index, &out->gas) ? 1 : 0;
        // A plain cell leaves run_count at 0 although it does hold a block. Nothing may take the
        // runs of a neighbour read this way for its full contents.
        if (strata_count != 0 || has_gas) {
            run_count = _runs_from_desc(word, desc->strata, strata_count, out->runs, nullptr);
        }
        has_record = chunk_dynamics_get(chunk, index, &out->record) ? 1 : 0;
    }
    out->word = word;
    out->strata_count = strata_count;
    out->has_gas = has_gas;
    out->has_record = has_record;
    out->run_count = run_count;
}

// Heat figures of a cell the step has read.
void _tcell_heat(const physics_params_t *params, const _tcell_t &cell, cell_heat_t *out) {
    // The same test decides in _tread_face whether runs are made. If one of the two changes, the
    // other has to follow, or heat figures would be worked out from runs that were never filled.
    if (cell.strata_count == 0 && !cell.has_gas) {
        _cell_heat_of_word(params, cell.word, out);
    } else {
        _cell_heat_of(params, cell.word, cell.runs, cell.run_count, cell.has_gas ? &cell.gas : nullptr, out);
    }
}

// The chunk and cell index of a face neighbour, through the cell's own chunk when it lies inside it.
chunk_t *_neighbour_at(chunk_store_t *store, chunk_t *own, int32_t x, int32_t y, int32_t z, int32_t k, int32_t *nx,
                       int32_t *ny, int32_t *nz, uint32_t *index) {
    *nx = _coord_add(x, PHYS_NEIGHBOURS[k][0]);
    *ny = _coord_add(y, PHYS_NEIGHBOURS[k][1]);
    *nz = _coord_add(z, PHYS_NEIGHBOURS[k][2]);
    *index = cell_index_from_world(*nx, *ny, *nz);
    // Adding the offset to the local coordinate shows whether the step leaves the chunk: 63 + 1
    // gives 64 and 0 - 1 gives -1.
    const int32_t lx = cell_local_coord(x) + PHYS_NEIGHBOURS[k][0];
    const int32_t ly = cell_local_coord(y) + PHYS_NEIGHBOURS[k][1];
    const int32_t lz = cell_local_coord(z) + PHYS_NEIGHBOURS[k][2];
    // The unsigned cast turns -1 into a huge number, so one comparison per axis covers both edges
    // of the 64-cell chunk. Most neighbours pass and save the lookup in the store.
    if (static_cast<uint32_t>(lx) < 64u && static_cast<uint32_t>(ly) < 64u && static_cast<uint32_t>(lz) < 64u) {
        return own;
    }
    return _pchunk(store, *nx, *ny, *nz);
}

// Block, delta and thermal wakefulness of the six neighbours.
void _neighbours_read(chunk_store_t *store, chunk_t *own, int32_t x, int32_t y, int32_t z, _tneighbour_t out[6]) {
    for (int32_t k = 0; k < 6; ++k) {
        int32_t nx, ny, nz;
        uint32_t index;
        chunk_t *chunk = _neighbour_at(store, own, x, y, z, k, &nx, &ny, &nz, &index);
        // A neighbour without a chunk keeps block 0 and is therefore passed over when settling.
        out[k] = _tneighbour_t{0, 0, 0.0f};
        if (!chunk) {
            continue;
        }
        out[k].block =
            cell_word_block(chunk_block_get(chunk, cell_local_coord(nx), cell_local_coord(ny), cell_local_coord(nz)));
        cell_dynamics_t record;
        // No record means the neighbour sits at ambient temperature and sleeps, which is what the
        // defaults above say.
        if (out[k].block != 0 && chunk_dynamics_get(chunk, index, &record)) {
            out[k].delta = record.temperature_delta;
            out[k].awake = (record.tiers & CELL_TIER_THERMAL) != 0;
        }
    }
}

bool _frozen_temperature(const block_def_t *def) {
    return def && (def->frozen_mask & BLOCK_FROZEN_TEMPERATURE) != 0;
}

bool _fixed_phase(const block_def_t *def) {
    return def && (def->frozen_mask & BLOCK_FROZEN_PHASE) != 0;
}

// A missing or zero density is replaced by 1000, so that masses and heats per unit do not collapse
// to zero.
float _density_or_default(uint16_t block, uint8_t phase) {
    const float d = _run_density(block, phase);
    return d > 0.0f ? d : 1000.0f;
}

// Kind 0 is the melting boundary, any other kind the boiling one. Boiling falls back to the plain
// latent heat when no value for vaporization is set. The definition must not be null.
float _latent_of(const block_def_t *def, uint8_t kind) {
    if (kind == 0) {
        return def->latent_heat;
    }
    return def->latent_heat_vaporization > 0.0f ? def->latent_heat_vaporization : def->latent_heat;
}

// The cell's pressure from what the step already read (the rule of physics_cell_pressure): ambient, raised by gas
// compressed into the cell's free volume, plus one cell of head for a liquid main block.
float _pressure_of(const physics_params_t *params, const _tcell_t &cell, const block_def_t *main_def, float ambient_t,
                   float ambient_p) {
    const uint16_t main = cell_word_block(cell.word);
    // A frozen pressure overrides everything, including the gas in the cell and the head of a
    // liquid.
    if (main != 0 && main_def && (main_def->frozen_mask & BLOCK_FROZEN_PRESSURE)) {
        return main_def->frozen_pressure;
    }
    const bool vacuum = cell.has_gas && (cell.gas.flags & CELL_GAS_FLAG_VACUUM);
    float result = vacuum ? 0.0f : ambient_p;
    uint32_t gas_total = 0;
    for (uint8_t i = 0; cell.has_gas && i < cell.gas.count; ++i) {
        // Only entries in the gas phase press on the cell; condensed matter in the gas record adds
        // nothing.
        gas_total += cell.gas.entries[i].phase == CELL_PHASE_GAS ? cell.gas.entries[i].amount : 0;
    }
    if (gas_total > 0) {
        // The free volume as the gas view counts it.
        uint32_t occupied = 0;
        if (main == 0) {
            // With no main block the cell counts as full when a medium exists, and as entirely
            // free when there is none.
            occupied = params->medium_block != 0 ? 255 : 0;
        } else if (cell_word_shape(cell.word) != 0 || !main_def || _def_modeled(main_def)) {
            // A shaped, modelled or undefined main block is taken as filling the whole cell,
            // whatever its runs say.
            occupied = 255;
        } else {
            for (uint8_t i = 0; i < cell.run_count; ++i) {
                occupied += cell.runs[i].block != 0 && cell.runs[i].phase != CELL_PHASE_GAS ? cell.runs[i].amount : 0;
            }
            occupied = std::min<uint32_t>(occupied, 255);
        }
        const uint32_t free = 255 - occupied;
        const float g = static_cast<float>(gas_total);
        // Compression is gas units per free unit: 200 units in 100 free ones give 2. With no free
        // space the total itself is used, which avoids a division by zero and acts like a single
        // free unit.
        const float r = free > 0 ? g / static_cast<float>(free) : g;
        const float delta = cell.has_record ? cell.record.temperature_delta : 0.0f;
        // At constant volume pressure grows with absolute temperature. An ambient of 300 K and a
        // delta of 30 K give a factor of 1.1.
        const float k = ambient_t > 0.0f ? (ambient_t + delta) / ambient_t : 1.0f;
        if (vacuum || params->medium_block == 0) {
            // Without a surrounding medium the gas is the only source of pressure, so it is
            // measured against one standard atmosphere, 101325 Pa, and may lie below ambient.
            result = r * 101325.0f * k;
        } else if (gas_total > free) {
            // Within a medium, gas that still fits into the free volume changes nothing, and
            // compressed gas can only raise the pressure above ambient. At ambient 100000 Pa, a
            // ratio of 2 and k = 1 the result is 200000 Pa.
            result = std::max(ambient_p, r * ambient_p * k);
        }
    }
    if (main != 0 && cell_word_phase(cell.word) == CELL_PHASE_LIQUID) {
        const float density = main_def && main_def->density > 0.0f ? main_def->density : 1000.0f;
        // For a density of 1000 and gravity of 9.81 the head of one cell adds 9810 Pa.
        result += density * (params->gravity > 0.0f ? params->gravity : 9.81f);
    }
    return result;
}

// Boiling: a liquid or solid component past its boiling point turns into vapour in the gas record as far as the
// heat and the record's room allow. Returns true when units moved; *temperature and *latent follow.
bool _evaporate(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, _tcell_t &cell,
                uint16_t block, uint8_t phase, float boiling, float heat_capacity, float *temperature, float *latent) {
    // The definition is used without a test, so the caller must pass a defined block. The boiling
    // branch of _thermal_cell does so.
    const block_def_t *def = _def(block);
    // Heat needed to boil one unit, which is 1/255 of a cell. A latent heat of 2000 and a density
    // of 1000 give about 7843.
    const float per_unit = _latent_of(def, 1) * _density_or_default(block, phase) / 255.0f;
    uint32_t have = 0;
    for (uint8_t i = 0; i < cell.run_count; ++i) {
        have += cell.runs[i].block == block && cell.runs[i].phase == phase ? cell.runs[i].amount : 0;
    }
    // One unit of liquid or solid becomes this many units of vapour. The minimum of 1 keeps the
    // divisions below valid.
    const uint32_t expansion = std::max<uint32_t>(1, params->vapor_expansion);
    uint32_t gas_sum = 0;
    int32_t entry = -1;
    const uint8_t entries = cell.has_gas ? cell.gas.count : 0;
    for (uint8_t i = 0; i < entries; ++i) {
        if (cell.gas.entries[i].phase == CELL_PHASE_GAS) {
            gas_sum += cell.gas.entries[i].amount;
            if (cell.gas.entries[i].block == block) {
                entry = i;
            }
        }
    }
    // Compared before subtracting, because the unsigned difference would wrap if the record were
    // already over its limit.
    const uint32_t free = gas_sum >= PHYS_GAS_MAX ? 0 : PHYS_GAS_MAX - gas_sum;
    // Converted back to units before boiling: 100 free gas units at an expansion of 4 leave room
    // for 25.
    const uint32_t room = free / expansion;
    uint32_t cap = 0;
    // Besides the total, the entry has its own limit: what is left in an existing vapour entry, a
    // whole entry if a place is free, or 0 when the record has no place for a new block.
    if (entry >= 0) {
        cap = (PHYS_GAS_MAX - cell.gas.entries[entry].amount) / expansion;
    } else if (entries < CELL_GAS_ENTRY_MAX) {
        cap = PHYS_GAS_MAX / expansion;
    }
    uint64_t units = std::min<uint64_t>(std::min(cap, have), room);
    uint64_t by_heat = 0;
    if (per_unit > 0.0f) {
        const double fit = std::floor(static_cast<double>(*latent) / per_unit);
        // Converting a double beyond the range of uint64_t is undefined, so huge values are
        // clamped first. Negative latent heat buys no units.
        by_heat = fit <= 0.0 ? 0 : (fit >= 1e18 ? UINT64_MAX : static_cast<uint64_t>(fit));
        units = std::min(units, by_heat);
    }
    bool moved = false;
    if (units > 0) {
        // From the uppermost runs of the component down.
        uint32_t left = static_cast<uint32_t>(units);
        // The copied runs are drained from the top down, so a layer is used up before the one
        // below it loses anything.
        for (int32_t i = cell.run_count - 1; i >= 0 && left > 0; --i) {
            cell_run_t &r = cell.runs[i];
            if (r.block == block && r.phase == phase) {
                const uint32_t take = std::min<uint32_t>(left, r.amount);
                r.amount = static_cast<uint16_t>(r.amount - take);
                left -= take;
            }
        }
        cell_gas_entry_t list[CELL_GAS_ENTRY_MAX];
        uint8_t count = 0;
        for (uint8_t i = 0; i < entries; ++i) {
            list[count++] = cell.gas.entries[i];
        }
        const uint32_t added = static_cast<uint32_t>(units) * expansion;
        if (entry >= 0) {
            // The entries were copied in order, so the index found in the record is valid in the
            // list too. The limits above keep the sum within PHYS_GAS_MAX.
            list[entry].amount = static_cast<uint16_t>(list[entry].amount + added);
        } else {
            list[count++] = cell_gas_entry_t{block, static_cast<uint16_t>(added), CELL_PHASE_GAS, 0};
        }
        // The gas record is written first. Only when it accepts the vapour are the reduced runs
        // stored and the heat charged, so a refused record does not cost the cell any matter.
        if (chunk_gas_set(cell.chunk, cell.index, list, count)) {
            _cell_write_runs(store, params, x, y, z, cell.runs, cell.run_count);
            *latent -= per_unit * static_cast<float>(units);
            moved = true;
        }
    }
    // Decides where leftover heat goes. If the component is used up, or room rather than heat set
    // the limit, the rest warms the cell: boiling at 373 with 500 left and a heat capacity of 1000
    // gives 373.5. Otherwise the rest is too small for another unit, stays latent and holds the
    // cell at its boiling point.
    const bool all_gone = units == have;
    const bool heat_left = per_unit > 0.0f ? units < by_heat : units < have;
    if (all_gone || heat_left || (units > 0 && !moved)) {
        *temperature = heat_capacity > 0.0f ? boiling + *latent / heat_capacity : boiling;
        *latent = 0.0f;
    } else {
        *temperature = boiling;
    }
    return moved;
}

// Phase changes of the gas record's entries as far as the heat allows; true when the record changed.
bool _gas_phases(const physics_params_t *params, _tcell_t &cell, float heat_capacity, float pressure,
                 float *temperature) {
    if (!cell.has_gas || cell.gas.count == 0) {
        return false;
    }
    cell_gas_entry_t list[CELL_GAS_ENTRY_MAX];
    uint8_t count = cell.gas.count;
    memcpy(list, cell.gas.entries, sizeof(cell_gas_entry_t) * count);
    const uint8_t original = count;
    // The loop walks over this snapshot because entries in the working list move, merge or vanish
    // while it runs. An entry added on the way is not visited itself, which keeps matter from
    // changing phase twice in one step.
    cell_gas_entry_t keys[CELL_GAS_ENTRY_MAX];
    memcpy(keys, list, sizeof(cell_gas_entry_t) * count);
    bool changed = false;
    for (uint8_t j = 0; j < original; ++j) {
        int32_t at = -1;
        // Finds the entry again by block and phase, as its position may have shifted after an
        // earlier removal.
        for (uint8_t i = 0; i < count && at < 0; ++i) {
            at = list[i].block == keys[j].block && list[i].phase == keys[j].phase ? i : -1;
        }
        if (at < 0 || list[at].amount == 0) {
            continue;
        }
        const cell_gas_entry_t e = list[at];
        const block_def_t *def = _def(e.block);
        if (!def) {
            continue;
        }
        // Uses the running temperature, so heat taken or released by the entries before this one
        // already counts.
        const uint8_t want = _cell_phase(params, e.block, e.phase, *temperature, pressure);
        if (want == e.phase) {
            continue;
        }
        phase_points_t points;
        _phase_points(def, pressure, &points);
        const bool gas_side = want == CELL_PHASE_GAS || e.phase == CELL_PHASE_GAS;
        const float boundary = gas_side ? points.boil : points.melt;
        float heat = 0.0f;
        if (def->has_properties) {
            // Melting and freezing cost the latent heat, boiling and condensing the heat of
            // vaporization, and a direct change between solid and gas costs both. Without
            // properties the heat stays 0 and the whole entry changes at no cost.
            if (!gas_side) {
                heat = def->latent_heat;
            } else if (want == CELL_PHASE_SOLID || e.phase == CELL_PHASE_SOLID) {
                heat = _latent_of(def, 1) + def->latent_heat;
            } else {
                heat = _latent_of(def, 1);
            }
        }
        const float per_unit = heat * _density_or_default(e.block, CELL_PHASE_GAS) / 255.0f;
        // Relies on the phase values rising from solid through liquid to gas. Going up absorbs
        // heat, going down releases it.
        const bool up = want > e.phase;
        uint32_t n = e.amount;
        if (per_unit > 0.0f) {
            const float margin = up ? *temperature - boundary : boundary - *temperature;
            if (!(margin > 0.0f)) {
                continue;
            }
            // Only the heat beyond the boundary can pay. A heat capacity of 1000, a margin of 2 K
            // and 300 per unit give 6.67, so 6 units change.
            const double fit = std::floor(static_cast<double>(heat_capacity) * margin / per_unit);
            n = fit >= static_cast<double>(e.amount) ? e.amount : static_cast<uint32_t>(std::max(0.0, fit));
        }
        if (n == 0) {
            continue;
        }
        // Converted units join an entry of the same block and phase if there is one, so the record
        // holds no second entry for it.
        int32_t into = -1;
        for (uint8_t i = 0; i < count && into < 0; ++i) {
            into = list[i].block == e.block && list[i].phase == want ? i : -1;
        }
        if (into >= 0) {
            // If the sum would exceed the limit nothing moves at all, and the entry waits in its
            // old phase for a later step.
            if (list[into].amount + n > PHYS_GAS_MAX) {
                continue;
            }
            list[into].amount = static_cast<uint16_t>(list[into].amount + n);
        } else if (count < CELL_GAS_ENTRY_MAX) {
            list[count++] = cell_gas_entry_t{e.block, static_cast<uint16_t>(n), want, 0};
        } else {
            continue;
        }
        list[at].amount = static_cast<uint16_t>(list[at].amount - n);
        if (list[at].amount == 0) {
            // Closes the gap and keeps the order of the rest. Index at is not used after this.
            for (uint8_t i = static_cast<uint8_t>(at); i + 1 < count; ++i) {
                list[i] = list[i + 1];
            }
            count--;
        }
        // Follows the 6 units of the example above: 6 * 300 / 1000 is a shift of 1.8 K. That is
        // less than the margin of 2 K, so the temperature does not cross the boundary. The heat
        // capacity must be above 0, which the caller checks.
        const float shift = per_unit * static_cast<float>(n) / heat_capacity;
        *temperature += up ? -shift : shift;
        changed = true;
    }
    if (changed && chunk_gas_set(cell.chunk, cell.index, list, count)) {
        // Reads the record back, so that the fire step later sees the entries as they were stored.
        cell.has_gas = chunk_gas_get(cell.chunk, cell.index, &cell.gas);
        return true;
    }
    return false;
}

// The band to report now, given the band reported last; a band changes only beyond a 15 K margin.
uint8_t _glow_next(const physics_params_t *params, uint8_t previous, float temperature) {
    // A limit of zero, a negative one or NaN turns glowing off, and band 0 is reported.
    const float tmin = params->blackbody_min_temperature;
    if (!(tmin > 0.0f)) {
        return 0;
    }
    if (previous == 0) {
        // A dark cell has to get 15 K past the limit before it starts to glow, so one hovering
        // around the limit does not flicker.
        return temperature >= tmin + 15.0f ? _glow_band(params, temperature) : 0;
    }
    // Band n spans 60 K, widened here by 15 K at both ends. With a limit of 800, band 2 covers 860
    // to 920 and is kept from 845 up to just below 935.
    const float low = tmin + 60.0f * static_cast<float>(previous - 1) - 15.0f;
    const float high = tmin + 60.0f * static_cast<float>(previous) + 15.0f;
    return temperature < low || temperature >= high ? _glow_band(params, temperature) : previous;
}

} // namespace

// t0 is the temperature at the start and t1 the running result, which passes through exchange,
// latent heat, gas phases, fire and transitions in turn. Each stage relies on what the one before
// left in t1, so they cannot be reordered freely. The delta of the final t1 is reported and handed
// on when the cell settles.
void _thermal_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                   physics_change_fn change, void *user) {
    chunk_t *chunk = _pchunk(store, x, y, z);
    if (!chunk) {
        return;
    }
    _tcell_t cell;
    _tread(chunk, cell_index_from_world(x, y, z), &cell);
    // Kept to tell at the end whether any stage changed the cell's contents.
    const cell_word_t start_word = cell.word;
    const uint16_t main = cell_word_block(cell.word);
    // An empty cell has no heat to exchange, so it leaves the thermal tier at once.
    if (main == 0) {
        _sleep(store, x, y, z, CELL_TIER_THERMAL);
        return;
    }
    float ambient_t = 0.0f, ambient_p = 0.0f;
    physics_ambient(params, x, y, z, &ambient_t, &ambient_p);
    const float d0 = cell.has_record ? cell.record.temperature_delta : 0.0f;
    const float t0 = ambient_t + d0;
    cell_heat_t heat;
    _tcell_heat(params, cell, &heat);
    const float hc = heat.heat_capacity;
    const block_def_t *main_def = _def(main);

    // Heat exchange with the neighbours and the sky.
    _tneighbour_t near[6];
    // The near array is uninitialised until the exchange has run. A main block with a frozen
    // temperature skips that, and settling then has to read the neighbours itself.
    bool near_read = false;
    float t1 = t0;
    if (!_frozen_temperature(main_def)) {
        // A negative sky coefficient stands for using the general convective one.
        const float h_sky = params->sky_convective_coefficient < 0.0f ? params->convective_coefficient
                                                                      : params->sky_convective_coefficient;
        // The sky lookup comes last, so it is made only for cells that could lose heat upwards at
        // all.
        const bool exposed = (heat.has_condensed || heat.medium_only) &&
                             ((heat.top_emissivity > 0.0f && params->sky_radiation > 0.0f) || h_sky > 0.0f) &&
                             _sky_open(store, params, x, y, z);
        double sum_g = 0.0, sum_gd = 0.0;
        for (int32_t k = 0; k < 6; ++k) {
            int32_t nx, ny, nz;
            uint32_t index;
            chunk_t *nchunk = _neighbour_at(store, chunk, x, y, z, k, &nx, &ny, &nz, &index);
            _tcell_t n;
            _tread_face(nchunk, index, &n);
            // Recorded before any of the skips below, because settling also needs neighbours that
            // carry no heat.
            near[k] = _tneighbour_t{cell_word_block(n.word), 0, 0.0f};
            if (n.has_record && near[k].block != 0) {
                near[k].delta = n.record.temperature_delta;
                near[k].awake = (n.record.tiers & CELL_TIER_THERMAL) != 0;
            }
            if (near[k].block == 0) {
                continue;
            }
            // A vacuum neighbour with some gas in it still takes part in the exchange.
            if (n.has_gas && (n.gas.flags & CELL_GAS_FLAG_VACUUM)) {
                bool any_gas = false;
                for (uint8_t i = 0; i < n.gas.count; ++i) {
                    any_gas = any_gas || (n.gas.entries[i].phase == CELL_PHASE_GAS && n.gas.entries[i].amount > 0);
                }
                if (!any_gas) {
                    continue; // nothing to carry heat
                }
            }
            cell_heat_t nh;
            _tcell_heat(params, n, &nh);
            // Index 0 is the neighbour below and index 1 the one above, so the cell's bottom meets
            // the other's top and the reverse. This depends on the order of PHYS_NEIGHBOURS.
            const heat_face_t &own = k == 0 ? heat.bottom : (k == 1 ? heat.top : heat.side);
            const heat_face_t &other = k == 0 ? nh.top : (k == 1 ? nh.bottom : nh.side);
            const double ko = own.conductivity, kn = other.conductivity;
            // Harmonic mean of the two conductivities, so the poorer conductor dominates: 2 and
            // 0.5 give 0.8. One side at zero blocks conduction entirely.
            double g = ko + kn > 0.0 ? 2.0 * ko * kn / (ko + kn) : 0.0;
            // Between an open and a closed face, radiation and convection set a lower limit for
            // the conductance. The upper face of an exposed cell is left out, as its loss to the
            // sky is worked out separately below.
            if (own.open != other.open && !(k == 1 && exposed)) {
                const double tm = ambient_t + (static_cast<double>(d0) + near[k].delta) / 2.0;
                // The term 4 σ T³ is radiation linearised around the mean temperature of the two
                // cells, which lets it be added to the other conductances.
                g = std::max(g, 0.01 * (4.0 * _SIGMA * own.emissivity * other.emissivity * tm * tm * tm +
                                        params->convective_coefficient));
            }
            if (!near[k].awake) {
                g *= params->ambient_coupling;
            }
            sum_g += g;
            sum_gd += g * near[k].delta;
        }
        near_read = true;
        // With no conducting neighbour or no heat capacity the temperature stays at t0, and the
        // divisions below are avoided.
        if (sum_g > 0.0 && hc > 0.0f) {
            const double gain = params->thermal_gain > 0.0f ? params->thermal_gain : 10000.0;
            // The exact decay towards the weighted mean of the neighbours, so a long time step
            // cannot overshoot it. From a delta of 0 with a mean of 10 and a = 0.5 the new delta
            // is 5.
            const double a = std::exp(-(gain * sum_g / hc) * dt);
            double d1 = d0 + (1.0 - a) * (sum_gd / sum_g - d0);
            if (exposed) {
                const double t = ambient_t + d1, ta = ambient_t;
                const double loss = (h_sky * d1 + params->sky_radiation * heat.top_emissivity * _SIGMA *
                                                      (t * t * t * t - ta * ta * ta * ta)) *
                                    120.0 * dt / hc;
                const double d2 = d1 - loss;
                // Loss to the sky may bring the cell to ambient but not past it. With a delta of 3
                // and a loss of 5 the result is 0, not -2.
                d1 = d1 > 0.0 ? std::max(d2, 0.0) : (d1 < 0.0 ? std::min(d2, 0.0) : d2);
            }
            t1 = ambient_t + static_cast<float>(d1);
        }
    }

    const float pressure = _pressure_of(params, cell, main_def, ambient_t, ambient_p);

    // Latent heat of the main component.
    float latent = cell.has_record ? cell.record.latent_heat : 0.0f;
    bool evaporated = false;
    bool held = false; // the component waits at its boundary with heat stored
    uint16_t component = main;
    uint8_t component_phase = cell_word_phase(cell.word);
    float mass = heat.main_mass;
    // In a layered cell the main block need not be the one changing phase. The lowest run whose
    // boundary is met between t0 and t1 takes its place; if none is found, the main block stays
    // the component.
    if (cell.run_count >= 2) {
        for (uint8_t i = 0; i < cell.run_count; ++i) {
            const cell_run_t &r = cell.runs[i];
            if (r.block == 0 || r.amount == 0 || _is_medium_gas(params, r.block, r.phase)) {
                continue;
            }
            const block_def_t *def = _def(r.block);
            if (!def || !def->has_properties || _fixed_phase(def)) {
                continue;
            }
            float at = 0.0f;
            uint8_t kind = 0;
            if (!_latent_boundary(def, r.phase, pressure, t0, t1, &at, &kind)) {
                continue;
            }
            const bool usable = def->latent_heat > 0.0f || (kind == 1 && def->latent_heat_vaporization > 0.0f);
            // Heat already stored belongs to a component waiting at its boundary. A run whose
            // boundary lies more than 0.05 K from the starting temperature is a different one and
            // must not inherit that heat.
            if (!usable || (latent > 0.0f && std::fabs(at - t0) > 0.05f)) {
                continue;
            }
            component = r.block;
            component_phase = r.phase;
            mass = 0.0f;
            // The component may be split over several runs, and the heat needed depends on the
            // mass of all of them.
            for (uint8_t j = 0; j < cell.run_count; ++j) {
                if (cell.runs[j].block == r.block && cell.runs[j].phase == r.phase) {
                    mass += cell.runs[j].amount / 255.0f * _density_or_default(r.block, r.phase);
                }
            }
            break;
        }
    }
    const block_def_t *component_def = _def(component);
    float boundary = 0.0f;
    uint8_t kind = 0;
    if (!component_def) {
        latent = 0.0f;
    } else if (component_phase != CELL_PHASE_GAS && !_fixed_phase(component_def) &&
               _latent_boundary(component_def, component_phase, pressure, t0, t1, &boundary, &kind) && kind == 1 &&
               (t1 > boundary || latent > 0.0f)) {
        if (hc > 0.0f) {
            // The heat above the boiling point moves into the latent store: 2 K too much at a heat
            // capacity of 1000 adds 2000. A temperature below the point draws the store down in
            // the same way.
            latent = std::max(latent, 0.0f) + hc * (t1 - boundary);
            if (latent <= 0.0f) {
                // The store did not cover the shortfall, so the rest cools the cell below its
                // boiling point and nothing boils.
                t1 = boundary + latent / hc;
                latent = 0.0f;
            } else {
                evaporated =
                    _evaporate(store, params, x, y, z, cell, component, component_phase, boundary, hc, &t1, &latent);
                held = latent > 0.0f;
            }
        }
    } else if (mass > 0.0f && component_def->has_properties && !_fixed_phase(component_def) && hc > 0.0f &&
               _latent_boundary(component_def, component_phase, pressure, t0, t1, &boundary, &kind)) {
        // Reached for melting, freezing and condensing, where the component changes as a whole
        // once enough heat is gathered or given off, rather than unit by unit.
        const float per_mass = _latent_of(component_def, kind);
        if (!(per_mass > 0.0f)) {
            latent = 0.0f;
        } else {
            const float full = per_mass * mass;
            // The low side is the phase that needs heat to cross. It starts with an empty store
            // and fills it; the high side starts with a full store and drains it.
            const bool low_side = kind == 0 ? component_phase == CELL_PHASE_SOLID : component_phase != CELL_PHASE_GAS;
            if (latent <= 0.0f) {
                latent = low_side ? 0.0f : full;
            }
            // Example for freezing: full is 10000, the heat capacity 1000 and t1 lies 2 K below
            // the boundary. The store falls to 8000 and the cell waits at the boundary.
            latent += hc * (t1 - boundary);
            // The store is full: what exceeds it warms the cell beyond the boundary, and the
            // transition further down can then take place.
            if (latent >= full) {
                t1 = boundary + (latent - full) / hc;
                latent = 0.0f;
            } else if (latent <= 0.0f) {
                t1 = boundary + latent / hc;
                latent = 0.0f;
            } else {
                t1 = boundary;
                held = true;
            }
        }
    } else {
        // Away from any boundary stored heat has no meaning, so it is dropped.
        latent = 0.0f;
    }
    if (evaporated) {
        // Boiling rewrote both the runs and the gas record, and the next stages must see the
        // vapour.
        _tread(chunk, cell.index, &cell);
    }

    // Phase changes of the gas record.
    bool gases = evaporated;
    if (hc > 0.0f && _gas_phases(params, cell, hc, pressure, &t1)) {
        gases = true;
    }

    // Fire.
    uint16_t burning = cell.has_record ? cell.record.burning_block : 0;
    // Compared at the end, so that both a fire starting and a fire ending are reported.
    const uint16_t burning_before = burning;
    bool touched = false, consumed = false;
    if (burning != 0) {
        const uint32_t burn = _fire_burn(store, params, x, y, z, dt, burning, &t1, pressure, change, user);
        if (burn & PHYS_BURN_ENDED) {
            burning = 0;
        }
        consumed = (burn & PHYS_BURN_CONSUMED) != 0;
        // Burning may have changed cells nearby, so the neighbours read during the exchange are
        // treated as outdated when settling.
        touched = (burn & (PHYS_BURN_TOUCHED | PHYS_BURN_CONSUMED)) != 0;
    } else if (_fire_heat_ignite(store, params, x, y, z, ambient_t, t0, cell.has_gas ? &cell.gas : nullptr, &t1,
                                 &burning, change, user)) {
        touched = true;
    }

    // A cell at ambient temperature whose matter no longer fits its phase: its whole body changes instead.
    bool body = false;
    // Boiling and fire write through the store, so the word read at the start may be outdated.
    cell_word_t word = _st_block_get(store, x, y, z);
    // Applies only to a cell that is settled: not burning, without stored heat, unshaped and
    // within 0.25 K of ambient. Cells still warming or cooling go through the transition below.
    if (burning == 0 && latent <= 0.0f && cell_word_shape(word) == 0 && std::fabs(t1 - ambient_t) < 0.25f) {
        cell_run_t runs[PHYS_RUNS_MAX];
        const uint8_t n = _cell_runs_at(store, word, x, y, z, runs, nullptr);
        for (uint8_t i = 0; i < n; ++i) {
            const cell_run_t &r = runs[i];
            if (r.block == 0 || r.amount == 0 || _is_medium_gas(params, r.block, r.phase) ||
                _cell_phase(params, r.block, r.phase, t1, pressure) == r.phase) {
                continue;
            }
            // On success the word is read again, since the body change may have replaced this
            // cell's contents.
            if (_bulk_phase(store, params, dt, x, y, z, r.block, r.phase, change, user)) {
                body = true;
                touched = true;
                word = _st_block_get(store, x, y, z);
            }
            // Only the first run that does not fit its phase is tried in a step, whether or not
            // the attempt succeeds.
            break;
        }
    }

    // Phase transitions. While latent heat holds the component at its boundary it keeps its phase there.
    bool transition = false;
    // A body change has already dealt with this cell, so the transition of the single cell is left
    // out.
    if (!body) {
        float t_apply = t1;
        // Exactly at the boundary the phase test may already name the next phase. A solid held at
        // its melting point is moved one float step down for the test, so it stays solid while its
        // store fills.
        if (held && component_def && _cell_phase(params, component, component_phase, t1, pressure) != component_phase) {
            t_apply = std::nextafter(t1, component_phase == CELL_PHASE_SOLID ? 0.0f : 1e30f);
        }
        const float before = t_apply;
        transition = _cell_transition_apply(store, params, x, y, z, ambient_t, pressure, &t_apply, &burning, &word,
                                            change, user);
        // Taken over only if the transition altered it; otherwise the tiny shift made above would
        // leak into the stored temperature.
        if (t_apply != before) {
            t1 = t_apply;
        }
        touched = touched || transition;
    }

    // Report.
    const uint8_t previous_band = cell.has_record ? cell.record.glow_sent : _glow_band(params, t0);
    const uint8_t band = _glow_next(params, previous_band, t1);
    uint32_t kinds = 0;
    kinds |= word != start_word ? PHYSICS_CHANGE_CONTENTS : 0;
    kinds |= transition ? PHYSICS_CHANGE_PHASE : 0;
    kinds |= burning != burning_before ? PHYSICS_CHANGE_BURNING : 0;
    kinds |= band != previous_band ? PHYSICS_CHANGE_GLOW : 0;
    kinds |= gases ? PHYSICS_CHANGE_GAS : 0;
    const float d1 = t1 - ambient_t;
    // One call carries every kind of change as a bit mask, and a step that changed nothing is not
    // reported.
    if (kinds != 0 && change) {
        change(user, x, y, z, word, d1, burning, kinds);
    }

    // What moved wants the kinetic pass.
    cell_dynamics_t record;
    // Read afresh because fire, body changes and transitions may have created or altered the
    // record since the start.
    const bool has_record = chunk_dynamics_get(chunk, cell.index, &record);
    // Handed to _wake unchanged below, so that waking the cell does not lose the value.
    const float second = has_record ? record.second_thermal : 0.0f;
    if (evaporated || gases || transition || consumed) {
        _wake(store, x, y, z, d1, second, CELL_TIER_KINETIC);
    }
    // The cell was emptied during the step. Its record is dropped altogether, and settling does
    // not apply to it.
    if (cell_word_block(word) == 0) {
        chunk_dynamics_clear(chunk, cell.index);
        return;
    }

    // Settling.
    if (!near_read || touched) {
        _neighbours_read(store, chunk, x, y, z, near);
    }
    const float moved = d1 - d0;
    // Decides whether this cell may wake others: it burns, is more than 0.5 K off ambient or moved
    // by more than 0.05 K. A cell that is nearly at rest leaves its sleeping neighbours alone.
    const bool active = burning != 0 || std::fabs(d1) > 0.5f || std::fabs(moved) > 0.05f;
    bool unsettled = false;
    for (int32_t k = 0; k < 6; ++k) {
        // A neighbour within 0.5 K counts as level with this cell and neither keeps it awake nor
        // is woken.
        if (near[k].block == 0 || !(std::fabs(near[k].delta - d1) > 0.5f)) {
            continue;
        }
        if (near[k].awake) {
            // Both cells still differ and both are being stepped, so this one has to stay for the
            // exchange to go on.
            unsettled = true;
        } else if (active) {
            // The neighbour is woken with its own delta, so its temperature is not altered by the
            // wake.
            _wake(store, _coord_add(x, PHYS_NEIGHBOURS[k][0]), _coord_add(y, PHYS_NEIGHBOURS[k][1]),
                  _coord_add(z, PHYS_NEIGHBOURS[k][2]), near[k].delta, 0.0f, CELL_TIER_THERMAL);
        }
    }
    // A delta of 0.3 keeps the cell awake, while 0.1 that moved by 0.01 lets it sleep. Stored
    // latent heat also keeps it awake, because a cell waiting at its boundary shows no movement
    // although its store is still filling or draining.
    const bool stay = burning != 0 || unsettled || std::fabs(d1) >= 0.25f || std::fabs(moved) >= 0.05f || latent > 0.0f;
    const float stored_latent = latent > 0.0f ? latent : 0.0f;
    if (stay) {
        _wake(store, x, y, z, d1, second, CELL_TIER_THERMAL);
        // The record was read before the wake above. Without one the latent heat is always
        // written, otherwise only when it differs.
        if (!has_record || record.latent_heat != stored_latent) {
            chunk_dynamics_set_latent(chunk, cell.index, stored_latent);
        }
    } else {
        if (has_record && record.latent_heat != 0.0f) {
            // Cleared before sleeping, so that the cell does not wake later with heat from a
            // change it is no longer in.
            chunk_dynamics_set_latent(chunk, cell.index, 0.0f);
        }
        _sleep(store, x, y, z, CELL_TIER_THERMAL);
    }
    // Remembers the band last reported. The next step compares against it, which is what makes the
    // 15 K margin work from one step to the next.
    if (band != previous_band) {
        chunk_dynamics_glow_sent_set(chunk, cell.index, band);
    }
}
