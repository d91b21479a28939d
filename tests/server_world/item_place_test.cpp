// Dropping items from a hand into the world and picking them up: the hands and the ground change exactly, a
// full cell takes nothing, liquids are poured as layers, full hands swap, and a stack picked up by many at once
// goes to exactly one of them.
#include "server_world/play_fixture.h"

#include "engine/platform/thread.h"

#include <atomic>

// Sends item drops and pickups to the world service and checks what became of them in the fake
// player records, in the stacks lying in the world and in the action frames sent. Most tests go
// through helpers that fill in a request, issue it and wait for the pool before returning, so
// checks can follow at once. The two racing tests call the service from their own threads instead;
// there the threads are joined first and the pool is waited for afterwards. Item totals are
// compared over hands and ground together, since a move must neither create nor lose items outside
// god mode.
class ItemPlace : public PlayFixture {
protected:
    void SetUp() override {
        PlayFixture::SetUp();
        area_make();
        player_at(actor_, 5.5, 0.0, 5.5);
        player_at(watcher_, 9.5, 0.0, 9.5);
    }
    // Drops from the right hand onto the top face of the floor cell (x, -1, z), into (x, 0, z).
    void drop(int32_t x, int32_t z, uint32_t count, uint8_t god = 0, uint32_t onto = 0) {
        packet_item_place_t body = {};
        body.x = x;
        body.y = -1;
        body.z = z;
        body.face = 1;
        body.hand = 1;
        body.offset_x = 0.3f;
        body.offset_y = 0.0f;
        body.offset_z = 0.6f;
        body.orientation = 5;
        // With 0 the drop goes by the cell and face above. An id of a stack takes precedence over
        // them: the items go to that stack's cell, even when the face points at another one.
        body.stack_id = onto;
        body.count = count;
        world_service_item_place(actor_.data(), 0, &body, god);
        // The service moves items on pool threads, so hands and ground may be read only after this
        // wait.
        pool_wait();
    }
    // A count of 0 asks for the whole stack, and hand is 0 for the left and 1 for the right. The
    // service takes the hand before the count, the reverse of the order here.
    void pickup(uint32_t id, uint32_t count = 0, uint8_t hand = 1, const fake_uuid_t *who = nullptr) {
        world_service_item_pickup((who ? *who : actor_).data(), 0, id, hand, count);
        pool_wait();
    }
    std::vector<dropped_item_t> at(int32_t x, int32_t y, int32_t z) {
        std::vector<dropped_item_t> out(32);
        // The service fills the buffer and returns how many stacks it wrote; the resize cuts off
        // the unused entries. The 32 entries are ample for one cell, which is full at 8 stacks.
        out.resize(world_service_items_near(0, x, y, z, 0, out.data(), out.size()));
        return out;
    }
    const fake_uuid_t actor_ = fake_uuid(1);
    const fake_uuid_t watcher_ = fake_uuid(2);
};

TEST_F(ItemPlace, DroppingMovesTheHandsItemsIntoTheCellBesideTheFace) {
    fake_players_slot_put(actor_, "slot.righthand", "t:stick", 5);
    drop(5, 5, 2);
    std::vector<dropped_item_t> lying = at(5, 0, 5);
    ASSERT_EQ(lying.size(), 1u);
    EXPECT_EQ(lying[0].count, 2u);
    EXPECT_EQ(lying[0].face, 1);
    EXPECT_EQ(lying[0].orientation, 5);
    EXPECT_FLOAT_EQ(lying[0].ox, 0.3f);
    EXPECT_FLOAT_EQ(lying[0].oz, 0.6f);
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").count, 3u);
    auto actions = player_actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].second.kind, 0);
    EXPECT_EQ(actions[0].first.player, actor_);
    EXPECT_GE(fake_players_inventory_sends(actor_), 1u);

    // The 3 sticks left after the first drop join the 2 already lying, which makes the 5 counted
    // below.
    drop(5, 5, 0); // the whole hand
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").count, 0u);
    EXPECT_EQ(items_count("t:stick"), 5u);

    // God mode drops without taking.
    fake_players_slot_put(actor_, "slot.righthand", "t:chip", 3);
    drop(6, 5, 0, 1);
    EXPECT_EQ(items_count("t:chip"), 3u);
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").count, 3u);
}

