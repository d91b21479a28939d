#include "engine/events.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t _NAME_CAPACITY = 64; // 63 characters and the NUL
constexpr uint32_t _TYPES_INITIAL = 8;
constexpr uint32_t _LISTENERS_INITIAL = 4;
// Queued events after which the dispatcher is woken even when nobody listens to the latest one.
constexpr uint32_t _QUIET_BACKLOG = 64;

struct _listener_t {
    uint64_t id;
    event_listener_fn fn;
    void *user;
};

struct _type_entry_t {
    char name[_NAME_CAPACITY];
    uint8_t active;
    _listener_t *listeners;
    uint32_t listener_count;
    uint32_t listener_capacity;
};

// A queued event. The leading event_t is what listeners receive.
struct _node_t {
    event_t event;
    _node_t *next;
};

// The whole bus. One mutex guards everything but the initialized flag, which every entry point reads
// without the lock.
struct _bus_t {
    _type_entry_t *types;
    uint32_t type_count;
    uint32_t type_capacity;
    uint64_t next_listener_id;

    _node_t *head;
    _node_t *tail;
    uint32_t queued; // events in the queue

    thread_t *thread;
    uint8_t running; // the dispatcher keeps waiting for work
    uint8_t busy;    // the dispatcher is delivering an event outside the lock

    thread_mutex_t mutex;
    thread_cond_t work; // signalled when an event is queued, broadcast at shutdown
    thread_cond_t idle; // broadcast when the queue becomes empty after a delivery

    events_iface_t *iface;
};

_bus_t _bus;
std::atomic<uint8_t> _initialized{0};

bool _is_initialized() {
    return _initialized.load(std::memory_order_acquire) != 0;
}

// Holds the bus mutex for a scope; may be released early.
class _lock_t {
public:
    _lock_t() { thread_mutex_lock(&_bus.mutex); }
    ~_lock_t() { unlock(); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;

    void unlock() {
        if (held_) {
            held_ = false;
            thread_mutex_unlock(&_bus.mutex);
        }
    }

private:
    bool held_ = true;
};

// The entry of an active type, or null. Called with the lock held.
_type_entry_t *_active_type(uint32_t type) {
    if (type >= _bus.type_count || !_bus.types[type].active) {
        return nullptr;
    }
    return &_bus.types[type];
}

void _free_node(_node_t *node) {
    mem_free_q(const_cast<void *>(node->event.data));
    mem_free_q(node);
}

void *_dispatcher_main(void *) {
    logger_log(LOG_DEBUG, "Events", "Event thread started");
    thread_mutex_lock(&_bus.mutex);
    for (;;) {
        if (!_bus.head) {
            if (!_bus.running) {
                break;
            }
            thread_cond_wait(&_bus.work, &_bus.mutex);
            continue;
        }
        _node_t *node = _bus.head;
        _bus.head = node->next;
        if (!_bus.head) {
            _bus.tail = nullptr;
        }
        --_bus.queued;

        // Listeners are called from a copy of the array so that they run without the lock and may change
        // the listener list themselves; the copy fixes who receives this event.
        _listener_t *snapshot = nullptr;
        uint32_t count = 0;
        const _type_entry_t *entry = _active_type(node->event.type);
        if (entry && entry->listener_count > 0) {
            snapshot = static_cast<_listener_t *>(mem_alloc_q(entry->listener_count * sizeof(_listener_t)));
            if (snapshot) {
                count = entry->listener_count;
                memcpy(snapshot, entry->listeners, count * sizeof(_listener_t));
            }
        }
        _bus.busy = 1;
        thread_mutex_unlock(&_bus.mutex);

        for (uint32_t i = 0; i < count; ++i) {
            snapshot[i].fn(&node->event, snapshot[i].user);
        }
        mem_free_q(snapshot);
        _free_node(node);

        thread_mutex_lock(&_bus.mutex);
        _bus.busy = 0;
        if (!_bus.head) {
            thread_cond_broadcast(&_bus.idle);
        }
    }
    thread_mutex_unlock(&_bus.mutex);
    logger_log(LOG_DEBUG, "Events", "Event thread stopped");
    return nullptr;
}

// Frees every type with its listeners and every queued event. Called when no other thread uses the bus.
void _free_state() {
    for (uint32_t i = 0; i < _bus.type_count; ++i) {
        mem_free_q(_bus.types[i].listeners);
    }
    mem_free_q(_bus.types);
    _bus.types = nullptr;
    _bus.type_count = 0;
    _bus.type_capacity = 0;
    while (_bus.head) {
        _node_t *next = _bus.head->next;
        _free_node(_bus.head);
        _bus.head = next;
    }
    _bus.tail = nullptr;
    _bus.queued = 0;
}

} // namespace

