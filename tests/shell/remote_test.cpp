// Remote server commands (Server.*) and slash forwarding against the fake server: what a call sends, how replies,
// errors, output lines, methods, time-outs and disconnects come back to the script, the operator manifest, and
// the forwarded slash commands with their reply routing and the server's command list.
#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "net/packet.h"
#include "shell/client_commands.h"
#include "shell/client_slash.h"
#include "tests/net_client/session_fixture.h"

#include <algorithm>
#include <map>

namespace {

// A body that does not parse fails the calling test without stopping it, and the zero-filled
// record is handed back with whatever the reader had set.
packet_command_request_t request_of(const std::vector<uint8_t> &body) {
    packet_command_request_t out{};
    net_buffer_t reader;
    net_buffer_read_init(&reader, body.data(), body.size());
    EXPECT_TRUE(packet_command_request_read(&reader, &out));
    return out;
}

// The record only borrows the bytes of text, so it must be written out before text goes away; here
// both live until fake_body returns.
std::vector<uint8_t> response_body(uint32_t id, uint8_t done, uint8_t error, const std::string &text) {
    packet_command_response_t record{id, done, error, text.c_str()};
    return fake_body([&](net_buffer_t *w) { return packet_command_response_write(w, &record); });
}

// Two paths meet in this fixture. A request reaching the fake server is looked up in answers_ and
// answered from there, and what the scripts print comes back through on_output into lines_. Both
// can run beside the test thread, so each container has its own mutex.
class RemoteCommands : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ASSERT_NE(console_init(), nullptr);
        ASSERT_NE(commands_init(), nullptr);
        ASSERT_TRUE(client_commands_init(session));
        ASSERT_TRUE(client_slash_init(session));
        // Listening starts before the worker exists. Until its id is stored in watched_ below,
        // that field is 0 and on_output drops every line.
        output_listener_ = events_listen(events_type_register("console:output"), on_output, this);
        worker = console_session_create("remote-test");
        ASSERT_NE(worker, nullptr);
        watched_.store(console_session_id_get(worker));
        client_commands_session_attach(worker);
        // Requests the test answers: expression -> frames (done, error, text); others get no answer.
        fake.with_config([this](FakeConfig &config) {
            // Returns false even after answering, and the request still shows up in
            // fake.received(), on which requests() relies.
            config.intercept = [this](FakeServer &server, int conn, uint16_t type, const std::vector<uint8_t> &body,
                                      bool datagram) {
                if (datagram || type != PACKET_COMMAND_REQUEST) {
                    return false;
                }
                packet_command_request_t request = request_of(body);
                std::lock_guard<std::mutex> lock(answers_mutex_);
                // The match is on the exact text: an expression that differs by one character from
                // the registered one gets no answer, and the call ends by its time-out.
                auto it = answers_.find(request.text);
                if (it != answers_.end()) {
                    // All frames carry the id of the request they answer and go out in the order
                    // the test listed them, so output lines (done 0) must stand before the closing
                    // frame (done 1).
                    for (const auto &[done, error, text] : it->second) {
                        server.send(conn, PACKET_COMMAND_RESPONSE,
                                    response_body(request.request_id, done, error, text));
                    }
                }
                return false;
            };
        });
    }
    // The worker session goes first, then the modules its scripts call into, then the listener and
    // the console beneath them. The base fixture comes last, because the client session handed to
    // the modules in SetUp comes from it.
    void TearDown() override {
        console_session_destroy(worker);
        client_slash_shutdown();
        client_commands_shutdown();
        // Some tests shorten the time-out; setting it back here keeps their value from reaching
        // the next test.
        client_commands_timeout_set(0);
        events_unlisten(output_listener_);
        commands_shutdown();
        console_shutdown();
        SessionTest::TearDown();
    }

    // Plays, and waits until entering the game asked for the manifest (id 0, no text).
    void play_asked() {
        play();
        ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
        ASSERT_EQ(requests()[0], "");
    }

    // True only if the packet was sent and the barrier passed. Tests that look at state changed
    // through events call events_flush() afterwards.
    bool inject(uint16_t type, const std::vector<uint8_t> &body) {
        return fake.send(fake.last_conn(), type, body) && barrier();
    }

    // Replaces any frames registered earlier for the same expression. It must come before the
    // script that makes the call, since a request is looked up once, when it arrives.
    void answer(const std::string &expression, std::vector<std::tuple<uint8_t, uint8_t, std::string>> frames) {
        std::lock_guard<std::mutex> lock(answers_mutex_);
        answers_[expression] = std::move(frames);
    }

    // Runs the Lua in the worker session and returns what it printed (lines joined by "\n").
    std::string run(const std::string &lua, uint32_t deadline_ms = 20000) {
        // The number grows with each run ("--end 1", "--end 2"), so the mark of an earlier run
        // cannot end a later one.
        const std::string mark = "--end " + std::to_string(++marks_);
        {
            std::lock_guard<std::mutex> lock(lines_mutex_);
            lines_.clear();
        }
        EXPECT_TRUE(console_session_execute(worker, lua.c_str()));
        // Queued behind the script in the same session, so the mark is printed after everything
        // the script printed. Seeing it as the last line means the output is complete, also when
        // the script raised an error.
        EXPECT_TRUE(console_session_execute(worker, ("print('" + mark + "')").c_str()));
        bool ended = eventually(
            [&] {
                std::lock_guard<std::mutex> lock(lines_mutex_);
                return !lines_.empty() && lines_.back() == mark;
            },
            deadline_ms);
        EXPECT_TRUE(ended) << lua;
        std::lock_guard<std::mutex> lock(lines_mutex_);
        std::string out;
        // Leaves out the last line, the mark: "a", "b", mark gives "a\nb". Writing the bound as i
        // + 1 < size() also holds for an empty list after a time-out, where size() - 1 would wrap
        // around.
        for (size_t i = 0; i + 1 < lines_.size(); ++i) {
            out += (out.empty() ? "" : "\n") + lines_[i];
        }
        return out;
    }

    // Texts of all command requests so far, in the order the fake server received them. The
    // manifest request counts too, as an empty string.
    std::vector<std::string> requests() {
        std::vector<std::string> texts;
        for (const FakePacket &packet : fake.received(PACKET_COMMAND_REQUEST)) {
            texts.push_back(request_of(packet.body).text);
        }
        return texts;
    }

    // Every line printed since the last run.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(lines_mutex_);
        return lines_;
    }
    // Looks for a whole line anywhere in the output, so it suits scripts started without run() and
    // its mark. A line printed with error status must be asked for with its "E:" prefix.
    bool printed(const std::string &text, uint32_t deadline_ms = 20000) {
        return eventually(
            [&] {
                std::lock_guard<std::mutex> lock(lines_mutex_);
                return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
            },
            deadline_ms);
    }

    console_session_t *worker = nullptr;
    // Id of the session whose output is collected. It is atomic because on_output reads it while a
    // test may point it at another session.
    std::atomic<uint32_t> watched_{0};

