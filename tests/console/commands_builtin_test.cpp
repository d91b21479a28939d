/*
 * Tests the help, exec, run and quit commands by passing typed lines to the registry as a console
 * would. A line goes through slash, which executes it with a context tied to the recorder and
 * returns the replies. Lua started by exec or run writes to the session instead, so those tests
 * note how much the session has printed, run the line, and then read what was added.
 */
#include "console/commands.h"

#include "console/command_recorder.h"
#include "console_api_fixture.h"
#include "fakes/fake_client_forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

using Line = CommandRecorder::Line;
using Strings = std::vector<std::string>;

bool _noop(const command_context_t *, int, const char *const *, void *) {
    return true;
}

// GoogleTest builds a new object for each test, so the recorder's lines and its done count start
// empty every time.
class BuiltinCommands : public ConsoleApiFixture {
protected:
    void SetUp() override {
        ConsoleApiFixture::SetUp();
        session = console_session_create("slash");
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        // Runs after every test, including those that never installed the fake, so forwarded
        // server commands cannot carry over into the next one.
        fake_client_forward_remove();
        ConsoleApiFixture::TearDown();
    }

    // Runs the line (without "/") from a console with the fixture's session; the replies.
    std::vector<Line> slash(const std::string &line, bool with_session = true) {
        // The replies are taken as soon as commands_execute returns, without waiting, so this
        // helper suits commands that answer during the call.
        command_context_t context = recorder.context();
        context.session = with_session ? session : nullptr;
        // True does not mean success: exec without its argument also returns true, and the failure
        // shows as a reply with an error status.
        EXPECT_TRUE(commands_execute(line.c_str(), &context)) << line;
        return recorder.take();
    }

    // Drops the statuses, so a test that cares about them has to check the lines themselves.
    static Strings texts_of(const std::vector<Line> &lines) {
        Strings out;
        for (const Line &line : lines) {
            out.push_back(line.text);
        }
        return out;
    }

    // What the session printed once everything queued so far has run.
    Strings printed_after(size_t before) {
        // A Lua comment queued behind the earlier lines of the same session: once it has run,
        // their output is complete.
        run(session, "-- sync");
        Strings out;
        std::vector<ConsoleOutputLine> all = lines_of(console_session_id_get(session));
        for (size_t i = before; i < all.size(); ++i) {
            // Searching backwards from position 0 is a prefix test; lines that start with #done
            // are not output of the Lua under test.
            if (all[i].text.rfind("#done", 0) != 0) {
                out.push_back(all[i].text);
            }
        }
        return out;
    }
    // Call this before the command: the session keeps its older lines, and the count is the index
    // at which the new output starts.
    size_t printed_count() { return lines_of(console_session_id_get(session)).size(); }

    // Contexts carry a pointer to this object, so it is a member that lives as long as the test
    // and not a local of slash.
    CommandRecorder recorder;
    console_session_t *session = nullptr;
};

} // namespace

TEST_F(BuiltinCommands, TheBuiltInsAreRegisteredWithTheirMetadata) {
    Strings names;
    commands_iterate(
        [](const command_view_t *view, void *user) { static_cast<Strings *>(user)->push_back(view->name); }, &names);
    // commands_iterate goes in registration order, unlike the sorted list that help prints. The
    // exact match also shows that the fixture starts with no other command.
    EXPECT_EQ(names, (Strings{"help", "exec", "run"}));
    const command_meta_t *help = commands_get_meta("help");
    const command_meta_t *exec = commands_get_meta("exec");
    const command_meta_t *run_meta = commands_get_meta("run");
    ASSERT_TRUE(help && exec && run_meta);
    EXPECT_STREQ(help->description, "List the commands, or explain one");
    EXPECT_FALSE(help->op_only);
    EXPECT_STREQ(exec->description, "Run a line of Lua");
    EXPECT_EQ(exec->params[0].type, COMMAND_PARAM_TEXT);
    EXPECT_TRUE(exec->op_only);
    EXPECT_STREQ(run_meta->description, "Run a script");
    EXPECT_TRUE(run_meta->op_only);
    // Asserted, because params[1] is read next and exists only with two parameters.
    ASSERT_EQ(run_meta->param_count, 2u);
    EXPECT_EQ(run_meta->params[1].type, COMMAND_PARAM_TEXT);
    EXPECT_FALSE(run_meta->params[1].required);
}

TEST_F(BuiltinCommands, HelpListsLocalAndRemoteCommandsSortedWithoutRegardToCase) {
    // The local time shares its name with a server command and wins: the list shows it once, with
    // this description and without the (server) mark. abc has no metadata, so its line ends after
    // the name.
    const command_meta_t described = {"Set the local time", nullptr, 0, false};
    ASSERT_TRUE(commands_register("time", _noop, nullptr, &described));
    ASSERT_TRUE(commands_register("abc", _noop, nullptr, nullptr));
    fake_client_forward_install(); // the server's "kick" and "time"
    std::vector<Line> lines = slash("help");
    for (const Line &line : lines) {
        EXPECT_EQ(line.status, COMMAND_STATUS_OK);
    }
    EXPECT_EQ(texts_of(lines), (Strings{
                                   "<b>Commands</b> (type /help <name> for details):",
                                   "  <b>/abc</b>",
                                   "  <b>/exec</b> - Run a line of Lua",
                                   "  <b>/help</b> - List the commands, or explain one",
                                   "  <b>/kick</b> <c #888>(server)</c> - Kick a player",
                                   "  <b>/run</b> - Run a script",
                                   "  <b>/time</b> - Set the local time",
                               }));
    // The seven replies belong to one answer, which finishes once.
    EXPECT_EQ(recorder.done(), 1);
}

