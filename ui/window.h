// Window manager: JSON window definitions turned into live ImGui windows.
//
// A window definition is a JSON asset under a namespace's "ui/" path ("base:ui/test_window"). Opening one
// parses it into a window record (type, title, script, model source, attributes, screen), builds its widget
// tree (ui/widget.h), starts its Lua side (ui/ui_lua.h: the script's on_open; windows whose definition or
// script came from a server's streamed assets run sandboxed there) and creates the model source its "model"
// key names. Each frame ui_window_render_all feeds every window's model and draws it. A close removes the
// window from the open list at once and frees it after the render pass, so a window may close itself (or be
// closed by another) while it is being drawn.
//
// Screen windows (a definition with "screen") are opened and closed by ui_window_screen_sync when the screen
// changes; the others announce themselves with "window:open" and "window:close" ({u64 handle, char key[128]}).
// An ordinary window whose definition says "remember" (the default) is opened at most once: opening its key
// again focuses (and re-seeds, re-places) the open instance and returns its handle.
//
// Model sources that live in other modules (console, client/HUD, look-at, shapes) are reached through the
// source table ui_window_sources_t; a kind without functions opens with an empty model. The chat source is
// built in. What the windows read from the renderer (whether the world holds the mouse) comes through
// ui_window_host_t.
//
// Threads: main thread only (the UI draw hook and what it calls); other threads go through the UI mailbox
// (ui/ui.h). Log tag "UI".
#pragma once

#include "ui/ui.h"
#include "ui/widget.h"

#include <cstdint>

struct graphics_texture_t;

enum ui_window_model_t : uint32_t {
    UI_WINDOW_MODEL_NONE = 0,
    UI_WINDOW_MODEL_BLOCK_ENTITY = 1,
    UI_WINDOW_MODEL_ITEMS = 2,
    UI_WINDOW_MODEL_ITEM_INFO = 3,
    UI_WINDOW_MODEL_SETTINGS = 4,
    UI_WINDOW_MODEL_SERVERS = 5,
    UI_WINDOW_MODEL_CONSOLE = 6,
    UI_WINDOW_MODEL_LOOKAT = 7,
    UI_WINDOW_MODEL_CHAT = 8,
    UI_WINDOW_MODEL_SHAPES = 9,
    UI_WINDOW_MODEL_CLIENT = 10,
    UI_WINDOW_MODEL_COUNT = 11,
};

enum ui_window_type_t : uint32_t {
    UI_WINDOW_ORDINARY = 0,
    UI_WINDOW_ALERT = 1,
    UI_WINDOW_LAYER = 2,
};

// A model source made for one window by another module.
struct ui_window_source_fns_t {
    void *(*create)(uint64_t window);
    void (*destroy)(void *source);
    void (*tick)(void *source, uint64_t window);
};

// Indexed by ui_window_model_t; only the kinds with a per-window source (console, lookat, chat, shapes,
// client) are used.
struct ui_window_sources_t {
    ui_window_source_fns_t kinds[UI_WINDOW_MODEL_COUNT];
};

struct ui_window_host_t {
    bool (*mouse_captured)(void); // the world holds the mouse (null: never)
};

// One open window (owned by the window list).
struct ui_window_t {
    uint64_t handle;
    char key[128];
    uint32_t type; // ui_window_type_t
    char script[128];
    uint32_t model; // ui_window_model_t
    uint8_t model_built;
    uint32_t model_revision;
    uint64_t model_generation;
    uint8_t servers_acquired;
    void *source; // the per-window source of model kinds console, lookat, chat, shapes, client
    char interactive_path[96];
    ui_widget_style_t style;
    uint8_t overlay, always_behind;
    uint8_t anchor; // 0 none, 1..9 top_left .. bottom_right
    float offset_x, offset_y;
    char screen[16];
    char when[128];
    uint8_t interactive_mode; // 0 never, 1 always or by path, 2 cursor
    char last_item[128];
    char title[128];
    uint8_t has_background_colour;
    uint32_t background_colour; // as ui_color_parse returns it
    char background_image[128];
    uint32_t background_mode; // 0 stretch, 1 cover, 2 contain, 3 tile
    uint8_t background_tried; // its image was reported missing (once per texture drop)
    float width, height, spacing;
    uint8_t resizable, moveable, closeable, title_bar, border, centered, remember;
    ui_window_placement_t placement;
    ui_widget_t *widgets;
    uint64_t widget_count;
    bool open; // bound to the close button
    uint8_t closing, apply_placement, focus_request, move_request;
    uint32_t imgui_id; // the ImGui window it was last drawn as (0 before its first draw)
    float move_x, move_y;
};

// Payload of "window:open" and "window:close".
struct ui_window_event_t {
    uint64_t handle;
    char key[128];
};
static_assert(sizeof(ui_window_event_t) == 136);

uint64_t ui_window_open(const char *key);
// Opens with a handle reserved earlier (another thread may have reserved it): ui_window_open_ex without a placement
// or a seed.
uint64_t ui_window_open_with_handle(const char *key, uint64_t handle);
uint64_t ui_window_open_ex(const char *key, uint64_t handle, const ui_window_placement_t *placement, const char *seed);
bool ui_window_close(uint64_t handle);
void ui_window_close_by_key(const char *key);
// Closes every open window.
void ui_window_close_all(void);
bool ui_window_move(uint64_t handle, float x, float y);
// Open windows without a screen that are not closing.
uint64_t ui_window_open_count(void);
// Closes those windows (the item browser, a chest, the pause menu...): the game takes the pointer back and a
// window the player can no longer use does not stay in front of the world.
void ui_window_close_unscreened(void);
// Closes the one window without a screen that stands in front (ImGui's display order; one not drawn yet is the newest
// and comes up in front): one press of the menu key closes one window, the one the player sees on top. False when
// none is open.
bool ui_window_close_front(void);
void ui_window_screen_sync(const char *screen);
void ui_window_render_all(void);
void ui_window_textures_drop(void);
void ui_window_destroy_all(void);
void ui_window_flush_closed(void);
// The open window with that handle (not closing), or null. Valid until the window list changes.
const ui_window_t *ui_window_find(uint64_t handle);

// Parses a definition into a zeroed record (no widgets, no Lua side); for the manager and its tests.
bool ui_window_definition_parse(const json_value_t *definition, const char *key, ui_window_t *out);

void ui_window_sources_set(const ui_window_sources_t *sources);
void ui_window_host_set(const ui_window_host_t *host);
// The tables installed last (all null when none were).
const ui_window_sources_t *ui_window_sources_get(void);
const ui_window_host_t *ui_window_host_get(void);

// Fills the UI core's service table, the window runtime's hooks and the view models' host with the window
// manager, the widget registry, the script modules and the UI commands. Called once before ui_init.
void ui_windows_install(void);
