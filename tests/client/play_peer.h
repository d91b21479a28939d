// A second player for the play test, speaking the game protocol directly: one TCP connection with framed
// packets that joins like a client (handshake, ready status, assets) and then only collects what the server
// sends it, on a thread of its own that also pings, so that long frames of the first player never let the server
// time it out. Every wait is bounded.
#pragma once

#include "engine/platform/thread.h"
#include "engine/platform/uuid.h"
#include "net/packet.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct PeerFrame {
    uint16_t type = 0;
    std::vector<uint8_t> body;
};

class PlayPeer {
public:
    PlayPeer() = default;
    ~PlayPeer();
    PlayPeer(const PlayPeer &) = delete;
    PlayPeer &operator=(const PlayPeer &) = delete;

    // Connects to 127.0.0.1:port, joins as the player and starts listening; false when any step fails, or when
    // the join goes 30 s without progress (a byte from the server, or processor time the server process with
    // the id server_pid used; see ProgressBound).
    bool join(uint16_t port, const uuid_t &uuid, const char *name, int server_pid = 0);
    void close();
    // A copy of every frame received since the join.
    std::vector<PeerFrame> received();

private:
    static void *_listen(void *self);
    void pump();
    bool send_frame(uint16_t type, const void *body, size_t size);
    bool next(PeerFrame *out, uint32_t timeout_ms);
    bool fill(uint32_t timeout_ms);
    int fd_ = -1;
    uint64_t last_ping_ms_ = 0;
    std::vector<uint8_t> in_;
    uint64_t received_bytes_ = 0;
    std::vector<PeerFrame> frames_; // under mutex_
    thread_mutex_t mutex_{};
    bool mutex_ready_ = false;
    thread_t *thread_ = nullptr;
    std::atomic<bool> stop_{false};
};
