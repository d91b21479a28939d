// The world renderer's atmosphere: the CPU records and maths, then the render session's atmosphere built on them.
//
// CPU side: the dimension settings it reads, the sun and season, the tint palette, the sky figures, the fog, the
// world overlays (weather overlay, lightning, submersion tint), the clouds' quality, history and uniform records
// and the volumetric light's quality, distance and uniform records. These are plain maths and state on
// caller-owned records: no Vulkan, no globals. The render session owns one of each record (inside its session
// state) and calls these functions on the main thread while it records a frame; the GPU passes take the records
// and push blocks built here unchanged. The records that a shader reads (cloud parameters and pushes, volumetric
// parameters and push, submerged push) have fixed layouts, asserted below, that the GLSL declares in the same
// order. The weather visuals and the weather map (render/weather.h) and the celestial bodies
// (render/r_celestial.h) build on these records.
//
// Session side (the last section): the atmosphere's state in g_renderer (one r_atmos_session_t), the dimension
// load, the per-frame update and decisions and the GPU passes (celestials, the weather's sky layer, clouds,
// volumetric light, weather overlay, lightning and the submerged tint). renderer_atmos.cpp owns the state, the frame
// update and the frame's decisions; renderer_atmos_passes.cpp owns the Vulkan objects and records the draws;
// render/clouds.* and render/volumetric.* are the cloud and sun-shaft records. Every effect degrades alone: a missing
// or failing shader or object switches only that effect off, with one warning.
//
// The world update computes the frame's figures (_atmos_frame_update). The prepass (renderer_draw.cpp) decides what
// the frame draws once it knows about the sun's shadows (_atmos_frame_plan) and calls the passes in its order: after
// the sun shadow pass the weather map upload and the cloud shadow map; in the scene right after the sky the
// celestials and the sky layer; after the scene the clouds, the sun shafts and the world overlays drawn into the
// reopened scene colour (or, when the scene goes straight into the swapchain pass, the overlays at the end of the
// scene). The clouds and the sun shafts take the frame's projection, that of the scene (r_frame_view_t).
//
// The celestial bodies have their own pipelines and layout (render/r_celestial_gpu.h), so they are drawn also when
// the weather's objects are missing; so are the sun shafts, which read only the sun's shadow set and the scene's
// depth. The other full-screen passes use "base:shaders/sky.vert" and one pipeline layout: set 0 is the weather map
// set (render/weather_draw.h: the weather parameter block wx_params_t and the map textures), and a push range of 128
// bytes holds the pass's own block (the session records and those of the CPU side, each static_asserted). Main
// thread only.
#pragma once

#include "client/vulkan.h"
#include "engine/json_alloc.h"
#include "render/r_celestial_gpu.h"
#include "render/weather.h"

#include <cstddef>
#include <cstdint>

// Seasons a dimension's render settings keep; later seasons are not read.
constexpr uint32_t R_SEASONS_MAX = 16;
// Period of the shader clock in seconds (about 1600π): clock values are taken modulo it.
constexpr double R_CLOCK_PERIOD = 5026.548245743664;
// Day length in ticks when neither the server nor the dimension gives one.
constexpr uint64_t R_DAY_LENGTH_DEFAULT = 1500;

// ---- dimension settings --------------------------------------------------------------------------------

// The scattering medium of the sun shafts: a dimension's "volumetric" object, or a season's over it.
struct r_volumetric_record_t {
    float color[3];     // 1.0, 0.96, 0.88
    float density;      // 0
    float anisotropy;   // 0.72
    float distance;     // blocks, 80
    float intensity;    // 1.0
    const char *shader; // interned shader key, null for the default
};

// Writes the defaults listed above. The dimension load reads a dimension's and its seasons' "volumetric" objects
// over them (renderer_dimension.cpp).
void r_volumetric_record_default(r_volumetric_record_t *out);

// What the atmosphere reads of the dimension render settings of the render session. The session's
// dimension load fills it (its defaults are those of r_atmos_dimension_default).
struct r_atmos_dimension_t {
    uint16_t index;            // dimension number
    uint8_t has_atmosphere;    // the empty block carries "base:atmosphere"
    uint8_t pollution_flag;    // "pollution" had a colour and a threshold above 0
    float atmosphere_color[3]; // 0.2, 0.42, 1.0
    float sun_color[3];        // 1.0, 1.0, 0.85
    float cloud_color[3];      // 0.96, 0.96, 0.98
    float cloud_coverage;      // 0.25
    float cloud_height;        // blocks, 384
    const char *cloud_shader;  // interned, or null
    float pollution_color[3];  // meaningful while pollution_flag is set
    float pollution_threshold; // 0
    uint64_t day_length;       // ticks, 1500
    uint32_t season_count;     // 0..R_SEASONS_MAX
    float season_clouds[R_SEASONS_MAX];
    float season_wind[R_SEASONS_MAX];
    const char *season_ids[R_SEASONS_MAX]; // interned, or null
    r_volumetric_record_t volumetric;      // the dimension's
    r_volumetric_record_t season_volumetric[R_SEASONS_MAX];
};

// The dimension defaults: every field as commented above, no seasons, volumetric records at their defaults.
void r_atmos_dimension_default(r_atmos_dimension_t *out);
// True when the season index names one of the dimension's seasons (−1 and indices past the count do not).
bool r_atmos_season_valid(const r_atmos_dimension_t *dimension, int32_t season);

