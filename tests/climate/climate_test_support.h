// Shared pieces of the climate tests: dimension records made from JSON text, and content (blocks, tags,
// climates) loaded from asset files the tests write, through the real asset store and registries set.
#pragma once

#include "world/climate.h"
#include "world/dimension.h"

#include "console/assets.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

// A dimension record over a parsed dimension.json, as the worlds folder hands them out.
class DimensionRecord {
public:
    explicit DimensionRecord(const std::string &json) : document_(json_document_create()) {
        document_->Parse(json.c_str());
        EXPECT_FALSE(document_->HasParseError()) << json;
        entry_.root = document_.get();
        if (document_->IsObject()) {
            entry_.definition = string_member("definition");
            entry_.physics = member("physics");
            entry_.ambience = member("ambience");
        }
    }
    const dimension_entry_t *get() const { return &entry_; }

private:
    struct _deleter {
        void operator()(json_document_t *document) const { json_document_destroy(document); }
    };
    const json_value_t *member(const char *key) const {
        auto it = document_->FindMember(key);
        return it != document_->MemberEnd() ? &it->value : nullptr;
    }
    const char *string_member(const char *key) const {
        const json_value_t *value = member(key);
        return value && value->IsString() ? value->GetString() : nullptr;
    }

    std::unique_ptr<json_document_t, _deleter> document_;
    dimension_entry_t entry_{};
};

// Resets every process-wide table of the dimension records and the climate state.
inline void climate_test_reset_state() {
    dimension_empty_reset();
    climate_weather_salt_set(nullptr);
    for (uint32_t d = 0; d < DIMENSION_MAX; ++d) {
        climate_atmosphere_set(d, nullptr);
        climate_wind_override_set(d, nullptr);
        climate_weather_config_set(d, 0);
    }
}

// Interned strings, the event bus, the asset store and the registries set over the test's own asset folder.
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
        climate_test_reset_state();
        registries_shutdown(nullptr);
        assets_shutdown(assets_);
        events_shutdown();
        intern_shutdown();
    }

    // Writes an asset file (path relative to the asset folder, folders made as needed).
    void write(const std::string &relative, const std::string &text) {
        std::filesystem::path path = std::filesystem::path(dir_.path()) / relative;
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(test_write_text(path.string(), text));
    }
    // Loads the folder and starts the registries set, which reads every definition kind.
    void start() {
        log_capture_begin();
        EXPECT_TRUE(assets_folder_load(dir_.path().c_str()));
        events_flush();
        EXPECT_NE(registries_init(), nullptr);
        events_flush();
        log_capture_end();
    }

private:
    assets_iface_t *assets_ = nullptr;
    TempDir dir_;
};
