// Player names and the text that players send: what a name may hold, and the cleaning of any text a client
// sent (names, chat) before it reaches a log line or the console.
//
// A player name is 1 to PLAYER_NAME_MAX bytes of valid UTF-8 without control characters (C0, DEL, C1), without
// the characters that steer the direction or hide text (U+200B..U+200F, U+202A..U+202E, U+2066..U+2069,
// U+FEFF) and without '<' or '>', which the rich-text markup of chat and the UI reads as tags. Names are
// compared without case (string_compare_ci) where uniqueness matters: two connected players never share one.
//
// Stateless; any thread.
#pragma once

#include <cstdint>

// Longest player name in bytes; name fields are char[PLAYER_NAME_MAX + 1].
constexpr uint32_t PLAYER_NAME_MAX = 63;

// True when the text is an acceptable player name.
bool player_name_valid(const char *name);

// True when the two names are the same without regard to case (null never equals anything).
bool player_name_equal_ci(const char *a, const char *b);

// Copies text from a client into out (capacity bytes, NUL-terminated, cut at a character boundary): control
// characters and terminal escape sequences (ESC with its CSI, OSC or single-character tail) are dropped, the
// direction and zero-width characters named above are dropped, and every byte that is not part of valid UTF-8
// becomes '?'. A null text gives "". Returns the bytes written without the NUL.
uint64_t player_text_sanitize(const char *text, char *out, uint64_t capacity);
