// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/worlds_fuzz.
//
// Feeds arbitrary bytes to the worlds folder as the files of one world: the input is split at its first
// two NUL bytes into "world.json", "dimensions/overworld/dimension.json" and "disabled_plugins.json".
// The world is listed, renamed, opened (which may complete it from the template, give it an identity and
// write its dimensions), reloaded and closed; whatever the files hold, nothing may crash or leak, and an
// opened world's dimensions must each have a name and a JSON object.
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "fuzz_support.h"
#include "world/worlds.h"

#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_base;
json_document_t *g_template = nullptr;
json_document_t *g_overworld = nullptr;

const char *const _TEMPLATE = R"({"name":"New World","dimensions":["base:world/dimensions/overworld"],)"
                              R"("game":{"difficulty":"normal","pvp":false},"rules":[1,2]})";
const char *const _OVERWORLD = R"({"worldgen":"base:worldgen/overworld","empty_block":"base:air","base_y":64,)"
                               R"("physics":{"gravity":9.81},"ambience":["base:wind"]})";

json_document_t *_parse(const char *text) {
    json_document_t *document = json_document_create();
    if (!document) {
        abort();
    }
    document->Parse(text);
    if (document->HasParseError()) {
        abort();
    }
    return document;
}

const json_value_t *_asset(const char *key) {
    if (strcmp(key, "base:world/world") == 0) {
        return g_template;
    }
    if (strcmp(key, "base:world/dimensions/overworld") == 0) {
        return g_overworld;
    }
    return nullptr;
}

std::string _world_dir() {
    return g_base + "/w";
}

// Seeds: a world made and opened by the module itself from the template, with its disabled plug-ins set,
// and a world made without the template (completed at its first open).
void _seeds_write(const char *folder) {
    for (int variant = 0; variant < 2; ++variant) {
        fuzz_folder_reset(g_base);
        if (!worlds_init(g_base.c_str(), variant == 0 ? 1 : 0)) {
            abort();
        }
        json_document_t *overrides = _parse(R"({"name":"Seed \u00e9 world","game":{"pvp":true}})");
        if (!worlds_create("w", overrides)) {
            abort();
        }
        json_document_destroy(overrides);
        world_entry_t **list = worlds_list();
        if (!list || !list[0] || !worlds_open(list[0])) {
            abort();
        }
        const char *names[] = {"vanilla", "extra-tools"};
        worlds_disabled_plugins_set("w", names, variant == 0 ? 2 : 0);
        worlds_shutdown();
        std::string seed;
        for (const char *file : {"/world.json", "/dimensions/overworld/dimension.json", "/disabled_plugins.json"}) {
            size_t size = 0;
            char *bytes = file_read_alloc((_world_dir() + file).c_str(), &size);
            if (bytes) {
                seed.append(bytes, size);
                free(bytes);
            }
            seed.push_back('\0');
        }
        seed.pop_back();
        fuzz_seed_write(folder, variant == 0 ? "from_template" : "without_template", seed);
    }
}

void _file_put(const std::string &path, const uint8_t *data, size_t size) {
    if (!file_write(path.c_str(), data, size)) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string scratch = fuzz_scratch_folder("worlds-fuzz");
    g_base = scratch + "/worlds";
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    if (!logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !events_init()) {
        abort();
    }
    // RapidJSON packs flags into the upper bits of its pointers, which hides a document's contents from
    // the leak checker; these two live for the whole run, so their allocations are not watched.
    __lsan_disable();
    g_template = _parse(_TEMPLATE);
    g_overworld = _parse(_OVERWORLD);
    __lsan_enable();
    worlds_asset_source_set(_asset);
    // Everything is released at exit, so the leak check sees only real leaks.
    atexit([] {
        worlds_asset_source_set(nullptr);
        json_document_destroy(g_template);
        json_document_destroy(g_overworld);
        events_shutdown();
        logger_shutdown();
    });
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The three files, split at the first two NUL bytes.
    const uint8_t *end = data + size;
    const uint8_t *first = static_cast<const uint8_t *>(memchr(data, 0, size));
    const uint8_t *second = first ? static_cast<const uint8_t *>(memchr(first + 1, 0, end - first - 1)) : nullptr;
    fuzz_folder_reset(_world_dir() + "/dimensions/overworld");
    _file_put(_world_dir() + "/world.json", data, first ? first - data : size);
    if (first) {
        const uint8_t *dimension_end = second ? second : end;
        _file_put(_world_dir() + "/dimensions/overworld/dimension.json", first + 1, dimension_end - first - 1);
    }
    if (second) {
        _file_put(_world_dir() + "/disabled_plugins.json", second + 1, end - second - 1);
    }

    if (!worlds_init(g_base.c_str(), 0)) {
        abort();
    }
    char disabled[8][WORLDS_PLUGIN_NAME_SIZE];
    worlds_disabled_plugins_get("w", disabled, 8);
    world_entry_t **list = worlds_list();
    if (list && list[0]) {
        worlds_uuid_get(list[0]);
        worlds_name_set("w", "Renamed");
    }
    list = worlds_list();
    if (list && list[0] && worlds_open(list[0])) {
        world_entry_t *open = worlds_get();
        for (uint64_t i = 0; i < open->dim_count; ++i) {
            if (!open->dims[i].name || !open->dims[i].root || !open->dims[i].root->IsObject()) {
                fprintf(stderr, "an opened dimension has no name or no object\n");
                abort();
            }
        }
        worlds_reload();
    }
    worlds_shutdown();
    // The folder holds only this input's world.
    fuzz_folder_reset(g_base);
    return 0;
}
