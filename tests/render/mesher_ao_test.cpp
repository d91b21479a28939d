// Ambient occlusion and smooth vertex light: occluder sums on the curve, the rows a neighbour is tested in,
// the lid rule of layers lying along x or z, and the averaging of the four cells in front of a vertex.
#include "render_fixture.h"

#include "engine/platform/mem.h"

#include <array>
#include <memory>

namespace {

class MesherAo : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        start_content();
    }
    // The vertex of the mesh at the position whose normal is n; fails the test when there is none.
    static block_vertex_t vertex_at(const std::vector<Quad> &quads, float x, float y, float z, float nx, float ny,
                                    float nz) {
        for (const Quad &q : quads) {
            for (const block_vertex_t &v : q.v) {
                if (std::fabs(v.position[0] - x) < 1e-4f && std::fabs(v.position[1] - y) < 1e-4f &&
                    std::fabs(v.position[2] - z) < 1e-4f && std::fabs(v.normal[0] - nx) < 1e-4f &&
                    std::fabs(v.normal[1] - ny) < 1e-4f && std::fabs(v.normal[2] - nz) < 1e-4f) {
                    return v;
                }
            }
        }
        ADD_FAILURE() << "no vertex at " << x << " " << y << " " << z;
        return block_vertex_t{};
    }
};

