// vanilla's "flame" widget driven through its callbacks with a recording draw table: its size rules, the embers
// while the bound boolean is false or unbound, and the tongues while it is true.
#include "support/test_support.h"

#include "app/plugin_abi.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "ui/ui_draw.h"
#include "ui/ui_plugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace {

// One recorded draw call, whose floats depend on kind: width and height for a reserve, two
// opposite corners for a rect, centre and radius for a circle, first and third vertex for a
// triangle. Slots a kind does not use hold 0.
struct Call {
    char kind; // 'r' reserve, 'b' rect, 'c' circle, 't' triangle
    float a, b, c, d;
    uint32_t rgba;
};

// The draw table and ui entries are plain function pointers without a user argument, so the
// recorders share their state through these globals. A test sets g_lit and g_time before
// rendering; render() resets the calls and the read count.
std::vector<Call> g_calls;
bool g_lit = false;
double g_time = 0.0;
int g_model_reads = 0;
const ui_plugin_widget_t *g_registered = nullptr;

// Answers with a fixed origin of (10, 20), so expected positions can be worked out by hand: a box
// 80 high spans y from 20 to 100.
void _reserve(float w, float h, float *x, float *y) {
    g_calls.push_back({'r', w, h, 0, 0, 0});
    *x = 10.0f;
    *y = 20.0f;
}
void _rect(float x0, float y0, float x1, float y1, uint32_t rgba, float, float) {
    g_calls.push_back({'b', x0, y0, x1, y1, rgba});
}
void _circle(float cx, float cy, float r, uint32_t rgba, float) {
    g_calls.push_back({'c', cx, cy, r, 0, rgba});
}
// The second vertex is dropped. The tongue checks need only the first as a base point and the
// third as the tip.
void _triangle(float x0, float y0, float, float, float x2, float y2, uint32_t rgba) {
    g_calls.push_back({'t', x0, y0, x2, y2, rgba});
}
// Reports success whatever the key, so g_lit alone decides the answer, and the counter shows
// whether the widget asked at all.
bool _model_bool(uint64_t, const char *, bool *out) {
    ++g_model_reads;
    *out = g_lit;
    return true;
}
double _time() {
    return g_time;
}
// Keeps the pointer rather than a copy, so the registered record has to stay valid until the
// fixture has finished rendering.
bool _capture(plugin_context_t *, const ui_plugin_widget_t *type) {
    g_registered = type;
    return true;
}
void _log(plugin_context_t *, int32_t, const char *, ...) {}

class FlameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the library's functions here, so an undefined symbol fails the load
        // with a dlerror text instead of surfacing in the middle of a test.
        library_ = dlopen(test_binary_path("vanilla/vanilla.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        auto entry = reinterpret_cast<plugin_entry_fn>(dlsym(library_, PLUGIN_ENTRY_SYMBOL));
        ASSERT_NE(entry, nullptr);
        info_ = entry();
        // The shared tables are copied by value and then patched, so the recorders stay inside
        // this fixture and entries not replaced keep their real functions.
        draw_ = *ui_draw_vtable();
        draw_.reserve = _reserve;
        draw_.draw_rect = _rect;
        draw_.draw_circle = _circle;
        draw_.draw_triangle = _triangle;
        ui_ = *ui_plugin_context_get()->ui;
        ui_.draw = &draw_;
        ui_.widget_register = _capture;
        ui_.model_bool = _model_bool;
        ui_.time = _time;
        client_ = *ui_plugin_context_get();
        client_.ui = &ui_;
        context_.abi_version = PLUGIN_ABI_VERSION;
        context_.size = PLUGIN_CONTEXT_SIZE;
        context_.name = "vanilla";
        context_.log = _log;
        context_.mem_calloc = mem_calloc_q;
        context_.mem_free = mem_free_q;
        context_.client_context = &client_;
        // Cleared before start, so that a pointer captured by an earlier test cannot satisfy the
        // check below.
        g_registered = nullptr;
        ASSERT_TRUE(info_->start(&context_, &client_));
        ASSERT_NE(g_registered, nullptr);
        EXPECT_STREQ(g_registered->name, "flame");
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, in which case the library may
        // never have been loaded.
        if (library_) {
            dlclose(library_);
        }
    }

    // Parses an element, renders it once with the view's bind and size, frees it; the calls it made.
    std::vector<Call> render(const char *element_json, const char *bind, float view_w = 0.0f, float view_h = 0.0f) {
        json_document_t doc = json_document_make();
        doc.Parse(element_json);
        ui_plugin_attrs_t attrs;
        ui_plugin_attrs_init(&attrs, &doc);
        void *state = nullptr;
        EXPECT_TRUE(g_registered->parse(&context_, &attrs, &state));
        // Reset after the parse, so the result and the read count cover the render and the free
        // only. The count stays readable until the next render().
        g_calls.clear();
        g_model_reads = 0;
        ui_plugin_widget_info_t info{"flame", bind, "", view_w, view_h};
        g_registered->render(&context_, state, &info, 42);
        g_registered->free(&context_, state);
        return g_calls;
    }

    void *library_ = nullptr;
    const plugin_info_t *info_ = nullptr;
    // Members rather than locals of SetUp, because context_ points to client_, client_ to ui_ and
    // ui_ to draw_, and the callbacks run after SetUp has returned.
    ui_draw_table_t draw_{};
    ui_plugin_t ui_{};
    client_context_t client_{};
    plugin_context_t context_{};
};

