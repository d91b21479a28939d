// The session's GPU objects every world pass binds: the world descriptor set layout and sets, the frame uniform
// buffers, the tint palette buffer, the shadow sampler and targets, the cloud shadow maps, the pipeline layouts
// and the fixed pipelines; and the block pipeline that each render material builds.
#include "client/gpu_memory.h"
#include "engine/logger.h"
#include "render/msaa.h"
#include "render/r_pipeline_store.h"
#include "render/r_shader.h"
#include "render/renderer_internal.h"

#include <cstring>

namespace {

// Creates and releases the GPU objects in g_renderer that the world passes share, and builds
// graphics pipelines from shader keys and flags. _pipeline_build runs the setup in dependency
// order: samplers and uniform buffers, then the descriptor sets that point at them, then the
// shadow and cloud images that fill the remaining bindings, and last the layouts and fixed
// pipelines. The pipeline builders fill a _pipeline_desc_t and hand it to _pipeline_create, which
// turns it into Vulkan state. _pipeline_destroy releases the shared objects and clears their
// fields, so that the setup can run again.
constexpr const char *_TAG = "Renderer";
constexpr uint32_t _SELECTION_PUSH_BYTES = 128;
constexpr uint32_t _SHADOW_PUSH_BYTES = 80;
constexpr uint32_t _SUBMERGED_PUSH_BYTES = 32;
constexpr uint32_t _BLOCK_PUSH_BYTES = 128;
// The field with the highest offset, location 7 at 60, is four bytes long and ends exactly at 64.
// The stride, the table below and the shaders' input locations have to change together.
constexpr uint32_t _BLOCK_VERTEX_STRIDE = 64;
constexpr uint32_t _SHADOW_NEAR_MAX = 2048;

// The block vertex's attributes by location: offset and format.
struct _attribute_t {
    uint32_t offset;
    VkFormat format;
};
// Indexed by shader location and not by byte order: location 6 sits at offset 48 while location 8
// sits at 44. Sorting the rows by offset would feed the shaders the wrong fields.
constexpr _attribute_t _BLOCK_ATTRIBUTES[9] = {
    {0, VK_FORMAT_R32G32B32_SFLOAT},  {12, VK_FORMAT_R32G32_SFLOAT}, {20, VK_FORMAT_R32G32B32_SFLOAT},
    {32, VK_FORMAT_R32_SFLOAT},       {36, VK_FORMAT_R32_UINT},      {40, VK_FORMAT_R32_UINT},
    {48, VK_FORMAT_R32G32B32_SFLOAT}, {60, VK_FORMAT_R32_UINT},      {44, VK_FORMAT_R32_UINT},
};

// Later writes go through the mapped pointer, so a buffer without one counts as a failure. The
// outputs may then already hold a buffer; the callers pass g_renderer fields, which
// _pipeline_destroy releases.
bool _mapped_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer *buffer, gpu_allocation_t **allocation) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return gpu_buffer_create(g_renderer.vk->allocator, &info, GPU_MEMORY_UPLOAD, 0, nullptr, buffer, allocation) ==
               VK_SUCCESS &&
           gpu_allocation_mapped(*allocation) != nullptr;
}

void _buffer_write(gpu_allocation_t *allocation, const void *bytes, size_t size) {
    memcpy(gpu_allocation_mapped(allocation), bytes, size);
    // Vulkan needs the flush for the GPU to see the bytes when the memory is not host-coherent.
    gpu_allocation_flush(g_renderer.vk->allocator, allocation, 0, VK_WHOLE_SIZE);
}

// The frame uniform block before the first frame writes it: an identity light matrix and 1 / shadow size 1.
void _frame_block_initial(uint8_t out[R_FRAME_UBO_BYTES], bool preview) {
    memset(out, 0, R_FRAME_UBO_BYTES);
    float one = 1.0f;
    // Offsets 0, 20, 40 and 60 are the diagonal of a 4x4 float matrix, because one step down the
    // diagonal is five floats, or 20 bytes. Offset 64 is the first float after the matrix.
    for (uint32_t offset : {0u, 20u, 40u, 60u, 64u}) {
        memcpy(out + offset, &one, 4);
    }
    // The preview gets a fixed colour in the three floats from byte 84; the frame blocks leave
    // those bytes at zero until they are written.
    if (preview) {
        const float atmosphere[3] = {0.45f, 0.55f, 0.7f};
        memcpy(out + 84, atmosphere, sizeof(atmosphere));
    }
}

