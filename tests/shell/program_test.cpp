// The built client program as a player or a script runs it: its answers to --help and --version, the headless
// console with an --exec script against the client's script API, the ends by signal and the exit codes of its
// failures (a headless client that cannot join the game it was started for says why and ends with 5), a singleplayer
// game launched against the real server with the content plug-in, and the window under Xvfb.
#include "holmgar_child.h"

#include "support/server_child.h"
#include "support/test_support.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string holmgar_path() {
    return test_binary_path("holmgar");
}

// The text of the only log file of a program ("client-*.log" or "server-*.log") in folder/logs.
std::string log_read(const std::string &folder, const std::string &prefix) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder + "/logs", error)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(entry.path().string());
        }
    }
    return names.size() == 1 ? test_read_text(names[0]) : std::string();
}

// Processes whose working folder is the folder (the client's children run there).
std::vector<int> processes_in(const std::string &folder) {
    std::vector<int> found;
    std::error_code error;
    const fs::path wanted = fs::canonical(folder, error);
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code link_error;
        fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_error);
        if (!link_error && cwd == wanted) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Local addresses (as /proc/net/tcp writes them) of the TCP listeners on the port.
std::set<std::string> tcp_listeners(uint16_t port) {
    std::set<std::string> addresses;
    std::ifstream file("/proc/net/tcp");
    std::string line;
    std::getline(file, line);
    char wanted[8];
    snprintf(wanted, sizeof(wanted), "%04X", port);
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == wanted) {
            addresses.insert(local.substr(0, local.size() - 5));
        }
    }
    return addresses;
}

class HolmgarProgram : public ::testing::Test {
protected:
    std::string folder() const { return dir_.path(); }
    std::vector<std::string> env() { return holmgar_child_env(dir_.path()); }
    // Starts an Xvfb of this test into windowed_env_; false with the reason.
    bool display_start(std::string *error) { return holmgar_display_start(xvfb_, folder(), &windowed_env_, error); }

    TempDir dir_;
    HolmgarChild xvfb_;
    std::vector<std::string> windowed_env_;
};

uint32_t mode_of(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<uint32_t>(info.st_mode & 0777) : 07777u;
}

// --help and --version only print: run in an empty folder of mode 755, they leave it empty and 755 (no
// configuration file, no logs or worlds folder), whatever else the command line holds.
TEST_F(HolmgarProgram, HelpAndVersionAnswerAndEndWithZero) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // --help alone needs no display either.
    for (const Case &c : {Case{{"--version"}, "Holmgar v"}, Case{{"--headless", "--help"}, "--launch: Launches"},
                          Case{{"--help"}, "--launch: Launches"}, Case{{"-h"}, "--player.name: Player display name"},
                          Case{{"--version", "--connect", "127.0.0.1:1", "--launch", "solo"}, "Holmgar v"}}) {
        SCOPED_TRACE(c.args[0]);
        TempDir run;
        ASSERT_EQ(chmod(run.path().c_str(), 0755), 0);
        HolmgarChild child;
        ASSERT_TRUE(child.start(holmgar_path(), run.path(), c.args, env()));
        EXPECT_EQ(child.wait_exit(), 0) << child.err();
        EXPECT_NE(child.out().find(c.expected), std::string::npos) << child.out();
        // Neither starts the console.
        EXPECT_EQ(child.out().find("Type commands"), std::string::npos) << child.out();
        EXPECT_EQ(test_count_of(child.out(), "Holmgar v"), 1u) << child.out();
        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(run.path())) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_EQ(mode_of(run.path()), 0755u);
    }
}

