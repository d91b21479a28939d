/*
 * Turns frames from players into Lua runs and slash-command runs, and sends the answers back as
 * reliable frames. A Lua request goes from server_commands_net_request into a queue kept per
 * player; a fixed "__rcon_run()" line handed to that player's console session then makes the
 * session take the oldest entry, run it and answer with JSON or an error. Slash lines skip the
 * queue: server_commands_net_run checks them and passes them to commands_execute with callbacks
 * that know the caller. Records, queues and the running flag are shared under g_mutex. Init must
 * come first, since the frame handlers return at once until the flag is set.
 */
#include "server/server_commands.h"

#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "net/packet.h"
#include "server/server_network.h"

#include "rapidjson/writer.h"

#include <lua.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const _TAG = "ServerCommands";
const char *const _NOT_OP = "You are not an operator.";
const char *const _UNKNOWN = "Unknown command.";
// Deepest nesting of tables a result is converted to; deeper tables become null.
constexpr int _JSON_DEPTH = 16;
// Printed lines are cut to this many bytes.
constexpr size_t _PRINT_MAX = 511;
// Registry key of the "print" saved while a request runs.
const char *const _SAVED_PRINT = "holmgar.rcon.print";

// One queued text. The queue owns it until _sc_rcon_run unlinks it; from then on the runner frees
// both the text and the struct.
struct _request_t {
    uint32_t id;
    char *text;
    _request_t *next;
};

// One player's session and queue, found by UUID. head and tail are both null when the queue is
// empty, so they must be changed together and under g_mutex.
struct _record_t {
    uint8_t player_uuid[16];
    console_session_t *session;
    // Kept for comparison: _sc_rcon_run recognises its own record by this pointer, and no code
    // here runs Lua through it.
    lua_State *state;
    _request_t *head;
    _request_t *tail;
    uint32_t current;
    _record_t *next;
};

using _writer_t = rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t>;

// The mutex is static, so that the network worker and the event-bus thread can always take it, also while
// the module starts or stops; the state it guards says whether the module runs.
thread_mutex_t g_mutex = {PTHREAD_MUTEX_INITIALIZER};
bool g_initialized = false;
// Atomic because frames are sent and operators checked on several threads without g_mutex. Null
// means not started or already stopped: a frame is then dropped and nobody counts as an operator.
std::atomic<server_network_t *> g_network{nullptr};
std::atomic<server_commands_op_fn> g_is_op{nullptr};
_record_t *g_records = nullptr;
uint64_t g_listener = 0;

// Holds g_mutex for one scope, so that an early return or a break cannot leave it locked. Copying
// is deleted because a copy would unlock the mutex a second time.
struct _lock_t {
    _lock_t() { thread_mutex_lock(&g_mutex); }
    ~_lock_t() { thread_mutex_unlock(&g_mutex); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
};

// Gives a snapshot: the module may stop right after the return. Code that goes on to link a record
// therefore tests g_initialized again under the mutex.
bool _running() {
    _lock_t lock;
    return g_initialized;
}

bool _is_op(const uint8_t player_uuid[16], const char *name) {
    // Loaded once into a local, so that a shutdown storing null between the test and the call
    // cannot lead to a call through null.
    server_commands_op_fn check = g_is_op.load();
    return check && player_uuid && check(player_uuid, name);
}

const char *_name_or(const char *name) {
    return name && name[0] ? name : "?";
}

void _requests_free(_request_t *request) {
    while (request) {
        _request_t *next = request->next;
        mem_free(request->text);
        mem_free(request);
        request = next;
    }
}

// The record must already be out of g_records, and g_mutex must not be held, because the session's
// own thread takes that mutex in _sc_rcon_run.
void _record_destroy(_record_t *record) {
    if (record->session) {
        console_session_destroy(record->session);
    }
    _requests_free(record->head);
    mem_free(record);
}

// ---- frames

// COMMAND_RESPONSE (11) or COMMAND_RUN_REPLY (53): encoded into a buffer made for it; dropped when it
// cannot be made.
void _reply_send(uint16_t type, const uint8_t player_uuid[16], uint32_t request_id, uint8_t done, uint8_t error,
                 const char *text) {
    server_network_t *network = g_network.load();
    if (!network) {
        return;
    }
    if (!text) {
        text = "";
    }
    // Room for the text plus a margin for the fixed fields around it. If the writer still reports
    // failure, nothing is sent; on success only buffer.position bytes go out, not the whole
    // allocation.
    uint64_t size = strlen(text) + (type == PACKET_COMMAND_RESPONSE ? 16 : 32);
    uint8_t *memory = static_cast<uint8_t *>(mem_alloc_q(size));
    if (!memory) {
        return;
    }
    packet_command_response_t reply;
    memset(&reply, 0, sizeof(reply));
    reply.request_id = request_id;
    reply.done = done;
    reply.error = error;
    reply.text = text;
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, size);
    // Both frames share one struct, and a type other than PACKET_COMMAND_RESPONSE is encoded as a
    // run reply, so callers must pass one of the two types.
    bool ok = type == PACKET_COMMAND_RESPONSE ? packet_command_response_write(&buffer, &reply)
                                              : packet_command_run_reply_write(&buffer, &reply);
    if (ok) {
        server_network_send_reliable(network, player_uuid, type, memory, buffer.position);
    }
    mem_free_q(memory);
}

