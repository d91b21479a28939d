/*
 * Checks thread creation, mutexes, conditions, one-time calls and the thread pool by running real
 * threads against them. Where the order of events matters, a Gate holds a job or thread at a known
 * point: wait_entered() proves that it arrived, and open() lets it go on. The BusyPool fixture
 * builds on this by parking the sole worker of a pool, so that a test can fill the queue and see
 * what is waiting. Jobs and thread functions take a bare pointer, so what it points at must
 * outlive the join, wait or destroy that ends its use.
 */
#include "engine/platform/thread.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// A one-shot gate: jobs block in pass() until open() is called.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Once set it stays set, so a gate serves for one hold; a second hold needs a new Gate.
    bool is_open = false;
    bool entered = false;

    // Sets entered and begins to wait under the same lock. If open() came first, is_open is
    // already true and the wait returns at once.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        // Waiters for entered and for is_open share cv, so notify_one could wake the wrong kind;
        // each rechecks its own flag.
        cv.notify_all();
        cv.wait(lock, [this] { return is_open; });
    }
    void wait_entered() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return entered; });
    }
    // Notifies with the mutex held, so a thread inside pass() cannot return until open() has
    // finished with cv.
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        is_open = true;
        cv.notify_all();
    }
};

void _gate_job(void *user) {
    static_cast<Gate *>(user)->pass();
}

// user must point to a std::atomic<int>, since several workers may run this job at the same time.
void _count_job(void *user) {
    static_cast<std::atomic<int> *>(user)->fetch_add(1);
}

// Records the order in which named jobs ran.
struct OrderLog {
    std::mutex mutex;
    // Jobs append under the mutex; the tests read it without the lock once thread_pool_wait() has
    // returned and no job is left to append.
    std::vector<std::string> names;
};

// Borrows both pointers. The log and the NamedJob itself must stay alive until the job has run.
struct NamedJob {
    OrderLog *log;
    const char *name;
};

void _named_job(void *user) {
    NamedJob *job = static_cast<NamedJob *>(user);
    std::lock_guard<std::mutex> lock(job->log->mutex);
    job->log->names.push_back(job->name);
}

} // namespace

TEST(Thread, CreateJoinReturnsTheThreadResult) {
    int value = 41;
    thread_t *thread = thread_create(
        [](void *arg) -> void * {
            int *v = static_cast<int *>(arg);
            *v += 1;
            return v;
        },
        &value);
    ASSERT_NE(thread, nullptr);
    void *result = nullptr;
    ASSERT_TRUE(thread_join(thread, &result));
    // The thread hands back its own argument, so the result must be the address of value. The join
    // also orders the thread's increment before the reads here.
    EXPECT_EQ(result, &value);
    EXPECT_EQ(value, 42);
}

TEST(Thread, NullArgumentsAreRefusedOrIgnored) {
    EXPECT_EQ(thread_create(nullptr, nullptr), nullptr);
    EXPECT_FALSE(thread_join(nullptr, nullptr));
    thread_detach(nullptr);
    EXPECT_FALSE(thread_mutex_init(nullptr));
    EXPECT_FALSE(thread_cond_init(nullptr));
    thread_mutex_destroy(nullptr);
    thread_cond_destroy(nullptr);
    // At least 1 is required because a pool created with 0 threads takes its size from this
    // number.
    EXPECT_GE(thread_hardware_concurrency(), 1u);
}

TEST(Thread, CurrentIdDiffersBetweenThreads) {
    // Static because a lambda passed as a plain function pointer cannot capture a local. It is
    // read only after the join.
    static uint64_t other_id;
    thread_t *thread = thread_create(
        [](void *) -> void * {
            other_id = thread_current_id();
            return nullptr;
        },
        nullptr);
    ASSERT_TRUE(thread_join(thread, nullptr));
    EXPECT_NE(other_id, thread_current_id());
    EXPECT_EQ(thread_current_id(), thread_current_id());
}

