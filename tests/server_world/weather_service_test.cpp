// The weather service: schedules drawn from the seed, the step's gate, forcing and releasing weather, the
// weather field, what players are sent and when, atmosphere broadcasts, lightning, and idle blobs.
#include "server_world/world_fixture.h"

#include "content/blocks.h"
#include "content/climates.h"
#include "engine/net/buffer.h"
#include "engine/platform/thread.h"
#include "net/packet.h"
#include "server/simulation.h"
#include "server/weather_service.h"
#include "world/climate.h"
#include "world/worlds.h"

#include <atomic>
#include <cstring>
#include <string>

static bool operator==(const weather_forecast_entry_t &a, const weather_forecast_entry_t &b) {
    return a.climate == b.climate && a.weather == b.weather && a.start == b.start && a.end == b.end;
}

namespace {

const fake_uuid_t _PLAYER = fake_uuid(9);

class WeatherTest : public WorldFixture {
protected:
    void extra_assets() override {
        write("base/climates/default.json", R"({"weather": {"clear_weight": 1, "events": [
            {"feature": "t:weather/storm", "weight": 3},
            {"feature": "t:weather/snow", "weight": 100, "seasons": ["winter"]}]}})");
        write("t/weather/storm.json", R"({"duration": {"min": 400, "max": 800}, "effects": [
            {"type": "lightning", "chance": 1.0, "color": [1, 0, 0], "intensity": 2},
            {"type": "liquid_precipitation", "liquid": "t:water", "intensity": 2},
            {"type": "evaporation", "multiplier": 0.5},
            {"type": "environmental_modifiers", "wind_multiplier": 3}]})");
        write("t/weather/snow.json", R"({"duration": {"min": 100, "max": 200}})");
        write("t/blocks/wood.json", R"({"properties": {"density": 600}, "fire": {"ignite_temperature_k": 500}})");
        write("base/tags/blocks/can_burn.json", R"({"values": ["t:wood"]})");
        write("base/tags/blocks/feeds_fire.json", R"({"values": ["t:air"]})");
        // The second dimension's air does not feed fire.
        write("base/world/dimensions/deep.json", R"({"worldgen": "t:worldgen/flat", "empty_block": "t:fume"})");
    }

    void SetUp() override {
        WorldFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        service_start();
        simulation_tick_set(0);
        ASSERT_TRUE(weather_service_init(fake_net()));
        storm_ = weather_id_get("t:weather/storm");
        ASSERT_NE(storm_, 0);
    }

    void TearDown() override {
        weather_service_shutdown();
        WorldFixture::TearDown();
    }

    // The forecast at the clock's tick, as the script module asks for it.
    std::vector<weather_forecast_entry_t> forecast(double x, double z) {
        weather_forecast_entry_t rows[WEATHER_SCHEDULE_ENTRIES_MAX];
        uint32_t n = weather_service_forecast(0, x, z, simulation_tick_get(), rows, WEATHER_SCHEDULE_ENTRIES_MAX);
        return std::vector<weather_forecast_entry_t>(rows, rows + n);
    }

    // One tick of the clock as the simulation runs it: the clock advanced to the tick, then the weather step.
    void step(uint64_t tick) {
        simulation_tick_set(tick);
        weather_service_tick(tick);
    }

    // Frames of the type sent to the player (or broadcast when player is null).
    size_t frames(uint16_t type, const fake_uuid_t *player) {
        size_t count = 0;
        for (const fake_frame_t &frame : fake_net_frames(type)) {
            count += player ? (frame.kind == fake_frame_t::to_player && frame.player == *player)
                            : frame.kind == fake_frame_t::to_all;
        }
        return count;
    }

    size_t frames_to(const fake_uuid_t &player) {
        size_t count = 0;
        for (const fake_frame_t &frame : fake_net_frames()) {
            count += frame.kind == fake_frame_t::to_player && frame.player == player;
        }
        return count;
    }

    std::vector<packet_weather_state_t> weather_states() {
        std::vector<packet_weather_state_t> out;
        for (const fake_frame_t &frame : fake_net_frames(PACKET_WEATHER_STATE)) {
            net_buffer_t reader;
            net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
            packet_weather_state_t state;
            EXPECT_TRUE(packet_weather_state_read(&reader, &state));
            out.push_back(state);
        }
        return out;
    }

    uint16_t storm_ = 0;
};

} // namespace

