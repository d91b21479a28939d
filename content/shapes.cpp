/*
 * Keeps the registry of shape definitions in step with the loaded JSON assets and answers lookups
 * by id or index. Start-up publishes the registry pointer, hooks asset reloads and runs a first
 * rescan; each later load event repeats that rescan, which builds a definition per document and
 * hands it to the registry. Rescans run one at a time under a mutex, while lookups only load the
 * atomic pointer and rely on reclaim read sections to keep a definition alive. Before start-up and
 * after shutdown the pointer is null, so lookups find nothing.
 */
#include "content/shapes.h"

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

std::atomic<registry_t *> g_shape_registry{nullptr};

namespace {

constexpr const char *_TAG = "Shapes";
constexpr const char *_PATH_PREFIX = "shapes/";
constexpr uint32_t _UNITS_FULL = 16;

// Serialises rescans: the first one runs on the starting thread while the listener may already run one
// on the event bus's thread.
thread_mutex_t _rescan_mutex;
bool _rescan_mutex_ready = false;
uint64_t _listener = 0;

// Frees only the box array and the record; the id and model strings are not the definition's to
// free.
void _shape_def_destroy(void *definition) {
    auto *def = static_cast<shape_def_t *>(definition);
    if (def) {
        mem_free_q(def->boxes);
        mem_free_q(def);
    }
}

// The first three elements of an array of numbers; anything else, or a missing element, is 0.
void _corner_read(const json_value_t *value, float out[3]) {
    out[0] = out[1] = out[2] = 0.0f;
    if (!value || !value->IsArray()) {
        return;
    }
    for (rapidjson::SizeType i = 0; i < 3 && i < value->Size(); ++i) {
        const json_value_t &element = (*value)[i];
        if (element.IsNumber()) {
            out[i] = static_cast<float>(element.GetDouble());
        }
    }
}

// A definition built from the object's keys; null when memory runs out.
shape_def_t *_shape_def_build(const char *id, const json_value_t &root) {
    // Zeroed memory supplies the defaults: a missing volume stays 0, and missing collision leaves
    // no boxes, which is still a valid definition.
    auto *def = static_cast<shape_def_t *>(mem_calloc_q(1, sizeof(shape_def_t)));
    if (!def) {
        return nullptr;
    }
    def->id = id;

    const json_value_t *model = json_member(root, "model");
    if (model && model->IsString()) {
        def->model = intern_get_n(model->GetString(), model->GetStringLength());
    }
    const json_value_t *volume = json_member(root, "volume");
    if (volume && volume->IsNumber()) {
        def->volume = static_cast<float>(volume->GetDouble());
    }

    const json_value_t *collision = json_member(root, "collision");
    if (!collision || !collision->IsArray()) {
        return def;
    }
    // Counting first lets the array be allocated once at its final size: two objects and a number
    // give 2, capped at SHAPES_BOX_MAX.
    uint32_t count = 0;
    for (const json_value_t &element : collision->GetArray()) {
        if (element.IsObject() && count < SHAPES_BOX_MAX) {
            ++count;
        }
    }
    if (count == 0) {
        return def;
    }
    def->boxes = static_cast<orient_aabb_t *>(mem_calloc_q(count, sizeof(orient_aabb_t)));
    if (!def->boxes) {
        mem_free_q(def);
        return nullptr;
    }
    // This pass must skip the same elements as the count above, or box_count and the allocation
    // would disagree.
    for (const json_value_t &element : collision->GetArray()) {
        if (def->box_count == count) {
            break;
        }
        if (!element.IsObject()) {
            continue;
        }
        orient_aabb_t &box = def->boxes[def->box_count++];
        _corner_read(json_member(element, "min"), box.min);
        _corner_read(json_member(element, "max"), box.max);
    }
    return def;
}

// One sweep over every shape asset: register what an asset backs, keep what cannot be read, drop the rest.
void _rescan(void) {
    thread_mutex_lock(&_rescan_mutex);
    registry_t *registry = g_shape_registry.load(std::memory_order_acquire);
    if (!registry) {
        thread_mutex_unlock(&_rescan_mutex);
        return;
    }

    uint32_t key_count = 0;
    const char **keys = assets_json_keys_alloc(_PATH_PREFIX, &key_count);

    registry_sweep_begin(registry);
    uint32_t registered = 0;
    for (uint32_t i = 0; i < key_count; ++i) {
        const char *id = keys[i];
        reclaim_read_scope_t read; // the document stays allocated while it is read
        const assets_json_doc_t *doc = assets_json_get(id);
        // An id skipped here is neither registered nor kept, so the sweep's end drops its old
        // definition.
        if (!doc) {
            continue;
        }
        shape_def_t *def = doc->IsObject() ? _shape_def_build(id, *doc) : nullptr;
        if (!def) {
            logger_log(LOG_WARN, _TAG, "Failed to parse shape definition '%s'", id);
            // Keeping the id preserves the last good definition; it changes nothing for an id that
            // was not active.
            registry_sweep_keep(registry, id);
            continue;
        }
        // The registry owns def from here even when registration fails, so it must not be freed on
        // that path.
        if (registry_register(registry, id, def) != REGISTRY_INDEX_INVALID) {
            ++registered;
        }
    }
    const uint32_t dropped = registry_sweep_end(registry);
    mem_free(keys);
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, _TAG, "Shape registry ready: %u shape(s), %u dropped", registered, dropped);
    thread_mutex_unlock(&_rescan_mutex);
}

