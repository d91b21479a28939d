/*
 * Records the weather's full-screen draws and the uploads of its map textures. r_weather_create
 * fills one zeroed record, first with the per-frame maps, buffers and descriptor sets, then with a
 * pipeline layout for each kind of draw. For a draw, a fill function packs the inputs into a float
 * array, r_weather_pipeline_get finds or builds the pipeline for the shader name, and the array
 * goes out as push constants whose size must match the layout. Map data exists once per frame in
 * flight, so an upload changes just the copy of the current vk->frame_index.
 */
#include "render/weather_draw.h"

#include "client/gpu_memory.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "render/camera.h"
#include "render/msaa.h"
#include "render/post.h"
#include "render/r_shader.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

constexpr const char *_TAG = "Renderer";
constexpr const char *_LIGHTNING = "base:shaders/weather/lightning";

// Camera right, half-extent x, up, half-extent y, forward: the first 11 floats of every weather block.
void _basis(const r_camera_t *camera, float aspect, float fov, float out[12]) {
    float right[3], up[3], forward[3];
    r_camera_basis(camera, right, up, forward);
    // fov is the full vertical angle in radians, so the tangent of its half is the half-height of
    // the view at distance 1. With fov = pi/2, t is 1, and an aspect of 1.5 gives half-extents 1.5
    // and 1.
    const float t = std::tan(fov * 0.5f);
    // Each 12-byte copy moves three floats and leaves the fourth of its row for a scalar, so the
    // block stays in rows of four floats.
    memcpy(out, right, 12);
    // An aspect of zero or less, or NaN, falls back to a square view.
    out[3] = aspect > 0.0f ? t * aspect : t;
    memcpy(out + 4, up, 12);
    out[7] = t;
    memcpy(out + 8, forward, 12);
    out[11] = 0.0f;
}

// The push range starts at byte 0 and is visible to the fragment stage alone, so the
// vkCmdPushConstants calls must name that same stage. A null set gives a layout without descriptor
// sets. Failure gives VK_NULL_HANDLE, which r_weather_create tests for.
VkPipelineLayout _layout(vk_context_t *vk, const VkDescriptorSetLayout *set, uint32_t push_bytes) {
    VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = set && *set ? 1 : 0;
    info.pSetLayouts = set;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    return vkCreatePipelineLayout(vk->device, &info, nullptr, &layout) == VK_SUCCESS ? layout : VK_NULL_HANDLE;
}

// The handles go straight into the caller's fields. If the view fails after the image was made,
// the image stays in the record and r_weather_destroy releases it, so false does not mean that
// nothing was created.
bool _image(vk_context_t *vk, VkFormat format, VkImage *image, gpu_allocation_t **allocation, VkImageView *view) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {R_WEATHER_MAP_SIZE, R_WEATHER_MAP_SIZE, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer destination is needed by _map_copy, sampled by the descriptor sets. With optimal
    // tiling the texel layout is opaque to the CPU, which is why the data goes through a staging
    // buffer.
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (gpu_image_create(vk->allocator, &info, GPU_MEMORY_DEVICE, 0, image, allocation) != VK_SUCCESS) {
        return false;
    }
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = *image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return vkCreateImageView(vk->device, &view_info, nullptr, view) == VK_SUCCESS;
}

// The buffer stays mapped for its whole life, and later frames write through the kept pointer. A
// buffer without a mapping therefore counts as a failure.
bool _buffer(vk_context_t *vk, VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer *buffer,
             gpu_allocation_t **allocation, void **mapped) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    if (gpu_buffer_create(vk->allocator, &info, GPU_MEMORY_UPLOAD, 0, nullptr, buffer, allocation) != VK_SUCCESS) {
        return false;
    }
    *mapped = gpu_allocation_mapped(*allocation);
    return *mapped != nullptr;
}

