// The session itself: create and destroy, connect and disconnect, the worker thread and its timers, closing,
// the handshake, keep-alive and ping, datagrams, discovery, the plug-in channel transport and the dispatcher
// that routes every received frame by type and state.
#include "console/assets.h"
#include "engine/events.h"
#include "engine/net/buffer.h"
#include "engine/net/channels.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"
#include "net/client_internal.h"
#include "world/climate.h"
#include "world/dimension.h"

#include <cstring>
#include <new>
#include <string.h>

namespace {

// Counted from state_ms, which is renewed on each state change, so connecting and handshaking get
// ten seconds each. A state entered at 5000 ms is given up in the first pass after 15000 ms.
constexpr uint32_t _CONNECT_TIMEOUT_MS = 10000;
// Longest time without received bytes once the handshake is through, on the session clock. With a
// ping every 5 s, about six pings go out before the connection counts as lost.
constexpr uint32_t _SILENCE_TIMEOUT_MS = 30000;
constexpr uint32_t _PING_INTERVAL_MS = 5000;
// Longest wait of one worker pass. The running flag, a disconnect request and the timers are
// looked at once per pass, so this also bounds how late an idle worker notices them.
constexpr int _POLL_MS = 50;
// How often a leave looks whether the worker has closed the connection.
constexpr uint32_t _LEAVE_POLL_MS = 5;
// Ten seconds in microseconds. Direct queries, broadcasts and status pings share this window, and
// entries older than it are dropped when an answer makes the worker walk their list.
constexpr uint64_t _DISCOVERY_WINDOW_US = 10000000;
// How many dimension indexes, from 0 up, client_network_connect clears of climate settings left by
// an earlier server.
constexpr uint32_t _DIMENSIONS = 64;

// The process's one session. It is set and cleared under g_create_mutex but read without it, so it
// is published when the record is complete and cleared before the record is freed.
std::atomic<client_network_t *> g_session{nullptr};
// Initialised statically, so the first client_network_create can lock it without any setup. It
// makes create, and the part of destroy that withdraws the session, exclude each other.
thread_mutex_t g_create_mutex = {PTHREAD_MUTEX_INITIALIZER};
std::atomic<uint64_t (*)(void)> g_clock{nullptr};

// Called for a status other than PACKET_JOIN_ACCEPTED. The status comes from the server, so the
// default covers values this list does not know.
const char *_state_name_text(uint8_t status) {
    switch (status) {
    case PACKET_JOIN_VERSION_MISMATCH:
        return "Version mismatch";
    case PACKET_JOIN_SERVER_FULL:
        return "Server full";
    case PACKET_JOIN_BANNED:
        return "Banned from this server";
    case PACKET_JOIN_REJECTED:
        return "Rejected by the server";
    case PACKET_JOIN_WRONG_PASSWORD:
        return "Wrong password";
    default:
        return "Rejected (unknown status)";
    }
}

// Ping from a PONG carrying the sender's time t: rounded milliseconds, at least 1 when now differs from t.
void _pong_apply(client_network_t *session, uint64_t t) {
    const uint64_t now = _client_now_us();
    // A time ahead of the clock cannot give a round trip, and the unsigned subtraction below would
    // wrap to a huge ping. The last measured value stays.
    if (t > now) {
        return;
    }
    // Adding 500 rounds to the nearest millisecond: 1499 us gives 1 and 1500 us gives 2. A trip of
    // 400 us would give 0 and is raised to 1, as 0 is also what connect stores before anything was
    // measured.
    uint32_t ping = static_cast<uint32_t>((now - t + 500) / 1000);
    if (ping == 0 && now != t) {
        ping = 1;
    }
    _client_lock_t lock(session);
    session->ping_ms = ping;
}

// Puts a frame into the stream's send buffer; the worker's flush in _stream_service sends it
// later. True means queued, not delivered. It takes the session lock itself, so a caller must not
// hold it.
bool _frame_queue(client_network_t *session, uint16_t type, const void *bytes, size_t size, bool count) {
    bool queued = false;
    {
        _client_lock_t lock(session);
        // Refusing state 1 keeps the handshake request the first frame of the stream:
        // _handshake_start appends that one directly and enters state 2 afterwards.
        if (session->stream.socket && session->state >= CLIENT_NET_HANDSHAKING) {
            queued = net_stream_out_append(&session->stream, type, bytes, size);
        }
    }
    if (queued && count) {
        session->frames_sent.fetch_add(1);
    }
    return queued;
}

// The body is this client's own clock in 8 bytes. The server's PONG brings the number back, and
// _pong_apply takes the difference, so the two clocks need not agree.
bool _ping_frame_send(client_network_t *session) {
    uint8_t body[8];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    packet_ping_write(&writer, _client_now_us());
    return _frame_queue(session, PACKET_PING, body, writer.position, true);
}

// ---- plug-in channel transport

bool _channel_send(void *user, const net_peer_t *peer, uint8_t reliable, const uint8_t *envelope, uint64_t size) {
    (void)peer; // the server is the only peer
    client_network_t *session = static_cast<client_network_t *>(user);
    // Reliable envelopes join the frame queue of the TCP stream, in order with the other frames.
    // The rest go out at once as a single datagram.
    if (reliable) {
        return _frame_queue(session, PACKET_PLUGIN, envelope, size, true);
    }
    // An envelope must fit one datagram, as nothing here splits it; a longer one is refused and
    // the caller sees false.
    if (size > NET_DATAGRAM_BODY_MAX) {
        return false;
    }
    return client_network_send_unreliable(session, PACKET_PLUGIN, envelope, size);
}

// Describes the one peer a client has. The result is true from the handshake on, while playing is
// 1 in state 5 alone, so a peer can be known before it is ready for plug-in traffic.
bool _channel_peer_info(void *user, const net_peer_t *peer, net_peer_info_t *out) {
    (void)peer;
    client_network_t *session = static_cast<client_network_t *>(user);
    uint8_t state;
    {
        _client_lock_t lock(session);
        state = session->state;
    }
    string_copy(out->name, "server", sizeof out->name);
    out->playing = state == CLIENT_NET_PLAYING ? 1 : 0;
    return state > CLIENT_NET_CONNECTING;
}

// ---- datagrams

void _discovery_response_handle(client_network_t *session, const char *address, const uint8_t *body, uint64_t size) {
    packet_discovery_response_t response;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (!packet_discovery_response_read(&reader, &response)) {
        return;
    }
    const uint64_t now = _client_now_us();
    uint64_t round_trip = 0;
    bool known = false;
    {
        _client_lock_t lock(session);
        std::vector<_client_query_t> &queries = session->queries;
        // Removal moves the last entry into the gap and shrinks the list, so the index stays put
        // to look at the moved entry. Removing the first of A, B, C leaves C, B with i still 0.
        for (size_t i = 0; i < queries.size();) {
            // The host text given to client_network_server_query has to equal the sender's address
            // text for the answer to count as that query's. Otherwise it can still count for a
            // running broadcast.
            const bool match = strcmp(queries[i].host, address) == 0;
            // The first comparison guards the unsigned subtraction: with a replaced clock, now may
            // lie before the time of sending.
            const bool stale = now >= queries[i].send_us && now - queries[i].send_us > _DISCOVERY_WINDOW_US;
            if (match && !known) {
                known = true;
                round_trip = now >= queries[i].send_us ? now - queries[i].send_us : 0;
            }
            if (match || stale) {
                queries[i] = queries.back();
                queries.pop_back();
                continue;
            }
            ++i;
        }
        // Reached when no direct query matched, so answers to queries do not use up the
        // broadcast's allowance. A broadcast_us of 0 means that none was sent yet.
        if (!known && session->broadcast_us != 0 && session->broadcast_us <= now &&
            now - session->broadcast_us <= _DISCOVERY_WINDOW_US &&
            session->round_answers < CLIENT_DISCOVERY_ANSWERS_MAX) {
            // The lookup inserts a count of 0 for a new address. That address then uses up one of
            // the round's answers, which keeps the map from outgrowing the round's limit.
            uint32_t &from_host = session->round_answers_per_host[address];
            if (from_host < CLIENT_DISCOVERY_ANSWERS_PER_HOST) {
                ++from_host;
                ++session->round_answers;
                known = true;
                round_trip = now - session->broadcast_us;
            }
        }
    }
    if (!known) {
        logger_log_throttled(&session->discovery_throttle, 5000, LOG_DEBUG, CLIENT_LOG_TAG,
                             "Ignoring a discovery answer from %s: not asked for, or past this round's %u answers "
                             "(%u from one address)",
                             address, CLIENT_DISCOVERY_ANSWERS_MAX, CLIENT_DISCOVERY_ANSWERS_PER_HOST);
        return;
    }
    net_server_info_t info{};
    string_copy(info.address, address, sizeof info.address);
    info.port = response.game_port;
    string_copy(info.name, response.name, sizeof info.name);
    string_copy(info.description, response.description, sizeof info.description);
    string_copy(info.icon, response.icon, sizeof info.icon);
    info.players = response.players;
    info.max_players = response.max_players;
    // A trip of 0 leaves ping_ms at 0. Any other trip shows as at least 1, so 300 us reads as 1
    // ms.
    if (round_trip > 0) {
        info.ping_ms = static_cast<uint32_t>((round_trip + 500) / 1000);
        if (info.ping_ms == 0) {
            info.ping_ms = 1;
        }
    }
    // The lock is released by now, so a listener run by this dispatch may call session functions
    // that take it.
    if (session->ev_server_info != EVENTS_TYPE_INVALID) {
        events_dispatch(session->ev_server_info, &info, sizeof info);
    }
}

// A PONG that echoes the time of a status ping: its answer, dispatched as "net:server_status". False when the PONG
// answers no status ping (it may then be the connected server's).
bool _status_pong_handle(client_network_t *session, const uint8_t *body, uint64_t size, uint16_t port) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    uint64_t t = 0;
    if (!packet_ping_read(&reader, &t)) {
        return false;
    }
    const uint64_t now = _client_now_us();
    net_server_status_t status{};
    bool matched = false;
    {
        _client_lock_t lock(session);
        std::vector<_client_status_ping_t> &pings = session->status_pings;
        for (size_t i = 0; i < pings.size();) {
            // The echoed time identifies the ping, since client_network_server_ping keeps it
            // unique among the waiting ones. The host may have been asked by name, so the status
            // reports it as it was asked and not as the sender's address.
            const bool match = !matched && pings[i].send_us == t && pings[i].port == port;
            const bool stale = now >= pings[i].send_us && now - pings[i].send_us > _DISCOVERY_WINDOW_US;
            if (match) {
                matched = true;
                string_copy(status.host, pings[i].host, sizeof status.host);
                status.port = pings[i].port;
            }
            if (match || stale) {
                pings[i] = pings.back();
                pings.pop_back();
                continue;
            }
            ++i;
        }
    }
    if (!matched) {
        return false;
    }
    // Here even an unmeasurable trip becomes 1: a clock that stands still or lies behind t gives 0
    // first, which the next step raises.
    status.ping_ms = now > t ? static_cast<uint32_t>((now - t + 500) / 1000) : 0;
    if (status.ping_ms == 0) {
        status.ping_ms = 1;
    }
    if (session->ev_server_status != EVENTS_TYPE_INVALID) {
        events_dispatch(session->ev_server_status, &status, sizeof status);
    }
    return true;
}

