// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/client_updater_manifest_fuzz; seeds in
// corpus/client_updater_manifest (written by this driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/client_updater_manifest_fuzz -max_len=4096 -max_total_time=600 tools/fuzz/corpus/client_updater_manifest
//
// Feeds arbitrary bytes to the updater as a manifest whose signature verified (what a release server, or whoever
// holds its key, can send): the updater takes it as the check does, then lists its versions and status. A manifest
// it offers is declined and taken again; the same manifest is taken once more with the version it recorded as
// seen. Checks: a manifest that is not an object fails the check; taking a manifest again that was taken before
// gives the same state (it is never "older than itself"); a declined build is not offered again; every text of the
// status and the version list is terminated within its room; nothing crashes or leaks.
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/version.h"
#include "fuzz_support.h"
#include "shell/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

engine_t g_engine;
std::string g_work; // the updater's working folder
const char *const _URL = "https://updates.example.org/manifest.json";

void _fail(const char *what) {
    fprintf(stderr, "updater manifest check failed: %s\n", what);
    abort();
}

// A manifest of the form a release server writes, offering the version given for this platform.
std::string _manifest(const std::string &latest, const std::string &versions) {
    return "{\"latest\": \"" + latest + "\", \"versions\": [" + versions + "]}";
}

std::string _release(const std::string &version, const std::string &commit) {
    return "{\"version\": \"" + version + "\", \"commit\": \"" + commit +
           "\", \"released\": \"2026-01-02\", \"notes\": \"<b>New</b> things\", \"platforms\": {\"" UPDATER_PLATFORM
           "\": {\"content\": {\"file\": \"content.tar.zst\", \"size\": 1000, \"unpacked\": 4000, \"sha256\": \"" +
           std::string(64, 'a') +
           "\"}, \"client\": {\"file\": \"https://cdn.example.org/client.tar.zst\", \"size\": 10, \"unpacked\": 20, "
           "\"sha256\": \"00\"}}}}";
}

void _seeds_write(const char *folder) {
    fuzz_seed_write(folder, "newer.json",
                    _manifest("99.0.0", _release("99.0.0", "abc1234") + ", " + _release("0.0.1", "old") + ", " +
                                            _release("x", "y")));
    fuzz_seed_write(folder, "running.json",
                    _manifest(version_number_get(), _release(version_number_get(), version_commit_get())));
    fuzz_seed_write(folder, "older.json", _manifest("", _release("0.0.1", "c")));
    fuzz_seed_write(folder, "no_platform.json",
                    R"({"versions": [{"version": "1.2.3.4", "commit": "z", "platforms": {"win": {}}}, 5, null]})");
    fuzz_seed_write(folder, "long_texts.json",
                    _manifest(std::string(40, '9'), _release(std::string(40, '9'), std::string(30, 'c'))));
    fuzz_seed_write(folder, "not_an_object.json", "[1, 2]");
}

// Runs the updater's calls of its scope in the scratch folder.
class _work_folder_t {
public:
    _work_folder_t() : back_(open(".", O_RDONLY | O_DIRECTORY)) {
        if (back_ < 0 || chdir(g_work.c_str()) != 0) {
            abort();
        }
    }
    ~_work_folder_t() {
        if (fchdir(back_) != 0) {
            abort();
        }
        close(back_);
    }
    _work_folder_t(const _work_folder_t &) = delete;
    _work_folder_t &operator=(const _work_folder_t &) = delete;

private:
    int back_;
};

void _terminated(const char *text, size_t room, const char *what) {
    if (strnlen(text, room) >= room) {
        _fail(what);
    }
}

void _status_check(updater_status_t *status) {
    updater_status_get(status);
    _terminated(status->error, sizeof status->error, "the status error");
    _terminated(status->offered_version, sizeof status->offered_version, "the offered version");
    _terminated(status->offered_commit, sizeof status->offered_commit, "the offered commit");
    _terminated(status->notes, sizeof status->notes, "the notes");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    // The updater holds the manifest it took from one input to the next.
    fuzz_leak_check_per_input_off(argc, argv);
    // The updater keeps its records in the working folder's cache: its calls run in a scratch folder, and the
    // fuzzer's own paths (corpus, artifacts) stay relative to the folder it started in.
    std::string scratch = fuzz_scratch_folder("updater-manifest-fuzz");
    std::string logs = scratch + "/logs";
    g_work = scratch + "/work";
    fuzz_folder_reset(logs);
    fuzz_folder_reset(g_work + "/cache");
    _work_folder_t in_work;
    g_engine.host_kind = ENGINE_HOST_CLIENT;
    if (!logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !(g_engine.events = events_init()) ||
        !(g_engine.cmdline = cmdline_init()) || !(g_engine.config = config_init(&g_engine, nullptr)) ||
        !updater_init()) {
        abort();
    }
    atexit([] {
        _work_folder_t in_work;
        updater_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        logger_shutdown();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    _work_folder_t in_work;
    // Each input starts without a manifest seen before and with nothing declined.
    unlink("cache/update-seen.json");
    config_json_set("updater.declined", "[]");
    updater_prompt_take();

    updater_manifest_take(_URL, text, size);
    const int32_t state = updater_state_get();
    {
        json_document_t document = json_document_make();
        if (json_depth_ok(text, size, nullptr)) {
            document.Parse(text, size);
        }
        if ((document.HasParseError() || !document.IsObject()) && state != UPDATER_STATE_FAILED) {
            _fail("a manifest that is no object was taken");
        }
    }
    if (state != UPDATER_STATE_FAILED && state != UPDATER_STATE_UP_TO_DATE && state != UPDATER_STATE_AVAILABLE) {
        _fail("a taken manifest left an unexpected state");
    }
    updater_status_t status;
    _status_check(&status);
    updater_version_t versions[8];
    const uint64_t count = updater_versions_get(versions, 8);
    for (uint64_t i = 0; i < count && i < 8; ++i) {
        _terminated(versions[i].version, sizeof versions[i].version, "a listed version");
        _terminated(versions[i].commit, sizeof versions[i].commit, "a listed commit");
        _terminated(versions[i].released, sizeof versions[i].released, "a listed date");
        _terminated(versions[i].notes, sizeof versions[i].notes, "listed notes");
    }

    const bool prompted = updater_prompt_take();
    if (prompted && state != UPDATER_STATE_AVAILABLE) {
        _fail("a prompt without an offer");
    }
    if (state == UPDATER_STATE_AVAILABLE) {
        updater_decline();
    }
    // The same manifest again, now with its own highest version seen: not older than itself.
    updater_manifest_take(_URL, text, size);
    if (updater_state_get() != state) {
        _fail("the same manifest taken again gave another state");
    }
    if (updater_prompt_take()) {
        _fail("a declined build was offered again");
    }
    _status_check(&status);
    return 0;
}