TEST_F(HolmgarProgram, ExecScriptRunsAgainstTheClientApiAndItsOutputIsRelayed) {
    ASSERT_TRUE(test_write_text(folder() + "/script.lua",
                                "print('exec says', type(Server), type(Audio.play), type(Commands.execute))\n"
                                "local ok, err = pcall(function() return Server.Worlds.list() end)\n"
                                "print('remote', ok, err)\n"
                                "local sent, e = pcall(function() return Server.f(print) end)\n"
                                "print('render', e)\n"
                                "print('forwarded', Commands.execute('/no_such_command'))\n"
                                "quit()\n"));
    HolmgarChild child;
    ASSERT_TRUE(child.start(holmgar_path(), folder(), {"--headless", "--exec", "script.lua"}, env()));
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    const std::string &out = child.out();
    EXPECT_NE(out.find("exec says\ttable\tfunction\tfunction"), std::string::npos) << out;
    // Without a connection the remote call fails with its reason instead of waiting.
    EXPECT_NE(out.find("remote\tfalse\tnot connected to a server"), std::string::npos) << out;
    EXPECT_NE(out.find("render\tcannot send a function to a server command"), std::string::npos) << out;
    // An unknown slash command is not forwarded while there is no game.
    EXPECT_NE(out.find("forwarded\tfalse"), std::string::npos) << out;
}

TEST_F(HolmgarProgram, ExecFailuresAreLoggedAndTheConsoleStillRuns) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--headless", "--exec", "missing.lua"},
                                                 std::vector<std::string>{"--headless", "--exec"}}) {
        TempDir run;
        HolmgarChild child;
        ASSERT_TRUE(child.start(holmgar_path(), run.path(), args, holmgar_child_env(run.path())));
        ASSERT_TRUE(child.wait_stdout("Type commands"));
        ASSERT_TRUE(child.write_stdin("print('still ' .. 'here')\n"));
        EXPECT_TRUE(child.wait_stdout("still here")) << child.out();
        ASSERT_TRUE(child.write_stdin("quit()\n"));
        EXPECT_EQ(child.wait_exit(), 0) << child.err();
        const std::string log = log_read(run.path(), "client-");
        const std::string name = args.size() == 3 ? "missing.lua" : "(none)";
        EXPECT_NE(log.find("[E][Client] Cannot read --exec script '" + name + "'"), std::string::npos) << log;
    }
}

// Options the client does not know are named once on its terminal and stay ignored. The headless client has no
// graphics, so it does not know their keys either; the windowed one knows them.
TEST_F(HolmgarProgram, UnknownOptionsAreNamedOnceOnTheTerminal) {
    ASSERT_TRUE(test_write_text(folder() + "/script.lua", "print('fov', Config.get('graphics.fov'))\n"));
    HolmgarChild child;
    ASSERT_TRUE(child.start(
        holmgar_path(), folder(),
        {"--headless", "--player.nmae=x", "--world.seed", "5", "--graphics.fov=70", "--exec", "script.lua", "-q"},
        env()));
    ASSERT_TRUE(child.wait_stdout("Type commands")) << child.err();
    ASSERT_TRUE(child.write_stdin("quit()\n"));
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    EXPECT_EQ(
        test_count_of(child.err(), "Unknown command line option(s), ignored: --player.nmae, --graphics.fov, -q\n"), 1u)
        << child.err();
    EXPECT_EQ(test_count_of(child.err(), "Unknown command line option"), 1u) << child.err();

    std::string error;
    if (!display_start(&error)) {
        GTEST_SKIP() << error;
    }
    ASSERT_TRUE(test_write_text(folder() + "/script.lua", "print('fov', Config.get('graphics.fov'))\n"));
    HolmgarChild windowed;
    ASSERT_TRUE(windowed.start(
        holmgar_path(), folder(),
        {"--graphics.resolution=640x360", "--graphics.fov=70", "--graphics.lod_distance=3", "--exec", "script.lua"},
        windowed_env_));
    EXPECT_TRUE(windowed.wait_until(
        [&] {
            return windowed.err().find("Unknown command line option") != std::string::npos &&
                   windowed.err().find('\n', windowed.err().find("Unknown")) != std::string::npos;
        },
        60000))
        << windowed.err();
    EXPECT_TRUE(windowed.wait_stdout("fov\t70")) << windowed.out();
    ASSERT_TRUE(windowed.send_signal(SIGTERM));
    EXPECT_EQ(windowed.wait_exit(), 0) << windowed.err();
    EXPECT_EQ(test_count_of(windowed.err(), "Unknown command line option(s), ignored: --graphics.lod_distance (did you "
                                            "mean --graphics.lod-distance?)\n"),
              1u)
        << windowed.err();
}

