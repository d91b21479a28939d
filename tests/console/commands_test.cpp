/*
 * Drives the command registry through its public functions, its interface table and the hooks for
 * Lua commands. A typical test registers a handler, executes a line and then compares what the
 * handler saw, kept in a Seen, with the replies and the number of done calls kept in a
 * CommandRecorder. Fakes take the place of the client forwarder and of the Lua side. Registry
 * state is global, so each test initialises it and shuts it down again, and objects passed as
 * handler data must outlive the commands that use them.
 */
#include "console/commands.h"

#include "console/command_recorder.h"
#include "fakes/fake_client_forward.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Line = CommandRecorder::Line;

// What a native handler saw on its last call.
struct Seen {
    // Accumulates over calls, while the other fields describe only the latest one.
    int calls = 0;
    int argc = -1;
    std::vector<std::string> argv; // "(null)" for a null entry
    std::string source;
    std::string player;
};

// Copies the arguments and the context's texts into the Seen passed as user, so that a test can
// inspect them after execution. The fixed "ok" reply tells it apart from other_handler.
bool record_handler(const command_context_t *ctx, int argc, const char *const *argv, void *user) {
    auto *seen = static_cast<Seen *>(user);
    ++seen->calls;
    seen->argc = argc;
    // Cleared first, or the arguments of an earlier call would remain in front of the new ones.
    seen->argv.clear();
    for (int i = 0; i < argc; ++i) {
        seen->argv.push_back(argv[i] ? argv[i] : "(null)");
    }
    seen->source = ctx->source ? ctx->source : "";
    seen->player = ctx->player;
    ctx->reply(ctx, COMMAND_STATUS_OK, "ok");
    return true;
}

// Replies with an error and returns false. Execution still counts as done, which shows that the
// return value does not decide what commands_execute returns.
bool failing_handler(const command_context_t *ctx, int, const char *const *, void *) {
    ctx->reply(ctx, COMMAND_STATUS_ERROR, "it went wrong");
    return false;
}

// Its own reply text reveals which handler ran when two compete for a name.
bool other_handler(const command_context_t *ctx, int, const char *const *, void *) {
    ctx->reply(ctx, COMMAND_STATUS_OK, "other");
    return true;
}

// The 0 makes the parameter optional, so the command runs with or without a word.
const command_param_t kOneStringCommands[] = {{"command", "Which one", COMMAND_PARAM_STRING, 0, nullptr, nullptr}};
const command_meta_t kHelpMeta = {"List the commands", kOneStringCommands, 1, false};

// Names in slot order, local commands only. The lambda captures nothing because the iterator takes
// a plain function pointer, so the vector travels through user.
std::vector<std::string> local_names() {
    std::vector<std::string> names;
    commands_iterate([](const command_view_t *view,
                        void *user) { static_cast<std::vector<std::string> *>(user)->push_back(view->name); },
                     &names);
    return names;
}

// TearDown shuts the registry down before the members are destroyed, so commands registered with a
// pointer to seen never outlive it.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(commands_init(), nullptr);
        // Leaves the registry empty, so that listings contain only what a test registers.
        commands_builtins_remove();
    }
    void TearDown() override {
        // Called after each test, whether or not it installed the forwarder.
        fake_client_forward_remove();
        commands_shutdown();
    }

    CommandRecorder recorder;
    Seen seen;
};

// Stands outside the fixture because it checks calls made before init and after shutdown.
TEST(CommandsLifecycle, InitOnceAndNothingWorksOutsideInitAndShutdown) {
    CommandRecorder recorder;
    command_context_t ctx = recorder.context();
    Seen seen;
    EXPECT_EQ(commands_get(), nullptr);
    EXPECT_FALSE(commands_register("early", record_handler, &seen, nullptr));
    EXPECT_FALSE(commands_execute("early", &ctx));
    EXPECT_FALSE(commands_unregister("early"));
    EXPECT_EQ(commands_get_meta("early"), nullptr);
    commands_shutdown(); // nothing to do before init

    // One interface pointer for the whole lifetime: commands_get and a repeated init both return
    // it.
    commands_iface_t *iface = commands_init();
    ASSERT_NE(iface, nullptr);
    commands_builtins_remove();
    EXPECT_EQ(commands_get(), iface);
    log_capture_begin();
    // A second init keeps the existing registry and only logs a warning.
    EXPECT_EQ(commands_init(), iface);
    EXPECT_NE(log_capture_end().find("[W][Commands] Commands already initialized"), std::string::npos);

    // The table reaches the same registry.
    EXPECT_TRUE(iface->register_command("ping", record_handler, &seen, nullptr));
    EXPECT_TRUE(commands_exists("ping"));
    EXPECT_TRUE(iface->execute("ping", &ctx));
    EXPECT_EQ(seen.calls, 1);
    std::vector<std::string> names;
    iface->iterate([](const command_view_t *view,
                      void *user) { static_cast<std::vector<std::string> *>(user)->push_back(view->name); },
                   &names);
    EXPECT_EQ(names, std::vector<std::string>{"ping"});
    EXPECT_TRUE(iface->unregister_command("ping"));
    EXPECT_FALSE(commands_exists("ping"));

    // After shutdown the functions answer as they did before init.
    commands_shutdown();
    EXPECT_EQ(commands_get(), nullptr);
    EXPECT_FALSE(commands_exists("ping"));
    EXPECT_FALSE(commands_execute("ping", &ctx));
}

