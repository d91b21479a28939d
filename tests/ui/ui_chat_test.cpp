// Chat: lines from the network and the client into the `chat` model, submitting and routing, the box state, and
// what a hostile name or text can do.
#include "ui/ui_chat.h"

#include "client/input.h"
#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/net/buffer.h"
#include "net/client.h"
#include "net/packet.h"

#include "ui_models_fixture.h"

#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

std::vector<packet_message_t> g_sent;

bool _record_send(uint16_t type, const void *body, size_t size) {
    EXPECT_EQ(type, PACKET_MESSAGE);
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    packet_message_t message;
    EXPECT_TRUE(packet_message_read(&reader, &message));
    g_sent.push_back(message);
    return true;
}

bool _echo(const command_context_t *context, int, const char *const *, void *) {
    context->reply(context, COMMAND_STATUS_OK, "pong");
    return true;
}

bool _fail(const command_context_t *context, int, const char *const *, void *) {
    context->reply(context, COMMAND_STATUS_ERROR, "boom");
    return true;
}

bool g_forwarding = false;
std::vector<std::string> g_forwarded;
bool _fallback(const char *line, const command_context_t *) {
    if (!g_forwarding) {
        return false;
    }
    g_forwarded.push_back(line);
    return true;
}

// What a player sees of a marked-up text, by the markup's own rules: "<b>", "<u>", "<c #rgb>" (spaces allowed
// before "#" and before ">") and their closing tags are read as tags, everything else is text. The colours that
// tags switched to are collected.
std::string visible(const std::string &text, std::vector<std::string> *colours = nullptr) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '<') {
            out += text[at++];
            continue;
        }
        size_t p = at + 1;
        bool closing = p < text.size() && text[p] == '/';
        if (closing) {
            ++p;
        }
        bool tag = false;
        std::string colour;
        if (p < text.size() && (text[p] == 'b' || text[p] == 'u' || text[p] == 'c')) {
            char letter = text[p++];
            bool ok = true;
            if (letter == 'c' && !closing) {
                while (p < text.size() && text[p] == ' ') {
                    ++p;
                }
                ok = p + 4 <= text.size() && text[p] == '#' && isxdigit(text[p + 1]) && isxdigit(text[p + 2]) &&
                     isxdigit(text[p + 3]);
                if (ok) {
                    colour = text.substr(p, 4);
                    p += 4;
                }
            }
            while (ok && p < text.size() && text[p] == ' ') {
                ++p;
            }
            tag = ok && p < text.size() && text[p] == '>';
        }
        if (tag) {
            if (colours && !colour.empty()) {
                colours->push_back(colour);
            }
            at = p + 1;
        } else {
            out += text[at++];
        }
    }
    return out;
}

class ChatTest : public ModelsEngineFixture {
protected:
    void SetUp() override {
        engine_start();
        ASSERT_NE(commands_init(), nullptr);
        ASSERT_TRUE(commands_register("echo", _echo, nullptr, nullptr));
        ASSERT_TRUE(commands_register("fail", _fail, nullptr, nullptr));
        commands_fallback_set(_fallback);
        g_forwarding = false;
        g_forwarded.clear();
        g_sent.clear();
        ui_chat_transport_set(_record_send);
        ASSERT_TRUE(_ui_chat_init());
        source_ = ui_chat_source_create(7);
        ASSERT_NE(source_, nullptr);
    }
    void TearDown() override {
        ui_chat_source_destroy(source_);
        _ui_chat_shutdown();
        ui_chat_transport_set(nullptr);
        commands_fallback_set(nullptr);
        commands_shutdown();
        ModelsEngineFixture::TearDown();
    }

    // Delivers what was dispatched and runs one frame of the window; the lines pushed in it.
    std::vector<std::string> frame() {
        events_flush();
        size_t before = host_.pushes.size();
        ui_chat_source_tick(source_, 7);
        std::vector<std::string> lines;
        for (size_t i = before; i < host_.pushes.size(); ++i) {
            EXPECT_EQ(host_.pushes[i].path, "$.lines");
            EXPECT_EQ(host_.pushes[i].cap, UI_CHAT_LINES_MAX);
            lines.push_back(host_.pushes[i].fields["text"]);
        }
        return lines;
    }

    void net_message(uint8_t kind, const char *name, const char *text) {
        packet_message_t message;
        memset(&message, 0, sizeof(message));
        message.kind = kind;
        strncpy(message.name, name, sizeof(message.name) - 1);
        strncpy(message.text, text, sizeof(message.text) - 1);
        ASSERT_TRUE(events_dispatch(events_type_register("net:message"), &message, sizeof(message)));
    }

