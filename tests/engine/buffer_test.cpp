/*
 * Exercises the net_buffer calls, which encode and decode little-endian values over memory the
 * caller owns, with a position that moves as data passes. An init call picks the memory, the
 * capacity and the direction; later calls either move the position by what they consumed or set an
 * error that lasts until the next init. The tests look at both sides of this: results and struct
 * fields, and bytes that had to stay as they were. For the latter, memory is filled with a known
 * value before a call and compared afterwards.
 */
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFill = 0xEE; // marks bytes that no call should have touched

// Runs one write into a fresh buffer and returns the encoded bytes.
Bytes encode(const std::function<void(net_buffer_t *)> &write, uint64_t capacity = 64) {
    // The vector is cut to the final position, so a write of the wrong length shows as a size
    // mismatch and stray fill bytes never reach the comparison. The default 64 bytes are ample:
    // the longest record encoded through here takes 13.
    Bytes mem(capacity, kFill);
    net_buffer_t b;
    net_buffer_write_init(&b, mem.data(), mem.size());
    write(&b);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns Bytes.
    EXPECT_TRUE(net_buffer_ok(&b));
    mem.resize(b.position);
    return mem;
}

// Gives the raw bits, so that NaNs can be compared: a NaN is unequal even to itself. memcpy avoids
// the undefined behaviour of reading a float through an integer pointer.
uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

uint64_t double_bits(double d) {
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}

} // namespace

TEST(NetBuffer, InitSetsState) {
    uint8_t mem[8];
    net_buffer_t b;
    // Garbage in every field first: a field that init forgot would keep 0x5A bytes, whereas a
    // zeroed struct would hide a missing position or error reset.
    memset(&b, 0x5A, sizeof b);
    net_buffer_write_init(&b, mem, sizeof mem);
    EXPECT_EQ(b.data, mem);
    EXPECT_EQ(b.capacity, 8u);
    EXPECT_EQ(b.position, 0u);
    EXPECT_EQ(b.writing, 1);
    EXPECT_EQ(b.error, 0);
    EXPECT_TRUE(net_buffer_ok(&b));
    EXPECT_EQ(net_buffer_remaining_get(&b), 8u);

    // Spoiled again, since position and error already hold 0 from the write init and would pass
    // without being set.
    memset(&b, 0x5A, sizeof b);
    // 5 is less than the array size, so the capacity has to come from the argument.
    net_buffer_read_init(&b, mem, 5);
    EXPECT_EQ(b.data, mem);
    EXPECT_EQ(b.capacity, 5u);
    EXPECT_EQ(b.position, 0u);
    EXPECT_EQ(b.writing, 0);
    EXPECT_EQ(b.error, 0);
    EXPECT_EQ(net_buffer_remaining_get(&b), 5u);
}

