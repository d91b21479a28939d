#include "engine/platform/time.h"

#include "engine/platform/mem.h"

#include <cstring>
#include <ctime>

namespace {

// Size of the stamp buffer: the longest form has 19 characters.
constexpr size_t _STAMP_SIZE = 20;

} // namespace

uint64_t time_monotonic_us_get() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds and the remainder are scaled separately so that no product can overflow.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t time_monotonic_ms_get() {
    return time_monotonic_us_get() / 1000u;
}

uint64_t time_unix_ms_get() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

char *time_timestamp_create(bool with_date, bool with_time) {
    time_t now = time(nullptr);
    tm local{};
    if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) {
        return nullptr;
    }
    char *stamp = static_cast<char *>(mem_alloc(_STAMP_SIZE));
    if (!stamp) {
        return nullptr;
    }
    const char *format = with_date ? (with_time ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d") : (with_time ? "%H:%M:%S" : "");
    stamp[0] = '\0';
    if (format[0] != '\0' && strftime(stamp, _STAMP_SIZE, format, &local) == 0) {
        // Only a year beyond four digits can overflow the buffer.
        mem_free(stamp);
        return nullptr;
    }
    return stamp;
}
