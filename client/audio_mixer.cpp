// The mixer: sums the playing voices into stereo blocks on the audio thread.
//
// Per block of at most 512 frames: every playing voice is added with its gain and fade ramps (per frame),
// its channel's volume, and for positional voices a distance attenuation and equal-power pan computed once
// per block; voices of channels that send to the reverb also feed a mono send. The send goes through four
// feedback combs and two allpasses and is added back at the reverb level; then the one-pole low-pass is
// mixed in at the low-pass level and the master volume applied last. The reverb and low-pass levels glide
// toward the engine's amounts (a full swing in 0.5 s and 0.3 s). No allocation and no format conversion
// happen here: every sound is already stereo f32 at the output rate.
#include "client/audio_internal.h"

#include <cmath>
#include <cstring>

audio_mixer_t g_audio_mixer;

namespace {

constexpr float CENTRE_GAIN = 0.70710677f;
constexpr float PI = 3.14159265358979f;
constexpr float FLUSH = 1e-18f;

inline float _flush(float value) {
    return std::fabs(value) < FLUSH ? 0.0f : value;
}

// Moves value toward target by step, never past it.
template <typename T> inline T _toward(T value, T target, T step) {
    if (value < target) {
        return value + step < target ? value + step : target;
    }
    return value - step > target ? value - step : target;
}

struct _listener_t {
    float position[3];
    float right[3];
    bool valid;
};

// Pan gains of a positional voice for this block.
void _pan(const audio_voice_t *v, const _listener_t &l, float *gl, float *gr) {
    if (!l.valid) {
        *gl = *gr = CENTRE_GAIN;
        return;
    }
    const float dx = v->position[0] - l.position[0];
    const float dy = v->position[1] - l.position[1];
    const float dz = v->position[2] - l.position[2];
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (d >= v->maximum_distance) {
        *gl = *gr = 0.0f;
        return;
    }
    const float a =
        d <= v->reference_distance ? 1.0f : (v->maximum_distance - d) / (v->maximum_distance - v->reference_distance);
    if (d <= 0.5f) {
        *gl = *gr = CENTRE_GAIN * a;
        return;
    }
    const float p = (dx * l.right[0] + dz * l.right[2]) / d;
    if (p < -1.0f) {
        *gl = a;
        *gr = 0.0f;
        return;
    }
    const float theta = ((p < 1.0f ? p : 1.0f) + 1.0f) * PI / 4.0f;
    *gl = std::cos(theta) * a;
    *gr = std::sin(theta) * a;
}

// Adds one playing voice's n frames to the block; marks it finished at its end or once faded out.
void _voice_mix(const audio_state_t *s, audio_mixer_t *m, audio_voice_t *v, uint32_t n, const _listener_t &l) {
    float volume = 1.0f;
    bool send = false;
    if (v->channel < s->channel_count) {
        volume = s->channels[v->channel].volume;
        send = s->channels[v->channel].reverb_send != 0;
    }
    float gl = 0.0f, gr = 0.0f;
    const bool positional = v->positional != 0;
    if (positional) {
        _pan(v, l, &gl, &gr);
    }
    const float *samples = v->pcm->samples;
    const uint32_t total = v->pcm->frames;
    // The ramps run in double precision through the block and are stored once at its end, so that a fade
    // of n seconds takes n seconds to the frame rather than drifting with float rounding.
    const double fade_step = static_cast<double>(v->fade_rate) / AUDIO_RATE;
    const double gain_step = static_cast<double>(v->gain_rate) / AUDIO_RATE;
    const double fade_target = v->fade_target;
    const double gain_target = v->gain_target;
    double fade = v->fade;
    double gain = v->gain;
    float *block = m->block;
    float *send_line = m->send;
    uint32_t cursor = v->cursor;
    uint32_t i = 0;
    for (; i < n; ++i) {
        if (cursor >= total) {
            if (v->loop && total > 0) {
                cursor = 0;
            } else {
                v->state = AUDIO_VOICE_FINISHED;
                break;
            }
        }
        if (fade != fade_target) {
            fade = v->fade_rate <= 0.0f ? fade_target : _toward(fade, fade_target, fade_step);
        }
        if (fade <= 0.0 && fade_target <= 0.0) {
            v->state = AUDIO_VOICE_FINISHED;
            break;
        }
        if (gain != gain_target) {
            gain = v->gain_rate <= 0.0f ? gain_target : _toward(gain, gain_target, gain_step);
        }
        const float amp = static_cast<float>(gain * fade) * volume;
        const float left = samples[2 * static_cast<size_t>(cursor)];
        const float right = samples[2 * static_cast<size_t>(cursor) + 1];
        if (positional) {
            const float mono = (left + right) * 0.5f * amp;
            block[2 * i] += mono * gl;
            block[2 * i + 1] += mono * gr;
            if (send) {
                send_line[i] += mono;
            }
        } else {
            block[2 * i] += left * amp;
            block[2 * i + 1] += right * amp;
            if (send) {
                send_line[i] += (left + right) * 0.5f * amp;
            }
        }
        ++cursor;
    }
    v->cursor = cursor;
    v->fade = static_cast<float>(fade);
    v->gain = static_cast<float>(gain);
}

void _reverb(audio_mixer_t *m, uint32_t n, float amount) {
    m->reverb_wet = _toward(m->reverb_wet, amount, 2.0f * static_cast<float>(n) / static_cast<float>(AUDIO_RATE));
    const float level = m->reverb_wet * 0.35f;
    float *combs[4];
    float *line = m->comb_lines;
    for (int c = 0; c < 4; ++c) {
        combs[c] = line;
        line += AUDIO_COMB_LENGTHS[c];
    }
    float *allpasses[2] = {m->allpass_lines, m->allpass_lines + AUDIO_ALLPASS_LENGTHS[0]};
    for (uint32_t i = 0; i < n; ++i) {
        const float x = m->send[i];
        float sum = 0.0f;
        for (int c = 0; c < 4; ++c) {
            uint32_t &pos = m->comb_pos[c];
            const float y = combs[c][pos];
            combs[c][pos] = _flush(AUDIO_COMB_FEEDBACK[c] * y + x);
            if (++pos == AUDIO_COMB_LENGTHS[c]) {
                pos = 0;
            }
            sum += y;
        }
        float signal = sum * 0.25f;
        for (int a = 0; a < 2; ++a) {
            uint32_t &pos = m->allpass_pos[a];
            const float y = allpasses[a][pos];
            const float v = signal + AUDIO_ALLPASS_COEFFICIENT * y;
            allpasses[a][pos] = _flush(v);
            if (++pos == AUDIO_ALLPASS_LENGTHS[a]) {
                pos = 0;
            }
            signal = y - AUDIO_ALLPASS_COEFFICIENT * v;
        }
        m->block[2 * i] += signal * level;
        m->block[2 * i + 1] += signal * level;
    }
}

void _lowpass_master(audio_mixer_t *m, uint32_t n, float amount, float master) {
    m->wet = _toward(m->wet, amount, static_cast<float>(n) / (static_cast<float>(AUDIO_RATE) * 0.3f));
    const float wet = m->wet;
    const float dry = 1.0f - wet;
    float yl = m->lowpass[0];
    float yr = m->lowpass[1];
    for (uint32_t i = 0; i < n; ++i) {
        const float xl = m->block[2 * i];
        const float xr = m->block[2 * i + 1];
        yl += (xl - yl) * 0.075f;
        yr += (xr - yr) * 0.075f;
        m->block[2 * i] = (xl * dry + yl * wet) * master;
        m->block[2 * i + 1] = (xr * dry + yr * wet) * master;
    }
    m->lowpass[0] = _flush(yl);
    m->lowpass[1] = _flush(yr);
}

} // namespace

