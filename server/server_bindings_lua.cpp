// The server's administration script functions: the access lists (Security.Whitelist, Security.Banlist,
// Security.Ops), the Players module with its player objects, and reload, isServer, serverInfo and freeze.
//
// Every function runs on the thread of the console session that calls it and takes no lock of the world: it
// acts through the networking, the player records, the configuration registry and the simulation's flags. The
// only lock of its own serialises the read-modify-write of an access list, so that two sessions editing one
// list at the same time do not lose an update.
#include "server/server_bindings_internal.h"

#include "console/assets.h"
#include "console/console.h"
#include "console/lua_util.h"
#include "console/text_console.h"
#include "engine/config.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/uuid.h"
#include "engine/version.h"
#include "net/packet.h"
#include "server/player_names.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/server_commands.h"
#include "server/server_network.h"
#include "server/simulation.h"
#include "server/worlds_bindings.h"
#include "world/player_move.h"
#include "world/worlds.h"

#include "rapidjson/writer.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char *const _TAG = "Server";
const char *const _CHAT_TAG = "Chat";

// Bytes of a player argument's text that count.
constexpr size_t _ARG_TEXT_MAX = 63;
// MESSAGE: the text kept, and the buffer the packet is encoded into.
constexpr size_t _MSG_TEXT_MAX = 511;
constexpr size_t _MSG_BUFFER = 584;
// Console lines of Players.msg are cut to this many bytes.
constexpr size_t _CONSOLE_LINE_MAX = 591;
// Slots Players.inventory returns at most.
constexpr uint32_t _INVENTORY_SHOWN = 16;

// One lock around the read-modify-write of the access lists.
thread_mutex_t g_list_mutex = {PTHREAD_MUTEX_INITIALIZER};

struct _list_lock_t {
    _list_lock_t() { thread_mutex_lock(&g_list_mutex); }
    ~_list_lock_t() { thread_mutex_unlock(&g_list_mutex); }
    _list_lock_t(const _list_lock_t &) = delete;
    _list_lock_t &operator=(const _list_lock_t &) = delete;
};

void _uuid_text(const uint8_t bytes[16], char out[UUID_TEXT_SIZE]) {
    uuid_t uuid;
    memcpy(uuid.bytes, bytes, 16);
    uuid_format(&uuid, out);
}

// ---- player arguments

// The text of a player argument: a table's "uuid" field as a string, or the value itself (a string or a
// number); at most 63 bytes. mode 0: anything else is an empty text; mode 1: Lua's standard argument error.
bool _sb_arg_text(lua_State *state, int index, char out[_ARG_TEXT_MAX + 1], bool raise) {
    out[0] = '\0';
    const char *text = nullptr;
    size_t length = 0;
    if (lua_istable(state, index)) {
        lua_getfield(state, index, "uuid");
        if (lua_type(state, -1) == LUA_TSTRING || lua_type(state, -1) == LUA_TNUMBER) {
            text = lua_tolstring(state, -1, &length);
        }
        if (text) {
            string_copy_n(out, text, length < _ARG_TEXT_MAX ? length : _ARG_TEXT_MAX, _ARG_TEXT_MAX + 1);
        }
        lua_pop(state, 1);
        return out[0] != '\0';
    }
    if (raise) {
        text = luaL_checklstring(state, index, &length);
    } else if (lua_type(state, index) == LUA_TSTRING || lua_type(state, index) == LUA_TNUMBER) {
        text = lua_tolstring(state, index, &length);
    }
    if (!text) {
        return false;
    }
    string_copy_n(out, text, length < _ARG_TEXT_MAX ? length : _ARG_TEXT_MAX, _ARG_TEXT_MAX + 1);
    return out[0] != '\0';
}

// The connected client with exactly that name (the first in the snapshot's order).
bool _sb_connected_by_name(const char *name, uint8_t out[16]) {
    server_network_t *network = server_bindings_network();
    if (!network) {
        return false;
    }
    net_client_info_t *rows = nullptr;
    uint32_t count = server_network_players_get(network, &rows);
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        if (strcmp(rows[i].name, name) == 0) {
            memcpy(out, rows[i].player_uuid, 16);
            found = true;
        }
    }
    mem_free(rows);
    return found;
}

