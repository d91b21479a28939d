// Pictures under Xvfb and lavapipe, written to build/test-output/<program>/ for a person to look at: the composite
// elements with an item dragged from one slot onto another by synthetic mouse input, and vanilla's flame drawn through
// its render callback with its bound boolean false (embers) and true (tongues).
#include "graphics_fixture.h"

#include "app/plugin_abi.h"
#include "client/input.h"
#include "client/window.h"
#include "engine/platform/mem.h"
#include "ui/ui_draw.h"
#include "ui/ui_plugin.h"

#include <SDL.h>
#include <dlfcn.h>
#include <imgui.h>

#include <filesystem>
#include <string>

namespace {

struct Scene {
    std::string item_a = "base:stone";
    std::string item_b;
    uint32_t count_a = 12;
    uint32_t count_b = 0;
    uint32_t drops = 0;
    ui_log_state_t log{0, 1, 0, 0, 0, 0};
    // the flame
    const ui_plugin_widget_t *flame = nullptr;
    plugin_context_t *context = nullptr;
    void *flame_state = nullptr;
};

bool g_lit = false;
bool _model_bool(uint64_t, const char *, bool *out) {
    *out = g_lit;
    return true;
}

void _window_begin(const char *name) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(640, 360));
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
}

void _composite_draw(graphics_t *, void *user) {
    Scene *s = static_cast<Scene *>(user);
    _window_begin("composite");
    ui_label("Drag the stone onto the right slot");
    ui_row_begin();
    ui_slot_desc_t a{};
    a.id = "a";
    a.item = s->item_a.c_str();
    a.count = s->count_a;
    a.size = 64.0f;
    a.caption = s->item_a.empty() ? "" : "Stone";
    a.drag_kind = 1;
    a.accept_mask = 2;
    ui_slot_result_t ra{};
    ui_slot(&a, &ra);
    ui_slot_desc_t b = a;
    b.id = "b";
    b.item = s->item_b.c_str();
    b.count = s->count_b;
    b.caption = s->item_b.empty() ? "" : "Stone";
    b.selected = 1;
    ui_slot_result_t rb{};
    ui_slot(&b, &rb);
    ui_row_end();
    if (rb.drop_kind == 1 && s->item_b.empty()) {
        s->item_b = rb.dropped_item;
        s->count_b = s->count_a;
        s->item_a.clear();
        s->count_a = 0;
        ++s->drops;
    }
    ui_row_begin();
    ui_icon_tile(nullptr, "Pick", 36.0f, 0.4f, false);
    ui_icon_tile(nullptr, "Axe", 36.0f, 0.0f, true);
    ui_icon_box(nullptr, "Box", 36.0f, 36.0f);
    ui_keycap(input_action_id(0), 24.0f);
    ui_keycap(input_action_id(5), 24.0f);
    ui_keycap("no_such_action", 24.0f);
    ui_row_end();
    static const ui_log_line_t lines[] = {
        {"<b>Welcome</b> to the log", 0, 0.0f},
        {"<c #F80>a coloured line</c>", 0, 0.0f},
        {"a fading line", 0, 0.5f},
        {"a hidden line", 0, 1.0f},
        {"the newest line", 0, 0.0f},
    };
    ui_log("##log", 300.0f, 110.0f, lines, 5, &s->log, true);
    ImGui::SetCursorScreenPos(ImVec2(420, 120));
    static const ui_radial_item_t radial[] = {
        {"Full", nullptr, true}, {"Slab", nullptr, false}, {"Stairs", nullptr, false}, {"Pillar", nullptr, false}};
    ui_radial("shapes", radial, 4, 90.0f, 30.0f);
    ImGui::End();
}

void _flame_draw(graphics_t *, void *user) {
    Scene *s = static_cast<Scene *>(user);
    _window_begin("flame");
    ImGui::SetCursorScreenPos(ImVec2(240, 80));
    ui_plugin_widget_info_t info{"fire", "$burning", "", 160.0f, 200.0f};
    s->flame->render(s->context, s->flame_state, &info, 1);
    ImGui::End();
}

// The chat as it stands on the world once its box is closed: a see-through window over bright sand, white lines,
// one of them half faded.
void _log_on_sand_draw(graphics_t *, void *user) {
    Scene *s = static_cast<Scene *>(user);
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(640, 360), IM_COL32(236, 222, 180, 255));
    // The chat window's closed style: no window background, and the theme's see-through child background.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    _window_begin("log on sand");
    static const ui_log_line_t lines[] = {
        {"[bob] is the sand always this bright?", 0xFFFFFFFF, 0.0f},
        {"<c #FF0>[carol]</c> only at noon", 0, 0.0f},
        {"an older line, fading", 0xFFFFFFFF, 0.5f},
    };
    ui_log("##log", 400.0f, 120.0f, lines, 3, &s->log, true);
    ImGui::End();
    ImGui::PopStyleColor(2);
}

const ui_plugin_widget_t *g_captured = nullptr;
bool _capture(plugin_context_t *, const ui_plugin_widget_t *type) {
    g_captured = type;
    return true;
}
void _log(plugin_context_t *, int32_t, const char *, ...) {}
// The UI owns the mouse, as in a menu, so the synthetic events reach ImGui.
bool _menu_mode() {
    return true;
}

class CompositePictureTest : public GraphicsFixture {
protected:
    void TearDown() override {
        input_menu_mode_source_set(nullptr);
        if (g) {
            graphics_ui_draw_set(g, nullptr, nullptr);
        }
        GraphicsFixture::TearDown();
        if (library_) {
            dlclose(library_);
        }
    }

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

