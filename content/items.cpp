// The item registry: block items, authored items and material variants, rebuilt from the assets on every
// rescan, and the lookups and tag questions other subsystems reach items through.
#include "content/items.h"

#include "console/assets.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "content/registry.h"
#include "content/tags.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include <atomic>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

// A definition keeps each list's length in a uint8_t, so a list of 255 ids still fits its count; a
// larger JSON limit would overflow it.
static_assert(ITEM_COMPONENT_LIST_MAX == JSON_ID_ARRAY_MAX, "component lists are read as JSON id arrays");

namespace {

constexpr const char *_TAG = "Items";
constexpr const char *_ITEMS_FOLDER = "items/";
// Bytes for an id with its terminating zero. Ids built from asset keys or from a template and a
// material are skipped when they do not fit.
constexpr size_t _ID_CAPACITY = 128;
// Indices run from 0 to 65535, so each one fits the uint16_t that items_id_get returns.
constexpr uint32_t _INDEX_SPACE = 65536;
// Room for the members of one materials tag; a template expands over at most this many blocks.
constexpr uint32_t _MEMBERS_MAX = 512;
// How many tags of a variant's template items_tags_get looks at.
constexpr uint32_t _TEMPLATE_TAGS_MAX = 16;
constexpr uint32_t _LIST_CAPACITY_FIRST = 8;
constexpr uint32_t _ICON_TINT_DEFAULT = 0xFFFFFF;
// The largest uint16_t and, below, the largest int16_t: capping the double first keeps the later
// cast to units_per_layer or stack_size in range.
constexpr double _UNITS_PER_LAYER_MAX = 65535.0;
constexpr double _STACK_SIZE_MAX = 32767.0;

std::atomic<registry_t *> g_item_registry{nullptr};
uint64_t g_item_assets_listener = 0;
// Serialises rescans: the first one runs on the thread that starts the registries while the listener may
// already be delivering a reload on the dispatcher thread.
thread_mutex_t g_item_rescan_mutex;
// The variants each template produced in the last rescan, so that a template whose file cannot be read
// keeps them. Touched only by rescans, under g_item_rescan_mutex.
std::unordered_map<const char *, std::vector<const char *>> g_item_template_variants;

// Holds the rescan mutex for a scope, so that leaving _item_rescan by a return or by an exception
// from a container releases it. It cannot be copied, because a second destructor would unlock the
// mutex twice.
class _rescan_lock_t {
public:
    _rescan_lock_t() { thread_mutex_lock(&g_item_rescan_mutex); }
    ~_rescan_lock_t() { thread_mutex_unlock(&g_item_rescan_mutex); }
    _rescan_lock_t(const _rescan_lock_t &) = delete;
    _rescan_lock_t &operator=(const _rescan_lock_t &) = delete;
};

// Null before item_registry_init and after item_registry_shutdown. The acquire load pairs with the
// release store in init, so a thread that sees the pointer also sees the registry and the mutex
// set up before it.
registry_t *_registry() {
    return g_item_registry.load(std::memory_order_acquire);
}

// ---- definitions

void _item_def_destroy(item_def_t *def) {
    if (def) {
        // The two component lists are the only arrays a definition owns. Its strings are interned
        // and shared with other records, so they must not be freed here.
        mem_free_q(def->components.wearable);
        mem_free_q(def->components.tools);
        mem_free_q(def);
    }
}

// Gives _item_def_destroy the signature that the registry takes for its destroy callback;
// templates, which are not in the registry, call the typed function directly.
void _item_def_destroy_cb(void *def) {
    _item_def_destroy(static_cast<item_def_t *>(def));
}

// A zeroed record with the icon tint every item starts from; null when memory runs out.
item_def_t *_item_def_alloc() {
    // Zeroing matters: the fill code leaves a field untouched when its key is absent, and the
    // destroy code reads both list pointers even if nothing was ever read into them.
    auto *def = static_cast<item_def_t *>(mem_calloc_q(1, sizeof(item_def_t)));
    if (def) {
        def->icon_tint = _ICON_TINT_DEFAULT;
    }
    return def;
}

// The returned text belongs to the JSON document. It must be interned before it is stored in a
// definition, since definitions outlive the read section that keeps the document allocated.
const char *_string(const json_value_t &object, const char *key) {
    const json_value_t *value = json_member(object, key);
    return value && value->IsString() ? value->GetString() : nullptr;
}

// Interns the string member into the field; an absent or non-string member leaves the field alone.
void _id_read(const json_value_t &object, const char *key, const char **field) {
    if (const char *text = _string(object, key)) {
        if (const char *id = intern_get(text)) {
            *field = id;
        }
    }
}

// A copy of a list of its own; empty when the copy cannot be allocated.
void _id_list_copy(const char *const *source, uint8_t source_count, const char ***list, uint8_t *count) {
    *list = nullptr;
    *count = 0;
    // The outputs are already cleared at this point, so an early return leaves a null list with
    // count 0, which the destroy code accepts.
    if (!source || source_count == 0) {
        return;
    }
    auto *ids = static_cast<const char **>(mem_alloc_q(source_count * sizeof(const char *)));
    if (!ids) {
        return;
    }
    // Copies the pointers, not the texts: the ids are interned, so both lists can refer to the
    // same strings while each owns its own array.
    memcpy(ids, source, source_count * sizeof(const char *));
    *list = ids;
    *count = source_count;
}

// A number of at least 1, truncated and capped at max; false for anything else.
bool _count_read(const json_value_t *value, double max, double *out) {
    if (!value || !value->IsNumber()) {
        return false;
    }
    const double number = value->GetDouble();
    // Written as a negated comparison so that NaN is refused together with numbers below 1. The
    // fraction is kept in out and is cut by the caller's integer cast: 2.7 gives 2, while 0.5 is
    // refused and not rounded up.
    if (!(number >= 1.0)) {
        return false;
    }
    *out = number > max ? max : number;
    return true;
}

// The "wearable" and "tool" lists of a components object replace the definition's.
void _item_component_lists_read(item_def_t *def, const json_value_t &object) {
    // The definition owns its current arrays, so they go before the fields are pointed at new
    // ones. On a block item without lists both pointers are still null from the zeroed allocation.
    mem_free_q(def->components.wearable);
    mem_free_q(def->components.tools);
    json_id_array_read(json_member(object, "wearable"), &def->components.wearable, &def->components.wearable_count);
    json_id_array_read(json_member(object, "tool"), &def->components.tools, &def->components.tool_count);
}

// First fill of "components": stack size 1 unless the object gives one; a value that is not an object
// leaves the lists alone.
void _item_components_parse(item_def_t *def, const json_value_t *value) {
    // Set before the object check, so that an item without usable components still gets a valid
    // stack size. A "stack_size" of 0 or of the wrong type also ends up as 1, and 100000 becomes
    // 32767.
    def->components.stack_size = 1;
    if (!value || !value->IsObject()) {
        return;
    }
    double stack = 0;
    if (_count_read(json_member(*value, "stack_size"), _STACK_SIZE_MAX, &stack)) {
        def->components.stack_size = static_cast<int16_t>(stack);
    }
    _item_component_lists_read(def, *value);
}

// Reads an item document into the record. First fill (overlay false) gives absent keys their defaults;
// overlay (a block's "item_def" on its block item) leaves most absent keys as they are.
void _item_def_fill(item_def_t *def, const json_value_t &object, bool overlay) {
    _id_read(object, "model", &def->model);
    // Textures take another route than the plain ids: the field holds a normalised texture key,
    // which assets_texture_key_intern makes from the written name.
    if (const char *texture = _string(object, "texture")) {
        if (const char *key = assets_texture_key_intern(texture)) {
            def->texture = key;
        }
    }
    _id_read(object, "shader", &def->shader);
    _id_read(object, "description", &def->description);
    _id_read(object, "long_description", &def->long_description);
    _id_read(object, "name_format", &def->name_format);

    if (const json_value_t *tints = json_member(object, "tints"); tints && tints->IsArray()) {
        // An array replaces the earlier tints as a whole, even when it is empty, so an overlay can
        // clear the tints a block item copied from its block.
        def->tint_count = 0;
        for (const json_value_t &element : tints->GetArray()) {
            if (def->tint_count == ITEM_TINTS_MAX) {
                break;
            }
            uint32_t color = 0;
            // Elements that are not colours are skipped without leaving a gap: three elements with
            // an unreadable second one give two tints, in slots 0 and 1.
            if (element.IsString() && registry_color_rgb24_parse(element.GetString(), &color)) {
                def->tints[def->tint_count++] = color;
            }
        }
    }

    const json_value_t *tint_index = json_member(object, "tint_index");
    if (tint_index && tint_index->IsInt64()) {
        // Keeps the low 8 bits of the integer: -1 becomes 255, which equals ITEM_TINT_INDEX_NONE,
        // and 300 becomes 44. A number with a fraction is not an integer here and counts as
        // absent.
        def->tint_index = static_cast<uint8_t>(static_cast<uint64_t>(tint_index->GetInt64()) & 0xFFu);
    } else if (tint_index && tint_index->IsUint64()) {
        // Reached for integers too large for int64_t, which are reduced to their low 8 bits in the
        // same way.
        def->tint_index = static_cast<uint8_t>(tint_index->GetUint64() & 0xFFu);
    } else if (!overlay) {
        def->tint_index = ITEM_TINT_INDEX_NONE;
    }

    if (const json_value_t *icon = json_member(object, "icon"); icon && icon->IsObject()) {
        if (const char *texture = _string(*icon, "texture")) {
            if (const char *key = assets_texture_key_intern(texture)) {
                def->icon_texture = key;
            }
        }
        uint32_t color = 0;
        const char *tint = _string(*icon, "tint");
        if (tint && registry_color_rgb24_parse(tint, &color)) {
            def->icon_tint = color;
            // Separates a given tint from the default, since an icon tint of 0xFFFFFF written in
            // the asset has the same value as no tint at all.
            def->icon_tinted = 1;
        }
    }

    double units = 0;
    // Afterwards the field is at least 1: a first fill falls back to 1, and an overlay keeps the
    // earlier value unless that is 0.
    if (_count_read(json_member(object, "units_per_layer"), _UNITS_PER_LAYER_MAX, &units)) {
        def->units_per_layer = static_cast<uint16_t>(units);
    } else if (!overlay || def->units_per_layer == 0) {
        def->units_per_layer = 1;
    }

    // Only a JSON boolean counts; a number such as 0 is treated as absent. An absent value means
    // solid for an authored item, while an overlay keeps what the block said.
    if (const json_value_t *solid = json_member(object, "solid"); solid && solid->IsBool()) {
        def->solid = solid->GetBool() ? 1 : 0;
    } else if (!overlay) {
        def->solid = 1;
    }

    if (const json_value_t *variants = json_member(object, "variants"); variants && variants->IsObject()) {
        if (const char *materials = _string(*variants, "materials")) {
            // The tag lookup takes the name without its "#", so "#planks" and "planks" store the
            // same tag. A set materials_tag is also what makes _item_rescan treat an authored item
            // as a template.
            if (const char *tag = intern_get(materials[0] == '#' ? materials + 1 : materials)) {
                def->materials_tag = tag;
            }
        }
    }

    if (const json_value_t *menu = json_member(object, "menu"); menu && menu->IsObject()) {
        _id_read(*menu, "category", &def->menu_category);
        _id_read(*menu, "group", &def->menu_group);
    }

    const json_value_t *components = json_member(object, "components");
    if (!overlay) {
        _item_components_parse(def, components);
    } else if (components && components->IsObject()) {
        // An overlay that has a components object replaces both lists, even if it names just one
        // of them. The stack size changes only when a usable number is given, so a block item
        // otherwise keeps 64.
        _item_component_lists_read(def, *components);
        double stack = 0;
        if (_count_read(json_member(*components, "stack_size"), _STACK_SIZE_MAX, &stack)) {
            def->components.stack_size = static_cast<int16_t>(stack);
        }
    }
}

// The "item_def" object of the block's asset (a variant's or a template id's template file), or null.
const json_value_t *_item_block_item_def_get(const char *block_id) {
    // The result points into the asset document, so the caller must stay inside a reclaim read
    // section while using it; _item_rescan holds one for its whole run.
    const char *key = blocks_asset_key_get(block_id);
    const assets_json_doc_t *doc = key ? assets_json_get(key) : nullptr;
    if (!doc || !doc->IsObject()) {
        return nullptr;
    }
    const json_value_t *item_def = json_member(*doc, "item_def");
    return item_def && item_def->IsObject() ? item_def : nullptr;
}

// ---- rescan

struct _counts_t {
    uint32_t blocks = 0;
    uint32_t authored = 0;
    uint32_t variants = 0;
};

void _collect_block_id(const registry_entry_t *entry, void *user) {
    // Collects ids so that the lookups and registrations happen after the iteration has ended. An
    // exception from push_back stops here and does not travel through registry_iterate.
    try {
        static_cast<std::vector<const char *> *>(user)->push_back(entry->id);
    } catch (...) {
    }
}

// "ns:items/folders/name" gives "ns:name"; false when the last segment is empty or the id does not fit.
bool _item_id_from_key(const char *key, char *out, size_t size) {
    const char *colon = strchr(key, ':');
    const char *slash = strrchr(key, '/');
    if (!colon || !slash || slash[1] == '\0') {
        return false;
    }
    // The namespace part includes the colon. For "base:items/tools/pick" it is 5 and the name is
    // 4, so 10 bytes are needed with the terminating zero and the result is "base:pick". The
    // folders drop out, so equal file names in two folders of a namespace give the same id.
    const size_t namespace_length = static_cast<size_t>(colon - key) + 1;
    const size_t name_length = strlen(slash + 1);
    if (namespace_length + name_length + 1 > size) {
        return false;
    }
    memcpy(out, key, namespace_length);
    memcpy(out + namespace_length, slash + 1, name_length + 1);
    return true;
}

// The block item of the block, registered; counts a success.
void _block_item_register(registry_t *registry, const char *block_id, _counts_t *counts) {
    const block_def_t *block = blocks_def_get(block_id);
    // Compares interned ids by address, so an item is made only if the definition found carries
    // this very id. Void blocks and blocks that ask for no item end here as well.
    if (!block || block->id != block_id || block->kind == BLOCK_KIND_VOID || !block->item) {
        return;
    }
    item_def_t *def = _item_def_alloc();
    if (!def) {
        return;
    }
    def->kind = ITEM_KIND_BLOCK;
    def->id = block->id;
    def->block = block->id;
    def->texture = block->texture;
    def->model =
        intern_get(block->kind == BLOCK_KIND_MODELED ? "base:models/items/cube" : "base:models/items/material");
    // The tints are copied as raw bytes, which is correct only while both arrays have the same
    // size.
    static_assert(sizeof def->tints == sizeof block->tints);
    memcpy(def->tints, block->tints, sizeof def->tints);
    def->tint_count = block->tint_count;
    def->tint_index = block->tint_index;
    def->shader = blocks_phase_shader_default(BLOCK_PHASE_SOLID);
    def->components.stack_size = ITEM_BLOCK_STACK_SIZE;
    def->units_per_layer = 1;
    def->solid = block->solid ? 1 : 0;
    // Applied last, over the values taken from the block, so the asset's "item_def" wins. A
    // variant block looks under its template's id, because that is where its document lives.
    if (const json_value_t *overlay = _item_block_item_def_get(block->template_id ? block->template_id : block->id)) {
        _item_def_fill(def, *overlay, true);
    }
    // A failed registration has destroyed the definition.
    if (registry_register(registry, block->id, def) != REGISTRY_INDEX_INVALID) {
        counts->blocks++;
    }
}

// Keeps the variants a template produced last time, for a template whose file cannot be read now.
void _template_variants_keep(registry_t *registry, const char *template_id,
                             std::unordered_map<const char *, std::vector<const char *>> *made) {
    // The map is keyed by address, which finds the template again because equal ids are interned
    // to the same pointer.
    auto it = g_item_template_variants.find(template_id);
    if (it == g_item_template_variants.end()) {
        return;
    }
    // Each kept id survives registry_sweep_end although nothing registers it in this rescan. The
    // list is then carried into made, which replaces the old map at the end, so the next rescan
    // can keep the variants again if the file is still unreadable.
    for (const char *variant_id : it->second) {
        registry_sweep_keep(registry, variant_id);
    }
    try {
        (*made)[template_id] = it->second;
    } catch (...) {
    }
}

// Expands one template over the members of its block tag; registered variant ids go to made.
void _template_expand(registry_t *registry, const item_def_t *tmpl, const char **members, _counts_t *counts,
                      std::vector<const char *> *made) {
    // A failed allocation of the members buffer counts as an empty tag, so the template then
    // produces no variants.
    const uint32_t count = members ? tags_members_get("blocks", tmpl->materials_tag, members, _MEMBERS_MAX) : 0;
    if (count == 0) {
        logger_log(LOG_WARN, _TAG, "Item template '%s' expands over '#%s', which has no members", tmpl->id,
                   tmpl->materials_tag);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Block index 0 means that the member names no known block; that member is skipped and the
        // others still expand.
        const uint16_t index = blocks_id_get(members[i]);
        const block_def_t *material = index ? blocks_def_by_id(index) : nullptr;
        if (!material || !material->id) {
            logger_log(LOG_WARN, _TAG, "Item template '%s': unknown material block '%s'", tmpl->id, members[i]);
            continue;
        }
        char variant_text[_ID_CAPACITY];
        // Builds the same text that items_variant_get builds for a lookup, such as
        // "base:plank_item/base.oak". Both use a buffer of _ID_CAPACITY bytes, so an id too long
        // to register is also too long to look up.
        if (!registry_variant_id(tmpl->id, material->id, variant_text, sizeof variant_text)) {
            continue;
        }
        const char *variant_id = intern_get(variant_text);
        item_def_t *variant = variant_id ? static_cast<item_def_t *>(mem_alloc_q(sizeof(item_def_t))) : nullptr;
        if (!variant) {
            continue;
        }
        // A shallow copy: for the moment the variant's list pointers are the template's own
        // arrays. They must be replaced before the variant is registered, or both records would
        // free the same memory.
        memcpy(variant, tmpl, sizeof(item_def_t));
        variant->id = variant_id;
        variant->kind = ITEM_KIND_VARIANT;
        // A variant is a finished item, so the tag that marks a template must not stay on it.
        variant->materials_tag = nullptr;
        variant->template_id = tmpl->id;
        variant->material = material->id;
        // A texture given by the template is shared by its variants; without one, each variant
        // takes the texture of its material block.
        if (!variant->texture) {
            variant->texture = material->texture;
        }
        // The tint of the material's own icon overrides the one copied from the template. Without
        // a readable tint there, the template's value stays.
        if (const json_value_t *item_def = _item_block_item_def_get(material->id)) {
            const json_value_t *icon = json_member(*item_def, "icon");
            const char *tint = icon && icon->IsObject() ? _string(*icon, "tint") : nullptr;
            uint32_t color = 0;
            if (tint && registry_color_rgb24_parse(tint, &color)) {
                variant->icon_tint = color;
                variant->icon_tinted = 1;
            }
        }
        // Gives the variant arrays of its own, because the template is destroyed right after its
        // expansion. If a copy cannot be allocated, the variant has an empty list and not a shared
        // one.
        _id_list_copy(tmpl->components.wearable, tmpl->components.wearable_count, &variant->components.wearable,
                      &variant->components.wearable_count);
        _id_list_copy(tmpl->components.tools, tmpl->components.tool_count, &variant->components.tools,
                      &variant->components.tool_count);
        // A failed registration has destroyed the variant.
        if (registry_register(registry, variant_id, variant) != REGISTRY_INDEX_INVALID) {
            counts->variants++;
            try {
                made->push_back(variant_id);
            } catch (...) {
            }
        }
    }
}

void _item_rescan(registry_t *registry) {
    _rescan_lock_t lock;
    // The asset documents and block definitions read here stay allocated.
    reclaim_read_scope_t read;
    // From here to registry_sweep_end, an item has to be registered or explicitly kept to stay in
    // the registry; the end of the sweep drops the others.
    registry_sweep_begin(registry);
    _counts_t counts;

    // Block items first, so that an authored item with a block's id replaces its block item.
    std::vector<const char *> block_ids;
    // The ids are read from the block registry on each rescan, so a block that has disappeared
    // gets no registration and its item falls to the sweep.
    registry_iterate(blocks_registry_get(), _collect_block_id, &block_ids);
    for (const char *block_id : block_ids) {
        _block_item_register(registry, block_id, &counts);
    }

    uint32_t key_count = 0;
    const char **keys = assets_json_keys_alloc(_ITEMS_FOLDER, &key_count);
    std::vector<item_def_t *> templates;
    std::unordered_map<const char *, std::vector<const char *>> made;
    for (const char *key : std::span(keys, key_count)) {
        char id_text[_ID_CAPACITY];
        if (!_item_id_from_key(key, id_text, sizeof id_text)) {
            continue;
        }
        const assets_json_doc_t *doc = assets_json_get(key);
        const char *id = doc ? intern_get(id_text) : nullptr;
        if (!id) {
            continue;
        }
        // A document that is not an object and a failed allocation take the same path, which keeps
        // what the last rescan had.
        item_def_t *def = doc->IsObject() ? _item_def_alloc() : nullptr;
        if (!def) {
            logger_log(LOG_WARN, _TAG, "Failed to parse item definition '%s'", key);
            registry_sweep_keep(registry, id);
            // The file cannot say whether it describes a plain item or a template, so both are
            // covered: the id itself and any variants recorded under it.
            _template_variants_keep(registry, id, &made);
            continue;
        }
        def->id = id;
        def->kind = ITEM_KIND_AUTHORED;
        // Set before the fill, so that a "shader" in the document replaces it.
        def->shader = intern_get("base:shaders/solid");
        _item_def_fill(def, *doc, false);
        // Templates are set aside until the loop is over, so their variants are registered after
        // the authored items. Until then the templates vector holds the sole pointer to the
        // record, which is why a failed push destroys it.
        if (def->materials_tag) {
            try {
                if (templates.empty()) {
                    templates.reserve(_LIST_CAPACITY_FIRST);
                }
                templates.push_back(def);
            } catch (...) {
                _item_def_destroy(def);
            }
            continue;
        }
        // A failed registration has destroyed the definition.
        if (registry_register(registry, id, def) != REGISTRY_INDEX_INVALID) {
            counts.authored++;
        }
    }
    // The key array comes from the asset module and is released with mem_free, unlike the arrays
    // allocated in this file, which go through mem_free_q.
    mem_free(keys);

    // One buffer serves every template in turn and is allocated only if there is at least one.
    auto *members =
        templates.empty() ? nullptr : static_cast<const char **>(mem_calloc_q(_MEMBERS_MAX, sizeof(const char *)));
    for (item_def_t *tmpl : templates) {
        std::vector<const char *> variants;
        _template_expand(registry, tmpl, members, &counts, &variants);
        try {
            made[tmpl->id] = std::move(variants);
        } catch (...) {
        }
        // A template is never registered: its record and lists go once its variants are made.
        _item_def_destroy(tmpl);
    }
    mem_free_q(members);
    // Replaces the record of the last rescan as a whole, so templates that no longer exist are
    // forgotten. The old lists are freed with made when the function ends.
    g_item_template_variants.swap(made);

    // Sweeping comes before the ready event, so that listeners find the registry without the
    // dropped items.
    const uint32_t dropped = registry_sweep_end(registry);
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, _TAG, "Item registry ready: %u block item(s) + %u authored + %u variant(s), %u dropped",
               counts.blocks, counts.authored, counts.variants, dropped);
}

