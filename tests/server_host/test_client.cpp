/*
 * Drives the game protocol from a test over plain sockets. Received TCP bytes gather in one
 * buffer, and frames are cut from its front once header and body are complete; the handshake, the
 * join steps and the barrier all build on that one reader. Reading consumes frames, so a step that
 * waits for one type drops or records whatever comes before it, and the order of calls decides
 * what a test still gets to see. The stream must be connected before frames are sent, while the
 * UDP socket is made at the first datagram sent. Waits for frames count down to one absolute
 * deadline, so unrelated traffic does not extend them.
 */
#include "server_host/test_client.h"

#include "engine/net/buffer.h"
#include "net/stream.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

uint64_t _now_ms() {
    using namespace std::chrono;
    // The steady clock never jumps, so setting the system time cannot shorten or stretch a
    // deadline.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

sockaddr_in _address(const char *host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

} // namespace

// Port 0 lets the kernel choose a free TCP port, which is then tried for UDP on all interfaces
// while the TCP socket still holds it. Both sockets are closed before returning, so the port is
// found but not reserved.
uint16_t test_free_port() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = _address("127.0.0.1", 0);
        socklen_t length = sizeof(address);
        if (bind(tcp, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            getsockname(tcp, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ::close(tcp);
            continue;
        }
        uint16_t port = ntohs(address.sin_port);
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in twin = _address("0.0.0.0", port);
        bool free = bind(udp, reinterpret_cast<sockaddr *>(&twin), sizeof(twin)) == 0;
        ::close(udp);
        ::close(tcp);
        if (free && port != PACKET_DEFAULT_PORT) {
            return port;
        }
    }
    // 0 tells the caller that none of the 64 attempts gave a usable port.
    return 0;
}

uuid_t test_uuid(uint8_t n) {
    uuid_t uuid;
    memset(uuid.bytes, n, sizeof(uuid.bytes));
    return uuid;
}

TestClient::~TestClient() {
    close();
}

// Closing first also drops buffered input and the end mark, so one object can connect again. The
// source is kept because the UDP socket later binds to the same address.
bool TestClient::connect(uint16_t port, const char *source, int receive_buffer) {
    close();
    source_ = source;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
        return false;
    }
    // Must come before connecting, because TCP settles its window scaling while the connection is
    // being set up.
    if (receive_buffer > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    // Binding before connecting fixes the peer address the server sees; port 0 leaves the source
    // port to the kernel.
    sockaddr_in local = _address(source, 0);
    sockaddr_in remote = _address("127.0.0.1", port);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
        close();
        return false;
    }
    return true;
}

// Each descriptor becomes -1 once closed, so a repeated call, such as the destructor's, leaves it
// alone. Unread bytes go too, or the next connection would start parsing in the middle of an old
// frame.
void TestClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (udp_ >= 0) {
        ::close(udp_);
        udp_ = -1;
    }
    in_.clear();
    eof_ = false;
}

bool TestClient::send_frame(uint16_t type, const void *body, size_t size) {
    if (fd_ < 0) {
        return false;
    }
    std::vector<uint8_t> frame(PACKET_FRAME_HEADER_SIZE + size);
    // The length in the header counts the body alone; next() adds the header size itself when it
    // looks for the end of a frame.
    packet_frame_header_write(frame.data(), static_cast<uint32_t>(size), type);
    // An empty body may come with a null pointer, which memcpy must not be given.
    if (size) {
        memcpy(frame.data() + PACKET_FRAME_HEADER_SIZE, body, size);
    }
    return send_raw(frame.data(), frame.size());
}

