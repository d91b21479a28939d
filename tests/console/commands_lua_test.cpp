/*
 * Tests commands written in Lua: the functions of the Commands table, and the loading and
 * reloading of command scripts from asset folders. A handler runs as a job in the session that
 * registered it, so slash waits for the done call before it reads the replies. Scripts are written
 * to a temporary folder, loaded as assets and queued by commands_scripts_load; running a Lua
 * comment in the session then waits until they have run. After assets_reload the tests call
 * events_flush, which lets the reload take effect. The last test works on the registry's load
 * numbers directly, without Lua.
 */
#include "console/commands.h"

#include "console/command_recorder.h"
#include "console_api_fixture.h"
#include "engine/platform/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Line = CommandRecorder::Line;
using Strings = std::vector<std::string>;

class LuaCommands : public ConsoleApiFixture {
protected:
    void SetUp() override {
        ConsoleApiFixture::SetUp();
        session = console_session_create("init");
        ASSERT_NE(session, nullptr);
    }

    // Runs the line (without "/") from a console with the fixture's session and waits until the
    // command has finished; its replies.
    std::vector<Line> slash(const std::string &line) {
        // Local to this call, so the wait below is essential: a handler still running after the
        // return would reply through a pointer to a destroyed recorder.
        CommandRecorder recorder;
        command_context_t context = recorder.context();
        context.session = session;
        EXPECT_TRUE(commands_execute(line.c_str(), &context)) << line;
        // Waits for at least one done call, so that a command finishing twice ends the wait too
        // and is then reported by the exact check below.
        EXPECT_TRUE(console_test_eventually([&] { return recorder.done() >= 1; })) << line;
        EXPECT_EQ(recorder.done(), 1) << line;
        return recorder.take();
    }

    // For Lua that should print exactly one line. Any other number gives a text such as "<0
    // lines>", so a failed comparison shows how many lines came.
    std::string one(const std::string &lua) {
        std::vector<ConsoleOutputLine> out = run(session, lua);
        return out.size() == 1 ? out[0].text : "<" + std::to_string(out.size()) + " lines>";
    }

    // Counts entries by name, which reveals a command installed twice; commands_exists could not
    // tell one entry from two.
    static size_t count_of(const std::string &name) {
        size_t count = 0;
        // The callback is a plain function pointer and cannot capture, so the name and the counter
        // travel together through the user pointer.
        std::pair<const std::string *, size_t *> match{&name, &count};
        commands_iterate(
            [](const command_view_t *view, void *user) {
                auto *m = static_cast<std::pair<const std::string *, size_t *> *>(user);
                *m->second += *m->first == view->name ? 1 : 0;
            },
            &match);
        return count;
    }

    // What the statements return, run as the body of a function.
    std::string value(const std::string &statements) { return one("(function() " + statements + " end)()"); }

    console_session_t *session = nullptr;
};

// The handler reads each argument by position and by name, side by side. Its loop runs to a fixed
// 8 because absent arguments leave nils in the table, where a length would be unreliable. It
// replies once as a method and once as a plain function, and the trailing true turns the second
// reply into an error.
const char *const kCalc =
    "Commands.register('calc', function(args, ctx) "
    "  local seen = {} "
    "  local v = {args[1], args.count, args[2], args.ratio, args[3], args.flag, args[4], args.word} "
    "  for i = 1, 8 do seen[i] = type(v[i]) .. ':' .. tostring(v[i]) end "
    "  ctx:reply(table.concat(seen, ' ')) "
    "  ctx.reply(ctx.source .. ' ' .. ctx.player .. ' ' .. ctx.command, true) "
    "end, {description = 'Calculate', params = {"
    "  {name = 'count', type = 'int', required = true}, {name = 'ratio', type = 'number'},"
    "  {name = 'flag', type = 'bool'}, {name = 'word', default = 'none'}}})";

} // namespace

