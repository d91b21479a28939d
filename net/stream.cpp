// Frames over a non-blocking TCP socket, and the datagram header (see stream.h).
#include "net/stream.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/socket.h"
#include "engine/platform/time.h"
#include "net/packet.h"

#include <cstring>

namespace {

const char *const _TAG = "NetStream";

// One throttle for the backlog warning of every stream in the process.
logger_throttle_t _backlog_throttle = {};

// The peer's label for a log line, never longer than the field even if the owner left it unterminated.
int _peer_length(const net_stream_t *stream) {
    return static_cast<int>(strnlen(stream->peer, sizeof stream->peer));
}

// Reads into [to, to + wanted): true with the count added to *count, or false with the result for
// net_stream_recv (idle on would-block, closed on an orderly close or an error).
bool _read_some(net_stream_t *stream, uint8_t *to, uint64_t wanted, uint64_t *count, int *result) {
    const int64_t n = socket_recv(stream->socket, to, static_cast<size_t>(wanted));
    if (n == SOCKET_WOULD_BLOCK) {
        *result = NET_STREAM_IDLE;
        return false;
    }
    if (n <= 0) {
        *result = NET_STREAM_CLOSED;
        return false;
    }
    *count += static_cast<uint64_t>(n);
    stream->last_receive_ms = time_monotonic_ms_get();
    return true;
}

// Moves the unsent tail of the send buffer to its front.
void _compact(net_stream_t *stream) {
    const uint64_t unsent = stream->queued - stream->sent_offset;
    if (unsent > 0) {
        memmove(stream->send_buffer, stream->send_buffer + stream->sent_offset, static_cast<size_t>(unsent));
    }
    stream->queued = unsent;
    stream->sent_offset = 0;
}

// Makes room for size more bytes in the send buffer under its cap: what was sent is dropped when the cap would
// be passed otherwise, a stream that would still pass it overflows (logged once), and the buffer doubles as
// needed. False when the bytes cannot be queued.
bool _room(net_stream_t *stream, uint64_t size) {
    const uint64_t cap = stream->send_cap ? stream->send_cap : NET_STREAM_SEND_CAP_DEFAULT;
    if (stream->queued + size > cap && stream->sent_offset > 0) {
        _compact(stream); // what was sent is dead space, whatever its share of the buffer
    }
    if (stream->queued + size > cap) {
        const int label = _peer_length(stream);
        logger_log(LOG_WARN, _TAG,
                   "Closing the connection to %.*s: %llu bytes would wait unsent, above the cap of %llu bytes "
                   "(the peer is not reading)",
                   label ? label : 6, label ? stream->peer : "a peer",
                   static_cast<unsigned long long>(stream->queued - stream->sent_offset + size),
                   static_cast<unsigned long long>(cap));
        stream->overflowed = 1;
        return false;
    }
    const uint64_t needed = stream->queued + size;
    if (needed > stream->capacity) {
        uint64_t capacity = stream->capacity ? stream->capacity : (needed <= 1024 ? 1024 : 2048);
        while (capacity < needed) {
            capacity *= 2;
        }
        if (capacity > cap) {
            capacity = cap; // needed <= cap here
        }
        uint8_t *grown = static_cast<uint8_t *>(mem_realloc(stream->send_buffer, static_cast<size_t>(capacity)));
        if (!grown) {
            return false;
        }
        stream->send_buffer = grown;
        stream->capacity = capacity;
    }
    return true;
}

} // namespace

