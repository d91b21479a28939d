// The application stage: the console, the slash commands, the asset store, the locale and the content
// registries on top of a running engine, and the plug-ins started over them; plus the two stop
// commands, the script function quit() and the slash command /quit.
#include "app/app.h"

#include "app/plugins.h"
#include "console/assets.h"
#include "console/commands.h"
#include "console/console.h"
#include "console/locale.h"
#include "content/names.h"
#include "content/registries.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <lua.hpp>

#include <new>

namespace {

const char *const _TAG = "App";

// Id of "app:init" from the last application start.
uint32_t _app_init_type = EVENTS_TYPE_INVALID;

// quit(): clears the running flag of the app record held in upvalue 1 and answers "Shutting down".
int _quit_lua(lua_State *state) {
    auto *app = static_cast<app_t *>(lua_touserdata(state, lua_upvalueindex(1)));
    if (app) {
        app->running.exchange(0);
    }
    lua_pushstring(state, "Shutting down");
    return 1;
}

} // namespace

// The base asset folder: --assets-dir when given a value, else the program's own default.
const char *app_base_assets_folder(const engine_t *engine) {
    if (engine->cmdline && engine->cmdline->has("assets-dir")) {
        if (const char *folder = engine->cmdline->get("assets-dir")) {
            return folder;
        }
    }
    return engine_is_server(engine) ? "server-assets" : "assets";
}

namespace {

// True when a stop was asked for during the start: the start goes no further, and the record comes back
// with running cleared and what stands up, for the program to shut down as after any stop.
bool _start_stopped(app_t *app) {
    if (!engine_stop_requested()) {
        return false;
    }
    logger_log(LOG_INFO, _TAG, "Stop requested during start-up; not starting the rest");
    app->running.store(0);
    return true;
}

// The plug-in host as the engine boot's last step.
bool _plugins_step_init(engine_t *engine) {
    engine->plugins = plugins_init(engine);
    return engine->plugins != nullptr;
}

void _plugins_step_shutdown(engine_t *engine) {
    plugins_shutdown(engine);
    engine->plugins = nullptr;
}

constexpr engine_boot_step_t _PLUGINS_STEP = {"plugin manager", _plugins_step_init, _plugins_step_shutdown};

// Logs the reason of a failed start, undoes what stands and gives the start's null result.
app_t *_start_fail(app_t *app, const char *message) {
    logger_log(LOG_ERROR, _TAG, "%s", message);
    app_shutdown(app);
    return nullptr;
}

} // namespace

engine_t *app_engine_init(int argc, const char *const *argv, uint32_t host_kind) {
    return engine_init(argc, argv, host_kind, &_PLUGINS_STEP);
}

void app_engine_shutdown(engine_t *engine) {
    engine_shutdown(engine);
}

app_t *app_init(engine_t *engine) {
    logger_log(LOG_INFO, _TAG, "Initializing app");
    void *memory = mem_calloc(1, sizeof(app_t));
    if (!memory) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for app");
        return nullptr;
    }
    app_t *app = new (memory) app_t{};
    app->engine = engine;
    app->running.store(1);

    app->console = console_init();
    if (!app->console) {
        return _start_fail(app, "Failed to initialize console");
    }
    if (!app->console->command_register(nullptr, "quit", _quit_lua, app, "Stop the application")) {
        logger_log(LOG_WARN, _TAG, "Failed to register the quit() console command");
    }

    app->commands = commands_init();
    if (!app->commands) {
        return _start_fail(app, "Failed to initialize the command registry");
    }
    if (!commands_quit_register(&app->running)) {
        logger_log(LOG_WARN, _TAG, "Failed to register the /quit command");
    }

    if (_start_stopped(app)) {
        return app;
    }
    app->assets = assets_init();
    if (!app->assets) {
        return _start_fail(app, "Failed to initialize the asset store");
    }
    if (!assets_folder_load(app_base_assets_folder(engine))) {
        logger_log(LOG_WARN, _TAG, "Failed to load the base assets folder");
    }

    if (_start_stopped(app)) {
        return app;
    }
    // The display names join the Locale script module from content/.
    locale_bindings_extra_set(names_bindings_register);
    app->locale = locale_init();
    if (!app->locale) {
        return _start_fail(app, "Failed to initialize the locale module");
    }
    app->registries = registries_init();
    if (!app->registries) {
        return _start_fail(app, "Failed to initialize the content registries");
    }

    if (_start_stopped(app)) {
        return app;
    }
    // The asset loads of every plug-in's start end in one deferred "assets:load_finished".
    assets_load_batch_begin();
    bool started = plugins_start(app);
    assets_load_batch_end();
    if (!started) {
        return _start_fail(app, "Failed to start plugins");
    }

    if (_start_stopped(app)) {
        return app;
    }
    // The file then holds every key registered so far, plug-ins' keys included.
    if (engine->config) {
        engine->config->persist();
    }

    _app_init_type = events_type_register("app:init");
    logger_log(LOG_INFO, _TAG, "App initialized successfully");
    engine->events->dispatch(_app_init_type, &app, sizeof(app));
    return app;
}

void app_shutdown(app_t *app) {
    logger_log(LOG_INFO, _TAG, "Shutting down app");
    if (!app) {
        return;
    }
    // Reload requests from here on do nothing, so plug-ins that unregister their folders while they
    // stop leave the store as it is.
    if (app->assets) {
        assets_begin_shutdown();
    }
    plugins_stop(app);
    if (app->console) {
        commands_shutdown();
        app->commands = nullptr;
        console_shutdown();
        app->console = nullptr;
    }
    if (app->locale) {
        locale_shutdown(app->locale);
        app->locale = nullptr;
    }
    locale_bindings_extra_set(nullptr);
    if (app->registries) {
        registries_shutdown(app->registries);
        app->registries = nullptr;
    }
    if (app->assets) {
        assets_shutdown(app->assets);
        app->assets = nullptr;
    }
    app->~app_t();
    mem_free(app);
}
