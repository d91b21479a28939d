// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/ui_rich_text_fuzz; seeds in corpus/ui_rich_text (written by
// this driver in seed mode, see fuzz_support.h and seeds.sh), e.g.
//   build-fuzz/ui_rich_text_fuzz -max_len=4096 -max_total_time=600 tools/fuzz/corpus/ui_rich_text
//
// Feeds arbitrary bytes to the text cleaner and the rich-text markup as a server's chat line, player name or
// label: the text is cleaned as the chat cleans it (with and without markup escaped), stripped to its plain form,
// laid out with and without wrapping, measured and drawn in an ImGui frame. The first byte of the input picks a
// small output capacity for the cleaner and the stripper, so that their cuts are reached too. Checks:
// - the cleaner writes whole UTF-8 characters only, no control, hidden or escape character, within capacity;
// - a text cleaned with its markup escaped shows, once stripped, exactly what the plain cleaning gives: no tag of
//   the server's can survive the escaping;
// - the stripper stays within its capacity; every laid-out piece lies inside the text, at a finite place.
#include "engine/rich_text.h"
#include "engine/text_clean.h"
#include "fuzz_support.h"
#include "ui/rich_text.h"
#include "ui/ui_chat.h"

#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const _SEEDS[] = {
    "<b>bold</b> and <u>under <c #f80>orange</c></u> text",
    "<c  #abc >spaced</c> <c #12>short</c> <c>bare</c> </b> <b><b><b><b><b><b><b><b><b><b><b><b><b><b><b><b>deep",
    "\x1b[31mred\x1b[0m \xe2\x80\xae reversed \xe2\x80\x8b zero width \xc3\x28 broken \xf0\x9f\x98\x80 emoji",
    "a_very_long_word_without_any_space_that_must_be_broken_between_characters_\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
    "<B>upper</B> <not a tag> < b> <u unterminated",
    "\x01name<\x1b]0;title\x07b>hidden",
};

void _seeds_write(const char *folder) {
    for (size_t i = 0; i < sizeof(_SEEDS) / sizeof(_SEEDS[0]); ++i) {
        // The first byte picks the capacity: 0xFF gives the whole text room.
        fuzz_seed_write(folder, "text" + std::to_string(i), std::string("\xff") + _SEEDS[i]);
    }
}

void _fail(const char *what, const std::string &text) {
    fprintf(stderr, "rich text check failed: %s\n%s\n", what, text.c_str());
    abort();
}

// Cleans into a buffer of exactly that capacity (so that the sanitizer sees a write past it) and checks what
// the cleaner promises.
std::string _clean(const std::string &text, bool escape, size_t capacity) {
    std::vector<char> out(capacity);
    size_t written = ui_chat_text_clean(text.c_str(), escape, out.data(), capacity);
    if (written >= capacity || out[written] != '\0' || strlen(out.data()) != written) {
        _fail("the cleaner's length or terminator", text);
    }
    const auto *s = reinterpret_cast<const unsigned char *>(out.data());
    for (size_t at = 0; at < written;) {
        uint32_t cp = 0;
        uint32_t length = text_utf8_next(s + at, &cp);
        if (length == 0 || text_char_hidden(cp) || cp == 0x1B) {
            _fail("the cleaner let a broken, hidden or control character through", text);
        }
        at += length;
    }
    return std::string(out.data(), written);
}

struct _trace_t {
    const char *begin;
    const char *end;
};

void _piece_check(const rich_text_piece_t *piece, void *user) {
    const auto *trace = static_cast<const _trace_t *>(user);
    if (piece->begin < trace->begin || piece->end > trace->end || piece->begin > piece->end ||
        !std::isfinite(piece->x) || !std::isfinite(piece->y)) {
        fprintf(stderr, "rich text check failed: a piece outside its text or at no place\n");
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.DisplaySize = ImVec2(640, 360);
    io.IniFilename = nullptr;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    atexit([] { ImGui::DestroyContext(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t small = data[0] == 0xFF ? 0 : 1 + data[0] % 48;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str(); // the network's texts end at their first NUL

    // Room for every character escaped: nothing is cut.
    const size_t whole = text.size() * 8 + 1;
    std::string plain = _clean(text, false, whole);
    std::string escaped = _clean(text, true, whole);
    std::vector<char> stripped(whole);
    rich_text_strip(escaped.c_str(), stripped.data(), whole);
    if (plain != stripped.data()) {
        _fail("an escaped text still carries markup", text);
    }
    if (small) {
        _clean(text, false, small);
        std::string cut = _clean(text, true, small);
        if (escaped.compare(0, cut.size(), cut) != 0) {
            _fail("a cut escaped text is not the start of the whole one", text);
        }
        std::vector<char> short_strip(small);
        rich_text_strip(text.c_str(), short_strip.data(), small);
        if (strlen(short_strip.data()) >= small) {
            _fail("the stripper passed its capacity", text);
        }
    }

    ImGui::NewFrame();
    ImGui::Begin("fuzz");
    for (const std::string *shown : {&text, &escaped}) {
        _trace_t trace{shown->c_str(), shown->c_str() + shown->size()};
        rich_text_layout_trace(shown->c_str(), 0.0f, 0xFFFFFFFFu, _piece_check, &trace);
        rich_text_layout_trace(shown->c_str(), 37.0f, 0xFFFFFFFFu, _piece_check, &trace);
        float height = rich_text_wrapped_height(shown->c_str(), 120.0f);
        if (!std::isfinite(height) || height < 0.0f) {
            _fail("a wrapped height", text);
        }
        rich_text_render(shown->c_str(), 0xFFFFFFFFu);
        rich_text_render_wrapped(shown->c_str(), 0xFF80FF80u, 0.5f);
        rich_text_draw_at({10.0f, 10.0f}, shown->c_str(), 0xFFFFFFFFu);
    }
    ImGui::End();
    ImGui::Render();
    return 0;
}