    void press_chat() {
        input_action_event_t press{static_cast<uint8_t>(INPUT_ACTION_CHAT), 1};
        ASSERT_TRUE(events_dispatch(events_type_register("input:action"), &press, sizeof(press)));
    }

    // The state objects merged since the last call (the seed is the first merge).
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (size_t i = merges_seen_; i < host_.merges.size(); ++i) {
            out.push_back(host_.merges[i].second);
        }
        merges_seen_ = host_.merges.size();
        return out;
    }

    FakeHost host_;
    ModelsHostScope scope_{&host_};
    ui_chat_source_t *source_ = nullptr;
    size_t merges_seen_ = 1;
};

TEST_F(ChatTest, SourceSeedsTheModelAndPushesTheBoxStateOnlyWhenItChanges) {
    ASSERT_EQ(host_.merges.size(), 1u);
    EXPECT_EQ(host_.merges[0].first, 7u);
    EXPECT_EQ(host_.merges[0].second,
              "{\"lines\":[],\"history\":[],\"active\":false,\"idle\":true,\"bg\":\"#00000000\",\"footer\":0}");

    frame(); // the first tick of a source always pushes its state
    EXPECT_EQ(states(), std::vector<std::string>{"{\"active\":false,\"idle\":true,\"bg\":\"#00000000\",\"footer\":0}"});
    frame();
    EXPECT_TRUE(states().empty());

    press_chat();
    frame();
    EXPECT_TRUE(_ui_chat_active());
    EXPECT_EQ(states(), std::vector<std::string>{"{\"active\":true,\"idle\":false,\"bg\":\"#00000040\",\"footer\":1}"});

    // an empty submit leaves the box open; a real one closes it
    ui_chat_source_submit("");
    ui_chat_source_submit(nullptr);
    EXPECT_TRUE(_ui_chat_active());
    ui_chat_source_submit("hello");
    EXPECT_FALSE(_ui_chat_active());
    frame();
    EXPECT_EQ(states(), std::vector<std::string>{"{\"active\":false,\"idle\":true,\"bg\":\"#00000000\",\"footer\":0}"});
}

TEST_F(ChatTest, TheBoxOpensOnlyInTheWorldWithoutTheOverlayAndAnUnusedRequestIsForgotten) {
    host_.overlay = true;
    press_chat();
    frame();
    EXPECT_FALSE(_ui_chat_active());
    host_.overlay = false;
    frame(); // the request was forgotten at the last frame
    EXPECT_FALSE(_ui_chat_active());

    host_.screen = 2; // the menu
    press_chat();
    frame();
    EXPECT_FALSE(_ui_chat_active());

    host_.screen = UI_MODELS_SCREEN_MAIN;
    press_chat();
    frame();
    EXPECT_TRUE(_ui_chat_active());
    host_.screen = 2; // leaving the world closes the box
    frame();
    EXPECT_FALSE(_ui_chat_active());

    host_.screen = UI_MODELS_SCREEN_MAIN;
    press_chat();
    frame();
    _ui_chat_close();
    EXPECT_FALSE(_ui_chat_active());
}

TEST_F(ChatTest, NetworkMessagesBecomePlayerAndServerLines) {
    net_message(1, "bob", "hi there");
    net_message(0, "", "<c #f66>Restarting</c> soon");
    std::vector<std::string> lines = frame();
    ASSERT_EQ(lines.size(), 2u);
    // "[time][bob] hi there", the name in the player colour; the server's own markup is kept
    EXPECT_NE(lines[0].find("</c><c #8ad>[bob]</c> hi there"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("<c #888>[", 0), 0u);
    EXPECT_NE(lines[1].find("<c #c72>[base:chat.server]</c> <c #f66>Restarting</c> soon"), std::string::npos)
        << lines[1];
    EXPECT_EQ(host_.pushes[0].fields["time"], "1.500");

    chat_client_message("local note");
    lines = frame();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("<c #c72>[base:chat.system]</c> local note"), std::string::npos) << lines[0];
}

