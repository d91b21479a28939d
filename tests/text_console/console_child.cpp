/*
 * Runs the real text console in a forked child on a pseudo-terminal and rebuilds in the parent the
 * screen a person would see. start() sets up the terminal and the pipes, then waits for one byte
 * that tells whether the console came up. Keys go in through the terminal or a pipe, while orders
 * on a control pipe make a second thread of the child print, dispatch output events or stop. The
 * child's output comes back through the terminal master, where drain() feeds it to the screen
 * model. finish() requests the stop, collects the log and reaps the child.
 */
#include "text_console/console_child.h"

#include "console/commands.h"
#include "console/console.h"
#include "console/text_console.h"
#include "engine/cmdline.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

// ---------------------------------------------------------------------------------------------
// Screen model

namespace {

// Writes one cell at the cursor and moves it right. A row shorter than the cursor is padded with
// blanks first: at column 5 of an empty row it grows to 6 cells, of which 0 to 4 stay blank.
void _put(Screen &screen, const std::string &cell) {
    std::vector<std::string> &r = screen.rows[screen.row];
    if (r.size() <= screen.col) {
        r.resize(screen.col + 1, " ");
    }
    r[screen.col++] = cell;
}

// Joins the cells without their trailing blanks, so a row that was overwritten with spaces
// compares equal to one never written there.
std::string _rtrim(const std::vector<std::string> &cells) {
    size_t end = cells.size();
    while (end > 0 && cells[end - 1] == " ") {
        --end;
    }
    std::string text;
    for (size_t i = 0; i < end; ++i) {
        text += cells[i];
    }
    return text;
}

} // namespace

// Applies terminal output to the rows. The unfinished UTF-8 character lives in the members pending
// and pending_need, because a read may end in the middle of one and the next call must carry on
// with it.
void Screen::feed(const char *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (!pending.empty() && (c & 0xC0) == 0x80) {
            pending += static_cast<char>(c);
            if (pending.size() == pending_need) {
                _put(*this, pending);
                pending.clear();
            }
            continue;
        }
        if (!pending.empty()) {
            _put(*this, pending); // a sequence cut short shows as one (replacement) character
            pending.clear();
        }
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            // A line feed keeps the column; the carriage return is what resets it. Rows are added
            // and never scrolled away, so earlier output stays searchable.
            ++row;
            if (row == rows.size()) {
                rows.emplace_back();
            }
        } else if (c == '\b') {
            // A backspace moves the cursor without erasing, and stops at column 0.
            if (col > 0) {
                --col;
            }
        } else if (c >= 0xC2 && c <= 0xF4) {
            pending = std::string(1, static_cast<char>(c));
            // The lead byte gives the length: 0xC3 announces 2 bytes, 0xE2 announces 3, 0xF0
            // announces 4. The whole character then fills one cell, so col counts characters and
            // not bytes.
            pending_need = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
        } else if (c >= 32 && c != 127) {
            _put(*this, std::string(1, static_cast<char>(c)));
        }
    }
}

// Counts rows upwards from the cursor: 0 is the cursor's own row, 1 the one above it. Going past
// the first row gives an empty text.
std::string Screen::at(size_t up) const {
    return up > row ? std::string() : _rtrim(rows[row - up]);
}

// Matches whole rows only, compared without their trailing blanks, so a text passed with trailing
// spaces is not found.
bool Screen::has_row(const std::string &text) const {
    for (const std::vector<std::string> &r : rows) {
        if (_rtrim(r) == text) {
            return true;
        }
    }
    return false;
}

std::string Screen::text() const {
    std::string all;
    for (const std::vector<std::string> &r : rows) {
        all += _rtrim(r);
        all += '\n';
    }
    return all;
}

// ---------------------------------------------------------------------------------------------
// The child

