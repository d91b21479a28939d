// The render session's GPU tables on the real device (lavapipe): the block texture array (its size rule, the
// rescaled and missing textures, the 256-key limit) and the render material table (one pipeline per shader, phase
// and translucency, the fragment stage fallback, the displacement marker, the 32-entry limit).
#include "graphics_fixture.h"

#include "client/vulkan.h"
#include "engine/intern.h"
#include "engine/platform/mem.h"
#include "render/model_bake.h"
#include "render/r_celestial_gpu.h"
#include "render/r_shader.h"
#include "render/renderer_internal.h"
#include "render/weather_draw.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class RendererTables : public GraphicsFixture {
protected:
    void SetUp() override {
        GraphicsFixture::SetUp();
        // The game's shaders, as a server streams them, in the test's own asset folder.
        const fs::path source = test_source_path("plugins/vanilla/assets/base/shaders");
        for (const auto &entry : fs::recursive_directory_iterator(source)) {
            if (entry.is_regular_file()) {
                asset_write("base/shaders/" + fs::relative(entry.path(), source).string(),
                            test_read_text(entry.path().string()));
            }
        }
    }
    void TearDown() override {
        if (started_) {
            _materials_destroy();
            _pipeline_destroy();
            _textures_destroy();
            for (uint32_t i = 0; i < g_renderer.item_model_count; ++i) {
                model_baked_free(&g_renderer.item_models[i]);
            }
            mem_free(g_renderer.item_models);
            g_renderer = renderer_state_t{};
            r_shader_system_shutdown();
        }
        GraphicsFixture::TearDown();
    }
    void start() {
        graphics_start();
        ASSERT_FALSE(HasFatalFailure());
        r_shader_system_init();
        g_renderer = renderer_state_t{};
        g_renderer.vk = g->vk;
        g_renderer.default_material = -1;
    }
    // Item models whose faces name the keys (one model per list).
    void models(const std::vector<std::vector<std::string>> &lists) {
        g_renderer.item_models = static_cast<model_baked_t *>(mem_calloc(lists.size(), sizeof(model_baked_t)));
        g_renderer.item_model_count = static_cast<uint32_t>(lists.size());
        for (size_t m = 0; m < lists.size(); ++m) {
            model_baked_t &model = g_renderer.item_models[m];
            model.faces = static_cast<baked_face_t *>(mem_calloc(lists[m].size(), sizeof(baked_face_t)));
            model.face_count = static_cast<uint32_t>(lists[m].size());
            for (size_t f = 0; f < lists[m].size(); ++f) {
                model.faces[f].texture = intern_get(lists[m][f].c_str());
            }
        }
    }
    // Every byte 180; the last texel's alpha is last_alpha.
    void png_write(const std::string &relative, int32_t width, int32_t height, uint8_t last_alpha = 180) {
        std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 180);
        rgba.back() = last_alpha;
        const std::vector<uint8_t> png = client_png_encode_rgba(rgba.data(), width, height);
        asset_write(relative, std::string(png.begin(), png.end()));
    }
};

TEST_F(RendererTables, WithoutTextureKeysTheArrayIsTheMissingPatternAlone) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    log_capture_begin();
    ASSERT_TRUE(_textures_build());
    const std::string log = log_capture_end();
    EXPECT_EQ(g_renderer.texture_layers, 1u);
    EXPECT_EQ(g_renderer.texture_width, 16u);
    EXPECT_EQ(g_renderer.texture_height, 16u);
    EXPECT_NE(log.find("Block texture array: 1 layer(s), 16x16, "), std::string::npos) << log;
    // 4 x 4 squares of magenta and dark grey.
    struct Case {
        uint32_t x, y;
        uint8_t red;
    } cases[] = {{0, 0, 40}, {3, 3, 40}, {4, 0, 200}, {0, 4, 200}, {4, 4, 40}, {7, 3, 200}};
    for (const Case &c : cases) {
        uint8_t texel[4];
        _missing_texel(c.x, c.y, texel);
        EXPECT_EQ(texel[0], c.red) << c.x << "," << c.y;
        EXPECT_EQ(texel[2], c.red);
        EXPECT_EQ(texel[1], 40);
        EXPECT_EQ(texel[3], 255);
    }
}