TEST_F(WeatherTest, SchedulesAreDeterministicPerSeed) {
    std::vector<weather_forecast_entry_t> here = forecast(0, 0);
    std::vector<weather_forecast_entry_t> there = forecast(90000, -70000);
    ASSERT_FALSE(here.empty());
    for (const weather_forecast_entry_t &row : here) {
        EXPECT_EQ(row.climate, 0); // no listed climates: one schedule, the default climate's
        EXPECT_EQ(row.weather, storm_) << "a season-bound candidate without seasons is never chosen";
        EXPECT_GE(row.end - row.start, 400u);
        EXPECT_LE(row.end - row.start, 800u);
        EXPECT_LT(row.start, 10000u) << "one ten-day period";
    }
    EXPECT_FALSE(here == there);

    weather_service_shutdown();
    ASSERT_TRUE(weather_service_init(fake_net()));
    EXPECT_EQ(forecast(0, 0), here);
    EXPECT_EQ(forecast(90000, -70000), there);

    // Another world seed gives other weather.
    weather_service_shutdown();
    service_stop();
    world_service_assets_source_install();
    ASSERT_TRUE(worlds_init(worlds_dir().c_str(), 1));
    json_document_t overrides = json_document_make();
    overrides.Parse(R"({"seed": 8})");
    ASSERT_TRUE(worlds_create("w8", &overrides));
    world_entry_t *entry = nullptr;
    for (world_entry_t **list = worlds_list(); list && *list; ++list) {
        entry = strcmp((*list)->key, "w8") == 0 ? *list : entry;
    }
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(worlds_open(entry));
    ASSERT_TRUE(world_service_init(worlds_get(), fake_net()));
    service_running_ = true;
    ASSERT_TRUE(weather_service_init(fake_net()));
    EXPECT_FALSE(forecast(0, 0) == here);
}

TEST_F(WeatherTest, TheStepRunsOnEveryTwentiethTickOnce) {
    step(19);
    step(21);
    EXPECT_TRUE(fake_net_frames().empty());
    step(20); // the greenhouse base differs from what was last sent (nothing)
    size_t sent = fake_net_frames().size();
    EXPECT_EQ(frames(PACKET_ATMOSPHERE_STATE, nullptr), 1u);
    step(20);
    EXPECT_EQ(fake_net_frames().size(), sent);

    // A change of 0.009 is not broadcast; 0.01 is.
    climate_atmosphere_t atmosphere;
    ASSERT_TRUE(climate_atmosphere_get(0, &atmosphere));
    atmosphere.pollution = 0.009f;
    climate_atmosphere_set(0, &atmosphere);
    step(40);
    EXPECT_EQ(frames(PACKET_ATMOSPHERE_STATE, nullptr), 1u);
    atmosphere.pollution = 0.01f;
    climate_atmosphere_set(0, &atmosphere);
    step(60);
    EXPECT_EQ(frames(PACKET_ATMOSPHERE_STATE, nullptr), 2u);
}

