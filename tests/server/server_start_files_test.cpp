// Files that hold up or mislead the server's start: a configuration nested deeper than the parser's
// stack, a configuration path that is a FIFO, and an asset folder with links round itself and out of
// itself. The server starts, answers and stops all the same.
#include "support/server_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

bool _start_files_has_line(const std::string &text, const std::string &line) {
    std::vector<std::string> lines = server_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Starts the server, asks it one Lua question and quits; the answer must come and the exit be clean.
void _ask_and_quit(ServerChild &child, const TempDir &dir, std::vector<std::string> args, const std::string &lua,
                   const std::string &answer) {
    args.insert(args.end(), {"--logs-dir", dir.file("logs")});
    ASSERT_TRUE(child.start(dir.path(), args));
    ASSERT_TRUE(child.write_stdin(lua + "\n/quit\n"));
    ASSERT_EQ(child.wait_exit(20000), 0) << child.out() << child.err();
    EXPECT_TRUE(_start_files_has_line(child.out(), answer)) << child.out();
}

} // namespace

TEST(ServerStartFiles, ConfigurationsThatWouldHoldTheStartAreRefused) {
    {
        TempDir dir;
        ASSERT_TRUE(test_write_text(dir.file("deep.json"), std::string(10000, '[') + std::string(10000, ']')));
        ServerChild child;
        _ask_and_quit(child, dir, {"--config", dir.file("deep.json")}, "print('up')", "up");
        EXPECT_NE(server_log_read(dir.file("logs")).find("nesting too deep"), std::string::npos);
    }
    {
        TempDir dir;
        ASSERT_EQ(mkfifo(dir.file("server.json").c_str(), 0600), 0);
        ServerChild child;
        _ask_and_quit(child, dir, {}, "print('up')", "up");
        EXPECT_NE(server_log_read(dir.file("logs")).find("is not a regular file"), std::string::npos);
        struct stat st;
        ASSERT_EQ(stat(dir.file("server.json").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)); // left as it was
    }
}

TEST(ServerStartFiles, AssetFolderLinksNeitherLoopNorReachOutside) {
    TempDir dir;
    std::string assets = dir.file("assets");
    std::filesystem::create_directories(assets + "/base/data");
    ASSERT_TRUE(test_write_text(assets + "/base/data/own.txt", "own text"));
    ASSERT_EQ(symlink(".", (assets + "/here").c_str()), 0);
    ASSERT_EQ(symlink(".", (assets + "/base/again").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (assets + "/base/data/passwd.txt").c_str()), 0);
    ServerChild child;
    _ask_and_quit(child, dir, {"--no-config", "--assets-dir", assets},
                  "print(Assets.get('base:data/own'), Assets.get('base:data/passwd'))", "own text\tfalse");
    EXPECT_EQ(child.out().find("root:"), std::string::npos);
}
