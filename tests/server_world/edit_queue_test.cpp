// The edit queue and the world tick: queued block and layer actions applied in order, waiting for their chunk,
// the rules of who may do what, the price of a placement, the temperature of placed matter, the bulk queue's
// budget, and a frozen simulation.
#include "server_world/play_fixture.h"

#include "content/blocks.h"
#include "engine/platform/mem.h"
#include "world/physics.h"

#include <cmath>

// Every test starts from the state that area_make() builds on top of the base fixture, so the base
// SetUp has to run first. The tests rely on a loaded area around the origin with a stone floor at
// y = -1 and air from y = 0 up.
class EditQueue : public PlayFixture {
protected:
    void SetUp() override {
        PlayFixture::SetUp();
        area_make();
    }
};

TEST_F(EditQueue, EditsWaitForTheirChunkInOrderWhileOthersGoOn) {
    // Cell (70, 100, 5) lies in chunk (1, 1, 0), which is not loaded; (5, 5, 5) is in the loaded air chunk.
    pool_block();
    // Three actions on one cell, each with a different result (stone, air, lamp), so any swap or
    // loss shows in the updates. The fourth is queued last but targets a loaded chunk, so it can
    // only succeed by overtaking the waiting ones.
    packet_block_action_t first = place(70, 100, 5, stone_);
    packet_block_action_t second = breaking(70, 100, 5);
    packet_block_action_t third = place(70, 100, 5, lamp_);
    packet_block_action_t other = place(5, 5, 5, stone_);
    world_service_block_action_sync(0, &first);
    world_service_block_action_sync(0, &second);
    world_service_block_action_sync(0, &third);
    world_service_block_action_sync(0, &other);

    // With the pool blocked the chunk cannot finish loading. The check inside the loop keeps that
    // premise honest: if the chunk were resident, the empty update list below would prove nothing.
    for (uint64_t t = 1; t <= 3; ++t) {
        tick_at(t, false);
        EXPECT_FALSE(world_service_chunk_resident(0, 70, 100, 5)) << t;
    }
    EXPECT_EQ(block_at(5, 5, 5), stone_) << "an edit of a loaded chunk does not wait behind others";
    EXPECT_TRUE(updates_of(70, 100, 5).empty());

    pool_release(); // the chunk loads now (its load went to the front of the pool)
    ASSERT_TRUE(world_service_chunk_resident(0, 70, 100, 5));
    // Loading the chunk applies nothing by itself; the waiting edits run on the next tick, all
    // three in that one.
    tick_at(4, false);
    std::vector<packet_block_update_t> updates = updates_of(70, 100, 5);
    // Edits of the same cell are not merged into their final result: each one sends its own
    // update, in queue order. The last block alone would not reveal a skipped break.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].block, stone_);
    EXPECT_EQ(updates[1].block, air_);
    EXPECT_EQ(updates[2].block, lamp_);
    EXPECT_EQ(block_at(70, 100, 5), lamp_);
}

TEST_F(EditQueue, AnEditWhoseChunkNeverLoadsWarnsAt100TicksAndIsDroppedAfter200) {
    pool_block();
    packet_block_action_t edit = place(70, 100, 5, stone_);
    world_service_block_action_sync(0, &edit);
    log_capture_begin();
    // The log is captured in three windows to pin the limits: silence through tick 99, the warning
    // but no drop through tick 200, and the drop on tick 201 alone.
    for (uint64_t t = 1; t <= 99; ++t) {
        tick_at(t, false);
    }
    std::string before = log_capture_end();
    EXPECT_EQ(before.find("An edit has waited"), std::string::npos) << before;
    log_capture_begin();
    for (uint64_t t = 100; t <= 200; ++t) {
        tick_at(t, false);
    }
    std::string waited = log_capture_end();
    EXPECT_NE(waited.find("An edit has waited 100 ticks for chunk (1, 1, 0) to load"), std::string::npos) << waited;
    EXPECT_EQ(waited.find("Dropping an edit"), std::string::npos) << waited;
    log_capture_begin();
    tick_at(201, false);
    std::string dropped = log_capture_end();
    EXPECT_NE(dropped.find("Dropping an edit whose chunk (1, 1, 0) never generated"), std::string::npos) << dropped;

    pool_release();
    // The pool is free again, so the chunk can load. An edit that had only been reported as
    // dropped but still sat in the queue would place its stone here.
    tick_at(202, false);
    EXPECT_EQ(block_at(70, 100, 5), air_) << "a dropped edit never applies";
}

