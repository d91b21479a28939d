// Threads, mutexes, condition variables, once-flags, sleeps and worker pools.
//
// A thin layer over POSIX threads: no other module calls the system's threading
// interface directly. Worker pools run jobs (a function and a user pointer) on a
// fixed set of threads from one FIFO queue; urgent jobs can be put at its head.
#pragma once

#include <pthread.h>

#include <cstdint>

// A started thread; released by exactly one of thread_join or thread_detach.
struct thread_t;

// A non-recursive mutex, embedded in the records of the modules that use it.
struct thread_mutex_t {
    pthread_mutex_t handle;
};

// A condition variable, embedded likewise.
struct thread_cond_t {
    pthread_cond_t handle;
};

typedef void *(*thread_fn)(void *arg);
typedef void (*thread_once_fn)(void);
typedef void (*thread_pool_job_fn)(void *user);

// Starts fn(arg) on a new thread; null for a null function or when the thread cannot start
// (the latter logs "Failed to create thread").
thread_t *thread_create(thread_fn fn, void *arg);
// Waits for the thread, stores its result when result is not null and frees the handle.
// False for a null thread or when the join fails.
bool thread_join(thread_t *thread, void **result);
// Lets the thread run on by itself and frees the handle; null is ignored.
void thread_detach(thread_t *thread);

// Sleeps for the whole time; an interrupted sleep goes on for the time that remains.
void thread_sleep_ms(uint32_t milliseconds);
void thread_sleep_us(uint64_t microseconds);
// Sleeps until the monotonic clock (the one of time_monotonic_us_get) reaches the time, in microseconds;
// returns at once for a time already past. Sleeping to absolute deadlines keeps a periodic loop from
// drifting by the time its own work and the wake-ups take.
void thread_sleep_until_us(uint64_t monotonic_us);

// The calling thread's system thread id.
uint64_t thread_current_id(void);
// Number of online processors, at least 1.
uint32_t thread_hardware_concurrency(void);

// Runs fn once per flag over the whole process. The flag is a u32 initialised to 0; it reads 1
// while fn runs and 2 once it has run. Callers that lose the race return only after fn finished.
// The owner may store 0 again to allow a later run. A null flag or function does nothing.
void thread_once(uint32_t *flag, thread_once_fn fn);

// Init returns false for null or when the system refuses; destroy ignores null.
bool thread_mutex_init(thread_mutex_t *mutex);
void thread_mutex_destroy(thread_mutex_t *mutex);
void thread_mutex_lock(thread_mutex_t *mutex);
// True when the mutex was taken.
bool thread_mutex_try_lock(thread_mutex_t *mutex);
void thread_mutex_unlock(thread_mutex_t *mutex);

bool thread_cond_init(thread_cond_t *cond);
void thread_cond_destroy(thread_cond_t *cond);
// Waits on the condition; the mutex must be locked by the caller. Wake-ups may be spurious.
void thread_cond_wait(thread_cond_t *cond, thread_mutex_t *mutex);
void thread_cond_signal(thread_cond_t *cond);
void thread_cond_broadcast(thread_cond_t *cond);

// A fixed set of worker threads taking jobs from one queue.
struct thread_pool_t;

// Starts a pool of thread_count workers (0: one per processor). Starts as many as it can and
// warns about a shortfall; null when none could start or the pool could not be made.
thread_pool_t *thread_pool_create(uint32_t thread_count);
// Nice steps by which the workers of a background pool lower their own priority.
constexpr int THREAD_BACKGROUND_NICE = 5;
// Makes a pool like thread_pool_create whose workers run at a lower priority than the thread that made
// it (its nice value plus THREAD_BACKGROUND_NICE, at most 19), so that bulk work (chunk generation,
// saving) yields the processor to the threads that keep time.
thread_pool_t *thread_pool_create_background(uint32_t thread_count);
// Appends a job at the tail of the queue. False for a null pool or job, when the job record
// cannot be allocated, or once destroy has begun; the job is then not run.
bool thread_pool_submit(thread_pool_t *pool, thread_pool_job_fn job, void *user);
// Inserts a job at the head of the queue: the newest front job is the next one taken.
bool thread_pool_submit_front(thread_pool_t *pool, thread_pool_job_fn job, void *user);
// Returns when no job is queued or running. Jobs submitted meanwhile extend the wait.
void thread_pool_wait(thread_pool_t *pool);
// Runs every job still queued, stops the workers and frees the pool; null is ignored.
// A job must not destroy its own pool.
void thread_pool_destroy(thread_pool_t *pool);
// Number of workers started (0 for null).
uint32_t thread_pool_thread_count(const thread_pool_t *pool);
// Number of jobs queued and not yet taken by a worker; running jobs are not counted (0 for null).
uint64_t thread_pool_pending_get(thread_pool_t *pool);
