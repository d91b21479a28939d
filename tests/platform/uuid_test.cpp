/*
 * Checks the text form, comparison and generation of 16-byte identifiers. Most cases start from a
 * fixed value with the bytes 0 to 15, and the helpers turn generated ones into text so that digits
 * can be checked by position. The version 1 test takes the timestamp apart again and compares it
 * with clock readings made before and after, while the last test gathers results from several
 * threads and looks for repeats.
 */
#include "engine/platform/uuid.h"

#include "engine/platform/time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every byte differs, so a swapped or skipped byte shows up in the text.
uuid_t _counting_uuid() {
    uuid_t id{};
    for (int i = 0; i < 16; ++i) {
        id.bytes[i] = static_cast<uint8_t>(i);
    }
    return id;
}

std::string _text(const uuid_t &id) {
    char buffer[UUID_TEXT_SIZE];
    // uuid_format() returns the buffer it was given; the std::string copies the text before the
    // local buffer goes away.
    return uuid_format(&id, buffer);
}

// The variant takes the top two bits, binary 10, and the other two are free: 1000 to 1011, which
// is 8, 9, a or b.
bool _is_variant_10(char digit) {
    return digit == '8' || digit == '9' || digit == 'a' || digit == 'b';
}

} // namespace

TEST(Uuid, FormatAndParseRoundTrip) {
    uuid_t id = _counting_uuid();
    char buffer[UUID_TEXT_SIZE];
    // Filled with a non-zero character so that the string comparison depends on uuid_format()
    // writing the terminator itself.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(uuid_format(&id, buffer), buffer);
    EXPECT_STREQ(buffer, "00010203-0405-0607-0809-0a0b0c0d0e0f");

    uuid_t parsed{};
    // Upper-case digits are accepted on input, though formatting writes lower case.
    ASSERT_TRUE(uuid_parse("00010203-0405-0607-0809-0A0B0C0D0E0F", &parsed));
    EXPECT_TRUE(uuid_equals(&parsed, &id));
    ASSERT_TRUE(uuid_parse("ffeeddcc-bbaa-9988-7766-554433221100", &parsed));
    EXPECT_EQ(parsed.bytes[0], 0xFF);
    EXPECT_EQ(parsed.bytes[15], 0x00);
    EXPECT_EQ(_text(parsed), "ffeeddcc-bbaa-9988-7766-554433221100");
}

TEST(Uuid, ParseRejectsMalformedTextAndLeavesOutUnchanged) {
    const char *const bad[] = {
        "",
        "00010203-0405-0607-0809-0a0b0c0d0e0",   // 35 characters
        "00010203-0405-0607-0809-0a0b0c0d0e0f0", // 37 characters
        "00010203-0405x0607-0809-0a0b0c0d0e0f",  // '-' missing at 13
        "00010203-04050-607-0809-0a0b0c0d0e0f",  // '-' moved
        "000102030405-0607-0809-0a0b0c0d0e0f-",  // dashes in the wrong places
        "0001020g-0405-0607-0809-0a0b0c0d0e0f",  // not a hexadecimal digit
        "00010203-0405-0607-0809-0a0b0c0d0e0 ",  // blank in place of a digit
        "{0010203-0405-0607-0809-0a0b0c0d0e0f",
    };
    const uuid_t sentinel = _counting_uuid();
    for (const char *text : bad) {
        uuid_t out = sentinel;
        EXPECT_FALSE(uuid_parse(text, &out)) << text;
        EXPECT_TRUE(uuid_equals(&out, &sentinel)) << text;
    }
    uuid_t out = sentinel;
    EXPECT_FALSE(uuid_parse(nullptr, &out));
    EXPECT_TRUE(uuid_equals(&out, &sentinel));
    EXPECT_FALSE(uuid_parse("00010203-0405-0607-0809-0a0b0c0d0e0f", nullptr));
}

