// UUIDs: random (version 4) and time-based (version 1) generation, text form and parsing.
//
// The generators share one process-wide SplitMix64 state, seeded on first use and changed only by
// atomic operations, so they are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// 16 bytes in text order: bytes[0] gives the first two hexadecimal digits of the text form.
struct uuid_t {
    uint8_t bytes[16];
};
static_assert(sizeof(uuid_t) == 16);
static_assert(offsetof(uuid_t, bytes) == 0);

// Size of the text form: 36 characters and a NUL.
constexpr size_t UUID_TEXT_SIZE = 37;

// Writes a random UUID: version 4, variant 10.
void uuid_v4_generate(uuid_t *out);
// Writes a time-based UUID: version 1, variant 10, with a random node drawn once per process.
void uuid_v1_generate(uuid_t *out);
// Writes the lower-case 8-4-4-4-12 text and a NUL into buffer (UUID_TEXT_SIZE bytes) and returns
// buffer. A null uuid writes the empty text; a null buffer returns null.
char *uuid_format(const uuid_t *uuid, char *buffer);
// Parses exactly 36 characters: '-' at positions 8, 13, 18 and 23, hexadecimal digits of either
// case elsewhere. out is written only on success.
bool uuid_parse(const char *text, uuid_t *out);
// Byte equality; the same pointer is equal, a null and a non-null are not.
bool uuid_equals(const uuid_t *a, const uuid_t *b);
// True when all 16 bytes are 0; false for null.
bool uuid_is_zero(const uuid_t *uuid);
