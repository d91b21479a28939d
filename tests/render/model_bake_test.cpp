// Model baker: parent chains and their bounds, texture variables, face UVs, element rotation, the removal of
// faces hidden inside a model, cube models, placement alternates and display transforms.
#include "render/model_bake.h"

#include "content/blocks.h"
#include "engine/intern.h"
#include "engine/orient.h"
#include "support/content_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// One record, model_, receives the result of every bake. Bakes fill it and do not run on top of an
// old result: it is freed before each new one, either by bake() or by the test itself.
class ModelBake : public ContentFixture {
protected:
    void TearDown() override {
        // Frees the model while the content store of the base fixture is still up.
        model_baked_free(&model_);
        ContentFixture::TearDown();
    }
    // Writes the models (key "t:models/<name>") and starts the store.
    void models(std::vector<std::pair<std::string, std::string>> files) {
        // All files have to be written before the store starts, so a test passes its whole set of
        // models in a single call.
        for (const auto &f : files) {
            write("t/models/" + f.first + ".json", f.second);
        }
        start({folder()});
    }
    // A zeroed definition with only the kind and solidity set. It names no model, because bake()
    // passes the model key separately.
    static block_def_t block_def(bool solid = true) {
        block_def_t def{};
        def.kind = BLOCK_KIND_MODELED;
        def.solid = solid ? 1 : 0;
        return def;
    }
    bool bake(const char *name, bool solid = true) {
        block_def_t def = block_def(solid);
        // Releases the previous result, so a test may bake several models in a row. Face pointers
        // obtained before this call are dangling afterwards.
        model_baked_free(&model_);
        return model_bake_id(&def, key(name), &model_);
    }
    // Both helpers return interned strings. EXPECT_EQ on two char pointers compares addresses, not
    // text, so the texture checks in this suite work only because equal strings share one pointer.
    static const char *key(const char *name) { return intern_get((std::string("t:models/") + name).c_str()); }
    static const char *tex(const char *path) { return intern_get(path); }
    // The face of the baked model with the given normal, or null.
    const baked_face_t *face(float nx, float ny, float nz, uint32_t nth = 0) const {
        for (uint32_t i = 0; i < model_.face_count; ++i) {
            const baked_face_t &f = model_.faces[i];
            // The countdown comes last in the condition, so it runs only for faces whose normal
            // matches: nth = 1 skips the first match and returns the second.
            if (std::fabs(f.normal[0] - nx) < 1e-4f && std::fabs(f.normal[1] - ny) < 1e-4f &&
                std::fabs(f.normal[2] - nz) < 1e-4f && nth-- == 0) {
                return &f;
            }
        }
        return nullptr;
    }

    // Zeroed, so the free that comes before the first bake has nothing to release.
    model_baked_t model_{};
};

// A fragment without its outer braces, so each test can wrap it and append textures, a parent or
// display data. Only the south face uses #side, which lets a test tell the two variables apart.
const char *kCube = R"("elements": [{"from": [0, 0, 0], "to": [16, 16, 16], "faces": {"down": {"texture": "#all"},
    "up": {"texture": "#all"}, "north": {"texture": "#all"}, "south": {"texture": "#side"},
    "west": {"texture": "#all"}, "east": {"texture": "#all"}}}])";

TEST_F(ModelBake, ParentChainFollowsEightParentsAndStops) {
    // m0 -> m1 -> ... -> m9; only m9 has elements. From m0 it is the ninth parent (ignored), from m1 the eighth.
    std::vector<std::pair<std::string, std::string>> files;
    // Writes m0 to m8, each naming the next as its parent. None of them has elements, so a bake
    // succeeds only if the chain reaches m9.
    for (int i = 0; i < 9; ++i) {
        files.push_back({"m" + std::to_string(i), R"({"parent": "t:models/m)" + std::to_string(i + 1) + R"("})"});
    }
    files.push_back({"m9", std::string("{") + kCube + R"(, "textures": {"all": "t:a", "side": "t:b"}})"});
    files.push_back({"cycle_a", std::string(R"({"parent": "t:models/cycle_b", "textures": {"all": "t:c"}})")});
    files.push_back({"cycle_b", std::string("{") + kCube + R"(, "parent": "t:models/cycle_a"})"});
    models(files);

    log_capture_begin();
    // The elements sit one step beyond the limit, so nothing is left to build from and the bake
    // fails instead of giving an empty model.
    EXPECT_FALSE(bake("m0"));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][Renderer] Model 't:models/m0': parent chain longer than 9 models; parent 't:models/m9' "
                       "ignored"),
              std::string::npos)
        << log;

    ASSERT_TRUE(bake("m1"));
    EXPECT_EQ(model_.face_count, 6u);
    // The south face goes through #side to t:b, and the baked name gains the textures/ folder.
    EXPECT_EQ(face(0, 0, 1)->texture, tex("t:textures/b"));

    // A cycle ends after nine models; the first variable met wins.
    log_capture_begin();
    // The limit on the chain length is also what ends a cycle. The bake still succeeds, since
    // cycle_b supplies the elements and cycle_a the texture, and only a warning is logged.
    ASSERT_TRUE(bake("cycle_a"));
    EXPECT_NE(log_capture_end().find("Model 't:models/cycle_a': parent chain longer"), std::string::npos);
    EXPECT_EQ(face(0, 1, 0)->texture, tex("t:textures/c"));
}

