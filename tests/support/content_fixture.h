// Base fixture of the tests that run content through the real engine services: interned strings, the event
// bus and the asset store are started for each test, the registries set by start() over asset folders (the
// test's own folder, which write() and remove() edit, and any data pack). TearDown stops them in reverse.
#pragma once

#include "console/assets.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/reclaim.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

class ContentFixture : public ::testing::Test {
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
        registries_stopped();
        assets_shutdown(assets_);
        events_shutdown();
        intern_shutdown();
    }

    // Called by TearDown once the registries set is stopped, while the asset store still runs: the place for
    // a fixture's checks that nothing of a registry is left.
    virtual void registries_stopped() {}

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
    // As start(), with the loading of the folders under the same log capture; returns the log of both.
    std::string start_captured(std::initializer_list<std::string> folders) {
        log_capture_begin();
        for (const std::string &f : folders) {
            EXPECT_TRUE(assets_folder_load(f.c_str())) << f;
        }
        events_flush();
        EXPECT_NE(registries_init(), nullptr);
        events_flush();
        return log_capture_end();
    }

    // Reloads the store and waits for the rescans; returns the log of both. Outside a read section it also
    // waits until what the rescans replaced has been freed, so that a test still using a definition it looked
    // up before the reload reads freed memory at once (and the sanitizer reports it) instead of by chance.
    std::string reload() {
        log_capture_begin();
        EXPECT_TRUE(assets_reload());
        events_flush();
        if (!reclaim_read_held()) {
            reclaim_barrier();
        }
        return log_capture_end();
    }

    static const char *id(const char *text) { return intern_get(text); }

private:
    assets_iface_t *assets_ = nullptr;
    TempDir dir_;
};
