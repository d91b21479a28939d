// The dedicated server program: boots the engine and the application stage, opens (or creates) the world,
// opens the player records, starts the networking, reports ready, runs the stdin console and the start-up
// script, and waits until something clears the application's running flag (quit(), /quit, SIGINT or
// SIGTERM, or an empty server past "server.empty_shutdown_seconds"). Shutdown always runs the same order,
// whatever step failed, and the exit code names the step that failed.
// A signal during the start ends it between two steps; a second SIGINT or SIGTERM ends the program at
// once, without waiting for the shutdown under way.
//
// --help and --version are answered from the command line before anything starts (no log, no file).
//
// Exit codes: 0 normal end (also after --help or --version), 1 engine, 2 application, 3 networking, 4 world,
// 5 world service, 6 simulation.
#include "app/app.h"
#include "app/plugins.h"
#include "console/assets.h"
#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "console/text_console.h"
#include "content/registries.h"
#include "content/registry.h"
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
#include "engine/platform/uuid.h"
#include "net/packet.h"
#include "server/actions_bindings.h"
#include "server/climate_bindings.h"
#include "server/join_policy.h"
#include "server/players.h"
#include "server/save_file.h"
#include "server/server_bindings.h"
#include "server/server_commands.h"
#include "server/server_network.h"
#include "server/simulation.h"
#include "server/weather_service.h"
#include "server/world_service.h"
#include "server/worlds_bindings.h"
#include "world/climate.h"
#include "world/worlds.h"

#include "rapidjson/writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const char *const _TAG = "Server";

enum : int {
    _EXIT_OK = 0,
    _EXIT_ENGINE = 1,
    _EXIT_APP = 2,
    _EXIT_NETWORK = 3,
    _EXIT_WORLD = 4,
    _EXIT_WORLD_SERVICE = 5,
    _EXIT_SIMULATION = 6,
};

constexpr uint32_t _IDLE_SLEEP_MS = 50;
// The shutdown lets the stdin session finish the lines typed before the quit, for as long as they
// keep finishing. A line that has run this long by then is interrupted, so that a script that never
// ends cannot hold the stop up.
constexpr uint64_t _CONSOLE_STUCK_MS = 750;
// A line still running this long after its interruption was not reached by it (it waits inside a native
// call): the shutdown goes on and the console's own shutdown abandons it.
constexpr uint64_t _CONSOLE_GIVE_UP_MS = 750;
constexpr uint32_t _CONSOLE_SETTLE_POLL_MS = 5;
// Slots of the dimension registry.
constexpr uint32_t _DIMENSION_SLOTS = 65536;
// The loading steps clients see while the server starts.
constexpr uint16_t _LOADING_STEPS = 3;

engine_t *_engine;
app_t *_app;
server_network_t *_network;
console_session_t *_autorun;
uint64_t _autorun_listener;
uint64_t _disconnect_listener;
bool _console_initialized; // text_console_init ran: text_console_shutdown undoes it
bool _console_running;     // and made its session: the main loop reads keys
bool _players_open;
bool _worlds_started;
bool _world_service_started;
bool _simulation_started;
bool _world_created;        // the world was made by this start rather than loaded
uint64_t _start_ms;         // when main began, for the time the start took
uint64_t _start_tick;       // the world tick the start read from the level file
uint64_t _save_errors_from; // the logger's error count when the shutdown began to save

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
    // The program that relays this server's output (the client's launcher) may end first: a write to its pipe then
    // fails instead of ending the server, which goes on with its stop and saves its world. Likewise a write past the
    // file size limit (ulimit -f) fails with EFBIG and is told like a full disk, instead of ending the server.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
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

// ---- what the terminal shows
//
// A person running the server sees a few lines on standard output: the version, the world, the spawn
// area's progress, the address, "ready", and at the end that the world was saved and the server stopped.
// With --verbose every log line reaches standard output anyway, so these lines are not printed twice.

bool _terminal_quiet() {
    return _engine && _engine->logger && _engine->logger->is_verbose && _engine->logger->is_verbose();
}

void _terminal_line(const char *text) {
    if (!_terminal_quiet()) {
        text_console_print(text);
    }
}

// A damaged file, told by its reader (server/save_file.h): one line on the terminal. Paths may hold any byte
// a file name can, so control characters are shown escaped.
void _damage_notice(const char *line) {
    char *shown = string_controls_escape_alloc(line);
    _terminal_line(shown ? shown : line);
    mem_free(shown);
}

// One line for the log (info, tag "Server") and the terminal.
void _say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _say(const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    int length = vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    logger_log(LOG_INFO, _TAG, "%s", text);
    _terminal_line(text);
}

// A progress line: rewritten in place on a terminal, where the last one ends the line; elsewhere (a pipe,
// a file) only the last one is printed.
void _terminal_progress(const char *text, bool last) {
    if (_terminal_quiet()) {
        return;
    }
    if (isatty(STDOUT_FILENO)) {
        printf("\r%s%s", text, last ? "\n" : "");
        fflush(stdout);
    } else if (last) {
        print_line(stdout, text);
    }
}

