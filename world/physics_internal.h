// What the physics' source files share: the runs and slots view of a cell, the process-wide scratch, and the
// steps each file provides to the others. Only world/physics*.cpp and white-box tests include this header;
// everyone else goes through world/physics.h.
//
// Files: physics_matter.cpp (runs, slots, densities, writing a cell back, action substitution, phase
// transitions, mass and pressure), physics_passes.cpp (the passes, random-tick driver, chunk preparation and
// pruning), physics_kinetic.cpp (the kinetic cell step, support and falling groups, layer pushes, cell
// queries), physics_liquid.cpp (per-cell liquid flow), physics_bulk.cpp (whole liquid bodies: levelling and
// phase changes), physics_gas.cpp (gases), physics_heat.cpp (heat figures, sky exposure, component phases,
// phase boundaries, wakes after a transfer, heat capacities), physics_thermal.cpp (the thermal cell step),
// physics_fire.cpp (fire, wetness and the single-cell actions), physics_random.cpp (one random tick).
#pragma once

#include "content/blocks.h"
#include "world/physics.h"

#include <cstdint>

struct action_def_t;

// ---- units and orders ---------------------------------------------------------------------------------------

constexpr uint32_t PHYS_RUNS_MAX = 16;
constexpr uint16_t PHYS_FULL = 255;
constexpr uint32_t PHYS_GAS_MAX = CELL_GAS_AMOUNT_MAX;

// Face neighbours in the order -y, +y, -x, +x, -z, +z.
extern const int32_t PHYS_NEIGHBOURS[6][3];
// Side neighbours (dx, dz) in the order -x, +x, -z, +z.
extern const int32_t PHYS_SIDES[4][2];

// One run of a cell: an amount (255ths of a cell) of one block in one phase.
struct cell_run_t {
    uint16_t block;
    uint16_t amount;
    uint8_t phase;
};

// ---- small helpers ------------------------------------------------------------------------------------------

// Block definitions looked up while a pass works on a chunk are kept until it moves on (see g_near below): the
// passes look up the same few blocks hundreds of thousands of times. Per thread, as g_near is: chunk preparation
// (physics_chunk_init, physics_chunk_prune_settled) runs on the threads that load chunks, beside the passes.
struct phys_def_cache_t {
    uint32_t key[256]; // block + 1; 0: empty
    const block_def_t *def[256];
};
extern constinit thread_local phys_def_cache_t g_def_cache;
extern constinit thread_local bool g_def_cache_on;
// Counts the chunk visits of this thread (every _near_set): what was worked out from the definitions during one visit
// is valid for that visit only, as the definition cache is.
extern constinit thread_local uint64_t g_def_visit;
const block_def_t *_def_fill(uint16_t block);
inline const block_def_t *_def(uint16_t block) {
    if (g_def_cache_on) {
        const uint32_t i = (block ^ (block >> 8)) & 255u;
        if (g_def_cache.key[i] == block + 1u) {
            return g_def_cache.def[i];
        }
        return _def_fill(block);
    }
    return blocks_def_by_id(block);
}
inline bool _def_modeled(const block_def_t *def) {
    return def && def->kind == BLOCK_KIND_MODELED;
}
inline bool _def_frozen_mass(const block_def_t *def) {
    return def && (def->frozen_mask & BLOCK_FROZEN_MASS) != 0;
}
inline bool _block_frozen_mass(uint16_t block) {
    return _def_frozen_mass(_def(block));
}
// The medium in the gas phase: empty space.
inline bool _is_medium_gas(const physics_params_t *params, uint16_t block, uint8_t phase) {
    return params && params->medium_block != 0 && block == params->medium_block && phase == CELL_PHASE_GAS;
}
inline bool _loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z);

// The coordinate part of every cell seed: (x * 0x9E3779B97F4A7C15) ^ (y << 21) ^ (z << 42), each coordinate
// widened from unsigned 32 bits, in wrapping 64-bit arithmetic.
uint64_t _cell_seed(int32_t x, int32_t y, int32_t z);
// A float truncated toward zero into an integer, clamped to the i64 range first (NaN gives 0).
int64_t _float_trunc_i64(float value);
// A finite float clamped to [lo, hi] (NaN gives lo).
float _float_clamp(float value, float lo, float hi);
// Hash of a cell for tie-breaks: (x * 73856093) ^ (y * 19349663) ^ (z * 83492791) in u32 arithmetic.
uint32_t _cell_hash(int32_t x, int32_t y, int32_t z);
// The cell one step along a direction, wrapping like the chunk grid's coordinates do.
inline int32_t _coord_add(int32_t a, int32_t d) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(d));
}

