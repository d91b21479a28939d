// Shared fixture of the action tests: interned strings, the event bus, the asset store and the registries
// set (which starts blocks, items and actions), over the data pack and a folder each test may write.
#pragma once

#include "content/actions_internal.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/registries.h"

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

inline std::string actions_test_pack() {
    return std::string(HOLMGAR_TEST_DATA_DIR) + "/actions/pack";
}

// A context in which nothing is known: every condition on state, stack height, wetness, sky, season,
// temperature and pressure passes.
inline action_context_t actions_test_context_unknown() {
    action_context_t context{};
    return context;
}

// A context that knows everything, with the given temperature (kelvin).
inline action_context_t actions_test_context_known(float temperature) {
    action_context_t context{};
    context.temperature = temperature;
    context.pressure = 101.3f;
    context.season = "x:spring";
    context.environment_known = 1;
    context.state_known = 1;
    context.sky_known = 1;
    context.stack_height_known = 1;
    context.wet_known = 1;
    return context;
}

class ActionsFixture : public ::testing::Test {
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
        EXPECT_EQ(actions_registry_get(), nullptr);
        EXPECT_EQ(g_index.tables.load(), nullptr);
        EXPECT_EQ(g_index.retired, nullptr);
        for (uint8_t t = 0; t < ACTION_TYPE_COUNT; ++t) {
            EXPECT_FALSE(actions_type_present(t));
        }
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
    // The data pack, then the test's own folder.
    std::string start() { return start({actions_test_pack(), folder()}); }
    // Only the test's own folder.
    std::string start_bare() { return start({folder()}); }

    // Reloads the store and waits for the rescans; returns the log of both.
    std::string reload() {
        log_capture_begin();
        EXPECT_TRUE(assets_reload());
        events_flush();
        return log_capture_end();
    }

    static const char *id(const char *text) { return intern_get(text); }
    static uint16_t block(const char *block_id) { return blocks_id_get(block_id); }
    static uint16_t item(const char *item_id) { return items_id_get(item_id); }
    static const item_def_t *item_def(const char *item_id) { return items_def_get(item_id); }
    static const action_def_t *action(const char *action_id) { return actions_def_get(action_id); }
    static bool contains(const std::string &log, const std::string &text) {
        return log.find(text) != std::string::npos;
    }

private:
    assets_iface_t *assets_ = nullptr;
    TempDir dir_;
};
