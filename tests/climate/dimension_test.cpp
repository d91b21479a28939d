/*
 * Checks how dimension records are read and how the process-wide tables beside them behave. Most
 * tests parse inline JSON into a DimensionRecord and pass its entry to the readers, which fall
 * back to a default when a value is absent or of the wrong type. The season readers turn a tick
 * into a day, the day into a place in the year, and that into an index into the seasons array. The
 * empty-block test loads real block and tag files instead, because its atmosphere flag depends on
 * a tag. Both the empty blocks and the announced cycles are cleared by dimension_empty_reset.
 */
#include "climate_test_support.h"

#include "content/blocks.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// Wraps bare members, written without outer braces, into a record that has nothing but an ambience
// object, so other sections read as absent.
std::string ambience(const std::string &members) {
    return R"({"ambience": {)" + members + "}}";
}

// The same wrapping for a record that has only a physics object.
std::string physics(const std::string &members) {
    return R"({"physics": {)" + members + "}}";
}

TEST(DimensionRecords, NullRecordGivesTheDefaults) {
    // Out values start with junk here and below, so that a reader which returned without writing
    // them would be noticed.
    double spawn[3] = {9, 9, 9};
    dimension_spawn_get(nullptr, spawn);
    EXPECT_EQ(spawn[0], 0.0);
    EXPECT_EQ(spawn[1], 0.0);
    EXPECT_EQ(spawn[2], 0.0);
    EXPECT_EQ(dimension_day_length_get(nullptr), 1500u);
    EXPECT_EQ(dimension_year_length_get(nullptr), 0u);
    EXPECT_EQ(dimension_weather_blob_cells_get(nullptr), 0u);
    // Tick 375 is noon of the default day, when any sun at all would show.
    EXPECT_EQ(dimension_solar_irradiance(nullptr, 375), 0.0f);
    EXPECT_EQ(dimension_surface_irradiance(nullptr, 375), 0.0f);
    EXPECT_EQ(dimension_convective_coefficient(nullptr), 20.0f);
    dimension_pollution_t pollution;
    // A false result still leaves the struct filled with defaults, so callers may use it without
    // looking at the return value.
    pollution.threshold = 7;
    EXPECT_FALSE(dimension_pollution_get(nullptr, &pollution));
    EXPECT_EQ(pollution.threshold, 0.0f);
    EXPECT_FALSE(dimension_greenhouse_get(nullptr, nullptr));
    uint32_t index = 5, count = 5;
    const char *id = "x";
    EXPECT_FALSE(dimension_season_get(nullptr, 0, &index, &id, &count));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(id, nullptr);
    // Every out pointer may be null.
    dimension_spawn_get(nullptr, nullptr);
    // These calls pass by returning; the season reader must still report false.
    dimension_ambient_light_get(nullptr, nullptr, nullptr);
    EXPECT_FALSE(dimension_season_info_get(nullptr, 0, nullptr, nullptr, nullptr));
}

TEST(DimensionRecords, DayYearAndBlobLengthsAreTruncatedAndBounded) {
    struct Case {
        const char *members;
        uint32_t day;
        uint32_t year;
        uint16_t blob;
    };
    // Numbers lose their fraction first and are bounded afterwards. A day of 0.5 therefore becomes
    // 0 and falls back to 1500, and 2400.9 becomes 2400. Large values stop at the limit of the
    // result type: 1e12 at 4294967295 for a day, 70000 at 65535 for blob cells. Year and blob
    // lengths use 0 where no usable value is given.
    const Case cases[] = {
        {R"("day_length": -5)", 1500, 0, 0},
        {R"("day_length": 0)", 1500, 0, 0},
        {R"("day_length": 0.5)", 1500, 0, 0},
        {R"("day_length": 2400.9)", 2400, 0, 0},
        {R"("day_length": "long")", 1500, 0, 0},
        {R"("day_length": 1e12)", 4294967295u, 0, 0},
        {R"("year_length": 4)", 1500, 4, 0},
        {R"("year_length": 7.8)", 1500, 7, 0},
        {R"("year_length": -3)", 1500, 0, 0},
        {R"("year_length": [4])", 1500, 0, 0},
        {R"("weather_blob_cells": 12.7)", 1500, 0, 12},
        {R"("weather_blob_cells": 70000)", 1500, 0, 65535},
        {R"("weather_blob_cells": -1)", 1500, 0, 0},
    };
    for (const Case &c : cases) {
        // A row sets a single member, so its other two columns check the defaults of absent
        // members.
        DimensionRecord record(ambience(c.members));
        EXPECT_EQ(dimension_day_length_get(record.get()), c.day) << c.members;
        EXPECT_EQ(dimension_year_length_get(record.get()), c.year) << c.members;
        EXPECT_EQ(dimension_weather_blob_cells_get(record.get()), c.blob) << c.members;
    }
    // An "ambience" that is not an object reads as absent.
    DimensionRecord odd(R"({"ambience": [1, 2]})");
    EXPECT_EQ(dimension_day_length_get(odd.get()), 1500u);
}

