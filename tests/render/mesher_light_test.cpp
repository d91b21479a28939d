// Light volume: blackbody glow and cell emission, block light from emitters, sky light down open columns and
// sideways into shade, missing chunks, half layers, the ambient glow of a hot atmosphere, and sampling.
#include "render_fixture.h"

#include "engine/platform/mem.h"
#include "world/physics_params.h"

#include <memory>

namespace {

struct Levels {
    int r, g, b, sky;
    bool operator==(const Levels &o) const { return r == o.r && g == o.g && b == o.b && sky == o.sky; }
};

std::ostream &operator<<(std::ostream &os, const Levels &l) {
    return os << "(" << l.r << ", " << l.g << ", " << l.b << ", sky " << l.sky << ")";
}

Levels at(const light_volume_t *light, int x, int y, int z) {
    uint8_t r = 99, g = 99, b = 99, s = 99;
    EXPECT_TRUE(mesher_light_sample(light, x, y, z, &r, &g, &b, &s));
    return {r, g, b, s};
}

class MesherLight : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        start_content();
    }
    // Every chunk stone, the centre chunk hollowed out into an air room from 20 to 44 on every axis.
    void stone_room(Hood &hood) {
        hood.fill_all(solid("t:stone"));
        hood.box(20, 20, 20, 44, 44, 44, air());
    }
};

TEST_F(MesherLight, BlackbodyAndCellEmission) {
    struct Case {
        const char *what;
        const char *block;
        float kelvin;
        uint16_t burning;
        uint16_t color;
        Levels levels; // sky unused
    };
    const uint16_t coal = block("t:coal");
    const Case cases[] = {
        {"800 K", "t:stone", 800, 0, 0, {2, 0, 0, 0}},
        {"1000 K", "t:stone", 1000, 0, 0, {8, 1, 0, 0}},
        {"2000 K", "t:stone", 2000, 0, 0, {15, 14, 13, 0}},
        {"above 2000 K", "t:stone", 5000, 0, 0, {15, 14, 13, 0}},
        {"emissivity 0.1 counts as 0.4", "t:ember", 2000, 0, 0, {6, 6, 5, 0}},
        {"white lamp", "t:lamp", 288, 0, 0, {15, 15, 15, 0}},
        {"white lamp, red cell", "t:lamp", 288, 0, cell_color_pack(15, 0, 0), {15, 0, 0, 0}},
        {"half-intensity red lamp", "t:redlamp", 288, 0, 0, {8, 0, 0, 0}},
        {"burning stone, cold", "t:stone", 100, coal, 0, {12, 6, 0, 0}},
    };
    for (const Case &c : cases) {
        float rgb[3];
        cell_word_t w = cell_word_make(block(c.block), 0, 0, c.color, 0, 0);
        ASSERT_TRUE(mesher_cell_emit_rgb(w, block(c.block), c.kelvin, c.burning, rgb)) << c.what;
        Levels got{static_cast<int>(mesher_light_level(rgb[0])), static_cast<int>(mesher_light_level(rgb[1])),
                   static_cast<int>(mesher_light_level(rgb[2])), 0};
        EXPECT_EQ(got, c.levels) << c.what;
    }
    float rgb[3];
    EXPECT_FALSE(mesher_cell_emit_rgb(solid("t:stone"), block("t:stone"), 799.0f, 0, rgb)) << "cold and unlit";
}

TEST_F(MesherLight, BlockLightFallsOneLevelPerStep) {
    Hood hood;
    stone_room(hood);
    hood.set(32, 32, 32, solid("t:lamp"));
    hood.set(30, 32, 32, solid("t:stone", 128)); // a half layer lets light in
    hood.set(32, 30, 32, solid("t:stone"));      // a stone does not
    hood.set(32, 29, 32, air());
    Light light(this->light(hood));
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(at(light.get(), 32, 32, 32), (Levels{15, 15, 15, 0}));
    for (int d = 1; d <= 12; ++d) {
        EXPECT_EQ(at(light.get(), 32 + d, 32, 32).r, 15 - d) << d;
        EXPECT_EQ(at(light.get(), 32, 32 + d, 32).g, 15 - d) << d;
    }
    EXPECT_EQ(at(light.get(), 30, 32, 32).b, 13) << "the half layer is lit";
    EXPECT_EQ(at(light.get(), 32, 30, 32).r, 0) << "the stone is not";
    EXPECT_EQ(at(light.get(), 32, 29, 32).r, 10) << "the cell under it is reached around the stone";
    EXPECT_EQ(at(light.get(), 45, 32, 32).r, 0) << "the wall";
    EXPECT_EQ(at(light.get(), 40, 40, 40).sky, 0) << "a closed room has no sky";
}