// Why the start failed, on standard error: the last error lines of the log and where the log is. Names and
// paths in them may come from files or players, so control characters are shown escaped.
void _start_failure_print(int exit_code, const char *log_path) {
    fprintf(stderr, "The server could not start (exit code %d):\n", exit_code);
    char *errors = logger_errors_recent_alloc();
    for (char *line = errors; line && *line;) {
        char *end = strchr(line, '\n');
        if (end) {
            *end = '\0';
        }
        if (char *shown = string_controls_escape_alloc(line)) {
            fprintf(stderr, "  %s\n", shown);
            mem_free(shown);
        }
        line = end ? end + 1 : nullptr;
    }
    mem_free(errors);
    if (log_path && log_path[0]) {
        fprintf(stderr, "The log is %s\n", log_path);
    }
    fflush(stderr);
}

// One info line with the number of definitions in each content registry, in place of a line per
// definition (those are at debug level).
void _content_summary_log() {
    registries_t *registries = registries_instance_get();
    if (!registries || !registries->iterate) {
        return;
    }
    std::string summary;
    registries->iterate(
        [](registry_t *registry, void *user) {
            std::string &text = *static_cast<std::string *>(user);
            uint32_t count = registry_count(registry);
            if (count == 0) {
                return;
            }
            text += text.empty() ? "" : ", ";
            text += std::to_string(count) + " " + registry_type_name(registry);
        },
        &summary);
    logger_log(LOG_INFO, _TAG, "Registered content: %s", summary.empty() ? "none" : summary.c_str());
}

config_meta_t _meta(double min = 0.0, double max = 0.0) {
    config_meta_t meta;
    memset(&meta, 0, sizeof(meta));
    meta.min = min;
    meta.max = max;
    meta.step = max > min ? 1.0 : 0.0;
    return meta;
}

enum class _key_kind_t { integer, boolean, text, json };

// The server's configuration keys. Every key but the JSON ones is also a command-line option (its name
// with '_' as '-'), which --help lists.
struct _key_t {
    _key_kind_t kind;
    const char *key;
    int64_t number;   // default of an integer or boolean key
    const char *text; // default of a text or JSON key
    const char *description;
    double min, max;
};

constexpr _key_t _KEYS[] = {
    {_key_kind_t::text, "server.name", 0, "Holmgar Server", "Server name", 0, 0},
    {_key_kind_t::text, "server.address", 0, "0.0.0.0", "Server address to bind to", 0, 0},
    {_key_kind_t::integer, "server.port", PACKET_DEFAULT_PORT, nullptr, "Server port to bind to", 1, 65535},
    {_key_kind_t::text, "server.description", 0, "", "Server description", 0, 0},
    {_key_kind_t::boolean, "server.discoverable", 1, nullptr, "Whether the server is discoverable on the local network",
     0, 0},
    {_key_kind_t::integer, "server.max_players", 16, nullptr, "Maximum number of players allowed on the server", 1,
     1000},
    {_key_kind_t::text, "server.motd", 0, "", "Message of the day displayed to players on join", 0, 0},
    {_key_kind_t::text, "server.password", 0, "", "Password required to join the server (empty for no password)", 0, 0},
    {_key_kind_t::json, "server.whitelist", 0, "[]", "List of whitelisted player IDs allowed to join the server", 0, 0},
    {_key_kind_t::json, "server.banlist", 0, "[]", "List of banned player IDs not allowed to join the server", 0, 0},
    {_key_kind_t::json, "server.ops", 0, "[]", "List of operator player IDs with elevated privileges", 0, 0},
    {_key_kind_t::text, "server.icon", 0, "", "URL of the server icon displayed in the server list (PNG)", 0, 0},
    {_key_kind_t::integer, "server.tick_rate", 20, nullptr, "Simulation tick rate advertised to clients", 1, 120},
    {_key_kind_t::integer, "server.spawn_pregen_radius", 2, nullptr,
     "Chunk radius around spawn pre-generated at startup before the server reports ready (0 = spawn chunk only)", 0,
     32},
    {_key_kind_t::integer, "server.height_threads", 0, nullptr,
     "Worker threads for the far-terrain height summaries the client's LOD is built from (0 = auto: a quarter of the "
     "cores, at least 2). Its own lane so a teleport's thousand new regions cannot starve the chunks the player is "
     "standing in — raise it when the distant terrain fills in slowly, lower it when nearby chunks arrive late",
     0, 64},
    {_key_kind_t::integer, "server.chunk_evict_radius", 3, nullptr,
     "Chunk radius around each player kept resident; settled, saved chunks beyond it are evicted from memory and "
     "reloaded from disk on demand (0 = never evict)",
     0, 64},
    {_key_kind_t::integer, "server.empty_shutdown_seconds", 0, nullptr,
     "Shut down after this many seconds with no player connected (0 = never). The client sets it on the "
     "singleplayer server it forks, so a crashed client can never leave one ticking the world behind it",
     0, 0},
    {_key_kind_t::integer, "world.seed", 0, nullptr,
     "Seed used only when creating the world (--world.seed); ignored once world.json has one, random if unset", 0, 0},
    {_key_kind_t::text, "world.name", 0, "",
     "Display name used only when creating the world (--world.name, any UTF-8); defaults to the folder key", 0, 0},
    {_key_kind_t::text, "world", 0, "default", "FOLDER of the world to load on server start (its key: a-z A-Z 0-9 _ -)",
     0, 0},
};