TEST_F(ItemPlace, AFullCellTakesNothingAndAFullTargetSpillsIntoNewStacks) {
    ASSERT_NE(world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 32), 0u); // 8 full stacks
    fake_players_slot_put(actor_, "slot.righthand", "t:chip", 3);
    // All 3 chips stay in the hand, and a refused drop announces no action either.
    drop(5, 5, 0);
    EXPECT_EQ(at(5, 0, 5).size(), 8u);
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").count, 3u);
    EXPECT_TRUE(player_actions().empty());

    // Stacking onto a full stack of another cell goes on with new stacks beside it.
    uint32_t target = world_service_item_spawn_sync(0, 7, 0, 5, "t:chip", 4);
    // The face still points at the full cell (5, 0, 5), but the target lies in (7, 0, 5), which
    // has room. The target already has its 4 chips, so the 3 from the hand form a second stack.
    drop(5, 5, 0, 0, target);
    std::vector<dropped_item_t> beside = at(7, 0, 5);
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_EQ(beside[0].count, 4u);
    EXPECT_EQ(beside[1].count, 3u);
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").count, 0u);

    // A target holding another item, or gone, takes nothing.
    fake_players_slot_put(actor_, "slot.righthand", "t:stick", 2);
    // The target's cell holds only 2 stacks, so it is the differing item that stops this drop, not
    // a lack of room.
    drop(5, 5, 0, 0, target);
    drop(5, 5, 0, 0, 999999);
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").count, 2u);
    EXPECT_EQ(items_count("t:stick"), 0u);
}

TEST_F(ItemPlace, ALiquidBlockItemIsPouredAsALayer) {
    fake_players_slot_put(actor_, "slot.righthand", "t:lava", 2);
    // The whole hand of 2 is offered, yet one drop pours a single layer: 1 item is spent, 1 stays,
    // and none lies on the ground as an item.
    drop(5, 5, 0);
    ticks(1, false);
    EXPECT_EQ(slots(5, 0, 5)[0], lava_);
    EXPECT_EQ(items_count("t:lava"), 0u);
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").count, 1u) << "one layer costs one item";
}

TEST_F(ItemPlace, PickingUpFillsTheHandsAndEmptiesTheStack) {
    uint32_t sticks = world_service_item_spawn_sync(0, 5, 0, 5, "t:stick", 9);
    pickup(sticks, 4);
    EXPECT_EQ(fake_players_count("t:stick"), 4u);
    EXPECT_EQ(items_count("t:stick"), 5u);
    // Takes the 5 sticks that the partial pickup left, which uses up the stack and its id.
    pickup(sticks);
    EXPECT_EQ(fake_players_count("t:stick"), 9u);
    EXPECT_TRUE(items().empty());
    auto actions = player_actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[1].second.kind, 3);
    EXPECT_EQ(actions[1].second.index, item("t:stick"));
    pickup(sticks); // gone: nothing happens
    EXPECT_EQ(fake_players_count("t:stick"), 9u);

    // What the hands cannot hold stays on the ground.
    fake_players_slot_put(actor_, "slot.righthand", "t:charm", 1);
    // The 9 sticks from before are in the left hand, which is full at 16, and the charm blocks the
    // right. So 7 of these 16 are taken and 9 stay lying.
    uint32_t more = world_service_item_spawn_sync(0, 5, 0, 5, "t:stick", 16);
    pickup(more);
    EXPECT_EQ(fake_players_count("t:stick"), 16u);
    EXPECT_EQ(items_count("t:stick"), 9u);
}

