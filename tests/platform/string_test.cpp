/*
 * Pins down the contract of the string helpers: null handling, truncation, return values, strict
 * number parsing, and case and accent folding of Latin letters. The tests share no state, so they
 * can run in any order. The later ones mostly walk a table of cases and use non-fatal EXPECT
 * checks that stream the input, so one run reports each failing row. Buffers and out parameters
 * are preloaded with known content where a test has to show whether a call wrote to them.
 */
#include "engine/platform/string.h"

#include "engine/platform/mem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

TEST(String, NullSafeBasics) {
    const char *text = "abc";
    EXPECT_EQ(string_length(nullptr), 0u);
    // The length counts bytes, not characters: "é" takes two bytes in UTF-8, so five letters give
    // 6.
    EXPECT_EQ(string_length("héllo"), 6u);

    EXPECT_TRUE(string_equals(nullptr, nullptr));
    EXPECT_TRUE(string_equals(text, text));
    EXPECT_FALSE(string_equals(text, nullptr));
    EXPECT_FALSE(string_equals(nullptr, text));
    // The std::string puts the same text at another address, so this holds only if contents are
    // compared rather than pointers.
    EXPECT_TRUE(string_equals("abc", std::string("abc").c_str()));
    EXPECT_FALSE(string_equals("abc", "abd"));

    EXPECT_TRUE(string_equals_n("abcX", "abcY", 3));
    EXPECT_FALSE(string_equals_n("abcX", "abcY", 4));
    EXPECT_TRUE(string_equals_n("ab", "ab", 10)); // stops at the NUL
    EXPECT_FALSE(string_equals_n("ab", "abc", 10));
    // With a count of 0 there is nothing to compare, so even null matches; from 1 on, null differs
    // from text.
    EXPECT_TRUE(string_equals_n(nullptr, "x", 0));
    EXPECT_FALSE(string_equals_n(nullptr, "x", 1));

    EXPECT_EQ(string_compare(text, text), 0);
    EXPECT_EQ(string_compare(nullptr, "a"), -1);
    EXPECT_EQ(string_compare("a", nullptr), 1);
    EXPECT_LT(string_compare("a", "b"), 0);
    // Where char is signed, 0xC3 is negative and would sort before 'z', so the comparison has to
    // treat bytes as unsigned.
    EXPECT_GT(string_compare("é", "z"), 0); // byte order: 0xC3 after 'z'
    EXPECT_LT(string_compare("ab", "abc"), 0);

    EXPECT_EQ(string_find_char(text, 'b'), text + 1);
    EXPECT_EQ(string_find_char(text, 'z'), nullptr);
    EXPECT_EQ(string_find_char(static_cast<const char *>(nullptr), 'a'), nullptr);
    const char *hay = "hello world";
    EXPECT_EQ(string_find_string(hay, "o w"), hay + 4);
    EXPECT_EQ(string_find_string(hay, "xyz"), nullptr);
    EXPECT_EQ(string_find_string(hay, nullptr), nullptr);
    EXPECT_EQ(string_find_string(static_cast<const char *>(nullptr), "a"), nullptr);
    char editable[] = "key=value";
    // A mutable array yields a mutable pointer, so a caller can split text in place by writing a
    // NUL over the separator.
    char *equals = string_find_char(editable, '=');
    ASSERT_NE(equals, nullptr);
    *equals = '\0';
    EXPECT_STREQ(editable, "key");
}

