// The terrain on screen against the real server: the built `server` program with the content plug-in on loopback
// and the client in this process (engine, graphics under a virtual X display with Mesa's software Vulkan, renderer,
// application, network session), as a player joins.
//
// render_join_to_ready_over_mesh_alone: from the connect to "renderer:ready" against meshing the same chunks (the
// slots meshed by then) again on the same mesh pool, with nothing else running. render_frame_cpu_over_record: the
// main thread's CPU time of a frame with the spawn area drawn against the CPU time of recording the world's draws
// (the renderer's prepass and world-draw hooks, timed inside the same frames). Figures: draw calls, triangles and
// shadow draws per frame, and the mesh backlog when the world was ready.
#include "bench_ratio.h"

#include "app/app.h"
#include "client/graphics.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/platform/uuid.h"
#include "net/client.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path _exe_folder() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return {};
    }
    exe[n] = '\0';
    return fs::path(exe).parent_path();
}

// The repository's folder rel, found from the program's folder (build-bench/..) or the working folder.
std::string _source_folder(const char *rel) {
    for (const fs::path &c : {_exe_folder().parent_path() / rel, fs::current_path() / rel}) {
        if (fs::is_directory(c)) {
            return c.string();
        }
    }
    return {};
}

process_t *g_xvfb = nullptr;
process_t *g_server = nullptr;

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
    std::string display = ":";
    display.append(number, 0, end);
    setenv("DISPLAY", display.c_str(), 1);
    const char *lvp = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    if (fs::exists(lvp)) {
        setenv("VK_ICD_FILENAMES", lvp, 1);
    }
    return true;
}