TEST_F(LuaCommands, ALuaCommandGetsTypedArgumentsByPositionAndByName) {
    ASSERT_EQ(one(kCalc), "true");
    // The words are converted by the declared types: 5 and 2.5 become numbers, yes becomes true,
    // and hi stays a string.
    EXPECT_EQ(slash("calc 5 2.5 yes hi"),
              (std::vector<Line>{
                  {COMMAND_STATUS_OK, "number:5 number:5 number:2.5 number:2.5 boolean:true boolean:true string:hi "
                                      "string:hi"},
                  {COMMAND_STATUS_ERROR, "console alice calc"},
              }));
    // Absent values are nil; defaults arrive as given.
    EXPECT_EQ(slash("calc -3 0.25 off").front().text,
              "number:-3 number:-3 number:0.25 number:0.25 boolean:false boolean:false string:none string:none");
    // Only count is given. ratio and flag have no default and become nil, while word falls back to
    // 'none'.
    std::vector<Line> absent = slash("calc 7");
    EXPECT_EQ(absent.front().text, "number:7 number:7 nil:nil nil:nil nil:nil nil:nil string:none string:none");
    // Parse errors are answered by the registry before the session is involved.
    EXPECT_EQ(slash("calc many"),
              (std::vector<Line>{{COMMAND_STATUS_ERROR, "<count> must be a whole number, got 'many'."}}));
}

TEST_F(LuaCommands, AFailingHandlerRepliesItsErrorAndStillFinishesOnce) {
    ASSERT_EQ(one("Commands.register('boom', function() error('bad thing') end)"), "true");
    // error() without a value carries no message, so the reply falls back to "(command error)" and
    // the log shows ?.
    ASSERT_EQ(one("Commands.register('hush', function() error() end)"), "true");
    log_capture_begin();
    // That each failing command still finishes exactly once is checked inside slash.
    std::vector<Line> boom = slash("boom");
    std::vector<Line> hush = slash("hush");
    std::string log = log_capture_end();
    ASSERT_EQ(boom.size(), 1u);
    EXPECT_EQ(boom[0].status, COMMAND_STATUS_ERROR);
    EXPECT_THAT(boom[0].text, HasSubstr("bad thing"));
    EXPECT_EQ(hush, (std::vector<Line>{{COMMAND_STATUS_ERROR, "(command error)"}}));
    EXPECT_THAT(log, HasSubstr("[W][Commands] Command '/boom' failed: "));
    EXPECT_THAT(log, HasSubstr("[W][Commands] Command '/hush' failed: ?"));
}

TEST_F(LuaCommands, TheReplyFunctionOutlivesTheCallThroughItsOwnContextCopy) {
    // The handler stores its reply function in the global saved, which stays in the session after
    // the call has ended.
    ASSERT_EQ(one("Commands.register('later', function(args, ctx) saved = ctx.reply ctx:reply('now') end)"), "true");
    EXPECT_EQ(slash("later"), (std::vector<Line>{{COMMAND_STATUS_OK, "now"}}));
    // The kept reply still answers through the recorder of its call (alive in this test).
    CommandRecorder recorder;
    command_context_t context = recorder.context();
    context.session = session;
    // Executed again on purpose: the recorder of the first call is gone with slash, and this run
    // overwrites saved with a function tied to the recorder above.
    ASSERT_TRUE(commands_execute("later", &context));
    // done is reached before saved is used, so the second reply really comes after the command has
    // finished.
    ASSERT_TRUE(console_test_eventually([&] { return recorder.done() == 1; }));
    run(session, "saved('afterwards')");
    EXPECT_EQ(recorder.take(), (std::vector<Line>{{COMMAND_STATUS_OK, "now"}, {COMMAND_STATUS_OK, "afterwards"}}));
}

