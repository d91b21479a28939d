// The remote console and network slash commands over loopback: test clients in the game send COMMAND_REQUEST
// and COMMAND_RUN to the real networking, whose dispatch hands them to the remote console as on the server.
#include "server_host/admin_fixture.h"

#include "engine/platform/mem.h"

namespace {

class RemoteConsole : public AdminFixture {
protected:
    // Joins a player and makes him an operator.
    std::string join_op(TestClient &client, const char *name, uint8_t id) {
        std::string uuid = join(client, name, id);
        char *ops = config_json_get("server.ops");
        std::string list = ops ? ops : "[]";
        mem_free(ops);
        list = list == "[]" ? "[\"" + uuid + "\"]" : list.substr(0, list.size() - 1) + ",\"" + uuid + "\"]";
        config_json_set("server.ops", list.c_str());
        return uuid;
    }
    void request(TestClient &client, uint32_t id, const std::string &text) {
        ASSERT_TRUE(send_request(client, id, text));
    }
    void command(TestClient &client, uint32_t id, const std::string &line) { ASSERT_TRUE(send_run(client, id, line)); }
    // Sends the request and returns the text of its final frame ("E:" before an error), after checking that
    // no other frame came before it.
    std::string ask(TestClient &client, const std::string &uuid, const std::string &text) {
        (void)uuid;
        uint32_t id = ++next_id;
        request(client, id, text);
        Reply reply = next_reply(client);
        EXPECT_EQ(reply.type, PACKET_COMMAND_RESPONSE) << text;
        EXPECT_EQ(reply.id, id);
        EXPECT_EQ(reply.done, 1) << text;
        return (reply.error ? "E:" : "") + reply.text;
    }
    uint32_t next_id = 0;
};

} // namespace

TEST_F(RemoteConsole, ResultsBecomeJson) {
    start_admin();
    TestClient ann;
    std::string uuid = join_op(ann, "Ann", 1);
    struct Case {
        const char *text;
        const char *result;
    };
    const Case cases[] = {
        {"1 + 1", "2"},
        {"x = 5", "null"}, // compiles only without "return "
        {"x", "5"},        // in the operator's own session, which keeps its globals
        {"2.5", "2.5"},
        {"3.0", "3"},
        {"1, 'b'", "[1,\"b\"]"},
        {"{a = 1, f = function() end}", "{\"a\":1,\"__methods\":[\"f\"]}"},
        {"{'a', 'b', x = 1}", "[\"a\",\"b\"]"},
        {"{[true] = 1, n = 'x'}", "{\"n\":\"x\"}"},
        {"nil", "null"},
        {"isServer", "null"},
        {"error('boom', 0)", "E:boom"},
        {"error({})", "E:runtime error"},
        {"1 +", "E:rcon:1: unexpected symbol near '1'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ask(ann, uuid, c.text), c.result) << c.text;
    }
    // Tables nested deeper than 16 levels become null at the 17th.
    std::string nested = "local t = {} local top = t for i = 1, 20 do t.n = {} t = t.n end return top";
    std::string json = ask(ann, uuid, nested);
    std::string sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen += "{\"n\":";
    }
    EXPECT_EQ(json, sixteen + "null" + std::string(16, '}'));
}

// An access-list entry that would match nobody is refused: the operator who asked is told why, and his result is a
// plain false.
TEST_F(RemoteConsole, AnOperatorSeesWhyAnAddIsRefused) {
    start_admin();
    TestClient ann;
    std::string uuid = join_op(ann, "Ann", 1);
    request(ann, 5, "Security.Whitelist.add('watcher')");
    Reply told = next_reply(ann);
    EXPECT_EQ(told.id, 5u);
    EXPECT_EQ(told.done, 0);
    EXPECT_EQ(told.text, "Whitelist.add: 'watcher' is neither a player UUID nor the name of one player who has joined "
                         "or tried to join; nothing was added");
    Reply result = next_reply(ann);
    EXPECT_EQ(result.done, 1);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.text, "false");
    EXPECT_EQ(ask(ann, uuid, "#Security.Whitelist.list()"), "0");
}