TEST_F(EditQueue, OnlyTheServerBreaksCellsAndGasesAreNeverPlacedAsBlocks) {
    const fake_uuid_t actor = fake_uuid(1);
    player_at(actor, 5.5, 0, 5.5);
    // Each case has its own cell, x = 1 to 9 at y = 0 and z = 1, so all of them can share one tick
    // without touching each other's result. A new case needs an unused x.
    struct Case {
        const char *name;
        bool by_player;
        packet_block_action_t action;
        // Sand here makes the setup loop fill the cell first; air means the cell is left as
        // area_make() built it. Refused actions are expected to leave this value, so before and
        // after are equal for them.
        uint16_t before;
        uint16_t after;
    };
    const Case cases[] = {
        {"a player's break", true, breaking(1, 0, 1), sand_, sand_},
        {"a script's break", false, breaking(2, 0, 1), sand_, air_},
        {"a player placing a gas", true, place(3, 0, 1, gas_), sand_, sand_},
        {"a script placing a gas clears the cell", false, place(4, 0, 1, gas_), sand_, air_},
        {"a player placing a whole cell of material", true, place(5, 0, 1, stone_), air_, air_},
        {"a player placing a modeled block", true, place(6, 0, 1, lamp_), air_, lamp_},
        {"a shaped liquid without allow_shaped", false, place(7, 0, 1, lava_, shape("t:shapes/three")), air_, air_},
        {"an unknown op", false,
         [] {
             packet_block_action_t a = place(8, 0, 1, 0);
             // The helper builds a well-formed action and only the op is replaced. The cell holds
             // sand, so treating 2 as a break would be noticed.
             a.op = 2;
             return a;
         }(),
         sand_, sand_},
        {"an unknown block", false, place(9, 0, 1, 60000), air_, air_},
    };
    for (const Case &c : cases) {
        if (c.before == sand_) {
            packet_block_action_t put = place(c.action.x, c.action.y, c.action.z, sand_);
            world_service_block_action_sync(0, &put);
        }
    }
    ticks(1);
    for (const Case &c : cases) {
        // Confirms the starting block before the action is queued; otherwise a refused action and
        // a failed setup could look the same.
        ASSERT_EQ(block_at(c.action.x, c.action.y, c.action.z), c.before) << c.name;
        if (c.by_player) {
            // The final 1 is god mode, which waives the price. A refusal in this table therefore
            // comes from the rule under test and not from empty hands.
            world_service_block_action(actor.data(), 0, &c.action, 1);
        } else {
            world_service_block_action_sync(0, &c.action);
        }
    }
    ticks(1);
    for (const Case &c : cases) {
        EXPECT_EQ(block_at(c.action.x, c.action.y, c.action.z), c.after) << c.name;
    }
}

