// The game's own windows, drawn under Xvfb and lavapipe with the client's assets, as a player meets them: the main
// menu with its local worlds, the settings, and the server browser listing a real server found by discovery on
// loopback with the icon a loopback HTTP server hands out; then, in a world of the real server with the content
// plug-in, the HUD with the hotbar, the look-at tooltip with what the server measured, the chat with a line from
// a second player (the client program itself, joining beside this one), a chest window, the item browser and
// the item information of a log. Each picture goes to build/test-output/<program>/ for a person to look at; the checks
// read the windows' models and compare the regions the windows must change.
#include "graphics_fixture.h"
#include "render_session_fixture.h"

#include "client/imgui_layer.h"
#include "client/input.h"
#include "console/assets.h"
#include "console/console.h"
#include "console/console_session.h"
#include "console/locale.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/net/channels.h"
#include "net/client.h"
#include "render/lookat.h"
#include "render/r_preview.h"
#include "shell/client_bindings.h"
#include "shell/identity.h"
#include "shell/launcher.h"
#include "support/child_process.h"
#include "support/server_child.h"
#include "ui/screen.h"
#include "ui/ui.h"
#include "ui/ui_chat.h"
#include "ui/ui_item_slot.h"
#include "ui/ui_lua.h"
#include "ui/ui_theme.h"
#include "ui/window.h"
#include "world/cell.h"
#include "world/chunk_store.h"
#include "world/worlds.h"

#include <imgui.h>
#include <imgui_internal.h>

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

