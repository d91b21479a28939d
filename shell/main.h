// What the client program's entry offers the rest of the client.
#pragma once

struct console_session_t;

// The "init" console session of the client (made by the application start), or null. The chat runs its slash
// commands with it as their console session.
console_session_t *client_session_get(void);
// Records the "init" session (null when it goes); called by the entry, which makes and destroys it.
void client_session_set(console_session_t *session);
