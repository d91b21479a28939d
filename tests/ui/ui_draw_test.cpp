// The drawing layer in a headless ImGui frame: layout steps, alignment, the balanced style stack (also after a
// script error half-way through a draw call), tables, value fields and the draw table's shape.
#include "ui_fixture.h"

#include "client/texture.h"
#include "console/assets.h"
#include "engine/events.h"
#include "ui/ui_draw.h"
#include "ui/ui_texture.h"

#include <imgui_internal.h>
#include <lua.hpp>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Exercises the drawing functions without ui_start, so a frame holds just what the test body
// draws. Zero window padding and an item spacing of 8 × 4 make the expected positions exact.
class UiDrawTest : public UiHeadlessFixture {
protected:
    void SetUp() override {
        UiHeadlessFixture::SetUp();
        start();
        ImGuiStyle &style = ImGui::GetStyle();
        style.WindowPadding = ImVec2(0.0f, 0.0f);
        style.ItemSpacing = ImVec2(8.0f, 4.0f);
        style.WindowBorderSize = 0.0f;
    }
    // Runs body inside a borderless 400 × 300 window at the origin, in one frame.
    void in_window(const std::function<void()> &body, float width = 400.0f) {
        s_body = &body;
        s_width = width;
        frame([] {
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(ImVec2(s_width, 300.0f));
            ImGui::Begin("##test", nullptr,
                         ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                             ImGuiWindowFlags_NoSavedSettings);
            (*s_body)();
            ImGui::End();
        });
    }
    // frame() takes a plain function pointer, so the lambda given to it cannot capture; the body
    // and the width travel through these statics. The pointer stays valid because the frame has
    // ended before in_window returns.
    static const std::function<void()> *s_body;
    static float s_width;
};

const std::function<void()> *UiDrawTest::s_body = nullptr;
float UiDrawTest::s_width = 400.0f;

struct _at {
    float x, y;
};

} // namespace

// Each step adds the item width and the spacing: 0, then 50 + 8 = 58, then 58 + 50 + 8 = 116.
TEST_F(UiDrawTest, RowPlacesItemsSideBySide) {
    _at at[3];
    in_window([&] {
        ui_row_begin();
        for (_at &a : at) {
            ui_reserve(50.0f, 20.0f, &a.x, &a.y);
        }
        ui_row_end();
    });
    EXPECT_EQ(at[0].x, 0.0f); // the first item gets no same-line
    EXPECT_EQ(at[1].x, 58.0f);
    EXPECT_EQ(at[2].x, 116.0f);
    EXPECT_EQ(at[0].y, at[2].y);
    EXPECT_EQ(ui_layout_depth(), 0);
}

// Three items need 3 × 50 + 2 × 8 = 166 pixels, so a width of 166 just holds them and 165 wraps
// after two; at 180 a fourth would need 224. In the 400 pixel window all four would fit, so there
// the limit of 2 causes the wrap. The second line starts at 50 + 4 = 54.
TEST_F(UiDrawTest, GridWrapsAtTheEdgeOrTheColumnLimit) {
    struct _case {
        const char *what;
        float width;
        int32_t columns;
        int first_line; // items on the first line
    };
    const _case cases[] = {
        {"180 pixels, no limit", 180.0f, 0, 3},
        {"wide, limit 2", 400.0f, 2, 2},
        {"exactly three", 166.0f, 0, 3},
        {"one pixel short of three", 165.0f, 0, 2},
    };
    for (const _case &c : cases) {
        _at at[4];
        in_window(
            [&] {
                ui_grid_begin(c.columns);
                for (_at &a : at) {
                    ui_reserve(50.0f, 50.0f, &a.x, &a.y);
                }
                ui_grid_end();
            },
            c.width);
        for (int i = 0; i < 4; ++i) {
            bool first_line = i < c.first_line;
            EXPECT_EQ(at[i].y, first_line ? 0.0f : 54.0f) << c.what << ", item " << i;
        }
        EXPECT_EQ(at[c.first_line].x, 0.0f) << c.what;
    }
}

