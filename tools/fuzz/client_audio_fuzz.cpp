// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/client_audio_fuzz; seeds in corpus/client_audio
// (made by tools/make_audio_fixtures.sh), e.g.
//   build-fuzz/client_audio_fuzz -max_total_time=600 tools/fuzz/corpus/client_audio
//
// Feeds arbitrary bytes to the sound decoder that server-streamed Ogg and WAV assets go through (libvorbisfile
// over the bytes in memory for Ogg, the platform's loader behind a chunk walk for WAV). A decode
// either fails and leaves nothing behind (the leak checker watches) or gives stereo samples of a length
// within the cap, every one of which is readable.
#include "client/audio.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace {

char g_log_folder[] = "/tmp/audio-fuzz-XXXXXX";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    float *samples = nullptr;
    uint32_t frames = 0;
    if (!audio_decode(data, size, &samples, &frames)) {
        if (samples) {
            abort();
        }
        return 0;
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
    return 0;
}
