// Deferred frees over liburcu's bulletproof flavour.
//
// The read side uses liburcu's inline fast path (_LGPL_SOURCE): a thread-local nesting counter and a copy
// of the grace-period phase, with the writer's side issuing the memory barriers (sys_membarrier).
//
// Sanitizer builds call the library's out-of-line functions instead. The inline path reads the library's
// per-thread record through a type that promises cache-line alignment the library's allocator does not
// give, which UBSan reports. Under ThreadSanitizer the ordering that the grace period gives is also told
// to the tool: every section end and every deferral releases one sync address, every deferred free
// acquires it first. Without that the tool, which cannot see inside the library, would report each free
// as racing with the last read of the object.
#if defined(__SANITIZE_THREAD__)
#define HOLMGAR_RECLAIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOLMGAR_RECLAIM_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(HOLMGAR_RECLAIM_TSAN)
#define HOLMGAR_RECLAIM_OUT_OF_LINE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define HOLMGAR_RECLAIM_OUT_OF_LINE 1
#endif
#endif

#ifndef HOLMGAR_RECLAIM_OUT_OF_LINE
#define _LGPL_SOURCE
#endif

#include "engine/reclaim.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <atomic>

// liburcu declares its per-thread reader record with C++'s thread_local when compiled as C++, which makes
// every access go through the C++ thread-local wrapper function; the record is a plain C thread-local
// variable, so it is declared as one here.
#pragma push_macro("thread_local")
#undef thread_local
#define thread_local __thread
#include <urcu/urcu-bp.h>
#pragma pop_macro("thread_local")

#ifdef HOLMGAR_RECLAIM_TSAN
#include <sanitizer/tsan_interface.h>

// ThreadSanitizer's suppressions for libraries not built with it; a program has one such list, so it is
// here, in a file every program links, with every library's lines.
// liburcu hands memory between its own threads (the records of rcu_barrier, its queue nodes) through
// synchronisation the tool cannot see; its allocations and frees are therefore not tracked. Frees that
// liburcu's thread makes on our behalf run in our code and stay tracked.
// The client's graphics libraries run their own threads (llvmpipe's rasterisers, the X connection, the
// validation layer's workers) with locking and synchronisation the tool cannot follow.
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:liburcu-bp.so\n"
           "race:libvulkan_lvp.so\n"
           "race:libLLVM\n"
           "race:libX11.so\n"
           "race:libxcb\n"
           "race:libSDL2\n"
           "race:libVkLayer_khronos_validation.so\n"
           "race:libvulkan.so\n"
           "mutex:libvulkan_lvp.so\n"
           "deadlock:libvulkan_lvp.so\n"
           "deadlock:libVkLayer_khronos_validation.so\n";
}
#endif

namespace {

struct _node_t {
    struct rcu_head head;
    reclaim_free_fn fn;
    void *object;
};

std::atomic<uint64_t> _pending{0};

#ifdef HOLMGAR_RECLAIM_TSAN
char _tsan_order;
void _order_release() {
    __tsan_release(&_tsan_order);
}
void _order_acquire() {
    __tsan_acquire(&_tsan_order);
}
#else
void _order_release() {}
void _order_acquire() {}
#endif

void _run(struct rcu_head *head) {
    _order_acquire();
    auto *node = caa_container_of(head, _node_t, head);
    node->fn(node->object);
    mem_free_q(node);
    _pending.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace

void reclaim_read_lock(void) {
    urcu_bp_read_lock();
}

void reclaim_read_unlock(void) {
    _order_release();
    urcu_bp_read_unlock();
}

bool reclaim_read_held(void) {
    return urcu_bp_read_ongoing() != 0;
}

bool reclaim_defer(reclaim_free_fn fn, void *object) {
    if (!fn || !object) {
        return true;
    }
    auto *node = static_cast<_node_t *>(mem_alloc_q(sizeof(_node_t)));
    if (!node) {
        logger_log(LOG_ERROR, "Core", "Failed to defer a free, leaking %p", object);
        return false;
    }
    node->fn = fn;
    node->object = object;
    _pending.fetch_add(1, std::memory_order_acq_rel);
    _order_release();
    urcu_bp_call_rcu(&node->head, _run);
    return true;
}

void reclaim_barrier(void) {
    if (_pending.load(std::memory_order_acquire) == 0) {
        return;
    }
    if (reclaim_read_held()) {
        logger_log(LOG_ERROR, "Core", "reclaim_barrier called inside a read section; not waiting");
        return;
    }
    urcu_bp_barrier();
}

void reclaim_synchronize(void) {
    if (reclaim_read_held()) {
        logger_log(LOG_ERROR, "Core", "reclaim_synchronize called inside a read section; not waiting");
        return;
    }
    urcu_bp_synchronize_rcu();
}

uint64_t reclaim_pending(void) {
    return _pending.load(std::memory_order_acquire);
}
