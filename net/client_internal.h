// The client session's record and the helpers its source files share (net/client_*.cpp only).
//
// client_session.cpp: create, destroy, connect, the worker, closing, the handshake, keep-alive, datagrams,
//                     discovery, the plug-in channel transport and the frame dispatcher.
// client_assets.cpp:  the cache folder, "manifest.json", the asset exchange, REGISTRY_SYNC, finishing the sync.
// client_chunks.cpp:  chunk streaming, CHUNK_DATA, cell updates, moving cells, height regions, physics answers.
// client_state.cpp:   the caches of server state, their getters and the request senders.
#pragma once

#include "engine/logger.h"
#include "engine/platform/socket.h"
#include "engine/platform/thread.h"
#include "net/client.h"
#include "net/stream.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct thread_t;

#define CLIENT_LOG_TAG "NetClient"

struct _client_query_t {
    char host[CLIENT_NET_HOST_MAX];
    uint64_t send_us;
};

// A status ping to a server that was named to us (client_network_server_ping): the host and port as asked, and the
// time the PING carries, which the PONG echoes and which tells the answer to it apart.
struct _client_status_ping_t {
    char host[CLIENT_NET_HOST_MAX];
    uint16_t port;
    uint64_t send_us;
};

struct _client_pending_t {
    uint16_t dimension;
    int32_t x;
    int32_t y;
    int32_t z;
    uint64_t sent_ms;
};

struct _client_climate_slot_t {
    uint8_t used;
    uint16_t dimension;
    int32_t region_x;
    int32_t region_z;
    uint64_t stamp;
    uint16_t climate[PACKET_CLIMATE_REGION_CELLS];
};

struct _client_weather_slot_t {
    uint8_t used;
    uint16_t dimension;
    int32_t blob_x;
    int32_t blob_z;
    uint64_t stamp;
    uint16_t count;
    packet_weather_entry_t entries[PACKET_WEATHER_ENTRIES_MAX];
};

constexpr uint32_t CLIENT_CACHE_SLOTS = 64;
constexpr uint32_t CLIENT_WEATHER_EVENTS_MAX = 8;
constexpr uint32_t CLIENT_PLAYER_ACTIONS_MAX = 32;

// Positions and speeds a server sends are finite and within these bounds, so that the cell and chunk of a
// position fit an int32_t; a record beyond them is dropped (the first such one of a session is warned about).
constexpr double CLIENT_POSITION_LIMIT = 1 << 30;
constexpr float CLIENT_SPEED_LIMIT = 1 << 16;
// True when a position and speed from the server are within the bounds above (speed and angles may be null).
bool _client_position_sane(const double position[3], const float velocity[3], const float angles[2]);
// Warns once per connection that the server sent a position beyond the bounds, with what it came in.
void _client_position_refused(client_network_t *session, const char *what);

// One zero-initialised record, owned by the process. Fields are guarded by the mutex unless said otherwise.
struct client_network_t {
    socket_t *udp; // whole life; worker only after create
    thread_t *worker;
    std::atomic<uint8_t> running;
    thread_mutex_t mutex;

    // ---- connection
    net_stream_t stream; // send side under the mutex, receive side on the worker only
    uint8_t state;
    uint64_t state_ms;
    uint8_t announcing;       // connect has not dispatched its state-1 event yet: the worker leaves the socket alone
    uint64_t last_receive_ms; // the session clock's time of the last read that brought bytes
    std::atomic<uint8_t> disconnect_requested;
    std::atomic<uint8_t> position_refused; // a position beyond the bounds was warned about this connection
    std::atomic<uint8_t> text_cleaned;     // a name or chat line that needed cleaning was warned about
    std::atomic<uint8_t> table_full;       // a full item or player table was warned about this connection
    char disconnect_reason[64];
    char host[CLIENT_NET_HOST_MAX];
    uint16_t port;
    char peer_address[CLIENT_NET_HOST_MAX]; // the server's numeric address once the TCP connection stands
    uint16_t peer_port;
    uuid_t identity_uuid;
    char name[64];
    char password[128]; // cleared once the handshake request is queued
    uuid_t own_uuid;
    uint32_t session_token;
    double spawn[3];
    uint16_t spawn_dimension; // also the dimension of the chunk store and of every chunk request
    uint32_t tick_rate;
    uint64_t world_tick;
    uint64_t world_tick_ms;
    uint16_t tps_x10;
    uint16_t tick_ms_x10;
    uint32_t join_epoch;
    uint64_t last_ping_ms;
    uint32_t ping_ms;
    std::atomic<uint64_t> frames_sent;
    std::atomic<uint64_t> frames_received;
    uint32_t ev_server_info;
    uint32_t ev_connection;
    uint32_t ev_message;
    uint32_t ev_godmode;
    uint32_t ev_command_response;
    uint32_t ev_command_manifest;
    uint32_t ev_command_run_reply;
    uint32_t ev_command_list;
    std::vector<_client_query_t> queries;
    std::vector<_client_status_ping_t> status_pings;
    uint32_t ev_server_status;
    uint64_t broadcast_us;
    // Answers taken since the last broadcast, in all and per sender address (at most CLIENT_DISCOVERY_ANSWERS_MAX
    // addresses): a peer that answers with many game ports, or many peers, are bounded per round.
    uint32_t round_answers;
    std::unordered_map<std::string, uint32_t> round_answers_per_host;
    logger_throttle_t discovery_throttle;     // worker only: answers turned away
    char discovery_host[CLIENT_NET_HOST_MAX]; // where a discovery broadcast goes: 255.255.255.255:1983 unless a
    uint16_t discovery_port;                  // test aimed it elsewhere
    logger_throttle_t spoof_throttle;         // worker only: datagrams from another sender than the server

