// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/server_lua_json_fuzz.
//
// Feeds arbitrary bytes as JSON text to the scripts' JSON bridge: decoded into a Lua value and encoded again.
// Each call must push exactly one value and leave the rest of the stack alone; what it encodes must be JSON
// that decodes and encodes again.
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "fuzz_support.h"
#include "server/lua_json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>
#include <string>

namespace {

lua_State *g_state = nullptr;

void _seeds_write(const char *folder) {
    fuzz_seed_write(folder, "state",
                    std::string(R"({"n": 3, "label": "c", "items": [{"item": "t:stick", "count": 2}]})"));
    fuzz_seed_write(folder, "holes",
                    std::string(R"([1, null, 3, {"a": [[], {}]}, -0.5, 1e300, 18446744073709551615])"));
    fuzz_seed_write(folder, "repeated", std::string(R"({"a": 1, "a": "x\u0000y", "b": true, "c": null})"));
    std::string deep;
    for (int i = 0; i < 20; ++i) {
        deep += "{\"d\":";
    }
    deep += "1" + std::string(20, '}');
    fuzz_seed_write(folder, "deep", deep);
}

// Encodes the value on top and checks that the text is JSON; the text (mem_free) or null.
char *_encode_checked(size_t *length) {
    int top = lua_gettop(g_state);
    char *text = lua_json_encode_alloc(g_state, -1, length);
    if (lua_gettop(g_state) != top) {
        fprintf(stderr, "encoding changed the stack\n");
        abort();
    }
    if (text) {
        json_document_t document = json_document_make();
        document.Parse(text, *length);
        if (document.HasParseError()) {
            fprintf(stderr, "the bridge encoded text that is not JSON: %s\n", text);
            abort();
        }
    }
    return text;
}

void _decode_checked(const char *text, size_t length) {
    int top = lua_gettop(g_state);
    lua_json_decode_push(g_state, text, length);
    if (lua_gettop(g_state) != top + 1) {
        fprintf(stderr, "decoding did not push exactly one value\n");
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *folder = fuzz_seed_folder()) {
        _seeds_write(folder);
        exit(0);
    }
    g_state = luaL_newstate();
    if (!g_state) {
        abort();
    }
    atexit([] { lua_close(g_state); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lua_settop(g_state, 0);
    _decode_checked(reinterpret_cast<const char *>(data), size);
    size_t length = 0;
    char *text = _encode_checked(&length);
    if (text) {
        _decode_checked(text, length);
        size_t again_length = 0;
        char *again = _encode_checked(&again_length);
        if (!again) {
            fprintf(stderr, "text the bridge encoded does not encode again: %s\n", text);
            abort();
        }
        mem_free(again);
        mem_free(text);
    }
    lua_settop(g_state, 0);
    return 0;
}
