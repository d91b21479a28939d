// How a TCP connection becomes a player (the handshake and, after the asset answer, the join), and the loading
// status that tells every connected client how far the server's start-up or reload has come.
#include "server/server_network_internal.h"

#include "console/text_console.h"
#include "content/registries.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/net/channels.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "server/player_names.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace {

// Used by server_network_ready_set when the server goes back to loading and the status holds no
// text; a text left by an earlier step is kept instead.
const char *const _DEFAULT_STATUS_TEXT = "base:loading.preparing_world";
// REGISTRY_SYNC is written into 4,096 bytes (or the size that held the last one), doubled up to 8 MiB.
constexpr uint64_t _REGISTRY_BUFFER_FIRST = 4096;
// The limit itself is still tried: 4,096 doubled eleven times is exactly 8 MiB.
constexpr uint64_t _REGISTRY_BUFFER_LAST = 8ull << 20;
// The join message's text and the console line are cut to these lengths.
constexpr uint64_t _JOIN_MESSAGE_MAX = 511;
// Both lengths leave out the terminator, so the buffers below are declared one byte larger.
constexpr uint64_t _CHAT_LINE_MAX = 87;

// A session token from the operating system's random source; never 0.
uint32_t _session_token() {
    uint32_t token = 0;
    randombytes_buf(&token, sizeof(token));
    // A refused handshake carries token 0, so a random 0 is turned into 1 to keep the two answers
    // distinct.
    return token ? token : 1;
}

// True when another handshaken, not closed connection, of another client identity, bears the name (without
// regard to case); the mutex is held.
bool _name_taken(const server_network_t *network, const server_client_t *self, const uint8_t client_uuid[16],
                 const char *name) {
    for (uint32_t i = 0; i < network->client_count; ++i) {
        const server_client_t *other = network->clients[i];
        if (other == self || !_server_client_handshaken(other)) {
            continue;
        }
        // The same identity may reuse its own name, so a player who reconnects is not refused
        // because of the old connection that is still listed.
        if (memcmp(other->client_uuid, client_uuid, 16) != 0 && player_name_equal_ci(other->name, name)) {
            return true;
        }
    }
    return false;
}

// Shared by acceptance and refusal. It is called with the mutex released, like the other uses of
// _server_client_respond here; _server_client_append is the call made under the mutex.
void _respond_handshake(server_network_t *network, server_client_t *client,
                        const packet_handshake_response_t *response) {
    uint8_t memory[SERVER_REPLY_BUFFER];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    packet_handshake_response_write(&buffer, response);
    _server_client_respond(network, client, PACKET_HANDSHAKE_RESPONSE, &buffer);
}

// Answers a refused handshake and lets the connection close once the answer has left.
void _refuse(server_network_t *network, server_client_t *client, packet_handshake_response_t *response,
             uint8_t status) {
    response->status = status;
    memset(response->player_uuid.bytes, 0, 16);
    response->session_token = 0;
    _respond_handshake(network, client, response);
    logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Rejected handshake from %s:%u (status %u)", client->address,
               client->tcp_port, status);
    // Closing at once could lose the answer, so only the flag is set. The client's state is not
    // advanced, and the connection never counts as a player.
    client->close_after_flush.store(1);
}

} // namespace

