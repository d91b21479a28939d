/*
 * Pins the exact version number and the way number, commit and banner texts are built from one
 * another, then checks which engine records count as a server.
 */
#include "engine/engine.h"
#include "engine/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(Version, TextsAreFixedAndCombined) {
    EXPECT_STREQ(version_number_get(), "0.9.0");
    std::string commit = version_commit_get();
    ASSERT_EQ(commit.size(), 8u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::string(version_string_get()), "0.9.0 (" + commit + ")");
    // built once: the same buffer every call
    EXPECT_EQ(version_string_get(), version_string_get());
}

TEST(Version, BannerNamesTheCombinedVersion) {
    char *banner = print_header_create();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(std::string(banner), std::string("* Holmgar Engine v") + version_string_get());
    // The banner is a heap buffer owned by the caller, unlike the shared version string.
    free(banner);
}

TEST(EngineRecord, HostKindDecidesServerOnlyForTwo) {
    engine_t engine{};
    EXPECT_FALSE(engine_is_server(&engine));
    engine.host_kind = ENGINE_HOST_SERVER;
    EXPECT_TRUE(engine_is_server(&engine));
    // A nonzero kind other than the server one must give false, so a plain truth test on host_kind
    // would fail here.
    engine.host_kind = 7;
    EXPECT_FALSE(engine_is_server(&engine));
    EXPECT_FALSE(engine_is_server(nullptr));
}