// The row of the connected client with that player UUID.
bool _sb_connected_row(const uint8_t uuid[16], net_client_info_t *out) {
    server_network_t *network = server_bindings_network();
    if (!network) {
        return false;
    }
    net_client_info_t *rows = nullptr;
    uint32_t count = server_network_players_get(network, &rows);
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        if (memcmp(rows[i].player_uuid, uuid, 16) == 0) {
            *out = rows[i];
            found = true;
        }
    }
    mem_free(rows);
    return found;
}

// Resolves a player argument: a UUID text (either case) is that player, connected or not; any other text is
// the exact name of a connected client. Raises Lua's argument error for a value that is neither a table nor a
// string.
bool _sb_arg_to_uuid(lua_State *state, int index, uint8_t out[16]) {
    char text[_ARG_TEXT_MAX + 1];
    if (!_sb_arg_text(state, index, text, !lua_istable(state, index))) {
        return false;
    }
    uuid_t uuid;
    if (uuid_parse(text, &uuid)) {
        memcpy(out, uuid.bytes, 16);
        return true;
    }
    return _sb_connected_by_name(text, out);
}

// The player argument (index 1) of a method: raises "<method>: player not found" unless it names a player.
void _sb_player_arg(lua_State *state, const char *method, uint8_t out[16]) {
    if (!_sb_arg_to_uuid(state, 1, out)) {
        luaL_error(state, "%s: player not found", method);
    }
}

// The networking handle for a method that acts on a connected player (argument 1, resolved into out): raises
// "<method>: player not found" when the server is offline or the argument names no player.
server_network_t *_sb_network_player_arg(lua_State *state, const char *method, uint8_t out[16]) {
    server_network_t *network = server_bindings_network();
    if (!network || !_sb_arg_to_uuid(state, 1, out)) {
        luaL_error(state, "%s: player not found", method);
    }
    return network;
}

// ---- access lists

// The list's text as stored: a UUID text becomes its lower-case form; a name is resolved to the player UUID of
// a connected client of that exact name, else of the one player record that bears it. Returns true when the
// text named a player (uuid filled).
bool _sb_list_resolve(const char *text, uint8_t uuid[16]) {
    uuid_t parsed;
    if (uuid_parse(text, &parsed)) {
        memcpy(uuid, parsed.bytes, 16);
        return true;
    }
    return _sb_connected_by_name(text, uuid) || players_uuid_by_name(text, uuid);
}

// True when the element names the entry: the same text, or a UUID text of the same player.
bool _sb_list_matches(const char *element, const char *text, const uint8_t *uuid) {
    if (strcmp(element, text) == 0) {
        return true;
    }
    uuid_t parsed;
    return uuid && uuid_parse(element, &parsed) && memcmp(parsed.bytes, uuid, 16) == 0;
}

// Reads the list under the key into the document as an array (a missing, unreadable or non-array value
// gives an empty array); readable is false then.
void _sb_list_read(const char *key, json_document_t &doc, bool *readable) {
    char *stored = config_json_get(key);
    bool ok = false;
    if (stored) {
        doc.Parse(stored);
        mem_free(stored);
        ok = !doc.HasParseError() && doc.IsArray();
    }
    if (!ok) {
        doc.SetArray();
    }
    if (readable) {
        *readable = ok;
    }
}

bool _sb_list_write(const char *key, const json_value_t &array) {
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    if (!array.Accept(writer)) {
        return false;
    }
    config_json_set(key, buffer.GetString());
    return true;
}

// Adds the entry (already in its stored form); true when it is in the list afterwards.
bool _sb_list_add(const char *key, const char *entry, const uint8_t *uuid) {
    _list_lock_t lock;
    json_document_t doc = json_document_make();
    _sb_list_read(key, doc, nullptr);
    for (const json_value_t &element : doc.GetArray()) {
        if (element.IsString() && _sb_list_matches(element.GetString(), entry, uuid)) {
            return true;
        }
    }
    json_value_t value;
    value.SetString(entry, static_cast<rapidjson::SizeType>(strlen(entry)), doc.GetAllocator());
    doc.PushBack(value, doc.GetAllocator());
    return _sb_list_write(key, doc);
}