// Cheap checks come first (format, version, free slots, name), then the authentication policy with
// the mutex released, and last a second name check and the change of client state in one locked
// section. Nothing about the client's identity is stored before that section, so a refusal has
// nothing to undo.
void _server_handshake_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    packet_handshake_request_t request;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    // The state test also rejects a second handshake on the same connection, so an identity cannot
    // change once it is set. This case closes without an answer.
    if (client->state != SERVER_CLIENT_CONNECTED || !packet_handshake_request_read(&reader, &request)) {
        logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Invalid handshake from %s, dropping", client->address);
        _server_client_close(client);
        return;
    }
    packet_handshake_response_t response;
    // Filled before the first check that can refuse, because a refusal sends this same structure
    // with the identity and the token cleared.
    memset(&response, 0, sizeof(response));
    memcpy(response.world_uuid.bytes, network->config.world_uuid, 16);
    response.spawn_x = network->config.spawn_x;
    response.spawn_y = network->config.spawn_y;
    response.spawn_z = network->config.spawn_z;
    response.spawn_dimension = network->config.spawn_dimension;
    response.tick_rate = network->config.tick_rate;
    response.world_tick = network->world_tick.load();

    if (request.protocol_version != PACKET_PROTOCOL_VERSION) {
        _refuse(network, client, &response, PACKET_JOIN_VERSION_MISMATCH);
        return;
    }
    thread_mutex_lock(&network->mutex);
    uint32_t handshaken = 0;
    for (uint32_t i = 0; i < network->client_count; ++i) {
        // This client is still in the connected state and does not count itself. With max_players
        // at 10, nine others let it in and ten refuse it.
        if (network->clients[i]->state != SERVER_CLIENT_CONNECTED) {
            ++handshaken;
        }
    }
    // Names are read under the mutex, but the result is used after its release, which is why the
    // name is compared again before the client is changed.
    bool taken = _name_taken(network, client, request.player_uuid.bytes, request.name);
    thread_mutex_unlock(&network->mutex);
    if (handshaken >= network->config.max_players) {
        _refuse(network, client, &response, PACKET_JOIN_SERVER_FULL);
        return;
    }
    // Names are checked before any policy runs, so that a refused name leaves no player record behind.
    if (!player_name_valid(request.name) || taken) {
        char shown[64];
        // The name may have just failed validation, so a sanitized copy goes to the log instead of
        // the raw bytes.
        player_text_sanitize(request.name, shown, sizeof(shown));
        logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Refused the name '%s' from %s: %s", shown, client->address,
                   taken ? "a connected player uses it" : "not a valid player name");
        _refuse(network, client, &response, PACKET_JOIN_REJECTED);
        return;
    }

    uint8_t player_uuid[16];
    // The player starts out with the identity the client sent. The policy receives this array and
    // can write another one into it, which is why client_uuid and player_uuid are kept apart from
    // here on.
    memcpy(player_uuid, request.player_uuid.bytes, 16);
    server_auth_result_t result;
    // Without a policy these zeros stand: no spawn of its own, no god mode, and the status stays
    // accepted.
    memset(&result, 0, sizeof(result));
    uint8_t status = PACKET_JOIN_ACCEPTED;
    if (network->config.authenticate) {
        server_auth_request_t auth;
        memset(&auth, 0, sizeof(auth));
        memcpy(auth.client_uuid, request.player_uuid.bytes, 16);
        string_copy(auth.name, request.name, sizeof(auth.name));
        string_copy(auth.address, client->address, sizeof(auth.address));
        string_copy(auth.password, request.password, sizeof(auth.password));
        status = network->config.authenticate(&auth, player_uuid, &result, network->config.authenticate_user);
        // sodium_memzero is used because a plain memset of a buffer that is not read again may be
        // removed by the optimizer.
        sodium_memzero(auth.password, sizeof(auth.password));
    }
    sodium_memzero(request.password, sizeof(request.password));
    // A spawn the policy hands back must be a place in the world; anything else leaves the default spawn.
    if (result.has_spawn &&
        server_network_position_check(network, result.x, result.y, result.z, result.dimension) != SERVER_POSITION_OK) {
        logger_log(LOG_WARN, SERVER_NETWORK_TAG,
                   "Spawn (%g, %g, %g) in dimension %u for '%s' is outside the world; "
                   "using the world spawn",
                   result.x, result.y, result.z, result.dimension, client->address);
        result.has_spawn = 0;
    }
    // The chosen spawn goes into the response, and the client's position is later copied from
    // there, so both sides start at the same place.
    if (result.has_spawn) {
        response.spawn_x = result.x;
        response.spawn_y = result.y;
        response.spawn_z = result.z;
        response.spawn_dimension = result.dimension;
    }
    // Any other status from the policy is passed on to the client unchanged as the reason.
    if (status != PACKET_JOIN_ACCEPTED) {
        _refuse(network, client, &response, status);
        return;
    }

    // Filled under the mutex and used after it is released, so the log line and the event do not
    // read the shared client fields.
    net_client_info_t info;
    memset(&info, 0, sizeof(info));
    thread_mutex_lock(&network->mutex);
    // Checked again now that the player is known: a rename elsewhere may have taken the name meanwhile.
    bool clash = false;
    // This check compares player identities, while _name_taken compares client identities. If the
    // policy maps two clients to one player, that is a takeover and not a clash; a different
    // player with the same name, such as "Ann" against "ann", is a clash.
    for (uint32_t i = 0; i < network->client_count && !clash; ++i) {
        const server_client_t *other = network->clients[i];
        clash = other != client && _server_client_handshaken(other) &&
                memcmp(other->player_uuid, player_uuid, 16) != 0 && player_name_equal_ci(other->name, request.name);
    }
    if (!clash) {
        // A newer session of the player replaces the older one.
        for (uint32_t i = 0; i < network->client_count; ++i) {
            server_client_t *other = network->clients[i];
            if (other != client && _server_client_handshaken(other) &&
                memcmp(other->player_uuid, player_uuid, 16) == 0) {
                // The older session is closed after a flush, so what is already queued for it can
                // still leave.
                other->close_after_flush.store(1);
                break;
            }
        }
        memcpy(client->player_uuid, player_uuid, 16);
        memcpy(client->client_uuid, request.player_uuid.bytes, 16);
        string_copy(client->name, request.name, sizeof(client->name));
        client->x = response.spawn_x;
        client->y = response.spawn_y;
        client->z = response.spawn_z;
        client->dimension = response.spawn_dimension;
        client->vx = client->vy = client->vz = 0.0f;
        client->yaw = client->pitch = 0.0f;
        client->move_flags = 0;
        client->move_sequence = 0;
        // Only stored here; the client is told by PACKET_GODMODE once the join completes.
        client->god_mode.store(result.god_mode ? 1 : 0);
        client->session_token = _session_token();
        client->udp_port = 0;
        _server_move_credit_reset(client, _server_now_ms());
        // Set after the identity, name and position, all under the mutex, so that whoever holds
        // the mutex and sees a handshaken client also sees complete fields.
        client->state = SERVER_CLIENT_HANDSHAKEN;
        network->roster_version.fetch_add(1);
        memcpy(info.player_uuid, client->player_uuid, 16);
        string_copy(info.name, client->name, sizeof(info.name));
        string_copy(info.address, client->address, sizeof(info.address));
        info.port = client->tcp_port;
        info.x = client->x;
        info.y = client->y;
        info.z = client->z;
        info.dimension = client->dimension;
        memcpy(response.player_uuid.bytes, player_uuid, 16);
        response.session_token = client->session_token;
    }
    thread_mutex_unlock(&network->mutex);
    // The refusal waits until the mutex is released. The client was not touched in this case and
    // is still merely connected.
    if (clash) {
        _refuse(network, client, &response, PACKET_JOIN_REJECTED);
        return;
    }

    response.status = PACKET_JOIN_ACCEPTED;
    _respond_handshake(network, client, &response);
    logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Player '%s' connected from %s:%u", info.name, info.address, info.port);

    uint8_t memory[SERVER_REPLY_BUFFER];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    // The newcomer learns the current loading state at once, after the handshake answer, instead
    // of waiting for the next change to be broadcast.
    if (_server_status_write(network, &buffer)) {
        _server_client_respond(network, client, PACKET_SERVER_STATUS, &buffer);
    }
    // The event marks the handshake, not the join: the client has not finished its assets yet and
    // is not playing.
    if (network->event_connected != EVENTS_TYPE_INVALID) {
        events_dispatch(network->event_connected, &info, sizeof(info));
    }
}

