// Server state and requests: players in view, climate and weather caches, the bounded queues, god mode, the
// block-entity view, dropped items, inventory, chat and command events, multiblocks, and every request sender.
#include "content/block_entities.h"
#include "content/multiblocks.h"
#include "content/registries.h"
#include "net/client_internal.h"
#include "tests/net_client/session_fixture.h"
#include "world/chunk_store.h"
#include "world/climate.h"

#include <limits>

namespace {

// Records the payloads of some events.
struct EventLog {
    // Guards events, which the callback fills while a test may be reading.
    std::mutex mutex;
    // Event name and a copy of the payload, in the order of delivery and across all the names
    // listened to.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> events;
    std::vector<uint64_t> listeners;
    // The user pointer of one listener. It tells the shared callback which log to write to and
    // under which name.
    struct Tag {
        EventLog *log;
        std::string name;
    };
    // Held through pointers, because the bus keeps each Tag's address: growing a vector of plain
    // Tags would move them and leave the earlier listeners with dangling pointers.
    std::vector<std::unique_ptr<Tag>> tags;

    // The event bus must already run, so a log is created inside a test, after SetUp. Tests create
    // it before the session connects, so that no early event is missed.
    explicit EventLog(std::initializer_list<const char *> names) {
        for (const char *name : names) {
            tags.push_back(std::make_unique<Tag>(Tag{this, name}));
            listeners.push_back(events_listen(events_type_register(name), on, tags.back().get()));
        }
    }
    // Pending events are delivered and the listeners removed while the tags still exist, since
    // members are destroyed only after this body. A log local to a test is also gone before
    // TearDown shuts the bus down.
    ~EventLog() {
        events_flush();
        for (uint64_t id : listeners) {
            events_unlisten(id);
        }
    }
    // Copies the payload, so the log does not depend on how long the event's own data lives.
    static void on(const event_t *event, void *user) {
        Tag *tag = static_cast<Tag *>(user);
        const uint8_t *data = static_cast<const uint8_t *>(event->data);
        std::lock_guard<std::mutex> lock(tag->log->mutex);
        tag->log->events.emplace_back(tag->name, std::vector<uint8_t>(data, data + event->size));
    }
    // The flush must come before the lock: delivery runs the callback, which takes the same mutex,
    // so flushing with the mutex held would block.
    std::vector<std::vector<uint8_t>> of(const std::string &name) {
        events_flush();
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::vector<uint8_t>> out;
        for (const auto &event : events) {
            if (event.first == name) {
                out.push_back(event.second);
            }
        }
        return out;
    }
};

// Adds helpers that send one frame and return once the session has handled it, so a test can read
// the state on the next line without polling.
class ServerState : public SessionTest {
protected:
    // True says that the frame was handled, not that it was accepted. Tests of refused frames also
    // expect true here and then check that nothing changed.
    bool inject(uint16_t type, const std::vector<uint8_t> &body) {
        return fake.send(fake.last_conn(), type, body) && barrier();
    }
    // Takes the packet's own writer as an argument and hands it the buffer and the record, so a
    // test need only fill in a struct.
    template <typename Record, typename Writer> bool inject_record(uint16_t type, const Record &record, Writer write) {
        return inject(type, fake_body([&](net_buffer_t *w) { return write(w, &record); }));
    }
    // Returns a copy taken at this moment. Tests index it directly: a player seen later stands
    // behind the earlier ones, and removing the first moves the next one up.
    std::vector<client_network_player_t> players() {
        client_network_player_t *array = nullptr;
        const uint32_t n = client_network_players_get(session, &array);
        std::vector<client_network_player_t> out(array, array + n);
        mem_free(array);
        return out;
    }
    // Leaves the other fields at zero. A stale sequence still returns true, because the barrier is
    // answered all the same.
    bool player_state(const uuid_t &uuid, uint32_t sequence, double x) {
        packet_player_state_t state{};
        state.player_uuid = uuid;
        state.move.x = x;
        state.move.sequence = sequence;
        return inject_record(PACKET_PLAYER_STATE, state, packet_player_state_write);
    }
};

TEST_F(ServerState, APlayerStateIsOneRecordAndWhatFollowsItIsIgnored) {
    play();
    const uuid_t bob = test_uuid(7);
    const uuid_t carl = test_uuid(9);
    auto record = [](const uuid_t &uuid, uint32_t sequence, double x) {
        packet_player_state_t state{};
        state.player_uuid = uuid;
        state.move.x = x;
        state.move.sequence = sequence;
        std::vector<uint8_t> body = fake_body([&](net_buffer_t *w) { return packet_player_state_write(w, &state); });
        // The writer must yield exactly one record's length, or the second record appended below
        // would not start where a reader of several records would look.
        EXPECT_EQ(body.size(), PACKET_PLAYER_STATE_SIZE);
        return body;
    };
    // A second record behind the first is trailing bytes: Bob moves, Carl is never seen.
    std::vector<uint8_t> two = record(bob, 5, 5.0);
    const std::vector<uint8_t> second = record(carl, 1, 1.5);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(inject(PACKET_PLAYER_STATE, two));
    std::vector<client_network_player_t> seen = players();
    // No join was sent, so a state alone is enough to bring a player into the list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].uuid[0], bob.bytes[0]);
    EXPECT_DOUBLE_EQ(seen[0].x, 5.0);
    // A body one byte short of a record, or empty, changes nothing.
    std::vector<uint8_t> cut = record(bob, 6, 6.0);
    cut.pop_back();
    ASSERT_TRUE(inject(PACKET_PLAYER_STATE, cut));
    ASSERT_TRUE(inject(PACKET_PLAYER_STATE, {}));
    seen = players();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0].x, 5.0);
}

