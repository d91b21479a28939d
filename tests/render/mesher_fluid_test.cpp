// Liquids and gases: sloped liquid surfaces, inflow into open cells, gases rising and sinking, mixed gases with
// their opacity, and liquid and gas strata.
#include "render_fixture.h"

#include <algorithm>

namespace {

// Meshes a few cells of liquid or gas over a stone floor and checks where their surfaces lie,
// which faces are left out and what the vertices carry. SetUp gives water, steam and smog layers
// of their own, because the tests find a substance's quads by the layer in their vertices. A scene
// starts with open_world, then gets its cells, strata or gas lists, and is meshed once complete.
// The medium is mesher state shared by the tests: SetUp sets it and the density test changes it.
// Faces are numbered 0 down, 1 up, 4 west, 5 east.
class MesherFluid : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        start_content({
            {"t/blocks/steam.json", R"({"states": {"gas": {"texture": "t:steam"}}, "solid": false,
                "properties": {"density": 0.5}})"},
            {"t/blocks/smog.json", R"({"states": {"gas": {"texture": "t:smog"}}, "solid": false,
                "properties": {"density": 3}})"},
            {"t/blocks/medium.json", R"({"states": {"gas": {"texture": "t:medium"}}, "solid": false,
                "properties": {"density": 1.2}})"},
            {"t/blocks/fence.json", R"({"texture": "t:fence"})"},
        });
        water_ = block("t:water");
        steam_ = block("t:steam");
        smog_ = block("t:smog");
        blocks_[water_].phase_layers[CELL_PHASE_LIQUID] = 7;
        blocks_[steam_].phase_layers[CELL_PHASE_GAS] = 9;
        blocks_[smog_].phase_layers[CELL_PHASE_GAS] = 10;
        blocks_[block("t:fence")].floodable = 1;
        r_mesher_empty_def_set(block("t:medium"));
    }

    // A fill of 0, the default, means a full cell, while 128 means half of one.
    static cell_word_t water(uint8_t fill = 0) {
        return cell_word_make(block("t:water"), 0, 0, 0, fill, CELL_PHASE_LIQUID);
    }
    static cell_word_t gas(const char *name, uint8_t fill = 0) {
        return cell_word_make(block(name), 0, 0, 0, fill, CELL_PHASE_GAS);
    }
    // Stores the gas list beside the cell word, which stays as it is, so that gas can share a cell
    // with a solid layer. Takes scene coordinates: slot_of finds the chunk and & 63 the place
    // inside it, so x = 70 becomes 6.
    void set_gas(Hood &hood, int x, int y, int z, std::vector<cell_gas_entry_t> entries) {
        ASSERT_TRUE(chunk_gas_set(hood.chunk(Hood::slot_of(x, y, z)), cell_index_from_local(x & 63, y & 63, z & 63),
                                  entries.data(), static_cast<uint8_t>(entries.size())));
    }
    // Every loaded cell air, and a stone floor under y = 10 around the cells of the test.
    void open_world(Hood &hood) {
        // The floor has to come after fill_all, which would turn it back into air. It hides the
        // down faces of gas at y = 10, and the face counts below rely on that.
        hood.fill_all(air());
        hood.box(0, 9, 0, 20, 9, 20, solid("t:stone"));
    }

    uint16_t water_ = 0, steam_ = 0, smog_ = 0;
};

// The top corner heights of a cell's liquid up face (layer 7), indexed 2 cx + cz.
std::vector<float> top_corners(const std::vector<Quad> &quads, int x, int y, int z) {
    std::vector<Quad> up;
    for (const Quad &q : quads_facing(quads, x, y, z, 1)) {
        if (q.v[0].layer == 7) {
            up.push_back(q);
        }
    }
    // -1 remains at a corner that no vertex reached. Without a top face, or with more than one,
    // the result is empty, so callers must check for four entries before indexing.
    std::vector<float> h(4, -1.0f);
    if (up.size() != 1) {
        return {};
    }
    for (const block_vertex_t &v : up[0].v) {
        int cx = v.position[0] > static_cast<float>(x) + 0.5f;
        int cz = v.position[2] > static_cast<float>(z) + 0.5f;
        h[2 * cx + cz] = v.position[1] - static_cast<float>(y);
    }
    return h;
}