// Takes the mutex itself, so it must be called without it. The status is copied under the lock,
// then the checksum and the writing are done outside it.
bool _server_status_write(server_network_t *network, net_buffer_t *buffer) {
    thread_mutex_lock(&network->mutex);
    packet_server_status_t status = network->status;
    bool ready = network->ready != 0;
    thread_mutex_unlock(&network->mutex);
    if (ready) {
        // Being ready overrides the stored status, so step, total and text left over from loading
        // are not sent.
        memset(&status, 0, sizeof(status));
        status.status = PACKET_STATUS_READY;
        status.progress = -1.0f;
        status.checksum = _server_assets_checksum(network);
    }
    return packet_server_status_write(buffer, &status);
}

// The body is written once and the same bytes are appended for each handshaken client. Clients
// still before the handshake are skipped, since the handshake handler sends them the status
// itself.
void _server_status_broadcast(server_network_t *network) {
    uint8_t memory[SERVER_REPLY_BUFFER];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    if (!_server_status_write(network, &buffer)) {
        return;
    }
    thread_mutex_lock(&network->mutex);
    for (uint32_t i = 0; i < network->client_count; ++i) {
        server_client_t *client = network->clients[i];
        if (!_server_client_handshaken(client)) {
            continue;
        }
        // A client in the middle of an asset answer gets the status once the answer has been queued whole.
        if (client->asset_streaming) {
            // A flag and not a copy of the message, so several changes during one answer leave a
            // single pending status.
            client->status_deferred = 1;
        } else {
            _server_client_append(client, PACKET_SERVER_STATUS, memory, buffer.position);
        }
    }
    thread_mutex_unlock(&network->mutex);
}

