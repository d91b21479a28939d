// Fonts from outside the client's folder: the check that stands between a server's font file and the
// rasteriser, on a real font broken one way at a time, and the graphics layer refusing such a font.
#include "graphics_fixture.h"

#include "client/font_check.h"
#include "client/imgui_layer.h"
#include "console/assets.h"
#include "engine/events.h"

#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

const char *const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string _file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A font file to break: reads and writes its big-endian fields and finds its tables.
struct _font {
    std::string bytes;
    uint32_t u16(size_t at) const { return static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
    void put16(size_t at, uint32_t v) {
        bytes[at] = static_cast<char>(v >> 8);
        bytes[at + 1] = static_cast<char>(v);
    }
    void put32(size_t at, uint32_t v) {
        put16(at, v >> 16);
        put16(at + 2, v & 0xFFFF);
    }
    // The directory entry of the table.
    size_t entry(const char *tag) const {
        for (uint32_t i = 0; i < u16(4); ++i) {
            if (memcmp(bytes.data() + 12 + 16 * i, tag, 4) == 0) {
                return 12 + 16 * i;
            }
        }
        ADD_FAILURE() << "no table " << tag;
        return 0;
    }
    size_t table(const char *tag) const { return u32(entry(tag) + 8); }
    size_t glyphs() const { return u16(table("maxp") + 4); }
    // Where the glyph's data begins in the file (long or short locations).
    size_t glyph(size_t index) const {
        bool wide = u16(table("head") + 50) == 1;
        size_t loca = table("loca");
        return table("glyf") + (wide ? u32(loca + 4 * index) : 2 * u16(loca + 2 * index));
    }
    // Hides every Unicode map but those of format 4 (by moving them to another platform), so that the rasteriser
    // uses a format-4 map.
    void format4_prefer() {
        size_t cmap = table("cmap");
        for (uint32_t i = 0; i < u16(cmap + 2); ++i) {
            size_t record = cmap + 4 + 8 * i;
            if (u16(cmap + u32(record + 4)) != 4) {
                put16(record, 1);
            }
        }
    }
    // The character map subtable the rasteriser uses: the last Unicode one.
    size_t cmap_map() const {
        size_t cmap = table("cmap");
        size_t map = 0;
        for (uint32_t i = 0; i < u16(cmap + 2); ++i) {
            size_t record = cmap + 4 + 8 * i;
            uint32_t platform = u16(record);
            uint32_t encoding = u16(record + 2);
            if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) {
                map = cmap + u32(record + 4);
            }
        }
        return map;
    }
};

// The first composite glyph, or 0.
size_t _first_composite(const _font &f) {
    for (size_t i = 0; i < f.glyphs(); ++i) {
        if (f.glyph(i) != f.glyph(i + 1) && (f.u16(f.glyph(i)) & 0x8000)) {
            return i;
        }
    }
    return 0;
}

} // namespace

TEST(FontCheck, RefusesFontsTheRasteriserWouldReadOutsideOf) {
    if (!std::filesystem::exists(DEJAVU)) {
        GTEST_SKIP() << "the fonts-dejavu-core package is missing";
    }
    const _font good{_file(DEJAVU)};
    ASSERT_EQ(font_check(good.bytes.data(), good.bytes.size()), nullptr);

    struct _case {
        const char *name;
        std::function<void(_font &)> breaks;
    };
    const _case cases[] = {
        {"a 44-byte font listing 65535 tables",
         [](_font &f) {
             f.bytes.resize(44);
             f.put16(4, 0xFFFF);
         }},
        {"the glyph table's offset past the end",
         [](_font &f) { f.put32(f.entry("glyf") + 8, static_cast<uint32_t>(f.bytes.size()) - 16); }},
        {"cut in half", [](_font &f) { f.bytes.resize(f.bytes.size() / 2); }},
        {"no character map", [](_font &f) { memcpy(&f.bytes[f.entry("cmap")], "cmaq", 4); }},
        {"an unknown glyph location format", [](_font &f) { f.put16(f.table("head") + 50, 2); }},
        {"no horizontal metrics", [](_font &f) { f.put16(f.table("hhea") + 34, 0); }},
        {"more glyphs than locations", [](_font &f) { f.put16(f.table("maxp") + 4, 0xFFFF); }},
        {"a glyph location past the glyph table",
         [](_font &f) {
             bool wide = f.u16(f.table("head") + 50) == 1;
             size_t last = f.table("loca") + (wide ? 4 : 2) * f.glyphs();
             wide ? f.put32(last, 0x7FFFFFF0) : f.put16(last, 0xFFF0);
         }},
        {"a composite glyph that contains itself",
         [](_font &f) {
             size_t composite = _first_composite(f);
             ASSERT_NE(composite, 0u);
             f.put16(f.glyph(composite) + 12, static_cast<uint32_t>(composite));
         }},
        {"a glyph whose last contour end lies past its points",
         [](_font &f) {
             size_t g = f.glyph(f.u16(f.table("hhea") + 34) > 40 ? 40 : 1);
             int contours = static_cast<int16_t>(f.u16(g));
             ASSERT_GT(contours, 0);
             f.put16(g + 10 + 2 * (contours - 1), 0xFFFE);
         }},
        {"a glyph below the baseline whose outline rises above its stated top",
         [](_font &f) {
             size_t g = f.glyph(f.u16(f.table("hhea") + 34) > 40 ? 40 : 1);
             ASSERT_GT(static_cast<int16_t>(f.u16(g)), 0);
             f.put16(g + 8, 0xFFFF); // yMax -1
         }},
        {"a character map format the rasteriser stops on", [](_font &f) { f.put16(f.cmap_map(), 2); }},
        {"a character map naming glyph 65535",
         [](_font &f) {
             f.format4_prefer();
             size_t map = f.cmap_map();
             ASSERT_EQ(f.u16(map), 4u);
             // Every segment maps by its delta; the first one's delta sends its characters off the end.
             size_t segments = f.u16(map + 6) / 2;
             f.put16(map + 14 + 6 * segments + 2, 0);
             f.put16(map + 14 + 4 * segments + 2, 0xFFFF - f.u16(map + 14 + 2 * segments + 2));
         }},
        {"a character map search of 65535 rounds a character",
         [](_font &f) {
             f.format4_prefer();
             size_t map = f.cmap_map();
             ASSERT_EQ(f.u16(map), 4u);
             f.put16(map + 10, 0xFFFF);
         }},
        {"CFF outlines", [](_font &f) { memcpy(&f.bytes[0], "OTTO", 4); }},
        {"larger than a font may be", [](_font &f) { f.bytes.resize(FONT_CHECK_SIZE_MAX + 1); }},
    };
    for (const _case &c : cases) {
        _font broken = good;
        c.breaks(broken);
        EXPECT_NE(font_check(broken.bytes.data(), broken.bytes.size()), nullptr) << c.name;
    }
    EXPECT_NE(font_check(nullptr, 0), nullptr);
}

