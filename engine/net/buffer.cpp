/*
 * Holds the calls of the byte buffer that are not inline: starting a cursor, asking its state, and
 * moving byte runs and strings. After an init, the position moves here only through
 * net_buffer_write_claim and net_buffer_read_claim, which test state and room and set the sticky
 * error themselves. Each caller therefore copies only when its claim returned a pointer. Both
 * string readers share one helper that claims the count and then the bytes.
 */
#include "engine/net/buffer.h"

#include "engine/platform/mem.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t _string_max = 65535;

// Reads a string's length and checks that its bytes are all there; returns the start of the bytes, or
// null with the error set.
const uint8_t *_read_string_head(net_buffer_t *b, uint16_t *length) {
    *length = 0;
    const uint8_t *head = net_buffer_read_claim(b, 2);
    if (!head) {
        return nullptr;
    }
    uint16_t n = net_buffer_load_u16(head);
    // An empty string claims 0 bytes, which still yields a non-null pointer, so null here means
    // failure only.
    const uint8_t *bytes = net_buffer_read_claim(b, n);
    if (!bytes) {
        return nullptr;
    }
    *length = n;
    return bytes;
}

} // namespace

void net_buffer_write_init(net_buffer_t *buffer, void *data, uint64_t capacity) {
    if (!buffer) {
        return;
    }
    buffer->data = static_cast<uint8_t *>(data);
    buffer->capacity = capacity;
    buffer->position = 0;
    buffer->writing = 1;
    buffer->error = 0;
}

void net_buffer_read_init(net_buffer_t *buffer, const void *data, uint64_t size) {
    if (!buffer) {
        return;
    }
    // A reading buffer never writes through data, so dropping const here is safe.
    buffer->data = static_cast<uint8_t *>(const_cast<void *>(data));
    buffer->capacity = size;
    buffer->position = 0;
    buffer->writing = 0;
    buffer->error = 0;
}

bool net_buffer_ok(const net_buffer_t *buffer) {
    return buffer && buffer->error == 0;
}

uint64_t net_buffer_remaining_get(const net_buffer_t *buffer) {
    // The position test keeps the subtraction from wrapping: capacity 10 and position 12 would
    // otherwise give a huge count.
    if (!buffer || buffer->error || buffer->position >= buffer->capacity) {
        return 0;
    }
    return buffer->capacity - buffer->position;
}

void net_buffer_write_bytes(net_buffer_t *buffer, const void *source, uint64_t length) {
    if (length == 0) {
        return;
    }
    if (!source) {
        net_buffer_fail(buffer);
        return;
    }
    if (uint8_t *p = net_buffer_write_claim(buffer, length)) {
        memcpy(p, source, length);
    }
}

void net_buffer_write_string_refused(net_buffer_t *buffer, uint64_t length) {
    // Tested before the cast below, which would turn 65536 into a count of 0.
    if (length > _string_max) {
        net_buffer_fail(buffer);
        return;
    }
    // With 5 bytes left and a text of 10, the count 10 is stored, the position moves by 2, and the
    // error follows. A buffer that had already failed gets nothing written.
    uint8_t *head = net_buffer_write_claim(buffer, 2);
    if (head == nullptr) {
        return;
    }
    net_buffer_store_u16(head, static_cast<uint16_t>(length));
    net_buffer_fail(buffer);
}

void net_buffer_read_bytes(net_buffer_t *buffer, void *destination, uint64_t length) {
    if (length == 0) {
        return;
    }
    if (!destination) {
        net_buffer_fail(buffer);
        return;
    }
    if (const uint8_t *p = net_buffer_read_claim(buffer, length)) {
        memcpy(destination, p, length);
    }
}

uint32_t net_buffer_read_string(net_buffer_t *buffer, char *destination, uint64_t capacity) {
    uint16_t length = 0;
    const uint8_t *bytes = _read_string_head(buffer, &length);
    bool copy = destination && capacity > 0;
    if (!bytes) {
        if (copy) {
            destination[0] = '\0';
        }
        return 0;
    }
    if (copy) {
        // The copy flag guarantees a capacity of at least 1, so the subtraction cannot wrap.
        // Length 10 with capacity 4 copies 3 bytes, puts the NUL at index 3 and returns 10.
        uint64_t n = length < capacity - 1 ? length : capacity - 1;
        memcpy(destination, bytes, n);
        destination[n] = '\0';
    }
    return length;
}

char *net_buffer_read_string_alloc(net_buffer_t *buffer) {
    uint16_t length = 0;
    const uint8_t *bytes = _read_string_head(buffer, &length);
    if (!bytes) {
        return nullptr;
    }
    size_t size = static_cast<size_t>(length) + 1;
    char *copy = static_cast<char *>(mem_alloc(size));
    if (!copy) {
        // The buffer cannot be null here, since the claims succeeded; the position already stands
        // past the string.
        buffer->error = 1;
        return nullptr;
    }
    memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}
