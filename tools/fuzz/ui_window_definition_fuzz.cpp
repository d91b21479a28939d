// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/ui_window_definition_fuzz; seeds in
// corpus/ui_window_definition (written by this driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/ui_window_definition_fuzz -max_total_time=600 -rss_limit_mb=2048 tools/fuzz/corpus/ui_window_definition
//
// Feeds arbitrary bytes to the widget parser as the "components" of a window definition a server sends: the JSON
// is parsed, turned into widget records and freed. Trees past the object or depth bounds must be refused, and
// nothing may crash, leak or take memory out of proportion to the input.
#include "engine/json_alloc.h"
#include "fuzz_support.h"
#include "ui/widget.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char *const _SEEDS[] = {
    R"([{"type":"label","text":"hello"},{"type":"button","text":"go","on_click":"x"}])",
    R"([{"type":"container","attributes":{"spacing":4},"components":[{"type":"input","path":"$.a"},
        {"type":"slider","path":"$.v","min":0,"max":10,"step":1},{"type":"checkbox","path":"$.c"}]}])",
    R"([{"type":"image","texture":"base:textures/x","height":32,"style":{"text":"#ff0000","font":"bold"}},
        {"type":"separator"},{"type":"spacer","size":"slot"}])",
    R"([{"type":"container","components":[{"type":"container","components":[{"type":"label","text":"deep"}]}]}])",
};

void _seeds_write(const char *folder) {
    for (size_t i = 0; i < sizeof(_SEEDS) / sizeof(_SEEDS[0]); ++i) {
        fuzz_seed_write(folder, "components" + std::to_string(i) + ".json", _SEEDS[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    json_document_t doc = json_document_make();
    doc.Parse<rapidjson::kParseIterativeFlag>(reinterpret_cast<const char *>(data), size);
    if (doc.HasParseError()) {
        return 0;
    }
    uint64_t count = 0;
    ui_widget_t *widgets = ui_widgets_parse(&doc, &count);
    if (!widgets != (count == 0) || count > UI_WIDGETS_OBJECTS_MAX) {
        abort();
    }
    ui_widgets_free(widgets, count);
    return 0;
}