TEST_F(HolmgarProgram, SignalsEndTheHeadlessClientWithZero) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        TempDir run;
        HolmgarChild child;
        ASSERT_TRUE(child.start(holmgar_path(), run.path(), {"--headless"}, holmgar_child_env(run.path())));
        ASSERT_TRUE(child.wait_stdout("Type commands"));
        ASSERT_TRUE(child.send_signal(signal_number));
        EXPECT_EQ(child.wait_exit(), 0) << child.err();
        const std::string log = log_read(run.path(), "client-");
        const std::string line = "Received signal (" + std::to_string(signal_number) + "). Shutting down...";
        EXPECT_EQ(test_count_of(log, line), 1u) << log;
        EXPECT_NE(log.find("Shutting down app"), std::string::npos) << log;
    }
}

// Every log file below the logs folder, one after the other.
std::string logs_read(const std::string &logs) {
    std::string text;
    std::error_code error;
    for (const auto &entry : fs::recursive_directory_iterator(logs, error)) {
        if (entry.is_regular_file()) {
            text += test_read_text(entry.path().string());
        }
    }
    return text;
}

// The configuration holds the player's UUID, his credential on every server, and the stored server passwords:
// it is 0600 after the first start and after a save, and a file found open to others is tightened at the next
// start with one warning. The folders the client makes for the player (its logs, its worlds) are 0700; the folder
// it runs in, which it did not make, keeps its mode.
TEST_F(HolmgarProgram, TheConfigurationIsThePlayersAlone) {
    TempDir run;
    ASSERT_EQ(chmod(run.path().c_str(), 0755), 0);
    const std::string config = run.file("config.json");
    auto start = [&](const std::string &script, const std::string &logs) {
        ASSERT_TRUE(test_write_text(run.file("script.lua"), script));
        HolmgarChild child;
        ASSERT_TRUE(child.start(holmgar_path(), run.path(), {"--headless", "--logs-dir", logs, "--exec", "script.lua"},
                                holmgar_child_env(run.path())));
        EXPECT_EQ(child.wait_exit(), 0) << child.err();
    };

    start("quit()\n", "logs/first");
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(run.path()), 0755u);
    EXPECT_EQ(mode_of(run.file("logs")), 0700u);
    EXPECT_EQ(mode_of(run.file("logs/first")), 0700u);
    EXPECT_EQ(mode_of(run.file("worlds")), 0700u);

    start("Servers.create('mine', '127.0.0.1:1', 'pw') Config.set('player.name', 'Ann') quit()\n", "logs/save");
    EXPECT_NE(test_read_text(config).find("\"Ann\""), std::string::npos) << test_read_text(config);
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(run.path()), 0755u);
    EXPECT_EQ(logs_read(run.file("logs/save")).find("open to other users"), std::string::npos);

    ASSERT_EQ(chmod(config.c_str(), 0644), 0);
    start("quit()\n", "logs/wide");
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(run.path()), 0755u);
    const std::string log = logs_read(run.file("logs/wide"));
    EXPECT_EQ(test_count_of(log, "Config file 'config.json' was open to other users (mode 644); tightened to 600"), 1u)
        << log;
    EXPECT_EQ(log.find("The folder '.'"), std::string::npos) << log;
}

