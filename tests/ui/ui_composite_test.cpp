// The composite elements in a headless ImGui frame with synthetic mouse and keys: slot clicks and drag and drop,
// the log view's fitting, selection and copy, and the rules of the radial menu and the key cap.
#include "ui_fixture.h"

#include "ui/ui_composite.h"
#include "ui/ui_draw.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- pure rules

TEST(UiRadialIndex, SegmentsStartStraightUpAndFollowClockwise) {
    struct Case {
        float dx, dy;
        uint32_t count;
        int32_t index;
    } cases[] = {
        {0, -100, 4, 0},  // straight up
        {100, 0, 4, 1},   // right (clockwise on screen)
        {0, 100, 4, 2},   // down
        {-100, 0, 4, 3},  // left
        {60, -70, 4, 0},  // right of up, inside the top wedge
        {75, -70, 4, 1},  // past its edge at 45°
        {0, 0, 4, -1},    // the centre, inside the inner radius
        {0, -30, 4, -1},  // inside the inner radius of 40
        {0, -189, 4, 0},  // within radius + 40
        {0, -191, 4, -1}, // beyond it
        {0, -100, 0, -1}, // no items
        {0, -100, 1, 0},  // one item covers the whole ring
        {-100, 1, 3, 2},  // three items: the left wedge is the last
        {100, 1, 3, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ui_radial_index(c.dx, c.dy, c.count, 150.0f, 40.0f), c.index)
            << "pointer " << c.dx << "," << c.dy << " count " << c.count;
    }
}

TEST(UiKeycap, BindingNamesBecomeShortCaps) {
    struct Case {
        const char *binding;
        const char *text;
    } cases[] = {
        {"A", "a"},
        {"Shift+A", "A"},
        {"Ctrl+A", "^a"},
        {"Ctrl+Shift+A", "^A"},
        {"Left Shift", "Shift"},
        {"Right Ctrl", "Ctrl"},
        {"", "?"},
        {"F1", "F1"},
        {"Space", "Space"},
        {"Shift+Left Alt", "Alt"},
        {"Abcdefghijklmnopqrstuvwxyz", "Abcdefghijklmnopqrstuvw"},
    };
    for (const Case &c : cases) {
        char out[32];
        ui_keycap_text(c.binding, out, sizeof(out));
        EXPECT_STREQ(out, c.text) << c.binding;
    }
    char key[96];
    ASSERT_TRUE(ui_keycap_texture_key("Mouse Left", key, sizeof(key)));
    EXPECT_STREQ(key, "base:textures/ui/input/mouse_left");
    ASSERT_TRUE(ui_keycap_texture_key("Wheel Up", key, sizeof(key)));
    EXPECT_STREQ(key, "base:textures/ui/input/wheel_up");
    EXPECT_FALSE(ui_keycap_texture_key("Left Shift", key, sizeof(key)));
}

// ---- drawn in frames

// What the frame function draws and what it reports back.
struct CompositeScene {
    ui_slot_desc_t a{};
    ui_slot_desc_t b{};
    ui_slot_result_t ra{};
    ui_slot_result_t rb{};
    bool dropped_on_b = false;
    ui_slot_result_t drop{};
    // the log
    const ui_log_line_t *lines = nullptr;
    uint64_t count = 0;
    ui_log_state_t log{-1, 0, 0, 0, 0, 0};
    bool rich = false;
    float log_h = 200.0f;
};
CompositeScene g_scene;

void _begin_window() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(640, 360));
    ImGui::Begin("composite", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
}

void _draw_slots() {
    _begin_window();
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    ui_slot(&g_scene.a, &g_scene.ra);
    ImGui::SetCursorScreenPos(ImVec2(200, 20));
    ui_slot(&g_scene.b, &g_scene.rb);
    if (g_scene.rb.drop_kind) {
        g_scene.dropped_on_b = true;
        g_scene.drop = g_scene.rb;
    }
    ImGui::End();
}

void _draw_log() {
    _begin_window();
    ImGui::SetCursorScreenPos(ImVec2(10, 10));
    ui_log("##test_log", 300.0f, g_scene.log_h, g_scene.lines, g_scene.count, &g_scene.log, g_scene.rich);
    ImGui::End();
}

