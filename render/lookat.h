// The look-at tracker: once per frame it decides what the crosshair points at — a block cell, another player,
// a dropped item or nothing — within 8 m of the eye, and announces every change of target.
//
// The ray starts at the eye and passes through the medium the eye is in (water when diving, the gases of the
// eye's cell); other players' boxes and dropped items' boxes are tested against the same ray and the nearest
// target wins. At equal distances a block wins over a player and a player over an item; within a list the
// earlier entry wins. For a block or dropped-item target the server is asked for the cell's physics state, at
// most once every 250 ms per cell.
//
// Events (dispatched with a copy of the record; delivered on the event thread): "lookat:block"
// (lookat_block_event_t), "lookat:player" (lookat_player_event_t), "lookat:item" (lookat_item_event_t) and
// "lookat:none" (no payload). Each change of target kind or identity is announced exactly once; a held target
// whose distance (or, for items, count) changes is updated silently.
//
// Threads: lookat_update, lookat_clear, lookat_init and lookat_shutdown run on the main thread (the renderer's
// world update). The getters may run on any thread: the held records are copied under the tracker's lock.
//
// Where the world comes from: by default the client's network session (its chunk store, players and dropped
// items, and the physics query); a test installs its own source with lookat_source_set. The world box of a
// dropped item comes from the renderer through lookat_item_box_set; without it a 0.44 m box stands in.
#pragma once

#include "net/client.h"
#include "world/chunk_store.h"

#include <cstddef>
#include <cstdint>

constexpr float LOOKAT_REACH = 8.0f;
// How long a physics query for the same cell is not repeated.
constexpr uint64_t LOOKAT_PHYSICS_INTERVAL_MS = 250;
// Pairs of (block, phase) that the ray passes through.
constexpr uint32_t LOOKAT_PASS_THROUGH_MAX = 9;

enum lookat_kind_t : uint8_t {
    LOOKAT_NONE = 0,
    LOOKAT_BLOCK = 1,
    LOOKAT_PLAYER = 2,
    LOOKAT_ITEM = 3,
};

struct lookat_block_event_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint64_t cell; // cell word of the hit cell
    uint16_t block;
    uint16_t dimension;
    uint8_t face; // face the ray entered, 0..5
    float distance;
};
static_assert(offsetof(lookat_block_event_t, x) == 0);
static_assert(offsetof(lookat_block_event_t, y) == 4);
static_assert(offsetof(lookat_block_event_t, z) == 8);
static_assert(offsetof(lookat_block_event_t, cell) == 16);
static_assert(offsetof(lookat_block_event_t, block) == 24);
static_assert(offsetof(lookat_block_event_t, dimension) == 26);
static_assert(offsetof(lookat_block_event_t, face) == 28);
static_assert(offsetof(lookat_block_event_t, distance) == 32);
static_assert(sizeof(lookat_block_event_t) == 40);

struct lookat_player_event_t {
    uint8_t uuid[16];
    char name[64];
    float distance;
};
static_assert(offsetof(lookat_player_event_t, uuid) == 0);
static_assert(offsetof(lookat_player_event_t, name) == 16);
static_assert(offsetof(lookat_player_event_t, distance) == 80);
static_assert(sizeof(lookat_player_event_t) == 84);

struct lookat_item_event_t {
    uint32_t id; // dropped-item id
    uint16_t item;
    uint32_t count;
    float distance;
    int32_t x; // the cell the item lies in
    int32_t y;
    int32_t z;
    uint8_t face;
    uint8_t orientation;
};
static_assert(offsetof(lookat_item_event_t, id) == 0);
static_assert(offsetof(lookat_item_event_t, item) == 4);
static_assert(offsetof(lookat_item_event_t, count) == 8);
static_assert(offsetof(lookat_item_event_t, distance) == 12);
static_assert(offsetof(lookat_item_event_t, x) == 16);
static_assert(offsetof(lookat_item_event_t, y) == 20);
static_assert(offsetof(lookat_item_event_t, z) == 24);
static_assert(offsetof(lookat_item_event_t, face) == 28);
static_assert(offsetof(lookat_item_event_t, orientation) == 29);
static_assert(sizeof(lookat_item_event_t) == 32);

// Where the tracker reads the world. Lists are new arrays (mem_alloc) that the tracker frees.
struct lookat_source_t {
    chunk_store_t *(*store_get)(void);
    uint32_t (*players_get)(client_network_player_t **out_array);
    uint32_t (*items_get)(packet_item_spawn_t **out_array);
    void (*physics_query)(uint16_t dimension, int32_t x, int32_t y, int32_t z);
    uint64_t (*now_ms)(void);
};

// The world box of a dropped item (item index, orientation, count, cell, offset in the cell); false when there
// is none, and the tracker uses its stand-in box.
typedef bool (*lookat_item_box_fn)(uint16_t item, uint8_t orientation, uint32_t count, const int32_t cell[3],
                                   const float offset[3], float box_min[3], float box_max[3]);

// Needs the event bus (false silently without it). Registers the four event types and logs
// "Look-at ready (reach 8m)"; false with a warning when a registration failed.
bool lookat_init(void);
// State none, held records cleared, event types forgotten.
void lookat_shutdown(void);
// One frame: eye position, view direction (any length) and the local player's dimension.
void lookat_update(const float eye[3], const float dir[3], uint16_t dimension);
// Drops a held target with one "lookat:none"; nothing when no target is held.
void lookat_clear(void);
// Copies of the held target; false unless it is of that kind (or out is null).
bool lookat_current_get(lookat_block_event_t *out);
bool lookat_current_player_get(lookat_player_event_t *out);
bool lookat_current_item_get(lookat_item_event_t *out);
// The kind of the held target.
lookat_kind_t lookat_kind_get(void);

// Installs the renderer's item box (null: the stand-in box).
void lookat_item_box_set(lookat_item_box_fn fn);
// Installs a world source (null: the client's network session). For tests.
void lookat_source_set(const lookat_source_t *source);