// The stored temperature delta of a cell (0 without a record) and its record's second value.
float _dyn_delta(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// The burning block of a cell's record, 0 without one.
uint16_t _dyn_burning(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Wakes the cell in the tiers with its own stored delta, keeping its second value or storing 0.
void _rewake(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers, bool keep_second);

// Waking and sleeping (physics_passes.cpp). While a kinetic pass works on a chunk, the cells that leave the kinetic
// tier are gathered in per-chunk masks and cleared in one pass over each chunk's records when the chunk is done (a
// cell keeps its record, and what it holds, until then); a wake before then cancels the pending sleep. Outside a
// kinetic pass both act at once.
void _wake(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float delta, float second, uint8_t tiers);
// What a kinetic wake does to a cell whose record is already awake in the kinetic tier with the values the wake would
// store: it cancels a sleep gathered for it in this pass. (The record itself would not change.)
void _wake_cancel_sleep(chunk_t *chunk, uint32_t index);
void _sleep(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers);
// Gathers a cell whose record is to be removed (a cell a falling group left); _vacate_flush removes them.
void _vacate(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
void _vacate_flush(void);

// ---- matter (physics_matter.cpp) ---------------------------------------------------------------------------

// Density of a block in a phase from its definition (0 without one).
float _run_density(uint16_t block, uint8_t phase);
// The medium as a full cell word in its phase at 288.15 K and 100000 Pa (gas without a definition); 0 when the
// dimension has no medium.
cell_word_t _medium_word(const physics_params_t *params);

// The runs of a descriptor (word and strata) bottom-up; total gets their sum clamped to 255.
uint8_t _runs_from_desc(cell_word_t word, const cell_stratum_t *strata, uint32_t strata_count, cell_run_t out[16],
                        uint8_t *total);
// The runs of a cell whose word was already read.
uint8_t _cell_runs_at(chunk_store_t *store, cell_word_t word, int32_t x, int32_t y, int32_t z, cell_run_t out[16],
                      uint8_t *total);
// Slots of runs: block 0, amount 0 and the medium gas left out, equal neighbours merged; the rest zeroed.
void _runs_to_slots(const physics_params_t *params, const cell_run_t *runs, uint8_t count, uint16_t blocks[16],
                    uint8_t phases[16], uint16_t amounts[16]);
void _cell_to_slots(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16]);
// Solids sink, fluids settle by density (stable); true when anything moved.
bool _sort_slots(uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16]);
// The filled slots as runs; the count.
uint8_t _slots_to_runs(const uint16_t blocks[16], const uint8_t phases[16], const uint16_t amounts[16],
                       cell_run_t out[16]);
// Sum of the slot amounts.
uint32_t _slots_fill(const uint16_t amounts[16]);
// Adds amount of (block, phase) to the slot of the same block and phase, else to the first empty slot. False,
// changing nothing, when there is neither.
bool _slots_add(uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16], uint16_t block, uint8_t phase,
                uint16_t amount);

// Writes runs back as the cell's word, strata and gas record. Result of the status form: 1 changed, 0 nothing
// to change, -1 a write failed (the chunk is not loaded or refused it).
int _cell_write_runs_status(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            const cell_run_t *runs, uint8_t count);
bool _cell_write_runs(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      const cell_run_t *runs, uint8_t count);
// The same on a chunk that is not in a store (chunk preparation); writes directly, touches nothing.
bool _chunk_write_runs(chunk_t *chunk, const physics_params_t *params, uint32_t cell_index, const cell_run_t *runs,
                       uint8_t count);

// Replaces amount of run index with the action's block results; products counts the runs put in (optional).
uint8_t _runs_action_substitute(const physics_params_t *params, cell_run_t runs[16], uint8_t count, uint8_t index,
                                uint16_t amount, const action_def_t *action, int32_t x, int32_t y, int32_t z,
                                float *temperature, float pressure, uint8_t *products);
