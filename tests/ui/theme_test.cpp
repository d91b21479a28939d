// The theme asset: colours, sizes and font slots, with its defaults, limits and bad values.
#include "ui_fixture.h"

#include "console/assets.h"
#include "engine/events.h"
#include "ui/ui_draw.h"
#include "ui/ui_theme.h"

#include <string>

namespace {

// Each test hands one JSON text to load(), then checks what the ui_theme getters return and what
// was written to log_. A load that succeeds replaces log_ and the tokens, so a test may load
// several times and compare the states.
class ThemeTest : public UiHeadlessFixture {
protected:
    void SetUp() override {
        UiHeadlessFixture::SetUp();
        start();
    }
    // Writes the theme asset, reloads the assets and then the theme; the theme's log in log_.
    bool load(const std::string &json) {
        asset_write("base/ui/theme.json", json);
        // The capture opens before the assets are reloaded and the events flushed, so log_ can
        // also hold lines from those steps. The tests therefore search it for substrings and don't
        // compare it whole.
        log_capture_begin();
        assets_reload();
        events_flush();
        bool ok = ui_theme_reload();
        // The capture ends whatever the reload returned, so log_ can be read after a refused theme
        // too.
        log_ = log_capture_end();
        return ok;
    }
    std::string log_;
};

// An unknown token comes back as the fallback 0xDEADBEEF, which the tests read as "not stored". A
// theme in these tests must not use that value as a real colour.
uint32_t _color(const char *token) {
    return ui_theme_color(token, 0xDEADBEEF);
}

} // namespace

TEST_F(ThemeTest, ColoursParseAndCopyEarlierTokens) {
    // Tokens resolve in the order they are written: "check_mark" can copy "accent", which stands
    // before it, but "early" names "later", which comes after it, and is rejected. Six digits get
    // a full alpha, so #3080FF reads back as 0x3080FFFF.
    ASSERT_TRUE(load(R"({"colors": {
        "accent": "#3080FF", "soft": "#3080ff80", "check_mark": "accent",
        "early": "later", "later": "#000000", "bad": "#12345", "worse": "#GG0000", "num": 5}})"));
    EXPECT_EQ(_color("accent"), 0x3080FFFFu);
    EXPECT_EQ(_color("soft"), 0x3080FF80u);
    EXPECT_EQ(_color("check_mark"), 0x3080FFFFu);
    EXPECT_EQ(_color("later"), 0x000000FFu);
    for (const char *rejected : {"early", "bad", "worse", "num"}) {
        EXPECT_EQ(_color(rejected), 0xDEADBEEFu) << rejected;
    }
    EXPECT_NE(log_.find("Colour 'early' = 'later' is neither #rrggbb[aa] nor an earlier token"), std::string::npos)
        << log_;
    EXPECT_NE(log_.find("Colour 'bad' = '#12345' is neither"), std::string::npos);
    EXPECT_EQ(log_.find("'num'"), std::string::npos); // non-strings are skipped silently
}

