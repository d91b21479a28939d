// Dropped items: stacks and their caps, the surplus spread, falling, melting and burning in hot cells, the
// ITEM_SPAWN traffic, and "items.dat" written, read back and read when damaged.
#include "server_world/play_fixture.h"

#include "content/items.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "server/items_dat.h"
#include "server_world/notice_capture.h"
#include "world/physics.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

std::vector<uint8_t> _read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void _write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One items.dat record as the format lays it out.
void _record(std::vector<uint8_t> &out, int32_t x, int32_t y, int32_t z, float ox, float oy, float oz, uint8_t face,
             uint8_t orientation, uint32_t count, const std::string &id) {
    uint8_t buffer[512];
    net_buffer_t writer;
    net_buffer_write_init(&writer, buffer, sizeof(buffer));
    net_buffer_write_i32(&writer, x);
    net_buffer_write_i32(&writer, y);
    net_buffer_write_i32(&writer, z);
    net_buffer_write_float(&writer, ox);
    net_buffer_write_float(&writer, oy);
    net_buffer_write_float(&writer, oz);
    net_buffer_write_u8(&writer, face);
    net_buffer_write_u8(&writer, orientation);
    net_buffer_write_u32(&writer, count);
    net_buffer_write_string(&writer, id.c_str());
    out.insert(out.end(), buffer, buffer + writer.position);
}

std::vector<uint8_t> _header(uint32_t count, uint8_t version = 2) {
    return {version, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16),
            static_cast<uint8_t>(count >> 24)};
}

} // namespace

class DroppedItems : public PlayFixture {
protected:
    void SetUp() override {
        PlayFixture::SetUp();
        area_make();
    }
    // Adds a stack as it lies (world lock held inside).
    uint32_t lay(int32_t x, int32_t y, int32_t z, const char *id, uint32_t count, uint8_t face) {
        thread_mutex_lock(&g_edit_mutex);
        dropped_item_t *stack = _slot_open(dim(0), x, y, z, item(id), count, face, 0.5f, 0.0f, 0.5f, 0);
        uint32_t stack_id = stack ? stack->id : 0;
        thread_mutex_unlock(&g_edit_mutex);
        return stack_id;
    }
    // Makes the cell hot: delta K over its ambient temperature, awake in the thermal tier.
    void heat(int32_t x, int32_t y, int32_t z, float delta) {
        thread_mutex_lock(&g_edit_mutex);
        ASSERT_TRUE(chunk_store_dynamics_wake(dim(0)->store, x, y, z, delta, 0.0f, CELL_TIER_THERMAL));
        thread_mutex_unlock(&g_edit_mutex);
    }
    dropped_item_t stack_of(uint32_t id) {
        for (const dropped_item_t &stack : items()) {
            if (stack.id == id) {
                return stack;
            }
        }
        return dropped_item_t{};
    }
};

TEST_F(DroppedItems, StacksFillToTheirSizeAtTheCellsSpotsAndASpawnIsAllOrNothing) {
    uint32_t first = world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 5); // stack size 4
    ASSERT_NE(first, 0u);
    std::vector<dropped_item_t> stacks = items();
    ASSERT_EQ(stacks.size(), 2u);
    EXPECT_EQ(stacks[0].id, first);
    EXPECT_EQ(stacks[0].count, 4u);
    EXPECT_EQ(stacks[1].count, 1u);
    EXPECT_FLOAT_EQ(stacks[0].ox, 0.5f);
    EXPECT_FLOAT_EQ(stacks[0].oz, 0.5f);
    EXPECT_FLOAT_EQ(stacks[1].ox, 0.25f);
    EXPECT_FLOAT_EQ(stacks[1].oz, 0.25f);
    EXPECT_EQ(stacks[0].face, 255);
    EXPECT_EQ(fake_net_frames(PACKET_ITEM_SPAWN).size(), 2u);

    // The cell has room for 27 more chips (3 in the open stack, 6 new stacks of 4): 28 do not go in at all.
    EXPECT_EQ(world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 28), 0u);
    EXPECT_EQ(items_count("t:chip"), 5u);
    // Topping up reports the stack it touched first.
    EXPECT_EQ(world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 27), stacks[1].id);
    EXPECT_EQ(items().size(), 8u);
    EXPECT_EQ(world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 1), 0u);
    EXPECT_EQ(world_service_item_spawn_sync(0, 5, 0, 5, "t:nothing", 1), 0u);
    EXPECT_EQ(world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 0), 0u);

    EXPECT_TRUE(world_service_item_remove_sync(0, first));
    EXPECT_FALSE(world_service_item_remove_sync(0, first));
    EXPECT_EQ(items_count("t:chip"), 28u);
    EXPECT_EQ(fake_net_frames(PACKET_ITEM_DESPAWN).size(), 1u);
}

