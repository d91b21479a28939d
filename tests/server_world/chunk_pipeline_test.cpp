// The chunk pipeline: serving CHUNK_DATA that decodes to the stored chunk, coalescing, deferral while a
// client's backlog is high, the request range, bounded tables, oversized chunks, spawn pre-generation,
// residency and eviction.
#include "server_world/world_fixture.h"

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/net/buffer.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/reclog.h"
#include "net/packet.h"
#include "support/pool_gate.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>

namespace {

// The CHUNK_DATA frames sent to the player.
std::vector<decoded_chunk_t> _chunks_to(const fake_uuid_t &player) {
    // The frames stay in the order fake_net_frames returns them, so a test that waits for the pool
    // between two requests can compare results by position. A frame whose body does not decode is
    // still added, which is why callers look at ok before trusting the rest.
    std::vector<decoded_chunk_t> out;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_CHUNK_DATA)) {
        if (frame.kind == fake_frame_t::to_player && frame.player == player) {
            out.push_back(chunk_data_decode(frame.body));
        }
    }
    return out;
}

} // namespace

// Starts the service on top of the world that WorldFixture sets up. The tests play the clients'
// part: they place players and backlogs in the fake network, send requests, wait for the pool to
// finish and then decode the captured frames. A test that needs re-serves, saving or eviction runs
// the tick itself.
class ChunkPipeline : public WorldFixture {
protected:
    void SetUp() override {
        WorldFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so control still
        // arrives here. Without this check the service would be started over a world that is only
        // half set up.
        if (!HasFatalFailure()) {
            service_start();
        }
    }
    // A tick whose save and eviction timers are not due, so that only the re-serves and broadcasts run.
    void quiet_tick() {
        // Stamping both timers with the present time leaves almost no elapsed time for the tick to
        // measure. Tests that want an eviction pass do the opposite and set last_evict_ms to 0.
        g_service.last_save_ms = time_monotonic_ms_get();
        g_service.last_evict_ms = time_monotonic_ms_get();
        world_service_tick(0.05f, true);
    }
};

