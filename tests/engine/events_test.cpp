/*
 * Checks the event bus: type and listener ids, delivery order, payload copies, flushing and
 * shutdown. events_dispatch puts an event in a queue and a dispatcher thread calls the listeners
 * later, so tests wait with events_flush or events_shutdown before they read what was recorded.
 * Where events must stay queued, a Gate listener holds the dispatcher: dispatch the holding event,
 * call wait_entered, queue the rest, release, then flush. The bus is a single shared instance,
 * which EventsTest starts and stops around its tests while the EventsLifecycle tests manage it
 * themselves.
 */
#include "engine/events.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds the dispatcher inside a listener until the test opens it, so that later events stay queued.
struct Gate {
    // Guards entered and open, which the test and the dispatcher thread both touch.
    std::mutex mutex;
    // Serves two waits, the test's for entered and the dispatcher's for open. Each wait has its
    // own predicate, so a wake-up meant for the other side does no harm.
    std::condition_variable cond;
    bool entered = false;
    bool open = false;

    // Runs on the dispatcher thread. The wait gives up the mutex while it sleeps, which lets
    // wait_entered and release take it. Nothing resets open, so after a release further events
    // pass straight through.
    static void listener(const event_t *, void *user) {
        auto *gate = static_cast<Gate *>(user);
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->entered = true;
        gate->cond.notify_all();
        gate->cond.wait(lock, [gate] { return gate->open; });
    }
    // Returns once the dispatcher is inside the listener. The flag stays set, so it makes no
    // difference whether the listener ran before this call or after it.
    void wait_entered() {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [this] { return entered; });
    }
    // Has to come before the test waits for a flush or a shutdown to end, since both wait for the
    // held delivery. The flag changes under the mutex, so the wake-up cannot slip in between the
    // listener's check and its sleep.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }
};

// What listeners saw, in delivery order. Only the dispatcher writes while the bus runs; the test reads
// after events_flush or events_shutdown.
struct Seen {
    struct Entry {
        std::string who;
        uint32_t type;
        std::string payload;
        // Kept separately because a missing payload and an empty one both turn into an empty
        // string.
        bool null_data;
    };
    std::vector<Entry> entries;

    // Takes the bytes by size and not up to a terminator, as dispatch_text sends none. The strings
    // are copies, so entries can be read after the delivery has ended.
    void add(const std::string &who, const event_t *e) {
        entries.push_back({who, e->type, e->data ? std::string(static_cast<const char *>(e->data), e->size) : "",
                           e->data == nullptr});
    }
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const Entry &entry : entries) {
            out.push_back(entry.payload);
        }
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Entry &entry : entries) {
            out.push_back(entry.who);
        }
        return out;
    }
};

// A listener that records under a name.
struct Recorder {
    // Borrowed, not owned. Several recorders can share one Seen, which yields a single sequence
    // across listeners and types.
    Seen *seen;
    std::string name;
    // The user pointer is the recorder's address, so a recorder must not move or go away while it
    // is registered and events may still arrive.
    static void listener(const event_t *e, void *user) {
        auto *r = static_cast<Recorder *>(user);
        r->seen->add(r->name, e);
    }
};

// Sends the characters without their terminating NUL. A temporary string will do, because the bus
// copies the payload before events_dispatch returns.
bool dispatch_text(uint32_t type, const std::string &text) {
    return events_dispatch(type, text.data(), text.size());
}

// Gives each test a fresh bus. Shutdown still delivers what is queued, but by the time TearDown
// runs the locals of the test body are gone, so a test whose listeners point at locals has to
// flush before it ends.
class EventsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(events_init(), nullptr); }
    void TearDown() override {
        events_shutdown();
        EXPECT_EQ(events_get(), nullptr);
    }
};

// With no bus running, the calls report failure by their return value alone, and the log must stay
// empty to the end. events_flush has to return at once, as there is no dispatcher to wait for.
TEST(EventsLifecycle, EveryCallFailsQuietlyWhileTheBusIsDown) {
    ASSERT_EQ(events_get(), nullptr);
    log_capture_begin();
    EXPECT_EQ(events_type_register("test:a"), EVENTS_TYPE_INVALID);
    EXPECT_FALSE(events_type_unregister(0));
    EXPECT_EQ(events_listen(0, Recorder::listener, nullptr), 0u);
    EXPECT_FALSE(events_unlisten(1));
    EXPECT_FALSE(events_dispatch(0, "x", 1));
    events_flush();
    events_shutdown();
    EXPECT_EQ(log_capture_end(), "");
}

