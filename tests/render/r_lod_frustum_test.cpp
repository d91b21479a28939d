// Frustum planes from view-projection matrices, sphere and box tests, and the far-terrain draw selection.
#include "engine/platform/mem.h"
#include "render/r_lod_internal.h"
#include "render/renderer_terrain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Projection x view of the camera conventions: column-major, right-handed, depth 0..1, clip Y flipped; the
// camera at eye looks along forward (yaw and pitch given as vectors here to keep the test independent).
void view_proj(const double eye[3], const double fwd[3], double fov, double aspect, double n, double f, float out[16]) {
    double s[3] = {-fwd[2], 0, fwd[0]}; // forward x up
    double sl = std::sqrt(s[0] * s[0] + s[2] * s[2]);
    s[0] /= sl;
    s[2] /= sl;
    const double u[3] = {s[1] * fwd[2] - s[2] * fwd[1], s[2] * fwd[0] - s[0] * fwd[2], s[0] * fwd[1] - s[1] * fwd[0]};
    double v[4][4] = {{s[0], s[1], s[2], -(s[0] * eye[0] + s[1] * eye[1] + s[2] * eye[2])},
                      {u[0], u[1], u[2], -(u[0] * eye[0] + u[1] * eye[1] + u[2] * eye[2])},
                      {-fwd[0], -fwd[1], -fwd[2], fwd[0] * eye[0] + fwd[1] * eye[1] + fwd[2] * eye[2]},
                      {0, 0, 0, 1}};
    const double k = 1.0 / std::tan(fov / 2);
    double p[4][4] = {{k / aspect, 0, 0, 0}, {0, -k, 0, 0}, {0, 0, f / (n - f), n * f / (n - f)}, {0, 0, -1, 0}};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0;
            for (int t = 0; t < 4; ++t) {
                sum += p[i][t] * v[t][j];
            }
            out[4 * j + i] = static_cast<float>(sum);
        }
    }
}

TEST(Frustum, PlanesOfAPerspectiveMatrix) {
    // 90 degrees, square, near 0.1, far 2048, eye at (100, 50, -30) looking along -z.
    const double eye[3] = {100, 50, -30}, fwd[3] = {0, 0, -1};
    float m[16];
    view_proj(eye, fwd, M_PI / 2, 1.0, 0.1, 2048.0, m);
    float planes[6][4];
    EXPECT_EQ(r_frustum_extract(m, planes), m);
    for (int p = 0; p < 6; ++p) {
        EXPECT_NEAR(planes[p][0] * planes[p][0] + planes[p][1] * planes[p][1] + planes[p][2] * planes[p][2], 1.0, 1e-5)
            << "plane " << p << " normalised";
    }
    // Near plane: z <= -30.1; far: z >= -30 - 2048.
    EXPECT_NEAR(planes[4][2], -1.0f, 1e-5);
    EXPECT_NEAR(planes[4][3], -30.0f - 0.1f, 1e-3);
    EXPECT_NEAR(planes[5][2], 1.0f, 1e-5);

    struct Case {
        float x, y, z, r;
        bool out;
    } cases[] = {
        {100, 50, -50, 1, false},             // straight ahead
        {100, 50, -29, 0.5f, true},           // behind the eye
        {100, 50, -30.05f, 0.01f, true},      // between the eye and the near plane
        {100, 50, -30.05f, 0.1f, false},      // touching the near plane
        {119.9f, 50, -50, 0.0f, false},       // just inside the right plane (x - 100 < 20 at depth 20)
        {120.5f, 50, -50, 0.0f, true},        // just outside it
        {120.5f, 50, -50, 1.0f, false},       // a sphere reaching back in
        {80.5f, 50, -50, 0.0f, false},        // inside the left plane
        {79.5f, 50, -50, 0.0f, true},         // outside it
        {100, 70.5f, -50, 0.0f, true},        // above the top
        {100, 29.5f, -50, 0.0f, true},        // below the bottom
        {100, 50, -30 - 1900, 0.0f, false},   // before the far plane (its distance is only good to a few blocks
        {100, 50, -30 - 2200, 1.0f, true},    // in f32, so the cases keep away from it)
        {100, 50, -30 - 2200, 300.0f, false}, // a sphere reaching over it
    };
    for (const Case &c : cases) {
        EXPECT_EQ(r_frustum_sphere_out(planes, c.x, c.y, c.z, c.r), c.out) << c.x << " " << c.y << " " << c.z;
    }

    // Boxes: one straddling the right plane is in, one wholly beyond it out, one around the eye in.
    const float a0[3] = {115, 45, -60}, a1[3] = {130, 55, -40};
    const float b0[3] = {125, 45, -45}, b1[3] = {130, 55, -40};
    const float c0[3] = {90, 40, -40}, c1[3] = {110, 60, -20};
    EXPECT_FALSE(r_frustum_box_out(planes, a0, a1));
    EXPECT_TRUE(r_frustum_box_out(planes, b0, b1));
    EXPECT_FALSE(r_frustum_box_out(planes, c0, c1));

    // A scaled matrix describes the same frustum: the planes come out the same after normalisation.
    float scaled[16], planes2[6][4];
    for (int i = 0; i < 16; ++i) {
        scaled[i] = m[i] * 4.0f;
    }
    r_frustum_extract(scaled, planes2);
    for (int p = 0; p < 6; ++p) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(planes2[p][k], planes[p][k], 1e-3) << p << " " << k;
        }
    }
}

