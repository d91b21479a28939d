// Basic widget types: the bar's format text, log fades and tag-slot cycling as tables; and, drawn headless against
// a window model, the log's re-collect rules, slot clicks and drag and drop with their actions, list grids with a
// scope per element, tab labels, table columns and the radial menu's entries and hover.
#include "widgets_fixture.h"

#include "ui/widgets_basic.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(WidgetsBasicRules, BarTextFillsOnlyTheFirstPlaceholder) {
    struct Case {
        const char *format;
        double value, max;
        const char *text;
    } cases[] = {
        {nullptr, 42.4, 100.0, "42 / 100"},    {"", 7.0, 9.6, "7 / 10"}, {"%d HP", 42.7, 100.0, "42 HP"},
        {"%.1f m", 42.76, 100.0, "42.8 m"},    {"%f", 1.0, 0.0, "1.00"}, {"Depth %.3f km", 1.5, 0.0, "Depth 1.500 km"},
        {"%d%% of %d", 5.0, 0.0, "5%% of %d"}, // the rest is copied, never filled
        {"%s left", 3.4, 0.0, "3 left"},       // any other placeholder: no decimals
        {"no placeholder", 12.5, 0.0, "12"},   {"%.x", 2.0, 0.0, "2.x"},
    };
    for (const Case &c : cases) {
        char out[64];
        ui_bar_text(out, sizeof(out), c.format, c.value, c.max);
        EXPECT_STREQ(out, c.text) << (c.format ? c.format : "(null)");
    }
    char small[4];
    ui_bar_text(small, sizeof(small), "%d HP", 12345.0, 0.0);
    EXPECT_STREQ(small, "123");
}

TEST(WidgetsBasicRules, LogLinesFadeAfterTheirDelay) {
    struct Case {
        double age, after, over;
        float fade;
    } cases[] = {
        {0.0, 10.0, 3.0, 0.0f},          {10.0, 10.0, 3.0, 0.0f}, {11.5, 10.0, 3.0, 0.5f}, {13.0, 10.0, 3.0, 1.0f},
        {20.0, 10.0, 3.0, 10.0f / 3.0f}, {12.0, 10.0, 0.0, 2.0f}, // no fade time: one per second
        {-5.0, 10.0, 3.0, 0.0f},                                  // a time stamp in the future
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(ui_log_line_fade(c.age, c.after, c.over), c.fade) << c.age << " " << c.after << " " << c.over;
    }
}

TEST(WidgetsBasicRules, TagSlotsCycleOncePerPeriod) {
    struct Case {
        double time, period;
        uint32_t count, pick;
    } cases[] = {
        {0.0, 1.0, 3, 0},  {0.99, 1.0, 3, 0}, {1.0, 1.0, 3, 1},  {3.5, 1.0, 3, 0},
        {0.5, 0.01, 3, 0}, {1.2, 0.01, 3, 1}, {2.7, 0.01, 3, 2}, // 0.01 counts as once per second
        {0.9, 0.05, 3, 0}, {1.1, 0.0, 3, 1},  {1.1, -2.0, 3, 1}, {0.6, 0.5, 4, 1},
        {7.0, 2.0, 4, 3},  {5.0, 1.0, 0, 0},  {5.0, 1.0, 1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ui_tag_slot_pick(c.time, c.period, c.count), c.pick) << c.time << " / " << c.period;
    }
}

class WidgetsBasic : public WidgetsFixture {};

TEST_F(WidgetsBasic, TheFifteenTypesAreRegisteredAtUiStart) {
    open();
    for (const char *name : {"row", "column", "grid", "slot", "bar", "json", "list", "tabs", "scroll", "log", "tile",
                             "key", "tag_slot", "radial", "table"}) {
        EXPECT_TRUE(ui_widget_type_find(name, nullptr)) << name;
    }
}

