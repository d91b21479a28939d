// Chunk streaming and cell updates: the spawn box, moving and resizing the box, the request window and the
// re-requests, stored and refused chunk data, cell updates and batches, re-meshing of neighbouring bricks,
// moving cells, the dimension of the store, height regions and physics answers.
#include "tests/net_client/session_fixture.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <atomic>
#include <set>
#include <thread>
#include <tuple>

namespace {

// These tests run a client session against a fake server and check what the fake was asked for,
// what ends up in the chunk store and what the session reports back. Packets go from the fake
// through the session's worker into the store, while the hooks record each chunk that comes or
// goes; the tests poll those records or wait on a barrier before they look. The fixture registers
// the hooks before it connects, and the store pointer is set only once the spawn chunks are in, so
// the tests that touch cells begin with play_with_spawn(). Timing tests freeze the clock and move
// it by hand.
typedef std::tuple<int32_t, int32_t, int32_t> Pos;

// Decodes the chunk requests in the order the fake recorded them, so a comparison with box()
// checks the order as well as the contents. The dimension output holds that of the last request
// and is left alone if there was none.
std::vector<Pos> requested(FakeServer &fake, uint16_t *dimension = nullptr) {
    std::vector<Pos> out;
    for (const FakePacket &packet : fake.received(PACKET_CHUNK_REQUEST)) {
        packet_chunk_request_t request;
        net_buffer_t reader;
        net_buffer_read_init(&reader, packet.body.data(), packet.body.size());
        EXPECT_TRUE(packet_chunk_request_read(&reader, &request));
        out.emplace_back(request.x, request.y, request.z);
        if (dimension) {
            *dimension = request.dimension;
        }
    }
    return out;
}

// Builds the expected request order: y outermost, then z, with x running fastest. Changing the
// nesting breaks the tests that compare vectors, though not the ones that compare sets.
std::vector<Pos> box(int32_t cx, int32_t cy, int32_t cz, int32_t r) {
    // The vertical reach is capped at 2 while the horizontal one is not: r = 1 gives 3 x 3 x 3 =
    // 27 positions, r = 5 gives 11 x 11 x 5 = 605.
    const int32_t v = r < 2 ? r : 2;
    std::vector<Pos> out;
    for (int32_t y = cy - v; y <= cy + v; ++y) {
        for (int32_t z = cz - r; z <= cz + r; ++z) {
            for (int32_t x = cx - r; x <= cx + r; ++x) {
                out.emplace_back(x, y, z);
            }
        }
    }
    return out;
}

// Records what the session reports through its callbacks. The lists only grow, so the tests count
// arrivals cumulatively (27, then 125, then 150), and a chunk released later still counts as
// arrived. The mutex is needed because chunks arrive while the test thread is polling.
struct Hooks {
    std::mutex mutex;
    std::vector<Pos> arrived;
    std::vector<Pos> unloaded;
    std::vector<uint16_t> dimensions;
    // A plain callback without an object: the user pointer handed over in SetUp() leads back to
    // the Hooks instance.
    static void arrival(uint16_t dimension, chunk_pos_t p, void *user) {
        Hooks *h = static_cast<Hooks *>(user);
        std::lock_guard<std::mutex> lock(h->mutex);
        h->arrived.emplace_back(p.x, p.y, p.z);
        h->dimensions.push_back(dimension);
    }
    static void unload(uint16_t, chunk_pos_t p, void *user) {
        Hooks *h = static_cast<Hooks *>(user);
        std::lock_guard<std::mutex> lock(h->mutex);
        h->unloaded.emplace_back(p.x, p.y, p.z);
    }
    size_t arrivals() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived.size();
    }
    // Returns a copy, so the caller can sort or walk it without holding the mutex.
    std::vector<Pos> unloads() {
        std::lock_guard<std::mutex> lock(mutex);
        return unloaded;
    }
};

// Holds the store's edit lock: cells are read the way the renderer's edits would, never racing the worker.
struct EditLock {
    // The lock lasts as long as the scope. Let the scope end before calling inject(), which waits
    // for the worker that this lock keeps away from the cells.
    explicit EditLock(chunk_store_t *s) : store(s) { chunk_store_edit_lock(store); }
    ~EditLock() { chunk_store_edit_unlock(store); }
    chunk_store_t *store;
};

uint32_t stored_count(chunk_store_t *store) {
    // The store hands back an array of positions that the caller owns. Only the count matters
    // here, but the array must still be freed.
    chunk_pos_t *positions = nullptr;
    const uint32_t count = chunk_store_loaded_positions(store, &positions);
    mem_free(positions);
    return count;
}

