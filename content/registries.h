// The registries set: the one process-wide owner of every content registry.
//
// It creates registries by type name ("block", "block_entity", "shape", "item", "climate", "weather",
// "action", "multiblock", plus whatever a plug-in or a peer brings), finds and iterates them, starts and
// stops the built-in definition kinds in a fixed order, and turns the whole set into the body of the
// REGISTRY_SYNC packet and back, so that a client's indices equal its server's.
//
// REGISTRY_SYNC body (little-endian; a string is a u16 byte length and the bytes, no terminator):
//   u16 registry count, then per registry in creation order: the type name (string), the u32 active
//   count and, in ascending index order, per active entry the u32 index and the id (string).
// Type names and ids are read into 256-byte buffers, so they are at most 255 bytes.
//
// Reading a body is the client's handling of a packet from the network, so the whole body is checked
// before anything changes: every count is bounded by the bytes that remain, and a body that is cut off,
// claims more than it holds or names more unknown registries than REGISTRIES_SYNC_NEW_MAX is refused
// with a warning and changes nothing. Within an accepted body, indices beyond a registry's index space
// and second claims of an index or an id are skipped with a warning (the first claim wins).
//
// Lock order: the set's mutex before any registry's own mutex. serialize holds the set's mutex while it
// writes each registry; iterate calls its callback with the set's mutex held, so the callback may use the
// registries it is given but must not call get, add, iterate, serialize or deserialize.
#pragma once

#include "content/registry.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct net_buffer_t;

// Registries in the set at most (the body's count is a u16).
constexpr uint16_t REGISTRIES_MAX = 0xFFFF;
// Registries that one received body may bring which this side does not have yet; each costs a
// definition array of 65,536 places.
constexpr uint32_t REGISTRIES_SYNC_NEW_MAX = 64;

typedef void (*registries_iterate_fn)(registry_t *registry, void *user);

// The set's table. The six operations come first, in this order, and are reached by plug-ins through
// their context; the fields after them belong to this module.
struct registries_t {
    // The registry of this type name, or null.
    registry_t *(*get)(const char *type_name);
    // The registry of this type name: the existing one (its size and destroy callback unchanged), or a new
    // one with index_space places (below 3 means 65536); null when it cannot be made.
    registry_t *(*add)(const char *type_name, uint32_t index_space, registry_destroy_fn destroy);
    // Number of registries, read without the mutex.
    uint16_t (*count)(void);
    // Calls fn(registry, user) for each registry in creation order, with the set's mutex held.
    void (*iterate)(registries_iterate_fn fn, void *user);
    // Writes the REGISTRY_SYNC body; false when the buffer could not take all of it (send nothing then). The
    // body last written whole is kept and copied while no registry changed since (registry_changes_get).
    bool (*serialize)(net_buffer_t *buffer);
    // Reads a REGISTRY_SYNC body and renumbers the registries it names to it; registries the body does
    // not name keep their contents, a registry this side does not have is made with 65,536 places and
    // no destroy callback. False when the body is refused or a registry cannot be made.
    bool (*deserialize)(net_buffer_t *buffer);

    registry_t **registries; // in creation order
    std::atomic<uint16_t> registry_count;
    uint16_t capacity;          // starts at 4, doubles
    thread_mutex_t mutex;       // guards the array
    std::atomic<uint8_t> ready; // set once the operations are filled in
};
static_assert(offsetof(registries_t, get) == 0);
static_assert(offsetof(registries_t, add) == 8);
static_assert(offsetof(registries_t, count) == 16);
static_assert(offsetof(registries_t, iterate) == 24);
static_assert(offsetof(registries_t, serialize) == 32);
static_assert(offsetof(registries_t, deserialize) == 40);

// The process-wide set; reach it through registries_instance_get.
extern registries_t g_registries;

// Brings the set up and starts the built-in definition kinds; returns the table (the same one when it is
// already up), or null after logging why.
registries_t *registries_init(void);
// Stops the definition kinds, then destroys every registry of the set. The argument is ignored; nothing
// happens when the set is not up. A later registries_init starts from scratch.
void registries_shutdown(registries_t *registries);
// The table while the set is up, else null. Any thread.
registries_t *registries_instance_get(void);
