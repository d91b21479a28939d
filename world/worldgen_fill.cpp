// World generation: the fill of a chunk (per-cell and flat), the cell grid it writes, wetness seeding, the
// column summary and the column and climate queries.
#include "world/worldgen.h"

#include "world/block_edit.h"
#include "world/climate.h"
#include "world/worldgen_feature.h"
#include "world/worldgen_internal.h"

#include "content/blocks.h"
#include "content/climates.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint32_t _LANES = CHUNK_SIZE;
// Lanes over which the fill keeps the bounds of a per-cell variable.
constexpr uint32_t _BLOCK = 8;
constexpr uint64_t _GRID_TABLE_FIRST = 64;

constexpr uint64_t _bit(uint32_t slot) {
    return uint64_t{1} << slot;
}

// ---- the cell grid

uint64_t _desc_hash(const cell_desc_t *desc) {
    uint64_t h = desc->word * 0x9e3779b97f4a7c15ull;
    const uint32_t n = desc->strata_count < CELL_STRATA_MAX ? desc->strata_count : CELL_STRATA_MAX;
    h ^= n;
    for (uint32_t i = 0; i < n; ++i) {
        const cell_stratum_t &s = desc->strata[i];
        h = (h ^ (uint64_t{s.block} | uint64_t{s.top} << 16 | uint64_t{s.phase} << 24)) * 0x100000001b3ull;
    }
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 29);
}

bool _desc_same(const cell_desc_t *a, const cell_desc_t *b) {
    if (a->word != b->word || a->strata_count != b->strata_count) {
        return false;
    }
    const uint32_t n = a->strata_count < CELL_STRATA_MAX ? a->strata_count : CELL_STRATA_MAX;
    for (uint32_t i = 0; i < n; ++i) {
        if (a->strata[i].block != b->strata[i].block || a->strata[i].top != b->strata[i].top ||
            a->strata[i].phase != b->strata[i].phase) {
            return false;
        }
    }
    return true;
}

bool _grid_table_grow(worldgen_grid_t *grid) {
    const uint64_t slots = (uint64_t{grid->table_mask} + 1) * 2;
    uint32_t *table = static_cast<uint32_t *>(mem_calloc(slots, sizeof(uint32_t)));
    if (!table) {
        return false;
    }
    for (uint32_t i = 0; i < grid->count; ++i) {
        uint64_t at = _desc_hash(&grid->palette[i]) & (slots - 1);
        while (table[at] != 0) {
            at = (at + 1) & (slots - 1);
        }
        table[at] = i + 1;
    }
    mem_free(grid->table);
    grid->table = table;
    grid->table_mask = static_cast<uint32_t>(slots - 1);
    return true;
}

} // namespace

bool worldgen_grid_init(worldgen_grid_t *grid, chunk_pos_t pos) {
    std::memset(grid, 0, sizeof(*grid));
    grid->pos = pos;
    grid->index = static_cast<uint16_t *>(mem_calloc(CHUNK_CELL_COUNT, sizeof(uint16_t)));
    grid->palette = static_cast<cell_desc_t *>(mem_calloc(16, sizeof(cell_desc_t)));
    grid->table = static_cast<uint32_t *>(mem_calloc(_GRID_TABLE_FIRST, sizeof(uint32_t)));
    if (!grid->index || !grid->palette || !grid->table) {
        worldgen_grid_free(grid);
        return false;
    }
    grid->capacity = 16;
    grid->table_mask = _GRID_TABLE_FIRST - 1;
    grid->count = 1; // entry 0: the empty descriptor
    grid->table[_desc_hash(&grid->palette[0]) & grid->table_mask] = 1;
    return true;
}

void worldgen_grid_free(worldgen_grid_t *grid) {
    mem_free(grid->index);
    mem_free(grid->palette);
    mem_free(grid->table);
    std::memset(grid, 0, sizeof(*grid));
}

int32_t worldgen_grid_intern(worldgen_grid_t *grid, const cell_desc_t *desc) {
    uint64_t at = _desc_hash(desc) & grid->table_mask;
    while (grid->table[at] != 0) {
        const uint32_t entry = grid->table[at] - 1;
        if (_desc_same(&grid->palette[entry], desc)) {
            return static_cast<int32_t>(entry);
        }
        at = (at + 1) & grid->table_mask;
    }
    if (grid->count >= CHUNK_PALETTE_MAX) {
        return -1;
    }
    if (grid->count == grid->capacity) {
        const uint32_t capacity = grid->capacity * 2 < CHUNK_PALETTE_MAX ? grid->capacity * 2 : CHUNK_PALETTE_MAX;
        cell_desc_t *grown = static_cast<cell_desc_t *>(mem_realloc(grid->palette, capacity * sizeof(cell_desc_t)));
        if (!grown) {
            return -1;
        }
        grid->palette = grown;
        grid->capacity = capacity;
    }
    cell_desc_t &entry = grid->palette[grid->count];
    std::memset(&entry, 0, sizeof(entry));
    entry.word = desc->word;
    entry.strata_count = desc->strata_count < CELL_STRATA_MAX ? desc->strata_count : CELL_STRATA_MAX;
    std::memcpy(entry.strata, desc->strata, entry.strata_count * sizeof(cell_stratum_t));
    grid->table[at] = grid->count + 1;
    const int32_t made = static_cast<int32_t>(grid->count++);
    if (uint64_t{grid->count} * 2 > uint64_t{grid->table_mask} + 1) {
        _grid_table_grow(grid); // a failure only leaves the table fuller
    }
    return made;
}

bool worldgen_grid_set(worldgen_grid_t *grid, uint32_t cell, const cell_desc_t *desc) {
    const int32_t entry = worldgen_grid_intern(grid, desc);
    if (entry < 0) {
        return false;
    }
    grid->index[cell] = static_cast<uint16_t>(entry);
    return true;
}

bool worldgen_grid_to_chunk(const worldgen_grid_t *grid, chunk_t *chunk) {
    const uint16_t first = grid->index[0];
    bool uniform = true;
    for (uint32_t base = 0; base < CHUNK_CELL_COUNT && uniform; base += 64) {
        uint16_t differs = 0;
        for (uint32_t k = 0; k < 64; ++k) {
            differs |= static_cast<uint16_t>(grid->index[base + k] ^ first);
        }
        uniform = differs == 0;
    }
    if (uniform) {
        return chunk_cells_replace(chunk, &grid->palette[first], 1, nullptr);
    }
    return chunk_cells_replace(chunk, grid->palette, grid->count, grid->index);
}

bool worldgen_desc_content(const cell_desc_t *desc, uint16_t empty_block, uint16_t *block, uint8_t *phase) {
    const uint32_t n = desc->strata_count < CELL_STRATA_MAX ? desc->strata_count : CELL_STRATA_MAX;
    for (uint32_t i = n; i-- > 0;) {
        const cell_stratum_t &s = desc->strata[i];
        if (s.block != 0 && !(s.block == empty_block && s.phase == CELL_PHASE_GAS)) {
            *block = s.block;
            *phase = s.phase;
            return true;
        }
    }
    const uint16_t main = cell_word_block(desc->word);
    const uint8_t main_phase = cell_word_phase(desc->word);
    if (main != 0 && !(main == empty_block && main_phase == CELL_PHASE_GAS)) {
        *block = main;
        *phase = main_phase;
        return true;
    }
    return false;
}

bool worldgen_item_spawns_push(worldgen_item_spawns_t *spawns, const worldgen_item_spawn_t *spawn) {
    if (!spawns || !spawn) {
        return false;
    }
    if (spawns->count == spawns->capacity) {
        if (spawns->capacity >= (UINT32_MAX >> 1)) {
            return false;
        }
        const uint32_t capacity = spawns->capacity == 0 ? WORLDGEN_ITEM_SPAWNS_FIRST : spawns->capacity * 2;
        worldgen_item_spawn_t *grown = static_cast<worldgen_item_spawn_t *>(
            mem_realloc(spawns->items, uint64_t{capacity} * sizeof(worldgen_item_spawn_t)));
        if (!grown) {
            return false;
        }
        spawns->items = grown;
        spawns->capacity = capacity;
    }
    spawns->items[spawns->count++] = *spawn;
    return true;
}

void worldgen_item_spawns_free(worldgen_item_spawns_t *spawns) {
    if (!spawns) {
        return;
    }
    mem_free(spawns->items);
    std::memset(spawns, 0, sizeof(*spawns));
}

