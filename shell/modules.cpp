#include "shell/modules.h"

#include "client/client_view.h"
#include "content/items.h"
#include "render/lookat.h"
#include "render/r_preview.h"
#include "render/renderer.h"
#include "shell/client_bindings.h"
#include "shell/client_commands.h"
#include "shell/gui_bindings.h"
#include "shell/launcher.h"
#include "shell/main.h"
#include "shell/updater.h"
#include "shell/updater_bindings.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_chat.h"
#include "ui/ui_console.h"
#include "ui/ui_draw.h"
#include "ui/ui_hud.h"
#include "ui/ui_item_slot.h"
#include "ui/ui_models.h"
#include "ui/ui_plugin.h"
#include "ui/ui_shapes.h"
#include "ui/widget.h"
#include "ui/window.h"

#include <atomic>

namespace {

// The client's "init" session, made by the start-up thread and read by the chat on the main thread.
std::atomic<console_session_t *> _command_session{nullptr};

// The UI reads the singleplayer launcher's state, the renderer's wait for terrain and takes the updater's offer
// through its service table; the settings model asks the GPU's MSAA limit and the chat runs its slash commands in
// the client's "init" session; the console window's session gets the remote server commands (Server.*). The shell
// installs them first.
bool _ui_start(graphics_t *graphics) {
    // The window manager, widget registry, window script modules and UI commands fill their slots first.
    ui_windows_install();
    ui_services_t services = *ui_services_get();
    services.renderer_waiting_for_terrain = renderer_waiting_for_terrain;
    services.launcher_pending = launcher_singleplayer_pending;
    services.updater_prompt_take = updater_prompt_take;
    ui_services_set(&services);
    ui_models_host_t models = *ui_models_host_get();
    models.msaa_max_samples = renderer_msaa_max_samples;
    models.command_session = client_session_get;
    ui_models_host_set(&models);
    // Only the console window's own session: window scripts, which a server may supply, never get Server.*.
    ui_console_host_t console = *ui_console_host_get();
    console.session_attach = client_commands_session_attach;
    console.session_detach = client_commands_session_detach;
    ui_console_host_set(&console);
    return ui_init(graphics);
}

void *_block_preview_shaped(uint32_t block, uint8_t shape) {
    return block > 0xFFFF ? nullptr : renderer_block_preview_shaped(static_cast<uint16_t>(block), shape, nullptr);
}

void *_item_preview(const char *item) {
    const uint16_t id = item ? items_id_get(item) : 0;
    return id ? renderer_item_preview(id, nullptr) : nullptr;
}

// ---- what the UI's model sources read of the UI core, the renderer and the shell

uint32_t _updater_state(void) {
    const int32_t state = updater_state_get();
    return state < 0 ? 0 : static_cast<uint32_t>(state);
}

bool _hud_use_view(ui_hud_use_view_t *out) {
    renderer_use_view_t view{};
    if (!renderer_use_view_get(&view)) {
        return false;
    }
    *out = ui_hud_use_view_t{};
    out->count = view.count > UI_HUD_USE_ENTRIES_MAX ? UI_HUD_USE_ENTRIES_MAX : view.count;
    for (uint32_t i = 0; i < out->count; ++i) {
        out->entries[i].channel = view.entries[i].channel;
        out->entries[i].icon = view.entries[i].icon;
        out->entries[i].name_key = view.entries[i].name_key;
        out->entries[i].cooldown = view.entries[i].cooldown;
    }
    out->primary = view.primary;
    out->selected = view.selected;
    out->holding = view.holding;
    out->progress = view.progress;
    return true;
}

// The HUD's, the shape picker's, the window manager's and the widgets' tables as the UI filled them, before the
// renderer's and the shell's slots were added: what a renderer stop puts back.
ui_hud_host_t _hud_before{};
ui_shapes_host_t _shapes_before{};
ui_window_host_t _window_before{};
ui_widget_host_t _widget_before{};

void _sources_install(void) {
    _hud_before = *ui_hud_host_get();
    _shapes_before = *ui_shapes_host_get();
    _window_before = *ui_window_host_get();
    _widget_before = *ui_widget_host_get();

    ui_hud_host_t hud = _hud_before;
    hud.mouse_captured = renderer_mouse_captured;
    hud.selected_hand = renderer_selected_hand;
    hud.build_shape_hand = renderer_build_shape_get_hand;
    hud.use_view_get = _hud_use_view;
    hud.operator_get = client_commands_operator;
    hud.singleplayer_available = launcher_server_available;
    hud.updater_state = _updater_state;
    ui_hud_host_set(&hud);

    ui_shapes_host_t shapes = _shapes_before;
    shapes.build_shape = renderer_build_shape_get;
    ui_shapes_host_set(&shapes);

    // Windows that follow the cursor stop taking input while the world holds the mouse; item slots act for the
    // selected hand.
    ui_window_host_t window = _window_before;
    window.mouse_captured = renderer_mouse_captured;
    ui_window_host_set(&window);
    ui_widget_host_t widget = _widget_before;
    widget.selected_hand = renderer_selected_hand;
    ui_widget_host_set(&widget);
}

bool _window_open(const char *key) {
    return ui_window_open(key) != 0;
}

// ---- what the renderer reads of the UI (screen, menu mode, game pointer, the windows block entities open) and
// the look-at tracker, and the tracker of the renderer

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

bool _item_box(uint16_t item, uint8_t orientation, uint32_t count, const int32_t cell[3], const float offset[3],
               float box_min[3], float box_max[3]) {
    return renderer_item_world_aabb_get(item, orientation, count, cell[0], cell[1], cell[2], offset[0], offset[1],
                                        offset[2], box_min, box_max);
}

// ---- the renderer's slots of the client view (sound and screenshots)

bool _view_player_debug(double position[3], float velocity[3], uint8_t *on_ground) {
    return renderer_player_debug_get(position, velocity, on_ground, nullptr);
}

bool _view_audio_env(client_view_audio_env_t *out) {
    renderer_audio_env_t env{};
    if (!renderer_audio_env_get(&env)) {
        return false;
    }
    *out = client_view_audio_env_t{};
    out->sky_openness = 1.0f - env.cover;
    out->surface_depth = env.surface_depth;
    out->sun_height = env.sun_height;
    out->submerged = env.in_medium;
    out->submerged_block = env.medium_block;
    out->ground_block = env.ground_block;
    // The record's signed 16-bit fields hold registry indices' bits, which run up to 65535.
    out->medium_block = static_cast<uint16_t>(env.ground_second);
    out->band = env.environment_class;
    out->band_weight = env.environment_blend;
    out->god_mode = env.god_mode;
    return true;
}

bool _view_audio_ground(double x, double y, double z, uint16_t *ground_block, uint16_t *medium_block) {
    int16_t second = 0;
    if (!renderer_audio_ground_get(x, y, z, ground_block, nullptr, &second)) {
        return false;
    }
    if (medium_block) {
        *medium_block = static_cast<uint16_t>(second); // a block index's bits
    }
    return true;
}

bool _view_climate_info(uint16_t *climate, uint16_t *second_climate, float *blend, float *second_blend) {
    if (!renderer_session_active()) {
        return false;
    }
    int16_t id = 0;
    renderer_climate_info_get(&id, nullptr, nullptr, nullptr);
    if (climate) {
        *climate = static_cast<uint16_t>(id);
    }
    if (second_climate) {
        *second_climate = 0;
    }
    if (blend) {
        *blend = 1.0f;
    }
    if (second_blend) {
        *second_blend = 0.0f;
    }
    return true;
}

bool _view_time(client_view_time_t *out) {
    renderer_time_debug_t time{};
    if (!renderer_time_debug_get(&time)) {
        return false;
    }
    out->tick = time.tick;
    out->day = time.day;
    out->time_of_day = time.time_of_day;
    out->season_id = time.season_id;
    return true;
}

void _view_weather(client_view_weather_t *out) {
    *out = client_view_weather_t{};
    if (!renderer_session_active()) {
        return;
    }
    renderer_wx_debug_t wx{};
    renderer_wx_debug_get(&wx);
    out->weather = static_cast<uint16_t>(wx.weather); // the index's bits: indices run up to 65535
    out->intensity = wx.intensity;
}

client_view_t _view{};
const client_view_t *_view_before = nullptr;

// The table the program installed, with the renderer's getters added; the previous table comes back at stop.
void _view_install(void) {
    _view_before = client_view_get();
    _view = *_view_before;
    _view.camera_position_get = renderer_camera_position_get;
    _view.camera_direction_get = renderer_camera_direction_get;
    _view.player_dim_get = renderer_player_dim_get;
    _view.player_debug_get = _view_player_debug;
    _view.audio_env_get = _view_audio_env;
    _view.audio_ground_get = _view_audio_ground;
    _view.ambience_sources_get = renderer_ambience_sources_get;
    _view.climate_info_get = _view_climate_info;
    _view.dimension_thunder_get = renderer_dimension_thunder_get;
    _view.time_debug_get = _view_time;
    _view.wx_debug_get = _view_weather;
    // A saved screenshot is announced in the chat.
    _view.chat_message = chat_client_message;
    client_view_set(&_view);
}

// The world renderer, with its block and item icons offered to the UI's item slots, the UI's state and the
// look-at tracker offered to it, and its queries offered to the UI's model sources, the look-at tracker and the
// platform's sound and screenshots.
bool _renderer_start(graphics_t *graphics) {
    renderer_ui_view_set(&_renderer_ui);
    lookat_item_box_set(_item_box);
    if (!renderer_init(graphics)) {
        lookat_item_box_set(nullptr);
        renderer_ui_view_set(nullptr);
        return false;
    }
    const ui_item_previews_t previews{_block_preview_shaped, _item_preview};
    ui_item_previews_set(&previews);
    _sources_install();
    _view_install();
    return true;
}

void _renderer_stop(void) {
    client_view_set(_view_before);
    ui_hud_host_set(&_hud_before);
    ui_shapes_host_set(&_shapes_before);
    ui_window_host_set(&_window_before);
    ui_widget_host_set(&_widget_before);
    ui_item_previews_set(nullptr);
    renderer_shutdown();
    lookat_item_box_set(nullptr);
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

} // namespace

console_session_t *client_session_get(void) {
    return _command_session.load();
}

void client_session_set(console_session_t *session) {
    _command_session.store(session);
}

const renderer_ui_view_t *shell_modules_renderer_ui_view(void) {
    return &_renderer_ui;
}

const shell_modules_t *shell_modules_get(void) {
    return &_default;
}
