// A plug-in for the host tests, built several times with different TP_VARIANT values (see
// test_plugin.h). It reaches the host only through its context and links against nothing but libc.
#include "tests/app/plugins/test_plugin.h"

#include "app/plugin_abi.h"
#include "engine/config.h"

#include <cstring>
#include <dlfcn.h>

#ifndef TP_VARIANT
#error "TP_VARIANT must be defined"
#endif

// Each build yields a small plug-in whose entry hands the host a static info record, and whose
// callbacks count their calls in an exported control record. That same record carries the test's
// switches into init and start, so it has to be set before those callbacks run. Only the alpha
// variant registers services, all through the context it is given. Nothing here resets the call
// counters, so they add up over repeated starts and stops.
extern "C" __attribute__((visibility("default"))) test_plugin_control_t test_plugin_control;
test_plugin_control_t test_plugin_control;

namespace {

test_plugin_control_t &_control = test_plugin_control;

void _on_poke(const event_t *, void *) {
    _control.pokes++;
}

int _ping(lua_State *) {
    _control.pings++;
    return 0;
}

bool _slash_ping(const command_context_t *context, int, const char *const *, void *) {
    _control.slash_runs++;
    context->reply(context, COMMAND_STATUS_OK, "pong");
    return true;
}

bool _init(plugin_context_t *context) {
    _control.inits++;
    _control.context = context;
    // Refusing comes before any registration, so a refused init leaves nothing to undo; the call
    // is still counted.
    if (_control.init_refuses) {
        return false;
    }
    if (TP_VARIANT == TP_ALPHA && _control.init_registers) {
        config_meta_t meta{};
        context->config_int_register(context, "boot", 1, "Registered inside init", &meta);
        uint32_t type = context->events_type_register(context, "alpha:poke");
        // The id is kept because shutdown needs it to unlisten; zero stands for no listener.
        _control.init_listener = context->events_listen(context, type, _on_poke, nullptr);
        _control.init_folder_result = context->assets_folder_register(context) ? 1 : 0;
        context->log(context, 1, "init of %s done", context->name);
    }
    return true;
}

bool _start(plugin_context_t *context, client_context_t *client) {
    _control.starts++;
    _control.client_at_start = client;
    _control.app_at_start = context->app;
    if (TP_VARIANT == TP_ALPHA) {
        config_meta_t meta{};
        context->config_int_register(context, "speed", 5, "How fast alpha runs", &meta);
        context->console_command_register(context, "ping", _ping, nullptr, "alpha.ping(): count a ping");
        command_meta_t slash{};
        slash.description = "Answer pong";
        context->commands_command_register(context, "alpha_ping", _slash_ping, nullptr, &slash);
        context->log(context, 1, "started");
    }
    // The refusal comes last, so alpha has already registered a key, a Lua function and a slash
    // command that the host must roll back.
    return !_control.start_refuses;
}

// Only counts. What start registered is left in place on purpose of the lifecycle test, which
// expects the host to drop it.
void _stop(plugin_context_t *) {
    _control.stops++;
}

void _shutdown(plugin_context_t *context) {
    _control.shutdowns++;
    // What init registered is the plug-in's own to remove.
    if (_control.init_listener) {
        context->events_unlisten(context, _control.init_listener);
        _control.init_listener = 0;
    }
}

#if TP_VARIANT == TP_ALPHA
#define TP_NAME "alpha"
#elif TP_VARIANT == TP_ABI_6
#define TP_NAME "abi6"
#elif TP_VARIANT == TP_SIZE_688
#define TP_NAME "size688"
#elif TP_VARIANT == TP_SERVER
#define TP_NAME "serveronly"
#else
#define TP_NAME "tp"
#endif

// The ABI 6 build keeps the right context size and the 688-byte build the right ABI, so each meets
// just one check. Builds that never return the record need maybe_unused.
[[maybe_unused]] plugin_info_t _info = {
    .abi_version = TP_VARIANT == TP_ABI_6 ? 6u : PLUGIN_ABI_VERSION,
    .context_size = TP_VARIANT == TP_SIZE_688 ? 688u : sizeof(plugin_context_t),
    .name = TP_NAME,
    .version_major = 1,
    .version_minor = 2,
    .kind = TP_VARIANT == TP_SERVER ? PLUGIN_KIND_SERVER : PLUGIN_KIND_BOTH,
    .init = TP_VARIANT == TP_NO_INIT ? nullptr : _init,
    .start = _start,
    .stop = _stop,
    .shutdown = _shutdown,
};

#if TP_VARIANT == TP_BY_FILE
// The name is the library's file name without its directory and ".so".
char _file_name[128];

void _name_from_file() {
    // Looking up this function's own address gives the path the library was loaded from: "a/y.so"
    // becomes "y". If the lookup fails, the name stays "tp".
    Dl_info where{};
    if (!dladdr(reinterpret_cast<void *>(&_name_from_file), &where) || !where.dli_fname) {
        return;
    }
    const char *base = std::strrchr(where.dli_fname, '/');
    base = base ? base + 1 : where.dli_fname;
    size_t length = std::strlen(base);
    if (length >= 3 && std::strcmp(base + length - 3, ".so") == 0) {
        length -= 3;
    }
    // Longer names are cut to 127 characters to leave room for the terminator.
    if (length >= sizeof _file_name) {
        length = sizeof _file_name - 1;
    }
    std::memcpy(_file_name, base, length);
    _file_name[length] = '\0';
    _info.name = _file_name;
}
#endif

} // namespace

#if TP_VARIANT != TP_NO_ENTRY
extern "C" const plugin_info_t *holmgar_plugin_entry(void) {
#if TP_VARIANT == TP_NULL_INFO
    return nullptr;
#else
#if TP_VARIANT == TP_BY_FILE
    _name_from_file();
#endif
    return &_info;
#endif
}
#endif
