// Window script modules, driven by window scripts drawn in headless frames: the inline widget cache (hits,
// type override, eviction, sweep, purge), scoped functions that stay balanced when the script fails, the
// results of combo and radial, and entity:action's argument limit.
#include "windows_fixture.h"

#include "ui/screen.h"
#include "ui/ui_draw.h"
#include "ui/ui_script_modules.h"
#include "ui/widget.h"

#include <gmock/gmock.h>
#include <imgui.h>

using ::testing::HasSubstr;

namespace {

// Checks Lua draw calls from two sides: a script body stores return values in win.model, which the
// test reads back with text(), while parse counters, scope depths and vertex counts show what the
// calls did natively. Each test writes its window files first, then boots, opens the window and
// steps frames so that on_draw runs. The vector gathers one "type:id" string per box render, in
// draw order. Being global, it outlives a test, so SetUp empties it.
std::vector<std::string> g_rendered;

void _box_render(ui_widget_t *widget, uint64_t) {
    g_rendered.push_back(std::string(widget->type_name) + ":" + widget->id);
}

class ScriptModules : public WindowsFixture {
protected:
    void SetUp() override {
        WindowsFixture::SetUp();
        g_rendered.clear();
    }
    void TearDown() override {
        ui_widget_type_unregister("test:box");
        WindowsFixture::TearDown();
    }
    // A window whose on_draw runs the body (with win and draw in scope).
    uint64_t open_drawing(const std::string &name, const std::string &body) {
        // The script reference and the .lua file written next share the name, which ties the
        // window to its body. The body becomes the inside of a Lua function, so it may declare
        // locals.
        asset_write("base/ui/" + name + ".json",
                    R"({"attributes":{"remember":false},"script":"base:ui/)" + name + "\"}");
        asset_write("base/ui/" + name + ".lua", "return {on_draw = function(win, draw)\n" + body + "\nend}");
        return 0;
    }
    // Called after open_drawing, so the window files exist before the boot. A failed ASSERT here
    // leaves only this helper, and the test body carries on.
    void boot_with_box() {
        boot();
        ui_widget_type_t box{"test:box", nullptr, _box_render, [](ui_widget_t *) {}};
        ASSERT_TRUE(ui_widget_type_register(&box));
        screen_reach(UI_SCREEN_MENU);
    }
};

TEST_F(ScriptModules, InlineWidgetsAreParsedOnceAndTheFirstArgumentNamesTheType) {
    open_drawing("cache", R"(
        win.model.unknown = draw.widget('test:nothing')
        win.model.shown = draw.widget('test:box', {id = 'one', type = 'label'})
        draw.widget('test:box', {id = 'one', type = 'label'}))");
    boot_with_box();
    uint64_t handle = ui_window_open("base:ui/cache");
    uint64_t parses = ui_script_widgets_parses();
    // The parse count was taken before this first frame, so the difference below includes the
    // first parse of the box.
    frame();
    frame();
    EXPECT_EQ(text(handle, "$.unknown"), "false");
    EXPECT_EQ(text(handle, "$.shown"), "true");
    // Two calls in each of two frames share one parse. The unknown type adds neither a parse nor
    // an entry.
    EXPECT_EQ(ui_script_widgets_parses() - parses, 1u);
    // Four renders are 2 calls times 2 frames. The "test:box" prefix shows that the table's type =
    // 'label' lost to the first argument.
    EXPECT_EQ(g_rendered, (std::vector<std::string>{"test:box:one", "test:box:one", "test:box:one", "test:box:one"}));
    EXPECT_EQ(ui_script_widgets_count(), 1u);
    EXPECT_TRUE(ui_window_close(handle));
    EXPECT_EQ(ui_script_widgets_count(), 0u); // purged with its window
    frame();
}

TEST_F(ScriptModules, TheSixtyFifthWidgetEvictsTheLeastRecentlyRenderedAndUnusedOnesAreSwept) {
    // The model's n counts draws and selects the phase: draw 1 fills the cache with 64 ids, draw 2
    // renders 2 to 64 and then 65, and later draws render only 65.
    open_drawing("many", R"(
        win.model.n = (win.model.n or 0) + 1
        if win.model.n == 1 then
            for i = 1, 64 do draw.widget('test:box', {id = tostring(i)}) end
        elseif win.model.n == 2 then
            for i = 2, 64 do draw.widget('test:box', {id = tostring(i)}) end
            draw.widget('test:box', {id = '65'})
        else
            draw.widget('test:box', {id = '65'})
        end)");
    boot_with_box();
    ui_window_open("base:ui/many");
    frame();
    EXPECT_EQ(ui_script_widgets_count(), 64u);
    uint64_t parses = ui_script_widgets_parses();
    frame(); // 63 hits, then one new entry that evicts "1" (rendered least recently)
    EXPECT_EQ(ui_script_widgets_parses() - parses, 1u);
    EXPECT_EQ(ui_script_widgets_count(), 64u);
    // Ends as soon as one entry is left. The cap of 130 frames lies above the 120 draws an entry
    // may go unused, so a sweep that never comes fails the check below instead of looping forever.
    for (int i = 0; i < 130 && ui_script_widgets_count() > 1; ++i) {
        frame();
    }
    // Only the entry still drawn survives a sweep more than 120 window draws later.
    EXPECT_EQ(ui_script_widgets_count(), 1u);
}

