/*
 * Drives the climate state of single dimensions and checks what the climate functions make of it:
 * weather blobs, wind, atmosphere amounts and ambient temperature. The state lives in process-wide
 * tables, so the fixture resets them around each test, inside a started intern table. A test
 * usually writes a table through a set function, then reads it back directly or through a derived
 * figure such as climate_pollution_normalized. Thresholds, seasons and sun strength come from a
 * DimensionRecord parsed from inline JSON, while gas and pollution amounts come from the tables.
 * Dimension 63 is the last valid number and 64 the first one outside.
 */
#include "climate_test_support.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr float PI = std::numbers::pi_v<float>;

class ClimateState : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes googletest skip the test body, so no test runs without the
        // intern table.
        ASSERT_TRUE(intern_init());
        climate_test_reset_state();
    }
    void TearDown() override {
        // Undoes SetUp in reverse order, so the reset still runs while the intern table is up.
        climate_test_reset_state();
        intern_shutdown();
    }

    // Lists the blob of each cell row by row, so two layouts compare with == and a single
    // differing cell makes them unequal. A size of 48 covers −24..23 on both axes, 2304 cells. The
    // size should be even: integer division turns 5 into −2..1, which is only four cells a side.
    static std::vector<std::pair<int32_t, int32_t>> blobs(uint32_t dimension, int32_t size) {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (int32_t z = -size / 2; z < size / 2; ++z) {
            for (int32_t x = -size / 2; x < size / 2; ++x) {
                int32_t bx = 0, bz = 0;
                climate_weather_blob(dimension, x, z, &bx, &bz);
                out.emplace_back(bx, bz);
            }
        }
        return out;
    }
};

// The difference of two angles, wrapped into −π..π.
float angle_difference(float a, float b) {
    // The remainder is taken to the nearest multiple of a full turn. Headings of 3.1 and −3.1
    // differ by 6.2, which becomes about −0.083; without the wrap, two almost equal headings on
    // either side of ±π would look a whole turn apart.
    return std::remainder(a - b, 2.0f * PI);
}

TEST_F(ClimateState, BlobSizeIsClampedAndDefaults) {
    // A configured 0 selects the default of 64, while other values are clamped to 4..1024: 1 rises
    // to 4 and 5000 drops to 1024. The limits themselves pass unchanged, and dimension 63 shows
    // that the last slot is usable.
    const struct {
        uint32_t dimension;
        uint16_t configured;
        uint32_t used;
    } cases[] = {{0, 0, 64}, {0, 1, 4}, {0, 4, 4}, {0, 100, 100}, {0, 1024, 1024}, {0, 5000, 1024}, {63, 7, 7}};
    for (const auto &c : cases) {
        climate_weather_config_set(c.dimension, c.configured);
        EXPECT_EQ(climate_weather_blob_cells(c.dimension), c.used) << c.configured;
    }
    climate_weather_config_set(64, 8);
    EXPECT_EQ(climate_weather_blob_cells(64), 64u) << "dimension numbers beyond the table use the default";
    // Dimension 5 was last written by the reset in SetUp, with 0, so it reads the default as well.
    EXPECT_EQ(climate_weather_blob_cells(5), 64u);
}