TEST_F(MesherLight, BurningCellsAndMarginEmitters) {
    Hood hood;
    stone_room(hood);
    hood.dynamics(32, 32, 32, 0.0f, block("t:coal"));
    // A lamp in the west neighbour, 3 cells beyond the border, in a tunnel into the room.
    hood.box(-5, 40, 40, 19, 40, 40, air());
    hood.set(-4, 40, 40, solid("t:lamp"));
    Light light(this->light(hood));
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(at(light.get(), 32, 32, 32), (Levels{12, 6, 0, 0}));
    EXPECT_EQ(at(light.get(), 33, 32, 32), (Levels{11, 5, 0, 0}));
    EXPECT_EQ(at(light.get(), 0, 40, 40), (Levels{11, 11, 11, 0}));
}

TEST_F(MesherLight, SkyFallsDownOpenColumnsAndSpreadsIntoShade) {
    Hood hood;
    hood.fill_all(air());
    hood.box(0, 20, 0, 40, 20, 40, solid("t:stone")); // a roof
    uint64_t roof[9 * 64] = {};
    roof[4 * 64 + 50] |= uint64_t{1} << 50; // the sky roof covers column (50, 50) of the centre chunk
    Light light(this->light(hood, nullptr, roof));
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(at(light.get(), 10, 30, 10).sky, 15);
    EXPECT_EQ(at(light.get(), 10, 20, 10).sky, 0) << "the roof itself";
    EXPECT_EQ(at(light.get(), 40, 19, 40).sky, 14) << "just under the roof's edge";
    EXPECT_EQ(at(light.get(), 37, 19, 37).sky, 11);
    EXPECT_EQ(at(light.get(), 20, 19, 20).sky, 0) << "deep under the roof";
    EXPECT_EQ(at(light.get(), 20, 19, 2).sky, 12) << "lit from the open columns of the neighbour chunk";
    EXPECT_EQ(at(light.get(), 50, 40, 50).sky, 14) << "a roofed column is lit sideways";
    EXPECT_EQ(at(light.get(), 77, 77, 77).sky, 15);
}

TEST_F(MesherLight, MissingChunks) {
    Hood hood;
    hood.fill_all(air());
    for (int slot = 0; slot < 9; ++slot) {
        hood.drop(slot); // no lower layer
    }
    for (int slot = 18; slot < 27; ++slot) {
        hood.drop(slot); // no upper layer: open sky
    }
    hood.drop(14);                       // no east neighbour
    hood.set(5, 5, 5, solid("t:stone")); // an empty centre chunk would need no light
    Light light(this->light(hood));
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(at(light.get(), 10, 0, 10).sky, 15);
    EXPECT_EQ(at(light.get(), 10, 63, 10).sky, 15);
    EXPECT_EQ(at(light.get(), 10, -1, 10).sky, 0) << "no direct sky below the centre chunk";
    EXPECT_EQ(at(light.get(), 10, -14, 10).sky, 0);
    EXPECT_EQ(at(light.get(), 64, 10, 10).sky, 0) << "light does not enter a missing chunk";
    EXPECT_EQ(at(light.get(), 70, 70, 10).sky, 15) << "a missing upper chunk is open sky";
}

