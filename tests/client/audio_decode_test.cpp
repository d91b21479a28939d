// Sample decoding: the fixture files (tools/make_audio_fixtures.sh, also the fuzz driver's seeds) decode to
// stereo f32 at 48000 Hz; hostile files are refused with their reason before anything large is allocated;
// a short corpus run of mutated files never misbehaves.
#include "client/audio.h"
#include "engine/platform/mem.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> _fixture(const std::string &name) {
    std::ifstream in(test_source_path("tools/fuzz/corpus/client_audio/" + name), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct _decoded_t {
    bool ok = false;
    std::vector<float> samples;
    uint32_t frames = 0;
    uint64_t length = 0; // the length the header declares, in output frames
    std::string log;
};

_decoded_t _decode(const std::vector<uint8_t> &bytes, uint32_t max_frames = AUDIO_DECODE_FRAMES_MAX) {
    _decoded_t d;
    float *samples = nullptr;
    log_capture_begin();
    d.ok = audio_decode(bytes.data(), bytes.size(), max_frames, &samples, &d.frames, &d.length);
    d.log = log_capture_end();
    if (d.ok) {
        d.samples.assign(samples, samples + static_cast<size_t>(d.frames) * 2);
        mem_free(samples);
    }
    return d;
}

// The Ogg page checksum: CRC-32 with the polynomial 0x04C11DB7, not reflected, starting at 0.
uint32_t _ogg_crc(const uint8_t *data, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// Recomputes the checksum of the Ogg page at offset at, after its bytes were changed.
void _ogg_page_seal(std::vector<uint8_t> &bytes, size_t at) {
    const size_t segments = bytes[at + 26];
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) {
        body += bytes[at + 27 + i];
    }
    const size_t size = 27 + segments + body;
    memset(&bytes[at + 22], 0, 4);
    const uint32_t crc = _ogg_crc(&bytes[at], size);
    for (int i = 0; i < 4; ++i) {
        bytes[at + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
}

// Gives the last page of an Ogg stream another granule position (the declared length) and a valid checksum.
std::vector<uint8_t> _ogg_with_length(std::vector<uint8_t> bytes, uint64_t granule) {
    size_t last = 0;
    for (size_t at = 0; at + 27 <= bytes.size(); ++at) {
        if (memcmp(&bytes[at], "OggS", 4) == 0) {
            last = at;
        }
    }
    for (int i = 0; i < 8; ++i) {
        bytes[last + 6 + i] = static_cast<uint8_t>(granule >> (8 * i));
    }
    _ogg_page_seal(bytes, last);
    return bytes;
}

// Gives the stream's identification header (alone on the first page) another sample rate.
std::vector<uint8_t> _ogg_with_rate(std::vector<uint8_t> bytes, uint32_t rate) {
    const size_t header = 27 + bytes[26]; // the packet: 1, "vorbis", version, channels, rate
    for (int i = 0; i < 4; ++i) {
        bytes[header + 12 + static_cast<size_t>(i)] = static_cast<uint8_t>(rate >> (8 * i));
    }
    _ogg_page_seal(bytes, 0);
    return bytes;
}

// The offset of a RIFF chunk's header.
size_t _riff_chunk(const std::vector<uint8_t> &bytes, const char *id) {
    for (size_t at = 12; at + 8 <= bytes.size();) {
        if (memcmp(&bytes[at], id, 4) == 0) {
            return at;
        }
        uint32_t length;
        memcpy(&length, &bytes[at + 4], 4);
        at += 8 + length + (length & 1);
    }
    return 0;
}

void _le32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
    memcpy(&bytes[at], &value, 4);
}

} // namespace

TEST(AudioDecode, FixturesBecomeStereoAtTheOutputRate) {
    struct Case {
        const char *file;
        double seconds;
        bool mono;  // both channels carry the same samples
        bool exact; // the frame count is known to the frame
        double slack;
    };
    const Case cases[] = {
        {"tone_48k_stereo.ogg", 0.25, false, true, 0},     // returned as it is
        {"tone_44k_mono.ogg", 0.2, true, false, 0.01},     // resampled, channel doubled
        {"tone_22k_mono_s16.wav", 0.1, true, false, 0.01}, //
        {"tone_48k_stereo_f32.wav", 0.1, false, true, 0},  //
        {"tone_8k_mono_u8.wav", 0.1, true, false, 0.01},   //
        {"tone_32k_stereo_s24.wav", 0.05, false, false, 0.01},
        {"tone_22k_mono_ima.wav", 0.1, true, false, 0.5}, // ADPCM rounds up to whole blocks
        {"tone_11k_stereo_ms.wav", 0.1, false, false, 0.5},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = _fixture(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        _decoded_t d = _decode(bytes);
        ASSERT_TRUE(d.ok) << c.file << "\n" << d.log;
        const double expected = c.seconds * AUDIO_RATE;
        if (c.exact) {
            EXPECT_EQ(d.frames, static_cast<uint32_t>(expected)) << c.file;
        } else {
            EXPECT_GE(d.frames, expected * (1.0 - 0.01)) << c.file;
            EXPECT_LE(d.frames, expected * (1.0 + c.slack) + 64) << c.file;
        }
        float peak = 0.0f;
        bool same = true;
        for (uint32_t i = 0; i < d.frames; ++i) {
            peak = std::max(peak, std::fabs(d.samples[2 * i]));
            same = same && d.samples[2 * i] == d.samples[2 * i + 1];
        }
        EXPECT_NEAR(peak, 0.5f, 0.08f) << c.file << ": the tone keeps its level";
        EXPECT_EQ(same, c.mono) << c.file;
    }
}

// Files from outside: each refusal says why, and no declared size sizes an allocation it does not hold.
TEST(AudioDecode, HostileFilesAreRefusedWithTheirReason) {
    std::vector<uint8_t> ogg = _fixture("tone_48k_stereo.ogg");
    std::vector<uint8_t> wav = _fixture("tone_22k_mono_s16.wav");
    ASSERT_FALSE(ogg.empty());
    ASSERT_FALSE(wav.empty());
    const size_t fmt = _riff_chunk(wav, "fmt ");
    const size_t data = _riff_chunk(wav, "data");
    ASSERT_NE(fmt, 0u);
    ASSERT_NE(data, 0u);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *reason;
    };
    std::vector<Case> cases;
    cases.push_back({"not a known container", {'O', 'g', 'g', 'X', 1, 2, 3}, "Unknown audio container (not ogg/wav)"});
    cases.push_back({"an Ogg header and nothing behind it",
                     {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 30},
                     "Ogg Vorbis open failed: "});
    {
        std::vector<uint8_t> b = {'O', 'g', 'g', 'S'};
        for (uint32_t i = 0; i < 3000; ++i) {
            b.push_back(static_cast<uint8_t>(i * 2654435761u >> 24));
        }
        cases.push_back({"garbage behind an Ogg signature", b, "Ogg Vorbis open failed: "});
    }
    cases.push_back({"a stream cut inside its headers", std::vector<uint8_t>(ogg.begin(), ogg.begin() + 100),
                     "Ogg Vorbis open failed: "});
    {
        // The comment header's vendor length: negative as a signed number.
        std::vector<uint8_t> b = ogg;
        const auto at = std::search(b.begin(), b.end(), std::begin("\x03vorbis"), std::end("\x03vorbis") - 1);
        ASSERT_NE(at, b.end());
        _le32(b, static_cast<size_t>(at - b.begin()) + 7, 0xFFFFFFF0u);
        cases.push_back({"a vendor text longer than its header", b, "Ogg Vorbis open failed: "});
    }
    {
        std::vector<uint8_t> b = ogg;
        const auto at = std::search(b.begin(), b.end(), std::begin("\x05vorbis"), std::end("\x05vorbis") - 1);
        ASSERT_NE(at, b.end());
        at[3] = 'X';
        cases.push_back({"a broken setup header", b, "Ogg Vorbis open failed: "});
    }
    cases.push_back({"a rate over the cap", _ogg_with_rate(ogg, 400000), "Refusing a sound at 400000 Hz"});
    cases.push_back({"a rate under the floor", _ogg_with_rate(ogg, 500), "Refusing a sound at 500 Hz"});
    cases.push_back({"nine channels", _fixture("tone_44k_9ch.ogg"), "Refusing a sound with 9 channels"});
    {
        // Two streams one after the other (a chained file) whose channels and rates differ.
        std::vector<uint8_t> b = ogg;
        const std::vector<uint8_t> mono = _fixture("tone_44k_mono.ogg");
        b.insert(b.end(), mono.begin(), mono.end());
        cases.push_back({"links of different shapes", b, "several logical streams (chained or multiplexed)"});
    }
    cases.push_back({"not a WAVE file", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "not a WAVE file"});
    {
        std::vector<uint8_t> b = wav;
        _le32(b, data + 4, 0x7FFFFFF0u);
        cases.push_back({"a data chunk larger than the file", b, "runs past the end of the file"});
    }
    {
        std::vector<uint8_t> b(wav.begin(), wav.begin() + static_cast<long>(fmt) + 5);
        cases.push_back({"a cut-off chunk header", b, "a chunk header is cut off"});
    }
    {
        std::vector<uint8_t> b = wav;
        _le32(b, fmt + 12, 500);     // sample rate
        _le32(b, fmt + 16, 500 * 2); // bytes per second
        cases.push_back({"a rate of 500 Hz", b, "Refusing a sound at 500 Hz"});
    }
    for (const Case &c : cases) {
        _decoded_t d = _decode(c.bytes);
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_NE(d.log.find(c.reason), std::string::npos) << c.what << "\n" << d.log;
    }

    // No bytes, too few bytes or no outputs: false without a word.
    float *samples = nullptr;
    uint32_t frames = 0;
    log_capture_begin();
    EXPECT_FALSE(audio_decode(nullptr, 10, AUDIO_DECODE_FRAMES_MAX, &samples, &frames, nullptr));
    EXPECT_FALSE(audio_decode("Og", 2, AUDIO_DECODE_FRAMES_MAX, &samples, &frames, nullptr));
    EXPECT_FALSE(audio_decode(ogg.data(), ogg.size(), AUDIO_DECODE_FRAMES_MAX, nullptr, &frames, nullptr));
    EXPECT_EQ(log_capture_end(), "");
    EXPECT_EQ(samples, nullptr);
}

// The caller's bound on the length is checked against what the header declares, before anything is decoded: a
// sound exactly as long as the bound decodes (to at most that many frames), one frame more is refused without a
// word and with its length reported, so that the caller can say which sound it was. A declared length beyond the
// decoder's own ceiling of ten minutes is refused whatever the caller allows.
TEST(AudioDecode, TheLengthBoundIsCheckedFromTheHeader) {
    for (const char *file : {"tone_48k_stereo_3s.ogg", "tone_44k_mono.ogg", "tone_22k_mono_s16.wav",
                             "tone_8k_mono_u8.wav", "tone_22k_mono_ima.wav", "tone_11k_stereo_ms.wav"}) {
        SCOPED_TRACE(file);
        const std::vector<uint8_t> bytes = _fixture(file);
        const _decoded_t whole = _decode(bytes);
        ASSERT_TRUE(whole.ok) << whole.log;
        ASSERT_GE(whole.length, whole.frames) << "the declared length bounds what is decoded";
        const uint32_t length = static_cast<uint32_t>(whole.length);
        const _decoded_t at_bound = _decode(bytes, length);
        EXPECT_TRUE(at_bound.ok) << at_bound.log;
        EXPECT_LE(at_bound.frames, length);
        const _decoded_t over = _decode(bytes, length - 1);
        EXPECT_FALSE(over.ok);
        EXPECT_EQ(over.length, whole.length);
        EXPECT_EQ(over.log, "");
    }
    // The declared length is the last page's position less the first audio page's start, so the stream needs
    // more than one audio page for a length of its own.
    const std::vector<uint8_t> pages = _fixture("tone_48k_stereo_3s.ogg");
    const _decoded_t huge = _decode(_ogg_with_length(pages, 1ull << 31), UINT32_MAX);
    EXPECT_FALSE(huge.ok);
    EXPECT_EQ(huge.length, 1ull << 31);
    const _decoded_t over_ten_minutes = _decode(_ogg_with_length(pages, AUDIO_DECODE_FRAMES_MAX + 1ull), UINT32_MAX);
    EXPECT_FALSE(over_ten_minutes.ok);
    EXPECT_EQ(over_ten_minutes.length, AUDIO_DECODE_FRAMES_MAX + 1ull);
    // A WAV file's data chunk declares its length: 8000 bytes of 8-bit mono at 8000 Hz are 48000 output frames.
    std::vector<uint8_t> wav = _fixture("tone_8k_mono_u8.wav");
    const size_t data = _riff_chunk(wav, "data");
    ASSERT_NE(data, 0u);
    wav.resize(data + 8);
    _le32(wav, data + 4, 8000);
    wav.resize(wav.size() + 8000, 0x80);
    _le32(wav, 4, static_cast<uint32_t>(wav.size() - 8));
    const _decoded_t second = _decode(wav, 47999);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.length, 48000u);
    EXPECT_EQ(second.log, "");
}

