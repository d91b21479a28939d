/*
 * Converts values between the Lua stack and RapidJSON trees, and builds JSON text encoding and
 * decoding on top of that. Both directions recurse with one shared _conversion_t, which bounds
 * nesting and total size, so a table that contains itself still ends. A value at the depth limit
 * merely becomes nil or null, whereas an exhausted budget fails the whole conversion and the entry
 * points discard the partial result. Decoding runs from text through lua_json_parse to a document
 * and then _push; encoding runs through _from to a value and then the writer. Strings and keys are
 * cut at their first NUL both ways.
 */
#include "server/lua_json.h"

#include "engine/platform/mem.h"

#include "rapidjson/writer.h"

#include <cstring>
#include <lua.hpp>
#include <string>

namespace {

// What one value costs the budget beside the bytes of its strings.
constexpr uint64_t _VALUE_COST = 16;
// Stack slots one level of either conversion needs at most (a table, a key, a value and a spare).
constexpr int _STACK_PER_LEVEL = 4;
// 2^63 as a double: magnitudes from here on do not fit an int64.
constexpr double _INT64_LIMIT = 9223372036854775808.0;

// One instance is passed by reference through a whole recursion, so siblings and nested values
// draw on the same budget. The entry points initialize it by position, so the order of the fields
// matters.
struct _conversion_t {
    uint32_t depth_max;
    uint64_t left; // budget left
    bool failed;

    // Takes n bytes from the budget; false (and the conversion failed) when they are not there.
    bool charge(uint64_t n) {
        // A failure is final: a later, smaller charge cannot succeed. With 20 left, a string value
        // takes 16, and its 5 bytes then exceed the remaining 4. Comparing before subtracting
        // keeps the unsigned budget from wrapping.
        if (failed || n > left) {
            failed = true;
            return false;
        }
        left -= n;
        return true;
    }
};

// The length of a string up to its first NUL.
size_t _text_length(const char *text, size_t length) {
    const void *nul = memchr(text, '\0', length);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : length;
}

// ---- JSON to Lua

void _push(lua_State *state, const json_value_t *value, uint32_t depth, _conversion_t &conversion) {
    // A missing value or one at the depth limit gives nil without setting failed, because the
    // charge is then not evaluated. Whatever happens, a call leaves exactly one new value on the
    // stack; the callers' pops and table writes rely on that.
    if (!value || depth >= conversion.depth_max || !conversion.charge(_VALUE_COST)) {
        lua_pushnil(state);
        return;
    }
    switch (value->GetType()) {
    case rapidjson::kFalseType:
        lua_pushboolean(state, 0);
        return;
    case rapidjson::kTrueType:
        lua_pushboolean(state, 1);
        return;
    case rapidjson::kNumberType:
        if (value->IsInt64()) {
            lua_pushinteger(state, static_cast<lua_Integer>(value->GetInt64()));
        } else if (value->IsUint64()) {
            // Above the signed range: the number keeps its magnitude rather than wrapping to a negative one.
            lua_pushnumber(state, static_cast<lua_Number>(value->GetUint64()));
        } else {
            lua_pushnumber(state, value->GetDouble());
        }
        return;
    case rapidjson::kStringType: {
        size_t length = _text_length(value->GetString(), value->GetStringLength());
        if (!conversion.charge(length)) {
            lua_pushnil(state);
            return;
        }
        lua_pushlstring(state, value->GetString(), length);
        return;
    }
    case rapidjson::kArrayType: {
        if (!lua_checkstack(state, _STACK_PER_LEVEL)) {
            conversion.failed = true;
            lua_pushnil(state);
            return;
        }
        rapidjson::SizeType size = value->Size();
        // The size is only a preallocation hint. Capping it at 1024 keeps a long array from
        // claiming memory before its elements have been charged; the table still grows as needed.
        lua_createtable(state, static_cast<int>(size < 1024 ? size : 1024), 0);
        for (rapidjson::SizeType i = 0; i < size && !conversion.failed; ++i) {
            _push(state, &(*value)[i], depth + 1, conversion);
            // A nil element is popped but its index is still used up, so [1,null,3] fills slots 1
            // and 3 and leaves a hole at 2.
            if (lua_isnil(state, -1)) {
                lua_pop(state, 1);
            } else {
                lua_rawseti(state, -2, static_cast<int>(i) + 1);
            }
        }
        return;
    }
    case rapidjson::kObjectType: {
        if (!lua_checkstack(state, _STACK_PER_LEVEL)) {
            conversion.failed = true;
            lua_pushnil(state);
            return;
        }
        lua_createtable(state, 0, static_cast<int>(value->MemberCount() < 1024 ? value->MemberCount() : 1024));
        for (auto member = value->MemberBegin(); member != value->MemberEnd() && !conversion.failed; ++member) {
            size_t length = _text_length(member->name.GetString(), member->name.GetStringLength());
            // The charge comes before the key is pushed, so leaving the loop here has only the
            // table on the stack.
            if (!conversion.charge(length)) {
                break;
            }
            lua_pushlstring(state, member->name.GetString(), length);
            _push(state, &member->value, depth + 1, conversion);
            // Storing nil removes the key, so a null member is absent in Lua. Of duplicate names
            // the last one decides: "a":1 followed by "a":null leaves no "a".
            lua_rawset(state, -3);
        }
        return;
    }
    default:
        lua_pushnil(state);
        return;
    }
}

// ---- Lua to JSON

void _from(lua_State *state, int index, json_value_t &out, json_allocator_t &allocator, uint32_t depth,
           _conversion_t &conversion);

// Whether the table at the index reads as an array of n elements: every key a number within 1..n.
bool _table_is_array(lua_State *state, int index, size_t n) {
    // An empty table gives no hint of its kind and is written as an object.
    if (n == 0) {
        return false;
    }
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        // Only the value is popped; the key must stay on top for the next lua_next. Each early
        // return pops that key too, to leave the stack as it was.
        lua_pop(state, 1);
        if (lua_type(state, -1) != LUA_TNUMBER) {
            lua_pop(state, 1);
            return false;
        }
        lua_Number key = lua_tonumber(state, -1);
        if (!(key >= 1 && key <= static_cast<lua_Number>(n))) {
            lua_pop(state, 1);
            return false;
        }
    }
    return true;
}