TEST(Thread, DetachedThreadRunsOn) {
    // The detached thread keeps its own reference, so the state outlives whichever side ends last.
    struct State {
        Gate gate;
        std::atomic<int> ran{0};
    };
    auto state = std::make_shared<State>();
    thread_t *thread = thread_create(
        [](void *arg) -> void * {
            // Takes over the heap-allocated shared_ptr, so this thread's reference is dropped when
            // the lambda returns, with no join to do it.
            std::unique_ptr<std::shared_ptr<State>> own(static_cast<std::shared_ptr<State> *>(arg));
            (*own)->ran = 1;
            (*own)->gate.pass();
            return nullptr;
        },
        new std::shared_ptr<State>(state));
    ASSERT_NE(thread, nullptr);
    thread_detach(thread);
    // ran is set before pass(), so once entered is seen the store has happened and the load must
    // give 1.
    state->gate.wait_entered();
    EXPECT_EQ(state->ran.load(), 1);
    state->gate.open();
}

TEST(Thread, TryLockFailsWhileAnotherThreadHoldsTheMutex) {
    thread_mutex_t mutex;
    ASSERT_TRUE(thread_mutex_init(&mutex));
    thread_mutex_lock(&mutex);
    thread_t *other = thread_create(
        [](void *arg) -> void * {
            bool taken = thread_mutex_try_lock(static_cast<thread_mutex_t *>(arg));
            // Packs the bool into the result pointer: false becomes nullptr, true becomes address
            // 1.
            return reinterpret_cast<void *>(static_cast<uintptr_t>(taken));
        },
        &mutex);
    // Starts as non-null, so the nullptr expected below can only have been written by the join.
    void *taken = reinterpret_cast<void *>(1);
    ASSERT_TRUE(thread_join(other, &taken));
    EXPECT_EQ(taken, nullptr);
    thread_mutex_unlock(&mutex);
    // The same call succeeds once the mutex is free, which shows that the earlier refusal came
    // from the lock being held.
    EXPECT_TRUE(thread_mutex_try_lock(&mutex));
    thread_mutex_unlock(&mutex);
    thread_mutex_destroy(&mutex);
}

TEST(Thread, ConditionWakesTheWaiter) {
    struct Shared {
        thread_mutex_t mutex;
        thread_cond_t cond;
        int value = 0;
    } shared;
    ASSERT_TRUE(thread_mutex_init(&shared.mutex));
    ASSERT_TRUE(thread_cond_init(&shared.cond));
    thread_t *producer = thread_create(
        [](void *arg) -> void * {
            Shared *s = static_cast<Shared *>(arg);
            thread_mutex_lock(&s->mutex);
            s->value = 7;
            thread_cond_broadcast(&s->cond);
            thread_mutex_unlock(&s->mutex);
            return nullptr;
        },
        &shared);
    thread_mutex_lock(&shared.mutex);
    // Tests the value before waiting. If the producer broadcast first, value is already 7 and
    // waiting would last forever; the loop also absorbs spurious wakeups.
    while (shared.value == 0) {
        thread_cond_wait(&shared.cond, &shared.mutex);
    }
    thread_mutex_unlock(&shared.mutex);
    EXPECT_EQ(shared.value, 7);
    // The producer may still be inside its unlock when the loop ends, so it must be joined before
    // the condition and mutex are destroyed.
    ASSERT_TRUE(thread_join(producer, nullptr));
    thread_cond_destroy(&shared.cond);
    thread_mutex_destroy(&shared.mutex);
}

TEST(Thread, InterruptedSleepGoesOnForTheRest) {
    struct sigaction action {};
    // An empty handler is enough: it lets the signal break into a blocking sleep, whereas the
    // default action of SIGUSR1 would end the process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    struct Sleeper {
        Gate started;
        // Written before pass() and read after wait_entered(), so the gate's mutex orders the two
        // accesses.
        pthread_t handle;
    } sleeper_state;
    thread_t *sleeper = thread_create(
        [](void *arg) -> void * {
            Sleeper *self = static_cast<Sleeper *>(arg);
            auto begin = std::chrono::steady_clock::now();
            self->handle = pthread_self();
            self->started.pass();
            thread_sleep_ms(200);
            auto slept = std::chrono::steady_clock::now() - begin;
            return reinterpret_cast<void *>(
                static_cast<uintptr_t>(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count()));
        },
        &sleeper_state);
    ASSERT_NE(sleeper, nullptr);
    sleeper_state.started.wait_entered();
    sleeper_state.started.open();
    // Interrupt the sleep a few times; each interruption must not shorten it.
    for (int i = 0; i < 5; ++i) {
        pthread_kill(sleeper_state.handle, SIGUSR1);
        thread_sleep_ms(5);
    }
    void *slept_ms = nullptr;
    ASSERT_TRUE(thread_join(sleeper, &slept_ms));
    EXPECT_GE(reinterpret_cast<uintptr_t>(slept_ms), 200u);
    // Signal handlers belong to the whole process, so the earlier one is put back for the tests
    // that follow.
    sigaction(SIGUSR1, &previous, nullptr);
}

