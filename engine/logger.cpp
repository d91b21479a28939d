#include "engine/logger.h"

#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

const char *const _TAG = "Logger";

// Size of the log file path, terminator included.
constexpr size_t _PATH_SIZE = 512;
// Error lines kept for a program to show when its start fails, and the longest kept line.
constexpr size_t _RECENT_ERRORS = 4;
constexpr size_t _RECENT_ERROR_SIZE = 512;
// Size of the throttled message buffer, terminator included.
constexpr size_t _THROTTLE_TEXT_SIZE = 512;
// How far logger_throttles_expire moves the throttles' clock: longer than any interval a call site asks for.
constexpr uint64_t _THROTTLE_EXPIRE_MS = 1ull << 40;
// Added to the monotonic clock that the throttles read; only logger_throttles_expire moves it.
std::atomic<uint64_t> _throttle_clock_offset_ms{0};
// "HH:MM:SS" and its terminator fit with room to spare.
constexpr size_t _CLOCK_TEXT_SIZE = 20;

// The logger's one record. Fields other than level, verbose and the mutex's once-flag are read and
// written under the mutex (logger_init and logger_shutdown set up and tear down outside it only what
// writers never read while the logger is not running).
struct _logger_state_t {
    logger_iface_t *iface = nullptr;
    char *directory = nullptr;
    FILE *file = nullptr;
    std::atomic<uint32_t> level{LOG_INFO};
    std::atomic<uint8_t> verbose{0};
    thread_mutex_t mutex{};
    uint32_t mutex_once = 0;
    bool running = false;
    // Start-up buffer: lines each followed by '\n'; null when empty.
    char *pending = nullptr;
    size_t pending_length = 0;
    size_t pending_capacity = 0;
    // The path of the open log file ("" without one).
    char path[_PATH_SIZE] = "";
    // The last error and fatal lines without their clock and level ("[Tag] message"), oldest first from
    // recent_next; written under the mutex. The count covers every such line since the process started.
    char recent[_RECENT_ERRORS][_RECENT_ERROR_SIZE] = {};
    size_t recent_next = 0;
    std::atomic<uint64_t> errors{0};
};

constinit _logger_state_t _state;

void _mutex_create(void) {
    thread_mutex_init(&_state.mutex);
}

// The mutex lives for the rest of the process once made: threads that are still ending may log after
// logger_shutdown, so destroying it there could pull it from under them.
void _lock(void) {
    thread_once(&_state.mutex_once, _mutex_create);
    thread_mutex_lock(&_state.mutex);
}

void _unlock(void) {
    thread_mutex_unlock(&_state.mutex);
}

// The local wall-clock time as "HH:MM:SS"; false when it cannot be made. Formatted on the stack rather
// than through the time module's heap stamp, so that logging an allocation failure never allocates.
bool _clock_text(char (&out)[_CLOCK_TEXT_SIZE], const char *format) {
    time_t now = time(nullptr);
    tm local{};
    if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) {
        return false;
    }
    return strftime(out, sizeof out, format, &local) != 0;
}

// Makes "<prefix><message>" in one exact-size heap buffer; null when formatting or memory fails.
char *_line_create(uint32_t level, const char *tag, const char *fmt, va_list args) {
    char clock[_CLOCK_TEXT_SIZE];
    const bool have_clock = _clock_text(clock, "%H:%M:%S");
    const char *letter = logger_level_letter(level);

    int prefix_length;
    if (have_clock && tag) {
        prefix_length = core_snprintf(nullptr, 0, "[%s][%s][%s] ", clock, letter, tag);
    } else if (have_clock) {
        prefix_length = core_snprintf(nullptr, 0, "[%s][%s] ", clock, letter);
    } else if (tag) {
        prefix_length = core_snprintf(nullptr, 0, "[%s][%s] ", letter, tag);
    } else {
        prefix_length = core_snprintf(nullptr, 0, "[%s] ", letter);
    }
    va_list measure;
    va_copy(measure, args);
    const int message_length = core_vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (prefix_length < 0 || message_length < 0) {
        return nullptr;
    }

    const size_t size = static_cast<size_t>(prefix_length) + static_cast<size_t>(message_length) + 1;
    char *line = static_cast<char *>(mem_alloc_q(size));
    if (!line) {
        return nullptr;
    }
    if (have_clock && tag) {
        core_snprintf(line, size, "[%s][%s][%s] ", clock, letter, tag);
    } else if (have_clock) {
        core_snprintf(line, size, "[%s][%s] ", clock, letter);
    } else if (tag) {
        core_snprintf(line, size, "[%s][%s] ", letter, tag);
    } else {
        core_snprintf(line, size, "[%s] ", letter);
    }
    core_vsnprintf(line + prefix_length, size - static_cast<size_t>(prefix_length), fmt, args);
    return line;
}

