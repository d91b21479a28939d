/*
 * Wraps pthread threads, mutexes and conditions in small records, and builds sleeps, run-once
 * flags and a job pool on top. A pool is one linked list of heap-allocated jobs shared by its
 * workers: submitting links a job in and signals work_cond, and a worker unlinks it, runs it
 * unlocked, frees it and broadcasts idle_cond when nothing is left. Waiting sleeps on idle_cond
 * until both counters are zero. Destroying sets the stopping flag, wakes and joins the workers,
 * and only then frees the memory they share.
 */
#include "engine/platform/thread.h"

#include "engine/logger.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

struct thread_t {
    pthread_t handle;
};

namespace {

constexpr const char *_TAG = "Thread";

// Once-flag states.
constexpr uint32_t _ONCE_IDLE = 0;
constexpr uint32_t _ONCE_RUNNING = 1;
constexpr uint32_t _ONCE_DONE = 2;

struct _pool_job {
    thread_pool_job_fn fn;
    void *user;
    _pool_job *next;
};

} // namespace

// Pool record. One mutex guards the queue, the counters and the stopping flag; jobs run without it.
struct thread_pool_t {
    // Has room for the requested number of threads, but only the first worker_count entries are
    // filled and may be joined.
    thread_t **workers;
    uint32_t worker_count;
    thread_mutex_t mutex;
    thread_cond_t work_cond; // jobs queued or stopping
    thread_cond_t idle_cond; // queue empty and no job running
    _pool_job *head;
    _pool_job *tail;
    // A job moves from queued to active in one locked step, so a waiter never sees both counters
    // at zero while a worker holds a job.
    uint64_t queued;
    uint64_t active;
    uint8_t stopping;
    uint8_t background; // workers lower their own scheduling priority when they start
};

// ---------------------------------------------------------------------------------------------
// Threads

thread_t *thread_create(thread_fn fn, void *arg) {
    if (!fn) {
        return nullptr;
    }
    thread_t *thread = static_cast<thread_t *>(malloc(sizeof(thread_t)));
    if (!thread) {
        return nullptr;
    }
    if (pthread_create(&thread->handle, nullptr, fn, arg) != 0) {
        logger_log(LOG_ERROR, _TAG, "Failed to create thread");
        free(thread);
        return nullptr;
    }
    return thread;
}

// The value goes to a local first, so *result is written only on success. The record is freed even
// when the join fails, so the handle must not be used again in either case.
bool thread_join(thread_t *thread, void **result) {
    if (!thread) {
        return false;
    }
    void *value = nullptr;
    int rc = pthread_join(thread->handle, &value);
    free(thread);
    if (rc != 0) {
        return false;
    }
    if (result) {
        *result = value;
    }
    return true;
}

// The new thread was given only its own function and argument, so this record can be freed while
// it is still running.
void thread_detach(thread_t *thread) {
    if (!thread) {
        return;
    }
    pthread_detach(thread->handle);
    free(thread);
}

