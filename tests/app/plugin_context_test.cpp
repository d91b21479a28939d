// The services behind a plug-in's context: name prefixes, lifecycle guards, forwarding to the app's
// interfaces, and the undo ledger.
#include "tests/app/plugin_host_fixture.h"

#include "console/assets.h"
#include "console/locale.h"
#include "content/registries.h"

#include <cstring>
#include <functional>

namespace {

// ---- stand-ins for the app's asset store, locale and registries

struct FakeApp {
    // One entry for each folder call, in call order, so a test can compare the whole sequence at
    // once.
    std::vector<std::string> calls;
};
FakeApp g_fake;

// Reports success, so that the slot under test goes on to record the folder for undoing.
bool _folder_load(const char *path) {
    g_fake.calls.push_back(std::string("load ") + path);
    return true;
}
bool _folder_unload(const char *path) {
    g_fake.calls.push_back(std::string("unload ") + path);
    return true;
}
// Not zero, so that an answer from here can be told from the 0 given when the app is not
// reachable.
uint64_t _assets_version() {
    return 42;
}
// Ignores the key, so the answer differs from the key itself, which is what the slot returns when
// it refuses.
const char *_translated(const char *) {
    return "translated";
}
// Writes six bytes with the terminator; the tests pass buffers of 16.
void _code_get(char *out) {
    std::strcpy(out, "xx_yy");
}
// A recognisable address that is only compared, never read as a registry.
registry_t *_registry_get(const char *) {
    return reinterpret_cast<registry_t *>(&g_fake);
}

// ---- undo functions that record their calls

std::vector<std::string> g_undone;
// The context every recorded undo should receive; start_alpha sets it.
plugin_context_t *g_undo_context;

// Flattens a record to "key/key2/value", so key "c", key2 "x" and value 3 give "c/x/3". A key2
// pushed as null is expected to arrive as an empty string, hence "d//4". A wrong context shows up
// as a suffix that breaks the comparison.
void _undo_record(plugin_context_t *context, const char *key, const char *key2, uint64_t value) {
    g_undone.push_back(std::string(key) + "/" + key2 + "/" + std::to_string(value) +
                       (context == g_undo_context ? "" : " (another context)"));
}

// Puts fake asset, locale and registry interfaces into the app record, so that a test can see
// whether a slot reached the app or answered by itself.
class Context : public PluginHostTest {
protected:
    // The globals outlive a test and are emptied here. The interfaces are members of the fixture,
    // so the pointers stored in the app record stay valid for the whole test, and they are in
    // place before a test body starts the app.
    void SetUp() override {
        PluginHostTest::SetUp();
        g_fake = {};
        g_undone.clear();
        assets.folder_load = _folder_load;
        assets.folder_unload = _folder_unload;
        assets.version = _assets_version;
        locale.get = _translated;
        locale.code_get = _code_get;
        registries.get = _registry_get;
        app.assets = &assets;
        app.locale = &locale;
        app.registries = &registries;
    }

    // Loads and starts "alpha"; its context.
    plugin_context_t *start_alpha() {
        // The plug-in has to be installed before boot can load it, and its context is read only
        // once the app is up. EXPECT is used because ASSERT needs a function returning void; a
        // failure therefore still returns, and each test checks the pointer before using it.
        install("alpha", "alpha.so");
        ctl = control("alpha.so");
        EXPECT_NE(boot(), nullptr);
        EXPECT_TRUE(app_up());
        EXPECT_TRUE(plugins_is_enabled("alpha"));
        g_undo_context = ctl ? ctl->context : nullptr;
        return g_undo_context;
    }

    // Builds the complete warning line, tag included, that a guarded slot must write when it is
    // called while the plug-in is stopped.
    std::string lifecycle_warning(const char *slot) {
        return line("W", "Plugin.alpha",
                    std::string(slot) + " is not available at this lifecycle stage (start()..stop() only)");
    }

