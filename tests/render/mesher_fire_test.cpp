// Flames over burning cells and above lit formed multiblocks, and the brick visibility mask.
#include "render_fixture.h"

#include "content/multiblocks.h"
#include "render/render_tables.h"

#include <algorithm>

namespace {

// Meshes small scenes and checks the flames drawn over burning cells and lit multiblocks, then the
// mask telling which faces of a brick are joined through open cells. The flame tests share a table
// from block id to fire material slot, which SetUp installs before anything is meshed and TearDown
// takes back. They mesh a whole scene, pick out the flames by slot and measure the box around
// them. The visibility tests build one brick at a time and compare its mask with bits put together
// from face pairs.
class MesherFire : public RenderFixture {
protected:
    // Wood brings its own burn colour for the colour test. The lantern has a plain element beside
    // one named flame, which shows that only the named one burns.
    void SetUp() override {
        RenderFixture::SetUp();
        start_content({
            {"t/blocks/wood.json", R"({"texture": "t:wood", "fire": {"burn_color": [1, 0.6, 0.2, 0.6]}})"},
            {"t/blocks/lantern.json", R"({"kind": "modeled", "model": "t:models/lantern"})"},
            {"t/models/lantern.json", R"({"textures": {"all": "t:lantern"}, "elements": [
                {"from": [4, 0, 4], "to": [12, 6, 12], "faces": {"up": {"texture": "#all"}}},
                {"name": "flame", "from": [6, 6, 6], "to": [10, 9, 10], "faces": {"up": {"texture": "#all"}}}]})"},
        });
        // -1 marks a block without a fire material. Dirt keeps it, so a burning dirt cell must
        // stay without a flame.
        fire_.assign(65536, -1);
        fire_[block("t:coal")] = 4;
        fire_[block("t:wood")] = 6;
        fire_[block("t:lantern")] = 4;
        fire_[block("t:stone")] = 5;
        r_render_tables_set(blocks_.data(), static_cast<uint32_t>(blocks_.size()), fire_.data(),
                            static_cast<uint32_t>(fire_.size()));
    }
    void TearDown() override {
        r_render_tables_set(nullptr, 0, nullptr, 0);
        RenderFixture::TearDown();
    }
    // The flame quads of a brick mesh: those in the fire slots.
    static std::vector<Quad> flames(const std::vector<Quad> &quads) {
        // Goes by slot alone, so it relies on no ordinary face of a scene being mapped to slots 4
        // to 6, the ones SetUp gives to fire.
        std::vector<Quad> out;
        for (const Quad &q : quads) {
            if (q.slot >= 4 && q.slot <= 6) {
                out.push_back(q);
            }
        }
        return out;
    }
    std::vector<int8_t> fire_;
};

// Starts inside out, with the low ends above the high ones, so that the first quad sets both. An
// empty list leaves it that way, which is why the tests check the quad count first.
struct Box {
    float lo[3] = {1e9f, 1e9f, 1e9f};
    float hi[3] = {-1e9f, -1e9f, -1e9f};
};

Box box_of(const std::vector<Quad> &quads) {
    Box b;
    for (const Quad &q : quads) {
        for (int a = 0; a < 3; ++a) {
            b.lo[a] = std::min(b.lo[a], q.min(a));
            b.hi[a] = std::max(b.hi[a], q.max(a));
        }
    }
    return b;
}

