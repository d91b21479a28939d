#include "content/registry.h"

#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char *_EVENT_REGISTERED = "registry:registered";
constexpr const char *_EVENT_UNREGISTERED = "registry:unregistered";
constexpr const char *_EVENT_READY = "registry:ready";

// Smallest encoded sync entry: a u32 index and an empty string (its u16 length).
constexpr uint64_t _SYNC_ENTRY_MIN_BYTES = 4 + 2;
// Ids and type names of a sync are read into buffers of this size (at most 255 bytes each).
constexpr size_t _SYNC_TEXT_CAPACITY = 256;

// Marks an entry that the peer has not sent yet while a sync is read.
constexpr uint32_t _SYNC_UNSENT = 0xFFFFFFFFu;

static_assert(std::atomic<void *>::is_always_lock_free, "definition reads must not lock");

// Changes to what a sync record of any registry holds (registry_changes_get); bumped under the changed
// registry's mutex, so a writer that reads the count before it locks the registry sees every change counted
// at or below what it read.
std::atomic<uint64_t> g_changes{1};

void _changed() {
    g_changes.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace

struct registry_t {
    const char *type_name = nullptr;
    const char *reserved_id = nullptr;
    uint32_t index_space = 0;
    registry_destroy_fn destroy = nullptr;
    // Entry table indexed by index; empty places are null. Capacity is a power of two, at least 8.
    registry_entry_t **table = nullptr;
    uint32_t bound = 0; // one more than the highest index placed since creation or the last sync
    size_t capacity = 0;
    uint32_t active_count = 0;
    uint32_t generation = 0; // sweep generation; never 0 once a sweep has begun
    // Ids are interned, so the pointer is the key.
    std::unordered_map<const char *, registry_entry_t *> names;
    thread_mutex_t mutex{};
    // N definition pointers indexed by index: the lock-free read path. Written under the mutex.
    // The array comes zeroed from calloc, so that a new registry does not write (and, when the allocator maps it
    // afresh, touch) all N places; reads and writes go through std::atomic_ref.
    void **definitions = nullptr;
    // What left the definition array (and entries a sync dropped) since the last release; readers may still
    // hold them. registry_retired_release hands them to reclamation as one batch.
    std::vector<void *> retired_definitions;
    std::vector<registry_entry_t *> retired_entries;
    // Batches handed to reclamation and not freed yet; registry_destroy waits for them.
    std::atomic<uint32_t> batches_in_flight{0};
};

namespace {

// RAII guard for a registry's mutex.
class _lock_t {
public:
    explicit _lock_t(registry_t *registry) : mutex_(&registry->mutex) { thread_mutex_lock(mutex_); }
    ~_lock_t() { unlock(); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
    void unlock() {
        if (mutex_) {
            thread_mutex_unlock(mutex_);
            mutex_ = nullptr;
        }
    }

private:
    thread_mutex_t *mutex_;
};

uint32_t _hash_start(const char *id, uint32_t index_space) {
    uint32_t h = 0x811C9DC5u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(id); *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    uint32_t folded = h ^ (h >> 16);
    uint32_t start = folded % index_space;
    return start == 0 ? 1 : start;
}

// Looks the type up by name each time, so the id stays right however long the registry outlives a
// restart of the event bus; events are simply not sent while the bus is down.
void _dispatch(const char *event_name, const void *payload, uint64_t size) {
    uint32_t type = events_type_register(event_name);
    if (type != EVENTS_TYPE_INVALID) {
        events_dispatch(type, payload, size);
    }
}

void _dispatch_entry(const char *event_name, const char *type_name, const char *id, uint32_t index) {
    registry_event_entry_t payload{type_name, id, index, 0};
    _dispatch(event_name, &payload, sizeof payload);
}

// Destroys a definition that was never published (a failed registration).
void _destroy_now(registry_t *registry, void *definition) {
    if (definition && registry->destroy) {
        registry->destroy(definition);
    }
}

// Takes a definition out of service; it waits for the next release, since lock-free readers may still
// hold it. Without a destroy callback the registry does not own its memory, so nothing is kept. Should the
// retired list itself fail to grow, the definition is leaked rather than freed under a reader.
void _retire_definition(registry_t *registry, void *definition) {
    if (!definition || !registry->destroy) {
        return;
    }
    try {
        registry->retired_definitions.push_back(definition);
    } catch (...) {
    }
}

void _retire_entry(registry_t *registry, registry_entry_t *entry) {
    try {
        registry->retired_entries.push_back(entry);
    } catch (...) {
    }
}

// One release: what the registry retired since the last one, destroyed once no reader can hold it.
struct _retired_batch_t {
    registry_t *registry;
    std::vector<void *> definitions;
    std::vector<registry_entry_t *> entries;
};

void _retired_batch_free(void *object) {
    auto *batch = static_cast<_retired_batch_t *>(object);
    registry_t *registry = batch->registry;
    for (void *definition : batch->definitions) {
        registry->destroy(definition);
    }
    for (registry_entry_t *entry : batch->entries) {
        delete entry;
    }
    delete batch;
    registry->batches_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

void _definition_store(registry_t *registry, uint32_t index, void *definition) {
    if (index < registry->index_space) {
        std::atomic_ref<void *>(registry->definitions[index]).store(definition, std::memory_order_release);
    }
}

// Writes each place of the definition array below the bound once, with the definition of the entry the
// table holds there (null for none), so lock-free readers see either the old or the new definition of an
// index. The lock is held.
void _definitions_publish(registry_t *registry, uint32_t bound) {
    for (uint32_t index = 0; index < bound && index < registry->index_space; ++index) {
        registry_entry_t *entry = index < registry->capacity ? registry->table[index] : nullptr;
        _definition_store(registry, index, entry ? entry->definition : nullptr);
    }
}

// Grows the entry table until its capacity exceeds the index; new places are zeroed.
bool _table_grow(registry_t *registry, uint64_t index) {
    if (index < registry->capacity) {
        return true;
    }
    size_t capacity = registry->capacity ? registry->capacity : 8;
    while (capacity <= index) {
        capacity *= 2;
    }
    auto *grown =
        static_cast<registry_entry_t **>(mem_realloc_q(registry->table, capacity * sizeof(registry_entry_t *)));
    if (!grown) {
        return false;
    }
    memset(grown + registry->capacity, 0, (capacity - registry->capacity) * sizeof(registry_entry_t *));
    registry->table = grown;
    registry->capacity = capacity;
    return true;
}

// Index for a new id under the hash-and-probe rule; REGISTRY_INDEX_INVALID when the table cannot grow or
// neither the start nor any index from 1 to N - 2 is free.
uint32_t _index_choose(registry_t *registry, const char *id) {
    const uint32_t n = registry->index_space;
    uint32_t candidate = (registry->reserved_id && id == registry->reserved_id) ? 0 : _hash_start(id, n);
    // The start and then every index from 1 to N - 2 once.
    for (uint64_t tries = 0; tries < static_cast<uint64_t>(n) - 1; ++tries) {
        if (candidate >= registry->capacity) {
            return _table_grow(registry, candidate) ? candidate : REGISTRY_INDEX_INVALID;
        }
        if (!registry->table[candidate]) {
            return candidate;
        }
        candidate = candidate % (n - 2) + 1;
    }
    return REGISTRY_INDEX_INVALID;
}

registry_entry_t *_active_by_name(registry_t *registry, const char *interned) {
    auto found = registry->names.find(interned);
    if (found == registry->names.end() || !found->second->active) {
        return nullptr;
    }
    return found->second;
}

// Reads one sync record's entry list from a copy of the buffer without storing anything. On failure
// writes the reason into why and leaves the probe's error set.
bool _entries_check(net_buffer_t *probe, char *why, size_t why_size) {
    uint32_t count = net_buffer_read_u32(probe);
    if (!net_buffer_ok(probe)) {
        core_snprintf(why, why_size, "the entry count is cut off");
        return false;
    }
    uint64_t remaining = net_buffer_remaining_get(probe);
    if (count > remaining / _SYNC_ENTRY_MIN_BYTES) {
        core_snprintf(why, why_size, "%u entries cannot fit in the %llu bytes left", count,
                      static_cast<unsigned long long>(remaining));
        probe->error = 1;
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        net_buffer_read_u32(probe);
        net_buffer_read_string(probe, nullptr, 0);
        if (!net_buffer_ok(probe)) {
            core_snprintf(why, why_size, "entry %u of %u is cut off", i + 1, count);
            return false;
        }
    }
    return true;
}

} // namespace

registry_t *registry_create(const char *type_name, uint32_t index_space, registry_destroy_fn destroy) {
    const char *name = type_name ? intern_get(type_name) : nullptr;
    if (!name) {
        return nullptr;
    }
    auto *registry = new (std::nothrow) registry_t;
    if (!registry) {
        return nullptr;
    }
    registry->type_name = name;
    registry->index_space = index_space < 3 ? REGISTRY_INDEX_SPACE_DEFAULT : index_space;
    registry->destroy = destroy;
    if (!thread_mutex_init(&registry->mutex)) {
        delete registry;
        return nullptr;
    }
    registry->definitions = static_cast<void **>(mem_calloc_q(registry->index_space, sizeof(void *)));
    if (!registry->definitions) {
        thread_mutex_destroy(&registry->mutex);
        delete registry;
        return nullptr;
    }
    events_type_register(_EVENT_REGISTERED);
    events_type_register(_EVENT_UNREGISTERED);
    events_type_register(_EVENT_READY);
    _changed();
    return registry;
}

void registry_destroy(registry_t *registry) {
    if (!registry) {
        return;
    }
    // Released batches still point at the registry (its destroy callback and counter).
    if (registry->batches_in_flight.load(std::memory_order_acquire) > 0) {
        reclaim_barrier();
    }
    {
        _lock_t lock(registry);
        for (auto &[id, entry] : registry->names) {
            _destroy_now(registry, entry->definition);
            delete entry;
        }
        registry->names.clear();
        for (void *definition : registry->retired_definitions) {
            registry->destroy(definition);
        }
        for (registry_entry_t *entry : registry->retired_entries) {
            delete entry;
        }
        mem_free_q(registry->table);
        registry->table = nullptr;
        mem_free_q(registry->definitions);
        registry->definitions = nullptr;
        _changed();
    }
    thread_mutex_destroy(&registry->mutex);
    delete registry;
}

void registry_index0_reserve(registry_t *registry, const char *id) {
    if (!registry) {
        return;
    }
    const char *interned = id ? intern_get(id) : nullptr;
    _lock_t lock(registry);
    registry->reserved_id = interned;
}

uint32_t registry_register(registry_t *registry, const char *id, void *definition) {
    if (!registry) {
        return REGISTRY_INDEX_INVALID;
    }
    const char *interned = id ? intern_get(id) : nullptr;
    if (!interned) {
        _destroy_now(registry, definition);
        return REGISTRY_INDEX_INVALID;
    }
    logger_log(LOG_DEBUG, "Registry", "Registering '%s' to registry type '%s'", interned, registry->type_name);

    _lock_t lock(registry);
    uint32_t index = REGISTRY_INDEX_INVALID;
    auto found = registry->names.find(interned);
    if (found != registry->names.end()) {
        registry_entry_t *entry = found->second;
        if (entry->definition != definition) {
            _retire_definition(registry, entry->definition);
            entry->definition = definition;
        }
        if (!entry->active) {
            entry->active = 1;
            registry->active_count++;
            _changed();
        }
        entry->generation = registry->generation;
        index = entry->index;
    } else {
        index = _index_choose(registry, interned);
        auto *entry = index == REGISTRY_INDEX_INVALID ? nullptr : new (std::nothrow) registry_entry_t{};
        bool named = false;
        if (entry) {
            try {
                registry->names.emplace(interned, entry);
                named = true;
            } catch (...) {
            }
        }
        if (!named) {
            delete entry;
            lock.unlock();
            _destroy_now(registry, definition);
            return REGISTRY_INDEX_INVALID;
        }
        *entry = registry_entry_t{interned, index, definition, 1, registry->generation};
        registry->table[index] = entry;
        if (index + 1 > registry->bound) {
            registry->bound = index + 1;
        }
        registry->active_count++;
        _changed();
    }
    _definition_store(registry, index, definition);
    lock.unlock();

    _dispatch_entry(_EVENT_REGISTERED, registry->type_name, interned, index);
    return index;
}

bool registry_unregister(registry_t *registry, const char *id) {
    const char *interned = (registry && id) ? intern_get(id) : nullptr;
    if (!interned) {
        return false;
    }
    _lock_t lock(registry);
    registry_entry_t *entry = _active_by_name(registry, interned);
    if (!entry) {
        return false;
    }
    _retire_definition(registry, entry->definition);
    entry->definition = nullptr;
    entry->active = 0;
    _definition_store(registry, entry->index, nullptr);
    registry->active_count--;
    _changed();
    uint32_t index = entry->index;
    lock.unlock();

    _dispatch_entry(_EVENT_UNREGISTERED, registry->type_name, interned, index);
    return true;
}

void registry_sweep_begin(registry_t *registry) {
    if (!registry) {
        return;
    }
    _lock_t lock(registry);
    registry->generation++;
    if (registry->generation == 0) {
        registry->generation = 1;
    }
}

bool registry_sweep_keep(registry_t *registry, const char *id) {
    const char *interned = (registry && id) ? intern_get(id) : nullptr;
    if (!interned) {
        return false;
    }
    _lock_t lock(registry);
    registry_entry_t *entry = _active_by_name(registry, interned);
    if (!entry) {
        return false;
    }
    entry->generation = registry->generation;
    return true;
}

// Visits the table's entries that `keep` accepts in index order, under the registry's lock. Hash-chosen indices
// leave the table sparse (a few hundred entries over up to 65,536 places): then the entries are found through the
// ids and sorted, which visits them in the same order as the walk over every place. A table at least an eighth
// full, or a list that does not fit in memory, is walked place by place.
template <typename Keep, typename Visit>
static void _entries_visit_in_order(const registry_t *registry, Keep keep, Visit visit) {
    std::vector<registry_entry_t *> found;
    bool sparse = registry->names.size() < registry->bound / 8;
    if (sparse) {
        try {
            found.reserve(registry->names.size());
        } catch (...) {
            sparse = false;
        }
    }
    if (!sparse) {
        for (uint32_t index = 0; index < registry->bound; ++index) {
            registry_entry_t *entry = registry->table[index];
            if (entry && keep(entry)) {
                visit(entry);
            }
        }
        return;
    }
    for (const auto &[id, entry] : registry->names) {
        if (keep(entry) && entry->index < registry->bound && registry->table[entry->index] == entry) {
            found.push_back(entry);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const registry_entry_t *a, const registry_entry_t *b) { return a->index < b->index; });
    for (registry_entry_t *entry : found) {
        visit(entry);
    }
}

uint32_t registry_sweep_end(registry_t *registry) {
    if (!registry) {
        return 0;
    }
    _lock_t lock(registry);
    if (registry->generation == 0 || registry->bound == 0) {
        return 0;
    }
    // An entry the sweep did not see, still active with a definition: its asset is gone.
    auto stale = [registry](const registry_entry_t *entry) {
        return entry->active && entry->definition && entry->generation != registry->generation &&
               entry->id != registry->reserved_id;
    };
    std::vector<registry_event_entry_t> dropped_events;
    bool events_ok = true;
    uint32_t dropped = 0;
    auto drop = [&](registry_entry_t *entry) {
        const uint32_t index = entry->index;
        if (dropped == 0) {
            try {
                dropped_events.reserve(registry->active_count);
            } catch (...) {
                events_ok = false;
            }
        }
        _retire_definition(registry, entry->definition);
        entry->definition = nullptr;
        entry->active = 0;
        _definition_store(registry, index, nullptr);
        registry->active_count--;
        dropped++;
        _changed();
        logger_log(LOG_INFO, "Registry", "Dropped '%s' from registry type '%s' (asset gone)", entry->id,
                   registry->type_name);
        if (events_ok) {
            dropped_events.push_back({registry->type_name, entry->id, index, 0});
        }
    };
    _entries_visit_in_order(registry, stale, drop);
    lock.unlock();

    for (const registry_event_entry_t &payload : dropped_events) {
        _dispatch(_EVENT_UNREGISTERED, &payload, sizeof payload);
    }
    return dropped;
}

void registry_retired_release(registry_t *registry) {
    if (!registry) {
        return;
    }
    _lock_t lock(registry);
    if (registry->retired_definitions.empty() && registry->retired_entries.empty()) {
        return;
    }
    auto *batch = new (std::nothrow) _retired_batch_t{registry, {}, {}};
    if (!batch) {
        return; // they wait for the next release
    }
    batch->definitions.swap(registry->retired_definitions);
    batch->entries.swap(registry->retired_entries);
    registry->batches_in_flight.fetch_add(1, std::memory_order_acq_rel);
    if (!reclaim_defer(_retired_batch_free, batch)) {
        // Left allocated: leaking is safe, freeing under a reader is not.
        registry->batches_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    }
}

uint32_t registry_index_get(registry_t *registry, const char *id) {
    const char *interned = (registry && id) ? intern_get(id) : nullptr;
    if (!interned) {
        return REGISTRY_INDEX_INVALID;
    }
    _lock_t lock(registry);
    registry_entry_t *entry = _active_by_name(registry, interned);
    return entry ? entry->index : REGISTRY_INDEX_INVALID;
}

const registry_entry_t *registry_entry_by_index(registry_t *registry, uint32_t index) {
    if (!registry) {
        return nullptr;
    }
    _lock_t lock(registry);
    if (index >= registry->bound) {
        return nullptr;
    }
    registry_entry_t *entry = registry->table[index];
    return (entry && entry->active) ? entry : nullptr;
}

void *registry_def_by_index(const registry_t *registry, uint32_t index) {
    if (!registry || index >= registry->index_space) {
        return nullptr;
    }
    return std::atomic_ref<void *>(registry->definitions[index]).load(std::memory_order_acquire);
}

const registry_entry_t *registry_entry_by_name(registry_t *registry, const char *id) {
    const char *interned = (registry && id) ? intern_get(id) : nullptr;
    if (!interned) {
        return nullptr;
    }
    _lock_t lock(registry);
    return _active_by_name(registry, interned);
}

void *registry_def_get(registry_t *registry, const char *id) {
    const char *interned = (registry && id) ? intern_get(id) : nullptr;
    if (!interned) {
        return nullptr;
    }
    _lock_t lock(registry);
    registry_entry_t *entry = _active_by_name(registry, interned);
    return entry ? entry->definition : nullptr;
}

uint32_t registry_count(registry_t *registry) {
    if (!registry) {
        return 0;
    }
    _lock_t lock(registry);
    return registry->active_count;
}

uint32_t registry_slot_count(registry_t *registry) {
    if (!registry) {
        return 0;
    }
    _lock_t lock(registry);
    return registry->bound;
}

const char *registry_type_name(const registry_t *registry) {
    return registry ? registry->type_name : nullptr;
}

void registry_iterate(registry_t *registry, registry_iterate_fn fn, void *user) {
    if (!registry || !fn) {
        return;
    }
    _lock_t lock(registry);
    _entries_visit_in_order(
        registry, [](const registry_entry_t *entry) { return entry->active != 0; },
        [&](const registry_entry_t *entry) { fn(entry, user); });
}

void registry_ready_dispatch(registry_t *registry) {
    if (!registry) {
        return;
    }
    registry_retired_release(registry);
    _lock_t lock(registry);
    registry_event_ready_t payload{registry->type_name, registry->active_count, 0};
    lock.unlock();
    _dispatch(_EVENT_READY, &payload, sizeof payload);
}

uint64_t registry_reload_listen(event_listener_fn rescan, const char *log_tag, const char *what) {
    const uint32_t type = events_type_register("assets:load_finished");
    const uint64_t listener = type != EVENTS_TYPE_INVALID ? events_listen(type, rescan, nullptr) : 0;
    if (!listener) {
        logger_log(LOG_WARN, log_tag, "Not listening for asset loads; %s won't refresh on reload", what);
    }
    return listener;
}

void registry_reload_unlisten(uint64_t *listener) {
    if (*listener) {
        events_unlisten(*listener);
        *listener = 0;
    }
    events_flush();
}

uint64_t registry_changes_get(void) {
    return g_changes.load(std::memory_order_acquire);
}

bool registry_entries_write(registry_t *registry, net_buffer_t *buffer) {
    if (!registry || !buffer) {
        return false;
    }
    _lock_t lock(registry);
    net_buffer_write_u32(buffer, registry->active_count);
    for (uint32_t index = 0; index < registry->bound; ++index) {
        registry_entry_t *entry = registry->table[index];
        if (entry && entry->active) {
            net_buffer_write_u32(buffer, index);
            net_buffer_write_string(buffer, entry->id);
        }
    }
    return net_buffer_ok(buffer);
}

bool registry_serialize(registry_t *registry, net_buffer_t *buffer) {
    if (!registry || !buffer) {
        return false;
    }
    net_buffer_write_string(buffer, registry->type_name);
    return registry_entries_write(registry, buffer);
}

bool registry_entries_read(registry_t *registry, net_buffer_t *buffer) {
    if (!registry || !buffer) {
        return false;
    }
    // The record comes from a peer: check all of it on a copy of the cursor before anything changes.
    net_buffer_t probe = *buffer;
    char why[128];
    if (!_entries_check(&probe, why, sizeof why)) {
        logger_log(LOG_WARN, "Registry", "Refused the sync of registry '%s': %s", registry->type_name, why);
        *buffer = probe;
        return false;
    }

    _lock_t lock(registry);
    _changed();
    const uint32_t old_bound = registry->bound;
    const uint32_t count = net_buffer_read_u32(buffer);

    // The places the ids held: every filled place of the table holds one of them, and only filled places have
    // a definition. Emptying and republishing just these (and the places the peer fills) costs the entries,
    // where going over every place below the bounds cost up to 65,536 steps whatever the record held. Should
    // the list not fit in memory, every place below the bounds is emptied and republished.
    std::vector<uint32_t> old_places;
    bool listed = true;
    try {
        old_places.reserve(registry->names.size());
    } catch (...) {
        listed = false;
    }
    // Every local id starts out as not sent; the table is emptied and refilled in the peer's order.
    for (auto &[id, entry] : registry->names) {
        if (listed && registry->table && entry->index < old_bound && registry->table[entry->index] == entry) {
            old_places.push_back(entry->index);
            registry->table[entry->index] = nullptr;
        }
        entry->index = _SYNC_UNSENT;
        entry->active = 0;
    }
    // Nothing is ever placed at or beyond the bound, so the places below it are all there is to empty.
    if (registry->table && !listed) {
        memset(registry->table, 0, old_bound * sizeof(registry_entry_t *));
    }
    registry->bound = 0;
    registry->active_count = 0;

    uint32_t out_of_range = 0;
    char text[_SYNC_TEXT_CAPACITY];
    for (uint32_t i = 0; i < count && net_buffer_ok(buffer); ++i) {
        const uint32_t index = net_buffer_read_u32(buffer);
        net_buffer_read_string(buffer, text, sizeof text);
        if (!net_buffer_ok(buffer)) {
            break;
        }
        const char *id = intern_get_n(text, strnlen(text, sizeof text));
        if (!id) {
            continue;
        }
        if (index >= registry->index_space) {
            out_of_range++;
            continue;
        }
        if (!_table_grow(registry, index)) {
            continue;
        }
        if (registry_entry_t *holder = registry->table[index]) {
            logger_log(LOG_WARN, "Registry", "Registry '%s' sync claims index %u twice, keeping '%s' over '%s'",
                       registry->type_name, index, holder->id, id);
            continue;
        }
        registry_entry_t *entry = nullptr;
        auto found = registry->names.find(id);
        if (found != registry->names.end()) {
            entry = found->second;
            if (entry->index != _SYNC_UNSENT) {
                logger_log(LOG_WARN, "Registry", "Registry '%s' sync names '%s' twice, keeping index %u",
                           registry->type_name, id, entry->index);
                continue;
            }
        } else {
            entry = new (std::nothrow) registry_entry_t{id, _SYNC_UNSENT, nullptr, 0, registry->generation};
            bool named = false;
            if (entry) {
                try {
                    registry->names.emplace(id, entry);
                    named = true;
                } catch (...) {
                }
            }
            if (!named) {
                delete entry;
                continue;
            }
        }
        entry->index = index;
        entry->active = 1;
        registry->table[index] = entry;
        registry->active_count++;
        if (index + 1 > registry->bound) {
            registry->bound = index + 1;
        }
    }

    // Local ids the peer does not have leave the registry; their indices become free again.
    uint32_t removed = 0;
    for (auto it = registry->names.begin(); it != registry->names.end();) {
        registry_entry_t *entry = it->second;
        if (entry->index != _SYNC_UNSENT) {
            ++it;
            continue;
        }
        _retire_definition(registry, entry->definition);
        entry->definition = nullptr;
        _retire_entry(registry, entry);
        it = registry->names.erase(it);
        removed++;
    }

    if (listed) {
        for (uint32_t index : old_places) {
            registry_entry_t *entry = index < registry->capacity ? registry->table[index] : nullptr;
            _definition_store(registry, index, entry ? entry->definition : nullptr);
        }
        for (const auto &[id, entry] : registry->names) {
            _definition_store(registry, entry->index, entry->definition);
        }
    } else {
        _definitions_publish(registry, old_bound > registry->bound ? old_bound : registry->bound);
    }
    const uint32_t active = registry->active_count;
    lock.unlock();

    if (out_of_range > 0) {
        logger_log(LOG_WARN, "Registry", "Registry '%s' sync skipped %u entry/entries beyond its %u places",
                   registry->type_name, out_of_range, registry->index_space);
    }
    if (removed > 0) {
        logger_log(LOG_DEBUG, "Registry", "Registry '%s' sync dropped %u local entry/entries the peer does not have",
                   registry->type_name, removed);
    }
    logger_log(LOG_DEBUG, "Registry", "Registry '%s' synced to %u entry/entries", registry->type_name, active);
    return net_buffer_ok(buffer);
}

bool registry_color_rgb24_parse(const char *text, uint32_t *out) {
    if (!text || !out) {
        return false;
    }
    if (*text == '#') {
        ++text;
    }
    uint32_t digits[6];
    size_t length = 0;
    for (; text[length]; ++length) {
        if (length == 6) {
            return false;
        }
        char c = text[length];
        if (c >= '0' && c <= '9') {
            digits[length] = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digits[length] = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digits[length] = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
    }
    if (length == 3) {
        *out = (digits[0] * 0x11u) << 16 | (digits[1] * 0x11u) << 8 | digits[2] * 0x11u;
        return true;
    }
    if (length == 6) {
        uint32_t value = 0;
        for (uint32_t digit : digits) {
            value = value << 4 | digit;
        }
        *out = value;
        return true;
    }
    return false;
}

bool registry_variant_id(const char *template_id, const char *material_id, char *out, size_t size) {
    if (!template_id || !material_id || !out || size == 0) {
        return false;
    }
    const char *colon = strchr(material_id, ':');
    if (!colon || colon[1] == '\0') {
        return false;
    }
    char material[256];
    if (strlen(material_id) > sizeof material - 1) {
        return false;
    }
    string_copy(material, material_id, sizeof material);
    material[colon - material_id] = '.';
    int length = core_snprintf(out, size, "%s/%s", template_id, material);
    return length >= 0 && static_cast<size_t>(length) < size;
}