TEST(EventsLifecycle, SecondInitWarnsAndReturnsTheRunningBus) {
    events_iface_t *iface = events_init();
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(events_get(), iface);
    // Comparing addresses shows that the interface and the free functions are the same entry
    // points, so callers may mix them.
    EXPECT_EQ(iface->type_register, &events_type_register);
    EXPECT_EQ(iface->type_unregister, &events_type_unregister);
    EXPECT_EQ(iface->listen, &events_listen);
    EXPECT_EQ(iface->unlisten, &events_unlisten);
    EXPECT_EQ(iface->dispatch, &events_dispatch);

    log_capture_begin();
    EXPECT_EQ(events_init(), iface);
    EXPECT_NE(log_capture_end().find("Event bus already initialized"), std::string::npos);

    events_shutdown();
    EXPECT_EQ(events_get(), nullptr);
}

// Type ids count from 0 but listener ids count from 1, which leaves 0 free as the failure result
// of events_listen.
TEST(EventsLifecycle, ARestartBeginsWithAnEmptyTableAndListenerIdOne) {
    ASSERT_NE(events_init(), nullptr);
    uint32_t a = events_type_register("test:a");
    uint32_t b = events_type_register("test:b");
    // Recorder::listener would dereference its user pointer. Null is fine in this test because no
    // event is dispatched.
    EXPECT_EQ(events_listen(a, Recorder::listener, nullptr), 1u);
    EXPECT_EQ(events_listen(b, Recorder::listener, nullptr), 2u); // one counter for every type
    EXPECT_TRUE(events_unlisten(1));
    EXPECT_EQ(events_listen(a, Recorder::listener, nullptr), 3u); // ids are not reused
    events_shutdown();

    ASSERT_NE(events_init(), nullptr);
    log_capture_begin();
    EXPECT_EQ(events_listen(a, Recorder::listener, nullptr), 0u); // the old type is gone
    EXPECT_NE(log_capture_end().find("Cannot listen to unknown event type 0"), std::string::npos);
    // Before the restart test:b had id 1. Now it is the first name registered and gets 0, so a
    // type id must not be kept across a shutdown.
    EXPECT_EQ(events_type_register("test:b"), 0u);
    EXPECT_EQ(events_listen(0, Recorder::listener, nullptr), 1u);
    events_shutdown();
}

