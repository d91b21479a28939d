// Test doubles of the two channel transports, as the client's and the server's network code install them.
//
// The client's double stands for a session with one connection to the server: reliable envelopes leave
// only while it is connected past the handshake, a datagram only when it fits 1,500 bytes with its 6 bytes
// of packet header, and the server is described as "server", playing once the session finished its sync.
// It has no broadcast and no table_changed.
//
// The server's double stands for a set of connected players keyed by UUID: reliable envelopes go to a
// player that is not closing, datagrams to a player with a known UDP port when they fit 1,500 bytes with
// 2 bytes of header; broadcast reaches every such player; table_changed writes the channel table and
// queues it (PLUGIN_CHANNELS) to every player that is not closing.
//
// Each double records what left through it. Its members are called from whatever thread sends.
#pragma once

#include "engine/net/channels.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One envelope that left through a transport.
struct fake_sent_t {
    net_peer_t peer; // the recipient; the zero peer on the client
    bool reliable;
    std::vector<uint8_t> envelope;
};

class FakeClientTransport {
public:
    // Installs the double with net_channels_transport_set; removes it with null.
    void install();
    void remove();
    // Connected past the handshake; synced (the session finished its sync).
    void set_connected(bool connected);
    void set_synced(bool synced);
    std::vector<fake_sent_t> sent();
    void clear_sent();

private:
    static bool _send(void *user, const net_peer_t *peer, uint8_t reliable, const uint8_t *envelope, uint64_t size);
    static bool _peer_info(void *user, const net_peer_t *peer, net_peer_info_t *out);

    std::mutex mutex_;
    bool connected_ = true;
    bool synced_ = true;
    std::vector<fake_sent_t> sent_;
};

class FakeServerTransport {
public:
    void install();
    void remove();
    void player_add(const net_peer_t &peer, const std::string &name, bool playing, bool god_mode, bool udp_known);
    void player_set_closing(const net_peer_t &peer, bool closing);
    // Sends and broadcasts, one record per recipient.
    std::vector<fake_sent_t> sent();
    void clear_sent();
    // Channel tables written by table_changed, one per call.
    std::vector<std::vector<uint8_t>> tables();
    // How many players the last table was queued to.
    size_t last_table_recipients();

private:
    struct Player {
        net_peer_t peer;
        std::string name;
        bool playing;
        bool god_mode;
        bool udp_known;
        bool closing;
    };
    static bool _send(void *user, const net_peer_t *peer, uint8_t reliable, const uint8_t *envelope, uint64_t size);
    static void _broadcast(void *user, uint8_t reliable, const uint8_t *envelope, uint64_t size);
    static bool _peer_info(void *user, const net_peer_t *peer, net_peer_info_t *out);
    static void _table_changed(void *user);

    std::mutex mutex_;
    std::vector<Player> players_;
    std::vector<fake_sent_t> sent_;
    std::vector<std::vector<uint8_t>> tables_;
    size_t last_table_recipients_ = 0;
};
