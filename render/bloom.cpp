/*
 * Renders the scene into off-screen images, picks out and blurs its bright parts at half size, and
 * draws both into the swapchain pass. r_bloom_create builds what lasts for the object's life,
 * while r_bloom_ensure builds the images that depend on the size and sample count and points the
 * descriptor sets at them, so it has to succeed before the other per-frame calls. Those pick their
 * images by vk->frame_index. The scene colour leaves the scene pass as an attachment, and
 * r_bloom_scene_sample_ready turns it into the texture that generate and composite sample.
 */
#include "render/bloom.h"

#include "client/gpu_memory.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "render/msaa.h"
#include "render/post.h"
#include "render/r_shader.h"

#include <initializer_list>

namespace {

constexpr const char *_TAG = "Renderer";

// Releases the images of all frames and sets samples to 0, the mark for no targets. It also runs
// after a build that stopped halfway, so r_post_image_destroy has to cope with empty slots. It
// does not wait for the GPU; that is up to its callers.
void _targets_destroy(r_bloom_t *bloom, vk_context_t *vk) {
    for (r_bloom_frame_t &f : bloom->frames) {
        r_post_image_destroy(vk, &f.msaa_color, &f.msaa_color_view, &f.msaa_color_alloc);
        r_post_image_destroy(vk, &f.msaa_depth, &f.msaa_depth_view, &f.msaa_depth_alloc);
        r_post_image_destroy(vk, &f.color, &f.color_view, &f.color_alloc);
        r_post_image_destroy(vk, &f.depth, &f.depth_view, &f.depth_alloc);
        for (int i = 0; i < 2; ++i) {
            r_post_image_destroy(vk, &f.half[i], &f.half_view[i], &f.half_alloc[i]);
        }
    }
    bloom->width = bloom->height = bloom->half_width = bloom->half_height = 0;
    bloom->samples = 0;
}

// Points binding 0 of a set at a view. The image must be in the layout named here when a draw
// samples it, and the set must not be in use by a submitted frame.
void _set_write(vk_context_t *vk, VkDescriptorSet set, VkSampler sampler, VkImageView view) {
    VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(vk->device, 1, &write, 0, nullptr);
}

// One bloom full-screen draw.
void _post_pass(r_bloom_t *bloom, VkCommandBuffer cb, VkPipeline pipeline, VkDescriptorSet set, const float push[4]) {
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, bloom->layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cb, bloom->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, push);
    // No vertex buffer is bound: the vertex shader has to place the three corners of one triangle
    // from the vertex index alone.
    vkCmdDraw(cb, 3, 1, 0, 0);
}

