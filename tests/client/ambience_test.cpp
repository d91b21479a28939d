// The ambience with a hand-driven clock and a fake view of the world: beds cross-fading with the sun,
// the liquid loop and the low-pass, weather loops, thunder after d / 343 s, effects and music after their
// pauses, the event one-shots, footsteps, jumps, landings and the falling wind, other players, and the
// world's burning cells and sounding blocks.
#include "audio_fixture.h"

#include "client/ambience_internal.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <array>
#include <cmath>
#include <cstring>

namespace {

const char *const k_sound_files[] = {
    "place",       "use",        "pickup",     "walk",        "jump",         "land", "falling",
    "ui/open",     "ui/close",   "bed_day",    "bed_night",   "cave",         "rain", "wind",
    "water_under", "fire",       "lava",       "thunder",     "thunder_rain", "bird", "track1",
    "splash_in",   "splash_out", "step_stone", "stone_place",
};

std::string _key(const char *name) {
    return std::string("base:sounds/") + name;
}

class AmbienceTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        for (const char *name : k_sound_files) {
            sound_asset(std::string("base/sounds/") + name + ".ogg");
        }
        // Music long enough to be still playing when a test looks: 10 s of silence.
        std::string wav = "RIFF";
        auto le32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                wav.push_back(static_cast<char>(v >> (8 * i)));
            }
        };
        const uint32_t bytes = 8000 * 10;
        le32(36 + bytes);
        wav += "WAVEfmt ";
        le32(16);
        wav += std::string("\x01\x00\x01\x00", 4); // PCM, mono
        le32(8000);
        le32(8000);
        wav += std::string("\x01\x00\x08\x00", 4); // 1 byte a frame, 8 bits
        wav += "data";
        le32(bytes);
        wav.append(bytes, static_cast<char>(0x80));
        asset_write("base/sounds/track1.wav", wav);
        asset_write("base/blocks/stone.json",
                    R"({"sounds": {"walk": "base:sounds/step_stone", "place": "base:sounds/stone_place"}})");
        asset_write("base/blocks/water.json", R"({"sounds": {"enter": "base:sounds/splash_in",
            "exit": "base:sounds/splash_out", "submerged": "base:sounds/water_under"}})");
        asset_write("base/blocks/lava.json", R"({"states": {"liquid": {"sound": "base:sounds/lava",
            "sound_volume": 0.8}}})");
        asset_write("base/climates/temperate.json", R"({"ambience": {"sounds": {"fire": "base:sounds/fire",
            "environment": {
                "surface": {"day": {"loop": "base:sounds/bed_day", "effects": ["base:sounds/bird"],
                                    "music": ["base:sounds/track1"]},
                            "night": {"loop": "base:sounds/bed_night"}},
                "underground": {"any": {"loop": "base:sounds/cave"}}}}}})");
        asset_write("base/weather/rain.json", R"({"effects": [{"type": "sound", "sound": "base:sounds/rain",
            "volume": 0.8}, {"type": "lightning", "sound": "base:sounds/thunder_rain"}]})");
        asset_write("base/weather/windy.json", R"({"effects": [{"type": "sound", "sound": "base:sounds/wind"}]})");
        audio_start(true);
        // The ambience is checked by the voices it starts, steers and fades on the fake clock; a mixer
        // running on the real clock would end short sounds and finish fades between two looks.
        mixer_hold();
        stone = blocks_id_get("base:stone");
        water = blocks_id_get("base:water");
        lava = blocks_id_get("base:lava");
        rain = weather_id_get("base:weather/rain");
        windy = weather_id_get("base:weather/windy");
        ASSERT_NE(stone, 0);
        ASSERT_NE(lava, 0);
        ASSERT_NE(rain, 0);

        // In a world on the surface at noon, everything open.
        fake_view_t &v = fake_view();
        v.in_world = true;
        v.camera[1] = 70.0f;
        v.forward[2] = -1.0f;
        v.have_env = true;
        v.env.sky_openness = 1.0f;
        v.env.sun_height = 1.0f;
        v.env.band = AMBIENCE_BAND_SURFACE;
        v.env.band_weight = 1.0f;
        v.have_sources = true;
        ambience_sounds_parse(nullptr, &no_sounds);
        v.all_seasons = &no_sounds;
        v.climate = climates_id_get("base:climates/temperate");
        ASSERT_NE(v.climate, 0);
    }
    void TearDown() override {
        AudioFixture::TearDown();
        if (store) {
            chunk_store_destroy(store);
        }
    }

    // The gain a loop of that key is heading for; 0 when none plays.
    static float target(const char *name) {
        std::vector<audio_voice_t> v = voices_of(_key(name).c_str());
        return v.empty() ? 0.0f : v.back().gain_target;
    }
    // The voices of the key that started in the last frame (they wait for their samples until the next).
    static std::vector<audio_voice_t> started(const char *name) {
        std::vector<audio_voice_t> out;
        for (const audio_voice_t &v : voices_of(_key(name).c_str())) {
            if (v.state == AUDIO_VOICE_PENDING) {
                out.push_back(v);
            }
        }
        return out;
    }

    ambience_sounds_t no_sounds{};
    uint16_t stone = 0, water = 0, lava = 0, rain = 0, windy = 0;
    chunk_store_t *store = nullptr;
};

} // namespace

