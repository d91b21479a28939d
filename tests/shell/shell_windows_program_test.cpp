// The shell's windows in the running client joined to the real server under Xvfb and lavapipe: the frame rate on
// the HUD once a script asks for it, an alert a script shows, the controls list with a key the player changed,
// and a second player whose name is in use, refused with an alert that says why. The pictures are copied to
// build/test-output/<program>/ for a person to look at.
#include "holmgar_child.h"

#include "support/server_child.h"
#include "support/test_support.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string shell_windows_log_of(const std::string &folder) {
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder + "/logs", error)) {
        if (entry.path().filename().string().rfind("client-", 0) == 0) {
            return test_read_text(entry.path().string());
        }
    }
    return "";
}

// The value printed after "<tag>\t" on its own line, or "" when the tag was not printed.
std::string shell_windows_printed(const std::string &out, const std::string &tag) {
    const size_t at = out.find(tag + "\t");
    return at == std::string::npos ? "" : out.substr(at + tag.size() + 1, out.find('\n', at) - at - tag.size() - 1);
}

// Copies a screenshot the client saved in its folder to build/test-output/<program>/<name>.
void shell_windows_keep(const std::string &folder, const std::string &path, const std::string &name) {
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(fs::exists(folder + "/" + path)) << path;
    fs::copy_file(folder + "/" + path, test_output_path(name), fs::copy_options::overwrite_existing);
}

// A picture shows the frame drawn when it was asked for: at the slow frames of a sanitizer build under a software
// driver, what a script asked for just before may not be drawn yet, so a first picture lets a frame pass (each
// screenshot waits for one).
const char *const SHELL_WINDOWS_SHOT = "local function shot()\n"
                                       "  os.remove(Screenshot.take())\n"
                                       "  return Screenshot.take()\n"
                                       "end\n";

