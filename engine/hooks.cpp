/*
 * Keeps a fixed table of named points, each with a sorted list of callbacks, in one static state
 * guarded by one mutex. Registering a name yields an index into that table; attaching puts a
 * callback into the indexed point's list, and firing copies the list under the mutex, then calls
 * the copies after unlocking. Every entry point tests an atomic running flag first, so calls made
 * before hooks_init fail or do nothing without touching the mutex. An index is a position in the
 * table, so it has meaning only within the run that returned it.
 */
#include "engine/hooks.h"

#include "engine/logger.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"

#include <atomic>

namespace {

const char *const _TAG = "Hooks";

struct _attachment_t {
    uint64_t id;
    hooks_fn fn;
    // Handed back to fn as given, like owner; neither pointer is dereferenced or freed here, so
    // both stay the caller's to keep alive.
    void *user;
    plugin_context_t *owner;
    int32_t priority;
};

struct _point_t {
    char name[HOOKS_NAME_MAX + 1];
    _attachment_t attachments[HOOKS_ATTACHMENT_MAX];
    // Entries below this count are live and in ascending priority; whatever lies above it is stale
    // and is not read.
    uint32_t attachment_count;
};

struct _hooks_state_t {
    _point_t points[HOOKS_POINT_MAX];
    uint32_t point_count;
    uint64_t next_id;
    thread_mutex_t mutex;
    std::atomic<uint8_t> running;
};

// Constant initialization makes the running flag read 0 even for calls made from other static
// constructors.
constinit _hooks_state_t _state{};

bool _running(void) {
    return _state.running.load(std::memory_order_acquire) != 0;
}

// Index of the point with this name, or -1; with the mutex held.
int32_t _point_find_locked(const char *name) {
    for (uint32_t i = 0; i < _state.point_count; ++i) {
        if (string_equals(_state.points[i].name, name)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

bool _point_valid_locked(int32_t point) {
    return point >= 0 && static_cast<uint32_t>(point) < _state.point_count;
}

} // namespace

bool hooks_init(void) {
    if (_running()) {
        return true;
    }
    if (!thread_mutex_init(&_state.mutex)) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize the hooks mutex");
        return false;
    }
    _state.point_count = 0;
    // Starting at 1 keeps 0 free as the failure result of hooks_attach.
    _state.next_id = 1;
    // Stored last, with release order: a thread that reads 1 through _running also sees the mutex,
    // count and next id set up above.
    _state.running.store(1, std::memory_order_release);
    logger_log(LOG_DEBUG, _TAG, "Hooks initialized");
    return true;
}

void hooks_shutdown(void) {
    if (!_running()) {
        return;
    }
    _state.running.store(0, std::memory_order_release);
    thread_mutex_destroy(&_state.mutex);
    _state.point_count = 0;
    logger_log(LOG_DEBUG, _TAG, "Hooks shut down");
}

int32_t hooks_point_register(const char *name) {
    const uint64_t length = string_length(name);
    if (!_running() || length == 0 || length > HOOKS_NAME_MAX) {
        return -1;
    }
    thread_mutex_lock(&_state.mutex);
    // Lookup and insertion share one lock, so two threads registering the same new name get the
    // same index.
    int32_t index = _point_find_locked(name);
    if (index < 0) {
        if (_state.point_count == HOOKS_POINT_MAX) {
            thread_mutex_unlock(&_state.mutex);
            logger_log(LOG_ERROR, _TAG, "Cannot register hook point '%s': the table is full", name);
            return -1;
        }
        _point_t &point = _state.points[_state.point_count];
        // The slot may still hold a point from an earlier run, because shutdown resets only the
        // count.
        point = _point_t{};
        string_copy(point.name, name, sizeof point.name);
        index = static_cast<int32_t>(_state.point_count++);
    }
    thread_mutex_unlock(&_state.mutex);
    logger_log(LOG_DEBUG, _TAG, "Hook point '%s' (%u)", name, static_cast<uint32_t>(index));
    return index;
}

int32_t hooks_point_find(const char *name) {
    if (!_running() || !name) {
        return -1;
    }
    thread_mutex_lock(&_state.mutex);
    const int32_t index = _point_find_locked(name);
    thread_mutex_unlock(&_state.mutex);
    return index;
}

uint64_t hooks_attach(int32_t point, hooks_fn fn, void *user, plugin_context_t *owner, int32_t priority) {
    if (!_running() || !fn) {
        return 0;
    }
    thread_mutex_lock(&_state.mutex);
    if (!_point_valid_locked(point)) {
        thread_mutex_unlock(&_state.mutex);
        // The cast makes an index of -1 appear in the log as 4294967295.
        logger_log(LOG_WARN, _TAG, "Cannot attach to unknown hook point %u", static_cast<uint32_t>(point));
        return 0;
    }
    _point_t &target = _state.points[point];
    if (target.attachment_count == HOOKS_ATTACHMENT_MAX) {
        char name[HOOKS_NAME_MAX + 1];
        // The name is copied out while the mutex is held, so the message after unlocking does not
        // read the shared table.
        string_copy(name, target.name, sizeof name);
        thread_mutex_unlock(&_state.mutex);
        logger_log(LOG_WARN, _TAG, "Hook point '%s' is full", name);
        return 0;
    }
    // Walk back over every attachment of strictly greater priority, moving each one place up, so the
    // list stays ascending and equal priorities keep their attachment order.
    uint32_t slot = target.attachment_count;
    // With priorities 0, 5, 5, 10 and a new 5, slot starts at 4, the 10 moves there, and the new
    // entry lands at 3, behind the equal ones.
    while (slot > 0 && target.attachments[slot - 1].priority > priority) {
        target.attachments[slot] = target.attachments[slot - 1];
        --slot;
    }
    const uint64_t id = _state.next_id++;
    target.attachments[slot] = _attachment_t{id, fn, user, owner, priority};
    ++target.attachment_count;
    thread_mutex_unlock(&_state.mutex);
    return id;
}

bool hooks_detach(uint64_t id) {
    if (!_running() || id == 0) {
        return false;
    }
    thread_mutex_lock(&_state.mutex);
    for (uint32_t p = 0; p < _state.point_count; ++p) {
        _point_t &point = _state.points[p];
        for (uint32_t a = 0; a < point.attachment_count; ++a) {
            if (point.attachments[a].id != id) {
                continue;
            }
            // Closing the gap by shifting, rather than moving the last entry into it, preserves
            // the priority order.
            for (uint32_t rest = a + 1; rest < point.attachment_count; ++rest) {
                point.attachments[rest - 1] = point.attachments[rest];
            }
            --point.attachment_count;
            thread_mutex_unlock(&_state.mutex);
            return true;
        }
    }
    thread_mutex_unlock(&_state.mutex);
    return false;
}

void hooks_fire_tick(int32_t point, float seconds) {
    if (!_running()) {
        return;
    }
    // The snapshot lives on the stack, so callbacks can change the point's list without disturbing
    // this loop.
    _attachment_t copy[HOOKS_ATTACHMENT_MAX];
    thread_mutex_lock(&_state.mutex);
    if (!_point_valid_locked(point)) {
        thread_mutex_unlock(&_state.mutex);
        return;
    }
    const _point_t &source = _state.points[point];
    const uint32_t count = source.attachment_count;
    for (uint32_t i = 0; i < count; ++i) {
        copy[i] = source.attachments[i];
    }
    thread_mutex_unlock(&_state.mutex);
    for (uint32_t i = 0; i < count; ++i) {
        copy[i].fn(copy[i].owner, seconds, copy[i].user);
    }
}
