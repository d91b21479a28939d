// Windows over the menu under Xvfb and lavapipe, with the client's own assets: the test window opened from the
// client's console, the settings, and window backgrounds past the UI images' total. The pictures are written to
// build/test-output/<program>/ for a person to look at and checked where they must differ.
#include "ui_menu_fixture.h"

#include "console/assets.h"
#include "console/console.h"
#include "console/console_session.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/events.h"
#include "shell/identity.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_bindings.h"
#include "ui/ui_lua.h"
#include "ui/window.h"

#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Colour {
    const char *name;
    uint8_t r, g, b;
    const char *anchor;
};
// Corners of the screen, each window 200 × 120.
const Colour kColours[] = {
    {"red", 200, 40, 40, "top_left"},
    {"green", 40, 200, 40, "top_right"},
    {"blue", 40, 40, 200, "bottom_left"},
    {"yellow", 200, 200, 40, "bottom_right"},
};

class WindowPictureTest : public UiMenuFixture {
protected:
    void TearDown() override {
        if (session_) {
            console_session_destroy(session_);
        }
        UiMenuFixture::TearDown();
    }

    // Mean brightness of a rectangle.
    static double mean(const shot_t &s, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
        double sum = 0;
        uint64_t n = 0;
        for (uint32_t y = y0; y < y1; ++y) {
            for (uint32_t x = x0; x < x1; ++x) {
                const uint8_t *p = s.pixel(x, y);
                sum += p[0] + p[1] + p[2];
                ++n;
            }
        }
        return n ? sum / static_cast<double>(n) : 0.0;
    }

    // Mean colour of the 40 × 40 square around (x, y).
    static void mean_colour(const shot_t &s, uint32_t x, uint32_t y, double out[3]) {
        out[0] = out[1] = out[2] = 0;
        for (uint32_t py = y - 20; py < y + 20; ++py) {
            for (uint32_t px = x - 20; px < x + 20; ++px) {
                for (int c = 0; c < 3; ++c) {
                    out[c] += s.pixel(px, py)[c] / 1600.0;
                }
            }
        }
    }

    console_session_t *session_ = nullptr;
};

TEST_F(WindowPictureTest, TheConsoleOpensTheTestWindowOverTheMenu) {
    ASSERT_NO_FATAL_FAILURE(menu_start());
    // The menu's own windows are closed so that the backdrop alone is compared with the test window over it.
    ui_window_screen_sync("");
    frames(3);
    shot_t before = shot("ui_test_window_before.png");

    // The client's console: a session of its own thread, as the console window runs one.
    session_ = console_session_create("console");
    ASSERT_NE(session_, nullptr);
    ASSERT_TRUE(console_session_execute(session_, "UI.openWindow(\"base:ui/test_window\", {a = 1})"));
    uint64_t handle = 0;
    ASSERT_TRUE(frames_until([&] {
        // The menu's own windows are open beside it: the test window is found by its key.
        uint64_t handles[8];
        const uint64_t n = ui_window_list(handles, 8);
        for (uint64_t i = 0; i < n; ++i) {
            const ui_window_t *window = ui_window_find(handles[i]);
            if (window && strcmp(window->key, "base:ui/test_window") == 0) {
                handle = handles[i];
                return true;
            }
        }
        return false;
    }));
    frames(4);
    char status[64];
    ASSERT_TRUE(ui_lua_bind_string(handle, "$.status", status, sizeof(status)));
    EXPECT_STREQ(status, "script running");
    char a[16];
    ASSERT_TRUE(ui_lua_bind_string(handle, "$.a", a, sizeof(a)));
    EXPECT_STREQ(a, "1");
    shot_t after = shot("ui_test_window.png");
    ASSERT_EQ(after.width, 640u);
    // The window is centred: its middle differs from the backdrop, the screen's corner (outside the window's
    // 624 × 344) does not.
    EXPECT_GT(std::abs(mean(after, 250, 150, 390, 210) - mean(before, 250, 150, 390, 210)), 10.0);
    EXPECT_LT(std::abs(mean(after, 0, 0, 6, 6) - mean(before, 0, 0, 6, 6)), 3.0);
}

