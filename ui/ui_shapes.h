// Shape picker: the model behind every window whose definition names the model `shapes`.
//
// The player picks the shape the selected hand builds in from a radial menu that stays open while the input
// action "shape_select" is held in the world screen outside menu mode. The model:
//   - `entries`: the full cube {shape 0, label, current} and then one entry per registered shape in index order
//     {shape, id, label, current}, at most 32 in all; `label` is the translation of the shape id with every "/"
//     replaced by "."; `current` marks the entry of the selected hand's build shape. Rebuilt only when the shape
//     registry's slot count, the UI's asset generation (asset loads, configuration and language changes) or the
//     build shape changes, so an idle picker costs a few reads per frame;
//   - `open`: the radial menu is shown; `hover`: the entry the window's script marks as hovered, in the script's
//     own numbering from 1 (0 for none). Both are reset on every open and close.
// Holding the action opens the menu and lends the window the UI's virtual game pointer, claimed at the centre of
// the main viewport every held frame (a claim while claimed does nothing). Releasing it (or entering menu mode,
// or leaving the world screen) releases the pointer, closes the menu and, when `hover` is 1 or more, runs the
// window action "pick" with ctx.index = the whole part of `hover` and no slot; the script applies the choice.
//
// The host. The UI core (screen, menu mode, asset generation, viewport centre, game pointer) and the renderer
// (build shape) reach this module through ui_shapes_host_t, installed by the integration; a null slot answers
// "not the world screen", false, 0 or does nothing. The model push and read, the action and the held state
// default to the window runtime and the input module; tests replace them through the same table.
//
// Threads: main thread only.
#pragma once

#include <cstdint>

struct ui_action_ctx_t;

// Entries of the picker at most: the full cube and 31 shapes.
constexpr uint32_t UI_SHAPES_ENTRIES_MAX = 32;

// One `shapes` window's source.
struct ui_shapes_source_t {
    uint8_t open;        // the picker was open at the previous tick
    uint32_t slot_count; // the shape registry's slot count when the entries were built
    uint64_t generation; // the UI's asset generation then
    uint8_t shape;       // the selected hand's build shape then
    uint8_t built;       // the entries were built once
};

// What the integration provides. Every slot may be null.
struct ui_shapes_host_t {
    // The window runtime; null slots: ui_lua_model_set_json, ui_lua_bind_number and ui_lua_action.
    void (*model_set_json)(uint64_t window, const char *json);
    bool (*model_number)(uint64_t window, const char *path, double *out);
    bool (*action)(uint64_t window, const char *action, const ui_action_ctx_t *ctx);
    // The UI core: shown screen kind (3 is the world), menu mode, asset generation, the main viewport's centre
    // and the virtual game pointer.
    int32_t (*screen_kind)(void);
    bool (*menu_mode)(void);
    uint64_t (*asset_generation)(void);
    void (*screen_center)(float *x, float *y);
    void (*pointer_claim)(float x, float y);
    void (*pointer_release)(void);
    // Whether "shape_select" is held; null: the input module's action state.
    bool (*held)(void);
    // The renderer: the selected hand's build shape.
    uint8_t (*build_shape)(void);
};

// Installs a copy of the table (null clears it). Main thread, while no `shapes` window ticks.
void ui_shapes_host_set(const ui_shapes_host_t *host);
// The table set last (zeroed when none was), so a later layer can add its slots to what the UI filled.
const ui_shapes_host_t *ui_shapes_host_get(void);

// Makes a window's source and writes the seed {"open":false,"hover":0,"entries":[]} into its model; null, and no
// seed, when out of memory.
ui_shapes_source_t *ui_shapes_source_create(uint64_t window);
// Null is ignored.
void ui_shapes_source_destroy(ui_shapes_source_t *source);
// Once per frame per open `shapes` window: rebuilds the entries when needed, opens and closes the menu, picks.
// Nothing for a null source.
void ui_shapes_source_tick(ui_shapes_source_t *source, uint64_t window);