packet_block_update_t cell(int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t phase) {
    // Value initialisation zeroes the fields not set below, such as colour, fill, strata, gases
    // and fall, so a test fills in only what it is about.
    packet_block_update_t update{};
    update.x = x;
    update.y = y;
    update.z = z;
    update.block = block;
    update.phase = phase;
    return update;
}

// Fixture for the streaming tests. It owns the hook records and takes the edit lock inside its
// small readers, so a test can check one cell without locking by hand.
class ChunkStreaming : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Set before any test connects, so the very first spawn chunk is already counted.
        client_network_chunk_hooks_set(session, Hooks::arrival, Hooks::unload, &hooks);
    }
    // Plays and waits until the 27 spawn chunks are stored.
    void play_with_spawn() {
        play();
        // 27 is the box of radius 1: 3 x 3 x 3.
        ASSERT_TRUE(eventually([&] { return hooks.arrivals() == 27; }));
        // The count can reach 27 while the worker is still busy with the last chunk; the barrier
        // lets it finish first.
        ASSERT_TRUE(barrier());
        store = client_network_chunk_store_get(session);
    }
    cell_word_t block_at(int32_t x, int32_t y, int32_t z) {
        EditLock lock(store);
        return chunk_store_block_get(store, x, y, z);
    }
    uint32_t revision_of(chunk_t *chunk) {
        EditLock lock(store);
        return chunk_revision_get(chunk);
    }
    // Sends one packet on the newest connection and waits until the session has worked through it.
    // A true result means its effects can be checked at once, without polling.
    bool inject(uint16_t type, const std::vector<uint8_t> &body) {
        return fake.send(fake.last_conn(), type, body) && barrier();
    }

    Hooks hooks;
    chunk_store_t *store = nullptr;
};

TEST_F(ChunkStreaming, TheSpawnBoxIsRequestedInOrderAndStored) {
    play_with_spawn();
    EXPECT_EQ(requested(fake), box(0, 0, 0, 1));
    EXPECT_EQ(stored_count(store), 27u);
    // Heights 10 and 40 lie in chunk row 0 and -10 in row -1, so the third check also covers the
    // mapping of negative coordinates.
    EXPECT_EQ(cell_word_block(block_at(5, 10, 5)), FAKE_STONE);
    EXPECT_EQ(cell_word_block(block_at(5, 40, 5)), FAKE_AIR);
    EXPECT_EQ(cell_word_block(block_at(5, -10, 5)), FAKE_STONE);
    std::lock_guard<std::mutex> lock(hooks.mutex);
    // The set folds the 27 recorded dimensions together; it equals {0} only if each of them was 0.
    EXPECT_EQ(std::set<uint16_t>(hooks.dimensions.begin(), hooks.dimensions.end()), std::set<uint16_t>{0});
}

TEST_F(ChunkStreaming, MovingTheBoxRequestsTheNewFaceAndReleasesOnlyDistantChunks) {
    // With the clock still, all requests of this test share one window: 27 + 98 + 25 + 25 + 75 =
    // 250, just under the 256 it holds. Larger boxes or more moves here would need the clock to
    // advance.
    TestClock::freeze();
    play_with_spawn();
    fake.clear_received();
    client_network_chunks_stream(session, 0, 0, 0, 2); // grows to 5 x 5 x 5
    ASSERT_TRUE(sent_barrier());
    // 125 positions less the 27 already held leaves 98.
    EXPECT_EQ(requested(fake).size(), 0u + 125 - 27) << "only what entered the box";
    ASSERT_TRUE(eventually([&] { return hooks.arrivals() == 125; }));

    fake.clear_received();
    // The box now spans x = -1 to 3, so the only new positions are the 5 x 5 at x = 3, which
    // brings the arrivals to 150.
    client_network_chunks_stream(session, 1, 0, 0, 2);
    ASSERT_TRUE(sent_barrier());
    std::vector<Pos> face;
    for (int32_t y = -2; y <= 2; ++y) {
        for (int32_t z = -2; z <= 2; ++z) {
            face.emplace_back(3, y, z);
        }
    }
    EXPECT_EQ(requested(fake), face);
    EXPECT_TRUE(hooks.unloads().empty()) << "x = -2 is three chunks from the centre: kept";
    ASSERT_TRUE(eventually([&] { return hooks.arrivals() == 150; }));

    // From centre 2 the chunks at x = -2 are four away and are released, while those at x = -1 are
    // three away and stay. The one chunk of slack beyond the radius of 2 keeps a player who steps
    // back and forth from reloading a face.
    client_network_chunks_stream(session, 2, 0, 0, 2);
    ASSERT_TRUE(barrier());
    std::vector<Pos> released = hooks.unloads();
    // Both lists are sorted because the order of release is not part of what is checked.
    std::sort(released.begin(), released.end());
    std::vector<Pos> column;
    for (int32_t y = -2; y <= 2; ++y) {
        for (int32_t z = -2; z <= 2; ++z) {
            column.emplace_back(-2, y, z);
        }
    }
    std::sort(column.begin(), column.end());
    EXPECT_EQ(released, column);
    EXPECT_FALSE(chunk_store_contains(store, {-2, 0, 0}));
    EXPECT_TRUE(chunk_store_contains(store, {-1, 0, 0}));

    // Vertically: three rows away is kept, four is released.
    client_network_chunks_stream(session, 2, 3, 0, 2);
    // The streaming call releases distant chunks itself, so the store can be read right after it
    // without a barrier.
    EXPECT_TRUE(chunk_store_contains(store, {2, 0, 0}));
    EXPECT_FALSE(chunk_store_contains(store, {2, -1, 0}));
}