void _write_image(VkDescriptorSet set, uint32_t binding, VkSampler sampler, VkImageView view) {
    // The descriptor states the layout but does not change the image, so an image bound here has
    // to be moved to read-only layout, as _image_to_read_only does, before a shader samples it.
    VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(g_renderer.vk->device, 1, &write, 0, nullptr);
}

void _write_buffer(VkDescriptorSet set, uint32_t binding, VkBuffer buffer, VkDeviceSize range) {
    VkDescriptorBufferInfo info{buffer, 0, range};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &info;
    vkUpdateDescriptorSets(g_renderer.vk->device, 1, &write, 0, nullptr);
}

bool _shadow_resources_init(void) {
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // A lookup outside the map compares against the border depth of 1.0, and less-or-equal passes
    // for a reference of up to 1.0. The area beyond the map therefore reads as unshadowed, not as
    // dark.
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    sampler.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    // A sample returns the result of the comparison and not a depth, and the linear filter blends
    // neighbouring results. Shaders have to read this sampler through a shadow sampler type.
    sampler.compareEnable = VK_TRUE;
    sampler.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    sampler.maxLod = 1000.0f;
    if (vkCreateSampler(g_renderer.vk->device, &sampler, nullptr, &g_renderer.shadow_sampler) != VK_SUCCESS) {
        return false;
    }
    uint8_t initial[R_FRAME_UBO_BYTES];
    _frame_block_initial(initial, false);
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        if (!_mapped_buffer(R_FRAME_UBO_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &g_renderer.frame_ubo[i],
                            &g_renderer.frame_ubo_allocation[i])) {
            return false;
        }
        // Filled before any frame runs, so that a draw reading the block early gets the identity
        // matrix and not leftover memory.
        _buffer_write(g_renderer.frame_ubo_allocation[i], initial, sizeof(initial));
    }
    return true;
}

bool _descriptors_build(void) {
    VkDevice device = g_renderer.vk->device;
    const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // Binding 0 is the texture, 1 the shadow map array, 2 the frame uniforms, 3 the tint palette
    // and 4 the cloud shadow map. The same numbers are repeated in the _write_image and
    // _write_buffer calls and have to match the shaders.
    const VkDescriptorSetLayoutBinding bindings[5] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, vf, nullptr},
        {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, vf, nullptr},
        {4, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout.bindingCount = 5;
    layout.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(device, &layout, nullptr, &g_renderer.set_layout) != VK_SUCCESS) {
        return false;
    }
    // An exact fit: three sets with three image samplers make 9, and with two uniform buffers make
    // 6. Another binding or set needs these counts, and maxSets for a set, raised, or the
    // allocation can fail.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 9},
                                           {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 6}};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = 3;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(device, &pool, nullptr, &g_renderer.descriptor_pool) != VK_SUCCESS) {
        return false;
    }
    if (!_mapped_buffer(R_TINT_PALETTE_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &g_renderer.tint_buffer,
                        &g_renderer.tint_allocation)) {
        return false;
    }
    // The palette is plain white until r_tint_buffer_write replaces it.
    float white[R_TINT_PALETTE_BYTES / 4];
    for (float &v : white) {
        v = 1.0f;
    }
    _buffer_write(g_renderer.tint_allocation, white, sizeof(white));

    VkDescriptorSetLayout layouts[3] = {g_renderer.set_layout, g_renderer.set_layout, g_renderer.set_layout};
    VkDescriptorSet sets[3];
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = g_renderer.descriptor_pool;
    alloc.descriptorSetCount = 3;
    alloc.pSetLayouts = layouts;
    if (vkAllocateDescriptorSets(device, &alloc, sets) != VK_SUCCESS) {
        return false;
    }
    // Two sets serve the frames in flight and the third serves the preview. The loops over
    // VK_FRAMES_IN_FLIGHT index this same array, so raising that constant means more sets here and
    // in the pool.
    g_renderer.frame_sets[0] = sets[0];
    g_renderer.frame_sets[1] = sets[1];
    g_renderer.preview_set = sets[2];
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        // The texture view and sampler have to exist before this point. Bindings 1 and 4 are left
        // unwritten; _shadow_target_create and _cloud_shadow_init fill them once their images
        // exist. The tint buffer is shared by the three sets, so one palette write reaches the
        // frames and the preview alike.
        _write_image(g_renderer.frame_sets[i], 0, g_renderer.texture_sampler, g_renderer.texture_view);
        _write_buffer(g_renderer.frame_sets[i], 2, g_renderer.frame_ubo[i], R_FRAME_UBO_BYTES);
        _write_buffer(g_renderer.frame_sets[i], 3, g_renderer.tint_buffer, R_TINT_PALETTE_BYTES);
    }
    if (!_mapped_buffer(R_FRAME_UBO_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &g_renderer.preview_ubo,
                        &g_renderer.preview_ubo_allocation)) {
        return false;
    }
    uint8_t preview[R_FRAME_UBO_BYTES];
    _frame_block_initial(preview, true);
    _buffer_write(g_renderer.preview_ubo_allocation, preview, sizeof(preview));
    _write_image(g_renderer.preview_set, 0, g_renderer.texture_sampler, g_renderer.texture_view);
    _write_buffer(g_renderer.preview_set, 2, g_renderer.preview_ubo, R_FRAME_UBO_BYTES);
    _write_buffer(g_renderer.preview_set, 3, g_renderer.tint_buffer, R_TINT_PALETTE_BYTES);
    return true;
}