TEST_F(WeatherTest, ForcingClearAndAuto) {
    step(20);
    fake_net_frames_clear();
    EXPECT_FALSE(weather_service_force(0, 0, 0, "t:weather/nothing", 0, 0));
    ASSERT_TRUE(weather_service_force(0, 0, 0, "clear", 100, 0));
    std::vector<packet_weather_state_t> states = weather_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].entries[0].weather, 0);
    EXPECT_EQ(states[0].entries[0].from_tick, 20u);
    EXPECT_EQ(states[0].entries[0].until_tick, 120u);
    uint16_t weather = 99;
    EXPECT_FALSE(weather_service_current(0, 0, 0, &weather, nullptr, nullptr));
    EXPECT_EQ(weather, 0);
    step(40);
    EXPECT_FALSE(weather_service_current(0, 0, 0, &weather, nullptr, nullptr));

    // Released, the schedule is back and the next step broadcasts the blob.
    fake_net_frames_clear();
    ASSERT_TRUE(weather_service_force(0, 0, 0, "auto", 0, 0));
    EXPECT_EQ(weather_states().size(), 1u);
    step(60);
    EXPECT_EQ(weather_states().size(), 2u);

    // Forcing a weather: its longest duration when no ticks are given; over a radius, several blobs.
    ASSERT_TRUE(weather_service_force(0, 0, 0, "t:weather/storm", 0, 0));
    uint64_t start = 0;
    uint64_t end = 0;
    ASSERT_TRUE(weather_service_current(0, 0, 0, &weather, &start, &end));
    EXPECT_EQ(weather, storm_);
    EXPECT_EQ(end - start, 800u);
    log_capture_begin();
    ASSERT_TRUE(weather_service_force(0, 0, 0, "base:weather/clear", 50, 20000));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Forced weather 'base:weather/clear' over "), std::string::npos) << log;
    EXPECT_EQ(log.find("over 1 blob(s)"), std::string::npos) << log;
    EXPECT_GE(weather_service_blob_count(), 3u);
}

// Scripts act at the clock's tick, not at the last weather step's: that one lags the clock by up to a step and, after
// the clock was set, holds the time before it until the next step. A weather forced right after the clock jumped
// forward or back starts then and is there at the following steps; the current weather, the forecast and the weather
// field answer for the clock's tick too.
TEST_F(WeatherTest, ScriptsActAtTheClocksTickAfterItWasSet) {
    const uint16_t snow = weather_id_get("t:weather/snow");
    ASSERT_NE(snow, 0);
    uint16_t weather = 0;
    uint64_t start = 0, end = 0;
    step(4860);
    // Between two steps.
    simulation_tick_set(4875);
    ASSERT_TRUE(weather_service_force(0, 0, 0, "t:weather/snow", 100, 0));
    ASSERT_TRUE(weather_service_current(0, 0, 0, &weather, &start, &end));
    EXPECT_EQ(weather, snow);
    EXPECT_EQ(start, 4875u);
    EXPECT_EQ(end, 4975u);

    struct jump_t {
        const char *what;
        uint64_t to;
    };
    for (const jump_t &jump : {jump_t{"forward", 200000}, jump_t{"back", 1000}}) {
        SCOPED_TRACE(jump.what);
        simulation_tick_set(jump.to);
        ASSERT_TRUE(weather_service_force(0, 0, 0, "t:weather/snow", 6000, 0));
        ASSERT_TRUE(weather_service_current(0, 0, 0, &weather, &start, &end));
        EXPECT_EQ(weather, snow);
        EXPECT_EQ(start, jump.to);
        EXPECT_EQ(end, jump.to + 6000);
        // The clock's tick that was running when the clock was set still reaches the service with its old number:
        // that step is left out, and the forcing made since stays.
        weather_service_tick(jump.to == 1000 ? 200120 : 4880);
        for (uint64_t tick = jump.to + 20; tick <= jump.to + 100; tick += 20) {
            step(tick);
            ASSERT_TRUE(weather_service_current(0, 0, 0, &weather, &start, &end)) << tick;
            EXPECT_EQ(weather, snow) << tick;
            EXPECT_EQ(start, jump.to) << tick;
        }
    }

    // The forecast right after a jump is the schedule of the period the clock is in, the same as after a step there.
    simulation_tick_set(200000);
    std::vector<weather_forecast_entry_t> jumped = forecast(0, 0);
    ASSERT_FALSE(jumped.empty());
    step(200000);
    EXPECT_EQ(forecast(0, 0), jumped);

    // The weather field after the clock passed the end of a forcing, before the next step: the forcing is over. The
    // clock is set to a tick of the same ten-day period (20000 to 30000, days of 1000 ticks) that no spell of the
    // schedule covers: right after the forcing, or the tick a spell ends at.
    step(20020);
    std::vector<weather_forecast_entry_t> rows = forecast(0, 0);
    uint64_t gap = 0;
    for (uint64_t candidate : {uint64_t{20021}, rows.empty() ? uint64_t{0} : rows.front().end}) {
        bool covered = false;
        for (const weather_forecast_entry_t &row : rows) {
            covered = covered || (row.start <= candidate && candidate < row.end);
        }
        if (gap == 0 && candidate > 20020 && candidate < 30000 && !covered) {
            gap = candidate;
        }
    }
    ASSERT_NE(gap, 0u);
    ASSERT_TRUE(weather_service_force(0, 0, 0, "t:weather/storm", 1, 0));
    physics_weather_t field;
    weather_service_field(0, 10, 10, &field);
    EXPECT_EQ(field.precipitation_block, water_);
    simulation_tick_set(gap);
    weather_service_field(0, 10, 10, &field);
    EXPECT_EQ(field.precipitation_block, 0);
    EXPECT_FALSE(weather_service_current(0, 0, 0, &weather, nullptr, nullptr));
}