// ---- sun, season and sky (renderer_sun.cpp) ------------------------------------------------------------

// Day length L in ticks: the server's announced day length when above 0, else the dimension's when not 0,
// else R_DAY_LENGTH_DEFAULT.
uint64_t r_day_length_resolve(uint64_t announced_day_length, uint64_t dimension_day_length);
// The sun vector at the tick: θ = 2π (tick mod L) / L, (cos θ, sin θ, 0.25) / √1.0625. Returns the sun
// strength: 0 with the sun at or below the horizon, else smoothstep of min(4 y, 1). L of 0 counts as 1500.
float _sun_compute(uint64_t tick, uint64_t day_length, float out_sun[3]);
// Day factor: smoothstep of (sun height + 0.1) / 0.2 clamped to 0..1.
float r_day_factor(float sun_height);
// The season index at the tick, −1 when the dimension has no seasons or no year length:
// count × ((tick / L) mod year) / year, at most count − 1.
int32_t _season_index_get(uint64_t tick, uint64_t day_length, uint64_t year_length, uint32_t season_count);
// World seconds for the celestial shaders: (tick mod 100000) / tick rate (20 when the rate is 0) and the day
// phase (tick mod L) / L.
void r_celestial_clock(uint64_t tick, uint32_t tick_rate, uint64_t day_length, float *out_seconds,
                       float *out_day_phase);

// The lighting half of the scene push block (bytes 0x50..0x7F) that every block shader reads: the sun vector and
// the moon light, the sun colour and strength, the ambient light and the moon colour packed as 0x00BBGGRR (the
// raw bits of the last float).
struct r_scene_light_t {
    float sun[3];
    float moon_light; // min(-sun y, 1) x moon intensity with the sun at or below the horizon, else 0
    float sun_color[3];
    float sun_strength;
    float ambient[3]; // the dimension's ambient light moved towards ambient x pollution colour by the pollution
    uint32_t moon_color;
};
static_assert(sizeof(r_scene_light_t) == 48);
struct r_scene_light_input_t {
    const float *sun; // 3
    float sun_strength;
    const float *sun_color;  // 3
    const float *moon_color; // 3
    float moon_intensity;
    const float *ambient;         // 3
    const float *pollution_color; // 3, read while pollution > 0
    float pollution;              // 0..1
};
void r_scene_light_build(const r_scene_light_input_t *in, r_scene_light_t *out);
// The pollution amount that colours the ambient light: clamp(pollution / threshold, 0, 1) when the dimension
// has a pollution colour, a threshold above 0 and a known atmosphere; else 0.
float r_pollution_amount(bool flag, float threshold, bool known, float pollution);

// The 256-entry block tint palette (r, g, b, a per entry) that the block shaders index by tint slot.
constexpr uint32_t R_TINT_PALETTE_SIZE = 256;
struct r_tint_palette_t {
    float entries[R_TINT_PALETTE_SIZE][4];
    int32_t season; // the season index it was built for
    uint8_t built;
};
// What the palette is made of: climate slots 1..climate_slot_count name a climate index each; slots above
// them and below palette_size take the fixed tint colours (fixed_colors[i], 0xRRGGBB, for slot i; null or a
// short table gives white); the foliage lookup is climates_foliage_color unless replaced.
struct r_tint_palette_input_t {
    const uint16_t *slot_climates; // slot_climates[i] is the climate of slot i (index 0 unused)
    uint32_t climate_slot_count;   // climate slots, from 1
    uint32_t palette_size;         // climate slot count + 1 + fixed tints, at most 256
    const uint32_t *fixed_colors;  // indexed by slot, or null
    uint32_t fixed_color_count;    // entries of fixed_colors
    const char *season_id;         // the current season's id, null without a season
    bool (*foliage)(uint32_t climate_index, const char *name, uint32_t *out); // null: climates_foliage_color
};
// Rebuilds the palette when it was never built or was built for another season index; true when it was
// rebuilt (the caller then drops cached item previews).
bool r_tint_palette_update(r_tint_palette_t *palette, const r_tint_palette_input_t *input, int32_t season);

// A cell counts as sky cover when its main block, or failing that one of its strata (the first that is not
// 0), is not 0, is not in the gas phase, either has no definition or is solid in its phase with a
// transparency of 0 or below, and is not tagged "base:canopy".
struct r_cover_block_t {
    uint16_t block;
    uint8_t phase; // 0 solid, 1 liquid, 2 gas
    uint8_t has_definition;
    uint8_t solid;
    uint8_t canopy;
    float transparency;
};
bool r_sky_cover_block_counts(const r_cover_block_t *block);

