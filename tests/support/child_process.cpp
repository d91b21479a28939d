#include "support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

extern char **environ;

namespace {

// The children that run, so that a test program the sanitizer ends (a crash, a failed check) takes them along:
// a server left running without its test keeps a core busy for every test after it.
constexpr int _LIVE_MAX = 64;
std::atomic<int> g_live[_LIVE_MAX];

void _live_kill() {
    for (std::atomic<int> &slot : g_live) {
        const int pid = slot.load();
        if (pid > 0) {
            kill(pid, SIGKILL);
        }
    }
}

void _live_add(int pid) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static const bool installed = [] {
        __sanitizer_set_death_callback(_live_kill);
        return true;
    }();
    (void)installed;
#endif
    for (std::atomic<int> &slot : g_live) {
        int empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) {
            return;
        }
    }
}

void _live_remove(int pid) {
    for (std::atomic<int> &slot : g_live) {
        int expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

uint64_t _now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void _close(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Appends what waits on a non-blocking pipe; closes it at its end.
void _drain(int &fd, std::string &into) {
    if (fd < 0) {
        return;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            _close(fd);
        }
        return;
    }
}

// The test's environment with the changes applied ("NAME=value" sets, "NAME=" removes), as "NAME=value" texts.
std::vector<std::string> _merged_environment(const std::vector<std::string> &env) {
    std::map<std::string, std::string> variables;
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        size_t equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const std::string &text : env) {
        size_t equals = text.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        if (equals + 1 == text.size()) {
            variables.erase(text.substr(0, equals));
        } else {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    std::vector<std::string> texts;
    for (const auto &[name, value] : variables) {
        texts.push_back(name + "=" + value);
    }
    return texts;
}

} // namespace

// The fields of /proc/<pid>/stat after the name in parentheses are state, ppid, pgrp, session, tty, tpgid, flags,
// minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime: the process's own processor time and that of the
// children it reaped (Xvfb compiles its keymaps in a child).
uint64_t process_cpu_ticks(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *file = fopen(path, "re");
    if (!file) {
        return 0;
    }
    uint64_t ticks = 0;
    char line[1024];
    if (fgets(line, sizeof(line), file)) {
        const char *name_end = strrchr(line, ')');
        unsigned long long times[4] = {};
        if (name_end && sscanf(name_end + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %llu %llu",
                               &times[0], &times[1], &times[2], &times[3]) == 4) {
            ticks = times[0] + times[1] + times[2] + times[3];
        }
    }
    fclose(file);
    return ticks;
}

ProgressBound::ProgressBound(int pid, uint32_t window_ms)
    : pid_(pid), window_ms_(window_ms), start_ms_(_now_ms()), progress_ms_(start_ms_) {}

bool ProgressBound::over(uint64_t seen) {
    const uint64_t now = _now_ms();
    const uint64_t work = process_cpu_ticks(pid_) + seen;
    if (work != work_) {
        work_ = work;
        progress_ms_ = now;
    }
    stalled_ = now - progress_ms_ >= window_ms_;
    return stalled_ || now - start_ms_ >= window_ms_ * PROGRESS_BOUND_WINDOWS;
}

std::string ProgressBound::reason() const {
    if (stalled_) {
        return "no progress for " + std::to_string(window_ms_ / 1000) + " s";
    }
    return "no result in " + std::to_string(window_ms_ * PROGRESS_BOUND_WINDOWS / 1000) + " s";
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    _close(in_);
    _close(outfd_);
    _close(errfd_);
}

bool ChildProcess::start(const std::string &program, const std::string &cwd, const std::vector<std::string> &args,
                         const std::vector<std::string> &env) {
    // A write to a child that has gone must fail, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // Without changes the child gets the test's environment as it is.
    std::vector<std::string> env_texts;
    std::vector<char *> envp;
    if (!env.empty()) {
        env_texts = _merged_environment(env);
        for (std::string &text : env_texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
    }

    std::vector<std::string> copies = args;
    copies.insert(copies.begin(), program);
    std::vector<char *> argv;
    for (std::string &arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The pipes of a process started before: what it still printed is kept, then they are closed.
    _drain(outfd_, out_);
    _drain(errfd_, err_);
    _close(outfd_);
    _close(errfd_);
    _close(in_);
    in_ = in[1];
    outfd_ = out[0];
    errfd_ = err[0];
    fcntl(outfd_, F_SETFL, fcntl(outfd_, F_GETFL) | O_NONBLOCK);
    fcntl(errfd_, F_SETFL, fcntl(errfd_, F_GETFL) | O_NONBLOCK);
    if (rc != 0) {
        return false;
    }
    // A restart (the same object starting a new process after the last one ended) follows the new process.
    pid_ = pid;
    reaped_ = false;
    exit_code_ = -1;
    _live_add(pid);
    return true;
}

bool ChildProcess::write_stdin(const std::string &text) {
    // The child's output is drained meanwhile: a child that echoes what it reads would otherwise fill
    // its output pipe and stop reading, and a large input would never be written.
    if (in_ >= 0) {
        fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    }
    size_t written = 0;
    ProgressBound bound(pid_, deadline_ms_);
    while (in_ >= 0 && written < text.size()) {
        ssize_t n = write(in_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (bound.over(printed() + written) || !alive()) {
                return false;
            }
            pump(5);
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return written == text.size();
}

void ChildProcess::close_stdin() {
    _close(in_);
}

void ChildProcess::close_output() {
    _close(outfd_);
    _close(errfd_);
}

bool ChildProcess::send_signal(int signal_number) {
    return pid_ > 0 && !reaped_ && kill(pid_, signal_number) == 0;
}

void ChildProcess::pump(int timeout_ms) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outfd_ >= 0) {
        fds[count++] = {outfd_, POLLIN, 0};
    }
    if (errfd_ >= 0) {
        fds[count++] = {errfd_, POLLIN, 0};
    }
    if (count == 0) {
        usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        return;
    }
    poll(fds, count, timeout_ms);
    _drain(outfd_, out_);
    _drain(errfd_, err_);
}

bool ChildProcess::reap(bool block) {
    if (reaped_) {
        return true;
    }
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_) {
        return false;
    }
    reaped_ = true;
    _live_remove(pid_);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool ChildProcess::alive() {
    return pid_ > 0 && !reap(false);
}

bool ChildProcess::wait_stdout(const std::string &text, uint32_t deadline_ms) {
    ProgressBound bound(pid_, deadline_ms);
    while (out_.find(text) == std::string::npos) {
        if (bound.over(printed()) || (!alive() && outfd_ < 0)) {
            return false;
        }
        pump(20);
    }
    return true;
}

bool ChildProcess::wait_until(const std::function<bool()> &ready, uint32_t deadline_ms) {
    ProgressBound bound(pid_, deadline_ms);
    while (!ready()) {
        if (bound.over(printed()) || !alive()) {
            return false;
        }
        pump(20);
    }
    return true;
}

int ChildProcess::wait_exit(uint32_t deadline_ms) {
    ProgressBound bound(pid_, deadline_ms);
    while (!reap(false)) {
        if (bound.over(printed())) {
            kill(pid_, SIGKILL);
            reap(true);
            pump(0);
            return -1;
        }
        pump(20);
    }
    // What the child wrote last is still in the pipes.
    while (outfd_ >= 0 || errfd_ >= 0) {
        pump(20);
    }
    return exit_code_;
}
