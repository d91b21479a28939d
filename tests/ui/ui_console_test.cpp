// Console window: the shared "GUI Console" session, its backlog and history, and the lines each window's model
// receives, over the real console and window runtime.
#include "console/console_session.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "ui/ui_console.h"
#include "ui_lua_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Ids for the tests that need one or two windows. The history test counts up from 101 and the
// threaded test uses 200 to 209, so no id is opened twice within a test.
constexpr uint64_t W1 = 41;
constexpr uint64_t W2 = 42;

// Globals because the host callbacks are lambdas without captures. They outlive a test, so SetUp
// empties them before each one.
std::vector<console_session_t *> g_attached;
std::vector<console_session_t *> g_detached;

// A line takes two steps to reach a window: events_flush delivers session output to the console,
// then ui_console_source_tick appends what is pending to that window's Lua model. The helpers read
// the model back through "$." bindings, so each test sees what the window's own script would see.
class UiConsole : public UiLuaFixture {
protected:
    void SetUp() override {
        UiLuaFixture::SetUp();
        g_attached.clear();
        g_detached.clear();
        ui_console_host_t host{};
        host.session_attach = [](console_session_t *s) { g_attached.push_back(s); };
        host.session_detach = [](console_session_t *s) { g_detached.push_back(s); };
        // Set before a window is opened, because the first window creates the session and the
        // attach callback has to be in place by then.
        ui_console_host_set(&host);
    }

    // Sources go first, then the session, and the host last, so that the shutdown can still report
    // the detach through it.
    void TearDown() override {
        for (ui_console_source_t *source : sources_) {
            ui_console_source_destroy(source);
        }
        ui_console_shutdown();
        ui_console_host_set(nullptr);
        UiLuaFixture::TearDown();
    }

    // Opens a window with a Lua side and its console source.
    ui_console_source_t *open(uint64_t window) {
        // The Lua side must exist before the source, whose creation already writes the session id,
        // the backlog and the history into that window's model.
        ui_lua_window_open(window, nullptr, nullptr);
        ui_console_source_t *source = ui_console_source_create(window);
        EXPECT_NE(source, nullptr);
        sources_.push_back(source);
        return source;
    }
    void close(ui_console_source_t *source) {
        ui_console_source_destroy(source);
        // Forgetting the pointer keeps TearDown from destroying the same source a second time. The
        // Lua window itself stays open.
        std::erase(sources_, source);
    }

    // Follows the id in the window's model back to the live session. Lua numbers are doubles,
    // hence the cast.
    static console_session_t *session(uint64_t window) {
        double id = 0;
        EXPECT_TRUE(ui_lua_bind_number(window, "$.session", &id));
        console_session_t *s = console_session_get(static_cast<uint32_t>(id));
        EXPECT_NE(s, nullptr);
        return s;
    }

    // Lines of the session as its own output, delivered.
    static void output(console_session_t *s, int first, int count, console_status_t status = CONSOLE_STATUS_OK) {
        // Numbers the lines first to first + count - 1, so a line's text tells its place in the
        // sequence when the cap has dropped older ones.
        for (int i = first; i < first + count; ++i) {
            console_session_output(s, status, ("line " + std::to_string(i)).c_str());
        }
        events_flush();
    }

    static uint32_t lines(uint64_t window) { return ui_lua_bind_length(window, "$.lines"); }
    // The index is a Lua one and starts at 1: line(W1, 1) reads "$.lines[1].text", the oldest line
    // held.
    static std::string line(uint64_t window, uint32_t i, const char *field = "text") {
        return text(window, ("$.lines[" + std::to_string(i) + "]." + field).c_str());
    }
    static std::vector<std::string> history(uint64_t window) {
        std::vector<std::string> out;
        for (uint32_t i = 1; i <= ui_lua_bind_length(window, "$.history"); ++i) {
            // Larger than the 511 characters a history entry can hold, so a long entry is read
            // back whole.
            char value[1024];
            EXPECT_TRUE(
                ui_lua_bind_string(window, ("$.history[" + std::to_string(i) + "]").c_str(), value, sizeof(value)));
            out.push_back(value);
        }
        return out;
    }

    std::vector<ui_console_source_t *> sources_;
};

TEST_F(UiConsole, OutputWithNoWindowOpenSeedsTheNextWindowWithTheLast1000) {
    ui_console_source_t *first = open(W1);
    console_session_t *s = session(W1);
    ASSERT_EQ(g_attached, std::vector<console_session_t *>{s}); // the remote commands, once
    EXPECT_EQ(lines(W1), 0u);
    close(first);

    output(s, 0, 1005);
    open(W2);
    EXPECT_EQ(session(W2), s); // the same session lives on
    ASSERT_EQ(lines(W2), 1000u);
    EXPECT_EQ(line(W2, 1), "line 5");
    EXPECT_EQ(line(W2, 1000), "line 1004");
    EXPECT_EQ(line(W2, 1000, "color"), "console_text");
    // The revision counts lines appended after opening, so a seed of 1000 lines leaves it at 0.
    EXPECT_EQ(text(W2, "$.lines_rev"), "0");
    EXPECT_EQ(g_attached.size(), 1u);
}

