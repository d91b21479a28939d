/*
 * Checks how system_locale_get chooses among the locale environment variables and reduces the
 * value to a language with an optional second part. The call takes only an output buffer, so the
 * fixture has to alter the real process environment. GoogleTest runs SetUp before and TearDown
 * after each test, so a test starts with the three variables absent and the earlier values come
 * back. The environment is shared by the whole process, so these tests must not overlap with other
 * threads using it.
 */
#include "engine/platform/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Listed by precedence. saved_ and the values in set() use the same indexes, so a reordering must
// cover them all.
const char *const LOCALE_VARIABLES[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// Saves the locale variables, clears them for the test and puts them back afterwards.
class SystemLocale : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const char *value = getenv(LOCALE_VARIABLES[i]);
            // The optional keeps an unset variable apart from an empty one. The text is copied
            // because later setenv or unsetenv calls may invalidate the pointer from getenv.
            saved_[i] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(LOCALE_VARIABLES[i]);
        }
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) {
            if (saved_[i]) {
                // The last argument asks for overwriting; with 0, a value left by the test would
                // stay.
                setenv(LOCALE_VARIABLES[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(LOCALE_VARIABLES[i]);
            }
        }
    }
    // Sets or (for null) removes the three variables.
    static void set(const char *lc_all, const char *lc_messages, const char *lang) {
        // Null removes a variable while "" sets it to empty, and the cases use both.
        const char *values[] = {lc_all, lc_messages, lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i]) {
                setenv(LOCALE_VARIABLES[i], values[i], 1);
            } else {
                unsetenv(LOCALE_VARIABLES[i]);
            }
        }
    }

private:
    std::optional<std::string> saved_[3];
};

} // namespace

TEST_F(SystemLocale, ReadsAndNormalisesTheEnvironment) {
    struct case_t {
        const char *lc_all;
        const char *lc_messages;
        const char *lang;
        const char *expected; // null: false
    };
    // The value is cut at ".", "@" or ":", "-" becomes "_", the first part is lowered and the
    // second raised. Later parts are dropped, so "zh-Hans-CN" gives "zh_HANS".
    const case_t cases[] = {
        {nullptr, nullptr, "en_US.UTF-8", "en_US"},
        {nullptr, nullptr, "en-us", "en_US"},
        {nullptr, nullptr, "DE", "de"},
        {nullptr, nullptr, "de_DE@euro", "de_DE"},
        {nullptr, nullptr, "sr_RS.UTF-8@latin", "sr_RS"},
        {nullptr, nullptr, "zh-Hans-CN", "zh_HANS"},
        {nullptr, nullptr, "pt_BR:pt", "pt_BR"},
        {"fr_FR.UTF-8", "de_DE", "en_US", "fr_FR"}, // LC_ALL first
        {nullptr, "de_AT.UTF-8", "en_US", "de_AT"}, // then LC_MESSAGES
        {"", "", "it_IT", "it_IT"},                 // empty values are unset
        {"C", nullptr, "es_ES.UTF-8", nullptr},     // LC_ALL=C overrides LANG: no language
        {nullptr, "POSIX", "nl_NL", nullptr},
        {nullptr, nullptr, "C.UTF-8", nullptr},
        {nullptr, nullptr, "POSIX", nullptr},
        {nullptr, nullptr, "C", nullptr},
        {nullptr, nullptr, ".UTF-8", nullptr}, // no name before the codeset
        {nullptr, nullptr, nullptr, nullptr},
        {"", "", "", nullptr},
    };
    for (const case_t &c : cases) {
        set(c.lc_all, c.lc_messages, c.lang);
        char buffer[32];
        // The filler holds no NUL, so an empty string after a failure must have been written by
        // the call.
        memset(buffer, 'x', sizeof(buffer));
        bool ok = system_locale_get(buffer, sizeof(buffer));
        std::string label = std::string(c.lc_all ? c.lc_all : "-") + " / " + (c.lc_messages ? c.lc_messages : "-") +
                            " / " + (c.lang ? c.lang : "-");
        EXPECT_EQ(ok, c.expected != nullptr) << label;
        EXPECT_STREQ(buffer, c.expected ? c.expected : "") << label;
    }
}

TEST_F(SystemLocale, BufferLimits) {
    set(nullptr, nullptr, "en_US.UTF-8");
    char buffer[8];
    memset(buffer, 'x', sizeof(buffer));
    // "en_US" needs 6 bytes with its NUL. A smaller buffer gets an empty string and false, not a
    // shortened name such as "en".
    EXPECT_FALSE(system_locale_get(buffer, 3));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(system_locale_get(buffer, 5)); // no room for the NUL
    EXPECT_TRUE(system_locale_get(buffer, 6));
    EXPECT_STREQ(buffer, "en_US");

    buffer[0] = 'x';
    // With size 0 not even a NUL may be written, so the marker must survive.
    EXPECT_FALSE(system_locale_get(buffer, 0));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_FALSE(system_locale_get(nullptr, 8));
}
