// The server networking over loopback with small test clients: the handshake and its refusals, sessions,
// time-outs, the flood limits, the send backlog cap, discovery and the sending functions.
#include "server_host/host_fixture.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/uuid.h"
#include "net/stream.h"

#include <memory>

namespace {

packet_server_status_t _status(const TestFrame &frame) {
    packet_server_status_t status{};
    net_buffer_t reader;
    net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
    EXPECT_TRUE(packet_server_status_read(&reader, &status));
    return status;
}

} // namespace

using ServerNetwork = HostFixture;

TEST_F(ServerNetwork, HandshakeAdmitsThePlayerAndFollowsTheLoadingStatus) {
    server_network_config_t config = policy_config();
    memset(config.world_uuid, 7, 16);
    config.spawn_x = 5.0;
    config.tick_rate = 30;
    start(config);
    server_network_loading_set(network, 1, 3, "base:loading.preparing_world");

    TestClient ann;
    ASSERT_TRUE(ann.connect(port));
    packet_handshake_response_t response{};
    ASSERT_TRUE(ann.handshake("Ann", 1, &response));
    EXPECT_EQ(response.status, PACKET_JOIN_ACCEPTED);
    EXPECT_NE(response.session_token, 0u);
    EXPECT_EQ(response.tick_rate, 30u);
    EXPECT_EQ(response.world_uuid.bytes[0], 7);
    // The player is his own UUID, not the identity his client sent; his record waits until he enters the game.
    uuid_t client_uuid = test_uuid(1);
    EXPECT_FALSE(uuid_equals(&response.player_uuid, &client_uuid));
    player_record_t record{};
    EXPECT_FALSE(players_record_get(response.player_uuid.bytes, &record));

    TestFrame frame;
    ASSERT_TRUE(ann.next_of(PACKET_SERVER_STATUS, &frame));
    packet_server_status_t status = _status(frame);
    EXPECT_EQ(status.status, PACKET_STATUS_LOADING_STEP);
    EXPECT_EQ(status.step, 1);
    EXPECT_EQ(status.total, 3);
    EXPECT_STREQ(status.text, "base:loading.preparing_world");

    server_network_progress_set(network, "base:loading.generating_spawn", 0.5f);
    ASSERT_TRUE(ann.next_of(PACKET_SERVER_STATUS, &frame));
    status = _status(frame);
    EXPECT_EQ(status.status, PACKET_STATUS_LOADING_PROGRESS);
    EXPECT_EQ(status.step, 1);
    EXPECT_FLOAT_EQ(status.progress, 0.5f);
    EXPECT_STREQ(status.text, "base:loading.generating_spawn");
    server_network_ready_set(network, true);
    ASSERT_TRUE(ann.next_of(PACKET_SERVER_STATUS, &frame));
    EXPECT_EQ(_status(frame).status, PACKET_STATUS_READY);

    EXPECT_EQ(count(), 1);
    net_client_info_t *rows = nullptr;
    ASSERT_EQ(server_network_players_get(network, &rows), 1u);
    EXPECT_STREQ(rows[0].name, "Ann");
    EXPECT_EQ(memcmp(rows[0].player_uuid, response.player_uuid.bytes, 16), 0);
    EXPECT_DOUBLE_EQ(rows[0].z, response.spawn_z);
    mem_free(rows);
    ASSERT_TRUE(eventually([&] { return connected.size() == 1; }));
    EXPECT_STREQ(connected.at(0).name, "Ann");

    ASSERT_TRUE(ann.enter(nullptr, true));
    ASSERT_TRUE(ann.barrier());
    ASSERT_TRUE(players_record_get(response.player_uuid.bytes, &record));
    EXPECT_STREQ(record.name, "Ann");
}

