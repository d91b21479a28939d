// The audio engine on SDL's dummy driver: start and stop, handles and generations, the voice limit, the
// options, stopping before the samples arrive, channels and volumes, devices, asset reloads and variants,
// and the listener.
#include "audio_fixture.h"

#include "console/assets.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"

#include <cmath>
#include <cstring>
#include <set>

namespace {

uint32_t _slot(uint32_t handle) {
    return handle & 0xFF;
}
uint32_t _generation(uint32_t handle) {
    return (handle >> 8) & 0xFFFF;
}

audio_play_opts_t _loop() {
    audio_play_opts_t o{};
    o.loop = 1;
    return o;
}

} // namespace

TEST_F(AudioFixture, StartsWithItsChannelsAndStopsCleanly) {
    audio_start();
    EXPECT_NE(init_log.find("Audio ready (48000 Hz, 2 channels, 64 voices)"), std::string::npos) << init_log;
    ASSERT_EQ(audio_channel_count(), 5u);
    const char *names[] = {"music", "ambience", "environment", "interaction", "ui"};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(audio_channel_name(i), names[i]);
        EXPECT_EQ(audio_channel_find(names[i]), static_cast<int32_t>(i));
        EXPECT_EQ(g_audio.channels[i].reverb_send, i == 3 ? 1 : 0) << names[i];
    }
    EXPECT_EQ(audio_channel_name(5), nullptr);
    EXPECT_TRUE(audio_init()) << "a second start reports the running engine";
    EXPECT_STREQ(audio_device_get(), "");
    update();
    EXPECT_FLOAT_EQ(g_audio.master_volume, 0.75f) << "the first frame reads the configured volumes";

    log_capture_begin();
    audio_shutdown();
    log_capture_end();
    // Off: every call is a no-op with its neutral answer.
    const float at[3] = {0, 0, 0};
    EXPECT_EQ(audio_play("base:sounds/walk", 0, nullptr), 0u);
    EXPECT_EQ(audio_emit("base:sounds/walk", 0, at, nullptr), 0u);
    EXPECT_FALSE(audio_playing(0x101));
    EXPECT_EQ(audio_channel_count(), 0u);
    EXPECT_EQ(audio_channel_register("music"), -1);
    EXPECT_EQ(audio_channel_find("music"), -1);
    EXPECT_EQ(audio_channel_volume_get(0), 0.0f);
    EXPECT_STREQ(audio_device_get(), "");
    const char *devices[4];
    EXPECT_EQ(audio_devices_get(devices, 4), 0u);
    EXPECT_FALSE(audio_listener_get(nullptr));
    audio_stop_all();
    audio_update();
}

// Without an audio subsystem the engine stays off and says why; the client goes on silent.
TEST_F(AudioFixture, WithoutAudioTheEngineStaysOff) {
    engine_start("{}");
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    log_capture_begin();
    EXPECT_FALSE(audio_init());
    std::string log = log_capture_end();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_NE(log.find("SDL audio unavailable: "), std::string::npos) << log;
    EXPECT_EQ(audio_play("base:sounds/walk", 0, nullptr), 0u);
    // A later start works.
    log_capture_begin();
    EXPECT_TRUE(audio_init());
    log_capture_end();
}

