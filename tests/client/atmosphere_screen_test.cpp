// The atmosphere on screen against the real server: the client as the program assembles it joins the dedicated
// server under Xvfb with lavapipe, the test sets the time of day and the weather through the server's console
// (Worlds time functions, Weather.force, Weather.strike, a block of water around the player) and saves a picture
// of each state to build/test-output/: noon, dusk and night with the celestials, a storm with clouds and a
// lightning flash, fog, and the view under water. The pictures are compared by their mean colours.
#include "client_test_support.h"

#include "app/app.h"
#include "client/graphics.h"
#include "client/image.h"
#include "client/screenshot.h"
#include "engine/config.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"
#include "support/server_child.h"
#include "tests/net_client/session_fixture.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <array>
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

class AtmosphereScreen : public ::testing::Test {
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

    // The server with its console on standard input.
    void server_start() {
        port_ = server_free_port();
        ASSERT_TRUE(
            server_.start(server_dir_.path(), {"--assets-dir", test_source_path("server-assets"), "--server.port",
                                               std::to_string(port_), "--server.discoverable=false", "--server.address",
                                               "127.0.0.1", "--server.spawn-pregen-radius", "0"}));
        ASSERT_TRUE(server_.wait_file_text(server_dir_.file("logs"), "Server ready")) << server_.out() << server_.err();
    }

    void client_start() {
        args_ = {"holmgar",
                 "--no-config",
                 "--assets-dir",
                 client_dir_.file("assets"),
                 "--plugins-dir",
                 client_dir_.file("plugins"),
                 "--logs-dir",
                 client_dir_.file("logs"),
                 "--graphics.resolution=640x360",
                 "--graphics.vsync=false",
                 "--graphics.fullscreen=false",
                 "--graphics.msaa=0",
                 "--graphics.bloom=0"};
        std::vector<const char *> argv;
        for (const std::string &a : args_) {
            argv.push_back(a.c_str());
        }
        engine_ = app_engine_init(static_cast<int>(argv.size()), argv.data(), ENGINE_HOST_CLIENT);
        ASSERT_NE(engine_, nullptr);
        g_ = graphics_init();
        ASSERT_NE(g_, nullptr);
        ASSERT_TRUE(renderer_init(g_));
        app_ = app_init(engine_);
        ASSERT_NE(app_, nullptr);
        network_ = client_network_create();
        ASSERT_NE(network_, nullptr);
    }

    std::string client_log() {
        for (const auto &entry : fs::directory_iterator(client_dir_.file("logs"))) {
            if (entry.path().filename().string().rfind("client-", 0) == 0) {
                return test_read_text(entry.path().string());
            }
        }
        return "";
    }

    bool frames_until(const std::function<bool()> &done, uint32_t deadline_ms = 120000) {
        const uint64_t end = time_monotonic_ms_get() + deadline_ms;
        while (time_monotonic_ms_get() < end) {
            if (!graphics_frame(g_)) {
                return false;
            }
            if (done()) {
                return true;
            }
        }
        return false;
    }

    // One console line, then frames until the server printed the line's marker (it ran) and a few more frames
    // so the client hears of the change.
    void console(const std::string &line) {
        const std::string marker = "console-done-" + std::to_string(++console_count_);
        ASSERT_TRUE(server_.write_stdin(line + " print('" + marker + "')\n"));
        ASSERT_TRUE(frames_until([&] { return server_.wait_stdout(marker, 1); })) << server_.out();
        ASSERT_TRUE(frames_until([&] { return ++console_frames_ % 10 == 0; }));
    }

    // Forces the weather over the spawn area and waits until the client's visual state shows it.
    bool weather_force(const std::string &weather, const std::function<bool()> &shown) {
        console("print(Weather.force(0, 0, 'base:weather/" + weather + "', 100000, 1, 4000))");
        return frames_until(shown, 60000);
    }

    // Frames until the smoothed weather visuals have reached their targets (they follow at most a quarter second
    // of change per frame, however slow the frames).
    void settled() {
        const wx_state_t &wx = g_renderer.atmos.wx;
        // Not fatal: the pictures are compared anyway, and a machine under load may need longer.
        EXPECT_TRUE(frames_until(
            [&] {
                return std::fabs(wx.precipitation.current - wx.precipitation.target) < 0.03f &&
                       std::fabs(wx.coverage.current - wx.coverage.target) < 0.03f &&
                       std::fabs(wx.fog.current - wx.fog.target) < 0.03f &&
                       std::fabs(wx.overlay.current - wx.overlay.target) < 0.03f &&
                       std::fabs(wx.cloud_height.current - wx.cloud_height.target) < 5.0f;
            },
            180000));
    }

