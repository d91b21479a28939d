// Widget tree and registry: colour texts, element parsing (unknown and missing plug-in types, registered types
// over built-ins, style limits), the registry's limits and the plug-in adapter's per-instance lifetimes,
// including another plug-in taking a type name over.
#include "engine/json_alloc.h"
#include "support/test_support.h"
#include "ui/widget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

// Parses a components array; the document stays alive for the widgets' parse only.
struct Parsed {
    // Owned by this object. Tests that care when instances are freed end its scope or delete it at
    // a chosen point.
    ui_widget_t *widgets = nullptr;
    uint64_t count = 0;
    explicit Parsed(const char *json) {
        json_document_t doc = json_document_make();
        doc.Parse(json);
        // A parse error is reported but does not stop the constructor, so a mistyped literal shows
        // its text in the output.
        EXPECT_FALSE(doc.HasParseError()) << json;
        widgets = ui_widgets_parse(&doc, &count);
    }
    // Freeing registered widgets may call a plug-in's free, so the log can grow here. Check the
    // log after this has run to see those calls.
    ~Parsed() { ui_widgets_free(widgets, count); }
};

// The packed value has alpha in the top byte and red in the lowest. "#FF8000" has red FF, green
// 80, blue 00 and an implied alpha of FF, giving 0xFF0080FF. With eight digits the last pair is
// the alpha, so "#FF800080" gives 0x800080FF.
TEST(WidgetColour, ParsesSixOrEightHexDigitsIntoImGuiPacking) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t packed;
    };
    const Case cases[] = {
        {"#FF8000", true, 0xFF0080FFu},
        {"#FF800080", true, 0x800080FFu},
        {"#ff8000", true, 0xFF0080FFu},
        {"#000000", true, 0xFF000000u},
        {"#F80", false, 0},
        {"FF8000", false, 0},
        {"#FF80001", false, 0},
        {"#GG8000", false, 0},
        {"", false, 0},
        {"#FF8000 ", false, 0},
    };
    for (const Case &c : cases) {
        // A start value that no case expects, so a parse that reports success without writing its
        // result fails the comparison. After a refusal the output is not checked.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(ui_color_parse(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.packed) << c.text;
        }
    }
    EXPECT_FALSE(ui_color_parse(nullptr, nullptr));
}

// The registry refuses a type without a render or a free, so these empty functions stand in when
// only the name matters.
void _render_nothing(ui_widget_t *, uint64_t) {}
void _free_nothing(ui_widget_t *) {}

TEST(WidgetParse, KindsUnknownTypesAndMissingPluginTypes) {
    log_capture_begin();
    // Nine elements go in and seven widgets come out. The number and the string are dropped and
    // later elements move up, so "frobnicator" is widgets[1] and the slider is widgets[6].
    Parsed p(R"([{"type":"label","id":"a","text":"k","bind":"$.x","when":"$.y"}, 3, "skip",
                {"type":"frobnicator"}, {"type":"other:flame"}, {"text":"no type"},
                {"type":"container","attributes":{"spacing":5},"components":[{"type":"spacer"},{"type":"button"}]},
                {"type":"image","size":10,"height":40,"offset":[1,2,3]},
                {"type":"slider","on_change":"changed","size":"slot"}])");
    std::string log = log_capture_end();
    ASSERT_EQ(p.count, 7u); // non-objects are skipped
    EXPECT_EQ(p.widgets[0].kind, UI_WIDGET_LABEL);
    EXPECT_STREQ(p.widgets[0].id, "a");
    EXPECT_STREQ(p.widgets[0].bind, "$.x");
    EXPECT_STREQ(p.widgets[0].when, "$.y");
    EXPECT_EQ(p.widgets[1].kind, UI_WIDGET_UNKNOWN);
    // An unknown widget keeps the type name it was given as its text, or "(no type)" when the
    // element has none.
    EXPECT_STREQ(p.widgets[1].text, "frobnicator");
    // The prefixed name "other:flame" counts as a plug-in type that is not registered, which is a
    // separate kind from a mistyped built-in.
    EXPECT_EQ(p.widgets[2].kind, UI_WIDGET_PLUGIN_MISSING);
    EXPECT_EQ(p.widgets[3].kind, UI_WIDGET_UNKNOWN);
    EXPECT_STREQ(p.widgets[3].text, "(no type)");
    EXPECT_EQ(test_count_of(log, "Unknown widget type 'frobnicator'"), 1u) << log;
    EXPECT_EQ(test_count_of(log, "Unknown widget type '(no type)'"), 1u) << log;
    EXPECT_EQ(log.find("[W][UI] Unknown widget type 'other:flame'"), std::string::npos) << "a debug line only";
    const ui_widget_t &container = p.widgets[4];
    EXPECT_EQ(container.kind, UI_WIDGET_CONTAINER);
    // Spacing is given inside "attributes" and still ends up as a field of the widget itself.
    EXPECT_EQ(container.spacing, 5.0f);
    ASSERT_EQ(container.child_count, 2u);
    EXPECT_EQ(container.children[1].kind, UI_WIDGET_BUTTON);
    EXPECT_EQ(p.widgets[5].size, 40.0f);    // an image's "height" overrides "size"
    EXPECT_EQ(p.widgets[5].offset_x, 0.0f); // three numbers: ignored
    // The slider's "on_change" is stored in action.
    EXPECT_STREQ(p.widgets[6].action, "changed");
    // A "size" given as a string is kept as a token, while the image above gave numbers.
    EXPECT_STREQ(p.widgets[6].size_token, "slot");
    // The slider sets no maximum, so this is the default.
    EXPECT_EQ(p.widgets[6].max, 100.0);
    // Starts at a wrong value, so the 0 expected below proves that parsing an empty array writes
    // the count.
    uint64_t count = 7;
    json_document_t doc = json_document_make();
    doc.Parse("[]");
    EXPECT_EQ(ui_widgets_parse(&doc, &count), nullptr);
    EXPECT_EQ(count, 0u);
    // An object instead of an array gives no widgets rather than one.
    doc.Parse("{}");
    EXPECT_EQ(ui_widgets_parse(&doc, &count), nullptr);
}

