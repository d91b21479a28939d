#include "engine/platform/process.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Every loop below waits at most this long in all.
constexpr int64_t LIMIT_MS = 10000;

int64_t now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
    timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

std::string command_line(std::vector<const char *> args) {
    args.push_back(nullptr);
    std::string text(process_command_line_capacity(args.data()), '\0');
    int64_t length = process_command_line_format(args.data(), text.data(), text.size());
    EXPECT_GE(length, 0);
    text.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return text;
}

// Reads one output stream until `expected` bytes arrived, the pipe closed or the time limit passed.
std::string read_until(process_t *process, bool from_stderr, size_t expected) {
    std::string got;
    const int64_t deadline = now_ms() + LIMIT_MS;
    char buffer[256];
    while (got.size() < expected && now_ms() < deadline) {
        int64_t n = from_stderr ? process_stderr_read(process, buffer, sizeof buffer)
                                : process_stdout_read(process, buffer, sizeof buffer);
        if (n < 0) {
            break;
        }
        if (n == 0) {
            sleep_ms(5);
            continue;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Polls `process_alive_check` until the child ended or the limit passed; true when it ended.
bool wait_ended(process_t *process, int64_t limit_ms, int32_t *code) {
    const int64_t deadline = now_ms() + limit_ms;
    while (process_alive_check(process, code)) {
        if (now_ms() >= deadline) {
            return false;
        }
        sleep_ms(5);
    }
    return true;
}

const char *const CAT_ARGV[] = {"cat", nullptr};

} // namespace

TEST(ProcessCommandLine, QuotingCases) {
    struct Case {
        std::vector<const char *> args;
        const char *expected;
    };
    const Case cases[] = {
        {{"./server", "--world", "my world"}, "./server --world \"my world\""},
        {{"plain"}, "plain"},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a \"\" b"},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"a\"b"}, "\"a\\\"b\""},
        {{"a b\\"}, "\"a b\\\\\""},           // trailing backslash doubled before the closing quote
        {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""}, // two backslashes + quote -> five backslashes + quote
        {{"a\\b c"}, "\"a\\b c\""},           // backslash before another character stays single
        {{"C:\\dir\\file"}, "C:\\dir\\file"}, // nothing to quote: written unchanged
        {{"tab\there"}, "\"tab\there\""},
        {{"new\nline"}, "\"new\nline\""},
        {{"vt\vx"}, "\"vt\vx\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(command_line(c.args), c.expected) << c.args[0];
    }
}

