// The start of a render session on the game's content (the content plug-in's asset folder as the client holds it
// after joining), split by stage as the session's log prints it: block model bake, shape bake, item model bake,
// tint palette, texture decode+upload, pipeline build, material/shader compile and the pass objects (sky, bloom,
// player box, dimension settings). Mesa's software Vulkan under a virtual X display, vsync off; each iteration
// starts a session and ends it again. Figures: the milliseconds of a whole start, and each stage's share of it.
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

// The repository's folder rel, found from the program's folder (build-bench/..) or the working folder.
std::string _source_folder(const char *rel) {
    std::vector<std::filesystem::path> candidates;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = '\0';
        candidates.push_back(std::filesystem::path(exe).parent_path().parent_path() / rel);
    }
    candidates.push_back(std::filesystem::current_path() / rel);
    for (const auto &c : candidates) {
        if (std::filesystem::is_directory(c)) {
            return c.string();
        }
    }
    return {};
}

process_t *g_xvfb = nullptr;
graphics_t *g_graphics = nullptr;
std::vector<renderer_start_timings_t> g_timings;

bool _display_start() {
    const char *const argv[] = {"Xvfb",       "-displayfd", "1",   "-screen",  "0",
                                "640x360x24", "-nolisten",  "tcp", "-noreset", nullptr};
    g_xvfb = process_create("Xvfb", argv);
    if (!g_xvfb) {
        return false;
    }
    std::string number;
    const uint64_t deadline = time_monotonic_ms_get() + 15000;
    while (time_monotonic_ms_get() < deadline && number.find('\n') == std::string::npos) {
        char buffer[64];
        const int64_t n = process_stdout_read(g_xvfb, buffer, sizeof(buffer));
        if (n > 0) {
            number.append(buffer, static_cast<size_t>(n));
        } else if (n < 0) {
            return false;
        } else {
            thread_sleep_ms(10);
        }
    }
    const size_t end = number.find('\n');
    if (end == std::string::npos || end == 0) {
        return false;
    }
    setenv("DISPLAY", (":" + number.substr(0, end)).c_str(), 1);
    const char *lvp = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    if (std::filesystem::exists(lvp)) {
        setenv("VK_ICD_FILENAMES", lvp, 1);
    }
    return true;
}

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
    if (!_display_start()) {
        fprintf(stderr, "render_session_bench: Xvfb could not be started\n");
        process_destroy(g_xvfb);
        return 1;
    }
    const std::string assets = _source_folder("plugins/vanilla/assets");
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
            bench_figure(name, best->stage_ms[stage] / best->total_ms);
        }
        bench_figure("render_session_start_ms", best->total_ms);
    }
    renderer_shutdown();
    graphics_shutdown();
    app_shutdown(app);
    app_engine_shutdown(engine);
    process_destroy(g_xvfb);
    return bench_goals_exit_code();
}
