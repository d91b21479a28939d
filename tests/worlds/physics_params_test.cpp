// Physics parameters of a dimension: defaults, the keys of its "physics" object and their ranges, the
// sampled climate offset and the ambient temperature and pressure.
#include "world/physics_params.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// A dimension record over a parsed dimension.json, as the worlds folder fills it.
struct dimension_fixture_t {
    // The fixture owns this document; entry.root and entry.physics point into it, so they are
    // valid only while the fixture lives.
    json_document_t *document = json_document_create();
    dimension_entry_t entry = {};

    // Failures are reported with EXPECT because ASSERT needs a return statement, which a
    // constructor cannot use with a value. The base height is taken from the argument, so a base_y
    // key in the text has no effect on entry.base_y.
    dimension_fixture_t(const char *json, int64_t base_y) {
        document->Parse(json);
        EXPECT_FALSE(document->HasParseError()) << json;
        entry.root = document;
        entry.base_y = base_y;
        auto found = document->FindMember("physics");
        // The pointer is null only when the key is absent. A value of the wrong type, even a JSON
        // null, still gives a non-null pointer, so the type check is left to
        // physics_params_from_dimension.
        entry.physics = found == document->MemberEnd() ? nullptr : &found->value;
    }
    ~dimension_fixture_t() { json_document_destroy(document); }
};

// The document is destroyed on return while the parameters leave by value, so callers can use the
// numbers but must not follow anything that points into the JSON. params starts uninitialised and
// relies on physics_params_from_dimension to fill it.
physics_params_t from_json(const char *json, int64_t base_y = 0) {
    dimension_fixture_t dimension(json, base_y);
    physics_params_t params;
    physics_params_from_dimension(&dimension.entry, &params);
    return params;
}

// base_y is passed in because it comes from the dimension record, not from the physics object, and
// so differs between callers whose other fields are all defaults.
void expect_defaults(const physics_params_t &p, int64_t base_y) {
    EXPECT_FLOAT_EQ(p.gravity, 9.81f);
    EXPECT_FLOAT_EQ(p.temperature, 288.15f);
    EXPECT_EQ(p.temperature_gradient, 0.0f);
    EXPECT_FLOAT_EQ(p.pressure, 100000.0f);
    EXPECT_EQ(p.pressure_gradient, 0.0f);
    EXPECT_FLOAT_EQ(p.blackbody_min_temperature, 800.0f);
    EXPECT_EQ(p.convective_coefficient, 0.0f);
    EXPECT_EQ(p.sky_convective_coefficient, -1.0f);
    EXPECT_FLOAT_EQ(p.sky_radiation, 0.5f);
    EXPECT_FLOAT_EQ(p.ambient_coupling, 0.2f);
    EXPECT_FLOAT_EQ(p.medium_heat_capacity, 1.0f);
    EXPECT_FLOAT_EQ(p.thermal_gain, 10000.0f);
    EXPECT_FLOAT_EQ(p.bulk_freeze_rate, 1.0f);
    EXPECT_FLOAT_EQ(p.bulk_flow_reach, 6.0f);
    // The default is the lowest int32 value, the same result that a very negative number is
    // bounded to.
    EXPECT_EQ(p.atmosphere_min_y, INT32_MIN);
    EXPECT_EQ(p.vapor_expansion, 1000u);
    EXPECT_EQ(p.dew_decay, 0.0f);
    EXPECT_FLOAT_EQ(p.atmosphere_oxygen, 0.21f);
    EXPECT_FLOAT_EQ(p.fire_min_oxygen, 0.15f);
    EXPECT_EQ(p.medium_block, 0u);
    EXPECT_EQ(p.random_tick_frequency, 3u);
    EXPECT_EQ(p.base_y, base_y);
    // A size of 0 marks a single climate sample: climate_offset[0] then applies to each column,
    // here as an offset of 0.
    EXPECT_EQ(p.climate_size, 0);
    EXPECT_EQ(p.climate_offset[0], 0.0f);
    EXPECT_EQ(p.climate_offset_fn, nullptr);
    EXPECT_EQ(p.weather_fn, nullptr);
    EXPECT_EQ(p.vent_fn, nullptr);
    EXPECT_EQ(p.action_item_fn, nullptr);
    EXPECT_EQ(p.season, nullptr);
}

} // namespace

