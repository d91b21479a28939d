// Shared fixture of the block registry tests: interned strings, the event bus, the asset store and the
// registries set (which starts the block registry), over asset folders the tests write or the data pack.
#pragma once

#include "content/blocks_internal.h"
#include "support/test_support.h"

#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// Where the hash-and-probe rule starts the search for an id in the block registry's 65,536 places.
inline uint32_t blocks_test_index_start(const std::string &id) {
    uint32_t h = 2166136261u;
    for (unsigned char c : id) {
        h = (h ^ c) * 16777619u;
    }
    const uint32_t start = (h ^ (h >> 16)) % 65536;
    return start ? start : 1;
}

inline std::string blocks_test_pack() {
    return test_data_dir() + "/content/blocks/pack";
}

class BlocksFixture : public ContentFixture {
protected:
    void registries_stopped() override {
        EXPECT_EQ(blocks_registry_get(), nullptr);
        EXPECT_EQ(g_sim_flag_count, 0u);
        EXPECT_FALSE(blocks_sim_flags_dirty());
    }

    using ContentFixture::start;
    std::string start() { return start({folder()}); }
};