// Handles name their slot and the slot's start count; a handle kept after its slot started again names
// nothing, so it can neither stop nor steer the new sound.
TEST_F(AudioFixture, HandlesAndGenerations) {
    sound_asset("base/sounds/loop.ogg");
    audio_start();
    audio_play_opts_t loop = _loop();
    uint32_t first = audio_play("base:sounds/loop", 1, &loop);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(_slot(first), 0u);
    EXPECT_EQ(_generation(first), 1u);
    EXPECT_TRUE(audio_playing(first));
    update();
    ASSERT_EQ(voice(first).state, AUDIO_VOICE_PLAYING);
    audio_stop(first, 0.0f);
    EXPECT_TRUE(audio_playing(first)) << "silenced, it ends in the next mixed block";
    for (int i = 0; i < 400 && voice(first).state != AUDIO_VOICE_FINISHED; ++i) {
        thread_sleep_ms(5);
    }
    update(); // the finished voice is swept
    EXPECT_FALSE(audio_playing(first));
    uint32_t second = audio_play("base:sounds/loop", 1, &loop);
    EXPECT_EQ(_slot(second), 0u);
    EXPECT_EQ(_generation(second), 2u);
    EXPECT_FALSE(audio_playing(first));
    audio_gain_set(first, 0.25f, 0.0f);
    const float away[3] = {1, 2, 3};
    audio_pos_set(first, away);
    audio_stop(first, 0.0f);
    audio_voice_t v = voice(second);
    EXPECT_EQ(v.gain, 1.0f) << "the old handle steers nothing";
    EXPECT_EQ(v.stop_requested, 0);
    EXPECT_TRUE(audio_playing(second));
    EXPECT_FALSE(audio_playing(0));
    EXPECT_FALSE(audio_playing(0x40 | (2u << 8))) << "slot 64 does not exist";

    // After 65535 starts the count wraps to 1, never 0.
    audio_stop(second, 0.0f);
    update();
    thread_mutex_lock(&g_audio.voice_mutex);
    g_audio.voices[0] = audio_voice_t{};
    g_audio.voices[0].generation = 0xFFFF;
    thread_mutex_unlock(&g_audio.voice_mutex);
    uint32_t wrapped = audio_play("base:sounds/loop", 1, nullptr);
    EXPECT_EQ(_slot(wrapped), 0u);
    EXPECT_EQ(_generation(wrapped), 1u);
}

// Sixty-four voices at most: the 65th start gets 0 and steals nothing. Empty keys and unknown channels
// start nothing either.
TEST_F(AudioFixture, SixtyFourVoicesAtMost) {
    sound_asset("base/sounds/loop.ogg");
    audio_start();
    audio_play_opts_t loop = _loop();
    std::set<uint32_t> handles;
    for (int i = 0; i < 64; ++i) {
        uint32_t h = audio_play("base:sounds/loop", 2, &loop);
        ASSERT_NE(h, 0u) << i;
        handles.insert(h);
    }
    EXPECT_EQ(handles.size(), 64u);
    EXPECT_EQ(audio_play("base:sounds/loop", 2, &loop), 0u);
    const float at[3] = {1, 1, 1};
    EXPECT_EQ(audio_emit("base:sounds/loop", 2, at, &loop), 0u);
    for (uint32_t h : handles) {
        EXPECT_TRUE(audio_playing(h));
    }
    update();
    EXPECT_EQ(voices().size(), 64u);
    audio_stop_all();
    EXPECT_EQ(audio_play("", 2, nullptr), 0u);
    EXPECT_EQ(audio_play(nullptr, 2, nullptr), 0u);
    EXPECT_EQ(audio_play("base:sounds/loop", 5, nullptr), 0u) << "no channel 5";
    EXPECT_EQ(audio_emit("base:sounds/loop", 2, nullptr, nullptr), 0u) << "emit needs a position";
}

// Options: a volume of 0 or below plays at 1, above 1 at 1; a reference distance of 0 becomes 4; a maximum
// not beyond the reference becomes reference + 64; a fade-in starts from silence.
TEST_F(AudioFixture, OptionsTakeTheirDefaults) {
    audio_start();
    struct Case {
        audio_play_opts_t opts;
        float gain, reference, maximum, fade, fade_rate;
        uint8_t loop;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, 1, 4, 68, 1, 0, 0},          {{-1, 1, 0, 0, 0}, 1, 4, 68, 1, 0, 1},
        {{2, 0, 0, 0, 0}, 1, 4, 68, 1, 0, 0},          {{0.5f, 0, 0, 10, 5}, 0.5f, 10, 74, 1, 0, 0},
        {{0.5f, 0, 0, 10, 30}, 0.5f, 10, 30, 1, 0, 0}, {{1, 0, 2.0f, 3, 3}, 1, 3, 67, 0, 0.5f, 0},
    };
    const float at[3] = {0, 0, 0};
    for (const Case &c : cases) {
        uint32_t h = audio_emit("base:sounds/none", 0, at, &c.opts);
        audio_voice_t v = voice(h);
        EXPECT_FLOAT_EQ(v.gain, c.gain);
        EXPECT_FLOAT_EQ(v.gain_target, c.gain);
        EXPECT_FLOAT_EQ(v.reference_distance, c.reference);
        EXPECT_FLOAT_EQ(v.maximum_distance, c.maximum);
        EXPECT_FLOAT_EQ(v.fade, c.fade);
        EXPECT_FLOAT_EQ(v.fade_rate, c.fade_rate);
        EXPECT_FLOAT_EQ(v.fade_target, 1.0f);
        EXPECT_EQ(v.loop, c.loop);
        EXPECT_EQ(v.positional, 1);
    }
    uint32_t plain = audio_play("base:sounds/none", 0, nullptr);
    EXPECT_EQ(voice(plain).positional, 0);
    EXPECT_FLOAT_EQ(voice(plain).maximum_distance, 68.0f);
}

