// A small client of the game protocol for loopback tests of the server networking: one TCP connection with
// framed packets (from a chosen loopback source address, so that tests can play several peers) and one UDP
// socket for datagrams. Every wait is bounded.
#pragma once

#include "engine/net/buffer.h"
#include "net/packet.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A free TCP port on 127.0.0.1 (whose UDP twin was free too when asked), for a server under test.
uint16_t test_free_port();

struct TestFrame {
    uint16_t type = 0;
    std::vector<uint8_t> body;
};

class TestClient {
public:
    TestClient() = default;
    ~TestClient();
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;

    // Connects to 127.0.0.1:port from the source address; a receive buffer size above 0 is set first (a
    // small one lets a client that never reads fill the server's backlog quickly).
    bool connect(uint16_t port, const char *source = "127.0.0.1", int receive_buffer = 0);
    void close();
    bool connected() const { return fd_ >= 0; }

    bool send_frame(uint16_t type, const void *body, size_t size);
    // Bytes as they are, for frames cut anywhere.
    bool send_raw(const void *bytes, size_t size);
    // HANDSHAKE_REQUEST with the UUID whose bytes are all `id`.
    bool send_handshake(const char *name, uint8_t id, const char *password = "",
                        uint32_t version = PACKET_PROTOCOL_VERSION);
    // Sends the handshake and reads its response; false when none came in time.
    bool handshake(const char *name, uint8_t id, packet_handshake_response_t *out, const char *password = "");
    // The status of the next HANDSHAKE_RESPONSE, skipping other frames; 0xFF when none came in time.
    uint8_t handshake_status();

    // The next frame, within the time; false at the deadline or when the server closed the connection.
    bool next(TestFrame *out, uint32_t timeout_ms = 5000);
    // The next frame of the type, skipping others; false at the deadline or on close.
    bool next_of(uint16_t type, TestFrame *out, uint32_t timeout_ms = 5000);
    // The next frame when one has arrived, without waiting (for tests that drive many clients from one thread).
    bool take(TestFrame *out);
    // True once a read found the connection closed by the server.
    bool ended() const { return eof_; }
    // True once the server has closed the connection (frames before the end are read and dropped).
    bool wait_closed(uint32_t timeout_ms = 5000);

    // A PING with a fresh value on the stream, then every frame up to its PONG (kept in seen when given):
    // the server handles a connection's frames in order, so everything sent before has been handled.
    bool barrier(std::vector<TestFrame> *seen = nullptr, uint32_t timeout_ms = 10000);
    // Handshakes, waits for the ready status, asks for the assets with an empty cache and reads up to
    // ASSETS_END (the frames read are kept in seen when given). The server must be ready or become so.
    bool join(const char *name, uint8_t id, packet_handshake_response_t *out, std::vector<TestFrame> *seen = nullptr);
    // The same after a handshake: waits for the ready status (unless the client has seen it already), asks for the
    // assets and reads up to ASSETS_END, which takes the client into the game.
    bool enter(std::vector<TestFrame> *seen = nullptr, bool ready_seen = false);
    // ASSETS_REQUEST with the sum and the values.
    bool send_assets_request(uint64_t sum, const std::vector<uint64_t> &values);

    // Datagrams from a UDP socket bound on the client's source address.
    bool send_datagram(uint16_t port, uint16_t type, const uint32_t *token, const void *body, size_t size);
    bool next_datagram(std::vector<uint8_t> *out, uint32_t timeout_ms = 2000);

private:
    bool fill(uint32_t timeout_ms);

    int fd_ = -1;
    int udp_ = -1;
    std::string source_;
    std::vector<uint8_t> in_;
    bool eof_ = false;
};

// A UUID whose bytes are all n.
uuid_t test_uuid(uint8_t n);

// A packet body written by the function into a buffer of the given room; empty when the writer failed.
std::vector<uint8_t> test_body(const std::function<bool(net_buffer_t *)> &write, size_t room = 4096);
