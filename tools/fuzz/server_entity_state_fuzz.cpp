// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/server_entity_state_fuzz.
//
// Feeds arbitrary bytes as the saved state of a block entity whose type a script registered, as a chunk
// hands it over (a u32 length and the JSON text): the state is read, viewed (which makes it a Lua table),
// edited with the input's text as a JSON edit, saved and read again. Nothing may crash or leak, and the state
// saved must read back to a view of the same size.
#include "console/console.h"
#include "content/block_entities.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "fuzz_support.h"
#include "server/entity_vm.h"
#include "world/chunk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <string>
#include <vector>

namespace {

const block_entity_type_t *g_type = nullptr;
std::vector<uint8_t> g_saved;

const char *const _SCRIPT = R"(BlockEntities.register("t:state", {create = function() return {n = 0} end}))";

void _fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

std::string _saved(const std::string &text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    std::string bytes(reinterpret_cast<const char *>(&length), 4);
    return bytes + text;
}

void _seeds_write(const char *folder) {
    fuzz_seed_write(folder, "counter", _saved(R"({"n":3,"label":"c"})"));
    fuzz_seed_write(folder, "nested",
                    _saved(R"({"items":[{"item":"t:stick","count":2},null,[]],"deep":{"a":{"b":{}}}})"));
    fuzz_seed_write(folder, "not_an_object", _saved("[1,2,3]"));
    fuzz_seed_write(folder, "length_past_end", std::string("\xff\x00\x00\x00{}", 6));
}

// The view of an instance, or an empty text when there is none.
std::string _view(void *instance) {
    size_t length = 0;
    char *view = block_entity_view_json_alloc(g_type, instance, nullptr, &length);
    std::string text = view ? std::string(view, length) : std::string();
    mem_free(view);
    return text;
}

void *_read(const uint8_t *data, size_t size) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, data, size);
    return g_type->ops.deserialize(g_type, &reader);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *folder = fuzz_seed_folder()) {
        _seeds_write(folder);
        exit(0);
    }
    std::string scratch = fuzz_scratch_folder("entity-state-fuzz");
    if (!logger_init(scratch.c_str(), LOG_FATAL, false, "fuzz") || !intern_init() || !events_init() ||
        !registries_init() || !console_init() || !entity_vm_init()) {
        abort();
    }
    bool registered = false;
    entity_vm_with_state(
        [](lua_State *state, void *user) { *static_cast<bool *>(user) = luaL_dostring(state, _SCRIPT) == 0; },
        &registered);
    g_type = registered ? block_entity_type_by_id(block_entity_type_index("t:state")) : nullptr;
    if (!g_type) {
        abort();
    }
    g_saved.resize(CHUNK_ENTITY_PAYLOAD_MAX + 64);
    atexit([] {
        entity_vm_shutdown();
        console_shutdown();
        registries_shutdown(nullptr);
        events_shutdown();
        intern_shutdown();
        logger_shutdown();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    void *instance = _read(data, size);
    if (!instance) {
        return 0;
    }
    _view(instance);
    if (size > 4) {
        block_entity_apply_json(g_type, instance, reinterpret_cast<const char *>(data) + 4, size - 4);
    }
    std::string view = _view(instance);
    net_buffer_t writer;
    net_buffer_write_init(&writer, g_saved.data(), g_saved.size());
    if (!g_type->ops.serialize(g_type, instance, &writer)) {
        _fail("a state did not save");
    }
    g_type->ops.destroy(g_type, instance);
    void *again = _read(g_saved.data(), writer.position);
    if (!again) {
        _fail("a saved state does not read back");
    }
    std::string view_again = _view(again);
    g_type->ops.destroy(g_type, again);
    if (view_again.size() != view.size()) {
        fprintf(stderr, "view %s\nread back %s\n", view.c_str(), view_again.c_str());
        _fail("a saved state reads back as another");
    }
    // The tables of both states are released (the next holder of the state drops their references) and
    // collected, so that the input ends holding what it started with: otherwise every input would look like
    // a leak and pay for a scan of the whole heap.
    entity_vm_with_state([](lua_State *state, void *) { lua_gc(state, LUA_GCCOLLECT, 0); }, nullptr);
    return 0;
}