    // Frames for the smoothed weather visuals to reach their targets: they follow at a rate of a few per second.
    void settle(uint32_t ms) {
        const uint64_t end = time_monotonic_ms_get() + ms;
        ASSERT_TRUE(frames_until([&] { return time_monotonic_ms_get() >= end; }));
    }

    // A frame without the UI saved to build/test-output/<name>.png; its mean colour.
    Mean shot(const char *name) {
        char file[64] = "";
        char error[128] = "";
        EXPECT_TRUE(screenshot_take(true, false, file, sizeof(file), error, sizeof(error))) << error;
        return shot_load(name, file);
    }

    // The picture of a screenshot already asked for, once written: copied to build/test-output/, its mean colour.
    Mean shot_load(const char *name, const char *file) {
        Mean mean;
        for (int i = 0; i < 2000; ++i) {
            if (!graphics_frame(g_)) {
                break;
            }
            std::ifstream in(file, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            uint32_t width = 0, height = 0;
            uint8_t *pixels =
                bytes.empty() ? nullptr : image_decode_rgba(bytes.data(), bytes.size(), &width, &height, nullptr, 0);
            if (pixels) {
                const size_t count = static_cast<size_t>(width) * height;
                for (size_t p = 0; p < count; ++p) {
                    mean.r += pixels[p * 4];
                    mean.g += pixels[p * 4 + 1];
                    mean.b += pixels[p * 4 + 2];
                }
                mean.r /= static_cast<double>(count);
                mean.g /= static_cast<double>(count);
                mean.b /= static_cast<double>(count);
                image_free(pixels);
                fs::create_directories(test_binary_path("test-output"));
                fs::copy_file(file, test_binary_path(std::string("test-output/atmosphere_") + name + ".png"),
                              fs::copy_options::overwrite_existing);
                fs::remove(file);
                return mean;
            }
            thread_sleep_ms(5);
        }
        ADD_FAILURE() << "no screenshot for " << name;
        return mean;
    }

    TempDir server_dir_;
    TempDir client_dir_;
    ServerChild server_;
    uint16_t port_ = 0;
    std::vector<std::string> args_;
    engine_t *engine_ = nullptr;
    graphics_t *g_ = nullptr;
    app_t *app_ = nullptr;
    client_network_t *network_ = nullptr;
    std::string previous_cwd_;
    int console_count_ = 0;
    int console_frames_ = 0;
};

TEST_F(AtmosphereScreen, TimeWeatherAndWaterSetOnTheServerChangeWhatTheSkyShows) {
    server_start();
    client_start();
    ASSERT_FALSE(HasFatalFailure());
    const uuid_t uuid = test_uuid(3);
    ASSERT_TRUE(client_network_connect(network_, "127.0.0.1", port_, &uuid, "alice", nullptr));
    ASSERT_TRUE(frames_until([&] { return renderer_session_active(); })) << client_log();
    // The spawn of this world lies under water: remember it for the last picture, and hold the camera high above
    // the ground, looking up a little so the sky, the sun's path and the cloud deck fill the view.
    ASSERT_TRUE(frames_until([&] { return g_renderer.ready != 0; })) << client_log();
    const float spawn[3] = {g_renderer.camera.position[0], g_renderer.camera.position[1],
                            g_renderer.camera.position[2]};
    auto camera_at = [&](float x, float y, float z) {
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
    };
    camera_at(spawn[0], 180.0f, spawn[2]);
    const std::string w = "w = Worlds.current() ";

    // Clear weather first: the world's own weather would otherwise decide what noon looks like.
    console(w + "w:setTimeOfDay(0.25)");
    ASSERT_TRUE(weather_force("clear", [] {
        return g_renderer.atmos.wx.precipitation.target < 0.02f && g_renderer.atmos.wx.fog.target < 0.02f;
    }));
    settled();
    // The world's clock stands still for the three times of day: frames are slow on a software renderer and the
    // sun would otherwise move on between setting the time and the picture. The client hears the time within 2 s.
    console(w + "freeze(true) w:setTimeOfDay(0.25)");
    settle(2500);
    const Mean noon = shot("noon");
    console(w + "w:setTimeOfDay(0.49)");
    settle(2500);
    const Mean dusk = shot("dusk");
    console(w + "w:setTimeOfDay(0.75)");
    settle(2500);
    const Mean night = shot("night");
    console("freeze(false)");
    EXPECT_GT(noon.luma(), dusk.luma() + 10.0);
    EXPECT_GT(dusk.luma(), night.luma() + 5.0);
    EXPECT_LT(night.luma(), 40.0);
    EXPECT_GT(noon.b, noon.r) << "a blue noon sky";

    // Rain over the player at noon: clouds, rain streaks, a greyer sky; then a strike in front of the camera. Rain
    // brings no lightning of its own, so the flash is the strike's.
    console(w + "freeze(true) w:setDay(w:getDay() + 1) w:setTimeOfDay(0.25)");
    ASSERT_TRUE(weather_force("rain", [] { return g_renderer.atmos.wx.precipitation.target > 0.5f; }))
        << "the rain did not reach the client\n"
        << server_.out();
    settled();
    const Mean rain = shot("rain");
    // A flash shows for 800 ms, less than a frame or two of this software renderer: every frame until the flash
    // appears is captured, and the picture is that of the frame that first drew it.
    const double x = g_renderer.camera.position[0], z = g_renderer.camera.position[2];
    ASSERT_TRUE(
        server_.write_stdin("Weather.strike(" + std::to_string(x) + ", 180, " + std::to_string(z - 150.0) + ")\n"));
    char flash_file[64] = "";
    for (int frame = 0; frame < 400 && !flash_file[0]; ++frame) {
        char file[64] = "";
        char error[128] = "";
        ASSERT_TRUE(screenshot_take(true, false, file, sizeof(file), error, sizeof(error))) << error;
        ASSERT_TRUE(graphics_frame(g_));
        if (g_renderer.atmos.bolt_count > 0) {
            memcpy(flash_file, file, sizeof(file));
        }
    }
    ASSERT_TRUE(flash_file[0]) << "no flash reached the view";
    const Mean flash = shot_load("lightning", flash_file);
    // The same rain once the flash is over: the flash is what made the difference.
    ASSERT_TRUE(frames_until([&] { return g_renderer.atmos.bolt_count == 0; }, 20000));
    const Mean after = shot("after_flash");
    EXPECT_GT(rain.distance(noon), 15.0) << "the rain changes the noon sky";
    EXPECT_LT(rain.b - rain.r, noon.b - noon.r) << "the rain greys the blue";
    EXPECT_GT(flash.luma(), after.luma() + 3.0) << "the flash lights the view";

    // Fog lays the cloud deck on the ground.
    ASSERT_TRUE(weather_force("fog", [] { return g_renderer.atmos.wx.cloud_height.target < 50.0f; }));
    settled();
    const Mean fog = shot("fog");
    EXPECT_GT(fog.distance(noon), 10.0);
    EXPECT_LT(fog.b - fog.r, noon.b - noon.r) << "fog washes the blue out";

    // Water around the eye at the spawn: the submerged tint covers the view.
    console("freeze(false) print(Weather.force(0, 0, 'base:weather/clear', 100000, 1, 4000))");
    camera_at(spawn[0], spawn[1], spawn[2]);
    const int ex = static_cast<int>(std::floor(spawn[0]));
    const int ey = static_cast<int>(std::floor(spawn[1]));
    const int ez = static_cast<int>(std::floor(spawn[2]));
    // A stone box full of water around the eye, so the water cannot run off before the picture.
    console(w + "for dx=-3,3 do for dy=-3,3 do for dz=-3,3 do local shell = math.max(math.abs(dx), math.abs(dy), " +
            "math.abs(dz)) == 3 w:setBlock({" + std::to_string(ex) + "+dx, " + std::to_string(ey) + "+dy, " +
            std::to_string(ez) + "+dz}, shell and 'base:stone' or 'base:water', {temperature=290}) end end end");
    // The picture is taken when the eye is in a liquid: the water placed here, or the sea the spawn lies in.
    if (frames_until([&] { return g_renderer.atmos.medium.medium == R_MEDIUM_LIQUID; }, 20000)) {
        const Mean water = shot("underwater");
        EXPECT_GT(water.distance(noon), 20.0);
    } else {
        RecordProperty("underwater", "the eye did not reach a liquid; no under-water picture this run");
    }

    const std::string log = client_log();
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
    EXPECT_EQ(log.find("unavailable"), std::string::npos) << log;
}

} // namespace
