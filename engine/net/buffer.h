// Byte buffer: a bounded little-endian reader or writer over caller memory.
//
// A net_buffer_t is a cursor over a byte range that the caller owns. It never
// allocates (net_buffer_read_string_alloc excepted) and never grows. Every misuse
// (running past the end, writing a reading buffer or reading a writing one, a
// null range, a string longer than 65,535 bytes, a null source or destination
// with a non-zero length) sets a sticky error flag. From then on every writer
// does nothing, every reader yields zero (0, 0.0, an empty string, null) and
// net_buffer_remaining_get is 0, until the buffer is initialised again. Codecs
// therefore write or read a whole record with plain calls and test
// net_buffer_ok once at the end.
//
// Encoding, used by every packet, file and plug-in message:
//   - integers little-endian, byte by byte: u8 1 byte, u16 2, u32 and i32 4, u64 8;
//     i32 as its two's-complement bit pattern;
//   - float and double as their IEEE-754 bit patterns, little-endian;
//   - a string as a u16 byte count followed by the bytes, no terminator;
//   - raw byte runs with no length prefix.
//
// A buffer is a plain value used by one thread at a time.
//
// The fixed-size writers and readers run for every field of every record, so they are inline, below: one test
// of the buffer's state and one of the room per field, and a plain store or load.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

struct net_buffer_t {
    uint8_t *data;     // the caller's range; not owned
    uint64_t capacity; // bytes in the range
    uint64_t position; // next byte to read or write; after writing, the encoded length
    uint8_t writing;   // 1 after net_buffer_write_init, 0 after net_buffer_read_init
    uint8_t error;     // sticky error flag; 0 while healthy
};

// The record is handed to plug-ins: its layout is fixed.
static_assert(sizeof(net_buffer_t) == 32, "net_buffer_t layout");
static_assert(offsetof(net_buffer_t, data) == 0, "net_buffer_t layout");
static_assert(offsetof(net_buffer_t, capacity) == 8, "net_buffer_t layout");
static_assert(offsetof(net_buffer_t, position) == 16, "net_buffer_t layout");
static_assert(offsetof(net_buffer_t, writing) == 24, "net_buffer_t layout");
static_assert(offsetof(net_buffer_t, error) == 25, "net_buffer_t layout");

// Starts writing into data[0..capacity): position 0, writing 1, error 0. A null buffer is ignored.
void net_buffer_write_init(net_buffer_t *buffer, void *data, uint64_t capacity);
// Starts reading data[0..size): position 0, writing 0, error 0. A null buffer is ignored.
// The bytes are never written through a reading buffer.
void net_buffer_read_init(net_buffer_t *buffer, const void *data, uint64_t size);
// True while no call has failed since the last init; false for a null buffer.
bool net_buffer_ok(const net_buffer_t *buffer);
// Capacity minus position; 0 for a null buffer, after an error, or when the position is at or past the end.
uint64_t net_buffer_remaining_get(const net_buffer_t *buffer);

// Appends length raw bytes in one piece. A length of 0 does nothing at all, even on a null or failed
// buffer; a null source with a non-zero length sets the error.
void net_buffer_write_bytes(net_buffer_t *buffer, const void *source, uint64_t length);
// Appends the NUL-terminated text as a u16 byte count and its bytes. A text longer than 65,535 bytes sets
// the error and writes nothing; a null text is written as the empty string. When the count fits but the
// bytes do not, the error is set after the count was written (the record is dropped anyway). Inline, below.

