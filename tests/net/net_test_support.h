// Shared by the wire protocol tests: an independent little-endian byte builder for expected bodies, codec
// round-trip helpers and a connected pair of non-blocking stream sockets.
#pragma once

#include "engine/net/buffer.h"
#include "engine/platform/socket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Expected wire bytes, written field by field as the protocol describes them (not through the byte buffer).
struct Wire {
    std::vector<uint8_t> bytes;

    Wire &u8(uint64_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Wire &u16(uint64_t v) { return u8(v).u8(v >> 8); }
    Wire &u32(uint64_t v) { return u16(v).u16(v >> 16); }
    Wire &u64(uint64_t v) { return u32(v).u32(v >> 32); }
    Wire &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Wire &f32(float v) {
        uint32_t bits;
        memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Wire &f64(double v) {
        uint64_t bits;
        memcpy(&bits, &v, 8);
        return u64(bits);
    }
    Wire &raw(const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    Wire &raw(const std::string &s) { return raw(s.data(), s.size()); }
    Wire &str(const std::string &s) { return u16(s.size()).raw(s); }
    Wire &blob(const std::string &s) { return u32(s.size()).raw(s); }
    Wire &fill(size_t n, uint8_t v) {
        bytes.insert(bytes.end(), n, v);
        return *this;
    }
    size_t size() const { return bytes.size(); }
};

// Writes with a codec writer into a roomy buffer; the bytes, or nothing with *ok false.
template <typename Fn> std::vector<uint8_t> encode(Fn &&write, bool *ok = nullptr, size_t room = 1 << 16) {
    std::vector<uint8_t> out(room);
    net_buffer_t w;
    net_buffer_write_init(&w, out.data(), out.size());
    const bool done = write(&w);
    if (ok) {
        *ok = done && net_buffer_ok(&w);
    }
    out.resize(done && net_buffer_ok(&w) ? w.position : 0);
    return out;
}

// Reads with a codec reader from the bytes; the reader's result.
template <typename Fn> bool decode(const std::vector<uint8_t> &bytes, Fn &&read) {
    net_buffer_t r;
    net_buffer_read_init(&r, bytes.data(), bytes.size());
    return read(&r);
}

// True when every byte of the record is zero (a refused reader leaves its record so).
template <typename T> bool all_zero(const T &record) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    for (size_t i = 0; i < sizeof(T); ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// A connected pair of non-blocking local stream sockets, wrapped as the socket layer's records (owned here,
// never passed to socket_destroy).
struct SocketPair {
    socket_t a{-1, SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP};
    socket_t b{-1, SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP};

    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            a.fd = fds[0];
            b.fd = fds[1];
        }
    }
    ~SocketPair() {
        close_a();
        close_b();
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    bool ok() const { return a.fd >= 0 && b.fd >= 0; }
    void close_a() {
        if (a.fd >= 0) {
            ::close(a.fd);
            a.fd = -1;
        }
    }
    void close_b() {
        if (b.fd >= 0) {
            ::close(b.fd);
            b.fd = -1;
        }
    }

    // Raw bytes into b (so that a stream on a receives them); all of them or the test fails.
    void send_b(const std::vector<uint8_t> &bytes) { send_b(bytes.data(), bytes.size()); }
    void send_b(const void *p, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t k = ::send(b.fd, static_cast<const uint8_t *>(p) + done, n - done, MSG_NOSIGNAL);
            ASSERT_GT(k, 0) << "the socket pair took no more bytes";
            done += static_cast<size_t>(k);
        }
    }
    // Everything that waits on b (sent by a stream on a).
    std::vector<uint8_t> drain_b() {
        std::vector<uint8_t> out;
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t k = ::recv(b.fd, chunk, sizeof chunk, 0);
            if (k <= 0) {
                return out;
            }
            out.insert(out.end(), chunk, chunk + k);
        }
    }
    // Fills a's outgoing side until the kernel takes no more; returns the bytes that went in.
    size_t fill_a() {
        static const uint8_t junk[4096] = {};
        size_t total = 0;
        for (;;) {
            const ssize_t k = ::send(a.fd, junk, sizeof junk, MSG_NOSIGNAL);
            if (k <= 0) {
                return total;
            }
            total += static_cast<size_t>(k);
        }
    }
};
