// A hostile client over loopback: every packet type a client may send, cut short, padded, with fields out of
// range, before the handshake, before the join and twice where once is the rule, plus types no client sends,
// oversized frames and garbage datagrams. The server refuses each the way its dispatch says (closing with the
// packet's warning, or ignoring it), keeps serving a well-behaved player all the while, and (under the address
// sanitizer) neither crashes nor leaks.
#include "server_host/dispatch_fixture.h"

#include <random>

namespace {

// A packet a client may send, with a valid body, what refusing it logs (null: the connection stays) and the
// state it needs.
struct Kind {
    const char *name;
    uint16_t type;
    std::vector<uint8_t> body;
    const char *invalid; // the warning when its body does not read or its state is wrong; null when ignored
    uint32_t needs;      // lowest state: 0 any, 1 handshaken, 3 playing
};

std::vector<Kind> _kinds() {
    packet_handshake_request_t handshake{};
    handshake.protocol_version = PACKET_PROTOCOL_VERSION;
    handshake.player_uuid = test_uuid(200);
    snprintf(handshake.name, sizeof(handshake.name), "Mallory");
    packet_assets_request_t assets{0, 0, nullptr};
    packet_chunk_request_t chunk{0, 0, 0, 0};
    packet_command_request_t command{};
    command.request_id = 1;
    snprintf(command.text, sizeof(command.text), "print(1)");
    packet_message_t message{};
    snprintf(message.text, sizeof(message.text), "hello");
    packet_block_action_t block{};
    block.x = 1;
    packet_player_move_t move{};
    move.x = 0.5;
    move.y = 0.5;
    move.z = 0.5;
    move.sequence = 1;
    packet_block_physics_query_t physics{0, 1, 0, 0};
    packet_player_rename_t rename{};
    snprintf(rename.name, sizeof(rename.name), "Mal");
    packet_layer_action_t layer{};
    layer.slot = 1;
    packet_item_use_t use{};
    use.face = 0xFF;
    packet_item_place_t place{};
    packet_item_pickup_t pickup{1, 0, 0};
    packet_inventory_set_t inventory{};
    snprintf(inventory.slot, sizeof(inventory.slot), "slot.lefthand");
    packet_height_region_request_t height{0, 0, 0};
    packet_block_entity_interact_t interact{};
    interact.op = PACKET_ENTITY_ACTION;
    snprintf(interact.action, sizeof(interact.action), "open");
    packet_command_run_t run{};
    run.request_id = 2;
    snprintf(run.line, sizeof(run.line), "help");
    return {
        {"HANDSHAKE_REQUEST", PACKET_HANDSHAKE_REQUEST,
         test_body([&](net_buffer_t *w) { return packet_handshake_request_write(w, &handshake); }),
         "Invalid handshake from", 0},
        {"REGISTRY_SYNC", PACKET_REGISTRY_SYNC, {0, 0}, nullptr, 0},
        {"ASSETS_REQUEST", PACKET_ASSETS_REQUEST,
         test_body([&](net_buffer_t *w) { return packet_assets_request_write(w, &assets); }),
         "Invalid assets request from", 1},
        {"PING", PACKET_PING, test_body([&](net_buffer_t *w) { return packet_ping_write(w, 5); }), "", 0},
        {"CHUNK_REQUEST", PACKET_CHUNK_REQUEST,
         test_body([&](net_buffer_t *w) { return packet_chunk_request_write(w, &chunk); }),
         "Invalid chunk request from", 3},
        {"COMMAND_REQUEST", PACKET_COMMAND_REQUEST,
         test_body([&](net_buffer_t *w) { return packet_command_request_write(w, &command); }),
         "Invalid command request from", 3},
        {"MESSAGE", PACKET_MESSAGE, test_body([&](net_buffer_t *w) { return packet_message_write(w, &message); }),
         nullptr, 3},
        {"BLOCK_ACTION", PACKET_BLOCK_ACTION,
         test_body([&](net_buffer_t *w) { return packet_block_action_write(w, &block); }), "Invalid block action from",
         3},
        {"PLAYER_MOVE", PACKET_PLAYER_MOVE,
         test_body([&](net_buffer_t *w) { return packet_player_move_write(w, &move); }), "Invalid player move from", 3},
        {"GODMODE", PACKET_GODMODE, {1}, "Invalid god-mode request from", 3},
        {"BLOCK_PHYSICS_QUERY", PACKET_BLOCK_PHYSICS_QUERY,
         test_body([&](net_buffer_t *w) { return packet_block_physics_query_write(w, &physics); }),
         "Invalid physics query from", 3},
        {"PLAYER_RENAME", PACKET_PLAYER_RENAME,
         test_body([&](net_buffer_t *w) { return packet_player_rename_write(w, &rename); }),
         "Invalid rename request from", 3},
        {"LAYER_ACTION", PACKET_LAYER_ACTION,
         test_body([&](net_buffer_t *w) { return packet_layer_action_write(w, &layer); }), "Invalid layer action from",
         3},
        {"ITEM_USE", PACKET_ITEM_USE, test_body([&](net_buffer_t *w) { return packet_item_use_write(w, &use); }),
         "Invalid item use from", 3},
        {"ITEM_PLACE", PACKET_ITEM_PLACE,
         test_body([&](net_buffer_t *w) { return packet_item_place_write(w, &place); }), "Invalid item place from", 3},
        {"ITEM_PICKUP", PACKET_ITEM_PICKUP,
         test_body([&](net_buffer_t *w) { return packet_item_pickup_write(w, &pickup); }), "Invalid item pickup from",
         3},
        {"INVENTORY_SET", PACKET_INVENTORY_SET,
         test_body([&](net_buffer_t *w) { return packet_inventory_set_write(w, &inventory); }),
         "Invalid inventory set from", 3},
        {"HEIGHT_REGION_REQUEST", PACKET_HEIGHT_REGION_REQUEST,
         test_body([&](net_buffer_t *w) { return packet_height_region_request_write(w, &height); }),
         "Invalid height request from", 3},
        {"BLOCK_ENTITY_INTERACT", PACKET_BLOCK_ENTITY_INTERACT,
         test_body([&](net_buffer_t *w) { return packet_block_entity_interact_write(w, &interact); }),
         "Invalid block entity interact from", 3},
        {"PLUGIN", PACKET_PLUGIN, {1, 0, 1, 2, 3}, nullptr, 3},
        {"COMMAND_RUN", PACKET_COMMAND_RUN,
         test_body([&](net_buffer_t *w) { return packet_command_run_write(w, &run); }), "Invalid command run from", 3},
    };
}

// The connection a hostile frame goes out on: fresh, in the state the case needs.
enum Stage { CONNECTED, HANDSHAKEN, SYNCING, PLAYING };

class HostileClient : public DispatchTest {
protected:
    // A player who pings and chats the whole time on his own thread; every answer must come.
    struct Bystander {
        Player player;
        std::thread thread;
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::atomic<int> missed{0};
    };