    test_plugin_control_t *ctl = nullptr;
    assets_iface_t assets{};
    locale_iface_t locale{};
    registries_t registries{};
};

TEST_F(Context, ConfigKeysArePrefixedWithThePluginAndGroupedUnderIt) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    // Registered from start as "speed": reachable only by its full name.
    EXPECT_FALSE(config_has("speed"));
    // Only registering and unregistering add the prefix. The getters and setters take the full
    // key, so a plug-in can name keys that are not its own.
    EXPECT_EQ(ctx->config_int_get(ctx, "alpha.speed"), 5);
    EXPECT_EQ(config_groups("alpha.speed"),
              std::make_pair(std::string("base:ui.settings.groups.plugins"), std::string("alpha:name")));
    ctx->config_int_set(ctx, "alpha.speed", 9);
    EXPECT_EQ(config_int_get("alpha.speed"), 9);

    config_meta_t meta{};
    // A group given by the plug-in is kept as it is, and the second value is then left null
    // instead of being filled in with the plug-in's name.
    meta.group = "base:ui.settings.groups.video";
    ASSERT_TRUE(ctx->config_bool_register(ctx, "tuned", true, "", &meta));
    EXPECT_EQ(config_groups("alpha.tuned"),
              std::make_pair(std::string("base:ui.settings.groups.video"), std::string("<null>")));
    // The meta record is required: without it the call fails and leaves no key behind.
    EXPECT_FALSE(ctx->config_float_register(ctx, "nometa", 1.0, "", nullptr));
    EXPECT_FALSE(config_has("alpha.nometa"));
    // With "alpha." in front this makes 76 characters. A key that is too long is cut to
    // CONFIG_KEY_MAX rather than refused, and the stop below has to remove it under the cut name.
    const std::string long_name(70, 'x');
    ASSERT_TRUE(ctx->config_string_register(ctx, long_name.c_str(), "v", "", &meta));
    EXPECT_TRUE(config_has(("alpha." + long_name).substr(0, CONFIG_KEY_MAX)));

    // An explicit unregister takes the key's record off the ledger.
    EXPECT_TRUE(ctx->config_unregister(ctx, "speed"));
    EXPECT_FALSE(config_has("alpha.speed"));
    ASSERT_TRUE(plugins_disable("alpha", &app));
    // The plug-in's own start leaves three records: the key "speed", the Lua function "ping" and
    // the command "alpha_ping". Here that is 3 - 1 for the unregistered key + 2 new keys = 4. The
    // counts in the other tests build on the same three.
    EXPECT_TRUE(logged("D", "Plugins", "Plugin 'alpha' left 4 registration(s); dropping them"));
    EXPECT_FALSE(config_has("alpha.tuned"));
    EXPECT_FALSE(config_has(("alpha." + long_name).substr(0, CONFIG_KEY_MAX)));
    // A stale record for "speed" would have made the stop unregister a key that is already gone,
    // which logs this message.
    EXPECT_EQ(log().find("Cannot unregister unknown config key"), std::string::npos);
}

