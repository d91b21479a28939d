/*
 * Exposes the game client to Lua scripts as the Client, Inventory and Items functions plus two
 * globals, and relays player name changes to the server. client_bindings_register stores the
 * network client and then registers each function. The network functions fetch that shared pointer
 * afresh on each call, check or convert their Lua arguments, and hand the work to the network
 * client. The Items functions read the local item registry and need no connection.
 * client_bindings_shutdown stops the config listener and clears the pointer, after which the
 * functions find no network.
 */
#include "shell/client_bindings.h"

#include "console/assets.h"
#include "console/lua_util.h"
#include "content/items.h"
#include "content/registry.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "render/lookat.h"
#include "shell/client_bindings_internal.h"
#include "shell/client_commands.h"
#include "shell/identity.h"
#include "shell/launcher.h"
#include "ui/ui_chat.h"

#include <lua.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *TAG = "Client";
// Tags of one item that Items.get lists at most.
constexpr uint32_t ITEM_TAGS_MAX = 16;

// Null until client_bindings_register and again after client_bindings_shutdown. It is atomic
// because it can be swapped while another thread reads it; it does not keep the network client
// alive, so the owner must outlive the calls that use it.
std::atomic<client_network_t *> g_net{nullptr};
// Handle of the "config:changed" listener; 0 means none is installed, which register and shutdown
// both test.
uint64_t g_config_listener = 0;
// Initialised statically, so it can be locked before client_bindings_register has run.
thread_mutex_t g_worlds_mutex = {PTHREAD_MUTEX_INITIALIZER};

// ---- Client

int _msg(lua_State *L) {
    const char *text = luaL_checkstring(L, 1);
    // lua_isstring also accepts numbers, so a player given as 42 becomes "42". Any other type,
    // like an empty name, gives a plain client message instead of a player's line.
    const char *player = lua_isstring(L, 2) ? lua_tostring(L, 2) : nullptr;
    if (player && player[0]) {
        chat_player_message(player, text);
    } else {
        chat_client_message(text);
    }
    return 0;
}

// true, or false and the reason the launch could not start (for the caller to show: the menu's dialog).
int _launch(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    // Starts empty so that a refusal without a reason can be told apart below and still gives the
    // script a usable message.
    char why[256] = "";
    if (launcher_singleplayer_start(key, why, sizeof(why))) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushboolean(L, 0);
    lua_pushfstring(L, "Cannot launch singleplayer world '%s': %s", key, why[0] ? why : "the launcher refused it");
    return 2;
}

int _connect(lua_State *L) {
    const char *uri = luaL_checkstring(L, 1);
    // A missing password becomes an empty string, not an error. The result is the plain boolean of
    // the shared connect helper, so a bad address and a missing identity both read as false.
    const char *password = lua_isstring(L, 2) ? lua_tostring(L, 2) : "";
    lua_pushboolean(L, _client_bindings_connect(uri, password));
    return 1;
}

int _disconnect(lua_State *L) {
    client_network_t *net = _client_bindings_net();
    // State 0 means no connection at all, so a connection still being set up can be ended here
    // too. With nothing to end, this raises a Lua error instead of returning false, so scripts
    // that are unsure should check Client.getState first.
    if (!net || client_network_state_get(net) == 0) {
        return luaL_error(L, "disconnect: not in a game");
    }
    // A reason that is absent or not a string is passed on as null.
    client_network_disconnect_reason(net, lua_isstring(L, 1) ? lua_tostring(L, 1) : nullptr);
    return 0;
}

int _god_mode(lua_State *L) {
    // No argument or nil means enable. Otherwise Lua truth applies, where only false disables:
    // godMode(0) still asks for it to be enabled.
    const bool enabled = lua_isnoneornil(L, 1) ? true : lua_toboolean(L, 1) != 0;
    client_network_godmode_send(_client_bindings_net(), enabled);
    return 0;
}

int _god_mode_active(lua_State *L) {
    // Reports the state held by the network client, not what _god_mode last asked for, so a script
    // has to read this to learn whether its request was granted.
    lua_pushboolean(L, client_network_godmode_get(_client_bindings_net()));
    return 1;
}

