// The client's script functions over its network session: the `Client`, `Items`, `Inventory`, `Servers`,
// `LocalWorlds` tables and the globals `reload` and `isServer`, plus the cell and diagnostics functions that
// read the client's chunk store, connection and memory figures.
//
// Every function is registered in the console-function registry without the content flag, so it exists in
// the player's own console sessions, the client's own windows and start-up scripts, and never in a
// sandboxed session (windows or scripts that a server supplied).
//
// Without a network session every function answers false, nil, an empty table or nothing; only
// `Client.disconnect` raises ("disconnect: not in a game").
//
// Safety rules beyond the plain calls:
// - A local world's key is checked against the worlds folder's alphabet and must name an entry of the current
//   worlds list before any file operation; `delete` on a table whose key was changed to "../.." deletes nothing.
// - Stored server passwords are write-only to scripts: a server object carries "has_password", never the text;
//   `join` reads the stored password itself.
// - The worlds folder module has no lock of its own: every call these functions make into it holds the
//   bindings' worlds lock (client_bindings_worlds_lock), which the singleplayer launcher takes too.
//
// Threads: the functions run on the calling console session's worker thread; the "config:changed" listener on
// the event thread. Log tag "Client".
#pragma once

struct client_network_t;

// Keeps the session (may be null), listens to "config:changed" (a new "player.name" is sent to the server) and
// registers the functions; true when every registration succeeded.
bool client_bindings_register(client_network_t *network);
// Removes the listener and forgets the session.
void client_bindings_shutdown(void);
// The script function `reload`: the local assets again and, while playing, the server's.
bool client_bindings_reload(void);

// The lock every worlds-folder call of the client's scripts holds.
void client_bindings_worlds_lock(void);
void client_bindings_worlds_unlock(void);
