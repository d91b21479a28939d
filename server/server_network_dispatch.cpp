// What the server does with each frame and datagram a client sends. Runs on the network worker.
#include "server/server_network_internal.h"

#include "console/commands.h"
#include "console/text_console.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/net/channels.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"
#include "server/player_names.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The chat line of the log and the console is cut to this length.
constexpr uint64_t _CHAT_LINE_MAX = 655;

// Echoes the client's time_us unchanged in a PONG, so the client can work out the round trip from
// its own clock and the server keeps nothing. Unlike the gameplay handlers it does not ask for the
// playing state. A body that cannot be read closes the connection.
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

// The connection, in states 1 to 3 and not closed, that a datagram's token, address and port name: the token
// is the connection's, the address its TCP peer's, and the port the one its first datagram came from (learned
// here). The mutex is held.
server_client_t *_client_by_token(server_network_t *network, uint32_t token, const char *address, uint16_t port) {
    // Token 0 names nobody. Without this test a datagram carrying 0 would match a connection whose
    // session_token is still 0.
    if (token == 0) {
        return nullptr;
    }
    for (uint32_t i = 0; i < network->client_count; ++i) {
        server_client_t *client = network->clients[i];
        // A udp_port of 0 means no datagram has been matched yet, so any source port fits the
        // first time. After that the port is fixed: if the first datagram came from port 5000, one
        // from port 5001 with the same token and address finds no client.
        if (_server_client_handshaken(client) && client->session_token == token &&
            string_equals(client->address, address) && (client->udp_port == 0 || client->udp_port == port)) {
            client->udp_port = port;
            return client;
        }
    }
    return nullptr;
}