// Drains the UDP socket in one go and filters in steps: readable datagram, known type, then
// sender. Discovery answers and status PONGs are taken before the sender check, as they come from
// servers this client need not be connected to.
void _datagrams_process(client_network_t *session) {
    uint8_t buffer[NET_DATAGRAM_MAX];
    for (;;) {
        char address[CLIENT_NET_HOST_MAX] = "";
        uint16_t port = 0;
        const int64_t n = socket_recv_from(session->udp, buffer, sizeof buffer, address, sizeof address, &port);
        // The socket is non-blocking, so a negative result also means that nothing is waiting,
        // which is the normal way out of this loop.
        if (n < 0) {
            return;
        }
        uint16_t type = 0;
        const uint8_t *body = nullptr;
        uint64_t size = 0;
        if (!net_datagram_read(buffer, static_cast<uint64_t>(n), false, &type, nullptr, &body, &size)) {
            continue;
        }
        logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "UDP <- %s (%d bytes)", packet_type_name(type), static_cast<int>(n));
        if (type == PACKET_DISCOVERY_RESPONSE) {
            _discovery_response_handle(session, address, body, size);
            continue;
        }
        if (type != PACKET_PONG && type != PACKET_PLAYER_STATE && type != PACKET_PLUGIN) {
            continue;
        }
        // Has to come before the sender check, which would turn away a pinged server that is not
        // the connected one. When no status ping matches, the PONG goes on as a possible answer of
        // the connected server.
        if (type == PACKET_PONG && _status_pong_handle(session, body, size, port)) {
            continue;
        }
        bool from_server;
        uint8_t state;
        {
            _client_lock_t lock(session);
            // peer_address is the numeric address read from the TCP socket, as the host may be a
            // name. It is empty until the connection stands and after a close, so nothing passes
            // in between. The server's datagrams must come from the port it is connected on.
            from_server = session->peer_address[0] != '\0' && strcmp(session->peer_address, address) == 0 &&
                          port == session->peer_port;
            state = session->state;
        }
        if (!from_server) {
            logger_log_throttled(&session->spoof_throttle, 5000, LOG_WARN, CLIENT_LOG_TAG,
                                 "Ignoring a %s datagram from %s:%u: it does not come from the server",
                                 packet_type_name(type), address, port);
            continue;
        }
        if (type == PACKET_PONG) {
            net_buffer_t reader;
            net_buffer_read_init(&reader, body, size);
            uint64_t t = 0;
            if (packet_ping_read(&reader, &t)) {
                _pong_apply(session, t);
            }
        } else if (type == PACKET_PLAYER_STATE) {
            // State datagrams can arrive while the world is still loading; they are dropped until
            // state 5.
            if (state == CLIENT_NET_PLAYING) {
                _client_player_state_handle(session, body, size);
            }
        } else if (state == CLIENT_NET_PLAYING) {
            // PACKET_PLUGIN is the one type left at this point, as the others were handled or
            // skipped above.
            net_buffer_t reader;
            net_buffer_read_init(&reader, body, size);
            net_channels_receive(nullptr, &reader);
        }
    }
}