TEST_F(CommandsTest, NamesAreCheckedAndTheFirstRegistrationWins) {
    struct Case {
        const char *name;
        bool ok;
    };
    // 31 characters is the longest accepted name; the next one has 32 and is refused.
    const std::string name31(31, 'a');
    const std::string name32(32, 'b');
    // Upper case, a dash, a space and the empty name are refused. A digit or an underscore may
    // come first.
    const Case cases[] = {
        {"Help", false}, {"my-cmd", false},       {"a b", false},
        {"", false},     {name32.c_str(), false}, {"tp_2", true},
        {"_x", true},    {"9lives", true},        {name31.c_str(), true},
    };
    for (const Case &c : cases) {
        // One capture for each case, so a warning can only belong to the name just tried.
        log_capture_begin();
        EXPECT_EQ(commands_register(c.name, record_handler, &seen, nullptr), c.ok) << c.name;
        std::string log = log_capture_end();
        if (!c.ok) {
            std::string expected = std::string("[W][Commands] Invalid command name '") + c.name +
                                   "' (lower case letters, digits and '_' only)";
            EXPECT_NE(log.find(expected), std::string::npos) << log;
        }
        // A refused name must leave no entry behind, and looking one up is simply false.
        EXPECT_EQ(commands_exists(c.name), c.ok) << c.name;
    }

    log_capture_begin();
    EXPECT_FALSE(commands_register(nullptr, record_handler, &seen, nullptr));
    EXPECT_NE(log_capture_end().find("Invalid command name '(null)'"), std::string::npos);

    // A null handler is refused without a message.
    log_capture_begin();
    EXPECT_FALSE(commands_register("quiet", nullptr, nullptr, nullptr));
    EXPECT_EQ(log_capture_end(), "");
    EXPECT_FALSE(commands_exists("quiet"));

    log_capture_begin();
    // The second handler would reply "other"; the run below replies "ok" and raises seen.calls, so
    // the first registration is untouched.
    EXPECT_FALSE(commands_register("tp_2", other_handler, nullptr, nullptr));
    EXPECT_NE(
        log_capture_end().find("[W][Commands] Command '/tp_2' is already registered, ignoring the second registration"),
        std::string::npos);
    command_context_t ctx = recorder.context();
    EXPECT_TRUE(commands_execute("tp_2", &ctx));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(recorder.take(), (std::vector<Line>{{COMMAND_STATUS_OK, "ok"}}));
}

TEST_F(CommandsTest, UnregisterFreesTheSlotForTheNextCommand) {
    for (const char *name : {"alpha", "beta", "gamma"}) {
        ASSERT_TRUE(commands_register(name, record_handler, &seen, nullptr));
    }
    // The first removal succeeds; repeated, unknown and null names return false and leave the
    // others in place.
    EXPECT_TRUE(commands_unregister("beta"));
    EXPECT_FALSE(commands_unregister("beta"));
    EXPECT_FALSE(commands_unregister("nothing"));
    EXPECT_FALSE(commands_unregister(nullptr));
    EXPECT_EQ(commands_get_meta("beta"), nullptr);
    EXPECT_EQ(local_names(), (std::vector<std::string>{"alpha", "gamma"}));

    ASSERT_TRUE(commands_register("delta", record_handler, &seen, nullptr));
    ASSERT_TRUE(commands_register("epsilon", record_handler, &seen, nullptr));
    // "delta" takes the slot that "beta" left between its neighbours, and "epsilon" finds no gap
    // and goes to the end. Listing order is therefore slot order, not registration order.
    EXPECT_EQ(local_names(), (std::vector<std::string>{"alpha", "delta", "gamma", "epsilon"}));
}