// COMMAND_MANIFEST (27) or COMMAND_LIST (54): one blob of text.
void _blob_send(uint16_t type, const uint8_t player_uuid[16], const char *text) {
    server_network_t *network = g_network.load();
    if (!network) {
        return;
    }
    if (!text) {
        text = "";
    }
    uint64_t size = strlen(text) + 8;
    uint8_t *memory = static_cast<uint8_t *>(mem_alloc_q(size));
    if (!memory) {
        return;
    }
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, size);
    bool ok = type == PACKET_COMMAND_MANIFEST ? packet_command_manifest_write(&buffer, text)
                                              : packet_command_list_write(&buffer, text);
    if (ok) {
        server_network_send_reliable(network, player_uuid, type, memory, buffer.position);
    }
    mem_free_q(memory);
}

// A remote request that fails ends with a single frame having both done and error set, unlike a
// refused slash command, whose error and end are two frames.
void _final_error(const uint8_t player_uuid[16], uint32_t request_id, const char *text) {
    _reply_send(PACKET_COMMAND_RESPONSE, player_uuid, request_id, 1, 1, text);
}

// The error frame and the done frame of a refused slash command.
void _run_refuse(const uint8_t player_uuid[16], uint32_t request_id, const char *text) {
    _reply_send(PACKET_COMMAND_RUN_REPLY, player_uuid, request_id, 0, 1, text);
    _reply_send(PACKET_COMMAND_RUN_REPLY, player_uuid, request_id, 1, 0, "");
}

// ---- manifest and slash list

void _manifest_entry(const console_function_view_t *view, void *user) {
    // Names starting with "__" are internal and stay out of the manifest; this is what hides
    // __rcon_run from the operators' clients.
    if (!view->full_name || strncmp(view->full_name, "__", 2) == 0) {
        return;
    }
    _writer_t *writer = static_cast<_writer_t *>(user);
    writer->StartObject();
    writer->Key("name");
    writer->String(view->full_name);
    writer->Key("help");
    writer->String(view->help ? view->help : "");
    writer->EndObject();
}

// Builds the JSON array in memory while console_iterate calls _manifest_entry. It does not check
// the player, so callers must have passed _is_op first.
void _manifest_send(const uint8_t player_uuid[16]) {
    json_string_buffer_t buffer(&json_allocator);
    _writer_t writer(buffer, &json_allocator);
    writer.StartArray();
    console_iterate(_manifest_entry, &writer);
    writer.EndArray();
    _blob_send(PACKET_COMMAND_MANIFEST, player_uuid, buffer.GetString());
}

