// The networking's core: creation and destruction, the sockets, the network worker, accepting connections
// under the flood limits, and the maintenance pass that times connections out and removes closed ones.
#include "server/server_network_internal.h"

#include "console/text_console.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

// Bounds how long the worker sleeps when no socket is active. A stop request, a timeout or output
// queued by another thread is noticed after at most about this long.
constexpr uint32_t _POLL_TIMEOUT_MS = 50;
constexpr uint32_t _POLL_CAPACITY_FIRST = 32;
constexpr uint32_t _CLIENT_CAPACITY_FIRST = 16;
constexpr int _LISTEN_BACKLOG = 16;
// The leave message's text and the console line are cut to these lengths.
constexpr uint64_t _LEAVE_MESSAGE_MAX = 511;
constexpr uint64_t _CHAT_LINE_MAX = 87;

// Guards the limits set for tests. While g_limits_set is false, g_limits is not read and the
// defaults apply.
thread_mutex_t g_limits_mutex = {PTHREAD_MUTEX_INITIALIZER};
bool g_limits_set;
server_network_limits_t g_limits;

logger_throttle_t g_refuse_throttle;
logger_throttle_t g_evict_throttle;

// Null means the real clock. The accept and timeout code in this file reads the monotonic clock
// directly, so a test clock does not move those timeouts.
std::atomic<uint64_t (*)(void)> g_test_clock{nullptr};

server_network_limits_t _limits_current() {
    server_network_limits_t limits;
    thread_mutex_lock(&g_limits_mutex);
    if (g_limits_set) {
        limits = g_limits;
    } else {
        server_network_limits_default(&limits);
    }
    thread_mutex_unlock(&g_limits_mutex);
    return limits;
}

socket_t *_server_socket_setup(int32_t kind, const char *address, uint16_t port) {
    socket_t *socket = socket_create(SOCKET_FAMILY_IPV4, kind);
    if (!socket) {
        return nullptr;
    }
    // The steps stop at the first failure, and the socket is then destroyed, so the caller gets a
    // socket that is ready or null. An empty address is passed on as null, and only TCP sockets
    // are put to listening.
    bool ok = socket_reuse_addr_set(socket, true) && socket_nonblocking_set(socket, true) &&
              socket_bind(socket, address && address[0] ? address : nullptr, port) &&
              (kind != SOCKET_KIND_TCP || socket_listen(socket, _LISTEN_BACKLOG));
    if (!ok) {
        socket_destroy(socket);
        return nullptr;
    }
    return socket;
}

server_client_t *_client_new() {
    void *block = mem_calloc(1, sizeof(server_client_t));
    // The constructor is run by hand in memory from mem_calloc, so the object must be released
    // through _client_free, which runs the destructor and then mem_free; delete would not match.
    return block ? new (block) server_client_t() : nullptr;
}

// Called on the worker, or by server_network_destroy after the worker has ended, which is why the
// spare list needs no lock. The client must already be out of the clients array, or that array
// must no longer be used.
void _client_free(server_network_t *network, server_client_t *client) {
    _server_assets_client_release(client);
    socket_destroy(client->stream.socket);
    client->stream.socket = nullptr;
    uint64_t capacity = 0;
    // The send buffer is taken out of the stream before the rest is freed, so that a later
    // connection can reuse it. It is kept only while a slot is free and its capacity is within the
    // limit; otherwise one large answer would pin its memory.
    void *buffer = net_stream_send_buffer_release(&client->stream, &capacity);
    if (buffer && network->spare_count < SERVER_SPARE_BUFFERS && capacity <= SERVER_SPARE_CAPACITY_MAX) {
        network->spare_buffers[network->spare_count] = buffer;
        network->spare_capacities[network->spare_count] = capacity;
        ++network->spare_count;
    } else {
        mem_free(buffer);
    }
    net_stream_buffers_free(&client->stream);
    client->~server_client_t();
    mem_free(client);
}

