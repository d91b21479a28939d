// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/net_client_cache_manifest_fuzz; seeds in
// corpus/net_client_cache_manifest (written by this driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/net_client_cache_manifest_fuzz -max_len=4096 -max_total_time=600
//   tools/fuzz/corpus/net_client_cache_manifest
//
// Feeds arbitrary bytes to the client's asset cache as its "manifest.json": the cache is listed as for an
// ASSETS_REQUEST, then updated as at ASSETS_END with two stored bundles and, as obsolete, every key the listing
// gave and the key of every member the file names (a server that knows the cache could name them all). Checks:
// the listing holds no more keys than the file names and they add up to its sum; nothing outside the cache
// folder is removed; the manifest written afterwards is an object that records both stored bundles with their
// keys; nothing crashes or leaks.
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "fuzz_support.h"
#include "net/client_internal.h"
#include "net/packet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_cache;
std::string g_outside; // a file beside the cache folder that no update may remove

// Bundles the cache holds before each input, as the client stored them.
const char *const _FILES[] = {"base/ui/w.json", "base/sounds/a.ogg", "other/lang/en_us.json", "x/y/z/deep.txt"};

const char *const _SEEDS[] = {
    R"({"base/ui/w.json": 12, "base/sounds/a.ogg": 18446744073709551615, "other/lang/en_us.json": 3})",
    R"({"base/ui/w.json": -1, "missing/file.json": 4, "x/y/z/deep.txt": 1.5, "x/y/z/deep.txt": 9})",
    R"({"../outside.txt": 1, "/etc/passwd": 2, "base": 3, ".": 4, "": 5, "base/../../outside.txt": 6})",
    R"([1, 2, 3])",
    R"({"base/ui/w.json": {"nested": 1}, "x": null})",
};

void _seeds_write(const char *folder) {
    for (size_t i = 0; i < sizeof(_SEEDS) / sizeof(_SEEDS[0]); ++i) {
        fuzz_seed_write(folder, "manifest" + std::to_string(i) + ".json", _SEEDS[i]);
    }
}

void _fail(const char *what) {
    fprintf(stderr, "cache manifest check failed: %s\n", what);
    abort();
}

void _bundle_set(packet_asset_bundle_t *bundle, const char *name, uint64_t key) {
    memset(bundle, 0, sizeof *bundle);
    snprintf(bundle->name, sizeof bundle->name, "%s", name);
    bundle->key = key;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    std::string scratch = fuzz_scratch_folder("cache-manifest-fuzz");
    g_cache = scratch + "/cache";
    g_outside = scratch + "/outside.txt";
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    fuzz_folder_reset(g_cache);
    if (!logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !file_write(g_outside.c_str(), "x", 1)) {
        abort();
    }
    atexit([] { logger_shutdown(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The cache as the client left it, then the input as its manifest.
    for (const char *name : _FILES) {
        std::string path = g_cache + "/" + name;
        if (!file_exists(path.c_str()) && (!file_dir_recursive_create(path.substr(0, path.rfind('/')).c_str()) ||
                                           !file_write(path.c_str(), "b", 1))) {
            abort();
        }
    }
    if (!file_write((g_cache + "/manifest.json").c_str(), data, size)) {
        abort();
    }

    uint64_t *values = nullptr;
    uint32_t count = 0;
    uint64_t sum = 0;
    _client_assets_cache_list(g_cache.c_str(), &values, &count, &sum);
    uint64_t added = 0;
    for (uint32_t i = 0; i < count; ++i) {
        added += values[i];
    }
    if (added != sum || (count > 0) != (values != nullptr)) {
        _fail("the listed keys do not add up to their sum");
    }

    // Obsolete: every key listed, and every key the file's members would have.
    std::vector<uint64_t> obsolete(values, values + count);
    mem_free_q(values);
    {
        json_document_t document = json_document_make();
        if (json_depth_ok(reinterpret_cast<const char *>(data), size, nullptr)) {
            document.Parse(reinterpret_cast<const char *>(data), size);
        }
        if (!document.HasParseError() && document.IsObject()) {
            if (count > document.MemberCount()) {
                _fail("the listing holds more keys than the file names");
            }
            for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
                if (it->value.IsUint64()) {
                    obsolete.push_back(net_asset_bundle_key(it->name.GetString(), it->value.GetUint64()));
                }
            }
        } else if (count != 0) {
            _fail("a manifest that is no object listed keys");
        }
    }

    packet_asset_bundle_t bundles[2];
    _bundle_set(&bundles[0], "base/ui/w.json", 0x1111);
    _bundle_set(&bundles[1], "base/new.json", 0x2222);
    packet_assets_manifest_t manifest = {2, bundles, static_cast<uint32_t>(obsolete.size()), obsolete.data()};
    _client_assets_manifest_update(g_cache.c_str(), &manifest, {0, 1});

    if (!file_exists(g_outside.c_str()) || !file_exists(g_cache.c_str())) {
        _fail("an update removed something outside the cache or the cache itself");
    }
    size_t written_size = 0;
    char *written = file_read_alloc((g_cache + "/manifest.json").c_str(), &written_size);
    if (!written) {
        _fail("the update wrote no manifest");
    }
    json_document_t after = json_document_make();
    after.Parse(written, written_size);
    free(written);
    if (after.HasParseError() || !after.IsObject()) {
        _fail("the written manifest is not an object");
    }
    auto first = after.FindMember("base/ui/w.json");
    auto second = after.FindMember("base/new.json");
    if (first == after.MemberEnd() || !first->value.IsUint64() || first->value.GetUint64() != 0x1111 ||
        second == after.MemberEnd() || !second->value.IsUint64() || second->value.GetUint64() != 0x2222) {
        _fail("the written manifest does not record the stored bundles");
    }
    return 0;
}
