// The content script modules: Registry, Blocks, Multiblocks and Actions let scripts and the console look
// into the content registries. Every function only reads, so all of them are meant for content and exist
// in sandboxed sessions too.
//
// Results are copies: what a function reads is gathered first (under whatever lock the registry or module
// takes) and turned into Lua values afterwards, so that a Lua error (argument checks, memory) is never
// raised while a lock is held. Definitions read without a lock are read inside a reclaim read section
// (engine/reclaim.h), which a Lua error unwinds like any other scope, so a rescan on another thread cannot
// free them meanwhile.
#include "console/lua_util.h"
#include "content/registries_internal.h"

#include "content/actions.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/registries.h"

#include "console/console.h"
#include "engine/intern.h"
#include "engine/reclaim.h"

#include <lua.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Tags of one block that Blocks.tags lists at most.
constexpr uint32_t _BLOCK_TAGS_MAX = 64;
// First capacity of the list of action definitions an item question walks.
constexpr size_t _ACTIONS_FIRST_CAPACITY = 128;

// ---- shared helpers

// Appends without letting an allocation failure escape as an exception (callbacks run inside other modules'
// locks); false when memory ran out.
template <typename T> bool _append(std::vector<T> &list, const T &value) {
    try {
        list.push_back(value);
        return true;
    } catch (...) {
        return false;
    }
}

// A list filled from callbacks that cannot raise or throw. The failure flag stays set once an
// append has failed, even if later ones succeed, so items may have gaps and callers must test
// failed before using it.
template <typename T> struct _collect_t {
    std::vector<T> items;
    bool failed = false;
    // The append stands left of the ||, so it is still tried after an earlier failure.
    void add(const T &value) { failed = !_append(items, value) || failed; }
};

// luaL_error does not return; the int result only lets callers write this as their return
// statement. It must not be called between a lock and its unlock.
int _out_of_memory(lua_State *L) {
    return luaL_error(L, "not enough memory");
}

void _push_strings(lua_State *L, const std::vector<const char *> &texts) {
    lua_createtable(L, static_cast<int>(texts.size()), 0);
    int index = 1;
    for (const char *text : texts) {
        // A null text becomes an empty string, because a nil stored here would leave a hole in the
        // array.
        lua_pushstring(L, text ? text : "");
        lua_rawseti(L, -2, index++);
    }
}

// user must point to a _collect_t of const char *, as the cast is unchecked. Only the pointer is
// stored, which relies on ids being interned.
void _collect_entry_id(const registry_entry_t *entry, void *user) {
    static_cast<_collect_t<const char *> *>(user)->add(entry->id);
}

// Pushes the ids of the registry's active entries in index order as an array (ids are interned, so they
// outlive the registry's lock); an empty array without a registry.
int _push_registry_ids(lua_State *L, registry_t *registry) {
    _collect_t<const char *> ids;
    registry_iterate(registry, _collect_entry_id, &ids);
    if (ids.failed) {
        return _out_of_memory(L);
    }
    _push_strings(L, ids.items);
    return 1;
}

// ---- Multiblocks

int _multiblocks_patterns(lua_State *L) {
    return _push_registry_ids(L, multiblocks_registry_get());
}

// One pattern cell with the fields of its key already looked up, so that the Lua tables can be
// built after the multiblock lock is released without going back to the definition.
struct _pattern_cell_copy_t {
    int x, y, z;
    uint8_t kind;
    const char *block; // interned
    uint8_t fill;
};

const char *_kind_name(uint8_t kind) {
    switch (kind) {
    case MULTIBLOCK_KIND_ANY:
        return "any";
    case MULTIBLOCK_KIND_EMPTY:
        return "empty";
    case MULTIBLOCK_KIND_BLOCK:
        return "block";
    case MULTIBLOCK_KIND_MASTER:
        return "master";
    default:
        return "?";
    }
}

