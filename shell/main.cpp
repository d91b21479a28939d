// The game client `holmgar`: boots the engine as the client, registers its options and the player identity,
// optionally creates and launches a singleplayer world, then runs one of two paths.
//
// Windowed: graphics, UI, renderer and audio come up on the main thread; the application start runs on a
// start-up thread while the first frames already draw. Headless (--headless, also taken for --version): the
// application start runs on the main thread, then the stdin text console. Both fire the hook point
// "tick.client.frame" after every loop iteration with the seconds since the previous one.
//
// Signals: SIGINT and SIGTERM are noted by the handler and acted on at the next loop iteration (and the
// application start stops between its steps; a server's script that runs stops at once); a second one ends the program
// at once. Shutdown runs one order on every path, and a launched server is always stopped: as soon as the loop ends
// (the client quits), the client leaves the server's game and then asks it to stop (and so to save its world), and
// its end is waited for after the client's own teardown, so that the two overlap. Leaving first keeps an orderly
// stop from being met as a lost connection.
//
// A headless client exists for the game its command line names: when --connect or --launch fails to join it (the
// world folder is missing, the local server does not come up, the server refuses the player or the connection ends
// before the game is joined), it prints the reason on its terminal and ends with 5, instead of running on with
// nothing to do. The windowed client shows the reason on its loading screen and stays.
//
// Exit codes: 0 normal end (also after --help, --version or a signal), 1 engine, 2 application start, 3 graphics
// or UI, 4 the start-up thread could not be created, 5 a headless client could not join the game it was started
// for.
#include "shell/main.h"
#include "app/app.h"
#include "app/plugin_context.h"
#include "app/plugins.h"
#include "client/audio.h"
#include "client/audio_bindings.h"
#include "client/client_view.h"
#include "client/graphics.h"
#include "client/window.h"
#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "console/locale.h"
#include "console/text_console.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/print.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "shell/client_commands.h"
#include "shell/client_slash.h"
#include "shell/host_check.h"
#include "shell/identity.h"
#include "shell/launcher.h"
#include "shell/modules.h"
#include "shell/updater.h"
#include "world/worlds.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

const char *const _TAG = "Client";

enum : int {
    _EXIT_OK = 0,
    _EXIT_ENGINE = 1,
    _EXIT_APP = 2,
    _EXIT_GRAPHICS = 3,
    _EXIT_THREAD = 4,
    _EXIT_JOIN = 5,
};

engine_t *_engine;
std::atomic<app_t *> _app{nullptr};
graphics_t *_graphics;
client_network_t *_network;
console_session_t *_init_session;
console_session_t *_exec_session;
// The ids of the two start-up sessions, read by the output relay on the event thread.
std::atomic<uint32_t> _init_session_id{0};
std::atomic<uint32_t> _exec_session_id{0};
uint64_t _exec_output_listener;
std::atomic<int32_t> _frame_hook{-1};
thread_t *_startup_thread;
bool _headless;
bool _worlds_started;
bool _audio_started;
bool _text_console_started;
uint64_t _tick_previous_us;

// The join of the game named by --connect or --launch, watched on the headless path. The first failure (from a
// listener on the event thread, or the connect step) takes the state to writing, writes the reason and then sets
// failed; the main loop reads the reason once it sees failed.
enum : int {
    _JOIN_NONE = 0,
    _JOIN_WATCHED = 1,
    _JOIN_DONE = 2,
    _JOIN_WRITING = 3,
    _JOIN_FAILED = 4,
};
std::atomic<int> _join_state{_JOIN_NONE};
char _join_failure[256];
uint64_t _join_listeners[2];

// The end of a session the headless client played, told on its terminal as the window tells it in a dialog: the
// listener writes the line under the mutex, the main loop prints it.
thread_mutex_t _session_end_mutex = {PTHREAD_MUTEX_INITIALIZER};
char _session_end[256];
bool _session_playing;

// Written by the signal handler, read by the main thread once per loop iteration.
volatile sig_atomic_t _signal_received = 0;
bool _signal_logged;