int _inventory_set(lua_State *L) {
    const char *slot = luaL_checkstring(L, 1);
    const char *item = lua_isstring(L, 2) ? lua_tostring(L, 2) : "";
    // Without a numeric third argument the count follows the item: 1 for a named item, 0 for an
    // empty one. An explicit number replaces that default in either case.
    lua_Integer count = item[0] ? 1 : 0;
    if (lua_isnumber(L, 3)) {
        count = lua_tointeger(L, 3);
    }
    // Clamps to the unsigned 32-bit range instead of letting the cast wrap: -3 is sent as 0, and
    // 5000000000 as 4294967295.
    const uint32_t sent = count < 0 ? 0 : (count > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(count));
    lua_pushboolean(L, client_network_inventory_set_send(_client_bindings_net(), slot, item, sent));
    return 1;
}

int _entity_move(lua_State *L) {
    const bool take = lua_toboolean(L, 1) != 0;
    const lua_Integer index = luaL_checkinteger(L, 2);
    const lua_Integer hand = luaL_checkinteger(L, 3);
    const lua_Integer count = lua_isnumber(L, 4) ? lua_tointeger(L, 4) : 0;
    // Out-of-range values are refused with false and nothing is sent, because the narrowing casts
    // below would pick another slot: index 65536 would become 0, and hand 256 would become 0. An
    // omitted count stays 0, which asks for the whole stack.
    if (index < 0 || index > 0xFFFF || hand < 0 || hand > 0xFF || count < 0 || count > 0xFFFFFFFFll) {
        lua_pushboolean(L, false);
        return 1;
    }
    lua_pushboolean(L, client_network_block_entity_move_send(_client_bindings_net(), take ? 1 : 0,
                                                             static_cast<uint16_t>(index), static_cast<uint8_t>(hand),
                                                             static_cast<uint32_t>(count)));
    return 1;
}

int _remote_async(lua_State *L) {
    size_t length = 0;
    // The length comes from Lua, not from a terminator search, so the check is given the full size
    // even when the code contains a zero byte.
    const char *code = luaL_checklstring(L, 1, &length);
    // Code that one command request cannot carry whole is refused with its reason, never sent cut.
    char refused[256];
    if (!client_commands_text_check("code", code, length, refused, sizeof(refused))) {
        return luaL_error(L, "Client.remoteAsync: %s", refused);
    }
    lua_pushboolean(L, client_commands_execute_async(code));
    return 1;
}

int _player_name(lua_State *L) {
    uuid_t uuid;
    // Starts as an empty string so there is a terminated value to push. The uuid is needed only to
    // make the call and is dropped.
    char name[64] = "";
    client_identity_get(&uuid, name, sizeof(name));
    lua_pushstring(L, name);
    return 1;
}

int _is_operator(lua_State *L) {
    lua_pushboolean(L, client_commands_operator());
    return 1;
}

int _connected(lua_State *L) {
    client_network_t *net = _client_bindings_net();
    // State 5 is the in-game state, the same one that _client_bindings_state_text reports as
    // PLAYING. A missing network client gives false.
    lua_pushboolean(L, net && client_network_state_get(net) == 5);
    return 1;
}

int _block_entity_open(lua_State *L) {
    int32_t x = static_cast<int32_t>(luaL_checkinteger(L, 1));
    int32_t y = static_cast<int32_t>(luaL_checkinteger(L, 2));
    int32_t z = static_cast<int32_t>(luaL_checkinteger(L, 3));
    client_network_t *net = _client_bindings_net();
    lookat_block_event_t target{};
    // Scripts pass no dimension, so it is taken from the block currently looked at, or is 0 when
    // there is none.
    const uint16_t dimension = lookat_current_get(&target) ? target.dimension : 0;
    client_network_multiblock_t multiblock{};
    // Any cell of a multiblock leads to its master cell, so the view is opened with the master's
    // coordinates, not the ones the script gave.
    if (client_network_multiblock_get(net, x, y, z, &multiblock)) {
        x = multiblock.master_x;
        y = multiblock.master_y;
        z = multiblock.master_z;
    }
    lua_pushboolean(L, client_network_block_entity_open(net, dimension, x, y, z, 1));
    return 1;
}

int _block_entity_view(lua_State *L) {
    uint32_t generation = 0;
    bool gone = false;
    char *json = client_network_block_entity_view_copy(_client_bindings_net(), &generation, &gone);
    // Nil means that nothing has arrived. A view that is gone still returns a table, with an empty
    // json if there is no text, so a script can tell "not yet" from "no longer there".
    if (!json && !gone) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 3);
    console_lua_field_string(L, "json", json ? json : "");
    console_lua_field_number(L, "gen", generation);
    console_lua_field_bool(L, "gone", gone);
    // The copy belongs to this function and must be released only after its text has been placed
    // in the Lua table.
    mem_free(json);
    return 1;
}

int _block_entity_close(lua_State *) {
    client_network_block_entity_close(_client_bindings_net());
    return 0;
}