TEST_F(MesherLight, HotAtmosphereGlowsInLayers) {
    Hood hood;
    stone_room(hood);
    physics_params_t physics;
    physics_params_from_dimension(nullptr, &physics);
    physics.temperature = 900.0f;
    physics.temperature_gradient = 10.0f; // 10 K cooler per cell above y = 0
    physics.base_y = 0;
    Light light(this->light(hood, &physics));
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(at(light.get(), 32, 0, 32).r, 5);
    EXPECT_EQ(at(light.get(), 32, 10, 32).r, 2) << "800 K";
    EXPECT_EQ(at(light.get(), 32, 11, 32).r, 1) << "spread up from the layer below";
    EXPECT_EQ(at(light.get(), 32, 12, 32).r, 0);
    EXPECT_EQ(at(light.get(), -14, -14, -14).r, 9) << "opaque cells of a glowing layer glow too";
}

TEST_F(MesherLight, EmptyAndOutOfRange) {
    Hood hood;
    hood.fill_all(air());
    EXPECT_EQ(this->light(hood), nullptr) << "a uniform empty centre chunk";
    hood.fill(13, 0);
    EXPECT_EQ(this->light(hood), nullptr) << "a uniform void centre chunk";
    hood.drop(13);
    EXPECT_EQ(this->light(hood), nullptr) << "no centre chunk";
    // Stone everywhere, nothing glows: the sky shortcut leaves nothing lit.
    hood.fill_all(solid("t:stone"));
    EXPECT_EQ(this->light(hood), nullptr);

    uint8_t r = 1, g = 1, b = 1, s = 1;
    EXPECT_TRUE(mesher_light_sample(nullptr, -14, 77, 0, &r, &g, &b, &s));
    EXPECT_EQ(r + g + b + s, 0);
    EXPECT_TRUE(mesher_light_sample(nullptr, 0, 0, 0, &r, nullptr, nullptr, nullptr));
    for (int bad : {-15, 78}) {
        EXPECT_FALSE(mesher_light_sample(nullptr, bad, 0, 0, &r, &g, &b, &s));
        EXPECT_FALSE(mesher_light_sample(nullptr, 0, bad, 0, &r, &g, &b, &s));
        EXPECT_FALSE(mesher_light_sample(nullptr, 0, 0, bad, &r, &g, &b, &s));
    }
}