ui_slot_desc_t _slot(const char *id, const char *item, uint32_t drag_kind, uint32_t accept_mask) {
    ui_slot_desc_t desc{};
    desc.id = id;
    desc.item = item;
    desc.count = item ? 12 : 0;
    desc.size = 56.0f;
    desc.drag_kind = drag_kind;
    desc.drag_slot = 7;
    desc.drag_hand = 1;
    desc.accept_mask = accept_mask;
    return desc;
}

class UiCompositeTest : public UiHeadlessFixture {
protected:
    void SetUp() override {
        UiHeadlessFixture::SetUp();
        start();
        g_scene = CompositeScene();
        ImGuiIO &io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_A] = 'a';
        io.KeyMap[ImGuiKey_C] = 'c';
        io.KeyMap[ImGuiKey_Escape] = 27;
    }

    // One frame with the mouse at (x, y), the left button as given.
    void at(void (*fn)(void), float x, float y, bool down) {
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
        frame(fn);
    }

    // Presses at from, moves in steps to to with the button held, releases there.
    void drag(void (*fn)(void), ImVec2 from, ImVec2 to) {
        at(fn, from.x, from.y, false);
        at(fn, from.x, from.y, true);
        for (int i = 1; i <= 6; ++i) {
            float t = static_cast<float>(i) / 6.0f;
            at(fn, from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t, true);
        }
        at(fn, to.x, to.y, false);
        at(fn, to.x, to.y, false);
    }

    void key(int code, bool ctrl) {
        ImGuiIO &io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeysDown[code] = true;
        frame(_draw_log);
        io.KeysDown[code] = false;
        io.KeyCtrl = false;
    }
};

TEST_F(UiCompositeTest, DragAndDropDeliversOnlyWhatTheTargetAccepts) {
    struct Case {
        uint32_t drag_kind;
        uint32_t accept_mask;
        uint32_t drop_kind; // expected on the target
    } cases[] = {
        {1, 2, 1},                // item onto an item slot
        {1, 4, 0},                // item onto a block-entity slot target
        {2, 4, 2},                // block-entity slot
        {2, 2 | 8, 0}, {3, 8, 3}, // hand
        {1, 0, 0},                // not a target at all
    };
    for (const Case &c : cases) {
        g_scene = CompositeScene();
        g_scene.a = _slot("a", "base:stone", c.drag_kind, 0);
        g_scene.b = _slot("b", nullptr, 0, c.accept_mask);
        drag(_draw_slots, ImVec2(48, 48), ImVec2(228, 48));
        EXPECT_EQ(g_scene.drop.drop_kind, c.drop_kind) << "drag " << c.drag_kind << " mask " << c.accept_mask;
        EXPECT_FALSE(g_scene.ra.clicked);
        if (c.drop_kind == 1) {
            EXPECT_STREQ(g_scene.drop.dropped_item, "base:stone");
        } else if (c.drop_kind == 2) {
            EXPECT_EQ(g_scene.drop.dropped_slot, 7);
        } else if (c.drop_kind == 3) {
            EXPECT_EQ(g_scene.drop.dropped_hand, 1);
        }
    }
}

TEST_F(UiCompositeTest, AReleaseWithinTheDragThresholdClicksAndAFurtherOneDoesNot) {
    g_scene.a = _slot("a", "base:stone", 1, 0);
    g_scene.b = _slot("b", nullptr, 0, 2);
    at(_draw_slots, 40, 40, false);
    at(_draw_slots, 40, 40, true);
    at(_draw_slots, 42, 41, true);
    at(_draw_slots, 42, 41, false);
    EXPECT_TRUE(g_scene.ra.clicked);
    EXPECT_TRUE(g_scene.ra.hovered);
    at(_draw_slots, 42, 41, false);
    EXPECT_FALSE(g_scene.ra.clicked) << "a click lasts one frame";

    // Moving past the threshold inside the same slot starts a drag: no click on release.
    at(_draw_slots, 30, 30, true);
    at(_draw_slots, 50, 50, true);
    at(_draw_slots, 55, 55, true);
    at(_draw_slots, 55, 55, false);
    EXPECT_FALSE(g_scene.ra.clicked);
    EXPECT_EQ(g_scene.ra.drop_kind, 0u) << "a slot without accept mask takes no drop";

    // The right button clicks too; a passive slot (no id) reports nothing.
    ImGui::GetIO().MouseDown[1] = true;
    at(_draw_slots, 40, 40, false);
    ImGui::GetIO().MouseDown[1] = false;
    at(_draw_slots, 40, 40, false);
    EXPECT_TRUE(g_scene.ra.right_clicked);
    g_scene.a.id = nullptr;
    at(_draw_slots, 40, 40, true);
    at(_draw_slots, 40, 40, false);
    EXPECT_FALSE(g_scene.ra.hovered);
    EXPECT_FALSE(g_scene.ra.clicked);
}