void _signal_handler(int signal_number) {
    if (signal_number != SIGINT && signal_number != SIGTERM) {
        return;
    }
    if (_signal_received != 0) {
        // A second signal: the shutdown under way is not waited for. A launched server not asked yet is asked to
        // stop (it saves its world on its own), then the signal comes again with its default action and ends the
        // program.
        launcher_signal_stop();
        signal(signal_number, SIG_DFL);
        raise(signal_number);
        return;
    }
    _signal_received = signal_number;
    // A launched server is not asked here: the client leaves its game first (the main thread does that as the loop
    // ends), so that the server's going is not met as a lost connection.
    engine_stop_request();
    // A server's script running on the main thread now stops at its next guard check, so the loop sees the
    // signal within one frame whatever the script does.
    console_sandboxes_stop();
}

void _signals_install() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = _signal_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A write past the file size limit (ulimit -f) fails with EFBIG and is told where it happens (a screenshot, the
    // configuration, a cache file), and a write to a pipe whose reader has gone fails too: neither ends the client.
    // The launched server gets both back at their default action (the process layer resets them for children).
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

bool _has(const char *name) {
    return _engine && _engine->cmdline && _engine->cmdline->has(name);
}

const char *_get(const char *name) {
    return _engine && _engine->cmdline ? _engine->cmdline->get(name) : nullptr;
}

bool _running() {
    app_t *app = _app.load();
    return app && app->running.load() != 0;
}

void _quit() {
    if (app_t *app = _app.load()) {
        app->running.exchange(0);
    }
    if (_graphics) {
        graphics_quit_request(_graphics);
    }
}

// Acts on a signal once: logs it and asks every loop to end.
void _signal_check() {
    int signal_number = _signal_received;
    if (signal_number == 0 || _signal_logged) {
        return;
    }
    _signal_logged = true;
    logger_log(LOG_INFO, _TAG, "Received signal (%d). Shutting down...", signal_number);
    _quit();
}

void _frame_tick() {
    uint64_t now = time_monotonic_us_get();
    float seconds = static_cast<float>(static_cast<uint64_t>(now - _tick_previous_us)) / 1000000.0f;
    _tick_previous_us = now;
    hooks_fire_tick(_frame_hook.load(), seconds);
}

// ---- the client view: the shell's and the session's getters for the platform's services

bool _view_identity(uint8_t uuid[16], char *name, size_t capacity) {
    uuid_t id;
    if (!client_identity_get(&id, name, capacity)) {
        return false;
    }
    memcpy(uuid, id.bytes, 16);
    return true;
}

client_view_t _view;

void _view_install() {
    memset(&_view, 0, sizeof(_view));
    client_view_session_slots_fill(&_view);
    _view.identity_get = _view_identity;
    _view.singleplayer_world_get = launcher_singleplayer_world_get;
    client_view_set(&_view);
}

// ---- command line and the launch step

void _options_register() {
    cmdline_register(0, "headless", "Run in headless mode (no window, just console)", false, false);
    cmdline_register(0, "exec", "Execute a Lua script file before entering the main loop", true, true);
    cmdline_register(0, "launch",
                     "Launches a new singleplayer game in the world FOLDER of this name (the key, a-z A-Z 0-9 _ -)",
                     true, true);
    cmdline_register(0, "world.seed", "Seed for a world --launch creates (ignored when the world exists)", true, true);
    cmdline_register(0, "world.name",
                     "Display name for a world --launch creates (any UTF-8; defaults to the folder key)", true, true);
    cmdline_register(0, "connect", "Joins a multiplayer game at the given address (ip or ip:port)", true, true);
    cmdline_register(0, "password", "Plaintext password for the --connect server (not stored)", true, true);
    worlds_cmdline_register();
}

// A launch that fails before the launcher runs is shown in the window's error dialog ("app:error"), as the
// launcher's own failures are.
void _launch_failure_show(const char *reason) {
    if (_headless) {
        return;
    }
    const uint32_t type = events_type_register("app:error");
    if (type != EVENTS_TYPE_INVALID) {
        events_dispatch(type, reason, strlen(reason) + 1);
    }
}

bool _world_listed(const char *key) {
    world_entry_t **list = worlds_list();
    for (uint64_t i = 0; key && key[0] && list && list[i]; ++i) {
        if (string_equals(list[i]->key, key)) {
            return true;
        }
    }
    return false;
}

// False when the launch cannot even start (the reason is printed, and on the windowed path shown in a dialog).
bool _launch_step() {
    const char *key = _get("launch");
    bool has_seed = _has("world.seed");
    bool has_name = _has("world.name");
    bool create = key && key[0] && (has_seed || has_name);
    int64_t seed = 0;
    bool seed_ok = false;
    if (has_seed) {
        const char *text = _get("world.seed");
        seed_ok = string_parse_int64(text, &seed);
        if (!seed_ok) {
            logger_log(LOG_WARN, _TAG, "--world.seed '%s' is not an integer, ignored", text ? text : "");
        }
    }
    if (create) {
        const char *name = _get("world.name");
        const char *display = has_name && name && name[0] ? name : key;
        json_document_t overrides = json_document_make();
        overrides.SetObject();
        overrides.AddMember("name", json_value_t(display, overrides.GetAllocator()), overrides.GetAllocator());
        if (seed_ok) {
            overrides.AddMember("seed", json_value_t(seed), overrides.GetAllocator());
        }
        if (worlds_create(key, &overrides)) {
            logger_log(LOG_INFO, _TAG, "World '%s' created as '%s'", key, display);
        }
    }
    // The player who typed --launch is told on the terminal too, not only in the log: the start goes on
    // without a game.
    if (!_world_listed(key)) {
        logger_log(LOG_ERROR, _TAG,
                   "Cannot launch singleplayer world '%s': no such world folder (--launch takes the FOLDER key: a-z "
                   "A-Z 0-9 _ -; add --world.seed or --world.name to create it)",
                   key && key[0] ? key : "(none)");
        char reason[512];
        snprintf(reason, sizeof(reason),
                 "Cannot launch singleplayer world '%s': no such world folder (--launch takes the FOLDER key: a-z "
                 "A-Z 0-9 _ -; add --world.seed or --world.name to create it)",
                 key && key[0] ? key : "(none)");
        print_fline(stderr, "%s", reason);
        _launch_failure_show(reason);
        return false;
    }
    char why[256];
    if (!launcher_singleplayer_start(key, why, sizeof(why))) {
        char reason[512];
        snprintf(reason, sizeof(reason), "Cannot launch singleplayer world '%s': %s", key,
                 why[0] ? why : "the launcher refused it");
        logger_log(LOG_ERROR, _TAG, "%s", reason);
        print_fline(stderr, "%s", reason);
        _launch_failure_show(reason);
        return false;
    }
    return true;
}

// ---- the join a headless client was started for

// Ends the watch with a failure, once: the first reason stands.
void _join_fail(const char *reason) {
    int watched = _JOIN_WATCHED;
    if (!_join_state.compare_exchange_strong(watched, _JOIN_WRITING)) {
        return;
    }
    string_copy(_join_failure, reason, sizeof(_join_failure));
    _join_state.store(_JOIN_FAILED);
}

// "net:connection": the game is joined once the session plays; a connection that ends before is the failure, with
// the session's reason (the server's answer to the handshake, a time-out, a lost connection).
void _join_connection_handle(const event_t *event, void *) {
    if (!event || !event->data || event->size < sizeof(net_connection_event_t)) {
        return;
    }
    net_connection_event_t connection;
    memcpy(&connection, event->data, sizeof(connection));
    connection.host[sizeof(connection.host) - 1] = '\0';
    connection.text[sizeof(connection.text) - 1] = '\0';
    if (connection.state == CLIENT_NET_PLAYING) {
        int watched = _JOIN_WATCHED;
        _join_state.compare_exchange_strong(watched, _JOIN_DONE);
        thread_mutex_lock(&_session_end_mutex);
        _session_playing = true;
        thread_mutex_unlock(&_session_end_mutex);
    } else if (connection.state == CLIENT_NET_DISCONNECTED && _join_state.load() != _JOIN_WATCHED) {
        // A session that played has ended: the server stopped, the player joined from elsewhere, the link broke.
        thread_mutex_lock(&_session_end_mutex);
        if (_session_playing) {
            _session_playing = false;
            snprintf(_session_end, sizeof(_session_end), "Disconnected from %s:%u: %s", connection.host,
                     static_cast<unsigned>(connection.port),
                     connection.text[0] ? connection.text : "closed by the client");
        }
        thread_mutex_unlock(&_session_end_mutex);
    } else if (connection.state == CLIENT_NET_DISCONNECTED) {
        // A refusal is told as the window's dialog tells it: the handshake's status carries no text, and the
        // sentence for each status says what the server may have found (in English when no language is loaded).
        struct refusal_t {
            const char *key;
            const char *english;
        };
        static const refusal_t refusals[6] = {
            {nullptr, nullptr},
            {"base:ui.connect.version_mismatch", "The server runs another version of the game: a client joins only "
                                                 "a server of its own version."},
            {"base:ui.connect.server_full", "The server is full: it takes no more players now. Try again later."},
            {"base:ui.connect.banned", "You are banned from this server."},
            {"base:ui.connect.rejected",
             "The server refused you: a player who is connected now uses your name, your name is not a valid one (1 "
             "to 63 printable characters), or the server admits only the players on its whitelist."},
            {"base:ui.connect.wrong_password",
             "Wrong password: the server asks for one, and the password given does not match it."}};
        const char *told = connection.text[0] ? connection.text : "disconnected";
        if (connection.reason_code >= 1 && connection.reason_code <= 5) {
            const char *text = locale_find(refusals[connection.reason_code].key);
            told = text ? text : refusals[connection.reason_code].english;
        }
        char reason[sizeof(_join_failure)];
        snprintf(reason, sizeof(reason), "Cannot join %s:%u: %s", connection.host,
                 static_cast<unsigned>(connection.port), told);
        _join_fail(reason);
    }
}

// "launcher:state": a launch that failed before it connected.
void _join_launch_handle(const event_t *event, void *) {
    if (!event || !event->data || event->size < sizeof(launcher_state_event_t)) {
        return;
    }
    launcher_state_event_t state;
    memcpy(&state, event->data, sizeof(state));
    state.message[sizeof(state.message) - 1] = '\0';
    if (state.failed) {
        char reason[256];
        const char *key = _get("launch");
        snprintf(reason, sizeof(reason), "Cannot launch singleplayer world '%s': %s", key ? key : "(none)",
                 state.message);
        _join_fail(reason);
    }
}

// Watches the join the command line asks for, and the end of every session played, on the headless path.
void _join_watch_begin() {
    if (!_headless || _has("help") || _has("version")) {
        return;
    }
    if (_has("connect") || _has("launch")) {
        _join_state.store(_JOIN_WATCHED);
    }
    const char *types[2] = {"net:connection", "launcher:state"};
    const event_listener_fn handlers[2] = {_join_connection_handle, _join_launch_handle};
    for (int i = 0; i < 2; ++i) {
        uint32_t type = events_type_register(types[i]);
        _join_listeners[i] = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, handlers[i], nullptr);
    }
}