// The camera's chunk column as the sky cover count and the surface depth see it. chunk_y is an absolute
// chunk coordinate, local_y a cell row 0..63 of the camera's x, z column in that chunk.
struct r_column_chunk_t {
    uint8_t loaded;  // in the client's chunk store
    uint8_t uniform; // one palette entry
    uint8_t opaque;  // uniform: its block is opaque (cell 0, 0, 0)
    uint8_t counts;  // uniform: its block counts as cover (r_sky_cover_block_counts)
};
struct r_column_source_t {
    void *user;
    r_column_chunk_t (*chunk)(void *user, int32_t chunk_y);
    // Opaque: the cell's column occupancy is at least 0.9999.
    bool (*cell_opaque)(void *user, int32_t chunk_y, int32_t local_y);
    bool (*cell_counts)(void *user, int32_t chunk_y, int32_t local_y);
};
// Chunk layers the cover count climbs at most; the surface depth climbs at most R_SURFACE_CHUNKS_MAX.
constexpr int32_t R_COVER_CHUNKS_MAX = 17;
constexpr int32_t R_SURFACE_CHUNKS_MAX = 64;
// Cover cells above the camera cell (world row camera_cell_y), from the cell above the camera upwards through
// at most 17 loaded chunk layers; a uniform opaque counting chunk adds its whole height at once. Stops once
// the count reaches 3.
uint32_t r_sky_cover_count(const r_column_source_t *column, int32_t camera_cell_y);
// Blocks of the camera below the surface: the top of the highest opaque cell of the column, from the highest
// chunk of the unbroken run of loaded chunks above the camera's chunk down to the camera's cell, minus the
// camera's y; 0 when the camera is not below a surface.
float r_surface_depth(const r_column_source_t *column, double camera_y);
// When to recompute: the cover count when the camera cell changed or more than 249 ms passed; the surface
// depth every 500 ms.
struct r_sky_cover_cache_t {
    uint8_t valid;
    int32_t cell[3];
    uint64_t cover_ms;
    uint32_t count;
    uint8_t depth_valid;
    uint64_t depth_ms;
    float depth;
};
bool r_sky_cover_due(const r_sky_cover_cache_t *cache, const int32_t cell[3], uint64_t now_ms);
bool r_surface_depth_due(const r_sky_cover_cache_t *cache, uint64_t now_ms);

// Sky exposure and openness (r_sky_cover_t, render/weather.h), smoothed towards their targets by 1 − e^(−4 dt):
// exposure towards 1 with a cover count of 0, openness towards 1 with a count below 3; both towards 1 without chunks
// to look at.
void r_sky_cover_step(r_sky_cover_t *cover, uint32_t cover_count, bool have_chunks, float dt);

// Horizon dip of the sky: −0.02 underground (surface depth above 0); else with d = camera y − floor y,
// −0.02 when d ≤ 0, min(−d / √(d² + reach²), −0.02) otherwise. The floor and reach come from far terrain
// (far plane above 0 and a floor height known) or the render distance r clamped to 1..2:
// reach (r + 0.5) × 64, floor (camera chunk y − r) × 64.
float r_horizon_dip(float surface_depth, float camera_y, bool lod_on, float lod_far_plane, bool lod_floor_known,
                    float lod_floor_y, int32_t render_distance, int32_t camera_chunk_y);
// Cloud darkening: 1 − 0.45 × min(q, 1), q = (coverage − dimension coverage) / max(1 − dimension coverage,
// 0.05); 1 when q is negative.
float r_cloud_darkening(float coverage, float dimension_coverage);
// Luma of a linear colour: 0.2126 r + 0.7152 g + 0.0722 b.
float r_luma(const float color[3]);
// Cloud light tint per channel: (A × 0.5 / max(luma(A), 0.001) + 0.5) × (0.66 × day factor + 0.14).
void r_cloud_light_tint(const float atmosphere[3], float day_factor, float out[3]);
// Sky fog: the weather fog capped at 1 when fog is on and the camera is not underground, else 0.
float r_sky_fog(bool fog_enabled, float surface_depth, float weather_fog);

// The four floats of the sky parameter block: precipitation, atmosphere flag, cloud darkening, and how much fog
// holds the horizon: 1 while the distance fog is drawn (the far terrain's edge is then faded out entirely, and the
// sky there must be the fog colour it faded into), else the sky fog capped at 1.
struct r_sky_figures_t {
    float precipitation;
    float atmosphere; // 1.0 with an atmosphere, else 0.0
    float cloud_darkening;
    float horizon_fog;
};
static_assert(sizeof(r_sky_figures_t) == 16);
void r_sky_params_build(float precipitation, bool has_atmosphere, float coverage, float dimension_coverage,
                        float sky_fog, bool distance_fog_drawn, r_sky_figures_t *out);

// ---- fog (renderer_fog.cpp) ----------------------------------------------------------------------------

// The fog figures, seven floats in the order the frame block takes them.
struct r_fog_record_t {
    float distance_start;
    float distance_inv_range; // 1 / (end − start)
    float weather_start;
    float weather_inv_range;
    float cloud_deck_top; // cloud height + max(thickness, 8)
    float in_cloud;
    float underground;
};
static_assert(sizeof(r_fog_record_t) == 28);

struct r_fog_input_t {
    bool fog_enabled;      // "graphics.fog"
    float lod_far_plane;   // r_lod_far_plane, 0 without far terrain
    float sky_openness;    // r_sky_cover_t.openness
    float surface_depth;   // blocks of the camera below the surface
    float weather_fog;     // current weather fog amount
    float cloud_height;    // current
    float cloud_thickness; // current
    float camera_y;
};
void _fog_compute(const r_fog_input_t *input, r_fog_record_t *out);
// The fog colour for the day factor s with an atmosphere (callers use (0.007, 0.009, 0.016) without one):
// the base (0.035 + 0.585 s, 0.04 + 0.62 s, 0.05 + 0.65 s) darkened by the cloud darkening, and the
// atmosphere colour desaturated to 20 % of its chroma scaled to the base's brightness, clamped to 0..1.
void _fog_color_compute(float day_factor, float coverage, float dimension_coverage, const float atmosphere[3],
                        float out[3]);

// ---- pipeline caches by shader name (renderer_overlays.cpp) --------------------------------------------