// Whether a discovery request from the address may be answered now; records the answer when it may.
bool _discovery_admit(server_network_t *network, const char *address) {
    uint64_t now = time_monotonic_ms_get();
    server_discovery_source_t *oldest = nullptr;
    // One pass does two jobs: it looks for the address and remembers the entry answered longest
    // ago, which is the one to overwrite if the address is new and the table is full.
    for (uint32_t i = 0; i < network->discovery_source_count; ++i) {
        server_discovery_source_t &source = network->discovery_sources[i];
        if (string_equals(source.address, address)) {
            // A refused request leaves answered_ms alone, so a source that keeps asking still gets
            // one answer per interval. With an interval of 1000 ms and an answer at 5000, requests
            // at 5400 and 5900 are refused and one at 6000 is answered.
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
    // The table fills up first and only then reuses entries. When it is full the loop above has
    // visited each entry, so oldest is set. A source whose entry is overwritten counts as new the
    // next time it asks.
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
    // The order matters: _discovery_admit records an answer as a side effect, so it comes last. A
    // hidden server or an unreadable request then neither uses up the source's interval nor takes
    // a slot in the table.
    if (!network->config.discoverable || !packet_discovery_request_read(&reader) ||
        !_discovery_admit(network, address)) {
        return;
    }
    packet_discovery_response_t response;
    // Zeroed first, so a field that is not assigned below holds 0 and not whatever was on the
    // stack.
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
    // Stays 0 when the response cannot be written, so a failed encoding and a failed send end in
    // the same warning below. Either way the answer is already recorded, and the source has to
    // wait out its interval before it can try again.
    uint64_t length = 0;
    if (packet_discovery_response_write(&buffer, &response)) {
        length =
            net_datagram_write(datagram, sizeof(datagram), PACKET_DISCOVERY_RESPONSE, nullptr, memory, buffer.position);
    }
    if (length == 0 || socket_send_to(socket, datagram, length, address, port) <= 0) {
        logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Failed to answer discovery request from %s:%u", address, port);
    }
}

// The stored pose and flags the checks read, copied under the mutex.
struct _pose_t {
    uint8_t player_uuid[16];
    char name[64];
    double position[3];
    uint16_t dimension;
    // Comes from an atomic on the client, not from the fields the mutex covers. The handlers use
    // it to skip reach checks and pass it on to the callbacks.
    uint8_t god_mode;
    uint32_t state;
};

// Handlers work on this copy so that callbacks and sends run with the mutex released. Position and
// dimension are read in one locked section, so a writer that holds the mutex cannot slip in
// between them. The copy does not follow later moves: take a new one for each packet.
_pose_t _pose(server_network_t *network, const server_client_t *client) {
    _pose_t pose;
    thread_mutex_lock(&network->mutex);
    memcpy(pose.player_uuid, client->player_uuid, 16);
    string_copy(pose.name, client->name, sizeof(pose.name));
    pose.position[0] = client->x;
    pose.position[1] = client->y;
    pose.position[2] = client->z;
    pose.dimension = client->dimension;
    pose.state = client->state;
    thread_mutex_unlock(&network->mutex);
    // god_mode is atomic, so it needs no lock and is read after the unlock.
    pose.god_mode = client->god_mode.load();
    return pose;
}

// The invalid-packet answer: the warning, then the connection is dropped.
void _invalid(server_client_t *client, const char *what) {
    logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Invalid %s from %s, dropping", what, client->address);
    _server_client_close(client);
}

// The request window of one kind: true when the request may be served. The excess is dropped silently.
bool _window_admit(server_network_t *network, uint64_t *window_ms, uint32_t *count) {
    // A fixed window: the first request opens it with a count of 1, later ones add to the count,
    // and the first one after its end opens the next. With 3 requests per 1000 ms, requests at
    // 100, 200 and 300 pass, one at 400 is refused, and one at 1100 starts afresh.
    uint64_t now = _server_now_ms();
    // A window_ms of 0 means no window was opened yet, which is why a clock reading of 0 is stored
    // as 1 below. Testing now >= *window_ms keeps the unsigned subtraction from wrapping; if the
    // clock has gone back, a new window opens.
    if (*window_ms != 0 && now >= *window_ms && now - *window_ms < network->limits.request_window_ms) {
        ++*count;
        // Refused requests still raise the count but do not move the start of the window, so a
        // client that floods is served again as soon as the window ends.
        return *count <= network->limits.requests_per_window;
    }
    *window_ms = now ? now : 1;
    *count = 1;
    return true;
}

// Chunks are 64 cells wide. The floor is needed for negative coordinates: 130.0 gives chunk 2 and
// -1.0 gives chunk -1, while a plain cast of -1.0 / 64.0 would give 0 and merge the chunks on both
// sides of the origin.
int64_t _chunk_of(double coordinate) {
    return static_cast<int64_t>(std::floor(coordinate / 64.0));
}

// Squared distance from the position to the centre of the cell.
double _reach_sq(const double position[3], int32_t x, int32_t y, int32_t z) {
    // The 0.5 moves from the cell's corner to its centre. From position (0.5, 0.5, 0.5) to cell
    // (3, 4, 0) the differences are 3, 4 and 0, so the result is 25. Callers compare it with a
    // squared limit, which saves the square root.
    double dx = static_cast<double>(x) + 0.5 - position[0];
    double dy = static_cast<double>(y) + 0.5 - position[1];
    double dz = static_cast<double>(z) + 0.5 - position[2];
    return dx * dx + dy * dy + dz * dz;
}

// True when the cell is within 12 blocks (or the player is in god mode); logs and drops otherwise.
bool _reach_12(const server_client_t *client, const _pose_t &pose, int32_t x, int32_t y, int32_t z) {
    // The limit itself is still in reach. The position is the stored one from the pose, not
    // anything the packet says, so a client cannot widen its reach through the edit itself.
    if (pose.god_mode || _reach_sq(pose.position, x, y, z) <= SERVER_REACH_SQ) {
        return true;
    }
    logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Ignoring out-of-reach edit (%d,%d,%d) from %s", x, y, z,
               client->address);
    return false;
}

// Handles both public chat and private messages; the name field of the packet decides which. A bad
// body, an empty text or a client that is not playing is ignored here and the connection stays,
// whereas most other handlers drop it.
void _server_message_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    packet_message_t message;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (client->state != SERVER_CLIENT_PLAYING || !packet_message_read(&reader, &message) || !message.text[0]) {
        return;
    }
    // The sender's name is taken from the server's own record, since the packet's name field holds
    // the recipient.
    _pose_t pose = _pose(network, client);
    // What a client wrote reaches logs, consoles and the other players without control characters or
    // terminal escapes.
    char text[sizeof(message.text)];
    player_text_sanitize(message.text, text, sizeof(text));
    // A text that was not empty in the packet can be empty once it is sanitized, so it is tested a
    // second time.
    if (!text[0]) {
        return;
    }
    // Only this line for the log and the console is cut. The broadcast and the private message
    // pass text at its full length.
    char line[_CHAT_LINE_MAX + 1];
    if (!message.name[0]) {
        core_snprintf(line, sizeof(line), "<%s> %s", pose.name, text);
        // The line goes through "%s" because it holds player text: a percent sign in it would
        // otherwise be read as a format.
        logger_log(LOG_INFO, "Chat", "%s", line);
        text_console_print(line);
        _server_message_broadcast(network, 1, pose.name, text);
        return;
    }
    // The sanitized target is for the printed line only. The lookup below compares the name as it
    // was sent.
    char target[sizeof(message.name)];
    player_text_sanitize(message.name, target, sizeof(target));
    core_snprintf(line, sizeof(line), "<%s -> %s> %s", pose.name, target, text);
    logger_log(LOG_INFO, "Chat", "%s", line);
    text_console_print(line);
    // The rows are allocated by the call and belong to this function, which frees them after the
    // loop.
    net_client_info_t *rows = nullptr;
    uint32_t count = server_network_players_get(network, &rows);
    // The first player with that exact name gets the message and the search stops. If nobody has
    // it, the line is still logged but nothing is sent.
    for (uint32_t i = 0; i < count; ++i) {
        if (string_equals(rows[i].name, message.name)) {
            _server_message_to_uuid(network, rows[i].player_uuid, 1, pose.name, text);
            break;
        }
    }
    mem_free(rows);
}