TEST_F(ChunkStreaming, TheBoxHasTheRadiusGivenAtMostTwoRowsUpAndDownAndTheWindowHolds256) {
    TestClock::freeze();
    // With no chunk served, nothing leaves the list of wanted positions, and the test sees the
    // requests alone.
    fake.with_config([](FakeConfig &config) { config.serve_chunks = false; });
    play();
    ASSERT_TRUE(eventually([&] { return fake.count(PACKET_CHUNK_REQUEST) == 27; }));
    TestClock::advance_ms(1000); // a fresh window
    fake.clear_received();

    client_network_chunks_stream(session, 40, 0, 40, 0); // radius 0 streams like 1
    // Radius 0 and -3 are both raised to 1. The second call therefore describes the same box and
    // adds no request, which is why the 27 positions are expected exactly once.
    client_network_chunks_stream(session, 40, 0, 40, -3);
    ASSERT_TRUE(sent_barrier());
    EXPECT_EQ(requested(fake), box(40, 0, 40, 1));

    TestClock::advance_ms(1000);
    fake.clear_received();
    client_network_chunks_stream(session, 100, 0, 100, 5); // 11 x 11 x 5 = 605 chunks
    ASSERT_TRUE(sent_barrier());
    EXPECT_EQ(fake.count(PACKET_CHUNK_REQUEST), 256u) << "the 257th request waits for the next window";
    std::set<Pos> all;
    // The first round collects the 256 requests already sent, the next two bring 512 and then all
    // 605. The fake's list is not cleared in between and old requests may be repeated after five
    // seconds, so a set is used to drop the duplicates.
    for (int round = 0; round < 4; ++round) {
        for (const Pos &p : requested(fake)) {
            all.insert(p);
        }
        // Longer than the one second after which the window is fresh, so each round may send
        // another full batch.
        TestClock::advance_ms(2000);
        client_network_chunks_stream(session, 100, 0, 100, 5); // the backfill asks for the rest
        ASSERT_TRUE(sent_barrier());
    }
    const std::vector<Pos> expected = box(100, 0, 100, 5);
    EXPECT_EQ(all, std::set<Pos>(expected.begin(), expected.end()));
    EXPECT_EQ(expected.size(), 605u);
}

TEST_F(ChunkStreaming, AChunkThatNeverCameIsAskedForAgainAfterFiveSeconds) {
    // Freezing before the connection gives all 27 requests the same time, t = 0, so they also come
    // due together.
    TestClock::freeze();
    fake.with_config([](FakeConfig &config) { config.serve_chunks = false; });
    play();
    ASSERT_TRUE(eventually([&] { return fake.count(PACKET_CHUNK_REQUEST) == 27; }));
    fake.clear_received();
    TestClock::advance_ms(2000);
    // The chunks are streamed at t = 2000 and t = 4999; both ages are below 5000 ms, so neither
    // call may ask again.
    client_network_chunks_stream(session, 0, 0, 0, 1);
    TestClock::advance_ms(2999); // t = 4999
    client_network_chunks_stream(session, 0, 0, 0, 1);
    ASSERT_TRUE(sent_barrier());
    EXPECT_EQ(fake.count(PACKET_CHUNK_REQUEST), 0u);
    TestClock::advance_ms(2001); // t = 7000: the first backfill at or after 5000 ms
    log_capture_begin();
    client_network_chunks_stream(session, 0, 0, 0, 1);
    // The message is logged within the streaming call, so the capture can end before the requests
    // reach the fake.
    const std::string log = log_capture_end();
    ASSERT_TRUE(eventually([&] { return fake.count(PACKET_CHUNK_REQUEST) == 27; }));
    EXPECT_NE(log.find("Re-requested 27 chunk(s) around (0,0,0) that never arrived"), std::string::npos) << log;
}

