// Weather visuals and the weather map over a small fake world: climates by column, weathers with tick
// windows, wind by climate cell.
#include "engine/events.h"
#include "engine/platform/thread.h"
#include "render/renderer_atmosphere_internal.h"
#include "render/weather.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The fake world: every definition, the climate and weather of each column and the wind field.
struct World {
    std::vector<climate_def_t> climates;
    std::vector<weather_def_t> weathers;
    std::vector<std::vector<weather_effect_t>> effects;
    uint16_t climate_west = 0, climate_east = 0; // x < 0 and x ≥ 0
    uint16_t weather = 0;
    uint64_t from = 0, until = UINT64_MAX;
    bool weather_known = true;
    float wind_speed_override = -1.0f; // below 0: the default speed
    bool wind_opposed = false;         // cells west of x 16 blow to +x, the others to −x
    std::vector<packet_weather_event_t> events;
    climate_atmosphere_t air = {};
    int climate_calls = 0;
    uint64_t revision = 1; // of the climate and weather answers
};
World *g_world = nullptr;

uint16_t fake_climate_at(void *, uint16_t, int32_t x, int32_t) {
    ++g_world->climate_calls;
    return x < 0 ? g_world->climate_west : g_world->climate_east;
}
bool fake_weather_at(void *, uint16_t, int32_t, int32_t, uint16_t *weather, uint64_t *from, uint64_t *until) {
    if (!g_world->weather_known) {
        return false;
    }
    *weather = g_world->weather;
    *from = g_world->from;
    *until = g_world->until;
    return true;
}
uint64_t fake_revision(void *) {
    return g_world->revision;
}
uint32_t fake_events_poll(void *, packet_weather_event_t *out, uint32_t capacity) {
    uint32_t n = 0;
    while (n < capacity && !g_world->events.empty()) {
        out[n++] = g_world->events.front();
        g_world->events.erase(g_world->events.begin());
    }
    return n;
}
const climate_def_t *fake_climate_def(uint32_t index) {
    return &g_world->climates[index < g_world->climates.size() ? index : 0];
}
const weather_def_t *fake_weather_def(uint32_t index) {
    return &g_world->weathers[index < g_world->weathers.size() ? index : 0];
}
uint16_t fake_weather_id(const char *id) {
    for (size_t i = 1; i < g_world->weathers.size(); ++i) {
        if (g_world->weathers[i].id && strcmp(g_world->weathers[i].id, id) == 0) {
            return static_cast<uint16_t>(i);
        }
    }
    return 0;
}
float fake_wind_direction(uint32_t, int32_t cell_x, int32_t, uint64_t) {
    if (g_world->wind_opposed) {
        return cell_x < 16 ? 0.0f : 3.14159265f;
    }
    return 0.01f * static_cast<float>(cell_x);
}
float fake_wind_speed(uint32_t, float default_speed) {
    return g_world->wind_speed_override >= 0.0f ? g_world->wind_speed_override : default_speed;
}
bool fake_atmosphere(uint32_t, climate_atmosphere_t *out) {
    *out = g_world->air;
    return true;
}

weather_effect_t precipitation(float intensity, bool solid = false) {
    weather_effect_t e = {};
    e.type = solid ? WEATHER_EFFECT_SOLID_PRECIPITATION : WEATHER_EFFECT_LIQUID_PRECIPITATION;
    e.precipitation.intensity = intensity;
    return e;
}
weather_effect_t wind(float multiplier) {
    weather_effect_t e = {};
    e.type = WEATHER_EFFECT_ENVIRONMENTAL;
    e.environment.wind_multiplier = multiplier;
    return e;
}

class Weather : public ::testing::Test {
protected:
    // climates: 0 default, 1 foggy and red, 2 covered with its own cloud shader
    // weathers: 0 clear, 1 "test:rain" (0.3 then snow 0.8), 2 "test:storm" (intensity 0, wind ×3),
    //           3 "test:haze" overlay shader with intensity 1.7, 4 "test:mist" fog weather, 5 "test:drizzle"
    //           overlay shader and precipitation 0.4
    void SetUp() override {
        g_world = &world_;
        world_.climates.resize(3);
        for (climate_def_t &c : world_.climates) {
            c = {};
        }
        world_.climates[1].has_fog_density = 1;
        world_.climates[1].fog_density = 0.4f;
        world_.climates[1].has_atmosphere_color = 1;
        world_.climates[1].atmosphere_color[0] = 1.0f;
        world_.climates[1].shader = "test:sky";
        world_.climates[2].has_cloud_coverage = 1;
        world_.climates[2].cloud_coverage = 0.6f;
        world_.climates[2].cloud_shader = "test:clouds";

        world_.effects = {{},
                          {precipitation(0.3f), precipitation(0.8f, true)},
                          {precipitation(0.0f), wind(3.0f)},
                          {},
                          {},
                          {precipitation(0.4f)}};
        const char *ids[] = {"base:weather/clear", "test:rain", "test:storm", "test:haze", "test:mist", "test:drizzle"};
        world_.weathers.resize(6);
        for (size_t i = 0; i < world_.weathers.size(); ++i) {
            weather_def_t &w = world_.weathers[i];
            w = {};
            w.id = ids[i];
            w.fog_density_multiplier = 1.0f;
            w.effects = world_.effects[i].empty() ? nullptr : world_.effects[i].data();
            w.effect_count = static_cast<uint32_t>(world_.effects[i].size());
            for (const weather_effect_t &e : world_.effects[i]) {
                w.has_precipitation |= e.type <= WEATHER_EFFECT_SOLID_PRECIPITATION;
            }
        }
        world_.weathers[3].shader = "test:haze_overlay";
        world_.weathers[3].has_shader_intensity = 1;
        world_.weathers[3].shader_intensity = 1.7f;
        world_.weathers[4].has_fog_density = 1;
        world_.weathers[4].fog_density = 0.7f;
        world_.weathers[5].shader = "test:drizzle_overlay";

        sources_ = {};
        sources_.climate_at = fake_climate_at;
        sources_.weather_at = fake_weather_at;
        sources_.events_poll = fake_events_poll;
        sources_.climate_def = fake_climate_def;
        sources_.weather_def = fake_weather_def;
        sources_.weather_id = fake_weather_id;
        sources_.wind_direction_at = fake_wind_direction;
        sources_.wind_speed_at = fake_wind_speed;
        sources_.atmosphere_get = fake_atmosphere;
        sources_.strike_event_type = EVENTS_TYPE_INVALID;

        r_atmos_dimension_default(&dim_);
        dim_.index = 3;
        dim_.season_count = 2;
        dim_.season_clouds[1] = 0.5f;
        dim_.season_wind[1] = 4.0f;
        dim_.season_volumetric[1].density = 0.2f;
        dim_.season_volumetric[1].shader = "test:shafts";
        wx_state_reset(&state_, &dim_);

        frame_ = {};
        frame_.now_ms = 10000;
        frame_.tick = 1000;
        frame_.camera[0] = 10.5;
        frame_.camera[1] = 70.0;
        frame_.camera[2] = 10.5;
        frame_.camera_side[0] = 1.0f;
        frame_.network = 1;
        frame_.session = 1;
    }
    void TearDown() override { g_world = nullptr; }

