/*
 * Builds a small world with a running service, in which tests queue edits, step time by hand and
 * look at the result. The content files come first, then the block ids are looked up, and only
 * then does the service start. The current world tick is kept in the fixture and copied to the
 * simulation before each service tick, so tests choose exactly which tick runs. Cells are read
 * under the edit mutex and handed back as copies, while sent packets are decoded from the frames
 * the fake network recorded. The chunk pool can also be blocked with jobs that wait on a flag in
 * the fixture, and these must end before the fixture is gone.
 */
#include "server_world/play_fixture.h"

#include "content/blocks.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/net/buffer.h"
#include "world/block_edit.h"
#include "world/dimension.h"

// The ids and shapes that SetUp looks up come from these files, so renaming one here means
// changing it there too.
void PlayFixture::extra_assets() {
    // The volumes are whole sixteenths, matching the 16 height slots of a cell: 0.1875 is 3 slots
    // and 0.25 is 4.
    write("t/shapes/three.json", R"({"volume": 0.1875})");
    write("t/shapes/quarter.json", R"({"volume": 0.25})");
    // A material that melts at 600 K into a liquid and can be shaped.
    write("t/blocks/sand.json", R"({"allow_shaped": true, "properties": {"density": 1600, "heat_capacity": 800,
        "melting_point": 600, "boiling_point": 3000}})");
    write("t/blocks/lava.json", R"({"properties": {"density": 2500, "melting_point": 200, "boiling_point": 3000}})");
    // A burnable material that catches fire at 500 K.
    write("t/blocks/plank.json", R"({"properties": {"density": 600, "heat_capacity": 1700},
        "fire": {"ignite_temperature_k": 500, "burn_temperature_k": 800, "burn_time_ticks": 200}})");
    write("base/tags/blocks/can_burn.json", R"({"values": ["t:plank"]})");
    write("base/tags/blocks/feeds_fire.json", R"({"values": ["t:air"]})");
    write("t/blocks/lamp.json", R"({"kind": "modeled", "properties": {"density": 500}})");
    write("t/items/pick.json", R"({"components": {"stack_size": 1, "tool": ["t:pick"]}})");
    write("t/items/stick.json", R"({"components": {"stack_size": 16}})");
    write("t/items/chip.json", R"({"components": {"stack_size": 4}})");
    write("t/items/charm.json", R"({"components": {"stack_size": 1}})");
    // Digging sand with the pick: one slot gives one sand; timed.
    write("t/actions/using/dig_sand.json", R"({"targets": [{"block": "t:sand"}],
        "results": [{"item": "_target", "count": 1}], "base_duration": 1.0,
        "conditions": {"tool": {"has_component": "t:pick"}}})");
    // Chiselling stone takes two slots at a time and gives one chip per pair.
    write("t/actions/using/chisel.json", R"({"targets": [{"block": "t:stone", "count": 2}],
        "results": [{"item": "t:chip", "count": 1}]})");
    write("t/actions/breaking/lamp.json", R"({"targets": [{"block": "t:lamp"}], "results": [{"item": "_target"}]})");
    write("t/actions/breaking/stone.json", R"({"targets": [{"block": "t:stone"}], "results": [{"item": "_target"}]})");
    write("t/actions/using/press_lamp.json", R"({"targets": [{"block": "t:lamp"}], "results": [{"item": "t:chip"}]})");
    // Three sticks and a chip lying in a cell make a charm.
    write("t/actions/craft/charm.json", R"({"targets": [{"item": "t:stick", "count": 3}, {"item": "t:chip"}],
        "results": [{"item": "t:charm"}]})");
    // Pressing a lamp without using it up showers 17 different items: a use grants at most 16 of them.
    for (int i = 1; i <= 6; ++i) {
        write("t/items/gem" + std::to_string(i) + ".json", R"({"components": {"stack_size": 8}})");
    }
    // The gem6 entry stands last as the seventeenth result, so it is the one beyond the limit of
    // 16. Keep the count at 17 when changing the list.
    write("t/actions/using/shower.json", R"({"consume": false, "targets": [{"block": "t:lamp"}], "results": [
        {"item": "t:gem1"}, {"item": "t:gem2"}, {"item": "t:gem3"}, {"item": "t:gem4"}, {"item": "t:gem5"},
        {"item": "t:stick"}, {"item": "t:chip"}, {"item": "t:charm"}, {"item": "t:pick"}, {"item": "t:stone"},
        {"item": "t:sand"}, {"item": "t:lava"}, {"item": "t:plank"}, {"item": "t:water"}, {"item": "t:fume"},
        {"item": "t:lamp"}, {"item": "t:gem6"}]})");
    // Sharpening sticks lying in a cell: two sticks give a chip, the sticks are used up.
    write("t/actions/using/sharpen.json", R"({"targets": [{"item": "t:stick", "count": 2}],
        "results": [{"item": "t:chip", "count": 1}]})");
}

