// The picture tests' footing against the real server: the server with the content plug-in and its console on
// standard input, the client as the program brings it up on its windowed path under Xvfb with lavapipe, the waits
// on states the client reports, and the pictures saved to build/test-output/<program>/ with their mean colours.
// SceneScreen adds a camera held still, the waits for the chunks in front of it to be meshed as they are now, and the
// pixel rectangle that cells cover on screen.
#pragma once

#include "client_test_support.h"

#include "app/app.h"
#include "client/graphics.h"
#include "client/image.h"
#include "client/screenshot.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/config.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "render/r_lod.h"
#include "render/r_lod_internal.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "support/server_child.h"
#include "tests/net_client/session_fixture.h"
#include "tests/vanilla/vanilla_fixture.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Mean {
    double r = 0, g = 0, b = 0;
    double luma() const { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
    double distance(const Mean &o) const { return std::fabs(r - o.r) + std::fabs(g - o.g) + std::fabs(b - o.b); }
};

// A picture's pixels, RGBA rows from the top.
struct ScenePicture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    // The mean colour of the pixels x0 <= x < x1, y0 <= y < y1.
    Mean mean(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) const {
        Mean m;
        size_t n = 0;
        for (uint32_t y = y0; y < y1 && y < height; ++y) {
            for (uint32_t x = x0; x < x1 && x < width; ++x) {
                const uint8_t *p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
                m.r += p[0];
                m.g += p[1];
                m.b += p[2];
                ++n;
            }
        }
        if (n > 0) {
            m.r /= static_cast<double>(n);
            m.g /= static_cast<double>(n);
            m.b /= static_cast<double>(n);
        }
        return m;
    }
};