// On the headless loop: a failed join is printed on the terminal and ends the client.
bool _join_failed_check() {
    if (_join_state.load() != _JOIN_FAILED) {
        return false;
    }
    print_fline(stderr, "%s", _join_failure);
    logger_log(LOG_ERROR, _TAG, "%s; the headless client ends", _join_failure);
    _join_state.store(_JOIN_NONE);
    _quit();
    return true;
}

// On the headless loop: the end of a played session is printed on the terminal; the client goes on (its console and
// scripts may join again).
void _session_end_check() {
    char line[sizeof(_session_end)];
    thread_mutex_lock(&_session_end_mutex);
    string_copy(line, _session_end, sizeof(line));
    _session_end[0] = '\0';
    thread_mutex_unlock(&_session_end_mutex);
    if (line[0]) {
        print_fline(stderr, "%s", line);
        logger_log(LOG_WARN, _TAG, "%s", line);
    }
}

// ---- the application start

// "console:output": relays what the exec and init sessions print to the console's line or standard output.
void _exec_output_handle(const event_t *event, void *) {
    console_output_event_t header;
    const char *text = nullptr;
    if (!console_output_event_read(event, &header, &text)) {
        return;
    }
    uint32_t exec_id = _exec_session_id.load();
    uint32_t init_id = _init_session_id.load();
    if (header.session_id != 0 && (header.session_id == exec_id || header.session_id == init_id)) {
        text_console_print(text);
    }
}