TEST_F(ChunkPipeline, ChunkDataDecodesToTheStoredChunk) {
    fake_uuid_t player = fake_uuid(1);
    fake_net_player_set(player, 10, 40, 10, 0);
    chunk_load(0, chunk_pos_t{0, 0, 0});
    // Sixty-four different cells along a diagonal, from (0, 63, 0) to (63, 0, 31), all inside
    // chunk (0, 0, 0). They give the chunk content that a wrong axis order or a mirrored axis in
    // the encoding would change.
    for (int32_t i = 0; i < 64; ++i) {
        cell_set(0, i, 63 - i, i / 2, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    }
    // A chunk of one repeated word is the opposite case: its body is too small to gain from
    // compression, so it takes the raw branch checked below.
    chunk_put_uniform(0, chunk_pos_t{0, -2, 0}, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    world_service_chunk_request(player.data(), 0, 0, 0, 0);
    world_service_chunk_request(player.data(), 0, 0, -2, 0);
    world_service_chunk_request(player.data(), 1, 0, 0, 0); // another dimension than the player's
    pool_wait();

    std::vector<decoded_chunk_t> got = _chunks_to(player);
    // Two frames for three requests, because the one for dimension 1 is dropped while the player
    // stands in dimension 0. The count must be fatal: with no frames the loop below would check
    // nothing and pass.
    ASSERT_EQ(got.size(), 2u);
    for (const decoded_chunk_t &chunk : got) {
        ASSERT_TRUE(chunk.ok);
        EXPECT_EQ(chunk.dim, 0);
        EXPECT_EQ(chunk.bytes, chunk_bytes(0, chunk.pos));
        if (chunk.pos.y == 0) {
            // raw_size tells the client how to read the body: 0 means the bytes are sent as they
            // are, another value is the size after decompression and so has to equal the length of
            // the decoded bytes.
            EXPECT_NE(chunk.raw_size, 0u) << "a chunk with content travels compressed";
            EXPECT_EQ(chunk.raw_size, chunk.bytes.size());
        } else {
            EXPECT_EQ(chunk.raw_size, 0u) << "a body that does not shrink travels raw";
        }
    }
}

TEST_F(ChunkPipeline, TenRequestersShareTasksOfEightAndARepeatIsOneRequester) {
    for (uint8_t p = 1; p <= 10; ++p) {
        fake_net_player_set(fake_uuid(p), 0, 0, 0, 0);
    }
    PoolGate gate;
    // With the pool's workers held, no request can be served while the others are still being
    // made, so the table and queue counts below are exact and do not depend on timing.
    gate.close(g_service.chunk_pool);
    for (uint8_t p = 1; p <= 10; ++p) {
        world_service_chunk_request(fake_uuid(p).data(), 0, 1, 1, 1);
    }
    // Player 1 now repeats chunk (1,1,1), asks for a second chunk and repeats that one too. Of
    // these three calls only the middle one may add to a queue.
    world_service_chunk_request(fake_uuid(1).data(), 0, 1, 1, 1);
    world_service_chunk_request(fake_uuid(1).data(), 0, 2, 1, 1);
    world_service_chunk_request(fake_uuid(1).data(), 0, 2, 1, 1);
    // The first eight share the chunk's pending entry, the ninth and tenth get serves of their own, the first
    // player's other chunk has an entry of its own; every request is in its player's queue, repeats are not.
    EXPECT_EQ(_chunk_pending_count(), 2u);
    // A null player counts the queues of all players together: ten requests for chunk (1,1,1) and
    // player 1's extra chunk make 11.
    EXPECT_EQ(_chunk_queue_length(nullptr), 11u);
    EXPECT_EQ(_chunk_queue_length(fake_uuid(1).data()), 2u);
    gate.release();
    pool_wait();
    for (uint8_t p = 1; p <= 10; ++p) {
        SCOPED_TRACE(static_cast<int>(p));
        // A set hides a chunk sent twice to the same player, so this loop only proves who got
        // which chunk. The total of 11 frames after it is what rules out duplicates.
        std::set<int32_t> xs;
        for (const decoded_chunk_t &chunk : _chunks_to(fake_uuid(p))) {
            xs.insert(chunk.pos.x);
        }
        std::set<int32_t> expected = p == 1 ? std::set<int32_t>{1, 2} : std::set<int32_t>{1};
        EXPECT_EQ(xs, expected);
    }
    EXPECT_EQ(fake_net_frames(PACKET_CHUNK_DATA).size(), 11u);
}

TEST_F(ChunkPipeline, ACongestedClientIsDeferredAndServedOnceItDrains) {
    fake_uuid_t slow = fake_uuid(2);
    fake_uuid_t fast = fake_uuid(3);
    fake_net_player_set(slow, 0, 0, 0, 0);
    fake_net_player_set(fast, 0, 0, 0, 0);
    // 3 << 20 is 3145728 bytes, far above the 512 KiB limit. It is set before the first request
    // because nothing holds the workers here and they may serve at once.
    fake_net_backlog_set(slow, 3u << 20);
    for (int32_t x = 0; x < 20; ++x) {
        world_service_chunk_request(slow.data(), 0, x, 0, 0);
    }
    world_service_chunk_request(slow.data(), 0, 0, 0, 0); // a repeat while deferred adds no entry
    // The same chunk (0,0,0) that the slow player waits for. Deferring one requester must not hold
    // back another who shares the chunk.
    world_service_chunk_request(fast.data(), 0, 0, 0, 0);
    pool_wait();
    EXPECT_TRUE(_chunks_to(slow).empty());
    EXPECT_EQ(_chunks_to(fast).size(), 1u);

    // 600000 bytes is less than before but still more than 524288, so the tick must leave the
    // deferred serves where they are.
    fake_net_backlog_set(slow, 600000);
    quiet_tick();
    pool_wait();
    EXPECT_TRUE(_chunks_to(slow).empty()) << "still above 512 KiB";

    // Exactly 524288 bytes: the limit itself already counts as drained, and only a larger backlog
    // defers.
    fake_net_backlog_set(slow, 512 * 1024);
    quiet_tick();
    pool_wait();
    EXPECT_EQ(_chunks_to(slow).size(), 16u) << "at most 16 re-serves per tick";
    // The first tick sent 16 of the 20 deferred chunks, so this one sends the other 4. The third
    // tick has nothing left and would show up as more than 20 frames if a serve were kept after
    // being sent.
    quiet_tick();
    pool_wait();
    quiet_tick();
    pool_wait();
    std::vector<decoded_chunk_t> got = _chunks_to(slow);
    ASSERT_EQ(got.size(), 20u);
    std::set<int32_t> xs;
    for (const decoded_chunk_t &chunk : got) {
        xs.insert(chunk.pos.x);
        EXPECT_EQ(chunk.bytes, chunk_bytes(0, chunk.pos));
    }
    // Twenty frames with twenty different x values: none was sent twice, and the repeated request
    // for x = 0 left no second serve behind.
    EXPECT_EQ(xs.size(), 20u);
}

TEST_F(ChunkPipeline, RequestsOutsideThePlayersReachAreDropped) {
    fake_uuid_t player = fake_uuid(5);
    // Chunk coordinates round down: 643 / 64 gives 10, -128 / 64 gives exactly -2, and -449 / 64
    // is about -7.02 and gives -8. Truncation toward zero would give -7 and shift the z limits
    // below by one.
    fake_net_player_set(player, 64.0 * 10 + 3, -64.0 * 2, -64.0 * 7 - 1, 1); // chunk (10, -2, -8) of dim 1
    struct Case {
        uint16_t dim;
        int32_t x, y, z;
        bool served;
    };
    // The reach is 96 chunks on each axis, the limit included. For x, 106 - 10 = 96 is served and
    // 107 - 10 = 97 is not; y = -98 and z = -104 lie 96 below the player, y = 95 and z = 89 lie 97
    // above. The last two cases are near enough but name another dimension than the player's.
    const Case cases[] = {
        {1, 10, -2, -8, true},   {1, 106, -2, -8, true},  {1, 10, -98, -8, true},
        {1, 10, -2, -104, true}, {1, 107, -2, -8, false}, {1, 10, 95, -8, false},
        {1, 10, -2, 89, false},  {0, 10, -2, -8, false},  {7, 10, -2, -8, false},
    };
    for (const Case &c : cases) {
        world_service_chunk_request(player.data(), c.dim, c.x, c.y, c.z);
    }
    // A player the networking does not know at all.
    world_service_chunk_request(fake_uuid(99).data(), 1, 10, -2, -8);
    pool_wait();
    std::vector<decoded_chunk_t> got = _chunks_to(player);
    for (const Case &c : cases) {
        bool found = false;
        for (const decoded_chunk_t &chunk : got) {
            found |= chunk.dim == c.dim && chunk.pos.x == c.x && chunk.pos.y == c.y && chunk.pos.z == c.z;
        }
        EXPECT_EQ(found, c.served) << c.dim << " " << c.x << "," << c.y << "," << c.z;
        // A dropped request does not make the chunk.
        if (!c.served && c.dim < 2) {
            // Looked up only for dimensions 0 and 1, since dimension 7 has no store to ask. A
            // refused request must cost no generation and no memory, so the absence of a frame
            // alone would not be enough.
            EXPECT_FALSE(chunk_store_contains(dim(c.dim)->store, chunk_pos_t{c.x, c.y, c.z}));
        }
    }
    // The loop finds each served case at least once; the total shows that none came twice and that
    // nothing else was sent.
    EXPECT_EQ(got.size(), 4u);
}

// The range check reads the players the last tick saw; one who joined or was teleported since is served at once
// rather than refused until the next tick, while a stranger stays refused.
TEST_F(ChunkPipeline, APlayerWhoJoinedOrWasTeleportedSinceTheTickIsServedAtOnce) {
    fake_uuid_t player = fake_uuid(6);
    quiet_tick(); // the tick's copy of the players holds nobody
    fake_net_player_set(player, 32.0, 32.0, 32.0, 0);
    world_service_chunk_request(player.data(), 0, 0, 0, 0);
    // This wait finishes the first serve before the player moves. Without it the order of the two
    // frames, and the position that the first request is judged by, would depend on the workers.
    pool_wait();
    fake_net_player_set(player, 64.0 * 300 + 32, 32.0, 32.0, 0); // teleported 300 chunks away
    world_service_chunk_request(player.data(), 0, 300, 0, 0);
    world_service_chunk_request(player.data(), 0, 1, 0, 0); // near where he stood: now out of reach
    // A chunk that nobody else asks for, so a frame for it could come only from the stranger's
    // request.
    world_service_chunk_request(fake_uuid(99).data(), 0, 300, 0, 1);
    pool_wait();
    std::vector<decoded_chunk_t> got = _chunks_to(player);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pos.x, 0);
    EXPECT_EQ(got[1].pos.x, 300);
    EXPECT_EQ(fake_net_frames(PACKET_CHUNK_DATA).size(), 2u);
}

TEST_F(ChunkPipeline, ThePendingTableAndEachPlayersQueueAreBounded) {
    PoolGate gate;
    gate.close(g_service.chunk_pool);
    // Nine players ask for more distinct chunks each than a player's queue holds: the first eight fill the
    // pending table, the ninth finds it full.
    for (uint8_t p = 1; p <= 9; ++p) {
        fake_net_player_set(fake_uuid(p), 0, 0, 0, 0);
    }
    // Each player asks at a y of their own, so no two share a chunk and every accepted request
    // takes a new pending entry. All positions lie within 90 of the players' chunk and pass the
    // range check.
    for (uint8_t p = 1; p <= 9; ++p) {
        uint64_t n = 0;
        for (int32_t x = -90; x <= 90 && n <= WS_PLAYER_REQUESTS_MAX; ++x) {
            // n starts at 0 and the loops go on while it is at most the maximum, so each player
            // makes WS_PLAYER_REQUESTS_MAX + 1 requests: one more than the queue takes. The 181 x
            // 181 grid has 32761 positions to draw them from.
            for (int32_t z = -90; z <= 90 && n <= WS_PLAYER_REQUESTS_MAX; ++z, ++n) {
                world_service_chunk_request(fake_uuid(p).data(), 0, x, p, z);
            }
        }
        EXPECT_EQ(_chunk_queue_length(fake_uuid(p).data()), p <= 8 ? WS_PLAYER_REQUESTS_MAX : 0u) << int(p);
    }
    // Eight full queues of unshared chunks fill the table exactly, so the pending count and the
    // total queue length are the same number.
    EXPECT_EQ(_chunk_pending_count(), WS_PENDING_MAX);
    EXPECT_EQ(_chunk_queue_length(nullptr), WS_PENDING_MAX);
    EXPECT_LE(thread_pool_pending_get(g_service.chunk_pool), thread_pool_thread_count(g_service.chunk_pool))
        << "at most one serve job per worker";
    // Let the queued requests go without making 8192 chunks: an inactive service drops them.
    g_service_active.store(0);
    // The service was made inactive before this release; the other way round the workers would
    // begin generating the queued chunks. It is made active again only after the pool is idle.
    gate.release();
    pool_wait();
    g_service_active.store(1);
    EXPECT_EQ(_chunk_queue_length(nullptr), 0u);
    EXPECT_EQ(_chunk_pending_count(), 0u);
}

TEST_F(ChunkPipeline, ADepartedPlayersRequestsAreDroppedAtTheNextTick) {
    fake_uuid_t stays = fake_uuid(1);
    fake_uuid_t leaves = fake_uuid(2);
    fake_net_player_set(stays, 0, 0, 0, 0);
    fake_net_player_set(leaves, 0, 0, 0, 0);
    PoolGate gate;
    // The workers stay held so that the test's own calls of _chunk_serve_next decide which request
    // is handled and when.
    gate.close(g_service.chunk_pool);
    for (int32_t x = 0; x < 20; ++x) {
        world_service_chunk_request(leaves.data(), 0, x, 0, 0);
    }
    world_service_chunk_request(stays.data(), 0, 3, 0, 0); // shares the leaving player's pending chunk
    // Raised only after the requests are queued, so that one serve ends up among the deferred
    // while the rest stay in the queue. The tick then has both kinds to drop.
    fake_net_backlog_set(leaves, 3u << 20);
    ASSERT_TRUE(_chunk_serve_next()); // deferred: his backlog is high
    fake_net_player_remove(leaves);
    // This tick sees that the player is gone. Of twenty pending chunks only x = 3 may stay,
    // because the remaining player waits for it too; dropping it with the others would lose that
    // player's request.
    quiet_tick();
    EXPECT_EQ(_chunk_queue_length(leaves.data()), 0u);
    EXPECT_EQ(_chunk_queue_length(nullptr), 1u);
    EXPECT_EQ(_chunk_pending_count(), 1u);
    ASSERT_TRUE(_chunk_serve_next());
    // Returns false once no request is left, which also means that the jobs released next find
    // nothing to do.
    EXPECT_FALSE(_chunk_serve_next());
    gate.release();
    pool_wait();
    std::vector<fake_frame_t> frames = fake_net_frames(PACKET_CHUNK_DATA);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].player, stays);
    // His deferred serve went with him: draining backlogs re-serve nothing.
    quiet_tick();
    pool_wait();
    EXPECT_EQ(fake_net_frames(PACKET_CHUNK_DATA).size(), 1u);
}

