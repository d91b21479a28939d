// Facts about the operating system the program runs on.
#pragma once

#include <cstdint>

// Writes the user's locale as "ll" or "ll_RR" (language lower-case, region upper-case) for the
// first-run language choice. The name comes from LC_ALL, else LC_MESSAGES, else LANG; empty
// variables and the C/POSIX locale are passed over. Any ".codeset", ":..." or "@modifier" part and
// anything from a second '_' or '-' on are dropped: "en_US.UTF-8" and "en-us" both give "en_US".
// False, with the buffer empty, when no variable names a locale, when the name is unusable or
// when it does not fit in capacity - 1 bytes; false without writing for a null buffer or capacity 0.
bool system_locale_get(char *buffer, uint64_t capacity);