// Keeps every string element that does not name the entry; true when the new list was stored.
bool _sb_list_remove(const char *key, const char *text, const uint8_t *uuid) {
    _list_lock_t lock;
    json_document_t doc = json_document_make();
    _sb_list_read(key, doc, nullptr);
    json_document_t out = json_document_make();
    out.SetArray();
    for (const json_value_t &element : doc.GetArray()) {
        if (element.IsString() && !_sb_list_matches(element.GetString(), text, uuid)) {
            json_value_t copy(element, out.GetAllocator());
            out.PushBack(copy, out.GetAllocator());
        }
    }
    return _sb_list_write(key, out);
}

bool _sb_list_has(const char *key, const char *text, const uint8_t *uuid) {
    json_document_t doc = json_document_make();
    _sb_list_read(key, doc, nullptr);
    for (const json_value_t &element : doc.GetArray()) {
        if (element.IsString() && _sb_list_matches(element.GetString(), text, uuid)) {
            return true;
        }
    }
    return false;
}

int _sb_list_list(lua_State *state, const char *key) {
    json_document_t doc = json_document_make();
    _sb_list_read(key, doc, nullptr);
    lua_newtable(state);
    int n = 0;
    for (const json_value_t &element : doc.GetArray()) {
        if (element.IsString()) {
            lua_pushlstring(state, element.GetString(), element.GetStringLength());
            lua_rawseti(state, -2, ++n);
        }
    }
    return 1;
}

// Prints a line through the calling session's own print: on the console for the stdin session, back to the
// operator for a remote command (whose session's print streams there while it runs). The result stays a plain
// boolean, which a remote caller gets as it is (several results would reach him as one table, always true).
void _sb_session_print(lua_State *state, const char *line) {
    lua_getglobal(state, "print");
    if (!lua_isfunction(state, -1)) {
        lua_pop(state, 1);
        return;
    }
    lua_pushstring(state, line);
    if (lua_pcall(state, 1, 0, 0) != 0) {
        lua_pop(state, 1);
    }
}

enum _list_op_t { _LIST_ADD, _LIST_REMOVE, _LIST_HAS };

// The three list operations of one list. label names the list in the refusal of an unresolved name: add stores
// only a player UUID, and for a text that names no player returns false and tells the caller why.
int _sb_list_op(lua_State *state, const char *key, const char *label, _list_op_t op) {
    char text[_ARG_TEXT_MAX + 1];
    if (!_sb_arg_text(state, 1, text, false)) {
        lua_pushboolean(state, 0);
        return 1;
    }
    uint8_t uuid[16];
    bool resolved = _sb_list_resolve(text, uuid);
    bool result = false;
    if (op == _LIST_HAS) {
        result = _sb_list_has(key, text, resolved ? uuid : nullptr);
    } else if (op == _LIST_REMOVE) {
        result = _sb_list_remove(key, text, resolved ? uuid : nullptr);
    } else {
        if (!resolved) {
            // The join and operator checks match player UUIDs only: an entry that is not one would admit, refuse
            // and grant nobody. Nothing is stored, and the caller is told why.
            char shown[_ARG_TEXT_MAX + 1];
            player_text_sanitize(text, shown, sizeof(shown));
            char why[256];
            core_snprintf(why, sizeof(why),
                          "%s.add: '%s' is neither a player UUID nor the name of one player who has joined or "
                          "tried to join; nothing was added",
                          label, shown);
            logger_log(LOG_WARN, _TAG, "%s", why);
            _sb_session_print(state, why);
            lua_pushboolean(state, 0);
            return 1;
        }
        char stored[_ARG_TEXT_MAX + 1];
        _uuid_text(uuid, stored);
        result = _sb_list_add(key, stored, uuid);
        // A newcomer of this run who was refused before he joined has no record yet: the list's entry makes one, so
        // the UUID it keeps is still his after a restart.
        if (result) {
            players_pending_keep(uuid);
        }
        // A banned player who is connected leaves at once.
        if (result && strcmp(key, "server.banlist") == 0) {
            server_network_t *network = server_bindings_network();
            net_client_info_t row;
            if (network && _sb_connected_row(uuid, &row)) {
                logger_log(LOG_INFO, _TAG, "Disconnecting banned player '%s'", row.name);
                server_network_client_kick(network, uuid);
            }
        }
    }
    if (result && op != _LIST_HAS && strcmp(key, "server.ops") == 0) {
        server_commands_operators_refresh();
    }
    lua_pushboolean(state, result ? 1 : 0);
    return 1;
}