TEST_F(UiCompositeTest, LogFitsRestsOnTheBottomAndHidesFadedLines) {
    // fits: set while the lines leave more than a line free, cleared when they fill the view, unchanged between.
    std::string many_text[40];
    ui_log_line_t many[40];
    for (int i = 0; i < 40; ++i) {
        many_text[i] = "line " + std::to_string(i);
        many[i] = {many_text[i].c_str(), 0, 0.0f};
    }
    ui_log_line_t faded[3] = {{"a", 0, 0.0f}, {"hidden", 0, 1.0f}, {"half", 0, 0.5f}};
    struct Case {
        const ui_log_line_t *lines;
        uint64_t count;
        float height;
        uint8_t fits_before;
        uint8_t fits_after;
    } cases[] = {
        {many, 3, 200.0f, 0, 1},  {many, 40, 200.0f, 1, 0}, {nullptr, 0, 200.0f, 0, 1},
        {faded, 3, 200.0f, 0, 1}, {many, 40, 0.0f, 1, 1}, // a zero-height request takes the remaining window height, so
                                                          // still overflows
    };
    for (const Case &c : cases) {
        g_scene = CompositeScene();
        g_scene.lines = c.lines;
        g_scene.count = c.count;
        g_scene.log_h = c.height;
        g_scene.log.fits = c.fits_before;
        at(_draw_log, 600, 350, false);
        if (c.height > 0.0f) {
            EXPECT_EQ(g_scene.log.fits, c.fits_after) << c.count << " lines in " << c.height;
        }
    }
}

TEST_F(UiCompositeTest, DraggingOverLinesSelectsAndCtrlCCopiesThemStripped) {
    ui_log_line_t lines[3] = {{"<b>first</b>", 0, 0.0f}, {"<c #F80>second</c>", 0, 0.0f}, {"third", 0, 0.0f}};
    g_scene.lines = lines;
    g_scene.count = 3;
    g_scene.rich = true;
    g_scene.log_h = 200.0f;
    at(_draw_log, 600, 350, false);
    ASSERT_TRUE(g_scene.log.fits);
    // The three lines rest on the bottom edge of the 200-pixel view that starts at y 10.
    float line = ImGui::GetTextLineHeightWithSpacing();
    float bottom = 10.0f + 200.0f;          // a child region without border has no padding
    float y0 = bottom - 3.0f * line + 2.0f; // inside the first line
    float y1 = bottom - 2.0f * line + 2.0f; // inside the second
    at(_draw_log, 50, y0, false);
    at(_draw_log, 50, y0, true);
    at(_draw_log, 50, y1, true);
    at(_draw_log, 50, y1, false);
    EXPECT_EQ(g_scene.log.selection_anchor, 0);
    EXPECT_EQ(g_scene.log.selection_end, 1);
    EXPECT_FALSE(g_scene.log.dragging);

    key('c', true);
    EXPECT_TRUE(g_scene.log.copied);
    EXPECT_STREQ(ImGui::GetClipboardText(), "first\nsecond");
    at(_draw_log, 50, y1, false);
    EXPECT_FALSE(g_scene.log.copied) << "copied is set for the frame of the copy only";

    // Ctrl+A selects all, Escape clears, a click beside every line clears too.
    key('a', true);
    EXPECT_EQ(g_scene.log.selection_anchor, 0);
    EXPECT_EQ(g_scene.log.selection_end, 2);
    key(27, false);
    EXPECT_EQ(g_scene.log.selection_anchor, -1);
    key('c', true);
    EXPECT_FALSE(g_scene.log.copied) << "nothing selected, nothing copied";
    at(_draw_log, 50, y0, true);
    at(_draw_log, 50, y0, false);
    EXPECT_EQ(g_scene.log.selection_anchor, 0);
    at(_draw_log, 50, 30, true); // above the lines, inside the view
    at(_draw_log, 50, 30, false);
    EXPECT_EQ(g_scene.log.selection_anchor, -1);
}

