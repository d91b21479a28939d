// Server networking: the server side of the wire protocol (net/packet.h, net/stream.h).
//
// One server_network_t owns a TCP listener, a UDP socket on the same port, optionally a second UDP socket on
// port 1983 for LAN discovery, one network worker thread and the list of client connections. Clients connect
// over TCP (framed packets) and send datagrams to the same port. The worker accepts connections, reads every
// client's frames and hands them to the packet dispatch, flushes what is queued for each client, answers
// datagrams, times connections out and removes closed ones. What the networking does not decide itself (who
// may join, world requests, edits, god mode, renames, commands, the join sends) goes to the policy callbacks
// of the creation record; every other module sends through the functions below.
//
// Connection states: 0 connected (no handshake yet) → 1 handshaken → 2 syncing assets → 3 playing. A
// connection leaves from any state by being marked closed (a refused or invalid packet, a time-out, a socket
// error or end of stream, a full send backlog, a kick or a newer session of the same player, the last two
// after flushing what is queued) and is removed at the next maintenance pass; only connections that had been
// handshaken produce "net:client_disconnected", and only those that had joined the game (state 3) PLAYER_LEAVE
// and the leave message: a peer that never reached the game is announced to no one.
//
// What a player's packet may change. A player without god mode changes only what the game's own client can ask
// for: the temperature override and the replace flag of BLOCK_ACTION and LAYER_ACTION, which that client always
// sends as 0, reach the callbacks as 0 from him (god mode and the server's own edits keep them); an orientation
// outside its range (0..23 for a block, axis 0..2 with a spin for a layer) is refused for everyone, and the
// client is sent the cell back through the edit-refused callback.
//
// Reach of the functions by state: "handshaken" = states 1 to 3, "playing" = state 3; "by player" = the first
// handshaken connection in list order with that player UUID. A connection marked closed is never reached.
//
// Floods. Whatever a peer can grow is bounded (server_network_limits_t): connections that have not finished
// their handshake, in total and per peer address (a connection over its address's cap is closed at once; at the
// total cap the oldest waiting connection of the address that holds the most gives way to the newcomer, so that
// a few addresses cannot lock everyone else out), and the time they get to finish it, counted from the accept
// (10 s); a handshaken connection that sends nothing on
// TCP for 30 s is dropped (datagrams do not count; bytes that wait in its socket do); each connection's send backlog
// has a hard cap, and a reader that stops reading is disconnected when it is reached; LAN discovery is answered only to
// a well-formed request and at most once per second per source address. Every pass of the worker is bounded: it
// accepts, reads datagrams and reads each connection's frames up to fixed counts and sizes, and leaves the rest for the
// next pass, so that a flood from one source cannot hold back the others or their time-outs.
//
// Threads. The worker does all socket I/O and runs the packet dispatch and every policy callback, never with
// the network mutex held, so callbacks may call the functions below. The network mutex guards the client
// list, every client's fields and every client stream's send buffer; it is held for short lookups, copies,
// appends and flushes and never while a callback runs or across a socket receive. Every function below may be
// called from any thread. "net:client_connected" and "net:client_disconnected" (payload: the 160-byte
// net_client_info_t) reach their listeners on the event-bus thread.
//
// Log tag "NetServer".
#pragma once

#include <cstddef>
#include <cstdint>

struct server_network_t;
struct packet_player_move_t;
struct packet_block_action_t;
struct packet_layer_action_t;
struct packet_item_use_t;
struct packet_item_place_t;
struct packet_block_entity_interact_t;

// One handshaken client, as the snapshot lists it and as the payload of "net:client_connected" and
// "net:client_disconnected" (the whole 160-byte record; listeners ignore shorter payloads).
struct net_client_info_t {
    uint8_t player_uuid[16];
    char name[64];
    char address[46]; // the peer's address text
    uint16_t port;    // TCP port
    double x;         // feet position, last accepted
    double y;
    double z;
    uint16_t dimension;
    uint8_t playing; // 1 once the connection has joined the game (state 3); 0 while it is only handshaken
};

static_assert(sizeof(net_client_info_t) == 160);
static_assert(offsetof(net_client_info_t, player_uuid) == 0);
static_assert(offsetof(net_client_info_t, name) == 16);
static_assert(offsetof(net_client_info_t, address) == 80);
static_assert(offsetof(net_client_info_t, port) == 126);
static_assert(offsetof(net_client_info_t, x) == 128);
static_assert(offsetof(net_client_info_t, y) == 136);
static_assert(offsetof(net_client_info_t, z) == 144);
static_assert(offsetof(net_client_info_t, dimension) == 152);
static_assert(offsetof(net_client_info_t, playing) == 154);

