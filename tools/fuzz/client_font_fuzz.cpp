// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/client_font_fuzz; seeds in corpus/client_font
// (written by this driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/client_font_fuzz -max_total_time=600 -rss_limit_mb=2048 tools/fuzz/corpus/client_font
//
// Feeds arbitrary bytes to the check that fonts from a server pass before the font layer's rasteriser
// (stb_truetype, compiled in here with its assertions turned into findings) reads them. A font the check
// accepts is then read the way the font layer reads it: the code points it asks for, their metrics, boxes
// and outlines, and a small bitmap of each. Any read outside the input, any assertion of the rasteriser and
// any endless recursion is a finding. The seeds are small fonts made here: every character map format the
// check accepts, short and long glyph locations, simple and composite glyphs.
#include "client/font_check.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define STBTT_STATIC
#define STBTT_assert(x) ((x) ? (void)0 : abort())
#define STB_TRUETYPE_IMPLEMENTATION
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#pragma clang diagnostic ignored "-Wsign-compare"
#include <stb/stb_truetype.h>
#pragma clang diagnostic pop

namespace {

// ---- seed fonts

void _put16(std::string &s, uint32_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}

void _put32(std::string &s, uint32_t v) {
    _put16(s, v >> 16);
    _put16(s, v & 0xFFFF);
}

// A square of four on-curve points, or a composite that places glyph 1 twice.
std::string _glyph(bool composite) {
    std::string g;
    _put16(g, composite ? 0xFFFF : 1);
    for (uint32_t v : {0u, 0u, 500u, 700u}) {
        _put16(g, v);
    }
    if (composite) {
        _put16(g, 0x0002 | 0x0020); // offsets as bytes, more to come
        _put16(g, 1);
        g.push_back(10);
        g.push_back(0);
        _put16(g, 0x0002 | 0x0001 | 0x0008); // offsets as words, one scale
        _put16(g, 1);
        _put16(g, 300);
        _put16(g, 20);
        _put16(g, 0x2000);
        return g;
    }
    _put16(g, 3); // the end of the only contour
    _put16(g, 0); // no instructions
    for (int i = 0; i < 4; ++i) {
        g.push_back(1); // on curve, word coordinates
    }
    for (int16_t x : {0, 500, 0, -500}) {
        _put16(g, static_cast<uint16_t>(x));
    }
    for (int16_t y : {0, 0, 700, 0}) {
        _put16(g, static_cast<uint16_t>(y));
    }
    return g;
}

// The character map subtable of the format, mapping 'A' to glyph 1 and 'B' to glyph 2.
std::string _cmap_subtable(uint32_t format) {
    std::string s;
    if (format == 0) {
        _put16(s, 0);
        _put16(s, 262);
        _put16(s, 0);
        for (int c = 0; c < 256; ++c) {
            s.push_back(c == 'A' ? 1 : c == 'B' ? 2 : 0);
        }
    } else if (format == 6) {
        _put16(s, 6);
        _put16(s, 14);
        _put16(s, 0);
        _put16(s, 'A');
        _put16(s, 2);
        _put16(s, 1);
        _put16(s, 2);
    } else if (format == 4) {
        // Two segments: 'A'..'B' by delta, and the closing 0xFFFF.
        _put16(s, 4);
        _put16(s, 32);
        _put16(s, 0);
        _put16(s, 4); // segments × 2
        _put16(s, 4); // search range
        _put16(s, 1); // entry selector
        _put16(s, 0); // range shift
        _put16(s, 'B');
        _put16(s, 0xFFFF);
        _put16(s, 0);
        _put16(s, 'A');
        _put16(s, 0xFFFF);
        _put16(s, static_cast<uint16_t>(1 - 'A'));
        _put16(s, 1);
        _put16(s, 0);
        _put16(s, 0);
    } else {
        _put16(s, static_cast<uint16_t>(format));
        _put16(s, 0);
        _put32(s, 28);
        _put32(s, 0);
        _put32(s, 1);
        _put32(s, 'A');
        _put32(s, 'B');
        _put32(s, 1);
    }
    return s;
}

std::string _font(uint32_t cmap_format, bool long_locations) {
    std::vector<std::string> glyphs = {"", _glyph(false), _glyph(true)};
    std::string glyf;
    std::string loca;
    for (const std::string &g : glyphs) {
        long_locations ? _put32(loca, static_cast<uint32_t>(glyf.size()))
                       : _put16(loca, static_cast<uint32_t>(glyf.size() / 2));
        glyf += g;
        if (glyf.size() % 2) {
            glyf.push_back(0);
        }
    }
    long_locations ? _put32(loca, static_cast<uint32_t>(glyf.size()))
                   : _put16(loca, static_cast<uint32_t>(glyf.size() / 2));
    std::string head(54, '\0');
    head[1] = 1;                                         // version 1.0
    head[18] = 0x03, head[19] = static_cast<char>(0xE8); // 1000 units per em
    head[51] = long_locations ? 1 : 0;
    std::string hhea(36, '\0');
    hhea[1] = 1;
    hhea[4] = 0x03, hhea[5] = 0x20;                                       // ascent 800
    hhea[6] = static_cast<char>(0xFF), hhea[7] = static_cast<char>(0x38); // descent -200
    hhea[35] = 2;                                                         // two long metrics
    std::string hmtx;
    for (uint32_t v : {500u, 0u, 600u, 0u, 0u}) {
        _put16(hmtx, v);
    }
    std::string maxp;
    _put32(maxp, 0x00005000);
    _put16(maxp, 3);
    std::string cmap;
    _put16(cmap, 0);
    _put16(cmap, 1);
    _put16(cmap, 3);
    _put16(cmap, cmap_format == 12 || cmap_format == 13 ? 10 : 1);
    _put32(cmap, 12);
    cmap += _cmap_subtable(cmap_format);

    const std::pair<const char *, const std::string *> tables[] = {{"cmap", &cmap}, {"glyf", &glyf}, {"head", &head},
                                                                   {"hhea", &hhea}, {"hmtx", &hmtx}, {"loca", &loca},
                                                                   {"maxp", &maxp}};
    const uint32_t count = sizeof(tables) / sizeof(tables[0]);
    std::string font;
    _put32(font, 0x00010000);
    _put16(font, count);
    _put16(font, 64);
    _put16(font, 2);
    _put16(font, count * 16 - 64);
    uint32_t offset = 12 + 16 * count;
    std::string body;
    for (const auto &[tag, bytes] : tables) {
        font.append(tag, 4);
        _put32(font, 0);
        _put32(font, offset + static_cast<uint32_t>(body.size()));
        _put32(font, static_cast<uint32_t>(bytes->size()));
        body += *bytes;
        while (body.size() % 4) {
            body.push_back(0);
        }
    }
    return font + body;
}

void _seeds_write(const char *folder) {
    for (uint32_t format : {0u, 4u, 6u, 12u, 13u}) {
        for (bool long_locations : {false, true}) {
            std::string font = _font(format, long_locations);
            if (font_check(font.data(), font.size())) {
                fprintf(stderr, "the seed font of format %u is refused: %s\n", format,
                        font_check(font.data(), font.size()));
                exit(1);
            }
            fuzz_seed_write(folder, "cmap" + std::to_string(format) + (long_locations ? "_long" : "_short") + ".ttf",
                            font);
        }
    }
}

// ---- the font layer's reads

// Reads the font as the font layer does when it builds its atlas.
void _rasterise(const uint8_t *data) {
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, data, stbtt_GetFontOffsetForIndex(data, 0))) {
        return;
    }
    float scale = stbtt_ScaleForPixelHeight(&info, 20.0f);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    static const int ranges[][2] = {{0x20, 0xFF}, {0x2000, 0x206F}, {0xFFFD, 0xFFFD}};
    std::vector<unsigned char> bitmap;
    for (const auto &range : ranges) {
        for (int cp = range[0]; cp <= range[1]; ++cp) {
            int glyph = stbtt_FindGlyphIndex(&info, cp);
            if (!glyph) {
                continue;
            }
            int advance = 0, bearing = 0;
            stbtt_GetGlyphHMetrics(&info, glyph, &advance, &bearing);
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            stbtt_GetGlyphBitmapBoxSubpixel(&info, glyph, scale * 2, scale, 0.5f, 0.0f, &x0, &y0, &x1, &y1);
            int w = x1 - x0;
            int h = y1 - y0;
            if (w <= 0 || h <= 0 || w > 512 || h > 512) {
                continue;
            }
            bitmap.assign(static_cast<size_t>(w) * h, 0);
            stbtt_MakeGlyphBitmapSubpixel(&info, bitmap.data(), w, h, w, scale * 2, scale, 0.5f, 0.0f, glyph);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *folder = fuzz_seed_folder()) {
        _seeds_write(folder);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input's size, so that a read past it is a finding.
    std::vector<uint8_t> bytes(data, data + size);
    if (font_check(bytes.data(), bytes.size()) == nullptr) {
        _rasterise(bytes.data());
    }
    return 0;
}