// A stream that declares more than it holds ends early and keeps the frames it had; one that declares
// less is cut at its declared length; one cut off keeps what its whole pages hold; a file of several streams
// is refused.
TEST(AudioDecode, DeclaredLengthBoundsTheSamples) {
    std::vector<uint8_t> ogg = _fixture("tone_48k_stereo.ogg");
    _decoded_t longer = _decode(_ogg_with_length(ogg, 48000));
    ASSERT_TRUE(longer.ok) << longer.log;
    EXPECT_GE(longer.frames, 11000u);
    EXPECT_LT(longer.frames, 13000u);
    _decoded_t shorter = _decode(_ogg_with_length(ogg, 6000));
    ASSERT_TRUE(shorter.ok) << shorter.log;
    EXPECT_LE(shorter.frames, 6000u);
    EXPECT_GT(shorter.frames, 4000u);

    const std::vector<uint8_t> pages = _fixture("tone_48k_stereo_3s.ogg");
    _decoded_t whole = _decode(pages);
    ASSERT_TRUE(whole.ok) << whole.log;
    EXPECT_EQ(whole.frames, 144000u);
    _decoded_t cut =
        _decode(std::vector<uint8_t>(pages.begin(), pages.begin() + static_cast<long>(pages.size() * 2 / 3)));
    ASSERT_TRUE(cut.ok) << cut.log;
    EXPECT_GT(cut.frames, 40000u);
    EXPECT_LT(cut.frames, 144000u);

    // Two streams of one shape one after the other (a chained file) are refused too: game sounds are one
    // stream, and the decoder leaks memory on a later link with broken headers.
    std::vector<uint8_t> twice = ogg;
    twice.insert(twice.end(), ogg.begin(), ogg.end());
    for (size_t at = ogg.size(); at + 27 <= twice.size();) { // the second link takes another serial number
        twice[at + 14] ^= 0x5A;
        _ogg_page_seal(twice, at);
        size_t body = 0;
        for (size_t i = 0; i < twice[at + 26]; ++i) {
            body += twice[at + 27 + i];
        }
        at += 27 + twice[at + 26] + body;
    }
    _decoded_t chained = _decode(twice);
    EXPECT_FALSE(chained.ok);
    EXPECT_NE(chained.log.find("several logical streams"), std::string::npos) << chained.log;
    // The input on which the fuzz driver found the decoder leaking: good pages, then a page of another stream.
    const std::vector<uint8_t> leaking = _fixture("found_leak_broken_second_stream.bin");
    ASSERT_FALSE(leaking.empty());
    _decoded_t refused = _decode(leaking);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.log.find("several logical streams"), std::string::npos) << refused.log;
}

