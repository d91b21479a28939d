// Item use: harvesting height slots bare and with tools, breaking modeled blocks, crafting from the items lying
// in a cell, actions on dropped items, the gate of reach and timing with its resync, and where grants go.
#include "server_world/play_fixture.h"

#include "content/actions.h"
#include "engine/net/buffer.h"
#include "engine/platform/time.h"

class ItemUse : public PlayFixture {
protected:
    void SetUp() override {
        PlayFixture::SetUp();
        area_make();
        player_at(actor_, 5.5, 0.0, 5.5);
        player_at(watcher_, 9.5, 0.0, 9.5);
    }
    static uint16_t action(const char *id) {
        int32_t index = actions_def_index(actions_def_get(id));
        EXPECT_GE(index, 0) << id;
        return static_cast<uint16_t>(index);
    }
    static packet_item_use_t use(int32_t x, int32_t y, int32_t z, uint16_t action_index, uint8_t shape = 0,
                                 uint8_t hint = 0, uint8_t hand = 1) {
        packet_item_use_t body = {};
        body.x = x;
        body.y = y;
        body.z = z;
        body.face = 0xFF;
        body.hand = hand;
        body.shape = shape;
        body.flag = hint;
        body.action = action_index;
        return body;
    }
    void apply(const packet_item_use_t &body, uint8_t god) {
        world_service_item_use(actor_.data(), 0, &body, god, 5.5, 0.0, 5.5);
        ticks(1, false);
    }
    // n slots of the block at the bottom of the cell (server layer actions).
    void layers(int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t n) {
        for (uint8_t slot = 1; slot <= n; ++slot) {
            packet_layer_action_t one = layer(x, y, z, slot, block);
            world_service_layer_action_sync(0, &one);
        }
        ticks(1, false);
    }
    // BLOCK_UPDATE frames sent to the actor alone.
    size_t resyncs() {
        size_t n = 0;
        for (const fake_frame_t &frame : fake_net_frames(PACKET_BLOCK_UPDATE)) {
            n += frame.kind == fake_frame_t::to_player && frame.player == actor_ ? 1 : 0;
        }
        return n;
    }
    const fake_uuid_t actor_ = fake_uuid(1);
    const fake_uuid_t watcher_ = fake_uuid(2);
    static constexpr uint16_t kBare = 0xFFFF;
};

TEST_F(ItemUse, ABareUseTakesTheTopSlotIntoTheHand) {
    layers(5, 0, 5, sand_, 3);
    fake_net_frames_clear();
    apply(use(5, 0, 5, kBare), 1);
    EXPECT_EQ(slots(5, 0, 5)[2], 0);
    EXPECT_EQ(slots(5, 0, 5)[1], sand_);
    EXPECT_EQ(fake_players_slot(actor_, "slot.lefthand").item, "t:sand");
    EXPECT_EQ(fake_players_slot(actor_, "slot.lefthand").count, 1u);
    EXPECT_GE(fake_players_inventory_sends(actor_), 1u);
    auto actions = player_actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].first.kind, fake_frame_t::to_all_but);
    EXPECT_EQ(actions[0].second.kind, 1);
    EXPECT_EQ(actions[0].second.index, sand_);

    // The slot hint picks a slot below the top.
    packet_layer_action_t stone = layer(5, 0, 5, 3, stone_);
    world_service_layer_action_sync(0, &stone);
    ticks(1, false);
    apply(use(5, 0, 5, kBare, 0, 1), 1);
    EXPECT_EQ(fake_players_slot(actor_, "slot.lefthand").count, 2u) << "the hinted sand, not the stone on top";

    // A bare use by a player outside god mode is refused: he gets the cell back and nothing else.
    fake_net_frames_clear();
    apply(use(5, 0, 5, kBare), 0);
    EXPECT_EQ(fake_players_slot(actor_, "slot.lefthand").count, 2u);
    EXPECT_EQ(resyncs(), 1u);
}

