// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/config_fuzz.
//
// Feeds arbitrary bytes to the configuration registry as its file, with keys of every type registered
// over it (some nested, one inside a member that may hold anything). Whatever the file holds, the
// values read must survive a rewrite: after persisting, a registry started again on the rewritten file
// reads the same values.
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "fuzz_support.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

engine_t g_engine;
std::string g_folder;
std::string g_path;

struct _values_t {
    int64_t number = 0;
    bool flag = false;
    double fraction = 0;
    std::string text;
    std::string json;
    int64_t deep = 0;

    bool operator==(const _values_t &o) const {
        // A float that is not a number has no JSON form, so it never comes back; compare bit patterns
        // otherwise, so that -0 and 0 are told apart.
        return number == o.number && flag == o.flag && memcmp(&fraction, &o.fraction, sizeof fraction) == 0 &&
               text == o.text && json == o.json && deep == o.deep;
    }
};

void _register() {
    const config_meta_t none{};
    config_meta_t ranged{};
    ranged.min = -1000;
    ranged.max = 1000;
    config_int_register("number", 7, "", ranged);
    config_bool_register("graphics.vsync", true, "", none);
    config_float_register("graphics.fov", 90.5, "", none);
    config_string_register("name", "server", "", none);
    config_json_register("rules", "[1,2]", "", none);
    config_int_register("a.b.c.d", -3, "", none);
}

std::string _take(char *text) {
    std::string out = text ? text : "";
    mem_free(text);
    return out;
}

_values_t _read() {
    _values_t v;
    v.number = config_int_get("number");
    v.flag = config_bool_get("graphics.vsync");
    v.fraction = config_float_get("graphics.fov");
    v.text = _take(config_string_get("name"));
    v.json = _take(config_json_get("rules"));
    v.deep = config_int_get("a.b.c.d");
    return v;
}

// Seeds: files the registry wrote itself, with default values, changed values and members that no key
// claims.
void _seeds_write(const char *folder) {
    struct seed_t {
        const char *name;
        const char *before; // the file the registry starts on, or null for none
        void (*change)();
    };
    const seed_t seeds[] = {
        {"defaults", nullptr, [] {}},
        {"changed", nullptr,
         [] {
             config_int_set("number", -1000);
             config_bool_set("graphics.vsync", false);
             config_float_set("graphics.fov", 1e-7);
             config_string_set("name", "h\xc3\xa9llo \"quoted\"\n");
             config_json_set("rules", "{\"a\":[true,null,{\"b\":1.5}]}");
         }},
        {"unclaimed_members", "{\"plugin\":{\"x\":[1,{\"y\":\"z\"}]},\"graphics\":{\"mode\":\"full\"},\"a\":5}",
         [] { config_int_set("a.b.c.d", 99); }},
    };
    for (const seed_t &seed : seeds) {
        fuzz_folder_reset(g_folder);
        if (seed.before && !file_write(g_path.c_str(), seed.before, strlen(seed.before))) {
            abort();
        }
        if (!config_init(&g_engine, g_path.c_str())) {
            abort();
        }
        _register();
        seed.change();
        config_persist();
        config_shutdown();
        size_t size = 0;
        char *bytes = file_read_alloc(g_path.c_str(), &size);
        if (!bytes) {
            abort();
        }
        fuzz_seed_write(folder, seed.name, bytes, size);
        free(bytes);
    }
}

// The float read from the file must be the number the file holds: RapidJSON's ordinary parsing (which
// has none of the full-precision parser's faults) is the reference, within a relative 1e-9.
void _check_fov(const uint8_t *data, size_t size, double value) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (!json_depth_ok(text.data(), text.size(), nullptr)) {
        return;
    }
    rapidjson::Document reference;
    reference.Parse(text.c_str(), text.size());
    if (reference.HasParseError() || !reference.IsObject()) {
        return;
    }
    auto graphics = reference.FindMember("graphics");
    if (graphics == reference.MemberEnd() || !graphics->value.IsObject()) {
        return;
    }
    auto fov = graphics->value.FindMember("fov");
    if (fov == graphics->value.MemberEnd() || !fov->value.IsNumber()) {
        return;
    }
    // The registry reads the first member of a name; the reference too (FindMember).
    double expected = fov->value.GetDouble();
    if (!std::isfinite(expected) || std::fabs(expected) > 1e308) {
        return; // refused by the reader (out of range), so the default stays
    }
    if (std::fabs(value - expected) > 1e-9 * std::fabs(expected) && !(expected == 0 && std::fabs(value) < 1e-300)) {
        fprintf(stderr, "graphics.fov read as %.17g, the file holds %.17g\n", value, expected);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string scratch = fuzz_scratch_folder("config-fuzz");
    g_folder = scratch + "/config";
    g_path = g_folder + "/server.json";
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    g_engine.events = events_init();
    g_engine.cmdline = cmdline_init();
    g_engine.host_kind = ENGINE_HOST_SERVER;
    if (!logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !g_engine.events || !g_engine.cmdline) {
        abort();
    }
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    atexit([] {
        cmdline_shutdown();
        events_shutdown();
        logger_shutdown();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_folder_reset(g_folder);
    if (!file_write(g_path.c_str(), data, size)) {
        abort();
    }
    if (!config_init(&g_engine, g_path.c_str())) {
        abort();
    }
    _register();
    _values_t first = _read();
    _check_fov(data, size, first.fraction);
    bool persisted = config_persist();
    config_shutdown();
    if (!persisted) {
        return 0;
    }

    if (!config_init(&g_engine, g_path.c_str())) {
        abort();
    }
    _register();
    _values_t again = _read();
    config_shutdown();
    if (!(again == first) && !(first.fraction != first.fraction)) {
        fprintf(stderr, "a value read from the file did not survive its rewrite\n");
        abort();
    }
    return 0;
}
