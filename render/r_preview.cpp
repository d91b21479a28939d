// Block and item previews: the per-kind icon caches, the budget, and the off-screen render of one icon.
#include "render/r_preview.h"

#include "client/gpu_memory.h"
#include "client/imgui_layer.h"
#include "content/blocks.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "render/mesher.h"
#include "render/model_bake.h"
#include "render/msaa.h"
#include "render/renderer_internal.h"

#include <cstring>

// ---- key index and budget

r_preview_slot_t *_r_preview_slot(r_preview_cache_t *cache, uint32_t key_count, uint32_t variants, uint32_t key,
                                  uint32_t variant, int32_t generation) {
    // A request out of range is turned away before anything is allocated, so it leaves the cache
    // as it was.
    if (variants == 0 || variant >= variants || key >= key_count) {
        return nullptr;
    }
    // The index is made on the first valid request and fixes the key count and variant count of
    // the cache until _r_preview_cache_free.
    if (!cache->index) {
        cache->index = static_cast<uint16_t *>(mem_alloc_q(sizeof(uint16_t) * key_count));
        if (!cache->index) {
            return nullptr;
        }
        // Filling the bytes with 0xFF makes each 16-bit entry 0xFFFF, the mark for a key that has
        // no row of slots yet.
        memset(cache->index, 0xFF, sizeof(uint16_t) * key_count);
        cache->generation = generation;
        cache->key_count = key_count;
        cache->variants = variants;
    }
    // The stored counts decide here, not the caller's. With an index made for 100 keys, a call
    // with key_count 120 and key 110 gets null, so a caller whose counts changed has to reset
    // first, as _lookup does.
    if (key >= cache->key_count || variants != cache->variants) {
        return nullptr;
    }
    if (cache->index[key] == 0xFFFF) {
        // A full cache refuses new keys, while keys that already have a row are still served.
        if (cache->keys_used >= R_PREVIEW_KEYS_MAX) {
            return nullptr;
        }
        if (cache->keys_used == cache->keys_allocated) {
            // Capacity counts keys, not slots: it goes 16, 32, 64 and so on up to the cap. With 3
            // variants the first step allocates 16 * 3 = 48 slots.
            uint32_t keys = cache->keys_allocated ? cache->keys_allocated * 2 : 16;
            keys = keys > R_PREVIEW_KEYS_MAX ? R_PREVIEW_KEYS_MAX : keys;
            // Growing may move the array, so a slot pointer returned earlier must not be kept
            // across a call that can add a key.
            auto *slots = static_cast<r_preview_slot_t *>(
                mem_realloc_q(cache->slots, sizeof(r_preview_slot_t) * static_cast<size_t>(keys) * variants));
            if (!slots) {
                return nullptr;
            }
            // Just the added tail is cleared. A zeroed slot is neither ready nor failed, which is
            // what makes the callers render it.
            memset(slots + static_cast<size_t>(cache->keys_allocated) * variants, 0,
                   sizeof(r_preview_slot_t) * static_cast<size_t>(keys - cache->keys_allocated) * variants);
            cache->slots = slots;
            cache->keys_allocated = keys;
            cache->slot_capacity = keys * variants;
        }
        // Rows are handed out in the order keys are first asked for and stay with their key until
        // the whole cache is freed.
        cache->index[key] = static_cast<uint16_t>(cache->keys_used++);
    }
    // Slots lie row by row, one row per key: row 2 with 5 variants and variant 3 is slot 2 * 5 + 3
    // = 13.
    return &cache->slots[static_cast<size_t>(cache->index[key]) * variants + variant];
}

// Releases the CPU arrays alone. The textures and images the slots refer to have to be destroyed
// before, as _cache_destroy does, because their handles are lost here.
void _r_preview_cache_free(r_preview_cache_t *cache) {
    mem_free(cache->slots);
    mem_free(cache->index);
    *cache = r_preview_cache_t{};
}

// Takes one render from the current time window and returns false when the window is used up. The
// window starts at the first render granted after the last one ran out, not at fixed clock steps.
bool _r_preview_budget_take(r_preview_budget_t *budget, uint64_t now_ms) {
    // The test for renders > 0 lets a zeroed budget open its first window even when the clock is
    // still close to 0. The unsigned difference turns huge if now_ms lies before the window, which
    // also opens a new one.
    if (now_ms - budget->window_ms < R_PREVIEW_WINDOW_MS && budget->renders > 0) {
        if (budget->renders >= R_PREVIEW_BUDGET) {
            return false;
        }
        ++budget->renders;
        return true;
    }
    budget->window_ms = now_ms;
    budget->renders = 1;
    return true;
}

