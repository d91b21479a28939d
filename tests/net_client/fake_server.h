// A small game server on loopback for the client session's tests: one TCP listener and one UDP socket on the
// same port of 127.0.0.1, run by its own thread, speaking the real codec (net/packet.h, net/stream.h).
//
// By default it plays the server's side of a session: it answers the handshake, says it is ready with the
// checksum of its bundles, answers ASSETS_REQUEST the way a server does (only what the client lacks, obsolete
// values for what it dropped), sends the registry table and ASSETS_END, then the join sends (dimension info,
// world time, inventory, dropped items, a climate region and its weather, other players), answers chunk
// requests with generated chunks, turns block actions into BLOCK_UPDATE broadcasts, answers PING on the stream
// and as datagrams, and relays PLAYER_MOVE datagrams to the other players as PLAYER_STATE datagrams.
//
// A test changes that through the configuration (with_config) and the intercept hook, and injects whatever it
// likes (frames, raw bytes, datagrams from the server's port or from another one). Everything received is
// recorded. Every method is safe from the test thread while the server thread runs.
#pragma once

#include "engine/platform/socket.h"
#include "engine/platform/uuid.h"
#include "net/packet.h"
#include "net/stream.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct thread_t;
struct net_buffer_t;

// Block indices of the generated world: stone below, air (the dimension's empty block, a gas) above.
constexpr uint16_t FAKE_STONE = 1;
constexpr uint16_t FAKE_AIR = 2;
// The cell height of the ground in the chunks of y = 0.
constexpr int32_t FAKE_GROUND = 32;

struct FakeBundle {
    std::string name;
    std::string content;
    bool compress = false;
};

class FakeServer;

struct FakeConfig {
    uuid_t world_uuid{{0x6b, 0x1d, 0x34, 0x55, 0x0e, 0x2a, 0x4f, 0x10, 0x8b, 0x44, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}};
    bool answer_handshake = true;
    uint8_t handshake_status = PACKET_JOIN_ACCEPTED;
    bool ready = true; // say ready (SERVER_STATUS 2) after an accepted handshake
    double spawn[3] = {10.5, 40.0, 12.5};
    uint16_t spawn_dimension = 0;
    uint32_t tick_rate = 20;
    uint64_t world_tick = 1000;
    std::vector<FakeBundle> bundles;
    std::vector<uint8_t> registry_sync = {0, 0}; // the REGISTRY_SYNC body
    bool serve_chunks = true;
    bool join_sends = true;
    // Called for every frame and datagram received before the default handling, under the server's lock; true
    // when it handled the packet (no default handling). Sending from it is allowed.
    std::function<bool(FakeServer &server, int conn, uint16_t type, const std::vector<uint8_t> &body, bool datagram)>
        intercept;
};

struct FakePacket {
    int conn; // connection id (0 for a datagram from no known connection)
    uint16_t type;
    std::vector<uint8_t> body;
    bool datagram;
    std::string address; // the sender of a datagram
    uint16_t port = 0;
    uint64_t at_ms = 0; // ms of arrival on the fake's clock (see clock_set)
};

class FakeServer {
public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    bool start();
    void stop();
    uint16_t port() const { return port_; }
    const char *host() const { return "127.0.0.1"; }

    void with_config(const std::function<void(FakeConfig &)> &fn);
    // The clock (ms) that stamps what arrives: the monotonic clock unless a test gives its session's clock, so
    // that arrival times compare with the times the session acted on. Set it before start.
    void clock_set(uint64_t (*now_ms)(void)) { clock_ = now_ms; }