TEST_F(ModelBake, TextureVariablesResolveThroughTheChain) {
    std::string vars;
    // Builds v0 to v16, one variable more than the baker keeps; the comma goes before every entry
    // but the first.
    for (int i = 0; i < 17; ++i) {
        vars += (i ? ", " : "") + std::string("\"v") + std::to_string(i) + "\": \"t:v" + std::to_string(i) + "\"";
    }
    models({
        {"base", std::string("{") + kCube + R"(, "textures": {"all": "t:parent", "side": "#all"}})"},
        // the child's "all" wins, and "#side" -> "#all" -> the child's key
        {"child", R"({"parent": "t:models/base", "textures": {"all": "t:child"}})"},
        {"refs", R"({"textures": {"a": "#b", "b": "#c", "c": "t:deep"}, "elements": [{"from": [0,0,0], "to": [16,16,16],
            "faces": {"up": {"texture": "#a"}, "down": {"texture": "#nope"}, "north": {},
            "south": {"texture": "t:plain"}, "west": {"texture": "t:textures/kept"}}}]})"},
        {"many", "{\"textures\": {" + vars + R"(}, "elements": [{"from": [0,0,0], "to": [16,16,16],
            "faces": {"up": {"texture": "#v15"}, "down": {"texture": "#v16"}}}]})"},
    });
    ASSERT_TRUE(bake("child"));
    EXPECT_EQ(face(0, 1, 0)->texture, tex("t:textures/child"));
    EXPECT_EQ(face(0, 0, 1)->texture, tex("t:textures/child"));

    ASSERT_TRUE(bake("refs"));
    // Three hops: #a leads to #b, that to #c, and #c to t:deep.
    EXPECT_EQ(face(0, 1, 0)->texture, tex("t:textures/deep"));
    EXPECT_EQ(face(0, -1, 0)->texture, nullptr) << "an unknown variable resolves to nothing";
    EXPECT_EQ(face(0, 0, -1)->texture, nullptr) << "a face without texture";
    EXPECT_EQ(face(0, 0, 1)->texture, tex("t:textures/plain"));
    // This path already contains textures/, so the folder is not added a second time.
    EXPECT_EQ(face(-1, 0, 0)->texture, tex("t:textures/kept"));

    log_capture_begin();
    ASSERT_TRUE(bake("many"));
    std::string log = log_capture_end();
    EXPECT_EQ(face(0, 1, 0)->texture, tex("t:textures/v15"));
    EXPECT_EQ(face(0, -1, 0)->texture, nullptr) << "the 17th variable is ignored";
    EXPECT_NE(log.find("[W][Renderer] Model 't:models/many': more than 16 texture variables; 'v16'"), std::string::npos)
        << log;
}

