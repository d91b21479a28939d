// Stopping the server while a console script never ends: /quit and SIGTERM still end the program
// quickly, and the lines queued behind the endless one still run first.
#include "server_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>

namespace {

bool _has_line(const std::string &text, const std::string &line) {
    std::vector<std::string> lines = server_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST(ServerStop, QuitAndSigtermEndAnEndlessConsoleScriptWithinTwoSeconds) {
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "/quit");
        TempDir dir;
        ServerChild child;
        std::string logs = dir.file("logs");
        ASSERT_TRUE(child.start(dir.path(), {"--no-config", "--logs-dir", logs, "--log-level", "debug"}));
        ASSERT_TRUE(child.write_stdin("while true do end\nprint('after the loop')\n"));
        ASSERT_TRUE(child.wait_file_text(logs, "Executing: 'while true do end'")) << child.out();
        auto start = std::chrono::steady_clock::now();
        if (by_signal) {
            ASSERT_TRUE(child.send_signal(SIGTERM));
        } else {
            ASSERT_TRUE(child.write_stdin("/quit\n"));
        }
        ASSERT_EQ(child.wait_exit(10000), 0) << child.out() << child.err();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
        // The loop was interrupted, not abandoned, and the line queued after it ran.
        EXPECT_TRUE(_has_line(child.out(), "the script was interrupted")) << child.out();
        EXPECT_TRUE(_has_line(child.out(), "after the loop")) << child.out();
        std::string log = server_log_read(logs);
        EXPECT_EQ(log.find("abandoning"), std::string::npos) << log;
    }
}
