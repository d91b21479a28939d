// Action matching: the index behind the matchers, condition evaluation, mixing, craft fits and the
// resolution of results.
#include "content/actions_internal.h"

#include "content/blocks.h"
#include "content/items.h"
#include "content/tags.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The name a result's item or material uses to point at the target block instead of naming
// something itself. It is resolved when the result is worked out, against the block passed to
// actions_result_block or actions_result_item.
constexpr const char *_TARGET_REFERENCE = "_target";

// RAII guard for the index mutex.
class _lock_t {
public:
    // The mutex exists only once g_index.ready is set, so callers test _index_ready() before they
    // construct this guard.
    _lock_t() { thread_mutex_lock(&g_index.mutex); }
    ~_lock_t() { unlock(); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
    // The flag makes a second call do nothing, so an early unlock followed by the destructor
    // releases the mutex once.
    void unlock() {
        if (locked_) {
            thread_mutex_unlock(&g_index.mutex);
            locked_ = false;
        }
    }

private:
    bool locked_ = true;
};

// Rebuilds the index when a rescan marked it dirty since the last rebuild; the caller holds the mutex.
action_tables_t *_tables_current_locked() {
    // The flag is cleared before the rebuild, not after it. A rescan that marks the index dirty
    // while the rebuild runs leaves the flag set, and the next matcher rebuilds again instead of
    // keeping tables built from older registries.
    if (g_index.dirty.exchange(0, std::memory_order_acq_rel)) {
        _actions_index_rebuild_locked();
    }
    // May be null, when no rebuild has succeeded yet or after _actions_index_free_locked, so the
    // callers test it before use.
    return g_index.tables.load(std::memory_order_acquire);
}

// A lock-free filter: a zero counter lets a matcher leave before it takes the mutex. Relaxed order
// is enough because the counter guards no other data; the tables are reached through their own
// acquire load. The range test comes first, as it keeps the array access in bounds.
bool _type_counted(uint8_t type) {
    return type < ACTION_TYPE_COUNT && g_index.type_counters[type].load(std::memory_order_relaxed) != 0;
}

// The acquire load lets a thread that sees the flag set also see what was written before a release
// store of it, which is what makes locking the mutex possible afterwards.
bool _index_ready() {
    return g_index.ready.load(std::memory_order_acquire) != 0;
}

bool _is_target_reference(const char *name) {
    return name && strcmp(name, _TARGET_REFERENCE) == 0;
}

// Whether text begins with prefix followed by "/".
bool _begins_with_path(const char *text, const char *prefix) {
    if (!text || !prefix) {
        return false;
    }
    // Once strncmp has matched length characters, text is at least that long, so text[length] is
    // at worst the terminator. With prefix "stone", "stone/granite" passes, while "stones" and
    // "stone" itself do not.
    const size_t length = strlen(prefix);
    return strncmp(text, prefix, length) == 0 && text[length] == '/';
}

// ---- expansion of names into block and item sets (built while the index is rebuilt)

// A set of at most ACTIONS_EXPAND_MAX indices in the order found, without duplicates.
struct _set_t {
    // Left uninitialized; only the first count values mean anything.
    uint16_t values[ACTIONS_EXPAND_MAX];
    uint32_t count = 0;

    // Index 0 means "nothing found" for the lookups, so it is dropped here and callers can add a
    // lookup's result unchecked. Past the cap, values are dropped without a message. The linear
    // search keeps the order found.
    void add(uint16_t value) {
        if (value == 0 || count == ACTIONS_EXPAND_MAX) {
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (values[i] == value) {
                return;
            }
        }
        values[count++] = value;
    }
    // Lets the loops over tag members stop early, since nothing more could be added.
    bool full() const { return count == ACTIONS_EXPAND_MAX; }
};

// A sorted copy of a set for membership tests.
struct _lookup_t {
    uint16_t values[ACTIONS_EXPAND_MAX];
    uint32_t count = 0;

