// View models: the data behind the game's JSON-defined windows, built as compact JSON texts.
//
// The window manager merges each text into a window's Lua model (each named top-level field replaced whole) and
// the window's script and widgets read it by "$" paths. Four builders return a new text that the caller frees
// with mem_free, or null when the document cannot be built:
//   - ui_models_items_json_alloc: the item catalogue (tabs by menu category, groups by menu group, every listed
//     item sorted by its translated labels), without the items players cannot obtain;
//   - ui_models_item_info_json_alloc: one item described for the item information window: properties, where
//     world generation places it, the actions that use or make it, its tags;
//   - ui_models_settings_json_alloc: every visible configuration key as a control, filed into tabs by group and
//     sections by subgroup, the key bindings as a tab of their own and the choice lists only the running client
//     knows (display modes, quality levels, MSAA levels, languages, audio devices). Keys that hold a secret
//     (stored server passwords, the player's identity, anything named like a password, secret or token) are
//     never listed, whatever their metadata says;
//   - ui_models_servers_json_alloc (ui_servers.h): the server browser's list.
// The chat (ui_chat.h) and the server browser (ui_servers.h) keep state between frames; the three builders
// here keep none.
//
// The host. The models sit below the UI core and the window runtime, which fill the table ui_models_host_t at
// start with what only they know: the window models, the UI clock, the current screen and overlay, the asset
// generation and the UI texture cache. Each slot may be null: a model push then does nothing, the UI time reads
// 0, the screen reads as "not in the world", the overlay as hidden and the generation as 0; a null texture
// slot leaves icons undrawn. Tests install fakes through the same table.
//
// Threads: the builders, the host calls and every model push run on the main thread. ui_models_host_set is
// called once before the UI starts and again only when nothing of the models runs.
#pragma once

#include <cstddef>
#include <cstdint>

struct console_session_t;
struct graphics_texture_t;
struct window_display_mode_t;

// The screen kind of the world (the other kinds are loading 0, welcome 1 and menu 2).
constexpr int32_t UI_MODELS_SCREEN_MAIN = 3;

// What the UI core, the window runtime and the client shell provide to the models.
struct ui_models_host_t {
    // Shallow merge of a JSON object into the window's model.
    void (*model_set_json)(uint64_t window, const char *json);
    // Appends a table of count string fields to the model array at path ("$." and a name), keeping the newest
    // cap entries (0: no limit) and advancing the array's "%s_rev" counter.
    void (*model_array_push)(uint64_t window, const char *path, const char *const *keys, const char *const *values,
                             uint32_t count, uint32_t cap);
    // The UI time in seconds.
    double (*ui_time)(void);
    // The shown screen kind (UI_MODELS_SCREEN_MAIN in the world).
    int32_t (*screen_kind)(void);
    // Whether the pause overlay is wanted.
    bool (*menu_overlay)(void);
    // Raised by every asset load, configuration change and language change.
    uint64_t (*asset_generation)(void);
    // The UI texture cache: a texture under an interned name (null marks the name as missing) and its removal.
    void (*texture_register)(const char *name, graphics_texture_t *texture);
    void (*texture_unregister)(const char *name);
    // Texture from RGBA pixels and its destruction; null slots use the client's GPU textures.
    graphics_texture_t *(*texture_create)(const uint8_t *rgba, uint32_t width, uint32_t height);
    void (*texture_destroy)(graphics_texture_t *texture);
    // The window's fullscreen display modes; a null slot asks the client's window.
    const window_display_mode_t *(*display_modes)(uint32_t *count);
    // The largest MSAA sample count the GPU supports; a null slot offers only "off".
    uint32_t (*msaa_max_samples)(void);
    // The client's "init" console session, in which chat commands run; null slot: none.
    console_session_t *(*command_session)(void);
};

// Installs a copy of the table (null clears it).
void ui_models_host_set(const ui_models_host_t *host);
// The installed table (all slots null when none was installed).
const ui_models_host_t *ui_models_host_get(void);

// The item catalogue model {"tabs":[...],"all":[...]}.
char *ui_models_items_json_alloc(void);
// The item info model of the id; null for a null or empty id.
char *ui_models_item_info_json_alloc(const char *item_id);
// The settings model {"tabs":[...]}.
char *ui_models_settings_json_alloc(void);
// The server browser model {"servers":[...]} (ui_servers.cpp).
char *ui_models_servers_json_alloc(void);
