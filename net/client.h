// Client network session: the game client's one connection to a game server, headless.
//
// The client has exactly one session (client_network_create makes the process-wide singleton, destroy ends it).
// It owns one UDP socket for its whole life and at most one TCP connection at a time, and runs one worker
// thread that does all socket input and output: it connects, handshakes, waits for the server to be ready,
// syncs the server's assets and registry numbering, then streams chunks and follows the world (cell updates,
// players, dropped items, climate and weather, block-entity views, chat and command output). The window, the
// renderer, the UI and scripts call the functions below and listen to the session's events; nothing here
// needs a window.
//
// States (client_network_state_t): 0 disconnected, 1 connecting (TCP connect under way), 2 handshaking,
// 3 awaiting the server (accepted; the server is loading), 4 syncing assets, 5 playing. Only
// client_network_connect (to 1) and client_network_reload (5 to 4) change the state from outside the worker.
// Every transition is announced as "net:connection" (net_connection_event_t).
//
// Asset cache. Assets arrive as bundles and are kept per server world under "cache/servers/<world UUID>"
// (relative to the working folder; before the handshake, or for a server without a world UUID,
// "cache/servers/<host slug>_<port>" where the slug holds only a-z, 0-9 and '_'), with a "manifest.json"
// that lists each cached bundle's key, so that a later connection only fetches what changed. Bundle names come
// from the server and are checked before they become paths: 1..255 characters of a-z, A-Z, 0-9, '_', '-', '.'
// and '/', a namespace folder and a file below it, no empty, "." or ".." component, no ".." anywhere. Sizes
// the server announces are bounded before any buffer is sized (CLIENT_ASSET_* below) and every piece is
// checked against its bundle in 64-bit arithmetic. The folder is loaded into the asset store as an outside
// folder for the duration of the connection, so that Lua taken from it runs only in sandboxed sessions.
//
// Chunks. The session keeps a client chunk store (client_network_chunk_store_get) for one dimension at a time:
// the dimension of the spawn, or the one a server correction moves the player to, which first empties the
// store. The renderer drives a streaming box every frame (client_network_chunks_stream); at most 256 requests
// leave per second, a chunk that never came is asked for again after 5 s, and the server's cell updates are
// applied under the store's edit lock and published as snapshots once per receive pass.
//
// Trust. Everything from the server is untrusted: malformed, oversized or out-of-range packets are refused
// with a warning under the tag "NetClient" (texts the server chose are logged with control characters
// replaced); datagrams of game traffic (PONG, PLAYER_STATE, PLUGIN) are accepted only from the server's own
// address and port. The password given to connect is kept only until the handshake request is queued and is
// never logged.
//
// Lifetimes. The chunk store is replaced at every connect; the replaced one is emptied (pinned chunks go at
// their last release) and kept until the session is destroyed, so a reader that still holds it never touches
// freed memory. Arrays returned by getters are new allocations the caller frees with mem_free.
//
// Concurrency. Every function may be called from any thread. The session mutex is held only for short copies
// and for queueing frames, never across a poll, a blocking call, an event dispatch or a hook. Lock order: a
// thread holding the chunk store's edit lock may take the session mutex; no thread takes the edit lock while
// holding the session mutex. Hooks never run under the session mutex: chunk arrival and height regions on the
// worker thread, chunk unload on the thread that streams (and on the worker when a dimension change empties the
// store). Events are
// dispatched after the mutex is released and reach listeners as copies on the event-bus thread.
#pragma once

#include "engine/platform/uuid.h"
#include "net/packet.h"
#include "world/cell.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct chunk_store_t;
struct client_network_t;

enum client_network_state_t : uint8_t {
    CLIENT_NET_DISCONNECTED = 0,
    CLIENT_NET_CONNECTING = 1,
    CLIENT_NET_HANDSHAKING = 2,
    CLIENT_NET_AWAITING_SERVER = 3,
    CLIENT_NET_SYNCING = 4,
    CLIENT_NET_PLAYING = 5,
};

