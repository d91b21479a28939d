// The UI core without a window: the mailbox, the window-handle registry, menu mode and the messages that move
// the screens.
#include "ui_fixture.h"

#include "console/assets.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "net/client.h"
#include "support/test_support.h"
#include "ui/screen.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the fake window manager, chat and HUD saw.
struct _seen_t {
    std::vector<std::string> notices;
    std::vector<std::string> closed_keys;
    std::vector<std::string> opened_keys;
    // The count the fake window manager reports. Tests set it by hand and _close_unscreened puts
    // it back to 0; it has no link to the UI's own handle registry.
    uint32_t open_windows = 0;
    bool chat_open = false;
    int chat_closes = 0;
    int unscreened_closes = 0;
};
// Shared by the test bodies and the fakes because the service callbacks are plain function
// pointers without a user argument. SetUp replaces it whole, so nothing recorded by one test
// reaches the next.
_seen_t s_seen;

void _notice(const char *text) {
    s_seen.notices.push_back(text);
}
void _close_by_key(const char *key) {
    s_seen.closed_keys.push_back(key);
}
uint64_t _open(const char *key) {
    s_seen.opened_keys.push_back(key);
    return 0;
}
uint32_t _open_count() {
    return s_seen.open_windows;
}
bool _chat_active() {
    return s_seen.chat_open;
}
void _chat_close() {
    s_seen.chat_open = false;
    ++s_seen.chat_closes;
}
void _close_unscreened() {
    s_seen.open_windows = 0;
    ++s_seen.unscreened_closes;
}

class UiCoreTest : public UiHeadlessFixture {
protected:
    // The record is cleared and the fakes are installed before ui_start, so the UI's first calls
    // already land in a fresh s_seen. start() has to come earlier still: it brings up the engine,
    // the ImGui context and the font mutex inside graphics_, which ui_init receives.
    void SetUp() override {
        UiHeadlessFixture::SetUp();
        s_seen = _seen_t{};
        ui_services_t services{};
        services.hotbar_notice_set = _notice;
        services.window_close_by_key = _close_by_key;
        services.window_open = _open;
        services.window_open_count = _open_count;
        services.chat_active = _chat_active;
        services.chat_close = _chat_close;
        services.window_close_unscreened = _close_unscreened;
        ui_services_set(&services);
        start();
        ui_start();
    }
};

} // namespace

// With room for 256 messages, 300 pushes drop the oldest 44: texts "0" to "43" go, "44" to "299"
// stay. Each overflow drops one message, yet the warning is logged once for all of them.
TEST_F(UiCoreTest, MailboxKeepsTheNewest256InOrderAndWarnsOnce) {
    log_capture_begin();
    for (int i = 0; i < 300; ++i) {
        _ui_mailbox_push(UI_MSG_HOTBAR_NOTICE, 0, std::to_string(i).c_str(), 0.0f, 0.0f);
    }
    std::string log = log_capture_end();
    EXPECT_EQ(ui_mailbox_count(), 256u);
    EXPECT_EQ(test_count_of(log, "UI mailbox full; dropping the oldest message (type 16)"), 1u) << log;
    // One frame drains the whole queue and hands the texts to _notice in order, so index 0 holds
    // "44" and index 255 holds "299".
    frame();
    ASSERT_EQ(s_seen.notices.size(), 256u);
    for (size_t i = 0; i < s_seen.notices.size(); ++i) {
        ASSERT_EQ(s_seen.notices[i], std::to_string(44 + i));
    }
    EXPECT_EQ(ui_mailbox_count(), 0u);
}

TEST_F(UiCoreTest, MailboxDropsTheOldestWithItsSeedAndTruncatesText) {
    // 256 opens with seeds, then one more: the first one and its seed go (the leak check sees a lost seed).
    for (int i = 0; i < 257; ++i) {
        _ui_mailbox_push_open(static_cast<uint64_t>(i + 1), "base:ui/x", nullptr, "{\"a\": 1}");
    }
    EXPECT_EQ(ui_mailbox_count(), 256u);
    std::string longer(400, 'n');
    ui_alert_show(longer.c_str());
    frame();
    EXPECT_EQ(strlen(g_ui.alert_text), 255u);
    EXPECT_TRUE(g_ui.alert_open);
}

