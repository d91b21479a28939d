// The LOD mesher: column boxes with their top, bottom and side quads, liquid above ground, neighbours that hide
// faces, sky light by depth, and resolved materials.
#include "lod_fixture.h"

#include "render/lod_mesher.h"

namespace {

class LodMesher : public LodFixture {
protected:
    struct Streams {
        mesh_stream_t s[MESH_MATERIAL_SLOTS] = {};
        ~Streams() {
            for (mesh_stream_t &st : s) {
                mem_free(st.vertices);
                mem_free(st.indices);
            }
        }
    };
    // Meshes the cached chunk at pos (and its cached neighbours) at a level; returns the quads.
    std::vector<Quad> mesh_lod(chunk_pos_t pos, uint32_t level, bool with_neighbours = true, bool *ok = nullptr) {
        Held centre(cache_, 0, pos);
        static constexpr int step[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
        lod_chunk_t *nb[6] = {};
        for (int d = 0; d < 6 && with_neighbours; ++d) {
            nb[d] = lod_cache_chunk_acquire(cache_, 0, {pos.x + step[d][0], pos.y + step[d][1], pos.z + step[d][2]});
        }
        Streams out;
        const lod_chunk_t *const *view = nb;
        const bool built = lod_mesher_build_chunk(centre.get(), view, level, blocks_.data(),
                                                  static_cast<uint32_t>(blocks_.size()), map_.data(), 3, out.s);
        if (ok != nullptr) {
            *ok = built;
        }
        for (lod_chunk_t *c : nb) {
            lod_cache_chunk_release(cache_, c);
        }
        mesh_brick_t brick{};
        memcpy(brick.streams, out.s, sizeof out.s);
        std::vector<Quad> quads = quads_of_brick(brick, 0);
        return quads;
    }
    static std::vector<Quad> facing(const std::vector<Quad> &quads, int dir) {
        std::vector<Quad> out;
        for (const Quad &q : quads) {
            if (q.v[0].normal[0] == g_r_box_normal[dir][0] && q.v[0].normal[1] == g_r_box_normal[dir][1] &&
                q.v[0].normal[2] == g_r_box_normal[dir][2]) {
                out.push_back(q);
            }
        }
        return out;
    }
    static uint32_t sky(const Quad &q) { return (q.v[0].flags >> 24) & 0xF; }
};

TEST_F(LodMesher, ALevelSixColumnOfGround) {
    ASSERT_TRUE(put(ground({0, 0, 0}, [](int, int) { return 40; })));
    std::vector<Quad> quads = mesh_lod({0, 0, 0}, 6);
    ASSERT_EQ(quads.size(), 6u);
    const std::vector<Quad> up = facing(quads, 1);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_FLOAT_EQ(up[0].min(1), 40.0f);
    EXPECT_FLOAT_EQ(up[0].max(0), 64.0f);
    EXPECT_EQ(sky(up[0]), 15u);
    const std::vector<Quad> down = facing(quads, 0);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_FLOAT_EQ(down[0].max(1), 0.0f);
    EXPECT_EQ(sky(down[0]), 6u) << "40 blocks below the top";
    for (int dir = 2; dir < 6; ++dir) {
        const std::vector<Quad> side = facing(quads, dir);
        ASSERT_EQ(side.size(), 1u) << dir;
        EXPECT_FLOAT_EQ(side[0].min(1), 0.0f);
        EXPECT_FLOAT_EQ(side[0].max(1), 40.0f);
        const int axis = dir < 4 ? 2 : 0;
        const float plane = side[0].v[0].position[axis];
        EXPECT_FLOAT_EQ(plane, (dir % 2 == 0) ? 0.02f : 63.98f) << "border sides are inset";
        EXPECT_FLOAT_EQ(side[0].v[0].uv[1], 40.0f) << "textures repeat every block";
    }
    for (const Quad &q : quads) {
        EXPECT_TRUE(q.standard_diagonal());
        EXPECT_EQ(q.v[0].shade, 1.0f);
        EXPECT_EQ(q.v[0].flags & MESH_FLAG_OPACITY_MASK, 255u);
    }
}

TEST_F(LodMesher, WaterOverGroundAndSkyByDepth) {
    // Ground to 20, water to 23 over it: the ground's top is three blocks down.
    chunk_t *chunk = make_chunk({0, 0, 0}, air(), [](int, int y, int) -> cell_word_t {
        return y < 20 ? solid("t:sand") : (y < 23 ? liquid("t:water") : 0);
    });
    ASSERT_TRUE(put(chunk));
    map_[block("t:water") * 3 + 1] = 5;
    blocks_[block("t:water")].phase_layers[1] = 44;
    const std::vector<Quad> quads = mesh_lod({0, 0, 0}, 1);
    size_t sand_tops = 0, water_tops = 0;
    for (const Quad &q : facing(quads, 1)) {
        if (q.slot == 5) {
            ++water_tops;
            EXPECT_FLOAT_EQ(q.min(1), 23.0f);
            EXPECT_EQ(sky(q), 15u);
            EXPECT_EQ(q.v[0].layer, 44u);
            for (const block_vertex_t &v : q.v) {
                EXPECT_NE(v.flags & MESH_FLAG_LIQUID_TOP, 0u) << "level 1 marks the surface";
            }
        } else {
            ++sand_tops;
            EXPECT_FLOAT_EQ(q.min(1), 20.0f);
            EXPECT_EQ(sky(q), 11u);
        }
    }
    EXPECT_EQ(sand_tops, 32u * 32u);
    EXPECT_EQ(water_tops, 32u * 32u);
    // No side faces between equal columns, only on the border: the ground's from 0 to 20. Toward a neighbour that
    // is not cached the water has no side.
    for (const Quad &q : facing(quads, 4)) {
        EXPECT_NE(q.slot, 5);
        EXPECT_FLOAT_EQ(q.v[0].position[0], 0.02f);
        EXPECT_FLOAT_EQ(q.max(1), 20.0f);
        EXPECT_FLOAT_EQ(q.min(1), 0.0f);
    }
    // The same water next door on the west: no water face on that border; the ground's face stays.
    ASSERT_TRUE(put(make_chunk({-1, 0, 0}, air(), [](int, int y, int) -> cell_word_t {
        return y < 20 ? solid("t:sand") : (y < 23 ? liquid("t:water") : 0);
    })));
    size_t west_water = 0, west_ground = 0;
    for (const Quad &q : facing(mesh_lod({0, 0, 0}, 1), 4)) {
        (q.slot == 5 ? west_water : west_ground) += 1;
    }
    EXPECT_EQ(west_water, 0u);
    EXPECT_EQ(west_ground, 32u);
    // At level 2 the surface is no longer marked.
    for (const Quad &q : facing(mesh_lod({0, 0, 0}, 2), 1)) {
        EXPECT_EQ(q.v[0].flags & MESH_FLAG_LIQUID_TOP, 0u);
    }
}

// A sea's side on the chunk border rises only above what the neighbour holds along the shared edge, so the far
// sea meets the land or sea next to it without a wall of water; toward a neighbour not cached yet it has none.
TEST_F(LodMesher, WaterSidesOnTheBorderStandOnlyAboveTheNeighbour) {
    map_[block("t:water") * 3 + 1] = 5;
    struct Case {
        const char *what;
        int ground;   // the west neighbour's ground height; -1 for no neighbour
        int water;    // the west neighbour's water top (0 for none)
        float bottom; // the expected bottom of the water's west faces; -1 for none
    };
    const Case cases[] = {
        {"no neighbour yet", -1, 0, -1.0f},   {"the same sea", 20, 23, -1.0f},
        {"land above the sea", 30, 0, -1.0f}, {"a beach one block above the ground", 21, 0, 21.0f},
        {"shallower water", 20, 21, 21.0f},   {"a deep hole without water", 5, 0, 20.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lod_cache_destroy(cache_);
        cache_ = lod_cache_create(64ull << 20);
        ASSERT_NE(cache_, nullptr);
        ASSERT_TRUE(put(make_chunk({0, 0, 0}, air(), [](int, int y, int) -> cell_word_t {
            return y < 20 ? solid("t:sand") : (y < 23 ? liquid("t:water") : 0);
        })));
        if (c.ground >= 0) {
            ASSERT_TRUE(put(make_chunk({-1, 0, 0}, air(), [&](int, int y, int) -> cell_word_t {
                return y < c.ground ? solid("t:sand") : (y < c.water ? liquid("t:water") : 0);
            })));
        }
        for (uint32_t level : {1u, 2u}) {
            SCOPED_TRACE(level);
            size_t water = 0;
            for (const Quad &q : facing(mesh_lod({0, 0, 0}, level), 4)) {
                if (q.slot != 5) {
                    continue;
                }
                ++water;
                EXPECT_FLOAT_EQ(q.v[0].position[0], 0.02f) << "only on the border";
                EXPECT_FLOAT_EQ(q.min(1), c.bottom);
                EXPECT_FLOAT_EQ(q.max(1), 23.0f);
            }
            EXPECT_EQ(water, c.bottom < 0 ? 0u : (64u >> level)) << "one per column along the border";
        }
    }
}

TEST_F(LodMesher, SidesBetweenColumnsOnTheTallerOnly) {
    // Level-1 column x = 0 (blocks 0..1) stands 30 high, the rest 10.
    ASSERT_TRUE(put(ground({0, 0, 0}, [](int x, int) { return x < 2 ? 30 : 10; })));
    const std::vector<Quad> quads = mesh_lod({0, 0, 0}, 1);
    size_t inner_east = 0;
    for (const Quad &q : facing(quads, 5)) {
        if (q.v[0].position[0] == 2.0f) {
            ++inner_east;
            EXPECT_FLOAT_EQ(q.min(1), 10.0f);
            EXPECT_FLOAT_EQ(q.max(1), 30.0f);
        }
    }
    EXPECT_EQ(inner_east, 32u) << "one per row of columns";
    for (const Quad &q : facing(quads, 4)) {
        EXPECT_FLOAT_EQ(q.v[0].position[0], 0.02f) << "west faces only on the border";
    }
}

TEST_F(LodMesher, NeighboursHideTopsAndBottoms) {
    // A chunk full to its top under a chunk with ground in every column: no top quads.
    ASSERT_TRUE(put(make_chunk({0, 0, 0}, solid("t:stone"))));
    ASSERT_TRUE(put(ground({0, 1, 0}, [](int, int) { return 5; })));
    std::vector<Quad> quads = mesh_lod({0, 0, 0}, 2);
    EXPECT_TRUE(facing(quads, 1).empty());
    EXPECT_EQ(facing(quads, 0).size(), 16u * 16u) << "no chunk below";
    // Ground over a full chunk below: no bottom quads.
    quads = mesh_lod({0, 1, 0}, 2);
    EXPECT_TRUE(facing(quads, 0).empty());
    EXPECT_EQ(facing(quads, 1).size(), 16u * 16u);
    // Without neighbours the uniform chunk shows every face of its one column at level 6.
    EXPECT_EQ(mesh_lod({0, 0, 0}, 6, false).size(), 6u);
}

TEST_F(LodMesher, NothingToDraw) {
    ASSERT_TRUE(put(make_chunk({0, 0, 0}, air())));
    for (chunk_pos_t p : {chunk_pos_t{0, 1, 0}, chunk_pos_t{0, -1, 0}, chunk_pos_t{1, 0, 0}, chunk_pos_t{-1, 0, 0},
                          chunk_pos_t{0, 0, 1}, chunk_pos_t{0, 0, -1}, chunk_pos_t{5, 0, 5}}) {
        ASSERT_TRUE(put(make_chunk(p, solid("t:stone"))));
    }
    struct Case {
        const char *what;
        chunk_pos_t pos;
        uint32_t level;
        bool neighbours;
        bool cached;
    };
    const Case cases[] = {
        {"an empty chunk", {0, 0, 0}, 1, true, true},
        {"level 7", {5, 0, 5}, 7, true, true},
        {"level 0", {5, 0, 5}, 0, true, true},
        {"a null chunk", {9, 9, 9}, 1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = false;
        EXPECT_TRUE(mesh_lod(c.pos, c.level, c.neighbours, &ok).empty());
        EXPECT_TRUE(ok);
    }
    // Stone buried on all six sides draws nothing; with one side open it draws.
    ASSERT_TRUE(put(make_chunk({0, 0, 0}, solid("t:stone"))));
    EXPECT_TRUE(mesh_lod({0, 0, 0}, 3).empty());
    ASSERT_TRUE(put(make_chunk({1, 0, 0}, air())));
    EXPECT_FALSE(mesh_lod({0, 0, 0}, 3).empty());
}

TEST_F(LodMesher, MaterialsResolveLayersTintAndRenderMaterial) {
    ASSERT_TRUE(put(ground({0, 0, 0}, [](int, int) { return 8; })));
    model_baked_t &stone = blocks_[block("t:stone")];
    struct Case {
        const char *what;
        uint32_t phase_layer;
        uint8_t tint_index;
        uint8_t face_tint_slot;
        uint16_t map;
        uint32_t layer;
        uint32_t tint;
        uint32_t slot;
    };
    const Case cases[] = {
        {"the solid-phase layer, no tint", 12, 255, 0, 4, 12, 0, 4},
        {"without a phase layer the first face's", 0, 255, 0, 4, 33, 0, 4},
        {"tint index 0 takes the climate slot", 12, 0, 9, 4, 12, 3, 4},
        {"tint index 1..127 takes the face's slot", 12, 2, 9, 4, 12, 9, 4},
        {"a map value of 32 or more means material 0", 12, 255, 0, 40, 12, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stone.phase_layers[0] = c.phase_layer;
        for (uint32_t f = 0; f < stone.face_count; ++f) {
            stone.faces[f].layer = 33;
            stone.faces[f].tint_index = c.tint_index;
            stone.faces[f].tint_slot = c.face_tint_slot;
        }
        map_[block("t:stone") * 3] = c.map;
        const std::vector<Quad> quads = mesh_lod({0, 0, 0}, 5);
        ASSERT_FALSE(quads.empty());
        for (const Quad &q : quads) {
            EXPECT_EQ(q.slot, c.slot);
            EXPECT_EQ(q.v[0].layer, c.layer);
            EXPECT_EQ((q.v[0].flags & MESH_FLAG_TINT_MASK) >> MESH_FLAG_TINT_SHIFT, c.tint);
            EXPECT_EQ(q.v[0].emission, 0u);
            EXPECT_EQ(q.v[0].block_light[0], 0.0f);
        }
    }
}

TEST_F(LodMesher, AFailedStreamGrowthFails) {
    ASSERT_TRUE(put(ground({0, 0, 0}, [](int x, int z) { return 1 + (x + z) % 7; })));
    mesher_test_stream_fail_after(10);
    bool ok = true;
    mesh_lod({0, 0, 0}, 1, true, &ok);
    mesher_test_stream_fail_after(-1);
    EXPECT_FALSE(ok);
}

} // namespace