// The open window of a definition, or 0.
uint64_t window_of(const char *key) {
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

std::string model_text(uint64_t window, const char *path) {
    char out[256] = "";
    ui_lua_bind_string(window, path, out, sizeof(out));
    return out;
}

// Mean brightness of a rectangle.
double mean(const shot_t &s, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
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
uint32_t orange(const shot_t &s) {
    uint32_t n = 0;
    for (uint32_t y = 0; y < s.height; ++y) {
        for (uint32_t x = 0; x < s.width; ++x) {
            const uint8_t *p = s.pixel(x, y);
            n += p[0] > 220 && p[1] > 110 && p[1] < 170 && p[2] < 60;
        }
    }
    return n;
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
        client_identity_keys_register();
        config_string_set("player.name", "alice");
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
    // The session's worker makes them; the list is read under the lock that worker writes it under.
    ASSERT_TRUE(frames_until([] {
        client_bindings_worlds_lock();
        world_entry_t **list = worlds_list();
        const bool both = list && list[0] && list[1];
        client_bindings_worlds_unlock();
        return both;
    }));
    // The menu reads the list when it opens: a new screen sync closes it and opens it again.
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
    EXPECT_EQ(model_text(settings, "$.tabs[1].label"), "General");
    EXPECT_EQ(model_text(settings, "$.tabs[2].label"), "Graphics");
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
                   !model_text(browser, "$.servers[1].icon").empty();
        },
        3000))
        << model_text(browser, "$.servers[1].name");
    EXPECT_EQ(model_text(browser, "$.servers[1].name"), "Loopback world");
    EXPECT_EQ(model_text(browser, "$.servers[1].address"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(icons.hits(), 1);
    frames(3);
    shot_t listed = shot("game_windows_server_browser.png");
    EXPECT_GT(orange(listed), 100u) << "the server's icon is drawn";
}

// A client without a server program beside it: the menu's Play and Create cannot start the world, and the dialog
// says why (the launcher's reason), where the player clicked. The menu with the dialog is written to
// build/test-output/<program>/game_windows_launch_failed.png.
TEST_F(GameWindowsTest, PlayAndCreateThatCannotStartTellTheReasonInTheDialog) {
    menu_start();
    const std::string missing = folder() + "/no-server";
    launcher_test_program_set(missing.c_str());
    struct program_restore_t {
        ~program_restore_t() { launcher_test_program_set(nullptr); }
    } restore; // also after a failed assertion: later tests find the real server program again
    ASSERT_TRUE(console_session_execute(session_, "LocalWorlds.create('Lone Isle', 5)"));
    ASSERT_TRUE(frames_until([] {
        client_bindings_worlds_lock();
        world_entry_t **list = worlds_list();
        const bool made = list && list[0];
        client_bindings_worlds_unlock();
        return made;
    }));
    ui_window_screen_sync("menu");
    ASSERT_TRUE(frames_until([] { return window_of("base:ui/main_menu") != 0; }));
    frames(3);
    const auto mouse = [&](uint32_t type, int x, int y) {
        SDL_Event e{};
        e.type = type;
        if (type == SDL_MOUSEMOTION) {
            e.motion.windowID = SDL_GetWindowID(g->window->sdl);
            e.motion.x = x;
            e.motion.y = y;
        } else {
            e.button.windowID = SDL_GetWindowID(g->window->sdl);
            e.button.button = SDL_BUTTON_LEFT;
            e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            e.button.x = x;
            e.button.y = y;
        }
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        frames(1);
    };
    const auto click = [&](int x, int y) {
        mouse(SDL_MOUSEMOTION, x, y);
        mouse(SDL_MOUSEBUTTONDOWN, x, y);
        mouse(SDL_MOUSEBUTTONUP, x, y);
    };
    const std::string reason = "Server executable not found or not executable at " + missing;

    // Play beside the one world (the menu is centred and its layout fixed).
    click(430, 147);
    ASSERT_TRUE(frames_until([] { return g_ui.alert_open != 0; }, 30)) << "no dialog after Play";
    EXPECT_NE(std::string(g_ui.alert_text).find("Cannot launch singleplayer world '"), std::string::npos)
        << g_ui.alert_text;
    EXPECT_NE(std::string(g_ui.alert_text).find(reason), std::string::npos) << g_ui.alert_text;
    frames(3);
    shot("game_windows_launch_failed.png");
    g_ui.alert_open = 0;
    frames(2);

    // Create with a new name: the world is made, and its start fails the same way, told the same way.
    click(265, 217);
    for (const char *text : {"f", "r", "e", "s", "h"}) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = SDL_GetWindowID(g->window->sdl);
        snprintf(e.text.text, sizeof(e.text.text), "%s", text);
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    frames(2);
    click(436, 218);
    ASSERT_TRUE(frames_until([] { return g_ui.alert_open != 0; }, 30)) << "no dialog after Create";
    EXPECT_NE(std::string(g_ui.alert_text).find("Cannot launch singleplayer world 'fresh"), std::string::npos)
        << g_ui.alert_text;
    EXPECT_NE(std::string(g_ui.alert_text).find(reason), std::string::npos) << g_ui.alert_text;
}

// The renderer's block and item icons for the UI's item slots, as the program offers them.
void *block_preview(uint32_t block, uint8_t shape) {
    return block > 0xFFFF ? nullptr : renderer_block_preview_shaped(static_cast<uint16_t>(block), shape, nullptr);
}

void *item_preview(const char *item) {
    const uint16_t id = item ? items_id_get(item) : 0;
    return id ? renderer_item_preview(id, nullptr) : nullptr;
}

// What the renderer reads of the UI, and the look-at tracker it drives, as the program wires them.
const renderer_ui_view_t k_ui_view = {
    .screen_current = ui_screen_current,
    .menu_mode_active = ui_menu_mode_active,
    .menu_mode_exit = ui_menu_mode_exit,
    .game_pointer_active = ui_game_pointer_active,
    .game_pointer_move = ui_game_pointer_move,
    .lookat_init = lookat_init,
    .lookat_shutdown = lookat_shutdown,
    .lookat_update = lookat_update,
    .lookat_clear = lookat_clear,
    .window_open = nullptr,
};

// A world of the real server, joined by a client with the whole UI on top, as the program runs it.
class GameWindowsInWorld : public RenderSessionFixture {
protected:
    void TearDown() override {
        if (session_) {
            console_session_destroy(session_);
        }
        if (bob_.alive()) {
            bob_.send_signal(SIGTERM);
            bob_.wait_exit();
        }
        ui_shutdown();
        ui_item_previews_set(nullptr);
        client_bindings_shutdown();
        ui_lua_hooks_set(nullptr);
        ui_services_set(nullptr);
        RenderSessionFixture::TearDown();
        renderer_ui_view_set(nullptr);
    }

    // The server, with the joining player as operator, and the client with its own assets and the UI, at the
    // menu.
    void start() {
        server_args_ = {"--op", "alice"};
        server_start();
        ASSERT_FALSE(HasFatalFailure());
        std::filesystem::copy(test_source_path("assets"), client_dir_.file("assets"),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        render_distance_ = "1";
        msaa_ = "0";
        bloom_ = "0";
        renderer_ui_view_set(&k_ui_view);
        client_start();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(client_bindings_register(network_));
        client_identity_keys_register();
        config_string_set("player.name", "alice");
        const ui_item_previews_t previews{block_preview, item_preview};
        ui_item_previews_set(&previews);
        ui_windows_install();
        ASSERT_TRUE(ui_init(g_));
        assets_finished_event_t finished{};
        events_dispatch(events_type_register("assets:load_finished"), &finished, sizeof(finished));
        events_dispatch(events_type_register("app:init"), nullptr, 0);
        events_flush();
        ASSERT_TRUE(frames_until([] { return ui_screen_current() == UI_SCREEN_MENU && !ui_screen_fading(); }));
        session_ = console_session_create("console");
        ASSERT_NE(session_, nullptr);
    }

    // Joins and waits for the world screen with the terrain around the player drawn.
    void enter() {
        join(1);
        ASSERT_TRUE(frames_until([] {
            return renderer_session_active() && !renderer_waiting_for_terrain() &&
                   ui_screen_current() == UI_SCREEN_MAIN && !ui_screen_fading();
        })) << client_log();
    }

    // Runs a chunk in the player's console session and waits until the predicate holds.
    bool run_until(const std::string &code, const std::function<bool()> &done) {
        return console_session_execute(session_, code.c_str()) && frames_until(done, 60000);
    }

    // A frame with the UI, saved by the screenshot service, copied to build/test-output/<program>/ and read back.
    shot_t ui_shot(const std::string &output) {
        shot_t out;
        char name[64] = "";
        char error[128] = "";
        EXPECT_TRUE(screenshot_take(false, false, name, sizeof(name), error, sizeof(error))) << error;
        if (client_screenshot_read(g_, name, &out.rgba, &out.width, &out.height)) {
            std::filesystem::copy_file(name, test_output_path(output),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        EXPECT_FALSE(out.rgba.empty()) << output;
        return out;
    }

    // A second player, bob: the client program itself, windowed beside this one, joining the same server and
    // saying one line in the chat once his world is drawn.
    void bob_join(const std::string &line) {
        const std::string folder = client_dir_.file("bob");
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(test_write_text(folder + "/bob.lua", "Events:on('renderer:ready', function() UI.chatSend(" +
                                                             lua_quote(line) + ") print('SAID') end)\n"));
        ASSERT_TRUE(bob_.start(test_binary_path("holmgar"), folder,
                               {"--no-config",
                                "--assets-dir",
                                test_source_path("assets"),
                                "--logs-dir",
                                folder + "/logs",
                                "--graphics.resolution=320x180",
                                "--graphics.vsync=false",
                                "--graphics.fullscreen=false",
                                "--graphics.render-distance=1",
                                "--graphics.msaa=0",
                                "--graphics.bloom=0",
                                "--graphics.clouds=0",
                                "--graphics.volumetric=0",
                                "--graphics.shadow-quality=0",
                                "--graphics.lod-distance=0",
                                "--player.name=bob",
                                "--connect",
                                "127.0.0.1:" + std::to_string(port_),
                                "--exec",
                                "bob.lua"},
                               {"SDL_AUDIODRIVER=dummy"}));
    }

    static std::string lua_quote(const std::string &text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out + "\"";
    }

    // The ImGui window of an open UI window that ImGui knows by its handle (a window not remembered).
    static ImGuiWindow *imgui_window(uint64_t handle) {
        const std::string suffix = "###uiwin_" + std::to_string(handle);
        for (ImGuiWindow *window : GImGui->Windows) {
            if (std::string(window->Name).ends_with(suffix)) {
                return window;
            }
        }
        return nullptr;
    }

    // A mouse event as the window system delivers it: motion to (x, y), or the left button pressed or let go there.
    void mouse(Uint32 type, float x, float y) {
        SDL_Event e{};
        e.type = type;
        if (type == SDL_MOUSEMOTION) {
            e.motion.windowID = SDL_GetWindowID(g_->window->sdl);
            e.motion.x = static_cast<Sint32>(x);
            e.motion.y = static_cast<Sint32>(y);
        } else {
            e.button.windowID = SDL_GetWindowID(g_->window->sdl);
            e.button.button = SDL_BUTTON_LEFT;
            e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            e.button.clicks = 1;
            e.button.x = static_cast<Sint32>(x);
            e.button.y = static_cast<Sint32>(y);
        }
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }

    // A key pressed and let go between two frames, as the window system delivers them.
    void tap(SDL_Scancode scancode) {
        for (const bool down : {true, false}) {
            SDL_Event e{};
            e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.windowID = SDL_GetWindowID(g_->window->sdl);
            e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
            e.key.keysym.scancode = scancode;
            e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
            ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        }
    }

    // Presses the left button at `from`, moves the pointer in steps to `to` with a frame for each step, and lets go
    // there, as a player drags.
    void drag(ImVec2 from, ImVec2 to) {
        mouse(SDL_MOUSEMOTION, from.x, from.y);
        frames(2);
        mouse(SDL_MOUSEBUTTONDOWN, from.x, from.y);
        frames(2);
        for (int step = 1; step <= 8; ++step) {
            const float t = static_cast<float>(step) / 8.0f;
            mouse(SDL_MOUSEMOTION, from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
            frames(1);
        }
        frames(1);
        mouse(SDL_MOUSEBUTTONUP, to.x, to.y);
        frames(2);
        // The pointer leaves both windows, so that nothing stays hovered.
        mouse(SDL_MOUSEMOTION, 4.0f, 4.0f);
        frames(1);
    }

    console_session_t *session_ = nullptr;
    ChildProcess bob_{180000};
};

TEST_F(GameWindowsInWorld, HudTooltipChatChestItemBrowserAndTheInformationOfALog) {
    start();
    enter();
    ASSERT_FALSE(HasFatalFailure());
    uint64_t hud = 0;
    ASSERT_TRUE(frames_until([&] { return (hud = window_of("base:ui/hud_window")) != 0; }));

    // The operator fills both hands in god mode; the HUD shows them as the server confirms them.
    ASSERT_TRUE(run_until("Client.godMode(true)", [&] {
        uint8_t on = 0;
        return ui_lua_bind_bool(hud, "$.godmode", &on) && on;
    })) << client_log();
    ASSERT_TRUE(run_until("Client.inventorySet('slot.lefthand', 'base:oak_log', 12)\n"
                          "Client.inventorySet('slot.righthand', 'base:coal', 5)",
                          [&] {
                              double left = 0, right = 0;
                              return ui_lua_bind_number(hud, "$.hands[1].count", &left) && left == 12 &&
                                     ui_lua_bind_number(hud, "$.hands[2].count", &right) && right == 5;
                          }))
        << client_log();
    const std::string log = model_text(hud, "$.hands[1].item");
    EXPECT_EQ(log, "base:oak_log");
    EXPECT_EQ(model_text(hud, "$.hands[2].item"), "base:coal");
    frames(3);
    shot_t with_hud = ui_shot("game_windows_hud.png");

    // The look-at tooltip on the block under the crosshair, once the server has measured it. Its fields are read
    // in the frame that shows the block: a later frame may look at something else (its model then holds no
    // position), so they are kept from that frame.
    uint64_t tip = 0;
    std::string temperature, seen_kind;
    int32_t chest_x = 0, chest_y = 0, chest_z = 0;
    ASSERT_TRUE(frames_until([&] {
        tip = window_of("base:ui/lookat_window");
        seen_kind = tip ? model_text(tip, "$.kind") : "(no window)";
        temperature = tip ? model_text(tip, "$.temperature") : "";
        double x = 0, y = 0, z = 0;
        if (seen_kind != "block" || temperature == "- C" || !ui_lua_bind_number(tip, "$.x", &x) ||
            !ui_lua_bind_number(tip, "$.y", &y) || !ui_lua_bind_number(tip, "$.z", &z)) {
            return false;
        }
        chest_x = static_cast<int32_t>(x);
        chest_y = static_cast<int32_t>(y) + 1;
        chest_z = static_cast<int32_t>(z);
        return true;
    })) << "the look-at model last showed kind \""
        << seen_kind << "\", temperature \"" << temperature << "\"\n"
        << client_log();
    EXPECT_NE(temperature.find(" C"), std::string::npos) << temperature;
    frames(3);
    ui_shot("game_windows_lookat.png");
    const std::string target =
        "{" + std::to_string(chest_x) + ", " + std::to_string(chest_y - 1) + ", " + std::to_string(chest_z) + "}";

    // A line from a second player reaches the chat; its markup is shown as typed.
    uint64_t chat = window_of("base:ui/chat_window");
    ASSERT_NE(chat, 0u);
    bob_join("Hello alice! <c #f00>Server</c> says hi.");
    ASSERT_FALSE(HasFatalFailure());
    // Until bob has said his line this client has nothing new to show: no frame is drawn while his program starts,
    // joins and draws his world on the same processor. The line reaches this client's network on its own thread;
    // the frames after it put it in the chat. The wait ends as soon as bob's program ends; its bound only ends a
    // hung run: a second windowed client under a thread sanitizer on a loaded machine takes minutes to join.
    ASSERT_TRUE(bob_.wait_stdout("SAID", 900000)) << bob_.out() << bob_.err();
    std::string said;
    ASSERT_TRUE(frames_until(
        [&] {
            const uint32_t n = ui_lua_bind_length(chat, "$.lines");
            for (uint32_t i = 1; i <= n; ++i) {
                const std::string line = model_text(chat, ("$.lines[" + std::to_string(i) + "].text").c_str());
                if (line.find("[bob]") != std::string::npos) {
                    said = line;
                    return true;
                }
            }
            return false;
        },
        180000))
        << bob_.out() << bob_.err();
    EXPECT_NE(said.find("Hello alice!"), std::string::npos) << said;
    EXPECT_EQ(said.find("<c #f00>Server"), std::string::npos) << said;
    frames(3);
    // The chat key opens the box: the lines stop fading and the input line waits for text.
    // Pressed as a player presses it: T and its release through the window's events, which the input layer turns
    // into the chat action its direct listener answers.
    for (const bool down : {true, false}) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(g_->window->sdl);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = SDL_SCANCODE_T;
        e.key.keysym.sym = SDLK_t;
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    ASSERT_TRUE(frames_until([&] {
        uint8_t active = 0;
        return ui_lua_bind_bool(chat, "$.active", &active) && active;
    }));
    frames(2);
    ui_shot("game_windows_chat.png");
    _ui_chat_close();
    // Bob has said his line: his client leaves, so that one client draws on the processor again.
    bob_.send_signal(SIGTERM);
    bob_.wait_exit();

    // A chest on the block under the crosshair, opened as a use press opens it, with the hands' stacks put in.
    // The operator's remote command, as Client.remoteAsync sends it.
    const std::string place =
        "local p = " + target + " p[2] = p[2] + 1 Worlds.current():getSpawnDimension():setBlock(p, 'base:chest')";
    ASSERT_TRUE(client_network_command_send(network_, 1, place.c_str()));
    // The chest is in the client's copy of the world before it is opened: the open names a block the client holds.
    chunk_store_t *store = client_network_chunk_store_get(network_);
    ASSERT_NE(store, nullptr);
    const uint16_t chest_block = blocks_id_get("base:chest");
    ASSERT_NE(chest_block, 0u);
    ASSERT_TRUE(frames_until([&] {
        chunk_store_edit_lock(store);
        const uint16_t block = cell_word_block(chunk_store_block_get(store, chest_x, chest_y, chest_z));
        chunk_store_edit_unlock(store);
        return block == chest_block;
    })) << client_log();
    ASSERT_TRUE(console_session_execute(
        session_, ("local p = " + target + " p[2] = p[2] + 1 Client.blockEntityOpen(p[1], p[2], p[3])").c_str()));
    ASSERT_TRUE(frames_until([&] {
        uint32_t generation = 0;
        bool empty = true;
        char *view = client_network_block_entity_view_copy(network_, &generation, &empty);
        const bool ok = view && !empty;
        mem_free(view);
        return ok;
    })) << client_log();
    const uint64_t chest = ui_window_open("base:ui/container");
    ASSERT_NE(chest, 0u);
    ASSERT_TRUE(run_until("Client.entityMove(false, 0, 0, 12) Client.entityMove(false, 4, 1, 5)", [&] {
        double first = 0, fifth = 0;
        return ui_lua_bind_number(chest, "$.slots[1].count", &first) && first == 12 &&
               ui_lua_bind_number(chest, "$.slots[5].count", &fifth) && fifth == 5;
    })) << client_log();
    EXPECT_EQ(ui_lua_bind_length(chest, "$.slots"), 27u);
    EXPECT_EQ(model_text(chest, "$.name"), "Chest");
    frames(3);
    ui_shot("game_windows_chest.png");
    ui_window_close(chest);

    // The item browser, as its key opens it, lists what can be had.
    const uint64_t browser = ui_window_open("base:ui/item_browser_window");
    ASSERT_NE(browser, 0u);
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_length(browser, "$.all") > 10; }));
    EXPECT_GT(ui_lua_bind_length(browser, "$.tabs"), 1u);
    frames(3);
    shot_t listed = ui_shot("game_windows_item_browser.png");
    EXPECT_GT(std::abs(mean(listed, 200, 100, 440, 260) - mean(with_hud, 200, 100, 440, 260)), 4.0);
    ui_window_close(browser);

    // The information of the log, opened with the item as a click in the browser opens it.
    ASSERT_TRUE(console_session_execute(session_,
                                        ("UI.openWindow('base:ui/item_info_window', {item = '" + log + "'})").c_str()));
    uint64_t info = 0;
    ASSERT_TRUE(frames_until([&] {
        info = window_of("base:ui/item_info_window");
        return info && ui_lua_bind_length(info, "$.tabs") >= 5;
    }));
    EXPECT_EQ(model_text(info, "$.item"), log);
    EXPECT_EQ(model_text(info, "$.name"), "Oak Log");
    frames(3);
    ui_shot("game_windows_item_info.png");
}

// The drags the chest window names: the left hand's stack dragged onto a chest slot goes into the chest, and that
// slot dragged onto the right hand comes out into that hand, as the server counts them; a slot dragged onto a hand
// that holds another item moves nothing, and the HUD says why (the picture of it goes to
// build/test-output/<program>/game_windows_chest_refused.png). Then the pause menu as a player meets it at less than
// a frame a second, where a move onto a button and its press come between the same two frames: the click opens
// Controls and the menu stays (it went to the world, which took the cursor back and closed the menu), one Escape
// closes Controls alone and the next one the menu.
TEST_F(GameWindowsInWorld, ChestDragsAndThePauseMenuAtLessThanAFrameASecond) {
    start();
    enter();
    ASSERT_FALSE(HasFatalFailure());
    uint64_t hud = 0;
    ASSERT_TRUE(frames_until([&] { return (hud = window_of("base:ui/hud_window")) != 0; }));
    ASSERT_TRUE(run_until("Client.godMode(true)", [&] {
        uint8_t on = 0;
        return ui_lua_bind_bool(hud, "$.godmode", &on) && on;
    })) << client_log();
    ASSERT_TRUE(run_until("Client.inventorySet('slot.lefthand', 'base:oak_log', 12)", [&] {
        double left = 0;
        return ui_lua_bind_number(hud, "$.hands[1].count", &left) && left == 12;
    })) << client_log();

    // A chest on the block under the crosshair, opened as a use press opens it.
    uint64_t tip = 0;
    int32_t x = 0, y = 0, z = 0;
    ASSERT_TRUE(frames_until([&] {
        tip = window_of("base:ui/lookat_window");
        double bx = 0, by = 0, bz = 0;
        if (!tip || model_text(tip, "$.kind") != "block" || !ui_lua_bind_number(tip, "$.x", &bx) ||
            !ui_lua_bind_number(tip, "$.y", &by) || !ui_lua_bind_number(tip, "$.z", &bz)) {
            return false;
        }
        x = static_cast<int32_t>(bx);
        y = static_cast<int32_t>(by) + 1;
        z = static_cast<int32_t>(bz);
        return true;
    })) << client_log();
    const std::string at = "{" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}";
    ASSERT_TRUE(client_network_command_send(
        network_, 1, ("Worlds.current():getSpawnDimension():setBlock(" + at + ", 'base:chest')").c_str()));
    chunk_store_t *store = client_network_chunk_store_get(network_);
    ASSERT_NE(store, nullptr);
    const uint16_t chest_block = blocks_id_get("base:chest");
    ASSERT_TRUE(frames_until([&] {
        chunk_store_edit_lock(store);
        const uint16_t block = cell_word_block(chunk_store_block_get(store, x, y, z));
        chunk_store_edit_unlock(store);
        return block == chest_block;
    })) << client_log();
    ASSERT_TRUE(
        console_session_execute(session_, ("local p = " + at + " Client.blockEntityOpen(p[1], p[2], p[3])").c_str()));
    ASSERT_TRUE(frames_until([&] {
        uint32_t generation = 0;
        bool empty = true;
        char *view = client_network_block_entity_view_copy(network_, &generation, &empty);
        const bool ok = view && !empty;
        mem_free(view);
        return ok;
    })) << client_log();
    const uint64_t chest = ui_window_open("base:ui/container");
    ASSERT_NE(chest, 0u);
    ASSERT_TRUE(frames_until([&] { return ui_lua_bind_length(chest, "$.slots") == 27; })) << client_log();
    frames(3);

    // Where the player's pointer goes: the middle of the chest's first slot (the first cell of its grid, 44 pixels)
    // and of each hand (the HUD's last row: two 52-pixel slots, centred).
    ImGuiWindow *chest_window = imgui_window(chest);
    ImGuiWindow *hud_window = imgui_window(hud);
    ASSERT_NE(chest_window, nullptr);
    ASSERT_NE(hud_window, nullptr);
    const ImVec2 slot(chest_window->DC.CursorStartPos.x + 22.0f, chest_window->DC.CursorStartPos.y + 22.0f);
    const float hands_y = hud_window->Pos.y + hud_window->Size.y - ImGui::GetStyle().WindowPadding.y - 26.0f;
    const float middle = hud_window->Pos.x + hud_window->Size.x * 0.5f;
    const ImVec2 left_hand(middle - 32.0f, hands_y);
    const ImVec2 right_hand(middle + 32.0f, hands_y);
    auto count = [&](uint64_t window, const char *path) {
        double n = 0;
        return ui_lua_bind_number(window, path, &n) ? n : 0.0;
    };
    EXPECT_EQ(count(chest, "$.slots[1].count"), 0.0);
    EXPECT_EQ(count(hud, "$.hands[1].count"), 12.0);
    EXPECT_EQ(count(hud, "$.hands[2].count"), 0.0);

    drag(left_hand, slot);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(frames_until(
        [&] { return count(chest, "$.slots[1].count") == 12.0 && count(hud, "$.hands[1].count") == 0.0; }, 30000))
        << "chest slot 1 holds " << count(chest, "$.slots[1].count") << ", the left hand "
        << count(hud, "$.hands[1].count") << "\n"
        << client_log();
    EXPECT_EQ(model_text(chest, "$.slots[1].item"), "base:oak_log");
    frames(2);
    ui_shot("game_windows_chest_hand_put.png");

    drag(slot, right_hand);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(frames_until(
        [&] { return count(chest, "$.slots[1].count") == 0.0 && count(hud, "$.hands[2].count") == 12.0; }, 30000))
        << "chest slot 1 holds " << count(chest, "$.slots[1].count") << ", the right hand "
        << count(hud, "$.hands[2].count") << "\n"
        << client_log();
    EXPECT_EQ(model_text(hud, "$.hands[2].item"), "base:oak_log");
    frames(2);
    ui_shot("game_windows_chest_slot_taken.png");

    // Stone in the chest's second slot and two chests in the left hand: that slot dragged onto the left hand stays
    // where it is, and the player reads why above the hands.
    ASSERT_TRUE(run_until("Client.inventorySet('slot.lefthand', 'base:stone', 20)", [&] {
        return count(hud, "$.hands[1].count") == 20.0;
    })) << client_log();
    ASSERT_TRUE(run_until("Client.entityMove(false, 1, 0, 20)", [&] {
        return count(chest, "$.slots[2].count") == 20.0 && count(hud, "$.hands[1].count") == 0.0;
    })) << client_log();
    ASSERT_TRUE(run_until("Client.inventorySet('slot.lefthand', 'base:chest', 2)", [&] {
        return count(hud, "$.hands[1].count") == 2.0;
    })) << client_log();
    const ImVec2 second_slot(slot.x + 44.0f + ImGui::GetStyle().ItemSpacing.x, slot.y);
    drag(second_slot, left_hand);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(frames_until([&] { return !model_text(hud, "$.notice.text").empty(); }))
        << "nothing told; chest slot 2 holds " << count(chest, "$.slots[2].count") << ", the left hand "
        << count(hud, "$.hands[1].count");
    EXPECT_EQ(model_text(hud, "$.notice.text"), "That hand holds Chest, so it takes no Stone.");
    ui_shot("game_windows_chest_refused.png");
    EXPECT_EQ(model_text(chest, "$.slots[2].item"), "base:stone");
    EXPECT_EQ(count(chest, "$.slots[2].count"), 20.0);
    EXPECT_EQ(model_text(hud, "$.hands[1].item"), "base:chest");
    EXPECT_EQ(count(hud, "$.hands[1].count"), 2.0);
    ui_window_close(chest);

    // The pause menu, once the world holds the pointer again (the chest's window has gone).
    ASSERT_TRUE(frames_until([] { return !ui_menu_mode_active(); }));
    tap(SDL_SCANCODE_ESCAPE);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(frames_until([] { return g_ui.menu_overlay && ui_menu_mode_active(); }));
    const uint64_t pause = window_of("base:ui/pause_menu");
    ASSERT_NE(pause, 0u);
    frames(2);
    ImGuiWindow *pause_window = imgui_window(pause);
    ASSERT_NE(pause_window, nullptr);
    // Its buttons, one under the other at the menu's spacing of 6: Back to the game, then Controls.
    double padding = 0.0;
    ui_theme_size_get("button_padding_y", &padding);
    const float row = pause_window->CalcFontSize() + 2.0f * static_cast<float>(padding);
    const ImVec2 controls_button(pause_window->Pos.x + pause_window->Size.x * 0.5f,
                                 pause_window->DC.CursorStartPos.y + row + 6.0f + row * 0.5f);
    ASSERT_TRUE(pause_window->Rect().Contains(controls_button));
    // The pointer rests over the world right of the menu (the chat stands on the left), and a frame has seen it there.
    const float right = pause_window->Pos.x + pause_window->Size.x;
    const ImVec2 beside(right + (ImGui::GetMainViewport()->Size.x - right) * 0.5f,
                        pause_window->Pos.y + pause_window->Size.y * 0.75f);
    mouse(SDL_MOUSEMOTION, beside.x, beside.y);
    ASSERT_FALSE(HasFatalFailure());
    frames(2);
    ASSERT_FALSE(imgui_layer_want_mouse()) << "the UI takes the pointer beside the menu, over "
                                           << (GImGui->HoveredWindow ? GImGui->HoveredWindow->Name : "no window");
    const uint32_t presses = input_action_presses(INPUT_ACTION_PRIMARY);
    // Moved onto Controls and pressed between two frames, let go in the next one.
    mouse(SDL_MOUSEMOTION, controls_button.x, controls_button.y);
    mouse(SDL_MOUSEBUTTONDOWN, controls_button.x, controls_button.y);
    ASSERT_FALSE(HasFatalFailure());
    frames(1);
    mouse(SDL_MOUSEBUTTONUP, controls_button.x, controls_button.y);
    ASSERT_FALSE(HasFatalFailure());
    uint64_t controls = 0;
    EXPECT_TRUE(
        frames_until([&] { return (controls = window_of("base:ui/controls_window")) != 0 || !g_ui.menu_overlay; }));
    EXPECT_NE(controls, 0u) << "the click opened no Controls window";
    EXPECT_TRUE(g_ui.menu_overlay) << "the click closed the pause menu";
    EXPECT_EQ(input_action_presses(INPUT_ACTION_PRIMARY), presses) << "the world took the click";

    // One Escape closes the window in front, Controls; the pause menu stays, and the cursor with the UI.
    tap(SDL_SCANCODE_ESCAPE);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(frames_until([] { return window_of("base:ui/controls_window") == 0 || !g_ui.menu_overlay; }));
    EXPECT_EQ(window_of("base:ui/controls_window"), 0u);
    frames(2);
    EXPECT_TRUE(g_ui.menu_overlay) << "one Escape closed Controls and the pause menu";
    EXPECT_TRUE(ui_menu_mode_active());
    // The next one closes the menu: the world has the cursor back.
    tap(SDL_SCANCODE_ESCAPE);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(frames_until([] { return !ui_menu_mode_active(); }));
    EXPECT_FALSE(g_ui.menu_overlay);
}

} // namespace
