/*
 * Spawns the server binary with its three standard streams on pipes and drives it from a single
 * thread. Output is read only when a method runs pump, so each loop that waits on the child also
 * pumps, which keeps a full pipe from stalling it. Bytes gather in out_ and err_ for the tests to
 * search. The child's end is noticed through reap, which records the exit code once; start comes
 * before all other calls. The free functions pick ports and read back logs and console text.
 */
#include "server_child.h"

#include "support/test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Taken from the steady clock, so a change of the system time cannot shorten or stretch a
// deadline.
uint64_t _now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Resets the descriptor to -1, so a second call does nothing instead of closing a number the
// process may have reused since.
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
        // EAGAIN means the pipe is empty for now, and EINTR is left to the next pump. Anything
        // else is the end or an error, and the resulting -1 tells the waits that no more output
        // can come.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            _close(fd);
        }
        return;
    }
}

} // namespace

ServerChild::~ServerChild() {
    // A reaped pid may already belong to another process, hence the check before the kill. The
    // blocking reap then leaves no zombie behind.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    _close(in_);
    _close(outfd_);
    _close(errfd_);
}

bool ServerChild::start(const std::string &cwd, const std::vector<std::string> &args) {
    // A write to a child that has gone must fail, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of this child and of later ones: a stray copy
    // of a write end would hide end-of-file from its reader. The dup2 copies on 0, 1 and 2 do not
    // carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char *> argv;
    std::string program = test_binary_path("server");
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    // Tests run side by side: unless a test chose its own port, each server gets a free one and stays
    // off the discovery port, so that two servers never fight over a socket.
    bool has_port = std::any_of(copies.begin(), copies.end(),
                                [](const std::string &arg) { return arg.rfind("--server.port", 0) == 0; });
    if (!has_port) {
        for (const std::string &arg : server_port_args()) {
            copies.push_back(arg);
        }
    }
    // The pointers lead into the strings of copies, so they are taken only after the last
    // push_back, which could move them.
    for (std::string &arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must go from this process, or reading its output would never reach
    // end-of-file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Stored before the spawn result is checked, so that the destructor closes them after a failed
    // start too.
    in_ = in[1];
    outfd_ = out[0];
    errfd_ = err[0];
    fcntl(outfd_, F_SETFL, fcntl(outfd_, F_GETFL) | O_NONBLOCK);
    fcntl(errfd_, F_SETFL, fcntl(errfd_, F_GETFL) | O_NONBLOCK);
    if (rc != 0) {
        return false;
    }
    pid_ = pid;
    return true;
}

bool ServerChild::write_stdin(const std::string &text) {
    // The child's output is drained meanwhile: a child that echoes what it reads would otherwise fill
    // its output pipe and stop reading, and a large input would never be written.
    if (in_ >= 0) {
        fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    }
    size_t written = 0;
    uint64_t end = _now_ms() + SERVER_CHILD_DEADLINE_MS;
    // The deadline counts only while the pipe is full. Empty text succeeds even with stdin closed;
    // other text then returns false.
    while (in_ >= 0 && written < text.size()) {
        ssize_t n = write(in_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (_now_ms() >= end || !alive()) {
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

void ServerChild::close_stdin() {
    _close(in_);
}

// A child that has ended but is not reaped yet still owns its pid, so true does not prove that it
// was running.
bool ServerChild::send_signal(int signal_number) {
    return pid_ > 0 && !reaped_ && kill(pid_, signal_number) == 0;
}

void ServerChild::pump(int timeout_ms) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outfd_ >= 0) {
        fds[count++] = {outfd_, POLLIN, 0};
    }
    if (errfd_ >= 0) {
        fds[count++] = {errfd_, POLLIN, 0};
    }
    // With both pipes closed there is nothing to poll; sleeping keeps the callers' loops from
    // spinning.
    if (count == 0) {
        usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        return;
    }
    poll(fds, count, timeout_ms);
    _drain(outfd_, out_);
    _drain(errfd_, err_);
}

// Collects the exit status at most once, since waitpid cannot deliver it again; later calls return
// true from the flag.
bool ServerChild::reap(bool block) {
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
    // A child killed by SIGKILL (9) gives 128 + 9 = 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool ServerChild::alive() {
    return pid_ > 0 && !reap(false);
}

bool ServerChild::wait_stdout(const std::string &text, uint32_t deadline_ms) {
    uint64_t end = _now_ms() + deadline_ms;
    while (out_.find(text) == std::string::npos) {
        // An ended child is not enough to give up: the text may still sit in the pipe, so pumping
        // goes on until the output is closed as well.
        if (_now_ms() >= end || (!alive() && outfd_ < 0)) {
            return false;
        }
        pump(20);
    }
    return true;
}

bool ServerChild::wait_file_text(const std::string &folder, const std::string &text, uint32_t deadline_ms) {
    uint64_t end = _now_ms() + deadline_ms;
    while (server_log_read(folder).find(text) == std::string::npos) {
        if (_now_ms() >= end || !alive()) {
            return false;
        }
        pump(20);
    }
    return true;
}

// Pumps between checks, because a child blocked on a full output pipe would never exit. The -1
// cannot be mistaken for an exit code, which lies in 0 to 255.
int ServerChild::wait_exit(uint32_t deadline_ms) {
    uint64_t end = _now_ms() + deadline_ms;
    while (!reap(false)) {
        if (_now_ms() >= end) {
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

uint16_t server_free_port() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // Port 0 lets the kernel choose, and getsockname reads the choice back into address. The
        // TCP socket stays open while the same number is tried for UDP.
        if (bind(tcp, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            getsockname(tcp, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            close(tcp);
            continue;
        }
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in twin{};
        twin.sin_family = AF_INET;
        twin.sin_port = address.sin_port;
        bool free = bind(udp, reinterpret_cast<sockaddr *>(&twin), sizeof(twin)) == 0;
        close(udp);
        close(tcp);
        uint16_t port = ntohs(address.sin_port);
        if (free && port != 1983) {
            return port;
        }
    }
    // Port 0 stands for failure after 64 attempts.
    return 0;
}

std::vector<std::string> server_port_args() {
    return {"--server.port", std::to_string(server_free_port()), "--server.discoverable=false"};
}

std::string server_log_read(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    // A folder that does not exist yet reads as empty text, so wait_file_text can poll before the
    // log is created.
    if (!dir) {
        return "";
    }
    std::string found;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("server-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            found = name;
            ++count;
        }
    }
    closedir(dir);
    if (count != 1) {
        return "";
    }
    std::ifstream file(folder + "/" + found, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> server_lines(const std::string &text) {
    // Lines as a terminal shows them: the console redraws its edited line with backspaces, so a
    // backspace moves back one column and what follows overwrites; trailing blanks are dropped.
    std::vector<std::string> lines;
    std::string raw;
    std::istringstream stream(text);
    while (std::getline(stream, raw)) {
        std::string line;
        size_t column = 0;
        for (char c : raw) {
            if (c == '\b') {
                // Moves the column without erasing: "ab\bc" becomes "ac", while "ab\b" stays "ab".
                // Columns count bytes, not characters.
                column -= column > 0 ? 1 : 0;
                continue;
            }
            if (column < line.size()) {
                line[column] = c;
            } else {
                line += c;
            }
            ++column;
        }
        // For a line of blanks only, find_last_not_of returns npos; adding 1 wraps to 0 and the
        // whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    return lines;
}

bool server_text_in_order(const std::string &text, const std::vector<std::string> &needles) {
    size_t at = 0;
    for (const std::string &needle : needles) {
        size_t found = text.find(needle, at);
        if (found == std::string::npos) {
            return false;
        }
        // The search resumes behind the match, so needles cannot overlap: "ab" then "bc" is not
        // found in "abc".
        at = found + needle.size();
    }
    return true;
}