TEST_F(MesherLight, BitRowFloodMatchesTheQueueFlood) {
    // The volume flooded on bit rows against the flood through a queue of cells over a grid of the whole
    // volume, on scenes that reach each part of it: caves opening to the sky, a roof and the sky-roof mask,
    // lamps of a few colours and hot cells of many (flooded channel by channel), a uniform chunk of lamps,
    // half layers, and missing chunks above, beside and below. Every cell must agree; the chunk mesher's
    // variant writes only the cells one step around the chunk, which must agree too.
    physics_params_t physics;
    physics_params_from_dimension(nullptr, &physics);
    uint64_t roof[9 * 64] = {};
    for (int z = 0; z < 64; z += 3) {
        roof[4 * 64 + z] = 0x00FF00FF00FF00FFull;
    }
    struct Scene {
        const char *what;
        bool roofed;
        bool hot_colours;
        bool overhang; // stone above the volume over part of the area
        std::vector<int> dropped;
        bool margin_lamps = false; // lamps in the open margin whose light just reaches the chunk, or just does not
    };
    const Scene scenes[] = {
        {"caves, lamps and an open sky", false, false, false, {}},
        {"under the sky roof, with many hot colours", true, true, false, {}},
        {"an overhang above the volume", false, false, true, {}},
        {"missing chunks", false, true, false, {22, 12, 4}},
        {"no upper layer", false, false, false, {18, 19, 20, 21, 22, 23, 24, 25, 26}},
        {"lamps in the margin, at the edge of their reach", false, false, false, {}, true},
    };
    for (const Scene &scene : scenes) {
        SCOPED_TRACE(scene.what);
        Hood hood;
        hood.fill_all(solid("t:stone"));
        for (int s = 18; s < 27; ++s) {
            hood.fill(s, air());
        }
        hood.fill(0, solid("t:lamp"));             // a corner chunk of lamps (light from its 14-cell corner)
        hood.box(-14, 40, -14, 77, 63, 77, air()); // open ground above y = 40
        hood.box(10, 10, 10, 50, 20, 30, air());   // a cave
        hood.box(30, 20, 20, 33, 39, 23, air());   // its shaft to the sky
        hood.box(-10, -10, 40, 60, -5, 50, air()); // a tunnel under the chunk, into the neighbours
        hood.box(60, 10, 60, 70, 45, 70, air());   // a pit across the east and south borders
        hood.box(0, 40, 0, 20, 40, 20, solid("t:stone", 128)); // half layers on the ground
        hood.set(12, 11, 12, solid("t:lamp"));
        hood.set(40, 12, 25, solid("t:redlamp"));
        hood.set(-5, -8, 45, solid("t:lamp"));
        hood.set(65, 44, 65, solid("t:redlamp"));
        for (int i = 0; i < (scene.hot_colours ? 12 : 2); ++i) {
            hood.dynamics(14 + 3 * i, 10, 15, 800.0f + 110.0f * static_cast<float>(i));
        }
        if (scene.margin_lamps) {
            // In the open air above the ground, at these steps from the nearest cell one step around the chunk: a
            // red lamp (level 8) 7 and 6 steps away, a white one (15) 14 steps away across a corner, a red one 8
            // steps away (its light stops one step short) and 13 steps away along a diagonal.
            hood.set(-8, 50, 20, solid("t:redlamp"));
            hood.set(70, 52, 30, solid("t:redlamp"));
            hood.set(-14, 50, -2, solid("t:lamp"));
            hood.set(20, 50, 73, solid("t:redlamp"));
            hood.set(71, 60, -7, solid("t:redlamp"));
        }
        if (scene.overhang) {
            hood.box(-20, 100, -20, 40, 101, 30, solid("t:stone"));
            hood.box(60, 90, 50, 90, 90, 90, solid("t:stone", 128)); // half layers do not block the sky
        }
        for (int s : scene.dropped) {
            hood.drop(s);
        }
        const uint64_t *sky_roof = scene.roofed ? roof : nullptr;
        std::vector<uint16_t> queue(LIGHT_CELLS), rows(LIGHT_CELLS), inner(LIGHT_CELLS);
        auto init = [&](mesher_ctx_t *ctx) {
            ASSERT_TRUE(mesher_ctx_init(ctx, hood.views(), blocks_.data(), static_cast<uint32_t>(blocks_.size()),
                                        shapes_.data(), static_cast<uint32_t>(shapes_.size()), map_.data(), 1, &physics,
                                        sky_roof, 0));
        };
        mesher_ctx_t a;
        init(&a);
        ASSERT_TRUE(mesher_grid_build(&a, -14, -14, -14, 92, 92, 92));
        ASSERT_TRUE(mesher_light_fill(&a, queue.data()));
        mesher_ctx_t b;
        init(&b); // no grid: every row read from the chunks
        ASSERT_EQ(mesher_light_flood(&b, rows.data(), -14, 77), MESHER_LIGHT_FILLED);
        mesher_ctx_t c;
        init(&c);
        ASSERT_TRUE(mesher_grid_build(&c, -2, -2, -2, 68, 68, 68));
        ASSERT_EQ(mesher_light_flood(&c, inner.data(), -1, 64), MESHER_LIGHT_FILLED);
        size_t lit = 0;
        for (int y = -14; y <= 77; ++y) {
            for (int z = -14; z <= 77; ++z) {
                for (int x = -14; x <= 77; ++x) {
                    const uint32_t i = mesher_light_index(x, y, z);
                    lit += queue[i] != 0;
                    ASSERT_EQ(rows[i], queue[i]) << "at " << x << ", " << y << ", " << z;
                    if (x >= -1 && x <= 64 && y >= -1 && y <= 64 && z >= -1 && z <= 64) {
                        ASSERT_EQ(inner[i], queue[i]) << "at " << x << ", " << y << ", " << z;
                    }
                }
            }
        }
        EXPECT_GT(lit, 100000u);
    }
}

} // namespace