// ---- the caches and the render

namespace {

constexpr const char *_TAG = "Renderer";

// Block icons are keyed by block id and item icons by item id, with one variant each. The strata
// cache is keyed by block id with one variant per shape.
r_preview_cache_t g_block_cache;
r_preview_cache_t g_item_cache;
r_preview_cache_t g_strata_cache;

// The attachments every icon render reuses. The color image exists only with multisampling;
// otherwise an icon is drawn straight into its own image. The context is recorded by _session and
// outlives the attachments.
struct _shared_t {
    vk_context_t *vk;
    VkImage depth;
    VkImageView depth_view;
    gpu_allocation_t *depth_allocation;
    uint32_t samples;
    VkImage color;
    VkImageView color_view;
    gpu_allocation_t *color_allocation;
};
_shared_t g_shared;
model_baked_t g_material_geo;
// Ready means the bake was tried and ok means it gave faces, so a failed bake is not repeated on
// each request.
bool g_material_geo_ready = false;
bool g_material_geo_ok = false;
// Raised by r_block_preview_invalidate. A cache with an index and another generation is stale,
// which the next r_block_preview_frame_begin acts on.
int32_t g_preview_generation = 1;
r_preview_budget_t s_budget;

// Releases from the outside in: the UI's descriptor refers to the view and the view to the image.
// The slot ends up zeroed, which also clears its failed mark.
void _slot_destroy(r_preview_slot_t *slot) {
    if (slot->texture) {
        imgui_layer_texture_unregister(static_cast<VkDescriptorSet>(slot->texture));
    }
    if (g_shared.vk) {
        if (slot->view) {
            vkDestroyImageView(g_shared.vk->device, reinterpret_cast<VkImageView>(slot->view), nullptr);
        }
        if (slot->image) {
            gpu_image_destroy(g_shared.vk->allocator, reinterpret_cast<VkImage>(slot->image),
                              static_cast<gpu_allocation_t *>(slot->allocation));
        }
    }
    *slot = r_preview_slot_t{};
}

void _cache_destroy(r_preview_cache_t *cache) {
    // Rows past keys_used were zeroed at allocation and never handed out, so they hold nothing to
    // release. For an empty cache the product is 0.
    for (uint32_t i = 0; i < cache->keys_used * cache->variants; ++i) {
        _slot_destroy(&cache->slots[i]);
    }
    _r_preview_cache_free(cache);
}

void _shared_destroy(void) {
    if (!g_shared.vk) {
        return;
    }
    vk_context_t *vk = g_shared.vk;
    if (g_shared.depth_view) {
        vkDestroyImageView(vk->device, g_shared.depth_view, nullptr);
    }
    gpu_image_destroy(vk->allocator, g_shared.depth, g_shared.depth_allocation);
    if (g_shared.color_view) {
        vkDestroyImageView(vk->device, g_shared.color_view, nullptr);
    }
    gpu_image_destroy(vk->allocator, g_shared.color, g_shared.color_allocation);
    g_shared = _shared_t{};
    // The context is put back because _image and _slot_destroy need it after the attachments are
    // gone; _shared_ensure rebuilds them right after this call.
    g_shared.vk = vk;
}

// Resets everything; false when no Vulkan context was ever recorded (nothing could be reset).
bool _reset_all(void) {
    if (!g_shared.vk) {
        return false;
    }
    // Icons may still be referenced by frames the GPU is working on, so the wait has to come
    // before the first destroy.
    vk_device_wait_idle(g_shared.vk);
    _cache_destroy(&g_block_cache);
    _cache_destroy(&g_item_cache);
    _cache_destroy(&g_strata_cache);
    _shared_destroy();
    model_baked_free(&g_material_geo);
    // Clearing both flags makes _material_shape bake the geometry again on its next use.
    g_material_geo_ready = g_material_geo_ok = false;
    return true;
}

// Creates one icon-sized image with a view over its single mip level and layer. The sample count
// and aspect tell the depth, multisampled color and icon images apart.
bool _image(VkFormat format, VkImageUsageFlags usage, VkSampleCountFlagBits samples, VkImageAspectFlags aspect,
            VkImage *image, gpu_allocation_t **allocation, VkImageView *view) {
    vk_context_t *vk = g_shared.vk;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {R_PREVIEW_SIZE, R_PREVIEW_SIZE, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (gpu_image_create(vk->allocator, &info, GPU_MEMORY_DEVICE, 0, image, allocation) != VK_SUCCESS) {
        return false;
    }
    VkImageViewCreateInfo vinfo{};
    vinfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vinfo.image = *image;
    vinfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vinfo.format = format;
    vinfo.subresourceRange = {aspect, 0, 1, 0, 1};
    if (vkCreateImageView(vk->device, &vinfo, nullptr, view) != VK_SUCCESS) {
        // Without a view the image is of no use to the callers, so it is released and the outputs
        // are nulled; otherwise a later cleanup would destroy it twice.
        gpu_image_destroy(vk->allocator, *image, *allocation);
        *image = VK_NULL_HANDLE;
        *allocation = nullptr;
        return false;
    }
    return true;
}

bool _shared_ensure(void) {
    // A count of 0 is treated as 1, so the comparison and the Vulkan flag below get a valid value.
    const uint32_t samples = r_msaa_samples() > 0 ? r_msaa_samples() : 1;
    // The attachments are reused until the sample count changes, for example from 1 to 4; then
    // both are rebuilt, since all attachments of a render must match.
    if (g_shared.depth && g_shared.samples == samples) {
        return true;
    }
    _shared_destroy();
    // Set after _shared_destroy, which zeroes the record.
    g_shared.samples = samples;
    const auto count = static_cast<VkSampleCountFlagBits>(samples);
    if (!_image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, count, VK_IMAGE_ASPECT_DEPTH_BIT,
                &g_shared.depth, &g_shared.depth_allocation, &g_shared.depth_view)) {
        return false;
    }
    // The color image has the format of the icon image because a resolve needs both to be the
    // same.
    if (samples > 1 &&
        !_image(g_shared.vk->swapchain_format, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, count, VK_IMAGE_ASPECT_COLOR_BIT,
                &g_shared.color, &g_shared.color_allocation, &g_shared.color_view)) {
        // The depth image goes too. If it stayed, the check at the top would find it with the
        // right sample count on the next call and report success without a color image.
        _shared_destroy();
        return false;
    }
    return true;
}

// Creates a buffer in upload memory and fills it directly, without a staging copy. On failure
// nothing stays allocated.
bool _mapped_buffer(VkDeviceSize size, VkBufferUsageFlags usage, const void *data, VkBuffer *buffer,
                    gpu_allocation_t **allocation) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    if (gpu_buffer_create(g_shared.vk->allocator, &info, GPU_MEMORY_UPLOAD, 0, nullptr, buffer, allocation) !=
        VK_SUCCESS) {
        return false;
    }
    void *mapped = gpu_allocation_mapped(*allocation);
    if (!mapped) {
        gpu_buffer_destroy(g_shared.vk->allocator, *buffer, *allocation);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return false;
    }
    memcpy(mapped, data, size);
    // The flush makes the written bytes visible to the GPU when the memory is not host coherent.
    gpu_allocation_flush(g_shared.vk->allocator, *allocation, 0, VK_WHOLE_SIZE);
    return true;
}

