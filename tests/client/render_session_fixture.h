// A client as the program brings it up on its windowed path (engine, graphics, renderer, application, network
// session) under Xvfb with lavapipe, beside a real dedicated server with the content plug-in in a temporary
// folder: the fixture of the tests that join a world and look at what the renderer draws.
#pragma once

#include "client_test_support.h"

#include "app/app.h"
#include "client/graphics.h"
#include "client/image.h"
#include "client/screenshot.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "render/lookat.h"
#include "render/renderer.h"
#include "support/server_child.h"
#include "tests/net_client/session_fixture.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

// The UI view of a test that needs the program's look-at tracker (a block or item under the crosshair) and nothing
// else of the UI: no screens, menu mode or windows.
inline const renderer_ui_view_t k_lookat_view = {
    .screen_current = nullptr,
    .menu_mode_active = nullptr,
    .menu_mode_exit = nullptr,
    .game_pointer_active = nullptr,
    .game_pointer_move = nullptr,
    .lookat_init = lookat_init,
    .lookat_shutdown = lookat_shutdown,
    .lookat_update = lookat_update,
    .lookat_clear = lookat_clear,
    .window_open = nullptr,
};

class RenderSessionFixture : public ::testing::Test {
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
        std::filesystem::create_directories(client_dir_.file("assets/base"));
        std::filesystem::create_directories(client_dir_.file("plugins"));
        ASSERT_EQ(chdir(client_dir_.path().c_str()), 0);
    }

    void TearDown() override {
        client_stop();
        if (server_.alive()) {
            server_.send_signal(SIGTERM);
            server_.wait_exit();
        }
        if (!previous_cwd_.empty()) {
            EXPECT_EQ(chdir(previous_cwd_.c_str()), 0);
        }
    }

    // Starts the server and returns at once: it loads its content and pre-generates the spawn area while the
    // client starts beside it, and join() waits for it to report ready. The world is a fixed seed at
    // mid-morning under a clear sky unless the test names its own seed or writes its own "scripts/init.lua": the
    // seed decides the spawn's terrain and the weather, the script the light, so what the camera sees is the
    // same from run to run.
    void server_start() {
        port_ = server_free_port();
        std::vector<std::string> args = {"--assets-dir",        test_source_path("server-assets"), "--server.port",
                                         std::to_string(port_), "--server.discoverable=false",     "--server.address",
                                         "127.0.0.1",           "--server.spawn-pregen-radius",    pregen_radius_};
        if (!server_console_) {
            args.push_back("--no-console");
        }
        args.insert(args.end(), server_args_.begin(), server_args_.end());
        if (std::find(server_args_.begin(), server_args_.end(), "--world.seed") == server_args_.end()) {
            args.insert(args.end(), {"--world.seed", "1"});
        }
        clock_script_ = !std::filesystem::exists(server_dir_.file("scripts/init.lua"));
        if (clock_script_) {
            std::filesystem::create_directories(server_dir_.file("scripts"));
            std::ofstream(server_dir_.file("scripts/init.lua")) << k_clear_morning;
        }
        // The child keeps the output of every process it started: this one's begins here.
        server_out_from_ = server_.out().size();
        ASSERT_TRUE(server_.start(server_dir_.path(), args));
        server_pending_ = true;
    }

    // Waits until the server started by server_start reports ready (once; later calls return at once).
    void server_wait_ready() {
        if (!server_pending_) {
            return;
        }
        server_pending_ = false;
        // Read from this process's output: after a restart the first one's lines are there too, and the log folder
        // holds two files.
        auto printed = [&](const char *text) {
            return server_.wait_until([&] { return server_.out().find(text, server_out_from_) != std::string::npos; },
                                      k_server_ready_ms);
        };
        ASSERT_TRUE(printed("Server ready")) << server_.out() << server_.err();
        // The server reports ready before it runs "scripts/init.lua": a player joining at once would be handed the
        // new world's clock and weather, and see the script's change only later, in the middle of the test.
        if (clock_script_) {
            ASSERT_TRUE(printed(k_clock_script_done)) << server_.out() << server_.err();
        }
    }

    // The client as the program brings it up on its windowed path, with the renderer from the program's table.
    void client_start() {
        args_ = {"holmgar",
                 "--no-config",
                 "--assets-dir",
                 client_dir_.file("assets"),
                 "--plugins-dir",
                 client_dir_.file("plugins"),
                 "--logs-dir",
                 client_dir_.file("logs"),
                 "--log-level",
                 "debug",
                 "--graphics.resolution=640x360",
                 "--graphics.vsync=false",
                 "--graphics.fullscreen=false",
                 "--graphics.msaa=" + msaa_,
                 "--graphics.bloom=" + bloom_,
                 "--graphics.render-distance=" + render_distance_};
        // The software rasteriser draws every effect on the CPU: the atmosphere's heavy passes and the sun's
        // shadows are off unless a test asks for them (the shadow pass draws the terrain once more for each
        // cascade), so a frame stays well inside the GPU wait's time-out even on a loaded machine. Far terrain is off
        // too unless asked: at its default distance the client asks the server for thousands of height regions and
        // meshes them, all beside the chunks a test looks at.
        for (const char *setting : {"--graphics.shadow-quality=0", "--graphics.clouds=0", "--graphics.volumetric=0",
                                    "--graphics.cloud-shadows=false", "--graphics.lod-distance=0"}) {
            const std::string key = std::string(setting).substr(0, std::string(setting).find('=') + 1);
            bool asked = false;
            for (const std::string &a : extra_args_) {
                asked = asked || a.rfind(key, 0) == 0;
            }
            if (!asked) {
                args_.push_back(setting);
            }
        }
        args_.insert(args_.end(), extra_args_.begin(), extra_args_.end());
        // The command line keeps pointers into argv: keys registered later (the shell's) still read it.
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

    void client_stop() {
        if (network_) {
            client_network_disconnect(network_);
        }
        if (g_) {
            renderer_shutdown();
            graphics_shutdown();
            g_ = nullptr;
        }
        if (network_) {
            client_network_destroy(network_);
            network_ = nullptr;
        }
        if (app_) {
            app_shutdown(app_);
            app_ = nullptr;
        }
        if (engine_) {
            app_engine_shutdown(engine_);
            engine_ = nullptr;
        }
    }

    std::string client_log() {
        for (const auto &entry : std::filesystem::directory_iterator(client_dir_.file("logs"))) {
            if (entry.path().filename().string().rfind("client-", 0) == 0) {
                return test_read_text(entry.path().string());
            }
        }
        return "";
    }

    void join(uint8_t seed) {
        server_wait_ready();
        ASSERT_FALSE(HasFatalFailure());
        const uuid_t uuid = test_uuid(seed);
        ASSERT_TRUE(client_network_connect(network_, "127.0.0.1", port_, &uuid, "alice", nullptr));
    }

    // Runs frames until the predicate holds (checked after every frame) or the wait is given up. The deadline only
    // ends a wait that fails, and only once as many frames were drawn as it would hold at ten a second: on a
    // loaded machine a frame of the sanitized client takes seconds and the server and the mesh workers slow down
    // alike, so the wait follows their progress instead of the clock. Between the frames of a wait the processor
    // is left to what is waited on (client_wait_pause). At three times its deadline a wait is given up whatever
    // the frame count, so a wait that fails says so before the test program's own time limit ends it silently.
    bool frames_until(const std::function<bool()> &done, uint32_t deadline_ms = k_frames_deadline_ms) {
        return client_frames_until(g_, done, deadline_ms);
    }

    bool frames(int n) {
        for (int i = 0; i < n; ++i) {
            if (!graphics_frame(g_)) {
                return false;
            }
        }
        return true;
    }

    // A frame without the UI, saved by the screenshot service and read back.
    bool shot(std::vector<uint8_t> *rgba, uint32_t *width, uint32_t *height,
              const char *output = "renderer_session_sky.png") {
        char name[64] = "";
        char error[128] = "";
        if (!screenshot_take(true, false, name, sizeof(name), error, sizeof(error))) {
            return false;
        }
        if (!client_screenshot_read(g_, name, rgba, width, height)) {
            return false;
        }
        std::filesystem::copy_file(name, test_output_path(output), std::filesystem::copy_options::overwrite_existing);
        return true;
    }

    // The server's "scripts/init.lua" unless the test writes its own: the sun well up, no cloud, rain or fog.
    static constexpr const char *k_clear_morning = "Worlds.current():setTimeOfDay(0.1)\n"
                                                   "Weather.force(0, 0, 'clear', 100000, nil, 4096)\n"
                                                   "print('World clock and weather set')\n";
    static constexpr const char *k_clock_script_done = "World clock and weather set";
    static constexpr uint32_t k_server_ready_ms = 300000;
    static constexpr uint32_t k_frames_deadline_ms = 300000;

    TempDir server_dir_;
    TempDir client_dir_;
    ServerChild server_;
    uint16_t port_ = 0;
    std::vector<std::string> args_;
    std::vector<const char *> argv_;
    // The cheapest session the software rasteriser draws: one sample, no bloom, the nearest chunks. Tests about
    // multisampling, bloom or distance ask for more.
    std::string msaa_ = "0";
    std::string bloom_ = "0";
    std::string render_distance_ = "1";
    // More options for the server's command line, and its stdin console (off unless a test writes to it).
    std::vector<std::string> server_args_;
    bool server_console_ = false;
    // Chunks around the spawn the server generates before it reports ready, as a radius: 1 holds the chunks a
    // first view of the spawn needs, generated on the server's pool while the client starts. Tests that never
    // look at terrain set "0".
    std::string pregen_radius_ = "1";
    bool server_pending_ = false;
    size_t server_out_from_ = 0;
    bool clock_script_ = false;
    // More options for the client's command line.
    std::vector<std::string> extra_args_;
    engine_t *engine_ = nullptr;
    graphics_t *g_ = nullptr;
    app_t *app_ = nullptr;
    client_network_t *network_ = nullptr;
    std::string previous_cwd_;
};
