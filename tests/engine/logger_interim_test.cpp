/*
 * Checks the letters for two log levels and an unknown one.
 */
#include "engine/logger.h"

#include <gtest/gtest.h>

TEST(Logger, LevelLetters) {
    EXPECT_STREQ(logger_level_letter(LOG_DEBUG), "D");
    EXPECT_STREQ(logger_level_letter(LOG_FATAL), "F");
    EXPECT_STREQ(logger_level_letter(9), "?");
}