// A sound stopped before its samples arrive is never heard; a missing or broken sound finishes at the next
// frame (the broken one with a warning each time it is tried); a fade-out keeps the voice playing.
TEST_F(AudioFixture, StoppingAndMissingSounds) {
    sound_asset("base/sounds/loop.ogg");
    asset_write("base/sounds/broken.ogg", "OggS but nothing that decodes");
    audio_start();
    audio_play_opts_t loop = _loop();
    uint32_t early = audio_play("base:sounds/loop", 0, &loop);
    audio_stop(early, 2.0f);
    EXPECT_FALSE(audio_playing(early));
    uint32_t missing = audio_play("base:sounds/none", 0, nullptr);
    uint32_t broken = audio_play("base:sounds/broken", 0, nullptr);
    log_capture_begin();
    update();
    std::string log = log_capture_end();
    EXPECT_NE(voice(early).state, AUDIO_VOICE_PLAYING);
    EXPECT_EQ(voice(early).pcm, nullptr) << "its samples were never taken";
    EXPECT_FALSE(audio_playing(missing));
    EXPECT_FALSE(audio_playing(broken));
    EXPECT_NE(log.find("Failed to decode audio asset 'base:sounds/broken'"), std::string::npos) << log;
    log_capture_begin();
    audio_play("base:sounds/broken", 0, nullptr);
    update();
    log = log_capture_end();
    EXPECT_NE(log.find("Failed to decode audio asset 'base:sounds/broken'"), std::string::npos)
        << "a failed sound is tried again: " << log;

    uint32_t fading = audio_play("base:sounds/loop", 0, &loop);
    update();
    audio_stop(fading, 1.0f);
    audio_voice_t v = voice(fading);
    EXPECT_TRUE(audio_playing(fading)) << "a voice fading out still counts as playing";
    EXPECT_EQ(v.fade_target, 0.0f);
    EXPECT_FLOAT_EQ(v.fade_rate, 1.0f);
    audio_gain_set(fading, 2.0f, 0.5f);
    v = voice(fading);
    EXPECT_EQ(v.gain_target, 1.0f) << "clamped";
    EXPECT_FLOAT_EQ(v.gain_rate, 0.0f) << "already there";
    audio_gain_set(fading, 0.2f, 0.5f);
    EXPECT_FLOAT_EQ(voice(fading).gain_rate, 1.6f);
}

// Channels: up to sixteen; the same name gives the same index; a volume set now is what the mixer applies
// from the next frame on; the master volume is clamped to 0..1.
TEST_F(AudioFixture, ChannelsAndVolumes) {
    audio_start();
    EXPECT_EQ(audio_channel_register("voice"), 5);
    EXPECT_EQ(audio_channel_register("music"), 0);
    EXPECT_EQ(audio_channel_register(""), -1);
    for (int i = 6; i < 16; ++i) {
        EXPECT_EQ(audio_channel_register(("extra" + std::to_string(i)).c_str()), i);
    }
    log_capture_begin();
    EXPECT_EQ(audio_channel_register("seventeenth"), -1);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Channel limit reached, cannot register 'seventeenth'"), std::string::npos) << log;
    EXPECT_EQ(audio_channel_count(), 16u);

    update();
    EXPECT_EQ(audio_channel_volume_get(0), 1.0f);
    audio_channel_volume_set(0, 0.5f);
    events_flush();
    EXPECT_EQ(audio_channel_volume_get(0), 1.0f) << "the same frame still mixes the old volume";
    update();
    EXPECT_EQ(audio_channel_volume_get(0), 0.5f);
    EXPECT_DOUBLE_EQ(config_float_get("audio.volume.music"), 0.5);
    audio_channel_volume_set(5, 7.0f);
    config_float_set("audio.volume.master", 3.0);
    events_flush();
    update();
    EXPECT_EQ(audio_channel_volume_get(5), 1.0f);
    EXPECT_EQ(g_audio.master_volume, 1.0f);
    EXPECT_EQ(audio_channel_volume_get(99), 0.0f);
}

