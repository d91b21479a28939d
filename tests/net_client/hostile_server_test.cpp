// A lying server: registry tables, chunks, dropped items, players, names and chat that no honest server sends,
// from the fake server speaking the current protocol. The session stays up and keeps handling frames, and what
// it keeps stays within its bounds.
#include "content/registries.h"
#include "net/client_internal.h"
#include "tests/net_client/session_fixture.h"
#include "world/chunk_store.h"

#include <limits>

namespace {

class HostileServer : public SessionTest {
protected:
    bool inject(uint16_t type, const std::vector<uint8_t> &body, uint32_t times = 1) {
        return fake.send_repeated(fake.last_conn(), type, body, times) && barrier();
    }
    std::vector<client_network_player_t> players() {
        client_network_player_t *array = nullptr;
        const uint32_t n = client_network_players_get(session, &array);
        std::vector<client_network_player_t> out(array, array + n);
        mem_free(array);
        return out;
    }
};

std::vector<uint8_t> _registry_body(uint16_t registries, const char *name, uint32_t count, uint32_t index,
                                    const char *key) {
    return fake_body([&](net_buffer_t *w) {
        net_buffer_write_u16(w, registries);
        net_buffer_write_string(w, name);
        net_buffer_write_u32(w, count);
        net_buffer_write_u32(w, index);
        net_buffer_write_string(w, key);
        return true;
    });
}

TEST_F(HostileServer, RegistryTablesThatLieStillLetTheSessionPlay) {
    ASSERT_NE(registries_init(), nullptr);
    struct _case {
        const char *name;
        std::vector<uint8_t> body;
    };
    const _case cases[] = {
        {"65535 registries in a short body", _registry_body(0xFFFF, "peer_kind", 1, 1, "base:thing")},
        {"four billion entries announced", _registry_body(1, "peer_kind", 0xFFFFFFFF, 1, "base:thing")},
        {"the largest index", _registry_body(1, "peer_kind", 1, 0xFFFFFFFF, "base:thing")},
        {"a key with escapes and markup", _registry_body(1, "peer_kind", 1, 3, "base:\x1b[2J[b]x[/b]")},
        {"a registry name that climbs", _registry_body(1, "../../etc", 1, 3, "base:thing")},
        {"nothing at all", {}},
    };
    for (const _case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.with_config([&](FakeConfig &config) { config.registry_sync = c.body; });
        log_capture_begin();
        play();
        std::string log = log_capture_end();
        EXPECT_TRUE(barrier());
        EXPECT_EQ(log.find('\x1b'), std::string::npos) << "an escape reached the log";
        client_network_disconnect(session);
        ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    }
    events_flush();
    registries_shutdown(nullptr);
}

// Frames in play that a client must survive: each is sent (many times where a flood is the attack) and the
// session must still answer the next frame and play.
TEST_F(HostileServer, FramesInPlayNeitherStopNorGrowTheSession) {
    play();
    chunk_store_t *store = client_network_chunk_store_get(session);
    ASSERT_NE(store, nullptr);

    std::vector<uint8_t> garbage(4096);
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    std::vector<uint8_t> chunk_cut = FakeServer::chunk_data_body(0, 5, 0, 5, true);
    chunk_cut.resize(chunk_cut.size() / 2);
    const std::vector<uint8_t> batch_lie =
        fake_body([](net_buffer_t *w) { return packet_item_spawn_batch_header_write(w, 0xFFFF); });
    packet_message_t chat{};
    chat.kind = 1;
    string_copy(chat.name, "\x1b]0;owned\x07[color=#ff0000]mallory", sizeof chat.name);
    string_copy(chat.text, "\x1b[2J\x1b[31mred[/b][b]\r\nfake line", sizeof chat.text);
    const std::vector<uint8_t> chat_body = fake_body([&](net_buffer_t *w) { return packet_message_write(w, &chat); });

    struct _case {
        const char *name;
        uint16_t type;
        std::vector<uint8_t> body;
        uint32_t times;
    };
    const _case cases[] = {
        {"chunk data of noise", PACKET_CHUNK_DATA, garbage, 50},
        {"chunk data cut in half", PACKET_CHUNK_DATA, chunk_cut, 50},
        {"an item batch announcing 65535 items and holding none", PACKET_ITEM_SPAWN_BATCH, batch_lie, 50},
        {"a dropped item of noise", PACKET_ITEM_SPAWN, garbage, 50},
        {"block updates of noise", PACKET_BLOCK_UPDATE_BATCH, garbage, 50},
        {"a chat flood with escapes and markup", PACKET_MESSAGE, chat_body, 5000},
        {"player states of noise", PACKET_PLAYER_STATE, garbage, 50},
    };
    log_capture_begin();
    for (const _case &c : cases) {
        ASSERT_TRUE(inject(c.type, c.body, c.times)) << c.name;
        EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING) << c.name;
    }
    const std::string log = log_capture_end();
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "an escape reached the log";
    chunk_t *cut = chunk_store_acquire(store, chunk_pos_t{5, 0, 5});
    EXPECT_EQ(cut, nullptr) << "a chunk cut in half is not stored";
    if (cut) {
        chunk_store_release(store, cut);
    }

    // A player whose name carries escapes and markup, and one joining at a position no world has.
    packet_player_join_t join{};
    join.player_uuid = test_uuid(9);
    string_copy(join.name, "\x1b[8mghost[/color]", sizeof join.name);
    join.y = 40;
    ASSERT_TRUE(
        inject(PACKET_PLAYER_JOIN, fake_body([&](net_buffer_t *w) { return packet_player_join_write(w, &join); })));
    join.player_uuid = test_uuid(10);
    join.x = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(
        inject(PACKET_PLAYER_JOIN, fake_body([&](net_buffer_t *w) { return packet_player_join_write(w, &join); })));
    const std::vector<client_network_player_t> seen = players();
    ASSERT_EQ(seen.size(), 1u) << "the join at an infinite position is refused";
    EXPECT_EQ(seen[0].uuid[0], test_uuid(9).bytes[0]);
}

} // namespace
