// Chunk service over loopback with the real networking and world service: one player's flood of chunk requests
// does not hold another player's request back, a player's own re-request is served again, and a player who
// leaves with requests queued leaves no work behind.
#include "server_host/loopback_world_fixture.h"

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

class ChunkFairness : public LoopbackWorldFixture {
protected:
    ChunkFairness() : LoopbackWorldFixture(40.5) {}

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