// Devices: "" and "default" open the system default, an unknown name falls back to it with a warning; the
// switch happens at the next frame.
TEST_F(AudioFixture, DeviceSwitches) {
    audio_start();
    const char *devices[16];
    uint32_t n = audio_devices_get(devices, 16);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_GT(strlen(devices[i]), 0u);
    }
    struct Case {
        const char *name;
        const char *log;
    };
    const Case cases[] = {
        {"default", "Audio device switched to 'default'"},
        {"", "Audio device switched to '(default)'"},
        {"no such speaker", "Audio device 'no such speaker' not found, using the system default"},
    };
    for (const Case &c : cases) {
        audio_device_set(c.name);
        events_flush();
        log_capture_begin();
        update();
        std::string log = log_capture_end();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
        EXPECT_STREQ(audio_device_get(), c.name);
        EXPECT_NE(g_audio.device, 0u) << c.name;
    }
    audio_device_set(nullptr);
    events_flush();
    update();
    EXPECT_STREQ(audio_device_get(), "");
}

// After an asset reload a sound still playing keeps its old samples until it ends; the next play of that
// key decodes anew. The prewarmed keys are decoded right after the load.
TEST_F(AudioFixture, ReloadRetiresSamplesInUse) {
    sound_asset("base/sounds/loop.ogg");
    sound_asset("base/sounds/place.wav", "tone_22k_mono_s16.wav");
    audio_start();
    audio_play_opts_t loop = _loop();
    uint32_t old = audio_play("base:sounds/loop", 1, &loop);
    update();
    audio_pcm_t *before = voice(old).pcm;
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->references, 1u);

    ASSERT_TRUE(assets_reload());
    events_flush();
    update();
    EXPECT_EQ(voice(old).pcm, before) << "the playing voice keeps its samples";
    EXPECT_EQ(g_audio.retired, before);
    {
        thread_mutex_lock(&g_audio.pcm_mutex);
        const bool warmed = g_audio.pcm_cache.count(intern_get("base:sounds/place")) == 1;
        thread_mutex_unlock(&g_audio.pcm_mutex);
        EXPECT_TRUE(warmed) << "a prewarmed key is decoded after the load";
    }
    uint32_t fresh = audio_play("base:sounds/loop", 1, &loop);
    update();
    EXPECT_NE(voice(fresh).pcm, nullptr);
    EXPECT_NE(voice(fresh).pcm, before);

    audio_stop(old, 0.0f);
    for (int i = 0; i < 400 && voice(old).state != AUDIO_VOICE_FINISHED; ++i) {
        thread_sleep_ms(5);
    }
    update();
    EXPECT_EQ(g_audio.retired, nullptr) << "freed once its last voice ended";
    // The cache's total counted the retired samples while they lived, and only the cached ones now.
    thread_mutex_lock(&g_audio.pcm_mutex);
    uint64_t cached = 0;
    for (const auto &entry : g_audio.pcm_cache) {
        cached += static_cast<uint64_t>(entry.second->frames) * 8;
    }
    EXPECT_EQ(g_audio.pcm_bytes, cached);
    thread_mutex_unlock(&g_audio.pcm_mutex);
}

// A sound set: "walk", "walk2" and "walk3" (no "walk4") are three variants, and two plays in a row never
// take the same one.
TEST_F(AudioFixture, VariantsNeverRepeat) {
    sound_asset("base/sounds/walk.wav", "tone_8k_mono_u8.wav");
    sound_asset("base/sounds/walk2.wav", "tone_8k_mono_u8.wav");
    sound_asset("base/sounds/walk3.wav", "tone_8k_mono_u8.wav");
    sound_asset("base/sounds/walk5.wav", "tone_8k_mono_u8.wav");
    audio_start();
    std::set<std::string> seen;
    std::string last;
    for (int i = 0; i < 30; ++i) {
        uint32_t h = audio_play("base:sounds/walk", 3, nullptr);
        update();
        audio_voice_t v = voice(h);
        ASSERT_NE(v.pcm, nullptr) << i;
        std::string key = v.pcm->key;
        EXPECT_NE(key, last) << "play " << i;
        EXPECT_NE(key, "base:sounds/walk5") << "the variants stop at the first gap";
        seen.insert(key);
        last = key;
        audio_stop(h, 0.0f);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"base:sounds/walk", "base:sounds/walk2", "base:sounds/walk3"}));
}

