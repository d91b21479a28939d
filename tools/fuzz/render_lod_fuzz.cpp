// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/render_lod_fuzz; run with e.g.
//   mkdir -p /tmp/lod-corpus && build-fuzz/render_lod_fuzz /tmp/lod-corpus tools/fuzz/corpus/render_lod \
//     -max_total_time=60
// (new inputs go to the first folder, so the committed seeds stay as the code's own writers made them)
//
// Feeds arbitrary bytes to the far-terrain decoders of untrusted data: LOD chunk records as the disk cache
// returns them, stored (compressed) payloads of the disk cache, and height summaries for synthetic chunks (see
// render_lod_fuzz.h for the input's layout). A refused input must leave nothing behind (the leak checker
// watches); an accepted chunk is meshed at every level and must write a record that parses back to the same
// bytes. The block registry holds the few blocks the seed corpus names, with their models baked.
#include "render_lod_fuzz.h"

#include "console/assets.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "content/registry.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "render/model_bake.h"
#include "render/render_tables.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

char g_folder[] = "/tmp/render-lod-fuzz-XXXXXX";
lod_cache_t *g_cache = nullptr;
std::vector<model_baked_t> g_models;

} // namespace

// AddressSanitizer keeps freed memory aside (256 MB by default) so that a late use of it is caught; each input
// allocates and frees the levels, maps and records of far-terrain chunks, and cycling through that much memory handed
// nearly every allocation fresh pages to fault in (a quarter of an input's time and more). 64 MB still holds what many
// inputs freed, far more than an input's own memory.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=64";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!mkdtemp(g_folder)) {
        abort();
    }
    const std::string root = g_folder;
    for (const auto &f : render_lod_fuzz_content()) {
        const std::filesystem::path path = std::filesystem::path(root) / "assets" / f.first;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << f.second;
    }
    if (!intern_init() || !logger_init(g_folder, LOG_FATAL, false, "fuzz") || !events_init() || !assets_init() ||
        !assets_folder_load((root + "/assets").c_str())) {
        abort();
    }
    events_flush();
    if (!registries_init()) {
        abort();
    }
    events_flush();
    g_models.assign(65536, model_baked_t{});
    registry_iterate(
        blocks_registry_get(),
        [](const registry_entry_t *entry, void *) {
            model_bake(static_cast<const block_def_t *>(entry->definition), &g_models[entry->index]);
        },
        nullptr);
    r_render_tables_set(g_models.data(), static_cast<uint32_t>(g_models.size()), nullptr, 0);
    g_cache = lod_cache_create(1ull << 30);
    if (g_cache == nullptr) {
        abort();
    }
    atexit([] {
        lod_cache_destroy(g_cache);
        r_render_tables_set(nullptr, 0, nullptr, 0);
        for (model_baked_t &m : g_models) {
            model_baked_free(&m);
        }
        registries_shutdown(nullptr);
        assets_shutdown(assets_get());
        events_shutdown();
        logger_shutdown();
        intern_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(g_folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (render_lod_fuzz_one(g_cache, data, size) == RENDER_LOD_FUZZ_BROKEN) {
        fprintf(stderr, "an accepted far-terrain chunk broke an invariant\n");
        abort();
    }
    return 0;
}
