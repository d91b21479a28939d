// The item info model: one item's properties, world-generation sources, uses, recipes and tags.
#include "console/assets.h"
#include "console/locale.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/names.h"
#include "content/registry.h"
#include "content/tags.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"
#include "ui/ui_models_internal.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns one item id into a JSON text with an optional "about" tab and the tabs for properties,
// sources, uses, recipes and tags. The entry point at the end looks up the item and its block
// under the reclaim read lock, then has one row builder per tab fill an array that _tab_add moves
// into the document. Rows carry a text and, where items are to be shown, slots with an id and a
// count. Actions may name templates, block families or the "_target" placeholder, so _ref_resolve
// and _target_expansion_slots turn these into concrete ids before a slot is made. Nothing is kept
// between calls.
constexpr const char *_TARGET = "_target";
// Longest world-generation key kept, and longest quoted needle searched for.
constexpr size_t _KEY_SIZE = 160;

// Selects the registry in which _ref_resolve looks for a variant: shaped blocks are found by id
// prefix, items by their template.
enum _ref_kind_t { _REF_BLOCK, _REF_ITEM };

// Null counts as an ordinary reference, so callers can pass optional fields of targets and results
// unchecked.
bool _is_target_ref(const char *reference) {
    return reference && strcmp(reference, _TARGET) == 0;
}

// ---- rows

json_value_t _row(json_document_t &document, const char *text) {
    json_value_t row(rapidjson::kObjectType);
    ui_models_json_add_string(document, row, "text", text);
    return row;
}

// Stores the pair twice: joined as "text" and apart as "key" and "value", which the properties
// tab, flagged as a table, can show in columns. A label "Density" with the value "7850 kg/m3"
// gives the text "Density: 7850 kg/m3". Only the joined text is cut to the 256-byte buffer; key
// and value are stored whole.
void _prop_kv(json_document_t &document, json_value_t &rows, const char *label_key, const char *value) {
    const char *label = locale_get(label_key);
    char text[256];
    core_snprintf(text, sizeof(text), "%s: %s", label, value);
    json_value_t row = _row(document, text);
    ui_models_json_add_string(document, row, "key", label);
    ui_models_json_add_string(document, row, "value", value);
    rows.PushBack(row, document.GetAllocator());
}

// Formats with %g, so 2.50 reads "2.5" and 1234567 reads "1.23457e+06": six significant digits, no
// trailing zeros. A null unit leaves out the space and the unit.
void _prop_number(json_document_t &document, json_value_t &rows, const char *label_key, double value,
                  const char *unit) {
    char text[64];
    if (unit) {
        core_snprintf(text, sizeof(text), "%g %s", value, unit);
    } else {
        core_snprintf(text, sizeof(text), "%g", value);
    }
    _prop_kv(document, rows, label_key, text);
}

// Adds a slot to the row's "slots" (made by the first one). A slot with neither an id nor a tag is left out.
void _row_slot_tagged(json_document_t &document, json_value_t &row, const char *id, uint32_t count, const char *tag,
                      const char *domain) {
    // An empty id is accepted when a tag is given: a tag without members still shows as a slot,
    // with "id" set to "".
    if ((!id || !id[0]) && !tag) {
        return;
    }
    json_value_t slot(rapidjson::kObjectType);
    ui_models_json_add_string(document, slot, "id", id ? id : "");
    // An action that leaves its count at 0 is shown as needing or giving 1.
    ui_models_json_add(document, slot, "count", json_value_t(count ? count : 1u));
    if (tag) {
        ui_models_json_add_string(document, slot, "tag", tag);
        ui_models_json_add_string(document, slot, "domain", domain);
    }
    auto slots = row.FindMember("slots");
    if (slots == row.MemberEnd()) {
        ui_models_json_add(document, row, "slots", json_value_t(rapidjson::kArrayType));
        // Looked up again because adding a member can move the object's member storage, which
        // makes the earlier iterator invalid.
        slots = row.FindMember("slots");
    }
    slots->value.PushBack(slot, document.GetAllocator());
}

void _row_slot(json_document_t &document, json_value_t &row, const char *id, uint32_t count) {
    _row_slot_tagged(document, row, id, count, nullptr, nullptr);
}

// ---- reference resolution

struct _variant_scan_t {
    const char *reference;
    size_t length;
    const char *found;
};

