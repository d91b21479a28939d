/*
 * Writes text through C stdio and flushes after each call, so output shows up at once even when
 * the stream is a pipe or a file.
 */
#include "engine/platform/print.h"

#include <cstdarg>

void print_line(FILE *stream, const char *text) {
    fputs(text, stream);
    fputc('\n', stream);
    fflush(stream);
}

void print_text(FILE *stream, const char *text) {
    if (!stream || !text) {
        return;
    }
    fputs(text, stream);
    fflush(stream);
}

void print_fline(FILE *stream, const char *fmt, ...) {
    if (!stream || !fmt) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    vfprintf(stream, fmt, args);
    va_end(args);
    fputc('\n', stream);
    fflush(stream);
}

void print_set_line_buffered(void) {
    // setvbuf must come before any other operation on a stream, hence before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
}
