/*
 * Runs a small game server on loopback, and a matching client, so that network code can be tested
 * against real sockets. One thread runs loop(), which accepts TCP connections, reads datagrams,
 * passes both to the handlers and flushes the queued replies. Other threads steer it through the
 * public methods, and both sides share the connections, the config and the packet log under one
 * recursive mutex. A join goes in a fixed order: handshake, ready status, asset request, asset
 * end, then a PING datagram that ties the client's UDP address to its TCP connection through the
 * session token.
 */
#include "tests/net_client/fake_server.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/compress.h"
#include "tests/support/chunk_uniform.h"
#include "world/chunk.h"
#include "world/climate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

// One accepted TCP connection, owned by conns_. Handlers and test calls just set closed; the
// object is deleted by loop() at the end of a pass or by stop() after the join, so a pointer stays
// good while the mutex is held.
struct FakeServer::Conn {
    int id = 0;
    socket_t *tcp = nullptr;
    net_stream_t stream{};
    uuid_t uuid{};
    std::string name;
    // Zero until the handshake is read. handle_datagram() never matches a zero token, so a
    // connection that has not joined cannot be taken for the sender.
    uint32_t token = 0;
    bool synced = false; // the first asset sync finished
    bool closed = false;
    std::string udp_address;
    // Zero until a PING datagram with this connection's token arrives. Relayed moves and
    // datagram() skip the connection until then.
    uint16_t udp_port = 0;
};

// Gives the callback a buffer of room bytes and trims the result to what was written. A failed or
// overflowing write yields an empty vector, which looks the same to the caller as a body with no
// bytes.
std::vector<uint8_t> fake_body(const std::function<bool(net_buffer_t *)> &write, size_t room) {
    std::vector<uint8_t> out(room);
    net_buffer_t writer;
    net_buffer_write_init(&writer, out.data(), out.size());
    const bool ok = write(&writer) && net_buffer_ok(&writer);
    out.resize(ok ? writer.position : 0);
    return out;
}

namespace {

// Finds the port the system picked after a bind to port 0. The address holds it in network byte
// order, hence ntohs; 0 means the lookup failed.
uint16_t _local_port(socket_t *socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket->fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Makes tokens predictable and different for each connection: id 3 gets 0x51000003. The large base
// keeps a small id from producing the zero that stands for no token.
uint32_t _token_for(int id) {
    return 0x51000000u + static_cast<uint32_t>(id);
}

} // namespace

// ---- builders

uint64_t FakeServer::bundle_key(const FakeBundle &bundle) {
    // The key depends on the content alone, read as a C string up to its first zero byte. The name
    // comes in later, when net_asset_bundle_key() combines the two.
    return string_hash(bundle.content.c_str()) ^ 0x5bd1e995u;
}

// Builds flat terrain that depends on y alone, where y counts chunks and not blocks. Chunks below
// 0 are all stone, those above 0 all air, and chunk 0 has FAKE_GROUND layers of stone at its
// bottom. Returns an empty body if the chunk cannot be serialized.
std::vector<uint8_t> FakeServer::chunk_data_body(uint16_t dimension, int32_t x, int32_t y, int32_t z, bool compress) {
    chunk_t *chunk = chunk_create({x, y, z});
    const cell_word_t stone = cell_word_make(FAKE_STONE, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t air = cell_word_make(FAKE_AIR, 0, 0, 0, 0, CELL_PHASE_GAS);
    // The uniform fill comes first because it covers the whole chunk; for y == 0 it leaves air,
    // into which the ground layers are then set.
    test_chunk_uniform(chunk, y < 0 ? stone : air);
    if (y == 0) {
        for (int32_t ly = 0; ly < FAKE_GROUND; ++ly) {
            for (int32_t lz = 0; lz < 64; ++lz) {
                for (int32_t lx = 0; lx < 64; ++lx) {
                    chunk_block_set(chunk, lx, ly, lz, stone);
                }
            }
        }
    }
    // Sized for the worst case, since the real length is known only after serializing; it is cut
    // down to the writer's position below.
    std::vector<uint8_t> raw(chunk_serialized_bound(chunk));
    net_buffer_t writer;
    net_buffer_write_init(&writer, raw.data(), raw.size());
    const bool ok = chunk_serialize(chunk, &writer);
    chunk_destroy(chunk);
    if (!ok) {
        return {};
    }
    raw.resize(writer.position);
    uint64_t packed_size = 0;
    uint8_t *packed = compress ? net_compress_alloc(raw.data(), raw.size(), &packed_size) : nullptr;
    // Packed data is used only when it is smaller. The header then carries the raw size, while 0
    // there marks a plain payload: 1000 raw bytes that pack to 1000 or more go out unpacked with a
    // 0.
    const bool use_packed = packed && packed_size < raw.size();
    packet_chunk_data_header_t header{dimension, x, y, z, use_packed ? static_cast<uint32_t>(raw.size()) : 0};
    std::vector<uint8_t> body = fake_body(
        [&](net_buffer_t *w) {
            // The results of both writes can be ignored here because fake_body() checks the
            // writer's state after the callback returns.
            packet_chunk_data_header_write(w, &header);
            net_buffer_write_bytes(w, use_packed ? packed : raw.data(), use_packed ? packed_size : raw.size());
            return true;
        },
        PACKET_CHUNK_DATA_HEADER_SIZE + raw.size() + 64);
    // Freed only now, since the callback above copies from it into the body.
    mem_free(packed);
    return body;
}

std::vector<uint8_t> FakeServer::block_update_body(const packet_block_update_t &update) {
    return fake_body([&](net_buffer_t *w) { return packet_block_update_write(w, &update); });
}

// ---- server

FakeServer::FakeServer() = default;

// The thread holds a raw pointer to this object, so it has to be joined before the members are
// destroyed.
FakeServer::~FakeServer() {
    stop();
}

// Opens TCP and UDP on the same port number, because the client and the discovery answer know a
// single port. The system picks a free TCP port, but the UDP port of that number may be taken, so
// up to 20 pairs are tried.
bool FakeServer::start() {
    for (int attempt = 0; attempt < 20 && !udp_; ++attempt) {
        // Drops the listener of the attempt before, so that the next bind to port 0 can get
        // another number.
        socket_destroy(listener_);
        listener_ = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        // The listener must not block: loop() calls accept until nothing is left, and a blocking
        // call would hang there with the mutex held.
        if (!listener_ || !socket_reuse_addr_set(listener_, true) || !socket_bind(listener_, "127.0.0.1", 0) ||
            !socket_listen(listener_, 16) || !socket_nonblocking_set(listener_, true)) {
            return false;
        }
        port_ = _local_port(listener_);
        socket_t *udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
        if (udp && socket_bind(udp, "127.0.0.1", port_) && socket_nonblocking_set(udp, true)) {
            udp_ = udp;
        } else {
            socket_destroy(udp);
        }
    }
    // A second UDP socket on a port of its own. Datagrams sent from it have the server's address
    // but not its port, which is what datagram() uses for spoofed ones.
    spoof_ = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    if (!udp_ || !spoof_ || !socket_bind(spoof_, "127.0.0.1", 0)) {
        return false;
    }
    // Set before the thread exists, or loop() could see false on its first pass and return at
    // once.
    running_ = true;
    thread_ = thread_create(thread_main, this);
    return thread_ != nullptr;
}

// The flag is set under the mutex, but the mutex is released before the join: loop() has to lock
// it once more to see the flag, so joining with it held would deadlock. After the join nothing
// else runs, and the rest needs no lock. Cleared pointers let the destructor call this again after
// an explicit stop.
void FakeServer::stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        running_ = false;
    }
    if (thread_) {
        thread_join(thread_, nullptr);
        thread_ = nullptr;
    }
    for (Conn *conn : conns_) {
        socket_destroy(conn->tcp);
        net_stream_buffers_free(&conn->stream);
        delete conn;
    }
    conns_.clear();
    socket_destroy(listener_);
    socket_destroy(udp_);
    socket_destroy(spoof_);
    listener_ = udp_ = spoof_ = nullptr;
}

