// Player movement: what the server makes of a client's PLAYER_MOVE. Moves are taken in order, held back for a
// moment after a teleport, and, for a player without god mode, checked against what the movement model lets
// him cover since the last accepted position (the world service answers only the terrain question, through the
// move-validate callback). The accepted pose is what reach checks, chunk ranges and the other players see; a
// refused or corrected move sends the mover back. The other players learn of accepted moves as PLAYER_STATE
// datagrams, one state to a datagram, those of one worker pass handed to the system together.
#include "server/server_network_internal.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double _CREDIT_SPEED[3] = {SERVER_MOVE_WALK_SPEED, SERVER_MOVE_RISE_SPEED, SERVER_MOVE_FALL_SPEED};
constexpr double _CREDIT_EPSILON = 1e-9;

double _credit_cap(int k) {
    return _CREDIT_SPEED[k] * SERVER_MOVE_CREDIT_SECONDS + SERVER_MOVE_TOLERANCE;
}

// Finite numbers throughout, and a position inside the world: its cell range and one of its dimensions.
bool _move_sane(const server_network_t *network, const packet_player_move_t *move) {
    if (server_network_position_check(network, move->x, move->y, move->z, move->dimension) != SERVER_POSITION_OK) {
        return false;
    }
    const float rest[5] = {move->vx, move->vy, move->vz, move->yaw, move->pitch};
    for (float v : rest) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// Earns credit for the time since the last check and spends what the move covers; true when it had enough.
// The mutex is held.
bool _move_credit_spend(server_client_t *client, const packet_player_move_t *move, uint64_t now_ms) {
    double seconds = now_ms > client->move_ms ? static_cast<double>(now_ms - client->move_ms) / 1000.0 : 0.0;
    client->move_ms = now_ms;
    for (int k = 0; k < 3; ++k) {
        client->move_credit[k] = std::fmin(_credit_cap(k), client->move_credit[k] + _CREDIT_SPEED[k] * seconds);
    }
    double dx = move->x - client->x;
    double dy = move->y - client->y;
    double dz = move->z - client->z;
    double cover[3] = {std::sqrt(dx * dx + dz * dz), dy > 0.0 ? dy : 0.0, dy < 0.0 ? -dy : 0.0};
    for (int k = 0; k < 3; ++k) {
        if (cover[k] > client->move_credit[k] + _CREDIT_EPSILON) {
            return false;
        }
    }
    for (int k = 0; k < 3; ++k) {
        client->move_credit[k] = std::fmax(0.0, client->move_credit[k] - cover[k]);
    }
    return true;
}

void _correction_send(server_network_t *network, server_client_t *client, double x, double y, double z,
                      uint16_t dimension, float yaw, float pitch) {
    packet_player_move_t correction;
    memset(&correction, 0, sizeof(correction));
    correction.x = x;
    correction.y = y;
    correction.z = z;
    correction.yaw = yaw;
    correction.pitch = pitch;
    correction.dimension = dimension;
    uint8_t memory[SERVER_REPLY_BUFFER];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    packet_player_move_write(&buffer, &correction);
    _server_client_respond(network, client, PACKET_PLAYER_MOVE, &buffer);
}

// Puts the player's state among those of this pass, replacing an older one of the same player; a full set goes out
// first.
void _state_queue(server_network_t *network, const packet_player_state_t *state) {
    for (uint32_t i = 0; i < network->pending_state_count; ++i) {
        if (memcmp(network->pending_states[i].player_uuid.bytes, state->player_uuid.bytes, 16) == 0) {
            network->pending_states[i] = *state;
            return;
        }
    }
    if (network->pending_state_count == SERVER_STATES_PENDING_MAX) {
        _server_states_flush(network);
    }
    network->pending_states[network->pending_state_count++] = *state;
}

// Fills the recipient list with every playing connection whose UDP port is known, its datagram address resolved;
// false when the list cannot grow.
bool _recipients_collect(server_network_t *network, uint32_t *out_count) {
    thread_mutex_lock(&network->mutex);
    uint32_t needed = network->client_count;
    if (needed > network->recipient_capacity) {
        uint32_t capacity = network->recipient_capacity ? network->recipient_capacity : 16;
        while (capacity < needed) {
            capacity *= 2;
        }
        auto *grown = static_cast<server_state_recipient_t *>(
            mem_realloc(network->recipients, capacity * sizeof(server_state_recipient_t)));
        if (!grown) {
            thread_mutex_unlock(&network->mutex);
            return false;
        }
        network->recipients = grown;
        network->recipient_capacity = capacity;
    }
    uint32_t count = 0;
    for (uint32_t i = 0; i < network->client_count; ++i) {
        const server_client_t *other = network->clients[i];
        if (other->state != SERVER_CLIENT_PLAYING || other->closed.load() || other->udp_port == 0) {
            continue;
        }
        server_state_recipient_t &recipient = network->recipients[count];
        if (!socket_address_resolve(network->udp, other->address, other->udp_port, &recipient.address)) {
            continue;
        }
        memcpy(recipient.player_uuid, other->player_uuid, 16);
        ++count;
    }
    thread_mutex_unlock(&network->mutex);
    *out_count = count;
    return true;
}

} // namespace