private:
    static void on_output(const event_t *event, void *user) {
        auto *self = static_cast<RemoteCommands *>(user);
        // Copied out rather than read through a cast pointer, which would rely on the alignment of
        // the event's bytes.
        console_output_event_t header;
        memcpy(&header, event->data, sizeof(header));
        // The check for 0 matters before SetUp has stored an id: watched_ is 0 then, and output of
        // session 0 would otherwise match it.
        if (header.session_id == 0 || header.session_id != self->watched_.load()) {
            return;
        }
        const char *bytes = static_cast<const char *>(event->data);
        // The event size counts one closing byte after the text, which is left off: "hello" with
        // its terminator takes 6 bytes past the offset and gives a string of 5.
        std::string text(bytes + CONSOLE_OUTPUT_TEXT_OFFSET, event->size - CONSOLE_OUTPUT_TEXT_OFFSET - 1);
        std::lock_guard<std::mutex> lock(self->lines_mutex_);
        self->lines_.push_back(header.status == CONSOLE_STATUS_ERROR ? "E:" + text : text);
    }

    uint64_t output_listener_ = 0;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    std::mutex answers_mutex_;
    std::map<std::string, std::vector<std::tuple<uint8_t, uint8_t, std::string>>> answers_;
    int marks_ = 0;
};