TEST_F(DroppedItems, ASurplusSpreadsToRestingPlacesAndOnlyTheLastResortBreaksTheCaps) {
    // A full cell on the floor: the surplus goes to the nearest cells that rest on something.
    ASSERT_NE(world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 32), 0u);
    thread_mutex_lock(&g_edit_mutex);
    _item_place_overflow_locked(dim(0), 5, 0, 5, item("t:chip"), 6);
    thread_mutex_unlock(&g_edit_mutex);
    EXPECT_EQ(items_count("t:chip"), 38u);
    for (const dropped_item_t &stack : items()) {
        EXPECT_LE(stack.count, 4u);
        EXPECT_EQ(stack.y, 0);
        EXPECT_LE(std::abs(stack.x - 5), 1);
        EXPECT_LE(std::abs(stack.z - 5), 1);
    }
    EXPECT_EQ(world_service_items_near(0, 5, 0, 5, 0, nullptr, 0), 8u);

    // High in the air nothing rests within reach: the surplus is forced into the cell, onto its first stack of
    // the item beyond the stack size, and a ninth stack opens only for an item the cell does not hold yet.
    ASSERT_NE(world_service_item_spawn_sync(0, 5, 40, 5, "t:chip", 32), 0u);
    thread_mutex_lock(&g_edit_mutex);
    _item_place_overflow_locked(dim(0), 5, 40, 5, item("t:chip"), 3);
    EXPECT_EQ(_cell_stack_count(dim(0), 5, 40, 5), 8u);
    _item_place_overflow_locked(dim(0), 5, 40, 5, item("t:stick"), 2);
    EXPECT_EQ(_cell_stack_count(dim(0), 5, 40, 5), 9u);
    thread_mutex_unlock(&g_edit_mutex);
    std::vector<dropped_item_t> high(16);
    high.resize(world_service_items_near(0, 5, 40, 5, 0, high.data(), high.size()));
    ASSERT_EQ(high.size(), 9u);
    EXPECT_EQ(high[0].count, 7u);
    EXPECT_EQ(high[8].item, item("t:stick"));
    EXPECT_EQ(high[8].count, 2u);
}

TEST_F(DroppedItems, StacksOnAFloorFallWhenItGoesAndStacksOnAWallStay) {
    uint32_t lying = lay(5, 0, 5, "t:stick", 3, 1);
    uint32_t hanging = lay(5, 0, 5, "t:stick", 2, 2);
    packet_block_action_t dig = breaking(5, -1, 5);
    world_service_block_action_sync(0, &dig);
    ticks(1);
    EXPECT_EQ(stack_of(lying).y, -1) << "onto the stone below the hole";
    EXPECT_EQ(stack_of(hanging).y, 0);

    // A fall covers at most 63 cells in one step (the world frozen, so that the ledge does not fall first).
    chunk_put_uniform(0, {0, 1, 0}, cell_word_make(air_, 0, 0, 0, 0, CELL_PHASE_GAS));
    packet_block_action_t ledge = place(10, 100, 10, stone_);
    world_service_block_action_sync(0, &ledge);
    ticks(1, false);
    uint32_t high = lay(10, 101, 10, "t:stick", 1, 255);
    packet_block_action_t away = breaking(10, 100, 10);
    world_service_block_action_sync(0, &away);
    ticks(1, false);
    EXPECT_EQ(stack_of(high).y, 100 - 62);
}

// A changed cell looks for stacks only in columns that hold one: the count of each column follows stacks that are taken
// away (the last stack of the list moving into the place of the one taken) and laid again.
TEST_F(DroppedItems, StacksStillFallAfterOthersWereTakenAwayAndLaid) {
    lay(3, 0, 3, "t:stick", 1, 1);
    uint32_t early = lay(5, 0, 5, "t:stick", 1, 1);
    uint32_t last = lay(7, 0, 7, "t:stick", 1, 1);
    packet_block_action_t first_dig = breaking(5, -1, 5);
    world_service_block_action_sync(0, &first_dig);
    ticks(1);
    ASSERT_EQ(stack_of(early).y, -1);

    thread_mutex_lock(&g_edit_mutex);
    _item_remove_at(dim(0), 0); // the stack at (3, 0, 3); the one at (7, 0, 7) takes its place
    thread_mutex_unlock(&g_edit_mutex);
    uint32_t again = lay(3, 0, 3, "t:stick", 2, 1);
    ASSERT_EQ(items().size(), 3u);
    for (const int32_t at : {3, 7}) {
        packet_block_action_t dig = breaking(at, -1, at);
        world_service_block_action_sync(0, &dig);
    }
    ticks(1);
    EXPECT_EQ(stack_of(last).y, -1);
    EXPECT_EQ(stack_of(again).y, -1);
}