void _output_relay_listen() {
    if (_exec_output_listener) {
        return;
    }
    uint32_t type = events_type_register("console:output");
    if (type != EVENTS_TYPE_INVALID) {
        _exec_output_listener = events_listen(type, _exec_output_handle, nullptr);
    }
}

config_meta_t _meta_none() {
    config_meta_t meta;
    memset(&meta, 0, sizeof(meta));
    meta.hidden = 1;
    return meta;
}

void _modules_start() {
    const shell_modules_t *modules = shell_modules_get();
    // An update is installed where this run found the install: the programs beside the running one, the base
    // asset folder and the plug-ins folder it loaded.
    updater_install_set(nullptr, _has("assets-dir") && _get("assets-dir") ? _get("assets-dir") : "assets",
                        plugins_folder_get());
    if (modules->updater_init && !modules->updater_init()) {
        logger_log(LOG_WARN, _TAG, "Failed to initialize the updater");
    }
    if (modules->updater_bindings_register && !modules->updater_bindings_register()) {
        logger_log(LOG_WARN, _TAG, "Failed to register the Updater commands");
    }
    if (modules->client_bindings_register && !modules->client_bindings_register(_network)) {
        logger_log(LOG_WARN, _TAG, "Failed to register some client console commands");
    }
    if (modules->gui_bindings_register && !modules->gui_bindings_register()) {
        logger_log(LOG_WARN, _TAG, "Failed to register some GUI console commands");
    }
    if (!audio_bindings_register()) {
        logger_log(LOG_WARN, _TAG, "Failed to register some audio console commands");
    }
    if (_network && !client_commands_init(_network)) {
        logger_log(LOG_WARN, _TAG, "Failed to start remote command execution");
    }
    if (!client_slash_init(_network)) {
        logger_log(LOG_WARN, _TAG, "Failed to start slash command forwarding");
    }
}