// Commands that run code or stop the server are operator-only from the network whatever their metadata says.
bool _command_op_only(const char *name, const command_meta_t *meta) {
    // Tested before the metadata, so a registration that leaves op_only unset cannot open these
    // three. _list_entry and server_commands_net_run both ask this function, which keeps the list
    // a player sees in step with what he may run.
    if (strcmp(name, "exec") == 0 || strcmp(name, "run") == 0 || strcmp(name, "quit") == 0) {
        return true;
    }
    return meta && meta->op_only;
}

// op is worked out once before the iteration, so that the operator check is not repeated for each
// command.
struct _list_context_t {
    _writer_t *writer;
    bool op;
};

void _list_entry(const command_view_t *view, void *user) {
    _list_context_t *context = static_cast<_list_context_t *>(user);
    if (!view->name || (!context->op && _command_op_only(view->name, view->meta))) {
        return;
    }
    _writer_t &writer = *context->writer;
    const command_meta_t *meta = view->meta;
    writer.StartObject();
    writer.Key("name");
    writer.String(view->name);
    writer.Key("description");
    writer.String(meta && meta->description ? meta->description : "");
    // "params" is left out entirely for a command without parameters, while the description is
    // written as an empty string when missing. Readers of the list must accept an absent key here,
    // and likewise for "default" and "choices".
    if (meta && meta->param_count > 0 && meta->params) {
        writer.Key("params");
        writer.StartArray();
        for (size_t i = 0; i < meta->param_count; ++i) {
            const command_param_t &param = meta->params[i];
            writer.StartObject();
            writer.Key("name");
            writer.String(param.name ? param.name : "");
            writer.Key("description");
            writer.String(param.description ? param.description : "");
            writer.Key("type");
            writer.Uint(static_cast<unsigned>(param.type));
            writer.Key("required");
            writer.Bool(param.required != 0);
            if (param.default_value) {
                writer.Key("default");
                writer.String(param.default_value);
            }
            if (param.choices) {
                writer.Key("choices");
                writer.StartArray();
                // choices is an array of strings that ends with a null pointer; without that end
                // the loop would run past it.
                for (const char *const *choice = param.choices; *choice; ++choice) {
                    writer.String(*choice);
                }
                writer.EndArray();
            }
            writer.EndObject();
        }
        writer.EndArray();
    }
    writer.EndObject();
}

// ---- results as JSON

