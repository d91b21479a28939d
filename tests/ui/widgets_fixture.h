// Widgets drawn headless: the UI booted with the window wiring (so the program's widget types are registered),
// one window with a Lua side and an empty model (handle WidgetsFixture::WINDOW), widget elements parsed by the
// test and drawn in an ImGui window at the top-left of the screen, and a mouse the test moves between frames.
#pragma once

#include "windows_fixture.h"

#include "engine/json_alloc.h"
#include "ui/ui_draw.h"
#include "ui/widget.h"

#include <imgui.h>

#include <string>

class WidgetsFixture : public WindowsFixture {
protected:
    static constexpr uint64_t WINDOW = 7001;

    void SetUp() override {
        WindowsFixture::SetUp();
        widgets_ = nullptr;
        count_ = 0;
    }
    void TearDown() override {
        release();
        WindowsFixture::TearDown();
    }

    // Boots the UI and opens the window's Lua side with the model given as JSON and, when given, a window script
    // (the body of the table it returns).
    void open(const std::string &model_json = "{}", const std::string &script = "") {
        if (!script.empty()) {
            asset_write("base/ui/widgets.lua", "return {" + script + "}");
        }
        boot();
        ui_lua_window_open(WINDOW, nullptr, script.empty() ? nullptr : "base:ui/widgets");
        ui_lua_model_set_json(WINDOW, model_json.c_str());
    }
    // Parses a components array (replacing what was parsed before).
    void parse(const std::string &components) {
        release();
        json_document_t doc = json_document_make();
        doc.Parse(components.c_str());
        ASSERT_FALSE(doc.HasParseError()) << components;
        widgets_ = ui_widgets_parse(&doc, &count_);
    }
    void release() {
        ui_widgets_free(widgets_, count_);
        widgets_ = nullptr;
        count_ = 0;
    }
    // One frame drawing the parsed widgets; last_min/last_max hold the last item's rectangle of each widget.
    void draw() { frame(&WidgetsFixture::_draw); }
    static void _draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(640, 360));
        ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        for (uint64_t i = 0; i < count_ && i < 16; ++i) {
            ui_widget_render(&widgets_[i], WINDOW);
            last_min[i] = ImGui::GetItemRectMin();
            last_max[i] = ImGui::GetItemRectMax();
        }
        ImGui::End();
    }
    static ImVec2 centre(uint64_t i) {
        return ImVec2((last_min[i].x + last_max[i].x) * 0.5f, (last_min[i].y + last_max[i].y) * 0.5f);
    }

    // The mouse for the next frame.
    static void mouse(float x, float y, bool left = false, bool right = false) {
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = left;
        io.MouseDown[1] = right;
    }
    // A click: pressed in one frame, released in the next, then one idle frame.
    void click(ImVec2 at, bool right = false) {
        mouse(at.x, at.y);
        draw();
        mouse(at.x, at.y, !right, right);
        draw();
        mouse(at.x, at.y);
        draw();
    }

    static std::string model(const char *path) { return text(WINDOW, path); }

    static inline ui_widget_t *widgets_ = nullptr;
    static inline uint64_t count_ = 0;
    static inline ImVec2 last_min[16];
    static inline ImVec2 last_max[16];
};
