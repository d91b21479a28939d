// What an operator pipes or types into the server's console arrives whole: every line runs, in order,
// and a line the console cannot take is refused with a message instead of running cut short.
#include "support/server_child.h"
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

TEST(ServerConsoleInput, OverLongAndNulLinesAreRefusedAndUtf8StaysWhole) {
    TempDir dir;
    ServerChild child;
    ASSERT_TRUE(child.start(dir.path(), _args(dir)));
    std::string input = "print('" + std::string(1500, 'x') + "')\n";
    input += std::string("print('a\0b')\n", 13);
    input += "print('h\xc3\xa9llo \xe2\x9c\x93')\n/quit\n";
    ASSERT_TRUE(child.write_stdin(input));
    child.close_stdin();
    ASSERT_EQ(child.wait_exit(), 0) << child.err();
    const std::string &out = child.out();
    EXPECT_TRUE(_has_line(out, "The line is longer than 1023 bytes; it was not run")) << out;
    EXPECT_TRUE(_has_line(out, "The line holds a NUL byte; it was not run")) << out;
    EXPECT_TRUE(_has_line(out, "h\xc3\xa9llo \xe2\x9c\x93")) << out;
    // Nothing of the cut lines ran: neither the x's nor the text before the NUL came back.
    EXPECT_EQ(out.find("\nxxxxxxxx"), std::string::npos) << out;
    EXPECT_FALSE(_has_line(out, "a")) << out;
}
