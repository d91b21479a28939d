// Solid layers, shaped cells and strata: culling and clipping against neighbours (also across chunk borders and
// toward missing chunks), layer orientation, displacing materials, vertex flags, and the ambient-occlusion
// switch.
#include "render_fixture.h"

#include "engine/orient.h"
#include "engine/platform/mem.h"

#include <memory>

namespace {

// Adds one block to the shared render fixture: a full cube whose faces differ in tint index,
// shading and cull face. Tests edit the baked records in blocks_ and the slots in map_ directly,
// so such edits must come before the mesh call that should see them.
class MesherSolid : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        start_content({
            {"t/blocks/tinted.json", R"({"kind": "modeled", "model": "t:models/tinted"})"},
            {"t/models/tinted.json", R"({"elements": [{"from": [0,0,0], "to": [16,16,16], "faces": {
                "up": {"tintindex": 0, "cullface": "up"}, "down": {"shade": false}, "north": {"tintindex": 7},
                "south": {}, "west": {}, "east": {}}}]})"},
        });
    }
    // The direction d counts 0 down, 1 up, 2 north (-z), 3 south (+z), 4 west (-x), 5 east (+x),
    // the same numbering the baked cull faces use.
    static size_t count_facing(const std::vector<Quad> &quads, int x, int y, int z, int d) {
        return quads_facing(quads, x, y, z, d).size();
    }
    // Stamps one layer on the whole baked model, so that a quad in the finished mesh can be traced
    // back to its block through the layer of its vertices.
    void set_layers(const char *name, uint32_t layer) {
        model_baked_t &m = blocks_[block(name)];
        for (uint32_t f = 0; f < m.face_count; ++f) {
            m.faces[f].layer = layer;
        }
    }
};