TEST_F(WeatherTest, AWideForceTakesTheBlobsNearestItsCentre) {
    // Small blobs, as a dimension with "weather_blob_cells": 6 has them.
    climate_weather_config_set(0, 6);
    step(20);
    // 4000 blocks hold far more blobs than one force takes: those around the centre are forced, the farthest not.
    ASSERT_TRUE(weather_service_force(0, 0, 0, "t:weather/storm", 1000, 4000));
    EXPECT_EQ(weather_service_blob_count(), 64u);
    uint16_t weather = 0;
    uint64_t start = 0, end = 0;
    for (const double at : {0.0, 300.0, -300.0, 700.0, -700.0}) {
        for (const double other : {0.0, 300.0, -700.0}) {
            EXPECT_TRUE(weather_service_current(0, at, other, &weather, &start, &end)) << at << ", " << other;
            EXPECT_EQ(weather, storm_) << at << ", " << other;
            EXPECT_EQ(start, 20u);
            EXPECT_EQ(end, 1020u);
        }
    }
    // The edge of the disc is past the 64 nearest blobs: its weather, if any, is its own schedule's.
    weather_service_current(0, 0, -3900, &weather, &start, &end);
    EXPECT_FALSE(start == 20u && end == 1020u);
    climate_weather_config_set(0, 0);
}

TEST_F(WeatherTest, WeatherFieldFollowsTheWeather) {
    physics_weather_t field;
    ASSERT_TRUE(weather_service_force(0, 0, 0, "t:weather/storm", 1000, 0));
    weather_service_field(0, 10, 10, &field);
    EXPECT_EQ(field.precipitation_block, water_);
    EXPECT_EQ(field.precipitation_phase, 1);
    EXPECT_FLOAT_EQ(field.precipitation_chance, 2.0f * 0.052f);
    EXPECT_FLOAT_EQ(field.evaporation_factor, 0.5f);
    EXPECT_FLOAT_EQ(field.wind_speed, 6.0f);

    climate_wind_override_t wind = {1, 9.0f, 0, 0.0f};
    weather_service_wind_override(0, &wind);
    weather_service_field(0, 10, 10, &field);
    EXPECT_FLOAT_EQ(field.wind_speed, 9.0f);
    ASSERT_EQ(frames(PACKET_WIND_OVERRIDE, nullptr), 1u);
    weather_service_wind_override(0, nullptr);
    weather_service_field(0, 10, 10, &field);
    EXPECT_FLOAT_EQ(field.wind_speed, 6.0f);

    ASSERT_TRUE(weather_service_force(0, 0, 0, "clear", 1000, 0));
    weather_service_field(0, 10, 10, &field);
    EXPECT_EQ(field.precipitation_block, 0);
    EXPECT_FLOAT_EQ(field.evaporation_factor, 1.0f);
    EXPECT_FLOAT_EQ(field.wind_speed, 2.0f);

    weather_service_shutdown();
    weather_service_field(0, 10, 10, &field);
    EXPECT_EQ(field.precipitation_block, 0);
    EXPECT_FLOAT_EQ(field.evaporation_factor, 1.0f);
    EXPECT_FLOAT_EQ(field.wind_speed, 0.0f);
    EXPECT_FALSE(weather_service_force(0, 0, 0, "clear", 10, 0));
}