TEST_F(LuaCommands, GetListAndUnregisterShowWhatTheRegistryHolds) {
    std::string choices;
    // Ten valid choices, c0 to c9, follow an empty table in the list. The table is skipped and the
    // first eight strings are kept, so the last one is c7.
    for (int i = 0; i < 10; ++i) {
        choices += "'c" + std::to_string(i) + "', ";
    }
    // Each oversized or odd value shows one rule. Texts are cut: the description from 300 to 255
    // characters, the parameter description from 200 to 127, the name from 40 to 31. The unknown
    // type becomes string, the missing name becomes arg, and op_only = 1 counts as true. The entry
    // that is not a table is skipped, which leaves two parameters.
    ASSERT_EQ(one("Commands.register('meta', function() end, {description = string.rep('d', 300), op_only = 1, "
                  "params = {{type = 'weird', default = 5, description = string.rep('p', 200), choices = {{}, " +
                  choices + "}}, 'not a table', {name = string.rep('n', 40), type = 'player', required = true}}})"),
              "true");
    EXPECT_EQ(value("local m = Commands.get('meta') local p = m.params "
                    "return m.name, #m.description, m.op_only, #p, p[1].name, p[1].type, p[1].required, p[1].default, "
                    "#p[1].description, #p[1].choices, p[1].choices[1], p[1].choices[8], p[2].name, p[2].type, "
                    "p[2].required, p[2].default, p[2].choices"),
              "meta\t255\ttrue\t2\targ\tstring\tfalse\t5\t127\t8\tc0\tc7\t" + std::string(31, 'n') +
                  "\tplayer\ttrue\tnil\tnil");
    // A built-in registered from C++ is readable through the same function as a Lua command.
    EXPECT_EQ(value("local h = Commands.get('help') return h.description, h.op_only, h.params[1].name, "
                    "h.params[1].type, h.params[1].required"),
              "List the commands, or explain one\tfalse\tcommand\tstring\tfalse");
    EXPECT_EQ(one("Commands.get('nosuch')"), "nil");
    // The list is in registration order, so the new command comes after the built-ins.
    EXPECT_EQ(one("table.concat(Commands.list(), ',')"), "help,exec,run,meta");
    // The second call finds nothing left to remove and returns false without raising an error.
    EXPECT_EQ(one("Commands.unregister('meta'), Commands.unregister('meta')"), "true\tfalse");
    EXPECT_EQ(one("table.concat(Commands.list(), ',')"), "help,exec,run");
}

TEST_F(LuaCommands, RegisterNeedsASessionAFunctionAndAFreeValidName) {
    EXPECT_EQ(one("Commands.register('dup', function() end)"), "true");
    log_capture_begin();
    // A taken or invalid name only returns false, so a script can go on; a handler that is not a
    // function raises an error instead.
    EXPECT_EQ(one("Commands.register('dup', function() end)"), "false");
    EXPECT_EQ(one("Commands.register('Bad-Name', function() end)"), "false");
    log_capture_end();
    EXPECT_THAT(one("Commands.register('x', 'not a function')"), HasSubstr("bad argument #2"));

    // The functions are taken from the session as C functions so that they can be called where no
    // session exists. Both calls pass valid arguments, so the error can only come from the missing
    // session.
    lua_CFunction reg = native(session, "Commands", "register");
    lua_CFunction execute = native(session, "Commands", "execute");
    EXPECT_EQ(call_outside_session(reg, "'x', print"), "error:Commands.register needs a console session");
    EXPECT_EQ(call_outside_session(execute, "'help'"), "error:Commands.execute needs a console session");
}

TEST_F(LuaCommands, ExecuteRunsALineAsAScriptAndWritesTheRepliesToTheSession) {
    // Replies with the source and player of its context. For a line executed from Lua these are
    // "script" and an empty name, hence "script/".
    ASSERT_TRUE(commands_register(
        "who",
        [](const command_context_t *context, int, const char *const *, void *) {
            context->reply(context, COMMAND_STATUS_OK, (std::string(context->source) + "/" + context->player).c_str());
            return true;
        },
        nullptr, nullptr));
    // Both calls are evaluated before print runs, so their replies come first and the two results
    // last. The leading slash is optional, as the second call shows.
    std::vector<ConsoleOutputLine> out = run(session, "print(Commands.execute('/who'), Commands.execute('help run'))");
    Strings printed = texts(out);
    EXPECT_EQ(printed, (Strings{"script/", "Usage: /run <script> [args]", "Run a script",
                                "  <b>script</b> (required) - Script name: scripts/<name>.lua, sub.folder for a "
                                "subfolder, ns:sub.name for an asset",
                                "  <b>args</b> (optional, rest of the line) - Whitespace-separated arguments passed "
                                "to the script as strings",
                                "true\ttrue"}));
    // Assigned to a local so that the result is not printed and the error reply is the only line.
    out = run(session, "local executed = Commands.execute('nosuch thing')");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, CONSOLE_STATUS_ERROR);
    EXPECT_EQ(out[0].text, "Unknown command.");
    EXPECT_EQ(texts(run(session, "print(Commands.execute('nosuch'))")), (Strings{"Unknown command.", "false"}));
    // An empty line is treated like an unknown name: same message, same false.
    EXPECT_EQ(texts(run(session, "print(Commands.execute(''))")), (Strings{"Unknown command.", "false"}));
}

