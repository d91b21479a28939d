// Between the halves of the administration module: server_bindings.cpp keeps the networking handle and the
// inventory functions, server_bindings_lua.cpp the script functions.
#pragma once

struct server_network_t;

// The networking handle kept by server_bindings_register; null before it and after server_bindings_shutdown.
server_network_t *server_bindings_network(void);
// Registers the 23 script functions (all of them, even after a failure); true when every one registered.
bool server_bindings_functions_register(void);
