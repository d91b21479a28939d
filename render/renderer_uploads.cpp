// GPU buffer uploads of the render session: host-visible buffers, device-local buffers filled through staging
// buffers, and the staging copies the next prepass records.
#include "render/renderer_terrain.h"

#include "client/gpu_memory.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "render/camera.h"
#include "render/msaa.h"
#include "render/r_lod.h"
#include "render/r_lod_internal.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// ---- pending staging copies

struct _pending_copy_t {
    VkBuffer staging;
    gpu_allocation_t *staging_allocation;
    VkBuffer device;
    uint64_t size;
};

struct _pending_copies_t {
    _pending_copy_t *entries;
    uint32_t count;
    uint32_t capacity;
};
_pending_copies_t s_pending{};

bool _pending_push(const _pending_copy_t &copy) {
    if (s_pending.count == s_pending.capacity) {
        const uint32_t capacity = s_pending.capacity ? s_pending.capacity * 2 : 64;
        void *grown = mem_realloc(s_pending.entries, capacity * sizeof(_pending_copy_t));
        if (!grown) {
            return false;
        }
        s_pending.entries = static_cast<_pending_copy_t *>(grown);
        s_pending.capacity = capacity;
    }
    s_pending.entries[s_pending.count++] = copy;
    return true;
}

// Blocks of the session's buffer pools: large enough that a mesh rarely needs one of its own, small enough that the
// last one of a session holds little beyond what is in use.
constexpr VkDeviceSize _POOL_BLOCK = 64ull << 20;
// The usages a session's buffers are made with, for the memory types of the pools.
constexpr VkBufferUsageFlags _POOL_USAGES = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// A buffer of the memory usage from its pool, or from the allocator's shared blocks when there is no pool or the
// pool cannot hold it.
VkResult _pooled_buffer_create(uint32_t usage, const VkBufferCreateInfo &info, VkBuffer *buffer,
                               gpu_allocation_t **allocation) {
    gpu_allocator_t *allocator = g_renderer.vk->allocator;
    gpu_pool_t *pool = g_renderer.buffer_pools[usage == GPU_MEMORY_DEVICE ? 0 : 1];
    if (pool && info.size <= _POOL_BLOCK / 2 &&
        gpu_buffer_create(allocator, &info, usage, 0, pool, buffer, allocation) == VK_SUCCESS) {
        return VK_SUCCESS;
    }
    return gpu_buffer_create(allocator, &info, usage, 0, nullptr, buffer, allocation);
}

// r_buffer_stage; *no_device tells a failed device-local buffer (the host-visible path may stand in) from a
// failed staging buffer.
bool _buffer_stage(uint32_t usage, const void *bytes, uint64_t length, r_staged_buffer_t *out, bool *no_device) {
    *out = r_staged_buffer_t{};
    *no_device = false;
    vk_context_t *vk = g_renderer.vk;
    if (!vk || length == 0) {
        return false;
    }
    gpu_allocator_t *allocator = vk->allocator;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = length;
    info.usage = usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (_pooled_buffer_create(GPU_MEMORY_DEVICE, info, &out->buffer, &out->allocation) != VK_SUCCESS) {
        *out = r_staged_buffer_t{};
        *no_device = true;
        return false;
    }
    out->size = length;
    // Device-local memory the host can write (one memory for both, as on integrated GPUs and software
    // rasterisers) takes the bytes at once: a staging copy would only copy them a second time.
    void *direct = gpu_allocation_mapped(out->allocation);
    if (direct) {
        memcpy(direct, bytes, length);
        gpu_allocation_flush(allocator, out->allocation, 0, VK_WHOLE_SIZE);
        return true;
    }
    VkBufferCreateInfo staging_info = info;
    staging_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    const bool ok = gpu_buffer_create(allocator, &staging_info, GPU_MEMORY_UPLOAD, 0, vk->staging_pool, &out->staging,
                                      &out->staging_allocation) == VK_SUCCESS ||
                    gpu_buffer_create(allocator, &staging_info, GPU_MEMORY_UPLOAD, 0, nullptr, &out->staging,
                                      &out->staging_allocation) == VK_SUCCESS;
    void *mapped = ok ? gpu_allocation_mapped(out->staging_allocation) : nullptr;
    if (!mapped) {
        r_staged_buffer_destroy(out);
        return false;
    }
    memcpy(mapped, bytes, length);
    gpu_allocation_flush(allocator, out->staging_allocation, 0, VK_WHOLE_SIZE);
    return true;
}

} // namespace

