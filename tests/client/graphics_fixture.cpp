/*
 * Runs the real client graphics object inside a test and gives tests the means to drive it. Setup
 * only makes sure there is a display; a test then calls graphics_start, which builds the settings,
 * starts the engine, enters the test's folder and fills g, the pointer the frame and window
 * helpers work through. Pushed events and screenshot requests stay queued until a frame runs.
 * Teardown undoes this in reverse: graphics object, working folder, then the base fixture.
 */
#include "graphics_fixture.h"

#include "client/image.h"
#include "client/screenshot.h"
#include "client/vulkan.h"
#include "client/window.h"
#include "engine/platform/thread.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

void GraphicsFixture::SetUp() {
    ClientEngineFixture::SetUp();
    if (!client_display_ensure(&skip_reason)) {
        GTEST_FAIL() << skip_reason;
    }
}

void GraphicsFixture::graphics_start(const std::string &extra_graphics, const std::vector<std::string> &args) {
    // The fixture's settings, each unless `extra_graphics` gives the key itself.
    std::string graphics = extra_graphics;
    // The key is cut from the member with both its quotes. Given "fullscreen": true and
    // "resolution": "800x450", only the vsync default is appended.
    for (const char *member : {"\"resolution\": \"640x360\"", "\"fullscreen\": false", "\"vsync\": false"}) {
        std::string key(member, strchr(member + 1, '"') + 1);
        if (extra_graphics.find(key) == std::string::npos) {
            graphics += std::string(graphics.empty() ? "" : ", ") + member;
        }
    }
    engine_start("{\"graphics\": {" + graphics + "}}", args);
    ASSERT_TRUE(started_);
    // Screenshots land in the test's own folder.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Stored before the folder changes, so a non-empty value tells TearDown there is a folder to
    // go back to.
    previous_cwd_ = cwd;
    ASSERT_EQ(chdir(folder().c_str()), 0);
    log_capture_begin();
    g = graphics_init();
    init_log = log_capture_end();
    ASSERT_NE(g, nullptr) << init_log;
}

void GraphicsFixture::frames(int n) {
    for (int i = 0; i < n; ++i) {
        // A fatal assertion leaves only this helper; the calling test carries on with its next
        // statement.
        ASSERT_TRUE(graphics_frame(g)) << "frame " << i;
    }
}

void GraphicsFixture::event_push(const SDL_Event &event) {
    // SDL_PushEvent takes a non-const pointer and stamps the event, so it gets a copy.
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

std::string GraphicsFixture::shot_request(bool hide_ui) {
    char path[64] = "";
    char error[128] = "";
    EXPECT_TRUE(screenshot_take(hide_ui, false, path, sizeof(path), error, sizeof(error))) << error;
    return path;
}

bool GraphicsFixture::shot_read(const std::string &path, shot_t *out) {
    // The writer thread writes the whole file at once; a file caught half written does not decode yet.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!bytes.empty()) {
            char reason[128] = "";
            uint8_t *rgba =
                image_decode_rgba(bytes.data(), bytes.size(), &out->width, &out->height, reason, sizeof(reason));
            if (rgba) {
                out->rgba.assign(rgba, rgba + static_cast<size_t>(out->width) * out->height * 4);
                image_free(rgba);
                return true;
            }
        }
        thread_sleep_ms(10);
    }
    return false;
}

void GraphicsFixture::TearDown() {
    // g is null when the start failed or the test shut the graphics down itself.
    if (g) {
        log_capture_begin();
        graphics_shutdown();
        log_capture_end();
        g = nullptr;
    }
    if (!previous_cwd_.empty()) {
        EXPECT_EQ(chdir(previous_cwd_.c_str()), 0);
    }
    ClientEngineFixture::TearDown();
}

shot_t GraphicsFixture::shot(const std::string &name) {
    std::string path = shot_request(false);
    frames(2);
    shot_t out;
    EXPECT_TRUE(shot_read(path, &out)) << path;
    std::filesystem::copy_file(path, test_output_path(name), std::filesystem::copy_options::overwrite_existing);
    return out;
}

bool GraphicsFixture::frames_until(const std::function<bool()> &condition, int limit) {
    for (int i = 0; i < limit; ++i) {
        if (condition()) {
            return true;
        }
        if (!graphics_frame(g)) {
            return false;
        }
    }
    // The last frame may have met the condition: a limit of 5 means up to five frames but six
    // checks.
    return condition();
}