// Records a layout transition for the whole single-level image. Passing UNDEFINED as the old
// layout discards the contents, which suits targets that are cleared next.
void _barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to,
              VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
              VkAccessFlags2 dst_access) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
}

// Computes out = a * b for column-major matrices, where row r of column c is at c * 4 + r. The
// result is written while the inputs are still read, so out must not be a or b.
void _mat_mul(const float a[16], const float b[16], float out[16]) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) {
                s += a[k * 4 + r] * b[c * 4 + k];
            }
            out[c * 4 + r] = s;
        }
    }
}

void _fail(r_preview_slot_t *slot) {
    logger_log(LOG_WARN, _TAG, "Failed to render a model preview");
    // Destroying zeroes the slot, so the failed mark has to be set afterwards. It then holds until
    // the cache is reset, and lookups return null without another attempt.
    _slot_destroy(slot);
    slot->failed = 1;
}

// Renders one icon into the slot; leaves it untouched when it is to be retried later.
void _render(r_preview_slot_t *slot, const model_baked_t *model, VkPipeline pipeline, VkPipelineLayout layout) {
    // A model without faces cannot succeed later, so the slot is marked as failed before any
    // budget is spent.
    if (!model || model->face_count == 0 || !model->faces) {
        slot->failed = 1;
        return;
    }
    // A missing descriptor set or pipeline is treated as temporary: the slot stays neither ready
    // nor failed, and a later request tries again.
    const VkDescriptorSet set = r_preview_desc_set_get();
    if (!set || !pipeline) {
        return;
    }
    // Asked after the checks above, so requests that cannot draw yet use up no budget. When it is
    // refused, the icon waits for a later call.
    if (!_r_preview_budget_take(&s_budget, time_monotonic_ms_get())) {
        return;
    }
    if (!_shared_ensure()) {
        slot->failed = 1;
        return;
    }
    vk_context_t *vk = g_shared.vk;
    const uint32_t quads = model->face_count;
    // Each face becomes 4 vertices of its own and 6 indices, so neighboring faces can differ in
    // normal, texture layer and flags.
    block_vertex_t *vertices = static_cast<block_vertex_t *>(mem_calloc_q(quads * 4, sizeof(block_vertex_t)));
    uint32_t *indices = static_cast<uint32_t *>(mem_alloc_q(sizeof(uint32_t) * quads * 6));
    if (!vertices || !indices) {
        mem_free(vertices);
        mem_free(indices);
        _fail(slot);
        return;
    }
    const uint32_t icon_tint = r_tint_slot_icon();
    for (uint32_t q = 0; q < quads; ++q) {
        const baked_face_t &f = model->faces[q];
        uint32_t flags = 0x0F0000FFu;
        if (model->non_solid) {
            flags |= MESH_FLAG_NOT_SOLID;
        }
        if (!f.shade) {
            flags |= MESH_FLAG_UNSHADED;
        }
        if (f.tint_index != MODEL_TINT_NONE) {
            // Tint index 0 takes the tint slot reserved for icons; other tinted faces keep the
            // slot stored with the face.
            const uint32_t tint = f.tint_index == 0 ? icon_tint : f.tint_slot;
            flags |= (tint & 0xFFu) << MESH_FLAG_TINT_SHIFT;
        }
        for (uint32_t k = 0; k < 4; ++k) {
            block_vertex_t &v = vertices[q * 4 + k];
            memcpy(v.position, f.corners[k], sizeof(v.position));
            memcpy(v.uv, f.uvs[k], sizeof(v.uv));
            memcpy(v.normal, f.normal, sizeof(v.normal));
            v.shade = 1.0f;
            v.layer = f.layer;
            v.flags = flags;
        }
        // Two triangles share the diagonal from corner 0 to corner 2. Quad 1 gives the indices 4,
        // 5, 6, 4, 6, 7.
        static constexpr uint32_t _ORDER[6] = {0, 1, 2, 0, 2, 3};
        for (uint32_t i = 0; i < 6; ++i) {
            indices[q * 6 + i] = q * 4 + _ORDER[i];
        }
    }
    VkBuffer vb = VK_NULL_HANDLE, ib = VK_NULL_HANDLE;
    gpu_allocation_t *va = nullptr, *ia = nullptr;
    // If the vertex buffer fails, the index buffer is not tried and its handles stay null.
    const bool uploaded =
        _mapped_buffer(VkDeviceSize{quads} * 4 * sizeof(block_vertex_t), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices,
                       &vb, &va) &&
        _mapped_buffer(VkDeviceSize{quads} * 6 * 4, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, indices, &ib, &ia);
    // The data has been copied into the mapped buffers by now, so the arrays can go whether or not
    // the upload worked.
    mem_free(vertices);
    mem_free(indices);
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    gpu_allocation_t *allocation = nullptr;
    // The icon itself has one sample: it is the resolve target with multisampling and the direct
    // target without, and the UI samples it afterwards.
    bool ok = uploaded && _image(vk->swapchain_format, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                 VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_ASPECT_COLOR_BIT, &image, &allocation, &view);
    VkCommandBuffer cb = ok ? vk_upload_begin(vk) : VK_NULL_HANDLE;
    ok = ok && cb;
    if (ok) {
        const bool msaa = g_shared.samples > 1;
        _barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        _barrier(cb, g_shared.depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                 VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT);
        if (msaa) {
            _barrier(cb, g_shared.color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        }
        VkRenderingAttachmentInfo color{};
        color.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        // With multisampling the draw goes to the shared color image and is averaged into the icon
        // when rendering ends.
        color.imageView = msaa ? g_shared.color_view : view;
        color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The clear value is left zeroed, so the icon's background is transparent black.
        color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        if (msaa) {
            color.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
            color.resolveImageView = view;
            color.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        }
        VkRenderingAttachmentInfo depth{};
        depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        depth.imageView = g_shared.depth_view;
        depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        depth.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // Depth is cleared to 1, the value the projection below gives to the far plane.
        depth.clearValue.depthStencil = {1.0f, 0};
        VkRenderingInfo rendering{};
        rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        rendering.renderArea = {{0, 0}, {R_PREVIEW_SIZE, R_PREVIEW_SIZE}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &color;
        rendering.pDepthAttachment = &depth;
        vkCmdBeginRendering(cb, &rendering);
        const VkViewport viewport{0.0f, 0.0f, float(R_PREVIEW_SIZE), float(R_PREVIEW_SIZE), 0.0f, 1.0f};
        const VkRect2D scissor{{0, 0}, {R_PREVIEW_SIZE, R_PREVIEW_SIZE}};
        vkCmdSetViewport(cb, 0, 1, &viewport);
        vkCmdSetScissor(cb, 0, 1, &scissor);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        // P x T x D: the gui display transform, pulled back 3.5 units, through a narrow perspective.
        float d[16], t[16]{}, p[16]{}, pt[16], m[16];
        r_display_matrix(&model->display, d);
        t[0] = t[5] = t[10] = t[15] = 1.0f;
        // Moves the middle of a unit cell onto the view axis: a point at (0.5, 0.5, 0.5) after the
        // display transform lands at (0, 0, -3).
        t[12] = -0.5f;
        t[13] = -0.5f;
        t[14] = -3.5f;
        // k is the cotangent of 0.25, a field of view of 0.5 radians. At distance 3 the view
        // reaches 3 / 3.916, about 0.77 units, to each side of the center, so a unit cell fits
        // with some margin.
        const float k = 3.9163175f, n = 0.05f, f = 20.0f;
        p[0] = k;
        // The sign flips y because Vulkan's clip space points down.
        p[5] = -k;
        // Together with p[11] and p[14] this maps view z = -0.05 to depth 0 and z = -20 to depth
        // 1, the range Vulkan expects.
        p[10] = f / (n - f);
        p[11] = -1.0f;
        p[14] = n * f / (n - f);
        _mat_mul(p, t, pt);
        // Matrices act from the right, so a vertex goes through the display transform, then the
        // shift, then the projection.
        _mat_mul(pt, d, m);
        // The block's layout has to match the shaders of the pipeline: the matrix at 0, the light
        // direction at 80, the parameters at 96 and the ambient color at 112. Bytes 64 to 79 and
        // the fourth component after each three-part vector stay zero. 128 bytes is the size every
        // Vulkan device supports.
        uint8_t push[128]{};
        memcpy(push, m, 64);
        // The direction has length 1, so it can be used in a dot product with a normal as it is.
        const float light[3] = {0.362143f, 0.814822f, 0.452679f};
        const float params[4] = {1.0f, 1.0f, 1.0f, 0.9f};
        const float ambient[3] = {0.35f, 0.35f, 0.35f};
        memcpy(push + 80, light, 12);
        memcpy(push + 96, params, 16);
        memcpy(push + 112, ambient, 12);
        vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 128, push);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &vb, &offset);
        vkCmdBindIndexBuffer(cb, ib, 0, VK_INDEX_TYPE_UINT32);
        vkCmdDrawIndexed(cb, quads * 6, 1, 0, 0, 0);
        vkCmdEndRendering(cb);
        // Makes the finished color writes, resolve included, visible to fragment shaders and moves
        // the icon to the layout for sampling.
        _barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        // The vertex and index buffers are destroyed right after this call, so the GPU has to be
        // done with them when it returns.
        ok = vk_upload_end(vk, cb);
    }
    gpu_buffer_destroy(vk->allocator, vb, va);
    gpu_buffer_destroy(vk->allocator, ib, ia);
    VkDescriptorSet texture = ok ? imgui_layer_texture_register(view) : VK_NULL_HANDLE;
    // The handles are stored before the result is checked, so that _fail can release a half-made
    // icon through the slot.
    slot->image = reinterpret_cast<uint64_t>(image);
    slot->view = reinterpret_cast<uint64_t>(view);
    slot->allocation = allocation;
    if (!texture) {
        _fail(slot);
        return;
    }
    slot->texture = texture;
    slot->ready = 1;
}