    // Frames to a connection (id from 1).
    bool send(int conn, uint16_t type, const std::vector<uint8_t> &body);
    // The same frame `times` times in a row, as a flooding server sends it.
    bool send_repeated(int conn, uint16_t type, const std::vector<uint8_t> &body, uint32_t times);
    // Bytes exactly as given on a connection's stream (a cut frame, a bad header).
    bool send_raw(int conn, const std::vector<uint8_t> &bytes);
    // A datagram {type, body} to the client's UDP address as learned from its PING datagram, from the server's
    // own UDP port, or (spoofed) from another port of the same address.
    bool datagram(int conn, uint16_t type, const std::vector<uint8_t> &body, bool spoofed = false);
    // A datagram to any address and port, from a socket bound to `from_address` (port chosen by the system).
    bool datagram_to(const char *address, uint16_t port, uint16_t type, const std::vector<uint8_t> &body,
                     const char *from_address);
    // Closes a connection (or every one with 0).
    void drop(int conn);

    std::vector<FakePacket> received(uint16_t type = 0);
    size_t count(uint16_t type);
    void clear_received();
    int last_conn();             // id of the newest connection, 0 for none
    bool udp_known(int conn);    // the connection's UDP address is known (its PING datagram arrived)
    std::string last_password(); // what the last HANDSHAKE_REQUEST carried, for the secret tests
    // The sum of the bundle values of the current bundles (what SERVER_STATUS ready carries).
    uint64_t checksum();

    // Builders shared with the tests.
    static uint64_t bundle_key(const FakeBundle &bundle);
    static std::vector<uint8_t> chunk_data_body(uint16_t dimension, int32_t x, int32_t y, int32_t z, bool compress);
    static std::vector<uint8_t> block_update_body(const packet_block_update_t &update);

    struct Conn;

private:
    static void *thread_main(void *arg);
    void loop();
    void handle(Conn &conn, uint16_t type, const std::vector<uint8_t> &body);
    void handle_datagram(const char *address, uint16_t port, uint16_t type, uint32_t token, const uint8_t *body,
                         uint64_t size);
    void assets_answer(Conn &conn, const std::vector<uint8_t> &body);
    void join_sends(Conn &conn);
    void queue(Conn &conn, uint16_t type, const void *body, size_t size);
    Conn *find(int id);

    std::recursive_mutex mutex_;
    FakeConfig config_;
    socket_t *listener_ = nullptr;
    socket_t *udp_ = nullptr;
    socket_t *spoof_ = nullptr;
    uint16_t port_ = 0;
    thread_t *thread_ = nullptr;
    bool running_ = false;
    std::vector<Conn *> conns_;
    int next_id_ = 1;
    std::vector<FakePacket> received_;
    std::string last_password_;
    uint64_t (*clock_)(void) = nullptr;
};

// A bare second player for the end-to-end tests: connects with blocking calls on the test thread, handshakes,
// syncs without a cache and then sends what a test asks. Works against the fake server and a real one alike.
class FakeClient {
public:
    FakeClient() = default;
    ~FakeClient();
    FakeClient(const FakeClient &) = delete;
    FakeClient &operator=(const FakeClient &) = delete;

    // Connects and runs the session up to the end of the first asset sync; false at the deadline.
    bool join(const char *host, uint16_t port, const uuid_t &uuid, const char *name, uint32_t deadline_ms = 10000);
    bool send(uint16_t type, const std::vector<uint8_t> &body);
    bool datagram(uint16_t type, const std::vector<uint8_t> &body); // with the session token
    // Reads what arrived for up to ms; every frame is kept in frames(). Answers PINGs and keeps the connection alive.
    void pump(uint32_t ms);
    const std::vector<FakePacket> &frames() const { return frames_; }
    // The accepted handshake's response (the spawn, the dimension, the token).
    const packet_handshake_response_t &response() const { return response_; }
    void close();

private:
    bool wait_for(uint16_t type, uint32_t deadline_ms);
    socket_t *tcp_ = nullptr;
    socket_t *udp_ = nullptr;
    net_stream_t stream_{};
    std::string host_;
    uint16_t port_ = 0;
    uint32_t token_ = 0;
    uint64_t keepalive_ms_ = 0; // when pump last sent a keep-alive PING
    packet_handshake_response_t response_{};
    std::vector<FakePacket> frames_;
};

// Body builders for the tests' injections.
std::vector<uint8_t> fake_body(const std::function<bool(net_buffer_t *)> &write, size_t room = 1 << 16);
