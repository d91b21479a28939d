// Threads that miss one climate region at the same moment: each computes it and saves its own record, so the
// store's file holds as many copies of the region as there were threads. A fault hook of the record log holds
// every save at its write until all of them have got there (bounded, so a missing thread fails instead of hanging).
#pragma once

#include "engine/platform/thread.h"
#include "engine/reclog.h"
#include "server/climate_store.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct climate_race_t {
    climate_store_t *store;
    climate_map_t *map;
    int32_t region_x;
    int32_t region_z;
    uint32_t threads;
    std::mutex mutex;
    std::condition_variable arrived;
    uint32_t writes = 0;
};

// Makes `threads` threads get the region at once; true when every one of them reached its save together.
inline bool climate_region_race(climate_store_t *store, climate_map_t *map, int32_t region_x, int32_t region_z,
                                uint32_t threads) {
    climate_race_t race{store, map, region_x, region_z, threads, {}, {}, 0};
    reclog_test_fault_set(
        [](uint32_t step, uint64_t, void *user) {
            auto *r = static_cast<climate_race_t *>(user);
            if (step == RECLOG_TEST_RECORD_WRITE) {
                std::unique_lock<std::mutex> lock(r->mutex);
                ++r->writes;
                r->arrived.notify_all();
                r->arrived.wait_for(lock, std::chrono::seconds(60), [r] { return r->writes >= r->threads; });
            }
            return false;
        },
        &race);
    std::vector<thread_t *> started;
    for (uint32_t i = 0; i < threads; ++i) {
        started.push_back(thread_create(
            [](void *user) -> void * {
                auto *r = static_cast<climate_race_t *>(user);
                climate_store_region_get(r->store, r->map, r->region_x, r->region_z);
                return nullptr;
            },
            &race));
    }
    for (thread_t *thread : started) {
        thread_join(thread, nullptr);
    }
    reclog_test_fault_set(nullptr, nullptr);
    return race.writes == threads;
}