// UVs are stored per corner from 0 to 1, starting at the lower left of the south face and going
// counter-clockwise, with v growing downwards. Rectangles in the JSON are divided by the texture
// size, which is 16 unless the model gives a valid one.
TEST_F(ModelBake, FaceUvsFollowRectangleSizeAndRotation) {
    struct Case {
        const char *name;
        const char *face;
        const char *size;
        float uv[4][2]; // stored corners of the south face
    };
    // A rectangle of 8 over 16 gives 0.5, and so does 16 over a texture size of 32. Three UV
    // numbers or a zero size fall back to the defaults. Each quarter turn shifts the list by one
    // corner: at 90 the first corner takes (1,1), which was the second; -90 equals three steps,
    // and 45 rounds up to 90.
    const Case cases[] = {
        {"whole", R"({})", "", {{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
        {"short_uv", R"({"uv": [4, 4, 8]})", "", {{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
        {"half", R"({"uv": [0, 0, 8, 8]})", "", {{0, 0.5f}, {0.5f, 0.5f}, {0.5f, 0}, {0, 0}}},
        {"size32",
         R"({"uv": [0, 0, 16, 16]})",
         R"(, "texture_size": [32, 32])",
         {{0, 0.5f}, {0.5f, 0.5f}, {0.5f, 0}, {0, 0}}},
        {"size_bad", R"({"uv": [0, 0, 16, 16]})", R"(, "texture_size": [0, 32])", {{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
        {"rot90", R"({"rotation": 90})", "", {{1, 1}, {1, 0}, {0, 0}, {0, 1}}},
        {"rot45", R"({"rotation": 45})", "", {{1, 1}, {1, 0}, {0, 0}, {0, 1}}},
        {"rot_90", R"({"rotation": -90})", "", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}},
        {"rot180", R"({"rotation": 180})", "", {{1, 0}, {0, 0}, {0, 1}, {1, 1}}},
    };
    // Each case becomes a model named after it. They are collected first because models() writes
    // the files and starts the store in one go.
    std::vector<std::pair<std::string, std::string>> files;
    for (const Case &c : cases) {
        files.push_back(
            {c.name, std::string(R"({"elements": [{"from": [0,0,0], "to": [16,16,16], "faces": {"south": )") + c.face +
                         "}}]" + c.size + "}"});
    }
    models(files);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bake(c.name));
        ASSERT_EQ(model_.face_count, 1u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(model_.faces[0].uvs[i][0], c.uv[i][0]) << i;
            EXPECT_FLOAT_EQ(model_.faces[0].uvs[i][1], c.uv[i][1]) << i;
        }
    }
}

TEST_F(ModelBake, FacesWindCounterClockwiseAndCarryTheirKeys) {
    models({{"cube", R"({"elements": [{"from": [0,0,0], "to": [16,16,16], "faces": {
        "down": {"cullface": "down", "tintindex": 0}, "up": {"cullface": "up", "shade": false},
        "north": {"cullface": "nope", "tintindex": 300}, "south": {"tintindex": 1.5},
        "west": {"cullface": "west"}, "east": {"cullface": "east"}}}]})"}});
    ASSERT_TRUE(bake("cube"));
    ASSERT_EQ(model_.face_count, 6u);
    // Six faces of the whole cell are enough: north names an unknown cull side and south names
    // none, yet the model still counts as a full cube.
    EXPECT_TRUE(model_.full_cube);
    EXPECT_TRUE(model_.renderable);
    for (uint32_t i = 0; i < 6; ++i) {
        const baked_face_t &f = model_.faces[i];
        // The cross product of two successive edges points to the side from which the corners run
        // counter-clockwise, so a positive dot product with the normal means the face winds
        // outwards. For the south face the edges are +x and +y, and their product is +z.
        float e1[3], e2[3];
        for (int a = 0; a < 3; ++a) {
            e1[a] = f.corners[1][a] - f.corners[0][a];
            e2[a] = f.corners[2][a] - f.corners[1][a];
        }
        const float cross[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
        EXPECT_GT(cross[0] * f.normal[0] + cross[1] * f.normal[1] + cross[2] * f.normal[2], 0.0f) << "face " << i;
    }
    EXPECT_EQ(face(0, -1, 0)->cull_face, 0);
    EXPECT_EQ(face(0, -1, 0)->tint_index, 0);
    EXPECT_EQ(face(0, 1, 0)->shade, 0);
    EXPECT_EQ(face(0, 0, -1)->cull_face, MODEL_CULL_NONE);
    // The index is stored in eight bits, so 300 wraps to 44 instead of being rejected.
    EXPECT_EQ(face(0, 0, -1)->tint_index, 300 & 0xFF);
    EXPECT_EQ(face(0, 0, 1)->tint_index, MODEL_TINT_NONE) << "a non-integer tint index is none";
    EXPECT_EQ(face(1, 0, 0)->cull_face, 5);
}

TEST_F(ModelBake, RotatedElementsNeverCullOrClip) {
    models({
        // A box turned 90 degrees about y: its south face points east, without cull face.
        {"turned", R"({"elements": [{"from": [0,0,0], "to": [16,16,16],
            "rotation": {"angle": 90, "axis": "y", "origin": [8, 8, 8]},
            "faces": {"south": {"cullface": "south"}}}]})"},
        // The unrotated box's east face lies against the rotated box: it is kept, and the rotated box keeps all.
        {"mixed", R"({"elements": [{"from": [0,0,0], "to": [8,16,16], "faces": {"east": {}}},
            {"from": [8,0,0], "to": [16,16,16], "rotation": {"angle": 22.5, "axis": "z"},
             "faces": {"west": {}}}]})"},
    });
    ASSERT_TRUE(bake("turned"));
    ASSERT_EQ(model_.face_count, 1u);
    EXPECT_NEAR(model_.faces[0].normal[0], 1.0f, 1e-5f);
    EXPECT_NEAR(model_.faces[0].normal[2], 0.0f, 1e-5f);
    // The named south side is dropped and not turned along with the face: although the quad ends
    // up exactly on the east side of the cell, it carries no cull side.
    EXPECT_EQ(model_.faces[0].cull_face, MODEL_CULL_NONE);
    for (const auto &c : model_.faces[0].corners) {
        EXPECT_NEAR(c[0], 1.0f, 1e-5f);
    }
    EXPECT_FALSE(model_.full_cube) << "a rotated element never makes a full cube";

    ASSERT_TRUE(bake("mixed"));
    // Without the rotation the two faces would meet at x = 0.5 and hide each other. A rotated box
    // neither hides faces nor loses them, so both stay.
    EXPECT_EQ(model_.face_count, 2u);
}