TEST(Frustum, TurnedCameraAndDegeneratePlanes) {
    // Looking along +x (yaw 90 degrees): a point at +x is in, one at -x is out.
    const double eye[3] = {0, 0, 0}, fwd[3] = {1, 0, 0};
    float m[16], planes[6][4];
    view_proj(eye, fwd, 1.2, 16.0 / 9.0, 0.1, 4000.0, m);
    r_frustum_extract(m, planes);
    EXPECT_FALSE(r_frustum_sphere_out(planes, 50, 0, 0, 0));
    EXPECT_TRUE(r_frustum_sphere_out(planes, -50, 0, 0, 10));
    EXPECT_FALSE(r_frustum_sphere_out(planes, 3000, 0, 0, 0));
    EXPECT_TRUE(r_frustum_sphere_out(planes, 4200, 0, 0, 0));

    // An all-zero matrix: planes of zero length are left as they are and nothing is outside.
    const float zero[16] = {};
    r_frustum_extract(zero, planes);
    EXPECT_FALSE(r_frustum_sphere_out(planes, 1e6f, 0, 0, 0));
}

// ---- draw selection -------------------------------------------------------------------------------------------

class LodDraw : public ::testing::Test {
protected:
    void TearDown() override {
        _r_lod_slots_free(&slots_);
        _r_lod_draw_free(&draw_);
        ready(nullptr, 0);
    }
    // The full-detail chunk slots that hold a mesh (the terrain's own slot table, as the scheduler keeps it).
    static void ready(const chunk_pos_t *positions, uint32_t count) {
        mem_free(g_r_terrain.slots);
        g_r_terrain.slots = nullptr;
        g_r_terrain.slot_count = g_r_terrain.slot_capacity = 0;
        if (count == 0) {
            return;
        }
        g_r_terrain.slots = static_cast<r_chunk_slot_t *>(mem_calloc(count, sizeof(r_chunk_slot_t)));
        ASSERT_NE(g_r_terrain.slots, nullptr);
        for (uint32_t i = 0; i < count; ++i) {
            g_r_terrain.slots[i].pos = positions[i];
            g_r_terrain.slots[i].meshed = 1;
            g_r_terrain.slots[i].idle = 1;
        }
        g_r_terrain.slot_count = g_r_terrain.slot_capacity = count;
    }
    // A drawable slot (level 2, one mesh, wanted 2) at a chunk position.
    uint32_t slot(int32_t x, int32_t y, int32_t z, uint8_t installed = 2, uint8_t meshes = 1, uint8_t wanted = 2) {
        const int32_t s = _r_lod_slot_find_or_create(&slots_, x, y, z, 0);
        EXPECT_GE(s, 0);
        slots_.items[s].installed_level = installed;
        slots_.items[s].mesh_count = meshes;
        slots_.items[s].wanted_level = wanted;
        return static_cast<uint32_t>(s);
    }
    // Camera in chunk (0, 0, 0) at (32, 32, 32) looking along -z, far plane 5000.
    bool prepare(uint32_t side_mask = R_LOD_SIDES_ALL, uint8_t active = 1) {
        const double eye[3] = {32, 32, 32}, fwd[3] = {0, 0, -1};
        view_proj(eye, fwd, M_PI / 2, 1.0, 0.1, 5000.0, vp_);
        r_lod_prepare_t args{};
        args.view_proj = vp_;
        args.camera[0] = args.camera[1] = args.camera[2] = 32.0f;
        args.camera_chunk = {0, 0, 0};
        args.near_radius = 2;
        args.side_mask = side_mask;
        args.active = active;
        return _r_lod_draw_prepare(&draw_, &slots_, &args);
    }
    std::vector<uint32_t> order() const { return {draw_.order, draw_.order + draw_.order_count}; }
    bool visible(uint32_t s) const { return slots_.items[s].visible != 0; }

