// Block-update broadcasts: physics changes coalesce per flush into BLOCK_UPDATE_BATCH frames per chunk for
// the players near it, never losing a record to the batch buffer's size; edits go out at once.
#include "server_world/world_fixture.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "net/packet.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace {

// A BLOCK_UPDATE_BATCH frame, read.
struct batch_t {
    fake_uuid_t player;
    std::vector<packet_block_update_t> records;
};

// Reads as many records as each header announces and then expects no bytes to be left over, so a
// count that disagrees with the body fails here, before a test looks at the records.
std::vector<batch_t> _batches() {
    std::vector<batch_t> out;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_BLOCK_UPDATE_BATCH)) {
        batch_t batch{frame.player, {}};
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        uint16_t count = 0;
        EXPECT_TRUE(packet_block_update_batch_header_read(&reader, &count));
        for (uint16_t i = 0; i < count; ++i) {
            packet_block_update_t record;
            EXPECT_TRUE(packet_block_update_read(&reader, &record));
            batch.records.push_back(record);
        }
        EXPECT_EQ(net_buffer_remaining_get(&reader), 0u);
        out.push_back(batch);
    }
    return out;
}

net_client_info_t _row(const fake_uuid_t &player, double x, double y, double z, uint16_t dimension) {
    net_client_info_t row = {};
    memcpy(row.player_uuid, player.data(), 16);
    row.x = x;
    row.y = y;
    row.z = z;
    row.dimension = dimension;
    return row;
}

} // namespace

// Runs the world service over a fake network, with chunk (0, 0, 0) loaded in dimensions 0 and 1
// and one player in dimension 0. A test reports cells with change() and sends what has gathered
// with flush(), on a clock that only the test moves. Both helpers take g_edit_mutex themselves,
// while direct calls into the store or the broadcast code need it locked around them.
class Broadcast : public WorldFixture {
protected:
    void SetUp() override {
        WorldFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        service_start();
        chunk_load(0, chunk_pos_t{0, 0, 0});
        chunk_load(1, chunk_pos_t{0, 0, 0});
        // The player is entered twice: in the fake network and in the rows that the flush is
        // given.
        fake_net_player_set(near_, 10, 10, 10, 0);
        rows_.push_back(_row(near_, 10, 10, 10, 0));
    }
    // Reports a physics change of the cell, as the passes do.
    void change(uint16_t d, int32_t x, int32_t y, int32_t z) {
        change_ctx_t context{fake_net(), dim(d)};
        thread_mutex_lock(&g_edit_mutex);
        // The cell's present block is reported and the store is not written, so a test that needs
        // other contents must set them first.
        _physics_on_change(&context, x, y, z, chunk_store_block_get(dim(d)->store, x, y, z), 0.0f, 0, 1);
        thread_mutex_unlock(&g_edit_mutex);
    }
    void flush() {
        // The step equals the least gap between flushes, so every call through this helper is due:
        // the first runs at 100150, the next at 100300.
        now_ += 150;
        thread_mutex_lock(&g_edit_mutex);
        _bcast_flush(rows_.data(), static_cast<uint32_t>(rows_.size()), now_);
        thread_mutex_unlock(&g_edit_mutex);
    }
    // Gives the cell a block with 15 strata and 8 gases: the largest record there is.
    void fill_maximal(int32_t x, int32_t y, int32_t z) {
        cell_set(0, x, y, z, cell_word_make(stone_, 0, 0, 0, 8, CELL_PHASE_SOLID));
        cell_stratum_t strata[CELL_STRATA_MAX];
        for (uint32_t i = 0; i < CELL_STRATA_MAX; ++i) {
            // The second field runs from 16 in steps of 15 up to 226 for the fifteenth stratum,
            // which still fits its byte.
            strata[i] = cell_stratum_t{water_, static_cast<uint8_t>(16 + 15 * i), CELL_PHASE_LIQUID};
        }
        const uint16_t blocks[4] = {gas_, air_, stone_, water_};
        cell_gas_entry_t gases[CELL_GAS_ENTRY_MAX];
        for (uint32_t i = 0; i < CELL_GAS_ENTRY_MAX; ++i) {
            // No two entries are alike: 0 to 3 pair the four blocks with 0, 4 to 7 pair them with
            // 1, and the amounts run from 100 to 107.
            gases[i] = cell_gas_entry_t{blocks[i % 4], static_cast<uint16_t>(100 + i), static_cast<uint8_t>(i / 4), 0};
        }
        thread_mutex_lock(&g_edit_mutex);
        bool ok = chunk_store_strata_set(dim(0)->store, x, y, z, strata, CELL_STRATA_MAX) &&
                  chunk_store_gas_set(dim(0)->store, x, y, z, gases, CELL_GAS_ENTRY_MAX);
        thread_mutex_unlock(&g_edit_mutex);
        // Checked after the unlock, because a failing ASSERT returns at once and would leave the
        // mutex held.
        ASSERT_TRUE(ok);
    }

