// Wiring of the window manager, the widget registry, the window script modules, the UI commands and the per-window
// model sources (chat, console, HUD, look-at tooltip, shape picker) into the UI core's service table, the window
// runtime's hooks and the view models' hosts.
#include "console/assets.h"
#include "ui/screen.h"
#include "ui/ui_bindings.h"
#include "ui/ui_chat.h"
#include "ui/ui_console.h"
#include "ui/ui_draw.h"
#include "ui/ui_hud.h"
#include "ui/ui_lookat.h"
#include "ui/ui_lua.h"
#include "ui/ui_models.h"
#include "ui/ui_plugin.h"
#include "ui/ui_script_modules.h"
#include "ui/ui_shapes.h"
#include "ui/ui_texture.h"
#include "ui/widget.h"
#include "ui/widgets_basic.h"
#include "ui/widgets_settings.h"
#include "ui/window.h"

namespace {

bool _open_ex(const char *key, uint64_t handle, const ui_window_placement_t *placement, const char *seed) {
    return ui_window_open_ex(key, handle, placement, seed) != 0;
}

void _close(uint64_t handle) {
    ui_window_close(handle);
}

void _move(uint64_t handle, float x, float y) {
    ui_window_move(handle, x, y);
}

uint32_t _open_count() {
    return static_cast<uint32_t>(ui_window_open_count());
}

void _destroy_all() {
    ui_window_destroy_all();
    ui_script_widgets_clear();
}

void _post_close(uint64_t handle) {
    _ui_mailbox_push(UI_MSG_CLOSE, handle, nullptr, 0.0f, 0.0f);
}

void *_chat_create(uint64_t window) {
    return ui_chat_source_create(window);
}

void _chat_destroy(void *source) {
    ui_chat_source_destroy(static_cast<ui_chat_source_t *>(source));
}

void _chat_tick(void *source, uint64_t window) {
    ui_chat_source_tick(static_cast<ui_chat_source_t *>(source), window);
}

// The per-window sources of the console, the HUD, the look-at tooltip and the shape picker, behind the window
// manager's untyped source table.
void *_console_create(uint64_t window) {
    return ui_console_source_create(window);
}

void _console_destroy(void *source) {
    ui_console_source_destroy(static_cast<ui_console_source_t *>(source));
}

void _console_tick(void *source, uint64_t window) {
    ui_console_source_tick(static_cast<ui_console_source_t *>(source), window);
}

void *_client_create(uint64_t window) {
    return ui_client_source_create(window);
}

void _client_destroy(void *source) {
    ui_client_source_destroy(static_cast<ui_client_source_t *>(source));
}

void _client_tick(void *source, uint64_t window) {
    ui_client_source_tick(static_cast<ui_client_source_t *>(source), window);
}

void *_lookat_create(uint64_t window) {
    return ui_lookat_source_create(window);
}

void _lookat_destroy(void *source) {
    ui_lookat_source_destroy(static_cast<ui_lookat_source_t *>(source));
}

void _lookat_tick(void *source, uint64_t window) {
    ui_lookat_source_tick(static_cast<ui_lookat_source_t *>(source), window);
}

void *_shapes_create(uint64_t window) {
    return ui_shapes_source_create(window);
}

void _shapes_destroy(void *source) {
    ui_shapes_source_destroy(static_cast<ui_shapes_source_t *>(source));
}

void _shapes_tick(void *source, uint64_t window) {
    ui_shapes_source_tick(static_cast<ui_shapes_source_t *>(source), window);
}

bool _menu_mode() {
    return g_ui.menu_mode != 0;
}

int32_t _screen_kind() {
    return ui_screen_current();
}

bool _menu_overlay() {
    return g_ui.menu_overlay != 0;
}

uint64_t _asset_generation() {
    return g_ui.asset_generation;
}

// The server browser names its icons "servers:icon/<host>:<port>"; whoever draws a texture by name looks it up
// under the normalised texture key (ns:x read as ns:textures/x), so the icons are registered under that key.
void _texture_register(const char *name, graphics_texture_t *texture) {
    ui_texture_register(assets_texture_key_intern(name), texture);
}

void _texture_unregister(const char *name) {
    ui_texture_register(assets_texture_key_intern(name), nullptr);
}

// The registry and the program's own widget types, at UI start.
void _widgets_register() {
    ui_widget_registry_init();
    ui_widgets_basic_register();
    ui_widgets_settings_register();
}

} // namespace

