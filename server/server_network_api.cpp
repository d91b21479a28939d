// The functions through which the rest of the server reaches connected players, and the plug-in channel
// transport. Each takes the network mutex for one lookup and its appends (datagrams are sent while it is held)
// and calls no other module's code while holding it, logging aside.
#include "server/server_network_internal.h"

#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/net/channels.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"
#include "server/player_names.h"

#include <cstring>

namespace {

// Room for the largest MESSAGE: kind, two strings with their lengths.
constexpr uint64_t _MESSAGE_BUFFER = 1 + 2 + 63 + 2 + 511 + 16;

// Compares all 16 raw bytes, so the caller must pass a full UUID and not null. Callers where a
// null UUID has a meaning test for it first.
bool _uuid_is(const server_client_t *client, const uint8_t player_uuid[16]) {
    return memcmp(client->player_uuid, player_uuid, 16) == 0;
}

// Writes a MESSAGE body; false when it does not fit.
bool _message_write(net_buffer_t *buffer, uint8_t *memory, uint64_t capacity, uint8_t kind, const char *sender,
                    const char *text) {
    // Zeroing first leaves no stack leftovers in the fixed-size text fields. A null sender or text
    // is written as an empty string, and the copies are bounded by the fields of the packet.
    packet_message_t message;
    memset(&message, 0, sizeof(message));
    message.kind = kind;
    string_copy(message.name, sender ? sender : "", sizeof(message.name));
    string_copy(message.text, text ? text : "", sizeof(message.text));
    // The buffer only borrows the caller's memory, and its position afterwards is the number of
    // bytes to send. The caller must therefore keep that memory alive until the send has returned.
    net_buffer_write_init(buffer, memory, capacity);
    return packet_message_write(buffer, &message);
}

// ---- plug-in channel transport: the peer is the player UUID

bool _server_channels_send(void *user, const net_peer_t *peer, uint8_t reliable, const uint8_t *data, uint64_t size) {
    server_network_t *network = static_cast<server_network_t *>(user);
    if (!network || !peer) {
        return false;
    }
    // Both paths check the network and the UUID again and take the mutex themselves, so this
    // callback must not be entered with the mutex held. The result means queued for the reliable
    // path, and handed to the socket for the unreliable one.
    if (reliable) {
        return server_network_send_reliable(network, peer->bytes, PACKET_PLUGIN, data, size);
    }
    return server_network_send_unreliable(network, peer->bytes, PACKET_PLUGIN, data, size);
}

void _server_channels_broadcast(void *user, uint8_t reliable, const uint8_t *data, uint64_t size) {
    server_network_t *network = static_cast<server_network_t *>(user);
    if (!network) {
        return;
    }
    if (reliable) {
        server_network_broadcast_reliable(network, PACKET_PLUGIN, data, size);
    } else {
        server_network_broadcast_unreliable(network, PACKET_PLUGIN, data, size);
    }
}

// Fills name, playing and god_mode, and only when the peer is found. For an unknown peer it
// returns false and leaves the caller's struct as it was.
bool _server_channels_peer_info(void *user, const net_peer_t *peer, net_peer_info_t *out) {
    server_network_t *network = static_cast<server_network_t *>(user);
    if (!network || !peer || !out) {
        return false;
    }
    // The lock covers the copying as well as the lookup, because a rename rewrites client->name
    // under this same mutex.
    thread_mutex_lock(&network->mutex);
    server_client_t *client = _server_client_by_uuid(network, peer->bytes);
    if (client) {
        string_copy(out->name, client->name, sizeof(out->name));
        out->playing = client->state == SERVER_CLIENT_PLAYING ? 1 : 0;
        out->god_mode = client->god_mode.load();
    }
    thread_mutex_unlock(&network->mutex);
    return client != nullptr;
}

// Serializes the whole channel table once and queues the same bytes for every handshaken client. A
// table that cannot be written into NET_CHANNELS_TABLE_MAX bytes is not sent at all, not even in
// part.
void _server_channels_table_changed(void *user) {
    server_network_t *network = static_cast<server_network_t *>(user);
    if (!network) {
        return;
    }
    uint8_t memory[NET_CHANNELS_TABLE_MAX];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    if (net_channels_table_write(&buffer)) {
        server_network_broadcast_reliable(network, PACKET_PLUGIN_CHANNELS, memory, buffer.position);
    }
}

} // namespace

