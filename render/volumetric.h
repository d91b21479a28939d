// Sun shafts on the GPU: a ray march through the scene depth at a half or a quarter of the resolution, shaped by the
// sun's shadow set, blurred in two separable passes and added onto the scene colour before bloom.
//
// The march layout takes set 0 the sun-shadow set layout given at creation (the frame set of the world shaders,
// whose shadow map and light matrix the march samples) and set 1 the scene depth; the blur and add passes take one
// image at set 0. The march shader is the medium's choice ("base:shaders/post/volumetric" by default); up to eight
// names are kept, failures remembered for the session. The CPU rules (quality table, march distance, the inverse,
// the push block) live in render/renderer_atmosphere_internal.h. Main thread only. Log tag "Renderer".
#pragma once

#include "client/vulkan.h"
#include "render/renderer_atmosphere_internal.h"

#include <cstdint>

struct gpu_allocation_t;
struct r_bloom_scene_t;

struct r_volumetric_frame_t {
    VkImage image[2]; // shaft targets A and B
    VkImageView view[2];
    gpu_allocation_t *allocation[2];
    VkDescriptorSet target_sets[2]; // each target for sampling
    VkDescriptorSet depth_set;
    VkImageView depth_view; // the depth view depth_set was last written with
};

struct r_volumetric_t {
    VkSampler nearest_sampler;
    VkSampler linear_sampler;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    VkPipelineLayout march_layout;
    VkPipelineLayout blur_layout;
    VkShaderModule vertex;
    VkPipeline blur;
    VkPipeline add;
    VkFormat color_format;
    r_pipeline_cache_t march; // by medium shader name, 8
    uint32_t full_width, full_height, width, height, divisor;
    r_volumetric_frame_t frames[VK_FRAMES_IN_FLIGHT];
};

r_volumetric_t *r_volumetric_create(vk_context_t *vk, VkDescriptorSetLayout shadow_set_layout);
void r_volumetric_destroy(vk_context_t *vk, r_volumetric_t *volumetric);
// True when the shafts were added to the scene colour (colour-attachment layout; the depth view readable).
bool r_volumetric_render(r_volumetric_t *volumetric, vk_context_t *vk, VkCommandBuffer cb, const r_bloom_scene_t *scene,
                         VkDescriptorSet shadow_set, const float view_proj[16], const float sun[3], float sun_strength,
                         float shadow_range, const r_volumetric_params_t *params, int32_t quality);
