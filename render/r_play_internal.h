// The player's hands in the world: placing blocks and items with local prediction (r_place.cpp), the use
// controller that picks up, opens, breaks, uses and crafts (r_use.cpp), the conventions both share (r_play.cpp)
// and the dropped and placed items drawn in the world (r_items.cpp).
//
// Every interaction goes to the server as a packet. One that changes cells is also applied at once to the client's
// chunk store under its edit lock (the prediction), the touched bricks are queued for an immediate remesh on the
// edit lane, and a "client:" event tells listeners (the sound ambience) what happened. The server's answer for the
// cell (a BLOCK_UPDATE, also when it refuses the edit) overwrites the prediction in the network session.
//
// Input edges: a press is an action active in this frame that was not active in the last one. The latches of
// "primary" and "secondary" are the renderer's (the world update also consumes the click that leaves menu mode);
// those of "use" and "place_item" live here. All four are brought up to date at the end of every interaction step,
// whether interaction was allowed or not, so a press made while a menu is open never fires later.
//
// What the play code reads and sends goes through r_play_env_t: the running client's network session, look-at
// tracker, input actions, clock, remesh marking, window opening and event bus by default; tests install their own.
//
// Threads: everything here runs on the main thread (the renderer's world update and scene pass). The chunk store's
// edit lock is held only around aim resolution and each predicted edit, and released before remeshing.
#pragma once

#include "client/vulkan.h"
#include "net/client.h"
#include "render/lookat.h"

#include <cstddef>
#include <cstdint>

struct action_def_t;
struct chunk_store_t;
struct gpu_allocation_t;

// ---- use entries --------------------------------------------------------------------------------------------

constexpr uint32_t R_USE_ENTRIES_MAX = 8;
constexpr uint32_t R_USE_COOLDOWNS = 8;
constexpr uint8_t R_USE_NONE = 0xFF;
// How long an open request waits for the block entity's view.
constexpr uint64_t R_USE_WINDOW_WAIT_MS = 1500;
// The repeat of a held "place_item".
constexpr uint64_t R_PLACE_ITEM_REPEAT_MS = 200;
// Reach of an action without its own "base_range".
constexpr float R_USE_DEFAULT_RANGE = 5.0f;
// The item id of a hand, with its NUL.
constexpr size_t R_ITEM_ID_MAX = 128;

enum r_use_kind_t : uint8_t {
    R_USE_ACTION = 0,
    R_USE_PICKUP = 1,
    R_USE_GOD_BREAK = 2,
    R_USE_OPEN = 3,
};

// One thing the player can do to the crosshair target with the held item.
struct r_use_entry_t {
    uint8_t kind;       // r_use_kind_t
    uint8_t selectable; // 1: chosen with "use" and the wheel; 0: "primary" fires it
    const char *id;     // the action's id (interned), or the label of a built-in kind
    const char *icon;   // texture key
    const char *label;  // locale key
    float duration;     // seconds of holding before it fires ("base_duration")
    float cooldown;     // seconds before it may fire again ("base_cooldown")
};

struct r_use_cooldown_t {
    const char *id;
    uint64_t ready_ms;
    float cooldown;
};

// ---- items in the world -------------------------------------------------------------------------------------

struct r_item_variant_t {
    uint16_t key; // orientation * 32 + level
    VkBuffer vertices;
    gpu_allocation_t *vertices_allocation;
    VkBuffer indices;
    gpu_allocation_t *indices_allocation;
    uint32_t index_count;
};

struct r_item_entry_t {
    r_item_variant_t *variants;
    uint32_t variant_count;
    uint32_t variant_capacity;
    float box_min[3];
    float box_max[3];
    uint8_t box_ready;
    uint8_t unusable;
};

// ---- the state, one sub-record of the render session ---------------------------------------------------------

struct r_play_t {
    uint64_t place_item_next_ms; // next repeat of a held "place_item"; 0 none