namespace {

// At namespace scope because the function given to thread_once() takes no argument through which
// to reach them.
std::atomic<int> _once_runs;
std::atomic<int> _once_finished;

void _once_body(void) {
    _once_runs.fetch_add(1);
    thread_sleep_ms(20); // keep the losers waiting while it runs
    // Stored last, after the sleep, so a caller that returned from thread_once() too early would
    // still read 0.
    _once_finished.store(1);
}

} // namespace

TEST(Thread, OnceRaceRunsTheFunctionOnceAndEveryoneReturnsAfterIt) {
    static uint32_t flag;
    static std::atomic<int> ready;
    // The statics keep their values if the test is repeated in one process, so each is reset
    // before the threads start.
    flag = 0;
    static std::atomic<int> saw_finished;
    _once_runs = 0;
    _once_finished = 0;
    ready = 0;
    saw_finished = 0;
    constexpr int kThreads = 4;
    thread_t *threads[kThreads];
    for (thread_t *&t : threads) {
        t = thread_create(
            [](void *) -> void * {
                ready.fetch_add(1);
                // Spins until the four threads have arrived, so that they reach thread_once() as
                // close together as possible.
                while (ready.load() < kThreads) {
                }
                thread_once(&flag, _once_body);
                // Each thread adds 1 if the body had finished when its call returned, else 0. A
                // sum of 4 therefore means that nobody returned early.
                saw_finished.fetch_add(_once_finished.load());
                return nullptr;
            },
            nullptr);
        ASSERT_NE(t, nullptr);
    }
    for (thread_t *t : threads) {
        ASSERT_TRUE(thread_join(t, nullptr));
    }
    EXPECT_EQ(_once_runs.load(), 1);
    EXPECT_EQ(saw_finished.load(), kThreads);
    // The flag holds 2 after a completed run; a call that finds it so skips the function, and
    // setting it back to 0 permits one more run.
    EXPECT_EQ(flag, 2u);

    thread_once(&flag, _once_body);
    EXPECT_EQ(_once_runs.load(), 1);
    flag = 0; // the owner allows another run
    thread_once(&flag, _once_body);
    EXPECT_EQ(_once_runs.load(), 2);

    // A null flag or a null function is ignored, so the count stays at 2.
    thread_once(nullptr, _once_body);
    thread_once(&flag, nullptr);
    EXPECT_EQ(_once_runs.load(), 2);
}

TEST(ThreadPool, ZeroThreadsMeansOnePerProcessor) {
    thread_pool_t *pool = thread_pool_create(0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_thread_count(pool), thread_hardware_concurrency());
    thread_pool_destroy(pool);

    pool = thread_pool_create_background(3);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_thread_count(pool), 3u);
    thread_pool_destroy(pool);
}