// A hundred commands force the array to grow, after which order and lookup must both still hold,
// "c77" included.
TEST_F(CommandsTest, TheSlotArrayGrowsPastItsFirstSize) {
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(commands_register(("c" + std::to_string(i)).c_str(), record_handler, &seen, nullptr));
    }
    std::vector<std::string> names = local_names();
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names.front(), "c0");
    EXPECT_EQ(names.back(), "c99");
    command_context_t ctx = recorder.context();
    EXPECT_TRUE(commands_execute("c77", &ctx));
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(CommandsTest, MetadataIsDeepCopiedAndKeepsEightParameters) {
    {
        // Everything the registrant hands in lives in this scope only.
        std::vector<std::string> texts;
        // keep returns pointers into the elements, and a reallocation could move the strings and
        // invalidate them. The code below stores 24 texts, well under the reserved 64.
        texts.reserve(64);
        // Stores the text in texts and returns a pointer that stays valid until the scope ends.
        auto keep = [&texts](std::string text) { return texts.emplace_back(std::move(text)).c_str(); };
        std::vector<const char *> choices = {keep("red"), keep("green"), nullptr};
        std::vector<command_param_t> params;
        // Ten parameters, two more than the registry keeps. The first is a required choice, the
        // second has a default, and the rest are plain optional integers.
        for (int i = 0; i < 10; ++i) {
            params.push_back({keep("p" + std::to_string(i)), keep("param " + std::to_string(i)),
                              i == 0 ? COMMAND_PARAM_ENUM : COMMAND_PARAM_INT, static_cast<uint8_t>(i == 0),
                              i == 1 ? keep("42") : nullptr, i == 0 ? choices.data() : nullptr});
        }
        command_meta_t meta = {keep("Paint things"), params.data(), params.size(), true};
        ASSERT_TRUE(commands_register("paint", record_handler, &seen, &meta));
        // Overwrites each source text in place, so a copy that merely kept pointers would show '#'
        // characters in the checks below.
        for (std::string &text : texts) {
            std::fill(text.begin(), text.end(), '#');
        }
        // Changes the pointer array as well, which proves that the list of choices was copied and
        // not only its texts.
        choices[0] = "gone";
    }
    const command_meta_t *copy = commands_get_meta("paint");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->description, "Paint things");
    EXPECT_TRUE(copy->op_only);
    ASSERT_EQ(copy->param_count, 8u);
    EXPECT_STREQ(copy->params[0].name, "p0");
    EXPECT_STREQ(copy->params[7].name, "p7");
    EXPECT_STREQ(copy->params[7].description, "param 7");
    EXPECT_EQ(copy->params[0].type, COMMAND_PARAM_ENUM);
    EXPECT_EQ(copy->params[0].required, 1);
    ASSERT_NE(copy->params[0].choices, nullptr);
    EXPECT_STREQ(copy->params[0].choices[0], "red");
    EXPECT_STREQ(copy->params[0].choices[1], "green");
    EXPECT_EQ(copy->params[0].choices[2], nullptr);
    EXPECT_STREQ(copy->params[1].default_value, "42");
    EXPECT_EQ(copy->params[2].default_value, nullptr);
    EXPECT_EQ(copy->params[2].choices, nullptr);

    // The handler gets exactly the eight kept parameters.
    command_context_t ctx = recorder.context();
    // Shows the copy at work: "RED" comes back in the declared spelling, the second parameter
    // takes its default "42", and the remaining six are null.
    EXPECT_TRUE(commands_execute("paint RED", &ctx));
    EXPECT_EQ(seen.argc, 8);
    EXPECT_EQ(seen.argv[0], "red");
    EXPECT_EQ(seen.argv[1], "42");

    // No metadata gives an empty copy, and such a command takes no arguments.
    ASSERT_TRUE(commands_register("bare", record_handler, &seen, nullptr));
    // A registered command gives a non-null result even without metadata, so null from
    // commands_get_meta means the name is unknown.
    const command_meta_t *bare = commands_get_meta("bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->description, nullptr);
    EXPECT_EQ(bare->param_count, 0u);
    EXPECT_FALSE(bare->op_only);
    EXPECT_EQ(commands_get_meta("nothing"), nullptr);
    EXPECT_EQ(commands_get_meta(nullptr), nullptr);
}

