// The Lua half of the slash commands: the Commands script module, the running of Lua-defined commands
// in the session that defined them, and the command scripts shipped as assets.
//
// Commands.register, Commands.list and Commands.get are meant for content (command scripts from a
// server's assets define their commands with them); Commands.unregister and Commands.execute, which
// reach every command of the program, exist only in the local user's own sessions. The sandbox of a
// server's window scripts is refused Commands.register: windows have no need to add slash commands.
//
// Command scripts from the program's own folders run in the session given to commands_scripts_load;
// those from outside folders run in sandboxed sessions of their own, made again at every load. Loads
// are serialised by the load mutex; the state mutex guards the remembered session, host and sandboxes
// and is never held while calling out. Order: load mutex, then state mutex.
#include "console/commands.h"

#include "console/assets.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include <lua.hpp>

#include <string>
#include <vector>

namespace {

const char *const _TAG = "Commands";
constexpr const char *_MODULE = "Commands";
constexpr size_t _TEXT_AREA = 1024;
constexpr uint16_t _ABSENT = 0xFFFF;
constexpr size_t _HOST_SIZE = 16;

const char *const _type_names[] = {"string", "number", "int", "bool", "enum", "player", "text"};
constexpr int _TYPE_COUNT = 7;

// ---- running Lua commands --------------------------------------------------------------------------

struct _lua_arg_t {
    int32_t type;
    uint16_t name_offset;  // into text, or _ABSENT
    uint16_t value_offset; // into text, or _ABSENT
};

// One invocation, packed on the caller's thread and copied by the session call.
struct _lua_job_t {
    int32_t ref;
    command_context_t context;
    int32_t argc;
    char name[32];
    _lua_arg_t args[COMMANDS_MAX_PARAMS];
    char text[_TEXT_AREA];
};

thread_local _lua_job_t _job_buffer;

// Copies the text into the job's text area; its offset, or _ABSENT when null or when it does not fit.
uint16_t _text_put(_lua_job_t &job, size_t *used, const char *text) {
    if (!text) {
        return _ABSENT;
    }
    size_t size = string_length(text) + 1;
    if (*used + size > _TEXT_AREA) {
        return _ABSENT;
    }
    auto offset = static_cast<uint16_t>(*used);
    mem_copy(job.text + *used, text, size);
    *used += size;
    return offset;
}

const char *_text_at(const _lua_job_t &job, uint16_t offset) {
    return offset == _ABSENT ? nullptr : job.text + offset;
}

const char *_lua_error_text(lua_State *L, int index) {
    return lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : nullptr;
}

// Text that code of a sandboxed session made reaches replies and the log escaped: no terminal
// sequences, no line breaks. An escaped copy (free with mem_free) for such a state, else null.
char *_outside_escape(lua_State *L, const char *text) {
    return text && console_lua_session_sandboxed(L) ? string_controls_escape_alloc(text) : nullptr;
}

// reply(text, is_error) or ctx:reply(text, is_error), bound to a copy of the command's context.
int _lua_reply(lua_State *L) {
    auto *context = static_cast<const command_context_t *>(lua_touserdata(L, lua_upvalueindex(1)));
    int base = lua_type(L, 1) == LUA_TTABLE ? 2 : 1;
    const char *text = luaL_optstring(L, base, "");
    bool is_error = lua_toboolean(L, base + 1) != 0;
    if (context && context->reply) {
        char *escaped = _outside_escape(L, text);
        context->reply(context, is_error ? COMMAND_STATUS_ERROR : COMMAND_STATUS_OK, escaped ? escaped : text);
        mem_free(escaped);
    }
    return 0;
}

void _argument_push(lua_State *L, int32_t type, const char *value) {
    if (type == COMMAND_PARAM_INT) {
        int64_t number = 0;
        if (string_parse_int64(value, &number)) {
            lua_pushnumber(L, static_cast<lua_Number>(number));
            return;
        }
    } else if (type == COMMAND_PARAM_NUMBER) {
        double number = 0;
        if (string_parse_double(value, &number)) {
            lua_pushnumber(L, number);
            return;
        }
    } else if (type == COMMAND_PARAM_BOOL) {
        lua_pushboolean(L, string_equals(value, "true"));
        return;
    }
    lua_pushstring(L, value);
}

struct _invocation_t {
    const _lua_job_t *job;
    const command_context_t *context; // the session's copy
};

// Runs the handler (protected, so running out of memory while building the tables cannot end the
// process).
int _lua_invoke_protected(lua_State *L) {
    auto *invocation = static_cast<_invocation_t *>(lua_touserdata(L, 1));
    const _lua_job_t &job = *invocation->job;
    const command_context_t *context = invocation->context;
    lua_settop(L, 0);

    lua_rawgeti(L, LUA_REGISTRYINDEX, job.ref);
    if (!lua_isfunction(L, -1)) {
        context->reply(context, COMMAND_STATUS_ERROR, "The command's handler is gone.");
        return 0;
    }
    lua_createtable(L, job.argc, job.argc);
    for (int i = 0; i < job.argc; ++i) {
        const char *value = _text_at(job, job.args[i].value_offset);
        if (!value) {
            continue;
        }
        _argument_push(L, job.args[i].type, value);
        if (const char *name = _text_at(job, job.args[i].name_offset)) {
            lua_pushvalue(L, -1);
            lua_setfield(L, -3, name);
        }
        lua_rawseti(L, -2, i + 1);
    }
    lua_createtable(L, 0, 4);
    lua_pushstring(L, context->source ? context->source : "script");
    lua_setfield(L, -2, "source");
    lua_pushstring(L, context->player);
    lua_setfield(L, -2, "player");
    lua_pushstring(L, job.name);
    lua_setfield(L, -2, "command");
    auto *bound = static_cast<command_context_t *>(lua_newuserdata(L, sizeof(command_context_t)));
    *bound = *context;
    lua_pushcclosure(L, _lua_reply, 1);
    lua_setfield(L, -2, "reply");

    if (lua_pcall(L, 2, 0, 0) != 0) {
        const char *message = _lua_error_text(L, -1);
        char *escaped = _outside_escape(L, message);
        message = escaped ? escaped : message;
        context->reply(context, COMMAND_STATUS_ERROR, message ? message : "(command error)");
        logger_log(LOG_WARN, _TAG, "Command '/%s' failed: %s", job.name, message ? message : "?");
        mem_free(escaped);
    }
    return 0;
}

// Session thread: runs the command and finishes it.
void _lua_invoke(lua_State *L, const void *data, uint64_t size) {
    if (!data || size != sizeof(_lua_job_t)) {
        return;
    }
    const auto *job = static_cast<const _lua_job_t *>(data);
    command_context_t context = job->context;
    _invocation_t invocation = {job, &context};
    if (lua_cpcall(L, _lua_invoke_protected, &invocation) != 0) {
        const char *message = _lua_error_text(L, -1);
        char *escaped = _outside_escape(L, message);
        message = escaped ? escaped : message;
        context.reply(&context, COMMAND_STATUS_ERROR, message ? message : "(command error)");
        logger_log(LOG_WARN, _TAG, "Command '/%s' failed: %s", job->name, message ? message : "?");
        mem_free(escaped);
    }
    if (context.done) {
        context.done(&context);
    }
}

bool _lua_queue(console_session_t *session, int32_t ref, const command_context_t *context, const char *name, int argc,
                const command_param_type_t *types, const char *const *names, const char *const *argv) {
    _lua_job_t &job = _job_buffer;
    job.ref = ref;
    job.context = *context;
    job.argc = argc < 0 ? 0 : (argc > COMMANDS_MAX_PARAMS ? COMMANDS_MAX_PARAMS : argc);
    string_copy(job.name, name, sizeof(job.name));
    size_t used = 0;
    for (int i = 0; i < job.argc; ++i) {
        job.args[i].type = types ? types[i] : COMMAND_PARAM_STRING;
        job.args[i].name_offset = _text_put(job, &used, names ? names[i] : nullptr);
        job.args[i].value_offset = _text_put(job, &used, argv ? argv[i] : nullptr);
    }
    return console_session_call(session, _lua_invoke, &job, sizeof(job));
}

void _lua_unref(lua_State *L, const void *data, uint64_t size) {
    if (data && size == sizeof(int32_t)) {
        int32_t ref;
        mem_copy(&ref, data, sizeof(ref));
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
    }
}

void _lua_release(console_session_t *session, int32_t ref) {
    console_session_call(session, _lua_unref, &ref, sizeof(ref));
}

const _commands_lua_ops_t _ops = {_lua_queue, _lua_release};

// ---- the Commands module ---------------------------------------------------------------------------

// Texts of one command's metadata, cut to the lengths scripts may give and see.
struct _meta_texts_t {
    char name[32];
    char description[256];
    uint8_t op_only;
    size_t param_count;
    char param_names[COMMANDS_MAX_PARAMS][32];
    char param_descriptions[COMMANDS_MAX_PARAMS][128];
    char defaults[COMMANDS_MAX_PARAMS][64];
    char choices[COMMANDS_MAX_PARAMS][8][32];
    const char *choice_pointers[COMMANDS_MAX_PARAMS][9];
    command_param_t params[COMMANDS_MAX_PARAMS];
};

command_param_type_t _type_from_name(const char *name) {
    for (int i = 1; i < _TYPE_COUNT; ++i) {
        if (string_equals(name, _type_names[i])) {
            return static_cast<command_param_type_t>(i);
        }
    }
    return COMMAND_PARAM_STRING;
}

// The parameter table on top of the stack into slot i of the texts.
void _param_read(lua_State *L, _meta_texts_t &texts, size_t i) {
    int table = lua_gettop(L);
    command_param_t &param = texts.params[i];
    param = command_param_t{};

    lua_getfield(L, table, "name");
    string_copy(texts.param_names[i], lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "arg", 32);
    lua_getfield(L, table, "description");
    string_copy(texts.param_descriptions[i], lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "", 128);
    lua_getfield(L, table, "default");
    int default_type = lua_type(L, -1);
    if (default_type == LUA_TSTRING || default_type == LUA_TNUMBER) {
        string_copy(texts.defaults[i], lua_tostring(L, -1), 64);
        param.default_value = texts.defaults[i];
    }
    lua_getfield(L, table, "required");
    param.required = lua_toboolean(L, -1) ? 1 : 0;
    lua_getfield(L, table, "type");
    param.type = lua_type(L, -1) == LUA_TSTRING ? _type_from_name(lua_tostring(L, -1)) : COMMAND_PARAM_STRING;
    lua_settop(L, table);

    lua_getfield(L, table, "choices");
    if (lua_istable(L, -1)) {
        size_t count = 0;
        int length = static_cast<int>(lua_objlen(L, -1));
        for (int c = 1; c <= length && count < 8; ++c) {
            lua_rawgeti(L, -1, c);
            int type = lua_type(L, -1);
            if (type == LUA_TSTRING || type == LUA_TNUMBER) {
                string_copy(texts.choices[i][count], lua_tostring(L, -1), 32);
                texts.choice_pointers[i][count] = texts.choices[i][count];
                ++count;
            }
            lua_pop(L, 1);
        }
        texts.choice_pointers[i][count] = nullptr;
        param.choices = count ? texts.choice_pointers[i] : nullptr;
    }
    lua_settop(L, table);
    param.name = texts.param_names[i];
    param.description = texts.param_descriptions[i];
}

// Commands.register(name, callback, meta)
int _commands_register_fn(lua_State *L) {
    console_session_t *session = console_session_current(L);
    if (!session) {
        return luaL_error(L, "Commands.register needs a console session");
    }
    if (session->window_scripts) {
        // A server's window scripts never add to what the player's slash commands do.
        return luaL_error(L, "Commands.register is not available to a server's window scripts");
    }
    const char *name = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);