// An old layout of UNDEFINED lets the driver drop the contents, and no earlier access is waited
// for. Use this on freshly created images, not on ones that hold a rendered result.
void _image_to_read_only(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, uint32_t layers) {
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, 1, 0, layers};
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cb, &dependency);
}

// Covers mip level 0 and the given run of layers, so one array image can be viewed whole for
// sampling or a layer at a time for rendering.
VkImageView _view(VkImage image, VkImageViewType type, VkFormat format, VkImageAspectFlags aspect, uint32_t base,
                  uint32_t layers) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = type;
    info.format = format;
    info.subresourceRange = {aspect, 0, 1, base, layers};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(g_renderer.vk->device, &info, nullptr, &view) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return view;
}

bool _cloud_shadow_init(void) {
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // A lookup past the edge repeats the outermost texel; wrapping would bring in cloud shadows
    // from the opposite side of the map.
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(g_renderer.vk->device, &sampler, nullptr, &g_renderer.cloud_shadow_sampler) != VK_SUCCESS) {
        return false;
    }
    g_renderer.applied_shadow_size = 0;
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R16G16_SFLOAT;
        info.extent = {R_CLOUD_SHADOW_SIZE, R_CLOUD_SHADOW_SIZE, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        if (gpu_image_create(g_renderer.vk->allocator, &info, GPU_MEMORY_DEVICE, 0, &g_renderer.cloud_shadow[i],
                             &g_renderer.cloud_shadow_allocation[i]) != VK_SUCCESS) {
            return false;
        }
        g_renderer.cloud_shadow_view[i] = _view(g_renderer.cloud_shadow[i], VK_IMAGE_VIEW_TYPE_2D,
                                                VK_FORMAT_R16G16_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1);
        if (!g_renderer.cloud_shadow_view[i]) {
            return false;
        }
        _write_image(g_renderer.frame_sets[i], 4, g_renderer.cloud_shadow_sampler, g_renderer.cloud_shadow_view[i]);
    }
    // The preview has no cloud map of its own and borrows the one of frame 0.
    _write_image(g_renderer.preview_set, 4, g_renderer.cloud_shadow_sampler, g_renderer.cloud_shadow_view[0]);
    VkCommandBuffer cb = vk_upload_begin(g_renderer.vk);
    if (!cb) {
        return false;
    }
    // The descriptors written above already name the read-only layout. Moving the images there in
    // one upload makes that true even for a draw that samples them before a cloud pass has run.
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        _image_to_read_only(cb, g_renderer.cloud_shadow[i], VK_IMAGE_ASPECT_COLOR_BIT, 1);
    }
    return vk_upload_end(g_renderer.vk, cb);
}

// The push range starts at byte 0, and vkCmdPushConstants has to be given the same stages when it
// writes to it. A null set gives a layout without descriptor sets, for shaders fed by push
// constants alone.
VkPipelineLayout _layout(const VkDescriptorSetLayout *set, VkShaderStageFlags stages, uint32_t push_bytes) {
    VkPushConstantRange push{stages, 0, push_bytes};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = set ? 1 : 0;
    info.pSetLayouts = set;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(g_renderer.vk->device, &info, nullptr, &layout) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return layout;
}

