// Chunk meshes follow the climate of their column: when the climate data changes, the slots whose column now has
// another tint slot are meshed again, and only those.
#include "render/r_tint_follow.h"
#include "render/renderer_terrain.h"

#include <gtest/gtest.h>

namespace {

// Columns west of x = 0 are in tint slot 2, the others in slot 3.
uint32_t tint_follow_column(double x, double) {
    return x < 0.0 ? 2u : 3u;
}

TEST(TintFollow, OnlySlotsSentToMeshingWhoseColumnChangedSlotAreMeshedAgain) {
    struct Case {
        const char *what;
        int32_t chunk_x;
        uint8_t meshed, idle, tint_slot;
        bool marked;
    } cases[] = {
        {"meshed, same slot", 1, 1, 1, 3, false},
        {"meshed before the climate was known", 1, 1, 1, 1, true},
        {"meshed west, slot changed", -1, 1, 1, 3, true},
        {"job in flight with the old slot", 2, 0, 0, 1, true},
        {"never sent", 1, 0, 1, 0, false},
    };
    r_chunk_slot_t slots[5] = {};
    for (size_t i = 0; i < 5; ++i) {
        slots[i].pos = {cases[i].chunk_x, 0, 0};
        slots[i].meshed = cases[i].meshed;
        slots[i].idle = cases[i].idle;
        slots[i].tint_slot = cases[i].tint_slot;
        slots[i].pending_bricks = 0x10;
    }
    EXPECT_EQ(r_tint_slots_follow(slots, 5, tint_follow_column), 3u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(slots[i].dirty != 0, cases[i].marked) << cases[i].what;
        EXPECT_EQ(slots[i].pending_bricks, cases[i].marked ? 0u : 0x10u) << cases[i].what;
    }
    EXPECT_EQ(r_tint_slots_follow(nullptr, 0, tint_follow_column), 0u);
}

} // namespace
