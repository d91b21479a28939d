/*
 * Walks a name one decoded character at a time, failing at the first bad one; comparison and
 * cleaning go to engine helpers.
 */
#include "server/player_names.h"

#include "engine/platform/string.h"
#include "engine/text_clean.h"

#include <cstddef>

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
        uint32_t length = text_utf8_next(s + at, &cp);
        // A zero length must end the walk, since at would otherwise never advance.
        if (length == 0 || text_char_hidden(cp) || cp == '<' || cp == '>') {
            return false;
        }
        at += length;
    }
    // The last character can overshoot the limit: two bytes starting at 62 end at 64.
    return at <= PLAYER_NAME_MAX;
}

bool player_name_equal_ci(const char *a, const char *b) {
    return a && b && string_compare_ci(a, b) == 0;
}

uint64_t player_text_sanitize(const char *text, char *out, uint64_t capacity) {
    return text_clean(text, false, out, static_cast<size_t>(capacity));
}