// An alignment request is held for the next item that advances the layout. In 400 pixels, a 40
// wide item aligned right starts at 360 and ends at 400, and a centred 100 wide one starts at (400
// - 100) / 2 = 150.
TEST_F(UiDrawTest, AlignRightWaitsForASteppedItem) {
    float right = 0.0f;
    _at reserved{};
    in_window([&] {
        ui_align_right(40.0f);
        ui_button_sized("b", 40.0f, 20.0f);
        right = ImGui::GetItemRectMax().x;
        ui_align_right(30.0f);
        ui_draw_rect(0, 0, 1, 1, 0xFFFFFFFF, 0, 0); // no step: the alignment stays pending
        ui_reserve(30.0f, 10.0f, &reserved.x, &reserved.y);
        ui_align_center(100.0f);
        ui_reserve(100.0f, 10.0f, &reserved.x, nullptr);
    });
    EXPECT_EQ(right, 400.0f);
    EXPECT_EQ(reserved.x, 150.0f);
}

TEST_F(UiDrawTest, StylePushesStayBalancedWhateverTheToken) {
    // A copy, since GetStyle returns the live style that the pushes change.
    ImGuiStyle before = ImGui::GetStyle();
    in_window([&] {
        ui_style_size_push("window_padding_y", 4.0);
        EXPECT_EQ(ImGui::GetStyle().WindowPadding.y, 4.0f);
        EXPECT_EQ(ImGui::GetStyle().WindowPadding.x, before.WindowPadding.x);
        // Unknown tokens must not upset the balance: after one pop for each push, both ImGui
        // stacks have to be empty again.
        ui_style_color_push("not_a_token", 0xFF0000FF);
        ui_style_color_push_token("text", "no_such_theme_colour");
        ui_style_pop();
        ui_style_pop();
        ui_style_pop();
        ui_style_pop(); // one too many does nothing
        EXPECT_EQ(GImGui->StyleVarStack.Size, 0);
        EXPECT_EQ(GImGui->ColorStack.Size, 0);
        // Past the 64 recorded entries nothing is pushed, and the pops still match.
        for (int i = 0; i < 70; ++i) {
            ui_style_color_push("text", 0x123456FF);
        }
        EXPECT_EQ(GImGui->ColorStack.Size, 64);
        // 64 of the 70 pushes reached ImGui, so the 70 pops have to take off exactly 64 colours
        // and must not go below an empty stack.
        for (int i = 0; i < 70; ++i) {
            ui_style_pop();
        }
        EXPECT_EQ(GImGui->ColorStack.Size, 0);
    });
    EXPECT_EQ(ImGui::GetStyle().WindowPadding.y, before.WindowPadding.y);
    EXPECT_EQ(ui_style_depth(), 0);
}

namespace {

// Leaves five things open: two style entries, a font and two layout levels. luaL_error does not
// return but jumps to the enclosing lua_pcall, so no closing call could run after it.
int _lua_draw_then_fail(lua_State *L) {
    ui_style_size_push("frame_padding", 3.0);
    ui_style_color_push("button", 0x00FF00FF);
    ui_font_push("bold", 30.0f);
    ui_row_begin();
    ui_column_begin();
    return luaL_error(L, "attempt to index a nil value");
}

} // namespace

TEST_F(UiDrawTest, AScriptErrorMidDrawUnwindsToTheMark) {
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    int status = 0;
    int vars = -1, colours = -1, fonts = -1, groups = -1;
    in_window([&] {
        ui_style_color_push("text", 0xFFFFFFFF); // the caller's own push, kept
        // Taken after the caller's own colour push, so the unwind goes back to a depth of one:
        // that colour stays, and the ui_style_pop below can still take it off.
        ui_draw_mark_t mark = ui_draw_mark();
        lua_pushcfunction(L, _lua_draw_then_fail);
        status = lua_pcall(L, 0, 0, 0);
        ui_draw_unwind(&mark);
        vars = GImGui->StyleVarStack.Size;
        colours = GImGui->ColorStack.Size;
        fonts = GImGui->FontStack.Size;
        groups = GImGui->GroupStack.Size;
        ui_style_pop();
    });
    lua_close(L);
    EXPECT_NE(status, 0);
    EXPECT_EQ(vars, 0);
    EXPECT_EQ(colours, 1);
    EXPECT_EQ(fonts, 0);
    EXPECT_EQ(groups, 0);
    EXPECT_EQ(ui_layout_depth(), 0);
    EXPECT_EQ(ui_font_depth(), 0);
    EXPECT_EQ(ui_style_depth(), 0);
}

