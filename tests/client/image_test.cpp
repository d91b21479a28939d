// Decoding of outside images: valid ones decode, broken and oversized ones are refused with a reason
// before any pixel memory is allocated.
#include "client_test_support.h"

#include "client/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> _png(int32_t w, int32_t h) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<uint8_t>(i * 7);
    }
    return client_png_encode_rgba(rgba.data(), w, h);
}

// A PNG signature and IHDR chunk claiming the given size, and nothing else.
std::vector<uint8_t> _png_header(uint32_t w, uint32_t h) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {w, h}) {
        out.push_back(static_cast<uint8_t>(v >> 24));
        out.push_back(static_cast<uint8_t>(v >> 16));
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    const uint8_t tail[] = {8, 6, 0, 0, 0, 0, 0, 0, 0}; // 8-bit RGBA, then a CRC nobody checks
    out.insert(out.end(), tail, tail + sizeof(tail));
    return out;
}

} // namespace

TEST(Image, RgbaSizeIn64BitsWithACap) {
    struct Case {
        uint32_t w, h;
        bool ok;
        uint64_t bytes;
    };
    const Case cases[] = {
        {1, 1, true, 4},
        {IMAGE_SIDE_MAX, IMAGE_SIDE_MAX, true, 4ull * IMAGE_SIDE_MAX * IMAGE_SIDE_MAX},
        {IMAGE_SIDE_MAX + 1, 1, false, 0},
        {1, IMAGE_SIDE_MAX + 1, false, 0},
        {0, 16, false, 0},
        {65536, 65536, false, 0}, // 2^34 bytes: would wrap a 32-bit product to 0
    };
    for (const Case &c : cases) {
        uint64_t bytes = 99;
        EXPECT_EQ(image_rgba_size(c.w, c.h, &bytes), c.ok) << c.w << "x" << c.h;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(Image, DecodesAValidPng) {
    std::vector<uint8_t> png = _png(3, 2);
    ASSERT_FALSE(png.empty());
    uint32_t w = 0, h = 0;
    char reason[128] = "";
    uint8_t *pixels = image_decode_rgba(png.data(), png.size(), &w, &h, reason, sizeof(reason));
    ASSERT_NE(pixels, nullptr) << reason;
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
    for (size_t i = 0; i < 3 * 2 * 4; ++i) {
        EXPECT_EQ(pixels[i], static_cast<uint8_t>(i * 7)) << i;
    }
    image_free(pixels);
}

TEST(Image, RefusesBrokenAndOversizedImagesWithAReason) {
    std::vector<uint8_t> valid = _png(16, 16);
    std::vector<uint8_t> truncated(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(valid.size() / 2));
    std::vector<uint8_t> corrupt = valid;
    for (size_t i = 40; i < corrupt.size(); ++i) {
        corrupt[i] ^= 0x5A; // the compressed pixel data
    }
    const std::string text = "definitely not an image";
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"truncated", truncated},
        {"corrupt data", corrupt},
        {"not an image", std::vector<uint8_t>(text.begin(), text.end())},
        {"header only", _png_header(16, 16)},
        {"one side over the cap", _png_header(IMAGE_SIDE_MAX + 1, 4)},
        {"huge", _png_header(40000, 40000)},
        {"zero width", _png_header(0, 16)},
    };
    for (const Case &c : cases) {
        uint32_t w = 77, h = 77;
        char reason[128] = "";
        uint8_t *pixels = image_decode_rgba(c.bytes.data(), c.bytes.size(), &w, &h, reason, sizeof(reason));
        EXPECT_EQ(pixels, nullptr) << c.what;
        image_free(pixels);
        EXPECT_NE(reason[0], '\0') << c.what << ": a reason is given";
        EXPECT_EQ(w, 77u) << c.what;
    }
    char reason[64] = "";
    EXPECT_EQ(image_decode_rgba(nullptr, 10, nullptr, nullptr, reason, sizeof(reason)), nullptr);
    EXPECT_STREQ(reason, "no image data");
    image_free(nullptr);
}

// ---- a short corpus run of the decoder ------------------------------------------------------------------------

namespace {

struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

} // namespace

// Mutated images (flipped bytes, cut files, odd sizes in the header) decode or fail with a reason; under the
// sanitizers nothing reads or writes out of bounds.
TEST(Image, MutatedImagesNeverMisbehave) {
    const std::vector<std::vector<uint8_t>> seeds = {_png(4, 4), _png(17, 3), _png(1, 1)};
    SplitMix64 rng{0x1983};
    int decoded = 0, refused = 0;
    for (int round = 0; round < 1500; ++round) {
        std::vector<uint8_t> bytes = seeds[rng.below(seeds.size())];
        switch (rng.below(3)) {
        case 0:
            for (size_t n = 1 + rng.below(6); n > 0; --n) {
                bytes[rng.below(bytes.size())] ^= static_cast<uint8_t>(1 + rng.below(255));
            }
            break;
        case 1:
            bytes.resize(rng.below(bytes.size() + 1));
            break;
        default: { // the width or height in the header
            static const uint32_t kOdd[] = {0, 1, IMAGE_SIDE_MAX, IMAGE_SIDE_MAX + 1, 0x7FFFFFFF, 0xFFFFFFFF};
            uint32_t v = kOdd[rng.below(std::size(kOdd))];
            size_t at = 16 + 4 * rng.below(2);
            for (int i = 0; i < 4; ++i) {
                bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
            }
            break;
        }
        }
        uint32_t w = 0, h = 0;
        char reason[128] = "";
        uint8_t *pixels = image_decode_rgba(bytes.data(), bytes.size(), &w, &h, reason, sizeof(reason));
        if (pixels) {
            uint64_t size = 0;
            ASSERT_TRUE(image_rgba_size(w, h, &size));
            volatile uint8_t last = pixels[size - 1];
            (void)last;
            image_free(pixels);
            ++decoded;
        } else {
            ASSERT_NE(reason[0], '\0');
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(decoded, 0) << "some mutations still decode (flipped bytes in ancillary data, for one)";
}
