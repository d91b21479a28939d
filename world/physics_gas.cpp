// Gases and the matter suspended in them: the gas view of a cell, adding and releasing gas, condensing into a
// cell, and the per-cell gas step of the kinetic pass.
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

uint32_t g_gas_dew_clock = 0;

namespace {

// One cell as the gas code reads it: its word and runs, its gas view and, read only when asked for, its dynamics
// record. The gas step keeps one for itself and each face neighbour and brings it up to date after each of its own
// writes, so that a cell is read once however often the step looks at it.
struct _gcell_t {
    int32_t x, y, z;
    chunk_t *chunk; // null: not loaded
    uint32_t index;
    uint8_t read;     // word, runs and view are current
    uint8_t dyn_read; // has_dyn and dyn are current
    uint8_t has_gas;  // the cell has a gas record (view.record, count 0 when not)
    uint8_t has_dyn;
    uint8_t run_count;
    cell_word_t word;
    cell_run_t runs[PHYS_RUNS_MAX];
    gas_view_t view;
    cell_dynamics_t dyn;
};

// The gas total and vacuum flag of the view from its record.
void _view_record_sums(gas_view_t *view) {
    view->gas_total = 0;
    for (uint8_t i = 0; i < view->record.count; ++i) {
        if (view->record.entries[i].phase == CELL_PHASE_GAS) {
            view->gas_total += view->record.entries[i].amount;
        }
    }
    view->vacuum = (view->record.flags & CELL_GAS_FLAG_VACUUM) != 0;
}

void _gcell_locate(chunk_store_t *store, int32_t x, int32_t y, int32_t z, _gcell_t *c) {
    c->x = x;
    c->y = y;
    c->z = z;
    c->chunk = _pchunk(store, x, y, z);
    c->index = cell_index_from_world(x, y, z);
    c->read = 0;
    c->dyn_read = 0;
}

// Reads word, runs and gas view of a located cell; with known set, its gas record is already in c->view.record when
// has_gas is, and it has none otherwise.
void _gcell_read_known(const physics_params_t *params, _gcell_t *c, bool known, bool has_gas) {
    gas_view_t *out = &c->view;
    cell_gas_t record;
    if (known && has_gas) {
        record = out->record;
    }
    memset(out, 0, sizeof(*out));
    c->read = 1;
    c->has_gas = 0;
    c->word = 0;
    c->run_count = 0;
    chunk_t *chunk = c->chunk;
    if (!chunk) {
        return;
    }
    out->loaded = 1;
    if (known ? has_gas : chunk_gas_get(chunk, c->index, &record)) {
        out->record = record;
        c->has_gas = 1;
        _view_record_sums(out);
    }
    const cell_desc_t *desc = chunk_cell_desc(chunk, c->index);
    const cell_word_t word = desc->word;
    c->word = word;
    c->run_count = _runs_from_desc(word, desc->strata, desc->strata_count, c->runs, nullptr);
    const uint16_t block = cell_word_block(word);
    const bool has_medium = params && params->medium_block != 0;
    if (block == 0) {
        out->occupied = has_medium ? 255 : 0;
        out->free = 255 - out->occupied;
        out->open = has_medium ? 0 : 1;
        return;
    }
    const block_def_t *def = _def(block);
    if (cell_word_shape(word) != 0 || !def || _def_modeled(def)) {
        out->occupied = 255;
        return;
    }
    const cell_run_t *runs = c->runs;
    const uint8_t n = c->run_count;
    uint32_t occupied = 0;
    int32_t lowest = -1;
    for (uint8_t i = 0; i < n; ++i) {
        if (runs[i].block == 0 || runs[i].phase == CELL_PHASE_GAS) {
            continue;
        }
        occupied += runs[i].amount;
        if (lowest < 0) {
            lowest = i;
        }
    }
    out->occupied = std::min<uint32_t>(occupied, 255);
    if (out->occupied >= 255) {
        return;
    }
    out->free = 255 - out->occupied;
    out->open =
        out->occupied == 0 || (cell_word_axis(word) == 0 && lowest >= 0 && runs[lowest].phase == CELL_PHASE_LIQUID);
}

void _gcell_read(const physics_params_t *params, _gcell_t *c) {
    _gcell_read_known(params, c, false, false);
}

// The located cell's dynamics record, read once.
void _gcell_dyn(_gcell_t *c) {
    if (!c->dyn_read) {
        c->dyn_read = 1;
        c->has_dyn = c->chunk != nullptr && chunk_dynamics_get(c->chunk, c->index, &c->dyn);
    }
}

float _gcell_delta(_gcell_t *c) {
    _gcell_dyn(c);
    return c->has_dyn ? c->dyn.temperature_delta : 0.0f;
}

} // namespace

void _gas_cell_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    gas_view_t *out) {
    _gcell_t c;
    _gcell_locate(store, x, y, z, &c);
    _gcell_read(params, &c);
    *out = c.view;
}