bool TestClient::send_raw(const void *bytes, size_t size) {
    if (fd_ < 0) {
        return false;
    }
    const uint8_t *data = static_cast<const uint8_t *>(bytes);
    size_t sent = 0;
    while (sent < size) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return instead of a SIGPIPE that would end the test
        // process.
        ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool TestClient::send_handshake(const char *name, uint8_t id, const char *password, uint32_t version) {
    packet_handshake_request_t request{};
    request.protocol_version = version;
    request.player_uuid = test_uuid(id);
    // snprintf cuts a name or password too long for its field and still terminates it.
    snprintf(request.name, sizeof(request.name), "%s", name);
    snprintf(request.password, sizeof(request.password), "%s", password);
    uint8_t memory[512];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    if (!packet_handshake_request_write(&buffer, &request)) {
        return false;
    }
    return send_frame(PACKET_HANDSHAKE_REQUEST, memory, buffer.position);
}

// True means that a response was decoded, not that the server accepted the player; the caller has
// to look at its status.
bool TestClient::handshake(const char *name, uint8_t id, packet_handshake_response_t *out, const char *password) {
    TestFrame frame;
    if (!send_handshake(name, id, password) || !next_of(PACKET_HANDSHAKE_RESPONSE, &frame, 20000)) {
        return false;
    }
    net_buffer_t reader;
    net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
    return packet_handshake_response_read(&reader, out);
}

uint8_t TestClient::handshake_status() {
    TestFrame frame;
    if (!next_of(PACKET_HANDSHAKE_RESPONSE, &frame)) {
        return 0xFF;
    }
    packet_handshake_response_t response{};
    net_buffer_t reader;
    net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
    EXPECT_TRUE(packet_handshake_response_read(&reader, &response));
    return response.status;
}

// One poll and at most one recv, so true means that some bytes came, not a whole frame. False
// covers a timeout as well as the end of the stream, and eof_ tells the two apart.
bool TestClient::fill(uint32_t timeout_ms) {
    if (fd_ < 0 || eof_) {
        return false;
    }
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout_ms)) <= 0) {
        return false;
    }
    uint8_t chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // 0 is an orderly close by the peer; an error such as a reset counts as the end too.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    in_.insert(in_.end(), chunk, chunk + n);
    return true;
}

// The buffer is checked before the clock, so a complete frame already received is returned even
// with a timeout of 0 or after the server has closed.
bool TestClient::next(TestFrame *out, uint32_t timeout_ms) {
    uint64_t end = _now_ms() + timeout_ms;
    for (;;) {
        if (in_.size() >= PACKET_FRAME_HEADER_SIZE) {
            uint32_t length = 0;
            uint16_t type = 0;
            packet_frame_header_read(in_.data(), &length, &type);
            // A partial frame stays in the buffer untouched: with a body length of 10, nothing is
            // taken until the header and all 10 bytes are there.
            if (in_.size() >= PACKET_FRAME_HEADER_SIZE + length) {
                out->type = type;
                out->body.assign(in_.begin() + PACKET_FRAME_HEADER_SIZE,
                                 in_.begin() + PACKET_FRAME_HEADER_SIZE + length);
                in_.erase(in_.begin(), in_.begin() + PACKET_FRAME_HEADER_SIZE + length);
                return true;
            }
        }
        uint64_t now = _now_ms();
        // The deadline is tested first because the unsigned difference would wrap around once it
        // has passed.
        if (now >= end || !fill(static_cast<uint32_t>(end - now))) {
            return false;
        }
    }
}

// With a timeout of 0, next() looks only at the buffer and never polls, so the socket is drained
// here without waiting before the second try.
bool TestClient::take(TestFrame *out) {
    if (next(out, 0)) {
        return true;
    }
    while (fill(0)) {
    }
    return next(out, 0);
}

// Skipped frames are lost to later calls. The clock is checked first, so unlike next() a timeout
// of 0 fails even when a matching frame is buffered.
bool TestClient::next_of(uint16_t type, TestFrame *out, uint32_t timeout_ms) {
    uint64_t end = _now_ms() + timeout_ms;
    for (;;) {
        uint64_t now = _now_ms();
        if (now >= end || !next(out, static_cast<uint32_t>(end - now))) {
            return false;
        }
        if (out->type == type) {
            return true;
        }
    }
}

bool TestClient::wait_closed(uint32_t timeout_ms) {
    uint64_t end = _now_ms() + timeout_ms;
    while (!eof_) {
        uint64_t now = _now_ms();
        if (now >= end) {
            return false;
        }
        // The end shows only after all pending data has been received; clearing each time keeps
        // the buffer small while the server is still sending.
        in_.clear();
        fill(static_cast<uint32_t>(end - now));
    }
    return true;
}