// The common build of the world's graphics pipelines.
struct _pipeline_desc_t {
    VkShaderModule vertex, fragment;
    const VkVertexInputBindingDescription *binding;
    const VkVertexInputAttributeDescription *attributes;
    uint32_t attribute_count;
    VkPolygonMode polygon;
    VkCullModeFlags cull;
    bool depth_bias;
    float bias_constant, bias_slope;
    // Has to equal the sample count of the attachments drawn to: r_msaa_samples() for the
    // selection and block pipelines, 1 for the shadow map.
    VkSampleCountFlagBits samples;
    bool alpha_to_coverage;
    bool depth_test;
    VkCompareOp compare;
    bool depth_write;
    bool color;           // one colour attachment
    bool color_unwritten; // and nothing written to it (a depth-only draw inside a pass with colour)
    bool blend;
    VkPipelineLayout layout;
    const VkSpecializationInfo *fragment_constants; // null: the fragment stage's constants keep their defaults
};

// Callers start from a zeroed description, so a field they leave out means off. result must not be
// null; it is written on failure too, so that the caller can log the code when null comes back.
VkPipeline _pipeline_create(const _pipeline_desc_t &d, VkResult *result) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = d.vertex;
    stages[0].pName = "main";
    // Copied first and then changed where the fragment stage differs. The constants are set after
    // the copy, so the vertex stage gets none.
    stages[1] = stages[0];
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = d.fragment;
    stages[1].pSpecializationInfo = d.fragment_constants;
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    input.vertexBindingDescriptionCount = d.binding ? 1 : 0;
    input.pVertexBindingDescriptions = d.binding;
    input.vertexAttributeDescriptionCount = d.attribute_count;
    input.pVertexAttributeDescriptions = d.attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Just the counts are fixed here. The rectangles are dynamic state that a pass sets while
    // recording, so a pipeline outlives a window resize and the shadow pipeline can draw into maps
    // of different sizes.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = d.polygon;
    raster.cullMode = d.cull;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.depthBiasEnable = d.depth_bias ? VK_TRUE : VK_FALSE;
    raster.depthBiasConstantFactor = d.bias_constant;
    raster.depthBiasSlopeFactor = d.bias_slope;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = d.samples;
    multisample.alphaToCoverageEnable = d.alpha_to_coverage ? VK_TRUE : VK_FALSE;
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depth.depthTestEnable = d.depth_test ? VK_TRUE : VK_FALSE;
    depth.depthWriteEnable = d.depth_write ? VK_TRUE : VK_FALSE;
    // Vulkan also drops depth writes when the test is off, so depth_write has an effect just
    // together with depth_test.
    depth.depthCompareOp = d.depth_test ? d.compare : VK_COMPARE_OP_ALWAYS;
    VkPipelineColorBlendAttachmentState attachment{};
    // A mask of 0 keeps the attachment declared but untouched. The pipeline's colour formats have
    // to match the pass it is used in, so a depth-only draw inside a colour pass cannot simply
    // leave the attachment out.
    attachment.colorWriteMask = d.color_unwritten ? 0
                                                  : VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                                        VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    if (d.blend) {
        // A fragment of alpha 0.25 contributes a quarter of its colour over three quarters of what
        // is already there, so the result depends on the draw order.
        attachment.blendEnable = VK_TRUE;
        attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        attachment.colorBlendOp = VK_BLEND_OP_ADD;
        attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = d.color ? 1 : 0;
    blend.pAttachments = &attachment;
    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    const VkFormat color_format = g_renderer.vk->swapchain_format;
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    // The pipelines are made for dynamic rendering: the formats chained through pNext take the
    // place of a render pass. The swapchain format is baked in, so a change of format means
    // building them again, and a pass has to supply D32 depth.
    rendering.colorAttachmentCount = d.color ? 1 : 0;
    rendering.pColorAttachmentFormats = d.color ? &color_format : nullptr;
    rendering.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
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
    info.layout = d.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    *result = vkCreateGraphicsPipelines(g_renderer.vk->device, r_pipeline_store_get(), 1, &info, nullptr, &pipeline);
    return *result == VK_SUCCESS ? pipeline : VK_NULL_HANDLE;
}

void _modules_destroy(VkShaderModule a, VkShaderModule b) {
    if (a) {
        vkDestroyShaderModule(g_renderer.vk->device, a, nullptr);
    }
    if (b) {
        vkDestroyShaderModule(g_renderer.vk->device, b, nullptr);
    }
}

