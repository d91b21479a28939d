#include "engine/platform/time.h"

#include "engine/platform/mem.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// True when text matches pattern, where '9' stands for any digit and every other character for itself.
bool _matches_digits(const char *text, const char *pattern) {
    if (strlen(text) != strlen(pattern)) {
        return false;
    }
    for (size_t i = 0; pattern[i]; ++i) {
        if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(Time, MonotonicClocksAgreeAndNeverGoBack) {
    uint64_t ms_before = time_monotonic_ms_get();
    uint64_t us = time_monotonic_us_get();
    uint64_t ms_after = time_monotonic_ms_get();
    EXPECT_LE(ms_before, us / 1000);
    EXPECT_LE(us / 1000, ms_after);

    uint64_t previous = time_monotonic_us_get();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = time_monotonic_us_get();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(Time, UnixMillisecondsFollowTheWallClock) {
    // time() reads a coarse clock that may lag the precise one by a tick, so bound by the precise clock.
    auto realtime_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    };
    uint64_t before = realtime_ms();
    uint64_t ms = time_unix_ms_get();
    uint64_t after = realtime_ms();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
}

TEST(Time, TimestampForms) {
    struct case_t {
        bool date;
        bool time;
        const char *pattern;
    };
    const case_t cases[] = {
        {true, true, "9999-99-99 99:99:99"},
        {true, false, "9999-99-99"},
        {false, true, "99:99:99"},
        {false, false, ""},
    };
    for (const case_t &c : cases) {
        char *stamp = time_timestamp_create(c.date, c.time);
        ASSERT_NE(stamp, nullptr);
        EXPECT_TRUE(_matches_digits(stamp, c.pattern)) << stamp << " for " << c.pattern;
        mem_free(stamp);
    }

    // The date is today's local date.
    char *stamp = time_timestamp_create(true, false);
    ASSERT_NE(stamp, nullptr);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char expected[16];
    strftime(expected, sizeof(expected), "%Y-%m-%d", &local);
    EXPECT_STREQ(stamp, expected); // may differ only across midnight
    mem_free(stamp);
}
