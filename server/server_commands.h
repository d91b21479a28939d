// Remote console and network slash commands: the server side of COMMAND_REQUEST, COMMAND_RUN and the lists a
// client needs to offer the server's functions and commands.
//
// Remote console. An operator's client sends Lua text (COMMAND_REQUEST); it runs in a console session of that
// operator's own, "rcon:<name>", made at his first request and destroyed when he disconnects (his queued
// requests are dropped with it). What the code prints streams back as COMMAND_RESPONSE frames (done 0); the
// final frame (done 1) carries the results as compact JSON, or the error with error 1. The text is compiled as
// "return <text>" first, so that expressions answer their value. One operator's requests run one at a time in
// arrival order; different operators run at the same time in their own sessions. An operator's session keeps
// the whole script library: operators administer the host. An empty request asks for the manifest, the list
// of console functions with their help texts (COMMAND_MANIFEST); a player who is not an operator gets "You
// are not an operator." for any text and no answer to an empty request. The log records who ran a remote
// command, never its text (it may set a password).
//
// Network slash commands. COMMAND_RUN runs one line through the slash-command registry (console/commands.h);
// every reply line returns as a COMMAND_RUN_REPLY frame (done 0) and a last frame (done 1) ends it. Commands
// marked operator-only, and /exec, /run and /quit, are refused to everyone the operator check does not accept.
// Every player gets the list of commands he may run (COMMAND_LIST) when he becomes ready, and again, with his
// manifest (or an empty one), whenever the operator list changes.
//
// Threads and locks. The request and run handlers run on the network worker, __rcon_run on the operator
// sessions' threads, the disconnect listener on the event-bus thread. One mutex guards the list of operator
// sessions, their request queues and the initialised state; console sessions are made and destroyed outside
// it, while the "__rcon_run()" line of a request is queued inside it so that requests and their lines keep
// one order (lock order: this mutex, then a session's queue mutex). Frames go out through
// server_network_send_reliable, so the module must be shut down before the networking is destroyed.
//
// Log tag "ServerCommands".
#pragma once

#include <cstdint>

struct server_network_t;

// The operator check (the server passes join_policy_is_op).
typedef bool (*server_commands_op_fn)(const uint8_t player_uuid[16], const char *name);

// Keeps the networking and the operator check, registers the console function __rcon_run and listens to
// "net:client_disconnected". True when already initialised (nothing changes); false when __rcon_run cannot
// be registered.
bool server_commands_init(server_network_t *network, server_commands_op_fn is_op);
// Stops listening, unregisters __rcon_run and destroys every operator session with its queued requests.
// Nothing before init.
void server_commands_shutdown(void);

// COMMAND_REQUEST of a playing client (the networking's callback; user unused).
void server_commands_net_request(const uint8_t player_uuid[16], const char *name, uint32_t request_id, const char *text,
                                 void *user);
// COMMAND_RUN of a playing client, the line without "/" (the networking's callback; user unused).
void server_commands_net_run(const uint8_t player_uuid[16], const char *name, uint32_t request_id, const char *line,
                             void *user);
// Sends COMMAND_LIST to the player: every local slash command he may run.
void server_commands_list_send(const uint8_t player_uuid[16], const char *name);
// Sends every connected player his slash list and his manifest, or an empty COMMAND_MANIFEST when he is not
// an operator (any more).
void server_commands_operators_refresh(void);

// ---- for tests

// Operator sessions alive now.
uint32_t server_commands_session_count(void);
