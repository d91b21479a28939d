// The server program as its users run it: piped console input, --version and --help, the stop
// commands and the signals, each in a fresh working folder.
#include "engine/version.h"
#include "support/server_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>

namespace {

bool _program_file_exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool _program_has_line(const std::string &text, const std::string &line) {
    std::vector<std::string> lines = server_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The engine's shutdown lines (debug level) in the order the engine stops its modules.
const std::vector<std::string> _ENGINE_SHUTDOWN_LINES = {
    "[Engine] Engine shutting down",
    "[Engine] Shutting down plugin manager",
    "[Engine] Shutting down configuration registry",
    "[Engine] Shutting down event bus",
    "[Engine] Shutting down command line parser",
    "[Engine] Shutting down logger",
};

} // namespace

TEST(ServerProgram, PipedLuaAndQuitPrintsTheResultAndLogsTheSession) {
    TempDir dir;
    ServerChild child;
    std::vector<std::string> args = {"--no-config", "--logs-dir", dir.file("logs")};
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    ASSERT_TRUE(child.start(dir.path(), args));
    // Both lines arrive at once: the Lua line must still be answered before the program stops.
    ASSERT_TRUE(child.write_stdin("print(1+1)\n/quit\n"));
    child.close_stdin();
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();

    EXPECT_TRUE(_program_has_line(child.out(), "2")) << child.out();
    EXPECT_TRUE(_program_has_line(child.out(), "Shutting down")) << child.out();
    EXPECT_FALSE(_program_file_exists(dir.file("server.json")));

    std::string log = server_log_read(dir.file("logs"));
    std::vector<std::string> lines = server_lines(log);
    auto first = std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return !l.empty(); });
    ASSERT_NE(first, lines.end()) << log;
    EXPECT_NE(first->find("=== Session Started ==="), std::string::npos) << *first;
    EXPECT_TRUE(server_text_in_order(log,
                                     {
                                         std::string("[Engine] * Holmgar Engine v") + version_string_get(),
                                         "[Engine] Engine initialized successfully",
                                         "[App] App initialized successfully",
                                         "[App] Shutting down app",
                                     }))
        << log;
}

TEST(ServerProgram, VersionAndHelpPrintAndEndWithZeroWithoutMakingAnyFile) {
    const std::string header = std::string("Holmgar v") + version_string_get();
    struct Case {
        std::vector<std::string> args;
        bool help;
    };
    const Case cases[] = {
        {{"--version"}, false},          {{"--help"}, true}, {{"-h"}, true}, {{"-vh", "--world", "other"}, true},
        {{"--version", "--help"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        TempDir dir;
        ServerChild child;
        // Input stays open: the program ends by itself, without starting the console.
        ASSERT_TRUE(child.start(dir.path(), c.args));
        ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
        std::vector<std::string> lines = server_lines(child.out());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), header), 1) << child.out();
        EXPECT_EQ(child.out().find("Type commands"), std::string::npos) << child.out();
        EXPECT_EQ(child.out().find("Available command line options:") != std::string::npos, c.help) << child.out();
        EXPECT_EQ(child.err(), "");
        // Nothing was made in the working folder: no "server.json", no "logs", no "worlds".
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << std::filesystem::directory_iterator(dir.path())->path();
    }

    TempDir dir;
    ServerChild child;
    ASSERT_TRUE(child.start(dir.path(), {"--help"}));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    // The engine's options first and in their order, the plug-in host's, the server's, then its keys.
    EXPECT_TRUE(server_text_in_order(child.out(),
                                     {
                                         "Available command line options:\n",
                                         "  -h, --help: Display this help message\n",
                                         "      --version: Display the engine version\n",
                                         "  -v, --verbose: Enable verbose output to stdout\n",
                                         "  -c, --config: Path to the configuration file\n",
                                         "  -l, --log-level: Set the logging level (debug, info, warn, error, fatal)\n",
                                         "      --logs-dir: Directory to write log files to\n",
                                         "  -n, --no-config: Do not load or persist the configuration file\n",
                                         "      --assets-dir: Directory for base assets\n",
                                         "      --plugins-dir: Directory to load plugins from\n",
                                         "      --op: Grant operator privileges to a player (name or UUID) for this "
                                         "session\n",
                                         "      --no-console: Do not start the interactive stdin console\n",
                                         "      --server.port: Server port to bind to\n",
                                     }))
        << child.out();
    // The longest description is there whole, wrapped between words to lines of at most 100 columns.
    for (const std::string &line : server_lines(child.out())) {
        EXPECT_LE(line.size(), 100u) << line;
    }
    EXPECT_NE(
        child.out().find("\n          the distant terrain fills in slowly, lower it when nearby chunks arrive late\n"),
        std::string::npos)
        << child.out();
}

