/*
 * Runs the UI for tests without a real window. start() brings up the engine, an ImGui context and
 * a clock the tests move by hand; ui_start() then installs the UI into graphics_. After that,
 * dispatch() delivers an event and frame() lets the UI act on it. TearDown takes the UI down first
 * and the engine last.
 */
#include "ui_fixture.h"

#include "engine/events.h"
#include "engine/platform/thread.h"
#include "shell/identity.h"
#include "ui/screen.h"
#include "ui/ui_texture.h"

uint64_t UiHeadlessFixture::now_ms_ = 1000000;

void UiHeadlessFixture::SetUp() {
    ClientEngineFixture::SetUp();
    now_ms_ = 1000000;
}

void UiHeadlessFixture::start(const std::string &config_json) {
    engine_start(config_json);
    ASSERT_TRUE(started_);
    client_identity_keys_register();
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640.0f, 360.0f);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char *pixels = nullptr;
    int w = 0;
    int h = 0;
    // Builds the font atlas, which NewFrame needs; the pixels themselves are not used.
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    ASSERT_TRUE(thread_mutex_init(&graphics_.font_mutex));
    ui_screen_clock_set(&UiHeadlessFixture::now);
    ui_texture_backend_t backend{};
    backend.now_ms = &UiHeadlessFixture::now;
    ui_texture_backend_set(&backend);
}

void UiHeadlessFixture::ui_start() {
    ASSERT_TRUE(ui_init(&graphics_));
    ui_started_ = true;
}

void UiHeadlessFixture::frame(void (*fn)(void)) {
    ImGui::NewFrame();
    if (fn) {
        fn();
    } else if (graphics_.ui_draw) {
        graphics_.ui_draw(&graphics_, graphics_.ui_user);
    }
    ImGui::Render();
}

void UiHeadlessFixture::dispatch(const char *type, const void *data, uint64_t size) {
    uint32_t id = events_type_register(type);
    ASSERT_NE(id, EVENTS_TYPE_INVALID);
    ASSERT_TRUE(events_dispatch(id, data, size));
    // Flushed here so that the handlers have run when dispatch returns.
    events_flush();
}

// A change of screen takes two fade periods, so the clock moves twice with a frame after each; by
// then the veil is back at 0.
void UiHeadlessFixture::screen_reach(int32_t kind) {
    ui_screen_replace(kind);
    frame();
    advance(UI_SCREEN_FADE_MS);
    frame();
    advance(UI_SCREEN_FADE_MS);
    frame();
    ASSERT_EQ(ui_screen_current(), kind);
    ASSERT_EQ(ui_screen_veil_get(), 0.0f);
}

void UiHeadlessFixture::TearDown() {
    if (ui_started_) {
        ui_shutdown();
        ui_started_ = false;
    }
    ui_services_set(nullptr);
    ui_screen_clock_set(nullptr);
    ui_texture_backend_set(nullptr);
    if (ImGui::GetCurrentContext()) {
        ImGui::DestroyContext();
    }
    if (started_) {
        thread_mutex_destroy(&graphics_.font_mutex);
    }
    ClientEngineFixture::TearDown();
}
