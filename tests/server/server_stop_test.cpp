// Stopping the server while a console script never ends: /quit and SIGTERM still end the program
// quickly, and the lines queued behind the endless one still run first.
#include "support/server_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool _stop_has_line(const std::string &text, const std::string &line) {
    std::vector<std::string> lines = server_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

// A person waits at most two seconds for the stop: the server interrupts a line that keeps the console busy as
// soon as it has run its short time, rather than waiting out a time-out. How long the stop takes is the machine's
// (a loaded machine or a sanitizer build stretches the shutdown work at will), so what makes it quick is checked
// in the order of what the server did: the endless line interrupted by the shutdown, the line queued after it run
// next, and only then the console's session ended, nothing abandoned.
TEST(ServerStop, QuitAndSigtermInterruptAnEndlessConsoleScriptAndRunTheLineQueuedAfterIt) {
    // The stop comes at once, or after the line has already run longer than the server lets a line run before
    // it interrupts it and then gives it up: such a line is interrupted too, not abandoned at once.
    const struct {
        bool by_signal;
        uint32_t line_age_ms;
    } cases[] = {{false, 0}, {true, 0}, {false, 2500}, {true, 2500}};
    for (const auto &c : cases) {
        const bool by_signal = c.by_signal;
        SCOPED_TRACE(std::string(by_signal ? "SIGTERM" : "/quit") + " after " + std::to_string(c.line_age_ms) + " ms");
        TempDir dir;
        ServerChild child;
        std::string logs = dir.file("logs");
        ASSERT_TRUE(child.start(dir.path(), {"--no-config", "--logs-dir", logs, "--log-level", "debug"}));
        ASSERT_TRUE(child.write_stdin("while true do end\nprint('after the loop')\n"));
        ASSERT_TRUE(child.wait_file_text(logs, "Executing a line of 17 bytes")) << child.out();
        // The next line has been entered (echoed with its end of line) before the stop is asked for: lines
        // still unread or unfinished when a signal comes are not owed a run.
        ASSERT_TRUE(child.wait_stdout("print('after the loop')\n")) << child.out();
        // At least this long: the line has run at least as long by the time the stop begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.line_age_ms));
        if (by_signal) {
            ASSERT_TRUE(child.send_signal(SIGTERM));
        } else {
            ASSERT_TRUE(child.write_stdin("/quit\n"));
        }
        ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
        // The loop was interrupted by the shutdown, not abandoned, and the line queued after it ran before the
        // console's session ended: the stop went on at the interrupt, not at the end of a time-out.
        EXPECT_TRUE(_stop_has_line(child.out(), "the script was interrupted")) << child.out();
        EXPECT_TRUE(_stop_has_line(child.out(), "after the loop")) << child.out();
        std::string log = server_log_read(logs);
        EXPECT_TRUE(server_text_in_order(log, {"Interrupted the console's running script to shut down",
                                               "Executing a line of 23 bytes", "Destroying session 'stdin'"}))
            << log;
        EXPECT_EQ(log.find("abandoning"), std::string::npos) << log;
    }
}

namespace {

// An asset folder that takes the server a second or more to load (far longer than the test takes to see the
// load begin and send a signal): a signal sent once the load has begun arrives in the middle of the start.
constexpr int _SLOW_ASSET_FILES = 10000;
// The load goes on after the signal, as slowly as the build and the machine make it: the wait for the end
// allows for that, and is only a bound against a hang.
constexpr uint32_t _SLOW_START_EXIT_DEADLINE_MS = 4 * SERVER_CHILD_DEADLINE_MS;

std::string _slow_assets(const TempDir &dir) {
    std::string folder = dir.file("assets");
    std::filesystem::create_directories(folder + "/base/data");
    for (int i = 0; i < _SLOW_ASSET_FILES; ++i) {
        std::ofstream(folder + "/base/data/f" + std::to_string(i) + ".json") << "{\"a\": 1}";
    }
    return folder;
}

} // namespace

TEST(ServerStop, ASignalDuringTheStartEndsItBetweenTwoSteps) {
    TempDir dir;
    std::string logs = dir.file("logs");
    ServerChild child;
    ASSERT_TRUE(child.start(
        dir.path(), {"--no-config", "--logs-dir", logs, "--log-level", "debug", "--assets-dir", _slow_assets(dir)}));
    ASSERT_TRUE(child.wait_file_text(logs, "Registered assets folder"));
    ASSERT_TRUE(child.send_signal(SIGTERM));
    ASSERT_EQ(child.wait_exit(_SLOW_START_EXIT_DEADLINE_MS), 0) << child.out() << child.err();
    std::string log = server_log_read(logs);
    // The load under way finished; nothing after it started, and everything stopped in order.
    EXPECT_TRUE(server_text_in_order(log, {"[Assets] Loaded " + std::to_string(_SLOW_ASSET_FILES) + " asset files",
                                           "[App] Stop requested during start-up; not starting the rest",
                                           "[Server] Received signal (15). Shutting down...", "[App] Shutting down app",
                                           "[Engine] Engine shutting down"}))
        << log;
    EXPECT_EQ(log.find("[App] App initialized successfully"), std::string::npos) << log;
    EXPECT_EQ(log.find("Initializing the locale"), std::string::npos);
}

TEST(ServerStop, ASecondSignalEndsTheProgramAtOnce) {
    TempDir dir;
    std::string logs = dir.file("logs");
    ServerChild child;
    ASSERT_TRUE(child.start(
        dir.path(), {"--no-config", "--logs-dir", logs, "--log-level", "debug", "--assets-dir", _slow_assets(dir)}));
    ASSERT_TRUE(child.wait_file_text(logs, "Registered assets folder"));
    ASSERT_TRUE(child.send_signal(SIGTERM));
    ASSERT_TRUE(child.send_signal(SIGINT));
    // Ended by the second signal (whichever of the two came second), in the middle of the load.
    int code = child.wait_exit();
    EXPECT_TRUE(code == 128 + SIGINT || code == 128 + SIGTERM) << code << child.out() << child.err();
    EXPECT_EQ(server_log_read(logs).find("[Assets] Loaded"), std::string::npos);
}

// The client's launcher relays a local server's output and may end first (a second Ctrl+C): the server, already
// asked to stop, still saves its world and ends by itself rather than dying at its next line of output.
TEST(ServerStop, AServerWhoseOutputReaderIsGoneStillSavesItsWorld) {
    TempDir dir;
    ServerChild child;
    const std::string logs = dir.file("logs");
    // As the launcher starts it: with SIGPIPE at its default action (the test program ignores it, and an ignored
    // signal would stay ignored in the child).
    std::vector<std::string> args = {
        "--default-signal=PIPE", test_binary_path("server"),       "--no-config", "--logs-dir", logs,
        "--assets-dir",          test_source_path("server-assets")};
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    ASSERT_TRUE(child.ChildProcess::start("/usr/bin/env", dir.path(), args));
    ASSERT_TRUE(child.wait_file_text(logs, "Server ready")) << child.out() << child.err();
    child.close_output();
    ASSERT_TRUE(child.send_signal(SIGTERM));
    EXPECT_EQ(child.wait_exit(), 0);
    const std::string log = server_log_read(logs);
    EXPECT_NE(log.find("Saved the world"), std::string::npos) << log;
}