TEST_F(ChunkStreaming, CellUpdatesAreAppliedUnlessNothingVisibleChanges) {
    play_with_spawn();
    chunk_t *chunk = chunk_store_get(store, {0, 0, 0});
    ASSERT_NE(chunk, nullptr);
    // The baseline: an update that changes nothing visible must leave this number as it is, not
    // merely write the same cell again.
    const uint32_t revision = revision_of(chunk);
    const cell_word_t air = block_at(5, 40, 5);

    // Air to the void: both invisible, no side data.
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(cell(5, 40, 5, 0, CELL_PHASE_GAS))));
    EXPECT_EQ(block_at(5, 40, 5), air);
    EXPECT_EQ(revision_of(chunk), revision);

    // Air to stone, coloured and part of a multiblock.
    packet_block_update_t stone = cell(5, 40, 5, FAKE_STONE, CELL_PHASE_SOLID);
    stone.color = cell_color_pack(1, 2, 3);
    stone.orientation = 2;
    stone.flags = PACKET_BLOCK_UPDATE_MULTIBLOCK;
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(stone)));
    // The multiblock mark travels as a packet flag but is a bit of the stored word, so it is added
    // to the word separately.
    const cell_word_t expected = cell_word_with_multiblock(
        cell_word_make(FAKE_STONE, 0, 2, cell_color_pack(1, 2, 3), 0, CELL_PHASE_SOLID), true);
    EXPECT_EQ(block_at(5, 40, 5), expected);
    // Published for the readers on other threads.
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    ASSERT_NE(snapshot, nullptr);
    // The snapshot is read with coordinates local to the chunk; they equal the world coordinates
    // here only because this is chunk (0,0,0).
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(snapshot), 5, 40, 5), expected);
    // Each acquired snapshot has to be released again.
    chunk_snapshot_release(snapshot);

    // Side data: strata, gases, a hot burning cell, then a plain one again.
    packet_block_update_t rich = cell(6, 40, 5, FAKE_STONE, CELL_PHASE_SOLID);
    rich.strata_count = 1;
    rich.strata[0] = {7, 200, CELL_PHASE_SOLID};
    rich.gas_count = 1;
    rich.gases[0] = {9, 300, CELL_PHASE_GAS, 0};
    rich.temperature = 450.0f;
    rich.burning_block = 4;
    rich.wet_block = 5;
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(rich)));
    chunk_strata_t strata;
    cell_gas_t gas;
    cell_dynamics_t dynamics;
    {
        // This inner scope gives the lock back before the next inject().
        EditLock lock(store);
        ASSERT_TRUE(chunk_store_strata_get(store, 6, 40, 5, &strata));
        EXPECT_EQ(strata.count, 1);
        ASSERT_TRUE(chunk_store_gas_get(store, 6, 40, 5, &gas));
        EXPECT_EQ(gas.entries[0].amount, 300);
        ASSERT_TRUE(chunk_store_dynamics_get(store, 6, 40, 5, &dynamics));
        EXPECT_FLOAT_EQ(dynamics.temperature_delta, 450.0f);
        EXPECT_EQ(dynamics.burning_block, 4);
        // The update carries no burn time, so the 1.0 is what the client itself gives a cell that
        // has just been reported as burning.
        EXPECT_FLOAT_EQ(dynamics.burn_time, 1.0f);
        EXPECT_EQ(dynamics.wet_block, 5);
    }
    // An update describes the whole cell. Strata, gases and dynamics that it leaves out are
    // removed, not kept from the update before.
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(cell(6, 40, 5, FAKE_STONE, 0))));
    EditLock lock(store);
    EXPECT_FALSE(chunk_store_strata_get(store, 6, 40, 5, &strata));
    EXPECT_FALSE(chunk_store_gas_get(store, 6, 40, 5, &gas));
    EXPECT_FALSE(chunk_store_dynamics_get(store, 6, 40, 5, &dynamics));
}

