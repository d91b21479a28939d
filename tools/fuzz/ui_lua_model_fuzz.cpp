// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/ui_lua_model_fuzz; seeds in corpus/ui_lua_model (written by
// this driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/ui_lua_model_fuzz -max_len=4096 -max_total_time=600 tools/fuzz/corpus/ui_lua_model
//
// Feeds arbitrary bytes to the view model of a server's window (its definition comes from an outside folder, so
// its Lua side runs in the sandbox session): the input, split at its first NUL, is a JSON text merged into the
// model and a "$" path or `when` condition the widgets would read. The model is dumped as JSON, the dump merged
// into a new window and dumped again; reads, writes, scopes and conditions run on the path. Checks: a dump that
// succeeds is JSON, and JSON to Lua to JSON is stable once made (the first round may drop what the nesting bound
// turned into null; the next round must then give the same document); nothing crashes or leaks.
#include "console/assets.h"
#include "console/console.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "fuzz_support.h"
#include "ui/ui_lua.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t _WINDOW = 11;
constexpr uint64_t _SECOND = 12;
// The dump's room: a model from an input of -max_len bytes fits many times over.
constexpr size_t _DUMP_CAPACITY = 1 << 20;

std::vector<char> g_dump(_DUMP_CAPACITY);
std::vector<char> g_again(_DUMP_CAPACITY);

const char *const _SEEDS[][2] = {
    {R"({"a": 1, "s": "str", "items": [{"name": "x", "n": 1}, {"name": "y", "n": "2"}], "stats": {"hp": 10}})",
     "$.items[2].name"},
    {R"({"list": [1, null, [true, false], {"_hidden": 1, "shown": 2}], "gone": null, "big": 1e300})", "$.list[3][1]"},
    {R"({"a": {"b": {"c": {"d": {"e": {"f": {"g": {"h": {"i": {"j": {"k": {"l": {"m": {"n": {"o": {"p": {"q":
        {"r": {"s": 1}}}}}}}}}}}}}}}}}}})",
     "$.a.b.c.d.e.f.g.h"},
    {R"({"mode": "edit", "count": 5, "empty": "", "1": "one", "": "blank"})", "$.count >= 5"},
    {R"({"t": true})", "not $.t"},
};

void _seeds_write(const char *folder) {
    for (size_t i = 0; i < sizeof(_SEEDS) / sizeof(_SEEDS[0]); ++i) {
        std::string input = std::string(_SEEDS[i][0]) + std::string(1, '\0') + _SEEDS[i][1];
        fuzz_seed_write(folder, "model" + std::to_string(i), input);
    }
}

void _fail(const char *what) {
    fprintf(stderr, "model check failed: %s\n", what);
    abort();
}

void _each(void *, uint32_t, const ui_lua_element_t *element) {
    char text[64];
    double number = 0.0;
    ui_lua_element_string(element, "name", text, sizeof text);
    ui_lua_element_number(element, "n", &number);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    std::string scratch = fuzz_scratch_folder("ui-lua-model-fuzz");
    std::string server = scratch + "/server";
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    fuzz_folder_reset(server + "/base/ui");
    const char *definition = R"({"components": [{"type": "label", "text": "$.s"}]})";
    if (!file_write((server + "/base/ui/w.json").c_str(), definition, strlen(definition))) {
        abort();
    }
    if (!intern_init() || !logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !events_init() || !console_init() ||
        !assets_init() || !assets_folder_load_outside(server.c_str())) {
        abort();
    }
    events_flush();
    atexit([] {
        ui_lua_shutdown();
        assets_shutdown(assets_get());
        console_shutdown();
        events_shutdown();
        logger_shutdown();
        intern_shutdown();
    });
    ui_lua_pump();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    const size_t cut = input.find('\0');
    const std::string json = input.substr(0, cut);
    const std::string path = cut == std::string::npos ? std::string("$") : input.substr(cut + 1).c_str();

    ui_lua_window_open(_WINDOW, "base:ui/w", nullptr);
    if (!ui_lua_window_sandboxed(_WINDOW)) {
        _fail("a server's window does not run in the sandbox");
    }
    ui_lua_model_set_json(_WINDOW, json.c_str());

    if (ui_lua_model_dump(_WINDOW, g_dump.data(), g_dump.size())) {
        const size_t length = strlen(g_dump.data());
        if (length >= g_dump.size() - 1) {
            _fail("a dump filled its room");
        }
        json_document_t first = json_document_make();
        first.Parse(g_dump.data(), length);
        if (first.HasParseError() || !first.IsObject()) {
            _fail("a dump is not a JSON object");
        }
        ui_lua_window_open(_SECOND, "base:ui/w", nullptr);
        ui_lua_model_set_json(_SECOND, g_dump.data());
        if (!ui_lua_model_dump(_SECOND, g_again.data(), g_again.size())) {
            _fail("the dump of a model made from a dump failed");
        }
        json_document_t second = json_document_make();
        second.Parse(g_again.data());
        if (second.HasParseError()) {
            _fail("the dump of a model made from a dump is not JSON");
        }
        ui_lua_window_close(_SECOND);
        if (first != second) {
            // A table past the nesting bound dumps as null, and a null member leaves its key out of the model: the
            // first round may lose those. From then on the rounds must agree.
            ui_lua_window_open(_SECOND, "base:ui/w", nullptr);
            ui_lua_model_set_json(_SECOND, g_again.data());
            if (!ui_lua_model_dump(_SECOND, g_dump.data(), g_dump.size())) {
                _fail("the dump of a model made from a dump failed");
            }
            json_document_t third = json_document_make();
            third.Parse(g_dump.data());
            if (third.HasParseError() || third != second) {
                fprintf(stderr, "second:\n%s\nthird:\n%s\n", g_again.data(), g_dump.data());
                _fail("a model made from its own dump dumps differently");
            }
            ui_lua_window_close(_SECOND);
        }
    }

    double number = 0.0;
    uint8_t truth = 0;
    char text[256];
    ui_lua_bind_number(_WINDOW, path.c_str(), &number);
    ui_lua_bind_bool(_WINDOW, path.c_str(), &truth);
    ui_lua_bind_string(_WINDOW, path.c_str(), text, sizeof text);
    ui_lua_bind_length(_WINDOW, path.c_str());
    ui_lua_array_each(_WINDOW, path.c_str(), _each, nullptr);
    ui_lua_when(_WINDOW, path.c_str());
    ui_lua_scope_push(_WINDOW, path.c_str(), 1);
    ui_lua_bind_string(_WINDOW, "$.name", text, sizeof text);
    ui_lua_bind_set_number(_WINDOW, "$.n", 3.0);
    ui_lua_scope_pop();
    ui_lua_bind_set_string(_WINDOW, path.c_str(), "text");
    ui_lua_bind_set_bool(_WINDOW, path.c_str(), 1);
    const char *keys[] = {"name", "n"};
    const char *values[] = {"z", nullptr};
    ui_lua_model_array_push(_WINDOW, path.c_str(), keys, values, 2, 4);
    ui_lua_model_dump(_WINDOW, g_dump.data(), 512);
    ui_lua_window_close(_WINDOW);
    // The sandbox session ends at the next pump after its last window closed, as once per frame in the client.
    ui_lua_pump();
    return 0;
}