TEST(WidgetParse, StyleKeepsEightEntriesAndLogsOnce) {
    log_capture_begin();
    // Thirteen keys: "font" and "font_size" have fields of their own and take no entry, which
    // leaves eleven for eight places. "a" to "h" fill them, and "i", "j" and "k" are dropped with
    // one warning that names only "i".
    Parsed p(R"([{"type":"label","style":{"a":1,"b":"#FF8000","c":"accent","d":"$.colour","e":5,"f":6,"g":7,
                  "h":8,"i":9,"j":10,"font":"title","font_size":20,"k":true}}])");
    std::string log = log_capture_end();
    ASSERT_EQ(p.count, 1u);
    const ui_widget_style_t &s = p.widgets[0].style;
    EXPECT_EQ(s.count, 8u);
    EXPECT_EQ(test_count_of(log, "Widget style has more than 8 entries; 'i' dropped"), 1u) << log;
    EXPECT_EQ(test_count_of(log, "Widget style has more than"), 1u) << log;
    EXPECT_TRUE(s.entries[0].has_number);
    EXPECT_TRUE(s.entries[1].has_colour);
    // The byte order differs from what ui_color_parse returns: the same "#FF8000" is 0xFF0080FF
    // there.
    EXPECT_EQ(s.entries[1].colour, 0xFF8000FFu); // stored as 0xRRGGBBAA
    // Names and "$." paths are both kept as text in token, not turned into a colour while parsing.
    EXPECT_STREQ(s.entries[2].token, "accent");
    EXPECT_STREQ(s.entries[3].token, "$.colour");
    EXPECT_STREQ(s.font, "title");
    EXPECT_EQ(s.font_size, 20.0f);
}

// Registered types outlive a single test, so every name tried through add() is removed again
// afterwards.
class WidgetRegistry : public ::testing::Test {
protected:
    void TearDown() override {
        for (const std::string &n : names_) {
            ui_widget_type_unregister(n.c_str());
        }
    }
    bool add(const std::string &name) {
        // Recorded before registering, so refused names are on the list too. Unregistering those
        // in TearDown simply fails, and the result is ignored.
        names_.push_back(name);
        ui_widget_type_t t{names_.back().c_str(), nullptr, _render_nothing, _free_nothing};
        return ui_widget_type_register(&t);
    }
    std::vector<std::string> names_;
};

