// Streams and datagrams: the framing of the game connection on both sides.
//
// A net_stream_t turns one connected, non-blocking TCP socket into a sequence of frames (a 6-byte header, see
// net/packet.h, and up to 8 MiB of payload) and queues outgoing frames in one growing send buffer. The client
// session and the server's networking embed one per connection; the stream never creates or destroys the
// socket, which belongs to its owner.
//
// Receiving. net_stream_recv reads what the socket has and hands every complete frame to a handler, in arrival
// order, with the payload in a buffer allocated for that frame alone (exactly its length, freed after the call;
// null for a zero-length frame). A frame is never delivered partially; a header or payload cut by the network
// is resumed at the same offset by the next call. A header announcing more than PACKET_FRAME_MAX bytes closes
// the connection before anything is allocated.
//
// Sending. net_stream_out_append copies one frame into the send buffer (doubling it as needed) and
// net_stream_flush writes queued bytes until the socket would block; when at least half of the buffer has been
// sent, the unsent tail moves to the front so the buffer is reused rather than grown.
//
// Backlog. A peer that stops reading must not make this program hold memory without bound. From 8 MiB unsent
// a throttled warning (one throttle for the whole process, once per 5 s) says that a connection is not
// draining. The send buffer has a hard cap (send_cap, NET_STREAM_SEND_CAP_DEFAULT when 0): an append that
// would take the buffer beyond it is refused, logs once which peer is being dropped, and marks the stream
// overflowed, after which every append is refused and net_stream_flush returns false, so that the owner
// closes the connection on its usual path for a failed send. The default cap holds eight frames of the largest
// size: a chunk is served only while fewer than 2 MiB wait, so a full chunk serve always fits.
//
// Concurrency. A stream has no lock. The send side (append, flush, the send fields) is used only under the
// owner's mutex; the receive side only by the owner's network thread, which calls net_stream_recv without that
// mutex (the handler takes it for what it changes). The two sides share no field.
//
// Datagrams (UDP, at most NET_DATAGRAM_MAX bytes, receivers use a buffer of that size):
//   client to server, game traffic (PLAYER_MOVE, PING, PLUGIN): u16 type, u32 session token, body;
//   client to server, DISCOVERY_REQUEST: u16 type 100, body (no token);
//   server to client (PONG, PLAYER_STATE, PLUGIN, DISCOVERY_RESPONSE): u16 type, body.
// The session token is the one HANDSHAKE_RESPONSE handed out, 0 before. A datagram whose header and body
// together exceed 1500 bytes is never built, and one shorter than its header is ignored.
#pragma once

#include <cstddef>
#include <cstdint>

struct socket_t;

// Cap of a stream's send buffer unless its owner sets send_cap: 64 MiB.
constexpr uint64_t NET_STREAM_SEND_CAP_DEFAULT = 64ull << 20;
// Unsent bytes from which the throttled backlog warning is logged.
constexpr uint64_t NET_STREAM_BACKLOG_WARN = 0x800000;

// The framing state of one connection; all zero for a fresh stream.
struct net_stream_t {
    socket_t *socket;         // the connected non-blocking socket; owned by the stream's owner
    uint64_t last_receive_ms; // monotonic ms of the last read that returned at least one byte
    uint8_t header[6];        // frame header being assembled
    uint16_t packet_type;     // type of the frame being received
    uint64_t header_count;    // header bytes received so far, 0..6
    uint32_t payload_length;  // length of the frame being received, at most PACKET_FRAME_MAX
    uint8_t *payload;         // that frame's payload, allocated once its header is complete
    uint64_t payload_count;   // payload bytes received so far, at most payload_length
    uint8_t *send_buffer;     // queued outgoing frames, header and payload back to back
    uint64_t queued;          // bytes in the send buffer
    uint64_t capacity;        // size of the send buffer
    uint64_t sent_offset;     // bytes of the send buffer already written; sent_offset <= queued <= capacity
    uint64_t send_cap;        // hard cap of the send buffer; 0 = NET_STREAM_SEND_CAP_DEFAULT
    uint8_t overflowed;       // set when the cap was reached: appends are refused and flush fails
    char peer[64];            // the peer for log lines ("address:port"), set by the owner; may stay empty
};

static_assert(sizeof(net_stream_t) == 168);
static_assert(offsetof(net_stream_t, last_receive_ms) == 8);
static_assert(offsetof(net_stream_t, header) == 16);
static_assert(offsetof(net_stream_t, packet_type) == 22);
static_assert(offsetof(net_stream_t, header_count) == 24);
static_assert(offsetof(net_stream_t, payload_length) == 32);
static_assert(offsetof(net_stream_t, payload) == 40);
static_assert(offsetof(net_stream_t, payload_count) == 48);
static_assert(offsetof(net_stream_t, send_buffer) == 56);
static_assert(offsetof(net_stream_t, queued) == 64);
static_assert(offsetof(net_stream_t, capacity) == 72);
static_assert(offsetof(net_stream_t, sent_offset) == 80);
static_assert(offsetof(net_stream_t, send_cap) == 88);
static_assert(offsetof(net_stream_t, overflowed) == 96);
static_assert(offsetof(net_stream_t, peer) == 97);