void _lua_to_json(lua_State *state, int index, int limit, _writer_t &writer) {
    // Makes a relative index absolute, because the pushes below would shift its meaning: with 5
    // values on the stack, -1 becomes 5 and still names the same value after a push.
    index = index < 0 ? lua_gettop(state) + index + 1 : index;
    switch (lua_type(state, index)) {
    case LUA_TBOOLEAN:
        writer.Bool(lua_toboolean(state, index) != 0);
        return;
    case LUA_TNUMBER: {
        double value = lua_tonumber(state, index);
        // JSON has no NaN or infinity, so both become null.
        if (!std::isfinite(value)) {
            // Whole numbers are written without a fraction: 3.0 gives 3, while 2.5 and 1e300 go
            // out as doubles. The range test comes before the cast, which would be undefined
            // outside int64. The upper bound is exclusive because 2^63 itself does not fit.
            writer.Null();
        } else if (value >= -9223372036854775808.0 && value < 9223372036854775808.0 &&
                   static_cast<double>(static_cast<int64_t>(value)) == value) {
            writer.Int64(static_cast<int64_t>(value));
        } else {
            writer.Double(value);
        }
        return;
    }
    case LUA_TSTRING: {
        size_t length = 0;
        const char *text = lua_tolstring(state, index, &length);
        writer.String(text, static_cast<rapidjson::SizeType>(length));
        return;
    }
    case LUA_TTABLE:
        break;
    default:
        writer.Null();
        return;
    }
    // The limit drops by one per level, so with 16 at the top the sixteenth nested table is still
    // converted and the seventeenth becomes null. This also ends the descent into a table that
    // contains itself. The stack check reserves room for the key, value and temporaries pushed
    // below.
    if (limit <= 0 || !lua_checkstack(state, 4)) {
        writer.Null();
        return;
    }
    size_t length = lua_objlen(state, index);
    // A table with a nonzero length is written as an array, and its string keys are lost: {1, 2, x
    // = 3} gives [1,2]. A function inside an array becomes null. An empty table has length 0 and
    // gives {}.
    if (length > 0) {
        writer.StartArray();
        for (size_t i = 1; i <= length; ++i) {
            lua_rawgeti(state, index, static_cast<int>(i));
            _lua_to_json(state, -1, limit - 1, writer);
            lua_pop(state, 1);
        }
        writer.EndArray();
        return;
    }
    std::vector<std::string> methods;
    writer.StartObject();
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        // Keys that are not strings are skipped. The type test also protects the traversal:
        // lua_tolstring would change a number key in place, and lua_next would then lose its
        // position.
        if (lua_type(state, -2) == LUA_TSTRING) {
            size_t key_length = 0;
            const char *key = lua_tolstring(state, -2, &key_length);
            // Function names are collected and no key is written yet, since a key without a value
            // would break the object. They follow as one "__methods" array, so {a = 1, f = print}
            // gives {"a":1,"__methods":["f"]}.
            if (lua_type(state, -1) == LUA_TFUNCTION) {
                methods.emplace_back(key, key_length);
            } else {
                writer.Key(key, static_cast<rapidjson::SizeType>(key_length));
                _lua_to_json(state, -1, limit - 1, writer);
            }
        }
        // Drops the value and keeps the key, which lua_next needs to find the next pair.
        lua_pop(state, 1);
    }
    if (!methods.empty()) {
        writer.Key("__methods");
        writer.StartArray();
        for (const std::string &name : methods) {
            writer.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
        }
        writer.EndArray();
    }
    writer.EndObject();
}

// ---- running a request (on the operator's session thread)

// print while a request runs: the values as text, joined by tabs, one COMMAND_RESPONSE frame (done 0).
// Upvalues: the player UUID (a 16-byte string) and the request id, so that a print never reaches a record
// that has been freed.
int _sc_lua_print(lua_State *state) {
    size_t uuid_length = 0;
    const char *uuid = lua_tolstring(state, lua_upvalueindex(1), &uuid_length);
    uint32_t request_id = static_cast<uint32_t>(lua_tonumber(state, lua_upvalueindex(2)));
    if (!uuid || uuid_length != 16) {
        return 0;
    }
    std::string line;
    int count = lua_gettop(state);
    // Stops adding values once the line has reached the limit, so a print with many arguments does
    // not build a long text in vain. The last value may still overshoot: two strings of 300 bytes
    // make 601 with the tab and are cut to 511 below.
    for (int i = 1; i <= count && line.size() < _PRINT_MAX; ++i) {
        if (i > 1) {
            line += '\t';
        }
        switch (lua_type(state, i)) {
        case LUA_TSTRING:
        case LUA_TNUMBER: {
            size_t length = 0;
            // Works on a copy because lua_tolstring turns a number into a string in place, which
            // would change the caller's argument.
            lua_pushvalue(state, i);
            const char *text = lua_tolstring(state, -1, &length);
            line.append(text, length);
            lua_pop(state, 1);
            break;
        }
        case LUA_TNIL:
            line += "nil";
            break;
        case LUA_TBOOLEAN:
            line += lua_toboolean(state, i) ? "true" : "false";
            break;
        default:
            line += lua_typename(state, lua_type(state, i));
            break;
        }
    }
    if (line.size() > _PRINT_MAX) {
        line.resize(_PRINT_MAX);
    }
    _reply_send(PACKET_COMMAND_RESPONSE, reinterpret_cast<const uint8_t *>(uuid), request_id, 0, 0, line.c_str());
    return 0;
}

