// The audio engine: the client's one sound output.
//
// It opens the platform's playback device in one fixed format (32-bit float samples, 2 interleaved
// channels, 48000 frames per second; the platform converts for the hardware), keeps 64 voices that play
// decoded sounds from the asset store, groups voices into named channels with a volume each (configuration
// keys "audio.volume.<channel>", and "audio.volume.master" over all), picks a random variant when a sound
// has several (the assets "<key>", "<key>2" ... "<key>8"), caches decoded samples, places positional sounds
// around a listener that follows the camera, and offers a global low-pass and reverb amount that the
// ambience drives. The samples are mixed on the platform's audio thread (audio_mixer_feed); everything
// else runs on the main thread or, for starting and steering voices, on any thread.
//
// Sounds are audio assets (Ogg Vorbis or WAV), named by their keys ("base:sounds/walk"). Starting a sound
// never decodes: the voice waits (pending) until the next audio_update, which decodes each sound once into
// the engine's sample format and keeps it until the next asset load.
//
// Voice handles: a u32 with the voice slot (0..63) in bits 0-7 and the slot's start count (1..65535) in
// bits 8-23; 0 means none. A handle whose slot has started again names nothing, so a kept handle can never
// stop or steer somebody else's sound.
//
// Channels 0 to 4 are registered at start, in this order: "music", "ambience", "environment",
// "interaction" (which feeds the reverb) and "ui"; at most 16 in all.
//
// Lifecycle: audio_init (the client's main calls it after the renderer; a failure only warns, the client
// then runs silent), audio_update once per frame from the renderer's world update, audio_shutdown. Every
// other call is a no-op (0, false, -1, null or "") while the engine is not running.
//
// What a server's sounds can make the client hold is bounded (configuration keys, hidden from the settings
// screen): no sound decodes to more than "audio.sound_max_seconds" (default 300: five minutes, a long music track,
// 115 MB of samples; the game's own longest sound lasts 10 s), and the decoded sounds together, retired ones
// included, hold at most "audio.sound_cache_mb" megabytes (default 256: the game's own sounds decode to about
// 45 MB). Both are checked from the sound's header before it is decoded. To make room for a new sound the cache
// drops the sounds no voice plays, least recently played first; a sound longer than the bound, or one that does
// not fit beside the sounds that are playing, is not played and warned about once (naming it) until the next
// asset load.
//
// Locks: the voice mutex guards the voices, the channels, the master volume, the listener and the global
// amounts; the audio thread holds it while it mixes. The sample mutex guards the decoded-sample cache and
// its reference counts. The two are never held together. Decoded samples referenced by a voice are never
// freed (neither dropped to make room nor freed by a reload, which retires them until their last voice ends), so
// the mixer reads them without a lock; dropping happens on the main thread.
// Log tag "Audio".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t AUDIO_RATE = 48000;
constexpr uint32_t AUDIO_OUTPUT_CHANNELS = 2;
constexpr uint32_t AUDIO_VOICES = 64;
constexpr uint32_t AUDIO_CHANNELS_MAX = 16;
constexpr uint32_t AUDIO_VARIANTS_MAX = 8;
constexpr float AUDIO_REFERENCE_DISTANCE = 4.0f;
constexpr float AUDIO_DISTANCE_RANGE = 64.0f; // default maximum distance = reference + range
// Defaults of "audio.sound_max_seconds" and "audio.sound_cache_mb".
constexpr uint32_t AUDIO_SOUND_SECONDS_DEFAULT = 300;
constexpr uint32_t AUDIO_SOUND_CACHE_MB_DEFAULT = 256;

// Options of audio_play and audio_emit; all zero means volume 1, no loop, no fade-in, reference distance 4
// and maximum distance reference + 64.
struct audio_play_opts_t {
    float volume;             // used when > 0, capped at 1; else 1
    uint8_t loop;             //
    float fade_in;            // seconds; > 0 fades in from silence
    float reference_distance; // full volume up to here; used when > 0, else 4
    float maximum_distance;   // silent from here; used when above the reference, else reference + 64
};

