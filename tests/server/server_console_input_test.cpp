// What an operator pipes or types into the server's console arrives whole: every line runs, in order,
// and a line the console cannot take is refused with a message instead of running cut short.
#include "server_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

bool _has_line(const std::string &text, const std::string &line) {
    std::vector<std::string> lines = server_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> _args(const TempDir &dir) {
    return {"--no-config", "--logs-dir", dir.file("logs")};
}

} // namespace

TEST(ServerConsoleInput, ThousandsOfPipedLinesAllRunBeforeTheQuit) {
    TempDir dir;
    ServerChild child;
    ASSERT_TRUE(child.start(dir.path(), _args(dir)));
    std::string input;
    for (int i = 0; i < 2000; ++i) {
        input += "n = (n or 0) + 1\n";
    }
    input += "print('count', n)\n/quit\n";
    ASSERT_TRUE(child.write_stdin(input));
    child.close_stdin();
    ASSERT_EQ(child.wait_exit(), 0) << child.err();
    EXPECT_TRUE(_has_line(child.out(), "count\t2000")) << child.out().substr(child.out().size() - 2000);
}
