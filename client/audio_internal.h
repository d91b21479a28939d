// The audio engine's state, shared by its sources (audio.cpp, audio_mixer.cpp) and read by its tests.
#pragma once

#include "client/audio.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>

constexpr uint32_t AUDIO_VOICE_FREE = 0;
constexpr uint32_t AUDIO_VOICE_PENDING = 1;
constexpr uint32_t AUDIO_VOICE_PLAYING = 2;
constexpr uint32_t AUDIO_VOICE_FINISHED = 3;

// Decoded samples of one sound: interleaved stereo f32 at 48000 Hz.
struct audio_pcm_t {
    const char *key; // interned
    float *samples;  // owned
    uint32_t frames;
    uint32_t references; // voices playing it; guarded by the sample mutex
    uint64_t played;     // the engine's start count when a voice last took it (or when it was decoded)
    audio_pcm_t *next;   // in the retired list
};

struct audio_voice_t {
    uint32_t state;      // AUDIO_VOICE_*
    uint16_t generation; // starts of this slot; never 0 once used
    const char *key;     // interned sound key as asked for
    audio_pcm_t *pcm;    // while playing
    uint32_t cursor;     // next frame
    uint32_t channel;
    uint8_t loop;
    uint8_t positional;
    uint8_t stop_requested;
    float position[3];
    float reference_distance;
    float maximum_distance;
    float gain;
    float gain_target;
    float gain_rate; // units per second
    float fade;
    float fade_target;
    float fade_rate; // units per second
};

struct audio_channel_t {
    const char *name; // interned
    char key[64];     // "audio.volume.<name>"
    float volume;     // 0..1
    uint8_t reverb_send;
};

struct audio_sound_set_t {
    const char *key; // interned
    const char *variants[AUDIO_VARIANTS_MAX];
    uint8_t count;
    uint8_t last_pick;
};

struct audio_state_t {
    uint8_t running;
    uint32_t device; // the open playback device, 0 when none
    thread_mutex_t voice_mutex;
    audio_voice_t voices[AUDIO_VOICES];
    audio_channel_t channels[AUDIO_CHANNELS_MAX];
    uint32_t channel_count;
    float master_volume;
    float listener_position[3];
    float listener_right[3];
    uint8_t listener_valid;
    float lowpass_amount;
    float reverb_amount;
    const char *device_name; // interned; "" = system default
    thread_mutex_t pcm_mutex;
    std::unordered_map<const char *, audio_pcm_t *> pcm_cache;
    audio_pcm_t *retired;
    // Bytes of samples in the cache and the retired list together: what the sound cache's budget bounds. Guarded
    // by the sample mutex.
    uint64_t pcm_bytes;
    // Voice starts that took samples, the clock of the least recently played order (main thread).
    uint64_t play_count;
    std::atomic<uint8_t> volume_dirty;
    std::atomic<uint8_t> assets_reloaded;
    std::atomic<uint8_t> device_dirty;
    // While set, the audio thread writes silence and leaves every voice as it is: cursors, fades and glides
    // stand still, so a test can read voice state against its own clock.
    std::atomic<uint8_t> mixer_held;
    uint64_t listener_config;
    uint64_t listener_assets;
};

extern audio_state_t g_audio;

// Mixer state that lives from block to block; owned by whoever mixes (the audio thread for g_audio).
constexpr uint32_t AUDIO_MIX_BLOCK = 512;
constexpr uint32_t AUDIO_COMB_LENGTHS[4] = {1426, 1781, 1973, 2098};
constexpr float AUDIO_COMB_FEEDBACK[4] = {0.8797f, 0.8518f, 0.8374f, 0.8281f};
constexpr uint32_t AUDIO_ALLPASS_LENGTHS[2] = {556, 225};
constexpr float AUDIO_ALLPASS_COEFFICIENT = 0.7f;

struct audio_mixer_t {
    float block[AUDIO_MIX_BLOCK * 2];
    float send[AUDIO_MIX_BLOCK];
    float reverb_wet; // glides toward the reverb amount
    float wet;        // the low-pass mix, glides toward the low-pass amount
    float lowpass[2]; // filter state, left and right
    float comb_lines[1426 + 1781 + 1973 + 2098];
    uint32_t comb_pos[4];
    float allpass_lines[556 + 225];
    uint32_t allpass_pos[2];
};

// The audio thread's mixer, reset whenever a device opens.
extern audio_mixer_t g_audio_mixer;

// Silences the delay lines and the filter and sets the glides to 0.
void audio_mixer_reset(audio_mixer_t *mixer);
// Mixes frames stereo frames of the state's voices into out (any count; worked in blocks of 512), taking
// the state's voice mutex for each block's voice pass.
void audio_mix(audio_state_t *state, audio_mixer_t *mixer, float *out, uint32_t frames);
