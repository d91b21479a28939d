// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/locale_fuzz; seeds in corpus/locale (written by this
// driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/locale_fuzz -max_len=4096 -max_total_time=600 tools/fuzz/corpus/locale
//
// Feeds arbitrary bytes to the locale as a server's translation file: the input is "base/lang/en_us.json" of an
// outside folder loaded over the client's own translations, the store merges the two, and the locale loads the
// language again after the reload (on the event bus, as the running client does). Every translation must then be
// found by its key and be a whole text, over-long keys and paths must be left out, the language list must hold
// codes and names within their bounds, and nothing may crash or leak.
#include "console/assets.h"
#include "console/console.h"
#include "console/locale.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

engine_t g_engine;
std::string g_input_file;

// The client's own translations the server's file merges into.
const char *const _OWN = R"({"lang_name": "English", "ui": {"title": "Holmgar", "quit": "Quit"},
    "loading": {"downloading_assets": "Downloading"}})";

const char *const _SEEDS[] = {
    R"({"lang_name": "Server English", "ui": {"title": "<b>Server</b> world", "extra": {"deep": "x"}}})",
    R"({"ui": {"title": null, "quit": 5, "list": ["a", "b"]}, "chat": {"join": "%s joined"}, "lang_name": 7})",
    R"({"a": {"b": {"c": {"d": {"e": {"f": {"g": {"h": {"i": {"j": {"k": "deep"}}}}}}}}}}})",
    R"(["not", "an", "object"])",
    R"({"\u0000nul": "t\u0000ext", "emoji": "\ud83d\ude00", "bad": "\ud800"})",
};

void _seeds_write(const char *folder) {
    for (size_t i = 0; i < sizeof(_SEEDS) / sizeof(_SEEDS[0]); ++i) {
        fuzz_seed_write(folder, "lang" + std::to_string(i) + ".json", _SEEDS[i]);
    }
    std::string long_key = "{\"" + std::string(120, 'k') + "\": {\"" + std::string(20, 'm') + "\": \"long\"}}";
    fuzz_seed_write(folder, "long_key.json", long_key);
}

void _fail(const char *what) {
    fprintf(stderr, "locale check failed: %s\n", what);
    abort();
}

// Whether every member name of the object and its objects is a plain name: no NUL, no ".", no name twice in one
// object (each would let two paths give one key, which the check below does not model).
bool _names_plain(const json_value_t &object) {
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        const char *name = member->name.GetString();
        if (strlen(name) != member->name.GetStringLength() || strchr(name, '.') || object.FindMember(name) != member ||
            (member->value.IsObject() && !_names_plain(member->value))) {
            return false;
        }
    }
    return true;
}

// The translations the object gives, the later of two equal keys winning, as the locale flattens them.
void _expected_add(const json_value_t &object, const std::string &path, std::map<std::string, std::string> *out) {
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        std::string dotted = path.empty() ? member->name.GetString() : path + "." + member->name.GetString();
        std::string key = "base:" + dotted;
        if (key.size() > LOCALE_KEY_MAX) {
            continue;
        }
        if (member->value.IsObject()) {
            _expected_add(member->value, dotted, out);
        } else if (member->value.IsString()) {
            (*out)[key] = std::string(member->value.GetString(), member->value.GetStringLength());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    // What a reload replaces is freed on the reclaimer's thread after the input (see below).
    fuzz_leak_check_per_input_off(argc, argv);
    // The first start picks the system's language; this run wants the default.
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    std::string scratch = fuzz_scratch_folder("locale-fuzz");
    std::string own = scratch + "/own";
    std::string input = scratch + "/input";
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    fuzz_folder_reset(own + "/base/lang");
    fuzz_folder_reset(input + "/base/lang");
    g_input_file = input + "/base/lang/en_us.json";
    if (!file_write((own + "/base/lang/en_us.json").c_str(), _OWN, strlen(_OWN)) ||
        !file_write(g_input_file.c_str(), "{}", 2)) {
        abort();
    }
    g_engine.host_kind = ENGINE_HOST_CLIENT;
    if (!intern_init() || !logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !(g_engine.events = events_init()) ||
        !(g_engine.cmdline = cmdline_init()) || !console_init() ||
        !(g_engine.config = config_init(&g_engine, nullptr)) || !assets_init() || !assets_folder_load(own.c_str()) ||
        !assets_folder_load_outside(input.c_str())) {
        abort();
    }
    events_flush();
    locale_iface_t *locale = locale_init();
    if (!locale) {
        abort();
    }
    events_flush();
    atexit([] {
        locale_shutdown(locale_instance_get());
        assets_shutdown(assets_get());
        config_shutdown();
        console_shutdown();
        cmdline_shutdown();
        events_shutdown();
        logger_shutdown();
        intern_shutdown();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!file_write(g_input_file.c_str(), data, size)) {
        abort();
    }
    // The locale loads again on the event bus once the store has reloaded, as in the client. The reload runs inside
    // a read section, so that it does not wait for the grace period that frees what it replaced (a few
    // milliseconds, most of an input's time): the frees run later on the reclaimer's thread.
    {
        reclaim_read_scope_t read;
        assets_reload();
    }
    events_flush();

    {
        json_document_t own = json_document_make();
        own.Parse(_OWN);
        json_document_t theirs = json_document_make();
        if (json_depth_ok(reinterpret_cast<const char *>(data), size, nullptr)) {
            theirs.Parse(reinterpret_cast<const char *>(data), size);
        }
        // Only where the server's file is an object of plain names that shares no top-level member with the
        // client's is the merge plain enough to know the outcome: then every text member is a translation under
        // its path.
        bool plain = !theirs.HasParseError() && theirs.IsObject() && _names_plain(theirs);
        if (plain) {
            for (auto member = theirs.MemberBegin(); member != theirs.MemberEnd(); ++member) {
                plain = plain && !own.HasMember(member->name);
            }
        }
        std::map<std::string, std::string> expected;
        if (plain) {
            _expected_add(theirs, "", &expected);
        }
        for (const auto &[key, text] : expected) {
            const char *found = locale_find(key.c_str());
            if (!found) {
                _fail("a translation of the file is not found by its key");
            }
            if (strncmp(found, text.c_str(), text.size() + 1) != 0) {
                _fail("a translation is not the file's text");
            }
        }
    }

    for (const char *key : {"base:ui.title", "base:ui.quit", "base:lang_name", "base:loading.downloading_assets",
                            "base:missing.key", "ui.title"}) {
        const char *text = locale_get(key);
        if (!text) {
            _fail("a lookup gave no text");
        }
        (void)strlen(text);
        locale_key_qualify("base:ui", key);
    }
    locale_language_t *languages = nullptr;
    size_t count = locale_languages_list(&languages);
    for (size_t i = 0; i < count; ++i) {
        if (strnlen(languages[i].code, sizeof languages[i].code) > LOCALE_CODE_MAX ||
            strnlen(languages[i].name, sizeof languages[i].name) > LOCALE_NAME_MAX) {
            _fail("a listed language is not terminated within its bounds");
        }
    }
    mem_free(languages);
    char code[LOCALE_CODE_MAX + 1];
    locale_code_get(code);
    if (strcmp(code, "en_us") != 0) {
        _fail("the language changed");
    }
    return 0;
}
