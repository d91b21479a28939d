/*
 * Tests the climate and weather registries from start to shutdown: how JSON documents become
 * definition records, which defaults fill the gaps, how ids and indices resolve, and what rescans
 * do to records already handed out. The fixture brings up the services below the registries. A
 * test that needs documents loads a folder first, calls start(), looks records up by id or index,
 * and calls reload() after it changes files. Index 0 runs through it all: it stands for the
 * default climate or the clear weather, and it is also the answer for an unknown id.
 */
#include "content/climates.h"

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/reclaim.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bounds expected where a document gives no limit. Most checks against them use exact equality, so
// these two must be the very floats that the registries store as defaults.
constexpr float RANGE_MIN = -1e30f;
constexpr float RANGE_MAX = 1e30f;

// The event bus, interned strings and the asset store; the registries set is started by start().
class ClimatesTest : public ::testing::Test {
protected:
    // Interning, the event bus and the asset store come up in this order, and TearDown takes them
    // down in reverse. The registries are left out so that a test can load folders or add a
    // listener before their first scan. A fatal failure here makes gtest skip the test body, but
    // TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(assets_init(), nullptr);
    }
    // The registries stop first, while the assets, events and interned strings they use are still
    // up. The four checks then require that both registry pointers and both default asset pointers
    // are back to null, so that nothing carries over into the next test.
    void TearDown() override {
        registries_shutdown(nullptr);
        EXPECT_EQ(climates_registry_get(), nullptr);
        EXPECT_EQ(weather_registry_get(), nullptr);
        EXPECT_EQ(g_climate_default_asset.load(), nullptr);
        EXPECT_EQ(g_weather_clear_asset.load(), nullptr);
        assets_shutdown(assets_get());
        events_shutdown();
        intern_shutdown();
    }

    // The numbers and ids expected in the tests that call start_with_data() are those of the JSON
    // documents in this folder, so a change to a document there needs the matching change here.
    static std::string data_folder() { return test_data_dir() + "/content/climates"; }

    // An ASSERT that fails in here returns from start() only, and the calling test goes on with
    // its next line.
    static void start() {
        ASSERT_NE(registries_init(), nullptr);
        ASSERT_NE(climates_registry_get(), nullptr);
        ASSERT_NE(weather_registry_get(), nullptr);
        events_flush(); // a rescan for the load that came before is delivered now
    }

    // Loads the test data and starts the registries, returning what was logged meanwhile.
    static std::string start_with_data() {
        // Capturing begins before the load, so the returned text covers the load, the first scan
        // and the rescan that start() flushes. The load is checked with EXPECT because gtest's
        // ASSERT macros need a function that returns void.
        log_capture_begin();
        EXPECT_TRUE(assets_folder_load(data_folder().c_str()));
        start();
        return log_capture_end();
    }

    // The rescan is driven by an event that waits in the bus, so the flush is what brings the
    // registries up to date. Without it a test would still read the old definitions after the
    // files had changed.
    static void reload() {
        ASSERT_TRUE(assets_reload());
        events_flush();
    }

    // Looks up an id that must have an index of its own. Index 0 counts as a failure, so this
    // can't be used for "base:climates/default", whose id resolves to 0 by design. After a failure
    // the caller still gets the default record for index 0, so it can go on reading fields.
    static const climate_def_t *climate(const char *id) {
        const uint16_t index = climates_id_get(id);
        EXPECT_NE(index, 0) << id;
        return climates_def_by_id(index);
    }

    // The same lookup for weather. "base:weather/clear" resolves to 0 and so has to be fetched
    // with weather_def_get instead.
    static const weather_def_t *weather(const char *id) {
        const uint16_t index = weather_id_get(id);
        EXPECT_NE(index, 0) << id;
        return weather_def_by_id(index);
    }
};

// Reads three floats, so rgb must point to at least that many. EXPECT_FLOAT_EQ allows a few units
// in the last place, which covers decimals such as 0.6 that have no exact binary form.
void expect_rgb(const float *rgb, float r, float g, float b, const char *what) {
    EXPECT_FLOAT_EQ(rgb[0], r) << what;
    EXPECT_FLOAT_EQ(rgb[1], g) << what;
    EXPECT_FLOAT_EQ(rgb[2], b) << what;
}

// The fields every climate has when its document sets nothing.
void expect_climate_defaults(const climate_def_t *def, const char *what) {
    // Used both for loaded documents and for the built-in climate, which ties the two to the same
    // defaults. The id is not checked, as it differs from record to record. The comparisons are
    // exact because the defaults are constants and not results of arithmetic.
    EXPECT_EQ(def->name, nullptr) << what;
    EXPECT_EQ(def->description, nullptr) << what;
    EXPECT_EQ(def->shader, nullptr) << what;
    EXPECT_EQ(def->has_fog_density, 0) << what;
    EXPECT_EQ(def->has_fog_color, 0) << what;
    EXPECT_EQ(def->has_atmosphere_color, 0) << what;
    EXPECT_EQ(def->has_cloud_coverage, 0) << what;
    EXPECT_EQ(def->cloud_shader, nullptr) << what;
    EXPECT_EQ(def->temperature_offset, 0.0f) << what;
    EXPECT_EQ(def->ambience_sounds.fire, nullptr) << what;
    for (uint32_t band = 0; band < AMBIENCE_BAND_COUNT; ++band) {
        EXPECT_EQ(ambience_sounds_leaf(&def->ambience_sounds, band, AMBIENCE_TIME_ANY), nullptr) << what;
    }
    EXPECT_EQ(def->foliage_colors, nullptr) << what;
    EXPECT_EQ(def->foliage_color_count, 0u) << what;
    EXPECT_EQ(def->has_default_foliage_color, 0) << what;
    EXPECT_EQ(def->selection_priority, 0) << what;
    EXPECT_EQ(def->rarity, 1.0f) << what;
    EXPECT_EQ(def->min_cell_radius, 1) << what;
    // An unset noise range must be open on both sides in each channel, so that a climate without a
    // noise target is not tied to any part of the noise space.
    for (uint32_t channel = 0; channel < CLIMATE_NOISE_COUNT; ++channel) {
        EXPECT_EQ(def->noise_min[channel], RANGE_MIN) << what << " channel " << channel;
        EXPECT_EQ(def->noise_max[channel], RANGE_MAX) << what << " channel " << channel;
    }
    EXPECT_EQ(def->clear_weight, 100.0f) << what;
    EXPECT_EQ(def->weather_events, nullptr) << what;
    EXPECT_EQ(def->weather_event_count, 0u) << what;
}

