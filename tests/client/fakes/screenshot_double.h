// Test double for the screenshot service as the frame loop sees it: a queue of requests that tests fill,
// and the frames and reasons the loop delivers for them. Header-only, so that only the client programs
// that want it carry it: exactly one source of such a program defines SCREENSHOT_DOUBLE_IMPLEMENTATION
// before including it, which defines the service's functions there.
#pragma once

#include "client/screenshot.h"
#include "engine/platform/mem.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct screenshot_double_result_t {
    std::vector<uint8_t> rgb; // empty when no pixels came
    int32_t width = 0;
    int32_t height = 0;
    std::string reason;
};

struct screenshot_double_t {
    std::mutex mutex;
    bool running = false;
    std::deque<uint8_t> queue; // hide-UI bytes of the queued requests
    std::vector<screenshot_double_result_t> results;
};

inline screenshot_double_t &screenshot_double() {
    static screenshot_double_t state;
    return state;
}

// Queues a request as the input action or a script would.
inline void screenshot_double_request(bool hide_ui) {
    std::lock_guard<std::mutex> lock(screenshot_double().mutex);
    screenshot_double().queue.push_back(hide_ui ? 1 : 0);
}

// The results served so far, taken.
inline std::vector<screenshot_double_result_t> screenshot_double_take() {
    std::lock_guard<std::mutex> lock(screenshot_double().mutex);
    std::vector<screenshot_double_result_t> out;
    out.swap(screenshot_double().results);
    return out;
}

inline size_t screenshot_double_queued() {
    std::lock_guard<std::mutex> lock(screenshot_double().mutex);
    return screenshot_double().queue.size();
}

#ifdef SCREENSHOT_DOUBLE_IMPLEMENTATION

bool screenshot_init(void) {
    std::lock_guard<std::mutex> lock(screenshot_double().mutex);
    screenshot_double().running = true;
    return true;
}

void screenshot_pending_fail(const char *reason) {
    std::lock_guard<std::mutex> lock(screenshot_double().mutex);
    auto &s = screenshot_double();
    while (!s.queue.empty()) {
        s.queue.pop_front();
        screenshot_double_result_t r;
        r.reason = reason ? reason : "";
        s.results.push_back(r);
    }
}

void screenshot_shutdown(void) {
    screenshot_pending_fail("the client is shutting down");
    std::lock_guard<std::mutex> lock(screenshot_double().mutex);
    screenshot_double().running = false;
}

bool screenshot_frame_pending(uint8_t *hide_ui) {
    std::lock_guard<std::mutex> lock(screenshot_double().mutex);
    auto &s = screenshot_double();
    if (s.queue.empty()) {
        return false;
    }
    if (hide_ui) {
        *hide_ui = s.queue.front();
    }
    return true;
}

void screenshot_frame_deliver(uint8_t *pixels, int32_t width, int32_t height, const char *reason) {
    std::lock_guard<std::mutex> lock(screenshot_double().mutex);
    auto &s = screenshot_double();
    if (s.queue.empty()) {
        mem_free(pixels);
        return;
    }
    s.queue.pop_front();
    screenshot_double_result_t r;
    if (pixels) {
        r.rgb.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
        r.width = width;
        r.height = height;
    } else {
        r.reason = reason && *reason ? reason : "capture failed";
    }
    mem_free(pixels);
    s.results.push_back(r);
}

#endif