// The two beds cross-fade with the sun: at 1 only the day bed, at 0.5 both at half, at 0 or below only the
// night bed; everything at 0.15 under water, where the liquid's loop plays and the low-pass closes.
TEST_F(AmbienceTest, BedsCrossFadeWithTheSunAndDuckUnderWater) {
    fake_view_t &v = fake_view();
    struct Case {
        float sun;
        float weight;
        bool submerged;
        float day, night;
    };
    const Case cases[] = {
        {1.0f, 1.0f, false, 1.0f, 0.0f},    {0.5f, 1.0f, false, 0.5f, 0.5f}, {0.0f, 1.0f, false, 0.0f, 1.0f},
        {-0.3f, 1.0f, false, 0.0f, 1.0f},   {0.5f, 0.6f, false, 0.3f, 0.3f}, {1.0f, 1.0f, true, 0.15f, 0.0f},
        {0.5f, 1.0f, true, 0.075f, 0.075f},
    };
    for (const Case &c : cases) {
        v.env.sun_height = c.sun;
        v.env.band_weight = c.weight;
        v.env.submerged = c.submerged ? 1 : 0;
        v.env.submerged_block = c.submerged ? water : 0;
        update(2);
        EXPECT_NEAR(target("bed_day"), c.day, 1e-5f) << "sun " << c.sun << (c.submerged ? " under water" : "");
        EXPECT_NEAR(target("bed_night"), c.night, 1e-5f) << "sun " << c.sun << (c.submerged ? " under water" : "");
        EXPECT_EQ(g_audio.lowpass_amount, c.submerged ? 1.0f : 0.0f);
        EXPECT_NEAR(target("water_under"), c.submerged ? 1.0f : 0.0f, 1e-6f);
    }
    // Underground the reverb follows the band weight, and the cave bed (an "any" leaf) plays alone.
    v.env.submerged = 0;
    v.env.band = AMBIENCE_BAND_UNDERGROUND;
    v.env.band_weight = 0.7f;
    update(2);
    EXPECT_FLOAT_EQ(g_audio.reverb_amount, 0.7f);
    EXPECT_NEAR(target("cave"), 0.7f, 1e-6f);
    for (const audio_voice_t &bed : voices_of(_key("bed_day").c_str())) {
        EXPECT_EQ(bed.fade_target, 0.0f) << "the surface bed fades out";
        EXPECT_FLOAT_EQ(bed.fade_rate, 1.0f / 1.5f);
    }
}

