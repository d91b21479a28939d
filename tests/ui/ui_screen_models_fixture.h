// Shared scaffolding of the HUD, look-at tooltip and shape picker tests: the engine services those models read
// (interned strings, event bus, command line, configuration, asset store over the test's own folder, locale and
// the content registries), started per test, and a parser for the JSON texts the models push.
#pragma once

#include "console/assets.h"
#include "console/locale.h"
#include "content/registries.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "world/dimension.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include "rapidjson/document.h"

#include <filesystem>
#include <string>
#include <vector>

class ScreenModelsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        engine_.events = events_init();
        ASSERT_NE(engine_.events, nullptr);
        engine_.cmdline = cmdline_init();
        ASSERT_NE(engine_.cmdline, nullptr);
        engine_.host_kind = ENGINE_HOST_CLIENT;
        const char *argv[] = {"holmgar"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_TRUE(test_write_text(dir_.file("config.json"), "{}"));
        engine_.config = config_init(&engine_, dir_.file("config.json").c_str());
        ASSERT_NE(engine_.config, nullptr);
    }

    void TearDown() override {
        dimension_empty_set(0, 0);
        if (locale_) {
            locale_shutdown(locale_);
        }
        if (registries_) {
            registries_shutdown(nullptr);
        }
        if (assets_) {
            assets_shutdown(assets_);
        }
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
    }

    // A file of the test's asset folder (namespace folders below it: "t/blocks/stone.json").
    void write(const std::string &relative, const std::string &text) {
        std::filesystem::path path = std::filesystem::path(dir_.path()) / "assets" / relative;
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(test_write_text(path.string(), text));
    }

    // Starts the asset store over the folder written so far, the locale and the content registries.
    void content_start() {
        std::filesystem::create_directories(dir_.path() + "/assets/base");
        log_capture_begin();
        assets_ = assets_init();
        const bool loaded = assets_ && assets_folder_load((dir_.path() + "/assets").c_str());
        events_flush();
        locale_ = locale_init();
        registries_ = registries_init();
        events_flush();
        const std::string log = log_capture_end();
        ASSERT_NE(assets_, nullptr);
        ASSERT_TRUE(loaded);
        ASSERT_NE(locale_, nullptr) << log;
        ASSERT_NE(registries_, nullptr) << log;
    }

    // Parses a model text; the test fails when it is not a JSON object.
    static rapidjson::Document parse(const std::string &text) {
        rapidjson::Document document;
        document.Parse(text.c_str());
        EXPECT_FALSE(document.HasParseError()) << text;
        EXPECT_TRUE(document.IsObject()) << text;
        return document;
    }

    // The member names of an object, in order.
    static std::vector<std::string> keys(const rapidjson::Value &object) {
        std::vector<std::string> names;
        for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
            names.emplace_back(it->name.GetString());
        }
        return names;
    }

    engine_t engine_{};
    assets_iface_t *assets_ = nullptr;
    locale_iface_t *locale_ = nullptr;
    registries_t *registries_ = nullptr;
    TempDir dir_;
};