TEST_F(ThemeTest, SizesTakeNumbersAndPairs) {
    // A pair is stored under the bare name and with _x and _y, and the bare name gives the first
    // number: [6, 3] reads as 6, 6 and 3. In "half" the second element is no number and counts as
    // 0, yet the pair is kept; three elements are refused.
    ASSERT_TRUE(load(R"({"sizes": {"frame_rounding": 5, "window_padding": [6, 3], "odd": [1, 2, 3],
        "half": [2, "x"], "text": "7"}})"));
    struct _case {
        const char *token;
        bool present;
        double value;
    };
    const _case cases[] = {
        {"frame_rounding", true, 5},
        {"window_padding", true, 6},
        {"window_padding_x", true, 6},
        {"window_padding_y", true, 3},
        {"odd", false, 0},
        {"half_y", true, 0},
        {"text", false, 0},
    };
    for (const _case &c : cases) {
        // No case expects -1, so a getter that reports success without writing the value fails the
        // comparison.
        double value = -1;
        EXPECT_EQ(ui_theme_size_get(c.token, &value), c.present) << c.token;
        if (c.present) {
            EXPECT_EQ(value, c.value) << c.token;
        }
    }
    EXPECT_NE(log_.find("Size 'odd' must be a number or an [x, y] pair"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Size 'text' must be a number or an [x, y] pair"), std::string::npos);
}

TEST_F(ThemeTest, TheNinetySeventhColourIsDroppedUnlessItRepeatsAName) {
    std::string json = R"({"colors": {)";
    // c0 to c95 fill all 96 places. The second "c5" needs no new place and its later value wins,
    // while "extra" would be the 97th name.
    for (int i = 0; i < 96; ++i) {
        json += "\"c" + std::to_string(i) + "\": \"#000000\", ";
    }
    json += R"("c5": "#FFFFFF", "extra": "#FFFFFF"}})";
    ASSERT_TRUE(load(json));
    EXPECT_EQ(_color("c5"), 0xFFFFFFFFu);
    EXPECT_EQ(_color("extra"), 0xDEADBEEFu);
    EXPECT_NE(log_.find("Too many colour tokens, 'extra' dropped"), std::string::npos) << log_;
    const char *name = nullptr;
    EXPECT_TRUE(ui_theme_color_at(95, &name, nullptr));
    EXPECT_STREQ(name, "c95");
    // Index 95 is the last valid one, so the repeated "c5" added no entry. Null output pointers
    // are accepted here.
    EXPECT_FALSE(ui_theme_color_at(96, nullptr, nullptr));
}

TEST_F(ThemeTest, LongNamesAreRefused) {
    // The size limit leaves room for the pair suffix: 37 characters plus "_y" make 39 and pass,
    // while 38 is refused even for a plain number that needs no suffix.
    std::string colour_name(40, 'c');
    std::string size_name(38, 's');
    ASSERT_TRUE(load("{\"colors\": {\"" + colour_name + "\": \"#000000\"}, \"sizes\": {\"" + size_name + "\": 1, \"" +
                     std::string(37, 't') + "\": [1, 2]}}"));
    EXPECT_NE(log_.find("Colour token name too long"), std::string::npos);
    EXPECT_NE(log_.find("Size token name too long"), std::string::npos);
    EXPECT_TRUE(ui_theme_size_get((std::string(37, 't') + "_y").c_str(), nullptr));
}

TEST_F(ThemeTest, FontsDefaultTheirSizeAndMayBeAbsent) {
    // A slot needs an asset: "body" gets the default size of 16, but "broken" has only a size and
    // is not stored. Bad entries don't make the load fail.
    ASSERT_TRUE(load(R"({"fonts": {"body": {"asset": "base:fonts/ui"}, "mono": {"asset": "base:fonts/m", "size": 13},
        "broken": {"size": 3}, "text": "x"}})"));
    char asset[128];
    float size = 0.0f;
    ASSERT_TRUE(ui_theme_font_get("body", asset, sizeof(asset), &size));
    EXPECT_STREQ(asset, "base:fonts/ui");
    EXPECT_EQ(size, 16.0f);
    ASSERT_TRUE(ui_theme_font_get("mono", asset, sizeof(asset), &size));
    EXPECT_EQ(size, 13.0f);
    EXPECT_FALSE(ui_theme_font_get("broken", asset, sizeof(asset), &size));

    // A valid theme replaces the previous one and is not merged into it, so the old font slots are
    // gone.
    ASSERT_TRUE(load(R"({"colors": {}})"));
    EXPECT_FALSE(ui_theme_font_get("body", asset, sizeof(asset), &size));
}