// Vertices of the frame's draw data whose colour (ImGui's packing) has these RGB bytes, by alpha.
std::vector<uint32_t> _alphas_of(uint32_t rgb) {
    std::vector<uint32_t> alphas;
    const ImDrawData *data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        const ImDrawList *list = data->CmdLists[l];
        for (const ImDrawVert &v : list->VtxBuffer) {
            uint32_t r = v.col & 0xFF, g = (v.col >> 8) & 0xFF, b = (v.col >> 16) & 0xFF;
            if ((r << 16 | g << 8 | b) == rgb) {
                uint32_t alpha = v.col >> 24;
                if (std::find(alphas.begin(), alphas.end(), alpha) == alphas.end()) {
                    alphas.push_back(alpha);
                }
            }
        }
    }
    return alphas;
}

TEST_F(UiCompositeTest, LineFadesScaleTheAlphaAndHideAtOne) {
    struct Case {
        float fade;
        uint32_t rgb;
        int alpha; // -1: not drawn
    } cases[] = {
        {0.0f, 0xFF0000, 255}, {0.25f, 0x00FF00, 191}, {0.5f, 0x0000FF, 127},
        {1.0f, 0xFFFF00, -1},  {3.0f, 0x00FFFF, -1},
    };
    for (bool rich : {false, true}) {
        ui_log_line_t lines[5];
        for (int i = 0; i < 5; ++i) {
            lines[i] = {"faded text", cases[i].rgb << 8 | 0xFF, cases[i].fade};
        }
        g_scene = CompositeScene();
        g_scene.lines = lines;
        g_scene.count = 5;
        g_scene.rich = rich;
        at(_draw_log, 600, 350, false);
        for (const Case &c : cases) {
            std::vector<uint32_t> alphas = _alphas_of(c.rgb);
            if (c.alpha < 0) {
                EXPECT_TRUE(alphas.empty()) << "fade " << c.fade << (rich ? " rich" : " plain");
            } else {
                ASSERT_EQ(alphas.size(), 1u) << "fade " << c.fade << (rich ? " rich" : " plain");
                EXPECT_NEAR(static_cast<int>(alphas[0]), c.alpha, 1) << "fade " << c.fade;
            }
        }
    }
}

const char *g_tooltip_item = nullptr;
const char *g_tooltip_note = nullptr;
void _draw_tooltip() {
    _begin_window();
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    ui_slot(&g_scene.a, &g_scene.ra);
    ui_item_tooltip_note(g_tooltip_item, g_tooltip_note);
    ImGui::End();
}

TEST_F(UiCompositeTest, TheItemTooltipOpensOnlyOverTheHoveredItem) {
    // A tooltip is a window of its own: one more draw list in the frame.
    g_scene.a = _slot("a", "base:stone", 1, 0);
    struct Case {
        const char *item;
        const char *note;
        float mouse_x;
        int extra_lists;
    } cases[] = {
        {"base:stone", nullptr, 40.0f, 1},  {"base:stone", "a note", 40.0f, 1},
        {"base:stone", nullptr, 400.0f, 0}, // not hovered
        {"", "a note", 40.0f, 0},           // no item
        {nullptr, nullptr, 40.0f, 0},
    };
    at(_draw_tooltip, 400, 300, false);
    g_tooltip_item = nullptr;
    at(_draw_tooltip, 400, 300, false);
    int base = ImGui::GetDrawData()->CmdListsCount;
    for (const Case &c : cases) {
        g_tooltip_item = c.item;
        g_tooltip_note = c.note;
        at(_draw_tooltip, c.mouse_x, 40, false);
        at(_draw_tooltip, c.mouse_x, 40, false);
        EXPECT_EQ(ImGui::GetDrawData()->CmdListsCount - base, c.extra_lists)
            << (c.item ? c.item : "(null)") << " at " << c.mouse_x;
    }
}

} // namespace
