// Weather visuals and the weather map: the client's picture of the server's climate and weather.
//
// The server decides climate and weather; the client only shows them. wx_state_t turns the climate and
// weather definitions at the camera into smoothed visual quantities (clouds, fog, precipitation, atmosphere
// colour, volumetric medium, wind) and records lightning flashes; wx_map_t keeps a 96 × 96 map of climate
// cells (64 × 64 blocks each) of the same quantities around the player for the cloud and precipitation
// shaders. Smoothed quantities are pairs: the target, set when the inputs change, and the current value,
// which follows it a little every frame.
//
// Where the numbers come from is a table of function pointers (wx_sources_t): the client network session's
// climate and weather caches, the content registries and the climate model. wx_sources_network fills it
// with the real ones; tests give their own.
//
// Ownership and threads: the render session owns one state and one map and calls everything here on the
// main thread while it records a frame. Nothing here locks; the sources take their own locks.
#pragma once

#include "content/climates.h"
#include "net/packet.h"
#include "world/climate.h"

#include <cstddef>
#include <cstdint>

struct client_network_t;
struct r_atmos_dimension_t;
struct r_fog_record_t;
struct r_volumetric_params_t;

// Sky exposure and openness at the camera (r_sky_cover_step in render/renderer_atmosphere_internal.h).
struct r_sky_cover_t {
    float exposure; // 1 open sky, 0 under a roof
    float openness;
};

// ---- sources -------------------------------------------------------------------------------------------

struct wx_sources_t {
    void *user; // handed to the first three (the client network session)
    // Climate index at a block column (0 unknown).
    uint16_t (*climate_at)(void *user, uint16_t dimension, int32_t x, int32_t z);
    // The weather at a block column and its tick window [from, until); false when none is known.
    bool (*weather_at)(void *user, uint16_t dimension, int32_t x, int32_t z, uint16_t *out_weather, uint64_t *out_from,
                       uint64_t *out_until);
    // Takes up to capacity queued weather events.
    uint32_t (*events_poll)(void *user, packet_weather_event_t *out, uint32_t capacity);
    const climate_def_t *(*climate_def)(uint32_t climate_index);
    const weather_def_t *(*weather_def)(uint32_t weather_index);
    uint16_t (*weather_id)(const char *id); // registered index of a weather id, 0 when unknown
    float (*wind_direction_at)(uint32_t dimension, int32_t cell_x, int32_t cell_z, uint64_t tick);
    float (*wind_speed_at)(uint32_t dimension, float default_speed);
    bool (*atmosphere_get)(uint32_t dimension, climate_atmosphere_t *out);
    // Event type of "client:wx_strike" when registered, else EVENTS_TYPE_INVALID (nothing is dispatched).
    uint32_t strike_event_type;
    // Change counter of what climate_at and weather_at answer: it moves whenever they may answer differently.
    // Null: unknown, so the weather map looks every cell up again at every refresh.
    uint64_t (*revision)(void *user);
};
// The real sources: the session's caches (a null session knows nothing), the registries, the climate model;
// no strike event type (the render session hands in the registered "client:wx_strike").
void wx_sources_network(wx_sources_t *out, client_network_t *session);

// ---- visual state --------------------------------------------------------------------------------------

struct wx_pair_t {
    float target;
    float current;
};
struct wx_pair3_t {
    float target[3];
    float current[3];
};

constexpr uint32_t WX_FLASH_SLOTS = 4;
constexpr uint64_t WX_FLASH_MS = 800;
struct wx_flash_t {
    float position[3];
    float color[3];
    float strength;
    float seed;
    uint64_t time_ms; // 0: free
};

