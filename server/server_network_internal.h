// The server networking's own records and the internal operations its source files share: the core
// (server_network.cpp: sockets, worker, accept, maintenance), the sending API and the plug-in channel
// transport (server_network_api.cpp), the handshake and loading status (server_network_join.cpp) and the
// packet dispatch (server_network_dispatch.cpp). Nothing outside server/server_network_*.cpp includes this
// header.
//
// Ownership: a server_client_t is created, read without the mutex and freed only by the network worker;
// other threads reach clients only under the network mutex, through the functions of server_network.h, and
// never keep a pointer. Fields written by other threads (pose by teleport, name by rename, the three flags)
// are read by the worker under the mutex or, for the flags, atomically.
#pragma once

#include "engine/platform/socket.h"
#include "engine/platform/thread.h"
#include "net/packet.h"
#include "net/stream.h"
#include "server/server_network.h"
#include "world/player_move.h"

#include <atomic>
#include <cstdint>

struct net_buffer_t;

constexpr const char *SERVER_NETWORK_TAG = "NetServer";

// Connection states.
enum : uint32_t {
    SERVER_CLIENT_CONNECTED = 0,
    SERVER_CLIENT_HANDSHAKEN = 1,
    SERVER_CLIENT_SYNCING = 2,
    SERVER_CLIENT_PLAYING = 3,
};

// Size of the buffers replies are written into.
constexpr uint64_t SERVER_REPLY_BUFFER = 512;
// A pending teleport holds back the player's own moves this long ...
constexpr uint64_t SERVER_TELEPORT_HOLD_MS = 2000;
// ... when they land farther than this from the target (squared blocks).
constexpr double SERVER_TELEPORT_RADIUS_SQ = 1024.0;
// Source addresses remembered for the discovery answer limit; the oldest entries go first.
constexpr uint32_t SERVER_DISCOVERY_SOURCES_MAX = 256;
// Reach of edits and interactions (squared blocks from the stored position to the cell centre) and of item use.
constexpr double SERVER_REACH_SQ = 144.0;
constexpr double SERVER_ITEM_USE_REACH_SQ = 4096.0;
// What one pass of the network worker takes at most, so that no source of traffic holds the others (and the
// time-outs of live players) back: connections accepted, datagrams read from each UDP socket, and frames and
// payload bytes read from each connection (a frame is never cut: the pass stops after the frame that reaches
// a bound). What is left waits in the socket for the next pass, which follows at once.
constexpr uint32_t SERVER_ACCEPTS_PER_PASS = 32;
constexpr uint32_t SERVER_DATAGRAMS_PER_PASS = 256;
constexpr uint32_t SERVER_FRAMES_PER_PASS = 32;
constexpr uint64_t SERVER_BYTES_PER_PASS = 256 * 1024;
// Send buffers of closed connections kept for new ones, and the largest capacity kept (a buffer that grew
// beyond it for a backlog that large is freed).
constexpr uint32_t SERVER_SPARE_BUFFERS = 4;
// Accepted moves reach the other players as PLAYER_STATE datagrams, one state to a datagram. The states taken in
// one pass of the worker (the latest of each player) go out together at its end, handed to the system this many
// datagrams at a time, so that a hundred players moving twenty times a second cost a few thousand system calls a
// second rather than two hundred thousand. A pass that takes more states than held sends them at once.
constexpr uint32_t SERVER_STATES_PENDING_MAX = 256;
constexpr uint32_t SERVER_STATES_SEND_BATCH = 256;
constexpr uint64_t SERVER_SPARE_CAPACITY_MAX = 4ull << 20;
// Chunks (per axis) and height regions (per horizontal axis) a client may ask for around his own chunk.
constexpr int64_t SERVER_CHUNK_RANGE = 5;
constexpr int64_t SERVER_HEIGHT_RANGE = 96;

// The move check: what the movement model lets a player without god mode cover. Each way of moving earns
// credit at its top speed while time passes, up to one second's worth plus a tolerance, and an accepted
// move spends what it covered; so a late burst of moves passes while a sustained speed above the model's
// does not. Speeds in cells per second: walking with the fast modifier held, a jump's take-off speed (it
// only slows down on the way up; climbing is slower), the falling speed limit.
constexpr double SERVER_MOVE_WALK_SPEED = 4.5;
constexpr double SERVER_MOVE_RISE_SPEED = 4.8;
constexpr double SERVER_MOVE_FALL_SPEED = 60.0;
constexpr double SERVER_MOVE_CREDIT_SECONDS = 1.0;
constexpr double SERVER_MOVE_TOLERANCE = 1.0; // cells