// A weather's loop follows its intensity, the open sky and the depth; a change fades the old loop out over
// 1.5 s and starts the new one.
TEST_F(AmbienceTest, WeatherLoops) {
    fake_view_t &v = fake_view();
    struct Case {
        float intensity, open, depth;
        float gain; // before the weather's own volume of 0.8
    };
    const float half_deep = 0.5f; // depth 14 m: x = 0.5, smoothstep 0.5
    const Case cases[] = {
        {1.0f, 1.0f, 0.0f, 1.0f},  {0.0f, 1.0f, 0.0f, 0.35f},
        {1.0f, 0.0f, 0.0f, 0.35f}, {1.0f, 0.0f, 14.0f, 0.35f * (1.0f - half_deep)},
        {1.0f, 0.0f, 30.0f, 0.0f}, {1.0f, 1.0f, 30.0f, 1.0f},
    };
    v.wx = {rain, 1.0f};
    for (const Case &c : cases) {
        v.wx.intensity = c.intensity;
        v.env.sky_openness = c.open;
        v.env.surface_depth = c.depth;
        update(2);
        EXPECT_NEAR(target("rain"), c.gain * 0.8f, 1e-5f) << c.intensity << " " << c.open << " " << c.depth;
    }
    std::vector<audio_voice_t> before = voices_of(_key("rain").c_str());
    ASSERT_EQ(before.size(), 1u);
    v.wx = {windy, 1.0f};
    update();
    std::vector<audio_voice_t> rain_now = voices_of(_key("rain").c_str());
    ASSERT_EQ(rain_now.size(), 1u);
    EXPECT_EQ(rain_now[0].fade_target, 0.0f);
    EXPECT_FLOAT_EQ(rain_now[0].fade_rate, 1.0f / 1.5f);
    ASSERT_EQ(started("wind").size(), 1u);
    EXPECT_FLOAT_EQ(started("wind")[0].gain, 1.0f);
    EXPECT_EQ(started("wind")[0].channel, 2u) << "environment";
}

// Thunder comes d / 343 s after the flash: 343 m away it is heard after 1000 ms, not 999. Its sound is the
// lightning sound of the weather over the strike's column, else of the weather at the camera, else the
// dimension's. Eight strikes wait at most; a ninth is lost.
TEST_F(AmbienceTest, ThunderArrivesWithTheSpeedOfSound) {
    fake_view_t &v = fake_view();
    v.thunder = intern_get("base:sounds/thunder");
    update();
    const uint32_t strike = events_type_register("client:wx_strike");
    auto flash = [&](float x, float intensity) {
        float payload[4] = {x, 70.0f, 0.0f, intensity};
        events_dispatch(strike, payload, sizeof(payload));
        events_flush();
    };
    flash(343.0f, 0.8f);
    advance(999);
    update();
    EXPECT_TRUE(started("thunder").empty());
    advance(1);
    update();
    std::vector<audio_voice_t> t = started("thunder");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FLOAT_EQ(t[0].gain, 0.8f);
    EXPECT_EQ(t[0].positional, 1);
    EXPECT_FLOAT_EQ(t[0].position[0], 343.0f);
    EXPECT_FLOAT_EQ(t[0].reference_distance, 48.0f);
    EXPECT_FLOAT_EQ(t[0].maximum_distance, 600.0f);
    EXPECT_EQ(t[0].channel, 2u);

    // Rain over the strike's column brings its own thunder.
    v.session = true;
    v.weather_columns[{100, 0}] = rain;
    flash(100.5f, 2.0f);
    advance(300);
    update();
    t = started("thunder_rain");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FLOAT_EQ(t[0].gain, 1.0f) << "intensity clamped to 1";
    // Rain at the camera, none over the column.
    v.wx = {rain, 1.0f};
    flash(-50.0f, 0.5f);
    advance(200);
    update();
    EXPECT_EQ(started("thunder_rain").size(), 1u);

    // Nine flashes at once: eight wait, the ninth is lost.
    v.wx = {0, 0.0f};
    for (int i = 0; i < 9; ++i) {
        flash(10.0f * static_cast<float>(i), 0.5f);
    }
    advance(1000);
    update();
    EXPECT_EQ(started("thunder").size(), 8u);
    advance(1000);
    update();
    EXPECT_TRUE(started("thunder").empty());
}

