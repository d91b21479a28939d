// The server program registers its administration, world, climate and action script modules and the remote
// console at start-up: a script piped into its console reaches all of them.
#include "support/server_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(ServerAdminConsole, TheScriptModulesAreThereAtStartUp) {
    TempDir dir;
    ServerChild child;
    std::vector<std::string> args = {"--no-config", "--logs-dir", dir.file("logs")};
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    ASSERT_TRUE(child.start(dir.path(), args));
    ASSERT_TRUE(
        child.write_stdin("print('modules', isServer(), Worlds.current() ~= nil, type(Security.Ops.list()), "
                          "type(Climate.pollution), type(Weather.strike), type(Actions.fire), type(__rcon_run), "
                          "serverInfo().player_count)\n/quit\n"));
    child.close_stdin();
    ASSERT_EQ(child.wait_exit(), 0) << child.err();
    std::vector<std::string> lines = server_lines(child.out());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "modules\ttrue\ttrue\ttable\tfunction\tfunction\tfunction\tfunction\t0"),
        lines.end())
        << child.out();
    std::string log = server_log_read(dir.file("logs"));
    EXPECT_EQ(log.find("Failed to register some"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to start remote command execution"), std::string::npos) << log;
}