TEST_F(RemoteCommands, CallsBecomeServerExpressionsAndResultsLuaValues) {
    // Run before play_asked(), so there is no server yet. The call raises a Lua error, which pcall
    // turns into false and the message; print puts the tab between them.
    EXPECT_EQ(run("print(pcall(function() return Server.Worlds.list() end))"), "false\tnot connected to a server");
    play_asked();
    answer("Worlds.list()", {{1, 0, R"([{"key":"w1","seed":"5"},{"key":"w2"}])"}});
    // The quote inside the Lua string has to arrive escaped, and a JSON null comes back as nil.
    answer(R"(Worlds.get("a\"b"))", {{1, 0, "null"}});
    // List elements are written first and without keys, the named field after them in brackets. A
    // nil between other arguments is kept, so 1.5 stays the fourth one.
    answer(R"(f({2,3,["x"]=1},true,nil,1.5))", {{1, 0, "7"}});
    EXPECT_EQ(run("local w = Server.Worlds.list() print(#w, w[1].key, w[1].seed, w[2].key)"), "2\tw1\t5\tw2");
    EXPECT_EQ(run(R"(print(Server.Worlds.get('a"b')))"), "nil");
    EXPECT_EQ(run("print(Server.f({2, 3, x = 1}, true, nil, 1.5))"), "7");
    // Entering the playing state asked for the manifest first (id 0, no text); then the calls in order.
    const std::vector<std::string> sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], "");
    EXPECT_EQ(sent[1], "Worlds.list()");
    EXPECT_EQ(sent[2], R"(Worlds.get("a\"b"))");
    EXPECT_EQ(sent[3], R"(f({2,3,["x"]=1},true,nil,1.5))");
    // No answer is registered for this call, so the message can only come from the client: had the
    // call been sent, it would have ended with a time-out text instead.
    EXPECT_EQ(run("print(pcall(function() return Server.f(print) end))"),
              "false\tcannot send a function to a server command");
}

// Numbers reach the server as the numbers they are: NaN, the infinities and -0 in spellings Lua reads back, every
// other number with the 17 digits that give back the same double. The expression the server receives, evaluated
// as the server evaluates it, hands the function exactly the values the script passed.
TEST_F(RemoteCommands, NumbersCrossAsNumbers) {
    play_asked();
    // Whole numbers short enough for 17 digits stay plain, as 2^53 + 2 does with its 16; 2^63 has
    // 19 and takes the exponent form. 0.1 shows its 17th digit, which is what makes it read back
    // as the same double.
    const std::string expected = "f((0/0),(1/0),(-1/0),0.10000000000000001,1.0000000000000001e+300,(-0),0,"
                                 "9007199254740994,9.2233720368547758e+18,-1.2345678901234568e+17,"
                                 "4.9406564584124654e-324,0.33333333333333331,{(0/0),[\"x\"]=(-1/0)})";
    answer(expected, {{1, 0, "true"}});
    // Twelve values in the order of the expected text; the table added in the call is the
    // thirteenth. The same string later builds the list the results are compared with, so all
    // three must stay in step.
    const std::string values = "0/0, 1/0, -1/0, 0.1, 1e300, -0, 0, 2^53 + 2, 2^63, -123456789012345678, "
                               "4.9406564584124654e-324, 1/3";
    EXPECT_EQ(run("print(Server.f(" + values + ", {0/0, x = -1/0}))"), "true");
    const std::vector<std::string> sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], expected);
    // The text evaluated as Lua gives back each value bit for bit (NaN as a NaN, -0 with its sign).
    EXPECT_EQ(run("local got function f(...) got = {n = select('#', ...), ...} end "
                  "assert(loadstring([==[" +
                  sent[1] +
                  "]==]))() "
                  "local want = {" +
                  values +
                  "} "
                  "local same = got.n == 13 "
                  "for i = 1, 12 do local w, a = want[i], got[i] "
                  "  same = same and ((w ~= w and a ~= a) or (w == a and 1 / w == 1 / a)) end "
                  "local t = got[13] same = same and t[1] ~= t[1] and t.x == -1 / 0 "
                  "print(same)"),
              "true");
}