// The server with the content plug-in and its console on standard input, the client as the program brings it up
// on its windowed path, and the waits and pictures the cases share.
class AtmosphereClient : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        if (!client_display_ensure(&error)) {
            GTEST_FAIL() << error;
        }
        ASSERT_TRUE(vanilla_install(server_dir_.path()));
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        previous_cwd_ = cwd;
        fs::create_directories(client_dir_.file("assets/base"));
        fs::create_directories(client_dir_.file("plugins"));
        ASSERT_EQ(chdir(client_dir_.path().c_str()), 0);
    }

    void TearDown() override {
        if (network_) {
            client_network_disconnect(network_);
        }
        if (g_) {
            renderer_shutdown();
            graphics_shutdown();
        }
        if (network_) {
            client_network_destroy(network_);
        }
        if (app_) {
            app_shutdown(app_);
        }
        if (engine_) {
            app_engine_shutdown(engine_);
        }
        if (server_.alive()) {
            server_.send_signal(SIGTERM);
            server_.wait_exit();
        }
        if (!previous_cwd_.empty()) {
            EXPECT_EQ(chdir(previous_cwd_.c_str()), 0);
        }
    }

    // A file of the server's copy of the content, which the server streams to the client.
    void content_write(const std::string &relative, const std::string &text) {
        const fs::path path = fs::path(server_dir_.path()) / "plugins/vanilla/assets/base" / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // The server on a fixed world (the seed decides the spawn's terrain and its weather), console on stdin.
    void server_start() {
        port_ = server_free_port();
        ASSERT_TRUE(
            server_.start(server_dir_.path(), {"--assets-dir", test_source_path("server-assets"), "--server.port",
                                               std::to_string(port_), "--server.discoverable=false", "--server.address",
                                               "127.0.0.1", "--server.spawn-pregen-radius", "0", "--world.seed", "1"}));
        ASSERT_TRUE(server_.wait_file_text(server_dir_.file("logs"), "Server ready")) << server_.out() << server_.err();
    }

    // The client at 320 × 180 with one chunk of render distance and no far terrain: lavapipe draws on the CPU, and
    // the weather visuals follow their targets by at most a quarter second per frame, so frames must be cheap for
    // a change of weather to show in a few dozen of them. The other settings are the test's.
    void client_start(const std::vector<std::string> &settings) {
        args_ = {"holmgar",
                 "--no-config",
                 "--assets-dir",
                 client_dir_.file("assets"),
                 "--plugins-dir",
                 client_dir_.file("plugins"),
                 "--logs-dir",
                 client_dir_.file("logs"),
                 "--graphics.resolution=320x180",
                 "--graphics.vsync=false",
                 "--graphics.fullscreen=false",
                 "--graphics.msaa=0",
                 "--graphics.render-distance=1",
                 "--graphics.lod-distance=0",
                 "--graphics.lod=false",
                 "--graphics.lod-heightmap=false"};
        args_.insert(args_.end(), settings.begin(), settings.end());
        // The command line keeps pointers into argv: keys registered later still read it.
        argv_.clear();
        for (const std::string &a : args_) {
            argv_.push_back(a.c_str());
        }
        engine_ = app_engine_init(static_cast<int>(argv_.size()), argv_.data(), ENGINE_HOST_CLIENT);
        ASSERT_NE(engine_, nullptr);
        g_ = graphics_init();
        ASSERT_NE(g_, nullptr);
        ASSERT_TRUE(renderer_init(g_));
        app_ = app_init(engine_);
        ASSERT_NE(app_, nullptr);
        network_ = client_network_create();
        ASSERT_NE(network_, nullptr);
    }

    // Joins and runs frames until the renderer has the spawn area ready.
    void join() {
        const uuid_t uuid = test_uuid(3);
        ASSERT_TRUE(client_network_connect(network_, "127.0.0.1", port_, &uuid, "alice", nullptr));
        ASSERT_TRUE(frames_until([&] { return renderer_session_active() && g_renderer.ready != 0; })) << client_log();
    }

    std::string client_log() {
        for (const auto &entry : fs::directory_iterator(client_dir_.file("logs"))) {
            if (entry.path().filename().string().rfind("client-", 0) == 0) {
                return test_read_text(entry.path().string());
            }
        }
        return "";
    }

    // Frames until the predicate holds (checked after every frame). It gives up only once the deadline has passed
    // and as many frames were drawn as it would hold at ten a second: under load a frame of the software rasteriser
    // can take seconds while the server, the network and the mesh workers slow down alike, and the weather visuals
    // move by at most a quarter second of their smoothing per frame, so a wait that only counted time could end
    // before the frames it needs were drawn. At three times its deadline a wait is given up whatever the frame
    // count, so a wait that fails says so before the test program's own time limit ends it silently. The frames are
    // paced (client_wait_pause): the visuals follow the time between frames, so fewer frames bring them as far.
    bool frames_until(const std::function<bool()> &done, uint32_t deadline_ms = 180000) {
        return client_frames_until(g_, done, deadline_ms);
    }

    // One console line, then until the server printed the line's marker: it ran. No frame is drawn meanwhile: the
    // client's network runs on its own thread, and what the line changes is waited for by the frames after it. The
    // marker is joined by the line itself: the console echoes what it reads, and the echo must not count.
    void console(const std::string &line) {
        const std::string number = std::to_string(++console_count_);
        const std::string marker = "console-done-" + number;
        ASSERT_TRUE(server_.write_stdin(line + " print('console-done-' .. " + number + ")\n"));
        ASSERT_TRUE(server_.wait_stdout(marker, 180000)) << server_.out();
    }

    // Forces the weather over the spawn area (100000 ticks, 4000 blocks round), waits until the client's targets
    // show it and, when asked, until the smoothed visuals are close to them (a time constant of two seconds, at
    // most a quarter second per frame: a change from clear to rain takes some 16 frames). The height of the deck
    // counts only while clouds are drawn.
    void weather(const std::string &name, const std::function<bool(const wx_state_t &)> &shown, bool settle = true) {
        console("Weather.force(0, 0, 'base:weather/" + name + "', 100000, 1, 4000)");
        if (!g_) {
            return;
        }
        const wx_state_t &wx = g_renderer.atmos.wx;
        ASSERT_TRUE(frames_until([&] { return shown(wx); })) << "the " << name << " did not reach the client";
        if (!settle) {
            return;
        }
        ASSERT_TRUE(frames_until([&] {
            return std::fabs(wx.precipitation.current - wx.precipitation.target) < 0.1f &&
                   std::fabs(wx.coverage.current - wx.coverage.target) < 0.1f &&
                   std::fabs(wx.fog.current - wx.fog.target) < 0.1f &&
                   std::fabs(wx.overlay.current - wx.overlay.target) < 0.1f &&
                   (config_int_get("graphics.clouds") == 0 ||
                    std::fabs(wx.cloud_height.current - wx.cloud_height.target) < 20.0f);
        })) << "the "
            << name << " visuals did not settle: precipitation " << wx.precipitation.current << " / "
            << wx.precipitation.target << ", coverage " << wx.coverage.current << " / " << wx.coverage.target
            << ", fog " << wx.fog.current << " / " << wx.fog.target << ", overlay " << wx.overlay.current << " / "
            << wx.overlay.target << ", cloud height " << wx.cloud_height.current << " / " << wx.cloud_height.target;
    }

    // Sets the time of day (the world's clock stands still) and runs frames until the client shows it. A time on
    // the next day keeps the clock going forwards: a weather forced for a span of ticks is over for a clock set
    // back before that span began.
    void time_of_day(double phase, bool next_day = false) {
        console(std::string("w = Worlds.current() ") + (next_day ? "w:setDay(w:getDay() + 1) " : "") +
                "w:setTimeOfDay(" + std::to_string(phase) + ")");
        ASSERT_TRUE(frames_until([&] {
            const double d = std::fabs(g_renderer.atmos.day_phase - phase);
            return std::min(d, 1.0 - d) < 0.004;
        })) << "the client did not reach the time of day "
            << phase;
    }

    // The camera held still at a position, looking along -Z and a little up.
    void camera_at(float x, float y, float z) {
        thread_mutex_lock(&g_renderer.camera_mutex);
        g_renderer.request_lock = 1;
        g_renderer.request_position = 1;
        g_renderer.request_direction = 1;
        g_renderer.requested_position[0] = x;
        g_renderer.requested_position[1] = y;
        g_renderer.requested_position[2] = z;
        g_renderer.requested_yaw = 0.0f;
        g_renderer.requested_pitch = 0.35f;
        thread_mutex_unlock(&g_renderer.camera_mutex);
    }

    // The slots of the chunks that hold the cells lo..hi, each with the frame of its last mesh install as seen now
    // and a count of installs seen since.
    struct SlotWatch {
        chunk_pos_t pos;
        uint64_t installed_frame;
        uint32_t installs;
    };
    static std::vector<SlotWatch> slots_watch(const int lo[3], const int hi[3]) {
        std::vector<SlotWatch> out;
        const chunk_pos_t a = chunk_pos_from_cell(lo[0], lo[1], lo[2]);
        const chunk_pos_t b = chunk_pos_from_cell(hi[0], hi[1], hi[2]);
        for (int32_t cy = a.y; cy <= b.y; ++cy) {
            for (int32_t cz = a.z; cz <= b.z; ++cz) {
                for (int32_t cx = a.x; cx <= b.x; ++cx) {
                    const r_chunk_slot_t *slot = slot_find({cx, cy, cz});
                    out.push_back({{cx, cy, cz}, slot ? slot->installed_frame : 0, 0});
                }
            }
        }
        return out;
    }
    static const r_chunk_slot_t *slot_find(chunk_pos_t pos) {
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            const r_chunk_slot_t &slot = g_r_terrain.slots[i];
            if (slot.pos.x == pos.x && slot.pos.y == pos.y && slot.pos.z == pos.z) {
                return &slot;
            }
        }
        return nullptr;
    }

    // Whether each watched slot has installed two meshes since the watch began. The first may come from a job that
    // took the chunk before the change; the second was sent after the first came back, so it shows the change. A
    // slot is rarely seen idle here: the server keeps touching the cells near the water, and a slot whose mesh
    // is installed is sent again in the same frame.
    static bool meshed_twice(std::vector<SlotWatch> &watch) {
        bool all = true;
        for (SlotWatch &w : watch) {
            const r_chunk_slot_t *slot = slot_find(w.pos);
            if (slot && slot->meshed && slot->installed_frame != w.installed_frame) {
                w.installed_frame = slot->installed_frame;
                ++w.installs;
            }
            all = all && w.installs >= 2;
        }
        return all;
    }

    // The layers of the cells from two below the eye cell to two above it, as the client's chunk store holds them:
    // what a failed wait on the eye's medium prints.
    std::string column_text(int x, int y, int z) {
        chunk_store_t *store = client_network_chunk_store_get(network_);
        if (!store) {
            return "no chunk store";
        }
        std::string text;
        for (int dy = 2; dy >= -2; --dy) {
            r_submerge_store_cell_t read{};
            chunk_store_edit_lock(store);
            r_submerge_cell_read(store, x, y + dy, z, &read);
            chunk_store_edit_unlock(store);
            text += "\n  y " + std::to_string(y + dy) + ":";
            for (uint32_t i = 0; i < read.cell.layer_count; ++i) {
                const r_submerge_layer_t &layer = read.cell.layers[i];
                const block_def_t *def = blocks_def_by_id(layer.block);
                text += std::string(" ") + (def ? def->id : "?") + " phase " + std::to_string(layer.phase) + " top " +
                        std::to_string(layer.top);
            }
        }
        return text;
    }

    // A frame without the UI saved to build/test-output/<program>/atmosphere_<name>.png; its mean colour.
    Mean shot(const char *name) {
        char file[64] = "";
        char error[128] = "";
        EXPECT_TRUE(screenshot_take(true, false, file, sizeof(file), error, sizeof(error))) << error;
        return shot_load(name, file);
    }

    // The picture of a screenshot already asked for, once written: copied to build/test-output/<program>/ as
    // <prefix><name>.png, its mean colour; its pixels (RGBA rows) into out when given.
    Mean shot_load(const char *name, const char *file, const char *prefix = "atmosphere_",
                   ScenePicture *out = nullptr) {
        Mean mean;
        std::vector<uint8_t> pixels;
        uint32_t width = 0, height = 0;
        if (client_screenshot_read(g_, file, &pixels, &width, &height)) {
            const size_t count = static_cast<size_t>(width) * height;
            for (size_t p = 0; p < count; ++p) {
                mean.r += pixels[p * 4];
                mean.g += pixels[p * 4 + 1];
                mean.b += pixels[p * 4 + 2];
            }
            mean.r /= static_cast<double>(count);
            mean.g /= static_cast<double>(count);
            mean.b /= static_cast<double>(count);
            if (out) {
                out->width = width;
                out->height = height;
                out->rgba = std::move(pixels);
            }
            fs::copy_file(file, test_output_path(std::string(prefix) + name + ".png"),
                          fs::copy_options::overwrite_existing);
            fs::remove(file);
            return mean;
        }
        ADD_FAILURE() << "no screenshot for " << name;
        return mean;
    }

    TempDir server_dir_;
    TempDir client_dir_;
    ServerChild server_;
    uint16_t port_ = 0;
    std::vector<std::string> args_;
    std::vector<const char *> argv_;
    engine_t *engine_ = nullptr;
    graphics_t *g_ = nullptr;
    app_t *app_ = nullptr;
    client_network_t *network_ = nullptr;
    std::string previous_cwd_;
    int console_count_ = 0;
};

