// The fast emitters for unit-cube cells (full cubes and stacked layers) against the general emitters: the same
// scenes, random rubble and a whole chunk of terrain meshed both ways must give the same bytes, brick by brick.
#include "render_fixture.h"
#include "terrain_fixture.h"

#include "world/physics_params.h"

#include <algorithm>
#include <functional>

namespace {

class MesherCube : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        std::vector<std::pair<std::string, std::string>> extra = {{"t/blocks/snow.json", R"({"texture": "t:snow"})"},
                                                                  {"t/blocks/moss.json", R"({"texture": "t:moss"})"}};
        for (const auto &f : terrain_content()) {
            extra.push_back({f.first, f.second});
        }
        start_content(extra);
        stone_ = block("t:stone");
        dirt_ = block("t:dirt");
        grass_ = block("t:grass");
        snow_ = block("t:snow");
        // Faces with tints, an unshaded face, a model without occlusion, and materials in several slots.
        for (uint32_t f = 0; f < blocks_[grass_].face_count; ++f) {
            blocks_[grass_].faces[f].tint_index = 0;
        }
        blocks_[dirt_].faces[2].tint_index = 5;
        blocks_[dirt_].faces[2].tint_slot = 7;
        blocks_[stone_].faces[1].shade = 0;
        blocks_[snow_].no_ambient_occlusion = 1;
        map_[grass_ * 3] = 2;
        map_[dirt_ * 3] = 3;
        map_[block("t:water") * 3 + 1] = 5;
        r_mesher_empty_def_set(block("t:air"));
    }

    // Every brick of the hood meshed with the fast emitters and without, compared byte for byte.
    void expect_same(Hood &hood, const char *what) {
        for (uint8_t ao : {1, 0}) {
            for (uint8_t tint : {0, 3}) {
                SCOPED_TRACE(testing::Message() << what << ", ao " << int(ao) << ", tint " << int(tint));
                mesh_data_t fast;
                mesh_data_t general;
                ASSERT_TRUE(mesh(hood, &fast, ao, &physics_, ~uint64_t{0}, tint));
                mesher_test_fast_paths(false);
                const bool ok = mesh(hood, &general, ao, &physics_, ~uint64_t{0}, tint);
                mesher_test_fast_paths(true);
                ASSERT_TRUE(ok);
                expect_bricks_equal(fast.bricks, general.bricks);
                mesh_data_free(&fast);
                mesh_data_free(&general);
            }
        }
        // One brick without a light volume.
        mesh_brick_t fast{};
        mesh_brick_t general{};
        ASSERT_TRUE(mesher_build_brick(hood.views(), blocks_.data(), 65536, shapes_.data(), 256, map_.data(), 1,
                                       nullptr, nullptr, 0, 0, nullptr, 0, &fast));
        mesher_test_fast_paths(false);
        const bool ok = mesher_build_brick(hood.views(), blocks_.data(), 65536, shapes_.data(), 256, map_.data(), 1,
                                           nullptr, nullptr, 0, 0, nullptr, 0, &general);
        mesher_test_fast_paths(true);
        ASSERT_TRUE(ok);
        SCOPED_TRACE("brick 0 in the dark");
        expect_bricks_equal(&fast, &general, 1);
        mesh_brick_free(&fast);
        mesh_brick_free(&general);
    }

    static void expect_bricks_equal(const mesh_brick_t *a, const mesh_brick_t *b, uint32_t count = MESH_BRICKS) {
        size_t quads = 0;
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(a[i].visibility, b[i].visibility) << "brick " << i;
            for (uint32_t s = 0; s < MESH_MATERIAL_SLOTS; ++s) {
                const mesh_stream_t &x = a[i].streams[s];
                const mesh_stream_t &y = b[i].streams[s];
                ASSERT_EQ(x.vertex_count, y.vertex_count) << "brick " << i << " slot " << s;
                ASSERT_EQ(x.index_count, y.index_count) << "brick " << i << " slot " << s;
                quads += x.vertex_count / 4;
                for (uint32_t v = 0; v < x.vertex_count; ++v) {
                    ASSERT_EQ(memcmp(&x.vertices[v], &y.vertices[v], sizeof(block_vertex_t)), 0)
                        << "brick " << i << " slot " << s << " vertex " << v << " at " << y.vertices[v].position[0]
                        << ", " << y.vertices[v].position[1] << ", " << y.vertices[v].position[2];
                }
                if (x.index_count > 0) {
                    ASSERT_EQ(memcmp(x.indices, y.indices, sizeof(uint32_t) * x.index_count), 0)
                        << "brick " << i << " slot " << s;
                }
            }
        }
        EXPECT_GT(quads, 0u);
    }

    cell_word_t layer(uint16_t b, uint8_t fill, uint8_t axis = 0) {
        return cell_word_make(b, 0, static_cast<uint8_t>(axis), 0, fill, CELL_PHASE_SOLID);
    }

    // Open air over stone ground at y < 8, with a lit sky; the scene is built around the chunk's corner at
    // the origin, so that it crosses into six neighbour chunks.
    void ground(Hood &hood) {
        hood.fill_all(air());
        for (int s = 0; s < 9; ++s) {
            hood.fill(s, solid("t:stone"));
        }
        hood.box(-6, 0, -6, 10, 7, 10, solid("t:stone"));
    }

    uint16_t stone_ = 0;
    uint16_t dirt_ = 0;
    uint16_t grass_ = 0;
    uint16_t snow_ = 0;
    physics_params_t physics_{};
};

