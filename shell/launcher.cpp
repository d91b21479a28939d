#include "shell/launcher.h"

#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/platform/uuid.h"
#include "net/client.h"
#include "shell/client_bindings.h"
#include "shell/identity.h"
#include "world/worlds.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const _TAG = "Launcher";
constexpr uint32_t _PROBE_SLEEP_MS = 50;
constexpr uint32_t _DRAIN_SLEEP_MS = 20;
// How long the readiness wait gives the relay to read what an ended server printed.
constexpr uint64_t _FAILURE_READ_MS = 2000;
constexpr uint32_t _STOP_POLL_MS = 20;
constexpr uint32_t _PORT_TRIES = 64;
constexpr uint32_t _PLUGINS_MAX = 64;

uint32_t g_launcher_once;
thread_mutex_t g_launcher_mutex;
bool g_mutex_ok;
uint32_t g_launcher_event = EVENTS_TYPE_INVALID;
char g_launch_world[256];
std::atomic<uint16_t> g_launch_port{0};
std::atomic<uint8_t> g_launch_pending{0};
std::atomic<uint8_t> g_launch_cancel{0};
// When the readiness wait of the launch ends: counted from the launch, not from when its thread first runs.
std::atomic<uint64_t> g_launch_deadline{0};
thread_t *g_launch_thread;
std::atomic<uint8_t> g_drain_stop{0};
// Set by the relay once the child's output is read to its end (the child ended) or the relay was stopped.
std::atomic<uint8_t> g_drain_done{0};
thread_t *g_drain_thread;
// What a server that could not start said on its terminal: the first line under "The server could not start",
// without its indent and log tag. Written by the relay, read by the readiness wait after g_drain_done.
char g_start_failure[128];
process_t *g_server_process;
int32_t s_available = -1;

// The child's pid for launcher_signal_stop: set while the child is unreaped, cleared before it can be reaped by
// a stop, so a signal handler never signals a pid that may belong to someone else.
std::atomic<int32_t> g_signal_pid{0};
static_assert(std::atomic<int32_t>::is_always_lock_free);
// Set once the running child was sent its SIGTERM. It gets one only: the server takes a second one as "end at
// once", which would cut its world save short.
std::atomic<uint8_t> g_stop_sent{0};
static_assert(std::atomic<uint8_t>::is_always_lock_free);

std::string g_program_override;
std::string g_program_path;
uint32_t g_ready_ms = LAUNCHER_READY_WAIT_MS;
uint32_t g_stop_ms = LAUNCHER_STOP_WAIT_MS;
std::atomic<uint16_t> g_test_port{0};
// The clock of the readiness and stop waits: the monotonic one unless a test holds its own.
std::atomic<uint64_t (*)()> g_clock{nullptr};
// Bytes of the child's output relayed so far, one of the signs that a stopping child still works.
std::atomic<uint64_t> g_relayed{0};
// The reading of a stopping child's progress: _child_progress unless a test holds its own.
std::atomic<uint64_t (*)(int32_t)> g_progress{nullptr};

uint64_t _now_ms() {
    uint64_t (*clock)() = g_clock.load();
    return clock ? clock() : time_monotonic_ms_get();
}

void _setup() {
    g_mutex_ok = thread_mutex_init(&g_launcher_mutex);
    if (!g_mutex_ok) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the launcher mutex");
    }
    g_launcher_event = events_type_register("launcher:state");
}

void _once() {
    thread_once(&g_launcher_once, _setup);
}

struct _lock_t {
    _lock_t() {
        if (g_mutex_ok) {
            thread_mutex_lock(&g_launcher_mutex);
        }
    }
    ~_lock_t() {
        if (g_mutex_ok) {
            thread_mutex_unlock(&g_launcher_mutex);
        }
    }
};

void _state_dispatch(uint8_t failed, const char *message) {
    if (g_launcher_event == EVENTS_TYPE_INVALID) {
        return;
    }
    launcher_state_event_t event;
    memset(&event, 0, sizeof(event));
    event.failed = failed;
    string_copy(event.message, message ? message : "", sizeof(event.message));
    events_dispatch(g_launcher_event, &event, sizeof(event));
}

