// The Assets script module: listing, reading, reloading and loading assets from Lua.
//
// Reading functions are meant for content and exist in sandboxed sessions too. Assets.load takes a
// folder path from the script and Assets.reload re-reads every folder, so both exist only in the local
// user's own sessions.
#include "console/assets_internal.h"

#include "console/console.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <lua.hpp>

#include <string>
#include <vector>

namespace {

constexpr const char *MODULE = "Assets";

struct _listed_t {
    std::string key;
    asset_kind_t kind;
    std::string file;
    uint64_t size;
};

bool _list_collect(const assets_entry_view_t *view, void *user) {
    auto *listed = static_cast<std::vector<_listed_t> *>(user);
    try {
        listed->push_back({view->key, view->kind, view->source_file ? view->source_file : "", view->size});
    } catch (...) {
        return false;
    }
    return true;
}

// The list is copied out of the store first: building Lua tables may raise a Lua error, which must not
// happen while the store mutex is held.
int _assets_list(lua_State *L) {
    std::vector<_listed_t> listed;
    assets_iterate(_list_collect, &listed);
    lua_createtable(L, static_cast<int>(listed.size()), 0);
    int index = 1;
    for (const _listed_t &entry : listed) {
        lua_createtable(L, 0, 4);
        lua_pushlstring(L, entry.key.data(), entry.key.size());
        lua_setfield(L, -2, "key");
        lua_pushstring(L, _assets_type_names[entry.kind]);
        lua_setfield(L, -2, "type");
        lua_pushlstring(L, entry.file.data(), entry.file.size());
        lua_setfield(L, -2, "file");
        lua_pushnumber(L, static_cast<lua_Number>(entry.size));
        lua_setfield(L, -2, "size");
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

int _assets_reload(lua_State *L) {
    lua_pushstring(L, assets_reload() ? "Assets reloaded" : "Asset reload failed (see the log)");
    return 1;
}

int _assets_version(lua_State *L) {
    char text[17];
    core_snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(assets_version()));
    lua_pushstring(L, text);
    return 1;
}

int _assets_load(lua_State *L) {
    const char *path = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    lua_pushboolean(L, path && assets_folder_load(path));
    return 1;
}

// Pushes the JSON value as a Lua value. Documents are at most JSON_DEPTH_MAX deep, so the
// recursion is bounded.
void _json_push(lua_State *L, const json_value_t &value) {
    luaL_checkstack(L, 3, "JSON asset nested too deeply");
    switch (value.GetType()) {
    case rapidjson::kObjectType:
        lua_createtable(L, 0, static_cast<int>(value.MemberCount()));
        for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) {
            lua_pushlstring(L, m->name.GetString(), m->name.GetStringLength());
            _json_push(L, m->value);
            lua_rawset(L, -3);
        }
        break;
    case rapidjson::kArrayType: {
        lua_createtable(L, static_cast<int>(value.Size()), 0);
        int index = 1;
        for (const json_value_t &element : value.GetArray()) {
            _json_push(L, element);
            lua_rawseti(L, -2, index++);
        }
        break;
    }
    case rapidjson::kStringType:
        lua_pushlstring(L, value.GetString(), value.GetStringLength());
        break;
    case rapidjson::kTrueType:
    case rapidjson::kFalseType:
        lua_pushboolean(L, value.GetBool());
        break;
    case rapidjson::kNumberType:
        if (value.IsDouble()) {
            lua_pushnumber(L, value.GetDouble());
        } else if (value.IsInt64()) {
            lua_pushnumber(L, static_cast<lua_Number>(value.GetInt64()));
        } else {
            lua_pushnumber(L, static_cast<lua_Number>(value.GetUint64()));
        }
        break;
    default:
        lua_pushnil(L);
        break;
    }
}

int _assets_get(lua_State *L) {
    const char *key = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    if (!key) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // What the store hands out stays allocated while it is converted, also when a reload runs meanwhile on
    // another thread; a Lua error raised by the conversion unwinds the section.
    reclaim_read_scope_t read;
    if (const assets_json_doc_t *doc = assets_json_get(key)) {
        _json_push(L, *doc);
        return 1;
    }
    if (const char *text = assets_text_get(key)) {
        lua_pushstring(L, text);
        return 1;
    }
    for (asset_kind_t kind : {ASSET_KIND_FONT, ASSET_KIND_TEXTURE, ASSET_KIND_SHADER, ASSET_KIND_AUDIO}) {
        if (assets_binary_get(key, kind, nullptr)) {
            lua_pushboolean(L, 1);
            return 1;
        }
    }
    lua_pushboolean(L, 0);
    return 1;
}

struct _binding_t {
    const char *name;
    console_native_fn fn;
    const char *help;
    uint32_t flags;
};

const _binding_t _bindings[] = {
    {"list", _assets_list, "Assets.list(): table of all loaded assets {key, type, file, size}", CONSOLE_FUNC_CONTENT},
    {"reload", _assets_reload, "Assets.reload(): clear the store and load every registered folder again", 0},
    {"version", _assets_version, "Assets.version(): hash of the currently loaded assets", CONSOLE_FUNC_CONTENT},
    {"load", _assets_load, "Assets.load(path): register and load an assets folder", 0},
    {"get", _assets_get, "Assets.get(key): a JSON asset as a table, text as a string, binaries as true/false presence",
     CONSOLE_FUNC_CONTENT},
};

} // namespace

bool _assets_bindings_register(void) {
    bool ok = true;
    for (const _binding_t &binding : _bindings) {
        ok &= console_command_register_flags(MODULE, binding.name, binding.fn, nullptr, binding.help, binding.flags);
    }
    return ok;
}

void _assets_bindings_unregister(void) {
    for (const _binding_t &binding : _bindings) {
        console_command_unregister(MODULE, binding.name);
    }
}