namespace {

// ---- small helpers

// floor(v / 64) of a world coordinate, as the climate cells and chunk columns count.
constexpr int32_t _cell_of(int32_t v) {
    return v >= 0 ? v / 64 : (v + 1) / 64 - 1;
}

// A coordinate given as f64 as the cell holding it, kept inside the i32 range (a NaN reads 0).
int32_t _cell_coord(double v) {
    if (!(v == v)) {
        return 0;
    }
    const double f = std::floor(v);
    if (f <= -2147483648.0) {
        return INT32_MIN;
    }
    if (f >= 2147483647.0) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(f);
}

// The ground level of a surface height: its ceiling, kept well inside the i32 range (a NaN reads 0).
int32_t _ground_level(double h) {
    if (!(h == h)) {
        return 0;
    }
    const double c = std::ceil(h);
    constexpr double limit = 1073741824.0;
    return static_cast<int32_t>(c < -limit ? -limit : (c > limit ? limit : c));
}

float _f(int32_t v) {
    return static_cast<float>(v);
}

// A coordinate offset from a chunk's first cell, reckoned wide: the lattice's last points lie one cell past the
// chunk's far side, outside the int32_t cells for the world's last chunk column.
float _f(int32_t origin, uint32_t offset) {
    return static_cast<float>(static_cast<int64_t>(origin) + offset);
}

// Words with their phase at an ambient temperature and pressure, remembered for the cells of one chunk.
struct _phase_memo_t {
    cell_word_t in[64];
    float temperature[64];
    float pressure[64];
    cell_word_t out[64];
    uint8_t valid[64];

    // the last question and answer, asked again along runs of one stratum
    cell_word_t last_in = 0, last_out = 0;
    float last_t = 0.0f, last_p = 0.0f;

    // The chunk's range of ambient temperatures and pressures. A block's phase only rises with the temperature
    // and only falls with the pressure (both phase points rise with it), so when the coldest, most pressed cell
    // and the warmest, least pressed one give a word the same phase, every cell of the chunk does.
    bool range_set = false;
    float t_lo = 0.0f, t_hi = 0.0f, p_lo = 0.0f, p_hi = 0.0f;
    static constexpr uint32_t CONSTANT_MAX = 16;
    cell_word_t constant_in[CONSTANT_MAX];
    cell_word_t constant_out[CONSTANT_MAX];
    bool constant[CONSTANT_MAX];
    uint32_t constant_count = 0;

    void range(float t0, float t1, float p0, float p1) {
        // pressures at or below 2 Pa are read in a way that is not monotonic (world/physics_params.h)
        range_set = t0 == t0 && t1 == t1 && p0 == p0 && p1 == p1 && p0 > 2.0f;
        t_lo = t0;
        t_hi = t1;
        p_lo = p0;
        p_hi = p1;
    }

    cell_word_t get(cell_word_t word, float t, float p) {
        if (word == last_in && t == last_t && p == last_p) {
            return last_out;
        }
        if (cell_word_block(word) == 0) {
            return word;
        }
        if (range_set) {
            for (uint32_t i = 0; i < constant_count; ++i) {
                if (constant_in[i] == word) {
                    if (constant[i]) {
                        return constant_out[i];
                    }
                    return lookup(word, t, p);
                }
            }
            if (constant_count < CONSTANT_MAX) {
                const cell_word_t cold = worldgen_word_at_ambient(word, t_lo, p_hi);
                const cell_word_t warm = worldgen_word_at_ambient(word, t_hi, p_lo);
                constant_in[constant_count] = word;
                constant_out[constant_count] = cold;
                constant[constant_count] = cold == warm;
                ++constant_count;
                if (cold == warm) {
                    return cold;
                }
            }
        }
        last_in = word;
        last_t = t;
        last_p = p;
        last_out = lookup(word, t, p);
        return last_out;
    }

    cell_word_t lookup(cell_word_t word, float t, float p) {
        uint32_t tb, pb;
        std::memcpy(&tb, &t, 4);
        std::memcpy(&pb, &p, 4);
        uint64_t h = (word ^ (uint64_t{tb} << 32 | pb)) * 0x9e3779b97f4a7c15ull;
        const uint32_t at = static_cast<uint32_t>(h >> 58);
        if (valid[at] && in[at] == word && temperature[at] == t && pressure[at] == p) {
            return out[at];
        }
        valid[at] = 1;
        in[at] = word;
        temperature[at] = t;
        pressure[at] = p;
        out[at] = worldgen_word_at_ambient(word, t, p);
        return out[at];
    }
};

} // namespace

// ---- climate and ambient

const char *worldgen_climate_id(const worldgen_t *worldgen, int32_t x, int32_t z) {
    if (!worldgen || climate_map_empty(worldgen->climate_map)) {
        return nullptr;
    }
    const uint16_t index = climate_map_select(worldgen->climate_map, _cell_of(x), _cell_of(z));
    reclaim_read_scope_t read; // the id is interned; the definition it comes from is not
    const climate_def_t *def = climates_def_by_id(index);
    return def ? def->id : nullptr;
}

void worldgen_climate_map_set(worldgen_t *worldgen, climate_map_t *map) {
    if (worldgen) {
        worldgen->climate_map = map;
    }
}

void worldgen_ambient_set(worldgen_t *worldgen, const dimension_entry_t *dimension, physics_climate_offset_fn fn,
                          void *user) {
    if (!worldgen) {
        return;
    }
    physics_params_from_dimension(dimension, &worldgen->physics);
    worldgen->physics.climate_offset_fn = fn;
    worldgen->physics.climate_offset_user = user;
}

float worldgen_ambient_at(const worldgen_t *worldgen, double x, double y, double z) {
    if (!worldgen) {
        return 0.0f;
    }
    const int32_t cx = _cell_coord(x), cy = _cell_coord(y), cz = _cell_coord(z);
    physics_params_t params;
    physics_params_at(&worldgen->physics, cx, cz, &params);
    float temperature = 0.0f;
    physics_ambient(&params, cx, cy, cz, &temperature, nullptr);
    return temperature;
}

void worldgen_climate_sample(const worldgen_t *worldgen, double x, double y, double z, double *temperature,
                             double *humidity) {
    if (temperature) {
        *temperature = 0.0;
    }
    if (humidity) {
        *humidity = 0.0;
    }
    if (!worldgen) {
        return;
    }
    const float fx = static_cast<float>(x), fz = static_cast<float>(z);
    if (temperature) {
        const double t = noise_get(worldgen->channels[WORLDGEN_VAR_TEMPERATURE], fx, 0.0f, fz);
        *temperature = t - (y - worldgen->sea_level) * worldgen->temperature_lapse;
    }
    if (humidity) {
        *humidity = noise_get(worldgen->channels[WORLDGEN_VAR_HUMIDITY], fx, 0.0f, fz);
    }
}

// ---- surface and column summary

double worldgen_surface_y(const worldgen_t *worldgen, double x, double z) {
    if (!worldgen) {
        return 0.0;
    }
    worldgen_eval_t record;
    worldgen_surface_record(worldgen, x, z, true, &record);
    return worldgen_surface_height(worldgen, &record);
}

namespace {

// What the column summary takes of a cell: the topmost strata run that is not a gas and not block 0, else
// the main word when it is neither.
bool _summary_content(const cell_desc_t &desc, uint16_t *block, uint8_t *phase) {
    for (uint32_t i = desc.strata_count; i-- > 0;) {
        if (desc.strata[i].block != 0 && desc.strata[i].phase != CELL_PHASE_GAS) {
            *block = desc.strata[i].block;
            *phase = desc.strata[i].phase;
            return true;
        }
    }
    if (cell_word_block(desc.word) != 0 && cell_word_phase(desc.word) != CELL_PHASE_GAS) {
        *block = cell_word_block(desc.word);
        *phase = cell_word_phase(desc.word);
        return true;
    }
    return false;
}

// The cell record of height y derived from a column's surface record and surface height h.
void _summary_cell_record(const worldgen_t *worldgen, const worldgen_eval_t &surface, double h,
                          const physics_params_t *params, int32_t x, int32_t y, int32_t z, worldgen_eval_t *out) {
    *out = surface;
    const double fy = y;
    out->values[WORLDGEN_VAR_MOUNTAINS] = 0.0;
    out->values[WORLDGEN_VAR_CURRENT_Y] = fy;
    out->values[WORLDGEN_VAR_SURFACE] = h;
    out->values[WORLDGEN_VAR_DEPTH] = h - fy;
    out->values[WORLDGEN_VAR_DENSITY] = h - fy;
    out->values[WORLDGEN_VAR_TEMPERATURE] =
        surface.values[WORLDGEN_VAR_TEMPERATURE] - (fy - worldgen->sea_level) * worldgen->temperature_lapse;
    float temperature = 0.0f, pressure = 0.0f;
    physics_ambient(params, x, y, z, &temperature, &pressure);
    out->values[WORLDGEN_VAR_AMBIENT_TEMPERATURE] = temperature;
    out->pressure = pressure;
}

void _column_summary(const worldgen_t *worldgen, const physics_params_t *params, int32_t x, int32_t z,
                     height_column_t *out) {
    std::memset(out, 0, sizeof(*out));
    worldgen_eval_t surface;
    worldgen_surface_record(worldgen, x, z, true, &surface);
    surface.climate = worldgen_climate_id(worldgen, x, z);
    const double h = worldgen_surface_height(worldgen, &surface);
    const int32_t ground = _ground_level(h);
    out->ground_level = ground;
    worldgen_eval_t record;
    cell_desc_t desc;
    _summary_cell_record(worldgen, surface, h, params, x, ground - 1, z, &record);
    if (worldgen_stratum_pick(worldgen, &record, x, ground - 1, z, &desc)) {
        _summary_content(desc, &out->ground_block, &out->ground_phase);
    }
    const double sea = std::floor(worldgen->sea_level);
    if (sea >= ground && sea < 1073741824.0) {
        const int32_t s = static_cast<int32_t>(sea);
        _summary_cell_record(worldgen, surface, h, params, x, s, z, &record);
        if (worldgen_stratum_pick(worldgen, &record, x, s, z, &desc) &&
            _summary_content(desc, &out->top_block, &out->top_phase)) {
            out->top_level = s + 1;
        }
    }
}

void _region_params(const worldgen_t *worldgen, int32_t region_x, int32_t region_z, physics_params_t *out) {
    physics_params_at_region(&worldgen->physics, static_cast<int32_t>(static_cast<uint32_t>(region_x) * 64u),
                             static_cast<int32_t>(static_cast<uint32_t>(region_z) * 64u), CHUNK_SIZE, out);
}

} // namespace