TEST_F(RemoteConsole, PrintStreamsBeforeTheFinalFrame) {
    start_admin();
    TestClient ann;
    std::string uuid = join_op(ann, "Ann", 1);
    request(ann, 7, "print('a', nil, true) print(string.rep('z', 600))");
    Reply first = next_reply(ann);
    EXPECT_EQ(first.id, 7u);
    EXPECT_EQ(first.done, 0);
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(first.text, "a\tnil\ttrue");
    Reply second = next_reply(ann);
    EXPECT_EQ(second.done, 0);
    EXPECT_EQ(second.text, std::string(511, 'z'));
    Reply last = next_reply(ann);
    EXPECT_EQ(last.done, 1);
    EXPECT_EQ(last.text, "null");
    // An operator's session keeps the whole library.
    EXPECT_EQ(ask(ann, uuid, "debug ~= nil and io ~= nil and os.execute ~= nil"), "true");
}

TEST_F(RemoteConsole, OnlyOperatorsGetTheManifestAndRunCode) {
    start_admin();
    TestClient ann, bea;
    std::string ann_uuid = join_op(ann, "Ann", 1);
    std::string bea_uuid = join(bea, "Bea", 2);

    request(ann, 1, "");
    std::string manifest = next_blob(ann, PACKET_COMMAND_MANIFEST);
    EXPECT_NE(manifest.find("{\"name\":\"Players.list\",\"help\":\"Players.list(): array of player objects\"}"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(manifest.find("__rcon_run"), std::string::npos);

    // A non-operator: no answer to an empty request, a refusal for code, and no session made for him.
    request(bea, 2, "");
    log_capture_begin();
    request(bea, 3, "Security.Ops.add('Bea')");
    Reply refused = next_reply(bea);
    EXPECT_NE(log_capture_end().find("Non-op 'Bea' tried to run a remote command, denied"), std::string::npos);
    EXPECT_EQ(refused.id, 3u);
    EXPECT_EQ(refused.done, 1);
    EXPECT_EQ(refused.error, 1);
    EXPECT_EQ(refused.text, "You are not an operator.");
    TestFrame frame;
    EXPECT_FALSE(bea.next_of(PACKET_COMMAND_MANIFEST, &frame, 300));
    EXPECT_EQ(server_commands_session_count(), 0u);
    char *ops = config_json_get("server.ops");
    EXPECT_STREQ(ops, ("[\"" + ann_uuid + "\"]").c_str());
    mem_free(ops);

    // The log names who ran a command, never its text.
    log_capture_begin();
    EXPECT_EQ(ask(ann, ann_uuid, "'secret-password'"), "\"secret-password\"");
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Remote command from 'Ann'"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-password"), std::string::npos) << log;
}

TEST_F(RemoteConsole, RequestsOfOneOperatorRunInOrderAndOperatorsRunApart) {
    start_admin();
    TestClient ann, bea;
    std::string ann_uuid = join_op(ann, "Ann", 1);
    std::string bea_uuid = join_op(bea, "Bea", 2);
    // Ann's first request is slow; her second, sent at once, still answers after it. Bea's request, sent
    // meanwhile, runs in her own session and answers before Ann's slow one ends.
    request(ann, 1, "local t = os.clock() while os.clock() - t < 0.5 do end return 'slow'");
    request(ann, 2, "'fast'");
    request(bea, 3, "'bea'");
    Reply b = next_reply(bea);
    EXPECT_EQ(b.text, "\"bea\"");
    Reply first = next_reply(ann);
    Reply second = next_reply(ann);
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(first.text, "\"slow\"");
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(second.text, "\"fast\"");
    EXPECT_EQ(server_commands_session_count(), 2u);

    // A disconnect closes the operator's session; his next request would start a fresh one.
    ann.close();
    EXPECT_TRUE(eventually([&] { return server_commands_session_count() == 1u; }));
}