// What the authenticate callback is told of a join. The password is a secret: never log it.
struct server_auth_request_t {
    uint8_t client_uuid[16]; // the identity the client sent
    char name[64];           // the name it asked for (already checked by server/player_names.h)
    char address[46];        // the peer's address text
    char password[128];      // as sent; empty for none
};

// What the authenticate callback answers besides the status; zeroed before the call. With has_spawn the
// position replaces the default spawn in the handshake response; god_mode becomes the connection's.
struct server_auth_result_t {
    uint8_t has_spawn;
    double x;
    double y;
    double z;
    uint16_t dimension;
    uint8_t god_mode;
};

// The policy callbacks, each called with the connection's 16-byte player UUID and ending with its user
// pointer; all run on the network worker without the network mutex.
// Join status (PACKET_JOIN_*, 0 admitted). player_uuid holds the client's UUID on entry and the player UUID
// to use on return.
typedef uint8_t (*server_auth_fn)(const server_auth_request_t *request, uint8_t player_uuid[16],
                                  server_auth_result_t *result, void *user);
typedef void (*server_chunk_request_fn)(const uint8_t player_uuid[16], uint16_t dimension, int32_t x, int32_t y,
                                        int32_t z, void *user);
typedef void (*server_height_request_fn)(const uint8_t player_uuid[16], uint16_t dimension, int32_t region_x,
                                         int32_t region_z, void *user);
// May correct the move in place; false rejects it.
typedef bool (*server_move_validate_fn)(const uint8_t player_uuid[16], packet_player_move_t *move, void *user);
typedef void (*server_block_action_fn)(const uint8_t player_uuid[16], uint16_t dimension,
                                       const packet_block_action_t *action, uint8_t god_mode, void *user);
typedef void (*server_layer_action_fn)(const uint8_t player_uuid[16], uint16_t dimension,
                                       const packet_layer_action_t *action, uint8_t god_mode, void *user);
typedef void (*server_item_use_fn)(const uint8_t player_uuid[16], uint16_t dimension, const packet_item_use_t *use,
                                   uint8_t god_mode, const double position[3], void *user);
typedef void (*server_item_place_fn)(const uint8_t player_uuid[16], uint16_t dimension,
                                     const packet_item_place_t *place, uint8_t god_mode, void *user);
typedef void (*server_item_pickup_fn)(const uint8_t player_uuid[16], uint16_t dimension, uint32_t item_id, uint8_t hand,
                                      uint32_t all, void *user);
// Where a dropped stack lies, for the pickup's reach check: true with its cell, false when the dimension has no
// stack of that id. Only stacks within reach of the player's accepted position (near) need be found.
typedef bool (*server_item_locate_fn)(uint16_t dimension, uint32_t item_id, const double near[3], int32_t cell[3],
                                      void *user);
typedef void (*server_inventory_set_fn)(const uint8_t player_uuid[16], const char *slot, const char *item_id,
                                        uint32_t count, void *user);
typedef void (*server_entity_interact_fn)(const uint8_t player_uuid[16], uint16_t dimension,
                                          const packet_block_entity_interact_t *interact, uint8_t god_mode, void *user);
// The god mode the player gets.
typedef bool (*server_godmode_fn)(const uint8_t player_uuid[16], const char *name, uint8_t requested, uint8_t current,
                                  void *user);
// True when the rename may go ahead.
typedef bool (*server_rename_fn)(const uint8_t player_uuid[16], const char *name, void *user);
typedef void (*server_physics_query_fn)(const uint8_t player_uuid[16], uint16_t dimension, int32_t x, int32_t y,
                                        int32_t z, void *user);
typedef void (*server_command_fn)(const uint8_t player_uuid[16], const char *name, uint32_t request_id,
                                  const char *text, void *user);
// The player has joined the game: his connection's client UUID (the identity of the handshake) and name come
// with it.
typedef void (*server_player_ready_fn)(const uint8_t player_uuid[16], const uint8_t client_uuid[16], const char *name,
                                       void *user);
// A cell edit (block action, layer action, item use) refused for its reach: the player's client predicted it, so
// the cell's real state must go back to him.
typedef void (*server_edit_refused_fn)(const uint8_t player_uuid[16], uint16_t dimension, int32_t x, int32_t y,
                                       int32_t z, void *user);
// True when the player is an operator (the UUID check of the join policy; the name is informative only).
typedef bool (*server_operator_fn)(const uint8_t player_uuid[16], const char *name);

// The creation record, only read by server_network_create. A null callback: the packet is still read and
// checked, then dropped; except that a null authenticate admits everyone with the default spawn, a null move
// validate accepts every move, a null rename lets every rename go ahead and a null god mode answers every
// request with god mode off.
struct server_network_config_t {
    uint16_t port;           // TCP and UDP port; 0 means 1983
    const char *address;     // address to bind; null or empty = every interface
    const char *name;        // server name (63 characters kept)
    const char *description; // 255 characters kept
    const char *icon;        // icon URL, 255 characters kept
    uint16_t max_players;    // handshaken connections allowed
    uint8_t discoverable;    // answer LAN discovery
    uint32_t tick_rate;      // ticks per second reported to clients

