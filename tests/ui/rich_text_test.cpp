// Rich text: tags, nesting and wrapping, read from the pieces the layout places.
#include "ui_fixture.h"

#include "ui/rich_text.h"

#include <string>
#include <vector>

namespace {

struct _piece {
    std::string text;
    float x, y;
    uint32_t colour;
    bool bold, underline;
};

void _collect(const rich_text_piece_t *piece, void *user) {
    auto *out = static_cast<std::vector<_piece> *>(user);
    out->push_back({std::string(piece->begin, piece->end), piece->x, piece->y, piece->colour, piece->bold != 0,
                    piece->underline != 0});
}

class RichTextTest : public UiHeadlessFixture {
protected:
    void SetUp() override {
        UiHeadlessFixture::SetUp();
        start();
        ImGui::NewFrame();
    }
    void TearDown() override {
        ImGui::EndFrame();
        UiHeadlessFixture::TearDown();
    }
    std::vector<_piece> layout(const char *text, float width = 0.0f) {
        std::vector<_piece> pieces;
        rich_text_layout_trace(text, width, kWhite, _collect, &pieces);
        return pieces;
    }
    // The visible text with each piece's style written around it: [b], [u], [c=RRGGBB].
    std::string styled(const char *text) {
        std::string out;
        for (const _piece &p : layout(text)) {
            std::string marks;
            if (p.bold) {
                marks += "b";
            }
            if (p.underline) {
                marks += "u";
            }
            if (p.colour != kWhite) {
                char c[16];
                snprintf(c, sizeof(c), "c%02X%02X%02X", p.colour & 0xFF, (p.colour >> 8) & 0xFF,
                         (p.colour >> 16) & 0xFF);
                marks += c;
            }
            out += marks.empty() ? p.text : "[" + marks + ":" + p.text + "]";
        }
        return out;
    }
    static constexpr uint32_t kWhite = IM_COL32(255, 255, 255, 255);
};

} // namespace

TEST_F(RichTextTest, TagsNestingAndMalformedText) {
    struct _case {
        const char *text;
        const char *styled;
    };
    const _case cases[] = {
        {"No such command: <b>/help</b>", "No such command: [b:/help]"},
        {"<c #f66>oops</c>", "[cFF6666:oops]"},
        {"<c#888>x</c>", "[c888888:x]"},        // no space before the "#" is still a tag
        {"<c   #888  >x</c  >", "[c888888:x]"}, // spaces inside the tag
        {"<c #888888>x</c>", "<c #888888>x"},   // six digits: literal, and the lone closing tag is eaten
        {"<b><u>x</b>y", "[bu:x][b:y]"},        // the first closing tag closes the underline
        {"a < b", "a < b"},                     // a lone bracket stays
        {"<bold>x", "<bold>x"},
        {"<b", "<b"},   // no closing bracket
        {"x<b>", "x"},  // a tag at the very end changes nothing visible
        {"</b>x", "x"}, // closing with nothing open
        {"<c #F0A>A<u>B</u></c>C", "[cFF00AA:A][ucFF00AA:B]C"},
    };
    for (const _case &c : cases) {
        EXPECT_EQ(styled(c.text), c.styled) << c.text;
    }
}

TEST_F(RichTextTest, NestingBeyondFifteenKeepsTheDeepestStyle) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
        text += i == 14 ? "<c #f00>" : "<b>";
    }
    text += "deep";
    for (int i = 0; i < 6; ++i) {
        text += "</b>"; // the five ignored opens were never pushed: these close real levels
    }
    text += "up";
    std::vector<_piece> pieces = layout(text.c_str());
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].colour, IM_COL32(255, 0, 0, 255));
    EXPECT_TRUE(pieces[0].bold);
    EXPECT_EQ(pieces[1].colour, kWhite); // level 9: before the colour at level 15
}

TEST_F(RichTextTest, WordsWrapAndLongWordsBreakBetweenCharacters) {
    float line = ImGui::GetTextLineHeight();
    float space = ImGui::CalcTextSize(" ").x;
    float word = ImGui::CalcTextSize("word").x;
    // Two words fit a line with their spaces; the third goes below.
    float width = 2.0f * (word + space) + 1.0f;
    std::vector<_piece> pieces = layout("word word word", width);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].x, 0.0f);
    EXPECT_EQ(pieces[2].y, line);
    EXPECT_EQ(pieces[1].y, 0.0f);

    // A word of two-byte characters wider than the line is cut into pieces that keep each character whole.
    std::string long_word;
    for (int i = 0; i < 12; ++i) {
        long_word += "\xC3\xA9"; // é
    }
    float narrow = ImGui::CalcTextSize("\xC3\xA9\xC3\xA9\xC3\xA9").x + 0.5f;
    pieces = layout(long_word.c_str(), narrow);
    ASSERT_EQ(pieces.size(), 4u);
    for (const _piece &p : pieces) {
        EXPECT_EQ(p.text.size(), 6u);
        EXPECT_EQ(p.x, 0.0f);
    }
    EXPECT_EQ(pieces[3].y, 3.0f * line);

    // Narrower than one character: still one character per line.
    pieces = layout("\xC3\xA9\xC3\xA9", 1.0f);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].text, "\xC3\xA9");

    // A line feed starts a new line.
    pieces = layout("a\nb", 1000.0f);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].y, line);
}

TEST_F(RichTextTest, WrappedHeightCountsLines) {
    float line = ImGui::GetTextLineHeight();
    EXPECT_EQ(rich_text_wrapped_height("", 100.0f), 0.0f);
    EXPECT_EQ(rich_text_wrapped_height(nullptr, 100.0f), 0.0f);
    EXPECT_EQ(rich_text_wrapped_height("<b></b>", 100.0f), 0.0f);
    EXPECT_EQ(rich_text_wrapped_height("short", 1000.0f), line);
    EXPECT_EQ(rich_text_wrapped_height("one two", ImGui::CalcTextSize("one").x + 1.0f), 2.0f * line);
}