// A cell the client cleared ahead of the server is marked vacuum; the server's update of the cell carries no gas
// flags, so the mark must not outlive it, whether the update brings gases or only the empty cell.
TEST_F(ChunkStreaming, TheServersUpdateOfAClearedCellEndsTheVacuumTheClientPredicted) {
    play_with_spawn();
    struct Case {
        const char *what;
        uint16_t gas_count;
    } cases[] = {{"the emptied cell alone", 0}, {"the cell refilled with a gas", 1}};
    // Each case gets a cell of its own, so the second does not start from what the first left
    // behind.
    int32_t x = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            EditLock lock(store);
            // The cell is air already, yet the clear counts as a change because it adds the vacuum
            // mark.
            ASSERT_TRUE(block_edit_clear(store, x, 40, 5, FAKE_AIR, CELL_PHASE_GAS).changed);
            cell_gas_t predicted;
            ASSERT_TRUE(chunk_store_gas_get(store, x, 40, 5, &predicted));
            ASSERT_EQ(predicted.flags & CELL_GAS_FLAG_VACUUM, CELL_GAS_FLAG_VACUUM);
        }
        packet_block_update_t update = cell(x, 40, 5, FAKE_AIR, CELL_PHASE_GAS);
        update.gas_count = static_cast<uint8_t>(c.gas_count);
        // Filled in for both cases; gas_count decides whether the entry is part of the update.
        update.gases[0] = {9, 120, CELL_PHASE_GAS, 0};
        ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(update)));
        EditLock lock(store);
        // Zeroed so that the checks of flags and count below also hold in the case without gas,
        // where the lookup finds nothing to fill in.
        cell_gas_t gas{};
        const bool has_gas = chunk_store_gas_get(store, x, 40, 5, &gas);
        EXPECT_EQ(has_gas, c.gas_count > 0);
        EXPECT_EQ(gas.flags & CELL_GAS_FLAG_VACUUM, 0);
        EXPECT_EQ(gas.count, c.gas_count);
        ++x;
    }
}

TEST_F(ChunkStreaming, ABatchStopsAtItsFirstBrokenRecordAndKeepsTheOnesBefore) {
    play_with_spawn();
    const std::vector<uint8_t> body = fake_body([](net_buffer_t *w) {
        // Five records are announced: two good ones at x = 0 and 1, then the broken one at x = 2.
        packet_block_update_batch_header_write(w, 5);
        for (int32_t x = 0; x < 2; ++x) {
            const packet_block_update_t update = cell(x, 45, 0, FAKE_STONE, CELL_PHASE_SOLID);
            packet_block_update_write(w, &update);
        }
        // The third announces nine gases, one more than a cell holds; then padding so the count looks plausible.
        net_buffer_write_i32(w, 2);
        net_buffer_write_i32(w, 45);
        net_buffer_write_i32(w, 0);
        // Zeros for the fields between the coordinates and the gas count, so that the 9 below
        // lands exactly where the reader expects that count. A change of the record's layout has
        // to be followed here.
        for (int i = 0; i < 20; ++i) {
            net_buffer_write_u8(w, 0);
        }
        net_buffer_write_u8(w, 9);
        for (int i = 0; i < 120; ++i) {
            net_buffer_write_u8(w, 0);
        }
        return true;
    });
    // A count that the bytes cannot hold is refused before any record is read.
    const std::vector<uint8_t> boastful = fake_body([](net_buffer_t *w) {
        // 5000 records are announced but the bytes of one follow. That record is valid, so x = 3
        // staying air shows it was not even applied.
        packet_block_update_batch_header_write(w, 5000);
        const packet_block_update_t update = cell(3, 45, 0, FAKE_STONE, CELL_PHASE_SOLID);
        return packet_block_update_write(w, &update);
    });
    log_capture_begin();
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE_BATCH, body));
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE_BATCH, boastful));
    const std::string log = log_capture_end();
    // The index counts from zero: 2/5 is the third record.
    EXPECT_NE(log.find("Malformed block update batch record 2/5"), std::string::npos) << log;
    // The line break matters: without it this search would also match the start of the "record
    // 2/5" message.
    EXPECT_NE(log.find("Malformed block update batch\n"), std::string::npos) << log;
    EXPECT_EQ(cell_word_block(block_at(3, 45, 0)), FAKE_AIR);
    EXPECT_EQ(cell_word_block(block_at(0, 45, 0)), FAKE_STONE);
    EXPECT_EQ(cell_word_block(block_at(1, 45, 0)), FAKE_STONE);
    EXPECT_EQ(cell_word_block(block_at(2, 45, 0)), FAKE_AIR);
    // A malformed batch is logged and dropped; it does not cost the connection.
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);
}

TEST_F(ChunkStreaming, GasesOnABrickBorderTouchTheNeighbouringBrick) {
    play_with_spawn();
    chunk_t *west = chunk_store_get(store, {0, 0, 0});
    chunk_t *east = chunk_store_get(store, {1, 0, 0});
    // Returns the mask of bricks waiting to be meshed, one bit per brick, and clears it, so that
    // each call reports only what changed since the last.
    const auto take = [&](chunk_t *chunk) {
        chunk_store_edit_lock(store);
        const uint64_t bricks = chunk_dirty_bricks_take(chunk);
        chunk_store_edit_unlock(store);
        return bricks;
    };
    // Discards the bits left over from loading, which would otherwise mix with those of the
    // update.
    take(west);
    take(east);
    packet_block_update_t border = cell(64, 40, 5, FAKE_AIR, CELL_PHASE_GAS);
    border.gas_count = 1;
    border.gases[0] = {9, 100, CELL_PHASE_GAS, 0};
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(border)));
    // World x = 64 is local x = 0 of the eastern chunk, and its western neighbour is local x = 63
    // of the other one. A change of gas on the border shows in the meshes of both bricks, so one
    // bit is expected on each side.
    EXPECT_EQ(take(west), uint64_t{1} << cell_brick_from_local(63, 40, 5));
    EXPECT_EQ(take(east), uint64_t{1} << cell_brick_from_local(0, 40, 5));

    packet_block_update_t inside = border;
    // x = 71 is local x = 7, away from any brick border, so only its own brick is marked.
    inside.x = 64 + 7;
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(inside)));
    EXPECT_EQ(take(west), 0u);
    EXPECT_EQ(take(east), uint64_t{1} << cell_brick_from_local(7, 40, 5));
}