// Longest host text (the connection's host is cut to 45 characters).
constexpr size_t CLIENT_NET_HOST_MAX = 46;
// Longest cache folder path, with its NUL.
constexpr size_t CLIENT_NET_CACHE_DIR_MAX = 128;
// Bounds on what one asset manifest may announce; a manifest beyond any of them closes the connection.
constexpr uint32_t CLIENT_ASSET_BUNDLES_MAX = 65536;
constexpr uint64_t CLIENT_ASSET_BUNDLE_MAX = 256ull << 20; // stored or raw bytes of one bundle
constexpr uint64_t CLIENT_ASSET_TOTAL_MAX = 1ull << 30;    // stored bytes of all bundles of one manifest
// What a server's bundles may unpack to together, in megabytes: the setting "net.assets_raw_mb" (hidden; this
// default). It counts the raw bytes the manifest announces and the cached bundles that stay beside them, since
// the client writes all of it to the cache folder and holds it in its asset store; a manifest past it closes the
// connection with "Server assets too large: %llu MB unpacked, %llu MB allowed" before anything is received.
constexpr uint32_t CLIENT_ASSET_RAW_MB_DEFAULT = 512;
// Chunk streaming.
constexpr uint32_t CLIENT_CHUNK_REQUESTS_PER_SECOND = 256;
constexpr uint32_t CLIENT_CHUNK_PENDING_MAX = 512;
constexpr uint64_t CLIENT_CHUNK_RETRY_MS = 5000;
constexpr uint32_t CLIENT_MOTION_MAX = 8192;
constexpr uint64_t CLIENT_MOTION_LIFE_MS = 2000;
// Tables a server fills by naming new ids: dropped items and other players beyond these counts are ignored (the
// first time with one warning per connection).
constexpr uint32_t CLIENT_ITEMS_MAX = 16384;
constexpr uint32_t CLIENT_PLAYERS_MAX = 1024;

// ---- events ----------------------------------------------------------------------------------------------------

// "net:connection": every state change (also repeated within state 3 or 4 with new text or progress).
struct net_connection_event_t {
    uint8_t state;       // client_network_state_t
    uint8_t reason_code; // the HANDSHAKE_RESPONSE status that ended the connection, else 0
    char host[46];
    uint16_t port;
    uint8_t own_uuid[16]; // the accepted player UUID in states 3 to 5, else zero
    char text[64];        // locale key of the loading stage (states 3, 4), the disconnect reason (state 0)
    float progress;       // 0..1, -1 when none
};
static_assert(sizeof(net_connection_event_t) == 136);
static_assert(offsetof(net_connection_event_t, host) == 2);
static_assert(offsetof(net_connection_event_t, port) == 48);
static_assert(offsetof(net_connection_event_t, own_uuid) == 50);
static_assert(offsetof(net_connection_event_t, text) == 66);
static_assert(offsetof(net_connection_event_t, progress) == 132);

// "net:server_info": a LAN discovery or direct query answer.
struct net_server_info_t {
    char address[46]; // the sender's numeric address
    uint16_t port;    // the game port the server announces
    char name[64];
    char description[256];
    char icon[256];
    uint16_t players;
    uint16_t max_players;
    uint32_t ping_ms; // 0 when unknown
};
static_assert(sizeof(net_server_info_t) == 632);
static_assert(offsetof(net_server_info_t, port) == 46);
static_assert(offsetof(net_server_info_t, name) == 48);
static_assert(offsetof(net_server_info_t, description) == 112);
static_assert(offsetof(net_server_info_t, icon) == 368);
static_assert(offsetof(net_server_info_t, players) == 624);
static_assert(offsetof(net_server_info_t, max_players) == 626);
static_assert(offsetof(net_server_info_t, ping_ms) == 628);

// "net:server_status": a server's answer to a status ping (client_network_server_ping): the host and port it was
// asked at, as given, and the round trip. A server answers a PING whether or not it answers discovery.
struct net_server_status_t {
    char host[46];
    uint16_t port;
    uint32_t ping_ms; // at least 1
};
static_assert(sizeof(net_server_status_t) == 52);
static_assert(offsetof(net_server_status_t, port) == 46);
static_assert(offsetof(net_server_status_t, ping_ms) == 48);

// "net:message": MESSAGE as read (the record of net/packet.h, 577 bytes).
typedef packet_message_t net_message_event_t;

// "net:command_response" and "net:command_run_reply": the request id, the flags and the text with its NUL from
// byte 6; dispatched with size text length + 9.
struct net_command_reply_event_t {
    uint32_t request_id;
    uint8_t done;
    uint8_t error;
    char text[2]; // the text runs on past the record, NUL-terminated
};
static_assert(offsetof(net_command_reply_event_t, done) == 4);
static_assert(offsetof(net_command_reply_event_t, error) == 5);
static_assert(offsetof(net_command_reply_event_t, text) == 6);

// Reads such a payload: the request id and flags into *header, and *text pointing at the text within data. False
// when the payload is too short for the record or its text does not end with its NUL.
inline bool net_command_reply_event_read(const void *data, size_t size, net_command_reply_event_t *header,
                                         const char **text) {
    if (!data || size <= sizeof(net_command_reply_event_t)) {
        return false;
    }
    const char *bytes = static_cast<const char *>(data);
    if (bytes[size - 1] != '\0') {
        return false;
    }
    memcpy(header, bytes, offsetof(net_command_reply_event_t, text));
    *text = bytes + offsetof(net_command_reply_event_t, text);
    return true;
}