    // Sorts a copy, so the set itself keeps its order of discovery. An empty set gives a lookup
    // that has nothing.
    explicit _lookup_t(const _set_t &set) : count(set.count) {
        std::copy(set.values, set.values + set.count, values);
        std::sort(values, values + count);
    }
    bool has(uint16_t value) const { return std::binary_search(values, values + count, value); }
};

// An active item as the rebuild sees it.
struct _item_info_t {
    uint16_t index;
    const item_def_t *def;
    uint16_t block;    // index of the block it places, or 0
    uint16_t material; // index of its material block, or 0
};

// The item list is gathered once per rebuild and shared by the expansions, so that resolving a
// template name or an ingredient does not walk the item registry again.
struct _rebuild_t {
    std::vector<_item_info_t> items; // ascending index
};

// Asks for no more than the room left in the set. The buffer holds ACTIONS_EXPAND_MAX indices, so
// a partly filled set only lowers the limit.
void _block_name_expand(const char *name, _set_t *out) {
    uint16_t found[ACTIONS_EXPAND_MAX];
    const uint32_t n = blocks_id_expand(name, found, ACTIONS_EXPAND_MAX - out->count);
    for (uint32_t i = 0; i < n; ++i) {
        out->add(found[i]);
    }
}

// The blocks a name stands for: a block's index or a template's variants; the members of a "blocks" tag,
// each expanded likewise, silently.
void _actions_block_set(const char *name, bool is_tag, _set_t *out) {
    if (!name) {
        return;
    }
    // A plain name that stands for no block is worth a warning, as the action then gets no block
    // from that target. Both branches add to out, and the empty test speaks for this name only
    // because callers pass a fresh set.
    if (!is_tag) {
        _block_name_expand(name, out);
        if (out->count == 0) {
            logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Action targets unknown block '%s'", name);
        }
        return;
    }
    const char *members[ACTIONS_EXPAND_MAX];
    const uint32_t n = tags_members_get("blocks", name, members, ACTIONS_EXPAND_MAX);
    for (uint32_t i = 0; i < n && !out->full(); ++i) {
        _block_name_expand(members[i], out);
    }
}

// The items one name stands for: the item of that id; else every item of that template; else, when the
// name is no block id, the items of the blocks it expands to.
void _item_name_expand(const _rebuild_t &rebuild, const char *name, _set_t *out) {
    if (!name) {
        return;
    }
    // When a tag is expanded, the set may already hold items of earlier members, so the test
    // further down compares against this count rather than against zero.
    const uint32_t before = out->count;
    // An exact item id wins over a template of the same name, and ends the search.
    if (const uint16_t index = items_id_get(name)) {
        out->add(index);
        return;
    }
    for (const _item_info_t &info : rebuild.items) {
        if (info.def->template_id && strcmp(info.def->template_id, name) == 0) {
            out->add(info.index);
        }
    }
    // A name that is itself a block id stops here: only names that are not a block, such as a
    // block template, go on to be expanded into the items of their blocks.
    if (out->count != before || blocks_id_get(name) != 0) {
        return;
    }
    uint16_t blocks[ACTIONS_EXPAND_MAX];
    const uint32_t n = blocks_id_expand(name, blocks, ACTIONS_EXPAND_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const block_def_t *block = blocks_def_by_id(blocks[i]);
        if (block) {
            // The item is looked up under the block's own id. A block without such an item yields
            // 0, which the set drops.
            out->add(items_id_get(block->id));
        }
    }
}

// The items of an "items" tag.
void _actions_item_set(const _rebuild_t &rebuild, const char *tag, _set_t *out) {
    const char *members[ACTIONS_EXPAND_MAX];
    const uint32_t n = tags_members_get("items", tag, members, ACTIONS_EXPAND_MAX);
    // Each member goes through the same steps as a plain name, so a tag may list item ids, item
    // templates and block templates side by side.
    for (uint32_t i = 0; i < n && !out->full(); ++i) {
        _item_name_expand(rebuild, members[i], out);
    }
}

// The items a target's item part stands for, as the "using" index and the craft ingredients read it.
void _target_item_set(const _rebuild_t &rebuild, const action_target_t &target, _set_t *out) {
    // The caller makes sure target.item is not null. Only the plain name is reported when it finds
    // nothing; a tag that is empty or whose members resolve to nothing stays silent here.
    if (target.item_is_tag) {
        _actions_item_set(rebuild, target.item, out);
        return;
    }
    _item_name_expand(rebuild, target.item, out);
    if (out->count == 0) {
        logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Action targets unknown item '%s'", target.item);
    }
}

// The items a craft ingredient accepts, ascending: every item that satisfies each named part.
void _ingredient_items(const _rebuild_t &rebuild, const action_target_t &target, std::vector<uint16_t> *out) {
    // The caller reuses one vector for all ingredients, so the previous ingredient's items must go
    // first. An empty result tells _craft_add that the craft cannot be made.
    out->clear();
    // The three parts are resolved separately and then intersected. A named part that resolves to
    // nothing ends the work with an empty result, instead of being treated as a part that was not
    // named.
    _set_t items, blocks, materials;
    if (target.item) {
        _target_item_set(rebuild, target, &items);
        if (items.count == 0) {
            return;
        }
    }
    if (target.block) {
        _actions_block_set(target.block, target.block_is_tag, &blocks);
        if (blocks.count == 0) {
            return;
        }
    }
    if (target.material) {
        _actions_block_set(target.material, target.material_is_tag, &materials);
        if (materials.count == 0) {
            return;
        }
    }
    const _lookup_t item_lookup(items), block_lookup(blocks), material_lookup(materials);
    // Walking rebuild.items in its ascending order makes the output ascending too, which the
    // binary search in _craft_accepts depends on. Parts the target does not name are skipped as
    // filters. For example, template items 4, 7 and 9 with a material that only 7 and 9 have leave
    // 7, 9.
    for (const _item_info_t &info : rebuild.items) {
        if (out->size() == ACTIONS_EXPAND_MAX) {
            break;
        }
        if (target.item && !item_lookup.has(info.index)) {
            continue;
        }
        // An item that places no block carries 0 here, and 0 is not in any set, so it fails a
        // named block part. The material test below works the same way.
        if (target.block && !block_lookup.has(info.block)) {
            continue;
        }
        if (target.material && !material_lookup.has(info.material)) {
            continue;
        }
        out->push_back(info.index);
    }
}

// ---- rebuild

struct _action_ref_t {
    const action_def_t *def;
    uint32_t index;
};

// One wish to list an action under a slot, where the slot is a block or item index. Priority and
// index are copied in beside the definition so that the sort in _lists_build needs no further
// lookups.
struct _entry_t {
    uint32_t slot;
    int32_t priority;
    uint32_t index;
    const action_def_t *def;
};

// Registry callback; user is the vector to fill. Entries without a definition are passed over, so
// the code that reads the vector can use def without a test.
void _collect_action(const registry_entry_t *entry, void *user) {
    if (entry->definition) {
        static_cast<std::vector<_action_ref_t> *>(user)->push_back(
            {static_cast<const action_def_t *>(entry->definition), entry->index});
    }
}

struct _item_ref_t {
    const item_def_t *def;
    uint32_t index;
};

// Same pattern as _collect_action, for items. The index stays 32 bits wide here; the rebuild
// narrows it only after checking it against the slot count.
void _collect_item(const registry_entry_t *entry, void *user) {
    if (entry->definition) {
        static_cast<std::vector<_item_ref_t> *>(user)->push_back(
            {static_cast<const item_def_t *>(entry->definition), entry->index});
    }
}

// Works on a generation that was only partly filled: the struct starts zeroed, so tables that were
// not built are null and craft_count is 0 unless crafts was allocated. The definitions the tables
// point to belong to the registries and are not freed here.
void _tables_free(action_tables_t *tables) {
    if (!tables) {
        return;
    }
    for (uint32_t t = 0; t < ACTION_TYPE_COUNT; ++t) {
        mem_free_q(tables->block_tables[t]);
        mem_free_q(tables->block_pools[t]);
    }
    mem_free_q(tables->item_table);
    mem_free_q(tables->item_pool);
    mem_free_q(tables->mix_pairs);
    // The crafts own their item arrays, so these go before the array of crafts that holds the
    // pointers to them.
    for (uint32_t c = 0; c < tables->craft_count; ++c) {
        for (uint16_t *items : tables->crafts[c].items) {
            mem_free_q(items);
        }
    }
    mem_free_q(tables->crafts);
    mem_free_q(tables);
}

// Gives _tables_free the untyped signature that reclaim_defer takes.
void _tables_free_deferred(void *tables) {
    _tables_free(static_cast<action_tables_t *>(tables));
}

// Lays the entries out as slot_count lists over one pool: sorted by slot, then priority descending, then
// dense index ascending (the order insertion gives), an action listed once per slot. False when memory
// runs out (the table is then left out).
bool _lists_build(std::vector<_entry_t> &entries, uint32_t slot_count, action_list_t **lists_out,
                  const action_def_t ***pool_out) {
    // The sort does two jobs: it puts each slot's entries side by side, so that a list can be a
    // plain range of the pool, and it brings repeats of one action together, because they share
    // slot, priority and index.
    std::stable_sort(entries.begin(), entries.end(), [](const _entry_t &a, const _entry_t &b) {
        if (a.slot != b.slot) {
            return a.slot < b.slot;
        }
        if (a.priority != b.priority) {
            return a.priority > b.priority;
        }
        return a.index < b.index;
    });
    auto *lists = static_cast<action_list_t *>(mem_calloc_q(slot_count, sizeof(action_list_t)));
    // Every entry may need a place, so the pool is sized for all of them; skipped repeats leave
    // unused places at its end. With no entries at all one place is still requested, so that null
    // can only mean that memory ran out.
    auto *pool = static_cast<const action_def_t **>(mem_calloc_q(entries.size() ? entries.size() : 1, sizeof(void *)));
    if (!lists || !pool) {
        mem_free_q(lists);
        mem_free_q(pool);
        return false;
    }
    // Example: sorted entries (slot 4, A), (4, A), (4, B), (9, A) give the pool A, B, A. Slot 4
    // starts at place 0 with count 2, slot 9 starts at place 2 with count 1, and the other slots
    // keep the zeroed list with count 0.
    size_t used = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const _entry_t &entry = entries[i];
        // The same action reaches one slot twice when two of its targets cover it.
        if (i > 0 && entries[i - 1].slot == entry.slot && entries[i - 1].def == entry.def) {
            continue;
        }
        action_list_t &list = lists[entry.slot];
        if (list.count == 0) {
            list.actions = pool + used;
        }
        pool[used++] = entry.def;
        ++list.count;
    }
    *lists_out = lists;
    *pool_out = pool;
    return true;
}

