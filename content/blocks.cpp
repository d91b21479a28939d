// The block registry: rescans of the "blocks/" assets, the built-in "base:void", templates and their
// variants, and the lookups every other subsystem reaches blocks through.
#include "content/blocks_internal.h"

#include "console/assets.h"
#include "content/registries.h"
#include "content/tags.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

std::atomic<registry_t *> g_block_registry{nullptr};

namespace {

constexpr const char *_VOID_ID = "base:void";
constexpr const char *_BLOCKS_FOLDER = "blocks/";
constexpr size_t _ID_CAPACITY = 128;
constexpr uint32_t _MEMBERS_MAX = 512;
constexpr uint32_t _TEMPLATE_CAPACITY_FIRST = 8;
constexpr uint32_t _BLOCK_INDEX_SPACE = 65536;

struct block_template_t {
    const char *template_id;
    const char *asset_key;
    const char *materials_tag;
    // Carried over from the previous rescan because its file could not be read this time: its variants
    // were kept as they were and it is not expanded again.
    uint8_t carried;
};

// One rescan's template list. Published whole through g_block_templates and never changed afterwards, so
// readers on any thread may walk the list they loaded inside a read section; a replaced list is freed by
// deferred reclamation once those sections have ended.
struct block_template_list_t {
    block_template_t *items;
    uint32_t count;
    uint32_t capacity;
};

std::atomic<block_template_list_t *> g_block_templates{nullptr};

uint64_t g_block_assets_listener = 0;
// Serialises rescans: the first one runs on the thread that starts the registries while the listener
// may already be delivering a reload on the dispatcher thread.
thread_mutex_t g_block_rescan_mutex;

class _rescan_lock_t {
public:
    _rescan_lock_t() { thread_mutex_lock(&g_block_rescan_mutex); }
    ~_rescan_lock_t() { thread_mutex_unlock(&g_block_rescan_mutex); }
    _rescan_lock_t(const _rescan_lock_t &) = delete;
    _rescan_lock_t &operator=(const _rescan_lock_t &) = delete;
};

registry_t *_registry() {
    return g_block_registry.load(std::memory_order_acquire);
}

void _template_list_free(block_template_list_t *list) {
    if (list) {
        mem_free_q(list->items);
        mem_free_q(list);
    }
}

void _template_list_free_deferred(void *list) {
    _template_list_free(static_cast<block_template_list_t *>(list));
}

// Appends a template; false when the list cannot grow (the template is then lost).
bool _template_append(block_template_list_t *list, const block_template_t &item) {
    if (list->count == list->capacity) {
        uint32_t capacity = list->capacity ? list->capacity * 2 : _TEMPLATE_CAPACITY_FIRST;
        auto *grown = static_cast<block_template_t *>(mem_realloc_q(list->items, capacity * sizeof(block_template_t)));
        if (!grown) {
            return false;
        }
        list->items = grown;
        list->capacity = capacity;
    }
    list->items[list->count++] = item;
    return true;
}

const block_template_t *_template_find(const block_template_list_t *list, const char *id) {
    if (!list || !id) {
        return nullptr;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        if (strcmp(list->items[i].template_id, id) == 0) {
            return &list->items[i];
        }
    }
    return nullptr;
}

block_def_t *_void_def_make() {
    auto *def = static_cast<block_def_t *>(mem_calloc(1, sizeof(block_def_t)));
    if (!def) {
        return nullptr;
    }
    def->id = intern_get(_VOID_ID);
    def->kind = BLOCK_KIND_VOID;
    _block_shader_defaults_apply(def);
    def->has_properties = 1;
    def->pollution_multiplier = 1.0f;
    def->burn_temperature = 700.0f;
    def->burn_time = 30.0f;
    def->burn_color[0] = 1.0f;
    def->burn_color[1] = 0.45f;
    def->burn_color[2] = 0.1f;
    def->burn_color[3] = 0.6f;
    def->fire_shader = intern_get("base:shaders/fire");
    return def;
}

// The block id of an asset key "ns:blocks/.../name": "ns:name". False when the key has no name after its
// last "/".
bool _block_id_from_key(const char *key, char *out, size_t size) {
    const char *colon = strchr(key, ':');
    const char *slash = strrchr(key, '/');
    if (!colon || !slash || slash[1] == '\0') {
        return false;
    }
    size_t namespace_length = static_cast<size_t>(colon - key) + 1;
    size_t name_length = strlen(slash + 1);
    if (namespace_length + name_length + 1 > size) {
        return false;
    }
    memcpy(out, key, namespace_length);
    memcpy(out + namespace_length, slash + 1, name_length + 1);
    return true;
}

bool _present(const json_value_t *root, const char *key) {
    return root->IsObject() && root->HasMember(key);
}

// Fills what the template document leaves out from the material block. variant was parsed from that
// document under the variant id.
void _variant_inherit(block_def_t *variant, const json_value_t *root, const block_template_t &tmpl,
                      const block_def_t *material) {
    variant->template_id = tmpl.template_id;
    variant->materials_tag = nullptr;
    variant->material = material->id;
    variant->asset_key = tmpl.asset_key;

    if (!_present(root, "texture")) {
        variant->texture = material->texture;
        if (!variant->visuals[BLOCK_PHASE_SOLID].texture) {
            variant->visuals[BLOCK_PHASE_SOLID].texture = material->visuals[BLOCK_PHASE_SOLID].texture;
        }
    }
    if (!_present(root, "tints")) {
        memcpy(variant->tints, material->tints, sizeof variant->tints);
        variant->tint_count = material->tint_count;
    }
    if (!_present(root, "tint_index")) {
        variant->tint_index = material->tint_index;
    }
    if (!_present(root, "fire")) {
        variant->has_fire = material->has_fire;
        variant->ignite_temperature = material->ignite_temperature;
        variant->burn_temperature = material->burn_temperature;
        variant->burn_time = material->burn_time;
        memcpy(variant->burn_color, material->burn_color, sizeof variant->burn_color);
        variant->fire_shader = material->fire_shader;
    }

    // Without a "properties" object every listed property comes from the material; with one, those it
    // does not name.
    auto found = root->FindMember("properties");
    const json_value_t *properties = found != root->MemberEnd() && found->value.IsObject() ? &found->value : nullptr;
    auto inherits = [properties](const char *key) { return !properties || !properties->HasMember(key); };
    if (inherits("density")) {
        variant->density = material->density;
        variant->density_solid = material->density_solid;
        variant->density_liquid = material->density_liquid;
        variant->density_gas = material->density_gas;
    }
    for (const block_number_property_t &property : BLOCK_NUMBER_PROPERTIES) {
        if (property.inherited && inherits(property.key)) {
            variant->*property.field = material->*property.field;
        }
    }
    if (inherits("luminosity_color")) {
        variant->luminosity_color = material->luminosity_color;
    }
    if (inherits("support_reach")) {
        variant->support_reach = material->support_reach;
    }
    if (inherits("transparency")) {
        memcpy(variant->transparency, material->transparency, sizeof variant->transparency);
    }
    if (!variant->has_properties) {
        variant->has_properties = material->has_properties;
    }
}

// Ids registered or kept by the running rescan: only these may serve as materials, so that a block the
// rescan is about to drop, or a variant that a later template of the list makes, never does.
using _current_t = std::unordered_set<const char *>;

void _current_add(_current_t *current, const char *id) {
    try {
        current->insert(id);
    } catch (...) {
    }
}

// A template whose file could not be read this time keeps its variants as they are.
void _template_keep(registry_t *registry, const block_template_t &tmpl, block_template_list_t *list,
                    _current_t *current) {
    const uint32_t bound = registry_slot_count(registry);
    for (uint32_t index = 1; index < bound; ++index) {
        const auto *def = static_cast<const block_def_t *>(registry_def_by_index(registry, index));
        if (def && def->template_id == tmpl.template_id && registry_sweep_keep(registry, def->id)) {
            _current_add(current, def->id);
        }
    }
    block_template_t carried = tmpl;
    carried.carried = 1;
    _template_append(list, carried);
}

struct _rescan_counts_t {
    uint32_t blocks = 0;
    uint32_t variants = 0;
};

void _templates_expand(registry_t *registry, const block_template_list_t *list, _current_t *current,
                       _rescan_counts_t *counts) {
    if (list->count == 0) {
        return;
    }
    auto *members = static_cast<const char **>(mem_alloc(_MEMBERS_MAX * sizeof(const char *)));
    if (!members) {
        return;
    }
    for (uint32_t t = 0; t < list->count; ++t) {
        const block_template_t &tmpl = list->items[t];
        if (tmpl.carried) {
            continue;
        }
        uint32_t member_count = tags_members_get("blocks", tmpl.materials_tag, members, _MEMBERS_MAX);
        if (member_count == 0) {
            logger_log(LOG_WARN, BLOCKS_LOG_TAG, "Block template '%s' expands over '#%s', which has no members",
                       tmpl.template_id, tmpl.materials_tag);
            continue;
        }
        for (uint32_t m = 0; m < member_count; ++m) {
            const char *member = members[m];
            uint32_t index = current->count(member) ? registry_index_get(registry, member) : REGISTRY_INDEX_INVALID;
            const auto *material = index == REGISTRY_INDEX_INVALID || index == 0
                                       ? nullptr
                                       : static_cast<const block_def_t *>(registry_def_by_index(registry, index));
            if (!material) {
                logger_log(LOG_WARN, BLOCKS_LOG_TAG, "Block template '%s': unknown material block '%s'",
                           tmpl.template_id, member);
                continue;
            }
            char variant_id[_ID_CAPACITY];
            if (!registry_variant_id(tmpl.template_id, member, variant_id, sizeof variant_id)) {
                continue;
            }
            const assets_json_doc_t *doc = assets_json_get(tmpl.asset_key);
            if (!doc) {
                continue;
            }
            block_def_t *variant = _block_def_parse(variant_id, doc);
            if (!variant) {
                continue;
            }
            _variant_inherit(variant, doc, tmpl, material);
            // A failed registration destroys the definition.
            if (registry_register(registry, variant_id, variant) != REGISTRY_INDEX_INVALID) {
                counts->variants++;
                _current_add(current, intern_get(variant_id));
            }
        }
    }
    mem_free(members);
}

void _block_rescan(registry_t *registry) {
    _rescan_lock_t lock;
    // The asset documents read here, and the definitions a concurrent sync may replace, stay allocated.
    reclaim_read_scope_t read;

    uint32_t key_count = 0;
    const char **keys = assets_json_keys_alloc(_BLOCKS_FOLDER, &key_count);

    block_template_list_t *previous = g_block_templates.load(std::memory_order_acquire);
    auto *list = static_cast<block_template_list_t *>(mem_calloc(1, sizeof(block_template_list_t)));
    if (!list) {
        // Without a list to build into, the registry is left as the last rescan made it.
        mem_free(keys);
        return;
    }
    registry_sweep_begin(registry);

    _rescan_counts_t counts;
    _current_t current;
    // The file each id was read from in this rescan, to report ids that several files define.
    std::unordered_map<const char *, const char *> sources;
    const char *void_id = intern_get(_VOID_ID);
    for (const char *key : std::span(keys, key_count)) {
        char id_text[_ID_CAPACITY];
        if (!_block_id_from_key(key, id_text, sizeof id_text)) {
            continue;
        }
        const assets_json_doc_t *doc = assets_json_get(key);
        const char *id = doc ? intern_get(id_text) : nullptr;
        if (!id) {
            continue;
        }
        const char *earlier = nullptr;
        try {
            auto [found, inserted] = sources.emplace(id, key);
            if (!inserted) {
                earlier = found->second;
                found->second = key;
            }
        } catch (...) {
        }

        block_def_t *def = _block_def_parse(id, doc);
        if (!def) {
            logger_log(LOG_WARN, BLOCKS_LOG_TAG, "Failed to parse block definition '%s'", key);
            if (registry_sweep_keep(registry, id)) {
                _current_add(&current, id);
            }
            if (const block_template_t *tmpl = _template_find(previous, id)) {
                _template_keep(registry, *tmpl, list, &current);
            }
            continue;
        }
        def->asset_key = key;
        if (earlier && earlier != key && id != void_id) {
            logger_log(LOG_WARN, BLOCKS_LOG_TAG,
                       "Block '%s' is defined by both '%s' and '%s' (folders do not namespace)", id, earlier, key);
        }
        if (def->materials_tag) {
            _template_append(list, block_template_t{id, key, def->materials_tag, 0});
            _block_def_destroy(def);
            continue;
        }
        if (registry_register(registry, id, def) != REGISTRY_INDEX_INVALID) {
            counts.blocks++;
            _current_add(&current, id);
        }
    }
    mem_free(keys);

    // Publish the new list before expanding it: expansion reads only this rescan's list, and readers on
    // other threads see either the old list or the complete new one.
    g_block_templates.store(list, std::memory_order_release);
    reclaim_defer(_template_list_free_deferred, previous);

    _templates_expand(registry, list, &current, &counts);

    uint32_t dropped = registry_sweep_end(registry);
    g_sim_flags_dirty.store(1, std::memory_order_release);
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, BLOCKS_LOG_TAG,
               "Block registry ready: %u block(s) + %u variant(s) of %u template(s), %u dropped", counts.blocks,
               counts.variants, list->count, dropped);
}