// "net:godmode": 2 bytes {u8 active, u8 matches the last request}. "net:command_manifest" and
// "net:command_list": the JSON text with its NUL.

// ---- records handed out ------------------------------------------------------------------------------------------

struct client_network_stats_t {
    uint8_t state;
    char host[46]; // empty while disconnected
    uint16_t port;
    uint32_t ping_ms;
    uint32_t tick_rate;
    float server_tps;     // WORLD_TIME ticks per second
    float server_tick_ms; // WORLD_TIME tick time
    uint64_t frames_sent;
    uint64_t frames_received;
};
static_assert(sizeof(client_network_stats_t) == 88);
static_assert(offsetof(client_network_stats_t, port) == 48);
static_assert(offsetof(client_network_stats_t, ping_ms) == 52);
static_assert(offsetof(client_network_stats_t, frames_sent) == 72);

// A player in view (136 bytes).
struct client_network_player_t {
    uint8_t uuid[16];
    char name[64]; // empty until PLAYER_JOIN or PLAYER_RENAME names the player
    double x;
    double y;
    double z;
    float vx;
    float vy;
    float vz;
    float yaw;
    float pitch;
    uint16_t dimension;
    uint8_t flags;
    uint32_t sequence;
};
static_assert(sizeof(client_network_player_t) == 136);
static_assert(offsetof(client_network_player_t, x) == 80);
static_assert(offsetof(client_network_player_t, vx) == 104);
static_assert(offsetof(client_network_player_t, dimension) == 124);
static_assert(offsetof(client_network_player_t, flags) == 126);
static_assert(offsetof(client_network_player_t, sequence) == 128);

// A cell that moved lately, for animation.
enum : uint8_t {
    CLIENT_MOTION_FALLING = 1,      // value: the fall state byte
    CLIENT_MOTION_LIQUID_LEVEL = 2, // value: the previous fill (0 full), 1 for a new liquid
};
struct client_network_motion_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t kind;
    uint8_t value;
    uint32_t time;       // low 32 bits of the monotonic ms clock when recorded
    uint32_t first_seen; // 0 until the renderer first read the entry
};

// Multiblock membership of a cell (client_network_multiblock_get).
struct client_network_multiblock_t {
    const char *pattern_id; // interned
    uint8_t rotation;
    uint8_t state;
    int32_t master_x;
    int32_t master_y;
    int32_t master_z;
};

// Hooks: chunk arrival (worker thread) and unload (the thread that streams); height regions (worker thread; the
// record is freed after the call, so the hook copies what it keeps).
typedef void (*client_network_chunk_hook_fn)(uint16_t dimension, chunk_pos_t position, void *user);
typedef void (*client_network_height_hook_fn)(const packet_height_region_data_t *region, void *user);

// ---- session, connection and worker -------------------------------------------------------------------------------
// Every function takes the session first and does nothing (false, 0 or null) for a null session.

// Creates the singleton (UDP socket, events, worker, plug-in channel transport), or returns the existing one.
// Null after logging why.
client_network_t *client_network_create(void);
client_network_t *client_network_get(void);
// Stops the worker and frees everything; sends nothing, dispatches nothing.
void client_network_destroy(client_network_t *session);

// "host" or "host:port" (1..65535; default 1983) into host (shorter than capacity) and port.
bool client_network_address_parse(const char *text, char *host, size_t host_capacity, uint16_t *port);
// Starts a connection (asynchronous; port 0 means 1983). False for an empty host, a null UUID, an empty name, a
// session already connecting or connected ("Already connected/connecting; disconnect first"), or a connect that
// cannot start. The password (null = none) is kept only until the handshake request is queued.
bool client_network_connect(client_network_t *session, const char *host, uint16_t port, const uuid_t *player_uuid,
                            const char *name, const char *password);
// Asks the worker to close the connection on its next cycle with the reason (cut to 63 characters).
void client_network_disconnect_reason(client_network_t *session, const char *reason);
void client_network_disconnect(client_network_t *session);
// Leaves the game at once: asks the worker to close the connection ("closed by client") and waits until it has,
// at most wait_ms on the monotonic clock. True when no connection remains. A program that is about to stop the
// server it plays on leaves first, so that the server's going is not met as a lost connection.
bool client_network_leave(client_network_t *session, uint32_t wait_ms);

