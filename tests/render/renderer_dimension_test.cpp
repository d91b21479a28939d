// Dimension render settings read from dimension documents: defaults for what is missing or of another type, the
// limits the loader keeps, and the season table with its cap of sixteen.
#include "engine/intern.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "render/renderer_internal.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Loads dimension documents through _dimension_apply and checks the record it leaves in
// g_renderer.dim. Each test starts with a zeroed renderer state and a running intern table. Within
// a test, apply parses the text, runs the load and returns what was logged, while dim() reads the
// global record, so expectations always concern the latest apply. Several loads may follow one
// another without a teardown between them, which also shows whether values carry over from one
// document to the next.
class DimensionSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no document is loaded without
        // the intern table.
        ASSERT_TRUE(intern_init());
        g_renderer = renderer_state_t{};
    }
    void TearDown() override {
        // Must run while g_renderer still holds the loaded record; zeroing the state first would
        // leave it nothing to release. The intern table goes down last.
        _dimension_free();
        g_renderer = renderer_state_t{};
        intern_shutdown();
    }
    // Applies the document (text; "" for no document) and returns the log of the load.
    std::string apply(const std::string &json) {
        // The parsed document dies when apply returns, so the strings the tests read afterwards,
        // such as cloud_shader and the season ids, must not point into it.
        json_document_t doc;
        // Empty text is a parse error in RapidJSON, so it skips the parser and reaches the loader
        // as a null document instead.
        if (!json.empty()) {
            doc.Parse(json.c_str());
            EXPECT_FALSE(doc.HasParseError()) << json;
        }
        log_capture_begin();
        _dimension_apply(json.empty() ? nullptr : &doc, "base:world/dimensions/test");
        return log_capture_end();
    }
    const r_dimension_t &dim() const { return g_renderer.dim; }
};

TEST_F(DimensionSettings, MissingKeysAndWrongTypesKeepTheDefaults) {
    // The four inputs fail at different depths: no document, no keys, whole sections of the wrong
    // type, and a proper "ambience" whose members are unusable.
    for (const char *json : {"", "{}", R"({"ambience": 5, "physics": "x", "pollution": []})",
                             R"({"ambience": {"cloud_coverage": "lots", "atmosphere_color": [1, 2],
                                 "day_length": -5, "celestials": "sun"}})"}) {
        const std::string log = apply(json);
        EXPECT_EQ(dim().gravity, 9.81f) << json;
        EXPECT_EQ(dim().physics.gravity, 9.81f) << json;
        EXPECT_EQ(dim().physics.temperature, 288.15f) << json;
        EXPECT_EQ(dim().physics.pressure, 100000.0f) << json;
        // A day_length of -5 falls back to 1500 instead of being converted to an unsigned number.
        EXPECT_EQ(dim().day_length, 1500u) << json;
        EXPECT_EQ(dim().cloud_coverage, 0.25f) << json;
        EXPECT_EQ(dim().cloud_height, 384.0f) << json;
        // The two-element atmosphere_color is rejected as a whole: its first element, 1, does not
        // replace the default 0.2.
        EXPECT_EQ(dim().atmosphere_color[0], 0.2f) << json;
        EXPECT_EQ(dim().atmosphere_color[2], 1.0f) << json;
        EXPECT_EQ(dim().sun_color[2], 0.85f) << json;
        EXPECT_EQ(dim().moon_intensity, 0.85f) << json;
        EXPECT_EQ(dim().altitude_high, 250.0f) << json;
        EXPECT_EQ(dim().altitude_deep, -250.0f) << json;
        EXPECT_EQ(dim().volumetric.anisotropy, 0.72f) << json;
        EXPECT_EQ(dim().volumetric.distance, 80.0f) << json;
        EXPECT_EQ(dim().season_count, 0) << json;
        EXPECT_EQ(dim().pollution, 0) << json;
        EXPECT_EQ(dim().has_celestials, 0) << json;
        EXPECT_NE(dim().physics.climate_offset_fn, nullptr) << json;
        // Falling back to defaults is silent; a warning for a missing or mistyped key would fail
        // here.
        EXPECT_EQ(log.find("[W]"), std::string::npos) << log;
    }
}

