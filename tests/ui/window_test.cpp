// The window manager: definitions (overrides, anchors, attribute readers), opening from a console session with
// a seed, events with the handle, remembered windows, screen windows following the screen, windows closed while
// they draw, and windows of a server's streamed assets running sandboxed while frames go on.
#include "windows_fixture.h"

#include "engine/json_alloc.h"
#include "ui/screen.h"
#include "ui/widget.h"

#include <gmock/gmock.h>
#include <imgui_internal.h>
#include <lua.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

using ::testing::HasSubstr;

namespace {

// Reads the whole file into a string through its stream buffer. A path that cannot be opened
// reports nothing here and comes back as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Needs no booted UI: a parse takes only a JSON document, a key used in the warnings and the
// window struct to fill.
class WindowDefinition : public ::testing::Test {};

// One definition and what its parse must give. The flags stand in the order of the got array in
// the test below, so a flag added or moved has to change in both places and in every row.
struct DefinitionCase {
    const char *name;
    const char *json;
    // expected: resizable, moveable, closeable, title, border, centered, remember
    uint8_t flags[7];
    // As the rows show, top is 2, left is 4 and bottom_right is 9; 0 stands for no anchor and is
    // also what an unknown name leaves.
    uint8_t anchor;
    float offset_x, offset_y;
    const char *warning; // a log part, or null for none
};

// The rows also fix which side wins when type and attributes meet: an alert stays centred although
// its attributes say false, but is_closeable false is obeyed. Attributes that are not an object
// are skipped while the type beside them still applies, so that alert keeps the closeable flag at
// 1. An offset that is not exactly two numbers leaves both parts at 0.
const DefinitionCase kDefinitions[] = {
    {"defaults", R"({})", {1, 1, 1, 1, 1, 1, 1}, 0, 0, 0, nullptr},
    {"overlay clears seven flags", R"({"attributes":{"overlay":true}})", {0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, nullptr},
    {"layer", R"({"type":"layer","attributes":{"centered":true}})", {0, 0, 0, 0, 0, 1, 0}, 0, 0, 0, nullptr},
    {"alert is centred and forgotten",
     R"({"type":"alert","attributes":{"centered":false,"is_closeable":false}})",
     {0, 0, 0, 1, 1, 1, 0},
     0,
     0,
     0,
     nullptr},
    {"attribute booleans",
     R"({"attributes":{"is_resizable":false,"title":false,"border":false,"remember":false}})",
     {0, 1, 1, 0, 0, 1, 0},
     0,
     0,
     0,
     nullptr},
    {"anchor and offset",
     R"({"attributes":{"anchor":"bottom_right","offset":[-10, -20]}})",
     {1, 1, 1, 1, 1, 1, 1},
     9,
     -10,
     -20,
     nullptr},
    {"anchor top", R"({"attributes":{"anchor":"top"}})", {1, 1, 1, 1, 1, 1, 1}, 2, 0, 0, nullptr},
    {"unknown anchor",
     R"({"attributes":{"anchor":"middle"}})",
     {1, 1, 1, 1, 1, 1, 1},
     0,
     0,
     0,
     "Window 'k:ui/w': unknown anchor 'middle'"},
    {"offset of three numbers ignored",
     R"({"attributes":{"anchor":"left","offset":[1, 2, 3]}})",
     {1, 1, 1, 1, 1, 1, 1},
     4,
     0,
     0,
     nullptr},
    {"offset of a text ignored", R"({"attributes":{"offset":[1, "2"]}})", {1, 1, 1, 1, 1, 1, 1}, 0, 0, 0, nullptr},
    {"attributes not an object", R"({"attributes":[1], "type":"alert"})", {0, 0, 1, 1, 1, 1, 0}, 0, 0, 0, nullptr},
    {"unknown model",
     R"({"model":"weather"})",
     {1, 1, 1, 1, 1, 1, 1},
     0,
     0,
     0,
     "Window 'k:ui/w': unknown model source 'weather'"},
    {"bad background colour",
     R"({"attributes":{"background":{"type":"color","value":"#12"}}})",
     {1, 1, 1, 1, 1, 1, 1},
     0,
     0,
     0,
     "Invalid background color '#12' in 'k:ui/w'"},
    {"background colour without value",
     R"({"attributes":{"background":{"type":"color"}}})",
     {1, 1, 1, 1, 1, 1, 1},
     0,
     0,
     0,
     "Invalid background color '(null)' in 'k:ui/w'"},
};

TEST_F(WindowDefinition, OverridesAnchorsAndWarnings) {
    for (const DefinitionCase &c : kDefinitions) {
        SCOPED_TRACE(c.name);
        json_document_t doc = json_document_make();
        doc.Parse(c.json);
        ASSERT_FALSE(doc.HasParseError());
        // Declared for each row and without an initialiser: the comparisons below rely on the
        // parse to fill the flags, the anchor and the offsets even for an empty definition.
        ui_window_t w;
        // The capture surrounds the parse alone, so the warnings counted below are those of this
        // one definition.
        log_capture_begin();
        ASSERT_TRUE(ui_window_definition_parse(&doc, "k:ui/w", &w));
        std::string log = log_capture_end();
        uint8_t got[7] = {w.resizable, w.moveable, w.closeable, w.title_bar, w.border, w.centered, w.remember};
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(got[i], c.flags[i]) << "flag " << i;
        }
        EXPECT_EQ(w.anchor, c.anchor);
        EXPECT_EQ(w.offset_x, c.offset_x);
        EXPECT_EQ(w.offset_y, c.offset_y);
        if (c.warning) {
            // Exactly one: a warning that is missing fails the row, and so does one logged twice.
            EXPECT_EQ(test_count_of(log, c.warning), 1u) << log;
        } else {
            // A row without an expected warning must log no warning of any kind, so bad input that
            // is ignored, such as an offset of three numbers, has to be ignored silently.
            EXPECT_EQ(log.find("[W]"), std::string::npos) << log;
        }
    }
}

TEST_F(WindowDefinition, ReadsTypeModelInteractivityAndBackground) {
    struct Case {
        const char *json;
        uint32_t type, model;
        // False gives 0, "cursor" gives 2, and a missing attribute gives 1. A text beginning with
        // "$." also gives 1 but is kept as the path to ask, while an unknown word gives 1 with an
        // empty path.
        uint8_t interactive_mode;
        const char *path;
    };
    // A definition without a type and one of type "window" both read as 0, and a missing model
    // reads as 0 too.
    const Case cases[] = {
        {R"({"type":"layer","model":"chat"})", UI_WINDOW_LAYER, UI_WINDOW_MODEL_CHAT, 1, ""},
        {R"({"model":"client","attributes":{"interactive":false}})", 0, UI_WINDOW_MODEL_CLIENT, 0, ""},
        {R"({"attributes":{"interactive":"cursor"}})", 0, 0, 2, ""},
        {R"({"attributes":{"interactive":"$.open"}})", 0, 0, 1, "$.open"},
        {R"({"attributes":{"interactive":"sometimes"}})", 0, 0, 1, ""},
        {R"({"type":"window","model":"block_entity"})", 0, UI_WINDOW_MODEL_BLOCK_ENTITY, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        json_document_t doc = json_document_make();
        doc.Parse(c.json);
        ui_window_t w;
        ASSERT_TRUE(ui_window_definition_parse(&doc, "k:ui/w", &w));
        EXPECT_EQ(w.type, c.type);
        EXPECT_EQ(w.model, c.model);
        EXPECT_EQ(w.interactive_mode, c.interactive_mode);
        EXPECT_STREQ(w.interactive_path, c.path);
    }
    json_document_t doc = json_document_make();
    // The digits are read as red, green, blue, alpha: FF, 80, 00, 80. Packed with red lowest, that
    // is 0x80 << 24 | 0x00 << 16 | 0x80 << 8 | 0xFF = 0x800080FF. Reading alpha first would give
    // another number, so the value pins the order.
    doc.Parse(R"({"attributes":{"background":{"type":"color","value":"#FF800080"}}})");
    ui_window_t w;
    ASSERT_TRUE(ui_window_definition_parse(&doc, "k:ui/w", &w));
    EXPECT_TRUE(w.has_background_colour);
    EXPECT_EQ(w.background_colour, 0x800080FFu); // ImGui packing: red in the lowest byte
    // The document and the window are used again: this parse replaces the document's content, and
    // the image definition is read into a struct that has just held a colour one.
    doc.Parse(R"({"attributes":{"background":{"type":"image","value":"base:ui/bg","mode":"tile"}}})");
    ASSERT_TRUE(ui_window_definition_parse(&doc, "k:ui/w", &w));
    EXPECT_STREQ(w.background_image, "base:ui/bg");
    EXPECT_EQ(w.background_mode, 3u);
}

class WindowManager : public WindowsFixture {
protected:
    // Copies the client's real test window, definition and script, into the assets of this test,
    // so the checks follow the files the client uses instead of a second copy kept here.
    void own_test_window() {
        asset_write("base/ui/test_window.json", read_file(test_source_path("assets/base/ui/test_window.json")));
        asset_write("base/ui/test_window.lua", read_file(test_source_path("assets/base/ui/test_window.lua")));
    }
    // For tests that expect a single open window. The count is checked with EXPECT because ASSERT
    // cannot be used in a function that returns a value; with none open the result is 0, which
    // callers check or compare against a real handle.
    uint64_t only_handle() {
        uint64_t handles[8];
        uint64_t n = ui_window_list(handles, 8);
        EXPECT_EQ(n, 1u);
        return n ? handles[0] : 0;
    }
};

TEST_F(WindowManager, TheConsoleOpensTheTestWindowWithItsSeedAndItsScriptRuns) {
    own_test_window();
    boot();
    screen_reach(UI_SCREEN_MENU);
    run("UI.openWindow(\"base:ui/test_window\", {a = 1})");
    // The console only asks for the window; the frame carries the request out, so the handle is
    // looked up after it.
    frame();
    uint64_t handle = only_handle();
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(ui_window_is_open(handle));
    EXPECT_EQ(ui_window_open_count(), 1u);
    EXPECT_EQ(text(handle, "$.a"), "1");
    EXPECT_EQ(text(handle, "$.status"), "script running");
    frame();
    // The frame that opened the window drew it as well, so the second frame brings the script's
    // count to 2.
    EXPECT_EQ(text(handle, "$.draws"), "2");
    // The button actions reach the script.
    ASSERT_TRUE(ui_lua_action(handle, "count", nullptr));
    EXPECT_EQ(text(handle, "$.clicks"), "1");
    // Until now only the open has been announced. The copy is taken here and again after the
    // close, and the second one must hold both events in order.
    auto seen = events_copy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].open);
    EXPECT_EQ(seen[0].handle, handle);
    EXPECT_EQ(seen[0].key, "base:ui/test_window");

    // Remembered: opening again focuses the open instance, re-seeds it and releases the new handle.
    run("UI.openWindow(\"base:ui/test_window\", {a = 2})");
    frame();
    EXPECT_EQ(only_handle(), handle);
    EXPECT_EQ(text(handle, "$.a"), "2");
    // The new seed reached the model, but the script's open handler did not run a second time; the
    // unchanged event count on the next line shows the same from outside.
    EXPECT_EQ(text(handle, "$.opens"), "1");
    EXPECT_EQ(events_copy().size(), 1u);

    // The script's own close goes through the mailbox; the close event carries the same handle.
    ASSERT_TRUE(ui_lua_action(handle, "win:close()", nullptr));
    frame();
    EXPECT_FALSE(ui_window_is_open(handle));
    EXPECT_EQ(ui_window_open_count(), 0u);
    seen = events_copy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1].open);
    EXPECT_EQ(seen[1].handle, handle);
    EXPECT_EQ(seen[1].key, "base:ui/test_window");
}