TEST_F(ModelBake, TouchingBoxesLoseTheFacesBetweenThem) {
    models({
        {"halves", R"({"elements": [{"from": [0,0,0], "to": [8,16,16], "faces": {"down": {}, "up": {}, "north": {},
            "south": {}, "west": {}, "east": {}}}, {"from": [8,0,0], "to": [16,16,16], "faces": {"down": {}, "up": {},
            "north": {}, "south": {}, "west": {}, "east": {}}}]})"},
        {"knob", R"({"elements": [{"from": [0,0,0], "to": [16,16,16], "faces": {"up": {"uv": [0, 0, 16, 16]}}},
            {"from": [4,16,4], "to": [12,20,12], "faces": {"down": {}, "up": {}}}]})"},
    });
    ASSERT_TRUE(bake("halves"));
    // Two boxes of six faces make twelve; the pair that meets at x = 0.5 is removed, which leaves
    // ten.
    EXPECT_EQ(model_.face_count, 10u);
    EXPECT_EQ(face(1, 0, 0, 1), nullptr) << "only the outer east face remains";
    EXPECT_NEAR(face(1, 0, 0)->corners[0][0], 1.0f, 1e-6f);

    ASSERT_TRUE(bake("knob"));
    // The cube's top is cut around the knob's foot into four rectangles; the knob's bottom is hidden.
    std::vector<const baked_face_t *> tops;
    // Picks the upward faces at the cube's height. The knob's own top lies at 20 / 16 = 1.25 and
    // is kept out by the height limit.
    for (uint32_t i = 0; i < model_.face_count; ++i) {
        if (model_.faces[i].normal[1] > 0.5f && model_.faces[i].corners[0][1] < 1.01f) {
            tops.push_back(&model_.faces[i]);
        }
    }
    ASSERT_EQ(tops.size(), 4u);
    // The cube declares no bottom, so the only downward face would be the knob's, and that one
    // rests on the cube.
    EXPECT_EQ(face(0, -1, 0), nullptr);
    float area = 0;
    for (const baked_face_t *f : tops) {
        // The starting values lie outside the 0 to 1 range of the corners, so the first corner
        // replaces them all. Here u runs along x and v along z.
        float u0 = 2, u1 = -1, v0 = 2, v1 = -1;
        for (int i = 0; i < 4; ++i) {
            u0 = std::fmin(u0, f->corners[i][0]);
            u1 = std::fmax(u1, f->corners[i][0]);
            v0 = std::fmin(v0, f->corners[i][2]);
            v1 = std::fmax(v1, f->corners[i][2]);
            // The whole up face maps x to u and z to 1 - v: the pieces' UVs follow their corners.
            EXPECT_NEAR(f->uvs[i][0], f->corners[i][0], 1e-5f);
            EXPECT_NEAR(f->uvs[i][1], 1.0f - f->corners[i][2], 1e-5f);
        }
        area += (u1 - u0) * (v1 - v0);
    }
    // The foot covers 8 / 16 by 8 / 16 of the top, a quarter. The sum would come out larger if the
    // four pieces overlapped.
    EXPECT_NEAR(area, 1.0f - 0.25f, 1e-5f);
}