    // use controller
    r_use_entry_t entries[R_USE_ENTRIES_MAX];
    const action_def_t *actions[R_USE_ENTRIES_MAX]; // the definition behind each action entry
    uint8_t count;
    uint8_t selected;
    uint8_t selected_selectable;
    uint8_t active;
    const char *last_active_id;
    float progress;
    const char *hand_ids[2];
    r_use_cooldown_t cooldowns[R_USE_COOLDOWNS];
    int32_t memo_cell[3];
    uint8_t memo_kind;
    char memo_item[R_ITEM_ID_MAX];
    uint8_t memo_valid;
    uint64_t window_request_ms; // 0: no open request pending
    uint32_t window_generation;
    uint8_t fallback_warned;

    // items in the world (session)
    r_item_entry_t *item_cache;
    uint32_t item_cache_count;
    uint32_t *candidates;
    uint32_t candidate_capacity;
};

// ---- what the play code reads and sends ------------------------------------------------------------------------

struct r_play_env_t {
    chunk_store_t *(*store_get)(client_network_t *network);
    uint32_t (*inventory_get)(client_network_t *network, packet_inventory_slot_t *out, uint32_t capacity);
    bool (*block_action_send)(client_network_t *network, const packet_block_action_t *action);
    bool (*layer_action_send)(client_network_t *network, const packet_layer_action_t *action);
    bool (*item_use_send)(client_network_t *network, const packet_item_use_t *use);
    bool (*item_place_send)(client_network_t *network, const packet_item_place_t *place);
    bool (*item_pickup_send)(client_network_t *network, uint32_t id, uint8_t hand, uint32_t count);
    bool (*block_entity_open)(client_network_t *network, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                              uint8_t hand);
    char *(*block_entity_view_copy)(client_network_t *network, uint32_t *generation, bool *empty);
    bool (*multiblock_get)(client_network_t *network, int32_t x, int32_t y, int32_t z,
                           client_network_multiblock_t *out);
    // The crosshair target (false when it is not of that kind).
    bool (*target_block)(lookat_block_event_t *out);
    bool (*target_item)(lookat_item_event_t *out);
    bool (*action_active)(uint32_t action);
    // The action's count of presses (input_action_presses).
    uint32_t (*presses)(uint32_t action);
    uint32_t (*pulses_take)(uint32_t action);
    uint64_t (*now_ms)(void);
    // Marks the bricks a local edit of the cell touches for the edit lane.
    void (*remesh_cell)(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
    // Opens a window asset through the UI (false when it did not open).
    bool (*window_open)(const char *key);
    // One "client:" event: 0 block_place, 1 block_break, 2 item_use, 3 item_pickup, 4 item_place.
    void (*event)(uint32_t which, const void *payload, uint32_t size);
};

enum r_play_event_t : uint32_t {
    R_EVENT_BLOCK_PLACE = 0,
    R_EVENT_BLOCK_BREAK = 1,
    R_EVENT_ITEM_USE = 2,
    R_EVENT_ITEM_PICKUP = 3,
    R_EVENT_ITEM_PLACE = 4,
};

// Installs an environment (null: the running client's). The table is copied.
void r_play_env_set(const r_play_env_t *env);
const r_play_env_t *r_play_env(void);

// One frame of interaction: use, block placement, item placement; then the presses of its actions count as seen.
void r_play_interaction(client_network_t *network, bool allowed, float dt);
// The hand keys of one frame: one pressed since the last frame selects its hand, also when it is up again by now
// (on another screen than the world's it is only consumed).
void r_play_hand_keys(bool main_screen);
// Counts every press made so far as seen: what was pressed before (a session's start, the click that leaves menu
// mode) starts nothing.
void r_play_presses_forget(void);
// Frees the item cache and forgets the use state of the session (GPU idle).
void r_play_session_end(void);

// ---- shared conventions (r_play.cpp) ----------------------------------------------------------------------------

// The held item of the selected hand: its id (empty when the hand is empty) and count.
void _held_item_get(client_network_t *network, char id[R_ITEM_ID_MAX], uint32_t *count);
// The cell offset across a face (a face of 6 or more counts as up).
void _face_offset(uint8_t face, int32_t out[3]);
// Ambient temperature and pressure at a cell, and the medium's phase there, from the dimension's physics.
void _ambient_at(int32_t x, int32_t y, int32_t z, float *temperature, float *pressure, uint8_t *empty_phase);
// Ends a predicted edit: publishes and remeshes when it changed something, and releases the edit lock.
void _prediction_end(chunk_store_t *store, bool changed, int32_t x, int32_t y, int32_t z);
// Whether the action was pressed since the last frame's interaction (also a press already let go); the presses
// count as seen when the frame's interaction ends.
bool _pressed(uint32_t action);
// The 16- and 20-byte "client:" payloads.
void _event_cell(uint32_t which, int32_t x, int32_t y, int32_t z, uint16_t index);
void _event_item(uint32_t which, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count);
// The hit point of the crosshair ray at a distance.
void _hit_point(float distance, float out[3]);

// ---- placement (r_place.cpp) -----------------------------------------------------------------------------------

void _block_place_try(client_network_t *network, bool allowed);
void _item_place_try(client_network_t *network, bool allowed);
// Sends a LAYER_ACTION for the placement and predicts it; the caller holds the edit lock. True when the cell changed.
bool _layer_place_send(client_network_t *network, chunk_store_t *store, uint16_t block, int32_t x, int32_t y, int32_t z,
                       uint8_t slot, uint8_t axis);

// ---- use (r_use.cpp) -------------------------------------------------------------------------------------------

// The aim at a block target, filled with the edit lock held.
struct r_use_aim_t {
    uint8_t layered;
    uint8_t modeled;
    uint8_t gas;
    uint8_t slot;
    uint16_t cell_block;
    uint16_t aimed_block;
    uint8_t aimed_phase;
    uint16_t slot_blocks[16];
    uint8_t slot_phases[16];
};

void _item_use_try(client_network_t *network, bool allowed, float dt);
void _use_aim_resolve(chunk_store_t *store, const lookat_block_event_t *target, r_use_aim_t *out);
// The use state of a frame without interaction: entries, selection, timing and the target memo are cleared.
void _use_clear(void);

// ---- items in the world (r_items.cpp) ---------------------------------------------------------------------------

// The stack-size level 0..15 of a count of an item with that stack size.
uint32_t _item_stack_level(uint32_t count, int32_t stack_size);
// The item's cache entry with its model box; null without item models, beyond them or for unusable items.
r_item_entry_t *_item_entry_get(uint16_t item);
// The offset of the item's model in its cell and the placed box; false when the entry is null.
bool _item_placed_frame(uint16_t item, uint8_t orientation, uint8_t level, float offset[3], float box_min[3],
                        float box_max[3]);
// The same from a model box (for the frame computation alone).
void _item_frame_from_box(const float model_min[3], const float model_max[3], uint8_t orientation, uint32_t level,
                          float offset[3], float box_min[3], float box_max[3]);
// How far the drawn item moves from its placed frame: on the axes its up vector does not touch, to the recorded
// position clamped so that the box stays in the cell (clamp(recorded, h, 1 - h) - 0.5, h half the box's size);
// 0 on the others.
void _item_rest_position(const float box_min[3], const float box_max[3], uint8_t orientation, const float recorded[3],
                         float out[3]);
// Draws the items of the current dimension inside the scene's opaque part.
void _items_draw(VkCommandBuffer cb, const float view_proj[16]);
// Which items the draw takes (the item list, the camera, the frustum planes or null); returns the count written to
// out (at most capacity).
uint32_t _items_candidates(const packet_item_spawn_t *items, uint32_t count, uint16_t dimension, const float camera[3],
                           const float (*planes)[4], uint32_t *out, uint32_t capacity);
void _items_session_end(void);
