// The simulation passes of a tick: physics near the players and in dimensions without any, its changes batched
// to the players near them, the halo of chunks around players, and the block-entity ticks with their budget.
#include "server_world/play_fixture.h"

#include "content/block_entities.h"
#include "engine/intern.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"

#include <algorithm>

namespace {

// A block-entity type whose instance counts its ticks.
void *_counter_create(const block_entity_type_t *, const json_value_t *) {
    // The payload is one zeroed uint32_t, which the tests read directly as the number of ticks.
    // Serializing writes nothing, so an instance made by deserializing starts again at 0.
    return mem_calloc(1, sizeof(uint32_t));
}
void _counter_destroy(const block_entity_type_t *, void *instance) {
    mem_free(instance);
}
bool _counter_serialize(const block_entity_type_t *, void *, net_buffer_t *) {
    return true;
}
void *_counter_deserialize(const block_entity_type_t *, net_buffer_t *) {
    return mem_calloc(1, sizeof(uint32_t));
}
bool _counter_to_json(const block_entity_type_t *, void *, json_document_t *, json_value_t *) {
    return true;
}
bool _counter_tick(const block_entity_type_t *, void *instance, const block_entity_ctx_t *) {
    ++*static_cast<uint32_t *>(instance);
    return true;
}

} // namespace

class Passes : public PlayFixture {
protected:
    void SetUp() override {
        PlayFixture::SetUp();
        area_make();
    }
    void falling_sand(uint16_t d, int32_t x, int32_t y, int32_t z) {
        packet_block_action_t sand = place(x, y, z, sand_);
        world_service_block_action_sync(d, &sand);
    }
    // Even ticks until the cell holds the block; false after max of them.
    bool until(uint16_t d, int32_t x, int32_t y, int32_t z, uint16_t block, uint32_t max) {
        for (uint32_t i = 0; i < max; ++i) {
            // Steps to the next even tick, since physics runs on those: from 0 it goes to 2, from
            // 1 also to 2, then on by twos. A max of 80 therefore covers up to 160 world ticks.
            tick_at(tick_ + (tick_ % 2 == 0 ? 2 : 1));
            if (block_at(x, y, z, d) == block) {
                return true;
            }
        }
        return false;
    }
    uint16_t counter_type(const char *id, bool ticks) {
        block_entity_ops_t ops = {};
        ops.create = _counter_create;
        ops.destroy = _counter_destroy;
        ops.serialize = _counter_serialize;
        ops.deserialize = _counter_deserialize;
        ops.to_json = _counter_to_json;
        // Without a tick function the type still registers, which gives the test an entity that
        // cannot tick.
        ops.tick = ticks ? _counter_tick : nullptr;
        return block_entity_type_register(intern_get(id), &ops, 0);
    }
    // An awake entity of the type at the cell; its instance (owned by the chunk).
    uint32_t *entity_put(uint16_t type, const char *id, int32_t x, int32_t y, int32_t z) {
        chunk_block_entity_t entity = {};
        entity.type_index = type;
        entity.type_id = intern_get(id);
        entity.awake = 1;
        entity.payload = mem_calloc(1, sizeof(uint32_t));
        // The counter's address is kept from before the put, because the chunk holds this same
        // payload afterwards. It may be read only while the chunk still has the entity.
        uint32_t *counter = static_cast<uint32_t *>(entity.payload);
        // The store is changed under the edit mutex, as the other direct accesses in these tests
        // are.
        thread_mutex_lock(&g_edit_mutex);
        bool ok = chunk_store_block_entity_put(dim(0)->store, x, y, z, &entity);
        thread_mutex_unlock(&g_edit_mutex);
        EXPECT_TRUE(ok);
        return ok ? counter : nullptr;
    }
};