namespace {

// When a signal interrupts nanosleep, it stores the unslept part in remaining, which becomes the
// next request. Any other error ends the loop.
void _sleep_timespec(timespec request) {
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

} // namespace

// Splitting off whole seconds keeps tv_nsec below one second, as nanosleep requires: 2500 ms
// becomes 2 s and 500000000 ns.
void thread_sleep_ms(uint32_t milliseconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    ts.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    _sleep_timespec(ts);
}

void thread_sleep_us(uint64_t microseconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(microseconds / 1000000u);
    ts.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000L;
    _sleep_timespec(ts);
}

// clock_nanosleep returns its error number instead of setting errno, so the loop compares the
// result itself with EINTR.
void thread_sleep_until_us(uint64_t monotonic_us) {
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(monotonic_us / 1000000u);
    deadline.tv_nsec = static_cast<long>(monotonic_us % 1000000u) * 1000L;
    // An absolute deadline needs no remainder: an interrupted sleep is simply started again.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

uint64_t thread_current_id(void) {
    return static_cast<uint64_t>(gettid());
}

uint32_t thread_hardware_concurrency(void) {
    // sysconf gives -1 when the count is unavailable; that falls back to 1, so a pool sized from
    // it always asks for a worker.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

// The compare-and-exchange lets a single caller move the flag from idle to running, and that
// caller runs fn. The release store of the done state pairs with the acquire loads, so whoever
// sees it also sees everything fn wrote. fn must not call this with the same flag, as it would
// wait for itself forever.
void thread_once(uint32_t *flag, thread_once_fn fn) {
    if (!flag || !fn) {
        return;
    }
    std::atomic_ref<uint32_t> state(*flag);
    if (state.load(std::memory_order_acquire) == _ONCE_DONE) {
        return;
    }
    uint32_t expected = _ONCE_IDLE;
    if (state.compare_exchange_strong(expected, _ONCE_RUNNING, std::memory_order_acquire)) {
        fn();
        state.store(_ONCE_DONE, std::memory_order_release);
        return;
    }
    while (state.load(std::memory_order_acquire) != _ONCE_DONE) {
        sched_yield();
    }
}

// ---------------------------------------------------------------------------------------------
// Mutexes and conditions

bool thread_mutex_init(thread_mutex_t *mutex) {
    return mutex && pthread_mutex_init(&mutex->handle, nullptr) == 0;
}

void thread_mutex_destroy(thread_mutex_t *mutex) {
    if (mutex) {
        pthread_mutex_destroy(&mutex->handle);
    }
}

void thread_mutex_lock(thread_mutex_t *mutex) {
    pthread_mutex_lock(&mutex->handle);
}

bool thread_mutex_try_lock(thread_mutex_t *mutex) {
    return pthread_mutex_trylock(&mutex->handle) == 0;
}

void thread_mutex_unlock(thread_mutex_t *mutex) {
    pthread_mutex_unlock(&mutex->handle);
}

bool thread_cond_init(thread_cond_t *cond) {
    return cond && pthread_cond_init(&cond->handle, nullptr) == 0;
}

void thread_cond_destroy(thread_cond_t *cond) {
    if (cond) {
        pthread_cond_destroy(&cond->handle);
    }
}

// The mutex is released during the sleep and held again on return. Callers recheck their condition
// in a loop, as _pool_worker and thread_pool_wait do.
void thread_cond_wait(thread_cond_t *cond, thread_mutex_t *mutex) {
    pthread_cond_wait(&cond->handle, &mutex->handle);
}

void thread_cond_signal(thread_cond_t *cond) {
    pthread_cond_signal(&cond->handle);
}

void thread_cond_broadcast(thread_cond_t *cond) {
    pthread_cond_broadcast(&cond->handle);
}

// ---------------------------------------------------------------------------------------------
// Worker pools

namespace {

// Lowers the calling thread's priority by THREAD_BACKGROUND_NICE steps (Linux keeps a nice value per
// thread). Raising one's own nice value needs no privilege; a failure leaves the thread as it was.
void _background_priority_take() {
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    // -1 is a valid nice value as well as getpriority's error result, so only errno, cleared
    // beforehand, tells them apart.
    errno = 0;
    int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) {
        return;
    }
    // A nice value of 0 becomes 5, and 17 becomes 22, which is cut to 19. A thread already at 19
    // skips the system call.
    int lowered = nice_value + THREAD_BACKGROUND_NICE;
    if (lowered > 19) {
        lowered = 19;
    }
    if (lowered != nice_value && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), lowered) != 0) {
        logger_log(LOG_DEBUG, _TAG, "Could not lower a background worker's priority (errno %d)", errno);
    }
}

// Each turn of the loop takes one job under the lock, runs it without the lock, then locks again
// to update the counters. The thread returns only when it finds the queue empty and stopping set.
void *_pool_worker(void *arg) {
    thread_pool_t *pool = static_cast<thread_pool_t *>(arg);
    if (pool->background) {
        _background_priority_take();
    }
    for (;;) {
        thread_mutex_lock(&pool->mutex);
        // Leave only with the queue empty, so stopping never drops a queued job.
        while (!pool->head) {
            if (pool->stopping) {
                thread_mutex_unlock(&pool->mutex);
                return nullptr;
            }
            thread_cond_wait(&pool->work_cond, &pool->mutex);
        }
        _pool_job *job = pool->head;
        pool->head = job->next;
        // Taking the last job must clear tail too, or the next append would link onto a freed
        // record.
        if (!pool->head) {
            pool->tail = nullptr;
        }
        pool->queued--;
        pool->active++;
        thread_mutex_unlock(&pool->mutex);

        // The job is already unlinked, so no other worker can reach it. With the mutex free, other
        // workers can go on and the job itself may submit more jobs to this pool.
        job->fn(job->user);
        free(job);

        thread_mutex_lock(&pool->mutex);
        pool->active--;
        // If another job was queued while this one ran, the pool is not idle yet and the worker
        // that finishes last does the waking. It is a broadcast because several threads may be
        // waiting.
        if (pool->active == 0 && !pool->head) {
            thread_cond_broadcast(&pool->idle_cond);
        }
        thread_mutex_unlock(&pool->mutex);
    }
}

// Frees a pool whose workers have all ended (or never started).
void _pool_free(thread_pool_t *pool) {
    _pool_job *job = pool->head;
    while (job) {
        _pool_job *next = job->next;
        free(job);
        job = next;
    }
    // The array is null when its own allocation failed in _pool_create; free accepts that. The
    // mutex and both conditions must have been initialised by now.
    free(pool->workers);
    thread_cond_destroy(&pool->idle_cond);
    thread_cond_destroy(&pool->work_cond);
    thread_mutex_destroy(&pool->mutex);
    free(pool);
}

bool _pool_enqueue(thread_pool_t *pool, thread_pool_job_fn fn, void *user, bool at_front) {
    if (!pool || !fn) {
        return false;
    }
    _pool_job *job = static_cast<_pool_job *>(malloc(sizeof(_pool_job)));
    if (!job) {
        return false;
    }
    job->fn = fn;
    job->user = user;
    job->next = nullptr;

    thread_mutex_lock(&pool->mutex);
    // Checked under the mutex that thread_pool_destroy holds to set the flag: a job is either
    // linked before stopping, and so still run, or refused here and its record freed.
    if (pool->stopping) {
        thread_mutex_unlock(&pool->mutex);
        free(job);
        return false;
    }
    // Front jobs come out newest first: with X queued, putting A and then B at the front gives the
    // order B, A, X. On an empty queue the new job is also the tail.
    if (at_front) {
        job->next = pool->head;
        pool->head = job;
        if (!pool->tail) {
            pool->tail = job;
        }
    } else {
        if (pool->tail) {
            pool->tail->next = job;
        } else {
            pool->head = job;
        }
        pool->tail = job;
    }
    pool->queued++;
    // One new job needs one worker. If none is asleep the signal has no effect, but a busy worker
    // checks head before it sleeps and finds the job.
    thread_cond_signal(&pool->work_cond);
    thread_mutex_unlock(&pool->mutex);
    return true;
}

} // namespace