struct wx_state_t {
    uint8_t override_set; // renderer_weather_override forces the visual weather
    uint8_t targets_set;  // the inputs below were applied at least once since the reset
    uint16_t climate;     // inputs of the last target computation
    uint16_t weather;
    uint32_t season; // as u32: −1 reads as no season
    const char *overlay_shader;
    const char *cloud_shader;
    const char *sky_shader;
    wx_pair_t fog;
    wx_pair_t coverage;
    wx_pair_t precipitation;
    wx_pair_t overlay;
    const char *volumetric_shader;
    wx_pair_t volumetric_density;
    wx_pair_t volumetric_intensity;
    wx_pair_t volumetric_anisotropy;
    wx_pair_t volumetric_distance;
    wx_pair3_t volumetric_color;
    wx_pair3_t atmosphere_color;
    wx_pair_t cloud_height;
    wx_pair_t cloud_thickness;
    wx_pair_t cloud_density;
    float wind_multiplier; // of the weather at the camera
    float wind_speed;      // blocks per second at the camera
    float wind_direction;  // radians at the camera
    float cloud_wind[2];   // wind speed × (cos, sin) of the direction
    double wind_phase;     // 0..2π
    float cloud_drift[4];  // x, z (within ±3072), evolution clock, view travel
    r_sky_cover_t sky;     // sky exposure and openness
    uint64_t last_update_ms;
    wx_flash_t flashes[WX_FLASH_SLOTS];
};

// What one climate cell under one weather looks like.
struct wx_cell_t {
    float coverage;
    float precipitation;
    float thickness; // blocks
    float density;
    float wind_multiplier;
    float cloud_height;        // blocks
    uint8_t has_precipitation; // the weather has a precipitation effect
};

// One frame's inputs.
struct wx_frame_t {
    uint64_t now_ms; // monotonic clock
    uint64_t tick;   // world tick
    double camera[3];
    float camera_side[3]; // the camera's side (right) vector
    uint8_t network;      // a client network session exists
    uint8_t session;      // the render session is active
};

// Resets the state for a dimension load: pairs of coverage, atmosphere colour and the volumetric values
// seeded from the dimension, cloud height 320, thickness 130, density 0.55, everything else 0, sky open.
void wx_state_reset(wx_state_t *state, const r_atmos_dimension_t *dimension);

// Evaluates one climate and weather pair in a season (−1: none) for the dimension.
void wx_cell_visuals_defs(const r_atmos_dimension_t *dimension, const climate_def_t *climate,
                          const weather_def_t *weather, int32_t season, wx_cell_t *out);
// The same by index, through the sources' definition lookups.
void _wx_cell_visuals(const r_atmos_dimension_t *dimension, const wx_sources_t *sources, uint16_t climate,
                      uint16_t weather, int32_t season, wx_cell_t *out);
// Installs the targets of a climate, weather and season and stores them as the last inputs.
void _wx_targets_compute(wx_state_t *state, const r_atmos_dimension_t *dimension, const wx_sources_t *sources,
                         uint16_t climate, uint16_t weather, int32_t season);
// The weather at the camera's column: the cached weather when its tick window contains the tick, else 0.
uint16_t wx_weather_at(const wx_sources_t *sources, uint16_t dimension, int32_t x, int32_t z, uint64_t tick);
// Per frame while a network session exists and no override is set: the inputs at the camera, and
// _wx_targets_compute when they differ from the last ones.
void wx_targets_update(wx_state_t *state, const r_atmos_dimension_t *dimension, const wx_sources_t *sources,
                       const wx_frame_t *frame, int32_t season);
// Per frame before drawing: time step, wind at the camera, lightning events, smoothing of every pair,
// cloud drift, evolution clock, view travel and wind phase. mean_wind is the weather map's mean wind or null
// when the map is not valid. Returns the frame step dt in seconds.
float wx_frame_step(wx_state_t *state, const r_atmos_dimension_t *dimension, const wx_sources_t *sources,
                    const wx_frame_t *frame, const float *mean_wind);
// Records a lightning flash (colour null: white; strength of 0 or below: 1) in the first free slot, else the
// oldest, and dispatches "client:wx_strike" {x, y, z, strength} when that type is known.
void _wx_strike_add(wx_state_t *state, const wx_sources_t *sources, const float position[3], const float *color,
                    float strength, uint64_t now_ms);