// A small cache of pipelines keyed by shader name that remembers failures: the submerged tints keep 8 per
// pass kind, the cloud march 4, the volumetric march 8. The pipeline is an opaque handle (a VkPipeline in
// the passes); null means the shader could not be built and is not retried.
constexpr uint32_t R_PIPELINE_CACHE_MAX = 8;
struct r_pipeline_cache_entry_t {
    char name[128];
    VkPipeline pipeline;
};
struct r_pipeline_cache_t {
    r_pipeline_cache_entry_t entries[R_PIPELINE_CACHE_MAX];
    uint32_t count;
    uint32_t capacity; // 1..R_PIPELINE_CACHE_MAX
};
// Builds the pipeline of a shader name; null on failure. user is the caller's own context, handed through.
typedef VkPipeline (*r_pipeline_build_fn)(void *user, const char *name);
void r_pipeline_cache_init(r_pipeline_cache_t *cache, uint32_t capacity);
// The cached pipeline of the name. On a miss with room, build is called once: a pipeline is stored, a
// failure logs the warning format (one %s, the name; tag "Renderer") and stores null. A full cache or a
// name longer than 127 characters gives null without building or logging.
VkPipeline r_pipeline_cache_get(r_pipeline_cache_t *cache, const char *name, r_pipeline_build_fn build, void *user,
                                const char *warning_format);
// Hands every stored pipeline to destroy (when given) and empties the cache.
void r_pipeline_cache_clear(r_pipeline_cache_t *cache, void (*destroy)(void *user, VkPipeline pipeline), void *user);

// ---- world overlays (renderer_overlays.cpp) ------------------------------------------------------------

// The weather overlay of the frame: with the weather's own overlay shader its strength is sky exposure ×
// current overlay; without one, sky exposure × current precipitation with the rain shader when that exceeds
// 0.005. shader is null when nothing is drawn.
struct r_weather_overlay_t {
    const char *shader;
    float strength;
};
constexpr const char *R_RAIN_SHADER = "base:shaders/weather/rain";
constexpr const char *R_LIGHTNING_SHADER = "base:shaders/weather/lightning";
r_weather_overlay_t r_weather_overlay_pick(const char *overlay_shader, float overlay_current,
                                           float precipitation_current, float sky_exposure);

// Submersion: which medium, if any, the eye is in. The caller describes the eye cell; the rules decide.
constexpr uint32_t R_SUBMERGE_LAYERS_MAX = 16; // main block and up to 15 strata
constexpr uint32_t R_SUBMERGE_GASES_MAX = 8;
struct r_submerge_layer_t {
    uint16_t block;
    uint8_t phase; // 0 solid, 1 liquid, 2 gas
    float top;     // 0..1 of the cell
};
struct r_submerge_gas_t {
    uint16_t block;
    uint16_t amount;
};
struct r_submerge_cell_t {
    r_submerge_layer_t layers[R_SUBMERGE_LAYERS_MAX]; // main block first (when not 0), then the strata
    uint32_t layer_count;
    r_submerge_gas_t gases[R_SUBMERGE_GASES_MAX];
    uint32_t gas_count;
    // Whether the cell above (dy +1) or below (dy −1) holds the block.
    bool (*neighbour_holds)(void *user, int32_t dy, uint16_t block);
    void *user;
};
// A gas's properties for the submersion rules.
struct r_gas_info_t {
    uint8_t visible; // r_gas_visible
    uint8_t heavy;   // r_gas_heavy
};
typedef r_gas_info_t (*r_gas_info_fn)(void *user, uint16_t block);
// A gas is visible when it is not 0, not the dimension's empty block, not tagged "base:atmosphere" and has a
// gas-phase opacity above 0.
bool r_gas_visible(uint16_t gas, uint16_t empty_block, bool atmosphere_tag, uint8_t gas_opacity);
// A gas is heavy when the empty block has a density above 0 and the gas's density is at least the empty
// block's minus 0.01 (a gas without a density counts 0).
bool r_gas_heavy(float empty_density, float gas_density);

constexpr uint8_t R_MEDIUM_NONE = 0;
constexpr uint8_t R_MEDIUM_LIQUID = 1;
constexpr uint8_t R_MEDIUM_GAS = 2;
struct r_submerge_result_t {
    uint8_t medium; // R_MEDIUM_*
    uint16_t block;
    float strength; // 1 for layers; from the amounts for a gas taken from the gas entries
};
// The medium at height f (0..1) of the eye cell.
r_submerge_result_t r_submerge_resolve(const r_submerge_cell_t *cell, float f, r_gas_info_fn gas_info, void *gas_user);
// Whether the weather (its overlay and the lightning flashes) is seen from the eye's medium: not from inside a
// liquid, whose surface stands between the eye and the sky as a roof does; from a gas or the open air, yes.
bool r_weather_seen_from(const r_submerge_result_t *medium);

// The tint of a medium: colour from the visual state's colour (R | G << 4 | B << 8, 0x1000 when given) as
// 4-bit channels / 15, else (0.45, 0.45, 0.47) for a liquid and (0.72, 0.76, 0.74) for a gas; alpha 0.55 for
// a liquid, gas opacity / 255 × 0.42 × strength for a gas.
void r_submerge_tint(const r_submerge_result_t *medium, uint16_t visual_color, uint8_t gas_opacity, float out_rgba[4]);