void _mixing_add(const _action_ref_t &ref, std::vector<action_mix_pair_t> *pairs) {
    const action_def_t *def = ref.def;
    // Mixing is defined between two sides, and both targets are read below, so the count is
    // checked before either is touched.
    if (def->target_count != 2) {
        logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Mixing action '%s' needs exactly 2 targets", def->id);
        return;
    }
    const action_target_t &first = def->targets[0];
    const action_target_t &second = def->targets[1];
    // A target without a block part leaves its set empty, and then no pair is made.
    _set_t set_a, set_b;
    _actions_block_set(first.block, first.block_is_tag, &set_a);
    _actions_block_set(second.block, second.block_is_tag, &set_b);
    // Every block of one side meets every block of the other: sets of 3 and 4 blocks with none in
    // common make 12 pairs. A block paired with itself is left out because actions_mixing_match
    // refuses equal blocks. The cap counts the pairs of all mixing actions together, since they
    // share one vector, and earlier actions fill it first.
    for (uint32_t i = 0; i < set_a.count; ++i) {
        for (uint32_t j = 0; j < set_b.count; ++j) {
            if (set_a.values[i] == set_b.values[j] || pairs->size() >= ACTIONS_MIX_PAIRS_MAX) {
                continue;
            }
            pairs->push_back({set_a.values[i], set_b.values[j], first.count, second.count, def, ref.index});
        }
    }
}

void _craft_add(const _rebuild_t &rebuild, const _action_ref_t &ref, std::vector<action_craft_t> *crafts) {
    const action_def_t *def = ref.def;
    // Checked before anything is filled, as the arrays in action_craft_t have exactly this many
    // places.
    if (def->target_count > ACTIONS_CRAFT_INGREDIENTS_MAX) {
        logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Craft action '%s' lists more than %d ingredients", def->id,
                   static_cast<int>(ACTIONS_CRAFT_INGREDIENTS_MAX));
        return;
    }
    // Zeroed, so that the places of ingredients not yet reached are null. The failure paths below
    // rely on this when they hand every place to mem_free_q.
    action_craft_t craft{};
    craft.action = def;
    craft.index = ref.index;
    std::vector<uint16_t> items;
    for (uint32_t k = 0; k < def->target_count; ++k) {
        _ingredient_items(rebuild, def->targets[k], &items);
        // One ingredient without items rules out the whole craft: it is left out of the table, and
        // the arrays already made for earlier ingredients are released.
        if (items.empty()) {
            logger_log(LOG_WARN, ACTIONS_LOG_TAG,
                       "Craft action '%s' ingredient %u matches no item — it can never be made", def->id, k + 1);
            for (uint16_t *list : craft.items) {
                mem_free_q(list);
            }
            return;
        }
        craft.items[k] = static_cast<uint16_t *>(mem_alloc_q(items.size() * sizeof(uint16_t)));
        if (!craft.items[k]) {
            for (uint16_t *list : craft.items) {
                mem_free_q(list);
            }
            return;
        }
        std::copy(items.begin(), items.end(), craft.items[k]);
        craft.item_count[k] = static_cast<uint16_t>(items.size());
    }
    // Copies the struct with its raw pointers, so the vector's element owns the item arrays from
    // here on. They end up either in the tables or in _crafts_free.
    crafts->push_back(craft);
}

// For crafts that could not be moved into a table. The vector does not free the arrays its
// elements point to, so dropping it alone would leak them.
void _crafts_free(std::vector<action_craft_t> &crafts) {
    for (action_craft_t &craft : crafts) {
        for (uint16_t *items : craft.items) {
            mem_free_q(items);
        }
    }
    crafts.clear();
}

// ---- conditions

// The physical properties of a block definition when it has them.
const block_def_t *_props_of(const block_def_t *def) {
    return def && def->has_properties ? def : nullptr;
}

// The properties a held item brings: those of the block it places, else of its material.
const block_def_t *_tool_props(const item_def_t *item) {
    // Each step turns a missing link into null or 0: no item, no material, an unknown block, or a
    // block without properties all end in null, and a property range on the tool then fails.
    const char *material = item ? items_def_material(item) : nullptr;
    const uint16_t index = material ? blocks_id_get(material) : 0;
    return index ? _props_of(blocks_def_by_id(index)) : nullptr;
}

// Reads one named property. A missing definition or a property not listed here returns false,
// which _scope_tally counts as a failed condition. Temperature and pressure are not handled here
// because they come from the context, not from a block.
bool _prop_value(const block_def_t *props, uint8_t property, float *out) {
    if (!props) {
        return false;
    }
    switch (property) {
    case ACTION_PROP_HARDNESS:
        *out = props->hardness;
        return true;
    case ACTION_PROP_STRENGTH:
        *out = props->strength;
        return true;
    case ACTION_PROP_DENSITY:
        *out = props->density;
        return true;
    case ACTION_PROP_VISCOSITY:
        *out = props->viscosity;
        return true;
    case ACTION_PROP_FRICTION:
        *out = props->friction;
        return true;
    default:
        return false;
    }
}

// Both ends belong to the range: with min 2 and max 5, the values 2 and 5 pass.
bool _in_range(float value, const action_range_t &range) {
    return value >= range.min && value <= range.max;
}

