// Entity VM: the Lua state of content scripts, the script types and the eleven block-entity callbacks that
// call their handlers.
#include "server/entity_vm.h"

#include "console/assets.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"
#include "server/entity_vm_internal.h"
#include "server/lua_json.h"
#include "world/chunk.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <lua.hpp>

namespace {

const char *const _TAG = ENTITY_VM_TAG;
// Compared with the part of an asset key after its first colon, so a key such as
// "base:scripts/entities/furnace" matches whatever stands before the colon.
constexpr const char *_SCRIPT_PREFIX = "scripts/entities/";
// A saved state: the u32 length and the text must fit an entity payload.
constexpr uint64_t _TEXT_MAX = CHUNK_ENTITY_PAYLOAD_MAX - 4;
// Bytes of a printed line without its terminator; the buffer in _lua_print is one byte larger.
constexpr size_t _PRINT_MAX = 1023;

// One script type. Its address is handed to the type registry as the type's user value, so the
// struct must stay where it is from its first registration until entity_vm_shutdown. Registering
// the id again changes the fields in place, and entities that already exist use the new handlers
// from their next call.
struct _script_type_t {
    const char *id;   // interned
    int handlers;     // registry reference of the handler table
    uint8_t disabled; // a handler failed: no handler runs until the type registers again
};

// The payload of an entity of a script type.
struct _inst_t {
    // An instance starts with a table (from _create) or with text alone (from _deserialize).
    // _materialize moves it from text to table at first use; it does not go back.
    int ref;         // registry reference of the state table; LUA_NOREF while the state exists only as text
    uint32_t length; // bytes of text
    char *text;      // the pending text while not materialised; afterwards the last text saved (may be null)
};

// Null while the VM is down. It is atomic because _vm_guard_t and _destroy read it before holding
// any mutex; entity_vm_shutdown clears it, after which new guards fail and destroyed instances
// queue nothing.
std::atomic<console_session_t *> g_session{nullptr};
lua_State *g_vm = nullptr; // the session's state; used only with the state mutex held
// Set by the asset listener and taken by entity_vm_scripts_run_if_dirty, so the scripts re-run in
// that function's caller and not inside the event.
std::atomic<uint8_t> g_dirty{0};
// Handle of the asset listener; 0 when there is none to remove.
uint64_t g_listener = 0;

// Script types (state mutex).
_script_type_t **g_types = nullptr;
// The array holds pointers, so growing it moves the pointers and leaves the types at the addresses
// the registry knows.
size_t g_type_count = 0;
size_t g_type_capacity = 0;

// The session guard's hook as the session installed it, put back before a call after the guard stopped one.
lua_Hook g_guard_hook = nullptr;
// Mask and count go with the hook: lua_sethook needs all three to bring back the guard's ordinary
// step.
int g_guard_mask = 0;
int g_guard_count = 0;

// Depth of this thread's hold on the state mutex.
thread_local int t_depth = 0;

// References of destroyed instances, released by the next holder of the state mutex.
thread_mutex_t g_unref_mutex = {PTHREAD_MUTEX_INITIALIZER};
// Filled by _destroy and emptied by _unref_drain, both under g_unref_mutex. Draining keeps the
// buffer, so its capacity is reused.
int *g_unref = nullptr;
size_t g_unref_count = 0;
size_t g_unref_capacity = 0;

// Shared by all script types, so many entities with unsaveable states do not flood the log while
// chunks are saved.
logger_throttle_t g_save_throttle;

// Replaces control bytes, newlines included, with '?' in place, so that script text cannot break a
// log entry into several. Bytes from 0x80 up are kept, which leaves UTF-8 text intact. The text
// must be terminated.
void _text_clean(char *text) {
    for (unsigned char *c = reinterpret_cast<unsigned char *>(text); *c; ++c) {
        if (*c < 0x20 || *c == 0x7f) {
            *c = '?';
        }
    }
}

// A copy of the message at the top of the stack fit for a log line.
void _message_copy(lua_State *state, char *out, size_t capacity) {
    // lua_isstring also accepts numbers, so error(42) is logged as "42"; a table or nil thrown as
    // an error gets the fixed text. The message stays on the stack for the caller to pop.
    const char *message = lua_isstring(state, -1) ? lua_tostring(state, -1) : "(error object is not a string)";
    string_copy(out, message ? message : "?", capacity);
    _text_clean(out);
}

// Releases the queued registry references. Call it only with the state mutex held, since
// luaL_unref writes to the registry. The lock order is the state mutex first, then g_unref_mutex;
// _destroy takes the second alone, so it never waits for a running script.
void _unref_drain() {
    thread_mutex_lock(&g_unref_mutex);
    for (size_t i = 0; i < g_unref_count; ++i) {
        luaL_unref(g_vm, LUA_REGISTRYINDEX, g_unref[i]);
    }
    g_unref_count = 0;
    thread_mutex_unlock(&g_unref_mutex);
}

// Holds the state mutex (re-entrantly on one thread) for its life; ok() is false while the VM is down.
class _vm_guard_t {
public:
    _vm_guard_t() {
        // This thread already holds the mutex, for instance when a handler's world operation
        // creates another script entity. Only the depth grows; session_ stays null, because the
        // outermost guard is the one that unlocks.
        if (t_depth > 0) {
            ++t_depth;
            ok_ = true;
            return;
        }
        console_session_t *session = g_session.load();
        if (!session || !console_session_state_lock(session)) {
            return;
        }
        // The session may have been taken down while this thread waited for its mutex. Without
        // this second look the guard would go on to use a state that is being closed.
        if (g_session.load() != session) {
            console_session_state_unlock(session);
            return;
        }
        session_ = session;
        t_depth = 1;
        ok_ = true;
        // Only the outermost guard drains, so a nested call does not touch the queue in the middle
        // of a handler.
        _unref_drain();
    }
    ~_vm_guard_t() {
        if (!ok_) {
            return;
        }
        // Guards are scoped objects, so nested ones end first and the depth reaches 0 in the guard
        // that took the lock, whose session_ is set.
        if (--t_depth == 0) {
            console_session_state_unlock(session_);
        }
    }
    bool ok() const { return ok_; }
    _vm_guard_t(const _vm_guard_t &) = delete;
    _vm_guard_t &operator=(const _vm_guard_t &) = delete;

private:
    console_session_t *session_ = nullptr;
    bool ok_ = false;
};

// Turns the registry's user value back into the pointer that _lua_register stored there. It is
// meaningful only for types registered by this module; a null type gives null.
_script_type_t *_script_type(const block_entity_type_t *type) {
    return type ? reinterpret_cast<_script_type_t *>(static_cast<uintptr_t>(type->user)) : nullptr;
}

// Stops the type's handlers until _lua_register clears the flag. The check logs the message once
// per failure period, even when nested calls of the same type fail one after another. The state
// tables are left alone, so the entities can still be saved.
void _disable(_script_type_t *type, const char *handler) {
    if (!type->disabled) {
        type->disabled = 1;
        logger_log(LOG_ERROR, _TAG,
                   "Entity type '%s' disabled after its %s handler failed; its entities rest until the scripts "
                   "register it again",
                   type->id, handler);
    }
}

// ---- the instruction budget

// Runs lua_pcall under an instruction budget of its own, with the state's memory budget armed. The session's
// guard does the counting, so the other stops it makes (a C stack nearly used up by calls nesting through C
// functions, the session being destroyed) keep working inside handlers; an allocation past the memory budget
// fails the call with "not enough memory". A call nested in another (a handler whose world operation creates
// an entity of another script type) has its own instruction budget; the outer one's count resumes after it.
int _pcall_budgeted(lua_State *state, int nargs, int nresults, uint64_t limit) {
    // The session may be missing only outside normal running; the call then goes ahead without an
    // instruction budget.
    console_session_t *session = g_session.load();
    if (!session) {
        return lua_pcall(state, nargs, nresults, 0);
    }
    // The outer call's figures are kept on the C stack, which makes nesting work: if a handler has
    // used 3000 instructions when it triggers another handler, the inner one counts from 0 to its
    // own limit, and the outer one resumes at 3000.
    uint64_t instructions = session->instructions;
    uint64_t budget = session->instruction_budget;
    uint8_t armed = session->memory_armed;
    // An earlier call that the guard stopped left its hook running on every instruction; a new call starts
    // with the ordinary step.
    if (session->guard_tight && g_guard_hook) {
        session->guard_tight = 0;
        lua_sethook(state, g_guard_hook, g_guard_mask, g_guard_count);
    }
    session->instructions = 0;
    session->instruction_budget = limit;
    session->memory_armed = 1;
    int status = lua_pcall(state, nargs, nresults, 0);
    // Restored after failures as well as successes, since lua_pcall returns here in both cases.
    // The memory flag goes back to its former value and not to 0, because an outer handler may
    // still be running under it.
    session->memory_armed = armed;
    session->instructions = instructions;
    session->instruction_budget = budget;
    return status;
}

// Pushes the named handler of the type; false (nothing pushed) when it has none or the type is disabled.
bool _handler_push(lua_State *state, _script_type_t *type, const char *name) {
    // The caller can't tell from false which of the two reasons applies; _cp_from_json checks
    // disabled itself because it has a default for a type without the handler.
    if (type->disabled || type->handlers == LUA_NOREF) {
        return false;
    }
    // The lookup is raw, so a metatable on the handler table cannot run script code here, outside
    // the budget of _pcall_budgeted. The table is then removed from beneath the value, leaving
    // just the function.
    lua_rawgeti(state, LUA_REGISTRYINDEX, type->handlers);
    lua_pushstring(state, name);
    lua_rawget(state, -2);
    lua_remove(state, -2);
    if (!lua_isfunction(state, -1)) {
        lua_pop(state, 1);
        return false;
    }
    return true;
}

// Calls the handler below its nargs arguments. A failure is logged ("%s.%s: %s"), disables the type and
// leaves nothing on the stack; success leaves nresults results.
bool _handler_call(lua_State *state, _script_type_t *type, const char *name, int nargs, int nresults) {
    if (_pcall_budgeted(state, nargs, nresults, ENTITY_VM_CALL_INSTRUCTIONS) == 0) {
        return true;
    }
    // The message is copied before the pop, because the Lua string may be collected once it has
    // left the stack.
    char message[512];
    _message_copy(state, message, sizeof(message));
    lua_pop(state, 1);
    logger_log(LOG_ERROR, _TAG, "%s.%s: %s", type->id, name, message);
    _disable(type, name);
    return false;
}

// Makes the instance's state a table in the registry (from its pending text, or empty).
void _materialize(lua_State *state, _inst_t *instance) {
    if (instance->ref != LUA_NOREF) {
        return;
    }
    bool pushed = false;
    // Text that does not parse, or whose root is not an object, gives an empty table instead of an
    // error. The text itself is kept and remains the last good state that _serialize falls back
    // on.
    if (instance->text) {
        json_document_t document = json_document_make();
        if (lua_json_parse(&document, instance->text, instance->length) && document.IsObject()) {
            pushed = lua_json_push(state, &document) && lua_istable(state, -1);
            if (!pushed) {
                lua_pop(state, 1);
            }
        }
    }
    if (!pushed) {
        lua_newtable(state);
    }
    instance->ref = luaL_ref(state, LUA_REGISTRYINDEX);
}

// Pushes the instance's own table, not a copy, so what a handler writes into it is the entity's
// new state.
void _state_push(lua_State *state, _inst_t *instance) {
    _materialize(state, instance);
    lua_rawgeti(state, LUA_REGISTRYINDEX, instance->ref);
}

// Logs a protected call that failed outside a handler (out of memory, mostly).
void _cpcall_failed(lua_State *state, const char *type_id, const char *what) {
    char message[512];
    _message_copy(state, message, sizeof(message));
    lua_pop(state, 1);
    logger_log(LOG_ERROR, _TAG, "%s.%s: %s", type_id ? type_id : "?", what, message);
}

// ---- the callbacks

void *_create(const block_entity_type_t *type, const json_value_t *configuration);
void _destroy(const block_entity_type_t *type, void *instance);
bool _serialize(const block_entity_type_t *type, void *instance, net_buffer_t *writer);
void *_deserialize(const block_entity_type_t *type, net_buffer_t *reader);
bool _to_json(const block_entity_type_t *type, void *instance, json_document_t *document, json_value_t *root);
bool _from_json(const block_entity_type_t *type, void *instance, const json_value_t *root, json_document_t *document);
void _spill(const block_entity_type_t *type, void *instance, block_entity_sink_fn sink, void *sink_user);
bool _tick(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx);
void _multiblock(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx, uint8_t formed);
bool _use(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
          const block_entity_use_request_t *request, uint32_t *consumed);
bool _action(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
             const block_entity_action_request_t *request, block_entity_action_result_t *result);

// Carries arguments into _cp_create and the result back out, since lua_cpcall passes one pointer
// and discards what the function returns. ref stays LUA_NOREF unless a table was made.
struct _create_call_t {
    _script_type_t *type;
    const json_value_t *configuration;
    int ref;
};

// Body run by lua_cpcall, like the other _cp_ functions. Lua errors raised between handler calls,
// such as running out of memory, end the protected call instead of reaching Lua's panic function.
// The call struct is the only value on the fresh stack, and whatever is left there is dropped on
// return.
int _cp_create(lua_State *state) {
    auto *call = static_cast<_create_call_t *>(lua_touserdata(state, 1));
    if (!_handler_push(state, call->type, "create")) {
        return 0;
    }
    if (call->configuration) {
        lua_json_push(state, call->configuration);
    } else {
        // The handler always gets one argument, nil when the entity has no configuration, so the
        // argument count below is fixed at 1.
        lua_pushnil(state);
    }
    if (!_handler_call(state, call->type, "create", 1, 1)) {
        return 0;
    }
    // Every later callback passes the state as a table, so any other result counts as a failed
    // handler and disables the type.
    if (!lua_istable(state, -1)) {
        logger_log(LOG_ERROR, _TAG, "%s.create must return a table", call->type->id);
        _disable(call->type, "create");
        return 0;
    }
    // luaL_ref pops the table and keeps it alive in the registry; from here the reference is owned
    // by the call struct.
    call->ref = luaL_ref(state, LUA_REGISTRYINDEX);
    return 0;
}

void *_create(const block_entity_type_t *type, const json_value_t *configuration) {
    _script_type_t *script = _script_type(type);
    _vm_guard_t guard;
    // disabled is read after the guard has the mutex, because _lua_register and _disable change it
    // under the same mutex.
    if (!script || !guard.ok() || script->disabled) {
        return nullptr;
    }
    _create_call_t call{script, configuration, LUA_NOREF};
    if (lua_cpcall(g_vm, _cp_create, &call) != 0) {
        _cpcall_failed(g_vm, script->id, "create");
    }
    if (call.ref == LUA_NOREF) {
        return nullptr;
    }
    auto *instance = static_cast<_inst_t *>(mem_calloc(1, sizeof(_inst_t)));
    if (!instance) {
        // Nothing owns the reference yet, and the mutex is held, so it can be released directly
        // instead of through the queue.
        luaL_unref(g_vm, LUA_REGISTRYINDEX, call.ref);
        return nullptr;
    }
    instance->ref = call.ref;
    return instance;
}

void _destroy(const block_entity_type_t *, void *payload) {
    auto *instance = static_cast<_inst_t *>(payload);
    if (!instance) {
        return;
    }
    // Chunk stores destroy chunks on any thread, some under their own table mutex: the reference is only
    // queued here and released by the next holder of the state.
    if (instance->ref != LUA_NOREF && g_session.load()) {
        thread_mutex_lock(&g_unref_mutex);
        if (g_unref_count == g_unref_capacity) {
            size_t capacity = g_unref_capacity ? g_unref_capacity * 2 : 64;
            int *grown = static_cast<int *>(mem_realloc(g_unref, capacity * sizeof(int)));
            if (grown) {
                g_unref = grown;
                g_unref_capacity = capacity;
            }
        }
        if (g_unref_count < g_unref_capacity) {
            // The table stays alive until a later guard drains the queue, so its memory is given
            // back with some delay.
            g_unref[g_unref_count++] = instance->ref;
        }
        thread_mutex_unlock(&g_unref_mutex);
    }
    mem_free(instance->text);
    mem_free(instance);
}

struct _encode_call_t {
    _inst_t *instance;
    char *text;
    size_t length;
};

// Encodes the table without calling a handler, so a state can be saved even when its type is
// disabled. lua_rawgeti is enough here because _serialize calls this only for instances that have
// a table.
int _cp_encode(lua_State *state) {
    auto *call = static_cast<_encode_call_t *>(lua_touserdata(state, 1));
    lua_rawgeti(state, LUA_REGISTRYINDEX, call->instance->ref);
    call->text = lua_json_encode_alloc(state, -1, &call->length);
    return 0;
}

// The layout _deserialize reads: the u32 byte length, then the text without a terminator.
void _text_write(net_buffer_t *writer, const char *text, uint32_t length) {
    net_buffer_write_u32(writer, length);
    net_buffer_write_bytes(writer, text, length);
}

bool _serialize(const block_entity_type_t *type, void *payload, net_buffer_t *writer) {
    auto *instance = static_cast<_inst_t *>(payload);
    // An instance that still exists only as text is written back as it was read: no Lua, no mutex,
    // and no change to the bytes.
    if (instance->ref != LUA_NOREF) {
        _vm_guard_t guard;
        _encode_call_t call{instance, nullptr, 0};
        // If encoding raises an error, the error object is popped and call.text is still null, so
        // the old text is used.
        if (guard.ok() && lua_cpcall(g_vm, _cp_encode, &call) != 0) {
            lua_pop(g_vm, 1);
        }
        // The new text replaces the old one only once it is known to fit. instance->text therefore
        // keeps the last state that could be saved, to be written again when a later one cannot.
        if (call.text && call.length <= _TEXT_MAX) {
            mem_free(instance->text);
            instance->text = call.text;
            instance->length = static_cast<uint32_t>(call.length);
        } else if (guard.ok()) {
            mem_free(call.text);
            logger_log_throttled(&g_save_throttle, 5000, LOG_ERROR, _TAG,
                                 "A '%s' state cannot be saved (NaN or infinite numbers, or more than %llu bytes of "
                                 "JSON); saving its last good state",
                                 type && type->id ? type->id : "?", static_cast<unsigned long long>(_TEXT_MAX));
        }
    }
    if (instance->text) {
        _text_write(writer, instance->text, instance->length);
    } else {
        // A state that has never been encoded successfully is saved as an empty object, so the
        // payload still reads back as valid JSON.
        _text_write(writer, "{}", 2);
    }
    return net_buffer_ok(writer);
}

// Only stores the text; parsing waits for _materialize. It therefore needs neither the Lua state
// nor its mutex, and entities load even while the VM is down or their type is disabled. Whether
// the text is valid JSON is not checked here.
void *_deserialize(const block_entity_type_t *, net_buffer_t *reader) {
    uint32_t length = net_buffer_read_u32(reader);
    // The length comes from the payload, so it is checked before any allocation: a length of 5000
    // with 100 bytes remaining is refused. The _TEXT_MAX limit is the same one _serialize keeps.
    if (!net_buffer_ok(reader) || length > net_buffer_remaining_get(reader) || length > _TEXT_MAX) {
        return nullptr;
    }
    auto *instance = static_cast<_inst_t *>(mem_calloc(1, sizeof(_inst_t)));
    char *text = static_cast<char *>(mem_alloc(length + 1));
    if (!instance || !text) {
        mem_free(instance);
        mem_free(text);
        return nullptr;
    }
    net_buffer_read_bytes(reader, text, length);
    text[length] = '\0';
    // mem_calloc leaves ref at 0, which is not LUA_NOREF; without this line the instance would
    // seem to have a table already.
    instance->ref = LUA_NOREF;
    instance->length = length;
    instance->text = text;
    return instance;
}

// Shared by _to_json, which fills document and root, and _from_json, which fills input and type;
// each leaves the other's pointers null.
struct _json_call_t {
    _inst_t *instance;
    _script_type_t *type;
    json_document_t *document;
    json_value_t *root;
    const json_value_t *input;
    bool result;
};

// Copies the state's string-keyed fields into the caller's object. Numeric keys are left out, as
// are values that lua_json_from cannot convert, so one odd field does not cost the whole view.
int _cp_to_json(lua_State *state) {
    auto *call = static_cast<_json_call_t *>(lua_touserdata(state, 1));
    _state_push(state, call->instance);
    int table = lua_gettop(state);
    json_document_t::AllocatorType &allocator = call->document->GetAllocator();
    lua_pushnil(state);
    while (lua_next(state, table) != 0) {
        // The type is checked before lua_tolstring because that function turns a number key into a
        // string in place, which would confuse the next lua_next.
        if (lua_type(state, -2) == LUA_TSTRING) {
            size_t length = 0;
            const char *key = lua_tolstring(state, -2, &length);
            json_value_t value;
            if (lua_json_from(state, -1, call->document, &value)) {
                // The name is copied with the document's allocator, since the Lua string may be
                // gone before the document is. A key with a zero byte is cut there: "a\0b" becomes
                // "a".
                json_value_t name(key, static_cast<rapidjson::SizeType>(strnlen(key, length)), allocator);
                call->root->AddMember(name, value, allocator);
            }
        }
        // Drops the value and keeps the key, which lua_next needs to find the next field.
        lua_pop(state, 1);
    }
    call->result = true;
    return 0;
}

bool _to_json(const block_entity_type_t *type, void *payload, json_document_t *document, json_value_t *root) {
    _vm_guard_t guard;
    if (!guard.ok() || !root->IsObject()) {
        return false;
    }
    // No handler is involved, so a disabled type can still be viewed.
    _json_call_t call{static_cast<_inst_t *>(payload), _script_type(type), document, root, nullptr, false};
    if (lua_cpcall(g_vm, _cp_to_json, &call) != 0) {
        _cpcall_failed(g_vm, type->id, "view");
        return false;
    }
    return call.result;
}

// A type with a "from" handler decides itself what to take from the input, and its result is the
// answer: anything but nil and false accepts. Without one, the input's members are written
// straight into the state.
int _cp_from_json(lua_State *state) {
    auto *call = static_cast<_json_call_t *>(lua_touserdata(state, 1));
    if (_handler_push(state, call->type, "from")) {
        _state_push(state, call->instance);
        lua_json_push(state, call->input);
        if (_handler_call(state, call->type, "from", 2, 1)) {
            call->result = lua_toboolean(state, -1) != 0;
        }
        return 0;
    }
    // _handler_push also fails for a disabled type. Its state must not be overwritten by the
    // default below, as the type may have a "from" handler that would have refused the input.
    if (call->type->disabled) {
        return 0;
    }
    _state_push(state, call->instance);
    // This merges instead of replacing: with state {a=1, b=2} and input {"b":3} the result is
    // {a=1, b=3}. The raw set avoids metamethods.
    for (auto member = call->input->MemberBegin(); member != call->input->MemberEnd(); ++member) {
        lua_pushlstring(state, member->name.GetString(),
                        strnlen(member->name.GetString(), member->name.GetStringLength()));
        lua_json_push(state, &member->value);
        lua_rawset(state, -3);
    }
    call->result = true;
    return 0;
}

bool _from_json(const block_entity_type_t *type, void *payload, const json_value_t *root, json_document_t *) {
    _script_type_t *script = _script_type(type);
    _vm_guard_t guard;
    if (!script || !guard.ok() || !root || !root->IsObject()) {
        return false;
    }
    _json_call_t call{static_cast<_inst_t *>(payload), script, nullptr, nullptr, root, false};
    if (lua_cpcall(g_vm, _cp_from_json, &call) != 0) {
        _cpcall_failed(g_vm, script->id, "from");
        return false;
    }
    return call.result;
}

struct _spill_call_t {
    _inst_t *instance;
    _script_type_t *type;
    block_entity_sink_fn sink;
    void *sink_user;
};

// Reads the raw fields item (a string) and count (a number) of the table on top of the stack; false when either
// is missing or of another type. The stack is left as it was; item points into the table's own string, valid
// while the table is.
bool _item_count_get(lua_State *state, const char **item, lua_Number *count) {
    // The name is pushed first, so the table is at -2 for the first read and at -3 for the second,
    // after the item value has been added.
    lua_pushstring(state, "item");
    lua_rawget(state, -2);
    lua_pushstring(state, "count");
    lua_rawget(state, -3);
    // The types are tested strictly, so a count given as the string "3" is refused, as is a number
    // in place of the item.
    bool ok = lua_type(state, -2) == LUA_TSTRING && lua_type(state, -1) == LUA_TNUMBER;
    if (ok) {
        *item = lua_tostring(state, -2);
        *count = lua_tonumber(state, -1);
    }
    lua_pop(state, 2);
    return ok;
}

// Passes the items listed by the "spill" handler to the sink. Without a handler, or when it fails
// or returns no table, nothing is spilled.
int _cp_spill(lua_State *state) {
    auto *call = static_cast<_spill_call_t *>(lua_touserdata(state, 1));
    if (!_handler_push(state, call->type, "spill")) {
        return 0;
    }
    _state_push(state, call->instance);
    if (!_handler_call(state, call->type, "spill", 1, 1) || !lua_istable(state, -1)) {
        return 0;
    }
    int list = lua_gettop(state);
    // The length is taken once. Entries that are not tables, lack a field or count less than 1 are
    // skipped, and the rest still reach the sink.
    size_t n = lua_objlen(state, list);
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(state, list, static_cast<int>(i));
        const char *item = nullptr;
        lua_Number count = 0;
        if (lua_istable(state, -1) && _item_count_get(state, &item, &count) && count >= 1) {
            // Fractions are cut off, so 2.9 spills 2. Large counts are clamped first, because
            // converting a double outside the range of uint32_t is undefined.
            uint32_t whole = count >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(count);
            call->sink(item, whole, call->sink_user);
        }
        // The entry is popped only after the sink has returned, since item points into a string
        // that the entry keeps alive.
        lua_pop(state, 1);
    }
    return 0;
}

