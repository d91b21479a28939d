// Shared fixture of the block registry tests: interned strings, the event bus, the asset store and the
// registries set (which starts the block registry), over asset folders the tests write or the data pack.
#pragma once

#include "content/blocks_internal.h"
#include "content/registries.h"

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"

#include "support/test_support.h"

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
    return std::string(HOLMGAR_TEST_DATA_DIR) + "/content/blocks/pack";
}

class BlocksFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        log_capture_begin();
        assets_ = assets_init();
        log_capture_end();
        ASSERT_NE(assets_, nullptr);
    }
    void TearDown() override {
        registries_shutdown(nullptr);
        EXPECT_EQ(blocks_registry_get(), nullptr);
        EXPECT_EQ(g_sim_flag_count, 0u);
        EXPECT_FALSE(blocks_sim_flags_dirty());
        assets_shutdown(assets_);
        events_shutdown();
        intern_shutdown();
    }

    // Writes a file of the test's own asset folder (path relative to it, folders made as needed).
    void write(const std::string &relative, const std::string &text) {
        std::filesystem::path path = std::filesystem::path(dir_.path()) / relative;
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(test_write_text(path.string(), text));
    }
    void remove(const std::string &relative) {
        ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(dir_.path()) / relative)) << relative;
    }
    const std::string &folder() const { return dir_.path(); }

    // Loads the folders in order, then starts the registries set; returns the log of the start.
    std::string start(std::initializer_list<std::string> folders) {
        for (const std::string &f : folders) {
            EXPECT_TRUE(assets_folder_load(f.c_str())) << f;
        }
        events_flush();
        log_capture_begin();
        EXPECT_NE(registries_init(), nullptr);
        events_flush();
        return log_capture_end();
    }
    std::string start() { return start({folder()}); }

    // Reloads the store and waits for the rescan; returns the log of both.
    std::string reload() {
        log_capture_begin();
        EXPECT_TRUE(assets_reload());
        events_flush();
        return log_capture_end();
    }

    static const char *id(const char *text) { return intern_get(text); }
    static size_t occurrences(const std::string &log, const std::string &text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    assets_iface_t *assets_ = nullptr;
    TempDir dir_;
};
