// The atmosphere of the render session: its state in g_renderer (one r_atmos_session_t), the dimension load, the
// per-frame update and the GPU passes (celestials, clouds, volumetric light, weather overlay, lightning and the
// submerged tint).
//
// renderer_atmos.cpp owns the state and the frame update (the CPU records of renderer_atmosphere_internal.h,
// render/weather.h and render/r_celestial.h); renderer_atmos_passes.cpp owns the Vulkan objects and records the
// draws. Every effect degrades alone: a missing or failing shader switches only that effect off, with one warning.
//
// Every pass is one full-screen triangle ("base:shaders/sky.vert") with one pipeline layout: set 0 binding 0 is
// the weather parameter block (wx_params_t, fragment stage), and a push range of 128 bytes holds the pass's own
// block (the records below and those of the CPU side, each static_asserted). Main thread only.
#pragma once

#include "client/vulkan.h"
#include "render/r_celestial.h"
#include "render/renderer_atmosphere_internal.h"
#include "render/weather.h"

#include <cstddef>
#include <cstdint>

struct gpu_allocation_t;
struct r_sky_params_t;
struct client_network_t;

constexpr uint32_t R_ATMOS_PUSH_BYTES = 128;
constexpr const char *R_ATMOS_VERTEX_SHADER = "base:shaders/sky.vert";
constexpr const char *R_SUBMERGED_SHADER = "base:shaders/submerged";
constexpr const char *R_SUBMERGED_GAS_SHADER = "base:shaders/submerged_gas";

// The weather overlay's push block: strength, shader clock, aspect, then the camera's pitch (sine of it) so the
// streaks lean with the view.
struct r_overlay_push_t {
    float strength;
    float clock;
    float aspect;
    float view_up;
};
static_assert(sizeof(r_overlay_push_t) == 16);

// One lightning bolt's push block: the camera basis with the half extents of the view, then the bolt.
struct r_lightning_push_t {
    float right[3];
    float half_width;
    float up[3];
    float half_height;
    float forward[3];
    float zero0;
    float offset[3]; // 48: bolt position minus the camera
    float age;       // 60: 0..1 of the flash
    float color[3];  // 64
    float strength;  // 76
    float seed;      // 80
    float zero1[3];
};
static_assert(offsetof(r_lightning_push_t, offset) == 48);
static_assert(offsetof(r_lightning_push_t, age) == 60);
static_assert(offsetof(r_lightning_push_t, color) == 64);
static_assert(offsetof(r_lightning_push_t, strength) == 76);
static_assert(offsetof(r_lightning_push_t, seed) == 80);
static_assert(sizeof(r_lightning_push_t) == 96);

// Effects that can be switched off by a failing shader (bits of r_atmos_session_t.failed).
constexpr uint32_t R_ATMOS_CLOUDS = 1u << 0;
constexpr uint32_t R_ATMOS_VOLUMETRIC = 1u << 1;
constexpr uint32_t R_ATMOS_OVERLAY = 1u << 2;
constexpr uint32_t R_ATMOS_LIGHTNING = 1u << 3;
constexpr uint32_t R_ATMOS_SUBMERGED = 1u << 4;
constexpr uint32_t R_ATMOS_CELESTIALS = 1u << 5;

struct r_atmos_session_t {
    uint8_t active; // the session part was started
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
    r_pipeline_cache_t overlay_pipelines;    // weather overlay shaders by name, 4
    r_celestial_body_t bodies[R_CELESTIALS_MAX];
    uint32_t body_count;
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
    // ---- GPU
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool descriptor_pool;
    VkDescriptorSet sets[VK_FRAMES_IN_FLIGHT];
    VkBuffer ubo[VK_FRAMES_IN_FLIGHT];
    gpu_allocation_t *ubo_allocation[VK_FRAMES_IN_FLIGHT];
    VkPipelineLayout layout;
    VkPipeline lightning;
    uint32_t failed; // R_ATMOS_* effects whose pipeline could not be made (warned once)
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

// ---- renderer_atmos_passes.cpp
bool _atmos_gpu_create(void);
void _atmos_gpu_destroy(void);
// Builds the celestial bodies of the dimension document's "celestials" array (null: none).
void _atmos_celestials_build(const json_value_t *celestials);
// Inside the scene pass right after the sky: celestials, clouds, volumetric light.
void _atmos_sky_draw(VkCommandBuffer cb);
// Inside the scene pass after the scene: weather overlay, lightning, submerged tint.
void _atmos_overlay_draw(VkCommandBuffer cb);