// Hiding is not symmetric: glass leaves the stone face behind it visible, while stone hides the
// glass face against it. Each case builds a fresh hood with only the one or two cells that matter,
// so every other neighbour is air.
TEST_F(MesherSolid, NeighboursHideFacesByOpacity) {
    struct Case {
        const char *what;
        // With 10 both cells lie inside the centre chunk. With 63, the last column of that chunk,
        // cell b lands at x = 64 in the east neighbour.
        int ax; // cell a at (ax, 10, 10), cell b east of it
        const char *a;
        const char *b; // null: the east neighbour chunk is not loaded
        size_t a_face; // a's faces toward b
        size_t b_face; // b's faces toward a (only when b is in the centre chunk)
    };
    const Case cases[] = {
        {"stone by stone", 10, "t:stone", "t:stone", 0, 0},
        {"stone by glass", 10, "t:stone", "t:glass", 1, 0},
        {"glass by glass", 10, "t:glass", "t:glass", 0, 0},
        {"glass by a lighter glass", 10, "t:glass", "t:ghost", 0, 0},
        {"stone by air", 10, "t:stone", "t:air", 1, 0},
        {"across the chunk border: stone by stone", 63, "t:stone", "t:stone", 0, 0},
        {"across the chunk border: stone by glass", 63, "t:stone", "t:glass", 1, 0},
        {"toward a chunk that is not loaded", 63, "t:stone", nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hood hood;
        hood.fill_all(air());
        hood.set(c.ax, 10, 10, solid(c.a));
        if (c.b != nullptr) {
            hood.set(c.ax + 1, 10, 10, solid(c.b));
        } else {
            // A dropped chunk differs from one filled with air: a's face toward it is expected to
            // be gone, where an air neighbour would leave one quad.
            hood.drop(Hood::slot_of(c.ax + 1, 10, 10));
        }
        std::vector<Quad> quads = mesh_quads(hood);
        EXPECT_EQ(count_facing(quads, c.ax, 10, 10, 5), c.a_face);
        // Only the centre chunk is meshed, so for ax = 63 this count is 0 whatever b is; the
        // neighbour's own faces belong to its own mesh.
        EXPECT_EQ(count_facing(quads, c.ax + 1, 10, 10, 4), c.b_face);
        // Guards the zero counts above: a mesh that came out empty would satisfy them, but it
        // would fail here.
        EXPECT_EQ(count_facing(quads, c.ax, 10, 10, 1), 1u) << "the top stays";
    }
}

// The stone's east face is cut where the half layer covers it, so one quad from y = 10.5 to 11
// remains. The cut makes new corners inside the cell edge, and their UVs and light have to be
// interpolated instead of taken from a whole corner.
TEST_F(MesherSolid, FullBlockBesideAHalfLayerShowsItsUpperHalf) {
    Hood hood;
    hood.fill_all(air());
    hood.set(10, 10, 10, solid("t:stone"));
    hood.set(11, 10, 10, solid("t:stone", 128));
    // Closes the cell below the half layer, which is what hides the layer's bottom face in the
    // check further down.
    hood.set(11, 9, 10, solid("t:stone"));
    hood.set(11, 7, 10, solid("t:lamp")); // light that differs between the lower and upper corners
    hood.set(11, 8, 10, air());
    mesh_data_t data;
    ASSERT_TRUE(mesh(hood, &data));
    std::vector<Quad> quads = quads_of(data);
    std::vector<Quad> east = quads_facing(quads, 10, 10, 10, 5);
    ASSERT_EQ(east.size(), 1u);
    EXPECT_FLOAT_EQ(east[0].min(1), 10.5f);
    EXPECT_FLOAT_EQ(east[0].max(1), 11.0f);
    // The explicit this-> is needed: inside its own initializer the name light already means the
    // new variable, not the fixture's method.
    Light light(this->light(hood));
    mesher_ctx_t ctx;
    context(hood, &ctx);
    const float normal[3] = {1, 0, 0};
    for (const block_vertex_t &v : east[0].v) {
        const float y = v.position[1] - 10.0f;
        // V runs downwards, so the cut edge at y = 0.5 gets v = 0.5 and the top edge at y = 1 gets
        // v = 0. A face stretched over its visible part would show v = 1 at the cut.
        EXPECT_FLOAT_EQ(v.uv[1], 1.0f - y) << "the texture stays anchored to the cell";
        // Skips the two corners at y = 1, which the cut did not move; only those at y = 0.5 carry
        // interpolated light.
        if (y > 0.75f) {
            continue;
        }
        const float lower[3] = {1, y, v.position[2] - 10.0f};
        const float upper[3] = {1, 1, v.position[2] - 10.0f};
        float own[3], above[3];
        mesher_vertex_light(&ctx, light.get(), 10, 10, 10, normal, lower, own);
        mesher_vertex_light(&ctx, light.get(), 10, 10, 10, normal, upper, above);
        // With equal light at both heights every blend gives the same value, and the halfway check
        // below would pass without proving anything.
        ASSERT_NE(own[0], above[0]) << "the scene must light the corners differently";
        EXPECT_NEAR(v.block_light[0], own[0] + (above[0] - own[0]) * 0.5f, 1e-5f) << "halfway to the upper corner";
    }
    // The half layer's top lies inside its cell and is always drawn; the full block below hides its bottom.
    std::vector<Quad> top = quads_facing(quads, 11, 10, 10, 1);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_FLOAT_EQ(top[0].min(1), 10.5f);
    EXPECT_EQ(count_facing(quads, 11, 10, 10, 0), 0u);
    EXPECT_EQ(count_facing(quads, 11, 10, 10, 4), 0u) << "the half layer's side against the full block";
    mesh_data_free(&data);
}

TEST_F(MesherSolid, LayersAlongXAndZAreTheYLayerTurned) {
    struct Case {
        uint8_t axis;
        int dir; // where the layer's top face points
    };
    for (const Case &c : {Case{CELL_AXIS_Y, 1}, Case{CELL_AXIS_X, 5}, Case{CELL_AXIS_Z, 3}}) {
        SCOPED_TRACE(static_cast<int>(c.axis));
        Hood hood;
        hood.fill_all(air());
        // An amount of 128 fills half the cell along the packed axis; the spin stays 0, so only
        // the axis changes between the cases.
        hood.set(10, 10, 10, solid("t:stone", 128, cell_axis_spin_pack(c.axis, 0)));
        std::vector<Quad> quads = mesh_quads(hood);
        // Nothing touches the cell, so no face is culled: five faces on the sides and the bottom
        // of the layer, plus the top at half height.
        EXPECT_EQ(quads.size(), 6u);
        std::vector<Quad> top = quads_facing(quads, 10, 10, 10, c.dir);
        ASSERT_EQ(top.size(), 1u);
        // Turns the face direction into a coordinate index: 1 becomes y (1), 5 becomes x (0) and 3
        // becomes z (2). The top is flat along that axis, so its minimum and maximum are both
        // 10.5.
        const int axis = c.dir == 1 ? 1 : (c.dir == 5 ? 0 : 2);
        EXPECT_FLOAT_EQ(top[0].min(axis), 10.5f);
        EXPECT_FLOAT_EQ(top[0].max(axis), 10.5f);
    }
}

// Faces between two solids survive only if the material displaces and the two slots differ. With
// slot 3 and displacement on, the grass and the stone each keep the face toward the other; taking
// away either condition removes both faces.
TEST_F(MesherSolid, DisplacingMaterialsKeepFacesOnBothSides) {
    struct Case {
        const char *what;
        bool displaces;
        uint16_t grass_slot;
        size_t faces; // grass's east face and stone's west face each
    };
    const Case cases[] = {
        {"displacing, other material", true, 3, 1},
        {"not displacing", false, 3, 0},
        {"displacing, same material", true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both values outlive the loop pass, so every case has to set the two of them again. The
        // map holds three entries per block, and the first one is the slot that the quads report.
        blocks_[block("t:grass")].displaces = c.displaces;
        map_[block("t:grass") * 3] = c.grass_slot;
        Hood hood;
        hood.fill_all(air());
        hood.set(10, 10, 10, solid("t:grass"));
        hood.set(11, 10, 10, solid("t:stone"));
        hood.set(10, 11, 10, solid("t:stone"));
        std::vector<Quad> quads = mesh_quads(hood);
        std::vector<Quad> grass_east = quads_facing(quads, 10, 10, 10, 5);
        EXPECT_EQ(grass_east.size(), c.faces);
        EXPECT_EQ(count_facing(quads, 11, 10, 10, 4), c.faces);
        EXPECT_EQ(count_facing(quads, 10, 10, 10, 1), c.faces) << "the top under a stone";
        for (const Quad &q : grass_east) {
            EXPECT_EQ(q.slot, c.grass_slot);
        }
    }
}

TEST_F(MesherSolid, FlagsCarryTintShadeAndOpacity) {
    // Gives the north face, the one with tint index 7, its own slot 9. Index 0 on the top face is
    // left alone and follows the slot handed to the mesher, here 5.
    model_baked_t &tinted = blocks_[block("t:tinted")];
    for (uint32_t f = 0; f < tinted.face_count; ++f) {
        if (tinted.faces[f].tint_index == 7) {
            tinted.faces[f].tint_slot = 9;
        }
    }
    Hood hood;
    hood.fill_all(air());
    hood.set(10, 10, 10, solid("t:tinted"));
    hood.set(20, 10, 10, solid("t:glass"));
    hood.dynamics(20, 10, 10, 0.0f, 0, block("t:water"));
    std::vector<Quad> quads = mesh_quads(hood, 1, 5);
    // Reads the flags from the first vertex of the only quad facing d. If no quad is found the
    // size check fails and 0 is returned, so the empty vector is never indexed.
    auto flags = [&](int x, int d) {
        std::vector<Quad> q = quads_facing(quads, x, 10, 10, d);
        EXPECT_EQ(q.size(), 1u);
        return q.empty() ? 0u : q[0].v[0].flags;
    };
    EXPECT_EQ((flags(10, 1) >> 12) & 0xFF, 5u) << "tint index 0: the chunk's tint slot";
    EXPECT_EQ((flags(10, 2) >> 12) & 0xFF, 9u) << "tint index 7: the face's own slot";
    EXPECT_EQ((flags(10, 3) >> 12) & 0xFF, 0u) << "no tint index";
    EXPECT_TRUE(flags(10, 0) & MESH_FLAG_UNSHADED);
    EXPECT_FALSE(flags(10, 1) & MESH_FLAG_UNSHADED);
    EXPECT_EQ(flags(10, 1) & 0xFF, 255u);
    // The mask keeps the low opacity byte and the two bits above it, so the check also fails if a
    // flag other than the wet one is set there.
    EXPECT_EQ(flags(20, 1) & 0x3FF, 128u | MESH_FLAG_WET) << "glass, wet";
    EXPECT_EQ(flags(20, 1) >> 24, 15u) << "open sky";
}

// The switch governs the darkening of vertices, and with it the choice of the diagonal that splits
// a quad. A floor with two diagonally touching stones offers corners with unequal occlusion, which
// is what makes some quads flip.
TEST_F(MesherSolid, AmbientOcclusionSwitch) {
    Hood hood;
    hood.fill_all(air());
    hood.box(8, 9, 8, 12, 9, 12, solid("t:stone"));
    hood.set(10, 10, 10, solid("t:stone"));
    hood.set(11, 10, 11, solid("t:stone"));
    // Gathers the darkest vertex shade and the number of quads split along the other diagonal.
    // Both outputs are reset first, so the lambda can run again with the same variables.
    auto summary = [&](uint8_t ao, float *min_shade, size_t *flipped) {
        *min_shade = 1.0f;
        *flipped = 0;
        for (const Quad &q : mesh_quads(hood, ao)) {
            for (const block_vertex_t &v : q.v) {
                *min_shade = std::fmin(*min_shade, v.shade);
            }
            *flipped += q.standard_diagonal() ? 0 : 1;
        }
    };
    float shade;
    size_t flipped;
    summary(1, &shade, &flipped);
    EXPECT_LT(shade, 1.0f);
    EXPECT_GT(flipped, 0u);
    summary(0, &shade, &flipped);
    EXPECT_FLOAT_EQ(shade, 1.0f);
    EXPECT_EQ(flipped, 0u) << "every neighbour loaded: every quad on its first diagonal";

    // A missing neighbour chunk still counts as occluding when the diagonal is chosen.
    Hood edge;
    edge.fill_all(air());
    edge.set(63, 10, 63, solid("t:stone"));
    edge.drop(Hood::slot_of(64, 10, 10));
    // The stone sits at the chunk's corner with the chunk at x = 64 dropped. Occlusion is off, so
    // the shade stays 1, and yet the diagonal of the top quad flips.
    std::vector<Quad> top = quads_facing(mesh_quads(edge, 0), 63, 10, 63, 1);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_FALSE(top[0].standard_diagonal());
    EXPECT_FLOAT_EQ(top[0].v[0].shade, 1.0f);
}

TEST_F(MesherSolid, ShapedCellsTurnWithTheirOrientation) {
    // The slab's quads take their layer from here, so 42 marks them apart from other geometry.
    blocks_[block("t:stone")].phase_layers[0] = 42;
    for (uint8_t o = 0; o < 24; ++o) {
        SCOPED_TRACE(static_cast<int>(o));
        int8_t xa[3], up[3], za[3];
        orient_basis(o, xa, up, za);
        Hood hood;
        hood.fill_all(air());
        hood.set(10, 10, 10, shaped("t:stone", "t:shapes/slab", o));
        mesh_data_t data;
        ASSERT_TRUE(mesh(hood, &data, 1, nullptr, 1));
        std::vector<Quad> quads = quads_of(data);
        mesh_data_free(&data);
        ASSERT_EQ(quads.size(), 6u);
        size_t tops = 0;
        for (const Quad &q : quads) {
            EXPECT_EQ(q.v[0].layer, 42u);
            // Sums the differences between the quad's normal and the turned up axis; anything but
            // a near-exact match is not the slab's top and is skipped.
            if (std::fabs(q.nx() - up[0]) + std::fabs(q.ny() - up[1]) + std::fabs(q.nz() - up[2]) > 1e-4f) {
                continue;
            }
            ++tops;
            for (const block_vertex_t &v : q.v) {
                // Signed distance from the cell centre along the turned up axis. It is 0 for each
                // top vertex in all 24 orientations, because the slab fills half the cell.
                const float d =
                    (v.position[0] - 10.5f) * up[0] + (v.position[1] - 10.5f) * up[1] + (v.position[2] - 10.5f) * up[2];
                EXPECT_NEAR(d, 0.0f, 1e-5f) << "the slab's top passes through the cell centre";
            }
        }
        EXPECT_EQ(tops, 1u);
        // A stone under the slab (in its own frame) hides the slab's bottom.
        hood.set(10 - up[0], 10 - up[1], 10 - up[2], solid("t:stone"));
        ASSERT_TRUE(mesh(hood, &data, 1, nullptr, 1));
        size_t left = 0;
        for (const Quad &q : quads_of(data)) {
            // A slab vertex lies at most 0.5 from the cell centre on each axis, so 0.6 leaves room
            // for rounding. Vertices of the stone on the shared plane are just as close, hence the
            // extra layer check.
            left += std::fabs(q.v[0].position[0] - 10.5f) < 0.6f && std::fabs(q.v[0].position[1] - 10.5f) < 0.6f &&
                    std::fabs(q.v[0].position[2] - 10.5f) < 0.6f && q.v[0].layer == 42;
        }
        mesh_data_free(&data);
        EXPECT_EQ(left, 5u);
    }
}

// Dirt fills the lower half of the cell and a stone stratum the rest, which puts a seam at y =
// 10.5. With the seam hidden each part shows five quads, four sides and one outer end; with it
// kept, each gains its face on the seam, giving six.
TEST_F(MesherSolid, StrataStackOnTheMainBlock) {
    set_layers("t:dirt", 1);
    set_layers("t:stone", 2);
    struct Case {
        const char *what;
        bool dirt_displaces;
        uint16_t stone_slot;
        size_t dirt_quads;
        size_t stone_quads;
    };
    const Case cases[] = {
        {"a seam between plain solids is hidden", false, 0, 5, 5},
        {"a displacing main block keeps the seam", true, 4, 6, 6},
        {"the same material hides it anyway", true, 0, 5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        blocks_[block("t:dirt")].displaces = c.dirt_displaces;
        map_[block("t:stone") * 3] = c.stone_slot;
        Hood hood;
        hood.fill_all(air());
        hood.set(10, 10, 10, solid("t:dirt", 128));
        hood.strata(10, 10, 10, {{block("t:stone"), 255, CELL_PHASE_SOLID}});
        size_t dirt = 0, stone = 0;
        for (const Quad &q : mesh_quads(hood)) {
            // The layers set at the start tell the two parts of the single cell apart. No dirt
            // quad may reach above the seam and no stone quad below it.
            if (q.v[0].layer == 1) {
                ++dirt;
                EXPECT_LE(q.max(1), 10.5f);
            } else if (q.v[0].layer == 2) {
                ++stone;
                EXPECT_GE(q.min(1), 10.5f);
                EXPECT_EQ(q.slot, c.stone_slot);
            }
        }
        EXPECT_EQ(dirt, c.dirt_quads);
        EXPECT_EQ(stone, c.stone_quads);
    }
}

} // namespace
