// The cost of each atmosphere effect on a frame: a whole frame of the renderer (prepass with the off-screen scene,
// composite, present) with one effect on against the same frame with every effect off, on Mesa's software Vulkan
// under a virtual X display at 640 × 360, vsync off, in one run. The render session runs without a server: the
// bench holds the camera above the origin looking a little up, sets the world clock to noon and switches the
// effects through their settings (clouds, cloud shadows, volumetric light) or the visual weather (rain overlay,
// lightning flashes). Figures: frame time with the effect over frame time without it.
#include "bench_display.h"
#include "bench_ratio.h"

#include "app/app.h"
#include "client/graphics.h"
#include "engine/config.h"
#include "engine/platform/process.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

process_t *g_xvfb = nullptr;
graphics_t *g_graphics = nullptr;
graphics_pass_fn g_draw = nullptr;

enum _effect_t : int64_t {
    _NONE = 0,
    _CELESTIALS,
    _CLOUDS,
    _CLOUDS_FANCY,
    _CLOUD_SHADOWS,
    _VOLUMETRIC,
    _RAIN,
    _LIGHTNING,
    _EFFECT_COUNT
};
const char *const _NAMES[_EFFECT_COUNT] = {"none",          "celestials", "clouds", "clouds_fancy",
                                           "cloud_shadows", "volumetric", "rain",   "lightning"};

_effect_t g_effect = _NONE;
uint32_t g_bodies = 0; // the dimension's celestial bodies, hidden while another effect is measured

// The frame's world update without a server: the camera, then the atmosphere's own update with the effect's
// weather forced onto the visual state.
void _update(graphics_t *, void *) {
    r_atmos_session_t &a = g_renderer.atmos;
    g_renderer.camera.position[0] = 0.5f;
    g_renderer.camera.position[1] = 120.0f;
    g_renderer.camera.position[2] = 0.5f;
    g_renderer.camera.pitch = 0.3f;
    g_renderer.camera.yaw = 0.0f;
    a.dim.has_atmosphere = 1;
    a.offline_tick = r_day_length_resolve(0, a.dim.day_length) / 4; // noon
    if (a.celestials) {
        a.celestials->count = g_effect == _CELESTIALS ? g_bodies : 0;
    }
    const bool rain = g_effect == _RAIN || g_effect == _LIGHTNING;
    wx_override(&a.wx, &a.dim, &a.sources, rain ? "base:weather/rain" : "clear", 1.0f, -1);
    // Jump to the targets: the bench measures the effect, not its fade-in.
    for (wx_pair_t *p : {&a.wx.precipitation, &a.wx.overlay, &a.wx.fog}) {
        p->current = p->target;
    }
    a.wx.coverage.current = g_effect == _NONE || g_effect == _CELESTIALS || rain ? 0.0f : 0.6f;
    a.wx.coverage.target = a.wx.coverage.current;
    a.wx.volumetric_density.current = a.wx.volumetric_density.target = 0.004f;
    a.wx.volumetric_intensity.current = a.wx.volumetric_intensity.target = 1.0f;
    a.wx.volumetric_distance.current = a.wx.volumetric_distance.target = 96.0f;
    if (g_effect == _LIGHTNING) {
        const float at[3] = {0.5f, 100.0f, -200.0f};
        renderer_lightning_strike(at, nullptr, 1.0f);
    }
    config_int_set("graphics.clouds", g_effect == _CLOUDS || g_effect == _CLOUD_SHADOWS ? 1
                                      : g_effect == _CLOUDS_FANCY                       ? 2
                                                                                        : 0);
    config_bool_set("graphics.cloud_shadows", g_effect == _CLOUD_SHADOWS);
    config_int_set("graphics.volumetric", g_effect == _VOLUMETRIC ? 2 : 0);
    g_renderer.frame_ms = time_monotonic_ms_get();
    _atmos_frame_update(nullptr);
    _frame_light_update();
}

void BM_Frame(benchmark::State &state) {
    g_effect = static_cast<_effect_t>(state.range(0));
    state.SetLabel(_NAMES[g_effect]);
    for (int i = 0; i < 3; ++i) { // targets and pipelines of the effect are made outside the timing
        graphics_frame(g_graphics);
    }
    for (auto _ : state) {
        if (!graphics_frame(g_graphics)) {
            state.SkipWithError("the frame loop ended");
            break;
        }
    }
}

BENCHMARK(BM_Frame)
    ->DenseRange(0, _EFFECT_COUNT - 1)
    ->Unit(benchmark::kMillisecond)
    ->Apply([](benchmark::internal::Benchmark *b) { bench_repeated_fixed(b, 20, 3); });

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    if (!bench_display_start("640x360x24", &g_xvfb)) {
        fprintf(stderr, "render_atmosphere_bench: Xvfb could not be started\n");
        process_destroy(g_xvfb);
        return 1;
    }
    const std::string assets = bench_source_folder("plugins/vanilla/assets");
    if (assets.empty()) {
        fprintf(stderr, "render_atmosphere_bench: plugins/vanilla/assets was not found\n");
        process_destroy(g_xvfb);
        return 1;
    }
    const std::string logs = std::filesystem::temp_directory_path().string() + "/render_atmosphere_bench_logs";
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
                                "--graphics.msaa=0",
                                "--graphics.bloom=0",
                                "--graphics.resolution=640x360"};
    engine_t *engine = app_engine_init(static_cast<int>(sizeof(args) / sizeof(args[0])), args, ENGINE_HOST_CLIENT);
    g_graphics = engine ? graphics_init() : nullptr;
    app_t *app = g_graphics && renderer_init(g_graphics) ? app_init(engine) : nullptr;
    if (!app || !_session_start(nullptr)) {
        fprintf(stderr, "render_atmosphere_bench: no engine, graphics, application or render session\n");
        process_destroy(g_xvfb);
        return 1;
    }
    // The session's own world update would end a session without a server: the bench's update replaces it.
    g_draw = g_graphics->world_draw;
    graphics_world_hooks_set(g_graphics, _update, g_draw, nullptr);
    g_bodies = g_renderer.atmos.celestials ? g_renderer.atmos.celestials->count : 0;
    RatioReporter reporter;
    bench_run(reporter);
    const double none = reporter.time("BM_Frame/0");
    printf("render_atmosphere: frame without effects %.2f ms (software Vulkan, 640x360)\n", none * 1000.0);
    for (int64_t e = 1; e < _EFFECT_COUNT; ++e) {
        const double with = reporter.time("BM_Frame/" + std::to_string(e));
        if (none > 0.0 && with > 0.0) {
            bench_figure(std::string("render_atmosphere_") + _NAMES[e] + "_over_none", with / none,
                         BENCH_WHY_SOFTWARE_DRIVER);
        }
    }
    if (g_renderer.atmos.celestials) {
        g_renderer.atmos.celestials->count = g_bodies;
    }
    graphics_world_hooks_set(g_graphics, nullptr, nullptr, nullptr);
    _session_end();
    renderer_shutdown();
    graphics_shutdown();
    app_shutdown(app);
    app_engine_shutdown(engine);
    process_destroy(g_xvfb);
    return bench_goals_exit_code();
}
