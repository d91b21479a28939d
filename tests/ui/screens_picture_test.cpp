// The windowed client's first start under Xvfb and lavapipe, with the client's own assets: the splash with its
// progress bar, the welcome screen asking for a name, and the menu backdrop after the cross-fade. Each screen
// is written to build/test-output/<program>/ for a person to look at, and checked at a few pixels.
#include "graphics_fixture.h"

#include "client/window.h"
#include "console/assets.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/platform/mem.h"
#include "shell/identity.h"
#include "ui/screen.h"
#include "ui/ui.h"

#include <SDL.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class ScreensPictureTest : public GraphicsFixture {
protected:
    void TearDown() override {
        ui_shutdown();
        if (locale_) {
            locale_shutdown(locale_);
        }
        GraphicsFixture::TearDown();
    }

    void click(float x, float y) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(g->window->sdl);
        e.motion.x = static_cast<int>(x);
        e.motion.y = static_cast<int>(y);
        event_push(e);
        frames(2);
        SDL_Event down{};
        down.type = SDL_MOUSEBUTTONDOWN;
        down.button.windowID = e.motion.windowID;
        down.button.button = SDL_BUTTON_LEFT;
        down.button.state = SDL_PRESSED;
        down.button.clicks = 1;
        down.button.x = e.motion.x;
        down.button.y = e.motion.y;
        event_push(down);
        frames(2);
        SDL_Event up = down;
        up.type = SDL_MOUSEBUTTONUP;
        up.button.state = SDL_RELEASED;
        event_push(up);
        frames(2);
    }

    locale_iface_t *locale_ = nullptr;
};

bool _near(const uint8_t *p, int r, int g, int b, int tolerance) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

} // namespace

TEST_F(ScreensPictureTest, FirstStartShowsSplashAsksForANameAndReachesTheMenu) {
    // The client's own asset folder, as the program finds it in its working folder.
    std::filesystem::copy(test_source_path("assets"), folder() + "/assets",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    graphics_start();
    client_identity_keys_register();
    locale_ = locale_init();
    ASSERT_NE(locale_, nullptr);
    ASSERT_TRUE(ui_init(g));

    // Loading: the splash read from its file, the bar at 60 %.
    _ui_mailbox_push(UI_MSG_LOADING, 0, "Loading 6/10: base:ui/theme", 0.6f, 0.0f);
    frames(3);
    shot_t loading = shot("ui_loading.png");
    ASSERT_EQ(loading.width, 640u);
    ASSERT_EQ(loading.height, 360u);
    // Inside the filled part of the bar (from 33.5 % of the width, 60 % of 33 %), and past its end.
    const uint8_t *bar = loading.pixel(static_cast<uint32_t>(640 * (0.335 + 0.33 * 0.3)), 313);
    EXPECT_TRUE(_near(bar, 0x5A, 0xD2, 0xFF, 40)) << int(bar[0]) << "," << int(bar[1]) << "," << int(bar[2]);
    const uint8_t *past = loading.pixel(static_cast<uint32_t>(640 * (0.335 + 0.33 * 0.8)), 313);
    EXPECT_FALSE(_near(past, 0x5A, 0xD2, 0xFF, 40));
    const uint8_t *sky = loading.pixel(320, 10); // the splash, not black
    EXPECT_GT(sky[0] + sky[1] + sky[2], 20);

    // The assets are loaded and the application is up: a player without a name is welcomed.
    assets_finished_event_t finished{};
    events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
    events_dispatch(events_type_register("app:init"), nullptr, 0);
    events_flush();
    ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_WELCOME; }));
    ASSERT_TRUE(frames_until([] { return !ui_screen_fading() && g_ui.asset_generation > 0; }));
    frames(3); // the theme's fonts are in the atlas
    shot_t welcome = shot("ui_welcome.png");
    float x0, y0, x1, y1;
    ASSERT_TRUE(ui_screen_welcome_continue_rect(&x0, &y0, &x1, &y1));
    EXPECT_GT(x1 - x0, 400.0f);
    std::string generated = ui_screen_welcome_name();
    EXPECT_FALSE(generated.empty());

    // Continue stores the name and cross-fades to the menu.
    click((x0 + x1) * 0.5f, (y0 + y1) * 0.5f);
    char *stored = config_string_get("player.name");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(stored), generated);
    mem_free(stored);
    ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
    frames(3);
    shot_t menu = shot("ui_menu.png");
    // The backdrop's sky at the top, its ridges at the bottom, and no veil left.
    const uint8_t *top = menu.pixel(320, 5);
    EXPECT_TRUE(_near(top, 28, 30, 64, 30)) << int(top[0]) << "," << int(top[1]) << "," << int(top[2]);
    const uint8_t *low = menu.pixel(320, 355);
    EXPECT_LT(low[0] + low[1] + low[2], 200);
    EXPECT_GT(low[0] + low[1] + low[2], 10);
}
