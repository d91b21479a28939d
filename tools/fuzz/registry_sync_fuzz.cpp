// clang-format off
// Build from the repository root (not part of the CMake build): clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. tools/fuzz/registry_sync_fuzz.cpp content/registry.cpp content/registries.cpp content/shapes.cpp content/blocks.cpp content/blocks_parse.cpp content/blocks_tags.cpp content/tags.cpp content/sounds.cpp console/assets*.cpp engine/intern.cpp engine/events.cpp engine/logger.cpp engine/net/buffer.cpp engine/platform/*.cpp -lpthread -ldl -o registry_sync_fuzz
// clang-format on
//
// Feeds arbitrary bytes to the REGISTRY_SYNC body reader of the registries set, against a client set
// with a few registries and definitions of its own. A refused body must leave the set as it was; an
// accepted one must leave every entry reachable by id and by index. The set is rebuilt after each
// accepted body so that inputs do not pile registries up.
#include "content/registries.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

int g_definitions[8]; // the definitions only need distinct addresses
char g_log_folder[] = "/tmp/registry-sync-fuzz-XXXXXX";

void _destroy(void *) {}

// Kinds of its own: the set starts the built-in kinds (with their own destroy callbacks) itself.
void _populate() {
    registries_t *set = registries_init();
    if (!set) {
        abort();
    }
    registry_t *block = set->add("test_block", 1024, _destroy);
    registry_index0_reserve(block, "base:void");
    registry_register(block, "base:void", &g_definitions[0]);
    registry_register(block, "base:stone", &g_definitions[1]);
    registry_register(block, "base:dirt", &g_definitions[2]);
    registry_t *shape = set->add("test_shape", 256, _destroy);
    registry_register(shape, "base:cube", &g_definitions[3]);
    registry_register(shape, "base:slab", &g_definitions[4]);
    registry_t *item = set->add("test_item", 1024, _destroy);
    registry_register(item, "base:stick", &g_definitions[5]);
}

void _describe_registry(registry_t *registry, void *user) {
    std::string *out = static_cast<std::string *>(user);
    const uint32_t slots = registry_slot_count(registry);
    *out += registry_type_name(registry);
    *out += ":" + std::to_string(registry_count(registry)) + ":" + std::to_string(slots) + "\n";
    registry_iterate(
        registry,
        [](const registry_entry_t *entry, void *user) {
            *static_cast<std::string *>(user) += std::to_string(entry->index) + " " + entry->id + " " +
                                                 std::to_string((uintptr_t)entry->definition) + "\n";
        },
        out);
    for (uint32_t i = 0; i < slots; ++i) {
        *out += std::to_string((uintptr_t)registry_def_by_index(registry, i)) + ",";
    }
}

std::string _describe() {
    std::string out;
    registries_instance_get()->iterate(_describe_registry, &out);
    return out;
}

void _check_consistent(registry_t *registry, void *) {
    const uint32_t slots = registry_slot_count(registry);
    for (uint32_t i = 0; i < slots; ++i) {
        const registry_entry_t *entry = registry_entry_by_index(registry, i);
        if (entry &&
            (registry_index_get(registry, entry->id) != i || registry_def_by_index(registry, i) != entry->definition)) {
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!intern_init() || !mkdtemp(g_log_folder) || !logger_init(g_log_folder, LOG_FATAL, false, "fuzz")) {
        abort();
    }
    _populate();
    // Everything is released at exit, so the leak check sees only real leaks.
    atexit([] {
        registries_shutdown(nullptr);
        logger_shutdown();
        intern_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(g_log_folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string before = _describe();
    net_buffer_t buffer;
    net_buffer_read_init(&buffer, data, size);
    if (registries_instance_get()->deserialize(&buffer)) {
        registries_instance_get()->iterate(_check_consistent, nullptr);
        registries_shutdown(nullptr);
        _populate();
    } else if (_describe() != before) {
        fprintf(stderr, "a refused body changed the registries\n");
        abort();
    }
    return 0;
}