// Renders one pass into a half image: barrier to attachment, draw, barrier to sampling.
void _half_pass(r_bloom_t *bloom, VkCommandBuffer cb, uint32_t target, VkPipeline pipeline, VkDescriptorSet set,
                const float push[4], uint32_t frame) {
    r_bloom_frame_t &f = bloom->frames[frame];
    // UNDEFINED drops the old pixels, which the draw covers anyway. The wait on fragment shader
    // reads matters in the blur loop, where this image was the source of the pass just before:
    // without it the new writes could overtake those reads.
    r_post_color_barrier(cb, f.half[target], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    r_post_rendering_begin(cb, f.half_view[target], bloom->half_width, bloom->half_height, false);
    _post_pass(bloom, cb, pipeline, set, push);
    vkCmdEndRendering(cb);
    // The next pass or the composite samples this image, so the writes must be finished and the
    // layout changed before a fragment shader reads it.
    r_post_color_barrier(cb, f.half[target], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

} // namespace

// Counts pairs of blur passes: r_bloom_generate draws one horizontal and one vertical pass per
// iteration, so level 3 costs 12 blur draws and level 0, raised to 1, costs 4.
uint32_t r_bloom_iterations(uint32_t level) {
    const uint32_t l = level < 1 ? 1 : (level > 3 ? 3 : level);
    return 2 * l;
}

// The blur's sample step in texels of the half image; level 2 gives (2 - 1) * 0.5 + 1.0 = 1.5.
float r_bloom_radius(uint32_t level) {
    const uint32_t l = level < 1 ? 1 : (level > 3 ? 3 : level);
    return static_cast<float>(l - 1) * 0.5f + 1.0f;
}

r_bloom_t *r_bloom_create(vk_context_t *vk) {
    if (!vk) {
        return nullptr;
    }
    // The zero fill lets r_bloom_destroy run on a half-built object, since it skips null handles,
    // and starts samples at 0, so r_bloom_ensure sees that there are no targets.
    r_bloom_t *bloom = static_cast<r_bloom_t *>(mem_calloc(1, sizeof(r_bloom_t)));
    if (!bloom) {
        return nullptr;
    }
    bloom->color_format = vk->swapchain_format;
    bloom->depth_format = vk->depth_format;

    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    // Clamping keeps blur samples past the border from fetching the opposite edge, where a light
    // on the left would glow on the right.
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                         nullptr};
    VkDescriptorSetLayoutCreateInfo set_layout{};
    set_layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout.bindingCount = 1;
    set_layout.pBindings = &binding;
    // Three sets of one sampler per frame, so 6 is enough for two frames in flight; a higher
    // VK_FRAMES_IN_FLIGHT needs a bigger pool.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 6};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = 6;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    if (vkCreateSampler(vk->device, &sampler, nullptr, &bloom->sampler) != VK_SUCCESS ||
        vkCreateDescriptorSetLayout(vk->device, &set_layout, nullptr, &bloom->set_layout) != VK_SUCCESS ||
        vkCreateDescriptorPool(vk->device, &pool, nullptr, &bloom->pool) != VK_SUCCESS) {
        r_bloom_destroy(vk, bloom);
        return nullptr;
    }
    VkDescriptorSetLayout layouts[3] = {bloom->set_layout, bloom->set_layout, bloom->set_layout};
    for (r_bloom_frame_t &f : bloom->frames) {
        VkDescriptorSetAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = bloom->pool;
        alloc.descriptorSetCount = 3;
        alloc.pSetLayouts = layouts;
        if (vkAllocateDescriptorSets(vk->device, &alloc, f.sets) != VK_SUCCESS) {
            r_bloom_destroy(vk, bloom);
            return nullptr;
        }
    }
    VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &bloom->set_layout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(vk->device, &layout, nullptr, &bloom->layout) != VK_SUCCESS) {
        r_bloom_destroy(vk, bloom);
        return nullptr;
    }
    VkShaderModule vert = r_shader_load(vk, "base:shaders/post/post.vert");
    VkShaderModule bright = vert ? r_shader_load(vk, "base:shaders/post/bright.frag") : VK_NULL_HANDLE;
    VkShaderModule blur = bright ? r_shader_load(vk, "base:shaders/post/blur.frag") : VK_NULL_HANDLE;
    VkShaderModule blit = blur ? r_shader_load(vk, "base:shaders/post/blit.frag") : VK_NULL_HANDLE;
    const VkFormat none = VK_FORMAT_UNDEFINED;
    bloom->bright = r_post_pipeline(vk, bloom->layout, vert, bright, bloom->color_format, none, R_POST_BLEND_NONE);
    bloom->blur = r_post_pipeline(vk, bloom->layout, vert, blur, bloom->color_format, none, R_POST_BLEND_NONE);
    // The two blit pipelines draw inside the swapchain pass. With dynamic rendering a pipeline's
    // attachment formats must match those of the pass, hence the depth format here and not for the
    // bright and blur pipelines.
    bloom->blit =
        r_post_pipeline(vk, bloom->layout, vert, blit, bloom->color_format, bloom->depth_format, R_POST_BLEND_NONE);
    bloom->blit_add =
        r_post_pipeline(vk, bloom->layout, vert, blit, bloom->color_format, bloom->depth_format, R_POST_BLEND_ADD);
    // Vulkan needs the modules only while pipelines are being created, so they go before the
    // result is checked and no exit leaks them.
    for (VkShaderModule m : {vert, bright, blur, blit}) {
        if (m) {
            vkDestroyShaderModule(vk->device, m, nullptr);
        }
    }
    if (!bloom->bright || !bloom->blur || !bloom->blit || !bloom->blit_add) {
        logger_log(LOG_ERROR, _TAG, "Failed to build bloom pipelines (shaders missing?)");
        r_bloom_destroy(vk, bloom);
        return nullptr;
    }
    return bloom;
}

// The descriptor sets have no call of their own because destroying the pool frees them. Null
// handles are skipped, which the failure paths of r_bloom_create depend on. No GPU work may still
// use the object.
void r_bloom_destroy(vk_context_t *vk, r_bloom_t *bloom) {
    if (!bloom || !vk) {
        return;
    }
    _targets_destroy(bloom, vk);
    for (VkPipeline p : {bloom->bright, bloom->blur, bloom->blit, bloom->blit_add}) {
        if (p) {
            vkDestroyPipeline(vk->device, p, nullptr);
        }
    }
    if (bloom->layout) {
        vkDestroyPipelineLayout(vk->device, bloom->layout, nullptr);
    }
    if (bloom->pool) {
        vkDestroyDescriptorPool(vk->device, bloom->pool, nullptr);
    }
    if (bloom->set_layout) {
        vkDestroyDescriptorSetLayout(vk->device, bloom->set_layout, nullptr);
    }
    if (bloom->sampler) {
        vkDestroySampler(vk->device, bloom->sampler, nullptr);
    }
    mem_free(bloom);
}

