// Dimension records: what the world model reads from a dimension's JSON outside the physics, and a small
// process-wide table of per-dimension values announced at run time.
//
// Keys read (missing keys and values of the wrong type give the default; nothing is logged):
//   root "spawn": [x, y, z] in blocks (0, 0, 0; also for a spawn beyond PLAYER_MOVE_COORD_MAX, world/player_move.h);
//   root "pollution": {"increase", "decay", "threshold", "color": [r, g, b]};
//   root "greenhouse": {"base", "increase", "decay", "sensitivity", "max_delta_k"};
//   "physics" "solar_irradiance" (0: no sun), "solar_transmittance" (0.75, clamped to 0..1),
//             "convective_coefficient" (20, never negative);
//   "ambience" "day_length" (ticks, 1500), "year_length" (days, 0: no years), "weather_blob_cells" (0: unset),
//              "ambient_light": {"color": [r, g, b], "intensity"}, "seasons": [season objects], "climates".
// A "color" or "spawn" array shorter than 3 is ignored; its non-number elements read 0. Missing numbers of
// the "pollution" and "greenhouse" objects read 0.
//
// A season object: "id", "name" and "description" (locale keys, qualified with the dimension's definition
// id), "temperature" (kelvin offset, 0), "humidity" (0), "wind" (0), "precipitation" (1),
// "atmospheric_events" (1), "clouds" (0), "evaporation" (1).
//
// The accessors read the record on every call and keep nothing; any thread may call them while the world
// is open. A null record gives the defaults. Out pointers may be null.
//
// Override table: per dimension number 0..63, the dimension's empty (medium) block with its atmosphere flag
// and its day and year length as the server announced them. The client clears it on every connect and
// fills it from the server's announcements; the server fills it when it sets each dimension up. Every field
// is written with one atomic exchange and read with one atomic load, without a lock, so a reader may see a
// new empty block with the old flag between the two stores of dimension_empty_set. Dimension numbers of 64
// and above are ignored by the setters and read as 0 or false.
#pragma once

#include "world/worlds.h"

#include <cstdint>

// Number of dimension numbers in every per-dimension table.
constexpr uint32_t DIMENSION_MAX = 64;

struct dimension_pollution_t {
    float increase;
    float decay;
    float threshold;
    float color[3];
    uint8_t has_color;
};

struct dimension_greenhouse_t {
    float base;
    float increase;
    float decay;
    float sensitivity;
    float max_delta_k;
};

struct dimension_season_info_t {
    const char *id;          // the season's "id", borrowed from the record's JSON, or null
    const char *name;        // interned locale key, or null
    const char *description; // interned locale key, or null
    float temperature;       // kelvin offset
    float humidity;
    float wind;
    float precipitation;
    float atmospheric_events;
    float clouds;
    float evaporation;
};

// ---- accessors over a dimension record

// Fills x, y, z in blocks (zeros first).
void dimension_spawn_get(const dimension_entry_t *dimension, double out[3]);
// Ticks per day: "day_length" truncated; 1500 when missing or not above 0.
uint32_t dimension_day_length_get(const dimension_entry_t *dimension);
// Days per year: "year_length" truncated; 0 when missing or negative. 0 means no years.
uint32_t dimension_year_length_get(const dimension_entry_t *dimension);
// Weather blob size in climate cells, "weather_blob_cells" truncated and clamped to 0..65535; 0 is unset.
uint16_t dimension_weather_blob_cells_get(const dimension_entry_t *dimension);
// Sun irradiance at the tick: "solar_irradiance" times the sine of the day's phase while it is positive, 0
// at night and for a dimension without sun. The sun rises at tick 0 of a day and peaks a quarter day later.
float dimension_solar_irradiance(const dimension_entry_t *dimension, uint64_t tick);
// The solar irradiance times "solar_transmittance": what reaches the ground.
float dimension_surface_irradiance(const dimension_entry_t *dimension, uint64_t tick);
// "convective_coefficient", never negative; 20 by default.
float dimension_convective_coefficient(const dimension_entry_t *dimension);
// Zeros first, then the "ambient_light" colour and intensity.
void dimension_ambient_light_get(const dimension_entry_t *dimension, float color[3], float *intensity);
// Zeroes out; true, filling it, when "pollution" is an object.
bool dimension_pollution_get(const dimension_entry_t *dimension, dimension_pollution_t *out);
// Zeroes out; true, filling it, when "greenhouse" is an object.
bool dimension_greenhouse_get(const dimension_entry_t *dimension, dimension_greenhouse_t *out);

// The season at the tick: min(n · (day mod year) / year, n − 1), the day being tick / day_length. 0 when
// any of the three counts is 0 or less.
uint32_t dimension_season_index_at(int64_t day_length, int64_t year_length, int64_t season_count, uint64_t tick);
// The season of the record at the tick (the first season when the dimension has no years): its index, its
// "id" (null when it has none) and the number of seasons. False, with index 0, count 0 and no id, when
// "seasons" is missing, not an array or empty.
bool dimension_season_get(const dimension_entry_t *dimension, uint64_t tick, uint32_t *index, const char **id,
                          uint32_t *count);
// As dimension_season_get, filling the season's figures (defaults first, then the season's own values).
// Interns the name and description keys, so the interned strings must be running.
bool dimension_season_info_get(const dimension_entry_t *dimension, uint64_t tick, uint32_t *index,
                               dimension_season_info_t *info, uint32_t *count);

// ---- override table

// Stores the dimension's empty block (0 unset) and whether it carries the tag "base:atmosphere"; the flag
// is stored first.
void dimension_empty_set(uint32_t dimension, uint16_t block);
// The empty block, 0 when unset.
uint16_t dimension_empty_get(uint32_t dimension);
// Block 0 is empty in every phase; another block only in the gas phase (2) and when it is the dimension's
// empty block.
bool dimension_is_empty(uint32_t dimension, uint16_t block, uint32_t phase);
// Whether the empty block carries the tag "base:atmosphere".
bool dimension_atmosphere_get(uint32_t dimension);
// Stores the announced day length (ticks) and year length (days); negative values are stored as 0 and
// values above 4294967295 as 4294967295.
void dimension_cycle_set(uint32_t dimension, int64_t day_length, int64_t year_length);
// The stored values, 0 when unset.
uint32_t dimension_cycle_day_length_get(uint32_t dimension);
uint32_t dimension_cycle_year_length_get(uint32_t dimension);
// Clears all 64 entries.
void dimension_empty_reset(void);
