#include "console/text_console.h"

#include "console/commands.h"
#include "console/commands_parse.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/cmdline.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/print.h"
#include "engine/platform/thread.h"
#include "engine/rich_text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *const _TAG = "Console";
constexpr size_t _LINE_SIZE = 1024; // the edited line holds at most _LINE_SIZE - 1 characters
constexpr uint32_t _HISTORY_SIZE = 64;
constexpr uint32_t _KEY_TIMEOUT_MS = 50;
constexpr size_t _COMPLETE_CAPACITY = 24;

// Editing keys once escape sequences are decoded.
enum _key_t {
    _KEY_NONE,
    _KEY_UP,
    _KEY_DOWN,
    _KEY_RIGHT,
    _KEY_LEFT,
    _KEY_HOME,
    _KEY_END,
    _KEY_DELETE,
};

// Everything below is guarded by _mutex except where noted. Positions are byte offsets into the line;
// the cursor always stands at the start of a character (a UTF-8 sequence).
char _line[_LINE_SIZE];
size_t _len;
size_t _cursor;
// Bytes of a UTF-8 sequence that is still arriving, and how many it will have.
char _pending[4];
size_t _pending_len;
size_t _pending_need;
// The line lost input since it was started: bytes past its capacity, or a NUL byte. Such a line is
// refused when it is entered, never run in part.
bool _overflow;
bool _nul;
char _history[_HISTORY_SIZE][_LINE_SIZE];
uint32_t _history_head;  // slot of the next entry
uint32_t _history_count; // entries stored
uint32_t _history_pos;   // browse position; _history_count means the fresh line below the newest entry

// Set by init and cleared by shutdown, both on the main thread; read by the output listener only
// between its registration and its removal.
console_iface_t *_console;
console_session_t *_session;
uint32_t _session_id;
uint64_t _output_listener;
uint8_t _stdin_open; // main thread only
std::atomic<uint8_t> _active;
thread_mutex_t _mutex;
bool _mutex_ready;

// What a key leaves to do once the mutex is released.
struct _key_outcome_t {
    bool run; // command holds an entered line
    char command[_LINE_SIZE];
    const char *refused; // an entered line that lost input: why it does not run
    bool list;           // listing holds completion candidates
    std::string listing;
};

void _backspaces(std::string &out, size_t count) {
    out.append(count, '\b');
}

bool _continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Screen columns of length bytes of text: one per character, continuation bytes take none.
size_t _columns(const char *text, size_t length) {
    size_t columns = 0;
    for (size_t i = 0; i < length; ++i) {
        columns += _continuation(text[i]) ? 0 : 1;
    }
    return columns;
}

// Bytes of the character that starts at the position (at least 1, at most up to the end).
size_t _char_size_at(size_t at) {
    size_t end = at + 1;
    while (end < _len && _continuation(_line[end])) {
        ++end;
    }
    return end - at;
}

// Start of the character before the position.
size_t _char_start_before(size_t at) {
    size_t start = at - 1;
    while (start > 0 && _continuation(_line[start])) {
        --start;
    }
    return start;
}

void _line_reset_flags(void) {
    _pending_len = 0;
    _pending_need = 0;
    _overflow = false;
    _nul = false;
}

// Erases the edited line on screen with "\b \b" per character. The cursor first goes to the end of the
// line, so that the characters after it are erased as well when it stood inside the line.
void _line_erase(std::string &out) {
    out.append(_line + _cursor, _len - _cursor);
    for (size_t i = _columns(_line, _len); i > 0; --i) {
        out += "\b \b";
    }
}

// Replaces the edited line by text (cut to the line's capacity), on screen as well; the cursor ends at
// the end of the new line.
void _line_show(std::string &out, const char *text) {
    _line_erase(out);
    size_t length = strnlen(text, _LINE_SIZE - 1);
    memmove(_line, text, length);
    _line[length] = '\0';
    _len = length;
    _cursor = length;
    out.append(_line, _len);
}

// Blanks the edited line, prints text and a newline, then draws the line again with the cursor back
// in its place.
void _print_above(std::string &out, const char *text) {
    if (_len > 0) {
        size_t columns = _columns(_line, _len);
        _backspaces(out, _columns(_line, _cursor));
        out.append(columns, ' ');
        _backspaces(out, columns);
    }
    out += text;
    out += '\n';
    out.append(_line, _len);
    _backspaces(out, _columns(_line + _cursor, _len - _cursor));
}