// Phase transitions of the cell's runs at temperature *temperature; true when the cell changed.
bool _cell_transition_apply(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                            float ambient, float pressure, float *temperature, uint16_t *burning, cell_word_t *word_out,
                            physics_change_fn change, void *user);
// A non-solid shaped or "modeled" block loses its shape; returns the new word (written when it changed).
cell_word_t _shed_shape_if_nonsolid(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                    int32_t z, cell_word_t word, const block_def_t *def);
// Temperature of a cell with optional params (ambient 0 without).
float _cell_temperature_any(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);

// ---- gases (physics_gas.cpp) -------------------------------------------------------------------------------

struct gas_view_t {
    uint8_t loaded;
    uint32_t occupied;  // units taken by non-gas matter
    uint32_t free;      // 255 - occupied: the volume gas may take
    uint8_t open;       // gas may enter from below
    uint32_t gas_total; // sum of the gas-phase entries
    uint8_t vacuum;
    cell_gas_t record; // count 0 when the cell has none
};

extern uint32_t g_gas_dew_clock;

void _gas_cell_read(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    gas_view_t *out);
uint32_t _gas_give(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                   uint16_t block, uint8_t phase, uint32_t amount, float delta, physics_change_fn change, void *user);
void _gas_flue(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t block,
               uint32_t amount, float delta);
bool _cell_add_condensed(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t block, uint8_t phase, uint16_t amount);
// The gas step of a cell at its stored temperature delta; true when gas moved.
bool _gas_step(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
               physics_change_fn change, void *user);
// The same for a caller that has just read the cell's gas record: known holds it as the store has it, or has the
// count CELL_GAS_NONE when the cell has none.
constexpr uint8_t CELL_GAS_NONE = 0xFF;
bool _gas_step_known(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     const cell_gas_t *known, physics_change_fn change, void *user);

// ---- heat figures and phases (physics_heat.cpp) ------------------------------------------------------------

struct heat_face_t {
    float conductivity;
    float emissivity;
    uint8_t open;
};

struct cell_heat_t {
    float heat_capacity;
    float main_mass;
    heat_face_t side;
    heat_face_t bottom;
    heat_face_t top;
    uint8_t has_condensed;
    uint8_t medium_only;
    float top_emissivity;
};

void _cell_heat(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                cell_heat_t *out);
bool _sky_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
uint8_t _cell_phase(const physics_params_t *params, uint16_t block, uint8_t phase, float temperature, float pressure);
void _transfer_wake(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                    uint16_t block, uint8_t phase, float delta);
void _phase_audit(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);

// ---- kinetic step (physics_kinetic.cpp) ---------------------------------------------------------------------

// Gravity classes.
constexpr uint8_t PHYS_CLASS_FIXED = 0;
constexpr uint8_t PHYS_CLASS_GAS = 1;
constexpr uint8_t PHYS_CLASS_LIQUID = 2;
constexpr uint8_t PHYS_CLASS_FALLING = 3;
// Support reach of an anchored block.
constexpr uint8_t PHYS_REACH_ANCHORED = 255;
constexpr uint32_t PHYS_SUPPORT_POPS = 8192;
constexpr uint32_t PHYS_SUPPORT_STACK = 8192;
constexpr uint32_t PHYS_BODY_MAX = 4096;
constexpr int32_t PHYS_BODY_BOX = 16;
constexpr uint32_t PHYS_FALL_MOVES_MAX = 4;

void _kinetic_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                   physics_change_fn change, void *user);
uint8_t _gravity_classify(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          uint8_t *reach);
uint8_t _support_walk(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      int8_t reach);
uint8_t _support_verdict(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         int8_t reach);
uint16_t _push_layer(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                     uint16_t block, uint8_t phase, uint16_t amount, float delta, physics_change_fn change, void *user);

// ---- liquid flow (physics_liquid.cpp) -----------------------------------------------------------------------

bool _kinetic_move_liquid(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                          uint16_t blocks[16], uint8_t phases[16], uint16_t amounts[16], uint8_t slot, float delta,
                          physics_change_fn change, void *user);

// ---- position tables (physics_kinetic.cpp) -----------------------------------------------------------------
//
// 65536 entries probed by cell position; an entry counts only while its generation is the table's. Advancing
// the generation empties a table; past the last generation a table is cleared and restarts at 1.
//
// An entry's generation, key and value lie in three arrays: a probe reads the generation first and the key only of an
// entry of the current generation, and most probes of a search that has just begun meet entries of earlier ones, so
// they read the small array of generations alone.