TEST_F(ChunkPipeline, AChunkTooLargeForAFrameIsLoggedOnceAndNoLongerServed) {
    fake_uuid_t player = fake_uuid(7);
    fake_net_player_set(player, 0, 0, 0, 0);
    chunk_load(0, chunk_pos_t{0, 0, 0});
    // A diagonal of 64 cells makes the body larger than the 64-byte frame limit set next.
    for (int32_t i = 0; i < 64; ++i) {
        cell_set(0, i, i, i, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    }
    g_chunk_frame_max = 64;
    log_capture_begin();
    world_service_chunk_request(player.data(), 0, 0, 0, 0);
    pool_wait();
    // Sent after the first request is finished, so it cannot be merged with it. It shows that the
    // chunk is remembered as too large and is not logged again.
    world_service_chunk_request(player.data(), 0, 0, 0, 0);
    pool_wait();
    std::string log = log_capture_end();
    // The limit is global, so it is put back before the first fatal assertion, which could
    // otherwise leave 64 bytes in force for later tests. The request for chunk (1,0,0) needs the
    // normal limit as well.
    g_chunk_frame_max = PACKET_FRAME_MAX;
    EXPECT_TRUE(_chunks_to(player).empty());
    const char *line = "Chunk (0,0,0) dim 0 does not fit one frame (";
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("Chunk serve failed"), std::string::npos) << log;
    // Other chunks are still served.
    world_service_chunk_request(player.data(), 0, 1, 0, 0);
    pool_wait();
    EXPECT_EQ(_chunks_to(player).size(), 1u);
}