namespace {

int32_t _entry_find(const cell_gas_entry_t *entries, uint8_t count, uint16_t block, uint8_t phase) {
    for (uint8_t i = 0; i < count; ++i) {
        if (entries[i].block == block && entries[i].phase == phase && entries[i].amount > 0) {
            return i;
        }
    }
    return -1;
}

uint8_t _entries_live(const cell_gas_entry_t *entries, uint8_t count) {
    uint8_t n = 0;
    for (uint8_t i = 0; i < count; ++i) {
        n += entries[i].amount > 0 ? 1 : 0;
    }
    return n;
}

// Drops emptied entries, keeping the order of the rest.
uint8_t _entries_compact(cell_gas_entry_t *entries, uint8_t count) {
    uint8_t n = 0;
    for (uint8_t i = 0; i < count; ++i) {
        if (entries[i].amount > 0 && entries[i].block != 0) {
            entries[n++] = entries[i];
        }
    }
    return n;
}

uint32_t _gas_sum(const cell_gas_entry_t *entries, uint8_t count) {
    uint32_t sum = 0;
    for (uint8_t i = 0; i < count; ++i) {
        if (entries[i].phase == CELL_PHASE_GAS) {
            sum += entries[i].amount;
        }
    }
    return sum;
}

float _ambient_t(const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    float t = 0.0f;
    physics_ambient(params, x, y, z, &t, nullptr);
    return t;
}

// Gas-phase density at a cell's temperature: warmer gas is lighter.
float _warm_density(uint16_t block, float ambient, float delta) {
    float d = _run_density(block, CELL_PHASE_GAS);
    if (delta > 0.0f && ambient > 0.0f) {
        d *= ambient / (ambient + delta);
    }
    return d;
}

void _report_gas(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, physics_change_fn change,
                 void *user) {
    if (change) {
        change(user, x, y, z, _st_block_get(store, x, y, z), delta, _dyn_burning(store, x, y, z), PHYSICS_CHANGE_GAS);
    }
}

} // namespace

namespace {

// Adds gas to a cell that has been read (c->read), mixing the temperatures by heat capacity; brings the cell's gas
// record and dynamics record up to date after writing them. The amount given.
uint32_t _gas_give_cell(chunk_store_t *store, const physics_params_t *params, _gcell_t *c, uint16_t block,
                        uint8_t phase, uint32_t amount, float delta, physics_change_fn change, void *user) {
    const gas_view_t &view = c->view;
    if (!view.loaded || view.free == 0) {
        return 0;
    }
    cell_gas_entry_t entries[CELL_GAS_ENTRY_MAX + 1];
    uint8_t count = view.record.count;
    // Whole records copied at a fixed size: a copy of a few bytes whose length is only known at run time costs more
    // than the bytes.
    memcpy(entries, view.record.entries, sizeof(view.record.entries));
    if (phase == CELL_PHASE_GAS) {
        amount = view.gas_total >= PHYS_GAS_MAX ? 0 : std::min<uint32_t>(amount, PHYS_GAS_MAX - view.gas_total);
    }
    const int32_t entry = _entry_find(entries, count, block, phase);
    if (entry >= 0) {
        const uint32_t have = entries[entry].amount;
        if (phase == CELL_PHASE_GAS) {
            amount = std::min<uint32_t>(amount, PHYS_GAS_MAX - have);
        } else if (have + amount > PHYS_GAS_MAX) {
            return 0;
        }
    } else if (count >= CELL_GAS_ENTRY_MAX || amount > PHYS_GAS_MAX) {
        return 0;
    }
    if (amount == 0) {
        return 0;
    }

    const float k = _cell_heat_capacity_of(params, c->word, c->runs, c->run_count, c->has_gas ? &view.record : nullptr);
    const float q = _gcell_delta(c);
    const block_def_t *def = _def(block);
    const float hc = def && def->has_properties && def->heat_capacity > 0.0f ? def->heat_capacity : 1000.0f;
    float d = _run_density(block, CELL_PHASE_GAS);
    if (!(d > 0.0f)) {
        d = 1000.0f;
    }
    const float r = static_cast<float>(amount) * hc * d / 255.0f;
    const float mixed = k + r > 0.0f ? (k * q + r * delta) / (k + r) : delta;

    if (entry >= 0) {
        entries[entry].amount = static_cast<uint16_t>(entries[entry].amount + amount);
    } else {
        entries[count++] = cell_gas_entry_t{block, static_cast<uint16_t>(amount), phase, 0};
    }
    if (!chunk_gas_set(c->chunk, c->index, entries, count)) {
        return 0;
    }
    // The record as the chunk now stores it: the entries were stored sorted by (block, phase) without repeats, so
    // the grown entry keeps its place and a new one goes where that order puts it. A phase the chunk would clamp
    // is read back instead.
    cell_gas_t &record = c->view.record;
    if (entry >= 0) {
        record.entries[entry].amount = entries[entry].amount;
    } else if (phase <= CELL_PHASE_GAS) {
        if (!c->has_gas) {
            memset(&record, 0, sizeof(record));
            record.cell_index = c->index;
        }
        uint8_t at = record.count;
        while (at > 0 && (record.entries[at - 1].block > block ||
                          (record.entries[at - 1].block == block && record.entries[at - 1].phase > phase))) {
            record.entries[at] = record.entries[at - 1];
            at--;
        }
        record.entries[at] = cell_gas_entry_t{block, static_cast<uint16_t>(amount), phase, 0};
        record.count++;
        c->has_gas = 1;
    } else {
        c->has_gas = chunk_gas_get(c->chunk, c->index, &record);
        if (!c->has_gas) {
            memset(&record, 0, sizeof(record));
        }
    }
    _view_record_sums(&c->view);
    // The report names the burning block of the record after the wake below, which a wake never changes (a record
    // the wake makes has none).
    const uint16_t burning = c->has_dyn ? c->dyn.burning_block : 0;
    _transfer_wake(store, params, c->x, c->y, c->z, block, phase, mixed);
    c->dyn_read = 0;
    if (change) {
        change(user, c->x, c->y, c->z, c->word, mixed, burning, PHYSICS_CHANGE_GAS);
    }
    return amount;
}

} // namespace