// ---- frames

void _handshake_response_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    // Takes the session from state 2 to 3. Everything that can fail is checked first or closes the
    // connection with a reason, and each close is followed by a return, because the socket and
    // stream buffers are gone after it.
    packet_handshake_response_t response;
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    if (!packet_handshake_response_read(&reader, &response)) {
        _client_conn_close(session, "Malformed handshake response", 0);
        return;
    }
    // The status travels on as the event's reason code, so a listener can tell a wrong password
    // from a full server without comparing texts.
    if (response.status != PACKET_JOIN_ACCEPTED) {
        _client_conn_close(session, _state_name_text(response.status), response.status);
        return;
    }
    const double spawn[3] = {response.spawn_x, response.spawn_y, response.spawn_z};
    // Checked before it is stored, since chunk streaming later starts around this position and its
    // cell must fit an int32_t.
    if (!_client_position_sane(spawn, nullptr, nullptr)) {
        _client_conn_close(session, "Malformed handshake response", 0);
        return;
    }
    char cache_dir[CLIENT_NET_CACHE_DIR_MAX];
    bool ok;
    {
        // Stored in one hold of the lock, so a getter on another thread cannot see the new spawn
        // position with the old dimension.
        _client_lock_t lock(session);
        session->own_uuid = response.player_uuid;
        session->session_token = response.session_token;
        session->spawn[0] = response.spawn_x;
        session->spawn[1] = response.spawn_y;
        session->spawn[2] = response.spawn_z;
        session->spawn_dimension = response.spawn_dimension;
        // A rate of 0 would stop client_network_world_tick_get from advancing between time frames,
        // so 20 takes its place.
        session->tick_rate = response.tick_rate ? response.tick_rate : 20;
        session->world_tick = response.world_tick;
        session->world_tick_ms = _client_now_ms();
        // Grows with each accepted handshake and is not reset by connect, so a caller that
        // remembers the value can tell a new join from the one it knows.
        session->join_epoch += 1;
        // Connect built the folder from host and port; the world's UUID, known from here on, now
        // decides it. The path is copied so that the folder can be created on disk without holding
        // the lock.
        ok = _client_cache_dir_build(session, &response.world_uuid);
        string_copy(cache_dir, session->cache_dir, sizeof cache_dir);
    }
    if (!ok || !file_dir_recursive_create(cache_dir)) {
        _client_conn_close(session, "Failed to create the server cache folder", 0);
        return;
    }
    climate_weather_salt_set(response.world_uuid.bytes);
    char uuid_text[37];
    uuid_format(&response.player_uuid, uuid_text);
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Handshake accepted, playing as %s (tick rate %u)", uuid_text,
               response.tick_rate);
    _client_conn_state_set(session, CLIENT_NET_AWAITING_SERVER, "base:loading.awaiting_server", -1.0f);
}

void _server_status_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    packet_server_status_t status;
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    if (!packet_server_status_read(&reader, &status)) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Malformed server status, ignoring");
        return;
    }
    // READY moves things on in state 3 alone: it marks both halves of the sync as not done and
    // asks for the assets. While playing, it just records the new checksum.
    if (status.status == PACKET_STATUS_READY) {
        bool request = false;
        {
            _client_lock_t lock(session);
            session->server_checksum = status.checksum;
            if (session->state == CLIENT_NET_AWAITING_SERVER) {
                session->assets_done = 0;
                session->registry_done = 0;
                request = true;
            }
        }
        if (request) {
            _client_assets_request_send(session, true);
        }
        return;
    }
    // The dispatcher also lets this through while playing, so a server that reports loading again
    // takes the session back to state 3, and its next READY starts another asset request.
    if (status.status == PACKET_STATUS_LOADING_STEP || status.status == PACKET_STATUS_LOADING_PROGRESS) {
        _client_conn_state_set(session, CLIENT_NET_AWAITING_SERVER,
                               status.text[0] ? status.text : "base:loading.awaiting_server", status.progress);
    }
}

void _world_time_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    packet_world_time_t time;
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    if (!packet_world_time_read(&reader, &time)) {
        return;
    }
    _client_lock_t lock(session);
    // The tick and the local time of its arrival form a pair from which
    // client_network_world_tick_get counts on; they must change together under the lock.
    session->world_tick = time.world_tick;
    session->world_tick_ms = _client_now_ms();
    // Kept in tenths as received; client_network_stats_get divides, so 195 reads as 19.5 ticks per
    // second.
    session->tps_x10 = time.ticks_per_second_x10;
    session->tick_ms_x10 = time.tick_ms_x10;
}

// Both ends are included. It relies on the state constants growing in the order a connection
// passes through them.
bool _in(uint8_t state, uint8_t lo, uint8_t hi) {
    return state >= lo && state <= hi;
}