// A radius r gives a cube of (2r + 1)^3 chunks around the spawn's chunk: 5 x 5 x 5 = 125 for
// radius 2. A negative radius counts as 0 and makes the one chunk.
TEST_F(ChunkPipeline, PreGenerationMakesTheWholeCube) {
    struct Case {
        int32_t radius;
        uint64_t total;
    };
    for (const Case &c : {Case{0, 1}, Case{-3, 1}, Case{2, 125}}) {
        SCOPED_TRACE(c.radius);
        // The large cube gets dimension 0 to itself, so the loaded chunks can be counted exactly.
        // The two small cases share dimension 1 and the same single chunk, which the second finds
        // already loaded and must still report as done.
        uint16_t d = c.radius == 2 ? 0 : 1;
        std::vector<std::pair<uint64_t, uint64_t>> reports;
        auto progress = [](uint64_t done, uint64_t total, void *user) {
            static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(user)->push_back({done, total});
        };
        world_service_position_t spawn{-70.0, 130.0, 5.0}; // chunk (-2, 2, 0)
        ASSERT_TRUE(world_service_spawn_pregenerate(d, &spawn, c.radius, progress, &reports));
        chunk_pos_t *positions = nullptr;
        // The positions come in an allocated array that the caller frees. Adding 2 to x and taking
        // 2 from y below measures the distance from the spawn's chunk (-2, 2, 0).
        uint32_t count = chunk_store_loaded_positions(dim(d)->store, &positions);
        EXPECT_EQ(count, c.total);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_LE(std::abs(positions[i].x + 2), std::max(c.radius, 0));
            EXPECT_LE(std::abs(positions[i].y - 2), std::max(c.radius, 0));
            EXPECT_LE(std::abs(positions[i].z), std::max(c.radius, 0));
        }
        free(positions);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), std::make_pair(c.total, c.total));
        // Progress may repeat a number but must not go back, and the last report has to be total
        // of total.
        for (size_t i = 1; i < reports.size(); ++i) {
            EXPECT_LE(reports[i - 1].first, reports[i].first);
        }
    }
    world_service_position_t spawn{0, 0, 0};
    EXPECT_FALSE(world_service_spawn_pregenerate(5, &spawn, 0, nullptr, nullptr));
    EXPECT_FALSE(world_service_spawn_pregenerate(0, nullptr, 0, nullptr, nullptr));
}

