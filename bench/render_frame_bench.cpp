// A whole frame of the settled terrain scene as a player on a software driver gets it: the client starts for the
// first time in a fresh folder under Mesa's software Vulkan (lavapipe) on a 1280x720 virtual X display, so it picks
// its graphics settings for the device itself, joins the built `server` program with the content plug-in over
// loopback and waits until the spawn area is meshed and far terrain has stopped streaming. Then, interleaved:
//
// BM_FrameWorld: one frame of the frame loop as the client draws it (world update, prepass, scene, present).
// BM_FrameWorldHidden: the same frame with the world hidden: the same world update, then only the swapchain pass's
// clear, the sky and the present.
// BM_FrameWorldFogOff: the world frame with "graphics.fog" off (BM_FrameWorld has it on, as a player starts): the
// world's shaders blend every fragment into the fog, and with fog off the same code runs with fogs of no range.
//
// render_frame_world_over_hidden: the first against the second, render_frame_fog_on_over_off the first against the
// third, and the frames per second of each: figures without a goal. Under the software driver the world frame is the
// driver's own work (a profile of it: 78 % the shader code its compiler made, 16 % the driver library, 2.5 % the
// client's own code), so the ratio measures the rasteriser, not this program; the device time of each pass is printed
// beside it. vsync is off.
//
// The client's memory, as resident set sizes, over five sessions in the one client: before joining (the renderer and
// graphics up and the menu drawn for a few frames, no world), when the view is ready, after it settled, after the
// frame benchmarks (minutes later, first session only) and after each leave (the render session ended, a few menu
// frames drawn). Every session joins, waits until the view has settled and leaves; the frame benchmarks run in the
// first. client_memory_after_fifth_leave_over_first, with a goal of at most 1.05: a session leaves nothing behind that
// the next one adds to. Figures without a goal: client_memory_left_over_before, what the first session leaves (mostly
// the software driver's: its compiler's code paged in and its own records, which stay for the process's life), and
// client_memory_in_world_growth_mb, what the world added between the settled view and the end of the frame benchmarks
// (it should stay near 0), and client_heap_in_use_after_fifth_leave_over_first, the C library heap's bytes in use
// after the fifth leave against the first (the heap holds the driver's allocations beside the client's, and resident
// memory does not show its growth while the pages the first session freed are reused).
#include "bench_display.h"
#include "bench_game_server.h"
#include "bench_ratio.h"

#include "app/app.h"
#include "client/gpu_memory.h"
#include "client/graphics.h"
#include "client/vulkan.h"
#include "engine/config.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/platform/uuid.h"
#include "net/client.h"
#include "render/post.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

process_t *g_xvfb = nullptr;
process_t *g_server = nullptr;
graphics_t *g_graphics = nullptr;

// The world-draw hook of a frame with the world hidden: the swapchain pass (cleared by the frame loop) gets the sky
// alone.
void _sky_only_draw(graphics_t *, VkCommandBuffer cb, void *) {
    vk_context_t *vk = g_renderer.vk;
    if (!g_renderer.session_active || !vk) {
        return;
    }
    r_scene_sky_record(cb);
}

void BM_FrameWorld(benchmark::State &state) {
    for (auto _ : state) {
        if (!graphics_frame(g_graphics)) {
            state.SkipWithError("frame failed");
            break;
        }
    }
}

void BM_FrameWorldHidden(benchmark::State &state) {
    graphics_world_hooks_set(g_graphics, _world_update, _sky_only_draw, nullptr);
    graphics_world_prepass_set(g_graphics, nullptr);
    for (auto _ : state) {
        if (!graphics_frame(g_graphics)) {
            state.SkipWithError("frame failed");
            break;
        }
    }
    graphics_world_hooks_set(g_graphics, _world_update, _world_draw, nullptr);
    graphics_world_prepass_set(g_graphics, _world_prepass);
}

void BM_FrameWorldFogOff(benchmark::State &state) {
    config_bool_set("graphics.fog", false);
    for (auto _ : state) {
        if (!graphics_frame(g_graphics)) {
            state.SkipWithError("frame failed");
            break;
        }
    }
    config_bool_set("graphics.fog", true);
}

void _frames(benchmark::internal::Benchmark *b) {
    bench_repeated_fixed(b, 6, 8);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FrameWorld)->Apply(_frames);
BENCHMARK(BM_FrameWorldHidden)->Apply(_frames);
BENCHMARK(BM_FrameWorldFogOff)->Apply(_frames);

