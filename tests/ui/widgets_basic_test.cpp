// Basic widget types: the bar's format text, log fades and tag-slot cycling as tables; and, drawn headless against
// a window model, the log's re-collect rules, slot clicks and drag and drop with their actions, list grids with a
// scope per element, tab labels, table columns and the radial menu's entries and hover.
#include "widgets_fixture.h"

#include "console/assets.h"
#include "ui/widgets_basic.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
    // Four bytes hold three characters and the terminator, so "12345 HP" has to be cut to "123"
    // and still end in a null.
    char small[4];
    ui_bar_text(small, sizeof(small), "%d HP", 12345.0, 0.0);
    EXPECT_STREQ(small, "123");
}

// The fade is (age - after) / over, held at 0 from below but not capped at 1: an age of 20 with a
// delay of 10 and a fade of 3 gives 10/3. A caller therefore has to treat every value from 1
// upwards as fully faded.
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

// The pick is the number of whole periods passed, modulo the member count: 7.0 s at a period of
// 2.0 is period 3, and 3 % 4 picks 3. Zero and negative periods count as one second. A count of 0
// also returns 0, so the result is no proof that a member exists at that index.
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

// Nothing is registered here by hand: after open() alone each name must be found. Only the
// existence of the type is asked for, so no output is passed.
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
    // Later counts are taken as a difference from this value, so the test does not depend on what
    // the counter held before. It is read ahead of the first draw, whose own collect is the first
    // one expected.
    uint64_t base = ui_widgets_log_collects();
    draw();
    EXPECT_EQ(ui_widgets_log_collects() - base, 1u);
    draw();
    EXPECT_EQ(ui_widgets_log_collects() - base, 1u) << "unchanged: the model is not read again";

    // The same revision and length with other texts: still not read (the revision is the writer's promise).
    ui_lua_model_set_json(WINDOW, R"({"lines": [{"text": "uno"}, {"text": "dos"}]})");
    draw();
    EXPECT_EQ(ui_widgets_log_collects() - base, 1u);

    // The collects are running totals since base, not counts per step. A model update replaces
    // only the keys it names: the first step moves the revision and leaves the two lines alone,
    // the second changes the length from 2 to 3 under an unchanged revision.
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
        // The second frame has nothing new to read, so a log that collected on every frame would
        // overshoot the expected total.
        draw();
        EXPECT_EQ(ui_widgets_log_collects() - base, s.collects) << s.what;
    }
    // An appended line (which moves the revision) is read with the others.
    const char *keys[] = {"text"};
    const char *values[] = {"appended"};
    // The list was emptied above, so the push changes its length from 0 to 1 as well as its
    // revision. Both together must cost one collect, taking the total from 4 to 5.
    ui_lua_model_array_push(WINDOW, "$.lines", keys, values, 1, 0);
    draw();
    EXPECT_EQ(ui_widgets_log_collects() - base, 5u);
}

// The log view's child window inside the widgets window.
ImGuiWindow *log_window() {
    // ImGui keeps a window in this list after it stops being drawn, so a match shows that the
    // log's child window exists, not that the last frame drew it. The parent's name keeps a log in
    // some other window from matching. The first match wins, and null means there was none.
    for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows) {
        if ((w->Flags & ImGuiWindowFlags_ChildWindow) && strstr(w->Name, "##log") && w->ParentWindow &&
            strcmp(w->ParentWindow->Name, "widgets") == 0) {
            return w;
        }
    }
    return nullptr;
}