void worldgen_column_summary(const worldgen_t *worldgen, int32_t x, int32_t z, height_column_t *out) {
    if (!out) {
        return;
    }
    if (!worldgen) {
        std::memset(out, 0, sizeof(*out));
        return;
    }
    physics_params_t params;
    _region_params(worldgen, _cell_of(x), _cell_of(z), &params);
    _column_summary(worldgen, &params, x, z, out);
}

void worldgen_surface_sample(const worldgen_t *worldgen, int32_t x, int32_t z, double *height, uint16_t *block,
                             uint8_t *phase) {
    if (height) {
        *height = 0.0;
    }
    if (block) {
        *block = 0;
    }
    if (phase) {
        *phase = 0;
    }
    if (!worldgen || !height || !block || !phase) {
        return;
    }
    height_column_t column;
    worldgen_column_summary(worldgen, x, z, &column);
    if (column.top_block != 0) {
        *height = column.top_level;
        *block = column.top_block;
        *phase = column.top_phase;
    } else {
        *height = column.ground_level;
        *block = column.ground_block;
        *phase = column.ground_phase;
    }
}

void worldgen_height_region_sample(const worldgen_t *worldgen, int32_t region_x, int32_t region_z, uint32_t step,
                                   height_column_t *out) {
    if (!worldgen || !out || step == 0 || step > 64 || 64 % step != 0) {
        return;
    }
    physics_params_t params;
    _region_params(worldgen, region_x, region_z, &params);
    const uint32_t n = 64 / step;
    const int32_t x0 = static_cast<int32_t>(static_cast<uint32_t>(region_x) * 64u);
    const int32_t z0 = static_cast<int32_t>(static_cast<uint32_t>(region_z) * 64u);
    for (uint32_t row = 0; row < n; ++row) {
        for (uint32_t col = 0; col < n; ++col) {
            const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(x0) + col * step + step / 2);
            const int32_t z = static_cast<int32_t>(static_cast<uint32_t>(z0) + row * step + step / 2);
            _column_summary(worldgen, &params, x, z, &out[row * n + col]);
        }
    }
    if (worldgen->features) {
        worldgen_features_canopy_rasterize(worldgen, worldgen->features, worldgen->seed, region_x, region_z, step, out);
    }
}

namespace {

// ---- the fill of one chunk

// A stratum or carver that applies in the chunk's climate, in the order they are tried.
struct _rule_t {
    worldgen_stratum_t *stratum; // strata
    worldgen_carver_t *carver;   // carvers
    cell_word_t single;          // a plain stratum's or a carver fill's only candidate (before its phase)
    bool simple;                 // the single candidate decides: no noise, no filter, no layers
    // A plain stratum of two or more candidates whose first has no filter: a pick whose selection value v has
    // v × weight_sum < first_weight takes the first candidate, however the filters of the others come out
    // (the weights of the candidates that match sum to at most weight_sum, added in the same order).
    bool quick;
    double weight_sum; // every candidate's weight, summed in list order
    double first_weight;
};

// A candidate's weight as the pick reads it.
double _candidate_weight(const worldgen_filter_t &f) {
    return f.weight > 0.0f ? static_cast<double>(f.weight) : 1.0;
}

// A per-cell channel sampled on a lattice: its values at the lattice points of the chunk, x fastest, then z,
// then y, (64 / spacing + 1) points on each axis.
struct _lattice_t {
    uint32_t slot;
    uint32_t spacing;
    bool sampled;
    uint32_t points; // per axis
    std::vector<float> values;
    double weights[WORLDGEN_LATTICE_MAX]; // i / spacing
};

struct _fill_t {
    const worldgen_t *worldgen;
    worldgen_grid_t *grid;
    int32_t x0, y0, z0; // the chunk's first world cell
    const char *climate;
    physics_params_t params;
    bool ambient_varies; // a temperature or pressure gradient: the ambient changes with y

    // what to compute
    bool surface;
    uint64_t column_slots; // noise layers and custom channels sampled at (x, 0, z)
    uint64_t cell_slots;   // per-cell channels
    bool rivers;
    uint32_t varying; // slots whose value changes along a column

    // the river samples of the chunk's columns (x fastest)
    double river_factor[CHUNK_SIZE * CHUNK_SIZE];
    double river_level[CHUNK_SIZE * CHUNK_SIZE];
    uint8_t river_hit[CHUNK_SIZE * CHUNK_SIZE];

    std::vector<_rule_t> strata;
    std::vector<_rule_t> carvers;
    std::vector<_lattice_t> lattices; // lattice_count in use; the rest keep their memory for later chunks
    size_t lattice_count;
    // the column channels at (x, 0, z) of the chunk's columns (x fastest), by slot; sized for the slots in use
    std::vector<float> column_noise[WORLDGEN_VAR_MAX];
    // the selection channel on its lattice, sampled when the chunk's first pick needs it, and the equalised
    // selection values of the column being filled, made when its first pick needs them
    _lattice_t selection_lattice;
    bool selection_sampled;
    bool selection_ready;
    double selection[_LANES];
    // the surface height of each column (x fastest)
    double heights[CHUNK_SIZE * CHUNK_SIZE];
    // The ambient of a level without the climate offset, and the parameters that give a column's offset alone
    // (no temperature, no gradient): a cell's temperature is the level's plus the column's offset, the sum
    // physics_ambient makes in the same order.
    float base_temperature[_LANES];
    float base_pressure[_LANES];
    physics_params_t offset_params;
    // the palette entries of a row of columns (one z), by level, written to the grid a level at a time
    uint16_t row_entries[_LANES][CHUNK_SIZE];
    uint64_t cells_ready; // per-cell channels the column being filled has made
    _phase_memo_t memo;

    // the column being filled
    int32_t lx, lz;
    double uniform[WORLDGEN_VAR_MAX];
    // bounds of each per-cell variable over blocks of _BLOCK lanes and over the whole column
    double block_lo[WORLDGEN_VAR_MAX][_LANES / _BLOCK];
    double block_hi[WORLDGEN_VAR_MAX][_LANES / _BLOCK];
    double column_lo[WORLDGEN_VAR_MAX];
    double column_hi[WORLDGEN_VAR_MAX];
    uint32_t bounds_ready; // slots whose block bounds are made for this column
    uint32_t bounds_nan;   // slots with a NaN in this column: no bounds
    alignas(64) double cells[WORLDGEN_VAR_MAX][_LANES];
    const double *lanes[WORLDGEN_VAR_MAX];
    float temperature[_LANES];
    float pressure[_LANES];
};

// The value of the lane's variable.
inline double _lane_value(const _fill_t &f, uint32_t slot, uint32_t lane) {
    return (f.varying >> slot & 1u) ? f.cells[slot][lane] : f.uniform[slot];
}

void _selection_column(_fill_t *f);
void _cells_ensure(_fill_t *f, uint64_t mask);

// The record of a lane for a pick, its selection value included.
void _lane_record(_fill_t *f, uint32_t lane, worldgen_eval_t *out) {
    _cells_ensure(f, f->cell_slots);
    for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
        out->values[slot] = _lane_value(*f, slot, lane);
    }
    out->climate = f->climate;
    out->pressure = f->pressure[lane];
    if (!f->selection_ready) {
        _selection_column(f);
    }
    out->selection = f->selection[lane];
    out->selection_given = 1;
}

bool _list_simple(const worldgen_t *worldgen, worldgen_candidates_t *list, cell_word_t *word) {
    worldgen_candidates_ready(worldgen, list);
    if (!list->words || list->count <= 0) {
        *word = 0;
        return true;
    }
    *word = list->words[0];
    return list->count == 1;
}