    // On the stack, not in a per-thread buffer: reading the table may run metamethods, which may
    // register commands themselves.
    _meta_texts_t texts{};
    command_meta_t meta = {texts.description, nullptr, 0, false};
    if (lua_istable(L, 3)) {
        lua_getfield(L, 3, "description");
        if (lua_type(L, -1) == LUA_TSTRING) {
            string_copy(texts.description, lua_tostring(L, -1), sizeof(texts.description));
        }
        lua_pop(L, 1);
        lua_getfield(L, 3, "op_only");
        meta.op_only = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        lua_getfield(L, 3, "params");
        if (lua_istable(L, -1)) {
            int params = lua_gettop(L);
            for (int i = 1; i <= COMMANDS_MAX_PARAMS; ++i) {
                lua_rawgeti(L, params, i);
                if (lua_istable(L, -1)) {
                    _param_read(L, texts, texts.param_count++);
                }
                lua_settop(L, params);
            }
        }
        lua_settop(L, 3);
        meta.params = texts.param_count ? texts.params : nullptr;
        meta.param_count = texts.param_count;
    }

    lua_pushvalue(L, 2);
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    bool registered = _commands_register_lua(name, session, ref, &meta);
    if (!registered) {
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
    }
    lua_pushboolean(L, registered);
    return 1;
}

