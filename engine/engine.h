// The engine record: one per process, handed to every module and plug-in at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

struct events_iface_t;
struct logger_iface_t;
struct cmdline_iface_t;
struct config_iface_t;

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
    void *plugins;            // the plug-in host's handle
};

static_assert(offsetof(engine_t, events) == 0);
static_assert(offsetof(engine_t, logger) == 8);
static_assert(offsetof(engine_t, cmdline) == 16);
static_assert(offsetof(engine_t, config) == 24);
static_assert(offsetof(engine_t, host_kind) == 32);
static_assert(offsetof(engine_t, plugins) == 40);
static_assert(sizeof(engine_t) == 48);

// True for the dedicated server; any other host kind is treated as the client.
inline bool engine_is_server(const engine_t *engine) { return engine && engine->host_kind == ENGINE_HOST_SERVER; }