// Records: barrier, copy of one map from the staging buffer, barrier back to sampling.
void _map_copy(VkCommandBuffer cb, VkBuffer staging, VkDeviceSize offset, VkImage image, VkImageLayout old_layout,
               VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access) {
    // The copy waits for the earlier use named by src_stage and src_access, and the second barrier
    // makes fragment shaders wait for the copy. The image ends in the layout that the descriptor
    // sets name and that the next r_weather_map_upload passes as the old one.
    r_post_color_barrier(cb, image, old_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, src_stage, src_access,
                         VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // Row length and image height stay zero, which means tightly packed rows: 96 texels are 384
    // bytes in map A and 1536 in map B.
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {R_WEATHER_MAP_SIZE, R_WEATHER_MAP_SIZE, 1};
    vkCmdCopyBufferToImage(cb, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    r_post_color_barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Returns at the first failure and leaves what it has made in w, for the caller to release with
// r_weather_destroy.
bool _map_create(r_weather_t *w, vk_context_t *vk) {
    const VkDescriptorSetLayoutBinding bindings[3] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo set_layout{};
    set_layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout.bindingCount = 3;
    set_layout.pBindings = bindings;
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps linear filtering at a border from blending in texels of the opposite edge.
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateDescriptorSetLayout(vk->device, &set_layout, nullptr, &w->map_set_layout) != VK_SUCCESS ||
        vkCreateSampler(vk->device, &sampler, nullptr, &w->sampler) != VK_SUCCESS) {
        return false;
    }
    float initial[R_WEATHER_UNIFORM_BYTES / 4] = {};
    // These are byte offsets, 16 apart, turned into float indices: 24 becomes 6, 40 becomes 10, 56
    // becomes 14 and 72 becomes 18. The rest of the 52 floats start at zero.
    for (uint32_t offset : {24u, 40u, 56u, 72u}) {
        initial[offset / 4] = 1.0f; // the age of each lightning slot: no flash
    }
    for (r_weather_frame_t &f : w->frames) {
        if (!_image(vk, VK_FORMAT_R8G8B8A8_UNORM, &f.map_a, &f.map_a_allocation, &f.map_a_view) ||
            !_image(vk, VK_FORMAT_R32G32B32A32_SFLOAT, &f.map_b, &f.map_b_allocation, &f.map_b_view) ||
            !_buffer(vk, R_WEATHER_MAP_A_BYTES + R_WEATHER_MAP_B_BYTES, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &f.staging,
                     &f.staging_allocation, &f.staging_mapped) ||
            !_buffer(vk, R_WEATHER_UNIFORM_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &f.uniform, &f.uniform_allocation,
                     &f.uniform_mapped)) {
            return false;
        }
        memcpy(f.uniform_mapped, initial, sizeof(initial));
        gpu_allocation_flush(vk->allocator, f.uniform_allocation, 0, VK_WHOLE_SIZE);
    }
    // Sized for two sets, each with one uniform buffer and two image samplers. The counts here and
    // maxSets must grow along with VK_FRAMES_IN_FLIGHT.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                           {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4}};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = 2;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(vk->device, &pool, nullptr, &w->pool) != VK_SUCCESS) {
        return false;
    }
    for (r_weather_frame_t &f : w->frames) {
        VkDescriptorSetAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = w->pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &w->map_set_layout;
        if (vkAllocateDescriptorSets(vk->device, &alloc, &f.set) != VK_SUCCESS) {
            return false;
        }
        VkDescriptorBufferInfo buffer{f.uniform, 0, R_WEATHER_UNIFORM_BYTES};
        // The images are not in this layout yet; the copies recorded below bring them there before
        // a draw can sample them.
        VkDescriptorImageInfo images[2] = {{w->sampler, f.map_a_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                           {w->sampler, f.map_b_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
        VkWriteDescriptorSet writes[3]{};
        for (uint32_t i = 0; i < 3; ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = f.set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
        }
        writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        writes[0].pBufferInfo = &buffer;
        writes[1].descriptorType = writes[2].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[1].pImageInfo = &images[0];
        writes[2].pImageInfo = &images[1];
        vkUpdateDescriptorSets(vk->device, 3, writes, 0, nullptr);
    }
    VkCommandBuffer cb = vk_upload_begin(vk);
    if (!cb) {
        return false;
    }
    // One zeroed staging buffer, that of frame 0, clears the maps of all frames, so sampling
    // before the first real upload reads zeros.
    memset(w->frames[0].staging_mapped, 0, R_WEATHER_MAP_A_BYTES + R_WEATHER_MAP_B_BYTES);
    gpu_allocation_flush(vk->allocator, w->frames[0].staging_allocation, 0, VK_WHOLE_SIZE);
    for (r_weather_frame_t &f : w->frames) {
        // UNDEFINED allows the old contents to be dropped, which loses nothing because the copy
        // covers the whole image.
        _map_copy(cb, w->frames[0].staging, 0, f.map_a, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT,
                  0);
        _map_copy(cb, w->frames[0].staging, R_WEATHER_MAP_B_OFFSET, f.map_b, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0);
    }
    if (!vk_upload_end(vk, cb)) {
        return false;
    }
    // Set last, since the accessors, the upload and the sky draw's set binding take it to mean
    // that every map resource exists.
    w->ready = 1;
    return true;
}

} // namespace

VkPipeline r_weather_pipeline_get(r_weather_t *w, vk_context_t *vk, r_weather_cache_t *cache, const char *name,
                                  VkPipelineLayout layout, bool scene, bool depth_test) {
    // Interned strings are unique, so the lookup can compare pointers instead of text.
    const char *key = intern_get(name);
    uint32_t slot = R_WEATHER_CACHE_SLOTS;
    for (uint32_t i = 0; i < R_WEATHER_CACHE_SLOTS; ++i) {
        // The key is the name alone, without layout, scene or depth_test. A cache must therefore
        // be used with one combination of these, or a hit returns a pipeline built for another. A
        // hit on a failed build returns its null pipeline.
        if (cache->names[i] == key) {
            return cache->pipelines[i];
        }
        if (!cache->names[i] && slot == R_WEATHER_CACHE_SLOTS) {
            slot = i;
        }
    }
    // A null key ends in null either way: it matches a free slot, whose pipeline is null, or finds
    // the cache full and stops here.
    if (slot == R_WEATHER_CACHE_SLOTS || !key) {
        return VK_NULL_HANDLE;
    }
    // The name is claimed before the build, so a failure leaves a named slot with a null pipeline,
    // and later calls return that without loading the shaders again.
    cache->names[slot] = key;
    const std::string fragment = std::string(key) + ".frag";
    VkShaderModule vert = r_shader_load(vk, "base:shaders/sky.vert");
    VkShaderModule frag = vert ? r_shader_load(vk, fragment.c_str()) : VK_NULL_HANDLE;
    if (!vert || !frag) {
        logger_log(LOG_WARN, _TAG, "Weather shader '%s' missing/uncompilable", fragment.c_str());
    } else {
        // The sample count and attachment formats must match the rendering in which the pipeline
        // is bound. The single-sample form has no depth attachment, so depth_test is ignored
        // there.
        cache->pipelines[slot] =
            scene
                ? r_fullscreen_pipeline_create_ex(vk, layout, vert, frag, true, depth_test, false, vk->swapchain_format,
                                                  static_cast<VkSampleCountFlagBits>(r_msaa_samples()),
                                                  vk->depth_format)
                : r_fullscreen_pipeline_create_ex(vk, layout, vert, frag, true, false, false, vk->swapchain_format,
                                                  VK_SAMPLE_COUNT_1_BIT, VK_FORMAT_UNDEFINED);
        if (!cache->pipelines[slot]) {
            logger_log(LOG_WARN, _TAG, "Failed to build the weather pipeline for '%s'", key);
        }
    }
    // Vulkan needs the modules only while the pipeline is being created. This also releases a
    // vertex module whose fragment shader failed to load.
    for (VkShaderModule m : {vert, frag}) {
        if (m) {
            vkDestroyShaderModule(vk->device, m, nullptr);
        }
    }
    (void)w;
    return cache->pipelines[slot];
}

namespace {

// Clears the names together with the pipelines, so the slots count as free again. The name strings
// are interned and are not freed here.
void _cache_destroy(vk_context_t *vk, r_weather_cache_t *cache) {
    for (uint32_t i = 0; i < R_WEATHER_CACHE_SLOTS; ++i) {
        if (cache->pipelines[i]) {
            vkDestroyPipeline(vk->device, cache->pipelines[i], nullptr);
        }
    }
    *cache = r_weather_cache_t{};
}

} // namespace

r_weather_t *r_weather_create(vk_context_t *vk) {
    if (!vk) {
        return nullptr;
    }
    // The zero fill matters: r_weather_destroy tells created handles from missing ones by null,
    // and the caches rely on null names for free slots.
    r_weather_t *w = static_cast<r_weather_t *>(mem_calloc(1, sizeof(r_weather_t)));
    if (!w) {
        return nullptr;
    }
    if (!_map_create(w, vk)) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the distant-weather map resources");
        r_weather_destroy(vk, w);
        return nullptr;
    }
    // The byte sizes must equal the arrays the draws push: 128 bytes for 32 floats, 48 for 12 and
    // 96 for 24. Only the sky layout takes the map set.
    w->sky_layout = _layout(vk, &w->map_set_layout, R_WEATHER_SKY_PUSH_BYTES);
    w->overlay_layout = _layout(vk, nullptr, R_WEATHER_OVERLAY_PUSH_BYTES);
    w->lightning_layout = _layout(vk, nullptr, R_WEATHER_LIGHTNING_PUSH_BYTES);
    if (!w->sky_layout || !w->overlay_layout || !w->lightning_layout) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the weather pipeline layouts");
        r_weather_destroy(vk, w);
        return nullptr;
    }
    return w;
}

// Also cleans up a half-built record, and does nothing for a null one. It does not wait for the
// GPU, so the caller must make sure that no submitted work still uses these objects. Without vk
// only the record's memory is freed.
void r_weather_destroy(vk_context_t *vk, r_weather_t *w) {
    if (!w) {
        return;
    }
    if (vk) {
        _cache_destroy(vk, &w->sky_cache);
        for (int i = 0; i < 2; ++i) {
            _cache_destroy(vk, &w->overlay_caches[i]);
            _cache_destroy(vk, &w->lightning_caches[i]);
        }
        for (VkPipelineLayout l : {w->sky_layout, w->overlay_layout, w->lightning_layout}) {
            if (l) {
                vkDestroyPipelineLayout(vk->device, l, nullptr);
            }
        }
        for (r_weather_frame_t &f : w->frames) {
            // Views go before the images they refer to.
            for (VkImageView v : {f.map_a_view, f.map_b_view}) {
                if (v) {
                    vkDestroyImageView(vk->device, v, nullptr);
                }
            }
            gpu_image_destroy(vk->allocator, f.map_a, f.map_a_allocation);
            gpu_image_destroy(vk->allocator, f.map_b, f.map_b_allocation);
            gpu_buffer_destroy(vk->allocator, f.staging, f.staging_allocation);
            gpu_buffer_destroy(vk->allocator, f.uniform, f.uniform_allocation);
        }
        // Destroying the pool frees the descriptor sets of the frames with it, so they are not
        // released one by one.
        if (w->pool) {
            vkDestroyDescriptorPool(vk->device, w->pool, nullptr);
        }
        if (w->sampler) {
            vkDestroySampler(vk->device, w->sampler, nullptr);
        }
        if (w->map_set_layout) {
            vkDestroyDescriptorSetLayout(vk->device, w->map_set_layout, nullptr);
        }
    }
    mem_free(w);
}

VkDescriptorSetLayout r_weather_map_set_layout(const r_weather_t *w) {
    return w && w->ready ? w->map_set_layout : VK_NULL_HANDLE;
}

// An index past the frames in flight gives a null handle instead of reading beyond the array.
VkDescriptorSet r_weather_map_set(const r_weather_t *w, uint32_t frame) {
    return w && w->ready && frame < VK_FRAMES_IN_FLIGHT ? w->frames[frame].set : VK_NULL_HANDLE;
}

void r_weather_map_upload(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cb, const void *map_a, const void *map_b,
                          const void *uniform_block) {
    if (!w || !w->ready || !vk) {
        return;
    }
    // The CPU writes this frame's buffers directly, so the GPU must be done with the last work
    // that used the same index.
    r_weather_frame_t &f = w->frames[vk->frame_index];
    // The uniform block needs no recorded command: the descriptor set points at this very buffer.
    // It can thus change on its own, without any map.
    if (uniform_block) {
        memcpy(f.uniform_mapped, uniform_block, R_WEATHER_UNIFORM_BYTES);
        gpu_allocation_flush(vk->allocator, f.uniform_allocation, 0, VK_WHOLE_SIZE);
    }
    // A map left out keeps its contents in this frame's copy only. A new map passed once does not
    // reach the other frames, so the caller has to pass it for each frame index.
    if (!map_a && !map_b) {
        return;
    }
    uint8_t *staging = static_cast<uint8_t *>(f.staging_mapped);
    if (map_a) {
        memcpy(staging, map_a, R_WEATHER_MAP_A_BYTES);
    }
    if (map_b) {
        memcpy(staging + R_WEATHER_MAP_B_OFFSET, map_b, R_WEATHER_MAP_B_BYTES);
    }
    // Flushing makes the CPU writes visible to the GPU where the memory is not coherent, and has
    // to happen before cb is submitted.
    gpu_allocation_flush(vk->allocator, f.staging_allocation, 0, VK_WHOLE_SIZE);
    if (map_a) {
        // The old layout holds from the first upload on, because _map_create already left each map
        // ready for sampling.
        _map_copy(cb, f.staging, 0, f.map_a, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    }
    if (map_b) {
        _map_copy(cb, f.staging, R_WEATHER_MAP_B_OFFSET, f.map_b, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    }
}

// Fills all 32 floats; an index times 4 is the byte offset in the push block, so sky_color at 12
// lies at byte 48. The order is a contract with the sky shaders, and moving a value means changing
// them too.
void r_weather_sky_push_fill(const r_camera_t *camera, float aspect, float fov, float time,
                             const r_weather_sky_params_t *p, float out[32]) {
    memset(out, 0, 32 * sizeof(float));
    _basis(camera, aspect, fov, out);
    memcpy(out + 12, p->sky_color, 12);
    out[15] = p->day_factor;
    memcpy(out + 16, p->second_color, 12);
    out[19] = 1.0f;
    out[20] = p->clouds[0];
    out[21] = p->clouds[1];
    out[22] = time;
    out[23] = p->weather_amount;
    // A first band value of 1 or less, or NaN, is replaced by 320: 0 becomes 320, while 192 stays
    // 192.
    out[24] = p->cloud_band[0] > 1.0f ? p->cloud_band[0] : 320.0f;
    out[25] = camera->position[1];
    out[26] = p->cloud_band[1];
    out[27] = p->cloud_band[2];
    out[28] = 0.1f;
    out[29] = 2048.0f;
    // The camera position is split up: x and z go here, y is at index 25.
    out[30] = camera->position[0];
    out[31] = camera->position[2];
}

bool r_weather_lightning_push_fill(const r_camera_t *camera, float aspect, float fov, float time,
                                   const r_weather_lightning_params_t *p, float out[24]) {
    // Written as a negated comparison so that a NaN age is refused as well. An age of 0.99 still
    // draws, 1.0 does not, and on false out is left untouched.
    if (!(p->age < 1.0f)) {
        return false;
    }
    // Index 23 gets no value below, yet all 96 bytes are pushed, so the clear gives it a defined
    // zero.
    memset(out, 0, 24 * sizeof(float));
    _basis(camera, aspect, fov, out);
    memcpy(out + 12, p->offset, 12);
    out[15] = p->age;
    memcpy(out + 16, p->vector, 12);
    out[19] = p->intensity;
    out[20] = time;
    out[21] = aspect;
    out[22] = p->value;
    return true;
}

bool r_weather_overlay_push_fill(float aspect, float time, const r_weather_overlay_params_t *p, float out[12]) {
    // The intensity must exceed 0.005, so 0.005 itself draws nothing and 0.01 draws; NaN fails
    // too. Refusing a null shader here also keeps it from reaching the pipeline lookup.
    if (!p->shader || !(p->intensity > 0.005f)) {
        return false;
    }
    // No camera basis goes in, unlike the other two blocks. The first three values are fixed
    // rather than taken from the parameters.
    const float values[12] = {0.75f,  0.78f, 0.85f,         p->day_factor, time,         p->intensity,
                              aspect, 0.0f,  p->cross_wind, p->values[0],  p->values[1], 0.0f};
    memcpy(out, values, sizeof(values));
    return true;
}

void r_weather_sky_pass_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cb, const r_camera_t *camera,
                             float aspect, float fov, float time, const r_weather_sky_params_t *params) {
    if (!w || !params || !params->shader) {
        return;
    }
    // Always the scene variant with depth testing, so this must be recorded in a rendering with
    // the scene's sample count and depth format. The first use of a name loads shaders and builds
    // the pipeline right here, during recording.
    VkPipeline pipeline = r_weather_pipeline_get(w, vk, &w->sky_cache, params->shader, w->sky_layout, true, true);
    if (!pipeline) {
        return;
    }
    float push[32];
    r_weather_sky_push_fill(camera, aspect, fov, time, params, push);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (w->ready) {
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, w->sky_layout, 0, 1,
                                &w->frames[vk->frame_index].set, 0, nullptr);
    }
    vkCmdPushConstants(cb, w->sky_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, R_WEATHER_SKY_PUSH_BYTES, push);
    vkCmdDraw(cb, 3, 1, 0, 0);
}

void r_weather_lightning_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cb, const r_camera_t *camera,
                              float aspect, float fov, float time, const r_weather_lightning_params_t *params) {
    float push[24];
    // The fill comes before the lookup, so a spent flash builds no pipeline and takes no cache
    // slot.
    if (!w || !params || !r_weather_lightning_push_fill(camera, aspect, fov, time, params, push)) {
        return;
    }
    // Index 1 is the single-sample cache. It has to agree with the scene argument below, because
    // both variants use the same shader name and the cache cannot tell them apart.
    const int variant = params->single_sample ? 1 : 0;
    VkPipeline pipeline = r_weather_pipeline_get(w, vk, &w->lightning_caches[variant], _LIGHTNING, w->lightning_layout,
                                                 !params->single_sample, false);
    if (!pipeline) {
        return;
    }
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdPushConstants(cb, w->lightning_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, R_WEATHER_LIGHTNING_PUSH_BYTES, push);
    vkCmdDraw(cb, 3, 1, 0, 0);
}

void r_weather_overlay_draw(r_weather_t *w, vk_context_t *vk, VkCommandBuffer cb, float aspect, float time,
                            const r_weather_overlay_params_t *params) {
    float push[12];
    // An overlay that is too faint stops here, before its shader name can take one of the cache's
    // slots.
    if (!w || !params || !r_weather_overlay_push_fill(aspect, time, params, push)) {
        return;
    }
    const int variant = params->single_sample ? 1 : 0;
    // The shader name comes from the parameters, so different overlays share the slots of one
    // cache, while each variant has its own.
    VkPipeline pipeline = r_weather_pipeline_get(w, vk, &w->overlay_caches[variant], params->shader, w->overlay_layout,
                                                 !params->single_sample, false);
    if (!pipeline) {
        return;
    }
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdPushConstants(cb, w->overlay_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, R_WEATHER_OVERLAY_PUSH_BYTES, push);
    vkCmdDraw(cb, 3, 1, 0, 0);
}
