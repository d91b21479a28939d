// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/server_lists_fuzz.
//
// Feeds arbitrary bytes to the access lists stored in server.json ("server.whitelist", "server.banlist",
// "server.ops"): the input, split at its first NUL, is the JSON value stored under all three keys and the
// text a script hands the list functions. The join policy's checks read the lists, and the scripts' list
// functions (Security.Whitelist, .Banlist, .Ops) list them, look the text up, add it and remove it again.
// Nothing may crash or leak; an entry just added must be found, one just removed must not. The configuration
// has no file (writing server.json at every change is the configuration's own business, fuzzed by config_fuzz).
#include "console/console.h"
#include "console/console_session.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "fuzz_support.h"
#include "server/join_policy.h"
#include "server/players.h"
#include "server/server_bindings.h"

#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <string>

namespace {

const char *const _KEYS[] = {"server.whitelist", "server.banlist", "server.ops"};
const uint8_t _CLIENT[16] = {2, 2, 2, 2, 2, 2, 0x42, 2, 0x82, 2, 2, 2, 2, 2, 2, 2};

engine_t g_engine;
console_session_t *g_session = nullptr;
lua_State *g_state = nullptr;
int g_check_ref = LUA_NOREF;
uint8_t g_player[16];

// Run with the text: each list is listed, asked, added to and removed from.
const char *const _CHECK = R"(
local text = ...
for _, list in ipairs({Security.Whitelist, Security.Banlist, Security.Ops}) do
    list.list()
    list.has(text)
    if list.add(text) and not list.has(text) then error("an added entry is not in the list") end
    if list.remove(text) and list.has(text) then error("a removed entry is still in the list") end
end
)";

void _fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

void _seeds_write(const char *folder) {
    auto seed = [&](const char *name, const std::string &list, const std::string &text) {
        fuzz_seed_write(folder, name, list + std::string(1, '\0') + text);
    };
    seed("uuids", R"(["11111111-1111-4111-8111-111111111111", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"])",
         "11111111-1111-4111-8111-111111111111");
    seed("names_and_others", R"(["Ann", 5, null, ["x"], {"a": "b"}, ""])", "Ann");
    seed("not_an_array", R"({"server": []})", "Bob");
    seed("empty", "[]", "");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    if (const char *folder = fuzz_seed_folder()) {
        _seeds_write(folder);
        exit(0);
    }
    fuzz_leak_check_per_input_off(argc, argv);
    std::string scratch = fuzz_scratch_folder("lists-fuzz");
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    g_engine.events = events_init();
    g_engine.cmdline = cmdline_init();
    g_engine.host_kind = ENGINE_HOST_SERVER;
    if (!logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !g_engine.events || !g_engine.cmdline ||
        !config_init(&g_engine, nullptr)) {
        abort();
    }
    config_meta_t meta = {};
    for (const char *key : _KEYS) {
        if (!config_json_register(key, "[]", nullptr, meta)) {
            abort();
        }
    }
    // A player the list functions can find by name. RapidJSON packs flags into the upper bits of its pointers,
    // which hides his record's document from the leak checker; it lives for the whole run, so its allocations
    // are not watched.
    __lsan_disable();
    bool joined = players_init((scratch + "/world").c_str()) && players_resolve(_CLIENT, "Ann", g_player);
    __lsan_enable();
    if (!joined) {
        abort();
    }
    if (!console_init() || !server_bindings_register(nullptr)) {
        abort();
    }
    g_session = console_session_create_inline("lists");
    g_state = g_session ? console_session_state_lock(g_session) : nullptr;
    if (!g_state) {
        abort();
    }
    console_functions_install(g_session);
    if (luaL_loadstring(g_state, _CHECK) != 0) {
        abort();
    }
    g_check_ref = luaL_ref(g_state, LUA_REGISTRYINDEX);
    atexit([] {
        luaL_unref(g_state, LUA_REGISTRYINDEX, g_check_ref);
        console_session_state_unlock(g_session);
        console_session_destroy(g_session);
        server_bindings_shutdown();
        console_shutdown();
        players_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        logger_shutdown();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t cut = input.find('\0');
    std::string list = input.substr(0, cut);
    std::string text = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    for (const char *key : _KEYS) {
        config_json_set(key, list.c_str());
    }
    join_policy_access_lists_check();
    join_policy_is_op(g_player, "Ann");

    lua_settop(g_state, 0);
    lua_rawgeti(g_state, LUA_REGISTRYINDEX, g_check_ref);
    lua_pushlstring(g_state, text.data(), text.size());
    if (lua_pcall(g_state, 1, 0, 0) != 0) {
        const char *message = lua_tostring(g_state, -1);
        // Arguments the functions refuse raise their own errors; only the checks above are faults.
        if (message && (strstr(message, "an added entry") || strstr(message, "a removed entry"))) {
            _fail(message);
        }
    }
    // The garbage of the calls is collected a step at a time, as a running server's state is: a full collection
    // of the whole state after each input cost more than the input. What is left over looks like a leak to the
    // check after each input, which is therefore made only at exit (see LLVMFuzzerInitialize).
    lua_settop(g_state, 0);
    lua_gc(g_state, LUA_GCSTEP, 0);
    return 0;
}
