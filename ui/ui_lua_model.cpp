// View models of the window scripting runtime: "$" paths, scopes, reads and writes, the JSON merge, capped
// lists, `when` conditions and the bridge between JSON and Lua values. Every access to a table is raw, so
// no metamethod a script set runs while the UI reads or writes its model.
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "ui/ui_lua.h"
#include "ui/ui_lua_internal.h"

#include "rapidjson/prettywriter.h"
#include "rapidjson/writer.h"

#include <lua.hpp>

#include <cmath>
#include <string>

namespace {

// Longest field name of a path segment.
constexpr size_t SEGMENT_MAX = 63;
// Longest container part of a write path.
constexpr size_t WRITE_PREFIX_MAX = 95;
// A `when` token of this many characters or more makes the condition false.
constexpr size_t TOKEN_MAX = 96;
// Reference of a scope level without an element.
constexpr int32_t NO_REFERENCE = -2;
// Bytes a value costs a Lua-to-JSON conversion besides its strings.
constexpr uint64_t JSON_VALUE_COST = 16;

// The scope stack (main thread): per level the element's 1-based index, a registry reference to the
// element (or NO_REFERENCE) and the session that holds the reference. Pushes past the limit are counted in
// g_scope_overflow so that their pops match.
int32_t g_scope_index[UI_LUA_SCOPE_MAX];
int32_t g_scopes[UI_LUA_SCOPE_MAX];
uint8_t g_scope_kind[UI_LUA_SCOPE_MAX];
int32_t g_scope_count;
int32_t g_scope_overflow;

// Pushes the model field of the window table as it is.
void _model_get(lua_State *L, int window) {
    lua_pushliteral(L, "model");
    lua_rawget(L, window);
}

// Pushes the window table's model, replacing it with a new empty table first when it is not a table.
void _model_push(lua_State *L, int window) {
    _model_get(L, window);
    if (lua_istable(L, -1)) {
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushliteral(L, "model");
    lua_pushvalue(L, -2);
    lua_rawset(L, window);
}

// Replaces the value on top of the stack with its field key (raw); a value that is not a table gives nil.
void _step(lua_State *L, const char *key, size_t length) {
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_pushlstring(L, key, length);
    lua_rawget(L, -2);
    lua_remove(L, -2);
}

void _step_index(lua_State *L, double index) {
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_pushnumber(L, index);
    lua_rawget(L, -2);
    lua_remove(L, -2);
}

void _nil_instead(lua_State *L) {
    lua_pop(L, 1);
    lua_pushnil(L);
}

// ---- JSON to Lua ---------------------------------------------------------------------------------------

void _json_push(lua_State *L, const json_value_t &value) {
    if (!lua_checkstack(L, 4)) {
        // Out of stack: the value cannot be built (the slot for it was checked by the caller).
        lua_pushnil(L);
        return;
    }
    switch (value.GetType()) {
    case rapidjson::kFalseType:
        lua_pushboolean(L, 0);
        break;
    case rapidjson::kTrueType:
        lua_pushboolean(L, 1);
        break;
    case rapidjson::kNumberType:
        lua_pushnumber(L, value.GetDouble());
        break;
    case rapidjson::kStringType:
        lua_pushlstring(L, value.GetString(), value.GetStringLength());
        break;
    case rapidjson::kArrayType: {
        lua_createtable(L, static_cast<int>(value.Size()), 0);
        int i = 1;
        for (const json_value_t &element : value.GetArray()) {
            if (element.IsNull()) {
                lua_pushboolean(L, 0);
            } else {
                _json_push(L, element);
            }
            lua_rawseti(L, -2, i++);
        }
        break;
    }
    case rapidjson::kObjectType:
        lua_createtable(L, 0, static_cast<int>(value.MemberCount()));
        for (const auto &member : value.GetObject()) {
            if (member.value.IsNull()) {
                continue;
            }
            lua_pushlstring(L, member.name.GetString(), member.name.GetStringLength());
            _json_push(L, member.value);
            lua_rawset(L, -3);
        }
        break;
    default:
        lua_pushnil(L);
        break;
    }
}

// Parses a JSON object text; false for null, too deeply nested or invalid text, or another root. Numbers are read
// at full precision, so that a model's dump merged again gives back the very same doubles; the numbers that parser
// cannot take are tamed (or refused) first, on a copy.
bool _json_object_parse(const char *json, json_document_t *document) {
    if (!json) {
        return false;
    }
    const size_t length = string_length(json);
    if (!json_depth_ok(json, length, nullptr)) {
        return false;
    }
    std::string tamed(json, length);
    if (!json_numbers_tame(tamed.data(), tamed.size(), nullptr)) {
        return false;
    }
    document->Parse<rapidjson::kParseFullPrecisionFlag>(tamed.c_str(), tamed.size());
    return !document->HasParseError() && document->IsObject();
}

// ---- Lua to JSON ---------------------------------------------------------------------------------------

// Writes the Lua value at the absolute index. False when the writer fails (a number JSON cannot hold) or
// the conversion passed its byte budget.
template <typename Writer> bool _lua_write(lua_State *L, int index, Writer &writer, uint32_t depth, uint64_t *budget) {
    if (*budget < JSON_VALUE_COST) {
        return false;
    }
    *budget -= JSON_VALUE_COST;
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
        return writer.Bool(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
        return writer.Double(lua_tonumber(L, index));
    case LUA_TSTRING: {
        size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        if (*budget < length) {
            return false;
        }
        *budget -= length;
        return writer.String(text, static_cast<rapidjson::SizeType>(length), true);
    }
    case LUA_TTABLE:
        break;
    default:
        return writer.Null();
    }
    if (depth >= UI_LUA_JSON_DEPTH_MAX || !lua_checkstack(L, 4)) {
        return writer.Null();
    }
    size_t length = lua_objlen(L, index);
    if (length > 0) {
        if (!writer.StartArray()) {
            return false;
        }
        for (size_t i = 1; i <= length; ++i) {
            lua_rawgeti(L, index, static_cast<int>(i));
            bool ok = _lua_write(L, lua_gettop(L), writer, depth + 1, budget);
            lua_pop(L, 1);
            if (!ok) {
                return false;
            }
        }
        return writer.EndArray();
    }
    if (!writer.StartObject()) {
        return false;
    }
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // Only string keys are read as text: converting a number key in place would upset lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
            size_t key_length = 0;
            const char *key = lua_tolstring(L, -2, &key_length);
            if (key_length == 0 || key[0] != '_') {
                if (*budget < key_length) {
                    lua_pop(L, 2);
                    return false;
                }
                *budget -= key_length;
                if (!writer.Key(key, static_cast<rapidjson::SizeType>(key_length), true) ||
                    !_lua_write(L, lua_gettop(L), writer, depth + 1, budget)) {
                    lua_pop(L, 2);
                    return false;
                }
            }
        }
        lua_pop(L, 1);
    }
    return writer.EndObject();
}

