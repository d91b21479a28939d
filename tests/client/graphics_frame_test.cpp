// The frame loop on a real window: Xvfb, Mesa's software Vulkan and the validation layer.
#include "graphics_fixture.h"

#include "app/app.h"
#include "client/imgui_layer.h"
#include "client/input.h"
#include "client/vulkan.h"
#include "client/window.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/platform/thread.h"

#include "client/screenshot.h"

#include <imgui.h>

#include <filesystem>

namespace {

// A UI-draw hook with an overlay whose pixels the tests know: an opaque red box in the top left corner
// over a window with text.
void _overlay_draw(graphics_t *, void *user) {
    int *calls = static_cast<int *>(user);
    ++*calls;
    ImGui::SetNextWindowPos(ImVec2(160, 40));
    ImGui::SetNextWindowSize(ImVec2(400, 160));
    ImGui::Begin("Holmgar overlay");
    ImGui::Text("Client platform test window");
    ImGui::Text("Frame %d", *calls);
    ImGui::Button("A button");
    ImGui::End();
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(10, 10), ImVec2(110, 60), IM_COL32(255, 0, 0, 255));
}

struct _hook_log_t {
    std::vector<std::string> calls;
    VkCommandBuffer prepass_cb = VK_NULL_HANDLE;
    VkCommandBuffer draw_cb = VK_NULL_HANDLE;
};

void _update(graphics_t *, void *user) {
    static_cast<_hook_log_t *>(user)->calls.push_back("update");
}
void _prepass(graphics_t *, VkCommandBuffer cb, void *user) {
    auto *log = static_cast<_hook_log_t *>(user);
    log->calls.push_back("prepass");
    log->prepass_cb = cb;
}
void _draw(graphics_t *, VkCommandBuffer cb, void *user) {
    auto *log = static_cast<_hook_log_t *>(user);
    log->calls.push_back("draw");
    log->draw_cb = cb;
}
void _ui(graphics_t *, void *user) {
    static_cast<_hook_log_t *>(user)->calls.push_back("ui");
}

} // namespace

// Frames with the overlay, a capture read back with and without the UI, the picture kept for people to
// look at, a resize that rebuilds the swapchain and a teardown: all without a validation message.
TEST_F(GraphicsFixture, FramesOverlayCaptureResizeTeardownValidationClean) {
    graphics_start();
    uint64_t validation_before = vk_validation_message_count();
    EXPECT_NE(init_log.find("Graphics initialized successfully"), std::string::npos) << init_log;
    EXPECT_NE(init_log.find("Vulkan validation layer enabled"), std::string::npos) << init_log;
    int calls = 0;
    graphics_ui_draw_set(g, _overlay_draw, &calls);
    frames(3);
    EXPECT_EQ(calls, 3);

    std::string with_path = shot_request(false);
    std::string without_path = shot_request(true);
    frames(2); // one request per frame
    shot_t with_ui, without_ui;
    ASSERT_TRUE(shot_read(with_path, &with_ui)) << with_path;
    ASSERT_TRUE(shot_read(without_path, &without_ui)) << without_path;
    ASSERT_EQ(with_ui.width, g->vk->width);
    ASSERT_EQ(with_ui.height, g->vk->height);
    std::filesystem::copy_file(with_path, test_output_path("client_overlay.png"),
                               std::filesystem::copy_options::overwrite_existing);
    const uint8_t *red = with_ui.pixel(50, 30);
    EXPECT_EQ(red[0], 255);
    EXPECT_EQ(red[1], 0);
    EXPECT_EQ(red[2], 0);
    const uint8_t *corner = with_ui.pixel(with_ui.width - 2, with_ui.height - 2);
    EXPECT_EQ(corner[0] + corner[1] + corner[2], 0) << "the clear colour is black";
    const uint8_t *hidden = without_ui.pixel(50, 30);
    EXPECT_EQ(hidden[0] + hidden[1] + hidden[2], 0) << "a capture that hides the UI has no overlay";

    // Resize: the window reports its new pixel size and the next frame rebuilds the swapchain.
    SDL_SetWindowSize(g->window->sdl, 480, 300);
    log_capture_begin();
    for (int i = 0; i < 20 && g->vk->width != 480; ++i) {
        ASSERT_TRUE(graphics_frame(g));
        thread_sleep_ms(5);
    }
    std::string resize_log = log_capture_end();
    EXPECT_EQ(g->vk->width, 480u);
    EXPECT_EQ(g->vk->height, 300u);
    EXPECT_NE(resize_log.find("Swapchain resized (480x300)"), std::string::npos) << resize_log;
    std::string resized_path = shot_request(false);
    frames(1);
    shot_t resized;
    ASSERT_TRUE(shot_read(resized_path, &resized));
    EXPECT_EQ(resized.width, 480u);
    EXPECT_EQ(resized.pixel(50, 30)[0], 255);

    log_capture_begin();
    graphics_shutdown();
    std::string shutdown_log = log_capture_end();
    g = nullptr;
    EXPECT_EQ(vk_validation_message_count(), validation_before) << shutdown_log;
    EXPECT_EQ(shutdown_log.find("still alive"), std::string::npos) << shutdown_log;
}