// Called once per complete frame: true to go on reading, false to stop (a handler that closes the connection
// returns false so that nothing more is read from a destroyed socket). payload is valid only during the call.
typedef bool (*net_stream_handler_fn)(uint16_t type, const uint8_t *payload, uint32_t length, void *user);

// Results of net_stream_recv.
enum : int {
    NET_STREAM_IDLE = 0,    // the socket has nothing more for now
    NET_STREAM_STOPPED = 1, // the handler returned false; the rest stays in the socket for the next call
    NET_STREAM_CLOSED = 2,  // the peer closed, a socket error, an oversized frame or a failed payload allocation
};

// Reads everything the socket has, calling handler(type, payload, length, user) for every complete frame.
// After NET_STREAM_CLOSED the owner closes the connection. A null stream, socket or handler gives
// NET_STREAM_CLOSED.
int net_stream_recv(net_stream_t *stream, net_stream_handler_fn handler, void *user);

// Appends one frame to the send buffer; nothing is written to the socket here. False, with nothing queued, for
// a payload above PACKET_FRAME_MAX, a null payload with a non-zero size, a failed allocation, a stream that
// overflowed, or an append that would take the buffer beyond its cap (which overflows the stream).
bool net_stream_out_append(net_stream_t *stream, uint16_t type, const void *payload, uint64_t size);

// net_stream_out_append of the payload head followed by tail, copied once into the send buffer: a frame whose
// body is a small header before bytes that live elsewhere (an asset slice) is queued without building it first.
// Either part may be empty (null with size 0).
bool net_stream_out_append_parts(net_stream_t *stream, uint16_t type, const void *head, uint64_t head_size,
                                 const void *tail, uint64_t tail_size);

// Queues bytes that are already whole frames (headers included), kept elsewhere by the caller: an answer that
// every fresh client gets the same is framed once and copied in whole. The caller keeps frames whole; the stream
// does not look inside. False, like net_stream_out_append, for a stream that overflowed or would exceed its cap
// and a failed allocation.
bool net_stream_out_append_raw(net_stream_t *stream, const void *bytes, uint64_t size);

// Hands a mem_alloc'ed buffer of capacity bytes to a stream that has none yet, as its (empty) send buffer, so
// that an owner serving one connection after another reuses memory that is already mapped instead of faulting
// in a fresh buffer for every connection. A stream that already has a send buffer frees the one given.
void net_stream_send_buffer_adopt(net_stream_t *stream, void *buffer, uint64_t capacity);
// Takes the send buffer out of the stream (queued bytes are dropped) and returns it with its capacity in
// *out_capacity (mem_free it, or adopt it into another stream); null with 0 when the stream has none.
void *net_stream_send_buffer_release(net_stream_t *stream, uint64_t *out_capacity);

// Writes queued bytes until the socket would block. *out_all_sent (when given) tells whether the buffer became
// empty. False on a socket error, for a stream that overflowed, and for a null stream or socket with bytes
// queued.
bool net_stream_flush(net_stream_t *stream, bool *out_all_sent);

// Frees the payload and send buffers and zeroes every field but the socket, which the owner destroys.
void net_stream_buffers_free(net_stream_t *stream);

// ---- datagrams -------------------------------------------------------------------------------------------------

constexpr uint64_t NET_DATAGRAM_MAX = 1500;
// Header bytes: the type, and the session token of the client's game traffic.
constexpr uint64_t NET_DATAGRAM_HEADER = 2;
constexpr uint64_t NET_DATAGRAM_TOKEN_HEADER = 6;
// Largest body of a datagram that carries a session token; one without may carry 1498 bytes.
constexpr uint64_t NET_DATAGRAM_BODY_MAX = NET_DATAGRAM_MAX - NET_DATAGRAM_TOKEN_HEADER;

// Writes type, the token (when token is not null) and the body into out (capacity bytes). Returns the
// datagram's length, or 0 when it would exceed NET_DATAGRAM_MAX or the capacity, or for a null body with a
// non-zero size.
uint64_t net_datagram_write(void *out, uint64_t capacity, uint16_t type, const uint32_t *token, const void *body,
                            uint64_t size);

// Splits a received datagram. from_client tells the direction: datagrams from a client carry a session token
// after the type, except DISCOVERY_REQUEST. Returns false for a datagram shorter than its header (or longer
// than NET_DATAGRAM_MAX); otherwise fills type, token (0 when none) and the body, which points into bytes.
// Every out pointer may be null.
bool net_datagram_read(const void *bytes, uint64_t size, bool from_client, uint16_t *out_type, uint32_t *out_token,
                       const uint8_t **out_body, uint64_t *out_body_size);
