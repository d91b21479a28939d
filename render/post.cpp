/*
 * Wraps the Vulkan calls that full-screen passes repeat: layout transitions, viewport, dynamic
 * rendering, target images and pipelines. Both barrier functions go through _barrier, and the
 * pipeline creators each fill a blend state and then share _fullscreen, which sets everything
 * else. A pass moves its target to the colour-attachment layout, begins rendering, binds a
 * pipeline, sets the viewport and draws; ending the rendering is left to the caller. No state is
 * kept here, but r_fullscreen_pipeline_create reads the latched MSAA count, so it depends on the
 * latch having run.
 */
#include "render/post.h"

#include "client/gpu_memory.h"
#include "client/vulkan.h"
#include "render/msaa.h"
#include "render/r_pipeline_store.h"

namespace {

// Records one image barrier covering mip level 0 only, from array layer 0 on. An old layout of
// VK_IMAGE_LAYOUT_UNDEFINED lets the driver discard the image's contents, so callers that need the
// pixels must pass the real current layout.
void _barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, uint32_t layers, VkImageLayout old_layout,
              VkImageLayout new_layout, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
              VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access) {
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    barrier.srcStageMask = src_stages;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stages;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    // Both families ignored means no queue ownership transfer; the barrier only orders access and
    // changes the layout.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, 1, 0, layers};
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cb, &dependency);
}

// The fixed state shared by every full-screen pipeline; the caller fills blend and depth.
VkPipeline _fullscreen(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex, VkShaderModule fragment,
                       const VkPipelineColorBlendAttachmentState &attachment,
                       const VkPipelineDepthStencilStateCreateInfo &depth, VkFormat color_format,
                       VkSampleCountFlagBits samples, VkFormat depth_format) {
    // Checked before vk->device is read, so a shader that failed to load can be passed straight in
    // and comes back as a null pipeline.
    if (!vk || !layout || !vertex || !fragment) {
        return VK_NULL_HANDLE;
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    // Copies the structure type and the "main" entry point, so only the stage and module need
    // replacing.
    stages[1] = stages[0];
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;

    VkPipelineVertexInputStateCreateInfo input{};
    // With no bindings or attributes, the vertex shader has to derive its positions from the
    // vertex index.
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The viewport and scissor pointers stay null because both are dynamic; the counts must still
    // be 1.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // Must equal the sample count of the attachments the pipeline draws into.
    multisample.rasterizationSamples = samples;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    // Nothing is baked into the pipeline for these two, so both must be set in the command buffer
    // before the draw, for example by r_post_viewport_set. In return the pipeline survives a
    // change of target size.
    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    // Chained through pNext in place of a render pass. The formats given here must match those of
    // the views passed to vkCmdBeginRendering.
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &color_format;
    rendering.depthAttachmentFormat = depth_format;
    rendering.stencilAttachmentFormat = VK_FORMAT_UNDEFINED;

    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The store's handle goes in as the pipeline cache. The create info points at locals of this
    // function, which is enough because Vulkan reads them only during the call.
    if (vkCreateGraphicsPipelines(vk->device, r_pipeline_store_get(), 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return pipeline;
}

// Builds one of three depth states; write wins over test, so (true, true) gives the same result as
// (false, true).
VkPipelineDepthStencilStateCreateInfo _depth_state(bool test, bool write) {
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depth.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    if (write) {
        // Vulkan writes depth only while the depth test is enabled, so a write-only pass turns the
        // test on and relies on the compare-always operator set above to let each fragment
        // through.
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = VK_TRUE;
    } else if (test) {
        depth.depthTestEnable = VK_TRUE;
        depth.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    }
    return depth;
}

constexpr VkColorComponentFlags _RGBA =
    VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;

} // namespace

void r_post_color_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                          VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages,
                          VkAccessFlags2 dst_access) {
    // Covers the image's whole set of layers, unlike the depth variant, which transitions layer 0
    // alone.
    _barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_REMAINING_ARRAY_LAYERS, old_layout, new_layout, src_stages,
             src_access, dst_stages, dst_access);
}

void r_post_depth_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                          VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages,
                          VkAccessFlags2 dst_access) {
    _barrier(cb, image, VK_IMAGE_ASPECT_DEPTH_BIT, 1, old_layout, new_layout, src_stages, src_access, dst_stages,
             dst_access);
}

void r_post_viewport_set(VkCommandBuffer cb, uint32_t width, uint32_t height) {
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
    // The scissor spans the full target too; a smaller one left from an earlier pass would
    // otherwise keep clipping the draw.
    const VkRect2D scissor{{0, 0}, {width, height}};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
}

