// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/client_commands_fuzz; seeds in corpus/client_commands
// (written by this driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/client_commands_fuzz -max_len=4096 -max_total_time=600 tools/fuzz/corpus/client_commands
//
// Feeds arbitrary bytes to what a server answers the client's commands, through the events the network session
// dispatches for them:
// - as COMMAND_LIST, the slash commands the player may run on the server: the list replaces the remote commands,
//   and /help, /help <name> and completion read it;
// - as COMMAND_MANIFEST, the remote command manifest of an operator: `help` of a console session lists it;
// - as a reply of Server.* (the JSON text of a COMMAND_RESPONSE): the session's decoder turns it into a Lua
//   value, which a later call renders back into an expression;
// - as reply frames of a forwarded slash command and of a remote call that nobody waits for.
// Every line /help replies with must be a terminated text within its room; nothing may crash or leak.
#include "console/commands.h"
#include "console/commands_parse.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "fuzz_support.h"
#include "shell/client_commands.h"
#include "shell/client_slash.h"

#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

console_session_t *g_session = nullptr;
lua_State *g_state = nullptr;
int g_check_ref = LUA_NOREF;
uint32_t g_list_event = 0;
uint32_t g_manifest_event = 0;
uint32_t g_response_event = 0;
uint32_t g_run_reply_event = 0;

// Run with the reply text: decoded as a Server.* reply would be, rendered back through a call (which an inline
// session refuses after rendering its arguments), and the remote help listed from the held manifest.
const char *const _CHECK = R"(
local text = ...
local value = __server_json_decode(text)
pcall(Server.Worlds.list, value, text)
pcall(help)
)";

const char *const _SEEDS[] = {
    R"([{"name": "spawn", "description": "Back to the spawn", "params": []},
        {"name": "tp", "description": "Teleport", "params": [{"name": "who", "type": 4, "required": true},
        {"name": "where", "description": "a place", "default": "home", "choices": ["home", "spawn", 5]}]}])",
    R"([{"name": "Worlds.list", "help": "The worlds"}, {"name": "<b>x</b>", "help": "<c #f00>red</c>"}, 7, null])",
    R"({"__methods": ["save", "name", 3], "name": "world", "players": [1, 2.5, true, null, {"a": "b"}]})",
    R"([{"name": "a", "params": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]}])",
    R"("just a string")",
};

void _seeds_write(const char *folder) {
    for (size_t i = 0; i < sizeof(_SEEDS) / sizeof(_SEEDS[0]); ++i) {
        fuzz_seed_write(folder, "answer" + std::to_string(i) + ".json", _SEEDS[i]);
    }
}

void _reply(const command_context_t *, command_status_t, const char *text) {
    if (!text || strnlen(text, 1 << 16) == 1 << 16) {
        fprintf(stderr, "a help line is not a terminated text\n");
        abort();
    }
}

// The first name of a remote command, for /help <name> and completion.
struct _first_remote_t {
    std::string name;
};

void _first_remote(const command_view_t *view, void *user) {
    auto *first = static_cast<_first_remote_t *>(user);
    if (view->is_remote && first->name.empty() && view->name) {
        first->name = view->name;
    }
}

void _reply_frame(uint32_t event, uint32_t id, uint8_t done, const std::string &text) {
    std::vector<uint8_t> payload(text.size() + 7, 0);
    memcpy(payload.data(), &id, 4);
    payload[4] = done;
    payload[5] = 0;
    memcpy(payload.data() + 6, text.data(), text.size());
    events_dispatch(event, payload.data(), payload.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    std::string scratch = fuzz_scratch_folder("client-commands-fuzz");
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    if (!intern_init() || !logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !events_init() || !console_init() ||
        !client_commands_init(nullptr) || !client_slash_init(nullptr)) {
        abort();
    }
    g_list_event = events_type_register("net:command_list");
    g_manifest_event = events_type_register("net:command_manifest");
    g_response_event = events_type_register("net:command_response");
    g_run_reply_event = events_type_register("net:command_run_reply");
    g_session = console_session_create_inline("commands");
    if (!g_session) {
        abort();
    }
    // The console's own help would list every local function at each input; only the server's part is wanted.
    g_state = console_session_state_lock(g_session);
    lua_pushboolean(g_state, 0);
    lua_setglobal(g_state, "__server_help_orig");
    console_session_state_unlock(g_session);
    client_commands_session_attach(g_session);
    console_session_pump(g_session);
    g_state = console_session_state_lock(g_session);
    if (!g_state || luaL_loadstring(g_state, _CHECK) != 0) {
        abort();
    }
    g_check_ref = luaL_ref(g_state, LUA_REGISTRYINDEX);
    atexit([] {
        luaL_unref(g_state, LUA_REGISTRYINDEX, g_check_ref);
        console_session_state_unlock(g_session);
        console_session_destroy(g_session);
        client_slash_shutdown();
        client_commands_shutdown();
        console_shutdown();
        events_shutdown();
        logger_shutdown();
        intern_shutdown();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // a blob body is a text: it ends at its first NUL

    events_dispatch(g_list_event, text.c_str(), text.size() + 1);
    events_dispatch(g_manifest_event, text.c_str(), text.size() + 1);
    _reply_frame(g_response_event, 1, 0, text);
    _reply_frame(g_run_reply_event, 1, 1, text);
    events_flush();

    command_context_t context = {};
    context.reply = _reply;
    commands_execute("/help", &context);
    _first_remote_t first;
    commands_iterate_all(_first_remote, &first);
    if (!first.name.empty()) {
        commands_execute(("/help " + first.name).c_str(), &context);
        char out[256];
        const char *candidates[16];
        commands_complete(first.name.substr(0, 1).c_str(), out, sizeof out, candidates, 16);
        commands_complete((first.name + " h").c_str(), out, sizeof out, candidates, 16);
        commands_complete((first.name + " x y ").c_str(), out, sizeof out, candidates, 16);
    }

    lua_settop(g_state, 0);
    lua_rawgeti(g_state, LUA_REGISTRYINDEX, g_check_ref);
    lua_pushlstring(g_state, text.data(), text.size());
    lua_pcall(g_state, 1, 0, 0);
    lua_settop(g_state, 0);
    // The garbage of the calls is collected, so that each input ends holding what it started with.
    lua_gc(g_state, LUA_GCCOLLECT, 0);
    return 0;
}