// Covers a null dimension, a missing or mistyped physics value, and keys with unusable values.
// "Gravity" and "gravity " do hold numbers, but key matching is exact in case and spacing, so
// gravity stays 9.81.
TEST(PhysicsParams, DefaultsStandWithoutAPhysicsObject) {
    physics_params_t p;
    // A non-zero fill makes a field that was left unwritten show up as garbage; with zeroed
    // memory, the fields whose default is 0 would pass unnoticed.
    memset(&p, 0x5a, sizeof(p));
    physics_params_from_dimension(nullptr, &p);
    expect_defaults(p, 0);
    // A null output has no result to check; the call just has to return.
    physics_params_from_dimension(nullptr, nullptr);

    // An absent key, a number, an array and a null all give the defaults, yet base_y is still -40:
    // it is taken over even when the physics value is unusable.
    for (const char *json : {R"({})", R"({"physics": 3})", R"({"physics": [1, 2]})", R"({"physics": null})"}) {
        SCOPED_TRACE(json);
        expect_defaults(from_json(json, -40), -40);
    }
    // Keys that are not numbers keep their defaults.
    expect_defaults(from_json(R"({"physics": {"gravity": "high", "atmosphere_min_y": "high", "thermal_gain": null,
                                              "dew_decay": [1], "temperature": {}, "Gravity": 1, "gravity ": 2}})",
                              7),
                    7);
}

TEST(PhysicsParams, EveryKeyIsRead) {
    // Each value differs from its default, so a key that is ignored fails its check.
    // convective_coefficient is the exception: it is given as 44 and expected to stay 0.
    physics_params_t p = from_json(R"({"base_y": 9, "physics": {
        "gravity": 3.5, "temperature": 250, "temperature_gradient": 0.25, "pressure": 50000,
        "pressure_gradient": 12, "blackbody_min_temperature": 900, "bulk_freeze_rate": 2.5,
        "bulk_flow_reach": 4, "atmosphere_min_y": -64, "random_tick_frequency": 7, "vapor_expansion": 500,
        "sky_convective_coefficient": 15, "sky_radiation": 0.75, "ambient_coupling": 0.5,
        "medium_heat_capacity": 2, "thermal_gain": 123, "dew_decay": 0.5, "atmosphere_oxygen": 0.3,
        "fire_min_oxygen": 0.1, "convective_coefficient": 44}})",
                                   9);
    EXPECT_FLOAT_EQ(p.gravity, 3.5f);
    EXPECT_FLOAT_EQ(p.temperature, 250.0f);
    EXPECT_FLOAT_EQ(p.temperature_gradient, 0.25f);
    EXPECT_FLOAT_EQ(p.pressure, 50000.0f);
    EXPECT_FLOAT_EQ(p.pressure_gradient, 12.0f);
    EXPECT_FLOAT_EQ(p.blackbody_min_temperature, 900.0f);
    EXPECT_FLOAT_EQ(p.bulk_freeze_rate, 2.5f);
    EXPECT_FLOAT_EQ(p.bulk_flow_reach, 4.0f);
    EXPECT_EQ(p.atmosphere_min_y, -64);
    EXPECT_EQ(p.random_tick_frequency, 7u);
    EXPECT_EQ(p.vapor_expansion, 500u);
    EXPECT_FLOAT_EQ(p.sky_convective_coefficient, 15.0f);
    EXPECT_FLOAT_EQ(p.sky_radiation, 0.75f);
    EXPECT_FLOAT_EQ(p.ambient_coupling, 0.5f);
    EXPECT_FLOAT_EQ(p.medium_heat_capacity, 2.0f);
    EXPECT_FLOAT_EQ(p.thermal_gain, 123.0f);
    EXPECT_FLOAT_EQ(p.dew_decay, 0.5f);
    EXPECT_FLOAT_EQ(p.atmosphere_oxygen, 0.3f);
    EXPECT_FLOAT_EQ(p.fire_min_oxygen, 0.1f);
    // Left to the owner.
    EXPECT_EQ(p.convective_coefficient, 0.0f);
    EXPECT_EQ(p.base_y, 9);
    // Large unsigned integers are numbers too.
    EXPECT_FLOAT_EQ(from_json(R"({"physics": {"pressure": 18446744073709551615}})").pressure, 1.8446744e19f);
}