TEST_F(WidgetsBasic, ALogScrollsToItsNewestLineWhenItGainsOneAndFadesTimedLinesWhileFading) {
    std::string lines;
    for (int i = 1; i <= 30; ++i) {
        lines += std::string(i > 1 ? "," : "") + R"({"text": "line number )" + std::to_string(i) + R"( of the log"})";
    }
    open(R"({"lines": [)" + lines + R"(], "lines_rev": 30})");
    parse(R"([{"type": "log", "bind": "$.lines", "height": 100}])");
    // ImGui works out the scroll range from the content size measured in the frame before, so the
    // first frame cannot yet know how far 30 lines reach. The second one has the range and can
    // stand at its end.
    draw();
    draw();
    ImGuiWindow *view = log_window();
    ASSERT_NE(view, nullptr);
    ASSERT_GT(view->ScrollMax.y, 0.0f);
    EXPECT_FLOAT_EQ(view->Scroll.y, view->ScrollMax.y);
    // The reader scrolls up; nothing new arrives, so the view stays there.
    ImGui::SetScrollY(view, 0.0f);
    // The scroll request is applied when the window begins in the next frame. The further frame
    // would catch a log that jumps back to the end although no line was added.
    draw();
    draw();
    EXPECT_FLOAT_EQ(view->Scroll.y, 0.0f);
    const char *keys[] = {"text"};
    const char *values[] = {"the newest line"};
    ui_lua_model_array_push(WINDOW, "$.lines", keys, values, 1, 0);
    // One frame takes in the new line and the next applies the scroll against the grown content;
    // checking after a single frame would compare with a range that is out of date.
    draw();
    draw();
    EXPECT_GT(view->Scroll.y, 0.0f);
    EXPECT_FLOAT_EQ(view->Scroll.y, view->ScrollMax.y);

    // Fading: a line stamped now fades away after fade_after + fade_over seconds; a line without a stamp stays.
    double now = ImGui::GetTime();
    char model[256];
    snprintf(model, sizeof(model),
             R"({"lines": [{"text": "a stamped line that fades", "time": %f}, {"text": "kept"}], "fading": false})",
             now);
    ui_lua_model_set_json(WINDOW, model);
    parse(R"([{"type": "log", "bind": "$.lines", "height": 100, "fade": "$.fading", "fade_after": 4,
               "fade_over": 2}])");
    // The vertex count stands in for what is visible, since each drawn glyph adds vertices to the
    // child window's list. Each call draws a new frame first. A missing window gives -1, which
    // stays distinct from an empty list.
    auto vertices = [this] {
        draw();
        ImGuiWindow *w = log_window();
        return w ? w->DrawList->VtxBuffer.Size : -1;
    };
    // Widgets are identified to ImGui by their address: when the new widget lands where the old one was freed,
    // its view is the old child window, still scrolled 30 lines down for one frame until the scroll clamps to
    // the short content. One frame settles the view whichever way the allocator went.
    draw();
    // Taken while the stamped line is younger than its delay of 4 seconds, so both lines are on
    // screen. The later counts are compared with this one.
    int both = vertices();
    // The age becomes a little over 7, so the fade would be (7 - 4) / 2 = 1.5, well past gone. The
    // count that follows is made with the flag still false, which shows that age alone hides
    // nothing. The long step is then taken back, but the clock has moved on and the line stays
    // expired.
    ImGui::GetIO().DeltaTime = 7.0f; // past 4 + 2 seconds
    int not_fading = vertices();
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    EXPECT_EQ(not_fading, both) << "without the fade flag every line shows";
    ui_lua_model_set_json(WINDOW, R"({"fading": true})");
    int faded = vertices();
    EXPECT_LT(faded, both);
    EXPECT_GT(faded, 0) << "the line without a time stamp stays";
}

// A probe type: records where it is drawn and what "$.name" reads in its scope.
struct Probe {
    ImVec2 at;
    std::string name;
};
// Each rendered probe appends here in drawing order and drawing never empties the list. Tests that
// count entries or check positions draw one frame to settle the layout, clear the list and then
// draw the frame they measure.
std::vector<Probe> g_probes;

// The probe finds its name through the bind path like any other widget, so the recorded text tells
// which scope was active: an element's name inside a list, the model's own name outside.
void _probe_render(ui_widget_t *, uint64_t window) {
    ui_item_begin();
    char name[64] = "";
    ui_lua_bind_string(window, "$.name", name, sizeof(name));
    // The cursor has to be read before the dummy item, which moves it on. The dummy's 30 by 20
    // size gives the layout something to place, so neighbouring probes end up at different
    // positions.
    g_probes.push_back({ImGui::GetCursorScreenPos(), name});
    ImGui::Dummy(ImVec2(30, 20));
}

class WidgetsProbed : public WidgetsBasic {
protected:
    void SetUp() override {
        WidgetsBasic::SetUp();
        g_probes.clear();
    }
    // The steps undo the test in reverse: first the parsed widgets, then the type they were made
    // from, then the base fixture.
    void TearDown() override {
        release();
        ui_widget_type_unregister("test:probe");
        WidgetsBasic::TearDown();
    }
    // Call it after open() and before the parse that names "test:probe". The assertion inside
    // leaves only this helper when it fails; the calling test goes on.
    void register_probe() {
        ui_widget_type_t probe{"test:probe", nullptr, _probe_render, [](ui_widget_t *) {}};
        ASSERT_TRUE(ui_widget_type_register(&probe));
    }
};