TEST(NetBuffer, NullBufferIsHarmless) {
    uint8_t mem[8] = {};
    // Starts non-empty, so the later comparison with "" proves that the string read terminates its
    // destination even without a buffer.
    char text[4] = "xyz";
    net_buffer_write_init(nullptr, mem, sizeof mem);
    net_buffer_read_init(nullptr, mem, sizeof mem);
    EXPECT_FALSE(net_buffer_ok(nullptr));
    EXPECT_EQ(net_buffer_remaining_get(nullptr), 0u);
    net_buffer_write_u8(nullptr, 1);
    net_buffer_write_u16(nullptr, 1);
    net_buffer_write_u32(nullptr, 1);
    net_buffer_write_i32(nullptr, 1);
    net_buffer_write_u64(nullptr, 1);
    net_buffer_write_float(nullptr, 1);
    net_buffer_write_double(nullptr, 1);
    net_buffer_write_bytes(nullptr, mem, 4);
    net_buffer_write_bytes(nullptr, nullptr, 4);
    net_buffer_write_string(nullptr, "abc");
    // 70000 is more than a 16-bit length can hold, so the path for overlong strings meets the null
    // buffer too.
    net_buffer_write_string(nullptr, std::string(70000, 'a').c_str());
    EXPECT_EQ(net_buffer_read_u8(nullptr), 0);
    EXPECT_EQ(net_buffer_read_u16(nullptr), 0);
    EXPECT_EQ(net_buffer_read_u32(nullptr), 0u);
    EXPECT_EQ(net_buffer_read_i32(nullptr), 0);
    EXPECT_EQ(net_buffer_read_u64(nullptr), 0u);
    EXPECT_EQ(net_buffer_read_float(nullptr), 0.0f);
    EXPECT_EQ(net_buffer_read_double(nullptr), 0.0);
    net_buffer_read_bytes(nullptr, mem, 4);
    net_buffer_read_bytes(nullptr, nullptr, 4);
    EXPECT_EQ(net_buffer_read_string(nullptr, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(net_buffer_read_string_alloc(nullptr), nullptr);
}

// Exact little-endian layouts of every width.
TEST(NetBuffer, EncodingVectors) {
    struct Case {
        const char *name;
        std::function<void(net_buffer_t *)> write;
        Bytes expected;
    };
    // Low byte first: 258 is 0x00000102 and becomes 02 01 00 00; -2 is 0xFFFFFFFE in two's
    // complement and becomes FE FF FF FF. Floating-point values are their IEEE 754 bits in the
    // same order, so 1.0f, 0x3F800000, ends in 3F, and -0.0 keeps its sign bit in the last byte.
    // Strings carry a 16-bit count of bytes, not characters: the three-letter UTF-8 text counts 5.
    // A null string is encoded like an empty one.
    const Case cases[] = {
        {"u8", [](net_buffer_t *b) { net_buffer_write_u8(b, 0xAB); }, {0xAB}},
        {"u16", [](net_buffer_t *b) { net_buffer_write_u16(b, 0x1234); }, {0x34, 0x12}},
        {"u16 max", [](net_buffer_t *b) { net_buffer_write_u16(b, 0xFFFF); }, {0xFF, 0xFF}},
        {"u32 258", [](net_buffer_t *b) { net_buffer_write_u32(b, 258); }, {0x02, 0x01, 0x00, 0x00}},
        {"u32", [](net_buffer_t *b) { net_buffer_write_u32(b, 0xDEADBEEF); }, {0xEF, 0xBE, 0xAD, 0xDE}},
        {"i32 -1", [](net_buffer_t *b) { net_buffer_write_i32(b, -1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"i32 -2", [](net_buffer_t *b) { net_buffer_write_i32(b, -2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"i32 min",
         [](net_buffer_t *b) { net_buffer_write_i32(b, std::numeric_limits<int32_t>::min()); },
         {0x00, 0x00, 0x00, 0x80}},
        {"i32 300", [](net_buffer_t *b) { net_buffer_write_i32(b, 300); }, {0x2C, 0x01, 0x00, 0x00}},
        {"u64",
         [](net_buffer_t *b) { net_buffer_write_u64(b, 0x0102030405060708ull); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"float 1.0", [](net_buffer_t *b) { net_buffer_write_float(b, 1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
        {"float -2.5", [](net_buffer_t *b) { net_buffer_write_float(b, -2.5f); }, {0x00, 0x00, 0x20, 0xC0}},
        {"double 1.0",
         [](net_buffer_t *b) { net_buffer_write_double(b, 1.0); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
        {"double -0.0",
         [](net_buffer_t *b) { net_buffer_write_double(b, -0.0); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        {"double 0.1",
         [](net_buffer_t *b) { net_buffer_write_double(b, 0.1); },
         {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}},
        {"string", [](net_buffer_t *b) { net_buffer_write_string(b, "abc"); }, {0x03, 0x00, 'a', 'b', 'c'}},
        {"empty string", [](net_buffer_t *b) { net_buffer_write_string(b, ""); }, {0x00, 0x00}},
        {"null string", [](net_buffer_t *b) { net_buffer_write_string(b, nullptr); }, {0x00, 0x00}},
        {"utf-8 string",
         [](net_buffer_t *b) { net_buffer_write_string(b, "\xC3\xA9t\xC3\xA9"); },
         {0x05, 0x00, 0xC3, 0xA9, 't', 0xC3, 0xA9}},
        {"bytes",
         [](net_buffer_t *b) {
             const uint8_t raw[3] = {0x00, 0x01, 0xFF};
             net_buffer_write_bytes(b, raw, 3);
         },
         {0x00, 0x01, 0xFF}},
        {"mixed",
         [](net_buffer_t *b) {
             // Fields follow each other without padding: the u32 starts at offset 1, the string's
             // count at 5 and the last u16 at 9, 11 bytes in all.
             net_buffer_write_u8(b, 7);
             net_buffer_write_u32(b, 1);
             net_buffer_write_string(b, "hi");
             net_buffer_write_u16(b, 2);
         },
         {0x07, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 'h', 'i', 0x02, 0x00}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode(c.write), c.expected) << c.name;
    }
}

// Every value comes back as written, at unaligned positions, and the encoded length is the position.
TEST(NetBuffer, RoundTripAtOddOffsets) {
    // A quiet NaN with extra payload bits (0x123). Building it with memcpy keeps the exact
    // pattern, so the test can tell whether the payload survives and not merely that some NaN
    // comes back.
    const float nan_float = [] {
        uint32_t bits = 0x7FC00123u;
        float f;
        memcpy(&f, &bits, 4);
        return f;
    }();
    const double nan_double = [] {
        uint64_t bits = 0x7FF8000000000ABCull;
        double d;
        memcpy(&d, &bits, 8);
        return d;
    }();
    uint8_t mem[128];
    memset(mem, kFill, sizeof mem);
    net_buffer_t w;
    net_buffer_write_init(&w, mem, sizeof mem);
    // This single byte pushes what follows off its natural alignment: the u16 lands at 1, the u32
    // at 3, the i32 at 7, the u64 at 11 and the first double at 27.
    net_buffer_write_u8(&w, 0x81);
    net_buffer_write_u16(&w, 0xBEEF);
    net_buffer_write_u32(&w, 0xCAFEBABE);
    net_buffer_write_i32(&w, -123456789);
    net_buffer_write_u64(&w, 0xFEDCBA9876543210ull);
    net_buffer_write_float(&w, -3.25f);
    net_buffer_write_float(&w, nan_float);
    net_buffer_write_double(&w, 6.02214076e23);
    net_buffer_write_double(&w, nan_double);
    net_buffer_write_string(&w, "holmgar");
    const uint8_t raw[5] = {1, 2, 3, 4, 5};
    net_buffer_write_bytes(&w, raw, sizeof raw);
    net_buffer_write_string(&w, "");
    ASSERT_TRUE(net_buffer_ok(&w));
    // One term per write, in order; the strings add 2 bytes of count to their text. The sum is 59,
    // which leaves 69 of the 128 bytes.
    const uint64_t length = 1 + 2 + 4 + 4 + 8 + 4 + 4 + 8 + 8 + (2 + 7) + 5 + 2;
    EXPECT_EQ(w.position, length);
    EXPECT_EQ(net_buffer_remaining_get(&w), sizeof mem - length);
    // Byte 59 is the first one after the data; the empty string written last must not have added a
    // terminator there.
    EXPECT_EQ(mem[length], kFill);

    net_buffer_t r;
    // The reader's capacity is the written length, not the array size, so the reads must consume
    // exactly 59 bytes and one more has to fail.
    net_buffer_read_init(&r, mem, w.position);
    EXPECT_EQ(net_buffer_read_u8(&r), 0x81);
    EXPECT_EQ(net_buffer_read_u16(&r), 0xBEEF);
    EXPECT_EQ(net_buffer_read_u32(&r), 0xCAFEBABEu);
    EXPECT_EQ(net_buffer_read_i32(&r), -123456789);
    EXPECT_EQ(net_buffer_read_u64(&r), 0xFEDCBA9876543210ull);
    EXPECT_EQ(net_buffer_read_float(&r), -3.25f);
    // Compared as bits, because EXPECT_EQ on two NaNs would fail even when they are identical.
    EXPECT_EQ(float_bits(net_buffer_read_float(&r)), 0x7FC00123u);
    EXPECT_EQ(net_buffer_read_double(&r), 6.02214076e23);
    EXPECT_EQ(double_bits(net_buffer_read_double(&r)), 0x7FF8000000000ABCull);
    char text[16];
    EXPECT_EQ(net_buffer_read_string(&r, text, sizeof text), 7u);
    EXPECT_STREQ(text, "holmgar");
    uint8_t back[5] = {};
    net_buffer_read_bytes(&r, back, sizeof back);
    EXPECT_EQ(memcmp(back, raw, sizeof raw), 0);
    // An empty string still yields an allocated, terminated text, which the caller releases with
    // mem_free. That keeps it distinct from the null pointer returned on failure.
    char *empty = net_buffer_read_string_alloc(&r);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    mem_free(empty);
    EXPECT_TRUE(net_buffer_ok(&r));
    EXPECT_EQ(net_buffer_remaining_get(&r), 0u);
    EXPECT_EQ(r.position, length);
    // One read past the end fails.
    EXPECT_EQ(net_buffer_read_u8(&r), 0);
    EXPECT_FALSE(net_buffer_ok(&r));
}

// A fixed-size write needs its whole width: when it does not fit, the error is set and neither the
// position nor the bytes left change.
TEST(NetBuffer, WriteWithoutRoomChangesNothing) {
    struct Case {
        const char *name;
        // Bytes the write needs; both capacities below are derived from it.
        uint64_t width;
        std::function<void(net_buffer_t *)> write;
    };
    const Case cases[] = {
        {"u8", 1, [](net_buffer_t *b) { net_buffer_write_u8(b, 0x11); }},
        {"u16", 2, [](net_buffer_t *b) { net_buffer_write_u16(b, 0x1111); }},
        {"u32", 4, [](net_buffer_t *b) { net_buffer_write_u32(b, 0x11111111); }},
        {"i32", 4, [](net_buffer_t *b) { net_buffer_write_i32(b, 0x11111111); }},
        {"float", 4, [](net_buffer_t *b) { net_buffer_write_float(b, 1.0f); }},
        {"u64", 8, [](net_buffer_t *b) { net_buffer_write_u64(b, 0x1111111111111111ull); }},
        {"double", 8, [](net_buffer_t *b) { net_buffer_write_double(b, 1.0); }},
    };
    for (const Case &c : cases) {
        // Exactly enough room: fits, leaves nothing.
        uint8_t mem[16];
        memset(mem, kFill, sizeof mem);
        net_buffer_t b;
        // Capacity is counted from the start of the memory, so with the position at 3 a u32 gets 7
        // and has exactly 4 bytes left.
        net_buffer_write_init(&b, mem, 3 + c.width);
        b.position = 3;
        c.write(&b);
        EXPECT_TRUE(net_buffer_ok(&b)) << c.name;
        EXPECT_EQ(b.position, 3 + c.width) << c.name;
        EXPECT_EQ(net_buffer_remaining_get(&b), 0u) << c.name;

        // One byte short.
        memset(mem, kFill, sizeof mem);
        // For the u8 this makes the capacity 3, equal to the position, so nothing is left; for the
        // u64 it is 10, which leaves 7 of the 8 bytes needed.
        net_buffer_write_init(&b, mem, 3 + c.width - 1);
        b.position = 3;
        c.write(&b);
        EXPECT_FALSE(net_buffer_ok(&b)) << c.name;
        EXPECT_EQ(b.position, 3u) << c.name;
        // Goes over the whole array, so it catches a partly written value as well as one written
        // past the capacity.
        for (uint8_t byte : mem) {
            EXPECT_EQ(byte, kFill) << c.name;
        }
    }
}

TEST(NetBuffer, ReadWithoutEnoughBytesFails) {
    const uint8_t one[1] = {0x42};
    net_buffer_t b;
    net_buffer_read_init(&b, one, 1);
    // The one byte present is 0x42, so a result of 0 shows that no partial value is handed out.
    EXPECT_EQ(net_buffer_read_u16(&b), 0);
    EXPECT_FALSE(net_buffer_ok(&b));

    const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    // Each read below gets its own init. The error is sticky, so without it the later reads would
    // fail because of the earlier one and prove nothing about their own width.
    net_buffer_read_init(&b, seven, 7);
    EXPECT_EQ(net_buffer_read_u64(&b), 0u);
    EXPECT_FALSE(net_buffer_ok(&b));
    net_buffer_read_init(&b, seven, 7);
    EXPECT_EQ(net_buffer_read_double(&b), 0.0);
    EXPECT_FALSE(net_buffer_ok(&b));
    net_buffer_read_init(&b, seven, 3);
    EXPECT_EQ(net_buffer_read_u32(&b), 0u);
    EXPECT_FALSE(net_buffer_ok(&b));
    net_buffer_read_init(&b, seven, 3);
    EXPECT_EQ(net_buffer_read_i32(&b), 0);
    EXPECT_FALSE(net_buffer_ok(&b));
    net_buffer_read_init(&b, seven, 3);
    EXPECT_EQ(net_buffer_read_float(&b), 0.0f);
    EXPECT_FALSE(net_buffer_ok(&b));
    // Valid pointer, capacity 0: even the narrowest read has to check the range before it touches
    // the data.
    net_buffer_read_init(&b, seven, 0);
    EXPECT_EQ(net_buffer_read_u8(&b), 0);
    EXPECT_FALSE(net_buffer_ok(&b));

    // A byte run longer than what is left copies nothing.
    uint8_t dest[8];
    memset(dest, kFill, sizeof dest);
    net_buffer_read_init(&b, seven, 7);
    net_buffer_read_bytes(&b, dest, 8);
    EXPECT_FALSE(net_buffer_ok(&b));
    // Not even the 7 bytes that were available may arrive.
    for (uint8_t byte : dest) {
        EXPECT_EQ(byte, kFill);
    }
}

TEST(NetBuffer, ByteRunsOfZeroLengthAndNullPointers) {
    uint8_t mem[8];
    net_buffer_t b;
    net_buffer_write_init(&b, mem, sizeof mem);
    // A null pointer is fine as long as the length is 0.
    net_buffer_write_bytes(&b, nullptr, 0);
    EXPECT_TRUE(net_buffer_ok(&b));
    EXPECT_EQ(b.position, 0u);
    // 5 bytes would fit into the 8, so the null source is the only cause of this error.
    net_buffer_write_bytes(&b, nullptr, 5);
    EXPECT_FALSE(net_buffer_ok(&b));
    EXPECT_EQ(b.position, 0u);

    // Length 0 does nothing even on a failed buffer: it neither clears nor sets anything.
    net_buffer_write_bytes(&b, mem, 0);
    EXPECT_FALSE(net_buffer_ok(&b));

    // A run that does not fit is not copied in part.
    const uint8_t src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    memset(mem, kFill, sizeof mem);
    // Also clears the error left by the null source; otherwise the next write would be refused
    // before its length mattered.
    net_buffer_write_init(&b, mem, sizeof mem);
    net_buffer_write_bytes(&b, src, sizeof src);
    EXPECT_FALSE(net_buffer_ok(&b));
    EXPECT_EQ(b.position, 0u);
    for (uint8_t byte : mem) {
        EXPECT_EQ(byte, kFill);
    }

    net_buffer_read_init(&b, src, sizeof src);
    net_buffer_read_bytes(&b, nullptr, 0);
    EXPECT_TRUE(net_buffer_ok(&b));
    // 5 of the 9 bytes could be read, so here too only the null pointer can be at fault, and the
    // position must not move past bytes that went nowhere.
    net_buffer_read_bytes(&b, nullptr, 5);
    EXPECT_FALSE(net_buffer_ok(&b));
    EXPECT_EQ(b.position, 0u);
}

TEST(NetBuffer, NullDataRangeFails) {
    net_buffer_t b;
    // The capacity claims 16 bytes, so a range check alone would let the write through to a null
    // address.
    net_buffer_write_init(&b, nullptr, 16);
    net_buffer_write_u8(&b, 1);
    EXPECT_FALSE(net_buffer_ok(&b));

    net_buffer_read_init(&b, nullptr, 16);
    EXPECT_EQ(net_buffer_read_u32(&b), 0u);
    EXPECT_FALSE(net_buffer_ok(&b));
}

// A reading buffer is never written and a writing buffer never read.
TEST(NetBuffer, WrongDirectionSetsError) {
    // The empty string is listed as well: it has no text to copy, but its count is still a write
    // and must be refused.
    const std::function<void(net_buffer_t *)> writers[] = {
        [](net_buffer_t *b) { net_buffer_write_u8(b, 1); },
        [](net_buffer_t *b) { net_buffer_write_u16(b, 1); },
        [](net_buffer_t *b) { net_buffer_write_u32(b, 1); },
        [](net_buffer_t *b) { net_buffer_write_i32(b, 1); },
        [](net_buffer_t *b) { net_buffer_write_u64(b, 1); },
        [](net_buffer_t *b) { net_buffer_write_float(b, 1); },
        [](net_buffer_t *b) { net_buffer_write_double(b, 1); },
        [](net_buffer_t *b) { net_buffer_write_bytes(b, "ab", 2); },
        [](net_buffer_t *b) { net_buffer_write_string(b, "ab"); },
        [](net_buffer_t *b) { net_buffer_write_string(b, ""); },
    };
    uint8_t mem[32];
    for (size_t i = 0; i < std::size(writers); ++i) {
        memset(mem, kFill, sizeof mem);
        net_buffer_t b;
        // 32 bytes are more than any of the writers needs, so only the direction can make them
        // fail.
        net_buffer_read_init(&b, mem, sizeof mem);
        writers[i](&b);
        EXPECT_FALSE(net_buffer_ok(&b)) << "writer " << i;
        EXPECT_EQ(b.position, 0u) << "writer " << i;
        for (uint8_t byte : mem) {
            EXPECT_EQ(byte, kFill) << "writer " << i;
        }
    }

    // Each returns true when the call gave its failure result: zero for values, an untouched
    // destination for bytes, an empty text for a bounded string and null for an allocated one.
    const std::function<bool(net_buffer_t *)> readers[] = {
        [](net_buffer_t *b) { return net_buffer_read_u8(b) == 0; },
        [](net_buffer_t *b) { return net_buffer_read_u16(b) == 0; },
        [](net_buffer_t *b) { return net_buffer_read_u32(b) == 0; },
        [](net_buffer_t *b) { return net_buffer_read_i32(b) == 0; },
        [](net_buffer_t *b) { return net_buffer_read_u64(b) == 0; },
        [](net_buffer_t *b) { return net_buffer_read_float(b) == 0.0f; },
        [](net_buffer_t *b) { return net_buffer_read_double(b) == 0.0; },
        [](net_buffer_t *b) {
            uint8_t d[2] = {kFill, kFill};
            net_buffer_read_bytes(b, d, 2);
            return d[0] == kFill && d[1] == kFill;
        },
        [](net_buffer_t *b) {
            // Unlike the byte run, a failed string read does change its destination: it ends the
            // text at the first character, so the caller never sees stale content.
            char s[8] = "junk";
            return net_buffer_read_string(b, s, sizeof s) == 0 && s[0] == '\0';
        },
        [](net_buffer_t *b) { return net_buffer_read_string_alloc(b) == nullptr; },
    };
    // Bytes that would read as non-zero values and a valid string (257 bytes long), were reading allowed.
    uint8_t readable[512];
    memset(readable, 0x01, sizeof readable);
    for (size_t i = 0; i < std::size(readers); ++i) {
        net_buffer_t b;
        // Opened for writing on purpose. The string record would take 2 + 257 = 259 of the 512
        // bytes, so a shortage cannot be the reason for the failures.
        net_buffer_write_init(&b, readable, sizeof readable);
        EXPECT_TRUE(readers[i](&b)) << "reader " << i;
        EXPECT_FALSE(net_buffer_ok(&b)) << "reader " << i;
    }
}

// After the first error every call does nothing and every read yields zero, until the next init.
TEST(NetBuffer, ErrorIsSticky) {
    uint8_t mem[32];
    memset(mem, kFill, sizeof mem);
    net_buffer_t w;
    net_buffer_write_init(&w, mem, sizeof mem);
    net_buffer_write_u8(&w, 0x11);
    // Fails on the null source, not for lack of room: 31 bytes stay free, so only the error flag
    // can stop the writes that follow.
    net_buffer_write_bytes(&w, nullptr, 1); // fails
    ASSERT_FALSE(net_buffer_ok(&w));
    // With an error set, remaining is reported as 0 although the position is still 1 of 32.
    EXPECT_EQ(net_buffer_remaining_get(&w), 0u);
    net_buffer_write_u8(&w, 1);
    net_buffer_write_u16(&w, 1);
    net_buffer_write_u32(&w, 1);
    net_buffer_write_i32(&w, 1);
    net_buffer_write_u64(&w, 1);
    net_buffer_write_float(&w, 1);
    net_buffer_write_double(&w, 1);
    net_buffer_write_bytes(&w, "abc", 3);
    net_buffer_write_string(&w, "abc");
    net_buffer_write_string(&w, "");
    EXPECT_FALSE(net_buffer_ok(&w));
    // The position stays where the last good write left it, so data written before the error
    // remains in place.
    EXPECT_EQ(w.position, 1u);
    EXPECT_EQ(mem[0], 0x11);
    for (size_t i = 1; i < sizeof mem; ++i) {
        EXPECT_EQ(mem[i], kFill) << i;
    }

    // Plenty of valid, non-zero bytes to read; the error alone must make every read yield zero.
    uint8_t src[64];
    memset(src, 0x01, sizeof src);
    net_buffer_t r;
    net_buffer_read_init(&r, src, sizeof src);
    EXPECT_EQ(net_buffer_read_u8(&r), 1);
    // Same approach as for the writer: 63 readable bytes are left after this failure.
    net_buffer_read_bytes(&r, nullptr, 1); // fails
    ASSERT_FALSE(net_buffer_ok(&r));
    EXPECT_EQ(net_buffer_remaining_get(&r), 0u);
    EXPECT_EQ(net_buffer_read_u8(&r), 0);
    EXPECT_EQ(net_buffer_read_u16(&r), 0);
    EXPECT_EQ(net_buffer_read_u32(&r), 0u);
    EXPECT_EQ(net_buffer_read_i32(&r), 0);
    EXPECT_EQ(net_buffer_read_u64(&r), 0u);
    EXPECT_EQ(net_buffer_read_float(&r), 0.0f);
    EXPECT_EQ(net_buffer_read_double(&r), 0.0);
    uint8_t dest[4] = {kFill, kFill, kFill, kFill};
    net_buffer_read_bytes(&r, dest, 4);
    // A failed byte run leaves the destination alone, so a caller who ignores the error goes on
    // with whatever was there before.
    EXPECT_EQ(dest[0], kFill);
    EXPECT_EQ(dest[3], kFill);
    char text[8] = "junk";
    EXPECT_EQ(net_buffer_read_string(&r, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(net_buffer_read_string_alloc(&r), nullptr);
    EXPECT_EQ(r.position, 1u);
    EXPECT_FALSE(net_buffer_ok(&r));

    // A new init clears it.
    net_buffer_read_init(&r, src, sizeof src);
    EXPECT_TRUE(net_buffer_ok(&r));
    // Both bytes are 0x01, and the read starts again at position 0.
    EXPECT_EQ(net_buffer_read_u16(&r), 0x0101);
    net_buffer_write_init(&w, mem, sizeof mem);
    net_buffer_write_u8(&w, 0x22);
    EXPECT_TRUE(net_buffer_ok(&w));
    EXPECT_EQ(mem[0], 0x22);
}

TEST(NetBuffer, LongestStringAndOneByteMore) {
    std::string longest(65535, 'x');
    // 2 bytes of count and 65535 of text make 65537; the 8 extra bytes show whether anything is
    // written behind the record.
    Bytes mem(65537 + 8, kFill);
    net_buffer_t b;
    net_buffer_write_init(&b, mem.data(), mem.size());
    net_buffer_write_string(&b, longest.c_str());
    ASSERT_TRUE(net_buffer_ok(&b));
    EXPECT_EQ(b.position, 65537u);
    // 65535 is 0xFFFF, the largest count that 16 bits can hold.
    EXPECT_EQ(mem[0], 0xFF);
    EXPECT_EQ(mem[1], 0xFF);
    EXPECT_EQ(mem[2], 'x');
    EXPECT_EQ(mem[65536], 'x');
    // The last 'x' is at 65536, and the terminator of the source is not part of the encoded
    // string.
    EXPECT_EQ(mem[65537], kFill);

    net_buffer_t r;
    net_buffer_read_init(&r, mem.data(), b.position);
    char *copy = net_buffer_read_string_alloc(&r);
    ASSERT_NE(copy, nullptr);
    // Compares contents, since one side is a std::string. The copy has to be terminated by the
    // reader because the encoded form has no terminator.
    EXPECT_EQ(copy, longest);
    mem_free(copy);
    EXPECT_TRUE(net_buffer_ok(&r));

    // Cut to 16 bits, 65536 would become a count of 0. The record would need 65538 of the 65545
    // bytes, so it is the length limit and not the room that refuses it.
    std::string too_long(65536, 'y');
    // Removes the previous record, whose first bytes would otherwise fail the checks for untouched
    // memory.
    std::fill(mem.begin(), mem.end(), kFill);
    net_buffer_write_init(&b, mem.data(), mem.size());
    net_buffer_write_string(&b, too_long.c_str());
    EXPECT_FALSE(net_buffer_ok(&b));
    // Nothing is written at all, not even a count, and the text is not cut to fit.
    EXPECT_EQ(b.position, 0u);
    EXPECT_EQ(mem[0], kFill);
    EXPECT_EQ(mem[1], kFill);
    EXPECT_EQ(mem[2], kFill);
}

// Short texts are measured and copied in 32-byte pieces where that cannot reach another page. Texts of every length
// around that size, ending right before an unreadable page or starting at its beginning, are written exactly: the
// count, the bytes, and nothing after them changed, with ample room and with exactly enough.
TEST(NetBuffer, ShortTextsAtPageEdgesAreWrittenExactly) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Three pages in one mapping guarantee neighbours with known access: two readable ones, then
    // one that is about to be closed.
    void *map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *base = static_cast<char *>(map);
    ASSERT_EQ(mprotect(base + 2 * page, page, PROT_NONE), 0); // the third page faults when touched
    // 0 to 40 covers lengths below, at and above one 32-byte piece.
    for (size_t length = 0; length <= 40; ++length) {
        std::string expected;
        for (size_t i = 0; i < length; ++i) {
            // Steps of 7 through 26 letters repeat only after 26 characters, so a piece copied to
            // a wrong offset is noticed; adding the length changes the text from round to round.
            // Length 3 gives "dkr".
            expected.push_back(static_cast<char>('a' + (i * 7 + length) % 26));
        }
        // Ending at the unreadable page; starting a page; starting just before a page boundary (into readable
        // memory, so that only the 32-byte test stops the fast path).
        char *places[] = {base + 2 * page - (length + 1), base + page, base + page - 3};
        for (char *text : places) {
            SCOPED_TRACE(testing::Message() << "length " << length << " at page offset " << (text - base) % page);
            // Non-zero bytes behind the terminator, so a copy that runs on picks up visible 'Z's.
            // The first place gets none: its terminator is the last readable byte, and 40 more
            // would touch the closed page.
            memset(text, 'Z', length + 1 + (text == base + 2 * page - (length + 1) ? 0 : 40));
            memcpy(text, expected.c_str(), length + 1);
            // With exactly enough room a whole 32-byte store could cross the capacity. The vector
            // itself always has 64 bytes more, so such an overrun lands in fill bytes and is
            // detected there.
            for (size_t room : {length + 2, length + 2 + 64}) {
                Bytes mem(length + 2 + 64, kFill);
                net_buffer_t b;
                net_buffer_write_init(&b, mem.data(), room);
                net_buffer_write_string(&b, text);
                ASSERT_TRUE(net_buffer_ok(&b));
                ASSERT_EQ(b.position, length + 2);
                // Puts the count together again, low byte first; length 40 is stored as 0x28,
                // 0x00.
                EXPECT_EQ(mem[0] | mem[1] << 8, static_cast<int>(length));
                EXPECT_EQ(std::string(mem.begin() + 2, mem.begin() + 2 + static_cast<std::ptrdiff_t>(length)),
                          expected);
                for (size_t i = length + 2; i < mem.size(); ++i) {
                    ASSERT_EQ(mem[i], kFill) << "byte " << i << " after the string changed";
                }
            }
        }
    }
    munmap(map, 3 * page);
}

TEST(NetBuffer, StringWriteWithoutRoom) {
    uint8_t mem[8];
    net_buffer_t b;
    // No room even for the length.
    memset(mem, kFill, sizeof mem);
    // Even an empty string takes 2 bytes for its count.
    net_buffer_write_init(&b, mem, 1);
    net_buffer_write_string(&b, "");
    EXPECT_FALSE(net_buffer_ok(&b));
    EXPECT_EQ(mem[0], kFill);
    // Room for the length but not the bytes: the record fails.
    net_buffer_write_init(&b, mem, 5);
    // "abcd" needs 2 + 4 = 6 bytes and the capacity is 5.
    net_buffer_write_string(&b, "abcd");
    EXPECT_FALSE(net_buffer_ok(&b));
    // Index 2 is where the text would begin, so this shows that no part of it was copied. It still
    // holds the fill from the start of the test.
    EXPECT_EQ(mem[2], kFill);
    // Exactly enough.
    net_buffer_write_init(&b, mem, 6);
    net_buffer_write_string(&b, "abcd");
    EXPECT_TRUE(net_buffer_ok(&b));
    EXPECT_EQ(b.position, 6u);
}

TEST(NetBuffer, EmptyStringReadsAsEmpty) {
    const uint8_t wire[2] = {0x00, 0x00};
    // Capacity 1 is the tightest case: there is room for the terminator and nothing else.
    for (uint64_t capacity : {1u, 2u, 64u}) {
        char text[64] = "junk";
        net_buffer_t b;
        net_buffer_read_init(&b, wire, sizeof wire);
        EXPECT_EQ(net_buffer_read_string(&b, text, capacity), 0u);
        EXPECT_STREQ(text, "");
        EXPECT_TRUE(net_buffer_ok(&b));
        // Only the count is consumed.
        EXPECT_EQ(b.position, 2u);
    }
}

// A string cut to the destination still moves the position past all of it, and the result is the full
// length, so the caller can tell that it was cut.
TEST(NetBuffer, BoundedStringReads) {
    Bytes wire = encode([](net_buffer_t *b) {
        net_buffer_write_string(b, "0123456789");
        net_buffer_write_u8(b, 0x5C);
    });
    // 2 bytes of count, 10 of text and 1 marker byte, which is read back later to prove that the
    // position ended right behind the string.
    ASSERT_EQ(wire.size(), 13u);

    struct Case {
        uint64_t capacity;
        const char *expected;
    };
    // The capacity includes the terminator, so 4 leaves room for 3 characters. 10 still loses the
    // last digit, and 11 is the first that holds the whole text.
    const Case cases[] = {{1, ""}, {4, "012"}, {10, "012345678"}, {11, "0123456789"}, {64, "0123456789"}};
    for (const Case &c : cases) {
        // Larger than the largest capacity, so that the element at index 64 exists and can be
        // checked.
        char text[80];
        memset(text, 'Z', sizeof text);
        net_buffer_t b;
        net_buffer_read_init(&b, wire.data(), wire.size());
        // A result equal to or above the capacity means the text was cut: 10 for capacity 10 was,
        // 10 for capacity 11 was not.
        EXPECT_EQ(net_buffer_read_string(&b, text, c.capacity), 10u) << c.capacity;
        EXPECT_STREQ(text, c.expected) << c.capacity;
        EXPECT_EQ(text[c.capacity], 'Z') << "wrote past the capacity " << c.capacity;
        EXPECT_EQ(b.position, 12u) << c.capacity;
        EXPECT_EQ(net_buffer_read_u8(&b), 0x5C) << c.capacity;
        EXPECT_TRUE(net_buffer_ok(&b)) << c.capacity;
    }

    // No destination, or capacity 0: the string is skipped and nothing is written.
    char untouched[4] = "abc";
    net_buffer_t b;
    net_buffer_read_init(&b, wire.data(), wire.size());
    EXPECT_EQ(net_buffer_read_string(&b, nullptr, 64), 10u);
    EXPECT_EQ(b.position, 12u);
    net_buffer_read_init(&b, wire.data(), wire.size());
    EXPECT_EQ(net_buffer_read_string(&b, untouched, 0), 10u);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(b.position, 12u);
    EXPECT_TRUE(net_buffer_ok(&b));
}

TEST(NetBuffer, TruncatedStringOnTheWireFails) {
    // Declares 10 bytes, carries 9.
    Bytes wire = {0x0A, 0x00, '0', '1', '2', '3', '4', '5', '6', '7', '8'};
    char text[32] = "junk";
    net_buffer_t b;
    net_buffer_read_init(&b, wire.data(), wire.size());
    // A string that is cut short in the input gives 0 and an empty text, not the 9 bytes that did
    // arrive.
    EXPECT_EQ(net_buffer_read_string(&b, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(net_buffer_ok(&b));

    net_buffer_read_init(&b, wire.data(), wire.size());
    EXPECT_EQ(net_buffer_read_string_alloc(&b), nullptr);
    EXPECT_FALSE(net_buffer_ok(&b));

    // Only one byte of the length.
    net_buffer_read_init(&b, wire.data(), 1);
    // The first read emptied the text; without new content the check below would pass even if this
    // call wrote nothing.
    strcpy(text, "junk");
    EXPECT_EQ(net_buffer_read_string(&b, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(net_buffer_ok(&b));
}

TEST(NetBuffer, RemainingIsZeroWhenPositionIsPastTheEnd) {
    uint8_t mem[4];
    net_buffer_t b;
    net_buffer_write_init(&b, mem, sizeof mem);
    b.position = 9; // set directly by a caller
    // 4 - 9 in unsigned arithmetic would wrap to a huge number and make the buffer look almost
    // endless.
    EXPECT_EQ(net_buffer_remaining_get(&b), 0u);
    // The write has to notice the bad position as well, or it would store a byte outside the
    // 4-byte array.
    net_buffer_write_u8(&b, 1);
    EXPECT_FALSE(net_buffer_ok(&b));
}