// Runs the callback with the mutex held, so a change never lands in the middle of handling a
// packet. It applies from the next packet on and does not touch replies already queued.
void FakeServer::with_config(const std::function<void(FakeConfig &)> &fn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fn(config_);
}

void *FakeServer::thread_main(void *arg) {
    static_cast<FakeServer *>(arg)->loop();
    return nullptr;
}

// Treats a connection marked closed as gone, even though it may still be in the list. The caller
// must hold the mutex for as long as it uses the result.
FakeServer::Conn *FakeServer::find(int id) {
    for (Conn *conn : conns_) {
        if (conn->id == id && !conn->closed) {
            return conn;
        }
    }
    return nullptr;
}

// Only appends to the outgoing stream; the bytes leave when loop() flushes that connection.
void FakeServer::queue(Conn &conn, uint16_t type, const void *body, size_t size) {
    net_stream_out_append(&conn.stream, type, body, size);
}

// Each pass takes the mutex twice, to build the poll list and to do the work, and waits in between
// without it. That gap is where the test's threads get their turn.
void FakeServer::loop() {
    for (;;) {
        std::vector<socket_poll_entry_t> entries;
        {
            // The socket pointers copied here are used after the lock is released. That holds
            // because other threads only mark connections closed, while the sockets are destroyed
            // by this thread or after it was joined.
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (!running_) {
                return;
            }
            entries.push_back({listener_, SOCKET_POLL_READ, 0});
            entries.push_back({udp_, SOCKET_POLL_READ, 0});
            for (Conn *conn : conns_) {
                // Write readiness is asked for only when bytes are waiting. An idle socket is
                // nearly always writable, so asking every time would end the poll at once and make
                // the thread spin.
                const bool unsent = conn->stream.queued > conn->stream.sent_offset;
                entries.push_back({conn->tcp, SOCKET_POLL_READ | (unsent ? SOCKET_POLL_WRITE : 0), 0});
            }
        }
        // The poll is just a wait: its results are not read, and each socket is tried below. The
        // short timeout also picks up frames that a test queued, or a stop, after the list was
        // built.
        socket_poll(entries.data(), entries.size(), 5);
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (;;) {
            socket_t *accepted = socket_accept(listener_, nullptr, 0, nullptr);
            if (!accepted) {
                break;
            }
            socket_nonblocking_set(accepted, true);
            Conn *conn = new Conn();
            conn->id = next_id_++;
            conn->tcp = accepted;
            conn->stream.socket = accepted;
            conns_.push_back(conn);
        }
        // Reads until the socket has no more. A datagram that net_datagram_read() rejects is
        // dropped without entering the log.
        for (;;) {
            uint8_t buffer[NET_DATAGRAM_MAX];
            char address[64] = "";
            uint16_t port = 0;
            const int64_t n = socket_recv_from(udp_, buffer, sizeof buffer, address, sizeof address, &port);
            if (n < 0) {
                break;
            }
            uint16_t type = 0;
            uint32_t token = 0;
            const uint8_t *body = nullptr;
            uint64_t size = 0;
            if (net_datagram_read(buffer, static_cast<uint64_t>(n), true, &type, &token, &body, &size)) {
                handle_datagram(address, port, type, token, body, size);
            }
        }
        for (size_t i = 0; i < conns_.size(); ++i) {
            Conn *conn = conns_[i];
            if (conn->closed) {
                continue;
            }
            struct Ctx {
                FakeServer *server;
                Conn *conn;
            } ctx{this, conn};
            const int result = net_stream_recv(
                &conn->stream,
                [](uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
                    Ctx *c = static_cast<Ctx *>(user);
                    c->server->handle(*c->conn, type, std::vector<uint8_t>(payload, payload + length));
                    // Stops reading further frames from a connection that its handler has just
                    // closed, for instance after a malformed handshake.
                    return !c->conn->closed;
                },
                &ctx);
            if (result == NET_STREAM_CLOSED) {
                conn->closed = true;
            }
            // Flushing right after reading lets replies leave in the same pass. A connection
            // closed by its handler is not flushed, so what was queued on it is lost. Frames
            // queued for a connection earlier in the list wait for the next pass.
            if (!conn->closed && !net_stream_flush(&conn->stream, nullptr)) {
                conn->closed = true;
            }
        }
        // Removal is a separate step because the handlers above hold references to connections and
        // walk the list themselves. The index moves on only when nothing was erased, since erasing
        // shifts the next connection into slot i.
        for (size_t i = 0; i < conns_.size();) {
            Conn *conn = conns_[i];
            if (conn->closed) {
                socket_destroy(conn->tcp);
                net_stream_buffers_free(&conn->stream);
                delete conn;
                conns_.erase(conns_.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
    }
}

// Logs the datagram, offers it to the intercept callback, then gives the default answer. An
// unknown token is logged as connection 0. The body points into the buffer of loop(), so whatever
// is kept must be copied.
void FakeServer::handle_datagram(const char *address, uint16_t port, uint16_t type, uint32_t token, const uint8_t *body,
                                 uint64_t size) {
    Conn *sender = nullptr;
    for (Conn *conn : conns_) {
        if (!conn->closed && conn->token == token && token != 0) {
            sender = conn;
        }
    }
    const std::vector<uint8_t> bytes(body, body + size);
    received_.push_back(
        {sender ? sender->id : 0, type, bytes, true, address, port, clock_ ? clock_() : time_monotonic_ms_get()});
    // Called with the mutex held; since the mutex is recursive, the callback may use send() and
    // the other methods. Returning true suppresses the default answer, but the packet is already
    // in the log.
    if (config_.intercept && config_.intercept(*this, sender ? sender->id : 0, type, bytes, true)) {
        return;
    }
    // Each PING stores the address again, so a client whose port changes is followed. The PONG
    // returns the same body to where the PING came from.
    if (type == PACKET_PING && sender) {
        sender->udp_address = address;
        sender->udp_port = port;
        uint8_t out[NET_DATAGRAM_MAX];
        const uint64_t n = net_datagram_write(out, sizeof out, PACKET_PONG, nullptr, body, size);
        socket_send_to(udp_, out, n, address, port);
    } else if (type == PACKET_PLAYER_MOVE && sender) {
        packet_player_move_t move;
        net_buffer_t reader;
        net_buffer_read_init(&reader, body, size);
        if (!packet_player_move_read(&reader, &move)) {
            return;
        }
        // A move comes back out as a player state: the same data with the sender's uuid in front.
        // It goes to the other connections whose UDP port is known, and not to the sender.
        packet_player_state_t state{sender->uuid, move};
        std::vector<uint8_t> out = fake_body([&](net_buffer_t *w) { return packet_player_state_write(w, &state); });
        for (Conn *conn : conns_) {
            if (conn != sender && !conn->closed && conn->udp_port) {
                uint8_t datagram[NET_DATAGRAM_MAX];
                const uint64_t n =
                    net_datagram_write(datagram, sizeof datagram, PACKET_PLAYER_STATE, nullptr, out.data(), out.size());
                socket_send_to(udp_, datagram, n, conn->udp_address.c_str(), conn->udp_port);
            }
        }
    } else if (type == PACKET_DISCOVERY_REQUEST) {
        // Needs no known sender, so a client can ask before it connects. The player count is the
        // length of the connection list, whether or not those connections have finished a
        // handshake.
        packet_discovery_response_t response{};
        response.game_port = port_;
        string_copy(response.name, "Fake server", sizeof response.name);
        string_copy(response.description, "A loopback server for tests", sizeof response.description);
        response.players = static_cast<uint16_t>(conns_.size());
        response.max_players = 8;
        std::vector<uint8_t> out =
            fake_body([&](net_buffer_t *w) { return packet_discovery_response_write(w, &response); });
        uint8_t datagram[NET_DATAGRAM_MAX];
        const uint64_t n =
            net_datagram_write(datagram, sizeof datagram, PACKET_DISCOVERY_RESPONSE, nullptr, out.data(), out.size());
        socket_send_to(udp_, datagram, n, address, port);
    }
}

// The TCP counterpart of handle_datagram(), with the same order of log, intercept and default
// answer. A malformed handshake or asset request closes the connection, while a malformed chunk
// request or block action is ignored.
void FakeServer::handle(Conn &conn, uint16_t type, const std::vector<uint8_t> &body) {
    received_.push_back({conn.id, type, body, false, {}, 0, clock_ ? clock_() : time_monotonic_ms_get()});
    if (config_.intercept && config_.intercept(*this, conn.id, type, body, false)) {
        return;
    }
    net_buffer_t reader;
    net_buffer_read_init(&reader, body.data(), body.size());
    switch (type) {
    case PACKET_HANDSHAKE_REQUEST: {
        packet_handshake_request_t request;
        if (!packet_handshake_request_read(&reader, &request)) {
            conn.closed = true;
            return;
        }
        // Identity and token are stored before the config is consulted, so they are set even if
        // the reply is held back or the join is refused.
        last_password_ = request.password;
        conn.uuid = request.player_uuid;
        conn.name = request.name;
        conn.token = _token_for(conn.id);
        if (!config_.answer_handshake) {
            return;
        }
        packet_handshake_response_t response{};
        response.status = config_.handshake_status;
        // A refusal carries the status alone; the other fields, the session token among them, stay
        // zero.
        if (response.status == PACKET_JOIN_ACCEPTED) {
            response.player_uuid = request.player_uuid;
            response.world_uuid = config_.world_uuid;
            response.spawn_x = config_.spawn[0];
            response.spawn_y = config_.spawn[1];
            response.spawn_z = config_.spawn[2];
            response.spawn_dimension = config_.spawn_dimension;
            response.tick_rate = config_.tick_rate;
            response.world_tick = config_.world_tick;
            response.session_token = conn.token;
        }
        std::vector<uint8_t> out =
            fake_body([&](net_buffer_t *w) { return packet_handshake_response_write(w, &response); });
        queue(conn, PACKET_HANDSHAKE_RESPONSE, out.data(), out.size());
        if (response.status == PACKET_JOIN_ACCEPTED) {
            packet_server_status_t status{};
            status.status = PACKET_STATUS_LOADING_STEP;
            status.step = 1;
            status.total = 2;
            status.progress = 0.5f;
            string_copy(status.text, "base:loading.preparing_world", sizeof status.text);
            out = fake_body([&](net_buffer_t *w) { return packet_server_status_write(w, &status); });
            queue(conn, PACKET_SERVER_STATUS, out.data(), out.size());
            // With ready off, the client gets the loading step and nothing after it, so
            // FakeClient::join() runs into its deadline. The ready status brings the checksum of
            // the bundles, which a client can compare with what it holds.
            if (config_.ready) {
                status.status = PACKET_STATUS_READY;
                status.text[0] = '\0';
                status.checksum = checksum();
                out = fake_body([&](net_buffer_t *w) { return packet_server_status_write(w, &status); });
                queue(conn, PACKET_SERVER_STATUS, out.data(), out.size());
            }
        }
        return;
    }
    case PACKET_ASSETS_REQUEST:
        assets_answer(conn, body);
        return;
    case PACKET_PING:
        queue(conn, PACKET_PONG, body.data(), body.size());
        return;
    case PACKET_CHUNK_REQUEST: {
        packet_chunk_request_t request;
        // A request that cannot be read, or one that comes while chunk serving is off, gets no
        // reply at all.
        if (config_.serve_chunks && packet_chunk_request_read(&reader, &request)) {
            std::vector<uint8_t> out = chunk_data_body(request.dimension, request.x, request.y, request.z, true);
            queue(conn, PACKET_CHUNK_DATA, out.data(), out.size());
        }
        return;
    }
    case PACKET_BLOCK_ACTION: {
        packet_block_action_t action;
        if (!packet_block_action_read(&reader, &action)) {
            return;
        }
        packet_block_update_t update{};
        update.x = action.x;
        update.y = action.y;
        update.z = action.z;
        // Op 0 places the block and shape from the action; any other op turns the cell into air
        // with shape 0 in the gas phase. The change is only announced, not stored, so a later
        // chunk request still returns the original terrain.
        update.block = action.op == 0 ? action.block : FAKE_AIR;
        update.shape = action.op == 0 ? action.shape : 0;
        update.phase = action.op == 0 ? CELL_PHASE_SOLID : CELL_PHASE_GAS;
        std::vector<uint8_t> out = block_update_body(update);
        // The sender gets the update too, once it is synced, and so sees its own action confirmed
        // the same way as everyone else's.
        for (Conn *other : conns_) {
            if (other->synced && !other->closed) {
                queue(*other, PACKET_BLOCK_UPDATE, out.data(), out.size());
            }
        }
        return;
    }
    default:
        return;
    }
}

// Adds up one value per bundle, wrapping on overflow, so the order of the bundles does not matter
// and no bundles give 0. Also called by handlers that already hold the mutex, which works because
// it is recursive.
uint64_t FakeServer::checksum() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint64_t sum = 0;
    for (const FakeBundle &bundle : config_.bundles) {
        sum += net_asset_bundle_key(bundle.name.c_str(), bundle_key(bundle));
    }
    return sum;
}

// Answers with the manifest, the pieces of the missing bundles, the registry, the plugin channels
// and the end mark, in that order on one stream. The bundles are compared by a value made from
// name and content, so a changed bundle appears twice: its new value as missing and its old one as
// obsolete.
void FakeServer::assets_answer(Conn &conn, const std::vector<uint8_t> &body) {
    packet_assets_request_t request;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body.data(), body.size());
    if (!packet_assets_request_read_alloc(&reader, &request)) {
        conn.closed = true;
        return;
    }
    const uint64_t sum = checksum();
    std::vector<packet_asset_bundle_t> rows;
    std::vector<std::vector<uint8_t>> stored;
    std::vector<uint64_t> obsolete;
    // A matching sum skips the comparison and leaves the manifest empty. A sum of 0 always leads
    // to the full comparison, even when the server has no bundles and its own sum is 0 as well;
    // each value the client lists is then obsolete.
    if (!(request.sum != 0 && request.sum == sum)) {
        std::vector<uint64_t> ours;
        for (const FakeBundle &bundle : config_.bundles) {
            const uint64_t value = net_asset_bundle_key(bundle.name.c_str(), bundle_key(bundle));
            ours.push_back(value);
            bool has = false;
            for (uint32_t i = 0; i < request.count; ++i) {
                has = has || request.values[i] == value;
            }
            if (has) {
                continue;
            }
            packet_asset_bundle_t row{};
            string_copy(row.name, bundle.name.c_str(), sizeof row.name);
            row.key = bundle_key(bundle);
            row.raw_size = static_cast<uint32_t>(bundle.content.size());
            std::vector<uint8_t> bytes(bundle.content.begin(), bundle.content.end());
            if (bundle.compress) {
                uint64_t packed_size = 0;
                uint8_t *packed = net_compress_alloc(bundle.content.data(), bundle.content.size(), &packed_size);
                bytes.assign(packed, packed + packed_size);
                mem_free(packed);
                row.flags = PACKET_ASSET_COMPRESSED;
            }
            // The number of bytes that really travel. It equals raw_size for a plain bundle and
            // differs from it as a rule when the bundle is compressed.
            row.stored_size = static_cast<uint32_t>(bytes.size());
            // The two lists must grow together: a piece names its bundle by index, and that index
            // is the row in the manifest.
            rows.push_back(row);
            stored.push_back(bytes);
        }
        for (uint32_t i = 0; i < request.count; ++i) {
            bool known = false;
            for (uint64_t value : ours) {
                known = known || value == request.values[i];
            }
            if (!known) {
                obsolete.push_back(request.values[i]);
            }
        }
    }
    // The obsolete values were copied out of the request above, so it can be released before the
    // manifest is written.
    packet_assets_request_free(&request);
    packet_assets_manifest_t manifest{static_cast<uint32_t>(rows.size()), rows.data(),
                                      static_cast<uint32_t>(obsolete.size()), obsolete.data()};
    // The manifest grows with the number of bundles, so it gets 4194304 bytes of room in place of
    // the default.
    std::vector<uint8_t> out =
        fake_body([&](net_buffer_t *w) { return packet_assets_manifest_write(w, &manifest); }, 1 << 22);
    queue(conn, PACKET_ASSETS_MANIFEST, out.data(), out.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        // Cuts a bundle into pieces of at most PACKET_ASSET_CHUNK_MAX bytes: twice that plus one
        // byte makes three pieces, the last with a single byte. The test for offset 0 gives an
        // empty bundle one piece of length 0.
        for (size_t offset = 0; offset < stored[i].size() || offset == 0; offset += PACKET_ASSET_CHUNK_MAX) {
            const size_t length = std::min<size_t>(PACKET_ASSET_CHUNK_MAX, stored[i].size() - offset);
            packet_asset_chunk_t piece{static_cast<uint32_t>(i), static_cast<uint32_t>(offset),
                                       static_cast<uint32_t>(length), stored[i].data() + offset};
            out = fake_body([&](net_buffer_t *w) { return packet_asset_chunk_write(w, &piece); }, length + 64);
            queue(conn, PACKET_ASSETS_CHUNK, out.data(), out.size());
            if (stored[i].empty()) {
                break;
            }
        }
    }
    queue(conn, PACKET_REGISTRY_SYNC, config_.registry_sync.data(), config_.registry_sync.size());
    const uint8_t no_channels[2] = {0, 0};
    queue(conn, PACKET_PLUGIN_CHANNELS, no_channels, sizeof no_channels);
    // Must come last. TCP keeps the order, so a client that sees this frame has received
    // everything before it, and FakeClient::join() waits for exactly that.
    queue(conn, PACKET_ASSETS_END, nullptr, 0);
    // Only the first sync on a connection brings the join packets; a later asset request gets just
    // the assets. The flag is set before join_sends(), and from then on the connection also
    // receives block updates.
    if (!conn.synced) {
        conn.synced = true;
        if (config_.join_sends) {
            join_sends(conn);
        }
    }
}

// Queues the state a client gets on entering the world: dimension, time, inventory, items,
// climate, weather and players. Most values are fixed so that tests can compare them; the
// dimension, tick and regions follow the config.
void FakeServer::join_sends(Conn &conn) {
    const uint16_t dim = config_.spawn_dimension;
    packet_dimension_info_t info{dim, FAKE_AIR, 64, 24000, 8};
    std::vector<uint8_t> out = fake_body([&](net_buffer_t *w) { return packet_dimension_info_write(w, &info); });
    queue(conn, PACKET_DIMENSION_INFO, out.data(), out.size());
    packet_world_time_t time{config_.world_tick, 200, 35};
    out = fake_body([&](net_buffer_t *w) { return packet_world_time_write(w, &time); });
    queue(conn, PACKET_WORLD_TIME, out.data(), out.size());
    packet_player_inventory_t inventory{};
    inventory.count = 1;
    string_copy(inventory.slots[0].slot, "slot.lefthand", sizeof inventory.slots[0].slot);
    string_copy(inventory.slots[0].item, "base:stone", sizeof inventory.slots[0].item);
    inventory.slots[0].count = 12;
    out = fake_body([&](net_buffer_t *w) { return packet_player_inventory_write(w, &inventory); });
    queue(conn, PACKET_PLAYER_INVENTORY, out.data(), out.size());
    const packet_item_spawn_t items[2] = {{7, dim, 11, 33, 12, 0.5f, 0.1f, 0.5f, 1, 0, 3, 4},
                                          {8, dim, 13, 33, 12, 0.5f, 0.1f, 0.5f, 1, 0, 3, 1}};
    out = fake_body([&](net_buffer_t *w) {
        // The count in the header has to match the number of spawns written after it.
        packet_item_spawn_batch_header_write(w, 2);
        return packet_item_spawn_write(w, &items[0]) && packet_item_spawn_write(w, &items[1]);
    });
    queue(conn, PACKET_ITEM_SPAWN_BATCH, out.data(), out.size());
    // The climate region of the spawn and the weather of its blob.
    const int32_t cx = static_cast<int32_t>(config_.spawn[0]) >> 6, cz = static_cast<int32_t>(config_.spawn[2]) >> 6;
    packet_climate_cells_t cells{};
    cells.dimension = dim;
    // Two shifts lead from blocks to chunks of 64 and on to regions of 32 chunks. Spawn x 2100
    // gives chunk 32 and region 1. Shifts round down, so x -65 gives chunk -2 and region -1.
    cells.region_x = cx >> 5;
    cells.region_z = cz >> 5;
    for (uint16_t &climate : cells.climate) {
        climate = 3;
    }
    out = fake_body([&](net_buffer_t *w) { return packet_climate_cells_write(w, &cells); });
    queue(conn, PACKET_CLIMATE_CELLS, out.data(), out.size());
    packet_weather_state_t weather{};
    weather.dimension = dim;
    climate_weather_blob(dim, cx, cz, &weather.blob_x, &weather.blob_z);
    weather.count = 1;
    weather.entries[0] = {3, 5, 900, 4000};
    out = fake_body([&](net_buffer_t *w) { return packet_weather_state_write(w, &weather); });
    queue(conn, PACKET_WEATHER_STATE, out.data(), out.size());
    // The players: each one learns of the other.
    for (Conn *other : conns_) {
        // This connection is already marked synced, so it has to be left out by address. One that
        // is not synced yet is passed over; it announces itself when its own sync ends, so each
        // pair is introduced once.
        if (other == &conn || !other->synced || other->closed) {
            continue;
        }
        packet_player_join_t join{};
        join.player_uuid = other->uuid;
        string_copy(join.name, other->name.c_str(), sizeof join.name);
        join.x = 1;
        join.y = 40;
        join.z = 2;
        join.dimension = dim;
        out = fake_body([&](net_buffer_t *w) { return packet_player_join_write(w, &join); });
        queue(conn, PACKET_PLAYER_JOIN, out.data(), out.size());
        // Only uuid and name are swapped for the second notice; both carry the same fixed
        // position.
        join.player_uuid = conn.uuid;
        string_copy(join.name, conn.name.c_str(), sizeof join.name);
        out = fake_body([&](net_buffer_t *w) { return packet_player_join_write(w, &join); });
        queue(*other, PACKET_PLAYER_JOIN, out.data(), out.size());
    }
}

// True means the frame was queued, not that it has arrived; loop() sends it on a later pass. An
// unknown or closed connection gives false.
bool FakeServer::send(int conn, uint16_t type, const std::vector<uint8_t> &body) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Conn *c = find(conn);
    if (!c) {
        return false;
    }
    return net_stream_out_append(&c->stream, type, body.data(), body.size());
}

