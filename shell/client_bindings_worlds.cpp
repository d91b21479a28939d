// LocalWorlds.* (the local world folders) and Servers.* (the stored servers in the "servers" configuration
// key).
#include "console/lua_util.h"
#include "engine/config.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "shell/client_bindings.h"
#include "shell/client_bindings_internal.h"
#include "shell/launcher.h"
#include "world/worlds.h"

#include <lua.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The value is a JSON array of objects with the string members name, address and, where one was
// given, password. Scripts see the address member as uri.
constexpr const char *KEY_SERVERS = "servers";
// Disabled plug-ins of one world that the functions read or write at most.
constexpr uint32_t DISABLED_MAX = 64;

// Holds the worlds lock for one scope, so an early return gives it back. Tables built from world
// entries are filled while the guard lives, because the entries belong to the shared list.
struct _worlds_guard_t {
    _worlds_guard_t() { client_bindings_worlds_lock(); }
    ~_worlds_guard_t() { client_bindings_worlds_unlock(); }
    // A copy would unlock a second time for a single lock.
    _worlds_guard_t(const _worlds_guard_t &) = delete;
    _worlds_guard_t &operator=(const _worlds_guard_t &) = delete;
};

// A key that can name a world folder: 1..63 of a-z, A-Z, 0-9, '-' and '_'.
bool _key_ok(const char *key) {
    // A null key counts as length 0 and is refused like an empty one.
    const size_t n = key ? strlen(key) : 0;
    if (n == 0 || n > WORLDS_KEY_MAX) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const char c = key[i];
        // Neither '.' nor '/' passes, so ".." and "a/b" are no keys. The bytes of a non-ASCII
        // letter fail too: "Zoë" is refused, while "my-world_2" is accepted.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// The entry of the current list with exactly this key (the caller holds the worlds lock).
world_entry_t *_entry(const char *key) {
    if (!_key_ok(key)) {
        return nullptr;
    }
    world_entry_t **list = worlds_list();
    // The list ends with a null pointer and may itself be null, which counts as having no worlds.
    for (size_t i = 0; list && list[i]; ++i) {
        if (list[i]->key && strcmp(list[i]->key, key) == 0) {
            return list[i];
        }
    }
    return nullptr;
}

// ---- LocalWorlds

// self.key, checked against the list before the folder is removed: true, or false and why (for the caller to show
// where the player asked: a world another process holds, such as the running singleplayer game's, is kept).
int _world_delete(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "key");
    // lua_isstring would accept a number as well, so the exact type is tested. The text is copied
    // before the pop, since Lua keeps the pointer good only while the value is on the stack.
    std::string key = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    // This text stays when _entry finds nothing, because the && below then skips worlds_delete,
    // which otherwise receives the buffer for its own reason.
    char why[256] = "not found";
    bool deleted = false;
    {
        // One lock spans the lookup and the removal, and it is released before the results are
        // pushed to Lua.
        _worlds_guard_t guard;
        deleted = _entry(key.c_str()) != nullptr && worlds_delete(key.c_str(), why, sizeof(why));
    }
    lua_pushboolean(L, deleted);
    if (deleted) {
        return 1;
    }
    lua_pushfstring(L, "Cannot delete world '%s': %s", key.c_str(), why[0] ? why : "not found");
    return 2;
}