TEST_F(Passes, PhysicsRunsInTicksAndItsChangesGoOnlyToPlayersNearby) {
    const fake_uuid_t near = fake_uuid(1);
    const fake_uuid_t far = fake_uuid(2);
    player_at(near, 5.5, 1.0, 5.5);
    // Six chunks of 64 cells away on x, outside the range that should hear about the sand.
    player_at(far, 5.5 + 6 * 64, 1.0, 5.5);
    falling_sand(0, 5, 20, 5);
    ASSERT_TRUE(until(0, 5, 0, 5, sand_, 80)) << "the sand falls onto the stone in the kinetic passes";
    EXPECT_EQ(block_at(5, 20, 5), air_);
    // This waits in real time and leaves the world tick where it is.
    thread_sleep_ms(160);
    tick_at(tick_ + 1); // flushes what changed since the last flush
    size_t to_near = 0;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_BLOCK_UPDATE_BATCH)) {
        EXPECT_EQ(frame.kind, fake_frame_t::to_player);
        EXPECT_NE(frame.player, far);
        to_near += frame.player == near ? 1 : 0;
    }
    // The loop above also passes when there are no frames at all, so at least one must have
    // reached the near player.
    EXPECT_GE(to_near, 1u);
    EXPECT_TRUE(dim(0)->broadcast_count == 0);
}