namespace {

thread_pool_t *_pool_create(uint32_t thread_count, bool background) {
    if (thread_count == 0) {
        thread_count = thread_hardware_concurrency();
    }
    // Zeroed memory already is the empty state: no jobs, both counters at 0, not stopping. Until
    // both conditions exist, each failure below undoes just the steps done so far; _pool_free
    // serves after that.
    thread_pool_t *pool = static_cast<thread_pool_t *>(calloc(1, sizeof(thread_pool_t)));
    if (!pool) {
        return nullptr;
    }
    if (!thread_mutex_init(&pool->mutex)) {
        free(pool);
        return nullptr;
    }
    if (!thread_cond_init(&pool->work_cond)) {
        thread_mutex_destroy(&pool->mutex);
        free(pool);
        return nullptr;
    }
    if (!thread_cond_init(&pool->idle_cond)) {
        thread_cond_destroy(&pool->work_cond);
        thread_mutex_destroy(&pool->mutex);
        free(pool);
        return nullptr;
    }
    // Must be set before the first thread starts, since workers read it without the lock.
    pool->background = background ? 1 : 0;
    pool->workers = static_cast<thread_t **>(calloc(thread_count, sizeof(thread_t *)));
    if (!pool->workers) {
        _pool_free(pool);
        return nullptr;
    }
    // The first failed start ends the loop, and the pool goes on with the workers it has.
    for (uint32_t i = 0; i < thread_count; ++i) {
        thread_t *worker = thread_create(_pool_worker, pool);
        if (!worker) {
            break;
        }
        pool->workers[pool->worker_count++] = worker;
    }
    // With no thread started nobody else uses the pool, so it can be freed without stopping or
    // joining.
    if (pool->worker_count == 0) {
        logger_log(LOG_ERROR, _TAG, "Failed to start any pool worker threads");
        _pool_free(pool);
        return nullptr;
    }
    if (pool->worker_count < thread_count) {
        logger_log(LOG_WARN, _TAG, "Requested %u pool threads, started %u", thread_count, pool->worker_count);
    }
    logger_log(LOG_DEBUG, _TAG, "Thread pool created with %u worker(s)", pool->worker_count);
    return pool;
}

} // namespace