TEST_F(ThemeTest, ABrokenThemeKeepsThePreviousTokens) {
    ASSERT_TRUE(load(R"({"colors": {"a": "#010203"}})"));
    uint32_t generation = ui_theme_generation();
    // The text is valid JSON, but its root is an array. The reload fails as a whole, and neither
    // the tokens nor the generation change.
    EXPECT_FALSE(load(R"(["not", "an", "object"])"));
    EXPECT_NE(log_.find("Theme asset 'base:ui/theme' missing or not an object; keeping the current tokens"),
              std::string::npos)
        << log_;
    EXPECT_EQ(_color("a"), 0x010203FFu);
    EXPECT_EQ(ui_theme_generation(), generation);
}

TEST_F(ThemeTest, ApplyCopiesKnownTokensIntoTheStyle) {
    ASSERT_TRUE(load(R"({"colors": {"window_bg": "#FF000080", "tab_selected": "#00FF00"},
        "sizes": {"frame_padding": [9, 4], "item_spacing_y": 11, "alpha": 0.5}})"));
    // This has to be a copy: GetStyle returns a reference to the live style, which ui_theme_apply
    // changes.
    ImGuiStyle before = ImGui::GetStyle();
    ui_theme_apply();
    const ImGuiStyle &style = ImGui::GetStyle();
    // Theme colours are packed as 0xRRGGBBAA, so the comparison goes through IM_COL32 to get
    // ImGui's own byte order. Alpha 0x80 becomes 128.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_WindowBg]), IM_COL32(255, 0, 0, 128));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_TabActive]), IM_COL32(0, 255, 0, 255));
    EXPECT_EQ(style.FramePadding.x, 9.0f);
    EXPECT_EQ(style.FramePadding.y, 4.0f);
    EXPECT_EQ(style.ItemSpacing.y, 11.0f);
    EXPECT_EQ(style.ItemSpacing.x, before.ItemSpacing.x); // not in the theme: kept
    EXPECT_EQ(style.Alpha, 0.5f);
}

// A server's theme: numbers that would overflow a float, freeze the font atlas or trip ImGui's style checks.
TEST_F(ThemeTest, HostileNumbersAreClampedOrDropped) {
    // 1e39 and 1e300 fit a double but exceed the largest float, about 3.4e38. Each half of a pair
    // is clamped by itself, so "item_spacing" keeps its 2. "indent" is within its range and must
    // pass unchanged.
    ASSERT_TRUE(load(R"({"sizes": {"window_rounding": 1e39, "frame_border": -3, "alpha": 7, "item_spacing": [1e300, 2],
        "indent": 12},
        "fonts": {"body": {"asset": "base:fonts/ui", "size": 1e39}, "bold": {"asset": "base:fonts/b", "size": 4000},
        "mono": {"asset": "base:fonts/m", "size": -5}, "mono_bold": {"asset": "base:fonts/mb", "size": 0.001}}})"));
    struct _size_case {
        const char *token;
        double value;
    };
    const _size_case sizes[] = {
        {"window_rounding", UI_THEME_SIZE_LIMIT}, {"frame_border", 0.0},   {"alpha", 1.0},
        {"item_spacing_x", UI_THEME_SIZE_LIMIT},  {"item_spacing_y", 2.0}, {"indent", 12.0},
    };
    for (const _size_case &c : sizes) {
        // The fallback of -1 is not among the expected values, so a token that was dropped instead
        // of clamped fails here.
        EXPECT_EQ(ui_theme_size(c.token, -1.0), c.value) << c.token;
    }
    const std::pair<const char *, float> fonts[] = {
        {"body", static_cast<float>(UI_THEME_FONT_SIZE_MAX)},
        {"bold", static_cast<float>(UI_THEME_FONT_SIZE_MAX)},
        {"mono", static_cast<float>(UI_THEME_FONT_SIZE_MIN)},
        {"mono_bold", static_cast<float>(UI_THEME_FONT_SIZE_MIN)},
    };
    for (const auto &[slot, expected] : fonts) {
        float size = 0.0f;
        ASSERT_TRUE(ui_theme_font_get(slot, nullptr, 0, &size)) << slot;
        EXPECT_EQ(size, expected) << slot;
    }
    EXPECT_NE(log_.find("Font size 'body' = 1e+39 clamped to 64"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Size 'alpha' = 7 clamped to 1"), std::string::npos) << log_;
    // A value that needed no clamping leaves no line in the log.
    EXPECT_EQ(log_.find("'indent'"), std::string::npos) << log_;

    // Applied, the clamped theme leaves ImGui a style its next frame accepts.
    ui_theme_apply();
    EXPECT_EQ(ImGui::GetStyle().Alpha, 1.0f);
    EXPECT_EQ(ImGui::GetStyle().WindowRounding, static_cast<float>(UI_THEME_SIZE_LIMIT));
}