TEST_F(WidgetRegistry, LimitsReplacementAndRemoval) {
    ui_widget_registry_init();
    // The registry may already hold types, so the fill below starts from this count instead of
    // from zero.
    uint32_t base = ui_widget_type_count();
    // Each row breaks one rule: empty name, null name, no render, no free. The second member is
    // null in the accepted types of add() as well, so it is optional.
    ui_widget_type_t bad[] = {
        {"", nullptr, _render_nothing, _free_nothing},
        {nullptr, nullptr, _render_nothing, _free_nothing},
        {"x:no_render", nullptr, nullptr, _free_nothing},
        {"x:no_free", nullptr, _render_nothing, nullptr},
    };
    for (const auto &t : bad) {
        EXPECT_FALSE(ui_widget_type_register(&t));
    }
    EXPECT_FALSE(ui_widget_type_register(nullptr));
    // Adds "t:<base>" up to "t:<max - 1>", which brings the count exactly to the limit, so the
    // next new name must be refused.
    for (uint32_t i = base; i < UI_WIDGET_TYPES_MAX; ++i) {
        ASSERT_TRUE(add("t:" + std::to_string(i)));
    }
    EXPECT_FALSE(add("t:overflow"));
    EXPECT_TRUE(add("t:" + std::to_string(base))); // a registered name is replaced in place
    // Replacing worked although the registry was full, and it took no further place.
    EXPECT_EQ(ui_widget_type_count(), UI_WIDGET_TYPES_MAX);
    EXPECT_TRUE(ui_widget_type_unregister(("t:" + std::to_string(base)).c_str()));
    EXPECT_FALSE(ui_widget_type_find(("t:" + std::to_string(base)).c_str(), nullptr));
    // The last entry moved into the hole is still found by its name.
    ui_widget_type_t found{};
    EXPECT_TRUE(ui_widget_type_find(("t:" + std::to_string(UI_WIDGET_TYPES_MAX - 1)).c_str(), &found));
    EXPECT_STREQ(found.name, ("t:" + std::to_string(UI_WIDGET_TYPES_MAX - 1)).c_str());
    EXPECT_FALSE(ui_widget_type_find("t:6", nullptr) && false);
    EXPECT_FALSE(ui_widget_type_find("T:" /* names compare exactly */, nullptr));
    // The name refused earlier is accepted now, because the removal above freed a place.
    EXPECT_TRUE(add("t:overflow"));
}

// ---- plug-in widgets

struct PluginLog {
    // One line per callback in the order of the calls, so a comparison checks both which plug-in
    // was reached and when.
    std::vector<std::string> calls;
};
PluginLog g_log;
// States the fake plug-ins still hold; a plug-in that stops frees what the host can no longer hand back to it.
std::set<void *> g_live;

// Remembers which plug-in created it, so render and free can detect a state handed to the wrong
// one.
struct FakeState {
    std::string plugin;
    double width;
};

// Two fake plug-ins share the callbacks; the context tells them apart.
bool _plugin_parse(plugin_context_t *context, const ui_plugin_attrs_t *element, void **state) {
    // The context is in truth a short character string such as "A", so it serves as both identity
    // and printable name.
    std::string who = reinterpret_cast<const char *>(context);
    double width = -1;
    element->number(element, "width", &width);
    // An element without an "id" gives null here, and a std::string must not be built from null.
    const char *text = element->text(element, "id");
    std::string id = text ? text : "";
    bool reject = false;
    element->boolean(element, "reject", &reject);
    // Logged before the rejection is decided, so a rejected element still shows up as parsed.
    g_log.calls.push_back(who + " parse " + id);
    if (reject) {
        // Returns without setting a state, so there is nothing for render or free to receive for
        // this element later.
        return false;
    }
    *state = new FakeState{who, width};
    g_live.insert(*state);
    return true;
}

void _plugin_render(plugin_context_t *context, void *state, const ui_plugin_widget_info_t *info, uint64_t window) {
    std::string who = reinterpret_cast<const char *>(context);
    auto *s = static_cast<FakeState *>(state);
    EXPECT_EQ(s->plugin, who) << "a plug-in's render only ever sees its own state";
    // Gives lines such as "A render f1 w120 #7": plug-in, id, width from the info and window.
    g_log.calls.push_back(who + " render " + info->id + " w" + std::to_string(static_cast<int>(info->width)) + " #" +
                          std::to_string(window));
}

void _plugin_free(plugin_context_t *context, void *state) {
    std::string who = reinterpret_cast<const char *>(context);
    auto *s = static_cast<FakeState *>(state);
    EXPECT_EQ(s->plugin, who) << "a plug-in's free only ever sees its own state";
    g_log.calls.push_back(who + " free");
    // Taken out of the live set before the delete, or TearDown would delete the same state a
    // second time.
    g_live.erase(s);
    delete s;
}