// Grows the poll arrays to hold at least count entries; the mutex is held.
bool _poll_reserve(server_network_t *network, uint32_t count) {
    if (count <= network->poll_capacity) {
        return true;
    }
    // Doubles from 32 up to the need: 35 entries give 64. Growth in steps like this keeps
    // reallocations rare as connections arrive.
    uint32_t capacity = network->poll_capacity ? network->poll_capacity : _POLL_CAPACITY_FIRST;
    while (capacity < count) {
        capacity *= 2;
    }
    auto *entries =
        static_cast<socket_poll_entry_t *>(mem_realloc(network->poll_entries, capacity * sizeof(socket_poll_entry_t)));
    if (!entries) {
        return false;
    }
    network->poll_entries = entries;
    auto *clients =
        static_cast<server_client_t **>(mem_realloc(network->poll_clients, capacity * sizeof(server_client_t *)));
    // The first array has grown already, but poll_capacity keeps the old value. Both arrays thus
    // hold at least poll_capacity entries, and the next call simply tries again.
    if (!clients) {
        return false;
    }
    network->poll_clients = clients;
    network->poll_capacity = capacity;
    return true;
}

// Whether one more connection from the address may wait for its handshake; the mutex is held. Over the cap of
// its own address the newcomer is refused. At the total cap the oldest waiting connection of the address that
// holds the most (of equal counts, the one whose oldest waits longest) gives way to it: a few addresses that
// open connections and never handshake cannot lock everyone else out, while each address keeps at most its
// share. The connection that gives way is marked closed and named in evicted (its address and TCP port).
bool _pending_admits(server_network_t *network, const char *address, char evicted[64]) {
    // Closed connections stay in the array until the maintenance pass removes them, so they are
    // left out of the counts; otherwise a connection that has just given way would still take up a
    // place.
    auto waiting = [](const server_client_t *client) {
        return client->state == SERVER_CLIENT_CONNECTED && !client->closed.load();
    };
    uint32_t total = 0;
    uint32_t same = 0;
    for (uint32_t i = 0; i < network->client_count; ++i) {
        const server_client_t *client = network->clients[i];
        if (waiting(client)) {
            ++total;
            same += string_equals(client->address, address) ? 1 : 0;
        }
    }
    // The address's own cap is tested before the total, so an address at its cap cannot push out
    // somebody else's connection.
    if (same >= network->limits.pending_per_address) {
        return false;
    }
    if (total < network->limits.pending_max) {
        return true;
    }
    // Each address is weighed once, at its oldest waiting connection (the first in list order of equal ages);
    // at most pending_max connections wait, so the search stays small and needs no memory.
    server_client_t *victim = nullptr;
    uint32_t victim_count = 0;
    for (uint32_t i = 0; i < network->client_count; ++i) {
        server_client_t *client = network->clients[i];
        if (!waiting(client)) {
            continue;
        }
        // Counts the waiting connections of this client's address and finds their oldest. The
        // address is weighed when the outer loop stands on that oldest one.
        uint32_t count = 0;
        const server_client_t *oldest = client;
        for (uint32_t j = 0; j < network->client_count; ++j) {
            const server_client_t *other = network->clients[j];
            if (waiting(other) && string_equals(other->address, client->address)) {
                ++count;
                if (other->accepted_ms < oldest->accepted_ms) {
                    oldest = other;
                }
            }
        }
        if (oldest != client) {
            continue;
        }
        // With address A holding 5 and B holding 3, A's oldest gives way. With 3 each, the one
        // with the smaller accepted_ms does.
        if (!victim || count > victim_count || (count == victim_count && client->accepted_ms < victim->accepted_ms)) {
            victim = client;
            victim_count = count;
        }
    }
    if (!victim) {
        return false; // a cap of 0: nobody waits
    }
    // Written before the close and while the mutex is held. The caller logs from this text, so it
    // needs no access to the client afterwards.
    core_snprintf(evicted, 64, "%s:%u", victim->address, victim->tcp_port);
    _server_client_close(victim);
    return true;
}