TEST_F(ScriptModules, AFailingScopedFunctionClosesItsScopeAndTheErrorReachesOnDraw) {
    // The error is raised two scopes deep, inside a row and a style that also sets a font size, so
    // layout, style and font stacks all have something to unwind.
    open_drawing("fails", R"(
        win.model.depth_before = (win.model.depth_before or 0) + 1
        draw.row('box', 100, 20, function()
            draw.style({text = '#FF0000', frame_padding = 3, font_size = 20}, function()
                draw.label('x')
                error('inner failure')
            end)
        end))");
    boot_with_box();
    uint64_t handle = ui_window_open("base:ui/fails");
    log_capture_begin();
    struct Depths {
        int32_t layout, style, font;
    };
    // Static, so that the lambda can write to them without capturing anything.
    static Depths before, after;
    // The callback renders the windows itself, which puts the two depth readings directly around
    // the script's run.
    frame([] {
        before = {ui_layout_depth(), ui_style_depth(), ui_font_depth()};
        ui_window_render_all();
        after = {ui_layout_depth(), ui_style_depth(), ui_font_depth()};
    });
    // If on_draw still ran after its failure, this second frame would raise depth_before to 2.
    frame();
    std::string log = log_capture_end();
    EXPECT_EQ(after.layout, before.layout);
    EXPECT_EQ(after.style, before.style);
    EXPECT_EQ(after.font, before.font);
    EXPECT_THAT(log, HasSubstr("inner failure"));
    EXPECT_EQ(text(handle, "$.depth_before"), "1"); // latched off after the failure
}

TEST_F(ScriptModules, ResultsOfComboRadialThemeAndEntity) {
    open_drawing("results", R"(
        local sel, changed = draw.combo('pick', {'a', 'b', 'c'}, 0)
        win.model.combo = tostring(sel) .. tostring(changed)
        local entries = {}
        for i = 1, 40 do entries[i] = {label = 'e' .. i} end
        win.model.radial = draw.radial('r', entries)
        win.model.theme = tostring(draw.theme('no_such_token', 7)) .. tostring(draw.theme('no_such_token'))
        win.model.hand = draw.selected_hand()
        win.model.members = #draw.tag_members('base:none', 'blocks')
        win.model.action191 = tostring(win.entity:action('open', {s = string.rep('x', 191 - 8)}))
        local ok, err = pcall(win.entity.action, win.entity, 'open', {s = string.rep('x', 192 - 8)})
        win.model.action192 = err)");
    boot_with_box();
    uint64_t handle = ui_window_open("base:ui/results");
    frame();
    // With no input the combo returns the index it was given, 0, and false for changed.
    EXPECT_EQ(text(handle, "$.combo"), "0false");
    EXPECT_EQ(text(handle, "$.radial"), "0");
    // An unknown token yields the fallback 7 when one is passed and nil otherwise.
    EXPECT_EQ(text(handle, "$.theme"), "7nil");
    EXPECT_EQ(text(handle, "$.hand"), "0");
    EXPECT_EQ(text(handle, "$.members"), "0");
    EXPECT_EQ(text(handle, "$.action191"), "false"); // sent as far as it goes: no network session here
    // The arguments serialise as {"s":"..."}, which is 8 bytes around the x's: 183 of them make
    // 191 bytes and pass, 184 make 192 and raise. The script's pcall catches that error so its
    // text can be stored.
    EXPECT_THAT(text(handle, "$.action192"), HasSubstr("entity:action('open'): args exceed 192 bytes"));
}

// A slot's caption: none given shows the item's own, an empty one shows none, a text shows that text.
TEST_F(ScriptModules, ASlotShowsItsItemsCaptionUnlessGivenOneAndAnEmptyCaptionShowsNone) {
    // The captionless slot comes first because its vertex count is the baseline for the other two.
    // Each caption_field is spliced into the Lua table as source text.
    const struct {
        const char *name;
        const char *caption_field;
    } cases[] = {{"slot_none", ", caption = ''"}, {"slot_own", ""}, {"slot_text", ", caption = 'Box'"}};
    for (const auto &c : cases) {
        open_drawing(c.name, std::string("draw.slot({id = 'icon', item = 'base:stone', count = 0, size = 56") +
                                 c.caption_field + "})");
    }
    boot_with_box();
    int vertices[3] = {};
    for (int i = 0; i < 3; ++i) {
        const uint64_t handle = ui_window_open((std::string("base:ui/") + cases[i].name).c_str());
        frame();
        frame();
        // The total covers everything drawn in the frame, so each window is closed and a frame
        // stepped before the next opens. Missing draw data counts as 0 and fails the first check
        // below.
        vertices[i] = ImGui::GetDrawData() ? ImGui::GetDrawData()->TotalVtxCount : 0;
        ui_window_close(handle);
        frame();
    }
    // A caption adds its glyphs and its band to what the slot alone draws.
    EXPECT_GT(vertices[0], 0);
    EXPECT_GT(vertices[1], vertices[0]);
    EXPECT_GT(vertices[2], vertices[0]);
}

// Only function values in the draw table are counted, so adding or removing a draw function means
// changing the 54 here.
TEST_F(ScriptModules, TheDrawModuleHasItsFiftyFourFunctions) {
    open_drawing("count", R"(
        local n = 0
        for k, v in pairs(draw) do if type(v) == 'function' then n = n + 1 end end
        win.model.n = n)");
    boot_with_box();
    uint64_t handle = ui_window_open("base:ui/count");
    frame();
    EXPECT_EQ(text(handle, "$.n"), "54");
}

} // namespace