    r_lod_slots_t slots_{};
    r_lod_draw_t draw_{};
    float vp_[16];
};

TEST_F(LodDraw, OrderIsFarToNearOverVisibleSlots) {
    const uint32_t near = slot(0, 0, -3);
    const uint32_t far = slot(0, 0, -20);
    const uint32_t mid = slot(1, 0, -8);
    const uint32_t behind = slot(0, 0, 5);
    const uint32_t hidden = slot(0, -1, -9, 2, 1, 0);  // wanted 0: not drawn
    const uint32_t empty = slot(0, 0, -10, 2, 0, 2);   // no meshes
    const uint32_t unbuilt = slot(0, 0, -11, 0, 1, 2); // nothing installed
    ASSERT_TRUE(prepare());
    EXPECT_EQ(order(), (std::vector<uint32_t>{far, mid, near}));
    EXPECT_FALSE(visible(behind));
    EXPECT_FALSE(visible(hidden));
    EXPECT_FALSE(visible(empty));
    EXPECT_FALSE(visible(unbuilt));
    EXPECT_GT(slots_.items[far].distance_sq, slots_.items[mid].distance_sq);
    EXPECT_FLOAT_EQ(slots_.items[near].distance_sq, 192.0f * 192.0f); // to the chunk centre (32, 32, -160)
    // The floor counts every drawable slot, drawn or not (the one behind the camera is lowest only by y).
    EXPECT_TRUE(draw_.floor_valid);
    EXPECT_EQ(draw_.floor_y, 0);

    // Comparator: larger distance first, equal ones 0.
    r_lod_slot_t a{}, b{};
    a.distance_sq = 5;
    b.distance_sq = 9;
    EXPECT_EQ(_r_lod_order_cmp(&a, &b), 1);
    EXPECT_EQ(_r_lod_order_cmp(&b, &a), -1);
    EXPECT_EQ(_r_lod_order_cmp(&a, &a), 0);

    // Hiding clears every flag and the order.
    _r_lod_draw_hide(&draw_, &slots_);
    EXPECT_EQ(draw_.order_count, 0u);
    EXPECT_FALSE(visible(far));
}

TEST_F(LodDraw, FloorAndInactiveState) {
    slot(0, -3, -10);
    slot(0, -7, -10, 2, 1, 0); // not drawable: does not lower the floor
    slot(0, 2, -10);
    ASSERT_TRUE(prepare());
    EXPECT_TRUE(draw_.floor_valid);
    EXPECT_EQ(draw_.floor_y, -3 * 64);

    // Far terrain off: the floor is invalid, nothing is drawn, the camera is still stored.
    ASSERT_TRUE(prepare(R_LOD_SIDES_ALL, 0));
    EXPECT_FALSE(draw_.floor_valid);
    EXPECT_EQ(draw_.order_count, 0u);
    EXPECT_FLOAT_EQ(draw_.camera[2], 32.0f);
    EXPECT_EQ(_r_lod_far_plane(0, 32), 0.0f);
}

TEST_F(LodDraw, NearSlotsGiveWayToReadyChunks) {
    // Chebyshev distance exactly g = 2 from the camera chunk: drawn only while the chunk slot there is not ready.
    const uint32_t edge = slot(0, 0, -2);
    const uint32_t inside = slot(0, 0, -1);
    const chunk_pos_t both[] = {{0, 0, -2}, {0, 0, -1}};
    ready(both, 2);
    ASSERT_TRUE(prepare());
    EXPECT_FALSE(visible(edge));
    EXPECT_FALSE(visible(inside));
    // A chunk slot still waiting for its first mesh does not cover far terrain.
    g_r_terrain.slots[0].meshed = 0;
    ASSERT_TRUE(prepare());
    EXPECT_TRUE(visible(edge));
    EXPECT_FALSE(visible(inside));
    ready(&both[1], 1); // the slot at the edge was evicted
    ASSERT_TRUE(prepare());
    EXPECT_TRUE(visible(edge));
    EXPECT_FALSE(visible(inside));
    // Beyond g a ready chunk slot does not matter (there is none there to draw).
    const uint32_t beyond = slot(0, 0, -3);
    const chunk_pos_t far[] = {{0, 0, -1}, {0, 0, -3}};
    ready(far, 2);
    ASSERT_TRUE(prepare());
    EXPECT_TRUE(visible(beyond));
}