// Leaves one new table on top of the Lua stack, which _worlds_list stores in its array and
// _worlds_get returns. The caller holds the worlds lock, as the entry and its JSON root are read
// directly. The table is a snapshot: a later rename does not change one that a script already
// holds.
void _world_push(lua_State *L, world_entry_t *entry) {
    lua_createtable(L, 0, 6);
    console_lua_field_string(L, "key", entry->key);
    console_lua_field_string(L, "path", entry->path);
    console_lua_field_string(L, "name", entry->name ? entry->name : entry->key);
    if (entry->root && entry->root->IsObject()) {
        auto seed = entry->root->FindMember("seed");
        // A seed that is missing or is not an integer leaves the field out, so a script reads nil.
        if (seed != entry->root->MemberEnd() && (seed->value.IsInt64() || seed->value.IsUint64())) {
            // A negative number is the signed form of a large seed, and the cast restores it: -1
            // becomes 18446744073709551615. _worlds_create writes seeds in that signed form.
            console_lua_seed_push(L, seed->value.IsInt64() ? static_cast<uint64_t>(seed->value.GetInt64())
                                                           : seed->value.GetUint64());
            lua_setfield(L, -2, "seed");
        }
    }
    char names[DISABLED_MAX][WORLDS_PLUGIN_NAME_SIZE];
    const uint32_t count = worlds_disabled_plugins_get(entry->key, names, DISABLED_MAX);
    lua_createtable(L, static_cast<int>(count), 0);
    for (uint32_t i = 0; i < count; ++i) {
        lua_pushstring(L, names[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_setfield(L, -2, "disabled_plugins");
    // As a field of the table it is called as world:delete(), which passes the table as argument
    // 1, where _world_delete looks for the key.
    lua_pushcfunction(L, _world_delete);
    lua_setfield(L, -2, "delete");
}

int _worlds_list(lua_State *L) {
    lua_newtable(L);
    _worlds_guard_t guard;
    world_entry_t **list = worlds_list();
    for (int i = 0; list && list[i]; ++i) {
        _world_push(L, list[i]);
        // lua_rawseti pops the world table, so the result table is on top again for the next
        // round.
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

int _worlds_get(lua_State *L) {
    // A missing key raises a Lua error before the lock is taken. A malformed or unknown key raises
    // nothing and gives nil.
    const char *key = luaL_checkstring(L, 1);
    _worlds_guard_t guard;
    world_entry_t *entry = _entry(key);
    if (entry) {
        _world_push(L, entry);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

// The names of the table at index: its array part from 1 up to the first entry that is not a string (numbers
// count), at most DISABLED_MAX.
std::vector<std::string> _names(lua_State *L, int index) {
    std::vector<std::string> names;
    // For example { "a", 2, true, "b" } gives "a" and "2": the number is taken as text and the
    // boolean ends the list, so "b" is not read.
    for (int i = 1; i <= static_cast<int>(DISABLED_MAX); ++i) {
        lua_rawgeti(L, index, i);
        if (!lua_isstring(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        // Converting a number changes just the copy on the stack, so the script's table keeps its
        // number.
        names.emplace_back(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    return names;
}

// The caller holds the worlds lock.
bool _disabled_set(const char *key, const std::vector<std::string> &names) {
    if (!_entry(key)) {
        return false;
    }
    // The pointers borrow the text of names, which therefore has to stay unchanged until the call
    // below returns.
    std::vector<const char *> pointers;
    for (const std::string &name : names) {
        pointers.push_back(name.c_str());
    }
    return worlds_disabled_plugins_set(key, pointers.data(), static_cast<uint32_t>(pointers.size()));
}

int _worlds_set_disabled(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    // The argument checks and the reading of the table come before the lock, since a wrong
    // argument leaves the function through a Lua error.
    std::vector<std::string> names = _names(L, 2);
    _worlds_guard_t guard;
    lua_pushboolean(L, _disabled_set(key, names));
    return 1;
}

int _worlds_create(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    if (!name[0]) {
        lua_pushnil(L);
        return 1;
    }
    uint64_t seed = 0;
    // Leaving the seed out differs from passing 0: with 0 a seed member is written, with nil there
    // is none.
    const bool seeded = !lua_isnoneornil(L, 2);
    // A bad seed raises an error here, before the document is built and the lock is taken, whereas
    // the later failures return nil.
    if (seeded && !console_lua_seed_get(L, 2, &seed)) {
        return luaL_error(L, "LocalWorlds.create: seed must be a decimal string (or a number)");
    }
    std::vector<std::string> disabled;
    bool has_disabled = false;
    // Options are looked for in argument 3 alone, so a call without a seed passes nil in its
    // place: create("Home", nil, { disabled_plugins = { "a" } }).
    if (lua_istable(L, 3)) {
        lua_getfield(L, 3, "disabled_plugins");
        if (lua_istable(L, -1)) {
            disabled = _names(L, lua_gettop(L));
            // Kept apart from the list itself, so an empty disabled_plugins table is still
            // applied, while a missing one skips that step.
            has_disabled = true;
        }
        lua_pop(L, 1);
    }
    json_document_t overrides = json_document_make();
    overrides.SetObject();
    overrides.AddMember("name", json_value_t(name, overrides.GetAllocator()), overrides.GetAllocator());
    if (seeded) {
        // Stored as a signed number with the same 64 bits, so 18446744073709551615 is written as
        // -1 and _world_push turns it back.
        overrides.AddMember("seed", json_value_t(static_cast<int64_t>(seed)), overrides.GetAllocator());
    }
    _worlds_guard_t guard;
    char key[64];
    // The || keeps worlds_create from running with a key that could not be derived from the name.
    if (!worlds_key_from_name(name, key, sizeof(key)) || !worlds_create(key, &overrides)) {
        lua_pushnil(L);
        return 1;
    }
    // This has to follow worlds_create, because _disabled_set accepts just a key that is already
    // in the world list.
    if (has_disabled && !_disabled_set(key, disabled)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, key);
    return 1;
}

int _worlds_rename(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    const char *name = luaL_checkstring(L, 2);
    char playing[64] = "";
    // The running singleplayer world is recognised by its key and refused before the worlds lock
    // is taken.
    if (launcher_singleplayer_world_get(playing, sizeof(playing)) && strcmp(playing, key) == 0) {
        logger_log(LOG_WARN, "Launcher", "Cannot rename world '%s': it is the running singleplayer world", key);
        lua_pushboolean(L, false);
        return 1;
    }
    _worlds_guard_t guard;
    lua_pushboolean(L, _entry(key) != nullptr && worlds_name_set(key, name));
    return 1;
}

// ---- Servers

// The stored array, or an empty array when the key is missing, unparsable or not an array.
json_document_t *_servers_read(void) {
    // The caller owns the returned document and releases it with json_document_destroy. Null means
    // that no document could be created, not that there are no servers.
    json_document_t *doc = json_document_create();
    if (!doc) {
        return nullptr;
    }
    char *text = config_json_get(KEY_SERVERS);
    if (text) {
        // Parse copies the strings into the document, so the text can be freed straight
        // afterwards.
        doc->Parse(text);
    }
    mem_free(text);
    if (!text || doc->HasParseError() || !doc->IsArray()) {
        // Whatever was stored before, callers can rely on an array and loop over it without a
        // further check.
        doc->SetArray();
    }
    return doc;
}

bool _servers_write(const json_document_t *doc) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // When serialising fails, the stored configuration is left as it was.
    if (!doc->Accept(writer)) {
        return false;
    }
    config_json_set(KEY_SERVERS, buffer.GetString());
    return true;
}

const char *_member_string(const json_value_t &object, const char *name) {
    // FindMember needs an object, so callers test IsObject first. The returned pointer belongs to
    // the document and ends with it; null stands for a missing member or one that is not a string.
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
}

std::string _self_string(lua_State *L, const char *field) {
    lua_getfield(L, 1, field);
    std::string value = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return value;
}

// Joins with the password stored for the entry of that name and address (scripts never see it).
int _server_join(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const std::string name = _self_string(L, "name");
    const std::string uri = _self_string(L, "uri");
    std::string password;
    json_document_t *doc = _servers_read();
    for (size_t i = 0; doc && i < doc->Size(); ++i) {
        const json_value_t &e = (*doc)[static_cast<rapidjson::SizeType>(i)];
        const char *n = e.IsObject() ? _member_string(e, "name") : nullptr;
        const char *a = e.IsObject() ? _member_string(e, "address") : nullptr;
        // Both name and address have to match, since names may repeat. The first match wins, and
        // without one the connection is still tried, with an empty password.
        if (n && a && name == n && uri == a) {
            const char *p = _member_string(e, "password");
            password = p ? p : "";
            break;
        }
    }
    json_document_destroy(doc);
    lua_pushboolean(L, _client_bindings_connect(uri.c_str(), password.c_str()));
    return 1;
}

// Removes every stored entry named self.name; true when one was removed and the write succeeded.
int _server_destroy(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const std::string name = _self_string(L, "name");
    // An empty name also stands for a self without a name string. Stopping here keeps such a call
    // from matching stored entries whose name is "".
    if (name.empty()) {
        lua_pushboolean(L, false);
        return 1;
    }
    json_document_t *doc = _servers_read();
    json_document_t *kept = json_document_create();
    bool removed = false;
    bool ok = doc && kept;
    if (ok) {
        kept->SetArray();
        for (const json_value_t &e : doc->GetArray()) {
            // Elements that are not objects are not copied either, so a successful write drops
            // them from the configuration.
            if (!e.IsObject()) {
                continue;
            }
            const char *n = _member_string(e, "name");
            if (n && name == n) {
                removed = true;
                continue;
            }
            // The entry is copied with the allocator of kept, so that kept does not rely on memory
            // owned by doc.
            kept->PushBack(json_value_t(e, kept->GetAllocator()), kept->GetAllocator());
        }
        ok = _servers_write(kept);
    }
    json_document_destroy(doc);
    json_document_destroy(kept);
    // False also when no entry had that name, although the array has been written back by then.
    lua_pushboolean(L, ok && removed);
    return 1;
}

// Leaves one table on the stack. It has to run before the document is destroyed, because the three
// strings point into it.
void _server_push(lua_State *L, const json_value_t &e) {
    const char *name = _member_string(e, "name");
    const char *address = _member_string(e, "address");
    const char *password = _member_string(e, "password");
    lua_createtable(L, 0, 5);
    console_lua_field_string(L, "name", name ? name : "");
    console_lua_field_string(L, "uri", address ? address : "");
    // Scripts learn whether a password is stored, not what it is; _server_join looks it up again
    // by name and address.
    console_lua_field_bool(L, "has_password", password && password[0]);
    lua_pushcfunction(L, _server_join);
    lua_setfield(L, -2, "join");
    lua_pushcfunction(L, _server_destroy);
    lua_setfield(L, -2, "destroy");
}

int _servers_list(lua_State *L) {
    lua_newtable(L);
    json_document_t *doc = _servers_read();
    int n = 0;
    if (doc) {
        for (const json_value_t &e : doc->GetArray()) {
            if (e.IsObject()) {
                _server_push(L, e);
                // The counter moves for objects alone, so the result has no holes: two servers
                // with a stray 5 between them become entries 1 and 2.
                lua_rawseti(L, -2, ++n);
            }
        }
    }
    json_document_destroy(doc);
    return 1;
}

int _servers_get(lua_State *L) {
    const char *wanted = luaL_checkstring(L, 1);
    json_document_t *doc = _servers_read();
    bool found = false;
    if (doc) {
        for (const json_value_t &e : doc->GetArray()) {
            const char *name = e.IsObject() ? _member_string(e, "name") : nullptr;
            // With several servers of the same name this gives the first one stored.
            if (name && strcmp(name, wanted) == 0) {
                _server_push(L, e);
                found = true;
                break;
            }
        }
    }
    json_document_destroy(doc);
    if (!found) {
        lua_pushnil(L);
    }
    return 1;
}

int _servers_create(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    const char *uri = luaL_checkstring(L, 2);
    const char *password = lua_isstring(L, 3) ? lua_tostring(L, 3) : nullptr;
    json_document_t *doc = _servers_read();
    bool ok = doc != nullptr;
    if (ok) {
        json_value_t entry(rapidjson::kObjectType);
        entry.AddMember("name", json_value_t(name, doc->GetAllocator()), doc->GetAllocator());
        entry.AddMember("address", json_value_t(uri, doc->GetAllocator()), doc->GetAllocator());
        // An empty password is stored as no member at all.
        if (password && password[0]) {
            entry.AddMember("password", json_value_t(password, doc->GetAllocator()), doc->GetAllocator());
        }
        // PushBack moves the entry into the array and leaves the local value null. Names already
        // in use are not looked for, so a repeated name adds a second entry, and destroy then
        // removes both.
        doc->PushBack(entry, doc->GetAllocator());
        ok = _servers_write(doc);
    }
    json_document_destroy(doc);
    lua_pushboolean(L, ok);
    return 1;
}

} // namespace

// join and destroy are not registered here; they reach scripts as fields of the tables that
// _server_push builds.
void _client_bindings_servers_register(bool *ok) {
    _client_bindings_add("Servers", "list", _servers_list, "Servers.list(): array of stored servers", ok);
    _client_bindings_add("Servers", "create", _servers_create, "Servers.create(name, uri[, password]): store a server",
                         ok);
    _client_bindings_add("Servers", "get", _servers_get, "Servers.get(name): a stored server object or nil", ok);
}

// delete is missing from these functions because it belongs to the world tables that list and get
// return.
void _client_bindings_worlds_register(bool *ok) {
    _client_bindings_add("LocalWorlds", "list", _worlds_list,
                         "LocalWorlds.list(): array of local world folders {key, path, name, seed (decimal string), "
                         "disabled_plugins, delete}",
                         ok);
    _client_bindings_add("LocalWorlds", "get", _worlds_get, "LocalWorlds.get(key): a local world object or nil", ok);
    _client_bindings_add(
        "LocalWorlds", "create", _worlds_create,
        "LocalWorlds.create(name[, seed][, opts]): pre-create a local world folder, returns its KEY (the ASCII slug of "
        "the name) or nil; seed is a decimal STRING (64-bit, exact); opts.disabled_plugins = { names } disables "
        "plugins for it",
        ok);
    _client_bindings_add("LocalWorlds", "setDisabledPlugins", _worlds_set_disabled,
                         "LocalWorlds.setDisabledPlugins(key, { names }): the plugins its singleplayer server starts "
                         "WITHOUT (worlds/<key>/disabled_plugins.json)",
                         ok);
    _client_bindings_add("LocalWorlds", "rename", _worlds_rename,
                         "LocalWorlds.rename(key, name): set a local world's display name (any UTF-8) in its "
                         "world.json; the folder key never changes. false while it is open",
                         ok);
}