TEST_F(MesherAo, OccludersAlongTheCurve) {
    // The top face's corner (11, 11, 11) of a stone at (10, 10, 10); its occluders sit in the row above.
    struct Case {
        const char *what;
        std::vector<std::pair<std::array<int, 3>, cell_word_t>> cells;
        float factor;
    };
    const Case cases[] = {
        {"open", {}, 1.0f},
        {"one full side", {{{11, 11, 10}, solid("t:stone")}}, 0.75f},
        {"the corner alone", {{{11, 11, 11}, solid("t:stone")}}, 0.75f},
        {"both sides", {{{11, 11, 10}, solid("t:stone")}, {{10, 11, 11}, solid("t:stone")}}, 0.35f},
        {"one side half high", {{{11, 11, 10}, solid("t:stone", 128)}}, 0.875f},
        {"transparent blocks do not occlude", {{{11, 11, 10}, solid("t:glass")}}, 1.0f},
        {"a side beside the cell, not above it", {{{11, 10, 10}, solid("t:stone")}}, 1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hood hood;
        hood.fill_all(air());
        hood.set(10, 10, 10, solid("t:stone"));
        for (const auto &cell : c.cells) {
            hood.set(cell.first[0], cell.first[1], cell.first[2], cell.second);
        }
        mesher_ctx_t ctx;
        context(hood, &ctx);
        const float up[3] = {0, 1, 0};
        const float corner[3] = {1, 1, 1};
        EXPECT_FLOAT_EQ(mesher_vertex_ao(&ctx, 10, 10, 10, up, corner, 1.0f, -1.0f, true), c.factor);
        const block_vertex_t v = vertex_at(mesh_quads(hood), 11, 11, 11, 0, 1, 0);
        EXPECT_NEAR(v.shade, 1.0f - (1.0f - c.factor) * 1.2f, 1e-5f);
    }
}

TEST_F(MesherAo, SideFacesTestTheRowAboveOnlyAtTheTop) {
    Hood hood;
    hood.fill_all(air());
    hood.set(10, 10, 10, solid("t:stone"));
    hood.set(11, 11, 10, solid("t:stone")); // above the cell in front of the east face
    const std::vector<Quad> quads = mesh_quads(hood);
    EXPECT_NEAR(vertex_at(quads, 11, 11, 10, 1, 0, 0).shade, 1.0f - 0.25f * 1.2f, 1e-5f) << "top corner";
    EXPECT_NEAR(vertex_at(quads, 11, 10, 10, 1, 0, 0).shade, 1.0f, 1e-5f) << "bottom corner";

    // Below the top of the cell the "below" side is tested in the vertex's own row: the taller layer in front
    // rises above the vertex (full occlusion), the open cell at the corner counts by the vertex's height.
    Hood half;
    half.fill_all(air());
    half.set(10, 10, 10, solid("t:stone", 128));
    half.set(11, 10, 10, solid("t:stone", 192)); // 0.75 high
    mesher_ctx_t ctx;
    context(half, &ctx);
    const float east[3] = {1, 0, 0};
    const float k[3] = {1, 0.5f, 0};
    EXPECT_FLOAT_EQ(mesher_vertex_ao(&ctx, 10, 10, 10, east, k, 0.5f, -1.0f, true), mesher_ao_curve(1.5f));
}

TEST_F(MesherAo, LidsOfLayersAlongX) {
    const uint8_t along_x = cell_axis_spin_pack(CELL_AXIS_X, 0);
    struct Case {
        const char *what;
        cell_word_t beside;
        float factor;
    };
    const Case cases[] = {
        {"nothing beside", air(), 1.0f},
        {"a layer as deep beside", solid("t:stone", 128, along_x), 1.0f},
        {"a full block beside", solid("t:stone"), 0.875f},
        {"a deeper layer beside", solid("t:stone", 192, along_x), mesher_ao_curve(2.75f)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hood hood;
        hood.fill_all(air());
        hood.set(10, 10, 10, solid("t:stone", 128, along_x)); // x from 10 to 10.5
        hood.set(10, 10, 11, c.beside);
        mesher_ctx_t ctx;
        context(hood, &ctx);
        const float east[3] = {1, 0, 0};
        const float k[3] = {0.5f, 1.0f, 1.0f};
        EXPECT_FLOAT_EQ(mesher_vertex_ao(&ctx, 10, 10, 10, east, k, 0.5f, 0.5f, true), c.factor);
    }
}

TEST_F(MesherAo, VertexLightAveragesTheOpenCellsInFront) {
    auto *light = static_cast<light_volume_t *>(mem_alloc(sizeof(light_volume_t)));
    ASSERT_NE(light, nullptr);
    std::unique_ptr<light_volume_t, void (*)(void *)> owned(light, mem_free);
    memset(light, 0, sizeof *light);
    auto put = [&](int x, int y, int z, uint16_t v) { light->cells[mesher_light_index(x, y, z)] = v; };
    // The four cells in front of corner (1, 1, 1) of the top face of (10, 10, 10).
    put(10, 11, 10, 0xF009);
    put(11, 11, 10, 0xF003);
    put(10, 11, 11, 0xE000);
    put(11, 11, 11, 0xE000);
    const float up[3] = {0, 1, 0};
    const float k[3] = {1, 1, 1};

    Hood hood;
    hood.fill_all(air());
    hood.set(10, 10, 10, solid("t:stone"));
    mesher_ctx_t ctx;
    context(hood, &ctx);
    float rgb[3];
    EXPECT_EQ(mesher_vertex_light(&ctx, light, 10, 10, 10, up, k, rgb), 15u) << "(15 + 15 + 14 + 14 + 2) / 4";
    EXPECT_FLOAT_EQ(rgb[0], (9 + 3) * 17 / (255.0f * 4));
    EXPECT_EQ(mesher_vertex_light(&ctx, nullptr, 10, 10, 10, up, k, rgb), 0u);
    EXPECT_FLOAT_EQ(rgb[0], 0.0f);

    // With every sample opaque the cell straight in front gives its light, solid or not.
    hood.box(10, 11, 10, 11, 11, 11, solid("t:stone"));
    context(hood, &ctx);
    EXPECT_EQ(mesher_vertex_light(&ctx, light, 10, 10, 10, up, k, rgb), 15u);
    EXPECT_FLOAT_EQ(rgb[0], 9 * 17 / 255.0f);
    // A sample in a missing chunk is left out like an opaque one.
    Hood edge;
    edge.fill_all(air());
    edge.drop(Hood::slot_of(64, 10, 10));
    put(63, 11, 10, 0x5000);
    context(edge, &ctx);
    const float corner[3] = {1, 1, 0};
    EXPECT_EQ(mesher_vertex_light(&ctx, light, 63, 10, 10, up, corner, rgb), 3u) << "(5 + 0 + 1) / 2";
}

} // namespace