void _config_keys_register() {
    for (const _key_t &key : _KEYS) {
        config_meta_t meta = _meta(key.min, key.max);
        switch (key.kind) {
        case _key_kind_t::integer:
            config_int_register(key.key, key.number, key.description, meta);
            break;
        case _key_kind_t::boolean:
            config_bool_register(key.key, key.number != 0, key.description, meta);
            break;
        case _key_kind_t::text:
            config_string_register(key.key, key.text, key.description, meta);
            break;
        case _key_kind_t::json:
            config_json_register(key.key, key.text, key.description, meta);
            break;
        }
    }
}

// The program's own options, registered in the order the start registers them.
void _program_options_register() {
    worlds_cmdline_register();
    cmdline_register(0, "op", "Grant operator privileges to a player (name or UUID) for this session", true, false);
    cmdline_register(0, "no-console", "Do not start the interactive stdin console", false, false);
}

// Answers --help and --version from the command line alone, before anything boots: nothing is logged
// and no file or folder is made. The options listed are the engine's, the plug-in host's, the program's
// and its configuration keys' (plug-ins' own keys appear once they are loaded, in the configuration
// file). False when the command line asks for neither, and the program then starts as usual.
bool _info_answer(int argc, char **argv) {
    cmdline_iface_t *options = cmdline_info_asked(argc, argv) ? cmdline_init() : nullptr;
    if (!options) {
        return false;
    }
    engine_options_register();
    plugins_options_register();
    _program_options_register();
    for (const _key_t &key : _KEYS) {
        if (key.kind == _key_kind_t::json) {
            continue;
        }
        char option[CMDLINE_NAME_MAX + 1];
        string_copy(option, key.key, sizeof(option));
        for (char *c = option; *c; ++c) {
            *c = *c == '_' ? '-' : *c;
        }
        cmdline_register(0, option, key.description, true, false);
    }
    cmdline_parse(argc, argv);
    bool help = options->has("help");
    bool version = options->has("version");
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

// Registers the server's tick point, starts the application stage and its configuration keys. 0, or the
// exit code of a failed application stage.
int _app_start() {
    // Registered before the plug-ins start, so that they can attach to it.
    hooks_point_register("tick.server.tick");
    _app = app_init(_engine);
    if (!_app) {
        return _EXIT_APP;
    }
    _signal_app.store(_app);
    _config_keys_register();
    // The password never reaches the file in the clear: a plain value is replaced by its hash first.
    join_policy_password_secure();
    _engine->config->persist();
    events_flush();
    _content_summary_log();
    return 0;
}

bool _worlds_find(const char *key, world_entry_t **out) {
    world_entry_t **list = worlds_list();
    for (uint64_t i = 0; list && list[i]; ++i) {
        if (string_equals(list[i]->key, key)) {
            *out = list[i];
            return true;
        }
    }
    return false;
}

// Checks that every file and folder the world's start reads or writes opens as it will be used, before the start
// changes anything of the world on disk (keeps a damaged file aside, compacts a record log, writes a record): the
// world folder (level.json is replaced there), the level file, the players folder and its records, and the files of
// every dimension. Each one that does not is told at error level, naming it and why; false when any did not.
bool _world_files_check(const world_entry_t *world) {
    const std::string folder = world->path;
    bool ok = save_file_folder_check(_TAG, folder.c_str());
    ok = save_file_open_check(_TAG, (folder + "/level.json").c_str(), false) && ok;
    const std::string players = folder + "/players";
    if (save_file_folder_check(_TAG, players.c_str())) {
        std::vector<std::array<char, FILE_NAME_SLOT_SIZE>> names(PLAYERS_LOAD_MAX);
        auto *slots = reinterpret_cast<char(*)[FILE_NAME_SLOT_SIZE]>(names.data());
        const uint32_t count = file_dir_files_list(players.c_str(), ".json", slots, PLAYERS_LOAD_MAX);
        for (uint32_t i = 0; i < count; ++i) {
            ok = save_file_open_check(_TAG, (players + "/" + slots[i]).c_str(), false) && ok;
        }
    } else {
        ok = false;
    }
    return world_service_files_check(world) && ok;
}

// Opens the configured world, creating it when missing, and its player records. False (logged) when it
// cannot be done, with the exit code: that of the world, or of the world service for player records that are
// there but cannot be read.
bool _world_open(int *exit_code) {
    *exit_code = _EXIT_WORLD;
    const char *folder = _engine->cmdline->get("worlds-dir");
    // New worlds come from the template asset, and named dimensions from their definitions.
    world_service_assets_source_install();
    if (!worlds_init(folder, 1)) {
        logger_log(LOG_ERROR, _TAG, "Failed to open the world");
        return false;
    }
    _worlds_started = true;
    char *key = config_string_get("world");
    if (!key || !key[0]) {
        mem_free(key);
        logger_log(LOG_ERROR, _TAG, "No world configured");
        logger_log(LOG_ERROR, _TAG, "Failed to open the world");
        return false;
    }
    world_entry_t *entry = nullptr;
    if (!_worlds_find(key, &entry)) {
        bool seed = _engine->cmdline->has("world.seed");
        const char *name = _engine->cmdline->get("world.name");
        bool named = _engine->cmdline->has("world.name") && name && name[0];
        json_document_t overrides = json_document_make();
        overrides.SetObject();
        if (seed) {
            overrides.AddMember("seed", json_value_t(static_cast<int64_t>(config_int_get("world.seed"))),
                                overrides.GetAllocator());
        }
        if (named) {
            char *display = config_string_get("world.name");
            overrides.AddMember("name", json_value_t(display ? display : name, overrides.GetAllocator()),
                                overrides.GetAllocator());
            mem_free(display);
        }
        if (worlds_create(key, seed || named ? &overrides : nullptr)) {
            _world_created = _worlds_find(key, &entry);
        }
    }
    mem_free(key);
    if (!entry || !worlds_open(entry)) {
        logger_log(LOG_ERROR, _TAG, "Failed to open the world");
        return false;
    }
    _say(_world_created ? "Created the new world '%s' in %s" : "Opened the world '%s' in %s", entry->key, entry->path);
    if (!_world_files_check(entry)) {
        logger_log(LOG_ERROR, _TAG, "Failed to open the world's files");
        *exit_code = _EXIT_WORLD_SERVICE;
        return false;
    }
    if (!players_init(entry->path)) {
        logger_log(LOG_ERROR, _TAG, "Failed to open the world's player records");
        *exit_code = _EXIT_WORLD_SERVICE;
        return false;
    }
    _players_open = true;
    return true;
}

void _dimensions_register() {
    world_entry_t *world = worlds_get();
    registries_t *registries = registries_instance_get();
    if (!world || !registries) {
        return;
    }
    registry_t *registry = registries->add("dimension", _DIMENSION_SLOTS, nullptr);
    for (uint64_t i = 0; registry && i < world->dim_count; ++i) {
        if (world->dims[i].definition) {
            registry_register(registry, world->dims[i].definition, nullptr);
        }
    }
    logger_log(LOG_INFO, _TAG, "Registered %zu dimension(s)", static_cast<size_t>(world->dim_count));
}

// The configured integer, or the fallback when it lies outside lo..hi.
int64_t _int_or(const char *key, int64_t lo, int64_t hi, int64_t fallback) {
    int64_t value = config_int_get(key);
    return value < lo || value > hi ? fallback : value;
}

// The world service's request callbacks, in the networking's form (with its user pointer).
void _chunk_request(const uint8_t player_uuid[16], uint16_t dimension, int32_t x, int32_t y, int32_t z, void *) {
    world_service_chunk_request(player_uuid, dimension, x, y, z);
}

void _height_request(const uint8_t player_uuid[16], uint16_t dimension, int32_t region_x, int32_t region_z, void *) {
    world_service_height_request(player_uuid, dimension, region_x, region_z);
}

bool _move_validate(const uint8_t player_uuid[16], packet_player_move_t *move, void *) {
    return world_service_player_move_validate(player_uuid, move);
}

void _block_action(const uint8_t player_uuid[16], uint16_t dimension, const packet_block_action_t *action,
                   uint8_t god_mode, void *) {
    world_service_block_action(player_uuid, dimension, action, god_mode);
}

void _layer_action(const uint8_t player_uuid[16], uint16_t dimension, const packet_layer_action_t *action,
                   uint8_t god_mode, void *) {
    world_service_layer_action(player_uuid, dimension, action, god_mode);
}

void _edit_refused(const uint8_t player_uuid[16], uint16_t dimension, int32_t x, int32_t y, int32_t z, void *) {
    world_service_cell_resync(player_uuid, dimension, x, y, z);
}

void _item_use(const uint8_t player_uuid[16], uint16_t dimension, const packet_item_use_t *use, uint8_t god_mode,
               const double position[3], void *) {
    if (position) {
        world_service_item_use(player_uuid, dimension, use, god_mode, position[0], position[1], position[2]);
    }
}

void _item_place(const uint8_t player_uuid[16], uint16_t dimension, const packet_item_place_t *place, uint8_t god_mode,
                 void *) {
    world_service_item_place(player_uuid, dimension, place, god_mode);
}

// The cell of a dropped stack within reach of the player, for the networking's reach check of a pickup.
bool _item_locate(uint16_t dimension, uint32_t item_id, const double near[3], int32_t cell[3], void *) {
    // Twelve blocks to a cell's centre: thirteen cells on every axis around the player's cell.
    constexpr int32_t radius = 13;
    const int32_t at[3] = {static_cast<int32_t>(std::floor(near[0])), static_cast<int32_t>(std::floor(near[1])),
                           static_cast<int32_t>(std::floor(near[2]))};
    dropped_item_t nearby[64];
    dropped_item_t *stacks = nearby;
    uint64_t capacity = 64;
    bool found = false;
    for (int attempt = 0; attempt < 2 && !found; ++attempt) {
        uint64_t matched = world_service_items_near(dimension, at[0], at[1], at[2], radius, stacks, capacity);
        for (uint64_t i = 0; i < matched && i < capacity && !found; ++i) {
            if (stacks[i].id == item_id) {
                cell[0] = stacks[i].x;
                cell[1] = stacks[i].y;
                cell[2] = stacks[i].z;
                found = true;
            }
        }
        // A pile larger than the first look: once more with room for all of it.
        if (found || matched <= capacity || stacks != nearby) {
            break;
        }
        stacks = static_cast<dropped_item_t *>(mem_alloc(matched * sizeof(dropped_item_t)));
        if (!stacks) {
            stacks = nearby;
            break;
        }
        capacity = matched;
    }
    if (stacks != nearby) {
        mem_free(stacks);
    }
    return found;
}

void _item_pickup(const uint8_t player_uuid[16], uint16_t dimension, uint32_t item_id, uint8_t hand, uint32_t count,
                  void *) {
    world_service_item_pickup(player_uuid, dimension, item_id, hand, count);
}

void _entity_interact(const uint8_t player_uuid[16], uint16_t dimension, const packet_block_entity_interact_t *body,
                      uint8_t, void *) {
    world_service_block_entity_interact(player_uuid, dimension, body);
}

void _physics_query(const uint8_t player_uuid[16], uint16_t dimension, int32_t x, int32_t y, int32_t z, void *) {
    world_service_block_physics_query(player_uuid, dimension, x, y, z);
}

bool _network_start() {
    server_network_config_t config;
    memset(&config, 0, sizeof(config));
    char *address = config_string_get("server.address");
    char *name = config_string_get("server.name");
    char *description = config_string_get("server.description");
    char *icon = config_string_get("server.icon");
    config.port = static_cast<uint16_t>(_int_or("server.port", 1, 65535, PACKET_DEFAULT_PORT));
    config.address = address;
    config.name = name;
    config.description = description;
    config.icon = icon;
    config.max_players = static_cast<uint16_t>(_int_or("server.max_players", 1, 65535, 16));
    config.discoverable = config_bool_get("server.discoverable") ? 1 : 0;
    int64_t rate = config_int_get("server.tick_rate");
    config.tick_rate = static_cast<uint32_t>(rate <= 0 ? 20 : rate);
    config.authenticate = join_policy_authenticate;
    config.chunk_request = _chunk_request;
    config.height_request = _height_request;
    config.move_validate = _move_validate;
    config.block_action = _block_action;
    config.layer_action = _layer_action;
    config.edit_refused = _edit_refused;
    config.item_use = _item_use;
    config.item_place = _item_place;
    config.item_pickup = _item_pickup;
    config.item_locate = _item_locate;
    config.entity_interact = _entity_interact;
    config.physics_query = _physics_query;
    config.godmode = join_policy_godmode;
    config.rename = join_policy_rename;
    config.player_ready = join_policy_player_ready;
    config.inventory_set = server_inventory_set_apply;
    config.command_request = server_commands_net_request;
    config.command_run = server_commands_net_run;
    config.is_operator = join_policy_is_op;

    world_entry_t *world = worlds_get();
    double spawn[3] = {0.0, 0.0, 0.0};
    if (world && world->dim_count > 0) {
        config.spawn_dimension = join_policy_spawn_resolve(world, spawn);
    }
    config.spawn_x = spawn[0];
    config.spawn_y = spawn[1];
    config.spawn_z = spawn[2];
    const char *uuid_text = world ? worlds_uuid_get(world) : nullptr;
    uuid_t world_uuid;
    if (uuid_text && uuid_parse(uuid_text, &world_uuid)) {
        memcpy(config.world_uuid, world_uuid.bytes, 16);
    } else {
        logger_log(LOG_WARN, _TAG, "World has no identity uuid; client caches key by address");
    }
    climate_weather_salt_set(config.world_uuid);
    // The saved world time (read by the start): the simulation sets the tick only once the spawn area is ready,
    // and a player may join before that.
    config.world_tick = _start_tick;
    config.dimension_count = world ? static_cast<uint16_t>(std::min<uint64_t>(world->dim_count, 65535)) : 0;

    _network = server_network_create(&config);
    mem_free(name);
    mem_free(description);
    mem_free(icon);
    if (!_network) {
        mem_free(address);
        return false;
    }
    join_policy_init(_network, world);
    // The networking logs the same; the terminal line says it in a person's words.
    char text[160];
    snprintf(text, sizeof(text), "Listening on %s port %u (TCP and UDP)%s", address ? address : "0.0.0.0",
             static_cast<unsigned>(config.port), config.discoverable ? ", discoverable on the local network" : "");
    mem_free(address);
    _terminal_line(text);
    return true;
}

void _autorun_output_handle(const event_t *event, void *user) {
    (void)user;
    console_output_event_t header;
    const char *text = nullptr;
    if (!console_output_event_read(event, &header, &text)) {
        return;
    }
    console_session_t *session = _autorun;
    if (session && header.session_id == console_session_id_get(session)) {
        text_console_print(text);
    }
}

void _autorun_start() {
    _autorun = console_session_create("autorun");
    if (!_autorun) {
        logger_log(LOG_WARN, _TAG, "Failed to create the autorun session");
        return;
    }
    uint32_t output = events_type_register("console:output");
    if (output != EVENTS_TYPE_INVALID) {
        _autorun_listener = events_listen(output, _autorun_output_handle, nullptr);
    }
    commands_scripts_load(_autorun, "server");
    if (file_exists("scripts/init.lua")) {
        logger_log(LOG_INFO, _TAG, "Running scripts/init.lua");
        if (!console_session_execute(_autorun, "run('init')")) {
            logger_log(LOG_WARN, _TAG, "Failed to run scripts/init.lua");
        }
    }
}

// A new world's spawn area is generated; a loaded world's is mostly read back from its save (what is
// missing is generated).
const char *_spawn_verb() {
    return _world_created ? "Generating" : "Preparing";
}

// Progress of the spawn pre-generation, for the clients' loading screens and the log: every call up to 20
// chunks, about every 5 % above.
void _pregen_progress(uint64_t done, uint64_t total, void *user) {
    server_network_t *network = static_cast<server_network_t *>(user);
    if (total == 0) {
        server_network_progress_set(network, "base:loading.generating_spawn", 1.0f);
        return;
    }
    if (total > 20 && done != total && done % (total / 20) != 0) {
        return;
    }
    float fraction = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
    server_network_progress_set(network, "base:loading.generating_spawn", fraction);
    char text[128];
    snprintf(text, sizeof(text), "%s the spawn area: %llu/%llu chunks (%d%%)", _spawn_verb(),
             static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
             static_cast<int>(fraction * 100.0f));
    logger_log(LOG_INFO, _TAG, "%s", text);
    _terminal_progress(text, done == total);
}

// Starts everything after the application stage; the exit code of the step that failed, else 0. A quit
// during start-up skips the steps that remain.
int _server_start(const char *op_grant) {
    join_policy_operator_grant(op_grant);
    if (!_running()) {
        return _EXIT_OK;
    }
    join_policy_access_lists_check();
    int open_failure = _EXIT_OK;
    if (!_world_open(&open_failure)) {
        return open_failure;
    }
    // The saved world time, read now: the network hands it to a player who joins before the simulation starts. A
    // level file that is there but cannot be read stops the start, as the world's other files do: going on would
    // set the world's time back and write over it.
    if (!simulation_start_tick_load(worlds_get(), &_start_tick)) {
        logger_log(LOG_ERROR, _TAG, "Failed to read the world's level file");
        return _EXIT_WORLD_SERVICE;
    }
    _dimensions_register();
    // A client may join as soon as the networking listens: his spawn waits for the world service below.
    join_policy_spawn_hold(true);
    if (!_network_start()) {
        logger_log(LOG_ERROR, _TAG, "Failed to start server networking");
        return _EXIT_NETWORK;
    }
    uint32_t disconnected = events_type_register("net:client_disconnected");
    if (disconnected != EVENTS_TYPE_INVALID) {
        _disconnect_listener = events_listen(disconnected, join_policy_client_disconnected, nullptr);
    }
    server_network_loading_set(_network, 1, _LOADING_STEPS, "base:loading.preparing_world");
    if (!_running()) {
        return _EXIT_OK;
    }
    world_entry_t *world = worlds_get();
    const bool serving = world_service_init(world, _network);
    join_policy_spawn_hold(false);
    if (!serving) {
        logger_log(LOG_ERROR, _TAG, "Failed to start the world/chunk service");
        return _EXIT_WORLD_SERVICE;
    }
    _world_service_started = true;
    if (!_running()) {
        return _EXIT_OK;
    }
    double spawn[3] = {0.0, 0.0, 0.0};
    uint16_t spawn_dimension = world && world->dim_count > 0 ? join_policy_spawn_resolve(world, spawn) : 0;
    int64_t radius = config_int_get("server.spawn_pregen_radius");
    server_network_loading_set(_network, 2, _LOADING_STEPS, "base:loading.generating_spawn");
    if (world && world->dim_count > 0) {
        world_service_position_t position = {spawn[0], spawn[1], spawn[2]};
        _say("%s the spawn area: %lld chunk(s) around (%.0f, %.0f, %.0f)", _spawn_verb(),
             static_cast<long long>((2 * radius + 1) * (2 * radius + 1) * (2 * radius + 1)), spawn[0], spawn[1],
             spawn[2]);
        world_service_spawn_pregenerate(spawn_dimension, &position, static_cast<int32_t>(radius), _pregen_progress,
                                        _network);
    }
    if (!_running()) {
        return _EXIT_OK;
    }
    if (!weather_service_init(_network)) {
        logger_log(LOG_WARN, _TAG, "Failed to start the weather service");
    }
    if (!worlds_commands_register()) {
        logger_log(LOG_WARN, _TAG, "Failed to register some Worlds console commands");
    }
    if (!climate_commands_register()) {
        logger_log(LOG_WARN, _TAG, "Failed to register some Climate console commands");
    }
    if (!actions_commands_register()) {
        logger_log(LOG_WARN, _TAG, "Failed to register some Actions console commands");
    }
    int64_t rate = config_int_get("server.tick_rate");
    server_network_loading_set(_network, 3, _LOADING_STEPS, "base:loading.starting_sim");
    if (!simulation_init(world, _network, static_cast<uint32_t>(rate <= 0 ? 20 : rate))) {
        logger_log(LOG_ERROR, _TAG, "Failed to start the simulation");
        return _EXIT_SIMULATION;
    }
    _simulation_started = true;
    if (!_running()) {
        return _EXIT_OK;
    }
    server_network_ready_set(_network, true);
    if (!server_bindings_register(_network)) {
        logger_log(LOG_WARN, _TAG, "Failed to register some server console commands");
    }
    if (!server_commands_init(_network, join_policy_is_op)) {
        logger_log(LOG_WARN, _TAG, "Failed to start remote command execution");
    }
    char text[64];
    snprintf(text, sizeof(text), "Server ready (started in %.1f s)",
             static_cast<double>(time_monotonic_ms_get() - _start_ms) / 1000.0);
    _terminal_line(text);
    return _EXIT_OK;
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
        uint64_t interrupted = 0;    // number of the job interrupted last
        uint64_t interrupted_ms = 0; // when it was interrupted
        while (!_console_settled.load()) {
            const uint64_t busy = console_session_busy_ms(session);
            const uint64_t job = session->job_serial.load();
            const uint64_t now = time_monotonic_ms_get();
            // A line is given up only once its interruption had time to reach it: one that had already run
            // long when the stop began is interrupted first, like any other, so the lines after it still run.
            if (busy >= _CONSOLE_STUCK_MS && job != interrupted) {
                if (console_session_interrupt(session)) {
                    interrupted = job;
                    interrupted_ms = now;
                    logger_log(LOG_INFO, _TAG, "Interrupted the console's running script to shut down");
                } else if (busy >= _CONSOLE_STUCK_MS + _CONSOLE_GIVE_UP_MS) {
                    break;
                }
            } else if (busy >= _CONSOLE_STUCK_MS && now - interrupted_ms >= _CONSOLE_GIVE_UP_MS) {
                break;
            }
            thread_sleep_ms(_CONSOLE_SETTLE_POLL_MS);
        }
    }
    events_flush();
}

