// The join policy over loopback: access lists by player UUID, the password, operator rights, the spawn, and what
// a handshake that never reaches the game leaves behind.
#include "server_host/host_fixture.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/uuid.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <sodium.h>

namespace {

std::string _text(const uuid_t &uuid) {
    char text[UUID_TEXT_SIZE];
    return uuid_format(&uuid, text);
}

std::string _take(char *text) {
    std::string out = text ? text : "";
    mem_free(text);
    return out;
}

class JoinPolicy : public HostFixture {
protected:
    // The networking with the join policy, ready for players to enter the game.
    void start() {
        HostFixture::start();
        server_network_ready_set(network, true);
    }
    // Joins from the address and returns the response (status 0xFF when none came); an admitted player goes on into
    // the game. The connection stays in client.
    packet_handshake_response_t join(TestClient &client, const char *name, uint8_t id, const char *password = "",
                                     const char *source = "127.0.0.1") {
        packet_handshake_response_t response{};
        response.status = 0xFF;
        EXPECT_TRUE(client.connect(port, source));
        EXPECT_TRUE(client.handshake(name, id, &response, password));
        if (response.status == PACKET_JOIN_ACCEPTED) {
            EXPECT_TRUE(client.enter());
            EXPECT_TRUE(client.barrier());
        }
        return response;
    }
    uint8_t join_status(const char *name, uint8_t id, const char *password = "", const char *source = "127.0.0.1") {
        TestClient client;
        return join(client, name, id, password, source).status;
    }
    void leave(TestClient &client) {
        size_t before = disconnected.size();
        client.close();
        ASSERT_TRUE(eventually([&] { return disconnected.size() > before; }));
        events_flush();
    }
    // The texts of the chat messages among the frames.
    static std::vector<std::string> message_texts(const std::vector<TestFrame> &frames) {
        std::vector<std::string> texts;
        for (const TestFrame &frame : frames) {
            packet_message_t message{};
            net_buffer_t reader;
            net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
            if (frame.type == PACKET_MESSAGE && packet_message_read(&reader, &message)) {
                texts.push_back(message.text);
            }
        }
        return texts;
    }
    // The files of the players folder, with their contents.
    std::vector<std::pair<std::string, std::string>> player_files() {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto &entry : std::filesystem::directory_iterator(world + "/players")) {
            files.emplace_back(entry.path().filename().string(), test_read_text(entry.path().string()));
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

} // namespace

TEST_F(JoinPolicy, TheBanlistComesBeforeTheWhitelistAndBothMatchPlayerUuidsOnly) {
    start();
    TestClient ann;
    packet_handshake_response_t a = join(ann, "Ann", 1);
    ASSERT_EQ(a.status, PACKET_JOIN_ACCEPTED);
    leave(ann);
    std::string ann_text = _text(a.player_uuid);

    config_json_set("server.banlist", ("[\"" + ann_text + "\"]").c_str());
    config_json_set("server.whitelist", ("[\"" + ann_text + "\"]").c_str());
    EXPECT_EQ(join_status("Ann", 1), PACKET_JOIN_BANNED);
    config_json_set("server.banlist", "[]");
    EXPECT_EQ(join_status("Ann", 1), PACKET_JOIN_ACCEPTED);
    // Someone not listed is refused, and leaves no record.
    EXPECT_EQ(join_status("Bea", 2), PACKET_JOIN_REJECTED);
    EXPECT_EQ(players_count(), 1u);
    // A name in a list matches nobody, not even the player who bears it, and is warned about.
    config_json_set("server.whitelist", "[\"Bea\", 7]");
    EXPECT_EQ(join_status("Bea", 2), PACKET_JOIN_REJECTED);
    log_capture_begin();
    join_policy_access_lists_check();
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Entry 'Bea' of server.whitelist is not a player UUID and matches nobody"), std::string::npos)
        << log;
    // A UUID matches in either case; a value that is not an array admits everyone.
    std::string upper = ann_text;
    for (char &c : upper) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    config_json_set("server.whitelist", ("[\"" + upper + "\"]").c_str());
    EXPECT_EQ(join_status("Ann", 1), PACKET_JOIN_ACCEPTED);
    config_json_set("server.whitelist", "{}");
    EXPECT_EQ(join_status("Bea", 2), PACKET_JOIN_ACCEPTED);
}

TEST_F(JoinPolicy, AWrongPasswordCreatesNoRecordAndRepeatedOnesAreRefusedUnchecked) {
    config_string_set("server.password", "hunter2");
    ASSERT_TRUE(join_policy_password_secure());
    std::string stored = _take(config_string_get("server.password"));
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    EXPECT_EQ(test_read_text(config_path).find("hunter2"), std::string::npos);
    start();

    log_capture_begin();
    for (uint32_t i = 0; i < JOIN_POLICY_PASSWORD_TRIES; ++i) {
        EXPECT_EQ(join_status("Ann", 1, "guess"), PACKET_JOIN_WRONG_PASSWORD);
    }
    EXPECT_EQ(players_count(), 0u);
    // The address has used its tries: even the right password is refused without a check.
    EXPECT_EQ(join_status("Ann", 1, "hunter2"), PACKET_JOIN_REJECTED);
    EXPECT_EQ(players_count(), 0u);
    // Another address is not held up.
    EXPECT_EQ(join_status("Ann", 1, "hunter2", "127.0.0.2"), PACKET_JOIN_ACCEPTED);
    EXPECT_EQ(join_status("Ann", 1, "hunter2", "127.0.0.2"), PACKET_JOIN_ACCEPTED);
    EXPECT_EQ(join_status("Bea", 2, "", "127.0.0.2"), PACKET_JOIN_WRONG_PASSWORD);
    EXPECT_EQ(players_count(), 1u);

    // A plain value set while running is accepted once and replaced by its hash.
    config_string_set("server.password", "swordfish");
    EXPECT_EQ(join_status("Cy", 3, "swordfish", "127.0.0.3"), PACKET_JOIN_ACCEPTED);
    stored = _take(config_string_get("server.password"));
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    EXPECT_EQ(join_status("Cy", 3, "swordfish", "127.0.0.3"), PACKET_JOIN_ACCEPTED);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Player 'Ann' (127.0.0.1) sent a wrong password"), std::string::npos) << log;
    EXPECT_NE(log.find("Too many wrong passwords from 127.0.0.1"), std::string::npos) << log;
    for (const char *secret : {"hunter2", "guess", "swordfish"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(test_read_text(config_path).find(secret), std::string::npos) << secret;
    }
}

TEST_F(JoinPolicy, APlayerTakingAnOperatorsNameGetsNoRights) {
    start();
    TestClient ann;
    packet_handshake_response_t a = join(ann, "Ann", 1);
    ASSERT_EQ(a.status, PACKET_JOIN_ACCEPTED);
    const uint8_t *op = a.player_uuid.bytes;
    config_json_set("server.ops", ("[\"" + _text(a.player_uuid) + "\"]").c_str());
    EXPECT_TRUE(join_policy_is_op(op, "Ann"));
    EXPECT_TRUE(join_policy_godmode(op, "Ann", 1, 0, nullptr));
    player_record_t record{};
    ASSERT_TRUE(players_record_get(op, &record));
    EXPECT_STREQ(record.mode, "GODMODE");
    leave(ann);

    // While Ann is away someone else joins as Ann: another player, without her rights.
    TestClient mallory;
    packet_handshake_response_t m = join(mallory, "Ann", 2);
    ASSERT_EQ(m.status, PACKET_JOIN_ACCEPTED);
    EXPECT_FALSE(uuid_equals(&m.player_uuid, &a.player_uuid));
    EXPECT_FALSE(join_policy_is_op(m.player_uuid.bytes, "Ann"));
    EXPECT_FALSE(join_policy_godmode(m.player_uuid.bytes, "Ann", 1, 0, nullptr));
    leave(mallory);
    // An operator listed by name is nobody.
    config_json_set("server.ops", "[\"Ann\"]");
    EXPECT_FALSE(join_policy_is_op(op, "Ann"));

    // The grant of this run binds to the first player who joins with its name, and to him alone.
    join_policy_operator_grant("Zed");
    TestClient zed;
    packet_handshake_response_t z = join(zed, "Zed", 5);
    ASSERT_EQ(z.status, PACKET_JOIN_ACCEPTED);
    EXPECT_TRUE(join_policy_is_op(z.player_uuid.bytes, "Zed"));
    leave(zed);
    TestClient other;
    packet_handshake_response_t o = join(other, "Zed", 6);
    ASSERT_EQ(o.status, PACKET_JOIN_ACCEPTED);
    EXPECT_FALSE(join_policy_is_op(o.player_uuid.bytes, "Zed"));
    // Never written to the configuration.
    EXPECT_EQ(_take(config_json_get("server.ops")), "[\"Ann\"]");
    // A UUID grant names its player at once.
    join_policy_operator_grant(_text(a.player_uuid).c_str());
    EXPECT_TRUE(join_policy_is_op(op, nullptr));
}

TEST_F(JoinPolicy, AClientGrantBindsToTheClientWhoseUuidHasItsDigest) {
    start();
    const uuid_t bob_client = test_uuid(7);
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bob_client.bytes, sizeof(bob_client.bytes));
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
    log_capture_begin();
    join_policy_operator_grant((std::string(JOIN_POLICY_CLIENT_GRANT_PREFIX) + hex).c_str());
    // Another client, even one named like nobody in particular, is not granted.
    TestClient eve;
    packet_handshake_response_t e = join(eve, "Eve", 8);
    ASSERT_EQ(e.status, PACKET_JOIN_ACCEPTED);
    EXPECT_FALSE(join_policy_is_op(e.player_uuid.bytes, "Eve"));
    leave(eve);
    TestClient bob;
    packet_handshake_response_t b = join(bob, "Bob", 7);
    ASSERT_EQ(b.status, PACKET_JOIN_ACCEPTED);
    EXPECT_TRUE(join_policy_is_op(b.player_uuid.bytes, "Bob"));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Operator grant bound to player " + _text(b.player_uuid)), std::string::npos) << log;
    // The client UUID is a credential: it never reaches the log.
    EXPECT_EQ(log.find(_text(bob_client)), std::string::npos) << log;
    leave(bob);
    // A digest of the wrong length is no client grant.
    hex[10] = '\0';
    join_policy_operator_grant((std::string(JOIN_POLICY_CLIENT_GRANT_PREFIX) + hex).c_str());
    TestClient again;
    packet_handshake_response_t g = join(again, "Bob", 7);
    ASSERT_EQ(g.status, PACKET_JOIN_ACCEPTED);
    EXPECT_FALSE(join_policy_is_op(g.player_uuid.bytes, "Bob"));
}

TEST_F(JoinPolicy, NewPlayersScatterByTheirUuidAndReturnWhereTheyLeft) {
    uint32_t type = events_type_register("net:client_disconnected");
    uint64_t listener = events_listen(type, join_policy_client_disconnected, nullptr);
    start();
    TestClient ann;
    packet_handshake_response_t first = join(ann, "Ann", 1);
    ASSERT_EQ(first.status, PACKET_JOIN_ACCEPTED);
    EXPECT_LE(std::abs(first.spawn_x), 16.0);
    EXPECT_LE(std::abs(first.spawn_z), 16.0);
    EXPECT_DOUBLE_EQ(first.spawn_y, 0.0);
    // Without a stored position he lands on his own column of the world spawn (here the origin).
    int32_t dx = 0;
    int32_t dz = 0;
    join_policy_spawn_scatter(first.player_uuid.bytes, &dx, &dz);
    EXPECT_DOUBLE_EQ(first.spawn_x, dx);
    EXPECT_DOUBLE_EQ(first.spawn_z, dz);
    leave(ann);
    // Leaving stored where he stood.
    player_record_t record{};
    ASSERT_TRUE(players_record_get(first.player_uuid.bytes, &record));
    EXPECT_EQ(record.has_position, 1);
    EXPECT_DOUBLE_EQ(record.x, first.spawn_x);

    // Wherever he was when he left is where he comes back.
    TestClient again;
    packet_handshake_response_t second = join(again, "Ann", 1);
    ASSERT_TRUE(server_network_player_teleport(network, second.player_uuid.bytes, 120.5, 70.0, -40.0, 2));
    leave(again);
    TestClient third;
    packet_handshake_response_t back = join(third, "Ann", 1);
    EXPECT_DOUBLE_EQ(back.spawn_x, 120.5);
    EXPECT_DOUBLE_EQ(back.spawn_y, 70.0);
    EXPECT_EQ(back.spawn_dimension, 2);
    events_unlisten(listener);

    // The scatter itself: the same for the same UUID, within 16 blocks, and spread over many.
    std::set<std::pair<int32_t, int32_t>> seen;
    for (uint8_t n = 0; n < 200; ++n) {
        uuid_t uuid = test_uuid(n);
        uuid.bytes[0] = static_cast<uint8_t>(n * 7);
        dx = 99;
        dz = 99;
        join_policy_spawn_scatter(uuid.bytes, &dx, &dz);
        int32_t dx2 = 0;
        int32_t dz2 = 0;
        join_policy_spawn_scatter(uuid.bytes, &dx2, &dz2);
        EXPECT_EQ(dx, dx2);
        EXPECT_EQ(dz, dz2);
        EXPECT_TRUE(dx >= -16 && dx <= 16 && dz >= -16 && dz <= 16) << dx << " " << dz;
        seen.insert({dx, dz});
    }
    EXPECT_GT(seen.size(), 150u);
}

TEST_F(JoinPolicy, ARenameNeedsAFreeValidName) {
    start();
    TestClient ann;
    TestClient bea;
    packet_handshake_response_t a = join(ann, "Ann", 1);
    ASSERT_EQ(join(bea, "Bea", 2).status, PACKET_JOIN_ACCEPTED);
    EXPECT_FALSE(join_policy_rename(a.player_uuid.bytes, "BEA", nullptr));
    EXPECT_FALSE(join_policy_rename(a.player_uuid.bytes, "A\x1b[0m", nullptr));
    EXPECT_TRUE(join_policy_rename(a.player_uuid.bytes, "Anna", nullptr));
    player_record_t record{};
    ASSERT_TRUE(players_record_get(a.player_uuid.bytes, &record));
    EXPECT_STREQ(record.name, "Anna");
}

// Peers that handshake and go no further (newcomers, one of them twice, and a player known from an earlier game)
// change nothing on disk and are announced to no one; a player who really joined is saved and seen to leave.
TEST_F(JoinPolicy, AHandshakeThatNeverJoinsLeavesNoRecordAndIsAnnouncedToNoOne) {
    uint32_t type = events_type_register("net:client_disconnected");
    uint64_t listener = events_listen(type, join_policy_client_disconnected, nullptr);
    start();
    TestClient bea;
    ASSERT_EQ(join(bea, "Bea", 2).status, PACKET_JOIN_ACCEPTED);
    leave(bea);
    TestClient ann;
    ASSERT_EQ(join(ann, "Ann", 1).status, PACKET_JOIN_ACCEPTED);
    const auto files = player_files();
    ASSERT_EQ(files.size(), 2u);

    log_capture_begin();
    std::vector<uint8_t> ids = {2};
    for (uint8_t id = 10; id < 22; ++id) {
        ids.push_back(id);
    }
    ids.push_back(10);
    std::vector<uuid_t> given;
    for (uint8_t id : ids) {
        SCOPED_TRACE(id);
        TestClient ghost;
        ASSERT_TRUE(ghost.connect(port));
        packet_handshake_response_t response{};
        ASSERT_TRUE(ghost.handshake(("Ghost" + std::to_string(id)).c_str(), id, &response));
        ASSERT_EQ(response.status, PACKET_JOIN_ACCEPTED);
        given.push_back(response.player_uuid);
        leave(ghost);
    }
    std::vector<TestFrame> seen;
    ASSERT_TRUE(ann.barrier(&seen));
    std::string log = log_capture_end();
    // Nobody heard of them: no leave message, no PLAYER_LEAVE, no line on the server's console.
    EXPECT_EQ(message_texts(seen), std::vector<std::string>{});
    for (const TestFrame &frame : seen) {
        EXPECT_NE(frame.type, PACKET_PLAYER_LEAVE);
    }
    EXPECT_EQ(log.find("left the game"), std::string::npos) << log;
    // Nothing changed on disk: no new record, and Bea's (under another name) is as it was.
    EXPECT_EQ(player_files().size(), 2u);
    EXPECT_TRUE(player_files() == files) << "a record file changed";
    EXPECT_EQ(players_count(), 2u);
    // A newcomer is the same player on each of his handshakes until he joins.
    EXPECT_TRUE(uuid_equals(&given[1], &given.back()));

    // One of them comes back and plays: his record is made with that UUID, and his leave is saved and told.
    TestClient ghost;
    packet_handshake_response_t joined = join(ghost, "Ghost10", 10);
    ASSERT_EQ(joined.status, PACKET_JOIN_ACCEPTED);
    EXPECT_TRUE(uuid_equals(&joined.player_uuid, &given[1]));
    leave(ghost);
    seen.clear();
    ASSERT_TRUE(ann.barrier(&seen));
    EXPECT_EQ(message_texts(seen),
              (std::vector<std::string>{"<c #8f8>Ghost10</c> joined the game", "<c #f88>Ghost10</c> left the game"}));
    size_t leaves = 0;
    for (const TestFrame &frame : seen) {
        leaves += frame.type == PACKET_PLAYER_LEAVE && frame.body.size() >= 16 &&
                  memcmp(frame.body.data(), joined.player_uuid.bytes, 16) == 0;
    }
    EXPECT_EQ(leaves, 1u);
    player_record_t record{};
    ASSERT_TRUE(players_record_get(joined.player_uuid.bytes, &record));
    EXPECT_STREQ(record.name, "Ghost10");
    EXPECT_EQ(record.connections, 1u);
    EXPECT_EQ(record.has_position, 1);
    EXPECT_EQ(player_files().size(), 3u);
    events_unlisten(listener);
}