// Accepts the waiting connections, at most SERVER_ACCEPTS_PER_PASS; stops early for this pass when memory
// runs out.
void _accept_some(server_network_t *network) {
    // The cap per pass keeps a flood of new connections from delaying the clients that are served
    // later in the same pass. Those left over wait in the listen queue.
    for (uint32_t taken = 0; taken < SERVER_ACCEPTS_PER_PASS; ++taken) {
        char address[46] = {0};
        uint16_t port = 0;
        socket_t *socket = socket_accept(network->listener, address, sizeof(address), &port);
        if (!socket) {
            return;
        }
        if (!socket_nonblocking_set(socket, true)) {
            socket_destroy(socket);
            continue;
        }
        // Doubles as a flag: an empty string after the call means that nobody had to give way.
        // Logging happens after the mutex is released.
        char evicted[64] = {0};
        thread_mutex_lock(&network->mutex);
        bool admitted = _pending_admits(network, address, evicted);
        thread_mutex_unlock(&network->mutex);
        if (evicted[0]) {
            logger_log_throttled(&g_evict_throttle, 5000, LOG_WARN, SERVER_NETWORK_TAG,
                                 "Too many connections awaiting their handshake: closing %s, the oldest of the "
                                 "busiest address, for %s:%u",
                                 evicted, address, port);
        }
        if (!admitted) {
            logger_log_throttled(&g_refuse_throttle, 5000, LOG_WARN, SERVER_NETWORK_TAG,
                                 "Refusing connection from %s:%u: too many connections awaiting their handshake",
                                 address, port);
            // The socket has no client object yet, so it is destroyed directly. The loop goes on,
            // since the next connection may come from another address.
            socket_destroy(socket);
            continue;
        }
        server_client_t *client = _client_new();
        if (!client) {
            socket_destroy(socket);
            return;
        }
        uint64_t now = time_monotonic_ms_get();
        client->stream.socket = socket;
        // Starts the idle clock at the accept; a zero here would make the connection look idle
        // since the clock began once it leaves the waiting state.
        client->stream.last_receive_ms = now;
        client->stream.send_cap = network->limits.send_cap;
        if (network->spare_count > 0) {
            // The largest spare: the one most likely to hold a whole answer without growing.
            uint32_t best = 0;
            for (uint32_t i = 1; i < network->spare_count; ++i) {
                if (network->spare_capacities[i] > network->spare_capacities[best]) {
                    best = i;
                }
            }
            net_stream_send_buffer_adopt(&client->stream, network->spare_buffers[best],
                                         network->spare_capacities[best]);
            // Removes the chosen spare by moving the last one into its slot: from capacities 64,
            // 256 and 16 the second is taken, leaving 64 and 16. The stream owns the buffer from
            // here on.
            --network->spare_count;
            network->spare_buffers[best] = network->spare_buffers[network->spare_count];
            network->spare_capacities[best] = network->spare_capacities[network->spare_count];
        }
        core_snprintf(client->stream.peer, sizeof(client->stream.peer), "%s:%u", address, port);
        client->accepted_ms = now;
        client->state = SERVER_CLIENT_CONNECTED;
        string_copy(client->address, address, sizeof(client->address));
        client->tcp_port = port;

        // The client is complete before it enters the array, because other threads can reach it
        // there as soon as the mutex is released.
        thread_mutex_lock(&network->mutex);
        bool added = true;
        if (network->client_count == network->client_capacity) {
            uint32_t capacity = network->client_capacity ? network->client_capacity * 2 : _CLIENT_CAPACITY_FIRST;
            auto *clients =
                static_cast<server_client_t **>(mem_realloc(network->clients, capacity * sizeof(server_client_t *)));
            if (clients) {
                network->clients = clients;
                network->client_capacity = capacity;
            } else {
                // The old array is still valid when mem_realloc fails, so only the newcomer is
                // lost; _client_free closes its socket and may put the buffer back among the
                // spares.
                added = false;
            }
        }
        if (added) {
            network->clients[network->client_count++] = client;
        }
        thread_mutex_unlock(&network->mutex);
        if (!added) {
            _client_free(network, client);
            return;
        }
        logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Connection from %s:%u, awaiting handshake", address, port);
    }
}

