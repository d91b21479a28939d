// The test window holding every widget type, under Xvfb and lavapipe with the client's own assets: the stone is
// dragged from one slot to the other by synthetic mouse input, and the window is written to
// build/test-output/<program>/ (before, while dragging and after) for a person to look at.
#include "ui_menu_fixture.h"

#include "client/input.h"
#include "client/window.h"
#include "console/assets.h"
#include "console/console.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/events.h"
#include "shell/identity.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_bindings.h"
#include "ui/ui_lua.h"
#include "ui/widget.h"
#include "ui/window.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

class WidgetsPictureTest : public UiMenuFixture {
protected:
    void mouse(int x, int y, int button_event) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(g->window->sdl);
        e.motion.x = x;
        e.motion.y = y;
        event_push(e);
        if (button_event) {
            SDL_Event b{};
            b.type = static_cast<uint32_t>(button_event);
            b.button.windowID = e.motion.windowID;
            b.button.button = SDL_BUTTON_LEFT;
            b.button.state = button_event == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            b.button.clicks = 1;
            b.button.x = x;
            b.button.y = y;
            event_push(b);
        }
        frames(2);
    }

    // Mean brightness of a rectangle.
    static double mean(const shot_t &s, int x0, int y0, int x1, int y1) {
        double sum = 0;
        int n = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const uint8_t *p = s.pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
                sum += p[0] + p[1] + p[2];
                ++n;
            }
        }
        return n ? sum / n : 0.0;
    }

    static std::string text(uint64_t handle, const char *path) {
        char out[128];
        return ui_lua_bind_string(handle, path, out, sizeof(out)) ? std::string(out) : std::string("<absent>");
    }
};

TEST_F(WidgetsPictureTest, EveryWidgetTypeDrawsAndTheStoneIsDraggedBetweenTheSlots) {
    ASSERT_NO_FATAL_FAILURE(menu_start());
    // The menu's own windows (when it has some) are closed: the test window stands alone over the backdrop.
    ui_window_screen_sync("");
    frames(2);

    // Every type the window uses is one the program knows (an unknown one shows as a red marker on purpose).
    for (const char *type : {"row", "column", "grid", "slot", "bar", "json", "list", "tabs", "scroll", "log", "tile",
                             "key", "tag_slot", "radial", "table", "setting", "keybind"}) {
        EXPECT_TRUE(ui_widget_type_find(type, nullptr)) << type;
    }
    uint64_t handle = ui_window_open("base:ui/test_window");
    ASSERT_NE(handle, 0u);
    frames(4);
    ASSERT_EQ(text(handle, "$.status"), "script running");

    // The window's first row begins with the two slots of 48 pixels.
    ImGuiWindow *window = nullptr;
    for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows) {
        if (strncmp(w->Name, "Test window###", 14) == 0 && !(w->Flags & ImGuiWindowFlags_ChildWindow)) {
            window = w;
        }
    }
    ASSERT_NE(window, nullptr);
    ImVec2 start = window->DC.CursorStartPos;
    int y = static_cast<int>(start.y + 24.0f);
    int ax = static_cast<int>(start.x + 24.0f);
    int bx = static_cast<int>(start.x + 48.0f + ImGui::GetStyle().ItemSpacing.x + 24.0f);
    mouse(4, 4, 0);
    shot_t before = shot("ui_test_window_widgets_before.png");

    mouse(ax, y, 0);
    mouse(ax, y, SDL_MOUSEBUTTONDOWN);
    for (int i = 1; i <= 8; ++i) {
        mouse(ax + (bx - ax) * i / 8, y + 12 * i / 8, 0);
    }
    shot("ui_test_window_widgets_dragging.png");
    mouse(bx, y, SDL_MOUSEBUTTONUP);
    mouse(4, 4, 0);
    frames(2);
    shot_t after = shot("ui_test_window_widgets.png");

    EXPECT_EQ(text(handle, "$.drops"), "1");
    EXPECT_EQ(text(handle, "$.slot_b"), "base:stone");
    EXPECT_EQ(text(handle, "$.count_b"), "12");
    EXPECT_EQ(text(handle, "$.slot_a"), "");
    // The stone's count badge and icon left slot A and arrived in slot B.
    double a_before = mean(before, ax - 20, y - 20, ax + 20, y + 20);
    double a_after = mean(after, ax - 20, y - 20, ax + 20, y + 20);
    double b_before = mean(before, bx - 20, y - 20, bx + 20, y + 20);
    double b_after = mean(after, bx - 20, y - 20, bx + 20, y + 20);
    EXPECT_GT(std::abs(a_after - a_before), 3.0) << a_before << " -> " << a_after;
    EXPECT_GT(std::abs(b_after - b_before), 3.0) << b_before << " -> " << b_after;
    // Away from the slots the window looks the same.
    int x0 = static_cast<int>(window->Pos.x) + 20, y0 = static_cast<int>(window->Pos.y + window->Size.y) - 30;
    EXPECT_NEAR(mean(after, x0, y0, x0 + 60, y0 + 10), mean(before, x0, y0, x0 + 60, y0 + 10), 2.0);
}

} // namespace