TEST_F(CommandsTest, ExecuteSplitsTheNameAndRepliesThroughTheContext) {
    ASSERT_TRUE(commands_register("help", record_handler, &seen, &kHelpMeta));
    command_context_t ctx = recorder.context();

    // The name ends at the first space, and the run of spaces after it belongs to neither name nor
    // argument.
    EXPECT_TRUE(commands_execute("help   extra", &ctx));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.argc, 1);
    EXPECT_EQ(seen.argv, std::vector<std::string>{"extra"});
    EXPECT_EQ(seen.source, "console");
    EXPECT_EQ(seen.player, "alice");
    EXPECT_EQ(recorder.take(), (std::vector<Line>{{COMMAND_STATUS_OK, "ok"}}));
    // done is counted over the recorder's whole life, so later checks expect running totals.
    EXPECT_EQ(recorder.done(), 1);

    // Leading whitespace and a tab after the name; an absent optional parameter without default is null.
    EXPECT_TRUE(commands_execute(" \thelp\t", &ctx));
    EXPECT_EQ(seen.argv, std::vector<std::string>{"(null)"});
    EXPECT_EQ(recorder.done(), 2);

    // Names are case-sensitive.
    EXPECT_FALSE(commands_execute("HELP", &ctx));
    EXPECT_EQ(seen.calls, 2);
    // The single line is the "ok" from the previous run; the refused name added nothing.
    EXPECT_TRUE(recorder.take().size() == 1);
    EXPECT_EQ(recorder.done(), 2);
}

TEST_F(CommandsTest, ExecuteRefusesWhatCannotRun) {
    ASSERT_TRUE(commands_register("help", record_handler, &seen, &kHelpMeta));
    command_context_t ctx = recorder.context();
    // Same context without a reply function. Execution is refused before the handler runs, since
    // there would be no way to answer.
    command_context_t no_reply = ctx;
    no_reply.reply = nullptr;

    EXPECT_FALSE(commands_execute(nullptr, &ctx));
    EXPECT_FALSE(commands_execute("help", nullptr));
    EXPECT_FALSE(commands_execute("help", &no_reply));
    EXPECT_FALSE(commands_execute("", &ctx));
    EXPECT_FALSE(commands_execute(" \t\r\n", &ctx));
    // Unknown name without a fallback: false and nothing replied.
    EXPECT_FALSE(commands_execute("nosuch arg", &ctx));
    EXPECT_EQ(seen.calls, 0);
    // A false result means that nobody was answered and done was not called, so the caller can
    // still react itself.
    EXPECT_TRUE(recorder.take().empty());
    EXPECT_EQ(recorder.done(), 0);
}

TEST_F(CommandsTest, ParseErrorsAndFailingHandlersStillFinishOnce) {
    ASSERT_TRUE(commands_register("help", record_handler, &seen, &kHelpMeta));
    ASSERT_TRUE(commands_register("broken", failing_handler, nullptr, nullptr));
    command_context_t ctx = recorder.context();

    // True means the command was found and answered, not that it succeeded. The parser rejects the
    // second word before the handler is reached, and done is still called once.
    EXPECT_TRUE(commands_execute("help one two", &ctx));
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(recorder.take(), (std::vector<Line>{{COMMAND_STATUS_ERROR, "Too many arguments."}}));
    EXPECT_EQ(recorder.done(), 1);

    EXPECT_TRUE(commands_execute("broken", &ctx));
    EXPECT_EQ(recorder.take(), (std::vector<Line>{{COMMAND_STATUS_ERROR, "it went wrong"}}));
    EXPECT_EQ(recorder.done(), 2);

    // A context without done function is fine.
    command_context_t no_done = recorder.context(false);
    EXPECT_TRUE(commands_execute("broken", &no_done));
    EXPECT_TRUE(commands_execute("help a b", &no_done));
    // One error from the handler and one from the parser: replies do not depend on a done
    // function.
    EXPECT_EQ(recorder.take().size(), 2u);
    // The total stays at 2 because the last two runs had no done function to call.
    EXPECT_EQ(recorder.done(), 2);
}

