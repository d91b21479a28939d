// The clouds' GPU side: noise generation at creation, targets made on the first render and remade on size or
// quality changes, and the march, resolve, composite and shadow-map passes.
#include "render/clouds.h"

#include "client/gpu_memory.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "render/clouds_noise_store.h"
#include "render/post.h"
#include "render/r_shader.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *_TAG = "Renderer";
// _noise_bytes counts four bytes per texel because of this format, so the two must change
// together. The value also goes into the source of the stored texels' key.
constexpr VkFormat _NOISE_FORMAT = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkFormat _TARGET_FORMAT = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkFormat _SHADOW_FORMAT = VK_FORMAT_R16G16_SFLOAT;
// 128 bytes is the least push constant space that Vulkan promises on every device, so the push
// records used with the shared layout have to fit into it.
constexpr uint32_t _PUSH_BYTES = 128;

VkSampler _sampler(vk_context_t *vk, VkFilter filter, VkSamplerAddressMode address) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = info.minFilter = filter;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = address;
    VkSampler sampler = VK_NULL_HANDLE;
    return vkCreateSampler(vk->device, &info, nullptr, &sampler) == VK_SUCCESS ? sampler : VK_NULL_HANDLE;
}

// Two combined image samplers (bindings 0 and 1) for fragment shaders.
VkDescriptorSetLayout _pair_layout(vk_context_t *vk) {
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = 2;
    info.pBindings = bindings;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    return vkCreateDescriptorSetLayout(vk->device, &info, nullptr, &layout) == VK_SUCCESS ? layout : VK_NULL_HANDLE;
}

VkDescriptorSet _set(vk_context_t *vk, VkDescriptorPool pool, VkDescriptorSetLayout layout) {
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    return vkAllocateDescriptorSets(vk->device, &info, &set) == VK_SUCCESS ? set : VK_NULL_HANDLE;
}

// Fills bindings 0 and 1 with two views that share a sampler. The images have to be in the
// shader-read layout when a draw samples them, not yet when this is called, which is why set_a can
// be written before the noise exists. The GPU must not be using the set.
void _write_pair(vk_context_t *vk, VkDescriptorSet set, VkSampler sampler, VkImageView first, VkImageView second) {
    const VkDescriptorImageInfo images[2] = {{sampler, first, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                             {sampler, second, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
    VkWriteDescriptorSet writes[2]{};
    for (uint32_t i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[i].pImageInfo = &images[i];
    }
    vkUpdateDescriptorSets(vk->device, 2, writes, 0, nullptr);
}

VkPipelineLayout _pipeline_layout(vk_context_t *vk, const VkDescriptorSetLayout *sets, uint32_t set_count,
                                  uint32_t push_bytes) {
    VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = set_count;
    info.pSetLayouts = sets;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    return vkCreatePipelineLayout(vk->device, &info, nullptr, &layout) == VK_SUCCESS ? layout : VK_NULL_HANDLE;
}

// A full-screen pipeline of the post vertex shader and the fragment key; null when the shader or pipeline fails.
VkPipeline _post_pipeline(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex, const char *fragment_key,
                          VkFormat format, uint32_t blend) {
    VkShaderModule fragment = r_shader_load(vk, fragment_key);
    if (!fragment) {
        return VK_NULL_HANDLE;
    }
    VkPipeline pipeline = r_post_pipeline(vk, layout, vertex, fragment, format, VK_FORMAT_UNDEFINED, blend);
    vkDestroyShaderModule(vk->device, fragment, nullptr);
    return pipeline;
}

// Makes a cube of n texels a side and its 3D view. When only the view fails, the image stays in
// *image and is left for r_clouds_destroy to release.
bool _noise_image(vk_context_t *vk, uint32_t n, VkImage *image, gpu_allocation_t **allocation, VkImageView *view) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // Needed by _slice_view: without this flag Vulkan allows no 2D view of a slice of a 3D image.
    info.flags = VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    info.imageType = VK_IMAGE_TYPE_3D;
    info.format = _NOISE_FORMAT;
    info.extent = {n, n, n};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfers: the texels are uploaded from the cloud noise file or read back to write it.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                 VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (gpu_image_create(vk->allocator, &info, GPU_MEMORY_DEVICE, 0, image, allocation) != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        *allocation = nullptr;
        return false;
    }
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = *image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_3D;
    view_info.format = _NOISE_FORMAT;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return vkCreateImageView(vk->device, &view_info, nullptr, view) == VK_SUCCESS;
}

VkImageView _slice_view(vk_context_t *vk, VkImage image, uint32_t slice) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = _NOISE_FORMAT;
    // For a 2D view of a 3D image the base layer counts depth slices, so slice goes where an array
    // layer normally stands.
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, slice, 1};
    VkImageView view = VK_NULL_HANDLE;
    return vkCreateImageView(vk->device, &info, nullptr, &view) == VK_SUCCESS ? view : VK_NULL_HANDLE;
}

