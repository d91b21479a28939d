// The atmosphere on screen against the real server: the client as the program assembles it joins the dedicated
// server under Xvfb with lavapipe, the test sets the time of day and the weather through the server's console
// (Worlds time functions, Weather.force, Weather.strike, a stone basin of water around the eye) and saves a picture
// of each state to build/test-output/<program>/: noon, dusk and night with the celestials, rain with clouds and a
// lightning flash, fog, and the view under water. The pictures are compared by their mean colours.
//
// The software rasteriser draws on the CPU, so one server and one client session serve every picture, the render
// distance is one chunk and the heavy passes (clouds) are switched on only for the pictures that show them. Every
// wait is on a state the client reports (the time of day it shows, the weather visuals reaching their targets, the
// eye in a liquid), never on a fixed time.
//
// A second suite breaks one effect's shader in the server's content and checks that only that effect goes off,
// with one warning, while the other effects draw and the session goes on. A third pictures the world's content on
// the same footing: leaves across a border of climates and coal.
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
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Mean {
    double r = 0, g = 0, b = 0;
    double luma() const { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
    double distance(const Mean &o) const { return std::fabs(r - o.r) + std::fabs(g - o.g) + std::fabs(b - o.b); }
};

// A picture's pixels, RGBA rows from the top.
struct Picture {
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
    Mean shot_load(const char *name, const char *file, const char *prefix = "atmosphere_", Picture *out = nullptr) {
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

class AtmosphereScreen : public AtmosphereClient {};

TEST_F(AtmosphereScreen, TimeWeatherAndWaterSetOnTheServerChangeWhatTheSkyShows) {
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    // Clear weather before the join: the world's own weather would otherwise decide what noon looks like, and the
    // client starts from it instead of turning to it.
    weather("clear", nullptr);
    // No bloom (and so no sun shafts), no sun shadows, no clouds until the pictures that show them.
    client_start({"--graphics.bloom=0", "--graphics.shadow-quality=0", "--graphics.clouds=0", "--graphics.volumetric=0",
                  "--graphics.cloud-shadows=false"});
    ASSERT_FALSE(HasFatalFailure());
    join();
    ASSERT_FALSE(HasFatalFailure());
    // Remember the spawn for the last picture, and hold the camera high above the ground, looking up a little so
    // the sky, the sun's path and the cloud deck fill the view. From there little terrain is in view: the
    // software rasteriser shades its vertices on one thread, and the pictures are of the sky.
    const float spawn[3] = {g_renderer.camera.position[0], g_renderer.camera.position[1],
                            g_renderer.camera.position[2]};
    camera_at(spawn[0], 150.0f, spawn[2]);

    // The weather reaches the client only while the world runs; for the pictures of the times of day the world's
    // clock stands still: frames are slow on a software renderer and the sun would otherwise move on between
    // setting the time and the picture.
    ASSERT_TRUE(frames_until([] {
        const wx_state_t &wx = g_renderer.atmos.wx;
        return wx.targets_set && wx.precipitation.target < 0.02f && wx.fog.target < 0.02f &&
               std::fabs(wx.coverage.current - wx.coverage.target) < 0.1f;
    })) << "the clear weather did not reach the client";
    console("freeze(true)");
    time_of_day(0.25);
    const Mean noon = shot("noon");
    time_of_day(0.49);
    const Mean dusk = shot("dusk");
    time_of_day(0.75);
    const Mean night = shot("night");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(noon.luma(), dusk.luma() + 10.0);
    EXPECT_GT(dusk.luma(), night.luma() + 5.0);
    EXPECT_LT(night.luma(), 40.0);
    EXPECT_GT(noon.b, noon.r) << "a blue noon sky";

    // Rain at noon with the clouds on: the deck, rain streaks, a greyer sky.
    config_int_set("graphics.clouds", 1);
    console("freeze(false)");
    weather("rain", [](const wx_state_t &wx) { return wx.precipitation.target > 0.5f; });
    ASSERT_FALSE(HasFatalFailure());
    console("freeze(true)");
    time_of_day(0.25, true);
    ASSERT_TRUE(frames_until([] { return g_renderer.atmos.clouds_drawn != 0; })) << "no clouds drawn";
    const Mean rain = shot("rain");
    // Then a strike in front of the camera (rain brings no lightning of its own). A flash shows for 800 ms, about a
    // frame of this renderer under load: a picture is asked for every frame from the strike on, and the one kept
    // is that of the first frame that drew the bolt.
    const double x = g_renderer.camera.position[0], z = g_renderer.camera.position[2];
    ASSERT_TRUE(
        server_.write_stdin("Weather.strike(" + std::to_string(x) + ", 180, " + std::to_string(z - 150.0) + ")\n"));
    char flash_file[64] = "";
    const uint64_t strike_end = time_monotonic_ms_get() + 180000;
    while (!flash_file[0] && time_monotonic_ms_get() < strike_end) {
        char file[64] = "";
        char error[128] = "";
        ASSERT_TRUE(screenshot_take(true, false, file, sizeof(file), error, sizeof(error))) << error;
        ASSERT_TRUE(graphics_frame(g_));
        if (g_renderer.atmos.bolt_count > 0) {
            memcpy(flash_file, file, sizeof(file));
        } else {
            std::error_code ignored;
            fs::remove(file, ignored); // written by now or never
        }
    }
    ASSERT_TRUE(flash_file[0]) << "no flash reached the view";
    const Mean flash = shot_load("lightning", flash_file);
    // The same rain once the flash is over: the flash is what made the difference.
    ASSERT_TRUE(frames_until([&] { return g_renderer.atmos.bolt_count == 0; }));
    const Mean after = shot("after_flash");
    EXPECT_GT(rain.distance(noon), 15.0) << "the rain changes the noon sky";
    EXPECT_LT(rain.b - rain.r, noon.b - noon.r) << "the rain greys the blue";
    EXPECT_GT(flash.luma(), after.luma() + 3.0) << "the flash lights the view";
    // The same rain at night: the streaks and the deck take the night's light.
    time_of_day(0.75);
    const Mean rain_night = shot("rain_night");
    EXPECT_LT(rain_night.luma() + 20.0, rain.luma()) << "the rain at night is as bright as by day";
    time_of_day(0.25, true);

    // Fog lays the cloud deck on the ground and thickens the air. The clouds are off again: a march through a
    // deck around the eye is the costliest frame there is on a software renderer, and the fog is the air's.
    config_int_set("graphics.clouds", 0);
    console("freeze(false)");
    weather("fog", [](const wx_state_t &wx) { return wx.cloud_height.target < 50.0f; });
    ASSERT_FALSE(HasFatalFailure());
    const Mean fog = shot("fog");
    EXPECT_GT(fog.distance(noon), 10.0);
    EXPECT_LT(fog.b - fog.r, noon.b - noon.r) << "fog washes the blue out";

    // Under water: a stone basin around the eye at the spawn, open to the sky, filled with water one block above
    // the eye. The walls keep the water from running off, so the eye stays in it. Both fills pass the replace
    // flag: without it a fill only takes the free or replaceable room of a cell, so water would not go where the
    // stone (or the spawn's sand) already is, and the stone would stay round the eye.
    camera_at(spawn[0], spawn[1], spawn[2]);
    const int ex = static_cast<int>(std::floor(spawn[0]));
    const int ey = static_cast<int>(std::floor(spawn[1]));
    const int ez = static_cast<int>(std::floor(spawn[2]));
    auto at = [](int x, int y, int z) {
        return "{" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}";
    };
    console("w = Worlds.current() w:fillBlock(" + at(ex - 3, ey - 3, ez - 3) + ", " + at(ex + 3, ey + 1, ez + 3) +
            ", 'base:stone', nil, true) " + "w:fillBlock(" + at(ex - 2, ey - 2, ez - 2) + ", " +
            at(ex + 2, ey + 1, ez + 2) + ", 'base:water', nil, true)");
    ASSERT_TRUE(frames_until([&] { return g_renderer.atmos.medium.medium == R_MEDIUM_LIQUID; }))
        << "the eye did not reach the water; the eye's column in the client: " << column_text(ex, ey, ez);
    // The picture waits for the basin in the meshes too: the eye's cell can hold the water a few frames before the
    // chunks round it are meshed again, and the view would still show the lake shore that was there.
    const int lo[3] = {ex - 3, ey - 3, ez - 3}, hi[3] = {ex + 3, ey + 1, ez + 3};
    std::vector<SlotWatch> basin = slots_watch(lo, hi);
    ASSERT_TRUE(frames_until([&] { return meshed_twice(basin); })) << "the meshes round the basin did not catch up";
    const Mean water = shot("underwater");
    EXPECT_GT(water.distance(noon), 20.0) << "the water tints the view";
    EXPECT_GT(water.b, water.r + 10.0) << "a blue-green water tint";

    const std::string log = client_log();
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
    EXPECT_EQ(log.find("unavailable"), std::string::npos) << log;
}

// The sun shafts need the scene target (bloom's) and the sun's shadow maps, nothing of the weather visuals: in a
// session whose weather visuals could not be made, the clouds are off and the shafts still draw.
TEST_F(AtmosphereScreen, SunShaftsDrawWithoutTheWeatherVisuals) {
    struct FaultGuard {
        FaultGuard() {
            r_test_fault_set([](uint32_t step, void *) { return step == R_TEST_STEP_WEATHER_VISUALS; }, nullptr);
        }
        ~FaultGuard() { r_test_fault_set(nullptr, nullptr); }
    } fault;
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    console("w = Worlds.current() w:setTimeOfDay(0.25)");
    client_start({"--graphics.bloom=1", "--graphics.shadow-quality=1", "--graphics.clouds=1", "--graphics.volumetric=1",
                  "--graphics.cloud-shadows=false"});
    ASSERT_FALSE(HasFatalFailure());
    join();
    ASSERT_FALSE(HasFatalFailure());
    const r_atmos_session_t &a = g_renderer.atmos;
    EXPECT_EQ(g_renderer.weather, nullptr);
    ASSERT_NE(a.volumetric_gpu, nullptr) << client_log();
    EXPECT_EQ(a.clouds_gpu, nullptr);
    ASSERT_TRUE(frames_until([&] { return a.volumetric_drawn != 0; })) << "no sun shafts drawn\n" << client_log();
    EXPECT_EQ(a.clouds_drawn, 0);
    const std::string log = client_log();
    EXPECT_EQ(test_count_of(log, "Weather visuals unavailable — clouds/overlays disabled"), 1u) << log;
    EXPECT_EQ(test_count_of(log, "Volumetric clouds unavailable: no clouds this session"), 1u) << log;
    EXPECT_EQ(log.find("Volumetric lighting unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

// With far terrain at its usual distance of 32 chunks the far plane lies beyond 2048 blocks. The clouds and the sun
// shafts turn the scene's depth back into distances: they must be handed the very projection the scene was drawn
// with, far plane included. The scene's is seen in the frustum it culled with (the planes of its push block).
TEST_F(AtmosphereScreen, CloudsAndSunShaftsProjectAsTheSceneDid) {
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    console("w = Worlds.current() w:setTimeOfDay(0.25)");
    client_start({"--graphics.bloom=1", "--graphics.shadow-quality=1", "--graphics.clouds=1", "--graphics.volumetric=1",
                  "--graphics.cloud-shadows=false", "--graphics.lod=true", "--graphics.lod-distance=32"});
    ASSERT_FALSE(HasFatalFailure());
    join();
    ASSERT_FALSE(HasFatalFailure());
    camera_at(g_renderer.camera.position[0], 120.0f, g_renderer.camera.position[2]);
    const r_atmos_session_t &a = g_renderer.atmos;
    ASSERT_TRUE(frames_until([&] { return a.clouds_drawn != 0 && a.volumetric_drawn != 0; }))
        << "clouds " << int(a.clouds_drawn) << ", sun shafts " << int(a.volumetric_drawn) << "\n"
        << client_log();
    const float far_plane = (32 + 2) * 64.0f;
    ASSERT_EQ(r_lod_far_plane(), far_plane);
    EXPECT_EQ(g_renderer.view.far_plane, far_plane);
    EXPECT_EQ(a.cloud_params.far_distance, far_plane);
    ASSERT_TRUE(g_r_terrain.frustum_valid);
    float clouds[16];
    ASSERT_TRUE(r_mat4_inverse(a.cloud_params.inv_view_proj, clouds));
    const struct {
        const char *pass;
        const float *view_proj;
    } passes[] = {{"clouds", clouds}, {"sun shafts", a.shaft_view_proj}};
    for (const auto &p : passes) {
        float planes[6][4];
        r_frustum_extract(p.view_proj, planes);
        for (int i = 0; i < 6; ++i) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(planes[i][k], g_r_terrain.frustum[i][k], 1e-3f) << p.pass << ", plane " << i;
            }
            // The far plane's distance: 2176 blocks for the scene, as for the passes. Single-precision matrices hold
            // it to a few blocks; a pass projecting to 2048 would be 128 off.
            EXPECT_NEAR(planes[i][3], g_r_terrain.frustum[i][3], 16.0f) << p.pass << ", plane " << i;
        }
    }
    EXPECT_NEAR(g_r_terrain.frustum[5][3], far_plane, 16.0f);
}

// Every effect degrades alone: with one effect's shader broken in the server's content, that effect is off with
// one warning, the other effects still draw frame after frame, and the session goes on.
struct BrokenEffect {
    const char *shader;  // the asset broken in the server's content
    const char *warning; // the one line the client logs
    uint8_t r_atmos_session_t::*broken_drawn;
    uint8_t r_atmos_session_t::*other_drawn;
};

class AtmosphereDegrades : public AtmosphereClient, public ::testing::WithParamInterface<BrokenEffect> {};

TEST_P(AtmosphereDegrades, OneBrokenEffectShaderSwitchesOffOnlyThatEffect) {
    const BrokenEffect &c = GetParam();
    content_write(c.shader, "#version 450\nvoid main() { not glsl }\n");
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    // Noon under rain from the start: the sun for the shafts, a deck for the clouds, a rain overlay beside them.
    console("w = Worlds.current() w:setTimeOfDay(0.25)");
    weather("rain", nullptr);
    // Clouds and sun shafts both on (the shafts need bloom and sun shadows), the lowest quality of each.
    client_start({"--graphics.bloom=1", "--graphics.shadow-quality=1", "--graphics.clouds=1", "--graphics.volumetric=1",
                  "--graphics.cloud-shadows=false"});
    ASSERT_FALSE(HasFatalFailure());
    join();
    ASSERT_FALSE(HasFatalFailure());
    camera_at(g_renderer.camera.position[0], 120.0f, g_renderer.camera.position[2]);
    const r_atmos_session_t &a = g_renderer.atmos;
    ASSERT_TRUE(frames_until([&] { return a.*c.other_drawn != 0 && a.overlay.shader != nullptr; }))
        << "the other effect or the rain does not draw";
    // Frames on: the broken effect stays off, the other one and the rain keep drawing.
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(graphics_frame(g_));
        EXPECT_EQ(a.*c.broken_drawn, 0) << "frame " << frame;
        EXPECT_NE(a.*c.other_drawn, 0) << "frame " << frame;
        EXPECT_NE(a.overlay.shader, nullptr) << "frame " << frame;
    }
    EXPECT_TRUE(renderer_session_active());
    const std::string log = client_log();
    EXPECT_EQ(test_count_of(log, c.warning), 1u) << log;
    EXPECT_EQ(test_count_of(log, "World session started (spawn "), 1u) << log;
    EXPECT_EQ(log.find("World session failed to start"), std::string::npos) << log;
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    // The session ends cleanly, and a later join would start afresh.
    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([] { return !renderer_session_active(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Effects, AtmosphereDegrades,
    ::testing::Values(BrokenEffect{"shaders/clouds.frag", "Cloud shader 'base:shaders/clouds' unavailable",
                                   &r_atmos_session_t::clouds_drawn, &r_atmos_session_t::volumetric_drawn},
                      BrokenEffect{"shaders/post/volumetric.frag",
                                   "Volumetric shader 'base:shaders/post/volumetric' unavailable",
                                   &r_atmos_session_t::volumetric_drawn, &r_atmos_session_t::clouds_drawn}),
    [](const ::testing::TestParamInfo<BrokenEffect> &info) { return info.index == 0 ? "Clouds" : "Volumetric"; });

} // namespace

namespace {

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

    Picture picture(const char *name) {
        char file[64] = "";
        char error[128] = "";
        EXPECT_TRUE(screenshot_take(true, false, file, sizeof(file), error, sizeof(error))) << error;
        Picture out;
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

std::string scene_at(int x, int y, int z) {
    return "{" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}";
}

TEST_F(SceneScreen, LeavesInTwoClimatesAndCoal) {
    int eye[3];
    ASSERT_NO_FATAL_FAILURE(start_and_join("clear",
                                           {"--graphics.bloom=0", "--graphics.shadow-quality=0", "--graphics.clouds=0",
                                            "--graphics.volumetric=0", "--graphics.cloud-shadows=false"},
                                           eye));
    const int ex = eye[0], ey = eye[1], ez = eye[2];
    ASSERT_TRUE(frames_until([] {
        const wx_state_t &wx = g_renderer.atmos.wx;
        return wx.targets_set && wx.precipitation.target < 0.02f && wx.fog.target < 0.02f;
    })) << "the clear weather did not reach the client";
    console("freeze(true)");
    time_of_day(0.25);
    ASSERT_FALSE(HasFatalFailure());

    // Coal's model takes the content's dark tint: its faces point at a palette entry of that colour.
    const uint16_t coal = items_id_get("base:coal");
    ASSERT_GT(coal, 0);
    ASSERT_LT(coal, g_renderer.item_model_count);
    const model_baked_t &coal_model = g_renderer.item_models[coal];
    ASSERT_GT(coal_model.face_count, 0u);
    for (uint32_t f = 0; f < coal_model.face_count; ++f) {
        const uint32_t slot = coal_model.faces[f].tint_slot;
        ASSERT_GE(slot, g_renderer.tint_count) << "face " << f;
        ASSERT_LT(slot, g_renderer.tint_size) << "face " << f;
        EXPECT_EQ(g_renderer.tint_colors[slot], 0x222222u) << "face " << f;
        EXPECT_NEAR(g_renderer.tint_rows[slot][0], 0x22 / 255.0f, 0.002f) << "face " << f;
    }

    // Leaves: a border between two climates near the spawn (two chunk columns side by side along x whose climate
    // cells two different climates claim, the nearest to the spawn's column; a column no climate claims, index 0, is
    // no climate of its own: the renderer tints it like the first one, and near the spawn of this world most columns
    // are such), and on each side of it a hedge of oak leaves on a stone wall (the stone holds the leaves up) high in
    // the air, seen from the border with the sky behind.
    const int cx = static_cast<int>(std::floor(ex / 64.0)), cz = static_cast<int>(std::floor(ez / 64.0));
    console("local best, bx, bz = nil for z = " + std::to_string(cz - 12) + ", " + std::to_string(cz + 12) +
            " do for x = " + std::to_string(cx - 12) + ", " + std::to_string(cx + 11) +
            " do local a0 = Climate.at(x * 64 + 32, z * 64 + 32) local a1 = Climate.at(x * 64 + 96, z * 64 + 32) "
            "if a0 and a1 and a0.index ~= 0 and a1.index ~= 0 and a0.id ~= a1.id then "
            "local d = (x - " +
            std::to_string(cx) + ") ^ 2 + (z - " + std::to_string(cz) +
            ") ^ 2 if not best or d < best then best, bx, bz = d, (x + 1) * 64, z end end end end "
            "if best then print('scene' .. '-border', bx) print('scene' .. '-row', bz) end");
    const long border = printed("scene-border", LONG_MIN), row = printed("scene-row", LONG_MIN);
    ASSERT_NE(border, LONG_MIN) << "no border between two climates near the spawn\n" << server_.out();
    const int bx = static_cast<int>(border), wz = static_cast<int>(row) * 64 + 16;
    // The border may run through hills that rise above the spawn: the hedges (and the camera) go two cells above
    // whatever the client holds in their columns, or a hedge sits in a pocket of rock where no light reaches it.
    chunk_store_t *store = client_network_chunk_store_get(network_);
    const uint16_t air = blocks_id_get("base:air");
    int wy = ey + 20;
    for (int tries = 0;; ++tries) {
        ASSERT_LT(tries, 4) << "no open air above the border near y " << wy;
        camera_look(bx + 0.5, wy + 2.5, wz + 8.5, 0.0f, -0.1f);
        const int lo[3] = {bx - 7, wy, wz - 2}, hi[3] = {bx + 6, wy + 24, wz + 9};
        ASSERT_TRUE(meshes_shown(lo, hi)) << "the border's chunks were not shown";
        int top = wy - 1;
        chunk_store_edit_lock(store);
        for (int z = lo[2]; z <= hi[2]; ++z) {
            for (int x = lo[0]; x <= hi[0]; ++x) {
                for (int y = hi[1]; y > top; --y) {
                    const uint16_t block = cell_word_block(chunk_store_block_get(store, x, y, z));
                    if (block != 0 && block != air) {
                        top = y;
                        break;
                    }
                }
            }
        }
        chunk_store_edit_unlock(store);
        if (top < wy) {
            break;
        }
        wy = top + 2;
    }
    const int wall_lo[3] = {bx - 6, wy, wz - 1}, wall_hi[3] = {bx + 5, wy + 3, wz + 1};
    std::string hedges = "w = Worlds.current()";
    for (const int x0 : {bx - 6, bx + 1}) {
        hedges += " w:fillBlock(" + scene_at(x0, wy, wz - 1) + ", " + scene_at(x0 + 4, wy, wz + 1) +
                  ", 'base:stone', nil, true) w:fillBlock(" + scene_at(x0, wy + 1, wz - 1) + ", " +
                  scene_at(x0 + 4, wy + 3, wz + 1) + ", 'base:oak_leaves', nil, true)";
    }
    console(hedges);
    ASSERT_TRUE(meshes_caught_up("base:oak_leaves", wall_hi, wall_lo, wall_hi)) << "the leaves were not meshed";
    // The climates of the border's regions reach the client with the server's climate data, which may come after
    // the leaves' meshes: until then a chunk is tinted as no climate. Wait until each hedge's chunk was meshed with
    // the tint of its own climate.
    const chunk_pos_t hedge_chunks[2] = {chunk_pos_from_cell(bx - 4, wy + 2, wz),
                                         chunk_pos_from_cell(bx + 3, wy + 2, wz)};
    ASSERT_TRUE(frames_until([&] {
        uint32_t tints[2];
        for (int side = 0; side < 2; ++side) {
            const chunk_pos_t pos = hedge_chunks[side];
            tints[side] = r_tint_slot_column(64.0 * (pos.x + 0.5), 64.0 * (pos.z + 0.5));
            const r_chunk_slot_t *slot = slot_find(pos);
            if (!slot || !slot->meshed || !slot->idle || slot->dirty || slot->tint_slot != tints[side]) {
                return false;
            }
        }
        return tints[0] != tints[1];
    })) << "the hedges' chunks were not meshed with the tints of their two climates";
    const Picture leaves = picture("leaves_two_climates");
    ASSERT_FALSE(HasFatalFailure());
    // Each hedge alone: from the camera's place relative to them, the west hedge's face covers x 68..146 and the east
    // one's x 165..238 of a 320-pixel row, both rows 60..101 of 180; the samples keep a few pixels inside those
    // edges, so that trees, sky and the walls stay out of them.
    const uint32_t w = leaves.width, h = leaves.height;
    const Mean hedges_seen[2] = {leaves.mean(w * 19 / 80, h * 16 / 45, w * 7 / 16, h * 8 / 15),
                                 leaves.mean(w * 43 / 80, h * 16 / 45, w * 29 / 40, h * 8 / 15)};
    for (int side = 0; side < 2; ++side) {
        // Leaves in daylight: green above blue, and bright enough to be lit (a hedge that no light reaches is black;
        // the darkest foliage colour, a swamp's, is far above this).
        const Mean &m = hedges_seen[side];
        const char *name = side == 0 ? "west" : "east";
        EXPECT_GT(m.g, m.b) << "green leaves to the " << name << ": " << m.r << " " << m.g << " " << m.b;
        EXPECT_GT(m.luma(), 20.0) << "lit leaves to the " << name << ": " << m.r << " " << m.g << " " << m.b;
    }
    const Mean &west = hedges_seen[0], &east = hedges_seen[1];
    EXPECT_GT(west.distance(east), 8.0) << "the leaves of the two climates look alike: " << west.r << " " << west.g
                                        << " " << west.b << " / " << east.r << " " << east.g << " " << east.b;

    // A stone floor in the air over the spawn with a lump of coal on it.
    const int py = ey + 8;
    const int stage_lo[3] = {ex - 2, py, ez - 7}, stage_hi[3] = {ex + 4, py, ez - 1};
    camera_look(ex - 0.5, py + 1.8, ez - 2.8, 0.0f, -0.6f);
    ASSERT_TRUE(meshes_shown(stage_lo, stage_hi)) << "the spawn's chunks were not shown";
    console("w = Worlds.current() w:fillBlock(" + scene_at(ex - 2, py, ez - 7) + ", " + scene_at(ex + 4, py, ez - 1) +
            ", 'base:stone', nil, true) w:spawnItem(" + scene_at(ex - 1, py + 1, ez - 4) + ", 'base:coal', 1)");
    ASSERT_TRUE(meshes_caught_up("base:stone", stage_hi, stage_lo, stage_hi)) << "the stage was not meshed";
    ASSERT_TRUE(frames_until([&] {
        packet_item_spawn_t *items = nullptr;
        const uint32_t n = client_network_items_get(network_, &items);
        mem_free(items);
        return n > 0;
    })) << "the coal did not reach the client";
    ASSERT_TRUE(frames(3));
    picture("coal");
    ASSERT_FALSE(HasFatalFailure());

    const std::string log = client_log();
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

// The pixel rectangle (x0, y0, x1, y1) that the cells lo..hi (inclusive) cover on screen, as the scene projects them
// from the camera; every corner must lie in front of the camera.
void screen_box(const int lo[3], const int hi[3], uint32_t width, uint32_t height, uint32_t out[4]) {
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

// A cube of oak leaves on a stone post, five blocks in front of the camera, with the rain's cloud deck behind it.
// Leaves are a see-through layer: blended over the scene, they write no depth. The cloud march stops at the scene's
// depth, so it must learn of them some other way, or it takes their pixels for open sky and lays the deck and its
// haze over them. Two pictures of the same view, with the clouds on and off: the sky above the cube changes, the
// leaves do not.
TEST_F(SceneScreen, CloudsStayBehindLeavesNearerThanThem) {
    int eye[3];
    ASSERT_NO_FATAL_FAILURE(start_and_join("rain",
                                           {"--graphics.bloom=0", "--graphics.shadow-quality=0", "--graphics.clouds=1",
                                            "--graphics.volumetric=0", "--graphics.cloud-shadows=false"},
                                           eye));
    const int ex = eye[0], ey = eye[1], ez = eye[2];
    // Noon under the rain: the deck hangs low and dense.
    ASSERT_TRUE(frames_until([] { return g_renderer.atmos.wx.precipitation.target > 0.5f; }))
        << "the rain did not reach the client";
    console("freeze(true)");
    time_of_day(0.25, true);
    ASSERT_FALSE(HasFatalFailure());

    // The camera twenty blocks above the spawn looks along -Z and up; the cube's near face is five blocks away,
    // centred on the view, the stone post under it.
    const int cy = ey + 20;
    camera_look(ex + 0.5, cy + 0.5, ez + 0.5, 0.0f, 0.35f);
    const int leaves_lo[3] = {ex - 1, cy + 1, ez - 7}, leaves_hi[3] = {ex + 1, cy + 3, ez - 5};
    const int post_lo[3] = {ex - 1, cy - 2, ez - 7}, post_hi[3] = {ex + 1, cy, ez - 5};
    ASSERT_TRUE(meshes_shown(post_lo, leaves_hi)) << "the chunks in front of the camera were not shown";
    console("w = Worlds.current() w:fillBlock(" + scene_at(post_lo[0], post_lo[1], post_lo[2]) + ", " +
            scene_at(post_hi[0], post_hi[1], post_hi[2]) + ", 'base:stone', nil, true) w:fillBlock(" +
            scene_at(leaves_lo[0], leaves_lo[1], leaves_lo[2]) + ", " +
            scene_at(leaves_hi[0], leaves_hi[1], leaves_hi[2]) + ", 'base:oak_leaves', nil, true)");
    ASSERT_TRUE(meshes_caught_up("base:oak_leaves", leaves_hi, post_lo, leaves_hi)) << "the leaves were not meshed";
    const wx_state_t &wx = g_renderer.atmos.wx;
    ASSERT_TRUE(frames_until([&] {
        return g_renderer.atmos.clouds_drawn != 0 && std::fabs(wx.coverage.current - wx.coverage.target) < 0.05f &&
               std::fabs(wx.cloud_height.current - wx.cloud_height.target) < 10.0f;
    })) << "no settled clouds drawn";
    // The frame clock stands still from here to the second picture: the rain's streaks, the weather's smoothing,
    // the clouds' drift and any lightning stay where they are, however long a frame takes, so the two pictures
    // differ by the clouds alone (the world's clock is frozen on the server). The clouds accumulate over frames:
    // a few more settle their history.
    g_renderer.clock_hold_ms = g_renderer.frame_ms;
    ASSERT_TRUE(frames(4));
    const Picture on = picture("leaves_before_clouds");
    config_int_set("graphics.clouds", 0);
    ASSERT_TRUE(frames(3));
    const Picture off = picture("leaves_without_clouds");
    g_renderer.clock_hold_ms = 0;
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(on.width, off.width);
    ASSERT_EQ(on.height, off.height);

    // The leaves: pixels inside the cube's outline that are leaf-green without the clouds (the holes between the
    // leaves show the sky, and through them the clouds belong).
    uint32_t box[4];
    screen_box(leaves_lo, leaves_hi, on.width, on.height, box);
    Mean leaves_on, leaves_off;
    size_t leaf_pixels = 0;
    for (uint32_t y = box[1]; y < box[3]; ++y) {
        for (uint32_t x = box[0]; x < box[2]; ++x) {
            const uint8_t *a = &on.rgba[(static_cast<size_t>(y) * on.width + x) * 4];
            const uint8_t *b = &off.rgba[(static_cast<size_t>(y) * off.width + x) * 4];
            if (!(b[1] > b[0] + 8 && b[1] > b[2] + 8)) {
                continue;
            }
            leaves_on.r += a[0];
            leaves_on.g += a[1];
            leaves_on.b += a[2];
            leaves_off.r += b[0];
            leaves_off.g += b[1];
            leaves_off.b += b[2];
            ++leaf_pixels;
        }
    }
    ASSERT_GT(leaf_pixels, 100u) << "the cube covers pixels " << box[0] << ".." << box[2] << " x " << box[1] << ".."
                                 << box[3];
    for (Mean *m : {&leaves_on, &leaves_off}) {
        m->r /= static_cast<double>(leaf_pixels);
        m->g /= static_cast<double>(leaf_pixels);
        m->b /= static_cast<double>(leaf_pixels);
    }
    // The sky: the rows above the cube, across the view.
    const uint32_t sky_bottom = box[1] > 6 ? box[1] - 4 : 2;
    const Mean sky_on = on.mean(0, 0, on.width, sky_bottom), sky_off = off.mean(0, 0, off.width, sky_bottom);
    EXPECT_GT(sky_on.distance(sky_off), 20.0)
        << "the clouds do not show in the sky: " << sky_on.r << " " << sky_on.g << " " << sky_on.b << " / " << sky_off.r
        << " " << sky_off.g << " " << sky_off.b;
    // The figures, for the spread of runs.
    std::printf("figure leaves_distance %.3f sky_distance %.3f\n", leaves_on.distance(leaves_off),
                sky_on.distance(sky_off));
    // Nothing but the clouds tells the two pictures apart, and they are behind the leaves: the leaves read 0 to 2
    // apart, and over 100 when the clouds are drawn over them.
    EXPECT_LT(leaves_on.distance(leaves_off), 8.0)
        << "the clouds are drawn over the leaves (" << leaf_pixels << " pixels): " << leaves_on.r << " " << leaves_on.g
        << " " << leaves_on.b << " / " << leaves_off.r << " " << leaves_off.g << " " << leaves_off.b;

    const std::string log = client_log();
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

} // namespace