// Keeps the mutex for the whole run, so the copies are queued back to back with no other frame
// between them. If an append fails, the earlier copies stay queued. Zero times still reports
// whether the connection exists.
bool FakeServer::send_repeated(int conn, uint16_t type, const std::vector<uint8_t> &body, uint32_t times) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Conn *c = find(conn);
    for (uint32_t i = 0; c && i < times; ++i) {
        if (!net_stream_out_append(&c->stream, type, body.data(), body.size())) {
            return false;
        }
    }
    return c != nullptr;
}

// Sends bytes without framing them, so a test can deliver broken or partial frames. The mutex is
// held until the last byte is out, which keeps loop() from writing into the middle; a long buffer
// therefore needs the peer to keep reading.
bool FakeServer::send_raw(int conn, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Conn *c = find(conn);
    if (!c) {
        return false;
    }
    // Written straight to the socket after whatever is queued.
    net_stream_flush(&c->stream, nullptr);
    size_t done = 0;
    while (done < bytes.size()) {
        const int64_t n = socket_send(c->tcp, bytes.data() + done, bytes.size() - done);
        if (n == SOCKET_WOULD_BLOCK) {
            thread_sleep_ms(1);
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Works only after the client's PING datagram has told the server its UDP address. A spoofed
// datagram leaves through the second socket, so its source port differs from the server's.
bool FakeServer::datagram(int conn, uint16_t type, const std::vector<uint8_t> &body, bool spoofed) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Conn *c = find(conn);
    if (!c || !c->udp_port) {
        return false;
    }
    uint8_t out[NET_DATAGRAM_MAX];
    const uint64_t n = net_datagram_write(out, sizeof out, type, nullptr, body.data(), body.size());
    return socket_send_to(spoofed ? spoof_ : udp_, out, n, c->udp_address.c_str(), c->udp_port) > 0;
}

// Sends from a temporary socket with a port picked by the system. It touches no member, so it
// needs neither the mutex nor a connection, and the caller chooses the source address.
bool FakeServer::datagram_to(const char *address, uint16_t port, uint16_t type, const std::vector<uint8_t> &body,
                             const char *from_address) {
    socket_t *socket = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    bool ok = socket && socket_bind(socket, from_address, 0);
    if (ok) {
        uint8_t out[NET_DATAGRAM_MAX];
        const uint64_t n = net_datagram_write(out, sizeof out, type, nullptr, body.data(), body.size());
        ok = socket_send_to(socket, out, n, address, port) > 0;
    }
    socket_destroy(socket);
    return ok;
}

// Connection 0 stands for all of them. The sockets stay open until loop() removes the marked
// connections at the end of its next pass, so the peer notices slightly later.
void FakeServer::drop(int conn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (Conn *c : conns_) {
        if (conn == 0 || c->id == conn) {
            c->closed = true;
        }
    }
}

// Returns copies, because the thread may add to the log as soon as the mutex is free. Type 0
// selects all packets.
std::vector<FakePacket> FakeServer::received(uint16_t type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<FakePacket> out;
    for (const FakePacket &packet : received_) {
        if (type == 0 || packet.type == type) {
            out.push_back(packet);
        }
    }
    return out;
}

size_t FakeServer::count(uint16_t type) {
    return received(type).size();
}

void FakeServer::clear_received() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    received_.clear();
}

// Connections are kept in the order they were accepted, so the last one is the newest still in the
// list. It may not have sent a handshake yet; 0 means there is none.
int FakeServer::last_conn() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return conns_.empty() ? 0 : conns_.back()->id;
}

