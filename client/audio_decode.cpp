// Sample decoding: an audio asset's bytes (Ogg Vorbis or WAV) into the engine's one sample format,
// interleaved stereo f32 at 48000 Hz, so that the mixer never converts anything.
//
// The bytes may come from a server, so every size is checked before it sizes an allocation: a Vorbis
// stream's declared length (read from its last page) is bounded by what it would decode to, a WAV file's
// chunks must lie inside the file before the platform's loader reads them, and the converted result is
// bounded likewise.
#include "client/audio.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <SDL.h>

#include <climits>
#include <cstring>
#include <vector>

#define STB_VORBIS_NO_STDIO
#define STB_VORBIS_NO_PUSHDATA_API
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-value"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmisleading-indentation"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wshadow"
#include "stb_vorbis.h"
#pragma GCC diagnostic pop

static const char *const TAG = "Audio";

namespace {

constexpr uint32_t RATE_MIN = 1000;
constexpr uint32_t RATE_MAX = 384000;
constexpr uint32_t SOURCE_CHANNELS_MAX = 8;
// The Vorbis decoder takes all its memory from one arena of this size, so that no count or length in a
// stream's headers (comments, codebooks) can make it allocate more; real streams need a few hundred KiB.
constexpr size_t VORBIS_ARENA_BYTES = 4u << 20;
// Source samples (frames × channels) a decode may hold before conversion: as many as the largest result.
constexpr uint64_t SOURCE_SAMPLES_MAX = static_cast<uint64_t>(AUDIO_DECODE_FRAMES_MAX) * 2;

// Frames that source_frames at rate become at the output rate (rounded up, plus the resampler's slack).
uint64_t _output_frames(uint64_t source_frames, uint32_t rate) {
    return (source_frames * AUDIO_RATE + rate - 1) / rate + 64;
}

// Whether a sound of this shape may be decoded; warns when not.
bool _shape_ok(uint32_t channels, uint32_t rate, uint64_t source_frames) {
    if (channels == 0 || channels > SOURCE_CHANNELS_MAX) {
        logger_log(LOG_WARN, TAG, "Refusing a sound with %u channels", channels);
        return false;
    }
    if (rate < RATE_MIN || rate > RATE_MAX) {
        logger_log(LOG_WARN, TAG, "Refusing a sound at %u Hz", rate);
        return false;
    }
    if (source_frames * channels > SOURCE_SAMPLES_MAX ||
        _output_frames(source_frames, rate) > AUDIO_DECODE_FRAMES_MAX) {
        logger_log(LOG_WARN, TAG, "Refusing a sound of %llu frames at %u Hz (longer than %u s)",
                   static_cast<unsigned long long>(source_frames), rate, AUDIO_DECODE_FRAMES_MAX / AUDIO_RATE);
        return false;
    }
    return true;
}

// Runs samples through one of the platform's conversion streams, into a new block (mem_free) of whole output
// frames. The data goes in pieces of at most 64 KiB with the last frame on its own: handed over in one
// piece, the stream converts only part of it before the flush.
bool _stream_run(SDL_AudioFormat format, uint32_t channels, uint32_t rate, uint32_t out_channels, uint32_t out_rate,
                 const void *data, uint64_t length, uint8_t **out_bytes, uint64_t *out_length) {
    const uint64_t frame_bytes = static_cast<uint64_t>(SDL_AUDIO_BITSIZE(format) / 8) * channels;
    length -= frame_bytes ? length % frame_bytes : 0;
    if (frame_bytes == 0 || length == 0 || length > static_cast<uint64_t>(INT_MAX)) {
        return false;
    }
    SDL_AudioStream *stream =
        SDL_NewAudioStream(format, static_cast<Uint8>(channels), static_cast<int>(rate), AUDIO_F32SYS,
                           static_cast<Uint8>(out_channels), static_cast<int>(out_rate));
    if (!stream) {
        logger_log(LOG_WARN, TAG, "Cannot convert a sound: %s", SDL_GetError());
        return false;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    const uint64_t piece = (65536 / frame_bytes > 0 ? 65536 / frame_bytes : 1) * frame_bytes;
    const uint64_t body = length - frame_bytes;
    bool ok = true;
    for (uint64_t at = 0; ok && at < body; at += piece) {
        const uint64_t n = body - at < piece ? body - at : piece;
        ok = SDL_AudioStreamPut(stream, bytes + at, static_cast<int>(n)) == 0;
    }
    ok = ok && SDL_AudioStreamPut(stream, bytes + body, static_cast<int>(frame_bytes)) == 0 &&
         SDL_AudioStreamFlush(stream) == 0;
    const uint64_t out_frame = static_cast<uint64_t>(out_channels) * sizeof(float);
    uint8_t *out = nullptr;
    uint64_t got = 0;
    if (ok) {
        const int available = SDL_AudioStreamAvailable(stream);
        const uint64_t frames = available > 0 ? static_cast<uint64_t>(available) / out_frame : 0;
        // The platform may not make more than it holds; the cap stands in any case.
        if (frames > 0 && frames <= AUDIO_DECODE_FRAMES_MAX) {
            out = static_cast<uint8_t *>(mem_alloc_q(static_cast<size_t>(frames * out_frame)));
        }
        while (out && got < frames * out_frame) {
            const int n = SDL_AudioStreamGet(stream, out + got, static_cast<int>(frames * out_frame - got));
            if (n <= 0) {
                break;
            }
            got += static_cast<uint64_t>(n);
        }
        got -= got % out_frame;
        ok = out && got > 0;
    }
    SDL_FreeAudioStream(stream);
    if (!ok) {
        mem_free_q(out);
        return false;
    }
    *out_bytes = out;
    *out_length = got;
    return true;
}

// Converts raw samples of the platform's format to stereo f32 at 48000 Hz. Samples of another format are
// made f32 first at their own rate: the resampling stream pads its end with zero bytes of the source format,
// which for unsigned formats is full negative amplitude rather than silence.
bool _convert(SDL_AudioFormat format, uint32_t channels, uint32_t rate, const void *data, uint64_t length,
              float **samples, uint32_t *frames) {
    uint8_t *staged = nullptr;
    if (format != AUDIO_F32SYS) {
        uint64_t staged_length = 0;
        if (!_stream_run(format, channels, rate, channels, rate, data, length, &staged, &staged_length)) {
            return false;
        }
        data = staged;
        length = staged_length;
        format = AUDIO_F32SYS;
    }
    uint8_t *out = nullptr;
    uint64_t out_length = 0;
    const bool ok =
        _stream_run(format, channels, rate, AUDIO_OUTPUT_CHANNELS, AUDIO_RATE, data, length, &out, &out_length);
    mem_free_q(staged);
    if (!ok) {
        return false;
    }
    *samples = reinterpret_cast<float *>(out);
    *frames = static_cast<uint32_t>(out_length / 8);
    return true;
}

uint32_t _le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Reassembles the second packet of the stream's first logical bitstream (its comment header) from the Ogg
// pages; false when the pages end or break before it is complete.
bool _ogg_second_packet(const uint8_t *bytes, size_t size, std::vector<uint8_t> *packet) {
    uint32_t serial = 0;
    uint32_t index = 0; // packets finished so far
    for (size_t at = 0; at + 27 <= size;) {
        if (memcmp(bytes + at, "OggS", 4) != 0) {
            return false;
        }
        const uint32_t page_serial = _le32(bytes + at + 14);
        if (at == 0) {
            serial = page_serial;
        }
        const size_t segments = bytes[at + 26];
        if (size - at - 27 < segments) {
            return false;
        }
        const uint8_t *lacing = bytes + at + 27;
        size_t body = at + 27 + segments;
        for (size_t i = 0; i < segments; ++i) {
            if (size - body < lacing[i]) {
                return false;
            }
            if (page_serial == serial) {
                if (index == 1) {
                    packet->insert(packet->end(), bytes + body, bytes + body + lacing[i]);
                }
                if (lacing[i] < 255 && ++index == 2) {
                    return true;
                }
            }
            body += lacing[i];
        }
        at = body;
    }
    return false;
}

// The comment header's lengths must lie inside its packet: the decoder trusts them (a negative one writes
// outside its memory).
bool _vorbis_comments_ok(const uint8_t *bytes, size_t size) {
    std::vector<uint8_t> packet;
    if (!_ogg_second_packet(bytes, size, &packet) || packet.size() < 7 + 8 || packet[0] != 3 ||
        memcmp(packet.data() + 1, "vorbis", 6) != 0) {
        logger_log(LOG_WARN, TAG, "An Ogg stream without a readable Vorbis comment header");
        return false;
    }
    size_t at = 7;
    const uint64_t vendor = _le32(packet.data() + at);
    at += 4;
    if (vendor > packet.size() - at || packet.size() - at - vendor < 4) {
        logger_log(LOG_WARN, TAG, "An Ogg stream whose vendor text runs past its header");
        return false;
    }
    at += static_cast<size_t>(vendor);
    const uint64_t count = _le32(packet.data() + at);
    at += 4;
    for (uint64_t i = 0; i < count; ++i) {
        if (packet.size() - at < 4) {
            logger_log(LOG_WARN, TAG, "An Ogg stream with more comments than its header holds");
            return false;
        }
        const uint64_t length = _le32(packet.data() + at);
        at += 4;
        if (length > packet.size() - at) {
            logger_log(LOG_WARN, TAG, "An Ogg stream whose comment runs past its header");
            return false;
        }
        at += static_cast<size_t>(length);
    }
    return true;
}

bool _decode_vorbis(const uint8_t *bytes, size_t size, float **samples, uint32_t *frames) {
    if (size > static_cast<size_t>(INT_MAX)) {
        logger_log(LOG_WARN, TAG, "Refusing an Ogg stream of %zu bytes", size);
        return false;
    }
    if (!_vorbis_comments_ok(bytes, size)) {
        return false;
    }
    stb_vorbis_alloc arena;
    arena.alloc_buffer = static_cast<char *>(mem_alloc_q(VORBIS_ARENA_BYTES));
    arena.alloc_buffer_length_in_bytes = static_cast<int>(VORBIS_ARENA_BYTES);
    if (!arena.alloc_buffer) {
        logger_log(LOG_WARN, TAG, "Out of memory opening an Ogg stream");
        return false;
    }
    int error = 0;
    stb_vorbis *vorbis = stb_vorbis_open_memory(bytes, static_cast<int>(size), &error, &arena);
    if (!vorbis) {
        logger_log(LOG_WARN, TAG, "stb_vorbis open failed (error %d)", error);
        mem_free_q(arena.alloc_buffer);
        return false;
    }
    const stb_vorbis_info info = stb_vorbis_get_info(vorbis);
    const uint32_t channels = info.channels > 0 ? static_cast<uint32_t>(info.channels) : 0;
    const uint32_t rate = info.sample_rate;
    const uint64_t length = stb_vorbis_stream_length_in_samples(vorbis);
    if (channels == 0 || length == 0) {
        logger_log(LOG_WARN, TAG, "An Ogg stream without %s", channels == 0 ? "channels" : "a length");
        stb_vorbis_close(vorbis);
        mem_free_q(arena.alloc_buffer);
        return false;
    }
    if (!_shape_ok(channels, rate, length)) {
        stb_vorbis_close(vorbis);
        mem_free_q(arena.alloc_buffer);
        return false;
    }
    // The declared length is bounded above, so this is at most the largest sound the engine keeps.
    const uint64_t capacity = length * channels;
    auto *data = static_cast<float *>(mem_alloc_q(static_cast<size_t>(capacity) * sizeof(float)));
    if (!data) {
        logger_log(LOG_WARN, TAG, "Out of memory decoding %llu frames", static_cast<unsigned long long>(length));
        stb_vorbis_close(vorbis);
        mem_free_q(arena.alloc_buffer);
        return false;
    }
    uint64_t read = 0; // frames
    while (read < length) {
        const uint64_t room = (length - read) * channels;
        const int chunk = room > (1u << 20) ? (1 << 20) : static_cast<int>(room);
        const int got =
            stb_vorbis_get_samples_float_interleaved(vorbis, static_cast<int>(channels), data + read * channels, chunk);
        if (got <= 0) {
            break;
        }
        read += static_cast<uint64_t>(got);
    }
    stb_vorbis_close(vorbis);
    mem_free_q(arena.alloc_buffer);
    if (read == 0) {
        mem_free_q(data);
        logger_log(LOG_WARN, TAG, "An Ogg stream held no samples");
        return false;
    }
    if (channels == 2 && rate == AUDIO_RATE) {
        if (read < length) {
            // A stream that ends early keeps what it had.
            float *smaller = static_cast<float *>(mem_realloc_q(data, static_cast<size_t>(read) * 8));
            data = smaller ? smaller : data;
        }
        *samples = data;
        *frames = static_cast<uint32_t>(read);
        return true;
    }
    const bool ok = _convert(AUDIO_F32SYS, channels, rate, data, read * channels * sizeof(float), samples, frames);
    mem_free_q(data);
    return ok;
}

// Walks the RIFF chunks: every chunk must lie inside the file, so that no size the file declares can make
// the loader allocate more than the file holds. The final chunk's padding byte may be missing.
bool _riff_ok(const uint8_t *bytes, size_t size) {
    if (size < 12 || memcmp(bytes + 8, "WAVE", 4) != 0) {
        logger_log(LOG_WARN, TAG, "WAV load failed: not a WAVE file");
        return false;
    }
    size_t at = 12;
    while (at < size) {
        if (size - at < 8) {
            logger_log(LOG_WARN, TAG, "WAV load failed: a chunk header is cut off");
            return false;
        }
        const uint64_t length = _le32(bytes + at + 4);
        if (length > size - at - 8) {
            logger_log(LOG_WARN, TAG, "WAV load failed: a chunk of %llu bytes runs past the end of the file",
                       static_cast<unsigned long long>(length));
            return false;
        }
        at += 8 + static_cast<size_t>(length) + (length & 1);
    }
    return true;
}

bool _decode_wav(const uint8_t *bytes, size_t size, float **samples, uint32_t *frames) {
    if (size > static_cast<size_t>(INT_MAX) || !_riff_ok(bytes, size)) {
        return false;
    }
    SDL_RWops *io = SDL_RWFromConstMem(bytes, static_cast<int>(size));
    if (!io) {
        logger_log(LOG_WARN, TAG, "WAV load failed: %s", SDL_GetError());
        return false;
    }
    SDL_AudioSpec spec;
    Uint8 *data = nullptr;
    Uint32 length = 0;
    if (!SDL_LoadWAV_RW(io, 1, &spec, &data, &length)) {
        logger_log(LOG_WARN, TAG, "WAV load failed: %s", SDL_GetError());
        return false;
    }
    const uint32_t sample_bytes = SDL_AUDIO_BITSIZE(spec.format) / 8;
    const uint32_t channels = spec.channels;
    bool ok = false;
    if (sample_bytes > 0 && channels > 0 && spec.freq > 0 &&
        _shape_ok(channels, static_cast<uint32_t>(spec.freq), length / (sample_bytes * channels))) {
        ok = _convert(spec.format, channels, static_cast<uint32_t>(spec.freq), data, length, samples, frames);
        if (!ok) {
            logger_log(LOG_WARN, TAG, "WAV load failed: no samples after conversion");
        }
    } else if (sample_bytes == 0 || channels == 0 || spec.freq <= 0) {
        logger_log(LOG_WARN, TAG, "WAV load failed: unusable format");
    }
    SDL_FreeWAV(data);
    return ok;
}

} // namespace

bool audio_decode(const void *bytes, size_t size, float **samples, uint32_t *frames) {
    if (!bytes || !samples || !frames || size < 4) {
        return false;
    }
    const auto *b = static_cast<const uint8_t *>(bytes);
    if (memcmp(b, "OggS", 4) == 0) {
        return _decode_vorbis(b, size, samples, frames);
    }
    if (memcmp(b, "RIFF", 4) == 0) {
        return _decode_wav(b, size, samples, frames);
    }
    logger_log(LOG_WARN, TAG, "Unknown audio container (not ogg/wav)");
    return false;
}