void _on_assets_loaded(const event_t *event, void *user) {
    (void)event;
    (void)user;
    _rescan();
}

} // namespace

bool shape_registry_init(registries_t *registries) {
    if (!registries || !registries->add) {
        return false;
    }
    if (g_shape_registry.load(std::memory_order_acquire)) {
        return true;
    }
    if (!_rescan_mutex_ready) {
        if (!thread_mutex_init(&_rescan_mutex)) {
            logger_log(LOG_ERROR, _TAG, "Failed to initialize the shape rescan mutex");
            return false;
        }
        _rescan_mutex_ready = true;
    }
    registry_t *registry = registries->add("shape", SHAPES_INDEX_SPACE, _shape_def_destroy);
    if (!registry) {
        return false;
    }
    // Published before the hook and the first rescan, because _rescan returns early while the
    // pointer is null.
    g_shape_registry.store(registry, std::memory_order_release);

    _listener = registry_reload_listen(_on_assets_loaded, _TAG, "shapes");
    _rescan();
    return true;
}

// Unlistening comes first because it waits for a running rescan, which still uses the pointer and
// the mutex.
void shape_registry_shutdown(void) {
    registry_reload_unlisten(&_listener);
    g_shape_registry.store(nullptr, std::memory_order_release);
    if (_rescan_mutex_ready) {
        thread_mutex_destroy(&_rescan_mutex);
        _rescan_mutex_ready = false;
    }
}

registry_t *shapes_registry_get(void) {
    return g_shape_registry.load(std::memory_order_acquire);
}

// An unknown id yields REGISTRY_INDEX_INVALID, which fails the range test and becomes 0, the index
// shapes_def_by_id treats as no definition.
uint8_t shapes_id_get(const char *id) {
    const uint32_t index = registry_index_get(shapes_registry_get(), id);
    return index < SHAPES_INDEX_SPACE ? static_cast<uint8_t>(index) : 0;
}

const shape_def_t *shapes_def_get(const char *id) {
    return static_cast<const shape_def_t *>(registry_def_get(shapes_registry_get(), id));
}

// Only the low 8 bits select the shape, so 0x105 looks up index 5. Takes no lock; hold a read
// section while using the result.
const shape_def_t *shapes_def_by_id(uint32_t shape_index) {
    const uint32_t index = shape_index & 0xFFu;
    if (index == 0) {
        return nullptr;
    }
    return static_cast<const shape_def_t *>(registry_def_by_index(shapes_registry_get(), index));
}

// Volume in sixteenths: 0.5 gives 8.5, truncated to 8. Index 0 counts as a full 16, and an index
// without a definition gives 0.
uint32_t shapes_units(uint32_t shape_index) {
    const uint32_t index = shape_index & 0xFFu;
    if (index == 0) {
        return _UNITS_FULL;
    }
    reclaim_read_scope_t read;
    const shape_def_t *def = shapes_def_by_id(index);
    if (!def) {
        return 0;
    }
    // Rounded half up by truncation; the bounds keep absurd volumes from overflowing the conversion.
    const double units = 16.0 * static_cast<double>(def->volume) + 0.5;
    // Written as a negation so that NaN also lands here; a volume of 0 gives 0.5 and returns 1,
    // keeping 0 for missing definitions.
    if (!(units >= 1.0)) {
        return 1;
    }
    if (units >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(units);
}
