// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/client_audio_fuzz; seeds in corpus/client_audio
// (made by tools/make_audio_fixtures.sh), e.g.
//   build-fuzz/client_audio_fuzz -max_total_time=600 tools/fuzz/corpus/client_audio
//
// Feeds arbitrary bytes to the sound decoder that server-streamed Ogg and WAV assets go through (libvorbisfile
// over the bytes in memory for Ogg, the platform's loader behind a chunk walk for WAV). A decode
// either fails and leaves nothing behind (the leak checker watches) or gives stereo samples of a length
// within the cap, every one of which is readable.
//
// libvorbis and libogg are system libraries without coverage hooks, and libogg drops every page whose CRC
// does not match: nearly every mutation would only lose pages. So each Ogg input is decoded twice, as it is
// and with every page's CRC recomputed, so that mutations reach the Vorbis header and packet decoders.
#include "client/audio.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

char g_log_folder[] = "/tmp/audio-fuzz-XXXXXX";

uint32_t g_crc_table[256];

// The Ogg page checksum: CRC-32 with the polynomial 0x04C11DB7, not reflected, starting at 0.
void _crc_table_make() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n << 24;
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        g_crc_table[n] = c;
    }
}

// Recomputes the CRC of every whole page, one after the other from the start; false when there was nothing
// to change.
bool _ogg_crcs_fix(std::vector<uint8_t> &ogg) {
    bool changed = false;
    for (size_t at = 0; ogg.size() - at >= 27 && memcmp(&ogg[at], "OggS", 4) == 0;) {
        const size_t segments = ogg[at + 26];
        if (ogg.size() - at - 27 < segments) {
            break;
        }
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) {
            body += ogg[at + 27 + i];
        }
        const size_t page = 27 + segments + body;
        if (ogg.size() - at < page) {
            break;
        }
        uint8_t stored[4];
        memcpy(stored, &ogg[at + 22], 4);
        memset(&ogg[at + 22], 0, 4);
        uint32_t crc = 0;
        for (size_t i = 0; i < page; ++i) {
            crc = (crc << 8) ^ g_crc_table[((crc >> 24) & 0xFF) ^ ogg[at + i]];
        }
        for (int i = 0; i < 4; ++i) {
            ogg[at + 22 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
        }
        changed = changed || memcmp(stored, &ogg[at + 22], 4) != 0;
        at += page;
    }
    return changed;
}

void _decode_one(const uint8_t *data, size_t size) {
    float *samples = nullptr;
    uint32_t frames = 0;
    if (!audio_decode(data, size, AUDIO_DECODE_FRAMES_MAX, &samples, &frames, nullptr)) {
        if (samples) {
            abort();
        }
        return;
    }
    if (!samples || frames == 0 || frames > AUDIO_DECODE_FRAMES_MAX) {
        abort();
    }
    volatile float sum = 0.0f;
    for (uint64_t i = 0; i < static_cast<uint64_t>(frames) * 2; i += 97) {
        sum = sum + samples[i];
    }
    sum = sum + samples[static_cast<uint64_t>(frames) * 2 - 1];
    mem_free(samples);
}

constexpr uint64_t _OGG_FRAMES_TAKEN = 48000;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    _crc_table_make();
    // The decoder says why it refuses in the log; a running logger keeps those lines from piling up.
    if (!mkdtemp(g_log_folder) || !logger_init(g_log_folder, LOG_FATAL, false, "fuzz")) {
        abort();
    }
    atexit([] {
        logger_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(g_log_folder, ignored);
    });
    return 0;
}

// The largest end position (granule) any whole page of the Ogg input claims, in samples.
uint64_t _ogg_granule_max(const uint8_t *ogg, size_t size) {
    uint64_t highest = 0;
    for (size_t at = 0; size - at >= 27 && memcmp(ogg + at, "OggS", 4) == 0;) {
        uint64_t granule = 0;
        memcpy(&granule, ogg + at + 6, 8);
        highest = granule != UINT64_MAX && granule > highest ? granule : highest;
        const size_t segments = ogg[at + 26];
        if (size - at - 27 < segments) {
            break;
        }
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) {
            body += ogg[at + 27 + i];
        }
        if (size - at < 27 + segments + body) {
            break;
        }
        at += 27 + segments + body;
    }
    return highest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An Ogg stream decodes as far as its pages say it reaches: one that claims more than a second is not
    // taken, so that each input costs a short decode (the decoding loop is the same for longer ones). The
    // sample table grows by doubling, so a second already passes through every growth step but the last.
    if (size >= 4 && memcmp(data, "OggS", 4) == 0 && _ogg_granule_max(data, size) > _OGG_FRAMES_TAKEN) {
        return -1;
    }
    _decode_one(data, size);
    if (size >= 4 && memcmp(data, "OggS", 4) == 0) {
        std::vector<uint8_t> fixed(data, data + size);
        if (_ogg_crcs_fix(fixed)) {
            _decode_one(fixed.data(), fixed.size());
        }
    }
    return 0;
}