// Options the server does not know are named once on its terminal, after its keys and the plug-ins' are
// registered, and stay ignored; the options it knows are not named.
TEST(ServerProgram, UnknownOptionsAreNamedOnceOnTheTerminal) {
    TempDir dir;
    ServerChild child;
    std::vector<std::string> args = {
        "--no-config",     "--logs-dir", dir.file("logs"), "--server.max_players=3", "--server.max-players=4",
        "--no-such-option"};
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    ASSERT_TRUE(child.start(dir.path(), args));
    ASSERT_TRUE(child.write_stdin("print(Config.get('server.max_players'))\n/quit\n"));
    child.close_stdin();
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    const std::string line = "Unknown command line option(s), ignored: --server.max_players (did you mean "
                             "--server.max-players?), --no-such-option\n";
    EXPECT_EQ(test_count_of(child.err(), line), 1u) << child.err();
    EXPECT_EQ(test_count_of(child.err(), "Unknown command line option"), 1u) << child.err();
    EXPECT_TRUE(_program_has_line(child.out(), "4")) << child.out();
    EXPECT_NE(server_log_read(dir.file("logs")).find("[W][Cmdline] Unknown command line option(s), ignored: "),
              std::string::npos);
}

TEST(ServerProgram, LuaQuitEndsTheProgramWhileInputStaysOpen) {
    TempDir dir;
    ServerChild child;
    // On the repository's own base asset folder, the one `make run` uses.
    std::vector<std::string> args = {"--no-config", "--logs-dir", dir.file("logs"), "--assets-dir",
                                     test_source_path("server-assets")};
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    ASSERT_TRUE(child.start(dir.path(), args));
    ASSERT_TRUE(child.write_stdin("quit()\n"));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    EXPECT_TRUE(_program_has_line(child.out(), "Shutting down")) << child.out();
    // That folder holds what the start needs: no module warns or fails.
    std::string log = server_log_read(dir.file("logs"));
    EXPECT_NE(log.find("[App] App initialized successfully"), std::string::npos) << log;
    EXPECT_EQ(log.find("][W]["), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
}

struct SignalCase {
    int signal_number;
    bool console;
};

class ServerSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ServerSignal, ShutsDownInOrderWithZero) {
    const SignalCase &c = GetParam();
    TempDir dir;
    std::string logs = dir.file("logs");
    std::vector<std::string> args = {"--no-config", "--logs-dir", logs, "--log-level", "debug"};
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    if (!c.console) {
        args.push_back("--no-console");
    }
    ServerChild child;
    ASSERT_TRUE(child.start(dir.path(), args));
    if (c.console) {
        ASSERT_TRUE(child.wait_stdout("Type commands or Ctrl+C to exit.")) << child.out() << child.err();
        // The end of the input leaves the server running: the console only stops reading.
        child.close_stdin();
        ASSERT_TRUE(child.wait_file_text(logs, "stdin closed, console input now only comes from events"));
        EXPECT_TRUE(child.alive());
    } else {
        ASSERT_TRUE(child.wait_file_text(logs, "[App] App initialized successfully"));
    }
    ASSERT_TRUE(child.send_signal(c.signal_number));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();

    std::string log = server_log_read(logs);
    std::vector<std::string> order = {"[Server] Received signal (" + std::to_string(c.signal_number) +
                                          "). Shutting down...",
                                      "[App] Shutting down app"};
    order.insert(order.end(), _ENGINE_SHUTDOWN_LINES.begin(), _ENGINE_SHUTDOWN_LINES.end());
    EXPECT_TRUE(server_text_in_order(log, order)) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerSignal,
                         ::testing::Values(SignalCase{SIGTERM, true}, SignalCase{SIGINT, false},
                                           SignalCase{SIGTERM, false}),
                         [](const ::testing::TestParamInfo<SignalCase> &info) {
                             return std::string(info.param.signal_number == SIGTERM ? "sigterm" : "sigint") +
                                    (info.param.console ? "_console" : "_no_console");
                         });