constexpr uint32_t PHYS_SEEN_SIZE = 65536;
constexpr uint32_t PHYS_SEEN_PROBES = 64;

struct phys_seen_table_t {
    uint16_t *gens; // PHYS_SEEN_SIZE of each
    uint64_t *keys;
    uint8_t *values;
    uint32_t gen;     // 1..65535
    uint32_t claimed; // entries claimed in this generation: while 0, no cell has one
};

// Cells that received falling matter in this kinetic pass (1).
extern phys_seen_table_t g_moved_seen;
// Support verdicts of this kinetic pass: 1 supported, 2 unsupported, 3 part of a body too large to fall.
extern phys_seen_table_t g_verdict_seen;
// Best remaining reach + 1 with which the current support search reached a cell.
extern phys_seen_table_t g_support_seen;
// The current falling group: 1 member, 2 examined.
extern phys_seen_table_t g_body_seen;

void _seen_advance(phys_seen_table_t *table);
// Writes every page of the four tables once (the first call only), keeping their contents.
void _seen_tables_write_once(void);
// The value of the cell's entry, claimed (value 0) when it had none; null when 64 probes found only other cells.
uint8_t *_seen_lookup(phys_seen_table_t *table, int32_t x, int32_t y, int32_t z);
// The value of the cell's entry, 0 when it has none; claims nothing.
uint8_t _seen_value(const phys_seen_table_t *table, int32_t x, int32_t y, int32_t z);
// Asks the memory for the entry where a lookup of the cell starts (a step about to be taken reads it).
void _seen_prefetch(const phys_seen_table_t *table, int32_t x, int32_t y, int32_t z);

// ---- passes (physics_passes.cpp) ----------------------------------------------------------------------------

typedef void (*phys_cell_fn)(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y,
                             int32_t z, physics_change_fn change, void *user);

// Walks both lists of a pass in tier with the cell step; the budget and rotation of physics_kinetic_tick.
// deferred (optional) gets the awake cells left for later. True when the budget ran out.
bool _pass_walk(chunk_store_t *store, const physics_params_t *params, float dt, const chunk_pos_t *halo,
                uint64_t halo_count, const chunk_pos_t *overflow, uint64_t overflow_count, physics_tick_state_t *state,
                uint8_t tier, phys_cell_fn step, physics_change_fn change, void *user, uint64_t *deferred);

// ---- thermal step (physics_thermal.cpp) -----------------------------------------------------------------------

void _thermal_cell(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                   physics_change_fn change, void *user);

// Pressure-corrected phase points of a definition, computed exactly as physics_phase_for does: melt (1 without
// a melting point) and boil (PHYS_NO_BOIL without a boiling point).
constexpr float PHYS_NO_BOIL = 1e30f;
struct phase_points_t {
    float melt;
    float boil;
    uint8_t has_boil;
};
void _phase_points(const block_def_t *def, float pressure, phase_points_t *out);
// The phase boundary that a change from t_from to t_to crosses or has to reach: kind 0 the melting point,
// 1 the boiling point. False when there is none.
bool _latent_boundary(const block_def_t *def, uint8_t phase, float pressure, float t_from, float t_to, float *boundary,
                      uint8_t *kind);
// Heat figures of a cell whose word, runs and gas record (null: none) were already read.
void _cell_heat_of(const physics_params_t *params, cell_word_t word, const cell_run_t *runs, uint8_t count,
                   const cell_gas_t *gas, cell_heat_t *out);
// _cell_heat_of of a cell without strata and without a gas record, whose figures follow from its word alone: during a
// chunk visit they are kept per word and given again for the next cell with the same word (most neighbours of a cell
// are the same few words: air, stone, water).
void _cell_heat_of_word(const physics_params_t *params, cell_word_t word, cell_heat_t *out);
// The heat capacity alone of the same cell, exactly as _cell_heat_of gives it.
float _cell_heat_capacity_of(const physics_params_t *params, cell_word_t word, const cell_run_t *runs, uint8_t count,
                             const cell_gas_t *gas);