    fake_uuid_t near_ = fake_uuid(1);
    std::vector<net_client_info_t> rows_;
    uint64_t now_ = 100000;
};

// Pending changes are kept by cell and not by report. The flush empties that list, yet the chunk
// stays marked for saving, since the two counts are separate.
TEST_F(Broadcast, RepeatedChangesOfACellBecomeOneRecord) {
    flush(); // the first flush after start-up
    for (int i = 0; i < 10; ++i) {
        change(0, 3, 4, 5);
    }
    flush();
    std::vector<batch_t> batches = _batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].records.size(), 1u);
    EXPECT_EQ(batches[0].records[0].x, 3);
    EXPECT_EQ(dim(0)->broadcast_count, 0u);
    // The cell's chunk waits for the save pass.
    EXPECT_EQ(dim(0)->dirty_count, 1u);
}

TEST_F(Broadcast, RecordsTravelSixtyFourToAFrameInChunkAndCellOrder) {
    // Reported from last to first, so the sorted result cannot come from the order of the calls. i
    // = 99 is cell (35, 1, 7) and i = 0 is (0, 0, 7), all within one chunk.
    for (int32_t i = 99; i >= 0; --i) {
        change(0, i % 64, i / 64, 7);
    }
    flush();
    std::vector<batch_t> batches = _batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].records.size(), 64u);
    EXPECT_EQ(batches[1].records.size(), 36u);
    std::vector<std::tuple<int32_t, int32_t, int32_t>> seen;
    for (const batch_t &batch : batches) {
        EXPECT_EQ(batch.player, near_);
        for (const packet_block_update_t &r : batch.records) {
            seen.emplace_back(r.x, r.y, r.z);
        }
    }
    // Tuples compare by x, then y, then z, and the check runs across both frames: the first ends
    // at (31, 1, 7) after 32 columns of two cells, and the second goes on at (32, 0, 7).
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// Here the buffer's size closes the frame before the limit of 64 records does: 61 records take
// 8115 bytes and one more would make 8248. The record that did not fit has to open the next frame,
// which leaves 39 for it.
TEST_F(Broadcast, MaximalRecordsFlushTheBatchEarlyAndNoneIsLost) {
    for (int32_t i = 0; i < 100; ++i) {
        fill_maximal(i % 64, 20 + i / 64, 9);
    }
    for (int32_t i = 0; i < 100; ++i) {
        change(0, i % 64, 20 + i / 64, 9);
    }
    flush();
    std::vector<batch_t> batches = _batches();
    // 2 + 61 × 133 bytes fit 8192, a 62nd record does not.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].records.size(), 61u);
    EXPECT_EQ(batches[1].records.size(), 39u);
    // The frame sizes alone would not show a damaged record, so each one is also checked for its
    // full contents on both sides of the split.
    uint32_t total = 0;
    for (const batch_t &batch : batches) {
        for (const packet_block_update_t &r : batch.records) {
            ++total;
            EXPECT_EQ(r.block, stone_);
            EXPECT_EQ(r.strata_count, CELL_STRATA_MAX);
            EXPECT_EQ(r.gas_count, CELL_GAS_ENTRY_MAX);
            EXPECT_EQ(r.fill, 8);
        }
    }
    EXPECT_EQ(total, 100u);
}