// The command word of a slash-command line: after leading blanks and slashes, up to the next blank.
void _command_word(const char *line, char *out, size_t capacity) {
    // Blanks and slashes are skipped in any mix, so "/give stone 5" and " / give stone 5" both
    // yield "give", and the operator check sees the same word for both.
    while (*line == ' ' || *line == '\t' || *line == '/') {
        ++line;
    }
    size_t length = 0;
    while (line[length] && line[length] != ' ' && line[length] != '\t' && line[length] != '\n' &&
           line[length] != '\r') {
        ++length;
    }
    // Leaves room for the terminator, so capacity has to be at least 1. With the 32 bytes the
    // caller passes, a word of 40 characters keeps its first 31.
    if (length >= capacity) {
        length = capacity - 1;
    }
    memcpy(out, line, length);
    out[length] = '\0';
}

// Commands that run code or stop the server, and those registered as operator-only.
bool _command_operator_only(const char *word) {
    // These three names are tested before the registry, so they count as operator-only whatever
    // their metadata says or even when they have none.
    if (string_equals(word, "exec") || string_equals(word, "run") || string_equals(word, "quit")) {
        return true;
    }
    // A word without metadata returns false here, and its line goes on to the command_run
    // callback.
    const command_meta_t *meta = commands_get_meta(word);
    return meta && meta->op_only;
}

// A refusal takes two replies under the same request_id: first the text with error set and done
// clear, then an empty one with done set. The second marks the end of the request, so dropping it
// would leave the client without a done frame.
void _command_run_refuse(server_network_t *network, const uint8_t player_uuid[16], uint32_t request_id) {
    const struct {
        uint8_t done;
        uint8_t error;
        const char *text;
    } frames[2] = {{0, 1, "You are not an operator."}, {1, 0, ""}};
    for (const auto &frame : frames) {
        packet_command_run_reply_t reply;
        memset(&reply, 0, sizeof(reply));
        reply.request_id = request_id;
        reply.done = frame.done;
        reply.error = frame.error;
        reply.text = frame.text;
        uint8_t memory[SERVER_REPLY_BUFFER];
        net_buffer_t buffer;
        net_buffer_write_init(&buffer, memory, sizeof(memory));
        // A reply that cannot be written is skipped on its own; the loop still goes on to the
        // other one.
        if (packet_command_run_reply_write(&buffer, &reply)) {
            server_network_send_reliable(network, player_uuid, PACKET_COMMAND_RUN_REPLY, memory, buffer.position);
        }
    }
}

// Passes the request on with the sender's uuid and name from the pose. Nothing is sent back from
// here: request_id goes along so that the callback's side can tie an answer to the request.
void _server_command_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    packet_command_request_t request;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (client->state != SERVER_CLIENT_PLAYING || !packet_command_request_read(&reader, &request)) {
        _invalid(client, "command request");
        return;
    }
    if (network->config.command_request) {
        _pose_t pose = _pose(network, client);
        network->config.command_request(pose.player_uuid, pose.name, request.request_id, request.text,
                                        network->config.command_request_user);
    }
}

