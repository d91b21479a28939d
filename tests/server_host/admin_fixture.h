// Fixture of the administration tests: the host fixture's networking and player records, plus the console
// with the administration functions and the remote console, a Lua session to run lines in, and helpers to
// join players and read their command frames.
#pragma once

#include "server_host/host_fixture.h"
#include "support/lua_session_capture.h"

#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/net/buffer.h"
#include "engine/platform/string.h"
#include "engine/platform/uuid.h"
#include "server/server_commands.h"

#include <string>

class AdminFixture : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_NE(console_init(), nullptr);
        ASSERT_NE(commands_init(), nullptr);
        ASSERT_TRUE(lua_capture.open("admin"));
    }
    void TearDown() override {
        server_commands_shutdown();
        stop();
        lua_capture.close();
        commands_shutdown();
        console_shutdown();
        HostFixture::TearDown();
    }

    // A ready networking with the join policy, whose command packets reach the remote console as on the real
    // server, the administration functions and the remote console.
    // dimensions: the world's dimension count the networking checks positions against (0: no check).
    void start_admin(uint16_t dimensions = 0) {
        server_network_config_t config = policy_config();
        config.dimension_count = dimensions;
        config.command_request = server_commands_net_request;
        config.command_run = server_commands_net_run;
        config.is_operator = join_policy_is_op;
        start(config);
        server_network_ready_set(network, true);
        ASSERT_TRUE(server_bindings_register(network));
        ASSERT_TRUE(server_commands_init(network, join_policy_is_op));
    }

    // Joins a player into the game and returns his player UUID as text; the connection stays in client.
    std::string join(TestClient &client, const char *name, uint8_t id) {
        packet_handshake_response_t response{};
        EXPECT_TRUE(client.connect(port));
        EXPECT_TRUE(client.join(name, id, &response));
        EXPECT_EQ(response.status, PACKET_JOIN_ACCEPTED);
        // The frames of the join (his slash-command list, the join message) are read and dropped.
        EXPECT_TRUE(client.barrier());
        char text[UUID_TEXT_SIZE];
        return uuid_format(&response.player_uuid, text);
    }

    // COMMAND_REQUEST and COMMAND_RUN as a client sends them.
    static bool send_request(TestClient &client, uint32_t id, const std::string &text) {
        packet_command_request_t request{};
        request.request_id = id;
        string_copy(request.text, text.c_str(), sizeof(request.text));
        std::vector<uint8_t> body =
            test_body([&](net_buffer_t *w) { return packet_command_request_write(w, &request); }, 8192);
        return client.send_frame(PACKET_COMMAND_REQUEST, body.data(), body.size());
    }
    static bool send_run(TestClient &client, uint32_t id, const std::string &line) {
        packet_command_run_t run{};
        run.request_id = id;
        string_copy(run.line, line.c_str(), sizeof(run.line));
        std::vector<uint8_t> body = test_body([&](net_buffer_t *w) { return packet_command_run_write(w, &run); });
        return client.send_frame(PACKET_COMMAND_RUN, body.data(), body.size());
    }
    static uuid_t parse(const std::string &text) {
        uuid_t uuid{};
        EXPECT_TRUE(uuid_parse(text.c_str(), &uuid));
        return uuid;
    }

    // Runs a chunk in the session as the body of a function and returns what it printed, its returned values
    // included (lines joined by "\n"; errors prefixed "E:").
    std::string run(const std::string &lua) { return lua_capture.run(lua); }
    // The error a line raised, without its "file:line: " position; empty when it raised none.
    std::string error_of(const std::string &lua) { return lua_capture.error_of(lua); }

    // One COMMAND_RESPONSE or COMMAND_RUN_REPLY frame as read by a client.
    struct Reply {
        uint16_t type = 0;
        uint32_t id = 0;
        uint8_t done = 0;
        uint8_t error = 0;
        std::string text;
    };
    // The next reply frame of either kind, skipping other frames; type 0 when none came.
    static Reply next_reply(TestClient &client, uint32_t timeout_ms = 5000) {
        Reply reply;
        TestFrame frame;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (!client.next(&frame, 200)) {
                continue;
            }
            if (frame.type != PACKET_COMMAND_RESPONSE && frame.type != PACKET_COMMAND_RUN_REPLY) {
                continue;
            }
            packet_command_response_t record{};
            net_buffer_t reader;
            net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
            EXPECT_TRUE(packet_command_response_read_alloc(&reader, &record));
            reply.type = frame.type;
            reply.id = record.request_id;
            reply.done = record.done;
            reply.error = record.error;
            reply.text = record.text ? record.text : "";
            packet_command_response_free(&record);
            return reply;
        }
        return reply;
    }
    // The text of the next COMMAND_MANIFEST or COMMAND_LIST; "<none>" when none came in time.
    static std::string next_blob(TestClient &client, uint16_t type, uint32_t timeout_ms = 5000) {
        TestFrame frame;
        if (!client.next_of(type, &frame, timeout_ms)) {
            return "<none>";
        }
        char *text = nullptr;
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        bool ok = type == PACKET_COMMAND_MANIFEST ? packet_command_manifest_read_alloc(&reader, &text)
                                                  : packet_command_list_read_alloc(&reader, &text);
        EXPECT_TRUE(ok);
        std::string out = text ? text : "";
        packet_command_manifest_free(text);
        return out;
    }

    LuaSessionCapture lua_capture;
};
