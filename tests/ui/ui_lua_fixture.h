// The window scripting runtime on a live console and asset store: one asset folder of the client's own and
// one that stands for a server's streamed assets, window close requests recorded instead of posted to the
// UI mailbox, and helpers that read a window's model.
#pragma once

#include "console/assets.h"
#include "console/console.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "support/test_support.h"
#include "ui/ui_lua.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

class UiLuaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        ASSERT_NE(assets_init(), nullptr);
        closes().clear();
        ui_lua_hooks_t hooks = {};
        hooks.window_close = [](uint64_t handle) { closes().push_back(handle); };
        ui_lua_hooks_set(&hooks);
    }

    void TearDown() override {
        ui_lua_shutdown();
        ui_lua_hooks_set(nullptr);
        console_shutdown();
        assets_shutdown(assets_get());
        events_shutdown();
        intern_shutdown();
    }

    // Window close requests made through the hook, in order.
    static std::vector<uint64_t> &closes() {
        static std::vector<uint64_t> handles;
        return handles;
    }

    // Writes an asset file of the client's own folder (own = true) or of the server's, path relative to the
    // folder ("base/ui/w.lua" is the text asset base:ui/w).
    void write_asset(bool own, const std::string &path, const std::string &text) {
        std::filesystem::path file = std::filesystem::path(own ? own_.path() : server_.path()) / path;
        std::filesystem::create_directories(file.parent_path());
        ASSERT_TRUE(test_write_text(file.string(), text));
    }
    // Loads both folders (the server's as an outside folder, over the client's).
    void load_assets() {
        ASSERT_TRUE(assets_folder_load(own_.path().c_str()));
        if (!std::filesystem::is_empty(server_.path())) {
            ASSERT_TRUE(assets_folder_load_outside(server_.path().c_str()));
        }
        events_flush();
    }

    // The model value at the path as text ("<absent>" when it does not read as text).
    static std::string text(uint64_t handle, const char *path) {
        char out[256];
        return ui_lua_bind_string(handle, path, out, sizeof(out)) ? std::string(out) : std::string("<absent>");
    }
    static std::string dump(uint64_t handle) {
        static char out[1 << 16];
        return ui_lua_model_dump(handle, out, sizeof(out)) ? std::string(out) : std::string("<no dump>");
    }

    TempDir own_;
    TempDir server_;
};
