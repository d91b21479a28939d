// Shared fixture of the action tests: interned strings, the event bus, the asset store and the registries
// set (which starts blocks, items and actions), over the data pack and a folder each test may write.
#pragma once

#include "content/actions_internal.h"
#include "content/blocks.h"
#include "content/items.h"
#include "support/test_support.h"

#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

inline std::string actions_test_pack() {
    return test_data_dir() + "/actions/pack";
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

class ActionsFixture : public ContentFixture {
protected:
    void registries_stopped() override {
        EXPECT_EQ(actions_registry_get(), nullptr);
        EXPECT_EQ(g_index.tables.load(), nullptr);
        for (uint8_t t = 0; t < ACTION_TYPE_COUNT; ++t) {
            EXPECT_FALSE(actions_type_present(t));
        }
    }

    using ContentFixture::start;
    // The data pack, then the test's own folder.
    std::string start() { return start({actions_test_pack(), folder()}); }
    // Only the test's own folder.
    std::string start_bare() { return start({folder()}); }

    static uint16_t block(const char *block_id) { return blocks_id_get(block_id); }
    static uint16_t item(const char *item_id) { return items_id_get(item_id); }
    static const item_def_t *item_def(const char *item_id) { return items_def_get(item_id); }
    static const action_def_t *action(const char *action_id) { return actions_def_get(action_id); }
    static bool contains(const std::string &log, const std::string &text) {
        return log.find(text) != std::string::npos;
    }
};