// No vertex binding is given, so no attributes reach the vertex shader; it has to form its
// positions from the push constants and the vertex index.
bool _selection_pipeline_build(void) {
    g_renderer.selection_layout =
        _layout(nullptr, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, _SELECTION_PUSH_BYTES);
    if (!g_renderer.selection_layout) {
        return false;
    }
    VkShaderModule vert = r_shader_load(g_renderer.vk, "base:shaders/selection.vert");
    VkShaderModule frag = vert ? r_shader_load(g_renderer.vk, "base:shaders/selection.frag") : VK_NULL_HANDLE;
    if (vert && frag) {
        _pipeline_desc_t d{};
        d.vertex = vert;
        d.fragment = frag;
        d.polygon = VK_POLYGON_MODE_FILL;
        d.cull = VK_CULL_MODE_NONE;
        d.samples = static_cast<VkSampleCountFlagBits>(r_msaa_samples());
        d.depth_test = true;
        d.compare = VK_COMPARE_OP_LESS_OR_EQUAL;
        d.color = true;
        d.blend = true;
        d.layout = g_renderer.selection_layout;
        VkResult result;
        g_renderer.selection_pipeline = _pipeline_create(d, &result);
        // The same description without the depth test, so this outline also shows through whatever
        // stands in front of it. The return value looks at the first pipeline alone, so this one
        // can be null on success.
        d.depth_test = false;
        g_renderer.selection_top_pipeline = _pipeline_create(d, &result);
    }
    // Vulkan lets shader modules go once pipeline creation has returned, so one cleanup serves
    // success and failure.
    _modules_destroy(vert, frag);
    return g_renderer.selection_pipeline != VK_NULL_HANDLE;
}

bool _shadow_pipeline_build(void) {
    g_renderer.shadow_layout = _layout(nullptr, VK_SHADER_STAGE_VERTEX_BIT, _SHADOW_PUSH_BYTES);
    if (!g_renderer.shadow_layout) {
        return false;
    }
    VkShaderModule vert = r_shader_load(g_renderer.vk, "base:shaders/shadow.vert");
    VkShaderModule frag = vert ? r_shader_load(g_renderer.vk, "base:shaders/shadow.frag") : VK_NULL_HANDLE;
    if (vert && frag) {
        // Shadow draws read a tightly packed stream of positions, three floats or 12 bytes, and
        // not the 64-byte block vertex.
        const VkVertexInputBindingDescription binding{0, 12, VK_VERTEX_INPUT_RATE_VERTEX};
        const VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0};
        _pipeline_desc_t d{};
        d.vertex = vert;
        d.fragment = frag;
        d.binding = &binding;
        d.attributes = &attribute;
        d.attribute_count = 1;
        d.polygon = VK_POLYGON_MODE_FILL;
        d.cull = VK_CULL_MODE_NONE;
        d.depth_bias = true;
        // A positive bias stores depths a little further from the light, and more so on steep
        // slopes, which keeps a surface from shadowing itself. Raising it too far detaches shadows
        // from the objects that cast them.
        d.bias_constant = 1.5f;
        d.bias_slope = 2.5f;
        d.samples = VK_SAMPLE_COUNT_1_BIT;
        d.depth_test = true;
        d.compare = VK_COMPARE_OP_LESS;
        d.depth_write = true;
        // The colour flag stays false, because the shadow targets have depth and nothing else.
        d.layout = g_renderer.shadow_layout;
        VkResult result;
        g_renderer.shadow_pipeline = _pipeline_create(d, &result);
    }
    _modules_destroy(vert, frag);
    return g_renderer.shadow_pipeline != VK_NULL_HANDLE;
}

} // namespace

// Copies the whole palette, so rows has to hold R_TINT_PALETTE_BYTES, at 16 bytes a row. A call
// before the buffer exists does nothing.
void r_tint_buffer_write(const float rows[][4]) {
    if (g_renderer.tint_allocation) {
        _buffer_write(g_renderer.tint_allocation, rows, R_TINT_PALETTE_BYTES);
    }
}

// Bit n of the mask stands for location n. A mask of 0x005 writes locations 0 and 2, at offsets 0
// and 20, and returns 2. A mask with none of the low nine bits set selects all nine, and higher
// bits are ignored.
uint32_t _block_vertex_attributes(uint32_t mask, VkVertexInputAttributeDescription out[9]) {
    const uint32_t used = mask & 0x1FFu ? mask & 0x1FFu : 0x1FFu;
    uint32_t count = 0;
    for (uint32_t location = 0; location < 9; ++location) {
        if (used & (1u << location)) {
            out[count++] = {location, 0, _BLOCK_ATTRIBUTES[location].format, _BLOCK_ATTRIBUTES[location].offset};
        }
    }
    return count;
}