using _compact_writer_t =
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t>;
using _pretty_writer_t =
    rapidjson::PrettyWriter<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t>;

// ---- paths ---------------------------------------------------------------------------------------------

// Pushes the start of the path after its "$": the model for "$$", the innermost scope element or the model
// for "$". Returns where the segments begin.
const char *_path_start(lua_State *L, int window, uint8_t kind, const char *path) {
    if (path[1] == '$') {
        _model_get(L, window);
        return path + 2;
    }
    if (!_ui_lua_scope_element_push(L, kind)) {
        _model_get(L, window);
    }
    return path + 1;
}

// Pushes the container of a write path and returns the field name, or null (nothing pushed) when the
// path names none.
const char *_write_target_push(const _ui_lua_window_ref_t &ref, const char *path) {
    if (!path || path[0] != '$') {
        return nullptr;
    }
    const char *dot = nullptr;
    for (const char *at = path; *at; ++at) {
        if (*at == '.') {
            dot = at;
        }
    }
    if (!dot || dot[1] == '\0') {
        return nullptr;
    }
    char prefix[WRITE_PREFIX_MAX + 1];
    string_copy_n(prefix, path, static_cast<uint64_t>(dot - path), sizeof(prefix));
    _ui_lua_path_push(ref.state, ref.window, ref.kind, prefix);
    if (!lua_istable(ref.state, -1)) {
        lua_pop(ref.state, 1);
        return nullptr;
    }
    return dot + 1;
}

// Pushes the value at the path of the window, when the window has a Lua side; the caller reads it at the
// top of ref.state.
bool _read(const _ui_lua_window_ref_t &ref, const char *path) {
    if (!ref.state) {
        return false;
    }
    _ui_lua_path_push(ref.state, ref.window, ref.kind, path);
    return true;
}