// Makes the targets fit the current swapchain size and sample count, and does nothing when they
// already do. False means the scene cannot be rendered this frame: the size is zero, or the build
// failed, which leaves samples at 0 so that the next call tries again.
bool r_bloom_ensure(r_bloom_t *bloom, vk_context_t *vk) {
    if (!bloom || !vk || vk->width == 0 || vk->height == 0) {
        return false;
    }
    const uint32_t samples = r_msaa_samples();
    if (bloom->samples != 0 && bloom->width == vk->width && bloom->height == vk->height && bloom->samples == samples) {
        return true;
    }
    if (bloom->samples != 0) {
        // Called while the frame is being recorded: its own fence is unsignalled until it is submitted, so the
        // wait is on the queue (the frames already submitted), not on the frame fences.
        vkDeviceWaitIdle(vk->device);
    }
    _targets_destroy(bloom, vk);
    const uint32_t w = vk->width, h = vk->height;
    // Halves round down but stop at 1, since Vulkan refuses an image of size 0: 1921 x 1 gives 960
    // x 1.
    const uint32_t hw = w / 2 > 0 ? w / 2 : 1, hh = h / 2 > 0 ? h / 2 : 1;
    const VkSampleCountFlagBits ms = static_cast<VkSampleCountFlagBits>(samples);
    bool ok = true;
    for (r_bloom_frame_t &f : bloom->frames) {
        ok = ok &&
             r_post_image_create(
                 vk, w, h, bloom->color_format, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, VK_SAMPLE_COUNT_1_BIT, &f.color, &f.color_view, &f.color_alloc) &&
             r_post_image_create(vk, w, h, bloom->depth_format,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                 VK_IMAGE_ASPECT_DEPTH_BIT, VK_SAMPLE_COUNT_1_BIT, &f.depth, &f.depth_view,
                                 &f.depth_alloc);
        // The multisampled twins are rendered to and resolved but not sampled, hence no SAMPLED
        // usage. With one sample the scene pass draws straight into color and depth.
        if (ok && samples >= 2) {
            ok = r_post_image_create(vk, w, h, bloom->color_format, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                     VK_IMAGE_ASPECT_COLOR_BIT, ms, &f.msaa_color, &f.msaa_color_view,
                                     &f.msaa_color_alloc) &&
                 r_post_image_create(vk, w, h, bloom->depth_format, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                     VK_IMAGE_ASPECT_DEPTH_BIT, ms, &f.msaa_depth, &f.msaa_depth_view,
                                     &f.msaa_depth_alloc);
        }
        for (int i = 0; ok && i < 2; ++i) {
            ok = r_post_image_create(
                vk, hw, hh, bloom->color_format, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                VK_IMAGE_ASPECT_COLOR_BIT, VK_SAMPLE_COUNT_1_BIT, &f.half[i], &f.half_view[i], &f.half_alloc[i]);
        }
        if (!ok) {
            break;
        }
        // The views are new, so the sets must follow. Their order is what r_bloom_generate and
        // r_bloom_composite index by.
        _set_write(vk, f.sets[0], bloom->sampler, f.color_view);
        _set_write(vk, f.sets[1], bloom->sampler, f.half_view[0]);
        _set_write(vk, f.sets[2], bloom->sampler, f.half_view[1]);
    }
    if (!ok) {
        logger_log(LOG_ERROR, _TAG, "Failed to build bloom targets");
        _targets_destroy(bloom, vk);
        return false;
    }
    // Recorded only after a complete build, because a non-zero samples tells the other functions
    // that targets exist.
    bloom->width = w;
    bloom->height = h;
    bloom->half_width = hw;
    bloom->half_height = hh;
    bloom->samples = samples;
    return true;
}