    wx_cell_t cell(uint16_t climate, uint16_t weather, int32_t season = -1) {
        wx_cell_t out;
        _wx_cell_visuals(&dim_, &sources_, climate, weather, season, &out);
        return out;
    }

    World world_;
    wx_sources_t sources_ = {};
    r_atmos_dimension_t dim_ = {};
    wx_state_t state_ = {};
    wx_frame_t frame_ = {};
};

} // namespace

TEST_F(Weather, CellVisuals) {
    struct Case {
        const char *name;
        uint16_t climate, weather;
        int32_t season;
        float coverage, precipitation, thickness, density, height, wind;
    };
    // dimension: coverage 0.25, cloud height 384 (storm height max(180, 211.2) = 211.2)
    const Case cases[] = {
        {"clear default", 0, 0, -1, 0.25f, 0.0f, 170.0f, 0.55f, 384.0f, 1.0f},
        {"climate coverage", 2, 0, -1, 0.6f, 0.0f, 170.0f, 0.55f, 384.0f, 1.0f},
        {"season adds its clouds, clamped", 2, 0, 1, 1.0f, 0.0f, 170.0f, 0.55f, 384.0f, 1.0f},
        {"season past the count adds nothing", 0, 0, 2, 0.25f, 0.0f, 170.0f, 0.55f, 384.0f, 1.0f},
        {"last precipitation wins", 0, 1, -1, 0.25f, 0.8f, 226.0f, 0.79f, 384.0f - 0.8f * 172.8f, 1.0f},
        {"intensity 0 counts as 1, wind multiplier", 0, 2, -1, 0.25f, 1.0f, 240.0f, 0.85f, 211.2f, 3.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wx_cell_t out = cell(c.climate, c.weather, c.season);
        EXPECT_NEAR(out.coverage, c.coverage, 1e-5f);
        EXPECT_NEAR(out.precipitation, c.precipitation, 1e-6f);
        EXPECT_NEAR(out.thickness, c.thickness, 1e-3f);
        EXPECT_NEAR(out.density, c.density, 1e-5f);
        EXPECT_NEAR(out.cloud_height, c.height, 1e-3f);
        EXPECT_FLOAT_EQ(out.wind_multiplier, c.wind);
    }

    // a weather's own cloud values replace the formulas; intensities above 1 give 1; order decides
    weather_def_t w = world_.weathers[0];
    weather_effect_t effects[] = {precipitation(2.5f), precipitation(0.2f, true)};
    w.effects = effects;
    w.effect_count = 2;
    w.has_cloud_coverage = 1;
    w.cloud_coverage = -0.5f;
    w.has_cloud_height = 1;
    w.cloud_height = 500.0f;
    wx_cell_t out;
    wx_cell_visuals_defs(&dim_, &world_.climates[2], &w, 1, &out);
    EXPECT_FLOAT_EQ(out.coverage, 0.0f);
    EXPECT_FLOAT_EQ(out.precipitation, 0.2f);
    EXPECT_FLOAT_EQ(out.cloud_height, 500.0f);
    std::swap(effects[0], effects[1]);
    wx_cell_visuals_defs(&dim_, &world_.climates[2], &w, 1, &out);
    EXPECT_FLOAT_EQ(out.precipitation, 1.0f);
}

TEST_F(Weather, TargetsFromClimateAndWeather) {
    // fog: climate 0.4; a multiplier scales it; a weather fog density replaces it; capped at 1
    struct FogCase {
        uint16_t climate, weather;
        float multiplier;
        float fog;
    };
    const FogCase fog_cases[] = {{0, 0, 1.0f, 0.0f}, {1, 0, 1.0f, 0.4f}, {1, 0, 3.0f, 1.0f},
                                 {1, 0, 0.0f, 0.4f}, {1, 4, 2.0f, 0.7f}, {0, 4, 1.0f, 0.7f}};
    for (const FogCase &c : fog_cases) {
        world_.weathers[c.weather].fog_density_multiplier = c.multiplier;
        _wx_targets_compute(&state_, &dim_, &sources_, c.climate, c.weather, -1);
        EXPECT_NEAR(state_.fog.target, c.fog, 1e-6f) << c.climate << "/" << c.weather << " ×" << c.multiplier;
        world_.weathers[c.weather].fog_density_multiplier = 1.0f;
    }

    // atmosphere colour: weather, else climate, else dimension; pollution pulls it towards its colour
    _wx_targets_compute(&state_, &dim_, &sources_, 0, 0, -1);
    EXPECT_FLOAT_EQ(state_.atmosphere_color.target[2], 1.0f);
    _wx_targets_compute(&state_, &dim_, &sources_, 1, 0, -1);
    EXPECT_FLOAT_EQ(state_.atmosphere_color.target[0], 1.0f);
    EXPECT_FLOAT_EQ(state_.atmosphere_color.target[2], 0.0f);
    world_.weathers[1].has_atmosphere_color = 1;
    world_.weathers[1].atmosphere_color[1] = 0.5f;
    _wx_targets_compute(&state_, &dim_, &sources_, 1, 1, -1);
    EXPECT_FLOAT_EQ(state_.atmosphere_color.target[0], 0.0f);
    EXPECT_FLOAT_EQ(state_.atmosphere_color.target[1], 0.5f);
    dim_.pollution_flag = 1;
    dim_.pollution_threshold = 100.0f;
    dim_.pollution_color[0] = 1.0f;
    world_.air.pollution = 25.0f;
    _wx_targets_compute(&state_, &dim_, &sources_, 1, 1, -1);
    EXPECT_NEAR(state_.atmosphere_color.target[0], 0.25f, 1e-6f);
    EXPECT_NEAR(state_.atmosphere_color.target[1], 0.375f, 1e-6f);
    world_.air.pollution = 1000.0f; // capped at the pollution colour
    _wx_targets_compute(&state_, &dim_, &sources_, 1, 1, -1);
    EXPECT_NEAR(state_.atmosphere_color.target[0], 1.0f, 1e-6f);
    EXPECT_NEAR(state_.atmosphere_color.target[1], 0.0f, 1e-6f);

    // shaders: sky from the climate, clouds from the climate or the dimension
    EXPECT_STREQ(state_.sky_shader, "test:sky");
    EXPECT_EQ(state_.cloud_shader, nullptr);
    _wx_targets_compute(&state_, &dim_, &sources_, 2, 0, -1);
    EXPECT_STREQ(state_.cloud_shader, "test:clouds");
    EXPECT_EQ(state_.sky_shader, nullptr);

    // wind: multiplier × (season wind + 2)
    _wx_targets_compute(&state_, &dim_, &sources_, 0, 2, 1);
    EXPECT_FLOAT_EQ(state_.wind_speed, 18.0f);
    _wx_targets_compute(&state_, &dim_, &sources_, 0, 2, -1);
    EXPECT_FLOAT_EQ(state_.wind_speed, 6.0f);
}

TEST_F(Weather, OverlayAndVolumetricTargets) {
    struct Case {
        uint16_t weather;
        const char *shader;
        float overlay;
    };
    const Case cases[] = {
        {0, nullptr, 0.0f},                // no shader
        {3, "test:haze_overlay", 1.0f},    // its intensity, clamped
        {5, "test:drizzle_overlay", 0.4f}, // its precipitation
    };
    for (const Case &c : cases) {
        _wx_targets_compute(&state_, &dim_, &sources_, 0, c.weather, -1);
        EXPECT_EQ(state_.overlay_shader ? std::string(state_.overlay_shader) : "", c.shader ? c.shader : "");
        EXPECT_FLOAT_EQ(state_.overlay.target, c.overlay);
    }
    world_.weathers[5].effects = nullptr; // a shader without precipitation: full strength
    world_.weathers[5].effect_count = 0;
    world_.weathers[5].has_precipitation = 0;
    _wx_targets_compute(&state_, &dim_, &sources_, 0, 5, -1);
    EXPECT_FLOAT_EQ(state_.overlay.target, 1.0f);

    // a changed overlay shader starts from 0; the same one keeps its current strength
    state_.overlay.current = 0.8f;
    _wx_targets_compute(&state_, &dim_, &sources_, 1, 5, -1);
    EXPECT_FLOAT_EQ(state_.overlay.current, 0.8f);
    _wx_targets_compute(&state_, &dim_, &sources_, 0, 3, -1);
    EXPECT_FLOAT_EQ(state_.overlay.current, 0.0f);

    // volumetric: the season's record when there is one; density grows with fog and precipitation
    dim_.volumetric.density = 0.1f;
    dim_.volumetric.anisotropy = 2.0f;
    _wx_targets_compute(&state_, &dim_, &sources_, 1, 1, -1); // fog 0.4, precipitation 0.8
    EXPECT_NEAR(state_.volumetric_density.target, 0.1f * (1.0f + 0.8f + 0.48f), 1e-6f);
    EXPECT_FLOAT_EQ(state_.volumetric_anisotropy.target, 0.95f);
    EXPECT_EQ(state_.volumetric_shader, nullptr);
    state_.volumetric_density.current = 0.3f;
    state_.volumetric_intensity.current = 0.9f;
    _wx_targets_compute(&state_, &dim_, &sources_, 0, 0, 1);
    EXPECT_NEAR(state_.volumetric_density.target, 0.2f, 1e-6f);
    EXPECT_STREQ(state_.volumetric_shader, "test:shafts");
    EXPECT_FLOAT_EQ(state_.volumetric_density.current, 0.0f); // a new medium shader starts dark
    EXPECT_FLOAT_EQ(state_.volumetric_intensity.current, 0.0f);
}

TEST_F(Weather, TargetsFollowTheCameraAndExpire) {
    world_.climate_east = 1;
    world_.weather = 1;
    world_.from = 900;
    world_.until = 1100;
    wx_targets_update(&state_, &dim_, &sources_, &frame_, -1);
    EXPECT_EQ(state_.climate, 1);
    EXPECT_EQ(state_.weather, 1);
    EXPECT_FLOAT_EQ(state_.precipitation.target, 0.8f);

    // unchanged inputs leave the targets alone
    state_.precipitation.target = 0.123f;
    wx_targets_update(&state_, &dim_, &sources_, &frame_, -1);
    EXPECT_FLOAT_EQ(state_.precipitation.target, 0.123f);

    // the window has passed: clear weather, though the server still reports the event
    frame_.tick = 1100;
    wx_targets_update(&state_, &dim_, &sources_, &frame_, -1);
    EXPECT_EQ(state_.weather, 0);
    EXPECT_FLOAT_EQ(state_.precipitation.target, 0.0f);
    EXPECT_EQ(wx_weather_at(&sources_, 3, 0, 0, 899), 0);
    EXPECT_EQ(wx_weather_at(&sources_, 3, 0, 0, 900), 1);
    world_.weather_known = false;
    EXPECT_EQ(wx_weather_at(&sources_, 3, 0, 0, 1000), 0);
    world_.weather_known = true;

    // the climate at the camera, and a new season, recompute
    frame_.camera[0] = -5.0;
    wx_targets_update(&state_, &dim_, &sources_, &frame_, -1);
    EXPECT_EQ(state_.climate, 0);
    wx_targets_update(&state_, &dim_, &sources_, &frame_, 1);
    EXPECT_EQ(state_.season, 1u);

    // no network session: nothing is looked up
    frame_.network = 0;
    frame_.camera[0] = 5.0;
    wx_targets_update(&state_, &dim_, &sources_, &frame_, 1);
    EXPECT_EQ(state_.climate, 0);
}

TEST_F(Weather, OverrideForcesTheWeather) {
    world_.climate_east = 1;
    wx_targets_update(&state_, &dim_, &sources_, &frame_, -1);

    EXPECT_FALSE(wx_override(&state_, &dim_, &sources_, "test:unknown", 1.0f, -1));
    EXPECT_EQ(state_.override_set, 0);

    ASSERT_TRUE(wx_override(&state_, &dim_, &sources_, "test:drizzle", 0.5f, -1));
    EXPECT_EQ(state_.override_set, 1);
    EXPECT_EQ(state_.weather, 5);
    EXPECT_EQ(state_.climate, 1); // with the current climate
    EXPECT_FLOAT_EQ(state_.precipitation.target, 0.2f);
    EXPECT_FLOAT_EQ(state_.overlay.target, 0.2f);
    // the server's weather does not move the forced targets
    world_.weather = 1;
    wx_targets_update(&state_, &dim_, &sources_, &frame_, -1);
    EXPECT_EQ(state_.weather, 5);
    // intensities above 1 are capped; a negative one leaves the weather's own
    ASSERT_TRUE(wx_override(&state_, &dim_, &sources_, "test:rain", 4.0f, -1));
    EXPECT_FLOAT_EQ(state_.precipitation.target, 0.8f);
    ASSERT_TRUE(wx_override(&state_, &dim_, &sources_, "base:weather/clear", -1.0f, -1));
    EXPECT_EQ(state_.weather, 0);

    for (const char *lift : {"auto", "clear", static_cast<const char *>(nullptr)}) {
        ASSERT_TRUE(wx_override(&state_, &dim_, &sources_, "test:rain", 1.0f, -1));
        ASSERT_TRUE(wx_override(&state_, &dim_, &sources_, lift, 1.0f, -1));
        EXPECT_EQ(state_.override_set, 0);
        EXPECT_FLOAT_EQ(state_.precipitation.target, 0.0f);
        wx_targets_update(&state_, &dim_, &sources_, &frame_, -1); // the server's weather again
        EXPECT_EQ(state_.weather, 1);
    }
}

TEST_F(Weather, FrameStepSmoothsAndDrifts) {
    _wx_targets_compute(&state_, &dim_, &sources_, 0, 1, -1); // wind speed 2 towards +x at cell 0
    state_.precipitation.current = 0.0f;
    // the first frame has no time step
    EXPECT_FLOAT_EQ(wx_frame_step(&state_, &dim_, &sources_, &frame_, nullptr), 0.0f);
    EXPECT_FLOAT_EQ(state_.precipitation.current, 0.0f);
    EXPECT_NEAR(state_.cloud_wind[0], 2.0f, 1e-6f);

    frame_.now_ms += 100;
    EXPECT_NEAR(wx_frame_step(&state_, &dim_, &sources_, &frame_, nullptr), 0.1f, 1e-6f);
    EXPECT_NEAR(state_.precipitation.current, 0.8f * (1.0f - std::exp(-0.05f)), 1e-6f);
    EXPECT_NEAR(state_.cloud_drift[0], 0.2f, 1e-6f);
    EXPECT_NEAR(state_.cloud_drift[2], 0.12f, 1e-6f);
    EXPECT_NEAR(state_.cloud_drift[3], 0.2f, 1e-6f); // side (1, 0, 0) · wind (2, 0)
    EXPECT_NEAR(state_.wind_phase, 0.1 * (1.0 + 0.35 * 2.0), 1e-6);

    // long frames count 0.25 s at most; the map's mean wind drives the drift when given
    frame_.now_ms += 5000;
    const float mean[2] = {0.0f, -8.0f};
    EXPECT_FLOAT_EQ(wx_frame_step(&state_, &dim_, &sources_, &frame_, mean), 0.25f);
    EXPECT_NEAR(state_.cloud_drift[1], -2.0f, 1e-6f);

    // wrapping: drift within ±3072, the evolution clock below 3072, view travel below 8192 keeping its sign
    state_.cloud_drift[0] = 3071.9f;
    state_.cloud_drift[2] = 3071.9f;
    state_.cloud_drift[3] = -8191.9f;
    state_.wind_speed = 4.0f;
    frame_.now_ms += 250;
    frame_.camera_side[0] = -1.0f;
    wx_frame_step(&state_, &dim_, &sources_, &frame_, nullptr);
    EXPECT_NEAR(state_.cloud_drift[0], 3071.9f + 1.0f - 6144.0f, 1e-3f);
    EXPECT_NEAR(state_.cloud_drift[2], 3071.9f + 0.3f - 3072.0f, 1e-3f);
    EXPECT_NEAR(state_.cloud_drift[3], -(8191.9f + 1.0f - 8192.0f), 2e-3f);
    EXPECT_GE(state_.wind_phase, 0.0);
    EXPECT_LT(state_.wind_phase, 6.28318530717958);

    // a cloud height or volumetric distance of 1 or less jumps to its target
    state_.cloud_height.current = 0.5f;
    state_.volumetric_distance.current = 0.0f;
    frame_.now_ms += 10;
    wx_frame_step(&state_, &dim_, &sources_, &frame_, nullptr);
    EXPECT_FLOAT_EQ(state_.cloud_height.current, state_.cloud_height.target);
    EXPECT_FLOAT_EQ(state_.volumetric_distance.current, state_.volumetric_distance.target);
}

TEST_F(Weather, LightningFlashes) {
    // events of the player's dimension and of kind 0 become flashes at the cell's centre
    packet_weather_event_t strike = {3, 0, 10, 64, -3, 0.5f, 0.6f, 0.7f, 2.0f, 5};
    packet_weather_event_t elsewhere = strike, other_kind = strike;
    elsewhere.dimension = 4;
    other_kind.kind = 1;
    world_.events = {elsewhere, other_kind, strike};
    wx_frame_step(&state_, &dim_, &sources_, &frame_, nullptr);
    EXPECT_EQ(state_.flashes[0].time_ms, frame_.now_ms);
    EXPECT_FLOAT_EQ(state_.flashes[0].position[0], 10.5f);
    EXPECT_FLOAT_EQ(state_.flashes[0].position[1], 64.0f);
    EXPECT_FLOAT_EQ(state_.flashes[0].position[2], -2.5f);
    EXPECT_FLOAT_EQ(state_.flashes[0].color[1], 0.6f);
    EXPECT_FLOAT_EQ(state_.flashes[0].strength, 2.0f);
    EXPECT_FLOAT_EQ(state_.flashes[0].seed, static_cast<float>((10000 / 7) % 1000) / 1000.0f);
    EXPECT_EQ(state_.flashes[1].time_ms, 0u);

    // a fifth flash while four show replaces the oldest (the lower slot on equal times)
    const float p[3] = {1, 2, 3};
    _wx_strike_add(&state_, &sources_, p, nullptr, 0.0f, 10100);
    _wx_strike_add(&state_, &sources_, p, nullptr, -1.0f, 9000);
    _wx_strike_add(&state_, &sources_, p, nullptr, 1.0f, 9000);
    EXPECT_FLOAT_EQ(state_.flashes[1].color[2], 1.0f); // white without a colour
    EXPECT_FLOAT_EQ(state_.flashes[1].strength, 1.0f); // 1 for 0 or below
    EXPECT_FLOAT_EQ(state_.flashes[2].strength, 1.0f);
    _wx_strike_add(&state_, &sources_, p, nullptr, 7.0f, 10200);
    EXPECT_FLOAT_EQ(state_.flashes[2].strength, 7.0f);
    EXPECT_EQ(state_.flashes[3].time_ms, 9000u);
    _wx_strike_add(&state_, &sources_, p, nullptr, 8.0f, 10300);
    EXPECT_FLOAT_EQ(state_.flashes[3].strength, 8.0f);

    // the parameter entries and the expiry at 800 ms
    float entry[4];
    wx_flash_entry(&state_.flashes[0], 10400, entry);
    EXPECT_FLOAT_EQ(entry[0], 10.5f);
    EXPECT_FLOAT_EQ(entry[1], -2.5f);
    EXPECT_FLOAT_EQ(entry[2], 0.5f);
    EXPECT_FLOAT_EQ(entry[3], 2.0f);
    wx_flash_entry(&state_.flashes[0], 10800, entry);
    EXPECT_FLOAT_EQ(entry[2], 1.0f);
    EXPECT_FLOAT_EQ(entry[3], 0.0f);
    wx_flashes_expire(&state_, 10800);
    EXPECT_EQ(state_.flashes[0].time_ms, 0u);
    EXPECT_EQ(state_.flashes[1].time_ms, 10100u);
    _wx_strike_add(&state_, &sources_, p, nullptr, 9.0f, 10900); // the freed slot comes first
    EXPECT_FLOAT_EQ(state_.flashes[0].strength, 9.0f);

    // bolts: none under a roof (exposure 0), expired flashes free their slots, weak ones are not drawn
    const double camera[3] = {1.0, 0.0, 10.0};
    wx_bolt_t bolts[WX_FLASH_SLOTS];
    EXPECT_EQ(wx_bolts_collect(&state_, 10900, camera, 0.0f, bolts), 0u);
    uint32_t count = wx_bolts_collect(&state_, 10950, camera, 0.4f, bolts); // the flash of 10100 has expired
    EXPECT_EQ(state_.flashes[1].time_ms, 0u);
    ASSERT_EQ(count, 3u);
    EXPECT_FLOAT_EQ(bolts[0].strength, 9.0f * 0.4f);
    EXPECT_FLOAT_EQ(bolts[0].offset[1], 2.0f);
    EXPECT_FLOAT_EQ(bolts[0].offset[2], -7.0f);
    EXPECT_NEAR(bolts[0].age, 50.0f / 800.0f, 1e-6f);
    EXPECT_FLOAT_EQ(bolts[0].color[0], 1.0f);
    state_.flashes[0].strength = 0.012f; // 0.012 × 0.4 is below 0.005
    EXPECT_EQ(wx_bolts_collect(&state_, 10950, camera, 0.4f, bolts), 2u);
}

TEST_F(Weather, MapOriginAndShift) {
    struct OriginCase {
        int32_t chunk, origin;
    };
    const OriginCase origins[] = {{0, -32}, {31, -32}, {32, 0}, {-1, -64}, {-32, -64}, {-33, -96}, {95, 32}};
    for (const OriginCase &c : origins) {
        EXPECT_EQ(wx_map_origin_for(c.chunk), c.origin) << c.chunk;
    }

    std::unique_ptr<wx_map_t, void (*)(wx_map_t *)> map(wx_map_create(), wx_map_destroy);
    ASSERT_TRUE(map);
    world_.wind_speed_override = 1.0f;
    for (int i = 0; i < 16; ++i) { // 16 frames give every cell its wind
        wx_map_update(map.get(), &state_, &dim_, &sources_, &frame_, -1);
    }
    ASSERT_TRUE(map->valid);
    EXPECT_EQ(map->origin[0], -32);
    EXPECT_EQ(map->origin[1], -32);
    EXPECT_EQ(map->wind_cursor, 0u);
    const uint32_t row = 10 * WX_MAP_SIZE;
    EXPECT_NEAR(map->wind[row + 42][0], std::cos(0.01f * 10.0f), 1e-6f); // cell x = −32 + 42

    // walking 32 chunks along +x moves the origin by 32 cells and keeps the shared cells' wind
    frame_.camera[0] += 32 * 64;
    wx_map_update(map.get(), &state_, &dim_, &sources_, &frame_, -1);
    EXPECT_EQ(map->origin[0], 0);
    EXPECT_EQ(map->origin[1], -32);
    EXPECT_NEAR(map->wind[row + 10][0], std::cos(0.01f * 10.0f), 1e-6f); // the same world cell
    EXPECT_NEAR(map->wind[row + 10][1], std::sin(0.01f * 10.0f), 1e-6f);
    EXPECT_FLOAT_EQ(map->wind[row + 80][0], 0.0f); // came into view, wind not yet computed
    EXPECT_FLOAT_EQ(map->wind_multiplier[row + 80], 1.0f);
    EXPECT_NEAR(map->wind[5 * WX_MAP_SIZE + 80][0], std::cos(0.01f * 80.0f), 1e-6f); // this frame's 576

    // the map is invalid without a network session, under an override, or outside a session
    for (int which = 0; which < 3; ++which) {
        wx_frame_t f = frame_;
        wx_state_t s = state_;
        (which == 0 ? f.network : which == 1 ? s.override_set : f.session) = which == 1 ? 1 : 0;
        wx_map_update(map.get(), &s, &dim_, &sources_, &f, -1);
        EXPECT_FALSE(map->valid) << which;
        wx_map_update(map.get(), &state_, &dim_, &sources_, &frame_, -1);
        EXPECT_TRUE(map->valid);
    }
}

TEST_F(Weather, MapRefreshValuesDeckAndWind) {
    std::unique_ptr<wx_map_t, void (*)(wx_map_t *)> map(wx_map_create(), wx_map_destroy);
    ASSERT_TRUE(map);
    world_.climate_east = 2; // east half covered 0.6, west half the dimension's 0.25
    world_.weather = 1;      // rain everywhere, until tick 1100
    world_.until = 1100;
    frame_.camera[0] = 0.0;
    frame_.camera[2] = 0.0;
    wx_map_update(map.get(), &state_, &dim_, &sources_, &frame_, -1);
    EXPECT_EQ(map->upload_dirty, 3);
    const uint32_t west = 10 * WX_MAP_SIZE + 5, east = 10 * WX_MAP_SIZE + 60; // cells −27 and 28
    EXPECT_FLOAT_EQ(map->values[west][0], 0.25f);
    EXPECT_FLOAT_EQ(map->values[east][0], 0.6f);
    EXPECT_FLOAT_EQ(map->values[east][1], 0.8f);
    EXPECT_FLOAT_EQ(map->values[east][2], 0.226f); // thickness 226 / 1000
    EXPECT_EQ(map->texels[east][0], 153);
    EXPECT_EQ(map->max_coverage_byte, 153);
    const float height = 384.0f - 0.8f * 172.8f;
    EXPECT_NEAR(map->cloud_height[east], height, 1e-3f);
    EXPECT_NEAR(map->deck[0], height, 1e-3f);
    EXPECT_NEAR(map->deck[1], height + 58.0f / 255.0f * 1000.0f, 1e-2f); // thickness byte round(57.63) = 58

    // not refreshed again within 250 ms; after 1 s the cells move by 1 − e^(−0.5); the window has passed
    map->upload_dirty = 0;
    frame_.now_ms += 249;
    frame_.tick = 1100;
    wx_map_update(map.get(), &state_, &dim_, &sources_, &frame_, -1);
    EXPECT_EQ(map->upload_dirty, 0);
    EXPECT_FLOAT_EQ(map->values[east][1], 0.8f);
    frame_.now_ms += 751;
    wx_map_update(map.get(), &state_, &dim_, &sources_, &frame_, -1);
    EXPECT_EQ(map->upload_dirty, 3);
    EXPECT_NEAR(map->values[east][1], 0.8f * std::exp(-0.5f), 1e-5f);

    // mean wind: twice the mean length, along the mean vector; all cells point along +x near cell 0
    for (int i = 0; i < 16; ++i) {
        wx_map_update(map.get(), &state_, &dim_, &sources_, &frame_, -1);
    }
    double sum_x = 0, sum_z = 0, sum_len = 0;
    for (uint32_t i = 0; i < WX_MAP_CELLS; ++i) {
        sum_x += map->wind[i][0];
        sum_z += map->wind[i][1];
        sum_len += std::hypot(map->wind[i][0], map->wind[i][1]);
    }
    double len = 2.0 * sum_len / WX_MAP_CELLS, mean = std::hypot(sum_x, sum_z);
    EXPECT_NEAR(map->mean_wind[0], sum_x / mean * len, 1e-3);
    EXPECT_NEAR(map->mean_wind[1], sum_z / mean * len, 1e-3);
    // winds that cancel out keep the previous direction, at twice the mean length
    const float before[2] = {map->mean_wind[0], map->mean_wind[1]};
    world_.wind_opposed = true;
    for (int i = 0; i < 16; ++i) {
        wx_map_update(map.get(), &state_, &dim_, &sources_, &frame_, -1);
    }
    const float speed = 2.0f; // rain: multiplier 1 × (0 + 2)
    EXPECT_NEAR(std::hypot(map->mean_wind[0], map->mean_wind[1]), 2.0f * speed, 1e-3f);
    EXPECT_NEAR(std::atan2(map->mean_wind[1], map->mean_wind[0]), std::atan2(before[1], before[0]), 1e-4f);
    // a new map with no previous wind takes +x
    std::unique_ptr<wx_map_t, void (*)(wx_map_t *)> fresh(wx_map_create(), wx_map_destroy);
    for (int i = 0; i < 16; ++i) {
        wx_map_update(fresh.get(), &state_, &dim_, &sources_, &frame_, -1);
    }
    EXPECT_NEAR(fresh->mean_wind[0], 2.0f * speed, 1e-3f);
    EXPECT_NEAR(fresh->mean_wind[1], 0.0f, 1e-3f);
    world_.wind_opposed = false;

    std::vector<float> texels(WX_MAP_CELLS * 4);
    map->wind[east][0] = 3.0f;
    map->wind[east][1] = 4.0f;
    wx_map_pack_float_texels(map.get(), texels.data());
    EXPECT_FLOAT_EQ(texels[4 * east + 0], 5.0f);
    EXPECT_FLOAT_EQ(texels[4 * east + 1], 0.0f);
    EXPECT_FLOAT_EQ(texels[4 * east + 2], map->cloud_height[east]);
}

// A map whose sources tell when their answers change against one that looks every cell up at every refresh: the
// same values, texels, heights and deck through the weather window passing, a climate change, a season change and
// a walk to a new origin, with lookups only where the answers may have changed, and uploads only when something
// the upload reads moved.
TEST_F(Weather, MapRefreshLooksCellsUpOnlyWhenTheSourcesChange) {
    std::unique_ptr<wx_map_t, void (*)(wx_map_t *)> map(wx_map_create(), wx_map_destroy);
    std::unique_ptr<wx_map_t, void (*)(wx_map_t *)> ref(wx_map_create(), wx_map_destroy);
    ASSERT_TRUE(map && ref);
    wx_sources_t counted = sources_;
    counted.revision = fake_revision;
    world_.climate_east = 2;
    world_.weather = 1;
    world_.until = 1100;
    frame_.camera[0] = 0.0;
    frame_.camera[2] = 0.0;
    int32_t season = -1;
    auto step = [&](uint64_t ms, const char *what) {
        SCOPED_TRACE(what);
        frame_.now_ms += ms;
        world_.climate_calls = 0;
        wx_map_update(map.get(), &state_, &dim_, &counted, &frame_, season);
        const int lookups = world_.climate_calls;
        wx_map_update(ref.get(), &state_, &dim_, &sources_, &frame_, season);
        EXPECT_EQ(memcmp(map->values, ref->values, sizeof(map->values)), 0);
        EXPECT_EQ(memcmp(map->texels, ref->texels, sizeof(map->texels)), 0);
        EXPECT_EQ(memcmp(map->cloud_height, ref->cloud_height, sizeof(map->cloud_height)), 0);
        EXPECT_EQ(memcmp(map->wind_multiplier, ref->wind_multiplier, sizeof(map->wind_multiplier)), 0);
        EXPECT_EQ(memcmp(map->wind, ref->wind, sizeof(map->wind)), 0);
        EXPECT_FLOAT_EQ(map->deck[0], ref->deck[0]);
        EXPECT_FLOAT_EQ(map->deck[1], ref->deck[1]);
        EXPECT_FLOAT_EQ(map->mean_wind[0], ref->mean_wind[0]);
        EXPECT_FLOAT_EQ(map->mean_wind[1], ref->mean_wind[1]);
        EXPECT_EQ(map->max_coverage_byte, ref->max_coverage_byte);
        return lookups;
    };
    EXPECT_EQ(step(0, "first refresh"), static_cast<int>(WX_MAP_CELLS));
    EXPECT_EQ(step(1000, "smoothing, same answers"), 0);
    frame_.tick = 1100;
    map->upload_dirty = 0;
    EXPECT_EQ(step(1000, "the rain's window has passed"), 0);
    EXPECT_EQ(map->upload_dirty, 3);
    EXPECT_LT(map->values[10 * WX_MAP_SIZE + 60][1], 0.8f); // precipitation fading towards clear

    world_.climate_east = 0;
    world_.revision += 1;
    EXPECT_EQ(step(1000, "a new climate"), static_cast<int>(WX_MAP_CELLS));
    season = 1;
    EXPECT_EQ(step(1000, "a new season"), 0);

    // Long enough for every texel to settle: a refresh then asks for no upload (values bound for 0 still shrink);
    // one after a longer stall (a larger rate) still agrees with the map that looks everything up.
    for (int i = 0; i < 400; ++i) {
        step(300, "settling");
    }
    map->upload_dirty = 0;
    EXPECT_EQ(step(300, "settled"), 0);
    EXPECT_EQ(map->upload_dirty, 0);
    step(5000, "after a stall");

    frame_.camera[0] += 32 * 64;
    EXPECT_EQ(step(300, "a new origin"), static_cast<int>(WX_MAP_CELLS));
    EXPECT_EQ(map->upload_dirty, 3);
}

TEST_F(Weather, VolumetricParametersFollowTheCurrentValues) {
    dim_.volumetric.shader = "test:medium";
    wx_state_reset(&state_, &dim_);
    state_.volumetric_density.current = 0.04f;
    state_.volumetric_density.target = 0.5f;
    state_.volumetric_color.current[1] = 0.3f;
    r_volumetric_params_t params;
    wx_volumetric_params(&state_, 1.5f, 0.2f, 0.3f, 0.4f, &params);
    EXPECT_FLOAT_EQ(params.density, 0.04f); // what shows now, not the target
    EXPECT_FLOAT_EQ(params.color[1], 0.3f);
    EXPECT_FLOAT_EQ(params.anisotropy, 0.72f);
    EXPECT_FLOAT_EQ(params.distance, 80.0f);
    EXPECT_FLOAT_EQ(params.intensity, 1.0f);
    EXPECT_STREQ(params.shader, "test:medium");
    EXPECT_FLOAT_EQ(params.user_intensity, 1.5f);
    EXPECT_FLOAT_EQ(params.horizon, 0.2f);
    EXPECT_FLOAT_EQ(params.horizon_lobe, 0.3f);
    EXPECT_FLOAT_EQ(params.aureole, 0.4f);
}

TEST_F(Weather, ParameterBlock) {
    std::unique_ptr<wx_map_t, void (*)(wx_map_t *)> map(wx_map_create(), wx_map_destroy);
    const float p[3] = {100.0f, 70.0f, -40.0f};
    _wx_strike_add(&state_, &sources_, p, nullptr, 0.5f, 10000);
    r_fog_record_t fog = {1, 2, 3, 4, 5, 6, 7};
    wx_params_input_t input = {1.0f, {0.1f, 0.2f, 0.3f}, &fog, 2, 0x12345, 10200};
    wx_params_t params;

    // without a valid map: deck and wind from the state; a calm wind points along +x
    wx_params_build(&state_, map.get(), &input, &params);
    EXPECT_FLOAT_EQ(params.valid, 0.0f);
    EXPECT_FLOAT_EQ(params.cell_size, 64.0f);
    EXPECT_FLOAT_EQ(params.flashes[0][0], 100.0f);
    EXPECT_FLOAT_EQ(params.flashes[0][1], -40.0f);
    EXPECT_FLOAT_EQ(params.flashes[0][2], 0.25f);
    EXPECT_FLOAT_EQ(params.flashes[0][3], 0.5f);
    EXPECT_FLOAT_EQ(params.flashes[1][2], 1.0f);
    EXPECT_FLOAT_EQ(params.deck[0], 320.0f);
    EXPECT_FLOAT_EQ(params.deck[1], 450.0f);
    EXPECT_FLOAT_EQ(params.wind_dir[0], 1.0f);
    EXPECT_FLOAT_EQ(params.wind_dir[1], 0.0f);
    EXPECT_FLOAT_EQ(params.march_samples, 128.0f);
    EXPECT_FLOAT_EQ(params.divisor, 2.0f);
    EXPECT_FLOAT_EQ(params.march_range, 14000.0f);
    EXPECT_FLOAT_EQ(params.frame, static_cast<float>(0x2345));
    EXPECT_FLOAT_EQ(params.weather_fog[0], 3.0f);
    EXPECT_FLOAT_EQ(params.weather_fog[1], 4.0f);
    EXPECT_FLOAT_EQ(params.cloud_deck_top, 5.0f);
    EXPECT_FLOAT_EQ(params.fog_color[2], 0.3f);

    // with a valid map: its origin in blocks, its deck and its mean wind
    wx_map_update(map.get(), &state_, &dim_, &sources_, &frame_, -1);
    map->mean_wind[0] = 0.0f;
    map->mean_wind[1] = -3.0f;
    input.clouds_setting = 1;
    wx_params_build(&state_, map.get(), &input, &params);
    EXPECT_FLOAT_EQ(params.valid, 1.0f);
    EXPECT_FLOAT_EQ(params.origin[0], -32.0f * 64.0f);
    EXPECT_FLOAT_EQ(params.deck[0], map->deck[0]);
    EXPECT_FLOAT_EQ(params.wind_dir[1], -1.0f);
    EXPECT_FLOAT_EQ(params.march_samples, 96.0f);
    EXPECT_FLOAT_EQ(params.divisor, 4.0f);
}

namespace {

struct StrikeLog {
    thread_mutex_t mutex;
    std::vector<std::vector<float>> payloads;
};

void on_strike(const event_t *event, void *user) {
    StrikeLog *log = static_cast<StrikeLog *>(user);
    std::vector<float> payload(event->size / sizeof(float));
    memcpy(payload.data(), event->data, payload.size() * sizeof(float));
    thread_mutex_lock(&log->mutex);
    log->payloads.push_back(payload);
    thread_mutex_unlock(&log->mutex);
}

} // namespace

TEST_F(Weather, StrikeAnnouncesItself) {
    ASSERT_NE(events_init(), nullptr);
    StrikeLog log;
    ASSERT_TRUE(thread_mutex_init(&log.mutex));
    uint32_t type = events_type_register("client:wx_strike");
    ASSERT_NE(events_listen(type, on_strike, &log), 0u);

    const float p[3] = {1.5f, 80.0f, -7.5f};
    _wx_strike_add(&state_, &sources_, p, nullptr, 0.6f, 5000); // type not handed over: no event
    sources_.strike_event_type = type;
    _wx_strike_add(&state_, &sources_, p, nullptr, -2.0f, 5100);
    events_flush();
    events_shutdown();
    thread_mutex_destroy(&log.mutex);
    ASSERT_EQ(log.payloads.size(), 1u);
    EXPECT_EQ(log.payloads[0], (std::vector<float>{1.5f, 80.0f, -7.5f, 1.0f})); // 16 bytes, strength as stored
}
