// Shared by the benchmark programs that talk to the server networking over loopback: ports, client sockets,
// whole sends and reads, and the handshake request a client opens with.
#pragma once

#include "engine/net/buffer.h"
#include "net/packet.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// A TCP port on 127.0.0.1 that was free when asked.
inline uint16_t bench_free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A socket listening on 127.0.0.1 at a port of the system's choice, which is stored in *port.
inline int bench_listen(int backlog, uint16_t *port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    listen(listener, backlog);
    *port = ntohs(address.sin_port);
    return listener;
}

// A connected loopback socket with the options a client sets, or -1; closing it resets the connection, so that
// the many short connections of a run leave nothing in TIME_WAIT.
inline int bench_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool bench_send_all(int fd, const uint8_t *bytes, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

inline bool bench_recv_all(int fd, uint8_t *bytes, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = recv(fd, bytes + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// A HANDSHAKE_REQUEST frame for the player number n: its UUID holds n and ends in uuid_tag, its name is the
// prefix followed by n, so that the players of different benchmarks never meet.
inline std::vector<uint8_t> bench_handshake_frame(uint32_t n, uint8_t uuid_tag, const char *name_prefix) {
    packet_handshake_request_t request{};
    request.protocol_version = PACKET_PROTOCOL_VERSION;
    memcpy(request.player_uuid.bytes, &n, sizeof(n));
    request.player_uuid.bytes[15] = uuid_tag;
    snprintf(request.name, sizeof(request.name), "%s%u", name_prefix, n);
    std::vector<uint8_t> frame(512);
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, frame.data() + PACKET_FRAME_HEADER_SIZE, frame.size() - PACKET_FRAME_HEADER_SIZE);
    packet_handshake_request_write(&buffer, &request);
    packet_frame_header_write(frame.data(), static_cast<uint32_t>(buffer.position), PACKET_HANDSHAKE_REQUEST);
    frame.resize(PACKET_FRAME_HEADER_SIZE + buffer.position);
    return frame;
}