// Matches ids made of the reference, a slash and more: "base:stair" finds "base:stair/oak" but not
// "base:stairs/oak". Reading the character at "length" stays inside the id, because an equal
// prefix proves the id is at least that long. The callback cannot end the walk, so later entries
// are passed over once something is found.
void _block_variant_find(const registry_entry_t *entry, void *user) {
    _variant_scan_t *scan = static_cast<_variant_scan_t *>(user);
    if (!scan->found && entry->id && strncmp(entry->id, scan->reference, scan->length) == 0 &&
        entry->id[scan->length] == '/') {
        scan->found = entry->id;
    }
}

// Takes the first item whose definition names the reference as its template. The definition's own
// id is preferred, with the registry entry's id as the fallback.
void _variant_find(const registry_entry_t *entry, void *user) {
    _variant_scan_t *scan = static_cast<_variant_scan_t *>(user);
    const item_def_t *def = static_cast<const item_def_t *>(entry->definition);
    if (!scan->found && def && def->template_id && strcmp(def->template_id, scan->reference) == 0) {
        scan->found = def->id ? def->id : entry->id;
    }
}

// What a reference R that is not a registered id (a template, a shaped-block family) stands for in the action,
// given the material reference M: the variant for the material, else the first registered variant, else R.
// M may be the target placeholder; it is substituted once, and a placeholder found again counts as no material,
// so a target whose material is itself the placeholder cannot make the resolution loop.
std::string _ref_resolve(const action_def_t *action, const char *reference, _ref_kind_t kind, const char *material,
                         bool material_is_tag) {
    if (_is_target_ref(material)) {
        const char *substitute = nullptr;
        bool substitute_is_tag = false;
        // Materials of all targets are tried before any block, so a material on the second target
        // wins over a block on the first. The tag flag is taken along with the reference, since it
        // says how that same string is to be read.
        for (uint32_t i = 0; i < action->target_count && !substitute; ++i) {
            if (action->targets[i].material) {
                substitute = action->targets[i].material;
                substitute_is_tag = action->targets[i].material_is_tag;
            }
        }
        for (uint32_t i = 0; i < action->target_count && !substitute; ++i) {
            if (action->targets[i].block && !action->targets[i].any_block) {
                substitute = action->targets[i].block;
                substitute_is_tag = action->targets[i].block_is_tag;
            }
        }
        // Without any substitute the material becomes null too, and the resolution goes on to the
        // first registered variant below.
        material = _is_target_ref(substitute) ? nullptr : substitute;
        material_is_tag = substitute_is_tag;
    }
    if (material && material_is_tag) {
        const char *member = nullptr;
        // A tag stands for many materials, and its first member is taken as the example. A tag
        // without members leaves no material, so the scan below decides.
        material = tags_members_get("blocks", material, &member, 1) ? member : nullptr;
    }
    if (material) {
        if (kind == _REF_BLOCK) {
            // Index 0 means there is no such variant. With a material known, a missing variant
            // gives the reference itself back; the scan for the first registered variant runs only
            // when no material is known.
            uint16_t index = blocks_variant_get(reference, material);
            const block_def_t *variant = index ? blocks_def_by_id(index) : nullptr;
            return variant && variant->id ? variant->id : reference;
        }
        char variant[160];
        return items_variant_id(reference, material, variant, sizeof(variant)) ? variant : reference;
    }
    _variant_scan_t scan = {reference, strlen(reference), nullptr};
    if (kind == _REF_BLOCK) {
        registry_iterate(blocks_registry_get(), _block_variant_find, &scan);
    } else {
        registry_iterate(items_registry_get(), _variant_find, &scan);
    }
    return scan.found ? scan.found : reference;
}

// ---- slots of actions