void r_buffer_pools_make(void) {
    vk_context_t *vk = g_renderer.vk;
    if (!vk || !vk->allocator) {
        return;
    }
    static const uint32_t usages[2] = {GPU_MEMORY_DEVICE, GPU_MEMORY_UPLOAD};
    for (uint32_t i = 0; i < 2; ++i) {
        if (g_renderer.buffer_pools[i]) {
            continue;
        }
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = 65536;
        info.usage = _POOL_USAGES;
        const uint32_t type = gpu_memory_type_find_for_buffer(vk->allocator, &info, usages[i]);
        if (type < VK_MAX_MEMORY_TYPES) {
            g_renderer.buffer_pools[i] = gpu_pool_create(vk->allocator, type, _POOL_BLOCK, 0);
        }
    }
}

void r_buffer_pools_destroy(void) {
    for (gpu_pool_t *&pool : g_renderer.buffer_pools) {
        if (pool && g_renderer.vk) {
            gpu_pool_destroy(g_renderer.vk->allocator, pool);
        }
        pool = nullptr;
    }
}

bool r_buffer_upload(uint32_t usage, const void *bytes, uint64_t length, VkBuffer *buffer,
                     gpu_allocation_t **allocation) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    if (!g_renderer.vk || length == 0) {
        return false;
    }
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = length;
    info.usage = usage;
    if (_pooled_buffer_create(GPU_MEMORY_UPLOAD, info, buffer, allocation) != VK_SUCCESS) {
        return false;
    }
    void *mapped = gpu_allocation_mapped(*allocation);
    if (!mapped) {
        gpu_buffer_destroy(g_renderer.vk->allocator, *buffer, *allocation);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return false;
    }
    memcpy(mapped, bytes, length);
    gpu_allocation_flush(g_renderer.vk->allocator, *allocation, 0, VK_WHOLE_SIZE);
    return true;
}

bool r_buffer_stage(uint32_t usage, const void *bytes, uint64_t length, r_staged_buffer_t *out) {
    bool no_device = false;
    return _buffer_stage(usage, bytes, length, out, &no_device);
}

bool r_staged_buffer_queue(r_staged_buffer_t *staged) {
    if (!staged->staging) {
        return true;
    }
    if (!_pending_push({staged->staging, staged->staging_allocation, staged->buffer, staged->size})) {
        r_staged_buffer_destroy(staged);
        return false;
    }
    staged->staging = VK_NULL_HANDLE;
    staged->staging_allocation = nullptr;
    return true;
}

void r_staged_buffer_destroy(r_staged_buffer_t *staged) {
    if ((staged->buffer || staged->staging) && g_renderer.vk) {
        // Never handed to a command buffer: nothing on the GPU can be using them.
        gpu_buffer_destroy(g_renderer.vk->allocator, staged->staging, staged->staging_allocation);
        gpu_buffer_destroy(g_renderer.vk->allocator, staged->buffer, staged->allocation);
    }
    *staged = r_staged_buffer_t{};
}

bool r_buffer_upload_device(uint32_t usage, const void *bytes, uint64_t length, VkBuffer *buffer,
                            gpu_allocation_t **allocation) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    if (!g_renderer.vk || length == 0) {
        return false;
    }
    r_staged_buffer_t staged;
    bool no_device = false;
    if (!_buffer_stage(usage, bytes, length, &staged, &no_device)) {
        // Without a device-local buffer the host-visible one stands in; a failed staging buffer fails the upload.
        return no_device && r_buffer_upload(usage, bytes, length, buffer, allocation);
    }
    if (!r_staged_buffer_queue(&staged)) {
        return false;
    }
    *buffer = staged.buffer;
    *allocation = staged.allocation;
    return true;
}

void r_pending_copies_record(VkCommandBuffer cb) {
    if (s_pending.count == 0) {
        return;
    }
    for (uint32_t i = 0; i < s_pending.count; ++i) {
        const _pending_copy_t &copy = s_pending.entries[i];
        const VkBufferCopy region{0, 0, copy.size};
        vkCmdCopyBuffer(cb, copy.staging, copy.device, 1, &region);
        r_buffers_defer_free(copy.staging, copy.staging_allocation, VK_NULL_HANDLE, nullptr);
    }
    VkMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_INDEX_READ_BIT | VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT;
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.memoryBarrierCount = 1;
    dependency.pMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cb, &dependency);
    s_pending.count = 0;
}

void r_pending_copies_drop(void) {
    for (uint32_t i = 0; i < s_pending.count; ++i) {
        r_buffers_defer_free(s_pending.entries[i].staging, s_pending.entries[i].staging_allocation, VK_NULL_HANDLE,
                             nullptr);
    }
    mem_free(s_pending.entries);
    s_pending = _pending_copies_t{};
}