// True while the player has no name yet (a first start): the windowed client asks for it first.
bool _name_missing() {
    char *name = config_string_get("player.name");
    bool missing = !name || !name[0];
    mem_free(name);
    return missing;
}

void _connect_now();

// "config:changed": a --connect held back on a first start goes ahead once the welcome screen stored a name.
std::atomic<bool> _connect_waiting{false};
void _name_changed_handle(const event_t *event, void *) {
    if (!event || !event->data || event->size == 0 ||
        strncmp(static_cast<const char *>(event->data), "player.name", event->size) != 0 || _name_missing() ||
        !_connect_waiting.exchange(false)) {
        return;
    }
    if (shell_modules_get()->ui_session_pending_set) {
        shell_modules_get()->ui_session_pending_set(true, nullptr);
    }
    _connect_now();
}

void _connect_step() {
    if (!_running() || !_network || !_has("connect")) {
        return;
    }
    // Every first start asks the player's name, also one that joins a server straight away: the windowed
    // client shows the welcome screen and joins once the name is stored (the headless one has no screen).
    if (!_headless && _name_missing()) {
        uint32_t type = events_type_register("config:changed");
        if (type != EVENTS_TYPE_INVALID && events_listen(type, _name_changed_handle, nullptr) != 0) {
            _connect_waiting.store(true);
            logger_log(LOG_INFO, _TAG, "Joining '%s' once the player has chosen a name", _get("connect"));
            return;
        }
    }
    _connect_now();
}