    // ---- asset sync (transfer state: worker only, or the reload caller while no transfer runs)
    char cache_dir[CLIENT_NET_CACHE_DIR_MAX];
    char loaded_folder[CLIENT_NET_CACHE_DIR_MAX];
    packet_assets_manifest_t manifest;
    uint8_t manifest_present;
    uint8_t **bundle_data;     // per bundle, allocated at its first piece
    uint64_t *bundle_received; // per bundle
    uint64_t total_stored;
    uint64_t total_received;
    uint64_t server_checksum;
    uint8_t assets_done;
    uint8_t registry_done;

    // ---- chunks
    chunk_store_t *store;
    std::vector<chunk_store_t *> retired_stores; // emptied stores of earlier connections, freed at destroy
    int32_t stream_center[3];
    int32_t stream_radius;
    uint8_t streaming;
    uint64_t stream_ms;
    uint64_t backfill_ms;
    _client_pending_t pending[CLIENT_CHUNK_PENDING_MAX];
    uint32_t pending_count;
    uint64_t window_start_ms;
    uint32_t window_count;
    uint8_t publish; // worker only
    std::vector<client_network_motion_t> motion;
    client_network_chunk_hook_fn arrival_hook;
    client_network_chunk_hook_fn unload_hook;
    void *chunk_hook_user;
    client_network_height_hook_fn height_hook;
    void *height_hook_user;
    packet_block_physics_response_t physics;
    uint8_t physics_arrived;

    // ---- server state
    std::vector<client_network_player_t> players;
    uint8_t correction_pending;
    packet_player_move_t correction;
    uint32_t move_sequence;
    uint8_t godmode;
    uint8_t godmode_requested;
    uint8_t godmode_request_pending;
    packet_player_inventory_t inventory;
    std::vector<packet_item_spawn_t> items;
    std::unordered_map<uint32_t, uint32_t> item_slots; // item id -> its index in items
    uint32_t items_counter;
    _client_climate_slot_t climate_slots[CLIENT_CACHE_SLOTS];
    _client_weather_slot_t weather_slots[CLIENT_CACHE_SLOTS];
    uint64_t slot_stamp;
    packet_weather_event_t weather_events[CLIENT_WEATHER_EVENTS_MAX];
    uint32_t weather_event_count;
    packet_player_action_t player_actions[CLIENT_PLAYER_ACTIONS_MAX];
    uint32_t player_action_count;
    uint8_t view_open;
    uint16_t view_dimension;
    int32_t view_x;
    int32_t view_y;
    int32_t view_z;
    char *view_text;
    uint8_t view_empty;
    uint32_t view_generation;
};

// RAII hold of the session mutex.
struct _client_lock_t {
    explicit _client_lock_t(client_network_t *session) : m(&session->mutex) { thread_mutex_lock(m); }
    ~_client_lock_t() { thread_mutex_unlock(m); }
    _client_lock_t(const _client_lock_t &) = delete;
    _client_lock_t &operator=(const _client_lock_t &) = delete;
    thread_mutex_t *m;
};

// The session clock (client_network_clock_set).
uint64_t _client_now_us(void);
uint64_t _client_now_ms(void);