TEST_F(ServerState, PlayersJoinMoveInOrderRenameAndLeave) {
    play();
    const uuid_t bob = test_uuid(7);
    packet_player_join_t join{};
    join.player_uuid = bob;
    string_copy(join.name, "bob", sizeof join.name);
    join.y = 41;
    ASSERT_TRUE(inject_record(PACKET_PLAYER_JOIN, join, packet_player_join_write));
    ASSERT_EQ(players().size(), 1u);
    EXPECT_STREQ(players()[0].name, "bob");
    EXPECT_EQ(players()[0].flags, 1);

    // Sequence 8 goes first so that 7 arrives as older. The 7 is handled and dropped, and x stays
    // at 8.0.
    ASSERT_TRUE(player_state(bob, 8, 8.0));
    ASSERT_TRUE(player_state(bob, 7, 7.0)); // stale
    EXPECT_DOUBLE_EQ(players()[0].x, 8.0);
    ASSERT_TRUE(player_state(bob, 0, 0.5)); // a sequence of 0 always applies
    EXPECT_DOUBLE_EQ(players()[0].x, 0.5);
    ASSERT_TRUE(player_state(test_uuid(1), 9, 1.0)); // the own player never enters the list
    ASSERT_TRUE(player_state(test_uuid(8), 2, 2.0)); // first seen without a name
    // Bob and the player with seed 8. The state for seed 1, the id that play() connects with,
    // added nobody.
    ASSERT_EQ(players().size(), 2u);
    EXPECT_STREQ(players()[1].name, "");

    packet_player_rename_t rename{};
    rename.player_uuid = bob;
    string_copy(rename.name, "robert", sizeof rename.name);
    ASSERT_TRUE(inject_record(PACKET_PLAYER_RENAME, rename, packet_player_rename_write));
    EXPECT_STREQ(players()[0].name, "robert");
    // The own player's new name goes into the next handshake.
    rename.player_uuid = test_uuid(1);
    string_copy(rename.name, "alicia", sizeof rename.name);
    ASSERT_TRUE(inject_record(PACKET_PLAYER_RENAME, rename, packet_player_rename_write));

    ASSERT_TRUE(
        inject(PACKET_PLAYER_LEAVE, fake_body([&](net_buffer_t *w) { return packet_player_leave_write(w, &bob); })));
    ASSERT_EQ(players().size(), 1u);
    // The nameless player has moved up to index 0; its id starts with 8 * 17 + 1 = 137, Bob's with
    // 120.
    EXPECT_EQ(players()[0].uuid[0], test_uuid(8).bytes[0]);
    // An empty name is refused before anything is sent, which is why exactly one rename is
    // expected at the server below.
    EXPECT_FALSE(client_network_rename(session, ""));
    EXPECT_TRUE(client_network_rename(session, "zed"));
    ASSERT_TRUE(sent_barrier());
    const std::vector<FakePacket> renames = fake.received(PACKET_PLAYER_RENAME);
    ASSERT_EQ(renames.size(), 1u);
    packet_player_rename_t sent;
    net_buffer_t reader;
    net_buffer_read_init(&reader, renames[0].body.data(), renames[0].body.size());
    ASSERT_TRUE(packet_player_rename_read(&reader, &sent));
    // The client's own rename names no player: the id travels as zeros and only the new name is
    // filled in.
    EXPECT_TRUE(uuid_is_zero(&sent.player_uuid));
    EXPECT_STREQ(sent.name, "zed");
}

