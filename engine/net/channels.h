// Plug-in message channels: named channels over which the client and the server half of a plug-in
// exchange their own messages on the game connection, without the network code knowing them.
//
// A plug-in registers a channel by its full name ("plugin:name") with one delivery mode and a handler.
// Channels live in 64 slots; the slot number 1..64 is the channel's local id. Messages travel in the
// PLUGIN packet as an envelope: the channel's id on the wire and the payload. Local ids differ between
// the two programs, so the server announces its names and ids (the PLUGIN_CHANNELS packet) and the
// client maps each of its channels to the server's id of the same name.
//
// The module never touches sockets. The client's and the server's network code each install a transport,
// a record of functions through which envelopes leave and peers are described. Which side owns the ids
// follows from the transport: one with a broadcast member (the server) sends and receives its local ids;
// one without (the client) sends the ids the server announced and maps received ids back to its own.
// With no transport installed every wire id equals its local id.
//
// Wire formats (little-endian, the byte buffer's encoding):
//   envelope, the body of PLUGIN (51): u16 wire channel id (1..64), then the payload up to the end of the
//     body (no length field); a reliable payload holds at most NET_CHANNEL_RELIABLE_MAX bytes, a datagram
//     payload at most NET_CHANNEL_DATAGRAM_MAX.
//   channel table, the body of PLUGIN_CHANNELS (50), server to client: u16 count, then per registered
//     channel in ascending id order its u16 wire id and its name as a string (u16 length and bytes).
// Both bodies come from the network: every count, length and id is checked against the bytes that remain
// and the 64 slots before it is used.
//
// Concurrency: one channels mutex guards the slots, the peer table and the copy of the transport.
// Handlers, transport members and table_changed are called after it is released, so a handler may send,
// register or unregister. net_channels_receive runs on the network worker thread of either program, so
// every handler runs there; sends and registrations may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct net_buffer_t;
struct plugin_context_t;

// Channel slots; local ids are 1..NET_CHANNELS_MAX.
constexpr uint32_t NET_CHANNELS_MAX = 64;
// Longest full channel name in characters.
constexpr uint32_t NET_CHANNEL_NAME_MAX = 63;
// Largest payload of one message, by delivery mode.
constexpr uint64_t NET_CHANNEL_RELIABLE_MAX = 8388606;
constexpr uint64_t NET_CHANNEL_DATAGRAM_MAX = 1400;
// Bytes of the envelope in front of the payload (the wire id).
constexpr uint64_t NET_CHANNEL_ENVELOPE_HEADER = 2;
// Room that any channel table needs: the count and 64 entries of id, name length and 64 name bytes.
constexpr uint64_t NET_CHANNELS_TABLE_MAX = 4354;

// Delivery mode of a channel; a channel has exactly one of them.
enum net_channel_flags_t : uint32_t {
    NET_CHANNEL_RELIABLE = 1, // sent on the reliable stream
    NET_CHANNEL_DATAGRAM = 2, // sent as one datagram
};

// The other end of a message: the player's UUID on the server; on the client the server is the only
// peer and the value is all zero. Plug-ins pass it through their context, so its layout is fixed.
struct net_peer_t {
    uint8_t bytes[16];
};
static_assert(sizeof(net_peer_t) == 16);
static_assert(offsetof(net_peer_t, bytes) == 0);

// What a transport tells about a peer; zeroed by the module before the transport fills it.
struct net_peer_info_t {
    char name[64];    // "server" on the client; the player's name on the server
    uint8_t playing;  // the client finished its sync / the player is in the playing state
    uint8_t god_mode; // the player's god-mode flag (server only)
};
static_assert(sizeof(net_peer_info_t) == 66);
static_assert(offsetof(net_peer_info_t, name) == 0);
static_assert(offsetof(net_peer_info_t, playing) == 64);
static_assert(offsetof(net_peer_info_t, god_mode) == 65);

// Called for every message received on a channel, on the network worker thread. The payload points into
// the received packet and is valid only during the call.
typedef void (*net_channel_handler_fn)(plugin_context_t *owner, uint16_t channel, const net_peer_t *peer,
                                       const uint8_t *payload, uint64_t size, void *user);

