// A lying server: registry tables, chunks, dropped items, players, names and chat that no honest server sends,
// from the fake server speaking the current protocol. The session stays up and keeps handling frames, and what
// it keeps stays within its bounds.
#include "content/registries.h"
#include "net/client_internal.h"
#include "tests/net_client/session_fixture.h"
#include "world/chunk_store.h"

#include <filesystem>
#include <limits>
#include <mutex>

namespace {

// Runs a real client session against the fake server and checks what the session keeps, logs and
// hands to listeners after malformed, oversized or flooding input. Bodies come from the packet
// writers or from plain noise, go out through the fake, and are followed by the fixture's barrier,
// whose PONG shows that the frames before it were handled; only then is session state read. The
// registry test instead puts its body in the fake's configuration before connecting. Log capture
// brackets the input, so a test can look for raw escape bytes or count the warnings. The chat test
// shares a global list with its event listener, under a mutex.
class HostileServer : public SessionTest {
protected:
    // True means that the fake sent the frames and the session then answered the barrier's PING,
    // not that the frames were accepted. A failed send skips the barrier and its wait of up to ten
    // seconds.
    bool inject(uint16_t type, const std::vector<uint8_t> &body, uint32_t times = 1) {
        return fake.send_repeated(fake.last_conn(), type, body, times) && barrier();
    }
    // The call hands out an array that the caller frees, so it is copied into a vector first. The
    // pointer starts as null, which with a count of 0 makes an empty vector.
    std::vector<client_network_player_t> players() {
        client_network_player_t *array = nullptr;
        const uint32_t n = client_network_players_get(session, &array);
        std::vector<client_network_player_t> out(array, array + n);
        mem_free(array);
        return out;
    }
};

// Writes exactly one table with one entry, whatever the two counts say. With registries at 0xFFFF
// the body announces 65535 tables and ends after the first one.
std::vector<uint8_t> _registry_body(uint16_t registries, const char *name, uint32_t count, uint32_t index,
                                    const char *key) {
    return fake_body([&](net_buffer_t *w) {
        net_buffer_write_u16(w, registries);
        net_buffer_write_string(w, name);
        net_buffer_write_u32(w, count);
        net_buffer_write_u32(w, index);
        net_buffer_write_string(w, key);
        return true;
    });
}

// One session connects once per case, so a table that left it unusable would also fail the cases
// after it. The registries are set up before the first connect and shut down only after the last
// disconnect.
TEST_F(HostileServer, RegistryTablesThatLieStillLetTheSessionPlay) {
    ASSERT_NE(registries_init(), nullptr);
    struct _case {
        const char *name;
        std::vector<uint8_t> body;
    };
    // The rows with huge counts would catch a reader that sizes memory by an announced count or
    // loops without noticing the end of the body. The last row lacks even the leading count of
    // registries.
    const _case cases[] = {
        {"65535 registries in a short body", _registry_body(0xFFFF, "peer_kind", 1, 1, "base:thing")},
        {"four billion entries announced", _registry_body(1, "peer_kind", 0xFFFFFFFF, 1, "base:thing")},
        {"the largest index", _registry_body(1, "peer_kind", 1, 0xFFFFFFFF, "base:thing")},
        {"a key with escapes and markup", _registry_body(1, "peer_kind", 1, 3, "base:\x1b[2J[b]x[/b]")},
        {"a registry name that climbs", _registry_body(1, "../../etc", 1, 3, "base:thing")},
        {"nothing at all", {}},
    };
    for (const _case &c : cases) {
        SCOPED_TRACE(c.name);
        // The session is disconnected at this point, so the body is in place before play() makes
        // the next connection.
        fake.with_config([&](FakeConfig &config) { config.registry_sync = c.body; });
        // A failed ASSERT inside play() returns from play() only. The capture is therefore still
        // ended, and the barrier after it reports a session that did not survive.
        log_capture_begin();
        play();
        std::string log = log_capture_end();
        EXPECT_TRUE(barrier());
        // 0x1b starts a terminal sequence. Printed raw, the key holding "\x1b[2J" would clear the
        // screen of whoever reads the log.
        EXPECT_EQ(log.find('\x1b'), std::string::npos) << "an escape reached the log";
        client_network_disconnect(session);
        // The disconnect is waited for, so that the next round, or the shutdown after the loop,
        // starts from a closed session.
        ASSERT_TRUE(wait_state(CLIENT_NET_DISCONNECTED));
    }
    events_flush();
    registries_shutdown(nullptr);
}

// Frames in play that a client must survive: each is sent (many times where a flood is the attack) and the
// session must still answer the next frame and play.
TEST_F(HostileServer, FramesInPlayNeitherStopNorGrowTheSession) {
    play();
    chunk_store_t *store = client_network_chunk_store_get(session);
    ASSERT_NE(store, nullptr);

    // The noise is the same in every run, so a failure can be repeated: it starts 7, 138, 13. As
    // 131 is odd, each run of 256 bytes holds every byte value once.
    std::vector<uint8_t> garbage(4096);
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    // The body is built whole for the chunk at (5, 0, 5) and then cut, so its start is well formed
    // and the data runs out partway. The store is asked for that same position after the loop.
    std::vector<uint8_t> chunk_cut = FakeServer::chunk_data_body(0, 5, 0, 5, true);
    chunk_cut.resize(chunk_cut.size() / 2);
    const std::vector<uint8_t> batch_lie =
        fake_body([](net_buffer_t *w) { return packet_item_spawn_batch_header_write(w, 0xFFFF); });
    packet_message_t chat{};
    chat.kind = 1;
    string_copy(chat.name, "\x1b]0;owned\x07[color=#ff0000]mallory", sizeof chat.name);
    string_copy(chat.text, "\x1b[2J\x1b[31mred[/b][b]\r\nfake line", sizeof chat.text);
    const std::vector<uint8_t> chat_body = fake_body([&](net_buffer_t *w) { return packet_message_write(w, &chat); });
    // The anchor sits at both ends of the int32 range, where adding a pattern's cell offsets can
    // overflow, and the pattern name mixes a climbing path with an escape and markup.
    packet_multiblock_state_t multiblock{};
    multiblock.x = std::numeric_limits<int32_t>::min();
    multiblock.y = std::numeric_limits<int32_t>::max();
    multiblock.rotation = 200;
    multiblock.formed = 1;
    string_copy(multiblock.pattern, "../../\x1b[2J<b>nothing", sizeof multiblock.pattern);
    const std::vector<uint8_t> multiblock_lie =
        fake_body([&](net_buffer_t *w) { return packet_multiblock_state_write(w, &multiblock); });
    // Only the header is written: it announces 4294967295 bytes of text and none follow.
    packet_block_entity_view_header_t view{};
    view.length = 0xFFFFFFFF;
    const std::vector<uint8_t> view_lie =
        fake_body([&](net_buffer_t *w) { return packet_block_entity_view_header_write(w, &view); });

    struct _case {
        const char *name;
        uint16_t type;
        std::vector<uint8_t> body;
        uint32_t times;
    };
    // The rows run in order on one connection, so each also shows that the rows before it left the
    // session working.
    const _case cases[] = {
        {"chunk data of noise", PACKET_CHUNK_DATA, garbage, 50},
        {"chunk data cut in half", PACKET_CHUNK_DATA, chunk_cut, 50},
        {"an item batch announcing 65535 items and holding none", PACKET_ITEM_SPAWN_BATCH, batch_lie, 50},
        {"a dropped item of noise", PACKET_ITEM_SPAWN, garbage, 50},
        {"block updates of noise", PACKET_BLOCK_UPDATE_BATCH, garbage, 50},
        {"a chat flood with escapes and markup", PACKET_MESSAGE, chat_body, 5000},
        {"player states of noise", PACKET_PLAYER_STATE, garbage, 50},
        {"block entity views of noise", PACKET_BLOCK_ENTITY_VIEW, garbage, 50},
        {"a block entity view announcing 4 GiB of text", PACKET_BLOCK_ENTITY_VIEW, view_lie, 50},
        {"multiblock states of noise", PACKET_MULTIBLOCK_STATE, garbage, 50},
        {"a multiblock formed at the world's edge with a pattern that climbs", PACKET_MULTIBLOCK_STATE, multiblock_lie,
         50},
        {"player actions of noise", PACKET_PLAYER_ACTION, garbage, 50},
        {"an inventory of noise", PACKET_PLAYER_INVENTORY, garbage, 50},
    };
    log_capture_begin();
    for (const _case &c : cases) {
        // The barrier follows each row, so a failure names the frame that caused it. ASSERT ends
        // the test there, since later rows would only wait for a PONG from a session that no
        // longer answers.
        ASSERT_TRUE(inject(c.type, c.body, c.times)) << c.name;
        EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING) << c.name;
    }
    const std::string log = log_capture_end();
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "an escape reached the log";
    chunk_t *cut = chunk_store_acquire(store, chunk_pos_t{5, 0, 5});
    EXPECT_EQ(cut, nullptr) << "a chunk cut in half is not stored";
    // EXPECT does not end the test, so a chunk that was found after all still has to be given back
    // to the store.
    if (cut) {
        chunk_store_release(store, cut);
    }