namespace {

// On Linux the nice value belongs to the thread, so the kernel's thread id is passed where
// getpriority() takes a process id.
int _thread_nice() {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

void _nice_job(void *user) {
    static_cast<std::atomic<int> *>(user)->store(_thread_nice());
}

int _pool_worker_nice(thread_pool_t *pool) {
    // 1000 lies outside the nice range of -20 to 19, so it would show up in the caller's
    // comparison if the job had not run.
    std::atomic<int> seen{1000};
    EXPECT_TRUE(thread_pool_submit(pool, _nice_job, &seen));
    thread_pool_wait(pool);
    return seen.load();
}

} // namespace

TEST(ThreadPool, BackgroundWorkersRunAtALowerPriorityThanTheirMaker) {
    int own = _thread_nice();
    thread_pool_t *plain = thread_pool_create(1);
    thread_pool_t *background = thread_pool_create_background(1);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(_pool_worker_nice(plain), own);
    // Nice values stop at 19, so the expected sum is capped there.
    int expected = own + THREAD_BACKGROUND_NICE > 19 ? 19 : own + THREAD_BACKGROUND_NICE;
    EXPECT_EQ(_pool_worker_nice(background), expected);
    // The maker's own priority is untouched.
    EXPECT_EQ(_thread_nice(), own);
    thread_pool_destroy(background);
    thread_pool_destroy(plain);
}

TEST(ThreadPool, NullPoolAndJobAreRefused) {
    // A plain int will do here although _count_job casts to an atomic, because each submission is
    // refused and the job never runs.
    int dummy = 0;
    EXPECT_FALSE(thread_pool_submit(nullptr, _count_job, &dummy));
    EXPECT_FALSE(thread_pool_submit_front(nullptr, _count_job, &dummy));
    EXPECT_EQ(thread_pool_thread_count(nullptr), 0u);
    EXPECT_EQ(thread_pool_pending_get(nullptr), 0u);
    thread_pool_wait(nullptr);
    thread_pool_destroy(nullptr);

    thread_pool_t *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    EXPECT_FALSE(thread_pool_submit(pool, nullptr, &dummy));
    EXPECT_FALSE(thread_pool_submit_front(pool, nullptr, &dummy));
    EXPECT_EQ(thread_pool_pending_get(pool), 0u);
    thread_pool_destroy(pool);
}

// A one-worker pool whose worker is held by a gate job, so later jobs stay queued until
// release(). TearDown opens the gate before destroying, so a failed assertion cannot hang.
class BusyPool : public ::testing::Test {
protected:
    void SetUp() override {
        // With one worker the jobs run one after another, so the order of the log is the order of
        // the queue.
        pool_ = thread_pool_create(1);
        ASSERT_NE(pool_, nullptr);
        hold();
    }
    void TearDown() override {
        // gate_ is empty if creating the pool failed. It is opened before the destroy, which waits
        // for the gate job to end.
        if (gate_) {
            gate_->open();
        }
        thread_pool_destroy(pool_); // tests that destroy the pool themselves clear pool_
    }
    // Occupies the idle worker with a new gate job.
    void hold() {
        // Replacing gate_ destroys the previous Gate, so the job that used it must have finished;
        // call thread_pool_wait() before holding again.
        gate_ = std::make_unique<Gate>();
        ASSERT_TRUE(thread_pool_submit(pool_, _gate_job, gate_.get()));
        // Once the job has entered the gate it has left the queue, so the pending count starts
        // from 0.
        gate_->wait_entered();
    }
    void release() { gate_->open(); }

    thread_pool_t *pool_ = nullptr;
    std::unique_ptr<Gate> gate_;
};

TEST_F(BusyPool, FrontSubmissionRunsFirst) {
    OrderLog log;
    NamedJob one{&log, "one"}, two{&log, "two"}, three{&log, "three"}, four{&log, "four"};
    ASSERT_TRUE(thread_pool_submit(pool_, _named_job, &one));
    ASSERT_TRUE(thread_pool_submit(pool_, _named_job, &two));
    ASSERT_TRUE(thread_pool_submit_front(pool_, _named_job, &three));
    release();
    thread_pool_wait(pool_);
    // The queue went from one, two to three, one, two, because the front submission passed both
    // waiting jobs.
    EXPECT_EQ(log.names, (std::vector<std::string>{"three", "one", "two"}));

    // Several front jobs: the newest runs first; a front job into an empty queue also
    // becomes its tail, so later tail jobs follow it.
    log.names.clear();
    hold();
    ASSERT_TRUE(thread_pool_submit_front(pool_, _named_job, &one));
    ASSERT_TRUE(thread_pool_submit(pool_, _named_job, &two));
    ASSERT_TRUE(thread_pool_submit_front(pool_, _named_job, &three));
    ASSERT_TRUE(thread_pool_submit_front(pool_, _named_job, &four));
    release();
    thread_pool_wait(pool_);
    // Step by step the queue was: one; one, two; three, one, two; four, three, one, two.
    EXPECT_EQ(log.names, (std::vector<std::string>{"four", "three", "one", "two"}));
}

TEST_F(BusyPool, PendingCountsOnlyWaitingJobs) {
    std::atomic<int> count{0};
    EXPECT_EQ(thread_pool_pending_get(pool_), 0u);
    ASSERT_TRUE(thread_pool_submit(pool_, _count_job, &count));
    ASSERT_TRUE(thread_pool_submit(pool_, _count_job, &count));
    EXPECT_EQ(thread_pool_pending_get(pool_), 2u);
    release();
    thread_pool_wait(pool_);
    EXPECT_EQ(thread_pool_pending_get(pool_), 0u);
    EXPECT_EQ(count.load(), 2);
}

TEST_F(BusyPool, DestroyRunsEveryQueuedJob) {
    std::atomic<int> count{0};
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(thread_pool_submit(pool_, _count_job, &count));
    }
    ASSERT_EQ(thread_pool_pending_get(pool_), 100u);