// Compiles and runs the text; sends the final frame. The stack is left as found.
void _request_run(lua_State *state, const uint8_t player_uuid[16], uint32_t request_id, const char *text) {
    int top = lua_gettop(state);
    size_t length = strlen(text);
    // An expression such as "1 + 2" compiles with the prefix and answers 3. A statement such as "x
    // = 5" fails with it and is compiled again as written; it then returns no values and the
    // answer is null. The error reported is that of the second attempt, so it speaks of the
    // operator's own text.
    std::string expression = "return ";
    expression.append(text, length);
    int status = console_lua_load(state, expression.c_str(), expression.size(), "=rcon");
    if (status != 0) {
        lua_settop(state, top);
        status = console_lua_load(state, text, length, "=rcon");
    }
    if (status != 0) {
        // Only a real string is taken as the message: error(5) or an error table yields the fixed
        // text instead. The message points into a value on the Lua stack, so the frame must be
        // sent before lua_settop drops it.
        const char *message = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : nullptr;
        _final_error(player_uuid, request_id, message ? message : "compile error");
        lua_settop(state, top);
        return;
    }
    if (lua_pcall(state, 0, LUA_MULTRET, 0) != 0) {
        const char *message = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : nullptr;
        _final_error(player_uuid, request_id, message ? message : "runtime error");
        lua_settop(state, top);
        return;
    }
    // LUA_MULTRET keeps every returned value above top. One value is written bare, while several
    // become an array: "1, 2" gives [1,2].
    int results = lua_gettop(state) - top;
    json_string_buffer_t buffer(&json_allocator);
    _writer_t writer(buffer, &json_allocator);
    if (results == 0) {
        writer.Null();
    } else if (results == 1) {
        _lua_to_json(state, top + 1, _JSON_DEPTH, writer);
    } else {
        writer.StartArray();
        for (int i = 1; i <= results; ++i) {
            _lua_to_json(state, top + i, _JSON_DEPTH, writer);
        }
        writer.EndArray();
    }
    // A document that was not closed properly is replaced by null, so the client does not receive
    // half a JSON text.
    bool complete = writer.IsComplete();
    _reply_send(PACKET_COMMAND_RESPONSE, player_uuid, request_id, 1, 0, complete ? buffer.GetString() : "null");
    lua_settop(state, top);
}

// __rcon_run(): takes the oldest request of the operator whose session runs it and runs it.
int _sc_rcon_run(lua_State *state) {
    uint8_t player_uuid[16];
    _request_t *request = nullptr;
    {
        // The request is unlinked and the UUID copied under the mutex, but the code runs after its
        // release. Holding it through the run would block the other operators and the network
        // worker for as long as the script takes.
        _lock_t lock;
        for (_record_t *record = g_records; record; record = record->next) {
            if (record->state == state) {
                request = record->head;
                if (request) {
                    record->head = request->next;
                    if (!record->head) {
                        record->tail = nullptr;
                    }
                    record->current = request->id;
                    memcpy(player_uuid, record->player_uuid, 16);
                }
                break;
            }
        }
    }
    // Nothing to do when the calling state belongs to no record or the queue is empty, for
    // instance when the function is called by hand in another console.
    if (!request) {
        return 0;
    }
    // The session's own print is parked in the registry for the length of the run and put back
    // afterwards. _request_run catches the script's errors with lua_pcall, so a failing script
    // still gets to the restoring lines.
    lua_getglobal(state, "print");
    lua_setfield(state, LUA_REGISTRYINDEX, _SAVED_PRINT);
    lua_pushlstring(state, reinterpret_cast<const char *>(player_uuid), 16);
    lua_pushnumber(state, request->id);
    lua_pushcclosure(state, _sc_lua_print, 2);
    lua_setglobal(state, "print");

    _request_run(state, player_uuid, request->id, request->text);

    lua_getfield(state, LUA_REGISTRYINDEX, _SAVED_PRINT);
    lua_setglobal(state, "print");
    lua_pushnil(state);
    lua_setfield(state, LUA_REGISTRYINDEX, _SAVED_PRINT);
    mem_free(request->text);
    mem_free(request);
    return 0;
}