TEST_F(ServerNetwork, RefusedHandshakesAreAnsweredThenClosedWithoutARecord) {
    server_network_config_t config = policy_config();
    memset(config.world_uuid, 9, 16);
    config.spawn_y = 70.0;
    config.max_players = 2;
    start(config);
    TestClient ann;
    ASSERT_TRUE(ann.connect(port));
    packet_handshake_response_t response{};
    ASSERT_TRUE(ann.handshake("Ann", 1, &response));
    ASSERT_EQ(response.status, PACKET_JOIN_ACCEPTED);
    uint64_t records = players_count();

    struct Case {
        const char *name;
        uint32_t version;
        uint8_t expected;
    };
    const Case cases[] = {
        {"Old", PACKET_PROTOCOL_VERSION - 1, PACKET_JOIN_VERSION_MISMATCH},
        {"aNN", PACKET_PROTOCOL_VERSION, PACKET_JOIN_REJECTED}, // a connected player's name, another case
        {"", PACKET_PROTOCOL_VERSION, PACKET_JOIN_REJECTED},
        {"<c #f00>Red", PACKET_PROTOCOL_VERSION, PACKET_JOIN_REJECTED},
        {"Tab\tbed", PACKET_PROTOCOL_VERSION, PACKET_JOIN_REJECTED},
        {"Esc\x1b[2Jape", PACKET_PROTOCOL_VERSION, PACKET_JOIN_REJECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send_handshake(c.name, 2, "", c.version));
        TestFrame frame;
        ASSERT_TRUE(client.next_of(PACKET_HANDSHAKE_RESPONSE, &frame));
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        packet_handshake_response_t refused{};
        ASSERT_TRUE(packet_handshake_response_read(&reader, &refused));
        EXPECT_EQ(refused.status, c.expected);
        EXPECT_TRUE(uuid_is_zero(&refused.player_uuid));
        EXPECT_EQ(refused.world_uuid.bytes[15], 9);
        EXPECT_DOUBLE_EQ(refused.spawn_y, 70.0);
        EXPECT_TRUE(client.wait_closed());
    }
    EXPECT_EQ(players_count(), records);

    // Full: one more player fits, the third does not, even while the second is only handshaken.
    TestClient bea;
    ASSERT_TRUE(bea.connect(port));
    ASSERT_TRUE(bea.send_handshake("Bea", 3));
    EXPECT_EQ(bea.handshake_status(), PACKET_JOIN_ACCEPTED);
    TestClient cy;
    ASSERT_TRUE(cy.connect(port));
    ASSERT_TRUE(cy.send_handshake("Cy", 4));
    EXPECT_EQ(cy.handshake_status(), PACKET_JOIN_SERVER_FULL);
    EXPECT_TRUE(cy.wait_closed());
    // A second handshake on an admitted connection closes it.
    ASSERT_TRUE(bea.send_handshake("Bea", 3));
    EXPECT_TRUE(bea.wait_closed());
}

TEST_F(ServerNetwork, ANewerSessionOfThePlayerReplacesTheOlder) {
    start();
    TestClient first;
    TestClient second;
    ASSERT_TRUE(first.connect(port));
    packet_handshake_response_t a{};
    ASSERT_TRUE(first.handshake("Ann", 1, &a));
    ASSERT_EQ(a.status, PACKET_JOIN_ACCEPTED);
    ASSERT_TRUE(second.connect(port));
    packet_handshake_response_t b{};
    ASSERT_TRUE(second.handshake("Ann", 1, &b));
    ASSERT_EQ(b.status, PACKET_JOIN_ACCEPTED);
    EXPECT_TRUE(uuid_equals(&a.player_uuid, &b.player_uuid));
    EXPECT_NE(a.session_token, b.session_token);
    EXPECT_TRUE(first.wait_closed());
    ASSERT_TRUE(eventually([&] { return count() == 1 && disconnected.size() == 1; }));
    // The newer session goes on: it is the one the player is reached through.
    uint8_t on = 1;
    EXPECT_TRUE(server_network_send_reliable(network, b.player_uuid.bytes, PACKET_GODMODE, &on, 1));
    TestFrame frame;
    EXPECT_TRUE(second.next_of(PACKET_GODMODE, &frame));
}