TEST_F(ClimatesTest, ClimateReadsNamesAmbienceFoliageSelectionNoiseAndWeatherEvents) {
    start_with_data();
    const climate_def_t *def = climate("base:climates/temperate");
    ASSERT_NE(def, nullptr);
    // intern_get gives one pointer for equal text, and EXPECT_EQ on two const char pointers
    // compares addresses. The string checks in these tests therefore also prove that the field
    // holds the interned string and not a copy of it.
    EXPECT_EQ(def->id, intern_get("base:climates/temperate"));
    EXPECT_EQ(def, climates_def_get("base:climates/temperate"));
    EXPECT_EQ(def->name, intern_get("base:climates.temperate")) << "a short locale key takes the namespace";
    EXPECT_EQ(def->description, intern_get("other:climates.temperate.desc")) << "a full key stays";
    EXPECT_EQ(def->shader, intern_get("base:shaders/temperate"));

    // The flag tells a value that was given from one that is absent, since the value alone can't:
    // the built-in clear weather sets has_cloud_coverage to 1 with a coverage of 0.
    EXPECT_EQ(def->has_fog_density, 1);
    EXPECT_FLOAT_EQ(def->fog_density, 0.25f);
    EXPECT_EQ(def->has_fog_color, 1);
    expect_rgb(def->fog_color, 0.5f, 0.6f, 0.7f, "fog colour: only the first three elements");
    EXPECT_EQ(def->has_atmosphere_color, 1);
    expect_rgb(def->atmosphere_color, 1.0f, 0.0f, 0.5f, "atmosphere: a non-number element reads 0");
    EXPECT_EQ(def->has_cloud_coverage, 1);
    EXPECT_FLOAT_EQ(def->cloud_coverage, 0.4f);
    EXPECT_EQ(def->cloud_shader, intern_get("base:shaders/clouds"));
    EXPECT_FLOAT_EQ(def->temperature_offset, -3.5f);

    EXPECT_EQ(def->ambience_sounds.fire, intern_get("base:ambience/fire"));
    const ambience_entry_t *day =
        ambience_sounds_leaf(&def->ambience_sounds, AMBIENCE_BAND_HIGH_ALTITUDE, AMBIENCE_TIME_DAY);
    // ASSERT rather than EXPECT, because the lines below dereference the entry. The count checks
    // before indexed reads are fatal for the same reason.
    ASSERT_NE(day, nullptr);
    EXPECT_EQ(day->loop, intern_get("base:ambience/birds"));
    ASSERT_EQ(day->music.count, 2);
    EXPECT_EQ(day->music.ids[1], intern_get("base:music/b"));
    const ambience_entry_t *deep =
        ambience_sounds_leaf(&def->ambience_sounds, AMBIENCE_BAND_DEEP_UNDERGROUND, AMBIENCE_TIME_NIGHT);
    ASSERT_NE(deep, nullptr);
    ASSERT_EQ(deep->effects.count, 1);
    EXPECT_EQ(deep->effects.ids[0], intern_get("base:ambience/drip"));

    // Named colours in document order; "*" is the default; values that do not parse take no place.
    ASSERT_EQ(def->foliage_color_count, 3u);
    // A colour is one integer with the hex digits of its text, red in the high byte: "#00ff00" is
    // 0x00FF00. The index of each entry shows that a skipped value leaves no gap between its
    // neighbours.
    EXPECT_EQ(def->foliage_colors[0].name, intern_get("grass"));
    EXPECT_EQ(def->foliage_colors[0].color, 0x6A9F3Cu);
    EXPECT_EQ(def->foliage_colors[1].name, intern_get("leaves"));
    EXPECT_EQ(def->foliage_colors[1].color, 0x44CC88u);
    EXPECT_EQ(def->foliage_colors[2].name, intern_get("grass_again"));
    EXPECT_EQ(def->foliage_colors[2].color, 0x010203u);
    EXPECT_EQ(def->has_default_foliage_color, 1);
    EXPECT_EQ(def->default_foliage_color, 0x778899u);

    EXPECT_EQ(def->selection_priority, 7) << "truncated";
    EXPECT_FLOAT_EQ(def->rarity, 0.5f);
    EXPECT_EQ(def->min_cell_radius, 3) << "truncated";

    // Each channel takes what its range gives; a missing bound or a channel that is not a range keeps the
    // default.
    const float expect_min[CLIMATE_NOISE_COUNT] = {-0.5f, 0.1f, RANGE_MIN, RANGE_MIN};
    // Read the two arrays by column: channel 0 runs from -0.5 to 0.5, channel 1 from 0.1 with no
    // upper limit, channel 2 up to 0.8 with no lower limit, and channel 3 keeps both defaults.
    const float expect_max[CLIMATE_NOISE_COUNT] = {0.5f, RANGE_MAX, 0.8f, RANGE_MAX};
    for (uint32_t channel = 0; channel < CLIMATE_NOISE_COUNT; ++channel) {
        EXPECT_FLOAT_EQ(def->noise_min[channel], expect_min[channel]) << channel;
        EXPECT_FLOAT_EQ(def->noise_max[channel], expect_max[channel]) << channel;
    }

    // Events without a string "feature", and elements that are not objects, are skipped.
    EXPECT_FLOAT_EQ(def->clear_weight, 40.0f);
    ASSERT_EQ(def->weather_event_count, 2u);
    // The first event mixes given and missing bounds. Each bound falls back by itself: humidity
    // has only a minimum of 0.6, pollution only a maximum of 0.2, and the other side of each stays
    // open.
    const climate_weather_event_t &rain = def->weather_events[0];
    EXPECT_EQ(rain.weather, intern_get("base:weather/rain"));
    EXPECT_FLOAT_EQ(rain.weight, 12.5f);
    ASSERT_EQ(rain.season_count, 2u);
    EXPECT_EQ(rain.seasons[0], intern_get("base:spring"));
    EXPECT_EQ(rain.seasons[1], intern_get("base:autumn"));
    EXPECT_FLOAT_EQ(rain.temperature_min, 275.0f);
    EXPECT_FLOAT_EQ(rain.temperature_max, 305.0f);
    EXPECT_FLOAT_EQ(rain.humidity_min, 0.6f);
    EXPECT_EQ(rain.humidity_max, RANGE_MAX);
    EXPECT_EQ(rain.pollution_min, RANGE_MIN);
    EXPECT_FLOAT_EQ(rain.pollution_max, 0.2f);
    // The second event covers the fallbacks: weight 1, open ranges, and null seasons with a count
    // of 0, which means that no season is ruled out.
    const climate_weather_event_t &storm = def->weather_events[1];
    EXPECT_EQ(storm.weather, intern_get("base:weather/storm"));
    EXPECT_EQ(storm.weight, 1.0f) << "a weight that is not a number";
    EXPECT_EQ(storm.seasons, nullptr) << "seasons that are not an array: any season";
    EXPECT_EQ(storm.season_count, 0u);
    EXPECT_EQ(storm.temperature_min, RANGE_MIN);
    EXPECT_EQ(storm.temperature_max, RANGE_MAX);
    EXPECT_EQ(storm.humidity_min, RANGE_MIN);
    EXPECT_EQ(storm.pollution_max, RANGE_MAX);

    // A document from another namespace. A short key that was completed with a fixed "base:"
    // instead of the namespace of the document's own id would fail here.
    const climate_def_t *other = climate("ns:climates/other");
    EXPECT_EQ(other->name, intern_get("ns:climates.other"));
    EXPECT_EQ(other->description, intern_get("ns:desc"));
}