TEST_F(ChunkStreaming, DataForAHeldChunkLeavesItInPlaceAndBrokenDataIsRefused) {
    play_with_spawn();
    chunk_t *held = chunk_store_get(store, {0, 0, 0});
    ASSERT_TRUE(inject(PACKET_CHUNK_DATA, FakeServer::chunk_data_body(0, 0, 0, 0, true)));
    // The same address shows that the chunk was not replaced, so pointers to it stay valid.
    EXPECT_EQ(chunk_store_get(store, {0, 0, 0}), held);

    std::vector<uint8_t> cut = FakeServer::chunk_data_body(0, 4, 0, 4, true);
    // Ten bytes are too few for the header, so the position is unknown and the log message cannot
    // name it.
    cut.resize(10);
    std::vector<uint8_t> garbled = fake_body([](net_buffer_t *w) {
        // The last header field selects the path: with 1000 the payload goes through decompression
        // and fails there, with 0 in the next body it is taken as it stands and fails in the chunk
        // reader. Hence the two different messages.
        const packet_chunk_data_header_t header{0, 4, 0, 4, 1000};
        packet_chunk_data_header_write(w, &header);
        net_buffer_write_bytes(w, "not zstd at all", 15);
        return true;
    });
    std::vector<uint8_t> nonsense = fake_body([](net_buffer_t *w) {
        const packet_chunk_data_header_t header{0, 4, 0, 4, 0};
        packet_chunk_data_header_write(w, &header);
        net_buffer_write_bytes(w, "not a chunk", 11);
        return true;
    });
    log_capture_begin();
    ASSERT_TRUE(inject(PACKET_CHUNK_DATA, cut));
    ASSERT_TRUE(inject(PACKET_CHUNK_DATA, garbled));
    ASSERT_TRUE(inject(PACKET_CHUNK_DATA, nonsense));
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("Malformed chunk data header"), std::string::npos) << log;
    EXPECT_NE(log.find("Undecompressable chunk payload for (4,0,4)"), std::string::npos) << log;
    EXPECT_NE(log.find("Malformed chunk payload for (4,0,4)"), std::string::npos) << log;
    EXPECT_FALSE(chunk_store_contains(store, {4, 0, 4}));
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);
}

// The main thread may release a chunk the moment the worker has stored it (the box moved on): the worker never
// reads the chunk after handing it to the store. A thread releases the chunk over and over under the edit lock, as
// the main thread's streaming does, while the server sends it again and again; a read of a freed chunk is an
// error of the address sanitizer.
TEST_F(ChunkStreaming, AChunkReleasedTheMomentItArrivesIsNeverReadAfterwards) {
    play_with_spawn();
    const chunk_pos_t far{7, 5, 7};
    const uint32_t times = 3000;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> released{0};
    std::thread releaser([&] {
        while (!stop.load()) {
            chunk_store_edit_lock(store);
            // Counts only the removals that found a chunk, since most passes of this loop may come
            // between two arrivals.
            released += chunk_store_remove(store, far) ? 1 : 0;
            chunk_store_edit_unlock(store);
        }
    });
    const size_t before = hooks.arrivals();
    const bool sent = fake.send_repeated(fake.last_conn(), PACKET_CHUNK_DATA,
                                         FakeServer::chunk_data_body(0, far.x, far.y, far.z, false), times);
    // All 3000 copies must be reported, whether or not the releaser got in between two of them. If
    // sending failed, the long wait is skipped.
    const bool stored = sent && eventually([&] { return hooks.arrivals() == before + times; }, 120000);
    // The thread is stopped and joined before the first ASSERT: a failing ASSERT leaves the test,
    // and destroying a thread that is still joinable ends the whole process.
    stop.store(true);
    releaser.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(stored) << hooks.arrivals() - before << " of " << times << " stored";
    // Without at least one release the two threads never met and the test would prove nothing.
    EXPECT_GT(released.load(), 0u);
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);
}