// The medium's look from its block: the visual state of the medium's phase (liquid or gas) gives the tint's
// colour (r_submerge_tint) and the submerged shader, which is the result; null (no tint) without a medium, a
// definition or a shader. The gas opacity counts only for a gas.
struct block_def_t;
const char *r_submerge_look(const r_submerge_result_t *medium, const block_def_t *def, uint8_t gas_opacity,
                            float out_rgba[4]);

// The eye cell read from the client's chunk store: the main block (fill / 255 as its top, phase from the cell
// word), the strata, the gas entries, and the cells above and below for the neighbour test. cell.user points
// at the record itself, so it must not be copied or moved while cell is in use.
struct chunk_store_t;
struct r_submerge_store_cell_t {
    r_submerge_cell_t cell;
    chunk_store_t *store;
    int32_t x, y, z;
};
void r_submerge_cell_read(chunk_store_t *store, int32_t x, int32_t y, int32_t z, r_submerge_store_cell_t *out);
// Gas information from the block registry: user points at the dimension's empty block (uint16_t). Visible by
// r_gas_visible with the tag "base:atmosphere" and the mesher's gas-phase opacity; heavy by r_gas_heavy
// with the scalar densities of the empty block and the gas.
r_gas_info_t r_gas_info_registry(void *user, uint16_t block);

// The session's overlay state: whether the eye is in a liquid (for the audio environment) and the
// submerged pipeline caches, one per pass kind (0 swapchain pass, 1 off-screen target).
struct r_overlay_state_t {
    uint8_t submerged; // the eye is in a liquid
    uint16_t submerged_block;
    r_pipeline_cache_t tint_pipelines[2];
};
void r_overlay_state_init(r_overlay_state_t *state);
// Records the result: a liquid sets the submersion state, anything else clears it.
void r_overlay_state_record(r_overlay_state_t *state, const r_submerge_result_t *medium);

// The submerged tint's push constants: colour, alpha, clock, aspect and two zeros.
struct r_submerged_push_t {
    float color[3];
    float alpha;
    float clock; // monotonic seconds modulo R_CLOCK_PERIOD
    float aspect;
    float zero[2];
};
static_assert(sizeof(r_submerged_push_t) == 32);
static_assert(offsetof(r_submerged_push_t, alpha) == 12);
static_assert(offsetof(r_submerged_push_t, clock) == 16);
static_assert(offsetof(r_submerged_push_t, aspect) == 20);

// ---- clouds (clouds_state.cpp) -------------------------------------------------------------------------

// "graphics.clouds" below 2: divisor 4 and 96 march steps; otherwise divisor 2 and 128.
void r_clouds_quality_settings(int32_t quality, uint32_t *out_divisor, uint32_t *out_steps);
// March and history target size: ceil(full / divisor) per axis.
void r_clouds_target_size(uint32_t full_width, uint32_t full_height, uint32_t divisor, uint32_t *out_width,
                          uint32_t *out_height);

// The cloud parameters the prepass fills and the march pass reads (byte offsets asserted).
struct r_cloud_params_t {
    float inv_view_proj[16]; // inverse camera-relative view-projection, column-major
    float camera[3];
    float time;           // monotonic seconds modulo R_CLOCK_PERIOD
    float sun[3];         // sun direction
    float day_factor;     // 92
    float sun_color[3];   // 96
    float cloud_color[3]; // 108
    float near_value;     // 120: 0.1
    float far_distance;   // 124: the frame's far plane (r_view_far_plane: far terrain's, at least 2048)
    const char *shader;   // 128: march shader name, null for "base:shaders/clouds"
    uint32_t frame;       // 136: frame counter
    uint32_t no_history;  // 140: "graphics.clouds_no_history"
};
static_assert(offsetof(r_cloud_params_t, camera) == 64);
static_assert(offsetof(r_cloud_params_t, time) == 76);
static_assert(offsetof(r_cloud_params_t, sun) == 80);
static_assert(offsetof(r_cloud_params_t, day_factor) == 92);
static_assert(offsetof(r_cloud_params_t, sun_color) == 96);
static_assert(offsetof(r_cloud_params_t, cloud_color) == 108);
static_assert(offsetof(r_cloud_params_t, near_value) == 120);
static_assert(offsetof(r_cloud_params_t, far_distance) == 124);
static_assert(offsetof(r_cloud_params_t, shader) == 128);
static_assert(offsetof(r_cloud_params_t, frame) == 136);
static_assert(offsetof(r_cloud_params_t, no_history) == 140);
static_assert(sizeof(r_cloud_params_t) == 144);
constexpr const char *R_CLOUDS_SHADER_DEFAULT = "base:shaders/clouds";

// Shader clock: monotonic seconds modulo R_CLOCK_PERIOD.
float r_clock_seconds(uint64_t now_ms);
// The prepass's cloud parameters: the inverse of the camera-relative view-projection, camera, clock, sun,
// day factor, sun colour, cloud colour, 0.1, the far distance, the march shader, frame counter and history
// switch. False, with the block zeroed, when the matrix cannot be inverted (no clouds are drawn then). The matrix
// and the far plane are those the scene was drawn with: the march and the composite turn the scene's depth back
// into distances with them.
struct r_cloud_params_input_t {
    const float *view_proj_rel; // 16 floats, column-major
    float camera[3];
    uint64_t now_ms;
    float sun[3];
    float day_factor;
    float sun_color[3];
    float cloud_color[3];
    float far_plane;
    const char *shader; // the weather visuals' cloud shader, null for the default
    uint32_t frame;
    bool no_history; // "graphics.clouds_no_history"
};
bool r_cloud_params_build(const r_cloud_params_input_t *input, r_cloud_params_t *out);