// The hooks run in their order, the passes with the frame's command buffer.
TEST_F(GraphicsFixture, HooksRunInFrameOrder) {
    graphics_start();
    _hook_log_t log;
    graphics_world_hooks_set(g, _update, _draw, &log);
    graphics_world_prepass_set(g, _prepass);
    graphics_ui_draw_set(g, _ui, &log);
    frames(1);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"update", "ui", "prepass", "draw"}));
    EXPECT_NE(log.draw_cb, VK_NULL_HANDLE);
    EXPECT_EQ(log.prepass_cb, log.draw_cb);
    graphics_world_hooks_set(g, nullptr, nullptr, nullptr);
    graphics_world_prepass_set(g, nullptr);
    graphics_ui_draw_set(g, nullptr, nullptr);
    log.calls.clear();
    frames(1);
    EXPECT_TRUE(log.calls.empty());

    // A second init returns the same object without registering anything again.
    log_capture_begin();
    EXPECT_EQ(graphics_init(), g);
    std::string again = log_capture_end();
    EXPECT_EQ(again.find("already registered"), std::string::npos) << again;
    EXPECT_EQ(again.find("Initializing graphics"), std::string::npos) << again;
    EXPECT_EQ(graphics_get(), g);
    EXPECT_EQ(graphics_vk_get(g), g->vk);
    EXPECT_EQ(graphics_window_get(g), g->window);
    EXPECT_EQ(graphics_vk_get(nullptr), nullptr);
}

// Closing the window finishes the current frame and ends the loop at the next call; a screenshot queued
// then fails with the shutdown reason. The app's running flag goes down with it.
TEST_F(GraphicsFixture, CloseRequestEndsTheLoopAtTheNextFrame) {
    graphics_start();
    app_t app{};
    app.running.store(1);
    app_t *pointer = &app;
    events_dispatch(events_type_register("app:init"), &pointer, sizeof(pointer));
    events_flush();
    EXPECT_EQ(graphics_app_get(g), &app);

    int calls = 0;
    graphics_ui_draw_set(g, _overlay_draw, &calls);
    window_event_push(SDL_WINDOWEVENT_CLOSE);
    EXPECT_TRUE(graphics_frame(g));
    EXPECT_EQ(calls, 1) << "the frame that saw the close still draws";
    EXPECT_EQ(app.running.load(), 0);
    std::string path = shot_request(false);
    log_capture_begin();
    EXPECT_FALSE(graphics_frame(g));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Screenshot " + path + " failed: the client is shutting down"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(path));

    // A payload of the wrong size is refused.
    uint32_t small = 7;
    log_capture_begin();
    events_dispatch(events_type_register("app:init"), &small, sizeof(small));
    events_flush();
    EXPECT_NE(log_capture_end().find("Malformed app:init payload (4 bytes)"), std::string::npos);
    EXPECT_EQ(graphics_app_get(g), &app);
}

// A quit request from another thread ends the loop the same way.
TEST_F(GraphicsFixture, QuitRequestEndsTheLoop) {
    graphics_start();
    frames(1);
    graphics_quit_request(g);
    EXPECT_FALSE(graphics_frame(g));
    EXPECT_FALSE(graphics_frame(nullptr));
}

// A minimised window records nothing and fails queued screenshots; restoring it draws again.
TEST_F(GraphicsFixture, MinimisedWindowDrawsNothing) {
    graphics_start();
    int calls = 0;
    graphics_ui_draw_set(g, _overlay_draw, &calls);
    window_event_push(SDL_WINDOWEVENT_MINIMIZED);
    std::string path = shot_request(false);
    log_capture_begin();
    frames(2);
    std::string log = log_capture_end();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(g->window->minimised, 1);
    EXPECT_NE(log.find("Screenshot " + path + " failed: the window is minimized"), std::string::npos) << log;
    window_event_push(SDL_WINDOWEVENT_RESTORED);
    frames(1);
    EXPECT_EQ(calls, 1);
}

