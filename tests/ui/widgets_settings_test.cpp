// Settings widget types: slider formats and rounding as tables; and, drawn headless against a window model the way
// the settings screen's list hands them their element, a percent drag written once at release, a text row whose
// typed text survives the other rows until it is written, select rows (a language, an integer key) and the key
// binding row.
#include "widgets_fixture.h"

#include "client/input.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/platform/mem.h"
#include "ui/widgets_settings.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

TEST(WidgetsSettingsRules, FormatDecimalsFollowTheStep) {
    struct Case {
        const char *kind;
        double step;
        const char *format;
    } cases[] = {
        {"int", 0.05, "%.0f"},   {"float", 0.0, "%.3f"},   {"float", -1.0, "%.3f"},   {"float", 1.0, "%.0f"},
        {"float", 5.0, "%.0f"},  {"float", 0.5, "%.1f"},   {"float", 0.1, "%.1f"},    {"float", 0.05, "%.2f"},
        {"float", 0.01, "%.2f"}, {"float", 0.005, "%.3f"}, {"float", 0.0001, "%.4f"}, {"float", 0.00002, "%.5f"},
        {"float", 1e-7, "%.6f"}, {nullptr, 0.25, "%.1f"},
    };
    for (const Case &c : cases) {
        char out[16];
        ui_setting_format(out, sizeof(out), c.kind, c.step);
        EXPECT_STREQ(out, c.format) << (c.kind ? c.kind : "(null)") << " " << c.step;
    }
}

TEST(WidgetsSettingsRules, DraggedValuesAreRoundedToTheStepAndClamped) {
    struct Case {
        double m, step;
        bool ranged;
        double min, max, staged;
    } cases[] = {
        {7.3, 0.5, true, 0.0, 10.0, 7.5},   {7.3, 0.5, false, 0.0, 10.0, 7.5},   {12.0, 0.0, true, 0.0, 10.0, 10.0},
        {-3.0, 0.0, true, 0.0, 10.0, 0.0},  {12.0, 0.0, false, 0.0, 10.0, 12.0}, {0.62, 0.25, true, 0.0, 1.0, 0.5},
        {0.63, 0.25, true, 0.0, 1.0, 0.75}, {1.3, 0.25, true, 0.0, 1.0, 1.0},    {2.2, 1.0, true, 0.5, 5.0, 2.5},
        {2.2, 1.0, false, 0.5, 5.0, 2.0},   {9.9, 3.0, true, 0.0, 10.0, 9.0}, // the grid's last point below max
    };
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(ui_setting_round(c.m, c.step, c.ranged, c.min, c.max), c.staged)
            << c.m << " step " << c.step << (c.ranged ? " ranged" : "");
    }
}

std::atomic<int> g_changes{0};
std::string g_watched;
// The last item of each row drawn in the last frame (the row's field): its rectangle and its centre.
std::vector<std::pair<ImVec2, ImVec2>> g_rects;
std::vector<ImVec2> g_fields;

void _mark_render(ui_widget_t *, uint64_t) {
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_rects.push_back({a, b});
    g_fields.push_back(ImVec2(b.x - 10.0f, (a.y + b.y) * 0.5f));
}

class WidgetsSettings : public WidgetsFixture {
protected:
    void TearDown() override {
        if (listener_) {
            events_unlisten(listener_);
        }
        release();
        ui_widget_type_unregister("test:mark");
        input_shutdown();
        if (locale_) {
            locale_shutdown(locale_);
        }
        WidgetsFixture::TearDown();
    }
    // Counts "config:changed" for one key.
    void watch(const char *key) {
        g_watched = key;
        g_changes = 0;
        listener_ = events_listen(
            events_type_register("config:changed"),
            [](const event_t *event, void *) {
                if (g_watched == static_cast<const char *>(event->data)) {
                    ++g_changes;
                }
            },
            nullptr);
    }
    static int changes() {
        events_flush();
        return g_changes.load();
    }
    static std::string config_text(const char *key) {
        char *value = config_string_get(key);
        std::string out = value ? value : "<none>";
        mem_free(value);
        return out;
    }
    // The settings screen's shape: a list over the rows, one widget per row (and a mark after it).
    void rows(const char *type) {
        ui_widget_type_t mark{"test:mark", nullptr, _mark_render, [](ui_widget_t *) {}};
        ASSERT_TRUE(ui_widget_type_register(&mark));
        parse(std::string(R"([{"type": "list", "bind": "$.rows", "item": [{"type": ")") + type +
              R"("}, {"type": "test:mark"}]}])");
    }
    void draw() {
        g_rects.clear();
        g_fields.clear();
        WidgetsFixture::draw();
    }
    // Presses at a, moves to b in steps and releases there.
    void drag(ImVec2 a, ImVec2 b) {
        mouse(a.x, a.y);
        draw();
        mouse(a.x, a.y, true);
        draw();
        for (int i = 1; i <= 4; ++i) {
            mouse(a.x + (b.x - a.x) * i / 4, b.y, true);
            draw();
        }
        during_ = config_float_get("test.volume");
        mouse(b.x, b.y);
        draw();
        draw();
    }

    uint64_t listener_ = 0;
    locale_iface_t *locale_ = nullptr;
    double during_ = -1.0;
};