int _get_state(lua_State *L) {
    lua_pushstring(L, _client_bindings_state_text());
    return 1;
}

// ---- Inventory and Items

int _inventory_get(lua_State *L) {
    packet_inventory_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
    const uint32_t count = client_network_inventory_get(_client_bindings_net(), slots, PACKET_INVENTORY_SLOTS_MAX);
    lua_createtable(L, 0, static_cast<int>(count));
    // The second bound keeps the loop inside the array should the reported count exceed its size.
    for (uint32_t i = 0; i < count && i < PACKET_INVENTORY_SLOTS_MAX; ++i) {
        // The packet's name fields have a fixed width and may fill it without a terminator. The
        // buffer is one byte larger and zeroed, so the copied name always ends properly; the item
        // name below is handled the same way.
        char slot[sizeof(slots[i].slot) + 1] = "";
        memcpy(slot, slots[i].slot, sizeof(slots[i].slot));
        char item[sizeof(slots[i].item) + 1] = "";
        memcpy(item, slots[i].item, sizeof(slots[i].item));
        lua_createtable(L, 0, 2);
        console_lua_field_string(L, "item", item);
        console_lua_field_number(L, "count", slots[i].count);
        // Slots are keyed by name, so if two entries carry the same slot name the later one
        // replaces the earlier.
        lua_setfield(L, -2, slot);
    }
    return 1;
}

