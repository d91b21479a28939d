// The scene's bookkeeping without a GPU: the brick mask of a chunk against a frustum, the distance sort and when it
// is rebuilt, the bricks each slot draws (render distance and cave culling), where a frame's scene goes with MSAA,
// the shadow fields of the frame uniform block, and the movement hold while the chunks under the player are missing.
#include "engine/platform/mem.h"
#include "render/camera.h"
#include "render/r_lod_internal.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

chunk_store_t *no_store(void) {
    return nullptr;
}

// Slots at the positions, each meshed with every brick open unless a mask is given.
void slots_set(const std::vector<chunk_pos_t> &positions) {
    mem_free(g_r_terrain.slots);
    mem_free(g_r_terrain.sort);
    g_r_terrain = r_terrain_t{};
    g_r_terrain.env.store = no_store;
    g_r_terrain.slots = static_cast<r_chunk_slot_t *>(mem_calloc(positions.size() + 1, sizeof(r_chunk_slot_t)));
    g_r_terrain.slot_count = g_r_terrain.slot_capacity = static_cast<uint32_t>(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        r_chunk_slot_t &s = g_r_terrain.slots[i];
        s.pos = positions[i];
        s.meshed = 1;
        s.idle = 1;
        for (uint16_t &v : s.visibility) {
            v = 0x7FFF;
        }
    }
}

void slots_free() {
    mem_free(g_r_terrain.slots);
    mem_free(g_r_terrain.sort);
    g_r_terrain = r_terrain_t{};
}

// Camera-relative frustum planes of a camera looking along yaw / pitch.
void planes_of(float yaw, float pitch, float far_plane, float planes[6][4]) {
    r_camera_t camera{};
    r_camera_look_set(&camera, yaw, pitch);
    float m[16];
    r_camera_view_proj_rel(&camera, 16.0f / 9.0f, 1.2f, far_plane, m);
    r_frustum_extract(m, planes);
}

TEST(SceneBricks, BrickMaskAgainstTheFrustum) {
    float planes[6][4];
    planes_of(0.0f, 0.0f, 2048.0f, planes); // looking along -z from the origin
    const double at_origin[3] = {0.0, 0.0, 0.0};
    struct Case {
        const char *name;
        chunk_pos_t pos;
        double origin[3];
        bool any;
    };
    const Case cases[] = {
        {"in front, straight ahead", {-1, -1, -3}, {0, 0, 0}, true},
        {"behind the camera", {-1, -1, 2}, {0, 0, 0}, false},
        {"far to the side", {40, 0, -1}, {0, 0, 0}, false},
        {"a chunk in front of a camera far out in the world", {999, 0, 997}, {64000, 32, 63936}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_chunk_brick_mask(planes, c.pos, c.origin) != 0, c.any);
    }
    // A chunk well inside the view keeps every brick; one half in view keeps only the half in front.
    planes_of(0.0f, 0.0f, 2048.0f, planes);
    EXPECT_EQ(_chunk_brick_mask(planes, {-1, -1, -6}, at_origin), ~0ull);
    const uint64_t straddling = _chunk_brick_mask(planes, {0, -1, -1}, at_origin);
    for (uint32_t b = 0; b < 64; ++b) {
        if ((b / 4) % 4 == 3 && (b % 4) == 3) {
            // The brick column nearest the camera's side plane at z -16..0, x 48..64: outside a 1.2 rad view.
            EXPECT_FALSE(straddling >> b & 1) << b;
        }
    }
}

