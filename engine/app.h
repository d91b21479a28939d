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