std::string _read(const fs::path &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The server in the working folder (a fresh temporary one) with the content plug-in beside it.
bool _server_start(uint16_t port) {
    const fs::path exe = _exe_folder();
    const std::string assets = _source_folder("plugins/vanilla/assets");
    const std::string server_assets = _source_folder("server-assets");
    std::error_code error;
    fs::create_directories("plugins/vanilla", error);
    fs::copy_file(exe / "vanilla" / "vanilla.so", "plugins/vanilla/vanilla.so", error);
    if (error || assets.empty() || server_assets.empty()) {
        return false;
    }
    fs::copy(assets, "plugins/vanilla/assets", fs::copy_options::recursive, error);
    // Mid-morning under a clear sky, as a player who joins would like it.
    fs::create_directories("scripts", error);
    std::ofstream("scripts/init.lua") << "Worlds.current():setTimeOfDay(0.1)\n"
                                      << "Weather.force(0, 0, 'clear', 100000, nil, 4096)\n";
    const std::string program = (exe / "server").string();
    const std::string port_text = std::to_string(port);
    const char *const argv[] = {program.c_str(),
                                "--assets-dir",
                                server_assets.c_str(),
                                "--no-console",
                                "--server.port",
                                port_text.c_str(),
                                "--server.discoverable=false",
                                "--server.address",
                                "127.0.0.1",
                                "--server.spawn-pregen-radius",
                                "0",
                                "--world.seed",
                                "1",
                                nullptr};
    g_server = process_create(program.c_str(), argv);
    if (!g_server) {
        return false;
    }
    const uint64_t deadline = time_monotonic_ms_get() + 60000;
    while (time_monotonic_ms_get() < deadline) {
        for (const auto &entry : fs::directory_iterator("logs", error)) {
            if (entry.path().filename().string().rfind("server-", 0) == 0 &&
                _read(entry.path()).find("Server ready") != std::string::npos) {
                return true;
            }
        }
        thread_sleep_ms(50);
    }
    return false;
}

uint64_t _thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// The renderer's recording hooks, timed in the frames that run them.
uint64_t g_record_ns = 0;

void _timed_prepass(graphics_t *g, VkCommandBuffer cb, void *user) {
    const uint64_t start = _thread_cpu_ns();
    _world_prepass(g, cb, user);
    g_record_ns += _thread_cpu_ns() - start;
}

void _timed_draw(graphics_t *g, VkCommandBuffer cb, void *user) {
    const uint64_t start = _thread_cpu_ns();
    _world_draw(g, cb, user);
    g_record_ns += _thread_cpu_ns() - start;
}

struct Round {
    double join_to_ready_s = 0;
    double mesh_alone_s = 0;
    uint32_t chunks = 0;
    uint32_t backlog = 0;
    uint64_t draw_calls = 0;
    uint64_t triangles = 0;
    uint32_t shadow_draws = 0;
};

bool _frames_until(graphics_t *g, bool (*done)(void), uint64_t deadline_ms) {
    const uint64_t end = time_monotonic_ms_get() + deadline_ms;
    while (time_monotonic_ms_get() < end) {
        if (!graphics_frame(g)) {
            return false;
        }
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

// One join: connect, frames until ready; then the chunks meshed by then are meshed again, alone.
bool _round(graphics_t *g, client_network_t *network, uint16_t port, uint8_t seed, Round *out) {
    uuid_t uuid{};
    uuid.bytes[0] = seed;
    uuid.bytes[15] = 0x42;
    const uint64_t start = time_monotonic_us_get();
    if (!client_network_connect(network, "127.0.0.1", port, &uuid, "bench", nullptr)) {
        return false;
    }
    if (!_frames_until(g, _ready, 120000)) {
        return false;
    }
    out->join_to_ready_s = static_cast<double>(time_monotonic_us_get() - start) / 1e6;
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
    if (!_display_start()) {
        fprintf(stderr, "render_terrain_bench: Xvfb could not be started\n");
        process_destroy(g_xvfb);
        return 1;
    }
    char folder[] = "/tmp/render_terrain_bench_XXXXXX";
    const std::string client_assets = _source_folder("assets");
    if (!mkdtemp(folder) || chdir(folder) != 0 || client_assets.empty()) {
        fprintf(stderr, "render_terrain_bench: no working folder or client assets\n");
        process_destroy(g_xvfb);
        return 1;
    }
    const uint16_t port = static_cast<uint16_t>(20000 + (getpid() % 20000));
    if (!_server_start(port)) {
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
                                "--graphics.render_distance=1"};
    engine_t *engine = app_engine_init(static_cast<int>(sizeof(args) / sizeof(args[0])), args, ENGINE_HOST_CLIENT);
    graphics_t *g = engine ? graphics_init() : nullptr;
    app_t *app = g && renderer_init(g) ? app_init(engine) : nullptr;
    client_network_t *network = app ? client_network_create() : nullptr;
    int code = 1;
    if (network) {
        graphics_world_hooks_set(g, _world_update, _timed_draw, nullptr);
        graphics_world_prepass_set(g, _timed_prepass);
        std::vector<double> join_s, mesh_s, frame_ns, record_ns;
        Round last{};
        bool ok = true;
        for (uint8_t round = 0; round < 3 && ok; ++round) {
            Round r{};
            ok = _round(g, network, port, static_cast<uint8_t>(round + 1), &r);
            if (!ok) {
                break;
            }
            join_s.push_back(r.join_to_ready_s);
            mesh_s.push_back(r.mesh_alone_s);
            last = r;
            // Frames with the spawn area drawn.
            for (int frame = 0; frame < 10; ++frame) {
                graphics_frame(g);
            }
            for (int frame = 0; frame < 20; ++frame) {
                g_record_ns = 0;
                const uint64_t start = _thread_cpu_ns();
                graphics_frame(g);
                frame_ns.push_back(static_cast<double>(_thread_cpu_ns() - start));
                record_ns.push_back(static_cast<double>(g_record_ns));
            }
            last.draw_calls = g_r_terrain.draw_calls;
            last.triangles = g_r_terrain.triangles;
            last.shadow_draws = g_r_terrain.shadow_draws;
            client_network_disconnect(network);
            _frames_until(
                g, [] { return !renderer_session_active(); }, 30000);
        }
        if (ok && !join_s.empty()) {
            const double join = *std::min_element(join_s.begin(), join_s.end());
            const double mesh = *std::min_element(mesh_s.begin(), mesh_s.end());
            std::sort(frame_ns.begin(), frame_ns.end());
            std::sort(record_ns.begin(), record_ns.end());
            const double frame = frame_ns[frame_ns.size() / 2];
            const double record = record_ns[record_ns.size() / 2];
            printf("join to ready %.3f s, the same %u chunks meshed alone %.3f s; mesh backlog at ready %u slot(s)\n",
                   join, last.chunks, mesh, last.backlog);
            printf("frame CPU %.2f ms, recording %.2f ms; %llu draw calls, %llu triangles, %u shadow draws\n",
                   frame / 1e6, record / 1e6, static_cast<unsigned long long>(last.draw_calls),
                   static_cast<unsigned long long>(last.triangles), last.shadow_draws);
            bench_goal("render_join_to_ready_over_mesh_alone", mesh > 0 ? join / mesh : 0.0, "<=", 1.5);
            bench_goal("render_frame_cpu_over_record", record > 0 ? frame / record : 0.0, "<=", 2.0);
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