namespace {

// A block pipeline of the flags of _block_pipeline_variant; depth_only: depth test and write, the colour attachment
// left unwritten, no blending.
bool _block_pipeline(const char *vertex_key, const char *fragment_key, uint8_t depth_write, uint8_t blend,
                     uint8_t depth_bias, uint8_t cull_back, uint8_t polygon_mode, uint8_t alpha_to_coverage,
                     uint8_t cutout, bool depth_only, VkPipeline *out) {
    *out = VK_NULL_HANDLE;
    uint32_t mask = 0;
    VkShaderModule vert = r_shader_load_inputs(g_renderer.vk, vertex_key, &mask);
    VkShaderModule frag = vert ? r_shader_load(g_renderer.vk, fragment_key) : VK_NULL_HANDLE;
    if (!vert || !frag) {
        _modules_destroy(vert, frag);
        return false;
    }
    if ((mask & 0x1FFu) == 0) {
        logger_log(LOG_WARN, _TAG, "Shader '%s' declares no vertex inputs; binding the whole block vertex", vertex_key);
    }
    VkVertexInputAttributeDescription attributes[9];
    const uint32_t count = _block_vertex_attributes(mask, attributes);
    logger_log(LOG_DEBUG, _TAG, "Shader '%s' consumes vertex inputs 0x%03x (%u of 9 attributes bound)", vertex_key,
               mask, count);
    const VkVertexInputBindingDescription binding{0, _BLOCK_VERTEX_STRIDE, VK_VERTEX_INPUT_RATE_VERTEX};
    const uint32_t samples = r_msaa_samples();
    // With a single sample there is no coverage to vary, so the flag is dropped. Given both flags,
    // 4 samples use coverage and switch blending off, while 1 sample falls back to blending.
    const bool coverage = alpha_to_coverage && samples >= 2 && !depth_only;
    _pipeline_desc_t d{};
    d.vertex = vert;
    d.fragment = frag;
    d.binding = &binding;
    d.attributes = attributes;
    d.attribute_count = count;
    d.polygon = polygon_mode ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    d.cull = cull_back ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    d.depth_bias = depth_bias != 0;
    // The negative constant pulls a surface towards the viewer, so a face laid over another at the
    // same depth passes the LESS test. It takes effect just when depth_bias is set.
    d.bias_constant = -6.0f;
    d.samples = static_cast<VkSampleCountFlagBits>(samples);
    d.alpha_to_coverage = coverage;
    d.depth_test = true;
    d.compare = VK_COMPARE_OP_LESS;
    d.depth_write = depth_only || depth_write != 0;
    d.color = true;
    d.color_unwritten = depth_only;
    d.blend = blend && !coverage && !depth_only;
    d.layout = g_renderer.block_layout;
    // Constant 0 of a block fragment stage switches its alpha test; a shader without it ignores the entry.
    const VkBool32 alpha_test = cutout ? VK_TRUE : VK_FALSE;
    // Vulkan takes a boolean specialization constant as a four-byte VkBool32; pointing the entry
    // at a one-byte C++ bool would give the wrong size.
    const VkSpecializationMapEntry entry{0, 0, sizeof(VkBool32)};
    const VkSpecializationInfo constants{1, &entry, sizeof(alpha_test), &alpha_test};
    d.fragment_constants = &constants;
    VkResult result = VK_SUCCESS;
    *out = _pipeline_create(d, &result);
    _modules_destroy(vert, frag);
    if (!*out) {
        logger_log(LOG_ERROR, _TAG, "Failed to create a block pipeline (VkResult %d)", static_cast<int>(result));
        return false;
    }
    return true;
}

} // namespace

bool _block_pipeline_variant(const char *vertex_key, const char *fragment_key, uint8_t depth_write, uint8_t blend,
                             uint8_t depth_bias, uint8_t cull_back, uint8_t polygon_mode, uint8_t alpha_to_coverage,
                             uint8_t cutout, VkPipeline *out) {
    return _block_pipeline(vertex_key, fragment_key, depth_write, blend, depth_bias, cull_back, polygon_mode,
                           alpha_to_coverage, cutout, false, out);
}

bool _block_depth_pipeline(const char *vertex_key, const char *fragment_key, uint8_t depth_bias, uint8_t cull_back,
                           VkPipeline *out) {
    // Depth write on, filled polygons, no blending or coverage, and the alpha test on, so that
    // cut-out texels leave holes in the depth as well when the fragment shader has that switch.
    return _block_pipeline(vertex_key, fragment_key, 1, 0, depth_bias, cull_back, 0, 0, 1, true, out);
}

