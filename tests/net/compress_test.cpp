// Payload compression: round trips, and decompression of untrusted bytes bounded by the expected size and the
// hard maximum, with the reason in the log.
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "net/compress.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds repeatable byte patterns, packs them with net_compress_alloc, unpacks them with
// net_decompress_alloc and compares the results. The local compress and decompress helpers move
// the allocated buffers into vectors and free them, and decompress brackets its call with the log
// capture so that a test can look up the reason for a refusal. The tests then vary the packed
// bytes and the expected size, build one frame with zstd directly, and run the pair on four
// threads that report through a shared atomic counter.
std::vector<uint8_t> sample(size_t n, bool compressible) {
    std::vector<uint8_t> out(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned overflow wraps modulo 2^32, so the sequence is the same on every run and a
        // failure can be repeated.
        x = x * 1664525u + 1013904223u;
        // The compressible pattern is runs of 64 equal bytes cycling through 0 to 6: byte 63 is 0,
        // byte 64 is 1 and byte 448 is 0 again. The other pattern takes the top byte of x.
        out[i] = compressible ? static_cast<uint8_t>((i / 64) % 7) : static_cast<uint8_t>(x >> 24);
    }
    return out;
}

std::vector<uint8_t> compress(const std::vector<uint8_t> &raw) {
    uint64_t size = 0;
    uint8_t *out = net_compress_alloc(raw.data(), raw.size(), &size);
    EXPECT_NE(out, nullptr);
    std::vector<uint8_t> bytes(out, out + size);
    mem_free(out);
    return bytes;
}

// Decompresses, returning whether it worked; the log of the call goes to *log.
bool decompress(const std::vector<uint8_t> &packed, uint64_t expected, std::vector<uint8_t> *out, std::string *log) {
    log_capture_begin();
    // A non-zero start shows that a refused call resets the size itself.
    uint64_t size = 99;
    uint8_t *raw = net_decompress_alloc(packed.data(), packed.size(), expected, &size);
    *log = log_capture_end();
    if (!raw) {
        EXPECT_EQ(size, 0u);
        return false;
    }
    out->assign(raw, raw + size);
    mem_free(raw);
    return true;
}

TEST(Compress, RoundTripsAtEverySize) {
    // 300000 bytes exceed zstd's block limit of 128 KiB, so that frame spans several blocks; 0
    // checks that empty input still gives a frame.
    for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{300000}}) {
        for (bool compressible : {true, false}) {
            SCOPED_TRACE(std::to_string(n) + (compressible ? " compressible" : " random"));
            const std::vector<uint8_t> raw = sample(n, compressible);
            const std::vector<uint8_t> packed = compress(raw);
            EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), packed.size()), n) << "a plain zstd frame";
            // Frame overhead outweighs the data at 0 and 1 byte, so the ratio is checked from 4096
            // up, where the limit is 409 bytes.
            if (compressible && n >= 4096) {
                EXPECT_LT(packed.size(), n / 10);
            }
            std::vector<uint8_t> back;
            std::string log;
            ASSERT_TRUE(decompress(packed, n, &back, &log)) << log;
            EXPECT_EQ(back, raw);
        }
    }
    uint64_t size = 5;
    EXPECT_EQ(net_compress_alloc(nullptr, 10, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(Compress, DecompressionRefusesWhatItCannotTrust) {
    const std::vector<uint8_t> raw = sample(100000, true);
    const std::vector<uint8_t> packed = compress(raw);
    std::vector<uint8_t> corrupt = packed;
    corrupt[corrupt.size() / 2] ^= 0x5A;
    corrupt[corrupt.size() / 2 + 1] ^= 0xA5;
    std::vector<uint8_t> truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));

    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        uint64_t expected;
        // A substring looked up in the captured log; the rows that end after the colon leave the
        // rest of the message open.
        const char *reason;
    };
    const Row rows[] = {
        {"expected one byte less", packed, raw.size() - 1, "Decompression failed: size mismatch"},
        {"expected one byte more", packed, raw.size() + 1, "Decompression failed: size mismatch"},
        {"expected above the hard maximum", packed, NET_DECOMPRESS_MAX + 1, "above the limit"},
        {"empty input", {}, 10, "Decompression failed: empty input"},
        {"truncated frame", truncated, raw.size(), "Decompression failed: "},
        {"not zstd at all", std::vector<uint8_t>(64, 'j'), 64, "Decompression failed: "},
        {"corrupted frame", corrupt, raw.size(), "Decompression failed: "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> out;
        std::string log;
        const bool ok = decompress(row.bytes, row.expected, &out, &log);
        if (std::string(row.what) == "corrupted frame" && ok) {
            // zstd may decode a flipped literal without noticing (no checksum); the size is still the one expected.
            EXPECT_EQ(out.size(), raw.size());
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find(row.reason), std::string::npos) << log;
    }
    uint64_t size = 1;
    EXPECT_EQ(net_decompress_alloc(nullptr, 5, 5, &size), nullptr);
}