TEST_F(ChunkStreaming, MovingCellsAreRecordedAndNeverMoreThan8192) {
    TestClock::freeze();
    play_with_spawn();
    // 9000 cells of air turn to water.
    const std::vector<uint8_t> body = fake_body(
        [](net_buffer_t *w) {
            packet_block_update_batch_header_write(w, 9000);
            for (int32_t i = 0; i < 9000; ++i) {
                // Spreads the updates over 9000 different cells: x runs fastest, then z, then y.
                // The last, i = 8999, is (39, 35, 12). Repeated cells would not fill the list.
                const packet_block_update_t update = cell(i % 64, 33 + i / 4096, (i / 64) % 64, 3, CELL_PHASE_LIQUID);
                packet_block_update_write(w, &update);
            }
            return true;
        },
        1 << 20);
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE_BATCH, body));
    client_network_motion_t *motion = nullptr;
    // The chunk's list is full at 8192 entries, so 808 of the 9000 changes are left out.
    EXPECT_EQ(client_network_motion_snapshot(session, {0, 0, 0}, &motion), CLIENT_MOTION_MAX);
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion[0].kind, CLIENT_MOTION_LIQUID_LEVEL);
    // The value is the fill before the change. Air had no liquid, and 0 already stands for a full
    // cell, so 1 is recorded instead.
    EXPECT_EQ(motion[0].value, 1);
    EXPECT_NE(motion[0].first_seen, 0u);
    mem_free(motion);
    // The last argument is an age in milliseconds; with the clock frozen, the entries are still
    // brand new.
    EXPECT_TRUE(client_network_motion_pending(session, {0, 0, 0}, 100));
    EXPECT_FALSE(client_network_motion_pending(session, {1, 0, 0}, 100));

    // A block that falls; then, 2 s later, the entries are gone.
    packet_block_update_t falling = cell(10, 50, 10, FAKE_STONE, CELL_PHASE_SOLID);
    falling.fall[0] = 3;
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(falling)));
    // One millisecond short of the two seconds an entry lives; the next step reaches the limit
    // exactly and the list is empty.
    TestClock::advance_ms(1999);
    EXPECT_TRUE(client_network_motion_pending(session, {0, 0, 0}, 2000));
    TestClock::advance_ms(1);
    EXPECT_EQ(client_network_motion_snapshot(session, {0, 0, 0}, &motion), 0u);
}

TEST_F(ChunkStreaming, MovingCellKindsFollowTheStoredAndTheNewCell) {
    TestClock::freeze();
    play_with_spawn();
    struct Case {
        const char *name;
        packet_block_update_t before; // written first (its own motion is ignored)
        packet_block_update_t after;
        uint8_t kind;
        uint8_t value;
    };
    const auto water = [](int32_t x, uint8_t fill) {
        packet_block_update_t u = cell(x, 50, 20, 3, CELL_PHASE_LIQUID);
        u.fill = fill;
        return u;
    };
    packet_block_update_t fall_same = cell(4, 50, 20, FAKE_STONE, CELL_PHASE_SOLID);
    fall_same.shape = 2;
    fall_same.fall[0] = 9;
    // An entry holds the fill from before the change: 100 to 80 is a step of 20 and records 100,
    // while 100 to 85 is exactly 15 and records nothing. Fill 0 means full, so 0 to 200 is a drop
    // and 240 to 0 a rise. For a falling cell the value is its first fall byte, here 9.
    const Case cases[] = {
        {"level drops by more than 15", water(0, 100), water(0, 80), CLIENT_MOTION_LIQUID_LEVEL, 100},
        {"level drops by 15", water(1, 100), water(1, 85), 0, 0},
        {"full to 200", water(2, 0), water(2, 200), CLIENT_MOTION_LIQUID_LEVEL, 0},
        {"240 to full", water(3, 240), water(3, 0), CLIENT_MOTION_LIQUID_LEVEL, 240},
        {"same block, new shape, falling", cell(4, 50, 20, FAKE_STONE, CELL_PHASE_SOLID), fall_same,
         CLIENT_MOTION_FALLING, 9},
        {"solid to thin water", cell(5, 50, 20, FAKE_STONE, 0), water(5, 10), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(c.before)));
        TestClock::advance_ms(2000); // forget the first one's entry
        ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(c.after)));
        client_network_motion_t *motion = nullptr;
        const uint32_t n = client_network_motion_snapshot(session, {0, 0, 0}, &motion);
        if (c.kind == 0) {
            EXPECT_EQ(n, 0u);
        } else {
            ASSERT_EQ(n, 1u);
            EXPECT_EQ(motion[0].kind, c.kind);
            EXPECT_EQ(motion[0].value, c.value);
            EXPECT_EQ(motion[0].x, c.after.x);
        }
        mem_free(motion);
        // Lets this case's entry expire too, as the next one expects exactly one entry or none in
        // the same chunk.
        TestClock::advance_ms(2000);
    }
}