TEST_F(WidgetsBasic, ALogReadsItsLinesAgainOnlyWhenRevisionOrLengthChanged) {
    open(R"({"lines": [{"text": "one"}, {"text": "two", "color": "#FF0000"}], "lines_rev": 1})");
    parse(R"([{"type": "log", "bind": "$.lines", "height": 100}])");
    uint64_t base = ui_widgets_log_collects();
    draw();
    EXPECT_EQ(ui_widgets_log_collects() - base, 1u);
    draw();
    EXPECT_EQ(ui_widgets_log_collects() - base, 1u) << "unchanged: the model is not read again";

    // The same revision and length with other texts: still not read (the revision is the writer's promise).
    ui_lua_model_set_json(WINDOW, R"({"lines": [{"text": "uno"}, {"text": "dos"}]})");
    draw();
    EXPECT_EQ(ui_widgets_log_collects() - base, 1u);

    struct Step {
        const char *what;
        const char *model;
        uint64_t collects;
    } steps[] = {
        {"the revision moved", R"({"lines_rev": 2})", 2},
        {"a line was added", R"({"lines": [{"text": "a"}, {"text": "b"}, {"text": "c"}]})", 3},
        {"the list was emptied", R"({"lines": []})", 4},
        {"nothing changed", R"({})", 4},
    };
    for (const Step &s : steps) {
        ui_lua_model_set_json(WINDOW, s.model);
        draw();
        draw();
        EXPECT_EQ(ui_widgets_log_collects() - base, s.collects) << s.what;
    }
    // An appended line (which moves the revision) is read with the others.
    const char *keys[] = {"text"};
    const char *values[] = {"appended"};
    ui_lua_model_array_push(WINDOW, "$.lines", keys, values, 1, 0);
    draw();
    EXPECT_EQ(ui_widgets_log_collects() - base, 5u);
}

// A probe type: records where it is drawn and what "$.name" reads in its scope.
struct Probe {
    ImVec2 at;
    std::string name;
};
std::vector<Probe> g_probes;

void _probe_render(ui_widget_t *, uint64_t window) {
    ui_item_begin();
    char name[64] = "";
    ui_lua_bind_string(window, "$.name", name, sizeof(name));
    g_probes.push_back({ImGui::GetCursorScreenPos(), name});
    ImGui::Dummy(ImVec2(30, 20));
}

class WidgetsProbed : public WidgetsBasic {
protected:
    void SetUp() override {
        WidgetsBasic::SetUp();
        g_probes.clear();
    }
    void TearDown() override {
        release();
        ui_widget_type_unregister("test:probe");
        WidgetsBasic::TearDown();
    }
    void register_probe() {
        ui_widget_type_t probe{"test:probe", nullptr, _probe_render, [](ui_widget_t *) {}};
        ASSERT_TRUE(ui_widget_type_register(&probe));
    }
};

TEST_F(WidgetsProbed, AListOfThreeColumnsIsAGridWhoseCellsSeeTheirElement) {
    open(R"({"things": [{"name": "a"}, {"name": "b"}, {"name": "c"}, {"name": "d"}], "name": "model"})");
    register_probe();
    parse(R"([{"type": "list", "bind": "$.things", "columns": 3, "item": [{"type": "test:probe"}],
               "components": [{"type": "label", "text": "replaced by item"}]},
              {"type": "list", "bind": "$.things", "components": [{"type": "test:probe"}]},
              {"type": "test:probe"}])");
    draw();
    g_probes.clear();
    draw();
    ASSERT_EQ(g_probes.size(), 9u);
    std::vector<std::string> names;
    for (const Probe &p : g_probes) {
        names.push_back(p.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "a", "b", "c", "d", "model"}));
    // Three to a row, the fourth below the first.
    EXPECT_EQ(g_probes[0].at.y, g_probes[1].at.y);
    EXPECT_EQ(g_probes[1].at.y, g_probes[2].at.y);
    EXPECT_LT(g_probes[0].at.x, g_probes[1].at.x);
    EXPECT_LT(g_probes[1].at.x, g_probes[2].at.x);
    EXPECT_GT(g_probes[3].at.y, g_probes[0].at.y);
    EXPECT_EQ(g_probes[3].at.x, g_probes[0].at.x);
    // A list of one column stacks its elements.
    EXPECT_EQ(g_probes[4].at.x, g_probes[5].at.x);
    EXPECT_GT(g_probes[5].at.y, g_probes[4].at.y);
    EXPECT_EQ(ui_lua_scope_depth(), 0);
}