TEST_F(ChunkPipeline, SavingReopeningAndServingGivesTheSameBytes) {
    fake_uuid_t player = fake_uuid(8);
    fake_net_player_set(player, 0, 0, 0, 0);
    world_service_position_t spawn{0, 0, 0};
    ASSERT_TRUE(world_service_spawn_pregenerate(0, &spawn, 1, nullptr, nullptr));
    // The edit makes the chunk differ from what the generator gives, so the bytes after the
    // restart can match only if they were read back from the log.
    cell_set(0, 1, 2, 3, cell_word_make(water_, 0, 0, 0, 0, CELL_PHASE_LIQUID));
    world_service_chunk_request(player.data(), 0, 0, 0, 0);
    world_service_chunk_request(player.data(), 0, 1, 1, 1);
    pool_wait();
    std::vector<decoded_chunk_t> before = _chunks_to(player);
    ASSERT_EQ(before.size(), 2u);
    service_restart();
    std::string log_path = dim_dir("overworld") + "/chunks.hmr";
    // Measured after the restart, so that whatever closing and opening wrote is already in the
    // size.
    uintmax_t size = std::filesystem::file_size(log_path);
    fake_net_frames_clear();
    world_service_chunk_request(player.data(), 0, 0, 0, 0);
    world_service_chunk_request(player.data(), 0, 1, 1, 1);
    pool_wait();
    std::vector<decoded_chunk_t> after = _chunks_to(player);
    ASSERT_EQ(after.size(), 2u);
    // Paired by position because the workers may finish the two chunks in either order.
    for (const decoded_chunk_t &a : after) {
        bool matched = false;
        for (const decoded_chunk_t &b : before) {
            if (chunk_pos_equal(&a.pos, &b.pos)) {
                matched = true;
                EXPECT_EQ(a.bytes, b.bytes);
            }
        }
        EXPECT_TRUE(matched);
    }
    // Loading, serving and a save pass over the unchanged chunks write nothing.
    thread_mutex_lock(&g_edit_mutex);
    // Marked as changed by hand, under the edit mutex, though their content is what the log holds.
    // The save pass has to notice that and append no record.
    _dim_dirty_add(dim(0), chunk_pos_t{0, 0, 0});
    _dim_dirty_add(dim(0), chunk_pos_t{1, 1, 1});
    thread_mutex_unlock(&g_edit_mutex);
    // A plain tick: quiet_tick would stamp the save timer and so leave out the pass being tested.
    world_service_tick(0.05f, true);
    pool_wait();
    EXPECT_EQ(std::filesystem::file_size(log_path), size);
    EXPECT_TRUE(world_service_storage_compact());
}