// Called for each received frame, on the worker. The state is read once per frame and a frame that
// does not belong to it is dropped silently. The result turns false when a handler closed the
// connection, since the stream's buffers no longer exist then.
bool _stream_packet_handle(uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
    client_network_t *session = static_cast<client_network_t *>(user);
    session->frames_received.fetch_add(1);
    uint8_t state;
    {
        _client_lock_t lock(session);
        state = session->state;
    }
    const bool playing = state == CLIENT_NET_PLAYING;
    switch (type) {
    case PACKET_HANDSHAKE_RESPONSE:
        if (state == CLIENT_NET_HANDSHAKING) {
            _handshake_response_handle(session, payload, length);
        }
        break;
    case PACKET_PING: {
        net_buffer_t reader;
        net_buffer_read_init(&reader, payload, length);
        uint64_t t = 0;
        // The server's time goes back unchanged, as it means something on the server's clock
        // alone. The PONG is queued here and leaves with the flush at the end of the same pass, if
        // the socket takes it.
        if (packet_ping_read(&reader, &t)) {
            uint8_t body[8];
            net_buffer_t writer;
            net_buffer_write_init(&writer, body, sizeof body);
            packet_ping_write(&writer, t);
            _frame_queue(session, PACKET_PONG, body, writer.position, true);
        }
        break;
    }
    case PACKET_PONG: {
        net_buffer_t reader;
        net_buffer_read_init(&reader, payload, length);
        uint64_t t = 0;
        if (packet_ping_read(&reader, &t)) {
            _pong_apply(session, t);
        }
        break;
    }
    case PACKET_SERVER_STATUS:
        if (state == CLIENT_NET_AWAITING_SERVER || playing) {
            _server_status_handle(session, payload, length);
        }
        break;
    case PACKET_WORLD_TIME:
        if (_in(state, CLIENT_NET_SYNCING, CLIENT_NET_PLAYING)) {
            _world_time_handle(session, payload, length);
        }
        break;
    case PACKET_PLUGIN_CHANNELS:
        // Accepted from syncing on, so the channel table can be in place before the first plug-in
        // frame, which is taken in state 5 alone.
        if (_in(state, CLIENT_NET_SYNCING, CLIENT_NET_PLAYING)) {
            net_buffer_t reader;
            net_buffer_read_init(&reader, payload, length);
            net_channels_table_read(&reader);
        }
        break;
    case PACKET_REGISTRY_SYNC:
        if (state == CLIENT_NET_SYNCING) {
            _client_registry_sync_handle(session, payload, length);
        }
        break;
    case PACKET_ASSETS_MANIFEST:
        if (state == CLIENT_NET_SYNCING) {
            _client_assets_manifest_handle(session, payload, length);
        }
        break;
    case PACKET_ASSETS_CHUNK:
        if (state == CLIENT_NET_SYNCING) {
            _client_assets_chunk_handle(session, payload, length);
        }
        break;
    case PACKET_ASSETS_END:
        if (state == CLIENT_NET_SYNCING) {
            _client_assets_end_handle(session);
        }
        break;
    case PACKET_DIMENSION_INFO:
        if (_in(state, CLIENT_NET_SYNCING, CLIENT_NET_PLAYING)) {
            _client_state_handle(session, type, payload, length);
        }
        break;
    case PACKET_COMMAND_RESPONSE:
    case PACKET_COMMAND_MANIFEST:
    case PACKET_COMMAND_RUN_REPLY:
    case PACKET_COMMAND_LIST:
        if (_in(state, CLIENT_NET_AWAITING_SERVER, CLIENT_NET_PLAYING)) {
            _client_state_handle(session, type, payload, length);
        }
        break;
    case PACKET_CHUNK_DATA:
        if (playing) {
            _client_chunk_data_handle(session, payload, length);
        }
        break;
    case PACKET_BLOCK_UPDATE:
        if (playing) {
            _client_block_update_handle(session, payload, length);
        }
        break;
    case PACKET_BLOCK_UPDATE_BATCH:
        if (playing) {
            _client_block_update_batch_handle(session, payload, length);
        }
        break;
    case PACKET_BLOCK_PHYSICS_RESPONSE:
        if (playing) {
            _client_block_physics_handle(session, payload, length);
        }
        break;
    case PACKET_HEIGHT_REGION_DATA:
        if (playing) {
            _client_height_region_handle(session, payload, length);
        }
        break;
    case PACKET_MESSAGE:
    case PACKET_PLAYER_MOVE:
    case PACKET_PLAYER_STATE:
    case PACKET_PLAYER_JOIN:
    case PACKET_PLAYER_LEAVE:
    case PACKET_GODMODE:
    case PACKET_PLAYER_RENAME:
    case PACKET_PLAYER_INVENTORY:
    case PACKET_ITEM_SPAWN:
    case PACKET_ITEM_DESPAWN:
    case PACKET_CLIMATE_CELLS:
    case PACKET_WEATHER_STATE:
    case PACKET_WEATHER_EVENT:
    case PACKET_WIND_OVERRIDE:
    case PACKET_ATMOSPHERE_STATE:
    case PACKET_PLAYER_ACTION:
    case PACKET_ITEM_SPAWN_BATCH:
    case PACKET_BLOCK_ENTITY_VIEW:
    case PACKET_MULTIBLOCK_STATE:
        if (playing) {
            _client_state_handle(session, type, payload, length);
        }
        break;
    case PACKET_PLUGIN:
        if (playing) {
            net_buffer_t reader;
            net_buffer_read_init(&reader, payload, length);
            net_channels_receive(nullptr, &reader);
        }
        break;
    default:
        // An unknown type is no error: the frame is skipped and the connection goes on.
        logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Packet type %u not handled yet, ignoring", type);
        break;
    }
    // Asked anew, not taken from the state read above, because the handler may have closed the
    // connection in the meantime.
    return _client_connected(session);
}

// ---- worker

// State 1 became writable: the connection stands. Queue the handshake and forget the password.
void _handshake_start(client_network_t *session) {
    packet_handshake_request_t request{};
    request.protocol_version = PACKET_PROTOCOL_VERSION;
    uint8_t body[256];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    bool queued = false;
    char host[CLIENT_NET_HOST_MAX];
    uint16_t port;
    {
        _client_lock_t lock(session);
        // The numeric address can be read now that the connection stands. _datagrams_process
        // compares senders with it.
        socket_peer_get(session->stream.socket, session->peer_address, sizeof session->peer_address,
                        &session->peer_port);
        request.player_uuid = session->identity_uuid;
        string_copy(request.name, session->name, sizeof request.name);
        string_copy(request.password, session->password, sizeof request.password);
        // The session's copy goes as soon as the request holds it, and the request and body are
        // wiped below in both outcomes. explicit_bzero is used because a compiler may drop a plain
        // memset of memory that is not read again.
        explicit_bzero(session->password, sizeof session->password);
        if (packet_handshake_request_write(&writer, &request)) {
            // Appended directly, because _frame_queue refuses frames in state 1. For the same
            // reason the frame is counted by hand below.
            queued = net_stream_out_append(&session->stream, PACKET_HANDSHAKE_REQUEST, body, writer.position);
        }
        string_copy(host, session->host, sizeof host);
        port = session->port;
    }
    explicit_bzero(&request, sizeof request);
    explicit_bzero(body, sizeof body);
    if (!queued) {
        _client_conn_close(session, "Failed to send the handshake", 0);
        return;
    }
    session->frames_sent.fetch_add(1);
    logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Connected to %s:%u, handshaking", host, port);
    // Entered after the request is queued. From here on other threads may queue frames, and these
    // line up behind the handshake.
    _client_conn_state_set(session, CLIENT_NET_HANDSHAKING, "", -1.0f);
}

// Works on a snapshot taken under the lock, because closing and sending take the lock themselves.
// At most one thing happens per pass: a timeout closes the connection and ends the run before a
// ping is considered.
void _timers_run(client_network_t *session) {
    bool has_socket;
    uint8_t state;
    uint64_t state_ms, last_receive_ms, last_ping_ms;
    {
        _client_lock_t lock(session);
        has_socket = session->stream.socket != nullptr;
        state = session->state;
        state_ms = session->state_ms;
        last_receive_ms = session->last_receive_ms;
        last_ping_ms = session->last_ping_ms;
    }
    if (!has_socket || state == CLIENT_NET_DISCONNECTED) {
        return;
    }
    const uint64_t now = _client_now_ms();
    if (state <= CLIENT_NET_HANDSHAKING) {
        if (now > state_ms && now - state_ms > _CONNECT_TIMEOUT_MS) {
            _client_conn_close(session, "Timed out", 0);
            return;
        }
        // Nothing can be sent before the TCP connection stands, so pings start in state 2.
        if (state == CLIENT_NET_CONNECTING) {
            return;
        }
    } else if (last_receive_ms != 0 && now > last_receive_ms && now - last_receive_ms > _SILENCE_TIMEOUT_MS) {
        _client_conn_close(session, "Connection lost", 0);
        return;
    }
    // Connect sets last_ping_ms to 0, so with a clock past 5 s the first ping follows right after
    // the handshake request. A clock that went backwards also triggers a ping, which sets the time
    // anew.
    if (now < last_ping_ms || now - last_ping_ms > _PING_INTERVAL_MS) {
        _ping_frame_send(session);
        _client_lock_t lock(session);
        session->last_ping_ms = now;
    }
}