// Forces the visual weather. Null, "auto" or "clear" lifts the override and resets the targets to clear
// weather; any other id must be registered (or be "base:weather/clear"), else false and nothing changes.
// The override installs that weather's targets with the last climate and the season; an intensity of 0 or
// more (capped at 1) then scales the precipitation and overlay targets.
bool wx_override(wx_state_t *state, const r_atmos_dimension_t *dimension, const wx_sources_t *sources,
                 const char *weather_id, float intensity, int32_t season);

// The volumetric medium parameters of the frame: the current colour, density, anisotropy, distance and
// intensity and the medium shader, with the four user settings.
void wx_volumetric_params(const wx_state_t *state, float user_intensity, float horizon, float horizon_lobe,
                          float aureole, r_volumetric_params_t *out);

// ---- weather map ---------------------------------------------------------------------------------------

constexpr uint32_t WX_MAP_SIZE = 96;
constexpr uint32_t WX_MAP_CELLS = WX_MAP_SIZE * WX_MAP_SIZE;
constexpr uint32_t WX_MAP_WIND_PER_FRAME = 576;
constexpr uint64_t WX_MAP_REFRESH_MS = 249;

struct wx_map_t {
    uint8_t valid;
    uint16_t dimension;
    int32_t origin[2];    // climate cells
    uint8_t upload_dirty; // one bit per frame in flight
    uint64_t last_refresh_ms;
    uint32_t wind_cursor;
    uint8_t max_coverage_byte;
    float deck[2]; // cloud deck bottom and top
    float mean_wind[2];
    float values[WX_MAP_CELLS][4]; // coverage, precipitation, min(thickness / 1000, 1), density
    uint8_t texels[WX_MAP_CELLS][4];
    float wind[WX_MAP_CELLS][2];
    float wind_multiplier[WX_MAP_CELLS];
    float cloud_height[WX_MAP_CELLS]; // 0: unset

    // What a refresh works from, kept so that a refresh whose inputs did not change costs no lookups: the
    // sources' answers per cell (climate, weather and its tick window), valid while the sources' revision
    // stays the same and the cells do not move; the targets each cell was last evaluated with, for the
    // weather active then and the season.
    uint8_t lookups_valid;
    uint8_t targets_valid;
    uint8_t any_cloud;          // some cell had coverage at the last refresh
    uint8_t wind_lengths_moved; // a cell's wind length changed since the last upload was asked for
    uint64_t lookups_revision;
    int32_t targets_season;
    float settled_rate; // the largest rate at which a refresh changed nothing since the targets moved; -1
    uint16_t look_climate[WX_MAP_CELLS];
    uint16_t look_weather[WX_MAP_CELLS];
    uint64_t look_window[WX_MAP_CELLS][2]; // [from, until) of look_weather
    uint16_t target_climate[WX_MAP_CELLS]; // the climate and weather the targets were evaluated with
    uint16_t target_weather[WX_MAP_CELLS];
    float targets[WX_MAP_CELLS][6];   // the four values, cloud height, wind multiplier
    double wind_length[WX_MAP_CELLS]; // length of each cell's wind, for the mean
};
// A zeroed, invalid map; null when memory runs out. Free with wx_map_destroy (null allowed).
wx_map_t *wx_map_create(void);
void wx_map_destroy(wx_map_t *map);
// The map origin for a camera chunk coordinate: (floor(chunk / 32) − 1) × 32.
int32_t wx_map_origin_for(int32_t chunk);
// Upkeep for a frame: when allowed (network, no override, session active) the origin follows the camera,
// cells shift or reset, values refresh (forced or every 250 ms) and 576 cells get their wind; otherwise the
// map becomes invalid. A refresh looks the cells up again only when the sources' revision moved (or they have
// none), and one whose targets did not change and that can no longer move a value is skipped; the upload
// bits are set only when what the upload reads changed.
void wx_map_update(wx_map_t *map, const wx_state_t *state, const r_atmos_dimension_t *dimension,
                   const wx_sources_t *sources, const wx_frame_t *frame, int32_t season);
// The four-float texels: per cell (length of its wind, 0, its smoothed cloud height, 0).
void wx_map_pack_float_texels(const wx_map_t *map, float *out /* WX_MAP_CELLS × 4 */);

// ---- weather parameter block ---------------------------------------------------------------------------