void _block_assets_finished(const event_t *event, void *user) {
    (void)event;
    (void)user;
    if (registry_t *registry = _registry()) {
        _block_rescan(registry);
    }
}

} // namespace

bool block_registry_init(registries_t *registries) {
    if (_registry()) {
        return true;
    }
    registry_t *registry =
        registries && registries->add ? registries->add("block", _BLOCK_INDEX_SPACE, _block_def_destroy_cb) : nullptr;
    if (!registry) {
        return false;
    }
    if (!thread_mutex_init(&g_block_rescan_mutex)) {
        logger_log(LOG_ERROR, BLOCKS_LOG_TAG, "Failed to initialize the block rescan mutex");
        return false;
    }
    g_block_registry.store(registry, std::memory_order_release);

    registry_index0_reserve(registry, _VOID_ID);
    block_def_t *void_def = _void_def_make();
    uint32_t index = void_def ? registry_register(registry, _VOID_ID, void_def) : REGISTRY_INDEX_INVALID;
    if (index != 0) {
        logger_log(LOG_WARN, BLOCKS_LOG_TAG, "base:void is not pinned to index 0");
    }

    g_block_assets_listener = registry_reload_listen(_block_assets_finished, BLOCKS_LOG_TAG, "blocks");

    _block_rescan(registry);
    return true;
}