TEST_F(ItemPlace, FullHandsSwapOnlyWhenTheCellTakesTheWholeHand) {
    fake_players_slot_put(actor_, "slot.lefthand", "t:charm", 1);
    fake_players_slot_put(actor_, "slot.righthand", "t:chip", 4);
    // The 20 sticks lie as stacks of 16 and 4. The swap lays down the 4 chips and brings the 16
    // into the right hand, leaving 4 on the ground.
    uint32_t sticks = world_service_item_spawn_sync(0, 5, 0, 5, "t:stick", 20);
    ASSERT_NE(sticks, 0u);
    pickup(sticks);
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").item, "t:stick");
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").count, 16u);
    EXPECT_EQ(items_count("t:chip"), 4u);
    EXPECT_EQ(items_count("t:stick"), 4u);

    // A cell without room for the whole hand keeps everything as it is.
    ASSERT_NE(world_service_item_spawn_sync(0, 6, 0, 5, "t:stick", 16 * 7), 0u);
    // Seven full stacks of sticks and this one make 8, so the cell is full. The place the gems
    // would leave free does not count as room for the chips.
    uint32_t last = world_service_item_spawn_sync(0, 6, 0, 5, "t:gem1", 3);
    fake_players_slot_put(actor_, "slot.righthand", "t:chip", 4);
    pickup(last);
    EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").item, "t:chip");
    EXPECT_EQ(items_count("t:gem1"), 3u);
    // These are the 4 chips laid down by the first swap; a swap here would have made them 8.
    EXPECT_EQ(items_count("t:chip"), 4u);
}

// The swap empties and refills the hand the player picks up with, never the other one: with both hands holding
// the same item, taking it from whichever hand comes first would leave the chosen hand full and the picked
// stack with nowhere to go.
TEST_F(ItemPlace, FullHandsSwapWithTheChosenHandOnly) {
    struct Case {
        const char *name;
        const char *left;
        uint32_t left_count;
        const char *right;
        uint32_t right_count;
        uint8_t hand;
        // the hands afterwards, and what lies in the cell beside the rest of the picked stack
        const char *left_after;
        uint32_t left_after_count;
        const char *right_after;
        uint32_t right_after_count;
    };
    // In the first case the right hand lays down its 1 stick and takes 4 of the 6 chips, while the
    // 2 sticks on the left stay untouched.
    const Case cases[] = {
        {"right, both hands the same item", "t:stick", 2, "t:stick", 1, 1, "t:stick", 2, "t:chip", 4},
        {"left, both hands the same item", "t:stick", 1, "t:stick", 3, 0, "t:chip", 4, "t:stick", 3},
        {"right, the left hand full", "t:charm", 1, "t:stick", 16, 1, "t:charm", 1, "t:chip", 4},
    };
    int32_t x = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_players_slot_put(actor_, "slot.lefthand", c.left, c.left_count);
        fake_players_slot_put(actor_, "slot.righthand", c.right, c.right_count);
        // What must end up on the ground follows from the chosen hand alone. In the second case
        // that is the left hand's 1 stick; a result of 3 would mean the right hand was emptied.
        const uint32_t swapped = c.hand == 1 ? c.right_count : c.left_count;
        const char *swapped_item = c.hand == 1 ? c.right : c.left;
        uint32_t chips = world_service_item_spawn_sync(0, x, 0, 5, "t:chip", 6);
        ASSERT_NE(chips, 0u);
        pickup(chips, 0, c.hand);
        EXPECT_EQ(fake_players_slot(actor_, "slot.lefthand").item, c.left_after);
        EXPECT_EQ(fake_players_slot(actor_, "slot.lefthand").count, c.left_after_count);
        EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").item, c.right_after);
        EXPECT_EQ(fake_players_slot(actor_, "slot.righthand").count, c.right_after_count);
        uint32_t lying_chips = 0, lying_swapped = 0;
        for (const dropped_item_t &stack : at(x, 0, 5)) {
            lying_chips += stack.item == item("t:chip") ? stack.count : 0;
            lying_swapped += stack.item == item(swapped_item) ? stack.count : 0;
        }
        EXPECT_EQ(lying_chips, 2u) << "a hand takes one stack of 4";
        EXPECT_EQ(lying_swapped, swapped);
        // Each case gets a cell of its own, because the chips and sticks left by one case would
        // distort the sums of the next.
        x += 1;
    }
}