// Follows the ownership of handles: each open of a window that is not remembered gets its own, a
// failed open gives the reserved one back, and a reservation made early becomes the handle of the
// window.
TEST_F(WindowManager, WindowsThatAreNotRememberedOpenOnceEachAndMissingDefinitionsReleaseTheHandle) {
    asset_write("base/ui/many.json", R"({"attributes":{"remember":false}})");
    boot();
    screen_reach(UI_SCREEN_MENU);
    uint64_t a = ui_window_open("base:ui/many");
    uint64_t b = ui_window_open("base:ui/many");
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(ui_window_open_count(), 2u);
    log_capture_begin();
    uint64_t reserved = _ui_window_handle_reserve("base:ui/none");
    // The key has no definition, so the open returns 0 and takes the reserved handle with it. The
    // two checks further down show this: the handle no longer leads to a key, and closing it is
    // refused.
    EXPECT_EQ(ui_window_open_with_handle("base:ui/none", reserved), 0u);
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("Window definition 'base:ui/none' not found or not a JSON object"));
    char key[128];
    EXPECT_FALSE(ui_window_key_get(reserved, key, sizeof(key)));
    EXPECT_FALSE(ui_window_close(reserved));
    // One call closes both instances, since they share the key although their handles differ.
    ui_window_close_by_key("base:ui/many");
    EXPECT_EQ(ui_window_open_count(), 0u);
    // A handle reserved before the open is the window's handle; a handle of 0 opens nothing.
    const uint64_t early = _ui_window_handle_reserve("base:ui/many");
    EXPECT_EQ(ui_window_open_with_handle("base:ui/many", early), early);
    EXPECT_TRUE(ui_window_is_open(early));
    EXPECT_EQ(ui_window_open_with_handle("base:ui/many", 0), 0u);
    ui_window_close(early);
    frame();
}