void block_registry_shutdown(void) {
    if (!_registry()) {
        return;
    }
    registry_reload_unlisten(&g_block_assets_listener);

    _template_list_free(g_block_templates.exchange(nullptr, std::memory_order_acq_rel));
    // Lists replaced by earlier rescans are freed before the module is gone.
    reclaim_barrier();
    _block_sim_flags_free();
    g_block_registry.store(nullptr, std::memory_order_release);
    thread_mutex_destroy(&g_block_rescan_mutex);
}

registry_t *blocks_registry_get(void) {
    return _registry();
}

uint16_t blocks_id_get(const char *id) {
    uint32_t index = registry_index_get(_registry(), id);
    return index == REGISTRY_INDEX_INVALID || index >= _BLOCK_INDEX_SPACE ? 0 : static_cast<uint16_t>(index);
}

const block_def_t *blocks_def_get(const char *id) {
    registry_t *registry = _registry();
    if (!registry) {
        return nullptr;
    }
    if (const auto *def = static_cast<const block_def_t *>(registry_def_get(registry, id))) {
        return def;
    }
    return static_cast<const block_def_t *>(registry_def_by_index(registry, 0));
}

const block_def_t *blocks_def_by_id(uint32_t index) {
    return static_cast<const block_def_t *>(registry_def_by_index(_registry(), index & 0xFFFFu));
}

