/*
 * Plays sounds by name through one SDL output device. A play request only reserves a voice slot
 * and returns a handle; audio_update, called on the main thread, later decodes the sound, starts
 * the voice and collects finished ones, while SDL's callback thread pulls the output from the
 * mixer. Decoded samples sit in a cache with a byte budget and count the voices that use them, so
 * a sound in use is retired on an asset reload instead of freed. Event listeners raise atomic
 * flags, and the next audio_update does the work they ask for. audio_init must have succeeded
 * before the other calls have an effect.
 */
#include "client/audio.h"

#include "client/ambience.h"
#include "client/audio_internal.h"
#include "client/client_view.h"
#include "console/assets.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/print.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

// voice_mutex guards the voices, channels, listener and mixer amounts; pcm_mutex guards the sample
// cache, the retired list and the reference counts. No function here holds both at once, so there
// is no lock order to keep; code that needs both must finish with one before it takes the other.
audio_state_t g_audio;

static const char *const TAG = "Audio";

namespace {

constexpr const char *KEY_DEVICE = "audio.device";
constexpr const char *KEY_MASTER = "audio.volume.master";
constexpr const char *KEY_SOUND_SECONDS = "audio.sound_max_seconds";
constexpr const char *KEY_SOUND_CACHE = "audio.sound_cache_mb";
// A channel's setting is this prefix plus its name. KEY_MASTER begins with it too, so one prefix
// test in _audio_config_changed covers the master and the channels.
constexpr const char *VOLUME_PREFIX = "audio.volume.";
constexpr const char *GROUP = "base:ui.settings.groups.audio";
constexpr const char *CATEGORY_DEVICE = "base:config.categories.device";
constexpr const char *CATEGORY_VOLUME = "base:config.categories.volume";
// One callback asks for this many frames, which is 1024 / AUDIO_RATE seconds of sound. A larger
// value adds delay, a smaller one leaves the mixer less time per callback.
constexpr uint32_t DEVICE_BUFFER_FRAMES = 1024;

// _assets_reload decodes these and their numbered variants ahead of time, so that their first play
// does not wait for the decoder.
const char *const k_prewarm_keys[] = {
    "base:sounds/place",   "base:sounds/pickup",   "base:sounds/use",     "base:sounds/walk",
    "base:sounds/jump",    "base:sounds/land",     "base:sounds/falling", "base:sounds/ui/click",
    "base:sounds/ui/open", "base:sounds/ui/close", "base:sounds/ui/drop",
};

// Registered by audio_init in this order; the indices are fixed by it.
const char *const k_channels[] = {"music", "ambience", "environment", "interaction", "ui"};
// Must match the place of "interaction" in k_channels: music 0, ambience 1, environment 2,
// interaction 3.
constexpr uint32_t CHANNEL_INTERACTION = 3;

// Sound sets by interned key and the variant choice's state: main thread only.
std::unordered_map<const char *, audio_sound_set_t> g_soundsets;
uint32_t g_rand_state = 0x9E3779B9u;
// Sounds refused for their length or for want of room, warned about once until the next asset load (main thread).
std::unordered_set<const char *> g_refused;

// The mutexes live for the whole process, so that a call racing with shutdown never meets a destroyed one.
uint32_t g_mutex_once = 0;
bool g_mutexes_ok = false;

// Runs once through thread_once. If either mutex fails, g_mutexes_ok stays false and every later
// audio_init is refused as well, because the creation is not tried again.
void _mutexes_create(void) {
    g_mutexes_ok = thread_mutex_init(&g_audio.voice_mutex) && thread_mutex_init(&g_audio.pcm_mutex);
}

// Holds the mutex to the end of the enclosing scope. The bare braces in the functions below mark
// where a lock must end before slow work or before the other mutex is taken.
struct _lock_t {
    explicit _lock_t(thread_mutex_t *m) : mutex(m) { thread_mutex_lock(mutex); }
    ~_lock_t() { thread_mutex_unlock(mutex); }
    thread_mutex_t *mutex;
};

// The gate that the public functions test before they touch a mutex, since the mutexes exist only
// after audio_init has created them. It is atomic because it is read without a lock.
std::atomic<uint8_t> g_running{0};

float _clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// The voice a handle names, or null; under the voice mutex.
audio_voice_t *_voice_of(uint32_t handle) {
    // A handle holds the slot in its low 8 bits and the generation in the 16 above. Slot 5 with
    // generation 3 is 3 * 256 + 5 = 773; here 773 & 0xFF gives 5 and 773 >> 8 gives 3.
    const uint32_t slot = handle & 0xFFu;
    const uint32_t generation = (handle >> 8) & 0xFFFFu;
    // A different generation means that the slot has been given to another sound since, and
    // generation 0 is never handed out, so handle 0 names nothing. A swept slot keeps its
    // generation until it is reused, so the result may be a free voice and callers must look at
    // its state.
    if (slot >= AUDIO_VOICES || generation == 0 || g_audio.voices[slot].generation != generation) {
        return nullptr;
    }
    return &g_audio.voices[slot];
}

// Runs on SDL's audio thread. The length is in bytes, not frames.
void _audio_stream_callback(void *, Uint8 *stream, int length) {
    audio_mixer_feed(stream, length > 0 ? static_cast<uint32_t>(length) : 0);
}

// Returns 0 on failure; a null name asks SDL for the system default. SDL opens the device paused,
// so the callback stays silent until _start releases it.
SDL_AudioDeviceID _open(const char *name) {
    SDL_AudioSpec want{};
    want.freq = AUDIO_RATE;
    want.format = AUDIO_F32SYS;
    want.channels = AUDIO_OUTPUT_CHANNELS;
    want.samples = DEVICE_BUFFER_FRAMES;
    want.callback = _audio_stream_callback;
    SDL_AudioSpec have{};
    // No changes allowed: the platform converts our format for the hardware.
    return SDL_OpenAudioDevice(name, 0, &want, &have, 0);
}

void _start(SDL_AudioDeviceID device) {
    g_audio.device = device;
    // The mixer state must be reset before the device is unpaused, because from then on the
    // callback uses it on another thread.
    audio_mixer_reset(&g_audio_mixer); // the audio thread of the closed device has ended
    SDL_PauseAudioDevice(device, 0);
}

// Closes the current device and opens the named one (empty or "default": the system default); a named
// device that is missing or fails falls back to the default.
bool _audio_device_open(const char *name) {
    // Closing waits for the callback to end, which is what lets _start reset the mixer. The zero
    // records that no device is open if both attempts below fail.
    if (g_audio.device) {
        SDL_CloseAudioDevice(g_audio.device);
        g_audio.device = 0;
    }
    if (name && name[0] && strcmp(name, "default") != 0) {
        bool found = false;
        // SDL may report -1 when it cannot list the devices; the loop then does not run and the
        // default is used.
        const int count = SDL_GetNumAudioDevices(0);
        for (int i = 0; i < count && !found; ++i) {
            const char *candidate = SDL_GetAudioDeviceName(i, 0);
            found = candidate && strcmp(candidate, name) == 0;
        }
        if (found) {
            SDL_AudioDeviceID device = _open(name);
            if (device) {
                _start(device);
                return true;
            }
            logger_log(LOG_WARN, TAG, "Cannot open audio device '%s' (%s), falling back to the default", name,
                       SDL_GetError());
        } else {
            logger_log(LOG_WARN, TAG, "Audio device '%s' not found, using the system default", name);
        }
    }
    SDL_AudioDeviceID device = _open(nullptr);
    if (!device) {
        return false;
    }
    _start(device);
    return true;
}

// ---- sound sets and samples (main thread)

audio_sound_set_t *_audio_soundset_get(const char *key) {
    // The map compares pointers, not text, so the key must be interned.
    auto it = g_soundsets.find(key);
    if (it != g_soundsets.end()) {
        return &it->second;
    }
    audio_sound_set_t set{};
    set.key = key;
    // The plain key is the first variant and is not checked here; if its asset is missing, that
    // shows when _audio_pcm_ensure tries to load it.
    set.variants[0] = key;
    set.count = 1;
    // Variants are numbered from 2 without gaps. If "step2" exists and "step3" does not, the set
    // is "step" and "step2", and a "step4" is never looked for.
    for (uint32_t n = 2; n <= AUDIO_VARIANTS_MAX; ++n) {
        std::string name = std::string(key) + std::to_string(n);
        uint64_t size = 0;
        if (!assets_binary_get(name.c_str(), ASSET_KIND_AUDIO, &size)) {
            break;
        }
        const char *interned = intern_get(name.c_str());
        if (!interned) {
            break;
        }
        set.variants[set.count++] = interned;
    }
    if (set.count > 1) {
        logger_log(LOG_DEBUG, TAG, "Sound '%s' has %u variants", key, set.count);
    }
    // The pointer stays valid while other sets are added, since an unordered_map does not move its
    // elements, but not beyond _audio_soundsets_clear.
    return &g_soundsets.emplace(key, set).first->second;
}

// The variant to play now: never the one played last when there are several.
const char *_variant_pick(audio_sound_set_t *set) {
    if (set->count <= 1) {
        return set->variants[0];
    }
    g_rand_state = g_rand_state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after few steps, so they are shifted out before the
    // remainder is taken.
    uint32_t k = (g_rand_state >> 8) % set->count;
    // A repeat moves on to the next variant: with 3 variants and 2 played last, a new 2 becomes (2
    // + 1) % 3 = 0.
    if (k == set->last_pick) {
        k = (k + 1) % set->count;
    }
    set->last_pick = static_cast<uint8_t>(k);
    return set->variants[k];
}

// Leaves g_audio.pcm_bytes alone, so callers that keep the cache running subtract _pcm_size first,
// while the entry can still be read.
void _pcm_free(audio_pcm_t *pcm) {
    mem_free(pcm->samples);
    mem_free(pcm);
}

uint64_t _pcm_size(const audio_pcm_t *pcm) {
    // Widened before multiplying, so that a long sound does not overflow 32 bits. With 2 channels
    // of 4-byte floats, 48000 frames would take 384000 bytes.
    return static_cast<uint64_t>(pcm->frames) * AUDIO_OUTPUT_CHANNELS * sizeof(float);
}

double _megabytes(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Bytes that no drop can free now: the samples voices play (in the cache or retired). Under the sample mutex.
uint64_t _pcm_bytes_pinned(void) {
    // Counts what could be dropped and takes it from the total, because retired samples are in
    // pcm_bytes but not in the cache. With 10 MB in total and 4 MB of unused cache entries, 6 MB
    // are pinned.
    uint64_t unpinned = 0;
    for (const auto &entry : g_audio.pcm_cache) {
        unpinned += entry.second->references == 0 ? _pcm_size(entry.second) : 0;
    }
    return g_audio.pcm_bytes - unpinned;
}

// Drops the cached sounds no voice plays, least recently played first, until the bytes of the sound named key fit in
// the budget (or nothing is left to drop). Under the sample mutex; main thread.
void _pcm_room_make(const char *key, uint64_t bytes, uint64_t budget) {
    uint32_t dropped = 0;
    char first[160] = "";
    // With a budget of 100 MB, 90 MB held and 30 MB to come, entries go until at most 70 MB are
    // held. The new sound's bytes are not yet in pcm_bytes; the caller adds them afterwards.
    while (g_audio.pcm_bytes + bytes > budget) {
        audio_pcm_t *oldest = nullptr;
        for (const auto &entry : g_audio.pcm_cache) {
            audio_pcm_t *pcm = entry.second;
            if (pcm->references == 0 && (!oldest || pcm->played < oldest->played)) {
                oldest = pcm;
            }
        }
        // Everything left is in use by a voice, so the loop must end here even if the budget is
        // still exceeded.
        if (!oldest) {
            break;
        }
        g_audio.pcm_cache.erase(oldest->key);
        g_audio.pcm_bytes -= _pcm_size(oldest);
        logger_log(LOG_DEBUG, TAG, "Dropped the decoded sound '%s' (%.1f MB) for '%s'", oldest->key,
                   _megabytes(_pcm_size(oldest)), key);
        if (dropped++ == 0) {
            string_copy(first, oldest->key, sizeof(first));
        }
        // Has to come last: the byte count, the log line and the copy for the summary all read the
        // entry.
        _pcm_free(oldest);
    }
    if (dropped > 0) {
        logger_log(LOG_INFO, TAG,
                   "Dropped %u decoded sound(s) for '%s' (%.1f MB), '%s' the one played longest ago: the sound cache "
                   "holds %.1f of %.0f MB",
                   dropped, key, _megabytes(bytes), first, _megabytes(g_audio.pcm_bytes + bytes), _megabytes(budget));
    }
}

// Says once per asset load why a sound is not played: it lasts longer than a sound may, or it does not fit beside
// the sounds that are playing.
void _pcm_refusal_warn(const char *key, uint64_t length, uint64_t longest, uint64_t pinned, uint64_t budget) {
    // The insertion fails when the key is already in the set, which means the warning has been
    // given since the last asset load.
    if (!g_refused.insert(key).second) {
        return;
    }
    if (length > longest) {
        char seconds[32];
        // This value stands for a length that is not known exactly, so the text gives the
        // decoder's own limit as a lower bound.
        if (length == UINT64_MAX) {
            snprintf(seconds, sizeof(seconds), "more than %u s", AUDIO_DECODE_FRAMES_MAX / AUDIO_RATE);
        } else {
            snprintf(seconds, sizeof(seconds), "%llu s", static_cast<unsigned long long>(length / AUDIO_RATE));
        }
        logger_log(LOG_WARN, TAG, "Sound '%s' lasts %s, longer than the %llu s a sound may last: not played", key,
                   seconds, static_cast<unsigned long long>(longest / AUDIO_RATE));
    } else {
        logger_log(LOG_WARN, TAG,
                   "Sound '%s' (%.1f MB decoded) does not fit in the sound cache (%.0f MB, %.1f MB held by playing "
                   "sounds): not played",
                   key, _megabytes(length * AUDIO_OUTPUT_CHANNELS * sizeof(float)), _megabytes(budget),
                   _megabytes(pinned));
    }
}

// Returns the decoded samples for an interned key, from the cache or freshly decoded, or null. The
// result carries no reference yet: the caller must count it before the next call, which may
// otherwise drop it to make room. Failures are not cached, so a later request tries again. The
// mutex is not held while decoding, which relies on the main thread being the only one to add
// entries.
audio_pcm_t *_audio_pcm_ensure(const char *key) {
    uint64_t pinned;
    {
        _lock_t lock(&g_audio.pcm_mutex);
        auto it = g_audio.pcm_cache.find(key);
        if (it != g_audio.pcm_cache.end()) {
            return it->second;
        }
        pinned = _pcm_bytes_pinned();
    }
    // The sound may be as long as a sound may last, and as large as the room left once every sound no voice
    // plays is dropped; the decoder checks both from the header before it allocates.
    const int64_t seconds = config_int_get(KEY_SOUND_SECONDS);
    const int64_t megabytes = config_int_get(KEY_SOUND_CACHE);
    // A negative setting counts as 0, which leaves no sound short enough to play.
    const uint64_t longest = static_cast<uint64_t>(seconds > 0 ? seconds : 0) * AUDIO_RATE;
    const uint64_t budget = static_cast<uint64_t>(megabytes > 0 ? megabytes : 0) << 20;
    // Room is counted in frames. With a budget of 64 MB and 16 MB pinned, 48 MB remain; at 2
    // channels of 4-byte floats that is 50331648 / 8 = 6291456 frames.
    const uint64_t room = budget > pinned ? (budget - pinned) / (AUDIO_OUTPUT_CHANNELS * sizeof(float)) : 0;
    // The strictest of the three limits wins: the length setting, the room in the cache and the
    // decoder's own maximum.
    const uint64_t max_frames = std::min<uint64_t>(std::min(longest, room), AUDIO_DECODE_FRAMES_MAX);
    uint64_t size = 0;
    float *samples = nullptr;
    uint32_t frames = 0;
    uint64_t length = 0;
    bool decoded = false;
    {
        // The file's bytes stay allocated while they are decoded, also when a reload runs meanwhile.
        reclaim_read_scope_t read;
        const void *bytes = assets_binary_get(key, ASSET_KIND_AUDIO, &size);
        if (!bytes || size == 0) {
            logger_log(LOG_DEBUG, TAG, "Audio asset '%s' not found", key);
            return nullptr;
        }
        decoded = audio_decode(bytes, static_cast<size_t>(size), static_cast<uint32_t>(max_frames), &samples, &frames,
                               &length);
    }
    if (!decoded) {
        // Only a sound over the length limit gives up its file. One refused for want of room may
        // fit once playing sounds have ended, so its file is kept for another try.
        if (length > longest) {
            // It will not be played until the next asset load: its file need not stay in memory meanwhile (a
            // server's long sounds kept hundreds of megabytes of files that were never played).
            assets_binary_release(key, ASSET_KIND_AUDIO);
        }
        // The length reported by the decoder tells the two failures apart: beyond the limit the
        // sound was refused, otherwise its data could not be decoded.
        if (length > max_frames) {
            _pcm_refusal_warn(key, length, longest, pinned, budget);
        } else {
            logger_log(LOG_WARN, TAG, "Failed to decode audio asset '%s'", key);
        }
        return nullptr;
    }
    auto *pcm = static_cast<audio_pcm_t *>(mem_calloc_q(1, sizeof(audio_pcm_t)));
    if (!pcm) {
        // The samples have no owner yet at this point, so they must be freed here.
        mem_free(samples);
        return nullptr;
    }
    pcm->key = key;
    pcm->samples = samples;
    pcm->frames = frames;
    // A new entry ranks as recent as the last sound played, so a prewarmed sound is not taken for
    // the oldest one as soon as it arrives.
    pcm->played = g_audio.play_count;
    _lock_t lock(&g_audio.pcm_mutex);
    // Room is made before the entry is in the cache; with no reference yet, it could otherwise be
    // dropped itself.
    _pcm_room_make(key, _pcm_size(pcm), budget);
    g_audio.pcm_cache[key] = pcm;
    g_audio.pcm_bytes += _pcm_size(pcm);
    return pcm;
}

// A copy of what a pending voice needs, so that decoding can run without the voice mutex. Slot and
// generation find the voice again afterwards; started tells whether the reference on pcm has
// passed to it.
struct _pending_t {
    uint32_t slot;
    uint16_t generation;
    const char *key;
    audio_pcm_t *pcm;
    bool started;
};

// Works in three steps: collect the pending voices under the voice mutex, decode with no voice
// lock held, then take the voice mutex again to start them. Decoding under the lock would block
// every other thread that plays, stops or moves a sound.
void _audio_pending_decode(void) {
    std::vector<_pending_t> pending;
    {
        _lock_t lock(&g_audio.voice_mutex);
        for (uint32_t i = 0; i < AUDIO_VOICES; ++i) {
            audio_voice_t &v = g_audio.voices[i];
            if (v.state != AUDIO_VOICE_PENDING) {
                continue;
            }
            // Stopped before it ever started, so nothing is decoded for it.
            if (v.stop_requested) {
                v.state = AUDIO_VOICE_FINISHED;
            } else {
                pending.push_back({i, v.generation, v.key, nullptr, false});
            }
        }
    }
    if (pending.empty()) {
        return;
    }
    for (_pending_t &p : pending) {
        // The variant is chosen here and not when the sound was requested, so two voices with the
        // same key can get different variants.
        p.pcm = _audio_pcm_ensure(_variant_pick(_audio_soundset_get(p.key)));
        if (p.pcm) {
            // Counted at once, so that making room for the next voice's sound never drops this one.
            _lock_t lock(&g_audio.pcm_mutex);
            ++p.pcm->references;
            p.pcm->played = ++g_audio.play_count;
        }
    }
    {
        _lock_t lock(&g_audio.voice_mutex);
        for (_pending_t &p : pending) {
            audio_voice_t &v = g_audio.voices[p.slot];
            // The slot may have been cleared or reused while the lock was released. The request is
            // then skipped, and its reference is given back below.
            if (v.generation != p.generation || v.state != AUDIO_VOICE_PENDING) {
                continue;
            }
            if (p.pcm && !v.stop_requested) {
                // The reference taken above now belongs to the voice, and _audio_done_sweep
                // returns it when the voice has finished.
                v.pcm = p.pcm;
                v.cursor = 0;
                v.state = AUDIO_VOICE_PLAYING;
                p.started = true;
            } else {
                // A sound that could not be loaded ends its voice here, and the sweep later in the
                // same audio_update frees the slot.
                v.state = AUDIO_VOICE_FINISHED;
            }
        }
    }
    _lock_t lock(&g_audio.pcm_mutex);
    for (const _pending_t &p : pending) {
        if (p.pcm && !p.started) {
            --p.pcm->references;
        }
    }
}

// Frees the slots of finished voices and gives back their sample references. The pointers are
// gathered under the voice mutex and released under the sample mutex, so the two are never held
// together. Two voices that shared a sound appear twice and give back two references.
void _audio_done_sweep(void) {
    audio_pcm_t *done[AUDIO_VOICES];
    uint32_t n = 0;
    {
        _lock_t lock(&g_audio.voice_mutex);
        for (audio_voice_t &v : g_audio.voices) {
            if (v.state != AUDIO_VOICE_FINISHED) {
                continue;
            }
            if (v.pcm) {
                done[n++] = v.pcm;
            }
            // The generation outlives the reset so that the next _voice_start in this slot moves
            // past it; starting again from zero would let old handles match new sounds.
            const uint16_t generation = v.generation;
            v = audio_voice_t{};
            v.generation = generation;
        }
    }
    _lock_t lock(&g_audio.pcm_mutex);
    for (uint32_t i = 0; i < n; ++i) {
        if (done[i]->references > 0) {
            --done[i]->references;
        }
    }
}

void _audio_soundsets_clear(void) {
    g_soundsets.clear();
}

// Takes every entry out of the cache: unused ones are freed, the others retired until their voices end.
void _pcm_cache_retire(void) {
    _lock_t lock(&g_audio.pcm_mutex);
    for (auto &entry : g_audio.pcm_cache) {
        audio_pcm_t *pcm = entry.second;
        if (pcm->references == 0) {
            g_audio.pcm_bytes -= _pcm_size(pcm);
            _pcm_free(pcm);
        } else {
            // Retired samples stay in pcm_bytes and so keep counting against the budget until
            // _retired_reap frees them.
            pcm->next = g_audio.retired;
            g_audio.retired = pcm;
        }
    }
    g_audio.pcm_cache.clear();
}

// Frees retired samples that no voice uses any more. With all set it ignores the reference counts,
// so the voices must already be cleared and the device closed, as in audio_shutdown.
void _retired_reap(bool all) {
    _lock_t lock(&g_audio.pcm_mutex);
    // Pointing at the link instead of the node lets the first entry be unlinked in the same way as
    // a later one.
    audio_pcm_t **link = &g_audio.retired;
    while (*link) {
        audio_pcm_t *pcm = *link;
        if (all || pcm->references == 0) {
            *link = pcm->next;
            g_audio.pcm_bytes -= _pcm_size(pcm);
            _pcm_free(pcm);
        } else {
            link = &pcm->next;
        }
    }
}

// ---- listeners (event thread: flags only)

void _audio_config_changed(const event_t *event, void *) {
    const char *key = static_cast<const char *>(event->data);
    // The string functions below need a terminator inside the event's data, so a key without one
    // is ignored.
    if (!key || event->size == 0 || memchr(key, '\0', event->size) == nullptr) {
        return;
    }
    if (strncmp(key, VOLUME_PREFIX, strlen(VOLUME_PREFIX)) == 0) {
        g_audio.volume_dirty.store(1);
    } else if (strcmp(key, KEY_DEVICE) == 0) {
        g_audio.device_dirty.store(1);
    }
}

void _audio_assets_finished(const event_t *, void *) {
    // Several loads that finish before the next audio_update lead to a single reload.
    g_audio.assets_reloaded.store(1);
}

// ---- per-frame steps

void _volumes_refresh(void) {
    // The settings are read without the voice mutex: the channel keys are copied out under it
    // first, and the volumes are written back under it afterwards.
    const float master = _clamp01(static_cast<float>(config_float_get(KEY_MASTER)));
    char keys[AUDIO_CHANNELS_MAX][64];
    uint32_t count;
    {
        _lock_t lock(&g_audio.voice_mutex);
        count = g_audio.channel_count;
        for (uint32_t i = 0; i < count; ++i) {
            memcpy(keys[i], g_audio.channels[i].key, sizeof(keys[i]));
        }
    }
    float volumes[AUDIO_CHANNELS_MAX];
    for (uint32_t i = 0; i < count; ++i) {
        volumes[i] = _clamp01(static_cast<float>(config_float_get(keys[i])));
    }
    _lock_t lock(&g_audio.voice_mutex);
    g_audio.master_volume = master;
    // Checks the count again because it may have changed between the two locks. A channel added in
    // that time raises volume_dirty itself and is picked up by the next refresh.
    for (uint32_t i = 0; i < count && i < g_audio.channel_count; ++i) {
        g_audio.channels[i].volume = volumes[i];
    }
}

void _device_switch(void) {
    char *name = config_string_get(KEY_DEVICE);
    const char *wanted = name ? name : "";
    if (_audio_device_open(wanted)) {
        logger_log(LOG_INFO, TAG, "Audio device switched to '%s'", wanted[0] ? wanted : "(default)");
    } else {
        logger_log(LOG_WARN, TAG, "No audio device available: %s", SDL_GetError());
        // With no device the callback does not run, so the pending and playing voices are told to
        // stop.
        audio_stop_all();
    }
    // What is kept is the name asked for, even when the default was opened in its place or nothing
    // opened at all.
    const char *interned = intern_get(wanted);
    {
        _lock_t lock(&g_audio.voice_mutex);
        g_audio.device_name = interned ? interned : "";
    }
    // Freed only now because wanted points into it.
    mem_free(name);
}

void _assets_reload(void) {
    // The old sets and samples must be gone before the prewarming below, or _audio_pcm_ensure
    // would find the old samples in the cache and return them.
    _audio_soundsets_clear();
    g_refused.clear();
    _pcm_cache_retire();
    for (const char *key : k_prewarm_keys) {
        const char *interned = intern_get(key);
        if (!interned) {
            continue;
        }
        audio_sound_set_t *set = _audio_soundset_get(interned);
        for (uint32_t i = 0; i < set->count; ++i) {
            _audio_pcm_ensure(set->variants[i]);
        }
    }
}

void _listener_update(void) {
    const client_view_t *view = client_view_get();
    float position[3];
    float forward[3];
    bool known = view->camera_position_get && view->camera_direction_get && view->camera_position_get(position) &&
                 view->camera_direction_get(forward, nullptr, nullptr);
    float right[3] = {0.0f, 0.0f, 0.0f};
    if (known) {
        // The right-hand direction is the view direction turned in the horizontal plane: looking
        // along (0, 0, -1) gives (1, 0, 0). Height is left out, so a tilted view changes only the
        // length, which is normalized below.
        right[0] = -forward[2];
        right[2] = forward[0];
        const float length = std::sqrt(right[0] * right[0] + right[2] * right[2]);
        // Looking straight up or down leaves no horizontal part to normalize. The listener is then
        // marked invalid, while the last good position and direction stay stored.
        known = length > 1e-5f;
        if (known) {
            right[0] /= length;
            right[2] /= length;
        }
    }
    _lock_t lock(&g_audio.voice_mutex);
    g_audio.listener_valid = known ? 1 : 0;
    if (known) {
        memcpy(g_audio.listener_position, position, sizeof(position));
        memcpy(g_audio.listener_right, right, sizeof(right));
    }
}

// Reserves a slot and fills it in; loading and starting wait for the next audio_update. A null
// position makes the voice non-positional. Returns 0, which no valid handle equals, when audio is
// not running, the key is empty, the channel is unknown or no slot is free.
uint32_t _voice_start(const char *key, uint32_t channel, const float *position, const audio_play_opts_t *opts) {
    if (!g_running.load() || !key || !key[0]) {
        return 0;
    }
    const char *interned = intern_get(key);
    if (!interned) {
        return 0;
    }
    float volume = 1.0f;
    bool loop = false;
    float fade_in = 0.0f;
    float reference = AUDIO_REFERENCE_DISTANCE;
    float maximum = AUDIO_REFERENCE_DISTANCE + AUDIO_DISTANCE_RANGE;
    if (opts) {
        // Zero or less counts as not set and plays at full volume: 0 gives 1, 0.4 stays 0.4 and
        // 2.5 is cut to 1. A silent start therefore needs audio_gain_set.
        volume = opts->volume > 0.0f ? (opts->volume < 1.0f ? opts->volume : 1.0f) : 1.0f;
        loop = opts->loop != 0;
        fade_in = opts->fade_in;
        reference = opts->reference_distance > 0.0f ? opts->reference_distance : AUDIO_REFERENCE_DISTANCE;
        // The maximum must lie beyond the reference distance. With a reference of 10 and a maximum
        // of 5, it becomes 10 + AUDIO_DISTANCE_RANGE.
        maximum = opts->maximum_distance > reference ? opts->maximum_distance : reference + AUDIO_DISTANCE_RANGE;
    }
    _lock_t lock(&g_audio.voice_mutex);
    if (channel >= g_audio.channel_count) {
        return 0;
    }
    for (uint32_t slot = 0; slot < AUDIO_VOICES; ++slot) {
        audio_voice_t &v = g_audio.voices[slot];
        if (v.state != AUDIO_VOICE_FREE) {
            continue;
        }
        // Wraps from 0xFFFF to 1 and skips 0, which _voice_of treats as no voice.
        const uint16_t generation = v.generation == 0xFFFFu ? 1 : static_cast<uint16_t>(v.generation + 1);
        v = audio_voice_t{};
        v.generation = generation;
        v.state = AUDIO_VOICE_PENDING;
        v.key = interned;
        v.channel = channel;
        v.loop = loop ? 1 : 0;
        v.positional = position ? 1 : 0;
        if (position) {
            memcpy(v.position, position, sizeof(v.position));
        }
        v.reference_distance = reference;
        v.maximum_distance = maximum;
        v.gain = volume;
        v.gain_target = volume;
        v.fade_target = 1.0f;
        if (fade_in > 0.0f) {
            v.fade = 0.0f;
            // The rate is the reciprocal of the duration: a fade-in of 0.5 s gives 2 per second.
            v.fade_rate = 1.0f / fade_in;
        } else {
            v.fade = 1.0f;
        }
        // The slot has only 8 bits here, so AUDIO_VOICES must not exceed 256.
        return slot | static_cast<uint32_t>(generation) << 8;
    }
    // Every slot is taken: the new sound is dropped and no running voice is cut off for it.
    return 0;
}

// The caller holds the voice mutex and has already closed the device, since its number is merely
// forgotten here. The sample cache, the retired list and their byte count belong to the other
// mutex and are left to audio_shutdown.
void _state_clear(void) {
    g_audio.running = 0;
    g_audio.device = 0;
    for (audio_voice_t &v : g_audio.voices) {
        v = audio_voice_t{};
    }
    for (audio_channel_t &c : g_audio.channels) {
        c = audio_channel_t{};
    }
    g_audio.channel_count = 0;
    g_audio.master_volume = 0.0f;
    memset(g_audio.listener_position, 0, sizeof(g_audio.listener_position));
    memset(g_audio.listener_right, 0, sizeof(g_audio.listener_right));
    g_audio.listener_valid = 0;
    g_audio.lowpass_amount = 0.0f;
    g_audio.reverb_amount = 0.0f;
    g_audio.device_name = "";
    g_audio.volume_dirty.store(0);
    g_audio.assets_reloaded.store(0);
    g_audio.device_dirty.store(0);
    g_audio.mixer_held.store(0);
    g_audio.listener_config = 0;
    g_audio.listener_assets = 0;
}

// ---- the sound library's own messages

// ALSA's error handler type (alsa/error.h), declared here so the client does not build against ALSA's headers.
typedef void (*_alsa_error_handler_t)(const char *file, int line, const char *function, int err, const char *fmt, ...);

// ALSA's messages go to the log, where they belong with the rest of the client's diagnostics: on a machine
// without a sound card, opening the default device makes ALSA print eight lines of its configuration's failures
// on standard error, while the client itself says once that sound is off.
void _alsa_message(const char *file, int line, const char *function, int err, const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt ? fmt : "", args);
    va_end(args);
    if (err != 0) {
        // ALSA reports errors as negative numbers while strerror wants positive ones, so -2 is
        // looked up as 2.
        logger_log(LOG_DEBUG, TAG, "ALSA %s:%d:(%s) %s: %s", file ? file : "?", line, function ? function : "?", text,
                   strerror(err < 0 ? -err : err));
    } else {
        logger_log(LOG_DEBUG, TAG, "ALSA %s:%d:(%s) %s", file ? file : "?", line, function ? function : "?", text);
    }
}

// Installs _alsa_message in the ALSA library that SDL uses (SDL links libasound.so.2; opening the same name gives
// that very library, or loads the one SDL would load). Once per process: the library stays open for the
// process's life, as SDL's own reference keeps it. Nothing happens on a machine without ALSA.
uint32_t g_alsa_once = 0;

void _alsa_quiet() {
    void *alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!alsa) {
        return;
    }
    using set_fn = int (*)(_alsa_error_handler_t);
    auto set = reinterpret_cast<set_fn>(dlsym(alsa, "snd_lib_error_set_handler"));
    // If the library lacks this function, ALSA keeps its own handler.
    if (set) {
        set(_alsa_message);
    }
}