TEST_F(Context, GuardedServicesRefuseOutsideStartAndStop) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(plugins_disable("alpha", &app));
    // Stopping clears the app pointer but leaves the context itself in place, so a plug-in that
    // kept the pointer can still call its slots and has to get an orderly refusal.
    ASSERT_EQ(ctx->app, nullptr);
    // Start and stop may have used the fake app; from here on the list shows only what the refused
    // calls let through.
    g_fake.calls.clear();

    auto native = [](lua_State *) { return 0; };
    auto slash = [](const command_context_t *, int, const char *const *, void *) { return true; };
    auto channel = [](plugin_context_t *, uint16_t, const net_peer_t *, const uint8_t *, uint64_t, void *) {};
    // The outputs start with values that no refusal would give, so a slot passes only if it really
    // writes its empty answer: 7 must become 0, "untouched" an empty string, and the 0xAB bytes an
    // empty name.
    uint64_t size = 7;
    char out[16] = "untouched";
    const char *tags[4] = {};
    net_peer_t peer{};
    net_peer_info_t info;
    std::memset(&info, 0xAB, sizeof info);
    // Left null on purpose: the stage warning is expected even so, which means the guard must
    // answer before the arguments are looked at.
    block_entity_ops_t *ops = nullptr;

    struct Case {
        // The name as the warning prints it, not always the slot's own:
        // console_command_register_in reports itself as console.command_register.
        const char *slot;
        std::function<bool()> refused; // the call, and whether it gave the refusal value
    };
    const Case cases[] = {
        {"console.command_register", [&] { return !ctx->console_command_register(ctx, "late", native, nullptr, ""); }},
        {"console.command_register",
         [&] { return !ctx->console_command_register_in(ctx, "Late", "late", native, nullptr, ""); }},
        {"commands.command_register",
         [&] { return !ctx->commands_command_register(ctx, "late", slash, nullptr, nullptr); }},
        {"assets.folder_register", [&] { return !ctx->assets_folder_register(ctx); }},
        {"assets.json_get", [&] { return ctx->assets_json_get(ctx, "base:x") == nullptr; }},
        {"assets.text_get", [&] { return ctx->assets_text_get(ctx, "base:x") == nullptr; }},
        {"assets.binary_get", [&] { return ctx->assets_binary_get(ctx, "base:x", 1, &size) == nullptr && size == 0; }},
        {"assets.iterate",
         [&] {
             // The slot returns nothing, so this case always passes here and relies on the warning
             // checked in the loop.
             ctx->assets_iterate(
                 ctx, [](const assets_entry_view_t *, void *) { return true; }, nullptr);
             return true;
         }},
        {"locale.get",
         [&] {
             // Refusal hands back the caller's own pointer, so text lookups still yield something
             // printable; comparing pointers instead of contents proves it.
             const char *key = "base:ui.title";
             return ctx->locale_get(ctx, key) == key;
         }},
        {"locale.code_get",
         [&] {
             ctx->locale_code_get(ctx, out);
             return out[0] == '\0';
         }},
        {"registries.get", [&] { return ctx->registries_get(ctx, "block") == nullptr; }},
        {"registries.add", [&] { return ctx->registries_add(ctx, "mine", 16, nullptr) == nullptr; }},
        {"registries.iterate",
         [&] {
             ctx->registries_iterate(
                 ctx, [](registry_t *, void *) {}, nullptr);
             return true;
         }},
        {"block_entities.type_register",
         [&] { return ctx->block_entities_type_register(ctx, "alpha:x", ops, 0) == 0; }},
        {"defs.block_get", [&] { return ctx->defs_block_get(ctx, "base:stone") == nullptr; }},
        {"defs.block_by_id", [&] { return ctx->defs_block_by_id(ctx, 1) == nullptr; }},
        {"defs.block_state_solid", [&] { return !ctx->defs_block_state_solid(ctx, nullptr, 0); }},
        {"defs.block_tags_get", [&] { return ctx->defs_block_tags_get(ctx, 1, tags, 4) == 0; }},
        {"defs.item_by_id", [&] { return ctx->defs_item_by_id(ctx, 1) == nullptr; }},
        {"defs.item_material", [&] { return ctx->defs_item_material(ctx, nullptr) == nullptr; }},
        {"defs.item_tags_get", [&] { return ctx->defs_item_tags_get(ctx, 1, tags, 4) == 0; }},
        {"defs.shape_by_id", [&] { return ctx->defs_shape_by_id(ctx, 1) == nullptr; }},
        {"defs.climate_by_id", [&] { return ctx->defs_climate_by_id(ctx, 0) == nullptr; }},
        {"defs.weather_by_id", [&] { return ctx->defs_weather_by_id(ctx, 0) == nullptr; }},
        {"defs.block_name",
         [&] {
             // An earlier case has already emptied the shared buffer, so it is refilled to show
             // that this slot clears it itself. The item case below does the same.
             std::strcpy(out, "untouched");
             ctx->defs_block_name(ctx, nullptr, 0, out, sizeof out);
             return out[0] == '\0';
         }},
        {"defs.item_name",
         [&] {
             std::strcpy(out, "untouched");
             ctx->defs_item_name(ctx, nullptr, "base:stick", out, sizeof out);
             return out[0] == '\0';
         }},
        {"net.channel_register", [&] { return ctx->net_channel_register(ctx, "chat", 1, channel, nullptr) == 0; }},
        {"net.send", [&] { return !ctx->net_send(ctx, 1, &peer, "x", 1); }},
        {"net.broadcast", [&] { return !ctx->net_broadcast(ctx, 1, "x", 1); }},
        {"net.peer_info", [&] { return !ctx->net_peer_info(ctx, &peer, &info) && info.name[0] == '\0'; }},
    };
    for (const Case &c : cases) {
        // Names the slot in a failure message, since all cases fail at the same two expectations.
        SCOPED_TRACE(c.slot);
        EXPECT_TRUE(c.refused());
        EXPECT_NE(log().find(lifecycle_warning(c.slot)), std::string::npos);
    }
    // Nothing was registered or asked of the app's interfaces.
    EXPECT_FALSE(commands_exists("late"));
    EXPECT_EQ(lua_help("alpha.late"), "<none>");
    EXPECT_EQ(lua_help("Late.late"), "<none>");
    EXPECT_TRUE(g_fake.calls.empty());

    // These two answer quietly.
    EXPECT_FALSE(ctx->assets_folder_unregister(ctx));
    // Zero and not 42: the fake asset store was not asked.
    EXPECT_EQ(ctx->assets_version(ctx), 0u);
    EXPECT_EQ(log().find("assets.folder_unregister is not available"), std::string::npos);
    EXPECT_EQ(log().find("assets.version is not available"), std::string::npos);
}