TEST(DimensionRecords, SeasonIndexTable) {
    struct Case {
        // Lengths and counts are signed so that negative ones can be passed, while the tick uses
        // the full unsigned range.
        int64_t day, year, seasons;
        uint64_t tick;
        uint32_t index;
    };
    // The index is (tick / day mod year) · seasons / year in whole numbers. Tick 1999 with days of
    // 1000 is day 1, and 1·4/4 = 1. With eight seasons in a four-day year, day 1 gives 1·8/4 = 2,
    // so the seasons with odd numbers are passed over.
    const Case cases[] = {
        // Four seasons, a year of four days of 1000 ticks.
        {1000, 4, 4, 0, 0},
        {1000, 4, 4, 999, 0},
        {1000, 4, 4, 1000, 1},
        {1000, 4, 4, 1999, 1},
        {1000, 4, 4, 3999, 3},
        {1000, 4, 4, 4000, 0},
        // Three seasons over four days: 0·3/4 = 0, 1·3/4 = 0, 2·3/4 = 1, 3·3/4 = 2.
        {1, 4, 3, 0, 0},
        {1, 4, 3, 1, 0},
        {1, 4, 3, 2, 1},
        {1, 4, 3, 3, 2},
        // More seasons than days.
        {10, 4, 8, 10, 2},
        // Any count of 0 or less gives the first season.
        {1000, 0, 4, 2500, 0},
        {0, 4, 4, 2500, 0},
        {1000, 4, 0, 2500, 0},
        {-1, 4, 4, 2500, 0},
        {1000, -4, 4, 2500, 0},
        // The day count stays unsigned beyond 2^63: (2^64 − 1) mod 4 = 3.
        {1, 4, 4, UINT64_MAX, 3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dimension_season_index_at(c.day, c.year, c.seasons, c.tick), c.index)
            << c.day << " " << c.year << " " << c.seasons << " " << c.tick;
    }
}

// Season names and descriptions are interned while a record is read, so these tests need the
// intern table. They touch no per-dimension table, hence there is nothing to reset.
class DimensionSeasons : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(intern_init()); }
    void TearDown() override { intern_shutdown(); }
};

TEST_F(DimensionSeasons, SeasonsFollowTheYearOfTheRecord) {
    // Four seasons over four days give one day each. Tick 2500 falls in day 2, whose entry has no
    // id, and tick 4000 starts the next year at the first entry.
    DimensionRecord record(R"({"definition": "base:dimensions/overworld", "ambience": {
        "day_length": 1000, "year_length": 4,
        "seasons": [{"id": "spring"}, {"id": "summer"}, {"name": "x"}, {"id": "winter"}]}})");
    const struct {
        uint64_t tick;
        uint32_t index;
        const char *id;
    } cases[] = {{0, 0, "spring"},   {999, 0, "spring"},  {1000, 1, "summer"},
                 {2500, 2, nullptr}, {3999, 3, "winter"}, {4000, 0, "spring"}};
    for (const auto &c : cases) {
        uint32_t index = 99, count = 0;
        // Must be replaced by null for the season without an id, not left as it was.
        const char *id = "stale";
        EXPECT_TRUE(dimension_season_get(record.get(), c.tick, &index, &id, &count)) << c.tick;
        EXPECT_EQ(index, c.index) << c.tick;
        EXPECT_EQ(count, 4u);
        // A null id in the table stands for an entry without one; the reader still returns true
        // and counts it.
        if (c.id) {
            EXPECT_STREQ(id, c.id) << c.tick;
        } else {
            EXPECT_EQ(id, nullptr) << "a season without an id still counts";
        }
    }

    // With no year_length the year reads as 0, and the index stays 0 however far the tick runs.
    DimensionRecord no_year(R"({"ambience": {"day_length": 10, "seasons": [{"id": "dry"}, {"id": "wet"}]}})");
    for (uint64_t tick : {0ull, 15ull, 123456789ull}) {
        const char *id = nullptr;
        EXPECT_TRUE(dimension_season_get(no_year.get(), tick, nullptr, &id, nullptr));
        EXPECT_STREQ(id, "dry") << "without years the first season holds";
    }

    // Three ways to have no seasons: the key is missing, it holds an object instead of an array,
    // or the array is empty. All three report false.
    for (const char *json : {R"({"ambience": {"year_length": 4}})", R"({"ambience": {"seasons": {"id": "x"}}})",
                             R"({"ambience": {"year_length": 4, "seasons": []}})"}) {
        DimensionRecord none(json);
        uint32_t index = 7, count = 7;
        dimension_season_info_t info;
        // The stale 42 has to disappear: a failed read resets the info to its defaults, in which
        // temperature is 0 but precipitation is 1.
        info.temperature = 42;
        EXPECT_FALSE(dimension_season_info_get(none.get(), 1000, &index, &info, &count)) << json;
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(info.id, nullptr);
        EXPECT_EQ(info.temperature, 0.0f);
        EXPECT_EQ(info.precipitation, 1.0f);
    }
}