// A server's asset bundle replaces the client's fonts: broken ones are refused with one warning each, the
// client keeps drawing with the fonts it has, and a sound font from the server still loads.
TEST_F(GraphicsFixture, FontsFromAServerAreCheckedBeforeTheyLoad) {
    if (!std::filesystem::exists(DEJAVU)) {
        GTEST_SKIP() << "the fonts-dejavu-core package is missing";
    }
    const std::string good = _file(DEJAVU);
    asset_write("base/fonts/ui.ttf", good);
    graphics_start();
    frames(1);
    ASSERT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
    // The client's font is known by a mark in its debug name, not by its address: a reload frees the font and
    // the allocator may well hand the same address to the one that replaces it.
    ImFontAtlas *atlas = ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas->ConfigData.Size, 1);
    snprintf(atlas->ConfigData[0].Name, sizeof(atlas->ConfigData[0].Name), "the client's own");
    auto own = [] {
        const ImFont *font = ImGui::GetIO().Fonts->Fonts[0];
        return font->ConfigData && strcmp(font->ConfigData->Name, "the client's own") == 0;
    };

    _font past_end{good};
    past_end.put32(past_end.entry("glyf") + 8, static_cast<uint32_t>(good.size()) - 16);
    std::string many_tables(44, '\0');
    many_tables[1] = 1;
    many_tables[4] = many_tables[5] = static_cast<char>(0xFF);
    const std::pair<const char *, std::string> hostile[] = {
        {"table past the end", past_end.bytes},
        {"65535 tables in 44 bytes", many_tables},
    };
    TempDir server;
    for (const auto &[name, bytes] : hostile) {
        std::filesystem::create_directories(server.path() + "/base/fonts");
        std::ofstream(server.path() + "/base/fonts/ui.ttf", std::ios::binary) << bytes;
        log_capture_begin();
        ASSERT_TRUE(assets_folder_load_outside(server.path().c_str())) << name;
        events_flush();
        g->font_flag.store(1);
        frames(2);
        std::string log = log_capture_end();
        EXPECT_TRUE(assets_is_outside("base:fonts/ui", ASSET_KIND_FONT)) << name;
        size_t warning = log.find("Refused the font 'base:fonts/ui' from outside");
        EXPECT_NE(warning, std::string::npos) << name << ": " << log;
        EXPECT_EQ(log.find("Refused", warning + 1), std::string::npos) << name << ": one warning";
        EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1) << name;
        EXPECT_TRUE(own()) << name << ": the client's font stays";
        ASSERT_TRUE(assets_folder_unload(server.path().c_str()));
    }

    // The same font from the server passes the check and loads.
    std::ofstream(server.path() + "/base/fonts/ui.ttf", std::ios::binary) << good;
    log_capture_begin();
    ASSERT_TRUE(assets_folder_load_outside(server.path().c_str()));
    events_flush();
    g->font_flag.store(1);
    frames(1);
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("Refused"), std::string::npos) << log;
    EXPECT_FALSE(own()) << "the server's font replaced it";
}

// The fuzz driver's seeds (small fonts of every character map format the check takes) pass, and the inputs the
// driver found making the rasteriser stop or stall are refused.
TEST(FontCheck, CorpusSeedsPassAndFuzzFindingsAreRefused) {
    struct _case {
        const char *folder;
        bool accepted;
    };
    for (const _case &c : {_case{"tools/fuzz/corpus/client_font", true}, _case{"tests/data/client/fonts", false}}) {
        size_t files = 0;
        for (const auto &entry : std::filesystem::directory_iterator(test_source_path(c.folder))) {
            const std::string bytes = _file(entry.path().string());
            const char *why = font_check(bytes.data(), bytes.size());
            EXPECT_EQ(why == nullptr, c.accepted) << entry.path() << ": " << (why ? why : "accepted");
            ++files;
        }
        EXPECT_GT(files, 0u) << c.folder;
    }
}
