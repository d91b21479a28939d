#include "engine/net/buffer.h"

#include "engine/platform/mem.h"


#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t _string_max = 65535;

// Claims n bytes at the position of a healthy writing buffer and returns where they go; on any failure
// sets the error (when there is a buffer to set it on) and returns null. The position advances.
inline uint8_t *_write_take(net_buffer_t *b, uint64_t n) {
    if (!b) {
        return nullptr;
    }
    if (b->error || !b->writing || !b->data || b->position > b->capacity || b->capacity - b->position < n) {
        b->error = 1;
        return nullptr;
    }
    uint8_t *p = b->data + b->position;
    b->position += n;
    return p;
}

// The same for reading.
inline const uint8_t *_read_take(net_buffer_t *b, uint64_t n) {
    if (!b) {
        return nullptr;
    }
    if (b->error || b->writing || !b->data || b->position > b->capacity || b->capacity - b->position < n) {
        b->error = 1;
        return nullptr;
    }
    const uint8_t *p = b->data + b->position;
    b->position += n;
    return p;
}

// Byte-by-byte assembly keeps the order independent of the machine and needs no alignment; the compiler
// merges it into single loads and stores where the machine allows.
inline void _put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void _put_u32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void _put_u64(uint8_t *p, uint64_t v) {
    _put_u32(p, static_cast<uint32_t>(v));
    _put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint16_t _get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t _get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t _get_u64(const uint8_t *p) {
    return static_cast<uint64_t>(_get_u32(p)) | (static_cast<uint64_t>(_get_u32(p + 4)) << 32);
}

// Reads a string's length and checks that its bytes are all there; returns the start of the bytes, or
// null with the error set.
const uint8_t *_read_string_head(net_buffer_t *b, uint16_t *length) {
    *length = 0;
    const uint8_t *head = _read_take(b, 2);
    if (!head) {
        return nullptr;
    }
    uint16_t n = _get_u16(head);
    const uint8_t *bytes = _read_take(b, n);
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

bool net_buffer_ok(const net_buffer_t *buffer) { return buffer && buffer->error == 0; }

uint64_t net_buffer_remaining_get(const net_buffer_t *buffer) {
    if (!buffer || buffer->error || buffer->position >= buffer->capacity) {
        return 0;
    }
    return buffer->capacity - buffer->position;
}

void net_buffer_write_u8(net_buffer_t *buffer, uint8_t value) {
    if (uint8_t *p = _write_take(buffer, 1)) {
        p[0] = value;
    }
}

void net_buffer_write_u16(net_buffer_t *buffer, uint16_t value) {
    if (uint8_t *p = _write_take(buffer, 2)) {
        _put_u16(p, value);
    }
}

void net_buffer_write_u32(net_buffer_t *buffer, uint32_t value) {
    if (uint8_t *p = _write_take(buffer, 4)) {
        _put_u32(p, value);
    }
}

void net_buffer_write_i32(net_buffer_t *buffer, int32_t value) {
    if (uint8_t *p = _write_take(buffer, 4)) {
        _put_u32(p, static_cast<uint32_t>(value));
    }
}

void net_buffer_write_u64(net_buffer_t *buffer, uint64_t value) {
    if (uint8_t *p = _write_take(buffer, 8)) {
        _put_u64(p, value);
    }
}

void net_buffer_write_float(net_buffer_t *buffer, float value) {
    static_assert(sizeof(float) == 4, "IEEE-754 single expected");
    if (uint8_t *p = _write_take(buffer, 4)) {
        uint32_t bits;
        memcpy(&bits, &value, 4);
        _put_u32(p, bits);
    }
}

void net_buffer_write_double(net_buffer_t *buffer, double value) {
    static_assert(sizeof(double) == 8, "IEEE-754 double expected");
    if (uint8_t *p = _write_take(buffer, 8)) {
        uint64_t bits;
        memcpy(&bits, &value, 8);
        _put_u64(p, bits);
    }
}

void net_buffer_write_bytes(net_buffer_t *buffer, const void *source, uint64_t length) {
    if (length == 0) {
        return;
    }
    if (!source) {
        if (buffer) {
            buffer->error = 1;
        }
        return;
    }
    if (uint8_t *p = _write_take(buffer, length)) {
        memcpy(p, source, length);
    }
}

void net_buffer_write_string(net_buffer_t *buffer, const char *text) {
    // Bounded so that a huge text is not scanned further than needed to reject it.
    uint64_t length = text ? strnlen(text, _string_max + 1) : 0;
    if (length > _string_max) {
        if (buffer) {
            buffer->error = 1;
        }
        return;
    }
    net_buffer_write_u16(buffer, static_cast<uint16_t>(length));
    if (length == 0 || !net_buffer_ok(buffer)) {
        return;
    }
    net_buffer_write_bytes(buffer, text, length);
}

uint8_t net_buffer_read_u8(net_buffer_t *buffer) {
    const uint8_t *p = _read_take(buffer, 1);
    return p ? p[0] : 0;
}

uint16_t net_buffer_read_u16(net_buffer_t *buffer) {
    const uint8_t *p = _read_take(buffer, 2);
    return p ? _get_u16(p) : 0;
}

uint32_t net_buffer_read_u32(net_buffer_t *buffer) {
    const uint8_t *p = _read_take(buffer, 4);
    return p ? _get_u32(p) : 0;
}

int32_t net_buffer_read_i32(net_buffer_t *buffer) {
    const uint8_t *p = _read_take(buffer, 4);
    return p ? static_cast<int32_t>(_get_u32(p)) : 0;
}

uint64_t net_buffer_read_u64(net_buffer_t *buffer) {
    const uint8_t *p = _read_take(buffer, 8);
    return p ? _get_u64(p) : 0;
}

float net_buffer_read_float(net_buffer_t *buffer) {
    const uint8_t *p = _read_take(buffer, 4);
    if (!p) {
        return 0.0f;
    }
    uint32_t bits = _get_u32(p);
    float value;
    memcpy(&value, &bits, 4);
    return value;
}

double net_buffer_read_double(net_buffer_t *buffer) {
    const uint8_t *p = _read_take(buffer, 8);
    if (!p) {
        return 0.0;
    }
    uint64_t bits = _get_u64(p);
    double value;
    memcpy(&value, &bits, 8);
    return value;
}

void net_buffer_read_bytes(net_buffer_t *buffer, void *destination, uint64_t length) {
    if (length == 0) {
        return;
    }
    if (!destination) {
        if (buffer) {
            buffer->error = 1;
        }
        return;
    }
    if (const uint8_t *p = _read_take(buffer, length)) {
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
        buffer->error = 1;
        return nullptr;
    }
    memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}
