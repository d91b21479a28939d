// Content registry: one table per kind of content (blocks, shapes, items, ...) mapping interned ids
// ("namespace:path") to small u32 indices and owning one definition record per id.
//
// Indices are what the rest of the system stores and sends, so they are chosen by hashing the id:
// 32-bit FNV-1a over the id's bytes, folded as h ^ (h >> 16), taken modulo the registry's index space N.
// A start of 0 becomes 1, so index 0 only ever goes to the registry's reserved id. A taken start probes
// upwards: the candidate after c is (c mod (N - 2)) + 1, so candidates wrap from N - 2 to 1 and N - 1 is
// reachable only as a start. When two ids share a start the one registered first keeps it, so each
// definition kind registers in a fixed order. An id keeps its index for as long as the registry lives,
// also after it was unregistered or swept and registers again; only a registry sync renumbers.
//
// Definitions: registry_register takes ownership of the definition it is given. Lookups by index
// (registry_def_by_index) take no lock and serve hot loops on every thread, so a definition that a
// rescan replaces, unregisters, sweeps or that a sync drops is retired rather than destroyed on the spot.
// Retired definitions (and the entries a sync drops) wait in the registry until registry_retired_release,
// which registry_ready_dispatch calls at the end of every rescan: by then the tables that a definition
// kind builds from its registry (the action index, the climate defaults) no longer point at them. The
// release hands them to deferred reclamation (engine/reclaim.h): the destroy callback runs on the
// reclaimer thread once every read section open at the release has ended. Memory therefore holds at most
// the definitions of one rescan more than the registry's current ones.
//
// Readers: a definition or entry obtained from any lookup (by index, by id, by iteration) stays valid
// while the reader stays inside the reclaim read section it obtained it in, across any number of rescans;
// outside a read section it is valid only until the next rescan, sync or unregistration, which on another
// thread may come at any moment. Readers on threads where rescans can run concurrently (every thread but
// the one rescanning) therefore look definitions up and use them inside one read section, and look them
// up again in the next. Readers that hold a lock the rescanning thread also holds while it registers need
// no section while they hold it. registry_destroy destroys everything the registry still owns and waits
// for its released batches, so nothing it owned outlives it; no reader may remain by then.
//
// Rescans are one sweep: registry_sweep_begin, then registry_register (or registry_sweep_keep for an id
// whose asset exists but could not be read) for every id still backed by an asset, then
// registry_sweep_end, which drops the rest; each rescan ends with registry_ready_dispatch.
//
// Events (types "registry:registered", "registry:unregistered", "registry:ready", registered when a
// registry is created; payloads below) are dispatched after the registry's mutex is released.
//
// Concurrency: every operation except registry_def_by_index and registry_type_name takes the registry's
// own mutex, which is not re-entrant: callbacks of registry_iterate and the destroy callback run with
// it held and must not call operations of the same registry (registry_def_by_index and operations of
// other registries are fine).
//
// Null arguments: every operation accepts a null registry or id and then returns REGISTRY_INDEX_INVALID,
// false, 0 or null, changing nothing; registry_register with a registry but a null id destroys the
// definition passed to it.
#pragma once

#include "engine/events.h"

#include <cstddef>
#include <cstdint>

struct net_buffer_t;
struct registry_t;

// Returned by the index operations when there is no index.
constexpr uint32_t REGISTRY_INDEX_INVALID = 0xFFFFFFFFu;
// Index space used when registry_create is given one below 3.
constexpr uint32_t REGISTRY_INDEX_SPACE_DEFAULT = 65536;

// One per id ever registered. Plug-ins read these records, so the layout is fixed.
struct registry_entry_t {
    const char *id;      // interned "namespace:path"
    uint32_t index;      // the id's index
    void *definition;    // null while inactive (and for ids that only a peer's sync introduced)
    uint8_t active;      // 1 while registered
    uint32_t generation; // sweep generation of the last registration or keep
};
static_assert(offsetof(registry_entry_t, id) == 0);
static_assert(offsetof(registry_entry_t, index) == 8);
static_assert(offsetof(registry_entry_t, definition) == 16);
static_assert(offsetof(registry_entry_t, active) == 24);
static_assert(offsetof(registry_entry_t, generation) == 28);
static_assert(sizeof(registry_entry_t) == 32);

// Payload of "registry:registered" and "registry:unregistered" (24 bytes). The pointers are interned
// strings, valid for the life of the process.
struct registry_event_entry_t {
    const char *type_name;
    const char *id;
    uint32_t index;
    uint32_t reserved; // 0
};
static_assert(offsetof(registry_event_entry_t, type_name) == 0);
static_assert(offsetof(registry_event_entry_t, id) == 8);
static_assert(offsetof(registry_event_entry_t, index) == 16);
static_assert(sizeof(registry_event_entry_t) == 24);

// Payload of "registry:ready" (16 bytes).
struct registry_event_ready_t {
    const char *type_name;
    uint32_t count;    // active entries
    uint32_t reserved; // 0
};
static_assert(offsetof(registry_event_ready_t, type_name) == 0);
static_assert(offsetof(registry_event_ready_t, count) == 8);
static_assert(sizeof(registry_event_ready_t) == 16);

typedef void (*registry_destroy_fn)(void *definition);
typedef void (*registry_iterate_fn)(const registry_entry_t *entry, void *user);

