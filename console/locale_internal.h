// Internal state and helpers shared by the locale's source files (locale, locale_load, locale_bindings).
// Nothing outside the module includes this header.
#pragma once

#include "console/locale.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#define LOCALE_LOG_TAG "Locale"

// The language used when the configuration names none.
constexpr const char *LOCALE_CODE_DEFAULT = "en_us";

struct locale_state_t {
    locale_iface_t *iface;
    std::atomic<uint8_t> initialized;
    thread_mutex_t mutex;

    // Key -> interned text. Texts are interned so that what lookups hand out outlives later loads.
    std::unordered_map<std::string, const char *> table;
    // Keys asked for and not found since the last load; each is warned about once.
    std::unordered_set<std::string> missing;
    size_t count;
    char code[LOCALE_CODE_MAX + 1];
    char *display_name; // heap copy, or null

    uint32_t type_changed;
    uint32_t type_loaded;
    uint64_t assets_listener;
    uint64_t config_listener;
};

extern locale_state_t g_locale;

// ---- loading (locale_load.cpp)

// Loads the language of that code into the tables. The caller holds the module mutex.
bool _locale_load_locked(const char *code);

// ---- script module (locale_bindings.cpp)

bool _locale_bindings_register(void);
