// What a player name may hold, and the cleaning of client text before it reaches a log or the console.
#include "server/player_names.h"

#include <gtest/gtest.h>

#include <string>

TEST(PlayerNames, ValidNamesAreShortPrintableUtf8WithoutMarkup) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"Ann", true},
        {"Zoë_99 the Bold", true},
        {"名前", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {std::string(31, 'a') + "\xC3\xA9" + std::string(30, 'a'), true}, // 63 bytes with a two-byte letter
        {std::string(62, 'a') + "\xC3\xA9", false},                       // 64 bytes
        {"", false},
        {"<b>Ann</b>", false},
        {"Ann>", false},
        {"Ann\n", false},
        {"A\x1b[31mnn", false},
        {"A\x7fnn", false},
        {"A\xC2\x9Bnn", false},     // C1 control (CSI)
        {"A\xE2\x80\xAEnn", false}, // right-to-left override
        {"A\xE2\x80\x8Bnn", false}, // zero-width space
        {"A\xFFnn", false},         // not UTF-8
        {"A\xC0\xAEnn", false},     // overlong
        {"A\xED\xA0\x80nn", false}, // surrogate
    };
    for (const Case &c : cases) {
        EXPECT_EQ(player_name_valid(c.name.c_str()), c.valid) << c.name;
    }
    EXPECT_FALSE(player_name_valid(nullptr));
    EXPECT_TRUE(player_name_equal_ci("ANN", "ann"));
    EXPECT_TRUE(player_name_equal_ci("ZOË", "zoë"));
    EXPECT_FALSE(player_name_equal_ci("Zoe", "Zoë"));
    EXPECT_FALSE(player_name_equal_ci("Ann", nullptr));
}

TEST(PlayerNames, SanitizedTextKeepsNoControlOrEscape) {
    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"hello <c #f00>world</c>", "hello <c #f00>world</c>"}, // markup is the UI's business, not a terminal's
        {"a\x1b[2J\x1b[31mb", "ab"},
        {"a\x1b]0;title\x07"
         "b",
         "ab"},
        {"a\x1b]8;;http://x\x1b\\b", "ab"},
        {"line\r\nbreak\tand\x08", "linebreakand"},
        {"a\xC2\x9B"
         "31mb",
         "a31mb"},
        {"r\xE2\x80\xAEtl", "rtl"},
        {"bad\xFF\xFEutf", "bad??utf"},
        {"trailing\x1b", "trailing"},
        {"é✓", "é✓"},
    };
    for (const Case &c : cases) {
        char out[128];
        player_text_sanitize(c.text, out, sizeof(out));
        EXPECT_STREQ(out, c.expected) << c.text;
    }
    // Cut at a character boundary.
    char small[4];
    EXPECT_EQ(player_text_sanitize("aéé", small, sizeof(small)), 3u);
    EXPECT_STREQ(small, "aé");
    EXPECT_EQ(player_text_sanitize(nullptr, small, sizeof(small)), 0u);
    EXPECT_STREQ(small, "");
}
