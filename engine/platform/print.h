// Small printing functions for standard output and standard error: the text console and the client
// write their own output through these. Each call flushes the stream it writes.
#pragma once

#include <cstdio>

// Writes the text and a newline. Neither the stream nor the text may be null.
void print_line(FILE *stream, const char *text);
// Writes the text without a newline; nothing when the stream or the text is null.
void print_text(FILE *stream, const char *text);
// Writes the printf-formatted text and a newline; nothing when the stream or the format is null.
void print_fline(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Makes standard output and standard error line-buffered. Called first thing in a program's main.
void print_set_line_buffered(void);
