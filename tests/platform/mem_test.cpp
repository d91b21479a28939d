#include "engine/platform/mem.h"

#include "engine/logger.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Sizes no allocator can serve; kept out of sight of the compiler's allocation-size warnings.
volatile size_t g_huge = static_cast<size_t>(1) << 60;

// Ends a death-test child: lines logged before the logger starts wait in its start-up buffer, which a
// program prints to standard error when it exits early, as the child does here.
[[noreturn]] void _exit_flushed(bool ok) {
    logger_emergency_flush();
    _exit(ok ? 0 : 1);
}

// Allocation failures are tested in a child process started afresh, where the sanitizers are told to
// return null for impossible sizes instead of stopping the program.
class MemFailure : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        _save("ASAN_OPTIONS", asan_);
        _save("TSAN_OPTIONS", tsan_);
        _append("ASAN_OPTIONS", asan_);
        _append("TSAN_OPTIONS", tsan_);
    }
    void TearDown() override {
        _restore("ASAN_OPTIONS", asan_);
        _restore("TSAN_OPTIONS", tsan_);
    }

private:
    struct saved_t {
        bool set = false;
        std::string value;
    };
    static void _save(const char *name, saved_t &saved) {
        const char *value = getenv(name);
        saved.set = value != nullptr;
        saved.value = value ? value : "";
    }
    static void _append(const char *name, const saved_t &saved) {
        std::string value = saved.value.empty() ? "" : saved.value + ":";
        setenv(name, (value + "allocator_may_return_null=1").c_str(), 1);
    }
    static void _restore(const char *name, const saved_t &saved) {
        if (saved.set) {
            setenv(name, saved.value.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    saved_t asan_;
    saved_t tsan_;
};

} // namespace

TEST_F(MemFailure, AllocLogsTheSize) {
    EXPECT_EXIT(_exit_flushed(mem_alloc(g_huge) == nullptr), testing::ExitedWithCode(0),
                "\\[E\\]\\[Core\\] Memory allocation failed for size 1152921504606846976");
}

TEST_F(MemFailure, CallocLogsTheProduct) {
    EXPECT_EXIT(_exit_flushed(mem_calloc(g_huge >> 20, static_cast<size_t>(1) << 20) == nullptr),
                testing::ExitedWithCode(0), "\\[E\\]\\[Core\\] Memory allocation failed for size 1152921504606846976");
    // A product that does not fit in a size_t is reported as the largest size.
    EXPECT_EXIT(_exit_flushed(mem_calloc(g_huge, 64) == nullptr), testing::ExitedWithCode(0),
                "\\[E\\]\\[Core\\] Memory allocation failed for size 18446744073709551615");
}

TEST_F(MemFailure, ReallocLogsAndKeepsTheOldBlock) {
    EXPECT_EXIT(
        {
            char *block = static_cast<char *>(mem_alloc(4));
            memcpy(block, "abc", 4);
            bool failed = mem_realloc(block, g_huge) == nullptr;
            bool kept = strcmp(block, "abc") == 0;
            mem_free(block);
            _exit_flushed(failed && kept);
        },
        testing::ExitedWithCode(0), "\\[E\\]\\[Core\\] Memory reallocation failed for new size 1152921504606846976");
}

TEST_F(MemFailure, QuietFormsSayNothing) {
    // The sanitizers may print warnings of their own, so the child looks for the engine's lines itself.
    EXPECT_EXIT(
        {
            log_capture_begin();
            bool all_null = !mem_alloc_q(g_huge) && !mem_calloc_q(g_huge, 2) && !mem_realloc_q(nullptr, g_huge);
            std::string log = log_capture_end();
            _exit(all_null && log.find("[Core]") == std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Mem, AllocationsWork) {
    unsigned char *zeroed = static_cast<unsigned char *>(mem_calloc(16, 4));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(zeroed[i], 0);
    }
    zeroed[0] = 42;
    zeroed = static_cast<unsigned char *>(mem_realloc(zeroed, 4096));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[0], 42);
    mem_free(zeroed);

    void *quiet = mem_realloc_q(nullptr, 8);
    ASSERT_NE(quiet, nullptr);
    mem_free_q(quiet);
    mem_free(nullptr);
    mem_free_q(nullptr);
}

TEST(Mem, CopyAndMoveIgnoreNullAndZeroLength) {
    char text[] = "abcdef";
    mem_copy(nullptr, text, 3);
    mem_copy(text, nullptr, 3);
    mem_move(nullptr, text, 3);
    mem_copy(text, "xyz", 0);
    EXPECT_STREQ(text, "abcdef");

    mem_copy(text, "xy", 2);
    EXPECT_STREQ(text, "xycdef");
    mem_move(text + 1, text, 4); // overlapping
    EXPECT_STREQ(text, "xxycdf");
}

TEST(Mem, StatsRecords) {
    mem_stats_t stats;
    memset(&stats, 0xFF, sizeof(stats));
    mem_stats_get(&stats);
    const mem_stats_t zero{};
    EXPECT_EQ(memcmp(&stats, &zero, sizeof(stats)), 0);
    mem_stats_get(nullptr);

    mem_process_stats_t process;
    memset(&process, 0xFF, sizeof(process));
    ASSERT_TRUE(mem_process_stats_get(&process));
    EXPECT_GT(process.rss, 0u);
    EXPECT_GE(process.rss_peak, process.rss);
    EXPECT_EQ(process.rss % 1024, 0u);
    EXPECT_EQ(process.heap_total, 0u);
    EXPECT_EQ(process.heap_in_use, 0u);
    EXPECT_EQ(process.heap_free, 0u);
    EXPECT_EQ(process.heap_mmap, 0u);
    EXPECT_FALSE(mem_process_stats_get(nullptr));

    double mb = mem_usage_mb_get();
    EXPECT_GT(mb, 0.0);
    // The resident set moves a little between the two readings; both are in the same range.
    EXPECT_LT(mb, static_cast<double>(process.rss_peak) * 4 / 1024.0 / 1024.0);

    EXPECT_FALSE(mem_heap_trim());
    mem_leaks_dump();
}