// A flame box stands 0.03 outside what burns, and its top is lifted further: 0.73 above a layer or
// stratum. A fill of 128 ends at 0.5, so its flame ends at 1.23; the coal stratum from 0.5 to 192
// / 256 = 0.75 gives 0.47 to 1.48.
TEST_F(MesherFire, BurningCellsCarryRaisedFlameBoxes) {
    struct Case {
        const char *what;
        cell_word_t word;
        std::vector<cell_stratum_t> strata;
        uint16_t burning;
        float lo[3], hi[3]; // the box relative to the cell
        uint32_t slot;
    };
    const uint16_t coal = block("t:coal");
    // The lantern's flame element spans 6 to 9 sixteenths in y. Its low end is 0.375 - 0.03 =
    // 0.345 and its top 0.5625 + 0.38 = 0.9425, a smaller lift than over a layer.
    const Case cases[] = {
        {"a burning full block", solid("t:coal"), {}, coal, {-0.03f, -0.03f, -0.03f}, {1.03f, 1.73f, 1.03f}, 4},
        {"a burning half layer", solid("t:coal", 128), {}, coal, {-0.03f, -0.03f, -0.03f}, {1.03f, 1.23f, 1.03f}, 4},
        {"a burning half layer along x",
         solid("t:coal", 128, 1),
         {},
         coal,
         {-0.03f, -0.03f, -0.03f},
         {0.53f, 1.73f, 1.03f},
         4},
        {"a burning stratum over stone",
         solid("t:stone", 128),
         {{coal, 192, CELL_PHASE_SOLID}},
         coal,
         {-0.03f, 0.47f, -0.03f},
         {1.03f, 1.48f, 1.03f},
         4},
        {"the flame elements of a modeled block",
         solid("t:lantern"),
         {},
         block("t:lantern"),
         {0.345f, 0.345f, 0.345f},
         {0.655f, 0.9425f, 0.655f},
         4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hood hood;
        hood.fill_all(air());
        hood.set(10, 10, 10, c.word);
        if (!c.strata.empty()) {
            hood.strata(10, 10, 10, c.strata);
        }
        hood.dynamics(10, 10, 10, 0.0f, c.burning);
        std::vector<Quad> fire = flames(mesh_quads(hood));
        ASSERT_EQ(fire.size(), 5u) << "a top and four sides";
        Box b = box_of(fire);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(b.lo[a], 10.0f + c.lo[a], 1e-4f) << "axis " << a;
            EXPECT_NEAR(b.hi[a], 10.0f + c.hi[a], 1e-4f) << "axis " << a;
        }
        for (const Quad &q : fire) {
            EXPECT_EQ(q.slot, c.slot);
            EXPECT_TRUE(q.standard_diagonal());
            for (const block_vertex_t &v : q.v) {
                EXPECT_EQ(v.flags, 255u);
                EXPECT_EQ(v.cell_color, 0u);
                EXPECT_EQ(v.block_light[0], 1.0f);
                // The top has one shade throughout, while a side runs from 0 along its bottom edge
                // to 1 along its top edge. The margin of 0.01 keeps rounding from turning a bottom
                // vertex into an upper one.
                if (q.ny() > 0.5f) {
                    EXPECT_FLOAT_EQ(v.shade, 0.86f);
                } else {
                    EXPECT_FLOAT_EQ(v.shade, v.position[1] > 10.0f + c.lo[1] + 0.01f ? 1.0f : 0.0f);
                }
            }
        }
    }
}

// Wood's burn colour ends up as bytes: 1, 0.6 and 0.2 become 255, 153 and 51, packed into emission
// from the low byte up. The fourth number, 0.6, becomes 153 in the layer field, which holds the
// intensity on flame vertices.
TEST_F(MesherFire, FlameColourIntensityAndNeighbours) {
    Hood hood;
    hood.fill_all(air());
    hood.set(10, 10, 10, solid("t:wood"));
    hood.dynamics(10, 10, 10, 0.0f, block("t:wood"));
    hood.set(11, 10, 10, solid("t:stone"));    // a wall on the east: no face toward it
    hood.set(10, 10, 9, solid("t:stone", 64)); // a low layer on the north still hides it: fill does not count
    hood.set(10, 10, 11, solid("t:glass"));    // transparent: the face stays
    // At the top of the loaded region, under a missing chunk: the top face is still drawn.
    hood.set(20, 63, 20, solid("t:coal"));
    hood.dynamics(20, 63, 20, 0.0f, block("t:coal"));
    // A burning block without a fire material draws no flame.
    hood.set(30, 10, 30, solid("t:dirt"));
    hood.dynamics(30, 10, 30, 0.0f, block("t:dirt"));
    hood.drop(22); // the chunk above the centre
    std::vector<Quad> fire = flames(mesh_quads(hood));
    // The three burning cells lie far enough apart to sort their quads by position: coal above y =
    // 60, dirt beyond x = 25, wood in what remains.
    std::vector<Quad> wood, top_of_region, dirt;
    for (const Quad &q : fire) {
        (q.min(1) > 60.0f ? top_of_region : (q.min(0) > 25.0f ? dirt : wood)).push_back(q);
    }
    ASSERT_EQ(wood.size(), 3u) << "top, south and west";
    for (const Quad &q : wood) {
        EXPECT_LT(q.nx(), 0.5f) << "no face toward the east wall";
        EXPECT_GT(q.nz(), -0.5f) << "no face toward the north layer";
        for (const block_vertex_t &v : q.v) {
            EXPECT_EQ(v.layer, 153u) << "intensity 0.6";
            EXPECT_EQ(v.emission, 255u | 153u << 8 | 51u << 16);
        }
    }
    EXPECT_EQ(std::count_if(top_of_region.begin(), top_of_region.end(), [](const Quad &q) { return q.ny() > 0.5f; }),
              1);
    EXPECT_TRUE(dirt.empty());
}

