#include "graphics_fixture.h"

#include "client/vulkan.h"
#include "client/window.h"

#include "fakes/screenshot_double.h"

#include <cstring>

void GraphicsFixture::SetUp() {
    ClientEngineFixture::SetUp();
    if (!client_display_ensure(&skip_reason)) {
        GTEST_FAIL() << skip_reason;
    }
    screenshot_double_take();
}

void GraphicsFixture::graphics_start(const std::string &extra_graphics, const std::vector<std::string> &args) {
    // The fixture's settings, each unless `extra_graphics` gives the key itself.
    std::string graphics = extra_graphics;
    for (const char *member : {"\"resolution\": \"640x360\"", "\"fullscreen\": false", "\"vsync\": false"}) {
        std::string key(member, strchr(member + 1, '"') + 1);
        if (extra_graphics.find(key) == std::string::npos) {
            graphics += std::string(graphics.empty() ? "" : ", ") + member;
        }
    }
    engine_start("{\"graphics\": {" + graphics + "}}", args);
    ASSERT_TRUE(started_);
    log_capture_begin();
    g = graphics_init();
    init_log = log_capture_end();
    ASSERT_NE(g, nullptr) << init_log;
}

void GraphicsFixture::frames(int n) {
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(graphics_frame(g)) << "frame " << i;
    }
}

void GraphicsFixture::event_push(const SDL_Event &event) {
    SDL_Event copy = event;
    ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
}

void GraphicsFixture::window_event_push(uint8_t event, int32_t data1, int32_t data2) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(g->window->sdl);
    e.window.event = event;
    e.window.data1 = data1;
    e.window.data2 = data2;
    event_push(e);
}

void GraphicsFixture::TearDown() {
    if (g) {
        log_capture_begin();
        graphics_shutdown();
        log_capture_end();
        g = nullptr;
    }
    ClientEngineFixture::TearDown();
}
