// The plug-in host: discovery and the ABI checks, the lifecycle of a plug-in, live switching through its
// enable key, and the Plugins script module.
#include "tests/app/plugin_host_fixture.h"

#include <algorithm>
#include <atomic>

namespace {

// Drives the plug-in host through its C functions, its enable key and its Lua module, and compares
// the outcome with the plug-in's control record, the log text and the registries of keys, Lua
// functions and slash commands. A typical test copies libraries into the folder, opens one to
// reach its control record, boots the host, which runs init, and then brings the app up, which
// runs start. Switches in the control record must be set before the step that reads them. A change
// of the enable key reaches the host as an event, so tests flush events before they check its
// effect.
const char *const ENABLE_KEY = "plugins.alpha.enable";

struct Reply {
    std::string text;
    int status = -1;
};

void _plugins_reply(const command_context_t *context, command_status_t status, const char *text) {
    Reply *reply = nullptr;
    // The caller data holds the bytes of a pointer to the Reply, not the Reply itself, so the
    // pointer is copied out the same way _slash copied it in.
    std::memcpy(&reply, context->caller_data, sizeof reply);
    reply->text = text ? text : "";
    reply->status = status;
}

// Runs a slash command line and returns its reply ("<unknown>" when the registry has no such command).
std::string _slash(const char *line) {
    Reply reply;
    command_context_t context{};
    context.reply = _plugins_reply;
    // The reply lives in this stack frame, so a command must answer before commands_execute
    // returns, as alpha_ping does.
    Reply *pointer = &reply;
    std::memcpy(context.caller_data, &pointer, sizeof pointer);
    context.source = "test";
    if (!commands_execute(line, &context)) {
        return "<unknown>";
    }
    return reply.text;
}

class Host : public PluginHostTest {
protected:
    // The plug-in "alpha" installed and the host booted with a client context set, before the app starts; the
    // plug-in's control block, or null when the host did not boot.
    test_plugin_control_t *alpha_with_client() {
        install("alpha", "alpha.so");
        test_plugin_control_t *ctl = control("alpha.so");
        if (boot() == nullptr) {
            return nullptr;
        }
        plugins_client_context_set(client_);
        return ctl;
    }