// Effects and music wait a full pause after their leaf becomes available (15 to 45 s, 3 to 6 minutes),
// then play around the listener; with the band weight below 0.35 no effect is scheduled.
TEST_F(AmbienceTest, EffectsAndMusicWaitTheirPauses) {
    fake_view_t &v = fake_view();
    v.env.band_weight = 0.3f;
    update();
    EXPECT_EQ(g_amb.next_effect, 0u);
    v.env.band_weight = 1.0f;
    const uint64_t start = now.load();
    update();
    ASSERT_GE(g_amb.next_effect, start + 15000);
    ASSERT_LT(g_amb.next_effect, start + 45000);
    ASSERT_GE(g_amb.next_music, start + 180000);
    ASSERT_LT(g_amb.next_music, start + 360000);
    EXPECT_TRUE(started("bird").empty());
    now.store(g_amb.next_effect - 1);
    update();
    EXPECT_TRUE(started("bird").empty());
    advance(1);
    update();
    std::vector<audio_voice_t> bird = started("bird");
    ASSERT_EQ(bird.size(), 1u);
    EXPECT_EQ(bird[0].channel, 1u) << "ambience";
    EXPECT_FLOAT_EQ(bird[0].reference_distance, 6.0f);
    EXPECT_FLOAT_EQ(bird[0].maximum_distance, 48.0f);
    const float dx = bird[0].position[0] - v.camera[0];
    const float dz = bird[0].position[2] - v.camera[2];
    const float horizontal = std::sqrt(dx * dx + dz * dz);
    EXPECT_GE(horizontal, 8.0f - 1e-3f);
    EXPECT_LE(horizontal, 24.0f + 1e-3f);
    EXPECT_LE(std::fabs(bird[0].position[1] - v.camera[1]), 4.0f);
    EXPECT_GE(bird[0].gain, 0.45f - 1e-6f);
    EXPECT_LE(bird[0].gain, 0.75f + 1e-6f);
    EXPECT_GE(g_amb.next_effect, now.load() + 15000) << "and the next one waits again";

    EXPECT_TRUE(started("track1").empty());
    now.store(g_amb.next_music);
    update();
    std::vector<audio_voice_t> track = started("track1");
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].channel, 0u) << "music";
    EXPECT_EQ(track[0].fade, 0.0f);
    EXPECT_FLOAT_EQ(track[0].fade_rate, 0.5f) << "a 2 s fade-in";
    EXPECT_EQ(track[0].loop, 0);

    // Night has no music: the track fades out over 2 s and the next pause begins.
    // (Once the track has faded in: a voice still silent when stopped simply ends.)
    const uint32_t music = g_amb.music_handle;
    update();
    thread_mutex_lock(&g_audio.voice_mutex);
    g_audio.voices[music & 0xFF].fade = 1.0f;
    thread_mutex_unlock(&g_audio.voice_mutex);
    v.env.sun_height = 0.0f;
    update();
    std::vector<audio_voice_t> fading = voices_of(_key("track1").c_str());
    ASSERT_EQ(fading.size(), 1u);
    EXPECT_EQ(fading[0].fade_target, 0.0f);
    EXPECT_FLOAT_EQ(fading[0].fade_rate, 0.5f);
    EXPECT_GE(g_amb.next_music, now.load() + 180000);
}

// Leaving the world stops every ambience voice at once and opens the filters again.
TEST_F(AmbienceTest, LeavingTheWorldStopsEverything) {
    fake_view_t &v = fake_view();
    v.wx = {rain, 1.0f};
    v.env.submerged = 1;
    v.env.submerged_block = water;
    update(2);
    ASSERT_GT(target("bed_day"), 0.0f);
    ASSERT_GT(target("rain"), 0.0f);
    ASSERT_GT(target("water_under"), 0.0f);
    ASSERT_EQ(g_audio.lowpass_amount, 1.0f);
    v.have_env = false;
    update();
    for (const char *name : {"bed_day", "rain", "water_under"}) {
        for (const audio_voice_t &voice : voices_of(_key(name).c_str())) {
            EXPECT_EQ(voice.fade, 0.0f) << name << " is silenced at once";
            EXPECT_EQ(voice.fade_target, 0.0f) << name;
        }
    }
    EXPECT_EQ(g_audio.lowpass_amount, 0.0f);
    EXPECT_EQ(g_audio.reverb_amount, 0.0f);
    EXPECT_EQ(g_amb.bed_day.key, nullptr);
    EXPECT_EQ(g_amb.weather_id, 0u);
}