const char *_history_entry(uint32_t index) {
    uint32_t slot = (_history_head + _HISTORY_SIZE - _history_count + index) % _HISTORY_SIZE;
    return _history[slot];
}

void _history_add(const char *line) {
    if (_history_count > 0 && strcmp(_history_entry(_history_count - 1), line) == 0) {
        return;
    }
    snprintf(_history[_history_head], _LINE_SIZE, "%s", line);
    _history_head = (_history_head + 1) % _HISTORY_SIZE;
    if (_history_count < _HISTORY_SIZE) {
        ++_history_count;
    }
}

// Inserts one character (size bytes) at the cursor, echoes it and redraws the rest of the line. A
// character that does not fit is dropped and marks the line as cut.
void _char_insert(std::string &out, const char *bytes, size_t size) {
    if (_len + size > _LINE_SIZE - 1) {
        _overflow = true;
        return;
    }
    memmove(_line + _cursor + size, _line + _cursor, _len - _cursor);
    memcpy(_line + _cursor, bytes, size);
    _len += size;
    _line[_len] = '\0';
    _cursor += size;
    size_t rest = _len - _cursor;
    out.append(bytes, size);
    out.append(_line + _cursor, rest);
    _backspaces(out, _columns(_line + _cursor, rest));
}

// Inserts whatever is pending of a UTF-8 sequence as it stands.
void _pending_flush(std::string &out) {
    if (_pending_len > 0) {
        _char_insert(out, _pending, _pending_len);
    }
    _pending_len = 0;
    _pending_need = 0;
}

// A byte of 128 or more: gathered into its UTF-8 sequence, which is inserted whole once complete.
// Bytes that belong to no well-formed sequence are inserted alone, unchanged.
void _byte_high(std::string &out, char c) {
    unsigned char b = static_cast<unsigned char>(c);
    if (_continuation(c) && _pending_len > 0) {
        _pending[_pending_len++] = c;
        if (_pending_len == _pending_need) {
            _pending_flush(out);
        }
        return;
    }
    _pending_flush(out);
    size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
    if (need == 1) {
        _char_insert(out, &c, 1);
        return;
    }
    _pending[0] = c;
    _pending_len = 1;
    _pending_need = need;
}

void _char_backspace(std::string &out) {
    if (_cursor == 0) {
        return;
    }
    size_t start = _char_start_before(_cursor);
    size_t size = _cursor - start;
    memmove(_line + start, _line + _cursor, _len - _cursor);
    _len -= size;
    _cursor = start;
    _line[_len] = '\0';
    size_t rest = _len - _cursor;
    out += '\b';
    out.append(_line + _cursor, rest);
    out += ' ';
    _backspaces(out, _columns(_line + _cursor, rest) + 1);
}

void _char_delete(std::string &out) {
    if (_cursor >= _len) {
        return;
    }
    size_t size = _char_size_at(_cursor);
    memmove(_line + _cursor, _line + _cursor + size, _len - _cursor - size);
    _len -= size;
    _line[_len] = '\0';
    size_t rest = _len - _cursor;
    out.append(_line + _cursor, rest);
    out += ' ';
    _backspaces(out, _columns(_line + _cursor, rest) + 1);
}

// Completes the slash command being typed; a list of several candidates is left in the outcome.
void _complete(std::string &out, _key_outcome_t &outcome) {
    if (_len == 0 || _line[0] != '/') {
        return;
    }
    char completion[_LINE_SIZE];
    const char *candidates[_COMPLETE_CAPACITY];
    size_t count = commands_complete(_line + 1, completion, sizeof(completion), candidates, _COMPLETE_CAPACITY);
    if (count >= 1 && completion[0] != '\0') {
        // The completion replaces the last word: keep everything up to the last space, or the "/".
        const char *space = strrchr(_line, ' ');
        size_t keep = space ? static_cast<size_t>(space - _line) + 1 : 1;
        char next[_LINE_SIZE];
        memcpy(next, _line, keep);
        size_t length = keep;
        for (const char *c = completion; *c && length < _LINE_SIZE - 1; ++c) {
            next[length++] = *c;
        }
        if (count == 1 && length < _LINE_SIZE - 1) {
            next[length++] = ' ';
        }
        next[length] = '\0';
        _line_show(out, next);
    }
    if (count > 1) {
        size_t shown = count < _COMPLETE_CAPACITY ? count : _COMPLETE_CAPACITY;
        for (size_t i = 0; i < shown; ++i) {
            if (i > 0) {
                outcome.listing += "  ";
            }
            outcome.listing += candidates[i];
        }
        outcome.list = true;
    }
}

