// The server program's policy for who may join and what a joining player gets: the callbacks that the server
// main hands the networking (authenticate, god mode, rename, player ready), the disconnect listener that keeps
// the player's last position, the operator check of the remote console and the world's spawn.
//
// Identity. A player is his server player UUID (server/players.h), resolved from the UUID his client sends.
// The access lists "server.whitelist", "server.banlist" and "server.ops" (JSON arrays in the configuration,
// read anew at every check) match that player UUID only, never the name a client sends: an entry that is not a
// UUID text (of either case) matches nobody, and join_policy_access_lists_check warns about it. A whitelist
// without elements, or a value that is not an array, admits everyone.
//
// The "op" grant of the command line lasts for this run only and is never written to the configuration: a
// UUID text grants that player; "client:" and the SHA-256 digest of a client UUID's 16 bytes in hex grants the
// player who joins with that client UUID (a singleplayer launcher knows only its own client UUID, which is a
// credential and so never appears on a command line); a name binds to the first player who joins with exactly
// that name in this run, and the log says so.
//
// The password ("server.password"). It is stored as a libsodium password hash (crypto_pwhash_str); a plain
// value found in the configuration (the file, the command line, a later change) is accepted and replaced by
// its hash, so the file never keeps it in the clear. A join's password is checked against the hash (or, for a
// plain value, compared in constant time), never logged, and the failed attempts of one address are limited:
// after JOIN_POLICY_PASSWORD_TRIES wrong passwords within JOIN_POLICY_PASSWORD_WINDOW_MS, further joins from
// it are refused without a check until the window has passed.
//
// Threads: the callbacks run on the network worker, the disconnect listener on the event-bus thread and the
// operator check on any thread; the module's own state (the grant, the password cache, the attempt table) has
// one mutex. Log tag "Server".
#pragma once

#include <cstdint>

struct event_t;
struct server_auth_request_t;
struct server_auth_result_t;
struct server_network_t;
struct world_entry_t;

// Wrong passwords one address may send within the window before it is refused without a check.
constexpr uint32_t JOIN_POLICY_PASSWORD_TRIES = 5;
constexpr uint64_t JOIN_POLICY_PASSWORD_WINDOW_MS = 60000;
// Addresses the attempt table remembers at most.
constexpr uint32_t JOIN_POLICY_ADDRESSES_MAX = 1024;

// The start of a grant that names a client identity by its digest (see above).
#define JOIN_POLICY_CLIENT_GRANT_PREFIX "client:"

// Grants operator rights for this run (a player UUID text, a client grant or a name; null or empty for none),
// logged "Granted operator to '%s' for this session". Never stored in the configuration.
void join_policy_operator_grant(const char *grant);
// True when digest is the SHA-256 digest of the 16 bytes of client_uuid (compared in constant time).
bool join_policy_client_digest_matches(const uint8_t digest[32], const uint8_t client_uuid[16]);
// Starts the policy: the networking the join sends and name checks go through (may be null) and the open
// world whose spawn new players scatter around (null: dimension 0 and the origin). Listens to "config:loaded"
// to keep the password hashed. A second call replaces the first (the grant stays).
void join_policy_init(server_network_t *network, const world_entry_t *world);
// Stops listening and forgets the grant, the networking, the password cache and the attempt table.
void join_policy_shutdown(void);

// Replaces a plain "server.password" with its hash (warning when it came from the command line, where other
// local users can see it). True when the stored value is empty or a hash afterwards.
bool join_policy_password_secure(void);
// Warns about every string entry of the three access lists that is not a player UUID.
void join_policy_access_lists_check(void);

// ---- the networking's callbacks (server/server_network.h); the user pointer is not used

// In order: the attempt limit, the password (status 5 when wrong), the player UUID (players_identify, which
// writes nothing; 4 when it fails), the banlist (3), the whitelist (4); then the spawn (the stored position, else
// the world spawn scattered by the player UUID) and the god mode of the record. Binds a name grant to an
// admitted player. Nothing is written: a handshake that never reaches the game leaves no record.
uint8_t join_policy_authenticate(const server_auth_request_t *request, uint8_t player_uuid[16],
                                 server_auth_result_t *result, void *user);
// An operator gets what he asks for (and his record's mode follows); anyone else keeps his current mode.
bool join_policy_godmode(const uint8_t player_uuid[16], const char *name, uint8_t requested, uint8_t current,
                         void *user);
// True when the name is available among the connected players and the record took it.
bool join_policy_rename(const uint8_t player_uuid[16], const char *name, void *user);
// A player has just entered the game: his record is made or updated and written (players_join; a join that
// cannot be recorded disconnects him), then the sends: the dimensions, the world time and his inventory.
void join_policy_player_ready(const uint8_t player_uuid[16], const uint8_t client_uuid[16], const char *name,
                              void *user);
// Listener of "net:client_disconnected": stores the last position of a player who was in the game in his record.
void join_policy_client_disconnected(const event_t *event, void *user);

// True when the player is an operator: "server.ops" lists his UUID, or the grant of this run is his. The name
// is not looked at.
bool join_policy_is_op(const uint8_t player_uuid[16], const char *name);

// The server starts its networking before its world service, so a client may join before the world service can
// place him. While the hold is on, the spawn of a joining player who has no stored position waits for it to be let
// go (at most JOIN_POLICY_SPAWN_HOLD_MS, below the time a client waits for its handshake's answer), so that he
// starts on the surface of dry ground, not at the world spawn's height over whatever lies below it. The server
// main holds it from before the networking starts until its world service runs or failed, and lets go when it
// stops. Off after join_policy_shutdown and at start.
void join_policy_spawn_hold(bool hold);
constexpr uint64_t JOIN_POLICY_SPAWN_HOLD_MS = 8000;

// The spawn dimension of a world with at least one dimension: the first whose definition is world.json
// "spawn_dimension", else the first; out gets its "spawn" position.
uint16_t join_policy_spawn_resolve(const world_entry_t *world, double out[3]);
// The offset (each in -16..16) from the world spawn of a player who has no stored position: the same for the
// same UUID every time.
void join_policy_spawn_scatter(const uint8_t player_uuid[16], int32_t *dx, int32_t *dz);