// The two noise textures in the order of the stored texels: the large one's slices, then the small one's.
struct _noise_texture_t {
    VkImage image;
    uint32_t n;
    // Tells the noise shader through its push constants which of the two textures it is drawing.
    int32_t index;
};

void _noise_textures(const r_clouds_t *c, _noise_texture_t out[2]) {
    out[0] = {c->noise_large, R_CLOUDS_NOISE_LARGE, 0};
    out[1] = {c->noise_small, R_CLOUDS_NOISE_SMALL, 1};
}

// The cast comes first so that the product is formed in 64 bits. For n = 32 it gives 32 * 32 * 32
// * 4 = 131072 bytes.
VkDeviceSize _noise_bytes(uint32_t n) {
    return static_cast<VkDeviceSize>(n) * n * n * 4;
}

// A host-visible buffer for every texel of both textures (staging for an upload or a read-back).
bool _noise_buffer(vk_context_t *vk, uint32_t memory, VkBufferUsageFlags usage, VkBuffer *buffer,
                   gpu_allocation_t **allocation) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = r_clouds_noise_texel_bytes();
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // An unmapped buffer is of no use to either caller, since the CPU reads or fills it directly,
    // so it counts as a failure and is released here.
    if (gpu_buffer_create(vk->allocator, &info, memory, 0, nullptr, buffer, allocation) != VK_SUCCESS ||
        !gpu_allocation_mapped(*allocation)) {
        gpu_buffer_destroy(vk->allocator, *buffer, *allocation);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return false;
    }
    return true;
}

// The row length and image height left at 0 mean tightly packed texels, which makes _noise_bytes
// the exact distance to the next texture.
VkBufferImageCopy _noise_copy(VkDeviceSize offset, uint32_t n) {
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {n, n, n};
    return copy;
}

// What the textures are rendered from, for the stored texels' key: the SPIR-V of both stages and the device.
bool _noise_key(vk_context_t *vk, uint8_t key[32]) {
    size_t vertex_count = 0, fragment_count = 0;
    uint32_t *vertex = r_shader_spirv_alloc("base:shaders/post/post.vert", &vertex_count);
    uint32_t *fragment = vertex ? r_shader_spirv_alloc("base:shaders/clouds_noise.frag", &fragment_count) : nullptr;
    const bool ok = vertex && fragment;
    if (ok) {
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(vk->gpu, &properties);
        r_clouds_noise_source_t source{};
        source.vertex_words = vertex;
        source.vertex_word_count = vertex_count;
        source.fragment_words = fragment;
        source.fragment_word_count = fragment_count;
        source.format = static_cast<uint32_t>(_NOISE_FORMAT);
        source.vendor_id = properties.vendorID;
        source.device_id = properties.deviceID;
        source.driver_version = properties.driverVersion;
        // Like the driver version, this puts the driver into the key's source, since another
        // driver may round the noise differently.
        memcpy(source.uuid, properties.pipelineCacheUUID, sizeof(source.uuid));
        r_clouds_noise_key(&source, key);
    }
    mem_free(vertex);
    mem_free(fragment);
    return ok;
}