TEST_F(RemoteCommands, OutputLinesErrorsAndMethodsComeBackToTheScript) {
    play_asked();
    // The two open frames are printed while the call still waits, so they stand before the result
    // of pcall. The closing frame has its error flag set, and its text becomes the error message.
    answer("boom()", {{0, 0, "line 1"}, {0, 0, "line 2"}, {1, 1, "it broke"}});
    answer("obj()", {{1, 0, R"({"a":1,"__methods":["grow"]})"}});
    // A method call is sent as the expression that produced the object, in parentheses, followed
    // by the method. The server therefore evaluates obj() again instead of getting the object's
    // fields back.
    answer("(obj()):grow(5)", {{1, 0, "6"}});
    EXPECT_EQ(run("print(pcall(function() return Server.boom() end))"), "line 1\nline 2\nfalse\tit broke");
    // __methods reads as nil: the list makes grow callable but is not visible as a field. A name
    // in neither the fields nor the list is nil too.
    EXPECT_EQ(run("local o = Server.obj() print(o.a, o.__methods, o:grow(5), o.other)"), "1\tnil\t6\tnil");
    // A result passed back is sent by reference.
    answer("g((obj()))", {{1, 0, "true"}});
    // Two requests go out: obj() for the inner call, then g((obj())). Were the table sent by
    // value, as plain tables are, the text would be another one and find no answer.
    EXPECT_EQ(run("print(Server.g(Server.obj()))"), "true");
}

TEST_F(RemoteCommands, NoReplyTimesOutWhileTheClientKeepsRunning) {
    play_asked();
    client_commands_timeout_set(200);
    // No answer is registered for slow(). The message speaks of 1 s although the limit is 200 ms,
    // so it does not show the fraction.
    EXPECT_EQ(run("print(pcall(function() return Server.slow() end))"),
              "false\tno reply from the server within 1 s to slow()");
    EXPECT_EQ(client_commands_pending_count(), 0u);
    // The session and the connection go on; a late reply finds no request and is dropped.
    ASSERT_TRUE(fake.send(fake.last_conn(), PACKET_COMMAND_RESPONSE, response_body(1, 1, 0, "1")));
    ASSERT_TRUE(barrier());
    // The 200 ms limit is still in force here, so this answer has to arrive within it.
    answer("quick()", {{1, 0, "3"}});
    EXPECT_EQ(run("print(Server.quick())"), "3");
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);
}

TEST_F(RemoteCommands, ADisconnectEndsAWaitingCall) {
    play_asked();
    // Empties the collected lines and returns only when the worker has printed its mark, so the
    // call below starts on an idle session.
    run("");
    // Started directly and not with run(), which would block the test thread until the call ended;
    // that thread has to cut the connection while the call waits.
    ASSERT_TRUE(console_session_execute(worker, "print(pcall(function() return Server.slow() end))"));
    // The connection may be dropped only once the call is pending. Dropped earlier, the script
    // could find no connection at all and fail with a different message.
    ASSERT_TRUE(eventually([&] { return client_commands_pending_count() == 1; }));
    fake.drop(0);
    EXPECT_TRUE(printed("false\tdisconnected from the server")) << ::testing::PrintToString(lines());
    EXPECT_EQ(client_commands_pending_count(), 0u);
}

TEST_F(RemoteCommands, AnInlineSessionNeverWaitsForTheServer) {
    play_asked();
    // An inline session runs its scripts in the thread that pumps it, here the test thread. A
    // blocking call would hold up that thread, so it has to fail at once.
    console_session_t *main_thread = console_session_create_inline("inline-test");
    ASSERT_NE(main_thread, nullptr);
    // From here on the lines of this session are collected and those of the worker are ignored.
    watched_.store(console_session_id_get(main_thread));
    client_commands_session_attach(main_thread);
    ASSERT_TRUE(console_session_execute(main_thread, "print(pcall(function() return Server.slow() end))"));
    // The pump runs the script and the flush delivers its output events, so the line is already
    // there and the check below needs no waiting time.
    console_session_pump(main_thread);
    events_flush();
    EXPECT_TRUE(printed("false\tServer.* cannot wait for the server here (main thread); use Client.remoteAsync", 0))
        << ::testing::PrintToString(lines());
    EXPECT_EQ(client_commands_pending_count(), 0u);
    EXPECT_EQ(requests().size(), 1u); // the manifest request only
    // TearDown destroys only the worker, so this session has to be released here.
    console_session_destroy(main_thread);
}

