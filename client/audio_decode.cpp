// Sample decoding: an audio asset's bytes (Ogg Vorbis or WAV) into the engine's one sample format,
// interleaved stereo f32 at 48000 Hz, so that the mixer never converts anything.
//
// The bytes may come from a server, so every size is checked before it sizes an allocation. Ogg Vorbis is
// decoded by libvorbisfile (written for untrusted streams) over the bytes in memory: the channels, the rate
// and the declared length (from the last page) are checked against the caps before decoding, and the sample
// buffer grows with what is actually decoded, never beyond the declared length. A file must hold one logical
// stream. A WAV file's chunks must lie inside the file, and the length its format and data chunks declare is
// checked, before the platform's loader reads them; the converted result is bounded likewise. The bound on the
// length is the caller's (the engine's longest sound, or what its cache has room for), within the decoder's own.
#include "client/audio.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <SDL.h>

#include <climits>
#include <cstdio>
#include <cstring>

// The header's own static callback tables are unused here (and would warn).
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

static const char *const TAG = "Audio";

namespace {

constexpr uint32_t RATE_MIN = 1000;
constexpr uint32_t RATE_MAX = 384000;
constexpr uint32_t SOURCE_CHANNELS_MAX = 8;
// Frames asked of the Vorbis decoder at a time, and the first size of the sample buffer, which then doubles
// as samples arrive (never beyond the declared length): a declared length sizes no allocation by itself.
constexpr int VORBIS_READ_FRAMES = 4096;
constexpr uint64_t VORBIS_FIRST_FRAMES = 1u << 16;
// Source samples (frames × channels) a decode may hold before conversion: as many as the largest result.
constexpr uint64_t SOURCE_SAMPLES_MAX = static_cast<uint64_t>(AUDIO_DECODE_FRAMES_MAX) * 2;

// Frames that source_frames at rate become at the output rate (rounded up).
uint64_t _output_frames(uint64_t source_frames, uint32_t rate) {
    return (source_frames * AUDIO_RATE + rate - 1) / rate;
}

// What the shape of a sound allows.
enum _shape_t {
    _SHAPE_OK,
    _SHAPE_REFUSED,  // channels, rate or source size out of bounds: warned here
    _SHAPE_TOO_LONG, // longer than the caller's bound: the caller says which sound it was
};

// Whether a sound of this shape may be decoded into at most max_frames output frames; *length receives its
// length at the output rate.
_shape_t _shape_check(uint32_t channels, uint32_t rate, uint64_t source_frames, uint32_t max_frames, uint64_t *length) {
    if (channels == 0 || channels > SOURCE_CHANNELS_MAX) {
        logger_log(LOG_WARN, TAG, "Refusing a sound with %u channels", channels);
        return _SHAPE_REFUSED;
    }
    if (rate < RATE_MIN || rate > RATE_MAX) {
        logger_log(LOG_WARN, TAG, "Refusing a sound at %u Hz", rate);
        return _SHAPE_REFUSED;
    }
    // A declared length too large to scale cannot be decoded in any case.
    *length = source_frames <= UINT64_MAX / AUDIO_RATE ? _output_frames(source_frames, rate) : UINT64_MAX;
    if (*length > max_frames) {
        return _SHAPE_TOO_LONG;
    }
    if (source_frames * channels > SOURCE_SAMPLES_MAX) {
        logger_log(LOG_WARN, TAG, "Refusing a sound of %llu frames of %u channels at %u Hz",
                   static_cast<unsigned long long>(source_frames), channels, rate);
        return _SHAPE_REFUSED;
    }
    return _SHAPE_OK;
}

// Runs samples through one of the platform's conversion streams, into a new block (mem_free) of at most frames_max
// whole output frames (the resampler's few frames of slack past the scaled length are cut). The data goes in pieces
// of at most 64 KiB with the last frame on its own: handed over in one piece, the stream converts only part of it
// before the flush.
bool _stream_run(SDL_AudioFormat format, uint32_t channels, uint32_t rate, uint32_t out_channels, uint32_t out_rate,
                 const void *data, uint64_t length, uint64_t frames_max, uint8_t **out_bytes, uint64_t *out_length) {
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
        uint64_t frames = available > 0 ? static_cast<uint64_t>(available) / out_frame : 0;
        frames = frames < frames_max ? frames : frames_max;
        if (frames > 0) {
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

// Converts raw samples of the platform's format to at most max_frames frames of stereo f32 at 48000 Hz.
// Samples of another format are made f32 first at their own rate: the resampling stream pads its end with zero
// bytes of the source format, which for unsigned formats is full negative amplitude rather than silence.
bool _convert(SDL_AudioFormat format, uint32_t channels, uint32_t rate, const void *data, uint64_t length,
              uint32_t max_frames, float **samples, uint32_t *frames) {
    uint8_t *staged = nullptr;
    if (format != AUDIO_F32SYS) {
        uint64_t staged_length = 0;
        if (!_stream_run(format, channels, rate, channels, rate, data, length, SOURCE_SAMPLES_MAX / channels, &staged,
                         &staged_length)) {
            return false;
        }
        data = staged;
        length = staged_length;
        format = AUDIO_F32SYS;
    }
    uint8_t *out = nullptr;
    uint64_t out_length = 0;
    const bool ok = _stream_run(format, channels, rate, AUDIO_OUTPUT_CHANNELS, AUDIO_RATE, data, length, max_frames,
                                &out, &out_length);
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

// A read-only file over the bytes in memory, for the Vorbis decoder's callbacks.
struct _memory_file_t {
    const uint8_t *bytes;
    size_t size;
    size_t at;
};

size_t _memory_read(void *out, size_t size, size_t count, void *source) {
    auto *f = static_cast<_memory_file_t *>(source);
    if (size == 0 || count == 0) {
        return 0;
    }
    const size_t left = f->size - f->at;
    const size_t items = count < left / size ? count : left / size;
    memcpy(out, f->bytes + f->at, items * size);
    f->at += items * size;
    return items;
}

int _memory_seek(void *source, ogg_int64_t offset, int whence) {
    auto *f = static_cast<_memory_file_t *>(source);
    ogg_int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<ogg_int64_t>(f->at);
    } else if (whence == SEEK_END) {
        base = static_cast<ogg_int64_t>(f->size);
    } else if (whence != SEEK_SET) {
        return -1;
    }
    // Both terms are at most the file's size or its negation, so neither the sum nor the compare overflows.
    if (offset < -static_cast<ogg_int64_t>(f->size) || offset > static_cast<ogg_int64_t>(f->size) ||
        base + offset < 0 || base + offset > static_cast<ogg_int64_t>(f->size)) {
        return -1;
    }
    f->at = static_cast<size_t>(base + offset);
    return 0;
}

long _memory_tell(void *source) {
    return static_cast<long>(static_cast<_memory_file_t *>(source)->at);
}

const char *_vorbis_error(long error) {
    switch (error) {
    case OV_EREAD:
        return "a read failed";
    case OV_ENOTVORBIS:
        return "not Vorbis data";
    case OV_EVERSION:
        return "an unknown Vorbis version";
    case OV_EBADHEADER:
        return "a broken Vorbis header";
    case OV_EBADLINK:
        return "a broken link in the stream";
    case OV_EBADPACKET:
        return "a broken packet";
    case OV_ENOTAUDIO:
        return "not audio";
    case OV_EFAULT:
        return "an internal decoder fault";
    case OV_EIMPL:
        return "a feature the decoder lacks";
    case OV_EINVAL:
        return "an invalid stream";
    default:
        return "an unreadable stream";
    }
}

// Whether the bytes hold a single logical stream: every page that libogg finds (anywhere in the bytes, as
// the decoder's own scans do) carries the first page's serial number. Chained and multiplexed files are
// refused: the decoder leaks memory when a later link's headers are broken, and game sounds are one stream.
bool _ogg_single_stream(const uint8_t *bytes, size_t size) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    bool single = true;
    bool first = true;
    int serial = 0;
    constexpr size_t PIECE = 65536;
    for (size_t at = 0; single && at < size;) {
        const size_t n = size - at < PIECE ? size - at : PIECE;
        char *buffer = ogg_sync_buffer(&sync, static_cast<long>(n));
        if (!buffer) {
            single = false;
            break;
        }
        memcpy(buffer, bytes + at, n);
        ogg_sync_wrote(&sync, static_cast<long>(n));
        at += n;
        ogg_page page;
        int got;
        while (single && (got = ogg_sync_pageout(&sync, &page)) != 0) {
            if (got < 0) {
                continue; // bytes skipped before the next page
            }
            if (first) {
                serial = ogg_page_serialno(&page);
                first = false;
            } else if (ogg_page_serialno(&page) != serial) {
                single = false;
            }
        }
    }
    ogg_sync_clear(&sync);
    return single;
}

// Frees the decoder's state when the decode ends, however it ends.
struct _vorbis_file_t {
    OggVorbis_File file;
    bool open = false;
    ~_vorbis_file_t() {
        if (open) {
            ov_clear(&file);
        }
    }
};

// Frees a sample block unless it was handed on.
struct _samples_t {
    float *data = nullptr;
    uint64_t capacity = 0; // frames
    ~_samples_t() { mem_free_q(data); }
};

bool _decode_vorbis(const uint8_t *bytes, size_t size, uint32_t max_frames, float **samples, uint32_t *frames,
                    uint64_t *declared) {
    if (size > static_cast<size_t>(INT_MAX)) {
        logger_log(LOG_WARN, TAG, "Refusing an Ogg stream of %zu bytes", size);
        return false;
    }
    if (!_ogg_single_stream(bytes, size)) {
        logger_log(LOG_WARN, TAG, "Refusing an Ogg file of several logical streams (chained or multiplexed)");
        return false;
    }
    _memory_file_t source{bytes, size, 0};
    const ov_callbacks callbacks = {_memory_read, _memory_seek, nullptr, _memory_tell};
    _vorbis_file_t vorbis;
    const int opened = ov_open_callbacks(&source, &vorbis.file, nullptr, 0, callbacks);
    if (opened < 0) {
        logger_log(LOG_WARN, TAG, "Ogg Vorbis open failed: %s", _vorbis_error(opened));
        return false;
    }
    vorbis.open = true;
    const vorbis_info *info = ov_info(&vorbis.file, 0);
    if (!info || ov_streams(&vorbis.file) != 1) {
        logger_log(LOG_WARN, TAG, "An Ogg stream without a single Vorbis header");
        return false;
    }
    const uint32_t channels = info->channels > 0 ? static_cast<uint32_t>(info->channels) : 0;
    const uint32_t rate =
        info->rate > 0 && info->rate <= static_cast<long>(UINT32_MAX) ? static_cast<uint32_t>(info->rate) : 0;
    const ogg_int64_t total = ov_pcm_total(&vorbis.file, -1);
    if (channels == 0 || total <= 0) {
        logger_log(LOG_WARN, TAG, "An Ogg stream without %s", channels == 0 ? "channels" : "a length");
        return false;
    }
    const uint64_t length = static_cast<uint64_t>(total);
    if (_shape_check(channels, rate, length, max_frames, declared) != _SHAPE_OK) {
        return false;
    }
    _samples_t data;
    uint64_t read = 0; // frames
    while (read < length) {
        float **pcm = nullptr;
        int link = 0;
        const uint64_t left = length - read;
        const int want = left < VORBIS_READ_FRAMES ? static_cast<int>(left) : VORBIS_READ_FRAMES;
        const long got = ov_read_float(&vorbis.file, &pcm, want, &link);
        if (got == OV_HOLE) {
            continue; // a gap in the pages: decoding goes on after it
        }
        if (got < 0) {
            logger_log(LOG_WARN, TAG, "An Ogg stream breaks off after %llu frames: %s",
                       static_cast<unsigned long long>(read), _vorbis_error(got));
            break;
        }
        if (got == 0) {
            break; // a stream that ends early keeps what it had
        }
        const uint64_t n = static_cast<uint64_t>(got) < left ? static_cast<uint64_t>(got) : left;
        if (read + n > data.capacity) {
            uint64_t capacity = data.capacity ? data.capacity * 2 : VORBIS_FIRST_FRAMES;
            capacity = capacity < read + n ? read + n : capacity;
            capacity = capacity > length ? length : capacity;
            // The length is bounded above, so this is at most the largest sound the engine keeps.
            auto *grown = static_cast<float *>(
                mem_realloc_q(data.data, static_cast<size_t>(capacity * channels) * sizeof(float)));
            if (!grown) {
                logger_log(LOG_WARN, TAG, "Out of memory decoding %llu frames",
                           static_cast<unsigned long long>(capacity));
                return false;
            }
            data.data = grown;
            data.capacity = capacity;
        }
        float *out = data.data + read * channels;
        for (uint64_t i = 0; i < n; ++i) {
            for (uint32_t c = 0; c < channels; ++c) {
                *out++ = pcm[c][i];
            }
        }
        read += n;
    }
    if (read == 0) {
        logger_log(LOG_WARN, TAG, "An Ogg stream held no samples");
        return false;
    }
    if (channels == 2 && rate == AUDIO_RATE) {
        if (read < data.capacity) {
            float *smaller = static_cast<float *>(mem_realloc_q(data.data, static_cast<size_t>(read) * 8));
            data.data = smaller ? smaller : data.data;
        }
        *samples = data.data;
        *frames = static_cast<uint32_t>(read);
        data.data = nullptr;
        return true;
    }
    return _convert(AUDIO_F32SYS, channels, rate, data.data, read * channels * sizeof(float), max_frames, samples,
                    frames);
}

// What a WAV file's chunks declare: the format (from "fmt ") and the size of the samples (from "data").
struct _wav_header_t {
    uint32_t tag = 0; // the format tag: 1 PCM, 2 MS ADPCM, 3 float, 6 A-law, 7 mu-law, 0x11 IMA ADPCM, ...
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t block_align = 0;
    uint32_t bits = 0;             // per sample
    uint32_t frames_per_block = 0; // the ADPCM formats
    uint64_t data_bytes = 0;
    bool has_format = false;
    bool has_data = false;
};

uint32_t _le16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

// The frames the header declares, as few as the data can hold: exact for the formats of whole samples; for the
// ADPCM formats the whole blocks (a last partial block adds fewer than a block's frames). 0 when the header does not
// tell (the platform's loader then decides).
uint64_t _wav_frames_least(const _wav_header_t &h) {
    if (!h.has_format || !h.has_data || h.channels == 0) {
        return 0;
    }
    if (h.tag == 2 || h.tag == 0x11) {
        return h.block_align ? h.data_bytes / h.block_align * h.frames_per_block : 0;
    }
    return h.bits >= 8 ? h.data_bytes / (h.bits / 8 * h.channels) : 0;
}

// Walks the RIFF chunks: every chunk must lie inside the file, so that no size the file declares can make
// the loader allocate more than the file holds. The final chunk's padding byte may be missing.
bool _riff_walk(const uint8_t *bytes, size_t size, _wav_header_t *header) {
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
        const uint8_t *body = bytes + at + 8;
        if (memcmp(bytes + at, "fmt ", 4) == 0 && length >= 16 && !header->has_format) {
            header->tag = _le16(body);
            header->channels = _le16(body + 2);
            header->rate = _le32(body + 4);
            header->block_align = _le16(body + 12);
            header->bits = _le16(body + 14);
            header->frames_per_block = length >= 20 ? _le16(body + 18) : 0;
            header->has_format = true;
        } else if (memcmp(bytes + at, "data", 4) == 0 && !header->has_data) {
            header->data_bytes = length;
            header->has_data = true;
        }
        at += 8 + static_cast<size_t>(length) + (length & 1);
    }
    return true;
}

bool _decode_wav(const uint8_t *bytes, size_t size, uint32_t max_frames, float **samples, uint32_t *frames,
                 uint64_t *declared) {
    _wav_header_t header;
    if (size > static_cast<size_t>(INT_MAX) || !_riff_walk(bytes, size, &header)) {
        return false;
    }
    // The length is known before the platform's loader decodes anything (within a block for ADPCM); the exact
    // length is checked again once it has.
    const uint64_t least = _wav_frames_least(header);
    if (least > 0 && _shape_check(header.channels, header.rate, least, max_frames, declared) != _SHAPE_OK) {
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
        _shape_check(channels, static_cast<uint32_t>(spec.freq), length / (sample_bytes * channels), max_frames,
                     declared) == _SHAPE_OK) {
        ok = _convert(spec.format, channels, static_cast<uint32_t>(spec.freq), data, length, max_frames, samples,
                      frames);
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

bool audio_decode(const void *bytes, size_t size, uint32_t max_frames, float **samples, uint32_t *frames,
                  uint64_t *length) {
    uint64_t declared = 0;
    uint64_t *out_length = length ? length : &declared;
    *out_length = 0;
    if (!bytes || !samples || !frames || size < 4) {
        return false;
    }
    max_frames = max_frames < AUDIO_DECODE_FRAMES_MAX ? max_frames : AUDIO_DECODE_FRAMES_MAX;
    const auto *b = static_cast<const uint8_t *>(bytes);
    if (memcmp(b, "OggS", 4) == 0) {
        return _decode_vorbis(b, size, max_frames, samples, frames, out_length);
    }
    if (memcmp(b, "RIFF", 4) == 0) {
        return _decode_wav(b, size, max_frames, samples, frames, out_length);
    }
    logger_log(LOG_WARN, TAG, "Unknown audio container (not ogg/wav)");
    return false;
}