void _spill(const block_entity_type_t *type, void *payload, block_entity_sink_fn sink, void *sink_user) {
    _script_type_t *script = _script_type(type);
    _vm_guard_t guard;
    if (!script || !sink || !guard.ok()) {
        return;
    }
    _spill_call_t call{static_cast<_inst_t *>(payload), script, sink, sink_user};
    if (lua_cpcall(g_vm, _cp_spill, &call) != 0) {
        _cpcall_failed(g_vm, script->id, "spill");
    }
}

// Arguments and results of the behaviour callbacks. Each callback fills what its body reads and
// leaves the rest null or 0; result stays false when the handler is missing or fails.
struct _behaviour_call_t {
    _inst_t *instance;
    _script_type_t *type;
    const block_entity_ctx_t *ctx;
    uint8_t formed;
    const block_entity_use_request_t *use;
    const block_entity_action_request_t *action;
    block_entity_action_result_t *give;
    uint32_t consumed;
    bool result;
};

// Pushes the type's handler with the instance's state and the context as its first two arguments; false
// (nothing pushed) when the type has no such handler.
bool _behaviour_begin(lua_State *state, const _behaviour_call_t *call, const char *name) {
    if (!_handler_push(state, call->type, name)) {
        return false;
    }
    // Pushed in the order the handlers receive them, state then context. Callers add further
    // arguments on top and count these two in nargs.
    _state_push(state, call->instance);
    _ctx_push(state, call->ctx);
    return true;
}

