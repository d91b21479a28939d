// The display names in the Locale script module: Locale.blockName, Locale.itemName, Locale.itemShortName,
// Locale.tagName and Locale.tagDescription. They read the block and item definitions, so they live with
// them rather than with the rest of the Locale module in console/.
#include "content/names.h"

#include "console/console.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/reclaim.h"

#include <lua.hpp>

#include <cstring>

namespace {

constexpr const char *MODULE = "Locale";

// Gives null for anything but a real string, so a missing argument, nil and a number all count as
// not given and no argument error is raised. The type is tested first because lua_tostring would
// convert a number on the stack in place. The text belongs to Lua and stays valid while the
// argument is on the stack.
const char *_string_arg(lua_State *L, int index) {
    return lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : nullptr;
}

int _locale_block_name(lua_State *L) {
    const char *id = _string_arg(L, 1);
    const char *phase = _string_arg(L, 2);
    char name[128];
    {
        // The section has to cover the lookup and the naming, since def is read in both. It closes
        // before lua_pushstring, which may raise on memory; by then the text is already in name.
        reclaim_read_scope_t read;
        const block_def_t *def = blocks_def_get(id);
        if (phase && strcmp(phase, "mist") == 0) {
            names_block_mist(def, name, sizeof name);
        } else {
            // A phase that is missing or not recognised counts as solid: "liquid" gives
            // BLOCK_PHASE_LIQUID, while "plasma" gives BLOCK_PHASE_SOLID. Mist is not one of these
            // numbers, so it is handled above.
            const uint32_t number = !phase                         ? BLOCK_PHASE_SOLID
                                    : strcmp(phase, "liquid") == 0 ? BLOCK_PHASE_LIQUID
                                    : strcmp(phase, "gas") == 0    ? BLOCK_PHASE_GAS
                                                                   : BLOCK_PHASE_SOLID;
            names_block_phased(def, number, name, sizeof name);
        }
    }
    lua_pushstring(L, name);
    return 1;
}

int _locale_item_name(lua_State *L) {
    const char *id = _string_arg(L, 1);
    char name[128];
    {
        reclaim_read_scope_t read;
        // The id is handed on even when no definition is found, so the name can still be taken
        // from it.
        names_item(id ? items_def_get(id) : nullptr, id, name, sizeof name);
    }
    lua_pushstring(L, name);
    return 1;
}

int _locale_item_short_name(lua_State *L) {
    const char *id = _string_arg(L, 1);
    char name[128];
    bool found = false;
    {
        reclaim_read_scope_t read;
        // When this is false, name may never have been written, so it is pushed only when found is
        // true.
        found = id && names_item_short(items_def_get(id), name, sizeof name);
    }
    if (found) {
        lua_pushstring(L, name);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

// Shared body of the two tag functions, which differ only in fn. No read section is opened here
// because fn takes plain texts and no definition is held. When fn returns false, text is left
// unset and the script gets nil.
int _locale_tag_text(lua_State *L, bool (*fn)(const char *, const char *, char *, size_t)) {
    char text[256];
    if (fn(_string_arg(L, 1), _string_arg(L, 2), text, sizeof text)) {
        lua_pushstring(L, text);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int _locale_tag_name(lua_State *L) {
    return _locale_tag_text(L, names_tag);
}

int _locale_tag_description(lua_State *L) {
    return _locale_tag_text(L, names_tag_description);
}

struct _binding_t {
    const char *name;
    console_native_fn fn;
    const char *help;
    uint32_t flags;
};

const _binding_t _bindings[] = {
    {"blockName", _locale_block_name,
     "Locale.blockName(id [, phase]): a block's display name; phase = solid (default) | liquid | gas | mist",
     CONSOLE_FUNC_CONTENT},
    {"itemName", _locale_item_name,
     "Locale.itemName(id): an item's display name (a variant through its template's name_format)",
     CONSOLE_FUNC_CONTENT},
    {"itemShortName", _locale_item_short_name,
     "Locale.itemShortName(id): the compact slot label (the block's short_name) or nil", CONSOLE_FUNC_CONTENT},
    {"tagName", _locale_tag_name,
     "Locale.tagName(domain, id): a tag's display name (domain = blocks | items) or nil when it has none",
     CONSOLE_FUNC_CONTENT},
    {"tagDescription", _locale_tag_description,
     "Locale.tagDescription(domain, id): a tag's description (domain = blocks | items) or nil when it has none",
     CONSOLE_FUNC_CONTENT},
};

} // namespace

bool names_bindings_register(void) {
    bool ok = true;
    for (const _binding_t &binding : _bindings) {
        // The &= does not short-circuit, so one failed registration does not keep the later ones
        // from being tried.
        ok &= console_command_register_flags(MODULE, binding.name, binding.fn, nullptr, binding.help, binding.flags);
    }
    return ok;
}