void _ingredient_slots(json_document_t &document, json_value_t &row, const action_def_t *action) {
    for (uint32_t i = 0; i < action->target_count; ++i) {
        const action_target_t &target = action->targets[i];
        const char *member = nullptr;
        if (target.item && target.item_is_tag) {
            // The first member serves as the picture of the slot, while "tag" and "domain" keep
            // the information that other members are accepted too.
            const char *id = tags_members_get("items", target.item, &member, 1) ? member : "";
            _row_slot_tagged(document, row, id, target.count, target.item, "items");
        } else if (target.item) {
            std::string id = target.item;
            if (items_id_get(target.item) == 0) {
                id = _ref_resolve(action, target.item, _REF_ITEM, target.material, target.material_is_tag);
            }
            _row_slot(document, row, id.c_str(), target.count);
        } else if (!target.block || target.any_block) {
            // A target that accepts any block, or names nothing, has no particular item to show.
            continue;
        } else if (target.block_is_tag) {
            const char *id = tags_members_get("blocks", target.block, &member, 1) ? member : "";
            _row_slot_tagged(document, row, id, target.count, target.block, "blocks");
        } else {
            std::string id = target.block;
            if (blocks_id_get(target.block) == 0) {
                // No material is passed for a block target, so a shaped-block family shows its
                // first registered variant.
                id = _ref_resolve(action, target.block, _REF_BLOCK, nullptr, false);
            }
            _row_slot(document, row, id.c_str(), target.count);
        }
    }
}

// The expansion of the first target's material (else block) for a "_target" result shown without a value.
void _target_expansion_slots(json_document_t &document, json_value_t &row, const action_def_t *action, uint32_t count) {
    const char *reference = nullptr;
    bool is_tag = false;
    // The same preference as in _ref_resolve, material before block, but here a tag is expanded
    // into all its members instead of its first one, up to 128.
    for (uint32_t i = 0; i < action->target_count && !reference; ++i) {
        if (action->targets[i].material) {
            reference = action->targets[i].material;
            is_tag = action->targets[i].material_is_tag;
        }
    }
    for (uint32_t i = 0; i < action->target_count && !reference; ++i) {
        if (action->targets[i].block && !action->targets[i].any_block) {
            reference = action->targets[i].block;
            is_tag = action->targets[i].block_is_tag;
        }
    }
    if (!reference) {
        return;
    }
    const char *members[128];
    uint32_t member_count = 1;
    if (is_tag) {
        member_count = tags_members_get("blocks", reference, members, 128);
    } else {
        members[0] = reference;
    }
    for (uint32_t i = 0; i < member_count; ++i) {
        // The members are block ids; only those that also exist as items get a slot. For a tag
        // with five blocks of which two have no item, three slots are added.
        if (items_def_get(members[i])) {
            _row_slot(document, row, members[i], count);
        }
    }
}

// Adds the slots for what an action yields. The placeholder is the id shown for a "_target"
// result: the item itself when it is the thing being acted on. Null means the target is unknown,
// as for a tool, and each possible target is listed instead.
void _results_slots(json_document_t &document, json_value_t &row, const action_def_t *action, const char *placeholder) {
    for (uint32_t i = 0; i < action->result_count; ++i) {
        const action_result_t &result = action->results[i];
        if (_is_target_ref(result.item)) {
            if (placeholder) {
                _row_slot(document, row, placeholder, result.count);
            } else {
                _target_expansion_slots(document, row, action, result.count);
            }
        } else if (result.item) {
            std::string id = result.item;
            if (items_id_get(result.item) == 0) {
                // The result's material may itself be "_target"; _ref_resolve then replaces it
                // with the material or block of the action's targets, together with that
                // reference's tag flag. The false here therefore only matters for a material named
                // directly.
                id = _ref_resolve(action, result.item, _REF_ITEM, result.material, false);
            }
            _row_slot(document, row, id.c_str(), result.count);
        } else if (result.block) {
            std::string id = result.block;
            if (blocks_id_get(result.block) == 0) {
                id = _ref_resolve(action, result.block, _REF_BLOCK, result.material, false);
            }
            _row_slot(document, row, id.c_str(), result.count);
        }
    }
}

// ---- world generation

struct _worldgen_keys_t {
    std::vector<std::string> keys;
};

// Drops the namespace: "base:world/feature/ore" gives "world/feature/ore", and a key without a
// colon comes back whole. The result points into the key and lives only as long as it does.
const char *_key_path(const char *key) {
    const char *colon = strchr(key, ':');
    return colon ? colon + 1 : key;
}

// Gathers the keys of all JSON assets below "world/", whatever their namespace. Keys are copied,
// at most 159 characters each, so they can be used after the walk has ended.
bool _worldgen_keys_collect(const assets_entry_view_t *view, void *user) {
    if (view->kind == ASSET_KIND_JSON && view->key && strncmp(_key_path(view->key), "world/", 6) == 0) {
        try {
            static_cast<_worldgen_keys_t *>(user)->keys.emplace_back(view->key, strnlen(view->key, _KEY_SIZE - 1));
        } catch (...) {
            // out of memory: the key is left out
        }
    }
    return true;
}

