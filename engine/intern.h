// Interned strings: one canonical copy per distinct text.
//
// Identifiers that are compared often (content ids, asset keys, sound set names, widget ids) are interned
// once, so that equal texts are the same pointer and every later comparison is a pointer comparison.
// Returned copies are NUL-terminated, immutable and stay valid until intern_shutdown, which the engine calls
// near the very end of its shutdown; nothing is removed before that.
//
// Any thread may intern: one mutex serialises lookups and insertions, so two threads interning the same new
// text get the same pointer. The returned copies are read without any lock.
#pragma once

#include <cstddef>

// Starts the table; true also when it is already running. False, with an error, when the mutex cannot be made.
bool intern_init(void);
// Frees every interned copy. Does nothing when the table is not running.
void intern_shutdown(void);

// The canonical copy of a NUL-terminated text. Null for a null text, when memory runs out, or (with the error
// "intern_get called before intern_init") when the table is not running. The empty text is a valid key.
const char *intern_get(const char *text);
// The canonical copy of the first n bytes at text, NUL-terminated. The n bytes must be readable and are taken
// as they are, without stopping at a NUL. Fails as intern_get does.
const char *intern_get_n(const char *text, size_t n);