// Four threads push 200 messages each, 800 in all, so 544 have to be dropped while the pushes
// race. The texts are all the same because the order between threads is not defined. Joining the
// threads before counting makes the result exact.
TEST_F(UiCoreTest, PostsFromManyThreadsStayBounded) {
    struct _poster {
        static void *run(void *) {
            for (int i = 0; i < 200; ++i) {
                _ui_mailbox_push(UI_MSG_HOTBAR_NOTICE, 0, "x", 0.0f, 0.0f);
            }
            return nullptr;
        }
    };
    log_capture_begin();
    thread_t *threads[4];
    for (thread_t *&t : threads) {
        t = thread_create(_poster::run, nullptr);
        ASSERT_NE(t, nullptr);
    }
    for (thread_t *t : threads) {
        thread_join(t, nullptr);
    }
    log_capture_end();
    EXPECT_EQ(ui_mailbox_count(), 256u);
    frame();
    EXPECT_EQ(s_seen.notices.size(), 256u);
}

// Follows registry entries from reserved to open to removed. Handles count up from 1 and a removed
// one is not given out again, so a stale handle cannot come to mean another window.
TEST_F(UiCoreTest, HandlesAreNeverReusedAndTheRegistryAnswers) {
    EXPECT_EQ(ui_window_list(nullptr, 0), 0u);
    uint64_t a = _ui_window_handle_reserve("base:ui/a");
    uint64_t b = _ui_window_handle_reserve("base:ui/b");
    uint64_t c = _ui_window_handle_reserve(nullptr); // a reservation whose window never opens still counts
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(ui_window_list(nullptr, 0), 3u);
    EXPECT_FALSE(ui_window_is_open(a));
    EXPECT_TRUE(_ui_window_open_by_key("base:ui/a")); // reserved counts as registered

    _ui_snapshot_open_mark(a, "base:ui/a");
    _ui_snapshot_open_mark(9, "base:ui/late"); // an unknown handle is appended open
    EXPECT_TRUE(ui_window_is_open(a));
    EXPECT_TRUE(ui_window_is_open(9));
    _ui_snapshot_remove(a);
    EXPECT_FALSE(ui_window_is_open(a));
    EXPECT_FALSE(ui_window_key_get(a, nullptr, 0));
    EXPECT_FALSE(_ui_window_open_by_key("base:ui/a"));
    // The same key gets a new handle, 4: the counter goes on from 3, neither returning to the
    // freed 1 nor jumping past the 9 that was appended from outside.
    EXPECT_EQ(_ui_window_handle_reserve("base:ui/a"), 4u);

    uint64_t out[2] = {0, 0};
    // Registered now are 2, 3, 9 and 4; handle 1 is gone. The return value is the total rather
    // than the number copied, so a caller can tell that its array was too small.
    EXPECT_EQ(ui_window_list(out, 2), 4u); // the count, with only the first two copied
    // Eight bytes hold seven characters and the terminator, and a key that had to be cut still
    // counts as found.
    char key[8];
    ASSERT_TRUE(ui_window_key_get(9, key, sizeof(key)));
    EXPECT_STREQ(key, "base:ui"); // truncated to the buffer
    EXPECT_FALSE(ui_window_is_open(0));
}

// Reading a key back after 40 reservations shows that handles and keys still belong together once
// the array has been enlarged.
TEST_F(UiCoreTest, RegistryGrowsPastItsFirstArray) {
    for (uint64_t i = 1; i <= 40; ++i) {
        ASSERT_EQ(_ui_window_handle_reserve(("k" + std::to_string(i)).c_str()), i);
    }
    EXPECT_EQ(ui_window_list(nullptr, 0), 40u);
    char key[16];
    ASSERT_TRUE(ui_window_key_get(33, key, sizeof(key)));
    EXPECT_STREQ(key, "k33");
}

TEST_F(UiCoreTest, SecondInitAndShutdownWithoutInitDoNothing) {
    _ui_window_handle_reserve("x");
    EXPECT_TRUE(ui_init(&graphics_));
    EXPECT_EQ(ui_window_list(nullptr, 0), 1u); // nothing was reset
    ui_shutdown();
    // The test has shut the UI down itself, so the flag is cleared to keep TearDown from doing it
    // again. The call below then checks a shutdown with nothing running.
    ui_started_ = false;
    ui_shutdown();
    EXPECT_FALSE(ui_init(nullptr));
    EXPECT_EQ(graphics_.ui_draw, nullptr);
}