int _cp_tick(lua_State *state) {
    auto *call = static_cast<_behaviour_call_t *>(lua_touserdata(state, 1));
    if (!_behaviour_begin(state, call, "tick")) {
        return 0;
    }
    if (_handler_call(state, call->type, "tick", 2, 1)) {
        // Lua truth applies: nil and false give false, and everything else, 0 included, gives
        // true.
        call->result = lua_toboolean(state, -1) != 0;
    }
    return 0;
}

int _cp_multiblock(lua_State *state) {
    auto *call = static_cast<_behaviour_call_t *>(lua_touserdata(state, 1));
    const char *name = call->formed ? "on_form" : "on_unform";
    if (!_behaviour_begin(state, call, name)) {
        return 0;
    }
    _handler_call(state, call->type, name, 2, 0);
    return 0;
}

// The handler gets the state, the context and a table {item, count, tools}, and answers with the
// number of items consumed. Any answer that is not a number, such as nil, means the use was not
// handled.
int _cp_use(lua_State *state) {
    auto *call = static_cast<_behaviour_call_t *>(lua_touserdata(state, 1));
    if (!_behaviour_begin(state, call, "on_use")) {
        return 0;
    }
    const block_entity_use_request_t *use = call->use;
    lua_createtable(state, 0, 3);
    lua_pushstring(state, use->item_id ? use->item_id : "");
    lua_setfield(state, -2, "item");
    lua_pushnumber(state, use->count);
    lua_setfield(state, -2, "count");
    lua_createtable(state, use->tool_count, 0);
    for (uint8_t i = 0; i < use->tool_count && use->tool_ids; ++i) {
        lua_pushstring(state, use->tool_ids[i] ? use->tool_ids[i] : "");
        // Lua lists start at 1, so tool_ids[0] becomes tools[1]. A null id is written as an empty
        // string to keep the list free of holes.
        lua_rawseti(state, -2, i + 1);
    }
    lua_setfield(state, -2, "tools");
    if (!_handler_call(state, call->type, "on_use", 3, 1) || lua_type(state, -1) != LUA_TNUMBER) {
        return 0;
    }
    lua_Number consumed = lua_tonumber(state, -1);
    // Written as !(consumed > 0) so that NaN also gives 0. Then 2.7 gives 2 and 1e12 gives
    // UINT32_MAX. An answer of 0 still counts as handled, with nothing consumed.
    call->consumed = !(consumed > 0) ? 0 : consumed >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(consumed);
    call->result = true;
    return 0;
}

