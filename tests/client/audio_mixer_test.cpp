// The mixer's numbers on fixed inputs: gain and channel and master volumes, pan and distance, the reverb's
// first echo, the low-pass, the glides of both, fades and the ends of sounds. Each case mixes a private
// state (no device, no audio thread), so every figure is exact.
#include "client/audio_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr float CENTRE = 0.70710677f;

// A state with the five standard channels at full volume ("interaction", 3, feeds the reverb), a listener
// at the origin facing -z with its right along +x, and one sound of constant samples (0.5 left, 0.25 right).
struct _mix_t {
    audio_state_t state{};
    std::unique_ptr<audio_mixer_t> mixer{new audio_mixer_t};
    audio_pcm_t pcm{};
    std::vector<float> samples;

    explicit _mix_t(uint32_t frames = 96000, float left = 0.5f, float right = 0.25f) {
        EXPECT_TRUE(thread_mutex_init(&state.voice_mutex));
        EXPECT_TRUE(thread_mutex_init(&state.pcm_mutex));
        state.channel_count = 5;
        for (uint32_t i = 0; i < 5; ++i) {
            state.channels[i].volume = 1.0f;
        }
        state.channels[3].reverb_send = 1;
        state.master_volume = 1.0f;
        state.listener_valid = 1;
        state.listener_right[0] = 1.0f;
        audio_mixer_reset(mixer.get());
        samples.assign(static_cast<size_t>(frames) * 2, 0.0f);
        for (uint32_t i = 0; i < frames; ++i) {
            samples[2 * i] = left;
            samples[2 * i + 1] = right;
        }
        pcm.samples = samples.data();
        pcm.frames = frames;
    }
    ~_mix_t() {
        thread_mutex_destroy(&state.voice_mutex);
        thread_mutex_destroy(&state.pcm_mutex);
    }
    // A playing voice on the channel, full gain, no fade.
    audio_voice_t &voice(uint32_t slot = 0, uint32_t channel = 0) {
        audio_voice_t &v = state.voices[slot];
        v = audio_voice_t{};
        v.state = AUDIO_VOICE_PLAYING;
        v.generation = 1;
        v.pcm = &pcm;
        v.channel = channel;
        v.gain = v.gain_target = 1.0f;
        v.fade = v.fade_target = 1.0f;
        v.reference_distance = 4.0f;
        v.maximum_distance = 68.0f;
        return v;
    }
    std::vector<float> mix(uint32_t frames) {
        std::vector<float> out(static_cast<size_t>(frames) * 2);
        audio_mix(&state, mixer.get(), out.data(), frames);
        return out;
    }
};

} // namespace