// The asset written as compact text (cached per key), or null when it is missing or cannot be written.
const char *_asset_text(std::vector<char *> &cache, const std::vector<std::string> &keys, size_t index) {
    // A null entry means "not written yet" as well as "failed", so an asset that could not be
    // written is tried again on the next request. The cache must have one entry per key; the texts
    // belong to it and are freed by _sources_rows.
    if (!cache[index]) {
        const assets_json_doc_t *document = assets_json_get(keys[index].c_str());
        if (document) {
            cache[index] = ui_models_json_write_alloc(*document);
        }
    }
    return cache[index];
}

// Searches for the value as a whole JSON string: the quotes keep "base:stone" from matching inside
// "base:stone_bricks". It is a plain text search, so member names match as well as values. Null or
// empty input and a value whose quoted form does not fit the buffer count as not found.
bool _contains_quoted(const char *text, const char *value) {
    if (!text || !value || !value[0]) {
        return false;
    }
    char needle[_KEY_SIZE];
    if (core_snprintf(needle, sizeof(needle), "\"%s\"", value) >= static_cast<int>(sizeof(needle))) {
        return false;
    }
    return strstr(text, needle) != nullptr;
}

// Assets refer to a tag with a leading "#", so the tag "base:ores" is searched for as "#base:ores"
// in quotes.
bool _contains_quoted_tag(const char *text, const char *tag) {
    char value[_KEY_SIZE];
    if (core_snprintf(value, sizeof(value), "#%s", tag) >= static_cast<int>(sizeof(value))) {
        return false;
    }
    return _contains_quoted(text, value);
}

const char *_last_component(const char *key) {
    const char *slash = strrchr(key, '/');
    return slash ? slash + 1 : key;
}

// Finds where the item comes from by searching the written text of each world asset for the item
// id, its block id or one of the block's tags. The depth range and the tags are used only when the
// block is the item's own: for an item that merely has a material they would describe the
// material's block instead.
void _sources_rows(json_document_t &document, json_value_t &rows, const item_def_t *def, const char *item_id,
                   const block_def_t *property, bool own_block) {
    if (own_block && property && property->has_generation) {
        const block_generation_range_t &depth = property->generation[BLOCK_GENERATION_DEPTH];
        const char *label = locale_get("base:ui.info.depth");
        char text[256];
        // A maximum this large is treated as no lower end: 64 to 100000 reads "64+", while 5 to 60
        // reads "5 .. 60".
        if (depth.maximum >= 100000.0f) {
            core_snprintf(text, sizeof(text), "%s: %g+", label, static_cast<double>(depth.minimum));
        } else {
            core_snprintf(text, sizeof(text), "%s: %g .. %g", label, static_cast<double>(depth.minimum),
                          static_cast<double>(depth.maximum));
        }
        rows.PushBack(_row(document, text), document.GetAllocator());
    }
    const char *block_tags[32];
    uint32_t block_tag_count = 0;
    if (own_block && property && property->id) {
        block_tag_count = tags_of_member("blocks", property->id, block_tags, 32);
    }
    _worldgen_keys_t collected;
    assets_iterate(_worldgen_keys_collect, &collected);
    const std::vector<std::string> &keys = collected.keys;
    std::vector<char *> texts(keys.size(), nullptr);
    for (size_t k = 0; k < keys.size(); ++k) {
        const char *path = _key_path(keys[k].c_str());
        // Placed features get no rows of their own; they are named in brackets behind the feature
        // they place.
        if (strncmp(path, "world/placed_feature/", 21) == 0) {
            continue;
        }
        const char *text = _asset_text(texts, keys, k);
        // The block is null for an item without one, and the second search then simply finds
        // nothing.
        bool match = _contains_quoted(text, item_id) || _contains_quoted(text, def->block);
        for (uint32_t t = 0; t < block_tag_count && !match; ++t) {
            match = _contains_quoted_tag(text, block_tags[t]);
        }
        if (!match) {
            continue;
        }
        const char *name = _last_component(keys[k].c_str());
        char row_text[256];
        if (strncmp(path, "world/feature/", 14) == 0) {
            names_format(locale_get("base:ui.info.feature"), name, row_text, sizeof(row_text));
            char list[512] = "";
            // Looks through the placed features for those that quote this feature's full key,
            // namespace included. Two hits, "ore_upper" and "ore_lower", build " (ore_upper,
            // ore_lower)". The nested loops write each asset only once thanks to the cache.
            for (size_t p = 0; p < keys.size(); ++p) {
                if (strncmp(_key_path(keys[p].c_str()), "world/placed_feature/", 21) != 0 ||
                    !_contains_quoted(_asset_text(texts, keys, p), keys[k].c_str())) {
                    continue;
                }
                string_concat(list, list[0] ? ", " : " (", sizeof(list));
                string_concat(list, _last_component(keys[p].c_str()), sizeof(list));
            }
            // The bracket was opened by the first hit, so it is closed only if there was one; a
            // feature that nothing places shows its name alone.
            if (list[0]) {
                string_concat(list, ")", sizeof(list));
                string_concat(row_text, list, sizeof(row_text));
            }
        } else {
            // World assets that are neither features nor placed features are listed under the
            // terrain label.
            names_format(locale_get("base:ui.info.terrain"), name, row_text, sizeof(row_text));
        }
        rows.PushBack(_row(document, row_text), document.GetAllocator());
    }
    // The rows hold copies, so the cached texts can go. This is the only place that frees them: a
    // return added between the creation of the cache and here would leak them.
    for (char *text : texts) {
        mem_free(text);
    }
}