TEST(ProcessCommandLine, CapacityAndShortBuffer) {
    const char *const args[] = {"ab", "c d", nullptr};
    EXPECT_EQ(process_command_line_capacity(args), 1u + (2 * 2 + 3) + (2 * 3 + 3));
    EXPECT_EQ(process_command_line_capacity(nullptr), 1u);

    char small[4] = "xyz";
    EXPECT_EQ(process_command_line_format(args, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(process_command_line_format(args, nullptr, 100), -1);

    // The worst case (only double quotes) fits the capacity exactly with its NUL.
    const char *const quotes[] = {"\"\"\"", nullptr};
    std::string text(process_command_line_capacity(quotes), '\0');
    int64_t length = process_command_line_format(quotes, text.data(), text.size());
    EXPECT_EQ(length, 8);
    EXPECT_STREQ(text.c_str(), "\"\\\"\\\"\\\"\"");
}

TEST(Process, NullArgumentsGiveNullOrFailure) {
    EXPECT_EQ(process_create(nullptr, CAT_ARGV), nullptr);
    EXPECT_EQ(process_create("/bin/cat", nullptr), nullptr);
    const char *const empty[] = {nullptr};
    EXPECT_EQ(process_create("/bin/cat", empty), nullptr);

    char buffer[8];
    EXPECT_FALSE(process_signal_send(nullptr, 1));
    EXPECT_EQ(process_stdout_read(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(process_stderr_read(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(process_stdin_write(nullptr, "x", 1), -1);
    EXPECT_FALSE(process_alive_check(nullptr, nullptr));
    EXPECT_EQ(process_wait(nullptr), -1);
    EXPECT_FALSE(process_spawn_detached(nullptr, CAT_ARGV));
    process_destroy(nullptr);
}

TEST(Process, CatEchoesThroughPipesAndIsKilledWithCodeOne) {
    process_t *cat = process_create("/bin/cat", CAT_ARGV);
    ASSERT_NE(cat, nullptr);

    // Nothing written yet: the read returns 0 instead of waiting for output.
    char buffer[64];
    EXPECT_EQ(process_stdout_read(cat, buffer, sizeof buffer), 0);
    EXPECT_EQ(process_stderr_read(cat, buffer, sizeof buffer), 0);
    EXPECT_EQ(process_stdout_read(cat, buffer, 0), -1);
    EXPECT_EQ(process_stdout_read(cat, nullptr, sizeof buffer), -1);

    const char message[] = "hello through the pipes\n";
    EXPECT_EQ(process_stdin_write(cat, message, strlen(message)), static_cast<int64_t>(strlen(message)));
    EXPECT_EQ(read_until(cat, false, strlen(message)), message);

    int32_t code = 12345;
    EXPECT_TRUE(process_alive_check(cat, &code));
    EXPECT_EQ(code, 12345); // untouched while it runs

    EXPECT_TRUE(process_signal_send(cat, 1));
    EXPECT_TRUE(wait_ended(cat, LIMIT_MS, &code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(process_wait(cat), 1);
    // Already ended: nothing to send, the recorded code stays.
    EXPECT_FALSE(process_signal_send(cat, 1));
    code = 0;
    EXPECT_FALSE(process_alive_check(cat, &code));
    EXPECT_EQ(code, 1);
    // Its output pipe is closed and drained now.
    EXPECT_EQ(process_stdout_read(cat, buffer, sizeof buffer), -1);
    process_destroy(cat);
}

TEST(Process, ProgramWithoutSlashIsFoundOnPath) {
    process_t *cat = process_create("cat", CAT_ARGV);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(process_stdin_write(cat, "x", 1), 1);
    EXPECT_EQ(read_until(cat, false, 1), "x");
    process_destroy(cat);
}

TEST(Process, StderrAndExitCodeOfAChildThatEndsByItself) {
    const char *const argv[] = {"sh", "-c", "printf out; printf err >&2; exit 3", nullptr};
    process_t *child = process_create("/bin/sh", argv);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(read_until(child, true, 3), "err");
    EXPECT_EQ(read_until(child, false, 3), "out");

    int32_t code = -7;
    ASSERT_TRUE(wait_ended(child, LIMIT_MS, &code));
    EXPECT_EQ(code, 3);
    // The child ended on its own: no signal is sent and its real exit code is reported.
    EXPECT_FALSE(process_signal_send(child, 1));
    code = -7;
    EXPECT_FALSE(process_alive_check(child, &code));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(process_wait(child), 3);

    char buffer[8];
    EXPECT_EQ(process_stderr_read(child, buffer, sizeof buffer), -1);
    // Its standard input has no reader any more: the write fails instead of raising SIGPIPE.
    EXPECT_EQ(process_stdin_write(child, "lost", 4), -1);
    process_destroy(child);
}

TEST(Process, TerminateAsksTheChildToStopInItsOwnGroup) {
    // The child traps SIGTERM to end with its own code, and reports its process group.
    const char *const argv[] = {
        "sh", "-c", "trap 'exit 5' TERM; cut -d' ' -f5 /proc/$$/stat; while :; do sleep 0.05; done", nullptr};
    process_t *child = process_create_flags("/bin/sh", argv, PROCESS_OWN_GROUP);
    ASSERT_NE(child, nullptr);
    const std::string pid = std::to_string(child->pid);
    EXPECT_EQ(read_until(child, false, pid.size() + 1), pid + "\n"); // the leader of a group of its own
    EXPECT_NE(getpgid(child->pid), getpgrp());
    EXPECT_TRUE(process_terminate(child));
    int32_t code = -7;
    ASSERT_TRUE(wait_ended(child, LIMIT_MS, &code));
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(process_terminate(child)); // ended: nothing is signalled any more
    process_destroy(child);
    EXPECT_FALSE(process_terminate(nullptr));
}

TEST(Process, WaitBlocksUntilTheEndAndReturnsTheRecordedCodeAgain) {
    const char *const argv[] = {"sh", "-c", "sleep 0.2; exit 7", nullptr};
    process_t *child = process_create("/bin/sh", argv);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(process_alive_check(child, nullptr));
    EXPECT_EQ(process_wait(child), 7);
    EXPECT_EQ(process_wait(child), 7);
    EXPECT_FALSE(process_alive_check(child, nullptr));
    process_destroy(child);
}

TEST(Process, WaitingWithATimeOut) {
    const char *const argv[] = {"sleep", "30", nullptr};
    process_t *child = process_create("/bin/sleep", argv);
    ASSERT_NE(child, nullptr);
    int32_t code = -5;
    EXPECT_FALSE(wait_ended(child, 200, &code));
    EXPECT_EQ(code, -5);
    EXPECT_EQ(child->exit_code, -1);

    EXPECT_TRUE(process_signal_send(child, 1));
    EXPECT_TRUE(wait_ended(child, LIMIT_MS, &code));
    EXPECT_EQ(code, 1);
    process_destroy(child);
}

TEST(Process, DestroyEndsAndReapsARunningChild) {
    process_t *child = process_create("/bin/cat", CAT_ARGV);
    ASSERT_NE(child, nullptr);
    const pid_t pid = child->pid;
    EXPECT_TRUE(process_pid_alive(pid));
    process_destroy(child);
    // Reaped: the id no longer names a process (not even a zombie) and is no child of ours.
    EXPECT_FALSE(process_pid_alive(pid));
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, PipeEndsAreNotInheritedByOtherChildren) {
    process_t *first = process_create("/bin/cat", CAT_ARGV);
    ASSERT_NE(first, nullptr);
    // The second child has been started (exec done) once process_create returns.
    process_t *second = process_create("/bin/cat", CAT_ARGV);
    ASSERT_NE(second, nullptr);
    auto target = [](const std::string &link) {
        char text[256];
        ssize_t n = readlink(link.c_str(), text, sizeof text - 1);
        return n < 0 ? std::string() : std::string(text, static_cast<size_t>(n));
    };
    const std::string child_fds = "/proc/" + std::to_string(second->pid) + "/fd/";
    for (int fd : {first->stdin_write, first->stdout_read, first->stderr_read, second->stdin_write, second->stdout_read,
                   second->stderr_read}) {
        const std::string ours = target("/proc/self/fd/" + std::to_string(fd));
        ASSERT_EQ(ours.rfind("pipe:", 0), 0u) << ours;
        EXPECT_NE(target(child_fds + std::to_string(fd)), ours) << fd;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    process_destroy(second);
    process_destroy(first);
}

TEST(Process, MissingProgramIsLoggedAndGivesNull) {
    log_capture_begin();
    process_t *child = process_create("/nonexistent/holmgar-no-such-program", CAT_ARGV);
    std::string log = log_capture_end();
    EXPECT_EQ(child, nullptr);
    EXPECT_NE(log.find("[E][Process] Failed to spawn '/nonexistent/holmgar-no-such-program' (error 2)"),
              std::string::npos)
        << log;
}

TEST(ProcessPid, SelfZeroNegativeAndReapedChild) {
    EXPECT_EQ(process_pid_self(), static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(process_pid_alive(process_pid_self()));
    EXPECT_FALSE(process_pid_alive(0));
    EXPECT_FALSE(process_pid_alive(-1));
    EXPECT_FALSE(process_pid_alive(static_cast<int64_t>(UINT32_MAX)));
    // The first process always exists; without the right to signal it, it still counts.
    EXPECT_TRUE(process_pid_alive(1));

    const char *const argv[] = {"true", nullptr};
    process_t *child = process_create("/bin/true", argv);
    ASSERT_NE(child, nullptr);
    const pid_t pid = child->pid;
    EXPECT_EQ(process_wait(child), 0);
    EXPECT_FALSE(process_pid_alive(pid));
    process_destroy(child);
}

TEST(ProcessDetached, RunsIndependentlyAndLeavesNoChild) {
    TempDir dir;
    const std::string marker = dir.file("started");
    const std::string script = "printf done > '" + marker + "'";
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    ASSERT_TRUE(process_spawn_detached("sh", argv));

    // Nothing of ours is left to reap: the intermediate child is gone, the program is not ours.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    const int64_t deadline = now_ms() + LIMIT_MS;
    while (test_read_text(marker) != "done" && now_ms() < deadline) {
        sleep_ms(10);
    }
    EXPECT_EQ(test_read_text(marker), "done");
}

TEST(ProcessDetached, MissingProgramIsLoggedAndGivesFalse) {
    const char *const argv[] = {"holmgar-no-such-program", nullptr};
    log_capture_begin();
    bool started = process_spawn_detached("holmgar-no-such-program", argv);
    std::string log = log_capture_end();
    EXPECT_FALSE(started);
    EXPECT_NE(log.find("[E][Process] Failed to spawn 'holmgar-no-such-program' detached (error 2)"), std::string::npos)
        << log;
}
