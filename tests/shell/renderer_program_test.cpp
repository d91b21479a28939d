// The client program with its world renderer: started windowed under Xvfb with --connect to the real server and the
// content plug-in, it starts a render session once in the world, and a SIGTERM ends the session and the program.
#include "holmgar_child.h"

#include "support/server_child.h"
#include "support/test_support.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string client_log_of(const std::string &folder) {
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder + "/logs", error)) {
        if (entry.path().filename().string().rfind("client-", 0) == 0) {
            return test_read_text(entry.path().string());
        }
    }
    return "";
}

// One windowed client joining with --connect. A first start without a name shows the welcome screen and joins
// only once a name is stored (here by the --exec script, as the welcome screen's Continue would).
void connect_and_play(bool named) {
    TempDir client;
    TempDir world;
    ASSERT_TRUE(vanilla_install(world.path()));
    const uint16_t port = server_free_port();
    ServerChild server;
    ASSERT_TRUE(server.start(world.path(), {"--assets-dir", test_source_path("server-assets"), "--no-console",
                                            "--server.port", std::to_string(port), "--server.discoverable=false",
                                            "--server.address", "127.0.0.1", "--server.spawn-pregen-radius", "0"}));
    ASSERT_TRUE(server.wait_file_text(world.file("logs"), "Server ready")) << server.out() << server.err();

    HolmgarChild xvfb;
    ASSERT_TRUE(xvfb.start("/usr/bin/Xvfb", client.path(),
                           {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"}));
    ASSERT_TRUE(xvfb.wait_stdout("\n", XVFB_DISPLAY_WAIT_MS));
    // The child unloads the software driver and the validation layer before its leak check, and the pipelines a
    // session compiles leave allocations of theirs behind that no suppression can name then; the renderer's own
    // leaks are checked in-process by the client tests, which keep those libraries loaded.
    std::vector<std::string> env;
    for (const std::string &entry : holmgar_child_env(client.path())) {
        env.push_back(entry.rfind("LSAN_OPTIONS=", 0) == 0 ? "LSAN_OPTIONS=detect_leaks=0" : entry);
    }
    env.push_back("DISPLAY=:" + xvfb.out().substr(0, xvfb.out().find('\n')));
    env.push_back("VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    env.push_back("HOLMGAR_VULKAN_VALIDATION=1");
    fs::create_directories(client.file("assets/base"));
    ASSERT_TRUE(test_write_text(client.file("name.lua"), "Config.set('player.name', 'Tester')\n"));
    std::vector<std::string> args = {"--assets-dir",
                                     client.file("assets"),
                                     "--graphics.resolution=640x360",
                                     "--graphics.vsync=false",
                                     "--graphics.clouds=0",
                                     "--graphics.volumetric=0",
                                     "--graphics.shadow-quality=1",
                                     "--graphics.msaa=0",
                                     "--graphics.bloom=0",
                                     "--graphics.render-distance=1",
                                     "--graphics.lod-distance=0",
                                     "--connect",
                                     "127.0.0.1:" + std::to_string(port)};
    if (named) {
        args.push_back("--player.name=Tester");
    } else {
        args.push_back("--exec");
        args.push_back("name.lua");
    }
    HolmgarChild child;
    ASSERT_TRUE(child.start(test_binary_path("holmgar"), client.path(), args, env));
    ASSERT_TRUE(child.wait_until(
        [&] { return client_log_of(client.path()).find("World session started (spawn ") != std::string::npos; },
        120000))
        << client_log_of(client.path()) << child.err();
    ASSERT_TRUE(child.send_signal(SIGTERM));
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    const std::string log = client_log_of(client.path());
    EXPECT_NE(log.find("World renderer ready"), std::string::npos) << log;
    EXPECT_NE(log.find("World session ended"), std::string::npos) << log;
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
    EXPECT_EQ(log.find("GPU allocations still alive"), std::string::npos) << log;
    const size_t waited = log.find("once the player has chosen a name");
    if (named) {
        EXPECT_EQ(waited, std::string::npos) << log;
    } else {
        EXPECT_NE(waited, std::string::npos) << log;
        EXPECT_LT(waited, log.find("World session started (spawn ")) << log;
    }
    server.send_signal(SIGTERM);
    server.wait_exit();
    EXPECT_NE(server.out().find("Tester joined the game"), std::string::npos) << server.out();
}

TEST(RendererProgram, ConnectingStartsARenderSessionAndASignalEndsIt) {
    if (!fs::exists("/usr/bin/Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    connect_and_play(true);
}

TEST(RendererProgram, AFirstStartWithConnectJoinsOnlyOnceThePlayerHasAName) {
    if (!fs::exists("/usr/bin/Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    connect_and_play(false);
}

} // namespace
