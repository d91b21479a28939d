// The join over loopback: what a player gets after his asset answer and what the others see, the player limit
// while connections are only handshaken, and a second session of one player.
#include "server_host/dispatch_fixture.h"

#include <algorithm>

namespace {

packet_player_join_t _join_record(const TestFrame &frame) {
    packet_player_join_t record{};
    net_buffer_t reader;
    net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
    EXPECT_TRUE(packet_player_join_read(&reader, &record));
    return record;
}

class Join : public DispatchTest {};

} // namespace

TEST_F(Join, ThePlayerGetsGodModeTheMessageOfTheDayAndMeetsTheOthers) {
    config_meta_t meta{};
    ASSERT_TRUE(config_string_register("server.motd", "", "", meta));
    config_string_set("server.motd", "Welcome aboard");
    server_network_config_t config = recording_config();
    // Players whose UUID starts with 1 are in god mode and spawn at (5, 6, 7).
    config.authenticate = [](const server_auth_request_t *request, uint8_t player[16], server_auth_result_t *result,
                             void *) -> uint8_t {
        memcpy(player, request->client_uuid, 16);
        result->god_mode = request->client_uuid[0] == 1;
        result->has_spawn = 1;
        result->x = 5.0;
        result->y = 6.0;
        result->z = 7.0;
        return PACKET_JOIN_ACCEPTED;
    };
    start_ready(config);

    Player ann;
    ASSERT_TRUE(ann.client.connect(port));
    std::vector<TestFrame> seen;
    ASSERT_TRUE(ann.client.join("Ann", 1, &ann.response, &seen));
    EXPECT_DOUBLE_EQ(ann.response.spawn_y, 6.0);
    ASSERT_TRUE(ann.client.barrier(&seen));
    // In order: the manifest, the end of assets, god mode, the message of the day, the join message.
    std::vector<uint16_t> types;
    for (const TestFrame &frame : seen) {
        if (frame.type != PACKET_PLUGIN_CHANNELS) {
            types.push_back(frame.type);
        }
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{PACKET_ASSETS_MANIFEST, PACKET_ASSETS_END, PACKET_GODMODE, PACKET_MESSAGE,
                                            PACKET_MESSAGE}));
    std::vector<TestFrame> messages = of_type(seen, PACKET_MESSAGE);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_STREQ(read_message(messages[0]).text, "Welcome aboard");
    EXPECT_EQ(read_message(messages[0]).kind, 0);
    EXPECT_STREQ(read_message(messages[1]).text, "<c #8f8>Ann</c> joined the game");
    EXPECT_EQ(rec.ready_calls.load(), 1);

    // Bea comes: each learns of the other once, with the stored pose.
    Player bea;
    ASSERT_TRUE(bea.client.connect(port));
    seen.clear();
    ASSERT_TRUE(bea.client.join("Bea", 2, &bea.response, &seen));
    ASSERT_TRUE(bea.client.barrier(&seen));
    EXPECT_TRUE(of_type(seen, PACKET_GODMODE).empty());
    std::vector<TestFrame> joins = of_type(seen, PACKET_PLAYER_JOIN);
    ASSERT_EQ(joins.size(), 1u);
    packet_player_join_t record = _join_record(joins[0]);
    EXPECT_STREQ(record.name, "Ann");
    EXPECT_DOUBLE_EQ(record.z, 7.0);
    seen.clear();
    ASSERT_TRUE(ann.client.barrier(&seen));
    joins = of_type(seen, PACKET_PLAYER_JOIN);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_STREQ(_join_record(joins[0]).name, "Bea");
    messages = of_type(seen, PACKET_MESSAGE);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_STREQ(read_message(messages[0]).text, "<c #8f8>Bea</c> joined the game");
}

TEST_F(Join, WithOnePlaceEveryHandshakenConnectionCounts) {
    server_network_config_t config = recording_config();
    config.max_players = 1;
    start_ready(config);
    // Ann is only handshaken: the place is taken all the same, also for Ann herself on a second connection.
    TestClient ann;
    ASSERT_TRUE(ann.connect(port));
    packet_handshake_response_t response{};
    ASSERT_TRUE(ann.handshake("Ann", 1, &response));
    ASSERT_EQ(response.status, PACKET_JOIN_ACCEPTED);
    for (auto [name, id] : {std::pair{"Bea", 2}, std::pair{"Ann", 1}}) {
        SCOPED_TRACE(name);
        TestClient other;
        ASSERT_TRUE(other.connect(port));
        ASSERT_TRUE(other.send_handshake(name, static_cast<uint8_t>(id)));
        EXPECT_EQ(other.handshake_status(), PACKET_JOIN_SERVER_FULL);
        EXPECT_TRUE(other.wait_closed());
    }
    ann.close();
    ASSERT_TRUE(eventually([&] { return count() == 0; }));
    Player bea;
    ASSERT_TRUE(join(bea, "Bea", 2));
}

TEST_F(Join, ASecondSessionReplacesTheFirstAndTheOthersSeeHimLeaveAndReturn) {
    start_ready();
    Player ann;
    Player bea;
    ASSERT_TRUE(join(ann, "Ann", 1));
    ASSERT_TRUE(join(bea, "Bea", 2));
    ASSERT_TRUE(ann.client.barrier());

    // Something queued for the older session still reaches it before it closes.
    const char text[] = "for the old session";
    packet_message_t message{};
    snprintf(message.text, sizeof(message.text), "%s", text);
    std::vector<uint8_t> body = test_body([&](net_buffer_t *w) { return packet_message_write(w, &message); });
    ASSERT_TRUE(server_network_send_reliable(network, ann.uuid(), PACKET_MESSAGE, body.data(), body.size()));
    Player again;
    ASSERT_TRUE(join(again, "Ann", 1));
    TestFrame frame;
    ASSERT_TRUE(ann.client.next_of(PACKET_MESSAGE, &frame));
    EXPECT_STREQ(read_message(frame).text, text);
    EXPECT_TRUE(ann.client.wait_closed());
    ASSERT_TRUE(eventually([&] { return disconnected.size() == 1; }));

    // Bea saw Ann leave (the older session's end) and come back.
    std::vector<TestFrame> seen;
    ASSERT_TRUE(bea.client.barrier(&seen));
    std::vector<uint16_t> types;
    std::vector<std::string> texts;
    for (const TestFrame &f : seen) {
        if (f.type == PACKET_PLAYER_JOIN || f.type == PACKET_PLAYER_LEAVE) {
            types.push_back(f.type);
        } else if (f.type == PACKET_MESSAGE) {
            texts.push_back(read_message(f).text);
        }
    }
    // Whichever comes first, the older session's leave or the newer one's join, Ann ends up in Bea's view.
    EXPECT_NE(std::find(types.begin(), types.end(), PACKET_PLAYER_LEAVE), types.end());
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), PACKET_PLAYER_JOIN);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "<c #f88>Ann</c> left the game"), texts.end());
    EXPECT_EQ(count(), 2);
    EXPECT_TRUE(again.client.barrier());
}
