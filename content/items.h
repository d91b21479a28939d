// Items: everything a player can carry, their registry and the questions asked about them.
//
// The item registry (type "item", 65536 indices, no reserved id: item index 0 means "no item") holds
// three kinds of item:
//   - block items: one for each block whose definition asks for one ("item" is not false; never
//     "base:void"), under the block's id. The block's asset may refine it with an "item_def" object
//     (a variant block reads its template's file);
//   - authored items: the JSON assets under a namespace's "items/" folder; "ns:items/tools/pick" defines
//     "ns:pick" (folders only organise files). An authored item with a block's id replaces that block item;
//   - material variants: an authored item with "variants": {"materials": "#tag"} is a template, never
//     registered itself, that expands into one item per block of that block tag, named by
//     registry_variant_id ("base:plank_item" over "base:oak" gives "base:plank_item/base.oak").
//
// The registry rescans at init and on the event bus's dispatcher thread after every "assets:load_finished";
// the block registry's listener runs first, so block items follow the current blocks. An item asset that
// cannot be read keeps its previous definition (for a template, its previous variants), with the warning
// "Failed to parse item definition '<asset key>'". Item documents are read leniently: an absent key or one
// of the wrong type takes its default. Each rescan ends with "registry:ready".
//
// Lifetimes: items_def_by_id takes no lock and may be used from any thread. A definition a rescan replaces
// or drops is freed by deferred reclamation (see content/registry.h): a reader keeps what it looked up for
// as long as it stays inside the reclaim read section (engine/reclaim.h) it looked it up in, and looks the
// item up again in its next section to see its new definition. The functions here that answer only
// indices, flags or interned ids take their own section.
#pragma once

#include <cstddef>
#include <cstdint>

struct registries_t;
struct registry_t;

enum item_kind_t : uint32_t {
    ITEM_KIND_AUTHORED = 0, // from an "items/" asset
    ITEM_KIND_BLOCK = 1,    // generated from a block
    ITEM_KIND_VARIANT = 2,  // expanded from a template for one material block
};

constexpr uint32_t ITEM_TINTS_MAX = 8;
constexpr uint8_t ITEM_TINT_INDEX_NONE = 255;
// Most ids in one component list.
constexpr uint32_t ITEM_COMPONENT_LIST_MAX = 255;
// Stack size of a block item unless its "item_def" says otherwise.
constexpr int16_t ITEM_BLOCK_STACK_SIZE = 64;

struct item_components_t {
    int16_t stack_size;     // at least 1
    const char **wearable;  // interned ids, owned array
    uint8_t wearable_count; //
    const char **tools;     // interned ids, owned array; what actions match tools against
    uint8_t tool_count;     //
};

// One registered item. Ids are interned; null means none. The registry owns it.
struct item_def_t {
    const char *id;
    uint32_t kind;             // item_kind_t
    const char *block;         // block items: the block it places
    const char *materials_tag; // templates only: the block tag expanded over, without "#"
    const char *template_id;   // variants: the template they came from
    const char *material;      // variants: their material block
    const char *name_format;   // locale key of the name pattern
    const char *model;
    const char *texture; // normalised texture key
    const char *shader;
    uint32_t tints[ITEM_TINTS_MAX]; // 0xRRGGBB
    uint8_t tint_count;
    uint8_t tint_index; // ITEM_TINT_INDEX_NONE when not given
    uint16_t units_per_layer;
    uint8_t solid;
    const char *icon_texture; // normalised texture key, or null
    uint32_t icon_tint;       // 0xRRGGBB, 0xFFFFFF unless given
    uint8_t icon_tinted;      // 1 when an icon tint was given
    const char *description;
    const char *long_description;
    const char *menu_category;
    const char *menu_group;
    item_components_t components;
};

// Creates the item registry through the set's add, listens for "assets:load_finished" and runs the first
// rescan. Start it after the block registry. False for a null table or when the registry cannot be made.
bool item_registry_init(registries_t *registries);
// Stops listening, waits until queued events are delivered and forgets the registry (the registries set
// destroys it).
void item_registry_shutdown(void);
// The item registry, or null.
registry_t *items_registry_get(void);

// The id's item index; 0 when it is not registered or there is no registry.
uint16_t items_id_get(const char *id);
// The id's definition, or null. Takes the registry's mutex.
const item_def_t *items_def_get(const char *id);
// The definition at the item index (its low 16 bits), or null. Takes no lock.
const item_def_t *items_def_by_id(uint32_t index);

// Writes "<template id>/<material namespace>.<material path>" into out (see registry_variant_id).
bool items_variant_id(const char *template_id, const char *material_id, char *out, size_t size);
// The item index of the template's variant for the material; 0 when there is none.
uint16_t items_variant_get(const char *template_id, const char *material_id);
// The block the item places, else its material block; null when it has neither or for null.
const char *items_def_material(const item_def_t *def);

// Whether the item at the index belongs to the "items" tag through its id or, for a variant, through its
// template id. False for an empty index. Any thread.
bool items_def_has_tag(uint32_t index, const char *tag_id);
// The "items" tags of the item's id, then those of its template id not already listed, at most capacity
// in all. Returns the count. Any thread.
uint32_t items_tags_get(uint32_t index, const char **out, uint32_t capacity);
