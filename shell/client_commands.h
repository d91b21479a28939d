// Remote server commands for console sessions: the `Server` table, through which an operator runs Lua on the
// server from any of the client's console sessions. Server.Worlds.list() becomes the expression text
// "Worlds.list()", goes out as COMMAND_REQUEST, runs on the server, and its result comes back as JSON that
// becomes a Lua value again (tables the server marks with "__methods" keep callable methods by reference).
//
// Arguments are written as Lua source that gives back the same values: strings with "%q", numbers as numbers
// (NaN as (0/0), the infinities as (1/0) and (-1/0), -0 as (-0), every other number with the 17 significant
// digits that read back as the same double), so that the server's own checks see what the script passed.
//
// Waiting. A call waits on its session's worker thread for the final reply, at most
// CLIENT_COMMANDS_TIMEOUT_MS; then it raises an error naming the call, and a late reply is dropped (replies
// find their request by id). A disconnect or the module's shutdown ends every wait at once. An inline session
// (one that runs on the main thread, such as the UI's) never waits: its calls raise an error that points to
// the asynchronous form. A session being destroyed or interrupted stops waiting too.
//
// Length. A command request carries at most CLIENT_COMMANDS_TEXT_MAX bytes of text, and the server would run
// whatever part of a longer one reached it (a string left open, or the first of two statements alone). A longer
// call, or one with a NUL byte (which would end it early), is refused whole before anything is sent, with an error
// that names its length and the limit.
//
// Operator state. On entering the playing state the client asks for the command manifest (COMMAND_REQUEST with
// id 0 and no text); the server answers operators only. A held manifest means the player is an operator, and
// `help` lists its commands after the local ones.
//
// Threads: script calls on console session threads, the event handlers on the event-bus thread,
// client_commands_operator from any thread (the HUD's main thread). One mutex guards the pending requests, the
// manifest and the attached sessions (kept by id). Log tag "ClientCommands".
#pragma once

#include <cstddef>
#include <cstdint>

struct client_network_t;
struct console_session_t;

// How long a Server.* call waits for its final reply.
constexpr uint32_t CLIENT_COMMANDS_TIMEOUT_MS = 10000;
// The longest text a command request carries: the server keeps no more of it.
constexpr uint32_t CLIENT_COMMANDS_TEXT_MAX = 4095;
// Sessions remembered as attached.
constexpr uint32_t CLIENT_COMMANDS_SESSIONS_MAX = 8;

// Once: keeps the network session and listens to "net:command_response", "net:command_manifest" and
// "net:connection". A second call returns true at once.
bool client_commands_init(client_network_t *network);
// Ends every waiting call (as disconnected), stops listening, drops the manifest and forgets the sessions.
void client_commands_shutdown(void);

// Installs __server_rpc, __server_json_decode and __server_manifest_json in the session's Lua state and queues
// the chunk that builds `Server` and extends `help`. Null is ignored.
void client_commands_session_attach(console_session_t *session);
// Forgets an attached session; an unknown one is ignored.
void client_commands_session_detach(console_session_t *session);

// Whether a manifest is held (the player is an operator on the server).
bool client_commands_operator(void);
// Whether the text of `length` bytes can go out as one command request whole; when not, the reason (its length and
// the limit, or where a NUL byte would cut it) goes into error. `what` names the text in the reason ("call").
bool client_commands_text_check(const char *what, const char *text, size_t length, char *error, size_t capacity);
// Sends the code as a request whose replies are dropped; false when not initialised, without a network session,
// for empty code, for code longer than a request carries, or when the send is refused.
bool client_commands_execute_async(const char *code);

// ---- tests

// Replaces the wait of a call in milliseconds (0: CLIENT_COMMANDS_TIMEOUT_MS).
void client_commands_timeout_set(uint32_t ms);
// Requests waiting for their final reply now.
uint32_t client_commands_pending_count(void);
