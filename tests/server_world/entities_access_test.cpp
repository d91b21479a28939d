// World access for scripts and the console: the locking operations from another thread while the world ticks,
// reads of columns and cells, venting, the physics probe and the operations for code under the lock.
#include "server_world/entities_fixture.h"

#include "engine/net/buffer.h"
#include "engine/platform/thread.h"
#include "net/packet.h"
#include "world/climate.h"

#include <atomic>
#include <cmath>

namespace {

struct _worker_t {
    uint16_t stone = 0;
    uint16_t gas = 0;
    std::atomic<int> failures{0};
    std::string failed;
};

void _check(_worker_t *worker, bool ok, const char *what) {
    if (!ok) {
        ++worker->failures;
        worker->failed += what;
        worker->failed += "; ";
    }
}

// A script module's work on its own thread: every call takes the world lock itself.
void *_operations(void *user) {
    auto *worker = static_cast<_worker_t *>(user);
    for (int round = 0; round < 20; ++round) {
        block_read_t read;
        _check(worker, world_service_block_read(0, 4, 20, 4, &read) && read.block == worker->stone, "read stone");
        _check(worker, world_service_block_set_temperature(0, 4, 20, 4, 400.0f + round), "temperature");
        _check(worker,
               world_service_block_read(0, 4, 20, 4, &read) && std::fabs(read.temperature - 400.0f - round) < 0.5f,
               "temperature read back");
        _check(worker, world_service_block_set_color(0, 4, 20, 4, 0x1ABC), "colour");
        _check(worker, world_service_block_gas_add(0, 4, 61, 4, worker->gas, 10, 0.0f), "gas");
        char *view = world_service_block_entity_view_alloc(0, 5, 60, 5);
        _check(worker, view != nullptr, "view");
        mem_free(view);
        block_read_t column[8];
        _check(worker, world_service_column_read(0, 4, 61, 4, 8, column) == 8, "column");
    }
    // A chunk that is not resident is loaded for the call.
    block_read_t far;
    _check(worker, world_service_block_read(0, 700, 20, 700, &far), "far read");
    return nullptr;
}

} // namespace

TEST_F(EntityFixture, BlockOperationsFromAThreadWhileTheWorldTicks) {
    cell_set(0, 4, 20, 4, cell_word_make(stone_, 0, 0, 0, 0, 0));
    place(5, 60, 5, counter_);
    _worker_t worker;
    worker.stone = stone_;
    worker.gas = gas_;
    thread_t *thread = thread_create(_operations, &worker);
    ASSERT_NE(thread, nullptr);
    ticks(200);
    ASSERT_TRUE(thread_join(thread, nullptr));
    EXPECT_EQ(worker.failures.load(), 0) << worker.failed;
    EXPECT_TRUE(world_service_chunk_resident(0, 700, 20, 700));
    block_read_t read;
    ASSERT_TRUE(world_service_block_read(0, 4, 20, 4, &read));
    EXPECT_EQ(read.color, 0x1ABC);
    EXPECT_TRUE(view(5, 60, 5).find("\"n\":205") != std::string::npos) << view(5, 60, 5);
}

TEST_F(EntityFixture, CellReadsAndTheirEdges) {
    // Block 0 takes no temperature; a column read stops at the first chunk that is not resident.
    cell_set(0, 4, 20, 4, 0);
    EXPECT_FALSE(world_service_block_set_temperature(0, 4, 20, 4, 500.0f));
    EXPECT_FALSE(world_service_block_set_color(0, 4, 20, 4, 0x1FFF));
    block_read_t column[6];
    EXPECT_EQ(world_service_column_read(0, 4, 2, 4, 6, column), 3u);
    EXPECT_EQ(world_service_chunk_resident(0, 4, -1, 4), false);
    EXPECT_EQ(column[0].dimension, 0);

    block_read_t read;
    ASSERT_TRUE(world_service_block_read(0, 4, 62, 4, &read));
    EXPECT_EQ(read.block, air_);
    EXPECT_EQ(read.empty, 1);
    EXPECT_EQ(read.phase, 2);
    EXPECT_GT(read.temperature, 150.0f);
    EXPECT_FALSE(world_service_block_read(9, 4, 62, 4, &read)); // no such dimension

    // A stone cell has no empty height slot: no layer is queued. An air cell takes one.
    cell_set(0, 6, 20, 6, cell_word_make(stone_, 0, 0, 0, 0, 0));
    _world_lock();
    EXPECT_FALSE(world_service_sim_layer_add(0, 6, 20, 6, stone_, 0.0f));
    EXPECT_TRUE(world_service_sim_layer_add(0, 6, 62, 6, stone_, 0.0f));
    EXPECT_FALSE(world_service_sim_layer_add(0, 6, 20, 6000, stone_, 0.0f)); // not resident
    EXPECT_EQ(world_service_sim_item_spawn(0, 6, 62, 6, "t:nothing", 3), 0u);
    EXPECT_EQ(world_service_sim_entity_get(0, 6, 62, 6), nullptr);
    // Dropped-item operations called with the lock held are refused, not deadlocked.
    EXPECT_EQ(world_service_item_spawn_sync(0, 6, 62, 6, "t:coal", 1), 0u);
    EXPECT_EQ(world_service_items_get(0, nullptr, 0), 0u);
    _world_unlock();
}