thread_pool_t *thread_pool_create(uint32_t thread_count) {
    return _pool_create(thread_count, false);
}

thread_pool_t *thread_pool_create_background(uint32_t thread_count) {
    return _pool_create(thread_count, true);
}

bool thread_pool_submit(thread_pool_t *pool, thread_pool_job_fn job, void *user) {
    return _pool_enqueue(pool, job, user, false);
}

bool thread_pool_submit_front(thread_pool_t *pool, thread_pool_job_fn job, void *user) {
    return _pool_enqueue(pool, job, user, true);
}

// Must not be called from a job of the same pool: that job counts as active, so the wait would
// never end.
void thread_pool_wait(thread_pool_t *pool) {
    if (!pool) {
        return;
    }
    thread_mutex_lock(&pool->mutex);
    while (pool->queued != 0 || pool->active != 0) {
        thread_cond_wait(&pool->idle_cond, &pool->mutex);
    }
    thread_mutex_unlock(&pool->mutex);
}

void thread_pool_destroy(thread_pool_t *pool) {
    if (!pool) {
        return;
    }
    thread_mutex_lock(&pool->mutex);
    pool->stopping = 1;
    // Every sleeping worker has to wake to see the flag, so one signal would not do. Workers drain
    // the queue before they return, and the joins below therefore last until the remaining jobs
    // are done.
    thread_cond_broadcast(&pool->work_cond);
    thread_mutex_unlock(&pool->mutex);
    for (uint32_t i = 0; i < pool->worker_count; ++i) {
        thread_join(pool->workers[i], nullptr);
    }
    _pool_free(pool);
}

uint32_t thread_pool_thread_count(const thread_pool_t *pool) {
    return pool ? pool->worker_count : 0;
}

uint64_t thread_pool_pending_get(thread_pool_t *pool) {
    if (!pool) {
        return 0;
    }
    // The count is a snapshot; workers and submitters may change it as soon as the mutex is
    // released.
    thread_mutex_lock(&pool->mutex);
    uint64_t queued = pool->queued;
    thread_mutex_unlock(&pool->mutex);
    return queued;
}