// Copies the next length bytes into destination. A length of 0 does nothing at all; a null destination
// with a non-zero length, or too few bytes left, sets the error and copies nothing.
void net_buffer_read_bytes(net_buffer_t *buffer, void *destination, uint64_t length);
// Reads a string. When destination is given and capacity is not 0, copies min(length, capacity - 1)
// bytes and a NUL; the position always moves past the whole string. Returns the string's full byte
// count, so a result of capacity or more means the copy was cut. On any error the destination (when
// given with a non-zero capacity) holds the empty string and the result is 0.
uint32_t net_buffer_read_string(net_buffer_t *buffer, char *destination, uint64_t capacity);
// Reads a string into a new NUL-terminated heap copy that the caller frees with mem_free(); null on error.
// A failed allocation also sets the error.
char *net_buffer_read_string_alloc(net_buffer_t *buffer);

// ---- the per-field calls, inline ------------------------------------------------------------------------------------

// Sets the sticky error of a buffer; a null buffer is ignored. Inline, so that the compiler sees that a failed field
// changes nothing else and keeps the position in a register from one field to the next.
inline void net_buffer_fail(net_buffer_t *buffer) {
    if (buffer != nullptr) {
        buffer->error = 1;
    }
}

// The writing and error bytes read together: what they hold in a healthy buffer started by net_buffer_write_init
// (writing 1, error 0) and by net_buffer_read_init (both 0). One load and one compare test the state of a field.
constexpr uint16_t NET_BUFFER_STATE_WRITING = std::endian::native == std::endian::little ? 0x0001 : 0x0100;
constexpr uint16_t NET_BUFFER_STATE_READING = 0;

inline uint16_t net_buffer_state(const net_buffer_t *buffer) {
    uint16_t state;
    std::memcpy(&state, &buffer->writing, 2);
    return state;
}

// True when the buffer was started by net_buffer_write_init, has not failed, has data and has at least n bytes
// left at its position: one test of the state and one of the room. The end of the claim also catches a position
// that was set past the capacity (it is then beyond it, or wraps below n).
inline bool net_buffer_write_fits(const net_buffer_t *buffer, uint64_t n) {
    if (buffer == nullptr) {
        return false;
    }
    uint64_t end = buffer->position + n;
    return net_buffer_state(buffer) == NET_BUFFER_STATE_WRITING && buffer->data != nullptr && end <= buffer->capacity &&
           end >= n;
}

// The same for a buffer started by net_buffer_read_init: at least n bytes left to read.
inline bool net_buffer_read_fits(const net_buffer_t *buffer, uint64_t n) {
    if (buffer == nullptr) {
        return false;
    }
    uint64_t end = buffer->position + n;
    return net_buffer_state(buffer) == NET_BUFFER_STATE_READING && buffer->data != nullptr && end <= buffer->capacity &&
           end >= n;
}

// Claims the next n bytes of a healthy writing buffer and moves past them: returns where they go, or null with the
// error set when they do not fit (net_buffer_write_fits). A codec that knows a record's size takes it whole this
// way and stores the fields itself, in the encoding above.
inline uint8_t *net_buffer_write_claim(net_buffer_t *buffer, uint64_t n) {
    if (net_buffer_write_fits(buffer, n)) [[likely]] {
        uint64_t at = buffer->position;
        buffer->position = at + n;
        return buffer->data + at;
    }
    net_buffer_fail(buffer);
    return nullptr;
}

// The same for reading: the next n bytes of a healthy reading buffer, or null with the error set.
inline const uint8_t *net_buffer_read_claim(net_buffer_t *buffer, uint64_t n) {
    if (net_buffer_read_fits(buffer, n)) [[likely]] {
        uint64_t at = buffer->position;
        buffer->position = at + n;
        return buffer->data + at;
    }
    net_buffer_fail(buffer);
    return nullptr;
}

// Little-endian stores and loads at any alignment.
inline void net_buffer_store_u16(uint8_t *at, uint16_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &value, 2);
    } else {
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>(value >> 8);
    }
}

inline void net_buffer_store_u32(uint8_t *at, uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &value, 4);
    } else {
        net_buffer_store_u16(at, static_cast<uint16_t>(value));
        net_buffer_store_u16(at + 2, static_cast<uint16_t>(value >> 16));
    }
}