// Tells a test when datagram() can reach the client, which happens some time after the client has
// sent its PING.
bool FakeServer::udp_known(int conn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Conn *c = find(conn);
    return c && c->udp_port != 0;
}

std::string FakeServer::last_password() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return last_password_;
}

// ---- client

FakeClient::~FakeClient() {
    close();
}

// Also cleans up after a join() that failed part way, since that returns without closing anything.
void FakeClient::close() {
    socket_destroy(tcp_);
    socket_destroy(udp_);
    tcp_ = udp_ = nullptr;
    net_stream_buffers_free(&stream_);
}

// The client has no thread, so it reads, answers PINGs and sends keep-alives only while this runs.
// The body runs at least once, even for 0 ms.
void FakeClient::pump(uint32_t ms) {
    const uint64_t end = time_monotonic_ms_get() + ms;
    do {
        socket_poll_entry_t entry{tcp_, SOCKET_POLL_READ, 0};
        socket_poll(&entry, 1, 5);
        // Marks where this round's frames begin, so that a PING kept from an earlier round is not
        // answered again.
        const size_t before = frames_.size();
        net_stream_recv(
            &stream_,
            [](uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
                // A client has a single connection, logged here as 1. Only TCP frames end up in
                // this list; the UDP socket is not read here.
                static_cast<FakeClient *>(user)->frames_.push_back(
                    {1, type, std::vector<uint8_t>(payload, payload + length), false, {}, 0, time_monotonic_ms_get()});
                return true;
            },
            this);
        // Like a real client it answers the server's PINGs and sends a keep-alive every 5 s, so that a server
        // slow to sync it (a sanitizer build on a busy machine) does not drop it as idle.
        for (size_t i = before; i < frames_.size(); ++i) {
            if (frames_[i].type == PACKET_PING) {
                net_stream_out_append(&stream_, PACKET_PONG, frames_[i].body.data(), frames_[i].body.size());
            }
        }
        const uint64_t now = time_monotonic_ms_get();
        if (now - keepalive_ms_ >= 5000) {
            keepalive_ms_ = now;
            uint8_t ping[8];
            net_buffer_t writer;
            net_buffer_write_init(&writer, ping, sizeof ping);
            packet_ping_write(&writer, time_monotonic_us_get());
            net_stream_out_append(&stream_, PACKET_PING, ping, writer.position);
        }
        // Comes after the answers and the keep-alive are queued, so they leave in the same round.
        net_stream_flush(&stream_, nullptr);
    } while (time_monotonic_ms_get() < end);
}