// The old targets are destroyed at once and binding 1 of the sets is rewritten, so the GPU must
// have finished all work that uses either before this is called. A size of 0 tears the targets
// down and returns false.
bool _shadow_target_create(uint32_t size) {
    _shadow_target_destroy();
    if (size == 0) {
        return false;
    }
    g_renderer.shadow_size = size;
    // The near size is capped: a map of 4096 records 2048, and a map of 1024 records 1024. Both
    // layers are still allocated at the full size.
    g_renderer.shadow_size_near = size < _SHADOW_NEAR_MAX ? size : _SHADOW_NEAR_MAX;
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        r_shadow_target_t &t = g_renderer.shadow_targets[i];
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_D32_SFLOAT;
        info.extent = {size, size, 1};
        info.mipLevels = 1;
        // The array view over both layers is the one bound for sampling; the two single-layer
        // views let a pass render into one layer at a time.
        info.arrayLayers = 2;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
        if (gpu_image_create(g_renderer.vk->allocator, &info, GPU_MEMORY_DEVICE, GPU_ALLOC_DEDICATED, &t.image,
                             &t.allocation) != VK_SUCCESS) {
            _shadow_target_destroy();
            return false;
        }
        t.array_view =
            _view(t.image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 2);
        t.layer_views[0] = _view(t.image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1);
        t.layer_views[1] = _view(t.image, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 1, 1);
        if (!t.array_view || !t.layer_views[0] || !t.layer_views[1]) {
            // This walks all the targets, so frames completed earlier in the loop are released
            // along with the half-made one.
            _shadow_target_destroy();
            return false;
        }
        _write_image(g_renderer.frame_sets[i], 1, g_renderer.shadow_sampler, t.array_view);
    }
    if (g_renderer.preview_set) {
        // The preview samples the shadow map of frame 0, so its binding has to follow whenever the
        // targets are replaced.
        _write_image(g_renderer.preview_set, 1, g_renderer.shadow_sampler, g_renderer.shadow_targets[0].array_view);
    }
    VkCommandBuffer cb = vk_upload_begin(g_renderer.vk);
    if (!cb) {
        return false;
    }
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        _image_to_read_only(cb, g_renderer.shadow_targets[i].image, VK_IMAGE_ASPECT_DEPTH_BIT, 2);
    }
    return vk_upload_end(g_renderer.vk, cb);
}

// The slots are reset after release, so a second call finds nothing to destroy.
// _shadow_target_create relies on this when it calls here before any target exists.
void _shadow_target_destroy(void) {
    if (!g_renderer.vk) {
        return;
    }
    for (r_shadow_target_t &t : g_renderer.shadow_targets) {
        for (VkImageView view : {t.array_view, t.layer_views[0], t.layer_views[1]}) {
            if (view) {
                vkDestroyImageView(g_renderer.vk->device, view, nullptr);
            }
        }
        if (t.image) {
            gpu_image_destroy(g_renderer.vk->allocator, t.image, t.allocation);
        }
        t = r_shadow_target_t{};
    }
}

bool _pipeline_build(void) {
    // The order is fixed by the data: the sets need the uniform buffers, and the shadow and cloud
    // steps write into the sets. The 1x1 shadow map gives binding 1 an image until a larger size
    // is asked for. A failure here or in the block layout ends the build with false; the later
    // steps log a warning and go on.
    if (!_shadow_resources_init() || !_descriptors_build() || !_shadow_target_create(1) || !_cloud_shadow_init()) {
        return false;
    }
    g_renderer.block_layout =
        _layout(&g_renderer.set_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, _BLOCK_PUSH_BYTES);
    if (!g_renderer.block_layout) {
        return false;
    }
    // Has to follow the creation of block_layout, which _block_pipeline puts into the description.
    // The flags read: depth write on, line polygons, alpha test on, the rest off.
    if (g_renderer.vk->wireframe_supported &&
        !_block_pipeline_variant("base:shaders/solid.vert", "base:shaders/solid.frag", 1, 0, 0, 0, 1, 0, 1,
                                 &g_renderer.wireframe_pipeline)) {
        logger_log(LOG_WARN, _TAG, "Wireframe pipeline unavailable");
    }
    // From here on a failure leaves null handles in g_renderer while the build still reports
    // success, so a pass has to check its pipeline or layout before binding it.
    if (!_selection_pipeline_build()) {
        logger_log(LOG_WARN, _TAG, "Selection outline pipeline unavailable (shader missing?)");
    }
    g_renderer.submerged_layout = _layout(nullptr, VK_SHADER_STAGE_FRAGMENT_BIT, _SUBMERGED_PUSH_BYTES);
    if (!g_renderer.submerged_layout) {
        logger_log(LOG_WARN, _TAG, "Submerged overlay unavailable (no pipeline layout)");
    }
    if (!_shadow_pipeline_build()) {
        logger_log(LOG_WARN, _TAG, "Shadow pipeline unavailable (shader missing?)");
    }
    return true;
}

