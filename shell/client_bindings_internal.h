// Shared by the client binding sources (client_bindings.cpp, client_bindings_worlds.cpp,
// client_bindings_cells.cpp): the session they act on and the registration helper.
#pragma once

#include "console/console.h"
#include "net/client.h"

struct lua_State;

// The session given at registration; null when there is none.
client_network_t *_client_bindings_net(void);

// "PLAYING", "CONNECTING", "LAUNCHING" or "DISCONNECTED".
const char *_client_bindings_state_text(void);

// Connects to "host[:port]" as the local player with the password (null: none); false without a session or
// with an address that does not parse.
bool _client_bindings_connect(const char *uri, const char *password);

// Registers module.name (module null: a global) as an ordinary function (not for sandboxed sessions) and
// counts a failure into *ok.
void _client_bindings_add(const char *module, const char *name, console_native_fn fn, const char *help, bool *ok);

// The registrations of the world and server functions and of the cell and diagnostics functions, in the
// order of the client's function list.
void _client_bindings_servers_register(bool *ok);
void _client_bindings_worlds_register(bool *ok);
void _client_bindings_cells_register(bool *ok);
void _client_bindings_stats_register(bool *ok);