// The slots are reached through a valid table but given a null context, as a careless plug-in
// might do. No tag or name is available then, so each answers with its refusal value alone.
TEST_F(Context, NullContextGetsTheRefusalValues) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    config_meta_t meta{};
    char out[16] = "untouched";
    net_peer_info_t info;
    std::memset(&info, 0xAB, sizeof info);
    const char *key = "base:ui.title";

    ctx->log(nullptr, 1, "lost");
    EXPECT_FALSE(ctx->config_int_register(nullptr, "n", 1, "", &meta));
    // The key that would appear if an empty plug-in name were put in front of "n".
    EXPECT_FALSE(config_has(".n"));
    // The key exists with the value 5, so the 0 comes from the refusal and not from a missing key.
    EXPECT_EQ(ctx->config_int_get(nullptr, "alpha.speed"), 0);
    EXPECT_EQ(ctx->config_string_get(nullptr, "alpha.speed"), nullptr);
    EXPECT_FALSE(ctx->cmdline_has(nullptr, "plugins-dir"));
    EXPECT_EQ(ctx->cmdline_get(nullptr, "plugins-dir"), nullptr);
    EXPECT_EQ(ctx->events_type_register(nullptr, "alpha:x"), EVENTS_TYPE_INVALID);
    EXPECT_EQ(ctx->events_listen(
                  nullptr, 0, [](const event_t *, void *) {}, nullptr),
              0u);
    EXPECT_EQ(ctx->hooks_attach(
                  nullptr, "tick.test", [](plugin_context_t *, float, void *) {}, nullptr, 0),
              0u);
    EXPECT_FALSE(ctx->console_command_register(
        nullptr, "n", [](lua_State *) { return 0; }, nullptr, ""));
    EXPECT_FALSE(ctx->assets_folder_register(nullptr));
    EXPECT_EQ(ctx->locale_get(nullptr, key), key);
    ctx->locale_code_get(nullptr, out);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ctx->registries_get(nullptr, "block"), nullptr);
    // The peer is null as well, yet the record must still be cleared, so that a caller who ignores
    // the result reads an empty name.
    EXPECT_FALSE(ctx->net_peer_info(nullptr, nullptr, &info));
    EXPECT_EQ(info.name[0], '\0');
    EXPECT_EQ(log().find("lost"), std::string::npos);
    EXPECT_TRUE(g_fake.calls.empty());
    // The plain services need no context at all.
    EXPECT_EQ(ctx->string_length("four"), 4u);
    // Memory from the context's allocator goes back through its mem_free slot, not through the
    // library's own free.
    void *block = ctx->mem_calloc(2, 8);
    ASSERT_NE(block, nullptr);
    ctx->mem_free(block);
}

