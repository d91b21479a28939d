// The ImGui overlay's own cost per frame: a whole frame of the frame loop with a small overlay (begin,
// ImGui frame and draw, submit, present) against a bare frame of the same swapchain (begin, an empty
// swapchain pass, submit, present), on Mesa's software Vulkan under a virtual X display, vsync off.
#include "bench_display.h"
#include "bench_ratio.h"

#include "client/graphics.h"
#include "client/vulkan.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform/process.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

process_t *g_xvfb = nullptr;
graphics_t *g_graphics = nullptr;

// A HUD-sized overlay: a window with a few lines and a button, and a box on the foreground.
void _overlay(graphics_t *, void *) {
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    ImGui::SetNextWindowSize(ImVec2(320, 140));
    ImGui::Begin("Overlay");
    ImGui::Text("Position 12.5 64.0 -3.25");
    ImGui::Text("Chunks 125 loaded, 3 meshing");
    ImGui::Button("Resume");
    ImGui::End();
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(600, 20), ImVec2(620, 40), IM_COL32(255, 255, 255, 200));
}

void BM_FrameBare(benchmark::State &state) {
    vk_context_t *vk = g_graphics->vk;
    for (auto _ : state) {
        VkCommandBuffer cb;
        uint32_t image;
        if (!vk_frame_begin(vk, &cb, &image)) {
            state.SkipWithError("frame begin failed");
            break;
        }
        vk_render_begin(vk, cb, image);
        vk_render_end(vk, cb, image);
        vk_frame_end(vk, image);
    }
    vk_device_wait_idle(vk);
}

void BM_FrameOverlay(benchmark::State &state) {
    graphics_ui_draw_set(g_graphics, _overlay, nullptr);
    for (auto _ : state) {
        if (!graphics_frame(g_graphics)) {
            state.SkipWithError("frame failed");
            break;
        }
    }
    graphics_ui_draw_set(g_graphics, nullptr, nullptr);
    vk_device_wait_idle(g_graphics->vk);
}

BENCHMARK(BM_FrameBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameOverlay)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    if (!bench_display_start("1280x720x24", &g_xvfb)) {
        fprintf(stderr, "client_frame_bench: Xvfb could not be started\n");
        process_destroy(g_xvfb);
        return 1;
    }
    engine_t engine{};
    intern_init();
    engine.events = events_init();
    engine.cmdline = cmdline_init();
    engine.host_kind = ENGINE_HOST_CLIENT;
    const char *const args[] = {"bench", "--graphics.fullscreen=false", "--graphics.vsync=false",
                                "--graphics.resolution=1280x720"};
    cmdline_parse(4, args);
    engine.config = config_init(&engine, nullptr);
    g_graphics = graphics_init();
    if (!g_graphics) {
        fprintf(stderr, "client_frame_bench: no graphics\n");
        process_destroy(g_xvfb);
        return 1;
    }
    // The first frames build the font atlas and the overlay's buffers.
    graphics_ui_draw_set(g_graphics, _overlay, nullptr);
    for (int i = 0; i < 5; ++i) {
        graphics_frame(g_graphics);
    }
    graphics_ui_draw_set(g_graphics, nullptr, nullptr);

    RatioReporter reporter;
    bench_run(reporter);
    double bare = reporter.time("BM_FrameBare");
    double overlay = reporter.time("BM_FrameOverlay");
    if (bare > 0 && overlay > 0) {
        printf("client_frame: %.3f ms a frame with the overlay, %.3f ms bare (%ux%u, software Vulkan)\n", overlay * 1e3,
               bare * 1e3, g_graphics->vk->width, g_graphics->vk->height);
        bench_figure("client_frame_overlay_over_bare", overlay / bare, BENCH_WHY_SOFTWARE_DRIVER);
    }
    graphics_shutdown();
    config_shutdown();
    cmdline_shutdown();
    events_shutdown();
    intern_shutdown();
    process_destroy(g_xvfb);
    return bench_goals_exit_code();
}
