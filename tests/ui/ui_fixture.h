// Fixture of the UI tests that need no window: the engine services of the client tests, the identity keys,
// a headless Dear ImGui context of 640 × 360 with the built-in font, and a stand-in graphics object (the UI
// only installs its callback into it and hands it font settings). Frames run _ui_draw between ImGui's frame
// begin and end; the screens' and the texture cache's clocks are the fixture's fake clock.
#pragma once

#include "client_test_support.h"

#include "client/graphics.h"
#include "ui/ui.h"

#include <imgui.h>

#include <string>
#include <vector>

class UiHeadlessFixture : public ClientEngineFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the engine services (configuration text as given) and the ImGui context; not the UI.
    void start(const std::string &config_json = "{}");
    // ui_init on the stand-in graphics object.
    void ui_start();
    // One ImGui frame around fn (null: the UI's own callback).
    void frame(void (*fn)(void) = nullptr);
    // Dispatches an event and waits until the bus has delivered it.
    void dispatch(const char *type, const void *data, uint64_t size);
    // Moves the fake clock.
    static void advance(uint64_t ms) { now_ms_ += ms; }
    static uint64_t now() { return now_ms_; }
    // Brings the UI to the screen (through a replace and a completed fade).
    void screen_reach(int32_t kind);

    graphics_t graphics_{};
    bool ui_started_ = false;
    static uint64_t now_ms_;
};