// Fetches the session's GPU data and records its context on the first success. Every preview
// getter goes through here before it touches a cache.
bool _session(r_session_gpu_t *gpu) {
    if (!r_session_gpu_get(gpu)) {
        return false;
    }
    if (!g_shared.vk) {
        g_shared.vk = gpu->vk;
    }
    return true;
}

void *_lookup(r_preview_cache_t *cache, uint32_t key_count, uint32_t variants, uint32_t key, uint32_t variant,
              const model_baked_t *model, VkPipeline pipeline, const r_session_gpu_t &gpu) {
    // Different counts mean the cached ids belong to another set of models. The reset drops all
    // three caches, after which _r_preview_slot builds a new index with the new counts.
    if (cache->index && (cache->key_count != key_count || cache->variants != variants) && !_reset_all()) {
        return nullptr;
    }
    r_preview_slot_t *slot = _r_preview_slot(cache, key_count, variants, key, variant, g_preview_generation);
    if (!slot || slot->failed) {
        return nullptr;
    }
    if (!slot->ready) {
        _render(slot, model, pipeline, gpu.layout);
    }
    // Null here can mean that the icon failed or that it is still waiting for budget, so callers
    // can ask again in a later frame.
    return slot->ready ? slot->texture : nullptr;
}

const model_baked_t *_material_shape(void) {
    // The ready flag is set before the bake, so success and failure are both remembered until the
    // next reset.
    if (!g_material_geo_ready) {
        g_material_geo_ready = true;
        g_material_geo_ok =
            model_bake_item("base:models/items/material", nullptr, &g_material_geo) && g_material_geo.face_count > 0;
    }
    return g_material_geo_ok ? &g_material_geo : nullptr;
}

} // namespace

