// The conventions the placement and the use controller share: the environment they read and send through, the
// held item, face offsets, ambient conditions, the end of a predicted edit and the "client:" events; and the
// interaction step the world update calls every frame.
#include "client/input.h"
#include "engine/events.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "render/camera.h"
#include "render/r_play_internal.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "world/chunk_store.h"
#include "world/physics_params.h"

#include <cmath>
#include <cstring>

namespace {

// ---- the running client's environment

chunk_store_t *_store(client_network_t *network) {
    return client_network_chunk_store_get(network);
}

bool _block(lookat_block_event_t *out) {
    return lookat_current_get(out);
}

bool _item(lookat_item_event_t *out) {
    return lookat_current_item_get(out);
}

uint64_t _now(void) {
    return time_monotonic_ms_get();
}

// The bricks of the edited cell go to the edit lane: the terrain's slots, the session's baked models.
void _remesh(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    _terrain_remesh_cell(store, x, y, z);
}

bool _window_open(const char *key) {
    // Without a window callback in the view, no window counts as open.
    const renderer_ui_view_t *ui = _ui_view();
    return ui->window_open && ui->window_open(key);
}

void _event(uint32_t which, const void *payload, uint32_t size) {
    // Only the five interaction events; a type that failed to register is skipped.
    if (which < 5 && g_renderer.game_events[which] != EVENTS_TYPE_INVALID) {
        events_dispatch(g_renderer.game_events[which], payload, size);
    }
}

// The table that binds the interaction code to the running client. The placement code reaches the
// network, the look target, the clock and the input through these pointers, so a replacement table
// can drive it without any of them.
const r_play_env_t _default_env = {
    .store_get = _store,
    .inventory_get = client_network_inventory_get,
    .block_action_send = client_network_block_action_send,
    .layer_action_send = client_network_layer_action_send,
    .item_use_send = client_network_item_use_send,
    .item_place_send = client_network_item_place_send,
    .item_pickup_send = client_network_item_pickup_send,
    .block_entity_open = client_network_block_entity_open,
    .block_entity_view_copy = client_network_block_entity_view_copy,
    .multiblock_get = client_network_multiblock_get,
    .target_block = _block,
    .target_item = _item,
    .action_active = input_action_active,
    .presses = input_action_presses,
    .pulses_take = input_action_pulses_take,
    .now_ms = _now,
    .remesh_cell = _remesh,
    .window_open = _window_open,
    .event = _event,
};

r_play_env_t s_env = _default_env;

} // namespace

// Copies the whole table, so the caller's struct need not outlive the call, and null brings the
// client's own functions back. Entries are replaced together, not merged: a new table must fill
// each pointer that is called without a test. Only remesh_cell and event are tested for null in
// this file.
void r_play_env_set(const r_play_env_t *env) {
    s_env = env ? *env : _default_env;
}

// The address stays the same across r_play_env_set; only the contents behind it change.
const r_play_env_t *r_play_env(void) {
    return &s_env;
}

// Runs use, block placement and item placement in that order, then marks the presses as seen. The
// marking has to come last, because _pressed compares against those counters and would find
// nothing if they had already moved on.
void r_play_interaction(client_network_t *network, bool allowed, float dt) {
    // The item, block and action definitions the frame's interaction reads: an asset rescan on another thread may
    // retire them meanwhile.
    reclaim_read_scope_t read;
    _item_use_try(network, allowed, dt);
    _block_place_try(network, allowed);
    _item_place_try(network, allowed);
    // A press made while interaction is not allowed is consumed with the others.
    for (uint32_t action : {INPUT_ACTION_PRIMARY, INPUT_ACTION_SECONDARY, INPUT_ACTION_USE, INPUT_ACTION_PLACE_ITEM}) {
        g_renderer.presses_seen[action] = s_env.presses(action);
    }
}

// Both counters are stored before main_screen is looked at, so a hand key pressed in another
// screen is used up there and does not switch hands later.
void r_play_hand_keys(bool main_screen) {
    const uint32_t left = s_env.presses(INPUT_ACTION_SELECT_LEFTHAND);
    const uint32_t right = s_env.presses(INPUT_ACTION_SELECT_RIGHTHAND);
    const bool left_pressed = left != g_renderer.presses_seen[INPUT_ACTION_SELECT_LEFTHAND];
    const bool right_pressed = right != g_renderer.presses_seen[INPUT_ACTION_SELECT_RIGHTHAND];
    g_renderer.presses_seen[INPUT_ACTION_SELECT_LEFTHAND] = left;
    g_renderer.presses_seen[INPUT_ACTION_SELECT_RIGHTHAND] = right;
    if (main_screen && (left_pressed || right_pressed)) {
        // Both in one frame: the right hand, as a frame that saw both down would have left it.
        g_renderer.hand = right_pressed ? 1 : 0;
    }
}

// Brings each built-in action level with its current counter, so that presses made before this
// call no longer count as new.
void r_play_presses_forget(void) {
    for (uint32_t action = 0; action < INPUT_BUILTIN_COUNT; ++action) {
        g_renderer.presses_seen[action] = s_env.presses(action);
    }
}

void r_play_session_end(void) {
    _items_session_end();
    _use_clear();
    // Cleared so that no pending window request or item repeat from this session carries over into
    // the next.
    g_renderer.play.window_request_ms = 0;
    g_renderer.play.place_item_next_ms = 0;
}