TEST_F(UiConsole, EveryWindowGetsEveryLineOnceAndTheListStaysCapped) {
    ui_console_source_t *a = open(W1);
    console_session_t *s = session(W1);
    output(s, 0, 500);
    ui_console_source_t *b = open(W2); // seeded with lines 0..499
    output(s, 500, 501);
    ui_console_source_tick(a, W1);
    ui_console_source_tick(b, W2);
    ui_console_source_tick(b, W2); // nothing more pending

    EXPECT_EQ(lines(W1), 1000u);
    EXPECT_EQ(line(W1, 1), "line 1"); // the 1001st line pushed the oldest out
    EXPECT_EQ(line(W1, 1000), "line 1000");
    EXPECT_EQ(text(W1, "$.lines_rev"), "1001");
    EXPECT_EQ(lines(W2), 1000u);
    EXPECT_EQ(line(W2, 1), "line 1");
    EXPECT_EQ(line(W2, 1000), "line 1000");
    // Only the 501 lines after the seed count, and the second tick added nothing. A line both
    // seeded and appended would show up here.
    EXPECT_EQ(text(W2, "$.lines_rev"), "501");
}

TEST_F(UiConsole, ColoursOfEchoesErrorsAndOutput) {
    ui_console_source_t *source = open(W1);
    console_session_t *s = session(W1);
    ui_console_echo("plain", "");
    ui_console_echo("no colour", nullptr);
    ui_console_echo("coloured", "accent");
    ui_console_echo(nullptr, "accent"); // ignored
    console_session_output(s, CONSOLE_STATUS_ERROR, "boom");
    events_flush();
    ui_console_source_tick(source, W1);
    // A null or empty colour falls back to the plain text colour, and "accent" becomes the echo
    // colour. For session output the status decides instead.
    const std::vector<std::pair<std::string, std::string>> expected = {{"plain", "console_text"},
                                                                       {"no colour", "console_text"},
                                                                       {"coloured", "console_echo"},
                                                                       {"boom", "console_error"}};
    ASSERT_EQ(lines(W1), expected.size());
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(line(W1, i + 1), expected[i].first);
        EXPECT_EQ(line(W1, i + 1, "color"), expected[i].second);
    }
}

TEST_F(UiConsole, LinesOfOtherSessionsAndMalformedOutputNeverArrive) {
    ui_console_source_t *source = open(W1);
    console_session_t *s = session(W1);
    console_session_t *other = console_session_create_inline("Other");
    ASSERT_NE(other, nullptr);
    console_session_output(other, CONSOLE_STATUS_OK, "not for the console");
    console_session_output(ui_lua_session_get(), CONSOLE_STATUS_OK, "nor this");

    const uint32_t type = events_type_register("console:output");
    const uint32_t id = console_session_id_get(s);
    // Both raw events carry the real session's id, so the session filter cannot be what rejects
    // them. The first ends after the 8-byte header with no text; the second has 4 characters but
    // no terminating zero within its 12 bytes.
    char header_only[8];
    memcpy(header_only, &id, 4);
    memset(header_only + 4, 0, 4);
    char unterminated[12];
    memcpy(unterminated, header_only, 8);
    memcpy(unterminated + 8, "abcd", 4);
    events_dispatch(type, header_only, sizeof(header_only));
    events_dispatch(type, unterminated, sizeof(unterminated));
    events_flush();
    ui_console_source_tick(source, W1);
    EXPECT_EQ(lines(W1), 0u);
    console_session_destroy(other);
}

// A line the session's own Lua prints arrives from its worker thread.
TEST_F(UiConsole, TheSessionsOwnPrintReachesTheWindow) {
    ui_console_source_t *source = open(W1);
    ASSERT_TRUE(console_session_execute(session(W1), "print('hello from lua')"));
    const uint64_t deadline = time_monotonic_ms_get() + 10000;
    // The print comes at an unknown time, so each round flushes and ticks again. The deadline of
    // 10 seconds turns a lost line into a failure instead of a hang.
    while (lines(W1) == 0 && time_monotonic_ms_get() < deadline) {
        events_flush();
        ui_console_source_tick(source, W1);
        thread_sleep_ms(1);
    }
    ASSERT_GE(lines(W1), 1u);
    EXPECT_EQ(line(W1, lines(W1)), "hello from lua");
}

