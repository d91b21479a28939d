/*
 * Hands functions from other threads to one bound thread through a queue of pointers to records
 * that live on the callers' stacks. main_thread_run queues its record and polls the state in it
 * until the pump or main_thread_unbind settles the call, or takes the record back once the
 * deadline has passed. The record dies when main_thread_run returns, so it must have left the
 * queue and the pump's hands by then. Leaving the queue happens under g_mutex, which decides
 * between withdrawing and waiting. main_thread_bind has to run first, on the thread that will
 * pump.
 */
#include "client/main_thread.h"

#include "engine/platform/thread.h"
#include "engine/platform/time.h"

#include <atomic>
#include <deque>

namespace {

enum _state_t : uint8_t { QUEUED, RUNNING, DONE, FAILED };

struct _call_t {
    main_thread_fn fn;
    void *user;
    std::atomic<uint8_t> state{QUEUED};
};

thread_mutex_t g_mutex = {PTHREAD_MUTEX_INITIALIZER};
std::deque<_call_t *> g_queue; // guarded by g_mutex
std::atomic<uint64_t> g_main{0};
std::atomic<bool> g_bound{false};
std::atomic<uint32_t> g_timeout_cap{0}; // 0: none
// How long a waiting caller sleeps between looks.
constexpr uint32_t WAIT_SLICE_MS = 1;

struct _lock_t {
    _lock_t() { thread_mutex_lock(&g_mutex); }
    ~_lock_t() { thread_mutex_unlock(&g_mutex); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
};

// Removes the call from the queue when it is still there; true when it was.
bool _withdraw_locked(_call_t *call) {
    for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
        if (*it == call) {
            g_queue.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace

void main_thread_bind(void) {
    g_main.store(thread_current_id());
    g_bound.store(true);
}

void main_thread_unbind(void) {
    // The lock is taken before g_bound falls, so a caller in main_thread_run either sees the
    // closed queue at its second check or already has its record here to be failed.
    _lock_t lock;
    g_bound.store(false);
    g_main.store(0);
    for (_call_t *call : g_queue) {
        // The caller may return right after this store, so the loop and the clear below touch only
        // the pointers, not the records.
        call->state.store(FAILED);
    }
    g_queue.clear();
}

bool main_thread_is_current(void) {
    return g_bound.load() && g_main.load() == thread_current_id();
}

main_thread_result_t main_thread_run(main_thread_fn fn, void *user, uint32_t timeout_ms) {
    if (!fn || !g_bound.load()) {
        return MAIN_THREAD_ABSENT;
    }
    if (main_thread_is_current()) {
        fn(user);
        return MAIN_THREAD_RAN;
    }
    _call_t call{fn, user};
    {
        _lock_t lock;
        if (!g_bound.load()) {
            return MAIN_THREAD_ABSENT;
        }
        g_queue.push_back(&call);
    }
    const uint32_t cap = g_timeout_cap.load();
    // The smaller limit counts: a cap of 50 with 5000 asked for gives 50 ms, a cap of 0 leaves
    // 5000.
    const uint64_t deadline = time_monotonic_ms_get() + (cap != 0 && cap < timeout_ms ? cap : timeout_ms);
    for (;;) {
        const uint8_t state = call.state.load();
        if (state == DONE || state == FAILED) {
            return state == DONE ? MAIN_THREAD_RAN : MAIN_THREAD_ABSENT;
        }
        if (state == QUEUED && time_monotonic_ms_get() >= deadline) {
            _lock_t lock;
            if (_withdraw_locked(&call)) {
                return MAIN_THREAD_NOT_TAKEN;
            }
            // The pump took it meanwhile: wait for its end.
        }
        thread_sleep_ms(WAIT_SLICE_MS);
    }
}

bool main_thread_call(main_thread_fn fn, void *user, uint32_t timeout_ms) {
    return main_thread_run(fn, user, timeout_ms) == MAIN_THREAD_RAN;
}

void main_thread_timeout_cap_set(uint32_t cap_ms) {
    g_timeout_cap.store(cap_ms);
}

void main_thread_pump(void) {
    if (!main_thread_is_current()) {
        return;
    }
    std::deque<_call_t *> calls;
    {
        _lock_t lock;
        calls.swap(g_queue);
        for (_call_t *call : calls) {
            // Set under the same lock as the swap: a caller that is past its deadline then finds
            // nothing to withdraw and keeps waiting.
            call->state.store(RUNNING);
        }
    }
    for (_call_t *call : calls) {
        call->fn(call->user);
        call->state.store(DONE); // the caller may return and free the record from here on
    }
}