void _enter(std::string &out, _key_outcome_t &outcome) {
    _pending_flush(out);
    if (_overflow || _nul) {
        // Running what is left of such a line would run something the operator never wrote.
        out += '\n';
        outcome.refused = _overflow ? "The line is longer than 1023 bytes; it was not run"
                                    : "The line holds a NUL byte; it was not run";
    } else if (_len > 0) {
        out += '\n';
        _history_add(_line);
        memcpy(outcome.command, _line, _len + 1);
        outcome.run = true;
    }
    _len = 0;
    _cursor = 0;
    _line[0] = '\0';
    _line_reset_flags();
    _history_pos = _history_count;
}

void _edit_key(std::string &out, _key_t key) {
    switch (key) {
    case _KEY_UP:
        if (_history_pos > 0) {
            --_history_pos;
            _line_show(out, _history_entry(_history_pos));
            _line_reset_flags(); // a whole line from the history replaces what was cut
        }
        break;
    case _KEY_DOWN:
        if (_history_pos < _history_count) {
            ++_history_pos;
            _line_show(out, _history_pos < _history_count ? _history_entry(_history_pos) : "");
            _line_reset_flags();
        }
        break;
    case _KEY_RIGHT:
        if (_cursor < _len) {
            size_t size = _char_size_at(_cursor);
            out.append(_line + _cursor, size);
            _cursor += size;
        }
        break;
    case _KEY_LEFT:
        if (_cursor > 0) {
            out += '\b';
            _cursor = _char_start_before(_cursor);
        }
        break;
    case _KEY_HOME:
        _backspaces(out, _columns(_line, _cursor));
        _cursor = 0;
        break;
    case _KEY_END:
        out.append(_line + _cursor, _len - _cursor);
        _cursor = _len;
        break;
    case _KEY_DELETE:
        _char_delete(out);
        break;
    case _KEY_NONE:
        break;
    }
}

bool _key_next(char *c) {
    return file_stdin_char_read(c, _KEY_TIMEOUT_MS) == 1;
}

// Reads the rest of an escape sequence ("[" and a final character, or "[", a digit and "~"). Anything
// else drops the sequence.
_key_t _escape_read(void) {
    char c = 0;
    if (!_key_next(&c) || c != '[' || !_key_next(&c)) {
        return _KEY_NONE;
    }
    switch (c) {
    case 'A':
        return _KEY_UP;
    case 'B':
        return _KEY_DOWN;
    case 'C':
        return _KEY_RIGHT;
    case 'D':
        return _KEY_LEFT;
    case 'H':
        return _KEY_HOME;
    case 'F':
        return _KEY_END;
    default:
        break;
    }
    if (c < '1' || c > '8') {
        return _KEY_NONE;
    }
    char digit = c;
    if (!_key_next(&c) || c != '~') {
        return _KEY_NONE;
    }
    switch (digit) {
    case '1':
    case '7':
        return _KEY_HOME;
    case '4':
    case '8':
        return _KEY_END;
    case '3':
        return _KEY_DELETE;
    default:
        return _KEY_NONE;
    }
}

void _reply(const command_context_t *, command_status_t, const char *text) {
    if (!text) {
        return;
    }
    char plain[_LINE_SIZE];
    rich_text_strip(text, plain, sizeof(plain));
    text_console_print(plain);
}

void _command_run(const char *line) {
    if (commands_line_is_command(line)) {
        command_context_t context;
        memset(&context, 0, sizeof(context));
        context.reply = _reply;
        context.source = "console";
        context.session = _session;
        if (!commands_execute(line + 1, &context)) {
            char message[_LINE_SIZE + 64];
            snprintf(message, sizeof(message), "Unknown command: %s -- type /help for the list", line);
            text_console_print(message);
        }
        return;
    }
    console_session_execute(_session, line);
}