    int marker_ = 0;
    // Only the address matters: it stands in for a client context that tests compare but must not
    // read through, since an int lies behind it.
    client_context_t *const client_ = reinterpret_cast<client_context_t *>(&marker_);
};

// ---- lifecycle

TEST_F(Host, StartRegistersAndALiveKeySwitchUndoesNewestFirstAndStartsAgain) {
    install("alpha", "alpha.so");
    test_plugin_control_t *ctl = control("alpha.so");
    ASSERT_NE(ctl, nullptr);

    plugins_iface_t *iface = boot();
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(plugins_get(), iface);
    EXPECT_EQ(ctl->inits, 1);
    // Boot goes no further than init; start waits for app_up.
    EXPECT_EQ(ctl->starts, 0);
    EXPECT_EQ(listed(), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(logged("I", "Plugins", "Loaded plugin 'alpha' v1.2"));
    EXPECT_TRUE(logged("I", "Plugins", "Plugin manager initialized with 1 plugin(s)"));
    // The enable key, with its settings group.
    EXPECT_TRUE(config_has(ENABLE_KEY));
    EXPECT_TRUE(config_bool_get(ENABLE_KEY));
    EXPECT_EQ(config_groups(ENABLE_KEY),
              std::make_pair(std::string("base:ui.settings.groups.plugins"), std::string("alpha:name")));
    // The context as init saw it.
    plugin_context_t *context = ctl->context;
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->abi_version, PLUGIN_ABI_VERSION);
    EXPECT_EQ(context->size, PLUGIN_CONTEXT_SIZE);
    EXPECT_STREQ(context->name, "alpha");
    // Compares pointers, not text: the context's name has to be the interned string itself.
    EXPECT_EQ(context->name, intern_get("alpha"));
    EXPECT_EQ(context->host_kind, static_cast<uint32_t>(ENGINE_HOST_CLIENT));
    EXPECT_EQ(context->engine, &engine);
    // The app record is filled in for start and is null again once the plug-in is stopped.
    EXPECT_EQ(context->app, nullptr);
    ASSERT_NE(plugins_find("alpha"), nullptr);
    EXPECT_STREQ(plugins_find("alpha")->name, "alpha");
    EXPECT_EQ(plugins_find("nope"), nullptr);

    ASSERT_TRUE(app_up());
    EXPECT_EQ(ctl->starts, 1);
    EXPECT_EQ(ctl->app_at_start, &app);
    EXPECT_EQ(ctl->client_at_start, nullptr);
    EXPECT_TRUE(plugins_is_enabled("alpha"));
    EXPECT_TRUE(logged("I", "Plugin.alpha", "started"));
    EXPECT_TRUE(logged("I", "Plugins", "Started 1 plugin(s)"));
    // What start registered exists and works.
    EXPECT_TRUE(config_has("alpha.speed"));
    EXPECT_EQ(config_int_get("alpha.speed"), 5);
    EXPECT_EQ(lua_help("alpha.ping"), "alpha.ping(): count a ping");
    // The Lua function returns no values, so the script sets the result itself and the counter
    // shows that the call reached the plug-in.
    EXPECT_EQ(lua("alpha.ping(); result = true"), "true");
    EXPECT_EQ(ctl->pings, 1);
    EXPECT_EQ(_slash("alpha_ping"), "pong");

    // Switched off while running: stop runs and the registrations go, newest first.
    config_bool_set(ENABLE_KEY, false);
    // Setting the key does not stop the plug-in by itself; the host acts when the change event is
    // delivered, so the checks below need this flush.
    events_flush();
    EXPECT_EQ(ctl->stops, 1);
    EXPECT_FALSE(plugins_is_enabled("alpha"));
    EXPECT_EQ(context->app, nullptr);
    EXPECT_FALSE(config_has("alpha.speed"));
    EXPECT_EQ(lua_help("alpha.ping"), "<none>");
    EXPECT_FALSE(commands_exists("alpha_ping"));
    std::string text = log();
    // The positions of the three lines in the log give the order of removal. Start registered key,
    // Lua function, slash command, so the slash command must come first and the key last.
    size_t slash = text.find(line("D", "Commands", "Unregistered command '/alpha_ping'"));
    size_t function = text.find(line("D", "Console", "Unregistered command 'alpha.ping'"));
    size_t key = text.find(line("D", "Config", "Unregistered config 'alpha.speed'"));
    ASSERT_NE(slash, std::string::npos);
    ASSERT_NE(function, std::string::npos);
    ASSERT_NE(key, std::string::npos);
    EXPECT_LT(slash, function);
    EXPECT_LT(function, key);
    // The three are alpha.speed, alpha.ping and /alpha_ping; the plug-in's stop callback removes
    // none of them itself.
    EXPECT_TRUE(logged("D", "Plugins", "Plugin 'alpha' left 3 registration(s); dropping them"));

    // Switched on again: start runs and registers once more; the key stays true.
    config_bool_set(ENABLE_KEY, true);
    events_flush();
    EXPECT_EQ(ctl->starts, 2);
    EXPECT_TRUE(plugins_is_enabled("alpha"));
    EXPECT_TRUE(config_has("alpha.speed"));
    EXPECT_NE(lua_help("alpha.ping"), "<none>");
    EXPECT_TRUE(commands_exists("alpha_ping"));
    EXPECT_TRUE(config_bool_get(ENABLE_KEY));

    // There is one loaded event but two enabled ones, because a switch stops and starts the
    // plug-in without loading its library again.
    EXPECT_EQ(host_events(), (std::vector<std::string>{"plugins:loaded(alpha)", "plugins:enabled(alpha)",
                                                       "plugins:disabled(alpha)", "plugins:enabled(alpha)"}));

    // Application shutdown stops it; engine shutdown calls shutdown without another stop.
    app_down();
    EXPECT_EQ(ctl->stops, 2);
    EXPECT_FALSE(commands_exists("alpha_ping"));
    EXPECT_EQ(ctl->shutdowns, 0);
    // A change after the application stage is ignored.
    config_bool_set(ENABLE_KEY, true);
    events_flush();
    EXPECT_EQ(ctl->starts, 2);
    // TearDown calls app_down and engine_down again; their flags turn the second calls into
    // no-ops, so a test may take the stages down early.
    engine_down();
    EXPECT_EQ(ctl->shutdowns, 1);
    // Still 2: one stop from the key switch and one from app_down.
    EXPECT_EQ(ctl->stops, 2);
    EXPECT_EQ(plugins_get(), nullptr);
    EXPECT_EQ(plugins_count(), 0u);
}

TEST_F(Host, KeyFalseInTheConfigurationFileKeepsThePluginOffUntilSwitchedOn) {
    install("alpha", "alpha.so");
    test_plugin_control_t *ctl = control("alpha.so");
    // The file has to exist before boot, which hands its path to config_init.
    ASSERT_TRUE(test_write_text(config_path(), R"({"plugins": {"alpha": {"enable": false}}})"));
    ASSERT_NE(boot({}, true), nullptr);
    ASSERT_TRUE(app_up());
    EXPECT_EQ(ctl->starts, 0);
    EXPECT_FALSE(plugins_is_enabled("alpha"));
    EXPECT_TRUE(logged("I", "Plugins", "Plugin 'alpha' is disabled by configuration"));
    EXPECT_TRUE(logged("I", "Plugins", "Started 0 plugin(s)"));

    // The host follows the key of a plug-in that is off too, so one change starts it without
    // restarting the app.
    config_bool_set(ENABLE_KEY, true);
    events_flush();
    EXPECT_EQ(ctl->starts, 1);
    EXPECT_TRUE(plugins_is_enabled("alpha"));
    EXPECT_TRUE(config_bool_get(ENABLE_KEY));
    EXPECT_TRUE(config_has("alpha.speed"));
}

TEST_F(Host, OptionOnTheCommandLineKeepsThePluginOff) {
    install("alpha", "alpha.so");
    test_plugin_control_t *ctl = control("alpha.so");
    // The option is the key's full name behind two dashes. No configuration file is used, so the
    // command line alone overrides the default of true.
    ASSERT_NE(boot({"--plugins.alpha.enable=false"}), nullptr);
    ASSERT_TRUE(app_up());
    EXPECT_EQ(ctl->starts, 0);
    EXPECT_FALSE(plugins_is_enabled("alpha"));
}

TEST_F(Host, StartThatRefusesLeavesNothingBehindAndTheAppStillStarts) {
    install("alpha", "alpha.so");
    test_plugin_control_t *ctl = control("alpha.so");
    ctl->start_refuses = 1;
    ASSERT_NE(boot(), nullptr);
    EXPECT_TRUE(app_up());
    // The refused attempt counts as a start, because the callback counts before it decides what to
    // return.
    EXPECT_EQ(ctl->starts, 1);
    EXPECT_FALSE(plugins_is_enabled("alpha"));
    EXPECT_TRUE(logged("W", "Plugins", "Plugin 'alpha' refused to enable"));
    EXPECT_TRUE(logged("I", "Plugins", "Started 0 plugin(s)"));
    // Everything that start registered is gone again, and the context has no app record.
    EXPECT_FALSE(config_has("alpha.speed"));
    EXPECT_EQ(lua_help("alpha.ping"), "<none>");
    EXPECT_FALSE(commands_exists("alpha_ping"));
    EXPECT_EQ(ctl->context->app, nullptr);
    // A refused start sends no enabled event, so the loaded event stands alone.
    EXPECT_EQ(host_events(), std::vector<std::string>{"plugins:loaded(alpha)"});

    // Disabling a plug-in that does not run answers true and leaves its key alone; enabling it fails.
    EXPECT_EQ(lua("result = Plugins.disable('alpha')"), "true");
    EXPECT_TRUE(config_bool_get(ENABLE_KEY));
    // The refuse flag is still set, so this makes a second attempt that fails as well: starts
    // rises to 2, while stops stays 0 because the plug-in never got to run.
    EXPECT_EQ(lua("result = Plugins.enable('alpha')"), "false");
    EXPECT_EQ(ctl->starts, 2);
    EXPECT_EQ(ctl->stops, 0);
    app_down();
    EXPECT_EQ(ctl->stops, 0);
}

TEST_F(Host, InitRegistrationsAreNeverUndoneAndThoseOfALoadedPluginGoAtUnload) {
    install("alpha", "alpha.so");
    test_plugin_control_t *ctl = control("alpha.so");
    ctl->init_registers = 1;
    ASSERT_NE(boot(), nullptr);
    // Inside init the plug-in is not listed yet: its lines carry the host's tag and guarded services refuse.
    EXPECT_TRUE(logged("I", "Plugins", "init of alpha done"));
    EXPECT_TRUE(logged("W", "Plugins",
                       "assets.folder_register is not available at this lifecycle stage (start()..stop() only)"));
    EXPECT_EQ(ctl->init_folder_result, 0);
    EXPECT_TRUE(config_has("alpha.boot"));

    ASSERT_TRUE(app_up());
    plugin_context_t *context = ctl->context;
    config_meta_t meta{};
    // Made while running: undone at stop.
    ASSERT_TRUE(context->config_int_register(context, "running", 1, "", &meta));
    app_down();
    EXPECT_FALSE(config_has("alpha.running"));
    EXPECT_FALSE(config_has("alpha.speed"));
    // What init registered stands: the key and the listener.
    EXPECT_TRUE(config_has("alpha.boot"));
    // Registering a known name again gives the same type, which is why the dispatch below reaches
    // the listener made in init.
    uint32_t poke = events_type_register("alpha:poke");
    ASSERT_TRUE(events_dispatch(poke, nullptr, 0));
    events_flush();
    EXPECT_EQ(ctl->pokes, 1);

    // Made while loaded but not running (as from one of its listeners): kept at stop, undone at unload.
    ASSERT_TRUE(context->config_int_register(context, "loaded", 1, "", &meta));
    // Called directly instead of through engine_down, so the configuration is still up and can be
    // asked which keys are left.
    plugins_shutdown(&engine);
    EXPECT_EQ(ctl->shutdowns, 1);
    EXPECT_FALSE(config_has("alpha.loaded"));
    EXPECT_TRUE(config_has("alpha.boot"));
    // The one registration is alpha.loaded: alpha.running and alpha.speed already went at stop,
    // and what init registered is not counted.
    EXPECT_TRUE(logged("D", "Plugins", "Plugin 'alpha' left 1 registration(s); dropping them"));
}

TEST_F(Host, ClientContextIsHandedOnOnlyBetweenStartAndStop) {
    test_plugin_control_t *ctl = alpha_with_client();
    ASSERT_NE(ctl, nullptr);
    client_context_t *const client = client_;
    // The client context has been set on the host by now, but the plug-in's own field stays null
    // until start.
    EXPECT_EQ(ctl->context->client_context, nullptr);
    ASSERT_TRUE(app_up());
    EXPECT_EQ(ctl->client_at_start, client);
    EXPECT_EQ(ctl->context->client_context, client);
    // Unlike a change of the key, this call has taken effect when it returns, so no flush is
    // needed. It also writes the key, so the choice and the running state agree.
    EXPECT_TRUE(plugins_disable("alpha", &app));
    EXPECT_EQ(ctl->context->client_context, nullptr);
    EXPECT_FALSE(config_bool_get(ENABLE_KEY));
    EXPECT_TRUE(plugins_enable("alpha", &app));
    EXPECT_EQ(ctl->context->client_context, client);
    EXPECT_TRUE(config_bool_get(ENABLE_KEY));
}

// Off and on again in quick succession, while the live switch still has the key changes of the earlier switches to
// deliver: every call leaves the plug-in as asked at once, and it starts and stops once per switch.
TEST_F(Host, QuickSwitchesAreNotUndoneByTheLiveSwitchCatchingUp) {
    test_plugin_control_t *ctl = alpha_with_client();
    ASSERT_NE(ctl, nullptr);
    client_context_t *const client = client_;
    ASSERT_TRUE(app_up());
    // Each round is one stop and one start. With the first start from app_up, the totals must be
    // 2001 starts and 2000 stops; a late key event that undid a newer switch would push them
    // higher.
    constexpr int kSwitches = 2000;
    int off_wrong = 0, on_wrong = 0;
    for (int i = 0; i < kSwitches; ++i) {
        ASSERT_TRUE(plugins_disable("alpha", &app));
        // The load is atomic because the live switch may be working through earlier key changes
        // while the loop reads the field. Wrong readings are counted, not asserted, so a failure
        // shows how many rounds went wrong.
        off_wrong += std::atomic_ref<client_context_t *>(ctl->context->client_context).load() != nullptr;
        ASSERT_TRUE(plugins_enable("alpha", &app));
        on_wrong += std::atomic_ref<client_context_t *>(ctl->context->client_context).load() != client;
    }
    // Lets the remaining key changes through before the totals are checked, so that a switch
    // undone late would still show.
    events_flush();
    EXPECT_EQ(off_wrong, 0);
    EXPECT_EQ(on_wrong, 0);
    EXPECT_EQ(ctl->starts, 1 + kSwitches);
    EXPECT_EQ(ctl->stops, kSwitches);
    EXPECT_TRUE(plugins_is_enabled("alpha"));
}

TEST_F(Host, CallsBeforeInitOrWithoutAnAppAreRefused) {
    // SetUp prepares the engine modules but not the plug-in host, so everything up to boot runs
    // against a host that was never initialized.
    EXPECT_FALSE(plugins_start(&app));
    EXPECT_EQ(plugins_get(), nullptr);
    EXPECT_EQ(plugins_count(), 0u);
    EXPECT_FALSE(plugins_iterate([](const plugin_view_t *, void *) {}, nullptr));
    EXPECT_FALSE(plugins_enable("alpha", &app));
    EXPECT_FALSE(plugins_is_enabled("alpha"));
    // These two return nothing to check; the point is that they come back and leave the later boot
    // working.
    plugins_stop(&app);
    plugins_shutdown(&engine);

    // Zero-initialized, so its events, config and cmdline pointers are all null and init has to
    // refuse it.
    engine_t bare{};
    EXPECT_EQ(plugins_init(&bare), nullptr);
    EXPECT_TRUE(
        logged("E", "Plugins", "Plugin manager requires an engine with events, config and cmdline initialized"));

    plugins_iface_t *iface = boot();
    ASSERT_NE(iface, nullptr);
    // A second init hands back the running host's interface with a warning and does not build
    // another one.
    EXPECT_EQ(plugins_init(&engine), iface);
    EXPECT_TRUE(logged("W", "Plugins", "Plugin manager already initialized"));
    EXPECT_FALSE(plugins_start(nullptr));
}

// ---- discovery and the checks

TEST_F(Host, EmptyOrMissingFolderStartsWithNoPlugins) {
    struct Case {
        const char *name;
        bool create;
    };
    for (const Case &c : {Case{"empty", true}, Case{"missing", false}}) {
        SCOPED_TRACE(c.name);
        std::string dir = root.file(c.name);
        if (c.create) {
            std::filesystem::create_directories(dir);
        }
        // Boot passes this field as --plugins-dir, so changing it is enough to point the host at
        // another folder.
        folder = dir;
        ASSERT_NE(boot(), nullptr);
        EXPECT_EQ(plugins_count(), 0u);
        // The message names the folder, so the line logged in the first round cannot satisfy the
        // check in the second.
        EXPECT_TRUE(logged("I", "Plugins", "No plugins found in '" + dir + "'"));
        EXPECT_TRUE(logged("I", "Plugins", "Plugin manager initialized with 0 plugin(s)"));
        // Each round boots anew, and boot starts both the configuration and the host, so both must
        // go down before the next one.
        plugins_shutdown(&engine);
        config_shutdown();
        engine.config = nullptr;
    }
}

TEST_F(Host, DefaultFolderIsPluginsWhenNoOptionIsGiven) {
    // The last argument leaves out --plugins-dir. The default is a relative path, so the result
    // depends on the working directory, which must not hold a "plugins" folder with libraries in
    // it.
    ASSERT_NE(boot({}, false, false), nullptr);
    EXPECT_TRUE(logged("I", "Plugins", "No plugins found in 'plugins'"));
}

TEST_F(Host, LibrariesLoadInByteOrderOfTheirPathsAndOnlyOneLevelDown) {
    // Installed in an order other than the expected one, so the result cannot come from the order
    // of creation. "a/y.so" sorts before "z.so"; "a/b/deep.so" lies two levels down and "c.txt"
    // has the wrong ending. Each by_file plug-in is named after its file, so the list shows which
    // files were loaded.
    install("by_file", "z.so");
    install("by_file", "a/y.so");
    install("by_file", "a/b/deep.so");
    install("by_file", "c.txt");
    ASSERT_NE(boot(), nullptr);
    EXPECT_EQ(listed(), (std::vector<std::string>{"y", "z"}));
    std::string text = log();
    size_t first = text.find(line("D", "Plugins", "Loading plugin library '" + path_of("a/y.so") + "'"));
    size_t second = text.find(line("D", "Plugins", "Loading plugin library '" + path_of("z.so") + "'"));
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // The whole log is searched, so the file must not even be mentioned, let alone loaded.
    EXPECT_EQ(text.find("deep"), std::string::npos);
}

TEST_F(Host, AtMost64LibrariesAndNoSubdirectoryWhenTheFolderHolds64) {
    for (int i = 0; i < 70; ++i) {
        char name[16];
        // The number is padded to two digits so that byte order equals numeric order, from p00 to
        // p69. With 70 files, six are over the limit.
        std::snprintf(name, sizeof name, "p%02d.so", i);
        install("by_file", name);
    }
    // The folder's own files already use up the limit, so this one, a level down, must not appear.
    install("by_file", "sub/extra.so");
    ASSERT_NE(boot(), nullptr);
    std::vector<std::string> names = listed();
    EXPECT_EQ(names.size(), 64u);
    EXPECT_EQ(plugins_count(), 64u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "extra"), 0);
    EXPECT_TRUE(logged("I", "Plugins", "Plugin manager initialized with 64 plugin(s)"));
    ASSERT_TRUE(app_up());
    EXPECT_TRUE(logged("I", "Plugins", "Started 64 plugin(s)"));
    EXPECT_EQ(lua("result = #Plugins.list()"), "64");
}

