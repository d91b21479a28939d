// Rich-text markup stripping: the plain-text form of a line carrying the UI's inline markup.
//
// Tags whose name begins with 'b', 'c' or 'u' ("<b>", "</b>", "<c #888>", "<u>": bold, colour, underline)
// are removed; everything else, including any other '<' and an unterminated tag, is kept as it is.
#pragma once

#include <cstdint>

// Writes the stripped source, NUL-terminated, into destination: at most capacity - 1 bytes and the NUL.
// Nothing is written when destination is null or capacity is 0; a null or empty source gives "".
// A tag that starts when only one byte of room is left ends the output there.
void rich_text_strip(const char *source, char *destination, uint64_t capacity);