// The handler gets the state, the context and a request table. Any result but nil and false
// accepts the action, and a result table may also name an item to give.
int _cp_action(lua_State *state) {
    auto *call = static_cast<_behaviour_call_t *>(lua_touserdata(state, 1));
    if (!_behaviour_begin(state, call, "on_action")) {
        return 0;
    }
    const block_entity_action_request_t *request = call->action;
    lua_createtable(state, 0, 6);
    lua_pushstring(state, request->action ? request->action : "");
    lua_setfield(state, -2, "name");
    // The argument text becomes a table when it is a JSON object, else an empty one.
    const char *argument = request->argument ? request->argument : "";
    bool parsed = false;
    // The nesting depth is checked on the raw text before parsing, because the parser recurses on
    // nested values and deep input could use up the C stack.
    if (argument[0] != '\0' && json_depth_ok(argument, strlen(argument), nullptr)) {
        json_document_t document = json_document_make();
        document.Parse(argument);
        if (!document.HasParseError() && document.IsObject()) {
            parsed = lua_json_push(state, &document) && lua_istable(state, -1);
            if (!parsed) {
                lua_pop(state, 1);
            }
        }
    }
    if (!parsed) {
        lua_newtable(state);
    }
    lua_setfield(state, -2, "args");
    // A hand of 255 marks a request without a player. The handler then sees no "hand" field, and
    // hand_space is the largest uint32 value, so a check for room succeeds.
    bool player = request->hand != 255;
    if (player) {
        lua_pushnumber(state, request->hand);
        lua_setfield(state, -2, "hand");
    }
    lua_pushstring(state, request->held_item_id ? request->held_item_id : "");
    lua_setfield(state, -2, "hand_item");
    lua_pushnumber(state, request->held_count);
    lua_setfield(state, -2, "hand_count");
    lua_pushnumber(state, player ? request->hand_space : 4294967295.0);
    lua_setfield(state, -2, "hand_space");
    if (!_handler_call(state, call->type, "on_action", 3, 1)) {
        return 0;
    }
    call->result = lua_toboolean(state, -1) != 0;
    if (call->result && call->give && lua_istable(state, -1)) {
        lua_pushstring(state, "give");
        lua_rawget(state, -2);
        const char *item = nullptr;
        lua_Number count = 0;
        // Stricter than a spill: the count must be a whole number from 1 to 4294967295. With 2.5
        // or 0 nothing is given, though the action itself remains accepted.
        if (lua_istable(state, -1) && _item_count_get(state, &item, &count) && count >= 1 && count <= 4294967295.0 &&
            std::floor(count) == count) {
            // Copied into the result's own buffer, because the Lua string is not kept alive once
            // the protected call has ended.
            string_copy(call->give->item_id, item, sizeof(call->give->item_id));
            call->give->count = static_cast<uint32_t>(count);
        }
        lua_pop(state, 1);
    }
    return 0;
}