// The client's events make their one-shots: a placed block its own place sound (the default without one
// or with a short payload), windows their interface sounds.
TEST_F(AmbienceTest, EventOneShots) {
    struct Case {
        const char *event;
        std::vector<uint8_t> payload;
        const char *sound;
        uint32_t channel;
        float low, high;
    };
    std::vector<uint8_t> stone_place(16, 0);
    memcpy(&stone_place[12], &stone, 2);
    std::vector<uint8_t> water_place(16, 0);
    memcpy(&water_place[12], &water, 2);
    const Case cases[] = {
        {"client:block_place", stone_place, "stone_place", 3, 0.8f, 1.0f},
        {"client:block_place", water_place, "place", 3, 0.8f, 1.0f},
        {"client:block_place", std::vector<uint8_t>(12, 0), "place", 3, 0.8f, 1.0f},
        {"client:item_place", {}, "place", 3, 0.8f, 1.0f},
        {"client:block_break", {}, "use", 3, 0.8f, 1.0f},
        {"client:item_use", {}, "use", 3, 0.8f, 1.0f},
        {"client:item_pickup", {}, "pickup", 3, 0.8f, 1.0f},
        {"window:open", {}, "ui/open", 4, 0.725f, 0.875f},
        {"window:close", {}, "ui/close", 4, 0.725f, 0.875f},
    };
    for (const Case &c : cases) {
        audio_stop_all();
        update();
        events_dispatch(events_type_register(c.event), c.payload.data(), c.payload.size());
        events_flush();
        std::vector<audio_voice_t> s = started(c.sound);
        ASSERT_EQ(s.size(), 1u) << c.event << " " << c.sound;
        EXPECT_EQ(s[0].channel, c.channel) << c.event;
        EXPECT_EQ(s[0].positional, 0) << c.event;
        EXPECT_GE(s[0].gain, c.low) << c.event;
        EXPECT_LE(s[0].gain, c.high) << c.event;
    }
}

namespace {

// The local player's movement, one frame at a time.
struct _walker_t {
    double x = 0, y = 70, z = 0;
    void frame(double dx, double dy, float vy, bool ground, uint64_t ms = 16) {
        fake_view_t &v = fake_view();
        x += dx;
        y += dy;
        v.have_player = true;
        v.player_pos[0] = x;
        v.player_pos[1] = y;
        v.player_pos[2] = z;
        v.player_vel[1] = vy;
        v.on_ground = ground ? 1 : 0;
        AudioFixture::now.fetch_add(ms);
        audio_update();
    }
};

} // namespace

// Footsteps by distance walked: 3.6 m in a straight line on stone are exactly two steps; standing still
// none; a move of more than 2 m in one frame (a teleport) none. A short hop keeps the rhythm, a longer
// flight resets it.
TEST_F(AmbienceTest, FootstepsByDistance) {
    fake_view().env.ground_block = stone;
    _walker_t w;
    w.frame(0, 0, 0, true); // the first position is only remembered
    int steps = 0;
    for (int i = 0; i < 18; ++i) {
        w.frame(0.2, 0, 0, true);
        steps += static_cast<int>(started("step_stone").size());
    }
    EXPECT_EQ(steps, 2);
    steps = 0;
    for (int i = 0; i < 30; ++i) {
        w.frame(0, 0, 0, true);
        steps += static_cast<int>(started("step_stone").size());
    }
    EXPECT_EQ(steps, 0) << "standing still";
    w.frame(2.5, 0, 0, true);
    EXPECT_TRUE(started("step_stone").empty()) << "a teleport";

    // 1.2 m walked, a hop of 200 ms, then 0.6 m: the step comes on time.
    EXPECT_NEAR(g_amb.local.walk, 0.0, 1e-9);
    for (int i = 0; i < 6; ++i) {
        w.frame(0.2, 0, 0, true);
    }
    w.frame(0, 0.3, 1.0f, false, 16);
    w.frame(0, 0, -1.0f, false, 184);
    w.frame(0, -0.3, 0, true);
    steps = 0;
    for (int i = 0; i < 3; ++i) {
        w.frame(0.2, 0, 0, true);
        steps += static_cast<int>(started("step_stone").size());
    }
    EXPECT_EQ(steps, 1) << "the hop kept the rhythm";
    // A flight longer than 250 ms resets the distance.
    for (int i = 0; i < 6; ++i) {
        w.frame(0.2, 0, 0, true);
    }
    w.frame(0, 0.3, 1.0f, false, 16);
    w.frame(0, 0, -1.0f, false, 300);
    w.frame(0, -0.3, 0, true);
    EXPECT_EQ(g_amb.local.walk, 0.0);
}