const char *blocks_phase_shader_default(uint32_t phase) {
    switch (phase) {
    case BLOCK_PHASE_LIQUID:
        return intern_get("base:shaders/liquid");
    case BLOCK_PHASE_GAS:
        return intern_get("base:shaders/gas");
    default:
        return intern_get("base:shaders/solid");
    }
}

const block_state_visual_t *blocks_def_state_visual(const block_def_t *def, uint32_t phase) {
    if (!def) {
        return nullptr;
    }
    switch (phase) {
    case BLOCK_PHASE_LIQUID:
        return &def->visuals[BLOCK_PHASE_LIQUID];
    case BLOCK_PHASE_GAS:
        return &def->visuals[BLOCK_PHASE_GAS];
    default:
        return &def->visuals[BLOCK_PHASE_SOLID];
    }
}

bool blocks_def_state_solid(const block_def_t *def, uint32_t phase) {
    if (!def) {
        return true;
    }
    uint8_t solid = blocks_def_state_visual(def, phase)->solid;
    return solid <= 1 ? solid == 1 : def->solid != 0;
}

uint16_t blocks_variant_get(const char *template_id, const char *material_id) {
    char variant_id[_ID_CAPACITY];
    if (!template_id || !material_id || !registry_variant_id(template_id, material_id, variant_id, sizeof variant_id)) {
        return 0;
    }
    return blocks_id_get(variant_id);
}

