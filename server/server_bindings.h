// The server's administration vocabulary for Lua (the Security, Players and server script functions) and
// the inventory functions that the world service and the networking call.
//
// Access lists ("server.whitelist", "server.banlist", "server.ops": JSON arrays in the configuration, read anew
// by every call). The join and operator checks (server/join_policy.h) match player UUIDs only, so what the
// script functions store is a player UUID in lower-case text wherever they can: a UUID text of either case is
// stored lower-case, a name is resolved to the UUID of the connected player of that exact name, else of the
// one player record bearing it; a name neither knows is stored as it is, with a warning, and matches nobody.
// has and remove accept the same forms and match a stored UUID of either case. One lock makes each
// read-modify-write of a list atomic against the other sessions. Adding a connected player to the banlist
// disconnects him; adding or removing an operator resends every client his command list and manifest.
//
// The script functions run on the calling console session's thread; Lua errors carry the exact texts that
// scripts and operators see ("setSlot: player not found", ...). Log tags "Server" and "Chat".
//
// server_bindings_register keeps the networking handle that every function here sends through; until it ran,
// and after server_bindings_shutdown, they send nothing.
#pragma once

#include <cstdint>

struct server_network_t;

// Keeps the networking handle; called once by the server's start-up after networking started. True when
// every script function registered.
bool server_bindings_register(server_network_t *network);
// Forgets the networking handle; called before the networking is destroyed. The script functions stay
// registered and answer "server offline" or "player not found" from then on.
void server_bindings_shutdown(void);
// The reload of the script function reload(): the clients go back to their loading screens while the asset
// store and the open world's world.json are read again, then may sync again. True when both reloads
// succeeded; false without doing anything when no networking is registered.
bool server_bindings_reload(void);

// Sends PLAYER_INVENTORY with the player's stored slots (at most 32) to his client; nothing when he is not
// connected or no networking is registered.
void server_inventory_send(const uint8_t player_uuid[16]);
// The networking's INVENTORY_SET callback (it lets only a client in god mode reach it): a null or empty item
// or a count of 0 clears the slot, otherwise the slot is set; when the record changed the client is sent his
// inventory. A null or empty slot name does nothing. Refused, with a warning and a message to the player: a
// slot that is neither a hand nor already in his record, an item the registry does not know, a count above
// the item's stack size.
void server_inventory_set_apply(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count,
                                void *user);