namespace {

constexpr uint64_t _CHILD_LIFETIME_MS = 60000; // a child left alone ends by itself

// Set by the control thread or by the main loop's end, and polled by both threads, hence atomic.
std::atomic<bool> g_stop{false};
int g_control_read = -1;
// Written before the control thread is created, which then only reads it; 0 when the console did
// not start.
uint32_t g_stdin_id = 0;

bool _cmd_note(const command_context_t *context, int argc, const char *const *argv, void *) {
    context->reply(context, COMMAND_STATUS_OK, argc > 0 && argv[0] ? argv[0] : "");
    return true;
}

bool _cmd_name(const command_context_t *context, int, const char *const *, void *user) {
    context->reply(context, COMMAND_STATUS_OK, static_cast<const char *>(user));
    return true;
}

// Reports the context a command was run with, so that a test can check the source, the player and
// whether the session is the text console's own.
bool _cmd_ctx(const command_context_t *context, int, const char *const *, void *) {
    char text[256];
    bool stdin_session = context->session && context->session == text_console_session();
    snprintf(text, sizeof(text), "source=%s player=[%s] session=%s", context->source ? context->source : "(null)",
             context->player, stdin_session ? "stdin" : "other");
    context->reply(context, COMMAND_STATUS_OK, text);
    return true;
}

bool _cmd_fail(const command_context_t *context, int, const char *const *, void *) {
    context->reply(context, COMMAND_STATUS_ERROR, "<c #f00>it failed</c>");
    return true;
}

// Takes lines that start with "remote", as a client forwarding them to its server would.
bool _fallback(const char *line, const command_context_t *context) {
    if (strncmp(line, "remote", 6) != 0) {
        return false;
    }
    // A longer line is cut to fit: the prefix takes 11 of the 1099 usable characters.
    char text[1100];
    snprintf(text, sizeof(text), "forwarded: %s", line);
    context->reply(context, COMMAND_STATUS_OK, text);
    return true;
}

void _commands_add(void) {
    static const command_param_t note_params[] = {{"text", nullptr, COMMAND_PARAM_TEXT, 0, nullptr, nullptr}};
    static const command_meta_t note_meta = {"Replies with its text", note_params, 1, false};
    commands_register("note", _cmd_note, nullptr, &note_meta);
    // A built-in /help may already be there; either one completes the same way.
    commands_register("help", _cmd_name, const_cast<char *>("help"), nullptr);
    // These two names share the beginning "stat", as the modes beta and bravo below share "b",
    // which leaves a completion ambiguous there.
    commands_register("stats", _cmd_name, const_cast<char *>("stats"), nullptr);
    commands_register("status", _cmd_name, const_cast<char *>("status"), nullptr);
    static const char *const modes[] = {"alpha", "beta", "bravo", nullptr};
    static const command_param_t mode_params[] = {{"mode", nullptr, COMMAND_PARAM_ENUM, 1, nullptr, modes}};
    static const command_meta_t mode_meta = {"Picks a mode", mode_params, 1, false};
    commands_register("mode", _cmd_note, nullptr, &mode_meta);
    commands_register("ctx", _cmd_ctx, nullptr, nullptr);
    commands_register("fail", _cmd_fail, nullptr, nullptr);
    for (int i = 0; i < 30; ++i) {
        char name[16];
        snprintf(name, sizeof(name), "cmd_%02d", i);
        commands_register(name, _cmd_name, const_cast<char *>("cmd"), nullptr);
    }
    commands_fallback_set(_fallback);
}

// Dispatches "console:output" with the given session id and text; `size` overrides the payload size.
void _output_dispatch(uint32_t session_id, const char *text, bool terminated, size_t size = 0) {
    // The text starts at byte 8, after the zero-filled room for the header.
    std::string payload(8, '\0');
    console_output_event_t header = {session_id, CONSOLE_STATUS_OK};
    memcpy(payload.data(), &header, sizeof(header));
    payload += text;
    if (terminated) {
        payload += '\0';
    }
    uint32_t type = events_type_register("console:output");
    // A size of 0 means the real payload size. An override must not exceed it, since the receiver
    // would read past the payload.
    events_dispatch(type, payload.data(), size ? size : payload.size());
}

// Runs on the control thread, so its prints and events reach the console while the main thread is
// in its loop. The first letter picks the action and the rest is its text; unknown letters are
// ignored.
void _order_run(const std::string &order) {
    if (order.empty()) {
        return;
    }
    std::string text = order.substr(1);
    switch (order[0]) {
    case 'Q':
        g_stop = true;
        break;
    case 'P':
        text_console_print(text.c_str());
        break;
    case 'E':
        _output_dispatch(g_stdin_id, text.c_str(), true);
        break;
    case 'X':
        // Four events precede a well-formed one: a foreign session, a bare 8-byte header, a text
        // without its terminator (8 + 12 = 20 bytes) and no data at all. Once "last" shows, the
        // earlier ones have been dispatched.
        _output_dispatch(g_stdin_id + 1000, "other session", true);
        _output_dispatch(g_stdin_id, "", false, 8);
        _output_dispatch(g_stdin_id, "unterminated", false);
        events_dispatch(events_type_register("console:output"), nullptr, 0);
        _output_dispatch(g_stdin_id, "last", true);
        break;
    default:
        break;
    }
}

void *_control_thread(void *) {
    std::string pending;
    while (!g_stop) {
        pollfd p = {g_control_read, POLLIN, 0};
        // The short timeout lets the thread notice a stop set by the main thread, which joins it.
        if (poll(&p, 1, 20) <= 0) {
            continue;
        }
        char buffer[512];
        ssize_t n = read(g_control_read, buffer, sizeof(buffer));
        if (n <= 0) {
            g_stop = true; // the parent is gone
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        // One read may bring several orders or part of one; an incomplete order waits in pending
        // for its newline.
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string order = pending.substr(0, end);
            pending.erase(0, end + 1);
            _order_run(order);
        }
    }
    return nullptr;
}

void _write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

[[noreturn]] void _child_main(const ChildOptions &options, int ready_fd, int report_fd, const std::string &log_dir) {
    if (options.debug_log) {
        // The child logs at debug level into its own folder; the file is handed back at the end.
        logger_init(log_dir.c_str(), LOG_DEBUG, false, "text_console");
    }
    events_init();
    console_init();
    commands_init();
    _commands_add();

    console_iface_t *console = console_get();
    bool started = text_console_init(console, !options.no_header);
    g_stdin_id = started ? console->session_id_get(text_console_session()) : 0;
    // The parent's start() blocks on this byte. After "F" the child still runs until told to stop,
    // then exits with 3.
    _write_all(ready_fd, started ? "R" : "F", 1);
    close(ready_fd);

    thread_t *control = thread_create(_control_thread, nullptr);
    uint64_t deadline = time_monotonic_ms_get() + _CHILD_LIFETIME_MS;
    while (!g_stop && time_monotonic_ms_get() < deadline) {
        text_console_loop();
    }
    if (options.input_pipe) {
        text_console_loop(); // notices an end of input that came just before the stop
    }
    g_stop = true;
    thread_join(control, nullptr);

    text_console_shutdown();
    commands_shutdown();
    console_shutdown();
    events_shutdown();
    if (options.debug_log) {
        logger_shutdown();
        for (const auto &entry : std::filesystem::directory_iterator(log_dir)) {
            std::string log = test_read_text(entry.path().string());
            _write_all(report_fd, log.data(), log.size());
        }
    }
    close(report_fd);
    // Leaves without running the static destructors copied from the parent, one of which would
    // remove the parent's log folder.
    _exit(started ? 0 : 3);
}

uint64_t _now_ms(void) {
    return time_monotonic_ms_get();
}

// Never negative, because poll() takes a negative timeout as waiting forever.
int _remaining(uint64_t deadline) {
    uint64_t now = _now_ms();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The parent's side

ConsoleChild::~ConsoleChild() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, control_, report_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Without an input pipe input_ is the master itself, already closed above.
    if (input_ >= 0 && input_ != master_) {
        close(input_);
    }
}

bool ConsoleChild::start(const ChildOptions &options) {
    signal(SIGPIPE, SIG_IGN); // a child that died early must fail the test, not end the process
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after it has been granted and unlocked.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        return false;
    }
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    int ready[2], control[2], report[2], input[2] = {-1, -1};
    if (slave < 0 || pipe(ready) != 0 || pipe(control) != 0 || pipe(report) != 0 ||
        (options.input_pipe && pipe(input) != 0)) {
        return false;
    }
    static TempDir log_dir; // made in the parent, where it is also removed
    // Text still buffered would be copied into the child, whose standard output is the terminal
    // under test.
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(options.input_pipe ? input[0] : slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        // The child must not keep the parent's ends: while it held control[1] or input[1] itself,
        // it would never see the end of those pipes.
        for (int fd : {master_, slave, ready[0], control[1], report[0], input[0], input[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        g_control_read = control[0];
        _child_main(options, ready[1], report[1], log_dir.path());
    }
    // With the parent's copies closed, a child that dies early ends the ready and report pipes, so
    // reads return instead of waiting.
    close(slave);
    close(ready[1]);
    close(control[0]);
    close(report[1]);
    control_ = control[1];
    report_ = report[0];
    if (options.input_pipe) {
        close(input[0]);
        input_ = input[1];
    } else {
        input_ = master_;
    }
    // The members already own the other descriptors, which the destructor closes; only the ready
    // pipe is left.
    if (pid_ < 0) {
        close(ready[0]);
        return false;
    }
    // drain() reads until nothing is left, which would block forever on a blocking master.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

    char byte = 0;
    uint64_t deadline = _now_ms() + 15000;
    bool got = false;
    while (!got && _remaining(deadline) > 0) {
        pollfd p = {ready[0], POLLIN, 0};
        if (poll(&p, 1, _remaining(deadline)) > 0) {
            got = read(ready[0], &byte, 1) == 1;
            if (!got) {
                break;
            }
        }
    }
    close(ready[0]);
    drain(0);
    return got && byte == 'R';
}

// Waits up to the timeout for the first output, then takes all that is there without waiting
// again.
void ConsoleChild::drain(int timeout_ms) {
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        return;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n <= 0) {
            return;
        }
        screen.feed(buffer, static_cast<size_t>(n));
    }
}

bool ConsoleChild::keys(const std::string &bytes) {
    size_t sent = 0;
    uint64_t deadline = _now_ms() + 10000;
    while (sent < bytes.size() && _remaining(deadline) > 0) {
        ssize_t n = write(input_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // Reading between writes keeps the terminal's output from filling up, which would block
        // the child and stop it from taking more keys.
        drain(n > 0 ? 0 : 10);
    }
    return sent == bytes.size();
}

// Tests the predicate at least once, even with a timeout of 0, and again after each slice of at
// most 50 ms.
bool ConsoleChild::wait_until(const std::function<bool(const Screen &)> &pred, int timeout_ms) {
    uint64_t deadline = _now_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        drain(0);
        if (pred(screen)) {
            return true;
        }
        if (_remaining(deadline) == 0) {
            return false;
        }
        drain(_remaining(deadline) < 50 ? _remaining(deadline) : 50);
    }
}

// For the line "ab " the row must read "ab" and the cursor stand at col 3, given by the caller.
bool ConsoleChild::wait_line(const std::string &line, size_t col, int timeout_ms) {
    // Trailing spaces do not show on a screen; the cursor column tells whether they are there.
    std::string shown = line;
    while (!shown.empty() && shown.back() == ' ') {
        shown.pop_back();
    }
    return wait_until([&](const Screen &s) { return s.line() == shown && s.col == col; }, timeout_ms);
}

// The newline ends the order, so an order holding one would be split in two.
bool ConsoleChild::control(const std::string &order) {
    std::string line = order + "\n";
    return write(control_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Gives the child an end of input; does nothing when the keys go through the terminal.
void ConsoleChild::input_close() {
    if (input_ >= 0 && input_ != master_) {
        close(input_);
        input_ = -1;
    }
}

// Returns 0 on failure too, which looks the same as all flags being clear.
unsigned ConsoleChild::terminal_lflag() const {
    termios settings;
    return tcgetattr(master_, &settings) == 0 ? static_cast<unsigned>(settings.c_lflag) : 0u;
}

bool ConsoleChild::finish() {
    control("Q");
    uint64_t deadline = _now_ms() + 20000;
    int status = 0;
    bool ended = false;
    while (!ended && _remaining(deadline) > 0) {
        drain(0);
        if (report_ >= 0) {
            pollfd p = {report_, POLLIN, 0};
            char buffer[4096];
            // The report is read while waiting for the exit: a log larger than the pipe holds
            // would otherwise block the child in its write, and it would never end.
            while (poll(&p, 1, 0) > 0) {
                ssize_t n = read(report_, buffer, sizeof(buffer));
                if (n <= 0) {
                    close(report_);
                    report_ = -1;
                    break;
                }
                report.append(buffer, static_cast<size_t>(n));
            }
        }
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            ended = true;
            // Keeps the destructor from signalling a process id that is no longer this child's.
            pid_ = -1;
        } else {
            drain(10);
        }
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }
    drain(0);
    if (report_ >= 0) {
        char buffer[4096];
        ssize_t n = 0;
        // These reads may block, but the child has ended and its end of the pipe is closed, so
        // they stop after the remaining bytes.
        while ((n = read(report_, buffer, sizeof(buffer))) > 0) {
            report.append(buffer, static_cast<size_t>(n));
        }
    }
    // True only for a normal exit with 0, which also means that the console had started.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