// Works in two steps: copy what is needed from the definition under the multiblock lock, then
// build the Lua tables from the copy. The argument is checked before the lock is taken, because a
// bad one raises and would leave it held.
int _multiblocks_pattern(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    const char *pattern = nullptr;
    const char *master = nullptr;
    uint8_t rotations = 0;
    std::vector<_pattern_cell_copy_t> cells;

    multiblocks_lock();
    const multiblock_def_t *def = multiblocks_def_get_locked(id);
    // An allocation failure is only noted here, so that the unlock below is reached before the
    // error is raised.
    bool failed = false;
    if (def) {
        // Only the pointers are kept, so these texts have to outlive the lock.
        pattern = def->id;
        master = def->master;
        rotations = def->rotations;
        try {
            // Reserving the full count up front means the push_back calls below never reallocate,
            // so they cannot throw while the lock is held.
            cells.reserve(def->cell_count);
        } catch (...) {
            failed = true;
        }
        for (uint32_t i = 0; i < def->cell_count && !failed; ++i) {
            const multiblock_pattern_cell_t &cell = def->cells[i];
            // A cell holds only its offset and the number of its key. Several cells may share one
            // key, so each copy repeats the kind, block and fill of that key.
            const multiblock_key_t &key = def->keys[cell.key];
            cells.push_back({cell.dx, cell.dy, cell.dz, key.kind, key.block, key.fill});
        }
    }
    multiblocks_unlock();

    if (failed) {
        return _out_of_memory(L);
    }
    // After the unlock def is only compared with null and must not be dereferenced, since the
    // definition is no longer protected.
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    console_lua_field_string(L, "id", pattern);
    console_lua_field_string(L, "master", master);
    // Any non-zero rotations value reads as "yaw".
    console_lua_field_string(L, "rotations", rotations ? "yaw" : "none");
    lua_createtable(L, static_cast<int>(cells.size()), 0);
    int index = 1;
    for (const _pattern_cell_copy_t &cell : cells) {
        lua_createtable(L, 0, 6);
        console_lua_field_number(L, "x", cell.x);
        console_lua_field_number(L, "y", cell.y);
        console_lua_field_number(L, "z", cell.z);
        console_lua_field_string(L, "kind", _kind_name(cell.kind));
        // The fill is reported only together with a block; a cell whose key names no block has
        // just its position and kind.
        if (cell.block) {
            console_lua_field_string(L, "block", cell.block);
            console_lua_field_string(L, "fill", cell.fill ? "full" : "any");
        }
        lua_rawseti(L, -2, index++);
    }
    lua_setfield(L, -2, "cells");
    return 1;
}

// ---- Blocks

int _blocks_entity_types(lua_State *L) {
    return _push_registry_ids(L, block_entity_registry_get());
}

// The block index of the argument at arg; raises the unknown-block error for an id that resolves to 0
// without being "base:void".
uint16_t _block_arg(lua_State *L, int arg) {
    const char *id = luaL_checkstring(L, arg);
    const uint16_t index = blocks_id_get(id);
    if (index == 0 && strcmp(id, "base:void") != 0) {
        // luaL_error does not return, so callers get an index only for a block that was found, or
        // 0 for "base:void" itself.
        luaL_error(L, "unknown block '%s'", id);
    }
    return index;
}

// The tag argument is checked before the block, so when both are wrong the error is about the tag.
int _blocks_has_tag(lua_State *L) {
    const char *tag = luaL_checkstring(L, 2);
    const uint16_t index = _block_arg(L, 1);
    // One leading '#' is dropped, so "#base:pollution" and "base:pollution" ask the same question.
    if (tag[0] == '#') {
        ++tag;
    }
    lua_pushboolean(L, blocks_def_has_tag(index, tag) ? 1 : 0);
    return 1;
}