TEST_F(Context, LogSlotWritesUnderThePluginsTag) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    ctx->log(ctx, LOG_WARN, "value %d of %s", 7, "seven");
    EXPECT_TRUE(logged("W", "Plugin.alpha", "value 7 of seven"));
    // The message is cut to 1023 characters, and the newline in the expected text requires it to
    // end exactly there; without it, a longer run would match as well.
    const std::string huge(3000, 'h');
    ctx->log(ctx, LOG_INFO, "%s", huge.c_str());
    EXPECT_TRUE(logged("I", "Plugin.alpha", std::string(1023, 'h') + "\n"));
}

TEST_F(Context, LedgerUndoesNewestFirstAndPopTakesTheNewestMatch) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    // The records stand in push order as a, b, c, b, d. The two b records are identical, so only
    // the order of the undo calls can show which of them a pop has taken.
    ASSERT_TRUE(plugins_ledger_push(ctx, _undo_record, "a", nullptr, 1));
    ASSERT_TRUE(plugins_ledger_push(ctx, _undo_record, "b", nullptr, 2));
    ASSERT_TRUE(plugins_ledger_push(ctx, _undo_record, "c", "x", 3));
    ASSERT_TRUE(plugins_ledger_push(ctx, _undo_record, "b", nullptr, 2));
    ASSERT_TRUE(plugins_ledger_push(ctx, _undo_record, "d", nullptr, 4));
    // Pop compares key and key2 only where they are given, and takes the newest match.
    EXPECT_FALSE(plugins_ledger_pop(ctx, _undo_record, "c", "y", 3));
    EXPECT_FALSE(plugins_ledger_pop(ctx, _undo_record, "b", nullptr, 9));
    // With both keys null the value alone decides, so this removes "a" although nothing names it.
    EXPECT_TRUE(plugins_ledger_pop(ctx, _undo_record, nullptr, nullptr, 1));
    EXPECT_TRUE(plugins_ledger_pop(ctx, _undo_record, "b", nullptr, 2));
    // Pop only forgets a record and never runs its undo; the caller has already done that work by
    // hand.
    EXPECT_TRUE(g_undone.empty());

    // Neither an unlisted context nor a missing undo function records anything.
    plugin_context_t stranger{};
    // A context must be one the host itself listed. A well-formed record from elsewhere is
    // refused, so nothing is stored that no stop would ever undo.
    EXPECT_FALSE(plugins_ledger_push(&stranger, _undo_record, "s", nullptr, 0));
    EXPECT_FALSE(plugins_ledger_push(nullptr, _undo_record, "s", nullptr, 0));
    EXPECT_FALSE(plugins_ledger_push(ctx, nullptr, "s", nullptr, 0));
    EXPECT_FALSE(plugins_ledger_pop(&stranger, _undo_record, nullptr, nullptr, 0));

    ASSERT_TRUE(plugins_disable("alpha", &app));
    // The b left is the older one, so it comes after c.
    EXPECT_EQ(g_undone, (std::vector<std::string>{"d//4", "c/x/3", "b//2"}));
    // Three records from start, plus five pushed here, minus two popped.
    EXPECT_TRUE(logged("D", "Plugins", "Plugin 'alpha' left 6 registration(s); dropping them"));

    // Pushed while loaded but not running: kept through the next start and stop, undone at unload.
    g_undone.clear();
    ASSERT_TRUE(plugins_ledger_push(ctx, _undo_record, "loaded", nullptr, 5));
    // Stop undoes only what was recorded since this start, so "loaded", which lies below that
    // point in the ledger, survives the stop.
    ASSERT_TRUE(plugins_enable("alpha", &app));
    ASSERT_TRUE(plugins_ledger_push(ctx, _undo_record, "running", nullptr, 6));
    ASSERT_TRUE(plugins_disable("alpha", &app));
    EXPECT_EQ(g_undone, std::vector<std::string>{"running//6"});
    // The app goes down before the host shuts the plug-ins down; only the second step unloads the
    // plug-in and with it undoes the older record.
    app_down();
    plugins_shutdown(&engine);
    EXPECT_EQ(g_undone, (std::vector<std::string>{"running//6", "loaded//5"}));
}