TEST_F(RemoteConsole, NetworkSlashCommands) {
    start_admin();
    command_meta_t meta{};
    meta.description = "Say hello";
    command_param_t params[1] = {};
    static const char *const choices[] = {"a", "b", nullptr};
    params[0].name = "who";
    params[0].type = COMMAND_PARAM_ENUM;
    params[0].default_value = "a";
    params[0].choices = choices;
    meta.params = params;
    meta.param_count = 1;
    ASSERT_TRUE(commands_register(
        "hello",
        [](const command_context_t *context, int argc, const char *const *argv, void *) {
            context->reply(context, COMMAND_STATUS_OK, (std::string("hello ") + (argc ? argv[0] : "?")).c_str());
            context->reply(context, COMMAND_STATUS_ERROR, context->player);
            return true;
        },
        nullptr, &meta));
    command_meta_t secret{};
    secret.description = "Operators only";
    secret.op_only = true;
    ASSERT_TRUE(commands_register(
        "secret", [](const command_context_t *, int, const char *const *, void *) { return true; }, nullptr, &secret));

    std::atomic<uint8_t> running{1};
    ASSERT_TRUE(commands_quit_register(&running));

    TestClient ann, bea;
    std::string ann_uuid = join_op(ann, "Ann", 1);
    std::string bea_uuid = join(bea, "Bea", 2);

    command(bea, 4, "hello b");
    Reply r1 = next_reply(bea), r2 = next_reply(bea), r3 = next_reply(bea);
    EXPECT_EQ(r1.type, PACKET_COMMAND_RUN_REPLY);
    EXPECT_EQ(r1.text, "hello b");
    EXPECT_EQ(r2.error, 1);
    EXPECT_EQ(r2.text, "Bea");
    EXPECT_EQ(r3.done, 1);
    EXPECT_EQ(r3.text, "");

    struct Case {
        const char *line;
        const char *error;
    };
    const Case refused[] = {{"nosuch thing", "Unknown command."},
                            {"secret", "You are not an operator."},
                            {"exec print(1)", "You are not an operator."},
                            {"quit", "You are not an operator."}};
    for (const Case &c : refused) {
        command(bea, 5, c.line);
        Reply error = next_reply(bea), done = next_reply(bea);
        EXPECT_EQ(error.done, 0) << c.line;
        EXPECT_EQ(error.error, 1) << c.line;
        EXPECT_EQ(error.text, c.error) << c.line;
        EXPECT_EQ(done.done, 1) << c.line;
        EXPECT_EQ(done.error, 0) << c.line;
    }
    EXPECT_EQ(running.load(), 1);

    // The slash list: the player sees what he may run, with parameter metadata.
    uuid_t bea_bytes = parse(bea_uuid);
    server_commands_list_send(bea_bytes.bytes, "Bea");
    std::string list = next_blob(bea, PACKET_COMMAND_LIST);
    EXPECT_NE(list.find("{\"name\":\"hello\",\"description\":\"Say hello\",\"params\":[{\"name\":\"who\","
                        "\"description\":\"\",\"type\":4,\"required\":false,\"default\":\"a\",\"choices\":[\"a\","
                        "\"b\"]}]}"),
              std::string::npos)
        << list;
    EXPECT_EQ(list.find("\"secret\""), std::string::npos);
    EXPECT_EQ(list.find("\"exec\""), std::string::npos);
    uuid_t ann_bytes = parse(ann_uuid);
    server_commands_list_send(ann_bytes.bytes, "Ann");
    EXPECT_NE(next_blob(ann, PACKET_COMMAND_LIST).find("\"secret\""), std::string::npos);

    // Losing operator rights takes effect at once: an empty manifest and a list without operator commands.
    EXPECT_EQ(run("return Security.Ops.remove('Ann')"), "true");
    std::string ann_list = next_blob(ann, PACKET_COMMAND_LIST);
    EXPECT_EQ(ann_list.find("\"secret\""), std::string::npos);
    EXPECT_EQ(next_blob(ann, PACKET_COMMAND_MANIFEST), "");
    command(ann, 6, "secret");
    EXPECT_EQ(next_reply(ann).text, "You are not an operator.");
}

TEST_F(RemoteConsole, APlayerGetsHisSlashListWhenHeEntersTheGame) {
    start_admin();
    TestClient ann;
    packet_handshake_response_t response{};
    std::vector<TestFrame> seen;
    ASSERT_TRUE(ann.connect(port));
    ASSERT_TRUE(ann.join("Ann", 1, &response, &seen));
    ASSERT_TRUE(ann.barrier(&seen));
    std::string list = "<none>";
    for (const TestFrame &frame : seen) {
        if (frame.type == PACKET_COMMAND_LIST) {
            char *text = nullptr;
            net_buffer_t reader;
            net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
            ASSERT_TRUE(packet_command_list_read_alloc(&reader, &text));
            list = text ? text : "";
            packet_command_list_free(text);
        }
    }
    EXPECT_NE(list.find("{\"name\":\"help\""), std::string::npos) << list;
    EXPECT_EQ(list.find("\"exec\""), std::string::npos) << list;
}