// Runs a command line for a player. The first word alone decides whether operator rights are
// needed; the callback then gets the whole line.
void _server_command_run_handle(server_network_t *network, server_client_t *client, const uint8_t *body,
                                uint64_t size) {
    packet_command_run_t run;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (client->state != SERVER_CLIENT_PLAYING || !packet_command_run_read(&reader, &run)) {
        _invalid(client, "command run");
        return;
    }
    // Tested before the operator check, so a server that runs no commands stays silent and does
    // not send a refusal.
    if (!network->config.command_run) {
        return;
    }
    _pose_t pose = _pose(network, client);
    char word[32];
    _command_word(run.line, word, sizeof(word));
    // Without an is_operator callback nobody counts as an operator, and each operator-only word is
    // refused. The callback is asked only for such words.
    if (_command_operator_only(word) &&
        !(network->config.is_operator && network->config.is_operator(pose.player_uuid, pose.name))) {
        logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Non-op '%s' tried to run '/%s', denied", pose.name, word);
        _command_run_refuse(network, pose.player_uuid, run.request_id);
        return;
    }
    // The line is passed as received, leading slashes included, because word was only a copy made
    // for the check.
    network->config.command_run(pose.player_uuid, pose.name, run.request_id, run.line,
                                network->config.command_run_user);
}

// The client asks and the godmode callback decides: its return value, not the requested one, is
// stored and sent back. Without a callback the result is off, whatever was asked.
void _godmode_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    uint8_t requested = 0;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (client->state != SERVER_CLIENT_PLAYING || !packet_godmode_read(&reader, &requested)) {
        _invalid(client, "god-mode request");
        return;
    }
    _pose_t pose = _pose(network, client);
    bool on = false;
    if (network->config.godmode) {
        // The request is reduced to 0 or 1 and passed along with the current mode, so the callback
        // can tell a change from a repeat.
        on = network->config.godmode(pose.player_uuid, pose.name, requested ? 1 : 0, pose.god_mode,
                                     network->config.godmode_user);
        logger_log(LOG_INFO, SERVER_NETWORK_TAG, "God mode %s for %s", on ? "enabled" : "disabled", pose.name);
    }
    // Stored before the reply is sent, so packets handled after this one already see the new mode
    // in their pose.
    client->god_mode.store(on ? 1 : 0);
    uint8_t value = on ? 1 : 0;
    // The reply goes out even when nothing changed, which tells a refused client what its real
    // mode is.
    server_network_send_reliable(network, pose.player_uuid, PACKET_GODMODE, &value, 1);
}

void _rename_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    packet_player_rename_t rename;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (client->state != SERVER_CLIENT_PLAYING || !packet_player_rename_read(&reader, &rename)) {
        _invalid(client, "rename request");
        return;
    }
    // An empty name is ignored without closing the connection, unlike a body that cannot be read.
    if (!rename.name[0]) {
        return;
    }
    _pose_t pose = _pose(network, client);
    // Without a rename callback each non-empty name goes through. With one, a false result leaves
    // the old name in place and the client gets no message from here.
    if (!network->config.rename || network->config.rename(pose.player_uuid, rename.name, network->config.rename_user)) {
        server_network_player_rename(network, pose.player_uuid, rename.name);
    }
}

void _chunk_request_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    packet_chunk_request_t request;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (client->state != SERVER_CLIENT_PLAYING || !packet_chunk_request_read(&reader, &request)) {
        _invalid(client, "chunk request");
        return;
    }
    // The window is charged before the range check, so requests for far chunks use it up as well.
    // Chunk and height requests have separate windows and do not eat into each other.
    if (!_window_admit(network, &client->chunk_window_ms, &client->chunk_count)) {
        return;
    }
    _pose_t pose = _pose(network, client);
    int64_t px = _chunk_of(pose.position[0]);
    int64_t py = _chunk_of(pose.position[1]);
    int64_t pz = _chunk_of(pose.position[2]);
    // Each axis is checked on its own, so the allowed area is a cube of chunks around the player,
    // edges included. A player at x 130 is in chunk 2, so a request for x -3 is 5 chunks away. px,
    // py and pz are 64-bit, so the differences are computed in 64 bits and extreme request values
    // do not overflow.
    if (request.dimension != pose.dimension || std::llabs(request.x - px) > SERVER_CHUNK_RANGE ||
        std::llabs(request.y - py) > SERVER_CHUNK_RANGE || std::llabs(request.z - pz) > SERVER_CHUNK_RANGE) {
        logger_log(LOG_DEBUG, SERVER_NETWORK_TAG,
                   "Ignoring far chunk request (%d,%d,%d dim %u) from %s at chunk (%d,%d,%d dim %u)", request.x,
                   request.y, request.z, request.dimension, client->address, static_cast<int>(px), static_cast<int>(py),
                   static_cast<int>(pz), pose.dimension);
        return;
    }
    // The chunk is not sent from here. The callback learns who asked and for what, and any answer
    // is up to it.
    if (network->config.chunk_request) {
        network->config.chunk_request(pose.player_uuid, request.dimension, request.x, request.y, request.z,
                                      network->config.chunk_request_user);
    }
}

