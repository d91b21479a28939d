#include "engine/json_alloc.h"

#include <gtest/gtest.h>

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