TEST_F(ClimatesTest, ClimateKeysThatAreAbsentOrOfTheWrongTypeTakeTheirDefaults) {
    const std::string log = start_with_data();
    // A wrong type costs only the key that has it, so no document in the test data may be reported
    // as unparsable. Only a root that is not an object is refused, as the rescan test shows.
    EXPECT_EQ(log.find("Failed to parse"), std::string::npos) << "lenient reading rejects no document:\n" << log;
    // bare: {}; wrong_types: every key of a wrong type (a fog colour of two numbers, a minimum cell radius
    // of 0, events given as an object); nested_noise: "noise_target" inside "selection" is not read and a
    // negative minimum cell radius keeps 1.
    for (const char *id : {"base:climates/bare", "base:climates/wrong_types", "base:climates/nested_noise",
                           "base:climates/bad_string_foliage"}) {
        // climate() fails on index 0, so an id that was never registered can't slip through by way
        // of the default record.
        expect_climate_defaults(climate(id), id);
    }

    // "*" is kept in the default colour fields and not in the named list, hence a count of 0 along
    // with a default. A plain string in place of the object ends up in the same state.
    const climate_def_t *star = climate("base:climates/star_only");
    EXPECT_EQ(star->foliage_color_count, 0u);
    EXPECT_EQ(star->has_default_foliage_color, 1);
    EXPECT_EQ(star->default_foliage_color, 0x123456u);
    const climate_def_t *string = climate("base:climates/string_foliage");
    EXPECT_EQ(string->foliage_color_count, 0u);
    EXPECT_EQ(string->has_default_foliage_color, 1);
    EXPECT_EQ(string->default_foliage_color, 0xAABBCCu);

    // Truncation and rounding down differ only below zero: -2.7 becomes -2 by truncation but would
    // become -3 with floor.
    EXPECT_EQ(climate("base:climates/deep/cave")->selection_priority, -2) << "truncated toward zero";
}

TEST_F(ClimatesTest, OnlyJsonAssetsInsideTheTwoFoldersAreDefinitions) {
    start_with_data();
    // base: temperate, bare, wrong_types, nested_noise, star_only, string_foliage, bad_string_foliage,
    // default, deep/cave; ns: other.
    EXPECT_EQ(registry_count(climates_registry_get()), 10u);
    // The seven are rain, storm, defaults, unknown_only, negative, bare and clear. A new document
    // in the test data changes this count or the one above.
    EXPECT_EQ(registry_count(weather_registry_get()), 7u);
    // Three near misses: the folder's own name, an asset inside the folder that is not JSON, and a
    // folder whose name merely begins with "weather". registry_index_get is used because
    // climates_id_get answers 0 for an unknown id, which looks the same as the default climate.
    EXPECT_EQ(registry_index_get(climates_registry_get(), "base:climates"), REGISTRY_INDEX_INVALID);
    EXPECT_EQ(registry_index_get(climates_registry_get(), "base:climates/readme"), REGISTRY_INDEX_INVALID);
    EXPECT_EQ(registry_index_get(weather_registry_get(), "base:weathers/fog"), REGISTRY_INDEX_INVALID);
    EXPECT_STREQ(registry_type_name(climates_registry_get()), "climate");
    EXPECT_STREQ(registry_type_name(weather_registry_get()), "weather");
    // The registries set must hand out the same two objects by type name, so code that only knows
    // the name "climate" reaches the registry tested here.
    EXPECT_EQ(registries_instance_get()->get("climate"), climates_registry_get());
    EXPECT_EQ(registries_instance_get()->get("weather"), weather_registry_get());
}