void audio_mixer_reset(audio_mixer_t *mixer) {
    memset(mixer, 0, sizeof(*mixer));
}

void audio_mix(audio_state_t *s, audio_mixer_t *m, float *out, uint32_t frames) {
    while (frames > 0) {
        const uint32_t n = frames < AUDIO_MIX_BLOCK ? frames : AUDIO_MIX_BLOCK;
        memset(m->block, 0, sizeof(float) * 2 * n);
        memset(m->send, 0, sizeof(float) * n);
        thread_mutex_lock(&s->voice_mutex);
        _listener_t listener;
        memcpy(listener.position, s->listener_position, sizeof(listener.position));
        memcpy(listener.right, s->listener_right, sizeof(listener.right));
        listener.valid = s->listener_valid != 0;
        for (audio_voice_t &v : s->voices) {
            if (v.state == AUDIO_VOICE_PLAYING && v.pcm) {
                _voice_mix(s, m, &v, n, listener);
            }
        }
        const float master = s->master_volume;
        const float lowpass = s->lowpass_amount;
        const float reverb = s->reverb_amount;
        thread_mutex_unlock(&s->voice_mutex);
        _reverb(m, n, reverb);
        _lowpass_master(m, n, lowpass, master);
        memcpy(out, m->block, sizeof(float) * 2 * n);
        out += 2 * n;
        frames -= n;
    }
}

void audio_mixer_feed(void *out, uint32_t bytes) {
    if (g_audio.mixer_held.load(std::memory_order_acquire)) {
        memset(out, 0, bytes);
        return;
    }
    const uint32_t frames = bytes / 8;
    audio_mix(&g_audio, &g_audio_mixer, static_cast<float *>(out), frames);
    if (bytes % 8) {
        memset(static_cast<uint8_t *>(out) + static_cast<size_t>(frames) * 8, 0, bytes % 8);
    }
}