void _plan(_fill_t *f) {
    const worldgen_t *w = f->worldgen;
    const uint64_t uses = w->uses;
    f->surface = (uses & (_bit(WORLDGEN_VAR_SURFACE) | _bit(WORLDGEN_VAR_DEPTH) | _bit(WORLDGEN_VAR_DENSITY))) != 0;
    uint64_t column =
        uses & (_bit(WORLDGEN_VAR_CONTINENTALNESS) | _bit(WORLDGEN_VAR_BASE) | _bit(WORLDGEN_VAR_EROSION) |
                _bit(WORLDGEN_VAR_TEMPERATURE) | _bit(WORLDGEN_VAR_HUMIDITY) | _bit(WORLDGEN_VAR_MOUNTAINS));
    uint64_t cell = uses & (_bit(WORLDGEN_VAR_TUNNELS) | _bit(WORLDGEN_VAR_TUNNELS2) | _bit(WORLDGEN_VAR_CAVERNS));
    if (f->surface) {
        column |= _bit(WORLDGEN_VAR_CONTINENTALNESS) | _bit(WORLDGEN_VAR_BASE);
        if ((uses & _bit(WORLDGEN_VAR_DENSITY)) && w->cave_amplitude != 0.0) {
            cell |= _bit(WORLDGEN_VAR_TUNNELS);
        }
    }
    for (uint32_t slot = WORLDGEN_VAR_BUILTIN_COUNT; slot < WORLDGEN_VAR_MAX; ++slot) {
        if (uses >> slot & 1u) {
            (w->per_column_mask >> slot & 1u ? column : cell) |= _bit(slot);
        }
    }
    f->column_slots = column;
    f->cell_slots = cell;
    f->rivers = w->rivers && (uses & (_bit(WORLDGEN_VAR_RIVER) | _bit(WORLDGEN_VAR_RIVER_LEVEL)));
    f->ambient_varies = f->params.temperature_gradient != 0.0f || f->params.pressure_gradient != 0.0f;

    uint32_t varying = static_cast<uint32_t>(_bit(WORLDGEN_VAR_CURRENT_Y) | cell);
    if (f->surface) {
        varying |= static_cast<uint32_t>(_bit(WORLDGEN_VAR_DEPTH) | _bit(WORLDGEN_VAR_DENSITY));
    }
    if (w->temperature_lapse != 0.0) {
        varying |= static_cast<uint32_t>(_bit(WORLDGEN_VAR_TEMPERATURE));
    }
    if (f->ambient_varies) {
        varying |= static_cast<uint32_t>(_bit(WORLDGEN_VAR_AMBIENT_TEMPERATURE));
    }
    f->varying = varying;
    for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
        f->lanes[slot] = (varying >> slot & 1u) ? f->cells[slot] : &f->uniform[slot];
    }

    // The strata and carvers that apply in this chunk column's climate, in order.
    worldgen_stratum_t *lists[] = {w->solids, w->fluids, w->gases};
    const uint64_t counts[] = {w->solid_count, w->fluid_count, w->gas_count};
    for (int l = 0; l < 3; ++l) {
        for (uint64_t i = 0; i < counts[l]; ++i) {
            worldgen_stratum_t *s = &lists[l][i];
            if (s->climate_count > 0 && !worldgen_climate_listed(s->climates, s->climate_count, f->climate)) {
                continue;
            }
            _rule_t rule{s, nullptr, 0, false, false, 0.0, 0.0};
            rule.simple = _list_simple(w, &s->candidates, &rule.single) && s->layer_count == 0;
            const worldgen_candidates_t &list = s->candidates;
            if (!rule.simple && s->layer_count == 0 && list.count >= 2 && list.filters &&
                (!list.filtered || !list.filters[0].present)) {
                rule.quick = true;
                for (int32_t k = 0; k < list.count; ++k) {
                    rule.weight_sum += _candidate_weight(list.filters[k]);
                }
                rule.first_weight = _candidate_weight(list.filters[0]);
            }
            for (int32_t k = 0; k < s->layer_count; ++k) {
                worldgen_candidates_ready(w, &s->layers[k].candidates);
            }
            f->strata.push_back(rule);
        }
    }
    for (uint64_t i = 0; i < w->carver_count; ++i) {
        worldgen_carver_t *c = &w->carvers[i];
        if (c->climate_count > 0 && !worldgen_climate_listed(c->climates, c->climate_count, f->climate)) {
            continue;
        }
        _rule_t rule{nullptr, c, 0, false, false, 0.0, 0.0};
        rule.simple = _list_simple(w, &c->fill, &rule.single);
        f->carvers.push_back(rule);
    }
}

// Samples the column channels at (x, 0, z) over the chunk's columns, a row of x at a time.
void _columns_sample(_fill_t *f) {
    const worldgen_t *w = f->worldgen;
    float xs[CHUNK_SIZE], ys[CHUNK_SIZE], zs[CHUNK_SIZE];
    for (uint32_t i = 0; i < CHUNK_SIZE; ++i) {
        xs[i] = _f(f->x0 + static_cast<int32_t>(i));
        ys[i] = 0.0f;
    }
    for (uint64_t slots = f->column_slots; slots != 0; slots &= slots - 1) {
        const uint32_t slot = static_cast<uint32_t>(__builtin_ctzll(slots));
        std::vector<float> &out = f->column_noise[slot];
        out.resize(CHUNK_SIZE * CHUNK_SIZE);
        for (uint32_t k = 0; k < CHUNK_SIZE; ++k) {
            const float z = _f(f->z0 + static_cast<int32_t>(k));
            for (uint32_t i = 0; i < CHUNK_SIZE; ++i) {
                zs[i] = z;
            }
            noise_get_many(w->channels[slot], xs, ys, zs, CHUNK_SIZE, &out[k * CHUNK_SIZE]);
        }
    }
}

// Samples the channel at the lattice points of the spacing over the chunk, one batch per row along x. The
// lattice's arrays are reused.
void _lattice_sample(const _fill_t *f, const noise_t *channel, uint32_t spacing, _lattice_t *l) {
    l->spacing = spacing;
    l->points = CHUNK_SIZE / spacing + 1;
    for (uint32_t i = 0; i < spacing; ++i) {
        l->weights[i] = static_cast<double>(i) / spacing;
    }
    l->values.resize(size_t{l->points} * l->points * l->points);
    float xs[CHUNK_SIZE / 2 + 1], ys[CHUNK_SIZE / 2 + 1], zs[CHUNK_SIZE / 2 + 1];
    for (uint32_t i = 0; i < l->points; ++i) {
        xs[i] = _f(f->x0, i * spacing);
    }
    size_t at = 0;
    for (uint32_t j = 0; j < l->points; ++j) {
        const float y = _f(f->y0, j * spacing);
        for (uint32_t k = 0; k < l->points; ++k) {
            const float z = _f(f->z0, k * spacing);
            for (uint32_t i = 0; i < l->points; ++i) {
                ys[i] = y;
                zs[i] = z;
            }
            noise_get_many(channel, xs, ys, zs, l->points, &l->values[at]);
            at += l->points;
        }
    }
}

void _lattice_ready(const _fill_t *f, _lattice_t *l) {
    if (!l->sampled) {
        _lattice_sample(f, f->worldgen->channels[l->slot], l->spacing, l);
        l->sampled = true;
    }
}

// Lists the lattice channels of the chunk, to be sampled at their lattice points when first needed.
void _lattices_sample(_fill_t *f) {
    const worldgen_t *w = f->worldgen;
    for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
        const uint32_t spacing = w->lattice[slot];
        if (!(f->cell_slots >> slot & 1u) || spacing < 2 || !w->channels[slot]) {
            continue;
        }
        if (f->lattice_count == f->lattices.size()) {
            f->lattices.emplace_back();
        }
        _lattice_t &l = f->lattices[f->lattice_count++];
        l.slot = slot;
        l.spacing = spacing;
        l.sampled = false; // sampled when a column or the chunk's bounds first need it
    }
}

// The per-cell channel of a column interpolated from its lattice: bilinear between the four lattice columns
// around it at every lattice level, then linear between levels.
void _lattice_column(const _lattice_t &l, int32_t lx, int32_t lz, double *out) {
    const uint32_t s = l.spacing, p = l.points;
    const uint32_t i = static_cast<uint32_t>(lx) / s, k = static_cast<uint32_t>(lz) / s;
    const double fx = l.weights[static_cast<uint32_t>(lx) % s];
    const double fz = l.weights[static_cast<uint32_t>(lz) % s];
    double level[CHUNK_SIZE / 2 + 1];
    for (uint32_t j = 0; j < p; ++j) {
        const float *row0 = &l.values[(size_t{j} * p + k) * p + i];
        const float *row1 = row0 + p;
        const double a = row0[0] + (row0[1] - static_cast<double>(row0[0])) * fx;
        const double b = row1[0] + (row1[1] - static_cast<double>(row1[0])) * fx;
        level[j] = a + (b - a) * fz;
    }
    for (uint32_t j = 0; j + 1 < p; ++j) {
        const double base = level[j], step = level[j + 1] - level[j];
        double *row = out + j * s;
        for (uint32_t y = 0; y < s; ++y) {
            row[y] = base + step * l.weights[y];
        }
    }
}