void _main_loop() {
    uint64_t idle_start = time_monotonic_ms_get();
    while (_running()) {
        if (_signal_received.load()) {
            break;
        }
        int64_t seconds = config_int_get("server.empty_shutdown_seconds");
        if (seconds > 0) {
            uint64_t now = time_monotonic_ms_get();
            if (server_network_client_count_get(_network) != 0) {
                idle_start = now;
            } else if (now - idle_start >= static_cast<uint64_t>(seconds) * 1000) {
                logger_log(LOG_INFO, _TAG, "No player connected for %llds. Shutting down...",
                           static_cast<long long>(seconds));
                _quit();
                break;
            }
        }
        if (_console_running) {
            text_console_loop();
        } else {
            thread_sleep_ms(_IDLE_SLEEP_MS);
        }
    }
    // Also reached when the signal came during the start and the loop never ran.
    if (_signal_received.load()) {
        logger_log(LOG_INFO, _TAG, "Received signal (%d). Shutting down...", _signal_received.load());
        _quit();
    }
}

void _shutdown(int exit_code) {
    // A join still waiting for the world service (a quit during start-up) goes on without it.
    join_policy_spawn_hold(false);
    if (_autorun_listener) {
        events_flush();
        events_unlisten(_autorun_listener);
        _autorun_listener = 0;
    }
    if (_autorun) {
        console_session_destroy(_autorun);
        _autorun = nullptr;
    }
    if (_console_initialized) {
        _console_settle();
        text_console_shutdown();
        _console_initialized = false;
        _console_running = false;
    }
    if (_disconnect_listener) {
        events_unlisten(_disconnect_listener);
        _disconnect_listener = 0;
    }
    // The simulation (the level file and the players' positions), the weather service and the world service
    // (every dirty chunk, the atmosphere) stop before the networking they send through.
    bool saving = _world_service_started;
    if (saving) {
        _save_errors_from = logger_error_count_get();
        _terminal_line("Stopping the server: saving the world...");
    }
    if (_simulation_started) {
        simulation_shutdown();
        _simulation_started = false;
    }
    weather_service_shutdown();
    if (_world_service_started) {
        world_service_shutdown();
        _world_service_started = false;
    }
    // The remote console stops before the networking its sessions answer through.
    server_commands_shutdown();
    if (_network) {
        server_bindings_shutdown();
        server_network_destroy(_network);
        _network = nullptr;
    }
    join_policy_shutdown();
    // Listeners of the disconnect event may still be saving positions into the records.
    events_flush();
    if (_players_open) {
        players_shutdown();
        _players_open = false;
    }
    char *world_key = nullptr;
    if (_worlds_started) {
        if (world_entry_t *world = worlds_get()) {
            world_key = string_duplicate_alloc(world->key);
        }
        worlds_shutdown();
        _worlds_started = false;
    }
    if (_app) {
        _signal_app.store(nullptr);
        app_shutdown(_app);
        _app = nullptr;
    }
    // The last line of the log at info level, after the plug-ins and the asset store have stopped.
    char log_path[512] = "";
    logger_file_path_copy(log_path, sizeof(log_path));
    char unsaved[400] = "";
    if (saving && save_file_unsaved_text(unsaved, sizeof(unsaved)) > 0) {
        // A log that turned read-only lost what it was given since: the world is not saved in full, whatever
        // the last save managed.
        logger_log(LOG_ERROR, _TAG, "Server stopped; the world '%s' is not saved in full: %s could not be written",
                   world_key ? world_key : "", unsaved);
        fprintf(stderr, "Server stopped; the world '%s' is not saved in full: %s could not be written (see %s)\n",
                world_key ? world_key : "", unsaved, log_path[0] ? log_path : "the log");
    } else if (saving) {
        uint64_t errors = logger_error_count_get() - _save_errors_from;
        if (errors == 0) {
            _say("Saved the world '%s'. Server stopped", world_key ? world_key : "");
        } else {
            logger_log(LOG_ERROR, _TAG, "Server stopped; %llu error(s) while saving the world '%s'",
                       static_cast<unsigned long long>(errors), world_key ? world_key : "");
            fprintf(stderr, "Server stopped; %llu error(s) while saving the world '%s' (see %s)\n",
                    static_cast<unsigned long long>(errors), world_key ? world_key : "",
                    log_path[0] ? log_path : "the log");
        }
    } else if (exit_code == _EXIT_OK) {
        _say("Server stopped");
    }
    mem_free(world_key);
    app_engine_shutdown(_engine);
    _engine = nullptr;
    if (exit_code != _EXIT_OK) {
        logger_emergency_flush();
        _start_failure_print(exit_code, log_path);
    }
    mem_leaks_dump();
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    if (_info_answer(argc, argv)) {
        return _EXIT_OK;
    }
    _start_ms = time_monotonic_ms_get();
    _signals_install();

    _engine = app_engine_init(argc, argv, ENGINE_HOST_SERVER);
    if (!_engine) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize engine");
        logger_emergency_flush();
        _start_failure_print(_EXIT_ENGINE, nullptr);
        mem_leaks_dump();
        return _EXIT_ENGINE;
    }
    // The configuration file holds the password hash and the access lists: it is the owner's alone.
    config_file_mode_set(0600);

    _program_options_register();
    if (!_terminal_quiet()) {
        cmdline_print_header();
    }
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
    cmdline_unknown_report();
    save_file_notice_set(_damage_notice);
    worlds_notice_set(_damage_notice);
    exit_code = _server_start(_engine->cmdline->get("op"));
    if (exit_code != _EXIT_OK) {
        _shutdown(exit_code);
        return exit_code;
    }
    // A stop during the start goes straight to the shutdown, without a console.
    if (_running() && !engine_stop_requested() && !_engine->cmdline->has("no-console")) {
        _console_initialized = true;
        _console_running = text_console_init(_app->console, false);
    }
    if (_running()) {
        _autorun_start();
    }
    _main_loop();
    _shutdown(_EXIT_OK);
    return _EXIT_OK;
}