namespace {

// Command scripts written into a temporary asset folder.
class CommandScripts : public LuaCommands {
protected:
    // Creates the missing folders up to the last slash before writing. A failed assertion here
    // leaves this helper but does not stop the calling test.
    void write(const std::string &relative, const std::string &text) {
        std::string path = dir.file(relative);
        ASSERT_TRUE(file_dir_recursive_create(path.substr(0, path.rfind('/')).c_str()));
        ASSERT_TRUE(test_write_text(path, text));
    }

    // Builds a script that counts its own runs in the global loads and registers hello, whose
    // reply names the version. The count shows in which session the script ran and how often, the
    // reply which text of the file is in force.
    static std::string hello(const char *version) {
        return std::string("loads = (loads or 0) + 1\n"
                           "Commands.register('hello', function(args, ctx) ctx:reply('hello ") +
               version + "') end, {description = 'Say hello'})\n";
    }

    TempDir dir;
};

} // namespace

TEST_F(CommandScripts, OwnScriptsRunInTheSessionAndAreReinstalledOnceAfterAReload) {
    // For the host "server" three of these six files qualify: commands.lua in both namespaces and
    // commands_server.lua. The client file, the one in the commands subfolder and other.lua are
    // passed over.
    write("own/base/scripts/commands.lua", hello("v1"));
    write("own/base/scripts/commands_server.lua", "Commands.register('srv_only', function(a, ctx) ctx:reply('s') end)");
    write("own/base/scripts/commands_client.lua", "Commands.register('cli_only', function() end)");
    write("own/base/scripts/commands/extra.lua", "Commands.register('extra', function() end)");
    write("own/other/scripts/commands.lua", "Commands.register('other_ns', function(a, ctx) ctx:reply('o') end)");
    write("own/base/scripts/other.lua", "Commands.register('not_a_command_script', function() end)");
    ASSERT_TRUE(load_assets(dir.file("own")));

    log_capture_begin();
    commands_scripts_load(session, "server");
    // The load only queues the scripts, so their commands can be checked only after this line has
    // run behind them.
    run(session, "-- the scripts have run");
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("[I][Commands] Queued 3 command script(s)"));
    for (const char *name : {"hello", "srv_only", "other_ns"}) {
        EXPECT_TRUE(commands_exists(name)) << name;
    }
    for (const char *name : {"cli_only", "extra", "not_a_command_script"}) {
        EXPECT_FALSE(commands_exists(name)) << name;
    }
    EXPECT_EQ(slash("hello"), (std::vector<Line>{{COMMAND_STATUS_OK, "hello v1"}}));
    EXPECT_EQ(one("loads"), "1"); // the script ran in this session

    // Typed at the console: not owned by a script, so reloads leave it alone.
    ASSERT_EQ(one("Commands.register('typed', function(a, ctx) ctx:reply('typed') end)"), "true");

    // Loading again and at once an asset reload, before the first load's scripts have run.
    log_capture_begin();
    commands_scripts_load(session, "server");
    // Replaces the file while the scripts queued by the call above may still be waiting, so v2
    // must be what remains in the end.
    write("own/base/scripts/commands.lua", hello("v2"));
    ASSERT_TRUE(assets_reload());
    // The reload's own load happens by the end of this call, so the sync line below is queued
    // behind its scripts.
    events_flush();
    run(session, "-- the scripts have run again");
    log = log_capture_end();
    // Two loads, one per call and one for the reload (the listener was added once); the scripts still
    // queued from the first are superseded by the second and register nothing.
    size_t loads = 0;
    // Continues one character after each match, so every occurrence in the log is counted.
    for (size_t at = log.find("Queued 3 command script(s)"); at != std::string::npos;
         at = log.find("Queued 3 command script(s)", at + 1)) {
        ++loads;
    }
    EXPECT_EQ(loads, 2u) << log;
    EXPECT_THAT(log, Not(HasSubstr("is already registered")));
    // The reload must replace the entry, not add a second one beside it.
    EXPECT_EQ(count_of("hello"), 1u);
    EXPECT_EQ(slash("hello"), (std::vector<Line>{{COMMAND_STATUS_OK, "hello v2"}}));
    EXPECT_EQ(slash("typed"), (std::vector<Line>{{COMMAND_STATUS_OK, "typed"}}));

    // A script removed from the assets takes its command with it at the next load.
    ASSERT_TRUE(file_dir_remove(dir.file("own/other").c_str()));
    ASSERT_TRUE(assets_reload());
    events_flush();
    run(session, "-- synced");
    EXPECT_FALSE(commands_exists("other_ns"));
    EXPECT_TRUE(commands_exists("hello"));
}

