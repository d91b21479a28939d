// Placing the held block ("secondary") and placing or dropping the held item ("place_item"), with the local
// prediction of the cells a placement changes. Item placement changes no cell here: the server answers with the
// dropped item.
#include "client/input.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/orient.h"
#include "render/r_play_internal.h"
#include "render/renderer_internal.h"
#include "world/block_edit.h"
#include "world/chunk_store.h"
#include "world/physics.h"
#include "world/physics_params.h"

#include <cmath>
#include <cstring>

namespace {

// Bit 2 of a y-axis orientation turns the piece a quarter when the viewer looks more along z than along x.
uint8_t _y_spin(uint8_t orientation) {
    const float yaw = g_renderer.camera.yaw;
    // Only orientations whose low two bits are zero are touched. At yaw 0 the cosine is 1 and the
    // sine 0, so orientation 0 becomes 4; at a quarter turn the sine wins and it stays 0.
    if ((orientation & 3) == 0 && std::fabs(std::cos(yaw)) > std::fabs(std::sin(yaw))) {
        orientation |= 4;
    }
    return orientation;
}

// Every inventory slot that holds the item counts towards a placement's cost.
uint32_t _held_total(client_network_t *network, const char *id) {
    packet_inventory_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
    uint32_t n = r_play_env()->inventory_get(network, slots, PACKET_INVENTORY_SLOTS_MAX);
    // The reported count is capped to the array, so the loop below cannot read past it.
    n = n > PACKET_INVENTORY_SLOTS_MAX ? PACKET_INVENTORY_SLOTS_MAX : n;
    // Summed in 64 bits and capped on return, so many large stacks cannot wrap round to a small
    // total and fail the cost test.
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (strncmp(slots[i].item, id, sizeof(slots[i].item)) == 0) {
            total += slots[i].count;
        }
    }
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

uint8_t _hand_shape(void) {
    return g_renderer.hand == 1 ? g_renderer.shape_right : g_renderer.shape_left;
}

} // namespace

// Sends one layer placement and predicts it in the local store. The caller must already hold the
// store's edit lock and must finish with _prediction_end, which releases it. Returns whether the
// prediction changed anything, which decides whether the cell is published and remeshed.
bool _layer_place_send(client_network_t *network, chunk_store_t *store, uint16_t block, int32_t x, int32_t y, int32_t z,
                       uint8_t slot, uint8_t axis) {
    float temperature = 0.0f, pressure = 0.0f;
    uint8_t empty_phase = 0;
    _ambient_at(x, y, z, &temperature, &pressure, &empty_phase);
    uint8_t phase = 0;
    // The block that results can depend on the temperature and pressure at the cell, so the
    // prediction stores the resolved id and phase. The packet carries the id of the held block
    // along with that phase.
    const uint16_t resolved = physics_place_resolve(block, x, y, z, temperature, pressure, &phase);
    const uint8_t orientation = _y_spin(axis);
    packet_layer_action_t action{};
    action.op = 0;
    action.x = x;
    action.y = y;
    action.z = z;
    action.slot = slot;
    action.block = block;
    action.phase = phase;
    action.orientation = orientation;
    r_play_env()->layer_action_send(network, &action);
    const block_edit_result_t result = block_edit_layer_set(store, x, y, z, slot, resolved, phase, 0, orientation,
                                                            g_renderer.dim.empty_block, empty_phase);
    return result.changed != 0;
}