TEST_F(ItemUse, AToolTakesWhatItsActionSaysWithinReachAndTiming) {
    layers(5, 0, 5, sand_, 4);
    const uint16_t dig = action("t:actions/using/dig_sand");
    fake_net_frames_clear();
    apply(use(5, 0, 5, dig), 0);
    EXPECT_EQ(slots(5, 0, 5)[3], sand_) << "no pick in hand";
    EXPECT_EQ(resyncs(), 1u);

    fake_players_slot_put(actor_, "slot.righthand", "t:pick", 1);
    apply(use(5, 0, 5, dig), 0);
    EXPECT_EQ(slots(5, 0, 5)[3], 0);
    EXPECT_EQ(fake_players_count("t:sand"), 1u);
    apply(use(5, 0, 5, dig), 0);
    EXPECT_EQ(slots(5, 0, 5)[2], sand_) << "the dig lasts a second: a second one at once is refused";
    EXPECT_EQ(resyncs(), 2u);
    apply(use(5, 0, 5, dig), 1);
    EXPECT_EQ(slots(5, 0, 5)[2], 0) << "god mode knows no timing";

    // Out of reach: 9 cells from the centre of the cell without a range of the action's own.
    const packet_item_use_t chisel = use(5, 0, 5, action("t:actions/using/chisel"));
    fake_net_player_set(actor_, 5.5, 0.0, 15.0, 0);
    world_service_item_use(actor_.data(), 0, &chisel, 0, 5.5, 0.0, 5.5);
    ticks(1, false);
    EXPECT_EQ(resyncs(), 3u) << "the reach is measured from where the networking last accepted him";
    EXPECT_EQ(slots(5, 0, 5)[1], sand_);

    // A player who left is not served at all.
    fake_net_player_remove(actor_);
    world_service_item_use(actor_.data(), 0, &chisel, 0, 5.5, 0.0, 5.5);
    ticks(1, false);
    EXPECT_EQ(resyncs(), 3u);

    // An index of an action that is not used by hand (melting, say) is refused even in god mode.
    player_at(actor_, 5.5, 0.0, 5.5);
    apply(use(5, 0, 5, 60000), 1);
    EXPECT_EQ(resyncs(), 4u);
}

TEST_F(ItemUse, ABuildShapeTakesItsUnitsOfSlotsInOneUse) {
    const uint8_t quarter = shape("t:shapes/quarter"); // 4 units
    layers(5, 0, 5, sand_, 6);
    apply(use(5, 0, 5, kBare, quarter), 1);
    EXPECT_EQ(fake_players_count("t:sand"), 4u);
    EXPECT_EQ(slots(5, 0, 5)[1], sand_);
    EXPECT_EQ(slots(5, 0, 5)[2], 0);

    // The chisel takes stone two slots at a time and gives a chip per pair.
    layers(6, 0, 5, stone_, 4);
    apply(use(6, 0, 5, action("t:actions/using/chisel"), quarter), 0);
    EXPECT_EQ(slots(6, 0, 5)[0], 0);
    EXPECT_EQ(fake_players_count("t:chip"), 2u);
    // With build shape 0 it takes the two top slots.
    layers(7, 0, 5, stone_, 3);
    apply(use(7, 0, 5, action("t:actions/using/chisel")), 0);
    EXPECT_EQ(slots(7, 0, 5)[0], stone_);
    EXPECT_EQ(slots(7, 0, 5)[1], 0);
    EXPECT_EQ(fake_players_count("t:chip"), 3u);
}

TEST_F(ItemUse, BreakingActsOnModeledBlocksAndConsumingToolsDoNot) {
    packet_block_action_t lamp = place(5, 0, 5, lamp_);
    world_service_block_action_sync(0, &lamp);
    layers(6, 0, 5, stone_, 16);
    fake_net_frames_clear();
    apply(use(6, 0, 5, action("t:actions/breaking/stone")), 0);
    EXPECT_EQ(slots(6, 0, 5)[15], stone_) << "breaking does not act on a plain block";
    EXPECT_EQ(resyncs(), 1u);
    apply(use(5, 0, 5, action("t:actions/using/press_lamp")), 0);
    EXPECT_EQ(block_at(5, 0, 5), lamp_) << "a consuming tool does not act on a modeled block";
    EXPECT_EQ(resyncs(), 2u);
    EXPECT_EQ(fake_players_count("t:chip"), 0u);

    apply(use(5, 0, 5, action("t:actions/breaking/lamp")), 0);
    EXPECT_EQ(block_at(5, 0, 5), air_);
    EXPECT_EQ(fake_players_count("t:lamp"), 1u);
    auto actions = player_actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back().second.kind, 1);
    EXPECT_EQ(actions.back().second.index, lamp_);
}

