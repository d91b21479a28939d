// GPU memory allocator: every Vulkan buffer and image of the client gets its memory here.
//
// Device memory is taken from Vulkan in large blocks and handed out in pieces, so that a mesh upload or a
// UI texture does not cost a vkAllocateMemory (drivers allow only a few thousand at once, and each is
// slow). Per memory type there is one list of blocks for buffers and linear images and one for optimal
// images, so the two never share a block and buffer-image granularity never matters. Allocations larger
// than half a block, or that the driver asks to have their own memory, get a dedicated vkAllocateMemory.
//
// Pools: a caller can make a pool of fixed-size blocks in one memory type (the staging pool of 128 MiB
// blocks for uploads) and allocate from it; the pool keeps its minimum number of blocks even when empty.
//
// Host-visible blocks are mapped once, for their whole life: an allocation in host-visible memory has a
// persistent pointer (gpu_allocation_mapped). Memory that is not host-coherent needs
// gpu_allocation_flush after host writes and gpu_allocation_invalidate before host reads; offsets of
// allocations in such memory are aligned to the device's non-coherent atom so that flushes never touch a
// neighbour.
//
// Budgets: gpu_budget_get reports per heap what this allocator holds, and the driver's usage and budget
// figures when VK_EXT_memory_budget is enabled on the device (else usage is what this allocator holds
// and the budget 80 % of the heap).
//
// Threads: one mutex guards the allocator's blocks and pools; any thread may allocate and free. An
// allocation must be freed with the allocator it came from, before the allocator is destroyed (destroy
// warns about allocations still alive and frees their memory). Log tag "GpuMemory".
#pragma once

#include "volk.h"

#include <cstddef>
#include <cstdint>

struct gpu_allocator_t;
struct gpu_pool_t;
struct gpu_allocation_t;

// What the memory is for; picks the memory type.
enum gpu_memory_usage_t : uint32_t {
    GPU_MEMORY_DEVICE = 0,        // device-local; the host does not touch it
    GPU_MEMORY_UPLOAD = 1,        // host-visible for sequential writes, preferably system memory (staging)
    GPU_MEMORY_READBACK = 2,      // host-visible, preferably cached, for host reads (screen read-back)
    GPU_MEMORY_DEVICE_UPLOAD = 3, // device-local and host-visible where the GPU has such memory, else host memory
};

enum gpu_alloc_flags_t : uint32_t {
    GPU_ALLOC_DEDICATED = 1, // its own vkAllocateMemory whatever its size
};

struct gpu_allocator_desc_t {
    VkInstance instance;
    VkPhysicalDevice gpu;
    VkDevice device;
    uint8_t memory_budget; // VK_EXT_memory_budget is enabled on the device
};

struct gpu_allocation_info_t {
    VkDeviceMemory memory;
    VkDeviceSize offset;
    VkDeviceSize size;
    uint32_t memory_type;
    void *mapped; // null unless the memory is host-visible
};

struct gpu_heap_budget_t {
    VkDeviceSize heap_size;
    VkDeviceSize block_bytes;      // device memory this allocator holds in the heap (blocks and dedicated)
    VkDeviceSize allocation_bytes; // of that, handed out to live allocations
    VkDeviceSize usage;            // the driver's figure for the whole process, or block_bytes
    VkDeviceSize budget;           // what the process may use, or 80 % of the heap
    uint32_t block_count;          // device memory objects (blocks and dedicated allocations)
    uint32_t allocation_count;     // live allocations
    uint8_t device_local;
};

// Null on failure (logged).
gpu_allocator_t *gpu_allocator_create(const gpu_allocator_desc_t *desc);
// Frees every block; allocations still alive are warned about ("%u GPU allocations still alive") and
// their memory freed with the blocks. Null allowed.
void gpu_allocator_destroy(gpu_allocator_t *allocator);
// Frees the empty blocks that freeing keeps against churn (one per list, beyond a pool's minimum), so that their
// memory goes back to the system once a burst of allocations is over (the end of a world session); returns their
// bytes. Null allowed.
uint64_t gpu_allocator_trim(gpu_allocator_t *allocator);

// The memory type this allocator would use for memory of the given usage among the allowed type bits;
// UINT32_MAX when none fits.
uint32_t gpu_memory_type_find(gpu_allocator_t *allocator, uint32_t type_bits, uint32_t usage);
// The same for a buffer of that description (made and destroyed to read its requirements).
uint32_t gpu_memory_type_find_for_buffer(gpu_allocator_t *allocator, const VkBufferCreateInfo *info, uint32_t usage);

// A pool of blocks of block_size bytes in one memory type, min_blocks of them made at once (and kept).
// Null (logged) when the type is invalid or the first blocks cannot be allocated.
gpu_pool_t *gpu_pool_create(gpu_allocator_t *allocator, uint32_t memory_type, VkDeviceSize block_size,
                            uint32_t min_blocks);
// Frees the pool's blocks; its allocations must already be freed. Null allowed.
void gpu_pool_destroy(gpu_allocator_t *allocator, gpu_pool_t *pool);

// Creates the buffer and binds memory of the usage (from the pool when not null; the pool's memory type
// must suit the buffer). VK_SUCCESS, or the failing result with both outputs null.
VkResult gpu_buffer_create(gpu_allocator_t *allocator, const VkBufferCreateInfo *info, uint32_t usage, uint32_t flags,
                           gpu_pool_t *pool, VkBuffer *buffer, gpu_allocation_t **allocation);
// Destroys the buffer and frees its memory; null handles are ignored.
void gpu_buffer_destroy(gpu_allocator_t *allocator, VkBuffer buffer, gpu_allocation_t *allocation);
// Creates the image and binds memory of the usage. Same results as gpu_buffer_create.
VkResult gpu_image_create(gpu_allocator_t *allocator, const VkImageCreateInfo *info, uint32_t usage, uint32_t flags,
                          VkImage *image, gpu_allocation_t **allocation);
void gpu_image_destroy(gpu_allocator_t *allocator, VkImage image, gpu_allocation_t *allocation);

void gpu_allocation_info_get(const gpu_allocation_t *allocation, gpu_allocation_info_t *out);
// The persistent host pointer of a host-visible allocation, else null.
void *gpu_allocation_mapped(const gpu_allocation_t *allocation);
// Makes host writes visible to the device / device writes visible to the host for a range of the
// allocation (VK_WHOLE_SIZE: to its end); nothing to do for host-coherent memory.
VkResult gpu_allocation_flush(gpu_allocator_t *allocator, const gpu_allocation_t *allocation, VkDeviceSize offset,
                              VkDeviceSize size);
VkResult gpu_allocation_invalidate(gpu_allocator_t *allocator, const gpu_allocation_t *allocation, VkDeviceSize offset,
                                   VkDeviceSize size);

// Fills up to capacity records, one per memory heap; returns the heap count.
uint32_t gpu_budget_get(gpu_allocator_t *allocator, gpu_heap_budget_t *out, uint32_t capacity);
