// The settings window's MSAA choices in the client as the program starts its UI (the shell's own start of it) on
// the real graphics object under Xvfb and lavapipe: after "Off" they list every sample count the device supports,
// not "Off" alone.
#include "graphics_fixture.h"

#include "client/graphics.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "render/msaa.h"
#include "shell/modules.h"
#include "ui/ui.h"
#include "ui/ui_console.h"
#include "ui/ui_lua.h"
#include "ui/ui_models.h"

#include <string>
#include <vector>

namespace {

class ProgramSettings : public GraphicsFixture {
protected:
    void TearDown() override {
        if (ui_started_) {
            shell_modules_get()->ui_shutdown();
        }
        ui_console_host_set(nullptr);
        ui_models_host_set(nullptr);
        ui_lua_hooks_set(nullptr);
        ui_services_set(nullptr);
        GraphicsFixture::TearDown();
    }

    // The option values of the control of a configuration key in the settings model; empty when it has none.
    static std::vector<std::string> options_of(const json_document_t &model, const char *key) {
        std::vector<std::string> values;
        for (const auto &tab : model["tabs"].GetArray()) {
            for (const auto &section : tab["sections"].GetArray()) {
                if (!section.HasMember("entries")) {
                    continue;
                }
                for (const auto &entry : section["entries"].GetArray()) {
                    if (std::string(entry["key"].GetString()) == key && entry.HasMember("options")) {
                        for (const auto &option : entry["options"].GetArray()) {
                            values.emplace_back(option["value"].GetString());
                        }
                    }
                }
            }
        }
        return values;
    }

    bool ui_started_ = false;
};

TEST_F(ProgramSettings, TheMsaaChoicesListTheSampleCountsTheDeviceSupports) {
    graphics_start();
    ASSERT_FALSE(HasFatalFailure());
    ui_started_ = shell_modules_get()->ui_init(g);
    ASSERT_TRUE(ui_started_);

    const uint32_t supported = r_msaa_max_supported(graphics_vk_get(g));
    EXPECT_GE(supported, 4u) << "lavapipe multisamples";
    std::vector<std::string> expected = {"0"};
    for (uint32_t count : {2u, 4u, 8u}) {
        if (count <= supported) {
            expected.push_back(std::to_string(count));
        }
    }

    char *text = ui_models_settings_json_alloc();
    ASSERT_NE(text, nullptr);
    json_document_t model = json_document_make();
    model.Parse(text);
    mem_free(text);
    ASSERT_FALSE(model.HasParseError());
    EXPECT_EQ(options_of(model, "graphics.msaa"), expected);
}

} // namespace
