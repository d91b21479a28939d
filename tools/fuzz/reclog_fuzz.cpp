// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/reclog_fuzz.
//
// Feeds arbitrary bytes to the record log's open as the whole content of a log file: torn and damaged
// records, records of any size and key, trailing bytes. Whatever the open makes of the file, every record
// it indexed must load; a compaction must keep exactly those records, and so must opening the compacted
// file again.
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/reclog.h"
#include "fuzz_support.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

const char g_tag[] = "fuzz-v1";
std::string g_folder;
std::string g_path;

reclog_options_t _options() {
    return reclog_options_t{g_tag,  static_cast<uint16_t>(sizeof(g_tag) - 1), 0, 0, 0, 0, nullptr, nullptr, nullptr,
                            nullptr};
}

using Records = std::vector<std::pair<std::array<uint32_t, 3>, std::vector<uint8_t>>>;

// Every indexed record with its payload, sorted by key; a record that does not load ends the run.
Records _records(reclog_t *log) {
    std::vector<std::array<uint32_t, 3>> keys;
    reclog_index_walk(
        log,
        [](const reclog_entry_view_t *view, void *user) {
            static_cast<std::vector<std::array<uint32_t, 3>> *>(user)->push_back(
                {view->key[0], view->key[1], view->key[2]});
            return true;
        },
        &keys);
    Records out;
    for (const std::array<uint32_t, 3> &key : keys) {
        uint32_t size = 0;
        void *payload = reclog_load_alloc(log, key.data(), &size, nullptr);
        if (!payload) {
            fprintf(stderr, "an indexed record did not load\n");
            abort();
        }
        const uint8_t *bytes = static_cast<const uint8_t *>(payload);
        out.emplace_back(key, std::vector<uint8_t>(bytes, bytes + size));
        mem_free(payload);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool _save(reclog_t *log, uint32_t a, uint32_t b, const std::string &payload) {
    const uint32_t key[3] = {a, b, a ^ b};
    return reclog_save(log, key, payload.data(), static_cast<uint32_t>(payload.size()),
                       reclog_hash(payload.data(), payload.size()), static_cast<uint32_t>(payload.size()));
}

// Seeds: logs written by the record log itself.
void _seeds_write(const char *folder) {
    reclog_options_t options = _options();
    struct seed_t {
        const char *name;
        void (*fill)(reclog_t *log);
    };
    const seed_t seeds[] = {
        {"header_only", [](reclog_t *) {}},
        {"three_records",
         [](reclog_t *log) {
             _save(log, 1, 0, "first");
             _save(log, 2, 7, std::string(300, 'b'));
             _save(log, 3, 9, "third record");
         }},
        {"overwritten_keys",
         [](reclog_t *log) {
             for (uint32_t i = 0; i < 6; ++i) {
                 _save(log, i % 3, 1, "version " + std::to_string(i));
             }
         }},
        {"page_sized_payloads",
         [](reclog_t *log) {
             _save(log, 5, 5, std::string(5000, 'x'));
             _save(log, 6, 6, std::string(4096, 'y'));
         }},
    };
    for (const seed_t &seed : seeds) {
        fuzz_folder_reset(g_folder);
        reclog_t *log = reclog_create(g_path.c_str(), &options);
        if (!log) {
            abort();
        }
        seed.fill(log);
        reclog_destroy(log);
        size_t size = 0;
        char *bytes = file_read_alloc(g_path.c_str(), &size);
        if (!bytes) {
            abort();
        }
        fuzz_seed_write(folder, seed.name, bytes, size);
        free(bytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string scratch = fuzz_scratch_folder("reclog-fuzz");
    g_folder = scratch + "/log";
    g_path = g_folder + "/chunks.hmr";
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    if (!logger_init(logs.c_str(), LOG_FATAL, false, "fuzz")) {
        abort();
    }
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        logger_shutdown();
        exit(0);
    }
    atexit([] { logger_shutdown(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_folder_reset(g_folder);
    if (!file_write(g_path.c_str(), data, size)) {
        abort();
    }
    reclog_options_t options = _options();
    reclog_t *log = reclog_create(g_path.c_str(), &options);
    if (!log) {
        return 0; // unknown format
    }
    Records opened = _records(log);
    reclog_compact(log);
    if (_records(log) != opened) {
        fprintf(stderr, "a compaction changed the records\n");
        abort();
    }
    reclog_destroy(log);

    log = reclog_create(g_path.c_str(), &options);
    if (!log || _records(log) != opened) {
        fprintf(stderr, "the compacted log did not open with the same records\n");
        abort();
    }
    reclog_destroy(log);
    return 0;
}