// One voice, one frame: what reaches each output channel.
TEST(AudioMixer, GainVolumesPanAndDistance) {
    struct Case {
        const char *what;
        float gain, channel_volume, master;
        bool positional, listener;
        float x, y, z; // the voice's position
        float left, right;
    };
    const float m = 0.375f; // the mono mix of a positional voice: (0.5 + 0.25) / 2
    const float a10 = (68.0f - 10.0f) / 64.0f;
    const Case cases[] = {
        {"plain sound, full gain", 1, 1, 1, false, true, 0, 0, 0, 0.5f, 0.25f},
        {"gain 0.5", 0.5f, 1, 1, false, true, 0, 0, 0, 0.25f, 0.125f},
        {"channel volume and master volume multiply", 1, 0.5f, 0.5f, false, true, 0, 0, 0, 0.125f, 0.0625f},
        {"positional without a listener: centred, not attenuated", 1, 1, 1, true, false, 500, 0, 0, m * CENTRE,
         m * CENTRE},
        {"at the listener (d <= 0.5): centred", 1, 1, 1, true, true, 0.3f, 0, 0.3f, m * CENTRE, m * CENTRE},
        {"within the reference distance, full right", 1, 1, 1, true, true, 3, 0, 0, 0, m},
        {"10 m right: attenuated, full right", 1, 1, 1, true, true, 10, 0, 0, 0, m * a10},
        {"10 m left", 1, 1, 1, true, true, -10, 0, 0, m * a10, 0},
        {"10 m ahead: centred", 1, 1, 1, true, true, 0, 0, -10, m * a10 * CENTRE, m * a10 * CENTRE},
        {"10 m straight up: centred", 1, 1, 1, true, true, 0, 10, 0, m * a10 * CENTRE, m * a10 * CENTRE},
        {"36 m: half way to silence", 1, 1, 1, true, true, 36, 0, 0, 0, m * 0.5f},
        {"at the maximum distance: silent", 1, 1, 1, true, true, 68, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        _mix_t mx;
        mx.state.channels[0].volume = c.channel_volume;
        mx.state.master_volume = c.master;
        mx.state.listener_valid = c.listener ? 1 : 0;
        audio_voice_t &v = mx.voice();
        v.gain = v.gain_target = c.gain;
        v.positional = c.positional ? 1 : 0;
        v.position[0] = c.x;
        v.position[1] = c.y;
        v.position[2] = c.z;
        std::vector<float> out = mx.mix(4);
        EXPECT_NEAR(out[0], c.left, 1e-6f) << c.what;
        EXPECT_NEAR(out[1], c.right, 1e-6f) << c.what;
        EXPECT_EQ(v.cursor, 4u) << c.what << ": the cursor moves, audible or not";
    }
}

// Half-way pan: 45 degrees to the right gives the equal-power split of p = sin 45°.
TEST(AudioMixer, PanIsEqualPower) {
    _mix_t mx;
    audio_voice_t &v = mx.voice();
    v.positional = 1;
    v.position[0] = 2.0f;
    v.position[2] = -2.0f; // d = 2.83, inside the reference distance
    std::vector<float> out = mx.mix(1);
    const float p = 2.0f / std::sqrt(8.0f);
    const float theta = (p + 1.0f) * 3.14159265f / 4.0f;
    EXPECT_NEAR(out[0], 0.375f * std::cos(theta), 1e-6f);
    EXPECT_NEAR(out[1], 0.375f * std::sin(theta), 1e-6f);
    EXPECT_NEAR(out[0] * out[0] + out[1] * out[1], 0.375f * 0.375f, 1e-6f) << "the power stays";
}

// The reverb: an impulse sent at frame 0 comes back first through the shortest comb (1426 samples), as
// 0.25 of it through the two allpasses (-0.7, then -0.7 again) at 0.35 of the wet level. The direct sound
// of a non-sending channel feeds nothing.
TEST(AudioMixer, ReverbFirstEcho) {
    for (uint32_t channel : {3u, 0u}) {
        _mix_t mx(1, 1.0f, 1.0f);
        mx.mixer->reverb_wet = 1.0f;
        mx.state.reverb_amount = 1.0f;
        mx.voice(0, channel);
        std::vector<float> out = mx.mix(1500);
        EXPECT_FLOAT_EQ(out[0], 1.0f) << "the direct sound";
        EXPECT_FLOAT_EQ(out[2 * 1425], 0.0f);
        const float echo = channel == 3 ? 0.25f * -0.7f * -0.7f * 0.35f : 0.0f;
        EXPECT_NEAR(out[2 * 1426], echo, 1e-7f) << "channel " << channel;
        EXPECT_NEAR(out[2 * 1426 + 1], echo, 1e-7f) << "channel " << channel;
    }
}

// The low-pass: a one-pole filter (0.075 a sample) mixed in at the wet level, the master volume after it.
TEST(AudioMixer, LowPassAtFullStrength) {
    _mix_t mx;
    mx.mixer->wet = 1.0f;
    mx.state.lowpass_amount = 1.0f;
    mx.state.master_volume = 0.5f;
    mx.voice();
    std::vector<float> out = mx.mix(3);
    const float y0 = 0.5f * 0.075f;
    const float y1 = y0 + (0.5f - y0) * 0.075f;
    EXPECT_NEAR(out[0], y0 * 0.5f, 1e-7f);
    EXPECT_NEAR(out[2], y1 * 0.5f, 1e-7f);
    EXPECT_NEAR(out[1], 0.25f * 0.075f * 0.5f, 1e-7f);
}

// The wet levels glide: the reverb reaches 1 after 0.5 s of output, the low-pass after 0.3 s, and both come
// back the same way.
TEST(AudioMixer, ReverbAndLowPassGlide) {
    _mix_t mx;
    mx.state.reverb_amount = 1.0f;
    mx.state.lowpass_amount = 1.0f;
    mx.mix(14336); // 28 blocks
    EXPECT_LT(mx.mixer->wet, 1.0f);
    EXPECT_NEAR(mx.mixer->wet, 14336.0f / 14400.0f, 1e-4f);
    mx.mix(512);
    EXPECT_EQ(mx.mixer->wet, 1.0f) << "after 0.3 s";
    mx.mix(23552 - 14848);
    EXPECT_LT(mx.mixer->reverb_wet, 1.0f);
    mx.mix(512);
    EXPECT_EQ(mx.mixer->reverb_wet, 1.0f) << "after 0.5 s";
    mx.state.reverb_amount = 0.0f;
    mx.mix(12288);
    EXPECT_NEAR(mx.mixer->reverb_wet, 0.488f, 1e-3f);
}

// A fade of 1 s ramps linearly to silence over 48000 frames, then the voice finishes; a gain glide moves
// the same way toward its target; a fade-in starts from silence.
TEST(AudioMixer, FadesAndGainGlides) {
    _mix_t mx;
    audio_voice_t &v = mx.voice();
    v.fade_target = 0.0f;
    v.fade_rate = 1.0f;
    std::vector<float> out = mx.mix(47990);
    EXPECT_NEAR(out[2 * 24000 - 2], 0.25f, 1e-3f) << "half way: half the level";
    EXPECT_EQ(v.state, AUDIO_VOICE_PLAYING);
    mx.mix(20);
    EXPECT_EQ(v.state, AUDIO_VOICE_FINISHED);
    EXPECT_NEAR(static_cast<double>(v.cursor), 48000.0, 2.0) << "it ends where the fade reaches 0";

    _mix_t glide;
    audio_voice_t &g = glide.voice();
    g.gain = 0.0f;
    g.gain_target = 1.0f;
    g.gain_rate = 2.0f; // 0 to 1 in 0.5 s
    out = glide.mix(24001);
    EXPECT_NEAR(out[2 * 12000], 0.25f, 1e-3f);
    EXPECT_NEAR(g.gain, 1.0f, 1e-6f);
    EXPECT_EQ(g.state, AUDIO_VOICE_PLAYING) << "a gain of 0 does not end a voice";

    _mix_t in;
    audio_voice_t &f = in.voice();
    f.fade = 0.0f;
    f.fade_rate = 10.0f; // 0.1 s
    out = in.mix(4800);
    EXPECT_NEAR(out[0], 0.5f * 10.0f / 48000.0f, 1e-6f);
    EXPECT_NEAR(out[2 * 4799], 0.5f, 1e-6f);
}

// A sound without loop finishes in the block in which its cursor reaches its end; a looping one wraps to
// its first frame without a gap.
TEST(AudioMixer, EndsAndLoops) {
    for (bool loop : {false, true}) {
        _mix_t mx(100);
        for (uint32_t i = 0; i < 100; ++i) {
            mx.samples[2 * i] = static_cast<float>(i + 1) / 100.0f;
        }
        audio_voice_t &v = mx.voice();
        v.loop = loop ? 1 : 0;
        std::vector<float> out = mx.mix(512);
        EXPECT_FLOAT_EQ(out[2 * 99], 1.0f);
        if (loop) {
            EXPECT_FLOAT_EQ(out[2 * 100], 0.01f) << "frame 100 is the sound's first frame again";
            EXPECT_EQ(v.state, AUDIO_VOICE_PLAYING);
            EXPECT_EQ(v.cursor, 512u % 100u);
        } else {
            EXPECT_EQ(out[2 * 100], 0.0f);
            EXPECT_EQ(v.state, AUDIO_VOICE_FINISHED);
            EXPECT_EQ(v.cursor, 100u);
        }
    }

    // Silent at the maximum distance, it still ends with its samples.
    _mix_t far(300);
    audio_voice_t &v = far.voice();
    v.positional = 1;
    v.position[0] = 100.0f;
    std::vector<float> out = far.mix(512);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(v.state, AUDIO_VOICE_FINISHED);
    EXPECT_EQ(v.cursor, 300u);
}