// The surface record of a column: sea level, the column channels and the river sample (the derived variables 0).
void _surface_values(const _fill_t *f, uint32_t column, worldgen_eval_t *surface) {
    for (double &v : surface->values) {
        v = 0.0;
    }
    surface->values[WORLDGEN_VAR_SEA_LEVEL] = f->worldgen->sea_level;
    for (uint64_t slots = f->column_slots; slots != 0; slots &= slots - 1) {
        const uint32_t slot = static_cast<uint32_t>(__builtin_ctzll(slots));
        surface->values[slot] = f->column_noise[slot][column];
    }
    if (f->rivers && f->river_hit[column]) {
        surface->values[WORLDGEN_VAR_RIVER] = f->river_factor[column];
        surface->values[WORLDGEN_VAR_RIVER_LEVEL] = f->river_level[column];
    }
}

// The per-cell channel of the column being filled: interpolated from its lattice, or one batch of its cells.
void _cell_channel(_fill_t *f, uint32_t slot) {
    double *out = f->cells[slot];
    for (size_t i = 0; i < f->lattice_count; ++i) {
        if (f->lattices[i].slot == slot) {
            _lattice_ready(f, &f->lattices[i]);
            _lattice_column(f->lattices[i], f->lx, f->lz, out);
            return;
        }
    }
    float xs[_LANES], ys[_LANES], zs[_LANES], values[_LANES];
    for (uint32_t k = 0; k < _LANES; ++k) {
        xs[k] = _f(f->x0 + f->lx);
        ys[k] = _f(f->y0 + static_cast<int32_t>(k));
        zs[k] = _f(f->z0 + f->lz);
    }
    noise_get_many(f->worldgen->channels[slot], xs, ys, zs, _LANES, values);
    for (uint32_t k = 0; k < _LANES; ++k) {
        out[k] = values[k];
    }
}

// Makes the per-cell channels of the mask that the column has not computed yet: a column computes only those
// that a condition or a pick asks for.
void _cells_ensure(_fill_t *f, uint64_t mask) {
    for (uint64_t slots = mask & f->cell_slots & ~f->cells_ready; slots != 0; slots &= slots - 1) {
        _cell_channel(f, static_cast<uint32_t>(__builtin_ctzll(slots)));
    }
    f->cells_ready |= mask & f->cell_slots;
}

// The column's variables: noise layers at y 0, river, surface (computed before, in heights), the height, depth,
// density, lapsed temperature and ambient of every cell. Per-cell channels are made when first asked for.
void _column_values(_fill_t *f, int32_t lx, int32_t lz) {
    const worldgen_t *w = f->worldgen;
    const int32_t x = f->x0 + lx, z = f->z0 + lz;
    f->lx = lx;
    f->lz = lz;
    f->cells_ready = 0;
    const uint32_t column = static_cast<uint32_t>(lx) + 64u * static_cast<uint32_t>(lz);
    worldgen_eval_t surface;
    _surface_values(f, column, &surface);
    const double h = f->surface ? f->heights[column] : 0.0;
    std::memcpy(f->uniform, surface.values, sizeof(f->uniform));
    f->uniform[WORLDGEN_VAR_MOUNTAINS] = 0.0; // a surface-shaping input only
    f->uniform[WORLDGEN_VAR_SURFACE] = f->surface ? h : 0.0;

    double *y = f->cells[WORLDGEN_VAR_CURRENT_Y];
    double *depth = f->cells[WORLDGEN_VAR_DEPTH];
    double *density = f->cells[WORLDGEN_VAR_DENSITY];
    const double amplitude = w->cave_amplitude;
    for (uint32_t k = 0; k < _LANES; ++k) {
        y[k] = f->y0 + static_cast<int32_t>(k);
    }
    if (f->surface) {
        // the density reads the tunnels channel when it is a per-cell channel of the fill
        const double *tunnels = nullptr;
        if (f->cell_slots >> WORLDGEN_VAR_TUNNELS & 1u) {
            _cells_ensure(f, _bit(WORLDGEN_VAR_TUNNELS));
            tunnels = f->cells[WORLDGEN_VAR_TUNNELS];
        }
        for (uint32_t k = 0; k < _LANES; ++k) {
            depth[k] = h - y[k];
            density[k] = depth[k] + (tunnels ? tunnels[k] : 0.0) * amplitude;
        }
    }
    if (f->varying >> WORLDGEN_VAR_TEMPERATURE & 1u) {
        const double t = f->uniform[WORLDGEN_VAR_TEMPERATURE], sea = w->sea_level, lapse = w->temperature_lapse;
        double *temperature = f->cells[WORLDGEN_VAR_TEMPERATURE];
        for (uint32_t k = 0; k < _LANES; ++k) {
            temperature[k] = t - (y[k] - sea) * lapse;
        }
    }
    if (f->ambient_varies) {
        // the lane's temperature with the column's climate offset added last, as physics_ambient adds it
        float offset = 0.0f;
        physics_ambient(&f->offset_params, x, f->y0, z, &offset, nullptr);
        double *ambient = f->cells[WORLDGEN_VAR_AMBIENT_TEMPERATURE];
        for (uint32_t k = 0; k < _LANES; ++k) {
            f->temperature[k] = f->base_temperature[k] + offset;
            f->pressure[k] = f->base_pressure[k];
            ambient[k] = f->temperature[k];
        }
    } else {
        float t = 0.0f, p = 0.0f;
        physics_ambient(&f->params, x, f->y0, z, &t, &p);
        for (uint32_t k = 0; k < _LANES; ++k) {
            f->temperature[k] = t;
            f->pressure[k] = p;
        }
        f->uniform[WORLDGEN_VAR_AMBIENT_TEMPERATURE] = t;
    }
    f->bounds_ready = 0;
    f->bounds_nan = 0;
    f->selection_ready = false;
}

