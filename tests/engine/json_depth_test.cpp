#include "engine/json_alloc.h"

#include "engine/intern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(JsonDepth, LimitCountsOnlyBracketsOutsideStrings) {
    const std::string at_limit = std::string(JSON_DEPTH_MAX, '[') + std::string(JSON_DEPTH_MAX, ']');
    EXPECT_TRUE(json_depth_ok(at_limit.data(), at_limit.size(), nullptr));

    const std::string past = "{\"a\":" + std::string(JSON_DEPTH_MAX, '[');
    size_t offset = 0;
    EXPECT_FALSE(json_depth_ok(past.data(), past.size(), &offset));
    EXPECT_EQ(offset, past.size() - 1);

    // brackets inside strings, with escaped quotes, do not nest
    const std::string quoted = "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]";
    EXPECT_TRUE(json_depth_ok(quoted.data(), quoted.size(), nullptr));

    // closing brackets never take the depth below zero
    const std::string closers = std::string(10, ']') + std::string(JSON_DEPTH_MAX, '[');
    EXPECT_TRUE(json_depth_ok(closers.data(), closers.size(), nullptr));
}

// Numbers the full-precision parser misreads or crashes on are written as zero when they round to zero
// and refused when no double holds them; every other number, and everything in strings, stays.
TEST(JsonNumbers, TinyNumbersBecomeZeroAndHugeOnesAreRefused) {
    const std::string zeros350(350, '0');
    struct Case {
        std::string text;
        std::string tamed; // empty: refused
        size_t refused_at;
    };
    const Case cases[] = {
        {"[1e-400, 2]", "[0.0   , 2]", 0},
        {"{\"a\": -0." + zeros350 + "1}", "{\"a\": -0.0" + std::string(350, ' ') + "}", 0},
        {"[0.00000000001e-320]", "[0.0" + std::string(15, ' ') + "]", 0},
        {"[123.5e-327]", "[0.0" + std::string(7, ' ') + "]", 0},
        {"[1e-99999999999999999999]", "[0.0" + std::string(20, ' ') + "]", 0},
        // Zeros with an exponent or a long fraction, which the parser read as huge numbers.
        {"[0e-30, -0.0e5, 0.00000000000000000000000]", "[0.0  , -0.0  , 0.0" + std::string(22, ' ') + "]", 0},
        // A rewrite never joins what follows into a new number (such text is no JSON and must stay none).
        {"0E4E40", "0  E40", 0},
        {"[1e-400e-4]", "[0     e-4]", 0},
        // The smallest values a double holds, and plainly written zeros, stay.
        {"[5e-324, 2.4703282292062328e-324, 1e-324, 0.0, 0, -0, -0.25]",
         "[5e-324, 2.4703282292062328e-324, 1e-324, 0.0, 0, -0, -0.25]", 0},
        {"[1.7976931348623157e308, 99999e304, 123456789012345678901234567890]",
         "[1.7976931348623157e308, 99999e304, 123456789012345678901234567890]", 0},
        {"{\"s\": \"1e-400 \\\" 1e999\", \"n\": 1}", "{\"s\": \"1e-400 \\\" 1e999\", \"n\": 1}", 0},
        // Digits that begin with those of 2^64 - 1 and go on with a 5 or more are rounded up at the 20th
        // significant digit (the parser's 64-bit rounding of them wraps to zero); with a smaller 21st digit, or
        // only 20, they stay.
        {"[1844674407370955161567]", "[1844674407370955161600]", 0},
        {"[-18446744073709551615.9e-3, 0.00184467440737095516155]",
         "[-18446744073709551616.0e-3, 0.00184467440737095516160]", 0},
        {"[184467440737095516154, 18446744073709551615]", "[184467440737095516154, 18446744073709551615]", 0},
        {"[1, 1e309]", "", 4},
        {"[0.001e312]", "", 1},
        {"{\"x\": 1" + std::string(309, '0') + "}", "", 6},
        {"[1e+99999999999999999999]", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::string text = c.text;
        size_t at = 12345;
        bool ok = json_numbers_tame(text.data(), text.size(), &at);
        if (c.tamed.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(at, c.refused_at);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(text, c.tamed);
        }
    }
}

// After the rewrite, numbers whose digits begin with those of 2^64 - 1 parse with full precision (which wrapped
// and misread them before) to the double the original text stands for.
TEST(JsonNumbers, DigitsOfTheLargest64BitNumberParseToTheirDouble) {
    for (const char *text : {"1844674407370955161567", "-18446744073709551615.9e-3", "0.00184467440737095516155",
                             "1844674407370955161599e280", "18446744073709551615500000000000"}) {
        SCOPED_TRACE(text);
        std::string tamed = text;
        ASSERT_TRUE(json_numbers_tame(tamed.data(), tamed.size(), nullptr));
        json_document_t document = json_document_make();
        document.Parse<rapidjson::kParseFullPrecisionFlag>(tamed.c_str(), tamed.size());
        ASSERT_FALSE(document.HasParseError());
        ASSERT_TRUE(document.IsDouble());
        EXPECT_EQ(document.GetDouble(), std::strtod(text, nullptr));
    }
}

// The member lookup and the id array reader the content and world parsers share.
TEST(JsonReaders, MemberLookupAndIdArrays) {
    ASSERT_TRUE(intern_init());
    json_document_t doc = json_document_make();
    doc.Parse(R"({"a": 1, "ids": ["x:one", 2, "x:two", null, "x:one"], "none": [1, {}], "text": "x:one"})");
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(json_member(doc, "a")->GetInt(), 1);
    EXPECT_EQ(json_member(&doc, "missing"), nullptr);
    EXPECT_EQ(json_member(nullptr, "a"), nullptr);
    EXPECT_EQ(json_member(doc, nullptr), nullptr);
    EXPECT_EQ(json_member(json_member(doc, "a"), "a"), nullptr) << "not an object";

    const char **ids = reinterpret_cast<const char **>(1);
    uint8_t count = 9;
    json_id_array_read(json_member(doc, "ids"), &ids, &count);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(ids[0], "x:one");
    EXPECT_STREQ(ids[1], "x:two");
    EXPECT_EQ(ids[0], ids[2]) << "interned";
    mem_free(ids);
    for (const char *key : {"none", "text", "missing"}) {
        json_id_array_read(json_member(doc, key), &ids, &count);
        EXPECT_EQ(ids, nullptr) << key;
        EXPECT_EQ(count, 0) << key;
    }

    // At most JSON_ID_ARRAY_MAX ids are kept, the first ones.
    std::string many = "[";
    for (uint32_t i = 0; i < JSON_ID_ARRAY_MAX + 5; ++i) {
        many += (i ? ",\"x:" : "\"x:") + std::to_string(i) + "\"";
    }
    many += "]";
    json_document_t list = json_document_make();
    list.Parse(many.c_str());
    json_id_array_read(&list, &ids, &count);
    ASSERT_EQ(count, JSON_ID_ARRAY_MAX);
    EXPECT_STREQ(ids[0], "x:0");
    EXPECT_STREQ(ids[JSON_ID_ARRAY_MAX - 1], ("x:" + std::to_string(JSON_ID_ARRAY_MAX - 1)).c_str());
    mem_free(ids);
    intern_shutdown();
}