char *_line_make(uint32_t level, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
char *_line_make(uint32_t level, const char *tag, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *line = _line_create(level, tag, fmt, args);
    va_end(args);
    return line;
}

void _pending_append(const char *line) {
    const size_t length = string_length(line);
    const size_t needed = _state.pending_length + length + 2;
    if (needed > _state.pending_capacity) {
        size_t capacity = _state.pending_capacity ? _state.pending_capacity : 256;
        while (capacity < needed) {
            capacity *= 2;
        }
        char *grown = static_cast<char *>(mem_realloc_q(_state.pending, capacity));
        if (!grown) {
            return; // the line is dropped, the buffer stays as it was
        }
        _state.pending = grown;
        _state.pending_capacity = capacity;
    }
    mem_copy(_state.pending + _state.pending_length, line, length);
    _state.pending_length += length;
    _state.pending[_state.pending_length++] = '\n';
    _state.pending[_state.pending_length] = '\0';
}

// Takes the start-up buffer out of the state with its one trailing newline removed; null when empty.
// Called with the mutex held.
char *_pending_take(void) {
    char *text = _state.pending;
    if (text && _state.pending_length > 0 && text[_state.pending_length - 1] == '\n') {
        text[_state.pending_length - 1] = '\0';
    }
    _state.pending = nullptr;
    _state.pending_length = 0;
    _state.pending_capacity = 0;
    return text;
}

// The write step, with the mutex held: to standard output (verbose) and the file while running; to
// standard output for a direct line while not running; else into the start-up buffer.
void _write_locked(const char *line, bool direct) {
    if (_state.running) {
        if (_state.verbose.load(std::memory_order_relaxed)) {
            fprintf(stdout, "%s\n", line);
            fflush(stdout);
        }
        if (_state.file) {
            fprintf(_state.file, "%s\n", line);
            fflush(_state.file);
        }
    } else if (direct) {
        fprintf(stdout, "%s\n", line);
        fflush(stdout);
    } else {
        _pending_append(line);
    }
}

void _write(const char *line, bool direct) {
    _lock();
    _write_locked(line, direct);
    _unlock();
}

// Writes the start-up buffer as one direct line, with the mutex held.
void _pending_write_locked(void) {
    char *text = _pending_take();
    if (text) {
        _write_locked(text, true);
        mem_free_q(text);
    }
}

// Counts an error line and keeps its text among the recent ones (formatted on the stack: an error about
// memory must not need any).
void _error_keep(const char *tag, const char *fmt, va_list args) {
    _state.errors.fetch_add(1, std::memory_order_relaxed);
    char text[_RECENT_ERROR_SIZE];
    int length = tag ? core_snprintf(text, sizeof text, "[%s] ", tag) : 0;
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
        length = 0;
    }
    if (core_vsnprintf(text + length, sizeof text - static_cast<size_t>(length), fmt, args) < 0) {
        return;
    }
    _lock();
    string_copy(_state.recent[_state.recent_next], text, _RECENT_ERROR_SIZE);
    _state.recent_next = (_state.recent_next + 1) % _RECENT_ERRORS;
    _unlock();
}