TEST_F(Broadcast, OnlyPlayersWithinFiveChunksOfTheChunkReceiveIt) {
    struct Case {
        double x, y, z;
        uint16_t dimension;
        bool receives;
    };
    // Distance is counted in whole chunks of 64 from the changed chunk 0, on each axis. 383.9 is
    // still in chunk 5 and receives, 384 is in chunk 6 and does not. Below zero the division
    // rounds down: -320 is chunk -5, but -320.5 is already chunk -6. The last case stands in range
    // but in the other dimension.
    const Case cases[] = {
        {64 * 5 + 63.9, 0, 0, 0, true},  {64 * 6, 0, 0, 0, false},     {0, -64 * 5, 0, 0, true},
        {0, -64 * 5 - 0.5, 0, 0, false}, {0, 0, 64 * 6 + 1, 0, false}, {0, 0, 0, 1, false},
    };
    // Removes the fixture's own player, so that the rows hold just the cases.
    rows_.clear();
    for (size_t i = 0; i < std::size(cases); ++i) {
        fake_uuid_t player = fake_uuid(static_cast<uint8_t>(10 + i));
        fake_net_player_set(player, cases[i].x, cases[i].y, cases[i].z, cases[i].dimension);
        rows_.push_back(_row(player, cases[i].x, cases[i].y, cases[i].z, cases[i].dimension));
    }
    change(0, 1, 1, 1);
    flush();
    // A player who was sent nothing gets no entry, so the presence of the key is the answer.
    std::map<fake_uuid_t, size_t> received;
    for (const batch_t &batch : _batches()) {
        received[batch.player] += batch.records.size();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received.count(fake_uuid(static_cast<uint8_t>(10 + i))) != 0, cases[i].receives);
    }
}

TEST_F(Broadcast, ChangesWithoutAnyoneNearOrInEvictedChunksAreDropped) {
    change(1, 5, 5, 5); // no player in dimension 1
    chunk_load(0, chunk_pos_t{1, 0, 0});
    // x = 70 lies in chunk 1, close enough to the player to be sent, so only the removal of the
    // chunk before the flush can explain that nothing arrives.
    change(0, 70, 5, 5);
    thread_mutex_lock(&g_edit_mutex);
    chunk_store_remove(dim(0)->store, chunk_pos_t{1, 0, 0});
    thread_mutex_unlock(&g_edit_mutex);
    flush();
    EXPECT_TRUE(_batches().empty());
    // Undeliverable changes must leave the pending list too; otherwise they would be sent later to
    // whoever comes near.
    EXPECT_EQ(dim(1)->broadcast_count, 0u);
    EXPECT_EQ(dim(0)->broadcast_count, 0u);
}

TEST_F(Broadcast, FlushesAreAtLeast150MillisecondsApart) {
    flush();
    change(0, 1, 2, 3);
    thread_mutex_lock(&g_edit_mutex);
    // Calls the flush directly, since the helper would move the clock by 150. At 149 milliseconds
    // nothing goes out, but the change must stay pending for the call at 150, which is the first
    // moment allowed.
    _bcast_flush(rows_.data(), 1, now_ + 149);
    thread_mutex_unlock(&g_edit_mutex);
    EXPECT_TRUE(_batches().empty());
    thread_mutex_lock(&g_edit_mutex);
    _bcast_flush(rows_.data(), 1, now_ + 150);
    thread_mutex_unlock(&g_edit_mutex);
    EXPECT_EQ(_batches().size(), 1u);
}