// What is typed into the terminal console and what an --exec script holds never reaches a log, not even
// through an error message; the script and the typed lines still run.
TEST_F(HolmgarProgram, NoConsoleLineTextReachesTheLog) {
    TempDir run;
    ASSERT_TRUE(test_write_text(run.file("script.lua"), "Servers.create('exec', '127.0.0.1:1', 'hunter2exec')\n"
                                                        "print('exec stored', #Servers.list())\n"));
    HolmgarChild child;
    ASSERT_TRUE(
        child.start(holmgar_path(), run.path(), {"--headless", "--exec", "script.lua"}, holmgar_child_env(run.path())));
    ASSERT_TRUE(child.wait_stdout("Type commands")) << child.out();
    ASSERT_TRUE(child.wait_stdout("exec stored\t1")) << child.out();
    ASSERT_TRUE(child.write_stdin("Servers.create('typed', '127.0.0.1:2', 'hunter2typed')\n"));
    ASSERT_TRUE(child.write_stdin("hunter2mistake\n"));
    ASSERT_TRUE(child.write_stdin("hunter2mistake()\n"));
    ASSERT_TRUE(child.write_stdin("print('typed stored', #Servers.list())\n"));
    EXPECT_TRUE(child.wait_stdout("typed stored\t2")) << child.out();
    ASSERT_TRUE(child.write_stdin("quit()\n"));
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    // the console showed the error about the mistyped name
    EXPECT_NE(child.out().find("hunter2mistake"), std::string::npos) << child.out();
    const std::string log = logs_read(run.file("logs"));
    ASSERT_NE(log.find("Starting main loop"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST_F(HolmgarProgram, WindowedWithoutADisplayEndsWithThree) {
    std::vector<std::string> variables = env();
    variables.push_back("DISPLAY=");
    variables.push_back("WAYLAND_DISPLAY=");
    HolmgarChild child;
    ASSERT_TRUE(child.start(holmgar_path(), folder(), {}, variables));
    EXPECT_EQ(child.wait_exit(), 3) << child.err();
    EXPECT_NE(log_read(folder(), "client-").find("[E][Client] Failed to initialize graphics"), std::string::npos);
}

// A headless client launched for a world folder that does not exist has nothing to do: it says why on its terminal
// and ends with 5 before its script runs.
TEST_F(HolmgarProgram, LaunchOfAFolderThatIsNoWorldEndsTheHeadlessClientWithItsReason) {
    ASSERT_TRUE(test_write_text(folder() + "/script.lua", "print('SCRIPT RAN')\nquit()\n"));
    HolmgarChild child;
    ASSERT_TRUE(
        child.start(holmgar_path(), folder(), {"--headless", "--launch", "nowhere", "--exec", "script.lua"}, env()));
    EXPECT_EQ(child.wait_exit(), 5) << child.err();
    EXPECT_NE(child.err().find("Cannot launch singleplayer world 'nowhere': no such world folder"), std::string::npos)
        << child.err();
    EXPECT_EQ(child.out().find("SCRIPT RAN"), std::string::npos) << child.out();
    const std::string log = log_read(folder(), "client-");
    EXPECT_NE(log.find("Cannot launch singleplayer world 'nowhere': no such world folder"), std::string::npos) << log;
    EXPECT_EQ(log.find("Starting local server"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(folder() + "/worlds/nowhere"));
}

// A headless client that cannot join the server it was told to: refused by the server for a name a connected player
// uses, nobody listening, an address it cannot read. Each prints the reason on its terminal and ends with 5, its
// script never done; the player already in the game plays on.
TEST_F(HolmgarProgram, HeadlessConnectThatFailsEndsWithTheReason) {
    TempDir world;
    ASSERT_TRUE(vanilla_install(world.path()));
    const uint16_t port = server_free_port();
    ServerChild server;
    ASSERT_TRUE(server.start_for_clients(world.path(), test_source_path("server-assets"), port, 300000))
        << server.out() << server.err();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(test_write_text(folder() + "/script.lua", R"LUA(
for i = 1, 6000 do
  if Client.connected() then break end
  wait(0.1)
end
print("PLAYING", Client.connected())
while not io.open("go") do wait(0.05) end
quit()
)LUA"));
    HolmgarChild alice;
    ASSERT_TRUE(alice.start(holmgar_path(), folder(),
                            {"--headless", "--player.name=Alice", "--connect", address, "--exec", "script.lua"},
                            env()));
    ASSERT_TRUE(alice.wait_stdout("PLAYING	true")) << alice.out() << alice.err();

    const std::string nobody = "127.0.0.1:" + std::to_string(server_free_port());
    struct Case {
        std::string connect;
        std::string reason;
    };
    const Case cases[] = {
        {address, "Cannot join " + address +
                      ": The server refused you: a player who is connected now uses your name, your name is not a "
                      "valid one (1 to 63 printable characters), or the server admits only the players on its "
                      "whitelist."},
        {nobody, "Cannot join " + nobody + ": Connection refused"},
        {"127.0.0.1:port", "Cannot connect to '127.0.0.1:port'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connect);
        TempDir other;
        ASSERT_TRUE(test_write_text(other.file("script.lua"), "wait(600)\nprint('SCRIPT ENDED')\n"));
        HolmgarChild child;
        ASSERT_TRUE(child.start(holmgar_path(), other.path(),
                                {"--headless", "--player.name=alice", "--connect", c.connect, "--exec", "script.lua"},
                                holmgar_child_env(other.path())));
        EXPECT_EQ(child.wait_exit(), 5) << child.out() << child.err();
        EXPECT_NE(child.err().find(c.reason + "\n"), std::string::npos) << child.err();
        EXPECT_EQ(child.out().find("SCRIPT ENDED"), std::string::npos);
    }
    EXPECT_TRUE(alice.alive());
    ASSERT_TRUE(test_write_text(folder() + "/go", ""));
    EXPECT_EQ(alice.wait_exit(), 0) << alice.err();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_NE(
        server_log_read(world.file("logs")).find("Refused the name 'alice' from 127.0.0.1: a connected player uses it"),
        std::string::npos);
}

// A headless client whose session ends while it plays says why on its terminal, as the window does in its dialog,
// and goes on (its script runs on): the same player joining from elsewhere replaces it, and a server that stops
// ends the other.
TEST_F(HolmgarProgram, HeadlessSessionThatEndsSaysWhy) {
    TempDir world;
    ASSERT_TRUE(vanilla_install(world.path()));
    const uint16_t port = server_free_port();
    ServerChild server;
    ASSERT_TRUE(server.start_for_clients(world.path(), test_source_path("server-assets"), port, 300000))
        << server.out() << server.err();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string script = R"LUA(
for i = 1, 6000 do
  if Client.connected() then break end
  wait(0.1)
end
print("PLAYING", Client.connected())
while Client.connected() do wait(0.05) end
print("ENDED")
while not io.open("go") do wait(0.05) end
quit()
)LUA";
    TempDir first_folder, second_folder;
    ASSERT_TRUE(test_write_text(first_folder.file("script.lua"), script));
    ASSERT_TRUE(test_write_text(second_folder.file("script.lua"), script));
    const std::vector<std::string> args = {"--headless", "--player.name=Alice", "--connect", address,
                                           "--exec",     "script.lua"};
    HolmgarChild first;
    ASSERT_TRUE(first.start(holmgar_path(), first_folder.path(), args, holmgar_child_env(first_folder.path())));
    ASSERT_TRUE(first.wait_stdout("PLAYING\ttrue")) << first.out() << first.err();

    // The same player (the same identity, from another folder) joins: the first session is replaced.
    fs::copy_file(first_folder.file("config.json"), second_folder.file("config.json"));
    HolmgarChild second;
    ASSERT_TRUE(second.start(holmgar_path(), second_folder.path(), args, holmgar_child_env(second_folder.path())));
    ASSERT_TRUE(second.wait_stdout("PLAYING\ttrue")) << second.out() << second.err();
    ASSERT_TRUE(first.wait_stdout("ENDED")) << first.out() << first.err();
    // The server closes the replaced session without a word, and a stopping one likewise: what the window's dialog
    // says then is the lost connection.
    const std::string told = "Disconnected from " + address + ": Connection lost\n";
    EXPECT_TRUE(first.wait_until([&] { return first.err().find(told) != std::string::npos; }, 60000)) << first.err();
    EXPECT_TRUE(first.alive());

    // The server stops: the second session ends, and says so.
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    ASSERT_TRUE(second.wait_stdout("ENDED")) << second.out() << second.err();
    EXPECT_TRUE(second.wait_until([&] { return second.err().find(told) != std::string::npos; }, 60000)) << second.err();
    EXPECT_EQ(test_count_of(first.err(), "Disconnected from"), 1u) << first.err();

    for (HolmgarChild *child : {&first, &second}) {
        ASSERT_TRUE(test_write_text((child == &first ? first_folder : second_folder).file("go"), ""));
        EXPECT_EQ(child->wait_exit(), 0) << child->err();
    }
}

// A singleplayer game end to end: the client is a copy of the built program, so that the server it finds beside
// itself is a wrapper that starts the real server with a spawn area of one chunk (the sanitized build generates
// slowly); everything else (arguments, port, plug-in, world) is the launcher's own. The script waits until the
// remote world list answers, prints READY and then waits for the file "go".
class HolmgarLaunch : public HolmgarProgram {
protected:
    void SetUp() override {
        bin_ = folder() + "/bin";
        fs::create_directories(bin_);
        fs::copy_file(holmgar_path(), bin_ + "/holmgar");
        ASSERT_TRUE(test_write_text(bin_ + "/server", "#!/bin/sh\nexec '" + test_binary_path("server") +
                                                          "' \"$@\" --server.spawn-pregen-radius=0\n"));
        fs::permissions(bin_ + "/server", fs::perms::owner_all, fs::perm_options::add);
        ASSERT_TRUE(vanilla_install(folder()));
        fs::copy(test_source_path("server-assets"), folder() + "/server-assets", fs::copy_options::recursive);
        ASSERT_TRUE(test_write_text(folder() + "/script.lua", R"LUA(
local worlds
for i = 1, 1200 do
  local ok, result = pcall(function() return Server.Worlds.list() end)
  if ok then worlds = result break end
  wait(0.1)
end
print("worlds", worlds and #worlds, worlds and worlds[1] and worlds[1].key)
print("READY")
while not io.open("go") do wait(0.05) end
Commands.execute("/no_such_command")
wait(0.5)
quit()
)LUA"));
    }
    bool start(HolmgarChild &child) {
        return child.start(bin_ + "/holmgar", folder(),
                           {"--headless", "--launch", "solo", "--world.seed", "42", "--exec", "script.lua"}, env());
    }
    // The server's log shows it stopped in order on the client's request, and nothing runs in the folder.
    void expect_orderly_stop() {
        const std::string server_log = log_read(folder(), "server-");
        EXPECT_NE(server_log.find("Operator grant bound to player"), std::string::npos) << server_log;
        EXPECT_NE(server_log.find("Received signal (15). Shutting down..."), std::string::npos) << server_log;
        EXPECT_NE(server_log.find("Shutting down app"), std::string::npos) << server_log;
        // The client left the game before it asked its server to stop: the server saw the player go first, and
        // the client never met the server's going as a lost connection.
        const size_t left = server_log.find("' disconnected (127.0.0.1:");
        ASSERT_NE(left, std::string::npos) << server_log;
        EXPECT_LT(left, server_log.find("Received signal (15)")) << server_log;
        const std::string client_log = log_read(folder(), "client-");
        EXPECT_NE(client_log.find(": closed by client"), std::string::npos) << client_log;
        EXPECT_EQ(client_log.find("Connection lost"), std::string::npos) << client_log;
        EXPECT_TRUE(fs::exists(folder() + "/worlds/solo/level.json"));
        EXPECT_FALSE(fs::exists(folder() + "/worlds/solo/lock"));
        EXPECT_NE(client_log.find("Local server stopped (code 0)"), std::string::npos) << client_log;
        EXPECT_TRUE(processes_in(folder()).empty());
    }

    std::string bin_;
};

TEST_F(HolmgarLaunch, PlaysTheWorldOnLoopbackAsOperatorAndStopsTheServerInOrder) {
    HolmgarChild child;
    ASSERT_TRUE(start(child));
    ASSERT_TRUE(child.wait_stdout("READY")) << child.out() << child.err();
    EXPECT_NE(child.out().find("worlds\t1\tsolo"), std::string::npos) << child.out();

    const std::string client_log = log_read(folder(), "client-");
    EXPECT_NE(client_log.find("World 'solo' created as 'solo'"), std::string::npos) << client_log;
    EXPECT_NE(client_log.find("Received the remote command manifest"), std::string::npos) << client_log;
    const std::string playing = "Singleplayer 'solo' on 127.0.0.1:";
    const size_t at = client_log.find(playing);
    ASSERT_NE(at, std::string::npos) << client_log;
    const uint16_t port = static_cast<uint16_t>(std::stoi(client_log.substr(at + playing.size())));
    EXPECT_GE(port, 20000);
    EXPECT_LT(port, 32000);
    EXPECT_EQ(tcp_listeners(port), std::set<std::string>{"0100007F"}); // 127.0.0.1 only
    EXPECT_TRUE(fs::exists(folder() + "/worlds/solo/world.json"));

    ASSERT_TRUE(test_write_text(folder() + "/go", ""));
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    EXPECT_NE(child.out().find("Unknown command."), std::string::npos) << child.out();

    expect_orderly_stop();
    // The player's record names the client's UUID: the players folder and its files are the server's user's.
    const std::string players = folder() + "/worlds/solo/players";
    EXPECT_EQ(mode_of(players), 0700u);
    size_t records = 0;
    for (const auto &entry : fs::directory_iterator(players)) {
        ++records;
        EXPECT_EQ(mode_of(entry.path().string()), 0600u) << entry.path();
    }
    EXPECT_EQ(records, 1u);
}

TEST_F(HolmgarLaunch, ASignalToThePlayingClientStopsItsServerToo) {
    HolmgarChild child;
    ASSERT_TRUE(start(child));
    ASSERT_TRUE(child.wait_stdout("READY")) << child.out() << child.err();
    ASSERT_TRUE(child.send_signal(SIGINT));
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    expect_orderly_stop();
}

TEST_F(HolmgarProgram, TheWindowOpensDrawsFramesAndEndsOnSigterm) {
    std::string error;
    if (!display_start(&error)) {
        GTEST_SKIP() << error;
    }
    std::vector<std::string> variables = windowed_env_;
    ASSERT_TRUE(test_write_text(folder() + "/script.lua", "print('STARTED')\n"));
    HolmgarChild child;
    ASSERT_TRUE(child.start(holmgar_path(), folder(),
                            {"--graphics.resolution=640x360", "--graphics.vsync=false", "--exec", "script.lua"},
                            variables));
    ASSERT_TRUE(child.wait_stdout("STARTED")) << child.err();
    // Frames run while the start-up thread works: by now the loop has started.
    ASSERT_TRUE(child.send_signal(SIGTERM));
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    const std::string log = log_read(folder(), "client-");
    EXPECT_NE(log.find("Starting main loop (headless=false)"), std::string::npos) << log;
    EXPECT_NE(log.find("Received signal (15). Shutting down..."), std::string::npos) << log;
    const std::string ended = "Main loop ended after ";
    const size_t at = log.find(ended);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::stoul(log.substr(at + ended.size())), 1u) << log;
    EXPECT_NE(log.find("Shutting down graphics"), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

} // namespace

namespace {

// A client copied where no server program stands beside it: the launch cannot start, and the terminal (as the
// window's dialog) tells the launcher's reason itself, not only where the log is.
TEST_F(HolmgarLaunch, NoServerBesideTheClientIsToldAsTheReason) {
    fs::remove(bin_ + "/server");
    HolmgarChild child;
    ASSERT_TRUE(start(child));
    EXPECT_EQ(child.wait_exit(), 5) << child.out() << child.err();
    EXPECT_NE(child.err().find("Cannot launch singleplayer world 'solo': Server executable not found or not executable "
                               "at " +
                               bin_ + "/server\n"),
              std::string::npos)
        << child.err();
    EXPECT_TRUE(processes_in(folder()).empty());
}

// A launched server that ends before it listens: the headless client prints the launcher's reason and ends with 5.
TEST_F(HolmgarLaunch, AServerThatEndsAtOnceEndsTheHeadlessClientWithTheReason) {
    ASSERT_TRUE(test_write_text(bin_ + "/server", "#!/bin/sh\nexit 3\n"));
    HolmgarChild child;
    ASSERT_TRUE(start(child));
    EXPECT_EQ(child.wait_exit(), 5) << child.out() << child.err();
    EXPECT_NE(child.err().find("Cannot launch singleplayer world 'solo': Local server exited (code 3) before accepting "
                               "connections; see its log\n"),
              std::string::npos)
        << child.err();
    EXPECT_EQ(child.out().find("READY"), std::string::npos) << child.out();
    EXPECT_TRUE(processes_in(folder()).empty());
}

} // namespace