// ---- uses and recipes

void _actions_collect(const registry_entry_t *entry, void *user) {
    if (entry->definition) {
        try {
            static_cast<std::vector<const action_def_t *> *>(user)->push_back(
                static_cast<const action_def_t *>(entry->definition));
        } catch (...) {
        }
    }
}

// Checks every visible action against the item in three independent ways: as a result (recipes),
// as a target (uses) and as the tool (uses). One action can thus add up to three rows, for
// instance when an item is repaired with itself as the tool.
void _action_rows(json_document_t &document, json_value_t &uses, json_value_t &recipes, const item_def_t *def,
                  const char *item_id) {
    std::vector<const action_def_t *> actions;
    registry_iterate(actions_registry_get(), _actions_collect, &actions);
    for (const action_def_t *action : actions) {
        if (action->hidden) {
            continue;
        }
        const char *label = action->name_key ? locale_get(action->name_key) : action->id;
        // The type shows its translation when that exists and is not empty, else the raw type
        // name, else "?" for an action without a type name.
        const char *type_label = "?";
        if (action->trigger_type_name) {
            char key[96];
            core_snprintf(key, sizeof(key), "base:ui.info.types.%s", action->trigger_type_name);
            const char *found = locale_find(key);
            type_label = found && found[0] ? found : action->trigger_type_name;
        }
        for (uint32_t i = 0; i < action->result_count; ++i) {
            if (actions_result_makes(&action->results[i], def)) {
                char text[256];
                core_snprintf(text, sizeof(text), "%s (%s)", label, type_label);
                json_value_t row = _row(document, text);
                _ingredient_slots(document, row, action);
                recipes.PushBack(row, document.GetAllocator());
                // One row per action is enough even if several of its results make the item,
                // because the row lists the ingredients of the whole action.
                break;
            }
        }
        bool takes = false;
        for (uint32_t i = 0; i < action->target_count && !takes; ++i) {
            takes = actions_target_takes(&action->targets[i], def);
        }
        if (takes) {
            bool craft = action->trigger_type == ACTION_TYPE_CRAFT;
            char text[256];
            names_format(locale_get(craft ? "base:ui.info.ingredient_of" : "base:ui.info.transforms"), label, text,
                         sizeof(text));
            // The crafting wording already tells the type, so only the other actions get it
            // appended in brackets.
            if (!craft) {
                string_concat(text, " (", sizeof(text));
                string_concat(text, type_label, sizeof(text));
                string_concat(text, ")", sizeof(text));
            }
            json_value_t row = _row(document, text);
            // The item is what the action is applied to, so a "_target" result is shown as this
            // very item.
            _results_slots(document, row, action, item_id);
            uses.PushBack(row, document.GetAllocator());
        }
        if (def->components.tool_count > 0 && actions_tool_matches(action, def)) {
            char text[256];
            names_format(locale_get("base:ui.info.tool_for"), label, text, sizeof(text));
            string_concat(text, " (", sizeof(text));
            string_concat(text, type_label, sizeof(text));
            string_concat(text, ")", sizeof(text));
            json_value_t row = _row(document, text);
            // The item is the tool here and not the target. Passing its id would show the tool as
            // the product, so null asks for the possible targets instead.
            _results_slots(document, row, action, nullptr);
            uses.PushBack(row, document.GetAllocator());
        }
    }
}

