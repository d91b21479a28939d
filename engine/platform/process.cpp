#include "engine/platform/process.h"

#include "engine/logger.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char *const _TAG = "Process";

void _fd_close(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Moves a descriptor that landed on 0, 1 or 2 (this process runs with a standard stream closed)
// above them, so that the child's dup2 onto its standard streams never meets itself.
bool _fd_above_stdio(int *fd) {
    if (*fd > 2) {
        return true;
    }
    int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return false;
    }
    close(*fd);
    *fd = moved;
    return true;
}

// One close-on-exec pipe with both ends above the standard streams; false with errno set.
bool _pipe_open(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    if (!_fd_above_stdio(&ends[0]) || !_fd_above_stdio(&ends[1])) {
        int saved = errno;
        _fd_close(&ends[0]);
        _fd_close(&ends[1]);
        errno = saved;
        return false;
    }
    return true;
}

// Exit code reported for a wait status: the exit status, 1 for SIGKILL (our forced end),
// 128 + the signal for any other deadly signal.
int32_t _status_code(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGKILL ? 1 : 128 + WTERMSIG(status);
    }
    return -1;
}

// Reaps the child when it has ended (blocking or not). Returns true once the child is known to
// have ended (exited set, exit code recorded), false while it runs. A child that cannot be waited
// for any more (someone else reaped it) counts as ended with an unknown code, so its pid is never
// signalled again.
bool _reap(process_t *process, bool block) {
    if (process->exited) {
        return true;
    }
    int status = 0;
    pid_t got;
    do {
        got = waitpid(process->pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return false;
    }
    process->exited = 1;
    process->exit_code = got == process->pid ? _status_code(status) : -1;
    return true;
}

// Reads from one of the child's non-blocking output pipes.
int64_t _pipe_read(int fd, void *buffer, size_t capacity) {
    if (fd < 0 || !buffer || capacity == 0) {
        return -1;
    }
    for (;;) {
        ssize_t n = read(fd, buffer, capacity);
        if (n > 0) {
            return n;
        }
        if (n == 0) {
            return -1; // every writer closed the pipe
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// Writes one argument in command-line form; `out` has room for 2 * length + 2 more bytes.
char *_argument_write(const char *arg, char *out) {
    if (arg[0] != '\0' && !strpbrk(arg, " \t\n\v\"")) {
        size_t n = strlen(arg);
        memcpy(out, arg, n);
        return out + n;
    }
    *out++ = '"';
    for (const char *c = arg; *c;) {
        if (*c == '\\') {
            size_t run = strspn(c, "\\");
            const char next = c[run];
            // Backslashes are doubled before a double quote (which then gets one more) and before
            // the closing quote; elsewhere they stand for themselves.
            size_t written = (next == '"' || next == '\0') ? 2 * run : run;
            memset(out, '\\', written);
            out += written;
            c += run;
        } else if (*c == '"') {
            *out++ = '\\';
            *out++ = '"';
            ++c;
        } else {
            *out++ = *c++;
        }
    }
    *out++ = '"';
    return out;
}

// The command line for log lines, or an empty text when it cannot be allocated.
std::string _command_line_text(const char *const *argv) {
    std::string text(process_command_line_capacity(argv), '\0');
    int64_t length = process_command_line_format(argv, text.data(), text.size());
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

// Candidate paths tried for a program, in order: the path itself when it holds '/', otherwise
// every PATH entry joined with the name (an empty entry is the working folder).
std::vector<std::string> _program_candidates(const char *program) {
    std::vector<std::string> candidates;
    if (strchr(program, '/')) {
        candidates.emplace_back(program);
        return candidates;
    }
    const char *path = getenv("PATH");
    std::string search = path ? path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        size_t end = search.find(':', start);
        std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        candidates.push_back(dir.empty() ? std::string(program) : dir + "/" + program);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return candidates;
}

// Runs in the detached grandchild after fork: only async-signal-safe calls from here on.
[[noreturn]] void _detached_exec(const std::vector<const char *> &candidates, const char *const *argv, int null_fd,
                                 int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGXFSZ, &dfl, nullptr);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    int error = ENOENT;
    for (const char *candidate : candidates) {
        execve(candidate, const_cast<char *const *>(argv), environ);
        if (errno != ENOENT && errno != ENOTDIR) {
            error = errno; // e.g. EACCES: keep looking, but report this over "not found"
        }
    }
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

} // namespace

size_t process_command_line_capacity(const char *const *argv) {
    size_t capacity = 1;
    for (size_t i = 0; argv && argv[i]; ++i) {
        capacity += 2 * strlen(argv[i]) + 3;
    }
    return capacity;
}

int64_t process_command_line_format(const char *const *argv, char *buffer, size_t capacity) {
    if (!buffer || capacity < process_command_line_capacity(argv)) {
        if (buffer && capacity > 0) {
            buffer[0] = '\0';
        }
        return -1;
    }
    char *out = buffer;
    for (size_t i = 0; argv && argv[i]; ++i) {
        if (i > 0) {
            *out++ = ' ';
        }
        out = _argument_write(argv[i], out);
    }
    *out = '\0';
    return out - buffer;
}

process_t *process_create(const char *program, const char *const *argv) {
    return process_create_flags(program, argv, 0);
}

process_t *process_create_flags(const char *program, const char *const *argv, uint32_t flags) {
    if (!program || !argv || !argv[0]) {
        return nullptr;
    }
    // [0] read end, [1] write end. The child's ends are put on its standard streams by dup2,
    // which clears close-on-exec on the copies only.
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int *fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) {
            _fd_close(fd);
        }
    };
    if (!_pipe_open(in_pipe) || !_pipe_open(out_pipe) || !_pipe_open(err_pipe) ||
        fcntl(out_pipe[0], F_SETFL, fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK) != 0 ||
        fcntl(err_pipe[0], F_SETFL, fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK) != 0) {
        unsigned long error = static_cast<unsigned long>(errno);
        logger_log(LOG_ERROR, _TAG, "Failed to create pipes for '%s' (error %lu)", program, error);
        close_all();
        return nullptr;
    }

    logger_log(LOG_DEBUG, _TAG, "Starting '%s': %s", program, _command_line_text(argv).c_str());

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0) {
        error = posix_spawnattr_init(&attributes);
        if (error != 0) {
            posix_spawn_file_actions_destroy(&actions);
        }
    }
    pid_t pid = -1;
    if (error == 0) {
        // The child starts with no blocked signals and SIGPIPE and SIGXFSZ at their defaults, whatever
        // this process has set for itself.
        sigset_t none, limit_signals;
        sigemptyset(&none);
        sigemptyset(&limit_signals);
        sigaddset(&limit_signals, SIGPIPE);
        sigaddset(&limit_signals, SIGXFSZ);
        short spawn_flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (flags & PROCESS_OWN_GROUP) {
            spawn_flags = static_cast<short>(spawn_flags | POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        posix_spawnattr_setflags(&attributes, spawn_flags);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &limit_signals);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        error = posix_spawnp(&pid, program, &actions, &attributes, const_cast<char *const *>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    if (error != 0) {
        logger_log(LOG_ERROR, _TAG, "Failed to spawn '%s' (error %lu)", program, static_cast<unsigned long>(error));
        close_all();
        return nullptr;
    }

    _fd_close(&in_pipe[0]);
    _fd_close(&out_pipe[1]);
    _fd_close(&err_pipe[1]);
    auto *process = static_cast<process_t *>(calloc(1, sizeof(process_t)));
    if (!process) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close_all();
        return nullptr;
    }
    process->pid = pid;
    process->stdin_write = in_pipe[1];
    process->stdout_read = out_pipe[0];
    process->stderr_read = err_pipe[0];
    process->exited = 0;
    process->exit_code = -1;
    return process;
}

bool process_signal_send(process_t *process, int signal_code) {
    (void)signal_code;
    if (!process || _reap(process, false)) {
        return false;
    }
    // Not reaped yet, so the pid is still our child's (at worst a zombie, where this does nothing).
    return kill(process->pid, SIGKILL) == 0;
}

bool process_terminate(process_t *process) {
    if (!process || _reap(process, false)) {
        return false;
    }
    return kill(process->pid, SIGTERM) == 0;
}

int64_t process_stdout_read(process_t *process, void *buffer, size_t capacity) {
    return process ? _pipe_read(process->stdout_read, buffer, capacity) : -1;
}

int64_t process_stderr_read(process_t *process, void *buffer, size_t capacity) {
    return process ? _pipe_read(process->stderr_read, buffer, capacity) : -1;
}

int64_t process_stdin_write(process_t *process, const void *data, size_t length) {
    if (!process || process->stdin_write < 0 || (!data && length > 0)) {
        return -1;
    }
    // A write to a pipe whose reader has gone raises SIGPIPE: keep it blocked in this thread for
    // the write and take back a SIGPIPE that the write itself raised.
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

    const auto *bytes = static_cast<const char *>(data);
    size_t written = 0;
    bool broken = false;
    while (written < length) {
        ssize_t n = write(process->stdin_write, bytes + written, length - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            broken = n < 0 && errno == EPIPE;
            break;
        }
    }

    if (broken && !was_pending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (written == 0 && length > 0) {
        return -1;
    }
    return static_cast<int64_t>(written);
}

bool process_alive_check(process_t *process, int32_t *exit_code) {
    if (!process) {
        return false;
    }
    if (!_reap(process, false)) {
        return true;
    }
    if (exit_code) {
        *exit_code = process->exit_code;
    }
    return false;
}

int32_t process_wait(process_t *process) {
    if (!process) {
        return -1;
    }
    _reap(process, true);
    return process->exit_code;
}

bool process_spawn_detached(const char *program, const char *const *argv) {
    if (!program || !argv || !argv[0]) {
        return false;
    }
    logger_log(LOG_DEBUG, _TAG, "Starting '%s' detached: %s", program, _command_line_text(argv).c_str());

    // Everything the children need is prepared here: after fork they may only make
    // async-signal-safe calls.
    std::vector<std::string> candidates = _program_candidates(program);
    std::vector<const char *> candidate_texts;
    for (const std::string &candidate : candidates) {
        candidate_texts.push_back(candidate.c_str());
    }
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The grandchild reports a failed start through this pipe; a successful exec closes it.
    int report[2] = {-1, -1};
    if (!_pipe_open(report)) {
        int error = errno;
        _fd_close(&null_fd);
        logger_log(LOG_ERROR, _TAG, "Failed to spawn '%s' detached (error %lu)", program,
                   static_cast<unsigned long>(error));
        return false;
    }

    pid_t middle = fork();
    if (middle == 0) {
        // Intermediate child: a new session, one more fork, and gone at once, so the program
        // becomes an orphan that init reaps.
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            _detached_exec(candidate_texts, argv, null_fd, report[1]);
        }
        if (grandchild < 0) {
            int error = errno;
            ssize_t ignored = write(report[1], &error, sizeof error);
            (void)ignored;
        }
        _exit(0);
    }
    int error = middle < 0 ? errno : 0;
    _fd_close(&report[1]);
    _fd_close(&null_fd);
    if (middle > 0) {
        while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
        ssize_t n;
        do {
            n = read(report[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof error)) {
            error = 0; // the pipe closed without a report: the program started
        }
    }
    _fd_close(&report[0]);
    if (error != 0) {
        logger_log(LOG_ERROR, _TAG, "Failed to spawn '%s' detached (error %lu)", program,
                   static_cast<unsigned long>(error));
        return false;
    }
    return true;
}

uint32_t process_pid_self() {
    return static_cast<uint32_t>(getpid());
}

bool process_pid_alive(int64_t pid) {
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    // Signal 0 only checks: success or a refusal for lack of rights both mean it exists.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void process_destroy(process_t *process) {
    if (!process) {
        return;
    }
    if (!_reap(process, false)) {
        kill(process->pid, SIGKILL);
        _reap(process, true);
    }
    _fd_close(&process->stdin_write);
    _fd_close(&process->stdout_read);
    _fd_close(&process->stderr_read);
    free(process);
}