TEST_F(WindowManager, ScreenWindowsFollowTheScreenAndOthersStay) {
    asset_write("base/ui/menu_a.json", R"({"screen":"menu","title":"A"})");
    asset_write("base/ui/menu_b.json", R"({"screen":"menu","title":"B"})");
    asset_write("base/ui/hud.json", R"({"screen":"main"})");
    asset_write("base/ui/free.json", R"({"title":"free"})");
    asset_write("base/other/menu_c.json", R"({"screen":"menu"})"); // not under ui/
    boot();
    screen_reach(UI_SCREEN_MENU);
    uint64_t free_window = ui_window_open("base:ui/free");
    // Collects the keys of the open windows. The test for being open leaves out a listed window
    // that has already been closed, and sorting makes the comparison independent of the order in
    // which the windows were opened.
    auto keys = [] {
        std::vector<std::string> out;
        uint64_t handles[16];
        uint64_t n = ui_window_list(handles, 16);
        for (uint64_t i = 0; i < n; ++i) {
            char key[128];
            if (ui_window_is_open(handles[i]) && ui_window_key_get(handles[i], key, sizeof(key))) {
                out.push_back(key);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // The two menu windows were opened by the change of screen, with no call from the test. The
    // main screen's window is absent, and so is the definition outside the ui folder.
    EXPECT_EQ(keys(), (std::vector<std::string>{"base:ui/free", "base:ui/menu_a", "base:ui/menu_b"}));
    EXPECT_EQ(ui_window_open_count(), 1u); // screen windows do not count for menu mode
    screen_reach(UI_SCREEN_MAIN);
    EXPECT_EQ(keys(), (std::vector<std::string>{"base:ui/free", "base:ui/hud"}));
    EXPECT_TRUE(ui_window_is_open(free_window));
    // Only the free window announced itself.
    for (const WindowEventSeen &e : events_copy()) {
        EXPECT_EQ(e.key, "base:ui/free");
    }
    // Closing all takes the screen's windows as well as the free one.
    ui_window_close_all();
    EXPECT_TRUE(keys().empty());
    EXPECT_FALSE(ui_window_is_open(free_window));
    frame();
}

// Counts the draws of the test widgets over all frames; the test sets it back to 0 before it opens
// the window.
int g_renders = 0;

// Draws nothing and counts each call. Both widgets of the window share it, and only the one with
// the id "closer" closes the window, from inside the pass that is drawing it.
void _closing_render(ui_widget_t *widget, uint64_t window) {
    ++g_renders;
    if (strcmp(widget->id, "closer") == 0) {
        ui_window_close(window);
    }
}

TEST_F(WindowManager, AWindowClosedWhileItsWidgetsDrawStopsDrawingThemAndIsFreedAfterThePass) {
    // The order matters: the closing widget comes first, so that a second widget is still waiting
    // when the window closes.
    asset_write("base/ui/closer.json", R"({"script":"base:ui/closer","components":[
        {"type":"test:closing","id":"closer"},{"type":"test:closing","id":"after"}]})");
    asset_write("base/ui/closer.lua", "return {on_draw = function(win) DRAWN = true end}");
    boot();
    // Registered before the window opens, because the definition names this type. It is taken out
    // again at the end of the test, so that it does not stay behind for later ones.
    ui_widget_type_t type{"test:closing", nullptr, _closing_render, [](ui_widget_t *) {}};
    ASSERT_TRUE(ui_widget_type_register(&type));
    screen_reach(UI_SCREEN_MENU);
    g_renders = 0;
    uint64_t handle = ui_window_open("base:ui/closer");
    ASSERT_NE(handle, 0u);
    frame();
    // One call and not two: the pass stopped after the first widget. The window can no longer be
    // found once the frame is over, and the next frame leaves the count at 1.
    EXPECT_EQ(g_renders, 1);
    EXPECT_EQ(ui_window_find(handle), nullptr);
    EXPECT_FALSE(ui_window_is_open(handle));
    frame();
    EXPECT_EQ(g_renders, 1);
    EXPECT_TRUE(ui_widget_type_unregister("test:closing"));
}

TEST_F(WindowManager, AWindowWithAnInteractivePathTakesInputOnlyWhileTheModelSaysSo) {
    asset_write("base/ui/gate.json", R"({"attributes":{"interactive":"$.on"},"components":[]})");
    boot();
    screen_reach(UI_SCREEN_MENU);
    uint64_t handle = ui_window_open("base:ui/gate");
    // Draws a frame first, because ImGui's flags are those of the last time the window was drawn,
    // so a change to the model shows only afterwards. A window ImGui does not know gives -1, which
    // has every bit set and therefore fails the check that expects input to be allowed.
    auto flags = [&] {
        frame([] { ui_window_render_all(); });
        // ImGui takes a window's identity from the part of the name that starts at "###", so the
        // window is found without its title.
        ImGuiWindow *w = ImGui::FindWindowByName("###uiwin_base:ui/gate");
        return w ? w->Flags : -1;
    };
    EXPECT_TRUE(flags() & ImGuiWindowFlags_NoMouseInputs); // path missing
    ui_lua_model_set_json(handle, R"({"on":true})");
    EXPECT_FALSE(flags() & ImGuiWindowFlags_NoMouseInputs);
    ui_lua_model_set_json(handle, R"({"on":false})");
    EXPECT_TRUE(flags() & ImGuiWindowFlags_NoMouseInputs);
}

TEST_F(WindowManager, WidthWithoutHeightSizesToContentAndAnchorsPlaceEveryFrame) {
    asset_write("base/ui/auto.json", R"({"attributes":{"width":300,"height":0},"components":[]})");
    asset_write("base/ui/corner.json",
                R"({"attributes":{"anchor":"bottom_right","offset":[-10,-20],"width":100,"height":50}})");
    boot();
    screen_reach(UI_SCREEN_MENU);
    ui_window_open("base:ui/auto");
    ui_window_open("base:ui/corner");
    // Two frames: a window that fits its content is sized from what the frame before measured.
    frame([] { ui_window_render_all(); });
    frame([] { ui_window_render_all(); });
    ImGuiWindow *automatic = ImGui::FindWindowByName("###uiwin_base:ui/auto");
    ASSERT_NE(automatic, nullptr);
    EXPECT_TRUE(automatic->Flags & ImGuiWindowFlags_AlwaysAutoResize);
    ImGuiWindow *corner = ImGui::FindWindowByName("###uiwin_base:ui/corner");
    ASSERT_NE(corner, nullptr);
    // The offset is added to the anchored corner, so negative numbers move the window inwards. On
    // the 640 by 360 screen its right edge is at 630 and its bottom at 340, which puts the 100 by
    // 50 window at (530, 290).
    EXPECT_FLOAT_EQ(corner->Pos.x + corner->Size.x, 640.0f - 10.0f);
    EXPECT_FLOAT_EQ(corner->Pos.y + corner->Size.y, 360.0f - 20.0f);
}

TEST_F(WindowManager, AnOverlayDrawsContentThatGrewThisFrameWholeBeforeItHasResized) {
    // The label grows on the second frame; the overlay still has the first frame's size while it draws it.
    asset_write("base/ui/grow.json",
                R"({"script":"base:ui/grow","attributes":{"overlay":true,"anchor":"bottom"},"components":[]})");
    asset_write("base/ui/grow.lua", R"(local frames = 0
return { on_draw = function(win, draw)
    frames = frames + 1
    draw.row(function()
        draw.label("Key")
        draw.label(frames == 1 and "" or "a label wider than the window")
    end)
end })");
    boot();
    screen_reach(UI_SCREEN_MENU);
    const uint64_t handle = ui_window_open("base:ui/grow");
    frame([] { ui_window_render_all(); });
    frame([] { ui_window_render_all(); });
    // An overlay is not remembered: its ImGui name is its handle.
    ImGuiWindow *grow = ImGui::FindWindowByName(("###uiwin_" + std::to_string(handle)).c_str());
    ASSERT_NE(grow, nullptr);
    // In the second frame this edge still comes from the first, when the row held only "Key" and
    // an empty label.
    const float edge = grow->Pos.x + grow->Size.x;
    // The glyphs past the window's edge lie inside the clip rectangle they are drawn with.
    float right = 0.0f;
    float clip_right = 0.0f;
    // Goes through the draw commands and not straight through the vertices, because the clip
    // rectangle belongs to the command. The loop keeps the rightmost vertex together with the
    // right side (z) of the rectangle it was drawn with.
    const ImDrawList *list = grow->DrawList;
    for (const ImDrawCmd &cmd : list->CmdBuffer) {
        for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
            const float x = list->VtxBuffer[list->IdxBuffer[i]].pos.x;
            if (x > right) {
                right = x;
                clip_right = cmd.ClipRect.z;
            }
        }
    }
    // Guards the check after it: if the label fitted into the window, the clip rectangle would
    // contain it anyway and nothing would be shown.
    EXPECT_GT(right, edge + 50.0f) << "the label did not outgrow the window";
    EXPECT_GE(clip_right, right);
}