// The march pass's 128-byte push block: parameter bytes 0..107 in place, 0 at 108, parameter floats 108 and
// 112 at 112 and 116, parameter float 116 at 120, 0 at 124.
struct r_cloud_march_push_t {
    float values[32];
};
static_assert(sizeof(r_cloud_march_push_t) == 128);
void r_cloud_march_push_build(const r_cloud_params_t *params, r_cloud_march_push_t *out);
// Resolve push: {0.1, 1.0 with usable history else 0.0, 0, 0}; composite push: {divisor, 0.1, far, 0}.
struct r_cloud_push4_t {
    float values[4];
};
static_assert(sizeof(r_cloud_push4_t) == 16);
void r_cloud_resolve_push_build(bool history_usable, r_cloud_push4_t *out);
void r_cloud_composite_push_build(uint32_t divisor, const r_cloud_params_t *params, r_cloud_push4_t *out);

// The cloud shadow map's 32-byte parameters.
struct r_cloud_shadow_params_t {
    float origin_x; // blocks, a multiple of 6
    float origin_z;
    float texel; // 6.0
    float zero0;
    float sun_x; // sun x / max(sun height, 0.08)
    float sun_z;
    float cloud_base; // current cloud height
    float zero1;
};
static_assert(sizeof(r_cloud_shadow_params_t) == 32);
constexpr uint32_t R_CLOUD_SHADOW_SIZE = 512;
constexpr float R_CLOUD_SHADOW_TEXEL = 6.0f;
// base = max(0, cloud height − camera y), s = max(sun height, 0.08); origin per axis floor((base × sun / s +
// camera − 1536) / 6) × 6.
void r_cloud_shadow_params_build(const float camera[3], const float sun[3], float cloud_height,
                                 r_cloud_shadow_params_t *out);

// The prepass's cloud decision for a frame.
struct r_clouds_decision_t {
    uint8_t considered; // objects exist, atmosphere, and some cloud
    uint8_t active;     // considered and "graphics.clouds" above 0
    uint8_t shadow;     // the cloud shadow map is drawn
};
r_clouds_decision_t r_clouds_decide(bool objects_exist, bool has_atmosphere, float coverage, bool map_valid,
                                    uint8_t map_max_coverage_byte, int32_t clouds_setting, float sun_height,
                                    bool cloud_shadows_setting, bool volumetric_active);

// Targets and history of the clouds record: which history target this frame writes and whether the last
// result may be blended in.
struct r_clouds_history_t {
    uint32_t full_width, full_height, divisor; // sizes the targets were made for (0: none)
    uint32_t march_width, march_height;
    uint32_t parity;
    uint8_t valid;
    uint32_t last_frame;
    float last_camera[3];
};
// True when the targets must be (re)made for this size and divisor; the caller then makes them and calls
// r_clouds_targets_made, which stores the sizes and invalidates the history.
bool r_clouds_targets_stale(const r_clouds_history_t *history, uint32_t full_width, uint32_t full_height,
                            uint32_t divisor);
void r_clouds_targets_made(r_clouds_history_t *history, uint32_t full_width, uint32_t full_height, uint32_t divisor);
// The history test: no reset, history valid, frame counter = last + 1 and the camera moved less than 64
// blocks (squared distance below 4096).
bool r_clouds_history_usable(const r_clouds_history_t *history, const r_cloud_params_t *params);
// After a recorded frame: flip the parity, set the history valid, keep the frame counter and camera.
void r_clouds_history_commit(r_clouds_history_t *history, const r_cloud_params_t *params);

// ---- volumetric light (volumetric_state.cpp) -----------------------------------------------------------

// "graphics.volumetric": 1 gives 12 steps, divisor 4, 1 blur iteration; 2 gives 24, 2, 1; any other 40, 2, 2.
struct r_volumetric_quality_t {
    uint32_t steps;
    uint32_t divisor;
    uint32_t blur_iterations;
};
r_volumetric_quality_t r_volumetric_quality(int32_t quality);
// Shaft target size: full / divisor per axis, 1 when the full size is below the divisor.
void r_volumetric_target_size(uint32_t full_width, uint32_t full_height, uint32_t divisor, uint32_t *out_width,
                              uint32_t *out_height);
// March distance: the medium distance, limited to 0.92 × shadow range when that exceeds 1. Below 1 nothing
// is drawn.
float r_volumetric_march_distance(float medium_distance, float shadow_range);
// The shadow range the prepass passes: 128 for a render distance of 0 or less, (distance + 1) × 64 for 1 and
// 2, 192 above, times the shadow coverage of the active quality.
float r_volumetric_shadow_range(int32_t render_distance, float shadow_coverage);
// Inverts a 4 × 4 matrix (column-major) by cofactors; false, out untouched, when the determinant is within
// ±1e−12. out may alias m.
bool r_mat4_inverse(const float m[16], float out[16]);

