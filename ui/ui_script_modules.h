// Window script modules: what a window script reaches the UI through.
//
// - The draw module, the second argument of on_draw: 54 native functions (row, column, grid, scroll, tabs,
//   tab, same_line, ..., widget) in a fixed order, each a thin wrapper over one operation of the drawing layer
//   (ui/ui_draw.h) or of another UI module. Scoped functions (row, column, grid, scroll, tabs, tab, id,
//   disabled, table, style, font) run their function argument as a protected call, close their scope and only
//   then re-raise its error, so a failing script never leaves a layout, id, style or font pushed.
// - The `entity` table of a window (take, put, action): block-entity interactions of a container window,
//   queued on the client network session; without a session they return false.
// - The script widget cache behind draw.widget(type, props): up to UI_SCRIPT_WIDGETS_MAX parsed widgets keyed
//   by window, type and the properties' compact JSON, so an inline widget is parsed once; entries unused for
//   more than 120 counted window draws are swept, a window's entries freed when it closes, and the least
//   recently rendered entry evicted when the cache is full.
//
// These reach the window scripting runtime through its hooks (ui_lua_hooks_t), installed by
// ui_script_modules_hooks_fill. Main thread only, inside the UI session's calls. Log tag "UI".
#pragma once

#include <cstdint>

struct lua_State;
struct ui_lua_hooks_t;

constexpr uint32_t UI_SCRIPT_WIDGETS_MAX = 64;
constexpr uint32_t UI_DRAW_FUNCTIONS = 54;
// Longest argument text of entity:action (bytes, without the NUL).
constexpr uint32_t UI_ENTITY_ARGS_MAX = 191;

// Pushes a new draw module table (the runtime keeps one per session).
void ui_draw_module_push(lua_State *state);
// Pushes a new `entity` table with take, put and action.
void ui_entity_module_push(lua_State *state);
// Fills the draw-module, entity and widget-cache slots of the runtime's hooks.
void ui_script_modules_hooks_fill(ui_lua_hooks_t *hooks);

void ui_script_widgets_sweep(uint32_t frame);
void ui_script_widgets_free(uint64_t window);
// Frees every cached widget (UI shutdown).
void ui_script_widgets_clear(void);
// Occupied cache entries and the number of parses done since start; for tests and diagnostics.
uint32_t ui_script_widgets_count(void);
uint64_t ui_script_widgets_parses(void);