TEST_F(EditQueue, APlacementCostsItsUnitsAndNeverComesFree) {
    const fake_uuid_t actor = fake_uuid(1);
    const fake_uuid_t watcher = fake_uuid(2);
    player_at(actor, 5.5, 0, 5.5);
    // A second player stands nearby because the action frame is expected to go to everyone but the
    // actor.
    player_at(watcher, 9.5, 0, 9.5);
    const uint8_t three = shape("t:shapes/three");
    fake_players_slot_put(actor, "slot.lefthand", "t:sand", 2);
    packet_block_action_t shaped = place(5, 0, 5, sand_, three);
    world_service_block_action(actor.data(), 0, &shaped, 0);
    ticks(1);
    EXPECT_EQ(block_at(5, 0, 5), air_) << "2 sand do not pay for a piece of 3 units";
    EXPECT_EQ(fake_players_count("t:sand"), 2u);
    EXPECT_TRUE(player_actions().empty());

    // The left hand still holds 2 sand after the refusal, so 2 + 1 = 3 units pay for the piece.
    // The price is drawn from both hands together, and the count falls to exactly 0.
    fake_players_slot_put(actor, "slot.righthand", "t:sand", 1);
    world_service_block_action(actor.data(), 0, &shaped, 0);
    ticks(1);
    EXPECT_EQ(block_at(5, 0, 5), sand_);
    EXPECT_EQ(cell_word_shape(word(5, 0, 5)), three);
    EXPECT_EQ(fake_players_count("t:sand"), 0u);
    EXPECT_GE(fake_players_inventory_sends(actor), 1u);
    auto actions = player_actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].first.kind, fake_frame_t::to_all_but);
    EXPECT_EQ(actions[0].first.player, actor);
    EXPECT_EQ(actions[0].second.kind, 0);
    EXPECT_EQ(actions[0].second.index, sand_);

    // A placement that changes nothing (the stone floor takes no sand) gives the price back.
    fake_players_slot_put(actor, "slot.lefthand", "t:sand", 3);
    // The actor holds exactly the 3 sand this piece costs, so the placement fails because of the
    // stone and not for lack of payment. The count must be back at 3 once the tick is over.
    packet_block_action_t onto_stone = place(5, -1, 5, sand_, three);
    world_service_block_action(actor.data(), 0, &onto_stone, 0);
    ticks(1);
    EXPECT_EQ(block_at(5, -1, 5), stone_);
    EXPECT_EQ(fake_players_count("t:sand"), 3u);

    // A god-mode player pays nothing.
    packet_block_action_t god = place(6, 0, 5, sand_, three);
    world_service_block_action(actor.data(), 0, &god, 1);
    ticks(1);
    EXPECT_EQ(block_at(6, 0, 5), sand_);
    EXPECT_EQ(fake_players_count("t:sand"), 3u);
}

TEST_F(EditQueue, LayersArePaidOneByOneAndOnlyTheServerClearsOrFillsThem) {
    const fake_uuid_t actor = fake_uuid(1);
    player_at(actor, 5.5, 0, 5.5);
    // The slot in a layer action counts from 1, while slots() returns a vector indexed from 0:
    // slot 1 is read back as [0] and slot 16 as [15].
    packet_layer_action_t one = layer(5, 0, 5, 1, sand_);
    world_service_layer_action(actor.data(), 0, &one, 0);
    ticks(1);
    EXPECT_EQ(slots(5, 0, 5)[0], 0) << "no sand in hand, no layer";

    fake_players_slot_put(actor, "slot.lefthand", "t:sand", 1);
    world_service_layer_action(actor.data(), 0, &one, 0);
    ticks(1);
    EXPECT_EQ(slots(5, 0, 5)[0], sand_);
    EXPECT_EQ(fake_players_count("t:sand"), 0u);

    packet_layer_action_t fill = layer(5, 0, 5, 1, sand_);
    fill.op = 2;
    fill.flag = 1;
    packet_layer_action_t clear = layer(6, 0, 5, 1, 0);
    clear.op = 1;
    // Sent with god mode on, so price cannot be the reason for the refusal. The check looks at [1]
    // because [0] already holds the sand layer paid for above.
    world_service_layer_action(actor.data(), 0, &fill, 1);
    ticks(1);
    EXPECT_EQ(slots(5, 0, 5)[1], 0) << "a player never fills a cell";
    world_service_layer_action_sync(0, &fill);
    ticks(1);
    EXPECT_EQ(slots(5, 0, 5), std::vector<uint16_t>(16, sand_));
    // The clear action is moved to the cell that was just filled, at its top layer, where a
    // removal would be visible.
    clear.x = 5;
    clear.slot = 16;
    world_service_layer_action(actor.data(), 0, &clear, 1);
    ticks(1);
    EXPECT_EQ(slots(5, 0, 5)[15], sand_) << "a player never clears a layer";
    world_service_layer_action_sync(0, &clear);
    ticks(1);
    EXPECT_EQ(slots(5, 0, 5)[15], 0);
    // Clearing a layer from the server hands no sand to the player.
    EXPECT_EQ(fake_players_count("t:sand"), 0u);
}