// The place of a window in ImGui's display order (later is in front), -1 when ImGui has no such window.
int display_place(uint64_t handle) {
    // Compares only the end of the name, since a title may stand before "###". The handle is part
    // of the name only for windows that are not remembered, so the definitions used with this
    // function set remember to false.
    const std::string suffix = "###uiwin_" + std::to_string(handle);
    for (int i = 0; i < GImGui->Windows.Size; ++i) {
        if (std::string(GImGui->Windows[i]->Name).ends_with(suffix)) {
            return i;
        }
    }
    return -1;
}

// The menu's own windows open again whenever the configuration changes (a server stored from the browser); a
// window opened before the menu first showed (by a script at start), or from it, stays in front of them and keeps
// the keyboard.
TEST_F(WindowManager, AWindowOpenedBeforeOrOverTheScreensWindowsStaysInFrontOfThem) {
    asset_write("base/ui/menu_a.json", R"({"screen":"menu","title":"A","attributes":{"remember":false,
        "width":300,"height":200}})");
    asset_write("base/ui/over.json", R"({"title":"Over","attributes":{"remember":false,"width":200,"height":100}})");
    boot();
    // Opened before any screen is reached, so the menu's window is the newer one and would lie in
    // front if the order of opening decided.
    const uint64_t over = ui_window_open("base:ui/over");
    ASSERT_NE(over, 0u);
    frame();
    screen_reach(UI_SCREEN_MENU);
    // Finds the menu's window by its key in each round, because the sync at the end of a round may
    // open it again under another handle.
    auto menu = [] {
        uint64_t handles[8];
        const uint64_t n = ui_window_list(handles, 8);
        for (uint64_t i = 0; i < n; ++i) {
            char key[128];
            if (ui_window_key_get(handles[i], key, sizeof(key)) && strcmp(key, "base:ui/menu_a") == 0) {
                return handles[i];
            }
        }
        return uint64_t{0};
    };
    for (const char *when : {"the menu's first frames", "the menu opened again"}) {
        SCOPED_TRACE(when);
        frame();
        frame();
        const uint64_t shown = menu();
        ASSERT_NE(shown, 0u);
        ASSERT_GE(display_place(shown), 0);
        EXPECT_GT(display_place(over), display_place(shown));
        ASSERT_NE(GImGui->NavWindow, nullptr);
        // NavWindow is the window that has ImGui's keyboard focus, so being in front is not
        // enough: the menu's window must not have taken the keyboard either.
        EXPECT_TRUE(std::string(GImGui->NavWindow->Name).ends_with("###uiwin_" + std::to_string(over)));
        // Prepares the next round by syncing the same screen again. The first round looks at the
        // menu as it first appeared, the second at the menu after this call.
        ui_window_screen_sync("menu");
    }
}