void _stream_service(client_network_t *session, uint8_t state, int32_t revents) {
    // Looked at before any socket event, so a request is served even when the socket is silent.
    // The reason is copied out because _client_conn_close takes the lock again.
    if (session->disconnect_requested.load()) {
        char reason[64];
        {
            _client_lock_t lock(session);
            string_copy(reason, session->disconnect_reason, sizeof reason);
        }
        _client_conn_close(session, reason, 0);
        return;
    }
    if (state == CLIENT_NET_CONNECTING) {
        // Tested before writability: a failed connect can report both at once, and the handshake
        // must not start on it.
        if (revents & SOCKET_POLL_ERROR) {
            _client_conn_close(session, "Connection refused", 0);
        } else if (revents & SOCKET_POLL_WRITE) {
            _handshake_start(session);
        }
        return;
    }
    if (revents & SOCKET_POLL_READ) {
        // The stream's own time serves just to see whether this read brought bytes. The session's
        // time is then taken from the session clock, the one the silence timeout compares with.
        const uint64_t before = session->stream.last_receive_ms;
        const int result = net_stream_recv(&session->stream, _stream_packet_handle, session);
        if (session->stream.last_receive_ms != before) {
            _client_lock_t lock(session);
            session->last_receive_ms = _client_now_ms();
        }
        if (result == NET_STREAM_CLOSED) {
            // The stream also ends when a frame handler closed the connection. The socket is gone
            // then, and a second close would announce the disconnect twice.
            if (_client_connected(session)) {
                _client_conn_close(session, "Connection lost", 0);
            }
            return;
        }
        _client_chunks_publish(session);
    }
    bool flushed = true;
    bool exists;
    {
        _client_lock_t lock(session);
        exists = session->stream.socket != nullptr;
        if (exists) {
            // Tried in each pass in which the stream survives, whatever the poll reported, so
            // frames queued by the handlers above or by other threads during the poll go out now.
            // A failure is noted and acted on after the lock is released, as closing takes it too.
            flushed = net_stream_flush(&session->stream, nullptr);
        }
    }
    if (exists && !flushed) {
        _client_conn_close(session, "Connection lost", 0);
    } else if (exists && (revents & SOCKET_POLL_ERROR)) {
        // Comes after reading, so data that arrived before the error is still handled.
        _client_conn_close(session, "Connection lost", 0);
    }
}

void *_worker_main(void *arg) {
    client_network_t *session = static_cast<client_network_t *>(arg);
    while (session->running.load()) {
        socket_t *tcp;
        uint8_t state;
        bool unsent;
        {
            _client_lock_t lock(session);
            // Until connect has announced state 1, state 2 must not be announced before it.
            tcp = session->announcing ? nullptr : session->stream.socket;
            state = session->state;
            // Writability is polled for only while bytes wait. An idle socket is nearly always
            // writable, and asking for it then would make each poll return at once and keep the
            // thread spinning.
            unsent = session->stream.queued > session->stream.sent_offset;
        }
        socket_poll_entry_t entries[2] = {{session->udp, SOCKET_POLL_READ, 0}, {nullptr, 0, 0}};
        size_t count = 1;
        if (tcp) {
            // The pointer is used without the lock during the poll. That holds because closing,
            // which destroys the socket, happens on this thread alone; other threads merely
            // request it.
            entries[1].socket = tcp;
            entries[1].events = state == CLIENT_NET_CONNECTING ? SOCKET_POLL_READ | SOCKET_POLL_WRITE
                                                               : SOCKET_POLL_READ | (unsent ? SOCKET_POLL_WRITE : 0);
            count = 2;
        }
        if (socket_poll(entries, count, _POLL_MS) < 0) {
            // Without this sleep a poll that keeps failing would turn the loop into a busy one.
            thread_sleep_ms(_POLL_MS);
            continue;
        }
        if (entries[0].revents & SOCKET_POLL_READ) {
            _datagrams_process(session);
        }
        if (tcp) {
            _stream_service(session, state, entries[1].revents);
        }
        _timers_run(session);
    }
    return nullptr;
}

// The worker must have ended or not have started, since nothing is locked here. Create also calls
// it for a half-built session. The mutex goes after the parts it guarded and the record last,
// because the mutex lies inside it.
void _session_free(client_network_t *session) {
    _client_assets_free(session);
    if (session->stream.socket) {
        socket_destroy(session->stream.socket);
        session->stream.socket = nullptr;
    }
    net_stream_buffers_free(&session->stream);
    socket_destroy(session->udp);
    session->udp = nullptr;
    _client_chunks_free(session);
    _client_state_free(session);
    explicit_bzero(session->password, sizeof session->password);
    thread_mutex_destroy(&session->mutex);
    delete session;
}

} // namespace

// ---- shared helpers

uint64_t _client_now_us(void) {
    // Loaded once into a local, so a clock removed by another thread cannot become null between
    // the test and the call.
    uint64_t (*clock)(void) = g_clock.load();
    return clock ? clock() : time_monotonic_us_get();
}

uint64_t _client_now_ms(void) {
    return _client_now_us() / 1000;
}