TEST_F(CommandScripts, OutsideScriptsRunSandboxedInSessionsOfTheirOwn) {
    // The second line of the script fails because io is missing, which is the :2: in the logged
    // error. The probe was registered on the first line and stays usable, and it reports the type
    // of five functions or tables that a sandbox lacks.
    write("outside/srv/scripts/commands.lua",
          "Commands.register('probe', function(args, ctx) ctx:reply(type(io) .. ' ' .. type(os.execute) .. ' ' .. "
          "type(run) .. ' ' .. type(Commands.execute) .. ' ' .. type(loadstring)) end)\n"
          "io.write('escaped')\n");
    // The second argument marks the folder as outside content, whose scripts get sandboxes and do
    // not run in the session passed to commands_scripts_load.
    ASSERT_TRUE(load_assets(dir.file("outside"), true));
    // Session ids are handed out in sequence, so the next session created, the sandbox, has the id
    // after the fixture's.
    const uint32_t first_sandbox = console_session_id_get(session) + 1;

    log_capture_begin();
    commands_scripts_load(session, "server");
    // The sandbox works through its own queue, so syncing the fixture's session would prove
    // nothing here; the test polls for the command instead.
    ASSERT_TRUE(console_test_eventually([] { return commands_exists("probe"); }));
    // The probe's job runs after the script's in the same session, so the script has finished.
    EXPECT_EQ(slash("probe"), (std::vector<Line>{{COMMAND_STATUS_OK, "nil nil nil nil nil"}}));
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("[E][Commands] srv:scripts/commands: [string \"srv:scripts/commands\"]:2: "));
    EXPECT_THAT(log, HasSubstr("'io'"));
    ASSERT_NE(console_session_get(first_sandbox), nullptr);
    EXPECT_STREQ(console_session_get(first_sandbox)->name, "srv:scripts/commands");
    EXPECT_TRUE(console_session_get(first_sandbox)->sandboxed);
    EXPECT_EQ(one("type(probe)"), "nil"); // nothing reached the program's own session

    // A reload replaces the sandbox and installs the command once more.
    log_capture_begin();
    ASSERT_TRUE(assets_reload());
    events_flush();
    // The old sandbox is gone once the event has been delivered; its replacement has the next id,
    // checked below.
    EXPECT_EQ(console_session_get(first_sandbox), nullptr);
    ASSERT_TRUE(console_test_eventually([] { return commands_exists("probe"); }));
    EXPECT_EQ(slash("probe"), (std::vector<Line>{{COMMAND_STATUS_OK, "nil nil nil nil nil"}}));
    log_capture_end();
    EXPECT_EQ(count_of("probe"), 1u);
    EXPECT_NE(console_session_get(first_sandbox + 1), nullptr);

    // Shutting the registry down ends the sandboxes and the reloads.
    commands_shutdown();
    EXPECT_EQ(console_session_get(first_sandbox + 1), nullptr);
    // The registry is started again so that a reload which still loaded scripts would have
    // somewhere to register probe.
    ASSERT_NE(commands_init(), nullptr);
    ASSERT_TRUE(assets_reload());
    events_flush();
    EXPECT_FALSE(commands_exists("probe"));
}