void _connect_now() {
    if (!_running() || !_network) {
        return;
    }
    const char *address = _get("connect");
    uuid_t uuid;
    char name[64];
    client_identity_get(&uuid, name, sizeof(name));
    const char *password = _get("password");
    char host[CLIENT_NET_HOST_MAX];
    uint16_t port = 0;
    if (!address || !client_network_address_parse(address, host, sizeof(host), &port) ||
        !client_network_connect(_network, host, port, &uuid, name, password ? password : "")) {
        char message[128];
        snprintf(message, sizeof(message), "Cannot connect to '%s'", address ? address : "(none)");
        logger_log(LOG_ERROR, _TAG, "%s", message);
        _join_fail(message);
        if (shell_modules_get()->ui_session_pending_set) {
            shell_modules_get()->ui_session_pending_set(false, message);
        }
    }
}

void _exec_step() {
    if (!_running() || !_has("exec")) {
        return;
    }
    const char *path = _get("exec");
    char *text = path ? file_read_alloc(path, nullptr) : nullptr;
    if (!text) {
        logger_log(LOG_ERROR, _TAG, "Cannot read --exec script '%s'", path ? path : "(none)");
        return;
    }
    _exec_session = console_session_create("exec");
    if (_exec_session) {
        _exec_session_id.store(console_session_id_get(_exec_session));
        client_commands_session_attach(_exec_session);
        _output_relay_listen();
    }
    if (!_exec_session || !console_session_execute_quiet(_exec_session, text)) {
        logger_log(LOG_ERROR, _TAG, "Failed to run the --exec script '%s'", path);
    }
    mem_free(text);
}

int _app_start() {
    // Registered before the plug-ins start, so that they can attach to it.
    _frame_hook.store(hooks_point_register("tick.client.frame"));
    app_t *app = app_init(_engine);
    if (!app) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize app");
        return _EXIT_APP;
    }
    _app.exchange(app);
    config_json_register("servers", "[]", "List of known servers", _meta_none());
    config_secret_mark("servers"); // it holds the stored passwords
    _network = client_network_create();
    if (!_network) {
        logger_log(LOG_WARN, _TAG, "Failed to start client networking");
    }
    if (_has("help") || _has("version")) {
        cmdline_print_header();
        if (_has("help")) {
            cmdline_print_help();
        }
        _quit();
    } else if (_engine->config && _engine->config->persist) {
        _engine->config->persist();
    }
    events_flush();
    _modules_start();
    _connect_step();
    _exec_step();
    if (!_running()) {
        return _EXIT_OK;
    }
    cmdline_unknown_report();
    _init_session = console_session_create("init");
    if (!_init_session) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the init session");
    } else {
        _init_session_id.store(console_session_id_get(_init_session));
        client_session_set(_init_session);
        client_commands_session_attach(_init_session);
        _output_relay_listen();
        commands_scripts_load(_init_session, "client");
    }
    if (file_exists("scripts/init.lua")) {
        if (!_init_session || !console_session_execute(_init_session, "run('init')")) {
            logger_log(LOG_ERROR, _TAG, "Failed to run scripts/init.lua");
        }
    }
    return _EXIT_OK;
}