// The steps that follow the removal of a handshaken connection; the mutex is not held. Only a player who had
// joined the game is seen to leave it: a connection that ended before (a handshake that never went on, an asset
// sync broken off) was never announced to anyone, so nobody is told of its end.
void _client_departed(server_network_t *network, const net_client_info_t *info) {
    logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Player '%s' disconnected (%s:%u)", info->name, info->address, info->port);
    // Dispatched without the mutex, and also for a player who never began to play, so that
    // listeners can release what they hold for him.
    if (network->event_disconnected != EVENTS_TYPE_INVALID) {
        events_dispatch(network->event_disconnected, info, sizeof(*info));
    }
    if (!info->playing) {
        return;
    }
    thread_mutex_lock(&network->mutex);
    // A newer session of the same player that already plays would vanish from the others' view with the
    // older one's PLAYER_LEAVE: it is announced again right after.
    packet_player_join_t again;
    bool rejoin = false;
    for (uint32_t i = 0; i < network->client_count; ++i) {
        server_client_t *client = network->clients[i];
        if (client->state == SERVER_CLIENT_PLAYING && !client->closed.load()) {
            if (memcmp(client->player_uuid, info->player_uuid, 16) == 0) {
                memset(&again, 0, sizeof(again));
                memcpy(again.player_uuid.bytes, client->player_uuid, 16);
                string_copy(again.name, client->name, sizeof(again.name));
                again.x = client->x;
                again.y = client->y;
                again.z = client->z;
                again.yaw = client->yaw;
                again.pitch = client->pitch;
                again.dimension = client->dimension;
                rejoin = true;
                // The newer session is not told that its own player left. Its data is copied so
                // that the join frame can be built after the mutex is released.
                continue;
            }
            _server_client_append(client, PACKET_PLAYER_LEAVE, info->player_uuid, 16);
        }
    }
    thread_mutex_unlock(&network->mutex);
    // Must follow the loop above: the others have the leave frame in their streams first, and the
    // join then brings the player back. In the opposite order he would stay invisible.
    if (rejoin) {
        uint8_t memory[SERVER_REPLY_BUFFER];
        net_buffer_t buffer;
        net_buffer_write_init(&buffer, memory, sizeof(memory));
        if (packet_player_join_write(&buffer, &again)) {
            _server_broadcast_except(network, info->player_uuid, PACKET_PLAYER_JOIN, memory, buffer.position);
        }
    }

    char text[_LEAVE_MESSAGE_MAX + 1];
    core_snprintf(text, sizeof(text), "<c #f88>%s</c> left the game", info->name);
    _server_message_broadcast(network, 0, nullptr, text);

    char line[_CHAT_LINE_MAX + 1];
    core_snprintf(line, sizeof(line), "%s left the game", info->name);
    logger_log(LOG_INFO, "Chat", "%s", line);
    text_console_print(line);
}

// Runs on the worker at the end of a pass, when the pointers in poll_clients are no longer needed.
// Other code only marks a client closed; removal and freeing happen here.
void _server_clients_maintain(server_network_t *network) {
    uint64_t now = time_monotonic_ms_get();
    thread_mutex_lock(&network->mutex);
    uint32_t i = 0;
    while (i < network->client_count) {
        server_client_t *client = network->clients[i];
        if (!client->closed.load()) {
            bool pending = client->state == SERVER_CLIENT_CONNECTED;
            // A waiting connection is measured from its accept, so sending a few bytes now and
            // then does not extend its time to handshake. Later, the last received data counts.
            uint64_t since = pending ? client->accepted_ms : client->stream.last_receive_ms;
            // Input that poll reported also counts as activity, even if it was not read because
            // the connection is only being flushed.
            if (!pending && client->readable_ms > since) {
                since = client->readable_ms;
            }
            uint64_t limit = pending ? network->limits.handshake_timeout_ms : network->limits.idle_timeout_ms;
            // The first test guards the unsigned subtraction, as a time later than now would give
            // a huge difference. With the default of 10000 ms, a connection accepted at 5000 is
            // kept at 15000 and closed at 15001.
            if (now > since && now - since > limit) {
                logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Connection %s:%u timed out", client->address,
                           client->tcp_port);
                _server_client_close(client);
            }
        }
        if (!client->closed.load()) {
            ++i;
            continue;
        }
        // The last client fills the gap, which is why i does not advance: the moved client is
        // looked at next. The order of the array is not kept.
        network->clients[i] = network->clients[network->client_count - 1];
        --network->client_count;
        // Everything the later steps need is copied while the mutex is held, so that they can run
        // without it.
        net_client_info_t info;
        memset(&info, 0, sizeof(info));
        memcpy(info.player_uuid, client->player_uuid, 16);
        string_copy(info.name, client->name, sizeof(info.name));
        string_copy(info.address, client->address, sizeof(info.address));
        info.port = client->tcp_port;
        info.x = client->x;
        info.y = client->y;
        info.z = client->z;
        info.dimension = client->dimension;
        info.playing = client->state == SERVER_CLIENT_PLAYING ? 1 : 0;
        bool handshaken = client->state != SERVER_CLIENT_CONNECTED;
        thread_mutex_unlock(&network->mutex);
        // A connection that never finished its handshake has no player to speak of, so it is freed
        // without events or messages.
        if (handshaken) {
            _server_states_forget(network, info.player_uuid);
            _client_departed(network, &info);
        }
        _client_free(network, client);
        // The array may have been used by others meanwhile, but clients are added and removed on
        // this thread, so i still points to the right place.
        thread_mutex_lock(&network->mutex);
    }
    thread_mutex_unlock(&network->mutex);
}

