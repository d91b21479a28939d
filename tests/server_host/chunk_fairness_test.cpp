// Chunk service over loopback with the real networking and world service: one player's flood of chunk requests
// does not hold another player's request back, a player's own re-request is served again, and a player who
// leaves with requests queued leaves no work behind.
#include "server_host/test_client.h"

#include "console/console.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/packet.h"
#include "server/server_network.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "support/content_fixture.h"
#include "support/pool_gate.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct ChunkPos {
    int32_t x, y, z;
};

std::vector<uint8_t> _request_body(const ChunkPos &pos) {
    packet_chunk_request_t request{};
    request.dimension = 0;
    request.x = pos.x;
    request.y = pos.y;
    request.z = pos.z;
    return test_body([&](net_buffer_t *w) { return packet_chunk_request_write(w, &request); });
}

// The position of a CHUNK_DATA frame.
ChunkPos _served(const TestFrame &frame) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
    packet_chunk_data_header_t header{};
    EXPECT_TRUE(packet_chunk_data_header_read(&reader, &header));
    return ChunkPos{header.x, header.y, header.z};
}

} // namespace

class ChunkFairness : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        write("t/blocks/stone.json", R"({"properties": {"density": 2600}})");
        write("t/blocks/air.json",
              R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})");
        write("base/world/world.json", R"({"name": "Test", "seed": 7, "dimensions": ["base:world/dimensions/o"]})");
        write("base/world/dimensions/o.json", R"({"worldgen": "t:worldgen/flat", "empty_block": "t:air"})");
        write("t/worldgen/flat.json", R"({
            "surface": {"level": 40, "sea_level": 0, "continental_amplitude": 6},
            "noise_pipeline": {"continentalness": {"frequency": 0.01}},
            "strata": {"solids": [{"condition": "depth > 0", "block": "t:stone"}],
                       "gases": [{"condition": "1", "block": "t:air"}]}
        })");
        start({folder()});
        ASSERT_NE(console_init(), nullptr);
        world_service_assets_source_install();
        ASSERT_TRUE(worlds_init(tmp_.file("worlds").c_str(), 1));
        ASSERT_TRUE(worlds_create("w", nullptr));
        world_entry_t *entry = nullptr;
        for (world_entry_t **list = worlds_list(); list && *list; ++list) {
            if (strcmp((*list)->key, "w") == 0) {
                entry = *list;
            }
        }
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(worlds_open(entry));

        port_ = test_free_port();
        ASSERT_NE(port_, 0);
        server_network_config_t config{};
        config.port = port_;
        config.address = "127.0.0.1";
        config.name = "Test Server";
        config.max_players = 16;
        config.tick_rate = 20;
        config.spawn_x = 10.5;
        config.spawn_y = 40.5;
        config.spawn_z = 10.5; // chunk (0, 0, 0)
        config.chunk_request = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t y, int32_t z, void *) {
            world_service_chunk_request(p, dim, x, y, z);
        };
        network_ = server_network_create(&config);
        ASSERT_NE(network_, nullptr);
        ASSERT_TRUE(world_service_init(worlds_get(), network_));
        server_network_ready_set(network_, true);
    }

    void TearDown() override {
        world_service_shutdown();
        server_network_destroy(network_);
        worlds_shutdown();
        worlds_asset_source_set(nullptr);
        console_shutdown();
        ContentFixture::TearDown();
    }

    // A tick whose save and eviction timers are not due: it takes the players' snapshot and little else.
    void quiet_tick() {
        g_service.last_save_ms = time_monotonic_ms_get();
        g_service.last_evict_ms = time_monotonic_ms_get();
        world_service_tick(0.05f, true);
    }

    struct Player {
        TestClient client;
        packet_handshake_response_t response{};
        const uint8_t *uuid() const { return response.player_uuid.bytes; }
    };
    bool join(Player &player, const char *name, uint8_t id, const char *source) {
        return player.client.connect(port_, source) && player.client.join(name, id, &player.response) &&
               player.client.barrier();
    }
    // Sends the requests, then waits until the server has handled them.
    bool request(Player &player, const std::vector<ChunkPos> &positions) {
        for (const ChunkPos &pos : positions) {
            std::vector<uint8_t> body = _request_body(pos);
            if (!player.client.send_frame(PACKET_CHUNK_REQUEST, body.data(), body.size())) {
                return false;
            }
        }
        return player.client.barrier();
    }

    TempDir tmp_;
    uint16_t port_ = 0;
    server_network_t *network_ = nullptr;
};

