#include "engine/platform/string.h"

#include "engine/platform/mem.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Base letters of the Latin-1 letters 0xC0..0xFE, indexed by (code point & 0x1F); 0 where the code
// point is no letter (0xD7 multiplication sign, 0xF7 division sign). 0xFF is folded separately, as
// its index is that of ß.
const char _LATIN1_BASE[32] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',
                               'd', 'n', 'o', 'o', 'o', 'o', 'o', 0,   'o', 'u', 'u', 'u', 'u', 'y', 't', 's'};

// Base letters of Latin Extended-A (256..383): a code point takes the letter of the first entry whose
// upper bound is at or above it.
struct _range_letter_t {
    uint16_t upper;
    char letter;
};
const _range_letter_t _EXTENDED_A_BASE[20] = {
    {261, 'a'}, {269, 'c'}, {273, 'd'}, {283, 'e'}, {291, 'g'}, {295, 'h'}, {307, 'i'},
    {309, 'j'}, {312, 'k'}, {322, 'l'}, {331, 'n'}, {339, 'o'}, {345, 'r'}, {353, 's'},
    {359, 't'}, {371, 'u'}, {373, 'w'}, {376, 'y'}, {382, 'z'}, {383, 's'},
};

// Code points given to bytes that do not start a complete UTF-8 sequence: 0xDC00 + the byte. They
// have no folding, never equal a letter and keep distinct bytes distinct.
constexpr uint32_t _INVALID_BYTE_BASE = 0xDC00;

// Decodes the character at p (not at the terminating NUL) and returns the bytes it takes. A lead
// byte without all its continuation bytes, or a stray byte, is one character of its own.
size_t _utf8_decode(const unsigned char *p, uint32_t *cp) {
    unsigned char lead = p[0];
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    size_t extra = 0;
    uint32_t value = 0;
    if (lead >= 0xC0 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        extra = 3;
        value = lead & 0x07u;
    } else {
        *cp = _INVALID_BYTE_BASE + lead;
        return 1;
    }
    for (size_t i = 1; i <= extra; ++i) {
        // A NUL is no continuation byte, so this never reads past the end of the text.
        if ((p[i] & 0xC0u) != 0x80u) {
            *cp = _INVALID_BYTE_BASE + lead;
            return 1;
        }
        value = (value << 6) | (p[i] & 0x3Fu);
    }
    *cp = value;
    return extra + 1;
}

// Lower-cases one code point: ASCII, Latin-1 and Latin Extended-A capitals.
uint32_t _lower_cp(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
        return cp + 32;
    }
    if (cp >= 192 && cp <= 222 && cp != 215) {
        return cp + 32;
    }
    if (cp == 376) {
        return 255;
    }
    // Pairs with the capital on the even code point...
    if (((cp >= 256 && cp <= 311 && cp != 304) || (cp >= 330 && cp <= 375)) && cp % 2 == 0) {
        return cp + 1;
    }
    // ...and pairs with the capital on the odd one.
    if (((cp >= 313 && cp <= 328) || (cp >= 377 && cp <= 382)) && cp % 2 == 1) {
        return cp + 1;
    }
    return cp;
}

// The ASCII base letter of a Latin-1 or Latin Extended-A letter, or 0 when it has none.
char _base_letter(uint32_t cp) {
    if (cp == 0xFF) {
        return 'y';
    }
    if (cp >= 0xC0 && cp <= 0xFE) {
        return _LATIN1_BASE[cp & 0x1F];
    }
    if (cp >= 256 && cp <= 383) {
        for (const _range_letter_t &range : _EXTENDED_A_BASE) {
            if (cp <= range.upper) {
                return range.letter;
            }
        }
    }
    return 0;
}

// First comparison key: case and accents removed where a base letter is known.
uint32_t _fold_cp(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
        return cp + 32;
    }
    char base = _base_letter(cp);
    return base ? static_cast<uint32_t>(base) : cp;
}

// The slug character of a code point, or 0 for a separator.
char _slug_char(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
        return static_cast<char>(cp + 32);
    }
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
        return static_cast<char>(cp);
    }
    return _base_letter(cp);
}