TEST_F(ClimatesTest, WeatherReadsEveryKeyAndAllEightEffectTypes) {
    start_with_data();
    const weather_def_t *def = weather("base:weather/rain");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def, weather_def_get("base:weather/rain"));
    EXPECT_EQ(def->id, intern_get("base:weather/rain"));
    EXPECT_EQ(def->name, intern_get("base:weather.rain"));
    EXPECT_EQ(def->description, intern_get("base:weather.rain.desc"));
    EXPECT_EQ(def->shader, intern_get("base:shaders/rain"));
    EXPECT_EQ(def->has_shader_intensity, 1);
    EXPECT_FLOAT_EQ(def->shader_intensity, 0.75f);
    EXPECT_EQ(def->has_atmosphere_color, 1);
    expect_rgb(def->atmosphere_color, 0.3f, 0.35f, 0.4f, "atmosphere");
    EXPECT_EQ(def->has_ambient_light_color, 1);
    expect_rgb(def->ambient_light_color, 0.2f, 0.25f, 0.3f, "ambient light");
    EXPECT_FLOAT_EQ(def->ambient_light_intensity, 0.6f);
    EXPECT_FLOAT_EQ(def->fog_density_multiplier, 2.5f);
    // Each row pairs a flag with its value and a name, so that a failure in the shared loop still
    // says which field was wrong.
    const struct {
        uint8_t has;
        float value;
        float expect;
        const char *what;
    } numbers[] = {
        {def->has_fog_density, def->fog_density, 0.05f, "fog density"},
        {def->has_cloud_coverage, def->cloud_coverage, 0.9f, "cloud coverage"},
        {def->has_cloud_height, def->cloud_height, 180.0f, "cloud height"},
        {def->has_cloud_thickness, def->cloud_thickness, 40.0f, "cloud thickness"},
        {def->has_cloud_density, def->cloud_density, 0.8f, "cloud density"},
    };
    for (const auto &n : numbers) {
        EXPECT_EQ(n.has, 1) << n.what;
        EXPECT_FLOAT_EQ(n.value, n.expect) << n.what;
    }
    EXPECT_EQ(def->duration_min, 1200u) << "truncated";
    EXPECT_EQ(def->duration_max, 6000u);
    EXPECT_EQ(def->has_precipitation, 1);

    ASSERT_EQ(def->effect_count, WEATHER_EFFECT_TYPE_COUNT);
    // The document lists the eight types in the order of the enum, so comparing type with the
    // position checks both the mapping of type names and the order. The reads below rely on it:
    // each takes the member that belongs to the type at that index.
    for (uint32_t i = 0; i < WEATHER_EFFECT_TYPE_COUNT; ++i) {
        EXPECT_EQ(def->effects[i].type, i) << "effects keep document order";
    }
    const weather_effect_t *e = def->effects;
    EXPECT_EQ(e[0].precipitation.substance, intern_get("base:water")) << "\"liquid\" wins over \"block\"";
    EXPECT_FLOAT_EQ(e[0].precipitation.intensity, 0.7f);
    EXPECT_EQ(e[1].precipitation.substance, intern_get("base:snow"));
    EXPECT_FLOAT_EQ(e[1].precipitation.intensity, 0.3f);
    EXPECT_EQ(e[2].sound.sound, intern_get("base:weather/rain_loop"));
    EXPECT_FLOAT_EQ(e[2].sound.volume, 0.8f);
    EXPECT_EQ(e[2].sound.loop, 1);
    EXPECT_EQ(e[3].particle.particle, intern_get("base:particles/splash"));
    EXPECT_FLOAT_EQ(e[3].particle.emission_rate, 40.0f);
    EXPECT_FLOAT_EQ(e[3].particle.lifetime, 1.5f);
    EXPECT_FLOAT_EQ(e[4].environment.wind_multiplier, 1.8f);
    EXPECT_FLOAT_EQ(e[4].environment.temperature_delta_k, -4.0f);
    EXPECT_FLOAT_EQ(e[4].environment.humidity_delta, 0.3f);
    // The count is that of the strings kept, not of the elements in the document, and the kept
    // ones move together so that indices 0 and 1 are both filled.
    ASSERT_EQ(e[5].actions.action_count, 2u) << "only the string elements";
    EXPECT_EQ(e[5].actions.actions[0], intern_get("base:extinguish"));
    EXPECT_EQ(e[5].actions.actions[1], intern_get("base:fill_cauldron"));
    EXPECT_FLOAT_EQ(e[5].actions.chance, 0.25f);
    EXPECT_FLOAT_EQ(e[6].evaporation.multiplier, 0.1f);
    expect_rgb(e[7].lightning.color, 1.0f, 0.5f, 0.25f, "lightning");
    EXPECT_FLOAT_EQ(e[7].lightning.intensity, 2.0f);
    EXPECT_FLOAT_EQ(e[7].lightning.chance, 0.1f);
    EXPECT_EQ(e[7].lightning.sound, intern_get("base:weather/thunder"));
}

TEST_F(ClimatesTest, WeatherEffectsTakeDefaultsAndSkipWhatTheyCannotUse) {
    const std::string log = start_with_data();
    const weather_def_t *def = weather("base:weather/defaults");
    // Skipped: precipitation without a string "liquid" or "block", a "type" that is not a string, an
    // element that is not an object, an object without "type".
    ASSERT_EQ(def->effect_count, 9u);
    // The flag follows from the effects that were kept: it is 1 here because of the precipitation
    // at index 0, and 0 for unknown_only below, where no effect survives.
    EXPECT_EQ(def->has_precipitation, 1);
    // Skipped elements take no place in the array, so the indices count only usable effects and
    // don't match the positions in the document.
    const weather_effect_t *e = def->effects;
    EXPECT_EQ(e[0].type, WEATHER_EFFECT_LIQUID_PRECIPITATION);
    EXPECT_EQ(e[0].precipitation.substance, intern_get("base:mud")) << "a \"liquid\" that is no string";
    EXPECT_EQ(e[0].precipitation.intensity, 1.0f);
    EXPECT_EQ(e[1].type, WEATHER_EFFECT_SOUND);
    EXPECT_EQ(e[1].sound.sound, nullptr);
    EXPECT_EQ(e[1].sound.volume, 1.0f);
    EXPECT_EQ(e[1].sound.loop, 0);
    EXPECT_EQ(e[2].type, WEATHER_EFFECT_PARTICLE);
    EXPECT_EQ(e[2].particle.particle, nullptr);
    EXPECT_EQ(e[2].particle.emission_rate, 0.0f);
    EXPECT_EQ(e[2].particle.lifetime, 0.0f);
    EXPECT_EQ(e[3].type, WEATHER_EFFECT_ENVIRONMENTAL);
    // Neutral values: multiplying by 1 and adding 0 change nothing, so an effect that leaves a key
    // out has no influence through it.
    EXPECT_EQ(e[3].environment.wind_multiplier, 1.0f);
    EXPECT_EQ(e[3].environment.temperature_delta_k, 0.0f);
    EXPECT_EQ(e[3].environment.humidity_delta, 0.0f);
    EXPECT_EQ(e[4].type, WEATHER_EFFECT_ACTIONS);
    EXPECT_EQ(e[4].actions.actions, nullptr);
    EXPECT_EQ(e[4].actions.action_count, 0u);
    EXPECT_EQ(e[4].actions.chance, 1.0f);
    EXPECT_EQ(e[5].type, WEATHER_EFFECT_EVAPORATION);
    EXPECT_EQ(e[5].evaporation.multiplier, 1.0f);
    EXPECT_EQ(e[6].type, WEATHER_EFFECT_LIGHTNING);
    // An array that is too short is refused as a whole and the default colour stays; it is not
    // padded with zeros. That differs from an array of full length with one bad element, where
    // only that element reads 0, as in the temperate climate's atmosphere.
    expect_rgb(e[6].lightning.color, 0.85f, 0.9f, 1.0f, "a colour of two numbers");
    EXPECT_EQ(e[6].lightning.intensity, 1.0f);
    EXPECT_FLOAT_EQ(e[6].lightning.chance, 0.02f);
    EXPECT_EQ(e[6].lightning.sound, nullptr);
    // The last two effects repeat types seen above, at indices 1 and 4. There the keys are
    // missing, here they have unusable values, and both must end in the same defaults.
    EXPECT_EQ(e[7].type, WEATHER_EFFECT_SOUND);
    EXPECT_EQ(e[7].sound.sound, nullptr);
    EXPECT_EQ(e[7].sound.volume, 1.0f);
    EXPECT_EQ(e[7].sound.loop, 0) << "only true loops";
    EXPECT_EQ(e[8].type, WEATHER_EFFECT_ACTIONS);
    EXPECT_EQ(e[8].actions.action_count, 0u) << "actions that are not an array";
    EXPECT_EQ(e[8].actions.chance, 1.0f);

    // An unknown type is named in a warning and leaves no effect behind.
    const weather_def_t *unknown = weather("base:weather/unknown_only");
    // The weather itself is still registered: an effect type that nobody knows drops the effect
    // and not the document around it.
    EXPECT_EQ(unknown->effect_count, 0u);
    EXPECT_EQ(unknown->has_precipitation, 0);
    EXPECT_NE(log.find("[W][Climates] Unknown weather effect type 'meteor_shower' in 'base:weather/unknown_only'"),
              std::string::npos)
        << log;
}