TEST(PhysicsParams, ValuesAreBoundedToTheirRanges) {
    // The pointer to member lets one loop check different float fields.
    struct clamp_case_t {
        const char *json;
        float physics_params_t::*field;
        float expected;
    };
    // Out-of-range values are not all treated alike. A thermal_gain of 0 or less returns to its
    // default 10000 instead of stopping at a bound, and any negative sky_convective_coefficient
    // tried here becomes exactly -1 while 0 is kept, so 0 and "negative" stay distinct. Negative
    // gravity and temperature pass through unchanged.
    const clamp_case_t float_cases[] = {
        {R"({"thermal_gain": 0})", &physics_params_t::thermal_gain, 10000.0f},
        {R"({"thermal_gain": -3})", &physics_params_t::thermal_gain, 10000.0f},
        {R"({"sky_convective_coefficient": -7})", &physics_params_t::sky_convective_coefficient, -1.0f},
        {R"({"sky_convective_coefficient": -0.01})", &physics_params_t::sky_convective_coefficient, -1.0f},
        {R"({"sky_convective_coefficient": 0})", &physics_params_t::sky_convective_coefficient, 0.0f},
        {R"({"dew_decay": 2})", &physics_params_t::dew_decay, 1.0f},
        {R"({"dew_decay": -1})", &physics_params_t::dew_decay, 0.0f},
        {R"({"atmosphere_oxygen": 1.5})", &physics_params_t::atmosphere_oxygen, 1.0f},
        {R"({"atmosphere_oxygen": -0.5})", &physics_params_t::atmosphere_oxygen, 0.0f},
        {R"({"fire_min_oxygen": 7})", &physics_params_t::fire_min_oxygen, 1.0f},
        {R"({"fire_min_oxygen": -7})", &physics_params_t::fire_min_oxygen, 0.0f},
        {R"({"bulk_freeze_rate": -1})", &physics_params_t::bulk_freeze_rate, 0.0f},
        {R"({"bulk_flow_reach": -1})", &physics_params_t::bulk_flow_reach, 0.0f},
        {R"({"sky_radiation": -1})", &physics_params_t::sky_radiation, 0.0f},
        {R"({"ambient_coupling": -1})", &physics_params_t::ambient_coupling, 0.0f},
        {R"({"medium_heat_capacity": -1})", &physics_params_t::medium_heat_capacity, 0.0f},
        {R"({"gravity": -2})", &physics_params_t::gravity, -2.0f},
        {R"({"temperature": -5})", &physics_params_t::temperature, -5.0f},
    };
    for (const clamp_case_t &c : float_cases) {
        std::string json = std::string(R"({"physics": )") + c.json + "}";
        // Exact comparison works because the expected bounds and values are all representable as
        // floats.
        EXPECT_EQ(from_json(json.c_str()).*c.field, c.expected) << c.json;
    }

    // The text is spliced in as raw JSON, so a case can be a number or a quoted string.
    struct int_case_t {
        const char *json;
        int64_t expected;
    };
    // Fractions are cut off and the result is held to 0..255: 7.9 gives 7 and 300 gives 255. 1e40
    // is beyond even float's range, so it has to be bounded before the conversion to an integer,
    // which is undefined for values that do not fit.
    const int_case_t frequency[] = {{"300", 255}, {"-4", 0}, {"7.9", 7}, {"255.5", 255}, {"1e40", 255}};
    for (const int_case_t &c : frequency) {
        std::string json = std::string(R"({"physics": {"random_tick_frequency": )") + c.json + "}}";
        EXPECT_EQ(from_json(json.c_str()).random_tick_frequency, c.expected) << c.json;
    }
    // The lower bound is 1, not 0: 0.5 would truncate to 0 and is raised to 1.
    const int_case_t expansion[] = {{"0.5", 1}, {"0", 1}, {"-9", 1}, {"70000", 65535}, {"2.9", 2}};
    for (const int_case_t &c : expansion) {
        std::string json = std::string(R"({"physics": {"vapor_expansion": )") + c.json + "}}";
        EXPECT_EQ(from_json(json.c_str()).vapor_expansion, c.expected) << c.json;
    }
    // Truncation goes towards zero, so -5.7 gives -5 and not -6. The quoted string keeps the
    // default, which equals the lower bound.
    const int_case_t min_y[] = {
        {"-5.7", -5}, {"12.9", 12}, {"1e12", INT32_MAX}, {"-1e12", INT32_MIN}, {"\"high\"", INT32_MIN}};
    for (const int_case_t &c : min_y) {
        std::string json = std::string(R"({"physics": {"atmosphere_min_y": )") + c.json + "}}";
        EXPECT_EQ(from_json(json.c_str()).atmosphere_min_y, c.expected) << c.json;
    }
}