void _height_request_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    packet_height_region_request_t request;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (client->state != SERVER_CLIENT_PLAYING || !packet_height_region_request_read(&reader, &request)) {
        _invalid(client, "height request");
        return;
    }
    if (!_window_admit(network, &client->height_window_ms, &client->height_count)) {
        return;
    }
    _pose_t pose = _pose(network, client);
    int64_t px = _chunk_of(pose.position[0]);
    int64_t pz = _chunk_of(pose.position[2]);
    // As for chunks but without a vertical axis: height belongs to a column, so the player's y
    // plays no part. The region coordinates are compared directly with chunk coordinates.
    if (request.dimension != pose.dimension || std::llabs(request.region_x - px) > SERVER_HEIGHT_RANGE ||
        std::llabs(request.region_z - pz) > SERVER_HEIGHT_RANGE) {
        logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Ignoring far height request (%d,%d dim %u) from %s",
                   request.region_x, request.region_z, request.dimension, client->address);
        return;
    }
    if (network->config.height_request) {
        network->config.height_request(pose.player_uuid, request.dimension, request.region_x, request.region_z,
                                       network->config.height_request_user);
    }
}

// A client predicts its cell edits: one refused for its reach gets the cell's real state back.
void _edit_refused(const server_network_config_t &config, const _pose_t &pose, int32_t x, int32_t y, int32_t z) {
    // Without this callback a refused edit is dropped and the client keeps its predicted cell. The
    // dimension is the player's stored one.
    if (config.edit_refused) {
        config.edit_refused(pose.player_uuid, pose.dimension, x, y, z, config.edit_refused_user);
    }
}

// A shaped or modeled block stands in one of 24 orientations (engine/orient.h).
constexpr uint8_t _ORIENTATION_MAX = 23;

// A layer's orientation is the cell word's form for an unshaped cell: axis (0 Y, 1 X, 2 Z) in bits 0-1, spin in
// bits 2-3, nothing above.
bool _layer_orientation_valid(uint8_t orientation) {
    // For example 0x6 is axis 2 with spin 1 and passes; 0x7 has axis 3, which does not exist, and
    // 0x10 has a bit above the spin, so both are refused.
    return orientation <= 0xF && (orientation & 0x3) != 0x3;
}

// An edit whose orientation is out of its range is refused for everyone: the cell word could not hold it (the
// extra bits would be cut off and the block stored turned some other way). The client gets the cell back.
bool _orientation_admits(const server_network_config_t &config, const server_client_t *client, const _pose_t &pose,
                         bool valid, uint8_t orientation, int32_t x, int32_t y, int32_t z) {
    // The caller does the range test because blocks and layers have different ranges. The
    // orientation itself is needed here only for the log line.
    if (valid) {
        return true;
    }
    logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Ignoring edit (%d,%d,%d) with orientation %u from %s", x, y, z,
               orientation, client->address);
    _edit_refused(config, pose, x, y, z);
    return false;
}