TEST_F(DroppedItems, HotCellsMeltStacksIntoLayersAndSetBurnableOnesOnFire) {
    uint32_t sand = lay(5, 0, 5, "t:sand", 3, 1);
    heat(5, 0, 5, 1000.0f); // far above the sand's melting point of 600 K
    tick_at(1);             // odd: no physics; the once-a-second item pass runs on the first simulated tick
    EXPECT_EQ(stack_of(sand).id, 0u) << "the whole stack became layers";
    std::vector<uint16_t> melted = slots(5, 0, 5);
    EXPECT_EQ(melted[0], sand_);
    EXPECT_EQ(melted[1], sand_);
    EXPECT_EQ(melted[2], sand_);
    EXPECT_EQ(melted[3], 0);
    EXPECT_EQ(cell_word_phase(word(5, 0, 5)), CELL_PHASE_LIQUID);
    ASSERT_EQ(fake_net_frames(PACKET_ITEM_DESPAWN).size(), 1u);

    // A cool cell, or one of a chunk without thermal activity, leaves its stacks alone.
    uint32_t cold = lay(7, 0, 5, "t:sand", 2, 1);
    uint32_t planks = lay(9, 0, 5, "t:plank", 5, 1);
    heat(9, 0, 5, 400.0f); // above the plank's ignition at 500 K
    dim(0)->item_pass_ms = 0;
    tick_at(3);
    EXPECT_EQ(stack_of(cold).count, 2u);
    EXPECT_EQ(stack_of(planks).id, 0u);
    EXPECT_EQ(slots(9, 0, 5)[4], plank_);
    EXPECT_EQ(slots(9, 0, 5)[5], 0);
    cell_dynamics_t dynamics;
    thread_mutex_lock(&g_edit_mutex);
    ASSERT_TRUE(chunk_store_dynamics_get(dim(0)->store, 9, 0, 5, &dynamics));
    thread_mutex_unlock(&g_edit_mutex);
    EXPECT_EQ(dynamics.burning_block, plank_);
}

TEST_F(DroppedItems, AJoiningPlayerGetsEveryStackInBatchesOf128) {
    const fake_uuid_t joiner = fake_uuid(7);
    player_at(joiner, 0, 0, 0);
    world_service_items_send(joiner.data(), 0);
    EXPECT_TRUE(fake_net_frames(PACKET_ITEM_SPAWN_BATCH).empty()) << "no stacks, nothing sent";
    for (int32_t i = 0; i < 300; ++i) {
        ASSERT_NE(world_service_item_spawn_sync(0, i % 60, 0, i / 60, "t:stick", 1 + i % 5), 0u);
    }
    fake_net_frames_clear();
    world_service_items_send(joiner.data(), 0);
    std::vector<fake_frame_t> frames = fake_net_frames(PACKET_ITEM_SPAWN_BATCH);
    ASSERT_EQ(frames.size(), 3u);
    std::vector<dropped_item_t> expected = items();
    size_t seen = 0;
    for (const fake_frame_t &frame : frames) {
        EXPECT_EQ(frame.player, joiner);
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        uint16_t count = 0;
        ASSERT_TRUE(packet_item_spawn_batch_header_read(&reader, &count));
        for (uint16_t i = 0; i < count; ++i, ++seen) {
            packet_item_spawn_t spawn;
            ASSERT_TRUE(packet_item_spawn_read(&reader, &spawn));
            EXPECT_EQ(spawn.id, expected[seen].id);
            EXPECT_EQ(spawn.count, expected[seen].count);
        }
    }
    EXPECT_EQ(seen, 300u);
    EXPECT_EQ(frames[2].body.size(), 2u + 44u * PACKET_ITEM_SPAWN_SIZE);
}

