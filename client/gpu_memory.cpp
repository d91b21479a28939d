/*
 * Hands out Vulkan device memory to buffers and images, cutting most requests from large blocks
 * and giving big or driver-chosen resources memory of their own. A create call makes the Vulkan
 * object, reads its requirements, ranks the memory types for the usage, takes a piece of a block
 * and binds it; a destroy call removes the object first and then returns the piece. Blocks sit in
 * lists by memory type and tiling, or in a caller's pool with a fixed type. The allocator's mutex
 * guards the lists, the per-heap figures and the chain of live allocations; _allocate takes it
 * itself, while _free expects the caller to hold it.
 */
#include "client/gpu_memory.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <new>
#include <vector>

// Vulkan records are written as {VK_STRUCTURE_TYPE_...}: the type set, every other member zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

static const char *const TAG = "GpuMemory";
// Block size for heaps above SMALL_HEAP_LIMIT. Half of it, 128 MiB, is also the largest request on
// such a heap that still shares a block.
static const VkDeviceSize LARGE_HEAP_BLOCK = 256ull << 20;
// A heap of exactly this size still counts as small, so a 1 GiB heap gets 128 MiB blocks rather
// than 256 MiB ones.
static const VkDeviceSize SMALL_HEAP_LIMIT = 1ull << 30;

namespace {

struct _range_t {
    VkDeviceSize offset;
    VkDeviceSize size;
};

// One VkDeviceMemory that is shared by several resources. The free ranges, the pieces handed out
// and nothing else make up its size: alignment padding stays in free_ranges, so a block with no
// pieces is again one range from 0 to size.
struct _block_t {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    uint32_t memory_type = 0;
    uint8_t optimal = 0; // serves optimal images (else buffers and linear images)
    // Start of the whole block's mapping, null when the memory type is not host-visible. Vulkan
    // does not allow a memory object to be mapped twice, so the pieces share this one mapping.
    void *mapped = nullptr;
    // Number of pieces handed out. At zero the block may be destroyed, which is what _free and
    // _list_trim test.
    uint32_t live = 0;
    std::vector<_range_t> free_ranges; // sorted by offset, never adjacent
};

struct _list_t {
    std::vector<_block_t *> blocks;
};

} // namespace

// Blocks of one memory type and one size, set aside for the callers that name the pool. There is
// no fallback to another type or to dedicated memory when a request does not fit.
struct gpu_pool_t {
    uint32_t memory_type;
    VkDeviceSize block_size;
    // Applied to each of the two lists separately, by _free and by _list_trim, and counts all
    // blocks in the list, used or empty.
    uint32_t min_blocks;
    // Indexed by tiling: 0 for buffers and linear images, 1 for optimal images. Keeping the two
    // kinds in different memory objects means that bufferImageGranularity never has to be
    // considered when a piece is placed.
    _list_t lists[2];
};

// Record behind a caller's handle. It is zeroed on creation, so a dedicated allocation has offset
// 0 and null block and pool without setting them.
struct gpu_allocation_t {
    gpu_allocation_t *prev; // the allocator's list of live allocations
    gpu_allocation_t *next;
    _block_t *block; // null for a dedicated allocation
    gpu_pool_t *pool;
    VkDeviceMemory memory;
    VkDeviceSize offset;
    // For block pieces in non-coherent memory this is the size rounded up to the atom, not the
    // size asked for. _block_give needs exactly this value to restore the range.
    VkDeviceSize size;
    uint32_t memory_type;
    // Already moved to the allocation's own first byte, unlike the mapping in the block.
    void *mapped;
};

struct gpu_allocator_t {
    gpu_allocator_desc_t desc;
    // Read once in gpu_allocator_create and not changed afterwards, which is why the type lookups
    // read it without the lock.
    VkPhysicalDeviceMemoryProperties props;
    // At least 1, because the range rounding in _range_sync divides by it.
    VkDeviceSize atom; // nonCoherentAtomSize
    thread_mutex_t mutex;
    _list_t lists[VK_MAX_MEMORY_TYPES][2];
    std::vector<gpu_pool_t *> pools;
    // Bytes obtained from Vulkan per heap, counting dedicated memory as well as blocks. The
    // difference from allocation_bytes is the room that blocks hold but nobody uses.
    VkDeviceSize block_bytes[VK_MAX_MEMORY_HEAPS];
    VkDeviceSize allocation_bytes[VK_MAX_MEMORY_HEAPS];
    uint32_t block_count[VK_MAX_MEMORY_HEAPS];
    uint32_t allocation_count[VK_MAX_MEMORY_HEAPS];
    // Head of a doubly linked chain, newest first, so that _free can unlink a record without a
    // search and gpu_allocator_destroy can find what is left.
    gpu_allocation_t *live; // every allocation handed out and not freed
};

