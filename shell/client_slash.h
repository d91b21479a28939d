// Slash-command forwarding: a slash command that is not registered locally runs on the server. The registry's
// fallback sends the line as COMMAND_RUN and routes the server's reply lines back to whoever ran it (console,
// chat, script); the server's list of the commands this player may run (COMMAND_LIST) is offered to the registry
// as its remote provider, so that help and completion show them beside the local ones.
//
// A forwarded command waits in one of CLIENT_SLASH_SLOTS slots until its final reply frame; a full table evicts
// the oldest request. A slot keeps a copy of the caller's context with the console session as its id, never as a
// pointer: the session may be destroyed before the reply comes, and at each reply the id is looked up again (a
// session that is gone gets a null session). Leaving the playing state drops the list and every slot.
//
// A forwarded line carries at most CLIENT_SLASH_LINE_MAX bytes (without its "/"), and the server would run
// whatever part of a longer one reached it. A longer line is refused whole before anything is sent: the caller gets
// one error reply naming its length and the limit, and the command counts as run (not as unknown).
//
// Threads: the fallback runs on the thread that runs the command, the handlers on the event-bus thread, the
// provider on the registry's caller. One mutex guards the slots, the counter and the list; reply functions run
// after it is released, with a private copy of the context. Log tag "ClientCommands".
#pragma once

#include <cstdint>

struct client_network_t;

constexpr uint32_t CLIENT_SLASH_SLOTS = 16;
constexpr uint32_t CLIENT_SLASH_LIST_MAX = 128;
// The longest line a forwarded command carries: the server keeps no more of it.
constexpr uint32_t CLIENT_SLASH_LINE_MAX = 511;

// Keeps the network session (may be null), listens to "net:command_run_reply", "net:command_list" and
// "net:connection", and installs the registry's fallback and remote provider. True at once when initialised;
// true when the reply and list listeners were registered.
bool client_slash_init(client_network_t *network);
// Removes the fallback and the provider, drains the event queue, stops listening and forgets everything.
void client_slash_shutdown(void);

// ---- tests

// Commands in the server's list now.
uint32_t client_slash_list_count(void);
// Forwarded commands waiting for their final reply.
uint32_t client_slash_pending_count(void);