// Frames until done() holds; false when a frame fails or the deadline passes first.
template <typename Done> bool _frames_until(Done done, uint64_t deadline_ms) {
    const uint64_t end = time_monotonic_ms_get() + deadline_ms;
    while (time_monotonic_ms_get() < end) {
        if (!graphics_frame(g_graphics)) {
            return false;
        }
        if (done()) {
            return true;
        }
    }
    return false;
}

// Settled: every chunk slot in view has had its first mesh installed and far terrain is not downsampling, for 20
// frames in a row. Chunks the world keeps changing (flowing liquids, growing plants) are meshed again as they change,
// as in play, so the mesh backlog itself need not reach 0.
double _rss_mb(void) {
    mem_process_stats_t stats{};
    mem_process_stats_get(&stats);
    return static_cast<double>(stats.rss) / 1048576.0;
}

// A field of /proc/self/status in MB ("RssAnon", "RssFile"); 0 when it cannot be read.
double _status_mb(const char *field) {
    FILE *file = fopen("/proc/self/status", "r");
    char line[256];
    const size_t length = strlen(field);
    double mb = 0.0;
    while (file && fgets(line, sizeof line, file)) {
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            mb = static_cast<double>(strtoull(line + length + 1, nullptr, 10)) / 1024.0;
            break;
        }
    }
    if (file) {
        fclose(file);
    }
    return mb;
}

// Where the resident memory is at a moment: anonymous and file-backed (the code of the libraries, among them the
// software driver's compiler, paged in as it runs), the C library's heaps (in use, free but kept, mapped on their
// own) and the device memory the GPU allocator holds (under a software driver that is host memory too).
void _memory_print(const char *moment) {
    const struct mallinfo2 heap = mallinfo2();
    uint64_t blocks = 0;
    uint64_t live = 0;
    uint32_t allocations = 0;
    gpu_heap_budget_t heaps[VK_MAX_MEMORY_HEAPS];
    const uint32_t n = gpu_budget_get(g_graphics->vk->allocator, heaps, VK_MAX_MEMORY_HEAPS);
    for (uint32_t i = 0; i < n && i < VK_MAX_MEMORY_HEAPS; ++i) {
        blocks += heaps[i].block_bytes;
        live += heaps[i].allocation_bytes;
        allocations += heaps[i].allocation_count;
    }
    printf("client memory %s: %.0f MB resident (%.0f MB anonymous, %.0f MB file-backed); heap %.0f MB in use, %.0f MB "
           "free and kept, %.0f MB mapped blocks; GPU memory %.0f MB in blocks, %.0f MB in %u live allocations\n",
           moment, _rss_mb(), _status_mb("RssAnon"), _status_mb("RssFile"),
           static_cast<double>(heap.uordblks) / 1048576.0, static_cast<double>(heap.fordblks) / 1048576.0,
           static_cast<double>(heap.hblkhd) / 1048576.0, static_cast<double>(blocks) / 1048576.0,
           static_cast<double>(live) / 1048576.0, allocations);
}

uint32_t g_quiet_frames = 0;

bool _settled(void) {
    uint32_t &quiet = g_quiet_frames;
    uint32_t waiting = 0;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        waiting += g_r_terrain.slots[i].meshed ? 0 : 1;
    }
    renderer_lod_stats_t lod{};
    const bool busy = g_r_terrain.slot_count == 0 || waiting > 0 ||
                      (renderer_lod_stats_get(&lod) && (lod.queued_downsample > 0 || lod.downsample_jobs > 0));
    quiet = busy ? 0 : quiet + 1;
    return quiet >= 20;
}

void _settings_print(void) {
    static const char *const ints[] = {"graphics.msaa",           "graphics.shadow_quality", "graphics.volumetric",
                                       "graphics.clouds",         "graphics.bloom",          "graphics.lod_distance",
                                       "graphics.render_distance"};
    static const char *const bools[] = {"graphics.cloud_shadows", "graphics.lod", "graphics.ao"};
    printf("settings the client picked:");
    for (const char *key : ints) {
        printf(" %s=%lld", key, static_cast<long long>(config_int_get(key)));
    }
    for (const char *key : bools) {
        printf(" %s=%s", key, config_bool_get(key) ? "true" : "false");
    }
    printf("\n");
}

constexpr int kSessions = 5;

// A join: connect, then frames until the view is ready and has settled. False (after saying why) when the connection
// did not start or the view did not settle in time.
bool _join(client_network_t *network, uint16_t port, const uuid_t *uuid, double *ready_mb, double *settled_mb) {
    if (!client_network_connect(network, "127.0.0.1", port, uuid, "bench", nullptr)) {
        fprintf(stderr, "render_frame_bench: the client did not connect\n");
        return false;
    }
    g_quiet_frames = 0;
    const uint64_t start = time_monotonic_ms_get();
    const bool ready = _frames_until([] { return renderer_session_active() && g_renderer.ready; }, 180000);
    *ready_mb = _rss_mb();
    const bool settled = ready && _frames_until(_settled, 300000);
    *settled_mb = _rss_mb();
    printf("joined and settled in %.1f s%s\n", static_cast<double>(time_monotonic_ms_get() - start) / 1000.0,
           settled ? "" : " (did not settle)");
    if (!settled) {
        fprintf(stderr, "render_frame_bench: the world did not become ready and settle\n");
    }
    return settled;
}

