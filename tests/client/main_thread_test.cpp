// Calls onto the main thread: inline on the main thread, run at the next pump from other threads in order,
// refused without a main thread, withdrawn on time-out only while still queued (told apart from a missing main
// thread), failed by unbinding.
#include "client/main_thread.h"

#include "engine/platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

struct _caller_t {
    std::vector<int> *order;
    int value;
    uint32_t timeout_ms;
    std::atomic<int> result{-1}; // -1 running, else the main_thread_result_t
    thread_t *thread = nullptr;

    static void append(void *user) {
        auto *c = static_cast<_caller_t *>(user);
        c->order->push_back(c->value);
    }
    static void *main(void *arg) {
        auto *c = static_cast<_caller_t *>(arg);
        c->result.store(main_thread_run(append, c, c->timeout_ms));
        return nullptr;
    }
    void start() { thread = thread_create(main, this); }
    void join() { thread_join(thread, nullptr); }
};

class MainThread : public ::testing::Test {
protected:
    void TearDown() override { main_thread_unbind(); }
    // Pumps until the callers have an answer (each pump is one frame).
    static void pump_until(std::initializer_list<_caller_t *> callers) {
        for (;;) {
            main_thread_pump();
            bool all = true;
            for (_caller_t *c : callers) {
                all = all && c->result.load() != -1;
            }
            if (all) {
                return;
            }
            thread_sleep_ms(1);
        }
    }
};

} // namespace

TEST_F(MainThread, WithoutAMainThreadNothingRuns) {
    std::vector<int> order;
    _caller_t c{&order, 1, 1000};
    EXPECT_EQ(main_thread_run(_caller_t::append, &c, 10), MAIN_THREAD_ABSENT);
    EXPECT_FALSE(main_thread_call(_caller_t::append, &c, 10));
    EXPECT_FALSE(main_thread_is_current());
    main_thread_pump();
    EXPECT_TRUE(order.empty());
}

TEST_F(MainThread, OnTheMainThreadACallRunsInline) {
    main_thread_bind();
    EXPECT_TRUE(main_thread_is_current());
    std::vector<int> order;
    _caller_t c{&order, 7, 0};
    EXPECT_EQ(main_thread_run(_caller_t::append, &c, 0), MAIN_THREAD_RAN);
    EXPECT_TRUE(main_thread_call(_caller_t::append, &c, 0));
    EXPECT_EQ(order, (std::vector<int>{7, 7}));
}

TEST_F(MainThread, OtherThreadsWaitForThePumpAndRunInOrder) {
    main_thread_bind();
    std::vector<int> order;
    _caller_t a{&order, 1, 60000}, b{&order, 2, 60000};
    a.start();
    // The second caller queues after the first.
    while (true) {
        main_thread_pump();
        if (!order.empty()) {
            break;
        }
        thread_sleep_ms(1);
    }
    b.start();
    pump_until({&a, &b});
    a.join();
    b.join();
    EXPECT_EQ(a.result.load(), MAIN_THREAD_RAN);
    EXPECT_EQ(b.result.load(), MAIN_THREAD_RAN);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(MainThread, AQueuedCallTimesOutAndUnbindingFailsTheRest) {
    main_thread_bind();
    std::vector<int> order;
    _caller_t late{&order, 1, 20};
    late.start();
    late.join(); // no pump ran: withdrawn after its time-out, which a caller can tell from no main thread
    EXPECT_EQ(late.result.load(), MAIN_THREAD_NOT_TAKEN);
    main_thread_pump();
    EXPECT_TRUE(order.empty()) << "a withdrawn call never runs";

    _caller_t waiting{&order, 2, 60000};
    waiting.start();
    // Unbinding while it waits (or before it queued) fails it.
    thread_sleep_ms(5);
    main_thread_unbind();
    waiting.join();
    EXPECT_EQ(waiting.result.load(), MAIN_THREAD_ABSENT);
    EXPECT_TRUE(order.empty());
}