// Leaving fullscreen applies the configured size once the window is windowed again; the icon that is not
// there is only warned about. (Without a window manager the X server never shows the window fullscreen, so
// this reads the window's state as the platform layer keeps it.)
TEST_F(GraphicsFixture, FullscreenToWindowedAppliesTheConfiguredSize) {
    graphics_start("\"fullscreen\": true, \"resolution\": \"800x450\"");
    EXPECT_NE(init_log.find("Failed to read window icon asset 'assets/base/textures/ui/icon.png'"), std::string::npos)
        << init_log;
    ASSERT_EQ(g->window->fullscreen, 1) << init_log;
    EXPECT_TRUE(SDL_GetWindowFlags(g->window->sdl) & SDL_WINDOW_FULLSCREEN);
    frames(1);
    config_string_set("graphics.resolution", "640x360");
    config_bool_set("graphics.fullscreen", false);
    events_flush();
    frames(1);
    EXPECT_EQ(g->window->fullscreen, 0);
    EXPECT_FALSE(SDL_GetWindowFlags(g->window->sdl) & SDL_WINDOW_FULLSCREEN);
    int w = 0, h = 0;
    SDL_GetWindowSize(g->window->sdl, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    frames(2);
}

namespace {

// Lets the first wait of the frame pass and makes the second (the capture's) time out.
bool _second_wait_times_out(uint32_t step, void *user) {
    int *waits = static_cast<int *>(user);
    return step == VK_TEST_STEP_FENCE_WAIT && ++*waits == 2;
}

} // namespace

// Every screenshot that cannot be served gets its reason: a swapchain that cannot be read back, a read-back
// that does not finish. The GPU timing zones have figures after a few frames.
TEST_F(GraphicsFixture, CaptureFailuresGiveTheirReasons) {
    graphics_start();
    frames(3);
    float zones[VK_GPU_ZONE_COUNT];
    ASSERT_TRUE(vk_gpu_zones_get(g->vk, zones)) << "the software driver has timestamps";
    EXPECT_GT(zones[VK_ZONE_FRAME], 0.0f);
    EXPECT_GE(zones[VK_ZONE_FRAME], zones[VK_ZONE_FINAL]);
    EXPECT_EQ(zones[VK_ZONE_SHADOW], 0.0f) << "nobody measured shadows";

    g->vk->can_capture = 0;
    std::string path = shot_request(false);
    log_capture_begin();
    frames(1);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Screenshot " + path + " failed: this device cannot read the screen back"), std::string::npos)
        << log;
    g->vk->can_capture = 1;

    int waits = 0;
    vk_test_fault_set(_second_wait_times_out, &waits);
    path = shot_request(true);
    log_capture_begin();
    frames(1);
    log = log_capture_end();
    vk_test_fault_set(nullptr, nullptr);
    EXPECT_NE(log.find("Screenshot " + path + " failed: readback failed"), std::string::npos) << log;
    EXPECT_NE(log.find("Timed out waiting for a screen read-back"), std::string::npos) << log;
    frames(2);
}

// Without a display the graphics object cannot be made; nothing is left behind.
TEST_F(ClientEngineFixture, GraphicsInitWithoutADisplayFails) {
    engine_start("{\"graphics\": {\"fullscreen\": false}}");
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    setenv("DISPLAY", ":65000", 1);
    unsetenv("WAYLAND_DISPLAY");
    log_capture_begin();
    graphics_t *g = graphics_init();
    std::string log = log_capture_end();
    if (display.empty()) {
        unsetenv("DISPLAY");
    } else {
        setenv("DISPLAY", display.c_str(), 1);
    }
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(graphics_get(), nullptr);
    // Depending on the video drivers present, SDL itself refuses or its stand-in driver cannot make a
    // Vulkan window.
    EXPECT_TRUE(log.find("Failed to initialize SDL: ") != std::string::npos ||
                log.find("Failed to create the window: ") != std::string::npos)
        << log;
    graphics_shutdown();
    EXPECT_FALSE(graphics_frame(nullptr));
}
