#include "shell/modules.h"

#include "content/items.h"
#include "render/lookat.h"
#include "render/r_preview.h"
#include "render/renderer.h"
#include "shell/client_bindings.h"
#include "shell/gui_bindings.h"
#include "shell/launcher.h"
#include "shell/updater.h"
#include "shell/updater_bindings.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_item_slot.h"
#include "ui/ui_plugin.h"
#include "ui/window.h"

#include <atomic>

namespace {

// The UI reads the singleplayer launcher's state and takes the updater's offer through its service table; the
// shell installs them first.
bool _ui_start(graphics_t *graphics) {
    // The window manager, widget registry, window script modules and UI commands fill their slots first.
    ui_windows_install();
    ui_services_t services = *ui_services_get();
    services.launcher_pending = launcher_singleplayer_pending;
    services.updater_prompt_take = updater_prompt_take;
    ui_services_set(&services);
    return ui_init(graphics);
}

void *_block_preview_shaped(uint32_t block, uint8_t shape) {
    return block > 0xFFFF ? nullptr : renderer_block_preview_shaped(static_cast<uint16_t>(block), shape, nullptr);
}

void *_item_preview(const char *item) {
    const uint16_t id = item ? items_id_get(item) : 0;
    return id ? renderer_item_preview(id, nullptr) : nullptr;
}

bool _window_open(const char *key) {
    return ui_window_open(key) != 0;
}

// What the renderer reads of the UI and the shell: the screen and menu mode, the game pointer, the look-at tracker
// and the windows that block entities open.
const renderer_ui_view_t _renderer_ui = {
    .screen_current = ui_screen_current,
    .menu_mode_active = ui_menu_mode_active,
    .menu_mode_exit = ui_menu_mode_exit,
    .game_pointer_active = ui_game_pointer_active,
    .game_pointer_move = ui_game_pointer_move,
    .lookat_init = lookat_init,
    .lookat_shutdown = lookat_shutdown,
    .lookat_update = lookat_update,
    .lookat_clear = lookat_clear,
    .window_open = _window_open,
};

// The world renderer, with its block and item icons offered to the UI's item slots.
bool _renderer_start(graphics_t *graphics) {
    renderer_ui_view_set(&_renderer_ui);
    if (!renderer_init(graphics)) {
        return false;
    }
    const ui_item_previews_t previews{_block_preview_shaped, _item_preview};
    ui_item_previews_set(&previews);
    return true;
}

void _renderer_stop(void) {
    ui_item_previews_set(nullptr);
    renderer_shutdown();
    renderer_ui_view_set(nullptr);
}

const shell_modules_t _default = {
    .ui_init = _ui_start,
    .ui_shutdown = ui_shutdown,
    .ui_plugin_context_get = ui_plugin_context_get,
    .ui_session_pending_set = ui_session_pending_set,
    .renderer_init = _renderer_start,
    .renderer_shutdown = _renderer_stop,
    .updater_init = updater_init,
    .updater_shutdown = updater_shutdown,
    .updater_bindings_register = updater_bindings_register,
    .updater_relaunch = updater_relaunch,
    .client_bindings_register = client_bindings_register,
    .client_bindings_shutdown = client_bindings_shutdown,
    .gui_bindings_register = gui_bindings_register,
};
std::atomic<const shell_modules_t *> _modules{nullptr};

} // namespace

void shell_modules_set(const shell_modules_t *modules) {
    _modules.store(modules);
}

const shell_modules_t *shell_modules_get(void) {
    const shell_modules_t *modules = _modules.load();
    return modules ? modules : &_default;
}