// The edits and interactions: state 3, the body, the reach, then the callback with the player's dimension
// and god mode. A player without god mode changes only what the game's own client can ask for: that client
// always sends the temperature override and the replace flag of a block or layer action as 0, so for him
// they count as 0 (an override would heat the world with any temperature the physics holds, the flag would
// overwrite blocks that are not replaceable); god mode and the server's own edits keep them.
void _edit_handle(server_network_t *network, server_client_t *client, uint16_t type, const uint8_t *body,
                  uint64_t size) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    // Each case tests this before it reads the body, so a client that is not playing is dropped
    // without its packet being parsed.
    bool playing = client->state == SERVER_CLIENT_PLAYING;
    const server_network_config_t &config = network->config;
    switch (type) {
    case PACKET_BLOCK_ACTION: {
        packet_block_action_t action;
        if (!playing || !packet_block_action_read(&reader, &action)) {
            _invalid(client, "block action");
            return;
        }
        _pose_t pose = _pose(network, client);
        // Reach is tested before orientation. Both refusals give the cell back, so the client's
        // prediction is undone whichever test fails.
        if (!_reach_12(client, pose, action.x, action.y, action.z)) {
            _edit_refused(config, pose, action.x, action.y, action.z);
            return;
        }
        if (!_orientation_admits(config, client, pose, action.orientation <= _ORIENTATION_MAX, action.orientation,
                                 action.x, action.y, action.z)) {
            return;
        }
        // Has to run before the callback, which gets a pointer to this same struct. The struct
        // lives on the stack, so that pointer is good only for the length of the call.
        if (!pose.god_mode) {
            action.temperature = 0.0f;
            action.flag = 0;
        }
        if (config.block_action) {
            config.block_action(pose.player_uuid, pose.dimension, &action, pose.god_mode, config.block_action_user);
        }
        return;
    }
    case PACKET_LAYER_ACTION: {
        packet_layer_action_t action;
        if (!playing || !packet_layer_action_read(&reader, &action)) {
            _invalid(client, "layer action");
            return;
        }
        _pose_t pose = _pose(network, client);
        if (!_reach_12(client, pose, action.x, action.y, action.z)) {
            _edit_refused(config, pose, action.x, action.y, action.z);
            return;
        }
        // Layers need their own test: orientation 3 or 16 is fine for a block, whose limit is 23,
        // but not for a layer.
        if (!_orientation_admits(config, client, pose, _layer_orientation_valid(action.orientation), action.orientation,
                                 action.x, action.y, action.z)) {
            return;
        }
        if (!pose.god_mode) {
            action.temperature = 0.0f;
            action.flag = 0;
        }
        if (config.layer_action) {
            config.layer_action(pose.player_uuid, pose.dimension, &action, pose.god_mode, config.layer_action_user);
        }
        return;
    }
    case PACKET_ITEM_USE: {
        packet_item_use_t use;
        if (!playing || !packet_item_use_read(&reader, &use)) {
            _invalid(client, "item use");
            return;
        }
        _pose_t pose = _pose(network, client);
        // Item use has its own reach limit, so _reach_12 does not fit here, but god mode lifts it
        // in the same way and a refusal also gives the cell back.
        if (!pose.god_mode && _reach_sq(pose.position, use.x, use.y, use.z) > SERVER_ITEM_USE_REACH_SQ) {
            logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Ignoring far item use (%d,%d,%d) from %s", use.x, use.y, use.z,
                       client->address);
            _edit_refused(config, pose, use.x, use.y, use.z);
            return;
        }
        if (config.item_use) {
            // This callback also gets the player's position, from the same copy the reach was
            // checked against.
            config.item_use(pose.player_uuid, pose.dimension, &use, pose.god_mode, pose.position, config.item_use_user);
        }
        return;
    }
    case PACKET_ITEM_PLACE: {
        packet_item_place_t place;
        if (!playing || !packet_item_place_read(&reader, &place)) {
            _invalid(client, "item place");
            return;
        }
        _pose_t pose = _pose(network, client);
        // Out of reach means a log line and nothing more; no cell is sent back for this packet.
        if (_reach_12(client, pose, place.x, place.y, place.z) && config.item_place) {
            config.item_place(pose.player_uuid, pose.dimension, &place, pose.god_mode, config.item_place_user);
        }
        return;
    }
    case PACKET_ITEM_PICKUP: {
        packet_item_pickup_t pickup;
        if (!playing || !packet_item_pickup_read(&reader, &pickup)) {
            _invalid(client, "item pickup");
            return;
        }
        // The reach of the other interactions, measured to the cell the stack lies in.
        _pose_t pose = _pose(network, client);
        // The packet names an item id and no cell, so the position has to come from item_locate.
        // In god mode, or without that callback, the reach is not checked and the pickup goes
        // straight on.
        if (!pose.god_mode && config.item_locate) {
            int32_t cell[3] = {0, 0, 0};
            if (!config.item_locate(pose.dimension, pickup.id, pose.position, cell, config.item_locate_user)) {
                logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Ignoring pickup of unknown item %u from %s", pickup.id,
                           client->address);
                return;
            }
            if (!_reach_12(client, pose, cell[0], cell[1], cell[2])) {
                return;
            }
        }
        if (config.item_pickup) {
            // Only the lowest bit of hand counts, so the callback sees 0 or 1: a 3 arrives as 1
            // and a 2 as 0.
            config.item_pickup(pose.player_uuid, pose.dimension, pickup.id, pickup.hand & 1, pickup.count,
                               config.item_pickup_user);
        }
        return;
    }
    case PACKET_BLOCK_PHYSICS_QUERY: {
        packet_block_physics_query_t query;
        if (!playing || !packet_block_physics_query_read(&reader, &query)) {
            _invalid(client, "physics query");
            return;
        }
        // The player's own dimension: the body's is not used.
        _pose_t pose = _pose(network, client);
        if (_reach_12(client, pose, query.x, query.y, query.z) && config.physics_query) {
            config.physics_query(pose.player_uuid, pose.dimension, query.x, query.y, query.z,
                                 config.physics_query_user);
        }
        return;
    }
    case PACKET_BLOCK_ENTITY_INTERACT: {
        packet_block_entity_interact_t interact;
        if (!playing || !packet_block_entity_interact_read(&reader, &interact)) {
            _invalid(client, "block entity interact");
            return;
        }
        _pose_t pose = _pose(network, client);
        // Closing is allowed from any distance, so a player who has walked away can still end the
        // interaction. Every other op has to be in reach.
        bool close = interact.op == PACKET_ENTITY_CLOSE;
        if ((close || _reach_12(client, pose, interact.x, interact.y, interact.z)) && config.entity_interact) {
            config.entity_interact(pose.player_uuid, pose.dimension, &interact, pose.god_mode,
                                   config.entity_interact_user);
        }
        return;
    }
    case PACKET_INVENTORY_SET: {
        packet_inventory_set_t set;
        if (!playing || !packet_inventory_set_read(&reader, &set)) {
            _invalid(client, "inventory set");
            return;
        }
        _pose_t pose = _pose(network, client);
        // Only god mode may set slots directly. From other players the packet is ignored and the
        // connection stays open.
        if (pose.god_mode && config.inventory_set) {
            config.inventory_set(pose.player_uuid, set.slot, set.item, set.count, config.inventory_set_user);
        }
        return;
    }
    // The stream dispatcher sends exactly the types handled above, so nothing it routes here ends
    // up in this branch.
    default:
        return;
    }
}