TEST_F(ModelBake, ShapesAndItemsAndSummaries) {
    models({
        {"full", R"({"ambientocclusion": false, "elements": [{"from": [0,0,0], "to": [16,16,16], "faces": {"up": {}}},
            {}, {"name": "flame", "from": [4, 16, 4], "to": [12, 24, 12], "faces": {"up": {"texture": "#all"}}}]})"},
        {"flat", R"({"elements": [{"from": [0,2,0], "to": [16,2,16], "faces": {"up": {}}}]})"},
        {"empty", R"({"elements": []})"},
        {"notobject", R"([1, 2])"},
    });
    model_baked_free(&model_);
    // The caller supplies the volume of a shape, and that volume decides here: the same model that
    // fills the cell is no full cube at 0.5 but is one at 1.0 further down.
    ASSERT_TRUE(model_bake_shape(key("full"), 0.5f, &model_));
    EXPECT_FALSE(model_.full_cube) << "a shape of volume 0.5 is no full cube";
    EXPECT_TRUE(model_.no_ambient_occlusion);
    EXPECT_TRUE(model_.has_flame_box);
    // The box of the element named flame in sixteenths: 4 becomes 0.25, 12 becomes 0.75, 16
    // becomes 1 and 24 becomes 1.5. Heights above the cell are kept, not clamped.
    const float flame[6] = {0.25f, 1.0f, 0.25f, 0.75f, 1.5f, 0.75f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(model_.flame_box[i], flame[i]);
    }
    // These are the heights of the two upward faces, 16 / 16 and 24 / 16. The cube's box starts at
    // 0, but that does not pull the lower end down.
    EXPECT_FLOAT_EQ(model_.vertical_extent[0], 1.0f);
    EXPECT_FLOAT_EQ(model_.vertical_extent[1], 1.5f);
    // Index 1 is the flame's face: the empty element between the two boxes adds no face of its
    // own.
    EXPECT_EQ(model_.faces[1].texture, nullptr) << "shapes have no texture variables";
    model_baked_free(&model_);
    ASSERT_TRUE(model_bake_shape(key("full"), 1.0f, &model_));
    EXPECT_TRUE(model_.full_cube);

    model_baked_free(&model_);

    ASSERT_TRUE(model_bake_item(key("full"), "t:items/torch", &model_));
    // The item texture replaces the unresolved #all and gets no textures/ folder, unlike names
    // that come from the model file. The baked pointer is the interned one, although a plain
    // literal was passed in.
    EXPECT_EQ(model_.faces[1].texture, tex("t:items/torch")) << "the item texture as given";

    model_baked_free(&model_);

    ASSERT_TRUE(model_bake_shape(key("flat"), 0.0f, &model_));
    // The only face lies at 2 / 16, so lowest and highest point coincide. The extent then becomes
    // 0 to 1 and not a range of zero height.
    EXPECT_FLOAT_EQ(model_.vertical_extent[0], 0.0f) << "a flat model spans the whole cell";
    EXPECT_FLOAT_EQ(model_.vertical_extent[1], 1.0f);

    // Covers a model without elements, a file whose root is an array and a key with no file. All
    // three fail the same way, with no face array allocated.
    for (const char *name : {"empty", "notobject", "missing"}) {
        model_baked_free(&model_);
        EXPECT_FALSE(model_bake_shape(key(name), 1.0f, &model_)) << name;
        EXPECT_EQ(model_.faces, nullptr);
        EXPECT_FLOAT_EQ(model_.display.scale[0], 0.9f) << "a failed bake leaves the never-baked record";
    }
}

