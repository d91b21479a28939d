// The content plug-in "vanilla": the game's base content.
//
// Where the host gives no client context (the dedicated server, a headless client) it registers its asset
// folder, "assets" beside the library in the plug-ins folder (plugins/vanilla/assets), which holds the
// blocks, items, shapes, climates, weather, actions, multiblocks, translations and the world template with
// its dimension and terrain. In a windowed client the same start registers the animated "flame" UI widget
// (flame.h) through the client context instead: the client receives its content from the server it joins.
//
// The library reaches the host only through its plugin_context_t: it links against nothing of either
// program, only libc and libm, and exports nothing but holmgar_plugin_entry. What it registers is undone by
// the host's ledger when the plug-in stops.
#include "app/plugin_abi.h"
#include "plugins/vanilla/flame.h"

namespace {

enum : int32_t {
    _LOG_DEBUG = 0,
    _LOG_ERROR = 3,
};

bool _init(plugin_context_t *context) {
    context->log(context, _LOG_DEBUG, "Plugin initialized.");
    return true;
}

bool _start(plugin_context_t *context, client_context_t *client) {
    if (client) {
        // The host's ledger removes the widget type again when the plug-in stops.
        const ui_plugin_t *ui = client->ui;
        if (ui && ui->widget_register && ui->widget_register(context, &g_flame)) {
            context->log(context, _LOG_DEBUG, "Registered the flame widget");
        } else {
            context->log(context, _LOG_ERROR, "Failed to register the flame widget");
        }
    } else if (context->assets_folder_register(context)) {
        context->log(context, _LOG_DEBUG, "Loaded vanilla assets");
    } else {
        context->log(context, _LOG_ERROR, "Failed to load vanilla assets");
    }
    context->log(context, _LOG_DEBUG, "Plugin started.");
    return true;
}

void _stop(plugin_context_t *context) {
    if (context->client_context) {
        flame_stop(context);
    }
    context->log(context, _LOG_DEBUG, "Plugin stopped.");
}

void _shutdown(plugin_context_t *context) {
    context->log(context, _LOG_DEBUG, "Shutting down plugin...");
}

const plugin_info_t _info = {
    .abi_version = PLUGIN_ABI_VERSION,
    .context_size = PLUGIN_CONTEXT_SIZE,
    .name = "vanilla",
    .version_major = 1,
    .version_minor = 2,
    .kind = PLUGIN_KIND_BOTH,
    .init = _init,
    .start = _start,
    .stop = _stop,
    .shutdown = _shutdown,
};

} // namespace

extern "C" const plugin_info_t *holmgar_plugin_entry(void) {
    return &_info;
}