// Places the held item's block against the looked-at face. Everything that can refuse the
// placement is tested before the edit lock is taken, so the early returns have nothing to release;
// after the lock, each path runs on to _prediction_end.
void _block_place_try(client_network_t *network, bool allowed) {
    const r_play_env_t *env = r_play_env();
    // A press made while interaction is not allowed is consumed: the latch moves on either way.
    if (!_pressed(INPUT_ACTION_SECONDARY) || !allowed || !network) {
        return;
    }
    char id[R_ITEM_ID_MAX];
    uint32_t count = 0;
    _held_item_get(network, id, &count);
    // An empty hand gives an empty id, and an item without a block has nothing to place; both end
    // here without a packet.
    const item_def_t *item = id[0] ? items_def_get(id) : nullptr;
    if (!item || !item->block) {
        return;
    }
    const uint16_t block = blocks_id_get(item->block);
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    lookat_block_event_t target{};
    if (!def || !env->target_block(&target)) {
        return;
    }
    chunk_store_t *store = env->store_get(network);
    if (!store) {
        return;
    }
    int32_t offset[3];
    _face_offset(target.face, offset);
    // The new block goes into the neighbour across the face that was hit. Looking at the top (face
    // 1) of the block at 10, 64, -3 gives the cell 10, 65, -3.
    int32_t cell[3] = {target.x + offset[0], target.y + offset[1], target.z + offset[2]};
    uint8_t shape = _hand_shape();
    // The cost depends on the shape and is compared with the total over the whole inventory, not
    // just the stack in the hand. God mode skips the test.
    if (!g_renderer.godmode && block_edit_place_cost(def, shape) > _held_total(network, id)) {
        return;
    }
    const float yaw = g_renderer.camera.yaw;
    // Taken before the target is resolved, so that the layer slot is chosen and filled under one
    // lock.
    chunk_store_edit_lock(store);
    bool changed = false;
    // Unshaped strata go in as a layer, and the resolver picks the cell, slot and axis. That cell
    // replaces the neighbour computed above, because the remesh and the event below must name the
    // cell actually edited.
    if (def->kind == BLOCK_KIND_STRATA && shape == 0) {
        const block_place_target_t placement =
            block_edit_place_resolve(store, target.x, target.y, target.z, target.face, g_renderer.dim.empty_block);
        cell[0] = placement.x;
        cell[1] = placement.y;
        cell[2] = placement.z;
        changed = _layer_place_send(network, store, block, cell[0], cell[1], cell[2], placement.slot, placement.axis);
    } else {
        uint8_t orientation = 0;
        if ((def->kind == BLOCK_KIND_STRATA && shape) ||
            (def->kind == BLOCK_KIND_MODELED && def->allow_shaped && shape)) {
            // Shaped pieces know only two mounting faces here: the underside (0) stays 0, and the
            // top and the four sides all count as 1. The yaw then supplies the turn.
            orientation = orient_from_face(target.face == 0 ? 0 : 1, yaw);
        } else if (def->kind == BLOCK_KIND_MODELED) {
            // A modeled block that gets here has no shape to apply, so the shape chosen for the
            // hand is dropped before it reaches the packet and the prediction.
            shape = 0;
            switch (def->placement_mode) {
            case BLOCK_PLACEMENT_FACE:
                orientation = orient_from_face(target.face, yaw);
                break;
            case BLOCK_PLACEMENT_YAW:
                // Passing the top face whatever was hit leaves the viewer's yaw as the only thing
                // that varies the orientation.
                orientation = orient_from_face(1, yaw);
                break;
            default:
                orientation = 0;
                break;
            }
        } else if (shape) {
            orientation = orient_from_face(target.face == 0 ? 0 : 1, yaw);
        } else {
            // A full block takes its axis from the face, and _y_spin adds the quarter turn only
            // for the y axis.
            orientation = _y_spin(orient_axis_from_face(target.face));
        }
        float temperature = 0.0f, pressure = 0.0f;
        uint8_t empty_phase = 0;
        // Sampled at the cell being filled, not at the block looked at, because the two can lie at
        // different heights.
        _ambient_at(cell[0], cell[1], cell[2], &temperature, &pressure, &empty_phase);
        uint8_t phase = 0;
        const uint16_t resolved =
            physics_place_resolve(block, cell[0], cell[1], cell[2], temperature, pressure, &phase);
        packet_block_action_t action{};
        action.op = 0;
        action.x = cell[0];
        action.y = cell[1];
        action.z = cell[2];
        action.block = block;
        action.shape = shape;
        action.orientation = orientation;
        env->block_action_send(network, &action);
        const block_edit_result_t result =
            block_edit_set(store, cell[0], cell[1], cell[2], resolved, shape, orientation, phase, 0, 0,
                           g_renderer.dim.empty_block, empty_phase);
        changed = result.changed != 0;
    }
    // Also releases the edit lock, so it must run when nothing changed too.
    _prediction_end(store, changed, cell[0], cell[1], cell[2]);
    // Raised after the lock is released, and even when the prediction changed nothing, since the
    // request has been sent either way. It carries the held block's id, not the resolved one.
    _event_cell(R_EVENT_BLOCK_PLACE, cell[0], cell[1], cell[2], block);
}