// Only cells holding the liquid enter a corner's average. Beside a full cell the two eastern
// corners get (0.5 + 1) / 2 = 0.75, while the western ones, with stone around them, stay at 0.5.
TEST_F(MesherFluid, LiquidSurfacesAverageTheCellsAroundEachCorner) {
    struct Case {
        const char *what;
        cell_word_t east;  // the cell at x + 1
        cell_word_t above; // the cell over the liquid
        std::vector<float> corners;
        bool top_face;
    };
    const Case cases[] = {
        {"between solid blocks: a flat top at the fill height",
         solid("t:stone"),
         air(),
         {0.5f, 0.5f, 0.5f, 0.5f},
         true},
        {"beside a full cell of the same liquid: its corners average with it",
         water(),
         air(),
         {0.5f, 0.5f, 0.75f, 0.75f},
         true},
        {"under the same liquid: a full cube without a top", solid("t:stone"), water(), {}, false},
        {"a half layer above a half liquid leaves its top",
         solid("t:stone"),
         solid("t:stone", 128),
         {0.5f, 0.5f, 0.5f, 0.5f},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hood hood;
        open_world(hood);
        // The stone comes first and the cells under test are then set into it, so the liquid meets
        // stone wherever a case does not say otherwise.
        hood.box(9, 10, 9, 12, 10, 11, solid("t:stone"));
        hood.set(10, 10, 10, water(128));
        hood.set(11, 10, 10, c.east);
        hood.set(10, 11, 10, c.above);
        std::vector<Quad> quads = mesh_quads(hood);
        std::vector<float> corners = top_corners(quads, 10, 10, 10);
        if (!c.top_face) {
            // Looks at faces of any layer, because top_corners gives the same empty result for no
            // top and for several.
            EXPECT_TRUE(quads_facing(quads, 10, 10, 10, 1).empty());
            continue;
        }
        ASSERT_EQ(corners.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(corners[i], c.corners[i], 1e-5f) << "corner " << i;
        }
    }
}

// Both full liquids lose their top, for different reasons: on one a solid layer rests directly on
// the surface, in the other the liquid goes on above. The half liquid of the test before keeps its
// top under the same half layer, since a gap remains between them.
TEST_F(MesherFluid, FullLiquidUnderALayerAndUnderTheSameLiquid) {
    Hood hood;
    open_world(hood);
    hood.set(10, 10, 10, water());
    hood.set(10, 11, 10, solid("t:stone", 128)); // a half layer of stone on the full liquid
    hood.set(14, 10, 10, water());
    hood.set(14, 11, 10, water(64));
    std::vector<Quad> quads = mesh_quads(hood);
    EXPECT_TRUE(quads_facing(quads, 10, 10, 10, 1).empty()) << "a full liquid under a solid layer has no top";
    // The liquid under the same liquid is a full cube: its sides reach 1.0 and it has no top.
    EXPECT_TRUE(quads_facing(quads, 14, 10, 10, 1).empty());
    std::vector<Quad> west = quads_facing(quads, 14, 10, 10, 4);
    ASSERT_EQ(west.size(), 1u);
    EXPECT_FLOAT_EQ(west[0].max(1), 11.0f);
    // Liquid vertices: shade 1, the liquid layer, the liquid's opacity, upper corners marked.
    for (const block_vertex_t &v : west[0].v) {
        EXPECT_EQ(v.shade, 1.0f);
        EXPECT_EQ(v.layer, 7u);
        // 0.7 * 255 = 178.5, rounded up to 179.
        EXPECT_EQ(v.flags & MESH_FLAG_OPACITY_MASK, 179u) << "transparency 0.3";
        EXPECT_EQ((v.flags & MESH_FLAG_LIQUID_TOP) != 0, v.position[1] > 10.5f);
    }
}

// The fence cell holds no liquid of its own; what is drawn in it comes from its neighbours. From
// the side it takes the neighbour's fill, 128 giving 0.5. From above it is full, even though the
// cell above is filled only to 32.
TEST_F(MesherFluid, LiquidFlowsIntoOpenCellsAtTheInflowHeight) {
    struct Case {
        const char *what;
        cell_word_t beside; // west of the open cell
        cell_word_t above;
        float height; // of the liquid drawn inside the open cell, -1 for none
    };
    const Case cases[] = {
        {"from the side, at the side's fill height", water(128), air(), 0.5f},
        {"from above, full", air(), water(32), 1.0f},
        {"from a stone neighbour, nothing", solid("t:stone"), air(), -1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hood hood;
        open_world(hood);
        hood.box(9, 10, 9, 13, 10, 11, solid("t:stone"));
        hood.set(11, 10, 10, solid("t:fence")); // the open (floodable) cell
        hood.set(10, 10, 10, c.beside);
        hood.set(11, 11, 10, c.above);
        std::vector<Quad> quads = mesh_quads(hood);
        // Liquid quads inside the fence cell: layer 7.
        std::vector<Quad> inside;
        for (const Quad &q : quads) {
            // The bounds keep out the source cells: the surface of the western one starts at x =
            // 10, and the one above lies at y = 11 and higher. The 0.01 leaves room for rounding.
            if (q.v[0].layer == 7 && q.min(0) >= 10.99f && q.max(0) <= 12.01f && q.min(1) < 11.0f) {
                inside.push_back(q);
            }
        }
        if (c.height < 0.0f) {
            EXPECT_TRUE(inside.empty());
            continue;
        }
        ASSERT_FALSE(inside.empty());
        float top = 0.0f;
        for (const Quad &q : inside) {
            top = std::max(top, q.max(1));
        }
        if (c.height >= 1.0f) {
            EXPECT_FLOAT_EQ(top, 11.0f);
        } else {
            // Accepts a top between 10.24 and 10.76, since corners may average differently. Corner
            // 0 lies on the source's side and is checked exactly below.
            EXPECT_NEAR(top, 10.0f + c.height, 0.26f) << "corners average toward the neighbours";
            std::vector<float> corners = top_corners(quads, 11, 10, 10);
            ASSERT_EQ(corners.size(), 4u);
            EXPECT_FLOAT_EQ(corners[0], 0.5f) << "the corner shared with the side liquid";
        }
    }
}

TEST_F(MesherFluid, GasesRiseOrSinkByTheirDensityAgainstTheMedium) {
    // Direction of a gas against the dimension's medium.
    struct Dir {
        const char *what;
        const char *medium; // null: no medium
        const char *gas;
        bool rises;
    };
    const Dir dirs[] = {
        {"no medium: every gas rises", nullptr, "t:smog", true},
        {"a medium without density: rises", "t:air", "t:smog", true},
        {"lighter than the medium: rises", "t:medium", "t:steam", true},
        {"heavier than the medium: sinks", "t:medium", "t:smog", false},
    };
    for (const Dir &d : dirs) {
        SCOPED_TRACE(d.what);
        r_mesher_empty_def_set(d.medium != nullptr ? block(d.medium) : 0);
        Hood hood;
        open_world(hood);
        hood.set(10, 10, 10, gas(d.gas, 128));
        std::vector<Quad> quads = mesh_quads(hood);
        std::vector<Quad> west = quads_facing(quads, 10, 10, 10, 4);
        ASSERT_EQ(west.size(), 1u);
        EXPECT_FLOAT_EQ(west[0].min(1), d.rises ? 10.5f : 10.0f);
        EXPECT_FLOAT_EQ(west[0].max(1), d.rises ? 11.0f : 10.5f);
    }
    // Makes the pocket below independent of whichever case came last in the table.
    r_mesher_empty_def_set(block("t:medium"));

    // A light gas under a ceiling: the lowest cell of the pocket fills its top part, the cells above are full.
    Hood hood;
    open_world(hood);
    for (int y = 10; y <= 12; ++y) {
        // Each cell is only half full, yet the upper two must be drawn whole. If each kept its own
        // gap at the bottom, the pocket would show as three separate slices.
        hood.set(10, y, 10, gas("t:steam", 128));
    }
    hood.set(10, 13, 10, solid("t:stone"));
    std::vector<Quad> quads = mesh_quads(hood);
    for (int y = 10; y <= 12; ++y) {
        std::vector<Quad> west = quads_facing(quads, 10, y, 10, 4);
        ASSERT_EQ(west.size(), 1u) << y;
        EXPECT_FLOAT_EQ(west[0].min(1), static_cast<float>(y) + (y == 10 ? 0.5f : 0.0f)) << y;
        EXPECT_FLOAT_EQ(west[0].max(1), static_cast<float>(y + 1)) << y;
        EXPECT_TRUE(quads_facing(quads, 10, y, 10, 1).empty()) << "gas or the ceiling above";
    }
    EXPECT_TRUE(quads_facing(quads, 10, 10, 10, 0).empty()) << "the pocket lies on the stone floor";
    // Shade: corner density (eighths of the cells around the corner holding the gas) plus two per same-gas face
    // neighbour; the middle cell has two.
    const std::vector<Quad> middle = quads_facing(quads, 10, 11, 10, 4);
    ASSERT_EQ(middle.size(), 1u);
    for (const block_vertex_t &v : middle[0].v) {
        // Each corner of this face touches two gas cells out of eight, the middle one and the one
        // above or below it: 2 / 8 = 0.25, plus 2 * 2 for the two neighbours.
        EXPECT_FLOAT_EQ(v.shade, 0.25f + 4.0f);
        EXPECT_EQ(v.layer, 9u);
        EXPECT_EQ(v.flags & MESH_FLAG_OPACITY_MASK, 230u) << "gas transparency 0.1";
        EXPECT_EQ(v.flags & MESH_FLAG_LIQUID_TOP, 0u);
    }
}

// Opacity follows full * (amount / 255) ^ 0.66, rounded, and stays at full from 255 on: an amount
// of 64 gives about 230 * 0.40, stored as 92. Entries of one gas are added first, so 32 + 32 gives
// the same 92 in a single set of faces.
TEST_F(MesherFluid, MixedGasesShowWithOpacityByAmount) {
    const uint32_t full = 230; // the gas-phase opacity of steam (transparency 0.1)
    struct Case {
        const char *what;
        std::vector<cell_gas_entry_t> entries;
        uint32_t opacity; // 0: nothing drawn
    };
    const Case cases[] = {
        {"amount 255: full opacity", {{steam_, 255, 2, 0}}, full},
        {"amount 64: about 0.4 of full",
         {{steam_, 64, 2, 0}},
         static_cast<uint32_t>(full * std::pow(64.0f / 255.0f, 0.66f) + 0.5f)},
        {"two entries of one gas are drawn once, summed",
         {{steam_, 32, 2, 0}, {steam_, 32, 1, 0}},
         static_cast<uint32_t>(full * std::pow(64.0f / 255.0f, 0.66f) + 0.5f)},
        {"amounts above 255 stay at full", {{steam_, 1000, 2, 0}}, full},
        {"the medium is never drawn", {{block("t:medium"), 255, 2, 0}}, 0},
        {"a gas without a gas layer is not drawn", {{block("t:stone"), 255, 2, 0}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hood hood;
        open_world(hood);
        set_gas(hood, 10, 10, 10, c.entries);
        std::vector<Quad> quads = mesh_quads(hood);
        std::vector<Quad> gas_quads;
        for (const Quad &q : quads) {
            if (q.v[0].layer == 9) {
                gas_quads.push_back(q);
            }
        }
        // 0 in the table means no quads at all, not quads with an opacity of 0.
        if (c.opacity == 0) {
            EXPECT_TRUE(gas_quads.empty());
            continue;
        }
        EXPECT_EQ(gas_quads.size(), 5u) << "every side but the stone floor";
        for (const Quad &q : gas_quads) {
            EXPECT_EQ(q.v[0].flags & MESH_FLAG_OPACITY_MASK, c.opacity);
            EXPECT_EQ(q.v[0].flags & MESH_FLAG_NOT_SOLID, MESH_FLAG_NOT_SOLID);
            EXPECT_EQ(q.v[0].emission, 0u);
            EXPECT_FLOAT_EQ(q.v[0].shade, 0.125f) << "alone at its corner, no same-gas neighbours";
        }
    }
}

// The gas begins where the cell's solid fill ends: at 1.0 in a full block, which leaves no room
// for it, and at 0.5 over a half layer.
TEST_F(MesherFluid, MixedGasesStartAboveWhatFillsTheCell) {
    Hood hood;
    open_world(hood);
    hood.set(10, 10, 10, solid("t:stone"));      // a full solid: floor 1.0, nothing drawn
    hood.set(14, 10, 10, solid("t:stone", 128)); // a half layer: the gas starts at 0.5
    hood.set(18, 10, 10, air());
    hood.set(19, 10, 10, air());
    set_gas(hood, 10, 10, 10, {{steam_, 255, 2, 0}});
    set_gas(hood, 14, 10, 10, {{steam_, 255, 2, 0}});
    // Two neighbours holding the gas hide the faces between them.
    set_gas(hood, 18, 10, 10, {{steam_, 255, 2, 0}});
    // The amounts differ and smog is mixed in, yet the faces between the two cells must still
    // vanish: that both hold steam is enough. Smog's quads carry layer 10, so gas_faces leaves
    // them out.
    set_gas(hood, 19, 10, 10, {{steam_, 100, 2, 0}, {smog_, 255, 2, 0}});
    std::vector<Quad> quads = mesh_quads(hood);
    auto gas_faces = [&](int x, int d) {
        std::vector<Quad> out;
        for (const Quad &q : quads_facing(quads, x, 10, 10, d)) {
            if (q.v[0].layer == 9) {
                out.push_back(q);
            }
        }
        return out;
    };
    for (int d = 0; d < 6; ++d) {
        EXPECT_TRUE(gas_faces(10, d).empty()) << d;
    }
    std::vector<Quad> side = gas_faces(14, 4);
    ASSERT_EQ(side.size(), 1u);
    EXPECT_FLOAT_EQ(side[0].min(1), 10.5f);
    EXPECT_TRUE(gas_faces(14, 0).empty()) << "no down face over the layer";
    EXPECT_TRUE(gas_faces(18, 5).empty());
    EXPECT_TRUE(gas_faces(19, 4).empty());
    EXPECT_EQ(gas_faces(18, 4).size(), 1u);
    std::vector<Quad> up = gas_faces(18, 1);
    ASSERT_EQ(up.size(), 1u);
    for (const block_vertex_t &v : up[0].v) {
        // The eastern corners touch both steam cells, 2 / 8, and the western ones only this cell,
        // 1 / 8. The one neighbour adds 2 at every corner, whatever its amount.
        const bool east = v.position[0] > 18.5f;
        EXPECT_FLOAT_EQ(v.shade, (east ? 0.25f : 0.125f) + 2.0f) << "one same-gas neighbour";
    }
}

// A stratum names the height of its top, not its thickness, and starts where the material below it
// ends. Water to 192 over stone to 128 is therefore the band from 0.5 to 0.75.
TEST_F(MesherFluid, LiquidAndGasStrata) {
    Hood hood;
    open_world(hood);
    // Stone up to half, water up to three quarters.
    hood.set(10, 10, 10, solid("t:stone", 128));
    hood.strata(10, 10, 10, {{water_, 192, CELL_PHASE_LIQUID}});
    // The same, with the neighbour holding water up to the same height: no side face between them.
    hood.set(11, 10, 10, solid("t:stone", 128));
    hood.strata(11, 10, 10, {{water_, 192, CELL_PHASE_LIQUID}});
    // Steam over a stone half layer, under a stone stratum: no up face.
    hood.set(14, 10, 10, solid("t:stone", 128));
    // Strata are listed from bottom to top: steam from 0.5 to 0.75, then stone for the rest of the
    // cell. With solids below and above, the steam shows only its sides.
    hood.strata(14, 10, 10, {{steam_, 192, CELL_PHASE_GAS}, {block("t:stone"), 255, CELL_PHASE_SOLID}});
    std::vector<Quad> quads = mesh_quads(hood);
    auto faces = [&](int x, int d, uint32_t layer) {
        std::vector<Quad> out;
        for (const Quad &q : quads_facing(quads, x, 10, 10, d)) {
            if (q.v[0].layer == layer) {
                out.push_back(q);
            }
        }
        return out;
    };
    std::vector<Quad> west = faces(10, 4, 7);
    ASSERT_EQ(west.size(), 1u);
    EXPECT_FLOAT_EQ(west[0].min(1), 10.5f);
    EXPECT_FLOAT_EQ(west[0].max(1), 10.75f);
    EXPECT_TRUE(faces(10, 5, 7).empty()) << "the same band next door";
    EXPECT_TRUE(faces(10, 0, 7).empty()) << "liquid strata never draw a down face";
    std::vector<Quad> up = faces(10, 1, 7);
    ASSERT_EQ(up.size(), 1u);
    // The stratum's top is flat at its own height in every corner, although the cell to the west
    // holds no water, and all its vertices are marked as liquid top.
    for (const block_vertex_t &v : up[0].v) {
        EXPECT_FLOAT_EQ(v.position[1], 10.75f);
        EXPECT_NE(v.flags & MESH_FLAG_LIQUID_TOP, 0u);
    }
    EXPECT_TRUE(faces(14, 1, 9).empty()) << "a solid stratum lies on the gas";
    EXPECT_TRUE(faces(14, 0, 9).empty()) << "a solid layer lies under it";
    std::vector<Quad> gas_side = faces(14, 4, 9);
    ASSERT_EQ(gas_side.size(), 1u);
    EXPECT_FLOAT_EQ(gas_side[0].v[0].shade, 13.0f) << "strata carry no densities";
}

} // namespace
