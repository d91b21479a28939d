/*
 * Lets Lua console sessions call commands on the connected server and wait for the answer as if
 * the call were local. The Lua bootstrap turns a use of `Server` into expression text, _server_rpc
 * sends that under a fresh id and polls, and _response_handle fills in the waiting request with
 * the same id. A manifest from the server decides whether the client counts as an operator and
 * feeds `help`. The mutex in g_cc guards the pending requests, the manifest and the session ids,
 * while the values read without it are atomics. client_commands_init has to come first, as remote
 * calls are refused until then.
 */
#include "shell/client_commands.h"

#include "console/console_session.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "net/packet.h"

#include <lua.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The 1 taken off is the room for the terminating NUL.
static_assert(CLIENT_COMMANDS_TEXT_MAX == sizeof(packet_command_request_t::text) - 1,
              "a call is refused at the length the server keeps of a command request");

namespace {

const char *const _TAG = "ClientCommands";
// Waiting calls poll at this interval, so it bounds how late they notice a reply, a stop or a lost
// connection.
constexpr uint32_t _WAIT_SLICE_MS = 5;
// Longest piece of an expression named in a time-out error.
constexpr size_t _EXPR_SHOWN = 96;

// One call that waits for its reply. _server_rpc creates and deletes it; the event handlers reach
// it through the pending list, under the mutex, and do not free it. Once it is unlinked, the
// waiting thread has it to itself.
struct _pending_t {
    uint32_t id = 0;
    bool done = false;
    bool disconnected = false;
    bool error = false;
    std::string text;
    // Tells an empty final reply from none at all, which text alone cannot show.
    bool has_text = false;
    // Pieces that came before the final reply, in order of arrival; the bootstrap prints them as
    // lines.
    std::vector<std::string> outputs;
};

struct _state_t {
    std::atomic<client_network_t *> network{nullptr};
    thread_mutex_t mutex = {PTHREAD_MUTEX_INITIALIZER};
    std::vector<_pending_t *> pending;
    // The last id handed out. Calls use the value plus 1, so the first one gets 1, and 0 stays
    // with the empty command sent on entering play.
    std::atomic<uint32_t> counter{0};
    std::string manifest;
    bool has_manifest = false;
    uint32_t sessions[CLIENT_COMMANDS_SESSIONS_MAX] = {};
    uint32_t session_count = 0;
    // Handles of the three event listeners; 0 marks one that is not installed.
    uint64_t listeners[3] = {};
    std::atomic<uint8_t> initialised{0};
    std::atomic<uint32_t> timeout_ms{CLIENT_COMMANDS_TIMEOUT_MS};
};

_state_t g_cc;

// Functions whose names end in _locked expect this lock to be held and do not take it themselves.
struct _lock_t {
    _lock_t() { thread_mutex_lock(&g_cc.mutex); }
    ~_lock_t() { thread_mutex_unlock(&g_cc.mutex); }
};

// Marks every pending request done and disconnected. Under the mutex.
void _release_all_locked() {
    for (_pending_t *request : g_cc.pending) {
        // The requests stay in the list, because their waiting threads still use them and unlink
        // them on their own.
        request->done = true;
        request->disconnected = true;
    }
}

void _response_handle(const event_t *event, void *) {
    net_command_reply_event_t header;
    const char *text = nullptr;
    if (!event || !net_command_reply_event_read(event->data, event->size, &header, &text)) {
        return;
    }
    _lock_t lock;
    // A reply whose id is not in the list is dropped. That covers calls that have timed out and
    // those of client_commands_execute_async, which registers no request.
    for (_pending_t *request : g_cc.pending) {
        if (request->id != header.request_id || request->done) {
            continue;
        }
        // A piece without the done mark is collected and leaves the caller waiting; the one with
        // it carries the result or the error text.
        if (header.done) {
            request->text = text;
            request->has_text = true;
            request->error = header.error != 0;
            request->done = true;
        } else {
            request->outputs.emplace_back(text);
        }
        return;
    }
}

void _manifest_handle(const event_t *event, void *) {
    // An event without data keeps this empty text, which counts as the manifest being withdrawn.
    const char *text = "";
    if (event && event->data && event->size > 0) {
        const char *bytes = static_cast<const char *>(event->data);
        // The payload is read as a C string below, so one that does not end in NUL is ignored and
        // the held manifest stays.
        if (bytes[event->size - 1] != '\0') {
            return;
        }
        text = bytes;
    }
    bool held_before;
    {
        _lock_t lock;
        // The earlier state is remembered so that an empty manifest is logged as a revoked role
        // just when there was one to lose.
        held_before = g_cc.has_manifest;
        g_cc.has_manifest = text[0] != '\0';
        g_cc.manifest = text;
    }
    if (text[0]) {
        logger_log(LOG_INFO, _TAG, "Received the remote command manifest (Server.* is available)");
    } else if (held_before) {
        logger_log(LOG_INFO, _TAG, "Operator role revoked (Server.* is no longer available)");
    }
}

void _connection_handle(const event_t *event, void *) {
    if (!event || !event->data || event->size < sizeof(net_connection_event_t)) {
        return;
    }
    uint8_t state = static_cast<const uint8_t *>(event->data)[0];
    if (state == CLIENT_NET_PLAYING) {
        client_network_command_send(g_cc.network.load(), 0, "");
        return;
    }
    // These two states are steps on the way to playing, so nothing is released for them.
    if (state == CLIENT_NET_AWAITING_SERVER || state == CLIENT_NET_SYNCING) {
        return;
    }
    // Any other state counts as the end of the connection: waiting calls are let go and the
    // manifest is forgotten, since it came from that server.
    _lock_t lock;
    _release_all_locked();
    g_cc.has_manifest = false;
    g_cc.manifest.clear();
}

// Takes the request out of the list without deleting it; a request that is not in the list changes
// nothing.
void _unlink_locked(_pending_t *request) {
    for (size_t i = 0; i < g_cc.pending.size(); ++i) {
        if (g_cc.pending[i] == request) {
            g_cc.pending.erase(g_cc.pending.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// Gives the same three values as a completed call, so the bootstrap can raise the text as an error
// without telling the cases apart.
int _rpc_fail(lua_State *L, const char *text) {
    lua_pushboolean(L, 0);
    lua_pushstring(L, text);
    lua_pushnil(L);
    return 3;
}

// __server_rpc(expression) -> ok, text, outputs
int _server_rpc(lua_State *L) {
    size_t length = 0;
    const char *expression = luaL_checklstring(L, 1, &length);
    client_network_t *network = g_cc.network.load();
    // The server takes commands only from a playing client (it drops the connection of one that sends earlier).
    if (!g_cc.initialised.load() || !network || client_network_state_get(network) != CLIENT_NET_PLAYING) {
        return _rpc_fail(L, "not connected to a server");
    }
    if (console_lua_session_inline(L)) {
        // An inline session runs on the main thread, which must never wait for the network.
        return _rpc_fail(L, "Server.* cannot wait for the server here (main thread); use Client.remoteAsync");
    }
    char refused[256];
    if (!client_commands_text_check("call", expression, length, refused, sizeof(refused))) {
        return _rpc_fail(L, refused);
    }
    auto *request = new (std::nothrow) _pending_t();
    if (!request) {
        return _rpc_fail(L, "out of memory");
    }
    request->id = g_cc.counter.fetch_add(1) + 1;
    {
        _lock_t lock;
        // The request is listed before the command is sent. In the other order a quick reply could
        // arrive while no request has its id, and the call would wait until its time-out.
        g_cc.pending.push_back(request);
    }
    if (!client_network_command_send(network, request->id, expression)) {
        {
            _lock_t lock;
            _unlink_locked(request);
        }
        delete request;
        return _rpc_fail(L, "the server is not accepting commands (not connected?)");
    }
    // May be null, in which case just a reply, a lost connection or the time-out ends the wait.
    console_session_t *session = console_session_current(L);
    // Read once, so a later client_commands_timeout_set affects neither this deadline nor the
    // number in its message.
    uint32_t timeout = g_cc.timeout_ms.load();
    uint64_t deadline = time_monotonic_ms_get() + timeout;
    bool timed_out = false;
    bool stopped = false;
    for (;;) {
        {
            _lock_t lock;
            // Checked before the deadline, so a reply that is already there wins even when the
            // time has run out.
            if (request->done) {
                _unlink_locked(request);
                break;
            }
            if (time_monotonic_ms_get() >= deadline || (session && console_session_stopping(session))) {
                // When the session is stopping and the time is up as well, the call is reported as
                // interrupted.
                timed_out = !(session && console_session_stopping(session));
                stopped = !timed_out;
                // Unlinking under the mutex ends the handlers' access. After it the request can be
                // read or deleted without the lock.
                _unlink_locked(request);
                break;
            }
        }
        thread_sleep_ms(_WAIT_SLICE_MS);
    }
    if (timed_out || stopped) {
        delete request;
        char message[256];
        std::string shown(expression, strnlen(expression, _EXPR_SHOWN));
        if (stopped) {
            snprintf(message, sizeof(message), "the call of %s%s was interrupted", shown.c_str(),
                     strlen(expression) > _EXPR_SHOWN ? "..." : "");
        } else {
            // The time is rounded up to whole seconds: 1500 ms gives 2499 / 1000 = 2 s, and 2000
            // ms gives 2999 / 1000 = 2 s.
            snprintf(message, sizeof(message), "no reply from the server within %u s to %s%s", (timeout + 999) / 1000,
                     shown.c_str(), strlen(expression) > _EXPR_SHOWN ? "..." : "");
        }
        return _rpc_fail(L, message);
    }
    lua_pushboolean(L, !request->disconnected && !request->error);
    if (request->has_text) {
        lua_pushlstring(L, request->text.data(), request->text.size());
    } else {
        // No final reply arrived, so the text has to say why; a lost connection is what releases a
        // request in that state.
        lua_pushstring(L, request->disconnected ? "disconnected from the server" : "");
    }
    if (request->outputs.empty()) {
        lua_pushnil(L);
    } else {
        lua_createtable(L, static_cast<int>(request->outputs.size()), 0);
        for (size_t i = 0; i < request->outputs.size(); ++i) {
            lua_pushlstring(L, request->outputs[i].data(), request->outputs[i].size());
            lua_rawseti(L, -2, static_cast<int>(i + 1));
        }
    }
    delete request;
    return 3;
}

// Pushes exactly one value on success. On false, half-built tables may be left on the stack, and
// _server_json_decode clears them by restoring the old top.
bool _json_push(lua_State *L, const json_value_t &value) {
    // Each nesting level needs at most three slots, for the table, a key and a value, and asks for
    // its own room because the function calls itself.
    if (!lua_checkstack(L, 4)) {
        return false;
    }
    if (value.IsNull()) {
        lua_pushnil(L);
    } else if (value.IsBool()) {
        lua_pushboolean(L, value.GetBool());
    } else if (value.IsNumber()) {
        // Numbers pass through a double, so integers beyond 2^53 can lose their last digits.
        lua_pushnumber(L, value.GetDouble());
    } else if (value.IsString()) {
        lua_pushlstring(L, value.GetString(), value.GetStringLength());
    } else if (value.IsArray()) {
        lua_createtable(L, static_cast<int>(value.Size()), 0);
        int index = 1;
        for (const json_value_t &item : value.GetArray()) {
            if (!_json_push(L, item)) {
                return false;
            }
            // The index also advances for a null, which keeps positions: [1,null,3] puts 3 at
            // index 3 and leaves index 2 nil.
            lua_rawseti(L, -2, index++);
        }
    } else if (value.IsObject()) {
        lua_createtable(L, 0, static_cast<int>(value.MemberCount()));
        for (const auto &member : value.GetObject()) {
            lua_pushlstring(L, member.name.GetString(), member.name.GetStringLength());
            if (!_json_push(L, member.value)) {
                return false;
            }
            // A member whose value is null stores nil, so its key is absent from the table.
            lua_rawset(L, -3);
        }
    } else {
        lua_pushnil(L);
    }
    return true;
}

// __server_json_decode(text) -> value, or nil when the text is not valid JSON
int _server_json_decode(lua_State *L) {
    size_t size = 0;
    const char *text = luaL_checklstring(L, 1, &size);
    // Checked before parsing, because _json_push calls itself once per nesting level of the
    // document.
    if (!json_depth_ok(text, size, nullptr)) {
        lua_pushnil(L);
        return 1;
    }
    json_document_t document = json_document_make();
    document.Parse(text, size);
    if (document.HasParseError()) {
        lua_pushnil(L);
        return 1;
    }
    int top = lua_gettop(L);
    if (!_json_push(L, document)) {
        lua_settop(L, top);
        lua_pushnil(L);
    }
    // The JSON text null gives nil as well, so a caller cannot tell it from invalid text.
    return 1;
}

// __server_manifest_json() -> the held manifest, or ""
int _server_manifest_json(lua_State *L) {
    std::string copy;
    {
        _lock_t lock;
        if (g_cc.has_manifest) {
            // Copied so that the mutex is free again before Lua is called.
            copy = g_cc.manifest;
        }
    }
    lua_pushlstring(L, copy.data(), copy.size());
    return 1;
}

// Builds `Server` and extends `help` in a session; queued after the three functions were installed.
const char *const _BOOTSTRAP = R"LUA(do
  if __server_help_orig == nil then __server_help_orig = help end
  local rpc, decode, manifest = __server_rpc, __server_json_decode, __server_manifest_json
  local inf = 1 / 0
  local function render_number(v)
    if v ~= v then return "(0/0)" end
    if v == inf then return "(1/0)" end
    if v == -inf then return "(-1/0)" end
    if v == 0 then return 1 / v < 0 and "(-0)" or "0" end
    return string.format("%.17g", v)
  end
  local function render_value(v)
    local t = type(v)
    if t == "nil" then return "nil" end
    if t == "number" then return render_number(v) end
    if t == "boolean" then return tostring(v) end
    if t == "string" then return string.format("%q", v) end
    if t == "table" then
      local mt = getmetatable(v)
      if type(mt) == "table" and rawget(mt, "__server_expr") ~= nil then
        return "(" .. rawget(mt, "__server_expr") .. ")"
      end
      local parts, n = {}, #v
      for i = 1, n do parts[#parts + 1] = render_value(v[i]) end
      for k, x in pairs(v) do
        if not (type(k) == "number" and k >= 1 and k <= n and k == math.floor(k)) then
          parts[#parts + 1] = "[" .. render_value(k) .. "]=" .. render_value(x)
        end
      end
      return "{" .. table.concat(parts, ",") .. "}"
    end
    error("cannot send a " .. t .. " to a server command", 0)
  end
  local function render(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[i] = render_value((select(i, ...))) end
    return table.concat(parts, ",")
  end
  local wrap
  local function send(expr)
    local ok, text, outputs = rpc(expr)
    if outputs then for _, line in ipairs(outputs) do print(line) end end
    if not ok then error(text, 0) end
    local value = decode(text)
    if type(value) == "table" then return wrap(value, expr) end
    return value
  end
  wrap = function(value, expr)
    local methods = rawget(value, "__methods")
    value.__methods = nil
    local names = {}
    if type(methods) == "table" then
      for _, name in ipairs(methods) do names[name] = true end
    end
    return setmetatable(value, {__server_expr = expr, __index = function(_, key)
      if names[key] then
        return function(_, ...) return send("(" .. expr .. "):" .. key .. "(" .. render(...) .. ")") end
      end
    end})
  end
  local function proxy(name)
    return setmetatable({}, {
      __server_expr = name,
      __index = function(_, key) return proxy(name == "" and tostring(key) or (name .. "." .. tostring(key))) end,
      __call = function(_, ...) return send(name .. "(" .. render(...) .. ")") end})
  end
  Server = proxy("")
  help = function(...)
    if __server_help_orig then __server_help_orig(...) end
    local list = decode(manifest())
    if type(list) == "table" and #list > 0 then
      print("Remote server commands (Server.*):")
      for _, c in ipairs(list) do
        if type(c) == "table" and type(c.name) == "string" then
          local h = type(c.help) == "string" and c.help or ""
          print("  Server." .. c.name .. (h ~= "" and ("  -- " .. h) or ""))
        end
      end
    end
  end
end)LUA";

} // namespace

bool client_commands_init(client_network_t *network) {
    // A repeated call succeeds without effect: the network given the first time stays in use until
    // client_commands_shutdown.
    if (g_cc.initialised.load()) {
        return true;
    }
    g_cc.network.store(network);
    g_cc.counter.store(0);
    const char *names[3] = {"net:command_response", "net:command_manifest", "net:connection"};
    // Matched to the names above by position, so both arrays have to keep the same order.
    event_listener_fn handlers[3] = {_response_handle, _manifest_handle, _connection_handle};
    for (int i = 0; i < 3; ++i) {
        uint32_t type = events_type_register(names[i]);
        g_cc.listeners[i] = type != EVENTS_TYPE_INVALID ? events_listen(type, handlers[i], nullptr) : 0;
    }
    // Set last, so a call from a script is refused until the network and the listeners are in
    // place.
    g_cc.initialised.store(1);
    return true;
}

void client_commands_shutdown(void) {
    // The exchange lets one caller do the work and makes new calls fail from here on.
    if (!g_cc.initialised.exchange(0)) {
        return;
    }
    for (uint64_t &listener : g_cc.listeners) {
        if (listener) {
            events_unlisten(listener);
            listener = 0;
        }
    }
    // The handlers may still run for events queued before the unlisten: let them finish before the state goes.
    events_flush();
    {
        _lock_t lock;
        _release_all_locked();
        g_cc.has_manifest = false;
        g_cc.manifest.clear();
        g_cc.session_count = 0;
    }
    // Waiters notice their released request within one slice and unlink it themselves; they keep the mutex
    // alive until then, so it is never destroyed here.
    g_cc.network.store(nullptr);
}

// Installs the three helper functions and then runs the bootstrap that uses them. Attaching the
// same session again is allowed: the bootstrap keeps the first `help` in __server_help_orig, so
// the remote list is not added twice.
void client_commands_session_attach(console_session_t *session) {
    if (!session) {
        return;
    }
    lua_State *L = console_session_state_lock(session);
    if (!L) {
        return;
    }
    lua_pushcfunction(L, _server_rpc);
    lua_setglobal(L, "__server_rpc");
    lua_pushcfunction(L, _server_json_decode);
    lua_setglobal(L, "__server_json_decode");
    lua_pushcfunction(L, _server_manifest_json);
    lua_setglobal(L, "__server_manifest_json");
    console_session_state_unlock(session);
    if (g_cc.initialised.load()) {
        _lock_t lock;
        uint32_t id = console_session_id_get(session);
        bool known = false;
        for (uint32_t i = 0; i < g_cc.session_count; ++i) {
            known = known || g_cc.sessions[i] == id;
        }
        // When the table is full the id is not recorded, but the session still gets its functions
        // and the bootstrap.
        if (!known && g_cc.session_count < CLIENT_COMMANDS_SESSIONS_MAX) {
            g_cc.sessions[g_cc.session_count++] = id;
        }
    }
    // In the bootstrap, Server.world.get("a", 1) collects the name "world.get" and sends
    // world.get("a",1). If the answer is a table that lists "move" in __methods, calling t:move(2)
    // on it sends (world.get("a",1)):move(2), so the first expression is sent again as part of the
    // second. Numbers are written with 17 significant digits, which brings a double back exactly.
    console_session_execute_quiet(session, _BOOTSTRAP);
}

void client_commands_session_detach(console_session_t *session) {
    if (!session || !g_cc.initialised.load()) {
        return;
    }
    uint32_t id = console_session_id_get(session);
    _lock_t lock;
    for (uint32_t i = 0; i < g_cc.session_count; ++i) {
        if (g_cc.sessions[i] == id) {
            // The last id fills the gap, so order is not kept: removing 7 from 7, 8, 9 leaves 9,
            // 8.
            g_cc.sessions[i] = g_cc.sessions[--g_cc.session_count];
            return;
        }
    }
}

bool client_commands_operator(void) {
    if (!g_cc.initialised.load()) {
        return false;
    }
    _lock_t lock;
    // True from the arrival of a manifest that is not empty until an empty one comes, the
    // connection ends or shutdown clears it.
    return g_cc.has_manifest;
}

// Accepts text of at most CLIENT_COMMANDS_TEXT_MAX bytes without a NUL; the length excludes the
// terminator, and an empty text passes. On refusal the reason is written if a buffer was given,
// cut to its capacity.
bool client_commands_text_check(const char *what, const char *text, size_t length, char *error, size_t capacity) {
    const char *nul = text ? static_cast<const char *>(memchr(text, '\0', length)) : nullptr;
    if (text && length <= CLIENT_COMMANDS_TEXT_MAX && !nul) {
        return true;
    }
    if (error && capacity > 0) {
        const char *name = what ? what : "text";
        // The excerpt ends at the first NUL or after _EXPR_SHOWN bytes, and the dots are added
        // when the text goes on beyond it.
        const std::string shown(text ? text : "", text ? strnlen(text, _EXPR_SHOWN) : 0);
        const char *more = text && length > shown.size() ? "..." : "";
        if (!text) {
            snprintf(error, capacity, "the %s has no text: nothing was sent", name);
        } else if (nul) {
            snprintf(error, capacity,
                     "the %s holds a NUL byte at byte %zu, which would cut it short: nothing was sent: %s%s", name,
                     static_cast<size_t>(nul - text) + 1, shown.c_str(), more);
        } else {
            snprintf(error, capacity,
                     "the %s is %zu bytes long, over the %u bytes a server command can carry: nothing was sent: %s%s",
                     name, length, CLIENT_COMMANDS_TEXT_MAX, shown.c_str(), more);
        }
    }
    return false;
}

// Sends without waiting, so there is no time-out and a reply finds no request to fill. True means
// that the network layer took the command, not that the server ran it.
bool client_commands_execute_async(const char *code) {
    client_network_t *network = g_cc.network.load();
    if (!g_cc.initialised.load() || !network || !code || !code[0] ||
        client_network_state_get(network) != CLIENT_NET_PLAYING) {
        return false;
    }
    if (!client_commands_text_check("code", code, strlen(code), nullptr, 0)) {
        logger_log(LOG_WARN, _TAG, "A remote command of %zu bytes was not sent: a command carries at most %u",
                   strlen(code), CLIENT_COMMANDS_TEXT_MAX);
        return false;
    }
    return client_network_command_send(network, g_cc.counter.fetch_add(1) + 1, code);
}

void client_commands_timeout_set(uint32_t ms) {
    // Passing 0 brings back the default instead of making calls expire at once.
    g_cc.timeout_ms.store(ms ? ms : CLIENT_COMMANDS_TIMEOUT_MS);
}

uint32_t client_commands_pending_count(void) {
    if (!g_cc.initialised.load()) {
        return 0;
    }
    _lock_t lock;
    // Counts calls waiting in _server_rpc; commands sent by client_commands_execute_async are not
    // among them.
    return static_cast<uint32_t>(g_cc.pending.size());
}