TEST_F(Context, UndoMayCallBackIntoTheHost) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    // No record named "kept" exists, so the pop inside the undo reports "none". What matters is
    // that the call returns at all: with the mutex still held, the stop would hang here.
    ASSERT_TRUE(plugins_ledger_push(
        ctx,
        [](plugin_context_t *context, const char *, const char *, uint64_t) {
            // The ledger mutex is free while an undo runs.
            g_undone.push_back(plugins_ledger_pop(context, _undo_record, "kept", nullptr, 1) ? "popped" : "none");
        },
        nullptr, nullptr, 0));
    ASSERT_TRUE(plugins_disable("alpha", &app));
    EXPECT_EQ(g_undone, std::vector<std::string>{"none"});
}

TEST_F(Context, HooksAreAttachedWithTheContextAndDetachedNewestFirstAtStop) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    // The host has to register the point first, since attaching looks it up by name and gives 0
    // for an unknown one.
    int32_t point = hooks_point_register("tick.test");
    ASSERT_GE(point, 0);
    struct Calls {
        std::vector<std::string> seen;
        plugin_context_t *owner = nullptr;
    } calls;
    auto hook_a = [](plugin_context_t *owner, float, void *user) {
        static_cast<Calls *>(user)->seen.push_back("A");
        static_cast<Calls *>(user)->owner = owner;
    };
    auto hook_b = [](plugin_context_t *, float, void *user) { static_cast<Calls *>(user)->seen.push_back("B"); };
    // The hooks receive the address of a local variable, so they must be detached before this test
    // returns; the stop below sees to that.
    uint64_t a = ctx->hooks_attach(ctx, "tick.test", hook_a, &calls, 0);
    uint64_t b = ctx->hooks_attach(ctx, "tick.test", hook_b, &calls, 1);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    hooks_fire_tick(point, 0.05f);
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"A", "B"}));
    // The owner argument is the context that attached the hook, which is separate from the user
    // pointer.
    EXPECT_EQ(calls.owner, ctx);

    // An explicit detach of A removes only A's record.
    EXPECT_TRUE(ctx->hooks_detach(ctx, a));
    ASSERT_TRUE(plugins_disable("alpha", &app));
    // Three from start plus two hooks, less the detached one.
    EXPECT_TRUE(logged("D", "Plugins", "Plugin 'alpha' left 4 registration(s); dropping them"));
    // False because the stop has already detached it. The point itself stays registered and can be
    // fired with no hooks on it.
    EXPECT_FALSE(hooks_detach(b));
    calls.seen.clear();
    hooks_fire_tick(point, 0.05f);
    EXPECT_TRUE(calls.seen.empty());

    // Attaching is allowed only while running, so the plug-in is started again to reach the check
    // of the point's name instead of the stage guard.
    ASSERT_TRUE(plugins_enable("alpha", &app));
    EXPECT_EQ(ctx->hooks_attach(ctx, "nope", hook_a, nullptr, 0), 0u);
    EXPECT_TRUE(logged("W", "Plugin.alpha", "This host has no hook point 'nope'"));
    EXPECT_EQ(ctx->hooks_attach(ctx, nullptr, hook_a, nullptr, 0), 0u);
    EXPECT_TRUE(logged("W", "Plugin.alpha", "This host has no hook point '(null)'"));
}

