// Shared pieces of the climate tests: dimension records made from JSON text, and content (blocks, tags,
// climates) loaded from asset files the tests write, through the real asset store and registries set.
#pragma once

#include "world/climate.h"
#include "world/dimension.h"

#include "support/content_fixture.h"

#include <gtest/gtest.h>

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

// The content fixture over the test's own asset folder, resetting the climate state before it stops.
class ClimateFixture : public ContentFixture {
protected:
    void TearDown() override {
        climate_test_reset_state();
        ContentFixture::TearDown();
    }

    // Loads the folder and starts the registries set, which reads every definition kind.
    void start() { start_captured({folder()}); }
};