inline void net_buffer_store_u64(uint8_t *at, uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &value, 8);
    } else {
        net_buffer_store_u32(at, static_cast<uint32_t>(value));
        net_buffer_store_u32(at + 4, static_cast<uint32_t>(value >> 32));
    }
}

inline uint16_t net_buffer_load_u16(const uint8_t *at) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t value;
        std::memcpy(&value, at, 2);
        return value;
    } else {
        return static_cast<uint16_t>(at[0] | (at[1] << 8));
    }
}

inline uint32_t net_buffer_load_u32(const uint8_t *at) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t value;
        std::memcpy(&value, at, 4);
        return value;
    } else {
        return uint32_t{net_buffer_load_u16(at)} | uint32_t{net_buffer_load_u16(at + 2)} << 16;
    }
}

inline uint64_t net_buffer_load_u64(const uint8_t *at) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t value;
        std::memcpy(&value, at, 8);
        return value;
    } else {
        return uint64_t{net_buffer_load_u32(at)} | uint64_t{net_buffer_load_u32(at + 4)} << 32;
    }
}

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE-754 single and double expected");

// Writers: append the value, or set the error and write nothing. The value is stored before the position moves,
// from a copy of the position held in a register: the byte store may alias the buffer record as far as the
// compiler knows, and this order keeps the position out of memory between consecutive fields.
inline void net_buffer_write_u8(net_buffer_t *buffer, uint8_t value) {
    if (net_buffer_write_fits(buffer, 1)) [[likely]] {
        uint64_t at = buffer->position;
        buffer->data[at] = value;
        buffer->position = at + 1;
    } else {
        net_buffer_fail(buffer);
    }
}

inline void net_buffer_write_u16(net_buffer_t *buffer, uint16_t value) {
    if (net_buffer_write_fits(buffer, 2)) [[likely]] {
        uint64_t at = buffer->position;
        net_buffer_store_u16(buffer->data + at, value);
        buffer->position = at + 2;
    } else {
        net_buffer_fail(buffer);
    }
}

inline void net_buffer_write_u32(net_buffer_t *buffer, uint32_t value) {
    if (net_buffer_write_fits(buffer, 4)) [[likely]] {
        uint64_t at = buffer->position;
        net_buffer_store_u32(buffer->data + at, value);
        buffer->position = at + 4;
    } else {
        net_buffer_fail(buffer);
    }
}

inline void net_buffer_write_i32(net_buffer_t *buffer, int32_t value) {
    net_buffer_write_u32(buffer, static_cast<uint32_t>(value));
}

inline void net_buffer_write_u64(net_buffer_t *buffer, uint64_t value) {
    if (net_buffer_write_fits(buffer, 8)) [[likely]] {
        uint64_t at = buffer->position;
        net_buffer_store_u64(buffer->data + at, value);
        buffer->position = at + 8;
    } else {
        net_buffer_fail(buffer);
    }
}

inline void net_buffer_write_float(net_buffer_t *buffer, float value) {
    net_buffer_write_u32(buffer, std::bit_cast<uint32_t>(value));
}

inline void net_buffer_write_double(net_buffer_t *buffer, double value) {
    net_buffer_write_u64(buffer, std::bit_cast<uint64_t>(value));
}

// What net_buffer_write_string does with a text of length bytes that does not fit: a length above 65,535 sets the
// error; otherwise the count is written when it fits, and the error set for the bytes.
void net_buffer_write_string_refused(net_buffer_t *buffer, uint64_t length);