// Ends an asset answer in a fixed order: registries, channel table, end of assets. Only a syncing
// client then goes on to become a player, with god mode, the ready callback, the greeting, the
// announcement and the PLAYER_JOIN exchange.
void _server_join_complete(server_network_t *network, server_client_t *client) {
    // The registry numbering, in a buffer that doubles until it fits (at most one frame).
    registries_t *registries = registries_instance_get();
    if (registries) {
        bool written = false;
        // The size that held the last body, so that a join after the first writes it once.
        uint64_t capacity = network->registry_capacity ? network->registry_capacity : _REGISTRY_BUFFER_FIRST;
        // A body of 10,000 bytes fails at 4,096 and 8,192 and fits at 16,384; that size is
        // remembered, and the next join starts there.
        for (; capacity <= _REGISTRY_BUFFER_LAST && !written; capacity *= 2) {
            uint8_t *memory = static_cast<uint8_t *>(mem_alloc(capacity));
            if (!memory) {
                // Running out of memory ends in the same way as a body that is too large: the
                // client is closed below, without the end of assets.
                break;
            }
            net_buffer_t buffer;
            net_buffer_write_init(&buffer, memory, capacity);
            if (registries->serialize(&buffer) && net_buffer_ok(&buffer)) {
                written = true;
                network->registry_capacity = capacity;
                _server_client_respond(network, client, PACKET_REGISTRY_SYNC, &buffer);
            }
            mem_free(memory);
        }
        if (!written) {
            logger_log(LOG_ERROR, SERVER_NETWORK_TAG, "Failed to serialize REGISTRY_SYNC for %s", client->address);
            _server_client_close(client);
            return;
        }
    }
    {
        uint8_t memory[NET_CHANNELS_TABLE_MAX];
        net_buffer_t buffer;
        net_buffer_write_init(&buffer, memory, sizeof(memory));
        // Unlike the registries, a table that cannot be written does not stop the join; the
        // message is left out.
        if (net_channels_table_write(&buffer)) {
            _server_client_respond(network, client, PACKET_PLUGIN_CHANNELS, &buffer);
        }
    }
    thread_mutex_lock(&network->mutex);
    // The answer is complete: it goes to the socket now, so that the client reads it while the join's messages,
    // logs and callbacks below run.
    if (_server_client_append(client, PACKET_ASSETS_END, nullptr, 0) && !net_stream_flush(&client->stream, nullptr)) {
        _server_client_close(client);
    }
    // A playing client that asked again gets the assets, the registries and the end of assets, not a
    // second join.
    bool joins = client->state == SERVER_CLIENT_SYNCING && !client->closed.load();
    uint8_t player_uuid[16];
    uint8_t client_uuid[16];
    char name[64];
    if (joins) {
        // Must come before the PLAYER_JOIN loop below, which takes only playing clients and looks
        // for this one among them.
        client->state = SERVER_CLIENT_PLAYING;
    }
    // Copied so that the messages and callbacks below can run without the mutex and address the
    // player by identity.
    memcpy(player_uuid, client->player_uuid, 16);
    memcpy(client_uuid, client->client_uuid, 16);
    string_copy(name, client->name, sizeof(name));
    thread_mutex_unlock(&network->mutex);
    if (!joins) {
        return;
    }
    if (client->god_mode.load()) {
        uint8_t on = 1;
        server_network_send_reliable(network, player_uuid, PACKET_GODMODE, &on, 1);
    }
    if (network->config.player_ready) {
        network->config.player_ready(player_uuid, client_uuid, name, network->config.player_ready_user);
    }
    char *motd = config_string_get("server.motd");
    if (motd && motd[0]) {
        _server_message_to_uuid(network, player_uuid, 0, nullptr, motd);
    }
    // Outside the condition, because an empty string from the configuration has to be freed as
    // well.
    mem_free(motd);

    char text[_JOIN_MESSAGE_MAX + 1];
    core_snprintf(text, sizeof(text), "<c #8f8>%s</c> joined the game", name);
    _server_message_broadcast(network, 0, nullptr, text);
    char line[_CHAT_LINE_MAX + 1];
    // The same text without the color tag. A name has at most 63 characters here, so the line
    // reaches 79 and fits.
    core_snprintf(line, sizeof(line), "%s joined the game", name);
    logger_log(LOG_INFO, "Chat", "%s", line);
    text_console_print(line);

    // PLAYER_JOIN: the newcomer to everyone already playing, then everyone already playing to him.
    std::vector<packet_player_join_t> others;
    packet_player_join_t own;
    // Stays false if the connection closed while the callback and messages above ran; then nobody
    // is told of the newcomer.
    bool present = false;
    thread_mutex_lock(&network->mutex);
    // push_back can throw when memory runs out, and the mutex is locked by hand. Catching here
    // makes sure the unlock below is reached.
    try {
        for (uint32_t i = 0; i < network->client_count; ++i) {
            const server_client_t *other = network->clients[i];
            if (other->state != SERVER_CLIENT_PLAYING || other->closed.load()) {
                continue;
            }
            packet_player_join_t record;
            memset(&record, 0, sizeof(record));
            memcpy(record.player_uuid.bytes, other->player_uuid, 16);
            string_copy(record.name, other->name, sizeof(record.name));
            record.x = other->x;
            record.y = other->y;
            record.z = other->z;
            record.yaw = other->yaw;
            record.pitch = other->pitch;
            record.dimension = other->dimension;
            if (other == client) {
                own = record;
                present = true;
            } else {
                others.push_back(record);
            }
        }
    } catch (...) {
        present = false;
    }
    thread_mutex_unlock(&network->mutex);
    // The records were collected under the mutex and are sent after it. With three others playing,
    // each of them gets one PLAYER_JOIN and the newcomer gets three.
    if (!present) {
        return;
    }
    uint8_t memory[SERVER_REPLY_BUFFER];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    if (packet_player_join_write(&buffer, &own)) {
        _server_broadcast_except(network, player_uuid, PACKET_PLAYER_JOIN, memory, buffer.position);
    }
    for (const packet_player_join_t &record : others) {
        // Starts the shared buffer again for each record; otherwise the next body would be written
        // behind the previous one.
        net_buffer_write_init(&buffer, memory, sizeof(memory));
        packet_player_join_write(&buffer, &record);
        _server_client_respond(network, client, PACKET_PLAYER_JOIN, &buffer);
    }
}