TEST_F(WeatherTest, PlayersGetTheWeatherAroundThemWhenTheyMove) {
    fake_net_player_set(_PLAYER, 10, 60, 10, 0);
    step(20);
    EXPECT_EQ(frames(PACKET_CLIMATE_CELLS, &_PLAYER), 9u);
    EXPECT_GE(frames(PACKET_WEATHER_STATE, &_PLAYER), 1u);
    EXPECT_EQ(frames(PACKET_WIND_OVERRIDE, &_PLAYER), 1u);
    EXPECT_EQ(frames(PACKET_ATMOSPHERE_STATE, &_PLAYER), 1u);

    // Within the same region and blob: nothing.
    fake_net_frames_clear();
    fake_net_player_set(_PLAYER, 40, 60, 30, 0);
    step(40);
    EXPECT_EQ(frames_to(_PLAYER), 0u);
    // Into another region: everything again.
    fake_net_player_set(_PLAYER, 64.0 * 32 * 3, 60, 10, 0);
    step(60);
    EXPECT_EQ(frames(PACKET_CLIMATE_CELLS, &_PLAYER), 9u);
    // Ready again: a full resend; at most 16 queued players per step.
    std::vector<fake_uuid_t> players;
    for (uint8_t n = 20; n < 37; ++n) {
        players.push_back(fake_uuid(n));
        fake_net_player_set(players.back(), 10, 60, 10, 0);
    }
    step(80);
    fake_net_frames_clear();
    for (const fake_uuid_t &player : players) {
        weather_service_client_ready(player.data());
    }
    step(100);
    for (size_t i = 0; i < players.size(); ++i) {
        EXPECT_EQ(frames(PACKET_WIND_OVERRIDE, &players[i]), i < 16 ? 1u : 0u) << i;
    }
}

TEST_F(WeatherTest, LightningFlashesAndSetsTheGroundBurning) {
    uint16_t wood = blocks_id_get("t:wood");
    ASSERT_NE(wood, 0);
    chunk_load(0, chunk_pos_t{0, 0, 0});
    chunk_load(1, chunk_pos_t{0, 0, 0});
    cell_set(0, 10, 50, 10, cell_word_make(wood, 0, 0, 0, 0, 0));
    cell_set(1, 10, 50, 10, cell_word_make(wood, 0, 0, 0, 0, 0));
    const float red[3] = {1.0f, 0.0f, 0.0f};
    ASSERT_TRUE(weather_service_strike(0, 10.5, 50.5, 10.5, red, 2.0f));
    std::vector<fake_frame_t> events = fake_net_frames(PACKET_WEATHER_EVENT);
    ASSERT_EQ(events.size(), 1u);
    net_buffer_t reader;
    net_buffer_read_init(&reader, events[0].body.data(), events[0].body.size());
    packet_weather_event_t event;
    ASSERT_TRUE(packet_weather_event_read(&reader, &event));
    EXPECT_EQ(event.x, 10);
    EXPECT_EQ(event.y, 50);
    EXPECT_EQ(event.red, 1.0f);
    EXPECT_EQ(event.intensity, 2.0f);
    uint16_t burning = 0;
    EXPECT_TRUE(world_service_block_burn_state(0, 10, 50, 10, &burning, nullptr));
    EXPECT_EQ(burning, wood);

    // Where the air does not feed fire, a strike only flashes.
    ASSERT_TRUE(weather_service_strike(1, 10.5, 50.5, 10.5, nullptr, 0.0f));
    EXPECT_EQ(fake_net_frames(PACKET_WEATHER_EVENT).size(), 2u);
    EXPECT_FALSE(world_service_block_burn_state(1, 10, 50, 10, &burning, nullptr));

    // A storm over a player strikes near him on every step, the same way for the same seed and tick.
    fake_net_player_set(_PLAYER, 100, 60, 100, 0);
    ASSERT_TRUE(weather_service_force(0, 100, 100, "t:weather/storm", 5000, 0));
    fake_net_frames_clear();
    step(20);
    std::vector<fake_frame_t> strikes = fake_net_frames(PACKET_WEATHER_EVENT);
    ASSERT_FALSE(strikes.empty());
    net_buffer_read_init(&reader, strikes[0].body.data(), strikes[0].body.size());
    ASSERT_TRUE(packet_weather_event_read(&reader, &event));
    EXPECT_LE(std::abs(event.x - 100), 32);
    EXPECT_LE(std::abs(event.z - 100), 32);
    EXPECT_EQ(event.tick, 20u);
    std::vector<uint8_t> first = strikes[0].body;
    weather_service_shutdown();
    ASSERT_TRUE(weather_service_init(fake_net()));
    ASSERT_TRUE(weather_service_force(0, 100, 100, "t:weather/storm", 5000, 0));
    fake_net_frames_clear();
    step(20);
    ASSERT_FALSE(fake_net_frames(PACKET_WEATHER_EVENT).empty());
    EXPECT_EQ(fake_net_frames(PACKET_WEATHER_EVENT)[0].body, first);
}

