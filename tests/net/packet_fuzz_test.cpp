// A short, deterministic run of the packet fuzz driver: its seeds, written by the codec's own writers, then
// mutated the way a fuzzer would (flipped bytes, cut bodies, odd counts and lengths, dropped and repeated runs,
// another decoder picked). The driver aborts on any broken property; the sanitizers watch memory.
#include "tools/fuzz/packet_fuzz.cpp"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

void mutate(std::vector<uint8_t> &bytes, Rng &rng) {
    static const uint32_t odd[] = {0,       1,        2,        8,        15,         16,        32,     33,
                                   64,      65,       127,      128,      255,        256,       0x7FFF, 0xFFFF,
                                   0x10000, 0x7FFFFF, 0x800000, 0x800001, 0xFFFFFFF0, 0xFFFFFFFF};
    switch (rng.below(7)) {
    case 0: // flip a few bytes of the body
        for (size_t n = 1 + rng.below(4); n > 0 && bytes.size() > 1; --n) {
            bytes[1 + rng.below(bytes.size() - 1)] ^= static_cast<uint8_t>(1 + rng.below(255));
        }
        break;
    case 1: // cut the body short
        bytes.resize(1 + rng.below(bytes.size()));
        break;
    case 2: // an odd value where a count or a length might be
    case 3: {
        if (bytes.size() < 3) {
            break;
        }
        const uint32_t v = odd[rng.below(std::size(odd))];
        const size_t width = rng.below(2) ? 4 : 2;
        const size_t at = 1 + rng.below(bytes.size() - 1);
        for (size_t i = 0; i < width && at + i < bytes.size(); ++i) {
            bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
        break;
    }
    case 4: { // drop a run
        if (bytes.size() > 2) {
            const size_t at = 1 + rng.below(bytes.size() - 1);
            const size_t n = std::min(bytes.size() - at, 1 + rng.below(16));
            bytes.erase(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
        }
        break;
    }
    case 5: { // repeat a run
        if (bytes.size() > 2) {
            const size_t at = 1 + rng.below(bytes.size() - 1);
            const size_t n = std::min(bytes.size() - at, 1 + rng.below(32));
            const std::vector<uint8_t> run(bytes.begin() + static_cast<long>(at),
                                           bytes.begin() + static_cast<long>(at + n));
            bytes.insert(bytes.begin() + static_cast<long>(at), run.begin(), run.end());
        }
        break;
    }
    default: // the same bytes to another decoder
        bytes[0] = static_cast<uint8_t>(rng.next());
        break;
    }
}

class PacketFuzzRun : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(logger_init(logs.path().c_str(), LOG_FATAL, false, "fuzz"), nullptr); }
    void TearDown() override {
        logger_get()->set_level(LOG_INFO);
        logger_shutdown();
    }
    TempDir logs;
};

TEST_F(PacketFuzzRun, SeedsCoverEveryDecoder) {
    const std::vector<std::vector<uint8_t>> seeds = packet_fuzz_seeds();
    std::vector<uint8_t> selectors;
    for (const std::vector<uint8_t> &seed : seeds) {
        ASSERT_GE(seed.size(), 2u);
        selectors.push_back(seed[0]);
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
    }
    for (const Reader &reader : _readers) {
        EXPECT_NE(std::find(selectors.begin(), selectors.end(), reader.type), selectors.end()) << reader.name;
    }
    for (uint8_t special :
         {_SELECT_STREAM, _SELECT_DECOMPRESS, _SELECT_DATAGRAM_FROM_CLIENT, _SELECT_DATAGRAM_FROM_SERVER}) {
        EXPECT_NE(std::find(selectors.begin(), selectors.end(), special), selectors.end()) << int(special);
    }
}

TEST_F(PacketFuzzRun, MutatedSeedsKeepEveryProperty) {
    const std::vector<std::vector<uint8_t>> seeds = packet_fuzz_seeds();
    Rng rng{0x9A7C4E};
    for (int run = 0; run < 40000; ++run) {
        std::vector<uint8_t> input = seeds[rng.below(seeds.size())];
        for (size_t n = 1 + rng.below(3); n > 0; --n) {
            mutate(input, rng);
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

} // namespace