const char *_client_log_text(char *out, size_t capacity, const char *text) {
    if (!out || capacity == 0) {
        return "";
    }
    size_t i = 0;
    for (; text && text[i] && i + 1 < capacity; ++i) {
        // Read as unsigned because a plain char may be negative from 0x80 up and would then pass
        // for a control character. Bytes of multi-byte UTF-8 letters thus stay as they are; a text
        // that is too long is cut to capacity - 1 bytes.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    out[i] = '\0';
    return out;
}

bool _client_connected(client_network_t *session) {
    _client_lock_t lock(session);
    return session->stream.socket != nullptr;
}

void _client_conn_event(client_network_t *session, uint8_t state, uint8_t reason_code, const char *text,
                        float progress) {
    // The record is filled under the lock and dispatched without it. State, code and progress come
    // from the caller, so the event describes the change being announced even if the session moves
    // on meanwhile.
    net_connection_event_t event{};
    {
        _client_lock_t lock(session);
        string_copy(event.host, session->host, sizeof event.host);
        event.port = session->port;
        memcpy(event.own_uuid, session->own_uuid.bytes, sizeof event.own_uuid);
    }
    event.state = state;
    event.reason_code = reason_code;
    string_copy(event.text, text ? text : "", sizeof event.text);
    event.progress = progress;
    if (session->ev_connection != EVENTS_TYPE_INVALID) {
        events_dispatch(session->ev_connection, &event, sizeof event);
    }
}

void _client_conn_state_set(client_network_t *session, uint8_t state, const char *text, float progress) {
    {
        _client_lock_t lock(session);
        // The time is renewed even when the state stays the same, as with repeated loading
        // reports. The lock is dropped before the event, which takes it itself.
        session->state = state;
        session->state_ms = _client_now_ms();
    }
    _client_conn_event(session, state, 0, text, progress);
}

// The order matters. The socket goes first, so other threads can queue no more frames; then
// assets, channels and chunks are let go without the lock; state 0 comes last. Connect refuses
// while the state is not 0, so a new connection cannot start in the middle of this clean-up.
void _client_conn_close(client_network_t *session, const char *reason, uint8_t reason_code) {
    _client_assets_free(session);
    char host[CLIENT_NET_HOST_MAX];
    char folder[CLIENT_NET_CACHE_DIR_MAX];
    uint16_t port;
    {
        _client_lock_t lock(session);
        socket_destroy(session->stream.socket);
        session->stream.socket = nullptr;
        net_stream_buffers_free(&session->stream);
        session->own_uuid = uuid_t{};
        // A request that is still set would otherwise outlive the connection it was meant for.
        session->disconnect_requested.store(0);
        session->peer_address[0] = '\0';
        session->peer_port = 0;
        explicit_bzero(session->password, sizeof session->password);
        string_copy(host, session->host, sizeof host);
        port = session->port;
        // Copied and forgotten in one hold, so the unloading below runs without the lock and once
        // per loaded folder.
        string_copy(folder, session->loaded_folder, sizeof folder);
        session->loaded_folder[0] = '\0';
    }
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Disconnected from %s:%u: %s", host, port,
               reason && reason[0] ? reason : "closed by client");
    if (folder[0] && assets_get()) {
        if (!assets_folder_unload(folder)) {
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Could not unload the server assets from '%s'", folder);
        }
    }
    net_channels_table_clear();
    _client_chunks_release(session);
    {
        _client_lock_t lock(session);
        session->state = CLIENT_NET_DISCONNECTED;
        session->state_ms = _client_now_ms();
    }
    _client_conn_event(session, CLIENT_NET_DISCONNECTED, reason_code, reason ? reason : "", -1.0f);
}

// ---- public: lifecycle

void client_network_clock_set(uint64_t (*now_us)(void)) {
    // Null returns to the monotonic clock. Timeouts, pings and the world tick follow this clock,
    // while the wait in client_network_leave does not.
    g_clock.store(now_us);
}

// A second call returns the running session. A new one is built in full before g_session shows it,
// and a failed step undoes the earlier ones and returns null.
client_network_t *client_network_create(void) {
    thread_mutex_lock(&g_create_mutex);
    client_network_t *existing = g_session.load();
    if (existing) {
        thread_mutex_unlock(&g_create_mutex);
        return existing;
    }
    client_network_t *session = new (std::nothrow) client_network_t{};
    if (!session || !thread_mutex_init(&session->mutex)) {
        delete session;
        thread_mutex_unlock(&g_create_mutex);
        return nullptr;
    }
    _client_assets_config_register();
    string_copy(session->discovery_host, "255.255.255.255", sizeof session->discovery_host);
    session->discovery_port = PACKET_DEFAULT_PORT;
    session->udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    if (!session->udp || !socket_broadcast_set(session->udp, true) || !socket_nonblocking_set(session->udp, true)) {
        logger_log(LOG_ERROR, CLIENT_LOG_TAG, "Failed to set up the UDP socket");
        _session_free(session);
        thread_mutex_unlock(&g_create_mutex);
        return nullptr;
    }
    // Registered before the worker starts, because it reads these ids without the lock.
    session->ev_server_info = events_type_register("net:server_info");
    session->ev_server_status = events_type_register("net:server_status");
    session->ev_connection = events_type_register("net:connection");
    session->ev_message = events_type_register("net:message");
    session->ev_godmode = events_type_register("net:godmode");
    session->ev_command_response = events_type_register("net:command_response");
    session->ev_command_manifest = events_type_register("net:command_manifest");
    session->ev_command_run_reply = events_type_register("net:command_run_reply");
    session->ev_command_list = events_type_register("net:command_list");
    // Not fatal: the dispatches here check their id, so the session works without notifications.
    if (session->ev_server_info == EVENTS_TYPE_INVALID || session->ev_connection == EVENTS_TYPE_INVALID) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Failed to register network events, notifications are disabled");
    }
    // Must be set before the thread starts, since the worker's loop ends as soon as it reads 0.
    session->running.store(1);
    session->worker = thread_create(_worker_main, session);
    if (!session->worker) {
        logger_log(LOG_ERROR, CLIENT_LOG_TAG, "Failed to start the network worker thread");
        session->running.store(0);
        _session_free(session);
        thread_mutex_unlock(&g_create_mutex);
        return nullptr;
    }
    g_session.store(session);
    net_channels_transport_t transport{};
    transport.send = _channel_send;
    transport.peer_info = _channel_peer_info;
    transport.user = session;
    // Still under the create mutex, so a destroy on another thread cannot withdraw the transport
    // before it is set.
    net_channels_transport_set(&transport);
    thread_mutex_unlock(&g_create_mutex);
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Client network manager started");
    return session;
}

client_network_t *client_network_get(void) {
    return g_session.load();
}

void client_network_destroy(client_network_t *session) {
    if (!session) {
        return;
    }
    thread_mutex_lock(&g_create_mutex);
    client_network_t *expected = session;
    // The transport is withdrawn just when this session is the published one, and before the
    // record is freed, because the transport holds a pointer to it.
    if (g_session.compare_exchange_strong(expected, nullptr)) {
        net_channels_transport_set(nullptr);
    }
    thread_mutex_unlock(&g_create_mutex);
    session->running.store(0);
    // Waits for the worker to finish its pass, so the call must come from another thread.
    // Afterwards nothing else touches the fields the worker owned. A connection that still stands
    // is dropped without a "net:connection" event.
    thread_join(session->worker, nullptr);
    session->worker = nullptr;
    _session_free(session);
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Client network manager shut down");
}

// ---- public: connection

bool client_network_address_parse(const char *text, char *host, size_t host_capacity, uint16_t *port) {
    if (!text || !host || host_capacity == 0 || !port) {
        return false;
    }
    // The first colon ends the host: "play:2000" gives host "play" and port 2000, and "play" alone
    // gets the default port. An IPv6 literal such as "::1" has an empty host part and is refused.
    const char *colon = strchr(text, ':');
    const size_t host_length = colon ? static_cast<size_t>(colon - text) : strlen(text);
    // The equal case is refused too, since the terminator needs the last byte.
    if (host_length == 0 || host_length >= host_capacity) {
        return false;
    }
    uint16_t number = PACKET_DEFAULT_PORT;
    if (colon) {
        int64_t value = 0;
        if (!string_parse_int64(colon + 1, &value) || value < 1 || value > 65535) {
            return false;
        }
        for (const char *c = colon + 1; *c; ++c) {
            if (*c < '0' || *c > '9') {
                return false; // decimal digits only: no sign, no spaces
            }
        }
        number = static_cast<uint16_t>(value);
    }
    // The outputs are written after all checks, so a refused text leaves them as they were.
    memcpy(host, text, host_length);
    host[host_length] = '\0';
    *port = number;
    return true;
}