    // Mean of a channel over a rectangle.
    static double mean(const shot_t &s, int channel, int x0, int y0, int x1, int y1) {
        double sum = 0.0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                sum += s.pixel(x, y)[channel];
            }
        }
        return sum / ((x1 - x0) * (y1 - y0));
    }

    void *library_ = nullptr;
};

TEST_F(CompositePictureTest, AnItemDraggedBetweenTwoSlotsMovesThere) {
    graphics_start();
    input_menu_mode_source_set(_menu_mode);
    Scene scene;
    graphics_ui_draw_set(g, _composite_draw, &scene);
    frames(2);
    // The slots sit below the label: the first at the window padding, the second beside it.
    float line = ImGui::GetTextLineHeightWithSpacing();
    int y = static_cast<int>(8.0f + line + 32.0f);
    int ax = 8 + 32;
    int bx = 8 + 64 + static_cast<int>(ImGui::GetStyle().ItemSpacing.x) + 32;
    shot_t before = shot("ui_composite_before.png");
    mouse(ax, y, 0);
    mouse(ax, y, 0);
    mouse(ax, y, SDL_MOUSEBUTTONDOWN);
    for (int i = 1; i <= 8; ++i) {
        mouse(ax + (bx - ax) * i / 8, y + 10 * i / 8, 0);
    }
    shot_t dragging = shot("ui_composite_dragging.png");
    mouse(bx, y, SDL_MOUSEBUTTONUP);
    frames(2);
    shot_t after = shot("ui_composite_after.png");
    EXPECT_EQ(scene.drops, 1u);
    EXPECT_EQ(scene.item_b, "base:stone");
    EXPECT_TRUE(scene.item_a.empty());
    // The caption moved: slot B's lower band is brighter after the drop, slot A's darker.
    int band_y0 = y + 14, band_y1 = y + 30;
    double b_before = mean(before, 0, bx - 25, band_y0, bx + 25, band_y1);
    double b_after = mean(after, 0, bx - 25, band_y0, bx + 25, band_y1);
    double a_before = mean(before, 0, ax - 25, band_y0, ax + 25, band_y1);
    double a_after = mean(after, 0, ax - 25, band_y0, ax + 25, band_y1);
    EXPECT_GT(b_after, b_before + 5.0) << b_before << " -> " << b_after;
    EXPECT_LT(a_after, a_before - 5.0) << a_before << " -> " << a_after;
    (void)dragging;
}

TEST_F(CompositePictureTest, LogLinesOverASeeThroughWindowStayReadableOnBrightGround) {
    graphics_start();
    Scene scene;
    scene.log = {-1, -1, 0, 0, 0, 0};
    graphics_ui_draw_set(g, _log_on_sand_draw, &scene);
    frames(2);
    shot_t shown = shot("ui_log_on_sand.png");
    graphics_ui_draw_set(g, nullptr, nullptr);
    // The lines sit at the bottom of the 120-pixel log below the window padding; the sand right of the log is
    // untouched. Behind the lines the ground is darkened, so white text stands out from it.
    const double sand = mean(shown, 0, 500, 20, 600, 120);
    const double lines = mean(shown, 0, 10, 70, 200, 128);
    EXPECT_GT(sand, 200.0);
    EXPECT_LT(lines, sand - 40.0) << "sand " << sand << ", lines " << lines;
}

TEST_F(CompositePictureTest, TheFlameShowsTonguesWhenTrueAndEmbersWhenFalse) {
    graphics_start();
    library_ = dlopen(test_binary_path("vanilla/vanilla.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    auto entry = reinterpret_cast<plugin_entry_fn>(dlsym(library_, PLUGIN_ENTRY_SYMBOL));
    ASSERT_NE(entry, nullptr);
    ui_plugin_t ui = *ui_plugin_context_get()->ui;
    ui.widget_register = _capture;
    ui.model_bool = _model_bool;
    client_context_t client = *ui_plugin_context_get();
    client.ui = &ui;
    plugin_context_t context{};
    context.name = "vanilla";
    context.log = _log;
    context.mem_calloc = mem_calloc_q;
    context.mem_free = mem_free_q;
    context.client_context = &client;
    ASSERT_TRUE(entry()->start(&context, &client));
    ASSERT_NE(g_captured, nullptr);

    Scene scene;
    scene.flame = g_captured;
    scene.context = &context;
    ASSERT_TRUE(g_captured->parse(&context, nullptr, &scene.flame_state));
    graphics_ui_draw_set(g, _flame_draw, &scene);
    g_lit = false;
    frames(2);
    shot_t embers = shot("flame_false.png");
    g_lit = true;
    frames(2);
    shot_t tongues = shot("flame_true.png");
    graphics_ui_draw_set(g, nullptr, nullptr);
    g_captured->free(&context, scene.flame_state);

    // The box is 160 × 200 at (240, 80); the base line is 24 pixels above its bottom. Where the tongues rise (the
    // middle of the box) the lit picture is bright orange, the unlit one the dark background.
    double lit_red = mean(tongues, 0, 290, 180, 350, 240);
    double lit_green = mean(tongues, 1, 290, 180, 350, 240);
    double dark_red = mean(embers, 0, 290, 180, 350, 240);
    EXPECT_GT(lit_red, dark_red + 80.0) << lit_red << " vs " << dark_red;
    EXPECT_GT(lit_green, 40.0);
    EXPECT_LT(dark_red, 40.0);
    // Along the base both show something warm: embers in one, the tongues' roots in the other.
    double ember_row = mean(embers, 0, 260, 250, 380, 256);
    EXPECT_GT(ember_row, dark_red + 15.0) << ember_row;
    // Outside the box both are the window background.
    EXPECT_NEAR(mean(embers, 0, 20, 300, 200, 340), mean(tongues, 0, 20, 300, 200, 340), 2.0);
}

} // namespace