// The stream's way into _server_player_move_apply, which the datagram path shares. A bad move
// drops the connection here, while a bad datagram is just skipped.
void _player_move_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    packet_player_move_t move;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (client->state != SERVER_CLIENT_PLAYING || !packet_player_move_read(&reader, &move)) {
        _invalid(client, "player move");
        return;
    }
    _server_player_move_apply(network, client, &move);
}

void _plugin_handle(server_network_t *network, server_client_t *client, const uint8_t *body, uint64_t size) {
    if (client->state != SERVER_CLIENT_PLAYING) {
        return;
    }
    net_peer_t peer;
    // Only the uuid is copied under the lock. It is released before net_channels_receive, so the
    // channel's receiver does not run with the mutex held.
    thread_mutex_lock(&network->mutex);
    memcpy(peer.bytes, client->player_uuid, 16);
    thread_mutex_unlock(&network->mutex);
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    net_channels_receive(&peer, &reader);
}

} // namespace

// Handles one frame and returns whether the caller should go on with this client. The context
// carries the network, the client and the running totals of the pass from call to call.
bool _server_stream_packet_handle(uint16_t type, const uint8_t *payload, uint32_t size, void *context) {
    server_packet_context_t *ctx = static_cast<server_packet_context_t *>(context);
    server_network_t *network = ctx->network;
    server_client_t *client = ctx->client;
    switch (type) {
    case PACKET_HANDSHAKE_REQUEST:
        _server_handshake_handle(network, client, payload, size);
        break;
    case PACKET_REGISTRY_SYNC:
        // A known type without a handler: it is logged and the connection stays, while an unknown
        // type closes it in the default branch.
        logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Packet type %u from %s not implemented yet, ignoring", type,
                   client->address);
        break;
    case PACKET_ASSETS_REQUEST:
        _server_assets_request_handle(network, client, payload, size);
        break;
    case PACKET_PING:
        _server_ping_handle(network, client, payload, size);
        break;
    case PACKET_CHUNK_REQUEST:
        _chunk_request_handle(network, client, payload, size);
        break;
    case PACKET_COMMAND_REQUEST:
        _server_command_handle(network, client, payload, size);
        break;
    case PACKET_MESSAGE:
        _server_message_handle(network, client, payload, size);
        break;
    case PACKET_PLAYER_MOVE:
        _player_move_handle(network, client, payload, size);
        break;
    case PACKET_GODMODE:
        _godmode_handle(network, client, payload, size);
        break;
    case PACKET_PLAYER_RENAME:
        _rename_handle(network, client, payload, size);
        break;
    case PACKET_HEIGHT_REGION_REQUEST:
        _height_request_handle(network, client, payload, size);
        break;
    case PACKET_BLOCK_ACTION:
    case PACKET_LAYER_ACTION:
    case PACKET_ITEM_USE:
    case PACKET_ITEM_PLACE:
    case PACKET_ITEM_PICKUP:
    case PACKET_BLOCK_PHYSICS_QUERY:
    case PACKET_BLOCK_ENTITY_INTERACT:
    case PACKET_INVENTORY_SET:
        _edit_handle(network, client, type, payload, size);
        break;
    case PACKET_PLUGIN:
        _plugin_handle(network, client, payload, size);
        break;
    case PACKET_COMMAND_RUN:
        _server_command_run_handle(network, client, payload, size);
        break;
    default:
        logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Unknown packet type %u from %s, dropping", type, client->address);
        _server_client_close(client);
        break;
    }
    ++ctx->frames;
    ctx->bytes += size;
    // The totals are checked after the frame was handled, so the one that reaches a limit is still
    // served and the byte total can end above its limit. With a limit of 64 frames, the 64th call
    // returns false. A client closed by its handler also ends the pass here.
    return _server_client_open(client) && ctx->frames < SERVER_FRAMES_PER_PASS && ctx->bytes < SERVER_BYTES_PER_PASS;
}

