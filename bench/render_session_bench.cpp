// The start of a render session on the game's content (the content plug-in's asset folder as the client holds it
// after joining), split by stage as the session's log prints it: block model bake, shape bake, item model bake,
// tint palette, texture decode+upload, pipeline build, material/shader compile and the pass objects (sky, bloom,
// player box, dimension settings). Mesa's software Vulkan under a virtual X display, vsync off; each iteration
// starts a session and ends it again. Figures: the milliseconds of a whole start, and each stage's share of it.
#include "bench_display.h"
#include "bench_ratio.h"

#include "app/app.h"
#include "client/graphics.h"
#include "engine/platform/process.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

process_t *g_xvfb = nullptr;
graphics_t *g_graphics = nullptr;
std::vector<renderer_start_timings_t> g_timings;

void BM_SessionStart(benchmark::State &state) {
    for (auto _ : state) {
        if (!_session_start(nullptr)) {
            state.SkipWithError("the session did not start");
            break;
        }
        state.PauseTiming();
        renderer_start_timings_t timings{};
        if (renderer_start_timings_get(&timings)) {
            g_timings.push_back(timings);
        }
        _session_end();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_SessionStart)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    if (!bench_display_start("640x360x24", &g_xvfb)) {
        fprintf(stderr, "render_session_bench: Xvfb could not be started\n");
        process_destroy(g_xvfb);
        return 1;
    }
    const std::string assets = bench_source_folder("plugins/vanilla/assets");
    if (assets.empty()) {
        fprintf(stderr, "render_session_bench: plugins/vanilla/assets was not found\n");
        process_destroy(g_xvfb);
        return 1;
    }
    const std::string logs = std::filesystem::temp_directory_path().string() + "/render_session_bench_logs";
    const char *const args[] = {"bench",
                                "--no-config",
                                "--assets-dir",
                                assets.c_str(),
                                "--plugins-dir",
                                "/nonexistent",
                                "--logs-dir",
                                logs.c_str(),
                                "--log-level",
                                "warn",
                                "--graphics.fullscreen=false",
                                "--graphics.vsync=false",
                                "--graphics.resolution=640x360"};
    engine_t *engine = app_engine_init(static_cast<int>(sizeof(args) / sizeof(args[0])), args, ENGINE_HOST_CLIENT);
    g_graphics = engine ? graphics_init() : nullptr;
    app_t *app = g_graphics && renderer_init(g_graphics) ? app_init(engine) : nullptr;
    if (!app) {
        fprintf(stderr, "render_session_bench: no engine, graphics or application\n");
        process_destroy(g_xvfb);
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);
    if (!g_timings.empty()) {
        // The fastest start, and its stages.
        const renderer_start_timings_t *best = &g_timings[0];
        for (const renderer_start_timings_t &t : g_timings) {
            best = t.total_ms < best->total_ms ? &t : best;
        }
        printf("render_session_start: %.1f ms on the game's content (software Vulkan)\n", best->total_ms);
        for (uint32_t stage = 0; stage < RENDERER_START_STAGES; ++stage) {
            printf("  %-24s %8.1f ms\n", renderer_start_stage_name(stage), best->stage_ms[stage]);
            std::string name = std::string("render_session_start_share_") + renderer_start_stage_name(stage);
            for (char &c : name) {
                c = (c == ' ' || c == '/' || c == '+') ? '_' : c;
            }
            bench_figure(name, best->stage_ms[stage] / best->total_ms, "a share of the start printed below");
        }
        bench_figure("render_session_start_ms", best->total_ms,
                     "an absolute time, most of it the software Vulkan driver's shader and pipeline work here");
    }
    renderer_shutdown();
    graphics_shutdown();
    app_shutdown(app);
    app_engine_shutdown(engine);
    process_destroy(g_xvfb);
    return bench_goals_exit_code();
}