// Runs one behaviour callback's protected body; false when the VM is down or the type disabled.
bool _behaviour_run(const block_entity_type_t *type, _behaviour_call_t *call, lua_CFunction body, const char *what) {
    _vm_guard_t guard;
    if (!call->type || !guard.ok() || call->type->disabled) {
        return false;
    }
    (void)type;
    if (lua_cpcall(g_vm, body, call) != 0) {
        _cpcall_failed(g_vm, call->type->id, what);
        return false;
    }
    return true;
}

bool _tick(const block_entity_type_t *type, void *payload, const block_entity_ctx_t *ctx) {
    _behaviour_call_t call{
        static_cast<_inst_t *>(payload), _script_type(type), ctx, 0, nullptr, nullptr, nullptr, 0, false};
    return _behaviour_run(type, &call, _cp_tick, "tick") && call.result;
}

void _multiblock(const block_entity_type_t *type, void *payload, const block_entity_ctx_t *ctx, uint8_t formed) {
    _behaviour_call_t call{
        static_cast<_inst_t *>(payload), _script_type(type), ctx, formed, nullptr, nullptr, nullptr, 0, false};
    _behaviour_run(type, &call, _cp_multiblock, formed ? "on_form" : "on_unform");
}

bool _use(const block_entity_type_t *type, void *payload, const block_entity_ctx_t *ctx,
          const block_entity_use_request_t *request, uint32_t *consumed) {
    // Cleared before any early return, so the caller finds 0 whenever the use is not handled.
    if (consumed) {
        *consumed = 0;
    }
    if (!request) {
        return false;
    }
    _behaviour_call_t call{
        static_cast<_inst_t *>(payload), _script_type(type), ctx, 0, request, nullptr, nullptr, 0, false};
    if (!_behaviour_run(type, &call, _cp_use, "on_use") || !call.result) {
        return false;
    }
    if (consumed) {
        *consumed = call.consumed;
    }
    return true;
}