void PlayFixture::SetUp() {
    WorldFixture::SetUp();
    // A fatal assertion in the base set-up only leaves that function, so it must be checked here
    // before going on with a half-made world.
    if (HasFatalFailure()) {
        return;
    }
    sand_ = blocks_id_get("t:sand");
    plank_ = blocks_id_get("t:plank");
    lamp_ = blocks_id_get("t:lamp");
    lava_ = blocks_id_get("t:lava");
    // An id of 0 means the name was not found, so broken content stops the test here instead of
    // confusing it later.
    ASSERT_NE(sand_, 0);
    ASSERT_NE(plank_, 0);
    ASSERT_NE(lamp_, 0);
    ASSERT_NE(item("t:pick"), 0);
    ASSERT_NE(shape("t:shapes/three"), 0);
    service_start();
    ASSERT_TRUE(service_running_);
}

void PlayFixture::TearDown() {
    // Held workers spin until the flag drops, so a test that ended early must let them go before
    // the base class tears the world down.
    if (pool_hold_.load()) {
        pool_release();
    }
    // The simulation tick outlives the fixture; resetting it lets the next test start from 0.
    simulation_tick_set(0);
    WorldFixture::TearDown();
}

void PlayFixture::area_make() {
    // Chunks are 64 cells high, so air fills y 0 to 63 and stone fills y -64 to -1.
    chunk_put_uniform(0, {0, 0, 0}, cell_word_make(air_, 0, 0, 0, 0, CELL_PHASE_GAS));
    chunk_put_uniform(0, {0, -1, 0}, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
}

void PlayFixture::tick_at(uint64_t tick, bool simulate) {
    // Remembering the tick lets later relative steps continue from it, even after a jump. The
    // simulation tick is set before the service runs, so the passes see the new value.
    tick_ = tick;
    simulation_tick_set(tick);
    world_service_tick(0.05f, simulate);
}

void PlayFixture::ticks(uint32_t n, bool simulate) {
    for (uint32_t i = 0; i < n; ++i) {
        // With the tick at 5, three rounds run ticks 6, 7 and 8, so physics gets its turn on 6 and
        // 8.
        tick_at(tick_ + 1, simulate);
    }
}

packet_block_action_t PlayFixture::place(int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t shape) {
    packet_block_action_t a = {};
    // An op of 0 places a block and an op of 1, used below, breaks one. The fields not set stay
    // zero.
    a.op = 0;
    a.x = x;
    a.y = y;
    a.z = z;
    a.block = block;
    a.shape = shape;
    return a;
}

packet_block_action_t PlayFixture::breaking(int32_t x, int32_t y, int32_t z) {
    packet_block_action_t a = {};
    a.op = 1;
    a.x = x;
    a.y = y;
    a.z = z;
    return a;
}

packet_layer_action_t PlayFixture::layer(int32_t x, int32_t y, int32_t z, uint8_t slot, uint16_t block) {
    packet_layer_action_t a = {};
    a.op = 0;
    a.x = x;
    a.y = y;
    a.z = z;
    a.slot = slot;
    a.block = block;
    return a;
}

cell_word_t PlayFixture::word(int32_t x, int32_t y, int32_t z, uint16_t d) {
    thread_mutex_lock(&g_edit_mutex);
    cell_word_t w = chunk_store_block_get(dim(d)->store, x, y, z);
    thread_mutex_unlock(&g_edit_mutex);
    return w;
}

std::vector<uint16_t> PlayFixture::slots(int32_t x, int32_t y, int32_t z) {
    uint16_t blocks[16];
    uint8_t phases[16];
    thread_mutex_lock(&g_edit_mutex);
    block_edit_cell_slots(dim(0)->store, x, y, z, blocks, phases);
    thread_mutex_unlock(&g_edit_mutex);
    std::vector<uint16_t> out(blocks, blocks + 16);
    for (uint16_t &b : out) {
        // Ids that count as empty in dimension 0 become 0, so tests can compare empty slots with 0
        // whatever id air was given.
        b = dimension_is_empty(0, b, CELL_PHASE_GAS) ? 0 : b;
    }
    return out;
}

std::vector<dropped_item_t> PlayFixture::items(uint16_t d) {
    // The first call, without a buffer, only asks for the number of stacks; the second fills a
    // vector of that size. No tick may run in between, or the two could disagree.
    uint64_t n = world_service_items_get(d, nullptr, 0);
    std::vector<dropped_item_t> out(n);
    world_service_items_get(d, out.data(), n);
    return out;
}

uint64_t PlayFixture::items_count(const char *id, uint16_t d) {
    uint64_t total = 0;
    for (const dropped_item_t &stack : items(d)) {
        total += stack.item == item(id) ? stack.count : 0;
    }
    return total;
}

uint16_t PlayFixture::item(const char *id) const {
    return items_id_get(id);
}

uint8_t PlayFixture::shape(const char *id) const {
    return shapes_id_get(id);
}

void PlayFixture::player_at(const fake_uuid_t &player, double x, double y, double z) {
    fake_net_player_set(player, x, y, z, 0);
    fake_players_add(player);
}

std::vector<packet_block_update_t> PlayFixture::updates_of(int32_t x, int32_t y, int32_t z) {
    std::vector<packet_block_update_t> out;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_BLOCK_UPDATE)) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        packet_block_update_t update;
        // The record is looked at only after it was read successfully, and frames sent to single
        // players are passed over.
        if (frame.kind == fake_frame_t::to_all && packet_block_update_read(&reader, &update) && update.x == x &&
            update.y == y && update.z == z) {
            out.push_back(update);
        }
    }
    return out;
}