bool TestClient::send_datagram(uint16_t port, uint16_t type, const uint32_t *token, const void *body, size_t size) {
    // The socket is kept after the first call, so later datagrams leave from the same port and
    // next_datagram() can receive the answers there.
    if (udp_ < 0) {
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = _address(source_.empty() ? "127.0.0.1" : source_.c_str(), 0);
        if (udp_ < 0 || bind(udp_, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
            return false;
        }
    }
    uint8_t datagram[NET_DATAGRAM_MAX];
    uint64_t length = net_datagram_write(datagram, sizeof(datagram), type, token, body, size);
    if (length == 0) {
        return false;
    }
    sockaddr_in remote = _address("127.0.0.1", port);
    return sendto(udp_, datagram, length, 0, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) ==
           static_cast<ssize_t>(length);
}

bool TestClient::next_datagram(std::vector<uint8_t> *out, uint32_t timeout_ms) {
    if (udp_ < 0) {
        return false;
    }
    pollfd entry{udp_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout_ms)) <= 0) {
        return false;
    }
    uint8_t datagram[2048];
    ssize_t n = recv(udp_, datagram, sizeof(datagram), 0);
    // Unlike on the TCP stream, 0 bytes here is a valid empty datagram and not the end.
    if (n < 0) {
        return false;
    }
    out->assign(datagram, datagram + n);
    return true;
}

std::vector<uint8_t> test_body(const std::function<bool(net_buffer_t *)> &write, size_t room) {
    std::vector<uint8_t> memory(room);
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory.data(), memory.size());
    if (!write(&buffer)) {
        return {};
    }
    memory.resize(buffer.position);
    return memory;
}

// A PONG counts only when its body equals that of the PING sent here, so the answer to an earlier
// ping is treated as an ordinary frame and goes into seen.
bool TestClient::barrier(std::vector<TestFrame> *seen, uint32_t timeout_ms) {
    // Clients on several test threads take their marks from one counter.
    static std::atomic<uint64_t> mark{0x5e55000000000000ull};
    uint64_t value = ++mark;
    std::vector<uint8_t> body = test_body([&](net_buffer_t *w) { return packet_ping_write(w, value); });
    if (!send_frame(PACKET_PING, body.data(), body.size())) {
        return false;
    }
    uint64_t end = _now_ms() + timeout_ms;
    for (;;) {
        uint64_t now = _now_ms();
        TestFrame frame;
        if (now >= end || !next(&frame, static_cast<uint32_t>(end - now))) {
            return false;
        }
        if (frame.type == PACKET_PONG && frame.body == body) {
            return true;
        }
        if (seen) {
            seen->push_back(frame);
        }
    }
}

bool TestClient::send_assets_request(uint64_t sum, const std::vector<uint64_t> &values) {
    std::vector<uint64_t> copy = values;
    packet_assets_request_t request{sum, static_cast<uint32_t>(copy.size()), copy.empty() ? nullptr : copy.data()};
    // The room is 8 bytes per value plus 16 for the rest of the body: three values get 40 bytes.
    std::vector<uint8_t> body =
        test_body([&](net_buffer_t *w) { return packet_assets_request_write(w, &request); }, 16 + 8 * copy.size());
    return !body.empty() && send_frame(PACKET_ASSETS_REQUEST, body.data(), body.size());
}

// When the server refuses the player, out still holds its response, so a test can read the reason
// from the status.
bool TestClient::join(const char *name, uint8_t id, packet_handshake_response_t *out, std::vector<TestFrame> *seen) {
    return handshake(name, id, out) && out->status == PACKET_JOIN_ACCEPTED && enter(seen);
}

// One deadline of 20 seconds covers both waits. Frames that pass while waiting for the ready
// status are dropped; seen gets those read after the assets request, ASSETS_END included.
bool TestClient::enter(std::vector<TestFrame> *seen, bool ready_seen) {
    uint64_t end = _now_ms() + 20000;
    bool ready = ready_seen;
    while (!ready) {
        uint64_t now = _now_ms();
        TestFrame frame;
        if (now >= end || !next_of(PACKET_SERVER_STATUS, &frame, static_cast<uint32_t>(end - now))) {
            return false;
        }
        packet_server_status_t status{};
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        ready = packet_server_status_read(&reader, &status) && status.status == PACKET_STATUS_READY;
    }
    if (!send_assets_request(0, {})) {
        return false;
    }
    for (;;) {
        uint64_t now = _now_ms();
        TestFrame frame;
        if (now >= end || !next(&frame, static_cast<uint32_t>(end - now))) {
            return false;
        }
        if (seen) {
            seen->push_back(frame);
        }
        if (frame.type == PACKET_ASSETS_END) {
            return true;
        }
    }
}