TEST(Uuid, EqualsAndIsZero) {
    uuid_t zero{};
    uuid_t one = _counting_uuid();
    uuid_t other = one;
    EXPECT_TRUE(uuid_is_zero(&zero));
    EXPECT_FALSE(uuid_is_zero(&one));
    // Null is not the zero identifier, yet two null pointers count as equal below.
    EXPECT_FALSE(uuid_is_zero(nullptr));
    EXPECT_TRUE(uuid_equals(&one, &other));
    // Flips one bit in the last byte, so the comparison has to reach the end to notice.
    other.bytes[15] ^= 1;
    EXPECT_FALSE(uuid_equals(&one, &other));
    EXPECT_TRUE(uuid_equals(nullptr, nullptr));
    EXPECT_FALSE(uuid_equals(&one, nullptr));
    EXPECT_FALSE(uuid_equals(nullptr, &one));
}

TEST(Uuid, Version4HasVersionAndVariantBitsAndDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        uuid_t id{};
        uuid_v4_generate(&id);
        std::string text = _text(id);
        // Position 14 is 8 + 1 + 4 + 1, the first digit of the third group; five further on, 19
        // starts the fourth group.
        ASSERT_EQ(text[14], '4') << text;
        ASSERT_TRUE(_is_variant_10(text[19])) << text;
        seen.insert(text);
    }
    // The set drops duplicates, so 500 entries mean 500 different texts.
    EXPECT_EQ(seen.size(), 500u);
}

TEST(Uuid, Version1CarriesTheTimeAndOneRandomNode) {
    uint64_t before = time_unix_ms_get();
    uuid_t first{};
    uuid_t second{};
    uuid_v1_generate(&first);
    uuid_v1_generate(&second);
    uint64_t after = time_unix_ms_get();

    for (const uuid_t &id : {first, second}) {
        std::string text = _text(id);
        EXPECT_EQ(text[14], '1') << text;
        EXPECT_TRUE(_is_variant_10(text[19])) << text;
        EXPECT_EQ(id.bytes[10] & 1, 1) << "a random node has the multicast bit set";

        const uint8_t *b = id.bytes;
        // Rebuilds the 60-bit time, whose parts are stored low part first: bytes 0 to 3 hold the
        // low 32 bits, 4 and 5 the next 16, and 6 and 7 the top 12. The mask removes the version
        // digit from byte 6.
        uint64_t t = (static_cast<uint64_t>(b[6] & 0x0F) << 56) | (static_cast<uint64_t>(b[7]) << 48) |
                     (static_cast<uint64_t>(b[4]) << 40) | (static_cast<uint64_t>(b[5]) << 32) |
                     (static_cast<uint64_t>(b[0]) << 24) | (static_cast<uint64_t>(b[1]) << 16) |
                     (static_cast<uint64_t>(b[2]) << 8) | b[3];
        // The time counts steps of 100 ns from the UUID epoch in 1582. Subtracting the count at
        // the Unix epoch and dividing by 10000 gives Unix milliseconds.
        uint64_t ms = (t - 0x01B21DD213814000ull) / 10000u;
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
    }
    // Both share the node, so two calls in quick succession must still differ in their remaining
    // fields.
    EXPECT_FALSE(uuid_equals(&first, &second));
    // The node (bytes 9..15 and the low six bits of byte 8) is drawn once per process.
    EXPECT_EQ(first.bytes[8], second.bytes[8]);
    EXPECT_EQ(memcmp(first.bytes + 9, second.bytes + 9, 7), 0);
}

TEST(Uuid, ConcurrentGeneratorsNeverRepeat) {
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    // Sized up front, so each worker appends to its own inner vector and no lock is needed.
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&results, t] {
            for (int i = 0; i < per_thread; ++i) {
                uuid_t id{};
                // Odd rounds make version 4 and even rounds version 1, so each thread contributes
                // 250 of each kind.
                if (i % 2) {
                    uuid_v4_generate(&id);
                } else {
                    uuid_v1_generate(&id);
                }
                results[t].push_back(_text(id));
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    std::set<std::string> seen;
    for (const auto &list : results) {
        seen.insert(list.begin(), list.end());
    }
    // 4 threads times 500 gives 2000 distinct texts.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
}