TEST_F(DimensionSeasons, SeasonInfoTakesDefaultsThenTheSeasonsOwnFigures) {
    // The year has two days of 100 ticks, so tick 50 reads the first season and tick 150 the
    // second. The second one leaves out most members and gives two of the wrong type.
    DimensionRecord record(R"({"definition": "base:dimensions/overworld", "ambience": {
        "day_length": 100, "year_length": 2, "seasons": [
            {"id": "warm", "name": "seasons.warm", "description": "other:seasons.warm_desc",
             "temperature": 5, "humidity": 0.25, "wind": 3, "precipitation": 0.5,
             "atmospheric_events": 2, "clouds": 0.75, "evaporation": 1.5},
            {"id": "cold", "temperature": -12.5, "precipitation": "lots", "clouds": true}]}})");

    dimension_season_info_t info;
    uint32_t index = 9, count = 0;
    ASSERT_TRUE(dimension_season_info_get(record.get(), 50, &index, &info, &count));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(info.id, "warm");
    // Short keys are qualified with the definition's namespace; both keys are interned.
    EXPECT_EQ(info.name, intern_get("base:seasons.warm"));
    // Compares addresses, not text: equal interned strings share one pointer. A key that already
    // has a namespace keeps it, so this one does not become base.
    EXPECT_EQ(info.description, intern_get("other:seasons.warm_desc"));
    EXPECT_EQ(info.temperature, 5.0f);
    EXPECT_EQ(info.humidity, 0.25f);
    EXPECT_EQ(info.wind, 3.0f);
    EXPECT_EQ(info.precipitation, 0.5f);
    EXPECT_EQ(info.atmospheric_events, 2.0f);
    EXPECT_EQ(info.clouds, 0.75f);
    EXPECT_EQ(info.evaporation, 1.5f);

    // Reuses the filled info on purpose. Humidity and wind must drop from 0.25 and 3 to their
    // default of 0, not carry over from the first season.
    ASSERT_TRUE(dimension_season_info_get(record.get(), 150, &index, &info, nullptr));
    EXPECT_EQ(index, 1u);
    EXPECT_STREQ(info.id, "cold");
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.description, nullptr);
    EXPECT_EQ(info.temperature, -12.5f);
    EXPECT_EQ(info.humidity, 0.0f);
    EXPECT_EQ(info.wind, 0.0f);
    EXPECT_EQ(info.precipitation, 1.0f) << "a value of another type keeps the default";
    // The defaults are not all zero: precipitation, atmospheric events and evaporation fall back
    // to 1, the other figures to 0.
    EXPECT_EQ(info.atmospheric_events, 1.0f);
    EXPECT_EQ(info.clouds, 0.0f);
    EXPECT_EQ(info.evaporation, 1.0f);

    // Without a definition id the keys stay as written (interned).
    DimensionRecord bare(R"({"ambience": {"seasons": [{"name": "seasons.only"}]}})");
    // This record has no year either, so tick 0 simply reads the only season.
    ASSERT_TRUE(dimension_season_info_get(bare.get(), 0, nullptr, &info, nullptr));
    EXPECT_EQ(info.name, intern_get("seasons.only"));
}