// The index must be absolute, since keys and values are pushed while it is in use. A table that
// does not pass as an array becomes an object of its string keys alone: {1, 2, x = 3} gives
// {"x":3}.
void _from_table(lua_State *state, int index, json_value_t &out, json_allocator_t &allocator, uint32_t depth,
                 _conversion_t &conversion) {
    if (!lua_checkstack(state, _STACK_PER_LEVEL)) {
        conversion.failed = true;
        return;
    }
    size_t n = lua_objlen(state, index);
    if (_table_is_array(state, index, n)) {
        // Every element costs at least a value: a sparse "array" of a huge length fails here, before any
        // storage is reserved for it.
        if (n > conversion.left / _VALUE_COST || n > UINT32_MAX) {
            conversion.failed = true;
            return;
        }
        out.SetArray();
        out.Reserve(static_cast<rapidjson::SizeType>(n), allocator);
        for (size_t i = 1; i <= n && !conversion.failed; ++i) {
            // A hole within 1..n reads as nil and becomes null, so later elements keep their
            // positions.
            lua_rawgeti(state, index, static_cast<int>(i));
            json_value_t element;
            _from(state, lua_gettop(state), element, allocator, depth + 1, conversion);
            out.PushBack(element, allocator);
            lua_pop(state, 1);
        }
        return;
    }
    out.SetObject();
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        // The type is tested before lua_tolstring because that call turns a number key into a
        // string in place, which would confuse the following lua_next.
        if (lua_type(state, -2) == LUA_TSTRING) {
            size_t length = 0;
            const char *key = lua_tolstring(state, -2, &length);
            length = _text_length(key, length);
            if (!conversion.charge(length)) {
                // Both the value and its key go, so the stack is balanced; the half-filled object
                // is reset by lua_json_from.
                lua_pop(state, 2);
                return;
            }
            json_value_t name(key, static_cast<rapidjson::SizeType>(length), allocator);
            json_value_t member;
            _from(state, lua_gettop(state), member, allocator, depth + 1, conversion);
            out.AddMember(name, member, allocator);
        }
        lua_pop(state, 1);
        if (conversion.failed) {
            lua_pop(state, 1);
            return;
        }
    }
}

void _from(lua_State *state, int index, json_value_t &out, json_allocator_t &allocator, uint32_t depth,
           _conversion_t &conversion) {
    // Null is the result for whatever is not converted below: nil, functions, userdata, values at
    // the depth limit and strings over the budget.
    out.SetNull();
    if (depth >= conversion.depth_max || !conversion.charge(_VALUE_COST)) {
        return;
    }
    switch (lua_type(state, index)) {
    case LUA_TBOOLEAN:
        out.SetBool(lua_toboolean(state, index) != 0);
        return;
    case LUA_TNUMBER: {
        lua_Number number = lua_tonumber(state, index);
        // The range check comes first: converting NaN, an infinity or a magnitude past 2^63 to an integer
        // is undefined.
        if (number > -_INT64_LIMIT && number < _INT64_LIMIT) {
            int64_t integer = static_cast<int64_t>(number);
            // Only whole numbers survive the round trip, so 3.0 is stored as the integer 3, while
            // 2.5 truncates to 2, differs and stays a double.
            if (static_cast<lua_Number>(integer) == number) {
                out.SetInt64(integer);
                return;
            }
        }
        out.SetDouble(number);
        return;
    }
    case LUA_TSTRING: {
        size_t length = 0;
        const char *text = lua_tolstring(state, index, &length);
        length = _text_length(text, length);
        if (conversion.charge(length)) {
            out.SetString(text, static_cast<rapidjson::SizeType>(length), allocator);
        }
        return;
    }
    case LUA_TTABLE:
        _from_table(state, index, out, allocator, depth, conversion);
        return;
    default:
        return;
    }
}