TEST_F(RendererTables, TheFirstTextureSetsTheLayerSizeAndTheKeyListStopsAt256) {
    png_write("base/textures/t/wide.png", 32, 16);
    png_write("base/textures/t/small.png", 16, 16);
    start();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> many;
    for (int i = 0; i < 260; ++i) {
        many.push_back("base:textures/many/" + std::to_string(i));
    }
    models({{"base:textures/t/wide", "base:textures/t/small", "base:textures/t/missing"}, many});
    log_capture_begin();
    ASSERT_TRUE(_textures_build());
    const std::string log = log_capture_end();
    EXPECT_EQ(g_renderer.texture_layers, 257u);
    EXPECT_EQ(g_renderer.texture_width, 32u);
    EXPECT_EQ(g_renderer.texture_height, 16u);
    EXPECT_NE(log.find("Texture 'base:textures/t/small' is 16x16, expected 32x16; rescaling"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Texture 'base:textures/t/missing' is missing; showing the missing texture"), std::string::npos)
        << log;
    const model_baked_t *first = &g_renderer.item_models[0];
    EXPECT_EQ(first->faces[0].layer, 1u);
    EXPECT_EQ(first->faces[1].layer, 2u);
    EXPECT_EQ(first->faces[2].layer, 3u);
    const model_baked_t *second = &g_renderer.item_models[1];
    EXPECT_EQ(second->faces[252].layer, 256u); // the 256th key
    EXPECT_EQ(second->faces[253].layer, 0u);   // the 257th has no layer: the missing pattern
    EXPECT_EQ(second->faces[259].layer, 0u);
}

TEST_F(RendererTables, LayersWithASeeThroughTexelKeepTheirModelsOnTheAlphaTest) {
    png_write("base/textures/t/opaque.png", 16, 16);
    png_write("base/textures/t/half.png", 16, 16, 128); // alpha 128 is not below one half
    png_write("base/textures/t/leaf.png", 16, 16, 127);
    start();
    ASSERT_FALSE(HasFatalFailure());
    models({{"base:textures/t/opaque", "base:textures/t/half"},
            {"base:textures/t/opaque", "base:textures/t/leaf"},
            {"base:textures/t/opaque"}});
    ASSERT_TRUE(_textures_build());
    ASSERT_NE(g_renderer.texture_cutout, nullptr);
    const uint8_t expected[] = {0, 0, 0, 1}; // the missing pattern, opaque, half, leaf
    ASSERT_EQ(g_renderer.texture_layers, 4u);
    for (uint32_t layer = 0; layer < 4; ++layer) {
        EXPECT_EQ(g_renderer.texture_cutout[layer], expected[layer]) << layer;
    }
    model_baked_t *models = g_renderer.item_models;
    EXPECT_TRUE(_model_whole(&models[0]));
    EXPECT_FALSE(_model_whole(&models[1]));
    // An alternate with a see-through face, or a solid texture with one, takes the whole model to the alpha test.
    models[2].wall = &models[1];
    EXPECT_FALSE(_model_whole(&models[2]));
    models[2].wall = nullptr;
    models[2].phase_layers[0] = 3;
    EXPECT_FALSE(_model_whole(&models[2]));
    models[2].phase_layers[0] = 1;
    EXPECT_TRUE(_model_whole(&models[2]));
}

TEST_F(RendererTables, MaterialsAreOnePipelinePerShaderPhaseAndTranslucency) {
    // A content shader without a fragment stage of its own, whose vertex stage mentions the displacement marker
    // in a comment only.
    std::string probe_source = test_read_text(test_source_path("plugins/vanilla/assets/base/shaders/solid.vert"));
    probe_source.insert(probe_source.find('\n') + 1, "// HOLMGAR_DISPLACES: waves move the surface\n");
    asset_write("base/shaders/probe.vert", probe_source);
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(_textures_build());
    log_capture_begin();
    ASSERT_TRUE(_pipeline_build());
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("][W]["), std::string::npos) << log;
    EXPECT_EQ(g_renderer.wireframe_pipeline != VK_NULL_HANDLE, g->vk->wireframe_supported != 0);
    EXPECT_NE(g_renderer.selection_pipeline, VK_NULL_HANDLE);
    EXPECT_NE(g_renderer.shadow_pipeline, VK_NULL_HANDLE);

    const uint64_t validation_before = vk_validation_message_count();
    const char *solid = intern_get("base:shaders/solid");
    const char *probe = intern_get("base:shaders/probe");
    log_capture_begin();
    EXPECT_EQ(_material_get(solid, 0, 0), 0);
    EXPECT_EQ(_material_get(solid, 0, 0), 0); // the same triple is the same material
    EXPECT_EQ(_material_get(solid, 0, 1), 1);
    EXPECT_EQ(_material_get(solid, 1, 1), 2);
    EXPECT_EQ(_material_get(probe, 0, 0), 3);
    EXPECT_EQ(_material_get(intern_get("base:shaders/nothing"), 0, 0), -1);
    // The opaque material without the alpha test is one more material of the same shader and phase.
    EXPECT_EQ(_material_whole_get(solid, 0), 4);
    EXPECT_EQ(_material_whole_get(solid, 0), 4);
    EXPECT_EQ(_material_get(solid, 0, 0), 0);
    log = log_capture_end();
    EXPECT_NE(log.find("Shader 'base:shaders/nothing' unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("Shader 'base:shaders/probe' unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    // The probe has no fragment asset: it was built with the solid fragment stage.
    EXPECT_NE(g_renderer.materials[3].pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(g_renderer.materials[3].displaces, 1);
    EXPECT_EQ(g_renderer.materials[3].substitute, 1);
    EXPECT_EQ(g_renderer.materials[0].displaces, 0);
    EXPECT_NE(g_renderer.materials[4].pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(g_renderer.materials[4].whole, 1);
    EXPECT_EQ(g_renderer.materials[4].translucent, 0u);
    EXPECT_EQ(g_renderer.materials[0].whole, 0);

    // The table holds 32; the 33rd distinct triple is refused.
    const char *shaders[] = {solid,
                             probe,
                             intern_get("base:shaders/liquid"),
                             intern_get("base:shaders/gas"),
                             intern_get("base:shaders/fire"),
                             intern_get("base:shaders/selection")};
    int32_t last = 0;
    log_capture_begin();
    for (const char *shader : shaders) {
        for (uint32_t phase = 0; phase < 3; ++phase) {
            for (uint32_t translucent = 0; translucent < 2; ++translucent) {
                last = _material_get(shader, phase, translucent);
            }
        }
    }
    log = log_capture_end();
    EXPECT_EQ(g_renderer.material_count, 32u);
    EXPECT_EQ(last, -1);
    EXPECT_NE(log.find("Too many render materials (max 32)"), std::string::npos) << log;
    // A block shader without inputs binds the whole vertex.
    EXPECT_NE(log.find("Shader 'base:shaders/selection.vert' declares no vertex inputs; binding the whole block "
                       "vertex"),
              std::string::npos)
        << log;
    EXPECT_EQ(vk_validation_message_count(), validation_before) << log;
}

} // namespace

namespace {

TEST_F(RendererTables, WeatherPipelinesAreCachedFourPerCacheAndAMissingShaderIsReportedOnce) {
    asset_write("base/shaders/weather/test.frag", "#version 450\nlayout(location = 0) out vec4 o;\n"
                                                  "void main() { o = vec4(0.5); }\n");
    start();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t validation_before = vk_validation_message_count();
    r_weather_t *weather = r_weather_create(g->vk);
    ASSERT_NE(weather, nullptr);
    EXPECT_NE(r_weather_map_set_layout(weather), VK_NULL_HANDLE);
    EXPECT_NE(r_weather_map_set(weather, 1), VK_NULL_HANDLE);
    EXPECT_EQ(r_weather_map_set(weather, 2), VK_NULL_HANDLE);
    r_weather_cache_t *cache = &weather->overlay_caches[1];
    struct Case {
        const char *name;
        bool built;
        size_t warnings; // "missing/uncompilable" lines of this call
    } cases[] = {
        {"base:shaders/weather/test", true, 0},
        {"base:shaders/weather/none", false, 1},
        {"base:shaders/weather/none", false, 0}, // not retried
        {"base:shaders/weather/test", true, 0},
        {"base:shaders/weather/a", false, 1},
        {"base:shaders/weather/b", false, 1},
        {"base:shaders/weather/c", false, 0}, // a fifth name: nothing built, nothing logged
    };
    for (const Case &c : cases) {
        log_capture_begin();
        VkPipeline p = r_weather_pipeline_get(weather, g->vk, cache, c.name, weather->overlay_layout, false, false);
        const std::string log = log_capture_end();
        EXPECT_EQ(p != VK_NULL_HANDLE, c.built) << c.name;
        size_t warnings = 0;
        for (size_t at = log.find("missing/uncompilable"); at != std::string::npos;
             at = log.find("missing/uncompilable", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.warnings) << c.name << "\n" << log;
    }
    r_weather_destroy(g->vk, weather);
    EXPECT_EQ(vk_validation_message_count(), validation_before);
}

} // namespace

namespace {

// The sky bodies of the game's dimension on the device, with no weather object in the session: their own layout and
// one pipeline per body, in draw order; a body without a shader is skipped with its warning, a value with nothing to
// draw gives no record.
TEST_F(RendererTables, CelestialBodiesBuildTheirOwnPipelinesWithoutTheWeatherObjects) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(g_renderer.weather, nullptr);
    const uint64_t validation_before = vk_validation_message_count();
    json_document_t doc = json_document_make();
    doc.Parse(R"([{"type": "sun", "intensity": 0.5}, {"type": "comet"}, {"type": "moon"}, {"type": "stars"}])");
    ASSERT_FALSE(doc.HasParseError());
    log_capture_begin();
    r_celestials_t *bodies = r_celestials_create(g->vk, &doc);
    const std::string log = log_capture_end();
    ASSERT_NE(bodies, nullptr) << log;
    EXPECT_NE(bodies->layout, VK_NULL_HANDLE);
    ASSERT_EQ(bodies->count, 3u);
    const int32_t kinds[3] = {R_CELESTIAL_STARS, R_CELESTIAL_OTHER, R_CELESTIAL_SUN};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bodies->bodies[i].kind, kinds[i]) << i;
        EXPECT_NE(bodies->bodies[i].pipeline, nullptr) << i;
    }
    EXPECT_FLOAT_EQ(bodies->bodies[2].intensity, 0.5f);
    EXPECT_NE(log.find("Celestial 'comet' has no shader 'base:shaders/celestials/comet.frag', skipping"),
              std::string::npos)
        << log;
    r_celestials_destroy(g->vk, bodies);
    r_celestials_destroy(g->vk, nullptr);

    for (const char *json : {"[]", "{}", R"([{"type": "comet"}])"}) {
        json_document_t other = json_document_make();
        other.Parse(json);
        EXPECT_EQ(r_celestials_create(g->vk, &other), nullptr) << json;
    }
    EXPECT_EQ(r_celestials_create(g->vk, nullptr), nullptr);
    EXPECT_EQ(vk_validation_message_count(), validation_before);
}

} // namespace