// The listener follows the camera: its right vector is the horizontal perpendicular of the view; looking
// straight up or without a camera there is none.
TEST_F(AudioFixture, ListenerFollowsTheCamera) {
    audio_start();
    fake_view_t &v = fake_view();
    v.in_world = true;
    v.camera[0] = 5;
    v.camera[1] = 6;
    v.camera[2] = 7;
    v.forward[0] = 0.6f;
    v.forward[1] = 0.0f;
    v.forward[2] = 0.8f;
    update();
    float at[3];
    ASSERT_TRUE(audio_listener_get(at));
    EXPECT_EQ(at[0], 5.0f);
    EXPECT_EQ(at[2], 7.0f);
    EXPECT_NEAR(g_audio.listener_right[0], -0.8f, 1e-6f);
    EXPECT_NEAR(g_audio.listener_right[2], 0.6f, 1e-6f);
    v.forward[0] = 0.0f;
    v.forward[1] = 1.0f;
    v.forward[2] = 0.0f;
    update();
    EXPECT_FALSE(audio_listener_get(nullptr)) << "straight up has no horizontal right";
    v.forward[2] = 1.0f;
    v.in_world = false;
    update();
    EXPECT_FALSE(audio_listener_get(nullptr));
}

// ---- the sound cache's bounds

namespace {

// Three seconds of 48 kHz stereo: 1152000 bytes decoded, so that seven of them fit in 8 MiB and the eighth does
// not.
constexpr uint64_t k_three_seconds = 144000ull * 8;

class SoundCache : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        for (int i = 0; i < 9; ++i) {
            sound_asset("base/sounds/s" + std::to_string(i) + ".ogg", "tone_48k_stereo_3s.ogg");
        }
        sound_asset("base/sounds/short.wav", "tone_22k_mono_s16.wav");
    }
    static std::string key(int i) { return "base:sounds/s" + std::to_string(i); }
    static std::set<std::string> cached() {
        std::set<std::string> keys;
        thread_mutex_lock(&g_audio.pcm_mutex);
        for (const auto &entry : g_audio.pcm_cache) {
            keys.insert(entry.first);
        }
        thread_mutex_unlock(&g_audio.pcm_mutex);
        return keys;
    }
    static uint64_t held() {
        thread_mutex_lock(&g_audio.pcm_mutex);
        uint64_t bytes = g_audio.pcm_bytes;
        thread_mutex_unlock(&g_audio.pcm_mutex);
        return bytes;
    }
    // Starts the sound, lets it take its samples, stops it and sweeps its voice; the frame's log.
    std::string play_once(const std::string &sound) {
        log_capture_begin();
        uint32_t handle = audio_play(sound.c_str(), 1, nullptr);
        update();
        audio_stop(handle, 0.0f);
        for (int i = 0; i < 400 && voice(handle).state == AUDIO_VOICE_PLAYING; ++i) {
            thread_sleep_ms(5);
        }
        update();
        return log_capture_end();
    }
};

} // namespace

