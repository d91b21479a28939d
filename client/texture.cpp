/*
 * Turns pixels or encoded image data into sampled Vulkan images that ImGui can draw. Each entry
 * point feeds the next: a file is read into memory, memory is decoded into pixels, and pixels
 * reach graphics_texture_create, which makes the image, uploads to it, then makes the view and the
 * ImGui descriptor. Data that does not decode branches to a generated checker, which takes the
 * same creation path. The upload borrows the context's staging pool and its single upload fence,
 * so it blocks until the copy has ended. Teardown runs in the reverse order of creation.
 */
#include "client/texture.h"

#include "client/gpu_memory.h"
#include "client/image.h"
#include "client/imgui_layer.h"
#include "client/vulkan.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"

#include <cstdlib>
#include <cstring>

// Vulkan records are written as {VK_STRUCTURE_TYPE_...}: the type set, every other member zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

static const char *const TAG = "Graphics";
// With the 4 pixel cells used below, a side of 8 gives a checker of 2 by 2 cells.
static const uint32_t PLACEHOLDER_SIDE = 8;

// The descriptor goes first because it refers to the view, and the view refers to the image.
// Nothing here waits, so the caller has to idle the device beforehand. A half-built texture can be
// passed: the record starts zeroed, so a view that was not made is null and skipped.
static void _texture_free(vk_context_t *vk, graphics_texture_t *t) {
    imgui_layer_texture_unregister(t->descriptor);
    if (t->view) {
        vkDestroyImageView(vk->device, t->view, nullptr);
    }
    gpu_image_destroy(vk->allocator, t->image, t->allocation);
    mem_free(t);
}

// Copies the pixels into the image through a staging buffer and leaves it readable by fragment shaders.
static bool _upload(vk_context_t *vk, graphics_texture_t *t, const void *rgba, uint64_t bytes) {
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer staging = VK_NULL_HANDLE;
    gpu_allocation_t *staging_memory = nullptr;
    // The order of the two tests matters: the mapping is looked up only once the allocation
    // exists.
    if (gpu_buffer_create(vk->allocator, &bi, GPU_MEMORY_UPLOAD, 0, vk->staging_pool, &staging, &staging_memory) !=
            VK_SUCCESS ||
        !gpu_allocation_mapped(staging_memory)) {
        logger_log(LOG_ERROR, TAG, "Failed to create the texture staging buffer");
        gpu_buffer_destroy(vk->allocator, staging, staging_memory);
        return false;
    }
    memcpy(gpu_allocation_mapped(staging_memory), rgba, bytes);
    // Host writes to memory that is not coherent reach the device only after a flush, so this has
    // to stand between the memcpy and the submit.
    gpu_allocation_flush(vk->allocator, staging_memory, 0, VK_WHOLE_SIZE);

    VkCommandBuffer cb = vk_upload_begin(vk);
    bool ok = false;
    if (cb) {
        // The image is new, so there is no earlier work to wait for, and UNDEFINED lets its
        // contents be discarded: the copy below writes every pixel.
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
        b.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        b.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = t->image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &b;
        vkCmdPipelineBarrier2(cb, &dep);
        // Zero row length and image height in the region mean tightly packed rows to Vulkan: an
        // image 16 pixels wide takes 64 bytes a row.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {t->width, t->height, 1};
        vkCmdCopyBufferToImage(cb, staging, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // The record is reused, and dep still points at it. This second barrier makes the copy's
        // writes visible to sampling, and the first shader read must not come before it.
        b.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        b.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        vkCmdPipelineBarrier2(cb, &dep);
        ok = vk_upload_end(vk, cb);
    }
    if (!ok) {
        logger_log(LOG_ERROR, TAG, "Failed to upload a %ux%u texture", t->width, t->height);
        // A failed or unfinished upload may still read the staging buffer.
        if (!vk_device_wait_idle(vk)) {
            // The staging buffer stays allocated on this path.
            return false;
        }
    }
    gpu_buffer_destroy(vk->allocator, staging, staging_memory);
    return ok;
}

static uint32_t _device_side_max(vk_context_t *vk) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(vk->gpu, &props);
    return props.limits.maxImageDimension2D;
}