// The medium parameters the prepass fills (byte offsets asserted).
struct r_volumetric_params_t {
    float color[3];
    float density;    // 12
    float anisotropy; // 16
    float distance;   // 20
    float intensity;  // 24
    float pad;
    const char *shader;   // 32: null for "base:shaders/post/volumetric"
    float user_intensity; // 40: "graphics.volumetric_intensity"
    float horizon;        // 44: "graphics.volumetric_horizon"
    float horizon_lobe;   // 48: "graphics.volumetric_horizon_lobe"
    float aureole;        // 52: "graphics.volumetric_aureole"
};
static_assert(offsetof(r_volumetric_params_t, density) == 12);
static_assert(offsetof(r_volumetric_params_t, anisotropy) == 16);
static_assert(offsetof(r_volumetric_params_t, distance) == 20);
static_assert(offsetof(r_volumetric_params_t, intensity) == 24);
static_assert(offsetof(r_volumetric_params_t, shader) == 32);
static_assert(offsetof(r_volumetric_params_t, user_intensity) == 40);
static_assert(offsetof(r_volumetric_params_t, horizon) == 44);
static_assert(offsetof(r_volumetric_params_t, horizon_lobe) == 48);
static_assert(offsetof(r_volumetric_params_t, aureole) == 52);
static_assert(sizeof(r_volumetric_params_t) == 56);
constexpr const char *R_VOLUMETRIC_SHADER_DEFAULT = "base:shaders/post/volumetric";

// The march pass's 128-byte push block.
struct r_volumetric_push_t {
    float inv_view_proj[16];
    float sun[3];       // 64
    float sun_strength; // 76
    float color[3];     // 80
    float density;      // 92
    float anisotropy;   // 96
    float distance;     // 100: the march distance
    float steps;        // 104
    float intensity;    // 108: medium intensity × user intensity
    float fade;         // 112: distance × 0.75
    float aureole;      // 116
    float horizon;      // 120
    float horizon_lobe; // 124
};
static_assert(offsetof(r_volumetric_push_t, sun) == 64);
static_assert(offsetof(r_volumetric_push_t, sun_strength) == 76);
static_assert(offsetof(r_volumetric_push_t, color) == 80);
static_assert(offsetof(r_volumetric_push_t, density) == 92);
static_assert(offsetof(r_volumetric_push_t, steps) == 104);
static_assert(offsetof(r_volumetric_push_t, intensity) == 108);
static_assert(offsetof(r_volumetric_push_t, fade) == 112);
static_assert(offsetof(r_volumetric_push_t, horizon_lobe) == 124);
static_assert(sizeof(r_volumetric_push_t) == 128);

// Everything the render step decides before recording: false when nothing is drawn (density, intensity or
// sun strength of 0 or less, a singular matrix, a march distance below 1).
struct r_volumetric_plan_t {
    r_volumetric_quality_t quality;
    float march_distance;
    r_volumetric_push_t push;
};
bool r_volumetric_plan(const r_volumetric_params_t *params, const float view_proj[16], const float sun[3],
                       float sun_strength, float shadow_range, int32_t quality, r_volumetric_plan_t *out);
// Blur push: horizontal {1 / width, 0, 0, 0} or vertical {0, 1 / height, 0, 0}.
void r_volumetric_blur_push(bool vertical, uint32_t width, uint32_t height, float out[4]);
// The prepass's decision: level ("graphics.volumetric" clamped to 0..3, 0 without the object or with
// fullbright) not 0, shadows drawn and the current density above 0.0001.
int32_t r_volumetric_level(int32_t setting, bool object_exists, bool fullbright);
bool r_volumetric_active(int32_t level, bool shadows_drawn, float density_current);

// ---- the render session's atmosphere (renderer_atmos.cpp, renderer_atmos_passes.cpp) ---------------------

struct gpu_allocation_t;
struct r_sky_params_t;
struct client_network_t;
struct r_clouds_t;
struct r_volumetric_t;
struct r_bloom_scene_t;
struct r_frame_view_t;

constexpr uint32_t R_ATMOS_PUSH_BYTES = 128;
constexpr const char *R_ATMOS_VERTEX_SHADER = "base:shaders/sky.vert";

struct r_atmos_session_t {
    uint8_t active;        // the session part was started
    uint64_t offline_tick; // the world tick shown while there is no network session (0 unless a tool sets it)
    // ---- CPU state
    wx_sources_t sources;
    wx_state_t wx;
    wx_map_t *map;
    r_atmos_dimension_t dim;
    r_sky_cover_cache_t cover;
    r_overlay_state_t overlays;
    r_clouds_history_t clouds_history;
    r_pipeline_cache_t cloud_pipelines;      // by march shader name, 4
    r_pipeline_cache_t volumetric_pipelines; // by medium shader name, 8
    r_celestials_t *celestials;              // the dimension's sky bodies (null: none)
    // ---- the frame's figures (the world update, _atmos_frame_update)
    float sun[3];
    float sun_strength;
    float day_factor;
    int32_t season;
    float seconds, day_phase;
    float clock_seconds; // the frame clock of the weather's sky layer, overlays and submerged tint (r_clock_seconds)
    r_fog_record_t fog;
    float fog_color[3];
    wx_params_t params;
    r_weather_overlay_t overlay;
    wx_bolt_t bolts[WX_FLASH_SLOTS];
    uint32_t bolt_count;
    r_submerge_result_t medium;
    float submerged_tint[4];
    const char *submerged_shader; // the medium's submerged shader (interned), null for no tint
    // ---- the frame's decisions (the prepass, _atmos_frame_plan)
    int32_t volumetric_level;  // 0..3
    uint8_t volumetric_active; // the sun shafts are drawn this frame
    float volumetric_range;    // shadow range of the march
    int32_t clouds_quality;    // "graphics.clouds"
    r_clouds_decision_t clouds;
    uint8_t
        cloud_shadow_on; // the cloud shadow map is drawn this frame (the frame uniform block points the terrain at it)
    r_cloud_shadow_params_t cloud_shadow;
    uint8_t offscreen; // the scene of this frame goes into the off-screen target
    // ---- what the passes were handed and what they drew
    r_cloud_params_t cloud_params;      // the clouds' parameter block
    r_volumetric_params_t shaft_medium; // the sun shafts' medium
    float shaft_view_proj[16];          // and the view-projection they march with
    uint8_t cloud_shadow_drawn, clouds_drawn, volumetric_drawn;
    // ---- GPU
    VkPipelineLayout layout; // set 0 the weather map set, 128 bytes of push constants
    r_clouds_t *clouds_gpu;
    r_volumetric_t *volumetric_gpu;
    float *map_floats; // the weather map's float texels for the upload (WX_MAP_CELLS × 4)
};

