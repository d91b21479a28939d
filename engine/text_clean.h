// Cleaning text that came from outside (player names, chat, log lines) before it reaches a terminal, a log or
// the UI: terminal escape sequences, control characters and characters that hide or reorder text are removed,
// broken UTF-8 becomes '?', and (for text shown with markup) a '<' that would open a tag is made inert.
#pragma once

#include <cstddef>
#include <cstdint>

// Length in bytes of the well-formed UTF-8 character at s (NUL-terminated) and its code point in *cp; 0 when
// the bytes there are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
uint32_t text_utf8_next(const unsigned char *s, uint32_t *cp);

// True for control characters (C0, DEL, C1) and for the marks that hide or reorder text around them
// (zero-width marks, bidirectional embeddings, overrides and isolates, the byte-order mark).
bool text_char_hidden(uint32_t cp);

// Length of the escape sequence that starts with ESC at s, ESC included (at least 1); never past the NUL.
size_t text_escape_length(const unsigned char *s);

// Copies text into out (capacity bytes, always terminated) without escapes and hidden characters; broken
// UTF-8 bytes become '?'. With escape_markup a '<' that would start a rich-text tag is written so that it shows
// literally. Stops at a whole character when out is full. Returns the bytes written.
size_t text_clean(const char *text, bool escape_markup, char *out, size_t capacity);