TEST_F(ClimatesTest, WeatherDurationsAmbientLightAndDefaults) {
    start_with_data();
    const weather_def_t *storm = weather("base:weather/storm");
    EXPECT_EQ(storm->duration_min, 600u);
    // The order of the two limits is restored by lifting the maximum and not by lowering the
    // minimum, so duration_min <= duration_max holds for whoever picks a length between them.
    EXPECT_EQ(storm->duration_max, 600u) << "the maximum is raised to the minimum";
    EXPECT_EQ(storm->has_ambient_light_color, 0);
    // The intensity has three outcomes: the number when there is one (0.6 for rain), 1 for an
    // object without a number, and 0 when there is no ambient light object at all, as for bare
    // below.
    EXPECT_EQ(storm->ambient_light_intensity, 1.0f) << "an ambient light without a numeric intensity";
    expect_rgb(storm->ambient_light_color, 0, 0, 0, "no colour given");
    EXPECT_EQ(storm->fog_density_multiplier, 1.0f);

    const weather_def_t *negative = weather("base:weather/negative");
    EXPECT_EQ(negative->duration_min, 0u);
    EXPECT_EQ(negative->duration_max, UINT32_MAX);

    const weather_def_t *bare = weather("base:weather/bare");
    EXPECT_EQ(bare->name, nullptr);
    EXPECT_EQ(bare->shader, nullptr);
    EXPECT_EQ(bare->has_shader_intensity, 0);
    EXPECT_EQ(bare->has_atmosphere_color, 0);
    EXPECT_EQ(bare->ambient_light_intensity, 0.0f) << "an ambient light that is not an object";
    EXPECT_EQ(bare->fog_density_multiplier, 1.0f);
    // The flags can't be negative, so a sum of 0 means that all five are 0.
    EXPECT_EQ(bare->has_fog_density + bare->has_cloud_coverage + bare->has_cloud_height + bare->has_cloud_thickness +
                  bare->has_cloud_density,
              0);
    EXPECT_EQ(bare->duration_min, 0u);
    EXPECT_EQ(bare->duration_max, 0u);
    EXPECT_EQ(bare->effects, nullptr);
    EXPECT_EQ(bare->effect_count, 0u);
    EXPECT_EQ(bare->has_precipitation, 0);
}

// The built-in records answer for index 0, null, unknown ids and empty indices; after a shutdown too.
TEST_F(ClimatesTest, IndexZeroResolvesToTheBuiltInRecordsWithoutAssets) {
    start();
    // The first pass runs with registries that are up but empty, the second after the shutdown at
    // the end of the loop body. The same answers are expected both times, so callers need no check
    // for a running registry.
    for (int phase = 0; phase < 2; ++phase) {
        const climate_def_t *climate = climates_def_by_id(0);
        ASSERT_EQ(climate, &g_climate_default) << phase;
        EXPECT_EQ(climate->id, intern_get("base:climates/default"));
        expect_climate_defaults(climate, "built-in climate");
        EXPECT_EQ(climates_def_by_id(12345), climate);
        // 0x10000 has only bit 16 set, so its low 16 bits are 0 and it lands on the default. The
        // mask also keeps a large index from reaching outside the table.
        EXPECT_EQ(climates_def_by_id(0x10000), climate) << "only the low 16 bits count";
        EXPECT_EQ(climates_def_get(nullptr), climate);
        EXPECT_EQ(climates_def_get("base:climates/nowhere"), climate);
        EXPECT_EQ(climates_def_get("base:climates/default"), climate);
        EXPECT_EQ(climates_id_get(nullptr), 0);
        EXPECT_EQ(climates_id_get("base:climates/nowhere"), 0);
        // The default's own id gives 0 just as an unknown id does, so a result of 0 can't be used
        // to tell whether an id exists.
        EXPECT_EQ(climates_id_get("base:climates/default"), 0);

        const weather_def_t *clear = weather_def_by_id(0);
        ASSERT_EQ(clear, &g_weather_clear) << phase;
        EXPECT_EQ(clear->id, intern_get("base:weather/clear"));
        EXPECT_EQ(clear->has_cloud_coverage, 1);
        EXPECT_EQ(clear->cloud_coverage, 0.0f);
        EXPECT_EQ(clear->fog_density_multiplier, 1.0f);
        EXPECT_EQ(clear->has_precipitation, 0);
        EXPECT_EQ(clear->duration_min, 0u);
        EXPECT_EQ(clear->duration_max, 0u);
        ASSERT_EQ(clear->effect_count, 1u);
        EXPECT_EQ(clear->effects[0].type, WEATHER_EFFECT_EVAPORATION);
        EXPECT_EQ(clear->effects[0].evaporation.multiplier, 1.0f);
        EXPECT_EQ(weather_def_by_id(999), clear);
        EXPECT_EQ(weather_def_get(nullptr), clear);
        EXPECT_EQ(weather_def_get("base:weather/nowhere"), clear);
        EXPECT_EQ(weather_id_get("base:weather/clear"), 0);
        EXPECT_EQ(weather_id_get("base:weather/nowhere"), 0);

        // The built-in climate has no foliage colours, so nothing answers.
        uint32_t color = 0xDEAD;
        EXPECT_FALSE(climates_has_foliage_color(0));
        EXPECT_FALSE(climates_foliage_color(0, "grass", &color));
        // A lookup that finds nothing must leave the output alone, which the preset value makes
        // visible. A caller can therefore put its own fallback colour there beforehand.
        EXPECT_EQ(color, 0xDEADu);

        // The second pass calls this when the registries are already gone, and TearDown shuts the
        // whole set down once more, so a repeated shutdown has to be harmless.
        climate_registry_shutdown();
        EXPECT_EQ(climates_registry_get(), nullptr);
    }
}

