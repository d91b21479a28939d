// The test window opened from the client's console under Xvfb and lavapipe, over the menu, with the client's
// own assets: written to build/test-output/ui_test_window.png for a person to look at, and checked where the
// window must differ from the backdrop.
#include "graphics_fixture.h"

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

#include <cstring>
#include <filesystem>
#include <string>

namespace {

class WindowPictureTest : public GraphicsFixture {
protected:
    void TearDown() override {
        if (session_) {
            console_session_destroy(session_);
        }
        ui_shutdown();
        console_shutdown();
        ui_lua_hooks_set(nullptr);
        ui_services_set(nullptr);
        if (locale_) {
            locale_shutdown(locale_);
        }
        GraphicsFixture::TearDown();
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

    locale_iface_t *locale_ = nullptr;
    console_session_t *session_ = nullptr;
};

TEST_F(WindowPictureTest, TheConsoleOpensTheTestWindowOverTheMenu) {
    std::filesystem::copy(test_source_path("assets"), folder() + "/assets",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    graphics_start();
    client_identity_keys_register();
    config_string_set("player.name", "Tester");
    locale_ = locale_init();
    ASSERT_NE(locale_, nullptr);
    ASSERT_NE(console_init(), nullptr);
    ui_windows_install();
    ASSERT_TRUE(ui_init(g));
    assets_finished_event_t finished{};
    events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
    events_dispatch(events_type_register("app:init"), nullptr, 0); // registers the UI commands
    events_flush();
    ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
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
    std::filesystem::copy(test_source_path("assets"), folder() + "/assets",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    graphics_start();
    client_identity_keys_register();
    config_string_set("player.name", "Tester");
    locale_ = locale_init();
    ASSERT_NE(locale_, nullptr);
    ASSERT_NE(console_init(), nullptr);
    ui_windows_install();
    ASSERT_TRUE(ui_init(g));
    assets_finished_event_t finished{};
    events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
    events_dispatch(events_type_register("app:init"), nullptr, 0);
    events_flush();
    ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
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

} // namespace