TEST_F(ItemPlace, AStackPickedUpByManyAtOnceGoesToExactlyOne) {
    constexpr uint32_t kPlayers = 16;
    for (uint32_t p = 0; p < kPlayers; ++p) {
        // The numbers from 100 to 115 keep these players apart from actor_ and watcher_, which use
        // 1 and 2.
        player_at(fake_uuid(static_cast<uint8_t>(100 + p)), 5.5, 0.0, 5.5);
    }
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        uint32_t id = world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 3);
        ASSERT_NE(id, 0u);
        std::atomic<bool> go{false};
        struct Job {
            uint32_t id;
            fake_uuid_t who;
            std::atomic<bool> *go;
        };
        // The list is complete before the first thread starts, since the threads keep pointers to
        // its elements and a later push_back could move them.
        std::vector<Job> jobs;
        for (uint32_t p = 0; p < kPlayers; ++p) {
            jobs.push_back(Job{id, fake_uuid(static_cast<uint8_t>(100 + p)), &go});
        }
        std::vector<thread_t *> threads;
        for (Job &job : jobs) {
            threads.push_back(thread_create(
                [](void *user) -> void * {
                    Job *job = static_cast<Job *>(user);
                    // Spins until all threads have been created, so that the pickups start as
                    // close together as possible.
                    while (!job->go->load()) {
                    }
                    world_service_item_pickup(job->who.data(), 0, job->id, 0, 0);
                    return nullptr;
                },
                &job));
        }
        go.store(true);
        for (thread_t *thread : threads) {
            thread_join(thread, nullptr);
        }
        pool_wait();
        uint32_t holders = 0;
        for (uint32_t p = 0; p < kPlayers; ++p) {
            fake_uuid_t who = fake_uuid(static_cast<uint8_t>(100 + p));
            uint32_t held = fake_players_slot(who, "slot.lefthand").count;
            if (held > 0) {
                ++holders;
                EXPECT_EQ(held, 3u);
                // Without this, a winner of an earlier round would still hold chips and be counted
                // as a second holder.
                fake_players_slot_put(who, "slot.lefthand", "", 0);
            }
        }
        EXPECT_EQ(holders, 1u);
        // One holder of 3 and an empty ground together show that the stack was neither duplicated
        // nor lost.
        EXPECT_TRUE(items().empty());
    }
}

TEST_F(ItemPlace, DropsRacingForOneHandNeverSpendItsItemsTwice) {
    fake_players_slow_reads(true);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        fake_players_slot_put(actor_, "slot.righthand", "t:stick", 16);
        // The total below counts both hands, so the left one must start empty.
        fake_players_slot_put(actor_, "slot.lefthand", "", 0);
        std::vector<thread_t *> threads;
        std::atomic<bool> go{false};
        struct Job {
            const fake_uuid_t *who;
            int32_t x;
            uint32_t count;
            std::atomic<bool> *go;
        };
        std::vector<Job> jobs;
        for (uint32_t i = 0; i < 12; ++i) {
            // Counts run from 1 to 9, and nine successive jobs cover them all. That alone asks for
            // 45 sticks against the 16 in the hand, so the drops must compete in every round. Each
            // job aims at its own x, so they share the hand but no cell.
            jobs.push_back(Job{&actor_, static_cast<int32_t>(i), 1 + (i * 7 + round) % 9, &go});
        }
        for (Job &job : jobs) {
            threads.push_back(thread_create(
                [](void *user) -> void * {
                    Job *job = static_cast<Job *>(user);
                    while (!job->go->load()) {
                    }
                    packet_item_place_t body = {};
                    body.x = job->x;
                    body.y = -1;
                    body.z = 20;
                    body.face = 1;
                    body.hand = 1;
                    body.count = job->count;
                    world_service_item_place(job->who->data(), 0, &body, 0);
                    return nullptr;
                },
                &job));
        }
        go.store(true);
        for (thread_t *thread : threads) {
            thread_join(thread, nullptr);
        }
        pool_wait();
        // How many drops succeed is left open; only the sum is fixed. A stick spent twice would
        // raise it above 16, a lost one would lower it.
        EXPECT_EQ(items_count("t:stick") + fake_players_count("t:stick"), 16u);
        for (const dropped_item_t &stack : items()) {
            // Clears the ground for the next round, which puts a fresh 16 into the hand and
            // expects that total again.
            world_service_item_remove_sync(0, stack.id);
        }
    }
}
