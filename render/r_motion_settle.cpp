/*
 * Two steps share a slot's brick mask and deadline: noting a job adds the bricks of its moving
 * cells and restarts the deadline, and settling later moves that mask into the pending bricks.
 */
#include "render/r_motion_settle.h"

#include "render/renderer_terrain.h"

void r_motion_slot_note(r_chunk_slot_t *slot, const mesher_moving_cell_t *moving, uint32_t count, uint64_t now_ms) {
    if (!slot || !moving || count == 0) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t cell = moving[i].cell_index;
        const uint32_t x = cell & 63u, z = (cell >> 6) & 63u, y = (cell >> 12) & 63u;
        // For x 17, z 40, y 5 the brick is (1, 2, 0), so the bit is 1 + 4 * 2 + 0 = 9.
        slot->motion_bricks |= 1ull << ((x >> 4) + 4 * (z >> 4) + 16 * (y >> 4));
    }
    slot->motion_until_ms = now_ms + R_MOTION_SETTLE_MS;
}

uint32_t r_motion_slots_settle(r_chunk_slot_t *slots, uint32_t count, uint64_t now_ms, r_motion_pending_fn pending) {
    uint32_t marked = 0;
    for (uint32_t i = 0; i < count; ++i) {
        r_chunk_slot_t &slot = slots[i];
        // A deadline of 0 means nothing is recorded.
        if (slot.motion_until_ms == 0 || now_ms < slot.motion_until_ms || !slot.idle ||
            (pending && pending(slot.pos))) {
            continue;
        }
        // Pending bits of 0 on a dirty slot already mean every brick.
        if (!slot.dirty) {
            slot.pending_bricks = slot.motion_bricks;
        } else if (slot.pending_bricks != 0) {
            // Adding bits to 0 would narrow a full remesh.
            slot.pending_bricks |= slot.motion_bricks;
        }
        slot.dirty = 1;
        slot.motion_until_ms = 0;
        slot.motion_bricks = 0;
        ++marked;
    }
    return marked;
}