TEST_F(ClimatesTest, LoadedDefaultAssetsAnswerForIndexZeroButKeepIndexZeroAsTheirId) {
    start_with_data();
    const climate_def_t *asset = climates_def_get("base:climates/default");
    // Rules out the built-in record first, as its id is the same text and the next check alone
    // could not tell the two apart.
    ASSERT_NE(asset, &g_climate_default);
    EXPECT_EQ(asset->id, intern_get("base:climates/default"));
    EXPECT_EQ(asset->rarity, 2.0f);
    EXPECT_EQ(asset->name, intern_get("base:climates.default"));
    EXPECT_EQ(g_climate_default_asset.load(), asset);
    // The id resolves to 0 even with an asset loaded. An index stored before the asset appeared
    // therefore stays right, and so does one stored after it is gone.
    EXPECT_EQ(climates_id_get("base:climates/default"), 0);
    EXPECT_EQ(climates_def_by_id(0), asset);
    EXPECT_EQ(climates_def_by_id(54321), asset) << "an empty index";
    EXPECT_EQ(climates_def_get("base:climates/nowhere"), asset);
    // The asset also sits at its own hashed index, like any other climate.
    const uint32_t own = registry_index_get(climates_registry_get(), "base:climates/default");
    // Only the raw registry lookup shows this second place. Both indices must lead to one and the
    // same record, not to two copies.
    ASSERT_NE(own, REGISTRY_INDEX_INVALID);
    EXPECT_NE(own, 0u);
    EXPECT_EQ(climates_def_by_id(own), asset);

    const weather_def_t *clear = weather_def_get("base:weather/clear");
    ASSERT_NE(clear, &g_weather_clear);
    EXPECT_EQ(g_weather_clear_asset.load(), clear);
    EXPECT_EQ(weather_id_get("base:weather/clear"), 0);
    EXPECT_EQ(weather_def_by_id(0), clear);
    EXPECT_FLOAT_EQ(clear->cloud_coverage, 0.1f);
    ASSERT_EQ(clear->effect_count, 1u);
    EXPECT_FLOAT_EQ(clear->effects[0].evaporation.multiplier, 1.5f);
    EXPECT_EQ(weather_def_get("base:weather/nowhere"), clear);
}

TEST_F(ClimatesTest, FoliageColoursFallBackToTheDefaultClimate) {
    start_with_data();
    const uint16_t temperate = climates_id_get("base:climates/temperate");
    const uint16_t star = climates_id_get("base:climates/star_only");
    const uint16_t string = climates_id_get("base:climates/string_foliage");
    const uint16_t bare = climates_id_get("base:climates/bare");
    // Taken from the registry because climates_id_get would give 0 here, and the last case below
    // is meant to test the hashed index.
    const uint16_t own_default =
        static_cast<uint16_t>(registry_index_get(climates_registry_get(), "base:climates/default"));
    const std::string grass_text = "grass"; // equal text, not the interned pointer
    // The search goes through the climate's named colours, its own "*", then the default climate's
    // named colours and its "*". The order shows in star with "grass": its own "*" gives 0x123456,
    // although the default climate has a named grass of 0x00FF00. For bare, which has no colours,
    // the same name goes on to 0x00FF00, and "fern" goes on to 0x0000FF.
    const struct {
        uint32_t index;
        const char *name;
        bool found;
        uint32_t color;
        const char *what;
    } cases[] = {
        {temperate, "grass", true, 0x6A9F3C, "a named entry"},
        {temperate, grass_text.c_str(), true, 0x6A9F3C, "a name matched by its text"},
        {temperate, "leaves", true, 0x44CC88, "the second named entry"},
        {temperate, "fern", true, 0x778899, "an unknown name takes the climate's \"*\""},
        {temperate, nullptr, true, 0x778899, "no name takes the climate's \"*\""},
        {star, "grass", true, 0x123456, "only \"*\": every name gets it"},
        {string, "leaves", true, 0xAABBCC, "a colour string is the default colour"},
        {bare, "grass", true, 0x00FF00, "the default climate's named entry"},
        {bare, "fern", true, 0x0000FF, "the default climate's \"*\""},
        {bare, nullptr, true, 0x0000FF, "no name: the default climate's \"*\""},
        {0, "grass", true, 0x00FF00, "index 0 is the default climate"},
        {54321, "fern", true, 0x0000FF, "an empty index is the default climate"},
        {own_default, "grass", true, 0x00FF00, "the default climate at its own index"},
    };
    for (const auto &c : cases) {
        // Preset afresh for each case, so that a colour left by the case before can't pass for a
        // result.
        uint32_t color = 0xDEAD;
        EXPECT_EQ(climates_foliage_color(c.index, c.name, &color), c.found) << c.what;
        EXPECT_EQ(color, c.found ? c.color : 0xDEADu) << c.what;
        EXPECT_TRUE(climates_has_foliage_color(c.index)) << c.what;
    }
    // Without a place for the result the call reports failure, even though temperate does have a
    // colour named grass.
    EXPECT_FALSE(climates_foliage_color(temperate, "grass", nullptr));
}

