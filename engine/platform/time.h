// Clocks and local-time stamps. Safe to call from any thread.
#pragma once

#include <cstdint>

// Microseconds of the monotonic clock (arbitrary origin, never goes back).
uint64_t time_monotonic_us_get();
// Milliseconds of the monotonic clock: time_monotonic_us_get() / 1000.
uint64_t time_monotonic_ms_get();
// Wall-clock milliseconds since 1970-01-01 00:00:00 UTC.
uint64_t time_unix_ms_get();
// A new heap text (free with mem_free) of the local time: "%Y-%m-%d %H:%M:%S" with both parts,
// "%Y-%m-%d" with the date only, "%H:%M:%S" with the time only, the empty text with neither.
// Null when the local time or the memory is not available.
char *time_timestamp_create(bool with_date, bool with_time);