// An overlay sizes itself to what it drew the frame before; its background colour still lies under everything it
// draws in the frame its content grew.
TEST_F(WindowManager, AnOverlaysBackgroundCoversTheRowsItGainedThisFrame) {
    asset_write("base/ui/card.json", R"({"script":"base:ui/card","attributes":{"overlay":true,"anchor":"top",
        "background":{"type":"color","value":"#204060FF"}},"components":[]})");
    asset_write("base/ui/card.lua", R"(local frames = 0
return { on_draw = function(win, draw)
    frames = frames + 1
    draw.label("Name")
    for i = 2, frames do
        draw.label("Row " .. i)
    end
end })");
    boot();
    screen_reach(UI_SCREEN_MENU);
    const uint64_t handle = ui_window_open("base:ui/card");
    // The same colour as in the definition, fully opaque, so that the vertices of the background
    // can be told from those of the text by their colour alone.
    const ImU32 background = IM_COL32(0x20, 0x40, 0x60, 0xFF);
    // ImGui keeps a new window that sizes itself hidden for its first frame.
    frame([] { ui_window_render_all(); });
    // The script adds a row each time it draws, so the content is taller in every round than the
    // size measured in the frame before.
    for (int grown = 1; grown <= 3; ++grown) {
        SCOPED_TRACE(grown);
        frame([] { ui_window_render_all(); });
        ImGuiWindow *card = ImGui::FindWindowByName(("###uiwin_" + std::to_string(handle)).c_str());
        ASSERT_NE(card, nullptr);
        float painted = -1.0f;
        float drawn = -1.0f;
        const ImDrawList *list = card->DrawList;
        for (const ImDrawVert &vertex : list->VtxBuffer) {
            // Keeps the lowest point of the background and the lowest point of everything else.
            // Both start at -1, so a background that was not drawn at all stays at -1 and fails
            // the last check.
            if (vertex.col == background) {
                painted = std::max(painted, vertex.pos.y);
            } else {
                drawn = std::max(drawn, vertex.pos.y);
            }
        }
        ASSERT_GT(drawn, 0.0f);
        EXPECT_GE(painted, drawn) << "the last row stands below the background";
    }
}