TEST_F(ChunkFairness, AFloodWaitsItsTurnsAndADepartedPlayerLeavesNoWork) {
    Player flooder;
    Player other;
    ASSERT_TRUE(join(flooder, "Flooder", 1, "127.0.0.2"));
    ASSERT_TRUE(join(other, "Other", 2, "127.0.0.3"));

    PoolGate gate;
    gate.close(g_service.chunk_pool);
    // The flooder asks for 512 chunks around him (the most one request window admits); the other player then
    // asks for the last of them, next to him, which a first-come order would serve last.
    std::vector<ChunkPos> flood;
    for (int32_t y = -5; y <= 5 && flood.size() < 512; ++y) {
        for (int32_t z = -5; z <= 5 && flood.size() < 512; ++z) {
            for (int32_t x = -5; x <= 5 && flood.size() < 512; ++x) {
                flood.push_back(ChunkPos{x, y, z});
            }
        }
    }
    ASSERT_TRUE(request(flooder, flood));
    const ChunkPos near = flood.back();
    ASSERT_TRUE(request(other, {near, near}));
    EXPECT_EQ(_chunk_queue_length(flooder.uuid()), 512u);
    EXPECT_EQ(_chunk_queue_length(other.uuid()), 1u) << "a repeat of a queued request is the same request";

    // The players take turns: the flooder's first request, then the other's.
    ASSERT_TRUE(_chunk_serve_next());
    ASSERT_TRUE(_chunk_serve_next());
    TestFrame frame;
    ASSERT_TRUE(other.client.next_of(PACKET_CHUNK_DATA, &frame, 20000));
    ChunkPos got = _served(frame);
    EXPECT_EQ(got.x, near.x);
    EXPECT_EQ(got.y, near.y);
    EXPECT_EQ(got.z, near.z);
    EXPECT_EQ(_chunk_queue_length(other.uuid()), 0u);

    // A re-request of a chunk already served is served again, at the player's next turn.
    ASSERT_TRUE(request(other, {near}));
    EXPECT_EQ(_chunk_queue_length(other.uuid()), 1u);
    ASSERT_TRUE(_chunk_serve_next());
    ASSERT_TRUE(_chunk_serve_next());
    EXPECT_EQ(_chunk_queue_length(other.uuid()), 0u);
    ASSERT_TRUE(other.client.next_of(PACKET_CHUNK_DATA, &frame, 20000));
    EXPECT_EQ(_served(frame).x, near.x);

    // The flooder leaves with most of his flood queued: once the networking has removed him, the next tick
    // drops all of it.
    EXPECT_GT(_chunk_queue_length(flooder.uuid()), 500u);
    flooder.client.close();
    for (int i = 0; i < 2000 && server_network_client_count_get(network_) != 1; ++i) {
        thread_sleep_ms(5);
    }
    ASSERT_EQ(server_network_client_count_get(network_), 1);
    quiet_tick();
    EXPECT_EQ(_chunk_queue_length(flooder.uuid()), 0u);
    EXPECT_EQ(_chunk_queue_length(nullptr), 0u);
    EXPECT_EQ(_chunk_pending_count(), 0u);
    EXPECT_FALSE(_chunk_serve_next());

    // The pool has nothing left to do for him.
    log_capture_begin();
    gate.release();
    thread_pool_wait(g_service.chunk_pool);
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("Chunk serve failed"), std::string::npos) << log;
}