TEST_F(ServerState, ClimateRegionsKeepTheNewest64AndWeatherIsLookedUpThroughThem) {
    // Keeps the fake from sending state of its own on joining, so that the caches hold what this
    // test stores.
    fake.with_config([](FakeConfig &config) { config.join_sends = false; });
    play();
    packet_climate_cells_t *cells = new packet_climate_cells_t{};
    // Fills a whole region with one value and marks the single cell (5, 7), at index 5 + 32 * 7 =
    // 229, with that value plus 1000. The mark reveals a lookup that swaps the axes or misplaces
    // the row.
    const auto region = [&](int32_t rx, uint16_t value) {
        cells->dimension = 3;
        cells->region_x = rx;
        cells->region_z = -1;
        for (uint16_t &climate : cells->climate) {
            climate = value;
        }
        cells->climate[5 + 32 * 7] = static_cast<uint16_t>(value + 1000);
        return inject(PACKET_CLIMATE_CELLS,
                      fake_body([&](net_buffer_t *w) { return packet_climate_cells_write(w, cells); }));
    };
    // The caches' change counter moves with every region and weather state stored, never with a read.
    const uint64_t revision_before = client_network_climate_revision_get(session);
    EXPECT_EQ(client_network_climate_revision_get(nullptr), 0u);
    for (int32_t rx = 0; rx < 64; ++rx) {
        // The value is rx + 1, so no region holds 0, which is the answer for a column whose
        // climate is not known.
        ASSERT_TRUE(region(rx, static_cast<uint16_t>(rx + 1)));
    }
    const uint64_t revision_regions = client_network_climate_revision_get(session);
    EXPECT_GE(revision_regions, revision_before + 64);
    // Region (0, -1) spans cells 0..31 and -32..-1, that is x 0..2047 and z -2048..-1.
    EXPECT_EQ(client_network_climate_at(session, 3, 5 * 64 + 10, -2048 + 7 * 64 + 3), 1001);
    // Here z -1 falls in cell -1, local cell 31 of region -1, so the plain value 1 is found. The
    // lookup before it had x 330 and z -1597, cells 5 and -25; adding 32 to -25 gives local cell
    // 7, the marked one with 1 + 1000.
    EXPECT_EQ(client_network_climate_at(session, 3, 0, -1), 1);
    EXPECT_EQ(client_network_climate_at(session, 2, 0, -1), 0); // another dimension
    ASSERT_TRUE(region(1, 77));                                 // stored again in its own slot
    EXPECT_EQ(client_network_climate_at(session, 3, 2048, -1), 77);
    ASSERT_TRUE(region(64, 65)); // the 65th: region 0, stored longest ago, goes although it was just read
    EXPECT_EQ(client_network_climate_at(session, 3, 0, -1), 0);
    // Region 1 would have been the next oldest, but storing it again renewed its age as well as
    // its value.
    EXPECT_EQ(client_network_climate_at(session, 3, 2048, -1), 77);
    EXPECT_EQ(client_network_climate_at(session, 3, 64 * 2048, -1), 65);
    delete cells;

    // Weather of a column: its climate, then its blob's entry for that climate.
    const int32_t x = 2048 + 100, z = -100; // region 1, climate 77
    int32_t bx = 0, bz = 0;
    // The blob is asked for in cells of 64 blocks: x 2148 gives 33 and z -100 gives -2. The shift
    // rounds down, where a division would round -100 / 64 towards zero to -1.
    climate_weather_blob(3, x >> 6, z >> 6, &bx, &bz);
    packet_weather_state_t *weather = new packet_weather_state_t{};
    weather->dimension = 3;
    weather->blob_x = bx;
    weather->blob_z = bz;
    weather->count = 2;
    // An entry is climate, kind, start and end. The first one, for climate 12, is there to catch a
    // lookup that takes the first entry without comparing the climate.
    weather->entries[0] = {12, 1, 10, 20};
    weather->entries[1] = {77, 4, 900, 5000};
    ASSERT_TRUE(inject(PACKET_WEATHER_STATE,
                       fake_body([&](net_buffer_t *w) { return packet_weather_state_write(w, weather); })));
    delete weather;
    const uint64_t revision_weather = client_network_climate_revision_get(session);
    EXPECT_GE(revision_weather, revision_regions + 3); // two more regions, one weather state
    uint16_t kind = 0;
    uint64_t from = 0, until = 0;
    // Both caches take part: the region gives climate 77, and the blob's entry for 77 gives kind 4
    // from 900 until 5000.
    ASSERT_TRUE(client_network_weather_at(session, 3, x, z, &kind, &from, &until));
    EXPECT_EQ(client_network_climate_revision_get(session), revision_weather);
    EXPECT_EQ(kind, 4);
    EXPECT_EQ(from, 900u);
    EXPECT_EQ(until, 5000u);
    // Without the region there is no climate to look up, so the call fails. It accepts null for
    // times the caller does not want, and it resets kind, which still held 4.
    EXPECT_FALSE(client_network_weather_at(session, 3, 0, -1, &kind, nullptr, nullptr)); // region gone
    EXPECT_EQ(kind, 0);
}

TEST_F(ServerState, AFullWeatherCacheDropsTheBlobsFarthestFromThePlayer) {
    fake.with_config([](FakeConfig &config) { config.join_sends = false; });
    play(); // streaming around the spawn's chunk (0, 0, 0)
    // Left at dimension 0 and region (0, 0), the region around the spawn, with climate 5
    // throughout. The lookup at the end needs it to reach the weather.
    packet_climate_cells_t *cells = new packet_climate_cells_t{};
    for (uint16_t &climate : cells->climate) {
        climate = 5;
    }
    ASSERT_TRUE(
        inject(PACKET_CLIMATE_CELLS, fake_body([&](net_buffer_t *w) { return packet_climate_cells_write(w, cells); })));
    delete cells;
    packet_weather_state_t *weather = new packet_weather_state_t{};
    // Stores one blob with a single entry for climate 5. Only the kind tells the blobs apart: 7
    // for the player's, 3 for the far ones.
    const auto blob = [&](int32_t bx, int32_t bz, uint16_t kind) {
        weather->blob_x = bx;
        weather->blob_z = bz;
        weather->count = 1;
        weather->entries[0] = {5, kind, 0, 1000000};
        return inject(PACKET_WEATHER_STATE,
                      fake_body([&](net_buffer_t *w) { return packet_weather_state_write(w, weather); }));
    };
    // The player's own blob first, then a burst of 64 far ones (a forced weather over a wide area): his stays.
    int32_t bx = 0, bz = 0;
    // Cell (1, 1) holds the column (100, 100) queried at the end, since 100 >> 6 is 1.
    climate_weather_blob(0, 1, 1, &bx, &bz);
    ASSERT_TRUE(blob(bx, bz, 7));
    // The player's blob is now the oldest of 65, so a cache that made room by age, as the climate
    // cache does, would lose it.
    for (int32_t i = 0; i < 64; ++i) {
        ASSERT_TRUE(blob(1000 + i, 1000, 3));
    }
    uint16_t kind = 0;
    ASSERT_TRUE(client_network_weather_at(session, 0, 100, 100, &kind, nullptr, nullptr));
    EXPECT_EQ(kind, 7);
    delete weather;
}