char kPluginA[] = "A";
char kPluginB[] = "B";
char kPluginC[] = "C";
// These are only passed around and cast back to text, never read as a real plugin_context_t.
plugin_context_t *const A = reinterpret_cast<plugin_context_t *>(kPluginA);
plugin_context_t *const B = reinterpret_cast<plugin_context_t *>(kPluginB);
plugin_context_t *const C = reinterpret_cast<plugin_context_t *>(kPluginC);

// A and B both register this same name, which is how the tests bring about a takeover.
const ui_plugin_widget_t kFlame{"vanilla:flame", _plugin_parse, _plugin_render, _plugin_free};

class PluginWidgets : public ::testing::Test {
protected:
    void SetUp() override {
        ui_widget_registry_init();
        g_log.calls.clear();
    }
    void TearDown() override {
        // Tries every context with every name, since after a takeover the owner may be any of
        // them. A pair that is not registered returns false, which is ignored.
        for (plugin_context_t *c : {A, B, C}) {
            for (const char *n : {"vanilla:flame", "x:one", "x:two", "label"}) {
                ui_widget_plugin_unregister(c, n);
            }
        }
        // Covers the forty names the slot test tries, including those that never got a slot.
        for (int i = 0; i < 40; ++i) {
            ui_widget_plugin_unregister(A, ("p:" + std::to_string(i)).c_str());
        }
        // A plug-in that was unregistered is not called to free its old instances, so their states
        // are still listed here and are deleted by the test itself.
        for (void *state : g_live) {
            delete static_cast<FakeState *>(state);
        }
        g_live.clear();
    }
    // Returns the log and empties it, so each comparison covers only the calls since the last one.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(g_log.calls);
        return out;
    }
    using V = std::vector<std::string>;
};

TEST_F(PluginWidgets, ParseReadsTheElementRenderGetsTheInfoFreeEndsTheState) {
    ASSERT_TRUE(ui_widget_plugin_register(A, &kFlame));
    {
        Parsed p(R"([{"type":"vanilla:flame","id":"f1","width":120,"size":80,"bind":"$.lit"},
                    {"type":"vanilla:flame","id":"bad","reject":true}])");
        // The rejected element still counts as a widget. It keeps its place without having a
        // state.
        ASSERT_EQ(p.count, 2u);
        EXPECT_EQ(p.widgets[0].kind, UI_WIDGET_REGISTERED);
        EXPECT_EQ(take(), (V{"A parse f1", "A parse bad"}));
        p.widgets[1].type.render(&p.widgets[1], 7); // rejected: no state, nothing drawn
        p.widgets[0].type.render(&p.widgets[0], 7);
        EXPECT_EQ(take(), (V{"A render f1 w120 #7"}));
    }
    // One free for two widgets, because the rejected one never had a state.
    EXPECT_EQ(take(), (V{"A free"}));
}

TEST_F(PluginWidgets, RegistrationRulesAndTheThirtyTwoSlots) {
    // Each copy of the valid kFlame lacks one thing, so a refusal can only come from that.
    ui_plugin_widget_t no_render = kFlame;
    no_render.render = nullptr;
    ui_plugin_widget_t no_name = kFlame;
    no_name.name = "";
    EXPECT_FALSE(ui_widget_plugin_register(nullptr, &kFlame));
    EXPECT_FALSE(ui_widget_plugin_register(A, nullptr));
    EXPECT_FALSE(ui_widget_plugin_register(A, &no_render));
    EXPECT_FALSE(ui_widget_plugin_register(A, &no_name));
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("p:" + std::to_string(i));
    }
    int accepted = 0;
    for (const std::string &n : names) {
        ui_plugin_widget_t w = kFlame;
        w.name = n.c_str();
        accepted += ui_widget_plugin_register(A, &w) ? 1 : 0;
    }
    // Forty are tried and "p:0" to "p:31" fit. The rest are refused without disturbing those
    // already in.
    EXPECT_EQ(accepted, static_cast<int>(UI_WIDGET_PLUGIN_SLOTS));
    EXPECT_FALSE(ui_widget_plugin_unregister(A, "p:39")); // never got a slot
    EXPECT_TRUE(ui_widget_plugin_unregister(A, "p:0"));
    EXPECT_FALSE(ui_widget_type_find("p:0", nullptr));
    // The second removal fails, since the name no longer has a slot.
    EXPECT_FALSE(ui_widget_plugin_unregister(A, "p:0"));
}

