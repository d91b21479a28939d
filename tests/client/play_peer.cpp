/*
 * Joins a server over TCP on the caller's thread, then hands the socket to a listener thread.
 * fill() appends what the socket holds to in_, next() cuts whole frames off its front, and join()
 * answers them or pump() stores them in frames_. While the thread runs, it alone uses fd_ and in_;
 * frames_ is shared under mutex_. received() returns frames only between a successful join() and
 * close().
 */
#include "play_peer.h"

#include "engine/net/buffer.h"
#include "engine/platform/time.h"
#include "support/child_process.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

PlayPeer::~PlayPeer() {
    close();
}

// The thread is joined first because it still uses the mutex and the socket. Each step resets its
// own member, so a repeated call, or one after a join() that stopped halfway, releases nothing
// twice.
void PlayPeer::close() {
    if (thread_) {
        stop_.store(true);
        thread_join(thread_, nullptr);
        thread_ = nullptr;
    }
    if (mutex_ready_) {
        thread_mutex_destroy(&mutex_);
        mutex_ready_ = false;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Half a frame left here would be read as the start of the next connection's stream.
    in_.clear();
}

bool PlayPeer::send_frame(uint16_t type, const void *body, size_t size) {
    std::vector<uint8_t> frame(PACKET_FRAME_HEADER_SIZE + size);
    packet_frame_header_write(frame.data(), static_cast<uint32_t>(size), type);
    if (size) {
        memcpy(frame.data() + PACKET_FRAME_HEADER_SIZE, body, size);
    }
    size_t sent = 0;
    while (sent < frame.size()) {
        // One send may take only part of the frame. MSG_NOSIGNAL turns a closed connection into an
        // error return instead of a SIGPIPE, which would end the test process.
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// False means that no data came or that the connection is gone; only in the second case is fd_ -1,
// which is how join() tells them apart.
bool PlayPeer::fill(uint32_t timeout_ms) {
    if (fd_ < 0) {
        return false;
    }
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout_ms)) <= 0) {
        return false;
    }
    uint8_t chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) {
        ::close(fd_); // the server ended the connection; the listener stops
        fd_ = -1;
        return false;
    }
    in_.insert(in_.end(), chunk, chunk + n);
    received_bytes_ += static_cast<uint64_t>(n);
    return true;
}

bool PlayPeer::next(PeerFrame *out, uint32_t timeout_ms) {
    const uint64_t end = time_monotonic_ms_get() + timeout_ms;
    for (;;) {
        // A frame starts at the front of in_ on every pass. With 3 bytes of a following frame
        // behind this one, the erase below leaves those 3 in front.
        if (in_.size() >= PACKET_FRAME_HEADER_SIZE) {
            uint32_t length = 0;
            uint16_t type = 0;
            packet_frame_header_read(in_.data(), &length, &type);
            if (in_.size() >= PACKET_FRAME_HEADER_SIZE + length) {
                out->type = type;
                out->body.assign(in_.begin() + PACKET_FRAME_HEADER_SIZE,
                                 in_.begin() + PACKET_FRAME_HEADER_SIZE + length);
                in_.erase(in_.begin(), in_.begin() + PACKET_FRAME_HEADER_SIZE + length);
                return true;
            }
        }
        // Buffered frames are served before the clock counts, so a timeout of 0 drains in_ without
        // reading the socket. With 1000 ms asked and 300 gone, fill() waits at most 700.
        const uint64_t now = time_monotonic_ms_get();
        if (now >= end || !fill(static_cast<uint32_t>(end - now))) {
            return false;
        }
    }
}

bool PlayPeer::join(uint16_t port, const uuid_t &uuid, const char *name, int server_pid) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
        close();
        return false;
    }
    packet_handshake_request_t request{};
    request.protocol_version = PACKET_PROTOCOL_VERSION;
    request.player_uuid = uuid;
    snprintf(request.name, sizeof(request.name), "%s", name);
    uint8_t memory[512];
    net_buffer_t writer;
    net_buffer_write_init(&writer, memory, sizeof(memory));
    if (!packet_handshake_request_write(&writer, &request) ||
        !send_frame(PACKET_HANDSHAKE_REQUEST, memory, writer.position)) {
        return false;
    }
    // A server slowed by a sanitizer on a loaded machine takes its time to answer, working all the while.
    ProgressBound bound(server_pid, 30000);
    bool accepted = false, ready = false, requested = false;
    while (!bound.over(received_bytes_)) {
        PeerFrame frame;
        // One-second slices let the bound be checked while the server is silent.
        if (!next(&frame, 1000)) {
            if (fd_ < 0) {
                return false;
            }
            continue;
        }
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        if (frame.type == PACKET_HANDSHAKE_RESPONSE) {
            packet_handshake_response_t response{};
            accepted = packet_handshake_response_read(&reader, &response) && response.status == PACKET_JOIN_ACCEPTED;
            if (!accepted) {
                return false;
            }
        } else if (frame.type == PACKET_SERVER_STATUS) {
            packet_server_status_t status{};
            ready = ready || (packet_server_status_read(&reader, &status) && status.status == PACKET_STATUS_READY);
        } else if (frame.type == PACKET_ASSETS_END) {
            // The mutex must exist before the thread that locks it, and stop_ may still be true
            // from an earlier close(). Bytes that arrived behind this frame stay in in_ for the
            // listener.
            mutex_ready_ = thread_mutex_init(&mutex_);
            stop_.store(false);
            thread_ = mutex_ready_ ? thread_create(_listen, this) : nullptr;
            return thread_ != nullptr;
        }
        // The response and the ready status may come in either order; the request goes out once,
        // after both.
        if (accepted && ready && !requested) {
            packet_assets_request_t assets{0, 0, nullptr};
            net_buffer_write_init(&writer, memory, sizeof(memory));
            if (!packet_assets_request_write(&writer, &assets) ||
                !send_frame(PACKET_ASSETS_REQUEST, memory, writer.position)) {
                return false;
            }
            requested = true;
        }
    }
    return false;
}

void PlayPeer::pump() {
    // A player that says nothing is timed out: a ping every second keeps the connection.
    const uint64_t now = time_monotonic_ms_get();
    if (fd_ >= 0 && now - last_ping_ms_ >= 1000) {
        last_ping_ms_ = now;
        uint8_t memory[16];
        net_buffer_t writer;
        net_buffer_write_init(&writer, memory, sizeof(memory));
        if (packet_ping_write(&writer, now)) {
            send_frame(PACKET_PING, memory, writer.position);
        }
    }
    while (fill(0)) {
    }
    PeerFrame frame;
    while (next(&frame, 0)) {
        thread_mutex_lock(&mutex_);
        frames_.push_back(frame);
        thread_mutex_unlock(&mutex_);
    }
}

void *PlayPeer::_listen(void *self) {
    PlayPeer *peer = static_cast<PlayPeer *>(self);
    while (!peer->stop_.load() && peer->fd_ >= 0) {
        peer->pump();
        // The 50 ms limit how long a stop request or a due ping waits on a quiet connection.
        pollfd entry{peer->fd_, POLLIN, 0};
        poll(&entry, 1, 50);
    }
    return nullptr;
}

std::vector<PeerFrame> PlayPeer::received() {
    // Without a successful join(), or after close(), there may be no mutex to lock.
    if (!mutex_ready_) {
        return {};
    }
    thread_mutex_lock(&mutex_);
    std::vector<PeerFrame> copy = frames_;
    thread_mutex_unlock(&mutex_);
    return copy;
}