int net_stream_recv(net_stream_t *stream, net_stream_handler_fn handler, void *user) {
    if (!stream || !stream->socket || !handler) {
        return NET_STREAM_CLOSED;
    }
    for (;;) {
        int result = NET_STREAM_IDLE;
        if (stream->header_count < PACKET_FRAME_HEADER_SIZE) {
            if (!_read_some(stream, stream->header + stream->header_count,
                            PACKET_FRAME_HEADER_SIZE - stream->header_count, &stream->header_count, &result)) {
                return result;
            }
            if (stream->header_count < PACKET_FRAME_HEADER_SIZE) {
                continue;
            }
            uint32_t length = 0;
            uint16_t type = 0;
            packet_frame_header_read(stream->header, &length, &type);
            if (length > PACKET_FRAME_MAX) {
                logger_log(LOG_WARN, _TAG, "Oversized frame (%u bytes), closing the connection", length);
                return NET_STREAM_CLOSED;
            }
            stream->packet_type = type;
            stream->payload_length = length;
            stream->payload_count = 0;
            if (length > 0) {
                stream->payload = static_cast<uint8_t *>(mem_alloc_q(length));
                if (!stream->payload) {
                    return NET_STREAM_CLOSED;
                }
                continue;
            }
            logger_log(LOG_DEBUG, _TAG, "TCP <- %s (0 bytes)", packet_type_name(type));
        } else {
            if (!_read_some(stream, stream->payload + stream->payload_count,
                            stream->payload_length - stream->payload_count, &stream->payload_count, &result)) {
                return result;
            }
            if (stream->payload_count < stream->payload_length) {
                continue;
            }
            logger_log(LOG_DEBUG, _TAG, "TCP <- %s (%u bytes)", packet_type_name(stream->packet_type),
                       stream->payload_length);
        }

        // A complete frame. The stream lets go of it before the call, so a handler that closes the connection
        // and frees the stream's buffers leaves nothing to free twice.
        uint8_t *payload = stream->payload;
        const uint16_t type = stream->packet_type;
        const uint32_t length = stream->payload_length;
        stream->payload = nullptr;
        stream->header_count = 0;
        stream->payload_count = 0;
        stream->payload_length = 0;
        stream->packet_type = 0;
        const bool go_on = handler(type, payload, length, user);
        mem_free_q(payload);
        if (!go_on) {
            return NET_STREAM_STOPPED;
        }
    }
}

bool net_stream_out_append(net_stream_t *stream, uint16_t type, const void *payload, uint64_t size) {
    return net_stream_out_append_parts(stream, type, payload, size, nullptr, 0);
}

bool net_stream_out_append_parts(net_stream_t *stream, uint16_t type, const void *head, uint64_t head_size,
                                 const void *tail, uint64_t tail_size) {
    const uint64_t size = head_size + tail_size;
    if (!stream || head_size > PACKET_FRAME_MAX || tail_size > PACKET_FRAME_MAX || size > PACKET_FRAME_MAX ||
        (head_size > 0 && !head) || (tail_size > 0 && !tail) || stream->overflowed) {
        return false;
    }
    const uint64_t frame = PACKET_FRAME_HEADER_SIZE + size;
    if (!_room(stream, frame)) {
        return false;
    }

    uint8_t *at = stream->send_buffer + stream->queued;
    packet_frame_header_write(at, static_cast<uint32_t>(size), type);
    if (head_size > 0) {
        memcpy(at + PACKET_FRAME_HEADER_SIZE, head, static_cast<size_t>(head_size));
    }
    if (tail_size > 0) {
        memcpy(at + PACKET_FRAME_HEADER_SIZE + head_size, tail, static_cast<size_t>(tail_size));
    }
    stream->queued += frame;

    const uint64_t unsent = stream->queued - stream->sent_offset;
    if (unsent >= NET_STREAM_BACKLOG_WARN) {
        logger_log_throttled(&_backlog_throttle, 5000, LOG_WARN, _TAG,
                             "A connection has %zu MB (%zu bytes) queued unsent — the peer is not draining",
                             static_cast<size_t>(unsent / 1048576), static_cast<size_t>(unsent));
    }
    logger_log(LOG_DEBUG, _TAG, "TCP -> %s (%zu bytes)", packet_type_name(type), static_cast<size_t>(size));
    return true;
}

bool net_stream_flush(net_stream_t *stream, bool *out_all_sent) {
    if (out_all_sent) {
        *out_all_sent = false;
    }
    if (!stream || stream->overflowed) {
        return false;
    }
    if (stream->sent_offset >= stream->queued) {
        stream->sent_offset = 0;
        stream->queued = 0;
        if (out_all_sent) {
            *out_all_sent = true;
        }
        return true;
    }
    if (!stream->socket) {
        return false;
    }
    while (stream->sent_offset < stream->queued) {
        const int64_t n = socket_send(stream->socket, stream->send_buffer + stream->sent_offset,
                                      static_cast<size_t>(stream->queued - stream->sent_offset));
        if (n == SOCKET_WOULD_BLOCK || n == 0) {
            break;
        }
        if (n < 0) {
            return false;
        }
        stream->sent_offset += static_cast<uint64_t>(n);
    }
    if (stream->sent_offset >= stream->queued) {
        stream->sent_offset = 0;
        stream->queued = 0;
        if (out_all_sent) {
            *out_all_sent = true;
        }
        return true;
    }
    if (stream->sent_offset > 0 && stream->sent_offset * 2 >= stream->queued) {
        _compact(stream);
    }
    return true;
}