// Does not lock: the caller must hold the network mutex and use the returned pointer only until it
// unlocks. It is a linear scan that passes over clients not yet handshaken, so these count as
// unknown to every function that looks a player up here.
server_client_t *_server_client_by_uuid(server_network_t *network, const uint8_t player_uuid[16]) {
    for (uint32_t i = 0; i < network->client_count; ++i) {
        server_client_t *client = network->clients[i];
        if (_server_client_handshaken(client) && _uuid_is(client, player_uuid)) {
            return client;
        }
    }
    return nullptr;
}

void _server_channels_install(server_network_t *network) {
    net_channels_transport_t transport;
    // Zeroing first means that a transport member not assigned below reads as null or zero instead
    // of stack garbage.
    memset(&transport, 0, sizeof(transport));
    transport.send = _server_channels_send;
    transport.broadcast = _server_channels_broadcast;
    transport.peer_info = _server_channels_peer_info;
    transport.table_changed = _server_channels_table_changed;
    // This raw pointer comes back as the user argument of the four callbacks, which cast it to the
    // network. The network must outlive the installed transport.
    transport.user = network;
    net_channels_transport_set(&transport);
}

// Replaces the transport with null, which has to happen before the network that its user pointer
// refers to is destroyed.
void _server_channels_remove(void) {
    net_channels_transport_set(nullptr);
}

// Takes no lock itself and is called with the mutex held. True means that the socket accepted the
// datagram, not that it arrived.
bool _server_send_datagram(server_network_t *network, const server_client_t *client, uint16_t type, const void *body,
                           uint64_t size) {
    // Port 0 marks a client with no UDP endpoint to send to. It counts as a failed send, and
    // nothing falls back to the reliable stream.
    if (client->udp_port == 0) {
        return false;
    }
    uint8_t datagram[NET_DATAGRAM_MAX];
    // The returned length covers header and body, while the log line below reports the body size
    // alone. Zero means that no datagram was produced.
    uint64_t length = net_datagram_write(datagram, sizeof(datagram), type, nullptr, body, size);
    if (length == 0) {
        return false;
    }
    logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "UDP -> %s (%zu bytes)", packet_type_name(type),
               static_cast<size_t>(size));
    return socket_send_to(network->udp, datagram, length, client->address, client->udp_port) > 0;
}

// Narrower than the plain reliable broadcast: it reaches clients in the playing state that are not
// closed, while the other reaches every handshaken one. The network must not be null here; the
// public wrapper checks that.
void _server_broadcast_except(server_network_t *network, const uint8_t player_uuid[16], uint16_t type, const void *data,
                              uint64_t size) {
    thread_mutex_lock(&network->mutex);
    for (uint32_t i = 0; i < network->client_count; ++i) {
        server_client_t *client = network->clients[i];
        if (client->state != SERVER_CLIENT_PLAYING || client->closed.load()) {
            continue;
        }
        // A null UUID excludes nobody, so the packet then goes to all playing clients.
        if (player_uuid && _uuid_is(client, player_uuid)) {
            continue;
        }
        // The result is ignored on purpose of the loop: a failed append to one client does not
        // keep the packet from the others.
        _server_client_append(client, type, data, size);
    }
    thread_mutex_unlock(&network->mutex);
}

// The body is written once, before the mutex is taken, and the same bytes are queued for each
// handshaken client. A message that cannot be written is dropped without a report to the caller.
void _server_message_broadcast(server_network_t *network, uint8_t kind, const char *sender, const char *text) {
    uint8_t memory[_MESSAGE_BUFFER];
    net_buffer_t buffer;
    if (_message_write(&buffer, memory, sizeof(memory), kind, sender, text)) {
        server_network_broadcast_reliable(network, PACKET_MESSAGE, memory, buffer.position);
    }
}