    void bystander_start(Bystander &b) {
        ASSERT_TRUE(join(b.player, "Good", 100));
        b.thread = std::thread([&b] {
            packet_message_t message{};
            snprintf(message.text, sizeof(message.text), "still here");
            std::vector<uint8_t> chat = test_body([&](net_buffer_t *w) { return packet_message_write(w, &message); });
            while (!b.stop.load()) {
                b.player.client.send_frame(PACKET_MESSAGE, chat.data(), chat.size());
                if (b.player.client.barrier(nullptr, 10000)) {
                    b.answered.fetch_add(1);
                } else {
                    b.missed.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void bystander_stop(Bystander &b) {
        b.stop.store(true);
        if (b.thread.joinable()) {
            b.thread.join();
        }
    }

    // A connection in the stage; its name and identity differ per call.
    bool open(TestClient &client, Stage stage) {
        static uint8_t id = 1;
        ++id;
        if (id >= 99) {
            id = 2;
        }
        char name[16];
        snprintf(name, sizeof(name), "Mal%u", id);
        if (!client.connect(port)) {
            return false;
        }
        if (stage == CONNECTED) {
            return true;
        }
        packet_handshake_response_t response{};
        if (stage == HANDSHAKEN) {
            return client.handshake(name, id, &response) && response.status == PACKET_JOIN_ACCEPTED;
        }
        if (stage == SYNCING) {
            // Before the server is ready an asset request is ignored and the connection stays in its sync.
            return client.handshake(name, id, &response) && response.status == PACKET_JOIN_ACCEPTED &&
                   client.send_assets_request(0, {}) && client.barrier();
        }
        return client.join(name, id, &response) && client.barrier();
    }

    // Sends the raw bytes on a fresh connection of the stage; then the connection must close (with the warning
    // in the log when one is given) or stay and keep answering.
    void expect(Stage stage, const std::vector<uint8_t> &bytes, const char *warning, bool closes) {
        TestClient client;
        ASSERT_TRUE(open(client, stage));
        log_capture_begin();
        ASSERT_TRUE(client.send_raw(bytes.data(), bytes.size()));
        bool closed = client.wait_closed(closes ? 5000 : 0) || !client.barrier();
        std::string log = log_capture_end();
        EXPECT_EQ(closed, closes);
        if (closes && warning && warning[0]) {
            EXPECT_NE(log.find(warning), std::string::npos) << log;
        }
    }

    static std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t> &body) {
        std::vector<uint8_t> out(PACKET_FRAME_HEADER_SIZE + body.size());
        packet_frame_header_write(out.data(), static_cast<uint32_t>(body.size()), type);
        std::copy(body.begin(), body.end(), out.begin() + PACKET_FRAME_HEADER_SIZE);
        return out;
    }
};

} // namespace

TEST_F(HostileClient, EveryPacketTypeMalformedOrOutOfPlaceIsRefusedWhileAPlayerPlaysOn) {
    server_network_config_t config = recording_config();
    config.max_players = 1000;
    start(config);
    std::vector<Kind> kinds = _kinds();

    // Before the server is ready: connections that asked for their assets stay in their sync, where the
    // game's packets are refused as from any other state but playing.
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(std::string("syncing: ") + kind.name);
        bool closes = kind.needs == 3 ? kind.invalid != nullptr : kind.type == PACKET_HANDSHAKE_REQUEST;
        expect(SYNCING, frame(kind.type, kind.body), kind.invalid, closes);
    }

    server_network_ready_set(network, true);
    Bystander good;
    bystander_start(good);

    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Out of place: before the handshake, and handshaken but not yet playing. A handshake comes once.
        for (Stage stage : {CONNECTED, HANDSHAKEN}) {
            SCOPED_TRACE(stage == CONNECTED ? "before the handshake" : "before the join");
            bool right_state = kind.type == PACKET_HANDSHAKE_REQUEST ? stage == CONNECTED : stage >= kind.needs;
            if (right_state) {
                continue;
            }
            expect(stage, frame(kind.type, kind.body), kind.invalid, kind.invalid != nullptr);
        }
        Stage own = kind.type == PACKET_HANDSHAKE_REQUEST ? CONNECTED : PLAYING;
        if (kind.type == PACKET_HANDSHAKE_REQUEST) {
            expect(PLAYING, frame(kind.type, kind.body), kind.invalid, true);
        }
        // Cut short, by one byte and to nothing.
        if (kind.body.size() > 0 && kind.type != PACKET_REGISTRY_SYNC && kind.type != PACKET_PLUGIN) {
            for (size_t cut : {kind.body.size() - 1, size_t(0)}) {
                SCOPED_TRACE(cut);
                std::vector<uint8_t> body(kind.body.begin(), kind.body.begin() + static_cast<std::ptrdiff_t>(cut));
                expect(own, frame(kind.type, body), kind.invalid, kind.invalid != nullptr);
            }
        }
        // Padded far past its end: the bytes after the last field are not read, nothing is refused.
        if (kind.type != PACKET_HANDSHAKE_REQUEST) {
            std::vector<uint8_t> body = kind.body;
            body.resize(body.size() + 65536, 0xA5);
            expect(own, frame(kind.type, body), nullptr, false);
        }
    }

    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *warning;
    } broken[] = {
        {"a frame announcing more than 8 MiB",
         [] {
             std::vector<uint8_t> header(PACKET_FRAME_HEADER_SIZE);
             packet_frame_header_write(header.data(), PACKET_FRAME_MAX + 1, PACKET_MESSAGE);
             return header;
         }(),
         nullptr},
        {"a type no client sends", frame(PACKET_HANDSHAKE_RESPONSE, {0}), "Unknown packet type 2 from"},
        {"PONG, which the server never asks for", frame(PACKET_PONG, {0, 0, 0, 0, 0, 0, 0, 0}),
         "Unknown packet type 7 from"},
        {"discovery on the stream", frame(PACKET_DISCOVERY_REQUEST, {'M', 'L', 'O', 'H'}),
         "Unknown packet type 100 from"},
        {"type 65535", frame(0xFFFF, {}), "Unknown packet type 65535 from"},
        {"an entity interaction with operation 9",
         frame(PACKET_BLOCK_ENTITY_INTERACT,
               [] {
                   std::vector<uint8_t> body(20, 0);
                   body[12] = 9;
                   return body;
               }()),
         "Invalid block entity interact from"},
        {"an assets request counting more values than it holds",
         frame(PACKET_ASSETS_REQUEST, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x0F}), "Invalid assets request from"},
    };
    for (const auto &b : broken) {
        SCOPED_TRACE(b.what);
        expect(PLAYING, b.bytes, b.warning, true);
    }

    // Garbage datagrams: random, and with the bystander's own token, on the game port.
    std::mt19937 random(11);
    TestClient noise;
    ASSERT_TRUE(noise.connect(port));
    uint32_t token = good.player.response.session_token;
    for (int i = 0; i < 400; ++i) {
        std::vector<uint8_t> bytes(random() % 1400);
        for (uint8_t &byte : bytes) {
            byte = static_cast<uint8_t>(random());
        }
        uint16_t types[] = {PACKET_PING, PACKET_PLAYER_MOVE, PACKET_PLUGIN, PACKET_DISCOVERY_REQUEST,
                            static_cast<uint16_t>(random())};
        uint16_t type = types[i % 5];
        noise.send_datagram(port, type, i % 2 ? &token : nullptr, bytes.data(), bytes.size());
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bystander_stop(good);
    EXPECT_GT(good.answered.load(), 20);
    EXPECT_EQ(good.missed.load(), 0);
    // Still playing, still the only player left with the hostile ones gone.
    ASSERT_TRUE(good.player.client.barrier());
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    EXPECT_STREQ(info(good.player.uuid()).name, "Good");
}