#if defined(__x86_64__)
// The common case of net_buffer_write_string, a text of fewer than 32 bytes, without a length scan or a copy call:
// the 32 bytes from the text's start are loaded when they lie in its memory page (reading past the terminator
// there cannot fault), the terminator is found in them, and they are blended into the buffer under a mask of the
// text's length, so that the bytes after it keep what they held. Needs 34 bytes of room; false (nothing done) when
// the text is longer, its 32 bytes cross a page or the room is short. The sanitizers would take the loads past the
// terminator for errors, so they do not watch this function.
__attribute__((no_sanitize_address, no_sanitize_thread)) inline bool net_buffer_write_short_text(net_buffer_t *buffer,
                                                                                                 const char *text) {
    if ((reinterpret_cast<uintptr_t>(text) & 4095) > 4096 - 32 || !net_buffer_write_fits(buffer, 2 + 32)) {
        return false;
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + 16));
    uint32_t zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero))) |
                     static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero))) << 16;
    if (zeros == 0) {
        return false;
    }
    uint32_t length = static_cast<uint32_t>(__builtin_ctz(zeros));
    uint64_t at = buffer->position;
    uint8_t *out = buffer->data + at;
    net_buffer_store_u16(out, static_cast<uint16_t>(length));
    const __m128i count = _mm_set1_epi8(static_cast<char>(length));
    const __m128i keep_low = _mm_cmpgt_epi8(count, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m128i keep_high =
        _mm_cmpgt_epi8(count, _mm_setr_epi8(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
    __m128i *first = reinterpret_cast<__m128i *>(out + 2);
    __m128i *second = reinterpret_cast<__m128i *>(out + 18);
    _mm_storeu_si128(first,
                     _mm_or_si128(_mm_and_si128(keep_low, low), _mm_andnot_si128(keep_low, _mm_loadu_si128(first))));
    _mm_storeu_si128(
        second, _mm_or_si128(_mm_and_si128(keep_high, high), _mm_andnot_si128(keep_high, _mm_loadu_si128(second))));
    buffer->position = at + 2 + length;
    return true;
}
#endif

inline void net_buffer_write_string(net_buffer_t *buffer, const char *text) {
#if defined(__x86_64__)
    if (text != nullptr && net_buffer_write_short_text(buffer, text)) {
        return;
    }
#endif
    // Bounded so that a huge text is not scanned further than needed to reject it.
    uint64_t length = text != nullptr ? strnlen(text, 65536) : 0;
    if (length <= 65535 && net_buffer_write_fits(buffer, 2 + length)) [[likely]] {
        uint64_t at = buffer->position;
        net_buffer_store_u16(buffer->data + at, static_cast<uint16_t>(length));
        if (length > 0) {
            std::memcpy(buffer->data + at + 2, text, length);
        }
        buffer->position = at + 2 + length;
    } else {
        net_buffer_write_string_refused(buffer, length);
    }
}

// Readers: return the next value, or set the error and return zero.
inline uint8_t net_buffer_read_u8(net_buffer_t *buffer) {
    const uint8_t *at = net_buffer_read_claim(buffer, 1);
    return at != nullptr ? at[0] : 0;
}

inline uint16_t net_buffer_read_u16(net_buffer_t *buffer) {
    const uint8_t *at = net_buffer_read_claim(buffer, 2);
    return at != nullptr ? net_buffer_load_u16(at) : 0;
}

inline uint32_t net_buffer_read_u32(net_buffer_t *buffer) {
    const uint8_t *at = net_buffer_read_claim(buffer, 4);
    return at != nullptr ? net_buffer_load_u32(at) : 0;
}

inline int32_t net_buffer_read_i32(net_buffer_t *buffer) {
    return static_cast<int32_t>(net_buffer_read_u32(buffer));
}

inline uint64_t net_buffer_read_u64(net_buffer_t *buffer) {
    const uint8_t *at = net_buffer_read_claim(buffer, 8);
    return at != nullptr ? net_buffer_load_u64(at) : 0;
}

inline float net_buffer_read_float(net_buffer_t *buffer) {
    return std::bit_cast<float>(net_buffer_read_u32(buffer));
}

inline double net_buffer_read_double(net_buffer_t *buffer) {
    return std::bit_cast<double>(net_buffer_read_u64(buffer));
}