void *_server_worker_main(void *arg) {
    server_network_t *network = static_cast<server_network_t *>(arg);
    while (network->running.load()) {
        thread_mutex_lock(&network->mutex);
        // Three extra entries for the listener, the UDP socket and the discovery socket. When
        // memory is short the worker pauses and retries rather than spinning.
        if (!_poll_reserve(network, network->client_count + 3)) {
            thread_mutex_unlock(&network->mutex);
            thread_sleep_ms(_POLL_TIMEOUT_MS);
            continue;
        }
        socket_poll_entry_t *entries = network->poll_entries;
        uint32_t count = 0;
        entries[count++] = {network->listener, SOCKET_POLL_READ, 0};
        entries[count++] = {network->udp, SOCKET_POLL_READ, 0};
        // The slot is filled even without a discovery socket, so that clients start at index 3 in
        // either case. It then asks for no events.
        entries[count++] = {network->discovery, network->discovery ? SOCKET_POLL_READ : 0, 0};
        uint32_t first_client = count;
        for (uint32_t i = 0; i < network->client_count; ++i) {
            server_client_t *client = network->clients[i];
            int32_t events = SOCKET_POLL_READ;
            // Asks for writability only when bytes are waiting. An idle socket is nearly always
            // writable, and poll would then return at once and keep the worker spinning.
            if (client->stream.queued > client->stream.sent_offset) {
                events |= SOCKET_POLL_WRITE;
            }
            network->poll_clients[count] = client;
            entries[count++] = {client->stream.socket, events, 0};
        }
        // Released before the poll, so that other threads can queue frames during the wait. The
        // copied client pointers stay valid because clients are freed on this thread, at the end
        // of the pass.
        thread_mutex_unlock(&network->mutex);

        if (socket_poll(entries, count, _POLL_TIMEOUT_MS) < 0) {
            thread_sleep_ms(_POLL_TIMEOUT_MS);
            continue;
        }
        if (entries[0].revents & SOCKET_POLL_READ) {
            // Connections accepted here are not among the entries of this pass, as count is
            // already fixed; they are polled from the next one.
            _accept_some(network);
        }
        if (entries[1].revents & SOCKET_POLL_READ) {
            _server_udp_process(network, network->udp);
        }
        if (network->discovery && (entries[2].revents & SOCKET_POLL_READ)) {
            _server_udp_process(network, network->discovery);
        }
        uint64_t polled_ms = time_monotonic_ms_get();
        for (uint32_t i = first_client; i < count; ++i) {
            server_client_t *client = network->poll_clients[i];
            int32_t revents = entries[i].revents;
            if (revents & SOCKET_POLL_ERROR) {
                _server_client_close(client);
            }
            if (revents & SOCKET_POLL_READ) {
                client->readable_ms = polled_ms;
            }
            // A connection that is to close after its flush is no longer read, so new requests
            // cannot keep adding output to it.
            if (!client->closed.load() && (revents & SOCKET_POLL_READ) && !client->close_after_flush.load()) {
                server_packet_context_t context = {network, client, 0, 0};
                if (net_stream_recv(&client->stream, _server_stream_packet_handle, &context) == NET_STREAM_CLOSED) {
                    _server_client_close(client);
                }
            }
            // An asset answer is queued piece by piece as the client reads it: before the flush, and again
            // after it so that the next pass polls for writing while the answer lasts.
            for (int round = 0; round < 2 && !client->closed.load(); ++round) {
                _server_assets_pump(network, client);
                if (client->closed.load() || round == 1) {
                    break;
                }
                thread_mutex_lock(&network->mutex);
                bool all_sent = false;
                if (!net_stream_flush(&client->stream, &all_sent)) {
                    _server_client_close(client);
                } else if (all_sent && client->close_after_flush.load()) {
                    _server_client_close(client);
                }
                thread_mutex_unlock(&network->mutex);
            }
        }
        _server_states_flush(network);
        _server_clients_maintain(network);
    }
    return nullptr;
}

} // namespace