// True when a socket of this kind can bind to 127.0.0.1 at the port now. Bound without address reuse, so a port
// that anyone binds or listens on (also on every address) is refused.
bool _port_bindable(int type, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// A port in the launcher's range that is free for TCP and UDP on loopback; 0 when none was found.
uint16_t _port_choose() {
    uint16_t first = g_test_port.load();
    if (first && _port_bindable(SOCK_STREAM, first) && _port_bindable(SOCK_DGRAM, first)) {
        return first;
    }
    for (uint32_t i = 0; i < _PORT_TRIES; ++i) {
        uuid_t random;
        client_identity_uuid_random(&random);
        uint16_t port = static_cast<uint16_t>(LAUNCHER_PORT_FIRST +
                                              ((static_cast<uint32_t>(random.bytes[0]) << 8) | random.bytes[1]) %
                                                  LAUNCHER_PORT_COUNT);
        if (port != first && _port_bindable(SOCK_STREAM, port) && _port_bindable(SOCK_DGRAM, port)) {
            return port;
        }
    }
    return 0;
}

// Inodes of the sockets listening for TCP at the port on 127.0.0.1 or on every IPv4 address.
std::vector<unsigned long> _listen_inodes(uint16_t port) {
    std::vector<unsigned long> inodes;
    FILE *file = fopen("/proc/net/tcp", "re");
    if (!file) {
        return inodes;
    }
    char line[512];
    if (!fgets(line, sizeof(line), file)) { // the header
        fclose(file);
        return inodes;
    }
    while (fgets(line, sizeof(line), file)) {
        unsigned int address = 0;
        unsigned int local_port = 0;
        unsigned int state = 0;
        unsigned long inode = 0;
        if (sscanf(line, " %*u: %8X:%4X %*8X:%*4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &address, &local_port, &state,
                   &inode) != 4) {
            continue;
        }
        // The kernel prints the address as the 32-bit word in network order read in host order.
        bool loopback = address == htonl(INADDR_LOOPBACK);
        if (state == 0x0A && local_port == port && (loopback || address == 0) && inode != 0) {
            inodes.push_back(inode);
        }
    }
    fclose(file);
    return inodes;
}

// The server's operator grant for the player who joins with this client UUID: "client:" and the SHA-256 digest
// of its 16 bytes in hex. The client UUID is the player's credential on every server; the command line of the
// launched server can be read by other local users, so only the digest goes there.
std::string _operator_grant(const uuid_t &uuid) {
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, uuid.bytes, sizeof(uuid.bytes));
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
    return std::string("client:") + hex;
}