// Leaving: the session ends in the world update that sees the connection closed; then the menu's frames. The resident
// memory after them.
double _leave(client_network_t *network) {
    client_network_disconnect(network);
    _frames_until([] { return !renderer_session_active(); }, 60000);
    for (int frame = 0; frame < 5; ++frame) {
        graphics_frame(g_graphics);
    }
    return _rss_mb();
}

// The frame benchmarks in a settled view, and their figures.
void _frame_figures(void) {
    RatioReporter reporter;
    bench_run(reporter);
    const double world = reporter.time("BM_FrameWorld");
    const double hidden = reporter.time("BM_FrameWorldHidden");
    const double fog_off = reporter.time("BM_FrameWorldFogOff");
    // The scene figures of a world frame (the last frames measured may have been hidden ones).
    graphics_frame(g_graphics);
    graphics_frame(g_graphics);
    renderer_gpu_stats_t stats{};
    renderer_gpu_stats_get(&stats);
    printf("render_frame: %.1f ms a frame with the world (%llu draw calls, %llu triangles), %.1f ms with the "
           "world hidden, %ux%u; the machine's other load adds to both\n",
           world * 1e3, static_cast<unsigned long long>(stats.scene_draws),
           static_cast<unsigned long long>(stats.scene_triangles), hidden * 1e3, stats.width, stats.height);
    // Where the world frame's device time goes (timestamps around each pass, smoothed over frames).
    static const char *const zones[RENDERER_GPU_ZONES] = {"frame",      "shadow", "scene", "clouds",
                                                          "volumetric", "bloom",  "final"};
    printf("render_frame: device time%s:", stats.valid ? "" : " (no timestamps)");
    for (uint32_t zone = 0; zone < RENDERER_GPU_ZONES; ++zone) {
        printf(" %s %.1f ms", zones[zone], static_cast<double>(stats.zones[zone]));
    }
    printf("\n");
    printf("render_frame: %.1f ms a frame with fog on, %.1f ms with fog off\n", world * 1e3, fog_off * 1e3);
    bench_figure("render_frame_world_over_hidden", hidden > 0 ? world / hidden : 0.0, BENCH_WHY_SOFTWARE_DRIVER);
    bench_figure("render_frame_fog_on_over_off", fog_off > 0 ? world / fog_off : 0.0, BENCH_WHY_SOFTWARE_DRIVER);
    bench_figure("render_frame_world_fps", world > 0 ? 1.0 / world : 0.0, BENCH_WHY_ABSOLUTE);
    bench_figure("render_frame_world_hidden_fps", hidden > 0 ? 1.0 / hidden : 0.0, BENCH_WHY_ABSOLUTE);
}