// Opens the scene pass on this frame's images and leaves it open for the caller's draws until
// r_bloom_scene_end. With two or more samples the draws go to the multisampled images and are
// resolved into color and depth when the pass ends, so later passes read the same two images
// either way.
void r_bloom_scene_begin(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cb) {
    r_bloom_frame_t &f = bloom->frames[vk->frame_index];
    const bool msaa = bloom->samples >= 2;
    VkImageMemoryBarrier2 barriers[4]{};
    uint32_t count = 0;
    auto add = [&](VkImage image, bool depth) {
        VkImageMemoryBarrier2 &b = barriers[count++];
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b.srcStageMask = VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        if (depth) {
            b.dstStageMask = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
            b.dstAccessMask =
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
            b.newLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
            b.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        } else {
            b.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            b.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
            b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        }
    };
    add(f.color, false);
    add(f.depth, true);
    if (msaa) {
        add(f.msaa_color, false);
        add(f.msaa_depth, true);
    }
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.imageMemoryBarrierCount = count;
    dependency.pImageMemoryBarriers = barriers;
    vkCmdPipelineBarrier2(cb, &dependency);

    VkRenderingAttachmentInfo color{};
    color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    color.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderingAttachmentInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // 1.0 is the far plane in the camera's projection, so pixels nothing is drawn on read as
    // farthest.
    depth.clearValue.depthStencil = {1.0f, 0};
    if (msaa) {
        color.imageView = f.msaa_color_view;
        color.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        color.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
        color.resolveImageView = f.color_view;
        color.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        depth.imageView = f.msaa_depth_view;
        // Averaging depth across an edge would give a distance at which no surface lies; sample
        // zero keeps a real one.
        depth.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
        depth.resolveImageView = f.depth_view;
        depth.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    } else {
        color.imageView = f.color_view;
        color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        depth.imageView = f.depth_view;
    }
    VkRenderingInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea = {{0, 0}, {vk->width, vk->height}};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color;
    info.pDepthAttachment = &depth;
    vkCmdBeginRendering(cb, &info);
}

void r_bloom_scene_end(r_bloom_t *, vk_context_t *, VkCommandBuffer cb) {
    vkCmdEndRendering(cb);
}

// Lends out the frame's resolved images; the handles go stale once r_bloom_ensure rebuilds. A null
// bloom, a frame out of range or missing targets give an all-zero record.
void r_bloom_scene_get(const r_bloom_t *bloom, uint32_t frame, r_bloom_scene_t *out) {
    *out = r_bloom_scene_t{};
    if (!bloom || frame >= VK_FRAMES_IN_FLIGHT || bloom->samples == 0) {
        return;
    }
    const r_bloom_frame_t &f = bloom->frames[frame];
    *out = {f.color, f.color_view, f.depth, f.depth_view, bloom->width, bloom->height};
}

// Must come after the last pass that draws into the scene colour, and even when no glow is made,
// since r_bloom_composite samples that image regardless. Depth is not touched here.
void r_bloom_scene_sample_ready(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cb) {
    r_post_color_barrier(cb, bloom->frames[vk->frame_index].color, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Runs the bright pass into half 0, then bounces the blur between the halves: horizontal from 0 to
// 1, vertical from 1 back to 0. At level 2 that is one bright and 4 * 2 blur passes. The viewport
// is left at half size, so later passes must set their own.
void r_bloom_generate(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cb, uint32_t level, const float params[3]) {
    const uint32_t frame = vk->frame_index;
    r_bloom_frame_t &f = bloom->frames[frame];
    r_post_viewport_set(cb, bloom->half_width, bloom->half_height);
    // The texel size is that of the full-size scene, because this pass samples the scene colour.
    const float bright[4] = {params[0], params[1], 1.0f / static_cast<float>(bloom->width),
                             1.0f / static_cast<float>(bloom->height)};
    _half_pass(bloom, cb, 0, bloom->bright, f.sets[0], bright, frame);
    const float r = r_bloom_radius(level);
    for (uint32_t i = 0; i < r_bloom_iterations(level); ++i) {
        // The offset is in texture coordinates: at level 1 and a half width of 960 it is 1.0 /
        // 960, one texel across.
        const float horizontal[4] = {r / static_cast<float>(bloom->half_width), 0.0f, 0.0f, 0.0f};
        _half_pass(bloom, cb, 1, bloom->blur, f.sets[1], horizontal, frame);
        const float vertical[4] = {0.0f, r / static_cast<float>(bloom->half_height), 0.0f, 0.0f};
        _half_pass(bloom, cb, 0, bloom->blur, f.sets[2], vertical, frame);
    }
    // Each iteration ends with a vertical pass into half 0, so the glow is there whatever the
    // level.
    bloom->result = 0;
}

// Draws into a pass the caller has opened with matching colour and depth formats, and sets no
// viewport itself. The glow needs r_bloom_generate to have run earlier in the same frame.
void r_bloom_composite(r_bloom_t *bloom, vk_context_t *vk, VkCommandBuffer cb, bool add_glow, const float params[3]) {
    r_bloom_frame_t &f = bloom->frames[vk->frame_index];
    const float one[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    _post_pass(bloom, cb, bloom->blit, f.sets[0], one);
    if (add_glow) {
        const float glow[4] = {params[2], 0.0f, 0.0f, 0.0f};
        // sets[0] is the scene and the halves follow it, so result 0 selects sets[1].
        _post_pass(bloom, cb, bloom->blit_add, f.sets[1 + bloom->result], glow);
    }
}