// ---- tags

void _row_tag_text(json_document_t &document, json_value_t &row, const char *domain, const char *tag) {
    ui_models_json_add(document, row, "separator", json_value_t(true));
    char text[256];
    if (names_tag(domain, tag, text, sizeof(text))) {
        ui_models_json_add_string(document, row, "name", text);
    }
    if (names_tag_description(domain, tag, text, sizeof(text))) {
        ui_models_json_add_string(document, row, "description", text);
    }
}

// Lists the tags of the item first, then those of its block or material block, each with up to 64
// members as slots. An item without such a block gets only the first part.
void _tag_rows(json_document_t &document, json_value_t &rows, const char *item_id, const block_def_t *property) {
    const char *tags[64];
    const char *members[64];
    uint32_t tag_count = tags_of_member("items", item_id, tags, 64);
    for (uint32_t t = 0; t < tag_count; ++t) {
        char text[192];
        core_snprintf(text, sizeof(text), "#%s", tags[t]);
        json_value_t row = _row(document, text);
        _row_tag_text(document, row, "items", tags[t]);
        uint32_t member_count = tags_members_get("items", tags[t], members, 64);
        for (uint32_t m = 0; m < member_count; ++m) {
            _row_slot(document, row, members[m], 1);
        }
        rows.PushBack(row, document.GetAllocator());
    }
    if (!property || !property->id) {
        return;
    }
    tag_count = tags_of_member("blocks", property->id, tags, 64);
    for (uint32_t t = 0; t < tag_count; ++t) {
        char text[192];
        // The block id is added because the tag belongs to the block, which can differ from the
        // item: "#base:stones (base:granite)".
        core_snprintf(text, sizeof(text), "#%s (%s)", tags[t], property->id);
        json_value_t row = _row(document, text);
        _row_tag_text(document, row, "blocks", tags[t]);
        uint32_t member_count = tags_members_get("blocks", tags[t], members, 64);
        for (uint32_t m = 0; m < member_count; ++m) {
            // Block tags can hold blocks that have no item; slots show items, so these members are
            // passed over.
            if (items_id_get(members[m]) != 0) {
                _row_slot(document, row, members[m], 1);
            }
        }
        rows.PushBack(row, document.GetAllocator());
    }
}

// ---- properties

void _property_rows(json_document_t &document, json_value_t &rows, const item_def_t *def, const block_def_t *property) {
    if (property) {
        struct {
            const char *key;
            float value;
            const char *unit;
        } const numbers[] = {
            {"base:ui.items.props.density", property->density, "kg/m3"},
            {"base:ui.items.props.hardness", property->hardness, nullptr},
            {"base:ui.items.props.strength", property->strength, "Pa"},
            {"base:ui.items.props.luminosity", property->luminosity_intensity, nullptr},
            {"base:ui.items.props.radioactivity", property->radioactivity, "Bq/kg"},
            {"base:ui.items.props.magnetism", property->magnetism, nullptr},
            {"base:ui.items.props.fertility", property->fertility, nullptr},
            {"base:ui.items.props.melting_point", property->melting_point, "K"},
            {"base:ui.items.props.boiling_point", property->boiling_point, "K"},
        };
        for (const auto &number : numbers) {
            if (number.value > 0.0f) {
                _prop_number(document, rows, number.key, number.value, number.unit);
            }
        }
        // A multiplier of 1 changes nothing and is hidden. Unlike the values above, 0 is shown
        // here, since it means no pollution at all.
        if (!(property->pollution_multiplier == 1.0f)) {
            _prop_number(document, rows, "base:ui.items.props.pollution_multiplier", property->pollution_multiplier,
                         nullptr);
        }
    }
    if (def->components.stack_size > 1) {
        _prop_number(document, rows, "base:ui.info.stack_size", def->components.stack_size, nullptr);
    }
    if (def->components.tool_count > 0) {
        char joined[256] = "";
        for (uint32_t i = 0; i < def->components.tool_count; ++i) {
            if (i > 0) {
                string_concat(joined, ", ", sizeof(joined));
            }
            string_concat(joined, def->components.tools[i], sizeof(joined));
        }
        _prop_kv(document, rows, "base:ui.info.components", joined);
    }
    if (def->material) {
        _prop_kv(document, rows, "base:ui.info.material", def->material);
    }
    if (def->template_id) {
        _prop_kv(document, rows, "base:ui.info.template", def->template_id);
    }
    if (def->block) {
        _prop_kv(document, rows, "base:ui.info.source_block", def->block);
    }
}