// What the world shows of its content, through the same client and server: leaves on both sides of a border between
// two climates and a lump of coal on the ground in its own dark tint. The pictures go to
// build/test-output/<program>/scene_*.png.
class SceneScreen : public AtmosphereClient {
protected:
    // The camera held still at a position, turned by yaw (0 looks along -Z) and pitch (up positive).
    void camera_look(double x, double y, double z, float yaw, float pitch) {
        camera_at(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
        thread_mutex_lock(&g_renderer.camera_mutex);
        g_renderer.requested_yaw = yaw;
        g_renderer.requested_pitch = pitch;
        thread_mutex_unlock(&g_renderer.camera_mutex);
    }

    // The server under the named weather, the client started with the settings and joined; the cell of the eye at
    // the spawn into eye.
    void start_and_join(const char *weather_name, const std::vector<std::string> &settings, int eye[3]) {
        server_start();
        ASSERT_FALSE(HasFatalFailure());
        weather(weather_name, nullptr);
        client_start(settings);
        ASSERT_FALSE(HasFatalFailure());
        join();
        ASSERT_FALSE(HasFatalFailure());
        for (int a = 0; a < 3; ++a) {
            eye[a] = static_cast<int>(std::floor(g_renderer.camera.position[a]));
        }
    }

    bool frames(int n) {
        for (int i = 0; i < n; ++i) {
            if (!graphics_frame(g_)) {
                return false;
            }
        }
        return true;
    }

    ScenePicture picture(const char *name) {
        char file[64] = "";
        char error[128] = "";
        EXPECT_TRUE(screenshot_take(true, false, file, sizeof(file), error, sizeof(error))) << error;
        ScenePicture out;
        shot_load(name, file, "scene_", &out);
        return out;
    }

    // The number after "<tag>\t" in what the server printed, or fallback.
    long printed(const std::string &tag, long fallback) {
        const std::string &out = server_.out();
        const size_t at = out.rfind(tag + "\t");
        if (at == std::string::npos) {
            return fallback;
        }
        return std::strtol(out.c_str() + at + tag.size() + 1, nullptr, 10);
    }

    // Frames until the chunks of the cells lo..hi each have a slot with a mesh (the camera's new place is shown).
    bool meshes_shown(const int lo[3], const int hi[3]) {
        const chunk_pos_t a = chunk_pos_from_cell(lo[0], lo[1], lo[2]);
        const chunk_pos_t b = chunk_pos_from_cell(hi[0], hi[1], hi[2]);
        return frames_until([&] {
            for (int32_t cy = a.y; cy <= b.y; ++cy) {
                for (int32_t cz = a.z; cz <= b.z; ++cz) {
                    for (int32_t cx = a.x; cx <= b.x; ++cx) {
                        const r_chunk_slot_t *slot = slot_find({cx, cy, cz});
                        if (!slot || !slot->meshed) {
                            return false;
                        }
                    }
                }
            }
            return true;
        });
    }

    // Frames until the client holds the block at the cell and then until the slots of the cells lo..hi show their
    // chunks as they are now: each took the chunk's current revision, its job came back after the block arrived, and
    // nothing is waiting to be meshed.
    bool meshes_caught_up(const char *block, const int cell[3], const int lo[3], const int hi[3]) {
        chunk_store_t *store = client_network_chunk_store_get(network_);
        const uint16_t id = blocks_id_get(block);
        if (!store || !frames_until([&] {
                // the network worker writes the cells under the edit lock
                chunk_store_edit_lock(store);
                const uint16_t there = cell_word_block(chunk_store_block_get(store, cell[0], cell[1], cell[2]));
                chunk_store_edit_unlock(store);
                return there == id;
            })) {
            return false;
        }
        const uint64_t arrived = g_renderer.frame;
        const chunk_pos_t a = chunk_pos_from_cell(lo[0], lo[1], lo[2]);
        const chunk_pos_t b = chunk_pos_from_cell(hi[0], hi[1], hi[2]);
        return frames_until([&] {
            for (int32_t cy = a.y; cy <= b.y; ++cy) {
                for (int32_t cz = a.z; cz <= b.z; ++cz) {
                    for (int32_t cx = a.x; cx <= b.x; ++cx) {
                        const r_chunk_slot_t *slot = slot_find({cx, cy, cz});
                        chunk_t *chunk = chunk_store_acquire(store, {cx, cy, cz});
                        const uint32_t revision = chunk ? chunk_snapshot_revision_get(chunk) : 0;
                        if (chunk) {
                            chunk_store_release(store, chunk);
                        }
                        if (!slot || !slot->meshed || !slot->idle || slot->dirty || slot->revision != revision ||
                            slot->installed_frame <= arrived) {
                            return false;
                        }
                    }
                }
            }
            return true;
        });
    }
};

inline std::string scene_at(int x, int y, int z) {
    return "{" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}";
}