// The three access lists: each script function is one of the two shared bodies above with its list's key
// and label.
struct _list_names_t {
    const char *key;
    const char *label;
};
constexpr _list_names_t _WHITELIST{"server.whitelist", "Whitelist"};
constexpr _list_names_t _BANLIST{"server.banlist", "Banlist"};
constexpr _list_names_t _OPS{"server.ops", "Ops"};

template <const _list_names_t &List> int _sb_access_list(lua_State *state) {
    return _sb_list_list(state, List.key);
}
template <const _list_names_t &List, _list_op_t Op> int _sb_access_op(lua_State *state) {
    return _sb_list_op(state, List.key, List.label, Op);
}

// ---- player objects

int _sb_player_kick(lua_State *state);
int _sb_player_teleport(lua_State *state);
int _sb_player_set_mode(lua_State *state);
int _sb_players_rename(lua_State *state);
int _sb_player_msg(lua_State *state);
int _sb_players_inventory(lua_State *state);
int _sb_players_set_slot(lua_State *state);
int _sb_players_give(lua_State *state);

void _sb_player_push_row(lua_State *state, const net_client_info_t &row) {
    char uuid[UUID_TEXT_SIZE];
    _uuid_text(row.player_uuid, uuid);
    lua_newtable(state);
    lua_pushstring(state, uuid);
    lua_setfield(state, -2, "uuid");
    lua_pushstring(state, row.name);
    lua_setfield(state, -2, "name");
    lua_pushstring(state, row.address);
    lua_setfield(state, -2, "ip");
    lua_pushinteger(state, row.port);
    lua_setfield(state, -2, "port");
    lua_pushnumber(state, row.x);
    lua_setfield(state, -2, "x");
    lua_pushnumber(state, row.y);
    lua_setfield(state, -2, "y");
    lua_pushnumber(state, row.z);
    lua_setfield(state, -2, "z");
    console_lua_pos_push(state, row.x, row.y, row.z, row.dimension);
    lua_setfield(state, -2, "pos");
    lua_pushinteger(state, row.dimension);
    lua_setfield(state, -2, "dimension");
    const struct {
        const char *name;
        lua_CFunction function;
    } methods[] = {{"kick", _sb_player_kick},         {"teleport", _sb_player_teleport},
                   {"setMode", _sb_player_set_mode},  {"rename", _sb_players_rename},
                   {"msg", _sb_player_msg},           {"inventory", _sb_players_inventory},
                   {"setSlot", _sb_players_set_slot}, {"give", _sb_players_give}};
    for (const auto &method : methods) {
        lua_pushcfunction(state, method.function);
        lua_setfield(state, -2, method.name);
    }
}