// ---- slash commands from the network

struct _run_caller_t {
    uint8_t player_uuid[16];
    uint32_t request_id;
};
// Breaks the build if the caller no longer fits the context's storage, since the memcpy in
// server_commands_net_run would then write past it.
static_assert(sizeof(_run_caller_t) <= sizeof(command_context_t::caller_data));

_run_caller_t _run_caller(const command_context_t *context) {
    _run_caller_t caller;
    memcpy(&caller, context->caller_data, sizeof(caller));
    return caller;
}

// Sends one line of output with done 0, so a command may call it several times before _sc_run_done
// closes the request.
void _sc_run_reply(const command_context_t *context, command_status_t status, const char *text) {
    _run_caller_t caller = _run_caller(context);
    _reply_send(PACKET_COMMAND_RUN_REPLY, caller.player_uuid, caller.request_id, 0,
                status == COMMAND_STATUS_ERROR ? 1 : 0, text ? text : "");
}

void _sc_run_done(const command_context_t *context) {
    _run_caller_t caller = _run_caller(context);
    _reply_send(PACKET_COMMAND_RUN_REPLY, caller.player_uuid, caller.request_id, 1, 0, "");
}

// ---- disconnects

void _on_disconnect(const event_t *event, void *user) {
    (void)user;
    // Data shorter than the struct is ignored, as the copy below would read beyond it.
    if (!event || !event->data || event->size < sizeof(net_client_info_t)) {
        return;
    }
    net_client_info_t info;
    memcpy(&info, event->data, sizeof(info));
    _record_t *found = nullptr;
    {
        _lock_t lock;
        // Walks the links rather than the records, so the head of the list needs no special case.
        // The record is unlinked under the mutex and destroyed after its release.
        for (_record_t **link = &g_records; *link; link = &(*link)->next) {
            if (memcmp((*link)->player_uuid, info.player_uuid, 16) == 0) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    if (found) {
        logger_log(LOG_DEBUG, _TAG, "Closing the command session of '%s'", _name_or(info.name));
        _record_destroy(found);
    }
}

} // namespace

bool server_commands_init(server_network_t *network, server_commands_op_fn is_op) {
    {
        _lock_t lock;
        if (g_initialized) {
            return true;
        }
    }
    // Registered before the flag is set, so that a queued "__rcon_run()" line finds its function.
    // If this fails, the module stays stopped.
    if (!console_command_register(nullptr, "__rcon_run", _sc_rcon_run, nullptr,
                                  "internal: runs a queued remote command")) {
        logger_log(LOG_ERROR, _TAG, "Failed to register the remote command runner");
        return false;
    }
    g_network.store(network);
    g_is_op.store(is_op);
    uint32_t type = events_type_register("net:client_disconnected");
    // A listener of 0 means none was obtained. The module still runs then, but sessions last until
    // shutdown because no disconnect reaches it.
    uint64_t listener = type != EVENTS_TYPE_INVALID ? events_listen(type, _on_disconnect, nullptr) : 0;
    _lock_t lock;
    g_listener = listener;
    g_initialized = true;
    return true;
}

void server_commands_shutdown(void) {
    uint64_t listener = 0;
    _record_t *records = nullptr;
    {
        _lock_t lock;
        if (!g_initialized) {
            return;
        }
        g_initialized = false;
        listener = g_listener;
        g_listener = 0;
        // Clearing the flag and taking the whole list in one locked step means that a request
        // handler on another thread cannot link a record that nobody would destroy.
        records = g_records;
        g_records = nullptr;
    }
    if (listener) {
        events_unlisten(listener);
    }
    console_command_unregister(nullptr, "__rcon_run");
    while (records) {
        _record_t *next = records->next;
        _record_destroy(records);
        records = next;
    }
    // Cleared last, after the sessions are gone, so that a request ending during their destruction
    // still has a network to answer through.
    g_network.store(nullptr);
    g_is_op.store(nullptr);
}

void server_commands_net_request(const uint8_t player_uuid[16], const char *name, uint32_t request_id, const char *text,
                                 void *user) {
    (void)user;
    if (!player_uuid || !_running()) {
        return;
    }
    if (!text) {
        text = "";
    }
    if (!_is_op(player_uuid, name)) {
        // An empty request from a player who is not an operator gets no answer, while a text gets
        // an error so that the client does not wait for a result.
        if (text[0]) {
            _final_error(player_uuid, request_id, _NOT_OP);
            logger_log(LOG_INFO, _TAG, "Non-op '%s' tried to run a remote command, denied", _name_or(name));
        }
        return;
    }
    if (!text[0]) {
        _manifest_send(player_uuid);
        return;
    }
    bool exists = false;
    {
        _lock_t lock;
        for (_record_t *record = g_records; record; record = record->next) {
            if (memcmp(record->player_uuid, player_uuid, 16) == 0) {
                exists = true;
                break;
            }
        }
    }
    if (!exists) {
        char session_name[32];
        snprintf(session_name, sizeof(session_name), "rcon:%s", name && name[0] ? name : "player");
        console_session_t *session = console_session_create(session_name);
        _record_t *record = session ? static_cast<_record_t *>(mem_calloc_q(1, sizeof(_record_t))) : nullptr;
        if (!record) {
            if (session) {
                console_session_destroy(session);
            }
            _final_error(player_uuid, request_id, "The server could not start a command session.");
            return;
        }
        record->session = session;
        record->state = console_session_state_lock(session);
        // The lock was needed only to read the pointer. The state must be stored before the record
        // is linked, because _sc_rcon_run searches by it.
        console_session_state_unlock(session);
        memcpy(record->player_uuid, player_uuid, 16);
        bool linked = false;
        {
            _lock_t lock;
            bool raced = false;
            for (_record_t *other = g_records; other; other = other->next) {
                if (memcmp(other->player_uuid, player_uuid, 16) == 0) {
                    raced = true;
                    break;
                }
            }
            // Both conditions may have changed while the session was being created without the
            // mutex: the module may have stopped, or another record for this player may have been
            // linked.
            if (g_initialized && !raced) {
                record->next = g_records;
                g_records = record;
                linked = true;
            }
        }
        // The unused session is thrown away. After a stop the request is dropped silently; after a
        // lost race it goes on and is queued on the record that won.
        if (!linked) {
            _record_destroy(record);
            if (!_running()) {
                return;
            }
        }
    }
    _request_t *request = static_cast<_request_t *>(mem_calloc_q(1, sizeof(_request_t)));
    size_t length = strlen(text);
    char *copy = request ? static_cast<char *>(mem_alloc_q(length + 1)) : nullptr;
    if (!copy) {
        mem_free_q(request);
        _final_error(player_uuid, request_id, "Out of memory.");
        return;
    }
    memcpy(copy, text, length + 1);
    request->id = request_id;
    request->text = copy;
    logger_log(LOG_INFO, _TAG, "Remote command from '%s'", _name_or(name));
    bool queued = false;
    {
        _lock_t lock;
        for (_record_t *record = g_records; record; record = record->next) {
            if (memcmp(record->player_uuid, player_uuid, 16) != 0) {
                continue;
            }
            if (record->tail) {
                record->tail->next = request;
            } else {
                record->head = request;
            }
            record->tail = request;
            queued = true;
            // The mutex is still held, so the session's thread cannot look for the request before
            // it is linked, nor take it before a failure is handled here.
            if (!console_session_execute_quiet(record->session, "__rcon_run()")) {
                // Unlink the request again: its line will never run.
                _request_t **link = &record->head;
                record->tail = nullptr;
                // Rebuilds tail on the way: with A, B and the new request queued, tail ends at B
                // and B's next becomes null. If the request was alone, head and tail both end
                // null.
                while (*link && *link != request) {
                    record->tail = *link;
                    link = &(*link)->next;
                }
                *link = nullptr;
                queued = false;
            }
            break;
        }
    }
    // Also reached when no record was found, because the player disconnected or the module stopped
    // after the session was looked up. The request belongs to no queue here, so it is freed on the
    // spot.
    if (!queued) {
        mem_free(request->text);
        mem_free(request);
        _final_error(player_uuid, request_id, "The command session is not accepting input.");
    }
}

void server_commands_net_run(const uint8_t player_uuid[16], const char *name, uint32_t request_id, const char *line,
                             void *user) {
    (void)user;
    if (!player_uuid || !line || !_running()) {
        return;
    }
    char word[32];
    size_t length = 0;
    // Takes the text up to the first space, at most 31 characters: "give stone 3" yields "give".
    // The copy is used for the lookup and the log, while the full line goes to commands_execute.
    while (line[length] && line[length] != ' ' && length < sizeof(word) - 1) {
        word[length] = line[length];
        ++length;
    }
    word[length] = '\0';
    const command_meta_t *meta = commands_get_meta(word);
    if (!meta) {
        _run_refuse(player_uuid, request_id, _UNKNOWN);
        return;
    }
    if (_command_op_only(word, meta) && !_is_op(player_uuid, name)) {
        logger_log(LOG_INFO, _TAG, "Non-op '%s' tried to run '/%s', denied", _name_or(name), word);
        _run_refuse(player_uuid, request_id, _NOT_OP);
        return;
    }
    // Only the command's name reaches the log: its arguments may hold a secret.
    logger_log(LOG_INFO, _TAG, "Command from '%s': '/%s'", _name_or(name), word);
    command_context_t context;
    memset(&context, 0, sizeof(context));
    context.reply = _sc_run_reply;
    context.done = _sc_run_done;
    _run_caller_t caller = {};
    memcpy(caller.player_uuid, player_uuid, 16);
    caller.request_id = request_id;
    // The caller travels by value inside the context, so the callbacks hold no pointer into this
    // stack frame.
    memcpy(context.caller_data, &caller, sizeof(caller));
    context.source = "net";
    string_copy(context.player, name ? name : "", sizeof(context.player));
    if (!commands_execute(line, &context)) {
        _run_refuse(player_uuid, request_id, _UNKNOWN);
    }
}

void server_commands_list_send(const uint8_t player_uuid[16], const char *name) {
    if (!player_uuid || !_running() || !g_network.load()) {
        return;
    }
    json_string_buffer_t buffer(&json_allocator);
    _writer_t writer(buffer, &json_allocator);
    _list_context_t context = {&writer, _is_op(player_uuid, name)};
    writer.StartArray();
    commands_iterate(_list_entry, &context);
    writer.EndArray();
    _blob_send(PACKET_COMMAND_LIST, player_uuid, buffer.GetString());
}

void server_commands_operators_refresh(void) {
    server_network_t *network = g_network.load();
    if (!network || !g_is_op.load() || !_running()) {
        return;
    }
    // The rows are an array of this function's own, freed at the end, so the frames are sent
    // without holding on to the network's client list.
    net_client_info_t *rows = nullptr;
    uint32_t count = server_network_players_get(network, &rows);
    for (uint32_t i = 0; i < count; ++i) {
        server_commands_list_send(rows[i].player_uuid, rows[i].name);
        if (_is_op(rows[i].player_uuid, rows[i].name)) {
            _manifest_send(rows[i].player_uuid);
        } else {
            _blob_send(PACKET_COMMAND_MANIFEST, rows[i].player_uuid, "");
        }
    }
    mem_free(rows);
}

uint32_t server_commands_session_count(void) {
    _lock_t lock;
    uint32_t count = 0;
    for (_record_t *record = g_records; record; record = record->next) {
        ++count;
    }
    return count;
}