TEST_F(BuiltinCommands, HelpExplainsOneCommand) {
    const Strings run_detail = {
        "Usage: /run <script> [args]",
        "Run a script",
        "  <b>script</b> (required) - Script name: scripts/<name>.lua, sub.folder for a subfolder, ns:sub.name for an "
        "asset",
        "  <b>args</b> (optional, rest of the line) - Whitespace-separated arguments passed to the script as strings",
    };
    EXPECT_EQ(texts_of(slash("help run")), run_detail);
    EXPECT_EQ(texts_of(slash("help /run")), run_detail);

    // The list ends with a null pointer, as no count is passed along with it.
    static const char *const choices[] = {"fast", "slow", nullptr};
    // Optional speed appears as [speed] in the usage line, the required parameter in angle
    // brackets. Without a name the latter is shown as ?, and its detail line stops after
    // (required).
    const command_param_t params[] = {
        {"speed", "How fast", COMMAND_PARAM_ENUM, 0, "fast", choices},
        {nullptr, nullptr, COMMAND_PARAM_INT, 1, nullptr, nullptr},
    };
    // With a null description, no line appears between the usage and the parameters.
    const command_meta_t meta = {nullptr, params, 2, false};
    ASSERT_TRUE(commands_register("go", _noop, nullptr, &meta));
    EXPECT_EQ(texts_of(slash("help go")),
              (Strings{
                  "Usage: /go [speed] <?>",
                  "  <b>speed</b> (optional) - How fast [default: fast] -- one of: fast, slow",
                  "  <b>?</b> (required)",
              }));

    fake_client_forward_install();
    EXPECT_EQ(texts_of(slash("help kick")), (Strings{
                                                "Usage: /kick <player> [reason]",
                                                "Kick a player",
                                                "<c #888>Runs on the server.</c>",
                                                "  <b>player</b> (required) - Who to kick",
                                                "  <b>reason</b> (optional, rest of the line) - Why",
                                            }));
    EXPECT_EQ(slash("help nosuch"), (std::vector<Line>{{COMMAND_STATUS_ERROR, "No such command: <b>/nosuch</b>"}}));
}

TEST_F(BuiltinCommands, ExecRunsLuaInTheConsolesSession) {
    size_t before = printed_count();
    // The parameter takes the rest of the line, so spaces and quotes reach Lua as typed. The
    // recorder stays empty because print writes to the session.
    EXPECT_EQ(slash("exec x = 20 + 1 print('x is', x)"), std::vector<Line>{});
    EXPECT_EQ(printed_after(before), Strings{"x is\t21"});
    before = printed_count();
    // x is still 21 from the line before, so 42 shows that globals last between exec lines and
    // that a bare expression prints its value.
    EXPECT_EQ(slash("exec x * 2"), std::vector<Line>{});
    EXPECT_EQ(printed_after(before), Strings{"42"});

    EXPECT_EQ(slash("exec print('nowhere')", false),
              (std::vector<Line>{{COMMAND_STATUS_ERROR, "This console has no Lua session to run in."}}));
    EXPECT_EQ(slash("exec"), (std::vector<Line>{{COMMAND_STATUS_ERROR, "Missing <lua>. Usage: /exec <lua>"}}));
}

TEST_F(BuiltinCommands, RunCallsTheScriptWithQuotedArguments) {
    size_t before = printed_count();
    slash("run tools.fix one two");
    EXPECT_EQ(printed_after(before), Strings{"fix\tone\ttwo"});

    // Only spaces separate; quotes and backslashes arrive as typed.
    before = printed_count();
    // The typed text is echo, two spaces, a"b, three spaces, c\d, a tab and e. The runs of spaces
    // produce no empty arguments.
    slash("run echo  a\"b   c\\d\te");
    EXPECT_EQ(printed_after(before), Strings{"a\"b\tc\\d\te"});

    before = printed_count();
    // Typed as "na\"me" with its quotes. Unlike the arguments, the script name is unquoted and
    // unescaped, so the inner quote arrives as part of the name and is refused there.
    slash("run \"na\\\"me\"");
    Strings out = printed_after(before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(out[0], HasSubstr("invalid script name 'na\"me'"));

    // The refusal is printed by the session and is not a reply, so it is read with printed_after.
    for (const char *escape : {"../x", "/etc/passwd", "..\\\\x"}) {
        before = printed_count();
        slash(std::string("run ") + escape);
        out = printed_after(before);
        ASSERT_EQ(out.size(), 1u) << escape;
        EXPECT_THAT(out[0], HasSubstr("invalid script name")) << escape;
    }

    EXPECT_EQ(slash("run tools.fix", false),
              (std::vector<Line>{{COMMAND_STATUS_ERROR, "This console has no Lua session to run in."}}));
}

TEST_F(BuiltinCommands, QuitClearsTheRunningFlagOfTheApp) {
    std::atomic<uint8_t> running{1};
    // The refused null flag must leave the name free, or the registration on the next line would
    // fail.
    EXPECT_FALSE(commands_quit_register(nullptr));
    ASSERT_TRUE(commands_quit_register(&running));
    EXPECT_FALSE(commands_quit_register(&running)); // the name is taken
    const command_meta_t *meta = commands_get_meta("quit");
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(meta->description, "Stop the application");
    EXPECT_EQ(meta->param_count, 0u);
    EXPECT_TRUE(meta->op_only);

    const std::vector<Line> answer = {{COMMAND_STATUS_OK, "Shutting down"}};
    EXPECT_EQ(slash("quit"), answer);
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(slash("quit"), answer); // a second quit changes nothing
    EXPECT_EQ(running.load(), 0);
}