TEST_F(UiConsole, HistoryKeepsDistinctConsecutiveLinesUpTo64) {
    ui_console_history_push("before any session"); // ignored: no session yet
    open(W1);
    struct Case {
        const char *what;
        std::vector<std::string> pushes;
        std::vector<std::string> held;
    } cases[] = {
        {"a repeat is kept once", {"A", "A"}, {"A"}},
        {"only consecutive repeats are dropped", {"B", "A"}, {"A", "B", "A"}},
        {"empty lines are not remembered", {""}, {"A", "B", "A"}},
    };
    uint64_t window = 100;
    // The cases build on each other: the history is never reset, so the second starts from {"A"}
    // and the third from {"A", "B", "A"}.
    for (const Case &c : cases) {
        for (const std::string &p : c.pushes) {
            ui_console_history_push(p.c_str());
        }
        open(++window); // the history as a new window's seed
        EXPECT_EQ(history(window), c.held) << c.what;
    }

    for (int i = 0; i < 70; ++i) {
        ui_console_history_push(("cmd " + std::to_string(i)).c_str());
    }
    ui_console_history_push(std::string(600, 'x').c_str());
    open(++window);
    const std::vector<std::string> held = history(window);
    ASSERT_EQ(held.size(), 64u);
    // The 3 earlier entries, 70 commands and the long line make 74. Keeping 64 drops the oldest
    // 10: A, B, A and cmd 0 to cmd 6.
    EXPECT_EQ(held[0], "cmd 7");
    EXPECT_EQ(held[62], "cmd 69");
    EXPECT_EQ(held[63].size(), 511u);
    // The same long line again is a repeat of what was kept.
    ui_console_history_push(std::string(600, 'x').c_str());
    open(++window);
    // The repeat has to be recognised although only 511 of its 600 characters were kept. Had it
    // been added, "cmd 7" would have been pushed out.
    EXPECT_EQ(history(window).size(), 64u);
    EXPECT_EQ(history(window)[0], "cmd 7");
}

TEST_F(UiConsole, ShutdownEndsTheSessionAndALaterWindowStartsAfresh) {
    ui_console_source_t *source = open(W1);
    console_session_t *s = session(W1);
    const uint32_t first_id = console_session_id_get(s);
    ui_console_echo("old", nullptr);
    ui_console_history_push("old command");
    close(source);
    ui_console_shutdown();
    // From here on s is only compared as a pointer, since the session behind it has ended.
    EXPECT_EQ(g_detached, std::vector<console_session_t *>{s});
    EXPECT_EQ(console_session_get(first_id), nullptr);
    ui_console_echo("while down", nullptr); // ignored

    open(W2);
    double id = 0;
    ASSERT_TRUE(ui_lua_bind_number(W2, "$.session", &id));
    // A fresh id means that one remembered from the old session cannot reach the new one.
    EXPECT_NE(static_cast<uint32_t>(id), first_id);
    EXPECT_EQ(lines(W2), 0u);
    EXPECT_EQ(ui_lua_bind_length(W2, "$.history"), 0u);
}

// Lines echoed from another thread while windows open reach each window exactly once, in order: in its seed or
// appended afterwards.
struct Echoer {
    int count;
    static void *run(void *arg) {
        // The argument lives on the test's stack, so the thread must be joined before the test
        // returns.
        const int count = static_cast<Echoer *>(arg)->count;
        for (int i = 0; i < count; ++i) {
            ui_console_echo(std::to_string(i).c_str(), nullptr);
        }
        return nullptr;
    }
};

TEST_F(UiConsole, WindowsOpenedWhileLinesArriveMissNoneAndRepeatNone) {
    open(W1); // makes the session
    // 900 stays below the cap of 1000, so no line may be dropped and line i must read i - 1 in
    // every window.
    Echoer echoer{900};
    thread_t *thread = thread_create(Echoer::run, &echoer);
    ASSERT_NE(thread, nullptr);
    std::vector<std::pair<uint64_t, ui_console_source_t *>> windows;
    // Each window may open at a different point of the stream, so the split between seed and
    // pending lines varies.
    for (uint64_t w = 200; w < 210; ++w) {
        windows.push_back({w, open(w)});
    }
    ASSERT_TRUE(thread_join(thread, nullptr));
    for (auto [window, source] : windows) {
        // Ticked only after the join, when every echo has been made. Echoed lines need no
        // events_flush here.
        ui_console_source_tick(source, window);
        const uint32_t n = lines(window);
        ASSERT_EQ(n, 900u) << window;
        for (uint32_t i = 1; i <= n; ++i) {
            ASSERT_EQ(line(window, i), std::to_string(i - 1)) << window;
        }
    }
}

} // namespace
