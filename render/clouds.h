// Volumetric clouds on the GPU: two tileable 3D noise textures made once (at the first draw that samples them, so a
// session whose clouds stay off, out of view or without coverage never pays for them), a ray march at a quarter
// (quality 0 and 1) or half (quality 2) of the scene's resolution into a march target per frame in flight, a
// resolve that blends the march with the previous result into one of two history targets, a composite that lays
// the result over the scene colour at full resolution, and a cloud shadow map that the terrain shaders sample.
//
// Every pipeline shares one layout: set 0 the weather map set (the weather parameter block and the map textures,
// render/weather_draw.h), set 1 the two noise textures, set 2 this frame's scene depth and march target, set 3 the
// history pair of this frame's parity, and 128 bytes of fragment push constants. The march shader is content's
// choice (the cloud parameters name it, "base:shaders/clouds" by default); the pipelines of up to four names are
// kept, and a name whose shader fails is remembered and draws no clouds for the session.
//
// The CPU rules (quality, target sizes, history test, push blocks, shadow parameters) live in
// render/renderer_atmosphere_internal.h. Main thread only; the render session creates the record when the weather
// map exists and destroys it at its end. Log tag "Renderer".
#pragma once

#include "client/vulkan.h"
#include "render/renderer_atmosphere_internal.h"

#include <cstdint>

struct gpu_allocation_t;

constexpr uint32_t R_CLOUDS_NOISE_LARGE = 128;
constexpr uint32_t R_CLOUDS_NOISE_SMALL = 32;
constexpr uint32_t R_CLOUDS_MARCH_CACHE = 4;

struct r_clouds_target_t {
    VkImage image;
    VkImageView view;
    gpu_allocation_t *allocation;
};

struct r_clouds_t {
    VkImage noise_large, noise_small;
    gpu_allocation_t *noise_large_allocation, *noise_small_allocation;
    VkImageView noise_large_view, noise_small_view;
    VkSampler linear_sampler;  // noise: linear, repeat
    VkSampler nearest_sampler; // depth, march and history: nearest, clamp to edge
    VkDescriptorSetLayout layout_a, layout_b, layout_c;
    VkDescriptorPool pool;
    VkDescriptorSet set_a;
    VkDescriptorSet sets_b[VK_FRAMES_IN_FLIGHT];
    VkDescriptorSet sets_c[2];
    VkImageView last_depth_view[VK_FRAMES_IN_FLIGHT];
    uint8_t set_b_written[VK_FRAMES_IN_FLIGHT];
    VkPipelineLayout layout;
    VkShaderModule vertex;
    VkPipeline resolve, composite, shadow_map;
    r_pipeline_cache_t march; // by march shader name, R_CLOUDS_MARCH_CACHE entries
    VkFormat composite_format;
    r_clouds_target_t march_targets[VK_FRAMES_IN_FLIGHT];
    r_clouds_target_t history[2];
    r_clouds_history_t state; // sizes, parity, history validity, last frame and camera
    uint8_t noise_state;      // 0 not generated yet, 1 generated, 2 failed (no clouds for the rest of the session)
};

// The scene target the clouds are drawn over: its colour view (colour-attachment layout), its depth view
// (shader-read-only layout) and its size.
struct r_clouds_scene_t {
    VkImageView color_view;
    VkImageView depth_view;
    uint32_t width, height;
};

// Null when the weather map's set layout is null or anything fails (what was made is destroyed).
r_clouds_t *r_clouds_create(vk_context_t *vk, VkDescriptorSetLayout weather_map_layout);
void r_clouds_destroy(vk_context_t *vk, r_clouds_t *clouds);
// Records the cloud shadow map into the image (shader-read-only before and after) from the 32-byte parameter
// block (r_cloud_shadow_params_t). False for a null record or set, or a missing image, view or block.
bool r_clouds_shadow_render(r_clouds_t *clouds, vk_context_t *vk, VkCommandBuffer cb, VkDescriptorSet weather_set,
                            VkImage image, VkImageView view, uint32_t size, const void *params);
// March, resolve and composite for the frame; false (scene untouched) when nothing was drawn.
bool r_clouds_render(r_clouds_t *clouds, vk_context_t *vk, VkCommandBuffer cb, const r_clouds_scene_t *scene,
                     VkDescriptorSet weather_set, const r_cloud_params_t *params, int32_t quality);