TEST_F(WidgetsProbed, AnEmptyListShowsItsEmptyTextAndTablesAndTabsDrawNothing) {
    open(R"({"things": []})");
    register_probe();
    parse(R"([{"type": "list", "bind": "$.things", "empty": "Nothing here", "item": [{"type": "test:probe"}]},
              {"type": "table", "bind": "$.things", "item": [{"type": "test:probe"}]},
              {"type": "tabs", "bind": "$.missing", "components": [{"type": "test:probe"}]},
              {"type": "table", "item": [{"type": "test:probe"}]}])");
    draw();
    EXPECT_TRUE(g_probes.empty());
    ImGuiWindow *window = ImGui::FindWindowByName("widgets");
    ASSERT_NE(window, nullptr);
    EXPECT_GT(window->DrawList->VtxBuffer.Size, 0) << "the empty text was drawn";
}

// The table begun in the last frame.
ImGuiTable *last_table() {
    auto &tables = ImGui::GetCurrentContext()->Tables;
    for (int i = 0; i < tables.GetMapSize(); ++i) {
        ImGuiTable *t = tables.TryGetMapData(i);
        if (t && t->LastFrameActive == ImGui::GetFrameCount()) {
            return t;
        }
    }
    return nullptr;
}

TEST_F(WidgetsProbed, TableColumnsFollowTheirWidthsAndEachElementIsARow) {
    open(R"({"rows": [{"name": "r1"}, {"name": "r2"}]})");
    register_probe();
    struct Case {
        const char *what;
        const char *columns;
        size_t cells;
        int columns_seen;
    } cases[] = {
        {"two widths", R"([120, 60])", 2, 2},
        {"no widths: one column per cell", R"([])", 3, 3},
        {"text widths are skipped", R"(["wide", 80, 40])", 2, 2},
        {"at most eight", R"([20, 20, 20, 20, 20, 20, 20, 20, 20, 20])", 2, 8},
    };
    for (const Case &c : cases) {
        std::string cells;
        for (size_t i = 0; i < c.cells; ++i) {
            cells += std::string(i ? "," : "") + R"({"type": "test:probe"})";
        }
        parse(std::string(R"([{"type": "table", "id": "t", "bind": "$.rows", "columns": )") + c.columns +
              R"(, "item": [)" + cells + "]}]");
        draw();
        g_probes.clear();
        draw();
        ImGuiTable *table = last_table();
        ASSERT_NE(table, nullptr) << c.what;
        EXPECT_EQ(table->ColumnsCount, c.columns_seen) << c.what;
        ASSERT_EQ(g_probes.size(), 2 * c.cells) << c.what;
        EXPECT_EQ(g_probes[0].name, "r1") << c.what;
        EXPECT_EQ(g_probes[c.cells].name, "r2") << c.what;
        if (static_cast<size_t>(c.columns_seen) == c.cells) {
            EXPECT_GT(g_probes[c.cells].at.y, g_probes[0].at.y) << c.what;
        } else {
            // More columns than cells: the cells flow on into the free columns of the row.
            EXPECT_EQ(g_probes[c.cells].at.y, g_probes[0].at.y) << c.what;
        }
        if (std::string(c.what) == "two widths") {
            // The first column is 120 wide: the second cell starts past it.
            float gap = g_probes[1].at.x - g_probes[0].at.x;
            EXPECT_GE(gap, 120.0f) << gap;
            EXPECT_LT(gap, 140.0f) << gap;
        }
        release();
    }
}

TEST_F(WidgetsProbed, TabsAreLabelledByTheirElementOrNumbered) {
    open(R"({"pages": [{"name": "p1", "label": "General"}, {"name": "p2"}, {"name": "p3", "label": ""}]})");
    register_probe();
    parse(R"([{"type": "tabs", "id": "t", "bind": "$.pages", "components": [{"type": "test:probe"}]}])");
    draw();
    g_probes.clear();
    draw();
    ImGuiTabBar *bar = ImGui::GetCurrentContext()->TabBars.GetByIndex(0);
    ASSERT_NE(bar, nullptr);
    std::vector<std::string> labels;
    for (const ImGuiTabItem &tab : bar->Tabs) {
        std::string name = bar->GetTabName(&tab);
        labels.push_back(name.substr(0, name.find("###")));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"General", "2", "3"}));
    // Only the open tab draws its body, with its own element in scope.
    ASSERT_EQ(g_probes.size(), 1u);
    EXPECT_EQ(g_probes[0].name, "p1");
    EXPECT_EQ(ui_lua_scope_depth(), 0);
}