// Each stage runs only if the one before it succeeded, and ok carries the result to one shared
// cleanup at the end. The pixels are copied to staging memory, so the caller may free them on
// return.
graphics_texture_t *graphics_texture_create(vk_context_t *vk, const void *rgba, uint32_t width, uint32_t height) {
    if (!vk || !vk->device || !rgba || width == 0 || height == 0) {
        return nullptr;
    }
    uint64_t bytes = 0;
    uint32_t device_max = _device_side_max(vk);
    // image_rgba_size also supplies the byte count for the upload. The device limit is a separate
    // test, and the message names the lower of the two limits.
    if (!image_rgba_size(width, height, &bytes) || width > device_max || height > device_max) {
        logger_log(LOG_ERROR, TAG, "Refusing a %ux%u texture (at most %u pixels a side)", width, height,
                   IMAGE_SIDE_MAX < device_max ? IMAGE_SIDE_MAX : device_max);
        return nullptr;
    }
    auto *t = static_cast<graphics_texture_t *>(mem_calloc(1, sizeof(graphics_texture_t)));
    if (!t) {
        return nullptr;
    }
    t->width = width;
    t->height = height;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {width, height, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Its own device memory: a UI image made while a world is open (the font atlas rebuilt, a server icon) would
    // otherwise keep the shared block of the world's images alive after the world is left.
    if (gpu_image_create(vk->allocator, &ii, GPU_MEMORY_DEVICE, GPU_ALLOC_DEDICATED, &t->image, &t->allocation) !=
        VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "Failed to create a %ux%u texture image", width, height);
        mem_free(t);
        return nullptr;
    }
    bool ok = _upload(vk, t, rgba, bytes);
    if (ok) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = t->image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ok = vkCreateImageView(vk->device, &vi, nullptr, &t->view) == VK_SUCCESS;
        if (!ok) {
            // A failed create gives no usable handle, and _texture_free decides by a null test.
            t->view = VK_NULL_HANDLE;
        }
    }
    if (ok) {
        t->descriptor = imgui_layer_texture_register(t->view);
        ok = t->descriptor != VK_NULL_HANDLE;
    }
    if (!ok) {
        vk_device_wait_idle(vk);
        _texture_free(vk, t);
        return nullptr;
    }
    return t;
}

graphics_texture_t *graphics_texture_placeholder_create(vk_context_t *vk) {
    uint8_t pixels[PLACEHOLDER_SIDE * PLACEHOLDER_SIDE * 4];
    for (uint32_t y = 0; y < PLACEHOLDER_SIDE; ++y) {
        for (uint32_t x = 0; x < PLACEHOLDER_SIDE; ++x) {
            // The parity of the cell numbers picks the colour: pixel (5, 2) is in cell (1, 0), sum
            // 1, so black; pixel (5, 6) is in cell (1, 1), sum 2, so magenta.
            bool magenta = ((x / 4) + (y / 4)) % 2 == 0;
            uint8_t *p = &pixels[(y * PLACEHOLDER_SIDE + x) * 4];
            p[0] = magenta ? 255 : 0;
            p[1] = 0;
            p[2] = magenta ? 255 : 0;
            p[3] = 255;
        }
    }
    graphics_texture_t *t = graphics_texture_create(vk, pixels, PLACEHOLDER_SIDE, PLACEHOLDER_SIDE);
    if (t) {
        t->placeholder = 1;
    }
    return t;
}

// Only a decode failure leads to the placeholder. Pixels that decode but cannot become a texture
// give null, so callers still have to test the result.
graphics_texture_t *graphics_texture_create_from_memory(vk_context_t *vk, const void *bytes, size_t length) {
    if (!vk || !bytes || length == 0) {
        return nullptr;
    }
    uint32_t w = 0, h = 0;
    char reason[128] = "";
    uint8_t *pixels = image_decode_rgba(bytes, length, &w, &h, reason, sizeof(reason));
    if (!pixels) {
        logger_log(LOG_WARN, TAG, "Failed to decode an image: %s", reason);
        return graphics_texture_placeholder_create(vk);
    }
    graphics_texture_t *t = graphics_texture_create(vk, pixels, w, h);
    image_free(pixels);
    return t;
}

graphics_texture_t *graphics_texture_create_from_file(vk_context_t *vk, const char *path) {
    if (!vk || !path) {
        return nullptr;
    }
    size_t size = 0;
    char *bytes = file_read_alloc(path, &size);
    if (!bytes || size == 0) {
        // An empty file can still come with a block, and free accepts null, so both cases share
        // this line.
        free(bytes);
        return nullptr;
    }
    graphics_texture_t *t = graphics_texture_create_from_memory(vk, bytes, size);
    free(bytes);
    return t;
}

void graphics_texture_destroy(vk_context_t *vk, graphics_texture_t *texture) {
    if (!vk || !texture) {
        return;
    }
    // Frames in flight may still sample the texture.
    vk_device_wait_idle(vk);
    _texture_free(vk, texture);
}