TEST_F(ClimateState, BlobsDependOnTheDimensionTheCellAndTheWorld) {
    // SetUp has cleared the salt, so this is the baseline layout the later ones are compared with.
    const auto no_world = blobs(0, 48);
    EXPECT_EQ(blobs(0, 48), no_world) << "deterministic";
    const uint8_t zero_id[16] = {};
    climate_weather_salt_set(zero_id);
    EXPECT_EQ(blobs(0, 48), no_world) << "the all-zero id is no world";
    EXPECT_NE(blobs(1, 48), no_world) << "each dimension has its own layout";

    uint8_t first_id[16], second_id[16];
    // The two ids differ in each byte. The cast keeps the low eight bits, so the last byte of the
    // first id, 15·17 + 1 = 256, becomes 0.
    for (uint8_t i = 0; i < 16; ++i) {
        first_id[i] = static_cast<uint8_t>(i * 17 + 1);
        second_id[i] = static_cast<uint8_t>(i * 17 + 2);
    }
    climate_weather_salt_set(first_id);
    const auto first = blobs(0, 48);
    EXPECT_NE(first, no_world);
    climate_weather_salt_set(second_id);
    EXPECT_NE(blobs(0, 48), first) << "two worlds, two layouts";
    // Returning to the first id must bring back the first layout exactly: blobs depend on the
    // current salt, not on the salts set before it.
    climate_weather_salt_set(first_id);
    EXPECT_EQ(blobs(0, 48), first);
    climate_weather_salt_set(nullptr);
    EXPECT_EQ(blobs(0, 48), no_world);

    // Either out may be null.
    int32_t x = 0;
    // Neither call has an expectation on its result; the check is that they return.
    climate_weather_blob(0, 3, 4, &x, nullptr);
    climate_weather_blob(0, 3, 4, nullptr, nullptr);
}

TEST_F(ClimateState, BlobsAreCellsOfAboutTheirSize) {
    std::set<std::pair<int32_t, int32_t>> distinct[2];
    const uint16_t sizes[2] = {16, 64};
    for (int s = 0; s < 2; ++s) {
        // The size is changed on the same dimension between the passes, so blobs must follow the
        // new setting at once.
        climate_weather_config_set(0, sizes[s]);
        const int32_t n = sizes[s];
        for (int32_t z = -64; z < 64; ++z) {
            for (int32_t x = -64; x < 64; ++x) {
                int32_t bx = 0, bz = 0;
                climate_weather_blob(0, x, z, &bx, &bz);
                // The warp moves the point by at most 0.33 n; its nearest site is within two grid squares.
                ASSERT_LE(std::abs(bx - x), 2.4 * n + 1) << x << "," << z;
                ASSERT_LE(std::abs(bz - z), 2.4 * n + 1) << x << "," << z;
                // Cells of one blob report the same position, so the size of the set is the number
                // of blobs seen.
                distinct[s].insert({bx, bz});
            }
        }
    }
    // 128 × 128 cells hold about 64 blobs of 16 and a handful of blobs of 64 (plus those cut by the edges).
    EXPECT_GT(distinct[0].size(), 30u);
    // 128 / 16 = 8 blobs a side make 64, and 128 / 64 = 2 a side make 4. The limits are wide
    // because blobs cut by the edges count too.
    EXPECT_LT(distinct[0].size(), 140u);
    EXPECT_GE(distinct[1].size(), 2u);
    EXPECT_LT(distinct[1].size(), 30u);
}

