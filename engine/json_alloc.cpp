#include "engine/json_alloc.h"

#include "engine/intern.h"

void json_id_array_read(const json_value_t *value, const char ***out, uint8_t *count) {
    *out = nullptr;
    *count = 0;
    if (!value || !value->IsArray()) {
        return;
    }
    uint32_t strings = 0;
    for (const json_value_t &element : value->GetArray()) {
        strings += element.IsString() ? 1 : 0;
    }
    if (strings > JSON_ID_ARRAY_MAX) {
        strings = JSON_ID_ARRAY_MAX;
    }
    if (strings == 0) {
        return;
    }
    auto *ids = static_cast<const char **>(mem_calloc(strings, sizeof(const char *)));
    if (!ids) {
        return;
    }
    uint32_t n = 0;
    for (const json_value_t &element : value->GetArray()) {
        if (n == strings) {
            break;
        }
        if (!element.IsString()) {
            continue;
        }
        if (const char *id = intern_get(element.GetString())) {
            ids[n++] = id;
        }
    }
    if (n == 0) {
        mem_free(ids);
        return;
    }
    *out = ids;
    *count = static_cast<uint8_t>(n);
}

bool json_depth_ok(const char *text, size_t size, size_t *offset_out, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < size; i++) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                if (offset_out) {
                    *offset_out = i;
                }
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return true;
}

namespace {

bool _digit(char c) {
    return c >= '0' && c <= '9';
}

// Adds a digit to a decimal exponent, saturating far beyond any exponent that matters.
int64_t _exponent_push(int64_t value, char digit) {
    return value > 100000000 ? value : value * 10 + (digit - '0');
}

// RapidJSON's full-precision reader takes the first 20 significant digits of a number into 64 bits and rounds
// them by the 21st: digits that begin with those of 2^64 - 1 and go on with a 5 or more round up past 64 bits
// to a zero significand, which it then misreads (through undefined arithmetic on its exponents).
constexpr char _U64_MAX_DIGITS[] = "18446744073709551615";
constexpr size_t _U64_MAX_DIGIT_COUNT = sizeof(_U64_MAX_DIGITS) - 1;

// Watches the significant digits of one number for that start.
struct _wrap_watch_t {
    size_t count = 0;   // significant digits seen
    bool prefix = true; // they match _U64_MAX_DIGITS so far
    size_t last_at = 0; // the byte of the 20th
    bool wraps = false;

    void digit(size_t at, char c) {
        if (count < _U64_MAX_DIGIT_COUNT) {
            prefix = prefix && c == _U64_MAX_DIGITS[count];
            last_at = at;
        } else if (count == _U64_MAX_DIGIT_COUNT) {
            wraps = prefix && c >= '5';
        }
        count++;
    }
};

} // namespace

bool json_numbers_tame(char *text, size_t size, size_t *offset_out) {
    bool in_string = false;
    for (size_t i = 0; i < size; i++) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && !_digit(c)) {
            continue;
        }
        // A number: -? int (. frac)? ([eE] [+-]? digits)?; the place of its first significant digit
        // relative to the units digit, plus the exponent.
        const size_t start = i;
        size_t at = i + (c == '-' ? 1 : 0);
        int64_t place = 0;
        bool significant = false;
        _wrap_watch_t watch;
        while (at < size && _digit(text[at])) {
            if (!significant && text[at] != '0') {
                significant = true;
                place = 0;
            } else if (significant) {
                place++;
            }
            if (significant) {
                watch.digit(at, text[at]);
            }
            at++;
        }
        size_t fraction_digits = 0;
        if (at < size && text[at] == '.') {
            at++;
            int64_t fraction_place = 0;
            while (at < size && _digit(text[at])) {
                fraction_digits++;
                fraction_place--;
                if (!significant && text[at] != '0') {
                    significant = true;
                    place = fraction_place;
                }
                if (significant) {
                    watch.digit(at, text[at]);
                }
                at++;
            }
        }
        const size_t digits_end = at;
        int64_t exponent = 0;
        bool has_exponent = false;
        if (at < size && (text[at] == 'e' || text[at] == 'E')) {
            size_t e = at + 1;
            bool negative = e < size && text[e] == '-';
            if (e < size && (text[e] == '-' || text[e] == '+')) {
                e++;
            }
            if (e < size && _digit(text[e])) {
                while (e < size && _digit(text[e])) {
                    exponent = _exponent_push(exponent, text[e]);
                    e++;
                }
                exponent = negative ? -exponent : exponent;
                has_exponent = true;
                at = e;
            }
        }
        const int64_t magnitude = place + exponent;
        if (significant && magnitude >= 309) {
            if (offset_out) {
                *offset_out = start;
            }
            return false;
        }
        // A zero written with an exponent or a long fraction is misread as well (as a huge number).
        const bool risky_zero = !significant && (has_exponent || fraction_digits > 16);
        if ((significant && magnitude <= -325) || risky_zero) {
            size_t write = start;
            if (text[write] == '-') {
                write++;
            }
            // Such a token is at least three characters long: room for "0.0", which keeps it a double. When
            // what follows would carry the number on (text that is no JSON anyway), a bare "0" keeps the
            // blanks between them, so the rewrite never joins a new number.
            const bool carried = at < size && (_digit(text[at]) || text[at] == '.' || text[at] == 'e' ||
                                               text[at] == 'E' || text[at] == '+' || text[at] == '-');
            const char *zero = carried ? "0" : "0.0";
            for (size_t k = 0; zero[k] && write < at; k++) {
                text[write++] = zero[k];
            }
            for (; write < at; write++) {
                text[write] = ' ';
            }
        } else if (watch.wraps) {
            // Rounded up at the 20th significant digit, in place: the value moves by less than half a unit of
            // that digit, far below the precision of a double.
            text[watch.last_at] = '6';
            for (size_t k = watch.last_at + 1; k < digits_end; k++) {
                text[k] = text[k] == '.' ? '.' : '0';
            }
        }
        i = at - 1;
    }
    return true;
}