// Unregisters its own command and registers another while it runs, then reads its default argument,
// which came from the metadata it has just freed.
bool self_replacing_handler(const command_context_t *ctx, int argc, const char *const *argv, void *) {
    // Both calls need the registry while this handler is running, so they would block if execution
    // held the lock around the handler.
    bool gone = commands_unregister("once");
    bool added = commands_register("twice", other_handler, nullptr, nullptr);
    // Reads the arguments only after the command is gone, so their texts must live until the
    // handler returns. "swapped" appears only if both the removal and the registration worked.
    std::string text = std::string(gone && added ? "swapped " : "stuck ") + (argc == 2 && argv[0] ? argv[0] : "?") +
                       " " + (argv[1] ? argv[1] : "?");
    ctx->reply(ctx, COMMAND_STATUS_OK, text.c_str());
    return true;
}

TEST_F(CommandsTest, HandlersRunOutsideTheRegistryLock) {
    // The parser returns defaults and choices as pointers to the declared text, not as copies.
    // Both arguments of this command therefore come from its metadata, the very thing the handler
    // removes.
    std::string default_text(40, 'd');
    std::vector<const char *> choices = {"north", "south", nullptr};
    command_param_t params[] = {
        {"where", nullptr, COMMAND_PARAM_ENUM, 1, nullptr, choices.data()},
        {"what", nullptr, COMMAND_PARAM_STRING, 0, default_text.c_str(), nullptr},
    };
    command_meta_t meta = {nullptr, params, 2, false};
    ASSERT_TRUE(commands_register("once", self_replacing_handler, nullptr, &meta));
    command_context_t ctx = recorder.context();
    EXPECT_TRUE(commands_execute("once NORTH", &ctx));
    // "north" is the declared spelling of the typed "NORTH", followed by the intact default.
    EXPECT_EQ(recorder.take(), (std::vector<Line>{{COMMAND_STATUS_OK, "swapped north " + default_text}}));
    EXPECT_FALSE(commands_exists("once"));
    EXPECT_TRUE(commands_exists("twice"));
}

TEST_F(CommandsTest, LineIsCommand) {
    struct Case {
        const char *line;
        bool expected;
    };
    // Only the shape counts: a slash as the first character, then a letter, digit or underscore.
    // "/Help" qualifies although no command can be registered under that name, and nothing is
    // registered in this test at all.
    const Case cases[] = {
        {"/help", true}, {"/Help", true}, {"/_x", true}, {"/9", true},     {"/ help", false}, {"/", false},
        {"//x", false},  {"help", false}, {"", false},   {nullptr, false}, {" /help", false}, {"/-x", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(commands_line_is_command(c.line), c.expected) << (c.line ? c.line : "(null)");
    }
}

TEST_F(CommandsTest, UnknownNamesGoToTheForwarder) {
    ASSERT_TRUE(commands_register("help", record_handler, &seen, &kHelpMeta));
    fake_client_forward_install();
    command_context_t ctx = recorder.context();

    // The forwarder receives the line as typed, double space included, because splitting the
    // arguments is left to the other side.
    EXPECT_TRUE(commands_execute("tp  1 2 3", &ctx));
    EXPECT_TRUE(commands_execute("help", &ctx)); // local: not forwarded
    EXPECT_EQ(fake_client_forward_lines(), std::vector<std::string>{"tp  1 2 3"});
    EXPECT_EQ(seen.calls, 1);
    // Drops the reply of the local command, so that the next check sees only the forwarded
    // answers.
    recorder.take();

    // The answer comes later on another thread, through the kept copy of the context; done is not
    // called for forwarded commands.
    int done_before = recorder.done();
    // Emptying the context ensures that the answers can arrive only through the copy kept by the
    // forwarder.
    ctx = command_context_t{}; // the caller's own context is gone by then
    // The flag of each line selects the status: false becomes OK, true becomes ERROR.
    fake_client_forward_answer({{"Teleported.", false}, {"No such place.", true}});
    EXPECT_EQ(recorder.take(),
              (std::vector<Line>{{COMMAND_STATUS_OK, "Teleported."}, {COMMAND_STATUS_ERROR, "No such place."}}));
    EXPECT_EQ(recorder.done(), done_before);

    // Without a game session the forwarder refuses and the name counts as unknown.
    fake_client_forward_set_playing(false);
    // Restored because the emptied context has no reply function and would be refused before the
    // forwarder was asked.
    ctx = recorder.context();
    EXPECT_FALSE(commands_execute("tp", &ctx));

    // Removed: unknown names are unknown again.
    fake_client_forward_remove();
    EXPECT_FALSE(commands_execute("tp", &ctx));
    EXPECT_TRUE(fake_client_forward_lines().empty());
}

// Local commands come first in slot order, followed by the two from the fake provider, "kick" and
// "time".
TEST_F(CommandsTest, IterateAllListsLocalThenRemoteCommands) {
    ASSERT_TRUE(commands_register("help", record_handler, &seen, &kHelpMeta));
    ASSERT_TRUE(commands_register("exec", record_handler, &seen, nullptr));
    fake_client_forward_install();

    struct Entry {
        std::string name;
        bool remote;
        bool op_only;
        bool local_exists; // asked of the registry from inside the callback
    };
    std::vector<Entry> entries;
    // Copies what it needs out of the view, so the entries can be checked after the iteration.
    // Local views are marked as existing without a lookup.
    auto collect = [](const command_view_t *view, void *user) {
        auto *out = static_cast<std::vector<Entry> *>(user);
        // Remote views come from the provider, which runs outside the registry lock, so the callback
        // may ask the registry about them.
        bool exists = view->is_remote ? commands_exists(view->name) : true;
        // A command may have no metadata in its view, so the pointer is tested before op_only is
        // read.
        out->push_back({view->name, view->is_remote != 0, view->meta && view->meta->op_only, exists});
    };
    commands_iterate_all(collect, &entries);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "help");
    EXPECT_FALSE(entries[0].remote);
    EXPECT_EQ(entries[1].name, "exec");
    EXPECT_EQ(entries[2].name, "kick");
    EXPECT_TRUE(entries[2].remote);
    EXPECT_TRUE(entries[2].op_only);
    EXPECT_FALSE(entries[2].local_exists);
    EXPECT_EQ(entries[3].name, "time");
    // One pass asks the provider once; the local iteration further down must leave this number
    // unchanged.
    EXPECT_EQ(fake_client_forward_provider_calls(), 1u);

    // commands_iterate stays local.
    EXPECT_EQ(local_names(), (std::vector<std::string>{"help", "exec"}));
    EXPECT_EQ(fake_client_forward_provider_calls(), 1u);
    // Remote commands are not registered locally.
    EXPECT_FALSE(commands_exists("kick"));
    EXPECT_EQ(commands_get_meta("kick"), nullptr);

    fake_client_forward_remove();
    // collect appends, so the old entries have to go before the second pass.
    entries.clear();
    commands_iterate_all(collect, &entries);
    EXPECT_EQ(entries.size(), 2u);
}