// Returns nothing, so a caller cannot tell an unknown player or a failed append from success.
void _server_message_to_uuid(server_network_t *network, const uint8_t player_uuid[16], uint8_t kind, const char *sender,
                             const char *text) {
    uint8_t memory[_MESSAGE_BUFFER];
    net_buffer_t buffer;
    if (_message_write(&buffer, memory, sizeof(memory), kind, sender, text)) {
        server_network_send_reliable(network, player_uuid, PACKET_MESSAGE, memory, buffer.position);
    }
}

bool server_network_send_reliable(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                  const void *data, uint64_t size) {
    if (!network || !player_uuid) {
        return false;
    }
    thread_mutex_lock(&network->mutex);
    server_client_t *client = _server_client_by_uuid(network, player_uuid);
    // True means that the packet was appended to the client's outgoing stream, not that it has
    // been sent. An unknown UUID short-circuits to false.
    bool queued = client && _server_client_append(client, type, data, size);
    thread_mutex_unlock(&network->mutex);
    return queued;
}

uint64_t server_network_client_backlog(server_network_t *network, const uint8_t player_uuid[16]) {
    if (!network || !player_uuid) {
        return 0;
    }
    thread_mutex_lock(&network->mutex);
    server_client_t *client = _server_client_by_uuid(network, player_uuid);
    // Bytes queued but not yet sent: with 5000 queued and a sent offset of 1200 the backlog is
    // 3800. An unknown player also gives 0, the same as one whose stream is drained.
    uint64_t backlog = client ? client->stream.queued - client->stream.sent_offset : 0;
    thread_mutex_unlock(&network->mutex);
    return backlog;
}

void server_network_broadcast_reliable(server_network_t *network, uint16_t type, const void *data, uint64_t size) {
    if (!network) {
        return;
    }
    thread_mutex_lock(&network->mutex);
    for (uint32_t i = 0; i < network->client_count; ++i) {
        server_client_t *client = network->clients[i];
        if (_server_client_handshaken(client)) {
            _server_client_append(client, type, data, size);
        }
    }
    thread_mutex_unlock(&network->mutex);
}

void server_network_broadcast_reliable_except(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                              const void *data, uint64_t size) {
    if (network) {
        _server_broadcast_except(network, player_uuid, type, data, size);
    }
}

bool server_network_send_unreliable(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                    const void *data, uint64_t size) {
    // The header counts towards the limit, so the largest body is NET_DATAGRAM_MAX minus
    // NET_DATAGRAM_HEADER. Null data is accepted only with size 0, for a packet without a body.
    if (!network || !player_uuid || (size > 0 && !data) || NET_DATAGRAM_HEADER + size > NET_DATAGRAM_MAX) {
        return false;
    }
    thread_mutex_lock(&network->mutex);
    server_client_t *client = _server_client_by_uuid(network, player_uuid);
    bool sent = client && _server_send_datagram(network, client, type, data, size);
    thread_mutex_unlock(&network->mutex);
    return sent;
}

void server_network_broadcast_unreliable(server_network_t *network, uint16_t type, const void *data, uint64_t size) {
    if (!network || (size > 0 && !data) || NET_DATAGRAM_HEADER + size > NET_DATAGRAM_MAX) {
        return;
    }
    thread_mutex_lock(&network->mutex);
    for (uint32_t i = 0; i < network->client_count; ++i) {
        server_client_t *client = network->clients[i];
        // Clients without a UDP port are skipped, and a failed send to one client does not stop
        // the loop.
        if (_server_client_handshaken(client) && client->udp_port != 0) {
            _server_send_datagram(network, client, type, data, size);
        }
    }
    thread_mutex_unlock(&network->mutex);
}