void _item_assets_finished(const event_t *event, void *user) {
    (void)event;
    (void)user;
    // Does nothing when no registry is published. Otherwise _item_rescan takes the mutex itself
    // and waits for a rescan that is already running.
    if (registry_t *registry = _registry()) {
        _item_rescan(registry);
    }
}

} // namespace

bool item_registry_init(registries_t *registries) {
    if (!registries || !registries->add) {
        return false;
    }
    if (_registry()) {
        return true;
    }
    registry_t *registry = registries->add("item", _INDEX_SPACE, _item_def_destroy_cb);
    if (!registry) {
        return false;
    }
    // The mutex has to exist before the pointer is published and the listener is added, because
    // both lead to rescans that lock it.
    if (!thread_mutex_init(&g_item_rescan_mutex)) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize the item rescan mutex");
        return false;
    }
    g_item_registry.store(registry, std::memory_order_release);

    // Listening starts before the first rescan, so a reload that finishes in between is not
    // missed. The two rescans may then meet, and the mutex puts them one after the other.
    g_item_assets_listener = registry_reload_listen(_item_assets_finished, _TAG, "items");
    _item_rescan(registry);
    return true;
}

void item_registry_shutdown(void) {
    if (!_registry()) {
        return;
    }
    // Must come first: it waits for queued events, so no rescan from the listener is using the map
    // or the mutex when they go below.
    registry_reload_unlisten(&g_item_assets_listener);
    g_item_registry.store(nullptr, std::memory_order_release);
    // Swapping with an empty temporary frees the map's storage as well as its entries.
    std::unordered_map<const char *, std::vector<const char *>>().swap(g_item_template_variants);
    thread_mutex_destroy(&g_item_rescan_mutex);
}