TEST_F(Host, LibrariesThatFailTheChecksAreSkippedAndClosed) {
    // The lengths lie on either side of the limit: a name of 47 characters is accepted and one of
    // 48 refused. The by_file variant takes its name from the file, so the file name sets the
    // length.
    const std::string name47(47, 'n');
    const std::string name48(48, 'm');
    install("alpha", "a.so");
    // Declares the name "alpha" as well. "a.so" sorts first and gets the name, so this copy is the
    // duplicate.
    install("alpha", "b/alpha.so");
    install("abi_6", "abi6.so");
    install("size_688", "size688.so");
    install("null_info", "null.so");
    install("no_entry", "noentry.so");
    install("no_init", "noinit.so");
    install("by_file", name47 + ".so");
    install("by_file", name48 + ".so");
    install("by_file", "refuser.so");
    // Has the right ending but cannot be opened as a library, so its message comes from the
    // library loader under the tag "Dynlib".
    ASSERT_TRUE(test_write_text(path_of("junk.so"), "not a library"));
    test_plugin_control_t *refuser = control("refuser.so");
    // Must be set before boot, where init reads it. The handle kept by the test is also what lets
    // the counters be read after the host has unloaded the library.
    refuser->init_refuses = 1;

    ASSERT_NE(boot(), nullptr);
    // Two of the eleven files pass; the other nine each fail in their own way.
    EXPECT_EQ(listed(), (std::vector<std::string>{"alpha", name47}));

    struct Expected {
        const char *level;
        std::string message;
    };
    // The texts spell out ABI 7 and 696 bytes, so a change of the plug-in ABI or of the size of
    // plugin_context_t has to be followed here.
    const Expected expected[] = {
        {"W", "Plugin 'alpha' is already registered, skipping 'b/alpha.so'"},
        {"W", "'" + path_of("abi6.so") + "' was built for plugin ABI 6, this host is 7; skipping it"},
        {"W", "'" + path_of("size688.so") +
                  "' was built against a plugin_context_t of 688 bytes, this host's is 696 (ABI 7 on both: the bump "
                  "was forgotten); skipping it"},
        {"W", "'" + path_of("null.so") + "' is not a valid Holmgar plugin, skipping"},
        {"W", "'" + path_of("noentry.so") + "' is not a valid Holmgar plugin, skipping"},
        {"W", "Plugin 'refuser' failed to initialize, unloading it"},
    };
    for (const Expected &e : expected) {
        EXPECT_TRUE(logged(e.level, "Plugins", e.message)) << e.message;
    }
    EXPECT_TRUE(logged("W", "Dynlib", "Failed to load library '" + path_of("junk.so") + "'"));
    // A missing init and an over-long name are refused without a message.
    std::string text = log();
    // The quote and space at the end match the form of a refusal such as "'x.so' is not a valid".
    // The "Loading plugin library" line ends right after the quote, so it does not count as a
    // match.
    EXPECT_EQ(text.find("noinit.so' "), std::string::npos);
    // Here the quote follows the bare name, as in "Plugin 'x'", so the logged path, which has
    // ".so" before its quote, does not match.
    EXPECT_EQ(text.find(name48 + "'"), std::string::npos);
    EXPECT_EQ(refuser->inits, 1);
    // A plug-in whose init failed is unloaded without a call of its shutdown.
    EXPECT_EQ(refuser->shutdowns, 0);
    EXPECT_FALSE(config_has("plugins.refuser.enable"));

    // Every skipped library is closed again; only the test still holds the refused one.
    for (const char *skipped : {"b/alpha.so", "abi6.so", "size688.so", "null.so", "noentry.so", "noinit.so"}) {
        EXPECT_FALSE(library_loaded(skipped)) << skipped;
    }
    EXPECT_FALSE(library_loaded(name48 + ".so"));
    // The counterpart to the checks above: it shows that library_loaded does answer true for a
    // library the host kept.
    EXPECT_TRUE(library_loaded("a.so"));
}