// A new registry of the type name with N places (below 3 means 65536) and an optional destroy callback;
// null when the name cannot be interned or memory runs out. The definition array of N pointers is
// allocated here at its full size and never moves.
registry_t *registry_create(const char *type_name, uint32_t index_space, registry_destroy_fn destroy);
// Destroys every definition (current and retired) through the destroy callback and frees everything.
// Waits for the registry's released batches first (reclaim_barrier): call it with no lock held that a
// reader might wait for, and never inside a read section.
void registry_destroy(registry_t *registry);
// Sets the id that always takes index 0 (null clears it).
void registry_index0_reserve(registry_t *registry, const char *id);

// Registers the definition under the id, taking ownership of it; returns the id's index. A known id
// keeps its index (its previous definition, when different, is retired). REGISTRY_INDEX_INVALID for a
// null registry (the definition is left alone), or after destroying the definition when the id is null
// or cannot be interned, memory runs out or no index is free. Logs "Registering '%s' to registry type
// '%s'" (debug, tag "Registry") and dispatches "registry:registered" on success.
uint32_t registry_register(registry_t *registry, const char *id, void *definition);
// Deactivates an active entry: its definition is retired, its index stays reserved for the id.
// Dispatches "registry:unregistered". True when an active entry was deactivated.
bool registry_unregister(registry_t *registry, const char *id);

// Starts a new sweep generation (never 0).
void registry_sweep_begin(registry_t *registry);
// Marks an active entry as current in this sweep; returns whether it was active.
bool registry_sweep_keep(registry_t *registry, const char *id);
// Drops every active entry with a definition that this sweep neither registered nor kept (the reserved
// id and entries without a definition are never dropped); logs "Dropped '%s' from registry type '%s'
// (asset gone)" for each and dispatches "registry:unregistered" for each. Returns the number dropped;
// 0 before the first sweep began.
uint32_t registry_sweep_end(registry_t *registry);

// Index of the id's active entry, or REGISTRY_INDEX_INVALID.
uint32_t registry_index_get(registry_t *registry, const char *id);
// The active entry at the index, or null.
const registry_entry_t *registry_entry_by_index(registry_t *registry, uint32_t index);
// The definition at the index, or null (also for an index at or beyond N). Takes no lock.
void *registry_def_by_index(const registry_t *registry, uint32_t index);
// The id's active entry, or null.
const registry_entry_t *registry_entry_by_name(registry_t *registry, const char *id);
// The definition of the id's active entry, or null.
void *registry_def_get(registry_t *registry, const char *id);
// Number of active entries.
uint32_t registry_count(registry_t *registry);
// One more than the highest index placed since creation or the last sync; loops over indices stop here.
uint32_t registry_slot_count(registry_t *registry);
// The interned type name, or null for a null registry. Takes no lock.
const char *registry_type_name(const registry_t *registry);
// Calls fn(entry, user) for every active entry in index order, with the registry's mutex held.
void registry_iterate(registry_t *registry, registry_iterate_fn fn, void *user);
// Ends a rescan: releases what it retired (registry_retired_release), then dispatches "registry:ready" with
// the type name and the active count.
void registry_ready_dispatch(registry_t *registry);
// The reload hook of a definition kind: listens for "assets:load_finished" with the kind's rescan and returns
// the listener. 0 when the bus cannot take it, after the warning "Not listening for asset loads; <what> won't
// refresh on reload" under the kind's log tag.
uint64_t registry_reload_listen(event_listener_fn rescan, const char *log_tag, const char *what);
// Removes the reload hook (0: none) and zeroes it, then waits for events in flight (events_flush), so no rescan
// runs once it returns.
void registry_reload_unlisten(uint64_t *listener);
// Hands every definition and entry retired since the last release to deferred reclamation. Callers that
// change a registry outside rescans (registrations by plug-ins and scripts) call it once nothing they
// built from the registry points at what they replaced; until then retired definitions stay allocated.
void registry_retired_release(registry_t *registry);

// Registry sync records. A record is the type name (string), the u32 active count and, in ascending
// index order, per active entry the u32 index and the id (string).
// Writes the whole record; true when the buffer took all of it.
bool registry_serialize(registry_t *registry, net_buffer_t *buffer);
// Writes the record without the type name.
bool registry_entries_write(registry_t *registry, net_buffer_t *buffer);
// A process-wide count that grows with every change to what the sync record of any registry holds (a
// registry created or destroyed, an id registered, reactivated, unregistered, swept or renumbered by a sync):
// a record written after reading the count stays current for as long as the count stays the same. Never 0.
uint64_t registry_changes_get(void);
// Reads a record without the type name (as registry_entries_write writes it) from a peer and renumbers
// the registry to it: afterwards the registry holds exactly the peer's ids at the peer's indices, local
// definitions following their ids, ids only the peer has active without a definition, local ids the peer
// lacks removed (their definitions retired). The record is checked whole before anything changes: a
// count larger than the bytes left can hold or a truncated record is refused with a warning, leaves the
// registry as it was and returns false. Within an accepted record an index at or beyond N is skipped with
// a warning, and a second claim of an index or a second record of an id is skipped with a warning (the
// first wins). No registry event is dispatched.
bool registry_entries_read(registry_t *registry, net_buffer_t *buffer);

// Parses an optional "#" and exactly 3 or 6 hexadecimal digits into 0xRRGGBB (3 digits are doubled:
// "abc" is 0xAABBCC). False, leaving out untouched, for anything else.
bool registry_color_rgb24_parse(const char *text, uint32_t *out);
// Builds "<template id>/<material namespace>.<material path>" (base:planks + base:oak gives
// base:planks/base.oak) into out. False when the material id has no ":" followed by at least one
// character, when the material part exceeds 255 characters, or when the whole text does not fit in size.
bool registry_variant_id(const char *template_id, const char *material_id, char *out, size_t size);
