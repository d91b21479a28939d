// The item catalogue model: every obtainable item filed into tabs and groups, sorted by translated labels.
#include "console/locale.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/names.h"
#include "content/registry.h"
#include "engine/platform/string.h"
#include "ui/ui_models_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Labels and names are looked up once at collection and kept here, so the sort compares plain text
// without asking the locale again. The record must stay plain data, because _catalogue_collect
// clears it with memset.
struct _entry_t {
    const char *id; // borrowed interned id
    char tab_key[160];
    char group_key[160];
    char tab_label[64];
    char group_label[64];
    char caption[64];
    char name[128];
};

// Registry visitor; user is the catalogue vector. Entries without a definition are passed over,
// and so are items whose block carries the unobtainable tag.
void _catalogue_collect(const registry_entry_t *entry, void *user) {
    std::vector<_entry_t> *catalogue = static_cast<std::vector<_entry_t> *>(user);
    const item_def_t *def = static_cast<const item_def_t *>(entry->definition);
    if (!def) {
        return;
    }
    // An item that places no block has no tags to test here and stays in the catalogue.
    if (def->block && blocks_def_has_tag(blocks_id_get(def->block), "base:unobtainable")) {
        return;
    }
    _entry_t item;
    memset(&item, 0, sizeof(item));
    item.id = def->id ? def->id : entry->id;
    // The tab key comes from the first source that applies: the definition's category, then the
    // id's namespace, then the whole id. For "base:stone" without a category the colon is at
    // offset 4, so "base" is copied and the key becomes "base:name".
    if (def->menu_category) {
        string_copy(item.tab_key, def->menu_category, sizeof(item.tab_key));
    } else if (const char *colon = string_find_char(item.id, ':')) {
        // a namespace without categories files under one tab: "<namespace>:name"
        string_copy_n(item.tab_key, item.id, static_cast<uint64_t>(colon - item.id), sizeof(item.tab_key));
        string_concat(item.tab_key, ":name", sizeof(item.tab_key));
    } else {
        string_copy(item.tab_key, item.id, sizeof(item.tab_key));
    }
    string_copy(item.group_key, def->menu_group ? def->menu_group : "base:items.groups.ungrouped",
                sizeof(item.group_key));
    string_copy(item.tab_label, locale_get(item.tab_key), sizeof(item.tab_label));
    string_copy(item.group_label, locale_get(item.group_key), sizeof(item.group_label));
    names_item(def, item.id, item.name, sizeof(item.name));
    // Items without a short name use the full one as caption, so the sort has a caption to
    // compare.
    if (!names_item_short(def, item.caption, sizeof(item.caption))) {
        string_copy(item.caption, item.name, sizeof(item.caption));
    }
    try {
        catalogue->push_back(item);
    } catch (...) {
        // out of memory: this item is left out
    }
}

// Compares what the player reads first: tab, group and caption, ignoring case. The id settles
// entries whose captions match. Equal records return false, which std::stable_sort needs from its
// comparison.
bool _entry_less(const _entry_t &a, const _entry_t &b) {
    int order = string_compare_ci(a.tab_label, b.tab_label);
    if (order == 0) {
        order = string_compare_ci(a.group_label, b.group_label);
    }
    if (order == 0) {
        order = string_compare_ci(a.caption, b.caption);
    }
    if (order == 0) {
        order = string_compare(a.id, b.id);
    }
    return order < 0;
}

json_value_t _entry_obj(json_document_t &document, const _entry_t &entry) {
    json_value_t object(rapidjson::kObjectType);
    ui_models_json_add_string(document, object, "id", entry.id);
    ui_models_json_add_string(document, object, "caption", entry.caption);
    ui_models_json_add_string(document, object, "name", entry.name);
    return object;
}

// Makes the shell of a tab or a group: its list starts empty under list_name and is filled later
// by the loop in ui_models_items_json_alloc.
json_value_t _keyed(json_document_t &document, const char *key, const char *label, const char *list_name) {
    json_value_t object(rapidjson::kObjectType);
    ui_models_json_add_string(document, object, "key", key);
    ui_models_json_add_string(document, object, "label", label);
    ui_models_json_add(document, object, list_name, json_value_t(rapidjson::kArrayType));
    return object;
}

} // namespace

char *ui_models_items_json_alloc(void) {
    std::vector<_entry_t> catalogue;
    // The reservation only saves regrowth, so a failure is ignored and push_back allocates as
    // needed.
    try {
        catalogue.reserve(128);
    } catch (...) {
    }
    registry_iterate(items_registry_get(), _catalogue_collect, &catalogue);

    // A stable sort of indices: equal records keep the registry's order, and whole records are never moved.
    std::vector<uint32_t> order;
    try {
        order.resize(catalogue.size());
    } catch (...) {
        return nullptr;
    }
    for (uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return _entry_less(catalogue[a], catalogue[b]); });

    json_document_t document = json_document_make();
    document.SetObject();
    ui_models_json_add(document, document, "tabs", json_value_t(rapidjson::kArrayType));
    ui_models_json_add(document, document, "all", json_value_t(rapidjson::kArrayType));
    // These references are taken only after both members exist, because adding a member can move
    // the object's storage. Adding another one to the document inside the loop could leave them
    // dangling.
    json_value_t &tabs = document["tabs"];
    json_value_t &all = document["all"];
    // Both point into catalogue records, which stay unchanged from here on. Null means that no tab
    // has been opened yet.
    const char *tab_key = nullptr;
    const char *group_key = nullptr;
    for (uint32_t index : order) {
        const _entry_t &entry = catalogue[index];
        bool new_tab = !tab_key || strcmp(tab_key, entry.tab_key) != 0;
        if (new_tab) {
            tabs.PushBack(_keyed(document, entry.tab_key, entry.tab_label, "groups"), document.GetAllocator());
            tab_key = entry.tab_key;
        }
        // Fetched again on each turn, since a push to tabs may move the earlier elements.
        json_value_t &groups = tabs[tabs.Size() - 1]["groups"];
        // A new tab opens a group even when the group key repeats, as it does when two tabs both
        // have ungrouped items. Testing new_tab first also keeps strcmp away from the null
        // group_key of the first turn.
        if (new_tab || strcmp(group_key, entry.group_key) != 0) {
            groups.PushBack(_keyed(document, entry.group_key, entry.group_label, "items"), document.GetAllocator());
            group_key = entry.group_key;
        }
        groups[groups.Size() - 1]["items"].PushBack(_entry_obj(document, entry), document.GetAllocator());
        // PushBack moves its argument in rapidjson, so the flat list needs an object of its own.
        all.PushBack(_entry_obj(document, entry), document.GetAllocator());
    }
    return ui_models_json_write_alloc(document);
}