// A running range of values; any NaN spoils it (no bounds can be told then).
struct _range_t {
    double lo = INFINITY, hi = -INFINITY;
    bool nan = false;
    void add(double v) {
        if (v != v) {
            nan = true;
            return;
        }
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
};

// The surface heights of the chunk's columns, and the conditions that no column of the chunk can change: a
// stratum or carver whose condition is false in every cell is dropped, and after one that holds in every cell
// the later ones are. The bounds are those of every variable over the chunk, as the columns will compute them
// (each derived variable is monotonic in its inputs, rounding included); an interpolated lattice channel stays
// within its lattice values up to rounding, so those ranges are widened a little.
void _chunk_prepare(_fill_t *f) {
    const worldgen_t *w = f->worldgen;
    _range_t uniform[WORLDGEN_VAR_MAX];
    _range_t height, ambient_lo, ambient_hi;
    for (uint32_t column = 0; column < CHUNK_SIZE * CHUNK_SIZE; ++column) {
        worldgen_eval_t surface;
        _surface_values(f, column, &surface);
        const double h = f->surface ? worldgen_surface_height(w, &surface) : 0.0;
        f->heights[column] = h;
        height.add(h);
        for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
            uniform[slot].add(surface.values[slot]);
        }
        const int32_t x = f->x0 + static_cast<int32_t>(column % CHUNK_SIZE);
        const int32_t z = f->z0 + static_cast<int32_t>(column / CHUNK_SIZE);
        float t0 = 0.0f, t1 = 0.0f;
        physics_ambient(&f->params, x, f->y0, z, &t0, nullptr);
        physics_ambient(&f->params, x, f->y0 + (f->ambient_varies ? CHUNK_SIZE - 1 : 0), z, &t1, nullptr);
        ambient_lo.add(t0);
        ambient_hi.add(t1);
    }
    if (f->strata.empty() && f->carvers.empty()) {
        return;
    }
    double lo[WORLDGEN_VAR_MAX], hi[WORLDGEN_VAR_MAX];
    const auto set = [&lo, &hi](uint32_t slot, const _range_t &r) {
        lo[slot] = r.nan ? NAN : r.lo;
        hi[slot] = r.nan ? NAN : r.hi;
    };
    for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
        set(slot, uniform[slot]);
    }
    lo[WORLDGEN_VAR_MOUNTAINS] = hi[WORLDGEN_VAR_MOUNTAINS] = 0.0;
    const double y_lo = f->y0, y_hi = f->y0 + static_cast<int32_t>(CHUNK_SIZE - 1);
    lo[WORLDGEN_VAR_CURRENT_Y] = y_lo;
    hi[WORLDGEN_VAR_CURRENT_Y] = y_hi;
    set(WORLDGEN_VAR_SURFACE, height);
    // per-cell channels: noise lies in [−1, 1]; once the rules that remain are known, the lattice channels they
    // read are sampled and narrowed to their lattice values, widened by rounding
    for (uint64_t slots = f->cell_slots; slots != 0; slots &= slots - 1) {
        const uint32_t slot = static_cast<uint32_t>(__builtin_ctzll(slots));
        lo[slot] = -1.0;
        hi[slot] = 1.0;
    }
    if (f->surface) {
        _range_t depth;
        depth.add(height.lo - y_hi);
        depth.add(height.hi - y_lo);
        depth.nan = height.nan;
        set(WORLDGEN_VAR_DEPTH, depth);
        _range_t density = depth;
        if (f->cell_slots >> WORLDGEN_VAR_TUNNELS & 1u) {
            const double a = w->cave_amplitude;
            const double p0 = lo[WORLDGEN_VAR_TUNNELS] * a, p1 = hi[WORLDGEN_VAR_TUNNELS] * a;
            density = _range_t{};
            density.add(depth.lo + (p0 < p1 ? p0 : p1));
            density.add(depth.hi + (p0 < p1 ? p1 : p0));
            density.nan = depth.nan || p0 != p0 || p1 != p1;
        }
        set(WORLDGEN_VAR_DENSITY, density);
    } else {
        lo[WORLDGEN_VAR_DEPTH] = hi[WORLDGEN_VAR_DEPTH] = 0.0;
        lo[WORLDGEN_VAR_DENSITY] = hi[WORLDGEN_VAR_DENSITY] = 0.0;
    }
    if (f->varying >> WORLDGEN_VAR_TEMPERATURE & 1u) {
        const _range_t &t = uniform[WORLDGEN_VAR_TEMPERATURE];
        const double sea = w->sea_level, lapse = w->temperature_lapse;
        _range_t lapsed;
        for (const double tv : {t.lo, t.hi}) {
            for (const double yv : {y_lo, y_hi}) {
                lapsed.add(tv - (yv - sea) * lapse);
            }
        }
        lapsed.nan = lapsed.nan || t.nan;
        set(WORLDGEN_VAR_TEMPERATURE, lapsed);
    }
    _range_t ambient = ambient_lo;
    ambient.add(ambient_hi.lo);
    ambient.add(ambient_hi.hi);
    ambient.nan = ambient.nan || ambient_hi.nan;
    set(WORLDGEN_VAR_AMBIENT_TEMPERATURE, ambient);
    _range_t pressure;
    for (const float v : f->base_pressure) {
        pressure.add(v);
    }
    if (!ambient.nan && !pressure.nan) {
        f->memo.range(static_cast<float>(ambient.lo), static_cast<float>(ambient.hi), static_cast<float>(pressure.lo),
                      static_cast<float>(pressure.hi));
    }

    const auto prune = [&lo, &hi](std::vector<_rule_t> &rules, bool strata) {
        size_t kept = 0;
        for (size_t r = 0; r < rules.size(); ++r) {
            const worldgen_expr_t *condition = strata ? rules[r].stratum->condition : rules[r].carver->condition;
            double b_lo = 0.0, b_hi = 0.0;
            if (!worldgen_expr_bounds(condition, lo, hi, &b_lo, &b_hi)) {
                rules[kept++] = rules[r];
                continue;
            }
            if (b_lo == 0.0 && b_hi == 0.0) {
                continue; // false in every cell of the chunk
            }
            rules[kept++] = rules[r];
            if (b_lo > 0.0 || b_hi < 0.0) {
                break; // true in every cell: no later rule is ever reached
            }
        }
        rules.resize(kept);
    };
    const auto reads = [](const std::vector<_rule_t> &rules, bool strata) {
        uint64_t uses = 0;
        for (const _rule_t &rule : rules) {
            uses |= (strata ? rule.stratum->condition : rule.carver->condition)->uses;
        }
        return uses;
    };
    prune(f->strata, true);
    prune(f->carvers, false);
    uint64_t narrowed = 0;
    const uint64_t read = (reads(f->strata, true) | reads(f->carvers, false)) & f->cell_slots;
    for (size_t i = 0; i < f->lattice_count; ++i) {
        _lattice_t &l = f->lattices[i];
        if (!(read >> l.slot & 1u)) {
            continue;
        }
        _lattice_ready(f, &l);
        _range_t r;
        for (const float v : l.values) {
            r.add(v);
        }
        const double pad = 1e-9 * (1.0 + std::fabs(r.lo) + std::fabs(r.hi));
        r.lo -= pad;
        r.hi += pad;
        set(l.slot, r);
        narrowed |= _bit(l.slot);
    }
    if (narrowed != 0) {
        prune(f->strata, true);
        prune(f->carvers, false);
    }
}

// The equalised selection values of the column being filled: from the selection lattice (sampled over the
// chunk the first time), or one batch of the column's cells.
void _selection_column(_fill_t *f) {
    const worldgen_t *w = f->worldgen;
    f->selection_ready = true;
    double raw[_LANES];
    if (!w->selection_noise) {
        for (uint32_t k = 0; k < _LANES; ++k) {
            raw[k] = 0.0;
        }
    } else if (w->selection_lattice >= 2) {
        if (!f->selection_sampled) {
            _lattice_sample(f, w->selection_noise, w->selection_lattice, &f->selection_lattice);
            f->selection_sampled = true;
        }
        _lattice_column(f->selection_lattice, f->lx, f->lz, raw);
    } else {
        float xs[_LANES], ys[_LANES], zs[_LANES], values[_LANES];
        for (uint32_t k = 0; k < _LANES; ++k) {
            xs[k] = _f(f->x0 + f->lx);
            ys[k] = _f(f->y0 + static_cast<int32_t>(k));
            zs[k] = _f(f->z0 + f->lz);
        }
        noise_get_many(w->selection_noise, xs, ys, zs, _LANES, values);
        for (uint32_t k = 0; k < _LANES; ++k) {
            raw[k] = values[k];
        }
    }
    for (uint32_t k = 0; k < _LANES; ++k) {
        f->selection[k] = worldgen_selection_equalise(w, raw[k]);
    }
}

// The block bounds of a per-cell variable, made the first time a column asks for them. The height, the depth, a
// lapsed temperature and the ambient temperature change monotonically along the column (every step of their
// arithmetic is monotonic in y, rounding included), so the ends of a block bound it.
void _block_bounds(_fill_t *f, uint32_t slot) {
    f->bounds_ready |= 1u << slot;
    const double *v = f->cells[slot];
    const bool monotonic = slot == WORLDGEN_VAR_CURRENT_Y || slot == WORLDGEN_VAR_DEPTH ||
                           slot == WORLDGEN_VAR_TEMPERATURE || slot == WORLDGEN_VAR_AMBIENT_TEMPERATURE;
    uint8_t nan = 0;
    double all_lo = v[0], all_hi = v[0];
    for (uint32_t b = 0; b < _LANES / _BLOCK; ++b) {
        const double *block = v + b * _BLOCK;
        double lo, hi;
        if (monotonic) {
            const double first = block[0], last = block[_BLOCK - 1];
            lo = first < last ? first : last;
            hi = first < last ? last : first;
            nan = static_cast<uint8_t>(nan | (first != first) | (last != last));
        } else {
            lo = block[0];
            hi = block[0];
            for (uint32_t k = 0; k < _BLOCK; ++k) {
                lo = block[k] < lo ? block[k] : lo;
                hi = block[k] > hi ? block[k] : hi;
                nan = static_cast<uint8_t>(nan | (block[k] != block[k]));
            }
        }
        f->block_lo[slot][b] = lo;
        f->block_hi[slot][b] = hi;
        all_lo = lo < all_lo ? lo : all_lo;
        all_hi = hi > all_hi ? hi : all_hi;
    }
    f->column_lo[slot] = all_lo;
    f->column_hi[slot] = all_hi;
    f->bounds_nan |= nan ? 1u << slot : 0u;
}

// Bounds of the condition over the lanes [lo, hi); false when they cannot be told.
bool _condition_bounds(_fill_t *f, const worldgen_expr_t *condition, uint32_t lo, uint32_t hi, double *out_lo,
                       double *out_hi) {
    double box_lo[WORLDGEN_VAR_MAX], box_hi[WORLDGEN_VAR_MAX]; // only the slots the condition reads are set
    const uint32_t first = lo / _BLOCK, last = (hi - 1) / _BLOCK;
    for (uint64_t uses = condition->uses; uses != 0; uses &= uses - 1) {
        const uint32_t slot = static_cast<uint32_t>(__builtin_ctzll(uses));
        if (!(f->varying >> slot & 1u)) {
            box_lo[slot] = box_hi[slot] = f->uniform[slot];
        } else {
            if (!(f->bounds_ready >> slot & 1u)) {
                _block_bounds(f, slot);
            }
            if (f->bounds_nan >> slot & 1u) {
                return false;
            }
            if (first == 0 && last == _LANES / _BLOCK - 1) {
                box_lo[slot] = f->column_lo[slot];
                box_hi[slot] = f->column_hi[slot];
                continue;
            }
            double l = f->block_lo[slot][first], h = f->block_hi[slot][first];
            for (uint32_t b = first + 1; b <= last; ++b) {
                l = f->block_lo[slot][b] < l ? f->block_lo[slot][b] : l;
                h = f->block_hi[slot][b] > h ? f->block_hi[slot][b] : h;
            }
            box_lo[slot] = l;
            box_hi[slot] = h;
        }
    }
    return worldgen_expr_bounds(condition, box_lo, box_hi, out_lo, out_hi);
}

