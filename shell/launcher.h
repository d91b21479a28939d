// Singleplayer launcher: a dedicated server run as a child process of the client on the loopback interface.
//
// A launch starts the `server` program found beside the client program (the folder of /proc/self/exe) on the
// client's worlds folder, listening on 127.0.0.1 only, on a port tested free first, with operator rights for the
// player's UUID (never a display name, which anyone may take), no discovery, one player and its own shut-down
// 120 s after its last player left. It relays the child's output to the client's own standard streams, waits
// until the child itself listens on the port (a port that another program took meanwhile is never connected
// to), then connects the client's network session as the local player. Progress and failure go out as the
// event "launcher:state" (launcher_state_event_t).
//
// Stopping (a new launch, the client's exit): the client's network session first leaves the child's game when it
// plays there (a server that stopped first would close the connection under a playing client, which then tells a
// lost connection where nothing went wrong); then the child is asked to stop with SIGTERM, which saves its world,
// and its end is waited for while its output is still relayed. A save on a busy machine or of a large world may
// take long, so the wait follows the child's progress (processor time it spends, output it writes) rather than
// a fixed time: the child is killed only when it shows no progress for LAUNCHER_STOP_WAIT_MS (it hangs), or when
// it still runs LAUNCHER_STOP_GRACE_MS after the request (it spins without ending). The child
// is sent one SIGTERM only (a second one would end it before its save). The client's exit asks for the stop as
// soon as it decides to quit (launcher_server_stop_begin), so the save runs beside its own teardown. The child
// runs in a process group of its own, so a Ctrl+C typed at the client's terminal reaches the client alone and the
// server gets exactly one stop request. launcher_signal_stop is the client's last resort from a signal handler.
//
// Threads: start, kill and the world query serialise on one mutex; the readiness thread (one per launch) and the
// output relay (one per child) never take it. Flags are atomics. Log tag "Launcher".
#pragma once

#include <cstddef>
#include <cstdint>

// Payload of "launcher:state", 129 bytes, copied by the event bus.
#pragma pack(push, 1)
struct launcher_state_event_t {
    uint8_t failed;    // 0: a launch has started; 1: it failed
    char message[128]; // the reason; empty when failed is 0
};
#pragma pack(pop)
static_assert(sizeof(launcher_state_event_t) == 129);

// How long a launched server may take to listen; how long a stopping one may show no progress, and how long it
// may take in all, before it is killed.
constexpr uint32_t LAUNCHER_READY_WAIT_MS = 60000;
constexpr uint32_t LAUNCHER_STOP_WAIT_MS = 15000;
constexpr uint32_t LAUNCHER_STOP_GRACE_MS = 300000;
// How long the client's session may take to leave the child's game before the child is asked to stop anyway.
constexpr uint32_t LAUNCHER_LEAVE_WAIT_MS = 5000;
// The ports a launch chooses from.
constexpr uint16_t LAUNCHER_PORT_FIRST = 20000;
constexpr uint16_t LAUNCHER_PORT_COUNT = 12000;

// Starts a launch of the world folder key; true when the server process runs and the readiness thread started.
// When it cannot start, the reason (as the log tells it, e.g. "Server executable not found or not executable at
// ...") is copied into reason (when given) for the caller to show where the player asked for the launch; a launch
// that starts and fails later tells its reason through "launcher:state".
bool launcher_singleplayer_start(const char *key, char *reason = nullptr, size_t capacity = 0);
// True from a successful process start until the connect succeeds, or the launch fails or is cancelled.
bool launcher_singleplayer_pending(void);
// Whether the server program exists beside the client and is executable (checked once, then cached).
bool launcher_server_available(void);
// The server program's path (beside the client program), or the empty text when it cannot be told.
const char *launcher_server_path(void);
// Stops the readiness thread, the server process (SIGTERM, bounded wait, then kill) and the output relay;
// harmless when nothing runs.
void launcher_server_kill(void);
// Asks a running launched server to stop (its one SIGTERM), after ending a launch still under way and leaving the
// server's game, and returns: the server saves its world while the client tears itself down, and
// launcher_server_kill then waits only for what is left of its end. Harmless when nothing runs or the request was
// already made.
void launcher_server_stop_begin(void);
// True when the client is playing the launched world; copies its key into out whenever a launched world exists
// and is past start-up.
bool launcher_singleplayer_world_get(char *out, size_t capacity);

// The folder of the running program (from /proc/self/exe; "/" for the root) copied into out; false, out empty,
// when it cannot be read or does not fit. The launcher finds `server` there and the updater installs there.
bool launcher_program_folder(char *out, size_t capacity);

// For a signal handler: asks a running launched server to stop (SIGTERM) without waiting. Async-signal-safe.
void launcher_signal_stop(void);

// ---- tests

// Replaces the server program's path (null: the one beside the client program again).
void launcher_test_program_set(const char *path);
// Replaces the readiness and stop waits in milliseconds (0 keeps a default).
void launcher_test_waits_set(uint32_t ready_ms, uint32_t stop_ms);
// Replaces the clock those waits read, in milliseconds (null: the monotonic clock again), so a test decides when
// a wait is over instead of racing a stub's start on a busy machine.
void launcher_test_clock_set(uint64_t (*now_ms)(void));
// Replaces the reading of a stopping child's progress (null: its processor time and relayed output again): any
// change of the returned count between two looks of the stop wait is progress.
void launcher_test_progress_set(uint64_t (*progress)(int32_t pid));
// The port the next launch tries first (0: random).
void launcher_test_port_set(uint16_t port);
// True when a process of this id listens for TCP on 127.0.0.1 (or every address) at the port.
bool launcher_port_owned_by(int32_t pid, uint16_t port);