// Two formed cells carry block entities naming the same master, and only the cell at the master's
// position may show the flame. The pattern's registry index ties the tables together: it selects
// the baked model in formed and the colour and intensity in lit.
TEST_F(MesherFire, LitMultiblocksShowAFlameAboveTheirMaster) {
    write("t/multiblocks/kiln.json",
          R"({"master": "t:stone", "layers": [["MS"]], "key": {"M": "master", "S": "t:stone"}})");
    reload();
    const uint32_t kiln = registry_index_get(multiblocks_registry_get(), intern_get("t:multiblocks/kiln"));
    ASSERT_NE(kiln, REGISTRY_INDEX_INVALID);
    std::vector<model_baked_t> formed(kiln + 1);
    ASSERT_TRUE(model_bake(blocks_def_by_id(block("t:stone")), &formed[kiln]));
    std::vector<mesher_lit_flame_t> lit(kiln + 1, mesher_lit_flame_t{0, 0, 0, 0});
    lit[kiln] = {0.2f, 0.4f, 1.0f, 0.5f};

    Hood hood;
    hood.fill_all(air());
    const cell_word_t member = cell_word_with_multiblock(solid("t:stone"), true);
    hood.set(10, 10, 10, member); // the master
    // Two cells away from the master, so a stray flame here would double the quad count and
    // stretch the box to 13.03 instead of 11.03.
    hood.set(12, 10, 10, member);
    for (int x : {10, 12}) {
        chunk_block_entity_t e{};
        e.cell_index = cell_index_from_local(x, 10, 10);
        e.type_id = intern_get("t:kiln");
        e.pattern_id = intern_get("t:multiblocks/kiln");
        e.master_x = 10;
        e.master_y = 10;
        e.master_z = 10;
        ASSERT_TRUE(chunk_block_entity_put(hood.chunk(13), &e));
    }
    struct Case {
        const char *what;
        bool lit_table;
        float intensity;
        size_t flames;
    };
    const Case cases[] = {
        {"a lit flame over the master only", true, 0.5f, 5},
        {"intensity 0: no flame", true, 0.0f, 0},
        {"no lit-flame table", false, 0.5f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Changed before the tables are set again, so the mesher sees this case's intensity
        // whether it keeps the pointer or copies the entry.
        lit[kiln].intensity = c.intensity;
        r_mesher_formed_set(formed.data(), nullptr, c.lit_table ? lit.data() : nullptr, kiln + 1);
        std::vector<Quad> fire = flames(mesh_quads(hood));
        ASSERT_EQ(fire.size(), c.flames);
        if (c.flames == 0) {
            continue;
        }
        Box b = box_of(fire);
        EXPECT_NEAR(b.lo[0], 9.97f, 1e-4f);
        EXPECT_NEAR(b.hi[0], 11.03f, 1e-4f);
        EXPECT_NEAR(b.lo[1], 11.0f, 1e-4f) << "not raised";
        EXPECT_NEAR(b.hi[1], 11.95f, 1e-4f);
        for (const Quad &q : fire) {
            EXPECT_EQ(q.slot, 5u) << "the master block's fire material";
            EXPECT_EQ(q.v[0].layer, 128u);
            EXPECT_EQ(q.v[0].emission, 51u | 102u << 8 | 255u << 16);
        }
    }
    // The mesher lets go of the tables before the baked model in them is freed.
    r_mesher_formed_set(nullptr, nullptr, nullptr, 0);
    model_baked_free(&formed[kiln]);
}

// ---- brick visibility --------------------------------------------------------------------------------------

class BrickVisibility : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        start_content();
    }
    // Uses EXPECT because a method that returns a value cannot hold an ASSERT. The mask is read
    // before the mesh is freed.
    uint16_t visibility(Hood &hood, uint32_t brick) {
        mesh_brick_t out{};
        EXPECT_TRUE(mesher_build_brick(hood.views(), blocks_.data(), static_cast<uint32_t>(blocks_.size()),
                                       shapes_.data(), static_cast<uint32_t>(shapes_.size()), map_.data(), 1, nullptr,
                                       nullptr, 0, brick, nullptr, 0, &out));
        const uint16_t v = out.visibility;
        mesh_brick_free(&out);
        return v;
    }
};

