// The terrain on screen against the real server: the built `server` program with the content plug-in on loopback
// and the client in this process (engine, graphics under a virtual X display with Mesa's software Vulkan, renderer,
// application, network session), as a player joins.
//
// render_join_to_ready_over_mesh_alone: from the connect to "renderer:ready" against meshing the same chunks (the
// slots meshed by then) again on the same mesh pool, with nothing else running. render_frame_cpu_over_record: the
// main thread's CPU time of a settled frame with the spawn area drawn (the mesher drained) against the CPU time of
// recording the world's draws (the renderer's prepass and world-draw hooks, timed inside the same frames). Figures:
// draw calls, triangles and shadow draws per frame, the mesh backlog when the world was ready, where each join's time
// went (network, render session start and its stages, camera chunk, ready) and where a frame's time went (world
// update, recording, the software driver's own work on the calling thread, the rest), for loading and settled frames.
// Beside the join figure, also without a goal: render_join_to_ready_without_driver_over_mesh_alone, the same join
// less the main thread's wall time inside the Vulkan calls (fence waits, presents, acquires, submits, pipeline
// creations), which with the software driver is its shading, its first-use shader compiles and its copies to the X
// server; each join's frames from the session start to ready are split the same way.
//
// The joins: three in a row in one working folder, so the first starts with empty caches (no compiled shaders in
// "cache/shaders", no "cache/pipelines.bin") and the later ones find what the first wrote, as a player's second game
// does; each round prints its shader loads (compiled, or taken from the cache), its pipeline creations and the wall
// time of each join frame. The join figure is read on the fastest round (a warm one). The client joins with
// graphics.render_distance=1, MSAA and bloom off: at the default distance of 2 the ready world still holds the same
// six meshed chunks (the ready check waits for the camera's chunk, which is meshed first), so the baseline does not
// grow with it, and the frame figures below are read with these settings.
#include "bench_display.h"
#include "bench_game_server.h"
#include "bench_ratio.h"

#include "app/app.h"
#include "client/graphics.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/platform/uuid.h"
#include "net/client.h"
#include "render/r_pipeline_store.h"
#include "render/r_shader.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

process_t *g_xvfb = nullptr;
process_t *g_server = nullptr;

uint64_t _thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// The renderer's hooks, timed in the frames that run them: the recording hooks (the baseline) and the world update.
uint64_t g_record_ns = 0;
uint64_t g_update_ns = 0;

// The software driver's own work on the calling thread. Mesa's lavapipe runs the submitted command buffers on its
// own threads, but acquiring an image, waiting for a frame's fence and presenting (a copy of the image to the X
// server made on the CPU) run on the caller; on a real GPU that is the GPU's and the display's time. The frame
// figure states it beside itself; the volk entry points are wrapped to time it.
uint64_t g_driver_ns = 0;
// The join's figures: wall µs the main thread spends inside the Vulkan calls, by kind. With the software driver that
// is the driver's own work for the calling thread: waiting for its queue to run what was submitted (uploads and
// frames: shading, clears, the first use of each shader variant compiled), copying a frame to the X server, and
// compiling pipelines at their creation. The rest of a join's time is the program's own.
enum DriverCall : uint32_t { CALL_WAIT, CALL_PRESENT, CALL_ACQUIRE, CALL_SUBMIT, CALL_PIPELINES, CALL_COUNT };
const char *const _CALL_NAMES[CALL_COUNT] = {"fence and idle waits", "presents", "acquires", "submits",
                                             "pipeline creations"};
uint64_t g_call_us[CALL_COUNT] = {};
PFN_vkDeviceWaitIdle g_wait_idle = nullptr;

double _ms(uint64_t us) {
    return static_cast<double>(us) / 1000.0;
}

uint64_t _driver_wall_us(void) {
    uint64_t sum = 0;
    for (const uint64_t us : g_call_us) {
        sum += us;
    }
    return sum;
}

// The same split by entry point: present, submit, fence waits, acquire.
enum DriverPart : uint32_t { DRIVER_PRESENT, DRIVER_SUBMIT, DRIVER_WAIT, DRIVER_ACQUIRE, DRIVER_PARTS };
uint64_t g_driver_part_ns[DRIVER_PARTS] = {};

void _driver_add(DriverPart part, uint64_t ns) {
    g_driver_ns += ns;
    g_driver_part_ns[part] += ns;
}

