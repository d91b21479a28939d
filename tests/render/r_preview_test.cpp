// Block and item previews without the GPU: the per-cache key index and the icon budget.
#include "render/r_preview.h"

#include <gtest/gtest.h>

namespace {

TEST(PreviewKeyIndex, SlotsOnlyForKeysAskedAndStableAcrossGrowth) {
    r_preview_cache_t cache{};
    // A cache of three shape variants over a large registry: nothing is sized by the registry but the index.
    r_preview_slot_t *first = _r_preview_slot(&cache, 40000, 3, 39999, 2, 7);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.key_count, 40000u);
    EXPECT_EQ(cache.variants, 3u);
    EXPECT_EQ(cache.generation, 7);
    EXPECT_EQ(cache.keys_used, 1u);
    EXPECT_EQ(cache.keys_allocated, 16u);
    first->ready = 1;
    first->texture = &cache;
    // Growth past 16 keys copies the slots: what was cached stays with its key.
    for (uint32_t key = 0; key < 40; ++key) {
        ASSERT_NE(_r_preview_slot(&cache, 40000, 3, key, 0, 7), nullptr) << key;
    }
    EXPECT_EQ(cache.keys_used, 41u);
    EXPECT_EQ(cache.keys_allocated, 64u);
    r_preview_slot_t *again = _r_preview_slot(&cache, 40000, 3, 39999, 2, 7);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ready, 1);
    EXPECT_EQ(again->texture, &cache);
    // Variants of one key are distinct slots; a second lookup of a key allocates nothing.
    EXPECT_NE(_r_preview_slot(&cache, 40000, 3, 5, 1, 7), _r_preview_slot(&cache, 40000, 3, 5, 2, 7));
    EXPECT_EQ(cache.keys_used, 41u);
    _r_preview_cache_free(&cache);
}

TEST(PreviewKeyIndex, RefusedLookups) {
    struct Case {
        const char *name;
        uint32_t key_count, variants, key, variant;
    } cases[] = {
        {"key at the count", 10, 1, 10, 0},
        {"variant at the variant count", 10, 2, 3, 2},
        {"no variants", 10, 0, 3, 0},
    };
    for (const Case &c : cases) {
        r_preview_cache_t cache{};
        EXPECT_EQ(_r_preview_slot(&cache, c.key_count, c.variants, c.key, c.variant, 1), nullptr) << c.name;
        _r_preview_cache_free(&cache);
    }
    // A cache built for one shape count refuses another until it is reset.
    r_preview_cache_t cache{};
    ASSERT_NE(_r_preview_slot(&cache, 10, 2, 1, 0, 1), nullptr);
    EXPECT_EQ(_r_preview_slot(&cache, 10, 3, 1, 0, 1), nullptr);
    _r_preview_cache_free(&cache);
}

TEST(PreviewKeyIndex, The65536thDistinctKeyIsRefused) {
    r_preview_cache_t cache{};
    const uint32_t keys = 70000;
    for (uint32_t key = 0; key < R_PREVIEW_KEYS_MAX; ++key) {
        ASSERT_NE(_r_preview_slot(&cache, keys, 1, key, 0, 1), nullptr) << key;
    }
    EXPECT_EQ(_r_preview_slot(&cache, keys, 1, R_PREVIEW_KEYS_MAX, 0, 1), nullptr);
    EXPECT_EQ(_r_preview_slot(&cache, keys, 1, keys - 1, 0, 1), nullptr);
    // Keys already indexed still resolve.
    EXPECT_NE(_r_preview_slot(&cache, keys, 1, 0, 0, 1), nullptr);
    EXPECT_NE(_r_preview_slot(&cache, keys, 1, R_PREVIEW_KEYS_MAX - 1, 0, 1), nullptr);
    _r_preview_cache_free(&cache);
}

TEST(PreviewBudget, TwoIconsPerEightMilliseconds) {
    struct Step {
        uint64_t now;
        bool allowed;
    } steps[] = {
        {1000, true}, {1000, true}, {1007, false}, // the third within 8 ms waits
        {1008, true}, {1009, true}, {1010, false}, // a new window starts at 1008
        {5000, true},                              // long idle
    };
    r_preview_budget_t budget{};
    for (const Step &s : steps) {
        EXPECT_EQ(_r_preview_budget_take(&budget, s.now), s.allowed) << s.now;
    }
}

} // namespace