// The item must carry every component the scope lists; the first one missing settles it. An empty
// hand fails.
bool _components_held(const action_scope_t &scope, const item_def_t *item) {
    if (!item) {
        return false;
    }
    for (uint8_t i = 0; i < scope.component_count; ++i) {
        bool found = false;
        for (uint8_t j = 0; j < item->components.tool_count && !found; ++j) {
            found = item->components.tools[j] == scope.components[i];
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Counts conditions instead of stopping at the first failure, because the same tally serves both
// modes: "all" compares passed with total, "any" asks for at least one passed.
struct _tally_t {
    uint32_t total = 0;
    uint32_t passed = 0;
    void add(bool pass) {
        ++total;
        passed += pass ? 1 : 0;
    }
};

// Adds one tally entry for each condition the scope sets and none for those it leaves out; a
// negative state or wet means not set. A fact the context does not know counts as passed, so a
// caller with little information is not refused for it. In "any" mode such an unknown fact is
// enough to pass by itself.
void _scope_tally(const action_scope_t &scope, bool is_tool, const block_def_t *props, const action_context_t &context,
                  _tally_t *tally) {
    if (scope.state >= 0) {
        tally->add(!context.state_known || context.state == static_cast<uint8_t>(scope.state));
    }
    if (scope.component_count > 0) {
        // Components describe a held tool, so listing them in the target or environment scope adds
        // a condition that fails.
        tally->add(is_tool && _components_held(scope, context.held_item));
    }
    if (scope.has_stack_range) {
        tally->add(!context.stack_height_known ||
                   _in_range(static_cast<float>(context.stack_height), scope.stack_range));
    }
    if (scope.wet >= 0) {
        tally->add(!context.wet_known || context.wet == static_cast<uint8_t>(scope.wet));
    }
    for (uint8_t i = 0; i < scope.range_count; ++i) {
        const action_range_t &range = scope.ranges[i];
        if (range.property == ACTION_PROP_TEMPERATURE) {
            tally->add(!context.environment_known || _in_range(context.temperature, range));
        } else if (range.property == ACTION_PROP_PRESSURE) {
            tally->add(!context.environment_known || _in_range(context.pressure, range));
        } else {
            float value = 0.0f;
            // Unlike the context facts above, a missing property fails: a block without properties
            // cannot meet a hardness range.
            tally->add(_prop_value(props, range.property, &value) && _in_range(value, range));
        }
    }
}

// Puts all scopes into one tally, so in "any" mode one condition from any scope can carry the
// action. Block 0 means no target block, and property ranges of the target scope then fail. It
// looks up block definitions, so callers hold a read section.
bool _actions_conditions_pass(const action_def_t *def, uint16_t block, const action_context_t &context) {
    const block_def_t *target_props = block ? _props_of(blocks_def_by_id(block)) : nullptr;
    const block_def_t *tool_props = _tool_props(context.held_item);
    _tally_t tally;
    _scope_tally(def->target_scope, false, target_props, context, &tally);
    _scope_tally(def->tool_scope, true, tool_props, context, &tally);
    _scope_tally(def->environment_scope, false, nullptr, context, &tally);
    if (def->season_count > 0) {
        // When the season is unknown, pass starts true and the loop does not run, which also keeps
        // a null season away from strcmp.
        bool pass = !context.environment_known || !context.season;
        for (uint8_t i = 0; i < def->season_count && !pass; ++i) {
            pass = strcmp(def->seasons[i], context.season) == 0;
        }
        tally.add(pass);
    }
    if (def->sky >= 0) {
        tally.add(!context.sky_known || context.sky_open == static_cast<uint8_t>(def->sky));
    }
    // An action without conditions applies anywhere. Without this exit, "any" mode would refuse
    // it, as nothing passed.
    if (tally.total == 0) {
        return true;
    }
    // Example: the state matches but the wetness does not, so total is 2 and passed is 1. Mode 1
    // accepts that; any other mode refuses it.
    return def->conditions_mode == 1 ? tally.passed > 0 : tally.passed == tally.total;
}

// ---- craft fit

bool _craft_accepts(const action_craft_t &craft, uint32_t ingredient, uint16_t item) {
    const uint16_t *items = craft.items[ingredient];
    // Item 0 is an empty place in the caller's stacks and serves no ingredient. The binary search
    // needs the ascending order that _ingredient_items produces.
    return item != 0 && std::binary_search(items, items + craft.item_count[ingredient], item);
}

// Fits the stacks (at most 8) to the craft; fit must be zeroed.
bool _craft_fit(const action_craft_t &craft, const action_craft_stack_t *stacks, uint32_t stack_count,
                action_craft_fit_t *fit) {
    const action_def_t *def = craft.action;
    const uint32_t ingredients = def->target_count;
    // A working copy of the counts, as two ingredients may draw on the same stack and the caller's
    // stacks are read-only. stack_count must not exceed ACTIONS_CRAFT_STACKS_MAX; both public
    // callers clamp it.
    uint32_t available[ACTIONS_CRAFT_STACKS_MAX];
    for (uint32_t s = 0; s < stack_count; ++s) {
        available[s] = stacks[s].count;
    }

    // Serve the ingredient with the fewest options first, so that a flexible ingredient does not take what
    // only a strict one could use; equal ones keep their order (stable insertion sort).
    uint32_t options[ACTIONS_CRAFT_INGREDIENTS_MAX] = {};
    uint32_t order[ACTIONS_CRAFT_INGREDIENTS_MAX];
    for (uint32_t k = 0; k < ingredients; ++k) {
        for (uint32_t s = 0; s < stack_count; ++s) {
            if (stacks[s].count > 0 && _craft_accepts(craft, k, stacks[s].item)) {
                ++options[k];
            }
        }
        if (options[k] == 0) {
            return false; // no stack could serve this ingredient: the fit fails whatever the order
        }
        // Example: ingredient 0 accepts items 5 and 6, ingredient 1 only 5, and the stacks hold
        // one of each. The options are 2 and 1, so the order becomes 1, 0: ingredient 1 takes the
        // 5 and ingredient 0 is left with the 6. In listed order, ingredient 0 would take the 5
        // and the fit would fail.
        uint32_t at = k;
        while (at > 0 && options[order[at - 1]] > options[k]) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = k;
    }

    for (uint32_t o = 0; o < ingredients; ++o) {
        const uint32_t k = order[o];
        // A target count of 0 means one item.
        uint32_t need = def->targets[k].count > 0 ? def->targets[k].count : 1;
        bool used = false;
        for (uint32_t s = 0; s < stack_count && need > 0; ++s) {
            if (available[s] == 0 || !_craft_accepts(craft, k, stacks[s].item)) {
                continue;
            }
            // An ingredient may be gathered from several stacks: a need of 5 against accepted
            // stacks of 3 and 4 takes 3 and then 2. taken adds up over all ingredients, so it
            // tells how much to remove from each stack.
            const uint32_t take = available[s] < need ? available[s] : need;
            fit->taken[s] += take;
            available[s] -= take;
            need -= take;
            if (!used) {
                // Records the item of the first stack used, even when later stacks add a different
                // accepted item. The item of ingredient 0 later decides which block the conditions
                // are tested against.
                fit->item[k] = stacks[s].item;
                used = true;
            }
        }
        // The fit may be partly filled by now, so its contents count only when the function
        // returns true.
        if (need > 0) {
            return false;
        }
    }
    return true;
}

// Looks for the same definition pointer, not the same id. A definition that is not the one the
// tables were built from gives null, as does a craft left out because an ingredient matched
// nothing.
const action_craft_t *_craft_find_locked(const action_tables_t *tables, const action_def_t *action) {
    for (uint32_t c = 0; c < tables->craft_count; ++c) {
        if (tables->crafts[c].action == action) {
            return &tables->crafts[c];
        }
    }
    return nullptr;
}

// ---- list walks

uint32_t _list_walk(const action_list_t &list, uint16_t block, const action_context_t &context,
                    const action_def_t **out, uint32_t capacity) {
    // The list is already in order of priority, so stopping at capacity keeps the best ones. A
    // capacity of 1 gives the single best action whose conditions pass.
    uint32_t written = 0;
    for (uint32_t i = 0; i < list.count && written < capacity; ++i) {
        if (_actions_conditions_pass(list.actions[i], block, context)) {
            out[written++] = list.actions[i];
        }
    }
    return written;
}

uint32_t _block_walk(uint8_t type, uint16_t block, const action_context_t *context, const action_def_t **out,
                     uint32_t capacity) {
    // All of this is settled before the mutex is taken. _index_ready() has to be among these
    // tests, since the mutex may not exist yet, and the type counter spares the lock when no
    // action has the type.
    if (type >= ACTION_TYPE_COUNT || block == 0 || !context || !out || capacity == 0 || !_index_ready() ||
        !_type_counted(type)) {
        return 0;
    }
    // Declared before the lock, so the lock is released first and the read section ends last. It
    // covers the block definitions that the conditions look up.
    reclaim_read_scope_t read;
    _lock_t lock;
    const action_tables_t *tables = _tables_current_locked();
    // The table is null when no action of this type targets blocks or when memory ran out for it.
    // Block 0 was refused above; an index past the table belongs to a block that had no slot at
    // the rebuild.
    if (!tables || !tables->block_tables[type] || block >= tables->block_slot_count) {
        return 0;
    }
    return _list_walk(tables->block_tables[type][block], block, *context, out, capacity);
}

uint32_t _item_walk(uint8_t type, uint16_t item, const action_context_t *context, const action_def_t **out,
                    uint32_t capacity) {
    // Only the "using" type has an item table, so any other type finds nothing here.
    if (type != ACTION_TYPE_USING || item == 0 || !context || !out || capacity == 0 || !_index_ready() ||
        !_type_counted(type)) {
        return 0;
    }
    reclaim_read_scope_t read;
    _lock_t lock;
    const action_tables_t *tables = _tables_current_locked();
    if (!tables || !tables->item_table || item >= tables->item_slot_count) {
        return 0;
    }
    // The conditions need a target block even though the target is an item, so the item's source
    // block takes that place.
    return _list_walk(tables->item_table[item], actions_item_source_block(item), *context, out, capacity);
}

// Prefers the material, and falls back to the placed block when the item has no material or its
// material is no known block. 0 means the item has neither.
uint16_t _source_block_of(const item_def_t *def) {
    if (!def) {
        return 0;
    }
    if (def->material) {
        if (const uint16_t index = blocks_id_get(def->material)) {
            return index;
        }
    }
    return def->block ? blocks_id_get(def->block) : 0;
}

// The material a target reference means for the target block: its material, or its own id.
const char *_target_material(uint16_t target_block) {
    const block_def_t *target = target_block ? blocks_def_by_id(target_block) : nullptr;
    if (!target || !target->id) {
        return nullptr;
    }
    // A block without a material of its own counts as the material: a block "stone" with no
    // material set gives "stone".
    return target->material ? target->material : target->id;
}

// The id of the item that the template makes for the material: its item variant, else a block variant that
// has an item; null when there is neither.
const char *_variant_item(const char *template_id, const char *material) {
    // A block variant is accepted only when the block has an item, as its id would otherwise name
    // something that cannot be held.
    if (const item_def_t *variant = items_def_by_id(items_variant_get(template_id, material))) {
        return variant->id;
    }
    const uint16_t block_index = blocks_variant_get(template_id, material);
    const block_def_t *block = block_index ? blocks_def_by_id(block_index) : nullptr;
    return block && block->item ? block->id : nullptr;
}

} // namespace

// ---- index rebuild

void _actions_index_rebuild_locked(void) {
    // The item and action definitions gathered below stay allocated while the tables are built.
    reclaim_read_scope_t read;
    // Zeroed, so every table that is not built below stays null with a count of 0, which readers
    // and _tables_free both treat as absent.
    auto *tables = static_cast<action_tables_t *>(mem_calloc_q(1, sizeof(action_tables_t)));
    if (!tables) {
        // The previous tables stay; the next matcher tries again.
        g_index.dirty.store(1, std::memory_order_release);
        return;
    }
    registry_t *block_registry = blocks_registry_get();
    registry_t *item_registry = items_registry_get();
    uint32_t block_slots = block_registry ? registry_slot_count(block_registry) : 0;
    uint32_t item_slots = item_registry ? registry_slot_count(item_registry) : 0;
    // Indices are 16 bits wide everywhere the index is read.
    block_slots = block_slots < 0x10000u ? block_slots : 0x10000u;
    // Clamping to 65,536 slots makes 65,535 the highest index used, so the narrowing casts below
    // lose nothing.
    item_slots = item_slots < 0x10000u ? item_slots : 0x10000u;
    tables->block_slot_count = block_slots;
    tables->item_slot_count = item_slots;

    std::vector<_action_ref_t> actions;
    registry_iterate(actions_registry_get(), _collect_action, &actions);

    // The items with a definition, in index order: found through the registry's entries rather than by asking
    // each of its up to 65,536 places.
    std::vector<_item_ref_t> item_refs;
    if (item_registry) {
        registry_iterate(item_registry, _collect_item, &item_refs);
    }
    _rebuild_t rebuild;
    for (const _item_ref_t &ref : item_refs) {
        // Index 0 stands for "none", and items past the clamped slot count have no place in the
        // table.
        if (ref.index >= 1 && ref.index < item_slots) {
            const item_def_t *def = ref.def;
            rebuild.items.push_back({static_cast<uint16_t>(ref.index), def,
                                     def->block ? blocks_id_get(def->block) : uint16_t(0),
                                     def->material ? blocks_id_get(def->material) : uint16_t(0)});
        }
    }

    uint32_t counters[ACTION_TYPE_COUNT] = {};
    std::vector<_entry_t> block_entries[ACTION_TYPE_COUNT];
    bool block_used[ACTION_TYPE_COUNT] = {};
    std::vector<_entry_t> item_entries;
    bool item_used = false;
    std::vector<action_mix_pair_t> pairs;
    std::vector<action_craft_t> crafts;

    for (const _action_ref_t &ref : actions) {
        const action_def_t *def = ref.def;
        const uint8_t type = def->trigger_type;
        if (type >= ACTION_TYPE_COUNT) {
            continue;
        }
        // Counted before the action is expanded, so an action whose targets resolve to nothing
        // still counts. A non-zero counter therefore says that the type exists, not that something
        // will match.
        ++counters[type];
        // Mixing and craft actions have tables of their own and skip the lists per block and item.
        if (type == ACTION_TYPE_MIXING) {
            _mixing_add(ref, &pairs);
            continue;
        }
        if (type == ACTION_TYPE_CRAFT) {
            _craft_add(rebuild, ref, &crafts);
            continue;
        }
        for (uint32_t t = 0; t < def->target_count; ++t) {
            const action_target_t &target = def->targets[t];
            // A target that names a block is listed under blocks, and its item part does not add
            // it to the item table as well.
            if ((target.block || target.any_block) && block_slots > 0) {
                // Set even if the name resolves to no block. The table is then built with empty
                // lists, which gives the same answer as having no table.
                block_used[type] = true;
                if (target.any_block) {
                    // Starts at 1 because block 0 is "no block". With 300 slots, one any-block
                    // action adds 299 entries.
                    for (uint32_t b = 1; b < block_slots; ++b) {
                        block_entries[type].push_back({b, def->priority, ref.index, def});
                    }
                    continue;
                }
                _set_t blocks;
                _actions_block_set(target.block, target.block_is_tag, &blocks);
                for (uint32_t i = 0; i < blocks.count; ++i) {
                    if (blocks.values[i] < block_slots) {
                        block_entries[type].push_back({blocks.values[i], def->priority, ref.index, def});
                    }
                }
            } else if (target.item && type == ACTION_TYPE_USING && item_slots > 0) {
                item_used = true;
                _set_t items;
                _target_item_set(rebuild, target, &items);
                for (uint32_t i = 0; i < items.count; ++i) {
                    if (items.values[i] < item_slots) {
                        item_entries.push_back({items.values[i], def->priority, ref.index, def});
                    }
                }
            }
        }
    }

    for (uint32_t t = 0; t < ACTION_TYPE_COUNT; ++t) {
        if (block_used[t]) {
            // The result can be ignored: on failure the outputs stay null, and matchers then find
            // nothing for this type while the other tables keep working.
            _lists_build(block_entries[t], block_slots, &tables->block_tables[t], &tables->block_pools[t]);
        }
    }
    if (item_used) {
        _lists_build(item_entries, item_slots, &tables->item_table, &tables->item_pool);
    }
    if (!pairs.empty()) {
        tables->mix_pairs = static_cast<action_mix_pair_t *>(mem_alloc_q(pairs.size() * sizeof(action_mix_pair_t)));
        if (tables->mix_pairs) {
            std::copy(pairs.begin(), pairs.end(), tables->mix_pairs);
            // The count is set only after the allocation succeeds, so the loop in
            // actions_mixing_match does not run over a null array.
            tables->mix_pair_count = static_cast<uint32_t>(pairs.size());
        }
    }
    if (!crafts.empty()) {
        // Collected in dense index order, so a stable sort by priority gives priority, then index.
        std::stable_sort(crafts.begin(), crafts.end(), [](const action_craft_t &a, const action_craft_t &b) {
            return a.action->priority > b.action->priority;
        });
        tables->crafts = static_cast<action_craft_t *>(mem_alloc_q(crafts.size() * sizeof(action_craft_t)));
        if (tables->crafts) {
            std::copy(crafts.begin(), crafts.end(), tables->crafts);
            tables->craft_count = static_cast<uint32_t>(crafts.size());
            // The item arrays now belong to the tables. Clearing the vector drops its copies of
            // the pointers without freeing what they point to.
            crafts.clear();
        } else {
            _crafts_free(crafts);
        }
    }

    // Lock-free readers may still hold the previous generation: it is freed once their read sections end.
    action_tables_t *previous = g_index.tables.exchange(tables, std::memory_order_acq_rel);
    reclaim_defer(_tables_free_deferred, previous);
    for (uint32_t t = 0; t < ACTION_TYPE_COUNT; ++t) {
        g_index.type_counters[t].exchange(counters[t], std::memory_order_relaxed);
    }
}

void _actions_index_free_locked(void) {
    // Frees at once instead of deferring, so no thread may still be reading inside
    // actions_block_any when this is called.
    _tables_free(g_index.tables.exchange(nullptr, std::memory_order_acq_rel));
    for (std::atomic<uint32_t> &counter : g_index.type_counters) {
        counter.store(0, std::memory_order_relaxed);
    }
    // With the flag clear and the pointer null, matchers find nothing and do not rebuild until
    // something marks the index dirty again.
    g_index.dirty.store(0, std::memory_order_relaxed);
}

// ---- matchers

bool actions_type_present(uint8_t type) {
    // Answers from the counters of the last finished rebuild, without the mutex and without
    // starting a rebuild.
    return type < ACTION_TYPE_COUNT && _index_ready() && _type_counted(type);
}

// Tells whether any action of the type is listed for the block, with no regard to conditions, so
// true does not promise that actions_block_match finds one. It reads the last published generation
// and leaves a dirty index as it is.
bool actions_block_any(uint8_t type, uint16_t block) {
    if (type >= ACTION_TYPE_COUNT || block == 0 || !_index_ready()) {
        return false;
    }
    // Must be open before the pointer is loaded: the read section is what keeps a replaced
    // generation from being freed while its lists are read.
    reclaim_read_scope_t read;
    const action_tables_t *tables = g_index.tables.load(std::memory_order_acquire);
    if (!tables || !tables->block_tables[type] || block >= tables->block_slot_count) {
        return false;
    }
    return tables->block_tables[type][block].count > 0;
}

const action_def_t *actions_block_match(uint8_t type, uint16_t block, const action_context_t *context) {
    const action_def_t *found = nullptr;
    // found is written only when the walk returns 1.
    return _block_walk(type, block, context, &found, 1) ? found : nullptr;
}

uint32_t actions_block_match_all(uint8_t type, uint16_t block, const action_context_t *context,
                                 const action_def_t **out, uint32_t capacity) {
    return _block_walk(type, block, context, out, capacity);
}

const action_def_t *actions_item_match(uint8_t type, uint16_t item, const action_context_t *context) {
    const action_def_t *found = nullptr;
    return _item_walk(type, item, context, &found, 1) ? found : nullptr;
}

uint32_t actions_item_match_all(uint8_t type, uint16_t item, const action_context_t *context, const action_def_t **out,
                                uint32_t capacity) {
    return _item_walk(type, item, context, out, capacity);
}

// Tests one known action against one item directly from its targets, without the index or its
// mutex. The item is compared by id, template or tag.
bool actions_item_applies(const action_def_t *action, const item_def_t *item, const action_context_t *context,
                          uint8_t *count_out) {
    if (!action || !item || !item->id || !context) {
        return false;
    }
    reclaim_read_scope_t read;
    const action_target_t *taken = nullptr;
    uint16_t item_index = 0;
    for (uint8_t t = 0; t < action->target_count && !taken; ++t) {
        const action_target_t &target = action->targets[t];
        if (!target.item) {
            continue;
        }
        if (target.item_is_tag) {
            // The index is looked up at the first tag target and kept for the following ones; an
            // action without tag targets does not pay for it.
            if (!item_index) {
                item_index = items_id_get(item->id);
            }
            if (items_def_has_tag(item_index, target.item)) {
                taken = &target;
            }
        } else if (strcmp(target.item, item->id) == 0 ||
                   (item->template_id && strcmp(target.item, item->template_id) == 0)) {
            taken = &target;
        }
    }
    // The first target that covers the item decides the count. The conditions do not depend on
    // which target matched, so no other target needs to be tried when they fail.
    if (!taken || !_actions_conditions_pass(action, _source_block_of(item), *context)) {
        return false;
    }
    if (count_out) {
        *count_out = taken->count > 0 ? taken->count : 1;
    }
    return true;
}

// The counterpart of actions_item_applies for blocks, also without the index. Block 0 has no
// definition, so only an any-block target can take it.
bool actions_block_applies(const action_def_t *action, uint16_t block, const action_context_t *context) {
    if (!action || !context) {
        return false;
    }
    reclaim_read_scope_t read;
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    for (uint8_t t = 0; t < action->target_count; ++t) {
        const action_target_t &target = action->targets[t];
        bool takes = target.any_block;
        if (!takes && target.block && def) {
            if (target.block_is_tag) {
                takes = blocks_def_has_tag(block, target.block);
            } else {
                takes = (def->id && strcmp(target.block, def->id) == 0) ||
                        (def->template_id && strcmp(target.block, def->template_id) == 0);
            }
        }
        if (takes) {
            // Returning at the first covering target is enough, because the conditions belong to
            // the action and would give the same answer for another target.
            return _actions_conditions_pass(action, block, *context);
        }
    }
    return false;
}

bool actions_mixing_match(uint16_t block_a, uint8_t state_a, uint16_t block_b, uint8_t state_b,
                          const action_context_t *context, action_mix_result_t *out) {
    if (block_a == 0 || block_b == 0 || block_a == block_b || !context || !out || !_index_ready() ||
        !_type_counted(ACTION_TYPE_MIXING)) {
        return false;
    }
    // The two blocks have states of their own while the rest of the context is shared, so each
    // side gets a copy with its state filled in and marked as known.
    action_context_t context_a = *context;
    context_a.state = state_a;
    context_a.state_known = 1;
    action_context_t context_b = *context;
    context_b.state = state_b;
    context_b.state_known = 1;

    reclaim_read_scope_t read;
    _lock_t lock;
    const action_tables_t *tables = _tables_current_locked();
    if (!tables) {
        return false;
    }
    const action_mix_pair_t *best = nullptr;
    bool best_swapped = false;
    for (uint32_t p = 0; p < tables->mix_pair_count; ++p) {
        const action_mix_pair_t &pair = tables->mix_pairs[p];
        // The pair is stored in the order of the action's targets, but the caller may pass the
        // blocks either way round, so both orders are accepted.
        const bool straight = pair.block_a == block_a && pair.block_b == block_b;
        const bool swapped = pair.block_a == block_b && pair.block_b == block_a;
        if (!straight && !swapped) {
            continue;
        }
        // The pairs are not sorted by priority, so the whole table is scanned. Comparing rank
        // first saves evaluating conditions for a pair that could not win.
        const bool candidate = !best || pair.action->priority > best->action->priority ||
                               (pair.action->priority == best->action->priority && pair.index < best->index);
        if (!candidate) {
            continue;
        }
        // Both sides must pass, each with its own block and state. A higher-ranked pair that fails
        // leaves the earlier best in place.
        if (_actions_conditions_pass(pair.action, block_a, context_a) &&
            _actions_conditions_pass(pair.action, block_b, context_b)) {
            best = &pair;
            best_swapped = !straight;
        }
    }
    if (!best) {
        return false;
    }
    out->action = best->action;
    // Amounts follow the caller's order. A pair of blocks 3 and 7 with counts 2 and 1, asked for
    // as 7 and 3, is swapped: amount_a becomes 1 for block 7 and amount_b becomes 2 for block 3.
    out->amount_a = best_swapped ? best->count_b : best->count_a;
    out->amount_b = best_swapped ? best->count_a : best->count_b;
    return true;
}

bool actions_craft_applies(const action_def_t *action, const action_craft_stack_t *stacks, uint32_t stack_count,
                           const action_context_t *context, action_craft_fit_t *fit_out) {
    if (!action || !stacks || stack_count == 0 || !context || action->trigger_type != ACTION_TYPE_CRAFT ||
        !_index_ready()) {
        return false;
    }
    // Stacks beyond the limit are ignored rather than refused; the working array in _craft_fit has
    // only this many places.
    const uint32_t count = stack_count < ACTIONS_CRAFT_STACKS_MAX ? stack_count : ACTIONS_CRAFT_STACKS_MAX;
    reclaim_read_scope_t read;
    action_craft_fit_t fit{};
    {
        // The lock covers only the search and the fit, which read the tables. The fit is copied
        // out, so the conditions below run without holding up other matchers.
        _lock_t lock;
        const action_tables_t *tables = _tables_current_locked();
        const action_craft_t *craft = tables ? _craft_find_locked(tables, action) : nullptr;
        if (!craft || !_craft_fit(*craft, stacks, count, &fit)) {
            return false;
        }
    }
    // Crafting has no target block, so the source block of the item that served the first
    // ingredient stands in for it.
    if (!_actions_conditions_pass(action, actions_item_source_block(fit.item[0]), *context)) {
        return false;
    }
    if (fit_out) {
        *fit_out = fit;
    }
    return true;
}

uint32_t actions_craft_match_all(const action_craft_stack_t *stacks, uint32_t stack_count,
                                 const action_context_t *context, const action_def_t **out, uint32_t capacity) {
    if (!stacks || stack_count == 0 || !context || !out || capacity == 0 || !_index_ready()) {
        return 0;
    }
    const uint32_t count = stack_count < ACTIONS_CRAFT_STACKS_MAX ? stack_count : ACTIONS_CRAFT_STACKS_MAX;
    reclaim_read_scope_t read;
    // Fits are collected under the mutex and their conditions tested after it is released. The cap
    // applies to crafts that fit, before conditions: those beyond it in priority order are not
    // considered.
    const action_def_t *kept[ACTIONS_CRAFT_CANDIDATES_MAX];
    uint16_t first_items[ACTIONS_CRAFT_CANDIDATES_MAX];
    uint32_t kept_count = 0;
    {
        _lock_t lock;
        const action_tables_t *tables = _tables_current_locked();
        for (uint32_t c = 0; tables && c < tables->craft_count && kept_count < ACTIONS_CRAFT_CANDIDATES_MAX; ++c) {
            // A fresh zeroed fit for each craft, because _craft_fit adds to taken and a failed
            // attempt may leave amounts behind.
            action_craft_fit_t fit{};
            if (_craft_fit(tables->crafts[c], stacks, count, &fit)) {
                kept[kept_count] = tables->crafts[c].action;
                first_items[kept_count] = fit.item[0];
                ++kept_count;
            }
        }
    }
    uint32_t written = 0;
    // Keeps the table's order, so the output is by priority, then dense index, and a small
    // capacity receives the highest ranked.
    for (uint32_t k = 0; k < kept_count && written < capacity; ++k) {
        if (_actions_conditions_pass(kept[k], actions_item_source_block(first_items[k]), *context)) {
            out[written++] = kept[k];
        }
    }
    return written;
}

// Opens its own read section because it is also called from outside this code's walks; the callers
// here already hold one, and it nests inside.
uint16_t actions_item_source_block(uint16_t item) {
    reclaim_read_scope_t read;
    return item ? _source_block_of(items_def_by_id(item)) : 0;
}

// ---- results

uint16_t actions_result_block(const action_result_t *result, uint16_t target_block) {
    if (!result || !result->block) {
        return 0;
    }
    // Without a material the block name is taken as a plain id; with one it is the name of a
    // template, whose variant is looked up.
    if (!result->material) {
        return blocks_id_get(result->block);
    }
    reclaim_read_scope_t read; // the target's definition, while its material id is taken
    const char *material = result->material;
    if (_is_target_reference(material)) {
        material = _target_material(target_block);
        if (!material) {
            return 0;
        }
    }
    // A missing variant is reported and returned as 0. The plain block is not used in its place,
    // in contrast to the fixed-material case of actions_result_item.
    const uint16_t variant = blocks_variant_get(result->block, material);
    if (!variant) {
        logger_log(LOG_WARN, ACTIONS_LOG_TAG, "No '%s' block variant for material '%s'", result->block, material);
    }
    return variant;
}

const char *actions_result_item(const action_result_t *result, uint16_t target_block) {
    if (!result || !result->item) {
        return nullptr;
    }
    const bool item_reference = _is_target_reference(result->item);
    const bool material_reference = _is_target_reference(result->material);
    reclaim_read_scope_t read; // ids are interned; the definitions they are read from are not
    if (target_block != 0) {
        // A reference in the item part wins over the material part: the result is the target
        // block's own id.
        if (item_reference) {
            const block_def_t *target = blocks_def_by_id(target_block);
            return target ? target->id : nullptr;
        }
        if (material_reference) {
            const char *material = _target_material(target_block);
            if (!material) {
                return nullptr;
            }
            if (const char *variant = _variant_item(result->item, material)) {
                return variant;
            }
            logger_log(LOG_WARN, ACTIONS_LOG_TAG, "No '%s' variant for material '%s'", result->item, material);
            return nullptr;
        }
    } else if (item_reference || material_reference) {
        // A reference cannot be resolved without a target block, so there is no item. Results with
        // fixed names are still worked out below.
        return nullptr;
    }
    if (!result->material) {
        return result->item;
    }
    if (const char *variant = _variant_item(result->item, result->material)) {
        return variant;
    }
    // With a fixed material, a missing variant falls back to the item's own name, while a
    // referenced material without a variant gave null above.
    return result->item;
}

// Works backwards from an item to whether the result could produce it, with no target block at
// hand. It therefore compares templates broadly and does not check the result's material.
bool actions_result_makes(const action_result_t *result, const item_def_t *item) {
    if (!result || !item) {
        return false;
    }
    // A reference names no item that could be compared, so such a result can match only through
    // its block part.
    if (result->item && !_is_target_reference(result->item)) {
        if ((item->id && strcmp(item->id, result->item) == 0) ||
            (item->template_id && strcmp(item->template_id, result->item) == 0) ||
            _begins_with_path(item->block, result->item)) {
            return true;
        }
    }
    if (item->block && result->block) {
        return strcmp(result->block, item->block) == 0 ||
               (item->template_id && strcmp(item->template_id, result->block) == 0) ||
               _begins_with_path(item->block, result->block);
    }
    return false;
}

// Compares by id and name alone, without the index. The parts are tried in turn, item first, then
// block, then material alone, and a part that does not match usually lets the next one try.
bool actions_target_takes(const action_target_t *target, const item_def_t *item) {
    if (!target || !item || target->any_block || !item->id) {
        return false;
    }
    if (target->item) {
        if (target->item_is_tag) {
            if (tags_member_has("items", target->item, item->id)) {
                return true;
            }
        } else if (strcmp(target->item, item->id) == 0) {
            // A template match needs an item with a material. Once the template matches, the
            // target's material settles the answer and the block part is not tried.
            return true;
        } else if (item->template_id && item->material && strcmp(target->item, item->template_id) == 0) {
            if (!target->material) {
                return true;
            }
            return target->material_is_tag ? tags_member_has("blocks", target->material, item->material)
                                           : strcmp(target->material, item->material) == 0;
        }
    }
    if (item->block && target->block) {
        const bool takes = target->block_is_tag ? tags_member_has("blocks", target->block, item->block)
                                                : strcmp(target->block, item->block) == 0;
        if (takes) {
            return true;
        }
    }
    // A material alone is enough only when the target names neither item nor block; otherwise it
    // merely narrows the template match above.
    if (target->material && !target->item && !target->block && item->material) {
        return target->material_is_tag ? tags_member_has("blocks", target->material, item->material)
                                       : strcmp(target->material, item->material) == 0;
    }
    return false;
}

// One component in common is enough here, and no other condition is looked at. A tool scope
// without components matches no item.
bool actions_tool_matches(const action_def_t *action, const item_def_t *item) {
    if (!action || !item) {
        return false;
    }
    const action_scope_t &scope = action->tool_scope;
    for (uint8_t i = 0; i < scope.component_count; ++i) {
        for (uint8_t j = 0; j < item->components.tool_count; ++j) {
            if (scope.components[i] && item->components.tools[j] &&
                strcmp(scope.components[i], item->components.tools[j]) == 0) {
                return true;
            }
        }
    }
    return false;
}