// The view must already be in the colour-attachment layout, since no transition happens here.
// There is no depth attachment, so pipelines used inside need VK_FORMAT_UNDEFINED as their depth
// format.
void r_post_rendering_begin(VkCommandBuffer cb, VkImageView view, uint32_t width, uint32_t height, bool keep) {
    VkRenderingAttachmentInfo color{};
    color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    color.imageView = view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Don't-care leaves the old pixels undefined, so a pass with keep false has to write the whole
    // area itself. Blending needs keep true, because it reads the destination.
    color.loadOp = keep ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea = {{0, 0}, {width, height}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color;
    vkCmdBeginRendering(cb, &info);
}

// Creates the image first and then the view over it. The three outputs are cleared at the start
// and again when the view fails, so after a false return they can still be handed to
// r_post_image_destroy.
bool r_post_image_create(vk_context_t *vk, uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                         VkImageAspectFlags aspect, VkSampleCountFlagBits samples, VkImage *image, VkImageView *view,
                         gpu_allocation_t **allocation) {
    *image = VK_NULL_HANDLE;
    *view = VK_NULL_HANDLE;
    *allocation = nullptr;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    // The image starts without a usable layout, so the caller must record a barrier from
    // VK_IMAGE_LAYOUT_UNDEFINED before its first use.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (gpu_image_create(vk->allocator, &info, GPU_MEMORY_DEVICE, GPU_ALLOC_DEDICATED, image, allocation) !=
        VK_SUCCESS) {
        return false;
    }
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = *image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {aspect, 0, 1, 0, 1};
    if (vkCreateImageView(vk->device, &view_info, nullptr, view) != VK_SUCCESS) {
        // The image already exists at this point; without this call a failed view would leak it
        // and its memory.
        gpu_image_destroy(vk->allocator, *image, *allocation);
        *image = VK_NULL_HANDLE;
        *view = VK_NULL_HANDLE;
        *allocation = nullptr;
        return false;
    }
    return true;
}

// The GPU must have finished with the image before this runs, as nothing here waits. Clearing the
// handles makes a second call harmless.
void r_post_image_destroy(vk_context_t *vk, VkImage *image, VkImageView *view, gpu_allocation_t **allocation) {
    // The view goes first because it refers to the image.
    if (*view) {
        vkDestroyImageView(vk->device, *view, nullptr);
    }
    if (*image) {
        gpu_image_destroy(vk->allocator, *image, *allocation);
    }
    *image = VK_NULL_HANDLE;
    *view = VK_NULL_HANDLE;
    *allocation = nullptr;
}

VkPipeline r_post_pipeline(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex, VkShaderModule fragment,
                           VkFormat color_format, VkFormat depth_format, uint32_t blend_mode) {
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = _RGBA;
    // With source colour 0.2, source alpha 0.25 and destination 0.5, adding gives 0.2 + 0.5 = 0.7
    // and premultiplied gives 0.2 + 0.5 * 0.75 = 0.575. The source colour is never multiplied by
    // its alpha here, so the shader must have done that for the premultiplied mode.
    if (blend_mode == R_POST_BLEND_ADD || blend_mode == R_POST_BLEND_PREMULTIPLIED) {
        attachment.blendEnable = VK_TRUE;
        attachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
        attachment.dstColorBlendFactor =
            blend_mode == R_POST_BLEND_ADD ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        attachment.colorBlendOp = VK_BLEND_OP_ADD;
        // Source alpha times zero plus destination alpha times one leaves the target's alpha as it
        // was.
        attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    // Depth stays off even when depth_format names a real format; the format is there only to
    // match a pass that has a depth attachment.
    return _fullscreen(vk, layout, vertex, fragment, attachment, _depth_state(false, false), color_format,
                       VK_SAMPLE_COUNT_1_BIT, depth_format);
}

VkPipeline r_fullscreen_pipeline_create_ex(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                           VkShaderModule fragment, bool blend, bool depth_test, bool depth_write,
                                           VkFormat color_format, VkSampleCountFlagBits samples,
                                           VkFormat depth_format) {
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = _RGBA;
    if (blend) {
        attachment.blendEnable = VK_TRUE;
        // Expects straight alpha: the colour is scaled by its alpha here, so a shader that already
        // multiplied it would come out too dark.
        attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        attachment.colorBlendOp = VK_BLEND_OP_ADD;
        // Alpha accumulates as coverage: 0.5 drawn over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
        attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    return _fullscreen(vk, layout, vertex, fragment, attachment, _depth_state(depth_test, depth_write), color_format,
                       samples, depth_format);
}

VkPipeline r_fullscreen_pipeline_create(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex,
                                        VkShaderModule fragment, bool blend, bool depth_test) {
    // Needed besides the check in _fullscreen, because the call below reads the formats from vk
    // before getting there.
    if (!vk) {
        return VK_NULL_HANDLE;
    }
    // The count is fixed into the pipeline at creation, so pipelines made before a latch that
    // changes it no longer match the scene target and must be rebuilt. The cast works because the
    // latched 1, 2, 4 or 8 is also the flag bit's value.
    return r_fullscreen_pipeline_create_ex(vk, layout, vertex, fragment, blend, depth_test, false, vk->swapchain_format,
                                           static_cast<VkSampleCountFlagBits>(r_msaa_samples()), vk->depth_format);
}