void _server_udp_process(server_network_t *network, socket_t *socket) {
    // The bound keeps a steady stream of datagrams from holding the worker in this loop. Skipped
    // datagrams count towards it too.
    for (uint32_t taken = 0; taken < SERVER_DATAGRAMS_PER_PASS; ++taken) {
        uint8_t datagram[NET_DATAGRAM_MAX];
        // 46 bytes hold the longest IPv6 address in text form, terminator included.
        char address[46] = {0};
        uint16_t port = 0;
        int64_t received = socket_recv_from(socket, datagram, sizeof(datagram), address, sizeof(address), &port);
        // A negative result ends the whole pass; a datagram that is too short or cannot be read
        // only moves on to the next one.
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
            // The result is left unused on purpose: the call is made because it stores the
            // sender's port in the matching client. Removing it would stop pings from teaching the
            // server that port.
            _client_by_token(network, token, address, port);
            thread_mutex_unlock(&network->mutex);
            // The sender gets its answer, token or not: a client measures its ping before it joins.
            uint8_t pong_body[8];
            net_buffer_t writer;
            net_buffer_write_init(&writer, pong_body, sizeof(pong_body));
            packet_ping_write(&writer, time_us);
            uint8_t pong[16];
            // The pong carries no token, and a length of 0 means it could not be written, in which
            // case nothing is sent.
            uint64_t length = net_datagram_write(pong, sizeof(pong), PACKET_PONG, nullptr, pong_body, writer.position);
            if (length) {
                socket_send_to(socket, pong, length, address, port);
            }
            break;
        }
        case PACKET_PLAYER_MOVE: {
            packet_player_move_t move;
            net_buffer_t reader;
            net_buffer_read_init(&reader, body, body_size);
            // The body is parsed before the lock to keep the locked part short. The lookup below
            // runs even if this fails, so the port is learned from an unreadable move too.
            bool readable = packet_player_move_read(&reader, &move);
            thread_mutex_lock(&network->mutex);
            server_client_t *client = _client_by_token(network, token, address, port);
            bool playing = client && client->state == SERVER_CLIENT_PLAYING;
            thread_mutex_unlock(&network->mutex);
            // There is no else: an unknown token, a client that is not playing or a broken body
            // only loses this datagram.
            if (playing && readable) {
                _server_player_move_apply(network, client, &move);
            }
            break;
        }
        case PACKET_PLUGIN: {
            thread_mutex_lock(&network->mutex);
            server_client_t *client = _client_by_token(network, token, address, port);
            net_peer_t peer;
            bool playing = false;
            // peer is filled in only when a client was found. playing can become true only in this
            // same block, so an unfilled peer is not used below.
            if (client) {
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
            // No token is asked for, since a discovery request comes from someone who may have no
            // connection yet. The limit per address in _discovery_admit takes its place.
            _discovery_answer(network, socket, body, body_size, address, port);
            break;
        default:
            break;
        }
    }
}