bool _action(const block_entity_type_t *type, void *payload, const block_entity_ctx_t *ctx,
             const block_entity_action_request_t *request, block_entity_action_result_t *result) {
    if (!request) {
        return false;
    }
    _behaviour_call_t call{
        static_cast<_inst_t *>(payload), _script_type(type), ctx, 0, nullptr, request, result, 0, false};
    return _behaviour_run(type, &call, _cp_action, "on_action") && call.result;
}

// ---- globals of the state

int _lua_print(lua_State *state) {
    char line[_PRINT_MAX + 1];
    size_t used = 0;
    line[0] = '\0';
    int n = lua_gettop(state);
    for (int i = 1; i <= n && used < _PRINT_MAX; ++i) {
        if (i > 1) {
            line[used++] = '\t';
        }
        size_t length = 0;
        const char *text = "(non-string)";
        int kind = lua_type(state, i);
        if (kind == LUA_TSTRING || kind == LUA_TNUMBER) {
            // lua_tolstring converts a number argument in place, which is harmless for a stack
            // slot that is not used again.
            text = lua_tolstring(state, i, &length);
        } else {
            length = strlen(text);
        }
        // Cuts the argument to the room left: with 1000 bytes used, a 100-byte text adds its first
        // 23 and the loop ends.
        size_t take = length < _PRINT_MAX - used ? length : _PRINT_MAX - used;
        memcpy(line + used, text, take);
        used += take;
        line[used] = '\0';
    }
    line[used < _PRINT_MAX ? used : _PRINT_MAX] = '\0';
    // A Lua string may hold zero bytes. They are replaced first, since _text_clean and the log
    // would otherwise stop at the first one.
    for (size_t i = 0; i < used; ++i) {
        if (line[i] == '\0') {
            line[i] = '?';
        }
    }
    _text_clean(line);
    logger_log(LOG_INFO, _TAG, "%s", line);
    return 0;
}

// Compares pointers, not characters, so the argument must come from intern_get. State mutex held.
_script_type_t *_type_find(const char *interned) {
    for (size_t i = 0; i < g_type_count; ++i) {
        if (g_types[i]->id == interned) {
            return g_types[i];
        }
    }
    return nullptr;
}

// _lua_register copies this for each type and may clear tick in the copy. Its create member also
// identifies script types, see _entity_vm_type_is_script.
constexpr block_entity_ops_t _ops_template = {
    .create = _create,
    .destroy = _destroy,
    .serialize = _serialize,
    .deserialize = _deserialize,
    .to_json = _to_json,
    .from_json = _from_json,
    .spill = _spill,
    .tick = _tick,
    .multiblock = _multiblock,
    .use = _use,
    .action = _action,
};