int _sb_players_list(lua_State *state) {
    lua_newtable(state);
    server_network_t *network = server_bindings_network();
    if (!network) {
        return 1;
    }
    net_client_info_t *rows = nullptr;
    uint32_t count = server_network_players_get(network, &rows);
    for (uint32_t i = 0; i < count; ++i) {
        _sb_player_push_row(state, rows[i]);
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    mem_free(rows);
    return 1;
}

int _sb_players_get(lua_State *state) {
    uint8_t uuid[16];
    net_client_info_t row;
    if (!_sb_arg_to_uuid(state, 1, uuid) || !_sb_connected_row(uuid, &row)) {
        lua_pushnil(state);
        return 1;
    }
    _sb_player_push_row(state, row);
    return 1;
}

int _sb_players_rename(lua_State *state) {
    uint8_t uuid[16];
    server_network_t *network = _sb_network_player_arg(state, "rename", uuid);
    const char *name = luaL_checkstring(state, 2);
    if (!name[0]) {
        return luaL_error(state, "rename: name is empty");
    }
    if (!players_rename(uuid, name)) {
        return luaL_error(state, "rename: failed to rename the player record");
    }
    if (!server_network_player_rename(network, uuid, name)) {
        return luaL_error(state, "rename: player not connected");
    }
    return 0;
}

int _sb_players_set_slot(lua_State *state) {
    uint8_t uuid[16];
    _sb_player_arg(state, "setSlot", uuid);
    const char *slot = luaL_checkstring(state, 2);
    if (!slot[0]) {
        return luaL_error(state, "setSlot: slot name is empty");
    }
    bool clear = true;
    char item[PLAYERS_SLOTS_MAX * 4];
    item[0] = '\0';
    uint32_t count = 0;
    if (lua_istable(state, 3)) {
        lua_getfield(state, 3, "item");
        const char *id = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : nullptr;
        if (!id || !id[0]) {
            lua_pop(state, 1);
            return luaL_error(state, "setSlot: 'item' is required");
        }
        string_copy(item, id, sizeof(item));
        lua_pop(state, 1);
        lua_getfield(state, 3, "count");
        double number = lua_isnumber(state, -1) ? lua_tonumber(state, -1) : 1.0;
        lua_pop(state, 1);
        if (number > 0) {
            clear = false;
            count = number >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(number);
            clear = count == 0;
        }
    } else if (!lua_isnoneornil(state, 3)) {
        return luaL_error(state, "setSlot: expected a { item, count } table or nil");
    }
    if (!players_slot_set(uuid, slot, clear ? nullptr : item, clear ? 0 : count)) {
        return luaL_error(state, clear ? "setSlot: failed to clear the slot" : "setSlot: failed to set the slot");
    }
    server_inventory_send(uuid);
    return 0;
}

int _sb_players_inventory(lua_State *state) {
    uint8_t uuid[16];
    _sb_player_arg(state, "inventory", uuid);
    player_slot_t slots[_INVENTORY_SHOWN];
    uint32_t count = players_inventory_get(uuid, slots, _INVENTORY_SHOWN);
    lua_newtable(state);
    for (uint32_t i = 0; i < count; ++i) {
        lua_newtable(state);
        lua_pushstring(state, slots[i].item);
        lua_setfield(state, -2, "item");
        lua_pushinteger(state, slots[i].count);
        lua_setfield(state, -2, "count");
        lua_setfield(state, -2, slots[i].slot);
    }
    return 1;
}

int _sb_players_give(lua_State *state) {
    uint8_t uuid[16];
    _sb_player_arg(state, "give", uuid);
    const char *item = luaL_checkstring(state, 2);
    if (!item[0]) {
        return luaL_error(state, "give: 'item' is required");
    }
    double number = lua_type(state, 3) == LUA_TNUMBER ? lua_tonumber(state, 3) : 1.0;
    if (!(number >= 1.0)) {
        lua_pushinteger(state, 0);
        return 1;
    }
    uint32_t count = number >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(number);
    uint32_t left = players_inventory_add(uuid, item, count);
    server_inventory_send(uuid);
    lua_pushinteger(state, static_cast<lua_Integer>(count - (left > count ? count : left)));
    return 1;
}

// Encodes a MESSAGE of the server (kind 0, no name) into memory; false when it does not fit.
bool _sb_message_encode(const char *text, uint8_t memory[_MSG_BUFFER], uint64_t *size) {
    packet_message_t message;
    memset(&message, 0, sizeof(message));
    message.kind = 0;
    string_copy_n(message.text, text, _MSG_TEXT_MAX, sizeof(message.text));
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, _MSG_BUFFER);
    if (!packet_message_write(&buffer, &message)) {
        return false;
    }
    *size = buffer.position;
    return true;
}