TEST_F(EditQueue, HotMatterWarmsACellByItsShareOfTheHeatCapacity) {
    // Half a cell of stone at the ambient temperature; one layer of sand added at 1500 K.
    packet_layer_action_t fill = layer(5, 0, 5, 1, stone_);
    fill.op = 2;
    world_service_layer_action_sync(0, &fill);
    ticks(1);
    // Slots 16 down to 9 are emptied, which leaves stone in slots 1 to 8, that is [0] to [7]. The
    // hot sand then goes into slot 9, the first free one.
    for (uint8_t slot = 16; slot > 8; --slot) {
        packet_layer_action_t clear = layer(5, 0, 5, slot, 0);
        clear.op = 1;
        world_service_layer_action_sync(0, &clear);
    }
    ticks(1);
    ASSERT_EQ(slots(5, 0, 5)[7], stone_);
    ASSERT_EQ(slots(5, 0, 5)[8], 0);

    packet_layer_action_t hot = layer(5, 0, 5, 9, sand_);
    hot.temperature = 1500.0f;
    world_service_layer_action_sync(0, &hot);
    // Runs with the simulation off, so the added heat is read before it can flow to neighbouring
    // cells.
    ticks(1, false);
    ASSERT_EQ(slots(5, 0, 5)[8], sand_);

    // The chunk store and the physics parameters are read directly below, not through a
    // world_service call, so the world lock is held around them.
    thread_mutex_lock(&g_edit_mutex);
    physics_params_t local;
    physics_params_at(&dim(0)->params, 5, 5, &local);
    float ambient = 0.0f;
    physics_ambient(&local, 5, 0, 5, &ambient, nullptr);
    // Taken after the sand was added, so the capacity covers all nine layers, eight of stone and
    // one of sand.
    float whole = physics_cell_matter_heat_capacity(dim(0)->store, &local, 5, 0, 5);
    float sand_layer = physics_run_heat_capacity(sand_, 0, 16);
    cell_dynamics_t dynamics;
    ASSERT_TRUE(chunk_store_dynamics_get(dim(0)->store, 5, 0, 5, &dynamics));
    thread_mutex_unlock(&g_edit_mutex);
    // The stored delta is relative to ambient, and the layer's excess heat spreads over the whole
    // cell. If both materials had equal capacity per layer and ambient were 300 K, the share would
    // be 1/9 and the delta 1200 / 9, about 133 K.
    float expected = sand_layer / whole * (1500.0f - ambient);
    EXPECT_NEAR(dynamics.temperature_delta, expected, 0.01f * expected);
    EXPECT_LT(dynamics.temperature_delta, 0.5f * (1500.0f - ambient)) << "the layer alone is hot, not the cell";
}

TEST_F(EditQueue, AFrozenWorldStillAppliesEditsFlushesAndSaves) {
    packet_block_action_t edit = place(5, 0, 5, lamp_);
    world_service_block_action_sync(0, &edit);
    // Read before the tick, so the later comparison counts only flushes made by that tick.
    uint32_t flushes = fake_players_flushes();
    tick_at(0, false);
    EXPECT_EQ(block_at(5, 0, 5), lamp_);
    EXPECT_EQ(updates_of(5, 0, 5).size(), 1u);
    EXPECT_GT(fake_players_flushes(), flushes) << "the first tick runs the save pass";
    EXPECT_EQ(dim(0)->dirty_count, 0u) << "the save pass took the dirty chunks";
}