TEST(DimensionRecords, SolarIrradianceOverTheDay) {
    // The same sun without a day length, for checking the noon of the default day further down.
    DimensionRecord record(physics(R"("solar_irradiance": 1000, "solar_transmittance": 0.5)"));
    DimensionRecord with_day(
        R"({"physics": {"solar_irradiance": 1000, "solar_transmittance": 0.5}, "ambience": {"day_length": 1000}})");
    // The value follows peak · sin(2π · tick / day), held at 0 during the second half of the day.
    // Tick 125 of 1000 is 45 degrees, which gives about 707.1.
    const struct {
        uint64_t tick;
        float solar;
    } cases[] = {
        {0, 0.0f},                                         // sunrise
        {125, 1000.0f * std::numbers::sqrt2_v<float> / 2}, // an eighth of the day
        {250, 1000.0f},                                    // noon
        {500, 0.0f},                                       // sunset
        {750, 0.0f},                                       // night
        {999, 0.0f},
        {1250, 1000.0f}, // noon of the next day
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(dimension_solar_irradiance(with_day.get(), c.tick), c.solar, 1e-3) << c.tick;
        // The surface gets the solar value times the transmittance of 0.5, so about 353.6 at tick
        // 125 and 500 at noon.
        EXPECT_NEAR(dimension_surface_irradiance(with_day.get(), c.tick), c.solar * 0.5f, 1e-3) << c.tick;
    }
    // The default day of 1500 ticks peaks at 375.
    EXPECT_NEAR(dimension_solar_irradiance(record.get(), 375), 1000.0f, 1e-3);

    // Zero, negative and non-numeric strengths all read as no sun.
    for (const char *members :
         {R"("solar_irradiance": 0)", R"("solar_irradiance": -50)", R"("solar_irradiance": "bright")"}) {
        DimensionRecord dark(physics(members));
        EXPECT_EQ(dimension_solar_irradiance(dark.get(), 375), 0.0f) << members;
        EXPECT_EQ(dimension_surface_irradiance(dark.get(), 375), 0.0f) << members;
    }
}

TEST(DimensionRecords, TransmittanceAndConvectionBounds) {
    // With a peak of 100, the noon surface value shows the transmittance as a percentage: 0.75 by
    // default, and limited to 0..1, so 1.5 gives 100 and −0.2 gives 0. A number out of range is
    // moved to the nearest bound, whereas a value of the wrong type takes the default. That is why
    // a convective coefficient of −3 reads 0 but "still" reads 20.
    const struct {
        const char *members;
        float surface_at_noon; // of a peak of 100
        float convective;
    } cases[] = {
        {R"("solar_irradiance": 100)", 75.0f, 20.0f},
        {R"("solar_irradiance": 100, "solar_transmittance": 1.5)", 100.0f, 20.0f},
        {R"("solar_irradiance": 100, "solar_transmittance": -0.2)", 0.0f, 20.0f},
        {R"("solar_irradiance": 100, "solar_transmittance": "clear")", 75.0f, 20.0f},
        {R"("solar_irradiance": 100, "convective_coefficient": -3)", 75.0f, 0.0f},
        {R"("solar_irradiance": 100, "convective_coefficient": 7.5)", 75.0f, 7.5f},
        {R"("solar_irradiance": 100, "convective_coefficient": "still")", 75.0f, 20.0f},
    };
    for (const auto &c : cases) {
        DimensionRecord record(physics(c.members));
        EXPECT_NEAR(dimension_surface_irradiance(record.get(), 375), c.surface_at_noon, 1e-3) << c.members;
        EXPECT_EQ(dimension_convective_coefficient(record.get()), c.convective) << c.members;
    }
}