// Shuts down with a command, a forwarder and a remote provider still in place, then starts again
// and expects none of them to have survived.
TEST(CommandsLifecycle, ShutdownClearsCommandsAndProviders) {
    ASSERT_NE(commands_init(), nullptr);
    Seen seen;
    ASSERT_TRUE(commands_register("keep", record_handler, &seen, &kHelpMeta));
    fake_client_forward_install();
    commands_shutdown();

    ASSERT_NE(commands_init(), nullptr);
    commands_builtins_remove();
    CommandRecorder recorder;
    command_context_t ctx = recorder.context();
    EXPECT_FALSE(commands_exists("keep"));
    EXPECT_FALSE(commands_execute("tp", &ctx)); // the fallback is gone
    EXPECT_TRUE(fake_client_forward_lines().empty());
    size_t count = 0;
    // Counts through user, since a lambda passed as a plain function pointer cannot capture.
    commands_iterate_all([](const command_view_t *, void *user) { ++*static_cast<size_t *>(user); }, &count);
    EXPECT_EQ(count, 0u); // and so is the remote provider
    fake_client_forward_remove();
    commands_shutdown();
}

// --- Lua commands, through the operations of the registry's Lua half ---

struct LuaCall {
    // Session and reference together identify the Lua function to call. The session is only
    // compared, never dereferenced.
    console_session_t *session;
    int32_t ref;
    std::string name;
    std::string source;
    std::vector<command_param_type_t> types;
    std::vector<std::string> names;
    std::vector<std::string> argv;
};

// Records what the registry asks of the Lua side. Setting accept to false makes the queue refuse,
// as if the session could not take the command.
struct FakeLua {
    bool accept = true;
    std::vector<LuaCall> calls;
    std::vector<std::pair<console_session_t *, int32_t>> released;
    // Whether "lua_a" was already unregistered when the latest release arrived.
    bool released_after_removal = false;
};
// The operations carry no user pointer, so they reach the fixture's fake through this global. It
// is valid only between SetUp and TearDown.
FakeLua *g_fake_lua = nullptr;