// Fills both textures from the cloud noise file in one upload (the file is read straight into the staging memory);
// false when the file has no texels for the key.
bool _noise_load(r_clouds_t *c, vk_context_t *vk, const uint8_t key[32]) {
    VkBuffer staging = VK_NULL_HANDLE;
    gpu_allocation_t *allocation = nullptr;
    if (!_noise_buffer(vk, GPU_MEMORY_UPLOAD, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging, &allocation)) {
        return false;
    }
    bool ok = r_clouds_noise_store_read(key, gpu_allocation_mapped(allocation), r_clouds_noise_texel_bytes());
    // Memory that is not host-coherent needs the flush before the GPU can see what the CPU wrote.
    gpu_allocation_flush(vk->allocator, allocation, 0, VK_WHOLE_SIZE);
    VkCommandBuffer cb = ok ? vk_upload_begin(vk) : VK_NULL_HANDLE;
    // Null covers both a file without matching texels and an upload that could not start;
    // _noise_ready then falls back to rendering.
    ok = cb != VK_NULL_HANDLE;
    if (ok) {
        _noise_texture_t textures[2];
        _noise_textures(c, textures);
        VkDeviceSize offset = 0;
        for (const _noise_texture_t &t : textures) {
            // The copy replaces the whole cube, so the old content may be dropped. The fallback
            // render starts from UNDEFINED too, so a failed load does not disturb it.
            r_post_color_barrier(cb, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                                 VK_ACCESS_2_TRANSFER_WRITE_BIT);
            const VkBufferImageCopy copy = _noise_copy(offset, t.n);
            vkCmdCopyBufferToImage(cb, staging, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            r_post_color_barrier(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                                 VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
            // The small texture's texels follow the large one's, the same arrangement that
            // _noise_generate reads back.
            offset += _noise_bytes(t.n);
        }
        // The staging buffer is released right after this, so vk_upload_end has to return only
        // when the copy is done.
        ok = vk_upload_end(vk, cb);
    }
    gpu_buffer_destroy(vk->allocator, staging, allocation);
    return ok;
}

// Renders every slice of both noise textures with "base:shaders/clouds_noise.frag" in one upload. With a key, the
// texels are also read back and stored for the next session (a failure to store them only costs that session the
// render again).
bool _noise_generate(r_clouds_t *c, vk_context_t *vk, const uint8_t *key) {
    VkPipelineLayout layout = _pipeline_layout(vk, nullptr, 0, 16);
    VkPipeline pipeline = layout ? _post_pipeline(vk, layout, c->vertex, "base:shaders/clouds_noise.frag",
                                                  _NOISE_FORMAT, R_POST_BLEND_NONE)
                                 : VK_NULL_HANDLE;
    VkImageView views[R_CLOUDS_NOISE_LARGE + R_CLOUDS_NOISE_SMALL] = {};
    _noise_texture_t textures[2];
    _noise_textures(c, textures);
    bool ok = pipeline != VK_NULL_HANDLE;
    uint32_t view_count = 0;
    for (const _noise_texture_t &t : textures) {
        for (uint32_t k = 0; ok && k < t.n; ++k) {
            views[view_count] = _slice_view(vk, t.image, k);
            // The counter moves on even when the view failed, so the null entry is counted and the
            // clean-up below has to skip it. No further views are made after that.
            ok = views[view_count++] != VK_NULL_HANDLE;
        }
    }
    VkBuffer readback = VK_NULL_HANDLE;
    gpu_allocation_t *readback_allocation = nullptr;
    if (ok && key) {
        // The result need not be checked: without the buffer readback stays null, and only the
        // storing is lost.
        _noise_buffer(vk, GPU_MEMORY_READBACK, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &readback, &readback_allocation);
    }
    VkCommandBuffer cb = ok ? vk_upload_begin(vk) : VK_NULL_HANDLE;
    if (cb) {
        uint32_t at = 0;
        VkDeviceSize offset = 0;
        for (const _noise_texture_t &t : textures) {
            // One barrier covers the whole cube, because the slices of a 3D image are not separate
            // subresources.
            r_post_color_barrier(cb, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
            r_post_viewport_set(cb, t.n, t.n);
            for (uint32_t k = 0; k < t.n; ++k) {
                // Each slice is a pass of its own, as a view shows one slice. The index runs on
                // through both textures in the order in which the views were made, so the first
                // slice of the small texture uses views[R_CLOUDS_NOISE_LARGE].
                r_post_rendering_begin(cb, views[at++], t.n, t.n, false);
                vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
                const struct {
                    float slice, size;
                    int32_t index, zero;
                } push = {static_cast<float>(k), static_cast<float>(t.n), t.index, 0};
                vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
                vkCmdDraw(cb, 3, 1, 0, 0);
                vkCmdEndRendering(cb);
            }
            // Both branches leave the texture ready for sampling; the first only takes a detour
            // through the transfer layout to copy it out.
            if (readback) {
                r_post_color_barrier(
                    cb, t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
                const VkBufferImageCopy copy = _noise_copy(offset, t.n);
                vkCmdCopyImageToBuffer(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
                r_post_color_barrier(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                                     VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
            } else {
                r_post_color_barrier(
                    cb, t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
            }
            offset += _noise_bytes(t.n);
        }
        if (readback) {
            // The copies' writes made visible to the host once the upload's fence has signalled.
            VkMemoryBarrier2 memory{};
            memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
            memory.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            memory.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
            memory.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
            memory.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
            VkDependencyInfo dependency{};
            dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            dependency.memoryBarrierCount = 1;
            dependency.pMemoryBarriers = &memory;
            vkCmdPipelineBarrier2(cb, &dependency);
        }
        ok = vk_upload_end(vk, cb);
    } else {
        ok = false;
    }
    // The counterpart of the flush in _noise_load: on memory that is not host-coherent the CPU
    // could read old bytes without it. If it fails, nothing is written to the store.
    if (ok && readback &&
        gpu_allocation_invalidate(vk->allocator, readback_allocation, 0, VK_WHOLE_SIZE) == VK_SUCCESS) {
        r_clouds_noise_store_write(key, gpu_allocation_mapped(readback_allocation), r_clouds_noise_texel_bytes());
    }
    gpu_buffer_destroy(vk->allocator, readback, readback_allocation);
    // The recorded commands use the views and the pipeline, so these may go only after
    // vk_upload_end.
    for (uint32_t i = 0; i < view_count; ++i) {
        if (views[i]) {
            vkDestroyImageView(vk->device, views[i], nullptr);
        }
    }
    if (pipeline) {
        vkDestroyPipeline(vk->device, pipeline, nullptr);
    }
    if (layout) {
        vkDestroyPipelineLayout(vk->device, layout, nullptr);
    }
    if (!ok) {
        logger_log(LOG_ERROR, _TAG, "Failed to generate the cloud noise");
    }
    return ok;
}

// The noise textures are made by the first draw that samples them (in an upload of their own, outside the frame's
// command buffer): rendering them costs a software renderer about a second, which a session that never shows clouds
// or their shadows should not spend at its start, and which a later session does not spend again: the texels are
// taken from the cloud noise file when it was made for the same shaders on the same device. A failure is
// remembered: no clouds this session.
bool _noise_ready(r_clouds_t *c, vk_context_t *vk) {
    // noise_state is 0 before the first try, 1 when the textures are filled and 2 after a failure,
    // which later calls do not retry.
    if (c->noise_state == 0) {
        const uint64_t start = time_monotonic_ms_get();
        uint8_t key[32];
        // Without an active store or the SPIR-V of both shaders there is no key; the noise is then
        // rendered but not stored.
        const bool keyed = vk && r_clouds_noise_store_active() && _noise_key(vk, key);
        const bool from_store = keyed && _noise_load(c, vk, key);
        bool ok = from_store;
        ok = ok || (vk && _noise_generate(c, vk, keyed ? key : nullptr));
        c->noise_state = ok ? 1 : 2;
        const unsigned long long ms = time_monotonic_ms_get() - start;
        if (from_store) {
            logger_log(LOG_DEBUG, _TAG, "Cloud noise loaded from its file in %llu ms", ms);
        } else {
            logger_log(LOG_DEBUG, _TAG, "Cloud noise generated in %llu ms", ms);
        }
    }
    return c->noise_state == 1;
}

// Releases the size-dependent images and forgets what refers to them: sets_b holds views of the
// march targets, so its sets are marked unwritten, and the history state is cleared because its
// pixels are gone. It does not wait for the GPU; r_clouds_render does that first, and whoever
// calls r_clouds_destroy has to.
void _targets_destroy(r_clouds_t *c, vk_context_t *vk) {
    for (r_clouds_target_t &t : c->march_targets) {
        r_post_image_destroy(vk, &t.image, &t.view, &t.allocation);
    }
    for (r_clouds_target_t &t : c->history) {
        r_post_image_destroy(vk, &t.image, &t.view, &t.allocation);
    }
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        c->set_b_written[i] = 0;
        c->last_depth_view[i] = VK_NULL_HANDLE;
    }
    c->state = r_clouds_history_t{};
}

// Makes the march targets, one per frame in flight, and the two history targets, at the size
// r_clouds_target_size derives from the scene size and the divisor. On failure the targets made so
// far are released again, so there is either a full set or none.
bool _targets_create(r_clouds_t *c, vk_context_t *vk, uint32_t width, uint32_t height, uint32_t divisor) {
    uint32_t w = 0, h = 0;
    r_clouds_target_size(width, height, divisor, &w, &h);
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    bool ok = true;
    for (r_clouds_target_t &t : c->march_targets) {
        ok = ok && r_post_image_create(vk, w, h, _TARGET_FORMAT, usage, VK_IMAGE_ASPECT_COLOR_BIT,
                                       VK_SAMPLE_COUNT_1_BIT, &t.image, &t.view, &t.allocation);
    }
    for (r_clouds_target_t &t : c->history) {
        ok = ok && r_post_image_create(vk, w, h, _TARGET_FORMAT, usage, VK_IMAGE_ASPECT_COLOR_BIT,
                                       VK_SAMPLE_COUNT_1_BIT, &t.image, &t.view, &t.allocation);
    }
    // The resolve pass has a history target bound for sampling before a frame has drawn into it,
    // so both are brought into the sampled layout now. The march targets need no such start, since
    // _target_pass takes them from UNDEFINED.
    VkCommandBuffer cb = ok ? vk_upload_begin(vk) : VK_NULL_HANDLE;
    if (cb) {
        for (r_clouds_target_t &t : c->history) {
            r_post_color_barrier(cb, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        }
        ok = vk_upload_end(vk, cb);
    } else {
        ok = false;
    }
    if (!ok) {
        logger_log(LOG_ERROR, _TAG, "Failed to build the cloud march targets");
        _targets_destroy(c, vk);
        return false;
    }
    // Parity p writes history[p] and reads history[1 − p].
    _write_pair(vk, c->sets_c[0], c->nearest_sampler, c->history[1].view, c->history[0].view);
    // Binding 0 is thus the history of the frame before and binding 1 the target being written
    // now, which can be sampled only after _target_done, in the composite pass.
    _write_pair(vk, c->sets_c[1], c->nearest_sampler, c->history[0].view, c->history[1].view);
    r_clouds_targets_made(&c->state, width, height, divisor);
    return true;
}

// Carries two pointers through the single user argument of the pipeline cache's build callback.
struct _build_ctx_t {
    r_clouds_t *clouds;
    vk_context_t *vk;
};

// Builds the march pipeline for a shader name on behalf of the cache. user is a _build_ctx_t here,
// while _pipeline_destroy gets the Vulkan context itself, so the two callbacks cannot share an
// argument.
VkPipeline _march_pipeline_build(void *user, const char *name) {
    const _build_ctx_t *ctx = static_cast<const _build_ctx_t *>(user);
    char key[160];
    // snprintf returns the full length, so a name that would be cut short is refused instead of
    // loading some other key: with .frag and the terminator, 154 characters still fit into 160.
    if (snprintf(key, sizeof(key), "%s.frag", name) >= static_cast<int>(sizeof(key))) {
        return VK_NULL_HANDLE;
    }
    return _post_pipeline(ctx->vk, ctx->clouds->layout, ctx->clouds->vertex, key, _TARGET_FORMAT, R_POST_BLEND_NONE);
}

void _pipeline_destroy(void *user, VkPipeline pipeline) {
    vk_context_t *vk = static_cast<vk_context_t *>(user);
    if (pipeline) {
        vkDestroyPipeline(vk->device, pipeline, nullptr);
    }
}

// One full-screen pass into a target at the march size (undefined → colour attachment → shader read).
void _target_pass(VkCommandBuffer cb, const r_clouds_target_t &target, uint32_t width, uint32_t height) {
    // The barrier waits for fragment shaders still sampling the target from its last use, which
    // for a history target is an earlier frame.
    r_post_color_barrier(cb, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    r_post_viewport_set(cb, width, height);
    r_post_rendering_begin(cb, target.view, width, height, false);
}

void _target_done(VkCommandBuffer cb, const r_clouds_target_t &target) {
    // The order matters: a layout change like the one below is not allowed inside an open
    // rendering scope.
    vkCmdEndRendering(cb);
    r_post_color_barrier(cb, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

} // namespace

// Builds what does not depend on the scene size; the targets, the noise texels and the march
// pipelines are made when first needed. weather_map_layout stays the caller's and becomes set 0 of
// the pipeline layout. On failure the partly built object goes to r_clouds_destroy and null is
// returned.
r_clouds_t *r_clouds_create(vk_context_t *vk, VkDescriptorSetLayout weather_map_layout) {
    if (!vk || !weather_map_layout) {
        return nullptr;
    }
    r_clouds_t *c = static_cast<r_clouds_t *>(mem_calloc(1, sizeof(r_clouds_t)));
    if (!c) {
        return nullptr;
    }
    // Done before the first exit that calls r_clouds_destroy, which clears this cache.
    r_pipeline_cache_init(&c->march, R_CLOUDS_MARCH_CACHE);
    c->composite_format = vk->swapchain_format;
    // Repeating lets noise coordinates run past 1 and start over.
    c->linear_sampler = _sampler(vk, VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT);
    // Used for depth, march result and history. Linear filtering of depth across an edge would
    // invent a distance between two surfaces.
    c->nearest_sampler = _sampler(vk, VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
    c->layout_a = _pair_layout(vk);
    c->layout_b = _pair_layout(vk);
    c->layout_c = _pair_layout(vk);
    bool ok = c->linear_sampler && c->nearest_sampler && c->layout_a && c->layout_b && c->layout_c;
    if (ok) {
        // Five sets of two samplers: set_a, two of sets_b and two of sets_c. sets_b has one per
        // frame in flight, so more frames need a larger pool.
        const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 10};
        VkDescriptorPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        info.maxSets = 5;
        info.poolSizeCount = 1;
        info.pPoolSizes = &size;
        ok = vkCreateDescriptorPool(vk->device, &info, nullptr, &c->pool) == VK_SUCCESS;
    }
    if (ok) {
        c->set_a = _set(vk, c->pool, c->layout_a);
        ok = c->set_a != VK_NULL_HANDLE;
        for (VkDescriptorSet &s : c->sets_b) {
            s = ok ? _set(vk, c->pool, c->layout_b) : VK_NULL_HANDLE;
            ok = ok && s;
        }
        for (VkDescriptorSet &s : c->sets_c) {
            s = ok ? _set(vk, c->pool, c->layout_c) : VK_NULL_HANDLE;
            ok = ok && s;
        }
    }
    if (ok) {
        // This order is the set numbering that the shaders and the bind calls share: 0 weather
        // map, 1 noise, 2 depth and march result, 3 history. The shadow pass binds only the first
        // two, the composite only the last two.
        const VkDescriptorSetLayout sets[4] = {weather_map_layout, c->layout_a, c->layout_b, c->layout_c};
        c->layout = _pipeline_layout(vk, sets, 4, _PUSH_BYTES);
        ok = c->layout != VK_NULL_HANDLE;
    }
    if (!ok) {
        r_clouds_destroy(vk, c);
        return nullptr;
    }
    // Kept for the object's life, unlike the fragment modules, because march pipelines are still
    // built during rendering.
    c->vertex = r_shader_load(vk, "base:shaders/post/post.vert");
    if (!c->vertex) {
        r_clouds_destroy(vk, c);
        return nullptr;
    }
    if (!_noise_image(vk, R_CLOUDS_NOISE_LARGE, &c->noise_large, &c->noise_large_allocation, &c->noise_large_view) ||
        !_noise_image(vk, R_CLOUDS_NOISE_SMALL, &c->noise_small, &c->noise_small_allocation, &c->noise_small_view)) {
        r_clouds_destroy(vk, c);
        return nullptr;
    }
    // Written once: the noise images keep their views for the object's life, and _noise_ready
    // fills them before the first draw that uses the set.
    _write_pair(vk, c->set_a, c->linear_sampler, c->noise_large_view, c->noise_small_view);
    c->resolve =
        _post_pipeline(vk, c->layout, c->vertex, "base:shaders/clouds_resolve.frag", _TARGET_FORMAT, R_POST_BLEND_NONE);
    // The only one of the three that blends, since it draws over the scene; its format must be
    // that of the scene colour.
    c->composite = _post_pipeline(vk, c->layout, c->vertex, "base:shaders/clouds_composite.frag", c->composite_format,
                                  R_POST_BLEND_PREMULTIPLIED);
    c->shadow_map = _post_pipeline(vk, c->layout, c->vertex, "base:shaders/cloud_shadow_map.frag", _SHADOW_FORMAT,
                                   R_POST_BLEND_NONE);
    if (!c->resolve || !c->composite || !c->shadow_map) {
        logger_log(LOG_ERROR, _TAG, "Failed to build the cloud pipelines (shaders missing?)");
        r_clouds_destroy(vk, c);
        return nullptr;
    }
    return c;
}

// Takes a partly built object as well, as the zero fill in r_clouds_create leaves null in what was
// not made. The GPU must have finished with it. Without a Vulkan context only the memory of the
// record is freed.
void r_clouds_destroy(vk_context_t *vk, r_clouds_t *c) {
    if (!c) {
        return;
    }
    if (vk) {
        VkDevice device = vk->device;
        _targets_destroy(c, vk);
        r_pipeline_cache_clear(&c->march, _pipeline_destroy, vk);
        for (VkPipeline p : {c->resolve, c->composite, c->shadow_map}) {
            if (p) {
                vkDestroyPipeline(device, p, nullptr);
            }
        }
        if (c->vertex) {
            vkDestroyShaderModule(device, c->vertex, nullptr);
        }
        if (c->layout) {
            vkDestroyPipelineLayout(device, c->layout, nullptr);
        }
        if (c->pool) {
            vkDestroyDescriptorPool(device, c->pool, nullptr);
        }
        // The weather map's layout is not among these, because it belongs to the caller of
        // r_clouds_create.
        for (VkDescriptorSetLayout l : {c->layout_a, c->layout_b, c->layout_c}) {
            if (l) {
                vkDestroyDescriptorSetLayout(device, l, nullptr);
            }
        }
        for (VkSampler s : {c->linear_sampler, c->nearest_sampler}) {
            if (s) {
                vkDestroySampler(device, s, nullptr);
            }
        }
        for (VkImageView v : {c->noise_large_view, c->noise_small_view}) {
            if (v) {
                vkDestroyImageView(device, v, nullptr);
            }
        }
        if (c->noise_large) {
            gpu_image_destroy(vk->allocator, c->noise_large, c->noise_large_allocation);
        }
        if (c->noise_small) {
            gpu_image_destroy(vk->allocator, c->noise_small, c->noise_small_allocation);
        }
    }
    mem_free(c);
}

// Draws the cloud shadow map into the caller's image, which has to arrive in the shader-read
// layout and is returned to it. params must point to a r_cloud_shadow_params_t, and no rendering
// scope may be open. On false nothing was recorded into cb and the image keeps its old content.
bool r_clouds_shadow_render(r_clouds_t *c, vk_context_t *vk, VkCommandBuffer cb, VkDescriptorSet weather_set,
                            VkImage image, VkImageView view, uint32_t size, const void *params) {
    // _noise_ready stands last because it may load or render the noise; a call refused for its
    // arguments does not trigger that.
    if (!c || !weather_set || !image || !view || !params || size == 0 || !_noise_ready(c, vk)) {
        return false;
    }
    r_post_color_barrier(cb, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    r_post_viewport_set(cb, size, size);
    r_post_rendering_begin(cb, view, size, size, false);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c->shadow_map);
    const VkDescriptorSet sets[2] = {weather_set, c->set_a};
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c->layout, 0, 2, sets, 0, nullptr);
    vkCmdPushConstants(cb, c->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(r_cloud_shadow_params_t), params);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);
    r_post_color_barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    return true;
}

// Draws the clouds in three passes: the march into this frame's target, the resolve that combines
// it with the previous history into the other history target, and the composite over the scene
// colour. The scene depth must already be in the shader-read layout and the colour in the
// attachment layout, where it stays. False means that no cloud pass was recorded and no history
// committed.
bool r_clouds_render(r_clouds_t *c, vk_context_t *vk, VkCommandBuffer cb, const r_clouds_scene_t *scene,
                     VkDescriptorSet weather_set, const r_cloud_params_t *params, int32_t quality) {
    if (!c || !vk || !scene || !scene->color_view || !scene->depth_view || !weather_set || !params ||
        scene->width == 0 || scene->height == 0 || !_noise_ready(c, vk)) {
        return false;
    }
    uint32_t divisor = 0, steps = 0;
    r_clouds_quality_settings(quality, &divisor, &steps);
    if (r_clouds_targets_stale(&c->state, scene->width, scene->height, divisor)) {
        // Frames already submitted may still sample the old targets through sets_b and sets_c, so
        // the device has to be idle before images are destroyed and sets rewritten.
        vkDeviceWaitIdle(vk->device);
        _targets_destroy(c, vk);
        if (!_targets_create(c, vk, scene->width, scene->height, divisor)) {
            return false;
        }
    }
    _build_ctx_t ctx{c, vk};
    const char *name = params->shader ? params->shader : R_CLOUDS_SHADER_DEFAULT;
    // Pipelines are looked up by shader name, so a change of params->shader between frames selects
    // another one without touching the targets.
    const VkPipeline march =
        r_pipeline_cache_get(&c->march, name, _march_pipeline_build, &ctx, "Cloud shader '%s' unavailable");
    if (!march) {
        return false;
    }
    const uint32_t frame = vk->frame_index % VK_FRAMES_IN_FLIGHT;
    const r_clouds_target_t &target = c->march_targets[frame];
    // A frame's march target stays the same between rebuilds, but the depth view changes when the
    // scene target is rebuilt, so the set is rewritten just then. Only this frame's set is
    // touched; another one may belong to a frame the GPU is still drawing.
    if (!c->set_b_written[frame] || c->last_depth_view[frame] != scene->depth_view) {
        _write_pair(vk, c->sets_b[frame], c->nearest_sampler, scene->depth_view, target.view);
        c->set_b_written[frame] = 1;
        c->last_depth_view[frame] = scene->depth_view;
    }
    // Asked before r_clouds_history_commit at the end updates the stored state with this frame's
    // parameters.
    const bool history = r_clouds_history_usable(&c->state, params);
    // Masking to the lowest bit picks one of the two history targets: a parity of 7 writes
    // history[1] and reads history[0].
    const uint32_t parity = c->state.parity & 1u;
    const uint32_t mw = c->state.march_width, mh = c->state.march_height;
    const VkDescriptorSet sets[4] = {weather_set, c->set_a, c->sets_b[frame], c->sets_c[parity]};

    // March.
    _target_pass(cb, target, mw, mh);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, march);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c->layout, 0, 4, sets, 0, nullptr);
    r_cloud_march_push_t push;
    r_cloud_march_push_build(params, &push);
    vkCmdPushConstants(cb, c->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
    vkCmdDraw(cb, 3, 1, 0, 0);
    _target_done(cb, target);

    // Resolve into this parity's history target.
    _target_pass(cb, c->history[parity], mw, mh);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c->resolve);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c->layout, 0, 4, sets, 0, nullptr);
    r_cloud_push4_t resolve;
    // Tells the shader whether the old history may be mixed in; right after a rebuild it holds no
    // valid pixels.
    r_cloud_resolve_push_build(history, &resolve);
    vkCmdPushConstants(cb, c->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(resolve), &resolve);
    vkCmdDraw(cb, 3, 1, 0, 0);
    _target_done(cb, c->history[parity]);

    // Composite over the scene colour at full size.
    r_post_viewport_set(cb, scene->width, scene->height);
    // Passes true where the march and resolve passes give false: this one blends onto a scene that
    // is already drawn.
    r_post_rendering_begin(cb, scene->color_view, scene->width, scene->height, true);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c->composite);
    // Starts at set 2, so sets + 2 supplies the depth and march pair and the history pair.
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, c->layout, 2, 2, sets + 2, 0, nullptr);
    r_cloud_push4_t composite;
    r_cloud_composite_push_build(divisor, params, &composite);
    vkCmdPushConstants(cb, c->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(composite), &composite);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);

    // Comes last, so that an early return commits nothing: only clouds that were really recorded
    // may serve the next frame as history.
    r_clouds_history_commit(&c->state, params);
    return true;
}