void _vlog(uint32_t level, const char *tag, const char *fmt, va_list args) {
    if (level >= LOG_ERROR) {
        va_list keep;
        va_copy(keep, args);
        _error_keep(tag, fmt, keep);
        va_end(keep);
    }
    if (level < _state.level.load(std::memory_order_relaxed)) {
        return;
    }
    char *line = _line_create(level, tag, fmt, args);
    if (!line) {
        return;
    }
    _write(line, false);
    mem_free_q(line);
}

uint32_t _iface_get_level(void) {
    return _state.level.load(std::memory_order_relaxed);
}

void _iface_set_level(uint32_t level) {
    logger_log(LOG_DEBUG, _TAG, "Setting log level to %s", logger_level_letter(level));
    _state.level.store(level, std::memory_order_relaxed);
}

bool _iface_is_verbose(void) {
    return _state.verbose.load(std::memory_order_relaxed) != 0;
}

void _iface_set_verbose(bool verbose) {
    logger_log(LOG_DEBUG, _TAG, "Setting verbose mode to %s", verbose ? "true" : "false");
    _state.verbose.store(verbose ? 1 : 0, std::memory_order_relaxed);
}

// Opens the log file in the directory; false after logging why. The name carries the start time with
// ':' as '-' and the blank as '_', or "emergency" when the time cannot be made.
bool _file_open(const char *directory, const char *prefix) {
    char stamp[_CLOCK_TEXT_SIZE] = "emergency";
    char *made = time_timestamp_create(true, true);
    if (made) {
        string_copy(stamp, made, sizeof stamp);
        mem_free(made);
        for (char *c = stamp; *c; ++c) {
            if (*c == ':') {
                *c = '-';
            } else if (*c == ' ') {
                *c = '_';
            }
        }
    }
    char path[_PATH_SIZE];
    const int length = core_snprintf(path, sizeof path, "%s/%s-%s.log", directory, prefix ? prefix : "(null)", stamp);
    // A cut path would name some other file, so it counts as a failure to open.
    FILE *file = length >= 0 && static_cast<size_t>(length) < sizeof path ? file_open(path, "ae") : nullptr;
    if (!file) {
        logger_log(LOG_WARN, _TAG, "Failed to open log file for writing: %s", path);
        return false;
    }
    string_copy(_state.path, path, sizeof _state.path);
    char *started = _line_make(LOG_INFO, _TAG, "=== Session Started ===");
    fprintf(file, "\n");
    if (started) {
        fprintf(file, "%s\n", started);
        mem_free_q(started);
    }
    fflush(file);
    _lock();
    _state.file = file;
    _unlock();
    return true;
}

} // namespace

const char *logger_level_letter(uint32_t level) {
    static const char *const letters[] = {"D", "I", "W", "E", "F"};
    return level < 5 ? letters[level] : "?";
}

logger_iface_t *logger_init(const char *directory, uint32_t level, bool verbose, const char *prefix) {
    _lock();
    _state.iface = nullptr;
    _unlock();
    _state.level.store(level, std::memory_order_relaxed);
    _state.verbose.store(verbose ? 1 : 0, std::memory_order_relaxed);

    logger_iface_t *iface = static_cast<logger_iface_t *>(mem_calloc_q(1, sizeof(logger_iface_t)));
    if (!iface) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for logger instance");
        return nullptr;
    }
    iface->log = logger_log;
    iface->get_level = _iface_get_level;
    iface->set_level = _iface_set_level;
    iface->is_verbose = _iface_is_verbose;
    iface->set_verbose = _iface_set_verbose;

    _state.directory = string_duplicate_alloc(directory ? directory : "logs");
    if (!_state.directory) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for logger path");
        _state.verbose.store(1, std::memory_order_relaxed);
    } else if (!file_dir_recursive_create(_state.directory)) {
        logger_log(LOG_WARN, _TAG, "Failed to create logger directory: %s", _state.directory);
        _state.verbose.store(1, std::memory_order_relaxed);
    } else if (!_file_open(_state.directory, prefix)) {
        _state.verbose.store(1, std::memory_order_relaxed);
    }

    logger_log(LOG_DEBUG, _TAG, "Logger initialized with level %s", logger_level_letter(level));

    _lock();
    _state.iface = iface;
    _state.running = true;
    _pending_write_locked();
    _unlock();
    return iface;
}