// Copies a text the server chose for a log line, control characters and DEL replaced by '?'.
const char *_client_log_text(char *out, size_t capacity, const char *text);

// ---- client_session.cpp
// Enters the state (under the lock, with its time), then dispatches "net:connection" with reason, text, progress.
void _client_conn_state_set(client_network_t *session, uint8_t state, const char *text, float progress);
// "net:connection" for the current state without changing it.
void _client_conn_event(client_network_t *session, uint8_t state, uint8_t reason_code, const char *text,
                        float progress);
// Closes the connection (worker thread only): frees the transfer state, destroys the socket, unloads the server
// asset folder, forgets the channel table, enters state 0 with the reason.
void _client_conn_close(client_network_t *session, const char *reason, uint8_t reason_code);
// Registers the setting of the raw total of a server's assets ("net.assets_raw_mb") unless it is registered.
void _client_assets_config_register(void);
// True when a stream socket exists (read under the lock).
bool _client_connected(client_network_t *session);

// ---- client_assets.cpp
// Builds the cache folder path from the world UUID (null or all zero: from host and port); false when it does
// not fit. Caller holds the lock.
bool _client_cache_dir_build(client_network_t *session, const uuid_t *world_uuid);
void _client_assets_free(client_network_t *session);
// Reads the cache folder's "manifest.json" and lists the key of every bundle it names that the folder holds, into
// values (a new array the caller frees with mem_free_q, or null), count and their sum. A manifest that is missing,
// unreadable or not an object lists nothing.
void _client_assets_cache_list(const char *cache_dir, uint64_t **values, uint32_t *count, uint64_t *sum);
// Drops from the cache folder and its "manifest.json" the bundles the manifest calls obsolete (only names that are
// safe as paths are removed from the disk) and records the stored ones (indexes into the manifest's rows) with
// their keys; returns how many were dropped.
uint32_t _client_assets_manifest_update(const char *cache_dir, const packet_assets_manifest_t *manifest,
                                        const std::vector<uint32_t> &stored);
// Asks for assets; close_on_failure: close the connection (worker) or request a disconnect (other threads).
void _client_assets_request_send(client_network_t *session, bool on_worker);
void _client_registry_sync_handle(client_network_t *session, const uint8_t *payload, uint32_t length);
void _client_assets_manifest_handle(client_network_t *session, const uint8_t *payload, uint32_t length);
void _client_assets_chunk_handle(client_network_t *session, const uint8_t *payload, uint32_t length);
void _client_assets_end_handle(client_network_t *session);

// ---- client_chunks.cpp
// At connect (lock held): retires the old store and makes a new one, clears streaming, requests and moving cells.
void _client_chunks_reset(client_network_t *session);
// Destroys the current and retired stores (destroy).
void _client_chunks_free(client_network_t *session);
// Starts streaming around the spawn and requests the 27 chunks of its 3 x 3 x 3 box (sync finished).
void _client_chunks_spawn_start(client_network_t *session);
// Empties the store when the connection closes (pinned chunks go at their last release): a world left keeps no chunk.
void _client_chunks_release(client_network_t *session);
// Moves the chunk store to another dimension: empties it (unload hook per chunk), forgets requests and the box.
void _client_chunks_dimension_switch(client_network_t *session, uint16_t dimension);
void _client_chunk_data_handle(client_network_t *session, const uint8_t *payload, uint32_t length);
void _client_block_update_handle(client_network_t *session, const uint8_t *payload, uint32_t length);
void _client_block_update_batch_handle(client_network_t *session, const uint8_t *payload, uint32_t length);
void _client_height_region_handle(client_network_t *session, const uint8_t *payload, uint32_t length);
void _client_block_physics_handle(client_network_t *session, const uint8_t *payload, uint32_t length);
// Publishes stale snapshots when cells changed during the last receive pass (worker).
void _client_chunks_publish(client_network_t *session);

// ---- client_state.cpp
// At connect (lock held): empties every cache of server state.
void _client_state_reset(client_network_t *session);
void _client_state_free(client_network_t *session);
// Frames of server state accepted in state 5 (and DIMENSION_INFO in 4, the command texts in 3 to 5).
void _client_state_handle(client_network_t *session, uint16_t type, const uint8_t *payload, uint32_t length);
// PLAYER_STATE from a datagram or the stream.
void _client_player_state_handle(client_network_t *session, const uint8_t *body, uint64_t size);