void *r_block_preview_get(uint16_t block, uint32_t *size) {
    if (size) {
        *size = R_PREVIEW_SIZE;
    }
    r_session_gpu_t gpu{};
    if (!_session(&gpu) || block >= gpu.block_model_count) {
        return nullptr;
    }
    return _lookup(&g_block_cache, gpu.block_model_count, 1, block, 0, &gpu.block_models[block], gpu.default_pipeline,
                   gpu);
}

void *renderer_block_preview(uint16_t block, uint32_t *size) {
    return r_block_preview_get(block, size);
}

void *renderer_item_preview(uint16_t item, uint32_t *size) {
    if (size) {
        *size = R_PREVIEW_SIZE;
    }
    r_session_gpu_t gpu{};
    if (!_session(&gpu) || item >= gpu.item_model_count) {
        return nullptr;
    }
    // An item without a pipeline of its own is drawn with the session's default one.
    VkPipeline pipeline = r_item_pipeline_get(item);
    return _lookup(&g_item_cache, gpu.item_model_count, 1, item, 0, &gpu.item_models[item],
                   pipeline ? pipeline : gpu.default_pipeline, gpu);
}

void *renderer_block_preview_shaped(uint16_t block, uint8_t shape, uint32_t *size) {
    if (size) {
        *size = R_PREVIEW_SIZE;
    }
    r_session_gpu_t gpu{};
    if (!_session(&gpu)) {
        return nullptr;
    }
    const block_def_t *def = blocks_def_by_id(block);
    // An unknown block or one of the modeled kind takes no other shape, so it gets its plain icon
    // from the block cache.
    if (!def || def->kind == BLOCK_KIND_MODELED) {
        return r_block_preview_get(block, size);
    }
    if (block >= gpu.block_model_count) {
        return nullptr;
    }
    // At least one variant is kept, so shape 0 has a slot even when the session has no shape
    // models.
    const uint32_t shapes = gpu.shape_model_count > 0 ? gpu.shape_model_count : 1;
    // A shape out of range shares the slot of shape 0: with 5 shapes, shape 7 gives variant 0.
    const uint32_t variant = shape < shapes ? shape : 0;
    // Repeats the size check of _lookup, because here the slot has to be inspected before a model
    // is put together for it.
    if (g_strata_cache.index &&
        (g_strata_cache.key_count != gpu.block_model_count || g_strata_cache.variants != shapes) && !_reset_all()) {
        return nullptr;
    }
    r_preview_slot_t *slot =
        _r_preview_slot(&g_strata_cache, gpu.block_model_count, shapes, block, variant, g_preview_generation);
    if (!slot || slot->failed) {
        return nullptr;
    }
    if (slot->ready) {
        return slot->texture;
    }
    const model_baked_t *shape_model = nullptr;
    // Shape 0, and a shape whose model has no faces, falls back to the common material shape.
    if (variant != 0 && variant < gpu.shape_model_count && gpu.shape_models[variant].face_count > 0) {
        shape_model = &gpu.shape_models[variant];
    } else {
        shape_model = _material_shape();
    }
    const model_baked_t &own = gpu.block_models[block];
    // A block without faces has no first face to lend its texture, so the slot fails for good
    // until a reset.
    if (!shape_model || own.face_count == 0) {
        slot->failed = 1;
        return nullptr;
    }
    // The shape's quads in the block's first face's texture and tint.
    model_baked_t temp{};
    // This copy lives for the length of the call. _render turns the faces into vertices and keeps
    // no pointer to them, so the array is freed below even if the icon was put off.
    temp.faces = static_cast<baked_face_t *>(mem_alloc_q(sizeof(baked_face_t) * shape_model->face_count));
    if (!temp.faces) {
        slot->failed = 1;
        return nullptr;
    }
    for (uint32_t i = 0; i < shape_model->face_count; ++i) {
        temp.faces[i] = shape_model->faces[i];
        temp.faces[i].layer = own.faces[0].layer;
        temp.faces[i].tint_index = own.faces[0].tint_index;
        temp.faces[i].tint_slot = own.faces[0].tint_slot;
    }
    temp.face_count = shape_model->face_count;
    // The pose comes from the shape, while the solidity flags come from the block.
    temp.display = shape_model->display;
    temp.full_cube = own.full_cube;
    temp.non_solid = own.non_solid;
    _render(slot, &temp, gpu.default_pipeline, gpu.layout);
    mem_free(temp.faces);
    return slot->ready ? slot->texture : nullptr;
}