TEST_F(ServerState, QueuesDropTheirOldestAndPollInArrivalOrder) {
    fake.with_config([](FakeConfig &config) { config.join_sends = false; });
    play();
    // Nine events go to a queue that holds eight, so tick 1 is lost. The frames are sent without
    // waiting in between, and nothing is polled until the barrier has passed.
    for (uint64_t tick = 1; tick <= 9; ++tick) {
        packet_weather_event_t event{};
        event.tick = tick;
        ASSERT_TRUE(fake.send(fake.last_conn(), PACKET_WEATHER_EVENT,
                              fake_body([&](net_buffer_t *w) { return packet_weather_event_write(w, &event); })));
    }
    // The same with 33 actions for a queue of 32: index 1 is lost.
    for (uint16_t index = 1; index <= 33; ++index) {
        packet_player_action_t action{};
        action.index = index;
        ASSERT_TRUE(fake.send(fake.last_conn(), PACKET_PLAYER_ACTION,
                              fake_body([&](net_buffer_t *w) { return packet_player_action_write(w, &action); })));
    }
    ASSERT_TRUE(barrier());
    packet_weather_event_t events[16];
    // A poll removes what it returns, so the ticks come out as 2 to 4, then 5 to 9, then nothing.
    ASSERT_EQ(client_network_weather_events_poll(session, events, 3), 3u);
    EXPECT_EQ(events[0].tick, 2u);
    EXPECT_EQ(events[2].tick, 4u);
    ASSERT_EQ(client_network_weather_events_poll(session, events, 16), 5u);
    EXPECT_EQ(events[0].tick, 5u);
    EXPECT_EQ(events[4].tick, 9u);
    EXPECT_EQ(client_network_weather_events_poll(session, events, 16), 0u);
    // The array has room for more than the queue, so the 32 returned is the queue's own bound and
    // not the caller's limit.
    packet_player_action_t actions[40];
    ASSERT_EQ(client_network_player_actions_poll(session, actions, 40), 32u);
    EXPECT_EQ(actions[0].index, 2);
    EXPECT_EQ(actions[31].index, 33);
}