// Each side falls back on its own: a lone width of 120 gives 120 by 80. Text, booleans, negative
// numbers and elements that are not objects give the default 64 by 80, and a view of 200 by 50
// wins over the element's width.
TEST_F(FlameTest, ItsSizeComesFromTheViewThenTheElementThenTheDefault) {
    struct Case {
        const char *element;
        float view_w, view_h;
        float w, h;
    } cases[] = {
        {"{}", 0, 0, 64, 80},
        {R"({"width": 120})", 0, 0, 120, 80},
        {R"({"width": 120.0})", 0, 0, 120, 80},
        {R"({"width": 120, "height": 30})", 0, 0, 120, 30},
        {R"({"width": "wide", "height": true})", 0, 0, 64, 80},
        {R"({"width": -5})", 0, 0, 64, 80},
        {R"({"width": 120})", 200, 50, 200, 50},
        {"[1]", 0, 0, 64, 80},
        {"null", 0, 0, 64, 80},
    };
    for (const Case &c : cases) {
        std::vector<Call> calls = render(c.element, "", c.view_w, c.view_h);
        ASSERT_FALSE(calls.empty()) << c.element;
        EXPECT_EQ(calls[0].kind, 'r');
        EXPECT_FLOAT_EQ(calls[0].a, c.w) << c.element;
        EXPECT_FLOAT_EQ(calls[0].b, c.h) << c.element;
        // the background fills the reserved box
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[1].kind, 'b');
        EXPECT_EQ(calls[1].rgba, 0x120E0CC8u);
        // Subtracting the corners compares the size alone; the position of the background is not
        // checked.
        EXPECT_FLOAT_EQ(calls[1].c - calls[1].a, c.w);
        EXPECT_FLOAT_EQ(calls[1].d - calls[1].b, c.h);
    }
}

TEST_F(FlameTest, EmbersWhileFalseOrUnboundTonguesWhileTrue) {
    struct Case {
        const char *bind;
        bool lit_in_model;
        int circles, triangles, model_reads;
    } cases[] = {
        {"$burning", false, 5, 0, 1},
        {"", true, 5, 0, 0}, // no bind: never lit, the model is not read
        {"$burning", true, 5, 5, 1},
    };
    // Counts, colours and bounds have to hold at each of these clock values, not just at time
    // zero.
    for (double t : {0.0, 0.37, 2.5}) {
        g_time = t;
        for (const Case &c : cases) {
            g_lit = c.lit_in_model;
            std::vector<Call> calls = render("{}", c.bind);
            int circles = 0, triangles = 0;
            for (const Call &call : calls) {
                circles += call.kind == 'c';
                triangles += call.kind == 't';
            }
            EXPECT_EQ(circles, c.circles) << c.bind << " " << c.lit_in_model;
            EXPECT_EQ(triangles, c.triangles) << c.bind << " " << c.lit_in_model;
            // A bound flame reads the model exactly once per render.
            EXPECT_EQ(g_model_reads, c.model_reads);
            if (c.triangles == 0) {
                // embers: one row along the base, dark orange, alpha between 90 and 170
                for (const Call &call : calls) {
                    if (call.kind != 'c') {
                        continue;
                    }
                    // The colour is packed with alpha in the lowest byte, so the mask compares
                    // red, green and blue while alpha is free to vary within the range below.
                    EXPECT_EQ(call.rgba & 0xFFFFFF00u, 0x78280A00u);
                    EXPECT_GE(call.rgba & 0xFF, 90u);
                    EXPECT_LE(call.rgba & 0xFF, 170u);
                    // With the default 64 by 80 box this is 20 + 80 - 9.6 - 2 = 88.4, and the
                    // radius below is 2.88.
                    EXPECT_FLOAT_EQ(call.b, 20.0f + 80.0f - 0.12f * 80.0f - 2.0f);
                    EXPECT_FLOAT_EQ(call.c, 0.045f * 64.0f);
                }
            } else {
                // tongues back to front in the table's colours; every tip above the base, inside the box
                const uint32_t colours[5] = {0xC8280AD2u, 0xDC460FD2u, 0xF07814E6u, 0xFABE28EBu, 0xFFF0B4F0u};
                // Counts triangles only, so the embers drawn in the same render do not shift the
                // colour index.
                int i = 0;
                for (const Call &call : calls) {
                    if (call.kind == 't') {
                        EXPECT_EQ(call.rgba, colours[i]) << i;
                        // The y axis points down, so a smaller y is higher on the screen and 20 is
                        // the top of the box.
                        EXPECT_LT(call.d, call.b) << "tip above the base, tongue " << i;
                        EXPECT_GE(call.d, 20.0f) << "tip inside the box, tongue " << i;
                        ++i;
                    }
                }
            }
        }
    }
}

} // namespace