// Starts the engine; true when it runs (also when it already did).
bool audio_init(void);
// Stops it and frees every decoded sound; a later audio_init starts afresh.
void audio_shutdown(void);
// The per-frame step (main thread): configuration changes, device switch, asset reload, listener, pending
// decodes, finished voices, then the ambience.
void audio_update(void);

// Starts a sound on a channel; a positional one (emit) at a world position (required). Returns the
// voice handle, or 0 for an empty key, a bad channel or when all 64 voices are busy (none is stolen).
uint32_t audio_play(const char *key, uint32_t channel, const audio_play_opts_t *opts);
uint32_t audio_emit(const char *key, uint32_t channel, const float position[3], const audio_play_opts_t *opts);
// A pending voice never starts; a playing one fades to silence over fade_seconds (at once when ≤ 0) and
// ends.
void audio_stop(uint32_t handle, float fade_seconds);
// Every pending voice never starts, every playing one is silenced at once.
void audio_stop_all(void);
// Glides the voice's gain to gain (clamped to 0..1) over seconds (at once when ≤ 0).
void audio_gain_set(uint32_t handle, float gain, float seconds);
// Moves a positional voice; ignored for non-positional voices and a null position.
void audio_pos_set(uint32_t handle, const float position[3]);
// True while the voice is pending or playing and not asked to stop (a voice fading out after audio_stop
// still counts).
bool audio_playing(uint32_t handle);

// The global low-pass and reverb amounts, clamped to 0..1; the mixer glides to them.
void audio_lowpass_set(float amount);
void audio_reverb_set(float amount);
// The listener as the last audio_update saw the camera: position in out (when not null); false when it is
// not known.
bool audio_listener_get(float position[3]);

// Registers a channel (or finds it: the same name gives the same index) and its volume key; -1 for an
// empty name or when 16 channels exist ("Channel limit reached, cannot register '%s'").
int32_t audio_channel_register(const char *name);
int32_t audio_channel_find(const char *name);
uint32_t audio_channel_count(void);
// The channel's interned name, or null.
const char *audio_channel_name(uint32_t index);
// The volume the mixer applies now (0 for a bad index).
float audio_channel_volume_get(uint32_t index);
// Writes the volume (clamped to 0..1) to the channel's key; the mixer takes it over at the next update.
void audio_channel_volume_set(uint32_t index, float value);

// Fills out with the interned names of the playback devices (those with a name), at most max; the count.
uint32_t audio_devices_get(const char **out, uint32_t max);
// The interned name of the device last switched to, "" for the system default.
const char *audio_device_get(void);
// Writes the name (null: "") to "audio.device"; the switch happens at the next update.
void audio_device_set(const char *name);

// ---- mixing and decoding

// Writes bytes / 8 whole stereo frames of the mix into out (the audio thread's callback); a remainder of
// fewer than 8 bytes is zeroed.
void audio_mixer_feed(void *out, uint32_t bytes);

// Longest sound the decoder ever accepts: 10 minutes at the output rate (about 230 MB of samples). The engine's
// own bound, "audio.sound_max_seconds", is lower.
constexpr uint32_t AUDIO_DECODE_FRAMES_MAX = AUDIO_RATE * 600;

// Decodes an asset's bytes (Ogg Vorbis, or WAV in any format the platform reads) into interleaved stereo f32 at
// 48000 Hz. On success *samples is a new block (mem_free) of *frames × 2 floats, *frames at most max_frames (which
// counts as AUDIO_DECODE_FRAMES_MAX when above it). The bytes come from outside: the length the header declares is
// bounded before anything is allocated. A sound longer than max_frames at the output rate is refused without a
// word, *length (optional) receiving that length in output frames, so that the caller can say which sound it was;
// more than 8 channels or a rate outside 1000..384000 Hz is refused with a warning. Any thread.
bool audio_decode(const void *bytes, size_t size, uint32_t max_frames, float **samples, uint32_t *frames,
                  uint64_t *length);