TEST_F(WeatherTest, IdleBlobsAreFreedAndForcedOnesKept) {
    step(20);
    forecast(50000, 50000);
    forecast(-50000, 50000);
    ASSERT_TRUE(weather_service_force(0, 0, 0, "t:weather/storm", 50000, 0));
    ASSERT_GE(weather_service_blob_count(), 3u);
    step(20 + WEATHER_BLOB_IDLE_TICKS - 20);
    EXPECT_GE(weather_service_blob_count(), 3u);
    step(20 + WEATHER_BLOB_IDLE_TICKS + 20);
    EXPECT_EQ(weather_service_blob_count(), 1u);
    uint16_t weather = 0;
    ASSERT_TRUE(weather_service_current(0, 0, 0, &weather, nullptr, nullptr));
    EXPECT_EQ(weather, storm_);

    // Blobs last used before the clock was set back are idle from then on, not until the clock is back there.
    step(200000);
    forecast(50000, 50000);
    forecast(-50000, 50000);
    ASSERT_GE(weather_service_blob_count(), 2u);
    step(1000);
    step(1000 + WEATHER_BLOB_IDLE_TICKS + 20);
    EXPECT_EQ(weather_service_blob_count(), 0u);
}

namespace {

std::atomic<bool> g_stop{false};

// A script module's calls on its console thread.
void *_script_calls(void *) {
    weather_forecast_entry_t rows[8];
    for (int i = 0; !g_stop.load(); ++i) {
        double x = (i % 50) * 700.0;
        weather_service_force(0, x, -x, i % 3 ? "t:weather/storm" : "auto", 200, i % 2 ? 3000 : 0);
        weather_service_current(0, x, x, nullptr, nullptr, nullptr);
        weather_service_forecast(0, -x, x, 0, rows, 8);
    }
    return nullptr;
}

} // namespace

TEST_F(WeatherTest, ScriptCallsAndTheStepShareTheBlobsSafely) {
    fake_net_player_set(_PLAYER, 0, 60, 0, 0);
    g_stop.store(false);
    thread_t *thread = thread_create(_script_calls, nullptr);
    ASSERT_NE(thread, nullptr);
    physics_weather_t field;
    for (uint64_t tick = 20; tick <= 4000; tick += 20) {
        step(tick);
        weather_service_field(0, static_cast<int32_t>(tick), 0, &field);
        EXPECT_GE(field.evaporation_factor, 0.0f);
    }
    g_stop.store(true);
    ASSERT_TRUE(thread_join(thread, nullptr));
    EXPECT_GT(weather_service_blob_count(), 0u);
}