// ---- sandbox: a server's window definitions and scripts

int _admin_stand_in(lua_State *L) {
    // Returns true and does nothing else, so whether a probe succeeds depends only on whether the
    // script could reach the function.
    lua_pushboolean(L, 1);
    return 1;
}

// The name serves as file name and as the last part of the window's key; the call is the Lua
// expression the window's script tries.
struct Forbidden {
    const char *name;
    const char *call;
};
const Forbidden kForbidden[] = {
    {"io_open", "io.open('/dev/null')"},
    {"os_execute", "os.execute()"},
    {"require", "require('string')"},
    {"load", "load('return 1')"},
    {"config_set", "Config.set('player.name', 'x')"},
    {"servers_list", "Servers.list()"},
    {"updater_update", "Updater.update()"},
    {"client_launch", "Client.launch()"},
    {"server_worlds_list", "Server.Worlds.list()"},
};

// Builds a script that tries the call while its window opens. pcall turns an error, such as
// indexing a global that is nil in the sandbox, into false, and the assignment keeps only that
// first result, so the model's ok is true or false.
std::string probe(const char *call) {
    return std::string("return {on_open = function(win) win.model.ok = pcall(function() return ") + call + " end) end}";
}

// Runs every probe twice, from a server's window and from the client's own. The second run shows
// that the call itself works, so a refusal in the first comes from the sandbox and not from a
// misspelt name.
TEST_F(WindowManager, AServersWindowIsRefusedTheClientsAdministrationAndTheClientsOwnWindowIsNot) {
    std::vector<std::pair<std::string, std::string>> server_files;
    for (const Forbidden &f : kForbidden) {
        std::string def = std::string(R"({"attributes":{"remember":false},"script":"srv:ui/)") + f.name + "\"}";
        asset_write(std::string("base/ui/") + f.name + ".json",
                    std::string(R"({"attributes":{"remember":false},"script":"base:ui/)") + f.name + "\"}");
        asset_write(std::string("base/ui/") + f.name + ".lua", probe(f.call));
        server_files.push_back({std::string("srv/ui/") + f.name + ".json", def});
        server_files.push_back({std::string("srv/ui/") + f.name + ".lua", probe(f.call)});
    }
    boot();
    // The client's administration functions, as the shell registers them (without the content flag).
    for (const auto &[space, name] : std::vector<std::pair<const char *, const char *>>{{"Config", "set"},
                                                                                        {"Servers", "list"},
                                                                                        {"Updater", "update"},
                                                                                        {"Client", "launch"},
                                                                                        {"Server.Worlds", "list"}}) {
        ASSERT_TRUE(console_command_register(space, name, _admin_stand_in, nullptr, "stand-in"));
    }
    server_assets(server_files);
    screen_reach(UI_SCREEN_MENU);
    for (const Forbidden &f : kForbidden) {
        SCOPED_TRACE(f.name);
        uint64_t theirs = ui_window_open((std::string("srv:ui/") + f.name).c_str());
        uint64_t ours = ui_window_open((std::string("base:ui/") + f.name).c_str());
        ASSERT_NE(theirs, 0u);
        ASSERT_NE(ours, 0u);
        EXPECT_TRUE(ui_lua_window_sandboxed(theirs));
        EXPECT_FALSE(ui_lua_window_sandboxed(ours));
        // Read without a frame in between: the open handler has already run when ui_window_open
        // returns.
        EXPECT_EQ(text(theirs, "$.ok"), "false");
        EXPECT_EQ(text(ours, "$.ok"), "true");
    }
    // The UI functions meant for content are there in the sandbox.
    server_assets({{"srv/ui/uses_ui.json", R"({"script":"srv:ui/uses_ui"})"},
                   {"srv/ui/uses_ui.lua", "return {on_open = function(win) win.model.t = type(UI.openWindow) .. "
                                          "type(Window.show) .. type(UI.consoleExecute) .. type(UI.quit) end}"}});
    uint64_t ui_user = ui_window_open("srv:ui/uses_ui");
    // Four type names joined without a separator: opening and showing windows are functions in the
    // sandbox, while UI.consoleExecute and UI.quit are nil.
    EXPECT_EQ(text(ui_user, "$.t"), "functionfunctionnilnil");
    frame();
}

