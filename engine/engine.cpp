// Engine boot and shutdown: the process-wide foundation modules, brought up in a fixed order and taken
// down again in the order that keeps every module's users alive while it stops.
#include "engine/engine.h"

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/channels.h"
#include "engine/platform/mem.h"
#include "engine/platform/socket.h"
#include "engine/platform/string.h"
#include "engine/version.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

const char *const _TAG = "Engine";

// Id of "engine:init" from the last boot.
uint32_t _engine_init_type = EVENTS_TYPE_INVALID;

// Set by engine_stop_request; lock-free, so a signal handler may set it.
std::atomic<bool> _stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The boot's last step and whether its init succeeded; kept from engine_init to engine_shutdown.
const engine_boot_step_t *_last_step;
bool _last_step_up;

// The engine's own options, registered in this order so --help lists them first and in this order.
struct _option_t {
    char short_name;
    const char *name;
    const char *description;
    bool takes_value;
};

constexpr _option_t _OPTIONS[] = {
    {'h', "help", "Display this help message", false},
    {0, "version", "Display the engine version", false},
    {'v', "verbose", "Enable verbose output to stdout", false},
    {'c', "config", "Path to the configuration file", true},
    {'l', "log-level", "Set the logging level (debug, info, warn, error, fatal)", true},
    {0, "logs-dir", "Directory to write log files to", true},
    {'n', "no-config", "Do not load or persist the configuration file", false},
    {0, "assets-dir", "Directory for base assets", true},
};

// The value of an option that is present and was given one, else null.
const char *_option_value(const engine_t *engine, const char *name) {
    if (!engine->cmdline->has(name)) {
        return nullptr;
    }
    return engine->cmdline->get(name);
}

// --log-level names one of the five levels exactly; anything else, or no value, is info.
uint32_t _log_level_from_cmdline(const engine_t *engine) {
    static const char *const names[] = {"debug", "info", "warn", "error", "fatal"};
    const char *value = _option_value(engine, "log-level");
    if (value) {
        for (uint32_t level = 0; level < sizeof(names) / sizeof(names[0]); ++level) {
            if (string_equals(value, names[level])) {
                return level;
            }
        }
    }
    return LOG_INFO;
}

// The configuration file: none with --no-config, else --config's value, else the program's default.
const char *_config_path(const engine_t *engine) {
    if (engine->cmdline->has("no-config")) {
        return nullptr;
    }
    if (const char *path = _option_value(engine, "config")) {
        return path;
    }
    return engine_is_server(engine) ? "server.json" : "config.json";
}

// Logs the reason of a failed boot, undoes what stands and gives the boot's null result.
engine_t *_boot_fail(engine_t *engine, const char *message) {
    logger_log(LOG_ERROR, _TAG, "%s", message);
    engine_shutdown(engine);
    return nullptr;
}

} // namespace

// Every option is registered with its value optional: "--config" last, or followed by an argument that
// begins with '-', counts as present without a value.
bool engine_options_register(void) {
    bool ok = true;
    for (const _option_t &option : _OPTIONS) {
        ok = cmdline_register(option.short_name, option.name, option.description, option.takes_value, false) && ok;
    }
    return ok;
}

engine_t *engine_init(int argc, const char *const *argv, uint32_t host_kind, const engine_boot_step_t *last_step) {
    // The logger does not run yet: the banner waits in its start-up buffer and reaches the log file
    // once the logger starts.
    if (char *header = print_header_create()) {
        logger_log(LOG_INFO, _TAG, "%s", header);
        free(header);
    }

    void *memory = mem_calloc(1, sizeof(engine_t));
    if (!memory) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for engine");
        return nullptr;
    }
    engine_t *engine = new (memory) engine_t{};
    engine->host_kind = host_kind;
    _last_step = last_step;
    _last_step_up = false;

    if (!intern_init()) {
        return _boot_fail(engine, "Failed to initialize the string intern arena");
    }
    if (!socket_subsystem_init()) {
        return _boot_fail(engine, "Failed to initialize the socket subsystem");
    }
    engine->cmdline = cmdline_init();
    if (!engine->cmdline) {
        return _boot_fail(engine, "Failed to initialize command line parser");
    }
    if (!engine_options_register()) {
        logger_log(LOG_WARN, _TAG, "Failed to register command line options");
    }
    engine->events = events_init();
    if (!engine->events) {
        return _boot_fail(engine, "Failed to initialize event bus");
    }
    if (!hooks_init()) {
        return _boot_fail(engine, "Failed to initialize the hooks");
    }
    if (!net_channels_init()) {
        return _boot_fail(engine, "Failed to initialize the plugin net channels");
    }
    if (!cmdline_parse(argc, argv)) {
        return _boot_fail(engine, "Failed to parse command line arguments");
    }

    engine->logger = logger_init(_option_value(engine, "logs-dir"), _log_level_from_cmdline(engine),
                                 engine->cmdline->has("verbose"), engine_is_server(engine) ? "server" : "client");
    if (!engine->logger) {
        logger_log(LOG_WARN, _TAG, "Failed to initialize logger, continuing with the defaults");
    }

    engine->config = config_init(engine, _config_path(engine));
    if (!engine->config) {
        return _boot_fail(engine, "Failed to initialize configuration registry");
    }
    if (_last_step) {
        if (!_last_step->init(engine)) {
            logger_log(LOG_ERROR, _TAG, "Failed to initialize %s", _last_step->name);
            engine_shutdown(engine);
            return nullptr;
        }
        _last_step_up = true;
    }

    _engine_init_type = events_type_register("engine:init");
    logger_log(LOG_INFO, _TAG, "Engine initialized successfully");
    engine->events->dispatch(_engine_init_type, nullptr, 0);
    return engine;
}

void engine_stop_request(void) {
    _stop_requested.store(true);
}

bool engine_stop_requested(void) {
    return _stop_requested.load();
}

void engine_shutdown(engine_t *engine) {
    logger_log(LOG_DEBUG, _TAG, "Engine shutting down");
    if (!engine) {
        return;
    }
    if (_last_step_up) {
        logger_log(LOG_DEBUG, _TAG, "Shutting down %s", _last_step->name);
        _last_step->shutdown(engine);
        _last_step_up = false;
    }
    _last_step = nullptr;
    if (engine->config) {
        logger_log(LOG_DEBUG, _TAG, "Shutting down configuration registry");
        config_shutdown();
        engine->config = nullptr;
    }
    net_channels_shutdown();
    hooks_shutdown();
    if (engine->events) {
        // Every event still queued is delivered before the bus stops.
        logger_log(LOG_DEBUG, _TAG, "Shutting down event bus");
        events_shutdown();
        engine->events = nullptr;
        _engine_init_type = EVENTS_TYPE_INVALID;
    }
    if (engine->cmdline) {
        logger_log(LOG_DEBUG, _TAG, "Shutting down command line parser");
        cmdline_shutdown();
        engine->cmdline = nullptr;
    }
    // From here on no interned string may be used.
    intern_shutdown();
    if (engine->logger) {
        logger_log(LOG_DEBUG, _TAG, "Shutting down logger");
        logger_shutdown();
        engine->logger = nullptr;
    }
    socket_subsystem_shutdown();
    engine->~engine_t();
    mem_free(engine);
}