// Logs and prints a console line of Players.msg, cleaned of control characters and terminal escapes like any
// chat text that reaches the log or the console.
void _sb_console_line(const char *line) {
    char cut[_CONSOLE_LINE_MAX + 1];
    player_text_sanitize(line, cut, sizeof(cut));
    logger_log(LOG_INFO, _CHAT_TAG, "%s", cut);
    text_console_print(cut);
}

int _sb_players_msg(lua_State *state) {
    const char *text = luaL_checkstring(state, 1);
    server_network_t *network = server_bindings_network();
    if (!network) {
        return luaL_error(state, "msg: server offline");
    }
    uint8_t memory[_MSG_BUFFER];
    uint64_t size = 0;
    if (!_sb_message_encode(text, memory, &size)) {
        return luaL_error(state, "msg: message too long");
    }
    char line[_CONSOLE_LINE_MAX + 64];
    if (lua_isnoneornil(state, 2)) {
        snprintf(line, sizeof(line), "[server] %s", text);
        _sb_console_line(line);
        server_network_broadcast_reliable(network, PACKET_MESSAGE, memory, size);
        return 0;
    }
    uint8_t uuid[16];
    if (!_sb_arg_to_uuid(state, 2, uuid)) {
        return luaL_error(state, "msg: player not found");
    }
    const char *to = lua_istable(state, 2) ? "?" : lua_tostring(state, 2);
    snprintf(line, sizeof(line), "[server -> %s] %s", to ? to : "?", text);
    _sb_console_line(line);
    if (!server_network_send_reliable(network, uuid, PACKET_MESSAGE, memory, size)) {
        return luaL_error(state, "msg: send failed");
    }
    return 0;
}

// The player object's msg (player, text): the same message, privately, without a console line.
int _sb_player_msg(lua_State *state) {
    uint8_t uuid[16];
    server_network_t *network = _sb_network_player_arg(state, "msg", uuid);
    const char *text = luaL_checkstring(state, 2);
    uint8_t memory[_MSG_BUFFER];
    uint64_t size = 0;
    if (!_sb_message_encode(text, memory, &size)) {
        return luaL_error(state, "msg: message too long");
    }
    if (!server_network_send_reliable(network, uuid, PACKET_MESSAGE, memory, size)) {
        return luaL_error(state, "msg: send failed");
    }
    return 0;
}

int _sb_player_kick(lua_State *state) {
    uint8_t uuid[16];
    server_network_t *network = _sb_network_player_arg(state, "kick", uuid);
    server_network_client_kick(network, uuid);
    return 0;
}

int _sb_player_teleport(lua_State *state) {
    uint8_t uuid[16];
    server_network_t *network = _sb_network_player_arg(state, "teleport", uuid);
    double xyz[3];
    uint16_t dimension = 0;
    // The position's own figures are judged below, with the dimension, by the networking's check.
    switch (console_lua_pos_read(state, 2, HUGE_VAL, xyz, &dimension)) {
    case CONSOLE_LUA_POS_OK:
        break;
    case CONSOLE_LUA_POS_NOT_FINITE:
        return luaL_error(state, "teleport: the position is not a finite number");
    case CONSOLE_LUA_POS_BAD_DIMENSION:
        return luaL_error(state, "teleport: the dimension is not a whole number from 0 to 65535");
    default:
        return luaL_error(state, "teleport: expected a {x, y, z[, dim]} position");
    }
    if (dimension == 0) {
        lua_getfield(state, 2, "dim");
        bool has_dim = lua_type(state, -1) == LUA_TNUMBER;
        lua_pop(state, 1);
        if (!has_dim && lua_istable(state, 1)) {
            lua_getfield(state, 1, "dimension");
            if (lua_type(state, -1) == LUA_TNUMBER) {
                double value = lua_tonumber(state, -1);
                // A number that is no dimension is an error, never dimension 0.
                if (!(value >= 0 && value <= 65535 && value == std::floor(value))) {
                    return luaL_error(state, "teleport: the dimension is not a whole number from 0 to 65535");
                }
                dimension = static_cast<uint16_t>(value);
            }
            lua_pop(state, 1);
        }
    }
    switch (server_network_position_check(network, xyz[0], xyz[1], xyz[2], dimension)) {
    case SERVER_POSITION_OK:
        break;
    case SERVER_POSITION_NOT_FINITE:
        return luaL_error(state, "teleport: the position is not a finite number");
    case SERVER_POSITION_OUTSIDE:
        return luaL_error(state, "teleport: the position is outside the world (more than %.0f blocks from the origin)",
                          PLAYER_MOVE_COORD_MAX);
    case SERVER_POSITION_NO_DIMENSION:
        return luaL_error(state, "teleport: the world has no dimension %d", static_cast<int>(dimension));
    }
    if (!server_network_player_teleport(network, uuid, xyz[0], xyz[1], xyz[2], dimension)) {
        return luaL_error(state, "teleport: failed");
    }
    return 0;
}