TEST_F(WindowManager, RunawayServerScriptsAreStoppedWhileFramesKeepDrawing) {
    asset_write("base/ui/steady.json", R"({"script":"base:ui/steady"})");
    // Counts its own draws, so the number at the end tells whether the two runaway scripts cost
    // this window a frame.
    asset_write("base/ui/steady.lua", "return {on_draw = function(win) win.model.n = (win.model.n or 0) + 1 end}");
    boot();
    // Two different ways to run away. The first loops in Lua for ever; the second asks for 1 GiB
    // in a single library call, which a limit on executed Lua instructions alone would not
    // interrupt.
    server_assets({
        {"srv/ui/spin.json", R"({"script":"srv:ui/spin"})"},
        {"srv/ui/spin.lua", "return {on_draw = function(win) while true do end end}"},
        {"srv/ui/hog.json", R"({"script":"srv:ui/hog"})"},
        {"srv/ui/hog.lua", "return {on_draw = function(win) win.model.s = string.rep('x', 1024 * 1024 * 1024) end}"},
    });
    screen_reach(UI_SCREEN_MENU);
    uint64_t steady = ui_window_open("base:ui/steady");
    uint64_t spin = ui_window_open("srv:ui/spin");
    uint64_t hog = ui_window_open("srv:ui/hog");
    ASSERT_TRUE(spin && hog && steady);
    log_capture_begin();
    frame(); // both runaway scripts stop inside this frame and ask for their windows to close
    frame(); // the close requests are served
    frame();
    std::string log = log_capture_end();
    EXPECT_FALSE(ui_window_is_open(spin));
    EXPECT_FALSE(ui_window_is_open(hog));
    // The script fails in the first of the three frames and is not run again while its window
    // waits to be closed, so the message appears once.
    EXPECT_EQ(test_count_of(log, "Window 'srv:ui/spin' on_draw failed"), 1u) << log;
    EXPECT_EQ(test_count_of(log, "Window 'srv:ui/hog' on_draw failed"), 1u) << log;
    EXPECT_TRUE(ui_window_is_open(steady));
    EXPECT_EQ(text(steady, "$.n"), "3");
}

} // namespace

TEST_F(WindowManager, CommandLineHistoryWalksOlderToTheFirstAndNewerPastTheLastClears) {
    asset_write("base/ui/line.json", R"({"components":[{"type":"input","id":"line","bind":"$.line",
        "history":"$.hist","autofocus":true,"on_submit":"win.model.sent = ctx.text"}]})");
    boot();
    screen_reach(UI_SCREEN_MENU);
    uint64_t handle = ui_window_open("base:ui/line");
    ui_lua_model_set_json(handle, R"({"hist":["one","two","three"]})");
    ImGuiIO &io = ImGui::GetIO();
    // ImGui looks a key up through this map, so KeysDown[1] is the up arrow and KeysDown[2] the
    // down arrow in the calls below.
    io.KeyMap[ImGuiKey_UpArrow] = 1;
    io.KeyMap[ImGuiKey_DownArrow] = 2;
    frame();
    frame(); // focused
    // Holds the key for one frame and lets it go for one, so that each call is a new press. The
    // window is looked up again each time instead of keeping a pointer across frames; the result
    // is the text in the input's edit buffer.
    auto key = [&](int index) {
        io.KeysDown[index] = true;
        frame();
        io.KeysDown[index] = false;
        frame();
        const ui_window_t *w = ui_window_find(handle);
        return w ? std::string(w->widgets[0].edit) : std::string("<closed>");
    };
    EXPECT_EQ(key(1), "three");
    EXPECT_EQ(key(1), "two");
    EXPECT_EQ(key(1), "one");
    // At the oldest entry another press stays there and does not wrap round to the newest.
    EXPECT_EQ(key(1), "one");
    EXPECT_EQ(key(2), "two");
    EXPECT_EQ(key(2), "three");
    EXPECT_EQ(key(2), "");
    EXPECT_EQ(key(2), ""); // not browsing: nothing happens
    // Going past the newest entry ended the browsing, so the next press up begins at the newest
    // again.
    EXPECT_EQ(key(1), "three");
}

