// Deferred frees: a free waits for the read sections open when it was deferred, nested sections count as
// one, waiting inside a section is refused instead of hanging, and a published object replaced again and
// again under readers is only ever freed once they are done with it.
#include "engine/reclaim.h"

#include "engine/platform/thread.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_freed{0};

void _count_free(void *object) {
    delete static_cast<int *>(object);
    g_freed++;
}

// A thread that opens `depth` nested sections, then closes them one at a time when told.
class SectionHolder {
public:
    explicit SectionHolder(int depth) : depth_(depth) {
        thread_ = std::thread([this] {
            for (int i = 0; i < depth_; ++i) {
                reclaim_read_lock();
            }
            held_ = reclaim_read_held();
            open_ = true;
            for (int i = 0; i < depth_; ++i) {
                while (closes_.load() <= i) {
                    std::this_thread::yield();
                }
                reclaim_read_unlock();
                closed_++;
            }
            held_after_ = reclaim_read_held();
        });
        while (!open_.load()) {
            std::this_thread::yield();
        }
    }
    ~SectionHolder() {
        closes_ = depth_;
        thread_.join();
    }
    // Closes the innermost open section and returns once it is closed.
    void close_one() {
        const int target = ++closes_;
        while (closed_.load() < target) {
            std::this_thread::yield();
        }
    }
    bool held() const { return held_.load(); }
    bool held_after() const { return held_after_.load(); }

private:
    int depth_;
    std::thread thread_;
    std::atomic<bool> open_{false};
    std::atomic<bool> held_{false};
    std::atomic<bool> held_after_{true};
    std::atomic<int> closes_{0};
    std::atomic<int> closed_{0};
};

class ReclaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        reclaim_barrier();
        g_freed = 0;
    }
};

TEST_F(ReclaimTest, AFreeWaitsForTheSectionsOpenWhenItWasDeferredNestedOnesCountingAsOne) {
    EXPECT_FALSE(reclaim_read_held());
    SectionHolder reader(2);
    EXPECT_TRUE(reader.held());
    ASSERT_TRUE(reclaim_defer(_count_free, new int(1)));
    EXPECT_GE(reclaim_pending(), 1u);

    // Held: nothing may be freed, however long it takes. (Only a wrong free can make this fail.)
    thread_sleep_ms(30);
    EXPECT_EQ(g_freed.load(), 0);
    reader.close_one();
    thread_sleep_ms(30);
    EXPECT_EQ(g_freed.load(), 0) << "the outer section is still open";

    reader.close_one();
    reclaim_barrier();
    EXPECT_EQ(g_freed.load(), 1);
    EXPECT_EQ(reclaim_pending(), 0u);
    EXPECT_FALSE(reader.held_after());
}

TEST_F(ReclaimTest, WaitingInsideASectionIsRefusedInsteadOfHanging) {
    log_capture_begin();
    {
        reclaim_read_scope_t read;
        reclaim_read_scope_t nested;
        EXPECT_TRUE(reclaim_read_held());
        // Deferred inside the section, so it cannot run before the section ends: the barrier would wait forever.
        ASSERT_TRUE(reclaim_defer(_count_free, new int(1)));
        reclaim_barrier();
        reclaim_synchronize();
    }
    const std::string log = log_capture_end();
    EXPECT_FALSE(reclaim_read_held());
    EXPECT_NE(log.find("reclaim_barrier called inside a read section; not waiting"), std::string::npos) << log;
    EXPECT_NE(log.find("reclaim_synchronize called inside a read section; not waiting"), std::string::npos) << log;
    reclaim_barrier();
    EXPECT_EQ(g_freed.load(), 1);
}

// The pattern every module follows: one writer publishes a new object and defers the old one; readers on
// other threads load the pointer inside a section and read the object twice, the second time after the
// writer has replaced it. ASan reports a read of freed memory, TSan a free not ordered after the reads.
TEST_F(ReclaimTest, ReplacedObjectsAreFreedOnlyOnceTheReadersAreDone) {
    struct Record {
        uint64_t serial;
        uint64_t check; // ~serial
        std::vector<uint64_t> payload;
    };
    std::atomic<Record *> published{new Record{0, ~uint64_t{0}, std::vector<uint64_t>(16, 0)}};
    static std::atomic<int> freed_records{0};
    freed_records = 0;
    const reclaim_free_fn free_record = [](void *object) {
        delete static_cast<Record *>(object);
        freed_records++;
    };

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> wrong{0};
    std::atomic<uint64_t> passes{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            started++;
            while (!stop.load(std::memory_order_relaxed)) {
                reclaim_read_scope_t read;
                const Record *seen = published.load(std::memory_order_acquire);
                const uint64_t serial = seen->serial;
                for (int spin = 0; spin < 200; ++spin) {
                    if (published.load(std::memory_order_acquire) != seen) {
                        break; // replaced meanwhile: read the old one once more below
                    }
                }
                wrong += seen->serial != serial || seen->check != ~serial || seen->payload[15] != serial;
                passes++;
            }
        });
    }
    // Replacements start once every reader runs.
    while (started.load() < 3) {
        std::this_thread::yield();
    }
    constexpr int kReplacements = 2000;
    for (int i = 1; i <= kReplacements; ++i) {
        auto *next = new Record{static_cast<uint64_t>(i), ~static_cast<uint64_t>(i),
                                std::vector<uint64_t>(16, static_cast<uint64_t>(i))};
        Record *old = published.exchange(next, std::memory_order_acq_rel);
        ASSERT_TRUE(reclaim_defer(free_record, old));
    }
    while (passes.load() == 0) {
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread &t : readers) {
        t.join();
    }
    reclaim_barrier();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(passes.load(), 0u);
    EXPECT_EQ(freed_records.load(), kReplacements) << "every replaced record is freed once";
    delete published.load();
}

} // namespace
