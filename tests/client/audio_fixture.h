// The audio engine on SDL's dummy driver (an audio thread that mixes and discards): engine services, sound
// assets copied from the decoder's fixtures, an optional content registry set, the fake client view and a
// hand-driven clock for the ambience.
#pragma once

#include "client_test_support.h"
#include "fake_client_view.h"

#include "client/ambience.h"
#include "client/audio.h"
#include "client/audio_internal.h"

#include <atomic>
#include <string>
#include <vector>

class AudioFixture : public ClientEngineFixture {
public:
    // The ambience's clock, in milliseconds.
    static std::atomic<uint64_t> now;

protected:
    void SetUp() override;
    void TearDown() override;

    // Copies a fixture (tools/fuzz/corpus/client_audio/<fixture>) into the asset folder at relative (such
    // as "base/sounds/walk.ogg", the asset "base:sounds/walk"). Call before audio_start.
    void sound_asset(const std::string &relative, const std::string &fixture = "tone_48k_stereo.ogg");
    // Starts the engine services (with the content registries when asked), installs the fake view and
    // starts the audio engine; the log of audio_init is kept in init_log.
    void audio_start(bool registries = false, const std::string &config = "{}");
    // Stops the audio thread's mixing (it writes silence): voices keep their state, cursor and fades until
    // the test looks, whatever the real clock does meanwhile.
    static void mixer_hold() { g_audio.mixer_held.store(1); }
    // A frame of the audio step.
    void update(int n = 1);

    // Copies of the voices that are pending or playing.
    static std::vector<audio_voice_t> voices();
    // The voices of that key that are pending or playing.
    static std::vector<audio_voice_t> voices_of(const char *key);
    static audio_voice_t voice(uint32_t handle);

    static uint64_t clock_read() { return now.load(); }
    void advance(uint64_t ms) { now.fetch_add(ms); }

    std::string init_log;
    bool registries_ = false;

private:
    // SDL_AUDIODRIVER as the test found it.
    std::string driver_before_;
    bool driver_before_set_ = false;
};