bool net_stream_out_append_raw(net_stream_t *stream, const void *bytes, uint64_t size) {
    if (!stream || (size > 0 && !bytes) || stream->overflowed) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    if (!_room(stream, size)) {
        return false;
    }
    memcpy(stream->send_buffer + stream->queued, bytes, static_cast<size_t>(size));
    stream->queued += size;
    return true;
}

void net_stream_send_buffer_adopt(net_stream_t *stream, void *buffer, uint64_t capacity) {
    if (!stream || !buffer || capacity == 0 || stream->send_buffer) {
        mem_free(buffer);
        return;
    }
    stream->send_buffer = static_cast<uint8_t *>(buffer);
    stream->capacity = capacity;
    stream->queued = 0;
    stream->sent_offset = 0;
}

void *net_stream_send_buffer_release(net_stream_t *stream, uint64_t *out_capacity) {
    *out_capacity = 0;
    if (!stream || !stream->send_buffer) {
        return nullptr;
    }
    void *buffer = stream->send_buffer;
    *out_capacity = stream->capacity;
    stream->send_buffer = nullptr;
    stream->capacity = 0;
    stream->queued = 0;
    stream->sent_offset = 0;
    return buffer;
}

void net_stream_buffers_free(net_stream_t *stream) {
    if (!stream) {
        return;
    }
    mem_free_q(stream->payload);
    mem_free(stream->send_buffer);
    socket_t *socket = stream->socket;
    *stream = net_stream_t{};
    stream->socket = socket;
}

uint64_t net_datagram_write(void *out, uint64_t capacity, uint16_t type, const uint32_t *token, const void *body,
                            uint64_t size) {
    const uint64_t header = token ? NET_DATAGRAM_TOKEN_HEADER : NET_DATAGRAM_HEADER;
    if (!out || (size > 0 && !body) || size > NET_DATAGRAM_MAX - header || header + size > capacity) {
        return 0;
    }
    uint8_t *bytes = static_cast<uint8_t *>(out);
    bytes[0] = static_cast<uint8_t>(type);
    bytes[1] = static_cast<uint8_t>(type >> 8);
    if (token) {
        bytes[2] = static_cast<uint8_t>(*token);
        bytes[3] = static_cast<uint8_t>(*token >> 8);
        bytes[4] = static_cast<uint8_t>(*token >> 16);
        bytes[5] = static_cast<uint8_t>(*token >> 24);
    }
    if (size > 0) {
        memcpy(bytes + header, body, static_cast<size_t>(size));
    }
    return header + size;
}

bool net_datagram_read(const void *bytes, uint64_t size, bool from_client, uint16_t *out_type, uint32_t *out_token,
                       const uint8_t **out_body, uint64_t *out_body_size) {
    if (out_type) {
        *out_type = 0;
    }
    if (out_token) {
        *out_token = 0;
    }
    if (out_body) {
        *out_body = nullptr;
    }
    if (out_body_size) {
        *out_body_size = 0;
    }
    if (!bytes || size < NET_DATAGRAM_HEADER || size > NET_DATAGRAM_MAX) {
        return false;
    }
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    const uint16_t type = static_cast<uint16_t>(p[0] | p[1] << 8);
    uint64_t header = NET_DATAGRAM_HEADER;
    uint32_t token = 0;
    if (from_client && type != PACKET_DISCOVERY_REQUEST) {
        if (size < NET_DATAGRAM_TOKEN_HEADER) {
            return false;
        }
        token = static_cast<uint32_t>(p[2]) | static_cast<uint32_t>(p[3]) << 8 | static_cast<uint32_t>(p[4]) << 16 |
                static_cast<uint32_t>(p[5]) << 24;
        header = NET_DATAGRAM_TOKEN_HEADER;
    }
    if (out_type) {
        *out_type = type;
    }
    if (out_token) {
        *out_token = token;
    }
    if (out_body) {
        *out_body = p + header;
    }
    if (out_body_size) {
        *out_body_size = size - header;
    }
    return true;
}