TEST_F(EntityFixture, VentingAddsPollutionAndGreenhouseInPieces) {
    climate_atmosphere_t before;
    ASSERT_TRUE(climate_atmosphere_get(0, &before));
    EXPECT_TRUE(world_service_gas_vent(0, gas_, 70000));
    climate_atmosphere_t after;
    ASSERT_TRUE(climate_atmosphere_get(0, &after));
    // Pollution rate 2 and greenhouse rate 3 per full cell (255 units), weight 1: 65535 then 4465 units.
    float expected_pollution = 2.0f * (65535.0f / 255.0f) + 2.0f * (4465.0f / 255.0f);
    float expected_greenhouse = 3.0f * (65535.0f / 255.0f) + 3.0f * (4465.0f / 255.0f);
    EXPECT_NEAR(after.pollution - before.pollution, expected_pollution, 0.01f);
    EXPECT_NEAR(after.greenhouse - before.greenhouse, expected_greenhouse, 0.01f);
    EXPECT_FALSE(world_service_gas_vent(0, air_, 100)); // the medium
    EXPECT_FALSE(world_service_gas_vent(0, gas_, 0));
    EXPECT_FALSE(world_service_gas_vent(0, 0, 100));
}

TEST_F(EntityFixture, PhysicsProbeAnswersFromThePool) {
    const fake_uuid_t player = fake_uuid(3);
    fake_net_player_set(player, 0, 60, 0, 0);
    cell_set(0, 4, 20, 4, cell_word_make(stone_, 0, 0, 0, 0, 0));
    world_service_block_physics_query(player.data(), 0, 4, 20, 4);
    world_service_block_physics_query(player.data(), 0, 4, -500, 4); // not resident: zeros, no loading
    pool_wait();
    std::vector<fake_frame_t> frames = fake_net_frames(PACKET_BLOCK_PHYSICS_RESPONSE);
    ASSERT_EQ(frames.size(), 2u);
    packet_block_physics_response_t answers[2];
    for (int i = 0; i < 2; ++i) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, frames[i].body.data(), frames[i].body.size());
        ASSERT_TRUE(packet_block_physics_response_read(&reader, &answers[i]));
    }
    if (answers[0].y != 20) {
        std::swap(answers[0], answers[1]);
    }
    EXPECT_EQ(answers[0].has_block, 1);
    EXPECT_GT(answers[0].temperature, 0.0f);
    EXPECT_GT(answers[0].mass, 0.0f);
    EXPECT_EQ(answers[1].y, -500);
    EXPECT_EQ(answers[1].has_block, 0);
    EXPECT_EQ(answers[1].temperature, 0.0f);
    EXPECT_EQ(answers[1].mass, 0.0f);
    EXPECT_FALSE(world_service_chunk_resident(0, 4, -500, 4));
}

TEST_F(EntityFixture, FireWetnessAndGasesThroughTheLockingOperations) {
    uint16_t wood = blocks_id_get("t:wood");
    ASSERT_NE(wood, 0);
    cell_set(0, 8, 62, 8, cell_word_make(wood, 0, 0, 0, 0, 0));
    uint16_t block = 0;
    float left = 0.0f;
    EXPECT_FALSE(world_service_block_burn_state(0, 8, 62, 8, &block, &left));
    ASSERT_TRUE(world_service_block_ignite(0, 8, 62, 8, 0));
    ASSERT_TRUE(world_service_block_burn_state(0, 8, 62, 8, &block, &left));
    EXPECT_EQ(block, wood);
    EXPECT_GT(left, 0.0f);
    EXPECT_TRUE(world_service_block_extinguish(0, 8, 62, 8));
    EXPECT_FALSE(world_service_block_burn_state(0, 8, 62, 8, &block, &left));

    EXPECT_FALSE(world_service_block_wet_state(0, 8, 62, 8, &block));
    ASSERT_TRUE(world_service_block_wet(0, 8, 62, 8, water_));
    ASSERT_TRUE(world_service_block_wet_state(0, 8, 62, 8, &block));
    EXPECT_EQ(block, water_);
    EXPECT_TRUE(world_service_block_dry(0, 8, 62, 8));
    EXPECT_FALSE(world_service_block_wet_state(0, 8, 62, 8, &block));

    // The gas list is replaced whole; the cell reads it back.
    const cell_gas_entry_t gases[2] = {{gas_, 40, 2, 0}, {air_, 100, 2, 0}};
    ASSERT_TRUE(world_service_block_set_gases(0, 9, 62, 8, gases, 2));
    block_read_t read;
    ASSERT_TRUE(world_service_block_read(0, 9, 62, 8, &read));
    ASSERT_EQ(read.gas_count, 2);
    EXPECT_EQ(read.gases[0].block + read.gases[1].block, gas_ + air_);

    // Unknown actions and dimensions are refused; a random tick runs on any resident cell.
    EXPECT_FALSE(world_service_action_fire(0, "t:actions/none", 8, 62, 8, nullptr));
    EXPECT_TRUE(world_service_block_random_tick(0, 8, 62, 8));
    EXPECT_FALSE(world_service_block_ignite(9, 8, 62, 8, 0));
    EXPECT_FALSE(world_service_block_wet(9, 8, 62, 8, water_));
    EXPECT_FALSE(world_service_block_random_tick(9, 8, 62, 8));
}
