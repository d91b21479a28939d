// A disk that fills and empties under the record logs of the process, and the clock that spaces the retries of a
// log that a failed write made read-only, both moved by the test for the guard's lifetime. While full, every record
// write and every write of a compaction's copy fails, as a disk without room makes them fail.
#pragma once

#include "engine/reclog.h"

#include <atomic>
#include <cstdint>

class FullDisk {
public:
    FullDisk() {
        reclog_test_fault_set(_fault, this);
        reclog_test_clock_set(_clock, this);
    }
    ~FullDisk() {
        reclog_test_fault_set(nullptr, nullptr);
        reclog_test_clock_set(nullptr, nullptr);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    // Moves the clock on to the next retry of a log that turned read-only (or whose retry failed) now.
    void retry_time() { now += RECLOG_RETRY_MS; }

    std::atomic<bool> full{false};
    std::atomic<uint64_t> now{1000000};

private:
    static bool _fault(uint32_t step, uint64_t, void *user) {
        return static_cast<FullDisk *>(user)->full.load() &&
               (step == RECLOG_TEST_RECORD_WRITE || step == RECLOG_TEST_TEMP_WRITE);
    }
    static uint64_t _clock(void *user) { return static_cast<FullDisk *>(user)->now.load(); }
};
