// The application record: made by the application stage, watched by the programs' main loops.
#pragma once

#include "engine/engine.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct assets_iface_t;
struct locale_iface_t;
struct registries_t;
struct console_iface_t;
struct commands_iface_t;

// Plug-ins read this record through their context, so its layout is fixed.
struct app_t {
    std::atomic<uint8_t> running; // 1 while the program should keep going; cleared by quit and /quit
    engine_t *engine;
    assets_iface_t *assets;
    locale_iface_t *locale;
    registries_t *registries;
    console_iface_t *console;
    commands_iface_t *commands;
};

static_assert(sizeof(std::atomic<uint8_t>) == 1);
static_assert(offsetof(app_t, running) == 0);
static_assert(offsetof(app_t, engine) == 8);
static_assert(offsetof(app_t, assets) == 16);
static_assert(offsetof(app_t, locale) == 24);
static_assert(offsetof(app_t, registries) == 32);
static_assert(offsetof(app_t, console) == 40);
static_assert(offsetof(app_t, commands) == 48);
static_assert(sizeof(app_t) == 56);

// Boots the engine (engine_init) with the plug-in host as its last step: plugins_init after the
// configuration registry, logged as the "plugin manager" ("Failed to initialize plugin manager",
// "Shutting down plugin manager"), and plugins_shutdown first at engine shutdown. The programs boot
// through this; the record, or null as engine_init.
engine_t *app_engine_init(int argc, const char *const *argv, uint32_t host_kind);
// Stops the engine (engine_shutdown), the plug-in host first. Null only logs "Engine shutting down".
void app_engine_shutdown(engine_t *engine);

// The base asset folder the programs read their own files from: the value of --assets-dir when given, else
// "server-assets" on the server and "assets" on the client.
const char *app_base_assets_folder(const engine_t *engine);

// The application stage: logs "Initializing app" (tag "App"), then brings up the console with the
// script function quit(), the slash commands with /quit, the asset store with the base asset folder
// (--assets-dir, else "server-assets" on the server and "assets" on the client), the locale and the
// content registries, starts the enabled plug-ins inside one asset-load batch, persists the
// configuration and dispatches "app:init" with the 8-byte record pointer as payload. Returns the record
// with running set to 1, or null after logging why and undoing whatever had come up (the engine stays
// up). A stop asked for meanwhile (engine_stop_request) ends the start between two steps: the record then
// comes back with running cleared and only what had come up, for app_shutdown. Called once, after
// app_engine_init.
app_t *app_init(engine_t *engine);

// Begins the asset store's shutdown, stops the plug-ins, then stops the slash commands, the console,
// the locale, the registries and the asset store, and frees the record. Null only logs "Shutting down
// app". Called before app_engine_shutdown.
void app_shutdown(app_t *app);