// Five sessions in the one client, the frame benchmarks in the first; the memory after each leave. The program's exit
// code.
int _sessions(client_network_t *network, uint16_t port, const uuid_t *uuid, double start_mb) {
    const double before_mb = _rss_mb();
    _memory_print("before joining");
    double left_mb[kSessions] = {};
    double heap_mb[kSessions] = {}; // the C library's heap in use after each leave
    double ready_mb = 0.0, settled_mb = 0.0, played_mb = 0.0;
    for (int session = 0; session < kSessions; ++session) {
        double ready = 0.0, settled = 0.0;
        if (!_join(network, port, uuid, &ready, &settled)) {
            return 1;
        }
        if (session == 0) {
            ready_mb = ready;
            settled_mb = settled;
            _memory_print("settled");
            _frame_figures();
            played_mb = _rss_mb();
        }
        left_mb[session] = _leave(network);
        heap_mb[session] = static_cast<double>(mallinfo2().uordblks) / 1048576.0;
        char moment[32];
        snprintf(moment, sizeof moment, "after leave %d", session + 1);
        _memory_print(moment);
    }
    printf("client memory (resident): %.0f MB at the start (no frame drawn), %.0f MB before joining, %.0f MB with the "
           "view ready, %.0f MB settled, %.0f MB after the frame benchmarks; after each leave:",
           start_mb, before_mb, ready_mb, settled_mb, played_mb);
    for (double mb : left_mb) {
        printf(" %.0f", mb);
    }
    printf(" MB\n");
    bench_figure("client_memory_left_over_before", before_mb > 0 ? left_mb[0] / before_mb : 0.0,
                 "what the first session leaves is mostly the software driver's, kept for the process's life; the "
                 "goal reads growth across sessions");
    bench_goal("client_memory_after_fifth_leave_over_first", left_mb[0] > 0 ? left_mb[kSessions - 1] / left_mb[0] : 0.0,
               "<=", 1.05);
    bench_figure("client_memory_in_world_growth_mb", played_mb - settled_mb, BENCH_WHY_ABSOLUTE);
    bench_figure("client_heap_in_use_after_fifth_leave_over_first",
                 heap_mb[0] > 0 ? heap_mb[kSessions - 1] / heap_mb[0] : 0.0,
                 "the software driver allocates from the same heap, so it is no measure of the client alone");
    return bench_goals_exit_code();
}

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    if (!bench_display_start("1280x720x24", &g_xvfb)) {
        fprintf(stderr, "render_frame_bench: Xvfb could not be started\n");
        process_destroy(g_xvfb);
        return 1;
    }
    char folder[] = "/tmp/render_frame_bench_XXXXXX";
    const std::string client_assets = bench_source_folder("assets");
    if (!mkdtemp(folder) || chdir(folder) != 0 || client_assets.empty()) {
        fprintf(stderr, "render_frame_bench: no working folder or client assets\n");
        process_destroy(g_xvfb);
        return 1;
    }
    const uint16_t port = static_cast<uint16_t>(20000 + (getpid() % 20000));
    if (!bench_game_server_start(port, &g_server)) {
        fprintf(stderr, "render_frame_bench: the server did not start\n");
        process_destroy(g_server);
        process_destroy(g_xvfb);
        return 1;
    }
    // No --no-config: the folder holds no configuration file yet, so this is the client's first start and it
    // chooses the graphics settings for the device; only the window is given. The client loads the content
    // plug-in from the folder the server was given it in ("plugins/vanilla"), as `make run` lays it out: the
    // figures are those of the client a player runs.
    const char *const args[] = {"bench",
                                "--assets-dir",
                                client_assets.c_str(),
                                "--plugins-dir",
                                "plugins",
                                "--logs-dir",
                                "client-logs",
                                "--log-level",
                                "warn",
                                "--graphics.fullscreen=false",
                                "--graphics.vsync=false",
                                "--graphics.resolution=1280x720"};
    engine_t *engine = app_engine_init(static_cast<int>(sizeof(args) / sizeof(args[0])), args, ENGINE_HOST_CLIENT);
    g_graphics = engine ? graphics_init() : nullptr;
    app_t *app = g_graphics && renderer_init(g_graphics) ? app_init(engine) : nullptr;
    client_network_t *network = app ? client_network_create() : nullptr;
    int code = 1;
    uuid_t uuid{};
    uuid.bytes[0] = 7;
    uuid.bytes[15] = 0x42;
    // The menu as the player sees it before joining: its first frames load the UI's fonts and their texture and
    // fill the swapchain's images, which the frames drawn after leaving hold as well, so both readings are of the
    // same menu. The reading before any frame is printed beside them.
    const double start_mb = _rss_mb();
    bool menu = network != nullptr;
    for (int frame = 0; menu && frame < 5; ++frame) {
        menu = graphics_frame(g_graphics);
    }
    if (menu) {
        const vk_gpu_info_t *gpu = g_graphics->vk->chosen_gpu;
        printf(
            "device: %s (%s), %llu MB device memory, anisotropic filtering %s (up to %.0fx)\n", gpu ? gpu->name : "?",
            gpu ? vk_gpu_type_name(gpu->type) : "?", static_cast<unsigned long long>(g_graphics->vk->vram_bytes >> 20),
            g_graphics->vk->anisotropy_supported ? "on" : "off", static_cast<double>(g_graphics->vk->max_anisotropy));
        _settings_print();
        code = _sessions(network, port, &uuid, start_mb);
    } else {
        fprintf(stderr, "render_frame_bench: the client did not start\n");
    }
    if (network) {
        client_network_disconnect(network);
    }
    if (g_graphics) {
        renderer_shutdown();
        graphics_shutdown();
    }
    client_network_destroy(network);
    if (app) {
        app_shutdown(app);
    }
    if (engine) {
        app_engine_shutdown(engine);
    }
    if (g_server) {
        process_signal_send(g_server, SIGTERM);
        process_wait(g_server);
        process_destroy(g_server);
    }
    process_destroy(g_xvfb);
    std::error_code error;
    fs::remove_all(folder, error);
    return code;
}