bool fake_lua_queue(console_session_t *session, int32_t ref, const command_context_t *context, const char *name,
                    int argc, const command_param_type_t *types, const char *const *names, const char *const *argv) {
    // Refuses before recording or replying, so that the only answer is the one the registry gives.
    if (!g_fake_lua->accept) {
        return false;
    }
    LuaCall call{session, ref, name, context->source ? context->source : "", {}, {}, {}};
    for (int i = 0; i < argc; ++i) {
        call.types.push_back(types[i]);
        call.names.push_back(names[i] ? names[i] : "(null)");
        call.argv.push_back(argv[i] ? argv[i] : "(null)");
    }
    g_fake_lua->calls.push_back(call);
    // The session would reply later, through its copy of the context.
    context->reply(context, COMMAND_STATUS_OK, "queued");
    return true;
}

void fake_lua_release(console_session_t *session, int32_t ref) {
    g_fake_lua->released.emplace_back(session, ref);
    // Called outside the registry lock: asking the registry must not block.
    g_fake_lua->released_after_removal = !commands_exists("lua_a");
}

const _commands_lua_ops_t kFakeLuaOps = {fake_lua_queue, fake_lua_release};

// Adds the fake Lua side to the plain registry fixture, so native and Lua commands can be mixed in
// one test.
class CommandsLuaTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        g_fake_lua = &lua;
        _commands_lua_ops_set(&kFakeLuaOps);
    }
    void TearDown() override {
        // The base goes first: any release made during shutdown still finds the fake behind the
        // global pointer, which is cleared afterwards.
        CommandsTest::TearDown();
        g_fake_lua = nullptr;
    }

    FakeLua lua;
    // Two distinct made-up addresses that serve as identities. Nothing may dereference them.
    console_session_t *session_one = reinterpret_cast<console_session_t *>(0x1000);
    console_session_t *session_two = reinterpret_cast<console_session_t *>(0x2000);
};

TEST_F(CommandsLuaTest, LuaCommandsAreQueuedInTheirSession) {
    command_param_t params[] = {
        {"count", nullptr, COMMAND_PARAM_INT, 1, nullptr, nullptr},
        {nullptr, nullptr, COMMAND_PARAM_BOOL, 0, "no", nullptr},
    };
    command_meta_t meta = {"Count", params, 2, false};
    // The 7 is the reference that must come back unchanged when the command is queued.
    ASSERT_TRUE(_commands_register_lua("lua_a", session_one, 7, &meta));
    std::vector<bool> is_lua;
    commands_iterate(
        [](const command_view_t *view, void *user) { static_cast<std::vector<bool> *>(user)->push_back(view->is_lua); },
        &is_lua);
    EXPECT_EQ(is_lua, std::vector<bool>{true});

    command_context_t ctx = recorder.context();
    EXPECT_TRUE(commands_execute("lua_a 5", &ctx));
    ASSERT_EQ(lua.calls.size(), 1u);
    const LuaCall &call = lua.calls[0];
    EXPECT_EQ(call.session, session_one);
    EXPECT_EQ(call.ref, 7);
    EXPECT_EQ(call.name, "lua_a");
    EXPECT_EQ(call.source, "console");
    EXPECT_EQ(call.types, (std::vector<command_param_type_t>{COMMAND_PARAM_INT, COMMAND_PARAM_BOOL}));
    EXPECT_EQ(call.names, (std::vector<std::string>{"count", "(null)"}));
    // Defaults are handed over as declared; checks apply only to typed values.
    EXPECT_EQ(call.argv, (std::vector<std::string>{"5", "no"}));
    // The session finishes the command: the registry does not call done.
    EXPECT_EQ(recorder.take(), (std::vector<Line>{{COMMAND_STATUS_OK, "queued"}}));
    EXPECT_EQ(recorder.done(), 0);

    // Parse errors are answered by the registry, as for native commands.
    EXPECT_TRUE(commands_execute("lua_a five", &ctx));
    EXPECT_EQ(recorder.take(),
              (std::vector<Line>{{COMMAND_STATUS_ERROR, "<count> must be a whole number, got 'five'."}}));
    EXPECT_EQ(recorder.done(), 1);
    EXPECT_EQ(lua.calls.size(), 1u);

    // The same name rules and duplicate check as native commands.
    EXPECT_FALSE(_commands_register_lua("Lua", session_one, 8, nullptr));
    EXPECT_FALSE(commands_register("lua_a", record_handler, &seen, nullptr));
}