TEST_F(ClimateState, WindOverrides) {
    // climate_wind_direction takes no dimension: it is the shared field that
    // climate_wind_direction_at falls back to when a dimension has no direction override.
    const float field = climate_wind_direction(5, -9, 12345);
    EXPECT_FALSE(climate_wind_override_get(1, nullptr));
    EXPECT_EQ(climate_wind_direction_at(1, 5, -9, 12345), field);
    EXPECT_EQ(climate_wind_speed_at(1, 7.0f), 7.0f);

    // The speed of 99 comes with a cleared speed flag. If the flag were ignored, 99 would turn up
    // below in place of the 7 passed in.
    climate_wind_override_t direction_only{0, 99.0f, 1, 1.25f};
    climate_wind_override_set(1, &direction_only);
    climate_wind_override_t out{};
    ASSERT_TRUE(climate_wind_override_get(1, &out));
    EXPECT_EQ(out.speed_set, 0);
    EXPECT_EQ(out.direction_set, 1);
    EXPECT_EQ(out.direction, 1.25f);
    EXPECT_EQ(climate_wind_speed_at(1, 7.0f), 7.0f) << "the speed is not overridden";
    EXPECT_EQ(climate_wind_direction_at(1, 5, -9, 12345), 1.25f);
    EXPECT_EQ(climate_wind_direction_at(2, 5, -9, 12345), field) << "only that dimension";

    climate_wind_override_t negative{1, -3.0f, 0, 0.0f};
    // A set replaces the whole override, so the direction of 1.25 stored before is gone and the
    // field applies again.
    climate_wind_override_set(1, &negative);
    ASSERT_TRUE(climate_wind_override_get(1, &out));
    EXPECT_EQ(out.speed_set, 1);
    EXPECT_EQ(out.speed, 0.0f) << "a negative speed is stored as 0";
    EXPECT_EQ(out.direction_set, 0);
    // An override of 0 still counts as set: the result is calm air, not the 7 passed in.
    EXPECT_EQ(climate_wind_speed_at(1, 7.0f), 0.0f);
    EXPECT_EQ(climate_wind_direction_at(1, 5, -9, 12345), field);

    climate_wind_override_t both{1, 4.5f, 1, -2.0f};
    climate_wind_override_set(1, &both);
    EXPECT_EQ(climate_wind_speed_at(1, 7.0f), 4.5f);
    // An overridden direction holds at any place and tick, so the arguments differ here on
    // purpose.
    EXPECT_EQ(climate_wind_direction_at(1, 0, 0, 0), -2.0f);

    // Null removes the override, flags included.
    climate_wind_override_set(1, nullptr);
    EXPECT_FALSE(climate_wind_override_get(1, &out));
    EXPECT_EQ(climate_wind_speed_at(1, 7.0f), 7.0f);

    // The set is ignored for a number outside the table, and the readers fall back to the given
    // speed and the field.
    climate_wind_override_set(64, &both);
    EXPECT_FALSE(climate_wind_override_get(64, &out));
    EXPECT_EQ(climate_wind_speed_at(64, 7.0f), 7.0f);
    EXPECT_EQ(climate_wind_direction_at(64, 5, -9, 12345), field);
}

TEST_F(ClimateState, WindEpochsCrossFade) {
    // At a lattice node only that node's heading counts; at tick 6000·k only epoch k's.
    for (const auto &[x, z] : {std::pair{0, 0}, std::pair{4, -8}, std::pair{-12, 20}}) {
        // Epoch k begins at tick 6000·k, so a and b are the pure headings of two neighbouring
        // epochs, and the ticks between are measured against them.
        for (uint64_t k : {0ull, 1ull, 17ull}) {
            const float a = climate_wind_direction(x, z, 6000 * k);
            const float b = climate_wind_direction(x, z, 6000 * (k + 1));
            ASSERT_GE(a, -PI);
            ASSERT_LE(a, PI);
            // Halfway through the epoch both weigh one half: the mean of the two headings.
            const float half = climate_wind_direction(x, z, 6000 * k + 3000);
            // Headings are mixed as unit vectors, since averaging the raw angles would fail across
            // ±π. The factor of one half can be left out because atan2 depends only on the ratio
            // and signs of its arguments.
            const float mean = std::atan2(std::sin(a) + std::sin(b), std::cos(a) + std::cos(b));
            EXPECT_NEAR(angle_difference(half, mean), 0.0f, 1e-4) << x << "," << z << " epoch " << k;
            // A quarter through, the next epoch weighs u = r²(3 − 2r) = 0.15625.
            const float quarter = climate_wind_direction(x, z, 6000 * k + 1500);
            // Here r = 1500 / 6000 = 0.25, so u = 0.0625 · 2.5.
            const float u = 0.15625f;
            const float blended =
                std::atan2((1 - u) * std::sin(a) + u * std::sin(b), (1 - u) * std::cos(a) + u * std::cos(b));
            EXPECT_NEAR(angle_difference(quarter, blended), 0.0f, 1e-4) << x << "," << z << " epoch " << k;
            // The last tick of an epoch has all but faded into the next one.
            EXPECT_NEAR(angle_difference(climate_wind_direction(x, z, 6000 * (k + 1) - 1), b), 0.0f, 1e-3);
        }
    }
    // Between two nodes the headings mix linearly: halfway, one half each.
    const float left = climate_wind_direction(8, 4, 6000);
    const float right = climate_wind_direction(12, 4, 6000);
    // Nodes lie 4 cells apart, so x = 10 is midway between 8 and 12. Row z = 4 and tick 6000 fall
    // exactly on a node row and an epoch start, which keeps other nodes and epochs out of the mix.
    const float mid = climate_wind_direction(10, 4, 6000);
    EXPECT_NEAR(angle_difference(mid, std::atan2(std::sin(left) + std::sin(right), std::cos(left) + std::cos(right))),
                0.0f, 1e-4);
    // Headings differ from node to node and from epoch to epoch.
    std::set<float> headings;
    // Ten nodes in two epochs give 20 headings; asking for more than 15 leaves room for a few
    // equal ones.
    for (int32_t x = 0; x < 40; x += 4) {
        headings.insert(climate_wind_direction(x, 0, 0));
        headings.insert(climate_wind_direction(x, 0, 6000));
    }
    EXPECT_GT(headings.size(), 15u);
}