    server_auth_fn authenticate;
    void *authenticate_user;
    server_chunk_request_fn chunk_request;
    void *chunk_request_user;
    server_height_request_fn height_request;
    void *height_request_user;
    server_move_validate_fn move_validate;
    void *move_validate_user;
    server_block_action_fn block_action;
    void *block_action_user;
    server_layer_action_fn layer_action;
    void *layer_action_user;
    server_item_use_fn item_use;
    void *item_use_user;
    server_item_place_fn item_place;
    void *item_place_user;
    server_item_pickup_fn item_pickup;
    void *item_pickup_user;
    // Without it a pickup cannot be checked for reach and goes to the pickup callback unchecked.
    server_item_locate_fn item_locate;
    void *item_locate_user;
    server_inventory_set_fn inventory_set;
    void *inventory_set_user;
    server_entity_interact_fn entity_interact;
    void *entity_interact_user;
    server_godmode_fn godmode;
    void *godmode_user;
    server_rename_fn rename;
    void *rename_user;
    server_physics_query_fn physics_query;
    void *physics_query_user;
    server_command_fn command_request;
    void *command_request_user;
    server_command_fn command_run;
    void *command_run_user;
    server_player_ready_fn player_ready;
    void *player_ready_user;
    server_edit_refused_fn edit_refused;
    void *edit_refused_user;
    // Slash commands that run code or stop the server (/exec, /run, /quit and every command registered as
    // operator-only) reach the command run callback only for a player this check accepts; without a check
    // nobody is an operator.
    server_operator_fn is_operator;

    double spawn_x; // default spawn reported in a handshake response
    double spawn_y;
    double spawn_z;
    uint16_t spawn_dimension;
    uint8_t world_uuid[16]; // the world's identity; all zero = none
    // The world tick handshake responses report until server_network_world_tick_set changes it: the saved one,
    // so that a join accepted before the simulation starts already learns the world's time.
    uint64_t world_tick;
    // Dimensions of the open world: a position in a dimension numbered at or above it is refused (moves,
    // teleports); 0 means the networking does not know the world and checks only the coordinates.
    uint16_t dimension_count;
};

// The bounds that protect the server from its peers. server_network_limits_default fills the values of a
// real server; tests shorten them through server_network_test_limits_set.
struct server_network_limits_t {
    uint32_t handshake_timeout_ms;      // a connection must finish its handshake this long after its accept
    uint32_t idle_timeout_ms;           // a handshaken connection that sends nothing on TCP this long is dropped
    uint32_t pending_max;               // connections without a finished handshake, in total
    uint32_t pending_per_address;       // the same from one peer address
    uint64_t send_cap;                  // bytes a connection may have queued and unsent before it is dropped
    uint32_t discovery_interval_ms;     // one discovery answer per source address per this time
    uint32_t request_window_ms;         // chunk and height requests: a window of this length ...
    uint32_t requests_per_window;       // ... serves at most this many of each kind per client
    uint32_t asset_request_interval_ms; // one asset answer per client per this time (a later one waits)
    uint64_t asset_backlog;             // asset slices are queued only while less than this waits unsent
    uint64_t asset_manifest_max;        // bytes of one ASSETS_MANIFEST frame; a longer manifest is split
};

// The limits of a real server: 10,000 ms, 30,000 ms, 64 pending connections, 8 per address, a send cap of
// NET_STREAM_SEND_CAP_DEFAULT, one discovery answer per 1,000 ms, 512 chunk and 512 height requests per
// 1,000 ms, one asset answer per 1,000 ms, 2 MiB of asset backlog, manifest frames of PACKET_FRAME_MAX bytes.
void server_network_limits_default(server_network_limits_t *out);
// For tests only: the limits that later server_network_create calls use (copied); null restores the defaults.
void server_network_test_limits_set(const server_network_limits_t *limits);
// For tests only: the monotonic millisecond clock of the request windows, the teleport hold and the move
// check (null restores the system's). Connection time-outs always use the system's clock.
void server_network_test_clock_set(uint64_t (*now_ms)(void));

// ---- lifetime

// Binds the sockets, starts the worker and installs the plug-in channel transport. Null for a null config, a
// port that cannot be bound ("Failed to bind port %u") or a worker that cannot start.
server_network_t *server_network_create(const server_network_config_t *config);
// Removes the channel transport, stops the worker, closes every connection without notifications, frees
// everything. Null is ignored.
void server_network_destroy(server_network_t *network);

// ---- sending (any thread; the worker sends later, datagrams leave at once)