void r_block_preview_invalidate(void) {
    // Just marks the caches as stale. Textures already handed out in this frame stay valid until
    // the next r_block_preview_frame_begin destroys them.
    ++g_preview_generation;
}

// Has to run before the frame fetches its first preview, since a reset here destroys textures that
// were fetched earlier.
void r_block_preview_frame_begin(void) {
    // An invalidation drops every cache that holds icons, the item cache too when no block icon was made yet.
    for (const r_preview_cache_t *cache : {&g_block_cache, &g_item_cache, &g_strata_cache}) {
        if (cache->index && cache->generation != g_preview_generation) {
            // One reset empties all three caches, so the search stops at the first stale one.
            _reset_all();
            break;
        }
    }
    g_block_cache.generation = g_item_cache.generation = g_strata_cache.generation = g_preview_generation;
}

void r_block_preview_reset(void) {
    _reset_all();
    // Unlike an invalidation this also forgets the context, so the next _session records the one
    // of the new session. The old device must still exist when this is called.
    g_shared = _shared_t{};
}

// Finds the image behind a preview texture by a linear search through the used slots, and returns
// its handle as an integer, or 0 when no ready slot has that texture.
uint64_t r_preview_image_of(const void *texture) {
    if (!texture) {
        return 0;
    }
    for (const r_preview_cache_t *cache : {&g_block_cache, &g_item_cache, &g_strata_cache}) {
        for (uint32_t i = 0; i < cache->keys_used * cache->variants; ++i) {
            if (cache->slots[i].ready && cache->slots[i].texture == texture) {
                return cache->slots[i].image;
            }
        }
    }
    return 0;
}