TEST_F(EventsTest, TypeNames) {
    uint32_t id = events_type_register("assets:load_finished");
    ASSERT_NE(id, EVENTS_TYPE_INVALID);
    EXPECT_EQ(events_type_register("assets:load_finished"), id);
    EXPECT_NE(events_type_register("Assets:load_finished"), id); // case-sensitive

    // A name may have up to 63 characters; the one with 64 below is refused.
    EXPECT_NE(events_type_register(std::string(63, 'n').c_str()), EVENTS_TYPE_INVALID);

    std::string long_name(64, 'n');
    struct Case {
        const char *name;
        std::string shown;
    };
    const Case cases[] = {{long_name.c_str(), long_name}, {"", ""}, {nullptr, "(null)"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        log_capture_begin();
        EXPECT_EQ(events_type_register(c.name), EVENTS_TYPE_INVALID);
        std::string log = log_capture_end();
        EXPECT_NE(log.find("Invalid event type name '" + c.shown + "'"), std::string::npos) << log;
    }
}

// Listeners of one event run in the order they were added, and an event reaches all of its
// listeners before the next begins. Event 1 goes to first and second, 2 goes to other, then 3 goes
// to first and second, although other was added between those two.
TEST_F(EventsTest, DeliveryFollowsDispatchOrderAcrossTypesAndListenerOrderWithin) {
    Seen seen;
    Recorder first{&seen, "first"}, second{&seen, "second"}, other{&seen, "other"};
    uint32_t a = events_type_register("test:a");
    uint32_t b = events_type_register("test:b");
    ASSERT_NE(events_listen(a, Recorder::listener, &first), 0u);
    ASSERT_NE(events_listen(b, Recorder::listener, &other), 0u);
    ASSERT_NE(events_listen(a, Recorder::listener, &second), 0u);

    EXPECT_TRUE(dispatch_text(a, "1"));
    EXPECT_TRUE(dispatch_text(b, "2"));
    EXPECT_TRUE(dispatch_text(a, "3"));
    events_flush();

    std::vector<std::string> who = {"first", "second", "other", "first", "second"};
    std::vector<std::string> what = {"1", "1", "2", "3", "3"};
    EXPECT_EQ(seen.names(), who);
    EXPECT_EQ(seen.payloads(), what);
    EXPECT_EQ(seen.entries[2].type, b);
}

TEST_F(EventsTest, GrowsTypeTableAndListenerArraysKeepingOrder) {
    Seen seen;
    std::vector<Recorder> recorders;
    // The vector is filled completely before any address is handed to the bus. A later push_back
    // could move the recorders and leave the bus with stale pointers.
    for (int i = 0; i < 10; ++i) {
        recorders.push_back({&seen, "r" + std::to_string(i)});
    }
    std::vector<uint32_t> types;
    for (int i = 0; i < 20; ++i) {
        types.push_back(events_type_register(("test:t" + std::to_string(i)).c_str()));
        // Ids are given out in sequence from 0 on a fresh bus, so the type used below has id 17.
        ASSERT_EQ(types.back(), static_cast<uint32_t>(i));
    }
    for (Recorder &r : recorders) {
        ASSERT_NE(events_listen(types[17], Recorder::listener, &r), 0u);
    }
    EXPECT_TRUE(dispatch_text(types[17], "x"));
    events_flush();
    std::vector<std::string> expected;
    for (const Recorder &r : recorders) {
        expected.push_back(r.name);
    }
    EXPECT_EQ(seen.names(), expected);
}

TEST_F(EventsTest, PayloadIsCopiedAtDispatch) {
    Gate gate;
    Seen seen;
    Recorder rec{&seen, "rec"};
    uint32_t hold = events_type_register("test:hold");
    uint32_t data = events_type_register("test:data");
    ASSERT_NE(events_listen(hold, Gate::listener, &gate), 0u);
    ASSERT_NE(events_listen(data, Recorder::listener, &rec), 0u);

    ASSERT_TRUE(events_dispatch(hold, nullptr, 0));
    gate.wait_entered();
    // The dispatcher is held, so these stay queued while the caller reuses its buffer.
    char buffer[64];
    memset(buffer, 'a', sizeof buffer);
    // The buffer is overwritten with 'b' right after this call, while the event is still queued.
    // Receiving 64 times 'a' proves that the copy was made inside events_dispatch.
    ASSERT_TRUE(events_dispatch(data, buffer, sizeof buffer));
    memset(buffer, 'b', sizeof buffer);
    ASSERT_TRUE(events_dispatch(data, buffer, 0));   // size 0: no payload
    ASSERT_TRUE(events_dispatch(data, nullptr, 0));  // no payload at all
    ASSERT_TRUE(events_dispatch(data, nullptr, 12)); // a null pointer carries nothing whatever the size
    gate.release();
    events_flush();

    ASSERT_EQ(seen.entries.size(), 4u);
    EXPECT_EQ(seen.entries[0].payload, std::string(64, 'a'));
    EXPECT_FALSE(seen.entries[0].null_data);
    // The three events without payload are delivered all the same, with null data even where a
    // valid buffer was passed with size 0. A listener must check data before it reads it.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(seen.entries[i].null_data) << i;
        EXPECT_EQ(seen.entries[i].payload, "") << i;
    }
}

// A true result means that the type exists, not that someone will hear the event. The fresh bus
// has one type, so t + 1 is unknown and refused, and neither case writes to the log.
TEST_F(EventsTest, EventsWithoutListenersAreAcceptedAndDroppedQuietly) {
    uint32_t t = events_type_register("test:nobody");
    log_capture_begin();
    EXPECT_TRUE(dispatch_text(t, "x"));
    EXPECT_FALSE(dispatch_text(t + 1, "x")); // never registered
    events_flush();
    EXPECT_EQ(log_capture_end(), "");
}

// Unlistens itself on its first call.
struct SelfRemover {
    // Set by the test after events_listen returns and before the first dispatch, because the
    // listener reads it on the dispatcher thread.
    uint64_t id = 0;
    int calls = 0;
    static void listener(const event_t *, void *user) {
        auto *self = static_cast<SelfRemover *>(user);
        ++self->calls;
        // This runs in the middle of a delivery, so events_unlisten must not wait for that
        // delivery to finish; it would wait for itself.
        EXPECT_TRUE(events_unlisten(self->id));
    }
};

