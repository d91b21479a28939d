// Runs a built program (the client, or a copy of it) as a child process in a working folder of the test's choosing,
// with pipes on its standard streams and extra environment variables. Every wait is bounded: a child still
// running at the deadline is killed and the wait reports failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t HOLMGAR_CHILD_DEADLINE_MS = 120000;

class HolmgarChild {
public:
    HolmgarChild() = default;
    ~HolmgarChild();
    HolmgarChild(const HolmgarChild &) = delete;
    HolmgarChild &operator=(const HolmgarChild &) = delete;

    // Starts the program with the arguments (argv[0] is the program) in the folder; env holds "NAME=value"
    // entries added to (or replacing in) the test's environment, and "NAME=" removes one.
    bool start(const std::string &program, const std::string &cwd, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {});
    bool write_stdin(const std::string &text);
    bool send_signal(int signal_number);
    // Waits until the standard output holds the text; false at the deadline or when the child ended without it.
    bool wait_stdout(const std::string &text, uint32_t deadline_ms = HOLMGAR_CHILD_DEADLINE_MS);
    bool alive();
    // Waits for the end: the exit code (128 + signal for a child ended by a signal), or -1 at the deadline.
    int wait_exit(uint32_t deadline_ms = HOLMGAR_CHILD_DEADLINE_MS);
    int pid() const { return pid_; }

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

// Environment of a client child: the sanitizers' leak check without the display and driver libraries' own
// never-freed allocations, and the dummy sound driver.
std::vector<std::string> holmgar_child_env(const std::string &folder);