int _sb_player_set_mode(lua_State *state) {
    uint8_t uuid[16];
    server_network_t *network = _sb_network_player_arg(state, "setMode", uuid);
    const char *mode = luaL_checkstring(state, 2);
    bool god = strcmp(mode, "GODMODE") == 0;
    if (!god && strcmp(mode, "NORMAL") != 0) {
        return luaL_error(state, "setMode: expected \"NORMAL\" or \"GODMODE\"");
    }
    if (!server_network_godmode_set(network, uuid, god ? 1 : 0)) {
        return luaL_error(state, "setMode: failed to set the mode");
    }
    players_mode_set(uuid, god ? "GODMODE" : "DEFAULT");
    return 0;
}

// ---- global functions

int _sb_reload(lua_State *state) {
    if (!server_bindings_network()) {
        return luaL_error(state, "reload: server offline");
    }
    lua_pushboolean(state, server_bindings_reload() ? 1 : 0);
    return 1;
}

int _sb_is_server(lua_State *state) {
    lua_pushboolean(state, 1);
    return 1;
}

int _sb_server_info(lua_State *state) {
    server_network_t *network = server_bindings_network();
    uint32_t players = 0;
    if (network) {
        net_client_info_t *rows = nullptr;
        players = server_network_players_get(network, &rows);
        mem_free(rows);
    }
    lua_newtable(state);
    lua_pushinteger(state, simulation_tick_rate_get());
    lua_setfield(state, -2, "tps");
    lua_pushboolean(state, simulation_frozen_get() ? 1 : 0);
    lua_setfield(state, -2, "frozen");
    lua_pushnumber(state, simulation_tps_measured_get());
    lua_setfield(state, -2, "tps_measured");
    lua_pushnumber(state, simulation_tick_ms_get());
    lua_setfield(state, -2, "tick_ms");
    lua_pushinteger(state, players);
    lua_setfield(state, -2, "player_count");
    lua_pushnumber(state, static_cast<double>(simulation_uptime_ms_get()) / 1000.0);
    lua_setfield(state, -2, "uptime");
    lua_pushnumber(state, mem_usage_mb_get());
    lua_setfield(state, -2, "memory");
    lua_pushstring(state, version_string_get());
    lua_setfield(state, -2, "version");
    return 1;
}

int _sb_freeze(lua_State *state) {
    bool frozen = lua_isnoneornil(state, 1) ? true : lua_toboolean(state, 1) != 0;
    simulation_freeze(frozen);
    lua_pushboolean(state, simulation_frozen_get() ? 1 : 0);
    return 1;
}

struct _function_t {
    const char *name_space;
    const char *name;
    lua_CFunction function;
    const char *help;
};