// Pair bit of faces a < b (0 west, 1 east, 2 down, 3 up, 4 north, 5 south).
uint16_t pair(int a, int b) {
    // Entry a is the bit of the pair a, a + 1. Each row is one shorter than the one before, 5, 4,
    // 3, 2 and 1 pairs, 15 bits in all. Faces 2 and 5 give 9 + 5 - 2 - 1 = bit 11. The arguments
    // must ascend.
    static const int first[6] = {0, 5, 9, 12, 14, 15};
    return static_cast<uint16_t>(1u << (first[a] + b - a - 1));
}
// The a < b test takes each pair once and skips a face with itself, so the order of the list does
// not matter. Faces 0, 1, 2 and 3 set bits 0, 1, 2, 5, 6 and 9.
uint16_t pairs_among(std::initializer_list<int> faces) {
    uint16_t m = 0;
    for (int a : faces) {
        for (int b : faces) {
            if (a < b) {
                m |= pair(a, b);
            }
        }
    }
    return m;
}

TEST_F(BrickVisibility, FacePairsConnectedThroughOpenSpace) {
    const uint32_t brick = 0; // x, y, z 0..15
    struct Case {
        const char *what;
        void (*build)(Hood &hood);
        uint16_t mask;
    };
    const Case cases[] = {
        {"an all-air brick of a mixed chunk",
         [](Hood &hood) {
             hood.fill(13, air());
             // Lies outside brick 0 and is there only to put a second kind of cell into the chunk,
             // so that this is not the single-palette case tested further down.
             hood.set(40, 40, 40, solid("t:stone"));
         },
         MESH_VISIBILITY_ALL},
        {"stone with a straight tunnel from west to east",
         [](Hood &hood) {
             hood.fill(13, solid("t:stone"));
             hood.set(40, 40, 40, air());
             hood.box(0, 7, 7, 15, 7, 7, air());
         },
         pair(0, 1)},
        {"a horizontal stone slab at y = 8",
         [](Hood &hood) {
             hood.fill(13, air());
             // The slab leaves two spaces that both touch the four sides. Joining their pairs
             // leaves out just down with up, bit 9.
             hood.box(0, 8, 0, 15, 8, 15, solid("t:stone"));
         },
         static_cast<uint16_t>(pairs_among({0, 1, 4, 5, 3}) | pairs_among({0, 1, 4, 5, 2}))},
        {"a brick of stone in a mixed chunk",
         [](Hood &hood) {
             hood.fill(13, solid("t:stone"));
             hood.set(40, 40, 40, air());
         },
         0},
        {"a brick of half layers is open",
         [](Hood &hood) {
             hood.fill(13, solid("t:stone", 128));
             hood.set(40, 40, 40, air());
         },
         MESH_VISIBILITY_ALL},
        {"a pocket touching only the down face",
         [](Hood &hood) {
             hood.fill(13, solid("t:stone"));
             hood.box(3, 0, 3, 5, 4, 5, air());
         },
         0},
        {"glass counts as open",
         [](Hood &hood) {
             hood.fill(13, solid("t:stone"));
             hood.box(0, 3, 3, 15, 3, 3, solid("t:glass"));
             // This column crosses the run above at 3, 3, 3, which makes one space touching four
             // faces. Apart, they would join only west with east and down with up.
             hood.box(3, 0, 3, 3, 15, 3, solid("t:glass"));
         },
         pairs_among({0, 1, 2, 3})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hood hood;
        c.build(hood);
        EXPECT_EQ(visibility(hood, brick), c.mask);
    }
}

TEST_F(BrickVisibility, SinglePaletteChunksAreJudgedByTheirEntry) {
    struct Case {
        const char *what;
        cell_word_t word;
        uint16_t mask;
    };
    const Case cases[] = {
        {"water", cell_word_make(block("t:water"), 0, 0, 0, 0, CELL_PHASE_LIQUID), MESH_VISIBILITY_ALL},
        {"stone", solid("t:stone"), 0},
        {"a half layer", solid("t:stone", 128), MESH_VISIBILITY_ALL},
        {"glass", solid("t:glass"), MESH_VISIBILITY_ALL},
        {"air", air(), MESH_VISIBILITY_ALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hood hood;
        hood.fill(13, c.word);
        // Every brick must give the chunk's one answer: the first, the last, and 21 = 1 + 4 + 16,
        // the brick at 1, 1, 1 of the 4 x 4 x 4.
        for (uint32_t brick : {0u, 21u, 63u}) {
            EXPECT_EQ(visibility(hood, brick), c.mask) << brick;
        }
    }
    Hood none;
    EXPECT_EQ(visibility(none, 5), MESH_VISIBILITY_ALL) << "a missing centre chunk";
}

} // namespace