// An items.dat that cannot be written (its temporary file blocked by a folder, which no right passes over) is told
// once however often the save passes try, and the list stays due: once the way is clear the next save pass writes
// it, without waiting for its items to change again.
TEST_F(DroppedItems, ItemsDatThatCannotBeWrittenIsToldOnceAndWrittenByALaterSavePass) {
    const std::string file = dim_dir("overworld") + "/items.dat";
    ASSERT_TRUE(std::filesystem::create_directories(file + ".tmp/x"));
    NoticeCapture notices;
    // The next tick saves again once the chunks the last save pass handed to the pool are written.
    auto save_pass = [this]() {
        while (g_save_in_flight.load()) {
            thread_sleep_ms(1);
        }
        g_service.last_save_ms = 0;
        ticks(1);
    };
    world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 6);
    save_pass();
    save_pass();
    const std::string failed = "Could not write '" + file +
                               "' (Is a directory): the dropped items of dimension "
                               "'overworld' are not saved";
    std::vector<std::string> told = notices.lines();
    EXPECT_EQ(std::count(told.begin(), told.end(), failed), 1) << testing::PrintToString(told);
    EXPECT_FALSE(std::filesystem::exists(file));

    std::filesystem::remove_all(file + ".tmp");
    save_pass();
    ASSERT_TRUE(std::filesystem::exists(file));
    told = notices.lines();
    EXPECT_EQ(std::count(told.begin(), told.end(), "Wrote '" + file + "' again"), 1) << testing::PrintToString(told);
    const std::vector<dropped_item_t> before = items();
    service_restart();
    EXPECT_EQ(items().size(), before.size());
}

TEST_F(DroppedItems, ItemsDatKeepsEveryStackAcrossARestart) {
    world_service_item_spawn_sync(0, 5, 0, 5, "t:chip", 6);
    lay(-3, 17, 2, "t:stick", 9, 2);
    world_service_item_spawn_sync(1, 1, 2, 3, "t:pick", 1);
    ticks(1); // the first tick's save pass writes the changed lists
    ASSERT_TRUE(std::filesystem::exists(dim_dir("overworld") + "/items.dat"));
    EXPECT_FALSE(std::filesystem::exists(dim_dir("overworld") + "/items.dat.tmp"));
    std::vector<dropped_item_t> before = items();
    std::vector<dropped_item_t> before_deep = items(1);

    service_restart();
    std::vector<dropped_item_t> after = items();
    std::vector<dropped_item_t> after_deep = items(1);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(i);
        dropped_item_t expected = before[i];
        expected.id = after[i].id; // ids are given anew
        EXPECT_EQ(memcmp(&after[i], &expected, sizeof(expected)), 0);
    }
    ASSERT_EQ(after_deep.size(), 1u);
    EXPECT_EQ(after_deep[0].item, before_deep[0].item);
}

TEST_F(DroppedItems, ADamagedItemsDatLoadsWhatItCanAndSaysWhatItSkipped) {
    service_stop();
    const std::string path = dim_dir("overworld") + "/items.dat";
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> counts; // the stacks expected, by count
        const char *said;
    };
    std::vector<uint8_t> good = _header(3);
    _record(good, 1, 0, 1, 0.25f, 0.0f, 0.75f, 1, 5, 3, "t:stick");
    _record(good, 2, 0, 1, 0.5f, 0.0f, 0.5f, 255, 30, 4, "t:gone");
    _record(good, 3, 0, 1, NAN, 7.0f, -2.0f, 1, 0, 2, "t:chip");
    std::vector<uint8_t> cut(good.begin(), good.end() - 5);
    std::vector<uint8_t> short_count = _header(9);
    short_count.insert(short_count.end(), good.begin() + 5, good.end());
    const Case cases[] = {
        {"an unknown item", good, {3, 2}, "Skipped 1 stack(s)"},
        {"a file cut inside its last record", cut, {3}, "declares 3 stack(s) but ends after 2"},
        {"a count beyond the records", short_count, {3, 2}, "declares 9 stack(s) but ends after 3"},
        {"another version",
         [] {
             std::vector<uint8_t> v = _header(0, 3);
             return v;
         }(),
         {},
         "not a dropped-items file of version 2"},
        {"a header cut short", {2, 1, 0}, {}, "not a dropped-items file of version 2"},
        {"an empty file", {}, {}, "not a dropped-items file of version 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        _write_file(path, c.bytes);
        std::string log = service_start();
        std::vector<dropped_item_t> loaded = items();
        ASSERT_EQ(loaded.size(), c.counts.size());
        for (size_t i = 0; i < loaded.size(); ++i) {
            EXPECT_EQ(loaded[i].count, c.counts[i]);
            EXPECT_GE(loaded[i].ox, 0.0f);
            EXPECT_LE(loaded[i].ox, 1.0f);
            EXPECT_GE(loaded[i].oz, 0.0f);
            EXPECT_LE(loaded[i].oy, 1.0f);
            EXPECT_LT(loaded[i].orientation, 24);
        }
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        service_stop();
    }

    // The next save drops the unknown item for good.
    _write_file(path, good);
    service_start();
    service_stop();
    std::vector<uint8_t> saved = _read_file(path);
    ASSERT_GE(saved.size(), 5u);
    EXPECT_EQ(saved[1], 2u);
    EXPECT_EQ(std::string(saved.begin(), saved.end()).find("t:gone"), std::string::npos);
    service_start();
}