// Queues one frame on the player's reliable stream. False for a null network or UUID, a player without a
// handshaken connection or a failed append (a full backlog drops the connection).
bool server_network_send_reliable(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                  const void *data, uint64_t size);
// Queues the frame for every handshaken connection.
void server_network_broadcast_reliable(server_network_t *network, uint16_t type, const void *data, uint64_t size);
// Queues the frame for every playing connection whose player differs (all playing ones for a null UUID).
void server_network_broadcast_reliable_except(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                              const void *data, uint64_t size);
// Sends one datagram (u16 type and the body, at most 1500 bytes) to the player's learned UDP address. False
// for a null network or UUID, a null body with a size, a player without a handshaken connection, a UDP port
// not yet learned or a datagram above 1500 bytes.
bool server_network_send_unreliable(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                    const void *data, uint64_t size);
// A datagram to every handshaken connection with a known UDP port; nothing when it would exceed 1500 bytes.
void server_network_broadcast_unreliable(server_network_t *network, uint16_t type, const void *data, uint64_t size);
// Bytes queued and not yet sent on the player's reliable stream; 0 when the player has no handshaken
// connection.
uint64_t server_network_client_backlog(server_network_t *network, const uint8_t player_uuid[16]);

// ---- players

// A new array (free it with mem_free) of one row per handshaken connection that is not closed, in list order;
// returns the count. 0 and a null array when there are none, for a null network or when the allocation fails.
uint32_t server_network_players_get(server_network_t *network, net_client_info_t **out_rows);
// A number that grows whenever the rows of server_network_players_get change other than by ordinary movement:
// a connection completes its handshake, a player is teleported or moves into another dimension. A cache of the
// rows that is missing a player (or holds him in another place) may refresh itself when the number differs
// from the one read just before its rows were taken, and knows the miss is real when it does not. 0 for null.
uint64_t server_network_roster_version_get(server_network_t *network);
// Connections in states 1 to 3, those marked closed but not yet removed included; 0 for null.
uint16_t server_network_client_count_get(server_network_t *network);
// The player's connection sends what is queued, then closes (the usual disconnect steps follow).
void server_network_client_kick(server_network_t *network, const uint8_t player_uuid[16]);
// Whether a player may be at a position: SERVER_POSITION_OK for finite coordinates within PLAYER_MOVE_COORD_MAX
// of the origin (world/player_move.h) in one of the world's dimensions (config.dimension_count; any dimension when
// it is 0 or the network null), else what is wrong. Moves, teleports and the join check positions with it.
enum server_position_check_t : uint8_t {
    SERVER_POSITION_OK = 0,
    SERVER_POSITION_NOT_FINITE = 1,   // a coordinate is NaN or infinite
    SERVER_POSITION_OUTSIDE = 2,      // a coordinate lies beyond PLAYER_MOVE_COORD_MAX
    SERVER_POSITION_NO_DIMENSION = 3, // the world has no such dimension
};
server_position_check_t server_network_position_check(const server_network_t *network, double x, double y, double z,
                                                      uint16_t dimension);
// Moves the player: his stored pose takes the target (velocity and movement flags zeroed), PLAYER_MOVE is
// queued for him, and for the next 2 s his own moves that land more than 32 blocks from the target are
// dropped. True when the player is connected and the target passes server_network_position_check (a refused
// target changes nothing).
bool server_network_player_teleport(server_network_t *network, const uint8_t player_uuid[16], double x, double y,
                                    double z, uint16_t dimension);
// Sets the player's god mode and tells his client (GODMODE). The record is the caller's to change. True when
// the player is connected.
bool server_network_godmode_set(server_network_t *network, const uint8_t player_uuid[16], uint8_t on);
// True when the name may be the player's: a valid player name that no other connected player (another player
// UUID, states 1 to 3, not closed) bears, compared without case.
bool server_network_name_available(server_network_t *network, const uint8_t player_uuid[16], const char *name);
// Renames the connected player and tells every handshaken client (PLAYER_RENAME). True when the player is
// connected and the name is available (server_network_name_available).
bool server_network_player_rename(server_network_t *network, const uint8_t player_uuid[16], const char *name);
// Stores the world tick that later handshake responses report.
void server_network_world_tick_set(server_network_t *network, uint64_t tick);

// ---- loading status (any thread; every change is sent at once to every handshaken client)

// A new loading step: status loading, the step of the total, progress unknown, the text key (a locale key
// such as "base:loading.preparing_world"; 127 characters kept).
void server_network_loading_set(server_network_t *network, uint16_t step, uint16_t total, const char *text_key);
// Progress within the step (0..1); a non-empty text key replaces the step's text.
void server_network_progress_set(server_network_t *network, const char *text_key, float fraction);
// Ready: clients may sync assets and join; busy (false): clients return to their loading screen.
void server_network_ready_set(server_network_t *network, bool ready);