client_network_state_t client_network_state_get(client_network_t *session);
void client_network_stats_get(client_network_t *session, client_network_stats_t *out);
uint32_t client_network_join_epoch_get(client_network_t *session);
void client_network_spawn_get(client_network_t *session, double out_position[3], uint16_t *out_dimension);
uint32_t client_network_tick_rate_get(client_network_t *session);
// The last WORLD_TIME tick advanced by the time since it arrived at the tick rate.
uint64_t client_network_world_tick_get(client_network_t *session);

// Queues one frame (state 2 or higher); the worker writes it within one cycle.
bool client_network_send_reliable(client_network_t *session, uint16_t type, const void *bytes, size_t size);
// Sends one datagram with the session token at once (state 2 or higher, body at most 1494 bytes).
bool client_network_send_unreliable(client_network_t *session, uint16_t type, const void *bytes, size_t size);

// LAN discovery (broadcast to port 1983) and a direct query of one server; answers come as "net:server_info".
// Any host of the network can answer, so answers are taken only when asked for: one answer per direct query from the
// queried address within 10 s, and after a broadcast, within 10 s, at most CLIENT_DISCOVERY_ANSWERS_MAX answers in
// all and CLIENT_DISCOVERY_ANSWERS_PER_HOST from one address (one per game port it runs). Others are dropped.
constexpr uint32_t CLIENT_DISCOVERY_ANSWERS_MAX = 64;
constexpr uint32_t CLIENT_DISCOVERY_ANSWERS_PER_HOST = 8;
void client_network_discovery_broadcast(client_network_t *session);
bool client_network_server_query(client_network_t *session, const char *host, uint16_t port);
// Sends a PING datagram to host:port (a numeric address or a name; port 0 means the default port); its PONG, within
// the discovery window, dispatches "net:server_status" with the host and port as given. At most
// CLIENT_STATUS_PINGS_MAX pings wait for their answer; a new one beyond that replaces the oldest.
#define CLIENT_STATUS_PINGS_MAX 64
bool client_network_server_ping(client_network_t *session, const char *host, uint16_t port);

// ---- assets and registries ----------------------------------------------------------------------------------------

// In state 5 asks the server for its assets again (the session enters state 4 and returns to 5 after the next
// ASSETS_END); otherwise warns "Reload ignored: not in a game" and returns false.
bool client_network_reload(client_network_t *session);
// The current cache folder ("" for a null session).
const char *client_network_cache_dir_get(client_network_t *session);

// ---- chunks and cell updates ----------------------------------------------------------------------------------------

// The renderer's streaming box: centre chunk and horizontal radius (below 1 counts as 1; the vertical radius is
// min(r, 2)). Requests the chunks that entered the box, releases those more than one chunk outside it and every
// 2 s re-requests chunks that never came. Only in state 5.
void client_network_chunks_stream(client_network_t *session, int32_t cx, int32_t cy, int32_t cz, int32_t radius);
void client_network_chunk_hooks_set(client_network_t *session, client_network_chunk_hook_fn arrival,
                                    client_network_chunk_hook_fn unload, void *user);
// The current chunk store (replaced at every connect).
chunk_store_t *client_network_chunk_store_get(client_network_t *session);
// The dimension whose chunks the store holds and every request asks for.
uint16_t client_network_chunk_dimension_get(client_network_t *session);
bool client_network_height_region_request(client_network_t *session, uint16_t dimension, int32_t region_x,
                                          int32_t region_z);
void client_network_height_hook_set(client_network_t *session, client_network_height_hook_fn hook, void *user);
bool client_network_block_physics_query(client_network_t *session, uint16_t dimension, int32_t x, int32_t y, int32_t z);
// The last answer; false until one arrived (it stays across reconnects).
bool client_network_block_physics_get(client_network_t *session, packet_block_physics_response_t *out);
// The moving cells of the chunk younger than 2000 ms, in a new array (null and 0 when none).
uint32_t client_network_motion_snapshot(client_network_t *session, chunk_pos_t chunk,
                                        client_network_motion_t **out_array);
bool client_network_motion_pending(client_network_t *session, chunk_pos_t chunk, uint32_t age_ms);

// ---- server state
// ----------------------------------------------------------------------------------------------------

uint32_t client_network_players_get(client_network_t *session, client_network_player_t **out_array);
// Takes the pending position correction of a server PLAYER_MOVE; every out pointer may be null.
bool client_network_correction_take(client_network_t *session, double out_position[3], float out_velocity[3],
                                    float *out_yaw, float *out_pitch, uint16_t *out_dimension);