// Installed by the network code of each program; copied by net_channels_transport_set.
struct net_channels_transport_t {
    // Sends one envelope to the peer (reliable 1: on the stream; 0: as a datagram); true when it left.
    bool (*send)(void *user, const net_peer_t *peer, uint8_t reliable, const uint8_t *envelope, uint64_t size);
    // Sends one envelope to every client; null on the client.
    void (*broadcast)(void *user, uint8_t reliable, const uint8_t *envelope, uint64_t size);
    // Describes the peer; false when it is unknown or not connected.
    bool (*peer_info)(void *user, const net_peer_t *peer, net_peer_info_t *out);
    // Re-announces the channel table to every client; null on the client.
    void (*table_changed)(void *user);
    void *user; // the client network session, or the server network
};

// Starts the module; true also when it already runs. Called by engine boot.
bool net_channels_init(void);
// Forgets every channel, the peer table and the transport.
void net_channels_shutdown(void);

// Copies the transport (null removes it) and brings every channel's wire id in line with it: the local
// id with a broadcast transport or none, else the id the last received table gave the channel's name.
void net_channels_transport_set(const net_channels_transport_t *transport);

// Registers a channel under its full name (at most 63 characters) with exactly one of the two flags; the
// local id 1..64, or 0: silently when the module is down or the name or the handler is missing, with a
// warning for bad flags, a name too long, a name already registered or no free slot. The lowest free
// slot is taken, so ids of removed channels come back lowest first.
uint16_t net_channels_register(plugin_context_t *owner, const char *name, uint32_t flags,
                               net_channel_handler_fn handler, void *user);
// Removes the channel; true when one was removed.
bool net_channels_unregister(uint16_t channel);
// The local id of the channel with this full name, or 0.
uint16_t net_channels_find(const char *name);

// Same 16 bytes; the same pointer is equal, a null and a non-null are not.
bool net_peer_equals(const net_peer_t *a, const net_peer_t *b);

// Sends the payload on the channel to the peer (a null peer is sent as the zero peer) through the
// transport's send; its result. False when the channel is free, no transport with send is installed, the
// channel has no wire id (on the client: the server does not offer it), data is null with a non-zero size,
// or the payload exceeds its mode's limit (with a warning).
bool net_channels_send(uint16_t channel, const net_peer_t *peer, const void *data, uint64_t size);
// Sends the payload to every client through the transport's broadcast. True exactly when the envelope
// could be built and the transport has a broadcast member, whatever was delivered; so false on the client.
bool net_channels_broadcast(uint16_t channel, const void *data, uint64_t size);
// Zeroes out and asks the transport about the peer (a null peer is asked as the zero peer); the
// transport's answer, or false when the module is down, out is null or no transport has peer_info.
bool net_channels_peer_info(const net_peer_t *peer, net_peer_info_t *out);

// Writes the channel table (every registered channel's wire id and name); net_buffer_ok afterwards.
// NET_CHANNELS_TABLE_MAX bytes always suffice.
bool net_channels_table_write(net_buffer_t *buffer);
// Reads a channel table from the server and maps the local channels to its ids by name. An unreadable
// count keeps the previous table (false, with a warning). Otherwise the previous table is forgotten and
// the entries are read until the count or the first entry that is cut off; entries with an id outside
// 1..64 or a name longer than 63 characters are skipped, and a later entry with the same id replaces an
// earlier one. Each channel takes the lowest announced id of its name. False, with a warning, when the
// body was cut off (the complete entries still count).
bool net_channels_table_read(net_buffer_t *buffer);
// Forgets the received table and every channel's wire id, unless a broadcast transport is installed.
// The channels stay registered. Called when the client's connection closes.
void net_channels_table_clear(void);

// Hands a PLUGIN body (the buffer positioned after the packet header) to its channel's handler with the
// local id, the peer (the zero peer when null) and the bytes after the id. An envelope that cannot be
// read (shorter than an id, or an id outside 1..64) is dropped with a rate-limited warning; one for a
// channel that is unknown or, on the client, not mapped is dropped without a message.
void net_channels_receive(const net_peer_t *peer, net_buffer_t *buffer);