TEST_F(WidgetsProbed, AListOfThreeColumnsIsAGridWhoseCellsSeeTheirElement) {
    open(R"({"things": [{"name": "a"}, {"name": "b"}, {"name": "c"}, {"name": "d"}], "name": "model"})");
    register_probe();
    // The first list has both an item and components, and the item must win. The second has
    // components only and uses those. The last probe stands outside any list and reads the model's
    // own name.
    parse(R"([{"type": "list", "bind": "$.things", "columns": 3, "item": [{"type": "test:probe"}],
               "components": [{"type": "label", "text": "replaced by item"}]},
              {"type": "list", "bind": "$.things", "components": [{"type": "test:probe"}]},
              {"type": "test:probe"}])");
    draw();
    g_probes.clear();
    draw();
    // Four elements in each of two lists and the single probe make 4 + 4 + 1. The assertion also
    // guards the fixed indexes used below.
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
    // A depth of zero means that each scope opened for an element was closed again; a leftover one
    // would change what later "$." paths read.
    EXPECT_EQ(ui_lua_scope_depth(), 0);
}

TEST_F(WidgetsProbed, AnEmptyListShowsItsEmptyTextAndTablesAndTabsDrawNothing) {
    open(R"({"things": []})");
    register_probe();
    // The four cases are an empty array under a list and under a table, a path absent from the
    // model, and a table with no bind. In none of them may a probe be rendered.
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
    // The pool keeps tables from earlier frames and its map can have freed slots, hence the null
    // check. The frame counter moves on only when a new frame starts, so after a draw it still
    // equals the mark of a table begun in that frame.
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
    // The cells are the item widgets per element, the columns seen are what ImGui must end up
    // with. Ten widths are cut to eight columns, and the text "wide" is dropped, leaving the two
    // columns 80 and 40. An empty list of widths takes its column count from the cells, here
    // three.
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
        // Two rows of the model times the cells per element. Index c.cells is therefore the first
        // cell of the second element, and stopping here on a mismatch keeps the reads below inside
        // the vector.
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
            // The distance between the two cells is the column's width plus the table's padding
            // and spacing, so it is checked as a range instead of an exact number.
            EXPECT_GE(gap, 120.0f) << gap;
            EXPECT_LT(gap, 140.0f) << gap;
        }
        // Each round parses its own table, so the old one is released before the next set of
        // columns is tried.
        release();
    }
}

// The number shown is the element's place counted from one, not a count of the unlabelled ones:
// the second page has no label and reads "2", the third has an empty label and reads "3".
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
        // ImGui shows only the text before "###" and takes the identity from what follows, so the
        // cut leaves what the user sees. A name without the marker is kept whole.
        labels.push_back(name.substr(0, name.find("###")));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"General", "2", "3"}));
    // Only the open tab draws its body, with its own element in scope.
    ASSERT_EQ(g_probes.size(), 1u);
    EXPECT_EQ(g_probes[0].name, "p1");
    EXPECT_EQ(ui_lua_scope_depth(), 0);
}

