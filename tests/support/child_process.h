// Runs a built program as a child process in a working folder of the test's choosing, with pipes on its
// standard streams and, when asked, extra environment variables. Every wait is bounded by the child's progress
// (see ProgressBound): it fails once the child went a bound's length without using processor time or printing,
// or after PROGRESS_BOUND_WINDOWS bounds in all; a child still running when a wait for its end fails is killed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The processor time a process and the children it reaped have used so far, in clock ticks; 0 when it cannot be
// read (the process has gone). Only its changes matter.
uint64_t process_cpu_ticks(int pid);

// How many windows without progress a wait lasts at most in all, however busy the process it watches.
constexpr uint32_t PROGRESS_BOUND_WINDOWS = 5;

// The bound of a wait on a process that works towards what the wait looks for: a slowed build or a loaded
// machine makes the process slower, not idle, so the wait ends only when it went window_ms without progress
// (processor time used, or a change of the count the caller passes, such as the bytes it printed), or after
// PROGRESS_BOUND_WINDOWS windows in all, so that a process busy in a loop cannot hold a test forever.
class ProgressBound {
public:
    ProgressBound(int pid, uint32_t window_ms);
    // True when the wait is over; seen is a count that grows with the process's visible work.
    bool over(uint64_t seen = 0);
    // Why the wait ended, for a test's message ("no progress for 60 s", "no result in 600 s").
    std::string reason() const;

private:
    int pid_;
    uint64_t window_ms_;
    uint64_t start_ms_;
    uint64_t progress_ms_;
    uint64_t work_ = UINT64_MAX;
    bool stalled_ = false;
};

// The bound without progress of a wait for Xvfb to report its display.
constexpr uint32_t XVFB_DISPLAY_WAIT_MS = 60000;

class ChildProcess {
public:
    // deadline_ms bounds every wait that is not given its own bound: the time the child may go without progress.
    explicit ChildProcess(uint32_t deadline_ms) : deadline_ms_(deadline_ms) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts the program with the arguments (argv[0] is the program) in the folder; env holds "NAME=value"
    // entries added to (or replacing in) the test's environment, and "NAME=" removes one.
    bool start(const std::string &program, const std::string &cwd, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {});
    // Writes the whole text to the child's standard input, draining its output meanwhile; false when the
    // child stopped reading (it ended, or the bound passed).
    bool write_stdin(const std::string &text);
    void close_stdin();
    // Closes the reading ends of the child's standard output and error, as a parent that ended would.
    void close_output();
    bool send_signal(int signal_number);

    // Waits until the standard output holds the text; false at the bound or when the child ended without it.
    bool wait_stdout(const std::string &text) { return wait_stdout(text, deadline_ms_); }
    bool wait_stdout(const std::string &text, uint32_t deadline_ms);
    // Waits until ready() holds, reading the child's output meanwhile; false at the bound or when the child
    // ended first.
    bool wait_until(const std::function<bool()> &ready, uint32_t deadline_ms);
    // True while the child runs (it is reaped here when it has ended).
    bool alive();
    // Waits for the end: the exit code (128 + signal for a child ended by a signal), or -1 when it was still
    // running at the bound (it is then killed).
    int wait_exit() { return wait_exit(deadline_ms_); }
    int wait_exit(uint32_t deadline_ms);
    int pid() const { return pid_; }

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

protected:
    uint32_t deadline_ms() const { return deadline_ms_; }

private:
    void pump(int timeout_ms);
    // The bytes the child printed so far, the visible part of its progress.
    uint64_t printed() const { return out_.size() + err_.size(); }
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
