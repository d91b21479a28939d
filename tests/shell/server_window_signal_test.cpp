// The windowed client playing a singleplayer game whose server streams window scripts that would hold the main
// thread (a message handler that loops where no hook fires, a pattern that backtracks for minutes, a print of a
// table of shared references): the client opens them, each ends with one error line, and a SIGTERM then ends the
// client with 0 and a shut-down log, with the local server's world saved. The time from the signal to the end is
// recorded ("sigterm_ms") and printed: it is the frame under way, the client's own teardown, and whatever is left
// of the local server's stop, which began with the signal. The check fails only where a script or a wait holds
// the client for minutes: this build (sanitizers, software rendering, a shared machine) runs many times slower
// than a player's, and its figure says little about the few seconds a player's quit takes.
#include "holmgar_child.h"

#include "support/test_support.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct Hostile {
    const char *name;
    const char *on_draw;
};
const Hostile kHostile[] = {
    {"hostile_xpcall", "xpcall(function() while true do end end, function() while true do end end)"},
    {"hostile_find", "string.find(('a'):rep(28), ('a*'):rep(28) .. 'b')"},
    {"hostile_print", "local t = {} for i = 1, 40 do t[i] = i end "
                      "for d = 1, 5 do local n = {} for i = 1, 40 do n[i] = t end t = n end print(t)"},
};

std::string log_read(const std::string &folder) {
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder + "/logs", error)) {
        if (entry.path().filename().string().rfind("client-", 0) == 0) {
            return test_read_text(entry.path().string());
        }
    }
    return {};
}

class ServerWindowSignal : public ::testing::Test {
protected:
    TempDir dir_;
    HolmgarChild xvfb_;
};

} // namespace

TEST_F(ServerWindowSignal, FreezingServerWindowsEndWithOneLineAndSigtermEndsTheClient) {
    const std::string folder = dir_.path();
    std::vector<std::string> env;
    std::string error;
    if (!holmgar_display_start(xvfb_, folder, &env, &error)) {
        GTEST_SKIP() << error;
    }
    // As the launch tests: the server beside the client is the real one with a spawn area of one chunk.
    const std::string bin = folder + "/bin";
    fs::create_directories(bin);
    fs::copy_file(test_binary_path("holmgar"), bin + "/holmgar");
    ASSERT_TRUE(test_write_text(bin + "/server", "#!/bin/sh\nexec '" + test_binary_path("server") +
                                                     "' \"$@\" --server.spawn-pregen-radius=0\n"));
    fs::permissions(bin + "/server", fs::perms::owner_all, fs::perm_options::add);
    ASSERT_TRUE(vanilla_install(folder));
    fs::copy(test_source_path("server-assets"), folder + "/server-assets", fs::copy_options::recursive);
    std::string opens;
    for (const Hostile &h : kHostile) {
        const std::string base = folder + "/server-assets/base/ui/" + h.name;
        fs::create_directories(folder + "/server-assets/base/ui");
        ASSERT_TRUE(
            test_write_text(base + ".json", std::string(R"({"title": "x", "script": "base:ui/)") + h.name + "\"}"));
        ASSERT_TRUE(
            test_write_text(base + ".lua", std::string("return {on_draw = function(win) ") + h.on_draw + " end}"));
        opens += std::string("UI.openWindow('base:ui/") + h.name + "')\n";
    }
    // The player's own script opens the server's windows once they arrived, then waits.
    ASSERT_TRUE(test_write_text(folder + "/script.lua", R"LUA(
for i = 1, 2400 do
  if Window.get('base:ui/hostile_print') then break end
  wait(0.1)
end
)LUA" + opens + R"LUA(
wait(1)
print("OPENED")
while true do wait(0.1) end
)LUA"));
    HolmgarChild child;
    ASSERT_TRUE(child.start(bin + "/holmgar", folder,
                            {"--graphics.resolution=640x360", "--graphics.vsync=false", "--launch", "solo",
                             "--world.seed", "42", "--exec", "script.lua"},
                            env));
    ASSERT_TRUE(child.wait_stdout("OPENED")) << child.err();
    ASSERT_TRUE(child.wait_until(
        [&] {
            const std::string log = log_read(folder);
            size_t closed = 0;
            for (size_t at = log.find("(window closed)"); at != std::string::npos;
                 at = log.find("(window closed)", at + 1)) {
                ++closed;
            }
            return closed >= 2 && log.find("of script output not logged") != std::string::npos;
        },
        // The windows draw once the world shows, which on a busy machine with software rendering takes minutes.
        3 * HOLMGAR_CHILD_DEADLINE_MS))
        << log_read(folder);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.send_signal(SIGTERM));
    // Only a client that holds on for minutes fails here: the figure itself is printed and recorded.
    EXPECT_EQ(child.wait_exit(3 * HOLMGAR_CHILD_DEADLINE_MS), 0) << child.err();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    RecordProperty("sigterm_ms", static_cast<int>(elapsed));
    std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(elapsed));

    const std::string log = log_read(folder);
    EXPECT_NE(log.find("Window 'base:ui/hostile_xpcall' on_draw failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("string.find refused"), std::string::npos) << log;
    EXPECT_NE(log.find("Received signal (15). Shutting down..."), std::string::npos) << log;
    EXPECT_NE(log.find("Main loop ended after "), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down graphics"), std::string::npos) << log;
    // The world was saved by the server's own stop, never cut short by a kill or a second SIGTERM.
    EXPECT_NE(child.out().find("Saved the world 'solo'"), std::string::npos) << child.out();
    EXPECT_NE(log.find("Local server stopped (code 0)"), std::string::npos) << log;
}