// Nothing here waits for the GPU, so it has to be done with these objects beforehand. The texture
// view and sampler bound at binding 0 are not released here.
void _pipeline_destroy(void) {
    vk_context_t *vk = g_renderer.vk;
    if (!vk) {
        return;
    }
    VkDevice device = vk->device;
    for (VkPipeline p : {g_renderer.wireframe_pipeline, g_renderer.selection_pipeline,
                         g_renderer.selection_top_pipeline, g_renderer.shadow_pipeline}) {
        if (p) {
            vkDestroyPipeline(device, p, nullptr);
        }
    }
    for (VkPipelineLayout l : {g_renderer.block_layout, g_renderer.selection_layout, g_renderer.shadow_layout,
                               g_renderer.submerged_layout}) {
        if (l) {
            vkDestroyPipelineLayout(device, l, nullptr);
        }
    }
    _shadow_target_destroy();
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        if (g_renderer.cloud_shadow_view[i]) {
            vkDestroyImageView(device, g_renderer.cloud_shadow_view[i], nullptr);
        }
        gpu_image_destroy(vk->allocator, g_renderer.cloud_shadow[i], g_renderer.cloud_shadow_allocation[i]);
        gpu_buffer_destroy(vk->allocator, g_renderer.frame_ubo[i], g_renderer.frame_ubo_allocation[i]);
    }
    gpu_buffer_destroy(vk->allocator, g_renderer.preview_ubo, g_renderer.preview_ubo_allocation);
    gpu_buffer_destroy(vk->allocator, g_renderer.tint_buffer, g_renderer.tint_allocation);
    for (VkSampler s : {g_renderer.shadow_sampler, g_renderer.cloud_shadow_sampler}) {
        if (s) {
            vkDestroySampler(device, s, nullptr);
        }
    }
    if (g_renderer.descriptor_pool) {
        // Destroying the pool frees the sets allocated from it, so they are not released one by
        // one and their handles are just cleared below.
        vkDestroyDescriptorPool(device, g_renderer.descriptor_pool, nullptr);
    }
    if (g_renderer.set_layout) {
        vkDestroyDescriptorSetLayout(device, g_renderer.set_layout, nullptr);
    }
    // The null checks elsewhere depend on this reset: a stale handle would be destroyed twice by a
    // second call, and a stale tint allocation would let r_tint_buffer_write copy into released
    // memory.
    g_renderer.wireframe_pipeline = g_renderer.selection_pipeline = g_renderer.selection_top_pipeline = VK_NULL_HANDLE;
    g_renderer.shadow_pipeline = VK_NULL_HANDLE;
    g_renderer.block_layout = g_renderer.selection_layout = g_renderer.shadow_layout = VK_NULL_HANDLE;
    g_renderer.submerged_layout = VK_NULL_HANDLE;
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        g_renderer.cloud_shadow_view[i] = VK_NULL_HANDLE;
        g_renderer.cloud_shadow[i] = VK_NULL_HANDLE;
        g_renderer.cloud_shadow_allocation[i] = nullptr;
        g_renderer.frame_ubo[i] = VK_NULL_HANDLE;
        g_renderer.frame_ubo_allocation[i] = nullptr;
        g_renderer.frame_sets[i] = VK_NULL_HANDLE;
    }
    g_renderer.preview_ubo = g_renderer.tint_buffer = VK_NULL_HANDLE;
    g_renderer.preview_ubo_allocation = g_renderer.tint_allocation = nullptr;
    g_renderer.shadow_sampler = g_renderer.cloud_shadow_sampler = VK_NULL_HANDLE;
    g_renderer.descriptor_pool = VK_NULL_HANDLE;
    g_renderer.set_layout = VK_NULL_HANDLE;
    g_renderer.preview_set = VK_NULL_HANDLE;
}