TEST_F(WidgetsBasic, SlotClicksRunTheirActionsAndDropsReportWhatCame) {
    // Each action appends "<name>:<button>:<item>:<slot>:<hand>:<drop>:<dropped item>:<dropped hand>" to the log.
    std::string script;
    // Each name goes in twice, as the function's name and as the first field it logs. Fields that
    // can be nil pass through tostring because Lua raises an error when nil is concatenated. The
    // space at the end separates entries, so two actions run by one gesture show up in their
    // order.
    for (const char *name : {"take", "put", "drop"}) {
        script += std::string(name) + R"( = function(win, ctx)
            win.model.log = win.model.log .. ')" +
                  name + R"(:' .. ctx.button .. ':' .. tostring(ctx.item) .. ':' .. ctx.slot .. ':' .. ctx.hand ..
                ':' .. tostring(ctx.drop) .. ':' .. tostring(ctx.drop_item) .. ':' .. tostring(ctx.drop_hand) .. ' '
        end,
        )";
    }
    open(R"({"stone": "base:stone", "n": 5, "log": "", "h": 1})", script);
    parse(R"([{"type": "slot", "id": "from", "bind": "$.stone", "count": "$.n", "drag": "item", "index": 3,
               "size": 48, "on_take": "take"},
              {"type": "slot", "id": "to", "bind": "$.empty", "accept": ["item", "hand"], "size": 48, "index": 4,
               "on_drop": "drop", "on_put": "put"},
              {"type": "slot", "id": "closed", "bind": "$.stone", "accept": "container", "size": 48},
              {"type": "slot", "id": "bare", "bind": "$.stone", "size": 48},
              {"type": "slot", "id": "hand", "bind": "$.stone", "drag": "hand", "hand": "$.h", "size": 48}])");
    mouse(600, 340);
    draw();
    draw();
    // The centres are taken once from the drawn layout and reused by all clicks and drags below,
    // so the slots must not move during the test.
    ImVec2 from = centre(0), to = centre(1), closed = centre(2), bare = centre(3), hand = centre(4);

    click(from);
    EXPECT_EQ(model("$.log"), "take:0:base:stone:3:0:nil:nil:nil ");
    // The logged item is nil because this slot's bind, "$.empty", is absent from the model; the 4
    // is its index.
    click(to, true); // right click, no action: on_put
    EXPECT_EQ(model("$.log"), "take:0:base:stone:3:0:nil:nil:nil put:1:nil:4:0:nil:nil:nil ");
    ui_lua_model_set_json(WINDOW, R"({"log": ""})");
    click(bare, true); // no action, no on_put: nothing
    click(bare);
    EXPECT_EQ(model("$.log"), "");

    // Dragging: the stone onto a slot that takes items and hands, and onto one that takes only containers; the
    // hand onto the first (its put runs for the dropped hand before the drop).
    auto drag = [&](ImVec2 a, ImVec2 b) {
        mouse(a.x, a.y);
        draw();
        mouse(a.x, a.y, true);
        draw();
        // ImGui starts a drag only once the held pointer has moved past a threshold, so the
        // pointer presses in place and then travels in six steps with a frame for each. A single
        // jump would leave no frames in between to start the drag and then hover the target.
        for (int i = 1; i <= 6; ++i) {
            mouse(a.x + (b.x - a.x) * i / 6, a.y + (b.y - a.y) * i / 6, true);
            draw();
        }
        // The drop is delivered when the button goes up over the target, so the release happens at
        // the end point and gets frames of its own.
        mouse(b.x, b.y, false);
        draw();
        draw();
    };
    // The item field describes the target, which is empty, while the dropped item describes the
    // source. The source has an on_take action, yet no "take" is expected, so a press that turns
    // into a drag is no click. For the hand, put runs with hand 1 and no drop fields, then drop
    // runs with hand 0 and reports 1 as the dropped hand.
    struct Case {
        const char *what;
        ImVec2 from, to;
        const char *log;
    } cases[] = {
        {"an item onto an item slot", from, to, "drop:0:nil:4:0:item:base:stone:0 "},
        {"an item onto a container slot", from, closed, ""},
        {"a hand onto a hand slot", hand, to, "put:0:nil:4:1:nil:nil:nil drop:0:nil:4:0:hand:nil:1 "},
    };
    for (const Case &c : cases) {
        ui_lua_model_set_json(WINDOW, R"({"log": ""})");
        drag(c.from, c.to);
        EXPECT_EQ(model("$.log"), c.log) << c.what;
    }
}

TEST_F(WidgetsBasic, ATagSlotShowsTheTagsMembersInTurnAndReadsThemAgainAfterAReload) {
    asset_write("base/tags/items/logs.json", R"({"values": ["base:oak_log", "base:birch_log", "base:pine_log"]})");
    open(R"({"tag": "base:logs"})", R"(pick = function(win, ctx) win.model.picked = ctx.item .. " " .. ctx.count end)");
    parse(R"([{"type": "tag_slot", "id": "t", "bind": "$.tag", "on_click": "pick", "size": 40},
              {"type": "tag_slot", "id": "none", "bind": "base:no_such_tag", "on_click": "pick", "size": 40}])");
    mouse(630, 350);
    draw();
    ImVec2 slot = centre(0), empty = centre(1);
    auto picked_at = [&](double seconds) {
        // Time moves to the next whole second plus a bit, then the slot is clicked.
        double now = ImGui::GetTime();
        // One long frame brings the clock to the wanted time, which must lie ahead of now because
        // ImGui needs a positive step. The normal step is restored before the click, so its frames
        // stay within the same second and the member cannot change between press and release.
        ImGui::GetIO().DeltaTime = static_cast<float>(seconds - now);
        mouse(630, 350);
        draw();
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        click(slot);
        return model("$.picked");
    };
    // The expected order needs t to be a multiple of three. With the clock still in its first
    // second t is 3, so the picks are 3 % 3 = 0, 4 % 3 = 1, 5 % 3 = 2 and, a second later, 0
    // again.
    double t = std::floor(ImGui::GetTime()) + 3.0;
    EXPECT_EQ(picked_at(t + 0.1), "base:oak_log 1");
    EXPECT_EQ(picked_at(t + 1.1), "base:birch_log 1");
    EXPECT_EQ(picked_at(t + 2.1), "base:pine_log 1");
    EXPECT_EQ(picked_at(t + 3.1), "base:oak_log 1");

    // The tag's members change with the assets.
    asset_write("base/tags/items/logs.json", R"({"values": ["base:ash_log"]})");
    // Reload and flush both come before the next click. The new tag has one member, so the pick is
    // index 0 at any time and the result does not depend on the cycle.
    ASSERT_TRUE(assets_reload());
    events_flush();
    EXPECT_EQ(picked_at(t + 4.1), "base:ash_log 1");
    // A tag without members shows an empty slot that runs nothing.
    ui_lua_model_set_json(WINDOW, R"({"picked": ""})");
    click(empty);
    EXPECT_EQ(model("$.picked"), "");
}

