// What the server does with each frame and datagram a client sends. Runs on the network worker.
#include "server/server_network_internal.h"

#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/net/channels.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"

#include <cstring>

namespace {

void _server_ping_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    uint64_t time_us = 0;
    if (!packet_ping_read(&reader, &time_us)) {
        _server_client_close(client);
        return;
    }
    uint8_t memory[SERVER_REPLY_BUFFER];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    packet_ping_write(&buffer, time_us);
    _server_client_respond(network, client, PACKET_PONG, &buffer);
}

// The connection, in states 1 to 3 and not closed, that a datagram's token and address name; the mutex is held.
server_client_t *_client_by_token(server_network_t *network, uint32_t token, const char *address) {
    if (token == 0) {
        return nullptr;
    }
    for (uint32_t i = 0; i < network->client_count; ++i) {
        server_client_t *client = network->clients[i];
        if (_server_client_handshaken(client) && client->session_token == token &&
            string_equals(client->address, address)) {
            return client;
        }
    }
    return nullptr;
}

// Whether a discovery request from the address may be answered now; records the answer when it may.
bool _discovery_admit(server_network_t *network, const char *address) {
    uint64_t now = time_monotonic_ms_get();
    server_discovery_source_t *oldest = nullptr;
    for (uint32_t i = 0; i < network->discovery_source_count; ++i) {
        server_discovery_source_t &source = network->discovery_sources[i];
        if (string_equals(source.address, address)) {
            if (now - source.answered_ms < network->limits.discovery_interval_ms) {
                return false;
            }
            source.answered_ms = now;
            return true;
        }
        if (!oldest || source.answered_ms < oldest->answered_ms) {
            oldest = &source;
        }
    }
    server_discovery_source_t *slot = network->discovery_source_count < SERVER_DISCOVERY_SOURCES_MAX
                                          ? &network->discovery_sources[network->discovery_source_count++]
                                          : oldest;
    string_copy(slot->address, address, sizeof(slot->address));
    slot->answered_ms = now;
    return true;
}

void _discovery_answer(server_network_t *network, socket_t *socket, const uint8_t *body, uint64_t size,
                       const char *address, uint16_t port) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (!network->config.discoverable || !packet_discovery_request_read(&reader) ||
        !_discovery_admit(network, address)) {
        return;
    }
    packet_discovery_response_t response;
    memset(&response, 0, sizeof(response));
    response.game_port = network->config.port;
    string_copy(response.name, network->name, sizeof(response.name));
    string_copy(response.description, network->description, sizeof(response.description));
    string_copy(response.icon, network->icon, sizeof(response.icon));
    response.players = server_network_client_count_get(network);
    response.max_players = network->config.max_players;
    uint8_t memory[NET_DATAGRAM_MAX];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    uint8_t datagram[NET_DATAGRAM_MAX];
    uint64_t length = 0;
    if (packet_discovery_response_write(&buffer, &response)) {
        length =
            net_datagram_write(datagram, sizeof(datagram), PACKET_DISCOVERY_RESPONSE, nullptr, memory, buffer.position);
    }
    if (length == 0 || socket_send_to(socket, datagram, length, address, port) <= 0) {
        logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Failed to answer discovery request from %s:%u", address, port);
    }
}

} // namespace