// The whole model is refused and not cut down to the allowed number, so the bake returns false;
// the warning names the model and its count.
TEST_F(ModelBake, TooManyElementsAreRefusedWithTheKey) {
    std::string elements;
    for (int i = 0; i < 257; ++i) {
        elements += std::string(i ? "," : "") + R"({"from": [0,0,0], "to": [1,1,1], "faces": {"up": {}}})";
    }
    models({{"crowd", R"({"elements": [)" + elements + "]}"}});
    log_capture_begin();
    EXPECT_FALSE(bake("crowd"));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][Renderer] Model 't:models/crowd' has 257 elements"), std::string::npos) << log;
}

// These blocks name no model file, so the cube is built from the textures in the definition alone.
// The store is therefore started without any model written.
TEST_F(ModelBake, CubeModelsOfBlocks) {
    start({folder()});
    block_def_t def{};
    def.solid = 1;
    model_baked_free(&model_);
    EXPECT_FALSE(model_bake(&def, &model_)) << "no texture at all";
    model_baked_free(&model_);
    EXPECT_FALSE(model_bake(nullptr, &model_));

    def.visuals[BLOCK_PHASE_LIQUID].texture = tex("t:textures/water");
    model_baked_free(&model_);
    ASSERT_TRUE(model_bake(&def, &model_));
    EXPECT_EQ(model_.face_count, 6u);
    // Only the liquid phase has a texture here. The cube is still built and can be drawn, but its
    // faces carry no texture and it does not count as a full cube, even though the block is marked
    // solid.
    EXPECT_EQ(model_.faces[0].texture, nullptr);
    EXPECT_TRUE(model_.renderable);
    EXPECT_FALSE(model_.full_cube);
    EXPECT_TRUE(model_.liquid_look);

    block_def_t glassy{};
    glassy.texture = tex("t:textures/glass");
    glassy.solid = 0;
    model_baked_free(&model_);
    ASSERT_TRUE(model_bake(&glassy, &model_));
    EXPECT_FALSE(model_.full_cube);
    EXPECT_TRUE(model_.non_solid);
    // Built cubes keep their faces in direction order, so the index of a face equals its cull
    // side.
    for (uint32_t d = 0; d < 6; ++d) {
        EXPECT_EQ(model_.faces[d].cull_face, d);
        EXPECT_EQ(model_.faces[d].texture, tex("t:textures/glass"));
    }

    block_def_t nothing{};
    nothing.kind = BLOCK_KIND_VOID;
    // A texture is set on purpose: without one the bake would fail anyway, as shown above, and the
    // refusal could not be put down to the kind.
    nothing.texture = tex("t:textures/void");
    model_baked_free(&model_);
    EXPECT_FALSE(model_bake(&nothing, &model_));
}