TEST_F(Host, PluginOfTheOtherHostIsListedButNeverCalled) {
    install("alpha", "alpha.so");
    install("server", "serveronly.so");
    test_plugin_control_t *server = control("serveronly.so");
    ASSERT_NE(boot(), nullptr);
    ASSERT_TRUE(app_up());
    EXPECT_TRUE(logged("D", "Plugins", "Plugin 'serveronly' v1.2 is for the other host; listed only"));
    EXPECT_EQ(plugins_count(), 2u);
    // The lookup by name leaves out a plug-in of the other host, although the count and the list
    // include it.
    EXPECT_EQ(plugins_find("serveronly"), nullptr);
    EXPECT_NE(plugins_find("alpha"), nullptr);
    EXPECT_FALSE(config_has("plugins.serveronly.enable"));
    // The helper returns a single value as text, so the script joins the list into one string:
    // name, type, version, enabled and applicable, with a semicolon between plug-ins.
    EXPECT_EQ(lua("local out = {} "
                  "for _, p in ipairs(Plugins.list()) do "
                  "  out[#out + 1] = p.name .. ',' .. p.type .. ',' .. p.version .. ',' .. tostring(p.enabled) "
                  "    .. ',' .. tostring(p.applicable) "
                  "end "
                  "result = table.concat(out, ';')"),
              "alpha,both,1.2,true,true;serveronly,server,1.2,false,false");
    EXPECT_EQ(lua("result = Plugins.enable('serveronly')"), "false");
    EXPECT_TRUE(logged("W", "Plugins", "Cannot enable plugin 'serveronly': it is built for the other host"));
    // Differs from a plug-in of this host that is merely stopped, for which disable answers true.
    EXPECT_EQ(lua("result = Plugins.disable('serveronly')"), "false");
    EXPECT_TRUE(logged("W", "Plugins", "Cannot disable plugin 'serveronly': it is built for the other host"));
    app_down();
    engine_down();
    // Read after both stages are down, so a late stop or shutdown would show too. The counters
    // only ever rise, so a sum of zero means that each one is zero.
    EXPECT_EQ(server->inits + server->starts + server->stops + server->shutdowns, 0);
}