// The server keeps CLIENT_COMMANDS_TEXT_MAX bytes of a command request and runs what it got: a call cut there would
// run in part (a string left open, the first of two statements alone). A longer call, or one that a NUL byte would
// end early, is refused whole with its length and the limit, and nothing of it leaves; a call just at the limit
// goes out whole. The same holds for the requests whose replies are dropped (Client.remoteAsync).
TEST_F(RemoteCommands, ACallLongerThanARequestCarriesIsRefusedWhole) {
    play_asked();
    client_commands_timeout_set(500); // a call sent cut would get no answer
    const uint32_t max = CLIENT_COMMANDS_TEXT_MAX;
    // The text around the letters, f("") without them, takes 5 bytes: 4090 letters make 4095,
    // exactly the limit. As the answer is registered under the full text, a shortened request
    // would not find it.
    const std::string at_limit = "f(\"" + std::string(max - 5, 'a') + "\")";
    ASSERT_EQ(at_limit.size(), max);
    answer(at_limit, {{1, 0, "1"}});
    EXPECT_EQ(run("print(Server.f(string.rep('a', " + std::to_string(max - 5) + ")))"), "1");

    struct Case {
        std::string lua;  // prints what the call returned
        std::string said; // the start of what it printed
    };
    const std::string over = " over the 4095 bytes a server command can carry: nothing was sent: ";
    // With 5 bytes of wrapping, 4091 letters give 4096 and 4095 letters give 4100; the two
    // statements come to 5 + 4090 + 5 = 4100. The position of the NUL counts from 1, so the one
    // after the three characters of g() is byte 4. __server_rpc returns false and the message
    // instead of raising an error, so those cases need no pcall.
    const Case cases[] = {
        {"print(pcall(Server.f, string.rep('a', " + std::to_string(max - 4) + ")))",
         "false\tthe call is 4096 bytes long," + over + "f(\"aaaa"},
        {"print(pcall(Server.f, string.rep('a', 4095)))", "false\tthe call is 4100 bytes long," + over + "f(\"aaaa"},
        // Two statements whose cut would fall between them: the first does not run alone.
        {"print(__server_rpc('x = 1' .. string.rep(' ', 4090) .. 'x = 2'))",
         "false\tthe call is 4100 bytes long," + over + "x = 1    "},
        {"print(__server_rpc('g()\\0x = 2'))",
         "false\tthe call holds a NUL byte at byte 4, which would cut it short: nothing was sent: g()..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lua);
        const std::string printed = run(c.lua);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The rest of the line, an excerpt of the refused call, is not compared.
        EXPECT_EQ(printed.rfind(c.said, 0), 0u) << printed;
    }
    const std::string async_at_limit = "h(\"" + std::string(max - 5, 'c') + "\")";
    const std::string async_over = "h(\"" + std::string(max - 4, 'c') + "\")";
    EXPECT_FALSE(client_commands_execute_async(async_over.c_str()));
    char refused[256];
    // The asynchronous call reports only false; the reason comes from this check on the same text.
    // The first argument is the noun the message starts with, hence "the code is" where the calls
    // above say "the call is".
    EXPECT_FALSE(client_commands_text_check("code", async_over.c_str(), async_over.size(), refused, sizeof(refused)));
    EXPECT_EQ(std::string(refused).rfind("the code is 4096 bytes long," + over + "h(\"ccc", 0), 0u) << refused;
    // No answer is registered for this one and none is waited for: it does not count as pending,
    // which the last check of the test confirms.
    EXPECT_TRUE(client_commands_execute_async(async_at_limit.c_str()));

    // A call answered after them: what reached the server before it is all that was sent.
    answer("g()", {{1, 0, "2"}});
    EXPECT_EQ(run("print(Server.g())"), "2");
    EXPECT_EQ(requests(), (std::vector<std::string>{"", at_limit, async_at_limit, "g()"}));
    EXPECT_EQ(client_commands_pending_count(), 0u);
}

// Operator state follows the manifest the server sends, not the request for it: entering the game
// asks but grants nothing, a list with entries grants it, and an empty text takes it away along
// with the help section.
TEST_F(RemoteCommands, TheManifestMakesAnOperatorAndExtendsHelp) {
    play_asked();
    EXPECT_FALSE(client_commands_operator());
    const std::string manifest = R"([{"name":"Worlds.list","help":"list the worlds"},{"name":"ping","help":""}])";
    ASSERT_TRUE(inject(PACKET_COMMAND_MANIFEST,
                       fake_body([&](net_buffer_t *w) { return packet_command_manifest_write(w, manifest.c_str()); })));
    events_flush();
    EXPECT_TRUE(client_commands_operator());
    const std::string help = run("help()");
    EXPECT_NE(help.find("Remote server commands (Server.*):\n  Server.Worlds.list  -- list the worlds\n  Server.ping"),
              std::string::npos)
        << help;
    ASSERT_TRUE(inject(PACKET_COMMAND_MANIFEST,
                       fake_body([&](net_buffer_t *w) { return packet_command_manifest_write(w, ""); })));
    events_flush();
    EXPECT_FALSE(client_commands_operator());
    EXPECT_EQ(run("help()").find("Remote server commands"), std::string::npos);
}

} // namespace

