// Reclamation of shared data that other threads read without a lock.
//
// Definitions in registries, asset content, action tables and the like are published through a pointer
// and read by any thread without the owner's lock. When a reload replaces such an object, its owner first
// makes it unreachable (a new pointer is stored, the table entry is gone) and then hands it to
// reclaim_defer; the object is freed once no reader can still hold it. This is userspace RCU (the
// "bulletproof" flavour of liburcu, which needs no per-thread registration): a reader brackets its use of
// shared data with a read section, and a deferred free runs only after every read section that was open
// when it was deferred has ended. Read sections that begin later cannot reach the object any more.
//
// Read side: reclaim_read_lock / reclaim_read_unlock (or a reclaim_read_scope_t on the stack) on any
// thread, without setup. Sections nest and cost a few nanoseconds; they never block and never wait for a
// writer. Everything a thread reached through a published pointer inside a section stays allocated and
// unchanged until its outermost section ends, however many reloads happen meanwhile. Keep sections
// short: a section delays every deferred free in the process, so a thread must not sit in one while it
// waits for work, sleeps or runs a loop without end; a long-running thread takes a section per job, tick
// or frame. Inside a section never call reclaim_barrier or reclaim_synchronize (nor a shutdown that does),
// and never wait for a thread that might.
//
// Write side: reclaim_defer(fn, object) queues fn(object); it never blocks and may be called with locks
// held and inside a read section. The frees run on the library's reclaimer thread, in no particular order
// relative to other threads, so fn must only free memory (it must not take module locks or call back into
// the owner). reclaim_barrier waits until every free queued before it has run; owners call it when they
// shut down, with no lock held that a reader might wait for, so that nothing they own is freed after they
// are gone.
//
// Threads: liburcu runs one reclaimer thread of its own, started by the first deferred free.
#pragma once

#include <cstdint>

// ---- read side

// Opens a read section on the calling thread (sections nest).
void reclaim_read_lock(void);
// Closes the innermost read section of the calling thread.
void reclaim_read_unlock(void);
// True while the calling thread is inside a read section.
bool reclaim_read_held(void);

// A read section for the lifetime of the object.
class reclaim_read_scope_t {
public:
    reclaim_read_scope_t() { reclaim_read_lock(); }
    ~reclaim_read_scope_t() { reclaim_read_unlock(); }
    reclaim_read_scope_t(const reclaim_read_scope_t &) = delete;
    reclaim_read_scope_t &operator=(const reclaim_read_scope_t &) = delete;
};

// ---- write side

typedef void (*reclaim_free_fn)(void *object);

// Runs fn(object) on the reclaimer thread once every read section open now has ended. The object must
// already be unreachable for readers that start later. Never blocks. Null fn or object does nothing and
// returns true. When the queue record cannot be allocated the object is left allocated (leaking it is
// safe, freeing it under a reader is not): the error "Failed to defer a free, leaking %p" is logged and
// the result is false.
bool reclaim_defer(reclaim_free_fn fn, void *object);
// Waits until every free deferred before the call has run. Returns at once when none is outstanding.
// Must not be called inside a read section or from a deferred free.
void reclaim_barrier(void);
// Waits until every read section open at the call has ended. Same restrictions as reclaim_barrier.
void reclaim_synchronize(void);
// Frees deferred and not yet run, over the whole process.
uint64_t reclaim_pending(void);
