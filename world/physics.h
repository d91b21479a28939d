// The cell physics: the passes that advance a dimension's woken cells, and the cell queries built on them.
//
// The physics never scans the world. A cell takes part only while its dynamics record (world/cell.h) is
// awake in a tier: bit 0 (CELL_TIER_KINETIC) for the kinetic pass, which moves matter (falling solids,
// flowing liquids and whole liquid bodies, gases), bit 1 (CELL_TIER_THERMAL) for the thermal pass (heat moving
// between neighbours and to the sky, latent heat held at melting and boiling points, phase changes, fire).
// Random ticks bring the slow processes (weather, wetness, growth, a fire living or dying) to random cells.
// Anything that changes a cell or its neighbourhood wakes the cells concerned; a cell step clears its own tier
// bit once the cell has nothing left to do. The passes visit exactly the awake cells of the chunks the caller names, at
// most PHYSICS_CELL_BUDGET cell steps per call, and rotate over chunks and over the cells of a chunk so that nothing
// starves when the budget runs out.
//
// Matter. Every pass sees a cell as a bottom-to-top list of runs, each an amount of one block in one phase
// (0 solid, 1 liquid, 2 gas), in 255ths of a cell: the main block of the cell word up to its fill, then the
// strata. Gases live in the cell's gas record (up to 8 entries, 255 units filling a cell's free space at
// ambient pressure, compressible up to 65535). The dimension's medium block (params->medium_block, air say)
// in the gas phase counts as empty space everywhere. A cell's temperature is stored as a delta over the
// ambient temperature of physics_ambient (world/physics_params.h).
//
// Determinism. Every random draw comes from a SplitMix64 state seeded from cell or chunk coordinates (taken as
// unsigned 32-bit values), the tick and fixed salts; floats are clamped to a finite range before they are
// truncated into a seed. Nothing depends on threads, timing or the order of work outside the documented
// orders, so the same world stepped the same way gives the same chunk bytes.
//
// Bounds. Every search and table the passes use has a fixed size: the support search (8192 pops and stack
// entries, seven downward hops), a falling group (4096 cells within 16 cells of its first one, 4 cells of fall
// per step), the position tables (65536 entries, 64 probes), a liquid body (see below; 2 floods per pass, 512
// cells changing phase per step), at most 16 portions of fuel burned per step, the cell budget per call. A world
// that would need more finishes its step within the bound and logs a throttled warning ("Physics" tag, once per
// 5000 ms per call site).
//
// Concurrency. The physics keeps process-wide scratch (position tables, the support stack, the falling group,
// pass counters) and takes no lock: every entry point of this header must be called from one thread at a time,
// on the server under its world lock, with the store's single-writer guarantee. The callbacks (change, vent,
// action item, climate offset, weather) run synchronously inside the call and must not call back into the
// physics, nor change cells, side records or the set of loaded chunks: a step reads the cells around it once and
// a pass takes the chunks around the one it works on when it reaches it. Each entry point reads the content
// definitions inside a reclaim read section of its own (engine/reclaim.h), so a rescan on another thread cannot
// free one while a pass uses it; the callbacks run inside that section and must not wait for deferred frees.
//
// Cells of chunks that are not loaded read as empty (block 0, no strata, no gases, no record) and are never
// written.
#pragma once

#include "world/cell.h"
#include "world/physics_params.h"

#include <cstdint>

struct action_def_t;
struct chunk_t;
struct chunk_store_t;
struct item_def_t;

// Cell steps per kinetic or thermal call, shared by its two chunk lists.
constexpr uint32_t PHYSICS_CELL_BUDGET = 16384;
// A chunk left behind catches up at most this many steps at once.
constexpr uint32_t PHYSICS_CATCH_UP_MAX = 64;

// The hottest temperature the physics holds, kelvin: a phase boundary above it counts as none, and nothing
// that enters the world from outside the physics (an edit's temperature, a script's) may be hotter. Every
// figure of the thermal step stays finite for cells up to it.
constexpr float PHYSICS_TEMPERATURE_MAX = 1e29f;
// Whether a temperature (kelvin) is one a cell may take: above 0 and at most PHYSICS_TEMPERATURE_MAX (NaN and
// the infinities are not).
inline bool physics_temperature_held(float kelvin) {
    return kelvin > 0.0f && kelvin <= PHYSICS_TEMPERATURE_MAX;
}

// Kinds of change reported through physics_change_fn (a bit set).
constexpr uint32_t PHYSICS_CHANGE_CONTENTS = 1; // word, strata or gas record of the cell changed
constexpr uint32_t PHYSICS_CHANGE_PHASE = 2;    // the phase of the cell's matter changed
constexpr uint32_t PHYSICS_CHANGE_BURNING = 4;  // the cell started or stopped burning
constexpr uint32_t PHYSICS_CHANGE_GLOW = 8;     // glow band changed, or an action set the temperature
constexpr uint32_t PHYSICS_CHANGE_WET = 16;     // the cell became wet or dry
constexpr uint32_t PHYSICS_CHANGE_LANDED = 32;  // the cell landed after falling at least one cell
constexpr uint32_t PHYSICS_CHANGE_GAS = 64;     // the cell's gas record changed