TEST_F(CommandsLuaTest, ALuaCommandThatCannotBeQueuedIsAnswered) {
    ASSERT_TRUE(_commands_register_lua("lua_a", session_one, 7, nullptr));
    command_context_t ctx = recorder.context();
    const std::vector<Line> expected = {
        {COMMAND_STATUS_ERROR, "The command could not be started (its script session is gone)."}};

    // A refusing queue and absent operations must look the same to the caller: one error reply,
    // and one done call by the registry, since no session will finish the command.
    lua.accept = false;
    EXPECT_TRUE(commands_execute("lua_a", &ctx));
    EXPECT_EQ(recorder.take(), expected);
    EXPECT_EQ(recorder.done(), 1);

    _commands_lua_ops_set(nullptr);
    EXPECT_TRUE(commands_execute("lua_a", &ctx));
    EXPECT_EQ(recorder.take(), expected);
    EXPECT_EQ(recorder.done(), 2);
}

TEST_F(CommandsLuaTest, UnregisterReleasesTheReferenceOutsideTheLock) {
    ASSERT_TRUE(_commands_register_lua("lua_a", session_one, 7, nullptr));
    ASSERT_TRUE(commands_register("native", record_handler, &seen, nullptr));
    // A native command holds no Lua reference, so removing it releases nothing.
    EXPECT_TRUE(commands_unregister("native"));
    EXPECT_TRUE(lua.released.empty());
    EXPECT_TRUE(commands_unregister("lua_a"));
    ASSERT_EQ(lua.released.size(), 1u);
    EXPECT_EQ(lua.released[0], std::make_pair(session_one, int32_t{7}));
    // The release ran after the entry was gone, and it could query the registry without blocking.
    EXPECT_TRUE(lua.released_after_removal);
}

TEST_F(CommandsLuaTest, ADroppedSessionTakesOnlyItsOwnLuaCommands) {
    // The sessions alternate, so dropping the first one leaves gaps on both sides of "two_a".
    ASSERT_TRUE(_commands_register_lua("one_a", session_one, 1, nullptr));
    ASSERT_TRUE(_commands_register_lua("two_a", session_two, 2, nullptr));
    ASSERT_TRUE(_commands_register_lua("one_b", session_one, 3, nullptr));
    ASSERT_TRUE(commands_register("native", record_handler, &seen, nullptr));

    commands_session_dropped(session_one);
    EXPECT_EQ(local_names(), (std::vector<std::string>{"two_a", "native"}));
    // The session's Lua state is gone: nothing is released in it.
    EXPECT_TRUE(lua.released.empty());
    // Dropping the same session again finds nothing. A null session must not match native
    // commands, so "native" survives both calls.
    commands_session_dropped(session_one);
    commands_session_dropped(nullptr);
    EXPECT_EQ(local_names().size(), 2u);

    // The freed slots are reused.
    ASSERT_TRUE(_commands_register_lua("one_a", session_two, 4, nullptr));
    // The new "one_a" fills the first gap and is therefore listed before "two_a", although it was
    // registered last.
    EXPECT_EQ(local_names(), (std::vector<std::string>{"one_a", "two_a", "native"}));
}

// Four threads each register, run and unregister a command 200 times, which keeps slots being
// freed and reused while other threads look up their own names.
TEST_F(CommandsTest, ConcurrentRegistrationAndExecution) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while threads run. Recorder,
        // context and Seen are local to each thread, so the registry and the atomic counter are
        // all they share.
        threads.emplace_back([t, &failures] {
            CommandRecorder local;
            command_context_t ctx = local.context();
            Seen local_seen;
            std::string name = "worker_" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                // The chain stops at the first step that fails, so a bad round counts once. Names
                // differ between threads, so a registration cannot fail as a duplicate of another
                // thread's command.
                bool ok = commands_register(name.c_str(), record_handler, &local_seen, &kHelpMeta) &&
                          commands_execute((name + " x").c_str(), &ctx) && commands_unregister(name.c_str());
                if (!ok) {
                    ++failures;
                }
            }
            // Each round must reach this thread's own handler and done function exactly once.
            if (local_seen.calls != kRounds || local.done() != kRounds) {
                ++failures;
            }
        });
    }
    // Joining first makes the counter final and the registry quiet before the last checks.
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(local_names().empty());
}

} // namespace
