// Runs the built server program as a child process in a working folder of the test's choosing, with
// pipes on its standard streams. Every wait is bounded: a child still running at the deadline is
// killed and the wait reports failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Generous bound for one wait: the program is built with the sanitizers and starts in about a second.
constexpr uint32_t SERVER_CHILD_DEADLINE_MS = 60000;

class ServerChild {
public:
    ServerChild() = default;
    ~ServerChild();
    ServerChild(const ServerChild &) = delete;
    ServerChild &operator=(const ServerChild &) = delete;

    // Starts the server with the arguments (argv[0] is added) in the working folder.
    bool start(const std::string &cwd, const std::vector<std::string> &args);
    bool write_stdin(const std::string &text);
    void close_stdin();
    bool send_signal(int signal_number);

    // Waits until the standard output holds the text; false at the deadline or when the child ended
    // without writing it.
    bool wait_stdout(const std::string &text, uint32_t deadline_ms = SERVER_CHILD_DEADLINE_MS);
    // Waits until the file exists and holds the text; false at the deadline or when the child ended.
    bool wait_file_text(const std::string &folder, const std::string &text,
                        uint32_t deadline_ms = SERVER_CHILD_DEADLINE_MS);
    // True while the child runs (it is reaped here when it has ended).
    bool alive();
    // Waits for the end and returns the exit code (128 + signal for a child ended by a signal), or -1
    // when it was still running at the deadline (it is then killed).
    int wait_exit(uint32_t deadline_ms = SERVER_CHILD_DEADLINE_MS);

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    void pump(int timeout_ms);
    bool reap(bool block);

    int pid_ = -1;
    int in_ = -1;
    int outfd_ = -1;
    int errfd_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
    std::string out_;
    std::string err_;
};

// A TCP port on 127.0.0.1 that was free when asked (its UDP twin too), never the default game port.
uint16_t server_free_port();
// The options every test start shares: a free port, no discovery (which would bind the default port).
std::vector<std::string> server_port_args();

// The text of the only log file ("server-*.log") in the folder; empty when there is none or several.
std::string server_log_read(const std::string &folder);
// The lines of a text, without their line ends.
std::vector<std::string> server_lines(const std::string &text);
// True when every needle occurs in the text, each after the previous one.
bool server_text_in_order(const std::string &text, const std::vector<std::string> &needles);