TEST_F(ClimateState, AtmosphereIsNeverNegative) {
    // The non-zero start values show that the getter really writes zeros for an untouched
    // dimension.
    climate_atmosphere_t out{9, 9};
    ASSERT_TRUE(climate_atmosphere_get(3, &out));
    EXPECT_EQ(out.pollution, 0.0f);
    EXPECT_EQ(out.greenhouse, 0.0f);

    climate_atmosphere_t value{4.0f, -2.0f};
    climate_atmosphere_set(3, &value);
    ASSERT_TRUE(climate_atmosphere_get(3, &out));
    EXPECT_EQ(out.pollution, 4.0f);
    EXPECT_EQ(out.greenhouse, 0.0f);

    // The rows build on each other, starting from 4 and 0, so their order matters. In the third
    // row 6.5 − 10 = −3.5 is stored as 0 while the greenhouse amount stays at 1.5.
    const struct {
        float pollution_delta, greenhouse_delta;
        float pollution, greenhouse;
    } steps[] = {
        {0.0f, 0.0f, 4.0f, 0.0f},   // nothing changes
        {2.5f, 1.5f, 6.5f, 1.5f},   // added
        {-10.0f, 0.0f, 0.0f, 1.5f}, // never below 0
        {0.0f, -0.5f, 0.0f, 1.0f},  {-1.0f, -3.0f, 0.0f, 0.0f},
    };
    for (const auto &s : steps) {
        climate_atmosphere_add(3, s.pollution_delta, s.greenhouse_delta);
        ASSERT_TRUE(climate_atmosphere_get(3, &out));
        EXPECT_EQ(out.pollution, s.pollution) << s.pollution_delta;
        EXPECT_EQ(out.greenhouse, s.greenhouse) << s.greenhouse_delta;
    }

    // Puts an amount back first, so that the null set has something to clear.
    climate_atmosphere_set(3, &value);
    climate_atmosphere_set(3, nullptr);
    ASSERT_TRUE(climate_atmosphere_get(3, &out));
    EXPECT_EQ(out.pollution, 0.0f);

    // With a null out the getter only tells whether the dimension number is inside the table.
    EXPECT_TRUE(climate_atmosphere_get(63, nullptr));
    // Refilled so that the failing read below is seen to overwrite both fields with 0.
    out = {9, 9};
    climate_atmosphere_set(64, &value);
    climate_atmosphere_add(64, 5.0f, 5.0f);
    EXPECT_FALSE(climate_atmosphere_get(64, &out));
    EXPECT_EQ(out.pollution, 0.0f);
    EXPECT_EQ(out.greenhouse, 0.0f);
    EXPECT_FALSE(climate_atmosphere_get(64, nullptr));
}