// Tries three outcomes in order: pour a liquid or gas as a layer, add to a dropped stack of the
// same item, or lay the item on the looked-at face. The first two return, so one call sends at
// most one request.
void _item_place_try(client_network_t *network, bool allowed) {
    const r_play_env_t *env = r_play_env();
    r_play_t &play = g_renderer.play;
    // A press counts though the key may be up again by now (a tap between two frames); only holding repeats.
    const bool press = _pressed(INPUT_ACTION_PLACE_ITEM);
    if (!env->action_active(INPUT_ACTION_PLACE_ITEM)) {
        // Zero means no repeat is running. A tap already released still passes on its press, and
        // the timer it starts below is cleared by the next frame that finds the key up.
        play.place_item_next_ms = 0;
        if (!press) {
            return;
        }
    }
    const uint64_t now = env->now_ms();
    // A fresh press acts at once, whatever the timer says. Without one, the key must have been
    // held since an accepted press and the interval must have run out.
    if (!press && (play.place_item_next_ms == 0 || now < play.place_item_next_ms)) {
        return;
    }
    // Returning before the timer is set means that a press made while interaction is off starts no
    // repeat: with the timer at zero, holding on does nothing until the next press.
    if (!allowed) {
        return;
    }
    play.place_item_next_ms = now + R_PLACE_ITEM_REPEAT_MS;
    if (!network) {
        return;
    }
    char id[R_ITEM_ID_MAX];
    uint32_t held = 0;
    _held_item_get(network, id, &held);
    if (!id[0]) {
        return;
    }
    const bool mod1 = env->action_active(INPUT_ACTION_MOD1);
    // The event reports a real number where the packet uses 0 for the whole stack. With 12 held,
    // the modifier gives 12 here and 0 in the packet; without it both are 1.
    const uint32_t event_count = mod1 && held ? held : 1;
    const uint16_t item_index = items_id_get(id);
    const item_def_t *item = items_def_get(id);
    lookat_block_event_t target{};
    const bool has_block = env->target_block(&target);
    chunk_store_t *store = env->store_get(network);

    // A liquid or a gas is poured as a layer where a block would go.
    const uint16_t block = item && item->block ? blocks_id_get(item->block) : 0;
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    if (def && def->kind == BLOCK_KIND_STRATA && has_block && store) {
        // Locked before the phase is known, because the test needs the resolved cell and the same
        // cell must still be valid when the layer is set.
        chunk_store_edit_lock(store);
        const block_place_target_t placement =
            block_edit_place_resolve(store, target.x, target.y, target.z, target.face, g_renderer.dim.empty_block);
        float temperature = 0.0f, pressure = 0.0f;
        _ambient_at(placement.x, placement.y, placement.z, &temperature, &pressure, nullptr);
        // Phase 0 is not poured: such a block falls through to being placed as an item. The test
        // uses the conditions at the target cell, so the same item can take either path in
        // different places.
        if (physics_phase_for(def, temperature, pressure) != 0) {
            const bool changed = _layer_place_send(network, store, block, placement.x, placement.y, placement.z,
                                                   placement.slot, placement.axis);
            _prediction_end(store, changed, placement.x, placement.y, placement.z);
            _event_cell(R_EVENT_BLOCK_PLACE, placement.x, placement.y, placement.z, block);
            return;
        }
        // The pouring branch released the lock through _prediction_end; this covers the path that
        // goes on to item placement.
        chunk_store_edit_unlock(store);
    }

    packet_item_place_t place{};
    place.hand = g_renderer.hand;
    place.count = mod1 ? 0 : 1; // 0: the whole held stack
    lookat_item_event_t dropped{};
    // Index 0 is excluded, so an item whose id did not resolve cannot match a dropped item that
    // also reads 0.
    if (env->target_item(&dropped) && dropped.item == item_index && item_index != 0) {
        place.x = dropped.x;
        place.y = dropped.y;
        place.z = dropped.z;
        place.stack_id = dropped.id;
        env->item_place_send(network, &place);
        _event_item(R_EVENT_ITEM_PLACE, dropped.x, dropped.y, dropped.z, item_index, event_count);
        return;
    }
    if (!has_block) {
        return;
    }
    int32_t offset[3];
    _face_offset(target.face, offset);
    const int32_t cell[3] = {target.x + offset[0], target.y + offset[1], target.z + offset[2]};
    float hit[3];
    _hit_point(target.distance, hit);
    float inside[3];
    // Makes the hit point relative to the neighbouring cell and holds it within 0 to 1. A hit on
    // the top of the block at y 64 lies near 65; if rounding gives 64.9999, the offset from cell
    // 65 is slightly negative and becomes 0.
    for (int i = 0; i < 3; ++i) {
        const float v = hit[i] - static_cast<float>(cell[i]);
        inside[i] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    }
    // The packet names the block that was hit plus its face, while the offsets are measured in the
    // cell in front of that face. The event below reports that front cell.
    place.x = target.x;
    place.y = target.y;
    place.z = target.z;
    place.face = target.face;
    place.offset_x = inside[0];
    place.offset_y = inside[1];
    place.offset_z = inside[2];
    place.orientation = orient_from_face(target.face, g_renderer.camera.yaw);
    env->item_place_send(network, &place);
    _event_item(R_EVENT_ITEM_PLACE, cell[0], cell[1], cell[2], item_index, event_count);
}