// A text size is looked up among the theme's sizes and a number is used as it stands. The theme is
// written before open() so that it is in place when the interface starts.
TEST_F(WidgetsBasic, ASizeTokenOfTheThemeSizesARegisteredType) {
    asset_write("base/ui/theme.json", R"({"sizes": {"slot_big": 40}})");
    open();
    parse(R"([{"type": "slot", "id": "a", "size": "slot_big"}, {"type": "slot", "id": "b", "size": 30},
              {"type": "slot", "id": "c", "size": "no_such_size"}])");
    draw();
    EXPECT_FLOAT_EQ(last_max[0].x - last_min[0].x, 40.0f);
    EXPECT_FLOAT_EQ(last_max[1].x - last_min[1].x, 30.0f);
    EXPECT_FLOAT_EQ(last_max[2].x - last_min[2].x, 56.0f) << "an unknown token: the slot's default side";
}

TEST_F(WidgetsBasic, ARadialShowsThirtyTwoEntriesAndWritesTheHoveredOne) {
    std::string entries;
    for (int i = 1; i <= 40; ++i) {
        entries += std::string(i > 1 ? "," : "") + "{\"label\": \"e" + std::to_string(i) + "\"}";
    }
    open(R"({"entries": [)" + entries + R"(], "few": [{"label": "a"}, {"label": "b"}, {"label": "c"},
          {"label": "d"}]})");
    // Of the 40 entries 32 are used, so a slice spans 360 / 32 = 11.25 degrees. Straight below is
    // 180 / 11.25 = 16 slices on, which is entry 17, and a quarter turn is 8 slices on, entry 9.
    // Offsets of 60 lie between the inner radius 20 and the outer 100; 0 and 150 fall outside and
    // write 0.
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
    // The centre still comes from the first tree; it holds because the new radial also stands
    // first and has the same outer radius. Four entries give slices of 90 degrees, so a quarter
    // turn moves one slice on.
    mouse(c.x + 60, c.y);
    draw();
    EXPECT_EQ(model("$.hovered"), "2") << "four entries: a quarter clockwise is the second";
    EXPECT_EQ(model("$.other"), "<absent>") << "a bind that is not a model path draws nothing";
}

TEST_F(WidgetsBasic, ARadialMarksTheCurrentEntryWhetherTheFlagIsABooleanANumberOrTrueText) {
    open(R"({"one": [{"label": "a"}]})");
    // The "current" path is read within each entry, which is why the cases below put "on" inside
    // the entry and not at the top of the model.
    parse(R"([{"type": "radial", "bind": "$.one", "current": "$.on", "outer": 100, "inner": 20}])");
    // The slice of the current entry is painted in its own colour.
    const ImU32 current = ui_rgba_to_col32(0x465A78DCu);
    struct Case {
        const char *flag;
        bool marked;
    } cases[] = {
        {"true", true}, {"1", true},        {"\"true\"", true}, {"false", false},
        {"0", false},   {"\"yes\"", false}, {"null", false},
    };
    for (const Case &c : cases) {
        // The flag is pasted into the JSON unquoted, so true is a boolean while "\"true\"" carries
        // its own quotes and arrives as text. Of the texts only "true" counts as set; "yes" does
        // not, and neither does null.
        ui_lua_model_set_json(WINDOW, (std::string(R"({"one": [{"label": "a", "on": )") + c.flag + "}]}").c_str());
        mouse(630, 350);
        draw();
        ImGuiWindow *window = ImGui::FindWindowByName("widgets");
        ASSERT_NE(window, nullptr);
        // Any vertex in the slice's exact colour is enough, since how many there are depends on
        // how finely the shape is divided. ImGui rebuilds the list each frame, so a marked slice
        // from the round before cannot be counted.
        int painted = 0;
        for (const ImDrawVert &v : window->DrawList->VtxBuffer) {
            painted += v.col == current ? 1 : 0;
        }
        EXPECT_EQ(painted > 0, c.marked) << c.flag;
    }
}

} // namespace