TEST_F(CommandScripts, ADestroyedSessionIsForgottenByLaterReloads) {
    write("own/base/scripts/commands.lua", hello("v1"));
    ASSERT_TRUE(load_assets(dir.file("own")));
    commands_scripts_load(session, "client");
    run(session, "-- the scripts have run");
    ASSERT_TRUE(commands_exists("hello"));

    console_session_destroy(session);
    // Cleared so that nothing uses the destroyed session through the fixture's pointer.
    session = nullptr;
    EXPECT_FALSE(commands_exists("hello")); // the session took its commands along
    // The script file still exists, so this reload would bring hello back if the destroyed session
    // were still remembered.
    ASSERT_TRUE(assets_reload());
    events_flush();
    EXPECT_FALSE(commands_exists("hello"));
}

TEST_F(CommandScripts, NothingHappensWithoutASessionOrAHost) {
    write("own/base/scripts/commands.lua", hello("v1"));
    ASSERT_TRUE(load_assets(dir.file("own")));
    // Either missing value makes the call do nothing. The reload further down checks that neither
    // call left a session behind to load into later.
    commands_scripts_load(nullptr, "server");
    commands_scripts_load(session, nullptr);
    run(session, "-- synced");
    EXPECT_FALSE(commands_exists("hello"));
    ASSERT_TRUE(assets_reload());
    events_flush();
    run(session, "-- synced");
    EXPECT_FALSE(commands_exists("hello"));
}

// Uses no fixture, so it starts and shuts down the registry itself.
TEST(CommandScriptLoads, ANewLoadDropsScriptCommandsAndRefusesTheStaleOnes) {
    ASSERT_NE(commands_init(), nullptr);
    auto noop = [](const command_context_t *, int, const char *const *, void *) { return true; };
    uint64_t first = 0;
    // Starts a new load: returns how many script commands were dropped, none yet, and writes the
    // number of the new load to first.
    EXPECT_EQ(_commands_drop_script_owned(&first), 0u);
    // Until this is cleared, registrations count as made by the named script in the given load.
    // That is what makes owned a script command and free, registered after the clearing, an
    // independent one.
    _commands_script_current_set("base:scripts/commands", first);
    ASSERT_TRUE(commands_register("owned", noop, nullptr, nullptr));
    _commands_script_current_set(nullptr, 0);
    ASSERT_TRUE(commands_register("free", noop, nullptr, nullptr));

    uint64_t second = 0;
    // Only owned is dropped, so the result is 1, and the new number is higher than first. This
    // order of numbers is how a leftover script is told from a current one.
    EXPECT_EQ(_commands_drop_script_owned(&second), 1u);
    EXPECT_GT(second, first);
    EXPECT_EQ(_commands_script_load_current(), second);
    EXPECT_FALSE(commands_exists("owned"));
    EXPECT_TRUE(commands_exists("free"));

    // A script of the first load that runs only now registers nothing; one of the second does.
    _commands_script_current_set("base:scripts/commands", first);
    // The name is free at this point, so the refusal comes from the old load number and not from a
    // duplicate.
    EXPECT_FALSE(commands_register("owned", noop, nullptr, nullptr));
    _commands_script_current_set("base:scripts/commands", second);
    EXPECT_TRUE(commands_register("owned", noop, nullptr, nullptr));
    _commands_script_current_set(nullptr, 0);
    EXPECT_TRUE(commands_register("later", noop, nullptr, nullptr)); // outside any script: never stale
    commands_shutdown();
}