// The one line a player sees on the terminal when no sound device opens, printed once per process.
std::atomic<bool> g_silence_told{false};

void _silence_tell(const char *reason) {
    // The exchange sets the flag and reads its old value in one step, so two threads cannot both
    // print the line.
    if (!g_silence_told.exchange(true)) {
        print_fline(stderr, "No sound device: sound is off (%s)", reason && reason[0] ? reason : "no reason given");
    }
}

} // namespace

// ---- lifecycle

bool audio_init(void) {
    // A second call while audio runs changes nothing and reports success. After a failure to start
    // SDL or to open a device, g_running is still 0 and a later call may try again.
    if (g_running.load()) {
        return true;
    }
    thread_once(&g_mutex_once, _mutexes_create);
    if (!g_mutexes_ok) {
        logger_log(LOG_ERROR, TAG, "Cannot create the audio locks");
        return false;
    }
    {
        _lock_t lock(&g_audio.voice_mutex);
        _state_clear();
    }
    // Installed before SDL's audio starts, so that what ALSA reports during the first device
    // opening already goes to the log.
    thread_once(&g_alsa_once, _alsa_quiet);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        logger_log(LOG_WARN, TAG, "SDL audio unavailable: %s", SDL_GetError());
        _silence_tell(SDL_GetError());
        return false;
    }
    config_meta_t device_meta{};
    device_meta.group = GROUP;
    device_meta.subgroup = CATEGORY_DEVICE;
    // Registered before it is read, so that the setting exists with its empty default on a first
    // run.
    config_string_register(KEY_DEVICE, "", "Audio output device (empty = system default)", device_meta);
    char *name = config_string_get(KEY_DEVICE);
    const char *wanted = name ? name : "";
    if (!_audio_device_open(wanted)) {
        logger_log(LOG_WARN, TAG, "Cannot open the audio device: %s", SDL_GetError());
        _silence_tell(SDL_GetError());
        mem_free(name);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    const char *interned = intern_get(wanted);
    mem_free(name);
    {
        _lock_t lock(&g_audio.voice_mutex);
        g_audio.device_name = interned ? interned : "";
        g_audio.running = 1;
        g_audio.master_volume = 1.0f;
    }
    // Must be set before the channels are registered below, because audio_channel_register returns
    // -1 while audio is not running.
    g_running.store(1);

    config_meta_t volume_meta{};
    volume_meta.group = GROUP;
    volume_meta.subgroup = CATEGORY_VOLUME;
    volume_meta.min = 0.0;
    volume_meta.max = 1.0;
    volume_meta.step = 0.01;
    config_float_register(KEY_MASTER, 0.75, "Overall volume of all game audio", volume_meta);
    config_meta_t bound_meta{};
    bound_meta.group = GROUP;
    bound_meta.hidden = 1;
    bound_meta.min = 1;
    // The whole seconds that the decoder can hold at all, so the setting cannot promise a longer
    // sound than that.
    bound_meta.max = AUDIO_DECODE_FRAMES_MAX / AUDIO_RATE;
    config_int_register(KEY_SOUND_SECONDS, AUDIO_SOUND_SECONDS_DEFAULT,
                        "Longest sound the client decodes, in seconds; a longer one is not played", bound_meta);
    bound_meta.min = 8;
    bound_meta.max = 4096;
    config_int_register(KEY_SOUND_CACHE, AUDIO_SOUND_CACHE_MB_DEFAULT,
                        "Most memory the decoded sounds may take together, in megabytes", bound_meta);
    for (const char *channel : k_channels) {
        audio_channel_register(channel);
    }
    {
        _lock_t lock(&g_audio.voice_mutex);
        g_audio.channels[CHANNEL_INTERACTION].reverb_send = 1;
    }
    // Channels start at volume 1; this makes the first audio_update replace that with the
    // configured values.
    g_audio.volume_dirty.store(1);

    g_audio.listener_config = events_listen(events_type_register("config:changed"), _audio_config_changed, nullptr);
    g_audio.listener_assets =
        events_listen(events_type_register("assets:load_finished"), _audio_assets_finished, nullptr);
    // Sound works without the ambience, so its failure is logged and audio still counts as ready.
    if (!audio_ambience_init()) {
        logger_log(LOG_WARN, TAG, "Ambience unavailable (event listeners failed)");
    }
    logger_log(LOG_INFO, TAG, "Audio ready (%d Hz, %d channels, %d voices)", AUDIO_RATE, AUDIO_OUTPUT_CHANNELS,
               AUDIO_VOICES);
    return true;
}