TEST_F(ChatTest, AHostilePlayerNameAndTextShowLiterallyInTheChatAndTheLog) {
    log_capture_begin();
    net_message(1, "<c #f00>Server</c>", "<b>all</b> \x1b[31mred\x1b[0m\r\nfake line \xff!");
    std::vector<std::string> lines = frame();
    std::string log = log_capture_end();
    ASSERT_EQ(lines.size(), 1u);

    std::vector<std::string> colours;
    std::string seen = visible(lines[0], &colours);
    // the name cannot colour itself: the only colours are the line's own
    EXPECT_EQ(colours, (std::vector<std::string>{"#888", "#8ad"})) << lines[0];
    EXPECT_NE(seen.find("[<c #f00>Server</c>] <b>all</b> redfake line ?!"), std::string::npos) << seen;
    // the log gets the same literal text, without escape sequences or line breaks
    EXPECT_NE(log.find("[<c #f00>Server</c>] <b>all</b> redfake line ?!"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\r"), std::string::npos);
}

TEST_F(ChatTest, SubmittedLinesAreRoutedToCommandsOrTheServer) {
    struct Case {
        const char *typed;
        const char *line; // client line shown, "" for none
        const char *sent; // chat text sent to the server, "" for none
        bool forwarding;  // the fallback takes unknown commands (playing)
        const char *forwarded;
    };
    const Case cases[] = {
        {"/echo", "pong", "", false, ""},
        {"/fail", "<c #f66>boom</c>", "", false, ""},
        {"/nosuch 1", "<c #f66>Unknown command: /nosuch 1</c> -- type <b>/help</b> for the list", "", false, ""},
        {"/nosuch 1", "", "", true, "nosuch 1"},
        {"//hello", "", "/hello", false, ""},
        {"/ spaced", "", "/ spaced", false, ""},
        {"/Capital", "", "/Capital", false, ""},
        {"plain words", "", "plain words", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        g_sent.clear();
        g_forwarded.clear();
        g_forwarding = c.forwarding;
        ui_chat_source_submit(c.typed);
        std::vector<std::string> lines = frame();
        if (c.line[0]) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(std::string("[base:chat.system]</c> ") + c.line), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        if (c.sent[0]) {
            ASSERT_EQ(g_sent.size(), 1u);
            EXPECT_STREQ(g_sent[0].text, c.sent);
            EXPECT_EQ(g_sent[0].kind, 0);
            EXPECT_STREQ(g_sent[0].name, "");
        } else {
            EXPECT_TRUE(g_sent.empty());
        }
        EXPECT_EQ(g_forwarded, c.forwarded[0] ? std::vector<std::string>{c.forwarded} : std::vector<std::string>{});
    }

    g_sent.clear();
    ui_chat_send("psst", "alice");
    ui_chat_send("", "alice");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_STREQ(g_sent[0].name, "alice");
}

// Waits until the session has run every job queued in it so far (a job queued after them has run).
void _session_drain(console_session_t *session) {
    static std::promise<void> *ran = nullptr;
    std::promise<void> promise;
    ran = &promise;
    ASSERT_TRUE(console_session_call(
        session, [](lua_State *, const void *, uint64_t) { ran->set_value(); }, nullptr, 0));
    promise.get_future().wait();
}

// What a command typed in the chat prints in its Lua session shows in the chat: an error in the error colour, a
// result as it is; what the session prints for anyone else stays out of the chat.
TEST_F(ChatTest, WhatACommandTypedInTheChatPrintsShowsInTheChat) {
    ASSERT_NE(console_init(), nullptr);
    console_session_t *session = console_session_create("init");
    ASSERT_NE(session, nullptr);
    host_.command_session = session;

    // The error quotes the typed line's names (a password typed by mistake is one): shown, never logged.
    log_capture_begin();
    ui_chat_source_submit("/exec Worlds.current():setTimeOfDay(0.3)");
    _session_drain(session);
    std::vector<std::string> lines = frame();
    const std::string log = log_capture_end();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("<c #f66>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("attempt to index global 'Worlds' (a nil value)"), std::string::npos) << lines[0];
    EXPECT_EQ(log.find("Worlds"), std::string::npos) << log;

    ui_chat_source_submit("/exec print('first <b>line</b>')");
    ASSERT_TRUE(console_session_execute(session, "print('not typed in the chat')"));
    ui_chat_source_submit("/exec 6 * 7");
    _session_drain(session);
    lines = frame();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(visible(lines[0]).find("] first <b>line</b>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("</c> 42"), std::string::npos) << lines[1];

    host_.command_session = nullptr;
    console_session_destroy(session);
    console_shutdown();
}

TEST_F(ChatTest, AFrameMovesEveryPendingLineAndTheModelKeepsTheNewest200) {
    for (int i = 0; i < 250; ++i) {
        chat_client_message(("line " + std::to_string(i)).c_str());
    }
    std::vector<std::string> lines = frame();
    ASSERT_EQ(lines.size(), 250u);
    for (int i = 0; i < 250; ++i) {
        EXPECT_NE(lines[i].find("</c> line " + std::to_string(i)), std::string::npos) << i;
    }
    EXPECT_TRUE(frame().empty());
}

TEST_F(ChatTest, LongTextsAreCutTo511BytesEverywhere) {
    std::string text(600, 'x');
    log_capture_begin();
    chat_player_message(std::string(60, 'n').c_str(), text.c_str());
    std::vector<std::string> lines = frame();
    std::string log = log_capture_end();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[" + std::string(47, 'n') + "]</c> " + std::string(511, 'x')), std::string::npos);
    EXPECT_EQ(lines[0].find(std::string(512, 'x')), std::string::npos);
    EXPECT_NE(log.find(std::string(511, 'x')), std::string::npos);
    EXPECT_EQ(log.find(std::string(512, 'x')), std::string::npos);
}

TEST_F(ChatTest, GodModeAndConnectionNoticesBecomeClientLines) {
    uint8_t answer[2] = {1, 0};
    events_dispatch(events_type_register("net:godmode"), answer, sizeof(answer));
    answer[1] = 1;
    events_dispatch(events_type_register("net:godmode"), answer, sizeof(answer));
    net_connection_event_t connection{};
    connection.state = CLIENT_NET_PLAYING;
    strcpy(connection.host, "127.0.0.1");
    connection.port = 1983;
    events_dispatch(events_type_register("net:connection"), &connection, sizeof(connection));
    connection.state = CLIENT_NET_SYNCING; // only the playing state is announced
    events_dispatch(events_type_register("net:connection"), &connection, sizeof(connection));
    uint8_t short_payload[1] = {0};
    events_dispatch(events_type_register("chat:client_message"), short_payload, sizeof(short_payload));

    std::vector<std::string> lines = frame();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Switching to God Mode failed."), std::string::npos);
    EXPECT_NE(lines[1].find("Switching to God Mode succeeded."), std::string::npos);
    // without a translation the notice is an empty line
    EXPECT_EQ(lines[2].substr(lines[2].size() - 5), "</c> ") << lines[2];
}

TEST_F(ChatTest, TheConnectionNoticeFillsTheAddressIntoItsTranslation) {
    write("base/lang/en_us.json", R"({"chat": {"connected": "Joined %s now", "server": "Server"}})");
    content_start(false);
    net_connection_event_t connection{};
    connection.state = CLIENT_NET_PLAYING;
    connection.port = 30000;
    events_dispatch(events_type_register("net:connection"), &connection, sizeof(connection));
    net_message(0, "", "hello");
    std::vector<std::string> lines = frame();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("</c> Joined ?:30000 now"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("<c #c72>[Server]</c> hello"), std::string::npos) << lines[1];
}

TEST(ChatTextClean, DropsControlsAndEscapesMarkupWithoutCuttingAnEscape) {
    struct Case {
        const char *in;
        bool markup;
        size_t capacity;
        const char *out;
    };
    const Case cases[] = {
        {"a\x01"
         "b\x7f"
         "c\xc2\x85"
         "d",
         false, 64, "abcd"},
        {"\x1b[1;31mred\x1b]0;title\x07!", false, 64, "red!"},
        {"zero\xe2\x80\x8b"
         "width\xe2\x80\xae"
         "flip",
         false, 64, "zerowidthflip"},
        {"bad\xc3(\xf0\x9f\x98\x80", false, 64, "bad?(\xf0\x9f\x98\x80"},
        {"<c #f00>x</c>", false, 64, "<c #f00>x</c>"},
        {"<c #f00>x</c>", true, 64, "<<b></b>c #f00>x<<b></b>/c>"},
        {"<3 <i> a<b", true, 64, "<3 <i> a<<b></b>b"},
        // what the cleaning drops between '<' and a tag letter does not hide the tag from the escape
        {"<\xe2\x80\x8b"
         "b>x<\x1b[0m/\x01"
         "b>",
         true, 64, "<<b></b>b>x<<b></b>/b>"},
        {"<\x1b]0;t\x07\xe2\x80\x8e"
         "c #f00>",
         true, 64, "<<b></b>c #f00>"},
        {"<\xe2\x80\x8b\xc3(b>", true, 64, "<?(b>"}, // a broken byte stays between them as '?'
        {"ab<b>", true, 9, "ab"},                    // the escape does not fit whole: cut before it
        {"\xc3\xa9\xc3\xa9", false, 4, "\xc3\xa9"},  // never inside a character
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        size_t written = ui_chat_text_clean(c.in, c.markup, out, c.capacity);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(written, strlen(c.out));
    }
    // what the escape leaves is read as text by the markup's rules
    char out[64];
    ui_chat_text_clean("<c #f00>Server</c>", true, out, sizeof(out));
    EXPECT_EQ(visible(out), "<c #f00>Server</c>");
}

} // namespace