void server_network_limits_default(server_network_limits_t *out) {
    if (!out) {
        return;
    }
    out->handshake_timeout_ms = 10000;
    out->idle_timeout_ms = 30000;
    // With 64 places in total and 8 per address, at least eight addresses are needed to fill the
    // waiting room.
    out->pending_max = 64;
    out->pending_per_address = 8;
    out->send_cap = NET_STREAM_SEND_CAP_DEFAULT;
    out->discovery_interval_ms = 1000;
    out->request_window_ms = 1000;
    out->requests_per_window = 512;
    out->asset_request_interval_ms = 1000;
    out->asset_backlog = 2ull << 20;
    out->asset_manifest_max = PACKET_FRAME_MAX;
}

void server_network_test_clock_set(uint64_t (*now_ms)(void)) {
    g_test_clock.store(now_ms);
}

uint64_t _server_now_ms(void) {
    uint64_t (*clock)(void) = g_test_clock.load();
    return clock ? clock() : time_monotonic_ms_get();
}

// Null brings the defaults back. server_network_create copies the limits once, so a change applies
// to networks created later and not to a running one.
void server_network_test_limits_set(const server_network_limits_t *limits) {
    thread_mutex_lock(&g_limits_mutex);
    g_limits_set = limits != nullptr;
    if (limits) {
        g_limits = *limits;
    }
    thread_mutex_unlock(&g_limits_mutex);
}

// Called with the network mutex held, as the output is shared with the worker's flush. A client
// that cannot take a frame is closed rather than left with a gap in its stream.
bool _server_client_append(server_client_t *client, uint16_t type, const void *data, uint64_t size) {
    if (client->closed.load()) {
        return false;
    }
    if (!net_stream_out_append(&client->stream, type, data, size)) {
        _server_client_close(client);
        return false;
    }
    return true;
}

void _server_client_respond(server_network_t *network, server_client_t *client, uint16_t type,
                            const net_buffer_t *buffer) {
    // Catches a failed serialisation before its bytes enter the stream; a cut frame would leave
    // the client unable to go on, so the connection is closed.
    if (!net_buffer_ok(buffer)) {
        logger_log(LOG_ERROR, SERVER_NETWORK_TAG, "Failed to serialize packet type %u for %s", type, client->address);
        _server_client_close(client);
        return;
    }
    thread_mutex_lock(&network->mutex);
    _server_client_append(client, type, buffer->data, buffer->position);
    thread_mutex_unlock(&network->mutex);
}