namespace {

// Kept at file level because the reply and done callbacks get only the command context, which has
// no place here for a pointer to the fixture. SlashForwarding::SetUp empties it, so nothing
// carries over between tests.
struct Replies {
    std::mutex mutex;
    std::vector<std::tuple<int, std::string, console_session_t *>> lines;
    int done = 0;
};
Replies g_replies;

// The session pointer is stored only to be compared with the expected one; it must not be
// followed, as the session may be destroyed by then.
void reply_record(const command_context_t *context, command_status_t status, const char *text) {
    std::lock_guard<std::mutex> lock(g_replies.mutex);
    g_replies.lines.emplace_back(static_cast<int>(status), text, context->session);
}

void done_record(const command_context_t *) {
    std::lock_guard<std::mutex> lock(g_replies.mutex);
    ++g_replies.done;
}

// A null session is allowed and stands for a caller without one. The source is a string literal,
// so copies of the context can keep the pointer.
command_context_t caller(console_session_t *session) {
    command_context_t context{};
    context.reply = reply_record;
    context.done = done_record;
    context.source = "script";
    context.session = session;
    return context;
}

std::vector<uint8_t> run_reply_body(uint32_t id, uint8_t done, uint8_t error, const std::string &text) {
    packet_command_run_reply_t record{id, done, error, text.c_str()};
    return fake_body([&](net_buffer_t *w) { return packet_command_run_reply_write(w, &record); });
}

class SlashForwarding : public RemoteCommands {
protected:
    void SetUp() override {
        RemoteCommands::SetUp();
        std::lock_guard<std::mutex> lock(g_replies.mutex);
        g_replies.lines.clear();
        g_replies.done = 0;
    }
    std::vector<packet_command_run_t> runs() {
        std::vector<packet_command_run_t> out;
        for (const FakePacket &packet : fake.received(PACKET_COMMAND_RUN)) {
            packet_command_run_t run{};
            net_buffer_t reader;
            net_buffer_read_init(&reader, packet.body.data(), packet.body.size());
            EXPECT_TRUE(packet_command_run_read(&reader, &run));
            out.push_back(run);
        }
        return out;
    }
    bool reply(uint32_t id, uint8_t done, uint8_t error, const std::string &text) {
        // The comma expression flushes the events only when the packet got through and then yields
        // true, so reply() returns after the callbacks for that frame have run.
        return inject(PACKET_COMMAND_RUN_REPLY, run_reply_body(id, done, error, text)) && (events_flush(), true);
    }
};

TEST_F(SlashForwarding, UnknownCommandsGoToTheServerAndItsRepliesToTheCaller) {
    const command_context_t context = caller(worker);
    // Besides returning false, this leaves no reply behind: the single recorded line checked
    // further down is "hello".
    EXPECT_FALSE(commands_execute("no_such x", &context)); // no game: nothing to forward to
    play();
    ASSERT_TRUE(commands_execute("no_such x", &context));
    ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
    const packet_command_run_t sent = runs()[0];
    EXPECT_STREQ(sent.line, "no_such x");
    // Three frames, one recorded line: the open frame is passed on with its error status, the
    // closing frame only triggers done and frees the request, and the last one finds no request
    // with its id.
    ASSERT_TRUE(reply(sent.request_id, 0, 1, "hello"));
    ASSERT_TRUE(reply(sent.request_id, 1, 0, "the final frame shows nothing"));
    ASSERT_TRUE(reply(sent.request_id, 0, 0, "late"));
    {
        // The lock has its own block because reply_record takes the same mutex: held on to the
        // next reply(), it would stop the callback and with it the test.
        std::lock_guard<std::mutex> lock(g_replies.mutex);
        ASSERT_EQ(g_replies.lines.size(), 1u);
        EXPECT_EQ(std::get<0>(g_replies.lines[0]), COMMAND_STATUS_ERROR);
        EXPECT_EQ(std::get<1>(g_replies.lines[0]), "hello");
        EXPECT_EQ(std::get<2>(g_replies.lines[0]), worker);
        EXPECT_EQ(g_replies.done, 1);
    }
    // The caller's session is kept by id: one destroyed before the reply is handed over as none.
    console_session_t *gone = console_session_create("gone");
    ASSERT_NE(gone, nullptr);
    const command_context_t from_gone = caller(gone);
    ASSERT_TRUE(commands_execute("other", &from_gone));
    ASSERT_TRUE(eventually([&] { return runs().size() == 2; }));
    // The request is already on its way, so only the reply meets a destroyed session. It still
    // reaches the callback, with a null session instead of a stale pointer.
    console_session_destroy(gone);
    ASSERT_TRUE(reply(runs()[1].request_id, 0, 0, "after"));
    std::lock_guard<std::mutex> lock(g_replies.mutex);
    ASSERT_EQ(g_replies.lines.size(), 2u);
    EXPECT_EQ(std::get<1>(g_replies.lines[1]), "after");
    EXPECT_EQ(std::get<2>(g_replies.lines[1]), nullptr);
}

// The server keeps CLIENT_SLASH_LINE_MAX bytes of a forwarded line: a longer one is refused whole with one error
// reply naming its length and the limit (the command counts as run, not as unknown), and nothing of it leaves; a
// line just at the limit goes out whole.
TEST_F(SlashForwarding, ALineLongerThanAForwardedCommandCarriesIsRefusedWhole) {
    play();
    const command_context_t context = caller(worker);
    // "give " is 5 bytes: with 507 letters the line has 512, one over the limit of 511, and with
    // 506 it fits exactly.
    const std::string over = "give " + std::string(CLIENT_SLASH_LINE_MAX - 4, 'b');
    const std::string at_limit = "give " + std::string(CLIENT_SLASH_LINE_MAX - 5, 'a');
    ASSERT_EQ(at_limit.size(), CLIENT_SLASH_LINE_MAX);
    // The refusal is reported before the call returns, so the reply is checked below without
    // waiting for the network.
    ASSERT_TRUE(commands_execute(over.c_str(), &context));
    {
        std::lock_guard<std::mutex> lock(g_replies.mutex);
        ASSERT_EQ(g_replies.lines.size(), 1u);
        EXPECT_EQ(std::get<0>(g_replies.lines[0]), COMMAND_STATUS_ERROR);
        EXPECT_EQ(std::get<1>(g_replies.lines[0]), "/give: the command is 512 bytes long, over the 511 bytes a command "
                                                   "sent to the server can carry: nothing was sent");
        EXPECT_EQ(std::get<2>(g_replies.lines[0]), worker);
        EXPECT_EQ(g_replies.done, 1);
    }
    ASSERT_TRUE(commands_execute(at_limit.c_str(), &context));
    ASSERT_TRUE(commands_execute("after", &context));
    // Waits for at least two and then asserts exactly two, so an extra packet fails the size
    // check. With the full-length line first and "after" second, nothing of the refused line was
    // sent ahead of them.
    ASSERT_TRUE(eventually([&] { return runs().size() >= 2; }));
    const std::vector<packet_command_run_t> sent = runs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].line, at_limit);
    EXPECT_STREQ(sent[1].line, "after");
    // Both sent lines still wait for replies; the refused one took no slot.
    EXPECT_EQ(client_slash_pending_count(), 2u);
}