TEST(SceneSort, FarthestFirstAndRebuiltOnlyWhenNeeded) {
    const r_draw_sort_t near{1.0f, 0}, far{9.0f, 1}, same{1.0f, 2};
    EXPECT_EQ(_draw_sort_cmp(&near, &far), 1);
    EXPECT_EQ(_draw_sort_cmp(&far, &near), -1);
    EXPECT_EQ(_draw_sort_cmp(&near, &same), 0);

    slots_set({{0, 0, 0}, {3, 0, 0}, {-1, 0, 0}, {0, 0, 2}});
    const float camera[3] = {32.0f, 32.0f, 32.0f};
    _draw_sort_update(camera);
    ASSERT_EQ(g_r_terrain.sort_count, 4u);
    const uint32_t order[4] = {1, 3, 2, 0}; // 192, 128, 64 and 0 blocks away
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_r_terrain.sort[i].slot, order[i]) << i;
    }
    // A camera that moved less than 4 blocks keeps the order; 4 blocks or a changed slot set rebuilds it.
    g_r_terrain.sort[0].slot = 77; // a marker that a rebuild overwrites
    const float moved_a_little[3] = {35.9f, 32.0f, 32.0f};
    _draw_sort_update(moved_a_little);
    EXPECT_EQ(g_r_terrain.sort[0].slot, 77u);
    const float moved_four[3] = {36.0f, 32.0f, 32.0f};
    _draw_sort_update(moved_four);
    EXPECT_EQ(g_r_terrain.sort[0].slot, 1u);
    g_r_terrain.sort[0].slot = 77;
    g_r_terrain.generation += 1;
    _draw_sort_update(moved_four);
    EXPECT_EQ(g_r_terrain.sort[0].slot, 1u);
    slots_free();
}

TEST(SceneVisibility, RenderDistanceAndCaveCulling) {
    float planes[6][4];
    planes_of(0.0f, -0.3f, 2048.0f, planes);
    const double camera[3] = {32.0, 40.0, 32.0};
    const int32_t camera_chunk[3] = {0, 0, 0};
    // A slot three chunks away is never drawn at render distance 2, though its mesh stays.
    slots_set({{0, 0, -1}, {0, 0, -3}, {0, 0, -2}});
    _scene_visibility(planes, camera, camera_chunk, 2, false);
    EXPECT_NE(g_r_terrain.slots[0].visible, 0u);
    EXPECT_EQ(g_r_terrain.slots[1].visible, 0u);
    EXPECT_NE(g_r_terrain.slots[2].visible, 0u);
    EXPECT_EQ(g_r_terrain.open_directions, R_OPEN_ALL) << "no walk: every side open";
    EXPECT_EQ(g_r_terrain.visible_chunks, 2u);
    EXPECT_EQ(g_r_terrain.hidden_bricks, 0u);
    _scene_visibility(planes, camera, camera_chunk, 1, false);
    EXPECT_EQ(g_r_terrain.slots[2].visible, 0u) << "two chunks away at render distance 1";

    // The camera in a sealed cave: its own chunk's bricks connect no faces, so the walk stops there.
    slots_set({{0, 0, 0}, {0, 0, -1}, {0, 0, -2}});
    for (uint16_t &v : g_r_terrain.slots[0].visibility) {
        v = 0;
    }
    _scene_visibility(planes, camera, camera_chunk, 2, true);
    EXPECT_EQ(g_r_terrain.slots[1].visible, 0u);
    EXPECT_EQ(g_r_terrain.slots[2].visible, 0u);
    EXPECT_GT(g_r_terrain.hidden_bricks, 0u);
    EXPECT_EQ(g_r_terrain.open_directions, 0u) << "no far terrain past a sealed cave";
    // Culling off: everything in the frustum again.
    _scene_visibility(planes, camera, camera_chunk, 2, false);
    EXPECT_NE(g_r_terrain.slots[1].visible, 0u);
    // Chunks not yet meshed count as open, so the walk goes through them.
    g_r_terrain.slots[0].meshed = 0;
    _scene_visibility(planes, camera, camera_chunk, 2, true);
    EXPECT_NE(g_r_terrain.slots[1].visible, 0u);
    slots_free();
}