TEST_F(ItemUse, ItemsLyingInTheCellAreCraftedAndWorked) {
    ASSERT_NE(world_service_item_spawn_sync(0, 5, 0, 5, "t:stick", 5), 0u);
    ASSERT_NE(world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 1), 0u);
    apply(use(5, 0, 5, action("t:actions/craft/charm")), 0);
    EXPECT_EQ(fake_players_count("t:charm"), 1u);
    EXPECT_EQ(items_count("t:stick"), 2u);
    EXPECT_EQ(items_count("t:chip"), 0u);
    apply(use(5, 0, 5, action("t:actions/craft/charm")), 0);
    EXPECT_EQ(fake_players_count("t:charm"), 1u) << "two sticks and no chip make nothing";
    EXPECT_EQ(items_count("t:stick"), 2u);

    // Sharpening takes the two sticks and grants its results once per stick taken.
    apply(use(5, 0, 5, action("t:actions/using/sharpen")), 0);
    EXPECT_EQ(items_count("t:stick"), 0u);
    EXPECT_EQ(fake_players_count("t:chip"), 2u);
    apply(use(5, 0, 5, action("t:actions/using/sharpen")), 0);
    EXPECT_EQ(fake_players_count("t:chip"), 2u) << "nothing left to sharpen";
}

TEST_F(ItemUse, GrantsThatDoNotFitLieDownAroundTheCellUnlessInGodMode) {
    layers(5, 0, 5, sand_, 4);
    fake_players_slot_put(actor_, "slot.lefthand", "t:charm", 1);
    fake_players_slot_put(actor_, "slot.righthand", "t:pick", 1);
    apply(use(5, 0, 5, action("t:actions/using/dig_sand")), 0);
    EXPECT_EQ(fake_players_count("t:sand"), 0u);
    EXPECT_EQ(items_count("t:sand"), 1u) << "the sand lies down beside the full hands";
    apply(use(5, 0, 5, kBare), 1);
    EXPECT_EQ(items_count("t:sand"), 1u) << "god mode conjures; what does not fit is not dropped";
    EXPECT_EQ(slots(5, 0, 5)[2], 0);
    EXPECT_EQ(slots(5, 0, 5)[1], sand_);

    // Seventeen results: the first 16 are granted, one each, and the hands take two of them; the rest lies down.
    fake_players_slot_put(actor_, "slot.lefthand", "", 0);
    fake_players_slot_put(actor_, "slot.righthand", "", 0);
    packet_block_action_t lamp = place(8, 0, 8, lamp_);
    world_service_block_action_sync(0, &lamp);
    ticks(1, false);
    apply(use(8, 0, 8, action("t:actions/using/shower")), 0);
    EXPECT_EQ(block_at(8, 0, 8), lamp_);
    std::map<std::string, uint64_t> held = fake_players_totals();
    uint64_t lying = 0;
    for (const dropped_item_t &stack : items()) {
        lying += stack.count;
    }
    lying -= 1; // the sand dropped before
    uint64_t in_hands = 0;
    for (const auto &entry : held) {
        in_hands += entry.second;
    }
    EXPECT_EQ(in_hands, 2u);
    EXPECT_EQ(in_hands + lying, 16u);

    EXPECT_EQ(items_count("t:gem6"), 0u);
}

TEST_F(ItemUse, ATimingRecordIsForgottenAfterFiveMinutesWithoutAUse) {
    layers(5, 0, 5, sand_, 2);
    fake_players_slot_put(actor_, "slot.righthand", "t:pick", 1);
    apply(use(5, 0, 5, action("t:actions/using/dig_sand")), 0);
    ASSERT_EQ(slots(5, 0, 5)[1], 0) << "the timed use went through and was recorded";

    const uint64_t now = time_monotonic_ms_get();
    thread_mutex_lock(&g_edit_mutex);
    EXPECT_EQ(_use_timing_touch(actor_.data(), now), 1u);
    EXPECT_EQ(_use_timing_touch(watcher_.data(), now + 300000), 2u) << "300 s unseen is not yet too long";
    EXPECT_EQ(_use_timing_touch(watcher_.data(), now + 300001), 1u) << "the actor's record is gone";
    EXPECT_EQ(_use_timing_touch(actor_.data(), now + 300001), 2u) << "and is made afresh";
    thread_mutex_unlock(&g_edit_mutex);
}

TEST_F(ItemUse, ACraftFiredWithoutAPlayerLaysItsResultsAroundTheCell) {
    ASSERT_NE(world_service_item_spawn_sync(0, 5, 0, 5, "t:stick", 3), 0u);
    ASSERT_NE(world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 1), 0u);
    EXPECT_TRUE(world_service_action_fire(0, "t:actions/craft/charm", 5, 0, 5, nullptr));
    EXPECT_EQ(items_count("t:charm"), 1u);
    EXPECT_EQ(items_count("t:stick"), 0u);
    EXPECT_EQ(items_count("t:chip"), 0u);
    EXPECT_EQ(fake_players_count("t:charm"), 0u);
    EXPECT_FALSE(world_service_action_fire(0, "t:actions/craft/charm", 5, 0, 5, nullptr)) << "nothing left to craft";
}