TEST_F(ClimateState, PollutionNormalised) {
    // The result is pollution / threshold capped at 1: 50 / 100 = 0.5, and 300 / 100 = 3 becomes
    // 1. A threshold that is missing, zero or negative gives 0, which also avoids the division.
    const struct {
        const char *record;
        uint32_t dimension;
        float pollution;
        float normalised;
    } cases[] = {
        {R"({"pollution": {"threshold": 100}})", 0, 50.0f, 0.5f},
        {R"({"pollution": {"threshold": 100}})", 0, 300.0f, 1.0f},
        {R"({"pollution": {"threshold": 100}})", 0, 0.0f, 0.0f},
        {R"({"pollution": {"threshold": 0}})", 0, 50.0f, 0.0f},
        {R"({"pollution": {"threshold": -5}})", 0, 50.0f, 0.0f},
        {R"({"pollution": {}})", 0, 50.0f, 0.0f},
        {R"({})", 0, 50.0f, 0.0f},
        {R"({"pollution": {"threshold": 100}})", 64, 50.0f, 0.0f},
    };
    for (const auto &c : cases) {
        DimensionRecord record(c.record);
        climate_atmosphere_t atmosphere{c.pollution, 0.0f};
        // Has no effect for dimension 64, so that row gives 0 in spite of its valid threshold.
        climate_atmosphere_set(c.dimension, &atmosphere);
        EXPECT_FLOAT_EQ(climate_pollution_normalized(record.get(), c.dimension), c.normalised)
            << c.record << " with " << c.pollution;
    }
    EXPECT_EQ(climate_pollution_normalized(nullptr, 0), 0.0f);
}

TEST_F(ClimateState, GreenhouseRise) {
    // The rise is (gas − base) · sensitivity, never below 0 and capped by max_delta_k when that is
    // above 0. The first row gives (1.5 − 1) · 4 = 2, cut to 1; a maximum of 0 means no cap. The
    // lower bound applies to the product, not to the excess gas: (0.5 − 1) · −2 = 1 survives.
    const struct {
        const char *greenhouse;
        float gas;
        float rise;
    } cases[] = {
        {R"({"base": 1, "sensitivity": 4, "max_delta_k": 1})", 1.5f, 1.0f},
        {R"({"base": 1, "sensitivity": 4, "max_delta_k": 0})", 1.5f, 2.0f},
        {R"({"base": 1, "sensitivity": 4, "max_delta_k": 5})", 1.5f, 2.0f},
        {R"({"base": 1, "sensitivity": 4})", 0.5f, 0.0f},
        {R"({"base": 1, "sensitivity": 0})", 3.0f, 0.0f},
        {R"({"base": 1, "sensitivity": -2})", 0.5f, 1.0f},
        {R"({"sensitivity": 2})", 0.0f, 0.0f},
        {R"(7)", 3.0f, 0.0f},
    };
    for (const auto &c : cases) {
        DimensionRecord record(std::string(R"({"greenhouse": )") + c.greenhouse + "}");
        climate_atmosphere_t atmosphere{0.0f, c.gas};
        climate_atmosphere_set(0, &atmosphere);
        EXPECT_FLOAT_EQ(climate_greenhouse_delta_k(record.get(), 0), c.rise) << c.greenhouse << " with " << c.gas;
    }
    DimensionRecord record(R"({"greenhouse": {"base": 1, "sensitivity": 4}})");
    EXPECT_EQ(climate_greenhouse_delta_k(record.get(), 64), 0.0f);
}