TEST_F(Context, EventListenersAreRecordedAndRemovedAtStop) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    uint32_t type = ctx->events_type_register(ctx, "alpha:tick");
    // Registering a name again gives the id it already has, so host and plug-in agree on a type
    // through its name alone.
    ASSERT_EQ(type, events_type_register("alpha:tick"));
    // Static, so that the listener can use it without a capture; a lambda that captures would not
    // convert to a plain function pointer. The reset below covers repeated runs in one process.
    static std::atomic<int> deliveries;
    deliveries = 0;
    auto listener = [](const event_t *, void *) { deliveries++; };
    uint64_t kept = ctx->events_listen(ctx, type, listener, nullptr);
    uint64_t dropped = ctx->events_listen(ctx, type, listener, nullptr);
    ASSERT_NE(kept, 0u);
    EXPECT_TRUE(ctx->events_unlisten(ctx, dropped));
    EXPECT_TRUE(ctx->events_dispatch(ctx, type, "x", 2));
    // The count may be read only after the flush, which delivers what is still queued. One
    // delivery means that the removed listener stayed silent.
    events_flush();
    EXPECT_EQ(deliveries.load(), 1);
    ASSERT_TRUE(plugins_disable("alpha", &app));
    // Only the kept listener adds to the three records from start; the event type leaves none.
    EXPECT_TRUE(logged("D", "Plugins", "Plugin 'alpha' left 4 registration(s); dropping them"));
    EXPECT_FALSE(events_unlisten(kept));
    // Dispatching without a listener still succeeds, and the count stays at 1.
    EXPECT_TRUE(events_dispatch(type, nullptr, 0));
    events_flush();
    EXPECT_EQ(deliveries.load(), 1);
}

TEST_F(Context, LuaFunctionsInOtherNamespacesAndExplicitUnregistering) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    auto native = [](lua_State *) { return 0; };
    // A null namespace makes a global function, with no plug-in prefix at all. The dotted name
    // below makes nested tables.
    ASSERT_TRUE(ctx->console_command_register_in(ctx, nullptr, "alphaglobal", native, nullptr, "global"));
    ASSERT_TRUE(ctx->console_command_register_in(ctx, "Other.Ns", "f", native, nullptr, "nested"));
    EXPECT_EQ(lua_help("alphaglobal"), "global");
    EXPECT_EQ(lua_help("Other.Ns.f"), "nested");
    EXPECT_TRUE(ctx->console_command_unregister_in(ctx, "Other.Ns", "f"));
    EXPECT_EQ(lua_help("Other.Ns.f"), "<none>");
    // The short name is enough here because this slot works in the plug-in's own namespace,
    // whereas the command below is named in full.
    EXPECT_TRUE(ctx->console_command_unregister(ctx, "ping"));
    EXPECT_EQ(lua_help("alpha.ping"), "<none>");
    EXPECT_TRUE(ctx->commands_command_unregister(ctx, "alpha_ping"));
    EXPECT_FALSE(commands_exists("alpha_ping"));

    ASSERT_TRUE(plugins_disable("alpha", &app));
    // Left: the key from start and the global function.
    EXPECT_TRUE(logged("D", "Plugins", "Plugin 'alpha' left 2 registration(s); dropping them"));
    EXPECT_EQ(lua_help("alphaglobal"), "<none>");
}