// The settings over the menu, with the client's assets, on the tab with the sliders: each tab shows its whole
// label and each slider its value as its key wants it (whole numbers for whole keys), for a person to look at.
TEST_F(WindowPictureTest, TheSettingsShowWholeTabLabelsAndSliderValuesAsTheirKeysWantThem) {
    ASSERT_NO_FATAL_FAILURE(menu_start());
    ui_window_screen_sync("");
    const uint64_t settings = ui_window_open("base:ui/settings_window");
    ASSERT_NE(settings, 0u);
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_length(settings, "$.tabs") >= 3; }));
    frames(4);
    ImGuiTabBar *bar = nullptr;
    for (int i = 0; i < GImGui->TabBars.GetMapSize(); ++i) {
        if (ImGuiTabBar *candidate = GImGui->TabBars.TryGetMapData(i); candidate && candidate->Tabs.Size >= 3) {
            bar = candidate;
        }
    }
    ASSERT_NE(bar, nullptr);
    for (const ImGuiTabItem &tab : bar->Tabs) {
        SCOPED_TRACE(bar->GetTabName(&tab));
        EXPECT_GE(tab.Width + 0.5f, tab.ContentWidth); // the content width holds the label and its padding
    }
    // The graphics tab, where the sliders are.
    bar->NextSelectedTabId = bar->Tabs[1].ID;
    frames(4);
    shot("ui_settings_window.png");
}

// Four windows whose backgrounds are large images of four colours, with room for two of them: the first two windows
// drawn show their colours, the other two the missing-texture pattern (a magenta and black checker), frame after
// frame. Written to build/test-output/<program>/ui_image_budget.png.
TEST_F(WindowPictureTest, BackgroundsPastTheImagesTotalDrawThePattern) {
    namespace fs = std::filesystem;
    fs::create_directories(folder() + "/assets/base/textures/ui");
    fs::create_directories(folder() + "/assets/base/ui");
    // 1024 × 1024 pixels: 4 MiB each once loaded, two of them in a total of 11 MB beside the menu's backdrop of
    // 960 × 540 (2 MB), which counts in the same total.
    std::vector<uint8_t> rgba(1024 * 1024 * 4);
    for (const Colour &c : kColours) {
        for (size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = c.r;
            rgba[i + 1] = c.g;
            rgba[i + 2] = c.b;
            rgba[i + 3] = 255;
        }
        const std::vector<uint8_t> png = client_png_encode_rgba(rgba.data(), 1024, 1024);
        ASSERT_FALSE(png.empty());
        ASSERT_TRUE(test_write_text(folder() + "/assets/base/textures/ui/bg_" + c.name + ".png",
                                    std::string(png.begin(), png.end())));
        ASSERT_TRUE(test_write_text(
            folder() + "/assets/base/ui/bg_" + c.name + ".json",
            std::string(R"({"attributes": {"title": false, "remember": false, "width": 200, "height": 120, )") +
                R"("anchor": ")" + c.anchor + R"(", "background": {"type": "image", "value": "base:ui/bg_)" + c.name +
                R"(", "mode": "cover"}}, "components": []})"));
    }
    ASSERT_NO_FATAL_FAILURE(menu_start());
    config_int_set("ui.image_cache_mb", 11);
    ui_window_screen_sync("");
    for (const Colour &c : kColours) {
        ASSERT_NE(ui_window_open((std::string("base:ui/bg_") + c.name).c_str()), 0u) << c.name;
    }
    frames(6);
    const shot_t s = shot("ui_image_budget.png");
    ASSERT_EQ(s.width, 640u);
    const uint32_t centres[4][2] = {{100, 60}, {540, 60}, {100, 300}, {540, 300}};
    int coloured = 0;
    int patterned = 0;
    for (int i = 0; i < 4; ++i) {
        const Colour &c = kColours[i];
        double m[3];
        mean_colour(s, centres[i][0], centres[i][1], m);
        const bool own = std::abs(m[0] - c.r) < 12 && std::abs(m[1] - c.g) < 12 && std::abs(m[2] - c.b) < 12;
        // The checker: half magenta, half black.
        const bool pattern = m[0] > 90 && m[0] < 165 && m[2] > 90 && m[2] < 165 && m[1] < 20;
        EXPECT_TRUE(own || pattern) << c.name << ": " << m[0] << " " << m[1] << " " << m[2];
        coloured += own;
        patterned += pattern;
    }
    EXPECT_EQ(coloured, 2);
    EXPECT_EQ(patterned, 2);
}

} // namespace