    // A player whose name carries escapes and markup, and one joining at a position no world has.
    packet_player_join_t join{};
    join.player_uuid = test_uuid(9);
    string_copy(join.name, "\x1b[8mghost[/color]", sizeof join.name);
    join.y = 40;
    ASSERT_TRUE(
        inject(PACKET_PLAYER_JOIN, fake_body([&](net_buffer_t *w) { return packet_player_join_write(w, &join); })));
    // The record is reused with its name and height. Apart from the new id, only the infinite x
    // differs from the join accepted just before.
    join.player_uuid = test_uuid(10);
    join.x = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(
        inject(PACKET_PLAYER_JOIN, fake_body([&](net_buffer_t *w) { return packet_player_join_write(w, &join); })));
    const std::vector<client_network_player_t> seen = players();
    // A single player also shows that the noise sent earlier as player states put nobody in the
    // list.
    ASSERT_EQ(seen.size(), 1u) << "the join at an infinite position is refused";
    // The first byte is enough to tell the two joins apart: test_uuid(9) starts with 9 * 17 + 1 =
    // 154, test_uuid(10) with 171.
    EXPECT_EQ(seen[0].uuid[0], test_uuid(9).bytes[0]);
}

std::vector<uint8_t> _hostile_chat_body(const char *name, const char *text) {
    packet_message_t chat{};
    chat.kind = 1;
    string_copy(chat.name, name, sizeof chat.name);
    string_copy(chat.text, text, sizeof chat.text);
    return fake_body([&](net_buffer_t *w) { return packet_message_write(w, &chat); });
}

