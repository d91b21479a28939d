// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/ui_theme_fuzz; seeds in corpus/ui_theme (written by this
// driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/ui_theme_fuzz -max_total_time=600 -rss_limit_mb=2048 tools/fuzz/corpus/ui_theme
//
// Feeds arbitrary bytes to the theme reader as a server's theme asset ("base:ui/theme" from an outside folder):
// the store parses it, the theme reads its colours, sizes and fonts, and the theme is pushed into an ImGui style
// that then draws a frame. Every size the theme gives must be finite and within its range, every font size
// within the font range, and ImGui must accept the style.
#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "fuzz_support.h"
#include "ui/ui_draw.h"
#include "ui/ui_theme.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_input;

const char *const _SEEDS[] = {
    R"({"colors": {"accent": "#3080FF", "text": "accent", "window_bg": "#10101080"},
        "sizes": {"window_rounding": 6, "window_padding": [12, 10], "alpha": 0.9, "slot": 56},
        "fonts": {"body": {"asset": "base:fonts/ui", "size": 16}, "mono": {"asset": "base:fonts/monospace"}}})",
    R"({"sizes": {"frame_rounding": 1e39, "item_spacing": [-4, 1e300], "alpha": 7},
        "fonts": {"body": {"asset": "base:fonts/ui", "size": 4000}, "bold": {"asset": "x", "size": -1}}})",
    R"({"colors": {"a": "#12345", "b": "later", "later": "#000000ff"}, "sizes": {"odd": [1, 2, 3], "t": "7"}})",
};

void _seeds_write(const char *folder) {
    for (size_t i = 0; i < sizeof(_SEEDS) / sizeof(_SEEDS[0]); ++i) {
        fuzz_seed_write(folder, "theme" + std::to_string(i) + ".json", _SEEDS[i]);
    }
}

void _check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "theme check failed: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    std::string scratch = fuzz_scratch_folder("ui-theme-fuzz");
    g_input = scratch + "/input";
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    fuzz_folder_reset(g_input + "/base/ui");
    if (!intern_init() || !logger_init(logs.c_str(), LOG_FATAL, false, "fuzz") || !events_init() || !assets_init()) {
        abort();
    }
    assets_folder_load_outside(g_input.c_str());
    events_flush();
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.DisplaySize = ImVec2(640, 360);
    io.IniFilename = nullptr;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *file = fopen((g_input + "/base/ui/theme.json").c_str(), "wb");
    if (!file || (size && fwrite(data, 1, size, file) != size) || fclose(file) != 0) {
        abort();
    }
    assets_reload();
    events_flush();
    if (!ui_theme_reload()) {
        return 0;
    }
    const char *name = nullptr;
    double value = 0.0;
    for (uint32_t i = 0; ui_theme_size_at(i, &name, &value); ++i) {
        _check(std::isfinite(value) && value >= 0.0 && value <= UI_THEME_SIZE_LIMIT, "a size out of range");
    }
    for (const char *slot : {"body", "bold", "mono", "mono_bold"}) {
        float font_size = 0.0f;
        if (ui_theme_font_get(slot, nullptr, 0, &font_size)) {
            _check(font_size >= UI_THEME_FONT_SIZE_MIN && font_size <= UI_THEME_FONT_SIZE_MAX, "a font size");
        }
    }
    ImGuiStyle saved = ImGui::GetStyle();
    ui_theme_apply();
    ImGui::NewFrame();
    ImGui::Begin("fuzz");
    ImGui::TextUnformatted("text");
    ImGui::Button("button");
    ImGui::End();
    ImGui::Render();
    ImGui::GetStyle() = saved;
    return 0;
}
