#include "engine/rich_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string strip(const char *source, uint64_t capacity = 256) {
    std::string out(capacity + 8, '#');
    rich_text_strip(source, out.data(), capacity);
    EXPECT_EQ(out[capacity], '#') << "wrote past the capacity for \"" << (source ? source : "(null)") << "\"";
    return std::string(out.c_str());
}

} // namespace

TEST(RichText, Strip) {
    struct Case {
        const char *source;
        const char *expected;
    };
    const Case cases[] = {
        {"<c #f66>Unknown command: %s</c> -- type <b>/help</b> for the list",
         "Unknown command: %s -- type /help for the list"},
        {"plain text", "plain text"},
        {"<b>bold</b>", "bold"},
        {"<u>under</u>line", "underline"},
        {"<c #888>grey</c>", "grey"},
        // Only the first letter of the name matters.
        {"<colour=red>x</colour>", "x"},
        {"<big>x</bogus>", "x"},
        {"<b>", ""},
        {"<b>>", ">"},
        {"a<b>b<c>c<u>d", "abcd"},
        // Other tags and angle brackets stay as they are.
        {"<i>italic</i>", "<i>italic</i>"},
        {"1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},
        {"<>", "<>"},
        {"</>", "</>"},
        {"< b>", "< b>"},
        {"<B>upper</B>", "<B>upper</B>"},
        {"<3", "<3"},
        {"a <", "a <"},
        {"</", "</"},
        {"<//b>", "<//b>"},
        // Unterminated tags are not tags.
        {"<bold", "<bold"},
        {"x </b", "x </b"},
        {"<c #fff text", "<c #fff text"},
        // A '<' inside a tag does not start another one.
        {"<<b>x", "<x"},
        {"<b<i>x", "x"},
        {"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(strip(c.source), c.expected) << "source \"" << c.source << "\"";
    }
}

TEST(RichText, Capacity) {
    struct Case {
        const char *source;
        uint64_t capacity;
        const char *expected;
    };
    const Case cases[] = {
        {"abcdef", 4, "abc"},
        {"abcdef", 1, ""},
        {"abcdef", 7, "abcdef"},
        // A tag that begins with one byte of room left ends the output there, without the tag.
        {"abc<b>def", 4, "abc"},
        {"abc<b>def", 5, "abcd"},
        // A tag does not use room: what follows it still fits.
        {"<c #123456>ab</c>", 3, "ab"},
        // A '<' that is not a tag takes its byte of room.
        {"a<i>", 3, "a<"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(strip(c.source, c.capacity), c.expected) << "source \"" << c.source << "\" capacity " << c.capacity;
    }
}

TEST(RichText, NullAndEmpty) {
    char dest[8];
    memset(dest, 'X', sizeof dest);
    rich_text_strip(nullptr, dest, sizeof dest);
    EXPECT_STREQ(dest, "");

    memset(dest, 'X', sizeof dest);
    rich_text_strip("<b>x</b>", dest, 0);
    EXPECT_EQ(dest[0], 'X');

    rich_text_strip("<b>x</b>", nullptr, 8); // nothing to write to; must not crash
}

// Many unterminated tags in one line are copied unchanged (and without rescanning the rest of the
// line for each of them).
TEST(RichText, ManyUnterminatedTags) {
    std::string source;
    for (int i = 0; i < 20000; ++i) {
        source += "<b";
    }
    std::string out(source.size() + 1, '\0');
    rich_text_strip(source.c_str(), out.data(), out.size());
    EXPECT_EQ(std::string(out.c_str()), source);

    // A '>' far behind still closes the first tag only.
    source += ">tail<b>";
    out.assign(source.size() + 1, '\0');
    rich_text_strip(source.c_str(), out.data(), out.size());
    EXPECT_EQ(std::string(out.c_str()), "tail");
}
