/*
 * Tests the intern table, which keeps one copy of equal texts so that equal texts have equal
 * pointers. The tests cover what counts as equal, whether pointers hold while the table grows, and
 * whether threads that ask for the same new text get the same pointer. The table must be started
 * with intern_init before use and is process-wide, so the fixture starts and stops it around its
 * tests. The lifecycle test does this itself, because it also calls the functions outside that
 * span.
 */
#include "engine/intern.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

class InternTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(intern_init()); }
    void TearDown() override { intern_shutdown(); }
};

TEST_F(InternTest, EqualTextsShareOneCopy) {
    // An array rather than a pointer to a literal, because the test overwrites it below.
    char buffer[] = "base:blocks/stone";
    const char *a = intern_get(buffer);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, buffer); // a copy, not the caller's memory
    EXPECT_STREQ(a, "base:blocks/stone");
    EXPECT_EQ(intern_get("base:blocks/stone"), a);
    EXPECT_EQ(intern_get_n("base:blocks/stone", 17), a);

    buffer[0] = 'X'; // the caller's buffer may change afterwards
    EXPECT_STREQ(a, "base:blocks/stone");
    EXPECT_NE(intern_get(buffer), a);

    const char *upper = intern_get("BASE:blocks/stone");
    ASSERT_NE(upper, nullptr);
    EXPECT_NE(upper, intern_get("base:blocks/stone")); // case matters
}

TEST_F(InternTest, PrefixesAndEmbeddedNuls) {
    const char *prefix = intern_get_n("base:fonts/monospace", 10);
    ASSERT_NE(prefix, nullptr);
    EXPECT_STREQ(prefix, "base:fonts");
    EXPECT_EQ(prefix, intern_get("base:fonts"));
    EXPECT_STREQ(intern_get("base:fonts/monospace"), "base:fonts/monospace");

    // n bytes are taken as they are, NULs included, and still get a NUL after them.
    const char *with_nul = intern_get_n("ab\0cd", 5);
    ASSERT_NE(with_nul, nullptr);
    // Compares six bytes, the five asked for and the added NUL. A string comparison would stop at
    // the NUL at index 2.
    EXPECT_EQ(memcmp(with_nul, "ab\0cd\0", 6), 0);
    // intern_get stops at the first NUL and so looks up a text of length 2, which is a different
    // key from the five bytes.
    EXPECT_NE(with_nul, intern_get("ab"));
    EXPECT_EQ(with_nul, intern_get_n("ab\0cd-tail", 5));
}

TEST_F(InternTest, EmptyTextIsAKey) {
    const char *empty = intern_get("");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(intern_get_n("anything", 0), empty);
    EXPECT_NE(intern_get(" "), empty);
}

TEST_F(InternTest, NullTextGivesNullQuietly) {
    log_capture_begin();
    EXPECT_EQ(intern_get(nullptr), nullptr);
    EXPECT_EQ(intern_get_n(nullptr, 3), nullptr);
    EXPECT_EQ(log_capture_end(), "");
}

TEST_F(InternTest, PointersSurviveTableGrowth) {
    const char *first = intern_get("first");
    std::vector<const char *> all;
    for (int i = 0; i < 20000; ++i) {
        all.push_back(intern_get(("id:" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(intern_get("first"), first);
    EXPECT_STREQ(first, "first");
    // Steps of 997 sample 21 of the texts, from 0 to 19940.
    for (int i = 0; i < 20000; i += 997) {
        EXPECT_EQ(intern_get(("id:" + std::to_string(i)).c_str()), all[i]);
        EXPECT_STREQ(all[i], ("id:" + std::to_string(i)).c_str());
    }
}

TEST_F(InternTest, ThreadsInterningTheSameNewTextsGetTheSamePointers) {
    constexpr int kThreads = 8;
    constexpr int kTexts = 2000;
    std::vector<std::string> texts;
    for (int i = 0; i < kTexts; ++i) {
        texts.push_back("content:item/" + std::to_string(i));
    }
    // Each thread interns every text in its own order and records the pointers by text index.
    std::vector<std::vector<const char *>> seen(kThreads, std::vector<const char *>(kTexts));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &texts, &seen] {
            std::vector<int> order(kTexts);
            for (int i = 0; i < kTexts; ++i) {
                order[i] = i;
            }
            // Seeding with the thread number gives the threads different orders that are the same
            // in every run.
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
            for (int i : order) {
                seen[t][i] = intern_get(texts[i].c_str());
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    for (int i = 0; i < kTexts; ++i) {
        ASSERT_NE(seen[0][i], nullptr);
        EXPECT_STREQ(seen[0][i], texts[i].c_str());
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(seen[t][i], seen[0][i]) << texts[i];
        }
    }
}

TEST(InternLifecycle, RefusesOutsideInitAndShutdown) {
    struct Call {
        const char *name;
        const char *(*get)();
    };
    const Call calls[] = {
        {"intern_get", [] { return intern_get("x"); }},
        {"intern_get_n", [] { return intern_get_n("x", 1); }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        // A capture for each call, so that the message of the first cannot satisfy the check of
        // the second.
        log_capture_begin();
        EXPECT_EQ(c.get(), nullptr);
        // Both functions report under the name intern_get, so one text fits both cases.
        EXPECT_NE(log_capture_end().find("intern_get called before intern_init"), std::string::npos);
    }

    ASSERT_TRUE(intern_init());
    const char *x = intern_get("x");
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(intern_init()); // a second start keeps the table
    EXPECT_EQ(intern_get("x"), x);
    intern_shutdown();

    log_capture_begin();
    EXPECT_EQ(intern_get("x"), nullptr);
    EXPECT_NE(log_capture_end().find("intern_get called before intern_init"), std::string::npos);
    intern_shutdown(); // a second stop does nothing

    ASSERT_TRUE(intern_init()); // and it starts again empty
    // Only the text is compared, as the new table may put it at any address.
    EXPECT_STREQ(intern_get("x"), "x");
    intern_shutdown();
}

} // namespace
