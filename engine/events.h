// Event bus: announcements between the modules and threads of one process.
//
// Event types are registered by name ("domain:name", such as "config:changed") and get a small numeric id;
// listeners subscribe a function and a user pointer to a type. events_dispatch copies the payload and
// queues it; one dispatcher thread delivers every event to the listeners of its type. Dispatching never
// runs a listener on the caller's thread and never waits for listeners.
//
// Ordering: events are delivered one at a time, in the order in which the dispatch calls were queued,
// whatever their types; the listeners of one event run in the order in which they were added. A listener
// removed while an event is being delivered still receives that event; a listener added meanwhile does not.
// Who receives an event is settled when its delivery begins: a listener added while the event is queued
// receives it. An event of a type that nobody listens to may wait in the queue until the dispatcher is next
// woken (by an event that someone listens to, a new listener, a flush or a backlog).
//
// Every function may be called from any thread, listeners included: listeners run without the bus lock,
// so they may dispatch, listen and unlisten. All listeners of the process share the one dispatcher thread,
// so a listener that blocks delays every later event. events_flush and events_shutdown must not be called
// from a listener (they would wait for the delivery they are part of).
//
// The bus is a process-wide singleton: started by events_init, stopped by events_shutdown, which first
// delivers every event still queued. Type ids and listener ids are valid until events_shutdown; a new
// events_init starts from an empty table.
#pragma once

#include <cstddef>
#include <cstdint>

// Returned by events_type_register on failure.
constexpr uint32_t EVENTS_TYPE_INVALID = 0xFFFFFFFFu;

// What a listener receives; valid only during the call. Plug-ins see this record, so its layout is fixed.
struct event_t {
    uint32_t type;    // event type id
    const void *data; // the bus's copy of the payload; null when the event has no payload
    uint64_t size;    // payload size in bytes; 0 when there is none
};
static_assert(offsetof(event_t, type) == 0);
static_assert(offsetof(event_t, data) == 8);
static_assert(offsetof(event_t, size) == 16);
static_assert(sizeof(event_t) == 24);

typedef void (*event_listener_fn)(const event_t *event, void *user);

// The bus's interface table, kept in the engine record and read by plug-ins: its layout is fixed.
struct events_iface_t {
    uint32_t (*type_register)(const char *name);
    bool (*type_unregister)(uint32_t type);
    uint64_t (*listen)(uint32_t type, event_listener_fn fn, void *user);
    bool (*unlisten)(uint64_t listener_id);
    bool (*dispatch)(uint32_t type, const void *data, uint64_t size);
};
static_assert(offsetof(events_iface_t, type_register) == 0);
static_assert(offsetof(events_iface_t, type_unregister) == 8);
static_assert(offsetof(events_iface_t, listen) == 16);
static_assert(offsetof(events_iface_t, unlisten) == 24);
static_assert(offsetof(events_iface_t, dispatch) == 32);
static_assert(sizeof(events_iface_t) == 40);

// Starts the bus and its dispatcher thread; the interface table, or null when the bus cannot start.
// A second call warns "Event bus already initialized" and returns the running bus's table.
events_iface_t *events_init(void);
// The interface table while the bus is initialized, else null.
events_iface_t *events_get(void);
// Stops accepting events, waits until the dispatcher has delivered every event already queued, then frees
// every type, listener and the interface table. Does nothing when the bus is not initialized.
void events_shutdown(void);

// Registers a type by name (1..63 characters, case-sensitive) and returns its id. A name that is already
// registered returns the existing id, which is how independent modules share a type. EVENTS_TYPE_INVALID
// when the bus is not initialized, for a bad name (with a warning) or when memory runs out.
uint32_t events_type_register(const char *name);
// Removes a type with all its listeners. Its id is never given out again; events of that type still queued
// are delivered to nobody, later dispatches to it are refused. False (with a warning) for an unknown id.
bool events_type_unregister(uint32_t type);

// Adds a listener to a type; the listener id (from 1, never reused until events_shutdown), or 0 when the
// bus is not initialized, fn is null, the type is unknown (with a warning) or memory runs out.
uint64_t events_listen(uint32_t type, event_listener_fn fn, void *user);
// Removes a listener; the others of its type keep their order. False for id 0, when the bus is not
// initialized, or (with a warning) for an unknown id.
bool events_unlisten(uint64_t listener_id);

// Copies the payload (when data is not null and size is not 0) and queues the event for the dispatcher.
// True when queued; false, without a message, when the bus is not initialized or is stopping, the type is
// unknown or memory runs out. A type without listeners accepts events and delivers them to nobody.
bool events_dispatch(uint32_t type, const void *data, uint64_t size);

// Blocks until the queue is empty and no delivery is in progress. Modules call it before they free what
// their listeners touch. Returns at once when the bus is not initialized.
void events_flush(void);