void _key_handle(char c) {
    _key_t key = _KEY_NONE;
    if (c == 27) {
        key = _escape_read();
        if (key == _KEY_NONE) {
            return;
        }
    }
    _key_outcome_t outcome;
    outcome.run = false;
    outcome.list = false;
    outcome.refused = nullptr;
    std::string out;
    thread_mutex_lock(&_mutex);
    if (static_cast<unsigned char>(c) < 0x80) {
        _pending_flush(out); // a sequence cut short by another key goes in as it stands
    }
    if (key != _KEY_NONE) {
        _edit_key(out, key);
    } else if (c == 8 || c == 127) {
        _char_backspace(out);
    } else if (c == 9) {
        _complete(out, outcome);
    } else if (c == 10 || c == 13) {
        _enter(out, outcome);
    } else if (c >= 32 && c <= 126) {
        _char_insert(out, &c, 1);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
        _byte_high(out, c);
    } else if (c == 0) {
        _nul = true;
    }
    if (!out.empty()) {
        print_text(stdout, out.c_str());
    }
    thread_mutex_unlock(&_mutex);
    if (outcome.list) {
        text_console_print(outcome.listing.c_str());
    }
    if (outcome.refused) {
        text_console_print(outcome.refused);
    }
    if (outcome.run) {
        _command_run(outcome.command);
    }
}

// "console:output": a header (session id, status) and a NUL-terminated text.
void _output_on(const event_t *event, void *) {
    console_output_event_t header;
    const char *text = nullptr;
    if (!console_output_event_read(event, &header, &text) || header.session_id != _session_id) {
        return;
    }
    text_console_print(text);
}

} // namespace

bool text_console_init(console_iface_t *console, bool header) {
    if (!thread_mutex_init(&_mutex)) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the text console mutex");
        return false;
    }
    _mutex_ready = true;
    _len = 0;
    _cursor = 0;
    _line[0] = '\0';
    _line_reset_flags();
    _history_head = 0;
    _history_count = 0;
    _history_pos = 0;

    uint32_t output_type = events_type_register("console:output");
    _console = console;
    _session = _console && _console->session_create ? _console->session_create("stdin") : nullptr;
    if (_session) {
        _session_id = _console->session_id_get(_session);
        if (output_type != EVENTS_TYPE_INVALID) {
            _output_listener = events_listen(output_type, _output_on, nullptr);
        }
        _stdin_open = 1;
        _active.store(1);
    }
    file_stdin_raw_mode_set(true);

    if (header) {
        cmdline_print_header();
    }
    print_line(stdout, "Type commands or Ctrl+C to exit.");
    return _session != nullptr;
}

void text_console_loop(void) {
    if (!_stdin_open) {
        thread_sleep_ms(_KEY_TIMEOUT_MS);
        return;
    }
    char c = 0;
    int result = file_stdin_char_read(&c, _KEY_TIMEOUT_MS);
    if (result < 0) {
        logger_log(LOG_DEBUG, _TAG, "stdin closed, console input now only comes from events");
        _stdin_open = 0;
        return;
    }
    if (result > 0) {
        _key_handle(c);
    }
}

void text_console_print(const char *text) {
    if (!text) {
        return;
    }
    if (!_active.load()) {
        print_line(stdout, text);
        return;
    }
    std::string out;
    thread_mutex_lock(&_mutex);
    _print_above(out, text);
    print_text(stdout, out.c_str());
    thread_mutex_unlock(&_mutex);
}

console_session_t *text_console_session(void) {
    return _session;
}

void text_console_shutdown(void) {
    if (!_mutex_ready) {
        return;
    }
    _active.store(0);
    if (_output_listener) {
        events_unlisten(_output_listener);
        _output_listener = 0;
    }
    events_flush();
    if (_session && _console && _console->session_destroy) {
        _console->session_destroy(_session);
    }
    _session = nullptr;
    _session_id = 0;
    _console = nullptr;
    file_stdin_raw_mode_set(false);
    _stdin_open = 0;
    thread_mutex_destroy(&_mutex);
    _mutex_ready = false;
}