const _function_t _FUNCTIONS[] = {
    {"Security.Whitelist", "list", _sb_access_list<_WHITELIST>,
     "Security.Whitelist.list(): array of whitelisted entries"},
    {"Security.Whitelist", "add", _sb_access_op<_WHITELIST, _LIST_ADD>,
     "Security.Whitelist.add(player): add to the whitelist"},
    {"Security.Whitelist", "remove", _sb_access_op<_WHITELIST, _LIST_REMOVE>,
     "Security.Whitelist.remove(player): remove from the whitelist"},
    {"Security.Whitelist", "has", _sb_access_op<_WHITELIST, _LIST_HAS>,
     "Security.Whitelist.has(player): whether a player is whitelisted"},
    {"Security.Banlist", "list", _sb_access_list<_BANLIST>, "Security.Banlist.list(): array of banned entries"},
    {"Security.Banlist", "add", _sb_access_op<_BANLIST, _LIST_ADD>, "Security.Banlist.add(player): add to the banlist"},
    {"Security.Banlist", "remove", _sb_access_op<_BANLIST, _LIST_REMOVE>,
     "Security.Banlist.remove(player): remove from the banlist"},
    {"Security.Banlist", "has", _sb_access_op<_BANLIST, _LIST_HAS>,
     "Security.Banlist.has(player): whether a player is banned"},
    {"Security.Ops", "list", _sb_access_list<_OPS>, "Security.Ops.list(): array of operator entries"},
    {"Security.Ops", "add", _sb_access_op<_OPS, _LIST_ADD>, "Security.Ops.add(player): grant operator"},
    {"Security.Ops", "remove", _sb_access_op<_OPS, _LIST_REMOVE>, "Security.Ops.remove(player): revoke operator"},
    {"Security.Ops", "has", _sb_access_op<_OPS, _LIST_HAS>,
     "Security.Ops.has(player): whether a player is an operator"},
    {"Players", "list", _sb_players_list, "Players.list(): array of player objects"},
    {"Players", "get", _sb_players_get, "Players.get(player): a player object or nil"},
    {"Players", "rename", _sb_players_rename, "Players.rename(player, name): rename a connected player mid-session"},
    {"Players", "setSlot", _sb_players_set_slot,
     "Players.setSlot(player, slot, { item, count }|nil): set/clear an inventory slot"},
    {"Players", "inventory", _sb_players_inventory,
     "Players.inventory(player): the player's inventory { [slot] = { item, count } }"},
    {"Players", "give", _sb_players_give,
     "Players.give(player, item[, count]): add items to a player's hands (stacking); returns the count stored"},
    {"Players", "msg", _sb_players_msg,
     "Players.msg(text[, player]): broadcast a server message, or send it privately to one player"},
    {nullptr, "reload", _sb_reload, "reload(): reload server assets + world config; connected clients re-sync"},
    {nullptr, "isServer", _sb_is_server, "isServer(): true on the server"},
    {nullptr, "serverInfo", _sb_server_info, "serverInfo(): { tps, player_count, uptime, memory, version }"},
    {nullptr, "freeze", _sb_freeze, "freeze([frozen]): freeze/unfreeze the simulation; returns the new state"},
};

} // namespace

bool server_bindings_functions_register(void) {
    bool ok = true;
    for (const _function_t &entry : _FUNCTIONS) {
        if (!console_command_register(entry.name_space, entry.name, entry.function, nullptr, entry.help)) {
            ok = false;
        }
    }
    return ok;
}

bool server_bindings_reload(void) {
    server_network_t *network = server_bindings_network();
    if (!network) {
        return false;
    }
    logger_log(LOG_INFO, _TAG, "Reload requested: refreshing assets and world config");
    server_network_loading_set(network, 1, 1, "base:loading.reloading");
    server_network_ready_set(network, false);
    bool assets_ok = assets_reload();
    worlds_bindings_lock();
    bool world_ok = worlds_reload();
    worlds_bindings_unlock();
    server_network_ready_set(network, true);
    if (!assets_ok) {
        logger_log(LOG_WARN, _TAG, "Reload: asset reload reported a failure");
    }
    if (!world_ok) {
        logger_log(LOG_WARN, _TAG, "Reload: world config reload reported a failure");
    }
    return assets_ok && world_ok;
}