TEST_F(Context, ChannelsAreNamedAfterThePluginAndRemovedAtStop) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    auto handler = [](plugin_context_t *, uint16_t, const net_peer_t *, const uint8_t *, uint64_t, void *) {};
    const std::string fits(57, 'c'); // "alpha:" + 57 = 63 characters
    // "alpha:" + 58 = 64 characters, one more than fits. Unlike a config key, a channel name is
    // refused rather than cut, since a cut name could match another channel.
    const std::string too_long(58, 'c');
    uint16_t id = ctx->net_channel_register(ctx, fits.c_str(), NET_CHANNEL_RELIABLE, handler, nullptr);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(net_channels_find(("alpha:" + fits).c_str()), id);
    EXPECT_EQ(ctx->net_channel_register(ctx, too_long.c_str(), NET_CHANNEL_RELIABLE, handler, nullptr), 0u);
    EXPECT_TRUE(logged("W", "Plugin.alpha", "Channel name '" + too_long + "' is too long"));
    EXPECT_EQ(ctx->net_channel_register(ctx, "", NET_CHANNEL_RELIABLE, handler, nullptr), 0u);
    EXPECT_EQ(ctx->net_channel_register(ctx, nullptr, NET_CHANNEL_RELIABLE, handler, nullptr), 0u);

    uint16_t other = ctx->net_channel_register(ctx, "other", NET_CHANNEL_DATAGRAM, handler, nullptr);
    ASSERT_NE(other, 0u);
    // Removing the channel by hand also drops its record, so the stop counts 3 + 1 = 4 and removes
    // only the long-named one.
    EXPECT_TRUE(ctx->net_channel_unregister(ctx, other));
    EXPECT_EQ(net_channels_find("alpha:other"), 0u);

    ASSERT_TRUE(plugins_disable("alpha", &app));
    EXPECT_TRUE(logged("D", "Plugins", "Plugin 'alpha' left 4 registration(s); dropping them"));
    EXPECT_EQ(net_channels_find(("alpha:" + fits).c_str()), 0u);
}

TEST_F(Context, AssetsLocaleAndRegistriesGoThroughTheAppRecord) {
    plugin_context_t *ctx = start_alpha();
    ASSERT_NE(ctx, nullptr);
    const std::string assets_folder = folder + "/alpha/assets";
    // Load, unload, load: the folder may be registered again after it was given back, and the
    // second registration is deliberately left for the stop to undo.
    ASSERT_TRUE(ctx->assets_folder_register(ctx));
    EXPECT_TRUE(ctx->assets_folder_unregister(ctx));
    ASSERT_TRUE(ctx->assets_folder_register(ctx));
    EXPECT_EQ(ctx->assets_version(ctx), 42u);
    EXPECT_STREQ(ctx->locale_get(ctx, "base:ui.title"), "translated");
    char code[16] = {};
    ctx->locale_code_get(ctx, code);
    EXPECT_STREQ(code, "xx_yy");
    EXPECT_EQ(ctx->registries_get(ctx, "block"), reinterpret_cast<registry_t *>(&g_fake));

    // The folder still registered is unloaded when the plug-in stops; the locale answers with the key again.
    ASSERT_TRUE(plugins_disable("alpha", &app));
    EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"load " + assets_folder, "unload " + assets_folder,
                                                      "load " + assets_folder, "unload " + assets_folder}));
    // The same pointer must come back, not just equal text.
    const char *key = "base:ui.title";
    EXPECT_EQ(ctx->locale_get(ctx, key), key);
    EXPECT_TRUE(
        logged("W", "Plugin.alpha", "locale.get is not available at this lifecycle stage (start()..stop() only)"));
}

TEST_F(Context, NameThatIsNoFolderNameGetsNoAssetFolder) {
    // A library named "...so" declares the name "..".
    install("by_file", "...so");
    // Taking the ending ".so" off "...so" leaves "..", while the folder it sits in is called
    // "by_file".
    test_plugin_control_t *dots = control("...so");
    ASSERT_NE(boot(), nullptr);
    ASSERT_TRUE(app_up());
    ASSERT_TRUE(plugins_enable("..", &app));
    plugin_context_t *ctx = dots->context;
    ASSERT_NE(ctx, nullptr);
    // Asset folders have the form folder + "/" + name + "/assets", so this name would lead to the
    // parent folder instead of one belonging to the plug-in.
    EXPECT_FALSE(ctx->assets_folder_register(ctx));
    // The tag is "Plugin." followed by the name "..", which gives the three dots.
    EXPECT_TRUE(logged("W", "Plugin...", "Plugin name '..' cannot name an asset folder"));
    EXPECT_TRUE(g_fake.calls.empty());
}

} // namespace