TEST_F(LodDraw, SideMaskKeepsFarTerrainOnOpenSidesOnly) {
    // All in front of the camera (-z): one beyond the -z side only, one beyond -z and +x, one beyond -z and +y,
    // and one inside the near box (no side bits, always passes).
    const uint32_t south = slot(0, 0, -6);
    const uint32_t south_east = slot(4, 0, -6);
    const uint32_t south_up = slot(0, 3, -8);
    const uint32_t inside = slot(1, 1, -2);
    struct Case {
        uint32_t mask;
        bool south, south_east, south_up, inside;
    } cases[] = {
        {0x00, false, false, false, true}, // a sealed cave: only what lies inside the near box
        {0x10, true, true, true, true},    // -z open
        {0x02, false, true, false, true},  // +x open
        {0x08, false, false, true, true},  // +y open
        {0x01, false, false, false, true}, // -x open: nothing lies beyond -x
        {0x3F, true, true, true, true},    // no side test
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(prepare(c.mask));
        EXPECT_EQ(visible(south), c.south) << c.mask;
        EXPECT_EQ(visible(south_east), c.south_east) << c.mask;
        EXPECT_EQ(visible(south_up), c.south_up) << c.mask;
        EXPECT_EQ(visible(inside), c.inside) << c.mask;
    }
}

TEST(LodDrawPush, FlagsOriginAndFarPlane) {
    r_lod_slot_t s{};
    s.x = 1000000;
    s.y = -2;
    s.z = -1000000;
    s.installed_level = 5;
    s.synthetic = 1;
    struct Case {
        uint8_t heightmap, level;
        uint32_t flags;
    } cases[] = {{0, 0, 1}, {1, 0, 1 | 2}, {0, 1, 1 | (5 << 2)}, {1, 1, 1 | 2 | (5 << 2)}};
    for (const Case &c : cases) {
        EXPECT_EQ(_r_lod_draw_flags(&s, 1, c.heightmap, c.level), c.flags);
    }
    s.installed_level = 7; // masked to three bits
    EXPECT_EQ(_r_lod_draw_flags(&s, 0, 0, 1), (7u << 2) & 0x1Cu);
    s.synthetic = 0;
    EXPECT_EQ(_r_lod_draw_flags(&s, 0, 1, 0), 0u);

    // The origin is relative to the camera and exact far from the world origin.
    uint8_t block[128], out[128];
    for (int i = 0; i < 128; ++i) {
        block[i] = static_cast<uint8_t>(i * 7);
    }
    const float camera[3] = {64000010.0f, -100.5f, -64000000.0f};
    _r_lod_push_fill(out, block, &s, camera, 0xABCD);
    EXPECT_EQ(memcmp(out, block, 64), 0);
    EXPECT_EQ(memcmp(out + 80, block + 80, 48), 0);
    float origin[3];
    uint32_t flags;
    memcpy(origin, out + 64, sizeof origin);
    memcpy(&flags, out + 76, sizeof flags);
    EXPECT_FLOAT_EQ(origin[0], static_cast<float>(64000000.0 - static_cast<double>(camera[0])));
    EXPECT_FLOAT_EQ(origin[1], -128.0f + 100.5f);
    EXPECT_FLOAT_EQ(origin[2], 0.0f);
    EXPECT_EQ(flags, 0xABCDu);

    EXPECT_EQ(_r_lod_far_plane(1, 16), 18.0f * 64.0f);
    EXPECT_EQ(_r_lod_far_plane(1, 100), 66.0f * 64.0f);
    EXPECT_EQ(_r_lod_far_plane(1, 0), 0.0f);
    EXPECT_EQ(_r_lod_far_plane(0, 16), 0.0f);
}

} // namespace