TEST_F(WindowManager, ASteppedSliderWritesOneStepValueOnceWhenTheDragEnds) {
    asset_write("base/ui/slide.json", R"({"script":"base:ui/slide","attributes":{"title":false,"width":400,
        "height":200,"centered":false,"is_moveable":false},"components":[{"type":"slider","text":"Amount",
        "bind":"$.v","min":0,"max":1,"step":0.25,"on_change":"win.model.writes = (win.model.writes or 0) + 1"}]})");
    asset_write("base/ui/slide.lua", "return {}");
    boot();
    screen_reach(UI_SCREEN_MENU);
    // Puts the window at the screen's origin with 400 by 200 pixels, which lets the test work out
    // the slider's place from ImGui's style alone.
    ui_window_placement_t at{1, 0.0f, 0.0f, 1, 400.0f, 200.0f};
    uint64_t handle = ui_window_open_ex("base:ui/slide", _ui_window_handle_reserve("base:ui/slide"), &at, nullptr);
    ASSERT_NE(handle, 0u);
    ui_lua_model_set_json(handle, R"({"v":0})");
    ImGuiIO &io = ImGui::GetIO();
    const ImGuiStyle &style = ImGui::GetStyle();
    // The label stands on a line of its own above the slider: the padding, one line of text and
    // the spacing lead to the slider's top, and half a frame height to its middle.
    float y = style.WindowPadding.y + ImGui::GetFontSize() + style.ItemSpacing.y + ImGui::GetFrameHeight() * 0.5f;
    float x0 = style.WindowPadding.x;
    float width = 400.0f - 2.0f * style.WindowPadding.x;
    frame();
    io.MousePos = ImVec2(x0 + width * 0.3f, y);
    frame();
    io.MouseDown[0] = true;
    frame();
    frame();
    EXPECT_EQ(text(handle, "$.v"), "0"); // nothing written while dragging
    // Moves on with the button still held, to a value of about 0.6. Divided by the step of 0.25
    // that is about 2.4, which rounds to 2 steps, hence the 0.50 expected after the release.
    io.MousePos = ImVec2(x0 + width * 0.6f, y);
    frame();
    frame();
    EXPECT_EQ(text(handle, "$.v"), "0");
    io.MouseDown[0] = false;
    frame();
    frame();
    EXPECT_EQ(text(handle, "$.v"), "0.50");
    // The change handler ran once for the whole drag, not at the press or for each movement.
    EXPECT_EQ(text(handle, "$.writes"), "1");
}

// A server's window definitions that would hold the main thread for a minute and take gigabytes, or recurse
// until the stack ends: refused whole with one warning, while a definition within the bounds opens as written.
TEST_F(WindowManager, OversizedServerDefinitionsAreRefusedWithOneWarning) {
    // Builds a flat definition with n labels, all at the top level, to test the limit on the
    // number of objects.
    auto labels = [](uint32_t n) {
        std::string def = R"({"attributes":{"remember":false},"components":[)";
        for (uint32_t i = 0; i < n; ++i) {
            def += (i ? "," : "") + std::string(R"({"type":"label","text":"x"})");
        }
        return def + "]}";
    };
    // Wraps one label in the given number of containers. The label lies one level below the
    // innermost container, so a depth equal to the limit already goes past it.
    auto nested = [](uint32_t depth) {
        std::string inner = R"({"type":"label","text":"deep"})";
        for (uint32_t i = 0; i < depth; ++i) {
            inner = R"({"type":"container","components":[)" + inner + "]}";
        }
        return R"({"attributes":{"remember":false},"components":[)" + inner + "]}";
    };
    struct _case {
        const char *name;
        std::string definition;
        // For nested(8) this is 1: only the outermost container counts as top-level, whatever lies
        // inside it.
        uint64_t widgets; // top-level widgets when opened; 0 when refused
    };
    // One label over the limit is refused and exactly the limit is accepted, which pins the bound
    // from both sides; the row with 200000 is far beyond it.
    const _case cases[] = {
        {"srv:ui/labels_200000", labels(200000), 0},
        {"srv:ui/labels_over", labels(UI_WIDGETS_OBJECTS_MAX + 1), 0},
        {"srv:ui/labels_at", labels(UI_WIDGETS_OBJECTS_MAX), UI_WIDGETS_OBJECTS_MAX},
        {"srv:ui/nested_deep", nested(UI_WIDGETS_DEPTH_MAX), 0},
        {"srv:ui/nested_some", nested(8), 1},
    };
    boot();
    std::vector<std::pair<std::string, std::string>> files;
    for (const _case &c : cases) {
        // Skips the 7 characters of "srv:ui/", so "srv:ui/labels_at" becomes the file
        // "srv/ui/labels_at.json".
        files.push_back({std::string("srv/ui/") + (c.name + 7) + ".json", c.definition});
    }
    server_assets(files);
    screen_reach(UI_SCREEN_MENU);
    for (const _case &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_begin();
        uint64_t handle = ui_window_open(c.name);
        frame();
        std::string log = log_capture_end();
        // A refused widget tree does not stop the window from opening: the handle is valid and the
        // window exists with no widgets.
        ASSERT_NE(handle, 0u);
        const ui_window_t *w = ui_window_find(handle);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->widget_count, c.widgets);
        EXPECT_EQ(test_count_of(log, "Widget tree refused"), c.widgets ? 0u : 1u) << log;
        ui_window_close(handle);
        frame();
    }
}