// The work a child has done so far: the processor time of all its threads in clock ticks (from /proc/<pid>/stat,
// whose fields after the name in parentheses are state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt,
// majflt, cmajflt, utime, stime) plus the bytes of its output relayed. Only its changes matter.
uint64_t _child_progress(int32_t pid) {
    uint64_t ticks = 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    if (FILE *file = fopen(path, "re")) {
        char line[1024];
        if (fgets(line, sizeof(line), file)) {
            const char *name_end = strrchr(line, ')');
            unsigned long user = 0;
            unsigned long system = 0;
            if (name_end &&
                sscanf(name_end + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %lu", &user, &system) == 2) {
                ticks = static_cast<uint64_t>(user) + system;
            }
        }
        fclose(file);
    }
    return ticks + g_relayed.load();
}

uint64_t _progress_read(int32_t pid) {
    uint64_t (*progress)(int32_t) = g_progress.load();
    return progress ? progress(pid) : _child_progress(pid);
}

// The client's session leaves the launched server's game, when it plays or joins there, before the server is asked
// to stop: a server that stops first closes the connection under the client, which then tells a lost connection
// (or a reset socket) where nothing went wrong.
void _session_leave() {
    client_network_t *network = client_network_get();
    if (!network) {
        return;
    }
    client_network_stats_t stats;
    memset(&stats, 0, sizeof(stats));
    client_network_stats_get(network, &stats);
    if (stats.state == CLIENT_NET_DISCONNECTED || stats.port != g_launch_port.load() ||
        !string_equals(stats.host, "127.0.0.1")) {
        return;
    }
    if (!client_network_leave(network, LAUNCHER_LEAVE_WAIT_MS)) {
        logger_log(LOG_WARN, _TAG, "The game on the local server did not end within %u ms; stopping the server anyway",
                   static_cast<unsigned>(LAUNCHER_LEAVE_WAIT_MS));
    }
}

// Stops a child: SIGTERM, then a wait for it to end (its output still relayed by the drain thread) that lasts as
// long as it shows progress, then a kill: after the stop wait without progress, or after the grace in all. A
// fixed time would cut short a save that a busy machine slows down. The handle stays with its owner.
void _process_stop(process_t *process) {
    if (!process) {
        return;
    }
    g_signal_pid.store(0);
    int32_t code = -1;
    if (!process_alive_check(process, &code)) {
        // Asked earlier, it may have saved and ended while the client tore itself down.
        if (g_stop_sent.load()) {
            logger_log(LOG_INFO, _TAG, "Local server stopped (code %d)", static_cast<int>(code));
        }
        return;
    }
    if (!g_stop_sent.load()) {
        _session_leave();
    }
    if (!g_stop_sent.exchange(1)) {
        process_terminate(process);
    }
    const uint64_t asked = _now_ms();
    uint64_t progress_at = asked;
    uint64_t work = _progress_read(process->pid);
    while (process_alive_check(process, &code)) {
        // The work is read before the clock: work done up to this look counts for the time read after it.
        const uint64_t now_work = _progress_read(process->pid);
        const uint64_t now = _now_ms();
        if (now_work != work) {
            work = now_work;
            progress_at = now;
        }
        const char *reason = nullptr;
        if (now - asked >= LAUNCHER_STOP_GRACE_MS) {
            reason = "did not stop within the grace";
        } else if (now - progress_at >= g_stop_ms) {
            reason = "showed no progress while stopping";
        }
        if (reason) {
            logger_log(LOG_WARN, _TAG, "Local server %s (%llu ms since the stop request); killing it", reason,
                       static_cast<unsigned long long>(now - asked));
            process_signal_send(process, 1);
            process_wait(process);
            return;
        }
        thread_sleep_ms(_STOP_POLL_MS);
    }
    logger_log(LOG_INFO, _TAG, "Local server stopped (code %d)", static_cast<int>(code));
}

// Reads the lines of the child's standard error for the reason a server that could not start printed: the first
// indented line after its "The server could not start" line, kept in g_start_failure without the indent and the
// "[Tag] " of the log line.
struct _failure_reader_t {
    std::string line;
    bool header_seen = false;
    bool kept = false;

    void feed(const char *bytes, size_t size) {
        for (size_t i = 0; i < size && !kept; ++i) {
            if (bytes[i] != '\n') {
                if (line.size() < 1024) {
                    line.push_back(bytes[i]);
                }
                continue;
            }
            if (!header_seen) {
                header_seen = line.rfind("The server could not start", 0) == 0;
            } else if (line.rfind("  ", 0) == 0) {
                size_t at = line.find_first_not_of(' ');
                if (line[at] == '[') {
                    const size_t close = line.find("] ", at);
                    at = close == std::string::npos ? at : close + 2;
                }
                string_copy(g_start_failure, line.c_str() + at, sizeof(g_start_failure));
                kept = true;
            }
            line.clear();
        }
    }
};

// Relays everything the child writes, unchanged, until asked to stop; then what is still waiting.
void *_server_output_drain(void *arg) {
    process_t *process = static_cast<process_t *>(arg);
    char buffer[4096];
    _failure_reader_t failure;
    for (;;) {
        bool stopping = g_drain_stop.load() != 0;
        int64_t out = process_stdout_read(process, buffer, sizeof(buffer) - 1);
        if (out > 0) {
            g_relayed.fetch_add(static_cast<uint64_t>(out));
            fwrite(buffer, 1, static_cast<size_t>(out), stdout);
            fflush(stdout);
        }
        int64_t err = process_stderr_read(process, buffer, sizeof(buffer) - 1);
        if (err > 0) {
            g_relayed.fetch_add(static_cast<uint64_t>(err));
            fwrite(buffer, 1, static_cast<size_t>(err), stderr);
            fflush(stderr);
            failure.feed(buffer, static_cast<size_t>(err));
        }
        if (out > 0 || err > 0) {
            continue;
        }
        if (stopping || (out < 0 && err < 0)) {
            break;
        }
        thread_sleep_ms(_DRAIN_SLEEP_MS);
    }
    g_drain_done.store(1);
    return nullptr;
}

void _drain_stop() {
    if (g_drain_thread) {
        g_drain_stop.store(1);
        thread_join(g_drain_thread, nullptr);
        g_drain_thread = nullptr;
    }
}

// Ends the child of an earlier launch, its relay, and frees it. Under the mutex.
void _process_end_locked() {
    if (g_server_process) {
        logger_log(LOG_INFO, _TAG, "Terminating local server process...");
        _process_stop(g_server_process);
    }
    _drain_stop();
    if (g_server_process) {
        process_destroy(g_server_process);
        g_server_process = nullptr;
    }
}

void _readiness_join_locked() {
    if (g_launch_thread) {
        g_launch_cancel.store(1);
        thread_join(g_launch_thread, nullptr);
        g_launch_thread = nullptr;
        g_launch_pending.store(0);
    }
}

// The reason a launch cannot start: logged as an error and copied for the caller, who shows it where the player
// asked for the launch (the --launch dialog and terminal, the menu's Play and Create).
struct _reason_t {
    char *out;
    size_t capacity;

    void fail(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        logger_log(LOG_ERROR, _TAG, "%s", text);
        if (out && capacity) {
            string_copy(out, text, capacity);
        }
    }
};

bool _process_start(uint16_t port, const char *worlds, const char *key, _reason_t &reason) {
    _process_end_locked();
    logger_log(LOG_INFO, _TAG, "Starting local server (:%u %s/%s)", static_cast<unsigned>(port), worlds, key);
    const char *program = launcher_server_path();
    if (!program[0] || !file_executable_check(program)) {
        reason.fail("Server executable not found or not executable at %s", program[0] ? program : "(unknown)");
        return false;
    }
    char port_text[16];
    snprintf(port_text, sizeof(port_text), "%u", static_cast<unsigned>(port));
    uuid_t uuid;
    char name[64];
    client_identity_get(&uuid, name, sizeof(name));
    std::string op = _operator_grant(uuid);
    static char plugins[_PLUGINS_MAX][WORLDS_PLUGIN_NAME_SIZE];
    client_bindings_worlds_lock(); // the worlds folder module has no lock of its own
    uint32_t plugin_count = worlds_disabled_plugins_get(key, plugins, _PLUGINS_MAX);
    client_bindings_worlds_unlock();
    std::vector<std::string> plugin_args;
    for (uint32_t i = 0; i < plugin_count; ++i) {
        plugin_args.push_back(std::string("--plugins.") + plugins[i] + ".enable=false");
    }
    std::vector<const char *> argv = {program,
                                      "--no-config",
                                      "--no-console",
                                      "--worlds-dir",
                                      worlds,
                                      "--world",
                                      key,
                                      "--op",
                                      op.c_str(),
                                      "--server.discoverable=false",
                                      "--server.address",
                                      "127.0.0.1",
                                      "--server.port",
                                      port_text,
                                      "--server.max-players",
                                      "1",
                                      "--server.empty-shutdown-seconds",
                                      "120"};
    for (const std::string &arg : plugin_args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    g_server_process = process_create_flags(program, argv.data(), PROCESS_OWN_GROUP);
    for (char &c : op) {
        c = 0;
    }
    if (!g_server_process) {
        reason.fail("Failed to start local server process");
        return false;
    }
    g_stop_sent.store(0);
    g_signal_pid.store(g_server_process->pid);
    g_drain_stop.store(0);
    g_drain_done.store(0);
    g_start_failure[0] = '\0';
    g_drain_thread = thread_create(_server_output_drain, g_server_process);
    if (!g_drain_thread) {
        logger_log(LOG_WARN, _TAG, "Failed to start the server log drain; the server may stall if it logs heavily");
    }
    return true;
}

void *_launch_wait(void *) {
    uint16_t port = g_launch_port.load();
    process_t *process = g_server_process; // stays until this thread is joined
    const uint64_t deadline = g_launch_deadline.load();
    char failure[256] = "";
    for (;;) {
        if (g_launch_cancel.load()) {
            return nullptr;
        }
        int32_t code = -1;
        if (!process_alive_check(process, &code)) {
            g_signal_pid.store(0);
            // The reason the server printed on its way out is told, once its output is read to the end.
            const uint64_t read_by = time_monotonic_ms_get() + _FAILURE_READ_MS;
            while (g_drain_thread && !g_drain_done.load() && time_monotonic_ms_get() < read_by &&
                   !g_launch_cancel.load()) {
                thread_sleep_ms(_DRAIN_SLEEP_MS);
            }
            if (g_drain_done.load() && g_start_failure[0]) {
                snprintf(failure, sizeof(failure), "Local server exited (code %d): %s", static_cast<int>(code),
                         g_start_failure);
            } else {
                snprintf(failure, sizeof(failure),
                         "Local server exited (code %d) before accepting connections; see its log",
                         static_cast<int>(code));
            }
            break;
        }
        if (launcher_port_owned_by(process->pid, port)) {
            break;
        }
        if (_now_ms() >= deadline) {
            snprintf(failure, sizeof(failure), "Local server did not accept connections within %u s",
                     (g_ready_ms + 999) / 1000);
            break;
        }
        thread_sleep_ms(_PROBE_SLEEP_MS);
    }
    if (!failure[0]) {
        client_network_t *network = nullptr;
        while (!(network = client_network_get())) {
            if (g_launch_cancel.load()) {
                return nullptr;
            }
            thread_sleep_ms(_PROBE_SLEEP_MS);
        }
        uuid_t uuid;
        char name[64];
        client_identity_get(&uuid, name, sizeof(name));
        if (client_network_connect(network, "127.0.0.1", port, &uuid, name, "")) {
            g_launch_pending.store(0);
            logger_log(LOG_INFO, _TAG, "Singleplayer '%s' on 127.0.0.1:%u", g_launch_world,
                       static_cast<unsigned>(port));
            return nullptr;
        }
        string_copy(failure, "Failed to connect to the local server", sizeof(failure));
    }
    logger_log(LOG_ERROR, _TAG, "%s", failure);
    _process_stop(process);
    g_launch_pending.store(0);
    _state_dispatch(1, failure);
    return nullptr;
}

} // namespace

bool launcher_program_folder(char *out, size_t capacity) {
    if (!out || capacity == 0) {
        return false;
    }
    out[0] = '\0';
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    char *slash = strrchr(path, '/');
    if (!slash) {
        return false;
    }
    slash[slash == path ? 1 : 0] = '\0';
    if (strlen(path) >= capacity) {
        return false;
    }
    memcpy(out, path, strlen(path) + 1);
    return true;
}

const char *launcher_server_path(void) {
    if (!g_program_override.empty()) {
        return g_program_override.c_str();
    }
    if (g_program_path.empty()) {
        char folder[4096];
        if (launcher_program_folder(folder, sizeof folder)) {
            g_program_path = std::string(folder) + (strcmp(folder, "/") == 0 ? "server" : "/server");
        }
    }
    return g_program_path.c_str();
}

bool launcher_server_available(void) {
    if (s_available < 0) {
        const char *path = launcher_server_path();
        s_available = path[0] && file_executable_check(path) ? 1 : 0;
    }
    return s_available == 1;
}

bool launcher_singleplayer_start(const char *key, char *reason_out, size_t capacity) {
    _reason_t reason{reason_out, capacity};
    if (reason_out && capacity) {
        reason_out[0] = '\0';
    }
    if (!key || !key[0]) {
        if (reason_out && capacity) {
            string_copy(reason_out, "No world folder was named", capacity);
        }
        return false;
    }
    _once();
    _lock_t lock;
    if (g_launch_pending.load()) {
        logger_log(LOG_WARN, _TAG, "Ignoring launch of '%s': '%s' is still starting", key, g_launch_world);
        if (reason_out && capacity) {
            snprintf(reason_out, capacity, "'%s' is still starting", g_launch_world);
        }
        return false;
    }
    _readiness_join_locked();
    const char *worlds = worlds_base_path_get();
    if (!worlds) {
        reason.fail("Worlds folder not initialized; cannot launch '%s'", key);
        return false;
    }
    // The old server goes first, so that its port and world lock are free again.
    _process_end_locked();
    uint16_t port = _port_choose();
    if (port == 0) {
        reason.fail("No free loopback port for the local server");
        return false;
    }
    if (!_process_start(port, worlds, key, reason)) {
        return false;
    }
    g_launch_port.store(port);
    string_copy(g_launch_world, key, sizeof(g_launch_world));
    g_launch_cancel.store(0);
    g_launch_pending.store(1);
    g_launch_deadline.store(_now_ms() + g_ready_ms);
    _state_dispatch(0, "");
    g_launch_thread = thread_create(_launch_wait, nullptr);
    if (!g_launch_thread) {
        reason.fail("Failed to start the launch thread");
        g_launch_pending.store(0);
        _state_dispatch(1, "Failed to start the launch thread");
        _process_end_locked();
        return false;
    }
    return true;
}

bool launcher_singleplayer_pending(void) {
    return g_launch_pending.load() != 0;
}

void launcher_server_kill(void) {
    _once();
    _lock_t lock;
    _readiness_join_locked();
    _process_end_locked();
}

void launcher_server_stop_begin(void) {
    _once();
    _lock_t lock;
    if (!g_server_process || g_signal_pid.load() <= 0 || g_stop_sent.load()) {
        return;
    }
    // A launch still under way would connect the client to a server that is going.
    _readiness_join_locked();
    _session_leave();
    if (!g_stop_sent.exchange(1)) {
        logger_log(LOG_INFO, _TAG, "Asking the local server to stop; it saves its world meanwhile");
        process_terminate(g_server_process);
    }
}

bool launcher_singleplayer_world_get(char *out, size_t capacity) {
    _once();
    uint16_t port = 0;
    {
        _lock_t lock;
        if (!g_server_process || g_launch_pending.load() || !g_launch_world[0]) {
            return false;
        }
        int32_t code = -1;
        if (!process_alive_check(g_server_process, &code)) {
            g_signal_pid.store(0);
            return false;
        }
        if (out && capacity) {
            string_copy(out, g_launch_world, capacity);
        }
        port = g_launch_port.load();
    }
    client_network_t *network = client_network_get();
    if (!network) {
        return false;
    }
    client_network_stats_t stats;
    memset(&stats, 0, sizeof(stats));
    client_network_stats_get(network, &stats);
    return stats.port == port && string_equals(stats.host, "127.0.0.1");
}

void launcher_signal_stop(void) {
    int32_t pid = g_signal_pid.load();
    if (pid > 0 && !g_stop_sent.exchange(1)) {
        kill(pid, SIGTERM);
    }
}

void launcher_test_program_set(const char *path) {
    g_program_override = path ? path : "";
    s_available = -1;
}

void launcher_test_waits_set(uint32_t ready_ms, uint32_t stop_ms) {
    g_ready_ms = ready_ms ? ready_ms : LAUNCHER_READY_WAIT_MS;
    g_stop_ms = stop_ms ? stop_ms : LAUNCHER_STOP_WAIT_MS;
}

void launcher_test_clock_set(uint64_t (*now_ms)()) {
    g_clock.store(now_ms);
}

void launcher_test_progress_set(uint64_t (*progress)(int32_t)) {
    g_progress.store(progress);
}

void launcher_test_port_set(uint16_t port) {
    g_test_port.store(port);
}

bool launcher_port_owned_by(int32_t pid, uint16_t port) {
    std::vector<unsigned long> inodes = _listen_inodes(port);
    if (inodes.empty() || pid <= 0) {
        return false;
    }
    char folder[64];
    snprintf(folder, sizeof(folder), "/proc/%d/fd", static_cast<int>(pid));
    DIR *dir = opendir(folder);
    if (!dir) {
        return false;
    }
    bool owned = false;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char link_path[sizeof(folder) + sizeof(entry->d_name) + 2];
        char target[128];
        snprintf(link_path, sizeof(link_path), "%s/%s", folder, entry->d_name);
        ssize_t length = readlink(link_path, target, sizeof(target) - 1);
        if (length <= 0) {
            continue;
        }
        target[length] = '\0';
        unsigned long inode = 0;
        if (sscanf(target, "socket:[%lu]", &inode) == 1) {
            for (unsigned long listening : inodes) {
                owned = owned || listening == inode;
            }
        }
        if (owned) {
            break;
        }
    }
    closedir(dir);
    return owned;
}