// An event takes effect in two steps: its handler posts a message, and the next frame applies it.
// That is why these tests call frame() before they look at the screen.
TEST_F(UiCoreTest, AppInitLeavesLoadingForWelcomeOrMenuByTheName) {
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_LOADING);
    dispatch("app:init", nullptr, 0);
    frame();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_WELCOME);
    EXPECT_TRUE(g_ui.app_ready);

    // ui_init changes nothing while the UI runs, so a fresh start on the loading screen needs a
    // shutdown first. The name has to be set before the second app:init, which chooses the screen
    // by it.
    ui_shutdown();
    config_string_set("player.name", "Ana");
    ui_start();
    dispatch("app:init", nullptr, 0);
    frame();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
}

TEST_F(UiCoreTest, LoadProgressShowsTheFileAndFraction) {
    assets_progress_event_t progress{};
    progress.done = 3;
    progress.total = 10;
    strcpy(progress.key, "base:ui/theme");
    // The payload is as long as its key needs: 8 bytes ahead of the key, 13 characters and the
    // NUL, 22 in all, rather than sizeof(progress).
    dispatch("assets:load_progress", &progress, 8 + strlen(progress.key) + 1);
    frame();
    EXPECT_STREQ(g_ui.loading_status, "Loading 3/10: base:ui/theme");
    EXPECT_FLOAT_EQ(g_ui.loading_progress, 0.3f);

    // Malformed payloads are ignored: too short, or without the NUL.
    dispatch("assets:load_progress", &progress, 8);
    dispatch("assets:load_progress", &progress, 8 + strlen(progress.key));
    EXPECT_EQ(ui_mailbox_count(), 0u);
}

// The record carries a reason code but no text, so the alert's text is chosen from the code: 3
// gives the key base:ui.connect.banned.
TEST_F(UiCoreTest, DroppedConnectionGoesToTheMenuWithTheReason) {
    screen_reach(UI_SCREEN_MAIN);
    g_ui.menu_overlay = 1;
    net_connection_event_t connection{};
    connection.state = 0;
    connection.reason_code = 3;
    dispatch("net:connection", &connection, sizeof(connection));
    frame();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
    EXPECT_FALSE(g_ui.menu_overlay);
    ASSERT_EQ(s_seen.closed_keys.size(), 1u);
    EXPECT_EQ(s_seen.closed_keys[0], "base:ui/item_browser_window");
    EXPECT_TRUE(g_ui.alert_open);
    EXPECT_STREQ(g_ui.alert_text, "base:ui.connect.banned"); // no translation loaded: the key itself

    // A short record is ignored.
    dispatch("net:connection", &connection, sizeof(connection) - 1);
    EXPECT_EQ(ui_mailbox_count(), 0u);
}

// A refused join shows, in the client's own language, what the refusal's status means: each status its own
// text, the refusal of a name saying so (the wire carries only the status, never the server's words).
TEST_F(UiCoreTest, EachRefusalStatusShowsItsOwnText) {
    // The repository's English texts are copied into the test's assets and reloaded before
    // locale_init; without them the alert would show bare keys, as in the test above.
    asset_write("base/lang/en_us.json", test_read_text(test_source_path("assets/base/lang/en_us.json")));
    ASSERT_TRUE(assets_reload());
    locale_iface_t *locale = locale_init();
    ASSERT_NE(locale, nullptr);
    struct _case {
        uint8_t status;
        const char *says;
    };
    const _case cases[] = {
        {1, "another version"}, {2, "is full"}, {3, "banned"}, {4, "a player who is connected now uses your name"},
        {5, "Wrong password"},
    };
    std::vector<std::string> shown;
    for (const _case &c : cases) {
        // Each round goes back to the main screen with the alert closed. The round before it left
        // the alert open, which would make the check below pass by itself.
        screen_reach(UI_SCREEN_MAIN);
        g_ui.alert_open = 0;
        net_connection_event_t connection{};
        connection.state = 0;
        connection.reason_code = c.status;
        dispatch("net:connection", &connection, sizeof(connection));
        frame();
        EXPECT_TRUE(g_ui.alert_open) << int(c.status);
        EXPECT_NE(std::string(g_ui.alert_text).find(c.says), std::string::npos) << g_ui.alert_text;
        EXPECT_EQ(std::string(g_ui.alert_text).rfind("base:", 0), std::string::npos) << "a text, not its key";
        for (const std::string &earlier : shown) {
            EXPECT_NE(earlier, g_ui.alert_text);
        }
        shown.push_back(g_ui.alert_text);
    }
    locale_shutdown(locale);
}