TEST_F(ClimatesTest, FoliageLookupsStopAtTheDefaultClimate) {
    // A default climate with named colours but no "*": a name it lacks finds nothing, for it and for a
    // climate without colours of its own.
    TempDir dir;
    // The first folder level is the namespace and the rest is the path without its extension, so
    // base/climates/plain.json becomes "base:climates/plain".
    std::filesystem::create_directories(dir.path() + "/base/climates");
    ASSERT_TRUE(test_write_text(dir.file("base/climates/default.json"), R"({"foliage_colors": {"grass": "#010101"}})"));
    ASSERT_TRUE(test_write_text(dir.file("base/climates/plain.json"), "{}"));
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
    start();
    const uint16_t plain = climates_id_get("base:climates/plain");
    ASSERT_NE(plain, 0);
    uint32_t color = 0;
    EXPECT_TRUE(climates_foliage_color(plain, "grass", &color));
    EXPECT_EQ(color, 0x010101u);
    EXPECT_FALSE(climates_foliage_color(plain, "fern", &color));
    EXPECT_FALSE(climates_foliage_color(plain, nullptr, &color));
    EXPECT_FALSE(climates_foliage_color(0, "fern", &color));
    // True although the lookup of "fern" has just failed: this call says that some colour can be
    // found, not that each name will find one.
    EXPECT_TRUE(climates_has_foliage_color(plain)) << "the default climate has a named entry";
    EXPECT_TRUE(climates_has_foliage_color(0));

    // Without any colours in the default climate, a climate without its own has none.
    ASSERT_TRUE(test_write_text(dir.file("base/climates/default.json"), "{}"));
    // The index in plain is used again after the rescan without a new lookup, which is sound
    // because an id keeps its index across rescans.
    reload();
    EXPECT_FALSE(climates_has_foliage_color(plain));
    EXPECT_FALSE(climates_has_foliage_color(0));
}

// Collects the type names from the ready events in the order of delivery, so the tests can check
// both how many came and which came first.
struct ReadyLog {
    std::vector<std::string> types;
};

TEST_F(ClimatesTest, RescansKeepIndicesKeepUnreadableDefinitionsAndFollowTheDefaults) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/a/climates");
    std::filesystem::create_directories(dir.path() + "/base/climates");
    std::filesystem::create_directories(dir.path() + "/base/weather");
    // Takes the path without ".json", so the names read like the ids: "a/climates/keep" is the
    // asset "a:climates/keep". An ASSERT that fails in the lambda leaves the lambda only.
    const auto write = [&](const std::string &name, const char *text) {
        ASSERT_TRUE(test_write_text(dir.file(name + ".json"), text));
    };
    write("a/climates/keep", R"({"selection": {"rarity": 3}})");
    write("a/climates/turns", R"({"selection": {"rarity": 4}})");
    write("a/climates/gone", "{}");
    write("base/weather/rain", R"({"duration": {"min": 10}})");
    write("base/weather/broken", R"({"duration": {"min": 20}})");
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));

    ReadyLog ready;
    // Added before start() so that the events of the first scan are seen too. The listener keeps a
    // pointer to the local ready, so it must be removed before that goes out of scope.
    const uint64_t listener = events_listen(
        events_type_register("registry:ready"),
        [](const event_t *event, void *user) {
            // The cast relies on the event type: the callback is tied to "registry:ready", whose
            // data is this payload. The filter on the name is needed because the event is shared
            // by registries of other types.
            const auto *payload = static_cast<const registry_event_ready_t *>(event->data);
            if (strcmp(payload->type_name, "climate") == 0 || strcmp(payload->type_name, "weather") == 0) {
                static_cast<ReadyLog *>(user)->types.emplace_back(payload->type_name);
            }
        },
        &ready);
    start();
    ASSERT_FALSE(ready.types.empty());

    const uint16_t keep = climates_id_get("a:climates/keep");
    const uint16_t turns = climates_id_get("a:climates/turns");
    const uint16_t gone = climates_id_get("a:climates/gone");
    const uint16_t rain = weather_id_get("base:weather/rain");
    const uint16_t broken = weather_id_get("base:weather/broken");
    for (uint16_t index : {keep, turns, gone, rain, broken}) {
        ASSERT_NE(index, 0);
    }
    // The records picked up here are read after later reloads: the read section keeps them allocated.
    reclaim_read_scope_t read;
    // Kept to compare addresses later: an untouched definition must be the same record after the
    // reload, and a replaced one a different record.
    const climate_def_t *keep_before = climates_def_by_id(keep);
    const climate_def_t *turns_before = climates_def_by_id(turns);
    const weather_def_t *broken_before = weather_def_by_id(broken);
    EXPECT_EQ(climates_def_by_id(0), &g_climate_default);

    // Roots that are not objects keep their previous definitions; the default assets appear; gone goes.
    write("a/climates/turns", "[1, 2]");
    // Both new roots are valid JSON, an array and a string, so what is refused here is the kind of
    // root and not broken syntax.
    write("base/weather/broken", "\"text\"");
    write("a/climates/keep", R"({"selection": {"rarity": 5}})");
    write("base/climates/default", R"({"selection": {"rarity": 6}})");
    write("base/weather/clear", R"({"duration": {"min": 30}})");
    std::filesystem::remove(dir.file("a/climates/gone.json"));
    // Drops what the start-up delivered, so the comparison after the reload sees exactly one event
    // for each registry, climate before weather.
    ready.types.clear();
    log_capture_begin();
    reload();
    const std::string log = log_capture_end();
    EXPECT_EQ(ready.types, (std::vector<std::string>{"climate", "weather"}));
    EXPECT_NE(log.find("[W][Climates] Failed to parse climate definition 'a:climates/turns'"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[W][Climates] Failed to parse weather definition 'base:weather/broken'"), std::string::npos)
        << log;

    EXPECT_EQ(climates_id_get("a:climates/turns"), turns);
    // The same address, not just equal values: the old record stays in its place and no default
    // takes over while the file is unreadable.
    EXPECT_EQ(climates_def_by_id(turns), turns_before) << "the unreadable asset keeps the old definition";
    EXPECT_EQ(weather_def_by_id(broken), broken_before);
    EXPECT_EQ(weather_def_by_id(broken)->duration_min, 20u);
    EXPECT_EQ(climates_id_get("a:climates/keep"), keep);
    EXPECT_EQ(climates_def_by_id(keep)->rarity, 5.0f);
    // Old and new live side by side: the index already gives the record with rarity 5, while the
    // pointer taken before still reads 3.
    EXPECT_EQ(keep_before->rarity, 3.0f) << "a replaced definition stays readable inside the section";
    EXPECT_EQ(climates_id_get("a:climates/gone"), 0);
    EXPECT_EQ(climates_def_by_id(gone), climates_def_by_id(0)) << "an empty index is the default";
    EXPECT_EQ(weather_id_get("base:weather/rain"), rain);

    // Picked up while the default asset has rarity 6, then read again after the next reload has
    // put a record with rarity 7 in its place.
    const climate_def_t *default_asset = climates_def_by_id(0);
    EXPECT_EQ(default_asset->rarity, 6.0f);
    EXPECT_EQ(weather_def_by_id(0)->duration_min, 30u);

    // The default assets change, then vanish: index 0 follows, and what it gave before stays readable.
    write("base/climates/default", R"({"selection": {"rarity": 7}})");
    // The id comes back after a rescan in which it was missing. Code that stored its index
    // meanwhile saw the default and now sees the new definition, with no lookup of its own.
    write("a/climates/gone", R"({"selection": {"rarity": 8}})");
    reload();
    EXPECT_EQ(climates_def_by_id(0)->rarity, 7.0f);
    EXPECT_EQ(default_asset->rarity, 6.0f);
    EXPECT_EQ(climates_id_get("a:climates/gone"), gone) << "a returning id gets its old index";
    EXPECT_EQ(climates_def_by_id(gone)->rarity, 8.0f);
    const weather_def_t *clear_asset = weather_def_by_id(0);
    std::filesystem::remove(dir.file("base/climates/default.json"));
    std::filesystem::remove(dir.file("base/weather/clear.json"));
    reload();
    // With the assets gone, index 0 falls back to the built-in records, and the two global
    // pointers must be cleared so that they don't keep pointing at dropped records.
    EXPECT_EQ(climates_def_by_id(0), &g_climate_default);
    EXPECT_EQ(weather_def_by_id(0), &g_weather_clear);
    EXPECT_EQ(g_climate_default_asset.load(), nullptr);
    EXPECT_EQ(g_weather_clear_asset.load(), nullptr);
    // The record has left the registry, but the read section opened above lasts to the end of the
    // test, so it may still be read.
    EXPECT_EQ(clear_asset->duration_min, 30u);
    // Has to happen in the test body: TearDown runs after the locals are destroyed, and an event
    // sent during the shutdown would then write to a dead ReadyLog.
    events_unlisten(listener);
}

// Readers on other threads use the default records (and lookups by index and id) while rescans replace
// and drop the default assets; sanitizers catch a record freed under them.
TEST_F(ClimatesTest, ReadersOfTheDefaultsDuringRescans) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/base/climates");
    std::filesystem::create_directories(dir.path() + "/base/weather");
    // The rarity cycles through 2, 3 and 4 (round 4 gives 2 + 4 % 3 = 3), so successive rounds
    // write different text. It never equals the built-in rarity of 1, which lets a reader tell a
    // full asset record from a default one. The events, seasons and actions give the record arrays
    // of its own, which must stay alive as long as it does.
    const auto write_defaults = [&](int round) {
        const std::string rarity = std::to_string(2 + round % 3);
        ASSERT_TRUE(test_write_text(dir.file("base/climates/default.json"),
                                    R"({"foliage_colors": {"grass": "#00ff00", "*": "#0000ff"},)"
                                    R"( "weather": {"events": [{"feature": "base:weather/rain", "seasons": ["s"]}]},)"
                                    R"( "selection": {"rarity": )" +
                                        rarity + "}}"));
        ASSERT_TRUE(test_write_text(dir.file("base/weather/clear.json"),
                                    R"({"effects": [{"type": "actions", "actions": ["base:a", "base:b"]}]})"));
    };
    write_defaults(0);
    ASSERT_TRUE(test_write_text(dir.file("base/climates/plain.json"), "{}"));
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
    start();
    const uint16_t plain = climates_id_get("base:climates/plain");
    ASSERT_NE(plain, 0);
    // Interned once before the threads start, so the readers can compare ids by pointer.
    const char *default_id = intern_get("base:climates/default");
    const char *clear_id = intern_get("base:weather/clear");

    std::atomic<bool> stop{false};
    // The readers only count mismatches, and the main thread checks the total after both have
    // ended. This keeps the loop short and gives one failure instead of thousands.
    std::atomic<uint64_t> wrong{0};
    const auto reader = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            // Opened anew on each pass so that replaced records can be freed between passes. A
            // single section around the whole loop would hold them all back, and the test would no
            // longer exercise the freeing.
            reclaim_read_scope_t read; // one section per pass, as a tick would take
            for (uint32_t index : {0u, static_cast<uint32_t>(plain)}) {
                const climate_def_t *climate = climates_def_by_id(index);
                if (index == 0) {
                    // The built-in record, or an asset record with its one event and a rarity of 2 to 4.
                    const bool builtin = climate == &g_climate_default;
                    const bool asset_ok = climate->weather_event_count == 1 &&
                                          climate->weather_events[0].season_count == 1 && climate->rarity >= 2.0f;
                    // Either kind of record is fine, but it must be whole: the built-in one has no
                    // events, an asset one has one event with one season. A mixture of the two
                    // counts as wrong.
                    if (climate->id != default_id || (builtin ? climate->weather_event_count != 0 : !asset_ok)) {
                        wrong++;
                    }
                }
                uint32_t color = 0;
                // Finding nothing is allowed, since the built-in climate in place between two
                // assets has no colours. If a colour is found, it can only be the grass of the
                // default asset, for index 0 and for plain alike.
                if (climates_foliage_color(index, "grass", &color) && color != 0x00FF00u) {
                    wrong++;
                }
            }
            const climate_def_t *by_id = climates_def_get("base:climates/default");
            if (by_id->id != default_id) {
                wrong++;
            }
            const weather_def_t *clear = weather_def_by_id(0);
            // Both clear records have exactly one effect, so the count must be 1 whichever is
            // current. Only the asset's effect is of the actions type, so its two actions are
            // checked just for that one.
            if (clear->id != clear_id || clear->effect_count != 1 ||
                (clear != &g_weather_clear && clear->effects[0].actions.action_count != 2)) {
                wrong++;
            }
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    // Rounds 5, 10, 15 and 20 delete the default assets and the other sixteen write them, so the
    // readers meet replacement, removal and return. Each deletion follows a round that wrote the
    // files, and the last round ends on the built-in records.
    for (int round = 1; round <= 20; ++round) {
        if (round % 5 == 0) {
            std::filesystem::remove(dir.file("base/climates/default.json"));
            std::filesystem::remove(dir.file("base/weather/clear.json"));
        } else {
            write_defaults(round);
        }
        reload();
    }
    // Must come before the joins, as the readers loop until they see it. A relaxed load is enough
    // for them: the flag guards no other data, and the joins order the final read of the count.
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0u);
}