// The 208-byte block the weather, cloud and sky shaders read (fields not listed are 0).
struct wx_params_t {
    float origin[2];                  // 0x00: map origin in blocks
    float cell_size;                  // 0x08: 64.0
    float valid;                      // 0x0C
    float flashes[WX_FLASH_SLOTS][4]; // 0x10: x, z, age / 800, strength; (0, 0, 1, 0) when free
    float deck[2];                    // 0x50
    float evolution;                  // 0x58
    float pad0;                       // 0x5C
    float drift[2];                   // 0x60
    float wind_dir[2];                // 0x68
    float coverage;                   // 0x70
    float precipitation;              // 0x74
    float thickness;                  // 0x78
    float density;                    // 0x7C
    float cloud_height;               // 0x80
    float wind_speed;                 // 0x84
    float pad1[2];                    // 0x88
    float light_tint[3];              // 0x90
    float pad2;                       // 0x9C
    float fog_color[3];               // 0xA0
    float pad3;                       // 0xAC
    float march_samples;              // 0xB0
    float march_range;                // 0xB4: 14000.0
    float divisor;                    // 0xB8
    float frame;                      // 0xBC: low 16 bits of the frame counter
    float weather_fog[2];             // 0xC0: start and inverse range
    float cloud_deck_top;             // 0xC8
    float pad4;                       // 0xCC
};
static_assert(offsetof(wx_params_t, flashes) == 0x10);
static_assert(offsetof(wx_params_t, deck) == 0x50);
static_assert(offsetof(wx_params_t, evolution) == 0x58);
static_assert(offsetof(wx_params_t, drift) == 0x60);
static_assert(offsetof(wx_params_t, wind_dir) == 0x68);
static_assert(offsetof(wx_params_t, coverage) == 0x70);
static_assert(offsetof(wx_params_t, thickness) == 0x78);
static_assert(offsetof(wx_params_t, wind_speed) == 0x84);
static_assert(offsetof(wx_params_t, light_tint) == 0x90);
static_assert(offsetof(wx_params_t, fog_color) == 0xA0);
static_assert(offsetof(wx_params_t, march_samples) == 0xB0);
static_assert(offsetof(wx_params_t, march_range) == 0xB4);
static_assert(offsetof(wx_params_t, divisor) == 0xB8);
static_assert(offsetof(wx_params_t, frame) == 0xBC);
static_assert(offsetof(wx_params_t, weather_fog) == 0xC0);
static_assert(offsetof(wx_params_t, cloud_deck_top) == 0xC8);
static_assert(sizeof(wx_params_t) == 208);

// The flash table entry of a slot at now: (x, z, age / 800, strength) while younger than 800 ms, else
// (0, 0, 1, 0).
void wx_flash_entry(const wx_flash_t *flash, uint64_t now_ms, float out[4]);
// Frees the slots of flashes 800 ms or older.
void wx_flashes_expire(wx_state_t *state, uint64_t now_ms);

// One lightning bolt to draw this frame.
struct wx_bolt_t {
    float offset[3]; // flash position minus the camera
    float age;       // 0..1 of the 800 ms
    float color[3];
    float strength; // flash strength × sky exposure
    float seed;
};
// The bolts of the frame: flashes 800 ms or older free their slots; the others are drawn when strength × sky
// exposure exceeds 0.005 (so none under a roof). Returns the count written to out (at most 4).
uint32_t wx_bolts_collect(wx_state_t *state, uint64_t now_ms, const double camera[3], float sky_exposure,
                          wx_bolt_t out[WX_FLASH_SLOTS]);

struct wx_params_input_t {
    float day_factor;
    float fog_color[3]; // _fog_color_compute, or (0.007, 0.009, 0.016) without an atmosphere
    const r_fog_record_t *fog;
    int32_t clouds_setting; // "graphics.clouds"
    uint32_t frame_counter;
    uint64_t now_ms;
};
// Fills the block from the state, the map (null or invalid: no map) and the frame's figures.
void wx_params_build(const wx_state_t *state, const wx_map_t *map, const wx_params_input_t *input, wx_params_t *out);