TEST(DimensionRecords, SpawnLightPollutionAndGreenhouse) {
    // Valid and unusable values are mixed, to show that one bad value does not spoil its
    // neighbours. The pollution colour has one element too many, the ambient colour one too few.
    DimensionRecord record(R"({
        "spawn": [1.5, "up", -3],
        "pollution": {"increase": 0.5, "threshold": 100, "color": [0.1, 0.2, 0.3, 9]},
        "greenhouse": {"base": 1, "sensitivity": 4, "max_delta_k": "none"},
        "ambience": {"ambient_light": {"color": [0.5, 0.25], "intensity": 0.8}}})");
    double spawn[3];
    dimension_spawn_get(record.get(), spawn);
    EXPECT_EQ(spawn[0], 1.5);
    EXPECT_EQ(spawn[1], 0.0) << "non-number elements read 0";
    EXPECT_EQ(spawn[2], -3.0);

    float color[3] = {9, 9, 9};
    float intensity = 9;
    dimension_ambient_light_get(record.get(), color, &intensity);
    // The two given elements are not used in part: the whole colour becomes 0, while the intensity
    // beside it is still read.
    EXPECT_EQ(color[0], 0.0f) << "a colour of fewer than three elements is ignored";
    EXPECT_EQ(color[2], 0.0f);
    EXPECT_FLOAT_EQ(intensity, 0.8f);

    dimension_pollution_t pollution;
    ASSERT_TRUE(dimension_pollution_get(record.get(), &pollution));
    EXPECT_EQ(pollution.increase, 0.5f);
    EXPECT_EQ(pollution.decay, 0.0f);
    EXPECT_EQ(pollution.threshold, 100.0f);
    // The fourth element does not invalidate the colour; the first three are taken.
    EXPECT_EQ(pollution.has_color, 1);
    EXPECT_FLOAT_EQ(pollution.color[2], 0.3f);

    dimension_greenhouse_t greenhouse;
    ASSERT_TRUE(dimension_greenhouse_get(record.get(), &greenhouse));
    EXPECT_EQ(greenhouse.base, 1.0f);
    EXPECT_EQ(greenhouse.increase, 0.0f);
    EXPECT_EQ(greenhouse.sensitivity, 4.0f);
    // Text in place of a number reads 0, which climate_greenhouse_delta_k treats as no cap on the
    // rise.
    EXPECT_EQ(greenhouse.max_delta_k, 0.0f);

    // Sections of the wrong type, and a spawn with only two elements.
    DimensionRecord odd(R"({"spawn": [1, 2], "pollution": 5, "greenhouse": [1],
        "ambience": {"ambient_light": {"color": [1, 0.5, 0.25]}}})");
    // Set to junk again, because a short spawn is rejected as a whole: the valid 1 in front must
    // not be read, and 0 must be written.
    spawn[0] = 9;
    dimension_spawn_get(odd.get(), spawn);
    EXPECT_EQ(spawn[0], 0.0);
    // The struct still holds the figures of the first record, so the zeros below show that a
    // failed read clears them.
    EXPECT_FALSE(dimension_pollution_get(odd.get(), &pollution));
    EXPECT_EQ(pollution.threshold, 0.0f);
    EXPECT_EQ(pollution.has_color, 0);
    EXPECT_FALSE(dimension_greenhouse_get(odd.get(), &greenhouse));
    EXPECT_EQ(greenhouse.base, 0.0f);
    dimension_ambient_light_get(odd.get(), color, &intensity);
    EXPECT_EQ(color[1], 0.5f);
    EXPECT_EQ(intensity, 0.0f) << "a light without intensity gives none";
}

class DimensionOverrides : public ClimateFixture {
protected:
    // The files have to exist before start() reads the folder, and block ids can be looked up only
    // after that. Only x:air is listed in the base:atmosphere tag, so steam and stone serve as
    // blocks without it.
    void SetUp() override {
        ClimateFixture::SetUp();
        write("x/blocks/air.json", "{}");
        write("x/blocks/steam.json", "{}");
        write("x/blocks/stone.json", "{}");
        write("base/tags/blocks/atmosphere.json", R"({"values": ["x:air"]})");
        start();
        air_ = blocks_id_get("x:air");
        steam_ = blocks_id_get("x:steam");
        stone_ = blocks_id_get("x:stone");
        // Id 0 means no block, so the tests would be meaningless if a lookup returned it; the
        // fatal assertion keeps the test body from running.
        ASSERT_NE(air_, 0);
        ASSERT_NE(stone_, 0);
    }
    uint16_t air_ = 0, steam_ = 0, stone_ = 0;
};