// A frame that does not declare its size and expands far beyond what the receiver expects is stopped at the
// expected size: the output buffer is never larger, and the frame is refused.
TEST(Compress, AFrameWithoutItsSizeCannotOutgrowTheExpectedSize) {
    const std::vector<uint8_t> raw(8 << 20, 0); // 8 MiB of zeros compress to a few hundred bytes
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ASSERT_NE(cctx, nullptr);
    // Without the size in its header the frame gives the receiver nothing to compare with the
    // expected size before decoding.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> bomb(ZSTD_compressBound(raw.size()));
    const size_t n = ZSTD_compress2(cctx, bomb.data(), bomb.size(), raw.data(), raw.size());
    // Freed before the assertion, which returns from the test when it fails.
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    bomb.resize(n);
    ASSERT_EQ(ZSTD_getFrameContentSize(bomb.data(), bomb.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    ASSERT_LT(bomb.size(), 4096u);

    std::vector<uint8_t> out;
    std::string log;
    EXPECT_FALSE(decompress(bomb, 4096, &out, &log));
    EXPECT_NE(log.find("Decompression failed: "), std::string::npos) << log;
    // Accepting the frame at 8388608 bytes shows that the refusal at 4096 came from the size, not
    // from the frame.
    ASSERT_TRUE(decompress(bomb, raw.size(), &out, &log)) << "the same frame with the right size is fine";
    EXPECT_EQ(out, raw);
}

// Each thread keeps its own contexts: concurrent callers do not share state.
TEST(Compress, ThreadsCompressConcurrently) {
    struct Job {
        uint32_t seed;
        std::atomic<int> *failures;
    };
    std::atomic<int> failures{0};
    // The lambda captures nothing and gets its job through arg; mismatches go to the counter,
    // which is checked after the joins.
    const auto work = [](void *arg) -> void * {
        Job *job = static_cast<Job *>(arg);
        for (int i = 0; i < 20; ++i) {
            // Lengths differ by thread and round, 21000 to 21019 for seed 1 and 24000 to 24019 for
            // seed 4, so a result mixed up between threads would not match.
            std::vector<uint8_t> raw = sample(20000 + job->seed * 1000 + i, (i % 2) == 0);
            raw[0] = static_cast<uint8_t>(job->seed);
            uint64_t packed_size = 0;
            uint8_t *packed = net_compress_alloc(raw.data(), raw.size(), &packed_size);
            uint64_t size = 0;
            uint8_t *back = packed ? net_decompress_alloc(packed, packed_size, raw.size(), &size) : nullptr;
            if (!back || size != raw.size() || memcmp(back, raw.data(), raw.size()) != 0) {
                job->failures->fetch_add(1);
            }
            mem_free(packed);
            mem_free(back);
        }
        return nullptr;
    };
    // The jobs live in this stack frame, so the threads must be joined before the test returns.
    Job jobs[4] = {{1, &failures}, {2, &failures}, {3, &failures}, {4, &failures}};
    thread_t *threads[4];
    for (int i = 0; i < 4; ++i) {
        threads[i] = thread_create(work, &jobs[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    for (thread_t *t : threads) {
        thread_join(t, nullptr);
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