bool client_network_godmode_get(client_network_t *session);
uint32_t client_network_inventory_get(client_network_t *session, packet_inventory_slot_t *out_slots, uint32_t capacity);
uint32_t client_network_items_get(client_network_t *session, packet_item_spawn_t **out_array);
// Refreshes a caller-held copy of the dropped items only when they changed since *io_stamp: grows *io_array
// (mem_realloc; 64 at first, then doubling) when *io_capacity is too small, copies, stores the stamp and
// returns the count. Unchanged: previous_count. A failed growth keeps the caller's array and returns
// previous_count (0 when the old capacity is below it).
uint32_t client_network_items_snapshot(client_network_t *session, packet_item_spawn_t **io_array, uint32_t *io_capacity,
                                       uint32_t *io_stamp, uint32_t previous_count);
// Climate index of the column from the cached climate regions (0 when unknown).
uint16_t client_network_climate_at(client_network_t *session, uint16_t dimension, int32_t x, int32_t z);
bool client_network_weather_at(client_network_t *session, uint16_t dimension, int32_t x, int32_t z,
                               uint16_t *out_weather, uint64_t *out_from_tick, uint64_t *out_until_tick);
// Change counter of the cached climate regions and weather states: it moves whenever either cache changes
// (also when they are emptied), so a caller can keep what it derived from them until it moves. 0 without a session.
uint64_t client_network_climate_revision_get(client_network_t *session);
// Take up to capacity of the oldest queued records, in arrival order.
uint32_t client_network_weather_events_poll(client_network_t *session, packet_weather_event_t *out, uint32_t capacity);
uint32_t client_network_player_actions_poll(client_network_t *session, packet_player_action_t *out, uint32_t capacity);
bool client_network_block_entity_open_get(client_network_t *session, uint16_t *out_dimension, int32_t *out_x,
                                          int32_t *out_y, int32_t *out_z);
// A copy of the open view's JSON text (mem_free it) or null; the generation moves with every change.
char *client_network_block_entity_view_copy(client_network_t *session, uint32_t *out_generation, bool *out_empty);
// Take the chunk store's edit lock: do not call them while holding it.
bool client_network_multiblock_get(client_network_t *session, int32_t x, int32_t y, int32_t z,
                                   client_network_multiblock_t *out);
uint32_t client_network_gases_get(client_network_t *session, int32_t x, int32_t y, int32_t z,
                                  cell_gas_entry_t out[CELL_GAS_ENTRY_MAX]);

// ---- requests to the server (true when the frame was queued or the datagram sent)
// ---------------------------------------

bool client_network_player_move_send(client_network_t *session, const double position[3], const float velocity[3],
                                     float yaw, float pitch, uint16_t dimension, uint8_t flags);
bool client_network_block_action_send(client_network_t *session, const packet_block_action_t *action);
bool client_network_layer_action_send(client_network_t *session, const packet_layer_action_t *action);
bool client_network_item_use_send(client_network_t *session, const packet_item_use_t *use);
bool client_network_item_place_send(client_network_t *session, const packet_item_place_t *place);
bool client_network_item_pickup_send(client_network_t *session, uint32_t item_id, uint8_t hand, uint32_t count);
bool client_network_inventory_set_send(client_network_t *session, const char *slot, const char *item, uint32_t count);
bool client_network_godmode_send(client_network_t *session, bool active);
bool client_network_rename(client_network_t *session, const char *name);
bool client_network_command_send(client_network_t *session, uint32_t request_id, const char *text);
bool client_network_command_run_send(client_network_t *session, uint32_t request_id, const char *line);
bool client_network_block_entity_open(client_network_t *session, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                      uint8_t hand);
bool client_network_block_entity_close(client_network_t *session);
// direction 0 puts from the hand into the slot, 1 takes from the slot; only while a view is open.
bool client_network_block_entity_move_send(client_network_t *session, uint8_t direction, uint16_t slot, uint8_t hand,
                                           uint32_t count);
bool client_network_block_entity_action_send(client_network_t *session, const char *action, const char *argument,
                                             uint8_t hand);

// ---- tests
// ------------------------------------------------------------------------------------------------------------

// Replaces the session's monotonic clock (microseconds) by fn, or restores the system clock for null. Every timer
// of the session (time-outs, keep-alive, request windows, backfill, moving cells, ping) reads this clock; the
// worker's poll still waits real time. Set it before create and leave it until destroy.
void client_network_clock_set(uint64_t (*now_us)(void));
// Aims the discovery broadcast at host:port instead of 255.255.255.255:1983 (null or "" and 0 restore the
// defaults), so that a test broadcasts on loopback to a port it owns and never reaches a real server.
void client_network_discovery_target_set(client_network_t *session, const char *host, uint16_t port);