void _server_states_flush(server_network_t *network) {
    if (network->pending_state_count == 0) {
        return;
    }
    uint32_t recipients = 0;
    bool collected = _recipients_collect(network, &recipients);
    uint32_t states = network->pending_state_count;
    network->pending_state_count = 0;
    if (!collected) {
        return; // out of memory: these states are lost, as dropped datagrams would be
    }
    // Each state's datagram is written once; every recipient then gets those of the players other than himself.
    uint8_t datagrams[SERVER_STATES_PENDING_MAX][NET_DATAGRAM_HEADER + PACKET_PLAYER_STATE_SIZE];
    uint64_t lengths[SERVER_STATES_PENDING_MAX];
    for (uint32_t k = 0; k < states; ++k) {
        uint8_t body[PACKET_PLAYER_STATE_SIZE];
        net_buffer_t buffer;
        net_buffer_write_init(&buffer, body, sizeof(body));
        lengths[k] = packet_player_state_write(&buffer, &network->pending_states[k])
                         ? net_datagram_write(datagrams[k], sizeof(datagrams[k]), PACKET_PLAYER_STATE, nullptr, body,
                                              buffer.position)
                         : 0;
    }
    socket_datagram_t outgoing[SERVER_STATES_SEND_BATCH];
    uint32_t queued = 0;
    for (uint32_t r = 0; r < recipients; ++r) {
        const server_state_recipient_t &recipient = network->recipients[r];
        for (uint32_t k = 0; k < states; ++k) {
            if (lengths[k] == 0 ||
                memcmp(network->pending_states[k].player_uuid.bytes, recipient.player_uuid, 16) == 0) {
                continue;
            }
            outgoing[queued++] = {datagrams[k], static_cast<size_t>(lengths[k]), &recipient.address};
            if (queued == SERVER_STATES_SEND_BATCH) {
                socket_send_to_many(network->udp, outgoing, queued);
                queued = 0;
            }
        }
    }
    if (queued > 0) {
        socket_send_to_many(network->udp, outgoing, queued);
    }
}

void _server_states_forget(server_network_t *network, const uint8_t player_uuid[16]) {
    for (uint32_t i = 0; i < network->pending_state_count; ++i) {
        if (memcmp(network->pending_states[i].player_uuid.bytes, player_uuid, 16) == 0) {
            network->pending_states[i] = network->pending_states[--network->pending_state_count];
            return;
        }
    }
}

server_position_check_t server_network_position_check(const server_network_t *network, double x, double y, double z,
                                                      uint16_t dimension) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        return SERVER_POSITION_NOT_FINITE;
    }
    if (!player_move_position_inside(x, y, z)) {
        return SERVER_POSITION_OUTSIDE;
    }
    if (network && network->config.dimension_count > 0 && dimension >= network->config.dimension_count) {
        return SERVER_POSITION_NO_DIMENSION;
    }
    return SERVER_POSITION_OK;
}