struct server_asset_stream_t;
struct server_asset_set_t;

// Where the player states of a pass go: a playing connection's datagram address and its player.
struct server_state_recipient_t {
    socket_address_t address;
    uint8_t player_uuid[16];
};

// One accepted TCP connection.
struct server_client_t {
    net_stream_t stream; // socket, last-receive time, frame reading, send buffer
    uint32_t state;      // SERVER_CLIENT_*
    uint8_t player_uuid[16];
    uint8_t client_uuid[16]; // the identity the client handshook with; a newer session of it may take its name
    char name[64];
    char address[46]; // the peer's address text
    uint16_t tcp_port;
    uint16_t udp_port;      // 0 until the first datagram carrying the session token
    uint32_t session_token; // never 0 once handshaken
    double x;               // stored pose: last accepted position, velocity, look, dimension, flags
    double y;
    double z;
    float vx;
    float vy;
    float vz;
    float yaw;
    float pitch;
    uint16_t dimension;
    uint8_t move_flags;
    uint32_t move_sequence; // last movement sequence taken
    double teleport_x;      // pending teleport target and its monotonic time (0 = none)
    double teleport_y;
    double teleport_z;
    uint64_t teleport_ms;
    uint64_t height_window_ms; // request rate windows: start (monotonic ms) and count
    uint32_t height_count;
    uint64_t chunk_window_ms;
    uint32_t chunk_count;
    uint64_t accepted_ms; // monotonic ms of the accept; the handshake time-out counts from it
    // Monotonic ms of the last pass that found bytes from the client waiting to be read: a player whose
    // traffic is pending is alive, whether or not the pass got to read it.
    uint64_t readable_ms;
    // The move check (network clock): when credit was last earned and what is left of it, horizontal, up and
    // down, in cells.
    uint64_t move_ms;
    double move_credit[3];
    // Asset answers, touched only by the worker: the stream being sent (null when none), when the last answer
    // began (network clock, 0 = never) and a request that waits for the answer interval to pass.
    server_asset_stream_t *asset_stream;
    uint64_t asset_answer_ms;
    packet_assets_request_t asset_waiting;
    uint8_t asset_waiting_set;
    // Under the mutex: an asset answer is being streamed, so status changes wait for its end (they would
    // send the client back to its loading screen in the middle of the answer); status_deferred says one did.
    uint8_t asset_streaming;
    uint8_t status_deferred;
    std::atomic<uint8_t> god_mode;
    std::atomic<uint8_t> close_after_flush; // read no more, send what is queued, then close
    std::atomic<uint8_t> closed;            // dropped at the next maintenance pass
};

// One source address and when it was last answered a discovery request.
struct server_discovery_source_t {
    char address[46];
    uint64_t answered_ms;
};

struct server_network_t {
    // Settings: the creation record with its texts copied below (its text pointers are null).
    server_network_config_t config;
    char address[46];
    char name[64];
    char description[256];
    char icon[256];
    server_network_limits_t limits;

    std::atomic<uint64_t> world_tick;
    // Bumped under the mutex when a connection becomes handshaken and when a player's dimension or place changes
    // by a teleport or a move into another dimension (server_network_roster_version_get).
    std::atomic<uint64_t> roster_version;

    // Loading status, under the mutex. The record never holds the ready status or a checksum: "ready" is its
    // own flag and a ready status is built when it is sent.
    uint8_t ready;
    packet_server_status_t status;
    // The asset-set checksum and the asset-store version it was computed for, under the mutex.
    uint64_t asset_checksum;
    uint64_t asset_version;

    socket_t *listener;
    socket_t *udp;
    socket_t *discovery; // null when the game socket answers discovery itself or discovery is off

    thread_t *worker;
    std::atomic<uint8_t> running;
    thread_mutex_t mutex;

    // Client list, under the mutex; its order is not kept across removals.
    server_client_t **clients;
    uint32_t client_count;
    uint32_t client_capacity;