TEST_F(UiDrawTest, TabsTooWideForTheBarKeepTheirWholeLabels) {
    static const char *const labels[] = {"General", "Functional", "Decoration", "Building blocks", "Natural"};
    const auto draw = [&] {
        if (ui_tabs_begin("cats")) {
            for (const char *label : labels) {
                if (ui_tab_begin(label)) {
                    ui_tab_end();
                }
            }
            ui_tabs_end();
        }
    };
    // Drawn twice because ImGui lays a tab bar out from the tabs it already knows, and a new bar
    // learns its tabs during the first frame.
    in_window(draw, 200.0f);
    in_window(draw, 200.0f);
    ImGuiTabBar *bar = nullptr;
    // The bar is found by its five tabs instead of its ID. TryGetMapData can give null for a slot,
    // hence the check before Tabs is read.
    for (int i = 0; i < GImGui->TabBars.GetMapSize(); ++i) {
        if (ImGuiTabBar *candidate = GImGui->TabBars.TryGetMapData(i); candidate && candidate->Tabs.Size == 5) {
            bar = candidate;
        }
    }
    ASSERT_NE(bar, nullptr);
    for (const ImGuiTabItem &tab : bar->Tabs) {
        SCOPED_TRACE(bar->GetTabName(&tab));
        // A bar that squeezed its tabs into the 200 pixels would show a Width below ContentWidth.
        // Half a pixel allows for rounding.
        EXPECT_GE(tab.Width + 0.5f, tab.ContentWidth); // the content width holds the label and its padding
    }
}

// A width of 0 makes a column stretch over what the fixed one leaves, about 400 - 120 = 280 less
// the cell padding, hence the loose bound of 200.
TEST_F(UiDrawTest, TablesRefuseNoColumnsAndFixTheGivenWidths) {
    bool empty = true;
    float fixed_width = 0.0f;
    float stretched = 0.0f;
    in_window([&] {
        empty = ui_table_begin("t0", nullptr, 0);
        ui_table_next(); // no table: nothing
        const float widths[2] = {0.0f, 120.0f};
        if (ui_table_begin("t", widths, 2)) {
            ui_table_next();
            stretched = ImGui::GetContentRegionAvail().x;
            ui_table_next();
            fixed_width = ImGui::GetContentRegionAvail().x;
            ui_table_end();
        }
    });
    EXPECT_FALSE(empty);
    EXPECT_NEAR(fixed_width, 120.0f, 1.0f);
    EXPECT_GT(stretched, 200.0f);
}

TEST_F(UiDrawTest, ValueFieldsWriteBackOnlyWhatChanged) {
    double value = 0.1;
    bool checked = true;
    uint8_t rgba[4] = {1, 2, 3, 4};
    bool touched = true;
    in_window([&] {
        touched = ui_slider("##s", &value, 0.0, 1.0);
        // The call stands left of || so that every field is drawn whatever the earlier ones
        // returned. With no input in the frame, all of them must report no change.
        touched = ui_checkbox("##c", &checked) || touched;
        touched = ui_color_picker("##p", rgba) || touched;
        touched = ui_input_number("##n", &value) || touched;
        EXPECT_FALSE(ui_color_picker("##null", nullptr));
        EXPECT_FALSE(ui_input_text("##t", nullptr, 10));
        EXPECT_FALSE(ui_slider(nullptr, nullptr, 0.0, 1.0)); // edits a zero
    });
    EXPECT_FALSE(touched);
    EXPECT_EQ(value, 0.1); // exactly: not rounded through single precision
    EXPECT_TRUE(checked);
    EXPECT_EQ(rgba[3], 4);
}

namespace {

bool _history_refuse(void *, int32_t, char *, uint64_t) {
    return false;
}
// Passes the direction back through user and returns true to have out replace the line.
bool _history_give(void *user, int32_t direction, char *out, uint64_t capacity) {
    *static_cast<int32_t *>(user) = direction;
    snprintf(out, capacity, "%s", "/help");
    return true;
}

} // namespace

TEST_F(UiDrawTest, CommandLineHistoryReplacesOnlyWhenGiven) {
    ImGuiIO &io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_UpArrow] = 1;
    char buf[64] = "abc";
    bool focus = true;
    int32_t direction = 0;
    ui_history_fn history = _history_refuse;
    for (int round = 0; round < 2; ++round) {
        for (int f = 0; f < 3; ++f) {
            // The mapped Up key is down in the middle frame of three: the frame before lets the
            // field take focus, and the one after releases the key so that the next round sees a
            // new press.
            io.KeysDown[1] = (f == 1);
            in_window([&] { ui_input_line("##line", buf, sizeof(buf), &focus, history, nullptr, &direction); });
        }
        if (round == 0) {
            EXPECT_STREQ(buf, "abc");
            EXPECT_FALSE(focus); // focus was taken and the request cleared
            history = _history_give;
        }
    }
    EXPECT_STREQ(buf, "/help");
    EXPECT_EQ(direction, -1);
}

