// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/content_fuzz.
//
// Feeds arbitrary bytes to the content definition parsers. The input is "<kind>\n<JSON>": the kind is the
// folder of one definition kind ("blocks", "items", "shapes", "climates", "weather", "actions",
// "multiblocks", "tags/blocks" or "tags/items") and the JSON becomes the asset "x:<kind>/fz" of the asset
// store, in the folder of a small pack of valid definitions that it may refer to or clash with. The store is
// reloaded, so every kind's registry rescans (parses its definitions; the blocks and items expand their
// templates), and the tags are queried; nothing may crash, and nothing may be left unfreed when the
// registries and the store stop (every 512 inputs and at exit).
//
// The pack and the input share one folder: the reload walks every folder of the store for each input, and
// every folder it opens costs system calls.
#include "console/assets.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"
#include "content/tags.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/reclaim.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string g_pack; // the valid definitions, and the input's definition beside them

const char *const _KINDS[] = {"blocks",  "items",       "shapes",      "climates",  "weather",
                              "actions", "multiblocks", "tags/blocks", "tags/items"};

// A small pack the input may refer to or clash with (definitions of the kind the tests use): a shape,
// blocks with a template over a block tag, and an item template.
struct _pack_file_t {
    const char *path;
    const char *json;
};
const _pack_file_t _PACK[] = {
    {"x/shapes/cube.json", R"({"volume": 1})"},
    {"x/blocks/stone.json", R"({"texture": "x:stone", "properties": {"density": 2600, "hardness": 6}})"},
    {"x/blocks/oak.json", R"({"texture": "x:oak", "tints": ["#a08050"], "properties": {"density": 700}})"},
    {"x/blocks/planks.json", R"({"variants": {"materials": "#x:woods"}, "tags": ["x:boards"]})"},
    {"x/tags/blocks/woods.json", R"({"values": ["x:oak", "x:stone"]})"},
    {"x/items/stick.json", R"({"texture": "x:stick", "variants": {"materials": "#x:woods"}})"},
};

// Writes the file, making its folder first when it is not there yet.
void _write(const std::string &path, const void *bytes, size_t size) {
    if (file_write(path.c_str(), bytes, size)) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    if (!file_write(path.c_str(), bytes, size)) {
        abort();
    }
}

// Seeds: the pack's own definitions, each as the input of its kind.
void _seeds_write(const char *folder) {
    for (const _pack_file_t &file : _PACK) {
        std::string path = file.path + strlen("x/");
        std::string kind = path.substr(0, path.rfind('/'));
        std::string name = path;
        for (char &c : name) {
            c = c == '/' ? '_' : c;
        }
        fuzz_seed_write(folder, name, kind + "\n" + file.json);
    }
}

} // namespace

namespace {

assets_iface_t *g_assets = nullptr;
uint32_t g_runs = 0;
// Inputs between two fresh starts of the store and the registries. Every id an input brings keeps its registry
// entry (and its index) for as long as the registry lives, so the registries grow with the inputs seen; a fresh
// start bounds that, and keeps what an input does close to what it does after a start of its own. A start
// rebuilds every registry (its 65,536 places of definitions and the store's first load), about as much work as
// forty inputs: every 512 inputs that was 7 % of the run, and the coverage of the start was credited to the input
// that happened to come next. A run of 45,000 inputs without one stayed at 160 MB.
constexpr uint32_t _RESTART_EVERY = 4096;

void _start() {
    g_assets = assets_init();
    if (!g_assets) {
        abort();
    }
    assets_folder_load(g_pack.c_str());
    events_flush();
    if (!registries_init()) {
        abort();
    }
    events_flush();
}

void _stop() {
    registries_shutdown(nullptr);
    assets_shutdown(g_assets);
    g_assets = nullptr;
    events_flush();
}

} // namespace

// AddressSanitizer keeps freed memory aside (256 MB by default) so that a late use of it is caught. An input frees
// about 60 KB (the store's documents, the definitions its rescans replace), so 2 MB still holds what the last thirty
// or so inputs freed. A larger quarantine hands each allocation memory that left the caches long ago: at 16 MB the
// first touch of a chunk's shadow was most of the allocator's time. Allocation and free stacks keep their 10
// innermost frames instead of 30, which still reach from the allocation up into the definition code; a reproducer
// can be run again with ASAN_OPTIONS=malloc_context_size=30 for whole stacks.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=2:malloc_context_size=10";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    std::string scratch = fuzz_scratch_folder("content-fuzz");
    g_pack = scratch + "/pack";
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    if (!intern_init() || !logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !events_init()) {
        abort();
    }
    atexit([] {
        if (g_assets) {
            _stop();
        }
        events_shutdown();
        logger_shutdown();
        intern_shutdown();
    });
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    for (const _pack_file_t &file : _PACK) {
        _write(g_pack + "/" + file.path, file.json, strlen(file.json));
    }
    // Every input's rescan retires the definitions it replaces, so each input ends holding more memory
    // than it started with; the leak check per input would run (and, as RapidJSON keeps flags in its
    // pointers, misread the store's documents) every time. Leaks still show at exit, when everything
    // has been stopped.
    static char no_leak_check[] = "-detect_leaks=0";
    static std::vector<char *> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, no_leak_check);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    _start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *newline = static_cast<const uint8_t *>(memchr(data, '\n', size));
    if (!newline) {
        return 0;
    }
    std::string kind(reinterpret_cast<const char *>(data), static_cast<size_t>(newline - data));
    bool known = false;
    for (const char *k : _KINDS) {
        known = known || kind == k;
    }
    if (!known) {
        return 0;
    }
    if (++g_runs % _RESTART_EVERY == 0) {
        _stop();
        _start();
    }
    // The input's file replaces the last one: in place when the kind is the same; otherwise the last file goes,
    // and with it its kind's folder when the pack has nothing there.
    static std::string last_kind;
    if (kind != last_kind) {
        if (!last_kind.empty()) {
            std::error_code ignored;
            std::filesystem::remove(g_pack + "/x/" + last_kind + "/fz.json", ignored);
            std::filesystem::remove(g_pack + "/x/" + last_kind, ignored); // only when empty
        }
        last_kind = kind;
    }
    _write(g_pack + "/x/" + kind + "/fz.json", newline + 1, size - static_cast<size_t>(newline - data) - 1);
    {
        reclaim_read_scope_t read;
        assets_reload();
    }
    events_flush();
    const char *members[64];
    tags_members_get("blocks", "x:fz", members, 64);
    tags_members_get("items", "x:fz", members, 64);
    tags_of_member("blocks", "x:stone", members, 64);
    blocks_def_get("x:fz");
    items_def_get("x:fz");
    return 0;
}