TEST_F(ChunkPipeline, EvictionKeepsWhatPlayersNeedAndWhatIsNotSaved) {
    fake_uuid_t player = fake_uuid(9);
    fake_net_player_set(player, 0, 0, 0, 0);
    for (uint16_t d = 0; d < 2; ++d) {
        for (int32_t x = -5; x <= 5; ++x) {
            chunk_load(d, chunk_pos_t{x, 0, 0});
        }
    }
    // Dimension 1 has no player: a chunk with a dynamics record and one not yet saved stay.
    thread_mutex_lock(&g_edit_mutex);
    // x = 321 lies in chunk (5, 0, 0), so the record protects the right end of the row; the edit
    // at x = -320 below protects the left end.
    chunk_store_dynamics_set(dim(1)->store, 64 * 5 + 1, 1, 1, 2.0f, 0.0f);
    // The save is put off and the eviction is made due, so the edited chunk is still unsaved when
    // the eviction looks at it. With a save in the same tick it could be evicted.
    g_service.last_save_ms = time_monotonic_ms_get();
    g_service.last_evict_ms = 0;
    thread_mutex_unlock(&g_edit_mutex);
    cell_set(1, -64 * 5, 0, 0, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    world_service_tick(0.05f, true);
    EXPECT_TRUE(world_service_chunk_resident(1, 64 * 5, 0, 0));
    EXPECT_TRUE(world_service_chunk_resident(1, -64 * 5, 0, 0));
    for (int32_t x = -4; x <= 4; ++x) {
        EXPECT_FALSE(world_service_chunk_resident(1, 64 * x, 0, 0)) << x;
    }
    // Dimension 0 keeps the chunks within 3 of the player.
    for (int32_t x = -5; x <= 5; ++x) {
        EXPECT_EQ(world_service_chunk_resident(0, 64 * x, 0, 0), std::abs(x) <= 3) << x;
    }
    // An evicted chunk comes back from the log.
    chunk_load(1, chunk_pos_t{2, 0, 0});
    EXPECT_TRUE(world_service_chunk_resident(1, 128, 0, 0));
    EXPECT_FALSE(world_service_chunk_resident(9, 0, 0, 0));
}

TEST_F(ChunkPipeline, GeneratedChunksHoldTheTerrainAndAreSavedAtOnce) {
    chunk_load(0, chunk_pos_t{0, 0, 0});
    chunk_load(0, chunk_pos_t{0, 1, 0});
    double surface = world_service_surface_y(0, 10, 20);
    // The two chunks loaded above reach from y = 0 to 127. A surface between 30 and 50 puts both
    // probes inside them: the lowest at 27, the highest at 49 + 30 = 79.
    EXPECT_GT(surface, 30.0);
    EXPECT_LT(surface, 50.0);
    int32_t top = static_cast<int32_t>(std::floor(surface));
    thread_mutex_lock(&g_edit_mutex);
    uint16_t below = cell_word_block(chunk_store_block_get(dim(0)->store, 10, top - 3, 20));
    uint16_t above = cell_word_block(chunk_store_block_get(dim(0)->store, 10, top + 30, 20));
    thread_mutex_unlock(&g_edit_mutex);
    EXPECT_EQ(below, stone_);
    EXPECT_EQ(above, air_);
    // Both were written to the log when they were made.
    for (int32_t y : {0, 1}) {
        uint32_t key[3] = {0, static_cast<uint32_t>(y), 0};
        std::vector<uint8_t> bytes = chunk_bytes(0, chunk_pos_t{0, y, 0});
        uint64_t hash = 0;
        // No tick has run in this test, so the record can come only from the generation itself.
        // Comparing its hash with that of the present bytes shows that the saved content is
        // complete.
        ASSERT_TRUE(reclog_entry_get(dim(0)->chunk_log, key, &hash, nullptr)) << y;
        EXPECT_EQ(hash, reclog_hash(bytes.data(), bytes.size()));
    }
    EXPECT_GT(world_service_ambient_temperature(0, 10, 40, 20), 200.0f);
    EXPECT_EQ(world_service_ambient_temperature(5, 10, 40, 20), 0.0f);
    double noise[4];
    EXPECT_TRUE(world_service_column_noise(0, 10, 20, noise));
    EXPECT_FALSE(world_service_column_noise(2, 10, 20, noise));
}

TEST_F(ChunkPipeline, HeightRegionsAnswerFromTheGeneratorWithinReach) {
    fake_uuid_t player = fake_uuid(11);
    fake_net_player_set(player, 64.0 * 3, 40, -64.0 * 2, 0); // chunk (3, 0, -2)
    // Regions share the chunks' reach of 96: 99 - 3 = 96 is answered, the next two are 97 away in
    // x and in z, and the fourth names the wrong dimension. Region (-1, 4) is near, so two answers
    // are expected.
    world_service_height_request(player.data(), 0, 3 + 96, -2);
    world_service_height_request(player.data(), 0, 3 + 97, -2);
    world_service_height_request(player.data(), 0, 3, -2 - 97);
    world_service_height_request(player.data(), 1, 3, -2);
    world_service_height_request(player.data(), 0, -1, 4);
    // Height requests run on a pool of their own, so this is the pool to wait for.
    thread_pool_wait(g_service.height_pool);
    std::vector<fake_frame_t> frames = fake_net_frames(PACKET_HEIGHT_REGION_DATA);
    ASSERT_EQ(frames.size(), 2u);
    std::set<int32_t> regions;
    for (const fake_frame_t &frame : frames) {
        EXPECT_EQ(frame.player, player);
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        auto data = std::make_unique<packet_height_region_data_t>();
        ASSERT_TRUE(packet_height_region_data_read(&reader, data.get()));
        EXPECT_EQ(data->dimension, 0);
        EXPECT_EQ(data->step, 4);
        regions.insert(data->region_x);
        height_column_t columns[PACKET_HEIGHT_SAMPLES];
        // The expected columns come straight from the dimension's generator with the same step of
        // 4. Samples lie in rows of 16 with x running fastest, so (5, 9) is index 149, and its
        // column is 4 * 5 + 2 = 22 and 4 * 9 + 2 = 38 into the region.
        worldgen_height_region_sample(dim(0)->worldgen, data->region_x, data->region_z, 4, columns);
        for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
            ASSERT_EQ(data->ground_level[i], columns[i].ground_level) << i;
            ASSERT_EQ(data->ground_block[i], columns[i].ground_block) << i;
            ASSERT_EQ(data->top_block[i], columns[i].top_block) << i;
        }
        // The sample at (xi, zi) = (5, 9) describes the column 64 rx + 22, 64 rz + 38.
        EXPECT_NEAR(data->ground_level[16 * 9 + 5],
                    std::ceil(world_service_surface_y(0, 64.0 * data->region_x + 22, 64.0 * data->region_z + 38)), 1.0);
    }
    EXPECT_EQ(regions, (std::set<int32_t>{99, -1}));
}