uint32_t _gas_give(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                   uint16_t block, uint8_t phase, uint32_t amount, float delta, physics_change_fn change, void *user) {
    if (block == 0 || amount == 0) {
        return 0;
    }
    _gcell_t c;
    _gcell_locate(store, x, y, z, &c);
    _gcell_read(params, &c);
    return _gas_give_cell(store, params, &c, block, phase, amount, delta, change, user);
}

void _gas_flue(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t block,
               uint32_t amount, float delta) {
    uint32_t rest = amount - std::min(amount, _gas_give(store, params, x, y, z, block, CELL_PHASE_GAS, amount, delta,
                                                        nullptr, nullptr));
    static const int32_t order[6][3] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {0, -1, 0}};
    for (uint32_t i = 0; i < 6 && rest > 0; ++i) {
        const int32_t nx = _coord_add(x, order[i][0]), ny = _coord_add(y, order[i][1]), nz = _coord_add(z, order[i][2]);
        gas_view_t view;
        _gas_cell_read(store, params, nx, ny, nz, &view);
        if (!view.loaded || view.free == 0 || view.gas_total >= PHYS_GAS_MAX) {
            continue;
        }
        const uint32_t offer = std::min<uint32_t>(rest, PHYS_GAS_MAX - view.gas_total);
        rest -= _gas_give(store, params, nx, ny, nz, block, CELL_PHASE_GAS, offer, delta, nullptr, nullptr);
    }
}

bool _cell_add_condensed(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t block, uint8_t phase, uint16_t amount) {
    if (!_loaded(store, x, y, z) || amount == 0) {
        return false;
    }
    const cell_word_t word = _st_block_get(store, x, y, z);
    // A shaped or "modeled" cell has no free volume; writing runs into it would take its shape away.
    if (cell_word_shape(word) != 0 || cell_word_axis(word) != 0 || _def_modeled(_def(cell_word_block(word)))) {
        return false;
    }
    uint16_t blocks[PHYS_RUNS_MAX];
    uint8_t phases[PHYS_RUNS_MAX];
    uint16_t amounts[PHYS_RUNS_MAX];
    _cell_to_slots(store, params, x, y, z, blocks, phases, amounts);
    if (_slots_fill(amounts) + amount > 255 || !_slots_add(blocks, phases, amounts, block, phase, amount)) {
        return false;
    }
    _sort_slots(blocks, phases, amounts);
    cell_run_t runs[PHYS_RUNS_MAX];
    const uint8_t n = _slots_to_runs(blocks, phases, amounts, runs);
    if (_cell_write_runs_status(store, params, x, y, z, runs, n) <= 0) {
        return false;
    }
    _rewake(store, x, y, z, CELL_TIER_KINETIC, true);
    return true;
}

// ---- the gas step ---------------------------------------------------------------------------------------------

namespace {

struct _gas_step_t {
    chunk_store_t *store;
    const physics_params_t *params;
    int32_t x, y, z;
    float delta;
    physics_change_fn change;
    void *user;
    cell_gas_entry_t e[CELL_GAS_ENTRY_MAX];
    uint8_t n;
    uint32_t occupied;
    uint32_t free;
    bool changed;
    bool stay_awake;
    // The face neighbours in the order of PHYS_NEIGHBOURS, then the cell itself. The step reads and writes them
    // through the members below, which keep them current; the store stays the truth for every other cell.
    _gcell_t near[7];