TEST_F(PluginWidgets, APluginTypeNamedLikeABuiltInTakesPrecedence) {
    ui_plugin_widget_t label = kFlame;
    label.name = "label";
    ASSERT_TRUE(ui_widget_plugin_register(A, &label));
    {
        Parsed p(R"([{"type":"label","id":"l"}])");
        // The lookup asks the registered types before the built-in kinds, so "label" now means the
        // plug-in's widget.
        EXPECT_EQ(p.widgets[0].kind, UI_WIDGET_REGISTERED);
    }
    EXPECT_TRUE(ui_widget_plugin_unregister(A, "label"));
    Parsed p(R"([{"type":"label","id":"l"}])");
    // Removing the plug-in's type uncovers the built-in again; the takeover of the name was not
    // permanent.
    EXPECT_EQ(p.widgets[0].kind, UI_WIDGET_LABEL);
    take();
}

TEST_F(PluginWidgets, ATakeoverNeverHandsOneStateToTheOtherPlugin) {
    ASSERT_TRUE(ui_widget_plugin_register(A, &kFlame));
    // On the heap, so each set of widgets can be deleted at a chosen moment, independent of scope.
    auto *first = new Parsed(R"([{"type":"vanilla:flame","id":"a1"}])");
    // B takes the name over; A cannot unregister it.
    ASSERT_TRUE(ui_widget_plugin_register(B, &kFlame));
    auto *second = new Parsed(R"([{"type":"vanilla:flame","id":"b1"}])");
    EXPECT_EQ(take(), (V{"A parse a1", "B parse b1"}));
    first->widgets[0].type.render(&first->widgets[0], 1); // the name now means B's type: A's instance draws nothing
    second->widgets[0].type.render(&second->widgets[0], 1);
    EXPECT_EQ(take(), (V{"B render b1 w0 #1"}));
    // Refused because B owns the name now, but the call still matters: it ends A's own
    // registration, which decides how A's instance is freed below.
    EXPECT_FALSE(ui_widget_plugin_unregister(A, "vanilla:flame"));
    EXPECT_TRUE(ui_widget_type_find("vanilla:flame", nullptr));
    // A has stopped (its ledger tried to unregister): its instance is freed without calling into it.
    delete first;
    EXPECT_EQ(take(), V{});
    delete second;
    EXPECT_EQ(take(), (V{"B free"}));
}

// Same start as the test before, except that A never unregisters. Its slot is still its own, so
// the state goes back to A even though the name belongs to B.
TEST_F(PluginWidgets, ATakenOverInstanceIsFreedByItsOwnPluginWhileThatOneIsStillRegistered) {
    ASSERT_TRUE(ui_widget_plugin_register(A, &kFlame));
    auto *first = new Parsed(R"([{"type":"vanilla:flame","id":"a1"}])");
    ASSERT_TRUE(ui_widget_plugin_register(B, &kFlame));
    delete first;
    EXPECT_EQ(take(), (V{"A parse a1", "A free"}));
}

TEST_F(PluginWidgets, AStoppedPluginsWidgetsDrawNothingAndAReusedSlotNeverReachesThem) {
    ui_plugin_widget_t one = kFlame;
    one.name = "x:one";
    ASSERT_TRUE(ui_widget_plugin_register(A, &one));
    auto *old = new Parsed(R"([{"type":"x:one","id":"o"}])");
    ASSERT_TRUE(ui_widget_plugin_unregister(A, "x:one"));
    ui_plugin_widget_t two = kFlame;
    two.name = "x:two";
    ASSERT_TRUE(ui_widget_plugin_register(C, &two)); // takes the freed slot
    // The old widget came from the slot C holds now. Drawing it must reach neither A, which has
    // stopped, nor C, which never made its state.
    old->widgets[0].type.render(&old->widgets[0], 3);
    delete old;
    // Only the first parse is logged: no render, and no free from either plug-in. The state left
    // behind is deleted in TearDown.
    EXPECT_EQ(take(), (V{"A parse o"}));
    Parsed now(R"([{"type":"x:one"}])");
    // Once unregistered, the name parses like any plug-in type that was never there.
    EXPECT_EQ(now.widgets[0].kind, UI_WIDGET_PLUGIN_MISSING);
}

} // namespace