// Over its budget the cache drops the sounds no voice plays, least recently played first; a sound a voice plays
// stays however long ago it started, and the total never passes the budget.
TEST_F(SoundCache, DropsTheLeastRecentlyPlayedSoundsNoVoicePlays) {
    audio_start(false, R"({"audio": {"sound_cache_mb": 8}})");
    audio_play_opts_t loop = _loop();
    const uint32_t kept = audio_play(key(0).c_str(), 1, &loop);
    update();
    ASSERT_EQ(voice(kept).state, AUDIO_VOICE_PLAYING);
    for (int i = 1; i <= 6; ++i) {
        play_once(key(i));
    }
    EXPECT_EQ(held(), 7 * k_three_seconds);
    play_once(key(1)); // played again: s2 is now the one played longest ago

    struct Step {
        int play;
        int dropped;
    };
    for (const Step &step : {Step{7, 2}, Step{8, 3}, Step{1, -1}, Step{2, 4}}) {
        const std::string log = play_once(key(step.play));
        std::set<std::string> now = cached();
        EXPECT_EQ(now.count(key(step.play)), 1u) << step.play;
        if (step.dropped >= 0) {
            EXPECT_NE(log.find("Dropped 1 decoded sound(s) for '" + key(step.play) + "' (1.1 MB), '" +
                               key(step.dropped) + "' the one played longest ago: the sound cache holds 7.7 of 8 MB"),
                      std::string::npos)
                << log;
            EXPECT_EQ(now.count(key(step.dropped)), 0u) << step.dropped;
        } else {
            EXPECT_EQ(log.find("Dropped"), std::string::npos) << "s1 was still cached: " << log;
        }
        EXPECT_EQ(now.count(key(0)), 1u) << "the sound a voice plays stays";
        EXPECT_EQ(held(), now.size() * k_three_seconds);
        EXPECT_LE(held(), 8u << 20);
    }
    EXPECT_EQ(voice(kept).state, AUDIO_VOICE_PLAYING);
}

// A sound that does not fit beside the sounds voices play is not played, with one warning naming it until the next
// asset load; once a voice ends, it fits.
TEST_F(SoundCache, ASoundThatDoesNotFitBesideThePlayingOnesIsNotPlayed) {
    audio_start(false, R"({"audio": {"sound_cache_mb": 8}})");
    audio_play_opts_t loop = _loop();
    uint32_t loops[7];
    for (int i = 0; i < 7; ++i) {
        loops[i] = audio_play(key(i).c_str(), 1, &loop);
    }
    update();
    std::string log = play_once(key(7));
    EXPECT_NE(log.find("Sound 'base:sounds/s7' (1.1 MB decoded) does not fit in the sound cache (8 MB, 7.7 MB held "
                       "by playing sounds): not played"),
              std::string::npos)
        << log;
    EXPECT_EQ(cached().count(key(7)), 0u);
    EXPECT_EQ(held(), 7 * k_three_seconds);
    log = play_once(key(7));
    EXPECT_EQ(log.find("does not fit"), std::string::npos) << "warned once: " << log;
    EXPECT_EQ(log.find("Failed to decode"), std::string::npos) << log;

    audio_stop(loops[6], 0.0f);
    for (int i = 0; i < 400 && voice(loops[6]).state == AUDIO_VOICE_PLAYING; ++i) {
        thread_sleep_ms(5);
    }
    update();
    log = play_once(key(7));
    EXPECT_NE(log.find("Dropped 1 decoded sound(s) for 'base:sounds/s7' (1.1 MB), 'base:sounds/s6'"), std::string::npos)
        << log;
    EXPECT_EQ(cached().count(key(7)), 1u);
    EXPECT_LE(held(), 8u << 20);
}

// A sound longer than a sound may last is never decoded: its voice ends silently, with one warning naming the sound
// and its length, and its file is not kept in memory; a shorter one plays.
TEST_F(SoundCache, ASoundLongerThanTheBoundIsNotPlayed) {
    audio_start(false, R"({"audio": {"sound_max_seconds": 2}})");
    EXPECT_NE(assets_binary_get(key(0).c_str(), ASSET_KIND_AUDIO, nullptr), nullptr);
    std::string log = play_once(key(0));
    EXPECT_EQ(assets_binary_get(key(0).c_str(), ASSET_KIND_AUDIO, nullptr), nullptr);
    EXPECT_NE(assets_binary_get(key(1).c_str(), ASSET_KIND_AUDIO, nullptr), nullptr);
    EXPECT_NE(log.find("Sound 'base:sounds/s0' lasts 3 s, longer than the 2 s a sound may last: not played"),
              std::string::npos)
        << log;
    EXPECT_EQ(cached().count(key(0)), 0u);
    EXPECT_EQ(held(), 0u);
    log = play_once(key(0));
    EXPECT_EQ(log.find("lasts"), std::string::npos) << "warned once: " << log;
    play_once("base:sounds/short");
    EXPECT_EQ(cached().count("base:sounds/short"), 1u);
}