// Called for every cell a pass changes: the cell, its word after the change, its temperature delta, the block
// burning in it (0 when none) and the kinds.
typedef void (*physics_change_fn)(void *user, int32_t x, int32_t y, int32_t z, uint64_t word, float temperature_delta,
                                  uint32_t burning_block, uint32_t kinds);

// Kept by the caller, one per dimension and pass, zeroed once. Each pass increments pass_counter and stamps the
// chunks it finishes with the new value; each walk of a list increments that list's rotation start.
struct physics_tick_state_t {
    uint64_t halo_rotation;
    uint64_t overflow_rotation;
    uint64_t pass_counter;
};

// ---- passes -------------------------------------------------------------------------------------------------

// One kinetic pass over the cells awake in the kinetic tier of the listed chunks: the halo list first, then the
// overflow list, PHYSICS_CELL_BUDGET cell steps in all. A chunk is stepped with dt, or with dt times the passes
// it missed (at most PHYSICS_CATCH_UP_MAX) when state is given. Returns true when the budget ran out (the rest
// waits for later calls, rotating). False with nothing done for a null store or params, or dt <= 0.
bool physics_kinetic_tick(chunk_store_t *store, const physics_params_t *params, float dt, const chunk_pos_t *halo,
                          uint64_t halo_count, const chunk_pos_t *overflow, uint64_t overflow_count,
                          physics_tick_state_t *state, physics_change_fn change, void *user);
// The same for the thermal tier.
bool physics_thermal_tick(chunk_store_t *store, const physics_params_t *params, float dt, const chunk_pos_t *halo,
                          uint64_t halo_count, const chunk_pos_t *overflow, uint64_t overflow_count,
                          physics_tick_state_t *state, physics_change_fn change, void *user);

// Random ticks of the listed loaded chunks: per 16^3 sub-cube random_tick_frequency picks, surface-biased, each
// a random tick of the picked cell, then (flags bit 0) an audit of the phases of random gas records. Seeded from
// the chunk position and the tick. Nothing for a null store, params or list, count 0, frequency 0 or flags 0.
void physics_random_tick(chunk_store_t *store, const physics_params_t *params, float dt, const chunk_pos_t *chunks,
                         uint64_t count, uint64_t tick, uint8_t flags, physics_change_fn change, void *user);
// One random tick of one cell, seeded from the cell and the tick.
void physics_random_tick_cell(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                              uint64_t tick, uint8_t flags, physics_change_fn change, void *user);

// Prepares a freshly generated chunk before it joins a store: every cell's main block and strata take their
// phase at the cell's ambient temperature and pressure, and gas-phase matter of plain cells moves into the gas
// record. Writes the chunk directly; nothing is touched or reported.
void physics_chunk_init(chunk_t *chunk, const physics_params_t *params);
// For a chunk loaded from storage, before it joins a store: removes the dynamics records of settled cells, or
// puts them to sleep in the thermal tier where the cell still holds moving matter. Returns how many records it
// removed or put to sleep.
uint32_t physics_chunk_prune_settled(chunk_t *chunk, const physics_params_t *params);

// ---- cell queries -------------------------------------------------------------------------------------------