const char *blocks_asset_key_get(const char *id) {
    if (!id) {
        return nullptr;
    }
    reclaim_read_scope_t read; // the asset keys are interned; the definition and list they come from are not
    const block_def_t *def = blocks_def_get(id);
    if (def && def->id && strcmp(def->id, id) == 0 && def->asset_key) {
        return def->asset_key;
    }
    const block_template_t *tmpl = _template_find(g_block_templates.load(std::memory_order_acquire), id);
    return tmpl ? tmpl->asset_key : nullptr;
}

bool blocks_template_is(const char *id) {
    reclaim_read_scope_t read;
    return _template_find(g_block_templates.load(std::memory_order_acquire), id) != nullptr;
}

uint32_t blocks_id_expand(const char *id, uint16_t *out, uint32_t capacity) {
    registry_t *registry = _registry();
    if (!registry || !id || !out || capacity == 0) {
        return 0;
    }
    uint32_t index = registry_index_get(registry, id);
    if (index != REGISTRY_INDEX_INVALID && index != 0 && index < _BLOCK_INDEX_SPACE) {
        out[0] = static_cast<uint16_t>(index);
        return 1;
    }
    reclaim_read_scope_t read;
    const block_template_t *tmpl = _template_find(g_block_templates.load(std::memory_order_acquire), id);
    if (!tmpl) {
        return 0;
    }
    uint32_t count = 0;
    const uint32_t bound = registry_slot_count(registry);
    for (uint32_t i = 1; i < bound && count < capacity; ++i) {
        const auto *def = static_cast<const block_def_t *>(registry_def_by_index(registry, i));
        if (def && def->template_id == tmpl->template_id) {
            out[count++] = static_cast<uint16_t>(i);
        }
    }
    return count;
}
