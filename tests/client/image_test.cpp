// Decoding of outside images: PNGs of every colour type decode to RGBA; other formats, broken PNGs and
// oversized ones are refused with a reason, oversized ones before any pixel memory is allocated; the
// committed fuzz corpus (with the inputs that crashed the decoder used before) decodes or is refused.
#include "client_test_support.h"

#include "client/image.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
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

// The CRC-32 of PNG chunks (reflected, polynomial 0xEDB88320).
uint32_t _crc32(const uint8_t *data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

void _be32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

// A PNG signature and a valid IHDR chunk (8-bit RGBA) claiming the given size, and nothing else.
std::vector<uint8_t> _png_header(uint32_t w, uint32_t h) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    _be32(out, w);
    _be32(out, h);
    const uint8_t tail[] = {8, 6, 0, 0, 0};
    out.insert(out.end(), tail, tail + sizeof(tail));
    _be32(out, _crc32(out.data() + 12, 17));
    return out;
}

// A PNG written by libspng from samples in the image's own packing (16-bit samples in the machine's byte
// order, as the encoder takes them), with an optional palette and transparency.
std::vector<uint8_t> _spng_png(spng_ihdr ihdr, const std::vector<uint8_t> &samples, const spng_plte *plte,
                               const spng_trns *trns) {
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_ihdr(ctx, &ihdr);
    if (plte) {
        spng_plte copy = *plte;
        spng_set_plte(ctx, &copy);
    }
    if (trns) {
        spng_trns copy = *trns;
        spng_set_trns(ctx, &copy);
    }
    std::vector<uint8_t> out;
    if (spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        size_t length = 0;
        int error = 0;
        auto *png = static_cast<uint8_t *>(spng_get_png_buffer(ctx, &length, &error));
        if (png) {
            out.assign(png, png + length);
            free(png);
        }
    }
    spng_ctx_free(ctx);
    return out;
}

std::vector<uint8_t> _u16(std::initializer_list<uint16_t> values) {
    std::vector<uint8_t> out(values.size() * 2);
    memcpy(out.data(), values.begin(), out.size());
    return out;
}

struct _decoded_image_t {
    bool ok = false;
    uint32_t w = 77, h = 77;
    std::vector<uint8_t> rgba;
    std::string reason;
};