TEST_F(EventsTest, ListenerRemovingItselfIsCalledForThatEventOnly) {
    SelfRemover self;
    Seen seen;
    Recorder after{&seen, "after"};
    uint32_t t = events_type_register("test:t");
    self.id = events_listen(t, SelfRemover::listener, &self);
    ASSERT_NE(self.id, 0u);
    ASSERT_NE(events_listen(t, Recorder::listener, &after), 0u);

    EXPECT_TRUE(dispatch_text(t, "1"));
    EXPECT_TRUE(dispatch_text(t, "2"));
    events_flush();
    EXPECT_EQ(self.calls, 1);
    // The listener behind the removed one still gets both events.
    EXPECT_EQ(seen.payloads(), (std::vector<std::string>{"1", "2"}));

    log_capture_begin();
    EXPECT_FALSE(events_unlisten(self.id));
    EXPECT_NE(log_capture_end().find("Cannot unlisten unknown listener " + std::to_string(self.id)), std::string::npos);
    // Id 0 is what a failed events_listen returns, so removing it fails without a warning, unlike
    // an id that was once valid.
    log_capture_begin();
    EXPECT_FALSE(events_unlisten(0));
    EXPECT_EQ(log_capture_end(), "");
}

// During its first delivery removes the listener `victim` and adds `newcomer`.
struct Meddler {
    uint32_t type = 0;
    uint64_t victim = 0;
    Recorder *newcomer = nullptr;
    // Limits the change to the first event. A second pass would try to remove the victim again and
    // fail the expectation.
    bool done = false;
    static void listener(const event_t *, void *user) {
        auto *m = static_cast<Meddler *>(user);
        if (!m->done) {
            m->done = true;
            EXPECT_TRUE(events_unlisten(m->victim));
            EXPECT_NE(events_listen(m->type, Recorder::listener, m->newcomer), 0u);
        }
    }
};

// The set of listeners is fixed when an event's delivery starts. Event 1 still reaches the victim
// although it was removed a moment earlier, and does not reach the newcomer; event 2 reaches the
// newcomer and not the victim. The record therefore reads victim 1, newcomer 2.
TEST_F(EventsTest, ListenersChangedDuringDeliveryTakeEffectFromTheNextEvent) {
    Seen seen;
    Recorder victim{&seen, "victim"}, newcomer{&seen, "newcomer"};
    Meddler meddler;
    meddler.type = events_type_register("test:t");
    meddler.newcomer = &newcomer;
    ASSERT_NE(events_listen(meddler.type, Meddler::listener, &meddler), 0u);
    // Added after the meddler, so the victim has not been called yet when it is removed during
    // event 1.
    meddler.victim = events_listen(meddler.type, Recorder::listener, &victim);
    ASSERT_NE(meddler.victim, 0u);

    EXPECT_TRUE(dispatch_text(meddler.type, "1"));
    EXPECT_TRUE(dispatch_text(meddler.type, "2"));
    events_flush();
    EXPECT_EQ(seen.names(), (std::vector<std::string>{"victim", "newcomer"}));
    EXPECT_EQ(seen.payloads(), (std::vector<std::string>{"1", "2"}));
}

// On "1" dispatches "from-listener" to the same type.
struct Redispatcher {
    Seen *seen;
    static void listener(const event_t *e, void *user) {
        auto *r = static_cast<Redispatcher *>(user);
        r->seen->add("r", e);
        // Only the payload "1" triggers a dispatch, so the event sent here does not send another
        // and the chain ends. The size is tested first so that memcmp has a byte to read.
        if (e->size == 1 && memcmp(e->data, "1", 1) == 0) {
            EXPECT_TRUE(dispatch_text(e->type, "from-listener"));
        }
    }
};

TEST_F(EventsTest, EventsDispatchedByAListenerComeAfterThoseAlreadyQueued) {
    Gate gate;
    Seen seen;
    Redispatcher r{&seen};
    uint32_t hold = events_type_register("test:hold");
    uint32_t t = events_type_register("test:t");
    ASSERT_NE(events_listen(hold, Gate::listener, &gate), 0u);
    ASSERT_NE(events_listen(t, Redispatcher::listener, &r), 0u);

    ASSERT_TRUE(events_dispatch(hold, nullptr, 0));
    gate.wait_entered();
    // All three are queued while the dispatcher is held. Without the gate it could handle "1" and
    // queue "from-listener" before "2" and "3" arrived, and the order would vary between runs.
    for (const char *text : {"1", "2", "3"}) {
        ASSERT_TRUE(dispatch_text(t, text));
    }
    gate.release();
    events_flush(); // also waits for the event queued during delivery
    EXPECT_EQ(seen.payloads(), (std::vector<std::string>{"1", "2", "3", "from-listener"}));
}

