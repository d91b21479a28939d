// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/client_image_fuzz; seeds in corpus/client_image
// (written by this driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/client_image_fuzz -max_total_time=600 tools/fuzz/corpus/client_image
//
// Feeds arbitrary bytes to the image decoder that server-streamed textures and icons go through. A decode
// either fails with a reason or gives RGBA pixels of a size within the cap, every byte of which is
// readable. The seeds are PNGs of every colour type and bit depth, interlaced or not, with and without
// transparency and text chunks, written by libspng's encoder; and the inputs of other formats that crashed
// the decoder used before (a 16-bit binary PGM cut off in its pixels, PNM headers whose sides overflow a
// signed integer), which must now be refused.
//
// libspng is a system library without coverage hooks, and it checks every chunk's CRC: nearly every mutation
// would stop at the first checksum. So each input that starts like a PNG is decoded twice, as it is and with
// every chunk's CRC recomputed, so that mutations reach the chunk parsers and the pixel decoder.
#include "client/image.h"
#include "fuzz_support.h"

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct _png_shape_t {
    const char *name;
    uint8_t color_type;
    uint8_t bit_depth;
    uint8_t interlace;
    uint32_t width, height;
    bool trns;
    bool text;
};

// Bytes per row of the encoder's input: samples in the image's own packing, big-endian for 16 bits.
size_t _row_bytes(const _png_shape_t &s) {
    const size_t channels = s.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA   ? 4
                            : s.color_type == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                            : s.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                              : 1;
    return (s.width * channels * s.bit_depth + 7) / 8;
}

std::string _png_encode(const _png_shape_t &s) {
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{s.width, s.height, s.bit_depth, s.color_type, 0, 0, s.interlace};
    spng_set_ihdr(ctx, &ihdr);
    if (s.color_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        plte.n_entries = 1u << s.bit_depth;
        for (uint32_t i = 0; i < plte.n_entries; ++i) {
            plte.entries[i] = {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 91), static_cast<uint8_t>(i * 13),
                               0};
        }
        spng_set_plte(ctx, &plte);
    }
    if (s.trns) {
        spng_trns trns{};
        if (s.color_type == SPNG_COLOR_TYPE_INDEXED) {
            trns.n_type3_entries = 2;
            trns.type3_alpha[0] = 0;
            trns.type3_alpha[1] = 128;
        } else if (s.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
            trns.gray = 1;
        } else {
            trns.red = 1;
            trns.green = 2;
            trns.blue = 3;
        }
        spng_set_trns(ctx, &trns);
    }
    // The encoder keeps pointers to the text until it encodes.
    static char words[] = "a texture";
    if (s.text) {
        spng_text text{};
        snprintf(text.keyword, sizeof(text.keyword), "Comment");
        text.type = SPNG_TEXT;
        text.length = sizeof(words) - 1;
        text.text = words;
        spng_set_text(ctx, &text, 1);
    }
    std::vector<uint8_t> pixels(_row_bytes(s) * s.height);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 29 + 7);
    }
    std::string out;
    if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        size_t length = 0;
        int error = 0;
        void *png = spng_get_png_buffer(ctx, &length, &error);
        if (png) {
            out.assign(static_cast<const char *>(png), length);
            free(png);
        }
    }
    spng_ctx_free(ctx);
    if (out.empty()) {
        fprintf(stderr, "cannot encode the seed '%s'\n", s.name);
        exit(1);
    }
    return out;
}