// Filled by the listener in the order of delivery. It outlives a single test run, so the test
// empties it before listening counts.
std::vector<packet_message_t> g_hostile_messages;
std::mutex g_hostile_messages_mutex;

// An event of another size is skipped rather than cast, and then shows up as a missing message in
// the test's count.
void _hostile_message_seen(const event_t *event, void *) {
    if (event->data && event->size == sizeof(packet_message_t)) {
        std::lock_guard<std::mutex> lock(g_hostile_messages_mutex);
        g_hostile_messages.push_back(*static_cast<const packet_message_t *>(event->data));
    }
}

// Names and chat lines reach every listener without terminal escapes, control characters or the marks that hide
// or reorder text; names also without markup. A flood of them leaves one warning and nothing outside the folder.
TEST_F(HostileServer, NamesAndChatReachListenersClean) {
    const uint64_t listener = events_listen(events_type_register("net:message"), _hostile_message_seen, nullptr);
    {
        // The lock lives in a block of its own, because the listener takes the same mutex and must
        // be free to run once the session plays.
        std::lock_guard<std::mutex> lock(g_hostile_messages_mutex);
        g_hostile_messages.clear();
    }
    play();
    struct _case {
        const char *name;
        const char *text;
        const char *seen_name;
        const char *seen_text;
    };
    // Row one loses its terminal sequences whole, "owned" included, and its line break; markup
    // goes from the name but stays in the text. Row two drops the right-to-left override,
    // zero-width spaces, DEL and a C1 control. In row three each byte that is not valid UTF-8
    // becomes one "?", while "<3" is no tag and stays. Row four passes unchanged. Literals are
    // split after some hex escapes because a following letter such as "e" or "b" would be read as
    // another hex digit.
    const _case cases[] = {
        {"\x1b]0;owned\x07<c #f00>mallory</c>", "\x1b[2J\x1b[31mred <b>bold</b>\r\nfake line", "mallory",
         "red <b>bold</b>fake line"},
        {"\xe2\x80\xae"
         "evil\xe2\x80\x8b",
         "a\xe2\x80\x8b"
         "b\x7f\xc2\x9b"
         "c",
         "evil", "abc"},
        {"\xff\xfe", "\xc0\xaf <3", "??", "?? <3"},
        {"bob", "an honest line <3", "bob", "an honest line <3"},
    };
    log_capture_begin();
    for (const _case &c : cases) {
        ASSERT_TRUE(inject(PACKET_MESSAGE, _hostile_chat_body(c.name, c.text)));
    }
    // Repeating the first row 3000 times behind one barrier tests that the warnings are not
    // written per message.
    ASSERT_TRUE(inject(PACKET_MESSAGE, _hostile_chat_body(cases[0].name, cases[0].text), 3000));

    packet_player_join_t join{};
    join.player_uuid = test_uuid(9);
    string_copy(join.name, "\x1b[8m<b>ghost</b>\xe2\x80\xae", sizeof join.name);
    join.y = 40;
    ASSERT_TRUE(
        inject(PACKET_PLAYER_JOIN, fake_body([&](net_buffer_t *w) { return packet_player_join_write(w, &join); })));
    std::vector<client_network_player_t> seen = players();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_STREQ(seen[0].name, "ghost");
    // A rename must be cleaned just as a join is: the tags and the BEL go and "red" is left.
    packet_player_rename_t rename{};
    rename.player_uuid = join.player_uuid;
    string_copy(rename.name, "<c #ff0000>red\x07</c>", sizeof rename.name);
    ASSERT_TRUE(inject(PACKET_PLAYER_RENAME,
                       fake_body([&](net_buffer_t *w) { return packet_player_rename_write(w, &rename); })));
    seen = players();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_STREQ(seen[0].name, "red");
    const std::string log = log_capture_end();
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);

    // Flush and unlisten come before the lock, as a listener still delivering would wait for the
    // mutex while the flush waited for it.
    events_flush();
    events_unlisten(listener);
    std::lock_guard<std::mutex> lock(g_hostile_messages_mutex);
    // That is 4 + 3000 messages: cleaning drops none and the flood loses none. ASSERT guards the
    // indexing below.
    ASSERT_EQ(g_hostile_messages.size(), std::size(cases) + 3000);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(g_hostile_messages[i].name, cases[i].seen_name);
        EXPECT_STREQ(g_hostile_messages[i].text, cases[i].seen_text);
    }
    EXPECT_STREQ(g_hostile_messages.back().name, "mallory");
    // Thousands of messages, a join and a rename carried such characters, yet each phrase may
    // stand in the log only once.
    EXPECT_EQ(test_count_of(log, "from a player name the server sent"), 1u) << log;
    EXPECT_EQ(test_count_of(log, "Removed control characters"), 1u) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);

    // The session wrote only its asset cache.
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::current_path())) {
        // The fixture made its temporary folder the working directory, so a file written there
        // under a name taken from the server would be listed beside the cache.
        EXPECT_EQ(entry.path().filename(), "cache") << entry.path();
    }
}

