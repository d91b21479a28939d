// Text functions: null-safe bounded copies and comparisons, a 64-bit hash, strict number parsing,
// formatting and sorting wrappers, and UTF-8 helpers for Latin scripts (lower-casing, an ASCII slug
// for folder keys, a case- and accent-insensitive comparison for sorting names).
//
// Texts are NUL-terminated UTF-8; sizes and lengths are in bytes. Functions that write take the
// destination's capacity and always terminate what they write. All functions are pure or work on
// caller-owned buffers, so they are safe from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Length of the text; 0 for null.
uint64_t string_length(const char *text);
// True for the same pointer; false when one is null; else byte equality.
bool string_equals(const char *a, const char *b);
// True for the same pointer or n = 0; false when one is null; else whether the first n bytes (up to
// a NUL) are equal.
bool string_equals_n(const char *a, const char *b, uint64_t n);
// Byte-order comparison (negative, 0, positive); null sorts first.
int string_compare(const char *a, const char *b);

// Copies at most capacity - 1 bytes of src and a NUL; returns the length of src, so a result of
// capacity or more means the copy was cut. A null src writes the empty text and returns 0; a null
// dst or capacity 0 writes nothing.
uint64_t string_copy(char *dst, const char *src, uint64_t capacity);
// Copies src up to its NUL or n bytes, cut to capacity - 1, and a NUL; returns the length taken from
// src (at most n).
uint64_t string_copy_n(char *dst, const char *src, uint64_t n, uint64_t capacity);
// Appends as much of src as fits before capacity - 1 and a NUL; returns the length it tried to make
// (old length + length of src), so a result of capacity or more means the text was cut. When dst
// holds no NUL within capacity nothing is written and capacity + length of src is returned.
uint64_t string_concat(char *dst, const char *src, uint64_t capacity);

// FNV-1a 64 over the bytes of the text; null gives the offset basis 0xcbf29ce484222325.
uint64_t string_hash(const char *text);

// The first occurrence of the character or the pattern in the text, or null (also for null inputs).
const char *string_find_char(const char *text, char c);
const char *string_find_string(const char *text, const char *pattern);
inline char *string_find_char(char *text, char c) {
    return const_cast<char *>(string_find_char(static_cast<const char *>(text), c));
}
inline char *string_find_string(char *text, const char *pattern) {
    return const_cast<char *>(string_find_string(static_cast<const char *>(text), pattern));
}

// A heap copy of the text from the quiet allocator (free with mem_free); null for null or when
// memory runs out.
char *string_duplicate_alloc(const char *text);
// A copy (free with mem_free) in which nothing can act on a terminal or break a log line: line feed
// and carriage return become "\n" and "\r", every other control character but TAB, each C1 control
// (U+0080..U+009F) and every byte that is not part of well-formed UTF-8 becomes "\xNN" (lower-case
// hex). Other text is unchanged. Null for null text or when memory runs out.
char *string_controls_escape_alloc(const char *text);

// Bounded formatted printing: the length the full text would have; the buffer (when size > 0) is
// always terminated. A null format returns -1.
int core_snprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int core_vsnprintf(char *buffer, size_t size, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

// The value (0..15) of a hexadecimal digit of either case; -1 for any other character.
int string_hex_digit(char c);
// Strict base-10 parse of a signed 64-bit integer: an optional sign and digits, nothing before or
// after. False for null, the empty text, no digits, trailing characters or a value out of range;
// out is written only on success.
bool string_parse_int64(const char *text, int64_t *out);
// Strict parse of a double with the same rules (the whole text must be one number in range).
bool string_parse_double(const char *text, double *out);

// Sorts count items of size bytes in place with the comparison; does nothing unless items and the
// comparison exist, count > 1 and size > 0.
void core_sort(void *items, size_t count, size_t size, int (*compare)(const void *, const void *));

// Writes src lower-cased into dst: ASCII capitals, and the capitals of two-byte sequences (Latin-1
// and Latin Extended-A); every other byte is copied unchanged. Stops at the first character that
// does not fit before capacity - 1. Always terminates; returns the bytes written (0 for a null dst
// or capacity 0).
uint64_t string_lower_utf8(char *dst, const char *src, uint64_t capacity);
// Writes the ASCII key of src into dst: letters and digits lower-cased, Latin-1 and Latin
// Extended-A letters folded to their base letter, each run of other characters between two kept
// characters written as one '_' (none at the start or end). Stops at the first character that does
// not fit; always terminates; returns the length. "Émile Zola!" gives "emile_zola".
uint64_t string_slug_ascii(char *dst, const char *src, uint64_t capacity);
// Compares two UTF-8 texts ignoring case and accents first, then (when equal so) by lower-cased code
// points with accents kept: e < é < f, "Zoë" equals "zoë". Null sorts first. Negative, 0 or positive.
int string_compare_ci(const char *a, const char *b);