TEST_F(DimensionSettings, ValuesAreTakenWithinTheirLimits) {
    struct Case {
        const char *json;
        float gravity;     // player and physics gravity
        uint8_t pollution; // flag
        float ambient_red; // colour x intensity
        uint64_t day_length;
    } cases[] = {
        {R"({"physics": {"gravity": 0}})", 9.81f, 0, 0.0f, 1500},
        {R"({"physics": {"gravity": 3.7, "temperature": 200}})", 3.7f, 0, 0.0f, 1500},
        {R"({"pollution": {"color": [1, 0, 0], "threshold": 0}})", 9.81f, 0, 0.0f, 1500},
        {R"({"pollution": {"color": [1, 0, 0], "threshold": 0.4}})", 9.81f, 1, 0.0f, 1500},
        {R"({"ambience": {"ambient_light": {"color": [0.5, 1, 1], "intensity": 0.5}, "day_length": 2400.9}})", 9.81f, 0,
         0.25f, 2400},
        // a colour of fewer than three elements is no colour; a light without intensity gives none
        {R"({"ambience": {"ambient_light": {"color": [0.5, 0.25], "intensity": 0.8}}})", 9.81f, 0, 0.0f, 1500},
        {R"({"ambience": {"ambient_light": {"color": [1, 0.5, 0.25]}}})", 9.81f, 0, 0.0f, 1500},
    };
    for (const Case &c : cases) {
        apply(c.json);
        // Gravity is stored twice, for the player and for physics, and both copies must agree. A
        // gravity of 0 is refused and leaves 9.81 in both.
        EXPECT_EQ(dim().gravity, c.gravity) << c.json;
        EXPECT_EQ(dim().physics.gravity, c.gravity) << c.json;
        // A colour alone does not switch pollution on: with threshold 0 the flag stays 0, with 0.4
        // it becomes 1.
        EXPECT_EQ(dim().pollution, c.pollution) << c.json;
        // Exact comparison works because the factors are exact in binary: red 0.5 times intensity
        // 0.5 gives 0.25.
        EXPECT_EQ(dim().ambient_light[0], c.ambient_red) << c.json;
        // Fractions are cut off, not rounded: 2400.9 becomes 2400.
        EXPECT_EQ(dim().day_length, c.day_length) << c.json;
    }
    apply(R"({"physics": {"gravity": 3.7, "temperature": 200, "pressure_gradient": 12}, "base_y": 64.9,
              "ambience": {"celestials": [{"type": "sun", "color": [1, 0.5, 0]}, {"type": "moon", "intensity": 0.2},
                                          {"type": "comet"}],
                           "cloud_shader": "base:shaders/clouds/thin", "volumetric": {"density": 0.3}}})");
    EXPECT_EQ(dim().physics.temperature, 200.0f);
    EXPECT_EQ(dim().physics.pressure, 100000.0f);
    EXPECT_EQ(dim().physics.pressure_gradient, 12.0f);
    // The fraction is dropped here too, so 64.9 gives 64.
    EXPECT_EQ(dim().physics.base_y, 64);
    // Celestial entries are matched by their type, and each sets only what it names; the unknown
    // "comet" disturbs neither sun nor moon.
    EXPECT_EQ(dim().sun_color[1], 0.5f);
    EXPECT_EQ(dim().moon_intensity, 0.2f);
    EXPECT_EQ(dim().has_celestials, 1);
    EXPECT_STREQ(dim().cloud_shader, "base:shaders/clouds/thin");
    EXPECT_EQ(dim().volumetric.density, 0.3f);
    // The document has no seasons, yet the last season slot already carries the dimension's
    // volumetric density.
    EXPECT_EQ(dim().season_volumetric[15].density, 0.3f);

    // A later load starts again from the defaults: nothing of the previous dimension stays.
    apply("{}");
    EXPECT_EQ(dim().physics.temperature, 288.15f);
    EXPECT_EQ(dim().cloud_shader, nullptr);
    EXPECT_EQ(dim().has_celestials, 0);
}