// The ids run from first_id to first_id + count - 1, so callers keep batches apart by the first
// id. Once a write fails no further item is written, and the failure is returned to fake_body.
std::vector<uint8_t> _hostile_items_body(uint32_t first_id, uint16_t count) {
    return fake_body(
        [&](net_buffer_t *w) {
            bool ok = packet_item_spawn_batch_header_write(w, count);
            for (uint16_t i = 0; i < count; ++i) {
                packet_item_spawn_t item{};
                item.id = first_id + i;
                item.y = 40;
                item.item = 1;
                item.count = 1;
                ok = ok && packet_item_spawn_write(w, &item);
            }
            return ok;
        },
        1 << 16);
}

// A server that names ever new dropped items and players fills the client's tables up to their caps and no
// further, with one warning; removing an item frees its place, and the table still finds every item by its id.
TEST_F(HostileServer, DroppedItemsAndPlayersStopAtTheirCaps) {
    play();
    log_capture_begin();
    // Four batches more than the whole batches in the cap send between 385 and 512 items too many,
    // whether or not the cap is a multiple of 128.
    const uint32_t batches = CLIENT_ITEMS_MAX / 128 + 4;
    for (uint32_t b = 0; b < batches; ++b) {
        // Batch 0 holds ids 1 to 128, batch 1 holds 129 to 256, and so on. No id repeats, so each
        // item needs a place of its own.
        ASSERT_TRUE(fake.send(fake.last_conn(), PACKET_ITEM_SPAWN_BATCH, _hostile_items_body(1 + b * 128, 128)));
    }
    ASSERT_TRUE(barrier());
    auto items = [&] {
        packet_item_spawn_t *array = nullptr;
        const uint32_t n = client_network_items_get(session, &array);
        std::vector<packet_item_spawn_t> out(array, array + n);
        mem_free_q(array);
        return out;
    };
    EXPECT_EQ(items().size(), CLIENT_ITEMS_MAX);

    // Id 5 goes; the last item takes its place in the table and is still updated by its id.
    ASSERT_TRUE(
        inject(PACKET_ITEM_DESPAWN, fake_body([](net_buffer_t *w) { return packet_item_despawn_write(w, 5); })));
    // Ids were accepted from 1 upwards, so the last one kept equals the cap. The count of 7 tells
    // this update from the first spawn, which had 1.
    packet_item_spawn_t moved{};
    moved.id = CLIENT_ITEMS_MAX;
    moved.y = 41;
    moved.item = 1;
    moved.count = 7;
    ASSERT_TRUE(
        inject(PACKET_ITEM_SPAWN, fake_body([&](net_buffer_t *w) { return packet_item_spawn_write(w, &moved); })));
    // Two new ids compete for the one free place: 900000 gets it, 900001 is refused, and the size
    // stays at the cap.
    ASSERT_TRUE(inject(PACKET_ITEM_SPAWN_BATCH, _hostile_items_body(900000, 2)));
    std::vector<packet_item_spawn_t> now = items();
    ASSERT_EQ(now.size(), CLIENT_ITEMS_MAX);
    size_t moved_seen = 0;
    bool new_seen = false;
    for (const packet_item_spawn_t &item : now) {
        EXPECT_NE(item.id, 5u);
        if (item.id == CLIENT_ITEMS_MAX) {
            // Counted rather than noted once: if the lookup by id had lost the moved item, the
            // update would have added it a second time.
            ++moved_seen;
            EXPECT_EQ(item.count, 7u);
        }
        new_seen = new_seen || item.id == 900000;
    }
    EXPECT_EQ(moved_seen, 1u);
    EXPECT_TRUE(new_seen) << "the place id 5 left is taken by the next new item";

    for (uint32_t i = 0; i < CLIENT_PLAYERS_MAX + 50; ++i) {
        packet_player_join_t join{};
        // The counter makes each id different, and the 0xAA in the last byte keeps the id for 0
        // from being all zeros. The own player's id ends in 0x21, so none of these is taken for
        // it.
        memcpy(join.player_uuid.bytes, &i, sizeof i);
        join.player_uuid.bytes[15] = 0xAA;
        string_copy(join.name, "crowd", sizeof join.name);
        join.y = 40;
        ASSERT_TRUE(fake.send(fake.last_conn(), PACKET_PLAYER_JOIN,
                              fake_body([&](net_buffer_t *w) { return packet_player_join_write(w, &join); })));
    }
    ASSERT_TRUE(barrier());
    EXPECT_EQ(players().size(), CLIENT_PLAYERS_MAX);
    const std::string log = log_capture_end();
    // Both the item table and the player table overflowed within this capture, and together they
    // may produce one warning.
    EXPECT_EQ(test_count_of(log, "The server sent more than"), 1u) << log;
    EXPECT_EQ(client_network_state_get(session), CLIENT_NET_PLAYING);
}

} // namespace