// Adds a 1-based Lua array under the given key to the table on top of the stack, and leaves that
// table on top again. A null entry becomes an empty string, since a nil would leave a hole in the
// sequence.
void _string_array(lua_State *L, const char *key, const char *const *values, uint32_t count) {
    lua_createtable(L, static_cast<int>(count), 0);
    for (uint32_t i = 0; i < count; ++i) {
        lua_pushstring(L, values[i] ? values[i] : "");
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_setfield(L, -2, key);
}

int _items_get(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    const item_def_t *def = items_def_get(id);
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    // Any kind that is neither block nor variant is reported as "authored", including a kind added
    // later.
    const char *source =
        def->kind == ITEM_KIND_BLOCK ? "block" : (def->kind == ITEM_KIND_VARIANT ? "derived" : "authored");
    lua_createtable(L, 0, 16);
    console_lua_field_string(L, "id", def->id);
    console_lua_field_string(L, "source", source);
    console_lua_field_string(L, "material", items_def_material(def));
    console_lua_field_string(L, "block", def->block);
    console_lua_field_string(L, "variantOf", def->template_id);
    console_lua_field_string(L, "model", def->model);
    console_lua_field_string(L, "texture", def->texture);
    console_lua_field_string(L, "shader", def->shader);
    console_lua_field_number(L, "stackSize", def->components.stack_size);
    console_lua_field_string(L, "description", def->description);
    console_lua_field_string(L, "longDescription", def->long_description);
    // The icon is a nested table: it is filled while on top of the stack, and the lua_setfield
    // below moves it into the item table.
    lua_createtable(L, 0, 2);
    console_lua_field_string(L, "texture", def->icon_texture);
    char tint[16];
    // The mask drops the top eight bits so the text always has six digits: 0xFF336699 becomes
    // "#336699", and 0x0000FF becomes "#0000ff".
    snprintf(tint, sizeof(tint), "#%06x", def->icon_tint & 0xFFFFFFu);
    console_lua_field_string(L, "tint", tint);
    lua_setfield(L, -2, "icon");
    _string_array(L, "tool", def->components.tools, def->components.tool_count);
    const char *tags[ITEM_TAGS_MAX];
    const uint16_t index = items_id_get(def->id);
    // Index 0 means the id has no registry entry, so the tag lookup is skipped and the tags array
    // is empty.
    const uint32_t tag_count = index ? items_tags_get(index, tags, ITEM_TAGS_MAX) : 0;
    // Bounds the count by the array size, so no unwritten pointer is read if the lookup reports
    // more tags than it could store.
    _string_array(L, "tags", tags, tag_count < ITEM_TAGS_MAX ? tag_count : ITEM_TAGS_MAX);
    return 1;
}

// State carried through registry_iterate to _list_one. The filter points into the Lua string at
// argument 1, so it is valid only while that argument stays on the stack; n is the last array
// index written.
struct _list_t {
    lua_State *L;
    const char *filter;
    int n;
};

// Expects the result table on top of the Lua stack and leaves it there. Inactive entries are
// skipped without advancing n, so the array has no gaps.
void _list_one(const registry_entry_t *entry, void *user) {
    auto *list = static_cast<_list_t *>(user);
    if (!entry->active || !entry->id) {
        return;
    }
    // An entry passes on either match, the tag or a piece of its id. An empty filter lets
    // everything through, because strstr finds an empty string in any id.
    if (list->filter && !items_def_has_tag(entry->index, list->filter) && !strstr(entry->id, list->filter)) {
        return;
    }
    lua_pushstring(list->L, entry->id);
    lua_rawseti(list->L, -2, ++list->n);
}

int _items_list(lua_State *L) {
    _list_t list{L, lua_isstring(L, 1) ? lua_tostring(L, 1) : nullptr, 0};
    lua_newtable(L);
    registry_t *registry = items_registry_get();
    if (registry) {
        registry_iterate(registry, _list_one, &list);
    }
    return 1;
}

int _items_variant(lua_State *L) {
    const char *template_id = luaL_checkstring(L, 1);
    const char *block_id = luaL_checkstring(L, 2);
    const uint16_t index = items_variant_get(template_id, block_id);
    // Index 0 means there is no such variant; that case and an entry without an id both reach the
    // script as nil.
    const item_def_t *def = index ? items_def_by_id(index) : nullptr;
    if (def && def->id) {
        lua_pushstring(L, def->id);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

// ---- globals

int _reload(lua_State *L) {
    lua_pushboolean(L, client_bindings_reload());
    return 1;
}

int _is_server(lua_State *L) {
    lua_pushboolean(L, false);
    return 1;
}

// A new "player.name" goes to the server (which confirms it before the local name changes).
void _on_config_changed(const event_t *event, void *) {
    if (!event->data || event->size == 0) {
        return;
    }
    const char *key = static_cast<const char *>(event->data);
    // The event data must be a key that includes its terminator. Testing the last byte first keeps
    // strcmp inside the buffer.
    if (key[event->size - 1] != '\0' || strcmp(key, "player.name") != 0) {
        return;
    }
    client_network_t *net = _client_bindings_net();
    if (!net) {
        return;
    }
    char *name = config_string_get("player.name");
    // The event carries only the key, so the value is read from the config. An empty name is not
    // sent. The string returned is this function's to free.
    if (name && name[0]) {
        client_network_rename(net, name);
    }
    mem_free(name);
}

} // namespace

// ---- shared with the other binding sources

client_network_t *_client_bindings_net(void) {
    return g_net.load();
}

// A launch is looked at only while the connection state is 0. Once connecting has begun the answer
// is CONNECTING, even if the launch still counts as pending.
const char *_client_bindings_state_text(void) {
    client_network_t *net = _client_bindings_net();
    const int state = net ? static_cast<int>(client_network_state_get(net)) : 0;
    if (state == 5) {
        return "PLAYING";
    }
    if (state != 0) {
        return "CONNECTING";
    }
    return launcher_singleplayer_pending() ? "LAUNCHING" : "DISCONNECTED";
}

// Refuses before touching the connection when there is no network client, the address does not
// parse or the identity cannot be read. A null password is treated as empty.
bool _client_bindings_connect(const char *uri, const char *password) {
    client_network_t *net = _client_bindings_net();
    char host[46];
    uint16_t port = 0;
    if (!net || !uri || !client_network_address_parse(uri, host, sizeof(host), &port)) {
        return false;
    }
    uuid_t uuid{};
    char name[64] = "";
    if (!client_identity_get(&uuid, name, sizeof(name))) {
        return false;
    }
    return client_network_connect(net, host, port, &uuid, name, password ? password : "");
}

// Registers one function, under a module or as a global when module is null. ok is only ever set
// to false, so the caller must start it as true, and one failure is kept through all later
// successes.
void _client_bindings_add(const char *module, const char *name, console_native_fn fn, const char *help, bool *ok) {
    if (!console_command_register(module, name, fn, nullptr, help)) {
        logger_log(LOG_WARN, TAG, "Cannot register %s%s%s", module ? module : "", module ? "." : "", name);
        *ok = false;
    }
}

// Pair each call with client_bindings_worlds_unlock on the same thread, and do not lock again
// while holding it: the mutex is not recursive. A Lua error raised in between would jump past the
// unlock.
void client_bindings_worlds_lock(void) {
    thread_mutex_lock(&g_worlds_mutex);
}
void client_bindings_worlds_unlock(void) {
    thread_mutex_unlock(&g_worlds_mutex);
}

bool client_bindings_reload(void) {
    bool ok = assets_reload();
    client_network_t *net = _client_bindings_net();
    if (net && client_network_state_get(net) == 5) {
        // The network call stands before "&& ok" so that it runs even when the local assets failed
        // to reload. Outside state 5 only the local assets are reloaded, and the result speaks for
        // them alone.
        ok = client_network_reload(net) && ok;
    }
    return ok;
}

bool client_bindings_register(client_network_t *network) {
    // Stored first, so a function or config event that runs during registration already finds the
    // network client.
    g_net.store(network);
    // A repeated call replaces the network pointer but does not add a second listener, which would
    // send each rename twice.
    if (!g_config_listener) {
        g_config_listener = events_listen(events_type_register("config:changed"), _on_config_changed, nullptr);
    }
    bool ok = true;
    // Collects every result in the one ok flag. A failed entry does not stop the rest, so a false
    // return can still leave most functions usable.
    auto add = [&ok](const char *module, const char *name, console_native_fn fn, const char *help) {
        _client_bindings_add(module, name, fn, help, &ok);
    };
    add("Client", "msg", _msg, "Client.msg(text[, player]): show a chat message locally (rich-text markup)");
    add("Client", "launch", _launch, "Client.launch(worldkey): start a singleplayer game");
    add("Client", "connect", _connect, "Client.connect(uri[, password]): join a multiplayer server");
    add("Client", "disconnect", _disconnect,
        "Client.disconnect([reason]): leave the current game, optionally showing a reason");
    add("Client", "godMode", _god_mode, "Client.godMode([enabled]): request creative free-fly (operators only)");
    add("Client", "godModeActive", _god_mode_active,
        "Client.godModeActive(): true while the server has granted creative free-fly");
    _client_bindings_shapes_register(&ok);
    add("Client", "inventorySet", _inventory_set,
        "Client.inventorySet(slot, item, count): set one inventory slot outright (server-validated); '' empties it");
    add("Client", "entityMove", _entity_move,
        "Client.entityMove(take, index, hand, count): move a stack between the open block entity's slot and a hand "
        "(0 = the whole stack)");
    add("Client", "remoteAsync", _remote_async,
        "Client.remoteAsync(code): run a server command without waiting for its reply");
    add("Client", "playerName", _player_name, "Client.playerName(): this client's display name");
    add("Client", "isOperator", _is_operator,
        "Client.isOperator(): true while this player is an operator (Server.* is available)");
    add("Client", "connected", _connected, "Client.connected(): true once the connection is fully in-game (PLAYING)");
    _client_bindings_ready_register(&ok);
    add("Client", "blockEntityOpen", _block_entity_open,
        "Client.blockEntityOpen(x, y, z): open a cell's block entity view (the server streams it while open)");
    add("Client", "blockEntityView", _block_entity_view,
        "Client.blockEntityView(): { json, gen, gone } of the open view, nil when none arrived");
    add("Client", "blockEntityClose", _block_entity_close,
        "Client.blockEntityClose(): close the open block entity view");
    _client_bindings_cells_register(&ok);
    add("Client", "getState", _get_state,
        "Client.getState(): \"DISCONNECTED\", \"LAUNCHING\", \"CONNECTING\" or \"PLAYING\"");
    _client_bindings_stats_register(&ok);
    add("Inventory", "get", _inventory_get,
        "Inventory.get(): the local player's inventory { [slot] = { item, count } } (render-only)");
    add("Items", "get", _items_get,
        "Items.get(id): an item definition { id, source, material, block, variantOf, model, texture, shader, "
        "stackSize, description, longDescription, tool, tags } or nil (the two texts are locale keys)");
    add("Items", "list", _items_list,
        "Items.list([filter]): every registered item id, optionally filtered by item tag or id substring");
    add("Items", "variant", _items_variant,
        "Items.variant(templateId, blockId): the item id of that template made of that material, or nil");
    add(nullptr, "reload", _reload,
        "reload(): re-read the local assets (theme, UI), re-sync the server's and rebuild shaders without "
        "reconnecting");
    add(nullptr, "isServer", _is_server, "isServer(): false on the client");
    _client_bindings_servers_register(&ok);
    _client_bindings_worlds_register(&ok);
    _client_bindings_render_register(&ok);
    return ok;
}

// Stops the listener before clearing the pointer, and resets the handle so a later register
// installs it again. The Lua functions are not unregistered here; a later call gets null from
// _client_bindings_net.
void client_bindings_shutdown(void) {
    if (g_config_listener) {
        events_unlisten(g_config_listener);
        g_config_listener = 0;
    }
    g_net.store(nullptr);
}