// Compares two texts code point by code point after mapping each through key.
template <typename Key> int _compare_pass(const char *a, const char *b, Key key) {
    const unsigned char *pa = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *pb = reinterpret_cast<const unsigned char *>(b);
    while (*pa && *pb) {
        uint32_t ca = 0;
        uint32_t cb = 0;
        pa += _utf8_decode(pa, &ca);
        pb += _utf8_decode(pb, &cb);
        ca = key(ca);
        cb = key(cb);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    if (*pa == *pb) {
        return 0;
    }
    return *pa ? 1 : -1;
}

// True when text (from its first byte) is one decimal floating-point number: an optional sign,
// digits with at most one '.', at least one digit, an optional exponent with digits.
bool _is_decimal_number(const char *text) {
    const char *p = text;
    if (*p == '+' || *p == '-') {
        ++p;
    }
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        ++p;
        digits = true;
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            ++p;
            digits = true;
        }
    }
    if (!digits) {
        return false;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') {
            ++p;
        }
        if (!(*p >= '0' && *p <= '9')) {
            return false;
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
    }
    return *p == '\0';
}

} // namespace

uint64_t string_length(const char *text) {
    return text ? strlen(text) : 0;
}

bool string_equals(const char *a, const char *b) {
    if (a == b) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    return strcmp(a, b) == 0;
}

bool string_equals_n(const char *a, const char *b, uint64_t n) {
    if (a == b || n == 0) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    return strncmp(a, b, n) == 0;
}

int string_compare(const char *a, const char *b) {
    if (a == b) {
        return 0;
    }
    if (!a) {
        return -1;
    }
    if (!b) {
        return 1;
    }
    return strcmp(a, b);
}

uint64_t string_copy(char *dst, const char *src, uint64_t capacity) {
    if (!src) {
        if (dst && capacity > 0) {
            dst[0] = '\0';
        }
        return 0;
    }
    uint64_t length = strlen(src);
    if (!dst || capacity == 0) {
        return length;
    }
    uint64_t take = length < capacity - 1 ? length : capacity - 1;
    memmove(dst, src, take);
    dst[take] = '\0';
    return length;
}

uint64_t string_copy_n(char *dst, const char *src, uint64_t n, uint64_t capacity) {
    uint64_t length = src ? strnlen(src, n) : 0;
    if (!dst || capacity == 0) {
        return length;
    }
    uint64_t take = length < capacity - 1 ? length : capacity - 1;
    if (take > 0) {
        memmove(dst, src, take);
    }
    dst[take] = '\0';
    return length;
}

uint64_t string_concat(char *dst, const char *src, uint64_t capacity) {
    uint64_t src_length = string_length(src);
    if (!dst) {
        return capacity + src_length;
    }
    uint64_t old_length = strnlen(dst, capacity);
    if (old_length == capacity) {
        return capacity + src_length;
    }
    uint64_t room = capacity - 1 - old_length;
    uint64_t take = src_length < room ? src_length : room;
    if (take > 0) {
        memmove(dst + old_length, src, take);
    }
    dst[old_length + take] = '\0';
    return old_length + src_length;
}

