/*
 * Surrounds each audio test with a known environment and gives it ways to look at the engine's
 * voices. SetUp selects the dummy driver, the test writes its sound files, and audio_start then
 * brings up services, view, clock and engine in that order. TearDown undoes this and also works
 * when audio_start was never called or gave up early. The voice readers return copies made under
 * the voice mutex, because the audio thread changes voices meanwhile.
 */
#include "audio_fixture.h"

#include "content/registries.h"
#include "engine/events.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

std::atomic<uint64_t> AudioFixture::now{1000000};

void AudioFixture::SetUp() {
    ClientEngineFixture::SetUp();
    // The driver is the process's environment: the tests after this one in the program get back what they had.
    const char *driver = getenv("SDL_AUDIODRIVER");
    // Kept apart from the text so that a variable set to "" is restored as "", not unset.
    driver_before_set_ = driver != nullptr;
    driver_before_ = driver ? driver : "";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The clock is static, so time advanced by an earlier test would carry over.
    now.store(1000000);
}

void AudioFixture::TearDown() {
    log_capture_begin();
    // The engine stops before the clock, view and registries go away.
    audio_shutdown();
    log_capture_end();
    audio_ambience_clock_set(nullptr);
    fake_view_remove();
    if (registries_) {
        registries_shutdown(nullptr);
    }
    if (driver_before_set_) {
        setenv("SDL_AUDIODRIVER", driver_before_.c_str(), 1);
    } else {
        unsetenv("SDL_AUDIODRIVER");
    }
    ClientEngineFixture::TearDown();
}

void AudioFixture::sound_asset(const std::string &relative, const std::string &fixture) {
    std::ifstream in(test_source_path("tools/fuzz/corpus/client_audio/" + fixture), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unopened file also reads as empty; the assertion leaves only this function.
    ASSERT_FALSE(bytes.empty()) << fixture;
    asset_write(relative, bytes);
}

void AudioFixture::audio_start(bool registries, const std::string &config) {
    engine_start(config);
    ASSERT_TRUE(started_);
    if (registries) {
        log_capture_begin();
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
        log_capture_end();
        // Set only after success, so TearDown skips registries that never started.
        registries_ = true;
    }
    fake_view_install();
    audio_ambience_clock_set(clock_read);
    log_capture_begin();
    bool ok = audio_init();
    init_log = log_capture_end();
    ASSERT_TRUE(ok) << init_log;
}

void AudioFixture::update(int n) {
    for (int i = 0; i < n; ++i) {
        audio_update();
    }
}

std::vector<audio_voice_t> AudioFixture::voices() {
    std::vector<audio_voice_t> out;
    thread_mutex_lock(&g_audio.voice_mutex);
    for (const audio_voice_t &v : g_audio.voices) {
        if (v.state == AUDIO_VOICE_PENDING || v.state == AUDIO_VOICE_PLAYING) {
            out.push_back(v);
        }
    }
    thread_mutex_unlock(&g_audio.voice_mutex);
    return out;
}

std::vector<audio_voice_t> AudioFixture::voices_of(const char *key) {
    std::vector<audio_voice_t> out;
    for (const audio_voice_t &v : voices()) {
        if (v.key && strcmp(v.key, key) == 0) {
            out.push_back(v);
        }
    }
    return out;
}

audio_voice_t AudioFixture::voice(uint32_t handle) {
    thread_mutex_lock(&g_audio.voice_mutex);
    // The generation is ignored: 0x101 and 0x201 both read slot 1, and 0 reads slot 0.
    audio_voice_t v = g_audio.voices[handle & 0xFF];
    thread_mutex_unlock(&g_audio.voice_mutex);
    return v;
}
