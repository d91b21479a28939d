/*
 * Passes allocation requests to the C heap, logging a null result in the plain forms and returning
 * it silently in the quiet ones, and measures the process through Linux procfs. mem_usage_mb_get
 * relies on mem_process_stats_get, which in turn relies on _read_proc_status to parse the kernel's
 * text. No counters are kept between calls, so the allocation statistics come out as zeros.
 */
#include "engine/platform/mem.h"

#include "engine/logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const _TAG = "Core";

// Reads "VmRSS" and "VmHWM" (kB) from the kernel's status file of this process.
bool _read_proc_status(uint64_t *rss, uint64_t *rss_peak) {
    // The "e" flag sets close-on-exec, so a program started by another thread meanwhile does not
    // inherit the descriptor.
    FILE *file = fopen("/proc/self/status", "re");
    if (!file) {
        return false;
    }
    bool have_rss = false;
    bool have_peak = false;
    char line[256];
    while (fgets(line, sizeof(line), file)) {
        unsigned long long kb = 0;
        // A space in the format matches any run of blanks, so the kernel's padding does not
        // matter. "VmRSS: 5120 kB" gives 5120 * 1024 = 5,242,880 bytes.
        if (!have_rss && sscanf(line, "VmRSS: %llu kB", &kb) == 1) {
            *rss = static_cast<uint64_t>(kb) * 1024u;
            have_rss = true;
        } else if (!have_peak && sscanf(line, "VmHWM: %llu kB", &kb) == 1) {
            *rss_peak = static_cast<uint64_t>(kb) * 1024u;
            have_peak = true;
        }
        if (have_rss && have_peak) {
            break;
        }
    }
    fclose(file);
    return have_rss && have_peak;
}

} // namespace

void *mem_alloc(size_t size) {
    void *block = malloc(size);
    if (!block) {
        logger_log(LOG_ERROR, _TAG, "Memory allocation failed for size %zu", size);
    }
    return block;
}

void *mem_calloc(size_t count, size_t size) {
    void *block = calloc(count, size);
    if (!block) {
        size_t total = 0;
        // calloc itself refuses a product that overflows; it is computed again here only for the
        // message, where a wrapped value would show a misleadingly small size.
        if (__builtin_mul_overflow(count, size, &total)) {
            total = SIZE_MAX;
        }
        logger_log(LOG_ERROR, _TAG, "Memory allocation failed for size %zu", total);
    }
    return block;
}

void *mem_realloc(void *block, size_t size) {
    void *moved = realloc(block, size);
    if (!moved) {
        logger_log(LOG_ERROR, _TAG, "Memory reallocation failed for new size %zu", size);
    }
    return moved;
}

void mem_free(void *block) {
    free(block);
}

void *mem_alloc_q(size_t size) {
    return malloc(size);
}

void *mem_calloc_q(size_t count, size_t size) {
    return calloc(count, size);
}

void *mem_realloc_q(void *block, size_t size) {
    return realloc(block, size);
}

void mem_free_q(void *block) {
    free(block);
}

void mem_copy(void *dst, const void *src, size_t length) {
    if (!dst || !src || length == 0) {
        return;
    }
    memcpy(dst, src, length);
}

void mem_move(void *dst, const void *src, size_t length) {
    if (!dst || !src || length == 0) {
        return;
    }
    memmove(dst, src, length);
}

void mem_stats_get(mem_stats_t *out) {
    if (out) {
        *out = mem_stats_t{};
    }
}

bool mem_process_stats_get(mem_process_stats_t *out) {
    if (!out) {
        return false;
    }
    *out = mem_process_stats_t{};
    // Read into locals first: when only one of the two figures is found, the record still stays
    // all zero.
    uint64_t rss = 0;
    uint64_t peak = 0;
    if (!_read_proc_status(&rss, &peak)) {
        return false;
    }
    out->rss = rss;
    out->rss_peak = peak;
    return true;
}

double mem_usage_mb_get() {
    mem_process_stats_t stats;
    if (!mem_process_stats_get(&stats)) {
        return 0.0;
    }
    // 52,428,800 bytes give 50.0.
    return static_cast<double>(stats.rss) / 1024.0 / 1024.0;
}

bool mem_heap_trim() {
    return false;
}

void mem_leaks_dump() {}