logger_iface_t *logger_get(void) {
    _lock();
    logger_iface_t *iface = _state.running ? _state.iface : nullptr;
    _unlock();
    return iface;
}

void logger_shutdown(void) {
    _lock();
    _pending_write_locked();
    logger_iface_t *iface = _state.iface;
    _unlock();

    if (iface) {
        iface->log(LOG_DEBUG, _TAG, "Logger shutting down");
    }

    _lock();
    _state.iface = nullptr;
    file_close(_state.file);
    _state.file = nullptr;
    _state.running = false;
    _state.path[0] = '\0';
    char *directory = _state.directory;
    _state.directory = nullptr;
    _unlock();
    // Until the next logger_init the level is info again, as before the first: a later start in the same
    // process keeps the same early lines as a fresh process.
    _state.level.store(LOG_INFO, std::memory_order_relaxed);

    mem_free_q(iface);
    mem_free_q(directory);
}

void logger_emergency_flush(void) {
    _lock();
    char *text = _pending_take();
    if (text) {
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
    }
    _unlock();
    mem_free_q(text);
}

bool logger_file_path_copy(char *out, size_t size) {
    if (!out || size == 0) {
        return false;
    }
    _lock();
    const bool have = _state.path[0] != '\0' && string_length(_state.path) < size;
    string_copy(out, have ? _state.path : "", size);
    _unlock();
    return have;
}

uint64_t logger_error_count_get(void) {
    return _state.errors.load(std::memory_order_relaxed);
}

char *logger_errors_recent_alloc(void) {
    std::string text;
    _lock();
    for (size_t i = 0; i < _RECENT_ERRORS; ++i) {
        const char *line = _state.recent[(_state.recent_next + i) % _RECENT_ERRORS];
        if (line[0]) {
            text += line;
            text += '\n';
        }
    }
    _unlock();
    return text.empty() ? nullptr : string_duplicate_alloc(text.c_str());
}

void logger_log(uint32_t level, const char *tag, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    _vlog(level, tag, fmt, args);
    va_end(args);
}

void logger_throttles_expire(void) {
    _throttle_clock_offset_ms.fetch_add(_THROTTLE_EXPIRE_MS, std::memory_order_acq_rel);
}

void logger_log_throttled(logger_throttle_t *throttle, uint64_t interval_ms, uint32_t level, const char *tag,
                          const char *fmt, ...) {
    if (!throttle || level < _state.level.load(std::memory_order_relaxed)) {
        return;
    }
    std::atomic_ref<uint64_t> next(throttle->next_ms);
    std::atomic_ref<uint32_t> suppressed(throttle->suppressed);

    const uint64_t now = time_monotonic_ms_get() + _throttle_clock_offset_ms.load(std::memory_order_acquire);
    uint64_t allowed = next.load(std::memory_order_acquire);
    if (now < allowed) {
        suppressed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Take the count of the interval that just ended before claiming the new one: callers suppressed
    // after the claim belong to the new interval and must not be reported with this line. A caller
    // that loses the claim puts back what it took, plus itself.
    const uint32_t count = suppressed.exchange(0, std::memory_order_acq_rel);
    if (!next.compare_exchange_strong(allowed, now + interval_ms, std::memory_order_acq_rel)) {
        suppressed.fetch_add(count + 1, std::memory_order_acq_rel);
        return;
    }

    char text[_THROTTLE_TEXT_SIZE];
    va_list args;
    va_start(args, fmt);
    const int length = core_vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    if (count != 0) {
        logger_log(level, tag, "%s (+%u suppressed)", text, count);
    } else {
        logger_log(level, tag, "%s", text);
    }
}