std::vector<std::pair<fake_frame_t, packet_player_action_t>> PlayFixture::player_actions() {
    std::vector<std::pair<fake_frame_t, packet_player_action_t>> out;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_PLAYER_ACTION)) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        packet_player_action_t action;
        EXPECT_TRUE(packet_player_action_read(&reader, &action));
        out.emplace_back(frame, action);
    }
    return out;
}

namespace {

// Runs on a pool worker: reports itself as held, then keeps the worker busy until the flag drops.
// It owns the pair it was given and deletes it, but the two atomics belong to the fixture.
void _hold(void *user) {
    auto *fixture = static_cast<std::pair<std::atomic<bool> *, std::atomic<uint32_t> *> *>(user);
    fixture->second->fetch_add(1);
    while (fixture->first->load()) {
        thread_sleep_ms(1);
    }
    delete fixture;
}

} // namespace

void PlayFixture::pool_block() {
    // The flag must be up before the first job is queued, or a job could see it down and return at
    // once.
    pool_hold_.store(true);
    pool_held_.store(0);
    uint32_t workers = thread_pool_thread_count(g_service.chunk_pool);
    // One job per worker is enough: a held worker cannot take a second job, so when the count
    // reaches the number of workers, all are occupied.
    for (uint32_t i = 0; i < workers; ++i) {
        auto *user = new std::pair<std::atomic<bool> *, std::atomic<uint32_t> *>(&pool_hold_, &pool_held_);
        ASSERT_TRUE(thread_pool_submit(g_service.chunk_pool, _hold, user));
    }
    while (pool_held_.load() < workers) {
        thread_sleep_ms(1);
    }
}

void PlayFixture::pool_release() {
    pool_hold_.store(false);
    // Waiting here makes sure that no job still reads the fixture's atomics once this returns.
    pool_wait();
}