void _merge(uint64_t handle, const char *json) {
    json_document_t document = json_document_make();
    if (!_json_object_parse(json, &document)) {
        return;
    }
    _ui_lua_window_ref_t ref(handle);
    if (!ref.state) {
        return;
    }
    lua_State *L = ref.state;
    _model_push(L, ref.window);
    int model = lua_gettop(L);
    for (const auto &member : document.GetObject()) {
        lua_pushlstring(L, member.name.GetString(), member.name.GetStringLength());
        _json_push(L, member.value);
        lua_rawset(L, model);
    }
}

// ---- `when` --------------------------------------------------------------------------------------------

// Pushes the value of a condition operand.
void _operand_push(const _ui_lua_window_ref_t &ref, const char *token) {
    lua_State *L = ref.state;
    size_t length = string_length(token);
    double number = 0.0;
    if (token[0] == '$') {
        _ui_lua_path_push(L, ref.window, ref.kind, token);
    } else if (string_equals(token, "true")) {
        lua_pushboolean(L, 1);
    } else if (string_equals(token, "false")) {
        lua_pushboolean(L, 0);
    } else if (string_equals(token, "nil")) {
        lua_pushnil(L);
    } else if (string_parse_double(token, &number)) {
        lua_pushnumber(L, number);
    } else if (length >= 2 && (token[0] == '\'' || token[0] == '"') && token[length - 1] == token[0]) {
        lua_pushlstring(L, token + 1, length - 2);
    } else {
        lua_pushlstring(L, token, length);
    }
}

// The comparison of the two operands on top of the stack by the operator.
bool _compare(lua_State *L, const char *op) {
    if (string_equals(op, "==")) {
        return lua_rawequal(L, -2, -1) != 0;
    }
    if (string_equals(op, "!=") || string_equals(op, "~=")) {
        return lua_rawequal(L, -2, -1) == 0;
    }
    bool less = string_equals(op, "<");
    bool less_equal = string_equals(op, "<=");
    bool greater = string_equals(op, ">");
    bool greater_equal = string_equals(op, ">=");
    if (!(less || less_equal || greater || greater_equal) || !lua_isnumber(L, -2) || !lua_isnumber(L, -1)) {
        return false;
    }
    double a = lua_tonumber(L, -2);
    double b = lua_tonumber(L, -1);
    return less ? a < b : less_equal ? a <= b : greater ? a > b : a >= b;
}

} // namespace

// ---- shared with ui_lua.cpp ------------------------------------------------------------------------------

void _ui_lua_path_push(lua_State *L, int window, uint8_t kind, const char *path) {
    if (!path || path[0] != '$') {
        lua_pushnil(L);
        return;
    }
    const char *at = _path_start(L, window, kind, path);
    while (*at) {
        if (lua_isnil(L, -1)) {
            return;
        }
        if (*at == '.') {
            const char *name = ++at;
            while (*at && *at != '.' && *at != '[') {
                ++at;
            }
            size_t length = static_cast<size_t>(at - name);
            if (length == 0 || length > SEGMENT_MAX) {
                _nil_instead(L);
                return;
            }
            _step(L, name, length);
        } else if (*at == '[') {
            ++at;
            double index = 0.0;
            const char *digits = at;
            while (*at >= '0' && *at <= '9') {
                index = index * 10.0 + (*at - '0');
                ++at;
            }
            if (at == digits || *at != ']') {
                _nil_instead(L);
                return;
            }
            ++at;
            _step_index(L, index);
        } else {
            _nil_instead(L);
            return;
        }
    }
}

bool _ui_lua_scope_element_push(lua_State *L, uint8_t kind) {
    if (g_scope_count == 0 && g_scope_overflow == 0) {
        return false;
    }
    int32_t level = g_scope_count - 1;
    if (g_scope_overflow > 0 || g_scopes[level] == NO_REFERENCE || g_scope_kind[level] != kind) {
        lua_pushnil(L);
    } else {
        lua_rawgeti(L, LUA_REGISTRYINDEX, g_scopes[level]);
    }
    return true;
}

int32_t _ui_lua_scope_index_get(void) {
    return g_scope_count > 0 && g_scope_overflow == 0 ? g_scope_index[g_scope_count - 1] : 0;
}

