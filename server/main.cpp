// The dedicated server program: boots the engine and the application stage, runs the stdin console
// until something clears the application's running flag (quit(), /quit, SIGINT or SIGTERM), then
// shuts both down in order. A signal during the start ends it between two steps; a second SIGINT or
// SIGTERM ends the program at once, without waiting for the shutdown under way.
//
// Exit codes: 0 normal end (also after --help or --version), 1 the engine did not start, 2 the
// application stage did not start.
#include "app/app.h"
#include "console/console_session.h"
#include "console/text_console.h"
#include "engine/cmdline.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char *const _TAG = "Server";

constexpr int _EXIT_OK = 0;
constexpr int _EXIT_ENGINE = 1;
constexpr int _EXIT_APP = 2;

constexpr uint32_t _IDLE_SLEEP_MS = 50;
// The shutdown lets the stdin session finish the lines typed before the quit, for as long as they
// keep finishing. A line that has run this long by then is interrupted, so that a script that never
// ends cannot hold the stop up.
constexpr uint64_t _CONSOLE_STUCK_MS = 750;
// A line still running this long was not reached by its interruption (it waits inside a native call):
// the shutdown goes on and the console's own shutdown abandons it.
constexpr uint64_t _CONSOLE_GIVE_UP_MS = 1500;
constexpr uint32_t _CONSOLE_SETTLE_POLL_MS = 5;

engine_t *_engine;
app_t *_app;
bool _console_initialized; // text_console_init ran: text_console_shutdown undoes it
bool _console_running;     // and made its session: the main loop reads keys

// Written by the signal handler, read by the main thread. The handler touches nothing else but the
// engine's stop request and the application's running flag, atomics it reaches without a lock.
// Signals may arrive on any thread, also two at once: lock-free atomics only.
std::atomic<int> _signal_received{0};
std::atomic<uint32_t> _signals_seen{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
std::atomic<app_t *> _signal_app{nullptr};
static_assert(std::atomic<app_t *>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);

void _signal_handler(int signal_number) {
    if (signal_number != SIGINT && signal_number != SIGTERM) {
        return;
    }
    if (_signals_seen.fetch_add(1) > 0) {
        // A second signal: the shutdown under way is not waited for. The signal comes again with its
        // default action once this handler returns, and ends the program.
        signal(signal_number, SIG_DFL);
        raise(signal_number);
        return;
    }
    _signal_received.store(signal_number);
    // Seen by the start-up between its steps, and by the main loop through the running flag.
    engine_stop_request();
    if (app_t *app = _signal_app.load()) {
        app->running.exchange(0);
    }
}

void _signals_install() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = _signal_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Clears the application's running flag; nothing when there is no application record.
void _quit() {
    if (_app) {
        _app->running.exchange(0);
    }
}

bool _running() {
    return _app && _app->running.load() != 0;
}

// Registers the server's tick point, starts the application stage and answers --help and --version.
// 0, or the exit code of a failed application stage.
int _app_start() {
    // Registered before the plug-ins start, so that they can attach to it.
    hooks_point_register("tick.server.tick");
    _app = app_init(_engine);
    if (!_app) {
        return _EXIT_APP;
    }
    _signal_app.store(_app);
    if (_engine->cmdline->has("help") || _engine->cmdline->has("version")) {
        cmdline_print_header();
        if (_engine->cmdline->has("help")) {
            cmdline_print_help();
        }
        _quit();
    }
    events_flush();
    return 0;
}

std::atomic<uint8_t> _console_settled;

void _console_settle_mark(lua_State *, const void *, uint64_t) {
    _console_settled.store(1);
}

// Lets the stdin session finish the lines typed before the quit and has their output printed, so a
// script piped into the server ("print(1+1)", then "/quit") shows all of its results. A line that runs
// for too long is interrupted (the lines after it still run); one that cannot be interrupted is left
// to the console's shutdown.
void _console_settle() {
    console_session_t *session = text_console_session();
    if (!session) {
        return;
    }
    _console_settled.store(0);
    if (console_session_call(session, _console_settle_mark, nullptr, 0)) {
        uint64_t interrupted = 0; // number of the job interrupted last
        while (!_console_settled.load()) {
            uint64_t busy = console_session_busy_ms(session);
            if (busy >= _CONSOLE_GIVE_UP_MS) {
                break;
            }
            uint64_t job = session->job_serial.load();
            if (busy >= _CONSOLE_STUCK_MS && job != interrupted && console_session_interrupt(session)) {
                interrupted = job;
                logger_log(LOG_INFO, _TAG, "Interrupted the console's running script to shut down");
            }
            thread_sleep_ms(_CONSOLE_SETTLE_POLL_MS);
        }
    }
    events_flush();
}

void _main_loop() {
    while (_running()) {
        if (_signal_received.load()) {
            break;
        }
        if (_console_running) {
            text_console_loop();
        } else {
            thread_sleep_ms(_IDLE_SLEEP_MS);
        }
    }
    if (_signal_received.load()) {
        logger_log(LOG_INFO, _TAG, "Received signal (%d). Shutting down...", _signal_received.load());
        _quit();
    }
}

void _shutdown(int exit_code) {
    if (_console_initialized) {
        _console_settle();
        text_console_shutdown();
        _console_initialized = false;
        _console_running = false;
    }
    if (_app) {
        _signal_app.store(nullptr);
        app_shutdown(_app);
        _app = nullptr;
    }
    app_engine_shutdown(_engine);
    _engine = nullptr;
    if (exit_code != _EXIT_OK) {
        logger_emergency_flush();
    }
    mem_leaks_dump();
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    _signals_install();

    _engine = app_engine_init(argc, argv, ENGINE_HOST_SERVER);
    if (!_engine) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize engine");
        logger_emergency_flush();
        mem_leaks_dump();
        return _EXIT_ENGINE;
    }

    cmdline_register(0, "op", "Grant operator privileges to a player (name or UUID) for this session", true, false);
    cmdline_register(0, "no-console", "Do not start the interactive stdin console", false, false);
    // Parsed again so that the options registered since the engine's parse are seen.
    cmdline_parse(argc, argv);

    // A signal during the start ends it between two steps (the application stage checks as well).
    if (engine_stop_requested()) {
        logger_log(LOG_INFO, _TAG, "Received signal (%d) during start-up. Shutting down...", _signal_received.load());
        _shutdown(_EXIT_OK);
        return _EXIT_OK;
    }
    int exit_code = _app_start();
    if (exit_code != 0) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize app");
        _shutdown(exit_code);
        return exit_code;
    }

    // The rest of the server (world, networking, simulation) starts here once it exists.

    // Start-up steps run only while the running flag is set: after --help or --version the program
    // goes straight to its shutdown.
    if (_running() && !engine_stop_requested() && !_engine->cmdline->has("no-console")) {
        _console_initialized = true;
        _console_running = text_console_init(_app->console, _engine->cmdline);
    }

    _main_loop();
    _shutdown(_EXIT_OK);
    return _EXIT_OK;
}