// A plain TEST without the fixture, since SetUp would start the event bus. It brings up interning
// only and has to stop everything by itself.
TEST(ClimatesWithoutBus, TheRegistriesStartButDoNotListen) {
    ASSERT_TRUE(intern_init());
    // Without a registries set to join, the start must report failure instead of going on.
    EXPECT_FALSE(climate_registry_init(nullptr));
    log_capture_begin();
    ASSERT_NE(registries_init(), nullptr);
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][Climates] Not listening for asset loads; climates won't refresh on reload"),
              std::string::npos)
        << log;
    // Going without a listener is a warning and not a failed start: both registries exist, they
    // are empty, and index 0 already answers with the built-in record.
    EXPECT_EQ(log.find("Failed to initialize the climate registries"), std::string::npos) << log;
    ASSERT_NE(climates_registry_get(), nullptr);
    ASSERT_NE(weather_registry_get(), nullptr);
    EXPECT_EQ(registry_count(climates_registry_get()), 0u);
    EXPECT_EQ(climates_def_by_id(0), &g_climate_default);
    // The same order as in TearDown: the registries go first and the interned strings last, with
    // no assets or events to stop in between.
    registries_shutdown(nullptr);
    EXPECT_EQ(climates_registry_get(), nullptr);
    intern_shutdown();
}

} // namespace
