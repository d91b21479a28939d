// The server as `make run` starts it: the built program in its own working folder, with the content
// plug-in installed in the folder's plug-ins folder and the repository's base asset folder.
#include "support/server_child.h"
#include "support/test_support.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

TEST(ServerWithVanilla, LoadsTheContentPluginWithoutAWarningAndAnswersQuit) {
    TempDir dir;
    ASSERT_TRUE(vanilla_install(dir.path()));
    ServerChild child;
    // The spawn chunk alone: generating terrain is not what this test looks at.
    std::vector<std::string> args = {"--assets-dir", test_source_path("server-assets"), "--log-level",
                                     "debug",        "--server.spawn-pregen-radius",    "0"};
    for (const std::string &arg : server_port_args()) {
        args.push_back(arg);
    }
    ASSERT_TRUE(child.start(dir.path(), args));
    ASSERT_TRUE(child.write_stdin("/quit\n"));
    child.close_stdin();
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    EXPECT_NE(child.out().find("Shutting down"), std::string::npos) << child.out();

    const std::string log = server_log_read(dir.file("logs"));
    EXPECT_TRUE(server_text_in_order(log,
                                     {
                                         "[I][Plugins] Loaded plugin 'vanilla' v1.2",
                                         "[D][Plugin.vanilla] Loaded vanilla assets",
                                         "[D][Plugin.vanilla] Plugin started.",
                                         "[I][App] App initialized successfully",
                                         "[D][Plugin.vanilla] Plugin stopped.",
                                         "[D][Plugin.vanilla] Shutting down plugin...",
                                     }))
        << log;
    // The whole content was read and registered, and nothing in it gave the server cause to complain.
    EXPECT_NE(log.find("plugins/vanilla/assets' ("), std::string::npos) << log;
    // A tick that overran its period says how loaded the test machine is, not anything about the content.
    std::vector<std::string> warnings = vanilla_lines_with(log, "][W][");
    std::erase_if(warnings, [](const std::string &line) {
        return line.find("][W][Simulation] Tick took ") != std::string::npos;
    });
    EXPECT_TRUE(warnings.empty()) << log;
    EXPECT_TRUE(vanilla_lines_with(log, "][E][").empty()) << log;
    EXPECT_TRUE(vanilla_lines_with(child.err(), "runtime error").empty()) << child.err();
}