TEST_F(Broadcast, AnEmptiedCellCarriesOnlyItsGases) {
    fill_maximal(4, 4, 4);
    thread_mutex_lock(&g_edit_mutex);
    chunk_store_dynamics_set(dim(0)->store, 4, 4, 4, 12.5f, 0.0f);
    // This path does not wait for a flush: each call sends one frame with the cell as it is at
    // that moment, so the first frame shows the full cell and the second the cell after its block
    // was cleared.
    _block_update_broadcast(dim(0), 4, 4, 4, 12.5f);
    chunk_store_block_set(dim(0)->store, 4, 4, 4, 0);
    // The same 12.5 is passed again, yet the record of an empty cell must carry a temperature of
    // 0.
    _block_update_broadcast(dim(0), 4, 4, 4, 12.5f);
    thread_mutex_unlock(&g_edit_mutex);
    std::vector<fake_frame_t> frames = fake_net_frames(PACKET_BLOCK_UPDATE);
    ASSERT_EQ(frames.size(), 2u);
    packet_block_update_t full;
    packet_block_update_t empty;
    for (auto [frame, record] : {std::pair{&frames[0], &full}, std::pair{&frames[1], &empty}}) {
        EXPECT_EQ(frame->kind, fake_frame_t::to_all);
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame->body.data(), frame->body.size());
        ASSERT_TRUE(packet_block_update_read(&reader, record));
    }
    EXPECT_EQ(full.block, stone_);
    EXPECT_EQ(full.temperature, 12.5f);
    EXPECT_EQ(full.strata_count, CELL_STRATA_MAX);
    EXPECT_EQ(empty.block, 0);
    EXPECT_EQ(empty.temperature, 0.0f);
    EXPECT_EQ(empty.strata_count, 0);
    EXPECT_EQ(empty.burning_block, 0);
    EXPECT_EQ(empty.gas_count, CELL_GAS_ENTRY_MAX);
    // The last of the eight entries is compared, which shows that the gas list came through to its
    // end.
    EXPECT_EQ(empty.gases[7].amount, full.gases[7].amount);
    EXPECT_EQ(empty.x, 4);
}

// A block that falls one cell lands on the next physics pass, which clears its fall, and the flush may come only
// after that: the record still carries the fall the cell changed by, so the client draws the block sliding in
// rather than popping into place. Whether the landing reports a change of its own or not.
TEST_F(Broadcast, ABlockThatLandedBeforeTheFlushStillCarriesItsFall) {
    for (bool landing_reported : {false, true}) {
        SCOPED_TRACE(landing_reported ? "landing reported" : "landing silent");
        // Drops the previous round's frames, so that the batch count below covers this round
        // alone.
        fake_net_frames_clear();
        flush();
        cell_set(0, 6, 5, 4, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
        // Fallen one cell, as the kinetic pass leaves a block it moved.
        thread_mutex_lock(&g_edit_mutex);
        const bool fell = chunk_store_dynamics_wake(dim(0)->store, 6, 5, 4, 0.0f, 0.0f, CELL_TIER_KINETIC) &&
                          chunk_store_dynamics_fall_set(dim(0)->store, 6, 5, 4, 1, 3);
        thread_mutex_unlock(&g_edit_mutex);
        ASSERT_TRUE(fell);
        change(0, 6, 5, 4);
        // Landed: the fall count cleared and the cell asleep, its record gone.
        thread_mutex_lock(&g_edit_mutex);
        chunk_store_dynamics_fall_set(dim(0)->store, 6, 5, 4, 0, 3);
        chunk_store_dynamics_tier_clear(dim(0)->store, 6, 5, 4, CELL_TIER_KINETIC);
        cell_dynamics_t left;
        // Either the record is gone or its fall state is 0. From here on the store cannot supply
        // the fall, so the batch can only have it from what the earlier report kept.
        const bool record_left = chunk_store_dynamics_get(dim(0)->store, 6, 5, 4, &left) && left.fall_state[0] != 0;
        thread_mutex_unlock(&g_edit_mutex);
        ASSERT_FALSE(record_left);
        // The second report finds a cell without a fall and must not wipe the one already kept for
        // it.
        if (landing_reported) {
            change(0, 6, 5, 4);
        }
        // A cell that changed without falling carries no fall.
        cell_set(0, 7, 5, 4, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
        change(0, 7, 5, 4);
        flush();
        std::vector<batch_t> batches = _batches();
        ASSERT_EQ(batches.size(), 1u);
        // One record for each cell even when the landing was reported too; the order by cell puts
        // x = 6 before x = 7.
        ASSERT_EQ(batches[0].records.size(), 2u);
        EXPECT_EQ(batches[0].records[0].x, 6);
        // The pair is stored the other way round from the setter's arguments: set as 1 and 3, it
        // is read as fall[1] = 1 and fall[0] = 3.
        EXPECT_EQ(batches[0].records[0].fall[1], 1);
        EXPECT_EQ(batches[0].records[0].fall[0], 3);
        EXPECT_EQ(batches[0].records[1].x, 7);
        EXPECT_EQ(batches[0].records[1].fall[1], 0);
    }
}
