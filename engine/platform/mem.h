// Heap allocation, memory copies and memory statistics.
//
// The plain forms (mem_alloc, mem_calloc, mem_realloc) log an error under the tag "Core" when the
// allocation fails; the quiet `_q` forms never log and are the ones handed to libraries, to the
// logger itself and to plug-ins. Both forms use the standard heap, so a block from either may be
// freed with either free function. Every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Memory figures of the whole process, in bytes. Only rss and rss_peak are measured; the heap
// figures are not available and stay 0.
struct mem_process_stats_t {
    uint64_t rss;         // current resident set
    uint64_t rss_peak;    // highest resident set so far
    uint64_t heap_total;  // 0
    uint64_t heap_in_use; // 0
    uint64_t heap_free;   // 0
    uint64_t heap_mmap;   // 0
};
static_assert(sizeof(mem_process_stats_t) == 48);
static_assert(offsetof(mem_process_stats_t, rss) == 0);
static_assert(offsetof(mem_process_stats_t, rss_peak) == 8);
static_assert(offsetof(mem_process_stats_t, heap_total) == 16);
static_assert(offsetof(mem_process_stats_t, heap_in_use) == 24);
static_assert(offsetof(mem_process_stats_t, heap_free) == 32);
static_assert(offsetof(mem_process_stats_t, heap_mmap) == 40);

// Counters of the engine's own allocation tracking. The engine does not track its allocations, so
// every field is 0.
struct mem_stats_t {
    uint64_t tracked_bytes;
    uint64_t tracked_peak_bytes;
    uint64_t allocation_count;
    uint64_t free_count;
    uint64_t live_allocation_count;
};
static_assert(sizeof(mem_stats_t) == 40);
static_assert(offsetof(mem_stats_t, tracked_bytes) == 0);
static_assert(offsetof(mem_stats_t, tracked_peak_bytes) == 8);
static_assert(offsetof(mem_stats_t, allocation_count) == 16);
static_assert(offsetof(mem_stats_t, free_count) == 24);
static_assert(offsetof(mem_stats_t, live_allocation_count) == 32);

// Allocates size bytes; null after logging "Memory allocation failed for size %zu".
void *mem_alloc(size_t size);
// Allocates count × size zeroed bytes; null after logging "Memory allocation failed for size %zu"
// with the product (or SIZE_MAX when the product does not fit in a size_t).
void *mem_calloc(size_t count, size_t size);
// Resizes a block (null allocates), keeping its contents; null after logging
// "Memory reallocation failed for new size %zu", the old block then staying valid and unchanged.
void *mem_realloc(void *block, size_t size);
// Frees a block; null is ignored.
void mem_free(void *block);

// The same as above without any message on failure.
void *mem_alloc_q(size_t size);
void *mem_calloc_q(size_t count, size_t size);
void *mem_realloc_q(void *block, size_t size);
void mem_free_q(void *block);

// Copies length bytes between non-overlapping ranges; nothing happens for a null pointer or length 0.
void mem_copy(void *dst, const void *src, size_t length);
// Copies length bytes between ranges that may overlap; nothing happens for a null pointer or length 0.
void mem_move(void *dst, const void *src, size_t length);

// Fills the record with the engine's allocation counters: all 0, as allocations are not tracked.
// A null record is ignored.
void mem_stats_get(mem_stats_t *out);
// Fills the record with the resident set and its peak (from /proc/self/status), the heap figures 0.
// True when the figures were read; false, with every field 0, when they cannot be read. A null
// record gives false.
bool mem_process_stats_get(mem_process_stats_t *out);
// The resident set in MiB; 0 when it cannot be read.
double mem_usage_mb_get();
// Returning free heap memory to the system is not supported: always false.
bool mem_heap_trim();
// Leak report hook called last before a program exits; allocations are not tracked, so it does nothing.
void mem_leaks_dump();
