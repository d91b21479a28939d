#include "content/registries.h"

#include "content/actions.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/registries_internal.h"
#include "content/shapes.h"

#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <cstring>
#include <vector>

registries_t g_registries;

namespace {

// Index space of a registry that a received body brings and this side does not have.
constexpr uint32_t _SYNC_NEW_INDEX_SPACE = 65536;
// Smallest encoded registry record: an empty type name (its u16 length) and a u32 entry count.
constexpr uint64_t _SYNC_RECORD_MIN_BYTES = 2 + 4;
// Smallest encoded entry: a u32 index and an empty id (its u16 length).
constexpr uint64_t _SYNC_ENTRY_MIN_BYTES = 4 + 2;
constexpr size_t _SYNC_TEXT_CAPACITY = 256;

// RAII guard for the set's mutex.
class _lock_t {
public:
    _lock_t() { thread_mutex_lock(&g_registries.mutex); }
    ~_lock_t() { unlock(); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
    void unlock() {
        if (locked_) {
            thread_mutex_unlock(&g_registries.mutex);
            locked_ = false;
        }
    }

private:
    bool locked_ = true;
};

uint16_t _count_locked() {
    return g_registries.registry_count.load(std::memory_order_relaxed);
}

registry_t *_find_locked(const char *interned) {
    for (uint16_t i = 0; i < _count_locked(); ++i) {
        if (registry_type_name(g_registries.registries[i]) == interned) {
            return g_registries.registries[i];
        }
    }
    return nullptr;
}

// Finds a registry by its name's characters without interning them (the name may come from a peer).
bool _exists_by_text(const char *name) {
    _lock_t lock;
    for (uint16_t i = 0; i < _count_locked(); ++i) {
        if (strcmp(registry_type_name(g_registries.registries[i]), name) == 0) {
            return true;
        }
    }
    return false;
}

registry_t *_registries_get(const char *type_name) {
    const char *interned = type_name ? intern_get(type_name) : nullptr;
    if (!interned) {
        return nullptr;
    }
    _lock_t lock;
    return _find_locked(interned);
}

registry_t *_registries_add(const char *type_name, uint32_t index_space, registry_destroy_fn destroy) {
    const char *interned = type_name ? intern_get(type_name) : nullptr;
    if (interned) {
        _lock_t lock;
        if (registry_t *existing = _find_locked(interned)) {
            return existing;
        }
    }
    registry_t *registry = interned ? registry_create(interned, index_space, destroy) : nullptr;
    if (!registry) {
        logger_log(LOG_ERROR, "Registries", "Failed to create the '%s' registry", type_name ? type_name : "?");
        return nullptr;
    }

    _lock_t lock;
    // Another thread may have added the same name since the lookup; there is only ever one registry per name.
    if (registry_t *existing = _find_locked(interned)) {
        lock.unlock();
        registry_destroy(registry);
        return existing;
    }
    const uint16_t count = _count_locked();
    if (count == g_registries.capacity) {
        uint32_t capacity = g_registries.capacity ? g_registries.capacity * 2u : 4u;
        if (capacity > REGISTRIES_MAX) {
            capacity = REGISTRIES_MAX;
        }
        auto *grown =
            count < REGISTRIES_MAX
                ? static_cast<registry_t **>(mem_realloc_q(g_registries.registries, capacity * sizeof(registry_t *)))
                : nullptr;
        if (!grown) {
            lock.unlock();
            registry_destroy(registry);
            logger_log(LOG_ERROR, "Registries", "Failed to create the '%s' registry", interned);
            return nullptr;
        }
        g_registries.registries = grown;
        g_registries.capacity = static_cast<uint16_t>(capacity);
    }
    g_registries.registries[count] = registry;
    g_registries.registry_count.store(static_cast<uint16_t>(count + 1), std::memory_order_relaxed);
    lock.unlock();

    logger_log(LOG_DEBUG, "Registries", "Registered the '%s' registry", interned);
    return registry;
}

uint16_t _registries_count(void) {
    return g_registries.registry_count.load(std::memory_order_relaxed);
}

void _registries_iterate(registries_iterate_fn fn, void *user) {
    if (!fn) {
        return;
    }
    _lock_t lock;
    for (uint16_t i = 0; i < _count_locked(); ++i) {
        fn(g_registries.registries[i], user);
    }
}

// The last body written whole, with the registry change count and the number of registries it was written
// for; under the set's mutex. Every join sends the same body until a registry changes, so it is written once
// and copied after that.
struct _sync_cache_t {
    std::vector<uint8_t> body;
    uint64_t changes = 0; // 0: nothing kept
    uint16_t count = 0;
};
_sync_cache_t g_sync_cache;

bool _registries_serialize(net_buffer_t *buffer) {
    if (!buffer) {
        return false;
    }
    _lock_t lock;
    const uint16_t count = _count_locked();
    // Read before the registries are: a change made while they are written makes the next call write afresh.
    const uint64_t changes = registry_changes_get();
    if (g_sync_cache.changes == changes && g_sync_cache.count == count) {
        net_buffer_write_bytes(buffer, g_sync_cache.body.data(), g_sync_cache.body.size());
        return net_buffer_ok(buffer);
    }
    const uint64_t start = buffer->position;
    net_buffer_write_u16(buffer, count);
    bool ok = true;
    for (uint16_t i = 0; i < count; ++i) {
        ok = registry_serialize(g_registries.registries[i], buffer) && ok;
    }
    if (!ok || !net_buffer_ok(buffer)) {
        return false;
    }
    try {
        g_sync_cache.body.assign(buffer->data + start, buffer->data + buffer->position);
        g_sync_cache.changes = changes;
        g_sync_cache.count = count;
    } catch (...) {
        g_sync_cache.changes = 0; // written without keeping it
    }
    return true;
}

// Walks a whole body on a copy of the cursor, allocating nothing: every count must fit in the bytes that
// remain, every record must be complete, and the body may bring at most REGISTRIES_SYNC_NEW_MAX registries
// this side does not have. On failure writes the reason into why and leaves the probe's error set.
bool _body_check(net_buffer_t *probe, char *why, size_t why_size) {
    const uint16_t count = net_buffer_read_u16(probe);
    if (!net_buffer_ok(probe)) {
        core_snprintf(why, why_size, "the registry count is cut off");
        return false;
    }
    uint64_t remaining = net_buffer_remaining_get(probe);
    if (count > remaining / _SYNC_RECORD_MIN_BYTES) {
        core_snprintf(why, why_size, "%u registries cannot fit in the %llu bytes left", count,
                      static_cast<unsigned long long>(remaining));
        probe->error = 1;
        return false;
    }
    uint32_t unknown = 0;
    char name[_SYNC_TEXT_CAPACITY];
    for (uint32_t r = 0; r < count; ++r) {
        net_buffer_read_string(probe, name, sizeof name);
        const uint32_t entries = net_buffer_read_u32(probe);
        if (!net_buffer_ok(probe)) {
            core_snprintf(why, why_size, "registry %u of %u is cut off", r + 1, count);
            return false;
        }
        remaining = net_buffer_remaining_get(probe);
        if (entries > remaining / _SYNC_ENTRY_MIN_BYTES) {
            core_snprintf(why, why_size, "%u entries of registry '%s' cannot fit in the %llu bytes left", entries, name,
                          static_cast<unsigned long long>(remaining));
            probe->error = 1;
            return false;
        }
        if (!_exists_by_text(name) && ++unknown > REGISTRIES_SYNC_NEW_MAX) {
            core_snprintf(why, why_size, "it brings more than %u registries this side does not have",
                          REGISTRIES_SYNC_NEW_MAX);
            probe->error = 1;
            return false;
        }
        for (uint32_t e = 0; e < entries; ++e) {
            net_buffer_read_u32(probe);
            net_buffer_read_string(probe, nullptr, 0);
        }
        if (!net_buffer_ok(probe)) {
            core_snprintf(why, why_size, "the entries of registry '%s' are cut off", name);
            return false;
        }
    }
    return true;
}

bool _registries_deserialize(net_buffer_t *buffer) {
    if (!buffer) {
        return false;
    }
    net_buffer_t probe = *buffer;
    char why[192];
    if (!_body_check(&probe, why, sizeof why)) {
        logger_log(LOG_WARN, "Registries", "Refused a REGISTRY_SYNC body: %s", why);
        *buffer = probe;
        return false;
    }

    const uint16_t count = net_buffer_read_u16(buffer);
    char name[_SYNC_TEXT_CAPACITY];
    for (uint32_t r = 0; r < count && net_buffer_ok(buffer); ++r) {
        net_buffer_read_string(buffer, name, sizeof name);
        if (!net_buffer_ok(buffer)) {
            break;
        }
        registry_t *registry = _registries_get(name);
        if (!registry) {
            registry = _registries_add(name, _SYNC_NEW_INDEX_SPACE, nullptr);
        }
        if (!registry) {
            return false;
        }
        if (!registry_entries_read(registry, buffer)) {
            return false;
        }
    }
    return net_buffer_ok(buffer);
}

} // namespace

registries_t *registries_init(void) {
    if (g_registries.ready.load(std::memory_order_acquire)) {
        return &g_registries;
    }
    if (!thread_mutex_init(&g_registries.mutex)) {
        logger_log(LOG_ERROR, "Registries", "Failed to initialize the registries mutex");
        return nullptr;
    }
    g_registries.registries = nullptr;
    g_registries.registry_count.store(0, std::memory_order_relaxed);
    g_registries.capacity = 0;
    g_registries.get = _registries_get;
    g_registries.add = _registries_add;
    g_registries.count = _registries_count;
    g_registries.iterate = _registries_iterate;
    g_registries.serialize = _registries_serialize;
    g_registries.deserialize = _registries_deserialize;
    g_registries.ready.store(1, std::memory_order_release);

    // The content script modules (Registry, Blocks, Multiblocks, Actions), before any definition kind
    // starts; they answer from whatever the registries hold when they are called.
    if (!_registries_commands_register()) {
        logger_log(LOG_WARN, "Registries", "Failed to register the Registry console commands");
    }

    // The built-in definition kinds start here, in this order, each given the table; each creates its
    // registry through add and runs its first rescan:
    //   1. block registry        - failure is fatal: error "Failed to initialize the block registry",
    //                              registries_shutdown(&g_registries), return null
    //   2. block-entity types    - failure warns "Failed to initialize the block entity registry"
    //   3. shapes                - failure warns "Failed to initialize the shape registry"
    //   4. items                 - failure warns "Failed to initialize the item registry"
    //   5. climates with weather - failure warns "Failed to initialize the climate registries"
    //   6. actions               - failure warns "Failed to initialize the action registry"
    //   7. multiblock patterns   - failure warns "Failed to initialize the multiblock registry"
    if (!block_registry_init(&g_registries)) {
        logger_log(LOG_ERROR, "Registries", "Failed to initialize the block registry");
        registries_shutdown(&g_registries);
        return nullptr;
    }
    if (!block_entity_registry_init(&g_registries)) {
        logger_log(LOG_WARN, "Registries", "Failed to initialize the block entity registry");
    }
    if (!shape_registry_init(&g_registries)) {
        logger_log(LOG_WARN, "Registries", "Failed to initialize the shape registry");
    }
    if (!item_registry_init(&g_registries)) {
        logger_log(LOG_WARN, "Registries", "Failed to initialize the item registry");
    }
    if (!climate_registry_init(&g_registries)) {
        logger_log(LOG_WARN, "Registries", "Failed to initialize the climate registries");
    }
    if (!action_registry_init(&g_registries)) {
        logger_log(LOG_WARN, "Registries", "Failed to initialize the action registry");
    }
    if (!multiblock_registry_init(&g_registries)) {
        logger_log(LOG_WARN, "Registries", "Failed to initialize the multiblock registry");
    }

    logger_log(LOG_INFO, "Registries", "Registries initialized");
    return &g_registries;
}

void registries_shutdown(registries_t *registries) {
    (void)registries;
    if (!g_registries.ready.exchange(0, std::memory_order_acq_rel)) {
        return;
    }

    // The definition kinds stop here, in this order: multiblock patterns, actions, climates,
    // block-entity types, items, shapes, blocks.
    multiblock_registry_shutdown();
    action_registry_shutdown();
    climate_registry_shutdown();
    block_entity_registry_shutdown();
    item_registry_shutdown();
    shape_registry_shutdown();
    block_registry_shutdown();

    // Released batches of retired definitions are freed first, so that destroying the registries below, with
    // the set's mutex held, never has to wait for a reader.
    reclaim_barrier();
    {
        _lock_t lock;
        for (uint16_t i = 0; i < _count_locked(); ++i) {
            registry_destroy(g_registries.registries[i]);
        }
        mem_free_q(g_registries.registries);
        g_registries.registries = nullptr;
        g_sync_cache.changes = 0;
        std::vector<uint8_t>().swap(g_sync_cache.body);
        g_registries.capacity = 0;
        g_registries.registry_count.store(0, std::memory_order_relaxed);
    }
    thread_mutex_destroy(&g_registries.mutex);
}

registries_t *registries_instance_get(void) {
    return g_registries.ready.load(std::memory_order_acquire) ? &g_registries : nullptr;
}