    // Poll arrays, rebuilt by the worker every pass; they only grow.
    socket_poll_entry_t *poll_entries;
    server_client_t **poll_clients;
    uint32_t poll_capacity;

    // Discovery answers, touched only by the worker.
    server_discovery_source_t discovery_sources[SERVER_DISCOVERY_SOURCES_MAX];
    uint32_t discovery_source_count;

    uint32_t event_connected;
    uint32_t event_disconnected;

    // The bundles of the current asset-store version with their stored bytes, built on the first answer after
    // a change and shared by every answer that uses it; touched only by the worker.
    server_asset_set_t *asset_set;

    // Send buffers of closed connections, kept for the next accepted ones (touched only by the worker and the
    // destruction): a join's answer then goes out through memory that is already mapped instead of a buffer
    // grown and faulted in afresh for every connection.
    void *spare_buffers[SERVER_SPARE_BUFFERS];
    uint64_t spare_capacities[SERVER_SPARE_BUFFERS];
    uint32_t spare_count;
    // The buffer size that held the last REGISTRY_SYNC body (0 = none yet); touched only by the worker.
    uint64_t registry_capacity;

    // The player states of the worker's pass, touched only by the worker: one record per player (the latest), and
    // the recipient list a flush fills (it only grows).
    packet_player_state_t *pending_states; // SERVER_STATES_PENDING_MAX records, allocated with the network
    uint32_t pending_state_count;
    server_state_recipient_t *recipients;
    uint32_t recipient_capacity;
};

// The clock of the request windows, the teleport hold and the move check (monotonic ms; replaceable in tests).
uint64_t _server_now_ms(void);

// Handler context of one connection's frames in one pass, with what the pass has read so far.
struct server_packet_context_t {
    server_network_t *network;
    server_client_t *client;
    uint32_t frames;
    uint64_t bytes;
};

// ---- core (server_network.cpp)

// Marks the client closed (atomic; the worker drops it at the next maintenance).
inline void _server_client_close(server_client_t *client) {
    client->closed.store(1);
}
// True when the client is neither closed nor closing.
inline bool _server_client_open(const server_client_t *client) {
    return !client->closed.load() && !client->close_after_flush.load();
}
// Queues one reply frame written in buffer: a buffer whose sticky error is set closes the client ("Failed to
// serialize packet type %u for %s"); otherwise the frame is appended under the mutex unless the client is
// closed, and a failed append closes it.
void _server_client_respond(server_network_t *network, server_client_t *client, uint16_t type,
                            const net_buffer_t *buffer);
// Appends one frame to the client's stream; the mutex is held. A failed append marks the client closed.
bool _server_client_append(server_client_t *client, uint16_t type, const void *data, uint64_t size);
// Handshaken (states 1 to 3) and not closed.
inline bool _server_client_handshaken(const server_client_t *client) {
    return client->state >= SERVER_CLIENT_HANDSHAKEN && !client->closed.load();
}

// ---- sending (server_network_api.cpp); the mutex is not held by the caller

// The frame to every playing connection whose player differs (all playing ones for null).
void _server_broadcast_except(server_network_t *network, const uint8_t player_uuid[16], uint16_t type, const void *data,
                              uint64_t size);
// MESSAGE {kind, sender name (63 characters, empty for null), text (511 characters)} to every handshaken
// connection, or to one player.
void _server_message_broadcast(server_network_t *network, uint8_t kind, const char *sender, const char *text);
void _server_message_to_uuid(server_network_t *network, const uint8_t player_uuid[16], uint8_t kind, const char *sender,
                             const char *text);
// One datagram {u16 type, body} to the client's learned UDP address; the mutex is held by the caller. False
// when the UDP port is unknown, it would exceed 1500 bytes or the socket refused it.
bool _server_send_datagram(server_network_t *network, const server_client_t *client, uint16_t type, const void *body,
                           uint64_t size);
// The first handshaken, not closed connection of the player, or null; the mutex is held.
server_client_t *_server_client_by_uuid(server_network_t *network, const uint8_t player_uuid[16]);
// Installs and removes the plug-in channel transport.
void _server_channels_install(server_network_t *network);
void _server_channels_remove(void);

// ---- handshake and loading status (server_network_join.cpp), on the worker