TEST_F(ClimateState, AmbientTemperatureSumsItsParts) {
    EXPECT_FLOAT_EQ(climate_ambient_temperature_k(nullptr, 0, nullptr, nullptr, 0), 288.15f);

    DimensionRecord record(R"({"physics": {"temperature": 300},
        "greenhouse": {"base": 1, "sensitivity": 4, "max_delta_k": 1},
        "ambience": {"day_length": 100, "year_length": 2, "seasons": [{"temperature": 2}, {"temperature": -5}]}})");
    // Tick 0 is in the first season, so 300 + 2 = 302. With no gas the greenhouse term is (0 − 1)
    // · 4, which is held at 0, and without solar_irradiance the sun adds nothing.
    EXPECT_FLOAT_EQ(climate_ambient_temperature_k(record.get(), 0, nullptr, nullptr, 0), 302.0f);
    // Tick 150 is day 1 of the two-day year, so the second season applies: 300 − 5.
    EXPECT_FLOAT_EQ(climate_ambient_temperature_k(record.get(), 0, nullptr, nullptr, 150), 295.0f);

    climate_atmosphere_t atmosphere{0.0f, 1.5f};
    climate_atmosphere_set(0, &atmosphere);
    // The gas would give 2 K, but max_delta_k limits it to 1 K.
    EXPECT_FLOAT_EQ(climate_ambient_temperature_k(record.get(), 0, nullptr, nullptr, 150), 296.0f);
    EXPECT_FLOAT_EQ(climate_ambient_temperature_k(record.get(), 1, nullptr, nullptr, 150), 295.0f)
        << "the greenhouse gas of another dimension";

    climate_def_t climate{};
    climate.temperature_offset = 3.5f;
    weather_effect_t effects[3] = {};
    effects[0].type = WEATHER_EFFECT_ENVIRONMENTAL;
    effects[0].environment.temperature_delta_k = -2.0f;
    // An effect of another type between the two environmental ones: its 40 must not reach the sum.
    effects[1].type = WEATHER_EFFECT_EVAPORATION;
    effects[1].evaporation.multiplier = 40.0f;
    effects[2].type = WEATHER_EFFECT_ENVIRONMENTAL;
    effects[2].environment.temperature_delta_k = -0.25f;
    weather_def_t weather{};
    // The definition only points at the local array, which has to outlive the calls below.
    weather.effects = effects;
    weather.effect_count = 3;
    EXPECT_FLOAT_EQ(climate_ambient_temperature_k(record.get(), 0, &climate, nullptr, 150), 299.5f);
    // Both environmental effects count: 299.5 − 2 − 0.25 = 297.25.
    EXPECT_FLOAT_EQ(climate_ambient_temperature_k(record.get(), 0, &climate, &weather, 150), 297.25f);
}

TEST_F(ClimateState, TheSunSwingsTheTemperatureAroundTheBase) {
    DimensionRecord record(R"({"physics": {"temperature": 290, "solar_irradiance": 1000,
        "solar_transmittance": 0.5}, "ambience": {"day_length": 1000}})");
    // Sunlight is a half sine over half the day with a surface peak of 1000 · 0.5 = 500; averaged
    // over the whole day that is 500/π, about 159.2.
    const float mean = 500.0f / PI; // the day's mean surface irradiance
    EXPECT_NEAR(climate_ambient_temperature_k(record.get(), 0, nullptr, nullptr, 250),
                290.0f + 0.0133f * (500.0f - mean), 1e-3);
    // At night the irradiance is 0, so the temperature falls below the base by 0.0133 · 159.2,
    // about 2.1 K. At noon it is about 4.5 K above.
    EXPECT_NEAR(climate_ambient_temperature_k(record.get(), 0, nullptr, nullptr, 750), 290.0f - 0.0133f * mean, 1e-3);
    double sum = 0.0;
    for (uint64_t tick = 0; tick < 1000; ++tick) {
        sum += climate_ambient_temperature_k(record.get(), 0, nullptr, nullptr, tick);
    }
    EXPECT_NEAR(sum / 1000.0, 290.0, 1e-2) << "over a whole day the swing averages out";

    // A negative irradiance counts as no sun, so there is no swing even at tick 375, noon of the
    // default 1500-tick day.
    DimensionRecord no_sun(R"({"physics": {"temperature": 290, "solar_irradiance": -5}})");
    EXPECT_FLOAT_EQ(climate_ambient_temperature_k(no_sun.get(), 0, nullptr, nullptr, 375), 290.0f);
}

} // namespace
