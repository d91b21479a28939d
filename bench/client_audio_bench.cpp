// The mixer's share of a core: one second of output at 48 kHz with all 64 voices playing (half of them
// positional around the listener, a quarter gliding their gain, a quarter fading, the interaction channel
// feeding the reverb, the low-pass half open), against the one second of real time it has to be made in.
#include "bench_ratio.h"

#include "client/audio_internal.h"

#include <cmath>
#include <memory>
#include <vector>

namespace {

struct _bench_mix_t {
    audio_state_t state{};
    std::unique_ptr<audio_mixer_t> mixer{new audio_mixer_t};
    std::vector<float> samples;
    audio_pcm_t pcm{};
    std::vector<float> out;

    _bench_mix_t() {
        thread_mutex_init(&state.voice_mutex);
        thread_mutex_init(&state.pcm_mutex);
        state.channel_count = 5;
        for (uint32_t i = 0; i < 5; ++i) {
            state.channels[i].volume = 0.8f;
        }
        state.channels[3].reverb_send = 1;
        state.master_volume = 0.75f;
        state.listener_valid = 1;
        state.listener_right[0] = 1.0f;
        state.lowpass_amount = 0.5f;
        state.reverb_amount = 0.6f;
        audio_mixer_reset(mixer.get());
        const uint32_t frames = AUDIO_RATE * 3 / 2; // a 1.5 s loop
        samples.resize(static_cast<size_t>(frames) * 2);
        for (uint32_t i = 0; i < frames; ++i) {
            samples[2 * i] = 0.3f * std::sin(static_cast<float>(i) * 0.0575f);
            samples[2 * i + 1] = 0.3f * std::sin(static_cast<float>(i) * 0.0411f);
        }
        pcm.samples = samples.data();
        pcm.frames = frames;
        out.resize(static_cast<size_t>(AUDIO_RATE) * 2);
        voices_start();
    }
    ~_bench_mix_t() {
        thread_mutex_destroy(&state.voice_mutex);
        thread_mutex_destroy(&state.pcm_mutex);
    }
    // All 64 voices playing, looping, with ramps that keep moving through the second.
    void voices_start() {
        for (uint32_t i = 0; i < AUDIO_VOICES; ++i) {
            audio_voice_t &v = state.voices[i];
            v = audio_voice_t{};
            v.state = AUDIO_VOICE_PLAYING;
            v.generation = 1;
            v.pcm = &pcm;
            v.cursor = (i * 7919u) % pcm.frames;
            v.channel = i % 5;
            v.loop = 1;
            v.positional = (i & 1) ? 1 : 0;
            const float angle = static_cast<float>(i) * 0.4f;
            v.position[0] = std::cos(angle) * static_cast<float>(2 + i);
            v.position[2] = std::sin(angle) * static_cast<float>(2 + i);
            v.reference_distance = 4.0f;
            v.maximum_distance = 68.0f;
            v.gain = v.gain_target = 0.7f;
            v.fade = v.fade_target = 1.0f;
            if (i % 4 == 1) {
                v.gain = 0.1f;
                v.gain_target = 1.0f;
                v.gain_rate = 0.5f; // still gliding after one second
            } else if (i % 4 == 2) {
                v.fade_target = 0.0f;
                v.fade_rate = 0.5f; // fading out over 2 s
            }
        }
    }
};

_bench_mix_t *g_mix = nullptr;

void BM_MixOneSecond64Voices(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        g_mix->voices_start();
        state.ResumeTiming();
        audio_mix(&g_mix->state, g_mix->mixer.get(), g_mix->out.data(), AUDIO_RATE);
        benchmark::DoNotOptimize(g_mix->out.data());
    }
}

BENCHMARK(BM_MixOneSecond64Voices)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    bench_initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    _bench_mix_t mix;
    g_mix = &mix;
    RatioReporter reporter;
    bench_run(reporter);
    const double seconds = reporter.time("BM_MixOneSecond64Voices");
    printf("client_audio: %.3f ms to mix one second of 64 voices at 48 kHz\n", seconds * 1e3);
    // The baseline is the second of real time the audio thread has for that block of output.
    bench_goal("client_audio_mix_64_voices_core_share", seconds / 1.0, "<", 0.05);
    g_mix = nullptr;
    return bench_goals_exit_code();
}