TEST_F(Passes, ADimensionWithoutPlayersStillRunsItsPhysics) {
    // The shared test area exists only in dimension 0, so dimension 1 gets its own air chunk and
    // stone floor. No player is added anywhere in this test.
    chunk_put_uniform(1, {0, 0, 0}, cell_word_make(air_, 0, 0, 0, 0, CELL_PHASE_GAS));
    chunk_put_uniform(1, {0, -1, 0}, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    falling_sand(1, 3, 12, 3);
    EXPECT_TRUE(until(1, 3, 0, 3, sand_, 80));
}

TEST_F(Passes, TheHaloHoldsTheChunksAroundEachPlayerOnceInOrder) {
    net_client_info_t players[3] = {};
    players[0].x = 10;
    players[0].y = 10;
    players[0].z = 10;
    players[1].x = 70; // the next chunk on x
    players[1].y = 10;
    players[1].z = 10;
    players[2].x = 1000;
    players[2].dimension = 1;
    chunk_pos_t *halo = nullptr;
    uint64_t n = _halo_build(0, players, 3, &halo);
    // Each player brings 3 * 3 * 3 = 27 chunks. The first stands in chunk x 0 and the second in x
    // 1, so their cubes share 18 and the union is 27 + 27 - 18 = 36. The third player is in
    // dimension 1 and adds none.
    ASSERT_EQ(n, 36u);
    for (uint64_t i = 1; i < n; ++i) {
        const chunk_pos_t &a = halo[i - 1];
        const chunk_pos_t &b = halo[i];
        // The comparison is strict on x, then y, then z, so it proves both the order and that no
        // chunk appears twice.
        EXPECT_TRUE(a.x < b.x || (a.x == b.x && (a.y < b.y || (a.y == b.y && a.z < b.z)))) << i;
    }
    // The chunks on x run from -1, left of the first player, to 2, right of the second.
    EXPECT_EQ(halo[0].x, -1);
    EXPECT_EQ(halo[n - 1].x, 2);
    // The list belongs to the caller and is freed with mem_free.
    mem_free(halo);
    EXPECT_EQ(_halo_build(0, players, 0, &halo), 0u);
}

TEST_F(Passes, BlockEntityTicksResumeWhereTheBudgetRanOut) {
    // A third chunk beside the two of the test area, so that 3000 entities exceed one tick's
    // budget.
    chunk_put_uniform(0, {1, 0, 0}, cell_word_make(air_, 0, 0, 0, 0, CELL_PHASE_GAS));
    uint16_t type = counter_type("t:counter", true);
    uint16_t sleeper = counter_type("t:sleeper", false);
    ASSERT_NE(type, 0);
    ASSERT_NE(sleeper, 0);
    // 1000 entities in each of three chunks, in the order the store lists its chunks.
    chunk_pos_t *loaded = nullptr;
    uint32_t n = chunk_store_loaded_positions(dim(0)->store, &loaded);
    ASSERT_EQ(n, 3u);
    std::vector<std::vector<uint32_t *>> counters(3);
    for (uint32_t c = 0; c < 3; ++c) {
        for (int32_t i = 0; i < 1000; ++i) {
            // Fills rows of 64 cells so each entity has its own cell: i = 70 lands at x 6, y 1 of
            // the chunk, and the last, i = 999, at x 39, y 15.
            counters[c].push_back(entity_put(type, "t:counter", loaded[c].x * 64 + i % 64, loaded[c].y * 64 + i / 64,
                                             loaded[c].z * 64 + 7));
        }
    }
    mem_free(loaded);
    auto ticked = [&](uint32_t c, uint32_t from, uint32_t to) {
        std::vector<uint32_t> out;
        for (uint32_t i = from; i < to; ++i) {
            out.push_back(*counters[c][i]);
        }
        return out;
    };
    log_capture_begin();
    tick_at(1);
    std::string log = log_capture_end();
    EXPECT_EQ(ticked(0, 0, 1000), std::vector<uint32_t>(1000, 1));
    EXPECT_EQ(ticked(1, 0, 1000), std::vector<uint32_t>(1000, 1));
    // The budget of 2048 covers both full chunks, 2000 entities, and leaves 48 for the third.
    EXPECT_EQ(ticked(2, 0, 48), std::vector<uint32_t>(48, 1));
    EXPECT_EQ(ticked(2, 48, 1000), std::vector<uint32_t>(952, 0));
    EXPECT_NE(log.find("Block entity tick budget (2048) exhausted in dim 0; the rest tick next time"),
              std::string::npos)
        << log;
    // The next tick begins with the third chunk from its first entity and wraps to the first.
    tick_at(3);
    EXPECT_EQ(ticked(2, 0, 48), std::vector<uint32_t>(48, 2));
    EXPECT_EQ(ticked(2, 48, 1000), std::vector<uint32_t>(952, 1));
    EXPECT_EQ(ticked(0, 0, 1000), std::vector<uint32_t>(1000, 2));
    // The second tick spends 1000 on the third chunk and 1000 on the first, so again 48 remain,
    // now for the second chunk.
    EXPECT_EQ(ticked(1, 0, 48), std::vector<uint32_t>(48, 2));
    EXPECT_EQ(ticked(1, 48, 1000), std::vector<uint32_t>(952, 1));

    // An entity whose type cannot tick goes to sleep on its first visit.
    entity_put(sleeper, "t:sleeper", 3, 40, 3);
    // Four ticks allow up to 4 * 2048 = 8192 visits for 3001 entities, so the sleeper gets its
    // turn wherever the previous tick stopped.
    for (uint64_t t = 5; t < 12; t += 2) {
        tick_at(t);
    }
    // The returned pointer leads into the store, so the mutex is held until the last read through
    // it.
    thread_mutex_lock(&g_edit_mutex);
    chunk_block_entity_t *slept = chunk_store_block_entity_get(dim(0)->store, 3, 40, 3);
    ASSERT_NE(slept, nullptr);
    EXPECT_EQ(slept->awake, 0);
    thread_mutex_unlock(&g_edit_mutex);
}

TEST_F(Passes, AStackRidesDownWhenTheBlockItLiesOnFalls) {
    falling_sand(0, 5, 6, 5);
    // This tick runs without simulation, so the sand still stands at y 6 when the stack is laid on
    // it at y 7.
    ticks(1, false);
    uint32_t id = 0;
    thread_mutex_lock(&g_edit_mutex);
    dropped_item_t *stack = _slot_open(dim(0), 5, 7, 5, item("t:stick"), 2, 1, 0.5f, 0.0f, 0.5f, 0);
    // The id is copied out under the mutex; the pointer is not used after the unlock.
    id = stack ? stack->id : 0;
    thread_mutex_unlock(&g_edit_mutex);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(until(0, 5, 0, 5, sand_, 80));
    std::vector<dropped_item_t> lying = items();
    ASSERT_EQ(lying.size(), 1u);
    EXPECT_EQ(lying[0].y, 1) << "on the sand that came to rest on the stone";
}
