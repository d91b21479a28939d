// The game's own windows, drawn under Xvfb and lavapipe with the client's assets, as a player meets them: the main
// menu with its local worlds, the settings, and the server browser listing a real server found by discovery on
// loopback with the icon a loopback HTTP server hands out. Each picture goes to build/test-output/ for a person
// to look at; the checks read the windows' models and compare the regions the windows must change.
#include "graphics_fixture.h"

#include "console/assets.h"
#include "console/console.h"
#include "console/console_session.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/net/channels.h"
#include "net/client.h"
#include "shell/client_bindings.h"
#include "shell/identity.h"
#include "support/server_child.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_lua.h"
#include "ui/window.h"
#include "world/worlds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// An HTTP/1.0 server on 127.0.0.1 that answers every request with one PNG.
class IconServer {
public:
    explicit IconServer(std::vector<uint8_t> png) : png_(std::move(png)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~IconServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/icon.png"; }
    int hits() const { return hits_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<size_t>(n));
            }
            ++hits_;
            std::string out =
                "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(png_.size()) +
                "\r\nConnection: close\r\n\r\n";
            out.append(png_.begin(), png_.end());
            size_t sent = 0;
            while (sent < out.size()) {
                ssize_t n = send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            close(client);
        }
    }

    std::vector<uint8_t> png_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> hits_{0};
};

// A 48 × 48 icon: a green field with an orange square, so that it is told apart from the window behind it.
std::vector<uint8_t> icon_png() {
    std::vector<uint8_t> rgba(48 * 48 * 4);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            uint8_t *p = &rgba[(y * 48 + x) * 4];
            const bool inner = x >= 14 && x < 34 && y >= 14 && y < 34;
            p[0] = inner ? 250 : 40;
            p[1] = inner ? 140 : 170;
            p[2] = inner ? 20 : 70;
            p[3] = 255;
        }
    }
    return client_png_encode_rgba(rgba.data(), 48, 48);
}

class GameWindowsTest : public GraphicsFixture {
protected:
    void TearDown() override {
        if (session_) {
            console_session_destroy(session_);
        }
        ui_shutdown();
        client_bindings_shutdown();
        if (network_) {
            client_network_destroy(network_);
        }
        if (channels_) {
            net_channels_shutdown();
        }
        console_shutdown();
        ui_lua_hooks_set(nullptr);
        ui_services_set(nullptr);
        if (locale_) {
            locale_shutdown(locale_);
        }
        worlds_shutdown();
        if (server_.alive()) {
            server_.send_signal(SIGTERM);
            server_.wait_exit();
        }
        GraphicsFixture::TearDown();
    }

