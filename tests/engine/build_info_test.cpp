/*
 * Pins the version text, the form of the commit id and the letters of log levels.
 */
#include "engine/build_info.h"
#include "engine/logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(BuildInfo, VersionAndCommitAreFixedAtBuildTime) {
    EXPECT_STREQ(HOLMGAR_VERSION, "0.9.0");
    ASSERT_EQ(strlen(HOLMGAR_COMMIT), 8u);
    for (const char *c = HOLMGAR_COMMIT; *c; ++c) {
        EXPECT_TRUE((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')) << HOLMGAR_COMMIT;
    }
}

TEST(Logger, LevelLetters) {
    EXPECT_STREQ(logger_level_letter(LOG_DEBUG), "D");
    EXPECT_STREQ(logger_level_letter(LOG_FATAL), "F");
    // A level without a letter gives a printable fallback, not null.
    EXPECT_STREQ(logger_level_letter(9), "?");
}