// Returns a snapshot that the caller owns and releases with mem_free. The output pointer is
// cleared before the other checks, so it is null after every early return.
uint32_t server_network_players_get(server_network_t *network, net_client_info_t **out_rows) {
    if (out_rows) {
        *out_rows = nullptr;
    }
    if (!network || !out_rows) {
        return 0;
    }
    // One lock spans counting, allocating and filling. If it were released in between, a client
    // could join and the second pass would write past the counted rows.
    thread_mutex_lock(&network->mutex);
    uint32_t count = 0;
    for (uint32_t i = 0; i < network->client_count; ++i) {
        if (_server_client_handshaken(network->clients[i])) {
            ++count;
        }
    }
    // With no players nothing is allocated. The caller then sees null rows and 0, which is also
    // what a failed allocation looks like.
    net_client_info_t *rows =
        count ? static_cast<net_client_info_t *>(mem_calloc(count, sizeof(net_client_info_t))) : nullptr;
    uint32_t written = 0;
    if (rows) {
        for (uint32_t i = 0; i < network->client_count; ++i) {
            const server_client_t *client = network->clients[i];
            if (!_server_client_handshaken(client)) {
                continue;
            }
            net_client_info_t &row = rows[written++];
            memcpy(row.player_uuid, client->player_uuid, 16);
            string_copy(row.name, client->name, sizeof(row.name));
            string_copy(row.address, client->address, sizeof(row.address));
            row.port = client->tcp_port;
            row.x = client->x;
            row.y = client->y;
            row.z = client->z;
            row.dimension = client->dimension;
            row.playing = client->state == SERVER_CLIENT_PLAYING ? 1 : 0;
        }
    }
    thread_mutex_unlock(&network->mutex);
    *out_rows = rows;
    return rows ? written : 0;
}

uint64_t server_network_roster_version_get(server_network_t *network) {
    // An atomic load, so no mutex is needed. Comparing it with an earlier value is cheaper than
    // fetching all the rows; a teleport, for one, raises it.
    return network ? network->roster_version.load() : 0;
}

uint16_t server_network_client_count_get(server_network_t *network) {
    if (!network) {
        return 0;
    }
    thread_mutex_lock(&network->mutex);
    uint32_t count = 0;
    for (uint32_t i = 0; i < network->client_count; ++i) {
        // Tests the state alone, so every client past the initial connected state counts,
        // including one that is about to close.
        if (network->clients[i]->state != SERVER_CLIENT_CONNECTED) {
            ++count;
        }
    }
    thread_mutex_unlock(&network->mutex);
    // Clamps instead of letting the cast wrap: 70000 clients would be reported as 65535, not as
    // 4464.
    return count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
}

void server_network_client_kick(server_network_t *network, const uint8_t player_uuid[16]) {
    if (!network || !player_uuid) {
        return;
    }
    thread_mutex_lock(&network->mutex);
    server_client_t *client = _server_client_by_uuid(network, player_uuid);
    if (client) {
        // Raises a flag and does not close the connection here, so a message queued just before
        // the kick is not cut off by this call. An unknown player is ignored.
        client->close_after_flush.store(1);
    }
    thread_mutex_unlock(&network->mutex);
}

bool server_network_player_teleport(server_network_t *network, const uint8_t player_uuid[16], double x, double y,
                                    double z, uint16_t dimension) {
    // The position check runs before the mutex is taken, and a refused target changes nothing and
    // sends nothing.
    if (!network || !player_uuid || server_network_position_check(network, x, y, z, dimension) != SERVER_POSITION_OK) {
        return false;
    }
    packet_player_move_t move;
    memset(&move, 0, sizeof(move));
    move.x = x;
    move.y = y;
    move.z = z;
    move.dimension = dimension;
    uint8_t memory[SERVER_REPLY_BUFFER];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    // The packet is serialized before any client state is touched, so a failure here cannot leave
    // the server's position moved without the client being told.
    if (!packet_player_move_write(&buffer, &move)) {
        return false;
    }
    thread_mutex_lock(&network->mutex);
    server_client_t *client = _server_client_by_uuid(network, player_uuid);
    if (client) {
        client->x = x;
        client->y = y;
        client->z = z;
        client->dimension = dimension;
        network->roster_version.fetch_add(1);
        // Speed and movement flags from the old place are cleared, so they are not carried over to
        // the target.
        client->vx = client->vy = client->vz = 0.0f;
        client->move_flags = 0;
        client->teleport_x = x;
        client->teleport_y = y;
        client->teleport_z = z;
        uint64_t now = _server_now_ms();
        // A clock reading of 0 is stored as 1, so that a recorded teleport never has the time 0.
        client->teleport_ms = now ? now : 1;
        // The move check starts afresh at the target.
        _server_move_credit_reset(client, now);
        _server_client_append(client, PACKET_PLAYER_MOVE, memory, buffer.position);
    }
    thread_mutex_unlock(&network->mutex);
    // Reports whether the player was found. The pointer is only compared with null here, since the
    // mutex is already released.
    return client != nullptr;
}