void _ui_lua_scopes_forget(uint8_t kind) {
    for (int32_t level = 0; level < g_scope_count; ++level) {
        if (g_scope_kind[level] == kind) {
            g_scopes[level] = NO_REFERENCE;
        }
    }
}

// ---- interface ---------------------------------------------------------------------------------------------

void ui_lua_model_set_json(uint64_t handle, const char *json) {
    _merge(handle, json);
}

void ui_lua_model_seed(uint64_t handle, const char *json) {
    _merge(handle, json);
}

bool ui_lua_model_dump(uint64_t handle, char *out, size_t capacity) {
    if (!out || capacity == 0) {
        return false;
    }
    out[0] = '\0';
    _ui_lua_window_ref_t ref(handle);
    if (!ref.state) {
        return false;
    }
    _model_get(ref.state, ref.window);
    json_string_buffer_t buffer(&json_allocator);
    _pretty_writer_t writer(buffer, &json_allocator);
    // Only what fits is shown, so the walk is held to a budget of that size: a model a script made huge
    // costs no more than a model the size of the text (the json widget dumps every frame).
    uint64_t budget = capacity < UI_LUA_JSON_BYTES_MAX / UI_LUA_DUMP_BUDGET_FACTOR
                          ? static_cast<uint64_t>(capacity) * UI_LUA_DUMP_BUDGET_FACTOR
                          : UI_LUA_JSON_BYTES_MAX;
    if (!_lua_write(ref.state, lua_gettop(ref.state), writer, 0, &budget)) {
        return false;
    }
    string_copy(out, buffer.GetString(), capacity);
    return true;
}

char *ui_lua_json_from_table_alloc(lua_State *state, int index) {
    if (!state || !lua_istable(state, index)) {
        return nullptr;
    }
    int top = lua_gettop(state);
    int absolute = index > 0 || index <= LUA_REGISTRYINDEX ? index : top + index + 1;
    json_string_buffer_t buffer(&json_allocator);
    _compact_writer_t writer(buffer, &json_allocator);
    uint64_t budget = UI_LUA_JSON_BYTES_MAX;
    bool ok = _lua_write(state, absolute, writer, 0, &budget);
    lua_settop(state, top);
    if (!ok) {
        return nullptr;
    }
    size_t length = buffer.GetSize();
    auto *text = static_cast<char *>(mem_alloc(length + 1));
    if (text) {
        mem_copy(text, buffer.GetString(), length);
        text[length] = '\0';
    }
    return text;
}

bool ui_lua_bind_number(uint64_t handle, const char *path, double *out) {
    _ui_lua_window_ref_t ref(handle);
    if (!out || !_read(ref, path)) {
        return false;
    }
    lua_State *L = ref.state;
    int type = lua_type(L, -1);
    if (type == LUA_TBOOLEAN) {
        *out = lua_toboolean(L, -1) ? 1.0 : 0.0;
        return true;
    }
    if ((type == LUA_TNUMBER || type == LUA_TSTRING) && lua_isnumber(L, -1)) {
        *out = lua_tonumber(L, -1);
        return true;
    }
    return false;
}

bool ui_lua_bind_bool(uint64_t handle, const char *path, uint8_t *out) {
    _ui_lua_window_ref_t ref(handle);
    if (out) {
        *out = 0;
    }
    if (!_read(ref, path)) {
        return false;
    }
    if (out) {
        *out = lua_toboolean(ref.state, -1) ? 1 : 0;
    }
    return !lua_isnil(ref.state, -1);
}

bool ui_lua_bind_string(uint64_t handle, const char *path, char *out, size_t capacity) {
    if (!out || capacity == 0) {
        return false;
    }
    out[0] = '\0';
    _ui_lua_window_ref_t ref(handle);
    if (!_read(ref, path)) {
        return false;
    }
    lua_State *L = ref.state;
    switch (lua_type(L, -1)) {
    case LUA_TSTRING:
        string_copy(out, lua_tostring(L, -1), capacity);
        return true;
    case LUA_TNUMBER: {
        double value = lua_tonumber(L, -1);
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.2e18) {
            core_snprintf(out, capacity, "%lld", static_cast<long long>(value));
        } else {
            core_snprintf(out, capacity, "%.2f", value);
        }
        return true;
    }
    case LUA_TBOOLEAN:
        string_copy(out, lua_toboolean(L, -1) ? "true" : "false", capacity);
        return true;
    default:
        return false;
    }
}

