// Runs the text console in a forked child whose standard input and output are a pseudo-terminal, and
// follows what it draws with a small screen model.
//
// The child starts the event bus, the console and the slash-command registry, registers a few test
// commands, then calls text_console_loop until told to stop. Besides the keys it reads a control pipe
// on a thread of its own, one line per order:
//   "Q"       stop the loop, shut everything down and exit
//   "P<text>" text_console_print(text)
//   "E<text>" dispatch "console:output" with the stdin session's id and the text
//   "X"       dispatch malformed and foreign "console:output" events, then one from the stdin session
//             with the text "last"
// Every wait of the parent is bounded; a child that does not end in time is killed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// What the terminal shows: rows of characters and the cursor. Handles printable characters (a UTF-8
// sequence takes one column), backspace, carriage return and line feed, which is all the console writes.
struct Screen {
    std::vector<std::vector<std::string>> rows{std::vector<std::string>()}; // one string per column
    size_t row = 0;
    size_t col = 0;
    std::string pending; // a UTF-8 sequence still arriving
    size_t pending_need = 0;

    void feed(const char *data, size_t size);
    // The cursor's row without trailing spaces.
    std::string line() const { return this->at(0); }
    // The row `up` rows above the cursor's, without trailing spaces ("" above the first).
    std::string at(size_t up) const;
    // True when some row, without trailing spaces, equals text.
    bool has_row(const std::string &text) const;
    // Every row, joined by newlines.
    std::string text() const;
};

struct ChildOptions {
    bool input_pipe = false; // standard input is a pipe (closable) instead of the terminal
    bool no_header = false;  // the program printed its header itself: the console does not
    bool debug_log = false;  // capture log lines at debug level and hand them back at the end
};

class ConsoleChild {
public:
    ConsoleChild() = default;
    ~ConsoleChild();
    ConsoleChild(const ConsoleChild &) = delete;
    ConsoleChild &operator=(const ConsoleChild &) = delete;

    // Forks the child and waits until its console has started; false when it did not start.
    bool start(const ChildOptions &options = ChildOptions());
    // Writes bytes to the child's standard input, reading its output meanwhile.
    bool keys(const std::string &bytes);
    // Reads the child's output until pred holds for the screen or the time runs out.
    bool wait_until(const std::function<bool(const Screen &)> &pred, int timeout_ms = 10000);
    // Waits until the edited line reads `line` with the cursor at `col`.
    bool wait_line(const std::string &line, size_t col, int timeout_ms = 10000);
    // Sends one order on the control pipe.
    bool control(const std::string &order);
    // Closes the child's standard input (pipe input only).
    void input_close();
    // Stops the child and waits for it; true when it exited with status 0. Kills it when it does not
    // end in time.
    bool finish();
    // The terminal's local-mode flags as they are now; 0 when they cannot be read.
    unsigned terminal_lflag() const;

    Screen screen;
    std::string report; // what the child handed back at the end (captured log lines)

private:
    void drain(int timeout_ms);
    void reap_or_kill();

    pid_t pid_ = -1;
    int master_ = -1;
    int input_ = -1;   // where keys go: the master, or the write end of the input pipe
    int control_ = -1; // write end of the control pipe
    int report_ = -1;  // read end of the report pipe
};
