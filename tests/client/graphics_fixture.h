// Fixture of the tests that run the real graphics object under Xvfb: engine services, a 640 × 360
// windowed client without vsync, and helpers to drive frames and inject window events.
#pragma once

#include "client_test_support.h"

#include "client/graphics.h"

#include <SDL.h>

#include <functional>
#include <string>
#include <vector>

// A saved screenshot read back: RGBA rows, top row first.
struct shot_t {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t *pixel(uint32_t x, uint32_t y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

class GraphicsFixture : public ClientEngineFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the engine services with the fixture's settings (plus `extra` members inside "graphics") and
    // the graphics object; the log of graphics_init is kept in init_log.
    void graphics_start(const std::string &extra_graphics = "", const std::vector<std::string> &args = {});
    // Runs n frames; each must return true.
    void frames(int n);
    // Pushes a window event of the window (SDL_WINDOWEVENT_*), as the window system would send it.
    void window_event_push(uint8_t event, int32_t data1 = 0, int32_t data2 = 0);
    void event_push(const SDL_Event &event);

    // Queues a screenshot as a script would, without waiting, and returns its file path (relative to the
    // test's folder, which is the working folder while the graphics object runs).
    std::string shot_request(bool hide_ui);
    // Waits (bounded) until the writer has saved the picture and decodes it; false when it never appears.
    bool shot_read(const std::string &path, shot_t *out);
    // A screenshot with the UI, decoded, and copied to build/test-output/<program>/<name> for a person to look at.
    shot_t shot(const std::string &name);
    // Runs frames until the condition holds (checked before each, at most `limit` frames); false when it never
    // did or a frame failed.
    bool frames_until(const std::function<bool()> &condition, int limit = 600);

    graphics_t *g = nullptr;
    std::string init_log;
    std::string skip_reason;

private:
    std::string previous_cwd_;
};