uint32_t ui_lua_bind_length(uint64_t handle, const char *path) {
    _ui_lua_window_ref_t ref(handle);
    if (!_read(ref, path) || !lua_istable(ref.state, -1)) {
        return 0;
    }
    return static_cast<uint32_t>(lua_objlen(ref.state, -1));
}

void ui_lua_bind_set_string(uint64_t handle, const char *path, const char *text) {
    _ui_lua_window_ref_t ref(handle);
    const char *field = ref.state ? _write_target_push(ref, path) : nullptr;
    if (field) {
        lua_pushstring(ref.state, field);
        lua_pushstring(ref.state, text ? text : "");
        lua_rawset(ref.state, -3);
    }
}

void ui_lua_bind_set_number(uint64_t handle, const char *path, double value) {
    _ui_lua_window_ref_t ref(handle);
    const char *field = ref.state ? _write_target_push(ref, path) : nullptr;
    if (field) {
        lua_pushstring(ref.state, field);
        lua_pushnumber(ref.state, value);
        lua_rawset(ref.state, -3);
    }
}

void ui_lua_bind_set_bool(uint64_t handle, const char *path, uint8_t value) {
    _ui_lua_window_ref_t ref(handle);
    const char *field = ref.state ? _write_target_push(ref, path) : nullptr;
    if (field) {
        lua_pushstring(ref.state, field);
        lua_pushboolean(ref.state, value != 0);
        lua_rawset(ref.state, -3);
    }
}

void ui_lua_model_array_push(uint64_t handle, const char *path, const char *const *keys, const char *const *values,
                             uint32_t count, uint32_t cap) {
    if (!path || path[0] != '$' || path[1] != '.') {
        return;
    }
    const char *name = path + 2;
    size_t length = string_length(name);
    if (length == 0 || length > SEGMENT_MAX || string_find_char(name, '.') || string_find_char(name, '[')) {
        return;
    }
    _ui_lua_window_ref_t ref(handle);
    if (!ref.state) {
        return;
    }
    lua_State *L = ref.state;
    _model_get(L, ref.window);
    if (!lua_istable(L, -1)) {
        return;
    }
    int model = lua_gettop(L);
    lua_pushlstring(L, name, length);
    lua_rawget(L, model);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushlstring(L, name, length);
        lua_pushvalue(L, -2);
        lua_rawset(L, model);
    }
    int list = lua_gettop(L);
    lua_createtable(L, 0, static_cast<int>(count));
    for (uint32_t i = 0; keys && i < count; ++i) {
        if (!keys[i]) {
            continue;
        }
        lua_pushstring(L, keys[i]);
        lua_pushstring(L, values && values[i] ? values[i] : "");
        lua_rawset(L, -3);
    }
    size_t n = lua_objlen(L, list) + 1;
    lua_rawseti(L, list, static_cast<int>(n));
    if (cap != 0 && n > cap) {
        size_t drop = n - cap;
        for (size_t i = 1; i <= cap; ++i) {
            lua_rawgeti(L, list, static_cast<int>(i + drop));
            lua_rawseti(L, list, static_cast<int>(i));
        }
        for (size_t i = cap + 1; i <= n; ++i) {
            lua_pushnil(L);
            lua_rawseti(L, list, static_cast<int>(i));
        }
    }
    char rev[SEGMENT_MAX + 8];
    core_snprintf(rev, sizeof(rev), "%s_rev", name);
    lua_pushstring(L, rev);
    lua_rawget(L, model);
    double revision = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
    lua_pop(L, 1);
    lua_pushstring(L, rev);
    lua_pushnumber(L, revision + 1.0);
    lua_rawset(L, model);
}

uint32_t ui_lua_array_each(uint64_t handle, const char *path, ui_lua_each_fn fn, void *user) {
    _ui_lua_window_ref_t ref(handle);
    if (!_read(ref, path) || !lua_istable(ref.state, -1)) {
        return 0;
    }
    lua_State *L = ref.state;
    int table = lua_gettop(L);
    auto count = static_cast<uint32_t>(lua_objlen(L, table));
    for (uint32_t i = 0; fn && i < count; ++i) {
        lua_rawgeti(L, table, static_cast<int>(i + 1));
        ui_lua_element_t element = {L, lua_gettop(L)};
        fn(user, i, &element);
        lua_settop(L, table);
    }
    return count;
}