namespace {

// Holds the allocator's mutex for a scope, so that the early returns in the functions below
// release it too.
struct _lock_t {
    explicit _lock_t(gpu_allocator_t *a) : a_(a) { thread_mutex_lock(&a_->mutex); }
    ~_lock_t() { thread_mutex_unlock(&a_->mutex); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
    gpu_allocator_t *a_;
};

} // namespace

// Rounds up by division, so the alignment need not be a power of two; 0 and 1 leave the value as
// it is. For example 100 aligned to 64 gives 163 / 64 * 64 = 128. The sum can wrap for values near
// the top of the range, which _block_take checks for.
static VkDeviceSize _align_up(VkDeviceSize value, VkDeviceSize alignment) {
    return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

static uint32_t _heap_of(const gpu_allocator_t *a, uint32_t type) {
    return a->props.memoryTypes[type].heapIndex;
}

static bool _host_visible(const gpu_allocator_t *a, uint32_t type) {
    return (a->props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
}

// True when CPU writes need a flush and CPU reads an invalidate. Such memory also gets atom-sized
// placement in _list_allocate.
static bool _non_coherent(const gpu_allocator_t *a, uint32_t type) {
    VkMemoryPropertyFlags f = a->props.memoryTypes[type].propertyFlags;
    return (f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) && !(f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

// Cost of a memory type for a usage: UINT32_MAX when a required property is missing, else the number of
// preferences it misses plus the properties it has but should rather not have.
static uint32_t _type_cost(VkMemoryPropertyFlags flags, uint32_t usage) {
    // Types with special rules of use are refused outright: lazily allocated memory suits only
    // transient attachments, protected memory needs protected submissions, and the two AMD kinds
    // need a device feature to be enabled.
    const VkMemoryPropertyFlags exotic = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT | VK_MEMORY_PROPERTY_PROTECTED_BIT |
                                         0x40 /* DEVICE_COHERENT_AMD */ | 0x80 /* DEVICE_UNCACHED_AMD */;
    if (flags & exotic) {
        return UINT32_MAX;
    }
    VkMemoryPropertyFlags required = 0, preferred = 0, avoided = 0;
    switch (usage) {
    // Nothing is required here, so a device without a suitable device-local type still gets some
    // memory. A purely device-local type costs 0, one that is also host-visible and coherent costs
    // 1, and plain host memory costs 2: one missed preference and one avoided property.
    case GPU_MEMORY_DEVICE:
        preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        avoided = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    case GPU_MEMORY_UPLOAD:
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        avoided = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    case GPU_MEMORY_READBACK:
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        avoided = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    // Memory the CPU writes directly and the GPU reads fast. A device-local, visible and coherent
    // type costs 0; visible and coherent host memory costs 1 and is the fallback when the first is
    // missing or full.
    case GPU_MEMORY_DEVICE_UPLOAD:
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        avoided = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    default:
        return UINT32_MAX;
    }
    if ((flags & required) != required) {
        return UINT32_MAX;
    }
    // Each missed preference and each unwanted property weighs the same, one point.
    return static_cast<uint32_t>(__builtin_popcount(preferred & ~flags) + __builtin_popcount(avoided & flags));
}

// Memory types fitting the bits and usage, cheapest first (ties in type order).
static uint32_t _types_ranked(const gpu_allocator_t *a, uint32_t type_bits, uint32_t usage, uint32_t *out) {
    uint32_t n = 0;
    uint32_t costs[VK_MAX_MEMORY_TYPES];
    for (uint32_t i = 0; i < a->props.memoryTypeCount; ++i) {
        if (!(type_bits & (1u << i))) {
            continue;
        }
        uint32_t cost = _type_cost(a->props.memoryTypes[i].propertyFlags, usage);
        if (cost == UINT32_MAX) {
            continue;
        }
        uint32_t at = n;
        // The strict comparison leaves equal costs where they are, so among equals the lower type
        // index stays first.
        while (at > 0 && costs[at - 1] > cost) {
            costs[at] = costs[at - 1];
            out[at] = out[at - 1];
            --at;
        }
        costs[at] = cost;
        out[at] = i;
        ++n;
    }
    return n;
}

// Small heaps get an eighth of their size, so that one block cannot take most of the heap: 256 MiB
// gives 32 MiB blocks. The floor of 1 MiB applies to heaps under 8 MiB.
static VkDeviceSize _default_block_size(const gpu_allocator_t *a, uint32_t type) {
    VkDeviceSize heap = a->props.memoryHeaps[_heap_of(a, type)].size;
    return heap <= SMALL_HEAP_LIMIT ? std::max<VkDeviceSize>(heap / 8, 1ull << 20) : LARGE_HEAP_BLOCK;
}

// vkAllocateMemory with the bookkeeping of the heap figures; maps host-visible memory.
static VkResult _memory_allocate(gpu_allocator_t *a, uint32_t type, VkDeviceSize size,
                                 const VkMemoryDedicatedAllocateInfo *dedicated, VkDeviceMemory *memory,
                                 void **mapped) {
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.pNext = dedicated;
    info.allocationSize = size;
    info.memoryTypeIndex = type;
    VkResult r = vkAllocateMemory(a->desc.device, &info, nullptr, memory);
    if (r != VK_SUCCESS) {
        return r;
    }
    *mapped = nullptr;
    // Host-visible memory is mapped once for its whole life, so callers can keep the pointer and
    // no map calls are needed per resource.
    if (_host_visible(a, type)) {
        r = vkMapMemory(a->desc.device, *memory, 0, VK_WHOLE_SIZE, 0, mapped);
        if (r != VK_SUCCESS) {
            vkFreeMemory(a->desc.device, *memory, nullptr);
            *memory = VK_NULL_HANDLE;
            return r;
        }
    }
    // The figures change only after both the allocation and the mapping have succeeded, so the
    // failure paths above have nothing to take back.
    uint32_t heap = _heap_of(a, type);
    a->block_bytes[heap] += size;
    a->block_count[heap] += 1;
    return VK_SUCCESS;
}

// Type and size must be those given to _memory_allocate: the heap figures are unsigned and would
// wrap if more were subtracted than was added.
static void _memory_free(gpu_allocator_t *a, uint32_t type, VkDeviceSize size, VkDeviceMemory memory, void *mapped) {
    if (mapped) {
        vkUnmapMemory(a->desc.device, memory);
    }
    vkFreeMemory(a->desc.device, memory, nullptr);
    uint32_t heap = _heap_of(a, type);
    a->block_bytes[heap] -= size;
    a->block_count[heap] -= 1;
}

// Makes a block that is one free range and belongs to no list yet; the caller adds it to a list or
// destroys it. Null on any failure, with nothing left allocated.
static _block_t *_block_create(gpu_allocator_t *a, uint32_t type, VkDeviceSize size, bool optimal) {
    auto *block = new (std::nothrow) _block_t();
    if (!block) {
        return nullptr;
    }
    if (_memory_allocate(a, type, size, nullptr, &block->memory, &block->mapped) != VK_SUCCESS) {
        delete block;
        return nullptr;
    }
    block->size = size;
    block->memory_type = type;
    block->optimal = optimal ? 1 : 0;
    block->free_ranges.push_back({0, size});
    return block;
}

// Does not look at live and does not remove the block from its list; both are the caller's
// concern.
static void _block_destroy(gpu_allocator_t *a, _block_t *block) {
    _memory_free(a, block->memory_type, block->size, block->memory, block->mapped);
    delete block;
}

// First fit inside one block; false when nothing fits.
static bool _block_take(_block_t *block, VkDeviceSize size, VkDeviceSize alignment, VkDeviceSize *offset_out) {
    for (size_t i = 0; i < block->free_ranges.size(); ++i) {
        // A copy, since the range is erased from the vector below while its values are still
        // needed.
        _range_t r = block->free_ranges[i];
        VkDeviceSize start = _align_up(r.offset, alignment);
        // The order of the tests keeps the unsigned arithmetic valid: first a wrapped round-up is
        // caught, then padding larger than the range, and only then is the padding subtracted. For
        // a range at 100 of 400 bytes, a request of 200 aligned to 64 starts at 128 and leaves
        // 372, which is enough.
        if (start < r.offset || start - r.offset > r.size || r.size - (start - r.offset) < size) {
            continue;
        }
        VkDeviceSize end = start + size;
        VkDeviceSize range_end = r.offset + r.size;
        // Replace the range with what is left before and after the piece.
        block->free_ranges.erase(block->free_ranges.begin() + static_cast<ptrdiff_t>(i));
        size_t at = i;
        // In the same example the 28 bytes from 100 to 128 go back as a free range and 172 bytes
        // from 328 follow it. Inserting both at the erased position keeps the vector sorted.
        if (start > r.offset) {
            block->free_ranges.insert(block->free_ranges.begin() + static_cast<ptrdiff_t>(at),
                                      {r.offset, start - r.offset});
            ++at;
        }
        if (range_end > end) {
            block->free_ranges.insert(block->free_ranges.begin() + static_cast<ptrdiff_t>(at), {end, range_end - end});
        }
        *offset_out = start;
        block->live += 1;
        return true;
    }
    return false;
}

// Puts a piece back at its sorted place and joins it with its neighbours. Offset and size must be
// those _block_take handed out. With free ranges {100, 28} and {328, 172}, returning {128, 200}
// first gives {128, 372} and then {100, 400}.
static void _block_give(_block_t *block, VkDeviceSize offset, VkDeviceSize size) {
    auto &v = block->free_ranges;
    auto it =
        std::lower_bound(v.begin(), v.end(), offset, [](const _range_t &r, VkDeviceSize o) { return r.offset < o; });
    it = v.insert(it, {offset, size});
    // Merge with the following range, then with the preceding one.
    auto next = it + 1;
    // The following range goes first because erasing it leaves the iterator to the new range
    // valid; erasing the new range first would not.
    if (next != v.end() && it->offset + it->size == next->offset) {
        it->size += next->size;
        v.erase(next);
    }
    if (it != v.begin()) {
        auto prev = it - 1;
        if (prev->offset + prev->size == it->offset) {
            prev->size += it->size;
            v.erase(it);
        }
    }
    block->live -= 1;
}

// Allocates from a list of blocks, adding a block of block_size when none has room.
static gpu_allocation_t *_list_allocate(gpu_allocator_t *a, _list_t *list, gpu_pool_t *pool, uint32_t type,
                                        bool optimal, VkDeviceSize block_size, const VkMemoryRequirements &req) {
    VkDeviceSize alignment = std::max<VkDeviceSize>(req.alignment, 1);
    VkDeviceSize size = req.size;
    // Flushes work on whole atoms, so a piece must start and end on an atom boundary; otherwise
    // invalidating one piece could discard a neighbour's unflushed writes. The larger alignment
    // satisfies both, as Vulkan's alignments are powers of two. With an atom of 64, a request of
    // 100 bytes takes 128.
    if (_non_coherent(a, type)) {
        alignment = std::max(alignment, a->atom);
        size = _align_up(size, a->atom);
    }
    // Even an empty block could not hold it. For a pool this is the end of the request, because
    // pools have no dedicated path.
    if (size > block_size) {
        return nullptr;
    }
    // The record comes before the piece, so running out of host memory here leaves no range to
    // give back.
    auto *allocation = static_cast<gpu_allocation_t *>(mem_calloc_q(1, sizeof(gpu_allocation_t)));
    if (!allocation) {
        return nullptr;
    }
    VkDeviceSize offset = 0;
    _block_t *chosen = nullptr;
    // Blocks are tried in list order and the first with room wins, so older blocks fill up first
    // and later ones have a chance to become empty.
    for (_block_t *block : list->blocks) {
        if (_block_take(block, size, alignment, &offset)) {
            chosen = block;
            break;
        }
    }
    if (!chosen) {
        _block_t *block = _block_create(a, type, block_size, optimal);
        if (!block) {
            mem_free_q(allocation);
            return nullptr;
        }
        // The vector may throw while growing. The block is not in any list at that point, so it
        // has to be destroyed here or its memory would be lost.
        try {
            list->blocks.push_back(block);
        } catch (...) {
            _block_destroy(a, block);
            mem_free_q(allocation);
            return nullptr;
        }
        // Cannot fail, so the result is not checked: a new block is one free range from offset 0,
        // which suits any alignment, and the size was compared with block_size above.
        _block_take(block, size, alignment, &offset);
        chosen = block;
    }
    allocation->block = chosen;
    allocation->pool = pool;
    allocation->memory = chosen->memory;
    allocation->offset = offset;
    allocation->size = size;
    allocation->memory_type = type;
    allocation->mapped = chosen->mapped ? static_cast<char *>(chosen->mapped) + offset : nullptr;
    return allocation;
}

// Gives a resource a VkDeviceMemory of its own. The size is not rounded to the atom as it is for
// block pieces, which _range_sync has to allow for.
static gpu_allocation_t *_dedicated_allocate(gpu_allocator_t *a, uint32_t type, const VkMemoryRequirements &req,
                                             VkBuffer buffer, VkImage image, bool driver_dedicated) {
    auto *allocation = static_cast<gpu_allocation_t *>(mem_calloc_q(1, sizeof(gpu_allocation_t)));
    if (!allocation) {
        return nullptr;
    }
    VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    dedicated.buffer = buffer;
    dedicated.image = image;
    // The link to the buffer or image is passed on only when the driver asked for it. An
    // allocation made dedicated by the caller's flag or by its size is ordinary memory that
    // happens to have one user.
    if (_memory_allocate(a, type, req.size, driver_dedicated ? &dedicated : nullptr, &allocation->memory,
                         &allocation->mapped) != VK_SUCCESS) {
        mem_free_q(allocation);
        return nullptr;
    }
    allocation->memory_type = type;
    allocation->size = req.size;
    return allocation;
}

// Chooses the memory type and the place for a resource's requirements.
static gpu_allocation_t *_allocate(gpu_allocator_t *a, const VkMemoryRequirements &req, bool driver_dedicated,
                                   uint32_t usage, uint32_t flags, gpu_pool_t *pool, bool optimal, VkBuffer buffer,
                                   VkImage image) {
    _lock_t lock(a);
    gpu_allocation_t *allocation = nullptr;
    if (pool) {
        // Bit n of memoryTypeBits says that type n is allowed. A pool has a single type, so a
        // mismatch ends the request; usage and flags play no part for pools.
        if (!(req.memoryTypeBits & (1u << pool->memory_type))) {
            logger_log(LOG_ERROR, TAG, "The pool's memory type %u does not suit the resource (types 0x%x)",
                       pool->memory_type, req.memoryTypeBits);
            return nullptr;
        }
        allocation =
            _list_allocate(a, &pool->lists[optimal ? 1 : 0], pool, pool->memory_type, optimal, pool->block_size, req);
    } else {
        uint32_t types[VK_MAX_MEMORY_TYPES];
        uint32_t n = _types_ranked(a, req.memoryTypeBits, usage, types);
        // Goes through the types from cheapest to dearest until one yields memory, so a full heap
        // leads to the next best type instead of a failure.
        for (uint32_t i = 0; i < n && !allocation; ++i) {
            uint32_t type = types[i];
            VkDeviceSize block_size = _default_block_size(a, type);
            // Requests above half a block get their own memory, since they would leave a remainder
            // that is hard to fill. With 256 MiB blocks, 128 MiB still shares and anything larger
            // does not. The limit is worked out per type, so it can change as the loop moves to
            // another heap.
            bool dedicated = driver_dedicated || (flags & GPU_ALLOC_DEDICATED) || req.size > block_size / 2;
            allocation = dedicated ? _dedicated_allocate(a, type, req, buffer, image, driver_dedicated)
                                   : _list_allocate(a, &a->lists[type][optimal ? 1 : 0], nullptr, type, optimal,
                                                    block_size, req);
        }
    }
    if (allocation) {
        uint32_t heap = _heap_of(a, allocation->memory_type);
        a->allocation_bytes[heap] += allocation->size;
        a->allocation_count[heap] += 1;
        // Links the record at the head of the chain; its prev is already null from the zeroed
        // allocation, which is how _free recognises the head.
        allocation->next = a->live;
        if (a->live) {
            a->live->prev = allocation;
        }
        a->live = allocation;
    }
    return allocation;
}

// Returns the allocation's memory; frees empty blocks beyond the first of a list (or the pool's minimum).
static void _free(gpu_allocator_t *a, gpu_allocation_t *allocation) {
    if (allocation->prev) {
        allocation->prev->next = allocation->next;
    } else {
        a->live = allocation->next;
    }
    if (allocation->next) {
        allocation->next->prev = allocation->prev;
    }
    uint32_t heap = _heap_of(a, allocation->memory_type);
    a->allocation_bytes[heap] -= allocation->size;
    a->allocation_count[heap] -= 1;
    _block_t *block = allocation->block;
    if (!block) {
        _memory_free(a, allocation->memory_type, allocation->size, allocation->memory, allocation->mapped);
        mem_free_q(allocation);
        return;
    }
    _block_give(block, allocation->offset, allocation->size);
    if (block->live == 0) {
        // Keep one empty block per list against churn (a pool also keeps its minimum), free the others.
        _list_t *list =
            allocation->pool ? &allocation->pool->lists[block->optimal] : &a->lists[block->memory_type][block->optimal];
        size_t keep = allocation->pool ? std::max<size_t>(allocation->pool->min_blocks, 1) : 1;
        // The block just emptied is counted too, so a count above 1 means another empty block
        // stays behind. A pool with min_blocks 3 and four blocks, two of them empty, drops this
        // one; with three blocks it keeps all.
        size_t empty = 0;
        for (_block_t *b : list->blocks) {
            empty += b->live == 0 ? 1 : 0;
        }
        if (empty > 1 && list->blocks.size() > keep) {
            list->blocks.erase(std::find(list->blocks.begin(), list->blocks.end(), block));
            _block_destroy(a, block);
        }
    }
    mem_free_q(allocation);
}

gpu_allocator_t *gpu_allocator_create(const gpu_allocator_desc_t *desc) {
    if (!desc || !desc->gpu || !desc->device) {
        logger_log(LOG_ERROR, TAG, "Cannot create the GPU allocator without a device");
        return nullptr;
    }
    // The parentheses zero the whole structure, so the heap figures start at 0 and the chain of
    // live allocations starts empty.
    auto *a = new (std::nothrow) gpu_allocator_t();
    if (!a) {
        logger_log(LOG_ERROR, TAG, "Failed to allocate the GPU allocator");
        return nullptr;
    }
    if (!thread_mutex_init(&a->mutex)) {
        delete a;
        return nullptr;
    }
    a->desc = *desc;
    vkGetPhysicalDeviceMemoryProperties(desc->gpu, &a->props);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(desc->gpu, &props);
    a->atom = std::max<VkDeviceSize>(props.limits.nonCoherentAtomSize, 1);
    return a;
}

// Frees the empty blocks of a list beyond keep blocks in all; returns their bytes.
static uint64_t _list_trim(gpu_allocator_t *a, _list_t *list, size_t keep) {
    uint64_t freed = 0;
    // Runs from the back so that an erase does not shift the entries still to be visited. The
    // limit counts used blocks as well: of five blocks with three empty and keep 4, only one is
    // freed.
    for (size_t i = list->blocks.size(); i-- > 0 && list->blocks.size() > keep;) {
        _block_t *block = list->blocks[i];
        if (block->live == 0) {
            freed += block->size;
            list->blocks.erase(list->blocks.begin() + static_cast<std::ptrdiff_t>(i));
            _block_destroy(a, block);
        }
    }
    return freed;
}

// Goes further than _free, which leaves an empty block per list: the shared lists lose all their
// empty blocks, and pools shrink to min_blocks per list. Returns the bytes released, 0 for a null
// allocator.
uint64_t gpu_allocator_trim(gpu_allocator_t *a) {
    if (!a) {
        return 0;
    }
    _lock_t lock(a);
    uint64_t freed = 0;
    for (auto &type_lists : a->lists) {
        for (_list_t &list : type_lists) {
            freed += _list_trim(a, &list, 0);
        }
    }
    for (gpu_pool_t *pool : a->pools) {
        for (_list_t &list : pool->lists) {
            freed += _list_trim(a, &list, pool->min_blocks);
        }
    }
    return freed;
}

// Takes no lock, so no other thread may still be using the allocator. Handles that were not freed
// become invalid here, and the pools are deleted as well.
void gpu_allocator_destroy(gpu_allocator_t *a) {
    if (!a) {
        return;
    }
    uint32_t alive = 0;
    for (uint32_t h = 0; h < VK_MAX_MEMORY_HEAPS; ++h) {
        alive += a->allocation_count[h];
    }
    if (alive) {
        logger_log(LOG_WARN, TAG, "%u GPU allocations still alive", alive);
    }
    // Their records go with the allocator; dedicated memory is freed here, block memory with the blocks.
    while (a->live) {
        gpu_allocation_t *m = a->live;
        a->live = m->next;
        // Only dedicated memory is released in this loop. Releasing block memory per piece would
        // free the same VkDeviceMemory several times; the block loops below do that once.
        if (!m->block) {
            _memory_free(a, m->memory_type, m->size, m->memory, m->mapped);
        }
        mem_free_q(m);
    }
    for (gpu_pool_t *pool : a->pools) {
        for (_list_t &list : pool->lists) {
            for (_block_t *b : list.blocks) {
                _block_destroy(a, b);
            }
        }
        delete pool;
    }
    for (auto &per_type : a->lists) {
        for (_list_t &list : per_type) {
            for (_block_t *b : list.blocks) {
                _block_destroy(a, b);
            }
        }
    }
    thread_mutex_destroy(&a->mutex);
    delete a;
}

// Gives the cheapest type, or UINT32_MAX when none fits or the allocator is null. Having a type
// does not mean that its heap has room.
uint32_t gpu_memory_type_find(gpu_allocator_t *a, uint32_t type_bits, uint32_t usage) {
    if (!a) {
        return UINT32_MAX;
    }
    uint32_t types[VK_MAX_MEMORY_TYPES];
    return _types_ranked(a, type_bits, usage, types) > 0 ? types[0] : UINT32_MAX;
}

// Creates a buffer just to learn which types the driver allows for this description, and destroys
// it without binding memory. The result can serve as the memory type of gpu_pool_create.
uint32_t gpu_memory_type_find_for_buffer(gpu_allocator_t *a, const VkBufferCreateInfo *info, uint32_t usage) {
    if (!a || !info) {
        return UINT32_MAX;
    }
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vkCreateBuffer(a->desc.device, info, nullptr, &buffer) != VK_SUCCESS) {
        return UINT32_MAX;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(a->desc.device, buffer, &req);
    vkDestroyBuffer(a->desc.device, buffer, nullptr);
    return gpu_memory_type_find(a, req.memoryTypeBits, usage);
}

// Allocates min_blocks blocks up front, or fails as a whole. With min_blocks 0 the pool starts
// empty and its first block comes with the first request.
gpu_pool_t *gpu_pool_create(gpu_allocator_t *a, uint32_t memory_type, VkDeviceSize block_size, uint32_t min_blocks) {
    if (!a || memory_type >= a->props.memoryTypeCount || block_size == 0) {
        logger_log(LOG_ERROR, TAG, "Invalid GPU memory pool (type %u, block %llu bytes)", memory_type,
                   static_cast<unsigned long long>(block_size));
        return nullptr;
    }
    auto *pool = new (std::nothrow) gpu_pool_t();
    if (!pool) {
        return nullptr;
    }
    pool->memory_type = memory_type;
    pool->block_size = block_size;
    pool->min_blocks = min_blocks;
    _lock_t lock(a);
    for (uint32_t i = 0; i < min_blocks; ++i) {
        // The blocks go to list 0, for buffers and linear images, which is the list that
        // gpu_buffer_create draws from.
        _block_t *block = _block_create(a, memory_type, block_size, false);
        if (!block) {
            logger_log(LOG_ERROR, TAG, "Failed to allocate a %llu MiB block for a GPU memory pool",
                       static_cast<unsigned long long>(block_size >> 20));
            // The pool is not yet known to the allocator, so the blocks made so far must be
            // released here.
            for (_block_t *b : pool->lists[0].blocks) {
                _block_destroy(a, b);
            }
            delete pool;
            return nullptr;
        }
        pool->lists[0].blocks.push_back(block);
    }
    a->pools.push_back(pool);
    return pool;
}

// The pool's allocations should be freed beforehand, since their records point to the pool and to
// its blocks, which are released here even if still in use. A pool that is not in the allocator's
// list is left alone.
void gpu_pool_destroy(gpu_allocator_t *a, gpu_pool_t *pool) {
    if (!a || !pool) {
        return;
    }
    _lock_t lock(a);
    auto it = std::find(a->pools.begin(), a->pools.end(), pool);
    if (it == a->pools.end()) {
        return;
    }
    a->pools.erase(it);
    for (_list_t &list : pool->lists) {
        for (_block_t *b : list.blocks) {
            if (b->live) {
                logger_log(LOG_WARN, TAG, "GPU memory pool destroyed with %u allocations alive", b->live);
            }
            _block_destroy(a, b);
        }
    }
    delete pool;
}

// Reads a resource's requirements and whether the driver wants it in memory of its own.
static void _buffer_requirements(VkDevice device, VkBuffer buffer, VkMemoryRequirements *req, bool *dedicated) {
    VkBufferMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2};
    info.buffer = buffer;
    VkMemoryDedicatedRequirements ded{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
    VkMemoryRequirements2 out{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    out.pNext = &ded;
    vkGetBufferMemoryRequirements2(device, &info, &out);
    *req = out.memoryRequirements;
    *dedicated = ded.requiresDedicatedAllocation || ded.prefersDedicatedAllocation;
}

static void _image_requirements(VkDevice device, VkImage image, VkMemoryRequirements *req, bool *dedicated) {
    VkImageMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
    info.image = image;
    VkMemoryDedicatedRequirements ded{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
    VkMemoryRequirements2 out{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    out.pNext = &ded;
    vkGetImageMemoryRequirements2(device, &info, &out);
    *req = out.memoryRequirements;
    *dedicated = ded.requiresDedicatedAllocation || ded.prefersDedicatedAllocation;
}

// Both results are set to null before anything can fail, so after an error the caller holds
// nothing to destroy. The two output pointers themselves must be valid.
VkResult gpu_buffer_create(gpu_allocator_t *a, const VkBufferCreateInfo *info, uint32_t usage, uint32_t flags,
                           gpu_pool_t *pool, VkBuffer *buffer, gpu_allocation_t **allocation) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    if (!a || !info) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkBuffer b = VK_NULL_HANDLE;
    VkResult r = vkCreateBuffer(a->desc.device, info, nullptr, &b);
    if (r != VK_SUCCESS) {
        return r;
    }
    VkMemoryRequirements req;
    bool dedicated = false;
    _buffer_requirements(a->desc.device, b, &req, &dedicated);
    // A pool overrides the driver's wish for dedicated memory. Any failure here, including an
    // unsuitable pool type, is reported as out of device memory.
    gpu_allocation_t *m = _allocate(a, req, dedicated && !pool, usage, flags, pool, false, b, VK_NULL_HANDLE);
    if (!m) {
        vkDestroyBuffer(a->desc.device, b, nullptr);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    r = vkBindBufferMemory(a->desc.device, b, m->memory, m->offset);
    if (r != VK_SUCCESS) {
        vkDestroyBuffer(a->desc.device, b, nullptr);
        // _allocate has released the lock by now, so it is taken again for _free. The buffer goes
        // first, before its memory can be reused.
        _lock_t lock(a);
        _free(a, m);
        return r;
    }
    *buffer = b;
    *allocation = m;
    return VK_SUCCESS;
}

// The buffer is destroyed before its memory is returned, as another thread may get the same range
// as soon as the lock is released. The GPU must have finished with the buffer. Either handle may
// be null.
void gpu_buffer_destroy(gpu_allocator_t *a, VkBuffer buffer, gpu_allocation_t *allocation) {
    if (!a) {
        return;
    }
    if (buffer) {
        vkDestroyBuffer(a->desc.device, buffer, nullptr);
    }
    if (allocation) {
        _lock_t lock(a);
        _free(a, allocation);
    }
}

// Follows the same steps as gpu_buffer_create, but without a pool, so the driver's wish for
// dedicated memory is passed on as it is.
VkResult gpu_image_create(gpu_allocator_t *a, const VkImageCreateInfo *info, uint32_t usage, uint32_t flags,
                          VkImage *image, gpu_allocation_t **allocation) {
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    if (!a || !info) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkImage img = VK_NULL_HANDLE;
    VkResult r = vkCreateImage(a->desc.device, info, nullptr, &img);
    if (r != VK_SUCCESS) {
        return r;
    }
    VkMemoryRequirements req;
    bool dedicated = false;
    _image_requirements(a->desc.device, img, &req, &dedicated);
    // Decides which of a type's two lists serves the image. Any other tiling shares blocks with
    // buffers.
    bool optimal = info->tiling == VK_IMAGE_TILING_OPTIMAL;
    gpu_allocation_t *m = _allocate(a, req, dedicated, usage, flags, nullptr, optimal, VK_NULL_HANDLE, img);
    if (!m) {
        vkDestroyImage(a->desc.device, img, nullptr);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    r = vkBindImageMemory(a->desc.device, img, m->memory, m->offset);
    if (r != VK_SUCCESS) {
        vkDestroyImage(a->desc.device, img, nullptr);
        _lock_t lock(a);
        _free(a, m);
        return r;
    }
    *image = img;
    *allocation = m;
    return VK_SUCCESS;
}

void gpu_image_destroy(gpu_allocator_t *a, VkImage image, gpu_allocation_t *allocation) {
    if (!a) {
        return;
    }
    if (image) {
        vkDestroyImage(a->desc.device, image, nullptr);
    }
    if (allocation) {
        _lock_t lock(a);
        _free(a, allocation);
    }
}

// Fills out with zeros for a null allocation. The size may be larger than the one requested, and
// offset counts from the start of memory, while mapped already includes it.
void gpu_allocation_info_get(const gpu_allocation_t *allocation, gpu_allocation_info_t *out) {
    if (!out) {
        return;
    }
    if (!allocation) {
        *out = {};
        return;
    }
    out->memory = allocation->memory;
    out->offset = allocation->offset;
    out->size = allocation->size;
    out->memory_type = allocation->memory_type;
    out->mapped = allocation->mapped;
}

void *gpu_allocation_mapped(const gpu_allocation_t *allocation) {
    return allocation ? allocation->mapped : nullptr;
}

// Shared by flush and invalidate. Coherent or unmapped memory, a null argument and an offset at or
// past the end all count as success with nothing to do. No lock is needed, as it reads only fields
// that stay fixed while the allocation lives.
static VkResult _range_sync(gpu_allocator_t *a, const gpu_allocation_t *m, VkDeviceSize offset, VkDeviceSize size,
                            bool flush) {
    if (!a || !m || !_non_coherent(a, m->memory_type)) {
        return VK_SUCCESS;
    }
    if (offset >= m->size) {
        return VK_SUCCESS;
    }
    // Comparing with what is left after offset, rather than adding first, keeps a huge size from
    // wrapping. Ranges that run too far are cut at the allocation's end.
    VkDeviceSize end = size == VK_WHOLE_SIZE || size > m->size - offset ? m->size : offset + size;
    // The allocation's offset and size are multiples of the atom, so the widened range stays inside it.
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = m->memory;
    // Widens the range to whole atoms. With an atom of 64 and an allocation at 128 of 256 bytes,
    // syncing 10 bytes at offset 70 starts at 128 + 64 = 192 and ends at 208 rounded up to 256, so
    // 64 bytes are synced.
    range.offset = m->offset + offset / a->atom * a->atom;
    range.size = std::min(_align_up(m->offset + end, a->atom), m->offset + m->size) - range.offset;
    // Vulkan accepts a size that is not a multiple of the atom only if the range reaches the end
    // of the memory. A dedicated allocation of 1000 bytes synced from 960 would give 40, so
    // VK_WHOLE_SIZE is used instead.
    if (!m->block && range.offset + range.size == m->size) {
        range.size = VK_WHOLE_SIZE; // a dedicated allocation may not be a multiple of the atom
    }
    return flush ? vkFlushMappedMemoryRanges(a->desc.device, 1, &range)
                 : vkInvalidateMappedMemoryRanges(a->desc.device, 1, &range);
}

// Call after the CPU has written and before the GPU reads. Offset counts from the allocation's
// start, and VK_WHOLE_SIZE means up to its end.
VkResult gpu_allocation_flush(gpu_allocator_t *a, const gpu_allocation_t *m, VkDeviceSize offset, VkDeviceSize size) {
    return _range_sync(a, m, offset, size, true);
}

// Call once the GPU's writes are complete and before the CPU reads them through the mapping.
VkResult gpu_allocation_invalidate(gpu_allocator_t *a, const gpu_allocation_t *m, VkDeviceSize offset,
                                   VkDeviceSize size) {
    return _range_sync(a, m, offset, size, false);
}

// Returns the number of heaps, not the number of entries written, so a call with a null out or a
// capacity of 0 tells the caller how much room is needed.
uint32_t gpu_budget_get(gpu_allocator_t *a, gpu_heap_budget_t *out, uint32_t capacity) {
    if (!a) {
        return 0;
    }
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    bool have_budget = false;
    // The function is tested as well as the setting because it may be a pointer that was not
    // loaded. The query touches no shared state, so it runs before the lock is taken.
    if (a->desc.memory_budget && vkGetPhysicalDeviceMemoryProperties2) {
        VkPhysicalDeviceMemoryProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
        props.pNext = &budget;
        vkGetPhysicalDeviceMemoryProperties2(a->desc.gpu, &props);
        have_budget = true;
    }
    _lock_t lock(a);
    uint32_t n = a->props.memoryHeapCount;
    for (uint32_t h = 0; h < n && h < capacity && out; ++h) {
        gpu_heap_budget_t &o = out[h];
        o.heap_size = a->props.memoryHeaps[h].size;
        o.block_bytes = a->block_bytes[h];
        o.allocation_bytes = a->allocation_bytes[h];
        o.block_count = a->block_count[h];
        o.allocation_count = a->allocation_count[h];
        o.device_local = (a->props.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) ? 1 : 0;
        // A budget of 0 is treated as no answer from the driver, heap by heap.
        if (have_budget && budget.heapBudget[h] > 0) {
            o.usage = budget.heapUsage[h];
            o.budget = budget.heapBudget[h];
        } else {
            // Without driver figures, usage is what this allocator itself has taken, and the
            // budget is assumed to be 80 percent of the heap. Dividing before multiplying keeps
            // the product from overflowing at the cost of a few bytes.
            o.usage = o.block_bytes;
            o.budget = o.heap_size / 10 * 8;
        }
    }
    return n;
}
