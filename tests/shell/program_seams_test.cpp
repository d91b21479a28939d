// The windowed client program joined to the real server as an operator, driven by an --exec script as a player
// drives it: the player's name as scripts read it, a Lua line typed in the chat (/exec) run in the client's own
// session, and the in-game console window, whose session reaches the server through Server.*. The start-up check
// of the host tables runs in this session that joins, plays and leaves: its log holds no error line at all.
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

std::string client_log(const std::string &folder) {
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder + "/logs", error)) {
        if (entry.path().filename().string().rfind("client-", 0) == 0) {
            return test_read_text(entry.path().string());
        }
    }
    return "";
}

// The lines of the log that begin (after the time and level) with the prefix.
std::string lines_of(const std::string &log, const std::string &prefix) {
    std::string out;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        const size_t end = log.find('\n', at);
        out += log.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
    }
    return out;
}

// The script waits until it plays as an operator, then: prints the name, types a Lua line into the chat, opens the
// console window and, once it is open, offers one chunk to every console session by id, since the window's session
// id is the window's own. The sessions that have Server.* answer with the number of worlds the server lists; the
// console window's says so under its own name in the log. Then it waits for the file "go" and leaves.
const char *const k_script = R"LUA(
for i = 1, 6000 do
  if Client.connected() and Client.isOperator() then break end
  wait(0.1)
end
print("playing", Client.connected(), Client.isOperator())
print("name", Client.playerName())
-- The main thread may be busy past a call's time-out while the world session starts: such a call fails aloud
-- and is made again.
local function on_main(f, ...)
  for i = 1, 60 do
    local ok, err = pcall(f, ...)
    if ok then return end
    print("retry", err)
  end
end
on_main(UI.chatSubmit, "/exec print('chat exec ' .. 40 + 2)")
local console = Window.show("base:ui/console_window")
for i = 1, 6000 do
  if console:is_open() then break end
  wait(0.05)
end
print("console", console:is_open())
-- A call the main thread serves: the frame that opened the window, and made its session, is over.
on_main(UI.chatClose)
-- A loaded server may miss the reply time of a call: each session tries a few times.
local probe = "local ok, n for i = 1, 5 do ok, n = pcall(function() return #Server.Worlds.list() end) " ..
  "if ok then break end end print('probe', ok, n)"
for id = 1, 32 do
  UI.consoleExecute(id, probe)
end
while not io.open("go") do wait(0.05) end
quit()
)LUA";

TEST(ProgramSeams, NameChatExecAndServerCommandsInTheConsoleWindowOfTheWindowedClient) {
    TempDir world;
    TempDir client;
    ASSERT_TRUE(vanilla_install(world.path()));
    const uint16_t port = server_free_port();
    ServerChild server;
    ASSERT_TRUE(
        server.start(world.path(), {"--assets-dir", test_source_path("server-assets"), "--no-console", "--server.port",
                                    std::to_string(port), "--server.discoverable=false", "--server.address",
                                    "127.0.0.1", "--server.spawn-pregen-radius", "0", "--op", "alice"}));
    HolmgarChild xvfb;
    std::vector<std::string> env;
    std::string error;
    if (!holmgar_display_start(xvfb, client.path(), &env, &error)) {
        server.send_signal(SIGTERM);
        server.wait_exit();
        GTEST_SKIP() << error;
    }
    // As in the other windowed program tests: no leak check of the unloaded software driver, and no validation
    // layer, which would multiply the cost of every frame.
    std::vector<std::string> child_env;
    for (const std::string &entry : env) {
        if (entry.rfind("LSAN_OPTIONS=", 0) == 0) {
            child_env.push_back("LSAN_OPTIONS=detect_leaks=0");
        } else if (entry.rfind("HOLMGAR_VULKAN_VALIDATION=", 0) != 0) {
            child_env.push_back(entry);
        }
    }
    ASSERT_TRUE(server.wait_file_text(world.file("logs"), "Server ready", 300000)) << server.out() << server.err();
    ASSERT_TRUE(test_write_text(client.file("script.lua"), k_script));
    ChildProcess child(600000);
    ASSERT_TRUE(child.start(test_binary_path("holmgar"), client.path(),
                            {"--assets-dir", test_source_path("assets"), "--player.name=alice",
                             "--graphics.resolution=640x360", "--graphics.vsync=false", "--graphics.msaa=0",
                             "--graphics.bloom=0", "--graphics.shadow-quality=1", "--graphics.render-distance=1",
                             "--graphics.lod-distance=0", "--graphics.clouds=0", "--graphics.volumetric=0", "--connect",
                             "127.0.0.1:" + std::to_string(port), "--exec", "script.lua"},
                            child_env));
    const std::string probed = "](0) probe\ttrue\t1";
    const bool answered = child.wait_until(
        [&] {
            return lines_of(client_log(client.path()), "[GUI Console:#").find(probed) != std::string::npos &&
                   child.out().find("chat exec 42") != std::string::npos;
        },
        600000);
    ASSERT_TRUE(test_write_text(client.file("go"), ""));
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    const std::string out = child.out();
    const std::string log = client_log(client.path());
    EXPECT_TRUE(answered) << out << "\n" << log;
    EXPECT_NE(out.find("playing\ttrue\ttrue"), std::string::npos) << out;
    EXPECT_NE(out.find("name\talice"), std::string::npos) << out;
    EXPECT_NE(out.find("console\ttrue"), std::string::npos) << out;
    // The chat's Lua line ran in the client's "init" session: its output is relayed, and no refusal reached the chat.
    EXPECT_NE(out.find("chat exec 42"), std::string::npos) << out;
    EXPECT_EQ(log.find("no Lua session to run in"), std::string::npos) << log;
    // The console window's own session reached the server; the window scripts' session has no Server.*.
    EXPECT_NE(lines_of(log, "[GUI Console:#").find(probed), std::string::npos) << log;
    EXPECT_EQ(lines_of(log, "[UI:#").find("probe\ttrue"), std::string::npos) << log;
    EXPECT_NE(log.find("[Hosts] Every host slot is filled"), std::string::npos) << log;
    EXPECT_EQ(log.find("Host slot "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
    server.send_signal(SIGTERM);
    server.wait_exit();
}

} // namespace