// Moves the rows into the new tab, which leaves the caller's value null; it must not be filled
// afterwards. The new tab is the last one, so callers reach it at Size() - 1 to add further
// members.
void _tab_add(json_document_t &document, json_value_t &tabs, const char *label_key, json_value_t &rows) {
    json_value_t tab(rapidjson::kObjectType);
    ui_models_json_add_string(document, tab, "label", locale_get(label_key));
    tab.AddMember("rows", rows, document.GetAllocator());
    tabs.PushBack(tab, document.GetAllocator());
}

} // namespace

// Builds the whole model. An id without a definition still gives a document, with its name and an
// empty "tabs" array, so the window has something to show. The "about" tab comes first only when
// there is a text for it, so the position of the other tabs is not fixed.
char *ui_models_item_info_json_alloc(const char *item_id) {
    if (!item_id || !item_id[0]) {
        return nullptr;
    }
    // Held until the text is written, because definitions, tags and registry strings are used by
    // pointer throughout. Every way out after this line must pass the unlock.
    reclaim_read_lock();
    json_document_t document = json_document_make();
    document.SetObject();
    ui_models_json_add_string(document, document, "item", item_id);
    ui_models_json_add_string(document, document, "id", item_id);
    ui_models_json_add(document, document, "tabs", json_value_t(rapidjson::kArrayType));
    const item_def_t *def = items_def_get(item_id);
    char name[128];
    names_item(def, item_id, name, sizeof(name));
    ui_models_json_add_string(document, document, "name", name);
    if (def) {
        if (def->description) {
            const char *description = locale_get(def->description);
            if (description && description[0]) {
                ui_models_json_add_string(document, document, "description", description);
            }
        }
        const bool own_block = def->block != nullptr;
        // The item's own block takes precedence over its material. An ingot made of iron, having
        // no block, shows the density of the iron block, and own_block being false keeps that
        // block's depth out of the sources.
        const char *property_id = def->block ? def->block : def->material;
        const block_def_t *property = property_id ? blocks_def_get(property_id) : nullptr;
        // This reference points into the document's member storage, so it is taken after the last
        // top-level member was added; adding another one while it is in use could leave it
        // dangling.
        json_value_t &tabs = document["tabs"];

        if (def->long_description) {
            const char *about = locale_get(def->long_description);
            // A text equal to its key means there is no translation, and the tab is left out
            // instead of showing the key.
            if (about && about[0] && strcmp(about, def->long_description) != 0) {
                json_value_t rows(rapidjson::kArrayType);
                _tab_add(document, tabs, "base:ui.info.about", rows);
                // Fetched from the array because the tab was moved there; the reference holds only
                // until the next tab is added.
                json_value_t &tab = tabs[tabs.Size() - 1];
                ui_models_json_add_string(document, tab, "text", about);
                ui_models_json_add(document, tab, "table", json_value_t(true));
            }
        }
        json_value_t props(rapidjson::kArrayType);
        _property_rows(document, props, def, property);
        _tab_add(document, tabs, "base:ui.info.props", props);
        ui_models_json_add(document, tabs[tabs.Size() - 1], "table", json_value_t(true));

        json_value_t sources(rapidjson::kArrayType);
        _sources_rows(document, sources, def, item_id, property, own_block);
        _tab_add(document, tabs, "base:ui.info.sources", sources);

        json_value_t uses(rapidjson::kArrayType);
        json_value_t recipes(rapidjson::kArrayType);
        _action_rows(document, uses, recipes, def, item_id);
        _tab_add(document, tabs, "base:ui.info.uses", uses);
        _tab_add(document, tabs, "base:ui.info.recipes", recipes);

        json_value_t tag_rows(rapidjson::kArrayType);
        _tag_rows(document, tag_rows, item_id, property);
        _tab_add(document, tabs, "base:ui.info.tags", tag_rows);
    }
    char *text = ui_models_json_write_alloc(document);
    reclaim_read_unlock();
    return text;
}