// ---- renderer_atmos.cpp
// Session start: creates the GPU objects (each effect that cannot be made is off, the session goes on) and loads the
// dimension. Session end: frees everything, GPU idle.
void _atmos_session_start(client_network_t *network);
void _atmos_session_end(void);
// Fills the atmosphere's dimension record from the session's dimension settings and resets the weather visuals.
void _atmos_dimension_load(void);
// The world update's share of the frame, in order: sun and season (with the block tints and the celestial clock),
// the weather visuals, the sky cover, the weather map, the fog, the weather parameter block, the world overlays and
// the medium around the eye.
void _atmos_frame_update(client_network_t *network);
// The prepass's decisions for the frame, once it knows whether the sun casts shadows and at which quality:
// volumetric light (level, active, march range), clouds (considered, active, their shadow map) and the cloud
// shadow map's parameters. _atmos_frame_clear, the first thing of every prepass, clears them with what the passes
// drew last frame.
void _atmos_frame_clear(void);
void _atmos_frame_plan(bool shadows_drawn, int32_t shadow_quality);
// The session's calendar: the day length in ticks (the server's announced one, else the dimension's, else 1500)
// and the season index at a tick (of the announced year length, else the dimension's "year_length").
uint64_t r_day_length(void);
int32_t r_season_at(uint64_t tick, uint64_t day_length);
// The sky's parameters from the atmosphere; false while the atmosphere is not running (the caller keeps its own).
bool _atmos_sky_params(r_sky_params_t *out);

// Records a visual lightning flash while the session's atmosphere runs (renderer_lightning_strike).
void _atmos_strike(const float position[3], const float *color, float strength);

// The camera's chunk column for the sky cover count and the surface depth, read from the client's chunk store
// with the session's baked models for opacity (r_column_source_t; models may be null: nothing is opaque then).
// The caller holds the store's edit lock while the source is in use.
struct model_baked_t;
struct r_session_gpu_t;
struct r_store_column_t {
    chunk_store_t *store;
    int32_t cx, cz; // the column's chunk
    int32_t lx, lz; // and its cell in the chunk
    const model_baked_t *block_models;
    uint32_t block_model_count;
    const model_baked_t *shape_models;
    uint32_t shape_model_count;
};
void r_column_source_store(r_store_column_t *column, chunk_store_t *store, const double camera[3],
                           const r_session_gpu_t *models, r_column_source_t *out);

// ---- renderer_atmos_passes.cpp
// Session start: the sun shafts (with bloom), the weather map's pipeline layout and the clouds (with bloom and the
// weather visuals), each warning on its own when it cannot be made. Session end: destroys them.
void _atmos_gpu_create(void);
void _atmos_gpu_destroy(void);
// Builds the celestial bodies of the dimension document's "celestials" array (null: none).
void _atmos_celestials_build(const json_value_t *celestials);
// The frame's atmosphere passes, each at its step of the prepass (renderer_draw.cpp); each does nothing while the
// atmosphere is off or its effect is not drawn this frame.
// After the sun shadow pass, outside any rendering: the weather map (its parameter block every frame, its texels when
// this frame's copy is out of date), then the cloud shadow map.
void _atmos_weather_map_upload(VkCommandBuffer cb);
void _atmos_cloud_shadow_record(VkCommandBuffer cb);
// Inside the scene pass right after the sky: celestials and the weather's sky layer. offscreen: the scene goes into
// the off-screen target this frame (the overlays then wait for _atmos_overlays_offscreen).
void _atmos_sky(VkCommandBuffer cb, uint8_t offscreen);
// At the end of the scene drawn straight into the swapchain pass: the world overlays (nothing when off-screen).
void _atmos_scene_end(VkCommandBuffer cb);
// Whether a pass of this frame reads the scene's depth (clouds or sun shafts are drawn).
bool _atmos_reads_scene_depth(void);
// After the off-screen scene pass, in this order: the scene depth made readable for the passes that read it, the
// clouds, the sun shafts (both with the frame's projection, that of the scene), and the world overlays drawn into the
// reopened scene colour.
void _atmos_scene_depth_readable(VkCommandBuffer cb, const r_bloom_scene_t *scene);
void _atmos_clouds_record(VkCommandBuffer cb, const r_bloom_scene_t *scene, const r_frame_view_t *view);
void _atmos_volumetric_record(VkCommandBuffer cb, const r_bloom_scene_t *scene, const r_frame_view_t *view);
void _atmos_overlays_offscreen(VkCommandBuffer cb, const r_bloom_scene_t *scene);