// Turns a top-relative index into a fixed one, as pushes would shift its meaning: with 5 values on
// the stack, -1 becomes 5. Pseudo-indices such as the registry are left alone.
int _absolute(lua_State *state, int index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(state) + index + 1 : index;
}

} // namespace

bool lua_json_push(lua_State *state, const json_value_t *value, const lua_json_limits_t *limits) {
    _conversion_t conversion{limits ? limits->depth : LUA_JSON_PUSH_DEPTH_MAX,
                             limits ? limits->bytes : LUA_JSON_BYTES_MAX, false};
    if (!lua_checkstack(state, _STACK_PER_LEVEL)) {
        return false;
    }
    _push(state, value, 0, conversion);
    if (conversion.failed) {
        // The single value _push left, possibly a partly filled table, is swapped for nil.
        lua_pop(state, 1);
        lua_pushnil(state);
        return false;
    }
    return true;
}

json_allocator_t *lua_json_alc(void) {
    return &json_allocator;
}

// The strings and arrays in out live in the document's allocator, so out must not be used after
// that allocator is gone. The Lua stack is returned to its former height on success and failure
// alike.
bool lua_json_from(lua_State *state, int index, json_document_t *document, json_value_t *out,
                   const lua_json_limits_t *limits) {
    if (!document || !out) {
        return false;
    }
    _conversion_t conversion{limits ? limits->depth : LUA_JSON_DEPTH_MAX, limits ? limits->bytes : LUA_JSON_BYTES_MAX,
                             false};
    int top = lua_gettop(state);
    _from(state, _absolute(state, index), *out, document->GetAllocator(), 0, conversion);
    lua_settop(state, top);
    if (conversion.failed) {
        out->SetNull();
        return false;
    }
    return true;
}

char *lua_json_encode_alloc(lua_State *state, int index, size_t *out_length) {
    if (out_length) {
        *out_length = 0;
    }
    // This document is never filled; it only supplies the allocator that lua_json_from needs.
    json_document_t document(lua_json_alc(), JSON_STACK_CAPACITY, lua_json_alc());
    json_value_t value;
    if (!lua_json_from(state, index, &document, &value)) {
        return nullptr;
    }
    json_string_buffer_t buffer(lua_json_alc());
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, lua_json_alc());
    // By default the writer refuses NaN and infinities, which _from passes on as doubles, so a
    // value holding one yields no text.
    if (!value.Accept(writer)) {
        return nullptr;
    }
    size_t length = buffer.GetSize();
    // The text is copied out because the buffer dies with this function. The caller owns the copy,
    // and the reported length leaves out the terminator.
    char *text = static_cast<char *>(mem_alloc(length + 1));
    if (!text) {
        return nullptr;
    }
    memcpy(text, buffer.GetString(), length);
    text[length] = '\0';
    if (out_length) {
        *out_length = length;
    }
    return text;
}

bool lua_json_parse(json_document_t *document, const char *text, size_t length) {
    // Nesting is checked on the raw text first, because RapidJSON's default parser recurses for
    // each level.
    if (!document || !text || !json_depth_ok(text, length, nullptr)) {
        return false;
    }
    // Full precision, so that a number reads back as exactly the double that was written; the numbers that
    // parser cannot take are tamed (or refused) first, on a copy.
    std::string tamed(text, length);
    if (!json_numbers_tame(tamed.data(), tamed.size(), nullptr)) {
        return false;
    }
    // Parse copies strings into the document, so nothing refers to the local text after the
    // return.
    document->Parse<rapidjson::kParseFullPrecisionFlag>(tamed.c_str(), tamed.size());
    return !document->HasParseError();
}

// The result tells a valid "null" from bad text: both push nil, but only the former returns true.
bool lua_json_decode_push(lua_State *state, const char *text, size_t length) {
    if (!lua_checkstack(state, _STACK_PER_LEVEL)) {
        return false;
    }
    json_document_t document(lua_json_alc(), JSON_STACK_CAPACITY, lua_json_alc());
    if (!lua_json_parse(&document, text, length)) {
        lua_pushnil(state);
        return false;
    }
    return lua_json_push(state, &document);
}