// A jump upward makes its sound; a landing after a fall speed below 3 none, one of 8.8 or more at full
// volume; a fall of more than 2 m starts the falling wind, which stops with a 0.08 s fade on landing. The
// ground block gives its own sounds, else the defaults.
TEST_F(AmbienceTest, JumpsLandingsAndTheFallingWind) {
    _walker_t w;
    w.frame(0, 0, 0, true);
    w.frame(0, 0.1, 5.0f, false);
    EXPECT_EQ(started("jump").size(), 1u);
    w.frame(0, 0.3, 2.0f, false, 200);
    w.frame(0, -0.4, -2.5f, false, 200);
    w.frame(0, 0, 0, true);
    EXPECT_TRUE(started("land").empty()) << "a fall speed below 3";
    EXPECT_TRUE(started("falling").empty());

    // Off a 10 m ledge.
    w.frame(0, 0, 0, false);
    double fallen = 0;
    bool wind_started = false;
    for (int i = 1; fallen < 10.0; ++i) {
        const float vy = -0.5f * static_cast<float>(i);
        w.frame(0, -0.5, vy, false, 50);
        fallen += 0.5;
        if (!started("falling").empty()) {
            EXPECT_FALSE(wind_started);
            EXPECT_GE(fallen, 2.0) << "not before 2 m below the apex";
            wind_started = true;
        }
    }
    EXPECT_TRUE(wind_started);
    ASSERT_EQ(voices_of(_key("falling").c_str()).size(), 1u);
    EXPECT_GE(g_amb.local.largest_fall, 8.8f);
    w.frame(0, 0, 0, true);
    std::vector<audio_voice_t> land = started("land");
    ASSERT_EQ(land.size(), 1u);
    EXPECT_GE(land[0].gain, 0.925f - 1e-6f) << "full volume before the spread";
    std::vector<audio_voice_t> wind = voices_of(_key("falling").c_str());
    ASSERT_EQ(wind.size(), 1u);
    EXPECT_EQ(wind[0].fade_target, 0.0f);
    EXPECT_FLOAT_EQ(wind[0].fade_rate, 1.0f / 0.08f);
}

// Walking into water plays its "enter" sound, out of it its "exit" sound; in god mode neither.
TEST_F(AmbienceTest, EnteringAndLeavingLiquids) {
    fake_view_t &v = fake_view();
    _walker_t w;
    w.frame(0, 0, 0, true);
    v.env.medium_block = water;
    w.frame(0.1, 0, 0, true);
    EXPECT_EQ(started("splash_in").size(), 1u);
    v.env.medium_block = 0;
    w.frame(0.1, 0, 0, true);
    EXPECT_EQ(started("splash_out").size(), 1u);
    v.env.god_mode = 1;
    v.env.medium_block = water;
    w.frame(0.1, 0, 0, true);
    v.env.medium_block = 0;
    w.frame(0.1, 0, 0, true);
    EXPECT_TRUE(started("splash_in").empty());
    EXPECT_TRUE(started("splash_out").empty());
}

// Other players: their actions within 64 m play where they happened; their steps as positional sounds; a
// 17th player in view makes none.
TEST_F(AmbienceTest, OtherPlayers) {
    fake_view_t &v = fake_view();
    v.session = true;
    v.actions.push_back({0, 0, 5, 70, 5, stone});
    v.actions.push_back({0, 3, 6, 70, 6, 0});
    v.actions.push_back({0, 1, 200, 70, 0, 0}); // too far
    v.actions.push_back({1, 1, 7, 70, 7, 0});   // another dimension
    update();
    std::vector<audio_voice_t> placed = started("stone_place");
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].positional, 1);
    EXPECT_FLOAT_EQ(placed[0].position[0], 5.5f);
    EXPECT_EQ(started("pickup").size(), 1u);
    EXPECT_TRUE(started("use").empty());

    for (int i = 0; i < 17; ++i) {
        client_network_player_t p{};
        p.uuid[0] = static_cast<uint8_t>(i + 1);
        p.x = i == 16 ? -30.0 : static_cast<double>(i);
        p.y = 70.0;
        p.z = 10.0;
        p.flags = 1;
        v.players.push_back(p);
    }
    int steps = 0;
    bool seventeenth = false;
    for (int frame = 0; frame < 19; ++frame) {
        for (client_network_player_t &p : v.players) {
            p.z += frame ? 0.2 : 0.0;
        }
        advance(16);
        update();
        for (const audio_voice_t &s : started("walk")) {
            ++steps;
            EXPECT_EQ(s.positional, 1);
            EXPECT_NEAR(s.position[1], 70.1f, 1e-4f);
            seventeenth = seventeenth || s.position[0] < -20.0f;
        }
    }
    EXPECT_EQ(steps, 32) << "two steps each for sixteen players";
    EXPECT_FALSE(seventeenth) << "the 17th player makes no sound";
    // Players gone from view free their slots.
    v.players.clear();
    update();
    for (const amb_remote_t &r : g_amb.remotes) {
        EXPECT_EQ(r.used, 0);
    }
}

