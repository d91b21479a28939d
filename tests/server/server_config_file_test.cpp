// The server's configuration file across runs: an option given for one run stays out of "server.json",
// while a key set from the console during that run is written.
#include "support/server_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Runs the server in the folder with the options, gives its console the Lua lines and /quit, and returns what it
// printed.
std::string _config_run(const TempDir &dir, std::vector<std::string> args, const std::string &lua) {
    args.insert(args.end(), {"--logs-dir", dir.file("logs"), "--server.spawn-pregen-radius", "0"});
    ServerChild child;
    EXPECT_TRUE(child.start(dir.path(), args));
    EXPECT_TRUE(child.write_stdin(lua + "\n/quit\n"));
    EXPECT_EQ(child.wait_exit(30000), 0) << child.out() << child.err();
    return child.out();
}

bool _config_has_line(const std::string &text, const std::string &line) {
    std::vector<std::string> lines = server_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool _config_file_has(const std::string &text, const std::string &member) {
    return text.find(member) != std::string::npos;
}

} // namespace

TEST(ServerConfigFile, AnOptionHoldsForItsRunAndAKeySetWhileRunningIsWritten) {
    TempDir dir;
    const std::string file = dir.file("server.json");
    ASSERT_TRUE(test_write_text(file, R"({"server":{"max_players":8}})"));

    // Given once: the run takes it, the file keeps what it held; the password the server hashes for the run stays
    // out of the file too.
    std::string out = _config_run(dir, {"--server.max-players", "3", "--server.password", "secret"},
                                  "print('players', Config.get('server.max_players'))");
    EXPECT_TRUE(_config_has_line(out, "players\t3")) << out;
    std::string text = test_read_text(file);
    EXPECT_TRUE(_config_file_has(text, "\"max_players\": 8,")) << text;
    EXPECT_TRUE(_config_file_has(text, "\"password\": \"\",")) << text;

    // The same option with the key set while running: the set value is written.
    out = _config_run(dir, {"--server.max-players", "3"},
                      "Config.set('server.max_players', 5) print('players', Config.get('server.max_players'))");
    EXPECT_TRUE(_config_has_line(out, "players\t5")) << out;
    text = test_read_text(file);
    EXPECT_TRUE(_config_file_has(text, "\"max_players\": 5,")) << text;

    // Without options the next run takes the file's values: no password is asked.
    out =
        _config_run(dir, {}, "print('players', Config.get('server.max_players'), Config.get('server.password') == '')");
    EXPECT_TRUE(_config_has_line(out, "players\t5\ttrue")) << out;
}