// The placement mode decides whether the orientation of a cell is reduced, passed through or
// ignored, and in face mode it also picks the wall or ceiling model. The result is a model pointer
// plus a spin written through the last argument.
TEST_F(ModelBake, PlacementPicksAlternates) {
    models({{"base", std::string("{") + kCube + "}"},
            {"wall", std::string("{") + kCube + "}"},
            {"ceiling", std::string("{") + kCube + "}"}});
    block_def_t def = block_def();
    def.model = key("base");
    def.placement_mode = BLOCK_PLACEMENT_FACE;
    def.wall_variant = key("wall");
    model_baked_free(&model_);
    ASSERT_TRUE(model_bake(&def, &model_));
    // Baking the block does not stand in for this step: the variants named in the definition are
    // baked here and hang off the base record. No ceiling variant is set yet, so that pointer
    // stays null.
    model_bake_alternates(&def, &model_);
    ASSERT_NE(model_.wall, nullptr);
    EXPECT_EQ(model_.ceiling, nullptr);

    // A value that no orientation uses, so a call that forgets to write the spin shows up in the
    // next check.
    uint8_t spin = 99;
    // Upright: the base model at its spin.
    EXPECT_EQ(r_placed_model(&def, &model_, 3, &spin), &model_);
    EXPECT_EQ(spin, 3);
    // Hung from a ceiling without a ceiling model: the base model at the full orientation.
    EXPECT_EQ(r_placed_model(&def, &model_, 6, &spin), &model_);
    EXPECT_EQ(spin, 6);
    // Against a wall: the spin that turns +z into the placed up direction.
    for (uint8_t o = 8; o < 24; ++o) {
        EXPECT_EQ(r_placed_model(&def, &model_, o, &spin), model_.wall);
        int8_t x[3], up[3], z[3], turned[3];
        orient_basis(o, x, up, z);
        const int8_t forward[3] = {0, 0, 1};
        // Turns the +z axis by the returned spin and compares it with the up axis of the placed
        // orientation, so the check does not depend on how orientations are numbered.
        orient_apply_dir_i(spin, forward, turned);
        EXPECT_TRUE(turned[0] == up[0] && turned[1] == up[1] && turned[2] == up[2]) << int(o);
    }
    def.placement_mode = BLOCK_PLACEMENT_YAW;
    EXPECT_EQ(r_placed_model(&def, &model_, 9, &spin), &model_);
    // Yaw placement hands the orientation through unchanged and ignores the wall model, even
    // though 9 selected it in face mode. Without a placement mode the spin is forced to 0.
    EXPECT_EQ(spin, 9);
    def.placement_mode = BLOCK_PLACEMENT_NONE;
    EXPECT_EQ(r_placed_model(&def, &model_, 9, &spin), &model_);
    EXPECT_EQ(spin, 0);

    def.placement_mode = BLOCK_PLACEMENT_FACE;
    def.ceiling_variant = key("ceiling");
    model_bake_alternates(&def, &model_); // replaces the alternates baked before
    ASSERT_NE(model_.wall, nullptr);
    ASSERT_NE(model_.ceiling, nullptr);
    EXPECT_EQ(r_placed_model(&def, &model_, 6, &spin), model_.ceiling);
    // With a ceiling model, orientation 6 is reduced to spin 2, since that model is already built
    // for hanging. Earlier, without one, the base model had to be turned over by the full 6.
    EXPECT_EQ(spin, 2);
}

TEST_F(ModelBake, DisplayTransforms) {
    // A single number for the scale applies to all three axes, and translations are in sixteenths,
    // so 16 moves the model by one whole block.
    models({{"scaled", std::string("{") + kCube + R"(, "display": {"gui": {"scale": 2, "translation": [16, 0, 0]}}})"},
            {"partial", std::string("{") + kCube + R"(, "display": {"gui": {"rotation": [10, 20]}}})"}});
    ASSERT_TRUE(bake("scaled"));
    EXPECT_FLOAT_EQ(model_.display.rotation[0], 29.1f) << "rotation keeps the default";
    float m[16];
    r_display_matrix(&model_.display, m);
    // The block centre maps to itself (plus the translation); a corner moves twice as far from it.
    auto apply = [&](const float p[3], float out[3]) {
        for (int i = 0; i < 3; ++i) {
            out[i] = m[i] * p[0] + m[4 + i] * p[1] + m[8 + i] * p[2] + m[12 + i];
        }
    };
    const float centre[3] = {0.5f, 0.5f, 0.5f};
    float c[3];
    apply(centre, c);
    EXPECT_NEAR(c[0], 1.5f, 1e-5f);
    EXPECT_NEAR(c[1], 0.5f, 1e-5f);
    EXPECT_NEAR(c[2], 0.5f, 1e-5f);
    const float corner[3] = {1, 1, 1};
    float k[3];
    apply(corner, k);
    // A squared distance is used because the default rotation still applies and moves the corner,
    // but cannot change how far it is from the centre. Unscaled that is 3 * 0.25 = 0.75, and a
    // scale of 2 multiplies it by 4.
    const float d2 = (k[0] - c[0]) * (k[0] - c[0]) + (k[1] - c[1]) * (k[1] - c[1]) + (k[2] - c[2]) * (k[2] - c[2]);
    EXPECT_NEAR(d2, 4 * 0.75f, 1e-4f);
    EXPECT_FLOAT_EQ(m[15], 1.0f);
    EXPECT_FLOAT_EQ(m[3], 0.0f);

    ASSERT_TRUE(bake("partial"));
    model_display_t def;
    r_display_gui_default(&def);
    // Comparing the whole record also shows that the two numbers given are not half applied and
    // that scale and translation keep their defaults.
    EXPECT_EQ(memcmp(&model_.display, &def, sizeof def), 0) << "a short rotation array keeps the default";
    // This is 1.5 / 16: the default is stored in blocks, after the division that is applied to
    // translations from a file.
    EXPECT_FLOAT_EQ(def.translation[1], 0.09375f);
}

} // namespace