TEST_F(SlashForwarding, AFullTableDropsTheOldestRequest) {
    play();
    const command_context_t context = caller(nullptr);
    // The bound is inclusive, so one command more than there are slots is sent. The last one
    // pushes out cmd0, whose reply is then ignored, while the newest still gets its own.
    for (uint32_t i = 0; i <= CLIENT_SLASH_SLOTS; ++i) {
        ASSERT_TRUE(commands_execute(("cmd" + std::to_string(i)).c_str(), &context));
    }
    ASSERT_TRUE(eventually([&] { return runs().size() == CLIENT_SLASH_SLOTS + 1; }));
    EXPECT_EQ(client_slash_pending_count(), CLIENT_SLASH_SLOTS);
    ASSERT_TRUE(reply(runs()[0].request_id, 0, 0, "dropped"));
    ASSERT_TRUE(reply(runs()[CLIENT_SLASH_SLOTS].request_id, 0, 0, "kept"));
    std::lock_guard<std::mutex> lock(g_replies.mutex);
    ASSERT_EQ(g_replies.lines.size(), 1u);
    EXPECT_EQ(std::get<1>(g_replies.lines[0]), "kept");
}

TEST_F(SlashForwarding, TheServerListIsBoundedAndEndsWithTheGame) {
    play();
    // The list mixes good and bad elements: an object without a name and a bare number come first
    // and must be skipped. Then c0 gets ten parameters: one without a name, "mode", and eight
    // empty ones, more than or as many as COMMANDS_MAX_PARAMS keeps.
    std::string list = R"([{"description":"no name"},7,)";
    list += R"({"name":"c0","description":"first","params":[{"default":5},{"name":"mode","default":"x",)"
            R"("choices":["a",1,"b"],"type":4,"required":true})";
    for (int i = 2; i < 10; ++i) {
        list += ",{}";
    }
    list += "]}";
    // With c0 this makes 200 named commands. The first CLIENT_SLASH_LIST_MAX are kept in the order
    // sent, so the last one kept is c127.
    for (int i = 1; i < 200; ++i) {
        list += R"(,{"name":"c)" + std::to_string(i) + R"("})";
    }
    list += "]";
    ASSERT_TRUE(inject(PACKET_COMMAND_LIST,
                       fake_body([&](net_buffer_t *w) { return packet_command_list_write(w, list.c_str()); })));
    events_flush();
    EXPECT_EQ(client_slash_list_count(), CLIENT_SLASH_LIST_MAX);
    struct Seen {
        std::vector<std::string> names;
        std::vector<command_param_t> first_params;
        std::vector<std::string> first_choices;
    } seen;
    // Names and choices are copied into strings, but the parameters are copied as they are, with
    // their pointers. They must be checked before the connection drops below, since that ends the
    // list they come from.
    commands_iterate_all(
        [](const command_view_t *view, void *user) {
            auto *out = static_cast<Seen *>(user);
            if (!view->is_remote) {
                return;
            }
            if (out->names.empty()) {
                out->first_params.assign(view->meta->params, view->meta->params + view->meta->param_count);
                // The choices end with a null pointer, and the array itself may be missing, so
                // both are tested. The number among the choices is left out, giving "a" and "b".
                for (int i = 0; view->meta->params[1].choices && view->meta->params[1].choices[i]; ++i) {
                    out->first_choices.push_back(view->meta->params[1].choices[i]);
                }
            }
            out->names.push_back(view->name);
        },
        &seen);
    ASSERT_EQ(seen.names.size(), CLIENT_SLASH_LIST_MAX);
    EXPECT_EQ(seen.names[0], "c0"); // the elements without a name took no place
    EXPECT_EQ(seen.names.back(), "c127");
    ASSERT_EQ(seen.first_params.size(), static_cast<size_t>(COMMANDS_MAX_PARAMS));
    EXPECT_STREQ(seen.first_params[0].name, "arg");
    EXPECT_EQ(seen.first_params[0].default_value, nullptr); // a number is no default
    EXPECT_STREQ(seen.first_params[1].default_value, "x");
    EXPECT_EQ(seen.first_params[1].type, COMMAND_PARAM_ENUM);
    EXPECT_TRUE(seen.first_params[1].required);
    EXPECT_EQ(seen.first_choices, (std::vector<std::string>{"a", "b"}));

    const command_context_t context = caller(nullptr);
    ASSERT_TRUE(commands_execute("c1", &context));
    ASSERT_TRUE(eventually([&] { return client_slash_pending_count() == 1; }));
    fake.drop(0);
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    // The list and the pending requests are checked only after the queued events of the disconnect
    // have been delivered.
    events_flush();
    EXPECT_EQ(client_slash_list_count(), 0u);
    EXPECT_EQ(client_slash_pending_count(), 0u);
}

} // namespace