// ---- a short corpus run of the decoder ----------------------------------------------------------------

namespace {

struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

} // namespace

// Mutated files (flipped bytes, cut or extended files, odd sizes in the headers) decode within the cap or
// fail; under the sanitizers nothing reads or writes out of bounds and nothing leaks.
TEST(AudioDecode, MutatedFilesNeverMisbehave) {
    std::vector<std::vector<uint8_t>> seeds;
    for (const char *name : {"tone_48k_stereo.ogg", "tone_44k_mono.ogg", "tone_22k_mono_s16.wav", "tone_8k_mono_u8.wav",
                             "tone_22k_mono_ima.wav", "tone_11k_stereo_ms.wav"}) {
        seeds.push_back(_fixture(name));
        ASSERT_FALSE(seeds.back().empty()) << name;
    }
    SplitMix64 rng{0x1983};
    int decoded = 0, refused = 0;
    log_capture_begin();
    for (int round = 0; round < 1200; ++round) {
        std::vector<uint8_t> bytes = seeds[rng.below(seeds.size())];
        switch (rng.below(4)) {
        case 0:
            for (size_t n = 1 + rng.below(8); n > 0; --n) {
                bytes[rng.below(bytes.size())] ^= static_cast<uint8_t>(1 + rng.below(255));
            }
            break;
        case 1:
            bytes.resize(4 + rng.below(bytes.size() - 4));
            break;
        case 2: {
            // a header field: a size, a count or a rate in the first bytes
            const size_t at = rng.below(std::min<size_t>(bytes.size() - 4, 96));
            const uint32_t value = static_cast<uint32_t>(rng.next());
            memcpy(&bytes[at], &value, 4);
            break;
        }
        default:
            bytes.insert(bytes.begin() + static_cast<long>(rng.below(bytes.size())), rng.below(64) + 1,
                         static_cast<uint8_t>(rng.next()));
            break;
        }
        float *samples = nullptr;
        uint32_t frames = 0;
        if (audio_decode(bytes.data(), bytes.size(), AUDIO_DECODE_FRAMES_MAX, &samples, &frames, nullptr)) {
            ASSERT_NE(samples, nullptr);
            ASSERT_GT(frames, 0u);
            ASSERT_LE(frames, AUDIO_DECODE_FRAMES_MAX);
            volatile float sum = samples[0] + samples[static_cast<size_t>(frames) * 2 - 1];
            (void)sum;
            mem_free(samples);
            ++decoded;
        } else {
            ++refused;
        }
    }
    log_capture_end();
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}
