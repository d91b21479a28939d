// The reader of "items.dat" against damaged and hostile bytes: the seed corpus of its fuzz driver, written by the
// writer, and a short run of mutated inputs through the driver's checks.
#include "tools/fuzz/server_items_fuzz.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using Bytes = std::vector<uint8_t>;

// A failed round trip is recorded without stopping the test, so the caller still gets whatever
// bytes were filled in.
Bytes _written(const std::vector<dropped_item_t> &stacks) {
    Bytes bytes;
    EXPECT_TRUE(server_items_fuzz_detail::round_trip(stacks, &bytes));
    return bytes;
}

// The seeds: files as the writer makes them.
std::vector<Bytes> _seeds() {
    std::vector<Bytes> out;
    out.push_back(_written({}));
    // The third stack sits at the limits of its fields: the largest and smallest int32
    // coordinates, 65535 and 4294967295. The smallest is spelled as a subtraction because
    // 2147483648 alone does not fit a 32-bit int.
    out.push_back(
        _written({dropped_item_t{0, 5, 0, 5, 0.5f, 0.0f, 0.5f, 255, 3, 1, 64},
                  dropped_item_t{0, -70, 100, 12, 0.25f, 0.125f, 0.75f, 1, 23, 4000, 1},
                  dropped_item_t{0, 2147483647, -2147483647 - 1, 0, 1.0f, 1.0f, 0.0f, 2, 0, 65535, 4294967295u}}));
    std::vector<dropped_item_t> many;
    for (uint32_t i = 0; i < 200; ++i) {
        // Spreads the stacks over a grid 17 cells wide, so no two share a cell: i = 20 gives x 3
        // and z 1, and the last, i = 199, gives x 12 and z 11. The last two fields both run from 1
        // to 200.
        many.push_back(dropped_item_t{0, static_cast<int32_t>(i % 17), 0, static_cast<int32_t>(i / 17), (i % 4) * 0.25f,
                                      0.0f, 0.5f, static_cast<uint8_t>(i % 6), static_cast<uint8_t>(i % 24),
                                      static_cast<uint16_t>(1 + i % 300), 1 + i});
    }
    out.push_back(_written(many));
    return out;
}

} // namespace

// With HOLMGAR_ITEMS_CORPUS_OUT naming a folder, writes the seeds there (to refresh the committed corpus).
TEST(ItemsDat, TheSeedCorpusIsWhatTheWriterWrites) {
    const std::vector<Bytes> seeds = _seeds();
    const char *out = std::getenv("HOLMGAR_ITEMS_CORPUS_OUT");
    for (size_t i = 0; i < seeds.size(); ++i) {
        EXPECT_EQ(server_items_fuzz_one(seeds[i].data(), seeds[i].size()), SERVER_ITEMS_FUZZ_ACCEPTED) << i;
        if (out) {
            // The temporary stream closes at the end of the statement. If the variable names the
            // corpus folder itself, the comparison below already reads the new files.
            std::ofstream(std::string(out) + "/seed-" + std::to_string(i), std::ios::binary)
                .write(reinterpret_cast<const char *>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
        }
    }
    std::vector<Bytes> committed;
    for (const auto &entry : std::filesystem::directory_iterator(test_source_path("tools/fuzz/corpus/server_items"))) {
        std::ifstream in(entry.path(), std::ios::binary);
        committed.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(server_items_fuzz_one(committed.back().data(), committed.back().size()), SERVER_ITEMS_FUZZ_ACCEPTED)
            << entry.path();
    }
    EXPECT_EQ(committed.size(), seeds.size());
    // A folder is listed in no fixed order, so each seed is searched for instead of compared by
    // position. Together with the equal count this also catches a leftover file that matches no
    // seed.
    for (const Bytes &seed : seeds) {
        EXPECT_NE(std::find(committed.begin(), committed.end(), seed), committed.end());
    }
}

TEST(ItemsDat, DamagedAndHostileBytesAreReadSafely) {
    const std::vector<Bytes> seeds = _seeds();
    // The fixed start makes every run draw the same numbers, so a failing round can be repeated.
    uint64_t state = 0x17E45;
    auto next = [&state](size_t n) {
        // The multiplication wraps at 64 bits by intent. The low bits of such a generator repeat
        // quickly, so the result is taken from the upper 31; n = 0 is treated as 1 to avoid
        // dividing by zero and yields 0.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((state >> 33) % (n ? n : 1));
    };
    size_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes bytes = seeds[next(seeds.size())];
        switch (next(5)) {
        case 0: // flip bits
            for (size_t k = 0, n = 1 + next(8); k < n && !bytes.empty(); ++k) {
                bytes[next(bytes.size())] ^= static_cast<uint8_t>(1u << next(8));
            }
            break;
        case 1: // cut short
            // The new length runs from 0 to the full size, so both an empty input and an unchanged
            // one occur.
            bytes.resize(next(bytes.size() + 1));
            break;
        case 2: // a huge declared count, or a string length beyond the end
            if (bytes.size() > 5) {
                bytes[1 + next(4)] = 0xFF;
            }
            if (bytes.size() > 40) {
                // Overwrites byte 35 or 36, which the size check keeps inside the buffer. A long
                // enough input gets both this and the change above.
                bytes[5 + 30 + next(2)] = 0xFF;
            }
            break;
        case 3: // random bytes
            for (uint8_t &b : bytes) {
                b = static_cast<uint8_t>(next(256));
            }
            break;
        default: // bytes put in or taken out
            if (!bytes.empty()) {
                size_t at = next(bytes.size());
                if (next(2)) {
                    bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<uint8_t>(next(256)));
                } else {
                    bytes.erase(bytes.begin() + static_cast<long>(at));
                }
            }
            break;
        }
        server_items_fuzz_result_t result = server_items_fuzz_one(bytes.data(), bytes.size());
        // A refused input is a good outcome here; only a broken check stops the run, and the round
        // number tells which input did it.
        ASSERT_NE(result, SERVER_ITEMS_FUZZ_BROKEN) << round;
        accepted += result == SERVER_ITEMS_FUZZ_ACCEPTED ? 1 : 0;
    }
    // Without this floor, a reader that refused every input would pass the loop.
    EXPECT_GT(accepted, 1000u) << "most damage leaves a readable file";
}