void *_startup_main(void *) {
    int result = _app_start();
    if (result != 0 && _graphics) {
        graphics_quit_request(_graphics);
    }
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

// ---- the two paths

int _headless_run() {
    int result = _app_start();
    if (result != 0) {
        return result;
    }
    if (_join_failed_check()) {
        return _EXIT_JOIN;
    }
    app_t *app = _app.load();
    if (app && _running()) {
        _text_console_started = true;
        if (text_console_init(app->console, _engine->cmdline)) {
            client_commands_session_attach(text_console_session());
        }
    }
    logger_log(LOG_INFO, _TAG, "Starting main loop (headless=%s)", "true");
    _tick_previous_us = time_monotonic_us_get();
    if (!app) {
        return _EXIT_OK;
    }
    _signal_check(); // a signal during the start ends the loop before it runs
    int exit_code = _EXIT_OK;
    while (app->running.load() != 0) {
        _signal_check();
        if (_join_failed_check()) {
            exit_code = _EXIT_JOIN;
        }
        _session_end_check();
        if (app->running.load() == 0) {
            break;
        }
        text_console_loop();
        _frame_tick();
    }
    _signal_check();
    return exit_code;
}

int _windowed_run() {
    window_assets_folder_set(app_base_assets_folder(_engine));
    _graphics = graphics_init();
    if (!_graphics) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize graphics");
        return _EXIT_GRAPHICS;
    }
    const shell_modules_t *modules = shell_modules_get();
    if (modules->ui_init && !modules->ui_init(_graphics)) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize the UI");
        return _EXIT_GRAPHICS;
    }
    // The plug-ins are started by the application start and receive the client context then.
    if (modules->ui_plugin_context_get) {
        plugins_client_context_set(modules->ui_plugin_context_get());
    }
    if (_has("connect") && !_name_missing() && modules->ui_session_pending_set) {
        modules->ui_session_pending_set(true, nullptr);
    }
    // The launch waits for the UI, which listens from its start: what the launcher tells of the server's start and
    // of its failure reaches the window (a launch made before could fail unheard and leave the plain menu).
    if (_has("launch")) {
        _launch_step();
    }
    if (modules->renderer_init && !modules->renderer_init(_graphics)) {
        logger_log(LOG_WARN, _TAG, "Failed to initialize the world renderer");
    }
    _audio_started = audio_init();
    if (!_audio_started) {
        logger_log(LOG_WARN, _TAG, "Failed to initialize audio (running silent)");
    }
    // Every host table is installed now: an empty slot is a service the client would silently lack.
    shell_hosts_check();
    _startup_thread = thread_create(_startup_main, nullptr);
    if (!_startup_thread) {
        logger_log(LOG_ERROR, _TAG, "Failed to start the startup thread");
        return _EXIT_THREAD;
    }
    logger_log(LOG_INFO, _TAG, "Starting main loop (headless=%s)", "false");
    _tick_previous_us = time_monotonic_us_get();
    uint64_t frames = 0;
    for (;;) {
        if (!graphics_frame(_graphics)) {
            break;
        }
        ++frames;
        _signal_check();
        _frame_tick();
    }
    _signal_check();
    // However the loop ended (the window closed, /quit, a signal), the client leaves the local server's game and the
    // server saves while the start-up thread is joined and the client tears down.
    launcher_server_stop_begin();
    logger_log(LOG_INFO, _TAG, "Main loop ended after %llu frame(s)", static_cast<unsigned long long>(frames));
    int result = _EXIT_OK;
    void *thread_result = nullptr;
    if (thread_join(_startup_thread, &thread_result)) {
        result = static_cast<int>(reinterpret_cast<intptr_t>(thread_result));
    }
    _startup_thread = nullptr;
    return result;
}

// Answers --help and --version from the command line alone, before anything boots: they only print, so no log,
// configuration file or folder is made and no folder's mode changes. The options listed are the engine's, the
// plug-in host's, the program's and those of the configuration keys the client registers itself (plug-ins' and
// the window's keys appear in the configuration file once they have run). False when the command line asks for
// neither, and the program then starts as usual.
bool _info_answer(int argc, char **argv) {
    cmdline_iface_t *options = cmdline_info_asked(argc, argv) ? cmdline_init() : nullptr;
    if (!options) {
        return false;
    }
    engine_options_register();
    plugins_options_register();
    _options_register();
    client_identity_options_register();
    locale_option_register();
    cmdline_parse(argc, argv);
    const bool help = options->has("help");
    const bool version = options->has("version");
    if (help || version) {
        cmdline_print_header();
        if (help) {
            cmdline_print_help();
        }
    }
    cmdline_shutdown();
    // What the parse had to say about bad options goes to standard error, not to any log file.
    logger_emergency_flush();
    return help || version;
}