    // Open the gate only once destroy is under way, so all 100 are still queued when it begins.
    struct Opener {
        Gate *gate;
        thread_pool_t *pool;
    } opener{gate_.get(), pool_};
    thread_t *helper = thread_create(
        [](void *arg) -> void * {
            Opener *o = static_cast<Opener *>(arg);
            // A refused submission shows that destroy has set stopping.
            int ignored = 0;
            // Probes accepted before the destroy begins do run, but they leave count alone, so the
            // total stays at 100. The held worker keeps the pool alive during this loop.
            while (thread_pool_submit(
                o->pool, [](void *) {}, &ignored)) {
                thread_sleep_ms(1);
            }
            o->gate->open();
            return nullptr;
        },
        &opener);
    ASSERT_NE(helper, nullptr);
    // Clears pool_ so that TearDown does not destroy the same pool again.
    thread_pool_t *pool = std::exchange(pool_, nullptr);
    thread_pool_destroy(pool);
    EXPECT_EQ(count.load(), 100);
    ASSERT_TRUE(thread_join(helper, nullptr));
}

TEST_F(BusyPool, SubmitAfterDestroyBeganIsRefusedAndAcceptedJobsRun) {
    thread_pool_t *pool = std::exchange(pool_, nullptr);
    thread_t *destroyer = thread_create(
        [](void *arg) -> void * {
            thread_pool_destroy(static_cast<thread_pool_t *>(arg));
            return nullptr;
        },
        pool);
    ASSERT_NE(destroyer, nullptr);

    // The pool stays alive while the gate job blocks destroy; submit until it refuses.
    std::atomic<int> ran{0};
    int accepted = 0;
    // The worker is held, so accepted jobs pile up behind the gate and the loop ends when the
    // destroyer thread has made the pool refuse.
    while (thread_pool_submit(pool, _count_job, &ran)) {
        ++accepted;
        thread_sleep_ms(1);
    }
    EXPECT_FALSE(thread_pool_submit_front(pool, _count_job, &ran));
    release();
    ASSERT_TRUE(thread_join(destroyer, nullptr));
    // Accepting a job is a promise to run it, even when the pool is already being destroyed.
    EXPECT_EQ(ran.load(), accepted);
}

TEST(ThreadPool, WaitCoversJobsSubmittedByJobs) {
    thread_pool_t *pool = thread_pool_create(4);
    ASSERT_NE(pool, nullptr);
    struct Chain {
        thread_pool_t *pool;
        std::atomic<int> count{0};
    } chain{pool};
    // Each job submits the next until 50 have run; wait must cover the whole chain.
    static thread_pool_job_fn step = [](void *user) {
        Chain *c = static_cast<Chain *>(user);
        thread_sleep_ms(1);
        // The job that raises count to 49 submits one more; that one reaches 50 and ends the
        // chain.
        if (c->count.fetch_add(1) + 1 < 50) {
            thread_pool_submit(c->pool, step, c);
        }
    };
    std::atomic<int> plain{0};
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(thread_pool_submit(pool, _count_job, &plain));
    }
    // Queued behind the 1000 plain jobs, so the chain is still growing after the queue has mostly
    // drained.
    ASSERT_TRUE(thread_pool_submit(pool, step, &chain));
    thread_pool_wait(pool);
    EXPECT_EQ(chain.count.load(), 50);
    EXPECT_EQ(plain.load(), 1000);
    thread_pool_destroy(pool);
}