// Searches from the first frame ever received, so one that arrived before the call counts, and
// waiting twice for the same type returns at once the second time. A deadline of 0 gives false
// without looking.
bool FakeClient::wait_for(uint16_t type, uint32_t deadline_ms) {
    const uint64_t end = time_monotonic_ms_get() + deadline_ms;
    size_t seen = 0;
    while (time_monotonic_ms_get() < end) {
        pump(10);
        for (; seen < frames_.size(); ++seen) {
            if (frames_[seen].type == type) {
                return true;
            }
        }
    }
    return false;
}

// Goes through the whole join and blocks until it is done. The deadline applies to each of the
// three waits separately, so 1000 ms can add up to about 3000 ms before it fails.
bool FakeClient::join(const char *host, uint16_t port, const uuid_t &uuid, const char *name, uint32_t deadline_ms) {
    host_ = host;
    port_ = port;
    tcp_ = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    udp_ = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
    // The connect runs while the socket still blocks, so its result is final. Only then is the
    // socket made non-blocking, as pump() needs it.
    if (!tcp_ || !udp_ || !socket_connect(tcp_, host, port) || !socket_nonblocking_set(tcp_, true) ||
        !socket_nonblocking_set(udp_, true)) {
        return false;
    }
    stream_.socket = tcp_;
    packet_handshake_request_t request{};
    request.protocol_version = PACKET_PROTOCOL_VERSION;
    request.player_uuid = uuid;
    string_copy(request.name, name, sizeof request.name);
    if (!send(PACKET_HANDSHAKE_REQUEST,
              fake_body([&](net_buffer_t *w) { return packet_handshake_request_write(w, &request); })) ||
        !wait_for(PACKET_HANDSHAKE_RESPONSE, deadline_ms)) {
        return false;
    }
    for (const FakePacket &frame : frames_) {
        if (frame.type == PACKET_HANDSHAKE_RESPONSE) {
            packet_handshake_response_t response;
            net_buffer_t reader;
            net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
            if (!packet_handshake_response_read(&reader, &response) || response.status != PACKET_JOIN_ACCEPTED) {
                return false;
            }
            // Kept because datagrams carry this token, and the server finds their sender by it.
            token_ = response.session_token;
            response_ = response;
        }
    }
    // Wait for the ready status, then fetch everything and wait for the end of the sync.
    const uint64_t end = time_monotonic_ms_get() + deadline_ms;
    bool ready = false;
    // Starts at 0 because the ready status may have arrived together with the handshake reply. It
    // is not reset between rounds, so each frame is checked once.
    size_t seen = 0;
    while (!ready && time_monotonic_ms_get() < end) {
        pump(10);
        for (; seen < frames_.size(); ++seen) {
            packet_server_status_t status;
            net_buffer_t reader;
            net_buffer_read_init(&reader, frames_[seen].body.data(), frames_[seen].body.size());
            ready = ready || (frames_[seen].type == PACKET_SERVER_STATUS &&
                              packet_server_status_read(&reader, &status) && status.status == PACKET_STATUS_READY);
        }
    }
    // A sum of 0 and an empty list claim that the client holds nothing, so the server sends all
    // its bundles.
    packet_assets_request_t assets{0, 0, nullptr};
    if (!ready || !send(PACKET_ASSETS_REQUEST, fake_body([&](net_buffer_t *w) {
                            return packet_assets_request_write(w, &assets);
                        })) ||
        !wait_for(PACKET_ASSETS_END, deadline_ms)) {
        return false;
    }
    // Tell the server where this player's datagrams come from.
    uint8_t ping[8];
    net_buffer_t writer;
    net_buffer_write_init(&writer, ping, sizeof ping);
    packet_ping_write(&writer, time_monotonic_us_get());
    // True means only that the PING was sent. The server learns the address when it handles the
    // datagram, so a test should check udp_known() before relying on it.
    return datagram(PACKET_PING, std::vector<uint8_t>(ping, ping + 8));
}

// Tries to push the frame out at once, without waiting for pump(). It gives up after 1000 rounds
// of at least 1 ms and still returns true; the rest stays queued for the next flush.
bool FakeClient::send(uint16_t type, const std::vector<uint8_t> &body) {
    if (!net_stream_out_append(&stream_, type, body.data(), body.size())) {
        return false;
    }
    for (int i = 0; i < 1000 && stream_.queued > stream_.sent_offset; ++i) {
        if (!net_stream_flush(&stream_, nullptr)) {
            return false;
        }
        thread_sleep_ms(1);
    }
    return true;
}

// Unlike the server's datagrams, which pass null here, the client's carry the session token. A
// written length of 0 counts as failure and nothing is sent.
bool FakeClient::datagram(uint16_t type, const std::vector<uint8_t> &body) {
    uint8_t out[NET_DATAGRAM_MAX];
    const uint64_t n = net_datagram_write(out, sizeof out, type, &token_, body.data(), body.size());
    return n > 0 && socket_send_to(udp_, out, n, host_.c_str(), port_) > 0;
}