TEST(FramePlan, WhereTheSceneGoes) {
    struct Case {
        const char *name;
        r_frame_plan_in_t in;
        bool offscreen;
        bool single_first;
    };
    const Case cases[] = {
        {"nothing needs the target: straight into the swapchain pass", {0, 1, false, false, true, true}, false, false},
        {"bloom", {2, 1, false, false, true, true}, true, false},
        {"MSAA alone", {0, 4, false, false, true, true}, true, false},
        {"volumetric light", {0, 1, true, false, true, true}, true, false},
        {"clouds", {0, 1, false, true, true, true}, true, false},
        {"bloom without its object: drawn straight", {2, 1, false, false, false, false}, false, false},
        {"MSAA without the object: drop to one sample first", {0, 4, false, false, false, false}, false, true},
        {"MSAA whose targets failed: drop to one sample first", {2, 8, false, false, true, false}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const r_frame_plan_t plan = _frame_plan(&c.in);
        EXPECT_EQ(plan.offscreen, c.offscreen);
        EXPECT_EQ(plan.single_first, c.single_first);
    }
}

float f32_at(const uint8_t *block, uint32_t offset) {
    float v;
    memcpy(&v, block + offset, 4);
    return v;
}

TEST(FrameBlock, ShadowFields) {
    float far_m[16], near_m[16];
    for (int i = 0; i < 16; ++i) {
        far_m[i] = static_cast<float>(i + 1);
        near_m[i] = static_cast<float>(100 + i);
    }
    struct Case {
        const char *name;
        r_frame_shadow_in_t in;
        bool far_drawn;
        bool near_drawn;
        float inv_size;
        float ratio;
    };
    const Case cases[] = {
        {"both cascades at quality 2", {true, true, far_m, near_m, 2048, 2048, 2}, true, true, 1.0f / 2048, 1.0f},
        {"quality 3: the near cascade fills half the layer",
         {true, true, far_m, near_m, 4096, 2048, 3},
         true,
         true,
         1.0f / 4096,
         0.5f},
        {"near cascade off", {true, false, far_m, nullptr, 1024, 1024, 1}, true, false, 1.0f / 1024, 1.0f},
        {"no shadow (sun down or quality 0)", {false, false, far_m, near_m, 1, 1, 0}, false, false, 1.0f, 1.0f},
    };
    static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t block[R_FRAME_BLOCK_BYTES] = {};
        _frame_block_shadow(block, &c.in);
        EXPECT_EQ(memcmp(block, c.far_drawn ? far_m : identity, 64), 0);
        EXPECT_EQ(memcmp(block + 0x120, c.near_drawn ? near_m : identity, 64), 0);
        EXPECT_FLOAT_EQ(f32_at(block, 0x040), c.inv_size);
        EXPECT_FLOAT_EQ(f32_at(block, 0x044), static_cast<float>(c.in.quality));
        EXPECT_FLOAT_EQ(f32_at(block, 0x048), 0.0006f);
        EXPECT_FLOAT_EQ(f32_at(block, 0x04C), c.far_drawn ? 1.0f : 0.0f);
        EXPECT_FLOAT_EQ(f32_at(block, 0x160), c.near_drawn ? 1.0f : 0.0f);
        EXPECT_FLOAT_EQ(f32_at(block, 0x168), c.ratio);
    }
}

TEST(MovementHold, WaitsForTheWorldAndTheChunksUnderThePlayer) {
    chunk_store_t *store = chunk_store_create();
    ASSERT_NE(store, nullptr);
    chunk_store_put(store, chunk_create({0, 1, 0})); // y 64..127 at the spawn column
    struct Case {
        const char *name;
        chunk_store_t *store;
        bool ready;
        bool god;
        double y;
        bool hold;
    };
    const Case cases[] = {
        {"not ready yet", store, false, false, 100.0, true},
        {"ready, the feet's chunk held", store, true, false, 100.0, false},
        {"feet at the chunk's floor: the chunk below is missing", store, true, false, 64.0, true},
        {"feet in a chunk not there yet", store, true, false, 140.0, true},
        {"god mode flies through missing chunks", store, true, true, 140.0, false},
        {"god mode before ready", store, false, true, 100.0, false},
        {"no store", nullptr, true, false, 100.0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r_movement_hold(c.store, c.ready, c.god, 10.5, c.y, 10.5), c.hold);
    }
    chunk_store_destroy(store);
}

} // namespace