TEST_F(ServerNetwork, QuietConnectionsAreDroppedAtTheirTimeOuts) {
    server_network_limits_t limits = quick_limits();
    server_network_test_limits_set(&limits);
    start();
    auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    };
    // Silent, and a trickle of a handshake that never ends: both end at the handshake time-out from the accept.
    TestClient silent;
    TestClient trickle;
    ASSERT_TRUE(silent.connect(port));
    ASSERT_TRUE(trickle.connect(port));
    uint8_t header[PACKET_FRAME_HEADER_SIZE];
    packet_frame_header_write(header, 100, PACKET_HANDSHAKE_REQUEST);
    ASSERT_TRUE(trickle.send_raw(header, sizeof(header)));
    std::thread dribble([&] {
        // One byte of the announced 100 every 100 ms: the frame never completes within the time-out.
        uint8_t byte = 0;
        while (elapsed_ms() < 1500 && trickle.send_raw(&byte, 1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    EXPECT_TRUE(silent.wait_closed(10000));
    EXPECT_GE(elapsed_ms(), limits.handshake_timeout_ms);
    EXPECT_TRUE(trickle.wait_closed(10000));
    dribble.join();

    // A handshaken player that sends datagrams but nothing on TCP still times out.
    // The networking starts again with the usual handshake time-out: with 400 ms, a test thread held up between its
    // connect and its handshake would lose the connection before the handshake.
    stop();
    server_network_limits_t usual;
    server_network_limits_default(&usual);
    limits.handshake_timeout_ms = usual.handshake_timeout_ms;
    server_network_test_limits_set(&limits);
    port = test_free_port();
    start();
    // The server's idle time runs from the last bytes it read, the handshake request: the test's clock starts before
    // sending it, so a slow answer cannot make the time-out look early.
    TestClient ann;
    ASSERT_TRUE(ann.connect(port));
    packet_handshake_response_t response{};
    started = std::chrono::steady_clock::now();
    ASSERT_TRUE(ann.handshake("Ann", 1, &response));
    std::atomic<bool> done{false};
    std::thread pinger([&] {
        while (!done.load()) {
            uint8_t body[8] = {0};
            ann.send_datagram(port, PACKET_PING, &response.session_token, body, sizeof(body));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    EXPECT_TRUE(ann.wait_closed(5000));
    done.store(true);
    pinger.join();
    EXPECT_GE(elapsed_ms(), limits.idle_timeout_ms);
    ASSERT_TRUE(eventually([&] { return disconnected.size() == 1; }));
    EXPECT_STREQ(disconnected.at(0).name, "Ann");
    // Connections that never finished a handshake leave no disconnect event.
    events_flush();
    EXPECT_EQ(disconnected.size(), 1u);
}

TEST_F(ServerNetwork, AFloodOfHalfOpenConnectionsIsCappedWhileARealPlayerJoins) {
    server_network_limits_t limits;
    server_network_limits_default(&limits);
    limits.pending_per_address = 4;
    limits.pending_max = 10;
    server_network_test_limits_set(&limits);
    start();

    // One address opens 12 connections and says nothing: four are kept waiting, the rest closed at once.
    std::vector<std::unique_ptr<TestClient>> flood;
    for (int i = 0; i < 12; ++i) {
        flood.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(flood.back()->connect(port, "127.0.0.1"));
    }
    int closed = 0;
    for (auto &client : flood) {
        closed += client->wait_closed(500) ? 1 : 0;
    }
    EXPECT_EQ(closed, 8);

    // A player from another address is not held up by them.
    TestClient ann;
    ASSERT_TRUE(ann.connect(port, "127.0.0.2"));
    packet_handshake_response_t response{};
    ASSERT_TRUE(ann.handshake("Ann", 1, &response));
    EXPECT_EQ(response.status, PACKET_JOIN_ACCEPTED);

    // More addresses: the total of waiting connections never passes its cap.
    for (int a = 3; a <= 5; ++a) {
        std::string source = "127.0.0." + std::to_string(a);
        for (int i = 0; i < 4; ++i) {
            flood.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(flood.back()->connect(port, source.c_str()));
        }
    }
    int open = 0;
    for (auto &client : flood) {
        open += client->wait_closed(300) ? 0 : 1;
    }
    EXPECT_EQ(open, 10);
}

// At the total cap a newcomer is not refused: the oldest waiting connection of the address that holds the most
// gives way (of equal counts, the address whose oldest waits longest), and the others keep waiting.
TEST_F(ServerNetwork, AtTheCapTheOldestWaitingConnectionOfTheBusiestAddressGivesWay) {
    server_network_limits_t limits;
    server_network_limits_default(&limits);
    limits.pending_per_address = 3;
    limits.pending_max = 6;
    server_network_test_limits_set(&limits);
    start();

    // Connections are accepted in the order they were made.
    auto open_from = [&](const char *source) {
        auto client = std::make_unique<TestClient>();
        EXPECT_TRUE(client->connect(port, source));
        return client;
    };
    auto a1 = open_from("127.0.0.2");
    auto a2 = open_from("127.0.0.2");
    auto a3 = open_from("127.0.0.2");
    auto b1 = open_from("127.0.0.3");
    auto b2 = open_from("127.0.0.3");
    auto c1 = open_from("127.0.0.4"); // six wait: the cap

    // A player from a fourth address gets in; 127.0.0.2, which holds the most, loses its oldest.
    TestClient ann;
    ASSERT_TRUE(ann.connect(port, "127.0.0.5"));
    packet_handshake_response_t response{};
    ASSERT_TRUE(ann.handshake("Ann", 1, &response));
    EXPECT_EQ(response.status, PACKET_JOIN_ACCEPTED);
    EXPECT_TRUE(a1->wait_closed(5000));

    // Five wait now: one more fits without anyone giving way; the next makes 127.0.0.2 and 127.0.0.3 hold two
    // each, and 127.0.0.2's oldest has waited longer.
    auto d1 = open_from("127.0.0.6");
    auto d2 = open_from("127.0.0.6");
    EXPECT_TRUE(a2->wait_closed(5000));

    // Everyone else still waits and can finish a handshake.
    uint8_t id = 2;
    for (TestClient *client : {a3.get(), b1.get(), b2.get(), c1.get(), d1.get(), d2.get()}) {
        std::string name = "P" + std::to_string(id);
        EXPECT_TRUE(client->handshake(name.c_str(), id, &response)) << name;
        EXPECT_EQ(response.status, PACKET_JOIN_ACCEPTED) << name;
        ++id;
    }
}

TEST_F(ServerNetwork, AClientThatNeverReadsIsDisconnectedAtTheSendCap) {
    server_network_limits_t limits;
    server_network_limits_default(&limits);
    limits.send_cap = 256 * 1024;
    server_network_test_limits_set(&limits);
    start();
    TestClient sloth;
    ASSERT_TRUE(sloth.connect(port, "127.0.0.1", 4096));
    packet_handshake_response_t response{};
    ASSERT_TRUE(sloth.handshake("Sloth", 1, &response));
    ASSERT_EQ(response.status, PACKET_JOIN_ACCEPTED);

    std::vector<uint8_t> frame(32 * 1024, 0x5A);
    uint64_t largest = 0;
    for (int i = 0; i < 4000 && count() != 0; ++i) {
        server_network_broadcast_reliable(network, PACKET_MESSAGE, frame.data(), frame.size());
        largest = std::max(largest, server_network_client_backlog(network, response.player_uuid.bytes));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(eventually([&] { return count() == 0; }));
    EXPECT_LE(largest, limits.send_cap);
    ASSERT_TRUE(eventually([&] { return disconnected.size() == 1; }));
    EXPECT_STREQ(disconnected.at(0).name, "Sloth");
}

TEST_F(ServerNetwork, DiscoveryAnswersWellFormedRequestsOncePerIntervalPerAddress) {
    server_network_limits_t limits;
    server_network_limits_default(&limits);
    // Long enough that the request sent at once after the first answer is still inside it on a loaded machine.
    limits.discovery_interval_ms = 2000;
    server_network_test_limits_set(&limits);
    server_network_config_t config = policy_config();
    config.discoverable = 1;
    config.max_players = 5;
    start(config);

    uint8_t request[4];
    net_buffer_t writer;
    net_buffer_write_init(&writer, request, sizeof(request));
    ASSERT_TRUE(packet_discovery_request_write(&writer));
    TestClient scout;
    ASSERT_TRUE(scout.connect(port, "127.0.0.3"));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(scout.send_datagram(port, PACKET_DISCOVERY_REQUEST, nullptr, request, sizeof(request)));
    std::vector<uint8_t> datagram;
    ASSERT_TRUE(scout.next_datagram(&datagram));
    uint16_t type = 0;
    const uint8_t *body = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(net_datagram_read(datagram.data(), datagram.size(), false, &type, nullptr, &body, &size));
    EXPECT_EQ(type, PACKET_DISCOVERY_RESPONSE);
    packet_discovery_response_t answer{};
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    ASSERT_TRUE(packet_discovery_response_read(&reader, &answer));
    EXPECT_EQ(answer.game_port, port);
    EXPECT_STREQ(answer.name, "Test Server");
    EXPECT_EQ(answer.max_players, 5);

    // At once again: no answer. A request with another magic: never an answer.
    ASSERT_TRUE(scout.send_datagram(port, PACKET_DISCOVERY_REQUEST, nullptr, request, sizeof(request)));
    EXPECT_FALSE(scout.next_datagram(&datagram, 200));
    TestClient stranger;
    ASSERT_TRUE(stranger.connect(port, "127.0.0.4"));
    uint8_t wrong[4] = {'H', 'O', 'L', 'M'};
    ASSERT_TRUE(stranger.send_datagram(port, PACKET_DISCOVERY_REQUEST, nullptr, wrong, sizeof(wrong)));
    EXPECT_FALSE(stranger.next_datagram(&datagram, 300));
    // The first address is answered again, once the interval has passed since the first answer (which came after
    // the test's clock started): asked until an answer comes.
    bool answered = false;
    for (int i = 0; i < 400 && !answered; ++i) {
        ASSERT_TRUE(scout.send_datagram(port, PACKET_DISCOVERY_REQUEST, nullptr, request, sizeof(request)));
        answered = scout.next_datagram(&datagram, 50);
    }
    ASSERT_TRUE(answered);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(limits.discovery_interval_ms));
}

TEST_F(ServerNetwork, SendingFunctionsReachThePlayersTheySay) {
    start();
    TestClient ann;
    TestClient bea;
    ASSERT_TRUE(ann.connect(port));
    ASSERT_TRUE(bea.connect(port));
    packet_handshake_response_t a{};
    packet_handshake_response_t b{};
    ASSERT_TRUE(ann.handshake("Ann", 1, &a));
    ASSERT_TRUE(bea.handshake("Bea", 2, &b));
    const uint8_t *ann_uuid = a.player_uuid.bytes;

    // Nobody is reached by an unknown UUID or one still without a handshake.
    TestClient waiting;
    ASSERT_TRUE(waiting.connect(port));
    uint8_t zero[16] = {0};
    uint8_t on = 1;
    EXPECT_FALSE(server_network_send_reliable(network, zero, PACKET_GODMODE, &on, 1));
    EXPECT_EQ(server_network_client_backlog(network, zero), 0u);

    // Datagrams: nothing until the player's UDP port is known; then 1,498 body bytes fit, 1,499 do not.
    std::vector<uint8_t> big(1499, 1);
    EXPECT_FALSE(server_network_send_unreliable(network, ann_uuid, PACKET_PLAYER_STATE, big.data(), 1498));
    uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(ann.send_datagram(port, PACKET_PING, &a.session_token, ping, sizeof(ping)));
    std::vector<uint8_t> datagram;
    ASSERT_TRUE(ann.next_datagram(&datagram));
    ASSERT_EQ(datagram.size(), 10u);
    EXPECT_EQ(memcmp(datagram.data() + 2, ping, 8), 0);
    EXPECT_TRUE(server_network_send_unreliable(network, ann_uuid, PACKET_PLAYER_STATE, big.data(), 1498));
    ASSERT_TRUE(ann.next_datagram(&datagram));
    EXPECT_EQ(datagram.size(), 1500u);
    EXPECT_FALSE(server_network_send_unreliable(network, ann_uuid, PACKET_PLAYER_STATE, big.data(), 1499));

    // Teleport and god mode reach the player alone.
    EXPECT_TRUE(server_network_player_teleport(network, ann_uuid, 10.0, 64.0, -3.0, 1));
    TestFrame frame;
    ASSERT_TRUE(ann.next_of(PACKET_PLAYER_MOVE, &frame));
    packet_player_move_t move{};
    net_buffer_t reader;
    net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
    ASSERT_TRUE(packet_player_move_read(&reader, &move));
    EXPECT_DOUBLE_EQ(move.x, 10.0);
    EXPECT_EQ(move.dimension, 1);
    EXPECT_EQ(move.sequence, 0u);
    EXPECT_TRUE(server_network_godmode_set(network, ann_uuid, 1));
    ASSERT_TRUE(ann.next_of(PACKET_GODMODE, &frame));
    ASSERT_EQ(frame.body.size(), 1u);
    EXPECT_EQ(frame.body[0], 1);

    // Renames: to an empty name, an invalid one or another player's (in any case) are refused and sent
    // nowhere; a good one reaches every handshaken client.
    EXPECT_FALSE(server_network_player_rename(network, ann_uuid, ""));
    EXPECT_FALSE(server_network_player_rename(network, ann_uuid, "bEA"));
    EXPECT_FALSE(server_network_player_rename(network, ann_uuid, "A>nn"));
    EXPECT_TRUE(server_network_player_rename(network, ann_uuid, "ANN"));
    for (TestClient *client : {&ann, &bea}) {
        ASSERT_TRUE(client->next_of(PACKET_PLAYER_RENAME, &frame));
        packet_player_rename_t rename{};
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        ASSERT_TRUE(packet_player_rename_read(&reader, &rename));
        EXPECT_STREQ(rename.name, "ANN");
        EXPECT_TRUE(uuid_equals(&rename.player_uuid, &a.player_uuid));
        EXPECT_FALSE(client->next_of(PACKET_PLAYER_RENAME, &frame, 100));
    }

    // A kick sends what is queued, then closes.
    const char text[] = "bye";
    ASSERT_TRUE(server_network_send_reliable(network, b.player_uuid.bytes, PACKET_MESSAGE, text, sizeof(text)));
    server_network_client_kick(network, b.player_uuid.bytes);
    ASSERT_TRUE(bea.next_of(PACKET_MESSAGE, &frame));
    EXPECT_TRUE(bea.wait_closed());
    ASSERT_TRUE(eventually([&] { return disconnected.size() == 1; }));
    EXPECT_STREQ(disconnected.at(0).name, "Bea");
    net_client_info_t *rows = nullptr;
    ASSERT_EQ(server_network_players_get(network, &rows), 1u);
    EXPECT_STREQ(rows[0].name, "ANN");
    EXPECT_DOUBLE_EQ(rows[0].y, 64.0);
    mem_free(rows);
}
