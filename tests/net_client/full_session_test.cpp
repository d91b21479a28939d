// One whole game session from the player's side: connect, handshake, sync the assets into the cache and the
// registry numbering, play, stream the chunks around the spawn under the request window, see another player
// join, build and move, follow dropped items, climate and weather, leave and come back with only the checksum
// exchanged.
//
// run_full_session drives the session through its public functions only and checks what a player sees, so it
// runs against any peer given by host and port: the fake server, and the real server program on loopback with a
// fresh world and the content plug-in, each described by a SessionPeer.
#include "support/server_child.h"
#include "tests/net_client/session_fixture.h"
#include "tests/vanilla/vanilla_fixture.h"
#include "world/chunk_store.h"

#include <csignal>
#include <functional>
#include <map>

namespace {

// What a peer offers beyond the protocol itself.
struct SessionPeer {
    std::string host;
    uint16_t port = 0;
    uint16_t place_block = 0; // a block index the other player may place (0: the peer takes no edits)
    int32_t place_at[3] = {0, 0, 0};
    bool follows_world = false; // sends dropped items and the spawn's climate and weather on joining
    int32_t stream_radius = 4;  // the box of chunks streamed around the spawn after its first ring
    // Bound on the waits for the spawn chunks and for another player's join (three times that for the box): only
    // against a hang, as generating terrain in a sanitizer build on a busy machine can take long.
    uint32_t deadline_ms = 20000;
    // Called after every streaming frame; a peer whose test drives the session's clock moves it here.
    std::function<void()> frame_end;
};

bool has_player(client_network_t *session, const char *name, double x = -1e9) {
    client_network_player_t *players = nullptr;
    const uint32_t n = client_network_players_get(session, &players);
    bool found = false;
    for (uint32_t i = 0; i < n; ++i) {
        found = found || (strcmp(players[i].name, name) == 0 && (x == -1e9 || players[i].x == x));
    }
    mem_free(players);
    return found;
}

// Streams like the renderer does, one call per frame, until the store holds the whole box.
bool stream_until_held(client_network_t *session, const SessionPeer &peer, chunk_pos_t centre, int32_t radius,
                       uint32_t deadline_ms) {
    return eventually(
        [&] {
            client_network_chunks_stream(session, centre.x, centre.y, centre.z, radius);
            if (peer.frame_end) {
                peer.frame_end();
            }
            chunk_store_t *store = client_network_chunk_store_get(session);
            const int32_t v = radius < 2 ? radius : 2;
            for (int32_t y = centre.y - v; y <= centre.y + v; ++y) {
                for (int32_t z = centre.z - radius; z <= centre.z + radius; ++z) {
                    for (int32_t x = centre.x - radius; x <= centre.x + radius; ++x) {
                        if (!chunk_store_contains(store, {x, y, z})) {
                            return false;
                        }
                    }
                }
            }
            return true;
        },
        deadline_ms);
}

cell_word_t block_at(client_network_t *session, const int32_t at[3]) {
    chunk_store_t *store = client_network_chunk_store_get(session);
    chunk_store_edit_lock(store);
    const cell_word_t word = chunk_store_block_get(store, at[0], at[1], at[2]);
    chunk_store_edit_unlock(store);
    return word;
}

void run_full_session(client_network_t *session, const SessionPeer &peer) {
    const uuid_t alice = test_uuid(1);
    log_capture_begin();
    ASSERT_TRUE(client_network_connect(session, peer.host.c_str(), peer.port, &alice, "alice", nullptr));
    const bool playing = eventually([&] { return client_network_state_get(session) == CLIENT_NET_PLAYING; }, 30000);
    std::string log = log_capture_end();
    ASSERT_TRUE(playing) << log;
    EXPECT_NE(log.find("Registry sync complete"), std::string::npos) << log;
    EXPECT_NE(log.find("Asset sync complete ("), std::string::npos) << log;
    const std::string cache = client_network_cache_dir_get(session);
    EXPECT_EQ(cache.rfind("cache/servers/", 0), 0u) << cache;
    EXPECT_FALSE(test_read_text(cache + "/manifest.json").empty());

    double spawn[3];
    uint16_t dimension = 0;
    client_network_spawn_get(session, spawn, &dimension);
    const chunk_pos_t centre = chunk_pos_from_cell(static_cast<int32_t>(spawn[0]), static_cast<int32_t>(spawn[1]),
                                                   static_cast<int32_t>(spawn[2]));
    ASSERT_TRUE(stream_until_held(session, peer, centre, 1, peer.deadline_ms)) << "the spawn chunks";
    ASSERT_TRUE(stream_until_held(session, peer, centre, peer.stream_radius, 3 * peer.deadline_ms))
        << "the box of radius " << peer.stream_radius;

    // Another player joins, builds next to us and walks.
    FakeClient bob;
    ASSERT_TRUE(bob.join(peer.host.c_str(), peer.port, test_uuid(2), "bob", peer.deadline_ms));
    ASSERT_TRUE(eventually([&] { return has_player(session, "bob"); })) << "PLAYER_JOIN";
    if (peer.place_block != 0) {
        packet_block_action_t place{};
        place.op = 0;
        place.x = peer.place_at[0];
        place.y = peer.place_at[1];
        place.z = peer.place_at[2];
        place.block = peer.place_block;
        ASSERT_TRUE(bob.send(PACKET_BLOCK_ACTION,
                             fake_body([&](net_buffer_t *w) { return packet_block_action_write(w, &place); })));
        ASSERT_TRUE(eventually([&] { return cell_word_block(block_at(session, peer.place_at)) == peer.place_block; }))
            << "BLOCK_UPDATE";
    }
    // Two steps from where he stands: a walk that a server checking moves lets through.
    const packet_handshake_response_t &bob_start = bob.response();
    packet_player_move_t move{};
    move.x = bob_start.spawn_x + 2.25;
    move.y = bob_start.spawn_y;
    move.z = bob_start.spawn_z;
    move.dimension = bob_start.spawn_dimension;
    move.sequence = 1;
    ASSERT_TRUE(eventually([&] {
        bob.datagram(PACKET_PLAYER_MOVE,
                     fake_body([&](net_buffer_t *w) { return packet_player_move_write(w, &move); }));
        move.sequence += 1;
        return has_player(session, "bob", move.x);
    })) << "PLAYER_STATE datagrams";

    if (peer.follows_world) {
        packet_item_spawn_t *items = nullptr;
        EXPECT_GT(client_network_items_get(session, &items), 0u);
        mem_free(items);
        EXPECT_NE(client_network_climate_at(session, dimension, static_cast<int32_t>(spawn[0]),
                                            static_cast<int32_t>(spawn[2])),
                  0);
        uint16_t weather = 0;
        EXPECT_TRUE(client_network_weather_at(session, dimension, static_cast<int32_t>(spawn[0]),
                                              static_cast<int32_t>(spawn[2]), &weather, nullptr, nullptr));
        packet_inventory_slot_t slots[32];
        EXPECT_GT(client_network_inventory_get(session, slots, 32), 0u);
        EXPECT_GT(client_network_world_tick_get(session), 0u);
    }

    // Leave (the chunks go with the world), and come back: only the checksum crosses, the store is a new one.
    chunk_store_t *first_store = client_network_chunk_store_get(session);
    client_network_disconnect(session);
    ASSERT_TRUE(eventually([&] { return client_network_state_get(session) == CLIENT_NET_DISCONNECTED; }));
    EXPECT_FALSE(chunk_store_contains(first_store, centre)) << "a world left keeps none of its chunks";
    log_capture_begin();
    ASSERT_TRUE(client_network_connect(session, peer.host.c_str(), peer.port, &alice, "alice", nullptr));
    const bool back = eventually([&] { return client_network_state_get(session) == CLIENT_NET_PLAYING; }, 30000);
    log = log_capture_end();
    ASSERT_TRUE(back) << log;
    EXPECT_NE(log.find("Receiving 0 asset bundle(s) (0 stored bytes)"), std::string::npos) << log;
    EXPECT_EQ(client_network_join_epoch_get(session), 2u);
    EXPECT_NE(client_network_chunk_store_get(session), first_store);
    EXPECT_TRUE(stream_until_held(session, peer, centre, 1, peer.deadline_ms));
}

class FullSession : public SessionTest {};

// The session's clock stands still and moves one 50-ms frame at a time, after the fake has received all that the
// frame sent: every request the test's frames send is stamped with the time it left. (The first ring around the
// spawn, sent by the session's worker, may be stamped up to one frame late.)
TEST_F(FullSession, AgainstTheFakeServer) {
    fake.with_config([](FakeConfig &config) {
        config.bundles = {{"base/blocks/stone.json", R"({"kind":"modeled"})", true},
                          {"base/lang/en.json", R"({"base:hello":"Hello"})", false},
                          {"base/scripts/commands/spawn.lua", "return 1", false}};
    });
    SessionPeer peer;
    peer.host = fake.host();
    peer.port = fake.port();
    peer.place_block = FAKE_STONE;
    peer.place_at[0] = 11;
    peer.place_at[1] = 45;
    peer.place_at[2] = 12;
    peer.follows_world = true;
    TestClock::freeze();
    peer.frame_end = [&] {
        EXPECT_TRUE(sent_barrier());
        TestClock::advance_ms(50);
    };
    run_full_session(session, peer);

    // No second saw more than 256 chunk requests on one connection.
    std::map<int, std::vector<uint64_t>> times;
    size_t total = 0;
    for (const FakePacket &packet : fake.received(PACKET_CHUNK_REQUEST)) {
        times[packet.conn].push_back(packet.at_ms);
        ++total;
    }
    ASSERT_GE(total, 405u);
    for (const auto &[conn, stamps] : times) {
        for (size_t i = 0, j = 0; i < stamps.size(); ++i) {
            while (stamps[j] + 1000 <= stamps[i]) {
                ++j;
            }
            EXPECT_LE(i - j + 1, 256u) << "connection " << conn << ": requests within one second up to #" << i;
        }
    }
}

// The real server program: a fresh world with the content plug-in, on a free loopback port. Nothing of the session
// knows it is not the fake: the handshake, the status, the asset answer with its registry numbering, chunk
// streaming under the server's own request window and chunk range, another player's join and moves, leaving and
// coming back with the checksum alone.
TEST_F(FullSession, AgainstTheRealServer) {
    TempDir world;
    ASSERT_TRUE(vanilla_install(world.path()));
    const uint16_t port = server_free_port();
    ServerChild server;
    ASSERT_TRUE(
        server.start(world.path(), {"--assets-dir", test_source_path("server-assets"), "--no-console", "--server.port",
                                    std::to_string(port), "--server.discoverable=false", "--server.address",
                                    "127.0.0.1", "--server.spawn-pregen-radius", "0", "--log-level", "debug"}));
    ASSERT_TRUE(server.wait_file_text(world.file("logs"), "Server ready")) << server.out() << server.err();

    SessionPeer peer;
    peer.host = "127.0.0.1";
    peer.port = port;
    // The first ring only: generating terrain under the sanitizers is slow, and the request window is the fake's
    // to show.
    peer.stream_radius = 1;
    peer.deadline_ms = 120000;
    run_full_session(session, peer);
    if (HasFatalFailure()) {
        return;
    }

    // The server saw both players come and go, and stops cleanly.
    client_network_disconnect(session);
    ASSERT_TRUE(server.send_signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 0) << server.out() << server.err();
    const std::string log = server_log_read(world.file("logs"));
    EXPECT_TRUE(server_text_in_order(log, {"Player 'alice' connected from 127.0.0.1", "alice joined the game",
                                           "Player 'bob' connected from 127.0.0.1", "bob joined the game"}))
        << log;
    // Nothing the real client sent was refused, dropped as out of range or unknown to the server (the debug lines
    // are there: bob's moves came as datagrams).
    EXPECT_NE(log.find("[D][NetServer] UDP <- PLAYER_MOVE"), std::string::npos) << log;
    EXPECT_TRUE(vanilla_lines_with(log, "][W][NetServer]").empty()) << log;
    EXPECT_TRUE(vanilla_lines_with(log, "[NetServer] Ignoring").empty()) << log;
    EXPECT_TRUE(vanilla_lines_with(log, "not implemented yet").empty()) << log;
    EXPECT_TRUE(vanilla_lines_with(log, "][E][").empty()) << log;
    EXPECT_TRUE(vanilla_lines_with(server.err(), "runtime error").empty()) << server.err();
}

} // namespace