TEST_F(EventsTest, UnregisteredTypeRefusesEventsAndDropsThoseQueued) {
    Gate gate;
    Seen seen;
    Recorder rec{&seen, "rec"};
    uint32_t hold = events_type_register("test:hold");
    uint32_t t = events_type_register("test:gone");
    ASSERT_NE(events_listen(hold, Gate::listener, &gate), 0u);
    uint64_t listener = events_listen(t, Recorder::listener, &rec);
    ASSERT_NE(listener, 0u);

    ASSERT_TRUE(events_dispatch(hold, nullptr, 0));
    gate.wait_entered();
    // The order of steps matters: this event is accepted while its type exists, the type is
    // removed while the dispatcher is held, and the next dispatch is refused at the call. Neither
    // event may reach the recorder.
    ASSERT_TRUE(dispatch_text(t, "queued"));
    EXPECT_TRUE(events_type_unregister(t));
    EXPECT_FALSE(dispatch_text(t, "late"));
    gate.release();
    events_flush();
    EXPECT_TRUE(seen.entries.empty());

    log_capture_begin();
    EXPECT_FALSE(events_type_unregister(t));
    EXPECT_FALSE(events_type_unregister(999));
    EXPECT_FALSE(events_unlisten(listener)); // went with its type
    EXPECT_EQ(events_listen(t, Recorder::listener, &rec), 0u);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Cannot unregister unknown event type " + std::to_string(t)), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot unregister unknown event type 999"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot unlisten unknown listener " + std::to_string(listener)), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot listen to unknown event type " + std::to_string(t)), std::string::npos) << log;

    // The name may be registered again; it gets a new id and the old one stays dead.
    uint32_t again = events_type_register("test:gone");
    EXPECT_NE(again, EVENTS_TYPE_INVALID);
    // A new id keeps a holder of the old one from reaching the new type by accident.
    EXPECT_NE(again, t);
    EXPECT_FALSE(dispatch_text(t, "x"));
    EXPECT_TRUE(dispatch_text(again, "x"));
}

TEST_F(EventsTest, FlushWaitsForTheDeliveryInProgress) {
    struct Slow {
        Gate gate;
        // Set once the gate has opened, at the very end of the delivery. It is atomic because the
        // dispatcher writes it and the flusher thread reads it.
        std::atomic<bool> finished{false};
        static void listener(const event_t *e, void *user) {
            auto *s = static_cast<Slow *>(user);
            Gate::listener(e, &s->gate);
            s->finished = true;
        }
    } slow;
    uint32_t t = events_type_register("test:slow");
    ASSERT_NE(events_listen(t, Slow::listener, &slow), 0u);
    ASSERT_TRUE(events_dispatch(t, nullptr, 0));
    slow.gate.wait_entered(); // the queue is empty now, only the delivery is running

    std::atomic<bool> finished_seen_by_flush{false};
    // The flag is sampled right after events_flush returns. A flush that looked only at the empty
    // queue could return while the listener is still held, and the sample would be false.
    std::thread flusher([&] {
        events_flush();
        finished_seen_by_flush = slow.finished.load();
    });
    // Give the flusher a chance to reach its wait; the result does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    slow.gate.release();
    flusher.join();
    EXPECT_TRUE(finished_seen_by_flush);
}

TEST(EventsLifecycle, ShutdownDeliversEverythingQueuedAndRefusesNewEvents) {
    ASSERT_NE(events_init(), nullptr);
    Gate gate;
    std::atomic<int> delivered{0};
    uint32_t hold = events_type_register("test:hold");
    uint32_t t = events_type_register("test:t");
    ASSERT_NE(events_listen(hold, Gate::listener, &gate), 0u);
    ASSERT_NE(events_listen(
                  t, [](const event_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); }, &delivered),
              0u);

    ASSERT_TRUE(events_dispatch(hold, nullptr, 0));
    gate.wait_entered();
    int accepted = 0;
    for (int i = 0; i < 100; ++i) {
        // The address of the loop counter can be passed although the counter changes at once,
        // since the payload is copied during the call.
        accepted += events_dispatch(t, &i, sizeof i) ? 1 : 0;
    }
    ASSERT_EQ(accepted, 100);

    // Shutdown waits for the queue to drain, and the dispatcher is held until the gate opens
    // further down. Called on this thread it would block before reaching the release, so it runs
    // on its own.
    std::thread stopper([] { events_shutdown(); });
    // Once shutdown has begun, dispatch is refused; until then events are still accepted (and counted).
    while (events_dispatch(t, nullptr, 0)) {
        ++accepted;
        std::this_thread::yield();
    }
    // Draining: the table still answers while queued events are delivered.
    EXPECT_NE(events_listen(
                  t, [](const event_t *, void *) {}, nullptr),
              0u);
    // Opened only after the refused dispatch and the listen call, which keeps the bus in its
    // draining state while both are checked.
    gate.release();
    stopper.join();

    // The expected number is the 100 events from the loop plus those that got in before shutdown
    // began, so none that was accepted may be lost.
    EXPECT_EQ(delivered.load(), accepted);
    EXPECT_EQ(events_get(), nullptr);
    EXPECT_FALSE(events_dispatch(t, nullptr, 0));
}