// Replaces the whole status, so no text or fraction of the previous step survives. While the
// server is marked ready, clients are still sent the ready status, so a reload has to clear that
// mark first.
void server_network_loading_set(server_network_t *network, uint16_t step, uint16_t total, const char *text_key) {
    if (!network) {
        return;
    }
    thread_mutex_lock(&network->mutex);
    memset(&network->status, 0, sizeof(network->status));
    network->status.status = PACKET_STATUS_LOADING_STEP;
    network->status.step = step;
    network->status.total = total;
    network->status.progress = -1.0f;
    string_copy(network->status.text, text_key ? text_key : "", sizeof(network->status.text));
    thread_mutex_unlock(&network->mutex);
    logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Loading step %u/%u: %s", step, total, text_key ? text_key : "");
    // Called after the unlock, because the broadcast takes the mutex itself.
    _server_status_broadcast(network);
}

void server_network_progress_set(server_network_t *network, const char *text_key, float fraction) {
    if (!network) {
        return;
    }
    thread_mutex_lock(&network->mutex);
    // Step and total are left as the last loading step set them, so a fraction of 0.5 reads as
    // half of that step.
    network->status.status = PACKET_STATUS_LOADING_PROGRESS;
    network->status.progress = fraction;
    // A null or empty key keeps the text already shown, so a caller can update the fraction alone.
    if (text_key && text_key[0]) {
        string_copy(network->status.text, text_key, sizeof(network->status.text));
    }
    thread_mutex_unlock(&network->mutex);
    _server_status_broadcast(network);
}

// Going ready leaves the stored status as it is, since _server_status_write ignores it from then
// on. Going busy makes it visible again, as a loading step without a fraction.
void server_network_ready_set(server_network_t *network, bool ready) {
    if (!network) {
        return;
    }
    thread_mutex_lock(&network->mutex);
    network->ready = ready ? 1 : 0;
    if (!ready) {
        network->status.status = PACKET_STATUS_LOADING_STEP;
        network->status.progress = -1.0f;
        if (!network->status.text[0]) {
            string_copy(network->status.text, _DEFAULT_STATUS_TEXT, sizeof(network->status.text));
        }
    }
    thread_mutex_unlock(&network->mutex);
    logger_log(LOG_INFO, SERVER_NETWORK_TAG,
               ready ? "Server ready — clients may sync assets" : "Server busy — clients return to loading");
    _server_status_broadcast(network);
}