bool client_network_connect(client_network_t *session, const char *host, uint16_t port, const uuid_t *player_uuid,
                            const char *name, const char *password) {
    if (!session || !host || !host[0] || !player_uuid || !name || !name[0]) {
        return false;
    }
    char host_copy[CLIENT_NET_HOST_MAX];
    {
        _client_lock_t lock(session);
        // Both are checked because a close destroys the socket some time before it enters state 0.
        if (session->state != CLIENT_NET_DISCONNECTED || session->stream.socket) {
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Already connected/connecting; disconnect first");
            return false;
        }
        string_copy(session->host, host, sizeof session->host);
        session->port = port ? port : PACKET_DEFAULT_PORT;
        string_copy(host_copy, session->host, sizeof host_copy);
        socket_t *tcp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        // Non-blocking must come before connecting, or the call could wait for the network with
        // the lock held. It just starts the connection; the worker learns the outcome when the
        // socket turns writable or reports an error.
        bool ok = tcp && socket_nonblocking_set(tcp, true) && _client_cache_dir_build(session, nullptr) &&
                  socket_connect(tcp, session->host, session->port);
        if (!ok) {
            socket_destroy(tcp);
            logger_log(LOG_ERROR, CLIENT_LOG_TAG, "Failed to start connecting to %s:%u", host_copy, session->port);
            return false;
        }
        session->identity_uuid = *player_uuid;
        string_copy(session->name, name, sizeof session->name);
        // Wiped first, as a shorter password would leave the tail of an earlier one behind it.
        explicit_bzero(session->password, sizeof session->password);
        string_copy(session->password, password ? password : "", sizeof session->password);
        session->stream.socket = tcp;
        core_snprintf(session->stream.peer, sizeof session->stream.peer, "%s:%u", session->host, session->port);

        const uint64_t now = _client_now_ms();
        session->own_uuid = uuid_t{};
        session->peer_address[0] = '\0';
        session->peer_port = 0;
        session->state = CLIENT_NET_CONNECTING;
        session->state_ms = now;
        session->last_receive_ms = now;
        session->assets_done = 0;
        session->last_ping_ms = 0;
        session->ping_ms = 0;
        session->session_token = 0;
        session->disconnect_requested.store(0);
        session->disconnect_reason[0] = '\0';
        // Caches and chunks of the previous connection are emptied in the same hold that enters
        // state 1, so no other thread sees the new connection with old server state.
        _client_chunks_reset(session);
        _client_state_reset(session);
        // Climate settings live outside the session, so those of the last server have to be
        // cleared by hand. The weather salt stays unset until the handshake brings the world's
        // UUID.
        for (uint32_t d = 0; d < _DIMENSIONS; ++d) {
            climate_wind_override_set(d, nullptr);
            climate_atmosphere_set(d, nullptr);
            climate_weather_config_set(d, 0);
        }
        climate_weather_salt_set(nullptr);
        dimension_empty_reset();
        session->frames_sent.store(0);
        session->frames_received.store(0);
        // Set in the same hold as the socket, so the worker cannot see the socket without it. It
        // is cleared after the event below, and the worker polls the new socket from its next pass
        // on.
        session->announcing = 1;
    }
    char name_text[64];
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Connecting to %s:%u as '%s'", host_copy, port ? port : PACKET_DEFAULT_PORT,
               _client_log_text(name_text, sizeof name_text, name));
    _client_conn_event(session, CLIENT_NET_CONNECTING, 0, "", -1.0f);
    {
        _client_lock_t lock(session);
        session->announcing = 0;
    }
    return true;
}

void client_network_disconnect_reason(client_network_t *session, const char *reason) {
    if (!session) {
        return;
    }
    {
        // The reason is stored before the flag is raised, so the worker that sees the flag finds
        // the matching text. Any thread may call this. Without a connection the request lapses, as
        // the next connect clears it.
        _client_lock_t lock(session);
        string_copy(session->disconnect_reason, reason ? reason : "", sizeof session->disconnect_reason);
    }
    session->disconnect_requested.store(1);
}

void client_network_disconnect(client_network_t *session) {
    // An empty reason is logged as "closed by client" and reaches listeners as an empty text.
    client_network_disconnect_reason(session, nullptr);
}

bool client_network_leave(client_network_t *session, uint32_t wait_ms) {
    if (!session || !_client_connected(session)) {
        return true;
    }
    client_network_disconnect(session);
    // The worker sees the request within one poll of the sockets. The bound is taken on the real clock, which a
    // test that holds the session's clock still cannot stop.
    const uint64_t end = time_monotonic_ms_get() + wait_ms;
    while (_client_connected(session)) {
        // False means the connection still stood at that point; the request stays set, so the
        // worker can still close it later. On the worker thread itself the wait could not succeed,
        // as that thread does the closing.
        if (!session->running.load() || time_monotonic_ms_get() >= end) {
            return false;
        }
        thread_sleep_ms(_LEAVE_POLL_MS);
    }
    return true;
}

// ---- public: state

client_network_state_t client_network_state_get(client_network_t *session) {
    if (!session) {
        return CLIENT_NET_DISCONNECTED;
    }
    _client_lock_t lock(session);
    return static_cast<client_network_state_t>(session->state);
}

void client_network_stats_get(client_network_t *session, client_network_stats_t *out) {
    if (!out) {
        return;
    }
    *out = client_network_stats_t{};
    if (!session) {
        return;
    }
    {
        _client_lock_t lock(session);
        out->state = session->state;
        out->port = session->port;
        out->ping_ms = session->ping_ms;
        out->tick_rate = session->tick_rate;
        out->server_tps = static_cast<float>(session->tps_x10) / 10.0f;
        out->server_tick_ms = static_cast<float>(session->tick_ms_x10) / 10.0f;
        // Host appears only while a connection exists or is being made; port keeps the last one
        // used.
        if (session->state != CLIENT_NET_DISCONNECTED) {
            string_copy(out->host, session->host, sizeof out->host);
        }
    }
    out->frames_sent = session->frames_sent.load();
    out->frames_received = session->frames_received.load();
}

uint32_t client_network_join_epoch_get(client_network_t *session) {
    if (!session) {
        return 0;
    }
    _client_lock_t lock(session);
    return session->join_epoch;
}

void client_network_spawn_get(client_network_t *session, double out_position[3], uint16_t *out_dimension) {
    if (!session) {
        return;
    }
    _client_lock_t lock(session);
    // Either output may be null when the caller needs just the other. Without a session both stay
    // untouched.
    if (out_position) {
        memcpy(out_position, session->spawn, sizeof session->spawn);
    }
    if (out_dimension) {
        *out_dimension = session->spawn_dimension;
    }
}

uint32_t client_network_tick_rate_get(client_network_t *session) {
    if (!session) {
        return 0;
    }
    _client_lock_t lock(session);
    return session->tick_rate;
}