registry_t *items_registry_get(void) {
    return _registry();
}

uint16_t items_id_get(const char *id) {
    const uint32_t index = registry_index_get(_registry(), id);
    // The range check comes before the cast, since narrowing a larger index would silently give
    // the index of another item.
    return index == REGISTRY_INDEX_INVALID || index >= _INDEX_SPACE ? 0 : static_cast<uint16_t>(index);
}

const item_def_t *items_def_get(const char *id) {
    return static_cast<const item_def_t *>(registry_def_get(_registry(), id));
}

const item_def_t *items_def_by_id(uint32_t index) {
    // The mask drops the high bits: 65537 reads index 1. Callers may therefore pass a wider value
    // that holds the item index in its low 16 bits.
    return static_cast<const item_def_t *>(registry_def_by_index(_registry(), index & 0xFFFFu));
}

bool items_variant_id(const char *template_id, const char *material_id, char *out, size_t size) {
    return registry_variant_id(template_id, material_id, out, size);
}

uint16_t items_variant_get(const char *template_id, const char *material_id) {
    char variant_id[_ID_CAPACITY];
    // A missing id or a combined id that does not fit the buffer gives 0, the same answer as for a
    // variant that was never registered.
    if (!template_id || !material_id || !registry_variant_id(template_id, material_id, variant_id, sizeof variant_id)) {
        return 0;
    }
    return items_id_get(variant_id);
}

