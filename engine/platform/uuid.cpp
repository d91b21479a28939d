/*
 * Generates, prints, parses and compares 16-byte UUIDs. Both generators take their randomness from
 * _draw, which steps a shared atomic state and mixes the result; the time-based one also combines
 * the wall clock with a counter and a node value kept for the process. Values are stored most
 * significant byte first, so formatting and parsing simply walk the bytes in order.
 */
#include "engine/platform/uuid.h"

#include "engine/platform/rand.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"

#include <atomic>

namespace {

// Offset between 1582-10-15 (the start of the version-1 clock) and 1970-01-01, in 100 ns units.
constexpr uint64_t _GREGORIAN_OFFSET = 0x01B21DD213814000ull;

// In _state and _node, 0 means not yet set, which is why the seed and the drawn node both have
// their lowest bit forced to 1.
std::atomic<uint64_t> _state{0};
std::atomic<uint64_t> _node{0};
std::atomic<uint32_t> _v1_counter{0};

uint64_t _draw() {
    if (_state.load(std::memory_order_acquire) == 0) {
        int stack_marker = 0;
        uint64_t seed = time_unix_ms_get() ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&stack_marker)) ^
                        (time_monotonic_ms_get() << 32);
        seed |= 1u;
        // Concurrent first draws race here; only one seed is installed and all of them use it.
        uint64_t expected = 0;
        _state.compare_exchange_strong(expected, seed, std::memory_order_acq_rel);
    }
    // fetch_add hands each concurrent caller a different old value, so relaxed order is enough.
    // Adding the increment again gives the state this caller produced, which is then mixed.
    uint64_t advanced =
        _state.fetch_add(RAND_SPLITMIX64_INCREMENT, std::memory_order_relaxed) + RAND_SPLITMIX64_INCREMENT;
    return rand_splitmix64_mix(advanced);
}

void _put_be64(uint8_t *dst, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        dst[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

void _put_be32(uint8_t *dst, uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        dst[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

bool _is_dash_position(int i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

void uuid_v4_generate(uuid_t *out) {
    if (!out) {
        return;
    }
    uint64_t a = _draw();
    uint64_t b = _draw();
    _put_be64(out->bytes, a);
    _put_be64(out->bytes + 8, b);
    // The high bits are overwritten with the version and variant and the rest stay random: 0xAB in
    // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    out->bytes[6] = static_cast<uint8_t>(0x40 | (out->bytes[6] & 0x0F));
    out->bytes[8] = static_cast<uint8_t>(0x80 | (out->bytes[8] & 0x3F));
}

void uuid_v1_generate(uuid_t *out) {
    if (!out) {
        return;
    }
    uint32_t count = _v1_counter.fetch_add(1, std::memory_order_relaxed);
    // One millisecond is 10000 units of 100 ns, and the counter fills in the units the clock
    // reading lacks. Calls with counts 7 and 8 in the same millisecond differ by one unit.
    uint64_t t = time_unix_ms_get() * 10000u + (count % 10000u) + _GREGORIAN_OFFSET;

    uint64_t n = _node.load(std::memory_order_acquire);
    if (n == 0) {
        uint64_t drawn = _draw() | 1u;
        uint64_t expected = 0;
        // On a lost race the failed exchange leaves the winner's node in expected, so all threads
        // use the same one.
        n = _node.compare_exchange_strong(expected, drawn, std::memory_order_acq_rel) ? drawn : expected;
    }

    uint8_t *b = out->bytes;
    // The timestamp is stored low part first: bits 0-31, then 32-47, then 48-59 beside the
    // version.
    _put_be32(b, static_cast<uint32_t>(t));
    b[4] = static_cast<uint8_t>(t >> 40);
    b[5] = static_cast<uint8_t>(t >> 32);
    b[6] = static_cast<uint8_t>(0x10 | ((t >> 56) & 0x0F));
    b[7] = static_cast<uint8_t>(t >> 48);
    b[8] = static_cast<uint8_t>(0x80 | ((n >> 56) & 0x3F));
    b[9] = static_cast<uint8_t>(n >> 48);
    // The lowest bit of the first node byte is the multicast bit; setting it marks the node as
    // random, not a network card's address.
    b[10] = static_cast<uint8_t>((n >> 40) | 0x01);
    b[11] = static_cast<uint8_t>(n >> 32);
    _put_be32(b + 12, static_cast<uint32_t>(n));
}

char *uuid_format(const uuid_t *uuid, char *buffer) {
    if (!buffer) {
        return nullptr;
    }
    if (!uuid) {
        buffer[0] = '\0';
        return buffer;
    }
    static const char digits[] = "0123456789abcdef";
    char *p = buffer;
    for (int i = 0; i < 16; ++i) {
        // Dashes precede bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            *p++ = '-';
        }
        *p++ = digits[uuid->bytes[i] >> 4];
        *p++ = digits[uuid->bytes[i] & 0x0F];
    }
    *p = '\0';
    return buffer;
}

bool uuid_parse(const char *text, uuid_t *out) {
    if (!text || !out) {
        return false;
    }
    uuid_t parsed{};
    int byte = 0;
    for (int i = 0; i < 36; ++i) {
        char c = text[i];
        if (c == '\0') {
            return false;
        }
        if (_is_dash_position(i)) {
            if (c != '-') {
                return false;
            }
            continue;
        }
        // Digit pairs never straddle a dash: every group has an even number of digits.
        int high = string_hex_digit(c);
        // The second digit is read only after a valid first one, so the index never passes the
        // terminating NUL.
        int low = high < 0 ? -1 : string_hex_digit(text[++i]);
        if (low < 0) {
            return false;
        }
        parsed.bytes[byte++] = static_cast<uint8_t>((high << 4) | low);
    }
    // Reached only after 36 characters other than NUL, so this index is still within the text;
    // anything longer is rejected.
    if (text[36] != '\0') {
        return false;
    }
    *out = parsed;
    return true;
}

bool uuid_equals(const uuid_t *a, const uuid_t *b) {
    if (a == b) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        if (a->bytes[i] != b->bytes[i]) {
            return false;
        }
    }
    return true;
}

bool uuid_is_zero(const uuid_t *uuid) {
    if (!uuid) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        if (uuid->bytes[i] != 0) {
            return false;
        }
    }
    return true;
}
