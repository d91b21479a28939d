// The real UI over the menu under Xvfb and lavapipe, as the client program brings it up: its own assets (copied into
// the test's folder, where a test may add its own first), a named player, the locale, the console and its UI
// commands, the window manager. Tests that draw the UI derive from it.
#pragma once

#include "graphics_fixture.h"

#include "console/assets.h"
#include "console/console.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/events.h"
#include "shell/gui_bindings.h"
#include "shell/identity.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_lua.h"
#include "ui/window.h"

#include <filesystem>

class UiMenuFixture : public GraphicsFixture {
protected:
    void TearDown() override {
        ui_shutdown();
        console_shutdown();
        ui_lua_hooks_set(nullptr);
        ui_services_set(nullptr);
        if (locale_) {
            locale_shutdown(locale_);
        }
        GraphicsFixture::TearDown();
    }

    // Up to the menu screen, its fade done (with the client's script functions when asked).
    void menu_start(bool script_functions = false) {
        std::filesystem::copy(test_source_path("assets"), folder() + "/assets",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        graphics_start();
        client_identity_keys_register();
        config_string_set("player.name", "Tester");
        locale_ = locale_init();
        ASSERT_NE(locale_, nullptr);
        ASSERT_NE(console_init(), nullptr);
        if (script_functions) {
            ASSERT_TRUE(gui_bindings_register());
        }
        ui_windows_install();
        ASSERT_TRUE(ui_init(g));
        assets_finished_event_t finished{};
        events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
        events_dispatch(events_type_register("app:init"), nullptr, 0); // registers the UI commands
        events_flush();
        ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
    }

    locale_iface_t *locale_ = nullptr;
};
