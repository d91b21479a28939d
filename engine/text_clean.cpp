#include "engine/text_clean.h"

#include <cstring>

namespace {

bool _tag_letter(unsigned char c) {
    return c == 'b' || c == 'c' || c == 'u' || c == 'B' || c == 'C' || c == 'U';
}

// The first character at or after s that the cleaning keeps (a broken byte included, which becomes '?'): escape
// sequences and hidden characters are dropped from the output, so what follows them becomes the neighbour.
const unsigned char *_kept_next(const unsigned char *s) {
    while (*s) {
        if (*s == 0x1B) {
            s += text_escape_length(s);
            continue;
        }
        uint32_t cp = 0;
        const uint32_t length = text_utf8_next(s, &cp);
        if (length == 0 || !text_char_hidden(cp)) {
            return s;
        }
        s += length;
    }
    return s;
}

// True when the '<' at s is followed, in the cleaned output, by what a tag (or the markup stripper) would read as
// a tag's start. The neighbours are those of the output: "<", a zero-width mark and "b>" are "<b>" once the mark
// is dropped.
bool _opens_tag(const unsigned char *s) {
    const unsigned char *next = _kept_next(s + 1);
    if (*next == '/') {
        next = _kept_next(next + 1);
    }
    return _tag_letter(*next);
}

} // namespace

uint32_t text_utf8_next(const unsigned char *s, uint32_t *cp) {
    unsigned char c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    uint32_t length;
    uint32_t value;
    uint32_t minimum;
    if ((c & 0xE0) == 0xC0) {
        length = 2, value = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, value = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, value = c & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    for (uint32_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0; // also stops at the NUL
        }
        value = (value << 6) | (s[i] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *cp = value;
    return length;
}

bool text_char_hidden(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

size_t text_escape_length(const unsigned char *s) {
    size_t i = 1;
    if (s[i] == '[') {
        // CSI: parameter and intermediate bytes, then one final byte 0x40..0x7E.
        ++i;
        while (s[i] >= 0x20 && s[i] <= 0x3F) {
            ++i;
        }
        while (s[i] >= 0x20 && s[i] <= 0x2F) {
            ++i;
        }
        if (s[i] >= 0x40 && s[i] <= 0x7E) {
            ++i;
        }
        return i;
    }
    if (s[i] == ']' || s[i] == 'P' || s[i] == '_' || s[i] == '^' || s[i] == 'X') {
        // OSC and the other string sequences: up to BEL or ESC '\'.
        ++i;
        while (s[i] && s[i] != 0x07 && !(s[i] == 0x1B && s[i + 1] == '\\')) {
            ++i;
        }
        if (s[i] == 0x07) {
            ++i;
        } else if (s[i] == 0x1B) {
            i += 2;
        }
        return i;
    }
    return s[i] ? 2 : 1;
}

size_t text_clean(const char *text, bool escape_markup, char *out, size_t capacity) {
    if (!out || capacity == 0) {
        return 0;
    }
    size_t written = 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text ? text : "");
    size_t at = 0;
    while (s[at]) {
        if (s[at] == 0x1B) {
            at += text_escape_length(s + at);
            continue;
        }
        uint32_t cp = 0;
        uint32_t length = text_utf8_next(s + at, &cp);
        const char *piece = reinterpret_cast<const char *>(s + at);
        size_t piece_length = length;
        if (length == 0) {
            piece = "?";
            piece_length = 1;
            length = 1;
        } else if (text_char_hidden(cp)) {
            at += length;
            continue;
        } else if (escape_markup && cp == '<' && _opens_tag(s + at)) {
            // An empty bold pair after the '<' keeps it from starting a tag; it draws nothing.
            piece = "<<b></b>";
            piece_length = 8;
        }
        if (written + piece_length >= capacity) {
            break;
        }
        memcpy(out + written, piece, piece_length);
        written += piece_length;
        at += length;
    }
    out[written] = '\0';
    return written;
}