// BlockEntities.register(id, handlers). Called by scripts, so the state mutex is already held. An
// id seen before has its handlers replaced and is enabled again, which is how a reload brings back
// a type whose handler failed.
int _lua_register(lua_State *state) {
    const char *id = luaL_checkstring(state, 1);
    luaL_checktype(state, 2, LUA_TTABLE);
    // "create" is required because without it no entity of the type could get a state; the other
    // handlers are optional.
    lua_pushstring(state, "create");
    lua_rawget(state, 2);
    bool has_create = lua_isfunction(state, -1);
    lua_pop(state, 1);
    if (!has_create) {
        return luaL_error(state, "BlockEntities.register('%s'): the handler table needs a create function", id);
    }
    const char *interned = intern_get(id);
    if (!interned) {
        return luaL_error(state, "BlockEntities.register('%s'): out of memory", id);
    }
    // A type the engine or a plug-in provides keeps its own callbacks: its entities' payloads are not ours.
    uint16_t index = block_entity_type_index(interned);
    if (index != 0) {
        reclaim_read_scope_t read;
        const block_entity_type_t *existing = block_entity_type_by_id(index);
        if (existing && !_entity_vm_type_is_script(existing)) {
            return luaL_error(state, "BlockEntities.register('%s'): the type is provided natively", id);
        }
    }
    _script_type_t *type = _type_find(interned);
    if (!type) {
        if (g_type_count == g_type_capacity) {
            size_t capacity = g_type_capacity ? g_type_capacity * 2 : 8;
            auto **grown = static_cast<_script_type_t **>(mem_realloc(g_types, capacity * sizeof(_script_type_t *)));
            if (!grown) {
                return luaL_error(state, "BlockEntities.register('%s'): out of memory", id);
            }
            g_types = grown;
            g_type_capacity = capacity;
        }
        type = static_cast<_script_type_t *>(mem_calloc(1, sizeof(_script_type_t)));
        if (!type) {
            return luaL_error(state, "BlockEntities.register('%s'): out of memory", id);
        }
        type->id = interned;
        // As with instances, the zero from mem_calloc would look like a real reference.
        type->handlers = LUA_NOREF;
        g_types[g_type_count++] = type;
    }
    lua_pushvalue(state, 2);
    // The new reference is taken before the old one is released. If taking it raises a memory
    // error, the type still has its former handlers.
    int handlers = luaL_ref(state, LUA_REGISTRYINDEX);
    if (type->handlers != LUA_NOREF) {
        luaL_unref(state, LUA_REGISTRYINDEX, type->handlers);
    }
    type->handlers = handlers;
    type->disabled = 0;

    lua_pushstring(state, "tick");
    lua_rawget(state, 2);
    bool ticking = lua_isfunction(state, -1);
    lua_pop(state, 1);
    block_entity_ops_t ops = _ops_template;
    // A type without a tick handler is registered with a null tick, so the registry sees it as not
    // ticking. This is decided at registration: adding a tick function to the handler table
    // afterwards has no effect.
    if (!ticking) {
        ops.tick = nullptr;
    }
    if (block_entity_type_register(interned, &ops, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(type))) == 0) {
        return luaL_error(state, "BlockEntities.register('%s'): registry refused it", id);
    }
    logger_log(LOG_INFO, _TAG, "Registered Lua block entity type '%s'%s", interned, ticking ? " (ticking)" : "");
    return 0;
}

// Installs the content functions of the console, then print and BlockEntities (state mutex held).
int _cp_globals(lua_State *state) {
    lua_pushcfunction(state, _lua_print);
    lua_setglobal(state, "print");
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, _lua_register);
    lua_setfield(state, -2, "register");
    lua_setglobal(state, "BlockEntities");
    if (!_ctx_init(state)) {
        return luaL_error(state, "cannot create the ctx methods");
    }
    return 0;
}

struct _script_list_t {
    char (*keys)[ASSETS_KEY_MAX + 1];
    size_t count;
    size_t capacity;
};

// Collects keys only; the scripts run after the iteration has ended. Returning true continues the
// iteration, also when memory runs out and a key has to be left out.
bool _script_collect(const assets_entry_view_t *view, void *user) {
    auto *list = static_cast<_script_list_t *>(user);
    if (view->kind != ASSET_KIND_TEXT || !view->key) {
        return true;
    }
    const char *colon = strchr(view->key, ':');
    if (!colon || strncmp(colon + 1, _SCRIPT_PREFIX, strlen(_SCRIPT_PREFIX)) != 0) {
        return true;
    }
    if (list->count == list->capacity) {
        size_t capacity = list->capacity ? list->capacity * 2 : 16;
        auto *grown =
            static_cast<char(*)[ASSETS_KEY_MAX + 1]>(mem_realloc(list->keys, capacity * (ASSETS_KEY_MAX + 1)));
        if (!grown) {
            return true;
        }
        list->keys = grown;
        list->capacity = capacity;
    }
    string_copy(list->keys[list->count++], view->key, ASSETS_KEY_MAX + 1);
    return true;
}

// Runs every entity script (state mutex held).
void _scripts_run() {
    _script_list_t list{nullptr, 0, 0};
    if (assets_get()) {
        assets_iterate(_script_collect, &list);
    }
    size_t ran = 0;
    for (size_t i = 0; i < list.count; ++i) {
        // A script that fails to load or run is logged and skipped, so the others still register
        // their types.
        const char *key = list.keys[i];
        char *text = nullptr;
        {
            // The asset's text is copied inside the read scope, so that the scope is not held
            // while the script runs.
            reclaim_read_scope_t read;
            text = string_duplicate_alloc(assets_text_get(key));
        }
        if (!text) {
            continue;
        }
        int status = console_lua_load(g_vm, text, strlen(text), key);
        mem_free(text);
        if (status == 0) {
            // Runs the chunk that console_lua_load left on the stack. Scripts have their own
            // limit, separate from the one for handler calls.
            status = _pcall_budgeted(g_vm, 0, 0, ENTITY_VM_SCRIPT_INSTRUCTIONS);
        }
        if (status != 0) {
            char message[512];
            _message_copy(g_vm, message, sizeof(message));
            lua_pop(g_vm, 1);
            logger_log(LOG_ERROR, _TAG, "%s: %s", key, message);
            continue;
        }
        ++ran;
    }
    mem_free(list.keys);
    logger_log(LOG_INFO, _TAG, "Ran %zu entity script(s), %zu Lua type(s) registered", ran, g_type_count);
}