void _server_move_credit_reset(server_client_t *client, uint64_t now_ms) {
    client->move_ms = now_ms;
    for (int k = 0; k < 3; ++k) {
        client->move_credit[k] = _credit_cap(k);
    }
}

void _server_player_move_apply(server_network_t *network, server_client_t *client, const packet_player_move_t *move) {
    uint64_t now = _server_now_ms();
    bool sane = _move_sane(network, move);
    uint8_t player_uuid[16];
    packet_player_move_t stored;
    memset(&stored, 0, sizeof(stored));
    bool god = false;
    bool within = false;

    thread_mutex_lock(&network->mutex);
    bool drop = false;
    if (move->sequence == 0) {
        client->move_sequence = 0;
    } else if (move->sequence <= client->move_sequence) {
        drop = true;
    } else {
        client->move_sequence = move->sequence;
    }
    if (!drop && client->teleport_ms != 0) {
        double dx = move->x - client->teleport_x;
        double dy = move->y - client->teleport_y;
        double dz = move->z - client->teleport_z;
        bool far = !(dx * dx + dy * dy + dz * dz <= SERVER_TELEPORT_RADIUS_SQ); // NaN counts as far
        if (far && now - client->teleport_ms < SERVER_TELEPORT_HOLD_MS) {
            drop = true;
        } else {
            client->teleport_ms = 0;
        }
    }
    if (!drop) {
        memcpy(player_uuid, client->player_uuid, 16);
        god = client->god_mode.load() != 0;
        stored.x = client->x;
        stored.y = client->y;
        stored.z = client->z;
        stored.yaw = client->yaw;
        stored.pitch = client->pitch;
        stored.dimension = client->dimension;
        // The model's limits bind a player without god mode, who moves only where the server put him.
        within = sane && (god || (move->dimension == client->dimension && _move_credit_spend(client, move, now)));
    }
    thread_mutex_unlock(&network->mutex);
    if (drop) {
        return;
    }

    packet_player_move_t copy = *move;
    bool acceptable = within;
    if (acceptable && !god && network->config.move_validate) {
        acceptable = network->config.move_validate(player_uuid, &copy, network->config.move_validate_user) &&
                     _move_sane(network, &copy) && copy.dimension == move->dimension;
    }
    bool correction = false;
    packet_player_state_t state;
    memset(&state, 0, sizeof(state));
    memcpy(state.player_uuid.bytes, player_uuid, 16);
    thread_mutex_lock(&network->mutex);
    if (acceptable) {
        client->x = copy.x;
        client->y = copy.y;
        client->z = copy.z;
        client->vx = copy.vx;
        client->vy = copy.vy;
        client->vz = copy.vz;
        client->yaw = copy.yaw;
        client->pitch = copy.pitch;
        if (client->dimension != copy.dimension) {
            network->roster_version.fetch_add(1);
        }
        client->dimension = copy.dimension;
        client->move_flags = copy.flags;
        correction = copy.x != move->x || copy.y != move->y || copy.z != move->z;
    } else {
        // The stored pose stays; the mover is sent back to it, looking where he looked.
        correction = true;
        copy = stored;
        if (sane) {
            copy.yaw = move->yaw;
            copy.pitch = move->pitch;
        }
    }
    state.move.x = client->x;
    state.move.y = client->y;
    state.move.z = client->z;
    state.move.vx = client->vx;
    state.move.vy = client->vy;
    state.move.vz = client->vz;
    state.move.yaw = client->yaw;
    state.move.pitch = client->pitch;
    state.move.dimension = client->dimension;
    state.move.flags = client->move_flags;
    state.move.sequence = move->sequence;
    thread_mutex_unlock(&network->mutex);

    _state_queue(network, &state);
    if (correction) {
        _correction_send(network, client, copy.x, copy.y, copy.z, copy.dimension, copy.yaw, copy.pitch);
    }
}