TEST(String, BoundedCopies) {
    char buffer[4];
    // The result is the full source length, not the bytes stored, so a result of at least the
    // capacity means truncation: here 10 against 4, with three characters and the NUL kept.
    EXPECT_EQ(string_copy(buffer, "0123456789", sizeof(buffer)), 10u);
    EXPECT_STREQ(buffer, "012");
    EXPECT_EQ(string_copy(buffer, "ab", sizeof(buffer)), 2u);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(string_copy(buffer, nullptr, sizeof(buffer)), 0u);
    EXPECT_STREQ(buffer, "");
    // Four bytes include the NUL. With capacity 0 there is no room even for a terminator, so "xyz"
    // must survive while the source length is still returned.
    memcpy(buffer, "xyz", 4);
    EXPECT_EQ(string_copy(buffer, "abc", 0), 3u);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_EQ(string_copy(nullptr, "abc", 4), 3u);

    char wide[16];
    // The count limits what is read and the capacity what is stored. The result is the smaller of
    // source length and count, whatever fits.
    EXPECT_EQ(string_copy_n(wide, "abcdef", 3, sizeof(wide)), 3u);
    EXPECT_STREQ(wide, "abc");
    EXPECT_EQ(string_copy_n(wide, "ab", 10, sizeof(wide)), 2u);
    EXPECT_STREQ(wide, "ab");
    // Five characters are taken from the source but only three and the NUL fit, so the result 5
    // again reveals truncation.
    EXPECT_EQ(string_copy_n(buffer, "abcdef", 5, sizeof(buffer)), 5u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(string_copy_n(wide, nullptr, 5, sizeof(wide)), 0u);
    EXPECT_STREQ(wide, "");
    // The source need not be terminated within n bytes.
    const char unterminated[3] = {'x', 'y', 'z'};
    // The array has no NUL, so measuring the source with an unbounded strlen would read past its
    // end.
    EXPECT_EQ(string_copy_n(wide, unterminated, 3, sizeof(wide)), 3u);
    EXPECT_STREQ(wide, "xyz");
}

TEST(String, BoundedConcat) {
    char buffer[8] = "abc";
    EXPECT_EQ(string_concat(buffer, "de", sizeof(buffer)), 5u);
    EXPECT_STREQ(buffer, "abcde");
    // The result is the length the joined text would need, 5 + 5 = 10; only "fg" fits before the
    // NUL in 8 bytes.
    EXPECT_EQ(string_concat(buffer, "fghij", sizeof(buffer)), 10u);
    EXPECT_STREQ(buffer, "abcdefg");
    // Already full: nothing appended, the sum of the lengths returned.
    EXPECT_EQ(string_concat(buffer, "xy", sizeof(buffer)), 9u);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(string_concat(buffer, nullptr, sizeof(buffer)), 7u);

    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // Without a NUL inside the capacity, the destination counts as 4 long, giving 4 + 2 = 6, and
    // no byte may change. memcmp checks that, since a string comparison would run past the array.
    EXPECT_EQ(string_concat(unterminated, "xy", sizeof(unterminated)), 6u);
    EXPECT_EQ(memcmp(unterminated, "abcd", 4), 0);
}

TEST(String, HashIsFnv1a64) {
    // Null and empty text mix in no bytes, so both return the FNV-1a offset basis. The fixed
    // values below would expose a changed constant or a swapped order of xor and multiply.
    EXPECT_EQ(string_hash(nullptr), 0xcbf29ce484222325ull);
    EXPECT_EQ(string_hash(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(string_hash("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(string_hash("foobar"), 0x85944171f73967e8ull);
}

TEST(String, DuplicateAndFormat) {
    // The caller owns the copy and releases it with mem_free. A null source gives null, not an
    // empty copy.
    char *copy = string_duplicate_alloc("héllo");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "héllo");
    mem_free(copy);
    EXPECT_EQ(string_duplicate_alloc(nullptr), nullptr);

    char buffer[8];
    // As with snprintf, the result is the untruncated length: "value-1234" has 10 characters, of
    // which 7 fit beside the NUL. A null buffer of size 0 therefore just measures.
    EXPECT_EQ(core_snprintf(buffer, sizeof(buffer), "%s-%d", "value", 1234), 10);
    EXPECT_STREQ(buffer, "value-1");
    EXPECT_EQ(core_snprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(core_snprintf(buffer, sizeof(buffer), nullptr), -1);
}

TEST(String, HexDigitsOfBothCases) {
    // The rejected characters include the direct neighbours of the valid ranges, such as '/' and
    // ':' around the digits, to catch off-by-one bounds. '\xff' is negative where char is signed,
    // which matters if the character is used as an index.
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},
                 {'G', -1}, {'/', -1}, {':', -1}, {'`', -1}, {'@', -1}, {'\0', -1}, {'\xff', -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(string_hex_digit(c.c), c.value) << int(c.c);
    }
}

TEST(String, ParseInt64IsStrict) {
    struct case_t {
        const char *text;
        bool ok;
        int64_t value;
    };
    // The whole text must be an optional sign followed by decimal digits. Both ends of the range
    // pass and one step beyond fails. The magnitude of INT64_MIN does not fit a positive int64_t,
    // so building the number as positive and negating it would overflow.
    const case_t cases[] = {
        {"0", true, 0},
        {"-42", true, -42},
        {"+17", true, 17},
        {"007", true, 7},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"12345678901234567890", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"12abc", false, 0},
        {"12 ", false, 0},
        {" 12", false, 0},
        {"1.5", false, 0},
        {"0x10", false, 0},
        {"--1", false, 0},
        {"abc", false, 0},
    };
    for (const case_t &c : cases) {
        // No row expects 555, so finding it afterwards shows that a failed parse leaves the output
        // untouched.
        int64_t out = 555;
        EXPECT_EQ(string_parse_int64(c.text, &out), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.value : 555) << '"' << c.text << '"';
    }
    int64_t out = 555;
    EXPECT_FALSE(string_parse_int64(nullptr, &out));
    EXPECT_EQ(out, 555);
    EXPECT_FALSE(string_parse_int64("1", nullptr));
}

TEST(String, ParseDoubleIsStrict) {
    struct case_t {
        const char *text;
        bool ok;
        double value;
    };
    // Overflow (1e309) and underflow to zero (1e-400) both fail, and an exponent needs digits.
    // Leading spaces, "inf", "nan" and hex floats are forms strtod accepts, so handing the text
    // straight to it would break these rows.
    const case_t cases[] = {
        {"0", true, 0.0},     {"-2.5", true, -2.5}, {"+1e3", true, 1000.0}, {".5", true, 0.5},
        {"5.", true, 5.0},    {"1E-2", true, 0.01}, {"1e308", true, 1e308}, {"1e309", false, 0},
        {"-1e309", false, 0}, {"1e-400", false, 0}, {"", false, 0},         {".", false, 0},
        {"-", false, 0},      {"e5", false, 0},     {"1e", false, 0},       {"1e+", false, 0},
        {"1.5x", false, 0},   {" 1.5", false, 0},   {"1.5 ", false, 0},     {"1.2.3", false, 0},
        {"inf", false, 0},    {"nan", false, 0},    {"0x1p3", false, 0},
    };
    for (const case_t &c : cases) {
        double out = 555.0;
        EXPECT_EQ(string_parse_double(c.text, &out), c.ok) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(out, c.ok ? c.value : 555.0) << '"' << c.text << '"';
    }
    double out = 555.0;
    EXPECT_FALSE(string_parse_double(nullptr, &out));
    // strtod may report ERANGE for subnormal results too, so that error alone cannot separate this
    // value from 1e-400.
    EXPECT_TRUE(string_parse_double("4e-320", &out)); // subnormal, still a value
    EXPECT_GT(out, 0.0);
}

TEST(String, SortWrapper) {
    int values[] = {5, -1, 3, 3, 0};
    // Yields -1, 0 or 1 without the overflow that x - y could cause for distant values.
    auto ascending = [](const void *a, const void *b) {
        int x = *static_cast<const int *>(a);
        int y = *static_cast<const int *>(b);
        return (x > y) - (x < y);
    };
    core_sort(values, 5, sizeof(int), ascending);
    const int sorted[] = {-1, 0, 3, 3, 5};
    EXPECT_EQ(memcmp(values, sorted, sizeof(values)), 0);
    // A null array, a null comparator and a zero element size must each be tolerated; the calls
    // only have to return.
    core_sort(nullptr, 5, sizeof(int), ascending);
    core_sort(values, 5, sizeof(int), nullptr);
    core_sort(values, 5, 0, ascending);
}

TEST(String, LowerUtf8) {
    struct case_t {
        const char *src;
        const char *expected;
    };
    // Latin-1 capitals lie 32 below their small letters, with × as a gap in that range. In Latin
    // Extended-A the two cases are neighbours, but the capital is even for Ă (U+0102) and odd for
    // Ł (U+0141), so one parity rule does not cover the block.
    const case_t cases[] = {
        {"ÀÉÎ", "àéî"},
        {"Hello WORLD 123", "hello world 123"},
        {"ÆØÅ ÑÇ Þ", "æøå ñç þ"},
        {"×÷ß", "×÷ß"},           // sign letters and ß stay
        {"Ÿ", "ÿ"},               // 376 -> 255
        {"ĀāĂ Ł ŽŹ", "āāă ł žź"}, // Latin Extended-A pairs
        {"İ ĸ ŉ", "İ ĸ ŉ"},       // no simple lower case here
        {"Σ €Ab", "Σ €ab"},       // outside the two blocks: copied unchanged
        {"A\xC3Z", "a\xC3z"},     // a lead byte without continuation is copied
    };
    for (const case_t &c : cases) {
        char out[64];
        // Unlike string_copy, the result is the number of bytes written, without the NUL.
        uint64_t written = string_lower_utf8(out, c.src, sizeof(out));
        EXPECT_STREQ(out, c.expected) << c.src;
        EXPECT_EQ(written, strlen(c.expected)) << c.src;
    }

    char small[4];
    // "é" needs two bytes: after "A" only one more byte fits before the NUL.
    EXPECT_EQ(string_lower_utf8(small, "AAÉ", sizeof(small)), 2u);
    EXPECT_STREQ(small, "aa");
    // One byte for "a", two for "é" and the NUL fill the buffer exactly; the second É is dropped
    // whole, never split.
    EXPECT_EQ(string_lower_utf8(small, "AÉÉ", sizeof(small)), 3u);
    EXPECT_STREQ(small, "aé");
    EXPECT_EQ(string_lower_utf8(small, nullptr, sizeof(small)), 0u);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(string_lower_utf8(nullptr, "A", 4), 0u);
    EXPECT_EQ(string_lower_utf8(small, "A", 0), 0u);
}

TEST(String, SlugAscii) {
    struct case_t {
        const char *src;
        uint64_t capacity;
        const char *expected;
    };
    // A run of other characters becomes one "_", and only when a kept character follows, so none
    // leads or trails. After "ab", the next step needs "_", "c" and the NUL: five bytes in total,
    // so capacity 4 ends at "ab" and not "ab_".
    const case_t cases[] = {
        {"Émile Zola!", 64, "emile_zola"},
        {"  Ærø Ø  ", 64, "aro_o"},
        {"a---b", 64, "a_b"},
        {"abcdef", 4, "abc"},
        {"ab cd", 4, "ab"}, // "_c" does not fit after "ab"
        {"ab cd", 5, "ab_c"},
        {"My World 2", 64, "my_world_2"},
        {"Straße", 64, "strase"}, // ß folds to one s
        {"Łódź", 64, "lodz"},
        {"ÿŸ", 64, "yy"},
        {"Œuvre ĳ", 64, "ouvre_i"},
        {"a×b", 64, "a_b"}, // the multiplication sign separates
        {"мир", 64, ""},    // another script only
        {"日本 x", 64, "x"},
        {"a😀b", 64, "a_b"},
        {"a\xC3", 64, "a"}, // a lead byte missing its continuation
        {"a\x80\x80z", 64, "a_z"},
        {"", 64, ""},
        {"___", 64, ""},
    };
    for (const case_t &c : cases) {
        char out[64];
        // The row's capacity is passed instead of sizeof(out), so it must not exceed the 64 bytes
        // of out.
        uint64_t length = string_slug_ascii(out, c.src, c.capacity);
        EXPECT_STREQ(out, c.expected) << c.src;
        EXPECT_EQ(length, strlen(c.expected)) << c.src;
    }
    char out[8] = "junk";
    EXPECT_EQ(string_slug_ascii(out, nullptr, sizeof(out)), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(string_slug_ascii(nullptr, "abc", 8), 0u);
    EXPECT_EQ(string_slug_ascii(out, "abc", 0), 0u);
}

TEST(String, CompareCaseAndAccentInsensitive) {
    struct case_t {
        const char *a;
        const char *b;
        int sign;
    };
    // Letters are compared without case and accents first; accents only break a tie. "Łukasz"
    // against "Lz" is settled by u before z, while against "lukasz" the folded texts match and ł
    // decides. Case alone gives 0.
    const case_t cases[] = {
        {"Äpfel", "apple", -1},  // folded, f before p
        {"Éclair", "eclair", 1}, // equal folded, then é after e
        {"e", "é", -1},          {"é", "f", -1},    {"Zoë", "zoë", 0},
        {"ZOË", "zoë", 0},       {"abc", "ABC", 0}, {"abc", "abd", -1},
        {"ab", "abc", -1},       {"", "a", -1},     {"", "", 0},
        {"Łukasz", "lukasz", 1}, // ł after l
        {"Łukasz", "Lz", -1},    {"ß", "t", -1},    {"Ÿ", "ÿ", 0},
        {"a", "Σ", -1},
    };
    for (const case_t &c : cases) {
        int forward = string_compare_ci(c.a, c.b);
        int backward = string_compare_ci(c.b, c.a);
        // Only the sign is compared, as the size of the result is not fixed. Swapping the
        // arguments must flip the sign, which sorting relies on.
        EXPECT_EQ((forward > 0) - (forward < 0), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ((backward > 0) - (backward < 0), -c.sign) << c.b << " vs " << c.a;
    }
    const char *same = "x";
    EXPECT_EQ(string_compare_ci(same, same), 0);
    EXPECT_EQ(string_compare_ci(nullptr, nullptr), 0);
    EXPECT_LT(string_compare_ci(nullptr, "a"), 0);
    EXPECT_GT(string_compare_ci("a", nullptr), 0);
}
