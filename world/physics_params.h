// The constants every physics operation of a dimension reads.
//
// physics_params_from_dimension builds the record from the "physics" object of a dimension's definition;
// its owner (the server's world service, world generation, the client's placement prediction) then fills
// the medium block, the values that change over time and the callbacks, and passes the record by pointer
// into the physics. The record is plain data copied by value: before working on a column or a chunk a
// pass takes a copy in which the climate temperature offset has been sampled for that area
// (physics_params_at, physics_params_at_region); physics_ambient then gives the ambient temperature and
// pressure at any cell of it.
//
// Callbacks that are null are skipped: no climate offset (0 K), no venting report, no item results. They
// are called on the thread that runs the physics, inside its caller's world lock.
//
// Phases. physics_phase_for gives a block's phase at a temperature and pressure from its melting and
// boiling points, both moved with the pressure: r = P / 101325 (1e-5 for P <= 1), melt = max(1, m (1 +
// 0.01 ln r)), boil = max(1, b (1 + 0.1 ln r)). Below melt the block is solid, up to and including boil
// liquid, above it gas; without a boiling point it never boils, without either point (or without a
// definition, or for a "modeled" block) it is always solid.
#pragma once

#include "world/worlds.h"

#include <cstdint>

// The weather at the column being random-ticked.
struct block_def_t;

struct physics_weather_t {
    uint16_t precipitation_block; // block that falls as precipitation, 0 = none
    uint8_t precipitation_phase;  // phase of the fallen layer: 1 liquid (rain), 0 solid (snow)
    float precipitation_chance;   // chance per random tick of a sky-open cell that precipitation lands there
    float evaporation_factor;     // multiplier of evaporation chances; 0 disables evaporation
    float wind_speed;             // raises evaporation
};

// Climate temperature offset at a column, kelvin.
typedef float (*physics_climate_offset_fn)(void *user, int32_t x, int32_t z);
// Fills the weather at a column.
typedef void (*physics_weather_fn)(void *user, int32_t x, int32_t z, physics_weather_t *out);
// Gas leaving into the atmosphere: gas block, amount in 255ths of a cell, the cell it left from.
typedef void (*physics_vent_fn)(void *user, uint16_t gas_block, uint16_t amount, int32_t x, int32_t y, int32_t z);
// An action result that yields an item: item id, count, cell, and the result's "max_per_cell".
typedef void (*physics_action_item_fn)(void *user, const char *item_id, int32_t count, int32_t x, int32_t y, int32_t z,
                                       uint16_t max_per_cell);

struct physics_params_t {
    float gravity;                    // m/s²; 0 or below switches the kinetic step off
    float temperature;                // ambient temperature at base_y, kelvin
    float temperature_gradient;       // kelvin added per cell below base_y (subtracted above)
    float pressure;                   // ambient pressure at base_y, Pa
    float pressure_gradient;          // Pa added per cell below base_y
    float blackbody_min_temperature;  // kelvin from which a cell glows and radiates
    float convective_coefficient;     // heat exchange with the medium; set by the owner, 0 here
    float sky_convective_coefficient; // the same for cells open to the sky; negative: convective_coefficient
    float sky_radiation;              // strength of radiative exchange with the sky
    float ambient_coupling;           // how strongly a cell relaxes toward the ambient temperature
    float medium_heat_capacity;       // heat capacity of the medium where a cell holds nothing else
    float thermal_gain;               // scale of heat flows in the thermal step
    float bulk_freeze_rate;           // rate at which whole liquid bodies freeze or melt
    float bulk_flow_reach;            // reach of the bulk levelling of liquid bodies
    int32_t atmosphere_min_y;         // lowest y at which gas may vent into the atmosphere
    uint32_t vapor_expansion;         // volume factor of a liquid turning to vapour
    float dew_decay;                  // 0..1, scales the amount reported to vent_fn
    float atmosphere_oxygen;          // oxygen fraction of the open atmosphere, 0..1
    float fire_min_oxygen;            // oxygen fraction below which fire cannot burn, 0..1
    uint16_t medium_block;            // the dimension's medium (empty) block, 0 = none; set by the owner
    uint8_t random_tick_frequency;    // random-tick picks per 16 × 16 × 16 sub-cube per call
    int64_t base_y;                   // reference height of temperature and pressure

    // Sampled climate offsets, kelvin, at (x0, z0), (x0 + s, z0), (x0, z0 + s), (x0 + s, z0 + s).
    float climate_offset[4];
    int32_t climate_origin_x; // x0
    int32_t climate_origin_z; // z0
    int32_t climate_size;     // s; 0: climate_offset[0] holds everywhere
    physics_climate_offset_fn climate_offset_fn;
    void *climate_offset_user;

    physics_weather_t weather; // the weather at the column being random-ticked
    physics_weather_fn weather_fn;
    void *weather_user;
    physics_vent_fn vent_fn;
    void *vent_user;
    const char *season; // interned id of the current season, or null
    physics_action_item_fn action_item_fn;
    void *action_item_user;
};

// Zeroes out, writes every default and, with a dimension, copies its base_y and reads every key of its
// "physics" object (when that is an object), clamped to its range. A null dimension leaves the defaults
// (base_y 0); a null out does nothing.
void physics_params_from_dimension(const dimension_entry_t *dimension, physics_params_t *out);
// Copies params into out (unless they are the same record), samples the climate offset once at column
// (x, z) into climate_offset[0] (0 without a callback) and sets climate_size 0. Null params or out: nothing.
void physics_params_at(const physics_params_t *params, int32_t x, int32_t z, physics_params_t *out);
// Copies params into out and samples the four corners of the s × s area at (x0, z0), storing x0, z0 and s.
// Without a callback or with s ≤ 0 it behaves as physics_params_at at (x0, z0).
void physics_params_at_region(const physics_params_t *params, int32_t x0, int32_t z0, int32_t s, physics_params_t *out);
// Ambient temperature (kelvin, with the sampled climate offset) and pressure (Pa) at a cell; either
// output may be null. Returns params, or null for null params.
const physics_params_t *physics_ambient(const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                                        float *temperature, float *pressure);
// physics_ambient in two parts, for a caller that sweeps a region: the temperature without the climate offset
// and the pressure at height y (either output may be null), and the sampled climate offset of column (x, z).
// The ambient temperature is the first plus the second, exactly as physics_ambient gives it. Params must not be
// null.
void physics_ambient_height(const physics_params_t *params, int32_t y, float *temperature, float *pressure);
float physics_climate_offset(const physics_params_t *params, int32_t x, int32_t z);
// The phase (0 solid, 1 liquid, 2 gas) of a block at a temperature (kelvin) and pressure (Pa); solid for
// a null definition and for a "modeled" block.
uint8_t physics_phase_for(const block_def_t *def, float temperature, float pressure);
// The phase of the dimension's medium block at the cell's ambient temperature and pressure; 0 for null
// params or without a medium block.
uint8_t physics_empty_phase(const physics_params_t *params, int32_t x, int32_t y, int32_t z);
