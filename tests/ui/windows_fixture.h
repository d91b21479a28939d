// The window manager on the UI core, headless: the engine services, a console (for the window scripts and the
// UI commands), the windows' wiring (ui_windows_install), ImGui without a GPU, and an outside asset folder that
// stands for a server's streamed assets. "window:open" and "window:close" are recorded.
#pragma once

#include "ui_fixture.h"

#include "console/assets.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"
#include "support/test_support.h"
#include "ui/ui_bindings.h"
#include "ui/ui_lua.h"
#include "ui/window.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

struct WindowEventSeen {
    bool open;
    uint64_t handle;
    std::string key;
};

class WindowsFixture : public UiHeadlessFixture {
protected:
    void SetUp() override {
        UiHeadlessFixture::SetUp();
        events().clear();
        ui_windows_install();
    }

    // Writes the client's own window `name` (its definition and script, e.g. "hud_window") into the test's assets
    // without the definition's "model" member: the test fills the window's model itself.
    void own_window_without_model(const std::string &name) {
        std::string definition = test_read_text(test_source_path("assets/base/ui/" + name + ".json"));
        const size_t at = definition.find("\"model\": \"");
        ASSERT_NE(at, std::string::npos) << name;
        const size_t end = definition.find("\",", at + 10);
        ASSERT_NE(end, std::string::npos) << name;
        definition.erase(at, end + 2 - at);
        asset_write("base/ui/" + name + ".json", definition);
        asset_write("base/ui/" + name + ".lua", test_read_text(test_source_path("assets/base/ui/" + name + ".lua")));
    }

    // Engine, console, UI; assets written with asset_write before are loaded; then the first frames with the
    // assets marked loaded.
    void boot() {
        start();
        ASSERT_NE(console_init(), nullptr);
        ASSERT_TRUE(_ui_commands_register());
        ui_start();
        for (const char *type : {"window:open", "window:close"}) {
            uint32_t id = events_type_register(type);
            listeners_.push_back(events_listen(
                id,
                [](const event_t *event, void *user) {
                    const auto *payload = static_cast<const ui_window_event_t *>(event->data);
                    std::lock_guard<std::mutex> lock(mutex());
                    events().push_back({user != nullptr, payload->handle, payload->key});
                },
                std::string(type) == "window:open" ? reinterpret_cast<void *>(1) : nullptr));
        }
        dispatch("assets:load_finished", nullptr, 0);
        frame();
    }

    void TearDown() override {
        for (uint64_t id : listeners_) {
            events_unlisten(id);
        }
        if (session_) {
            console_session_destroy(session_);
        }
        if (ui_started_) {
            ui_shutdown();
            ui_started_ = false;
        }
        console_shutdown();
        ui_lua_hooks_set(nullptr);
        UiHeadlessFixture::TearDown();
    }

    // Runs a line in the client's own (inline) console session.
    void run(const std::string &line) {
        if (!session_) {
            session_ = console_session_create_inline("test console");
            ASSERT_NE(session_, nullptr);
        }
        ASSERT_TRUE(console_session_execute(session_, line.c_str()));
        console_session_pump(session_);
    }

    // Loads a folder that stands for a server's streamed assets over the client's own.
    void server_assets(const std::vector<std::pair<std::string, std::string>> &files) {
        for (const auto &[path, text] : files) {
            std::filesystem::path file = std::filesystem::path(server_.path()) / path;
            std::filesystem::create_directories(file.parent_path());
            ASSERT_TRUE(test_write_text(file.string(), text));
        }
        ASSERT_TRUE(assets_folder_load_outside(server_.path().c_str()));
        events_flush();
    }

    static std::string text(uint64_t handle, const char *path) {
        char out[256];
        return ui_lua_bind_string(handle, path, out, sizeof(out)) ? std::string(out) : std::string("<absent>");
    }

    static std::vector<WindowEventSeen> &events() {
        static std::vector<WindowEventSeen> seen;
        return seen;
    }
    static std::vector<WindowEventSeen> events_copy() {
        events_flush();
        std::lock_guard<std::mutex> lock(mutex());
        return events();
    }
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }

    console_session_t *session_ = nullptr;
    std::vector<uint64_t> listeners_;
    TempDir server_;
};