uint64_t client_network_world_tick_get(client_network_t *session) {
    if (!session) {
        return 0;
    }
    const uint64_t now = _client_now_ms();
    _client_lock_t lock(session);
    // The clock is read before the lock is taken, so a time frame handled in between can carry a
    // later time. The comparison keeps the subtraction from wrapping.
    if (session->tick_rate && session->world_tick_ms && now > session->world_tick_ms) {
        // Counts on from the last time frame: at tick 1000 and rate 20, 250 ms later gives 1000 +
        // 250 * 20 / 1000 = 1005. Multiplying first matters, as 250 / 1000 alone would be 0.
        return session->world_tick + (now - session->world_tick_ms) * session->tick_rate / 1000;
    }
    return session->world_tick;
}

// ---- public: sending

bool client_network_send_reliable(client_network_t *session, uint16_t type, const void *bytes, size_t size) {
    // A frame without a body may pass null bytes; null with a size is refused.
    if (!session || (size > 0 && !bytes)) {
        return false;
    }
    return _frame_queue(session, type, bytes, size, true);
}

bool client_network_send_unreliable(client_network_t *session, uint16_t type, const void *bytes, size_t size) {
    if (!session || (size > 0 && !bytes) || size > NET_DATAGRAM_BODY_MAX) {
        return false;
    }
    uint8_t state;
    uint16_t port;
    uint32_t token;
    char host[CLIENT_NET_HOST_MAX];
    {
        _client_lock_t lock(session);
        state = session->state;
        port = session->port;
        // The token from the handshake response goes into the datagram's head. Connect sets it to
        // 0, so it is 0 until the server has accepted.
        token = session->session_token;
        string_copy(host, session->host, sizeof host);
    }
    if (state < CLIENT_NET_HANDSHAKING) {
        return false;
    }
    uint8_t datagram[NET_DATAGRAM_MAX];
    const uint64_t length = net_datagram_write(datagram, sizeof datagram, type, &token, bytes, size);
    if (length == 0) {
        return false;
    }
    logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "UDP -> %s (%zu bytes)", packet_type_name(type), static_cast<size_t>(length));
    // Sent at once from the calling thread, without the queue or the frames_sent count. True means
    // the system took the datagram, not that it arrived.
    return socket_send_to(session->udp, datagram, length, host, port) >= 0;
}

void client_network_discovery_broadcast(client_network_t *session) {
    if (!session) {
        return;
    }
    uint8_t body[4];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    packet_discovery_request_write(&writer);
    uint8_t datagram[16];
    const uint64_t length =
        net_datagram_write(datagram, sizeof datagram, PACKET_DISCOVERY_REQUEST, nullptr, body, writer.position);
    char host[CLIENT_NET_HOST_MAX];
    uint16_t port;
    {
        _client_lock_t lock(session);
        string_copy(host, session->discovery_host, sizeof host);
        port = session->discovery_port;
    }
    if (socket_send_to(session->udp, datagram, length, host, port) < 0) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Failed to broadcast the discovery request");
        return;
    }
    // A new round opens when the request could be sent: the time restarts and both limits are free
    // again. After a failed send the earlier round keeps its time and counts.
    _client_lock_t lock(session);
    session->broadcast_us = _client_now_us();
    session->round_answers = 0;
    session->round_answers_per_host.clear();
}

void client_network_discovery_target_set(client_network_t *session, const char *host, uint16_t port) {
    if (!session) {
        return;
    }
    _client_lock_t lock(session);
    // Null, an empty host or port 0 bring back the default for that part.
    string_copy(session->discovery_host, host && host[0] ? host : "255.255.255.255", sizeof session->discovery_host);
    session->discovery_port = port ? port : PACKET_DEFAULT_PORT;
}

bool client_network_server_ping(client_network_t *session, const char *host, uint16_t port) {
    if (!session || !host || !host[0]) {
        return false;
    }
    _client_status_ping_t ping{};
    string_copy(ping.host, host, sizeof ping.host);
    ping.port = port ? port : PACKET_DEFAULT_PORT;
    {
        _client_lock_t lock(session);
        // The time the PING carries tells its PONG apart: no two waiting pings carry the same.
        ping.send_us = _client_now_us();
        std::vector<_client_status_ping_t> &pings = session->status_pings;
        // Each raised value is compared with the whole list again, as it may now equal an entry
        // already passed. With 101 and 100 waiting and the clock at 100, the first pass gives 101,
        // the second 102, and the third finds no clash.
        for (bool taken = true; taken;) {
            taken = false;
            for (const _client_status_ping_t &waiting : pings) {
                if (waiting.send_us == ping.send_us) {
                    ++ping.send_us;
                    taken = true;
                }
            }
        }
        // A full list gives up its oldest ping, whose late PONG is then no longer recognised. This
        // bounds the list even when servers do not answer.
        if (pings.size() >= CLIENT_STATUS_PINGS_MAX) {
            size_t oldest = 0;
            for (size_t i = 1; i < pings.size(); ++i) {
                oldest = pings[i].send_us < pings[oldest].send_us ? i : oldest;
            }
            pings[oldest] = ping;
        } else {
            pings.push_back(ping);
        }
    }
    uint8_t body[8];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    packet_ping_write(&writer, ping.send_us);
    // No session token: the server answers a PING from anyone (a client measures a server before it joins).
    const uint32_t token = 0;
    uint8_t datagram[24];
    const uint64_t length = net_datagram_write(datagram, sizeof datagram, PACKET_PING, &token, body, writer.position);
    // The ping was stored before this send, so even a very quick PONG finds it. After a failed
    // send it stays listed until it goes stale or is pushed out.
    return length > 0 && socket_send_to(session->udp, datagram, length, host, ping.port) >= 0;
}

bool client_network_server_query(client_network_t *session, const char *host, uint16_t port) {
    if (!session || !host || !host[0]) {
        return false;
    }
    {
        _client_lock_t lock(session);
        const uint64_t now = _client_now_us();
        _client_query_t query{};
        string_copy(query.host, host, sizeof query.host);
        query.send_us = now;
        bool found = false;
        // Asking the same host again restarts its time and adds no second entry. The port plays no
        // part in this, so two ports of one host share an entry.
        for (_client_query_t &entry : session->queries) {
            if (strcmp(entry.host, query.host) == 0) {
                entry.send_us = now;
                found = true;
                break;
            }
        }
        if (!found) {
            if (session->queries.capacity() == 0) {
                session->queries.reserve(16);
            }
            session->queries.push_back(query);
        }
    }
    uint8_t body[4];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    packet_discovery_request_write(&writer);
    uint8_t datagram[16];
    const uint64_t length =
        net_datagram_write(datagram, sizeof datagram, PACKET_DISCOVERY_REQUEST, nullptr, body, writer.position);
    // True says just that the request was handed to the system. An answer comes later through
    // _discovery_response_handle as "net:server_info"; the query was noted before sending, so a
    // quick answer finds it.
    return socket_send_to(session->udp, datagram, length, host, port ? port : PACKET_DEFAULT_PORT) >= 0;
}