namespace {

graphics_texture_t s_texture{};

// Ignores the bytes and returns the same static object for any image, so "png" will do as file
// content and there is nothing to free.
graphics_texture_t *_fake_create(const void *, size_t) {
    return &s_texture;
}
void _fake_destroy(graphics_texture_t *) {}

} // namespace

TEST_F(UiDrawTest, ImagesTintAndLinesHaveAMinimumThickness) {
    s_texture.descriptor = reinterpret_cast<VkDescriptorSet>(uintptr_t{0x1234});
    ui_texture_backend_t backend{_fake_create, _fake_destroy, &UiHeadlessFixture::now, nullptr};
    ui_texture_backend_set(&backend);
    asset_write("base/textures/ui/t.png", "png");
    assets_reload();
    events_flush();
    // Set by hand because the UI core is not started here. It is cleared again below, where the
    // textures are dropped while the fake backend is still in place.
    g_ui.assets_loaded = 1;
    ImU32 plain = 0, tinted = 0;
    // The starting values differ, so the two counts cannot agree unless the body ran.
    int line0 = -1, line1 = -2;
    bool unknown = true;
    in_window([&] {
        ImDrawList *dl = ImGui::GetWindowDrawList();
        ui_draw_image("base:ui/t", 0, 0, 10, 10, 0);
        plain = dl->VtxBuffer.back().col;
        // Colours run red, green, blue, alpha from the high byte down: 0xFF000080 is full red at
        // alpha 128. A tint of 0 means no tint and gives white.
        ui_draw_image("base:ui/t", 0, 0, 10, 10, 0xFF000080);
        tinted = dl->VtxBuffer.back().col;
        int before = dl->VtxBuffer.Size;
        ui_draw_line(0, 50, 100, 50, 0xFFFFFFFF, 0.0f);
        line0 = dl->VtxBuffer.Size - before;
        before = dl->VtxBuffer.Size;
        ui_draw_line(0, 60, 100, 60, 0xFFFFFFFF, 1.0f);
        line1 = dl->VtxBuffer.Size - before;
        before = dl->VtxBuffer.Size;
        ui_draw_image("base:ui/none", 0, 0, 10, 10, 0);
        EXPECT_EQ(dl->VtxBuffer.Size, before);
        unknown = ui_image("base:ui/none", 0, 0);
    });
    g_ui.assets_loaded = 0;
    ui_textures_drop();
    EXPECT_EQ(plain, IM_COL32_WHITE);
    EXPECT_EQ(tinted, IM_COL32(255, 0, 0, 128));
    EXPECT_EQ(line0, line1);
    EXPECT_GT(line0, 0);
    EXPECT_FALSE(unknown);
}

TEST_F(UiDrawTest, TheDrawTableHoldsTheFunctionsInSlotOrder) {
    const ui_draw_table_t *table = ui_draw_vtable();
    ASSERT_NE(table, nullptr);
    // Reading the table as an array of pointers pins its layout: a function inserted before slot
    // 28 would move ui_rich_text to 29 and fail its sample. The second loop finds slots left
    // empty.
    const void *const *slots = reinterpret_cast<const void *const *>(table);
    struct _slot {
        uint32_t index;
        const void *fn;
    };
    const _slot samples[] = {
        {0, reinterpret_cast<const void *>(&ui_row_begin)},
        {28, reinterpret_cast<const void *>(&ui_rich_text)},
        {49, reinterpret_cast<const void *>(&ui_image)},
        {64, reinterpret_cast<const void *>(&ui_theme_apply)},
        {79, reinterpret_cast<const void *>(&ui_draw_image)},
        {90, reinterpret_cast<const void *>(&ui_button_padding_pop)},
    };
    for (const _slot &s : samples) {
        EXPECT_EQ(slots[s.index], s.fn) << s.index;
    }
    for (uint32_t i = 0; i < UI_DRAW_TABLE_SLOTS; ++i) {
        EXPECT_NE(slots[i], nullptr) << i;
    }
}

// The UI keeps red in the highest byte, while ImGui's default packing puts it in the lowest:
// 0x11223344 becomes 0x44332211, and back.
TEST_F(UiDrawTest, ColoursReverseTheirBytes) {
    EXPECT_EQ(ui_rgba_to_col32(0x11223344), IM_COL32(0x11, 0x22, 0x33, 0x44));
    EXPECT_EQ(ui_col32_to_rgba(IM_COL32(0x11, 0x22, 0x33, 0x44)), 0x11223344u);
}