// Glow band of a temperature: 0 below the minimum, else 1 + (t - min) / 60.
uint8_t _glow_band(const physics_params_t *params, float temperature);

// ---- fire and wetness (physics_fire.cpp) ---------------------------------------------------------------------

// Counts thermal passes (fire spreads on it).
extern uint32_t g_fire_clock;
// The 12 cells a fire spreads to: the four sides at the cell's height, one above and one below.
extern const int32_t PHYS_FIRE_SPREAD[12][3];
// At most this many portions burn in one step.
constexpr uint32_t PHYS_FIRE_PORTIONS_MAX = 16;

// The fuel a cell offers (wanted 0: any), 0 when none.
uint16_t _fire_fuel_def(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        uint16_t wanted);
// The best oxygen fraction over the face neighbours and whether any of them smothers a fire (optional).
void _fire_neighbour_air(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         float *oxygen, uint8_t *smothered);
// Seconds one portion of the fuel takes to burn in the cell, seconds being the fuel's burn time.
float _fire_cycle_s(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t fuel, float seconds);
// The cell operations behind the public ones (no argument checks).
bool _fire_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t fuel,
                  physics_change_fn change, void *user);
bool _fire_extinguish(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      physics_change_fn change, void *user);
bool _cell_wet(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t liquid,
               physics_change_fn change, void *user);
bool _cell_dry(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
               physics_change_fn change, void *user);
void _wet_spread(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, uint16_t liquid,
                 physics_change_fn change, void *user);
// Applies an action's modifier results to the cell (fuel goes to ignite results); true when any took effect.
bool _action_modifiers(chunk_store_t *store, const physics_params_t *params, const action_def_t *action, int32_t x,
                       int32_t y, int32_t z, uint16_t fuel, physics_change_fn change, void *user);
// Writes runs back, releasing the gas runs of blocks other than the medium through the flue with delta; true when
// anything was written or released. released (optional) tells whether any gas went.
bool _runs_write_split(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       const cell_run_t *runs, uint8_t count, float delta, bool *released);

// What the burning step of a thermal step did.
constexpr uint32_t PHYS_BURN_ENDED = 1;    // the fire went out (burning state changed)
constexpr uint32_t PHYS_BURN_CONSUMED = 2; // fuel burned or ran out: the cell wants a kinetic wake
constexpr uint32_t PHYS_BURN_TOUCHED = 4;  // neighbours or the cell's contents may have changed
// The burning step of a cell burning block with the step's temperature (raised to the burn temperature),
// pressure and dt.
uint32_t _fire_burn(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z, float dt,
                    uint16_t burning, float *temperature, float pressure, physics_change_fn change, void *user);
// Ignition by heat of a cell that does not burn: t_start and *temperature are the step's temperatures before and
// after its exchange, gas the cell's gas record as it stands (null: none). On ignition *temperature and *burning
// follow the new fire; true then.
bool _fire_heat_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       float ambient, float t_start, const cell_gas_t *gas, float *temperature, uint16_t *burning,
                       physics_change_fn change, void *user);

// ---- liquid bodies (physics_bulk.cpp) ------------------------------------------------------------------------

// Per-pass budget of whole-body floods, the memo of the last body and the bodies refused for want of budget.
extern uint32_t g_bulk_budget;
extern uint8_t g_bulk_memo;
extern uint32_t g_bulk_refused;
constexpr uint32_t PHYS_BULK_BUDGET = 2;

// Levels the liquid body of the cell as a whole; true when the cell was handled (now or earlier in the pass).
bool _bulk_level(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                 physics_change_fn change, void *user);
// Changes the phase of the body of (block, phase) at the cell, a bounded number of cells per step, top layers
// first; true when the body took care of the cell.
bool _bulk_phase(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y, int32_t z,
                 uint16_t block, uint8_t phase, physics_change_fn change, void *user);

// ---- random ticks (physics_random.cpp) ---------------------------------------------------------------------------

void _random_tick_cell(chunk_store_t *store, const physics_params_t *params, uint64_t *random, int32_t x, int32_t y,
                       int32_t z, uint8_t flags, physics_change_fn change, void *user);

// ---- waking (physics_passes.cpp) ------------------------------------------------------------------------------------

// Applies the sleeps a kinetic pass has gathered so far (masks of whole chunks are about to be written).
void _sleep_flush_now(void);