TEST_F(DimensionOverrides, EmptyBlockAndItsAtmosphereFlag) {
    EXPECT_EQ(dimension_empty_get(3), 0);
    // Setting the empty block also settles the atmosphere flag, which tells whether that block
    // carries the base:atmosphere tag.
    dimension_empty_set(3, air_);
    EXPECT_EQ(dimension_empty_get(3), air_);
    EXPECT_TRUE(dimension_atmosphere_get(3));
    EXPECT_EQ(dimension_empty_get(4), 0) << "dimensions are independent";
    dimension_empty_set(4, stone_);
    EXPECT_FALSE(dimension_atmosphere_get(4)) << "stone does not carry base:atmosphere";
    // Id 0 unsets the empty block, and the flag has to go with it.
    dimension_empty_set(3, 0);
    EXPECT_FALSE(dimension_atmosphere_get(3));

    // Set again, since the table below needs air as the empty block of dimension 3.
    dimension_empty_set(3, air_);
    // Block 0 is empty in any phase. The dimension's own empty block counts only as a gas, so
    // liquid or solid air is matter. Steam is a gas too, but it is not the block chosen for this
    // dimension.
    const struct {
        uint16_t block;
        uint32_t phase;
        bool empty;
    } cases[] = {
        {0, BLOCK_PHASE_SOLID, true},     {0, BLOCK_PHASE_LIQUID, true},     {0, BLOCK_PHASE_GAS, true},
        {air_, BLOCK_PHASE_GAS, true},    {air_, BLOCK_PHASE_LIQUID, false}, {air_, BLOCK_PHASE_SOLID, false},
        {steam_, BLOCK_PHASE_GAS, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dimension_is_empty(3, c.block, c.phase), c.empty) << c.block << " phase " << c.phase;
    }
    EXPECT_FALSE(dimension_is_empty(5, air_, BLOCK_PHASE_GAS)) << "another dimension has no empty block set";

    // Dimension numbers beyond the table are ignored and read as unset.
    dimension_empty_set(64, air_);
    EXPECT_EQ(dimension_empty_get(64), 0);
    EXPECT_FALSE(dimension_atmosphere_get(64));
    // Block 0 needs no table entry, so it is empty even for a number outside the table; air is
    // not, as nothing was stored for it.
    EXPECT_TRUE(dimension_is_empty(64, 0, BLOCK_PHASE_SOLID));
    EXPECT_FALSE(dimension_is_empty(64, air_, BLOCK_PHASE_GAS));

    dimension_empty_reset();
    EXPECT_EQ(dimension_empty_get(3), 0);
    EXPECT_FALSE(dimension_atmosphere_get(3));
}

TEST(DimensionCycle, AnnouncedDayAndYearLengths) {
    // There is no fixture here, so the test relies on a clear table at the start and clears it
    // again at the end.
    EXPECT_EQ(dimension_cycle_day_length_get(2), 0u);
    dimension_cycle_set(2, 2400, 12);
    EXPECT_EQ(dimension_cycle_day_length_get(2), 2400u);
    EXPECT_EQ(dimension_cycle_year_length_get(2), 12u);
    // Both lengths were positive before, so this also shows that a negative one overwrites them
    // instead of being ignored.
    dimension_cycle_set(2, -5, -1);
    EXPECT_EQ(dimension_cycle_day_length_get(2), 0u) << "a negative day length is stored as 0";
    EXPECT_EQ(dimension_cycle_year_length_get(2), 0u);
    // 2^40 does not fit 32 bits and is held at the maximum. A plain cast would keep only the low
    // 32 bits, which are all 0, and the day would read as unset.
    dimension_cycle_set(2, int64_t{1} << 40, 3);
    EXPECT_EQ(dimension_cycle_day_length_get(2), UINT32_MAX);
    dimension_cycle_set(63, 100, 1);
    EXPECT_EQ(dimension_cycle_day_length_get(63), 100u);
    // One past the last slot: the set is dropped and both lengths read 0.
    dimension_cycle_set(64, 100, 1);
    EXPECT_EQ(dimension_cycle_day_length_get(64), 0u);
    EXPECT_EQ(dimension_cycle_year_length_get(64), 0u);
    // This reset covers the cycle lengths as well as the empty blocks, up to the last dimension.
    dimension_empty_reset();
    EXPECT_EQ(dimension_cycle_day_length_get(2), 0u);
    EXPECT_EQ(dimension_cycle_day_length_get(63), 0u);
}

} // namespace