bool _server_stream_packet_handle(uint16_t type, const uint8_t *payload, uint32_t size, void *context) {
    server_packet_context_t *ctx = static_cast<server_packet_context_t *>(context);
    server_network_t *network = ctx->network;
    server_client_t *client = ctx->client;
    switch (type) {
    case PACKET_HANDSHAKE_REQUEST:
        _server_handshake_handle(network, client, payload, size);
        break;
    case PACKET_PING:
        _server_ping_handle(network, client, payload, size);
        break;
    case PACKET_REGISTRY_SYNC:
        logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Packet type %u from %s not implemented yet, ignoring", type,
                   client->address);
        break;
    case PACKET_ASSETS_REQUEST:
    case PACKET_CHUNK_REQUEST:
    case PACKET_COMMAND_REQUEST:
    case PACKET_MESSAGE:
    case PACKET_BLOCK_ACTION:
    case PACKET_PLAYER_MOVE:
    case PACKET_GODMODE:
    case PACKET_BLOCK_PHYSICS_QUERY:
    case PACKET_PLAYER_RENAME:
    case PACKET_LAYER_ACTION:
    case PACKET_ITEM_USE:
    case PACKET_ITEM_PLACE:
    case PACKET_ITEM_PICKUP:
    case PACKET_INVENTORY_SET:
    case PACKET_HEIGHT_REGION_REQUEST:
    case PACKET_BLOCK_ENTITY_INTERACT:
    case PACKET_PLUGIN:
    case PACKET_COMMAND_RUN:
        // Game traffic: nothing before the handshake. Its handling belongs to the join and play dispatch,
        // which is not wired yet; a handshaken client's packets are left unanswered.
        if (client->state == SERVER_CLIENT_CONNECTED) {
            logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Packet type %u from %s before its handshake, dropping", type,
                       client->address);
            _server_client_close(client);
        } else {
            logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Packet type %u from %s not implemented yet, ignoring", type,
                       client->address);
        }
        break;
    default:
        logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Unknown packet type %u from %s, dropping", type, client->address);
        _server_client_close(client);
        break;
    }
    return _server_client_open(client);
}

void _server_udp_process(server_network_t *network, socket_t *socket) {
    for (;;) {
        uint8_t datagram[NET_DATAGRAM_MAX];
        char address[46] = {0};
        uint16_t port = 0;
        int64_t received = socket_recv_from(socket, datagram, sizeof(datagram), address, sizeof(address), &port);
        if (received < 0) {
            return;
        }
        if (received < static_cast<int64_t>(NET_DATAGRAM_HEADER)) {
            continue;
        }
        uint16_t type = 0;
        uint32_t token = 0;
        const uint8_t *body = nullptr;
        uint64_t body_size = 0;
        if (!net_datagram_read(datagram, static_cast<uint64_t>(received), true, &type, &token, &body, &body_size)) {
            continue;
        }
        logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "UDP <- %s (%d bytes)", packet_type_name(type),
                   static_cast<int>(received));
        switch (type) {
        case PACKET_PING: {
            net_buffer_t reader;
            net_buffer_read_init(&reader, body, body_size);
            uint64_t time_us = 0;
            if (!packet_ping_read(&reader, &time_us)) {
                break;
            }
            thread_mutex_lock(&network->mutex);
            server_client_t *client = _client_by_token(network, token, address);
            if (client) {
                client->udp_port = port;
            }
            thread_mutex_unlock(&network->mutex);
            uint8_t pong_body[8];
            net_buffer_t writer;
            net_buffer_write_init(&writer, pong_body, sizeof(pong_body));
            packet_ping_write(&writer, time_us);
            uint8_t pong[16];
            uint64_t length = net_datagram_write(pong, sizeof(pong), PACKET_PONG, nullptr, pong_body, writer.position);
            if (length) {
                socket_send_to(socket, pong, length, address, port);
            }
            break;
        }
        case PACKET_PLAYER_MOVE: {
            // The sender's UDP port is learned here; applying the move belongs to the play dispatch.
            thread_mutex_lock(&network->mutex);
            server_client_t *client = _client_by_token(network, token, address);
            if (client) {
                client->udp_port = port;
            }
            thread_mutex_unlock(&network->mutex);
            break;
        }
        case PACKET_PLUGIN: {
            thread_mutex_lock(&network->mutex);
            server_client_t *client = _client_by_token(network, token, address);
            net_peer_t peer;
            bool playing = false;
            if (client) {
                client->udp_port = port;
                memcpy(peer.bytes, client->player_uuid, 16);
                playing = client->state == SERVER_CLIENT_PLAYING;
            }
            thread_mutex_unlock(&network->mutex);
            if (playing) {
                net_buffer_t reader;
                net_buffer_read_init(&reader, body, body_size);
                net_channels_receive(&peer, &reader);
            }
            break;
        }
        case PACKET_DISCOVERY_REQUEST:
            _discovery_answer(network, socket, body, body_size, address, port);
            break;
        default:
            break;
        }
    }
}