TEST_F(ServerState, GodModeAnswersSayWhetherTheyMatchTheRequest) {
    EventLog log({"net:godmode"});
    play();
    // No request has been made yet. Such an answer still changes the mode, and its event reports
    // it as matching.
    ASSERT_TRUE(inject(PACKET_GODMODE, {1}));
    EXPECT_TRUE(client_network_godmode_get(session));
    ASSERT_TRUE(client_network_godmode_send(session, true));
    // The client asked for the mode to be on and the answer says off: the server's word decides
    // the state.
    ASSERT_TRUE(inject(PACKET_GODMODE, {0}));
    EXPECT_FALSE(client_network_godmode_get(session));
    const std::vector<std::vector<uint8_t>> events = log.of("net:godmode");
    ASSERT_EQ(events.size(), 2u);
    // The first byte is the new mode, the second says whether it matches the request. Turning it
    // off after asking for on therefore gives {0, 0}.
    EXPECT_EQ(events[0], (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(events[1], (std::vector<uint8_t>{0, 0}));
    ASSERT_TRUE(sent_barrier());
    EXPECT_EQ(fake.received(PACKET_GODMODE).at(0).body, (std::vector<uint8_t>{1}));
}

TEST_F(ServerState, TheBlockEntityViewFollowsOnlyTheOpenCell) {
    play();
    // Sends a view for the cell (x, 2, 3) in dimension 0, with the text as raw bytes after the
    // header. Only x varies, so 1 means the cell opened below and 9 another one.
    const auto view = [&](int32_t x, const std::string &text) {
        return inject(
            PACKET_BLOCK_ENTITY_VIEW, fake_body([&](net_buffer_t *w) {
                const packet_block_entity_view_header_t header{0, x, 2, 3, static_cast<uint32_t>(text.size())};
                packet_block_entity_view_header_write(w, &header);
                net_buffer_write_bytes(w, text.data(), text.size());
                return true;
            }));
    };
    uint32_t generation = 0, before = 0;
    bool empty = true;
    // Reads the generation before any view arrives, as the mark for checking that an unasked view
    // does not move it.
    EXPECT_EQ(client_network_block_entity_view_copy(session, &before, &empty), nullptr);
    ASSERT_TRUE(view(1, R"({"slots":[]})")); // nothing open
    EXPECT_EQ(client_network_block_entity_view_copy(session, &generation, &empty), nullptr);
    EXPECT_EQ(generation, before);
    // With no cell open there is nothing for these requests to refer to. They fail and send
    // nothing, as the list of operations at the end confirms.
    EXPECT_FALSE(client_network_block_entity_move_send(session, 0, 1, 0, 1));
    EXPECT_FALSE(client_network_block_entity_action_send(session, "sort", nullptr, 0));
    EXPECT_FALSE(client_network_block_entity_close(session));
    // Reads the mark again directly before opening, so that the difference below counts only what
    // follows.
    char *none = client_network_block_entity_view_copy(session, &before, &empty);
    EXPECT_EQ(none, nullptr);

    ASSERT_TRUE(client_network_block_entity_open(session, 0, 1, 2, 3, 1));
    ASSERT_TRUE(view(9, R"({"other":1})")); // another cell
    EXPECT_EQ(client_network_block_entity_view_copy(session, &generation, &empty), nullptr);
    ASSERT_TRUE(view(1, R"({"slots":[null]})"));
    // The returned text is a copy that belongs to the caller, who frees it. The view for cell 9
    // did not count: only opening and the matching text raise the generation, by 2 in all.
    char *text = client_network_block_entity_view_copy(session, &generation, &empty);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, R"({"slots":[null]})");
    EXPECT_FALSE(empty);
    EXPECT_EQ(generation, before + 2); // open, then the text
    mem_free(text);
    // An empty text is a valid answer. The copy is null, as it is when nothing has arrived, so a
    // caller has to look at the empty flag to know that the server did answer.
    ASSERT_TRUE(view(1, ""));
    EXPECT_EQ(client_network_block_entity_view_copy(session, &generation, &empty), nullptr);
    EXPECT_TRUE(empty);

    // Arrives at the server as a TAKE from slot 4 with flag 1 and count 2, checked in the loop
    // below.
    EXPECT_TRUE(client_network_block_entity_move_send(session, 1, 4, 1, 2));
    // A missing name, a name of 32 characters and an argument of 192 are refused outright rather
    // than cut short, since a shortened action would be a different request.
    EXPECT_FALSE(client_network_block_entity_action_send(session, "", nullptr, 0));
    EXPECT_FALSE(client_network_block_entity_action_send(session, std::string(32, 'a').c_str(), nullptr, 0));
    EXPECT_FALSE(client_network_block_entity_action_send(session, "sort", std::string(192, 'b').c_str(), 0));
    EXPECT_TRUE(client_network_block_entity_action_send(session, "sort", R"({"by":"name"})", 0));
    // Closing forgets the cell at once, without an answer from the server, so asking for the open
    // cell fails right after.
    EXPECT_TRUE(client_network_block_entity_close(session));
    uint16_t dimension;
    int32_t x, y, z;
    EXPECT_FALSE(client_network_block_entity_open_get(session, &dimension, &x, &y, &z));
    ASSERT_TRUE(sent_barrier());
    std::vector<uint8_t> ops;
    for (const FakePacket &packet : fake.received(PACKET_BLOCK_ENTITY_INTERACT)) {
        packet_block_entity_interact_t interact;
        net_buffer_t reader;
        net_buffer_read_init(&reader, packet.body.data(), packet.body.size());
        ASSERT_TRUE(packet_block_entity_interact_read(&reader, &interact));
        EXPECT_EQ(interact.x, 1);
        ops.push_back(interact.op);
        if (interact.op == PACKET_ENTITY_TAKE) {
            EXPECT_EQ(interact.slot, 4);
            EXPECT_EQ(interact.flag, 1);
            EXPECT_EQ(interact.count, 2u);
        }
        if (interact.op == PACKET_ENTITY_ACTION) {
            EXPECT_STREQ(interact.argument, R"({"by":"name"})");
        }
    }
    // Comparing the whole list checks the order and also that none of the refused calls put a
    // packet on the wire.
    EXPECT_EQ(
        ops, (std::vector<uint8_t>{PACKET_ENTITY_OPEN, PACKET_ENTITY_TAKE, PACKET_ENTITY_ACTION, PACKET_ENTITY_CLOSE}));
}

TEST_F(ServerState, DroppedItemsInventoryAndSnapshotsOnlyCopyChanges) {
    play(); // the join sends two dropped items and one inventory slot
    // Makes sure the items and the slot sent on joining have been handled before the first
    // snapshot.
    ASSERT_TRUE(barrier());
    packet_item_spawn_t *array = nullptr;
    // The caller keeps array, capacity and stamp between calls and passes back the count it holds.
    // The stamp lets the call see that nothing changed and leave the array alone.
    uint32_t capacity = 0, stamp = 0;
    uint32_t count = client_network_items_snapshot(session, &array, &capacity, &stamp, 0);
    ASSERT_EQ(count, 2u);
    // Room is made for more than the two items present, so small growth does not need a new array
    // each time.
    EXPECT_EQ(capacity, 64u);
    array[0].id = 999; // a second call without a change must not copy
    EXPECT_EQ(client_network_items_snapshot(session, &array, &capacity, &stamp, count), 2u);
    EXPECT_EQ(array[0].id, 999u);
    // The 999 written above serves as a marker: it survives only while the snapshot copies
    // nothing.
    ASSERT_TRUE(
        inject(PACKET_ITEM_DESPAWN, fake_body([](net_buffer_t *w) { return packet_item_despawn_write(w, 12345); })));
    EXPECT_EQ(client_network_items_snapshot(session, &array, &capacity, &stamp, count), 2u);
    EXPECT_EQ(array[0].id, 999u) << "removing nothing is no change";
    // The joining items have the ids 7 and 8. Removing 7 is a real change, so the array is copied
    // again and the marker is gone.
    ASSERT_TRUE(
        inject(PACKET_ITEM_DESPAWN, fake_body([](net_buffer_t *w) { return packet_item_despawn_write(w, 7); })));
    count = client_network_items_snapshot(session, &array, &capacity, &stamp, count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(array[0].id, 8u);
    // A spawn for an id already in the table updates it: the count of items stays 1 while the
    // stack becomes 60.
    packet_item_spawn_t item{};
    item.id = 8;
    item.count = 60;
    ASSERT_TRUE(inject_record(PACKET_ITEM_SPAWN, item, packet_item_spawn_write));
    count = client_network_items_snapshot(session, &array, &capacity, &stamp, count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(array[0].count, 60u);
    mem_free(array);

    packet_inventory_slot_t slots[32];
    EXPECT_EQ(client_network_inventory_get(session, slots, 32), 1u);
    EXPECT_STREQ(slots[0].item, "base:stone");
    packet_player_inventory_t *inventory = new packet_player_inventory_t{};
    inventory->count = 3;
    for (int i = 0; i < 3; ++i) {
        string_copy(inventory->slots[i].slot, ("slot." + std::to_string(i)).c_str(), sizeof inventory->slots[i].slot);
    }
    ASSERT_TRUE(inject(PACKET_PLAYER_INVENTORY,
                       fake_body([&](net_buffer_t *w) { return packet_player_inventory_write(w, inventory); })));
    delete inventory;
    // The inventory now has three slots but the array is offered as two, so two are copied and the
    // result is the number written, not the total.
    EXPECT_EQ(client_network_inventory_get(session, slots, 2), 2u);
    EXPECT_STREQ(slots[1].slot, "slot.1");
}

TEST_F(ServerState, ChatAndCommandOutputBecomeEventsFromTheAwaitingStateOn) {
    EventLog log(
        {"net:message", "net:command_response", "net:command_run_reply", "net:command_manifest", "net:command_list"});
    // With ready off the session stays in the awaiting state, where command traffic must already
    // work while chat does not.
    fake.with_config([](FakeConfig &config) { config.ready = false; });
    ASSERT_TRUE(connect());
    ASSERT_TRUE(wait_state(CLIENT_NET_AWAITING_SERVER));
    ASSERT_TRUE(inject(PACKET_COMMAND_MANIFEST,
                       fake_body([](net_buffer_t *w) { return packet_command_manifest_write(w, R"({"cmds":[]})"); })));
    packet_message_t message{1, "bob", "early"};
    ASSERT_TRUE(inject_record(PACKET_MESSAGE, message, packet_message_write)); // only while playing
    const packet_command_response_t reply{42, 1, 0, "done here"};
    ASSERT_TRUE(inject_record(PACKET_COMMAND_RESPONSE, reply, packet_command_response_write));
    const packet_command_run_reply_t run{43, 0, 1, "oops"};
    ASSERT_TRUE(inject_record(PACKET_COMMAND_RUN_REPLY, run, packet_command_run_reply_write));
    ASSERT_TRUE(
        inject(PACKET_COMMAND_LIST, fake_body([](net_buffer_t *w) { return packet_command_list_write(w, "[]"); })));

    // The payload is the text with its terminating zero, so a listener can use it as a C string.
    EXPECT_EQ(log.of("net:command_manifest").at(0),
              (std::vector<uint8_t>{'{', '"', 'c', 'm', 'd', 's', '"', ':', '[', ']', '}', 0}));
    const std::vector<uint8_t> response = log.of("net:command_response").at(0);
    // 9 + 9 gives 18 bytes. The id takes bytes 0 to 3, two flag bytes follow at 4 and 5, and the
    // text starts at 6 and ends with its zero at 15.
    ASSERT_EQ(response.size(), strlen("done here") + 9);
    uint32_t id;
    // Copied out, because a byte vector cannot simply be read as an integer through a cast
    // pointer.
    memcpy(&id, response.data(), 4);
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(response[4], 1);
    EXPECT_EQ(response[5], 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(response.data() + 6), "done here");
    const std::vector<uint8_t> run_reply = log.of("net:command_run_reply").at(0);
    // The run reply was sent with 0 and 1, the response before it with 1 and 0, so two swapped
    // flag bytes would be noticed.
    EXPECT_EQ(run_reply[5], 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(run_reply.data() + 6), "oops");
    EXPECT_EQ(log.of("net:command_list").at(0), (std::vector<uint8_t>{'[', ']', 0}));
    EXPECT_TRUE(log.of("net:message").empty());

    // Once playing, chat arrives.
    client_network_disconnect(session);
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    fake.with_config([](FakeConfig &config) { config.ready = true; });
    play();
    ASSERT_TRUE(inject_record(PACKET_MESSAGE, message, packet_message_write));
    const std::vector<std::vector<uint8_t>> messages = log.of("net:message");
    // Exactly one message: the one sent while waiting was dropped, not held back for later. Both
    // carry the same text, so only the count shows this.
    ASSERT_EQ(messages.size(), 1u);
    // The size is checked before the bytes are cast to the event struct below.
    ASSERT_EQ(messages[0].size(), sizeof(net_message_event_t));
    EXPECT_STREQ(reinterpret_cast<const net_message_event_t *>(messages[0].data())->text, "early");
}

TEST_F(ServerState, RequestsReachTheServerAsTheirPackets) {
    EXPECT_FALSE(client_network_command_send(session, 1, "before any connection"));
    play();
    packet_block_action_t action{};
    action.x = 4;
    action.block = FAKE_STONE;
    packet_layer_action_t layer{};
    layer.slot = 3;
    packet_item_use_t use{};
    use.face = 0xFF;
    packet_item_place_t place{};
    place.count = 2;
    EXPECT_TRUE(client_network_block_action_send(session, &action));
    EXPECT_TRUE(client_network_layer_action_send(session, &layer));
    EXPECT_TRUE(client_network_item_use_send(session, &use));
    EXPECT_TRUE(client_network_item_place_send(session, &place));
    EXPECT_TRUE(client_network_item_pickup_send(session, 77, 1, 0));
    // A slot without a name is refused and sends nothing, so the server sees one inventory packet
    // from these two calls.
    EXPECT_FALSE(client_network_inventory_set_send(session, "", "base:stone", 1));
    // Too long a slot name is cut to 31 characters rather than refused, and a null item is sent as
    // an empty string.
    EXPECT_TRUE(client_network_inventory_set_send(session, std::string(40, 's').c_str(), nullptr, 5));
    EXPECT_TRUE(client_network_command_send(session, 5, std::string(5000, 'c').c_str()));
    EXPECT_TRUE(client_network_command_run_send(session, 6, "print(1)"));
    const double position[3] = {1.5, 40, 2.5};
    const float velocity[3] = {0, -1, 0};
    // The same move is sent twice on purpose: the repeat is not suppressed and gets a sequence
    // number of its own.
    EXPECT_TRUE(client_network_player_move_send(session, position, velocity, 0.5f, 0.1f, 0, 3));
    EXPECT_TRUE(client_network_player_move_send(session, position, velocity, 0.5f, 0.1f, 0, 3));
    ASSERT_TRUE(sent_barrier());

    for (uint16_t type : {uint16_t(PACKET_BLOCK_ACTION), uint16_t(PACKET_LAYER_ACTION), uint16_t(PACKET_ITEM_USE),
                          uint16_t(PACKET_ITEM_PLACE), uint16_t(PACKET_ITEM_PICKUP), uint16_t(PACKET_INVENTORY_SET),
                          uint16_t(PACKET_COMMAND_REQUEST), uint16_t(PACKET_COMMAND_RUN)}) {
        // One packet each also shows that the command tried before any connection was not queued
        // and sent later.
        EXPECT_EQ(fake.count(type), 1u) << packet_type_name(type);
    }
    packet_inventory_set_t set;
    net_buffer_t reader;
    // The body is copied into a local because the reader works on the bytes in place, so they have
    // to outlive it.
    const std::vector<uint8_t> set_body = fake.received(PACKET_INVENTORY_SET)[0].body;
    net_buffer_read_init(&reader, set_body.data(), set_body.size());
    ASSERT_TRUE(packet_inventory_set_read(&reader, &set));
    EXPECT_EQ(strlen(set.slot), 31u);
    EXPECT_STREQ(set.item, "");
    packet_command_request_t *command = new packet_command_request_t;
    const std::vector<uint8_t> command_body = fake.received(PACKET_COMMAND_REQUEST)[0].body;
    net_buffer_read_init(&reader, command_body.data(), command_body.size());
    ASSERT_TRUE(packet_command_request_read(&reader, command));
    // 5000 characters were given; 4095 arrive, the text being cut and not refused.
    EXPECT_EQ(strlen(command->text), 4095u);
    delete command;
    // Moves travel as datagrams, outside the ordered stream, so the barrier above says nothing
    // about them and they need a wait of their own.
    ASSERT_TRUE(eventually([&] { return fake.count(PACKET_PLAYER_MOVE) == 2; }));
    const std::vector<FakePacket> moves = fake.received(PACKET_PLAYER_MOVE);
    for (size_t i = 0; i < moves.size(); ++i) {
        EXPECT_TRUE(moves[i].datagram);
        EXPECT_EQ(moves[i].conn, fake.last_conn()) << "the session token identifies the sender";
        packet_player_move_t move;
        net_buffer_read_init(&reader, moves[i].body.data(), moves[i].body.size());
        ASSERT_TRUE(packet_player_move_read(&reader, &move));
        // Numbering starts at 1 and rises by one with each move. A player state with sequence 0
        // applies regardless of age, so 0 would be no use for ordering.
        EXPECT_EQ(move.sequence, i + 1);
    }
}

TEST_F(ServerState, AMultiblockFormsOverLoadedCellsAndDissolvesOnlyItsOwnMembers) {
    // The bundles carry block and pattern definitions, which need the registries to exist before
    // the session receives them.
    ASSERT_NE(registries_init(), nullptr);
    const std::string pack = test_data_dir() + "/multiblocks/pack/mb";
    std::vector<FakeBundle> bundles;
    // The pattern comes with the block files of the same pack, delivered by the fake as the
    // server's content.
    for (const char *file : {"blocks/kiln.json", "blocks/stone.json", "blocks/brick.json", "multiblocks/line.json"}) {
        bundles.push_back({std::string("mb/") + file, test_read_text(pack + "/" + file), false});
    }
    fake.with_config([&](FakeConfig &config) { config.bundles = bundles; });
    play();
    // The members are recorded in loaded chunks, so the chunk has to be in the store first. The
    // store itself is checked for null before it is asked.
    ASSERT_TRUE(eventually([&] {
        return client_network_chunk_store_get(session) &&
               chunk_store_contains(client_network_chunk_store_get(session), {0, 0, 0});
    }));
    ASSERT_TRUE(barrier());
    chunk_store_t *store = client_network_chunk_store_get(session);
    multiblock_cell_t cells[4];
    // The pattern placed at the master cell (5, 40, 5) claims two cells. The array has room for
    // four, so a larger result would not be hidden by the limit.
    ASSERT_EQ(multiblocks_cells_get("mb:multiblocks/line", 0, 5, 40, 5, cells, 4), 2u);
    // A container already stands in the second claimed cell.
    const block_entity_type_t *container_type = block_entity_type_by_id(block_entity_type_index("base:container"));
    ASSERT_NE(container_type, nullptr);
    chunk_block_entity_t container{};
    container.type_index = block_entity_type_index("base:container");
    container.type_id = intern_get("base:container");
    container.payload = block_entity_instance_create(container_type, nullptr);
    // Block entities in the store are written and read under the edit lock, here and in the checks
    // at the end.
    chunk_store_edit_lock(store);
    ASSERT_TRUE(chunk_store_block_entity_put(store, cells[1].x, cells[1].y, cells[1].z, &container));
    chunk_store_edit_unlock(store);

    // Dimension 0, master cell (5, 40, 5), rotation 0, formed, state 9. The same record with
    // formed cleared dissolves the multiblock below.
    packet_multiblock_state_t state{0, 5, 40, 5, 0, 1, 9, "mb:multiblocks/line"};
    ASSERT_TRUE(inject_record(PACKET_MULTIBLOCK_STATE, state, packet_multiblock_state_write));
    client_network_multiblock_t membership{};
    ASSERT_TRUE(client_network_multiblock_get(session, 5, 40, 5, &membership));
    EXPECT_STREQ(membership.pattern_id, "mb:multiblocks/line");
    EXPECT_EQ(membership.state, 9);
    // A claimed cell leads back to its master, whose x is 5.
    ASSERT_TRUE(client_network_multiblock_get(session, cells[0].x, cells[0].y, cells[0].z, &membership));
    EXPECT_EQ(membership.master_x, 5);
    // The cell with the container did not join: forming leaves a block entity that is already
    // there in place.
    EXPECT_FALSE(client_network_multiblock_get(session, cells[1].x, cells[1].y, cells[1].z, &membership));

    state.formed = 0;
    ASSERT_TRUE(inject_record(PACKET_MULTIBLOCK_STATE, state, packet_multiblock_state_write));
    EXPECT_FALSE(client_network_multiblock_get(session, 5, 40, 5, &membership)) << "the master keeps no pattern";
    chunk_store_edit_lock(store);
    // The member's entry was created by forming, so dissolving removes it. The container's cell
    // was never a member and keeps its entry.
    EXPECT_EQ(chunk_store_block_entity_get(store, cells[0].x, cells[0].y, cells[0].z), nullptr);
    const chunk_block_entity_t *kept = chunk_store_block_entity_get(store, cells[1].x, cells[1].y, cells[1].z);
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->type_id, "base:container");
    chunk_store_edit_unlock(store);

    // The session is closed and its events delivered before the registries go, since the content
    // it received was registered there.
    client_network_disconnect(session);
    ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    events_flush();
    registries_shutdown(nullptr);
}

TEST_F(ServerState, GasesOfACellAreReadUnderTheEditLock) {
    play();
    ASSERT_TRUE(eventually([&] { return chunk_store_contains(client_network_chunk_store_get(session), {0, 0, 0}); }));
    packet_block_update_t update{};
    update.x = 3;
    update.y = 40;
    update.z = 3;
    // The cell holds air as its block, and the gases come as separate entries of block and amount.
    update.block = FAKE_AIR;
    update.phase = CELL_PHASE_GAS;
    update.gas_count = 2;
    update.gases[0] = {9, 100, CELL_PHASE_GAS, 0};
    update.gases[1] = {11, 7, CELL_PHASE_GAS, 0};
    ASSERT_TRUE(inject(PACKET_BLOCK_UPDATE, FakeServer::block_update_body(update)));
    // The call takes no capacity, so the array must have room for the largest number of gases a
    // cell can hold.
    cell_gas_entry_t gases[CELL_GAS_ENTRY_MAX];
    ASSERT_EQ(client_network_gases_get(session, 3, 40, 3, gases), 2u);
    EXPECT_EQ(gases[1].block, 11);
    EXPECT_EQ(gases[1].amount, 7);
    // The neighbouring cell got no update and reports none.
    EXPECT_EQ(client_network_gases_get(session, 4, 40, 3, gases), 0u);
}

} // namespace

// Positions and speeds a lying server sends: not finite, or beyond what a cell or chunk coordinate holds. Each is
// dropped (another player keeps the last good state, no correction is pending) with one warning per connection.
TEST_F(ServerState, PositionsBeyondTheWorldAreRefused) {
    play();
    const uuid_t bob = test_uuid(7);
    // The good state that must survive: x is 3.0, a value none of the cases uses.
    ASSERT_TRUE(player_state(bob, 1, 3.0));
    struct _case {
        const char *name;
        double x;
        float vx;
        float yaw;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 4294967296 is 2 to the 32nd and would become 0 if cut to 32 bits, thus passing for a valid
    // place. The last two rows have a good x of 5.0, so only the speed or the angle can get them
    // refused, and a half-applied state would show as 5.0.
    const _case cases[] = {
        {"a position that is not a number", nan, 0.0f, 0.0f},
        {"an infinite position", std::numeric_limits<double>::infinity(), 0.0f, 0.0f},
        {"a position past the int32 range", 4294967296.0, 0.0f, 0.0f},
        {"a position just past the limit", -CLIENT_POSITION_LIMIT - 1.0, 0.0f, 0.0f},
        {"an infinite speed", 5.0, inf, 0.0f},
        {"an angle that is not a number", 5.0, 0.0f, std::numeric_limits<float>::quiet_NaN()},
    };
    log_capture_begin();
    // Rises with each case, so that none is dropped merely for being older than the stored state.
    uint32_t sequence = 2;
    for (const _case &c : cases) {
        packet_player_state_t state{};
        state.player_uuid = bob;
        state.move.x = c.x;
        state.move.vx = c.vx;
        state.move.yaw = c.yaw;
        state.move.sequence = sequence++;
        ASSERT_TRUE(inject_record(PACKET_PLAYER_STATE, state, packet_player_state_write)) << c.name;
        EXPECT_DOUBLE_EQ(players()[0].x, 3.0) << c.name;
        // The same values sent as a move for the own player would be a correction of its position;
        // none may be left pending.
        ASSERT_TRUE(inject_record(PACKET_PLAYER_MOVE, state.move, packet_player_move_write)) << c.name;
        EXPECT_FALSE(client_network_correction_take(session, nullptr, nullptr, nullptr, nullptr, nullptr)) << c.name;
    }
    const std::string log = log_capture_end();
    const std::string warning = "from the server: a position or speed out of range";
    const size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    // Six cases sent two frames each, and the twelve refusals share one warning.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "one warning: " << log;

    // At the limit a position is still taken.
    ASSERT_TRUE(player_state(bob, sequence++, CLIENT_POSITION_LIMIT));
    // The bound itself is inside the allowed range, and the refusals before it did not stop later
    // good states from being applied.
    EXPECT_DOUBLE_EQ(players()[0].x, CLIENT_POSITION_LIMIT);
}