    void locate_neighbours() {
        for (int32_t k = 0; k < 6; ++k) {
            _gcell_locate(store, _coord_add(x, PHYS_NEIGHBOURS[k][0]), _coord_add(y, PHYS_NEIGHBOURS[k][1]),
                          _coord_add(z, PHYS_NEIGHBOURS[k][2]), &near[k]);
        }
    }
    // The kept cell at the coordinates, read; null when it is neither the cell nor a face neighbour.
    // Which of near the coordinates name: 0..5 a face neighbour, 6 the cell, -1 none.
    int32_t which(int32_t cx, int32_t cy, int32_t cz) const {
        // Offsets in wrapping arithmetic, as _coord_add steps.
        const uint32_t dx = static_cast<uint32_t>(cx) - static_cast<uint32_t>(x);
        const uint32_t dy = static_cast<uint32_t>(cy) - static_cast<uint32_t>(y);
        const uint32_t dz = static_cast<uint32_t>(cz) - static_cast<uint32_t>(z);
        if (dx + 1 > 2 || dy + 1 > 2 || dz + 1 > 2) {
            return -1;
        }
        const uint32_t off = (dx + 1) | ((dy + 1) << 2) | ((dz + 1) << 4);
        switch (off) {
        case 1 | 0 << 2 | 1 << 4:
            return 0; // -y
        case 1 | 2 << 2 | 1 << 4:
            return 1; // +y
        case 0 | 1 << 2 | 1 << 4:
            return 2; // -x
        case 2 | 1 << 2 | 1 << 4:
            return 3; // +x
        case 1 | 1 << 2 | 0 << 4:
            return 4; // -z
        case 1 | 1 << 2 | 2 << 4:
            return 5; // +z
        case 1 | 1 << 2 | 1 << 4:
            return 6;
        default:
            return -1;
        }
    }
    _gcell_t *kept(int32_t cx, int32_t cy, int32_t cz) {
        const int32_t k = which(cx, cy, cz);
        if (k < 0) {
            return nullptr;
        }
        _gcell_t &c = near[k];
        if (!c.read) {
            _gcell_read(params, &c);
        }
        return &c;
    }
    // The kept cell k (0..5 the face neighbours in the order of PHYS_NEIGHBOURS, 6 the cell), read.
    _gcell_t *cell_k(int32_t k) {
        _gcell_t &c = near[k];
        if (!c.read) {
            _gcell_read(params, &c);
        }
        return &c;
    }
    // The view of kept cell k as it stands; it follows the step's later writes to the cell.
    const gas_view_t &view_k(int32_t k) { return cell_k(k)->view; }
    float delta_k(int32_t k) { return _gcell_delta(cell_k(k)); }
    uint32_t give_k(int32_t k, uint8_t i, uint32_t amount) {
        amount = std::min<uint32_t>(amount, e[i].amount);
        const uint32_t moved = e[i].block == 0 || amount == 0 ? 0
                                                              : _gas_give_cell(store, params, cell_k(k), e[i].block,
                                                                               e[i].phase, amount, delta, change, user);
        e[i].amount = static_cast<uint16_t>(e[i].amount - moved);
        changed = changed || moved > 0;
        return moved;
    }
    gas_view_t view(int32_t cx, int32_t cy, int32_t cz) {
        if (_gcell_t *c = kept(cx, cy, cz)) {
            return c->view;
        }
        gas_view_t out;
        _gas_cell_read(store, params, cx, cy, cz, &out);
        return out;
    }
    float delta_at(int32_t cx, int32_t cy, int32_t cz) {
        if (_gcell_t *c = kept(cx, cy, cz)) {
            return _gcell_delta(c);
        }
        return _dyn_delta(store, cx, cy, cz);
    }
    // Forgets what the step knows of a kept cell that something else wrote.
    void forget(int32_t cx, int32_t cy, int32_t cz) {
        const int32_t k = which(cx, cy, cz);
        if (k >= 0) {
            near[k].read = 0;
            near[k].dyn_read = 0;
        }
    }