// A record without text gets the default line for its state; text that comes with the record, as
// for state 4, replaces it. No translations are loaded, so the keys appear as they are.
TEST_F(UiCoreTest, ConnectingStatesShowTheirStage) {
    struct _case {
        uint8_t state;
        const char *text;
        const char *expected;
        int32_t screen;
    };
    const _case cases[] = {
        {1, "", "base:loading.connecting", UI_SCREEN_LOADING},
        {2, "", "base:loading.handshake", UI_SCREEN_LOADING},
        {4, "base:loading.custom", "base:loading.custom", UI_SCREEN_LOADING},
        {5, "", "base:loading.finalizing", UI_SCREEN_LOADING},
    };
    screen_reach(UI_SCREEN_MENU);
    for (const _case &c : cases) {
        net_connection_event_t connection{};
        connection.state = c.state;
        strcpy(connection.text, c.text);
        connection.progress = 0.5f;
        dispatch("net:connection", &connection, sizeof(connection));
        frame();
        EXPECT_STREQ(g_ui.loading_status, c.expected) << int(c.state);
        EXPECT_EQ(ui_screen_current(), c.screen) << int(c.state);
    }
    dispatch("renderer:ready", nullptr, 0);
    frame();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MAIN);
}

// With no player name, app:init leads to the welcome screen. A pending session moves from there to
// loading, and ending it with an error goes to the menu, not back to welcome.
TEST_F(UiCoreTest, LauncherStateMovesTheLoadingScreen) {
    dispatch("app:init", nullptr, 0);
    frame();
    ui_session_pending_set(true, nullptr);
    frame();
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_LOADING);
    EXPECT_TRUE(g_ui.launcher_pending);
    EXPECT_STREQ(g_ui.loading_status, "base:loading.connecting");
    ui_session_pending_set(false, "Cannot connect to 'x'");
    frame();
    EXPECT_FALSE(g_ui.launcher_pending);
    EXPECT_EQ(ui_screen_current(), UI_SCREEN_MENU);
    EXPECT_STREQ(g_ui.alert_text, "Cannot connect to 'x'");
}

TEST_F(UiCoreTest, MenuKeyOverlayAndExit) {
    screen_reach(UI_SCREEN_MAIN);
    EXPECT_FALSE(ui_menu_mode_active()); // nothing open in the main screen
    s_seen.chat_open = true;
    // Two bytes: the action, then 1 for a press or 0 for a release. The same record is sent twice
    // below, first to open the overlay and then to leave it.
    uint8_t press[2] = {9, 1};
    dispatch("input:action", press, 2);
    frame();
    EXPECT_TRUE(g_ui.menu_overlay);
    EXPECT_TRUE(ui_menu_mode_active());
    // A window (the item browser, say) is open when the player leaves menu mode: it closes with it, and does not
    // stay in front of the world out of the player's reach.
    s_seen.open_windows = 1;
    dispatch("input:action", press, 2);
    frame();
    EXPECT_FALSE(ui_menu_mode_active());
    EXPECT_FALSE(g_ui.menu_overlay);
    EXPECT_EQ(s_seen.chat_closes, 1);
    EXPECT_FALSE(s_seen.chat_open);
    EXPECT_EQ(s_seen.unscreened_closes, 1);
    EXPECT_EQ(s_seen.open_windows, 0u);
    // Releases and other actions are ignored.
    uint8_t release[2] = {9, 0};
    uint8_t jump[2] = {7, 1};
    dispatch("input:action", release, 2);
    dispatch("input:action", jump, 2);
    EXPECT_EQ(ui_mailbox_count(), 0u);
}