int _blocks_tags(lua_State *L) {
    const uint16_t index = _block_arg(L, 1);
    const char *tags[_BLOCK_TAGS_MAX];
    const uint32_t count = blocks_tags_get(index, tags, _BLOCK_TAGS_MAX);
    lua_createtable(L, static_cast<int>(count), 0);
    for (uint32_t i = 0; i < count; ++i) {
        lua_pushstring(L, tags[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// ---- Actions

const char *_modifier_name(uint8_t modifier) {
    switch (modifier) {
    case ACTION_MODIFIER_IGNITE:
        return "ignite";
    case ACTION_MODIFIER_EXTINGUISH:
        return "extinguish";
    case ACTION_MODIFIER_TEMPERATURE:
        return "temperature";
    default:
        // Null makes _push_result leave out the "modify" field altogether.
        return nullptr;
    }
}

const char *_place_name(uint8_t place) {
    switch (place) {
    case ACTION_PLACE_ABOVE:
        return "above";
    case ACTION_PLACE_FACE:
        return "face";
    case ACTION_PLACE_SPREAD:
        return "spread";
    // Any place value without a case of its own is reported as "self" as well.
    default:
        return "self";
    }
}

// Leaves one table on the stack. Fields that do not apply are left out, so a script reads them as
// nil; "count" is set in each case.
void _push_target(lua_State *L, const action_target_t &target) {
    lua_createtable(L, 0, 5);
    // The wildcard wins over a block name: with any_block set the script sees "*" whatever
    // target.block holds.
    if (target.any_block) {
        console_lua_field_string(L, "block", "*");
    } else if (target.block) {
        console_lua_field_string(L, "block", target.block);
    }
    if (target.item) {
        console_lua_field_string(L, "item", target.item);
    }
    if (target.material) {
        console_lua_field_string(L, "material", target.material);
    }
    // One flag stands for all three kinds, so it says that a name given here is a tag but not
    // which one. A target whose block is a tag gives { block, tag = true, count }.
    if (target.block_is_tag || target.item_is_tag || target.material_is_tag) {
        console_lua_field_bool(L, "tag", true);
    }
    console_lua_field_number(L, "count", target.count);
}

void _push_result(lua_State *L, const action_result_t &result) {
    // The 8 is only a size hint; Lua grows the table when a result sets more fields than that.
    lua_createtable(L, 0, 8);
    if (result.block) {
        console_lua_field_string(L, "block", result.block);
    }
    if (result.item) {
        console_lua_field_string(L, "item", result.item);
    }
    if (result.material) {
        console_lua_field_string(L, "material", result.material);
    }
    if (const char *modify = _modifier_name(result.modifier)) {
        console_lua_field_string(L, "modify", modify);
        // The field name carries the meaning of the number: a modifier_value of 50 becomes set =
        // 50 when temperature_set is non-zero and add = 50 otherwise. Other modifiers report no
        // value.
        if (result.modifier == ACTION_MODIFIER_TEMPERATURE) {
            console_lua_field_number(L, result.temperature_set ? "set" : "add", result.modifier_value);
        }
    }
    console_lua_field_number(L, "count", result.count);
    // A temperature of zero or below is treated as not given and left out.
    if (result.temperature > 0.0f) {
        console_lua_field_number(L, "temperature", result.temperature);
    }
    console_lua_field_string(L, "place", _place_name(result.place));
    if (result.max_per_cell != 0) {
        console_lua_field_number(L, "max_per_cell", result.max_per_cell);
    }
}

// Pushes the action table of a definition.
void _push_action(lua_State *L, const action_def_t *def) {
    // Leaves exactly one table on the stack. Each nested array is built on top of it and popped by
    // lua_setfield, which is why the table is at -2 at those calls. The definition is read all the
    // way through, so the caller must hold its read section until this returns.
    lua_createtable(L, 0, 20);
    console_lua_field_string(L, "id", def->id);
    console_lua_field_string(L, "type", def->trigger_type_name);
    console_lua_field_number(L, "chance", def->chance);
    console_lua_field_number(L, "priority", def->priority);
    console_lua_field_number(L, "base_duration", def->base_duration);
    console_lua_field_number(L, "base_cooldown", def->base_cooldown);
    console_lua_field_number(L, "base_range", def->base_range);
    console_lua_field_bool(L, "consume", def->consume != 0);
    console_lua_field_bool(L, "hidden", def->hidden != 0);
    if (def->icon) {
        console_lua_field_string(L, "icon", def->icon);
    }
    console_lua_field_string(L, "name_key", def->name_key);
    if (def->season_count > 0) {
        lua_createtable(L, def->season_count, 0);
        for (uint32_t i = 0; i < def->season_count; ++i) {
            // A null season is written as an empty string, which keeps the later seasons at their
            // own positions.
            lua_pushstring(L, def->seasons[i] ? def->seasons[i] : "");
            lua_rawseti(L, -2, static_cast<int>(i + 1));
        }
        lua_setfield(L, -2, "seasons");
    }
    // The value has three states: a negative one leaves the field out, 0 gives false and anything
    // above gives true. A script must therefore tell nil from false.
    if (def->sky >= 0) {
        console_lua_field_bool(L, "sky", def->sky != 0);
    }
    // Both bounds are written or neither, so testing one of them for nil is enough.
    if (def->target_scope.has_stack_range) {
        console_lua_field_number(L, "stack_height_min", def->target_scope.stack_range.min);
        console_lua_field_number(L, "stack_height_max", def->target_scope.stack_range.max);
    }
    lua_createtable(L, def->target_count, 0);
    for (uint32_t i = 0; i < def->target_count; ++i) {
        _push_target(L, def->targets[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_setfield(L, -2, "targets");
    lua_createtable(L, def->result_count, 0);
    for (uint32_t i = 0; i < def->result_count; ++i) {
        _push_result(L, def->results[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_setfield(L, -2, "results");
}

// Pushes one array that keeps the order of defs. The definitions are read here, so this too must
// run inside the caller's read section.
void _push_actions(lua_State *L, const std::vector<const action_def_t *> &defs) {
    lua_createtable(L, static_cast<int>(defs.size()), 0);
    int index = 1;
    for (const action_def_t *def : defs) {
        _push_action(L, def);
        lua_rawseti(L, -2, index++);
    }
}

// What _collect_action works with: the filter it applies and the list it fills.
struct _action_collect_t {
    const char *type_name; // interned filter, or null for every action
    _collect_t<const action_def_t *> defs;
};

// Keeps bare pointers to definitions. They stay valid only inside a reclaim read section, so the
// caller has to open one before it iterates and hold it until the last definition has been read.
void _collect_action(const registry_entry_t *entry, void *user) {
    auto *collect = static_cast<_action_collect_t *>(user);
    const auto *def = static_cast<const action_def_t *>(entry->definition);
    // The type names are compared as pointers, not as characters, so the filter must come from
    // intern_get; the same text at another address would match nothing. Entries without a
    // definition are skipped.
    if (def && (!collect->type_name || def->trigger_type_name == collect->type_name)) {
        collect->defs.add(def);
    }
}

int _actions_list(lua_State *L) {
    _action_collect_t collect{};
    // Both a missing argument and an explicit nil leave the filter null, which lists every action.
    if (!lua_isnoneornil(L, 1)) {
        // A type that no action has is no error: it is interned like any other text, matches
        // nothing and gives an empty array. Null is taken as a lack of memory.
        collect.type_name = intern_get(luaL_checkstring(L, 1));
        if (!collect.type_name) {
            return _out_of_memory(L);
        }
    }
    // The collected definitions stay allocated until the function returns (a Lua error unwinds the scope).
    reclaim_read_scope_t read;
    registry_iterate(actions_registry_get(), _collect_action, &collect);
    if (collect.defs.failed) {
        return _out_of_memory(L);
    }
    lua_createtable(L, static_cast<int>(collect.defs.items.size()), 0);
    int index = 1;
    for (const action_def_t *def : collect.defs.items) {
        lua_pushstring(L, def->id ? def->id : "");
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

int _actions_get(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    // Opened before the lookup and held until the table is complete, because _push_action reads
    // the definition and the arrays it points to.
    reclaim_read_scope_t read;
    const action_def_t *def = actions_def_get(id);
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    _push_action(L, def);
    return 1;
}

// What to ask of each action about an item: whether a target takes it, whether a result makes it,
// or whether its tool components suit the action.
enum _item_question_t { _QUESTION_USES = 0, _QUESTION_RECIPES = 1, _QUESTION_TOOL_FOR = 2 };

// Stops at the first target or result that matches. The caller asks once per definition, so an
// action with two matching targets is still listed once.
bool _action_answers(const action_def_t *def, const item_def_t *item, _item_question_t question) {
    switch (question) {
    case _QUESTION_USES:
        for (uint32_t i = 0; i < def->target_count; ++i) {
            if (actions_target_takes(&def->targets[i], item)) {
                return true;
            }
        }
        return false;
    case _QUESTION_RECIPES:
        for (uint32_t i = 0; i < def->result_count; ++i) {
            if (actions_result_makes(&def->results[i], item)) {
                return true;
            }
        }
        return false;
    case _QUESTION_TOOL_FOR:
        // An item without tool components answers no at once, and actions_tool_matches is not
        // consulted.
        return item->components.tool_count > 0 && actions_tool_matches(def, item);
    }
    return false;
}

// Shared body of Actions.uses, recipes and toolFor: collect every action, drop those that do not
// answer the question, then push the rest as full tables. An unknown item raises an error here,
// unlike an unknown id in Actions.get, which gives nil.
int _actions_item_question(lua_State *L, _item_question_t question) {
    const char *id = luaL_checkstring(L, 1);
    // One section covers both the item and the collected actions, as both are read until the last
    // table has been pushed.
    reclaim_read_scope_t read;
    const item_def_t *item = items_def_get(id);
    if (!item) {
        return luaL_error(L, "unknown item '%s'", id);
    }
    // The empty initializer leaves type_name null, so _collect_action takes actions of every
    // trigger type.
    _action_collect_t collect{};
    try {
        // Room is made before iterating, so that the callback seldom has to grow the list. It is
        // not a limit: further actions still fit, at the price of a reallocation. A failure sets
        // the same flag as a failed append and is raised after the iteration.
        collect.defs.items.reserve(_ACTIONS_FIRST_CAPACITY);
    } catch (...) {
        collect.defs.failed = true;
    }
    registry_iterate(actions_registry_get(), _collect_action, &collect);
    if (collect.defs.failed) {
        return _out_of_memory(L);
    }
    // The answers replace the collected list in place: a definition is kept when it answers the question.
    std::vector<const action_def_t *> &defs = collect.defs.items;
    // The question is put only after registry_iterate has returned, so the matching does not run
    // inside its callback. remove_if keeps the order of what remains: of A, B and C with only B
    // not answering, the script gets A, C.
    defs.erase(std::remove_if(defs.begin(), defs.end(),
                              [&](const action_def_t *def) { return !_action_answers(def, item, question); }),
               defs.end());
    _push_actions(L, defs);
    return 1;
}

int _actions_uses(lua_State *L) {
    return _actions_item_question(L, _QUESTION_USES);
}

int _actions_recipes(lua_State *L) {
    return _actions_item_question(L, _QUESTION_RECIPES);
}

int _actions_tool_for(lua_State *L) {
    return _actions_item_question(L, _QUESTION_TOOL_FOR);
}

// ---- Registry

struct _registry_count_t {
    const char *type_name;
    uint32_t count;
};

// Runs with the mutex of the registries set held, so it may ask the given registry for its name
// and count but must not call back into the set's own operations such as get or iterate.
void _collect_registry_count(registry_t *registry, void *user) {
    static_cast<_collect_t<_registry_count_t> *>(user)->add({registry_type_name(registry), registry_count(registry)});
}

int _registry_list(lua_State *L) {
    _collect_t<_registry_count_t> counts;
    // While the set is not up the list stays empty and the script gets an empty table instead of
    // an error.
    if (registries_t *registries = registries_instance_get()) {
        registries->iterate(_collect_registry_count, &counts);
    }
    if (counts.failed) {
        return _out_of_memory(L);
    }
    // The table is keyed by type name, so the room is asked for in the hash part. The creation
    // order of the registries is lost, as Lua does not promise an order for such keys.
    lua_createtable(L, 0, static_cast<int>(counts.items.size()));
    for (const _registry_count_t &entry : counts.items) {
        console_lua_field_number(L, entry.type_name, entry.count);
    }
    return 1;
}

// The registry named by the argument at arg; raises the unknown-registry error when there is none.
registry_t *_registry_arg(lua_State *L, int arg) {
    const char *type_name = luaL_checkstring(L, arg);
    registries_t *registries = registries_instance_get();
    // A set that is not up and a name it does not hold end in the same error below.
    registry_t *registry = registries ? registries->get(type_name) : nullptr;
    if (!registry) {
        // This does not return, so callers can use the result without testing it for null.
        luaL_error(L, "unknown registry '%s'", type_name);
    }
    return registry;
}

// The two fields of an entry that a script gets to see, copied so that nothing of the entry itself
// is needed once the iteration is over.
struct _entry_copy_t {
    uint32_t index;
    const char *id;
};

void _collect_entry(const registry_entry_t *entry, void *user) {
    static_cast<_collect_t<_entry_copy_t> *>(user)->add({entry->index, entry->id});
}

int _registry_entries(lua_State *L) {
    registry_t *registry = _registry_arg(L, 1);
    _collect_t<_entry_copy_t> entries;
    registry_iterate(registry, _collect_entry, &entries);
    if (entries.failed) {
        return _out_of_memory(L);
    }
    lua_createtable(L, static_cast<int>(entries.items.size()), 0);
    int index = 1;
    for (const _entry_copy_t &entry : entries.items) {
        // The position in the array and the "index" field are different numbers. Positions run
        // from 1 without gaps, while indices are the registry's own: active entries at 0 and 5
        // come out at positions 1 and 2, with index 0 and 5.
        lua_createtable(L, 0, 2);
        console_lua_field_number(L, "index", entry.index);
        console_lua_field_string(L, "id", entry.id);
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

int _registry_index(lua_State *L) {
    registry_t *registry = _registry_arg(L, 1);
    // An id the registry does not hold gives nil, never the invalid marker as a number, so a
    // script can test the result directly.
    const uint32_t index = registry_index_get(registry, luaL_checkstring(L, 2));
    if (index == REGISTRY_INDEX_INVALID) {
        lua_pushnil(L);
    } else {
        lua_pushinteger(L, static_cast<lua_Integer>(index));
    }
    return 1;
}

int _registry_name(lua_State *L) {
    registry_t *registry = _registry_arg(L, 1);
    const lua_Integer index = luaL_checkinteger(L, 2);
    // The entry is used after the lookup has returned, so the section has to last until
    // lua_pushstring has copied the id.
    reclaim_read_scope_t read;
    // The range is tested on the Lua integer, before the cast to 32 bits. Otherwise 4294967296
    // would wrap to 0 and return the name of entry 0, and -1 would turn into a huge index. The
    // marker REGISTRY_INDEX_INVALID is itself out of range, so it gives nil too.
    const registry_entry_t *entry = index >= 0 && index < static_cast<lua_Integer>(REGISTRY_INDEX_INVALID)
                                        ? registry_entry_by_index(registry, static_cast<uint32_t>(index))
                                        : nullptr;
    if (!entry || !entry->id) {
        lua_pushnil(L);
    } else {
        lua_pushstring(L, entry->id);
    }
    return 1;
}

int _registry_count(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(registry_count(_registry_arg(L, 1))));
    return 1;
}

// One script function. There is no flags field because _registries_commands_register gives each
// row the same CONSOLE_FUNC_CONTENT.
struct _binding_t {
    const char *name_space;
    const char *name;
    console_native_fn fn;
    const char *help;
};

// The first two texts form the name a script calls: "Multiblocks" and "patterns" make
// Multiblocks.patterns. A new row is all it takes to register another function.
const _binding_t _bindings[] = {
    {"Multiblocks", "patterns", _multiblocks_patterns,
     "Multiblocks.patterns(): array of the registered multiblock pattern ids"},
    {"Multiblocks", "pattern", _multiblocks_pattern,
     "Multiblocks.pattern(id): the pattern as a table { id, master, rotations, cells }, or nil"},
    {"Blocks", "entityTypes", _blocks_entity_types,
     "Blocks.entityTypes(): array of the registered block entity type ids"},
    {"Blocks", "hasTag", _blocks_has_tag,
     "Blocks.hasTag(block, tag): true if the block carries the tag (e.g. \"base:pollution\")"},
    {"Blocks", "tags", _blocks_tags, "Blocks.tags(block): array of the namespaced tags the block belongs to"},
    {"Actions", "list", _actions_list,
     "Actions.list([type]): array of registered action ids, optionally one trigger type"},
    {"Actions", "get", _actions_get,
     "Actions.get(id): the parsed action { id, type, chance, priority, hidden, targets, results, ... } or nil"},
    {"Actions", "uses", _actions_uses,
     "Actions.uses(item): every action that takes the item as a target/ingredient (what it is FOR), as "
     "Actions.get tables"},
    {"Actions", "recipes", _actions_recipes,
     "Actions.recipes(item): every action whose results yield the item (how it is MADE), as Actions.get tables"},
    {"Actions", "toolFor", _actions_tool_for,
     "Actions.toolFor(item): every action the item's tool components satisfy (what the tool works on), as "
     "Actions.get tables"},
    {"Registry", "list", _registry_list, "Registry.list(): table of registry type -> entry count"},
    {"Registry", "entries", _registry_entries,
     "Registry.entries(type): array of {index, id} for a registry (e.g. \"block\")"},
    {"Registry", "index", _registry_index, "Registry.index(type, id): the dense index of an id, or nil"},
    {"Registry", "name", _registry_name, "Registry.name(type, index): the id at a dense index, or nil"},
    {"Registry", "count", _registry_count, "Registry.count(type): number of active entries in a registry"},
};

} // namespace

bool _registries_commands_register(void) {
    bool ok = true;
    for (const _binding_t &binding : _bindings) {
        // The call stands left of the &&, so it is made even after an earlier one failed. The
        // result is true only when every row was registered, and rows that succeeded stay in place
        // when another fails.
        ok = console_command_register_flags(binding.name_space, binding.name, binding.fn, nullptr, binding.help,
                                            CONSOLE_FUNC_CONTENT) &&
             ok;
    }
    return ok;
}
