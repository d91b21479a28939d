// Sockets: TCP and UDP over IPv4 or IPv6, numeric or resolved host names, non-blocking operation
// with a distinct would-block result, broadcast and address reuse, and one poll over many sockets.
//
// Every socket is close-on-exec; sends never raise SIGPIPE; IPv6 sockets carry only IPv6
// (IPV6_V6ONLY), so an IPv4 and an IPv6 socket can share a port. Failures are logged as errors
// under the tag "Socket" with the platform's error number, except would-block results, refused
// connections of `socket_connect_probe` and poll time-outs, which are normal outcomes.
//
// A socket belongs to one thread at a time; the layer keeps no state besides the started flag.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    SOCKET_FAMILY_IPV4 = 0, // any value other than SOCKET_FAMILY_IPV6 means IPv4
    SOCKET_FAMILY_IPV6 = 1,
};

enum : int32_t {
    SOCKET_KIND_TCP = 0, // any value other than SOCKET_KIND_UDP means TCP
    SOCKET_KIND_UDP = 1,
};

// Results of the transfer functions besides a byte count (0 = orderly close, receive only).
enum : int64_t {
    SOCKET_ERROR = -1,       // any other error, or bad arguments
    SOCKET_WOULD_BLOCK = -2, // a non-blocking socket has nothing to give or no room to take
};

// Poll event bits, wanted and returned.
enum : int32_t {
    SOCKET_POLL_READ = 1,
    SOCKET_POLL_WRITE = 2,
    SOCKET_POLL_ERROR = 4, // returned only: error, hang-up or invalid socket
};

struct socket_t {
    int fd;         // the platform socket
    int32_t family; // SOCKET_FAMILY_*
    int32_t kind;   // SOCKET_KIND_*
};

struct socket_poll_entry_t {
    socket_t *socket; // null entries are ignored and never report events
    int32_t events;   // wanted: SOCKET_POLL_READ | SOCKET_POLL_WRITE
    int32_t revents;  // cleared, then filled by socket_poll
};

// Starts the layer (nothing to start on this platform); a second call returns true.
bool socket_subsystem_init();
void socket_subsystem_shutdown();

socket_t *socket_create(int32_t family, int32_t kind);
// Closes and frees; null is ignored.
void socket_destroy(socket_t *socket);

// Binds to `address` (numeric, or a name resolved for the socket's family) and `port`; a null
// address binds to every local address of the family, port 0 to a free port.
bool socket_bind(socket_t *socket, const char *address, uint16_t port);
bool socket_listen(socket_t *socket, int backlog);
// Accepts one connection: a new blocking socket of the listener's family and kind, or null (also,
// silently, when a non-blocking listener has nothing waiting). The peer's numeric address text and
// host-order port are stored when the buffers are given (empty and 0 for a peer of another family).
socket_t *socket_accept(socket_t *listener, char *address, size_t address_size, uint16_t *port);

// Connects to host:port. True when connected, or when the connection is in progress on a
// non-blocking socket. `socket_connect_probe` is the same without logging a failed connection
// (an unresolvable host is still logged).
bool socket_connect(socket_t *socket, const char *host, uint16_t port);
bool socket_connect_probe(socket_t *socket, const char *host, uint16_t port);

// Byte count, 0 when the peer closed (receive only), SOCKET_WOULD_BLOCK or SOCKET_ERROR.
int64_t socket_send(socket_t *socket, const void *data, size_t length);
int64_t socket_recv(socket_t *socket, void *buffer, size_t size);
int64_t socket_send_to(socket_t *socket, const void *data, size_t length, const char *host, uint16_t port);
// A datagram destination resolved once, so that many datagrams can go to it without resolving its text for each.
struct socket_address_t {
    alignas(8) uint8_t bytes[28]; // the platform address (IPv4 or IPv6)
    uint32_t length;              // 0 while unresolved
};
// Resolves host:port for the socket's family (numeric text, or a name through the name service). False (and a
// length of 0) when it cannot.
bool socket_address_resolve(socket_t *socket, const char *host, uint16_t port, socket_address_t *out);

// One datagram of a socket_send_to_many call.
struct socket_datagram_t {
    const void *data;
    size_t length;
    const socket_address_t *to;
};
// Sends the datagrams in order, many to one system call where the platform allows it. Returns how many the
// system took: it stops at the first one that would block; one that fails otherwise (an unresolved destination
// among them) is logged and skipped.
uint32_t socket_send_to_many(socket_t *socket, const socket_datagram_t *datagrams, uint32_t count);
// The sender's numeric address text and host-order port are stored when the buffers are given.
int64_t socket_recv_from(socket_t *socket, void *buffer, size_t size, char *address, size_t address_size,
                         uint16_t *port);

// The numeric address text and host-order port of a connected socket's peer, for callers that must
// recognise that peer's datagrams. False (outputs emptied) when the socket is not connected.
bool socket_peer_get(socket_t *socket, char *address, size_t address_size, uint16_t *port);

bool socket_nonblocking_set(socket_t *socket, bool on);
bool socket_reuse_addr_set(socket_t *socket, bool on);
bool socket_broadcast_set(socket_t *socket, bool on);

// Waits until one of the entries is ready or `timeout_ms` passes (negative: no limit). Returns the
// number of entries with returned events, 0 on time-out or for no entries, -1 on error.
int socket_poll(socket_poll_entry_t *entries, size_t count, int timeout_ms);
