// Where a player starts who joins while the server is still starting: its networking listens before its world
// service runs, and the spawn of such a join waits for the world service instead of taking the world spawn's
// height, from which the player would drop into whatever lies below it (the sea, in the game's default world).
#include "server_host/loopback_world_fixture.h"

#include "engine/platform/string.h"
#include "server/join_policy.h"
#include "server/players.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

class SpawnHold : public LoopbackWorldFixture {
protected:
    // The world spawn lies high above the surface, as in the game's default world: a player put at its height
    // drops onto whatever lies below it.
    SpawnHold() : LoopbackWorldFixture(40.5, "[0, 80, 0]") {}

    void SetUp() override {
        LoopbackWorldFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(players_init(tmp_.file("players").c_str()));
        join_policy_init(network_, worlds_get());
        join_policy_spawn_resolve(worlds_get(), world_spawn_);
        ASSERT_EQ(world_spawn_[1], 80.0);
    }
    void TearDown() override {
        join_policy_shutdown();
        players_shutdown();
        LoopbackWorldFixture::TearDown();
    }

    // The join of a new player on a thread of its own, as the networking's worker runs it.
    struct Join {
        server_auth_request_t request{};
        uint8_t player[16]{};
        server_auth_result_t result{};
        std::atomic<int> status{-1};
        std::thread thread;

        explicit Join(uint8_t id) {
            for (uint8_t i = 0; i < 16; ++i) {
                request.client_uuid[i] = static_cast<uint8_t>(id + i);
            }
            string_copy(request.name, "newcomer", sizeof(request.name));
            string_copy(request.address, "127.0.0.1", sizeof(request.address));
            memcpy(player, request.client_uuid, 16);
            thread =
                std::thread([this] { status.store(join_policy_authenticate(&request, player, &result, nullptr)); });
        }
        ~Join() {
            if (thread.joinable()) {
                thread.join();
            }
        }
    };

    // Waits until the join's log says it waits for the world (log capture runs).
    static bool waiting() {
        std::string log;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (log.find("'newcomer' waits for the world to start") == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            log += log_capture_take();
        }
        return log.find("'newcomer' waits for the world to start") != std::string::npos;
    }

    double world_spawn_[3]{};
};

} // namespace

TEST_F(SpawnHold, AJoinBeforeTheWorldServiceRunsWaitsForItAndStartsOnTheSurface) {
    // The server as it starts: the networking listens, the world service does not run yet.
    world_service_shutdown();
    join_policy_spawn_hold(true);
    log_capture_begin();
    Join join(0x40);
    const bool waited = waiting();
    log_capture_end();
    ASSERT_TRUE(waited);
    EXPECT_EQ(join.status.load(), -1);
    ASSERT_TRUE(world_service_init(worlds_get(), network_));
    join_policy_spawn_hold(false);
    join.thread.join();
    ASSERT_EQ(join.status.load(), PACKET_JOIN_ACCEPTED);
    ASSERT_EQ(join.result.has_spawn, 1);
    // Where the world service puts a new player of that column: standing on the surface.
    int32_t dx = 0;
    int32_t dz = 0;
    join_policy_spawn_scatter(join.player, &dx, &dz);
    world_service_position_t expected{};
    ASSERT_TRUE(world_service_spawn_resolve(0, world_spawn_[0] + dx, world_spawn_[2] + dz, &expected));
    // Every column of this world has its surface far below the world spawn, so a join left at the world spawn's
    // height does not match it.
    EXPECT_LT(expected.y, world_spawn_[1]) << "not the world spawn's height";
    EXPECT_DOUBLE_EQ(join.result.x, expected.x);
    EXPECT_DOUBLE_EQ(join.result.y, expected.y);
    EXPECT_DOUBLE_EQ(join.result.z, expected.z);
}

// A server that stops while a join waits (a quit during start-up, or a world service that failed) lets it go on
// at once, with the world spawn's own position: nothing is left waiting for a world that will not come.
TEST_F(SpawnHold, LettingGoWithoutAWorldServiceGivesTheWorldSpawn) {
    world_service_shutdown();
    join_policy_spawn_hold(true);
    log_capture_begin();
    Join join(0x60);
    const bool waited = waiting();
    log_capture_end();
    ASSERT_TRUE(waited);
    join_policy_shutdown();
    join.thread.join();
    ASSERT_EQ(join.status.load(), PACKET_JOIN_ACCEPTED);
    int32_t dx = 0;
    int32_t dz = 0;
    join_policy_spawn_scatter(join.player, &dx, &dz);
    EXPECT_DOUBLE_EQ(join.result.x, world_spawn_[0] + dx);
    EXPECT_DOUBLE_EQ(join.result.y, world_spawn_[1]);
    EXPECT_DOUBLE_EQ(join.result.z, world_spawn_[2] + dz);
    // Without a hold a join does not wait.
    ASSERT_TRUE(world_service_init(worlds_get(), network_));
    join_policy_init(network_, worlds_get());
    Join next(0x70);
    next.thread.join();
    EXPECT_EQ(next.status.load(), PACKET_JOIN_ACCEPTED);
}