// Where a slider of the frame rectangle [min, max] puts the value fraction t (ImGui keeps the grab inside).
ImVec2 slider_at(ImVec2 min, ImVec2 max, float t) {
    float grab = ImGui::GetStyle().GrabMinSize;
    float usable = (max.x - min.x) - 4.0f - grab;
    return ImVec2(min.x + 2.0f + grab * 0.5f + usable * t, (min.y + max.y) * 0.5f);
}

TEST_F(WidgetsSettings, APercentDragWritesItsValueOnceAtRelease) {
    open(R"({"rows": [{"key": "test.volume", "kind": "float", "control": "percent", "label": "##volume",
                       "number": 0.5, "value": "0.5"}]})");
    ASSERT_TRUE(config_float_register("test.volume", 0.5, "volume", config_meta_t{}));
    watch("test.volume");
    rows("setting");
    mouse(630, 350);
    draw();
    draw();
    ASSERT_EQ(g_rects.size(), 1u);
    ImVec2 from = slider_at(g_rects[0].first, g_rects[0].second, 0.5f);
    ImVec2 to = slider_at(g_rects[0].first, g_rects[0].second, 0.75f);
    drag(from, to);
    EXPECT_DOUBLE_EQ(during_, 0.5) << "nothing is written while dragging";
    EXPECT_DOUBLE_EQ(config_float_get("test.volume"), 0.75);
    EXPECT_EQ(changes(), 1);
    draw();
    EXPECT_EQ(changes(), 1) << "written once";
    config_unregister("test.volume");
}

TEST_F(WidgetsSettings, TypedTextSurvivesTheOtherRowsAndIsWrittenWhenTheFieldIsLeft) {
    open(R"({"rows": [{"key": "test.name", "kind": "string", "control": "text", "label": "Name", "value": "old"},
                      {"key": "test.motto", "kind": "string", "control": "text", "label": "Motto", "value": "m"},
                      {"key": "test.size", "kind": "int", "control": "text", "label": "Size", "value": "4"},
                      {"key": "test.odd", "kind": "string", "control": "gauge", "label": "Odd", "value": "7"},
                      {"key": "", "control": "text", "label": "skipped"}]})");
    ASSERT_TRUE(config_string_register("test.name", "old", "name", config_meta_t{}));
    ASSERT_TRUE(config_string_register("test.motto", "m", "motto", config_meta_t{}));
    ASSERT_TRUE(config_int_register("test.size", 4, "size", config_meta_t{}));
    rows("setting");
    mouse(630, 350);
    draw();
    draw();
    ASSERT_EQ(g_fields.size(), 5u);
    EXPECT_EQ(g_rects[4].first.y, g_rects[3].first.y) << "the row with an empty key draws nothing";
    const std::vector<ImVec2> fields = g_fields;
    auto field_of = [&](int row) { return fields[row]; };
    click(field_of(0));
    ImGuiIO &io = ImGui::GetIO();
    io.AddInputCharactersUTF8("er");
    draw();
    // Frames go by while the model still holds the old value and the motto row is drawn after it.
    draw();
    draw();
    EXPECT_EQ(config_text("test.name"), "old");
    EXPECT_EQ(model("$.rows[1].value"), "old");
    // Leaving the field (a click on the motto's field) writes what was typed.
    click(field_of(1));
    EXPECT_EQ(config_text("test.name"), "older");
    EXPECT_EQ(config_text("test.motto"), "m") << "the motto row was only focused";

    // An integer key takes what parses and refuses the rest.
    for (const auto &[typed, expected] : {std::pair<const char *, int64_t>{"2", 42}, {"x", 42}}) {
        click(field_of(2));
        io.AddInputCharactersUTF8(typed);
        draw();
        click(ImVec2(630, 350)); // outside: the field is left
        EXPECT_EQ(config_int_get("test.size"), expected) << typed;
    }
    for (const char *key : {"test.name", "test.motto", "test.size"}) {
        config_unregister(key);
    }
}