events_iface_t *events_init(void) {
    if (_is_initialized()) {
        logger_log(LOG_WARN, "Events", "Event bus already initialized");
        return _bus.iface;
    }
    _bus = _bus_t{};
    _bus.next_listener_id = 1;
    if (!thread_mutex_init(&_bus.mutex)) {
        logger_log(LOG_ERROR, "Events", "Failed to initialize event bus mutex");
        return nullptr;
    }
    if (!thread_cond_init(&_bus.work)) {
        logger_log(LOG_ERROR, "Events", "Failed to initialize event bus state");
        thread_mutex_destroy(&_bus.mutex);
        return nullptr;
    }
    if (!thread_cond_init(&_bus.idle)) {
        logger_log(LOG_ERROR, "Events", "Failed to initialize event bus state");
        thread_cond_destroy(&_bus.work);
        thread_mutex_destroy(&_bus.mutex);
        return nullptr;
    }
    _bus.iface = static_cast<events_iface_t *>(mem_alloc_q(sizeof(events_iface_t)));
    if (!_bus.iface) {
        logger_log(LOG_ERROR, "Events", "Failed to initialize event bus state");
        thread_cond_destroy(&_bus.idle);
        thread_cond_destroy(&_bus.work);
        thread_mutex_destroy(&_bus.mutex);
        return nullptr;
    }
    _bus.iface->type_register = events_type_register;
    _bus.iface->type_unregister = events_type_unregister;
    _bus.iface->listen = events_listen;
    _bus.iface->unlisten = events_unlisten;
    _bus.iface->dispatch = events_dispatch;

    _bus.running = 1;
    _bus.thread = thread_create(_dispatcher_main, nullptr);
    if (!_bus.thread) {
        logger_log(LOG_ERROR, "Events", "Failed to create event bus thread");
        _bus.running = 0;
        mem_free_q(_bus.iface);
        _bus.iface = nullptr;
        thread_cond_destroy(&_bus.idle);
        thread_cond_destroy(&_bus.work);
        thread_mutex_destroy(&_bus.mutex);
        return nullptr;
    }
    _initialized.store(1, std::memory_order_release);
    logger_log(LOG_DEBUG, "Events", "Event bus initialized");
    return _bus.iface;
}

events_iface_t *events_get(void) {
    return _is_initialized() ? _bus.iface : nullptr;
}

void events_shutdown(void) {
    if (!_is_initialized()) {
        return;
    }
    logger_log(LOG_DEBUG, "Events", "Event bus shutting down");
    {
        _lock_t lock;
        _bus.running = 0;
        thread_cond_broadcast(&_bus.work);
    }
    // The dispatcher delivers everything still queued before it stops; dispatch refuses new events from
    // here on, while registration, listen and unlisten keep working for the listeners still running.
    thread_join(_bus.thread, nullptr);
    _bus.thread = nullptr;
    _initialized.store(0, std::memory_order_release);

    _free_state();
    _bus.next_listener_id = 1;
    _bus.busy = 0;
    thread_cond_destroy(&_bus.idle);
    thread_cond_destroy(&_bus.work);
    thread_mutex_destroy(&_bus.mutex);
    mem_free_q(_bus.iface);
    _bus.iface = nullptr;
    logger_log(LOG_DEBUG, "Events", "Event bus shut down");
}

uint32_t events_type_register(const char *name) {
    if (!_is_initialized()) {
        return EVENTS_TYPE_INVALID;
    }
    if (!name || name[0] == '\0' || strnlen(name, _NAME_CAPACITY) >= _NAME_CAPACITY) {
        logger_log(LOG_WARN, "Events", "Invalid event type name '%s'", name ? name : "(null)");
        return EVENTS_TYPE_INVALID;
    }
    uint32_t id = EVENTS_TYPE_INVALID;
    {
        _lock_t lock;
        for (uint32_t i = 0; i < _bus.type_count; ++i) {
            if (_bus.types[i].active && strcmp(_bus.types[i].name, name) == 0) {
                return i;
            }
        }
        if (_bus.type_count == _bus.type_capacity) {
            uint32_t capacity = _bus.type_capacity ? _bus.type_capacity * 2 : _TYPES_INITIAL;
            auto *grown = static_cast<_type_entry_t *>(mem_realloc_q(_bus.types, capacity * sizeof(_type_entry_t)));
            if (!grown) {
                lock.unlock();
                logger_log(LOG_ERROR, "Events", "Failed to allocate memory for event type '%s'", name);
                return EVENTS_TYPE_INVALID;
            }
            _bus.types = grown;
            _bus.type_capacity = capacity;
        }
        id = _bus.type_count++;
        _type_entry_t &entry = _bus.types[id];
        entry = _type_entry_t{};
        string_copy(entry.name, name, sizeof entry.name);
        entry.active = 1;
    }
    logger_log(LOG_DEBUG, "Events", "Registered event type '%s' (%u)", name, id);
    return id;
}

