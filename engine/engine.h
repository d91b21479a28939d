// The engine record: one per process, handed to every module and plug-in at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

struct events_iface_t;
struct logger_iface_t;
struct cmdline_iface_t;
struct config_iface_t;
struct plugins_iface_t;

enum engine_host_kind_t : uint32_t {
    ENGINE_HOST_CLIENT = 1,
    ENGINE_HOST_SERVER = 2,
};

// A field is non-null exactly while its module is up. Plug-ins read this record through their
// context, so its layout is fixed.
struct engine_t {
    events_iface_t *events;   // event bus; null while the bus is not running
    logger_iface_t *logger;   // logger; null when the logger did not start
    cmdline_iface_t *cmdline; // command-line options
    config_iface_t *config;   // configuration registry
    uint32_t host_kind;       // 1 client, 2 server
    plugins_iface_t *plugins; // the plug-in host's manager interface
};

static_assert(offsetof(engine_t, events) == 0);
static_assert(offsetof(engine_t, logger) == 8);
static_assert(offsetof(engine_t, cmdline) == 16);
static_assert(offsetof(engine_t, config) == 24);
static_assert(offsetof(engine_t, host_kind) == 32);
static_assert(offsetof(engine_t, plugins) == 40);
static_assert(sizeof(engine_t) == 48);

// True for the dedicated server; any other host kind is treated as the client.
inline bool engine_is_server(const engine_t *engine) {
    return engine && engine->host_kind == ENGINE_HOST_SERVER;
}

// The last step of the boot, which belongs to the layers above the engine (the plug-in host, brought
// up by app/): init runs after the configuration registry and before "engine:init"; a false result
// fails the boot with "Failed to initialize <name>". shutdown runs first in engine_shutdown, after
// "Shutting down <name>", and only when init succeeded. Both run on the main thread.
struct engine_boot_step_t {
    const char *name;
    bool (*init)(engine_t *engine);
    void (*shutdown)(engine_t *engine);
};

// Boots the engine: logs the banner "* Holmgar Engine v<version>", then brings up, in this order, the
// interned strings, the socket layer, the command line with the engine's own options, the event bus,
// the hook points, the plug-in channels, parses the arguments, starts the logger (--log-level,
// --logs-dir, --verbose; file prefix "server" or "client"), the configuration registry and its file
// (--config, else "server.json" or "config.json"; none with --no-config) and runs the last step (none
// when null; the programs boot through app_engine_init, whose step is the plug-in host). Dispatches
// "engine:init" (no payload) and returns the record, or null after logging why (tag "Engine") and
// undoing whatever had come up. Called once, on the main thread, before anything else of the engine.
// A host kind other than ENGINE_HOST_SERVER boots with the client's defaults. The step is kept until
// engine_shutdown.
engine_t *engine_init(int argc, const char *const *argv, uint32_t host_kind, const engine_boot_step_t *last_step);

// Registers the engine's own command-line options (--help, --version, --verbose, --config, --log-level,
// --logs-dir, --no-config, --assets-dir, in this order) in the command-line table; engine_init does it
// itself. For a program that answers --help or --version from its command line alone, before any boot.
bool engine_options_register(void);

// Asks the program to stop. Safe to call from a signal handler and from any thread; never undone. The
// start-up checks it between its steps and goes no further once it is set.
void engine_stop_request(void);
// True once a stop was asked for.
bool engine_stop_requested(void);

// Stops the engine in this order: the boot's last step, the configuration registry, the plug-in
// channels, the hook points, the event bus (after it delivered every queued event), the command line,
// the interned strings, the logger and the socket layer; then frees the record. Each module is stopped
// only when it is up. Null only logs "Engine shutting down". Runs on the main thread after the
// application stage has been shut down.
void engine_shutdown(engine_t *engine);