TEST_F(ChunkStreaming, ACorrectionIntoAnotherDimensionEmptiesTheStore) {
    play_with_spawn();
    packet_player_move_t move{};
    move.x = 100;
    move.y = 40;
    move.z = 100;
    move.dimension = 1;
    ASSERT_TRUE(
        inject(PACKET_PLAYER_MOVE, fake_body([&](net_buffer_t *w) { return packet_player_move_write(w, &move); })));
    // Chunk positions mean nothing across dimensions, so all 27 chunks go, each with its own
    // unload call.
    EXPECT_EQ(stored_count(store), 0u);
    EXPECT_EQ(hooks.unloads().size(), 27u);
    EXPECT_EQ(client_network_chunk_dimension_get(session), 1);
    double position[3];
    uint16_t dimension = 0;
    // Outputs the caller does not want may be null. Taking the correction also uses it up, so the
    // second call below returns false.
    ASSERT_TRUE(client_network_correction_take(session, position, nullptr, nullptr, nullptr, &dimension));
    EXPECT_EQ(dimension, 1);
    EXPECT_DOUBLE_EQ(position[0], 100.0);
    EXPECT_FALSE(client_network_correction_take(session, nullptr, nullptr, nullptr, nullptr, nullptr));

    // A late chunk of the old dimension stays out; the new box is asked for in the new dimension.
    ASSERT_TRUE(inject(PACKET_CHUNK_DATA, FakeServer::chunk_data_body(0, 0, 0, 0, true)));
    EXPECT_EQ(stored_count(store), 0u);
    fake.clear_received();
    // The corrected position x = z = 100 lies in chunk 100 / 64 = 1, hence the new centre.
    client_network_chunks_stream(session, 1, 0, 1, 1);
    ASSERT_TRUE(eventually([&] { return stored_count(store) == 27; }));
    uint16_t asked = 0;
    requested(fake, &asked);
    EXPECT_EQ(asked, 1);
}

TEST_F(ChunkStreaming, HeightRegionsAndPhysicsAnswersReachTheirReaders) {
    play_with_spawn();
    struct Heights {
        std::atomic<int> calls{0};
        int32_t region_x = 0;
        int32_t ground = 0;
        static void hook(const packet_height_region_data_t *region, void *user) {
            Heights *h = static_cast<Heights *>(user);
            h->region_x = region->region_x;
            h->ground = region->ground_level[17];
            // The counter goes up last, after the plain fields are written, so a reader that sees
            // the new count also sees their values.
            h->calls.fetch_add(1);
        }
    } heights;
    client_network_height_hook_set(session, Heights::hook, &heights);
    EXPECT_TRUE(client_network_height_region_request(session, 0, -3, 4));
    EXPECT_TRUE(client_network_block_physics_query(session, 0, 1, 2, 3));
    ASSERT_TRUE(eventually(
        [&] { return fake.count(PACKET_HEIGHT_REGION_REQUEST) == 1 && fake.count(PACKET_BLOCK_PHYSICS_QUERY) == 1; }));

    packet_height_region_data_t *region = new packet_height_region_data_t{};
    region->region_x = -3;
    region->region_z = 4;
    region->step = 4;
    region->ground_level[17] = 61;
    ASSERT_TRUE(inject(PACKET_HEIGHT_REGION_DATA,
                       fake_body([&](net_buffer_t *w) { return packet_height_region_data_write(w, region); })));
    delete region;
    EXPECT_EQ(heights.calls.load(), 1);
    EXPECT_EQ(heights.region_x, -3);
    EXPECT_EQ(heights.ground, 61);

    packet_block_physics_response_t answer{};
    // There is nothing to fetch until a response has come in; the query alone does not count as
    // one.
    EXPECT_FALSE(client_network_block_physics_get(session, &answer));
    answer.x = 1;
    answer.temperature = 301.5f;
    ASSERT_TRUE(inject(PACKET_BLOCK_PHYSICS_RESPONSE,
                       fake_body([&](net_buffer_t *w) { return packet_block_physics_response_write(w, &answer); })));
    packet_block_physics_response_t got{};
    ASSERT_TRUE(client_network_block_physics_get(session, &got));
    EXPECT_FLOAT_EQ(got.temperature, 301.5f);
    // The hook points at a local variable, so it has to be taken off before the test returns and
    // the session could call into a dead object.
    client_network_height_hook_set(session, nullptr, nullptr);
}

} // namespace