// Compares press counters instead of key state, so a tap that began and ended between two frames
// is still noticed. With 4 seen and 6 counted the answer is one plain true, not two presses.
// Asking does not use the press up; the callers' step does that at its end.
bool _pressed(uint32_t action) {
    return action < INPUT_BUILTIN_COUNT && s_env.presses(action) != g_renderer.presses_seen[action];
}

// Copies the id and count of the stack in the active hand. The outputs are emptied first, so a
// missing network, a missing slot and an empty slot all read as an empty id with count 0. The
// count pointer may be null.
void _held_item_get(client_network_t *network, char id[R_ITEM_ID_MAX], uint32_t *count) {
    id[0] = '\0';
    if (count) {
        *count = 0;
    }
    if (!network) {
        return;
    }
    packet_inventory_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
    uint32_t n = s_env.inventory_get(network, slots, PACKET_INVENTORY_SLOTS_MAX);
    n = n > PACKET_INVENTORY_SLOTS_MAX ? PACKET_INVENTORY_SLOTS_MAX : n;
    const char *name = g_renderer.hand == 1 ? "slot.righthand" : "slot.lefthand";
    for (uint32_t i = 0; i < n; ++i) {
        if (strncmp(slots[i].slot, name, sizeof(slots[i].slot)) == 0 && slots[i].item[0]) {
            // The slot's text is measured within its field, so it need not be terminated, and an
            // id too long for the buffer is cut to leave room for the final zero.
            const size_t length = strnlen(slots[i].item, sizeof(slots[i].item));
            const size_t kept = length < R_ITEM_ID_MAX - 1 ? length : R_ITEM_ID_MAX - 1;
            memcpy(id, slots[i].item, kept);
            id[kept] = '\0';
            if (count) {
                *count = slots[i].count;
            }
            return;
        }
    }
}

// Unit step out of a face: 0 and 1 are down and up, 2 and 3 are minus and plus z, 4 and 5 are
// minus and plus x. A value of 6 or more is treated as up, so the table is not read past its end.
void _face_offset(uint8_t face, int32_t out[3]) {
    static const int32_t offsets[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    const int32_t *o = face < 6 ? offsets[face] : offsets[1];
    out[0] = o[0];
    out[1] = o[1];
    out[2] = o[2];
}

void _ambient_at(int32_t x, int32_t y, int32_t z, float *temperature, float *pressure, uint8_t *empty_phase) {
    physics_params_t local;
    // The dimension's parameters are first worked out for this x and z into a local copy, and both
    // the ambient values and the empty phase come from that copy, so they agree with each other.
    physics_params_at(&g_renderer.dim.physics, x, z, &local);
    physics_ambient(&local, x, y, z, temperature, pressure);
    if (empty_phase) {
        *empty_phase = physics_empty_phase(&local, x, y, z);
    }
}

// Ends an edit begun with chunk_store_edit_lock and must be called exactly once for it, because it
// unlocks whether or not anything changed. The change is published while the lock is still held,
// and the remesh is asked for only after it is released.
void _prediction_end(chunk_store_t *store, bool changed, int32_t x, int32_t y, int32_t z) {
    if (changed) {
        chunk_store_publish_stale(store);
    }
    chunk_store_edit_unlock(store);
    if (changed && s_env.remesh_cell) {
        s_env.remesh_cell(store, x, y, z);
    }
}

// Packs 16 bytes with no gaps: x, y and z at 0, 4 and 8, the index at 12 and the dimension at 14.
// Listeners read by offset, so the order and widths are a contract.
void _event_cell(uint32_t which, int32_t x, int32_t y, int32_t z, uint16_t index) {
    uint8_t payload[16];
    memcpy(payload, &x, 4);
    memcpy(payload + 4, &y, 4);
    memcpy(payload + 8, &z, 4);
    memcpy(payload + 12, &index, 2);
    memcpy(payload + 14, &g_renderer.dimension, 2);
    if (s_env.event) {
        s_env.event(which, payload, sizeof(payload));
    }
}

void _event_item(uint32_t which, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count) {
    // Zeroed because bytes 14 and 15 are not written below: the item takes 12 and 13, and the
    // count starts at 16 to stay aligned to four bytes.
    uint8_t payload[20] = {};
    memcpy(payload, &x, 4);
    memcpy(payload + 4, &y, 4);
    memcpy(payload + 8, &z, 4);
    memcpy(payload + 12, &item, 2);
    memcpy(payload + 16, &count, 4);
    if (s_env.event) {
        s_env.event(which, payload, sizeof(payload));
    }
}

// Walks the given distance along the view ray from the camera. The direction is normalised first,
// so a forward vector of 0, 0, 2 with distance 3 moves 3 blocks, not 6. A zero vector gives the
// camera position instead of a division by zero.
void _hit_point(float distance, float out[3]) {
    float forward[3];
    r_camera_direction(&g_renderer.camera, forward);
    const float length = std::sqrt(forward[0] * forward[0] + forward[1] * forward[1] + forward[2] * forward[2]);
    for (int i = 0; i < 3; ++i) {
        const float d = length > 0.0f ? forward[i] / length : 0.0f;
        out[i] = g_renderer.camera.position[i] + d * distance;
    }
}
