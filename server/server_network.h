// Server networking as the rest of the server reaches it: the record of a connected player and the
// functions through which the world service, the simulation and the weather service send to clients.
//
// Every function may be called from any thread: each takes the network mutex for one lookup and append
// and calls no other module's code while holding it. Packets are passed as a type number and an already
// written body (net/packet.h); the networking adds the frame header itself.
//
// Who a function reaches: "handshaken" connections are those past the handshake (loading, syncing or
// playing); "playing" ones have finished their join. A connection marked closed is never reached.
#pragma once

#include <cstddef>
#include <cstdint>

// The server networking object, one per server process.
struct server_network_t;

// One handshaken client, as the snapshot lists it and as the payload of "net:client_connected" and
// "net:client_disconnected" (the whole 160-byte record).
struct net_client_info_t {
    uint8_t player_uuid[16];
    char name[64];
    char address[46]; // the peer's address text
    uint16_t port;    // TCP port
    double x;         // feet position, last accepted
    double y;
    double z;
    uint16_t dimension;
};

static_assert(sizeof(net_client_info_t) == 160);
static_assert(offsetof(net_client_info_t, player_uuid) == 0);
static_assert(offsetof(net_client_info_t, name) == 16);
static_assert(offsetof(net_client_info_t, address) == 80);
static_assert(offsetof(net_client_info_t, port) == 126);
static_assert(offsetof(net_client_info_t, x) == 128);
static_assert(offsetof(net_client_info_t, y) == 136);
static_assert(offsetof(net_client_info_t, z) == 144);
static_assert(offsetof(net_client_info_t, dimension) == 152);

// A new array (free it with mem_free) of one row per handshaken connection that is not closing, in list
// order; returns the count. 0 and a null array when there are none, for a null network or when the
// allocation fails.
uint32_t server_network_players_get(server_network_t *network, net_client_info_t **out_rows);
// Queues one frame on the player's reliable stream. False for a null network or UUID, a player without a
// handshaken connection or a failed append.
bool server_network_send_reliable(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                  const void *data, uint64_t size);
// Queues the frame for every handshaken connection.
void server_network_broadcast_reliable(server_network_t *network, uint16_t type, const void *data, uint64_t size);
// Queues the frame for every playing connection whose player differs (all playing ones for a null UUID).
void server_network_broadcast_reliable_except(server_network_t *network, const uint8_t player_uuid[16], uint16_t type,
                                              const void *data, uint64_t size);
// Bytes queued and not yet sent on the player's reliable stream; 0 when the player has no handshaken
// connection.
uint64_t server_network_client_backlog(server_network_t *network, const uint8_t player_uuid[16]);
// Stores the world tick that handshake responses and status report.
void server_network_world_tick_set(server_network_t *network, uint64_t tick);