TEST_F(MesherCube, SameBytesAsTheGeneralEmitters) {
    physics_params_from_dimension(nullptr, &physics_);
    struct Scene {
        const char *what;
        std::function<void(Hood &)> build;
    };
    const Scene scenes[] = {
        {"cubes and steps of partial layers",
         [&](Hood &h) {
             ground(h);
             for (int x = -4; x < 9; ++x) {
                 for (int z = -4; z < 9; ++z) {
                     // Steps of every height, some cells cut by layers along x and z, dirt and grass cubes.
                     const uint32_t k = static_cast<uint32_t>((x + 7) * 31 + (z + 5) * 17);
                     const uint8_t fill = static_cast<uint8_t>(16 * (k % 17));
                     h.set(x, 8, z, k % 5 == 0 ? solid("t:dirt") : layer(k % 3 ? grass_ : stone_, fill, k % 7 == 1));
                     if (k % 4 == 0) {
                         h.set(x, 9, z, solid("t:stone"));
                     }
                 }
             }
         }},
        {"stacks of layers",
         [&](Hood &h) {
             ground(h);
             for (int x = -3; x < 7; ++x) {
                 for (int z = -3; z < 7; ++z) {
                     const uint32_t k = static_cast<uint32_t>((x + 5) * 13 + (z + 3) * 7);
                     h.set(x, 8, z, layer(k % 2 ? grass_ : dirt_, static_cast<uint8_t>(64 + 32 * (k % 5))));
                     // A snow stratum to the top or to part of it, on some cells a second stratum of stone.
                     std::vector<cell_stratum_t> strata = {
                         {snow_, static_cast<uint8_t>(k % 3 ? 255 : 200), CELL_PHASE_SOLID}};
                     if (k % 3 == 0) {
                         strata.push_back({stone_, 255, CELL_PHASE_SOLID});
                     }
                     h.strata(x, 8, z, strata);
                     if (k % 4 == 1) {
                         h.set(x, 9, z, layer(snow_, static_cast<uint8_t>(16 + 16 * (k % 8))));
                     }
                 }
             }
         }},
        {"cubes at the borders of missing chunks",
         [&](Hood &h) {
             ground(h);
             h.box(-2, 8, -2, 2, 10, 2, solid("t:grass"));
             h.set(0, 11, 0, layer(grass_, 128));
             h.drop(12); // west of the centre chunk
             h.drop(22); // above it
         }},
        {"displacing and see-through neighbours",
         [&](Hood &h) {
             ground(h);
             blocks_[block("t:moss")].displaces = 1;
             h.box(0, 8, 0, 4, 9, 4, solid("t:stone"));
             h.set(5, 8, 2, solid("t:moss"));
             h.set(2, 10, 2, solid("t:moss"));
             h.set(-1, 8, 2, solid("t:glass"));
             h.set(2, 8, -1, solid("t:water"));
         }},
        {"lamps, colours and burning cells",
         [&](Hood &h) {
             ground(h);
             h.box(0, 8, 0, 3, 8, 3, solid("t:lamp"));
             h.set(1, 9, 1, cell_word_make(stone_, 0, 0, cell_color_pack(3, 9, 14), 0, CELL_PHASE_SOLID));
             h.set(3, 9, 3, cell_word_make(block("t:redlamp"), 0, 0, cell_color_pack(15, 15, 0), 0, CELL_PHASE_SOLID));
             h.set(-2, 8, 2, solid("t:stone"));
             h.dynamics(-2, 8, 2, 1500.0f, block("t:coal"));
         }},
    };
    for (const Scene &scene : scenes) {
        Hood hood;
        scene.build(hood);
        expect_same(hood, scene.what);
        blocks_[block("t:moss")].displaces = 0;
    }
}