TEST_F(WidgetsBasic, SlotClicksRunTheirActionsAndDropsReportWhatCame) {
    // Each action appends "<name>:<button>:<item>:<slot>:<drop>:<dropped item>" to the model's log.
    std::string script;
    for (const char *name : {"take", "put", "drop"}) {
        script += std::string(name) + R"( = function(win, ctx)
            win.model.log = win.model.log .. ')" +
                  name + R"(:' .. ctx.button .. ':' .. tostring(ctx.item) .. ':' ..
                ctx.slot .. ':' .. tostring(ctx.drop) .. ':' .. tostring(ctx.drop_item) .. ' '
        end,
        )";
    }
    open(R"({"stone": "base:stone", "n": 5, "log": ""})", script);
    parse(R"([{"type": "slot", "id": "from", "bind": "$.stone", "count": "$.n", "drag": "item", "index": 3,
               "size": 48, "on_take": "take"},
              {"type": "slot", "id": "to", "bind": "$.empty", "accept": ["item", "hand"], "size": 48, "index": 4,
               "on_drop": "drop", "on_put": "put"},
              {"type": "slot", "id": "closed", "bind": "$.stone", "accept": "container", "size": 48},
              {"type": "slot", "id": "bare", "bind": "$.stone", "size": 48}])");
    mouse(600, 340);
    draw();
    draw();
    ImVec2 from = centre(0), to = centre(1), closed = centre(2), bare = centre(3);

    click(from);
    EXPECT_EQ(model("$.log"), "take:0:base:stone:3:nil:nil ");
    click(to, true); // right click, no action: on_put
    EXPECT_EQ(model("$.log"), "take:0:base:stone:3:nil:nil put:1:nil:4:nil:nil ");
    ui_lua_model_set_json(WINDOW, R"({"log": ""})");
    click(bare, true); // no action, no on_put: nothing
    click(bare);
    EXPECT_EQ(model("$.log"), "");

    // Dragging the stone: onto a slot that takes items, and onto one that takes only containers.
    auto drag = [&](ImVec2 a, ImVec2 b) {
        mouse(a.x, a.y);
        draw();
        mouse(a.x, a.y, true);
        draw();
        for (int i = 1; i <= 6; ++i) {
            mouse(a.x + (b.x - a.x) * i / 6, a.y + (b.y - a.y) * i / 6, true);
            draw();
        }
        mouse(b.x, b.y, false);
        draw();
        draw();
    };
    drag(from, to);
    EXPECT_EQ(model("$.log"), "drop:0:nil:4:item:base:stone ");
    ui_lua_model_set_json(WINDOW, R"({"log": ""})");
    drag(from, closed);
    EXPECT_EQ(model("$.log"), "") << "a container-only slot ignores an item";
}

TEST_F(WidgetsBasic, ARadialShowsThirtyTwoEntriesAndWritesTheHoveredOne) {
    std::string entries;
    for (int i = 1; i <= 40; ++i) {
        entries += std::string(i > 1 ? "," : "") + "{\"label\": \"e" + std::to_string(i) + "\"}";
    }
    open(R"({"entries": [)" + entries + R"(], "few": [{"label": "a"}, {"label": "b"}, {"label": "c"},
          {"label": "d"}]})");
    parse(R"([{"type": "radial", "bind": "$.entries", "hover": "$.hovered", "outer": 100, "inner": 20}])");
    mouse(600, 340);
    draw();
    ImVec2 c = centre(0);
    struct Case {
        const char *what;
        float dx, dy;
        const char *hovered;
    } cases[] = {
        {"straight above: the first", 0, -60, "1"}, {"straight below: half way round the first 32", 0, 60, "17"},
        {"at the centre: none", 0, 0, "0"},         {"beyond the rim and 40 more: none", 0, -150, "0"},
        {"a quarter clockwise", 60, 0, "9"},
    };
    for (const Case &k : cases) {
        mouse(c.x + k.dx, c.y + k.dy);
        draw();
        EXPECT_EQ(model("$.hovered"), k.hovered) << k.what;
    }
    parse(R"([{"type": "radial", "bind": "$.few", "hover": "$.hovered", "outer": 100, "inner": 20},
              {"type": "radial", "bind": "few", "hover": "$.other"}])");
    mouse(c.x + 60, c.y);
    draw();
    EXPECT_EQ(model("$.hovered"), "2") << "four entries: a quarter clockwise is the second";
    EXPECT_EQ(model("$.other"), "<absent>") << "a bind that is not a model path draws nothing";
}

} // namespace
