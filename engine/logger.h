// Process-wide logger: levelled, tagged diagnostic lines.
//
// For now every line goes to standard error as "[L][Tag] message"; the file
// logger with its start-up buffer replaces this behind the same functions.
#pragma once

#include <cstdint>

enum log_level_t : uint32_t {
    LOG_DEBUG = 0,
    LOG_INFO = 1,
    LOG_WARN = 2,
    LOG_ERROR = 3,
    LOG_FATAL = 4,
};

// One-letter name of a level: "D", "I", "W", "E", "F", or "?" for any other value.
const char *logger_level_letter(uint32_t level);

// Prints (to standard error) and frees the lines logged before the logger started. The programs call
// it when they exit early with a failure code.
void logger_emergency_flush(void);

// Logs one line at the level under the tag (null allowed) with a printf-style format.
void logger_log(uint32_t level, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