namespace {

// Climate offset 0.5 K per cell of x and 2 K per cell of z, recording the columns it is asked for.
struct climate_probe_t {
    std::vector<std::pair<int32_t, int32_t>> calls;
};

// The offset is linear in x and z, so interpolating between corner samples must reproduce it
// exactly, inside the area and beyond it. That lets the tests compute expected values straight
// from the formula.
float climate_plane(void *user, int32_t x, int32_t z) {
    static_cast<climate_probe_t *>(user)->calls.emplace_back(x, z);
    return 0.5f * static_cast<float>(x) + 2.0f * static_cast<float>(z);
}

// Passes null for the pressure, which physics_ambient accepts, and checks that it returns the
// parameters it was given.
float ambient_temperature(const physics_params_t &p, int32_t x, int32_t y, int32_t z) {
    float t = 0.0f;
    EXPECT_EQ(physics_ambient(&p, x, y, z, &t, nullptr), &p);
    return t;
}

} // namespace

TEST(PhysicsParams, RegionsSampleFourCornersAndInterpolate) {
    climate_probe_t probe;
    physics_params_t base;
    physics_params_from_dimension(nullptr, &base);
    base.climate_offset_fn = climate_plane;
    // The parameters hold a bare pointer to probe, so probe has to outlive them and their copies.
    base.climate_offset_user = &probe;

    physics_params_t region;
    physics_params_at_region(&base, 64, -128, 64, &region);
    // The corners lie at the origin and at origin plus 64 on each axis, with x varying fastest.
    // The order matters because it fixes which climate_offset slot belongs to which corner.
    EXPECT_EQ(probe.calls, (std::vector<std::pair<int32_t, int32_t>>{{64, -128}, {128, -128}, {64, -64}, {128, -64}}));
    EXPECT_EQ(region.climate_origin_x, 64);
    EXPECT_EQ(region.climate_origin_z, -128);
    EXPECT_EQ(region.climate_size, 64);
    // The plane at the first corner: 0.5 * 64 + 2 * -128 = -224.
    const float c0 = 32.0f - 256.0f;
    EXPECT_FLOAT_EQ(ambient_temperature(region, 64, 0, -128), 288.15f + c0);
    // Halfway along x: the mean of the first two corners.
    EXPECT_FLOAT_EQ(ambient_temperature(region, 96, 0, -128), 288.15f + (c0 + (c0 + 32.0f)) / 2.0f);
    EXPECT_FLOAT_EQ(ambient_temperature(region, 64, 0, -96), 288.15f + c0 + 64.0f);
    // The fractions are 36/64 along x and 28/64 along z: -224 + 18 + 56 = -150, the same as 50 -
    // 200 from the plane.
    EXPECT_FLOAT_EQ(ambient_temperature(region, 100, 0, -100), 288.15f + 0.5f * 100 + 2.0f * -100);
    // Outside the area the plane extrapolates.
    EXPECT_FLOAT_EQ(ambient_temperature(region, 0, 0, -128), 288.15f - 256.0f);
    // Two whole areas from the origin on both axes: -224 + 2 * 32 + 2 * 128 = 96.
    EXPECT_FLOAT_EQ(ambient_temperature(region, 192, 0, 0), 288.15f + 96.0f);

    // One sample holds everywhere.
    physics_params_t column;
    // A single sample at (10, 1): 0.5 * 10 + 2 * 1 = 7.
    physics_params_at(&base, 10, 1, &column);
    EXPECT_EQ(column.climate_size, 0);
    EXPECT_FLOAT_EQ(column.climate_offset[0], 7.0f);
    EXPECT_FLOAT_EQ(ambient_temperature(column, -1000, 0, 5000), 288.15f + 7.0f);
    // A region of size 0 has no extent to interpolate over, so it falls back to one sample at its
    // origin: 2 + 8 = 10.
    physics_params_at_region(&base, 4, 4, 0, &column);
    EXPECT_EQ(column.climate_size, 0);
    EXPECT_FLOAT_EQ(column.climate_offset[0], 10.0f);
    // In place.
    physics_params_at(&column, 2, 0, &column);
    // The sample 0.5 * 2 + 0 = 1 also shows that column took over the callback and its user
    // pointer from base.
    EXPECT_FLOAT_EQ(column.climate_offset[0], 1.0f);

    // Without a callback the offset is 0, and a region with a stale sampling becomes a single sample.
    region.climate_offset_fn = nullptr;
    physics_params_at_region(&region, 0, 0, 64, &column);
    EXPECT_EQ(column.climate_size, 0);
    EXPECT_EQ(column.climate_offset[0], 0.0f);
    EXPECT_FLOAT_EQ(ambient_temperature(column, 500, 0, 500), 288.15f);

    physics_params_at(nullptr, 0, 0, &column);
    physics_params_at(&base, 0, 0, nullptr);
    physics_params_at_region(nullptr, 0, 0, 64, &column);
}

