// Climates in the world: which climate governs each climate cell, and the per-dimension climate state that
// client and server share (atmosphere, wind, weather blobs, ambient temperature).
//
// A climate cell is a column of 64 × 64 blocks: cell (cx, cz) covers block columns 64·cx .. 64·cx + 63 on
// x and z, cx = floor(block x / 64) (block −1 lies in cell −1).
//
// Climate map (server only, one per dimension). Each candidate climate of the dimension ("ambience"
// "climates") scatters one jittered site per square of its grid, the grid spacing being its minimum cell
// radius; a site is valid when the generator's four climate noise channels at the site's cell centre lie in
// the climate's noise target ranges and a per-site draw passes its rarity. A cell takes the climate of
// highest selection priority (the first listed on a tie) whose nearest site is valid, else the default
// climate 0. Everything is a pure function of the seed, the generator, the candidate list and the climate
// definitions, so the map must be recreated when any of them changes. Selection keeps an 8192-entry cache
// of whole 64-bit words written and read atomically; it takes no lock and any thread may select, locate
// and sample at once, as long as the climate definitions do not change meanwhile.
//
// Climate state (client and server). Process-wide, per dimension number 0..63: the atmosphere (pollution
// and greenhouse gas), an optional wind override, the weather blob size, and one weather salt for the
// process taken from the world id. Each stored word is replaced by one atomic exchange and read by one
// atomic load, without a lock; a pair (atmosphere, wind override) is not replaced as a unit, so a reader may
// briefly see one new and one old field, and concurrent climate_atmosphere_add calls may lose an update
// (the server adds under its world lock). Dimension numbers of 64 and above are ignored by the setters and
// read as the defaults (0, false, 64 blob cells, the wind field's direction, the default speed). The
// computations are pure functions of their inputs and the state, so client and server agree.
//
// Log tag "Climate".
#pragma once

#include "content/climates.h"
#include "world/dimension.h"
#include "world/worldgen.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Entries of a climate map's selection cache.
constexpr size_t CLIMATE_MAP_CACHE_SIZE = 8192;

// One dimension's climate map; made by climate_map_create, freed by climate_map_destroy.
struct climate_map_t {
    const worldgen_t *worldgen; // noise source, borrowed; null samples zeros
    uint64_t seed;              // the world seed
    const char **candidates;    // interned climate ids in the dimension's order (an entry may be null)
    size_t candidate_count;
    // CLIMATE_MAP_CACHE_SIZE entries or null (no caching): a 48-bit tag in the upper bits and the climate
    // index + 1 in the low 16 bits; 0 is empty.
    std::atomic<uint64_t> *cache;
};

// A climate index for a climate cell; the client's region cache or a server's climate store.
typedef uint16_t (*climate_lookup_fn)(void *user, int32_t cell_x, int32_t cell_z);

// Reads the dimension's "ambience" "climates" (string elements, interned, in order; others skipped) and
// logs "Climate map ready: %zu candidate climate(s)" at debug level. A null dimension or one without the
// key gives an empty map. Null only when the map itself cannot be allocated; without memory for the
// candidates the map is empty, without memory for the cache it selects uncached.
climate_map_t *climate_map_create(const dimension_entry_t *dimension, const worldgen_t *worldgen, uint64_t seed);
// Null is ignored.
void climate_map_destroy(climate_map_t *map);
// True for null or a map without candidates.
bool climate_map_empty(const climate_map_t *map);
// The climate index of the cell: the claiming candidate of highest selection priority, the first listed on
// a tie; 0 (the default climate) for a null or empty map or when no candidate claims the cell. Candidates
// whose ids are unknown or name the default climate are skipped.
uint16_t climate_map_select(climate_map_t *map, int32_t cell_x, int32_t cell_z);
// The nearest cell (squared distance in cells, the first found on a tie) within radius cells of
// (cell_x, cell_z) whose selected climate is the given one. False when the map is null or empty, an out
// pointer is null, the radius is negative, the climate is not one of the map's candidates (the default
// climate never is) or no such cell is within the radius.
bool climate_map_locate(climate_map_t *map, uint16_t climate, int32_t cell_x, int32_t cell_z, int32_t radius,
                        int32_t *out_x, int32_t *out_z);