uint64_t string_hash(const char *text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    if (!text) {
        return hash;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        hash ^= *p;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

const char *string_find_char(const char *text, char c) {
    return text ? strchr(text, c) : nullptr;
}

const char *string_find_string(const char *text, const char *pattern) {
    return text && pattern ? strstr(text, pattern) : nullptr;
}

char *string_duplicate_alloc(const char *text) {
    if (!text) {
        return nullptr;
    }
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(mem_alloc_q(size));
    if (copy) {
        memcpy(copy, text, size);
    }
    return copy;
}

namespace {

// Length of the well-formed UTF-8 sequence at text (1..4), or 0 when the bytes there are none.
size_t _utf8_sequence(const unsigned char *text) {
    unsigned char b = text[0];
    if (b < 0x80) {
        return 1;
    }
    size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((b == 0xE0 && text[1] < 0xA0) || (b == 0xED && text[1] > 0x9F) || (b == 0xF0 && text[1] < 0x90) ||
        (b == 0xF4 && text[1] > 0x8F)) {
        return 0;
    }
    return length;
}

} // namespace

char *string_controls_escape_alloc(const char *text) {
    if (!text) {
        return nullptr;
    }
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    size_t length = strlen(text);
    char *out = static_cast<char *>(mem_alloc_q(length * 4 + 1)); // "\xNN" is the longest form of a byte
    if (!out) {
        return nullptr;
    }
    size_t o = 0;
    for (size_t i = 0; i < length;) {
        unsigned char b = in[i];
        size_t sequence = _utf8_sequence(in + i);
        bool c1 = sequence == 2 && b == 0xC2 && in[i + 1] <= 0x9F;
        if (sequence > 1 && !c1) {
            memcpy(out + o, in + i, sequence);
            o += sequence;
            i += sequence;
            continue;
        }
        if (sequence == 1 && (b >= 0x20 || b == '\t') && b != 0x7F) {
            out[o++] = static_cast<char>(b);
        } else if (b == '\n' || b == '\r') {
            out[o++] = '\\';
            out[o++] = b == '\n' ? 'n' : 'r';
        } else {
            static const char digits[] = "0123456789abcdef";
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = digits[b >> 4];
            out[o++] = digits[b & 15];
        }
        ++i; // a C1 control's second byte, or the rest of a broken sequence, is looked at on its own
    }
    out[o] = '\0';
    return out;
}

int core_snprintf(char *buffer, size_t size, const char *format, ...) {
    if (!format) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    int length = core_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

int core_vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
    if (!format) {
        return -1;
    }
    if (!buffer) {
        size = 0;
    }
    int length = vsnprintf(buffer, size, format, args);
    if (length < 0 && size > 0) {
        buffer[0] = '\0';
    }
    return length;
}

int string_hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool string_parse_int64(const char *text, int64_t *out) {
    if (!text || !out) {
        return false;
    }
    // strtoll alone would accept leading blanks and an empty number; insist on a sign or a digit
    // first and let strtoll check the rest and the range.
    const char *digits = (text[0] == '+' || text[0] == '-') ? text + 1 : text;
    if (!(*digits >= '0' && *digits <= '9')) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (errno == ERANGE || *end != '\0') {
        return false;
    }
    *out = static_cast<int64_t>(value);
    return true;
}

bool string_parse_double(const char *text, double *out) {
    if (!text || !out || !_is_decimal_number(text)) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    double value = strtod(text, &end);
    if (*end != '\0') {
        return false;
    }
    // Too large for a double, or so small that nothing of it is left. Subnormal results are kept.
    if (errno == ERANGE && (std::isinf(value) || value == 0.0)) {
        return false;
    }
    *out = value;
    return true;
}

void core_sort(void *items, size_t count, size_t size, int (*compare)(const void *, const void *)) {
    if (!items || !compare || count < 2 || size == 0) {
        return;
    }
    qsort(items, count, size, compare);
}

uint64_t string_lower_utf8(char *dst, const char *src, uint64_t capacity) {
    if (!dst || capacity == 0) {
        return 0;
    }
    uint64_t limit = capacity - 1;
    uint64_t written = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(src ? src : "");
    while (*p) {
        unsigned char lead = p[0];
        if (lead >= 0xC0 && lead <= 0xDF && (p[1] & 0xC0u) == 0x80u) {
            if (written + 2 > limit) {
                break;
            }
            // Every lowered two-byte code point stays below 0x800, so it keeps two bytes.
            uint32_t cp = _lower_cp(((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu));
            dst[written++] = static_cast<char>(0xC0u | (cp >> 6));
            dst[written++] = static_cast<char>(0x80u | (cp & 0x3Fu));
            p += 2;
            continue;
        }
        if (written + 1 > limit) {
            break;
        }
        dst[written++] = static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
        ++p;
    }
    dst[written] = '\0';
    return written;
}

uint64_t string_slug_ascii(char *dst, const char *src, uint64_t capacity) {
    if (!dst || capacity == 0) {
        return 0;
    }
    dst[0] = '\0';
    if (!src) {
        return 0;
    }
    uint64_t length = 0;
    bool pending_separator = false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(src);
    while (*p) {
        uint32_t cp = 0;
        p += _utf8_decode(p, &cp);
        char c = _slug_char(cp);
        if (!c) {
            // Separators count only between two kept characters.
            pending_separator = length > 0;
            continue;
        }
        uint64_t needed = pending_separator ? 2 : 1;
        if (length + needed + 1 > capacity) {
            break;
        }
        if (pending_separator) {
            dst[length++] = '_';
            pending_separator = false;
        }
        dst[length++] = c;
    }
    dst[length] = '\0';
    return length;
}

int string_compare_ci(const char *a, const char *b) {
    if (a == b) {
        return 0;
    }
    if (!a) {
        return -1;
    }
    if (!b) {
        return 1;
    }
    int folded = _compare_pass(a, b, _fold_cp);
    if (folded != 0) {
        return folded;
    }
    return _compare_pass(a, b, _lower_cp);
}