TEST_F(MesherCube, SameBytesForACubeWithFacesReorderedOrMissing) {
    // A unit-cube model whose faces come in another order than the directions, and then one without its top face:
    // the fast emitters pick a cell's faces by direction and must draw them in the model's order, and leave out
    // the missing one.
    physics_params_from_dimension(nullptr, &physics_);
    model_baked_t &moss = blocks_[block("t:moss")];
    ASSERT_EQ(moss.face_count, 6u);
    std::vector<baked_face_t> kept(moss.faces, moss.faces + 6);
    auto scene = [&](Hood &h) {
        ground(h);
        h.box(-3, 8, -3, 4, 9, 4, solid("t:moss"));
        h.set(0, 10, 0, solid("t:moss"));
        h.set(2, 10, 2, solid("t:grass"));
        h.set(-1, 10, 1, layer(grass_, 96));
        h.box(-5, 8, 6, -5, 10, 6, solid("t:stone"));
    };
    // Reversed: the last face first.
    std::reverse(moss.faces, moss.faces + 6);
    {
        Hood hood;
        scene(hood);
        expect_same(hood, "faces in reverse order");
    }
    // Without the up face.
    uint32_t n = 0;
    for (const baked_face_t &f : kept) {
        if (f.cull_face != 1) {
            moss.faces[n++] = f;
        }
    }
    moss.face_count = n;
    ASSERT_EQ(n, 5u);
    {
        Hood hood;
        scene(hood);
        expect_same(hood, "no up face");
    }
    std::copy(kept.begin(), kept.end(), moss.faces);
    moss.face_count = 6;
}

TEST_F(MesherCube, SameBytesOnMixedRubble) {
    // Cells of every kind the fast emitters handle or hand on, mixed at random (the same every run) over a box
    // that crosses the centre chunk's corner, under an open sky.
    physics_params_from_dimension(nullptr, &physics_);
    const cell_word_t kinds[] = {
        solid("t:stone"),
        solid("t:dirt"),
        solid("t:grass"),
        layer(grass_, 128),
        layer(snow_, 64),
        layer(stone_, 192, 1),
        layer(dirt_, 96, 2),
        solid("t:lamp"),
        solid("t:glass"),
        air(),
        cell_word_make(stone_, 0, 0, cell_color_pack(1, 2, 3), 0, CELL_PHASE_SOLID),
        shaped("t:stone", "t:slab", 5),
        solid("t:stone", 0, 3),
        cell_word_make(block("t:water"), 0, 0, 0, 160, CELL_PHASE_LIQUID),
    };
    for (uint32_t seed : {1u, 2u, 3u}) {
        Hood hood;
        ground(hood);
        uint64_t state = 0x9E3779B97F4A7C15ull * seed;
        auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        for (int y = 4; y < 14; ++y) {
            for (int z = -5; z < 6; ++z) {
                for (int x = -5; x < 6; ++x) {
                    if (next() % 3 == 0) {
                        continue;
                    }
                    hood.set(x, y, z, kinds[next() % (sizeof kinds / sizeof kinds[0])]);
                    if (next() % 6 == 0) {
                        const cell_word_t w =
                            chunk_block_get(hood.chunk(Hood::slot_of(x, y, z)), x & 63, y & 63, z & 63);
                        const uint8_t top = static_cast<uint8_t>(cell_word_fill(w) + (255 - cell_word_fill(w)) / 2);
                        hood.strata(x, y, z,
                                    {{next() % 2 ? snow_ : stone_, top, CELL_PHASE_SOLID},
                                     {stone_, 255, static_cast<uint8_t>(next() % 4 == 0 ? 1 : 0)}});
                    }
                }
            }
        }
        expect_same(hood, "rubble");
    }
}

TEST_F(MesherCube, SameBytesOnAChunkOfTerrain) {
    // The terrain the benchmark meshes, where most faces come from the fast emitters: hills of grass over dirt and
    // stone, caves into the neighbour chunks, grass under snow strata, snow layers, a lake, torches, slabs and a
    // hot cell. Every brick, with and without ambient occlusion and tint, must match the general emitters.
    physics_params_from_dimension(nullptr, &physics_);
    chunk_t *chunks[27];
    terrain_build({block("g:stone"), block("g:dirt"), block("g:grass"), block("g:snow"), block("g:coal"),
                   block("g:iron"), block("g:water"), block("g:air"), block("g:torch"), shape("g:shapes/slab")},
                  {0, 0, 0}, chunks);
    Hood hood;
    for (int s = 0; s < 27; ++s) {
        hood.adopt(s, chunks[s]);
    }
    map_[block("g:grass") * 3] = 2;
    map_[block("g:water") * 3 + 1] = 5;
    r_mesher_empty_def_set(block("g:air"));
    expect_same(hood, "terrain");
}

} // namespace
