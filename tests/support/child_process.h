// Runs a built program as a child process in a working folder of the test's choosing, with pipes on its
// standard streams and, when asked, extra environment variables. Every wait is bounded: a child still running
// at the deadline is killed and the wait reports failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ChildProcess {
public:
    // deadline_ms bounds every wait that is not given its own bound.
    explicit ChildProcess(uint32_t deadline_ms) : deadline_ms_(deadline_ms) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts the program with the arguments (argv[0] is the program) in the folder; env holds "NAME=value"
    // entries added to (or replacing in) the test's environment, and "NAME=" removes one.
    bool start(const std::string &program, const std::string &cwd, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {});
    // Writes the whole text to the child's standard input, draining its output meanwhile; false when the
    // child stopped reading (it ended, or the deadline passed).
    bool write_stdin(const std::string &text);
    void close_stdin();
    // Closes the reading ends of the child's standard output and error, as a parent that ended would.
    void close_output();
    bool send_signal(int signal_number);

    // Waits until the standard output holds the text; false at the deadline or when the child ended without it.
    bool wait_stdout(const std::string &text) { return wait_stdout(text, deadline_ms_); }
    bool wait_stdout(const std::string &text, uint32_t deadline_ms);
    // Waits until ready() holds, reading the child's output meanwhile; false at the deadline or when the child
    // ended first.
    bool wait_until(const std::function<bool()> &ready, uint32_t deadline_ms);
    // True while the child runs (it is reaped here when it has ended).
    bool alive();
    // Waits for the end: the exit code (128 + signal for a child ended by a signal), or -1 when it was still
    // running at the deadline (it is then killed).
    int wait_exit() { return wait_exit(deadline_ms_); }
    int wait_exit(uint32_t deadline_ms);
    int pid() const { return pid_; }

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

protected:
    uint32_t deadline_ms() const { return deadline_ms_; }

private:
    void pump(int timeout_ms);
    bool reap(bool block);

    uint32_t deadline_ms_;
    int pid_ = -1;
    int in_ = -1;
    int outfd_ = -1;
    int errfd_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
    std::string out_;
    std::string err_;
};
