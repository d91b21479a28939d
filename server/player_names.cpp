#include "server/player_names.h"

#include "engine/platform/string.h"

#include <cstddef>

namespace {

// Decodes one UTF-8 character at s (NUL-terminated); its length in bytes, or 0 when the bytes there are not
// valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
uint32_t _utf8_next(const unsigned char *s, uint32_t *out) {
    unsigned char c = s[0];
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    uint32_t length;
    uint32_t value;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        value = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        value = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        value = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    for (uint32_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0; // also stops at the NUL
        }
        value = (value << 6) | (s[i] & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *out = value;
    return length;
}

bool _control(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

// Characters that reorder or hide the text around them: zero-width marks, bidirectional embeddings,
// overrides and isolates, the byte-order mark.
bool _invisible(uint32_t cp) {
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0xFEFF;
}

// Length of the escape sequence that starts with ESC at s, ESC included (at least 1).
size_t _escape_length(const unsigned char *s) {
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

} // namespace

bool player_name_valid(const char *name) {
    if (!name || !name[0]) {
        return false;
    }
    const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
    size_t at = 0;
    while (s[at]) {
        if (at >= PLAYER_NAME_MAX) {
            return false;
        }
        uint32_t cp = 0;
        uint32_t length = _utf8_next(s + at, &cp);
        if (length == 0 || _control(cp) || _invisible(cp) || cp == '<' || cp == '>') {
            return false;
        }
        at += length;
    }
    return at <= PLAYER_NAME_MAX;
}

bool player_name_equal_ci(const char *a, const char *b) {
    return a && b && string_compare_ci(a, b) == 0;
}

uint64_t player_text_sanitize(const char *text, char *out, uint64_t capacity) {
    if (!out || capacity == 0) {
        return 0;
    }
    uint64_t written = 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text ? text : "");
    size_t at = 0;
    while (s[at]) {
        if (s[at] == 0x1B) {
            at += _escape_length(s + at);
            continue;
        }
        uint32_t cp = 0;
        uint32_t length = _utf8_next(s + at, &cp);
        if (length == 0) {
            if (written + 1 >= capacity) {
                break;
            }
            out[written++] = '?';
            ++at;
            continue;
        }
        if (_control(cp) || _invisible(cp)) {
            at += length;
            continue;
        }
        if (written + length >= capacity) {
            break;
        }
        for (uint32_t i = 0; i < length; ++i) {
            out[written++] = static_cast<char>(s[at + i]);
        }
        at += length;
    }
    out[written] = '\0';
    return written;
}
