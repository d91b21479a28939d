// The connection: address parsing, the handshake and its refusals, the state machine with its time-outs, busy
// servers, keep-alive answers, datagram limits and senders, frames the client never accepts, disconnect
// requests and LAN discovery.
#include "engine/logger.h"
#include "tests/net_client/session_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace {

TEST(ClientAddress, ParsesHostAndPort) {
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        uint16_t port;
    };
    const Case cases[] = {
        {"example.org", true, "example.org", 1983},
        {"10.0.0.2:25565", true, "10.0.0.2", 25565},
        {"h:1", true, "h", 1},
        {"h:65535", true, "h", 65535},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:19x3", false, "", 0},
        {"h:+80", false, "", 0},
        {"h:", false, "", 0},
        {":1983", false, "", 0},
        {"", false, "", 0},
        {"0123456789012345678901234567890123456789012345", false, "", 0}, // 46 characters: no room for the NUL
    };
    for (const Case &c : cases) {
        char host[46] = "unchanged";
        uint16_t port = 7;
        EXPECT_EQ(client_network_address_parse(c.text, host, sizeof host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

class Connection : public SessionTest {};

TEST_F(Connection, HandshakesSyncsAndPlaysWithoutLoggingThePassword) {
    log_capture_begin();
    const uuid_t uuid = test_uuid(1);
    ASSERT_TRUE(client_network_connect(session, fake.host(), fake.port(), &uuid, "alice", "hunter2-secret"));
    ASSERT_TRUE(wait_state(CLIENT_NET_PLAYING));
    // A second connect changes nothing.
    EXPECT_FALSE(client_network_connect(session, fake.host(), fake.port(), &uuid, "bob", nullptr));
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);
    ASSERT_TRUE(barrier());
    const std::string log = log_capture_end();

    EXPECT_EQ(fake.last_password(), "hunter2-secret");
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_NE(log.find("Already connected/connecting; disconnect first"), std::string::npos);
    EXPECT_NE(log.find("Handshake accepted, playing as "), std::string::npos) << log;

    const std::vector<FakePacket> requests = fake.received(PACKET_HANDSHAKE_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    packet_handshake_request_t request;
    net_buffer_t reader;
    net_buffer_read_init(&reader, requests[0].body.data(), requests[0].body.size());
    ASSERT_TRUE(packet_handshake_request_read(&reader, &request));
    EXPECT_EQ(request.protocol_version, 49u);
    EXPECT_STREQ(request.name, "alice");
    EXPECT_TRUE(uuid_equals(&request.player_uuid, &uuid));

    // The states in order, with the loading texts the server gave.
    std::vector<uint8_t> states;
    for (const net_connection_event_t &event : connection_events()) {
        if (states.empty() || states.back() != event.state) {
            states.push_back(event.state);
        }
    }
    EXPECT_EQ(states, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

    client_network_stats_t stats;
    client_network_stats_get(session, &stats);
    EXPECT_STREQ(stats.host, "127.0.0.1");
    EXPECT_EQ(stats.port, fake.port());
    EXPECT_EQ(stats.tick_rate, 20u);
    EXPECT_FLOAT_EQ(stats.server_tps, 20.0f);
    EXPECT_FLOAT_EQ(stats.server_tick_ms, 3.5f);
    EXPECT_GE(stats.frames_sent, 3u); // handshake, assets request, chunk requests, the barrier's answer
    EXPECT_GE(stats.frames_received, 8u);
    EXPECT_EQ(client_network_join_epoch_get(session), 1u);
    double spawn[3];
    uint16_t dimension = 9;
    client_network_spawn_get(session, spawn, &dimension);
    EXPECT_DOUBLE_EQ(spawn[0], 10.5);
    EXPECT_EQ(dimension, 0);
    EXPECT_STREQ(client_network_cache_dir_get(session), "cache/servers/6b1d3455-0e2a-4f10-8b44-123456789abc");
}

TEST_F(Connection, RefusedHandshakesCloseWithTheirReason) {
    struct Case {
        uint8_t status;
        const char *reason;
    };
    const Case cases[] = {{1, "Version mismatch"},       {2, "Server full"},    {3, "Banned from this server"},
                          {4, "Rejected by the server"}, {5, "Wrong password"}, {9, "Rejected (unknown status)"}};
    for (const Case &c : cases) {
        fake.with_config([&](FakeConfig &config) { config.handshake_status = c.status; });
        clear_events();
        ASSERT_TRUE(connect());
        const net_connection_event_t closed = closed_event();
        EXPECT_STREQ(closed.text, c.reason);
        EXPECT_EQ(closed.reason_code, c.status);
        ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
        EXPECT_EQ(client_network_join_epoch_get(session), 0u);
    }

    // A response cut short.
    fake.with_config([](FakeConfig &config) {
        config.intercept = [](FakeServer &server, int conn, uint16_t type, const std::vector<uint8_t> &, bool) {
            if (type != PACKET_HANDSHAKE_REQUEST) {
                return false;
            }
            server.send(conn, PACKET_HANDSHAKE_RESPONSE, std::vector<uint8_t>(20, 0));
            return true;
        };
    });
    clear_events();
    ASSERT_TRUE(connect());
    EXPECT_STREQ(closed_event().text, "Malformed handshake response");
}

// Waits until the fake received a keep-alive PING on the stream stamped at or after at_us on the session's clock:
// the worker has then run its timers at that time, and it checks the time-outs before the keep-alive.
bool keepalive_stamped_since(FakeServer &fake, uint64_t at_us) {
    return eventually([&] {
        for (const FakePacket &packet : fake.received(PACKET_PING)) {
            net_buffer_t reader;
            net_buffer_read_init(&reader, packet.body.data(), packet.body.size());
            uint64_t stamp = 0;
            if (!packet.datagram && packet_ping_read(&reader, &stamp) && stamp >= at_us) {
                return true;
            }
        }
        return false;
    });
}

// The session's clock stands still and moves only when the test moves it; a keep-alive stamped with the moved
// time shows that the worker has looked at the time-outs with it, so nothing here waits on the wall clock.
TEST_F(Connection, ASilentServerTimesOutAndAFallenSilentOneIsLost) {
    TestClock::freeze();
    fake.with_config([](FakeConfig &config) { config.answer_handshake = false; });
    ASSERT_TRUE(connect());
    ASSERT_TRUE(wait_state(CLIENT_NET_HANDSHAKING));
    TestClock::advance_ms(10000);
    ASSERT_TRUE(keepalive_stamped_since(fake, TestClock::now()));
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_HANDSHAKING); // 10 s exactly is not yet too long
    TestClock::advance_ms(1);
    EXPECT_STREQ(closed_event().text, "Timed out");

    // Answers, then says nothing more: not even PONGs.
    fake.with_config([](FakeConfig &config) {
        config.answer_handshake = true;
        config.intercept = [](FakeServer &, int, uint16_t type, const std::vector<uint8_t> &, bool) {
            return type == PACKET_PING;
        };
    });
    clear_events();
    play();
    ASSERT_TRUE(eventually([&] { return fake.count(PACKET_CHUNK_REQUEST) == 27; }));
    // The chunks went out before the barrier's PING: once it is answered, the fake has nothing more to send and
    // the session heard from it last at the current time.
    ASSERT_TRUE(barrier());
    TestClock::advance_ms(29000);
    ASSERT_TRUE(keepalive_stamped_since(fake, TestClock::now())); // the keep-alive went out
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);
    TestClock::advance_ms(1001);
    EXPECT_STREQ(closed_event().text, "Connection lost");
}

TEST_F(Connection, ARefusedConnectionIsReported) {
    socket_t *probe = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
    ASSERT_TRUE(socket_bind(probe, "127.0.0.1", 0));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(probe->fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const uint16_t closed_port = ntohs(address.sin_port);
    socket_destroy(probe);
    const uuid_t uuid = test_uuid(1);
    ASSERT_TRUE(client_network_connect(session, "127.0.0.1", closed_port, &uuid, "alice", nullptr));
    EXPECT_STREQ(closed_event().text, "Connection refused");
}

TEST_F(Connection, ABusyServerSendsTheSessionBackToLoadingAndReadyStartsANewSync) {
    play();
    const int conn = fake.last_conn();
    ASSERT_TRUE(barrier());
    clear_events();
    packet_server_status_t status{};
    status.status = PACKET_STATUS_LOADING_STEP;
    status.progress = 0.25f;
    string_copy(status.text, "base:loading.preparing_world", sizeof status.text);
    ASSERT_TRUE(fake.send(conn, PACKET_SERVER_STATUS,
                          fake_body([&](net_buffer_t *w) { return packet_server_status_write(w, &status); })));
    ASSERT_TRUE(wait_state(CLIENT_NET_AWAITING_SERVER));
    ASSERT_TRUE(barrier());
    const std::vector<net_connection_event_t> events = connection_events();
    ASSERT_FALSE(events.empty());
    EXPECT_STREQ(events.back().text, "base:loading.preparing_world");
    EXPECT_FLOAT_EQ(events.back().progress, 0.25f);

    status.status = PACKET_STATUS_READY;
    status.checksum = fake.checksum();
    ASSERT_TRUE(fake.send(conn, PACKET_SERVER_STATUS,
                          fake_body([&](net_buffer_t *w) { return packet_server_status_write(w, &status); })));
    ASSERT_TRUE(eventually([&] { return fake.count(PACKET_ASSETS_REQUEST) == 2; }));
    ASSERT_TRUE(wait_state(CLIENT_NET_PLAYING));
}

TEST_F(Connection, DatagramsAreBoundedAndNeedAHandshake) {
    const std::vector<uint8_t> largest(NET_DATAGRAM_BODY_MAX, 0xAB);
    EXPECT_FALSE(client_network_send_unreliable(session, PACKET_PLUGIN, largest.data(), largest.size()));
    play();
    EXPECT_FALSE(client_network_send_unreliable(session, PACKET_PLUGIN, largest.data(), largest.size() + 1));
    EXPECT_TRUE(client_network_send_unreliable(session, PACKET_PLUGIN, largest.data(), largest.size()));
    ASSERT_TRUE(eventually([&] {
        for (const FakePacket &packet : fake.received(PACKET_PLUGIN)) {
            if (packet.datagram && packet.body == largest) {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(Connection, ClientToServerFramesFromTheServerAreIgnored) {
    play();
    const int conn = fake.last_conn();
    for (uint16_t type : {uint16_t(PACKET_HANDSHAKE_REQUEST), uint16_t(PACKET_CHUNK_REQUEST),
                          uint16_t(PACKET_ITEM_PICKUP), uint16_t(77)}) {
        ASSERT_TRUE(fake.send(conn, type, std::vector<uint8_t>(16, 1)));
    }
    ASSERT_TRUE(barrier());
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);
}

TEST_F(Connection, DisconnectRequestsWaitForAConnectionAndCarryTheirReason) {
    client_network_disconnect_reason(session, "stale request");
    play(); // the connect cleared the pending request
    ASSERT_TRUE(barrier());
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);

    log_capture_begin();
    client_network_disconnect_reason(session, "going to bed");
    const net_connection_event_t closed = closed_event();
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    const std::string log = log_capture_end();
    EXPECT_STREQ(closed.text, "going to bed");
    EXPECT_NE(log.find("Disconnected from 127.0.0.1:" + std::to_string(fake.port()) + ": going to bed"),
              std::string::npos)
        << log;
    // The stream is gone: nothing can be queued any more, and the chunks stay for the UI.
    EXPECT_FALSE(client_network_send_reliable(session, PACKET_PING, "12345678", 8));
    EXPECT_NE(client_network_chunk_store_get(session), nullptr);
}

TEST_F(Connection, AFrameAnnouncingMoreThan8MiBClosesTheConnection) {
    play();
    std::vector<uint8_t> header(PACKET_FRAME_HEADER_SIZE);
    packet_frame_header_write(header.data(), PACKET_FRAME_MAX + 1, PACKET_CHUNK_DATA);
    log_capture_begin();
    ASSERT_TRUE(fake.send_raw(fake.last_conn(), header));
    const net_connection_event_t closed = closed_event();
    const std::string log = log_capture_end();
    EXPECT_STREQ(closed.text, "Connection lost");
    EXPECT_NE(log.find("Oversized frame (8388609 bytes)"), std::string::npos) << log;
}

struct ServerInfos {
    std::mutex mutex;
    std::vector<net_server_info_t> infos;
    static void on(const event_t *event, void *user) {
        ServerInfos *self = static_cast<ServerInfos *>(user);
        net_server_info_t info{};
        memcpy(&info, event->data, sizeof info);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->infos.push_back(info);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return infos.size();
    }
    net_server_info_t back() {
        std::lock_guard<std::mutex> lock(mutex);
        return infos.back();
    }
    net_server_info_t at(size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        return infos.at(index);
    }
};

// The broadcast goes to a port this test owns on the loopback broadcast address, never to the default port where a
// real server of the machine could answer.
TEST_F(Connection, DiscoveryAnswersReportTheirRoundTrip) {
    std::unique_ptr<socket_t, void (*)(socket_t *)> owned(socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP),
                                                          socket_destroy);
    socket_t *lan = owned.get();
    ASSERT_NE(lan, nullptr);
    ASSERT_TRUE(socket_bind(lan, "127.255.255.255", 0));
    ASSERT_TRUE(socket_nonblocking_set(lan, true));
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    ASSERT_EQ(getsockname(lan->fd, reinterpret_cast<sockaddr *>(&bound), &bound_length), 0);
    const uint16_t lan_port = ntohs(bound.sin_port);

    ServerInfos infos;
    const uint64_t listener = events_listen(events_type_register("net:server_info"), ServerInfos::on, &infos);
    fake.with_config([](FakeConfig &config) {
        config.intercept = [](FakeServer &, int, uint16_t type, const std::vector<uint8_t> &, bool) {
            return type == PACKET_DISCOVERY_REQUEST; // answered by the test
        };
    });
    TestClock::freeze();
    ASSERT_TRUE(client_network_server_query(session, "127.0.0.1", fake.port()));
    ASSERT_TRUE(eventually([&] { return fake.count(PACKET_DISCOVERY_REQUEST) == 1; }));
    const uint16_t client_port = fake.received(PACKET_DISCOVERY_REQUEST)[0].port;
    packet_discovery_response_t response{};
    response.game_port = 4242;
    string_copy(response.name, "Lan world", sizeof response.name);
    response.players = 2;
    response.max_players = 10;
    const std::vector<uint8_t> body =
        fake_body([&](net_buffer_t *w) { return packet_discovery_response_write(w, &response); });

    // The queried server answers 30 ms later.
    TestClock::advance_ms(30);
    ASSERT_TRUE(fake.datagram_to("127.0.0.1", client_port, PACKET_DISCOVERY_RESPONSE, body, "127.0.0.1"));
    ASSERT_TRUE(eventually([&] {
        events_flush();
        return infos.size() == 1;
    }));
    net_server_info_t info = infos.back();
    EXPECT_STREQ(info.address, "127.0.0.1");
    EXPECT_EQ(info.port, 4242);
    EXPECT_STREQ(info.name, "Lan world");
    EXPECT_EQ(info.max_players, 10);
    EXPECT_EQ(info.ping_ms, 30u);

    // The broadcast arrives as a discovery request from the session's own port.
    client_network_discovery_target_set(session, "127.255.255.255", lan_port);
    log_capture_begin();
    client_network_discovery_broadcast(session);
    const std::string log = log_capture_end();
    EXPECT_EQ(log.find("Failed to broadcast"), std::string::npos) << log;
    uint16_t broadcast_type = 0;
    uint16_t broadcast_from = 0;
    bool request_read = false;
    ASSERT_TRUE(eventually([&] {
        uint8_t buffer[NET_DATAGRAM_MAX];
        char from[64] = "";
        const int64_t n = socket_recv_from(lan, buffer, sizeof buffer, from, sizeof from, &broadcast_from);
        const uint8_t *request = nullptr;
        uint64_t request_size = 0;
        if (n <= 0 || !net_datagram_read(buffer, static_cast<uint64_t>(n), true, &broadcast_type, nullptr, &request,
                                         &request_size)) {
            return false;
        }
        net_buffer_t reader;
        net_buffer_read_init(&reader, request, request_size);
        request_read = packet_discovery_request_read(&reader);
        return true;
    }));
    EXPECT_EQ(broadcast_type, PACKET_DISCOVERY_REQUEST);
    EXPECT_TRUE(request_read);
    EXPECT_EQ(broadcast_from, client_port);

    // An address never queried answers within 10 s of the broadcast: the time since the broadcast.
    TestClock::advance_ms(45);
    ASSERT_TRUE(fake.datagram_to("127.0.0.1", client_port, PACKET_DISCOVERY_RESPONSE, body, "127.0.0.2"));
    ASSERT_TRUE(eventually([&] {
        events_flush();
        return infos.size() == 2;
    }));
    EXPECT_STREQ(infos.back().address, "127.0.0.2");
    EXPECT_EQ(infos.back().ping_ms, 45u);

    // Past the 10 s of the round, an answer nobody asked for is not taken; the queried server's is. Datagrams reach
    // the session in the order they were sent: once the second is seen, the first was handled.
    TestClock::advance_ms(10000);
    ASSERT_TRUE(client_network_server_query(session, "127.0.0.1", fake.port()));
    ASSERT_TRUE(fake.datagram_to("127.0.0.1", client_port, PACKET_DISCOVERY_RESPONSE, body, "127.0.0.2"));
    ASSERT_TRUE(fake.datagram_to("127.0.0.1", client_port, PACKET_DISCOVERY_RESPONSE, body, "127.0.0.1"));
    ASSERT_TRUE(eventually([&] {
        events_flush();
        return infos.size() >= 3;
    }));
    EXPECT_EQ(infos.size(), 3u);
    EXPECT_STREQ(infos.at(2).address, "127.0.0.1");
    events_unlisten(listener);
}

// Anyone on the network can answer a broadcast, with as many game ports as it likes: a round takes at most
// CLIENT_DISCOVERY_ANSWERS_PER_HOST answers from one address and CLIENT_DISCOVERY_ANSWERS_MAX in all, and the next
// broadcast starts a new round.
TEST_F(Connection, AFloodOfDiscoveryAnswersIsBoundedPerRound) {
    ServerInfos infos;
    const uint64_t listener = events_listen(events_type_register("net:server_info"), ServerInfos::on, &infos);
    fake.with_config([](FakeConfig &config) {
        config.intercept = [](FakeServer &, int, uint16_t type, const std::vector<uint8_t> &, bool) {
            return type == PACKET_DISCOVERY_REQUEST; // answered by the test
        };
    });
    TestClock::freeze();
    ASSERT_TRUE(client_network_server_query(session, "127.0.0.1", fake.port()));
    ASSERT_TRUE(eventually([&] { return fake.count(PACKET_DISCOVERY_REQUEST) == 1; }));
    const uint16_t client_port = fake.received(PACKET_DISCOVERY_REQUEST)[0].port;
    const auto answer = [&](const char *from, uint16_t game_port) {
        packet_discovery_response_t response{};
        response.game_port = game_port;
        string_copy(response.name, "Flood", sizeof response.name);
        return fake.datagram_to(
            "127.0.0.1", client_port, PACKET_DISCOVERY_RESPONSE,
            fake_body([&](net_buffer_t *w) { return packet_discovery_response_write(w, &response); }), from);
    };
    // The mark: the queried server's own answer, after everything else.
    const auto mark = [&](uint16_t game_port) {
        EXPECT_TRUE(client_network_server_query(session, "127.0.0.1", fake.port()));
        EXPECT_TRUE(answer("127.0.0.1", game_port));
        EXPECT_TRUE(eventually([&] {
            events_flush();
            return infos.size() > 0 && infos.back().port == game_port;
        }));
    };
    mark(1);                                                                // the query's answer
    client_network_discovery_target_set(session, "127.0.0.1", fake.port()); // the fake does not answer it
    client_network_discovery_broadcast(session);
    // 3,000 answers from 20 addresses, 150 game ports each, sent in bursts the socket's buffer holds.
    for (int burst = 0; burst < 20; ++burst) {
        const std::string from = "127.0.1." + std::to_string(burst + 1);
        for (uint16_t port = 0; port < 150; ++port) {
            ASSERT_TRUE(answer(from.c_str(), static_cast<uint16_t>(20000 + port)));
        }
        mark(static_cast<uint16_t>(2 + burst));
    }
    std::map<std::string, size_t> per_address;
    size_t flood = 0;
    for (size_t i = 0; i < infos.size(); ++i) {
        const net_server_info_t info = infos.at(i);
        if (info.port >= 20000) {
            ++per_address[info.address];
            ++flood;
        }
    }
    EXPECT_EQ(flood, CLIENT_DISCOVERY_ANSWERS_MAX);
    for (const auto &address : per_address) {
        EXPECT_LE(address.second, CLIENT_DISCOVERY_ANSWERS_PER_HOST) << address.first;
    }
    // A new round takes answers again.
    client_network_discovery_broadcast(session);
    ASSERT_TRUE(answer("127.0.1.1", 20000));
    mark(100);
    EXPECT_EQ(infos.at(infos.size() - 2).port, 20000);
    events_unlisten(listener);
}

TEST_F(Connection, GameDatagramsAreTakenOnlyFromTheServersAddressAndPort) {
    play();
    const int conn = fake.last_conn();
    ASSERT_TRUE(eventually([&] { return fake.udp_known(conn); }));
    packet_player_state_t state{};
    state.player_uuid = test_uuid(9);
    state.move.x = 5;
    state.move.sequence = 3;
    const std::vector<uint8_t> body = fake_body([&](net_buffer_t *w) { return packet_player_state_write(w, &state); });

    // The warning is logged when the datagram is turned away: once it is there, the datagram was handled.
    log_capture_begin();
    ASSERT_TRUE(fake.datagram(conn, PACKET_PLAYER_STATE, body, true));
    std::string log;
    const bool ignored = eventually([&] {
        log += log_capture_take();
        return log.find("Ignoring a PLAYER_STATE datagram from 127.0.0.1:") != std::string::npos;
    });
    log += log_capture_end();
    ASSERT_TRUE(ignored) << log;
    client_network_player_t *players = nullptr;
    EXPECT_EQ(client_network_players_get(session, &players), 0u);

    ASSERT_TRUE(fake.datagram(conn, PACKET_PLAYER_STATE, body, false));
    ASSERT_TRUE(eventually([&] {
        mem_free(players);
        return client_network_players_get(session, &players) == 1;
    }));
    EXPECT_DOUBLE_EQ(players[0].x, 5.0);
    mem_free(players);
}

} // namespace