// Evaluates the rules' conditions over the lanes and gives each lane in [lo, hi) that passes the test the
// index of the first rule whose condition holds (-1: none). Lanes that fail the test keep -1.
template <typename Test>
void _rules_decide(_fill_t *f, const std::vector<_rule_t> &rules, bool strata, int32_t *decided, Test test) {
    uint32_t lo = _LANES, hi = 0;
    for (uint32_t k = 0; k < _LANES; ++k) {
        decided[k] = -1;
        if (test(k)) {
            lo = k < lo ? k : lo;
            hi = k + 1;
        }
    }
    // pending[k]: the lane takes part and no rule has decided it yet
    uint8_t pending[_LANES];
    for (uint32_t k = 0; k < _LANES; ++k) {
        pending[k] = (k >= lo && k < hi && test(k)) ? 1 : 0;
    }
    double result[_LANES];
    const double *lanes[WORLDGEN_VAR_MAX];
    for (size_t r = 0; r < rules.size() && lo < hi; ++r) {
        const worldgen_expr_t *condition = strata ? rules[r].stratum->condition : rules[r].carver->condition;
        const int32_t index = static_cast<int32_t>(r);
        _cells_ensure(f, condition->uses);
        double bound_lo = 0.0, bound_hi = 0.0;
        // (a few lanes are evaluated sooner than bounded)
        if (hi - lo > _BLOCK && _condition_bounds(f, condition, lo, hi, &bound_lo, &bound_hi)) {
            if (bound_lo == 0.0 && bound_hi == 0.0) {
                continue; // false in every lane
            }
            if (bound_lo > 0.0 || bound_hi < 0.0) {
                for (uint32_t k = lo; k < hi; ++k) { // true in every lane
                    decided[k] = pending[k] ? index : decided[k];
                    pending[k] = 0;
                }
                break;
            }
        }
        for (uint32_t slot = 0; slot < WORLDGEN_VAR_MAX; ++slot) {
            lanes[slot] = (f->varying >> slot & 1u) ? f->lanes[slot] + lo : f->lanes[slot];
        }
        worldgen_expr_eval_lanes(condition, lanes, f->varying, hi - lo, result);
        for (uint32_t k = lo; k < hi; ++k) {
            const uint8_t pass = pending[k] & (result[k - lo] != 0.0 ? 1 : 0);
            decided[k] = pass ? index : decided[k];
            pending[k] = static_cast<uint8_t>(pending[k] & (pass ^ 1));
        }
        while (lo < hi && !pending[lo]) {
            ++lo;
        }
        while (hi > lo && !pending[hi - 1]) {
            --hi;
        }
    }
}

// Fills one column of the grid.
void _fill_column(_fill_t *f, int32_t lx, int32_t lz) {
    const worldgen_t *w = f->worldgen;
    _column_values(f, lx, lz);
    const int32_t x = f->x0 + lx, z = f->z0 + lz;

    int32_t stratum[_LANES];
    _rules_decide(f, f->strata, true, stratum, [](uint32_t) { return true; });

    // the content each stratum gives its cells
    cell_desc_t content[_LANES];
    bool has[_LANES];
    for (uint32_t k = 0; k < _LANES; ++k) {
        has[k] = false;
        if (stratum[k] < 0) {
            continue;
        }
        const _rule_t &rule = f->strata[static_cast<size_t>(stratum[k])];
        const int32_t y = f->y0 + static_cast<int32_t>(k);
        if (rule.simple) {
            if (rule.single != 0) {
                content[k].word = f->memo.get(rule.single, f->temperature[k], f->pressure[k]);
                content[k].strata_count = 0;
                has[k] = true;
            }
            continue;
        }
        if (rule.stratum->layer_count > 0) {
            worldgen_eval_t record;
            _lane_record(f, k, &record);
            has[k] = worldgen_stratum_content(w, rule.stratum, &record, x, y, z, &content[k]);
            continue;
        }
        // A plain stratum with a choice: the pick, then the phase at the cell's ambient as the stratum pick
        // gives it (worldgen_stratum_content), through the chunk's memo.
        if (!f->selection_ready) {
            _selection_column(f);
        }
        cell_word_t word;
        if (rule.quick && f->selection[k] * rule.weight_sum < rule.first_weight) {
            word = rule.stratum->candidates.words[0]; // the pick's first candidate, whatever the filters say
        } else {
            worldgen_eval_t record;
            _lane_record(f, k, &record);
            word = worldgen_candidates_pick(w, &rule.stratum->candidates, &record, x, y, z);
        }
        content[k].strata_count = 0;
        content[k].word = word != 0 ? f->memo.get(word, f->temperature[k], f->pressure[k]) : 0;
        has[k] = word != 0;
    }

    int32_t carver[_LANES];
    if (!f->carvers.empty()) {
        _rules_decide(f, f->carvers, false, carver, [&has](uint32_t k) { return has[k]; });
    }

    cell_word_t last_word = 0;
    uint16_t last_entry = 0; // entry 0 is the empty descriptor
    for (uint32_t k = 0; k < _LANES; ++k) {
        uint16_t entry = 0;
        if (has[k]) {
            const cell_desc_t *desc = &content[k];
            cell_desc_t carved;
            if (!f->carvers.empty() && carver[k] >= 0) {
                const _rule_t &rule = f->carvers[static_cast<size_t>(carver[k])];
                cell_word_t word = 0;
                if (rule.carver->has_fill) {
                    if (rule.simple) {
                        word = f->memo.get(rule.single, f->temperature[k], f->pressure[k]);
                    } else {
                        worldgen_eval_t record;
                        _lane_record(f, k, &record);
                        word = worldgen_candidates_pick(w, &rule.carver->fill, &record, x,
                                                        f->y0 + static_cast<int32_t>(k), z);
                        word = f->memo.get(word, f->temperature[k], f->pressure[k]);
                    }
                }
                if (word == 0) {
                    word = f->memo.get(w->empty_word, f->temperature[k], f->pressure[k]);
                }
                carved.word = word;
                carved.strata_count = 0;
                desc = &carved;
            }
            if (desc->strata_count == 0 && desc->word == 0) {
                entry = 0;
            } else if (desc->strata_count == 0 && desc->word == last_word && last_word != 0) {
                entry = last_entry;
            } else {
                const int32_t interned = worldgen_grid_intern(f->grid, desc);
                entry = interned < 0 ? 0 : static_cast<uint16_t>(interned);
                if (desc->strata_count == 0 && interned >= 0) {
                    last_word = desc->word;
                    last_entry = entry;
                }
            }
        }
        f->row_entries[k][lx] = entry;
    }
}

// Working memory of the fill, kept per thread between chunks so that a chunk takes no fresh pages: the grid's
// arrays and the per-cell fill's record. Freed when the thread ends.
struct _scratch_t {
    worldgen_grid_t grid{};
    _fill_t *fill = nullptr;
    ~_scratch_t() {
        worldgen_grid_free(&grid);
        delete fill;
    }
};

thread_local _scratch_t t_scratch;

// The thread's grid, emptied for the position (its cell index is left as it was: every fill writes every
// cell); false when memory runs out.
bool _scratch_grid(chunk_pos_t pos, worldgen_grid_t **out) {
    worldgen_grid_t *grid = &t_scratch.grid;
    if (!grid->index && !worldgen_grid_init(grid, pos)) {
        return false;
    }
    grid->pos = pos;
    grid->count = 1;
    std::memset(&grid->palette[0], 0, sizeof(cell_desc_t));
    std::memset(grid->table, 0, (uint64_t{grid->table_mask} + 1) * sizeof(uint32_t));
    grid->table[_desc_hash(&grid->palette[0]) & grid->table_mask] = 1;
    *out = grid;
    return true;
}