// The rows share one running UI, so their order matters: the request made in the sixth row still
// holds in the seventh and ends when the eighth releases it. Windows and chat are set anew for
// every row.
TEST_F(UiCoreTest, MenuModeFollowsOpenWindowsChatAndRequests) {
    screen_reach(UI_SCREEN_MAIN);
    // One frame step: what is set before the frame, and the menu mode at its end.
    struct _step {
        const char *what;
        bool window_opened;
        uint32_t open_windows;
        bool chat;
        int request; // -1 none, else posts ui_menu_mode_request
        bool menu_mode;
    };
    const _step steps[] = {
        {"a window opens", true, 1, false, -1, true},
        {"it stays open", false, 1, false, -1, true},
        {"the last window closes", false, 0, false, -1, false},
        {"chat opens", false, 0, true, -1, true},
        {"chat closes", false, 0, false, -1, false},
        {"a script asks", false, 0, false, 1, true},
        {"the request stays", false, 0, false, -1, true},
        {"the script releases it", false, 0, false, 0, false},
    };
    for (const _step &s : steps) {
        g_ui.window_opened = s.window_opened ? 1 : 0;
        s_seen.open_windows = s.open_windows;
        s_seen.chat_open = s.chat;
        if (s.request >= 0) {
            ui_menu_mode_request(s.request == 1);
        }
        frame();
        EXPECT_EQ(ui_menu_mode_active(), s.menu_mode) << s.what;
    }
    // Outside the main screen the UI always owns the pointer.
    screen_reach(UI_SCREEN_MENU);
    EXPECT_TRUE(ui_menu_mode_active());
}

// One message serves both ways: a key missing from the registry is opened, a registered one is
// closed.
TEST_F(UiCoreTest, ToggleAndItemBrowserFollowTheRegistry) {
    screen_reach(UI_SCREEN_MAIN);
    _ui_mailbox_push(UI_MSG_TOGGLE_KEY, 0, "base:ui/inv", 0.0f, 0.0f);
    frame();
    ASSERT_EQ(s_seen.opened_keys.size(), 1u);
    // The fake opener registers nothing, so the test reserves the key itself. A reservation is
    // enough for the next toggle to close instead of open.
    _ui_window_handle_reserve("base:ui/inv");
    _ui_mailbox_push(UI_MSG_TOGGLE_KEY, 0, "base:ui/inv", 0.0f, 0.0f);
    frame();
    ASSERT_EQ(s_seen.closed_keys.size(), 1u);
    EXPECT_EQ(s_seen.closed_keys[0], "base:ui/inv");

    uint8_t browser[2] = {18, 1};
    dispatch("input:action", browser, 2);
    frame();
    ASSERT_EQ(s_seen.opened_keys.size(), 2u);
    EXPECT_EQ(s_seen.opened_keys[1], "base:ui/item_browser_window");
}

TEST_F(UiCoreTest, GamePointerClaimsOnceAndClampsToTheViewport) {
    float x = -1.0f;
    EXPECT_FALSE(_ui_game_pointer_get(&x, nullptr));
    _ui_game_pointer_claim(100.0f, 100.0f);
    _ui_game_pointer_claim(5.0f, 5.0f); // ignored while claimed
    // Passing a function makes frame() run it in place of the UI's draw. The move from (100, 100)
    // leads to (1100, -400), which the 640 × 360 display clamps to (640, 0).
    frame([] { ui_game_pointer_move(1000.0f, -500.0f); });
    float y = -1.0f;
    ASSERT_TRUE(_ui_game_pointer_get(&x, &y));
    EXPECT_EQ(x, 640.0f);
    EXPECT_EQ(y, 0.0f);
    _ui_game_pointer_release();
    EXPECT_FALSE(ui_game_pointer_active());
}

TEST_F(UiCoreTest, AppErrorNeedsItsTerminator) {
    const char bad[3] = {'a', 'b', 'c'};
    dispatch("app:error", bad, sizeof(bad));
    EXPECT_EQ(ui_mailbox_count(), 0u);
    dispatch("app:error", "", 1); // an empty text still opens the box
    frame();
    EXPECT_TRUE(g_ui.alert_open);
}

TEST_F(UiCoreTest, AlertTextIsShownAsItIsNeverAsAFormat) {
    // Server-provided text reaches the alert box: format directives in it are text, never read as a format.
    const char *text = "100% sure: %s%n%x";
    // The other fields stay zero, so this is a state 0 record with text: that text is shown
    // instead of one chosen from the reason code.
    net_connection_event_t connection{};
    snprintf(connection.text, sizeof(connection.text), "%s", text);
    dispatch("net:connection", &connection, sizeof(connection));
    frame();
    frame(); // the box draws its text
    EXPECT_TRUE(g_ui.alert_open);
    EXPECT_STREQ(g_ui.alert_text, text);
}