// A "volumetric" object is read key by key over the record it starts from: the defaults for the dimension's, the
// dimension's for a season's.
TEST_F(DimensionSettings, VolumetricObjectsAreReadKeyByKeyOverTheRecordBeneath) {
    apply(R"({"ambience": {"volumetric": {"color": [0.5, "x", 2], "density": 3, "anisotropy": "high",
                                          "distance": 120.5, "intensity": -1, "shader": "test:shafts"},
                           "seasons": [{"volumetric": {"density": 0.25, "color": [1, 1]}},
                                       {"volumetric": [1, 2, 3]}, {}]}})");
    const r_volumetric_record_t &v = dim().volumetric;
    EXPECT_EQ(v.color[0], 0.5f);
    EXPECT_EQ(v.color[1], 0.0f) << "an element that is not a number reads 0";
    EXPECT_EQ(v.color[2], 2.0f);
    EXPECT_EQ(v.density, 3.0f);
    EXPECT_EQ(v.anisotropy, 0.72f) << "not a number: the default stays";
    EXPECT_EQ(v.distance, 120.5f);
    // Volumetric numbers are not clamped: a negative intensity is kept as given.
    EXPECT_EQ(v.intensity, -1.0f);
    EXPECT_EQ(v.shader, intern_get("test:shafts"));
    // The first season changes its density; its short colour is no colour. The second season's "volumetric" is no
    // object, and the third has none: both keep the dimension's record whole.
    ASSERT_EQ(dim().season_count, 3);
    EXPECT_EQ(dim().season_volumetric[0].density, 0.25f);
    EXPECT_EQ(dim().season_volumetric[0].color[0], 0.5f);
    EXPECT_EQ(dim().season_volumetric[0].distance, 120.5f);
    EXPECT_EQ(dim().season_volumetric[0].shader, v.shader);
    for (uint32_t s : {1u, 2u}) {
        EXPECT_EQ(dim().season_volumetric[s].density, 3.0f) << s;
        EXPECT_EQ(dim().season_volumetric[s].color[2], 2.0f) << s;
        EXPECT_EQ(dim().season_volumetric[s].shader, v.shader) << s;
    }
}

TEST_F(DimensionSettings, SeasonsAreReadUpToSixteenWithOneWarning) {
    std::string seasons;
    for (int i = 0; i < 20; ++i) {
        // Each raw string ends just before the number is spliced in. For i = 3 the entry reads
        // {"id": "s3", "name": "season3", "clouds": 3, "volumetric": {"density": 0.5}}.
        seasons += std::string(i ? "," : "") + R"({"id": "s)" + std::to_string(i) + R"(", "name": "season)" +
                   std::to_string(i) + R"(", "clouds": )" + std::to_string(i) + R"(, "volumetric": {"density": 0.5}})";
    }
    const std::string log = apply(R"({"ambience": {"volumetric": {"density": 0.1}, "seasons": [)" + seasons + "]}}");
    EXPECT_EQ(dim().season_count, 16);
    // Clouds equal the entry's index, so 15 in the last slot shows that the first sixteen were
    // kept in order.
    EXPECT_EQ(dim().season_clouds[15], 15.0f);
    EXPECT_STREQ(dim().season_ids[3], "s3");
    // A name without a namespace gets "base:" in front, whereas the id above stays as written.
    EXPECT_STREQ(dim().season_name_keys[3], "base:season3");
    EXPECT_EQ(dim().season_volumetric[2].density, 0.5f);
    // A season's override goes to its own record and must not write back into the dimension's.
    EXPECT_EQ(dim().volumetric.density, 0.1f);
    const std::string warning =
        "Dimension 'base:world/dimensions/test' defines 20 seasons; only the first 16 are used and the season will "
        "disagree with the server";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // Equal first and last positions mean the warning occurs once. The check above is needed too,
    // since both searches would also agree if it were absent.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;

    // An entry that is not an object still counts, with zeros and the dimension's volumetric record.
    apply(R"({"ambience": {"volumetric": {"density": 0.2}, "seasons": [7, {"name": "dry", "wind": 2}]}})");
    EXPECT_EQ(dim().season_count, 2);
    EXPECT_EQ(dim().season_clouds[0], 0.0f);
    EXPECT_EQ(dim().season_name_keys[0], nullptr);
    EXPECT_EQ(dim().season_volumetric[0].density, 0.2f);
    EXPECT_EQ(dim().season_wind[1], 2.0f);
    EXPECT_EQ(dim().season_ids[1], nullptr);

    // The previous load left two seasons, so an empty list must bring the count back to 0.
    apply(R"({"ambience": {"seasons": []}})");
    EXPECT_EQ(dim().season_count, 0);
}

} // namespace
