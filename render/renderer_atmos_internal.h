// The atmosphere of the render session: its state in g_renderer (one r_atmos_session_t), the dimension load, the
// per-frame update and the GPU passes (celestials, the weather's sky layer, clouds, volumetric light, weather
// overlay, lightning and the submerged tint).
//
// renderer_atmos.cpp owns the state and the frame update (the CPU records of renderer_atmosphere_internal.h,
// render/weather.h and render/r_celestial.h); renderer_atmos_passes.cpp owns the Vulkan objects and records the
// draws; render/clouds.* and render/volumetric.* are the cloud and sun-shaft records. Every effect degrades alone:
// a missing or failing shader switches only that effect off, with one warning.
//
// The passes plug into the frame through the terrain's frame-pass seam (g_r_terrain.passes): before the scene the
// weather map upload and the cloud shadow map; in the scene right after the sky the celestials and the sky layer;
// after the scene the clouds, the sun shafts and the world overlays drawn into the reopened scene colour (or, when
// the scene goes straight into the swapchain pass, the overlays at the end of the scene).
//
// The celestial bodies have their own pipelines and layout (render/r_celestial_gpu.h), so they are drawn also when
// the weather's objects are missing. The other full-screen passes of this file use "base:shaders/sky.vert" and one
// pipeline layout: set 0 is the weather map
// set (render/weather_draw.h: the weather parameter block wx_params_t and the map textures), and a push range of 128
// bytes holds the pass's own block (the records below and those of the CPU side, each static_asserted). Main thread
// only.
#pragma once

#include "client/vulkan.h"
#include "render/r_celestial_gpu.h"
#include "render/renderer_atmosphere_internal.h"
#include "render/weather.h"

struct chunk_store_t;

#include <cstddef>
#include <cstdint>

struct gpu_allocation_t;
struct r_sky_params_t;
struct client_network_t;
struct r_clouds_t;
struct r_volumetric_t;
struct r_bloom_scene_t;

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
    // ---- the frame's figures
    float sun[3];
    float sun_strength;
    float day_factor;
    int32_t season;
    float seconds, day_phase;
    r_fog_record_t fog;
    float fog_color[3];
    wx_params_t params;
    r_clouds_decision_t clouds;
    uint8_t cloud_params_ok;
    r_cloud_params_t cloud_params;
    uint8_t volumetric_on;
    r_volumetric_plan_t volumetric;
    r_weather_overlay_t overlay;
    wx_bolt_t bolts[WX_FLASH_SLOTS];
    uint32_t bolt_count;
    r_submerge_result_t medium;
    float submerged_tint[4];
    const char *submerged_shader; // the medium's submerged shader (interned), null for no tint
    // ---- the frame's GPU decisions
    uint8_t offscreen;          // the scene of this frame goes into the off-screen target
    uint8_t cloud_shadow_on;    // the cloud shadow map is drawn this frame
    uint8_t cloud_shadow_drawn; // and it was recorded (the frame uniform block points the terrain at it)
    r_cloud_shadow_params_t cloud_shadow;
    int32_t clouds_quality;   // "graphics.clouds"
    int32_t volumetric_level; // 0..3
    float volumetric_range;   // shadow range of the march
    r_volumetric_params_t shaft_medium;
    float view_proj_rel[16]; // camera-relative view-projection of the frame
    uint8_t clouds_drawn, volumetric_drawn;
    // ---- GPU
    VkPipelineLayout layout; // set 0 the weather map set, 128 bytes of push constants
    r_clouds_t *clouds_gpu;
    r_volumetric_t *volumetric_gpu;
    float *map_floats; // the weather map's float texels for the upload (WX_MAP_CELLS × 4)
};

// ---- renderer_atmos.cpp
// Session start: creates the GPU objects (a failure leaves the atmosphere off, the session goes on) and loads the
// dimension. Session end: frees everything, GPU idle.
void _atmos_session_start(client_network_t *network);
void _atmos_session_end(void);
// Fills the atmosphere's dimension record from the session's dimension settings and resets the weather visuals.
void _atmos_dimension_load(void);
// The frame's update: weather visuals and map, sun, fog, clouds and volumetric decisions, overlays.
void _atmos_frame_update(client_network_t *network);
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
bool _atmos_gpu_create(void);
void _atmos_gpu_destroy(void);
// Builds the celestial bodies of the dimension document's "celestials" array (null: none).
void _atmos_celestials_build(const json_value_t *celestials);
// The frame-pass seam's entries (g_r_terrain.passes), installed at session start and removed at its end.
// Outside any rendering, before the scene: the weather map upload and the cloud shadow map.
void _atmos_before_scene(VkCommandBuffer cb);
// Inside the scene pass right after the sky: celestials and the weather's sky layer. offscreen: the scene goes into
// the off-screen target this frame (the overlays then wait for _atmos_after_scene).
void _atmos_sky(VkCommandBuffer cb, uint8_t offscreen);
// At the end of the scene drawn straight into the swapchain pass: the world overlays (nothing when off-screen).
void _atmos_scene_end(VkCommandBuffer cb, const float view_proj[16]);
// After the off-screen scene pass ended (scene colour still a colour attachment): clouds, volumetric light, then the
// world overlays in the reopened scene colour.
void _atmos_after_scene(VkCommandBuffer cb, const r_bloom_scene_t *scene);