TEST(ShellWindowsProgram, FrameRateAlertControlsAndARefusedNameInTheRunningClient) {
    if (!fs::exists("/usr/bin/Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    TempDir world;
    ASSERT_TRUE(vanilla_install(world.path()));
    const uint16_t port = server_free_port();
    ServerChild server;
    ASSERT_TRUE(server.start(world.path(), {"--assets-dir", test_source_path("server-assets"), "--no-console",
                                            "--server.port", std::to_string(port), "--server.discoverable=false",
                                            "--server.address", "127.0.0.1", "--server.spawn-pregen-radius", "0"}));
    ASSERT_TRUE(server.wait_file_text(world.file("logs"), "Server ready")) << server.out() << server.err();

    TempDir first;
    HolmgarChild xvfb;
    std::vector<std::string> env;
    std::string error;
    ASSERT_TRUE(holmgar_display_start(xvfb, first.path(), &env, &error)) << error;
    // See renderer_program_test: the pipelines a session compiles leave the driver's allocations behind.
    for (std::string &entry : env) {
        if (entry.rfind("LSAN_OPTIONS=", 0) == 0) {
            entry = "LSAN_OPTIONS=detect_leaks=0";
        }
    }
    const std::vector<std::string> common = {"--assets-dir",
                                             test_source_path("assets"),
                                             "--graphics.resolution=640x360",
                                             "--graphics.vsync=false",
                                             "--graphics.clouds=0",
                                             "--graphics.volumetric=0",
                                             "--graphics.shadow-quality=0",
                                             "--graphics.msaa=0",
                                             "--graphics.bloom=0",
                                             "--graphics.render-distance=1",
                                             "--graphics.lod-distance=0",
                                             "--player.name=Tester",
                                             "--connect",
                                             "127.0.0.1:" + std::to_string(port)};

    // The first player: in the world, the frame rate asked for, the controls with jump on F7, then an alert.
    ASSERT_TRUE(test_write_text(first.file("first.lua"),
                                std::string(SHELL_WINDOWS_SHOT) +
                                    // A call the main thread, busy starting the world session, did not take
                                    // in time raises: the wait asks again. The answer printed is the one that
                                    // ended the wait: asking once more could meet a busy main thread again.
                                    "local function ready()\n"
                                    "  local ok, r = pcall(Client.worldReady)\n"
                                    "  if not ok and not tostring(r):find('did not take the call', 1, true) then\n"
                                    "    error(r)\n"
                                    "  end\n"
                                    "  return ok and r\n"
                                    "end\n"
                                    "local deadline = os.time() + 1200\n"
                                    "local is_ready = ready()\n"
                                    "while not is_ready and os.time() < deadline do is_ready = ready() end\n"
                                    "print('ready', is_ready)\n"
                                    "print('fps', Client.showFps(), Client.showFps(true), Client.showFps())\n"
                                    "print('fps_type', pcall(Client.showFps, 'yes'))\n"
                                    "print('fps_shot', shot())\n"
                                    "Input.setBinding('jump', 'F7')\n"
                                    "UI.openWindow('base:ui/controls_window')\n"
                                    "print('controls_shot', shot())\n"
                                    "UI.alert('A script says hello.')\n"
                                    "print('alert_shot', shot())\n"
                                    "print('first_done', true)\n"
                                    "while not io.open('second_done') do end\n"
                                    "quit()\n"));
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--exec", "first.lua"});
    HolmgarChild player;
    ASSERT_TRUE(player.start(test_binary_path("holmgar"), first.path(), args, env));
    // Bounds only: a loaded machine draws a frame in tens of seconds here.
    ASSERT_TRUE(player.wait_stdout("first_done", 1800000)) << player.out() << shell_windows_log_of(first.path());
    const std::string out = player.out();
    EXPECT_EQ(shell_windows_printed(out, "ready"), "true") << out;
    EXPECT_EQ(shell_windows_printed(out, "fps"), "false\ttrue\ttrue") << out;
    EXPECT_NE(shell_windows_printed(out, "fps_type").find("false\t"), std::string::npos) << out;
    shell_windows_keep(first.path(), shell_windows_printed(out, "fps_shot"), "shell_hud_frame_rate.png");
    shell_windows_keep(first.path(), shell_windows_printed(out, "alert_shot"), "shell_script_alert.png");
    shell_windows_keep(first.path(), shell_windows_printed(out, "controls_shot"), "shell_controls.png");

    // A second player under the same name while the first plays: refused, and told why.
    TempDir second;
    ASSERT_TRUE(test_write_text(second.file("second.lua"),
                                std::string(SHELL_WINDOWS_SHOT) +
                                    "local deadline = os.time() + 600\n"
                                    "while Client.getState() ~= 'DISCONNECTED' and os.time() < deadline do end\n"
                                    "print('state', Client.getState())\n"
                                    "print('refused_shot', shot())\n"
                                    "quit()\n"));
    args = common;
    args.insert(args.end(), {"--exec", "second.lua"});
    HolmgarChild refused;
    ASSERT_TRUE(refused.start(test_binary_path("holmgar"), second.path(), args, env));
    EXPECT_EQ(refused.wait_exit(900000), 0) << refused.err();
    EXPECT_EQ(shell_windows_printed(refused.out(), "state"), "DISCONNECTED") << refused.out();
    EXPECT_NE(shell_windows_log_of(second.path()).find("Rejected by the server"), std::string::npos)
        << shell_windows_log_of(second.path());
    shell_windows_keep(second.path(), shell_windows_printed(refused.out(), "refused_shot"), "shell_refused_name.png");

    ASSERT_TRUE(test_write_text(first.file("second_done"), "1"));
    EXPECT_EQ(player.wait_exit(300000), 0) << player.err();
    const std::string log = shell_windows_log_of(first.path());
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
    EXPECT_TRUE(server.wait_file_text(world.file("logs"), "a connected player uses it"));
    server.send_signal(SIGTERM);
    server.wait_exit();
}

} // namespace