    uint32_t give(int32_t nx, int32_t ny, int32_t nz, uint8_t i, uint32_t amount) {
        amount = std::min<uint32_t>(amount, e[i].amount);
        uint32_t moved;
        if (e[i].block == 0 || amount == 0) {
            moved = 0;
        } else if (_gcell_t *c = kept(nx, ny, nz)) {
            moved = _gas_give_cell(store, params, c, e[i].block, e[i].phase, amount, delta, change, user);
        } else {
            moved = _gas_give(store, params, nx, ny, nz, e[i].block, e[i].phase, amount, delta, change, user);
        }
        e[i].amount = static_cast<uint16_t>(e[i].amount - moved);
        changed = changed || moved > 0;
        return moved;
    }
};

// Suspended (non-gas) matter: falls into an empty cell below, settles as a layer, merges into a neighbour's
// drop of the same matter or decays as dew.
void _gas_suspended(_gas_step_t &s, uint32_t ve) {
    const physics_params_t *params = s.params;
    gas_view_t below;
    bool below_read = false;
    const uint32_t own_hash = _cell_hash(s.x, s.y, s.z);
    for (uint8_t i = 0; i < s.n; ++i) {
        if (s.e[i].phase == CELL_PHASE_GAS || s.e[i].amount == 0) {
            continue;
        }
        if (s.occupied == 0) {
            if (!below_read) {
                below = s.view_k(0);
                below_read = true;
            }
            if (below.loaded && below.free > 0 && s.give_k(0, i, s.e[i].amount) > 0) {
                continue;
            }
        }
        const uint32_t k = std::min<uint32_t>(s.free, s.e[i].amount / ve);
        if (k > 0 &&
            _cell_add_condensed(s.store, params, s.x, s.y, s.z, s.e[i].block, s.e[i].phase, static_cast<uint16_t>(k))) {
            s.forget(s.x, s.y, s.z);
            s.e[i].amount = static_cast<uint16_t>(s.e[i].amount - k * ve);
            s.occupied += k;
            s.free -= k;
            s.changed = true;
        }

        const uint32_t rest = s.e[i].amount;
        bool moved = false;
        if (rest > 0 && rest < ve && s.free > 0) {
            int32_t best = -1;
            uint32_t best_n = 0;
            for (int32_t side = 0; side < 4; ++side) {
                const int32_t nx = _coord_add(s.x, PHYS_SIDES[side][0]), nz = _coord_add(s.z, PHYS_SIDES[side][1]);
                const gas_view_t &view = s.view_k(2 + side);
                if (!view.loaded || view.free == 0) {
                    continue;
                }
                const int32_t at = _entry_find(view.record.entries, view.record.count, s.e[i].block, s.e[i].phase);
                if (at < 0) {
                    continue;
                }
                const uint32_t n = view.record.entries[at].amount;
                if ((n > rest || (n == rest && _cell_hash(nx, s.y, nz) >= own_hash)) && (best < 0 || n > best_n)) {
                    best = side;
                    best_n = n;
                }
            }
            if (best >= 0) {
                moved = s.give_k(2 + best, i, rest) > 0;
            } else {
                // A drop farther along the same layer draws the rest one cell toward it.
                bool found = false;
                int32_t fdx = 0, fdz = 0, fdist = 0;
                for (int32_t dz = -3; dz <= 3; ++dz) {
                    for (int32_t dx = -3; dx <= 3; ++dx) {
                        const int32_t dist = std::abs(dx) + std::abs(dz);
                        if (dist < 2 || dist > 3 || (found && dist >= fdist)) {
                            continue;
                        }
                        const int32_t nx = _coord_add(s.x, dx), nz = _coord_add(s.z, dz);
                        cell_gas_t record;
                        if (!_st_gas_get(s.store, nx, s.y, nz, &record)) {
                            continue;
                        }
                        const int32_t at = _entry_find(record.entries, record.count, s.e[i].block, s.e[i].phase);
                        if (at < 0) {
                            continue;
                        }
                        const uint32_t n = record.entries[at].amount;
                        if (n > rest || (n == rest && _cell_hash(nx, s.y, nz) >= own_hash)) {
                            found = true;
                            fdx = dx;
                            fdz = dz;
                            fdist = dist;
                        }
                    }
                }
                if (found) {
                    const int32_t sx = fdx > 0 ? 1 : -1, sz = fdz > 0 ? 1 : -1;
                    int32_t steps[2][2];
                    int32_t count = 0;
                    if (std::abs(fdx) >= std::abs(fdz)) {
                        steps[count][0] = sx, steps[count++][1] = 0;
                        if (fdz != 0) {
                            steps[count][0] = 0, steps[count++][1] = sz;
                        }
                    } else {
                        steps[count][0] = 0, steps[count++][1] = sz;
                        if (fdx != 0) {
                            steps[count][0] = sx, steps[count++][1] = 0;
                        }
                    }
                    for (int32_t c = 0; c < count; ++c) {
                        const int32_t nx = _coord_add(s.x, steps[c][0]), nz = _coord_add(s.z, steps[c][1]);
                        const gas_view_t view = s.view(nx, s.y, nz);
                        if (view.loaded && view.free > 0) {
                            moved = s.give(nx, s.y, nz, i, rest) > 0;
                            break;
                        }
                    }
                }
            }
        }

        if (!moved && s.e[i].amount > 0 && params->dew_decay > 0.0f) {
            if ((own_hash + g_gas_dew_clock) % 10u == 0) {
                if (_sky_open(s.store, params, s.x, s.y, s.z)) {
                    const uint32_t r = s.e[i].amount;
                    const uint32_t decay = static_cast<uint32_t>(
                        _float_clamp(static_cast<float>(r) * params->dew_decay, 0.0f, static_cast<float>(r)));
                    const uint32_t q = std::min(r, std::max<uint32_t>(1, decay));
                    s.e[i].amount = static_cast<uint16_t>(r - q);
                    s.changed = true;
                    if (params->vent_fn) {
                        params->vent_fn(params->vent_user, s.e[i].block, static_cast<uint16_t>(q), s.x, s.y, s.z);
                    }
                }
            } else {
                s.stay_awake = true;
            }
        }
    }
}

// A cell without free volume pushes its whole record into the neighbour with the lowest gas density.
void _gas_push_out(_gas_step_t &s) {
    for (uint32_t round = 0; round < 6; ++round) {
        int32_t best = -1;
        float best_ratio = 0.0f;
        for (int32_t k = 0; k < 6; ++k) {
            const gas_view_t &view = s.view_k(k);
            if (!view.loaded || view.free == 0) {
                continue;
            }
            const float ratio = static_cast<float>(view.gas_total) / static_cast<float>(view.free);
            if (best < 0 || ratio < best_ratio) {
                best = k;
                best_ratio = ratio;
            }
        }
        if (best < 0) {
            return;
        }
        bool moved = false;
        for (uint8_t i = 0; i < s.n; ++i) {
            if (s.e[i].amount > 0) {
                moved = s.give_k(best, i, s.e[i].amount) > 0 || moved;
            }
        }
        if (!moved || _entries_live(s.e, s.n) == 0) {
            return;
        }
    }
}

// Gas compressed beyond the cell's free volume is pressed into the neighbours of lower pressure.
void _gas_decompress(_gas_step_t &s) {
    if (_gas_sum(s.e, s.n) <= s.free) {
        return;
    }
    int32_t order[6];
    float ratios[6];
    int32_t count = 0;
    for (int32_t k = 0; k < 6; ++k) {
        const gas_view_t &view = s.view_k(k);
        if (!view.loaded || view.free == 0 || (k == 1 && !view.open) || (k == 0 && s.occupied != 0)) {
            continue;
        }
        const float ratio = static_cast<float>(std::max(view.gas_total, view.free)) / static_cast<float>(view.free);
        int32_t at = count++;
        while (at > 0 && ratios[at - 1] > ratio) {
            order[at] = order[at - 1];
            ratios[at] = ratios[at - 1];
            at--;
        }
        order[at] = k;
        ratios[at] = ratio;
    }
    for (int32_t c = 0; c < count; ++c) {
        const uint32_t g = _gas_sum(s.e, s.n);
        if (g <= s.free) {
            return;
        }
        const int32_t k = order[c];
        const gas_view_t &view = s.view_k(k);
        if (!view.loaded || view.free == 0) {
            continue;
        }
        const double own_ratio = static_cast<double>(g) / s.free;
        const double their_ratio = static_cast<double>(std::max(view.gas_total, view.free)) / view.free;
        if (!(own_ratio > their_ratio)) {
            continue;
        }
        const double shared = std::max(1.0, static_cast<double>(g + view.gas_total) / (s.free + view.free));
        const uint64_t t = static_cast<uint64_t>(std::floor(shared * s.free + 0.5));
        if (t >= g) {
            continue;
        }
        const uint64_t m = g - t;
        uint64_t remaining = m;
        for (uint8_t i = 0; i < s.n && remaining > 0; ++i) {
            if (s.e[i].phase != CELL_PHASE_GAS || s.e[i].amount == 0) {
                continue;
            }
            const uint64_t share = std::min<uint64_t>((m * s.e[i].amount + g - 1) / g, remaining);
            remaining -= std::min<uint64_t>(remaining, s.give_k(k, i, static_cast<uint32_t>(share)));
        }
    }
}

// One gas-phase entry rises by buoyancy: into room above, by venting into an unloaded sky, or by trading
// places with denser gas above. Returns whether it moved; blocked tells that the cell above is loaded but
// takes nothing.
bool _gas_rise(_gas_step_t &s, uint8_t i, float density, bool *blocked) {
    const physics_params_t *params = s.params;
    *blocked = false;
    const int32_t uy = _coord_add(s.y, 1);
    const gas_view_t above = s.view_k(1);
    if (!above.loaded) {
        if (params->medium_block != 0 && s.occupied == 0 && s.y >= params->atmosphere_min_y) {
            if (params->vent_fn) {
                params->vent_fn(params->vent_user, s.e[i].block, s.e[i].amount, s.x, s.y, s.z);
            }
            s.e[i].amount = 0;
            s.changed = true;
            return true;
        }
        return false;
    }
    if (!above.open || above.free == 0 || s.free == 0) {
        *blocked = true;
        return false;
    }
    if (above.free > above.gas_total) {
        return s.give_k(1, i, std::min<uint32_t>(above.free - above.gas_total, s.e[i].amount)) > 0;
    }
    // No room above: trade places with the densest gas there that is heavier than this one.
    const float up_ambient = _ambient_t(params, s.x, uy, s.z);
    const float up_delta = s.delta_k(1);
    cell_gas_t up = above.record;
    int32_t pick = -1;
    float pick_density = 0.0f;
    for (uint8_t k = 0; k < up.count; ++k) {
        if (up.entries[k].phase != CELL_PHASE_GAS || up.entries[k].block == s.e[i].block) {
            continue;
        }
        const float d = _warm_density(up.entries[k].block, up_ambient, up_delta);
        if (d > density + 0.01f && (pick < 0 || d > pick_density)) {
            pick = k;
            pick_density = d;
        }
    }
    if (pick < 0) {
        return false;
    }
    const uint16_t heavy = up.entries[pick].block;
    const uint16_t amount = std::min(s.e[i].amount, up.entries[pick].amount);
    if (amount == 0) {
        return false;
    }
    // Both records must take what they receive before either is written, so nothing is lost or made.
    const int32_t up_light = _entry_find(up.entries, up.count, s.e[i].block, CELL_PHASE_GAS);
    const bool up_frees = up.entries[pick].amount == amount;
    if (up_light >= 0
            ? up.entries[up_light].amount + amount > PHYS_GAS_MAX
            : static_cast<uint32_t>(_entries_live(up.entries, up.count) - (up_frees ? 1 : 0)) >= CELL_GAS_ENTRY_MAX) {
        return false;
    }
    const int32_t own_heavy = _entry_find(s.e, s.n, heavy, CELL_PHASE_GAS);
    const bool own_frees = s.e[i].amount == amount;
    if (own_heavy >= 0 ? s.e[own_heavy].amount + amount > PHYS_GAS_MAX
                       : static_cast<uint32_t>(_entries_live(s.e, s.n) - (own_frees ? 1 : 0)) >= CELL_GAS_ENTRY_MAX) {
        return false;
    }
    cell_gas_entry_t next[CELL_GAS_ENTRY_MAX + 1];
    uint8_t count = up.count;
    memcpy(next, up.entries, sizeof(up.entries));
    next[pick].amount = static_cast<uint16_t>(next[pick].amount - amount);
    if (up_light >= 0) {
        next[up_light].amount = static_cast<uint16_t>(next[up_light].amount + amount);
    } else {
        next[count++] = cell_gas_entry_t{s.e[i].block, amount, CELL_PHASE_GAS, 0};
    }
    count = _entries_compact(next, count);
    const bool written = _st_gas_set(s.store, s.x, uy, s.z, next, count);
    s.forget(s.x, uy, s.z);
    if (!written) {
        return false;
    }
    const uint16_t light = s.e[i].block;
    s.e[i].amount = static_cast<uint16_t>(s.e[i].amount - amount);
    if (own_heavy >= 0) {
        s.e[own_heavy].amount = static_cast<uint16_t>(s.e[own_heavy].amount + amount);
    } else {
        s.n = _entries_compact(s.e, s.n);
        s.e[s.n++] = cell_gas_entry_t{heavy, amount, CELL_PHASE_GAS, 0};
    }
    s.changed = true;
    _transfer_wake(s.store, params, s.x, uy, s.z, light, CELL_PHASE_GAS, up_delta);
    _report_gas(s.store, s.x, uy, s.z, up_delta, s.change, s.user);
    return true;
}

// One gas-phase entry sinks: down into room below, or sideways toward a cooler floor when the cell below is
// much warmer.
bool _gas_sink(_gas_step_t &s, uint8_t i, float temperature) {
    const physics_params_t *params = s.params;
    if (s.occupied != 0 || s.free == 0) {
        return false;
    }
    const int32_t by = _coord_add(s.y, -1);
    const gas_view_t below = s.view_k(0);
    if (!below.loaded || below.free == 0) {
        return false;
    }
    const float below_t = _ambient_t(params, s.x, by, s.z) + s.delta_k(0);
    if (below_t > temperature + 10.0f) {
        int32_t best = -1;
        float best_t = 0.0f;
        uint32_t best_room = 0;
        for (int32_t side = 0; side < 4; ++side) {
            const int32_t nx = _coord_add(s.x, PHYS_SIDES[side][0]), nz = _coord_add(s.z, PHYS_SIDES[side][1]);
            const gas_view_t &view = s.view_k(2 + side);
            if (!view.loaded || view.free == 0 || view.gas_total >= view.free) {
                continue;
            }
            const float floor_t = _ambient_t(params, nx, by, nz) + s.delta_at(nx, by, nz);
            if (best < 0 || floor_t < best_t) {
                best = side;
                best_t = floor_t;
                best_room = view.free - view.gas_total;
            }
        }
        if (best >= 0 && best_t <= below_t - 1.0f) {
            return s.give_k(2 + best, i, std::min<uint32_t>(best_room, s.e[i].amount)) > 0;
        }
        return false;
    }
    if (below.free > below.gas_total) {
        return s.give_k(0, i, std::min<uint32_t>(below.free - below.gas_total, s.e[i].amount)) > 0;
    }
    return false;
}

} // namespace

