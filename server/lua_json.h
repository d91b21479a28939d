// Lua-JSON bridge: converts between JSON values (RapidJSON documents of engine/json_alloc.h, allocated
// through the engine's quiet allocation functions) and Lua values on a LuaJIT stack, in both directions.
// Block-entity states live as Lua tables in the entity VM and are saved, viewed and edited as JSON; the
// server's Lua block objects pass entity views and action arguments the same way.
//
// JSON to Lua (lua_json_push): null and absent values give nil; booleans, strings (up to their first NUL)
// and numbers map to their Lua kind (64-bit integers through lua_pushinteger, unsigned values above the
// signed range as numbers of their magnitude); an array gives a table with its elements at 1..n (a null
// element leaves a hole); an object gives a table keyed by its member names in document order (a repeated
// name keeps its last value).
//
// Lua to JSON (lua_json_from): nil, functions, userdata and threads give null; a number is an integer when
// it lies strictly inside ±2^63 and converts to an int64 and back unchanged, otherwise (fractions, NaN,
// infinities, larger magnitudes) a real. A table with a length n > 0 whose keys are all numbers within
// 1..n is an array of its elements 1..n (a missing element is null); any other table is an object of its
// string keys, in the order lua_next visits them (keys of other types are dropped). Tables are read raw.
//
// Limits, both ways. Depth: a value reached at the depth limit or deeper becomes null (nil), which also
// ends reference cycles; Lua to JSON keeps LUA_JSON_DEPTH_MAX levels (0..16). Size: every conversion has
// a byte budget (16 bytes per value plus the bytes of its strings and keys); a conversion that would pass
// it stops and reports failure, so a huge state or document cannot exhaust memory. The Lua stack is grown
// as the conversion descends; a stack that cannot grow fails the conversion the same way.
//
// Neither function raises a Lua error; both leave the stack as they found it apart from the value
// lua_json_push pushes. They run on the caller's thread and keep no state.
#pragma once

#include "engine/json_alloc.h"

#include <cstddef>
#include <cstdint>

struct lua_State;

// Levels kept converting Lua to JSON: values at depth 17 and below become null.
constexpr uint32_t LUA_JSON_DEPTH_MAX = 17;
// Levels kept converting JSON to Lua.
constexpr uint32_t LUA_JSON_PUSH_DEPTH_MAX = 64;
// Byte budget of one conversion, each way.
constexpr uint64_t LUA_JSON_BYTES_MAX = 8ull << 20;

struct lua_json_limits_t {
    uint32_t depth; // levels kept (0..depth-1); deeper values become null / nil
    uint64_t bytes; // the conversion's budget
};

// The allocator record of every document, buffer and writer the bridge makes: the engine's shared allocator over
// the quiet allocation functions (engine/json_alloc.h); it holds no state, so any thread may use it.
json_allocator_t *lua_json_alc(void);

// Pushes exactly one Lua value for the JSON value (nil for null). False, with nil pushed instead, when the
// budget was passed or the Lua stack could not grow. Limits null: LUA_JSON_PUSH_DEPTH_MAX and
// LUA_JSON_BYTES_MAX.
bool lua_json_push(lua_State *state, const json_value_t *value, const lua_json_limits_t *limits = nullptr);

// Converts the Lua value at the index (negative indices count from the top) into out, whose storage comes
// from the document's allocator; the caller attaches out where it belongs. False, with out null, for a null
// document or out, when the budget was passed or the stack could not grow. Limits null: LUA_JSON_DEPTH_MAX
// and LUA_JSON_BYTES_MAX.
bool lua_json_from(lua_State *state, int index, json_document_t *document, json_value_t *out,
                   const lua_json_limits_t *limits = nullptr);

// The Lua value at the index as compact JSON text (mem_alloc'd, NUL-terminated; the caller frees it with
// mem_free), its length in *out_length (may be null). Null when the conversion fails, when memory runs out
// and when the value holds a NaN or an infinity (JSON has no such numbers).
char *lua_json_encode_alloc(lua_State *state, int index, size_t *out_length);

// Parses the JSON text (length bytes) into the document with full precision, so that every number reads back as
// exactly the double its shortest form was written from (the JSON texts of entity states go through here). False
// for a null document or text, text that nests deeper than the engine accepts (JSON_DEPTH_MAX), holds a number
// beyond a double's range, or does not parse.
bool lua_json_parse(json_document_t *document, const char *text, size_t length);

// Parses the JSON text (length bytes, lua_json_parse) and pushes its value. False, with nil pushed, for text that does
// not parse, nests deeper than the engine accepts (JSON_DEPTH_MAX) or fails the conversion.
bool lua_json_decode_push(lua_State *state, const char *text, size_t length);