// ---- the chunks around the one a pass works on (physics_passes.cpp) -------------------------------------------------
//
// A pass looks up the chunk of every cell it reads or writes, many times per cell step. While it works on a chunk it
// keeps the 27 chunks around it (itself included, null where none is loaded), taken from the store when it reaches
// the chunk, and the helpers below answer from them for cells inside that block of chunks; anything else goes to
// the store. The store's chunks do not come or go during a call (its single writer is inside it), so both answers
// are the same.

struct phys_near_t {
    chunk_store_t *store; // null: no chunk is being worked on
    int32_t cx, cy, cz;   // the middle chunk
    uint32_t known;       // bit i: chunks[i] has been taken from the store (most steps stay inside a few of them)
    chunk_t *chunks[27];  // (dx + 1) + 3 (dy + 1) + 9 (dz + 1)
};
extern constinit thread_local phys_near_t g_near;

// Takes the neighbourhood of the chunk at pos (null store: drops it). Its chunks are taken from the store when they
// are first asked for.
void _near_set(chunk_store_t *store, chunk_pos_t pos);
// Takes chunk i of the neighbourhood from the store.
chunk_t *_near_fill(uint32_t i);

#include "world/chunk.h"
#include "world/chunk_store.h"

// The chunk holding world cell (x, y, z), or null when it is not loaded.
inline chunk_t *_pchunk(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    const uint32_t dx = static_cast<uint32_t>((x >> 6) - g_near.cx + 1);
    const uint32_t dy = static_cast<uint32_t>((y >> 6) - g_near.cy + 1);
    const uint32_t dz = static_cast<uint32_t>((z >> 6) - g_near.cz + 1);
    if (store == g_near.store && dx < 3 && dy < 3 && dz < 3) {
        const uint32_t i = dx + 3 * dy + 9 * dz;
        return (g_near.known >> i) & 1u ? g_near.chunks[i] : _near_fill(i);
    }
    return chunk_store_get(store, chunk_pos_from_cell(x, y, z));
}

inline bool _loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return _pchunk(store, x, y, z) != nullptr;
}

// The store's cell operations at world coordinates (world/chunk_store.h), through _pchunk.
inline cell_word_t _st_block_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return chunk_block_get(_pchunk(store, x, y, z), cell_local_coord(x), cell_local_coord(y), cell_local_coord(z));
}
inline bool _st_block_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_word_t word) {
    return chunk_block_set(_pchunk(store, x, y, z), cell_local_coord(x), cell_local_coord(y), cell_local_coord(z),
                           word);
}
inline bool _st_strata_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_strata_t *out) {
    return chunk_strata_get(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), out);
}
inline bool _st_strata_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const cell_stratum_t *strata,
                           uint32_t count) {
    return chunk_strata_set(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), strata, count);
}
inline bool _st_gas_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_gas_t *out) {
    return chunk_gas_get(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), out);
}
inline bool _st_gas_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const cell_gas_entry_t *entries,
                        uint8_t count) {
    return chunk_gas_set(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), entries, count);
}
inline bool _st_gas_flags_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t flags) {
    return chunk_gas_flags_set(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), flags);
}
inline bool _st_dynamics_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_dynamics_t *out) {
    return chunk_dynamics_get(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), out);
}
inline void _st_dynamics_tier_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers) {
    chunk_dynamics_tier_clear(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), tiers);
}
inline bool _st_dynamics_set_latent(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float latent_heat) {
    return chunk_dynamics_set_latent(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), latent_heat);
}
inline bool _st_dynamics_glow_sent_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t glow_sent) {
    return chunk_dynamics_glow_sent_set(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), glow_sent);
}
inline bool _st_dynamics_set_burn(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t burning_block,
                                  float burn_time) {
    return chunk_dynamics_set_burn(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), burning_block, burn_time);
}
inline bool _st_dynamics_fall_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t fall0, uint8_t fall1) {
    return chunk_dynamics_fall_set(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), fall0, fall1);
}
inline bool _st_dynamics_set_wet(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t wet_block) {
    return chunk_dynamics_set_wet(_pchunk(store, x, y, z), cell_index_from_world(x, y, z), wet_block);
}
inline void _st_dynamics_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    chunk_dynamics_clear(_pchunk(store, x, y, z), cell_index_from_world(x, y, z));
}
