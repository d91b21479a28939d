// Screens without a window: the fade state machine on a fake clock, generated names and the welcome screen.
#include "ui_fixture.h"

#include "engine/config.h"
#include "engine/platform/mem.h"
#include "ui/screen.h"

#include <imgui_internal.h>

#include <cstring>
#include <set>
#include <string>

namespace {

class ScreenTest : public UiHeadlessFixture {
protected:
    void SetUp() override {
        UiHeadlessFixture::SetUp();
        start();
        ui_start();
        frame();
    }

    void click(float x, float y) {
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
    }

    // Types text over the welcome screen's name field as a player would: a click into the field, Ctrl+A, then
    // the characters. The field lies above the continue button, so the pointer goes up from there until ImGui
    // reports it over the field.
    void welcome_type(const char *text) {
        ImGuiWindow *window = ImGui::FindWindowByName("##screen_welcome");
        ASSERT_NE(window, nullptr);
        const ImGuiID field = window->GetID("##welcome_name");
        float x0, y0, x1, y1;
        ASSERT_TRUE(ui_screen_welcome_continue_rect(&x0, &y0, &x1, &y1));
        ImGuiIO &io = ImGui::GetIO();
        float y = y0 - 1.0f;
        for (; y > 0.0f; y -= 2.0f) {
            io.MousePos = ImVec2((x0 + x1) * 0.5f, y);
            frame();
            if (ImGui::GetCurrentContext()->HoveredId == field) {
                break;
            }
        }
        ASSERT_GT(y, 0.0f) << "the name field was not found above the continue button";
        click((x0 + x1) * 0.5f, y);
        ASSERT_EQ(ImGui::GetCurrentContext()->ActiveId, field);
        io.KeyMap[ImGuiKey_A] = 'a';
        io.KeyCtrl = true;
        io.KeysDown['a'] = true;
        frame();
        io.KeysDown['a'] = false;
        io.KeyCtrl = false;
        io.AddInputCharactersUTF8(text);
        frame();
        frame();
    }
};

} // namespace

TEST_F(ScreenTest, FadeOutSwapsAtHalfTimeAndFadesIn) {
    ui_screen_replace(UI_SCREEN_MENU);
    // The new kind is current at once, while the old screen still draws under a growing veil.
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
    struct _point {
        uint64_t at_ms; // since the replace
        float veil;
    };
    const _point points[] = {{0, 0.0f},   {100, 0.4f},   {249, 0.996f}, {250, 1.0f},
                             {400, 0.4f}, {499, 0.004f}, {500, 0.0f}};
    uint64_t start = now();
    for (const _point &p : points) {
        now_ms_ = start + p.at_ms;
        frame();
        EXPECT_NEAR(ui_screen_veil_get(), p.veil, 1e-3) << p.at_ms << " ms";
        EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
    }
    // Once the fade ended nothing is veiled any more.
    advance(1000);
    frame();
    EXPECT_EQ(ui_screen_veil_get(), 0.0f);
}

TEST_F(ScreenTest, ReplacingWithTheShownScreenDuringFadeOutCancels) {
    ui_screen_replace(UI_SCREEN_MENU);
    frame();
    advance(100);
    ui_screen_replace(UI_SCREEN_LOADING);
    frame();
    EXPECT_EQ(ui_screen_veil_get(), 0.0f);
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_LOADING);
    // The same target twice changes nothing: the running fade goes on.
    ui_screen_replace(UI_SCREEN_MENU);
    advance(100);
    ui_screen_replace(UI_SCREEN_MENU);
    frame();
    EXPECT_NEAR(ui_screen_veil_get(), 0.4f, 1e-3);
}

TEST_F(ScreenTest, ReplacingDuringFadeInRestartsTheWholeFade) {
    ui_screen_replace(UI_SCREEN_MENU);
    frame();
    advance(400); // menu is on top, fading in
    frame();
    ui_screen_replace(UI_SCREEN_MAIN);
    frame();
    EXPECT_EQ(ui_screen_veil_get(), 0.0f); // the menu screen starts fading out from clear
    advance(125);
    frame();
    EXPECT_NEAR(ui_screen_veil_get(), 0.5f, 1e-3);
    advance(125);
    frame();
    EXPECT_NEAR(ui_screen_veil_get(), 1.0f, 1e-3); // main is swapped in under a full veil
    advance(250);
    frame();
    EXPECT_EQ(ui_screen_veil_get(), 0.0f);
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MAIN);
}

TEST_F(ScreenTest, StackRefusesANinthScreen) {
    for (int i = 1; i < 8; ++i) {
        ui_screen_push(UI_SCREEN_MENU);
    }
    log_capture_begin();
    ui_screen_push(UI_SCREEN_MAIN);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Screen stack full; ignoring push"), std::string::npos);
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
    for (int i = 0; i < 10; ++i) {
        ui_screen_pop(); // popping past the bottom does nothing
    }
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_LOADING);
}

TEST_F(ScreenTest, GeneratedNamesComeFromBothTables) {
    struct _case {
        uint8_t bytes[3];
        const char *name;
    };
    const _case cases[] = {
        {{0, 0, 7}, "NeonRunner_07"},
        {{30, 30, 107}, "NeonRunner_07"}, // every byte wraps
        {{29, 29, 99}, "IronZero_99"},
        {{2, 3, 255}, "CyberWraith_55"},
    };
    for (const _case &c : cases) {
        char name[64];
        ui_screen_name_generate(c.bytes, name, sizeof(name));
        EXPECT_STREQ(name, c.name);
    }
    // 900 pairs give names that all differ, and every one fits the 64-byte field.
    std::set<std::string> names;
    for (int p = 0; p < 30; ++p) {
        for (int s = 0; s < 30; ++s) {
            uint8_t bytes[3] = {static_cast<uint8_t>(p), static_cast<uint8_t>(s), 0};
            char name[64];
            ui_screen_name_generate(bytes, name, sizeof(name));
            EXPECT_LT(strlen(name), 40u);
            names.insert(name);
        }
    }
    EXPECT_EQ(names.size(), 900u);
}

TEST_F(ScreenTest, WelcomeKeepsContinueDisabledForABlankNameAndStoresAName) {
    screen_reach(UI_SCREEN_WELCOME);
    std::string generated = ui_screen_welcome_name();
    EXPECT_FALSE(generated.empty());
    float x0, y0, x1, y1;
    ASSERT_TRUE(ui_screen_welcome_continue_rect(&x0, &y0, &x1, &y1));
    auto go = [&] { click((x0 + x1) * 0.5f, (y0 + y1) * 0.5f); };
    welcome_type("   ");
    EXPECT_STREQ(ui_screen_welcome_name(), "   ");
    go();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_WELCOME);
    char *stored = config_string_get("player.name");
    EXPECT_STREQ(stored, "");
    mem_free(stored);

    welcome_type("Ana Lopes");
    go();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
    stored = config_string_get("player.name");
    EXPECT_STREQ(stored, "Ana Lopes");
    mem_free(stored);
}

TEST_F(ScreenTest, ComingBackToWelcomeGeneratesANewName) {
    screen_reach(UI_SCREEN_WELCOME);
    welcome_type("Kept?");
    EXPECT_STREQ(ui_screen_welcome_name(), "Kept?");
    screen_reach(UI_SCREEN_MENU);
    EXPECT_STREQ(ui_screen_welcome_name(), "");
    screen_reach(UI_SCREEN_WELCOME);
    EXPECT_STRNE(ui_screen_welcome_name(), "Kept?");
    EXPECT_NE(ui_screen_welcome_name()[0], '\0');
}