// HANDSHAKE_REQUEST (1).
void _server_handshake_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size);
// SERVER_STATUS with the current status to every handshaken connection.
void _server_status_broadcast(server_network_t *network);
// The SERVER_STATUS body as clients get it now (a ready status when the ready flag is set), written into
// buffer; false when it does not fit.
bool _server_status_write(server_network_t *network, net_buffer_t *buffer);

// ---- asset bundles (server_network_assets.cpp)

// One streamable asset: every asset of the store is one bundle, named by its key with the first ':' turned
// into '/' and, but for shaders (whose keys keep their extension), the source file's extension appended; its
// bundle key (net_asset_bundle_key of the name and the content hash) changes whenever the content does.
struct server_asset_bundle_t {
    char key[128];
    int32_t kind; // asset_kind_t
    uint64_t content_hash;
    char name[256];
    uint64_t bundle_key;
};

// The bundles of the asset store, in its iteration order; the checksum is the wrapping sum of their keys.
struct server_asset_collection_t {
    server_asset_bundle_t *bundles; // mem_free
    uint32_t count;
    uint32_t capacity;
    uint8_t failed; // an allocation failed: the collection is unusable
    uint64_t checksum;
};

// Collects every streamable asset (an asset without a bundle name is left out with the warning "Asset '%s'
// has no bundle name, not streamed"). False when the collection failed; free it with mem_free(bundles).
bool _server_assets_collect_all(server_asset_collection_t *out);
// The asset-set checksum of SERVER_STATUS: cached per asset-store version (recomputed when the version changed
// or is 0); 0 when it cannot be computed. The mutex is not held by the caller.
uint64_t _server_assets_checksum(server_network_t *network);

// ASSETS_REQUEST (4): validates it, answers at once or when the answer interval has passed, and starts the
// answer's stream; the join completes when its last slice has been queued.
void _server_assets_request_handle(server_network_t *network, server_client_t *client, const uint8_t *body,
                                   uint64_t size);
// Queues the next pieces of the client's asset answer while its backlog stays under the limit, answers a
// request that waited for the interval, and completes the join after the last piece. The mutex is not held.
void _server_assets_pump(server_network_t *network, server_client_t *client);
// Frees the client's answer stream and waiting request (the worker, or the destruction after it stopped).
void _server_assets_client_release(server_client_t *client);
// Frees the shared asset set (the destruction, after every client was released).
void _server_assets_release(server_network_t *network);

// ---- join (server_network_join.cpp)

// The end of an asset answer: REGISTRY_SYNC, PLUGIN_CHANNELS, ASSETS_END and, for a client syncing assets, the
// playing state, god mode, the player-ready callback, the message of the day, the join message and the
// PLAYER_JOIN exchange. The mutex is not held.
void _server_join_complete(server_network_t *network, server_client_t *client);

// ---- movement (server_network_move.cpp)

// Gives the client a full move credit from now (a join, a teleport); the mutex is held or the client is not
// listed yet.
void _server_move_credit_reset(server_client_t *client, uint64_t now_ms);
// PLAYER_MOVE of a playing connection, from its stream or a datagram: order, teleport hold, the move check and
// the move-validate callback, the new pose, its PLAYER_STATE among those of the pass for the others, a correction when
// one is due.
void _server_player_move_apply(server_network_t *network, server_client_t *client, const packet_player_move_t *move);
// Sends the player states taken since the last flush: to every playing connection whose UDP port is known, a
// PLAYER_STATE datagram for each state of another player. The mutex is not held; the sends happen without it.
void _server_states_flush(server_network_t *network);
// Drops the player's state from those of the pass (a departed player: his state must not follow his PLAYER_LEAVE).
void _server_states_forget(server_network_t *network, const uint8_t player_uuid[16]);

// ---- packet dispatch (server_network_dispatch.cpp), on the worker

// The frame handler of every connection's stream: true to go on reading, false once the connection is closed
// or closing, or the pass has read SERVER_FRAMES_PER_PASS frames or SERVER_BYTES_PER_PASS bytes from it.
bool _server_stream_packet_handle(uint16_t type, const uint8_t *payload, uint32_t size, void *context);
// Reads the datagrams waiting on the socket (the game socket or the discovery socket), at most
// SERVER_DATAGRAMS_PER_PASS.
void _server_udp_process(server_network_t *network, socket_t *socket);