bool ui_lua_element_string(const ui_lua_element_t *element, const char *field, char *out, size_t capacity) {
    if (!out || capacity == 0) {
        return false;
    }
    out[0] = '\0';
    if (!element || !element->state || !field || !lua_istable(element->state, element->index)) {
        return false;
    }
    lua_State *L = element->state;
    lua_pushstring(L, field);
    lua_rawget(L, element->index);
    bool copied = lua_type(L, -1) == LUA_TSTRING;
    if (copied) {
        string_copy(out, lua_tostring(L, -1), capacity);
    }
    lua_pop(L, 1);
    return copied;
}

bool ui_lua_element_number(const ui_lua_element_t *element, const char *field, double *out) {
    if (!out || !element || !element->state || !field || !lua_istable(element->state, element->index)) {
        return false;
    }
    lua_State *L = element->state;
    lua_pushstring(L, field);
    lua_rawget(L, element->index);
    int type = lua_type(L, -1);
    bool stored = (type == LUA_TNUMBER || type == LUA_TSTRING) && lua_isnumber(L, -1);
    if (stored) {
        *out = lua_tonumber(L, -1);
    }
    lua_pop(L, 1);
    return stored;
}

void ui_lua_scope_push(uint64_t handle, const char *path, int32_t index) {
    if (g_scope_count >= UI_LUA_SCOPE_MAX || g_scope_overflow > 0) {
        ++g_scope_overflow;
        return;
    }
    int32_t reference = NO_REFERENCE;
    uint8_t kind = UI_LUA_KIND_TRUSTED;
    {
        _ui_lua_window_ref_t ref(handle);
        if (_read(ref, path)) {
            if (lua_istable(ref.state, -1)) {
                lua_rawgeti(ref.state, -1, index);
                reference = luaL_ref(ref.state, LUA_REGISTRYINDEX);
                kind = ref.kind;
            }
        }
    }
    g_scope_index[g_scope_count] = index;
    g_scopes[g_scope_count] = reference;
    g_scope_kind[g_scope_count] = kind;
    ++g_scope_count;
}

void ui_lua_scope_pop(void) {
    if (g_scope_overflow > 0) {
        --g_scope_overflow;
        return;
    }
    if (g_scope_count == 0) {
        return;
    }
    --g_scope_count;
    int32_t reference = g_scopes[g_scope_count];
    if (reference == NO_REFERENCE) {
        return;
    }
    uint8_t kind = g_scope_kind[g_scope_count];
    lua_State *L = _ui_lua_lock(kind);
    if (L) {
        luaL_unref(L, LUA_REGISTRYINDEX, reference);
        _ui_lua_unlock(kind);
    }
}

int32_t ui_lua_scope_depth(void) {
    return g_scope_count + g_scope_overflow;
}

bool ui_lua_when(uint64_t handle, const char *condition) {
    if (!condition) {
        return true;
    }
    char tokens[3][TOKEN_MAX];
    int count = 0;
    const char *at = condition;
    while (count < 3) {
        while (*at == ' ') {
            ++at;
        }
        if (*at == '\0') {
            break;
        }
        const char *start = at;
        if (*at == '\'' || *at == '"') {
            char quote = *at++;
            while (*at && *at != quote) {
                ++at;
            }
            if (*at == quote) {
                ++at;
            }
        } else {
            while (*at && *at != ' ') {
                ++at;
            }
        }
        size_t length = static_cast<size_t>(at - start);
        if (length >= TOKEN_MAX) {
            return false;
        }
        string_copy_n(tokens[count], start, length, TOKEN_MAX);
        ++count;
    }
    if (count == 0) {
        return true;
    }
    bool negate = string_equals(tokens[0], "not");
    if (negate && count == 1) {
        return false;
    }
    _ui_lua_window_ref_t ref(handle);
    if (!ref.state) {
        return false;
    }
    if (negate && count == 2) {
        _operand_push(ref, tokens[1]);
        return !lua_toboolean(ref.state, -1);
    }
    if (!negate && count == 1) {
        _operand_push(ref, tokens[0]);
        return lua_toboolean(ref.state, -1) != 0;
    }
    if (!negate && count == 3) {
        _operand_push(ref, tokens[0]);
        _operand_push(ref, tokens[2]);
        return _compare(ref.state, tokens[1]);
    }
    // Any other shape compares nothing.
    return negate;
}