TEST_F(Host, ServerHostRunsServerPluginsWithoutAClientContext) {
    // Replaces the client kind chosen in SetUp, and has to come before boot so that init already
    // sees a server host.
    engine.host_kind = ENGINE_HOST_SERVER;
    install("server", "serveronly.so");
    test_plugin_control_t *server = control("serveronly.so");
    ASSERT_NE(boot(), nullptr);
    ASSERT_TRUE(app_up());
    EXPECT_EQ(server->starts, 1);
    EXPECT_EQ(server->client_at_start, nullptr);
    EXPECT_EQ(server->context->host_kind, static_cast<uint32_t>(ENGINE_HOST_SERVER));
    EXPECT_TRUE(config_has("plugins.serveronly.enable"));
    EXPECT_EQ(lua("result = Plugins.list()[1].applicable"), "true");
}

// ---- the Plugins script module

TEST_F(Host, PluginsModuleListsStartsAndStopsPlugins) {
    install("alpha", "alpha.so");
    test_plugin_control_t *ctl = control("alpha.so");
    ASSERT_NE(boot(), nullptr);
    ASSERT_TRUE(app_up());
    EXPECT_EQ(lua_help("Plugins.enable"), "Plugins.enable(name): start a plugin and persist the choice");
    EXPECT_EQ(lua_help("Plugins.disable"), "Plugins.disable(name): stop a plugin and persist the choice");
    EXPECT_EQ(lua_help("Plugins.isEnabled"), "Plugins.isEnabled(name): whether a plugin is running");
    EXPECT_EQ(lua_help("Plugins.list"), "Plugins.list(): every plugin library found as { name, type = "
                                        "client|server|both, version, enabled, applicable } (applicable = built "
                                        "for this host)");

    EXPECT_EQ(lua("result = Plugins.isEnabled('alpha')"), "true");
    EXPECT_EQ(lua("result = Plugins.disable('alpha')"), "true");
    // The stop has already run when the Lua call returns; no flush is needed.
    EXPECT_EQ(ctl->stops, 1);
    EXPECT_FALSE(config_bool_get(ENABLE_KEY));
    EXPECT_EQ(lua("result = Plugins.isEnabled('alpha')"), "false");
    EXPECT_EQ(lua("result = Plugins.list()[1].enabled"), "false");
    // The change of the key comes back to the live switch, which finds nothing to do.
    events_flush();
    EXPECT_EQ(ctl->stops, 1);
    EXPECT_EQ(ctl->starts, 1);

    EXPECT_EQ(lua("result = Plugins.enable('alpha')"), "true");
    EXPECT_EQ(ctl->starts, 2);
    EXPECT_TRUE(config_bool_get(ENABLE_KEY));
    // Enabling a plug-in that already runs answers true without calling start again, so starts
    // stays 2 even after the flush.
    EXPECT_EQ(lua("result = Plugins.enable('alpha')"), "true");
    events_flush();
    EXPECT_EQ(ctl->starts, 2);

    EXPECT_EQ(lua("result = Plugins.enable('nope')"), "false");
    EXPECT_TRUE(logged("W", "Plugins", "Cannot enable unknown plugin 'nope'"));
    EXPECT_EQ(lua("result = Plugins.disable('nope')"), "false");
    EXPECT_TRUE(logged("W", "Plugins", "Cannot disable unknown plugin 'nope'"));
    EXPECT_EQ(lua("result = Plugins.isEnabled('nope')"), "false");
    // A call without a name must answer false, not raise an error. The helper clears the result
    // first, so after an error it would read "nil" and the check would fail.
    EXPECT_EQ(lua("result = Plugins.isEnabled()"), "false");
    EXPECT_EQ(lua("result = Plugins.enable()"), "false");
}

TEST_F(Host, PluginsModuleAfterTheHostStoppedAnswersEmpty) {
    install("alpha", "alpha.so");
    ASSERT_NE(boot(), nullptr);
    ASSERT_TRUE(app_up());
    console_session_destroy(session);
    session = nullptr;
    // Takes down only the host and leaves the console up. TearDown later repeats both calls, which
    // a stopped host has to accept.
    plugins_stop(&app);
    plugins_shutdown(&engine);
    // The functions stay registered with the console, which outlives the host here.
    EXPECT_EQ(lua("result = #Plugins.list()"), "0");
    // The plug-in was running before the host went down, so this shows that the answer follows the
    // host's present state.
    EXPECT_EQ(lua("result = Plugins.isEnabled('alpha')"), "false");
    EXPECT_EQ(lua("result = Plugins.enable('alpha')"), "false");
}

} // namespace