void audio_shutdown(void) {
    if (!g_running.load()) {
        return;
    }
    // The listeners go first, so that no new event raises a flag while the rest is taken down.
    if (g_audio.listener_config) {
        events_unlisten(g_audio.listener_config);
    }
    if (g_audio.listener_assets) {
        events_unlisten(g_audio.listener_assets);
    }
    if (g_audio.device) {
        // The callback has ended when this returns, which is what allows the voices and samples
        // below to be freed.
        SDL_CloseAudioDevice(g_audio.device);
        g_audio.device = 0;
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    audio_ambience_shutdown();
    // Comes before _state_clear, so that a flag raised by a listener up to this point is cleared
    // with the rest.
    events_flush();
    // Closes the gate before the state is cleared, so that calls made from now on return early.
    g_running.store(0);
    {
        _lock_t lock(&g_audio.voice_mutex);
        _state_clear();
    }
    {
        _lock_t lock(&g_audio.pcm_mutex);
        for (auto &entry : g_audio.pcm_cache) {
            // Freed whatever the reference counts say, since the voices that held them were
            // cleared just above.
            _pcm_free(entry.second);
        }
        g_audio.pcm_cache.clear();
    }
    _retired_reap(true);
    g_audio.pcm_bytes = 0;
    g_audio.play_count = 0;
    g_refused.clear();
    _audio_soundsets_clear();
    g_rand_state = 0x9E3779B9u;
}

void audio_update(void) {
    if (!g_running.load()) {
        return;
    }
    // The exchange clears the flag before the work starts, so a change that arrives meanwhile
    // raises it again and is handled by the next call.
    if (g_audio.volume_dirty.exchange(0)) {
        _volumes_refresh();
    }
    if (g_audio.device_dirty.exchange(0)) {
        _device_switch();
    }
    // The reload comes before the pending voices are decoded, so that they play from the new
    // assets.
    if (g_audio.assets_reloaded.exchange(0)) {
        _assets_reload();
    }
    _listener_update();
    _audio_pending_decode();
    // The order of these steps matters: a voice that failed to load is swept in the same call, and
    // the references the sweep returns let the reaping free retired samples at once.
    _audio_done_sweep();
    _retired_reap(false);
    audio_ambience_update();
}

// ---- voices

uint32_t audio_play(const char *key, uint32_t channel, const audio_play_opts_t *opts) {
    return _voice_start(key, channel, nullptr, opts);
}

uint32_t audio_emit(const char *key, uint32_t channel, const float position[3], const audio_play_opts_t *opts) {
    // _voice_start would take a null position as a request for a non-positional sound, so it is
    // refused here.
    if (!position) {
        return 0;
    }
    return _voice_start(key, channel, position, opts);
}

void audio_stop(uint32_t handle, float fade_seconds) {
    if (!g_running.load()) {
        return;
    }
    _lock_t lock(&g_audio.voice_mutex);
    audio_voice_t *v = _voice_of(handle);
    if (!v) {
        return;
    }
    if (v->state == AUDIO_VOICE_PENDING) {
        // Nothing is playing yet, so the request is only noted; _audio_pending_decode finishes the
        // voice instead of starting it.
        v->stop_requested = 1;
    } else if (v->state == AUDIO_VOICE_PLAYING) {
        v->fade_target = 0.0f;
        if (fade_seconds > 0.0f) {
            // The rate is that of a full fade from 1 to 0, whatever the present level: 2 s gives
            // 0.5 per second.
            v->fade_rate = 1.0f / fade_seconds;
        } else {
            // Silences the voice at once but leaves its state as playing. The slot comes back only
            // when _audio_done_sweep finds the voice finished.
            v->fade = 0.0f;
            v->fade_rate = 0.0f;
        }
    }
}

void audio_stop_all(void) {
    if (!g_running.load()) {
        return;
    }
    _lock_t lock(&g_audio.voice_mutex);
    for (audio_voice_t &v : g_audio.voices) {
        if (v.state == AUDIO_VOICE_PENDING) {
            v.stop_requested = 1;
        } else if (v.state == AUDIO_VOICE_PLAYING) {
            v.fade = 0.0f;
            v.fade_target = 0.0f;
            v.fade_rate = 0.0f;
        }
    }
}

void audio_gain_set(uint32_t handle, float gain, float seconds) {
    if (!g_running.load()) {
        return;
    }
    _lock_t lock(&g_audio.voice_mutex);
    audio_voice_t *v = _voice_of(handle);
    // A handle still matches its slot after the voice was swept, so the state has to be checked as
    // well.
    if (!v || v->state == AUDIO_VOICE_FREE) {
        return;
    }
    v->gain_target = _clamp01(gain);
    if (seconds <= 0.0f) {
        v->gain = v->gain_target;
        v->gain_rate = 0.0f;
    } else {
        // The rate has no sign; the direction follows from gain and gain_target. Going from 1.0 to
        // 0.25 in 3 s gives 0.25 per second.
        v->gain_rate = std::fabs(v->gain_target - v->gain) / seconds;
    }
}

void audio_pos_set(uint32_t handle, const float position[3]) {
    if (!g_running.load() || !position) {
        return;
    }
    _lock_t lock(&g_audio.voice_mutex);
    audio_voice_t *v = _voice_of(handle);
    // Whether a voice has a position is settled when it starts; one from audio_play ignores this
    // call.
    if (v && v->positional) {
        memcpy(v->position, position, sizeof(v->position));
    }
}

bool audio_playing(uint32_t handle) {
    if (!g_running.load()) {
        return false;
    }
    _lock_t lock(&g_audio.voice_mutex);
    audio_voice_t *v = _voice_of(handle);
    // A voice that is fading out still counts as playing, but a pending one that was told to stop
    // does not.
    return v && (v->state == AUDIO_VOICE_PENDING || v->state == AUDIO_VOICE_PLAYING) && !v->stop_requested;
}

void audio_lowpass_set(float amount) {
    if (!g_running.load()) {
        return;
    }
    _lock_t lock(&g_audio.voice_mutex);
    g_audio.lowpass_amount = _clamp01(amount);
}

void audio_reverb_set(float amount) {
    if (!g_running.load()) {
        return;
    }
    _lock_t lock(&g_audio.voice_mutex);
    g_audio.reverb_amount = _clamp01(amount);
}

bool audio_listener_get(float position[3]) {
    if (!g_running.load()) {
        return false;
    }
    _lock_t lock(&g_audio.voice_mutex);
    // A null position asks only whether the listener is known. When the result is false, the
    // values copied are the last known ones, or zeros if there were none.
    if (position) {
        memcpy(position, g_audio.listener_position, sizeof(g_audio.listener_position));
    }
    return g_audio.listener_valid != 0;
}

// ---- channels

int32_t audio_channel_register(const char *name) {
    // Adds a channel with its volume setting and returns its index, or -1. A name that is already
    // registered returns its existing index, so repeated calls do no harm.
    if (!g_running.load() || !name || !name[0]) {
        return -1;
    }
    const char *interned = intern_get(name);
    if (!interned) {
        return -1;
    }
    char key[64];
    int32_t index;
    {
        _lock_t lock(&g_audio.voice_mutex);
        for (uint32_t i = 0; i < g_audio.channel_count; ++i) {
            // Both names are interned, so equal text means equal pointers.
            if (g_audio.channels[i].name == interned) {
                return static_cast<int32_t>(i);
            }
        }
        if (g_audio.channel_count >= AUDIO_CHANNELS_MAX) {
            logger_log(LOG_WARN, TAG, "Channel limit reached, cannot register '%s'", name);
            return -1;
        }
        audio_channel_t &c = g_audio.channels[g_audio.channel_count];
        c = audio_channel_t{};
        c.name = interned;
        // The buffer holds 63 characters and the prefix takes 13, which leaves 50 for the name.
        snprintf(c.key, sizeof(c.key), "%s%s", VOLUME_PREFIX, name);
        c.volume = 1.0f;
        memcpy(key, c.key, sizeof(key));
        index = static_cast<int32_t>(g_audio.channel_count++);
    }
    config_meta_t meta{};
    meta.group = GROUP;
    meta.subgroup = CATEGORY_VOLUME;
    meta.min = 0.0;
    meta.max = 1.0;
    meta.step = 0.01;
    // Registered after the lock has ended, from a local copy of the key, so that no call into the
    // configuration runs under the voice mutex.
    config_float_register(key, 1.0, "Volume of this audio channel", meta);
    g_audio.volume_dirty.store(1);
    return index;
}

int32_t audio_channel_find(const char *name) {
    if (!g_running.load() || !name) {
        return -1;
    }
    _lock_t lock(&g_audio.voice_mutex);
    for (uint32_t i = 0; i < g_audio.channel_count; ++i) {
        // The caller's name need not be interned, so the text is compared and not the pointer.
        if (strcmp(g_audio.channels[i].name, name) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

uint32_t audio_channel_count(void) {
    if (!g_running.load()) {
        return 0;
    }
    _lock_t lock(&g_audio.voice_mutex);
    return g_audio.channel_count;
}

const char *audio_channel_name(uint32_t index) {
    if (!g_running.load()) {
        return nullptr;
    }
    _lock_t lock(&g_audio.voice_mutex);
    return index < g_audio.channel_count ? g_audio.channels[index].name : nullptr;
}

float audio_channel_volume_get(uint32_t index) {
    if (!g_running.load()) {
        return 0.0f;
    }
    _lock_t lock(&g_audio.voice_mutex);
    // This is the volume last applied, not the setting itself; the two differ until
    // _volumes_refresh has run after a change.
    return index < g_audio.channel_count ? g_audio.channels[index].volume : 0.0f;
}

void audio_channel_volume_set(uint32_t index, float value) {
    if (!g_running.load()) {
        return;
    }
    char key[64];
    {
        _lock_t lock(&g_audio.voice_mutex);
        if (index >= g_audio.channel_count) {
            return;
        }
        memcpy(key, g_audio.channels[index].key, sizeof(key));
    }
    // Only the setting is written. The channel follows once the change event has raised
    // volume_dirty and the next audio_update has refreshed the volumes.
    config_float_set(key, _clamp01(value));
}

// ---- devices

uint32_t audio_devices_get(const char **out, uint32_t max) {
    if (!g_running.load() || !out) {
        return 0;
    }
    uint32_t n = 0;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count && n < max; ++i) {
        const char *name = SDL_GetAudioDeviceName(i, 0);
        if (name && name[0]) {
            // SDL's own string does not outlast a later listing of the devices, so the caller gets
            // the interned copy. Devices without a name are left out, and the result may be
            // smaller than the device count.
            const char *interned = intern_get(name);
            if (interned) {
                out[n++] = interned;
            }
        }
    }
    return n;
}

const char *audio_device_get(void) {
    if (!g_running.load()) {
        return "";
    }
    _lock_t lock(&g_audio.voice_mutex);
    // Gives the requested name, empty for the default, and not the device that a fallback may have
    // opened.
    return g_audio.device_name ? g_audio.device_name : "";
}

void audio_device_set(const char *name) {
    if (!g_running.load()) {
        return;
    }
    // Stores the setting only; the device is switched in a later audio_update, after
    // _audio_config_changed has seen the change. Null selects the system default, like an empty
    // name.
    config_string_set(KEY_DEVICE, name ? name : "");
}