int _run(int argc, char **argv) {
    // The folders the start makes (the logs, the worlds) are the player's alone; the mode of a folder that already
    // stands, the current one above all, is left as it is.
    const mode_t umask_before = umask(077);
    _engine = app_engine_init(argc, argv, ENGINE_HOST_CLIENT);
    if (!_engine) {
        umask(umask_before);
        logger_log(LOG_ERROR, _TAG, "Failed to initialize engine");
        return _EXIT_ENGINE;
    }
    // The configuration holds the player's UUID, his credential on every server, and the stored server
    // passwords: the file is the player's alone.
    config_file_mode_set(0600);
    _options_register();
    cmdline_parse(argc, argv);
    if (_has("password")) {
        // The value itself is never logged.
        logger_log(LOG_WARN, _TAG, "--password on the command line can be read by other users of this computer");
    }
    // --help and --version only print: they need no window, so they work without a display too.
    _headless = _has("headless") || _has("version") || _has("help");
    _worlds_started = worlds_init(_get("worlds-dir"), 0);
    umask(umask_before);
    if (!_worlds_started) {
        logger_log(LOG_WARN, _TAG, "Failed to initialize the worlds folder");
    }
    client_identity_keys_register();
    _view_install();
    _join_watch_begin();
    if (_headless && _has("launch") && !_has("help") && !_has("version") && !_launch_step()) {
        return _EXIT_JOIN;
    }
    return _headless ? _headless_run() : _windowed_run();
}

void _shutdown(int exit_code, int argc, char **argv) {
    const shell_modules_t *modules = shell_modules_get();
    launcher_server_stop_begin();
    for (uint64_t &listener : _join_listeners) {
        if (listener) {
            events_unlisten(listener);
            listener = 0;
        }
    }
    // The player sees the window go at once; the teardown behind it frees memory and waits for worker threads.
    if (_graphics) {
        window_hide(graphics_window_get(_graphics));
    }
    if (_exec_session || _init_session || _exec_output_listener) {
        client_commands_session_detach(_exec_session);
        client_commands_session_detach(_init_session);
        events_flush();
        if (_exec_output_listener) {
            events_unlisten(_exec_output_listener);
            _exec_output_listener = 0;
        }
        _exec_session_id.store(0);
        _init_session_id.store(0);
        if (_exec_session) {
            console_session_destroy(_exec_session);
            _exec_session = nullptr;
        }
        if (_init_session) {
            client_session_set(nullptr);
            console_session_destroy(_init_session);
            _init_session = nullptr;
        }
    }
    if (_text_console_started) {
        client_commands_session_detach(text_console_session());
        text_console_shutdown();
        _text_console_started = false;
    }
    client_slash_shutdown();
    client_commands_shutdown();
    if (modules->renderer_shutdown && _graphics) {
        modules->renderer_shutdown();
    }
    if (_audio_started) {
        audio_shutdown();
        _audio_started = false;
    }
    if (modules->ui_shutdown && _graphics) {
        modules->ui_shutdown();
    }
    if (_graphics) {
        graphics_shutdown();
        _graphics = nullptr;
    }
    launcher_server_kill();
    if (modules->client_bindings_shutdown) {
        modules->client_bindings_shutdown();
    }
    client_view_set(nullptr);
    if (_network) {
        client_network_destroy(_network);
        _network = nullptr;
    }
    if (_worlds_started) {
        worlds_shutdown();
        _worlds_started = false;
    }
    if (app_t *app = _app.exchange(nullptr)) {
        app_shutdown(app);
    }
    // A staged build replaces the install only when the player quits, not when a signal ends the program.
    if (_signal_received != 0) {
        updater_relaunch_hold();
    }
    if (modules->updater_relaunch) {
        modules->updater_relaunch(argc, argv);
    }
    if (modules->updater_shutdown) {
        modules->updater_shutdown();
    }
    if (_engine) {
        app_engine_shutdown(_engine);
        _engine = nullptr;
    }
    if (exit_code != _EXIT_OK) {
        logger_emergency_flush();
    }
    mem_leaks_dump();
}

} // namespace

int main(int argc, char **argv) {
    print_set_line_buffered();
    if (_info_answer(argc, argv)) {
        mem_leaks_dump();
        return _EXIT_OK;
    }
    _signals_install();
    int exit_code = _run(argc, argv);
    _shutdown(exit_code, argc, argv);
    return exit_code;
}