void _seeds_write(const char *folder) {
    const _png_shape_t shapes[] = {
        {"rgba8.png", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 0, 5, 4, false, false},
        {"rgba16_interlaced.png", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 1, 9, 7, false, false},
        {"rgb8_trns_text.png", SPNG_COLOR_TYPE_TRUECOLOR, 8, 0, 6, 3, true, true},
        {"rgb16.png", SPNG_COLOR_TYPE_TRUECOLOR, 16, 0, 3, 3, false, false},
        {"gray1.png", SPNG_COLOR_TYPE_GRAYSCALE, 1, 0, 13, 5, false, false},
        {"gray4_trns.png", SPNG_COLOR_TYPE_GRAYSCALE, 4, 1, 11, 6, true, false},
        {"gray16.png", SPNG_COLOR_TYPE_GRAYSCALE, 16, 0, 4, 4, false, false},
        {"gray_alpha8.png", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, 0, 4, 2, false, false},
        {"palette2_trns.png", SPNG_COLOR_TYPE_INDEXED, 2, 0, 7, 3, true, false},
        {"palette8_interlaced.png", SPNG_COLOR_TYPE_INDEXED, 8, 1, 8, 8, false, true},
    };
    for (const _png_shape_t &s : shapes) {
        fuzz_seed_write(folder, s.name, _png_encode(s));
    }
    // Other formats, all refused now; the first ones crashed the decoder used before.
    fuzz_seed_write(folder, "pgm16_cut.pgm", std::string("P5\n1 1\n65535\n\x01", 14));
    fuzz_seed_write(folder, "pgm16_header.pgm", std::string("P5\n1 1\n65535\n"));
    fuzz_seed_write(folder, "pnm_huge_sides.ppm", std::string("P6\n2147483647 2147483647\n255\n\x01\x02\x03"));
    fuzz_seed_write(folder, "pnm_overflowing_sides.pgm",
                    std::string("P5\n99999999999999999999 99999999999999999999\n255\n\x01"));
    fuzz_seed_write(folder, "pnm_wrapping_width.pgm", std::string("P5 4294967297 1 65535\n\x01\x02"));
    fuzz_seed_write(folder, "jpeg_start.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01", 13));
    fuzz_seed_write(folder, "bmp_start.bmp", std::string("BM\x3A\0\0\0\0\0\0\0\x36\0\0\0", 14));
    fuzz_seed_write(folder, "gif_start.gif", std::string("GIF89a\x01\0\x01\0\0\0\0", 13));
}

uint32_t g_crc_table[256];

void _crc_table_make() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        g_crc_table[n] = c;
    }
}

uint32_t _crc32(const uint8_t *data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        c = g_crc_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// Recomputes the CRC of every whole chunk after the signature; false when there was nothing to change.
bool _png_crcs_fix(std::vector<uint8_t> &png) {
    bool changed = false;
    for (size_t at = 8; png.size() - at >= 12;) {
        const uint32_t length =
            uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | uint32_t{png[at + 3]};
        if (length > png.size() - at - 12) {
            break;
        }
        const uint32_t crc = _crc32(&png[at + 4], 4 + static_cast<size_t>(length));
        uint8_t *stored = &png[at + 8 + length];
        const uint8_t want[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                 static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
        if (memcmp(stored, want, 4) != 0) {
            memcpy(stored, want, 4);
            changed = true;
        }
        at += 12 + static_cast<size_t>(length);
    }
    return changed;
}

void _decode_one(const uint8_t *data, size_t size) {
    uint32_t w = 0, h = 0;
    char reason[128] = "";
    uint8_t *pixels = image_decode_rgba(data, size, &w, &h, reason, sizeof(reason));
    if (!pixels) {
        if (reason[0] == '\0') {
            abort();
        }
        return;
    }
    uint64_t bytes = 0;
    if (!image_rgba_size(w, h, &bytes) || bytes > IMAGE_RGBA_BYTES_MAX) {
        abort();
    }
    volatile uint8_t sum = 0;
    for (uint64_t i = 0; i < bytes; i += 61) {
        sum = static_cast<uint8_t>(sum + pixels[i]);
    }
    sum = static_cast<uint8_t>(sum + pixels[bytes - 1]);
    image_free(pixels);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    _crc_table_make();
    if (const char *folder = fuzz_seed_folder()) {
        _seeds_write(folder);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    _decode_one(data, size);
    if (size >= 8 && data[0] == 0x89 && data[1] == 'P') {
        std::vector<uint8_t> fixed(data, data + size);
        if (_png_crcs_fix(fixed)) {
            _decode_one(fixed.data(), fixed.size());
        }
    }
    return 0;
}