bool _fill_per_cell(const worldgen_t *worldgen, worldgen_grid_t *grid) {
    if (!t_scratch.fill) {
        t_scratch.fill = new (std::nothrow) _fill_t();
        if (!t_scratch.fill) {
            return false;
        }
    }
    _fill_t *f = t_scratch.fill;
    f->strata.clear();
    f->carvers.clear();
    f->lattice_count = 0;
    f->memo = _phase_memo_t{};
    f->worldgen = worldgen;
    f->grid = grid;
    f->x0 = static_cast<int32_t>(static_cast<uint32_t>(grid->pos.x) * 64u);
    f->y0 = static_cast<int32_t>(static_cast<uint32_t>(grid->pos.y) * 64u);
    f->z0 = static_cast<int32_t>(static_cast<uint32_t>(grid->pos.z) * 64u);
    f->climate = worldgen_climate_id(worldgen, f->x0, f->z0);
    physics_params_at_region(&worldgen->physics, f->x0, f->z0, CHUNK_SIZE, &f->params);
    physics_params_t level = f->params;
    for (float &c : level.climate_offset) {
        c = 0.0f;
    }
    for (uint32_t k = 0; k < _LANES; ++k) {
        physics_ambient(&level, f->x0, f->y0 + static_cast<int32_t>(k), f->z0, &f->base_temperature[k],
                        &f->base_pressure[k]);
    }
    f->offset_params = f->params;
    f->offset_params.temperature = 0.0f;
    f->offset_params.temperature_gradient = 0.0f;
    _plan(f);
    f->selection_sampled = false;
    _columns_sample(f);
    _lattices_sample(f);
    if (f->rivers && !worldgen_river_area(worldgen->rivers, f->x0, f->z0, CHUNK_SIZE, CHUNK_SIZE, f->river_factor,
                                          f->river_level, f->river_hit)) {
        for (uint32_t lz = 0; lz < CHUNK_SIZE; ++lz) {
            for (uint32_t lx = 0; lx < CHUNK_SIZE; ++lx) {
                const uint32_t at = lx + CHUNK_SIZE * lz;
                f->river_factor[at] = 0.0;
                f->river_level[at] = 0.0;
                f->river_hit[at] =
                    worldgen_river_at(worldgen->rivers, f->x0 + static_cast<int32_t>(lx),
                                      f->z0 + static_cast<int32_t>(lz), &f->river_factor[at], &f->river_level[at]);
            }
        }
    }
    _chunk_prepare(f);
    for (int32_t lz = 0; lz < CHUNK_SIZE; ++lz) {
        for (int32_t lx = 0; lx < CHUNK_SIZE; ++lx) {
            _fill_column(f, lx, lz);
        }
        for (uint32_t k = 0; k < _LANES; ++k) {
            std::memcpy(&grid->index[static_cast<uint32_t>(lz) * CHUNK_SIZE + 4096u * k], f->row_entries[k],
                        sizeof(f->row_entries[k]));
        }
    }
    return true;
}

// The flat fill: one stratum evaluation per level, at (0, y, 0) on the generator's physics parameters as they
// are (no climate offset); strata with an "in_climate" list never apply. The carvers are tried as in the
// per-cell fill: in a flat definition their conditions can only read the height.
void _fill_flat(const worldgen_t *worldgen, worldgen_grid_t *grid) {
    const int32_t y0 = static_cast<int32_t>(static_cast<uint32_t>(grid->pos.y) * 64u);
    worldgen_stratum_t *lists[] = {worldgen->solids, worldgen->fluids, worldgen->gases};
    const uint64_t counts[] = {worldgen->solid_count, worldgen->fluid_count, worldgen->gas_count};
    for (int32_t ly = 0; ly < CHUNK_SIZE; ++ly) {
        const int32_t y = y0 + ly;
        worldgen_eval_t record;
        std::memset(&record, 0, sizeof(record));
        float temperature = 0.0f, pressure = 0.0f;
        physics_ambient(&worldgen->physics, 0, y, 0, &temperature, &pressure);
        record.values[WORLDGEN_VAR_CURRENT_Y] = y;
        record.values[WORLDGEN_VAR_SEA_LEVEL] = worldgen->sea_level;
        record.values[WORLDGEN_VAR_AMBIENT_TEMPERATURE] = temperature;
        record.pressure = pressure;
        cell_word_t word = 0;
        bool decided = false;
        for (int l = 0; l < 3 && !decided; ++l) {
            for (uint64_t i = 0; i < counts[l] && !decided; ++i) {
                worldgen_stratum_t &s = lists[l][i];
                if (s.climate_count > 0 || !worldgen_expr_eval_bool(s.condition, record.values)) {
                    continue;
                }
                decided = true;
                worldgen_candidates_t *list = s.layer_count > 0 ? &s.layers[0].candidates : &s.candidates;
                word = worldgen_word_at_ambient(worldgen_candidates_pick(worldgen, list, &record, 0, y, 0), temperature,
                                                pressure);
            }
        }
        if (word != 0) {
            for (uint64_t i = 0; i < worldgen->carver_count; ++i) {
                worldgen_carver_t &c = worldgen->carvers[i];
                if (c.climate_count > 0 || !worldgen_expr_eval_bool(c.condition, record.values)) {
                    continue;
                }
                cell_word_t fill =
                    c.has_fill ? worldgen_word_at_ambient(worldgen_candidates_pick(worldgen, &c.fill, &record, 0, y, 0),
                                                          temperature, pressure)
                               : 0;
                word = fill != 0 ? fill : worldgen_word_at_ambient(worldgen->empty_word, temperature, pressure);
                break;
            }
        }
        uint16_t entry = 0;
        if (word != 0) {
            cell_desc_t desc;
            std::memset(&desc, 0, sizeof(desc));
            desc.word = word;
            const int32_t interned = worldgen_grid_intern(grid, &desc);
            entry = interned < 0 ? 0 : static_cast<uint16_t>(interned);
        }
        uint16_t *level = grid->index + 4096 * ly;
        for (uint32_t cell = 0; cell < 4096; ++cell) {
            level[cell] = entry;
        }
    }
}

// Wetness of one palette entry.
struct _wet_entry_t {
    uint16_t wetting; // the wetting liquid among its blocks, 0 none
    bool can_get_wet;
    bool through; // lets liquid through
};

struct _block_flags_t {
    uint16_t block;
    bool wetting;
    bool can_get_wet;
};

const _block_flags_t &_block_flags(std::vector<_block_flags_t> &known, uint16_t block) {
    for (const _block_flags_t &k : known) {
        if (k.block == block) {
            return k;
        }
    }
    known.push_back({block, blocks_def_has_tag(block, "base:wetting"), blocks_def_has_tag(block, "base:can_get_wet")});
    return known.back();
}

// Seeds wetness: every column from the top down carries the wetting liquid met last into the cells below
// that can get wet, as long as they let it through.
void _wetness_seed(const worldgen_grid_t *grid, chunk_t *chunk) {
    std::vector<_block_flags_t> known;
    std::vector<_wet_entry_t> entries(grid->count);
    bool any = false;
    for (uint32_t i = 0; i < grid->count; ++i) {
        const cell_desc_t &desc = grid->palette[i];
        _wet_entry_t &e = entries[i];
        e = {0, false, false};
        const uint16_t main = cell_word_block(desc.word);
        uint16_t blocks[1 + CELL_STRATA_MAX];
        uint32_t n = 0;
        blocks[n++] = main;
        for (uint32_t s = 0; s < desc.strata_count && s < CELL_STRATA_MAX; ++s) {
            blocks[n++] = desc.strata[s].block;
        }
        for (uint32_t b = 0; b < n; ++b) {
            if (blocks[b] == 0) {
                continue;
            }
            const _block_flags_t &flags = _block_flags(known, blocks[b]);
            if (flags.wetting && e.wetting == 0) {
                e.wetting = blocks[b];
            }
            e.can_get_wet = e.can_get_wet || flags.can_get_wet;
        }
        e.through = main != 0 && cell_word_phase(desc.word) == CELL_PHASE_SOLID &&
                    block_edit_is_floodable(main, cell_word_shape(desc.word));
        any = any || e.wetting != 0;
    }
    if (!any) {
        return;
    }
    std::vector<std::pair<uint32_t, uint16_t>> wet;
    for (uint32_t column = 0; column < 4096; ++column) {
        uint16_t liquid = 0;
        for (uint32_t y = CHUNK_SIZE; y-- > 0;) {
            const uint32_t cell = column + 4096u * y;
            const _wet_entry_t &e = entries[grid->index[cell]];
            if (e.wetting != 0) {
                if (e.can_get_wet) {
                    wet.emplace_back(cell, e.wetting);
                }
                liquid = e.wetting;
                continue;
            }
            if (liquid != 0 && e.can_get_wet) {
                wet.emplace_back(cell, liquid);
            }
            liquid = e.through ? liquid : 0;
        }
    }
    std::sort(wet.begin(), wet.end());
    for (const auto &[cell, liquid] : wet) {
        chunk_dynamics_set_wet(chunk, cell, liquid);
    }
}

} // namespace

void worldgen_chunk_fill(const worldgen_t *worldgen, chunk_t *chunk, worldgen_item_spawns_t *spawns) {
    if (!worldgen || !chunk) {
        return;
    }
    chunk_pos_t pos;
    chunk_pos_get(&pos, chunk);
    worldgen_grid_t *grid = nullptr;
    if (!_scratch_grid(pos, &grid)) {
        return;
    }
    if (worldgen->per_cell || worldgen->selection || worldgen->layers || worldgen->climates) {
        if (!_fill_per_cell(worldgen, grid)) {
            return; // out of memory: the chunk stays empty
        }
    } else {
        _fill_flat(worldgen, grid);
    }
    if (worldgen->features) {
        worldgen_features_apply(worldgen, worldgen->features, grid, worldgen->seed, spawns);
    }
    if (worldgen_grid_to_chunk(grid, chunk)) {
        // The cells nothing filled take the dimension's empty block.
        chunk_void_fill(chunk, worldgen->empty_word);
        _wetness_seed(grid, chunk);
    }
}
