// Post helpers: one-line wrappers for the recurring Vulkan steps of a full-screen pass (an image barrier, a
// viewport, a dynamic-rendering begin, a 2D target image, a single-sample full-screen pipeline). Stage and access
// masks are synchronization-2 masks. Main thread; they record into the caller's command buffer.
#pragma once

#include "volk.h"

#include <cstdint>

struct vk_context_t;
struct gpu_allocation_t;

enum r_post_blend_t : uint32_t {
    R_POST_BLEND_NONE = 0,
    R_POST_BLEND_ADD = 1,           // colour = source + destination, destination alpha kept
    R_POST_BLEND_PREMULTIPLIED = 2, // colour = source + destination * (1 - source alpha), destination alpha kept
};

void r_post_color_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                          VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages,
                          VkAccessFlags2 dst_access);
void r_post_depth_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                          VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages,
                          VkAccessFlags2 dst_access);
// Viewport (0, 0, width, height, depth 0..1) and the same scissor.
void r_post_viewport_set(VkCommandBuffer cb, uint32_t width, uint32_t height);
// Dynamic rendering into one colour view in colour-attachment layout; loaded when keep, else don't-care; stored.
void r_post_rendering_begin(VkCommandBuffer cb, VkImageView view, uint32_t width, uint32_t height, bool keep);
// A 2D image (one mip, one layer, optimal tiling, dedicated device memory) and its view; false on failure with
// nothing left behind.
bool r_post_image_create(vk_context_t *vk, uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                         VkImageAspectFlags aspect, VkSampleCountFlagBits samples, VkImage *image, VkImageView *view,
                         gpu_allocation_t **allocation);
// Destroys what r_post_image_create made (null handles ignored) and clears the three.
void r_post_image_destroy(vk_context_t *vk, VkImage *image, VkImageView *view, gpu_allocation_t **allocation);
// A single-sample full-screen pipeline: no vertex input, depth off, the blend mode (unknown modes are none);
// depth_format VK_FORMAT_UNDEFINED for none. Null on failure.
VkPipeline r_post_pipeline(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex, VkShaderModule fragment,
                           VkFormat color_format, VkFormat depth_format, uint32_t blend_mode);

// The full-screen pipeline of every world pass (sky, weather, post): two stages, no vertex input, triangle list,
// dynamic viewport and scissor, no culling; blend = source-alpha over; depth: neither test nor write gives test
// off, depth test alone compares less-or-equal without writes, depth write tests and writes with compare-always.
// Null on failure.
VkPipeline r_fullscreen_pipeline_create_ex(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                           VkShaderModule fragment, bool blend, bool depth_test, bool depth_write,
                                           VkFormat color_format, VkSampleCountFlagBits samples, VkFormat depth_format);
// The same with the swapchain colour format, the latched MSAA count and the context's depth format, no writes.
VkPipeline r_fullscreen_pipeline_create(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                        VkShaderModule fragment, bool blend, bool depth_test);