    // The client as the program brings its menu up: its own assets, the player's name, the language, the consoles,
    // the local worlds, the client's script functions over a network session and the UI, at the main menu.
    void menu_start() {
        std::filesystem::copy(test_source_path("assets"), folder() + "/assets",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        graphics_start();
        client_identity_keys_register();
        config_string_set("player.name", "Tester");
        locale_ = locale_init();
        ASSERT_NE(locale_, nullptr);
        ASSERT_NE(console_init(), nullptr);
        ASSERT_TRUE(worlds_init(nullptr, 0));
        channels_ = net_channels_init();
        ASSERT_TRUE(channels_);
        network_ = client_network_create();
        ASSERT_NE(network_, nullptr);
        ASSERT_TRUE(client_bindings_register(network_));
        ui_windows_install();
        ASSERT_TRUE(ui_init(g));
        assets_finished_event_t finished{};
        events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
        events_dispatch(events_type_register("app:init"), nullptr, 0); // registers the UI commands
        events_flush();
        ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
        session_ = console_session_create("console");
        ASSERT_NE(session_, nullptr);
    }

    // The open window of a definition, or 0.
    static uint64_t window_of(const char *key) {
        uint64_t handles[16];
        const uint64_t n = ui_window_list(handles, 16);
        for (uint64_t i = 0; i < n; ++i) {
            const ui_window_t *window = ui_window_find(handles[i]);
            if (window && strcmp(window->key, key) == 0) {
                return handles[i];
            }
        }
        return 0;
    }

    static std::string text(uint64_t window, const char *path) {
        char out[256] = "";
        ui_lua_bind_string(window, path, out, sizeof(out));
        return out;
    }

    // Mean brightness of a rectangle.
    static double mean(const shot_t &s, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
        double sum = 0;
        uint64_t n = 0;
        for (uint32_t y = y0; y < y1; ++y) {
            for (uint32_t x = x0; x < x1; ++x) {
                const uint8_t *p = s.pixel(x, y);
                sum += p[0] + p[1] + p[2];
                ++n;
            }
        }
        return n ? sum / static_cast<double>(n) : 0.0;
    }

    // Pixels of the icon's orange square anywhere in the picture.
    static uint32_t orange(const shot_t &s) {
        uint32_t n = 0;
        for (uint32_t y = 0; y < s.height; ++y) {
            for (uint32_t x = 0; x < s.width; ++x) {
                const uint8_t *p = s.pixel(x, y);
                n += p[0] > 220 && p[1] > 110 && p[1] < 170 && p[2] < 60;
            }
        }
        return n;
    }

    locale_iface_t *locale_ = nullptr;
    console_session_t *session_ = nullptr;
    client_network_t *network_ = nullptr;
    bool channels_ = false;
    ServerChild server_;
};

TEST_F(GameWindowsTest, TheMenuListsTheWorldsAndOpensTheSettingsAndTheServersOnTheNetwork) {
    menu_start();
    // Two local worlds, made as the menu's own form makes them.
    ASSERT_TRUE(console_session_execute(session_, "LocalWorlds.create('Northern Reach', 42)\n"
                                                  "LocalWorlds.create('Amber Coast', 7)"));
    ASSERT_TRUE(frames_until([] { return worlds_list() && worlds_list()[0] && worlds_list()[1]; }));
    // The menu reads the list when it opens: a new screen sync opens it again.
    ui_window_close_all();
    ui_window_screen_sync("menu");
    uint64_t menu = 0;
    ASSERT_TRUE(frames_until([&] { return (menu = window_of("base:ui/main_menu")) != 0; }));
    frames(3);
    EXPECT_EQ(ui_lua_bind_length(menu, "$.worlds"), 0u) << "the worlds stay out of the model";
    shot_t shown = shot("game_windows_main_menu.png");
    ASSERT_EQ(shown.width, 640u);

    // The settings over the menu: the model's tabs, the first one shown.
    const uint64_t settings = ui_window_open("base:ui/settings_window");
    ASSERT_NE(settings, 0u);
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_length(settings, "$.tabs") >= 3; }));
    EXPECT_EQ(text(settings, "$.tabs[1].label"), "General");
    EXPECT_EQ(text(settings, "$.tabs[2].label"), "Graphics");
    frames(3);
    shot_t with_settings = shot("game_windows_settings.png");
    EXPECT_GT(std::abs(mean(with_settings, 100, 40, 540, 320) - mean(shown, 100, 40, 540, 320)), 4.0);
    ui_window_close(settings);
    ui_window_close(menu);

    // A real server on loopback that answers discovery and names its icon on a loopback HTTP server.
    IconServer icons(icon_png());
    TempDir server_dir;
    const uint16_t port = server_free_port();
    ASSERT_TRUE(server_.start(server_dir.path(),
                              {"--logs-dir", server_dir.file("logs"), "--no-console", "--no-config", "--server.port",
                               std::to_string(port), "--server.discoverable=true", "--server.name", "Loopback world",
                               "--server.description", "A world on this machine", "--server.icon", icons.url()}));
    ASSERT_TRUE(server_.wait_file_text(server_dir.file("logs"), "Server ready")) << server_.err();
    client_network_discovery_target_set(network_, "127.0.0.1", port);
    const uint64_t browser = ui_window_open("base:ui/server_browser");
    ASSERT_NE(browser, 0u);
    ASSERT_TRUE(frames_until(
        [&] {
            uint8_t online = 0;
            return ui_lua_bind_bool(browser, "$.servers[1].online", &online) && online &&
                   !text(browser, "$.servers[1].icon").empty();
        },
        3000))
        << text(browser, "$.servers[1].name");
    EXPECT_EQ(text(browser, "$.servers[1].name"), "Loopback world");
    EXPECT_EQ(text(browser, "$.servers[1].address"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(icons.hits(), 1);
    frames(3);
    shot_t listed = shot("game_windows_server_browser.png");
    EXPECT_GT(orange(listed), 100u) << "the server's icon is drawn";
}

} // namespace