// The climate temperature offset (kelvin) at the block column, smoothed over the climates of the cells
// within 4 cells (256 blocks) so that it changes continuously across borders; 0 for a null or empty map.
float climate_map_temperature_offset(climate_map_t *map, int32_t x, int32_t z);
// The same smoothing with the climate of each cell from lookup(user, cell x, cell z); 0 without a lookup.
float climate_temperature_offset(climate_lookup_fn lookup, void *user, int32_t x, int32_t z);

// ---- climate state

struct climate_atmosphere_t {
    float pollution;
    float greenhouse;
};

struct climate_wind_override_t {
    uint8_t speed_set;
    float speed; // units of the callers; never negative once stored
    uint8_t direction_set;
    float direction; // radians
};

// The process's weather salt from the 16-byte world id: 0 for null or the all-zero id.
void climate_weather_salt_set(const uint8_t world_id[16]);
// Stores the dimension's weather blob size in climate cells; 0 unsets it.
void climate_weather_config_set(uint32_t dimension, uint16_t cells);
// The blob size in use: the stored size clamped to 4..1024, or 64 when unset.
uint32_t climate_weather_blob_cells(uint32_t dimension);
// The site, in climate cells, of the weather blob that holds the climate cell. Blobs are irregular cells
// about the blob size across whose borders are bent by two octaves of warp; they depend on the dimension
// number, the cell and the weather salt. Either out may be null.
void climate_weather_blob(uint32_t dimension, int32_t cell_x, int32_t cell_z, int32_t *out_x, int32_t *out_z);

// Null clears the override; otherwise stores a set speed as max(0, speed), a set direction as given (an
// unset one as 0) and then the flags.
void climate_wind_override_set(uint32_t dimension, const climate_wind_override_t *override_value);
// False when neither part is set; true otherwise, filling out when it is given.
bool climate_wind_override_get(uint32_t dimension, climate_wind_override_t *out);
// The wind field's direction in radians (−π..π) at the climate cell and tick: one random heading per
// lattice node 4 cells apart, interpolated in space, and a new set of headings every 6000 ticks, cross-faded
// over the whole epoch.
float climate_wind_direction(int32_t cell_x, int32_t cell_z, uint64_t tick);
// The override direction when one is set, else the field.
float climate_wind_direction_at(uint32_t dimension, int32_t cell_x, int32_t cell_z, uint64_t tick);
// The override speed when one is set, else default_speed.
float climate_wind_speed_at(uint32_t dimension, float default_speed);

// Stores max(0, each value); null stores 0, 0.
void climate_atmosphere_set(uint32_t dimension, const climate_atmosphere_t *atmosphere);
// False for dimension numbers of 64 and above (out zeroed); true otherwise, filling out when given.
bool climate_atmosphere_get(uint32_t dimension, climate_atmosphere_t *out);
// Adds each non-zero delta to its stored value and stores max(0, sum).
void climate_atmosphere_add(uint32_t dimension, float pollution_delta, float greenhouse_delta);
// Pollution over the record's "pollution" threshold, clamped to 0..1; 0 without a "pollution" object or a
// positive threshold.
float climate_pollution_normalized(const dimension_entry_t *record, uint32_t dimension);
// The greenhouse rise in kelvin: (greenhouse − base) · sensitivity when positive, capped by max_delta_k when
// that is positive; 0 without a "greenhouse" object or with a sensitivity of 0.
float climate_greenhouse_delta_k(const dimension_entry_t *record, uint32_t dimension);
// The ambient air temperature in kelvin, summed in this order: the physics base temperature, the season's
// offset, the daily solar swing around the base, the greenhouse rise, the climate's offset and the
// temperature deltas of the weather's environmental effects. The climate and weather may be null.
float climate_ambient_temperature_k(const dimension_entry_t *record, uint32_t dimension, const climate_def_t *climate,
                                    const weather_def_t *weather, uint64_t tick);
