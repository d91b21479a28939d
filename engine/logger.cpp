#include "engine/logger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex _write_mutex;
}

const char *logger_level_letter(uint32_t level) {
    static const char *const letters[] = {"D", "I", "W", "E", "F"};
    return level < 5 ? letters[level] : "?";
}

void logger_log(uint32_t level, const char *tag, const char *fmt, ...) {
    if (level < LOG_INFO || !fmt) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return;
    }
    std::string message(static_cast<size_t>(n), '\0');
    vsnprintf(message.data(), message.size() + 1, fmt, args);
    va_end(args);

    std::lock_guard<std::mutex> lock(_write_mutex);
    if (tag) {
        fprintf(stderr, "[%s][%s] %s\n", logger_level_letter(level), tag, message.c_str());
    } else {
        fprintf(stderr, "[%s] %s\n", logger_level_letter(level), message.c_str());
    }
    fflush(stderr);
}

void logger_emergency_flush(void) {
    // Lines are written at once for now, so nothing waits in a start-up buffer.
}
