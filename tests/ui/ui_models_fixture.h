// Shared scaffolding of the view-model tests: a fake host that records what the models push into window models
// and the UI texture cache, and the engine services the models read (interned strings, event bus, command line,
// configuration file, asset store, locale, content registries), started per test.
#pragma once

#include "client/window.h"
#include "console/assets.h"
#include "console/locale.h"
#include "content/registries.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform/mem.h"
#include "ui/ui_models.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include "rapidjson/document.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What the models did to the host: one per test, installed by ModelsHostScope.
struct FakeHost {
    struct Push {
        uint64_t window;
        std::string path;
        std::map<std::string, std::string> fields;
        uint32_t cap;
    };
    std::vector<std::pair<uint64_t, std::string>> merges; // model_set_json calls in order
    std::vector<Push> pushes;
    int32_t screen = UI_MODELS_SCREEN_MAIN;
    bool overlay = false;
    double time = 1.5;
    uint64_t generation = 1;
    std::map<std::string, graphics_texture_t *> textures; // the UI texture cache by name
    int live_textures = 0;
    std::vector<std::pair<uint32_t, uint32_t>> created; // sizes of the textures made
    uint32_t msaa = 1;
    std::vector<std::pair<int32_t, int32_t>> modes;
    console_session_t *command_session = nullptr; // the session slash commands typed in the UI run in
};

inline FakeHost *g_fake_host = nullptr;

// Installs the fake host for the scope's life.
class ModelsHostScope {
public:
    explicit ModelsHostScope(FakeHost *host) {
        g_fake_host = host;
        ui_models_host_t table{};
        table.model_set_json = [](uint64_t window, const char *json) { g_fake_host->merges.push_back({window, json}); };
        table.model_array_push = [](uint64_t window, const char *path, const char *const *keys,
                                    const char *const *values, uint32_t count, uint32_t cap) {
            FakeHost::Push push{window, path, {}, cap};
            for (uint32_t i = 0; i < count; ++i) {
                push.fields[keys[i]] = values[i] ? values[i] : "";
            }
            g_fake_host->pushes.push_back(push);
        };
        table.ui_time = [] { return g_fake_host->time; };
        table.screen_kind = [] { return g_fake_host->screen; };
        table.menu_overlay = [] { return g_fake_host->overlay; };
        table.asset_generation = [] { return g_fake_host->generation; };
        table.texture_register = [](const char *name, graphics_texture_t *texture) {
            g_fake_host->textures[name] = texture;
        };
        table.texture_unregister = [](const char *name) { g_fake_host->textures.erase(name); };
        table.texture_create = [](const uint8_t *, uint32_t width, uint32_t height) {
            g_fake_host->created.push_back({width, height});
            ++g_fake_host->live_textures;
            return static_cast<graphics_texture_t *>(mem_calloc(1, 64));
        };
        table.texture_destroy = [](graphics_texture_t *texture) {
            --g_fake_host->live_textures;
            mem_free(texture);
        };
        table.display_modes = [](uint32_t *count) -> const window_display_mode_t * {
            static std::vector<window_display_mode_t> modes;
            modes.clear();
            for (auto [w, h] : g_fake_host->modes) {
                modes.push_back({w, h, 60.0f});
            }
            *count = static_cast<uint32_t>(modes.size());
            return modes.data();
        };
        table.msaa_max_samples = [] { return g_fake_host->msaa; };
        table.command_session = [] { return g_fake_host->command_session; };
        ui_models_host_set(&table);
    }
    ~ModelsHostScope() {
        ui_models_host_set(nullptr);
        g_fake_host = nullptr;
    }
};

// The engine services of a client without a window: strings, events, command line, the configuration file
// (written from config_json first), and on request the asset store over the test's folder, the locale and the
// content registries.
class ModelsEngineFixture : public ::testing::Test {
protected:
    void TearDown() override {
        if (locale_) {
            locale_shutdown(locale_);
        }
        if (registries_) {
            registries_shutdown(nullptr);
        }
        if (assets_) {
            assets_shutdown(assets_);
        }
        if (engine_.config) {
            config_shutdown();
        }
        if (engine_.cmdline) {
            cmdline_shutdown();
        }
        if (engine_.events) {
            events_shutdown();
        }
        intern_shutdown();
    }

    void engine_start(const std::string &config_json = "{}") {
        ASSERT_TRUE(intern_init());
        engine_.events = events_init();
        ASSERT_NE(engine_.events, nullptr);
        engine_.cmdline = cmdline_init();
        ASSERT_NE(engine_.cmdline, nullptr);
        engine_.host_kind = ENGINE_HOST_CLIENT;
        const char *argv[] = {"holmgar"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_TRUE(test_write_text(dir_.file("config.json"), config_json));
        engine_.config = config_init(&engine_, dir_.file("config.json").c_str());
        ASSERT_NE(engine_.config, nullptr);
    }

    // A file of the test's asset folder "<dir>/assets" (namespace folders below it).
    void write(const std::string &relative, const std::string &text) {
        std::filesystem::path path = std::filesystem::path(dir_.path()) / "assets" / relative;
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(test_write_text(path.string(), text));
    }

    // Starts the asset store over the test's folder, the locale and (when asked) the content registries.
    void content_start(bool registries = true) {
        std::filesystem::create_directories(dir_.path() + "/assets/base");
        log_capture_begin();
        assets_ = assets_init();
        bool loaded = assets_ && assets_folder_load((dir_.path() + "/assets").c_str());
        events_flush();
        locale_ = locale_init();
        if (registries) {
            registries_ = registries_init();
        }
        events_flush();
        std::string log = log_capture_end();
        ASSERT_NE(assets_, nullptr);
        ASSERT_TRUE(loaded);
        ASSERT_NE(locale_, nullptr) << log;
        if (registries) {
            ASSERT_NE(registries_, nullptr) << log;
        }
    }

    std::string config_path() const { return dir_.file("config.json"); }

    engine_t engine_{};
    assets_iface_t *assets_ = nullptr;
    locale_iface_t *locale_ = nullptr;
    registries_t *registries_ = nullptr;
    TempDir dir_;
};

// Parses a model text (freeing it) into a document; the test fails when it is null or not JSON.
inline rapidjson::Document models_parse(char *text) {
    rapidjson::Document document;
    EXPECT_NE(text, nullptr);
    if (text) {
        document.Parse(text);
        EXPECT_FALSE(document.HasParseError()) << text;
        mem_free(text);
    }
    return document;
}