// Both gradients count the height below base_y: a value is its base plus gradient * (base_y - y).
TEST(PhysicsParams, AmbientFollowsTheGradientsFromBaseY) {
    physics_params_t p = from_json(R"({"physics": {"temperature": 300, "temperature_gradient": 0.5,
                                                   "pressure": 1000, "pressure_gradient": 10}})",
                                   100);
    // climate_size is 0 here, so this one slot applies to each column.
    p.climate_offset[0] = 3.0f;
    float t = 0.0f, pressure = 0.0f;
    ASSERT_EQ(physics_ambient(&p, 5, 100, 5, &t, &pressure), &p);
    EXPECT_FLOAT_EQ(t, 303.0f);
    EXPECT_FLOAT_EQ(pressure, 1000.0f);
    // Below base_y it is warmer and denser; the climate offset does not touch the pressure.
    physics_ambient(&p, 5, 80, 5, &t, &pressure);
    // 20 cells below base_y: 300 + 3 + 0.5 * 20 = 313, and the pressure is 1000 + 10 * 20 = 1200.
    EXPECT_FLOAT_EQ(t, 313.0f);
    EXPECT_FLOAT_EQ(pressure, 1200.0f);
    physics_ambient(&p, 5, 120, 5, &t, nullptr);
    EXPECT_FLOAT_EQ(t, 293.0f);
    EXPECT_EQ(physics_ambient(&p, 0, 0, 0, nullptr, nullptr), &p);
    // Null parameters are answered with null, which a caller can tell apart from the usual
    // returned pointer.
    EXPECT_EQ(physics_ambient(nullptr, 0, 0, 0, &t, &pressure), nullptr);

    // The height difference is taken in double: extreme base heights do not overflow.
    p.base_y = INT64_MAX;
    physics_ambient(&p, 0, INT32_MIN, 0, &t, nullptr);
    // INT32_MIN - INT64_MAX does not fit in int64. In double the difference is about 9.2e18, and
    // the gradient of 0.5 makes that about 4.6e18.
    EXPECT_GT(t, 1e18f);
}