void ui_windows_install(void) {
    // Plug-ins register their widget types into the registry through the client context.
    static const ui_plugin_widget_registry_t registry = {ui_widget_plugin_register, ui_widget_plugin_unregister};
    ui_plugin_widget_registry_set(&registry);
    ui_services_t services = *ui_services_get();
    services.window_open_ex = _open_ex;
    services.window_open = ui_window_open;
    services.window_close = _close;
    services.window_move = _move;
    services.window_close_by_key = ui_window_close_by_key;
    services.window_screen_sync = ui_window_screen_sync;
    services.window_render_all = ui_window_render_all;
    services.window_open_count = _open_count;
    services.window_close_unscreened = ui_window_close_unscreened;
    services.window_close_front = ui_window_close_front;
    services.window_destroy_all = _destroy_all;
    services.windows_cache_drop = ui_window_textures_drop;
    services.lua_pump = ui_lua_pump;
    services.lua_shutdown = ui_lua_shutdown;
    services.chat_init = _ui_chat_init;
    services.chat_shutdown = _ui_chat_shutdown;
    services.chat_close = _ui_chat_close;
    services.chat_active = _ui_chat_active;
    services.tooltip_init = _ui_tooltip_init;
    services.tooltip_shutdown = _ui_tooltip_shutdown;
    services.console_shutdown = ui_console_shutdown;
    services.hotbar_notice_set = ui_hotbar_notice_set;
    services.widgets_register = _widgets_register;
    services.commands_register = _ui_commands_register;
    ui_services_set(&services);

    ui_lua_hooks_t hooks{};
    hooks.window_close = _post_close;
    ui_script_modules_hooks_fill(&hooks);
    ui_lua_hooks_set(&hooks);

    ui_models_host_t host = *ui_models_host_get();
    host.model_set_json = ui_lua_model_set_json;
    host.model_array_push = ui_lua_model_array_push;
    host.ui_time = ui_time;
    host.screen_kind = _screen_kind;
    host.menu_overlay = _menu_overlay;
    host.asset_generation = _asset_generation;
    host.texture_register = _texture_register;
    host.texture_unregister = _texture_unregister;
    ui_models_host_set(&host);

    // The console window's echo and history, reached by UI.consoleEcho and UI.consoleHistoryPush.
    const ui_bindings_host_t bindings{ui_console_echo, ui_console_history_push};
    ui_bindings_host_set(&bindings);
    // The console window's model pushes; the shell adds the remote server commands on its session.
    ui_console_host_t console = *ui_console_host_get();
    console.model_set_json = ui_lua_model_set_json;
    console.model_array_push = ui_lua_model_array_push;
    ui_console_host_set(&console);

    // What the HUD, the look-at tooltip and the shape picker read of the UI core. Their renderer and shell slots
    // (hands, build shapes, use view, mouse capture, operator rights, local server, updater) stay null here: the
    // program fills them where it starts the renderer and the shell.
    ui_hud_host_t hud{};
    hud.model_set_json = ui_lua_model_set_json;
    hud.screen_kind = _screen_kind;
    hud.menu_mode = _menu_mode;
    hud.menu_overlay = _menu_overlay;
    ui_hud_host_set(&hud);
    ui_lookat_host_t lookat{};
    lookat.model_set_json = ui_lua_model_set_json;
    lookat.screen_kind = _screen_kind;
    lookat.menu_mode = _menu_mode;
    ui_lookat_host_set(&lookat);
    ui_shapes_host_t shapes{};
    shapes.model_set_json = ui_lua_model_set_json;
    shapes.model_number = ui_lua_bind_number;
    shapes.action = ui_lua_action;
    shapes.screen_kind = _screen_kind;
    shapes.menu_mode = _menu_mode;
    shapes.asset_generation = _asset_generation;
    shapes.screen_center = ui_screen_center_get;
    shapes.pointer_claim = _ui_game_pointer_claim;
    shapes.pointer_release = _ui_game_pointer_release;
    ui_shapes_host_set(&shapes);

    ui_window_sources_t sources{};
    sources.kinds[UI_WINDOW_MODEL_CHAT] = {_chat_create, _chat_destroy, _chat_tick};
    sources.kinds[UI_WINDOW_MODEL_CONSOLE] = {_console_create, _console_destroy, _console_tick};
    sources.kinds[UI_WINDOW_MODEL_CLIENT] = {_client_create, _client_destroy, _client_tick};
    sources.kinds[UI_WINDOW_MODEL_LOOKAT] = {_lookat_create, _lookat_destroy, _lookat_tick};
    sources.kinds[UI_WINDOW_MODEL_SHAPES] = {_shapes_create, _shapes_destroy, _shapes_tick};
    ui_window_sources_set(&sources);
}
