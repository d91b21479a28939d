// Bloom, which also owns the scene target: per frame in flight a colour and a depth image (plus multisampled
// twins when MSAA is on) into which the scene pass renders; then a bright pass and a separable blur at half
// resolution, and a composite that copies the scene into the swapchain pass and adds the glow.
//
// Per frame the order is: ensure, scene begin, scene pass, scene end, (depth barrier for sampling, clouds,
// volumetric light), sample ready, generate (when "graphics.bloom" is above 0), and composite inside the swapchain
// pass. Targets are rebuilt, behind one device-idle wait, when the swapchain size or the latched sample count
// changes. Main thread only. Log tag "Renderer".
#pragma once

#include "client/vulkan.h"

#include <cstdint>

struct gpu_allocation_t;

// The scene target of one frame: resolved colour and depth (all zero without targets).
struct r_bloom_scene_t {
    VkImage color_image;
    VkImageView color_view;
    VkImage depth_image;
    VkImageView depth_view;
    uint32_t width;
    uint32_t height;
};

struct r_bloom_frame_t {
    VkImage msaa_color, msaa_depth;
    VkImageView msaa_color_view, msaa_depth_view;
    gpu_allocation_t *msaa_color_alloc, *msaa_depth_alloc;
    VkImage color, depth;
    VkImageView color_view, depth_view;
    gpu_allocation_t *color_alloc, *depth_alloc;
    VkImage half[2];
    VkImageView half_view[2];
    gpu_allocation_t *half_alloc[2];
    VkDescriptorSet sets[3]; // scene colour, half 0, half 1
};

struct r_bloom_t {
    VkSampler sampler;
    VkDescriptorSetLayout set_layout;
    VkDescriptorPool pool;
    VkPipelineLayout layout;
    VkPipeline bright, blur, blit, blit_add;
    VkFormat color_format;
    VkFormat depth_format;
    uint32_t width, height, half_width, half_height;
    uint32_t samples; // of the targets; 0 while there are none
    r_bloom_frame_t frames[VK_FRAMES_IN_FLIGHT];
    uint32_t result; // the half image holding the glow
};

r_bloom_t *r_bloom_create(vk_context_t *vk);
void r_bloom_destroy(vk_context_t *vk, r_bloom_t *bloom);
bool r_bloom_ensure(r_bloom_t *bloom, vk_context_t *vk);
void r_bloom_scene_begin(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cb);
void r_bloom_scene_end(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cb);
void r_bloom_scene_get(const r_bloom_t *bloom, uint32_t frame, r_bloom_scene_t *out);
void r_bloom_scene_sample_ready(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cb);
// Bright pass and blur into the half images; level 1..3, params threshold, knee, intensity.
void r_bloom_generate(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cb, uint32_t level, const float params[3]);
// Inside the swapchain pass: the scene colour, plus the glow when add_glow.
void r_bloom_composite(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cb, bool add_glow, const float params[3]);

// Blur iterations and radius of a level (2/1.0, 4/1.5, 6/2.0; levels past 3 count as 3, below 1 as 1).
uint32_t r_bloom_iterations(uint32_t level);
float r_bloom_radius(uint32_t level);