// The pixel rectangle (x0, y0, x1, y1) that the cells lo..hi (inclusive) cover on screen, as the scene projects them
// from the camera; every corner must lie in front of the camera.
inline void screen_box(const int lo[3], const int hi[3], uint32_t width, uint32_t height, uint32_t out[4]) {
    float view_proj[16];
    r_camera_view_proj_rel(&g_renderer.camera, static_cast<float>(width) / static_cast<float>(height), r_view_fov(),
                           R_CAMERA_FAR_MIN, view_proj);
    double min_x = 1e30, min_y = 1e30, max_x = -1e30, max_y = -1e30;
    for (int corner = 0; corner < 8; ++corner) {
        const double p[3] = {static_cast<double>((corner & 1) ? hi[0] + 1 : lo[0]) - g_renderer.camera.position[0],
                             static_cast<double>((corner & 2) ? hi[1] + 1 : lo[1]) - g_renderer.camera.position[1],
                             static_cast<double>((corner & 4) ? hi[2] + 1 : lo[2]) - g_renderer.camera.position[2]};
        double clip[4];
        for (int r = 0; r < 4; ++r) {
            clip[r] = view_proj[r] * p[0] + view_proj[4 + r] * p[1] + view_proj[8 + r] * p[2] + view_proj[12 + r];
        }
        const double x = (clip[0] / clip[3] * 0.5 + 0.5) * width;
        const double y = (clip[1] / clip[3] * 0.5 + 0.5) * height;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    out[0] = static_cast<uint32_t>(std::clamp(min_x, 0.0, static_cast<double>(width)));
    out[1] = static_cast<uint32_t>(std::clamp(min_y, 0.0, static_cast<double>(height)));
    out[2] = static_cast<uint32_t>(std::clamp(max_x, 0.0, static_cast<double>(width)));
    out[3] = static_cast<uint32_t>(std::clamp(max_y, 0.0, static_cast<double>(height)));
}

} // namespace