namespace {

// A chunk of the test's store with cells that burn and cells of a sounding liquid, all awake.
void _world_cells(chunk_store_t *store, const std::vector<std::array<int32_t, 3>> &burning,
                  const std::vector<std::array<int32_t, 3>> &lava_cells, uint16_t lava) {
    chunk_store_edit_lock(store);
    chunk_t *chunk = chunk_store_get(store, chunk_pos_t{0, 1, 0});
    for (const auto &c : burning) {
        const uint32_t index = cell_index_from_world(c[0], c[1], c[2]);
        chunk_dynamics_wake(chunk, index, 0.0f, 0.0f, CELL_TIER_THERMAL);
        chunk_dynamics_set_burn(chunk, index, 1, 10.0f);
    }
    for (const auto &c : lava_cells) {
        chunk_block_set(chunk, cell_local_coord(c[0]), cell_local_coord(c[1]), cell_local_coord(c[2]),
                        cell_word_make(lava, 0, 0, 0, 0, CELL_PHASE_LIQUID));
        chunk_dynamics_wake(chunk, cell_index_from_world(c[0], c[1], c[2]), 0.0f, 0.0f, CELL_TIER_KINETIC);
    }
    chunk_store_publish_stale(store);
    chunk_store_edit_unlock(store);
}

} // namespace

// The world's sound sources, twice a second: the four nearest burning cells play the climate's fire loop,
// and a fifth that is nearer replaces the farthest, which fades out over 0.5 s. Two lava cells 3 m apart are
// one source, the nearer one.
TEST_F(AmbienceTest, WorldSourcesKeepTheNearestPlaying) {
    fake_view_t &v = fake_view();
    v.session = true;
    store = chunk_store_create();
    ASSERT_NE(store, nullptr);
    ASSERT_NE(chunk_store_put(store, chunk_create(chunk_pos_t{0, 1, 0})), nullptr);
    v.store = store;
    v.camera[0] = 0.5f;
    v.camera[1] = 70.5f;
    v.camera[2] = 0.5f;
    _world_cells(store, {{5, 70, 0}, {7, 70, 0}, {9, 70, 0}, {11, 70, 0}, {13, 70, 0}, {30, 70, 0}},
                 {{0, 70, 8}, {0, 70, 11}, {0, 70, 40}}, lava);
    update();
    std::vector<audio_voice_t> fires = started("fire");
    ASSERT_EQ(fires.size(), 4u);
    for (const audio_voice_t &f : fires) {
        EXPECT_LE(f.position[0], 11.5f) << "the four nearest";
        EXPECT_EQ(f.loop, 1);
        EXPECT_FLOAT_EQ(f.reference_distance, 3.0f);
        EXPECT_FLOAT_EQ(f.maximum_distance, 24.0f);
        EXPECT_FLOAT_EQ(f.fade_rate, 1.0f / 0.3f);
    }
    std::vector<audio_voice_t> lava_voices = started("lava");
    ASSERT_EQ(lava_voices.size(), 1u) << "one source for two cells 3 m apart; the far one is beyond 24 m";
    EXPECT_FLOAT_EQ(lava_voices[0].position[2], 8.5f) << "the nearer cell";
    EXPECT_FLOAT_EQ(lava_voices[0].gain, 0.8f);

    // A nearer fire: at the next scan it takes the place of the farthest.
    _world_cells(store, {{3, 70, 0}}, {}, lava);
    advance(499);
    update();
    EXPECT_TRUE(started("fire").empty()) << "scans are 500 ms apart";
    advance(1);
    update();
    fires = started("fire");
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_FLOAT_EQ(fires[0].position[0], 3.5f);
    bool faded = false;
    for (const audio_voice_t &f : voices_of(_key("fire").c_str())) {
        if (f.position[0] == 11.5f) {
            faded = true;
            EXPECT_EQ(f.fade_target, 0.0f);
            EXPECT_FLOAT_EQ(f.fade_rate, 2.0f);
        }
    }
    EXPECT_TRUE(faded) << "the farthest fades out";
    EXPECT_TRUE(started("lava").empty()) << "the playing source stays";

    // Without a session every emitter fades out at the next scan.
    v.session = false;
    advance(500);
    update();
    for (const amb_emitter_t &e : g_amb.emitters) {
        EXPECT_EQ(e.active, 0);
    }
}