bool events_type_unregister(uint32_t type) {
    if (!_is_initialized()) {
        return false;
    }
    char name[_NAME_CAPACITY];
    {
        _lock_t lock;
        _type_entry_t *entry = _active_type(type);
        if (!entry) {
            lock.unlock();
            logger_log(LOG_WARN, "Events", "Cannot unregister unknown event type %u", type);
            return false;
        }
        memcpy(name, entry->name, sizeof name);
        mem_free_q(entry->listeners);
        *entry = _type_entry_t{};
    }
    logger_log(LOG_DEBUG, "Events", "Unregistered event type '%s' (%u)", name, type);
    return true;
}

uint64_t events_listen(uint32_t type, event_listener_fn fn, void *user) {
    if (!_is_initialized() || !fn) {
        return 0;
    }
    _lock_t lock;
    _type_entry_t *entry = _active_type(type);
    if (!entry) {
        lock.unlock();
        logger_log(LOG_WARN, "Events", "Cannot listen to unknown event type %u", type);
        return 0;
    }
    if (entry->listener_count == entry->listener_capacity) {
        uint32_t capacity = entry->listener_capacity ? entry->listener_capacity * 2 : _LISTENERS_INITIAL;
        auto *grown = static_cast<_listener_t *>(mem_realloc_q(entry->listeners, capacity * sizeof(_listener_t)));
        if (!grown) {
            lock.unlock();
            logger_log(LOG_ERROR, "Events", "Failed to allocate memory for listener on event type %u", type);
            return 0;
        }
        entry->listeners = grown;
        entry->listener_capacity = capacity;
    }
    uint64_t id = _bus.next_listener_id++;
    entry->listeners[entry->listener_count++] = _listener_t{id, fn, user};
    // Queued events nobody listened to may not have woken the dispatcher (see events_dispatch); this listener
    // may be waiting for one of them.
    if (_bus.head) {
        thread_cond_signal(&_bus.work);
    }
    return id;
}

bool events_unlisten(uint64_t listener_id) {
    if (!_is_initialized() || listener_id == 0) {
        return false;
    }
    {
        _lock_t lock;
        for (uint32_t t = 0; t < _bus.type_count; ++t) {
            _type_entry_t &entry = _bus.types[t];
            for (uint32_t i = 0; i < entry.listener_count; ++i) {
                if (entry.listeners[i].id == listener_id) {
                    mem_move(&entry.listeners[i], &entry.listeners[i + 1],
                             (entry.listener_count - i - 1) * sizeof(_listener_t));
                    --entry.listener_count;
                    return true;
                }
            }
        }
    }
    logger_log(LOG_WARN, "Events", "Cannot unlisten unknown listener %llu",
               static_cast<unsigned long long>(listener_id));
    return false;
}

bool events_dispatch(uint32_t type, const void *data, uint64_t size) {
    if (!_is_initialized()) {
        return false;
    }
    auto *node = static_cast<_node_t *>(mem_alloc_q(sizeof(_node_t)));
    if (!node) {
        return false;
    }
    *node = _node_t{{type, nullptr, 0}, nullptr};
    if (data && size > 0) {
        void *copy = mem_alloc_q(static_cast<size_t>(size));
        if (!copy) {
            mem_free_q(node);
            return false;
        }
        memcpy(copy, data, static_cast<size_t>(size));
        node->event.data = copy;
        node->event.size = size;
    }
    {
        _lock_t lock;
        const _type_entry_t *entry = _bus.running ? _active_type(type) : nullptr;
        if (entry) {
            if (_bus.tail) {
                _bus.tail->next = node;
            } else {
                _bus.head = node;
            }
            _bus.tail = node;
            ++_bus.queued;
            // Only an event that someone listens to needs the dispatcher now. One that nobody listens to has
            // nothing to do but be freed in its turn, so it waits for the next wake: a listened event, a new
            // listener, a flush, shutdown or a backlog of them. Waking the dispatcher for each cost a switch
            // of threads per event, such as one per file of an asset load where nobody shows the progress.
            if (entry->listener_count > 0 || _bus.queued >= _QUIET_BACKLOG) {
                thread_cond_signal(&_bus.work);
            }
            lock.unlock();
            logger_log(LOG_DEBUG, "Events", "Dispatched event type %u (size=%zu)", type, static_cast<size_t>(size));
            return true;
        }
    }
    _free_node(node);
    return false;
}

void events_flush(void) {
    if (!_is_initialized()) {
        return;
    }
    _lock_t lock;
    // Events nobody listens to may be waiting without a wake, and another thread may post one while this waits
    // (after the dispatcher reported the queue empty and went back to sleep), so every round wakes the dispatcher
    // while the queue holds anything.
    while (_bus.head || _bus.busy) {
        if (_bus.head) {
            thread_cond_signal(&_bus.work);
        }
        thread_cond_wait(&_bus.idle, &_bus.mutex);
    }
}