// The popup of the open combo and the centre of its option i (after the frames in which ImGui places it).
ImVec2 combo_option(int i) {
    ImGuiContext &g = *ImGui::GetCurrentContext();
    for (ImGuiWindow *w : g.Windows) {
        if (w->Active && (w->Flags & ImGuiWindowFlags_Popup) && strncmp(w->Name, "##Combo", 7) == 0) {
            float h = ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y;
            return ImVec2(w->Pos.x + 20.0f, w->Pos.y + ImGui::GetStyle().WindowPadding.y + h * i + h * 0.5f - 2.0f);
        }
    }
    return ImVec2(-1, -1);
}

TEST_F(WidgetsSettings, SelectRowsSwitchTheLanguageOrWriteTheKey) {
    asset_write("base/lang/en_us.json", R"({"ui": {"hello": "Hello"}})");
    asset_write("base/lang/de_de.json", R"({"ui": {"hello": "Hallo"}})");
    open(R"({"rows": [{"key": "locale", "kind": "string", "control": "select", "label": "Language", "value": "en_us",
                       "setter": "locale", "options": [{"value": "en_us", "label": "English"},
                                                       {"value": "de_de", "label": "Deutsch"}]},
                      {"key": "test.quality", "kind": "int", "control": "select", "label": "Quality", "value": "1",
                       "options": [{"value": "0", "label": ""}, {"value": "1", "label": "Low"},
                                   {"value": "2", "label": "High"}]}]})");
    locale_ = locale_init();
    ASSERT_NE(locale_, nullptr);
    ASSERT_TRUE(config_int_register("test.quality", 1, "quality", config_meta_t{}));
    rows("setting");
    mouse(630, 350);
    draw();
    draw();
    ASSERT_EQ(g_fields.size(), 2u);
    const std::vector<ImVec2> combos = g_fields;
    auto combo = [&](int row) { return combos[row]; };

    click(combo(0));
    draw();
    draw();
    ImVec2 deutsch = combo_option(1);
    ASSERT_GT(deutsch.x, 0.0f) << "the combo opened";
    click(deutsch);
    char code[LOCALE_CODE_MAX + 1];
    locale_code_get(code);
    EXPECT_STREQ(code, "de_de");
    EXPECT_STREQ(locale_get("base:ui.hello"), "Hallo");

    click(combo(1));
    draw();
    draw();
    ImVec2 high = combo_option(2);
    ASSERT_GT(high.x, 0.0f);
    click(high);
    EXPECT_EQ(config_int_get("test.quality"), 2);
    config_unregister("test.quality");
}

TEST_F(WidgetsSettings, AKeyBindingRowStartsRebindingAndUnknownActionsAreNotShown) {
    open(R"({"rows": [{"action": "test:jump", "label": "Jump"}, {"action": "test:missing", "label": "Gone"}]})");
    ASSERT_TRUE(input_init());
    uint32_t jump = input_action_register("test:jump", "Space");
    ASSERT_LT(jump, INPUT_ACTION_MAX);
    rows("keybind");
    mouse(630, 350);
    draw();
    draw();
    // The unknown action's row drew nothing: its mark sees the jump row as the last item still.
    ASSERT_EQ(g_rects.size(), 2u);
    EXPECT_EQ(g_rects[1].first.y, g_rects[0].first.y);
    EXPECT_EQ(g_rects[1].second.y, g_rects[0].second.y);
    EXPECT_FALSE(input_rebind_active(jump));
    ImVec2 a = g_rects[0].first, b = g_rects[0].second;
    click(ImVec2(b.x - 100.0f, (a.y + b.y) * 0.5f));
    EXPECT_TRUE(input_rebind_active(jump));
    input_rebind_cancel();
}

} // namespace