_decoded_image_t _decode(const std::vector<uint8_t> &bytes) {
    _decoded_image_t d;
    char reason[128] = "";
    uint8_t *pixels = image_decode_rgba(bytes.data(), bytes.size(), &d.w, &d.h, reason, sizeof(reason));
    d.reason = reason;
    if (pixels) {
        d.ok = true;
        d.rgba.assign(pixels, pixels + static_cast<size_t>(d.w) * d.h * 4);
        image_free(pixels);
    }
    return d;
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

// Every colour type and bit depth becomes 8-bit RGBA: grey is spread over red, green and blue, 16-bit
// samples keep their high byte, a palette is looked up, and a transparency chunk gives the matching pixels
// (or palette entries) their alpha.
TEST(Image, DecodesEveryPngColourTypeToRgba) {
    spng_plte plte{};
    plte.n_entries = 3;
    plte.entries[0] = {10, 20, 30, 0};
    plte.entries[1] = {40, 50, 60, 0};
    plte.entries[2] = {70, 80, 90, 0};
    spng_trns palette_alpha{};
    palette_alpha.n_type3_entries = 2;
    palette_alpha.type3_alpha[0] = 0;
    palette_alpha.type3_alpha[1] = 128;
    spng_trns grey_key{};
    grey_key.gray = 0x40;
    spng_trns rgb_key{};
    rgb_key.red = 1;
    rgb_key.green = 2;
    rgb_key.blue = 3;
    struct Case {
        const char *what;
        spng_ihdr ihdr; // 2 × 1 pixels
        std::vector<uint8_t> samples;
        const spng_plte *plte;
        const spng_trns *trns;
        std::vector<uint8_t> rgba;
    };
    const Case cases[] = {
        {"grey 8",
         {2, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0},
         {0x40, 0xC0},
         nullptr,
         nullptr,
         {0x40, 0x40, 0x40, 255, 0xC0, 0xC0, 0xC0, 255}},
        {"grey 8 with a key colour",
         {2, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0},
         {0x40, 0xC0},
         nullptr,
         &grey_key,
         {0x40, 0x40, 0x40, 0, 0xC0, 0xC0, 0xC0, 255}},
        {"grey 16",
         {2, 1, 16, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0},
         _u16({0x1234, 0xFEDC}),
         nullptr,
         nullptr,
         {0x12, 0x12, 0x12, 255, 0xFE, 0xFE, 0xFE, 255}},
        {"grey 1",
         {2, 1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0},
         {0x80},
         nullptr,
         nullptr,
         {255, 255, 255, 255, 0, 0, 0, 255}},
        {"grey and alpha 8",
         {2, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 0, 0, 0},
         {0x40, 0x11, 0xC0, 0x22},
         nullptr,
         nullptr,
         {0x40, 0x40, 0x40, 0x11, 0xC0, 0xC0, 0xC0, 0x22}},
        {"rgb 8 with a key colour",
         {2, 1, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0},
         {1, 2, 3, 4, 5, 6},
         nullptr,
         &rgb_key,
         {1, 2, 3, 0, 4, 5, 6, 255}},
        {"rgba 16",
         {2, 1, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0},
         _u16({0xA001, 0xB002, 0xC003, 0xD004, 0x1005, 0x2006, 0x3007, 0x4008}),
         nullptr,
         nullptr,
         {0xA0, 0xB0, 0xC0, 0xD0, 0x10, 0x20, 0x30, 0x40}},
        {"palette 8 with alpha",
         {2, 1, 8, SPNG_COLOR_TYPE_INDEXED, 0, 0, 0},
         {1, 2},
         &plte,
         &palette_alpha,
         {40, 50, 60, 128, 70, 80, 90, 255}},
        {"palette 2",
         {2, 1, 2, SPNG_COLOR_TYPE_INDEXED, 0, 0, 0},
         {0x20},
         &plte,
         nullptr,
         {10, 20, 30, 255, 70, 80, 90, 255}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> png = _spng_png(c.ihdr, c.samples, c.plte, c.trns);
        ASSERT_FALSE(png.empty()) << c.what;
        _decoded_image_t d = _decode(png);
        ASSERT_TRUE(d.ok) << c.what << ": " << d.reason;
        EXPECT_EQ(d.w, 2u) << c.what;
        EXPECT_EQ(d.h, 1u) << c.what;
        EXPECT_EQ(d.rgba, c.rgba) << c.what;
    }
    // Interlaced rows come out in their places.
    std::vector<uint8_t> grey(9 * 7);
    for (size_t i = 0; i < grey.size(); ++i) {
        grey[i] = static_cast<uint8_t>(i * 3);
    }
    _decoded_image_t d = _decode(_spng_png({9, 7, 8, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 1}, grey, nullptr, nullptr));
    ASSERT_TRUE(d.ok) << d.reason;
    for (size_t i = 0; i < grey.size(); ++i) {
        ASSERT_EQ(d.rgba[i * 4], grey[i]) << i;
        ASSERT_EQ(d.rgba[i * 4 + 3], 255) << i;
    }
}

TEST(Image, RefusesBrokenAndOversizedPngsWithAReason) {
    std::vector<uint8_t> valid = _png(16, 16);
    std::vector<uint8_t> truncated(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(valid.size() / 2));
    std::vector<uint8_t> no_end(valid.begin(), valid.end() - 12); // without IEND
    std::vector<uint8_t> corrupt = valid;
    for (size_t i = 40; i < corrupt.size(); ++i) {
        corrupt[i] ^= 0x5A; // the compressed pixel data
    }
    std::vector<uint8_t> bad_crc = valid;
    bad_crc[29] ^= 1; // IHDR's checksum
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *reason;
    };
    const Case cases[] = {
        {"truncated in its pixel data", truncated, "PNG decode failed"},
        {"corrupt data", corrupt, "PNG decode failed"},
        {"a header checksum that does not match", bad_crc, "invalid chunk checksum"},
        {"signature only", std::vector<uint8_t>(valid.begin(), valid.begin() + 8), "PNG header refused"},
        {"header only", _png_header(16, 16), "PNG decode failed"},
        // Sides over the cap are refused from the header, before pixel memory is allocated.
        {"one side over the cap", _png_header(IMAGE_SIDE_MAX + 1, 4), "image too large (4097x4)"},
        {"the other side over the cap", _png_header(4, IMAGE_SIDE_MAX + 1), "image too large (4x4097)"},
        {"huge", _png_header(40000, 40000), "image too large (40000x40000)"},
        {"sides past a signed integer", _png_header(0x80000000u, 0x80000000u), "image too large"},
        {"zero width", _png_header(0, 16), "image too large (0x16) or empty"},
    };
    for (const Case &c : cases) {
        _decoded_image_t d = _decode(c.bytes);
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_NE(d.reason.find(c.reason), std::string::npos) << c.what << ": " << d.reason;
        EXPECT_EQ(d.w, 77u) << c.what;
    }
    // Pixel data complete but the end chunk missing: the picture is whole, so it is not worth refusing; what
    // matters is that it is read within its bytes (the sanitizers watch).
    _decoded_image_t d = _decode(no_end);
    EXPECT_TRUE(d.ok || !d.reason.empty());

    char reason[64] = "";
    EXPECT_EQ(image_decode_rgba(nullptr, 10, nullptr, nullptr, reason, sizeof(reason)), nullptr);
    EXPECT_STREQ(reason, "no image data");
    image_free(nullptr);
}

// Only PNG is decoded: other formats are refused by name, among them the inputs that overflowed the heap or
// a signed integer in the decoder used before.
TEST(Image, RefusesEveryOtherFormatByName) {
    struct Case {
        const char *what;
        std::string bytes;
        const char *reason;
    };
    const Case cases[] = {
        {"a 16-bit binary PGM cut off in its pixel", std::string("P5\n1 1\n65535\n\x01", 14),
         "not a PNG image (PNM/PGM/PPM); only PNG is accepted"},
        {"the same PGM's 13-byte header", "P5\n1 1\n65535\n", "(PNM/PGM/PPM)"},
        {"a PPM whose sides are the largest int", "P6\n2147483647 2147483647\n255\n\x01", "(PNM/PGM/PPM)"},
        {"a PGM whose sides overflow an int", "P5\n99999999999999999999 99999999999999999999\n255\n\x01",
         "(PNM/PGM/PPM)"},
        {"an ASCII PBM", "P1\n2 2\n0 1 1 0\n", "(PNM/PGM/PPM)"},
        {"a JPEG start", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01", 13), "(JPEG)"},
        {"a BMP start", std::string("BM\x3A\0\0\0\0\0\0\0\x36\0\0\0", 14), "(BMP)"},
        {"a GIF start", std::string("GIF89a\x01\0\x01\0\0\0\0", 13), "(GIF)"},
        {"a Photoshop file", "8BPS\0\x01", "(PSD)"},
        {"a Radiance HDR", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n", "(HDR)"},
        {"a TGA header (no signature)", std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x01\0\x01\0\x20\x08", 18),
         "not a PNG image; only PNG is accepted"},
        {"text", "definitely not an image", "not a PNG image; only PNG is accepted"},
        {"a PNG signature cut short", std::string("\x89PNG\r\n", 6), "not a PNG image"},
    };
    for (const Case &c : cases) {
        _decoded_image_t d = _decode(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_NE(d.reason.find(c.reason), std::string::npos) << c.what << ": " << d.reason;
    }
}

// Every input of the committed fuzz corpus (tools/fuzz/corpus/client_image) goes through: PNGs decode,
// everything else is refused with a reason.
TEST(Image, TheFuzzCorpusDecodesOrIsRefused) {
    const std::string folder = test_source_path("tools/fuzz/corpus/client_image");
    int pngs = 0, others = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        _decoded_image_t d = _decode(bytes);
        if (entry.path().extension() == ".png") {
            EXPECT_TRUE(d.ok) << entry.path() << ": " << d.reason;
            ++pngs;
        } else {
            EXPECT_FALSE(d.ok) << entry.path();
            EXPECT_FALSE(d.reason.empty()) << entry.path();
            ++others;
        }
    }
    EXPECT_GE(pngs, 10);
    EXPECT_GE(others, 5);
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