bool server_network_godmode_set(server_network_t *network, const uint8_t player_uuid[16], uint8_t on) {
    if (!network || !player_uuid) {
        return false;
    }
    // Reduced to 0 or 1 once, so the stored flag and the byte sent to the client agree for any
    // nonzero argument.
    uint8_t body = on ? 1 : 0;
    thread_mutex_lock(&network->mutex);
    server_client_t *client = _server_client_by_uuid(network, player_uuid);
    if (client) {
        client->god_mode.store(body);
        logger_log(LOG_INFO, SERVER_NETWORK_TAG, "God mode %s for %s via server command", body ? "enabled" : "disabled",
                   client->name);
        _server_client_append(client, PACKET_GODMODE, &body, 1);
    }
    thread_mutex_unlock(&network->mutex);
    return client != nullptr;
}

// The answer holds only for the moment of the check, since another player may take the name after
// the unlock. The rename therefore repeats the comparison under its own lock and does not rely on
// this result.
bool server_network_name_available(server_network_t *network, const uint8_t player_uuid[16], const char *name) {
    if (!network || !player_uuid || !player_name_valid(name)) {
        return false;
    }
    bool available = true;
    thread_mutex_lock(&network->mutex);
    for (uint32_t i = 0; i < network->client_count && available; ++i) {
        const server_client_t *client = network->clients[i];
        // The player's own entry is skipped, so his current name, or the same name in other letter
        // case, counts as available to him.
        if (_server_client_handshaken(client) && !_uuid_is(client, player_uuid) &&
            player_name_equal_ci(client->name, name)) {
            available = false;
        }
    }
    thread_mutex_unlock(&network->mutex);
    return available;
}

bool server_network_player_rename(server_network_t *network, const uint8_t player_uuid[16], const char *name) {
    if (!network || !player_uuid || !player_name_valid(name)) {
        return false;
    }
    packet_player_rename_t rename;
    memset(&rename, 0, sizeof(rename));
    memcpy(rename.player_uuid.bytes, player_uuid, 16);
    string_copy(rename.name, name, sizeof(rename.name));
    uint8_t memory[SERVER_REPLY_BUFFER];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    // Writing the packet first means that a failure returns before the name has changed.
    if (!packet_player_rename_write(&buffer, &rename)) {
        return false;
    }
    thread_mutex_lock(&network->mutex);
    server_client_t *client = _server_client_by_uuid(network, player_uuid);
    bool taken = false;
    // An unknown player makes the loop condition false at once, and the rename then fails without
    // a scan. The check and the name change below share one lock, so two players cannot both
    // obtain the same name.
    for (uint32_t i = 0; client && i < network->client_count; ++i) {
        const server_client_t *other = network->clients[i];
        if (_server_client_handshaken(other) && !_uuid_is(other, player_uuid) &&
            player_name_equal_ci(other->name, rename.name)) {
            taken = true;
        }
    }
    bool renamed = client && !taken;
    if (renamed) {
        // Logged before the copy, because the old name is overwritten by the next statement.
        logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Player '%s' renamed to '%s'", client->name, rename.name);
        string_copy(client->name, rename.name, sizeof(client->name));
    }
    thread_mutex_unlock(&network->mutex);
    // The broadcast takes the mutex itself, so it has to follow the unlock. It goes to the renamed
    // player as well.
    if (renamed) {
        server_network_broadcast_reliable(network, PACKET_PLAYER_RENAME, memory, buffer.position);
    }
    return renamed;
}

void server_network_world_tick_set(server_network_t *network, uint64_t tick) {
    if (network) {
        // An atomic store, so the caller can publish the tick without waiting for the network
        // mutex.
        network->world_tick.store(tick);
    }
}