TEST_F(EditQueue, BulkItemSpawnsAreAppliedAtMost1024ATick) {
    worldgen_item_spawns_t spawns = {};
    spawns.capacity = 1500;
    spawns.items = static_cast<worldgen_item_spawn_t *>(mem_calloc(spawns.capacity, sizeof(worldgen_item_spawn_t)));
    // The spawns cover x = 0 to 39 and z = 0 to 37, one stick per cell and no cell twice, so the
    // item count equals the number of spawns applied.
    for (uint32_t i = 0; i < 1500; ++i) {
        spawns.items[spawns.count++] =
            worldgen_item_spawn_t{static_cast<int32_t>(i % 40), 0, static_cast<int32_t>(i / 40), item("t:stick"), 1};
    }
    _edit_queue_worldgen_spawns(dim(0), &spawns);
    // Freed before any tick runs, so the queue must not depend on this list once the call has
    // returned.
    worldgen_item_spawns_free(&spawns);
    ticks(1);
    EXPECT_EQ(items_count("t:stick"), 1024u);
    // The second tick takes the remaining 1500 - 1024 = 476; the budget delays spawns but loses
    // none.
    ticks(1);
    EXPECT_EQ(items_count("t:stick"), 1500u);
    for (const dropped_item_t &stack : items()) {
        ASSERT_LT(stack.orientation, 24);
        ASSERT_EQ(stack.face, 255);
    }

    // Items that actions yield keep to the result's cap on the cell.
    _physics_on_action_item(&dim(0)->vent, "t:chip", 2, 20, 0, 20, 1);
    ticks(1);
    // The first 2 chips already lie in the cell after the tick above, so this second yield has to
    // be refused: the count stays 2 instead of reaching 4.
    _physics_on_action_item(&dim(0)->vent, "t:chip", 2, 20, 0, 20, 1);
    _physics_on_action_item(&dim(0)->vent, "t:nothing", 2, 20, 0, 20, 0);
    ticks(1);
    EXPECT_EQ(items_count("t:chip"), 2u);
}

