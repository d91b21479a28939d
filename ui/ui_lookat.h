// Look-at tooltip: the model behind every window whose definition names the model `lookat`.
//
// The look-at tracker (render/lookat.h) announces each change of target with "lookat:block", "lookat:player",
// "lookat:item" or "lookat:none". This module listens to them on the event thread and keeps only a copy of the
// latest payload of each kind, the current kind and a change counter, under its mutex. Once per frame per open
// `lookat` window the tick copies them out and builds, on the main thread, the window's model:
//   - always `visible` and `kind` ("none", "block", "player", "item"); kind "none" has nothing else and is never
//     visible; the others are visible in the world screen outside menu mode;
//   - a block: its name, id, whether the cell is one thing (`uniform`), the vacuum text, an item icon, the cell's
//     composition (`comps`: item, percent, name; largest first, at most 8), the multiblock it belongs to, its
//     position, distance, hit face and axis, shape and spin, and from the session's latest block-physics answer
//     for that very cell its temperature, pressure, mass, and what burns or wets it;
//   - a player: name, tag and distance;
//   - a dropped item: name, id, tag, icon, count, position, distance and the temperature of its cell.
//
// Composition. The cell's content is read from the client's chunk store every tick: the main block with its fill
// level, the strata stacked above it and the gases of its free space, in 255 units of the cell. Parts that are the
// dimension's medium (empty space, its empty block as gas) are not listed by themselves; the medium fills what
// the rest leaves free unless the cell's gas record marks a vacuum. Gases in the gas phase share the free space
// in proportion to their amounts; mists (gas entries in another phase) are listed with 0 units. Percents are
// rounded to the nearest whole percent of the total, so a ninth part that found no room in the table of 8 still
// counts and the listed percents then sum to less than 100. A cell of exactly one part is `uniform`.
//
// Names of definitions and translations are cached and rebuilt only when the target or the cell's single part
// changes; the composition and its names are rebuilt every tick.
//
// The host. The UI core's screen and menu flags reach the module through ui_lookat_host_t, installed by the
// integration; a null slot answers "not the world screen" and "not in menu mode". The model push, the chunk
// store, the block-physics answer and the multiblock lookup default to the window runtime and the client network
// session; tests replace them through the same table.
//
// Threads: the listeners run on the event-bus thread and hold the mutex only to copy a payload; the tick runs on
// the main thread and holds the mutex only to copy the capture out. The cell reads take the chunk store's edit
// lock, as the network worker writes cells under it; no other lock is taken while either is held.
#pragma once

#include <cstdint>

struct chunk_store_t;
struct client_network_multiblock_t;
struct packet_block_physics_response_t;

// Parts of a cell the composition table lists at most.
constexpr uint32_t UI_LOOKAT_COMPS_MAX = 8;

// A `lookat` window's source. It holds no state: the capture and the display cache are the module's.
struct ui_lookat_source_t {
    uint32_t unused;
};

// What the integration provides. Every slot may be null.
struct ui_lookat_host_t {
    // Shallow merge of a JSON object into the window's model; null: ui_lua_model_set_json.
    void (*model_set_json)(uint64_t window, const char *json);
    // The UI core: the shown screen kind (3 is the world) and menu mode; null: -1 and false.
    int32_t (*screen_kind)(void);
    bool (*menu_mode)(void);
    // The client's chunk store, or null without a session; null slot: the client network session's.
    chunk_store_t *(*store_get)(void);
    // The session's latest block-physics answer; null slot: client_network_block_physics_get.
    bool (*physics_get)(packet_block_physics_response_t *out);
    // The formed multiblock the cell belongs to; null slot: client_network_multiblock_get.
    bool (*multiblock_get)(int32_t x, int32_t y, int32_t z, client_network_multiblock_t *out);
};

// Installs a copy of the table (null clears it). Main thread, while no `lookat` window ticks.
void ui_lookat_host_set(const ui_lookat_host_t *host);
// The table installed last (all null when none was).
const ui_lookat_host_t *ui_lookat_host_get(void);

// Starts the capture: zeroes the state, creates the mutex, registers the four event types and listens to each.
// All or nothing: false, with nothing left listening, when any step fails (the UI then runs without a tooltip).
bool _ui_tooltip_init(void);
// Stops listening, waits for running listeners, destroys the mutex and zeroes the state. Nothing when stopped.
void _ui_tooltip_shutdown(void);

// Makes the record of a window's source (the handle is not used); null when out of memory.
ui_lookat_source_t *ui_lookat_source_create(uint64_t window);
// Null is ignored.
void ui_lookat_source_destroy(ui_lookat_source_t *source);
// Builds the `lookat` model and merges it into the window's model. Nothing for a null source. While the capture
// is stopped the model is {"visible":false,"kind":"none"}.
void ui_lookat_source_tick(ui_lookat_source_t *source, uint64_t window);