// Commands.unregister(name)
int _commands_unregister_fn(lua_State *L) {
    lua_pushboolean(L, commands_unregister(luaL_checkstring(L, 1)));
    return 1;
}

// Commands.list()
int _commands_list_fn(lua_State *L) {
    std::vector<std::string> names;
    commands_iterate(
        [](const command_view_t *view, void *user) {
            try {
                static_cast<std::vector<std::string> *>(user)->emplace_back(view->name);
            } catch (...) {
            }
        },
        &names);
    lua_createtable(L, static_cast<int>(names.size()), 0);
    int index = 1;
    for (const std::string &name : names) {
        lua_pushlstring(L, name.data(), name.size());
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

struct _get_request_t {
    const char *name;
    bool found;
    _meta_texts_t *texts;
};

// Copies the named command's metadata under the registry mutex, so an unregistration meanwhile
// cannot free it under us.
void _get_collect(const command_view_t *view, void *user) {
    auto *request = static_cast<_get_request_t *>(user);
    if (request->found || !string_equals(view->name, request->name)) {
        return;
    }
    request->found = true;
    _meta_texts_t &texts = *request->texts;
    const command_meta_t *meta = view->meta;
    string_copy(texts.name, view->name, sizeof(texts.name));
    string_copy(texts.description, meta ? meta->description : nullptr, sizeof(texts.description));
    texts.op_only = meta && meta->op_only ? 1 : 0;
    texts.param_count = meta && meta->params ? meta->param_count : 0;
    if (texts.param_count > COMMANDS_MAX_PARAMS) {
        texts.param_count = COMMANDS_MAX_PARAMS;
    }
    for (size_t i = 0; i < texts.param_count; ++i) {
        const command_param_t &from = meta->params[i];
        command_param_t &to = texts.params[i];
        to = command_param_t{};
        to.type = from.type;
        to.required = from.required;
        string_copy(texts.param_names[i], from.name, 32);
        string_copy(texts.param_descriptions[i], from.description, 128);
        if (from.default_value) {
            string_copy(texts.defaults[i], from.default_value, 64);
            to.default_value = texts.defaults[i];
        }
        size_t count = 0;
        for (; from.choices && from.choices[count] && count < 8; ++count) {
            string_copy(texts.choices[i][count], from.choices[count], 32);
            texts.choice_pointers[i][count] = texts.choices[i][count];
        }
        texts.choice_pointers[i][count] = nullptr;
        to.choices = count ? texts.choice_pointers[i] : nullptr;
    }
}

// Commands.get(name)
int _commands_get_fn(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    _meta_texts_t texts{};
    _get_request_t request = {name, false, &texts};
    commands_iterate(_get_collect, &request);
    if (!request.found) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    lua_pushstring(L, texts.name);
    lua_setfield(L, -2, "name");
    lua_pushstring(L, texts.description);
    lua_setfield(L, -2, "description");
    lua_pushboolean(L, texts.op_only);
    lua_setfield(L, -2, "op_only");
    lua_createtable(L, static_cast<int>(texts.param_count), 0);
    for (size_t i = 0; i < texts.param_count; ++i) {
        const command_param_t &param = texts.params[i];
        lua_createtable(L, 0, 6);
        lua_pushstring(L, texts.param_names[i]);
        lua_setfield(L, -2, "name");
        lua_pushstring(L, texts.param_descriptions[i]);
        lua_setfield(L, -2, "description");
        int type = param.type >= 0 && param.type < _TYPE_COUNT ? param.type : 0;
        lua_pushstring(L, _type_names[type]);
        lua_setfield(L, -2, "type");
        lua_pushboolean(L, param.required);
        lua_setfield(L, -2, "required");
        if (param.default_value) {
            lua_pushstring(L, param.default_value);
            lua_setfield(L, -2, "default");
        }
        if (param.choices) {
            lua_createtable(L, 8, 0);
            for (int c = 0; param.choices[c]; ++c) {
                lua_pushstring(L, param.choices[c]);
                lua_rawseti(L, -2, c + 1);
            }
            lua_setfield(L, -2, "choices");
        }
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_setfield(L, -2, "params");
    return 1;
}

// Replies of Commands.execute: output lines of the calling session.
void _script_reply(const command_context_t *context, command_status_t status, const char *text) {
    console_session_output(context->session, status == COMMAND_STATUS_ERROR ? CONSOLE_STATUS_ERROR : CONSOLE_STATUS_OK,
                           text);
}

// Commands.execute(line)
int _commands_execute_fn(lua_State *L) {
    console_session_t *session = console_session_current(L);
    if (!session) {
        return luaL_error(L, "Commands.execute needs a console session");
    }
    const char *line = luaL_checkstring(L, 1);
    if (line[0] == '/') {
        ++line;
    }
    command_context_t context{};
    context.reply = _script_reply;
    context.source = "script";
    context.session = session;
    bool executed = commands_execute(line, &context);
    if (!executed) {
        console_session_output(session, CONSOLE_STATUS_ERROR, "Unknown command.");
    }
    lua_pushboolean(L, executed);
    return 1;
}

struct _binding_t {
    const char *name;
    console_native_fn fn;
    const char *help;
    uint32_t flags;
};

const _binding_t _bindings[] = {
    {"register", _commands_register_fn,
     "Commands.register(name, callback, meta): Register a slash command. meta = { description, op_only, params = { "
     "{ name, type, required, description, default, choices } } }",
     CONSOLE_FUNC_CONTENT},
    {"unregister", _commands_unregister_fn, "Commands.unregister(name): Remove a slash command", 0},
    {"list", _commands_list_fn, "Commands.list(): Every registered slash command name", CONSOLE_FUNC_CONTENT},
    {"get", _commands_get_fn, "Commands.get(name): A slash command's metadata, or nil", CONSOLE_FUNC_CONTENT},
    {"execute", _commands_execute_fn,
     "Commands.execute(line): Run a slash command line (the leading slash is optional)", 0},
};

// ---- command scripts -------------------------------------------------------------------------------

thread_mutex_t _load_mutex = {PTHREAD_MUTEX_INITIALIZER};
thread_mutex_t _state_mutex = {PTHREAD_MUTEX_INITIALIZER};

struct _scripts_t {
    console_session_t *session; // where the program's own command scripts run
    char host[_HOST_SIZE];
    bool loaded;
    uint64_t listener; // of "assets:load_finished"
    std::vector<console_session_t *> sandboxes;
};

_scripts_t _scripts;

// What a script job carries: the load it belongs to, then the key and the text, each with its NUL.
struct _script_job_header_t {
    uint64_t load;
};

// Session thread: runs one command script; what it registers meanwhile belongs to it. A script of a
// load that a newer one has replaced does not run at all.
void _script_run(lua_State *L, const void *data, uint64_t size) {
    if (!data || size < sizeof(_script_job_header_t) + 2) {
        return;
    }
    _script_job_header_t header;
    mem_copy(&header, data, sizeof(header));
    const char *key = static_cast<const char *>(data) + sizeof(header);
    size_t rest = size - sizeof(header);
    size_t key_size = string_length(key) + 1;
    if (key_size >= rest) {
        return;
    }
    if (header.load != _commands_script_load_current()) {
        logger_log(LOG_DEBUG, _TAG, "%s: skipped, a newer script load replaced it", key);
        return;
    }
    const char *text = key + key_size;
    size_t text_length = rest - key_size - 1;
    _commands_script_current_set(key, header.load);
    if (console_lua_load(L, text, text_length, key) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        const char *message = _lua_error_text(L, -1);
        char *escaped = _outside_escape(L, message);
        logger_log(LOG_ERROR, _TAG, "%s: %s", key, escaped ? escaped : message ? message : "(unknown error)");
        mem_free(escaped);
    }
    _commands_script_current_set(nullptr, 0);
}

struct _collect_t {
    std::string wanted_host; // "scripts/commands_<host>"
    std::vector<std::string> keys;
};

bool _script_key_collect(const assets_entry_view_t *view, void *user) {
    auto *collect = static_cast<_collect_t *>(user);
    if (view->kind != ASSET_KIND_TEXT || !view->key) {
        return true;
    }
    const char *colon = string_find_char(view->key, ':');
    const char *path = colon ? colon + 1 : nullptr;
    if (path && (string_equals(path, "scripts/commands") || path == collect->wanted_host)) {
        try {
            collect->keys.emplace_back(view->key);
        } catch (...) {
        }
    }
    return true;
}

// Queues one script in the session; true when queued.
bool _script_queue(console_session_t *session, uint64_t load, const char *key, const char *text) {
    std::string data;
    try {
        _script_job_header_t header = {load};
        data.append(reinterpret_cast<const char *>(&header), sizeof(header));
        data.append(key).push_back('\0');
        data.append(text).push_back('\0');
    } catch (...) {
        return false;
    }
    return console_session_call(session, _script_run, data.data(), data.size());
}

// Also runs on the event-bus thread (reloads). That is safe because a sandboxed session never
// listens to events (Events.on is not offered to it), so destroying it never waits for the bus.
void _sessions_destroy(const std::vector<console_session_t *> &sessions) {
    for (console_session_t *session : sessions) {
        console_session_destroy(session);
    }
}

void _on_assets_loaded(const event_t *event, void *user);

// The load itself; the load mutex is held.
void _scripts_load_locked(console_session_t *session, const char *host) {
    std::vector<console_session_t *> old_sandboxes;
    thread_mutex_lock(&_state_mutex);
    bool reload = _scripts.loaded;
    old_sandboxes.swap(_scripts.sandboxes);
    thread_mutex_unlock(&_state_mutex);

    // Dropping and numbering the load happen together, so a script still queued from the previous
    // load can neither run nor register once this one has begun.
    uint64_t load = 0;
    size_t dropped = _commands_drop_script_owned(&load);
    if (reload && dropped) {
        logger_log(LOG_DEBUG, _TAG, "Dropped %zu command(s) from a previous script load", dropped);
    }
    _sessions_destroy(old_sandboxes);

    char host_copy[_HOST_SIZE];
    string_copy(host_copy, host, sizeof(host_copy));
    thread_mutex_lock(&_state_mutex);
    _scripts.session = session;
    string_copy(_scripts.host, host_copy, sizeof(_scripts.host));
    bool listening = _scripts.listener != 0;
    thread_mutex_unlock(&_state_mutex);
    if (!listening) {
        uint64_t listener = events_listen(events_type_register("assets:load_finished"), _on_assets_loaded, nullptr);
        thread_mutex_lock(&_state_mutex);
        _scripts.listener = listener;
        thread_mutex_unlock(&_state_mutex);
    }

    _collect_t collect;
    try {
        collect.wanted_host = std::string("scripts/commands_") + host_copy;
    } catch (...) {
        return;
    }
    assets_iterate(_script_key_collect, &collect);

    size_t queued = 0;
    for (const std::string &key : collect.keys) {
        bool outside = false;
        std::string text;
        {
            // Copied inside a read section (engine/reclaim.h): a reload on another thread may replace it.
            reclaim_read_scope_t read;
            const char *stored = assets_text_get_origin(key.c_str(), &outside);
            if (!stored) {
                continue; // gone since the listing
            }
            try {
                text.assign(stored);
            } catch (...) {
                logger_log(LOG_ERROR, _TAG, "%s: not enough memory to queue it", key.c_str());
                continue;
            }
        }
        console_session_t *target = session;
        if (outside) {
            // Code from outside the program runs only in a sandbox.
            target = console_session_create_sandboxed(key.c_str(), false);
            if (!target) {
                logger_log(LOG_ERROR, _TAG, "%s: no sandboxed session to run it in", key.c_str());
                continue;
            }
            thread_mutex_lock(&_state_mutex);
            try {
                _scripts.sandboxes.push_back(target);
            } catch (...) {
                thread_mutex_unlock(&_state_mutex);
                console_session_destroy(target);
                continue;
            }
            thread_mutex_unlock(&_state_mutex);
        }
        if (_script_queue(target, load, key.c_str(), text.c_str())) {
            ++queued;
        }
    }

    thread_mutex_lock(&_state_mutex);
    _scripts.loaded = true;
    thread_mutex_unlock(&_state_mutex);
    if (queued) {
        logger_log(LOG_INFO, _TAG, "Queued %zu command script(s)", queued);
    }
}

// Event-bus thread: the assets changed, so the command scripts run again.
void _on_assets_loaded(const event_t *event, void *user) {
    (void)event;
    (void)user;
    if (!commands_get()) {
        return;
    }
    thread_mutex_lock(&_load_mutex);
    thread_mutex_lock(&_state_mutex);
    console_session_t *session = _scripts.session;
    char host[_HOST_SIZE];
    string_copy(host, _scripts.host, sizeof(host));
    thread_mutex_unlock(&_state_mutex);
    if (session && host[0]) {
        _scripts_load_locked(session, host);
    }
    thread_mutex_unlock(&_load_mutex);
}

} // namespace

bool _commands_lua_register(void) {
    _commands_lua_ops_set(&_ops);
    if (!console_get()) {
        return true; // a registry without a console: no script module to offer
    }
    bool ok = true;
    for (const _binding_t &binding : _bindings) {
        ok &= console_command_register_flags(_MODULE, binding.name, binding.fn, nullptr, binding.help, binding.flags);
    }
    return ok;
}

void commands_scripts_load(console_session_t *session, const char *host) {
    if (!commands_get() || !session || !host) {
        return;
    }
    thread_mutex_lock(&_load_mutex);
    _scripts_load_locked(session, host);
    thread_mutex_unlock(&_load_mutex);
}

void _commands_scripts_shutdown(void) {
    thread_mutex_lock(&_state_mutex);
    uint64_t listener = _scripts.listener;
    _scripts.listener = 0;
    thread_mutex_unlock(&_state_mutex);
    if (listener) {
        events_unlisten(listener);
        events_flush(); // a load may be running on the event-bus thread
    }

    std::vector<console_session_t *> sandboxes;
    thread_mutex_lock(&_load_mutex);
    thread_mutex_lock(&_state_mutex);
    sandboxes.swap(_scripts.sandboxes);
    _scripts.session = nullptr;
    _scripts.host[0] = '\0';
    _scripts.loaded = false;
    thread_mutex_unlock(&_state_mutex);
    thread_mutex_unlock(&_load_mutex);
    _sessions_destroy(sandboxes);
}

void _commands_scripts_session_dropped(console_session_t *session) {
    thread_mutex_lock(&_state_mutex);
    if (_scripts.session == session) {
        _scripts.session = nullptr;
    }
    for (size_t i = 0; i < _scripts.sandboxes.size(); ++i) {
        if (_scripts.sandboxes[i] == session) {
            _scripts.sandboxes.erase(_scripts.sandboxes.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    thread_mutex_unlock(&_state_mutex);
}