// Mass of the cell's matter: each gas entry and run, amount / 255 times its density.
float physics_cell_mass(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// The cell's temperature: ambient plus the stored delta (kelvin); 0 for a null store or params.
float physics_cell_temperature(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// The cell's pressure (Pa): ambient, raised by compressed gas, plus one cell of hydrostatic head for a liquid
// main block; a block with frozen pressure gives that value. 0 for a null store or params.
float physics_cell_pressure(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);

// Whether the cell is held up: 0 not subject to gravity, 1 supported, 2 unsupported. reach (optional) gets the
// support reach used, 255 for anchored blocks.
uint8_t physics_cell_support(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             uint8_t *reach);
// Whether a dropped item can rest on the cell (true for a null store or params).
bool physics_cell_is_floor(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// Whether liquid may enter the solid cell (and wetness seep through it): a solid with a shape of 1 to 15 sixteenths,
// or a full "modeled" block tagged "base:floodable". False for a null store.
bool physics_cell_floodable(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Whether nothing but gas lies above the cell (up through 32 chunks; an unloaded chunk is open sky). False for
// a null store or params.
bool physics_cell_sky_open(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z);
// The block a block placed at the cell becomes at that temperature and pressure (through its "evaporating" and
// "melting" actions), with its phase in phase (optional).
uint16_t physics_place_resolve(uint16_t block, int32_t x, int32_t y, int32_t z, float temperature, float pressure,
                               uint8_t *phase);

// Heat capacity (J/K) of an amount (255ths of a cell) of one block in one phase: amount / 255 times its
// "heat_capacity" (1000 when absent) times its density (1000 when absent); 0 for block 0 or amount 0.
float physics_run_heat_capacity(uint16_t block, uint8_t phase, uint32_t amount);
// Heat capacity of the cell's matter: every gas entry (at its gas density) and every run but the medium's gas;
// the medium filling the free space is not counted. 0 for a null store or params.
float physics_cell_matter_heat_capacity(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y,
                                        int32_t z);

// ---- liquid bodies --------------------------------------------------------------------------------------------
//
// A connected body of one liquid (or of one block in one phase) is found with a bounded flood fill: at most
// PHYSICS_BULK_BODY_MAX cells of the body itself, at most PHYSICS_BULK_CELLS_MAX cells with the empty room the
// liquid may spread into, at most PHYSICS_BULK_PINNED_MAX cells pinned by fire, stored latent heat or a
// temperature of their own. Where a bound cuts the body its cells are frontier cells and the body counts as open.

constexpr uint32_t PHYSICS_BULK_BODY_MAX = 6144;
constexpr uint32_t PHYSICS_BULK_CELLS_MAX = 8192;
constexpr uint32_t PHYSICS_BULK_PINNED_MAX = 1024;

// What physics_bulk_body found.
struct physics_bulk_body_t {
    uint16_t block;
    uint8_t phase;
    uint32_t cells;    // every cell the flood found, the empty room it spread into included
    uint32_t members;  // cells that take part in levelling
    uint32_t excluded; // cells - members
    uint32_t volume;   // units of the body's block and phase held by the members (0 unless solved)
    int32_t surface_y; // the level the body's surface comes to rest on (0 unless solved)
    int32_t min_y;     // lowest and highest y of the body
    int32_t max_y;
    uint8_t frontier_open; // a bound or an unloaded chunk cut the body
    uint8_t solved;        // the body's volume has a place at rest
};

// Floods and solves the body of the cell's topmost filled slot without changing anything; a liquid body spreads
// into the empty room below and beside it without a reach limit. False (out zeroed) for a null argument, an
// empty cell, a gas on top or a failed flood.
bool physics_bulk_body(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                       physics_bulk_body_t *out);
// Levels the liquid body at the cell now (a flood budget of at least one for the call). True when cells changed.
bool physics_bulk_level(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                        physics_change_fn change, void *user);
// Changes the phase of the body of the cell's first run that does not fit the cell's temperature and pressure,
// a step of dt seconds. False when nothing needs to change.
bool physics_bulk_transition(chunk_store_t *store, const physics_params_t *params, float dt, int32_t x, int32_t y,
                             int32_t z, physics_change_fn change, void *user);

// ---- fire and wetness -----------------------------------------------------------------------------------------
//
// A burning cell keeps its fuel block and the seconds left of the portion burning now in its dynamics record;
// the thermal pass holds it at the fuel's burn temperature, spreads it and burns a portion (16 units of a run,
// 255 of a fuel gas) whenever the time runs out, at most 16 portions a step, until the fuel
// is gone or the air around it stops feeding it. Wetness is one liquid block remembered per cell.
//
// Every call here returns true when it changed the cell and reports the change through change (optional) once.
// False, with nothing changed, for a null store or params.

// Sets the cell burning: fuel 0 takes any fuel the cell offers. False when it burns already, offers no such
// fuel, or its air smothers the fire or holds too little oxygen.
bool physics_cell_ignite(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                         uint16_t fuel, physics_change_fn change, void *user);
// Ends the cell's fire.
bool physics_cell_extinguish(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             physics_change_fn change, void *user);
// Marks the cell wet with a liquid tagged "base:wetting", when the cell's block (or a stratum) can get wet.
bool physics_cell_wet(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      uint16_t liquid, physics_change_fn change, void *user);
// Spreads the wetness of the wetting liquid on top of the cell to the cell and down through permeable blocks.
void physics_cell_wet_spread(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                             physics_change_fn change, void *user);
// Clears the cell's wetness.
bool physics_cell_dry(chunk_store_t *store, const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                      physics_change_fn change, void *user);
// Applies the action's modifier results ("ignite" with fuel, "extinguish", "temperature") to the cell; true when
// any took effect. False for a null action.
bool physics_cell_action_modifiers(chunk_store_t *store, const physics_params_t *params, const action_def_t *action,
                                   int32_t x, int32_t y, int32_t z, uint16_t fuel, physics_change_fn change,
                                   void *user);
// Fires a block action at the cell: its first run the action applies to (with the held item, optional) takes the
// modifiers and, when the action consumes, is replaced by its results. The chance is drawn from the cell and its
// temperature. False when the action does not apply or its chance fails.
bool physics_cell_action_fire(chunk_store_t *store, const physics_params_t *params, const action_def_t *action,
                              int32_t x, int32_t y, int32_t z, const item_def_t *held, physics_change_fn change,
                              void *user);