const char *items_def_material(const item_def_t *def) {
    if (!def) {
        return nullptr;
    }
    // A block item answers with its own block and a variant with its material; an authored item
    // that has neither gives null.
    return def->block ? def->block : def->material;
}

bool items_def_has_tag(uint32_t index, const char *tag_id) {
    // Keeps the definition allocated until the tag lookups are done, even if a rescan replaces it
    // meanwhile on another thread.
    reclaim_read_scope_t read;
    const item_def_t *def = items_def_by_id(index);
    if (!def || !def->id || !tag_id) {
        return false;
    }
    return tags_member_has("items", tag_id, def->id) ||
           (def->template_id && tags_member_has("items", tag_id, def->template_id));
}

uint32_t items_tags_get(uint32_t index, const char **out, uint32_t capacity) {
    reclaim_read_scope_t read;
    const item_def_t *def = items_def_by_id(index);
    if (!def || !def->id || !out || capacity == 0) {
        return 0;
    }
    uint32_t n = tags_of_member("items", def->id, out, capacity);
    // Only variants have a template id. The item's own tags come first, so when room is short it
    // is the inherited ones that are cut.
    if (n < capacity && def->template_id) {
        const char *inherited[_TEMPLATE_TAGS_MAX];
        const uint32_t count = tags_of_member("items", def->template_id, inherited, _TEMPLATE_TAGS_MAX);
        for (uint32_t i = 0; i < count && n < capacity; ++i) {
            bool listed = false;
            for (uint32_t j = 0; j < n && !listed; ++j) {
                // Comparing addresses is enough because tag ids are interned. With own tags a and
                // b, inherited tags b and c and a capacity of 3, b is found at j = 1 and skipped,
                // c is added, and the result is 3.
                listed = out[j] == inherited[i];
            }
            if (!listed) {
                out[n++] = inherited[i];
            }
        }
    }
    return n;
}
