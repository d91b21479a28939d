/*
 * Stands in for the network below the channels code, once as a client and once as a server, by
 * recording envelopes in memory. Installing hands over static callbacks plus the object itself as
 * the user pointer, so the object must outlive its installation. Callbacks and test-side accessors
 * share state under one mutex per object. What a test sets beforehand, such as connection or
 * player flags, decides whether a send is accepted and recorded or refused.
 */
#include "fakes/fake_channel_transports.h"

#include "engine/net/buffer.h"

#include <cstring>

namespace {

// Largest packet either side sends as one datagram.
constexpr uint64_t _DATAGRAM_MTU = 1500;
// Packet header bytes in front of the envelope in a datagram.
constexpr uint64_t _CLIENT_DATAGRAM_HEADER = 6;
constexpr uint64_t _SERVER_DATAGRAM_HEADER = 2;

} // namespace

// ---- client ---------------------------------------------------------------------------------------------

void FakeClientTransport::install() {
    // Zero-initialised, so the broadcast and table_changed callbacks stay null on the client side.
    net_channels_transport_t transport{};
    transport.send = _send;
    transport.peer_info = _peer_info;
    transport.user = this;
    net_channels_transport_set(&transport);
}

void FakeClientTransport::remove() {
    net_channels_transport_set(nullptr);
}

void FakeClientTransport::set_connected(bool connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = connected;
}

void FakeClientTransport::set_synced(bool synced) {
    std::lock_guard<std::mutex> lock(mutex_);
    synced_ = synced;
}

std::vector<fake_sent_t> FakeClientTransport::sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so a test can walk it while later sends are still being
    // recorded.
    return sent_;
}

void FakeClientTransport::clear_sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

bool FakeClientTransport::_send(void *user, const net_peer_t *, uint8_t reliable, const uint8_t *envelope,
                                uint64_t size) {
    auto *self = static_cast<FakeClientTransport *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (!self->connected_) {
        return false;
    }
    // The size limit applies to datagrams only: an envelope of 1494 bytes makes exactly 1500 and
    // passes, 1495 is refused. A reliable send of any size is accepted while connected.
    if (!reliable && size + _CLIENT_DATAGRAM_HEADER > _DATAGRAM_MTU) {
        return false;
    }
    // The peer argument is ignored, so entries recorded on the client carry a zeroed peer.
    self->sent_.push_back({net_peer_t{}, reliable != 0, std::vector<uint8_t>(envelope, envelope + size)});
    return true;
}

bool FakeClientTransport::_peer_info(void *user, const net_peer_t *, net_peer_info_t *out) {
    auto *self = static_cast<FakeClientTransport *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The name and playing flag are filled in even when disconnected; only the return value tells
    // the caller that there is no connection.
    std::strncpy(out->name, "server", sizeof out->name - 1);
    out->playing = self->synced_ ? 1 : 0;
    return self->connected_;
}

// ---- server ---------------------------------------------------------------------------------------------

void FakeServerTransport::install() {
    net_channels_transport_t transport{};
    transport.send = _send;
    transport.broadcast = _broadcast;
    transport.peer_info = _peer_info;
    transport.table_changed = _table_changed;
    transport.user = this;
    net_channels_transport_set(&transport);
}

void FakeServerTransport::remove() {
    net_channels_transport_set(nullptr);
}

void FakeServerTransport::player_add(const net_peer_t &peer, const std::string &name, bool playing, bool god_mode,
                                     bool udp_known) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new player starts as not closing; player_set_closing changes that later.
    players_.push_back({peer, name, playing, god_mode, udp_known, false});
}

void FakeServerTransport::player_set_closing(const net_peer_t &peer, bool closing) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Goes through the whole list, so every entry with an equal peer is updated, and an unknown
    // peer changes nothing.
    for (Player &player : players_) {
        if (net_peer_equals(&player.peer, &peer)) {
            player.closing = closing;
        }
    }
}

std::vector<fake_sent_t> FakeServerTransport::sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void FakeServerTransport::clear_sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

std::vector<std::vector<uint8_t>> FakeServerTransport::tables() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tables_;
}

size_t FakeServerTransport::last_table_recipients() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_table_recipients_;
}

bool FakeServerTransport::_send(void *user, const net_peer_t *peer, uint8_t reliable, const uint8_t *envelope,
                                uint64_t size) {
    auto *self = static_cast<FakeServerTransport *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (const Player &player : self->players_) {
        if (!net_peer_equals(&player.peer, peer)) {
            continue;
        }
        // The two paths fail for different reasons. Reliable sends are refused only for a closing
        // player. Datagrams ignore closing but need a known UDP address and at most 1498 envelope
        // bytes, since the 2 header bytes count towards the 1500.
        if (reliable ? player.closing : (!player.udp_known || size + _SERVER_DATAGRAM_HEADER > _DATAGRAM_MTU)) {
            return false;
        }
        self->sent_.push_back({player.peer, reliable != 0, std::vector<uint8_t>(envelope, envelope + size)});
        return true;
    }
    return false;
}

void FakeServerTransport::_broadcast(void *user, uint8_t reliable, const uint8_t *envelope, uint64_t size) {
    auto *self = static_cast<FakeServerTransport *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (const Player &player : self->players_) {
        // Records one entry per player reached, in the order they were added. With one closing
        // player out of three, all with known UDP, a reliable broadcast adds two entries and an
        // unreliable one adds three.
        if (reliable ? !player.closing : player.udp_known) {
            self->sent_.push_back({player.peer, reliable != 0, std::vector<uint8_t>(envelope, envelope + size)});
        }
    }
}

bool FakeServerTransport::_peer_info(void *user, const net_peer_t *peer, net_peer_info_t *out) {
    auto *self = static_cast<FakeServerTransport *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (const Player &player : self->players_) {
        if (net_peer_equals(&player.peer, peer)) {
            // At most size - 1 characters are copied, and strncpy adds no terminator when the name
            // fills that space, so the last byte keeps whatever the caller put there.
            std::strncpy(out->name, player.name.c_str(), sizeof out->name - 1);
            out->playing = player.playing ? 1 : 0;
            out->god_mode = player.god_mode ? 1 : 0;
            return true;
        }
    }
    return false;
}

void FakeServerTransport::_table_changed(void *user) {
    auto *self = static_cast<FakeServerTransport *>(user);
    // The table is serialised into a local buffer before the mutex is taken, so the lock is not
    // held while the channels code runs.
    std::vector<uint8_t> body(NET_CHANNELS_TABLE_MAX);
    net_buffer_t writer;
    net_buffer_write_init(&writer, body.data(), body.size());
    if (!net_channels_table_write(&writer)) {
        // A failed write leaves the recorded tables and the last recipient count as they were.
        return;
    }
    // Cuts the buffer from its maximum size down to the bytes written, so tests compare the exact
    // table.
    body.resize(writer.position);
    std::lock_guard<std::mutex> lock(self->mutex_);
    size_t recipients = 0;
    for (const Player &player : self->players_) {
        // Everyone not closing counts, whether playing or not.
        recipients += player.closing ? 0 : 1;
    }
    self->tables_.push_back(std::move(body));
    self->last_table_recipients_ = recipients;
}
