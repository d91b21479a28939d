// Meshes that carried moving cells are made again once the motion is over, for the bricks those cells are in.
#include "render/r_motion_settle.h"
#include "render/renderer_terrain.h"

#include <gtest/gtest.h>

namespace {

uint32_t motion_settle_cell(uint32_t x, uint32_t y, uint32_t z) {
    return x + 64 * z + 4096 * y;
}

TEST(MotionSettle, SlotsThatShowedMotionAreMeshedAgainForItsBricksOnceItIsOver) {
    // A falling cell in brick 0 and one at (20, 40, 50): brick 1 + 4 * 3 + 16 * 2 = 45.
    const mesher_moving_cell_t moving[2] = {{motion_settle_cell(1, 2, 3), 1, 2, 0},
                                            {motion_settle_cell(20, 40, 50), 1, 1, 0}};
    const uint64_t bricks = (1ull << 0) | (1ull << 45);
    struct Case {
        const char *what;
        uint8_t idle, dirty;
        uint64_t pending, after_ms;
        bool marked;
        uint64_t pending_after;
    } cases[] = {
        {"idle, clean, motion over", 1, 0, 0, R_MOTION_SETTLE_MS, true, bricks},
        {"idle, motion not over yet", 1, 0, 0, R_MOTION_SETTLE_MS - 1, false, 0},
        {"dirty with some bricks pending", 1, 1, 1ull << 7, R_MOTION_SETTLE_MS, true, bricks | (1ull << 7)},
        {"dirty for every brick", 1, 1, 0, R_MOTION_SETTLE_MS, true, 0},
        {"job in flight", 0, 0, 0, R_MOTION_SETTLE_MS + 5000, false, 0},
    };
    for (const Case &c : cases) {
        r_chunk_slot_t slot{};
        slot.idle = c.idle;
        slot.dirty = c.dirty;
        slot.pending_bricks = c.pending;
        r_motion_slot_note(&slot, moving, 2, 1000);
        EXPECT_EQ(slot.motion_bricks, bricks) << c.what;
        EXPECT_EQ(r_motion_slots_settle(&slot, 1, 1000 + c.after_ms, nullptr), c.marked ? 1u : 0u) << c.what;
        EXPECT_EQ(slot.dirty != 0, c.marked || c.dirty) << c.what;
        EXPECT_EQ(slot.pending_bricks, c.marked ? c.pending_after : c.pending) << c.what;
        // Marked once: the next frames leave the slot to its job.
        EXPECT_EQ(slot.motion_until_ms == 0, c.marked) << c.what;
        if (c.marked) {
            EXPECT_EQ(r_motion_slots_settle(&slot, 1, 1000 + c.after_ms + 1, nullptr), 0u) << c.what;
        }
    }
    // A job without moving cells records nothing.
    r_chunk_slot_t still{};
    still.idle = 1;
    r_motion_slot_note(&still, nullptr, 0, 1000);
    r_motion_slot_note(nullptr, moving, 2, 1000);
    EXPECT_EQ(r_motion_slots_settle(&still, 1, 1000000, nullptr), 0u);
    EXPECT_EQ(still.dirty, 0);
    // While the chunk's cells still move, its changes mesh it; the slot waits for the motion to end.
    r_chunk_slot_t busy{};
    busy.idle = 1;
    r_motion_slot_note(&busy, moving, 2, 1000);
    EXPECT_EQ(r_motion_slots_settle(&busy, 1, 5000, [](chunk_pos_t) { return true; }), 0u);
    EXPECT_EQ(busy.dirty, 0);
    EXPECT_EQ(r_motion_slots_settle(&busy, 1, 5001, [](chunk_pos_t) { return false; }), 1u);
    EXPECT_EQ(still.dirty, 0);
}

} // namespace