// Pipeline creations (the driver compiles the stages there): count and wall µs, for the join's figures.
uint32_t g_pipelines = 0;
uint64_t g_pipeline_us = 0;
PFN_vkCreateGraphicsPipelines g_create_pipelines = nullptr;
PFN_vkQueuePresentKHR g_present = nullptr;
PFN_vkQueueSubmit2 g_submit = nullptr;
PFN_vkWaitForFences g_wait = nullptr;
PFN_vkAcquireNextImageKHR g_acquire = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL _timed_present(VkQueue queue, const VkPresentInfoKHR *info) {
    const uint64_t start = _thread_cpu_ns();
    const uint64_t wall = time_monotonic_us_get();
    const VkResult r = g_present(queue, info);
    _driver_add(DRIVER_PRESENT, _thread_cpu_ns() - start);
    g_call_us[CALL_PRESENT] += time_monotonic_us_get() - wall;
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL _timed_submit(VkQueue queue, uint32_t count, const VkSubmitInfo2 *submits,
                                             VkFence fence) {
    const uint64_t start = _thread_cpu_ns();
    const uint64_t wall = time_monotonic_us_get();
    const VkResult r = g_submit(queue, count, submits, fence);
    _driver_add(DRIVER_SUBMIT, _thread_cpu_ns() - start);
    g_call_us[CALL_SUBMIT] += time_monotonic_us_get() - wall;
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL _timed_wait(VkDevice device, uint32_t count, const VkFence *fences, VkBool32 all,
                                           uint64_t timeout) {
    const uint64_t start = _thread_cpu_ns();
    const uint64_t wall = time_monotonic_us_get();
    const VkResult r = g_wait(device, count, fences, all, timeout);
    _driver_add(DRIVER_WAIT, _thread_cpu_ns() - start);
    g_call_us[CALL_WAIT] += time_monotonic_us_get() - wall;
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL _timed_acquire(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                              VkSemaphore semaphore, VkFence fence, uint32_t *index) {
    const uint64_t start = _thread_cpu_ns();
    const uint64_t wall = time_monotonic_us_get();
    const VkResult r = g_acquire(device, swapchain, timeout, semaphore, fence, index);
    _driver_add(DRIVER_ACQUIRE, _thread_cpu_ns() - start);
    g_call_us[CALL_ACQUIRE] += time_monotonic_us_get() - wall;
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL _timed_create_pipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo *infos,
                                                       const VkAllocationCallbacks *allocator, VkPipeline *pipelines) {
    const uint64_t start = time_monotonic_us_get();
    const VkResult r = g_create_pipelines(device, cache, count, infos, allocator, pipelines);
    g_pipeline_us += time_monotonic_us_get() - start;
    g_call_us[CALL_PIPELINES] += time_monotonic_us_get() - start;
    g_pipelines += count;
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL _timed_wait_idle(VkDevice device) {
    const uint64_t wall = time_monotonic_us_get();
    const VkResult r = g_wait_idle(device);
    g_call_us[CALL_WAIT] += time_monotonic_us_get() - wall;
    return r;
}

void _driver_timing_install(void) {
    g_create_pipelines = vkCreateGraphicsPipelines;
    vkCreateGraphicsPipelines = _timed_create_pipelines;
    g_present = vkQueuePresentKHR;
    g_submit = vkQueueSubmit2;
    g_wait = vkWaitForFences;
    g_acquire = vkAcquireNextImageKHR;
    vkQueuePresentKHR = _timed_present;
    vkQueueSubmit2 = _timed_submit;
    vkWaitForFences = _timed_wait;
    vkAcquireNextImageKHR = _timed_acquire;
    g_wait_idle = vkDeviceWaitIdle;
    vkDeviceWaitIdle = _timed_wait_idle;
}

// Wall µs of the hooks for the join's frames, and of the driver's calls made inside them.
uint64_t g_update_wall_us = 0, g_update_driver_us = 0;
uint64_t g_record_wall_us = 0, g_record_driver_us = 0;

void _timed_update(graphics_t *g, void *user) {
    const uint64_t start = _thread_cpu_ns();
    const uint64_t wall = time_monotonic_us_get(), driver = _driver_wall_us();
    _world_update(g, user);
    g_update_ns += _thread_cpu_ns() - start;
    g_update_wall_us += time_monotonic_us_get() - wall;
    g_update_driver_us += _driver_wall_us() - driver;
}

void _timed_prepass(graphics_t *g, VkCommandBuffer cb, void *user) {
    const uint64_t start = _thread_cpu_ns();
    const uint64_t wall = time_monotonic_us_get(), driver = _driver_wall_us();
    _world_prepass(g, cb, user);
    g_record_ns += _thread_cpu_ns() - start;
    g_record_wall_us += time_monotonic_us_get() - wall;
    g_record_driver_us += _driver_wall_us() - driver;
}

void _timed_draw(graphics_t *g, VkCommandBuffer cb, void *user) {
    const uint64_t start = _thread_cpu_ns();
    const uint64_t wall = time_monotonic_us_get(), driver = _driver_wall_us();
    _world_draw(g, cb, user);
    g_record_ns += _thread_cpu_ns() - start;
    g_record_wall_us += time_monotonic_us_get() - wall;
    g_record_driver_us += _driver_wall_us() - driver;
}

// Where a join's time goes: the moments (µs after the connect) at which each step was first seen between frames.
enum Mark : uint32_t {
    MARK_PLAYING,     // the network session reached the playing state (handshake and asset sync done)
    MARK_SESSION,     // the render session started
    MARK_CAMERA_HELD, // the camera chunk is in the client store
    MARK_CAMERA_SLOT, // it has a slot
    MARK_READY,
    MARK_COUNT
};
const char *const _MARK_NAMES[MARK_COUNT] = {"playing", "session", "camera chunk held", "camera slot", "ready"};

// Where one join frame's wall time went: the world update and the recording hooks (each with the driver's calls made
// inside them), and the driver's calls of the frame as a whole.
struct FrameSplit {
    double wall_ms = 0;
    double update_ms = 0, update_driver_ms = 0;
    double record_ms = 0, record_driver_ms = 0;
    double driver_ms = 0;
};

struct Trace {
    uint64_t start_us = 0;
    uint64_t at_us[MARK_COUNT] = {};
    uint32_t frames = 0;
    uint32_t frames_at[MARK_COUNT] = {};
    std::vector<double> frame_ms; // wall time of each join frame
    std::vector<FrameSplit> splits;
    uint64_t call_us[CALL_COUNT] = {}; // the driver's calls over the whole join
};
Trace *g_trace = nullptr;

void _trace_mark(Mark mark, bool reached) {
    if (g_trace && reached && !g_trace->at_us[mark]) {
        g_trace->at_us[mark] = time_monotonic_us_get() - g_trace->start_us;
        g_trace->frames_at[mark] = g_trace->frames;
    }
}

void _trace_frame(void) {
    if (!g_trace) {
        return;
    }
    g_trace->frames += 1;
    client_network_t *network = client_network_get();
    _trace_mark(MARK_PLAYING, network && client_network_state_get(network) == CLIENT_NET_PLAYING);
    _trace_mark(MARK_SESSION, renderer_session_active());
    if (renderer_session_active()) {
        const chunk_pos_t camera{g_renderer.camera_chunk[0], g_renderer.camera_chunk[1], g_renderer.camera_chunk[2]};
        chunk_store_t *store = network ? client_network_chunk_store_get(network) : nullptr;
        _trace_mark(MARK_CAMERA_HELD, store && chunk_store_contains(store, camera));
        _trace_mark(MARK_CAMERA_SLOT, _slot_find(camera) != nullptr);
    }
    _trace_mark(MARK_READY, renderer_session_active() && g_renderer.ready);
}

// Main-thread CPU of measured frames, split by where it went.
struct FrameTimes {
    std::vector<double> frame, record, update, driver;
    std::vector<double> driver_part[DRIVER_PARTS]; // parts of the driver's work
    struct Medians {
        double frame, record, update, driver;
    };
    static double median(std::vector<double> v) {
        if (v.empty()) {
            return 0.0;
        }
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    Medians medians() const { return {median(frame), median(record), median(update), median(driver)}; }
};

struct Round {
    double join_to_ready_s = 0;
    double mesh_alone_s = 0;
    uint32_t chunks = 0;
    uint32_t backlog = 0;
    uint64_t draw_calls = 0;
    uint64_t triangles = 0;
    uint32_t shadow_draws = 0;
    Trace trace;
    renderer_start_timings_t start{};
    r_shader_stats_t shaders{}; // this join's loads
    uint32_t pipelines = 0;
    double pipeline_ms = 0;
    uint32_t cached_shaders = 0; // in the shader cache when the join began
    uint64_t pipeline_bytes = 0; // of the pipeline cache file then
    uint32_t settle_frames = 0;
    uint32_t settle_backlog = 0;
};

uint64_t _file_size(const char *path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

uint32_t _folder_entries(const char *path) {
    std::error_code error;
    uint32_t n = 0;
    for (auto it = fs::directory_iterator(path, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        n += 1;
    }
    return n;
}

void _trace_print(const Round &r) {
    printf("join:");
    for (uint32_t m = 0; m < MARK_COUNT; ++m) {
        printf(" %s %.1f ms (frame %u)%s", _MARK_NAMES[m], static_cast<double>(r.trace.at_us[m]) / 1000.0,
               r.trace.frames_at[m], m + 1 < MARK_COUNT ? "," : "\n");
    }
    printf("session start %.1f ms:", r.start.total_ms);
    for (uint32_t s = 0; s < RENDERER_START_STAGES; ++s) {
        printf(" %s %.1f%s", renderer_start_stage_name(s), r.start.stage_ms[s],
               s + 1 < RENDERER_START_STAGES ? "," : "\n");
    }
    printf("shaders: %u compiled, %u from the cache, %.1f ms; %u pipeline(s) created in %.1f ms\n", r.shaders.compiled,
           r.shaders.cache_hits, r.shaders.load_ms, r.pipelines, r.pipeline_ms);
    printf("join frames (wall ms):");
    for (const double ms : r.trace.frame_ms) {
        printf(" %.0f", ms);
    }
    printf("\n");
    // The frames from the session's start to ready, split into the program's own time and the driver's.
    const uint32_t first = r.trace.frames_at[MARK_SESSION], last = r.trace.frames_at[MARK_READY];
    for (uint32_t f = first; f >= 1 && f <= last && f <= r.trace.splits.size(); ++f) {
        const FrameSplit &s = r.trace.splits[f - 1];
        const double frame_driver = s.driver_ms - s.update_driver_ms - s.record_driver_ms;
        printf("  frame %u%s: wall %.0f ms = ours %.0f (world update %.0f%s, recording %.0f, the rest %.0f) + driver "
               "%.0f (in the world update %.0f, in the recording %.0f, the frame's own %.0f)\n",
               f, f == first ? " (session start)" : (f == last ? " (ready)" : ""), s.wall_ms, s.wall_ms - s.driver_ms,
               s.update_ms - s.update_driver_ms, f == first ? " with the session start" : "",
               s.record_ms - s.record_driver_ms, s.wall_ms - s.update_ms - s.record_ms - frame_driver, s.driver_ms,
               s.update_driver_ms, s.record_driver_ms, frame_driver);
    }
    uint64_t driver_us = 0;
    printf("join inside the driver:");
    for (uint32_t k = 0; k < CALL_COUNT; ++k) {
        driver_us += r.trace.call_us[k];
        printf(" %s %.0f ms%s", _CALL_NAMES[k], _ms(r.trace.call_us[k]), k + 1 < CALL_COUNT ? "," : "");
    }
    printf("; in all %.0f ms of %.0f ms\n", _ms(driver_us), r.join_to_ready_s * 1000.0);
}

double _join_driver_s(const Round &r) {
    uint64_t us = 0;
    for (const uint64_t call : r.trace.call_us) {
        us += call;
    }
    return static_cast<double>(us) / 1e6;
}

bool _frames_until(graphics_t *g, bool (*done)(void), uint64_t deadline_ms) {
    const uint64_t end = time_monotonic_ms_get() + deadline_ms;
    while (time_monotonic_ms_get() < end) {
        const uint64_t frame_start = time_monotonic_us_get();
        uint64_t calls_before[CALL_COUNT];
        memcpy(calls_before, g_call_us, sizeof(calls_before));
        g_update_wall_us = g_update_driver_us = g_record_wall_us = g_record_driver_us = 0;
        if (!graphics_frame(g)) {
            return false;
        }
        if (g_trace) {
            FrameSplit split;
            split.wall_ms = _ms(time_monotonic_us_get() - frame_start);
            split.update_ms = _ms(g_update_wall_us);
            split.update_driver_ms = _ms(g_update_driver_us);
            split.record_ms = _ms(g_record_wall_us);
            split.record_driver_ms = _ms(g_record_driver_us);
            for (uint32_t k = 0; k < CALL_COUNT; ++k) {
                g_trace->call_us[k] += g_call_us[k] - calls_before[k];
                split.driver_ms += _ms(g_call_us[k] - calls_before[k]);
            }
            g_trace->frame_ms.push_back(split.wall_ms);
            g_trace->splits.push_back(split);
        }
        _trace_frame();
        if (done()) {
            return true;
        }
    }
    return false;
}

bool _ready(void) {
    return renderer_session_active() && g_renderer.ready;
}

uint32_t _done_count(void) {
    uint32_t n = 0;
    thread_mutex_lock(&g_renderer.done_mutex);
    for (r_mesh_job_t *job = g_r_terrain.done; job; job = job->next) {
        n += 1;
    }
    thread_mutex_unlock(&g_renderer.done_mutex);
    return n;
}

// Slots waiting for a mesh or with a job in flight, and finished jobs not installed yet.
uint32_t _backlog(void) {
    uint32_t n = _done_count();
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        n += (g_r_terrain.slots[i].dirty || !g_r_terrain.slots[i].idle) ? 1 : 0;
    }
    return n;
}

// One join: connect, frames until ready; then the chunks meshed by then are meshed again, alone.
bool _round(graphics_t *g, client_network_t *network, uint16_t port, uint8_t seed, Round *out) {
    uuid_t uuid{};
    uuid.bytes[0] = seed;
    uuid.bytes[15] = 0x42;
    Trace trace;
    trace.start_us = time_monotonic_us_get();
    g_trace = &trace;
    const uint64_t start = trace.start_us;
    out->cached_shaders = _folder_entries(R_SHADER_CACHE_DIR);
    out->pipeline_bytes = _file_size(R_PIPELINE_STORE_PATH);
    r_shader_stats_t shaders_before{};
    r_shader_stats_get(&shaders_before);
    const uint32_t pipelines_before = g_pipelines;
    const uint64_t pipeline_us_before = g_pipeline_us;
    if (!client_network_connect(network, "127.0.0.1", port, &uuid, "bench", nullptr)) {
        return false;
    }
    const bool ready = _frames_until(g, _ready, 120000);
    g_trace = nullptr;
    if (!ready) {
        return false;
    }
    out->join_to_ready_s = static_cast<double>(time_monotonic_us_get() - start) / 1e6;
    out->trace = trace;
    r_shader_stats_get(&out->shaders);
    out->shaders.compiled -= shaders_before.compiled;
    out->shaders.cache_hits -= shaders_before.cache_hits;
    out->shaders.load_ms -= shaders_before.load_ms;
    out->pipelines = g_pipelines - pipelines_before;
    out->pipeline_ms = static_cast<double>(g_pipeline_us - pipeline_us_before) / 1000.0;
    renderer_start_timings_get(&out->start);
    std::vector<chunk_pos_t> meshed;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        out->backlog += (g_r_terrain.slots[i].dirty || !g_r_terrain.slots[i].idle) ? 1 : 0;
        if (g_r_terrain.slots[i].meshed) {
            meshed.push_back(g_r_terrain.slots[i].pos);
        }
    }
    out->chunks = static_cast<uint32_t>(meshed.size());
    // The baseline: the same chunks through the same dispatch and pool, the world update stopped meanwhile (the
    // jobs still in flight finish first).
    while (g_r_terrain.jobs_in_flight > _done_count()) {
        thread_sleep_ms(1);
    }
    for (int i = 0; i < 40; ++i) {
        _mesh_reap();
    }
    const uint64_t mesh_start = time_monotonic_us_get();
    uint32_t sent = 0;
    for (const chunk_pos_t &pos : meshed) {
        r_chunk_slot_t *slot = _slot_find(pos);
        if (slot && slot->idle) {
            slot->pending_bricks = 0;
            if (_chunk_dispatch(pos, 0)) {
                slot->idle = 0;
                sent += 1;
            }
        }
    }
    while (_done_count() < sent) {
        thread_sleep_ms(1);
    }
    out->mesh_alone_s = static_cast<double>(time_monotonic_us_get() - mesh_start) / 1e6;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    if (!bench_display_start("640x360x24", &g_xvfb)) {
        fprintf(stderr, "render_terrain_bench: Xvfb could not be started\n");
        process_destroy(g_xvfb);
        return 1;
    }
    char folder[] = "/tmp/render_terrain_bench_XXXXXX";
    const std::string client_assets = bench_source_folder("assets");
    if (!mkdtemp(folder) || chdir(folder) != 0 || client_assets.empty()) {
        fprintf(stderr, "render_terrain_bench: no working folder or client assets\n");
        process_destroy(g_xvfb);
        return 1;
    }
    const uint16_t port = static_cast<uint16_t>(20000 + (getpid() % 20000));
    if (!bench_game_server_start(port, &g_server)) {
        fprintf(stderr, "render_terrain_bench: the server did not start\n");
        process_destroy(g_server);
        process_destroy(g_xvfb);
        return 1;
    }
    const char *const args[] = {"bench",
                                "--no-config",
                                "--assets-dir",
                                client_assets.c_str(),
                                "--plugins-dir",
                                "/nonexistent",
                                "--logs-dir",
                                "client-logs",
                                "--log-level",
                                "warn",
                                "--graphics.fullscreen=false",
                                "--graphics.vsync=false",
                                "--graphics.resolution=640x360",
                                "--graphics.msaa=1",
                                "--graphics.bloom=0",
                                "--graphics.render-distance=1"};
    engine_t *engine = app_engine_init(static_cast<int>(sizeof(args) / sizeof(args[0])), args, ENGINE_HOST_CLIENT);
    graphics_t *g = engine ? graphics_init() : nullptr;
    app_t *app = g && renderer_init(g) ? app_init(engine) : nullptr;
    client_network_t *network = app ? client_network_create() : nullptr;
    int code = 1;
    if (network) {
        graphics_world_hooks_set(g, _timed_update, _timed_draw, nullptr);
        graphics_world_prepass_set(g, _timed_prepass);
        _driver_timing_install();
        std::vector<double> join_s, mesh_s;
        std::vector<uint32_t> chunks;
        std::vector<double> driver_s;
        FrameTimes loading, settled;
        Round last{};
        bool ok = true;
        for (uint8_t round = 0; round < 3 && ok; ++round) {
            Round r{};
            ok = _round(g, network, port, static_cast<uint8_t>(round + 1), &r);
            if (!ok) {
                break;
            }
            printf("round %u (%s caches: %u compiled shader(s), pipeline cache %llu bytes): join to ready %.3f s, %u "
                   "chunk(s) meshed alone %.3f s\n",
                   round + 1u, r.cached_shaders == 0 ? "cold" : "warm", r.cached_shaders,
                   static_cast<unsigned long long>(r.pipeline_bytes), r.join_to_ready_s, r.chunks, r.mesh_alone_s);
            _trace_print(r);
            join_s.push_back(r.join_to_ready_s);
            mesh_s.push_back(r.mesh_alone_s);
            driver_s.push_back(_join_driver_s(r));
            chunks.push_back(r.chunks);
            last = r;
            // Frames with the spawn area drawn. The first rounds measure them while the join's meshes are still
            // being installed (a loading frame also uploads finished meshes); the last round first lets the mesher
            // drain and measures settled frames, which the frame figure is read on. What a settled frame is here: full
            // detail at render distance 1 (a player's default is 2), far terrain on at its default distance and still
            // streaming in (its meshes are installed, up to 8 or 32 a frame), the weather held clear by the server,
            // the player standing still. The mesher need not drain within the 60 frames: the backlog is printed.
            const bool settled_round = round == 2;
            uint32_t settle = 0;
            for (; settled_round && settle < 60 && _backlog() > 0; ++settle) {
                graphics_frame(g);
            }
            for (int frame = 0; frame < 5; ++frame) {
                graphics_frame(g);
            }
            FrameTimes &times = settled_round ? settled : loading;
            if (settled_round) {
                last.settle_frames = settle;
                last.settle_backlog = _backlog();
            }
            for (int frame = 0; frame < 20; ++frame) {
                g_record_ns = 0;
                g_update_ns = 0;
                g_driver_ns = 0;
                std::fill(std::begin(g_driver_part_ns), std::end(g_driver_part_ns), 0);
                const uint64_t start = _thread_cpu_ns();
                graphics_frame(g);
                times.frame.push_back(static_cast<double>(_thread_cpu_ns() - start));
                times.record.push_back(static_cast<double>(g_record_ns));
                times.update.push_back(static_cast<double>(g_update_ns));
                times.driver.push_back(static_cast<double>(g_driver_ns));
                for (uint32_t p = 0; p < DRIVER_PARTS; ++p) {
                    times.driver_part[p].push_back(static_cast<double>(g_driver_part_ns[p]));
                }
            }
            last.draw_calls = g_r_terrain.draw_calls;
            last.triangles = g_r_terrain.triangles;
            last.shadow_draws = g_r_terrain.shadow_draws;
            client_network_disconnect(network);
            _frames_until(
                g, [] { return !renderer_session_active(); }, 30000);
        }
        if (ok && !join_s.empty()) {
            // The fastest join against meshing its own chunks: rounds may end with different chunk counts, so the
            // baseline is that round's, never another round's smaller one.
            const size_t fastest = static_cast<size_t>(std::min_element(join_s.begin(), join_s.end()) - join_s.begin());
            const double join = join_s[fastest];
            const double mesh = mesh_s[fastest];
            const double join_driver = driver_s[fastest];
            printf("join to ready %.3f s (round %zu, the fastest; the cold first %.3f s), the same %u chunks meshed "
                   "alone %.3f s; mesh backlog at ready %u slot(s)\n",
                   join, fastest + 1, join_s.front(), chunks[fastest], mesh, last.backlog);
            const FrameTimes::Medians load = loading.medians();
            const FrameTimes::Medians set = settled.medians();
            printf("loading frames: CPU %.2f ms = world update %.2f + recording %.2f + driver %.2f + other %.2f\n",
                   load.frame / 1e6, load.update / 1e6, load.record / 1e6, load.driver / 1e6,
                   (load.frame - load.update - load.record - load.driver) / 1e6);
            printf("settled frames (after %u frame(s) waiting for the mesher to drain, backlog then %u): CPU %.2f ms = "
                   "world update %.2f + "
                   "recording %.2f + driver %.2f + other %.2f; %llu draw calls, %llu triangles, %u shadow draws\n",
                   last.settle_frames, last.settle_backlog, set.frame / 1e6, set.update / 1e6, set.record / 1e6,
                   set.driver / 1e6, (set.frame - set.update - set.record - set.driver) / 1e6,
                   static_cast<unsigned long long>(last.draw_calls), static_cast<unsigned long long>(last.triangles),
                   last.shadow_draws);
            printf("settled driver work (medians): present %.2f ms, submit %.2f ms, fence waits %.2f ms, acquire "
                   "%.2f ms\n",
                   FrameTimes::median(settled.driver_part[DRIVER_PRESENT]) / 1e6,
                   FrameTimes::median(settled.driver_part[DRIVER_SUBMIT]) / 1e6,
                   FrameTimes::median(settled.driver_part[DRIVER_WAIT]) / 1e6,
                   FrameTimes::median(settled.driver_part[DRIVER_ACQUIRE]) / 1e6);
            // Beside it: the same frame without the software driver's own work on the calling thread.
            bench_figure("render_frame_cpu_without_driver_over_record",
                         set.record > 0 ? (set.frame - set.driver) / set.record : 0.0,
                         "an estimate of the client's part: the driver also works on threads of its own, which the "
                         "split misses");
            // Beside the join figure: the same join without the main thread's time inside the driver's calls.
            bench_figure("render_join_to_ready_without_driver_over_mesh_alone",
                         mesh > 0 ? (join - join_driver) / mesh : 0.0,
                         "an estimate of the client's part: the driver also works on threads of its own, which the "
                         "split misses");
            const double frame = set.frame;
            const double record = set.record;
            // Figures without a goal: under the software driver the driver's own work on the calling thread is
            // most of the join and a large part of the frame, so neither ratio measures the renderer's own cost.
            bench_figure("render_join_to_ready_over_mesh_alone", mesh > 0 ? join / mesh : 0.0,
                         BENCH_WHY_SOFTWARE_DRIVER);
            bench_figure("render_frame_cpu_over_record", record > 0 ? frame / record : 0.0, BENCH_WHY_SOFTWARE_DRIVER);
            code = bench_goals_exit_code();
        } else {
            fprintf(stderr, "render_terrain_bench: a join did not reach the ready world\n");
        }
    }
    if (network) {
        client_network_disconnect(network);
    }
    if (g) {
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