server_network_t *server_network_create(const server_network_config_t *config) {
    // Session tokens come from the system's random source through libsodium.
    if (!config || sodium_init() < 0) {
        return nullptr;
    }
    void *block = mem_calloc(1, sizeof(server_network_t));
    if (!block) {
        return nullptr;
    }
    server_network_t *network = new (block) server_network_t();
    network->config = *config;
    network->config.port = config->port ? config->port : PACKET_DEFAULT_PORT;
    string_copy(network->address, config->address ? config->address : "", sizeof(network->address));
    string_copy(network->name, config->name ? config->name : "", sizeof(network->name));
    string_copy(network->description, config->description ? config->description : "", sizeof(network->description));
    string_copy(network->icon, config->icon ? config->icon : "", sizeof(network->icon));
    // The strings were copied into the network's own arrays. Clearing the borrowed pointers
    // ensures that nothing reads the caller's strings after this call.
    network->config.address = nullptr;
    network->config.name = nullptr;
    network->config.description = nullptr;
    network->config.icon = nullptr;
    network->limits = _limits_current();
    network->world_tick.store(config->world_tick);
    network->ready = 0;
    network->status.status = PACKET_STATUS_LOADING_STEP;
    network->status.progress = -1.0f;
    string_copy(network->status.text, "base:loading.preparing_world", sizeof(network->status.text));
    network->event_connected = EVENTS_TYPE_INVALID;
    network->event_disconnected = EVENTS_TYPE_INVALID;

    // Undoes the steps that are common to the failure paths. The mutex is not among them, so a
    // path taken after thread_mutex_init must destroy it before calling this.
    auto fail = [&]() {
        mem_free(network->pending_states);
        socket_destroy(network->listener);
        socket_destroy(network->udp);
        socket_destroy(network->discovery);
        network->~server_network_t();
        mem_free(network);
        return nullptr;
    };
    network->pending_states =
        static_cast<packet_player_state_t *>(mem_alloc(SERVER_STATES_PENDING_MAX * sizeof(packet_player_state_t)));
    if (!network->pending_states || !thread_mutex_init(&network->mutex)) {
        return fail();
    }
    uint16_t port = network->config.port;
    network->listener = _server_socket_setup(SOCKET_KIND_TCP, network->address, port);
    // Tried only when the TCP socket succeeded. The server needs both on the same port, so the
    // failure of either ends the creation.
    network->udp = network->listener ? _server_socket_setup(SOCKET_KIND_UDP, network->address, port) : nullptr;
    if (!network->listener || !network->udp) {
        logger_log(LOG_ERROR, SERVER_NETWORK_TAG, "Failed to bind port %u", port);
        thread_mutex_destroy(&network->mutex);
        return fail();
    }
    // A server on the default port already hears discovery packets on its normal UDP socket;
    // another port needs a second one. If that port is taken, the server runs on without being
    // discoverable.
    if (network->config.discoverable && port != PACKET_DEFAULT_PORT) {
        network->discovery = _server_socket_setup(SOCKET_KIND_UDP, network->address, PACKET_DEFAULT_PORT);
        if (!network->discovery) {
            logger_log(LOG_WARN, SERVER_NETWORK_TAG,
                       "Failed to bind discovery port %u, server will not be discoverable", PACKET_DEFAULT_PORT);
        }
    }
    // Registered before the worker starts, because the worker reads these ids when a client
    // leaves.
    network->event_connected = events_type_register("net:client_connected");
    network->event_disconnected = events_type_register("net:client_disconnected");
    if (network->event_connected == EVENTS_TYPE_INVALID || network->event_disconnected == EVENTS_TYPE_INVALID) {
        logger_log(LOG_WARN, SERVER_NETWORK_TAG,
                   "Failed to register network events, session notifications are disabled");
    }
    // Set before the thread is created; the worker tests it first and would otherwise end at once.
    network->running.store(1);
    network->worker = thread_create(_server_worker_main, network);
    if (!network->worker) {
        logger_log(LOG_ERROR, SERVER_NETWORK_TAG, "Failed to start the network worker thread");
        thread_mutex_destroy(&network->mutex);
        return fail();
    }
    // Installed after the last step that can fail, so no failure path has to remove the channels.
    _server_channels_install(network);
    logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Listening on %s:%u (discovery %s)",
               network->address[0] ? network->address : "0.0.0.0", port, network->config.discoverable ? "on" : "off");
    return network;
}

void server_network_destroy(server_network_t *network) {
    if (!network) {
        return;
    }
    _server_channels_remove();
    // The worker sees this at the start of its next pass, and the join waits for it. Nothing below
    // takes the mutex, so other threads must have stopped using the network by then.
    network->running.store(0);
    thread_join(network->worker, nullptr);
    network->worker = nullptr;
    for (uint32_t i = 0; i < network->client_count; ++i) {
        // Clients still connected are freed without a disconnect event or a leave message.
        _client_free(network, network->clients[i]);
    }
    // Must come after the clients, since _client_free may have put their send buffers among the
    // spares.
    for (uint32_t i = 0; i < network->spare_count; ++i) {
        mem_free(network->spare_buffers[i]);
    }
    network->spare_count = 0;
    _server_assets_release(network);
    mem_free(network->pending_states);
    mem_free(network->recipients);
    mem_free(network->clients);
    mem_free(network->poll_entries);
    mem_free(network->poll_clients);
    socket_destroy(network->listener);
    socket_destroy(network->udp);
    socket_destroy(network->discovery);
    thread_mutex_destroy(&network->mutex);
    network->~server_network_t();
    mem_free(network);
    logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Server network shut down");
}