void _assets_loaded(const event_t *, void *) {
    g_dirty.store(1);
}

} // namespace

// ---- shared with entity_vm_ctx.cpp

bool _entity_vm_type_is_script(const block_entity_type_t *type) {
    // Script types share _create, whereas a native type has its own callback, so comparing one
    // pointer is enough. Code that casts an instance to _inst_t depends on this.
    return type && type->ops.create == _create;
}

void _entity_vm_state_push(lua_State *state, void *instance) {
    _state_push(state, static_cast<_inst_t *>(instance));
}

// ---- the module

bool entity_vm_init(void) {
    // A second call changes nothing and reports success.
    if (g_session.load()) {
        return true;
    }
    console_session_t *session = console_get() ? console_session_create_sandboxed("entities", true) : nullptr;
    if (session) {
        // Every entity state lives in this state, so it may hold more than a console sandbox.
        console_session_limits_set(session, CONSOLE_SANDBOX_INSTRUCTIONS, ENTITY_VM_MEMORY);
    }
    // The state stays locked from here until the scripts have run, so no other thread meets a
    // half-built VM.
    lua_State *state = session ? console_session_state_lock(session) : nullptr;
    if (!state) {
        if (session) {
            console_session_destroy(session);
        }
        logger_log(LOG_ERROR, _TAG, "Failed to create the entity VM");
        return false;
    }
    // Compiled traces run no hooks; the instruction budget needs every instruction to count.
    luaJIT_setmode(state, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    // Read before any script runs, while the hook is still the one the session installed;
    // _pcall_budgeted puts it back later.
    g_guard_hook = lua_gethook(state);
    g_guard_mask = lua_gethookmask(state);
    g_guard_count = lua_gethookcount(state);
    // Comes before _cp_globals, so that the module's print and BlockEntities win over functions of
    // the same name.
    console_functions_install(session);
    g_vm = state;
    if (lua_cpcall(state, _cp_globals, nullptr) != 0) {
        lua_pop(state, 1);
        g_vm = nullptr;
        console_session_state_unlock(session);
        console_session_destroy(session);
        logger_log(LOG_ERROR, _TAG, "Failed to create the entity VM");
        return false;
    }
    // Published before the scripts run, because _pcall_budgeted finds the budget through it. The
    // mutex was taken directly and not by a guard, so t_depth is set by hand; otherwise a guard
    // opened during a script would try to lock the session again.
    g_session.store(session);
    t_depth = 1;
    _scripts_run();
    t_depth = 0;
    console_session_state_unlock(session);

    uint32_t type = events_type_register("assets:load_finished");
    g_listener = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, _assets_loaded, nullptr);
    if (!g_listener) {
        logger_log(LOG_WARN, _TAG, "Not listening for asset loads; entity scripts won't re-run on reload");
    }
    g_dirty.store(0);
    return true;
}

void entity_vm_scripts_run_if_dirty(void) {
    // The exchange lets one caller take the flag; a load that finishes during the re-run sets it
    // again for the next call.
    if (!g_session.load() || !g_dirty.exchange(0)) {
        return;
    }
    _vm_guard_t guard;
    if (!guard.ok()) {
        return;
    }
    logger_log(LOG_INFO, _TAG, "Assets reloaded: re-running the entity scripts");
    console_functions_install(g_session.load());
    // Functions the console installed may have replaced the VM's own globals.
    if (lua_cpcall(g_vm, _cp_globals, nullptr) != 0) {
        lua_pop(g_vm, 1);
    }
    // Types whose script has disappeared stay registered with their old handlers, since a re-run
    // only adds or replaces.
    _scripts_run();
}

void entity_vm_shutdown(void) {
    console_session_t *session = g_session.load();
    if (!session) {
        return;
    }
    // The listener goes first, so that asset loads no longer reach this module while it is taken
    // down.
    if (g_listener) {
        events_unlisten(g_listener);
        g_listener = 0;
    }
    {
        // The block ends the guard, and with it the hold on the mutex, before the session that
        // owns the mutex is destroyed.
        _vm_guard_t guard;
        for (size_t i = 0; i < g_type_count; ++i) {
            // Unregistered before the struct is freed, because the registry's user value points to
            // it.
            block_entity_type_unregister(g_types[i]->id);
            if (guard.ok() && g_types[i]->handlers != LUA_NOREF) {
                luaL_unref(g_vm, LUA_REGISTRYINDEX, g_types[i]->handlers);
            }
            mem_free(g_types[i]);
        }
        mem_free(g_types);
        g_types = nullptr;
        g_type_count = 0;
        g_type_capacity = 0;
        g_session.store(nullptr);
    }
    thread_mutex_lock(&g_unref_mutex);
    // References still queued need no release: the registry they belong to goes away with the
    // session.
    mem_free(g_unref);
    g_unref = nullptr;
    g_unref_count = 0;
    g_unref_capacity = 0;
    thread_mutex_unlock(&g_unref_mutex);
    g_vm = nullptr;
    console_session_destroy(session);
    g_dirty.store(0);
}

uint32_t entity_vm_type_count(void) {
    _vm_guard_t guard;
    return guard.ok() ? static_cast<uint32_t>(g_type_count) : 0;
}

// 1 when disabled, 0 when enabled, -1 for a null or unknown id or while the VM is down.
int entity_vm_type_disabled(const char *type_id) {
    _vm_guard_t guard;
    const char *interned = type_id ? intern_get(type_id) : nullptr;
    _script_type_t *type = guard.ok() && interned ? _type_find(interned) : nullptr;
    return type ? type->disabled : -1;
}

// Runs fn with the state mutex held, and not in a protected call: fn must catch its own Lua errors
// and leave the stack as it found it. False means fn was not called.
bool entity_vm_with_state(void (*fn)(lua_State *state, void *user), void *user) {
    _vm_guard_t guard;
    if (!guard.ok() || !fn) {
        return false;
    }
    fn(g_vm, user);
    return true;
}