// A player's block and layer placements carry a temperature override (stone here: it neither melts nor boils,
// so its heat stays in the cells). One that no cell can hold (hotter than
// the physics' top, infinite or NaN) refuses the placement before anything is paid; god mode changes nothing
// about it. A minute of simulation later every cell around stays within what the
// physics holds and no hotter than the hottest placement that was taken, 1500 K; one taken at the top of the
// range keeps every figure finite.
TEST_F(EditQueue, TemperaturesNoCellHoldsAreRefusedAndTheAreaStaysInRange) {
    const fake_uuid_t actor = fake_uuid(1);
    player_at(actor, 5.5, 0, 5.5);
    const uint8_t three = shape("t:shapes/three");
    // The values call for different checks: NaN fails every ordered comparison, so a plain
    // "greater than the top" test would let it pass, while 1e30 and 3e38 are finite and would pass
    // a finiteness test. The last one sits just above the limit.
    const float refused[] = {1e30f, INFINITY, NAN, 3e38f, PHYSICS_TEMPERATURE_MAX * 1.0001f};
    for (uint8_t god = 0; god < 2; ++god) {
        for (float temperature : refused) {
            // One layer costs 1 unit and the piece 3, so 4 stone would pay for both exactly. The
            // refusals therefore cannot come from a lack of stone.
            fake_players_slot_put(actor, "slot.lefthand", "t:stone", 4);
            packet_layer_action_t one = layer(5, 0, 5, 1, stone_);
            one.temperature = temperature;
            packet_block_action_t piece = place(6, 0, 5, stone_, three);
            piece.temperature = temperature;
            world_service_layer_action(actor.data(), 0, &one, god);
            world_service_block_action(actor.data(), 0, &piece, god);
            ticks(1);
            EXPECT_EQ(slots(5, 0, 5)[0], 0) << temperature << " god " << int(god);
            EXPECT_EQ(block_at(6, 0, 5), air_) << temperature << " god " << int(god);
            EXPECT_EQ(fake_players_count("t:stone"), 4u) << "nothing paid: " << temperature;
        }
    }
    // The same edits from the server itself are refused alike.
    packet_layer_action_t fill = layer(7, 0, 5, 0, stone_);
    fill.op = 2;
    fill.temperature = INFINITY;
    world_service_layer_action_sync(0, &fill);
    ticks(1);
    EXPECT_EQ(block_at(7, 0, 5), air_);

    // A hot placement the physics holds is taken, and 0 or below still means the ambient temperature.
    packet_layer_action_t hot = layer(5, 0, 5, 1, stone_);
    hot.temperature = 1500.0f;
    world_service_layer_action(actor.data(), 0, &hot, 0);
    packet_block_action_t ambient = place(6, 0, 5, stone_, three);
    // Negative infinity is not finite either, yet it is accepted, because a value of 0 or below
    // selects ambient. A change that rejects all non-finite values first would break this. The
    // layer and this piece together use up the 4 stone left in hand.
    ambient.temperature = -INFINITY;
    world_service_block_action(actor.data(), 0, &ambient, 0);
    ticks(1);
    EXPECT_EQ(slots(5, 0, 5)[0], stone_);
    EXPECT_EQ(block_at(6, 0, 5), stone_);

    // The 13 x 13 x 13 cells around the placements: their lowest and highest temperature and whether any is
    // not finite.
    struct Range {
        float low = INFINITY;
        float high = -INFINITY;
        // Needed beside low and high because std::min and std::max, called with the running value
        // first, keep that value when the new one is NaN. A NaN cell would otherwise go unnoticed.
        bool finite = true;
    };
    auto range = [&](int32_t cx, int32_t cy, int32_t cz) {
        Range r;
        // One lock covers the whole scan, so all cells are read from the same state of the world.
        thread_mutex_lock(&g_edit_mutex);
        for (int32_t y = cy - 6; y <= cy + 6; ++y) {
            for (int32_t z = cz - 6; z <= cz + 6; ++z) {
                for (int32_t x = cx - 6; x <= cx + 6; ++x) {
                    physics_params_t local;
                    physics_params_at(&dim(0)->params, x, z, &local);
                    const float t = physics_cell_temperature(dim(0)->store, &local, x, y, z);
                    r.finite = r.finite && std::isfinite(t);
                    r.low = std::min(r.low, t);
                    r.high = std::max(r.high, t);
                }
            }
        }
        thread_mutex_unlock(&g_edit_mutex);
        return r;
    };
    ticks(1200); // a minute at 20 ticks a second
    // The box spans 0 to 12 in x and z and -6 to 6 in y, which takes in both placements and the
    // floor beneath them.
    Range around = range(6, 0, 6);
    EXPECT_TRUE(around.finite);
    EXPECT_GT(around.low, 0.0f);
    // Heat exchange may only even temperatures out, so a reading above the hottest placement would
    // mean a step that overshoots.
    EXPECT_LE(around.high, 1500.0f);

    // At the top of the range the physics keeps every figure finite.
    packet_layer_action_t top = layer(30, 0, 30, 1, stone_);
    top.temperature = PHYSICS_TEMPERATURE_MAX;
    // God mode, since the stone in hand has been spent. The box scanned around this spot starts at
    // 24 in x and z, clear of the earlier one that ends at 12.
    world_service_layer_action(actor.data(), 0, &top, 1);
    ticks(1200);
    around = range(30, 0, 30);
    EXPECT_TRUE(around.finite);
    EXPECT_GT(around.low, 0.0f);
    EXPECT_LE(around.high, PHYSICS_TEMPERATURE_MAX);
}