bool _gas_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
               physics_change_fn change, void *user) {
    return _gas_step_known(store, params, x, y, z, nullptr, change, user);
}

bool _gas_step_known(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     const cell_gas_t *known, physics_change_fn change, void *user) {
    _gas_step_t s;
    _gcell_t &own = s.near[6];
    _gcell_locate(store, x, y, z, &own);
    if (!own.chunk) {
        return false;
    }
    // Most cells of a pass hold no gas: look before reading the whole cell.
    cell_gas_t *record = &own.view.record;
    const bool has = known ? known->count != CELL_GAS_NONE : chunk_gas_get(own.chunk, own.index, record);
    if (known && has) {
        *record = *known;
    }
    if (!has || record->count == 0) {
        return false;
    }
    _gcell_read_known(params, &own, true, true);
    const gas_view_t &view = own.view;
    const float delta = _gcell_delta(&own);
    s.store = store;
    s.params = params;
    s.x = x;
    s.y = y;
    s.z = z;
    s.delta = delta;
    s.change = change;
    s.user = user;
    s.n = view.record.count;
    memcpy(s.e, view.record.entries, sizeof(s.e));
    for (uint8_t i = s.n; i < CELL_GAS_ENTRY_MAX; ++i) {
        s.e[i] = cell_gas_entry_t{};
    }
    s.occupied = view.occupied;
    s.free = view.free;
    s.changed = false;
    s.stay_awake = false;
    s.locate_neighbours();

    float ambient_t = 0.0f, ambient_p = 0.0f;
    physics_ambient(params, x, y, z, &ambient_t, &ambient_p);
    const float temperature = ambient_t + delta;
    const uint32_t ve = std::max<uint32_t>(1, params->vapor_expansion);
    const bool has_medium = params->medium_block != 0;
    const float medium_density = has_medium ? _run_density(params->medium_block, CELL_PHASE_GAS) : 0.0f;

    _gas_suspended(s, ve);

    if (s.free == 0) {
        _gas_push_out(s);
    } else {
        _gas_decompress(s);

        // Buoyancy, over the entries as they stand now.
        cell_gas_entry_t snapshot[CELL_GAS_ENTRY_MAX];
        const uint8_t snapshot_count = s.n;
        memcpy(snapshot, s.e, sizeof(s.e));
        for (uint8_t c = 0; c < snapshot_count; ++c) {
            if (snapshot[c].phase != CELL_PHASE_GAS || snapshot[c].amount == 0) {
                continue;
            }
            const int32_t at = _entry_find(s.e, s.n, snapshot[c].block, CELL_PHASE_GAS);
            if (at < 0) {
                continue;
            }
            const uint8_t i = static_cast<uint8_t>(at);
            if (_cell_phase(params, s.e[i].block, CELL_PHASE_GAS, temperature, ambient_p) != CELL_PHASE_GAS) {
                _rewake(store, x, y, z, CELL_TIER_THERMAL, true);
                s.forget(x, y, z);
                continue;
            }
            const float d = _warm_density(s.e[i].block, ambient_t, delta);
            bool blocked = false;
            if (has_medium) {
                if (d < medium_density - 0.01f) {
                    _gas_rise(s, i, d, &blocked);
                } else if (d > medium_density + 0.01f) {
                    _gas_sink(s, i, temperature);
                }
            } else {
                const bool above_loaded = _loaded(store, x, _coord_add(y, 1), z);
                const bool rose = _gas_rise(s, i, d, &blocked);
                if (above_loaded && !rose && s.e[i].amount > 0) {
                    _gas_sink(s, i, temperature);
                }
            }
        }

        // Spreading sideways toward less of the same gas.
        for (uint8_t i = 0; i < s.n && s.free > 0; ++i) {
            if (s.e[i].phase != CELL_PHASE_GAS || s.e[i].amount == 0) {
                continue;
            }
            const uint32_t a = s.e[i].amount;
            int32_t best = -1;
            uint32_t best_n = 0, best_room = 0;
            for (int32_t side = 0; side < 4; ++side) {
                const gas_view_t &nv = s.view_k(2 + side);
                if (!nv.loaded || nv.free == 0) {
                    continue;
                }
                const int32_t at = _entry_find(nv.record.entries, nv.record.count, s.e[i].block, CELL_PHASE_GAS);
                const uint32_t n = at >= 0 ? nv.record.entries[at].amount : 0;
                if (a >= n + 32 && (best < 0 || n < best_n)) {
                    best = side;
                    best_n = n;
                    best_room = nv.free > nv.gas_total ? nv.free - nv.gas_total : 0;
                }
            }
            if (best >= 0 && best_room > 0) {
                const uint32_t amount = std::min<uint32_t>(best_room, (a - best_n) / 2);
                if (amount > 0) {
                    s.give_k(2 + best, i, amount);
                }
            }
        }
    }

    if (!s.changed) {
        return s.stay_awake;
    }
    s.n = _entries_compact(s.e, s.n);
    // Every way the step changes the record leaves it different from the stored one, so a stored record means the
    // chunk counts a change.
    const bool changed_here = _st_gas_set(store, x, y, z, s.e, s.n);
    _report_gas(store, x, y, z, delta, change, user);
    for (int32_t k = 0; k < 6; ++k) {
        _gcell_t *c = s.cell_k(k);
        if (!c->has_gas) {
            continue;
        }
        // As _rewake, from what the step knows of the cell. A neighbour in this cell's chunk that is awake already
        // would only have its record written over with its own values: its chunk has changed in this step anyway
        // (the record above), so only a sleep gathered for it needs cancelling.
        _gcell_dyn(c);
        if (c->chunk == own.chunk && c->has_dyn && (c->dyn.tiers & CELL_TIER_KINETIC) && changed_here) {
            _wake_cancel_sleep(c->chunk, c->index);
            continue;
        }
        _wake(store, c->x, c->y, c->z, c->has_dyn ? c->dyn.temperature_delta : 0.0f,
              c->has_dyn ? c->dyn.second_thermal : 0.0f, CELL_TIER_KINETIC);
    }
    return true;
}