TEST_F(DroppedItems, ADamagedItemsDatIsKeptBesideAndTheStacksReadAreWrittenAgain) {
    service_stop();
    const std::string path = dim_dir("overworld") + "/items.dat";
    std::vector<uint8_t> sound = _header(1);
    _record(sound, 1, 0, 1, 0.25f, 0.0f, 0.75f, 1, 5, 3, "t:stick");
    std::vector<uint8_t> not_finite = _header(2);
    _record(not_finite, 1, 0, 1, 0.25f, 0.0f, 0.75f, 1, 5, 3, "t:stick");
    _record(not_finite, 2, 0, 1, NAN, INFINITY, 0.5f, 1, 0, 2, "t:chip");
    std::vector<uint8_t> out_of_range = _header(2);
    _record(out_of_range, 1, 0, 1, 0.25f, 0.0f, 0.75f, 1, 5, 3, "t:stick");
    _record(out_of_range, 2, 0, 1, 0.5f, 0.0f, 1.5f, 1, 30, 2, "t:chip");
    std::vector<uint8_t> cut(not_finite.begin(), not_finite.end() - 3);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes; // empty: a file of oversize zero bytes
        uint64_t oversize;
        size_t stacks;
        const char *what; // null: the file is sound and is not kept
        const char *instead;
    };
    const Case cases[] = {
        {"sound", sound, 0, 1, nullptr, nullptr},
        {"cut short", cut, 0, 1, "it declares 2 stack(s) but ends after 1",
         "keeping the 1 stack(s) read, out-of-range values brought into range"},
        {"not finite", not_finite, 0, 2, "1 stack(s) with a position in the cell or an orientation out of range",
         "keeping the 2 stack(s) read, out-of-range values brought into range"},
        {"out of range", out_of_range, 0, 2, "1 stack(s) with a position in the cell or an orientation out of range",
         "keeping the 2 stack(s) read, out-of-range values brought into range"},
        {"another version", _header(0, 7), 0, 0, "not a dropped-items file of version 2",
         "starting without dropped items"},
        {"oversized",
         {},
         64ull * 1024 * 1024 + 1,
         0,
         "67108865 bytes, over the limit of 67108864",
         "starting without dropped items"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path + ".damaged.1");
        if (c.bytes.empty()) {
            _write_file(path, {});
            std::filesystem::resize_file(path, c.oversize); // sparse: no room taken on the disk
        } else {
            _write_file(path, c.bytes);
        }
        std::string log = service_start();
        std::vector<dropped_item_t> loaded = items();
        EXPECT_EQ(loaded.size(), c.stacks);
        for (const dropped_item_t &stack : loaded) {
            EXPECT_TRUE(stack.ox >= 0.0f && stack.ox <= 1.0f && stack.oy >= 0.0f && stack.oy <= 1.0f &&
                        stack.oz >= 0.0f && stack.oz <= 1.0f);
            EXPECT_LT(stack.orientation, 24);
        }
        service_stop();
        if (!c.what) {
            EXPECT_FALSE(std::filesystem::exists(path + ".damaged.1"));
            EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
            continue;
        }
        if (c.bytes.empty()) {
            EXPECT_EQ(std::filesystem::file_size(path + ".damaged.1"), c.oversize);
        } else {
            EXPECT_EQ(_read_file(path + ".damaged.1"), c.bytes) << "kept as it was";
        }
        EXPECT_NE(log.find("[W][WorldService] '" + path + "' is damaged (" + c.what + "): kept as '" + path +
                           ".damaged.1'; " + c.instead + "\n"),
                  std::string::npos)
            << log;
        // The stacks kept are in a sound file under the old name, with their values in range.
        std::vector<uint8_t> saved = _read_file(path);
        items_read_stats_t stats;
        uint32_t added = 0;
        items_dat_read(
            saved.data(), saved.size(), [](const char *id, void *) { return items_id_get(id); }, nullptr,
            [](const dropped_item_t *, void *user) { return ++*static_cast<uint32_t *>(user) > 0; }, &added, &stats);
        EXPECT_EQ(added, c.stacks);
        EXPECT_EQ(stats.truncated + stats.bad_header + stats.repaired + stats.unknown, 0u);
    }
    service_start();
}
