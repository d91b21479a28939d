// Weather drawing: the weather's sky layer (a shader the current weather or climate names), the full-screen
// weather overlay in front of the camera, lightning flashes, and the weather map (two small textures and a uniform
// block per frame in flight that describe the weather around the player, sampled by the sky layer and the clouds).
//
// Every draw is one full-screen triangle made from the vertex index ("base:shaders/sky.vert") with a fragment shader
// "<name>.frag" that rebuilds the view ray from the camera basis in its push constants. Pipelines are built on first
// use and cached by interned shader name, four per cache; a fifth name draws nothing, and a shader that is missing
// or does not compile is warned about once and never retried in the session. Draws are no-ops on null records.
//
// The render session creates the record (a failure leaves the weather visuals off for the session) and destroys it
// at its end. Main thread only. Log tag "Renderer".
#pragma once

#include "client/vulkan.h"

#include <cstddef>
#include <cstdint>

struct r_camera_t;
struct gpu_allocation_t;

constexpr uint32_t R_WEATHER_MAP_SIZE = 96;
constexpr uint32_t R_WEATHER_MAP_A_BYTES = R_WEATHER_MAP_SIZE * R_WEATHER_MAP_SIZE * 4;  // RGBA8
constexpr uint32_t R_WEATHER_MAP_B_BYTES = R_WEATHER_MAP_SIZE * R_WEATHER_MAP_SIZE * 16; // RGBA32F
constexpr uint32_t R_WEATHER_MAP_B_OFFSET = 0x9000;
constexpr uint32_t R_WEATHER_UNIFORM_BYTES = 208;
constexpr uint32_t R_WEATHER_CACHE_SLOTS = 4;
constexpr uint32_t R_WEATHER_SKY_PUSH_BYTES = 128;
constexpr uint32_t R_WEATHER_OVERLAY_PUSH_BYTES = 48;
constexpr uint32_t R_WEATHER_LIGHTNING_PUSH_BYTES = 96;
static_assert(R_WEATHER_MAP_B_OFFSET == R_WEATHER_MAP_A_BYTES);

struct r_weather_cache_t {
    const char *names[R_WEATHER_CACHE_SLOTS]; // interned; null for a free slot
    VkPipeline pipelines[R_WEATHER_CACHE_SLOTS];
};

struct r_weather_frame_t {
    VkImage map_a, map_b;
    gpu_allocation_t *map_a_allocation, *map_b_allocation;
    VkImageView map_a_view, map_b_view;
    VkBuffer staging;
    gpu_allocation_t *staging_allocation;
    void *staging_mapped;
    VkBuffer uniform;
    gpu_allocation_t *uniform_allocation;
    void *uniform_mapped;
    VkDescriptorSet set;
};

struct r_weather_t {
    VkPipelineLayout sky_layout;
    VkPipelineLayout overlay_layout;
    VkPipelineLayout lightning_layout;
    r_weather_cache_t sky_cache;
    r_weather_cache_t overlay_caches[2];   // scene variant, single-sample variant
    r_weather_cache_t lightning_caches[2]; // the same split
    VkDescriptorSetLayout map_set_layout;
    VkDescriptorPool pool;
    VkSampler sampler;
    r_weather_frame_t frames[VK_FRAMES_IN_FLIGHT];
    uint8_t ready;
};

// The weather sky layer's values (its push block adds the camera basis, time and limits).
struct r_weather_sky_params_t {
    const char *shader; // the climate's or weather's sky shader name
    float sky_color[3];
    float day_factor;
    float second_color[3];
    float clouds[2];
    float weather_amount;
    float cloud_band[3];
};

struct r_weather_overlay_params_t {
    const char *shader;
    float day_factor;
    float intensity;
    float cross_wind;
    float values[2];
    bool single_sample;
};

struct r_weather_lightning_params_t {
    float offset[3]; // strike position relative to the camera
    float age;       // 0..1; 1 or more draws nothing
    float vector[3];
    float intensity;
    float value;
    bool single_sample;
};

r_weather_t *r_weather_create(vk_context_t *vk);
void r_weather_destroy(vk_context_t *vk, r_weather_t *weather);
VkDescriptorSetLayout r_weather_map_set_layout(const r_weather_t *weather);
VkDescriptorSet r_weather_map_set(const r_weather_t *weather, uint32_t frame);
// Outside any rendering: copies the uniform block into the frame's buffer and records the uploads of the maps given.
void r_weather_map_upload(r_weather_t *weather, vk_context_t *vk, VkCommandBuffer cb, const void *map_a,
                          const void *map_b, const void *uniform_block);
void r_weather_sky_pass_draw(r_weather_t *weather, vk_context_t *vk, VkCommandBuffer cb, const r_camera_t *camera,
                             float aspect, float fov, float time, const r_weather_sky_params_t *params);
void r_weather_lightning_draw(r_weather_t *weather, vk_context_t *vk, VkCommandBuffer cb, const r_camera_t *camera,
                              float aspect, float fov, float time, const r_weather_lightning_params_t *params);
void r_weather_overlay_draw(r_weather_t *weather, vk_context_t *vk, VkCommandBuffer cb, float aspect, float time,
                            const r_weather_overlay_params_t *params);

// The pipeline of a shader name in a cache (the draws use it): built on the first use with "base:shaders/sky.vert"
// and "<name>.frag", blended, for the scene (its sample count and depth format, depth tested when asked) or single
// sample; a failure is kept, and warned about, once; a full cache gives null and builds nothing.
VkPipeline r_weather_pipeline_get(r_weather_t *weather, vk_context_t *vk, r_weather_cache_t *cache, const char *name,
                                  VkPipelineLayout layout, bool scene, bool depth_test);
// The push blocks (exposed for the tables of cases); false when the draw does nothing.
void r_weather_sky_push_fill(const r_camera_t *camera, float aspect, float fov, float time,
                             const r_weather_sky_params_t *params, float out[32]);
bool r_weather_lightning_push_fill(const r_camera_t *camera, float aspect, float fov, float time,
                                   const r_weather_lightning_params_t *params, float out[24]);
bool r_weather_overlay_push_fill(float aspect, float time, const r_weather_overlay_params_t *params, float out[12]);
