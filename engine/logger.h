// Process-wide logger: levelled, tagged diagnostic lines written to one log file per run and, in
// verbose mode, to standard output.
//
// Each line reads "[HH:MM:SS][L][Tag] message" (local time, level letter, tag). Lines logged before
// logger_init wait in a start-up buffer and are written to the file once the logger runs, or printed
// to standard error by logger_emergency_flush when a program exits early. Lines logged after
// logger_shutdown collect in a fresh start-up buffer. Before logger_init the level is info, so debug
// lines logged that early are dropped.
//
// Any thread may log: formatting happens outside the logger's mutex, the mutex covers each write, so
// lines never interleave and appear in one order in the file and on standard output.
#pragma once

#include <cstddef>
#include <cstdint>

enum log_level_t : uint32_t {
    LOG_DEBUG = 0,
    LOG_INFO = 1,
    LOG_WARN = 2,
    LOG_ERROR = 3,
    LOG_FATAL = 4,
};

// The logger's function table, reached through the engine record (also by plug-ins), so its layout
// is fixed. Made by logger_init, freed by logger_shutdown.
struct logger_iface_t {
    // logger_log
    void (*log)(uint32_t level, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    uint32_t (*get_level)(void);
    // Logs "Setting log level to %s" at debug level (filtered by the old level), then stores the level.
    void (*set_level)(uint32_t level);
    bool (*is_verbose)(void);
    // Logs "Setting verbose mode to true|false" at debug level, then stores the flag.
    void (*set_verbose)(bool verbose);
};
static_assert(sizeof(logger_iface_t) == 40);
static_assert(offsetof(logger_iface_t, log) == 0);
static_assert(offsetof(logger_iface_t, get_level) == 8);
static_assert(offsetof(logger_iface_t, set_level) == 16);
static_assert(offsetof(logger_iface_t, is_verbose) == 24);
static_assert(offsetof(logger_iface_t, set_verbose) == 32);

// State of one throttled call site, owned by the caller (usually a static next to the call) and
// zero-initialised. Shared by every thread that uses the call site; only the logger touches it.
struct logger_throttle_t {
    uint64_t next_ms;    // monotonic milliseconds before which calls are suppressed
    uint32_t suppressed; // calls suppressed since the last logged line
};

// One-letter name of a level: "D", "I", "W", "E", "F", or "?" for any other value.
const char *logger_level_letter(uint32_t level);

// Starts the logger. The log file is "<directory>/<prefix>-<YYYY-MM-DD_HH-MM-SS>.log" ("logs" when the
// directory is null; the directory and its parents are created), opened for append and begun with an
// empty line and "=== Session Started ===" whatever the level. When no file can be opened the logger
// runs without one and verbose output is forced on. Then writes what waits in the start-up buffer.
// Returns the interface, or null when it cannot be allocated (the logger then does not run).
logger_iface_t *logger_init(const char *directory, uint32_t level, bool verbose, const char *prefix);

// The interface while the logger runs, else null.
logger_iface_t *logger_get(void);

// Writes what waits in the start-up buffer, logs "Logger shutting down" (debug), frees the interface
// and closes the file. Later lines collect in the start-up buffer again.
void logger_shutdown(void);

// Prints (to standard error) and frees the lines waiting in the start-up buffer. The programs call it
// when they exit early with a failure code.
void logger_emergency_flush(void);

// Copies the path of the open log file into out; false (out empty when size allows) when the logger runs
// without a file, or the path does not fit.
bool logger_file_path_copy(char *out, size_t size);

// The number of error and fatal lines logged since the process started (also those below the level).
uint64_t logger_error_count_get(void);
// The last four error and fatal lines as "[Tag] message", oldest first, each followed by a newline, in a
// new string (free with mem_free); null when there was none. Kept across logger_shutdown, so a program
// that failed to start can show on its terminal why.
char *logger_errors_recent_alloc(void);

// Logs one line at the level under the tag (null allowed) with a printf-style format. A level below
// the current one costs one atomic load; a line that cannot be formatted or allocated is dropped.
void logger_log(uint32_t level, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Like logger_log, but at most once per interval_ms per throttle state. Calls in between are counted
// and the next logged line ends with " (+N suppressed)". The message is cut to 511 bytes. Calls below
// the current level are neither logged nor counted.
void logger_log_throttled(logger_throttle_t *throttle, uint64_t interval_ms, uint32_t level, const char *tag,
                          const char *fmt, ...) __attribute__((format(printf, 5, 6)));

// For tests only; the programs never call it. Ends the current interval of every throttle state in the process at
// once, as if each call site had last logged long ago, so that the next throttled call of each logs. A test that
// provokes a throttled warning then finds it whatever ran before it in the same process. Safe from any thread.
void logger_throttles_expire(void);