TEST_F(EventsTest, ConcurrentDispatchersKeepTheirOwnOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    struct Check {
        // The sequence number expected next from each sending thread. Plain ints are enough, as
        // the dispatcher thread alone runs the listener and the test reads them after the flush.
        int next[kThreads] = {};
        int out_of_order = 0;
        int total = 0;
        static void listener(const event_t *e, void *user) {
            auto *c = static_cast<Check *>(user);
            // Holds the sender's index and its sequence number. They are copied out with memcpy so
            // that the payload pointer need not be aligned for int.
            int v[2];
            memcpy(v, e->data, sizeof v);
            if (v[1] != c->next[v[0]]) {
                ++c->out_of_order;
            }
            // Continues from the number just seen, so one gap is counted once: for 0, 2, 3 the 2
            // is counted, 3 becomes the expected number, and the 3 then fits.
            c->next[v[0]] = v[1] + 1;
            ++c->total;
        }
    } check;
    uint32_t t = events_type_register("test:mt");
    ASSERT_NE(events_listen(t, Check::listener, &check), 0u);

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The threads run together, so how their events interleave is left open; the listener
        // checks the order within each sender.
        threads.emplace_back([i, t] {
            for (int n = 0; n < kEach; ++n) {
                int v[2] = {i, n};
                EXPECT_TRUE(events_dispatch(t, v, sizeof v));
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    events_flush();
    // Needed beside the order check, because an event lost at the end of a thread's sequence would
    // leave no gap to notice. Here 4 threads with 2000 events make 8000.
    EXPECT_EQ(check.total, kThreads * kEach);
    EXPECT_EQ(check.out_of_order, 0);
}

// A flush must not wait for ever for an event nobody listens to that another thread posted after the dispatcher
// reported the queue empty and went back to sleep: such an event does not wake the dispatcher by itself. The
// window between the dispatcher's idle report and the flush's next look at the queue is narrow, so in each of many
// rounds another thread posts one quiet event at a varying moment while the flush waits for a delivery; a flush
// that misses it never returns.
TEST_F(EventsTest, FlushTakesAQuietEventPostedWhileItWaits) {
    uint32_t heard = events_type_register("test:heard");
    uint32_t quiet = events_type_register("test:quiet");
    std::atomic<int> delivered{0};
    ASSERT_NE(events_listen(
                  heard, [](const event_t *, void *user) { ++*static_cast<std::atomic<int> *>(user); }, &delivered),
              0u);
    constexpr int kRounds = 5000;
    // The two counters keep the threads in step: go admits the poster to a round, and posted tells
    // the main thread that the quiet event of that round has been dispatched.
    std::atomic<int> go{0};
    std::atomic<int> posted{0};
    std::thread poster([&] {
        for (int round = 1; round <= kRounds; ++round) {
            while (go.load() < round) {
                std::this_thread::yield();
            }
            // Yields 0 to 63 times depending on the round, 0 in round 64 and 1 in round 65, so the
            // post falls at different moments of the flush.
            for (int spin = 0; spin < round % 64; ++spin) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(events_dispatch(quiet, nullptr, 0));
            posted = round;
        }
    });
    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_TRUE(events_dispatch(heard, nullptr, 0));
        // Raised after the heard event is queued, so the quiet event of the round is dispatched
        // behind it and may arrive before, during or after the flush.
        go = round;
        events_flush();
        // Without this wait the main thread could run ahead, and a flush would no longer meet the
        // quiet event of its own round.
        while (posted.load() < round) {
            std::this_thread::yield();
        }
    }
    poster.join();
    // The quiet event of the last round may have been posted after that round's flush, so one more
    // flush takes it. Only heard events have a listener, which makes the count one per round.
    events_flush();
    EXPECT_EQ(delivered.load(), kRounds);
}

} // namespace
