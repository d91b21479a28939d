// Holds every worker of a thread pool until released, so that a test gives the turns itself: work submitted
// meanwhile queues up behind the gate.
#pragma once

#include "engine/platform/thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

struct PoolGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    uint32_t waiting = 0;

    static void job(void *user) {
        PoolGate *gate = static_cast<PoolGate *>(user);
        std::unique_lock<std::mutex> lock(gate->mutex);
        ++gate->waiting;
        gate->cv.notify_all();
        gate->cv.wait(lock, [gate] { return gate->open; });
    }
    // Occupies every worker of the pool; returns once all of them wait at the gate.
    void close(thread_pool_t *pool) {
        uint32_t workers = thread_pool_thread_count(pool);
        for (uint32_t i = 0; i < workers; ++i) {
            ASSERT_TRUE(thread_pool_submit(pool, job, this));
        }
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this, workers] { return waiting == workers; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};