TEST_F(ChunkPipeline, SpawnsStandOnTheSurfaceAndClimbPastBlockedCells) {
    world_service_position_t at{};
    ASSERT_TRUE(world_service_spawn_resolve(0, 100.5, -30.5, &at));
    double surface = world_service_surface_y(0, 100.5, -30.5);
    EXPECT_EQ(at.y, std::floor(surface) + 1);
    EXPECT_EQ(at.x, 100.5);
    EXPECT_EQ(at.z, -30.5);

    // Fill the 300 cells above the surface of a column: the climb stops after 256.
    int32_t base = static_cast<int32_t>(std::floor(world_service_surface_y(0, 7.5, 7.5))) + 1;
    // Loads every chunk that the filled column passes through. With a base of 41, for example, 41
    // >> 6 = 0 and 341 >> 6 = 5, so chunks 0 to 5.
    for (int32_t cy = base >> 6; cy <= (base + 300) >> 6; ++cy) {
        chunk_load(0, chunk_pos_t{0, cy, 0});
    }
    for (int32_t y = base; y < base + 300; ++y) {
        cell_set(0, 7, y, 7, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    }
    ASSERT_TRUE(world_service_spawn_resolve(0, 7.5, 7.5, &at));
    // base + 256 is still inside the 300 filled cells, so this height can come only from the
    // climb's limit and not from a free cell.
    EXPECT_EQ(at.y, base + 256.0);
    EXPECT_FALSE(world_service_spawn_resolve(4, 7.5, 7.5, &at));
    EXPECT_FALSE(world_service_spawn_resolve(0, 7.5, 7.5, nullptr));
}

TEST_F(ChunkPipeline, AnEvictionRadiusOfZeroNeverEvicts) {
    engine_t engine = {};
    engine.events = events_get();
    engine.cmdline = cmdline_init();
    ASSERT_NE(config_init(&engine, nullptr), nullptr);
    // Registering the setting with a default of 0 is what gives the service this radius; the
    // config needs the engine's events and command line first.
    ASSERT_TRUE(config_int_register("server.chunk_evict_radius", 0, "chunks kept around players", config_meta_t{}));
    fake_net_player_set(fake_uuid(9), 0, 0, 0, 0);
    // Dimension 1 has no player, and these chunks have neither edits nor dynamics, so an eviction
    // pass with a positive radius would have no reason to keep them.
    for (int32_t x = 10; x < 14; ++x) {
        chunk_load(1, chunk_pos_t{x, 0, 0});
    }
    g_service.last_evict_ms = 0;
    world_service_tick(0.05f, true);
    for (int32_t x = 10; x < 14; ++x) {
        EXPECT_TRUE(world_service_chunk_resident(1, 64 * x, 0, 0)) << x;
    }
    // Taken down in the reverse order of the setup, so the command line outlives the config that
    // was made with it.
    config_shutdown();
    cmdline_shutdown();
}
